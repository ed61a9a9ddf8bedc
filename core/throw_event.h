#pragma once
// IThrowEvent (class 0x4F1): the one way events are thrown. It throws a
// completed event, or builds one from a field list and throws it, on the
// active event bus; FastPopulateAndThrowEvent (core/event_throw.h) is its
// variadic form. Producers that fill an event field by field take their
// PopulateEvent from CreateEventPopulator and throw through IThrowEvent or
// ThrowCompletedEvent. One instance serves the process.

#include "core/object.h"

class IEvent;
class IEventBus;
class IPopulateEvent;

inline constexpr ULONG CLID_ThrowEvent = 0x4F1;
inline constexpr ULONG IID_IThrowEvent = 56000;

// Throw modes: at once, on the calling thread before the call returns
// (THROW_EVENT_NOW); every other mode queues behind the dispatch step being
// run (THROW_EVENT_QUEUED).
inline constexpr LONG THROW_EVENT_QUEUED = 0;
inline constexpr LONG THROW_EVENT_NOW = 1;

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

// *populate = a new PopulateEvent of the context's component model (null on
// failure), for a producer that fills the event itself. Not logged: the
// caller says what it was building.
NTSTATUS CreateEventPopulator(ComponentContext *context, IPopulateEvent **populate);

// CreateEventPopulator without the component manager's look-up: the
// PopulateEvent that the class table's row builds, for a producer that
// throws many events a second and has had its first populator from
// CreateEventPopulator (a table without the class never gets here). Not
// logged either.
NTSTATUS CreateEventPopulatorDirect(ComponentContext *context, IPopulateEvent **populate);

// Throws a completed event on the bus in the given mode; the bus takes over
// the event's reference. Both must be present (IThrowEvent::ThrowEvent
// checks them for callers that may lack one).
void ThrowCompletedEvent(LONG mode, IEventBus *bus, IEvent *event);
