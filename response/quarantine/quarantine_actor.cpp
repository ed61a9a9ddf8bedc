// The quarantine actor: requests in, store operations, state reports out.

#define QV_TRACE_FACILITY 13

#include "response/quarantine/quarantine_actor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/canonical_path.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"

namespace {

constexpr USHORT kQuarantineEvent = 696;
constexpr USHORT kActionEvent = 1820;
constexpr USHORT kRundownEvent = 705;

// Fields a QuarantinedFile carries over from its request.
constexpr USHORT kCarriedFields[] = {FIELD_QUARANTINE_CARRIED_VALUE, FIELD_CONTEXT_TIME_STAMP, FIELD_CONTEXT_PROCESS_ID,
                                     FIELD_CONTEXT_RESERVED,         FIELD_PROCESS_TREE_ID,    FIELD_REQUEST_ID,
                                     FIELD_QUARANTINE_CARRIED_ID,    FIELD_TAGS_ENTRY_VALUE};

struct Field {
    USHORT Id;
    const void *Value;
};

// Builds the event in the bus's context and throws it behind the request.
NTSTATUS Throw(IEventBus *bus, ULONG eventId, const Field *fields, ULONG count, const char *createFailure,
               const char *populateFailure)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, createFailure, status);
        return status;
    }
    status = populate->InitializeEvent(eventId, bus);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        if (fields[i].Value != nullptr) {
            status = populate->SetFieldData(fields[i].Id, fields[i].Value);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, populateFailure, status);
        return status;
    }
    bus->ThrowEvent(event);
    return STATUS_SUCCESS;
}

NTSTATUS ThrowActionResult(IEventBus *bus, IEvent *request, ULONG targetState, NTSTATUS result)
{
    const ULONG status = static_cast<ULONG>(result);
    const Field fields[] = {{FIELD_SHA256_DIGEST, request->GetFieldData(FIELD_SHA256_DIGEST)},
                            {FIELD_QUARANTINE_FILE_STATE, &targetState},
                            {FIELD_STATUS, &status},
                            {FIELD_REQUEST_ID, request->GetFieldData(FIELD_REQUEST_ID)}};
    return Throw(bus, EVENT_QUARANTINE_ACTION_RESULT, fields, 4,
                 "Could not create PopulateEvent for sending QuarantineActionResult: %!STATUS!",
                 "Could not populate QuarantineActionResult event: %!STATUS!");
}

// Owner, group and mode of the file as three little-endian u32 values.
NTSTATUS ReadAttributes(PCUNICODE_STRING path, UCHAR attributes[QUARANTINE_ATTRIBUTES_SIZE])
{
    int fd = -1;
    NTSTATUS status = QvOpenFile(path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open file to quarantine %!STATUS!", status);
        return status;
    }
    QV_FILE_OWNERSHIP ownership{};
    status = QvQueryFileInformation(fd, &ownership);
    close(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get file attributes for quarantine %!STATUS!", status);
        return status;
    }
    const ULONG values[3] = {ownership.OwnerUserId, ownership.OwnerGroupId, ownership.Mode};
    memcpy(attributes, values, sizeof(values));
    return STATUS_SUCCESS;
}

} // namespace

void QuarantineActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    if (dispatchInfo == nullptr || event == nullptr) {
        return;
    }
    IEventBus *bus = dispatchInfo->Bus;
    const ULONG eventId = event->GetEventId();
    NTSTATUS status;
    switch (eventId & 0xFFFF) {
    case kRundownEvent:
        status = Rundown(bus, cookie);
        break;
    case kActionEvent:
        status = ActionRequest(bus, event);
        break;
    case kQuarantineEvent:
        status = QuarantineRequest(bus, event);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event 0x%x", eventId);
        return;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error processing event 0x%x, %!STATUS!", eventId, status);
    }
}

NTSTATUS QuarantineActor::QuarantineRequest(IEventBus *bus, IEvent *event)
{
    const auto *digest = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST));
    if (digest == nullptr || digest->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get SHA256 Hash Data");
        return STATUS_UNSUCCESSFUL;
    }
    // The record and the copy's name hold exactly 32 digest bytes.
    if (digest->Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SHA256 Hash Data of %u bytes", digest->Size);
        return STATUS_INVALID_PARAMETER;
    }
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_QUARANTINE_NORMALIZED_FILE_NAME));
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not have a normalized name");
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING expanded{};
    PCUNICODE_STRING path = name;
    NTSTATUS status = ExpandPath(name, &expanded);
    if (NT_SUCCESS(status)) {
        path = &expanded;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't expand quarantine path: %!STATUS!", status);
    }
    UCHAR attributes[QUARANTINE_ATTRIBUTES_SIZE];
    status = ReadAttributes(path, attributes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain file attributes. %!STATUS!", status);
        RtlFreeUnicodeString(&expanded);
        return STATUS_SUCCESS;
    }
    const SIZED_BUFFER blob{QUARANTINE_ATTRIBUTES_SIZE, attributes};
    QuarantinedFileRecord *record = nullptr;
    USHORT code = 0;
    status = QuarantineFile(path, digest->Data, CLID_QuarantineActor, &record, &code, &blob);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to QuarantineFile failed with %!STATUS!", status);
        RtlFreeUnicodeString(&expanded);
        return STATUS_SUCCESS;
    }
    const ULONG result = static_cast<ULONG>(status);
    Field fields[16];
    ULONG count = 0;
    fields[count++] = {FIELD_SHA256_DIGEST, digest};
    fields[count++] = {FIELD_IMAGE_FILE_NAME, path};
    for (USHORT id : kCarriedFields) {
        fields[count++] = {id, event->GetFieldData(id)};
    }
    fields[count++] = {FIELD_STATUS, &result};
    fields[count++] = {FIELD_QUARANTINE_RESULT_CODE, &code};
    status = Throw(bus, EVENT_QUARANTINED_FILE, fields, count,
                   "Could not create PopulateEvent for QuarantinedFile: %!STATUS!",
                   "Could not populate QuarantinedFile event: %!STATUS!");
    RtlFreeUnicodeString(&expanded);
    const NTSTATUS thrown = ThrowFileState(bus, record);
    FreeQuarantinedFileList(record);
    return NT_SUCCESS(status) ? thrown : status;
}

NTSTATUS QuarantineActor::ActionRequest(IEventBus *bus, IEvent *event)
{
    const auto *action = static_cast<const ULONG *>(event->GetFieldData(FIELD_QUARANTINED_FILE_ACTION));
    const auto *digest = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST));
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get QuarantinedFileAction field");
    } else if (digest == nullptr || digest->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get SHA256HashData field");
    } else if (*action < QUARANTINE_ACTION_RELEASE || *action > QUARANTINE_ACTION_ALLOW) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unrecognized quarantine file action: 0x%x", *action);
    } else if (digest->Size != SHA256_DIGEST_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SHA256 Hash Data of %u bytes", digest->Size);
    }
    if (action == nullptr || digest == nullptr || digest->Data == nullptr || *action < QUARANTINE_ACTION_RELEASE ||
        *action > QUARANTINE_ACTION_ALLOW || digest->Size != SHA256_DIGEST_SIZE) {
        (void)ThrowActionResult(bus, event, 0, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG target = *action == QUARANTINE_ACTION_RELEASE  ? QUARANTINE_STATE_RELEASED
                         : *action == QUARANTINE_ACTION_DELETE ? QUARANTINE_STATE_DELETED
                                                               : QUARANTINE_STATE_ALLOWED;
    QuarantinedFileRecord *list = nullptr;
    NTSTATUS status = GetQuarantinedFiles(digest->Data, nullptr, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get quarantined files: %!STATUS!", status);
    } else if (list == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Action on non-existent hash!");
        status = STATUS_INVALID_PARAMETER;
    } else {
        switch (*action) {
        case QUARANTINE_ACTION_RELEASE:
            status = ReleaseQuarantinedFiles(list);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not release any/all quarantined files: %!STATUS!", status);
            }
            break;
        case QUARANTINE_ACTION_DELETE:
            status = DeleteQuarantinedFiles(list);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not delete any/all quarantined files: %!STATUS!", status);
            }
            break;
        default:
            status = AllowQuarantinedFiles(list);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error whitelisting files, suppressing: %!STATUS!", status);
                status = STATUS_SUCCESS;
            }
            break;
        }
        for (QuarantinedFileRecord *r = list; r != nullptr; r = NextQuarantinedFileRecord(list, r)) {
            const NTSTATUS thrown = ThrowFileState(bus, r);
            if (!NT_SUCCESS(thrown)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't throw qfs event, ignoring: %!STATUS!", thrown);
            }
        }
        FreeQuarantinedFileList(list);
    }
    const NTSTATUS thrown = ThrowActionResult(bus, event, target, status);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw action result event: %!STATUS!", thrown);
    }
    return status;
}

NTSTATUS QuarantineActor::Rundown(IEventBus *bus, ULONG dispatchValue)
{
    const ULONG64 age = dispatchValue != 0 ? QUARANTINE_PURGE_AGE_LONG : QUARANTINE_PURGE_AGE_SHORT;
    QuarantinedFileRecord *purge = nullptr;
    NTSTATUS status = GetQuarantinedFiles(nullptr, &age, &purge);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not get quarantine purge list: %!STATUS!", status);
    } else if (purge != nullptr) {
        status = PurgeQuarantinedFiles(purge);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not purge quarantine: %!STATUS!", status);
        }
        status = ThrowFileStates(bus, purge);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not send all file states for purge: %!STATUS!", status);
        }
    }
    QuarantinedFileRecord *all = nullptr;
    status = GetQuarantinedFiles(nullptr, nullptr, &all);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get quarantine file list: %!STATUS!", status);
    } else {
        status = ThrowFileStates(bus, all);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not send all file states for rundown: %!STATUS!", status);
        }
    }
    FreeQuarantinedFileList(purge);
    FreeQuarantinedFileList(all);
    return status;
}

NTSTATUS QuarantineActor::ThrowFileState(IEventBus *bus, const QuarantinedFileRecord *record)
{
    const ULONG state = record->State;
    const ULONG status = static_cast<ULONG>(record->Status);
    const ULONG64 time = record->StateTime;
    const USHORT code = record->ResultCode;
    const Field fields[] = {{FIELD_SHA256_DIGEST, &record->Sha256},
                            {FIELD_IMAGE_FILE_NAME, &record->FileName},
                            {FIELD_QUARANTINE_COPY_PATH, &record->CopyPath},
                            {FIELD_QUARANTINE_FILE_STATE, &state},
                            {FIELD_STATUS, &status},
                            {FIELD_CONTEXT_TIME_STAMP, &time},
                            {FIELD_QUARANTINE_RESULT_CODE, &code}};
    return Throw(bus, EVENT_QUARANTINED_FILE_STATE, fields, 7,
                 "Could not create PopulateEvent for sending QuarantinedFileState: %!STATUS!",
                 "Could not populate QuarantinedFileState event: %!STATUS!");
}

NTSTATUS QuarantineActor::ThrowFileStates(IEventBus *bus, QuarantinedFileRecord *records)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (QuarantinedFileRecord *r = records; r != nullptr; r = NextQuarantinedFileRecord(records, r)) {
        const NTSTATUS status = ThrowFileState(bus, r);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Could not throw a QuarantinedFileStateEvent: %!STATUS!", status);
            if (NT_SUCCESS(result)) {
                result = status;
            }
        }
    }
    return result;
}

NTSTATUS CreateQuarantineActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) QuarantineActor(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate quarantine actor.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = &static_cast<IEventReceiver &>(*actor);
    return STATUS_SUCCESS;
}
