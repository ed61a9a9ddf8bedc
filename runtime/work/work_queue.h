#pragma once
// WorkQueue: delayed, periodic and one-shot work items on "workqueue" threads
// that a "wqtimer" thread starts on demand and trims when idle.

#include <pthread.h>

#include <atomic>

#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/base/ntstatus.h"
#include "runtime/work/queue.h"
#include "runtime/sync/thread.h"
#include "runtime/work/timer_heap.h"
#include "runtime/base/types.h"

class ITelemetryController;
class ITelemetryCounterArray;

inline constexpr ULONG IID_IWorkQueue = 34000;

// Pool tags of the worker slots, the work items and the counter array.
enum : ULONG {
    QV_TAG_WORK_QUEUE_THREADS = 865,  // "WQTr"
    QV_TAG_WORK_ITEM = 866,           // "WQIt"
    QV_TAG_WORK_QUEUE_COUNTERS = 868, // "WQCv"
};

// Defaults of the worker limits.
inline constexpr ULONG WORK_QUEUE_DEFAULT_THREADS_TO_KEEP = 4;
inline constexpr ULONG WORK_QUEUE_DEFAULT_TRIM_INTERVAL_MS = 5001;

// Time units of the queue: 100 ns. An item is due when its due time is at
// most one millisecond ahead.
inline constexpr LONG64 WORK_QUEUE_UNITS_PER_MS = 10000;

// An item's handle is its heap node.
using WORK_ITEM_HANDLE = HEAP_NODE *;
using WORK_ROUTINE_WITH_HANDLE = void (*)(WORK_ITEM_HANDLE handle, void *context);
using WORK_ITEM_DELETE_ROUTINE = void (*)(WORK_ITEM_HANDLE handle, void *context);
using WORK_ROUTINE = void (*)(void *context);
using WORK_ITEM_CLEANUP_ROUTINE = void (*)(void *context);

// The time source of a queue: the raw monotonic clock unless a test puts its
// own in place to drive long delays and idle trimming without waiting.
class IWorkQueueClock {
public:
    // Now, in 100-ns units.
    virtual LONG64 Now() = 0;
    // The timer thread's wait between checks: returns when the event is set
    // (consuming it) or, at the latest, after the milliseconds passed. A clock
    // may return earlier; the timer thread then simply checks again.
    virtual NTSTATUS WaitForTimerEvent(QV_EVENT *event, LONG milliseconds) = 0;

protected:
    ~IWorkQueueClock() = default;
};

// CLOCK_MONOTONIC_RAW and QvWaitForEvent.
IWorkQueueClock *QvGetDefaultWorkQueueClock();

// The work-queue operations (interface id 34000). Components that share a
// queue hand this view out together with their reference counting.
class IWorkQueue {
public:
    // An ordinary item, not scheduled; the handle is null on failure.
    virtual NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE routine, WORK_ITEM_DELETE_ROUTINE deleteRoutine,
                                    void *context, WORK_ITEM_HANDLE *handle) = 0;
    // Schedules the item delay ms from now. While its routine runs, the call
    // re-arms it for when the run ends (the last call wins). An item that is
    // already scheduled is refused with STATUS_HEAP_NODE_IN_HEAP.
    virtual NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE handle, ULONG delayMs) = 0;
    // Unschedules the item; when its routine runs on another thread, waits
    // for that run to end (and drops a re-arm made during it). From the
    // item's own routine: STATUS_UNSUCCESSFUL at once.
    virtual NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE handle) = 0;
    // Cancels, calls the delete routine, frees the item. Not from the item's
    // own routine.
    virtual void DeleteWorkItem(WORK_ITEM_HANDLE handle) = 0;
    // A one-shot item of a release group: runs once after the delay, then its
    // cleanup runs and it is freed. releaseHandle must not be null.
    virtual NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context,
                                               void *releaseHandle, ULONG delayMs) = 0;
    // Withdraws every unfinished one-shot item of the group. On return none
    // of them runs or will run, and each one's cleanup has run exactly once.
    virtual void ReleaseWorkItem(void *releaseHandle) = 0;
    virtual void GetStatistics(ULONG *maximumThreads, ULONG *threadsToKeep, ULONG *trimIntervalMs,
                               ULONG *startedThreads, ULONG *busyThreads) = 0;
    // STATUS_INVALID_PARAMETER when threadsToKeep exceeds the maximum or the
    // interval is 0.
    virtual NTSTATUS SetWorkerLimits(ULONG threadsToKeep, ULONG trimIntervalMs) = 0;
    virtual NTSTATUS NotImplemented() = 0;
    // The queue's clock, in 100-ns units.
    virtual LONG64 GetCurrentTime() = 0;
    // Its live work items ("LengthOfQueue"): scheduled, running or held
    // by their owners for the next run.
    virtual ULONG GetLength() = 0;

protected:
    ~IWorkQueue() = default;
};

struct WORK_ITEM;
struct WORK_QUEUE_WORKER;

class WorkQueue : public IWorkQueue {
public:
    // Spin-lock mode replaces the two read-write locks by spin locks.
    WorkQueue(BOOLEAN spinLockMode, ULONG maximumThreads, IWorkQueueClock *clock = nullptr) noexcept;
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // Starts the timer thread and publishes the counters under
    // "QVT/System/WorkQueue/" (a telemetry failure is only traced). After a
    // failure the destructor undoes what was done.
    NTSTATUS Initialize(PCUNICODE_STRING name);

    NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE routine, WORK_ITEM_DELETE_ROUTINE deleteRoutine, void *context,
                            WORK_ITEM_HANDLE *handle) override;
    NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE handle, ULONG delayMs) override;
    NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE handle) override;
    void DeleteWorkItem(WORK_ITEM_HANDLE handle) override;
    NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context,
                                       void *releaseHandle, ULONG delayMs) override;
    void ReleaseWorkItem(void *releaseHandle) override;
    void GetStatistics(ULONG *maximumThreads, ULONG *threadsToKeep, ULONG *trimIntervalMs, ULONG *startedThreads,
                       ULONG *busyThreads) override;
    NTSTATUS SetWorkerLimits(ULONG threadsToKeep, ULONG trimIntervalMs) override;
    NTSTATUS NotImplemented() override;
    LONG64 GetCurrentTime() override;
    ULONG GetLength() override;

    // Stops the timer and every worker. Items must have been deleted or
    // released by their owners before.
    virtual ~WorkQueue();

    // Makes the timer thread look at the clock and the heap again (for a
    // clock whose time was moved).
    void WakeTimer();
    // Live items, their high-water mark and the items ever created.
    void GetItemCounts(ULONG *liveItems, ULONG *maxLiveItems, ULONG64 *createdItems);

private:
    // The queue and release locks: read-write, or spin in spin-lock mode.
    class Lock {
    public:
        NTSTATUS Initialize(bool spin);
        void Destroy();
        void AcquireExclusive();
        void ReleaseExclusive();
        void AcquireShared();
        void ReleaseShared();

    private:
        bool m_Spin = false;
        std::atomic<bool> m_SpinHeld{false};
        RwLock m_RwLock;
    };

    // Makes an item live; with a delay it is scheduled in the same step.
    NTSTATUS CreateItem(WORK_ROUTINE_WITH_HANDLE routineWithHandle, WORK_ITEM_DELETE_ROUTINE deleteRoutine,
                        WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context, void *releaseHandle,
                        const ULONG *activationDelayMs, WORK_ITEM **created);
    // now + delay; STATUS_INTEGER_OVERFLOW past the signed range (traced).
    NTSTATUS ComputeDueTime(ULONG delayMs, LONG64 *due);
    void FreeItem(WORK_ITEM *item);
    // Clears the flag of every releaser waiting for the item and wakes them;
    // under the queue lock, once the item is off the list of live items.
    void WakeReleaseWaiters(WORK_ITEM *item);
    bool IsReleaseInProgress(void *releaseHandle);
    NTSTATUS CreateTimerThread();
    NTSTATUS InitializeTelemetry(PCUNICODE_STRING name);
    void SetCounters(ULONG busyThreads, bool includeBusy);
    // Under the queue lock, which it may drop while starting a thread.
    NTSTATUS WakeOrStartWorker();
    // Under the queue lock, which it drops while joining.
    void TrimIdleWorkers();
    bool IsDue(LONG64 dueTime, LONG64 now) const { return dueTime - now <= WORK_QUEUE_UNITS_PER_MS; }

    static void TimerMain(void *parameter);
    void RunTimer();
    static void WorkerMain(void *parameter);
    void RunWorker(WORK_QUEUE_WORKER *slot);
    // Runs due items, starting with the heap's minimum; under the queue lock.
    void RunDueItems();

    QV_EVENT m_Event; // wakes the timer thread
    Lock m_QueueLock;
    Lock m_ReleaseLock;
    BOOLEAN m_QueueLockReady;
    BOOLEAN m_ReleaseLockReady;
    BOOLEAN m_EventReady;
    BOOLEAN m_ReleaseEventReady;
    BOOLEAN m_TimerStarted;
    BOOLEAN m_ThreadManagerReady;
    std::atomic<BOOLEAN> m_Shutdown;
    QV_THREAD_MANAGER m_ThreadManager;
    WORK_QUEUE_WORKER *m_Workers;
    ULONG m_MaximumThreads;
    QV_THREAD m_TimerThread;
    BOOLEAN m_SpinLockMode;
    ULONG m_LiveItems;
    ULONG m_MaxLiveItems;
    ULONG64 m_CreatedItems;
    PAIRING_HEAP m_Heap;
    QUEUE_LIST_ENTRY m_Items;
    QUEUE_LIST_ENTRY m_FreeWorkers;
    QUEUE_LIST_ENTRY m_IdleWorkers;
    QUEUE_LIST_ENTRY m_BusyWorkers;
    QUEUE_LIST_ENTRY m_Releases;
    ULONG m_StartedWorkers; // owned slots, those being started included
    ULONG m_IdleCount;
    ULONG m_BusyCount;
    ULONG m_PendingWakeups; // workers woken or started that have not looked at the heap yet
    ULONG m_ThreadsToKeep;
    ULONG m_TrimIntervalMs;
    QV_EVENT m_ReleaseEvent;
    ULONG m_ReleaseWakeups; // releasers cleared to go that have not seen it yet
    ITelemetryController *m_Telemetry;
    ITelemetryCounterArray *m_Counters;
    ULONG m_CounterIndex[4];
    IWorkQueueClock *m_Clock;
};
