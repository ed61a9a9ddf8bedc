#define QV_TRACE_FACILITY 3
#include "inventory/entities/batch_trigger.h"

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"

namespace VCI {

NTSTATUS SendEntityBatchTrigger(IEventBus *bus, ULONG source, ULONG batchType)
{
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating populate event: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER, bus, &event, ULONG{FIELD_BATCH_TYPE},
                                    &batchType, ULONG{FIELD_INVENTORY_SOURCE}, &source, ULONG{0});
    populate->Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error populating event: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_NOW, bus, event); // the bus takes over the event's reference
    return STATUS_SUCCESS;
}

} // namespace VCI
