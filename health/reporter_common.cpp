// What the health and telemetry reporters share; see reporter_common.h.

#include "health/reporter_common.h"

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"

NTSTATUS OpenReporterQueues(ComponentContext *context, const char *workerName, QUEUE_PROCESS_ROUTINE routine,
                            void *routineContext, Queue **worker, IWorkQueue **timers, IObject **createdTimers)
{
    NTSTATUS status = Queue::Create(workerName, routine, 1, 0, 0, routineContext, worker);
    if (!NT_SUCCESS(status)) {
        *worker = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create queue: %!STATUS!", status);
        return status;
    }
    if (*timers != nullptr) {
        return STATUS_SUCCESS;
    }
    void *view = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_WorkQueuePassive, IID_IWorkQueue, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create WorkQueue: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *shared = static_cast<IWorkQueueObject *>(view);
    *timers = shared;
    *createdTimers = shared;
    return STATUS_SUCCESS;
}

NTSTATUS CreateTimer(IWorkQueue *queue, WORK_ROUTINE_WITH_HANDLE routine, void *context, WORK_ITEM_HANDLE *item,
                     const char *failure)
{
    const NTSTATUS status = queue->CreateWorkItem(routine, nullptr, context, item);
    if (!NT_SUCCESS(status)) {
        *item = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
    }
    return status;
}

NTSTATUS ActivateTimer(IWorkQueue *queue, WORK_ITEM_HANDLE item, ULONG delayMs)
{
    const NTSTATUS status = queue->ActivateWorkItem(item, delayMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate work item: %!STATUS!", status);
    }
    return status;
}

bool ReadSystemTag(IEvent *event, ULONG64 tag, bool *present)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
    if (field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event is missing tag collection field");
        return false;
    }
    if (*field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event has null tag collection");
        return false;
    }
    *present = (*field)->ContainsTag(&tag);
    return true;
}
