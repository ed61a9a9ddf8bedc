// How late the work queue's timer runs delayed items (10,000 at a time, as a
// spread and as one burst), and how many items per second the FIFO queues
// move with several producers.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/work/queue.h"
#include "runtime/base/trace.h"
#include "runtime/work/work_queue.h"

namespace {

constexpr int kDelayedItems = 10000;

// One delayed item: when it should run and when it did.
struct Timed {
    WorkQueue *Queue;
    LONG64 Due;
    LONG64 Ran;
    std::atomic<int> *Left;
    std::mutex *Mutex;
    std::condition_variable *Done;
};

void RunTimed(void *context)
{
    auto *item = static_cast<Timed *>(context);
    item->Ran = item->Queue->GetCurrentTime();
    if (item->Left->fetch_sub(1) == 1) {
        std::lock_guard lock(*item->Mutex);
        item->Done->notify_all();
    }
}

// Schedules kDelayedItems one-shot items with delays from delayOf(i) and
// reports the lateness distribution in milliseconds.
template <typename DelayOf>
void MeasureLateness(benchmark::State &state, DelayOf delayOf)
{
    QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
    std::vector<double> lateness;
    for (auto _ : state) {
        WorkQueue queue(FALSE, static_cast<ULONG>(state.range(0)));
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"benchwq");
        if (!NT_SUCCESS(queue.Initialize(&name))) {
            state.SkipWithError("WorkQueue::Initialize failed");
            return;
        }
        std::atomic<int> left{kDelayedItems};
        std::mutex mutex;
        std::condition_variable done;
        std::vector<Timed> items(kDelayedItems);
        for (int i = 0; i < kDelayedItems; ++i) {
            const ULONG delay = delayOf(i);
            items[static_cast<size_t>(i)] = {&queue, queue.GetCurrentTime() + delay * WORK_QUEUE_UNITS_PER_MS, 0,
                                             &left, &mutex, &done};
            if (!NT_SUCCESS(queue.CreateAndActivateWorkItem(RunTimed, nullptr, &items[static_cast<size_t>(i)],
                                                            &items, delay))) {
                state.SkipWithError("CreateAndActivateWorkItem failed");
                return;
            }
        }
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return left.load() == 0; });
        }
        for (const Timed &item : items) {
            lateness.push_back(static_cast<double>(item.Ran - item.Due) / WORK_QUEUE_UNITS_PER_MS);
        }
        queue.ReleaseWorkItem(&items);
    }
    std::sort(lateness.begin(), lateness.end());
    auto at = [&](double fraction) {
        return lateness[std::min(lateness.size() - 1, static_cast<size_t>(fraction * lateness.size()))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = lateness.back();
    state.counters["min_ms"] = lateness.front();
}

// Delays spread evenly over two seconds.
void BM_WorkQueueLatenessSpread(benchmark::State &state)
{
    std::mt19937 random(7);
    std::vector<ULONG> delays(kDelayedItems);
    for (auto &delay : delays) {
        delay = random() % 2000;
    }
    MeasureLateness(state, [&](int i) { return delays[static_cast<size_t>(i)]; });
}
BENCHMARK(BM_WorkQueueLatenessSpread)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every item due at the same moment, half a second ahead.
void BM_WorkQueueLatenessBurst(benchmark::State &state)
{
    MeasureLateness(state, [](int) { return 500u; });
}
BENCHMARK(BM_WorkQueueLatenessBurst)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- FIFO throughput ------------------------------------------------------------

struct Entry {
    QUEUE_LIST_ENTRY Links;
};

struct Drain {
    std::atomic<long> Left{0};
    std::mutex Mutex;
    std::condition_variable Done;

    void Count()
    {
        if (Left.fetch_sub(1) == 1) {
            std::lock_guard lock(Mutex);
            Done.notify_all();
        }
    }
    void Wait()
    {
        std::unique_lock lock(Mutex);
        Done.wait(lock, [&] { return Left.load() == 0; });
    }
};

constexpr int kItemsPerProducer = 50000;

// Producers enqueue their items at once; the time runs until the last is processed.
template <typename EnqueueFn>
void Produce(benchmark::State &state, int producers, Drain &drain, EnqueueFn enqueue)
{
    std::vector<std::vector<Entry>> items(static_cast<size_t>(producers),
                                          std::vector<Entry>(kItemsPerProducer));
    for (auto _ : state) {
        drain.Left = static_cast<long>(producers) * kItemsPerProducer;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (Entry &entry : items[static_cast<size_t>(p)]) {
                    enqueue(p, &entry.Links);
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        drain.Wait();
    }
    state.SetItemsProcessed(state.iterations() * producers * kItemsPerProducer);
}

// Arguments: worker threads, producer threads.
void BM_QueueThroughput(benchmark::State &state)
{
    Drain drain;
    auto routine = [](QUEUE_LIST_ENTRY *, BOOLEAN, void *context) { static_cast<Drain *>(context)->Count(); };
    Queue *queue = nullptr;
    if (!NT_SUCCESS(Queue::Create("benchq", routine, static_cast<ULONG>(state.range(0)), 0, 0, &drain, &queue))) {
        state.SkipWithError("Queue::Create failed");
        return;
    }
    Produce(state, static_cast<int>(state.range(1)), drain,
            [&](int, QUEUE_LIST_ENTRY *entry) { queue->Enqueue(entry); });
    delete queue;
}
BENCHMARK(BM_QueueThroughput)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->Args({4, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MultiClassQueueThroughput(benchmark::State &state)
{
    Drain drain;
    auto process = [](QUEUE_LIST_ENTRY *, void *) -> NTSTATUS { return STATUS_SUCCESS; };
    auto release = [](QUEUE_LIST_ENTRY *, void *context, NTSTATUS) { static_cast<Drain *>(context)->Count(); };
    auto preempt = [](QUEUE_LIST_ENTRY *, void *) {};
    MultiClassQueue *queue = nullptr;
    if (!NT_SUCCESS(MultiClassQueue::Create("benchmcq", process, release, preempt,
                                            static_cast<ULONG>(state.range(0)), 0, 0, &drain, &queue))) {
        state.SkipWithError("MultiClassQueue::Create failed");
        return;
    }
    Produce(state, static_cast<int>(state.range(1)), drain, [&](int p, QUEUE_LIST_ENTRY *entry) {
        queue->EnqueueToClass(entry, static_cast<USHORT>(p % 2));
    });
    delete queue;
}
BENCHMARK(BM_MultiClassQueueThroughput)
    ->Args({1, 4})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
