// The reader-writer lock taken exclusively by 1 to 8 threads beside a
// std::mutex doing the same: each hold writes the given number of shared
// cache lines, each thread works a little outside the lock between holds.
// The counters are the voluntary context switches per hold (sleeps on the
// lock) and how many holds followed one of the same thread.

#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include <benchmark/benchmark.h>

#include "runtime/sync/locks.h"

namespace {

struct alignas(64) Line {
    ULONG64 m_Value;
};
constexpr size_t kLines = 16;
Line g_Lines[kLines];
std::atomic<int> g_LastHolder{-1};
std::atomic<ULONG64> g_Repeats{0};

RwLock &SharedRwLock()
{
    static RwLock *lock = [] {
        auto *l = new RwLock();
        l->Initialize();
        return l;
    }();
    return *lock;
}
std::mutex g_Mutex;

long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Work between holds, about what an insert+compose does outside its locks.
void Outside(ULONG64 *seed)
{
    for (int i = 0; i < 32; ++i) {
        *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
    }
    benchmark::DoNotOptimize(*seed);
}

void Inside(size_t lines, int self)
{
    for (size_t i = 0; i < lines; ++i) {
        g_Lines[i].m_Value += 1;
    }
    if (g_LastHolder.load(std::memory_order_relaxed) == self) {
        g_Repeats.store(g_Repeats.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    g_LastHolder.store(self, std::memory_order_relaxed);
}

template <typename Lock, typename Unlock>
void Run(benchmark::State &state, Lock lock, Unlock unlock)
{
    const size_t lines = static_cast<size_t>(state.range(0));
    const int self = state.thread_index();
    if (self == 0) {
        g_Repeats = 0;
    }
    ULONG64 seed = static_cast<ULONG64>(self) + 1;
    const long before = VoluntarySwitches();
    for (auto _ : state) {
        lock();
        Inside(lines, self);
        unlock();
        Outside(&seed);
    }
    state.counters["sleeps_per_hold"] =
        benchmark::Counter(static_cast<double>(VoluntarySwitches() - before) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
    if (self == 0) {
        state.counters["same_holder"] = benchmark::Counter(static_cast<double>(g_Repeats.load()) /
                                                           static_cast<double>(state.iterations() * state.threads()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RwLockExclusive(benchmark::State &state)
{
    RwLock &lock = SharedRwLock();
    Run(
        state, [&] { lock.AcquireExclusive(); }, [&] { lock.ReleaseExclusive(); });
}
BENCHMARK(BM_RwLockExclusive)->Arg(1)->Arg(8)->ThreadRange(1, 8)->UseRealTime();

void BM_StdMutex(benchmark::State &state)
{
    Run(
        state, [] { g_Mutex.lock(); }, [] { g_Mutex.unlock(); });
}
BENCHMARK(BM_StdMutex)->Arg(1)->Arg(8)->ThreadRange(1, 8)->UseRealTime();

} // namespace
