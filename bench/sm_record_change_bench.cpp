// The situational model's record changes through the disposition actor, as
// a process's life drives them: an insert of a new process record (image and
// tree id), an increment of a live one and the delete of the oldest one, on a
// rolling window of 1,000 or 20,000 live records; each iteration is one of
// each. Its reference is a build of the commit before a change, run beside
// it on the same pinned CPUs.

#include <benchmark/benchmark.h>

#include "detect/model/tests/sm_test_support.h"

namespace {

using namespace qv::testing;

enum : ULONG {
    kInsert = 1,
    kIncrement,
    kDelete,
    kDispositionCount,
};

qv::content::SmConfigSpec ChangeSchema()
{
    qv::content::SmConfigSpec config = TestSchema();
    config.EventDispositions.resize(kDispositionCount);
    config.EventDispositions[kInsert].Records.push_back(
        ByUpid(1, {{kImage, kFieldImage, SM_FIELD_OVERWRITE, false, 0, {}, {}},
                   {kTreeOf, kFieldTreeId, SM_FIELD_OVERWRITE, false, 0, {}, {}}}));
    config.EventDispositions[kIncrement].Records.push_back(
        ByUpid(1, {{kCount, 0, SM_FIELD_INCREMENT, false, 0, {}, {}}}));
    config.EventDispositions[kDelete].Records.push_back(ByUpid(SM_RECORD_DELETE, {{kImage, 0, 0, false, 0, {}, {}}}));
    return config;
}

void RunChanges(benchmark::State &state, ULONG64 window)
{
    SmWorld world;
    if (!world.Ready || !NT_SUCCESS(world.Configure(ChangeSchema())) || world.Actor() == nullptr) {
        state.SkipWithError("model world not ready");
        return;
    }
    SmDispositionActor *actor = world.Actor();
    const std::vector<UCHAR> image(48, 0x41);
    // Process ids are spread as the sensor's are: a boot part above a count.
    auto upid = [](ULONG64 n) { return 0x5A00000000000000ull | (n * 0x9E3779B1ull & 0xFFFFFFFFFFull); };
    ULONG64 failed = 0;
    // One event per disposition, its key (and tree id) set for each change.
    TestEvent events[kDispositionCount];
    events[kInsert].SetBuffer(kFieldImage, image);
    auto apply = [&](ULONG index, ULONG64 key) {
        TestEvent &event = events[index];
        event.Set<ULONG64>(kFieldUpid, key);
        if (index == kInsert) {
            event.Set<ULONG64>(kFieldTreeId, key >> 3);
        }
        failed += NT_SUCCESS(actor->Apply(&world.Bus, &event, index)) ? 0 : 1;
    };
    ULONG64 next = 0;
    for (; next < window; ++next) {
        apply(kInsert, upid(next));
    }
    ULONG64 oldest = 0;
    for (auto _ : state) {
        apply(kInsert, upid(next));
        apply(kIncrement, upid(next - window / 2));
        apply(kDelete, upid(oldest));
        ++next;
        ++oldest;
    }
    if (failed != 0) {
        state.SkipWithError("a record change failed");
    }
    state.SetItemsProcessed(3 * state.iterations());
}

void BM_SmRecordChanges(benchmark::State &state) { RunChanges(state, static_cast<ULONG64>(state.range(0))); }

BENCHMARK(BM_SmRecordChanges)->Arg(1000)->Arg(20000);

} // namespace
