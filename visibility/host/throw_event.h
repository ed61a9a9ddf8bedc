#pragma once
// IThrowEvent (class 0x4F1): throwing a completed event, or building one
// from a field list and throwing it, on the active event bus. One instance
// serves the process.

#include "core/object.h"

class IEvent;
class IEventBus;

inline constexpr ULONG CLID_ThrowEvent = 0x4F1;
inline constexpr ULONG IID_IThrowEvent = 56000;

// Throw modes: THROW_EVENT_NOW (1) dispatches on the calling thread before
// the call returns; any other mode queues when thrown during a dispatch
// (core/event_throw.h).

// One field of PopulateAndThrowEvent; a null value leaves the field out.
// Values are what IPopulateEvent::SetFieldData takes.
struct THROW_EVENT_FIELD {
    USHORT FieldId;
    const void *Value;
};

struct THROW_EVENT_FIELD_LIST {
    const THROW_EVENT_FIELD *Fields;
    ULONG Count;
};

class IThrowEvent : public virtual IObject {
public:
    // Takes over the event's reference; always STATUS_SUCCESS (a null bus
    // or event releases what there is and throws nothing).
    virtual NTSTATUS ThrowEvent(LONG mode, IEventBus *bus, IEvent *event) = 0;
    // Gets the active bus, builds the event and throws it. Failures of the
    // bus, the creation or a field are returned (nothing is thrown then).
    virtual NTSTATUS PopulateAndThrowEvent(LONG mode, ULONG eventId, const THROW_EVENT_FIELD_LIST *fields) = 0;

protected:
    ~IThrowEvent() = default;
};

// The class-table factory of 0x4F1.
NTSTATUS CreateThrowEventInstance(ComponentContext *context, IObject **object);
