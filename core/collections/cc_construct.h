#pragma once
// One-call construction of context collections: an empty collection of a
// format, a writable copy of a collection, one value appended by win type,
// and the event context collection of an event.

#include "core/collections/cc_interfaces.h"

class CcPopulateCollection;
class IEvent;

// A new writable collection of the format in ctx. The out value is untouched
// on failure.
NTSTATUS CreateContextCollectionWithFormat(ComponentContext *ctx, ULONG64 formatId, IPopulateCollection **collection);

// A new writable copy of source. Once the out value is set the caller owns
// it, also when the copy fails.
NTSTATUS CreatePopulateCollectionFromCollection(ComponentContext *ctx, IContextCollection *source,
                                                IPopulateCollection **collection);

// Appends value to the label as an element of winType: a sized buffer for 11
// and 20, UTF-16 text for 17 (Size is the byte length), else Data points at
// the raw value. Win type 4 is refused (no context for views).
NTSTATUS SetCollectionElementByLabel(const SIZED_BUFFER *value, USHORT label, IPopulateCollection *target,
                                     USHORT winType);

// The completed event context collection of an event: the event format of
// its id, every set field appended to its label. event is the event object
// (its component context is used), fields its IEvent.
NTSTATUS EventToContextCollection(IObject *event, IEvent *fields, IContextCollection **collection);

// The steps of the two calls above once the format and a populate object are
// there (created: the populate object's creation status), shared with
// CcFormatCache so that both give the same results and traces. Both take
// over populate; neither releases format.
NTSTATUS CcSetCreatedFormat(ULONG64 formatId, IContextCollectionFormat *format, NTSTATUS created,
                            IPopulateCollection *populate, IPopulateCollection **collection);
// own: populate as this library's own class, when it is (its appends and
// completion take shorter ways to the same results), else null. formatSet:
// populate already has format (an emptied collection of it).
NTSTATUS CcCompleteEventCollection(ComponentContext *ctx, IEvent *fields, IContextCollectionFormat *format,
                                   NTSTATUS created, IPopulateCollection *populate, IContextCollection **collection,
                                   CcPopulateCollection *own = nullptr, bool formatSet = false);

// Index slots of the selector evaluators: position is 1-based (callers
// guarantee it is at least 1).
USHORT GetIndexSlot(const USHORT *slots, USHORT position);
void SetIndexSlot(USHORT *slots, USHORT position, USHORT value);
