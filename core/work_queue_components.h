#pragma once
// The process-wide work queues offered as components (VCIWorkQueue,
// GlobalPassiveQueue) and the TestList actor that holds the passive queue.

#include "core/object.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_WorkQueuePassive = 0x431; // GlobalPassiveQueue
inline constexpr ULONG CLID_TestList = 0x433;
inline constexpr ULONG CLID_VCIWorkQueue = 0x4BF;

// What QueryInterface(IID_IWorkQueue) hands out: the work-queue operations
// with the reference count of the object behind them. IWorkQueue is its
// primary base, so the same pointer also reads as an IWorkQueue.
class IWorkQueueObject : public IWorkQueue, public virtual IObject {
protected:
    ~IWorkQueueObject() = default;
};

// A WorkQueue as a component: interface ids 1000 and 34000.
class SharedWorkQueue : public IWorkQueueObject, public SharedObjectBase {
public:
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

    ~SharedWorkQueue() override = default;
    // Starts the queue under the class's name.
    NTSTATUS Initialize();

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

protected:
    // name must stay valid for the object's life (a literal).
    SharedWorkQueue(ComponentContext *context, UNICODE_STRING name, ULONG maximumThreads);

private:
    UNICODE_STRING m_Name;
    WorkQueue m_Queue;
};

// One worker thread; used by the inventory scan managers.
class VCIWorkQueue : public SharedWorkQueue {
public:
    explicit VCIWorkQueue(ComponentContext *context);
};

// Ten worker threads; CLID_WorkQueuePassive.
class GlobalPassiveQueue : public SharedWorkQueue {
public:
    explicit GlobalPassiveQueue(ComponentContext *context);
};

// Holds the passive queue and ignores every event.
class TestList : public Actor {
public:
    explicit TestList(ComponentContext *context);
    ~TestList() override;

    // Creates CLID_WorkQueuePassive in the actor's context; its failure is
    // returned (the factory then releases the actor).
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // No reference added; null until Initialize succeeded.
    IWorkQueueObject *GetWorkQueue() const { return m_WorkQueue; }

private:
    RwLock m_ListLock;
    RwLock m_EntryLock;
    BOOLEAN m_LocksInitialized;
    IWorkQueueObject *m_WorkQueue;
};
