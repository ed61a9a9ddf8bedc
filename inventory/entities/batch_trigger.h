#pragma once
// The announcement that a source's inventory scan has finished, thrown at
// once on the caller's thread so the host-state sync sends that source's
// entity states.

#include "core/event_bus.h"

namespace VCI {

// Builds GlintwardEntityBatchTrigger {BatchType, InventorySource} in the
// bus's context and throws it now. The dispatch's own failures are not
// reported; creation and population failures are returned, nothing thrown.
NTSTATUS SendEntityBatchTrigger(IEventBus *bus, ULONG source, ULONG batchType);

} // namespace VCI
