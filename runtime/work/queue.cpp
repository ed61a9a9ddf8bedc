// Queue and MultiClassQueue: FIFO lists drained by named workers, and the
// depth counters they publish to telemetry.

#include "runtime/work/queue.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#define QV_TRACE_FACILITY 12
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

// Handed to a worker, which frees it first thing.
struct QUEUE_WORKER_START {
    char Name[16];
    ULONG Index;
    void *Queue;
};

// The queue name when there is one worker, else "name/index"; at most 15
// characters (QvCreateThread keeps the first 12 for the kernel name).
void FormatWorkerName(char (&out)[16], const char *name, ULONG workerCount, ULONG index)
{
    int written;
    if (workerCount == 1) {
        written = std::snprintf(out, sizeof(out), "%s", name);
    } else {
        written = std::snprintf(out, sizeof(out), "%s/%u", name, index);
    }
    if (written < 0) {
        out[0] = '\0';
    }
}

void CopyQueueName(char (&out)[16], const char *name)
{
    const size_t length = strnlen(name, sizeof(out) - 1);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

LONG64 LoadCell(const LONG64 *cell)
{
    return std::atomic_ref<LONG64>(*const_cast<LONG64 *>(cell)).load(std::memory_order_relaxed);
}

void StoreCell(LONG64 *cell, LONG64 value)
{
    std::atomic_ref<LONG64>(*cell).store(value, std::memory_order_relaxed);
}

void TraceDepth(const char *name, LONG64 depth)
{
    QV_TRACE(TRACE_LEVEL_WARNING, "Queue %s reached a depth of %I64u items", name, static_cast<ULONG64>(depth));
}

constexpr UNICODE_STRING kQueueControllerPath = RTL_CONSTANT_STRING(u"QVT/System/Queue/");

} // namespace

// ---- QueueStatistics --------------------------------------------------------

QueueStatistics::QueueStatistics(ULONG tagIndex) noexcept
    : m_TagIndex(tagIndex),
      m_Telemetry(nullptr),
      m_Counters(nullptr),
      m_LocalCurrentDepth(0),
      m_LocalMaxDepth(0),
      m_LocalEnqueueCount(0),
      m_CurrentDepth(&m_LocalCurrentDepth),
      m_MaxDepth(&m_LocalMaxDepth),
      m_EnqueueCount(&m_LocalEnqueueCount)
{
}

QueueStatistics::~QueueStatistics() { Withdraw(); }

NTSTATUS QueueStatistics::QvRegisterQueue(const char *name)
{
    ITelemetryController *controller = nullptr;
    NTSTATUS status = QvFindTelemetryController(&kQueueControllerPath, &controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find system telemetry controller: %!STATUS!", status);
        return STATUS_SUCCESS;
    }

    PUNICODE_STRING arrayName = nullptr;
    ITelemetryCounterArray *array = nullptr;
    LONG64 *cells[3] = {};
    static constexpr UNICODE_STRING kCounterNames[3] = {
        RTL_CONSTANT_STRING(u"Current depth"),
        RTL_CONSTANT_STRING(u"Max depth"),
        RTL_CONSTANT_STRING(u"Enqueue count"),
    };

    status = ConvertUTF8ToUnicodeString(&arrayName, name, static_cast<ULONG>(strlen(name)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert to Unicode string: %!STATUS!", status);
        goto Fail;
    }
    status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, m_TagIndex, arrayName, 1, 3, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", arrayName, status);
        array = nullptr;
        goto Fail;
    }
    for (ULONG i = 0; i < 3; ++i) {
        ReferencedUnicodeString *counterName = nullptr;
        status = ReferencedUnicodeString::CreateVariant(&kCounterNames[i], NonPagedPool, m_TagIndex, &counterName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string for %wZ: %!STATUS!", &kCounterNames[i],
                     status);
            goto Fail;
        }
        const ReferencedValue key = ReferencedValueString(counterName);
        ULONG index = 0;
        status = array->AddCounter(&key, &index);
        ReferencedUnicodeString::Release(counterName);
        if (NT_SUCCESS(status)) {
            cells[i] = array->GetCounterCell(index);
            if (cells[i] == nullptr) {
                status = STATUS_NOT_FOUND;
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for %wZ: %!STATUS!", &kCounterNames[i], status);
            goto Fail;
        }
    }
    status = controller->Publish(array);
    if (!NT_SUCCESS(status)) {
        ReferencedUnicodeString *published = array->GetName();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish queue %wZ counter array %wZ: %!STATUS!", arrayName,
                 published != nullptr ? ReferencedUnicodeString::GetString(published) : arrayName, status);
        goto Fail;
    }

    // The owner registers before any item moves, but carry the values over
    // all the same.
    StoreCell(cells[0], LoadCell(m_CurrentDepth));
    StoreCell(cells[1], LoadCell(m_MaxDepth));
    StoreCell(cells[2], LoadCell(m_EnqueueCount));
    m_CurrentDepth = cells[0];
    m_MaxDepth = cells[1];
    m_EnqueueCount = cells[2];
    m_Telemetry = controller;
    m_Counters = array;
    FreeUnicodeString(arrayName);
    return STATUS_SUCCESS;

Fail:
    if (array != nullptr) {
        array->Release();
    }
    if (arrayName != nullptr) {
        FreeUnicodeString(arrayName);
    }
    controller->Release();
    return STATUS_SUCCESS;
}

void QueueStatistics::Withdraw()
{
    if (m_Counters != nullptr) {
        m_LocalCurrentDepth = LoadCell(m_CurrentDepth);
        m_LocalMaxDepth = LoadCell(m_MaxDepth);
        m_LocalEnqueueCount = LoadCell(m_EnqueueCount);
        m_CurrentDepth = &m_LocalCurrentDepth;
        m_MaxDepth = &m_LocalMaxDepth;
        m_EnqueueCount = &m_LocalEnqueueCount;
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
}

bool QueueStatistics::CountEnqueue()
{
    const LONG64 depth = LoadCell(m_CurrentDepth) + 1;
    StoreCell(m_CurrentDepth, depth);
    bool newMark = false;
    if (LoadCell(m_MaxDepth) < depth) {
        StoreCell(m_MaxDepth, depth);
        newMark = depth >= QUEUE_DEPTH_WARNING_THRESHOLD && (depth & (depth - 1)) == 0;
    }
    std::atomic_ref<LONG64>(*m_EnqueueCount).fetch_add(1, std::memory_order_relaxed);
    return newMark;
}

void QueueStatistics::CountDequeue() { StoreCell(m_CurrentDepth, LoadCell(m_CurrentDepth) - 1); }

LONG64 QueueStatistics::CurrentDepth() const { return LoadCell(m_CurrentDepth); }
LONG64 QueueStatistics::MaxDepth() const { return LoadCell(m_MaxDepth); }
LONG64 QueueStatistics::EnqueueCount() const { return LoadCell(m_EnqueueCount); }

// ---- Queue ------------------------------------------------------------------

Queue::Queue(QUEUE_PROCESS_ROUTINE routine, void *context) noexcept
    : m_Statistics(QV_TAG_QUEUE),
      m_Routine(routine),
      m_Context(context),
      m_StopMarker{&m_StopMarker, &m_StopMarker},
      m_Mutex(),
      m_Condition(),
      m_Items{&m_Items, &m_Items},
      m_WorkerCount(0),
      m_Workers(nullptr),
      m_SyncInitialized(0),
      m_Name()
{
}

void Queue::operator delete(void *block) noexcept { ExFreePoolWithTag(block, QV_TAG_QUEUE); }

NTSTATUS Queue::Create(const char *name, QUEUE_PROCESS_ROUTINE routine, ULONG workerCount, ULONG, ULONG,
                       void *context, Queue **queue)
{
    *queue = nullptr;
    // Without a worker nothing would ever run the items.
    if (name == nullptr || routine == nullptr || workerCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid queue parameters");
        return STATUS_INVALID_PARAMETER;
    }
    Queue *created = new (QvNonPaged, QV_TAG_QUEUE) Queue(routine, context);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Queue.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Start(name, workerCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize failed:%!STATUS!", status);
        delete created;
        return status;
    }
    *queue = created;
    return STATUS_SUCCESS;
}

NTSTATUS Queue::Start(const char *name, ULONG workerCount)
{
    CopyQueueName(m_Name, name);
    if (pthread_mutex_init(&m_Mutex, nullptr) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (pthread_cond_init(&m_Condition, nullptr) != 0) {
        pthread_mutex_destroy(&m_Mutex);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_SyncInitialized = 1;

    m_Statistics.QvRegisterQueue(name);

    m_Workers = static_cast<QV_THREAD *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_THREAD) * static_cast<size_t>(workerCount), QV_TAG_QUEUE));
    if (m_Workers == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Queue Worker Threads.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(m_Workers, 0, sizeof(QV_THREAD) * static_cast<size_t>(workerCount));

    for (ULONG i = 0; i < workerCount; ++i) {
        auto *block = static_cast<QUEUE_WORKER_START *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(QUEUE_WORKER_START), QV_TAG_QUEUE));
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Queue Worker Thread context.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(block, 0, sizeof(*block));
        FormatWorkerName(block->Name, name, workerCount, i);
        block->Index = i;
        block->Queue = this;
        QV_THREAD thread = 0;
        const NTSTATUS status = QvCreateThread(&thread, block->Name, nullptr, WorkerMain, block);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(block, QV_TAG_QUEUE);
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Queue Worker Thread: error = %d.", status);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Started workers stay counted so that destruction joins them.
        m_Workers[i] = thread;
        m_WorkerCount = i + 1;
    }
    return STATUS_SUCCESS;
}

void Queue::WorkerMain(void *parameter)
{
    auto *block = static_cast<QUEUE_WORKER_START *>(parameter);
    Queue *queue = static_cast<Queue *>(block->Queue);
    ExFreePoolWithTag(block, QV_TAG_QUEUE);
    queue->RunWorker();
}

void Queue::RunWorker()
{
    pthread_mutex_lock(&m_Mutex);
    for (;;) {
        while (IsListEmpty(&m_Items)) {
            pthread_cond_wait(&m_Condition, &m_Mutex);
        }
        QUEUE_LIST_ENTRY *item = m_Items.Flink;
        if (item == &m_StopMarker) {
            // The marker stays at the front for the next worker.
            pthread_cond_signal(&m_Condition);
            pthread_mutex_unlock(&m_Mutex);
            return;
        }
        RemoveEntryList(item);
        m_Statistics.CountDequeue();
        pthread_mutex_unlock(&m_Mutex);
        m_Routine(item, 0, m_Context);
        pthread_mutex_lock(&m_Mutex);
    }
}

NTSTATUS Queue::Enqueue(QUEUE_LIST_ENTRY *item)
{
    pthread_mutex_lock(&m_Mutex);
    InsertTailList(&m_Items, item);
    const bool newMark = m_Statistics.CountEnqueue();
    const LONG64 depth = newMark ? m_Statistics.CurrentDepth() : 0;
    const int result = pthread_cond_signal(&m_Condition);
    pthread_mutex_unlock(&m_Mutex);
    if (newMark) {
        TraceDepth(m_Name, depth);
    }
    return result;
}

BOOLEAN Queue::IsQueueThread()
{
    const pthread_t self = pthread_self();
    for (ULONG i = 0; i < m_WorkerCount; ++i) {
        if (m_Workers[i] != 0 && pthread_equal(m_Workers[i], self)) {
            return 1;
        }
    }
    return 0;
}

LONG64 Queue::GetDepth() { return m_Statistics.CurrentDepth(); }

Queue::~Queue()
{
    if (m_SyncInitialized) {
        if (m_WorkerCount > 0) {
            pthread_mutex_lock(&m_Mutex);
            InsertHeadList(&m_Items, &m_StopMarker);
            pthread_cond_signal(&m_Condition);
            pthread_mutex_unlock(&m_Mutex);
            for (ULONG i = 0; i < m_WorkerCount; ++i) {
                // Joined through a copy: the array stays intact for
                // IsQueueThread calls of workers that are still running.
                QV_THREAD thread = m_Workers[i];
                QvWaitForThread(&thread, nullptr);
            }
        }
        // Only this thread is left: discard what the workers did not take.
        while (QUEUE_LIST_ENTRY *item = RemoveHeadList(&m_Items)) {
            if (item == &m_StopMarker) {
                continue;
            }
            m_Statistics.CountDequeue();
            m_Routine(item, 1, m_Context);
        }
    }
    if (m_Workers != nullptr) {
        ExFreePoolWithTag(m_Workers, QV_TAG_QUEUE);
        m_Workers = nullptr;
    }
    if (m_SyncInitialized) {
        pthread_cond_destroy(&m_Condition);
        pthread_mutex_destroy(&m_Mutex);
        m_SyncInitialized = 0;
    }
    m_Statistics.Withdraw();
}

// ---- MultiClassQueue ----------------------------------------------------------

MultiClassQueue::MultiClassQueue(PROCESS_EX_QUEUE_ITEM process, RELEASE_QUEUE_ITEM release,
                                 PREEMPT_QUEUE_ITEM preempt, void *context) noexcept
    : m_Statistics(QV_TAG_MULTI_CLASS_QUEUE),
      m_Process(process),
      m_Release(release),
      m_Preempt(preempt),
      m_Context(context),
      m_Workers(nullptr),
      m_WorkerCount(0),
      m_StopMarker{&m_StopMarker, &m_StopMarker},
      m_Mutex(),
      m_WakeEvent(),
      m_SyncInitialized(0),
      m_Name()
{
    for (auto &head : m_Classes) {
        InitializeListHead(&head);
    }
}

void MultiClassQueue::operator delete(void *block) noexcept { ExFreePoolWithTag(block, QV_TAG_MULTI_CLASS_QUEUE); }

NTSTATUS MultiClassQueue::Create(const char *name, PROCESS_EX_QUEUE_ITEM process, RELEASE_QUEUE_ITEM release,
                                 PREEMPT_QUEUE_ITEM preempt, ULONG workerCount, ULONG, ULONG, void *context,
                                 MultiClassQueue **queue)
{
    *queue = nullptr;
    if (name == nullptr || process == nullptr || release == nullptr || workerCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid queue parameters");
        return STATUS_INVALID_PARAMETER;
    }
    auto *created =
        new (QvNonPaged, QV_TAG_MULTI_CLASS_QUEUE) MultiClassQueue(process, release, preempt, context);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot instantiate multi class queue.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Start(name, workerCount);
    if (!NT_SUCCESS(status)) {
        delete created;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize multi class queue:%!STATUS!", status);
        return status;
    }
    *queue = created;
    return STATUS_SUCCESS;
}

NTSTATUS MultiClassQueue::Start(const char *name, ULONG workerCount)
{
    CopyQueueName(m_Name, name);
    if (pthread_mutex_init(&m_Mutex, nullptr) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = QvInitializeEvent(&m_WakeEvent, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed:%!STATUS!", status);
        pthread_mutex_destroy(&m_Mutex);
        return status;
    }
    m_SyncInitialized = 1;

    // Registered before the workers exist, so the counter cells never change
    // under a running worker.
    status = m_Statistics.QvRegisterQueue(name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvRegisterQueue failed:%!STATUS!", status);
    }

    status = CreateWorkerThreads(name, workerCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateWorkerThreads failed:%!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MultiClassQueue::CreateWorkerThreads(const char *name, ULONG workerCount)
{
    m_Workers = static_cast<WorkerSlot *>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(WorkerSlot) * static_cast<size_t>(workerCount), QV_TAG_MULTI_CLASS_QUEUE));
    if (m_Workers == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Queue Worker Threads.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < workerCount; ++i) {
        new (&m_Workers[i]) WorkerSlot{0, nullptr, 0};
    }
    for (ULONG i = 0; i < workerCount; ++i) {
        auto *block = static_cast<QUEUE_WORKER_START *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(QUEUE_WORKER_START), QV_TAG_MULTI_CLASS_QUEUE));
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate Queue Worker Thread context.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(block, 0, sizeof(*block));
        FormatWorkerName(block->Name, name, workerCount, i);
        block->Index = i;
        block->Queue = this;
        QV_THREAD thread = 0;
        const NTSTATUS status = QvCreateThread(&thread, block->Name, nullptr, WorkerMain, block);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(block, QV_TAG_MULTI_CLASS_QUEUE);
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Queue Worker Thread: error = %d.", status);
            return status;
        }
        pthread_mutex_lock(&m_Mutex);
        m_Workers[i].Thread = thread;
        m_WorkerCount = i + 1;
        pthread_mutex_unlock(&m_Mutex);
    }
    return STATUS_SUCCESS;
}

void MultiClassQueue::WorkerMain(void *parameter)
{
    auto *block = static_cast<QUEUE_WORKER_START *>(parameter);
    auto *queue = static_cast<MultiClassQueue *>(block->Queue);
    const ULONG index = block->Index;
    ExFreePoolWithTag(block, QV_TAG_MULTI_CLASS_QUEUE);
    queue->RunWorker(index);
}

void MultiClassQueue::RunWorker(ULONG index)
{
    WorkerSlot &slot = m_Workers[index];
    for (;;) {
        pthread_mutex_lock(&m_Mutex);
        slot.RunningItem = nullptr;
        QUEUE_LIST_ENTRY *item = nullptr;
        USHORT itemClass = 0;
        for (USHORT c = 0; c < MULTI_CLASS_QUEUE_CLASSES; ++c) {
            if (!IsListEmpty(&m_Classes[c])) {
                item = m_Classes[c].Flink;
                itemClass = c;
                break;
            }
        }
        if (item == &m_StopMarker) {
            // The marker stays at the front; pass the wake-up on.
            pthread_mutex_unlock(&m_Mutex);
            QvSetEvent(&m_WakeEvent);
            return;
        }
        if (item == nullptr) {
            pthread_mutex_unlock(&m_Mutex);
            QvWaitForEvent(&m_WakeEvent, -1);
            continue;
        }
        RemoveEntryList(item);
        m_Statistics.CountDequeue();
        slot.RunningItem = item;
        slot.RunningClass = itemClass;
        // The wake event is auto-reset: wakes for items queued together
        // coalesce, so hand the rest on to another idle worker.
        const bool more = m_WorkerCount > 1 &&
                          (!IsListEmpty(&m_Classes[0]) || !IsListEmpty(&m_Classes[1]));
        pthread_mutex_unlock(&m_Mutex);
        if (more) {
            QvSetEvent(&m_WakeEvent);
        }

        const NTSTATUS status = m_Process(item, m_Context);

        pthread_mutex_lock(&m_Mutex);
        slot.RunningItem = nullptr;
        pthread_mutex_unlock(&m_Mutex);
        if (status == STATUS_QUEUE_REQUEUE_FRONT) {
            Insert(item, itemClass, true);
        } else if (status == STATUS_QUEUE_REQUEUE_BACK) {
            Insert(item, itemClass, false);
        } else {
            m_Release(item, m_Context, status);
        }
    }
}

NTSTATUS MultiClassQueue::Insert(QUEUE_LIST_ENTRY *item, USHORT itemClass, bool atFront)
{
    if (itemClass >= MULTI_CLASS_QUEUE_CLASSES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid queue class %u", static_cast<ULONG>(itemClass));
        return STATUS_INVALID_PARAMETER;
    }
    pthread_mutex_lock(&m_Mutex);
    if (atFront) {
        InsertHeadList(&m_Classes[itemClass], item);
    } else {
        InsertTailList(&m_Classes[itemClass], item);
    }
    const bool newMark = m_Statistics.CountEnqueue();
    const LONG64 depth = newMark ? m_Statistics.CurrentDepth() : 0;
    if (m_Preempt != nullptr) {
        for (ULONG i = 0; i < m_WorkerCount; ++i) {
            if (m_Workers[i].RunningItem != nullptr && m_Workers[i].RunningClass > itemClass) {
                m_Preempt(m_Workers[i].RunningItem, m_Context);
                break;
            }
        }
    }
    pthread_mutex_unlock(&m_Mutex);
    QvSetEvent(&m_WakeEvent);
    if (newMark) {
        TraceDepth(m_Name, depth);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MultiClassQueue::Enqueue(QUEUE_LIST_ENTRY *item) { return EnqueueToClass(item, 0); }

NTSTATUS MultiClassQueue::EnqueueToClass(QUEUE_LIST_ENTRY *item, USHORT itemClass)
{
    return Insert(item, itemClass, false);
}

BOOLEAN MultiClassQueue::IsQueueThread()
{
    const pthread_t self = pthread_self();
    for (ULONG i = 0; i < m_WorkerCount; ++i) {
        if (m_Workers[i].Thread != 0 && pthread_equal(m_Workers[i].Thread, self)) {
            return 1;
        }
    }
    return 0;
}

LONG64 MultiClassQueue::GetDepth() { return m_Statistics.CurrentDepth(); }

MultiClassQueue::~MultiClassQueue()
{
    if (m_Workers != nullptr) {
        if (m_WorkerCount > 0) {
            pthread_mutex_lock(&m_Mutex);
            InsertHeadList(&m_Classes[0], &m_StopMarker);
            pthread_mutex_unlock(&m_Mutex);
            QvSetEvent(&m_WakeEvent);
            for (ULONG i = 0; i < m_WorkerCount; ++i) {
                QV_THREAD thread = m_Workers[i].Thread;
                QvWaitForThread(&thread, nullptr);
            }
        }
        ExFreePoolWithTag(m_Workers, QV_TAG_MULTI_CLASS_QUEUE);
        m_Workers = nullptr;
        m_WorkerCount = 0;
    }
    for (auto &head : m_Classes) {
        while (QUEUE_LIST_ENTRY *item = RemoveHeadList(&head)) {
            if (item == &m_StopMarker) {
                continue;
            }
            m_Statistics.CountDequeue();
            m_Release(item, m_Context, STATUS_CANCELLED);
        }
    }
    if (m_SyncInitialized) {
        pthread_mutex_destroy(&m_Mutex);
        QvDestroyEvent(&m_WakeEvent);
        m_SyncInitialized = 0;
    }
    m_Statistics.Withdraw();
}
