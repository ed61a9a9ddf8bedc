#pragma once
// Every 50 ms: the rings ordered by unread bytes, least first, published in
// the mapped lu_sorted_ringbuf (entries 0..N-1) with a generation number in
// entry N, for the programs' ring choice.

#include "bpf/rings/ring_poller.h"
#include "runtime/work/work_queue.h"

using RingUsageFunction = NTSTATUS (*)(void *context, RingUsageItem *items, ULONG capacity, ULONG *count);

inline constexpr ULONG LEAST_USED_PERIOD_MS = 50;

class LeastUsedRingSorter {
public:
    LeastUsedRingSorter() = default;
    ~LeastUsedRingSorter() { Stop(); }
    LeastUsedRingSorter(const LeastUsedRingSorter &) = delete;
    LeastUsedRingSorter &operator=(const LeastUsedRingSorter &) = delete;

    // sorted: the mapped lu_sorted_ringbuf, ringCount + 1 entries. Sets
    // entries 0..N-1 to 0..N-1 and runs every period ms from then on.
    NTSTATUS Start(IWorkQueue *queue, ULONG ringCount, ULONG64 *sorted, RingUsageFunction usage, void *context,
                   ULONG periodMs = LEAST_USED_PERIOD_MS);
    void Stop();
    // One run: collect, sort, publish. A failed collection publishes nothing.
    NTSTATUS RunOnce();

    // The process-wide generation counter, starting at 0.
    static ULONG64 NextGeneration();

private:
    static void Run(WORK_ITEM_HANDLE handle, void *context);

    IWorkQueue *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Item = nullptr;
    ULONG m_PeriodMs = LEAST_USED_PERIOD_MS;
    RingUsageItem *m_Items = nullptr;
    ULONG m_RingCount = 0;
    RingUsageFunction m_Usage = nullptr;
    void *m_UsageContext = nullptr;
    ULONG64 *m_Sorted = nullptr;
};
