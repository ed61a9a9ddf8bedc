// Batch building for 60,000 entities of one source: the entity list, the
// records' context collections, the cut into batches of at most 63424 bytes
// and the prepared batch events of a full dispatch (nothing thrown, nothing
// committed), over the real store and situational model. (The header's id
// list of 60,000 entities is above its 63423-byte cap, so a real dispatch
// of them stops there; the header of 4,000 is timed on its own.)
// beside a plain reference that serialises the same records' collections
// into one std::vector. Both report records/s.

#include "inventory/actors/tests/store_world.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "core/context_collection.h"
#include "inventory/actors/entity_batches.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kEntities = 60000;

StoreWorld &World()
{
    static StoreWorld *world = [] {
        auto *made = new StoreWorld();
        std::map<ULONG64, std::u16string> entities;
        for (ULONG64 id = 1; id <= kEntities; ++id) {
            std::u16string text = u"/home/user";
            for (char c : std::to_string(id)) {
                text.push_back(static_cast<char16_t>(c));
            }
            entities.emplace(id, text + u"/.config/settings.conf");
        }
        if (made->Error.empty() && !NT_SUCCESS(made->Scan(*made->Stores[0], entities))) {
            made->Error = "scan";
        }
        return made;
    }();
    return *world;
}

void BM_EntityBatchesFullDispatch(benchmark::State &state)
{
    StoreWorld &world = World();
    if (!world.Error.empty()) {
        state.SkipWithError(world.Error.c_str());
        return;
    }
    size_t batches = 0;
    for (auto _ : state) {
        VCI::DispatchContext context(0, &world.Bus, world.Stores[0]);
        context.BatchType = VCI::ENTITY_BATCH_FULL;
        if (!NT_SUCCESS(context.InitializeEntityIdList(false)) || !NT_SUCCESS(context.PrepareBatchContext()) ||
            !NT_SUCCESS(context.PrepareBatchEvents())) {
            state.SkipWithError("dispatch preparation failed");
            return;
        }
        batches = context.BatchCount;
        benchmark::DoNotOptimize(context.Events.data());
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(kEntities), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_EntityBatchesFullDispatch)->Unit(benchmark::kMillisecond);

// The same records' collections (made once) serialised one after another.
void BM_PlainVectorReference(benchmark::State &state)
{
    StoreWorld &world = World();
    if (!world.Error.empty()) {
        state.SkipWithError(world.Error.c_str());
        return;
    }
    std::vector<VCI::ContextCollectionEntry> collections;
    for (ULONG64 id = 1; id <= kEntities; ++id) {
        const VCI::IEntityCollection *collection = nullptr;
        std::vector<VCI::ContextCollectionEntry> one;
        if (!NT_SUCCESS(world.Stores[0]->GetEntity(id, &collection)) ||
            !NT_SUCCESS(
                collection->ToContextCollection(static_cast<IObject *>(&world.Bus), VCI::kMaxBatchPayloadSize, one))) {
            state.SkipWithError("conversion failed");
            return;
        }
        for (VCI::ContextCollectionEntry &entry : one) {
            collections.push_back(std::move(entry));
        }
    }
    std::vector<UCHAR> out;
    for (auto _ : state) {
        out.clear();
        for (const VCI::ContextCollectionEntry &entry : collections) {
            const size_t at = out.size();
            out.resize(at + entry.Size);
            ULONG written = 0;
            (void)entry.Collection->Serialize(out.data() + at, entry.Size, &written);
            out.resize(at + written);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(kEntities), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PlainVectorReference)->Unit(benchmark::kMillisecond);

} // namespace
