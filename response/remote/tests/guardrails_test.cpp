// Guardrails on the machine's real cgroups: a script runs in its own
// "guardrails" cgroup below the sandbox with the limits written to the v1 (or
// v2) files, and is stopped at its output limit, its memory limit, and (by
// the sensor, a grace after the script's own) its time-out.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/work_queue_components.h"
#include "response/remote/ktx_events.h"
#include "response/remote/remote_response_actor.h"
#include "response/remote/tests/remote_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/cgroup_v1.h"
#include "runtime/testing/temp_root.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/cgroups/tests/test_cgroups.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kGuardrails[] = "30;50;104857600;1048576";

// The directory of a controller's line ("N:memory:/path") of a
// /proc/<pid>/cgroup text, below its mount.
fs::path ControllerDirectory(const std::string &cgroupText, const std::string &controller)
{
    std::istringstream lines(cgroupText);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        std::stringstream names(line.substr(first + 1, second - first - 1));
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == controller) {
                return fs::path("/sys/fs/cgroup") / controller / line.substr(second + 2);
            }
        }
    }
    return {};
}

class ScriptGuardrailsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create cgroups";
        }
        if (!m_Cgroups.Ready()) {
            GTEST_SKIP() << "cannot create test cgroups: " << m_Cgroups.Error();
        }
        if (GetControllerHierarchyId("memory") <= 0 || GetControllerHierarchyId("cpu") <= 0) {
            GTEST_SKIP() << "the limits are read back from cgroup v1 files; no v1 cpu and memory here";
        }
        const fs::path unit = m_Root.Path() / "sarnel-sensor.service";
        std::ofstream(unit) << "[Service]\nDelegate=yes\nExecStart=/bin/true\n";
        m_Unit = unit.string();
        m_Missing = (m_Root.Path() / "none.service").string();
        SetCgroupServiceUnitPathsForTest(m_Unit.c_str(), m_Missing.c_str());
        m_Sensor = fork();
        if (m_Sensor == 0) {
            for (;;) {
                pause();
            }
        }
        ASSERT_TRUE(m_Cgroups.Place(m_Sensor));
        ASSERT_EQ(InitializeSensorCgroupForProcess(m_Sensor), STATUS_SUCCESS);
        ASSERT_EQ(InitializeSandboxCgroup(), STATUS_SUCCESS);

        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveTestBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveTestBusRoutine);
        ClockOffset() = 0;
        InstallKtxClock(MovedClock);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) RemoteResponseActor(m_Program.Context());
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActiveTestBus() = nullptr;
        InstallKtxClock(nullptr);
        m_Bus.Clear();
        RemoveSensorCgroups();
        SetCgroupServiceUnitPathsForTest(nullptr, nullptr);
        if (m_Sensor > 0) {
            kill(m_Sensor, SIGKILL);
            waitpid(m_Sensor, nullptr, 0);
        }
    }

    void Send(const std::string &script, const std::string &guardrails = kGuardrails)
    {
        RequestFields wanted;
        wanted.Code = 9;
        wanted.Script = script;
        wanted.Arguments[FIELD_REMOTE_RESPONSE_ARGUMENT4] = guardrails;
        IEvent *event = BuildRequest(m_Program, &m_Bus, wanted);
        ASSERT_NE(event, nullptr);
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    bool WaitNoTasks()
    {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (m_Actor->TaskCountForTest() != 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        return m_Actor->TaskCountForTest() == 0;
    }

    TempRoot m_Root;
    TestCgroups m_Cgroups;
    std::string m_Unit;
    std::string m_Missing;
    pid_t m_Sensor = -1;
    CompiledConfiguration m_Config{kRemoteResponseSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_WorkQueuePassive}};
    ThreadedBus m_Bus{&m_Config.Sub()->Manifest};
    RemoteResponseActor *m_Actor = nullptr;
};

TEST_F(ScriptGuardrailsTest, ASleepingScriptRunsUnderItsLimitsAndIsEndedAtItsTimeOut)
{
    Send("echo \"$4\"; cat /proc/self/cgroup; exec sleep 600");
    ASSERT_TRUE(m_Bus.WaitFor([](const std::vector<IEvent *> &events) {
        std::string out;
        for (IEvent *event : events) {
            out += Narrow(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_REMOTE_RESPONSE_STDOUT)));
        }
        return out.find("memory") != std::string::npos && out.find("cpu") != std::string::npos;
    }));
    const std::string out = JoinedStdout(m_Bus.Responses());
    EXPECT_EQ(out.substr(0, 3), "30\n") << "the time-out is $4";
    const fs::path memory = ControllerDirectory(out, "memory");
    const fs::path cpu = ControllerDirectory(out, "cpu");
    ASSERT_FALSE(memory.empty()) << out;
    ASSERT_FALSE(cpu.empty()) << out;
    EXPECT_NE(memory.string().find("/sandbox.sarnel/guardrails-"), std::string::npos) << memory;
    EXPECT_EQ(ReadText(cpu / "cpu.cfs_quota_us"), "50000\n");
    if (qv::testing::CgroupV1KeepsMemorySoftLimit()) {
        EXPECT_EQ(ReadText(memory / "memory.soft_limit_in_bytes"), "104857600\n");
    }
    EXPECT_EQ(ReadText(memory / "memory.limit_in_bytes"), "104857600\n");

    // The script ignores its time-out; the sensor ends it a grace after.
    MoveClock(30s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * KTX_EPOLL_TIMEOUT_MS));
    EXPECT_EQ(m_Actor->TaskCountForTest(), 1u) << "ended within the grace";
    MoveClock(std::chrono::milliseconds(KTX_TIMEOUT_GRACE_MS) + 1s);
    ASSERT_TRUE(m_Bus.WaitForLast());
    const Response last = m_Bus.Responses().back();
    EXPECT_EQ(last.ErrorCode.value_or(0), KTX_ERROR_TIMED_OUT);
    EXPECT_EQ(last.Message.value_or(""), "The command timed out.");
    EXPECT_EQ(last.LastSequence, last.Sequence);
    EXPECT_TRUE(WaitNoTasks());
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while ((fs::exists(memory) || fs::exists(cpu)) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(fs::exists(memory)) << "the guardrails cgroup stays";
    EXPECT_FALSE(fs::exists(cpu));
}

TEST_F(ScriptGuardrailsTest, TheScriptsOwnTimeOutReportEndsItToo)
{
    Send("echo 'Timed out waiting for script to exit' >&2; exec sleep 600");
    ASSERT_TRUE(m_Bus.WaitForLast());
    const Response last = m_Bus.Responses().back();
    EXPECT_EQ(last.ErrorCode.value_or(0), KTX_ERROR_TIMED_OUT);
    EXPECT_EQ(last.Message.value_or(""), "The command timed out.");
    EXPECT_TRUE(WaitNoTasks());
}

TEST_F(ScriptGuardrailsTest, OutputPastTheLimitIsNotSentAndEndsTheScript)
{
    Send("head -c 3000000 /dev/zero | tr '\\0' a; exec sleep 600");
    ASSERT_TRUE(m_Bus.WaitForLast());
    const std::vector<Response> responses = m_Bus.Responses();
    const Response &last = responses.back();
    EXPECT_EQ(last.ErrorCode.value_or(0), KTX_ERROR_EXCESSIVE_OUTPUT);
    EXPECT_EQ(last.Stderr.value_or(""), "The command was terminated as it produced excessive output.");
    EXPECT_FALSE(last.Stdout.has_value());
    EXPECT_LE(JoinedStdout(responses).size(), 1048576u);
    EXPECT_GT(JoinedStdout(responses).size(), 1048576u - KTX_STDOUT_PORTION - KTX_STDERR_PORTION - 1);
    EXPECT_TRUE(WaitNoTasks());
}

TEST_F(ScriptGuardrailsTest, MemoryPastTheLimitEndsTheScript)
{
    Send("x=$(head -c 200000000 /dev/zero | tr '\\0' a); echo ${#x}", "30;50;31457280;1048576");
    ASSERT_TRUE(m_Bus.WaitForLast());
    const Response last = m_Bus.Responses().back();
    EXPECT_EQ(last.ErrorCode.value_or(0), KTX_ERROR_MEMORY_LIMIT);
    EXPECT_EQ(last.Message.value_or(""), "The command terminated as it exceeded memory limit.");
    EXPECT_TRUE(WaitNoTasks());
}

} // namespace
