#include "runtime/base/services.h"

#include <gtest/gtest.h>

#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::InstalledService;

TEST(RuntimeServicesTest, CheckNamesEveryMissingService)
{
    qv::testing::FakeTelemetry telemetry;
    qv::testing::FakeHashServices hash;
    qv::testing::FakeSettingsReader settings;
    struct Case {
        const char *Name;
        bool Telemetry, Hash, Settings;
    };
    const Case cases[] = {
        {"none", false, false, false},
        {"telemetry only", true, false, false},
        {"all but the settings reader", true, true, false},
        {"all but the hash services", true, false, true},
        {"all", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        InstalledService<ITelemetryServices> t(QvInstallTelemetryServices, c.Telemetry ? &telemetry : nullptr);
        InstalledService<IHashServices> h(QvInstallHashServices, c.Hash ? &hash : nullptr);
        InstalledService<ISettingsReader> s(QvInstallSettingsReader, c.Settings ? &settings : nullptr);
        qv::testing::TraceCapture cap;
        const bool complete = c.Telemetry && c.Hash && c.Settings;
        EXPECT_EQ(QvCheckRuntimeServices(), complete ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        EXPECT_EQ(cap.Contains("Runtime service not installed: telemetry services"), !c.Telemetry);
        EXPECT_EQ(cap.Contains("Runtime service not installed: hash services"), !c.Hash);
        EXPECT_EQ(cap.Contains("Runtime service not installed: settings reader"), !c.Settings);
    }
}

TEST(RuntimeServicesTest, InstallGivesThePreviousService)
{
    qv::testing::FakeSettingsReader first;
    qv::testing::FakeSettingsReader second;
    ISettingsReader *original = QvInstallSettingsReader(&first);
    EXPECT_EQ(QvSettingsReader(), &first);
    EXPECT_EQ(QvInstallSettingsReader(&second), &first);
    EXPECT_EQ(QvSettingsReader(), &second);
    EXPECT_EQ(QvInstallSettingsReader(original), &second);

    qv::testing::FakeHashServices hash;
    {
        InstalledService<IHashServices> installed(QvInstallHashServices, &hash);
        EXPECT_EQ(QvHashServices(), &hash);
    }
    EXPECT_EQ(QvHashServices(), nullptr);
}

// No two names of the status table share a value (also checked when the
// header compiles); the table keeps the values its users were written for.
TEST(StatusTableTest, EveryValueHasOneName)
{
    EXPECT_TRUE(QvStatusValuesAreUnique());
    for (const QV_STATUS_NAME &row : kQvStatusNames) {
        int same = 0;
        for (const QV_STATUS_NAME &other : kQvStatusNames) {
            same += other.Value == row.Value;
        }
        EXPECT_EQ(same, 1) << row.Name;
    }
    EXPECT_EQ(STATUS_NOT_SUPPORTED, QV_NTSTATUS(0xC00000BB));
    EXPECT_EQ(STATUS_TOO_LATE, QV_NTSTATUS(0xC0000189));
    EXPECT_EQ(STATUS_CANCELLED, QV_NTSTATUS(0xC0000120));
    EXPECT_EQ(STATUS_ALREADY_COMPLETE, 255);
}

} // namespace
