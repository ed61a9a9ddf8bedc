// libFuzzer program of the enhancers' configuration records: the first
// byte picks the enhancer, the rest is the record in the writers' fuzz form
// (reference slots resolved inside the record). The record is placed in
// front of zero padding, as records lie inside their configuration blob.
// What the configuration loader guarantees is required here too: every
// reference member is null or points into the buffer, and an automaton
// lies wholly inside it. A record the checks accept is run over one event.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/enhancers/formatted_string_enhancer.h"
#include "detect/enhancers/fuzz/enhancer_fuzz_world.h"
#include "detect/enhancers/string_dfa_enhancer.h"
#include "detect/enhancers/string_substitution_enhancer.h"
#include "detect/enhancers/template_dfa.h"
#include "runtime/testing/fuzz_support.h"
#include "sim/content/resolved_record.h"

namespace {

constexpr size_t kPadding = 0x20000;

bool Inside(const std::vector<uint8_t> &buffer, const void *address, uint64_t size)
{
    const auto *at = static_cast<const uint8_t *>(address);
    return at >= buffer.data() && at <= buffer.data() + buffer.size() &&
           size <= static_cast<uint64_t>(buffer.data() + buffer.size() - at);
}

template <typename T>
T At(const std::vector<uint8_t> &buffer, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= buffer.size()) {
        memcpy(&value, buffer.data() + offset, sizeof(T));
    }
    return value;
}

bool Reference(const std::vector<uint8_t> &buffer, size_t offset, uint64_t length)
{
    const auto *pointer = At<const uint8_t *>(buffer, offset);
    return pointer == nullptr || Inside(buffer, pointer, length);
}

// The loader's guarantees for the record kind: references null or inside,
// with the extents the record gives them.
bool Loadable(uint8_t kind, const std::vector<uint8_t> &buffer, size_t size)
{
    const auto base = [&](size_t offset) { return At<const uint8_t *>(buffer, offset); };
    switch (kind) {
    case 0:
        return size < sizeof(STRING_DFA_CONFIG) || (Reference(buffer, 5, 2ull * At<uint8_t>(buffer, 4)) &&
                                                    Reference(buffer, 14, 2ull * At<uint8_t>(buffer, 13)) &&
                                                    Reference(buffer, 26, At<uint32_t>(buffer, 22)));
    case 1: {
        if (size < sizeof(FORMATTED_STRING_CONFIG)) {
            return true;
        }
        const uint16_t count = At<uint16_t>(buffer, 4);
        if (!Reference(buffer, 8, At<uint16_t>(buffer, 6)) || !Reference(buffer, 16, 20ull * count)) {
            return false;
        }
        const uint8_t *items = base(16);
        for (uint16_t i = 0; items != nullptr && i < count && i < 10; ++i) {
            const size_t at = static_cast<size_t>(items - buffer.data()) + 20u * i;
            if (!Reference(buffer, at + 12, At<uint16_t>(buffer, at + 10))) {
                return false;
            }
        }
        return true;
    }
    case 3: {
        if (size < sizeof(TEMPLATE_DFA_CONFIG)) {
            return true;
        }
        const uint16_t count = At<uint16_t>(buffer, 8);
        if (!Reference(buffer, 10, 2ull * count) || !Reference(buffer, 18, 10ull * count)) {
            return false;
        }
        const uint8_t *defaults = base(18);
        for (uint16_t i = 0; defaults != nullptr && i < count && i < 22; ++i) {
            const size_t at = static_cast<size_t>(defaults - buffer.data()) + 10u * i;
            if (!Reference(buffer, at + 2, At<uint16_t>(buffer, at))) {
                return false;
            }
        }
        return true;
    }
    case 4:
        return size < sizeof(TEMPLATE_MATCHER_CONFIG) || Reference(buffer, 18, 2ull * At<uint16_t>(buffer, 16));
    default:
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    static auto *world = new qv::testing::EnhancerWorld(qv::fuzzing::EnhancerFuzzSource(), {});
    if (!world->Ok() || size < 1) {
        return 0;
    }
    const qv::content::ResolvedRecord resolved = qv::content::ResolvedRecord::FromFuzzForm(data + 1, size - 1);
    if (resolved.Size() == 0) {
        return 0;
    }
    // The record keeps its resolved references; the copy's own references
    // are moved along with it.
    std::vector<uint8_t> buffer(resolved.Size() + kPadding, 0);
    memcpy(buffer.data(), resolved.Data(), resolved.Size());
    // The slots of the fuzz form (u32 count, u32 offsets) move with the copy.
    const auto base = reinterpret_cast<uintptr_t>(resolved.Data());
    uint32_t slots = 0;
    memcpy(&slots, data + 1, sizeof(slots));
    for (uint32_t i = 0; i < slots && 5 + 4 * (size_t{i} + 1) <= size; ++i) {
        uint32_t at;
        memcpy(&at, data + 5 + 4 * size_t{i}, sizeof(at));
        if (size_t{at} + 8 > resolved.Size()) {
            continue;
        }
        uint64_t value;
        memcpy(&value, buffer.data() + at, 8);
        if (value >= base && value < base + resolved.Size()) {
            value = value - base + reinterpret_cast<uintptr_t>(buffer.data());
            memcpy(buffer.data() + at, &value, 8);
        }
    }
    if (!Loadable(data[0] % 5, buffer, resolved.Size())) {
        return 0;
    }
    const EVENT_DISPATCH_INFO *dispatch = world->Dispatch();
    EventEnhancer *enhancer = nullptr;
    switch (data[0] % 5) {
    case 0:
        enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        break;
    case 1:
        enhancer = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
        break;
    case 2: {
        auto *substitution = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
        (void)substitution->ConfigureRecord(buffer.data(), resolved.Size(), &world->Bus());
        IEvent *event = qv::fuzzing::FuzzEvent(*world);
        if (event != nullptr) {
            substitution->HandleEvent(dispatch, event, 0);
            event->Release();
        }
        substitution->Release();
        return 0;
    }
    case 3: {
        auto *templates = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
        (void)templates->ConfigureRecord(buffer.data(), resolved.Size(), &world->Bus());
        IEvent *event = qv::fuzzing::FuzzEvent(*world);
        if (event != nullptr) {
            templates->HandleEvent(dispatch, event, 0);
            event->Release();
        }
        templates->Release();
        return 0;
    }
    default: {
        auto *matcher = new (QvPoolMarker{}, 0) TemplateDfaMatcherActor(nullptr);
        (void)matcher->ConfigureRecord(buffer.data(), resolved.Size(), &world->Bus());
        IEvent *event = qv::fuzzing::FuzzEvent(*world);
        if (event != nullptr) {
            matcher->HandleEvent(dispatch, event, 0);
            event->Release();
        }
        matcher->Release();
        world->Bus().ReleaseThrown();
        return 0;
    }
    }
    if (NT_SUCCESS(enhancer->PrepareSetConfiguration(buffer.data(), resolved.Size(), nullptr, &world->Bus()))) {
        IEvent *event = qv::fuzzing::FuzzEvent(*world);
        if (event != nullptr) {
            enhancer->HandleEvent(dispatch, event, 0);
            event->Release();
        }
    }
    enhancer->Release();
    return 0;
}
