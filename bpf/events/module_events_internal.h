#pragma once
// What the module-family decoders share: one throw over the sensor's bus.

#include "bpf/events/decoder_events.h"

class IBpfDecoderContext;

// Builds the event when the bus needs it and throws it through IThrowEvent
// (the bus itself when the class is absent) in the given mode. A bus that
// does not need the event gives its answer, a success.
NTSTATUS ThrowModuleFamilyEvent(IBpfDecoderContext *sensor, LONG mode, ULONG eventId, const DecoderField *fields,
                                ULONG count);
