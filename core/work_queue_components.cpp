// The shared work-queue components and the TestList actor.

#include "core/work_queue_components.h"

#define QV_TRACE_FACILITY 13
#include "core/component_manager.h"
#include "runtime/base/trace.h"

namespace {

constexpr UNICODE_STRING kVciQueueName = RTL_CONSTANT_STRING(u"VCIWorkQueue");
constexpr UNICODE_STRING kPassiveQueueName = RTL_CONSTANT_STRING(u"GlobalPassiveQueue");

} // namespace

// ---- SharedWorkQueue ------------------------------------------------------------

SharedWorkQueue::SharedWorkQueue(ComponentContext *context, UNICODE_STRING name, ULONG maximumThreads)
    : SharedObjectBase(context), m_Name(name), m_Queue(FALSE, maximumThreads)
{
}

NTSTATUS SharedWorkQueue::Initialize() { return m_Queue.Initialize(&m_Name); }

NTSTATUS SharedWorkQueue::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IWorkQueue:
        return GiveInterface(static_cast<IWorkQueueObject *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SharedWorkQueue::CreateWorkItem(WORK_ROUTINE_WITH_HANDLE routine, WORK_ITEM_DELETE_ROUTINE deleteRoutine,
                                         void *context, WORK_ITEM_HANDLE *handle)
{
    return m_Queue.CreateWorkItem(routine, deleteRoutine, context, handle);
}

NTSTATUS SharedWorkQueue::ActivateWorkItem(WORK_ITEM_HANDLE handle, ULONG delayMs)
{
    return m_Queue.ActivateWorkItem(handle, delayMs);
}

NTSTATUS SharedWorkQueue::CancelWorkItem(WORK_ITEM_HANDLE handle) { return m_Queue.CancelWorkItem(handle); }

void SharedWorkQueue::DeleteWorkItem(WORK_ITEM_HANDLE handle) { m_Queue.DeleteWorkItem(handle); }

NTSTATUS SharedWorkQueue::CreateAndActivateWorkItem(WORK_ROUTINE routine, WORK_ITEM_CLEANUP_ROUTINE cleanup,
                                                    void *context, void *releaseHandle, ULONG delayMs)
{
    return m_Queue.CreateAndActivateWorkItem(routine, cleanup, context, releaseHandle, delayMs);
}

void SharedWorkQueue::ReleaseWorkItem(void *releaseHandle) { m_Queue.ReleaseWorkItem(releaseHandle); }

void SharedWorkQueue::GetStatistics(ULONG *maximumThreads, ULONG *threadsToKeep, ULONG *trimIntervalMs,
                                    ULONG *startedThreads, ULONG *busyThreads)
{
    m_Queue.GetStatistics(maximumThreads, threadsToKeep, trimIntervalMs, startedThreads, busyThreads);
}

NTSTATUS SharedWorkQueue::SetWorkerLimits(ULONG threadsToKeep, ULONG trimIntervalMs)
{
    return m_Queue.SetWorkerLimits(threadsToKeep, trimIntervalMs);
}

NTSTATUS SharedWorkQueue::NotImplemented() { return m_Queue.NotImplemented(); }

LONG64 SharedWorkQueue::GetCurrentTime() { return m_Queue.GetCurrentTime(); }

ULONG SharedWorkQueue::GetLength() { return m_Queue.GetLength(); }

VCIWorkQueue::VCIWorkQueue(ComponentContext *context) : SharedWorkQueue(context, kVciQueueName, 1) {}

GlobalPassiveQueue::GlobalPassiveQueue(ComponentContext *context) : SharedWorkQueue(context, kPassiveQueueName, 10)
{
}

// ---- TestList -----------------------------------------------------------------------

TestList::TestList(ComponentContext *context) : Actor(context), m_LocksInitialized(0), m_WorkQueue(nullptr) {}

TestList::~TestList()
{
    if (m_LocksInitialized) {
        m_ListLock.Destroy();
        m_EntryLock.Destroy();
    }
    ReleaseInterface(m_WorkQueue);
}

NTSTATUS TestList::Initialize()
{
    NTSTATUS status = m_ListLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_EntryLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        m_ListLock.Destroy();
        return status;
    }
    m_LocksInitialized = 1;

    void *queue = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (!NT_SUCCESS(status) || queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the passive work queue: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_WorkQueue = static_cast<IWorkQueueObject *>(queue);
    return STATUS_SUCCESS;
}

void TestList::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *, ULONG) {}
