#pragma once
// VCIHostStateSyncActor (class 0x400045F): sends each source's inventory
// host state to the cloud. A finished scan's batch trigger (event 1600) gives
// a data dispatch at once and a system-state report 100 ms later; a failed
// scan only the report; the cloud's request (event 1599) only a dispatch.
// All of them run one at a time on the actor's own one-worker queue
// "VCISyncWorkQueue".
//
// A dispatch reads and prepares under the store's lock, then throws without
// any lock inside a transaction: the flag is set before the first event and
// cleared only after the batch record, so a dispatch cut short anywhere in
// between makes the next one of the source full.

#include <map>

#include "core/object.h"
#include "inventory/actors/entity_batches.h"
#include "runtime/work/work_queue.h"

namespace VCI {

class VCIHostStateSyncActor : public Actor {
public:
    // A test may run the queue on its own clock.
    explicit VCIHostStateSyncActor(ComponentContext *context, IWorkQueueClock *clock = nullptr);
    ~VCIHostStateSyncActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The handling of one event with its status.
    NTSTATUS HandleSyncEvent(IEventBus *bus, IEvent *event);

    WorkQueue *Queue() const { return m_Queue; }

    // The work of one data dispatch and of one system-state report, on the
    // calling thread.
    static NTSTATUS RunDataDispatch(DispatchContext &context);
    static NTSTATUS RunSystemState(DispatchContext &context);

protected:
    // The store of a source, one reference for the actor (tests give theirs).
    virtual NTSTATUS OpenStore(ULONG classId, IEntityStateStore **store);

private:
    NTSTATUS ScheduleDataDispatch(DispatchContext *context, bool withSystemState);
    NTSTATUS ScheduleSystemState(DispatchContext *context);
    static void ProcessDataDispatch(void *context);
    static void ProcessSystemState(void *context);
    static void DestroyContext(void *context);
    static void Report(ULONG line, NTSTATUS status, ULONG source);

    std::map<ULONG, IEntityStateStore *> m_DispatchContextMap;
    bool m_MapCreated = false;
    IWorkQueueClock *m_Clock;
    WorkQueue *m_Queue = nullptr;
};

} // namespace VCI
