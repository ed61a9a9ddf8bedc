#pragma once
// The bytes of an event field as the situational model keys and stores them:
// a buffer field's bytes, a UTF-16 string's bytes, the 8-byte reference of a
// tag or context collection, a custom constant's counted bytes, else the
// value with the bus's length for its type.

#include "runtime/base/ntstatus.h"

class IEvent;
class IEventBus;

struct SM_EVENT_VALUE {
    const void *Data;
    ULONG Length;
    USHORT Type;
};

// STATUS_NOT_FOUND when the event lacks the field, STATUS_UNKNOWN_FIELD when
// the bus does not know it or gives its type no length.
NTSTATUS SmGetEventValue(IEventBus *bus, IEvent *event, USHORT fieldId, SM_EVENT_VALUE *value);
