// sarneld run as a real process on a temporary product root, supervising the
// stand-in sensor installed there as "sarnel-sensor": restarts within the
// limit, the end conditions, signal forwarding, the lock, the cleared state
// values and the parent-death signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/temp_root.h"
#include "sensor/stores/settings_store.h"
#include "tools/launcher/tests/program_runner.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::CountLines;
using qv::testing::ProgramEnvironment;
using qv::testing::ReadWholeFile;
using qv::testing::TempRoot;
using qv::testing::WaitForLines;
using qv::testing::WaitProgram;

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_symlink(QV_STANDIN_SENSOR, m_Root.Path() / "opt" / "sarnel-sensor");
    }
    void TearDown() override
    {
        for (pid_t pid : m_Children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // A daemon or a stand-in left behind by a failed test.
        const std::string daemonPid = ReadWholeFile(m_Root.Path() / "run" / "sarneld.pid");
        if (!daemonPid.empty()) {
            const pid_t daemon = std::stoi(daemonPid);
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/exe", ec);
            if (!ec && exe == std::filesystem::canonical(QV_SARNELD)) {
                kill(daemon, SIGKILL);
            }
        }
        for (pid_t pid : SensorPids()) {
            kill(pid, SIGKILL);
        }
    }

    pid_t StartLauncher(const std::vector<std::string> &args, const std::string &plan)
    {
        const pid_t pid = qv::testing::SpawnProgram(QV_SARNELD, args,
                                                    ProgramEnvironment(m_Root.Path(), {"SARNEL_STANDIN_PLAN=" + plan}));
        m_Children.push_back(pid);
        return pid;
    }
    int WaitLauncher(pid_t pid, std::chrono::milliseconds timeout = 20s)
    {
        const int status = WaitProgram(pid, timeout);
        std::erase(m_Children, pid);
        return status;
    }

    std::filesystem::path RecordPath() const { return m_Root.Path() / "log" / "standin.record"; }
    std::string Record() const { return ReadWholeFile(RecordPath()); }
    size_t Starts() const { return CountLines(Record(), "start "); }
    bool WaitFor(const std::string &prefix, size_t count = 1) const { return WaitForLines(RecordPath(), prefix, count); }

    // The PIDs of the "ready" lines, oldest first.
    std::vector<pid_t> SensorPids() const
    {
        std::vector<pid_t> pids;
        std::istringstream lines(Record());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ready ", 0) == 0) {
                pids.push_back(std::stoi(line.substr(6)));
            }
        }
        return pids;
    }

    TempRoot m_Root;
    std::vector<pid_t> m_Children;
};

TEST_F(LauncherTest, QuickEndsAreRestartedUpToTheLimit)
{
    const pid_t launcher = StartLauncher({"-f", "-n", "2"}, "exit:3");
    EXPECT_EQ(WaitLauncher(launcher), 1) << Record();
    // The first start and two restarts; the third quick end stops.
    EXPECT_EQ(Starts(), 3u) << Record();
}

TEST_F(LauncherTest, ALimitOfZeroStopsAtTheFirstEnd)
{
    const pid_t launcher = StartLauncher({"-f", "-n", "0"}, "kill:9");
    EXPECT_EQ(WaitLauncher(launcher), 1);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(LauncherTest, RunsOfTheWindowOrLongerStartTheCountAgain)
{
    // With a window of 0 s no run is quick: the count stays at 1 and the
    // limit of 1 is never passed.
    const pid_t launcher = StartLauncher({"-f", "-n", "1", "-t", "0"}, "exit:3");
    EXPECT_TRUE(WaitFor("start ", 3)) << Record();
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
}

TEST_F(LauncherTest, ASensorExitingWithZeroEndsTheLauncher)
{
    const pid_t launcher = StartLauncher({"-f"}, "exit:0");
    EXPECT_EQ(WaitLauncher(launcher), 0);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(LauncherTest, SigtermIsForwardedWithSigcontAndEndsWithoutRestart)
{
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0) << Record();
    const std::string record = Record();
    const size_t term = record.find("signal TERM");
    const size_t cont = record.find("signal CONT");
    ASSERT_NE(term, std::string::npos) << record;
    ASSERT_NE(cont, std::string::npos) << record;
    EXPECT_LT(term, cont);
    EXPECT_EQ(Starts(), 1u);
    // The lock file held the launcher's PID while it ran.
    EXPECT_EQ(ReadWholeFile(m_Root.Path() / "run" / "sarneld.pid"), std::to_string(launcher) + "\n");
}

TEST_F(LauncherTest, SighupAndSigquitAreForwarded)
{
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    ASSERT_EQ(kill(launcher, SIGHUP), 0);
    EXPECT_TRUE(WaitFor("signal HUP"));
    ASSERT_EQ(kill(launcher, SIGQUIT), 0);
    EXPECT_TRUE(WaitFor("signal QUIT"));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
}

TEST_F(LauncherTest, SighupAfterSigtermLetsANonZeroEndRestart)
{
    // "hold" ignores SIGTERM; the stand-in of the second start runs.
    const pid_t launcher = StartLauncher({"-f"}, "hold,run");
    ASSERT_TRUE(WaitFor("ready "));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    ASSERT_TRUE(WaitFor("signal CONT"));
    // The held stand-in ends with status 9 on the forwarded SIGHUP.
    ASSERT_EQ(kill(launcher, SIGHUP), 0);
    EXPECT_TRUE(WaitFor("ready ", 2)) << Record();
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
    EXPECT_EQ(Starts(), 2u);
}

TEST_F(LauncherTest, AStoppedSensorIsNotRestarted)
{
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    const pid_t sensor = SensorPids().front();
    // Waits until the kernel shows the sensor stopped or not.
    auto waitStopped = [sensor](bool stopped) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            const std::string stat = ReadWholeFile("/proc/" + std::to_string(sensor) + "/stat");
            if ((stat.find(") T ") != std::string::npos) == stopped) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    ASSERT_EQ(kill(sensor, SIGSTOP), 0);
    ASSERT_TRUE(waitStopped(true));
    ASSERT_EQ(kill(sensor, SIGCONT), 0);
    ASSERT_TRUE(waitStopped(false));
    EXPECT_EQ(kill(launcher, 0), 0);
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
    EXPECT_EQ(Starts(), 1u);
}

// A SIGCHLD with no change of the sensor behind it (as when a stop and a
// continue are reported by one wait) leaves the launcher taking signals.
TEST_F(LauncherTest, ASigchldWithoutAChangeDoesNotStallTheLauncher)
{
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    ASSERT_EQ(kill(launcher, SIGCHLD), 0);
    ASSERT_EQ(kill(launcher, SIGHUP), 0);
    // The forwarded signal shows the launcher went back to its loop.
    ASSERT_TRUE(WaitFor("signal HUP"));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
    EXPECT_EQ(Starts(), 1u);
}

TEST_F(LauncherTest, ASecondLauncherFailsOnTheLock)
{
    const pid_t first = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    const pid_t second = StartLauncher({"-f"}, "run");
    EXPECT_EQ(WaitLauncher(second), 1);
    EXPECT_EQ(Starts(), 1u);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(first), 0);
}

TEST_F(LauncherTest, TheStateValuesOfThePreviousRunAreCleared)
{
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    const UCHAR bytes[16] = {1};
    for (const UNICODE_STRING *key : {&SettingsKey::RfmHistory, &SettingsKey::SfmNextState,
                                      &SettingsKey::SfmCurrentState, &SettingsKey::AgentFlags}) {
        ASSERT_EQ(SimpleStoreWrite(key, bytes, key == &SettingsKey::RfmHistory ? 12 : 16), STATUS_SUCCESS);
    }
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    UCHAR buffer[16];
    for (const UNICODE_STRING *key :
         {&SettingsKey::RfmHistory, &SettingsKey::SfmNextState, &SettingsKey::SfmCurrentState}) {
        ULONG length = sizeof(buffer);
        EXPECT_EQ(SimpleStoreRead(key, buffer, &length), STATUS_NOT_FOUND);
    }
    ULONG length = sizeof(buffer);
    EXPECT_EQ(SimpleStoreRead(&SettingsKey::AgentFlags, buffer, &length), STATUS_SUCCESS);
    SimpleStoreClose();
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    EXPECT_EQ(WaitLauncher(launcher), 0);
}

TEST_F(LauncherTest, TheSensorDiesWithTheLauncher)
{
    const pid_t launcher = StartLauncher({"-f"}, "run");
    ASSERT_TRUE(WaitFor("ready "));
    const pid_t sensor = SensorPids().front();
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    WaitLauncher(launcher);
    bool gone = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < end;) {
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(sensor) + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(CountLines(Record(), "signal "), 0u);
}

TEST_F(LauncherTest, WithoutForegroundItRunsAsADaemon)
{
    const pid_t starter = StartLauncher({}, "run");
    EXPECT_EQ(WaitLauncher(starter), 0);
    ASSERT_TRUE(WaitFor("ready "));
    const auto pidFile = m_Root.Path() / "run" / "sarneld.pid";
    pid_t daemon = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; daemon == 0 && std::chrono::steady_clock::now() < end;) {
        const std::string text = ReadWholeFile(pidFile);
        daemon = text.empty() ? 0 : std::stoi(text);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, starter);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"), "/");
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(WaitFor("signal CONT"));
    for (auto end = std::chrono::steady_clock::now() + 10s;
         kill(daemon, 0) == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(kill(daemon, 0), 0);
}

struct BadOptions {
    const char *Name;
    std::vector<std::string> Args;
};

void PrintTo(const BadOptions &options, std::ostream *out) { *out << options.Name; }

class LauncherOptionTest : public LauncherTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(LauncherOptionTest, EndsAtOnceWithStatus1)
{
    const pid_t launcher = StartLauncher(GetParam().Args, "run");
    EXPECT_EQ(WaitLauncher(launcher), 1);
    EXPECT_EQ(Starts(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "run" / "sarneld.pid"));
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherOptionTest,
                         ::testing::Values(BadOptions{"NonNumericCount", {"-f", "-n", "x"}},
                                           BadOptions{"TrailingCharacters", {"-f", "-t", "5s"}},
                                           BadOptions{"NegativeCount", {"-f", "-n", "-1"}},
                                           BadOptions{"MissingValue", {"-f", "-n"}},
                                           BadOptions{"UnknownOption", {"-f", "-z"}}),
                         [](const ::testing::TestParamInfo<BadOptions> &param) { return std::string(param.param.Name); });

} // namespace
