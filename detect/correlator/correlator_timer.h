#pragma once
// The correlator's one timer: pending expirations fired in order of due
// time, then sequence, by its own worker thread. The expiry callback runs on
// the worker without the timer's lock and gets a copy of the key tuple that
// the entry kept; it may take the correlator's locks.
//
// Entries of one duration added on a clock that does not go back fall due in
// the order they were added, so each duration has a queue: an add goes to
// its tail, and the first entry is the earliest of the queue heads. The
// ordered table takes the entries of durations beyond the queues.

#include <atomic>

#include "runtime/base/list.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG QV_TAG_CORRELATOR_TIMER = 1721;
inline constexpr ULONG64 TIMER_UNITS_PER_MS = 10000;

// What an expiry hands back.
struct CORRELATOR_EXPIRY {
    ULONG64 RoutingValue;
    ULONG64 DueTime;
    ULONG64 InstanceId;
    USHORT TimerId;
    const void *Key; // valid during the callback
};
using CORRELATOR_EXPIRY_ROUTINE = void (*)(void *context, const CORRELATOR_EXPIRY *expiry);

// One per instance: the head of its pending entries, in insertion order.
struct CORRELATOR_TIMER_OWNER {
    LIST_ENTRY Entries;
};

class CorrelatorTimer {
public:
    CorrelatorTimer() noexcept = default;
    ~CorrelatorTimer();
    CorrelatorTimer(const CorrelatorTimer &) = delete;
    CorrelatorTimer &operator=(const CorrelatorTimer &) = delete;

    // clock null: the raw monotonic clock.
    NTSTATUS Initialize(CORRELATOR_EXPIRY_ROUTINE routine, void *context, IWorkQueueClock *clock = nullptr);
    NTSTATUS Add(CORRELATOR_TIMER_OWNER *owner, ULONG64 instanceId, USHORT timerId, ULONG durationMs,
                 ULONG64 routingValue, const void *key);
    // Removes the owner's first entry with the id; success also when none.
    NTSTATUS Delete(CORRELATOR_TIMER_OWNER *owner, USHORT timerId);
    // No add for the owner may be under way: an owner with nothing pending
    // is seen without the lock.
    void CancelAll(CORRELATOR_TIMER_OWNER *owner);

    ULONG PendingCount();
    // Times the wake event was set (tests see whether an add woke the worker).
    ULONG WakeCount() const { return m_Wakes.load(); }
    // Lets a test's clock move and the worker look again.
    void WakeForTest() { Wake(); }

private:
    struct Entry;
    struct QueuedNode;
    // One duration's entries, ordered as the table orders them. A queue with
    // no entries may take another duration.
    struct DurationQueue {
        LIST_ENTRY Entries;
        ULONG DurationMs;
    };
    // Rules set few distinct durations (a duration from an accumulator may be
    // any): one with no queue free goes to the table.
    static constexpr ULONG kDurationQueues = 16;

    static RTL_GENERIC_COMPARE_RESULTS Compare(RTL_GENERIC_TABLE *table, PVOID first, PVOID second);
    static PVOID Allocate(RTL_GENERIC_TABLE *table, ULONG size);
    static void Free(RTL_GENERIC_TABLE *table, PVOID buffer);
    static void WorkerRoutine(void *context);
    void Worker();
    void Wake();
    Entry *First();
    Entry *EarliestLocked();
    DurationQueue *QueueForLocked(ULONG durationMs);
    static void EnqueueLocked(DurationQueue *queue, QueuedNode *node);
    void RemoveLocked(Entry *entry);
    void DeleteNodeLocked(Entry *entry);

    RTL_AVL_TABLE m_Table{};
    DurationQueue m_Queues[kDurationQueues]{};
    ULONG m_QueuesUsed = 0; // the queues that have had a duration (their heads initialised)
    ULONG m_Queued = 0;     // entries in the queues
    // The earliest entry of the queues and the table, kept under the lock so
    // that an add, a delete or a cancel need not look for it.
    Entry *m_First = nullptr;
    ULONG64 m_Scheduled = ~0ull; // when the worker wakes next (under the lock; 0 while it runs)
    RwLock m_Lock;
    ULONG m_Sequence = 0;
    CORRELATOR_EXPIRY_ROUTINE m_Routine = nullptr;
    void *m_Context = nullptr;
    IWorkQueueClock *m_Clock = nullptr;
    QV_EVENT *m_WakeEvent = nullptr;
    std::atomic<bool> m_Stop{false};
    std::atomic<ULONG> m_Wakes{0};
    pthread_t m_Thread{};
    bool m_Started = false;
    bool m_TableReady = false;
};
