// libFuzzer program of the SMEnhancer's record: the input is a linked
// record (its chain from the first reference slot, offset 16, 24 or 32 by
// the input's first byte), resolved in place and set with its own bounds;
// a taken record enhances a fixed event against a model holding one
// process. A refused record leaves the enhancer unconfigured.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct World {
    qv::testing::SmWorld Sm;
    SMEnhancer *Enhancer = nullptr;
    IEventReceiver *Receiver = nullptr;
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
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (world->Enhancer == nullptr || size < 1) {
        return 0;
    }
    static constexpr size_t kStarts[] = {16, 24, 32};
    const size_t chainStart = kStarts[data[0] % 3];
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
        (void)world->Enhancer->Enhance(&world->Sm.Bus, &event);
    }
    // The record goes with this input.
    const UCHAR none[1] = {0};
    (void)world->Enhancer->SetConfiguration(none, 0);
    return 0;
}
