#pragma once
// Events built in one call from a handful of known fields, for components
// that throw the same event many times a second. The layout and the field
// data come from the bus's decode plan of the event (made and kept on first
// use, as the decoder does), so no field is looked up on the bus per event.

#include "runtime/base/ntstatus.h"

class IEvent;
class IEventBus;
struct ComponentContext;

struct PLANNED_FIELD {
    USHORT FieldId;
    const void *Value; // as SetFieldData takes it
    // Value is the address of an IContextCollection pointer whose reference
    // a planned event takes over: kept by its slot, or released, in every
    // case once *planned is true.
    bool Adopted = false;
};

// What a new PopulateEvent of the context gives for InitializeEvent(eventId,
// bus), SetFieldData of each field in order (stopping at the first failure)
// and CompleteEvent(mode): the same status, traces and completed event (one
// reference for the caller, *event untouched on failure). *planned is false,
// with nothing done, when the bus keeps no plans or the event's layout has
// no plan (a layout field without field data): the caller then builds the
// event through IPopulateEvent, whose steps report what went wrong.
// Defined beside the codec's plans (event_codec.cpp).
NTSTATUS PopulatePlannedEvent(ComponentContext *context, IEventBus *bus, ULONG eventId, const PLANNED_FIELD *fields,
                              ULONG count, ULONG mode, IEvent **event, bool *planned);
