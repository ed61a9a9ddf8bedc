// libFuzzer program of the synthetic PR2 actor's record: the input is a
// linked record (its chain from offset 4), resolved in place and set with its
// own bounds; a taken record enhances a fixed event whose process has a tree
// with tags in the model. A refused record leaves nothing configured.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/model/synthetic_pr2_actor.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr ULONG kStart = 0x3A000001;
constexpr ULONG kSent = 0x30800777;
constexpr ULONG64 kUpid = 0x100000;

struct World {
    qv::testing::SmWorld Sm;
    IUidState *Uids = nullptr;
    IEventReceiver *View = nullptr;
    SyntheticPR2Actor *Actor = nullptr;
    World()
    {
        using namespace qv::testing;
        qv::content::SmConfigSpec config = TestSchema();
        config.Stores[0].Collections[1].Attributes.push_back({qv::content::SmTagCollectionGuid(), kTypeTags, 0});
        config.Queries.push_back({7, 1, {{kTrees, 1, 0, {}, {}}}, {qv::content::SmTagCollectionGuid()}});
        config.Identities = {{kStart, {{kFieldTreeId, UID_FLAG_NEW | UID_FLAG_PROPAGATE}}}};
        config.EventDispositions.resize(2);
        config.EventDispositions[1].Records.push_back(
            ByUpid(1, {{qv::content::SmTagCollectionGuid(), 0, 0, true, 0, {}, {{0x42, 0, 0, 0, 0, 0x18}}}}, kTrees));
        ULONG64 tree = 0;
        if (!Sm.Ready || !NT_SUCCESS(Sm.Configure(config)) ||
            !NT_SUCCESS(Sm.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&Uids))) ||
            !NT_SUCCESS(Uids->PropagateUid(kFieldTreeId, kStart, 0, kUpid, &tree))) {
            return;
        }
        TestEvent tagged;
        tagged.Set<ULONG64>(kFieldUpid, tree);
        (void)Sm.Actor()->Apply(&Sm.Bus, &tagged, 1);
        Sm.Bus.SetEventAttributes(kSent, 3, 1);
        if (NT_SUCCESS(
                Sm.Program().Create(CLID_SyntheticPR2Actor, IID_IEventReceiver, reinterpret_cast<void **>(&View)))) {
            Actor = static_cast<SyntheticPR2Actor *>(static_cast<EnhancerBase *>(View));
            (void)Actor->PushInterface(CLID_UidState, IID_IUidState, Uids);
            (void)Actor->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                       static_cast<ISituationalModel *>(Sm.Model));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (world->Actor == nullptr) {
        return 0;
    }
    std::vector<uint8_t> record(data, data + size);
    if (!qv::content::ResolveLinkedBlob(&record, 4)) {
        return 0;
    }
    const SmBounds bounds{record.data(), record.data() + record.size()};
    if (NT_SUCCESS(world->Actor->SetConfigurationBounded(record.data(), record.size(), bounds))) {
        qv::testing::TestEvent event(kSent);
        event.Set<ULONG64>(qv::testing::kFieldUpid, kUpid);
        event.Set<ULONG>(qv::testing::kFieldSecondIdentity, 501);
        QV_FUZZ_CHECK(NT_SUCCESS(world->Actor->Enhance(&world->Sm.Bus, &event, qv::testing::kFieldUpid)));
        const auto *written = static_cast<const UCHAR *>(event.GetFieldData(qv::testing::kFieldTransmissionClass));
        QV_FUZZ_CHECK(written != nullptr && (*written == 2 || *written == 3));
    }
    // The record goes with this input.
    (void)world->Actor->SetConfiguration(nullptr, 0);
    return 0;
}
