// Decisions per second of a rate-limit selector through the bounding
// manager on 1, 4 and 8 threads, paired in the same run with a bare loop
// (MurmurHash3 of the same key, an atomic counter in a fixed table) and a
// std::mutex + std::unordered_map limiter doing the same counting.
//
// Goals: the manager at >= 0.4x the bare loop on one thread, >= 3x the mutex
// limiter at 8 threads, and 8 threads >= 5x one thread.

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "detect/bounding/tests/bounding_test_support.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"

namespace {

using namespace qv::testing;
using namespace qv::content;

constexpr ULONG kKeysPerThread = 256;
constexpr ULONG kLimit = 1000000000; // never reached: every decision counts

struct World {
    World() : Queue(FALSE, 2)
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, u"bmbench");
        (void)Queue.Initialize(&name);
        SetBoundingWorkQueueOverride(&Queue);
        Manager = new ManagerUnderTest(Program);
        BmConfigSpec config = OneSelector(Op(100, 3, {Immediate(0), Immediate(5), Immediate(0, kOntoUnsigned)}));
        config.IdList.push_back(UShorts({kField32}));
        config.IdList.push_back(UShorts({0x10}));
        BmMethodSpec method;
        method.Name = u"Rate";
        method.ClassId = CLID_RateLimitBounding;
        method.Parameter = Rows({{IdIndex(1, 1), Immediate(0, 7, 14),
                                  Rows({{Immediate(kLimit, 7, 0), Immediate(10000, 7, 2), IdIndex(2, 3)}}, 8)}});
        config.Methods.push_back(method);
        Manager->Deliver(51, WriteBoundingChannelFile(config));
    }
    WorkQueue Queue;
    BoundingProgram Program;
    ManagerUnderTest *Manager;
};

World &TheWorld()
{
    static World *world = new World;
    return *world;
}

void BM_BoundingManager(benchmark::State &state)
{
    World &world = TheWorld();
    TestEvent event(0x10);
    ULONG64 i = 0;
    const ULONG64 base = static_cast<ULONG64>(state.thread_index()) * kKeysPerThread;
    for (auto _ : state) {
        event.Set(kField32, base + (i++ % kKeysPerThread));
        BoundingDecision decision{};
        decision.Kind = 2;
        benchmark::DoNotOptimize(world.Manager->Decide(event, &decision));
        if (decision.Kind != 2) {
            state.SkipWithError("not within the limit");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr ULONG kTableSize = 1 << 16;
std::atomic<ULONG64> g_Counters[kTableSize];

void BM_BareLoop(benchmark::State &state)
{
    ULONG64 i = 0;
    const ULONG base = static_cast<ULONG>(state.thread_index()) * kKeysPerThread;
    for (auto _ : state) {
        const ULONG key = base + static_cast<ULONG>(i++ % kKeysPerThread);
        const ULONG hash = MurmurHash3_x86_32(&key, sizeof(key), 0xCA570FF5u, nullptr);
        const ULONG64 count = g_Counters[hash % kTableSize].fetch_add(1, std::memory_order_relaxed) + 1;
        benchmark::DoNotOptimize(count <= kLimit);
    }
    state.SetItemsProcessed(state.iterations());
}

std::mutex g_Mutex;
std::unordered_map<ULONG, ULONG64> g_Counts;

void BM_MutexLimiter(benchmark::State &state)
{
    ULONG64 i = 0;
    const ULONG base = static_cast<ULONG>(state.thread_index()) * kKeysPerThread;
    for (auto _ : state) {
        const ULONG key = base + static_cast<ULONG>(i++ % kKeysPerThread);
        bool within;
        {
            std::lock_guard lock(g_Mutex);
            within = ++g_Counts[key] <= kLimit;
        }
        benchmark::DoNotOptimize(within);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BoundingManager)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareLoop)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexLimiter)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
