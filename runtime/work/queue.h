#pragma once
// FIFO work queues drained by fixed sets of named workers: Queue with one
// routine, MultiClassQueue with two priority classes and preemption.

#include <pthread.h>

#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"
#include "runtime/sync/event.h"
#include "runtime/sync/thread.h"
#include "runtime/base/types.h"

class ITelemetryController;
class ITelemetryCounterArray;

// Pool tags of the queues, their worker arrays and start blocks.
enum : ULONG {
    QV_TAG_QUEUE = 5,             // "QVth"
    QV_TAG_MULTI_CLASS_QUEUE = 6, // "MQth"
};

// From this depth on, every doubling of a queue's high-water mark is traced,
// so that a flood of items is visible in the log as well as in telemetry.
inline constexpr LONG64 QUEUE_DEPTH_WARNING_THRESHOLD = 4096;

// The first member of every queued item: the shared intrusive list entry.
using QUEUE_LIST_ENTRY = LIST_ENTRY;

// ---- Depth counters -------------------------------------------------------

// The three live counters of a queue ("Current depth", "Max depth", "Enqueue
// count"). They live in the record until an array is published under
// "QVT/System/Queue/"; then they are updated in the array's cells. The owner
// updates them under its queue lock; readers use atomic loads.
class QueueStatistics {
public:
    explicit QueueStatistics(ULONG tagIndex) noexcept;
    virtual ~QueueStatistics();
    QueueStatistics(const QueueStatistics &) = delete;
    QueueStatistics &operator=(const QueueStatistics &) = delete;

    // Publishes the counters as an array named after the queue. Failures are
    // traced and leave the record's own cells in use; always succeeds.
    NTSTATUS QvRegisterQueue(const char *name);
    // Unpublishes and releases the array and the controller.
    void Withdraw();

    // One more item queued; true when the high-water mark reached a new
    // power of two at or above QUEUE_DEPTH_WARNING_THRESHOLD.
    bool CountEnqueue();
    void CountDequeue();
    LONG64 CurrentDepth() const;
    LONG64 MaxDepth() const;
    LONG64 EnqueueCount() const;
    bool IsPublished() const { return m_Counters != nullptr; }

private:
    ULONG m_TagIndex;
    ITelemetryController *m_Telemetry;
    ITelemetryCounterArray *m_Counters;
    LONG64 m_LocalCurrentDepth;
    LONG64 m_LocalMaxDepth;
    LONG64 m_LocalEnqueueCount;
    LONG64 *m_CurrentDepth;
    LONG64 *m_MaxDepth;
    LONG64 *m_EnqueueCount;
};

// ---- Queue ----------------------------------------------------------------

// routine(item, discarding, context): discarding is 1 for items left over when
// the queue is destroyed (called on the destroying thread), else 0.
using QUEUE_PROCESS_ROUTINE = void (*)(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);

class Queue {
public:
    // Starts workerCount workers named after the queue ("name/i" when there
    // are several; the system keeps 12 characters of a thread name). The two
    // reserved integers are accepted and unused: the queue has no bound.
    static NTSTATUS Create(const char *name, QUEUE_PROCESS_ROUTINE routine, ULONG workerCount, ULONG reserved1,
                           ULONG reserved2, void *context, Queue **queue);

    // Stops the workers (items still queued are not run by them), then hands
    // each leftover item to the routine with discarding 1, in FIFO order.
    virtual ~Queue();
    // Appends the item; it must not sit in any queue.
    virtual NTSTATUS Enqueue(QUEUE_LIST_ENTRY *item);
    // 1 when the caller is one of the queue's workers.
    virtual BOOLEAN IsQueueThread();
    virtual LONG64 GetDepth();

    LONG64 GetMaxDepth() const { return m_Statistics.MaxDepth(); }
    LONG64 GetEnqueueCount() const { return m_Statistics.EnqueueCount(); }

    static void operator delete(void *block) noexcept;

    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

private:
    Queue(QUEUE_PROCESS_ROUTINE routine, void *context) noexcept;
    NTSTATUS Start(const char *name, ULONG workerCount);
    static void WorkerMain(void *parameter);
    void RunWorker();

    QueueStatistics m_Statistics;
    QUEUE_PROCESS_ROUTINE m_Routine;
    void *m_Context;
    QUEUE_LIST_ENTRY m_StopMarker;
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Condition;
    QUEUE_LIST_ENTRY m_Items;
    ULONG m_WorkerCount;
    QV_THREAD *m_Workers;
    BOOLEAN m_SyncInitialized;
    char m_Name[16];
};

// ---- MultiClassQueue ------------------------------------------------------

// Runs an item; STATUS_QUEUE_REQUEUE_FRONT/BACK put it back in its class,
// any other status hands it to the release routine.
using PROCESS_EX_QUEUE_ITEM = NTSTATUS (*)(QUEUE_LIST_ENTRY *item, void *context);
using RELEASE_QUEUE_ITEM = void (*)(QUEUE_LIST_ENTRY *item, void *context, NTSTATUS status);
// Asks a running item to yield; called with the queue lock held, so it must
// not call back into the queue.
using PREEMPT_QUEUE_ITEM = void (*)(QUEUE_LIST_ENTRY *item, void *context);

// Exactly two classes: 0 (served first) and 1.
inline constexpr USHORT MULTI_CLASS_QUEUE_CLASSES = 2;

class MultiClassQueue {
public:
    static NTSTATUS Create(const char *name, PROCESS_EX_QUEUE_ITEM process, RELEASE_QUEUE_ITEM release,
                           PREEMPT_QUEUE_ITEM preempt, ULONG workerCount, ULONG reserved1, ULONG reserved2,
                           void *context, MultiClassQueue **queue);

    // Stops the workers, then releases every leftover item (class 0 first)
    // with STATUS_CANCELLED.
    virtual ~MultiClassQueue();
    // EnqueueToClass(item, 0), through a derived class's replacement if any.
    virtual NTSTATUS Enqueue(QUEUE_LIST_ENTRY *item);
    virtual BOOLEAN IsQueueThread();
    virtual LONG64 GetDepth();
    // Appends the item to class 0 or 1 (another class is refused with
    // STATUS_INVALID_PARAMETER) and asks at most one worker running an item of
    // a lower-priority class to yield.
    virtual NTSTATUS EnqueueToClass(QUEUE_LIST_ENTRY *item, USHORT itemClass);

    LONG64 GetMaxDepth() const { return m_Statistics.MaxDepth(); }
    LONG64 GetEnqueueCount() const { return m_Statistics.EnqueueCount(); }

    static void operator delete(void *block) noexcept;

    MultiClassQueue(const MultiClassQueue &) = delete;
    MultiClassQueue &operator=(const MultiClassQueue &) = delete;

protected:
    // For derived queues: construct (in a block of QV_TAG_MULTI_CLASS_QUEUE),
    // then Start; a failed Start leaves an object for the destructor.
    MultiClassQueue(PROCESS_EX_QUEUE_ITEM process, RELEASE_QUEUE_ITEM release, PREEMPT_QUEUE_ITEM preempt,
                    void *context) noexcept;
    NTSTATUS Start(const char *name, ULONG workerCount);

private:
    struct WorkerSlot {
        QV_THREAD Thread;
        QUEUE_LIST_ENTRY *RunningItem;
        USHORT RunningClass;
    };

    NTSTATUS CreateWorkerThreads(const char *name, ULONG workerCount);
    // The enqueue path shared by new items and requeued ones.
    NTSTATUS Insert(QUEUE_LIST_ENTRY *item, USHORT itemClass, bool atFront);
    static void WorkerMain(void *parameter);
    void RunWorker(ULONG index);

    QueueStatistics m_Statistics;
    PROCESS_EX_QUEUE_ITEM m_Process;
    RELEASE_QUEUE_ITEM m_Release;
    PREEMPT_QUEUE_ITEM m_Preempt;
    void *m_Context;
    WorkerSlot *m_Workers;
    ULONG m_WorkerCount;
    QUEUE_LIST_ENTRY m_StopMarker;
    QUEUE_LIST_ENTRY m_Classes[MULTI_CLASS_QUEUE_CLASSES];
    pthread_mutex_t m_Mutex;
    QV_EVENT m_WakeEvent;
    BOOLEAN m_SyncInitialized;
    char m_Name[16];
};
