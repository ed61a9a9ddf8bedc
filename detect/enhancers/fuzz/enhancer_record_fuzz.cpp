// libFuzzer program of the enhancers' configuration records: the first
// byte picks the enhancer, the rest is the record in the writers' fuzz form
// (reference slots resolved inside the record). The record is placed in
// front of zero padding, as records lie inside their configuration blob;
// an automaton whose stated size leaves the buffer is not handed over (the
// configuration loader keeps blobs inside the configuration). A record the
// checks accept is then run over one event.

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
    const EVENT_DISPATCH_INFO *dispatch = world->Dispatch();
    EventEnhancer *enhancer = nullptr;
    switch (data[0] % 5) {
    case 0: {
        if (resolved.Size() >= sizeof(STRING_DFA_CONFIG)) {
            STRING_DFA_CONFIG record;
            memcpy(&record, buffer.data(), sizeof(record));
            if (!Inside(buffer, record.Automaton, record.AutomatonSize)) {
                return 0;
            }
        }
        enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        break;
    }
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
        (void)templates->ConfigureRecord(buffer.data(), resolved.Size());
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
        (void)matcher->ConfigureRecord(buffer.data(), resolved.Size());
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
