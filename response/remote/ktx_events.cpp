// Response events of remote-response requests.

#define QV_TRACE_FACILITY 13

#include "response/remote/ktx_events.h"

#include <cstdio>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/tables/resizable_hash_table.h"
#include "runtime/text/strings.h"

namespace {

// The response's error code and message share fields 66 and 63 with the
// download failure's.
constexpr USHORT kFieldErrorCode = FIELD_DOWNLOAD_FAILURE_CODE;
constexpr USHORT kFieldMessage = FIELD_DOWNLOAD_FAILURE_TEXT;
static_assert(kFieldErrorCode == 66 && kFieldMessage == 63);

} // namespace

ULONG64 KtxSystemTime() { return RhtQuerySystemTime(); }

NTSTATUS ThrowKtxResponseEvent(IEventBus *bus, IEvent *request, const KtxResponseRecord &record)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (NT_SUCCESS(status) && populate == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(EVENT_REMOTE_RESPONSE, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        populate->Release();
        return status;
    }
    status = populate->FastPopulateField(
        FIELD_REMOTE_RESPONSE_SESSION_ID, request->GetFieldData(FIELD_REMOTE_RESPONSE_SESSION_ID),
        ULONG{FIELD_REMOTE_RESPONSE_COMMAND_CODE}, request->GetFieldData(FIELD_REMOTE_RESPONSE_COMMAND_CODE),
        ULONG{FIELD_REQUEST_ID}, request->GetFieldData(FIELD_REQUEST_ID), ULONG{FIELD_REMOTE_RESPONSE_CARRIED_VALUE},
        request->GetFieldData(FIELD_REMOTE_RESPONSE_CARRIED_VALUE), ULONG{FIELD_TELEMETRY_EVENT_INDEX},
        &record.Sequence, ULONG{FIELD_TELEMETRY_EVENT_COUNT}, &record.LastSequence, ULONG{FIELD_TELEMETRY_START_TIME},
        &record.StartTime, ULONG{FIELD_TELEMETRY_EVENT_TIME}, &record.EndTime, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate required fields: %!STATUS!", status);
        populate->Release();
        return status;
    }
    const struct {
        USHORT Field;
        const void *Value;
    } optional[] = {
        {kFieldErrorCode, record.ErrorCode != 0 ? &record.ErrorCode : nullptr},
        {kFieldMessage, record.Message},
        {FIELD_REMOTE_RESPONSE_STDOUT, record.Stdout},
        {FIELD_REMOTE_RESPONSE_STDERR, record.Stderr},
    };
    for (const auto &field : optional) {
        if (field.Value == nullptr) {
            continue;
        }
        status = populate->SetFieldData(field.Field, field.Value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set field: %!STATUS!", status);
            populate->Release();
            return status;
        }
    }
    IEvent *event = nullptr;
    status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    populate->Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event population: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_NOW, bus, event);
    return STATUS_SUCCESS;
}

NTSTATUS ThrowKtxErrorEvent(IEventBus *bus, IEvent *request, USHORT errorCode, ULONG location, NTSTATUS status,
                            int error, ULONG sequence, ULONG64 startTime, const WCHAR *message, const WCHAR *stderrText)
{
    const ULONG64 now = KtxSystemTime();
    WCHAR located[96];
    UNICODE_STRING messageText;
    if (message != nullptr) {
        RtlInitUnicodeString(&messageText, message);
    } else {
        char narrow[96];
        const int length = snprintf(narrow, sizeof(narrow), "An error has occurred: L%08x S%08x E%d", location,
                                    static_cast<ULONG>(status), error);
        int i = 0;
        for (; i < length && i < static_cast<int>(sizeof(located) / sizeof(WCHAR)) - 1; ++i) {
            located[i] = static_cast<WCHAR>(static_cast<unsigned char>(narrow[i]));
        }
        located[i] = 0;
        RtlInitUnicodeString(&messageText, located);
    }
    UNICODE_STRING stderrString;
    if (stderrText != nullptr) {
        RtlInitUnicodeString(&stderrString, stderrText);
    }
    KtxResponseRecord record{};
    record.StartTime = startTime != 0 ? startTime : now;
    record.EndTime = now;
    record.Stderr = stderrText != nullptr ? &stderrString : nullptr;
    record.Message = &messageText;
    record.Sequence = sequence;
    record.LastSequence = sequence;
    record.ErrorCode = errorCode;
    return ThrowKtxResponseEvent(bus, request, record);
}
