#pragma once
// UidState: the process-wide map from operating-system process ids to the
// UPIDs the probes give each process, and from UPIDs to process-tree ids.
//
// The identity flags of a (field, event) pair come from the identity entries
// of the situational model's active configuration; while no model has
// committed one, a fixed table of the pairs the eBPF decoders use serves.
// Nothing persists, and thread ids and accepted patterns are refused. A UPID
// that the reap ring lets go is announced with a ReapProcess event on the
// active bus; its tree id goes with it at once only under the fixed table
// (a configuration's remove entry for the event takes it otherwise).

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

class SituationalModel;

// The model whose active configuration gives the identity flags (null: the
// fixed table). Each commit names its model; a model going away forgets
// itself when it is the one named.
void UidStateSetModel(SituationalModel *model);
void UidStateForgetModel(SituationalModel *model);

// The class-table factory of 0x3FD: the one instance, with a new reference.
NTSTATUS CreateUidStateInstance(ComponentContext *context, IObject **object);

// The pid a UPID is mapped to, through the instance when one exists:
// STATUS_NOT_FOUND when unknown or without an instance.
NTSTATUS UidStateLookupPid(IUidState *state, ULONG64 upid, ULONG64 *pid);
