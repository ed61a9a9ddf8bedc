// WorkQueue: work items, the timer thread and the on-demand workers.

#include "runtime/work/work_queue.h"

#include <sched.h>

#include <cstring>
#include <new>

#define QV_TRACE_FACILITY 12
#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"

// On a waiting releaser's stack; Flag is cleared under the queue lock once
// the item it waits for is gone.
struct WORK_ITEM_RELEASE_WAITER {
    WORK_ITEM_RELEASE_WAITER *Next;
    LONG Flag;
};

// The record behind a work item handle.
struct WORK_ITEM {
    QUEUE_LIST_ENTRY Links; // in the queue's live items
    HEAP_NODE *Node;
    WORK_ROUTINE_WITH_HANDLE RoutineWithHandle;
    WORK_ITEM_DELETE_ROUTINE DeleteRoutine;
    WORK_ROUTINE Routine;
    WORK_ITEM_CLEANUP_ROUTINE Cleanup;
    QV_EVENT Completion; // manual reset: set at the end of a run that a canceller waits for
    pthread_t RunningThread;
    void *Context;
    LONG64 PendingDueTime; // re-arm requested during a run; 0 when none
    void *ReleaseHandle;   // non-null for one-shot items
    BOOLEAN CancelPending;
    BOOLEAN CleanupRunning;
    BOOLEAN TakenByRelease; // a releaser deletes it; the worker leaves it alone
    WORK_ITEM *NextTaken;   // that releaser's private list
    // Every releaser waiting for the item to be gone; all are woken when it goes.
    WORK_ITEM_RELEASE_WAITER *ReleaseWaiters;
    ULONG CancelWaiters;
    ULONG64 RunSequence; // counts the runs, so a canceller knows its run ended
};

struct WORK_QUEUE_WORKER {
    QUEUE_LIST_ENTRY Links; // free, idle or busy list; self-linked when on none
    QV_THREAD Thread;
    QV_EVENT WakeEvent;
    WorkQueue *Owner;  // null while free
    WorkQueue *Queue;  // fixed at initialisation, read by the thread
    BOOLEAN WakeEventReady;
    BOOLEAN Exit;
    BOOLEAN Starting;
    BOOLEAN Woken; // counted in m_PendingWakeups until the thread looks at the heap
};

namespace {

// On the releasing thread's stack while a release is under way.
struct WORK_ITEM_RELEASE {
    QUEUE_LIST_ENTRY Links;
    void *ReleaseHandle;
};

enum : ULONG {
    kBusyThreads = 0,
    kLengthOfQueue = 1,
    kMaxLengthOfQueue = 2,
    kTotalEnqueued = 3,
};

constexpr UNICODE_STRING kCounterNames[4] = {
    RTL_CONSTANT_STRING(u"CountOfBusyThreads"),
    RTL_CONSTANT_STRING(u"LengthOfQueue"),
    RTL_CONSTANT_STRING(u"MaxLengthOfQueue"),
    RTL_CONSTANT_STRING(u"TotalCountOfEnqueuedWorkItems"),
};

constexpr UNICODE_STRING kWorkQueueControllerPath = RTL_CONSTANT_STRING(u"QVT/System/WorkQueue/");

constexpr LONG kReleaseWaitSliceMs = 2000;
constexpr LONG64 kMaximumWaitMs = 0x7FFFFFFF;

class RawMonotonicClock final : public IWorkQueueClock {
public:
    LONG64 Now() override { return static_cast<LONG64>(QvQueryRawMonotonicTime()); }
    NTSTATUS WaitForTimerEvent(QV_EVENT *event, LONG milliseconds) override
    {
        return QvWaitForEvent(event, milliseconds);
    }
};

RawMonotonicClock g_RawMonotonicClock;

inline WORK_ITEM *ItemOf(WORK_ITEM_HANDLE handle) { return static_cast<WORK_ITEM *>(HeapNodeItem(handle)); }
inline WORK_ITEM *ItemFromLinks(QUEUE_LIST_ENTRY *links) { return reinterpret_cast<WORK_ITEM *>(links); }
inline WORK_QUEUE_WORKER *WorkerFromLinks(QUEUE_LIST_ENTRY *links)
{
    return reinterpret_cast<WORK_QUEUE_WORKER *>(links);
}

} // namespace

IWorkQueueClock *QvGetDefaultWorkQueueClock() { return &g_RawMonotonicClock; }

// ---- Lock -------------------------------------------------------------------

NTSTATUS WorkQueue::Lock::Initialize(bool spin)
{
    m_Spin = spin;
    if (spin) {
        m_SpinHeld.store(false, std::memory_order_relaxed);
        return STATUS_SUCCESS;
    }
    return m_RwLock.Initialize();
}

void WorkQueue::Lock::Destroy()
{
    if (!m_Spin) {
        m_RwLock.Destroy();
    }
}

void WorkQueue::Lock::AcquireExclusive()
{
    if (!m_Spin) {
        m_RwLock.AcquireExclusive();
        return;
    }
    while (m_SpinHeld.exchange(true, std::memory_order_acquire)) {
        while (m_SpinHeld.load(std::memory_order_relaxed)) {
            sched_yield();
        }
    }
}

void WorkQueue::Lock::ReleaseExclusive()
{
    if (!m_Spin) {
        m_RwLock.ReleaseExclusive();
        return;
    }
    m_SpinHeld.store(false, std::memory_order_release);
}

// A spin lock has no shared mode.
void WorkQueue::Lock::AcquireShared()
{
    if (!m_Spin) {
        m_RwLock.AcquireShared();
        return;
    }
    AcquireExclusive();
}

void WorkQueue::Lock::ReleaseShared()
{
    if (!m_Spin) {
        m_RwLock.ReleaseShared();
        return;
    }
    ReleaseExclusive();
}

// ---- Construction and start ---------------------------------------------------

WorkQueue::WorkQueue(BOOLEAN spinLockMode, ULONG maximumThreads, IWorkQueueClock *clock) noexcept
    : m_Event(),
      m_QueueLockReady(0),
      m_ReleaseLockReady(0),
      m_EventReady(0),
      m_ReleaseEventReady(0),
      m_TimerStarted(0),
      m_ThreadManagerReady(0),
      m_Shutdown(0),
      m_ThreadManager(nullptr),
      m_Workers(nullptr),
      m_MaximumThreads(maximumThreads),
      m_TimerThread(0),
      m_SpinLockMode(spinLockMode),
      m_LiveItems(0),
      m_MaxLiveItems(0),
      m_CreatedItems(0),
      m_Heap{nullptr},
      m_StartedWorkers(0),
      m_IdleCount(0),
      m_BusyCount(0),
      m_PendingWakeups(0),
      m_ThreadsToKeep(WORK_QUEUE_DEFAULT_THREADS_TO_KEEP),
      m_TrimIntervalMs(WORK_QUEUE_DEFAULT_TRIM_INTERVAL_MS),
      m_ReleaseEvent(),
      m_ReleaseWakeups(0),
      m_Telemetry(nullptr),
      m_Counters(nullptr),
      m_CounterIndex{},
      m_Clock(clock != nullptr ? clock : QvGetDefaultWorkQueueClock())
{
    InitializeListHead(&m_Items);
    InitializeListHead(&m_FreeWorkers);
    InitializeListHead(&m_IdleWorkers);
    InitializeListHead(&m_BusyWorkers);
    InitializeListHead(&m_Releases);
}

NTSTATUS WorkQueue::Initialize(PCUNICODE_STRING name)
{
    if (m_MaximumThreads == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "A work queue needs at least one worker thread");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = QvCreateThreadManager(&m_ThreadManager);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create thread manager.");
        return status;
    }
    m_ThreadManagerReady = 1;

    status = m_QueueLock.Initialize(m_SpinLockMode != 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize the queue lock: %!STATUS!", status);
        return status;
    }
    m_QueueLockReady = 1;
    status = m_ReleaseLock.Initialize(m_SpinLockMode != 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize the release lock: %!STATUS!", status);
        return status;
    }
    m_ReleaseLockReady = 1;

    status = QvInitializeEvent(&m_Event, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize m_Event: %!STATUS!", status);
        return status;
    }
    m_EventReady = 1;
    status = QvInitializeEvent(&m_ReleaseEvent, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize m_ReleaseEvent: %!STATUS!", status);
        return status;
    }
    m_ReleaseEventReady = 1;

    const size_t bytes = sizeof(WORK_QUEUE_WORKER) * static_cast<size_t>(m_MaximumThreads);
    m_Workers = static_cast<WORK_QUEUE_WORKER *>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_WORK_QUEUE_THREADS));
    if (m_Workers == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate worker thread storage: %!STATUS!", status);
        return status;
    }
    std::memset(static_cast<void *>(m_Workers), 0, bytes);
    for (ULONG i = 0; i < m_MaximumThreads; ++i) {
        WORK_QUEUE_WORKER *slot = new (&m_Workers[i]) WORK_QUEUE_WORKER();
        InitializeListHead(&slot->Links);
        slot->Queue = this;
        InsertTailList(&m_FreeWorkers, &slot->Links);
        status = QvInitializeEvent(&slot->WakeEvent, FALSE, FALSE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize Worker Event: %!STATUS!", status);
            return status;
        }
        slot->WakeEventReady = 1;
    }

    status = CreateTimerThread();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateTimerThread failed: %!STATUS!", status);
        return status;
    }

    status = InitializeTelemetry(name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeTelemetry failed: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::CreateTimerThread()
{
    const NTSTATUS status = QvCreateThread(&m_TimerThread, "wqtimer", m_ThreadManager, TimerMain, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThread failed: %!STATUS!", status);
        return status;
    }
    m_TimerStarted = 1;
    return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::InitializeTelemetry(PCUNICODE_STRING name)
{
    NTSTATUS status = QvFindTelemetryController(&kWorkQueueControllerPath, &m_Telemetry);
    if (!NT_SUCCESS(status)) {
        m_Telemetry = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Telemetry::MakeTelemetryController failed: %!STATUS!", status);
        return status;
    }
    ITelemetryCounterArray *array = nullptr;
    status =
        QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_WORK_QUEUE_COUNTERS, name, 1, 4, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateCounterArrayByUnicodeString failed. QueueName: %wZ, %!STATUS!", name,
                 status);
        return status;
    }
    for (ULONG i = 0; i < 4; ++i) {
        ReferencedUnicodeString *counterName = nullptr;
        status = ReferencedUnicodeString::CreateVariant(&kCounterNames[i], NonPagedPool, QV_TAG_WORK_QUEUE_COUNTERS,
                                                        &counterName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "ReferencedUnicodeString::Create failed. QueueName: %wZ, CounterName: %wZ, %!STATUS!", name,
                     &kCounterNames[i], status);
            array->Release();
            return status;
        }
        const ReferencedValue key = ReferencedValueString(counterName);
        status = array->AddCounter(&key, &m_CounterIndex[i]);
        ReferencedUnicodeString::Release(counterName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed. QueueName: %wZ, CounterName: %wZ, %!STATUS!", name,
                     &kCounterNames[i], status);
            array->Release();
            return status;
        }
    }
    status = m_Telemetry->Publish(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_Telemetry->Publish failed. QueueName: %wZ, %!STATUS!", name, status);
        array->Release();
        return status;
    }
    m_Counters = array;
    return STATUS_SUCCESS;
}

void WorkQueue::SetCounters(ULONG busyThreads, bool includeBusy)
{
    if (m_Counters == nullptr) {
        return;
    }
    ULONG live = 0;
    ULONG maxLive = 0;
    ULONG64 created = 0;
    GetItemCounts(&live, &maxLive, &created);
    if (includeBusy) {
        m_Counters->Set(m_CounterIndex[kBusyThreads], busyThreads);
    }
    m_Counters->Set(m_CounterIndex[kLengthOfQueue], live);
    m_Counters->Set(m_CounterIndex[kMaxLengthOfQueue], maxLive);
    m_Counters->Set(m_CounterIndex[kTotalEnqueued], static_cast<LONG64>(created));
}

void WorkQueue::GetItemCounts(ULONG *liveItems, ULONG *maxLiveItems, ULONG64 *createdItems)
{
    m_QueueLock.AcquireShared();
    *liveItems = m_LiveItems;
    *maxLiveItems = m_MaxLiveItems;
    *createdItems = m_CreatedItems;
    m_QueueLock.ReleaseShared();
}

// ---- Destruction ----------------------------------------------------------------

WorkQueue::~WorkQueue()
{
    if (m_QueueLockReady) {
        m_QueueLock.AcquireExclusive();
        m_Shutdown.store(1, std::memory_order_release);
        m_QueueLock.ReleaseExclusive();
    } else {
        m_Shutdown.store(1, std::memory_order_release);
    }
    if (m_TimerStarted) {
        QvSetEvent(&m_Event);
        QvWaitForThread(&m_TimerThread, m_ThreadManager);
        m_TimerStarted = 0;
    }

    if (m_Workers != nullptr) {
        // Every owned slot is stopped and joined. A slot that a worker is
        // still starting gets its handle in a moment; no new start begins
        // once the shutdown flag is set.
        for (;;) {
            m_QueueLock.AcquireExclusive();
            WORK_QUEUE_WORKER *pick = nullptr;
            bool starting = false;
            for (ULONG i = 0; i < m_MaximumThreads; ++i) {
                WORK_QUEUE_WORKER *slot = &m_Workers[i];
                if (slot->Owner != this) {
                    continue;
                }
                if (slot->Starting) {
                    starting = true;
                    continue;
                }
                pick = slot;
                break;
            }
            if (pick == nullptr) {
                m_QueueLock.ReleaseExclusive();
                if (!starting) {
                    break;
                }
                sched_yield();
                continue;
            }
            pick->Exit = 1;
            pick->Owner = nullptr;
            RemoveEntryList(&pick->Links);
            QV_THREAD thread = pick->Thread;
            pick->Thread = 0;
            m_QueueLock.ReleaseExclusive();
            QvSetEvent(&pick->WakeEvent);
            QvWaitForThread(&thread, m_ThreadManager);
        }
        for (ULONG i = 0; i < m_MaximumThreads; ++i) {
            if (m_Workers[i].WakeEventReady) {
                QvDestroyEvent(&m_Workers[i].WakeEvent);
            }
            m_Workers[i].~WORK_QUEUE_WORKER();
        }
        ExFreePoolWithTag(m_Workers, QV_TAG_WORK_QUEUE_THREADS);
        m_Workers = nullptr;
    }

    if (m_QueueLockReady) {
        m_QueueLock.Destroy();
        m_QueueLockReady = 0;
    }
    if (m_ReleaseLockReady) {
        m_ReleaseLock.Destroy();
        m_ReleaseLockReady = 0;
    }
    if (m_EventReady) {
        QvDestroyEvent(&m_Event);
        m_EventReady = 0;
    }
    if (m_ReleaseEventReady) {
        QvDestroyEvent(&m_ReleaseEvent);
        m_ReleaseEventReady = 0;
    }
    if (m_ThreadManagerReady) {
        QvDestroyThreadManager(m_ThreadManager);
        m_ThreadManagerReady = 0;
    }

    if (m_Counters != nullptr) {
        const NTSTATUS status = m_Telemetry->Unpublish(m_Counters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retract metrics: %!STATUS!", status);
        }
        m_Counters->Release();
        m_Counters = nullptr;
    }
    if (m_Telemetry != nullptr) {
        m_Telemetry->Release();
        m_Telemetry = nullptr;
    }

    HeapDestroy(&m_Heap);
}

// ---- Work items -------------------------------------------------------------------

bool WorkQueue::IsReleaseInProgress(void *releaseHandle)
{
    bool found = false;
    m_ReleaseLock.AcquireShared();
    for (QUEUE_LIST_ENTRY *entry = m_Releases.Flink; entry != &m_Releases; entry = entry->Flink) {
        if (reinterpret_cast<WORK_ITEM_RELEASE *>(entry)->ReleaseHandle == releaseHandle) {
            found = true;
            break;
        }
    }
    m_ReleaseLock.ReleaseShared();
    return found;
}

NTSTATUS WorkQueue::ComputeDueTime(ULONG delayMs, LONG64 *due)
{
    const LONG64 now = m_Clock->Now();
    const ULONG64 delay = static_cast<ULONG64>(delayMs) * WORK_QUEUE_UNITS_PER_MS;
    ULONG64 sum = 0;
    // A due time past the signed range would read as long overdue.
    if (__builtin_add_overflow(static_cast<ULONG64>(now), delay, &sum) || sum > 0x7FFFFFFFFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongLongAdd failed: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *due = static_cast<LONG64>(sum);
    return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::CreateItem(WORK_ROUTINE_WITH_HANDLE routineWithHandle, WORK_ITEM_DELETE_ROUTINE deleteRoutine,
                               WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context,
                               void *releaseHandle, const ULONG *activationDelayMs, WORK_ITEM **created)
{
    *created = nullptr;
    auto *item = static_cast<WORK_ITEM *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WORK_ITEM), QV_TAG_WORK_ITEM));
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for workItem");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (item) WORK_ITEM();
    InitializeListHead(&item->Links);
    item->RoutineWithHandle = routineWithHandle;
    item->DeleteRoutine = deleteRoutine;
    item->Routine = routine;
    item->Cleanup = cleanup;
    item->Context = context;
    item->ReleaseHandle = releaseHandle;

    NTSTATUS status = QvInitializeEvent(&item->Completion, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed: %!STATUS!", status);
        item->~WORK_ITEM();
        ExFreePoolWithTag(item, QV_TAG_WORK_ITEM);
        return status;
    }
    item->Node = CreateHeapNode(item);
    if (item->Node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create node");
        QvDestroyEvent(&item->Completion);
        item->~WORK_ITEM();
        ExFreePoolWithTag(item, QV_TAG_WORK_ITEM);
        return STATUS_UNSUCCESSFUL;
    }

    m_QueueLock.AcquireExclusive();
    status = STATUS_SUCCESS;
    if (releaseHandle != nullptr && IsReleaseInProgress(releaseHandle)) {
        status = STATUS_TOO_LATE;
    } else if (activationDelayMs != nullptr) {
        // Scheduled in the same hold of the lock that makes the item live: once
        // live, a one-shot item may be run or released and freed at any time.
        LONG64 due = 0;
        status = ComputeDueTime(*activationDelayMs, &due);
        if (NT_SUCCESS(status)) {
            status = HeapInsert(&m_Heap, item->Node, due);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_QueueLock.ReleaseExclusive();
        FreeItem(item);
        return status;
    }
    InsertTailList(&m_Items, &item->Links);
    ++m_LiveItems;
    if (m_MaxLiveItems < m_LiveItems) {
        m_MaxLiveItems = m_LiveItems;
    }
    ++m_CreatedItems;
    m_QueueLock.ReleaseExclusive();
    if (activationDelayMs != nullptr) {
        QvSetEvent(&m_Event);
    }
    // Keeps a flood of items visible before any worker reports.
    SetCounters(0, false);
    *created = item;
    return STATUS_SUCCESS;
}

void WorkQueue::FreeItem(WORK_ITEM *item)
{
    FreeHeapNode(item->Node);
    QvDestroyEvent(&item->Completion);
    item->~WORK_ITEM();
    ExFreePoolWithTag(item, QV_TAG_WORK_ITEM);
}

NTSTATUS WorkQueue::CreateWorkItem(WORK_ROUTINE_WITH_HANDLE routine, WORK_ITEM_DELETE_ROUTINE deleteRoutine,
                                   void *context, WORK_ITEM_HANDLE *handle)
{
    *handle = nullptr;
    WORK_ITEM *item = nullptr;
    const NTSTATUS status = CreateItem(routine, deleteRoutine, nullptr, nullptr, context, nullptr, nullptr, &item);
    if (NT_SUCCESS(status)) {
        *handle = item->Node;
    }
    return status;
}

NTSTATUS WorkQueue::ActivateWorkItem(WORK_ITEM_HANDLE handle, ULONG delayMs)
{
    WORK_ITEM *item = ItemOf(handle);
    m_QueueLock.AcquireExclusive();
    LONG64 due = 0;
    const NTSTATUS computed = ComputeDueTime(delayMs, &due);
    if (!NT_SUCCESS(computed)) {
        m_QueueLock.ReleaseExclusive();
        return computed;
    }
    if (item->RunningThread != 0) {
        item->PendingDueTime = due;
        m_QueueLock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = HeapInsert(&m_Heap, handle, due);
    m_QueueLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Node is already in heap");
        return status;
    }
    QvSetEvent(&m_Event);
    return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::CancelWorkItem(WORK_ITEM_HANDLE handle)
{
    WORK_ITEM *item = ItemOf(handle);
    m_QueueLock.AcquireExclusive();
    HeapRemove(&m_Heap, handle);
    if (item->RunningThread == 0) {
        m_QueueLock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    if (pthread_equal(item->RunningThread, pthread_self())) {
        m_QueueLock.ReleaseExclusive();
        return STATUS_UNSUCCESSFUL;
    }
    item->CancelPending = 1;
    ++item->CancelWaiters;
    const ULONG64 run = item->RunSequence;
    // The completion event is set at the end of every run while someone
    // waits; a later run resets it, hence the check of the run sequence.
    while (item->RunningThread != 0 && item->RunSequence == run) {
        m_QueueLock.ReleaseExclusive();
        QvWaitForEvent(&item->Completion, -1);
        m_QueueLock.AcquireExclusive();
    }
    --item->CancelWaiters;
    m_QueueLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

void WorkQueue::DeleteWorkItem(WORK_ITEM_HANDLE handle)
{
    WORK_ITEM *item = ItemOf(handle);
    if (CancelWorkItem(handle) == STATUS_UNSUCCESSFUL) {
        // Freeing the record under its own running routine would leave the
        // worker with a dangling item; the item is kept instead.
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteWorkItem called from the work item's own routine");
        return;
    }
    if (item->DeleteRoutine != nullptr) {
        item->DeleteRoutine(handle, item->Context);
    }
    if (item->Cleanup != nullptr) {
        item->Cleanup(item->Context);
    }
    m_QueueLock.AcquireExclusive();
    RemoveEntryList(&item->Links);
    WakeReleaseWaiters(item);
    --m_LiveItems;
    m_QueueLock.ReleaseExclusive();
    FreeItem(item);
    SetCounters(0, false);
}

void WorkQueue::WakeReleaseWaiters(WORK_ITEM *item)
{
    ULONG woken = 0;
    while (WORK_ITEM_RELEASE_WAITER *waiter = item->ReleaseWaiters) {
        item->ReleaseWaiters = waiter->Next;
        waiter->Flag = 0;
        ++woken;
    }
    if (woken != 0) {
        m_ReleaseWakeups += woken;
        QvSetEvent(&m_ReleaseEvent);
    }
}

NTSTATUS WorkQueue::CreateAndActivateWorkItem(WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup, void *context,
                                              void *releaseHandle, ULONG delayMs)
{
    if (releaseHandle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReleaseHandle can not be zero");
        return STATUS_INVALID_PARAMETER;
    }
    WORK_ITEM *item = nullptr;
    const NTSTATUS status = CreateItem(nullptr, nullptr, routine, cleanup, context, releaseHandle, &delayMs, &item);
    if (status == STATUS_INTEGER_OVERFLOW) {
        // The item was never scheduled; it is gone without its cleanup.
        QV_TRACE(TRACE_LEVEL_ERROR, "ActivateWorkItem failed: %!STATUS!", status);
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateWorkItem failed: %!STATUS!", status);
    }
    // The item is not touched again: it may already have run and be freed.
    return status;
}

void WorkQueue::ReleaseWorkItem(void *releaseHandle)
{
    if (releaseHandle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReleaseHandle must not be 0");
        return;
    }
    WORK_ITEM_RELEASE record{{nullptr, nullptr}, releaseHandle};
    m_ReleaseLock.AcquireExclusive();
    InsertTailList(&m_Releases, &record.Links);
    m_ReleaseLock.ReleaseExclusive();

    const pthread_t self = pthread_self();
    for (;;) {
        WORK_ITEM_RELEASE_WAITER waiter{nullptr, 1};
        bool waiting = false;
        WORK_ITEM *taken = nullptr;
        WORK_ITEM **takenTail = &taken;

        m_QueueLock.AcquireExclusive();
        for (QUEUE_LIST_ENTRY *entry = m_Items.Flink; entry != &m_Items; entry = entry->Flink) {
            WORK_ITEM *item = ItemFromLinks(entry);
            if (item->ReleaseHandle != releaseHandle) {
                continue;
            }
            if (item->RunningThread != 0 && pthread_equal(item->RunningThread, self)) {
                // Released from its own routine: it cannot be deleted under
                // that routine, so the worker finishes it after the run.
                continue;
            }
            if (item->CleanupRunning || item->TakenByRelease) {
                // Its cleanup runs in the worker or in another releaser of the
                // group; every releaser that meets it waits for it to go.
                waiter.Next = item->ReleaseWaiters;
                item->ReleaseWaiters = &waiter;
                waiting = true;
                break;
            }
            // It stays visible to other releasers; the worker leaves it alone.
            item->TakenByRelease = 1;
            item->NextTaken = nullptr;
            *takenTail = item;
            takenTail = &item->NextTaken;
        }
        m_QueueLock.ReleaseExclusive();

        // Waits for runs on other threads; each cleanup runs here, once.
        while (taken != nullptr) {
            WORK_ITEM *item = taken;
            taken = item->NextTaken;
            DeleteWorkItem(item->Node);
        }
        if (!waiting) {
            break;
        }
        for (;;) {
            const NTSTATUS waited = QvWaitForEvent(&m_ReleaseEvent, kReleaseWaitSliceMs);
            m_QueueLock.AcquireExclusive();
            const bool gone = waiter.Flag == 0;
            if (gone) {
                --m_ReleaseWakeups;
            }
            // The event wakes one releaser: while others were cleared and have
            // not seen it yet, it is handed on.
            const bool handOn = m_ReleaseWakeups != 0 && (gone || waited == STATUS_SUCCESS);
            m_QueueLock.ReleaseExclusive();
            if (handOn) {
                QvSetEvent(&m_ReleaseEvent);
            }
            if (gone) {
                break;
            }
            if (handOn) {
                sched_yield();
            }
        }
    }

    m_ReleaseLock.AcquireExclusive();
    RemoveEntryList(&record.Links);
    m_ReleaseLock.ReleaseExclusive();
}

// ---- Statistics and limits ------------------------------------------------------

void WorkQueue::GetStatistics(ULONG *maximumThreads, ULONG *threadsToKeep, ULONG *trimIntervalMs,
                              ULONG *startedThreads, ULONG *busyThreads)
{
    m_QueueLock.AcquireShared();
    *maximumThreads = m_MaximumThreads;
    *threadsToKeep = m_ThreadsToKeep;
    *trimIntervalMs = m_TrimIntervalMs;
    *startedThreads = m_StartedWorkers;
    *busyThreads = m_BusyCount;
    m_QueueLock.ReleaseShared();
}

ULONG WorkQueue::GetLength()
{
    m_QueueLock.AcquireShared();
    const ULONG live = m_LiveItems;
    m_QueueLock.ReleaseShared();
    return live;
}

NTSTATUS WorkQueue::SetWorkerLimits(ULONG threadsToKeep, ULONG trimIntervalMs)
{
    // An interval of 0 would make the timer thread spin.
    if (threadsToKeep > m_MaximumThreads || trimIntervalMs == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_QueueLock.AcquireExclusive();
    m_ThreadsToKeep = threadsToKeep;
    m_TrimIntervalMs = trimIntervalMs;
    m_QueueLock.ReleaseExclusive();
    WakeTimer();
    return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::NotImplemented() { return STATUS_NOT_IMPLEMENTED; }

LONG64 WorkQueue::GetCurrentTime() { return m_Clock->Now(); }

void WorkQueue::WakeTimer()
{
    if (m_EventReady) {
        QvSetEvent(&m_Event);
    }
}

// ---- Workers ------------------------------------------------------------------------

NTSTATUS WorkQueue::WakeOrStartWorker()
{
    // A worker that was woken or started and has not looked at the heap yet
    // takes the due item (and wakes the next one when more are due); another
    // start on top of it would only make a thread to trim later.
    if (m_Shutdown.load(std::memory_order_acquire) || m_PendingWakeups != 0) {
        return STATUS_SUCCESS;
    }
    if (QUEUE_LIST_ENTRY *entry = RemoveHeadList(&m_IdleWorkers)) {
        --m_IdleCount;
        ++m_PendingWakeups;
        WorkerFromLinks(entry)->Woken = 1;
        QvSetEvent(&WorkerFromLinks(entry)->WakeEvent);
        return STATUS_SUCCESS;
    }
    QUEUE_LIST_ENTRY *entry = RemoveHeadList(&m_FreeWorkers);
    if (entry == nullptr) {
        // Every worker is busy; the first to finish takes the due items.
        return STATUS_SUCCESS;
    }
    WORK_QUEUE_WORKER *slot = WorkerFromLinks(entry);
    slot->Owner = this;
    slot->Exit = 0;
    slot->Starting = 1;
    slot->Woken = 1;
    ++m_StartedWorkers;
    ++m_PendingWakeups;
    m_QueueLock.ReleaseExclusive();
    QV_THREAD thread = 0;
    const NTSTATUS status = QvCreateThread(&thread, "workqueue", m_ThreadManager, WorkerMain, slot);
    m_QueueLock.AcquireExclusive();
    slot->Thread = thread;
    slot->Starting = 0;
    if (!NT_SUCCESS(status)) {
        slot->Owner = nullptr;
        --m_StartedWorkers;
        --m_PendingWakeups;
        slot->Woken = 0;
        InsertHeadList(&m_FreeWorkers, &slot->Links);
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThread failed: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

void WorkQueue::TrimIdleWorkers()
{
    QUEUE_LIST_ENTRY aside;
    InitializeListHead(&aside);
    ULONG asideCount = 0;
    while (m_IdleCount + m_BusyCount + asideCount > m_ThreadsToKeep && !IsListEmpty(&m_IdleWorkers)) {
        WORK_QUEUE_WORKER *slot = WorkerFromLinks(RemoveHeadList(&m_IdleWorkers));
        --m_IdleCount;
        if (slot->Starting) {
            // Its handle is not stored yet.
            InsertTailList(&aside, &slot->Links);
            ++asideCount;
            continue;
        }
        slot->Exit = 1;
        QV_THREAD thread = slot->Thread;
        QvSetEvent(&slot->WakeEvent);
        m_QueueLock.ReleaseExclusive();
        QvWaitForThread(&thread, m_ThreadManager);
        m_QueueLock.AcquireExclusive();
        slot->Thread = 0;
        slot->Owner = nullptr;
        slot->Exit = 0;
        slot->Starting = 0;
        --m_StartedWorkers;
        InsertHeadList(&m_FreeWorkers, &slot->Links);
    }
    while (QUEUE_LIST_ENTRY *entry = RemoveHeadList(&aside)) {
        InsertHeadList(&m_IdleWorkers, entry);
        ++m_IdleCount;
    }
}

void WorkQueue::WorkerMain(void *parameter)
{
    auto *slot = static_cast<WORK_QUEUE_WORKER *>(parameter);
    slot->Queue->RunWorker(slot);
}

void WorkQueue::RunWorker(WORK_QUEUE_WORKER *slot)
{
    for (;;) {
        m_QueueLock.AcquireExclusive();
        if (slot->Woken) {
            slot->Woken = 0;
            --m_PendingWakeups;
        }
        if (slot->Exit) {
            m_QueueLock.ReleaseExclusive();
            return;
        }
        RemoveEntryList(&slot->Links);
        InsertHeadList(&m_BusyWorkers, &slot->Links);
        const ULONG busy = ++m_BusyCount;

        LONG64 due = 0;
        if (NT_SUCCESS(HeapPeekMin(&m_Heap, &due)) && IsDue(due, m_Clock->Now())) {
            RunDueItems();
        }

        RemoveEntryList(&slot->Links);
        --m_BusyCount;
        InsertHeadList(&m_IdleWorkers, &slot->Links);
        ++m_IdleCount;
        m_QueueLock.ReleaseExclusive();
        SetCounters(busy, true);

        QvWaitForEvent(&slot->WakeEvent, -1);
        if (m_Shutdown.load(std::memory_order_acquire)) {
            return;
        }
    }
}

void WorkQueue::RunDueItems()
{
    const pthread_t self = pthread_self();
    for (;;) {
        HEAP_NODE *node = HeapPopMin(&m_Heap);
        WORK_ITEM *item = ItemOf(node);
        LONG64 nextDue = 0;
        bool nextIsDue = false;
        if (NT_SUCCESS(HeapPeekMin(&m_Heap, &nextDue))) {
            nextIsDue = IsDue(nextDue, m_Clock->Now());
            if (!nextIsDue) {
                QvSetEvent(&m_Event);
            }
        }
        item->RunningThread = self;
        ++item->RunSequence;
        QvResetEvent(&item->Completion);
        // Items due together run in parallel.
        if (nextIsDue && !NT_SUCCESS(WakeOrStartWorker())) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Worker management failed");
        }
        m_QueueLock.ReleaseExclusive();

        if (item->RoutineWithHandle != nullptr) {
            item->RoutineWithHandle(node, item->Context);
        } else if (item->Routine != nullptr) {
            item->Routine(item->Context);
        }

        m_QueueLock.AcquireExclusive();
        item->RunningThread = 0;
        if (item->PendingDueTime != 0 && !item->CancelPending) {
            if (!NT_SUCCESS(HeapInsert(&m_Heap, node, item->PendingDueTime))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Node is already in heap");
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to re-activate work item");
            }
        }
        item->PendingDueTime = 0;
        if (item->CancelPending) {
            HeapRemove(&m_Heap, node);
            item->CancelPending = 0;
        }
        if (item->CancelWaiters != 0) {
            QvSetEvent(&item->Completion);
        }
        if (item->ReleaseHandle != nullptr && !item->TakenByRelease) {
            // One-shot: cleanup, then the item is gone.
            if (item->Cleanup != nullptr) {
                item->CleanupRunning = 1;
                m_QueueLock.ReleaseExclusive();
                item->Cleanup(item->Context);
                m_QueueLock.AcquireExclusive();
                item->CleanupRunning = 0;
            }
            RemoveEntryList(&item->Links);
            WakeReleaseWaiters(item);
            --m_LiveItems;
            FreeItem(item);
        }

        LONG64 due = 0;
        if (!NT_SUCCESS(HeapPeekMin(&m_Heap, &due))) {
            return;
        }
        if (!IsDue(due, m_Clock->Now())) {
            QvSetEvent(&m_Event);
            return;
        }
    }
}

// ---- Timer ----------------------------------------------------------------------------

void WorkQueue::TimerMain(void *parameter) { static_cast<WorkQueue *>(parameter)->RunTimer(); }

void WorkQueue::RunTimer()
{
    LONG64 lastTrim = 0;
    while (!m_Shutdown.load(std::memory_order_acquire)) {
        m_QueueLock.AcquireShared();
        LONG64 due = 0;
        const bool scheduled = NT_SUCCESS(HeapPeekMin(&m_Heap, &due));
        const LONG64 trimInterval = static_cast<LONG64>(m_TrimIntervalMs);
        m_QueueLock.ReleaseShared();

        LONG64 now = m_Clock->Now();
        if (now - lastTrim >= trimInterval * WORK_QUEUE_UNITS_PER_MS) {
            m_QueueLock.AcquireExclusive();
            TrimIdleWorkers();
            m_QueueLock.ReleaseExclusive();
            lastTrim = now;
        }

        LONG64 wait = trimInterval;
        if (scheduled) {
            if (IsDue(due, now)) {
                m_QueueLock.AcquireExclusive();
                // A worker may have taken the item since the look above:
                // starting one for an empty heap leaves a thread to trim.
                LONG64 first = 0;
                NTSTATUS status = STATUS_SUCCESS;
                if (NT_SUCCESS(HeapPeekMin(&m_Heap, &first)) && IsDue(first, m_Clock->Now())) {
                    status = WakeOrStartWorker();
                }
                m_QueueLock.ReleaseExclusive();
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Worker management failed");
                }
            } else {
                wait = (due - now) / WORK_QUEUE_UNITS_PER_MS;
            }
        }
        // Idle workers are trimmed every interval, even while the next item
        // is far away.
        const LONG64 untilTrim = (trimInterval * WORK_QUEUE_UNITS_PER_MS - (now - lastTrim)) / WORK_QUEUE_UNITS_PER_MS;
        if (wait > untilTrim) {
            wait = untilTrim > 0 ? untilTrim : 1;
        }
        if (wait > kMaximumWaitMs) {
            wait = kMaximumWaitMs;
        }
        m_Clock->WaitForTimerEvent(&m_Event, static_cast<LONG>(wait));
    }
}
