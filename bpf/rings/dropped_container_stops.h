#pragma once
// Container cgroup removals whose CONTAINER_CGROUP record could not be sent
// wait in dropped_container_stop_entries (key: the cgroup's kernfs id, so
// that one process removing several containers keeps them all) until the
// consumer has passed the place the record would have had on its ring; the
// loader's periodic work then hands them to the registered handler and
// deletes them. A due entry leaves the map whatever the handler answers: a
// handler that refuses an entry refuses it again, and entries kept for that
// would fill the 250 places and lose every later stop.

#include "bpf/rings/dropped_exits.h"
#include "core/bpf_ring_types.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"


inline constexpr ULONG DROPPED_CONTAINER_STOP_BATCH = 250;

struct DroppedContainerStopPass {
  ULONG64 Seen;    // entries looked at
  ULONG64 Handled; // handed to the handler with success
  ULONG64 Failed;  // handed to the handler, which failed
  ULONG64 Pending; // not yet due, or no handler: left in the map
};

// One pass: one batch lookup of up to 250 entries; the due ones go to the
// handler and are then deleted in one batch. An entry is due when its ring
// is idle (see DroppedExitRings), its number is not above the ring's
// consumed number, or its ring index is outside the ring count. Without a
// handler nothing is deleted. Returns the lookup's or the delete's failure.
NTSTATUS ProcessDroppedContainerStops(int mapFd, const DroppedExitRings &rings,
                                      DroppedContainerStopHandler handler,
                                      void *context,
                                      DroppedContainerStopPass *pass);
