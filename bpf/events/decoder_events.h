#pragma once
// What the process, container and shell decoders share to build an event:
// a PopulateEvent in the bus's context filled from a field list (a null
// value leaves the field out) and completed, ready for IThrowEvent.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IEvent;
class IEventBus;

struct DecoderField {
    USHORT Id;
    const void *Value;
};

// 100-ns units since 1601-01-01 from nanoseconds since 1970-01-01.
inline constexpr ULONG64 UnixNsToFileTime(ULONG64 ns) { return ns / 100 + 116444736000000000ull; }

// Failures are logged ("Could not create PopulateEvent: %!STATUS!",
// "Could not FastPopulate event: %!STATUS!") and returned; *event is then null.
NTSTATUS BuildDecoderEvent(IEventBus *bus, ULONG eventId, const DecoderField *fields, ULONG count, IEvent **event);
