// KillProcessActor: request handling and replies.

#define QV_TRACE_FACILITY 13

#include "response/actions/kill_process_actor.h"

#include <signal.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/ibpf_loader.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "response/actions/process_signal.h"
#include "runtime/base/trace.h"
#include "runtime/tables/resizable_hash_table.h"

namespace {

// The local request's pattern id shares field 74 with the tags entry value.
constexpr USHORT kFieldPatternId = FIELD_TAGS_ENTRY_VALUE;
// The request's event UUID, set beside the reply's common fields.
constexpr USHORT kFieldEventUuid = FIELD_EVENT_UUID;
// What a local reply copies from its request after the common fields, in
// order; a field the request lacks stays out of the reply.
constexpr USHORT kLocalReplyCopies[] = {
    kFieldPatternId, 737, 757, FIELD_TEMPLATE_INSTANCE_ID, 745, 1353, FIELD_TEMPLATE_ID, FIELD_SESSION_UPID};

NTSTATUS CopyField(IPopulateEvent *populate, IEvent *request, USHORT field)
{
    const void *value = request->GetFieldData(field);
    return value != nullptr ? populate->SetFieldData(field, value) : STATUS_SUCCESS;
}

} // namespace

KillProcessActor::KillProcessActor(ComponentContext *context, IBpfMaps *maps) : Actor(context), m_Maps(maps) {}

KillProcessActor::~KillProcessActor()
{
    if (m_Maps != nullptr) {
        m_Maps->Release();
    }
    if (m_UidState != nullptr) {
        m_UidState->Release();
    }
}

NTSTATUS KillProcessActor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IInterfaceReceiver) {
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS KillProcessActor::Initialize()
{
    if (m_Maps != nullptr) {
        return STATUS_SUCCESS;
    }
    void *maps = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfMaps, &maps);
    if (NT_SUCCESS(status) && maps == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Maps class: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    m_Maps = static_cast<IBpfMaps *>(maps);
    return STATUS_SUCCESS;
}

NTSTATUS KillProcessActor::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_UidState || interfaceId != IID_IUidState || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected class / interface: %I64x %I64x", ULONG64{classId},
                 ULONG64{interfaceId});
        return STATUS_INVALID_PARAMETER;
    }
    auto *state = static_cast<IUidState *>(interfacePointer);
    if (m_UidState == state) {
        return STATUS_SUCCESS;
    }
    state->AddRef();
    if (m_UidState != nullptr) {
        m_UidState->Release();
    }
    m_UidState = state;
    return STATUS_SUCCESS;
}

void KillProcessActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG id = event->GetEventId();
    const bool local = id == EVENT_LOCAL_KILL_PROCESS_REQUEST;
    if (!local && id != EVENT_KILL_PROCESS_REQUEST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event to KillProcessActor");
        return;
    }
    if (local && event->GetFieldData(kFieldPatternId) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LocalKillProcessRequest requires a PatternId.");
        return;
    }
    const auto *upidField = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_PROCESS_UPID));
    if (upidField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't get target process id");
        return;
    }
    const ULONG64 upid = *upidField;
    const auto *noKillField = static_cast<const UCHAR *>(event->GetFieldData(FIELD_KILL_PROCESS_NO_KILL));
    const UCHAR noKill = noKillField != nullptr ? *noKillField : 0;

    NTSTATUS status = STATUS_NOT_FOUND;
    UID_LOOKUP_RESULT found{};
    if (m_UidState != nullptr) {
        status = m_UidState->LookupUid(UID_CLASS_UPID, upid, &found);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Can't get Id from Uid %I64u: %!STATUS!", upid, status);
        }
    }
    if (NT_SUCCESS(status)) {
        const PROCESS_REFERENCE process{static_cast<LONG>(found.Key), upid};
        if (IsProtectedProcess(process.Pid)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to kill critical process");
            status = STATUS_CRITICAL_PROCESS;
        } else if (noKill == 0) {
            status = SendSignal(m_Maps, process, SIGKILL);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Can't send signal to id %d", static_cast<int>(process.Pid));
            }
        } else {
            status = STATUS_SUCCESS;
        }
    }
    status = Reply(dispatchInfo->Bus, event, local, upid, status, noKill);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send reply: %!STATUS!", status);
    }
}

NTSTATUS KillProcessActor::Reply(IEventBus *bus, IEvent *request, bool local, ULONG64 upid, NTSTATUS result,
                                 UCHAR noKill)
{
    const ULONG replyId = local ? EVENT_LOCAL_KILL_PROCESS_REPLY : EVENT_KILL_PROCESS_REPLY;
    if (!local && bus->IsEventNeeded(replyId) != STATUS_EVENT_NEEDED) {
        return STATUS_SUCCESS;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (NT_SUCCESS(status) && populate == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(replyId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType failed: %!STATUS!", status);
        populate->Release();
        return status;
    }
    const ULONG64 now = RhtQuerySystemTime();
    const ULONG code = static_cast<ULONG>(result);
    status = populate->SetFieldData(FIELD_PROCESS_UPID, &upid);
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_CONTEXT_TIME_STAMP, &now);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_STATUS, &code);
    }
    if (!local) {
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_KILL_PROCESS_NO_KILL, &noKill);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set response fields: %!STATUS!", status);
        }
    } else {
        if (NT_SUCCESS(status)) {
            status = CopyField(populate, request, kFieldEventUuid);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Common SetFields failed: %!STATUS!", status);
        } else {
            // The detection's own fields go back with the reply so that the
            // cloud can tie it to the detection that asked.
            for (const USHORT field : kLocalReplyCopies) {
                status = CopyField(populate, request, field);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set Local reply fields: %!STATUS!", status);
                    break;
                }
            }
        }
    }
    IEvent *reply = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&reply, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete fast populate event: %!STATUS!", status);
        }
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bus->ThrowEvent(reply);
    return STATUS_SUCCESS;
}

NTSTATUS CreateKillProcessActor(ComponentContext *context, IObject **object)
{
    return CreateInitialized<KillProcessActor>(context, object);
}
