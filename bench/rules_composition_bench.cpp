// Insert+compose pairs on the composition storage at 1, 2, 4 and 8
// threads, beside a std::map of the same keys under one std::mutex doing
// the same work (append an entry holding a counted collection, then take
// every live entry of the id out as a result), also with the compose's lock
// hold timed. The last benchmark runs a
// post-processor compose through an assembled program and reports how
// long it held the storage lock.

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/tag_collection.h"
#include "core/testing/recording_bus.h"
#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/darozazozu_config.h"
#include "detect/rules/darozazozu_storage.h"
#include "runtime/testing/pool_counters.h"
#include "sim/content/dz_source.h"

namespace {

constexpr ULONG64 kFormat = 0x930;
constexpr ULONG kKeysPerThread = 64;

std::vector<ULONG> Classes()
{
    std::vector<ULONG> classes;
    for (const ULONG id : {CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection, CLID_CcPopulateInterface,
                           CLID_EventFormatRegistrar, CLID_TagSet}) {
        for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
            if (row.ClassId == id) {
                classes.push_back(id);
            }
        }
    }
    return classes;
}

void Now(void *, ULONG64 *time) { *time = 1000; }

// One collection (a buffer label, so it can key a rally point), one
// storage, keys and an id, shared by every benchmark thread.
struct Shared {
    Shared() : m_Program((InitializeContextCollections(), Classes()))
    {
        GetContextCollectionFormatFactory(m_Program.Context(), &m_Factory);
        static const CcLabelConfig kLabels[2] = {{CcCardinalityZeroOrMore, 5, 0, 0, 0},
                                                 {CcCardinalityZeroOrMore, 11, 0, 0, 0}};
        static const CcFormatConfig kOne{kFormat, 2, kLabels};
        const CcFactoryConfig config{0, 1, &kOne, 0, nullptr, 0, nullptr};
        m_Factory->Initialize(&config);
        IPopulateCollection *p = nullptr;
        CreateContextCollectionWithFormat(m_Program.Context(), kFormat, &p);
        const CC_ELEMENT value = CcMakeElement(CcElementUInt32, 7);
        p->AppendElement(0, &value);
        UCHAR bytes[2] = {1, 2};
        const SIZED_BUFFER b{2, bytes};
        ReferencedSizedBuffer *buffer = nullptr;
        ReferencedSizedBuffer::CreateVariant(&b, 1, QV_TAG_STRING, &buffer);
        const CC_ELEMENT key = CcMakePointerElement(CcElementSizedBuffer, buffer);
        p->AppendElement(1, &key);
        ReferencedSizedBuffer::Release(buffer);
        p->CollectionCompleted(&m_Collection);
        p->Release();
        DarozazozuStorage::Create(&m_Storage);
        m_Storage->InitializeOnQueue(nullptr, ~0ull, 0, Now, nullptr);
        for (ULONG i = 0; i < 8 * kKeysPerThread; ++i) {
            DzRallyKey *k = nullptr;
            DzRallyKey::Create(&k);
            const CC_ELEMENT column = CcMakeElement(CcElementUInt32, i);
            DzRallyKey::Append(k, &column);
            m_Keys.push_back(k);
        }
        UCHAR one = 1;
        const SIZED_BUFFER idBytes{1, &one};
        ReferencedSizedBuffer::CreateVariant(&idBytes, 1, QV_TAG_STRING, &m_Id);
    }
    qv::testing::ProgramContext m_Program;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    IContextCollection *m_Collection = nullptr;
    DarozazozuStorage *m_Storage = nullptr;
    std::vector<DzRallyKey *> m_Keys;
    ReferencedSizedBuffer *m_Id = nullptr;
};

Shared &State()
{
    static Shared shared;
    return shared;
}

void InsertCompose(benchmark::State &state, bool timed)
{
    Shared &s = State();
    if (timed) {
        s.m_Storage->TimeComposeLock(true);
    }
    double held = 0;
    const size_t base = static_cast<size_t>(state.thread_index()) * kKeysPerThread;
    ULONG i = 0;
    for (auto _ : state) {
        DzRallyKey *key = s.m_Keys[base + (i++ % kKeysPerThread)];
        s.m_Storage->Insert(key, s.m_Id, 5000, 0xFFFF, s.m_Collection, 0, 2, 1);
        const DzComposeRequest request{key, 0,       s.m_Id, 0,      ComposeStoredCollection, nullptr, 1000, 0, 0,
                                       0,   nullptr, 56,     nullptr};
        bool composed = false;
        std::vector<IContextCollection *> results;
        s.m_Storage->Compose(&request, &composed, &results);
        for (IContextCollection *c : results) {
            c->Release();
        }
        benchmark::DoNotOptimize(results.data());
        if (timed) {
            held += static_cast<double>(s.m_Storage->LastComposeLockNanoseconds());
        }
    }
    if (timed) {
        // The last compose of any thread, sampled after each of this one's.
        state.counters["compose_hold_ns"] =
            benchmark::Counter(held / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
        if (state.thread_index() == 0) {
            s.m_Storage->TimeComposeLock(false);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StorageInsertCompose(benchmark::State &state) { InsertCompose(state, false); }
BENCHMARK(BM_StorageInsertCompose)->ThreadRange(1, 8)->UseRealTime();

// The same with the compose's lock hold timed (two clock reads inside it),
// to compare the hold at one thread with the hold under contention.
void BM_StorageInsertComposeTimed(benchmark::State &state) { InsertCompose(state, true); }
BENCHMARK(BM_StorageInsertComposeTimed)->ThreadRange(1, 8)->UseRealTime();

// The reference: the same keys and work in one ordered map under one lock.
struct MapEntry {
    IContextCollection *Collection;
    ULONG64 Expiry;
    ULONG Count;
};
std::mutex g_MapLock;
std::map<std::pair<ULONG64, std::string>, std::vector<MapEntry>> g_Map;

void BM_MapInsertCompose(benchmark::State &state)
{
    Shared &s = State();
    const ULONG64 base = static_cast<ULONG64>(state.thread_index()) * kKeysPerThread;
    const std::string id(1, '\1');
    ULONG i = 0;
    for (auto _ : state) {
        const std::pair<ULONG64, std::string> key{base + (i++ % kKeysPerThread), id};
        {
            std::lock_guard lock(g_MapLock);
            s.m_Collection->AddRef();
            g_Map[key].push_back({s.m_Collection, 5000, 0});
        }
        std::vector<IContextCollection *> results;
        {
            std::lock_guard lock(g_MapLock);
            const auto found = g_Map.find(key);
            if (found != g_Map.end()) {
                for (MapEntry &e : found->second) {
                    if (e.Expiry >= 1000) {
                        e.Collection->AddRef();
                        results.push_back(e.Collection);
                    }
                    e.Collection->Release();
                }
                g_Map.erase(found);
            }
        }
        for (IContextCollection *c : results) {
            c->Release();
        }
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapInsertCompose)->ThreadRange(1, 8)->UseRealTime();

// A post-processor of six instructions composing one stored entry:
// behaviour 1 inserts, behaviour 2 composes; the counter is the storage
// lock's hold time of that compose.
const char *kPostProcessor = R"(channel 128
engine 7 0
config 7
registers 8
stack 8
behavior 1 0 1000 0
behavior 2 1 1000 0
behavior 3 2 1000 0
list InsertRallyPoint:0
list Compose:0
list Finish:0
list Finish:0
list Expression:0 Expression:1 Expression:2 Expression:3 Expression:1 Expression:2
inserter x01 2 10000000 3:0 11:0 65535 23:[1]
composer x01 2 0 0 2 0 0 0,1,2,3,4,5,6,4,1000 23:[1]
expression Write 1:3 3:0 3
expression Write 8:2 3:0 4
expression Write 8:0 3:0 5
expression Write 8:2 3:0 6
)";

void BM_PostProcessorComposeLockHold(benchmark::State &state)
{
    Shared &s = State();
    qvsim::DzAssembly assembly;
    std::string error;
    DarozazozuConfigObject *object = nullptr;
    if (!qvsim::AssembleDzText(kPostProcessor, {}, &assembly, &error) ||
        !NT_SUCCESS(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object))) {
        state.SkipWithError(("program: " + error).c_str());
        return;
    }
    double held = 0;
    s.m_Storage->TimeComposeLock(true);
    for (auto _ : state) {
        for (const ULONG behavior : {1u, 2u}) {
            ExecutionParameters parameters;
            parameters.m_Config = object->GetEncodedConfig();
            parameters.m_IncomingCollection = s.m_Collection;
            parameters.m_Entry.m_BehaviorId = behavior;
            parameters.m_TimeSource = Now;
            s.m_Storage->AddRef();
            parameters.m_Storage = s.m_Storage;
            ExecutionContext context(s.m_Program.Context());
            if (!NT_SUCCESS(context.Initialize(&parameters)) || !NT_SUCCESS(context.Run(nullptr))) {
                state.SkipWithError("run failed");
                object->ReleaseConfig();
                return;
            }
        }
        held += static_cast<double>(s.m_Storage->LastComposeLockNanoseconds());
    }
    s.m_Storage->TimeComposeLock(false);
    state.counters["lock_hold_ns"] = benchmark::Counter(held / static_cast<double>(state.iterations()));
    object->ReleaseConfig();
}
BENCHMARK(BM_PostProcessorComposeLockHold);

} // namespace
