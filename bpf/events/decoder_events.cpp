// The decoders' event builder.

#include "bpf/events/decoder_events.h"

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

NTSTATUS BuildDecoderEvent(IEventBus *bus, ULONG eventId, const DecoderField *fields, ULONG count, IEvent **event)
{
    *event = nullptr;
    // Sized for the copies of the fields' strings and buffers, so that they
    // lie in the event's own block.
    ULONG64 storage = 0;
    const EncodePlan *plan = PopulateEvent::KeptPlan(bus, eventId);
    for (ULONG i = 0; i < count; ++i) {
        storage += PopulateEvent::StorageForValue(plan, bus, fields[i].Id, fields[i].Value);
    }
    PopulateEvent *sized = PopulateEvent::CreateSized(eventId, bus, storage);
    RefHolder<IPopulateEvent> populate(sized);
    NTSTATUS status = STATUS_SUCCESS;
    if (sized == nullptr) {
        status = CreateEventPopulator(bus->GetContext(), populate.put());
        if (!NT_SUCCESS(status) || !populate) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
            return status;
        }
        status = populate->InitializeEvent(eventId, bus);
    }
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        if (fields[i].Value != nullptr) {
            status = populate->SetFieldData(fields[i].Id, fields[i].Value);
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate event: %!STATUS!", status);
        *event = nullptr;
    }
    return status;
}
