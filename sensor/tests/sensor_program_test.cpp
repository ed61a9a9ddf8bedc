// The two sensor programs run as real processes on a temporary product root:
// start-up to the signal wait, the PID-file lock against a second instance,
// SIGHUP, SIGTERM with its exit handlers, and back-end switches between the
// two programs in one process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "sensor/blocklist/rule_file_writer.h"
#include "sensor/cgroups/tests/test_cgroups.h"
#include "sensor/migration/host_migration_request.h"
#include "sensor/sensor_main.h"
#include "sensor/stores/settings_store.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::TempRoot;

constexpr char kReady[] = "info: BPF agent is ready";
// How long a line may take to reach the log. The eBPF build is ready once
// every program is loaded and attached: seconds alone, far longer under a
// sanitizer on a small, busy machine.
constexpr auto kLogWait = 90s;
constexpr auto kExitWait = 60s;

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t CountOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class SensorProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sensor makes its cgroups below the group it starts in: that
        // must be a group of the test's own, which needs root.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the sensor runs in cgroups the test creates";
        }
        if (!m_Cgroups.Ready()) {
            GTEST_SKIP() << "cannot create test cgroups: " << m_Cgroups.Error();
        }
        // The programs are reached where a switch executes them: in the
        // install folder.
        std::filesystem::create_symlink(QV_SENSOR_BPF, m_Root.Path() / "opt" / "sarnel-sensor-bpf");
        std::filesystem::create_symlink(QV_SENSOR_KERNEL, m_Root.Path() / "opt" / "sarnel-sensor");
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        WriteText(SettingsKey::TraceLevel, "debug");
    }
    void TearDown() override
    {
        for (pid_t pid : m_Running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        SimpleStoreClose();
    }

    void WriteText(const UNICODE_STRING &key, const std::string &value)
    {
        ASSERT_EQ(SimpleStoreWrite(&key, value.data(), static_cast<ULONG>(value.size())), STATUS_SUCCESS);
    }
    void WriteUlong(const UNICODE_STRING &key, ULONG value)
    {
        ASSERT_EQ(SimpleStoreWrite(&key, &value, sizeof(value)), STATUS_SUCCESS);
    }

    std::filesystem::path Program(const char *name) const { return m_Root.Path() / "opt" / name; }
    std::filesystem::path LogPath() const { return m_Root.Path() / "log" / "sarnel-sensor.log"; }
    std::filesystem::path PidPath() const { return m_Root.Path() / "run" / "sarnel-sensor.pid"; }
    // The log with the files it was rotated into, oldest first: the sensor
    // logs the whole host's activity, so a busy host rotates it mid-case.
    std::string Log() const
    {
        std::string text;
        for (int i = 9; i >= 1; --i) {
            const std::filesystem::path rotated = LogPath().string() + "." + std::to_string(i);
            if (std::filesystem::exists(rotated)) {
                text += ReadFile(rotated);
            }
        }
        return text + ReadFile(LogPath());
    }

    pid_t Start(const char *name, std::vector<std::string> arguments = {})
    {
        const std::string program = Program(name).string();
        const std::string root = m_Root.Path().string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!m_Cgroups.Place(getpid())) {
                _exit(126);
            }
            setenv(SENSOR_TEST_ROOT_VARIABLE, root.c_str(), 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(name));
            for (std::string &argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        m_Running.push_back(pid);
        return pid;
    }

    // Waits until the log holds the text `count` times.
    bool WaitForLog(const std::string &text, size_t count = 1)
    {
        for (auto end = std::chrono::steady_clock::now() + kLogWait; std::chrono::steady_clock::now() < end;) {
            if (CountOf(Log(), text) >= count) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits until the program's main thread is back in its signal wait: the
    // last signal's handling is over, the log's reopen after its line included.
    bool WaitForSignalWait(pid_t pid)
    {
        const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
        for (auto end = std::chrono::steady_clock::now() + kLogWait; std::chrono::steady_clock::now() < end;) {
            std::ifstream in(path);
            long number = -1;
            if (in >> number && number == SYS_rt_sigtimedwait) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The exit status, 128 + the signal that ended the process, or -1 for a
    // time-out.
    int Wait(pid_t pid)
    {
        for (auto end = std::chrono::steady_clock::now() + kExitWait; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                std::erase(m_Running, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    static std::string ExeOf(pid_t pid)
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }

    TempRoot m_Root;
    qv::testing::TestCgroups m_Cgroups;
    std::vector<pid_t> m_Running;
};

TEST_F(SensorProgramTest, SigtermRunsTheExitHandlersInReverseOrderAndExitsWith15)
{
    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    EXPECT_EQ(ReadFile(PidPath()), std::to_string(pid) + "\n");
    // The crash record of this boot exists while the sensor runs.
    UCHAR record[40] = {};
    ULONG length = sizeof(record);
    EXPECT_EQ(SimpleStoreRead(&SettingsKey::CrashRecordBpf, record, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 40u);

    EXPECT_TRUE(m_Cgroups.Holds(pid, "sensor.sarnel")) << Log();
    // SIGPIPE never ends the process.
    ASSERT_EQ(kill(pid, SIGPIPE), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Wait(pid), 15) << Log();

    const std::string log = Log();
    const size_t agent = log.find("exit handler: agent");
    const size_t pidFile = log.find("exit handler: PID file");
    const size_t backend = log.find("exit handler: back-end execution");
    ASSERT_NE(agent, std::string::npos) << log;
    ASSERT_NE(pidFile, std::string::npos) << log;
    ASSERT_NE(backend, std::string::npos) << log;
    EXPECT_LT(agent, pidFile);
    EXPECT_LT(pidFile, backend);
    EXPECT_FALSE(std::filesystem::exists(PidPath()));
    // A clean stop leaves no crash record behind.
    length = sizeof(record);
    EXPECT_EQ(SimpleStoreRead(&SettingsKey::CrashRecordBpf, record, &length), STATUS_NOT_FOUND);
}

// ConfigZero's event source loads and attaches the programs at start: one
// poll thread per ring (min(CPUs, 24)) plus the error ring's, libbpf's log
// with thread prefixes, no back-end switch.
TEST_F(SensorProgramTest, TheBpfBuildLoadsItsProgramsAtStartAndStopsOnSigterm)
{
    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    ASSERT_TRUE(WaitForLog("BpfSensor: eBPF programs loaded and attached")) << Log();
    EXPECT_EQ(Log().find("Switching to kernel backend"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("bpf initialization failed"), std::string::npos) << Log();

    const unsigned rings = std::min(static_cast<unsigned>(ReadCpuPresentCount()), 24u);
    size_t pollers = 0;
    size_t errorPollers = 0;
    // A poll thread names itself once it runs, which may come after the log
    // line on a slow machine: count again until all are there, for 10 s.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pollers = 0;
        errorPollers = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::string name = ReadFile(task.path() / "comm");
            if (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            pollers += name.rfind("bpfrb/", 0) == 0 ? 1 : 0;
            errorPollers += name == "bpfrberror" ? 1 : 0;
        }
        if (pollers >= rings && errorPollers >= 1) {
            break;
        }
        usleep(100 * 1000);
    }
    EXPECT_EQ(pollers, rings);
    EXPECT_EQ(errorPollers, 1u);
    const std::string libbpf = ReadFile(m_Root.Path() / "log" / "sarnel-libbpf.log");
    EXPECT_EQ(libbpf.rfind("[T", 0), 0u) << libbpf.substr(0, 200);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Wait(pid), 15) << Log();
}

TEST_F(SensorProgramTest, ASecondInstanceEndsWithTheLockMessageAndLeavesThePidFile)
{
    const pid_t first = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();

    const pid_t second = Start("sarnel-sensor-bpf");
    EXPECT_EQ(Wait(second), 0x55) << Log();
    EXPECT_NE(Log().find("Failed to acquire lock; is another sensor instance running?"), std::string::npos);
    EXPECT_EQ(ReadFile(PidPath()), std::to_string(first) + "\n");

    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(Wait(first), 15) << Log();
}

// The blocklist starts with the registry store: a saved rule file that no
// longer validates ends the start, and the built-in rules let it through.
TEST_F(SensorProgramTest, ASavedBlocklistThatFailsValidationEndsTheStart)
{
    const std::vector<UCHAR> &builtIn = BpfBlocklistBuiltInRules();
    ASSERT_GT(builtIn.size(), 100U);
    const char name[] = "C-00001039-00000000-00000009.sys";
    std::ofstream(m_Root.Path() / "opt" / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(builtIn.data()), 100); // cut short: structure broken
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::BpfBlocklistFile, name, sizeof(name)), STATUS_SUCCESS);

    const int refused = Wait(Start("sarnel-sensor-bpf"));
    EXPECT_NE(refused, 0) << Log();
    EXPECT_NE(refused, -1) << "still running: " << Log();
    EXPECT_NE(Log().find("Fatal error couldn't initialize BpfBlocklist"), std::string::npos) << Log();
    EXPECT_EQ(Log().find(kReady), std::string::npos);

    ASSERT_EQ(SimpleStoreDelete(&SettingsKey::BpfBlocklistFile), STATUS_SUCCESS);
    const pid_t sensor = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    ASSERT_EQ(kill(sensor, SIGTERM), 0);
    EXPECT_EQ(Wait(sensor), 15) << Log();
}

// A migration that reached its cut-over is applied by the restarted program
// before its components start: the new ids, the result, the staged files.
TEST_F(SensorProgramTest, ARequestAtItsCutOverIsAppliedAtStart)
{
    const std::vector<UCHAR> oldCid(16, 0xC0);
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::CustomerId, oldCid.data(), 16), STATUS_SUCCESS);
    const std::u16string id = u"Test-1";
    const std::vector<UCHAR> cid(16, 0xC1);
    const std::vector<UCHAR> aid(16, 0xA1);
    HostMigrationRequest *request = nullptr;
    ASSERT_EQ(HostMigrationRequest::Create(id.data(), static_cast<ULONG>(id.size() * 2), cid.data(), 16, aid.data(), 16,
                                           HOST_STATE_RESTART_REQUESTED, nullptr, 0, &request),
              STATUS_SUCCESS);
    ASSERT_EQ(SaveHostMigrationRequest(*request, false), STATUS_SUCCESS);
    request->Release();
    const std::filesystem::path staged = m_Root.Path() / "opt" / "HM-Test-1";
    std::filesystem::create_directories(staged);
    std::ofstream(staged / "C-00000012-00000000-00000004.sys") << "staged";

    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    EXPECT_TRUE(WaitForLog("Migrated to new CID")) << Log();
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();

    UCHAR value[16] = {};
    ULONG length = sizeof(value);
    ASSERT_EQ(SimpleStoreRead(&SettingsKey::CustomerId, value, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(value, value + length), cid);
    length = sizeof(value);
    ASSERT_EQ(SimpleStoreRead(&SettingsKey::AgentId, value, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(value, value + length), aid);
    HostMigrationRequest *applied = nullptr;
    ASSERT_EQ(LoadHostMigrationRequest(&applied), STATUS_SUCCESS);
    EXPECT_TRUE(applied->HasResult());
    applied->Release();
    EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "opt" / "C-00000012-00000000-00000004.sys"));
}

TEST_F(SensorProgramTest, AStalePidFileIsReused)
{
    std::ofstream(PidPath()) << "999999\n";
    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    EXPECT_NE(Log().find("PID file exists on sensor startup"), std::string::npos) << Log();
    EXPECT_EQ(ReadFile(PidPath()), std::to_string(pid) + "\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();
}

TEST_F(SensorProgramTest, SighupRereadsTheAgentFlagsAndTheTraceLevel)
{
    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();

    // Bits above the low 16 are the control tool's alone.
    WriteUlong(SettingsKey::AgentFlags, 0x30001);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(WaitForLog("AFLAGS updated to 1. error_log is now ON")) << Log();

    ASSERT_EQ(SimpleStoreDelete(&SettingsKey::AgentFlags), STATUS_SUCCESS);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(WaitForLog("AFLAGS updated to 0. error_log is now OFF")) << Log();

    // The log is reopened after the line, with the new level: at "err" the
    // informational line of the next SIGHUP is not written. The level is
    // changed only once this SIGHUP's reopen has read the old one.
    ASSERT_TRUE(WaitForSignalWait(pid));
    WriteText(SettingsKey::TraceLevel, "err");
    WriteUlong(SettingsKey::AgentFlags, 2);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(WaitForLog("AFLAGS updated to 2. error_log is now OFF")) << Log();
    WriteUlong(SettingsKey::AgentFlags, 4);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    // Pending together, SIGHUP is taken before SIGTERM.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Wait(pid), 15) << Log();
    EXPECT_EQ(Log().find("AFLAGS updated to 4."), std::string::npos) << Log();
}

TEST_F(SensorProgramTest, TheBpfBuildRejectsAnyArgument)
{
    const pid_t pid = Start("sarnel-sensor-bpf", {"--sticky"});
    EXPECT_EQ(Wait(pid), 0x0D) << Log();
    EXPECT_NE(Log().find("Argument 1 not understood"), std::string::npos) << Log();
    EXPECT_NE(Log().find("unable to parse command-line parameters."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(PidPath()));
}

TEST_F(SensorProgramTest, SenBackendSwitchesToTheKernelBuildAndBackInTheSameProcess)
{
    // Kernel module named: the eBPF build hands the process over.
    WriteUlong(SettingsKey::SensorBackend, 1);
    const pid_t pid = Start("sarnel-sensor-bpf");
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    EXPECT_EQ(ExeOf(pid), QV_SENSOR_KERNEL);
    EXPECT_EQ(ReadFile(PidPath()), std::to_string(pid) + "\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();

    // eBPF named: the kernel-module build hands it back.
    WriteUlong(SettingsKey::SensorBackend, 2);
    const pid_t again = Start("sarnel-sensor");
    ASSERT_TRUE(WaitForLog(kReady, 2)) << Log();
    EXPECT_EQ(ExeOf(again), QV_SENSOR_BPF);
    EXPECT_EQ(ReadFile(PidPath()), std::to_string(again) + "\n");
    kill(again, SIGTERM);
    EXPECT_EQ(Wait(again), 15) << Log();
}

TEST_F(SensorProgramTest, TheKernelBuildTakesStickyAndThenKeepsItsBackend)
{
    WriteUlong(SettingsKey::SensorBackend, 2);
    const pid_t pid = Start("sarnel-sensor", {"--sticky"});
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    const std::string log = Log();
    // "Sensor backend is sticky" comes before the trace level is read.
    EXPECT_NE(log.find("Cannot switch to bpf backend because of --sticky"), std::string::npos) << log;
    EXPECT_NE(log.find("Could not switch backends because of --sticky.  Continuing with the current backend "
                       "(sarnel-sensor)."),
              std::string::npos)
        << log;
    EXPECT_EQ(ExeOf(pid), QV_SENSOR_KERNEL);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();

    // Anything beyond the one "--sticky" is refused.
    const pid_t refused = Start("sarnel-sensor", {"--sticky", "--other"});
    EXPECT_EQ(Wait(refused), 0x0D) << Log();
}

} // namespace
