// The counter log's settings; see telemetry_log_settings.h.

#include "health/telemetry_log_settings.h"

#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// The u32 under the name: its status (not found included) and value.
NTSTATUS ReadU32(const char16_t *name, ULONG *value)
{
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        return STATUS_NOT_FOUND;
    }
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    ULONG stored = 0;
    ULONG length = sizeof(stored);
    const NTSTATUS status = reader->SimpleStoreRead(&text, &stored, &length);
    if (NT_SUCCESS(status) && length != sizeof(stored)) {
        return STATUS_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        *value = stored;
    }
    return status;
}

} // namespace

NTSTATUS ReadTelemetryLogSetting(ULONG selector, ULONG value, ULONG *reason)
{
    ULONG interval = 0;
    ULONG duration = 0;
    NTSTATUS status;
    if (selector == TELEMETRY_LOG_SELECT_INTERVAL) {
        interval = value;
        duration = TELEMETRY_LOG_DURATION_DEFAULT;
        status = ReadU32(u"LogDuration", &duration);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read log duration from simple store: %!STATUS!", status);
            *reason = TELEMETRY_LOG_REASON_READ_FAILED;
            return status;
        }
    } else if (selector == TELEMETRY_LOG_SELECT_DURATION) {
        duration = value;
        interval = TELEMETRY_LOG_INTERVAL_DEFAULT;
        status = ReadU32(u"LogInterval", &interval);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read log interval from simple store: %!STATUS!", status);
            *reason = TELEMETRY_LOG_REASON_READ_FAILED;
            return status;
        }
    } else {
        *reason = TELEMETRY_LOG_REASON_TOO_SMALL;
        return STATUS_INVALID_PARAMETER;
    }
    if (ULONG64{interval} * 1000 > 0xFFFFFFFFull) {
        *reason = TELEMETRY_LOG_REASON_INTERVAL_OVERFLOW;
        return STATUS_INVALID_PARAMETER;
    }
    if (interval < TELEMETRY_LOG_SETTING_MINIMUM || duration < TELEMETRY_LOG_SETTING_MINIMUM) {
        *reason = TELEMETRY_LOG_REASON_TOO_SMALL;
        return STATUS_INVALID_PARAMETER;
    }
    if (duration < interval) {
        QV_TRACE(TRACE_LEVEL_ERROR, "logduration < default loginterval %!STATUS!", STATUS_INVALID_PARAMETER);
        *reason = TELEMETRY_LOG_REASON_DURATION_BELOW_INTERVAL;
        return STATUS_INVALID_PARAMETER;
    }
    *reason = TELEMETRY_LOG_REASON_VALID;
    return STATUS_SUCCESS;
}

ULONG GetTelemetryLogIntervalMs()
{
    constexpr ULONG kDefault = TELEMETRY_LOG_INTERVAL_DEFAULT * 1000;
    ULONG interval = 0;
    if (!NT_SUCCESS(ReadU32(u"LogInterval", &interval))) {
        return kDefault;
    }
    ULONG reason = 0;
    const NTSTATUS status = ReadTelemetryLogSetting(TELEMETRY_LOG_SELECT_INTERVAL, interval, &reason);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid value found for log interval. Resetting to default: %u ms %!STATUS!",
                 kDefault, status);
        return kDefault;
    }
    return interval * 1000;
}

ULONG64 GetTelemetryLogDuration100ns()
{
    constexpr ULONG64 kDefault = ULONG64{TELEMETRY_LOG_DURATION_DEFAULT} * 10000000;
    ULONG duration = 0;
    if (!NT_SUCCESS(ReadU32(u"LogDuration", &duration))) {
        return kDefault;
    }
    ULONG reason = 0;
    const NTSTATUS status = ReadTelemetryLogSetting(TELEMETRY_LOG_SELECT_DURATION, duration, &reason);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Invalid value found for log duration. Resetting to default: %llu 100Nsec %!STATUS!",
                 static_cast<unsigned long long>(kDefault), status);
        return kDefault;
    }
    return ULONG64{duration} * 10000000;
}
