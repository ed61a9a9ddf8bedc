// The communications log's whole path at once: 1, 4 and 8 producers adding
// frames while one sender walks the in-flight window, acknowledges each
// frame it meets and ends the iteration (which releases them), beside a
// mutex-guarded std::deque doing the same hand-over with the same frames;
// and the bytes of memory one frame in flight holds in each; and one sender
// round of the log on one thread, frame by frame beside in batches.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/link/communications_log.h"
#include "runtime/testing/pool_counters.h"

namespace {

constexpr ULONG kFrameBytes = 128;  // a small event frame
constexpr int kFramesPerRun = 8192; // all producers together, per iteration

const ULONG kFlags[] = {0, COMMS_LOG_FLAG_PRIORITY_0, COMMS_LOG_FLAG_PRIORITY_2, COMMS_LOG_FLAG_PRIORITY_3};

std::vector<UCHAR> Frame()
{
    std::vector<UCHAR> frame(kFrameBytes);
    for (ULONG i = 0; i < kFrameBytes; ++i) {
        frame[i] = static_cast<UCHAR>(i);
    }
    return frame;
}

// ---- The log ------------------------------------------------------------------

void RunLog(ICommunicationsLog *log, int producers, const std::vector<UCHAR> &frame)
{
    std::vector<std::thread> threads;
    const int each = kFramesPerRun / producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < each; ++i) {
                const ULONG flags = kFlags[(p + i) & 3];
                if (!NT_SUCCESS(log->AddFrame(frame.data(), kFrameBytes, static_cast<LONG>(flags)))) {
                    std::abort();
                }
            }
        });
    }
    const LONG64 idle = -10000; // 1 ms
    int released = 0;
    while (released < each * producers) {
        ICommsFrame *current = nullptr;
        NTSTATUS status = log->GetFirstFrame(&current);
        if (!NT_SUCCESS(status)) {
            log->EndIteration();
            log->WaitForFrames(nullptr, &idle);
            continue;
        }
        while (NT_SUCCESS(status)) {
            benchmark::DoNotOptimize(current->GetData()[0]);
            const ULONG64 id = current->GetTransactionId();
            current->Release();
            if (NT_SUCCESS(log->AcknowledgeFrame(&id))) {
                ++released;
            }
            status = log->GetNextFrame(&current);
        }
        log->EndIteration();
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

void BM_CommunicationsLog(benchmark::State &state)
{
    const int producers = static_cast<int>(state.range(0));
    const std::vector<UCHAR> frame = Frame();
    ICommunicationsLog *log = nullptr;
    if (!NT_SUCCESS(CreateCommunicationsLog(&log))) {
        state.SkipWithError("CreateCommunicationsLog failed");
        return;
    }
    for (auto _ : state) {
        RunLog(log, producers, frame);
    }
    log->Release();
    state.SetItemsProcessed(state.iterations() * (kFramesPerRun / producers) * producers);
}

// ---- One sender round ------------------------------------------------------------

// The send and receive threads' share of the log on one thread, producers
// left out of the timing's variance: a window of frames added, walked as the
// send thread walks them, the iteration ended, then acknowledged in the
// cloud's batches. Argument 0: frame by frame (GetFirstFrame/GetNextFrame,
// AcknowledgeFrame), the reference; 1: GetFrames and AcknowledgeFrames.
constexpr ULONG kRoundFrames = COMMS_LOG_WINDOW_NOT_URGENT;
constexpr ULONG kRoundAckBatch = 64;
constexpr ULONG kRoundFrameBatch = 64;

void WalkFrameByFrame(ICommunicationsLog *log, ULONG64 *ids)
{
    ULONG seen = 0;
    ICommsFrame *current = nullptr;
    NTSTATUS status = log->GetFirstFrame(&current);
    while (NT_SUCCESS(status)) {
        benchmark::DoNotOptimize(current->GetData()[0]);
        ids[seen++] = current->GetTransactionId();
        current->Release();
        status = log->GetNextFrame(&current);
    }
    if (seen != kRoundFrames) {
        std::abort();
    }
}

void WalkInBatches(ICommunicationsLog *log, ULONG64 *ids)
{
    ULONG seen = 0;
    CommsFrameBatch<kRoundFrameBatch> frames;
    NTSTATUS status = frames.Get(log, FALSE, 0xFFFFFFFFu);
    while (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < frames.size(); ++i) {
            benchmark::DoNotOptimize(frames[i]->GetData()[0]);
            ids[seen++] = frames[i]->GetTransactionId();
        }
        status = frames.Get(log, TRUE, 0xFFFFFFFFu);
    }
    if (seen != kRoundFrames) {
        std::abort();
    }
}

void BM_SenderRound(benchmark::State &state)
{
    const bool batched = state.range(0) != 0;
    const std::vector<UCHAR> frame = Frame();
    ICommunicationsLog *log = nullptr;
    if (!NT_SUCCESS(CreateCommunicationsLog(&log))) {
        state.SkipWithError("CreateCommunicationsLog failed");
        return;
    }
    std::vector<ULONG64> ids(kRoundFrames);
    NTSTATUS statuses[kRoundAckBatch];
    for (auto _ : state) {
        for (ULONG i = 0; i < kRoundFrames; ++i) {
            log->AddFrame(frame.data(), kFrameBytes, 0);
        }
        if (batched) {
            WalkInBatches(log, ids.data());
        } else {
            WalkFrameByFrame(log, ids.data());
        }
        log->EndIteration();
        for (ULONG done = 0; done < kRoundFrames; done += kRoundAckBatch) {
            const ULONG slice = std::min(kRoundFrames - done, kRoundAckBatch);
            if (batched) {
                log->AcknowledgeFrames(ids.data() + done, slice, statuses);
            } else {
                for (ULONG i = 0; i < slice; ++i) {
                    log->AcknowledgeFrame(&ids[done + i]);
                }
            }
        }
    }
    if (log->GetQueuedFrameCount() != 0) {
        state.SkipWithError("frames left queued");
    }
    log->Release();
    state.SetItemsProcessed(state.iterations() * kRoundFrames);
}

// ---- The deque ----------------------------------------------------------------

std::atomic<LONG64> g_DequeBytes{0};

template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U> &) noexcept
    {
    }
    T *allocate(size_t n)
    {
        g_DequeBytes.fetch_add(static_cast<LONG64>(n * sizeof(T)), std::memory_order_relaxed);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) noexcept
    {
        g_DequeBytes.fetch_sub(static_cast<LONG64>(n * sizeof(T)), std::memory_order_relaxed);
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U> &) const noexcept
    {
        return true;
    }
};

using DequeFrame = std::vector<UCHAR, CountingAllocator<UCHAR>>;

struct LockedDeque {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<DequeFrame, CountingAllocator<DequeFrame>> Frames;
};

void RunDeque(LockedDeque &queue, int producers, const std::vector<UCHAR> &frame)
{
    std::vector<std::thread> threads;
    const int each = kFramesPerRun / producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                DequeFrame copy(frame.begin(), frame.end());
                std::lock_guard lock(queue.Mutex);
                queue.Frames.push_back(std::move(copy));
                queue.Wake.notify_one();
            }
        });
    }
    int released = 0;
    while (released < each * producers) {
        DequeFrame taken;
        {
            std::unique_lock lock(queue.Mutex);
            queue.Wake.wait(lock, [&] { return !queue.Frames.empty(); });
            taken = std::move(queue.Frames.front());
            queue.Frames.pop_front();
        }
        benchmark::DoNotOptimize(taken[0]);
        ++released;
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

void BM_LockedDeque(benchmark::State &state)
{
    const int producers = static_cast<int>(state.range(0));
    const std::vector<UCHAR> frame = Frame();
    LockedDeque queue;
    for (auto _ : state) {
        RunDeque(queue, producers, frame);
    }
    state.SetItemsProcessed(state.iterations() * (kFramesPerRun / producers) * producers);
}

// ---- Bytes per frame ----------------------------------------------------------

// Memory held per frame with 500 frames queued and 500 loaded.
void BM_BytesPerFrame(benchmark::State &state)
{
    constexpr int kFrames = 1000;
    const std::vector<UCHAR> frame = Frame();
    double logBytes = 0;
    double dequeBytes = 0;
    for (auto _ : state) {
        qv::testing::PoolCounters counters;
        ICommunicationsLog *log = nullptr;
        if (!NT_SUCCESS(CreateCommunicationsLog(&log))) {
            state.SkipWithError("CreateCommunicationsLog failed");
            return;
        }
        LONG64 empty = 0;
        for (ULONG tag : {QV_TAG_COMMS_LOG_BLOCK, QV_TAG_COMMS_LOG_FRAME}) {
            empty += counters.Bytes(tag);
        }
        for (int i = 0; i < kFrames; ++i) {
            log->AddFrame(frame.data(), kFrameBytes, static_cast<LONG>(COMMS_LOG_FLAG_PRIORITY_3));
        }
        ICommsFrame *current = nullptr;
        for (int i = 0; i < kFrames / 2; ++i) {
            if (NT_SUCCESS(i == 0 ? log->GetFirstFrame(&current) : log->GetNextFrame(&current))) {
                current->Release();
            }
        }
        log->EndIteration();
        LONG64 held = -empty;
        for (ULONG tag : {QV_TAG_COMMS_LOG_BLOCK, QV_TAG_COMMS_LOG_FRAME}) {
            held += counters.Bytes(tag);
        }
        logBytes = static_cast<double>(held) / kFrames;
        log->Release();

        LockedDeque queue;
        const LONG64 before = g_DequeBytes.load();
        for (int i = 0; i < kFrames; ++i) {
            queue.Frames.emplace_back(frame.begin(), frame.end());
        }
        dequeBytes = static_cast<double>(g_DequeBytes.load() - before) / kFrames;
    }
    state.counters["log_bytes_per_frame"] = logBytes;
    state.counters["deque_bytes_per_frame"] = dequeBytes;
    state.counters["payload_bytes"] = kFrameBytes;
}

} // namespace

BENCHMARK(BM_CommunicationsLog)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenderRound)->Arg(0)->Arg(1)->ArgName("batched");
BENCHMARK(BM_LockedDeque)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesPerFrame)->Iterations(1);
