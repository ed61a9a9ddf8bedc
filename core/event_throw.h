#pragma once
// Building and throwing an event with fixed fields in one call, and the
// single text a string field carries when it holds a list of strings.

#include "core/event.h"
#include "core/throw_event.h"
#include "runtime/base/referenced.h"

class IEventBus;

// The variadic form of IThrowEvent::PopulateAndThrowEvent on a given bus
// (modes as there). Creates a PopulateEvent in the bus's component context, sets the
// (field id, value pointer) pairs ended by a 0 field id, completes it and
// throws it; values are passed as IPopulateEvent::SetFieldData takes them.
// An event that fails to fill or complete is released, never thrown. A null
// bus gives STATUS_INVALID_PARAMETER.
NTSTATUS FastPopulateAndThrowEvent(LONG mode, ULONG eventId, IEventBus *bus, ...);

// A list of referenced strings as its owner holds it: the count, then the
// item array. Items may be null.
struct REFERENCED_STRING_LIST {
    ULONG64 Count;
    ReferencedUnicodeString *const *Items;
};

// *result = a new inline-buffer string (free it with FreeUnicodeString) with
// the entries joined by "|", "%" written "%25" and "|" written "%7c" inside an
// entry; a separator goes before every present entry but the one at index 0.
// With lowerCase the whole text is lowered (ASCII only). *result stays null on
// failure: STATUS_INTEGER_OVERFLOW when the text cannot be a UNICODE_STRING,
// STATUS_INDEX_OUT_OF_BOUNDS for an entry whose Length its buffer cannot hold.
NTSTATUS ToStringEncodedListFieldValue(const REFERENCED_STRING_LIST *list, PUNICODE_STRING *result,
                                       UCHAR lowerCase);
