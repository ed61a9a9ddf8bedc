// 60,000 entity ids in the host-state sync's batch collections: the packed
// collection (the entity counts of format 57 nested with a list in format
// 211) built by the batch builders beside the same elements appended by hand
// through the collection library, and a received id list (format 43) read
// by the reader beside a hand-written loop over the same collection.

#include <benchmark/benchmark.h>

#include <vector>

#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/populate_event.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/output/entity_batch.h"

namespace {

using namespace VCI;

constexpr ULONG kIds = 60000;

struct Fixture {
    Fixture()
        : Program((InitializeContextCollections(), std::vector<ULONG>{CLID_ContextCollectionFormatFactory,
                                                                      CLID_CcPopulateCollection, CLID_VciEntityKinds}))
    {
        void *object = nullptr;
        if (!NT_SUCCESS(Program.Status()) || !NT_SUCCESS(Program.Create(CLID_VciEntityKinds, IID_IObject, &object)) ||
            !NT_SUCCESS(GetContextCollectionFormatFactory(Program.Context(), &Factory)) ||
            !NT_SUCCESS(Factory->Initialize(&EntityFormatTable()))) {
            return;
        }
        Component = static_cast<IObject *>(object);
        for (ULONG i = 0; i < kIds; ++i) {
            const ULONG64 id = 0x100000000ull + i * 7919ull;
            Counts.emplace(id, i % 5);
            Ids.push_back(id);
        }
        IPopulateCollection *populate = nullptr;
        if (NT_SUCCESS(CreateEntityPopulateCollection(Component, CC_PACKED_LIST_FORMAT_ID, &populate))) {
            (void)populate->CollectionCompleted(&List);
            populate->Release();
        }
        (void)BuildGlintwardEntityIdsCollection(Component, Ids, &IdList);
    }
    ~Fixture()
    {
        ReleaseInterface(IdList);
        ReleaseInterface(List);
        ReleaseInterface(Component);
        ReleaseInterface(Factory);
    }
    bool Ok() const { return Component != nullptr && List != nullptr && IdList != nullptr; }

    qv::testing::ProgramContext Program;
    IContextCollectionFormatFactory *Factory = nullptr;
    IObject *Component = nullptr;
    EntityCounts Counts;
    EntityIdList Ids{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    IContextCollection *List = nullptr;   // the kind's (empty) record list
    IContextCollection *IdList = nullptr; // a received id list
};

Fixture &Shared()
{
    static Fixture *fixture = new Fixture();
    return *fixture;
}

void BM_PackedBatchBuild(benchmark::State &state)
{
    Fixture &f = Shared();
    if (!f.Ok()) {
        state.SkipWithError("no component model");
        return;
    }
    for (auto _ : state) {
        IContextCollection *counts = nullptr;
        IContextCollection *packed = nullptr;
        if (!NT_SUCCESS(BuildEntityIdsCollection(f.Component, f.Counts, &counts)) ||
            !NT_SUCCESS(BuildPackedEntityCollection(f.Component, f.List, counts, &packed))) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(packed);
        packed->Release();
        counts->Release();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIds));
}
BENCHMARK(BM_PackedBatchBuild)->Unit(benchmark::kMillisecond);

// The reference: the same formats and elements straight through the
// library, without the builders' steps and messages.
IContextCollection *HandCollection(Fixture &f, ULONG64 formatId, const std::vector<CC_ELEMENT> &elements,
                                   const std::vector<USHORT> &labels)
{
    IContextCollectionFormat *format = nullptr;
    void *made = nullptr;
    if (!NT_SUCCESS(f.Factory->GetFormat(formatId, &format)) ||
        !NT_SUCCESS(ComponentContextOps.CreateInstance(f.Program.Context(), CLID_CcPopulateCollection,
                                                       IID_IPopulateCollection, &made))) {
        ReleaseInterface(format);
        return nullptr;
    }
    auto *populate = static_cast<IPopulateCollection *>(made);
    IContextCollection *collection = nullptr;
    bool ok = NT_SUCCESS(populate->SetFormat(format));
    for (size_t i = 0; ok && i < elements.size(); ++i) {
        ok = NT_SUCCESS(populate->AppendElement(labels[i], &elements[i]));
    }
    if (ok) {
        (void)populate->CollectionCompleted(&collection);
    }
    populate->Release();
    format->Release();
    return collection;
}

void BM_HandPackedBuild(benchmark::State &state)
{
    Fixture &f = Shared();
    if (!f.Ok()) {
        state.SkipWithError("no component model");
        return;
    }
    std::vector<CC_ELEMENT> elements;
    std::vector<USHORT> labels;
    for (auto _ : state) {
        elements.clear();
        labels.clear();
        for (const auto &[id, count] : f.Counts) {
            elements.push_back(CcMakeElement(CcElementUInt64, id));
            labels.push_back(0);
            elements.push_back(CcMakeElement(CcElementUInt32, count));
            labels.push_back(1);
        }
        IContextCollection *counts = HandCollection(f, CC_ENTITY_COUNTS_FORMAT_ID, elements, labels);
        IContextCollection *packed = counts == nullptr
                                         ? nullptr
                                         : HandCollection(f, CC_PACKED_ENTITY_FORMAT_ID,
                                                          {CcMakePointerElement(CcElementCollection, f.List),
                                                           CcMakePointerElement(CcElementCollection, counts)},
                                                          {0, 1});
        if (packed == nullptr) {
            ReleaseInterface(counts);
            state.SkipWithError("hand build failed");
            break;
        }
        benchmark::DoNotOptimize(packed);
        packed->Release();
        counts->Release();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIds));
}
BENCHMARK(BM_HandPackedBuild)->Unit(benchmark::kMillisecond);

void BM_IdListRead(benchmark::State &state)
{
    Fixture &f = Shared();
    if (!f.Ok()) {
        state.SkipWithError("no component model");
        return;
    }
    EntityIdList ids{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    for (auto _ : state) {
        EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        if (!NT_SUCCESS(ReadGlintwardEntityIds(f.IdList, read)) || read.size() != kIds) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(read.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIds));
}
BENCHMARK(BM_IdListRead)->Unit(benchmark::kMillisecond);

void BM_HandIdListRead(benchmark::State &state)
{
    Fixture &f = Shared();
    if (!f.Ok()) {
        state.SkipWithError("no component model");
        return;
    }
    for (auto _ : state) {
        EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        ULONG count = 0;
        (void)f.IdList->GetElementCount(0, &count);
        read.reserve(count);
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT element{};
            (void)f.IdList->GetElement(0, i, &element);
            read.push_back(element.UInt64);
        }
        benchmark::DoNotOptimize(read.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIds));
}
BENCHMARK(BM_HandIdListRead)->Unit(benchmark::kMillisecond);

} // namespace
