// Process exit, session and process-group events. Order within one exit is
// fixed: the process event, then the UPIDs are forgotten, then the group
// and session ends, so their receivers may find the process already gone.

#define QV_TRACE_FACILITY 2
#include "bpf/events/process_exit.h"

#include <cstring>

#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/sm_query.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

namespace {

NTSTATUS GetBus(IBpfDecoderContext *sensor, IEventBus **bus)
{
    *bus = nullptr;
    NTSTATUS status = sensor != nullptr
                          ? sensor->GetActiveBus(bus)
                          : ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(bus));
    if (NT_SUCCESS(status) && *bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        *bus = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
    }
    return status;
}

// The common builder: the bus (the given one or the active one), the
// needed-check, the event, thrown at once through IThrowEvent.
NTSTATUS ThrowIdentityEvent(IBpfDecoderContext *sensor, IThrowEvent *thrower, IEventBus *givenBus, ULONG neededId,
                            ULONG eventId, const DecoderField *fields, ULONG count)
{
    // Only a bus asked for here is this call's to release.
    RefHolder<IEventBus> asked;
    IEventBus *bus = givenBus;
    if (bus == nullptr) {
        const NTSTATUS status = GetBus(sensor, asked.put());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        bus = asked.get();
    }
    NTSTATUS status = bus->IsEventNeeded(neededId);
    if (status == STATUS_EVENT_NEEDED) {
        IEvent *event = nullptr;
        status = BuildDecoderEvent(bus, eventId, fields, count, &event);
        if (NT_SUCCESS(status)) {
            if (thrower != nullptr) {
                thrower->ThrowEvent(THROW_EVENT_NOW, bus, event);
            } else {
                // No IThrowEvent in this process: the bus itself, the same mode.
                bus->ThrowEventNow(event);
            }
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

IThrowEvent *ThrowerOf(IBpfDecoderContext *sensor) { return sensor != nullptr ? sensor->ThrowEventService() : nullptr; }

} // namespace

NTSTATUS ThrowProcessTerminated(IBpfDecoderContext *sensor, ULONG64 upid, LONG pid, ULONG64 exitTime)
{
    const ULONG64 zero = 0;
    const LONG64 pid64 = pid;
    const DecoderField fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &exitTime}, {FIELD_CONTEXT_PROCESS_ID, &upid}, {FIELD_CONTEXT_RESERVED, &zero},
        {FIELD_PROCESS_UPID, &upid},           {FIELD_RAW_PROCESS_ID, &pid64},
    };
    return ThrowIdentityEvent(sensor, ThrowerOf(sensor), nullptr, EVENT_PROCESS_TERMINATED, EVENT_PROCESS_TERMINATED,
                              fields, 5);
}

NTSTATUS ThrowTerminateSession(IBpfDecoderContext *sensor, ULONG64 leaderUpid, ULONG64 exitTime)
{
    const DecoderField fields[] = {{FIELD_SESSION_UPID, &leaderUpid}, {FIELD_CONTEXT_TIME_STAMP, &exitTime}};
    return ThrowIdentityEvent(sensor, ThrowerOf(sensor), nullptr, EVENT_TERMINATE_SESSION, EVENT_TERMINATE_SESSION,
                              fields, 2);
}

NTSTATUS ThrowTerminateProcessGroup(IBpfDecoderContext *sensor, ULONG64 leaderUpid)
{
    const DecoderField fields[] = {{FIELD_PROCESS_GROUP_UPID, &leaderUpid}};
    return ThrowIdentityEvent(sensor, ThrowerOf(sensor), nullptr, EVENT_TERMINATE_PROCESS_GROUP,
                              EVENT_TERMINATE_PROCESS_GROUP, fields, 1);
}

NTSTATUS ThrowCreateSession(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 leaderUpid, ULONG64 sourceUpid)
{
    const DecoderField fields[] = {{FIELD_SESSION_UPID, &leaderUpid}, {FIELD_PARENT_PROCESS_UPID, &sourceUpid}};
    return ThrowIdentityEvent(sensor, ThrowerOf(sensor), bus, EVENT_CREATE_SESSION, EVENT_CREATE_SESSION, fields, 2);
}

NTSTATUS ThrowCreateProcessGroup(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 leaderUpid, ULONG64 sourceUpid)
{
    const DecoderField fields[] = {{FIELD_PROCESS_GROUP_UPID, &leaderUpid}, {FIELD_PARENT_PROCESS_UPID, &sourceUpid}};
    return ThrowIdentityEvent(sensor, ThrowerOf(sensor), bus, EVENT_CREATE_PROCESS_GROUP, EVENT_CREATE_PROCESS_GROUP,
                              fields, 2);
}

namespace {

NTSTATUS ForgetUid(USHORT fieldId, ULONG eventId, ULONG64 uid, ULONG64 processUpid)
{
    IUidState *uidState = IBpfDecoderContext::GetUidState();
    const NTSTATUS status = uidState != nullptr ? uidState->DeleteUid(fieldId, eventId, uid) : STATUS_NOT_FOUND;
    if (!NT_SUCCESS(status)) {
        // Not found: the process ended before its identity was recorded, an
        // ordinary race with short-lived processes.
        QV_TRACE(status == STATUS_NOT_FOUND ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING,
                 "DeleteUid failed with Uid %I64u: %!STATUS!",
                 static_cast<unsigned long long>(processUpid), status);
    }
    return status;
}

NTSTATUS HandleExit(IBpfDecoderContext *sensor, const DroppedExitRecord &exit)
{
    NTSTATUS result = STATUS_SUCCESS;
    const ULONG64 exitTime = UnixNsToFileTime(exit.EndTimeRealNs);
    if ((exit.Flags & BPF_EXIT_PROCESS) != 0) {
        result = ThrowProcessTerminated(sensor, exit.Upid, exit.Pid, exitTime);
    }
    const bool leads = (exit.Flags & (BPF_EXIT_GROUP | BPF_EXIT_SESSION)) != 0;
    if ((exit.Flags & BPF_EXIT_NO_AUTO_REAP) == 0) {
        // A model that cannot forget a UPID is warned about, not the record failed.
        (void)ForgetUid(FIELD_PROCESS_UPID, EVENT_PROCESS_TERMINATED, exit.Upid, exit.Upid);
        result = STATUS_SUCCESS;
        if (leads && exit.LeaderUpid != exit.Upid) {
            if ((exit.Flags & BPF_EXIT_SESSION) != 0) {
                (void)ForgetUid(FIELD_SESSION_UPID, EVENT_TERMINATE_SESSION, exit.LeaderUpid, exit.Upid);
            } else {
                (void)ForgetUid(FIELD_PROCESS_GROUP_UPID, EVENT_TERMINATE_PROCESS_GROUP, exit.LeaderUpid, exit.Upid);
            }
        }
    }
    if (!leads) {
        return result;
    }
    if ((exit.Flags & BPF_EXIT_GROUP) != 0) {
        result = ThrowTerminateProcessGroup(sensor, exit.LeaderUpid);
        if (!NT_SUCCESS(result)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send TerminateProcessGroup Uid %I64u: %!STATUS!",
                     static_cast<unsigned long long>(exit.Upid), result);
        }
    }
    if ((exit.Flags & BPF_EXIT_SESSION) != 0) {
        result = ThrowTerminateSession(sensor, exit.LeaderUpid, exitTime);
        if (!NT_SUCCESS(result)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send TerminateSession Uid %I64u: %!STATUS!",
                     static_cast<unsigned long long>(exit.Upid), result);
        }
    }
    return result;
}

} // namespace

NTSTATUS HandleExitMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    // The dispatcher checked the minimum size; the recovered exits come as
    // the same 32 bytes.
    if (payloadSize < sizeof(DroppedExitRecord)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EXIT payload of %lu bytes is too short", static_cast<unsigned long>(payloadSize));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    DroppedExitRecord exit{};
    memcpy(&exit, payload, sizeof(exit));
    return HandleExit(sensor, exit);
}

NTSTATUS HandleDroppedExit(const DroppedExitRecord *record, IBpfDecoderContext *sensor)
{
    if (sensor == nullptr || record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return HandleExit(sensor, *record);
}

NTSTATUS HandleSetIdMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                            ULONG)
{
    constexpr ULONG64 kPayload = sizeof(sarnel_msg_setid_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < kPayload) {
        // Without the whole payload there is no sequence number to acknowledge.
        QV_TRACE(TRACE_LEVEL_ERROR, "SETID payload of %lu bytes is too short", static_cast<unsigned long>(payloadSize));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_setid_t record{};
    memcpy(reinterpret_cast<UCHAR *>(&record) + sizeof(sarnel_msg_header_t), payload, kPayload);

    NTSTATUS result = STATUS_SUCCESS;
    const bool newSession = (record.setid_flags & SARNEL_SETID_NEW_SESSION) != 0;
    const bool newGroup = (record.setid_flags & SARNEL_SETID_NEW_PROCESS_GROUP) != 0;
    RefHolder<IEventBus> bus;
    if (newSession || newGroup) {
        result = GetBus(sensor, bus.put());
    }
    if (bus && sensor->GetRootExclusionProcessId(record.upid) == 0) {
        if (newSession) {
            result = ThrowCreateSession(sensor, bus.get(), record.upid, record.upid);
            if (!NT_SUCCESS(result)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send CreateSession PID %d, Uid %I64u, Source %I64u: %!STATUS!",
                         record.pid, static_cast<unsigned long long>(record.upid),
                         static_cast<unsigned long long>(record.upid), result);
            }
        }
        if (newGroup) {
            result = ThrowCreateProcessGroup(sensor, bus.get(), record.upid, record.upid);
            if (!NT_SUCCESS(result)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to send CreateProcessGroup PID %d, Uid %I64u, Source %I64u: %!STATUS!", record.pid,
                         static_cast<unsigned long long>(record.upid), static_cast<unsigned long long>(record.upid),
                         result);
            }
        }
    }
    // Acknowledged whatever happened above: the loader recovers dropped
    // exits only once the ring's consumed number has passed theirs.
    sensor->AcknowledgeSequence(ringIndex, record.ringbuf_seqno);
    return result;
}
