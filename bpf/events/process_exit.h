#pragma once
// Process exits (EXIT records and the exits the loader recovers from
// dropped_exits), session and process-group starts without an exec (SETID),
// the session and group events the exec path shares, and the process
// rundown's two notifications. The handlers keep no state; the identity
// events are dispatched at once (mode 1) so receivers see record order.

#include "bpf/rings/dropped_exits.h"
#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IEventBus;
class IThrowEvent;

// Kind handlers (the dispatcher's rows for EXIT and SETID).
NTSTATUS HandleExitMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);
NTSTATUS HandleSetIdMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                            ULONG kind);
// The exit handler for a recovered exit; STATUS_INVALID_PARAMETER without a sensor.
NTSTATUS HandleDroppedExit(const DroppedExitRecord *record, IBpfDecoderContext *sensor);

// The builders; a null bus means the active one. An event the bus does not
// need is not built and the bus's answer is returned.
NTSTATUS ThrowProcessTerminated(IBpfDecoderContext *sensor, ULONG64 upid, LONG pid, ULONG64 exitTime);
NTSTATUS ThrowTerminateSession(IBpfDecoderContext *sensor, ULONG64 leaderUpid, ULONG64 exitTime);
NTSTATUS ThrowTerminateProcessGroup(IBpfDecoderContext *sensor, ULONG64 leaderUpid);
NTSTATUS ThrowCreateSession(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 leaderUpid, ULONG64 sourceUpid);
NTSTATUS ThrowCreateProcessGroup(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 leaderUpid, ULONG64 sourceUpid);
