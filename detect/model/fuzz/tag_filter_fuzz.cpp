// libFuzzer program of the TagFilter's record: the input is a linked record
// (its chain from offset 6), resolved in place and set with its own bounds;
// a taken record filters a fixed event (a tags field, a UPID with a model
// record holding tags). A refused record leaves nothing configured.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/model/tag_filter.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct World {
    qv::testing::SmWorld Sm;
    TagFilter *Filter = nullptr;
    IEventFilter *View = nullptr;
    ITagCollection *Tags = nullptr;
    World()
    {
        using namespace qv::testing;
        qv::content::SmConfigSpec config = TestSchema();
        config.Queries.push_back({5, 1, {{kProcesses, 1, 0, {}, {}}}, {qv::content::SmTagCollectionGuid()}});
        config.EventDispositions.resize(2);
        config.EventDispositions[1].Records.push_back(
            ByUpid(1, {{qv::content::SmTagCollectionGuid(), 0, 0, true, 0, {}, {{0x42, 0, 0, 0, 0, 0x18}}}}));
        if (!Sm.Ready || !NT_SUCCESS(Sm.Configure(config))) {
            return;
        }
        TestEvent tagged;
        tagged.Set<ULONG64>(kFieldUpid, 1);
        (void)Sm.Actor()->Apply(&Sm.Bus, &tagged, 1);
        ITagSet *set = nullptr;
        if (!NT_SUCCESS(Sm.Program().Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)))) {
            return;
        }
        const ULONG64 tag = 0x0000180000000042ull;
        const ULONG64 *tags[] = {&tag};
        (void)set->PopulateByArray(tags, 1);
        (void)set->ProduceTagCollection(false, &Tags);
        set->Release();
        if (NT_SUCCESS(Sm.Program().Create(CLID_TagFilter, IID_IEventFilter, reinterpret_cast<void **>(&View)))) {
            Filter = static_cast<TagFilter *>(View);
            (void)Filter->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                        static_cast<ISituationalModel *>(Sm.Model));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (world->Filter == nullptr || world->Tags == nullptr) {
        return 0;
    }
    std::vector<uint8_t> record(data, data + size);
    if (!qv::content::ResolveLinkedBlob(&record, 6)) {
        return 0;
    }
    const SmBounds bounds{record.data(), record.data() + record.size()};
    if (NT_SUCCESS(world->Filter->SetConfigurationBounded(record.data(), record.size(), bounds))) {
        qv::testing::TestEvent event;
        event.Set<ULONG64>(qv::testing::kFieldUpid, 1);
        event.SetTags(qv::testing::kFieldTags, world->Tags);
        const UCHAR result = world->Filter->FilterWithBus(&world->Sm.Bus, &event);
        QV_FUZZ_CHECK(result == 0 || result == 1);
    }
    // The record goes with this input.
    (void)world->Filter->SetConfiguration(nullptr, 0);
    return 0;
}
