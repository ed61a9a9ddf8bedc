#pragma once
// UidState: the process-wide map from operating-system process ids to the
// UPIDs the probes give each process, and from UPIDs to process-tree ids.
//
// Only what the eBPF decoders need is built: the identity dispositions are a
// fixed table of the (field, event) pairs they use (the situational model's
// configuration is not part of this build), nothing persists, thread ids and
// accepted patterns are refused, and a retired UPID is forgotten without its
// ReapProcess event (the event is not built; that is logged once).

#include "core/config/event_ids.h"
#include "core/object.h"
#include "core/uid_state.h"

// A retired UPID stays resolvable until this many later retirements.
inline constexpr ULONG UID_REAP_RING_SIZE = 128;

// Pool tags of the map nodes.
enum : ULONG {
    QV_TAG_UPID_MAP = 1111,   // the pid and UPID trees
    QV_TAG_TREEID_MAP = 1112, // the UPID to tree-id tree
};

// The class-table factory of 0x3FD: the one instance, with a new reference.
NTSTATUS CreateUidStateInstance(ComponentContext *context, IObject **object);

// The pid a UPID is mapped to, through the instance when one exists:
// STATUS_NOT_FOUND when unknown or without an instance.
NTSTATUS UidStateLookupPid(IUidState *state, ULONG64 upid, ULONG64 *pid);
