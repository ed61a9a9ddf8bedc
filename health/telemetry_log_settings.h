#pragma once
// The counter log's stored interval and duration ("LogInterval",
// "LogDuration", u32 seconds each) and their validation against each other,
// shared by the telemetry reporter and the control tool (which checks a new
// value before it stores it).

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG TELEMETRY_LOG_INTERVAL_DEFAULT = 60;   // seconds
inline constexpr ULONG TELEMETRY_LOG_DURATION_DEFAULT = 3600; // seconds
inline constexpr ULONG TELEMETRY_LOG_SETTING_MINIMUM = 5;     // seconds, both

enum : ULONG {
    TELEMETRY_LOG_SELECT_INTERVAL = 0, // the value is an interval, checked against the stored duration
    TELEMETRY_LOG_SELECT_DURATION = 1, // the value is a duration, checked against the stored interval
};

// Why a value was refused (or 5: it was not).
enum : ULONG {
    TELEMETRY_LOG_REASON_TOO_SMALL = 0, // 4 seconds or less, or an unknown selector
    TELEMETRY_LOG_REASON_DURATION_BELOW_INTERVAL = 1,
    TELEMETRY_LOG_REASON_INTERVAL_OVERFLOW = 3, // the interval in milliseconds does not fit 32 bits
    TELEMETRY_LOG_REASON_READ_FAILED = 4,
    TELEMETRY_LOG_REASON_VALID = 5,
};

// Validates value against the other setting as stored (its default when
// absent), read through the installed settings reader. 0 and reason 5 for a
// valid pair; 0xC000000D with the reason otherwise; a failed read other than
// not-found gives its status and reason 4.
NTSTATUS ReadTelemetryLogSetting(ULONG selector, ULONG value, ULONG *reason);

// The stored interval in milliseconds, or the default (60000) when absent or
// invalid (with a warning).
ULONG GetTelemetryLogIntervalMs();
// The stored duration in 100-ns units, or the default when absent or invalid.
ULONG64 GetTelemetryLogDuration100ns();
