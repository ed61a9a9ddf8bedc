// As root, on this kernel: the real programs' EXEC records through the rings,
// the dispatcher and the exec decoder of a BpfSensor on a test bus with the
// real loader, one trigger per row: a plain command, a shebang script, a
// 200 KiB argument list, fexecve of an unlinked copy, a binary deeper than
// the path walk's bound, watched environment variables, a process of an SSH
// session; executions inside a pod's container cgroup; and the rundown of a
// process started before the load.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/thread_groups.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

std::string Marker()
{
    std::random_device random;
    char text[32];
    // A number, so that sleep takes it as one more (short) interval.
    snprintf(text, sizeof(text), "0.%010u", random());
    return text;
}

// Runs argv[0] with the arguments in cwd (fexecve of fd when fd >= 0) and
// the environment PATH and extraEnv, and waits for it; a keepRunning child
// is left for the caller.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &cwd, int fd = -1, bool wait = true,
            const std::vector<std::string> &extraEnv = {})
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> env{const_cast<char *>("PATH=/usr/bin:/bin")};
    for (const std::string &entry : extraEnv) {
        env.push_back(const_cast<char *>(entry.c_str()));
    }
    env.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        if (fd >= 0) {
            fexecve(fd, args.data(), env.data());
        } else {
            execve(args[0], args.data(), env.data());
        }
        _exit(127);
    }
    if (wait && pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    return pid;
}

// The sensor is loaded once for the suite (SharedSensorKernel); a case
// that changes features has them put back, and each case begins with an
// empty log.
class ExecKernelTest : public ::testing::Test {
protected:
    // What lives as long as one load: the sensor, its log, and the sleeper
    // and thread-group count that predate it.
    struct Suite {
        SharedSensorKernel Sensor;
        EventLog Log;
        std::string SleeperMarker = Marker();
        pid_t Sleeper = -1;
        std::unique_ptr<qv::testing::ThreadGroupWindow> Groups;

        void Stop()
        {
            Sensor.Stop();
            if (Sleeper > 0) {
                kill(Sleeper, SIGKILL);
                waitpid(Sleeper, nullptr, 0);
                Sleeper = -1;
            }
        }
        ~Suite() { Stop(); }
    };
    static Suite *Shared() { return SuiteState<Suite>::Get(); }
    static void SetUpTestSuite() { SuiteState<Suite>::Make(); }
    static void TearDownTestSuite() { SuiteState<Suite>::Drop(); }

    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        if (!Shared()->Sensor.Running()) {
            ASSERT_NO_FATAL_FAILURE(Load());
        } else {
            Shared()->Sensor.BeginCase();
            Shared()->Log.Clear();
        }
        m_Sensor = Shared()->Sensor.Kernel().Sensor();
    }
    void TearDown() override
    {
        if (Shared() != nullptr) {
            Shared()->Sensor.EndCase(HasFailure());
            if (!Shared()->Sensor.Running()) {
                Shared()->Stop();
            }
        }
    }
    // A new load, with a new sleeper and thread-group count before it.
    void Load()
    {
        Suite &suite = *Shared();
        suite.Stop();
        std::string source = ExecBusSource();
        source.replace(source.find("class 0x47A"), 11, "class 0x47A class 0x431");
        std::string why;
        SensorKernelHarness &kernel = suite.Sensor.Begin();
        suite.Log.Clear();
        ASSERT_EQ(kernel.Create(source, RealSensorClassTable(), &why), STATUS_SUCCESS) << why;
        suite.Log.Attach(kernel.Bus());
        // A process that ran before the load, for the rundown.
        suite.Sleeper = Spawn({"/bin/sleep", "300", suite.SleeperMarker}, "/", -1, false);
        ASSERT_GT(suite.Sleeper, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        suite.Groups = std::make_unique<qv::testing::ThreadGroupWindow>();
        ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
        ASSERT_NE(kernel.Sensor()->Maps(), nullptr);
        suite.Sensor.MarkStarted();
    }
    // What the sensor reported since its load is needed: a load for this
    // case unless SetUp made one.
    void LoadForThisCase()
    {
        if (!Shared()->Sensor.LoadedForThisCase()) {
            ASSERT_NO_FATAL_FAILURE(Load());
            m_Sensor = Shared()->Sensor.Kernel().Sensor();
        }
    }

    // The first event of the id that passes the check, waited for.
    bool WaitFor(ULONG eventId, const std::function<bool(const SeenEvent &)> &match, SeenEvent *found,
                 std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        return WaitUntil(
            [&] {
                for (const SeenEvent &seen : Log().Of(eventId)) {
                    if (match(seen)) {
                        *found = seen;
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    // Exec records the programs dropped or rate-limited and counted. Every
    // loaded sensor sees the whole host: other tests' exec bursts can fill
    // this sensor's rings (slowly drained under a sanitizer).
    ULONG64 ExecLost() const { return ProgramLostRecords(m_Sensor, {SARNEL_MSG_EXEC}); }
    bool WaitForPid(pid_t pid, SeenEvent *found)
    {
        return WaitFor(
            EVENT_PROCESS_EXECUTED,
            [pid](const SeenEvent &e) { return e.Number(FIELD_RAW_PROCESS_ID) == ULONG64(pid); }, found);
    }

    EventLog &Log() { return Shared()->Log; }

    BpfSensor *m_Sensor = nullptr;
    std::string m_Marker = Marker();
};

TEST_F(ExecKernelTest, RundownReportsTheRunningProcesses)
{
    // First in the suite, so that SetUp's load is this case's.
    ASSERT_NO_FATAL_FAILURE(LoadForThisCase());
    // The sleeper started before the load comes as a synthetic process with
    // its path and (from procfs) its arguments.
    const ULONG64 dropsBefore = ExecLost();
    SeenEvent seen;
    SeenEvent completed;
    const bool found = WaitFor(
        EVENT_SYNTHETIC_PROCESS,
        [](const SeenEvent &e) { return e.Number(FIELD_RAW_PROCESS_ID) == ULONG64(Shared()->Sleeper); }, &seen,
        std::chrono::seconds(40));
    if (!found) {
        ASSERT_TRUE(WaitFor(EVENT_PROCESS_RUNDOWN_COMPLETED, [](const SeenEvent &) { return true; }, &completed,
                            std::chrono::seconds(40)))
            << "neither the sleeper nor the rundown's end was reported";
        const ULONG64 drops = ExecLost();
        ASSERT_GT(drops, 0u) << "the sleeper's rundown record was lost without being counted ("
                             << Log().Of(EVENT_SYNTHETIC_PROCESS).size() << " synthetic processes seen)";
        GTEST_SKIP() << "the rings were full: " << drops << " exec records dropped or rate-limited and counted ("
                     << dropsBefore << " before the wait), the sleeper's among them";
    }
    EXPECT_EQ(seen.Text(FIELD_IMAGE_FILE_NAME), fs::canonical("/bin/sleep").string());
    EXPECT_EQ(seen.Text(FIELD_COMMAND_LINE), "/bin/sleep 300 " + Shared()->SleeperMarker);
    EXPECT_EQ(seen.Number(FIELD_SYNTHETIC_PROCESS_KIND), 0u);
    ASSERT_TRUE(WaitFor(EVENT_PROCESS_RUNDOWN_COMPLETED, [](const SeenEvent &) { return true; }, &completed,
                        std::chrono::seconds(40)));
    Shared()->Groups->Close();
    const ULONG64 count = completed.Number(FIELD_PROCESS_RUNDOWN_COUNT);
    EXPECT_TRUE(Shared()->Groups->Holds(count)) << Shared()->Groups->Describe(count);
}

TEST_F(ExecKernelTest, RecordsBecomeProcessEvents)
{
    TempRoot temp;
    const std::string cwd = fs::canonical(temp.Path()).string();

    struct Row {
        const char *Trigger;
        std::function<pid_t()> Start;
        std::function<void(const SeenEvent &, pid_t)> Check;
    };
    // Row inputs.
    const std::string script = cwd + "/run.sh";
    {
        FILE *out = fopen(script.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("#!/bin/sh\nexit 0\n", out);
        fclose(out);
        chmod(script.c_str(), 0755);
    }
    std::string deep = cwd;
    for (int i = 0; i < 52; ++i) {
        deep += "/d";
    }
    fs::create_directories(deep);
    fs::copy_file("/bin/sleep", deep + "/deep-sleep");
    const std::string copy = cwd + "/gone-echo";
    fs::copy_file("/usr/bin/echo", copy);
    // The SSH programs enter a session's per-connection process; here the
    // test stands for it, so its children inherit the entry.
    const sarnel_bpf *skeleton = static_cast<BpfLoader *>(m_Sensor->Loader())->GetSkeleton();
    ASSERT_NE(skeleton, nullptr);
    const int sshFd = bpf_map__fd(skeleton->maps.ssh_subprocs_map);
    const ssh_subproc_ctx_t session{0x55aa0000deadull, 0};
    const pid_t self = getpid();
    const std::string histfile = "HISTFILE=" + cwd + "/hist";

    const ULONG64 windowStart = FileTimeFromUnixNs(
        static_cast<ULONG64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
    std::vector<pid_t> keep;
    const Row rows[] = {
        {"echo in a temp cwd",
         [&] {
             return Spawn({"/usr/bin/echo", m_Marker, "a", "b"}, cwd);
         },
         [&](const SeenEvent &e, pid_t) {
             struct stat info {};
             ASSERT_EQ(stat("/usr/bin/echo", &info), 0);
             EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), fs::canonical("/usr/bin/echo").string());
             EXPECT_EQ(e.Text(FIELD_COMMAND_LINE), "/usr/bin/echo " + m_Marker + " a b");
             const ULONG64 argsSize = strlen("/usr/bin/echo ") + m_Marker.size() + strlen(" a b");
             EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_FULL_SIZE), argsSize);
             EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_TRUNCATED), 0u);
             // The harness got its UPID from its first fork under the probes.
             ULONG64 harnessUpid = 0;
             EXPECT_EQ(m_Sensor->Maps()->GetUpidOfPid(getpid(), &harnessUpid), STATUS_SUCCESS);
             EXPECT_EQ(e.Number(FIELD_PARENT_PROCESS_UPID), harnessUpid);
             EXPECT_EQ(e.Number(FIELD_REAL_USER_ID), getuid());
             EXPECT_EQ(e.Number(FIELD_USER_ID), geteuid());
             EXPECT_EQ(e.Number(FIELD_IMAGE_DEVICE_ID), static_cast<ULONG>(info.st_dev));
             EXPECT_EQ(e.Number(FIELD_IMAGE_INODE), info.st_ino);
             EXPECT_EQ(e.Text(FIELD_CURRENT_DIRECTORY), cwd);
             EXPECT_GE(e.Number(FIELD_CONTEXT_TIME_STAMP) + 10000000, windowStart);
             EXPECT_LE(e.Number(FIELD_CONTEXT_TIME_STAMP), windowStart + 600000000ull);
             EXPECT_FALSE(e.Has(FIELD_SSH_SESSION_ID));
             // No watched variable: procfs keeps none either.
             EXPECT_FALSE(e.Has(FIELD_ENVIRONMENT_BLOCK));
         }},
        {"shebang script",
         [&] {
             return Spawn({script, m_Marker}, cwd);
         },
         [&](const SeenEvent &e, pid_t) { EXPECT_EQ(e.Text(FIELD_SCRIPT_FILE_NAME), script); }},
        {"200 KiB argv",
         // Two arguments: one string may not pass 128 KiB.
         [&] {
             return Spawn({"/usr/bin/echo", m_Marker, std::string(100 << 10, 'x'), std::string(100 << 10, 'y')}, cwd);
         },
         [&](const SeenEvent &e, pid_t) {
             EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_TRUNCATED), 1u);
             EXPECT_GT(e.Number(FIELD_COMMAND_LINE_FULL_SIZE), 200u << 10);
         }},
        {"fexecve of an unlinked copy",
         [&] {
             const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
             unlink(copy.c_str());
             // A descriptor closed on exec leaves the new image its own file.
             const pid_t pid = Spawn({"gone-echo", m_Marker}, cwd, fd);
             close(fd);
             return pid;
         },
         [&](const SeenEvent &e, pid_t) {
             const std::string image = e.Text(FIELD_IMAGE_FILE_NAME);
             EXPECT_EQ(image, copy + " (deleted)");
             EXPECT_EQ(e.Number(FIELD_IMAGE_FILE_DELETED), 1u);
             EXPECT_FALSE(e.Has(FIELD_RAW_IMAGE_FILE_NAME));
         }},
        {"a binary deeper than the walk's bound",
         [&] {
             const pid_t pid = Spawn({deep + "/deep-sleep", "5", m_Marker}, cwd, -1, false);
             keep.push_back(pid);
             return pid;
         },
         [&](const SeenEvent &e, pid_t) { EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), deep + "/deep-sleep"); }},
        {"watched environment variables",
         // In the record as the probes keep them: a name that only begins
         // like a watched one is left out, an over-long value cut to its
         // bound.
         [&] {
             return Spawn({"/usr/bin/echo", m_Marker}, cwd, -1, true,
                          {"USERNAME=nobody", histfile, "HISTSIZE=" + std::string(25, '7')});
         },
         [&](const SeenEvent &e, pid_t) {
             const std::string expected = histfile + '\0' + "HISTSIZE=" + std::string(20, '7') + '\0';
             const auto found = e.Buffers.find(FIELD_ENVIRONMENT_BLOCK);
             ASSERT_NE(found, e.Buffers.end());
             EXPECT_EQ(std::string(found->second.begin(), found->second.end()), expected);
         }},
        {"a process of an SSH session",
         [&] {
             if (bpf_map_update_elem(sshFd, &self, &session, BPF_ANY) != 0) {
                 return pid_t(-1);
             }
             const pid_t pid = Spawn({"/usr/bin/echo", m_Marker}, cwd);
             bpf_map_delete_elem(sshFd, &self);
             return pid;
         },
         [&](const SeenEvent &e, pid_t pid) {
             EXPECT_EQ(e.Number(FIELD_SSH_SESSION_ID), session.ssh_session_id);
             // The child's entry went with its exit.
             ssh_subproc_ctx_t left{};
             EXPECT_NE(bpf_map_lookup_elem(sshFd, &pid, &left), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Trigger);
        const pid_t pid = row.Start();
        ASSERT_GT(pid, 0);
        SeenEvent seen;
        if (!WaitForPid(pid, &seen)) {
            const ULONG64 lost = ExecLost();
            ASSERT_GT(lost, 0u) << "no ProcessExecuted for pid " << pid << ", and no exec record counted as lost";
            GTEST_SKIP() << "the rings were full: " << lost << " exec records dropped and counted, pid " << pid
                         << "'s among them";
        }
        EXPECT_NE(seen.Number(FIELD_PROCESS_UPID), 0u);
        row.Check(seen, pid);
    }
    for (pid_t pid : keep) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::string RandomHex(size_t count)
{
    std::random_device device;
    std::mt19937_64 random(device());
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back("0123456789abcdef"[random() % 16]);
    }
    return text;
}

// A child that joins the cgroup, then runs argv; waited for.
pid_t SpawnIn(const fs::path &cgroup, const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const std::string procs = (cgroup / "cgroup.procs").string();
    const pid_t pid = fork();
    if (pid == 0) {
        FILE *out = fopen(procs.c_str(), "w");
        if (out == nullptr || fprintf(out, "%d\n", getpid()) < 0 || fclose(out) != 0) {
            _exit(126);
        }
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        char *const env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        execve(args[0], args.data(), env);
        _exit(127);
    }
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

// Executions inside a pod's container cgroup on the watched v1 hierarchy:
// the container and pod ids on every one, the container's init (its first
// process to execute there) and that process's later execution flagged.
TEST_F(ExecKernelTest, ExecutionsInsideAPodsContainer)
{
    const fs::path mount = "/sys/fs/cgroup/cpu";
    struct stat info {};
    if (stat((mount / "cgroup.procs").c_str(), &info) != 0) {
        GTEST_SKIP() << "the v1 cpu hierarchy the programs watch is not mounted at " << mount;
    }
    auto *loader = static_cast<BpfLoader *>(m_Sensor->Loader());
    for (const auto &[feature, name] : {std::pair<ULONG, const char *>{3, "container_support"}, {16, "k8s_visibility"}}) {
        const NTSTATUS status = loader->UpdateFeatureState(feature, name, 1);
        if (!NT_SUCCESS(status)) {
            GTEST_SKIP() << "the " << name << " programs do not load here: " << std::hex << status;
        }
    }
    const std::string uid =
        RandomHex(8) + "-" + RandomHex(4) + "-" + RandomHex(4) + "-" + RandomHex(4) + "-" + RandomHex(12);
    const std::string hex = RandomHex(64);
    const fs::path kubepods = mount / "kubepods";
    const bool hadKubepods = fs::exists(kubepods);
    const fs::path qos = kubepods / ("besteffort-" + RandomHex(6));
    const fs::path pod = qos / ("pod" + uid);
    const fs::path container = pod / hex;
    std::error_code error;
    fs::create_directories(container, error);
    ASSERT_FALSE(error) << error.message();
    // The init: a shell that replaces itself with the command; then another
    // process of the same container.
    const pid_t init = SpawnIn(container, {"/bin/sh", "-c", "exec /usr/bin/echo " + m_Marker});
    const pid_t other = SpawnIn(container, {"/usr/bin/echo", m_Marker});
    rmdir(container.c_str());
    rmdir(pod.c_str());
    rmdir(qos.c_str());
    if (!hadKubepods) {
        rmdir(kubepods.c_str());
    }
    ASSERT_GT(init, 0);
    ASSERT_GT(other, 0);

    const auto ofPid = [this](pid_t pid) {
        std::vector<SeenEvent> out;
        for (const SeenEvent &e : Log().Of(EVENT_PROCESS_EXECUTED)) {
            if (e.Number(FIELD_RAW_PROCESS_ID) == ULONG64(pid)) {
                out.push_back(e);
            }
        }
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return ofPid(init).size() == 2 && ofPid(other).size() == 1; },
                          std::chrono::seconds(30)));
    std::vector<UCHAR> idBytes;
    for (size_t i = 0; i < 64; i += 2) {
        idBytes.push_back(static_cast<UCHAR>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    struct Expected {
        const char *What;
        SeenEvent Event;
        ULONG64 InitBits;
    };
    const Expected rows[] = {
        {"the container's first execution", ofPid(init)[0], EXEC_CONTAINER_INIT},
        {"its init executing again", ofPid(init)[1], EXEC_CONTAINER_INIT_EXEC},
        {"another process", ofPid(other)[0], 0},
    };
    for (const Expected &row : rows) {
        SCOPED_TRACE(row.What);
        EXPECT_EQ(row.Event.Number(FIELD_EXEC_FLAGS) & (EXEC_CONTAINER_INIT | EXEC_CONTAINER_INIT_EXEC), row.InitBits);
        EXPECT_EQ(row.Event.Text(FIELD_POD_ID), uid);
        const auto id = row.Event.Buffers.find(FIELD_CONTAINER_ID);
        ASSERT_NE(id, row.Event.Buffers.end());
        EXPECT_EQ(id->second, idBytes);
    }
    EXPECT_EQ(rows[1].Event.Text(FIELD_IMAGE_FILE_NAME), fs::canonical("/usr/bin/echo").string());
}

} // namespace
