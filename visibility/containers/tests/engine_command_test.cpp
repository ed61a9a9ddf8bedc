// The engine command runner against the stand-in tool, under each filter.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "response/tasks/task.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/containers/engine_command.h"

namespace {

std::string FakeTool() { return QV_FAKE_ENGINE_CLI; }

struct ToolRun {
    NTSTATUS Status = 0;
    int ExitCode = -99;
    std::string Output;
};

ToolRun RunTool(std::vector<std::string> words, ULONG size = 4096, const SeccompFilter *filter = nullptr)
{
    static const EngineClientBase client = {"", 0, 0};
    std::vector<std::string> args = {FakeTool()};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char> buffer(size);
    ULONG length = 0;
    ToolRun run;
    run.Status = RunEngineCommand(&client, argv.data(), filter, size, buffer.data(), &length, nullptr, &run.ExitCode);
    if (NT_SUCCESS(run.Status)) {
        run.Output.assign(buffer.data(), length);
    }
    return run;
}

class EngineCommandKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "engine commands run with set credentials, which needs root";
        }
    }
    void TearDown() override { SetEngineCommandSilenceForTest(0); }
};

TEST_F(EngineCommandKernelTest, SilenceKillsWithSignal9)
{
    SetEngineCommandSilenceForTest(300);
    qv::testing::TraceCapture trace;
    const ToolRun run = RunTool({"silent"});
    EXPECT_EQ(run.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(run.ExitCode, SIGKILL);
    EXPECT_TRUE(trace.Contains("Task run timed out"));
}

TEST_F(EngineCommandKernelTest, BufferEdgesAndEmptyOutput)
{
    ToolRun run = RunTool({"print", "63", "stay"}, 64);
    EXPECT_EQ(run.Status, STATUS_BUFFER_TOO_SMALL);
    run = RunTool({"print", "63"}, 64);
    EXPECT_EQ(run.Status, STATUS_SUCCESS);
    EXPECT_EQ(run.Output, std::string(63, 'x'));
    run = RunTool({"print", "64"}, 64);
    EXPECT_EQ(run.Status, STATUS_BUFFER_TOO_SMALL);
    qv::testing::TraceCapture trace;
    run = RunTool({"empty"});
    EXPECT_EQ(run.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(trace.Contains("Task cmd error :"));
}

TEST_F(EngineCommandKernelTest, FullStandardErrorDoesNotBlock)
{
    SetEngineCommandSilenceForTest(3000);
    qv::testing::TraceCapture trace;
    const ToolRun run = RunTool({"stderr", "102400"});
    EXPECT_EQ(run.Status, STATUS_SUCCESS);
    EXPECT_EQ(run.Output, "ok");
    const ToolRun failing = RunTool({"nonsense"});
    EXPECT_EQ(failing.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failing.ExitCode, 2);
    EXPECT_TRUE(trace.Contains("Task cmd error :unknown mode"));
}

TEST_F(EngineCommandKernelTest, EachFilterRunsAThreadedToolAndKillsAForbiddenCall)
{
    if (!IsSeccompFilterSupported()) {
        GTEST_SKIP() << "this kernel has no seccomp filters";
    }
    struct Filter {
        const char *Name;
        SeccompFilter Program;
    };
    static Filter filters[4] = {{"crio", {}}, {"containerd", {}}, {"k3s", {}}, {"podman", {}}};
    ASSERT_EQ(BuildCrioSeccompFilter(&filters[0].Program), STATUS_SUCCESS);
    ASSERT_EQ(BuildContainerdSeccompFilter(ContainerdEndpointKind::Standard, &filters[1].Program), STATUS_SUCCESS);
    ASSERT_EQ(BuildContainerdSeccompFilter(ContainerdEndpointKind::K3s, &filters[2].Program), STATUS_SUCCESS);
    ASSERT_EQ(BuildPodmanSeccompFilter(&filters[3].Program), STATUS_SUCCESS);
    for (Filter &f : filters) {
        SCOPED_TRACE(f.Name);
        qv::testing::TraceCapture trace;
        const ToolRun threaded = RunTool({"thread"}, 4096, &f.Program);
        EXPECT_EQ(threaded.Status, STATUS_SUCCESS) << threaded.ExitCode << trace.Text();
        EXPECT_EQ(threaded.Output, "ok");
        const ToolRun forbidden = RunTool({"forbidden"}, 4096, &f.Program);
        EXPECT_EQ(forbidden.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(forbidden.ExitCode, ENGINE_COMMAND_SECCOMP_EXIT);
    }
}

TEST_F(EngineCommandKernelTest, ArgumentsReachTheToolWhole)
{
    const std::string endpoint = "unix:///tmp/a b;$(touch /tmp/x)`id`";
    const ToolRun run = RunTool({"argv", "-r", endpoint, "-i", endpoint});
    ASSERT_EQ(run.Status, STATUS_SUCCESS);
    EXPECT_EQ(run.Output, "-r\n" + endpoint + "\n-i\n" + endpoint + "\nuid=0 gid=0\n");
}

TEST(EngineCommandTest, NoEndpointStartsNothing)
{
    const EngineClientBase client = {nullptr, 0, 0};
    char program[] = "/bin/true";
    char *argv[] = {program, nullptr};
    char buffer[16];
    ULONG length = 0;
    EXPECT_EQ(RunEngineCommand(&client, argv, nullptr, sizeof(buffer), buffer, &length, nullptr, nullptr),
              STATUS_INTERNAL_ERROR);
}

} // namespace
