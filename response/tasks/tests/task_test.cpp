#include "response/tasks/task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "response/tasks/tests/task_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/sync/locks.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/shutdown_state.h"

namespace {

using qv::testing::ArgumentVector;
using qv::testing::InChild;
using qv::testing::ReadLine;
using qv::testing::RunToEnd;

// Through libcrypto directly (the fake services link it).
std::vector<UCHAR> Sha256Of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    qv::testing::FakeHashServices hash;
    HashContext context{};
    EXPECT_EQ(hash.InitHashContext(&context, HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    const SIZED_BUFFER input = {static_cast<ULONG>(data.size()),
                                reinterpret_cast<PUCHAR>(const_cast<char *>(data.data()))};
    EXPECT_EQ(hash.UpdateHashContext(&context, &input), STATUS_SUCCESS);
    std::vector<UCHAR> digest(32);
    EXPECT_EQ(hash.FinalizeHashContextInto(&context, digest.data(), 32), STATUS_SUCCESS);
    return digest;
}

std::string TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtask.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// Tasks without namespaces: fork, pipes and exec only.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = TempDir(); }
    void TearDown() override
    {
        Task::SetBeforeForkHookForTest(nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    void Plain(Task &task, const ArgumentVector &argv)
    {
        task.Initialize(argv.Get());
        task.ResetIsolation();
    }
    static void CountFork(void *context) { ++*static_cast<int *>(context); }

    qv::testing::FakeHashServices m_Hash;
    qv::testing::InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hash};
    std::string m_Dir;
};

TEST_F(TaskTest, SourcesBelowTheirTargetEndInTheRightDescriptors)
{
    // {0: 5, 1: 0, 2: 1}: stdin from descriptor 5, stdout into 0, stderr
    // into 1. Run in a helper process that may rearrange its own descriptors.
    EXPECT_EQ(InChild([] {
                  // Descriptors 3-9 taken, so that the pipes lie above 5.
                  const int null = open("/dev/null", O_RDONLY);
                  for (int fd = 3; fd < 10; ++fd) {
                      if (fd != null) {
                          dup2(null, fd);
                      }
                  }
                  int in[2], out[2], err[2];
                  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
                      return 10;
                  }
                  if (dup2(in[0], 5) != 5 || dup2(out[1], 0) != 0 || dup2(err[1], 1) != 1) {
                      return 11;
                  }
                  close(in[0]);
                  close(out[1]);
                  close(err[1]);
                  ArgumentVector argv{"/bin/sh", "-c", "read x; echo out:$x; echo err:$x >&2"};
                  Task task;
                  task.Initialize(argv.Get());
                  task.ResetIsolation();
                  const int map[3] = {5, 0, 1};
                  if (task.Start(map, 3) != STATUS_SUCCESS) {
                      return 12;
                  }
                  close(5);
                  close(0);
                  close(1);
                  if (write(in[1], "hi\n", 3) != 3) {
                      return 13;
                  }
                  close(in[1]);
                  char text[64] = {};
                  const ssize_t gotOut = read(out[0], text, sizeof(text) - 1);
                  if (gotOut <= 0 || std::string(text, static_cast<size_t>(gotOut)) != "out:hi\n") {
                      return 14;
                  }
                  const ssize_t gotErr = read(err[0], text, sizeof(text) - 1);
                  if (gotErr <= 0 || std::string(text, static_cast<size_t>(gotErr)) != "err:hi\n") {
                      return 15;
                  }
                  task.WaitForExit(0);
                  return task.GetStatus() == STATUS_SUCCESS && task.GetExitCode() == 0 ? 0 : 16;
              }),
              0);
}

// A -1 entry for standard input used to leave the sensor's own descriptor 0
// (not close-on-exec) to the program; it reads /dev/null instead.
TEST_F(TaskTest, AStandardDescriptorTheMapLeavesUnsetIsDevNull)
{
    struct Case {
        const char *Name;
        std::vector<int> Map; // empty: Task::Start()
    } cases[] = {{"no map", {}}, {"three unset", {-1, -1, -1}}, {"unset with an extra entry", {-1, -1, -1, -1}}};
    for (const Case &c : cases) {
        EXPECT_EQ(InChild([&] {
                      // The sensor's standard input: a pipe the program could read.
                      int sensorInput[2];
                      if (pipe(sensorInput) != 0 || dup2(sensorInput[0], 0) != 0) {
                          return 10;
                      }
                      ArgumentVector argv{"/bin/sh", "-c", "readlink /proc/self/fd/0"};
                      Task task;
                      task.Initialize(argv.Get());
                      task.ResetIsolation();
                      const NTSTATUS started =
                          c.Map.empty() ? task.Start() : task.Start(c.Map.data(), static_cast<ULONG>(c.Map.size()));
                      if (started != STATUS_SUCCESS) {
                          return 11;
                      }
                      const std::string out = RunToEnd(task).Stdout;
                      fprintf(stderr, "%s: %s", c.Name, out.c_str());
                      return out == "/dev/null\n" ? 0 : 12;
                  }),
                  0)
            << c.Name;
    }
}

// A daemon the program starts leaves its group and session, and its parent
// exits: with the subreaper option it stays in the task's tree, and the
// tree's kill ends it with the program.
TEST_F(TaskTest, KillProcessTreeEndsADescendantThatLeftTheSession)
{
    // The daemon reports its pid from inside its new session.
    ArgumentVector argv{"/bin/sh", "-c", "(setsid sh -c 'echo $$; exec sleep 600' &); exec sleep 600"};
    Task task;
    Plain(task, argv);
    task.SetChildSubreaper(true);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    const pid_t daemon = static_cast<pid_t>(std::stol(ReadLine(task)));
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(getsid(daemon), daemon) << "the daemon is in a session of its own";
    task.KillProcessTree();
    task.WaitForExit(SIGKILL);
    EXPECT_EQ(task.GetStatus(), STATUS_CANCELLED);
    // Gone, or a zombie its new parent has yet to reap.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto alive = [&] {
        std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
    };
    while (alive() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive()) << "the daemon outlived the kill";
}

TEST_F(TaskTest, MapsOfUpTo128EntriesAreAccepted)
{
    int forks = 0;
    Task::SetBeforeForkHookForTest(CountFork, &forks);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    std::vector<int> map(129, -1);
    map[127] = pipeFds[1];
    ArgumentVector argv{"/bin/sh", "-c", "echo high >/proc/self/fd/127"};
    Task task;
    Plain(task, argv);
    EXPECT_EQ(task.Start(map.data(), 129), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(forks, 0);
    ASSERT_EQ(task.Start(map.data(), 128), STATUS_SUCCESS);
    EXPECT_EQ(forks, 1);
    close(pipeFds[1]);
    char text[16] = {};
    EXPECT_EQ(read(pipeFds[0], text, sizeof(text)), 5);
    EXPECT_STREQ(text, "high\n");
    close(pipeFds[0]);
    RunToEnd(task);
    EXPECT_EQ(task.GetExitCode(), 0);
}

TEST_F(TaskTest, AMissingProgramFailsAtTheExecStep)
{
    qv::testing::TraceCapture trace;
    ArgumentVector argv{"/nonexistent/program"};
    Task task;
    Plain(task, argv);
    EXPECT_EQ(task.Start(), STATUS_APP_INIT_FAILURE);
    EXPECT_EQ(task.GetStatus(), STATUS_APP_INIT_FAILURE);
    EXPECT_TRUE(task.HasExited());
    EXPECT_TRUE(trace.Contains("ExecChild /nonexistent/program - failed execve: ")) << trace.Text();
    // The child was reaped: no child of this process is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(TaskTest, WorkingDirectoryChecksComeFirst)
{
    const std::string file = m_Dir + "/file";
    std::ofstream(file) << "x";
    struct Case {
        std::string Directory;
        NTSTATUS Expected;
    } cases[] = {
        {m_Dir + "/missing", STATUS_OBJECT_PATH_NOT_FOUND},
        {file, STATUS_NOT_A_DIRECTORY},
    };
    ArgumentVector argv{"/bin/true"};
    for (const Case &c : cases) {
        int forks = 0;
        Task::SetBeforeForkHookForTest(CountFork, &forks);
        Task task;
        task.Initialize(argv.Get(), c.Directory.c_str());
        task.ResetIsolation();
        EXPECT_EQ(task.Start(), c.Expected) << c.Directory;
        EXPECT_EQ(forks, 0);
        Task::SetBeforeForkHookForTest(nullptr, nullptr); // forks goes out of scope
    }
    // An existing directory becomes the child's working directory.
    ArgumentVector pwd{"/bin/sh", "-c", "pwd"};
    Task task;
    task.Initialize(pwd.Get(), m_Dir.c_str());
    task.ResetIsolation();
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    EXPECT_EQ(RunToEnd(task).Stdout, m_Dir + "\n");
}

TEST_F(TaskTest, ADigestMismatchIsNeverForked)
{
    const std::vector<UCHAR> trueDigest = Sha256Of("/bin/true");
    std::vector<UCHAR> wrong = trueDigest;
    wrong[0] ^= 1;
    struct Case {
        std::vector<UCHAR> Digest;
        NTSTATUS Expected;
        int Forks;
    } cases[] = {
        {wrong, STATUS_UNSUCCESSFUL, 0},
        {std::vector<UCHAR>(trueDigest.begin(), trueDigest.begin() + 20), STATUS_UNSUCCESSFUL, 0},
        {trueDigest, STATUS_SUCCESS, 1},
    };
    ArgumentVector argv{"/bin/true"};
    for (Case &c : cases) {
        int forks = 0;
        Task::SetBeforeForkHookForTest(CountFork, &forks);
        Task task;
        Plain(task, argv);
        const SIZED_BUFFER digest = {static_cast<ULONG>(c.Digest.size()), c.Digest.data()};
        ASSERT_EQ(task.SetExpectedDigest(&digest), STATUS_SUCCESS);
        EXPECT_EQ(task.Start(), c.Expected);
        EXPECT_EQ(forks, c.Forks);
        if (c.Expected == STATUS_SUCCESS) {
            RunToEnd(task);
            EXPECT_EQ(task.GetExitCode(), 0);
        }
    }
}

struct SwapContext {
    std::string Program;
    std::string Replacement;
};

TEST_F(TaskTest, AFileSwappedAfterTheCheckIsNotTheOneExecuted)
{
    // The checked program is a copy of true; between the check and the fork
    // a copy of false takes its name.
    SwapContext swap{m_Dir + "/program", m_Dir + "/replacement"};
    std::filesystem::copy_file("/bin/true", swap.Program);
    std::filesystem::copy_file("/bin/false", swap.Replacement);
    Task::SetBeforeForkHookForTest(
        [](void *context) {
            auto *paths = static_cast<SwapContext *>(context);
            std::filesystem::rename(paths->Replacement, paths->Program);
        },
        &swap);
    std::vector<UCHAR> digest = Sha256Of(swap.Program);
    const SIZED_BUFFER expected = {static_cast<ULONG>(digest.size()), digest.data()};
    ArgumentVector argv{swap.Program};
    Task task;
    Plain(task, argv);
    ASSERT_EQ(task.SetExpectedDigest(&expected), STATUS_SUCCESS);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    RunToEnd(task);
    EXPECT_EQ(task.GetStatus(), STATUS_SUCCESS);
    EXPECT_EQ(task.GetExitCode(), 0) << "the swapped-in program ran";
}

TEST_F(TaskTest, ReadFileDigestCoversTheRestOfTheFile)
{
    const std::string path = m_Dir + "/data";
    std::string data(3 * 4096 + 17, 'a');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    std::ofstream(path, std::ios::binary) << data;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    PSIZED_BUFFER digest = nullptr;
    ASSERT_EQ(ReadFileDigest(fd, &digest), STATUS_SUCCESS);
    ASSERT_NE(digest, nullptr);
    const std::vector<UCHAR> expected = Sha256Of(path);
    EXPECT_EQ(std::vector<UCHAR>(digest->Data, digest->Data + digest->Size), expected);
    // A second digest replaces the first buffer; at the end it covers nothing.
    ASSERT_EQ(ReadFileDigest(fd, &digest), STATUS_SUCCESS);
    EXPECT_EQ(digest->Size, 32u);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    close(fd);
    digest = nullptr;
    EXPECT_EQ(ReadFileDigest(2, &digest), STATUS_FILE_INVALID);
    EXPECT_EQ(VerifyFileDigest(path.c_str(), nullptr), STATUS_UNSUCCESSFUL);
    const SIZED_BUFFER good = {32, const_cast<PUCHAR>(expected.data())};
    EXPECT_EQ(VerifyFileDigest(path.c_str(), &good), STATUS_SUCCESS);
    EXPECT_EQ(VerifyFileDigest((m_Dir + "/missing").c_str(), &good), STATUS_UNSUCCESSFUL);
}

TEST_F(TaskTest, ARunningTaskRefusesAnotherStartAndRestartsOnceReaped)
{
    ArgumentVector argv{"/bin/sh", "-c", "echo run; read x; exit 0"};
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    Task task;
    Plain(task, argv);
    ASSERT_EQ(task.Start(in[0], -1, -1), STATUS_SUCCESS);
    const pid_t first = task.GetPid();
    EXPECT_EQ(ReadLine(task), "run");
    EXPECT_EQ(task.Start(in[0], -1, -1), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(task.GetPid(), first);
    close(in[1]);
    RunToEnd(task);
    EXPECT_EQ(task.GetExitCode(), 0);
    ASSERT_EQ(task.Start(in[0], -1, -1), STATUS_SUCCESS);
    EXPECT_NE(task.GetPid(), first);
    EXPECT_EQ(RunToEnd(task).Stdout, "run\n");
    close(in[0]);
}

TEST_F(TaskTest, TerminateKillsAChildThatIgnoresTheSignalAfterFiveSeconds)
{
    ArgumentVector argv{"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    Task task;
    Plain(task, argv);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    ASSERT_EQ(ReadLine(task), "ready");
    EXPECT_EQ(task.Terminate(SIGTERM), STATUS_TIMEOUT);
    EXPECT_TRUE(task.HasExited());
    EXPECT_EQ(task.GetStatus(), STATUS_CANCELLED);
    EXPECT_EQ(task.GetExitCode(), SIGKILL);
    EXPECT_EQ(task.Terminate(SIGTERM), STATUS_SUCCESS);
}

TEST_F(TaskTest, TerminateAndTheWatchdogEndings)
{
    struct Case {
        const char *Script;
        int Signal;
        LONG TimeoutMs; // -1: Terminate, else WaitForExitWithTimeout
        NTSTATUS Result;
        NTSTATUS Status;
        int ExitCode;
    } cases[] = {
        // SIGTERM obeyed: the watchdog is woken, not fired.
        {"echo ready; exec sleep 30", SIGTERM, -1, STATUS_SUCCESS, STATUS_CANCELLED, SIGTERM},
        {"echo ready; exec sleep 30", SIGKILL, -1, STATUS_SUCCESS, STATUS_CANCELLED, SIGKILL},
        // A child that ends by itself in time.
        {"echo ready; exit 4", 0, 10000, STATUS_SUCCESS, STATUS_SUCCESS, 4},
        // One that does not end: killed at the time-out.
        {"echo ready; exec sleep 30", 0, 200, STATUS_TIMEOUT, STATUS_CANCELLED, SIGKILL},
    };
    for (const Case &c : cases) {
        ArgumentVector argv{"/bin/sh", "-c", c.Script};
        Task task;
        Plain(task, argv);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        ASSERT_EQ(ReadLine(task), "ready");
        if (c.TimeoutMs < 0) {
            EXPECT_EQ(task.Terminate(c.Signal), c.Result) << c.Script;
        } else {
            Mutex mutex;
            ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
            mutex.Acquire();
            EXPECT_EQ(task.WaitForExitWithTimeout(c.TimeoutMs, &mutex), c.Result) << c.Script;
            EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
            mutex.Release();
        }
        EXPECT_EQ(task.GetStatus(), c.Status) << c.Script;
        EXPECT_EQ(task.GetExitCode(), c.ExitCode) << c.Script;
    }
}

TEST_F(TaskTest, UpdateStatusRecordsEndingsAndKillsAStoppedChild)
{
    {
        ArgumentVector argv{"/bin/sh", "-c", "exit 3"};
        Task task;
        Plain(task, argv);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        RunToEnd(task); // reaps through WaitForExit; UpdateStatus then does nothing
        task.UpdateStatus();
        EXPECT_EQ(task.GetExitCode(), 3);
    }
    {
        ArgumentVector argv{"/bin/sh", "-c", "echo ready; kill -USR1 $$"};
        Task task;
        Plain(task, argv);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        ASSERT_EQ(ReadLine(task), "ready");
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(task.GetPid()), &info, WEXITED | WNOWAIT), 0);
        task.UpdateStatus();
        EXPECT_TRUE(task.HasExited());
        EXPECT_EQ(task.GetStatus(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(task.GetExitCode(), SIGUSR1);
    }
    {
        ArgumentVector argv{"/bin/sleep", "30"};
        Task task;
        Plain(task, argv);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        task.UpdateStatus();
        EXPECT_FALSE(task.HasExited());
        ASSERT_EQ(kill(task.GetPid(), SIGSTOP), 0);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(task.GetPid()), &info, WSTOPPED | WNOWAIT), 0);
        task.UpdateStatus();
        EXPECT_TRUE(task.HasExited());
        EXPECT_EQ(task.GetStatus(), STATUS_CANCELLED);
        EXPECT_EQ(task.GetExitCode(), SIGKILL);
    }
}

TEST_F(TaskTest, ReadStdoutTellsNoDataFromEndOfOutput)
{
    ArgumentVector argv{"/bin/sh", "-c", "echo one; read x"};
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    Task task;
    Plain(task, argv);
    ASSERT_EQ(task.Start(in[0], -1, -1), STATUS_SUCCESS);
    close(in[0]);
    EXPECT_EQ(ReadLine(task), "one");
    char buffer[16];
    ULONG length = 99;
    EXPECT_EQ(task.ReadStdout(buffer, sizeof(buffer), &length), QV_NTSTATUS(0xC000022D));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(task.HasPendingStdout());
    close(in[1]);
    RunToEnd(task);
    EXPECT_EQ(task.ReadStdout(buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
    // A buffer filled completely: more may follow.
    ArgumentVector two{"/bin/sh", "-c", "printf abcd"};
    Task full;
    Plain(full, two);
    ASSERT_EQ(full.Start(), STATUS_SUCCESS);
    ASSERT_EQ(full.WaitForStdout(-1, 30000), STATUS_PENDING);
    EXPECT_EQ(full.ReadStdout(buffer, 2, &length), STATUS_MORE_ENTRIES);
    EXPECT_EQ(length, 2u);
    RunToEnd(full);
}

TEST(PollTaskPipesTest, Outcomes)
{
    // Each case gives the pipes' state: data written, write end closed.
    struct Case {
        const char *Name;
        bool OutData, OutClosed, ErrData, ErrClosed, CancelSet, UseErr;
        LONG TimeoutMs;
        NTSTATUS Expected;
        bool OutReady, ErrReady;
    } cases[] = {
        {"both closed", false, true, false, true, false, true, 0, STATUS_ALREADY_COMPLETE, false, false},
        {"both closed, waiting", false, true, false, true, false, true, -1, STATUS_ALREADY_COMPLETE, false, false},
        {"nothing yet", false, false, false, false, false, true, 50, STATUS_TIMEOUT, false, false},
        {"nothing, no wait", false, false, false, false, false, true, 0, STATUS_TIMEOUT, false, false},
        {"stderr closed: stdout still awaited", false, false, false, true, false, true, 50, STATUS_TIMEOUT, false,
         false},
        {"stderr closed, stdout readable", true, false, false, true, false, true, 50, STATUS_PENDING, true, false},
        {"both readable", true, false, true, false, false, true, 50, STATUS_PENDING, true, true},
        {"data before the end", true, true, false, true, false, true, 50, STATUS_PENDING, true, false},
        {"cancel", true, false, false, false, true, true, 50, STATUS_CANCELLED, false, false},
        {"one pipe closed", false, true, false, false, false, false, 50, STATUS_ALREADY_COMPLETE, false, false},
    };
    for (const Case &c : cases) {
        int out[2], err[2], cancel[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(cancel, O_CLOEXEC | O_NONBLOCK), 0);
        if (c.OutData) {
            ASSERT_EQ(write(out[1], "o", 1), 1);
        }
        if (c.ErrData) {
            ASSERT_EQ(write(err[1], "e", 1), 1);
        }
        if (c.CancelSet) {
            ASSERT_EQ(write(cancel[1], "c", 1), 1);
        }
        if (c.OutClosed) {
            close(out[1]);
        }
        if (c.ErrClosed) {
            close(err[1]);
        }
        bool outReady = true;
        bool errReady = true;
        EXPECT_EQ(PollTaskPipes("test", out[0], c.UseErr ? err[0] : -1, cancel[0], c.TimeoutMs, &outReady, &errReady),
                  c.Expected)
            << c.Name;
        EXPECT_EQ(outReady, c.OutReady) << c.Name;
        EXPECT_EQ(errReady, c.ErrReady) << c.Name;
        for (int fd : {out[0], err[0], cancel[0], cancel[1]}) {
            close(fd);
        }
        if (!c.OutClosed) {
            close(out[1]);
        }
        if (!c.ErrClosed) {
            close(err[1]);
        }
    }
}

TEST(ReadPipeWithTimeoutTest, TheShutdownNotificationEndsTheWait)
{
    int pipeFds[2], shutdown[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(shutdown, O_CLOEXEC), 0);
    SetShutdownNotificationFd(shutdown[0]);
    ASSERT_EQ(write(shutdown[1], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(ReadPipeWithTimeout(pipeFds[0], &byte, 1), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    SetShutdownNotificationFd(-1);
    ASSERT_EQ(write(pipeFds[1], "y", 1), 1);
    EXPECT_EQ(ReadPipeWithTimeout(pipeFds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    for (int fd : {pipeFds[0], pipeFds[1], shutdown[0], shutdown[1]}) {
        close(fd);
    }
}

TEST_F(TaskTest, AStopOfTheSensorWhileWaitingForTheReportKillsTheChild)
{
    // The notification is set before the start, so the wait for the report
    // ends at once, whatever the child has done by then.
    int shutdown[2];
    ASSERT_EQ(pipe2(shutdown, O_CLOEXEC), 0);
    ASSERT_EQ(write(shutdown[1], "x", 1), 1);
    SetShutdownNotificationFd(shutdown[0]);
    ArgumentVector argv{"/bin/true"};
    Task task;
    Plain(task, argv);
    const NTSTATUS status = task.Start();
    SetShutdownNotificationFd(-1);
    EXPECT_EQ(status, STATUS_SHUTDOWN_IN_PROGRESS);
    EXPECT_EQ(task.GetStatus(), STATUS_CANCELLED);
    EXPECT_TRUE(task.HasExited());
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    close(shutdown[0]);
    close(shutdown[1]);
}

TEST_F(TaskTest, ADescriptorOpenInTheParentIsClosedInTheChild)
{
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, 40), 40); // without close-on-exec
    close(null);
    ArgumentVector argv{"/bin/sh", "-c", "if [ -e /proc/self/fd/40 ]; then echo open; else echo closed; fi"};
    Task task;
    Plain(task, argv);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    EXPECT_EQ(RunToEnd(task).Stdout, "closed\n");
    close(40);
}

// A plain child runs in this process's memory until exec: each start must
// still get its own child's report, however many threads start at once.
TEST_F(TaskTest, PlainStartsFromManyThreadsGetTheirOwnReports)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&wrong, t] {
            const bool fails = (t % 2) == 0;
            ArgumentVector argv{fails ? "/nonexistent/program" : "/bin/true"};
            for (int round = 0; round < kRounds; ++round) {
                Task task;
                task.Initialize(argv.Get());
                task.ResetIsolation();
                const NTSTATUS status = task.Start();
                if (fails) {
                    wrong += status != STATUS_APP_INIT_FAILURE ? 1 : 0;
                    continue;
                }
                if (status != STATUS_SUCCESS) {
                    ++wrong;
                    continue;
                }
                task.WaitForExit(0);
                wrong += task.GetExitCode() != 0 ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

void NoteSignal(int) {}

// Handlers, the signal mask and the dumpable flag are the sensor's own; a
// start, shared memory or not, changes none of them.
TEST_F(TaskTest, AStartLeavesTheSensorsSignalStateAndDumpableFlag)
{
    struct sigaction handler {};
    handler.sa_handler = NoteSignal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &handler, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t oldMask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
    for (const bool dumpable : {true, false}) {
        SCOPED_TRACE(dumpable ? "dumpable" : "not dumpable");
        ArgumentVector argv{"/bin/sh", "-c", "grep -E '^Sig(Blk|Cgt)' /proc/self/status"};
        Task task;
        Plain(task, argv);
        task.SetDumpable(dumpable);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        const std::string out = RunToEnd(task).Stdout;
        EXPECT_EQ(task.GetExitCode(), 0) << out;
        // The program starts with nothing blocked and none of our handlers.
        EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
        sigset_t now;
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&now, SIGUSR2), sigismember(&oldMask, SIGUSR2));
        struct sigaction current {};
        ASSERT_EQ(sigaction(SIGUSR2, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, NoteSignal);
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
}

// --- with namespaces, credentials and seccomp: root -----------------------

std::string ReadLink(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

std::string Device(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0 ? std::to_string(info.st_dev) : "";
}

// The host's mounts, leaving out those other tests make and remove beside
// this one (their scratch folders under /tmp, their network namespaces);
// mounts under own, this test's folder, are counted.
size_t MountCount(const std::string &own = "")
{
    std::ifstream in("/proc/self/mountinfo");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const bool others = point.rfind("/tmp/", 0) == 0 || point.rfind("/run/netns/", 0) == 0;
        lines += !others || (!own.empty() && point.rfind(own, 0) == 0);
    }
    return lines;
}

class TaskKernelTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "namespaces and credentials need root";
        }
    }
};

TEST_F(TaskKernelTest, DefaultNamespacesGetOwnNetworkIpcAndFreshSpecialMounts)
{
    const size_t mountsBefore = MountCount();
    ArgumentVector argv{"/bin/sh", "-c",
                        "readlink /proc/self/ns/net /proc/self/ns/ipc /proc/self/ns/mnt; "
                        "for p in /sys /dev/mqueue /dev/shm; do stat -c %d $p 2>/dev/null || echo none; done"};
    Task task;
    task.Initialize(argv.Get());
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    std::istringstream lines(RunToEnd(task).Stdout);
    EXPECT_EQ(task.GetExitCode(), 0);
    std::string net, ipc, mnt;
    std::getline(lines, net);
    std::getline(lines, ipc);
    std::getline(lines, mnt);
    EXPECT_NE(net, ReadLink("/proc/self/ns/net"));
    EXPECT_NE(ipc, ReadLink("/proc/self/ns/ipc"));
    EXPECT_NE(mnt, ReadLink("/proc/self/ns/mnt"));
    const char *const points[] = {"/sys", "/dev/mqueue", "/dev/shm"};
    const char *const parents[] = {"/", "/dev", "/dev"};
    for (int i = 0; i < 3; ++i) {
        std::string device;
        std::getline(lines, device);
        if (Device(points[i]) == Device(parents[i])) {
            continue; // the host has no mount there to replace
        }
        EXPECT_NE(device, Device(points[i])) << points[i] << " was not mounted afresh";
    }
    EXPECT_EQ(MountCount(), mountsBefore) << "a mount leaked onto the host";
}

// With a read-only list the program sees only those paths, under a root it
// cannot write, and only the writable list stays writable; nothing of it is
// left mounted on the host.
TEST_F(TaskKernelTest, AMountNamespaceWithPathsRunsInAPrivateReadOnlyRoot)
{
    qv::testing::TempRoot roots; // the sandbox folder under the install root
    const std::string writable = m_Dir + "/out";
    ASSERT_TRUE(std::filesystem::create_directories(writable));
    ASSERT_TRUE(std::filesystem::exists("/root")) << "the host's /root is what must not be seen";
    const size_t mountsBefore = MountCount(roots.Path().string());
    std::vector<std::string> readOnly{"/usr", "/bin", "/lib", "/lib64", "/etc"};
    std::vector<const char *> readOnlyList;
    for (const std::string &path : readOnly) {
        if (std::filesystem::exists(path)) {
            readOnlyList.push_back(path.c_str());
        }
    }
    readOnlyList.push_back(nullptr);
    const char *const writableList[] = {writable.c_str(), nullptr};
    ArgumentVector argv{"/bin/sh", "-c",
                        "test -e /root && echo root-visible; test -e /home && echo home-visible; "
                        "touch /x 2>/dev/null && echo root-writable; "
                        "echo inside > " +
                            writable + "/made && echo writable-ok"};
    Task task;
    task.Initialize(argv.Get());
    task.SetNewMountNamespace(readOnlyList.data(), writableList);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    const std::string out = RunToEnd(task).Stdout;
    EXPECT_EQ(task.GetExitCode(), 0) << out;
    EXPECT_EQ(out, "writable-ok\n");
    std::ifstream made(writable + "/made");
    std::string line;
    EXPECT_TRUE(std::getline(made, line));
    EXPECT_EQ(line, "inside");
    EXPECT_EQ(MountCount(roots.Path().string()), mountsBefore) << "a mount leaked onto the host";
}

// Programs in a private root open /dev/null, /dev/zero and /dev/urandom
// (a daemon's configuration test redirects to /dev/null first thing), as
// root, as a random user and inside user and PID namespaces; nothing else
// of the host's /dev is there.
TEST_F(TaskKernelTest, APrivateRootHasTheStandardDeviceNodesAlone)
{
    qv::testing::TempRoot roots;
    std::vector<const char *> readOnlyList;
    for (const char *path : {"/usr", "/bin", "/lib", "/lib64"}) {
        if (std::filesystem::exists(path)) {
            readOnlyList.push_back(path);
        }
    }
    readOnlyList.push_back(nullptr);
    const struct Case {
        const char *Name;
        bool RandomUser;
        bool UserAndPid;
    } cases[] = {{"root", false, false}, {"random user", true, false}, {"user and pid namespaces", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.UserAndPid && !IsUserNamespaceSupported()) {
            continue;
        }
        ArgumentVector argv{"/bin/sh", "-c",
                            "echo discarded > /dev/null && echo null-ok; head -c 4 /dev/zero | od -An -tx1; "
                            "head -c 8 /dev/urandom | wc -c; ls /dev"};
        Task task;
        task.Initialize(argv.Get());
        task.SetNewMountNamespace(readOnlyList.data(), nullptr);
        task.SetRandomCredentials(c.RandomUser);
        if (c.UserAndPid) {
            task.SetNewPidNamespace(true);
            task.SetNewUserNamespace(true);
            task.SetCredentials(45680, 45680);
        }
        qv::testing::TraceCapture trace;
        ASSERT_EQ(task.Start(), STATUS_SUCCESS) << trace.Text();
        const qv::testing::TaskOutput output = RunToEnd(task);
        EXPECT_EQ(task.GetExitCode(), 0) << output.Stderr;
        EXPECT_EQ(output.Stdout, "null-ok\n 00 00 00 00\n8\nnull\nurandom\nzero\n") << output.Stderr;
    }
}

// A task that runs under other credentials never regains privileges by a
// set-id program or file capabilities, with or without a seccomp program.
TEST_F(TaskKernelTest, ChangedCredentialsComeWithNoNewPrivileges)
{
    struct Case {
        const char *Name;
        std::function<void(Task &)> Configure;
        std::string Expected;
    } cases[] = {
        {"unchanged", [](Task &) {}, "NoNewPrivs:\t0\n"},
        {"uid and gid", [](Task &task) { task.SetCredentials(65534, 65534); }, "NoNewPrivs:\t1\n"},
        {"gid only", [](Task &task) { task.SetCredentials(0, 65534); }, "NoNewPrivs:\t1\n"},
        {"random", [](Task &task) { task.SetRandomCredentials(true); }, "NoNewPrivs:\t1\n"},
    };
    for (const Case &c : cases) {
        ArgumentVector argv{"/bin/grep", "NoNewPrivs", "/proc/self/status"};
        Task task;
        Plain(task, argv);
        c.Configure(task);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(RunToEnd(task).Stdout, c.Expected) << c.Name;
    }
}

// Random credentials with an ambient kept capability: an ordinary user that
// holds exactly that capability after its execve.
TEST_F(TaskKernelTest, AmbientKeptCapabilitySurvivesTheExecOfARandomUser)
{
    ArgumentVector argv{
        "/bin/sh", "-c",
        "id -u; grep -E '^Cap(Eff|Prm|Bnd|Amb)' /proc/self/status; grep 'Max processes' /proc/self/limits"};
    Task task;
    task.Initialize(argv.Get());
    task.ResetIsolation();
    task.SetRandomCredentials(true);
    task.SetKeepCapabilities(true);
    task.SetAmbientCapabilities(true);
    const ULONG netRaw = 13;
    task.AddKeptCapabilities(&netRaw, 1);
    task.SetProcessLimit(64);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    const std::string out = RunToEnd(task).Stdout;
    EXPECT_EQ(task.GetExitCode(), 0) << out;
    EXPECT_EQ(out.rfind("0\n", 0), std::string::npos) << out;
    EXPECT_NE(out.find("CapEff:\t0000000000002000"), std::string::npos) << out;
    EXPECT_NE(out.find("CapPrm:\t0000000000002000"), std::string::npos) << out;
    EXPECT_NE(out.find("CapAmb:\t0000000000002000"), std::string::npos) << out;
    EXPECT_NE(out.find("Max processes             64                   64"), std::string::npos) << out;
}

TEST_F(TaskKernelTest, UserNamespaceMapsTheRequestedCredentials)
{
    if (!IsUserNamespaceSupported()) {
        GTEST_SKIP() << "user namespaces are not available";
    }
    ArgumentVector argv{"/bin/sh", "-c", "cat /proc/self/uid_map /proc/self/gid_map; id -u; id -g"};
    Task task;
    task.Initialize(argv.Get());
    task.SetNewUserNamespace(true);
    task.SetCredentials(23456, 34567);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    std::istringstream lines(RunToEnd(task).Stdout);
    EXPECT_EQ(task.GetExitCode(), 0);
    std::vector<std::string> fields;
    for (std::string word; lines >> word;) {
        fields.push_back(word);
    }
    const std::vector<std::string> expected = {"0", "23456", "1", "0", "34567", "1", "0", "0"};
    EXPECT_EQ(fields, expected);
}

TEST_F(TaskKernelTest, RandomCredentialsDifferBetweenLiveTasks)
{
    ArgumentVector argv{"/bin/sh", "-c", "id -u; id -g; read x"};
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    constexpr int kTasks = 8;
    Task tasks[kTasks];
    std::set<std::string> uids;
    for (Task &task : tasks) {
        task.Initialize(argv.Get());
        task.ResetIsolation();
        task.SetRandomCredentials(true);
        ASSERT_EQ(task.Start(in[0], -1, -1), STATUS_SUCCESS);
        const std::string uid = ReadLine(task);
        EXPECT_EQ(ReadLine(task), uid) << "gid equals uid";
        const unsigned long value = std::stoul(uid);
        EXPECT_GE(value, 0x7FFD0000ul);
        EXPECT_LE(value, 0x7FFDFFFFul);
        uids.insert(uid);
    }
    EXPECT_EQ(uids.size(), static_cast<size_t>(kTasks));
    close(in[1]);
    close(in[0]);
    for (Task &task : tasks) {
        RunToEnd(task);
    }
}

TEST_F(TaskKernelTest, PidNamespaceRunsTheProgramAsPid2AndMirrorsItsEnd)
{
    struct Case {
        const char *Script;
        NTSTATUS Status;
        int ExitCode;
        const char *Output;
    } cases[] = {
        {"echo $$; exit 7", STATUS_SUCCESS, 7, "2\n"},
        {"kill -USR2 $$", STATUS_UNSUCCESSFUL, SIGUSR2, ""},
        // One orphan ends and is reaped while another still runs.
        {"(sleep 30 &); (true &); sleep 0.5; echo alive", STATUS_SUCCESS, 0, "alive\n"},
        // A /proc of the namespace: its PID 1 is the init process.
        {"cat /proc/1/comm", STATUS_SUCCESS, 0, "sarnel-task\n"},
    };
    for (const Case &c : cases) {
        ArgumentVector argv{"/bin/sh", "-c", c.Script};
        Task task;
        task.Initialize(argv.Get());
        task.SetNewPidNamespace(true);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS) << c.Script;
        const std::string out = RunToEnd(task).Stdout;
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's runtime may start a thread in the forked
        // init, and that thread then takes the namespace's id 2.
        if (strcmp(c.Output, "2\n") == 0) {
            EXPECT_TRUE(out == "2\n" || out == "3\n") << c.Script << ": " << out;
        } else
#endif
        {
            EXPECT_EQ(out, c.Output) << c.Script;
        }
        EXPECT_EQ(task.GetStatus(), c.Status) << c.Script;
        EXPECT_EQ(task.GetExitCode(), c.ExitCode) << c.Script;
    }
}

TEST_F(TaskKernelTest, PidNamespaceSeesAProgramThatEndsAtOnce)
{
    // A program that ends before the forwarder waits must not leave it
    // waiting: each run ends by itself well within the watchdog's time.
    ArgumentVector argv{"/bin/true"};
    for (int run = 0; run < 100; ++run) {
        Task task;
        task.Initialize(argv.Get());
        task.ResetIsolation();
        task.SetNewPidNamespace(true);
        ASSERT_EQ(task.Start(), STATUS_SUCCESS);
        ASSERT_EQ(task.WaitForExitWithTimeout(10000, nullptr), STATUS_SUCCESS) << "run " << run;
        EXPECT_EQ(task.GetExitCode(), 0);
    }
}

TEST_F(TaskKernelTest, PidNamespaceForwardsSignalsToTheProgram)
{
    ArgumentVector argv{"/bin/sh", "-c", "trap 'exit 3' USR1; echo ready; while :; do sleep 0.1; done"};
    Task task;
    task.Initialize(argv.Get());
    task.SetNewPidNamespace(true);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    ASSERT_EQ(ReadLine(task), "ready");
    // To the forwarder alone, not to the group.
    ASSERT_EQ(kill(task.GetPid(), SIGUSR1), 0);
    RunToEnd(task);
    EXPECT_EQ(task.GetStatus(), STATUS_SUCCESS);
    EXPECT_EQ(task.GetExitCode(), 3);
}

TEST_F(TaskKernelTest, PidAndUserNamespacesTogether)
{
    if (!IsUserNamespaceSupported()) {
        GTEST_SKIP() << "user namespaces are not available";
    }
    ArgumentVector argv{"/bin/sh", "-c", "echo $$; id -u"};
    Task task;
    task.Initialize(argv.Get());
    task.SetNewPidNamespace(true);
    task.SetNewUserNamespace(true);
    task.SetCredentials(45678, 45678);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    EXPECT_EQ(RunToEnd(task).Stdout, "2\n0\n");
    EXPECT_EQ(task.GetExitCode(), 0);
}

// A /proc path in the read-only list is bound once the namespace's own
// /proc is mounted; inside a user namespace its mount points keep their
// owners (the task's host ids are not mapped there).
TEST_F(TaskKernelTest, ProcPathsInAUserAndPidNamespace)
{
    if (!IsUserNamespaceSupported()) {
        GTEST_SKIP() << "user namespaces are not available";
    }
    qv::testing::TempRoot roots;
    std::vector<const char *> readOnlyList;
    for (const char *path : {"/usr", "/bin", "/lib", "/lib64", "/proc/self"}) {
        if (std::filesystem::exists(path)) {
            readOnlyList.push_back(path);
        }
    }
    readOnlyList.push_back(nullptr);
    ArgumentVector argv{"/bin/sh", "-c", "echo $$; id -u; test -r /proc/self/status && echo proc-ok"};
    Task task;
    task.Initialize(argv.Get());
    task.SetNewPidNamespace(true);
    task.SetNewUserNamespace(true);
    task.SetCredentials(45679, 45679);
    task.SetNewMountNamespace(readOnlyList.data(), nullptr);
    qv::testing::TraceCapture trace;
    ASSERT_EQ(task.Start(), STATUS_SUCCESS) << trace.Text();
    const std::string out = RunToEnd(task).Stdout;
    EXPECT_EQ(task.GetExitCode(), 0) << out;
    EXPECT_EQ(out, "2\n0\nproc-ok\n");
}

TEST_F(TaskKernelTest, CredentialsAndDroppedCapabilities)
{
    const ULONG chown = 0;
    ArgumentVector argv{"/bin/sh", "-c", "id -u; id -g; grep CapEff /proc/self/status"};
    Task task;
    task.Initialize(argv.Get());
    task.ResetIsolation();
    task.SetKeepCapabilities(true);
    const ULONG kept[] = {0, 1, 21};
    task.AddKeptCapabilities(kept, 3);
    task.AddDroppedCapabilities(&chown, 1);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    // Kept minus dropped: capabilities 1 and 21.
    EXPECT_EQ(RunToEnd(task).Stdout, "0\n0\nCapEff:\t0000000000200002\n");
    EXPECT_EQ(task.GetExitCode(), 0);
}

} // namespace
