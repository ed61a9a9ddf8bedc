// libFuzzer program of the SMEnhancer's record: the input is a linked
// record (its chain from the first reference slot, offset 16, 24, 32 or 48
// by the input's first byte), resolved in place and set with its own
// bounds; a taken record enhances a fixed event against a model holding one
// process, with one collection format (0x931: text, u32, u64s, a buffer)
// for its collections. A refused record leaves the enhancer unconfigured.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr CcLabelConfig kLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, 16, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 11, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {{0x931, 4, kLabels}};
const CcFactoryConfig kFormatConfig = {0, 1, kFormats, 0, nullptr, 0, nullptr};

struct World {
    qv::testing::SmWorld Sm;
    SMEnhancer *Enhancer = nullptr;
    IEventReceiver *Receiver = nullptr;
    IContextCollectionFormatFactory *Factory = nullptr; // keeps the format
    World()
    {
        qv::content::SmConfigSpec config = qv::testing::TestSchema();
        config.EventDispositions.resize(2);
        config.EventDispositions[1].Records.push_back(
            qv::testing::ByUpid(1, {{qv::testing::kImage, qv::testing::kFieldImage, 0, false, 0, {}, {}}}));
        config.Identities.push_back({0x3A000001, {{qv::testing::kFieldTreeId, 0}}});
        if (!Sm.Ready || !NT_SUCCESS(Sm.Configure(config))) {
            return;
        }
        qv::testing::TestEvent parent;
        parent.Set<ULONG64>(qv::testing::kFieldUpid, 10);
        parent.SetBuffer(qv::testing::kFieldImage, {'/', 's', 'h'});
        (void)Sm.Actor()->Apply(&Sm.Bus, &parent, 1);
        if (NT_SUCCESS(
                Sm.Program().Create(CLID_SMEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&Receiver)))) {
            Enhancer = static_cast<SMEnhancer *>(static_cast<EnhancerBase *>(Receiver));
        }
        if (Enhancer != nullptr && NT_SUCCESS(GetContextCollectionFormatFactory(Enhancer->GetContext(), &Factory))) {
            (void)Factory->Initialize(&kFormatConfig);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (world->Enhancer == nullptr || size < 1) {
        return 0;
    }
    static constexpr size_t kStarts[] = {16, 24, 32, 48};
    const size_t chainStart = kStarts[data[0] % 4];
    std::vector<uint8_t> record(data + 1, data + size);
    if (!qv::content::ResolveLinkedBlob(&record, chainStart)) {
        return 0;
    }
    const SmBounds bounds{record.data(), record.data() + record.size()};
    const NTSTATUS status = world->Enhancer->SetConfigurationBounded(record.data(), record.size(), bounds);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == world->Enhancer->IsConfigured());
    if (NT_SUCCESS(status)) {
        qv::testing::TestEvent event;
        event.Set<ULONG64>(qv::testing::kFieldUpid, 10);
        event.Set<ULONG64>(qv::testing::kFieldParent, 10);
        event.SetText(qv::testing::kFieldText, u"/bin/sh -c x");
        event.SetBuffer(qv::testing::kFieldImage, {'/', 's', 'h'});
        (void)world->Enhancer->Enhance(&world->Sm.Bus, &event);
    }
    // The record goes with this input.
    const UCHAR none[1] = {0};
    (void)world->Enhancer->SetConfiguration(none, 0);
    return 0;
}
