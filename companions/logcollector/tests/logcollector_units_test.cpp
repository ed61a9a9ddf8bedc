// The collector's units against the stand-in systemd on a private
// dbus-daemon: the flags of each arrangement of units, the digests, the
// read errors, and the removal's calls and deletions.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "companions/logcollector/logcollector_launcher.h"
#include "companions/logcollector/tests/launcher_support.h"
#include "dbus/tests/private_bus.h"
#include "response/tasks/task.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

class CollectorUnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *missing = MissingDbusTool()) {
            GTEST_SKIP() << "no " << missing;
        }
        ASSERT_TRUE(m_Bus.Start());
        ASSERT_TRUE(m_Standin.Start(m_Bus, SYSTEMD_STANDIN));
        m_Host = (m_Roots.Path() / "host").string();
        m_Setup.HostRoot = m_Host;
        m_Setup.BusParameters = m_Bus.Parameters();
        m_Setup.Timings = {2000, 2000};
        m_Launcher = new (QvNonPaged, QV_TAG_OBJECT) LogCollectorLauncher(nullptr);
        ASSERT_EQ(m_Launcher->InitializeForTest(m_Setup), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        FreeCollectorUnitState(&m_State);
        if (m_Launcher != nullptr) {
            m_Launcher->Release();
        }
    }
    // A unit whose program is a file of the given text below the host root.
    std::string Program(const std::string &name, const std::string &text)
    {
        const std::string path = m_Host + "/bin/" + name;
        std::filesystem::create_directories(m_Host + "/bin");
        std::ofstream(path) << text;
        return path;
    }
    void AddUnit(const std::string &name, const std::string &program, const std::string &subState, int pid)
    {
        const std::string line = "{\"op\": \"add\", \"name\": \"" + name + "\", \"props\": {\"ExecStart\": [[\"" +
                                 program + "\", [\"" + program + "\", \"-x\"], false]], \"SubState\": \"" + subState +
                                 "\", \"MainPID\": " + std::to_string(pid) + "}}";
        ASSERT_NE(m_Standin.Command(line).find("\"ok\""), std::string::npos) << line;
    }
    std::string Calls() { return m_Standin.Command("{\"op\": \"calls\"}"); }

    TempRoot m_Roots;
    FakeHashServices m_Hash;
    InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hash};
    PrivateBus m_Bus;
    SystemdStandin m_Standin;
    std::string m_Host;
    LogCollectorLauncherSetup m_Setup;
    LogCollectorLauncher *m_Launcher = nullptr;
    CollectorUnitState m_State{};
};

TEST_F(CollectorUnitsTest, OnlyTheCollectorRunningMarksItsMissingUpdater)
{
    AddUnit("tallyrun-collector.service", Program("collector", "c"), "running", 4242);
    ASSERT_EQ(m_Launcher->QueryCollectorUnits(false, &m_State), STATUS_SUCCESS);
    EXPECT_EQ(m_State.Flags,
              COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_MISSING | COLLECTOR_UNIT_RUNS_WITHOUT_UPDATER);
    EXPECT_EQ(m_State.InstalledAndRunning, 0);
    EXPECT_EQ(m_State.CollectorMainPid, 4242u);
    EXPECT_EQ(Narrow(m_State.CollectorPath), m_Host + "/bin/collector");
    EXPECT_EQ(m_State.CollectorDigest, nullptr);
}

TEST_F(CollectorUnitsTest, BothRunningAreInstalledAndRunningWithTheirDigests)
{
    AddUnit("tallyrun-collector-update.service", Program("updater", "updater bytes"), "running", 11);
    AddUnit("tallyrun-collector.service", Program("collector", "collector bytes"), "running", 12);
    ASSERT_EQ(m_Launcher->QueryCollectorUnits(true, &m_State), STATUS_SUCCESS);
    EXPECT_EQ(m_State.Flags, COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING);
    EXPECT_EQ(m_State.InstalledAndRunning, 1);
    EXPECT_EQ(m_State.UpdaterMainPid, 11u);
    EXPECT_EQ(m_State.CollectorMainPid, 12u);
    EXPECT_EQ(Bytes(m_State.UpdaterDigest), Sha256("updater bytes"));
    EXPECT_EQ(Bytes(m_State.CollectorDigest), Sha256("collector bytes"));
}

TEST_F(CollectorUnitsTest, TheFipsBuildStandsInForAMissingCollectorUnit)
{
    AddUnit("tallyrun-collector-fips.service", Program("fips", "f"), "running", 13);
    ASSERT_EQ(m_Launcher->QueryCollectorUnits(false, &m_State), STATUS_SUCCESS);
    EXPECT_EQ(m_State.Flags & COLLECTOR_UNIT_COLLECTOR_MISSING, 0u);
    EXPECT_NE(m_State.Flags & COLLECTOR_UNIT_COLLECTOR_RUNNING, 0u);
    EXPECT_EQ(Narrow(m_State.CollectorPath), m_Host + "/bin/fips");
}

TEST_F(CollectorUnitsTest, AShortExecStartOrAnInexactSubStateIsNotRunning)
{
    TraceCapture trace;
    ASSERT_NE(m_Standin
                  .Command("{\"op\": \"add\", \"name\": \"tallyrun-collector.service\", \"props\": {\"ExecStart\": [], "
                           "\"SubState\": \"running\", \"MainPID\": 5}}")
                  .find("\"ok\""),
              std::string::npos);
    AddUnit("tallyrun-collector-update.service", Program("updater", "u"), "running ", 6);
    ASSERT_EQ(m_Launcher->QueryCollectorUnits(false, &m_State), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Failed to get execStart for tallyrun-collector.service")) << trace.Text();
    EXPECT_NE(m_State.Flags & COLLECTOR_UNIT_READ_ERROR, 0u);
    EXPECT_EQ(m_State.Flags & (COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING), 0u);
}

TEST_F(CollectorUnitsTest, AnUnreachableBusFailsTheQueryWithTheErrorFlag)
{
    m_Bus.Kill();
    TraceCapture trace;
    EXPECT_EQ(m_Launcher->QueryCollectorUnits(false, &m_State), STATUS_INTERNAL_ERROR);
    EXPECT_NE(m_State.Flags & COLLECTOR_UNIT_READ_ERROR, 0u);
    EXPECT_TRUE(trace.Contains("Connection to dbus failed")) << trace.Text();
}

TEST_F(CollectorUnitsTest, RemovalWithNothingInstalledStillTriesEveryStepQuietlyAboutAbsentFiles)
{
    TraceCapture trace;
    m_State.Flags = COLLECTOR_UNIT_COLLECTOR_RUNNING;
    m_State.InstalledAndRunning = 1;
    ASSERT_EQ(m_Launcher->RemoveCollector(&m_State), STATUS_SUCCESS);
    EXPECT_EQ(m_State.Flags, 0u);
    EXPECT_EQ(m_State.InstalledAndRunning, 0);
    std::string expected = "[";
    for (const CollectorUnitRow &row : CollectorUnitTable) {
        expected += std::string(expected.size() > 1 ? ", " : "") + "[\"StopUnit\", \"" + row.UnitName +
                    "\", \"replace\"], [\"DisableUnitFiles\", \"" + row.UnitName + "\", false]";
    }
    expected += ", [\"Reload\"]]";
    EXPECT_NE(Calls().find(expected), std::string::npos) << expected;
    EXPECT_FALSE(trace.Contains("Failed to clean up")) << trace.Text();
    for (const char *line :
         {"Unable to delete etc paths", "Unable to delete var local paths", "Unable to delete usr paths"}) {
        EXPECT_TRUE(trace.Contains(line)) << line;
    }
    EXPECT_FALSE(trace.Contains("Bad response type")) << trace.Text();
}

TEST_F(CollectorUnitsTest, RemovalDeletesTheCollectorsFilesAndDirectories)
{
    for (const CollectorUnitRow &row : CollectorUnitTable) {
        for (const char *path : {row.ProgramPath, row.UnitFilePath}) {
            std::filesystem::create_directories(std::filesystem::path(m_Host + path).parent_path());
            std::ofstream(m_Host + path) << "x";
        }
    }
    const std::string dropIn = m_Host + "/etc/systemd/system/tallyrun-collector.service.d";
    std::filesystem::create_directories(dropIn);
    std::ofstream(dropIn + "/00-enable-capabilities.conf") << "x";
    std::filesystem::create_directories(m_Host + "/var/local/tallyrun-collector/state");
    std::filesystem::create_directories(m_Host + "/usr/lib/systemd/system");
    std::ofstream(m_Host + "/usr/lib/systemd/system/other.service") << "kept";
    TraceCapture trace;
    ASSERT_EQ(m_Launcher->RemoveCollector(&m_State), STATUS_SUCCESS);
    for (const char *gone :
         {"/usr/local/tallyrun-collector", "/var/local/tallyrun-collector",
          "/etc/systemd/system/tallyrun-collector.service.d", "/usr/lib/systemd/system/tallyrun-collector.service"}) {
        EXPECT_FALSE(std::filesystem::exists(m_Host + gone)) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(m_Host + "/usr/lib/systemd/system/other.service"));
    EXPECT_FALSE(trace.Contains("Unable to delete")) << trace.Text();
}

// The whole road as root: the fake updater, run as the installer, writes
// the unit files; the stand-in then serves them; removal takes them away.
class CollectorInstalledUnitsTest : public CollectorUnitsTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !IsSeccompFilterSupported()) {
            GTEST_SKIP() << "the installer's sandbox needs root and seccomp";
        }
        CollectorUnitsTest::SetUp();
    }
};

TEST_F(CollectorInstalledUnitsTest, UnitsTheInstallerLeavesAreFoundAndRemoved)
{
    const std::string bytes = FakeUpdaterBytes();
    DeliverUpdater(bytes);
    OwnedDigest hash(PackageVersionHash(bytes));
    UNICODE_STRING target{};
    ASSERT_EQ(m_Launcher->InstallCollectorUpdate(&target, hash.Get()), STATUS_SUCCESS);
    WriteFakeControl(m_Host, "units\n");
    CollectorInstallerResult result{};
    ASSERT_EQ(m_Launcher->RunCollectorInstaller("https://c", "t", "b", &result), STATUS_SUCCESS);
    FreeCollectorInstallerResult(&result);
    const std::string units = m_Host + "/usr/lib/systemd/system";
    ASSERT_NE(m_Standin.Command("{\"op\": \"load\", \"dir\": \"" + units + "\"}").find("\"units\": 2"),
              std::string::npos);
    ASSERT_EQ(m_Launcher->QueryCollectorUnits(true, &m_State), STATUS_SUCCESS);
    EXPECT_EQ(m_State.Flags, COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING);
    EXPECT_EQ(m_State.InstalledAndRunning, 1);
    const std::string programs = m_Host + "/usr/local/tallyrun-collector/";
    EXPECT_EQ(Narrow(m_State.UpdaterPath), programs + "tallyrun-collector-update");
    EXPECT_EQ(Narrow(m_State.CollectorPath), programs + "tallyrun-collector");
    EXPECT_EQ(Bytes(m_State.UpdaterDigest), Sha256(bytes));
    EXPECT_EQ(Bytes(m_State.CollectorDigest), Sha256("fake collector program\n"));
    ASSERT_EQ(m_Launcher->RemoveCollector(&m_State), STATUS_SUCCESS);
    for (const char *gone :
         {"/usr/local/tallyrun-collector", "/var/local/tallyrun-collector",
          "/etc/systemd/system/tallyrun-collector.service.d", "/usr/lib/systemd/system/tallyrun-collector.service",
          "/usr/lib/systemd/system/tallyrun-collector-update.service"}) {
        EXPECT_FALSE(std::filesystem::exists(m_Host + gone)) << gone;
    }
}

} // namespace
