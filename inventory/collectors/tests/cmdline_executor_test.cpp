#include "inventory/collectors/cmdline_executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/collectors/tests/collector_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

using testing::FakeRules;

struct Outcome {
    NTSTATUS Status = 0;
    std::string Output;
    std::string Error;
    std::vector<size_t> OutputChunks;
    std::vector<int> Exits;
    int ExitCode = 0;
    int Errno = 0;
    std::string Audit;
};

struct RunSetup {
    std::vector<std::string> Arguments;
    std::vector<std::string> Environment;
    std::string WorkingDirectory;
    int StandardInput = -1;
    ExecutorLimits Limits{10000, 30};
    CmdlineOptions Options;
    int KilledSyscall = -1;
    int MountNamespaceFd = -1;
    bool EmptyProgram = false;
    NTSTATUS OutputAnswer = STATUS_SUCCESS;
};

VciVector<VciString> List(const std::vector<std::string> &texts)
{
    VciVector<VciString> list{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    for (const std::string &text : texts) {
        list.push_back(MakeVciString(text));
    }
    return list;
}

Outcome RunCommand(const std::string &program, const RunSetup &setup)
{
    FakeRules source;
    source.KilledSyscall = setup.KilledSyscall;
    SandboxRules rules{VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                       VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR))};
    EXPECT_EQ(source.GetSandboxRulesForUseCase(MakeVciString("test"), rules), STATUS_SUCCESS);
    if (setup.EmptyProgram) {
        rules.SeccompProgram.clear();
    }
    int stdinFd = setup.StandardInput;
    CmdlineExecutor executor(std::move(rules), MakeVciString(program), List(setup.Arguments), List(setup.Environment),
                             MakeVciString(setup.WorkingDirectory), stdinFd, setup.Limits, setup.MountNamespaceFd,
                             setup.Options);
    EXPECT_EQ(stdinFd, -1);
    Outcome outcome;
    outcome.Status = executor.Run(
        [&](size_t count, const char *bytes) {
            outcome.Output.append(bytes, count);
            outcome.OutputChunks.push_back(count);
            return setup.OutputAnswer;
        },
        [&](size_t count, const char *bytes) {
            outcome.Error.append(bytes, count);
            return STATUS_SUCCESS;
        },
        [&](const int *code) {
            outcome.Exits.push_back(*code);
            return *code == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        });
    outcome.ExitCode = executor.ExitCode();
    outcome.Errno = executor.ErrorNumber();
    outcome.Audit.assign(executor.AuditLog().data(), executor.AuditLog().size());
    return outcome;
}

class CmdlineExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing::HasSeccomp()) {
            GTEST_SKIP() << "the kernel has no seccomp";
        }
    }
};

TEST_F(CmdlineExecutorTest, OutputErrorAndExitReachTheirSinks)
{
    RunSetup setup;
    setup.Arguments = {"hello", "world"};
    Outcome echo = RunCommand("/usr/bin/echo", setup);
    EXPECT_EQ(echo.Status, STATUS_SUCCESS);
    EXPECT_EQ(echo.Output, "hello world\n");
    EXPECT_EQ(echo.Exits, std::vector<int>{0});

    setup.Arguments = {"/nonexistent-qvcoll"};
    Outcome ls = RunCommand("/usr/bin/ls", setup);
    EXPECT_EQ(ls.Status, STATUS_UNSUCCESSFUL); // the exit sink's answer
    EXPECT_EQ(ls.Exits, std::vector<int>{2});
    EXPECT_NE(ls.Error.find("qvcoll"), std::string::npos);
}

TEST_F(CmdlineExecutorTest, EnvironmentIsExactlyTheEntriesAndStdinIsTheDescriptor)
{
    RunSetup setup;
    setup.Environment = {"A=1", "B=two"};
    EXPECT_EQ(RunCommand("/usr/bin/printenv", setup).Output, "A=1\nB=two\n");

    char path[] = "/tmp/qvcoll-stdin.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "from the file\n", 14), 14);
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    RunSetup input;
    input.StandardInput = fd; // the executor closes it
    EXPECT_EQ(RunCommand("/usr/bin/cat", input).Output, "from the file\n");
}

TEST_F(CmdlineExecutorTest, LimitsEndTheRun)
{
    qv::testing::TraceCapture trace;
    RunSetup silent;
    silent.Arguments = {"30"};
    silent.Limits = {200, 30};
    const Outcome sleep = RunCommand("/usr/bin/sleep", silent);
    EXPECT_EQ(sleep.Status, STATUS_TIMEOUT);
    EXPECT_TRUE(sleep.Exits.empty());

    // Both streams closed early, the program running on.
    RunSetup closed;
    closed.Arguments = {"-c", "exec >&- 2>&-; exec /usr/bin/sleep 30"};
    closed.Limits = {300, 30};
    EXPECT_EQ(RunCommand("/bin/sh", closed).Status, STATUS_TIMEOUT);
    RunSetup closedThenDone;
    closedThenDone.Arguments = {"-c", "exec >&- 2>&-; exec /usr/bin/sleep 0.2"};
    const Outcome done = RunCommand("/bin/sh", closedThenDone);
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Exits, std::vector<int>{0});

    RunSetup chatty;
    chatty.Limits = {10000, 1};
    const Outcome yes = RunCommand("/usr/bin/yes", chatty);
    EXPECT_EQ(yes.Status, STATUS_CANCELLED);
    EXPECT_EQ(yes.ExitCode, SIGKILL);
    EXPECT_TRUE(yes.Exits.empty());
    EXPECT_TRUE(trace.Contains("Cmd '/usr/bin/yes': Terminated with")) << trace.Text();

    RunSetup refusing;
    refusing.OutputAnswer = STATUS_INVALID_PARAMETER;
    const Outcome refused = RunCommand("/usr/bin/yes", refusing);
    EXPECT_EQ(refused.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Cmd '/usr/bin/yes': ReadOutput failed")) << trace.Text();
}

TEST_F(CmdlineExecutorTest, SeccompKillIsReportedNotExited)
{
    RunSetup setup;
    setup.KilledSyscall = SYS_getcwd;
    const Outcome pwd = RunCommand("/usr/bin/pwd", setup);
    EXPECT_TRUE(!NT_SUCCESS(pwd.Status)) << std::hex << pwd.Status;
    EXPECT_EQ(pwd.ExitCode, SIGSYS);
    EXPECT_TRUE(pwd.Exits.empty());
    // Lines of the kernel or audit log, when readable here, name the program.
    if (!pwd.Audit.empty()) {
        EXPECT_NE(pwd.Audit.find("comm=\"pwd\""), std::string::npos) << pwd.Audit;
    }
}

TEST_F(CmdlineExecutorTest, StartFailuresAndAMissingFilter)
{
    qv::testing::TraceCapture trace;
    RunSetup missing;
    missing.WorkingDirectory = "/nonexistent-qvcoll";
    const Outcome noFolder = RunCommand("/usr/bin/true", missing);
    EXPECT_EQ(noFolder.Status, STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("Cmd '/usr/bin/true': Run failed")) << trace.Text();

    RunSetup notFolder;
    notFolder.WorkingDirectory = "/usr/bin/true";
    EXPECT_EQ(RunCommand("/usr/bin/true", notFolder).Status, STATUS_NOT_A_DIRECTORY);

    RunSetup unfiltered;
    unfiltered.EmptyProgram = true;
    const Outcome none = RunCommand("/usr/bin/true", unfiltered);
    EXPECT_EQ(none.Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(none.Exits.empty());
}

// End of file on a pipe is a readable pipe with nothing in it: the sink
// still sees that chunk, of length 0.
TEST_F(CmdlineExecutorTest, EmptyChunksReachTheSink)
{
    const Outcome quiet = RunCommand("/usr/bin/true", {});
    EXPECT_EQ(quiet.Status, STATUS_SUCCESS);
    EXPECT_EQ(quiet.Output, "");
    EXPECT_NE(std::find(quiet.OutputChunks.begin(), quiet.OutputChunks.end(), 0u), quiet.OutputChunks.end());
}

// A signal, even one the command sends itself, is no exit: the exit sink is
// not called and the run ends with the task's status.
TEST_F(CmdlineExecutorTest, NoExitSinkAfterASignal)
{
    qv::testing::TraceCapture trace;
    struct Case {
        const char *Script;
        NTSTATUS Status;
        int Code;
    };
    const Case cases[] = {
        {"kill -TERM $$", STATUS_UNSUCCESSFUL, SIGTERM},
        // Only the task's own kill counts as cancelled.
        {"kill -KILL $$", STATUS_UNSUCCESSFUL, SIGKILL},
        {"exit 7", STATUS_UNSUCCESSFUL, 7}, // the exit sink's answer
    };
    for (const Case &c : cases) {
        RunSetup setup;
        setup.Arguments = {"-c", c.Script};
        const Outcome outcome = RunCommand("/bin/sh", setup);
        EXPECT_EQ(outcome.Status, c.Status) << c.Script;
        EXPECT_EQ(outcome.ExitCode, c.Code) << c.Script;
        EXPECT_EQ(outcome.Exits.empty(), c.Code != 7) << c.Script;
    }
    EXPECT_TRUE(trace.Contains("signal/exit code = [15]")) << trace.Text();
}

// The kernel names a process by the first 15 bytes of its file name: the
// audit lines of a seccomp kill are found under that much of a longer name.
TEST_F(CmdlineExecutorTest, SeccompKillOfALongNameFindsItsAuditLines)
{
    char folder[] = "/tmp/qvcoll-audit.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/abcdefghijklmnopqrst";
    std::filesystem::copy_file("/usr/bin/pwd", program);
    chmod(program.c_str(), 0755);
    RunSetup setup;
    setup.KilledSyscall = SYS_getcwd;
    const Outcome killed = RunCommand(program, setup);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    EXPECT_EQ(killed.ExitCode, SIGSYS);
    EXPECT_TRUE(killed.Exits.empty());
    if (killed.Audit.empty()) {
        GTEST_SKIP() << "neither the audit log nor the kernel log shows seccomp kills here";
    }
    std::istringstream lines(killed.Audit);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.find(" comm=\"abcdefghijklmno\" "), std::string::npos) << line;
        EXPECT_NE(line.find(" sig=31 "), std::string::npos) << line;
        EXPECT_NE(line.find(" syscall="), std::string::npos) << line;
    }
}

// Credentials and namespaces: root.
class CmdlineExecutorKernelTest : public CmdlineExecutorTest {};

TEST_F(CmdlineExecutorKernelTest, IsolationOptions)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "credentials and namespaces need root";
    }
    // Without flags 1 to 4 the random-credentials flag has no effect.
    RunSetup plain;
    plain.Options.RandomCredentials = 1;
    plain.Arguments = {"-u"};
    EXPECT_EQ(RunCommand("/usr/bin/id", plain).Output, "0\n");
    RunSetup isolated;
    isolated.Options = {1, 0, 1, 1, 1, 0, 1};
    isolated.Arguments = {"-u"};
    const Outcome id = RunCommand("/usr/bin/id", isolated);
    ASSERT_EQ(id.Status, STATUS_SUCCESS) << id.Error;
    EXPECT_GE(std::stoul(id.Output), 0x7FFD0000ul);
}

// A mount-namespace descriptor puts the child in that namespace first,
// with or without other namespaces of its own: it sees a file mounted only
// there.
TEST_F(CmdlineExecutorKernelTest, JoinsTheGivenMountNamespace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mount namespaces need root";
    }
    char folder[] = "/tmp/qvcoll-mnt.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string marker = std::string(folder) + "/marker";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        // Holds a mount namespace of its own until the test ends it.
        const bool made =
            unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", folder, "tmpfs", 0, "mode=0755") == 0 && std::ofstream(marker).write("theirs", 6).good();
        (void)!write(ready[1], made ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char made = 'n';
    ASSERT_EQ(read(ready[0], &made, 1), 1);
    close(ready[0]);
    const int fd = open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    for (const CmdlineOptions options : {CmdlineOptions{}, CmdlineOptions{0, 0, 0, 1, 0, 0, 0}}) {
        RunSetup setup;
        setup.Arguments = {marker};
        setup.Options = options;
        setup.MountNamespaceFd = fd;
        const Outcome outcome = RunCommand("/usr/bin/cat", setup);
        EXPECT_EQ(outcome.Status, STATUS_SUCCESS) << outcome.Error;
        EXPECT_EQ(outcome.Output, "theirs") << int{options.NewNetworkNamespace};
    }
    close(fd);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(made, 'y');
    EXPECT_FALSE(std::filesystem::exists(marker)); // never in ours
    rmdir(folder);
}

// Each of options 1 to 4 alone gives the child that one new namespace;
// none of them gives none. Without mount paths the child sees the sensor's
// mounts: in the sensor's own mount namespace when no other namespace is
// made, else in a private copy of it (mounts the child makes, such as a
// PID namespace's /proc, never propagate back).
TEST_F(CmdlineExecutorKernelTest, EachNamespaceOption)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "namespaces need root";
    }
    const char *kinds[] = {"user", "pid", "net", "ipc", "mnt"};
    std::vector<std::string> ours;
    RunSetup probe;
    for (const char *kind : kinds) {
        ours.push_back(std::filesystem::read_symlink(std::string("/proc/self/ns/") + kind).string());
        probe.Arguments.push_back(std::string("/proc/self/ns/") + kind);
    }
    struct Case {
        CmdlineOptions Options;
        const char *NewKind; // null: none
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0}, nullptr}, {{0, 1, 0, 0, 0, 0, 0}, "user"}, {{0, 0, 1, 0, 0, 0, 0}, "pid"},
        {{0, 0, 0, 1, 0, 0, 0}, "net"},   {{0, 0, 0, 0, 1, 0, 0}, "ipc"},
    };
    for (const Case &c : cases) {
        RunSetup setup = probe;
        setup.Options = c.Options;
        const Outcome outcome = RunCommand("/usr/bin/readlink", setup);
        ASSERT_EQ(outcome.Status, STATUS_SUCCESS) << outcome.Error;
        std::istringstream lines(outcome.Output);
        for (size_t i = 0; i < std::size(kinds); ++i) {
            std::string line;
            std::getline(lines, line);
            const bool fresh = c.NewKind != nullptr &&
                               (std::string(c.NewKind) == kinds[i] || std::string(kinds[i]) == "mnt");
            EXPECT_EQ(line != ours[i], fresh) << kinds[i] << " with " << (c.NewKind ? c.NewKind : "none");
        }
    }
}

} // namespace
} // namespace VCI
