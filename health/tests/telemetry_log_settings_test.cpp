// The counter log's interval and duration checks against stored values.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "health/telemetry_log_settings.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"

namespace {

std::vector<UCHAR> U32(ULONG value)
{
    const auto *bytes = reinterpret_cast<const UCHAR *>(&value);
    return std::vector<UCHAR>(bytes, bytes + sizeof(value));
}

TEST(TelemetryLogSettingsTest, ReasonTable)
{
    struct Case {
        const char *name;
        std::optional<std::vector<UCHAR>> interval; // stored LogInterval
        std::optional<std::vector<UCHAR>> duration; // stored LogDuration
        ULONG selector;
        ULONG value;
        ULONG reason;
        NTSTATUS expected;
    };
    const std::vector<Case> cases = {
        {"interval, no duration stored", {}, {}, 0, 60, 5, STATUS_SUCCESS},
        {"interval above stored duration", {}, U32(5), 0, 10, 1, STATUS_INVALID_PARAMETER},
        {"interval equal to duration", {}, U32(10), 0, 10, 5, STATUS_SUCCESS},
        {"interval of 4", {}, {}, 0, 4, 0, STATUS_INVALID_PARAMETER},
        {"interval of 5", {}, {}, 0, 5, 5, STATUS_SUCCESS},
        {"interval in ms beyond 32 bits", {}, {}, 0, 4294968, 3, STATUS_INVALID_PARAMETER},
        {"largest interval, short duration", {}, {}, 0, 4294967, 1, STATUS_INVALID_PARAMETER},
        {"stored duration of 4", {}, U32(4), 0, 60, 0, STATUS_INVALID_PARAMETER},
        {"duration, no interval stored", {}, {}, 1, 3600, 5, STATUS_SUCCESS},
        {"duration below default interval", {}, {}, 1, 59, 1, STATUS_INVALID_PARAMETER},
        {"duration below stored interval", U32(100), {}, 1, 99, 1, STATUS_INVALID_PARAMETER},
        {"duration of 4", U32(2), {}, 1, 4, 0, STATUS_INVALID_PARAMETER},
        {"stored interval overflowing", U32(4294968), {}, 1, 5000000, 3, STATUS_INVALID_PARAMETER},
        {"unreadable duration", {}, std::vector<UCHAR>(8, 1), 0, 60, 4, STATUS_BUFFER_TOO_SMALL},
        {"short stored interval", std::vector<UCHAR>(2, 1), {}, 1, 60, 4, STATUS_DATA_ERROR},
        {"unknown selector", {}, {}, 2, 60, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        qv::testing::FakeSettingsReader settings;
        if (c.interval) {
            settings.Set(u"LogInterval", *c.interval);
        }
        if (c.duration) {
            settings.Set(u"LogDuration", *c.duration);
        }
        qv::testing::InstalledService<ISettingsReader> installed(QvInstallSettingsReader, &settings);
        ULONG reason = 99;
        EXPECT_EQ(ReadTelemetryLogSetting(c.selector, c.value, &reason), c.expected) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(TelemetryLogSettingsTest, InvalidStoredValuesFallBackToDefaults)
{
    struct Case {
        const char *name;
        std::optional<ULONG> interval;
        std::optional<ULONG> duration;
        ULONG intervalMs;
        ULONG64 duration100ns;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, 60000, 36000000000ull},
        {"both valid", 10, 20, 10000, 200000000ull},
        // Interval 10 above duration 5: both refuse each other.
        {"duration below interval", 10, 5, 60000, 36000000000ull},
        {"interval too small", 3, {}, 60000, 36000000000ull},
    };
    for (const Case &c : cases) {
        qv::testing::FakeSettingsReader settings;
        if (c.interval) {
            settings.Set(u"LogInterval", U32(*c.interval));
        }
        if (c.duration) {
            settings.Set(u"LogDuration", U32(*c.duration));
        }
        qv::testing::InstalledService<ISettingsReader> installed(QvInstallSettingsReader, &settings);
        EXPECT_EQ(GetTelemetryLogIntervalMs(), c.intervalMs) << c.name;
        EXPECT_EQ(GetTelemetryLogDuration100ns(), c.duration100ns) << c.name;
    }
}

} // namespace
