// As root, on this kernel: the process programs of sarnel_bpf write the
// records their decoders expect. The real object is loaded once per suite
// through its skeleton with one ring, the programs under test are attached,
// a RingPoller records every record, and each case triggers real activity
// and checks the raw bytes (fixed part and TLVs) of the records it finds by
// pid or UPID.

#include <sched.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "bpf/gpl/tests/records_object.h"

namespace {

using namespace qv::bpf_records;
namespace fs = std::filesystem;

// The variable that turns this program, exec'd by a case, into a process
// that makes itself its group's leader again and again: "threads:calls".
constexpr const char *kLeaderLoopVariable = "QV_TEST_GROUP_LEADER_LOOP";

// Runs before the tests are even registered, in the exec'd image only: the
// threads start together and each makes its calls, then the process exits.
[[maybe_unused]] const bool g_LeaderLoopDone = [] {
    const char *value = getenv(kLeaderLoopVariable);
    unsigned threads = 0, calls = 0;
    if (value == nullptr || sscanf(value, "%u:%u", &threads, &calls) != 2) {
        return false;
    }
    // A latch, not a spin: spinning threads would starve each other on a
    // machine with fewer processors than threads.
    std::latch go(static_cast<std::ptrdiff_t>(threads) + 1);
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < threads; ++t) {
        callers.emplace_back([&go, calls] {
            go.arrive_and_wait();
            for (unsigned i = 0; i < calls; ++i) {
                setpgid(0, 0);
            }
        });
    }
    go.count_down();
    for (std::thread &caller : callers) {
        caller.join();
    }
    _exit(0);
}();

class ProcessRecordsKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { s_Suite.Free(); }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        std::string skip, failure;
        s_Suite.Start(
            [](ProcessObject &object, std::string &reason, std::string &fault) {
                if (!object.Load(0, reason)) {
                    return;
                }
                for (const char *name : {"def_sched_process_fork_raw_tp_297", "def_sched_process_exec_raw_tp_296",
                                         "def_sched_process_exit_raw_tp_9003", "def_sys_enter_raw_tp_9001",
                                         "def_sys_exit_raw_tp_9002"}) {
                    if (!object.Attach(name)) {
                        fault = name;
                        return;
                    }
                }
            },
            skip, failure);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_TRUE(failure.empty()) << failure;
        // The watched variables a case gave the exec program.
        ASSERT_TRUE(ProcessObject::ClearMap(m_Object.Record().maps.env_vars_critical));
    }

    static bool PidIs(const Bytes &record, pid_t pid, size_t at)
    {
        int32_t value = 0;
        memcpy(&value, record.data() + at, sizeof(value));
        return value == pid;
    }

    std::vector<Bytes> ExecsOf(pid_t pid, size_t count = 1)
    {
        return m_Object.WaitFor(SARNEL_MSG_EXEC, [pid](const Bytes &r) { return PidIs(r, pid, 8); }, count);
    }
    std::vector<Bytes> ExitsOf(pid_t pid)
    {
        return m_Object.WaitFor(SARNEL_MSG_EXIT, [pid](const Bytes &r) { return PidIs(r, pid, 8); });
    }
    std::vector<Bytes> SetidsOf(pid_t pid, std::chrono::milliseconds wait = kRecordWait)
    {
        return m_Object.WaitFor(
            SARNEL_MSG_SETID, [pid](const Bytes &r) { return PidIs(r, pid, 16); }, 1, wait);
    }

    static inline SuiteObject<ProcessObject> s_Suite;
    ProcessObject &m_Object = s_Suite.Get();
};

TEST_F(ProcessRecordsKernelTest, ExecOfEchoGivesExecWithPathArgumentsCwdAndTheSameUpidOnItsExit)
{
    TempDir dir;
    const std::string marker = Marker();
    const std::string echo = fs::canonical("/usr/bin/echo").string();
    struct stat info{};
    ASSERT_EQ(stat(echo.c_str(), &info), 0);
    const uint64_t before = RealNowNs();
    // The test process gets its UPID with its first fork.
    // Two of the loader's watched variables (name length + value bound + 1
    // bytes each); then a watched variable, one that only begins like one,
    // and one whose value is past its bound.
    const int envFd = bpf_map__fd(m_Object.Record().maps.env_vars_critical);
    for (const auto &[name, bound] : {std::pair<std::string, uint64_t>{"HISTFILE=", 1024}, {"HISTSIZE=", 20}}) {
        env_var_lpm_key_t key{};
        key.prefix_len_bits = static_cast<uint32_t>(name.size() * 8);
        memcpy(key.data, name.data(), name.size());
        const uint64_t value = name.size() + bound + 1;
        ASSERT_EQ(bpf_map_update_elem(envFd, &key, &value, BPF_ANY), 0) << name;
    }
    const std::string histfile = dir.Path() + "/hist";
    const pid_t pid = RunExec("/usr/bin/echo", {"echo", marker, "a", "b"}, dir.Path(), [&] {
        setenv("USERNAME", "nobody", 1);
        setenv("HISTFILE", histfile.c_str(), 1);
        setenv("HISTSIZE", std::string(25, '7').c_str(), 1);
    });
    const uint64_t after = RealNowNs();
    const uint64_t self = m_Object.UpidOf(getpid());
    EXPECT_NE(self, 0u);

    std::vector<Bytes> execs = ExecsOf(pid);
    ASSERT_EQ(execs.size(), 1u);
    const Bytes &record = execs[0];
    ASSERT_GE(record.size(), sizeof(sarnel_msg_exec_t));
    const auto exec = As<sarnel_msg_exec_t>(record);
    EXPECT_EQ(exec.pid, pid);
    EXPECT_NE(exec.upids.task, 0u);
    EXPECT_EQ(exec.upids.task & 0x3FFFFF, static_cast<uint64_t>(pid));
    EXPECT_EQ(exec.upids.parent, self);
    EXPECT_EQ(exec.flags & (BPF_IFN_DELETED | BPF_IFN_TRUNCATED | BPF_SYNTHETIC), 0u);
    EXPECT_NE(exec.ringbuf_seqno, 0u);
    EXPECT_EQ(exec.creds_real.uid, getuid());
    EXPECT_EQ(exec.creds_eff.gid, getegid());
    EXPECT_EQ(exec.exec_metadata.inode, info.st_ino);
    EXPECT_EQ(exec.exec_metadata.dev_id, static_cast<uint32_t>(info.st_dev));
    EXPECT_EQ(static_cast<uint64_t>(exec.exec_metadata.mtime.tv_sec), static_cast<uint64_t>(info.st_mtim.tv_sec));
    const uint64_t slack = ClockSlackNs();
    EXPECT_GE(exec.start_time_real_ns + slack, before);
    EXPECT_LE(exec.start_time_real_ns, after + slack);

    const std::string args = std::string("echo\0", 5) + marker + std::string("\0a\0b\0", 5);
    EXPECT_EQ(exec.args_orig_size, args.size());
    const std::vector<Tlv> tlvs = ReadTlvs(record, sizeof(sarnel_msg_exec_t), exec.tlv_size);
    EXPECT_EQ(TlvTypes(tlvs),
              (std::vector<uint16_t>{TLV_EXEC_PATH, TLV_EXEC_CWD, TLV_EXEC_ROOT, TLV_EXEC_ARGS, TLV_EXEC_ENV}));
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_ENV), "HISTFILE=" + histfile + std::string(1, '\0') + "HISTSIZE=" +
                                                std::string(20, '7') + std::string(1, '\0'));
    EXPECT_TRUE(exec.flags & BPF_ENV_TRUNCATED);
    EXPECT_EQ(exec.ssh_session_id, 0u);
    EXPECT_FALSE(exec.flags & (BPF_CONTAINER_INIT | BPF_CONTAINER_INIT_EXEC | BPF_EXEC_POD_ID));
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_PATH), Text(echo));
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_CWD), Text(dir.Path()));
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_ROOT), Text("/"));
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_ARGS), args);

    std::vector<Bytes> exits = ExitsOf(pid);
    ASSERT_EQ(exits.size(), 1u);
    const auto exit = As<sarnel_msg_exit_t>(exits[0]);
    EXPECT_EQ(exits[0].size(), sizeof(sarnel_msg_exit_t));
    EXPECT_EQ(exit.upid, exec.upids.task);
    EXPECT_TRUE(exit.flags & BPF_EXIT_PROCESS);
    EXPECT_GE(exit.end_time_real_ns, exec.start_time_real_ns);
    // The exit took the UPID out of the table.
    EXPECT_EQ(m_Object.UpidOf(pid), 0u);
}

// What the pipeline TLVs of a shell's child say: its place, its streams'
// modes and redirect paths, and, for the last command, the count.
struct ShellMember {
    std::string image;
    uint32_t index = 0;
    uint32_t flags = 0;
    std::array<uint32_t, 3> modes{};
    std::optional<std::string> stdinPath, stdoutPath, stderrPath;
    std::optional<std::array<uint32_t, 3>> group;
    uint64_t groupLeader = 0;
    uint64_t upid = 0;
};

ShellMember ReadShellMember(const Bytes &record)
{
    const auto exec = As<sarnel_msg_exec_t>(record);
    const std::vector<Tlv> tlvs = ReadTlvs(record, sizeof(sarnel_msg_exec_t), exec.tlv_size);
    ShellMember member;
    member.image = FindTlv(tlvs, TLV_EXEC_PATH).value_or("");
    member.image = member.image.substr(0, member.image.find('\0'));
    member.groupLeader = exec.upids.group_leader;
    member.upid = exec.upids.task;
    if (auto info = FindTlv(tlvs, TLV_EXEC_SHELL_REDIRECT_PID_INFO); info && info->size() == 20) {
        uint32_t words[5];
        memcpy(words, info->data(), sizeof(words));
        member.index = words[0];
        member.flags = words[1];
        member.modes = {words[2], words[3], words[4]};
    } else {
        member.index = 99;
    }
    auto path = [&](uint16_t type) -> std::optional<std::string> {
        auto value = FindTlv(tlvs, type);
        // The truncated flag, then the path with its NUL.
        if (!value || value->size() < 2) {
            return value;
        }
        return std::string(value->substr(0, 1) == std::string(1, '\0') ? "" : "truncated:") +
               value->substr(1, value->size() - 2);
    };
    member.stdinPath = path(TLV_SHELL_REDIRECT_STDIN_PATH);
    member.stdoutPath = path(TLV_SHELL_REDIRECT_STDOUT_PATH);
    member.stderrPath = path(TLV_SHELL_REDIRECT_STDERR_PATH);
    if (auto group = FindTlv(tlvs, TLV_EXEC_SHELL_REDIRECT_PGID_INFO); group && group->size() == 12) {
        std::array<uint32_t, 3> words{};
        memcpy(words.data(), group->data(), sizeof(words));
        member.group = words;
    }
    return member;
}

// A shell's children under job control (each command line in its own
// group): the members of a pipeline, redirections, and a child with the
// shell's own streams, which is no member. The EXECs carry
// BPF_SHELL_REDIRECT and the pipeline TLVs in the order the decoder reads
// them; without job control (the pipeline in the shell's group, like a
// command substitution) and with the feature off, none does.
TEST_F(ProcessRecordsKernelTest, ShellChildrenCarryTheirPlaceInThePipelineAndTheirRedirections)
{
    TempDir dir;
    const std::string in = dir.Path() + "/in";
    const std::string out = dir.Path() + "/out";
    const std::string err = dir.Path() + "/err";
    {
        std::ofstream file(in);
        file << "x\ny\nx\n";
    }
    const auto fifo = [](uint32_t mode) { return (mode & S_IFMT) == S_IFIFO; };
    const std::array<uint32_t, 3> completed{3, SHELL_PIPELINE_COMPLETED, 0};
    const std::array<uint32_t, 3> single{1, SHELL_PIPELINE_COMPLETED, 0};
    struct Case {
        const char *name;
        std::string shell;
        std::string script;
        size_t children;
        bool feature;
        std::function<void(const std::vector<ShellMember> &)> check;
        std::function<void()> before = nullptr;
    };
    // The shell's own standard error a pipe (as under an ssh session or a
    // test runner): no member redirected it, so none tells its mode.
    const auto stderrPipe = [] {
        int ends[2];
        if (pipe(ends) == 0) {
            dup2(ends[1], 2);
        }
    };
    const std::vector<Case> cases = {
        {"a three-command pipeline", "/bin/bash", "set -m; cat " + in + " | grep x | wc -l", 3, true,
         [&](const std::vector<ShellMember> &members) {
             std::map<std::string, ShellMember> by;
             for (const ShellMember &m : members) {
                 by[fs::path(m.image).filename().string()] = m;
             }
             ASSERT_EQ(by.size(), 3u);
             EXPECT_EQ(by["cat"].index, 0u);
             EXPECT_EQ(by["grep"].index, 1u);
             EXPECT_EQ(by["wc"].index, 2u);
             EXPECT_TRUE(fifo(by["cat"].modes[1]));
             EXPECT_TRUE(fifo(by["grep"].modes[0]) && fifo(by["grep"].modes[1]));
             EXPECT_TRUE(fifo(by["wc"].modes[0]));
             EXPECT_FALSE(by["cat"].group.has_value());
             EXPECT_FALSE(by["grep"].group.has_value());
             EXPECT_EQ(by["wc"].group, completed);
             // The pipeline is its own group, led by its first command, also
             // for a member that joins the group after cat has exited (a
             // loaded host).
             for (const char *name : {"cat", "grep", "wc"}) {
                 EXPECT_EQ(by[name].groupLeader, by["cat"].upid) << name;
                 EXPECT_FALSE(by[name].stdinPath || by[name].stdoutPath || by[name].stderrPath) << name;
             }
         }},
        // The first command exits at once: the shell may have reaped it
        // before the last one starts.
        {"a pipeline whose first command is gone early", "/bin/bash",
         "set -m; /usr/bin/true | /usr/bin/sleep 0.1 | wc -l", 3, true,
         [&](const std::vector<ShellMember> &members) {
             std::map<std::string, uint32_t> index;
             for (const ShellMember &m : members) {
                 index[fs::path(m.image).filename().string()] = m.index;
             }
             EXPECT_EQ(index, (std::map<std::string, uint32_t>{{"true", 0}, {"sleep", 1}, {"wc", 2}}));
         }},
        // The first command is gone, reaped by the shell, before the second
        // one execs: the second still comes after it, and names it as its
        // group's leader.
        {"a later command that execs after the first one is reaped", "/bin/bash",
         "set -m; /usr/bin/true | { cat >/dev/null; g=$(cut -d' ' -f5 /proc/$BASHPID/stat);"
         " for i in $(seq 100000); do [ -e /proc/$g ] || break; done; exec /usr/bin/wc -l; }",
         2, true,
         [&](const std::vector<ShellMember> &members) {
             std::map<std::string, uint32_t> index;
             std::map<std::string, ShellMember> by;
             for (const ShellMember &m : members) {
                 index[fs::path(m.image).filename().string()] = m.index;
                 by[fs::path(m.image).filename().string()] = m;
             }
             EXPECT_EQ(index, (std::map<std::string, uint32_t>{{"true", 0}, {"wc", 1}}));
             EXPECT_EQ(by["true"].groupLeader, by["true"].upid);
             EXPECT_NE(by["wc"].groupLeader, 0u) << "the reaped leader was not kept";
             EXPECT_EQ(by["wc"].groupLeader, by["true"].upid);
         }},
        {"a pipeline of a shell whose standard error is a pipe", "/bin/bash", "set -m; cat " + in + " | grep x | wc -l",
         3, true,
         [&](const std::vector<ShellMember> &members) {
             ASSERT_EQ(members.size(), 3u);
             for (const ShellMember &m : members) {
                 EXPECT_EQ(m.modes[2], 0u) << m.image;
                 EXPECT_EQ(m.flags, 0u) << m.image;
             }
         },
         stderrPipe},
        {"redirections of one command", "/bin/bash",
         "set -m; /usr/bin/cat < " + in + " > " + out + " 2>> " + err + "; :", 1, true,
         [&](const std::vector<ShellMember> &members) {
             const ShellMember &m = members[0];
             EXPECT_EQ(m.index, 0u);
             EXPECT_EQ(m.flags, static_cast<uint32_t>(STDERR_APPEND));
             EXPECT_EQ(m.stdinPath, in);
             EXPECT_EQ(m.stdoutPath, out);
             EXPECT_EQ(m.stderrPath, err);
             for (uint32_t mode : m.modes) {
                 EXPECT_EQ(mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
             }
             EXPECT_EQ(m.group, single);
         }},
        {"an appending redirection", "/bin/bash", "set -m; /usr/bin/true >> " + out + "; :", 1, true,
         [&](const std::vector<ShellMember> &members) {
             EXPECT_EQ(members[0].flags, static_cast<uint32_t>(STDOUT_APPEND));
             EXPECT_EQ(members[0].stdoutPath, out);
             EXPECT_FALSE(members[0].stdinPath.has_value());
         }},
        {"the shell's own streams", "/bin/bash", "set -m; /usr/bin/true; :", 1, true, nullptr},
        {"no job control", "/bin/bash", "cat " + in + " | grep x | wc -l", 3, true, nullptr},
        {"the feature off", "/bin/bash", "set -m; cat " + in + " | grep x | wc -l", 3, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_Object.Features().shell_cmdline_enabled = c.feature ? 1 : 0;
        const pid_t pid =
            RunExec(c.shell, {fs::path(c.shell).filename().string(), "-c", c.script}, dir.Path(), c.before);
        std::vector<Bytes> shells = ExecsOf(pid);
        ASSERT_EQ(shells.size(), 1u);
        const uint64_t shellUpid = As<sarnel_msg_exec_t>(shells[0]).upids.task;
        std::vector<Bytes> execs = m_Object.WaitFor(
            SARNEL_MSG_EXEC, [shellUpid](const Bytes &r) { return As<sarnel_msg_exec_t>(r).upids.parent == shellUpid; },
            c.children);
        ASSERT_EQ(execs.size(), c.children);
        std::vector<ShellMember> members;
        for (const Bytes &record : execs) {
            const bool flagged = (As<sarnel_msg_exec_t>(record).flags & BPF_SHELL_REDIRECT) != 0;
            EXPECT_EQ(flagged, c.check != nullptr);
            members.push_back(ReadShellMember(record));
            EXPECT_EQ(members.back().index == 99, c.check == nullptr) << members.back().image;
        }
        if (c.check) {
            c.check(members);
        }
    }
}

// The path builder copies a name the dentry keeps inline (shorter than 32
// bytes) word by word, so every length around the word size and the inline
// limit, and names kept apart, each at every depth of one chain; one level
// is a tmpfs mounted there, which the walk crosses.
TEST_F(ProcessRecordsKernelTest, CwdOfNamesAroundTheInlineLengthAndAcrossAMount)
{
    TempDir dir;
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 64, 2, 3};
    const size_t mountAt = 5;
    std::vector<std::string> levels;
    std::string path = dir.Path();
    // Gone before the directory is removed, whichever way the case ends.
    struct Unmount {
        std::string path;
        ~Unmount()
        {
            if (!path.empty()) {
                umount2(path.c_str(), MNT_DETACH);
            }
        }
    } mounted;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        std::string name(lengths[i], 'a');
        for (size_t j = 0; j < name.size(); ++j) {
            name[j] = static_cast<char>('a' + (i + j) % 26);
        }
        path += "/" + name;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        if (i == mountAt) {
            ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m"), 0) << path << ": " << strerror(errno);
            mounted.path = path;
        }
        levels.push_back(path);
    }
    for (const std::string &cwd : levels) {
        const pid_t pid = RunExec("/usr/bin/true", {"true"}, cwd);
        std::vector<Bytes> execs = ExecsOf(pid);
        ASSERT_EQ(execs.size(), 1u) << cwd;
        const auto exec = As<sarnel_msg_exec_t>(execs[0]);
        const std::vector<Tlv> tlvs = ReadTlvs(execs[0], sizeof(sarnel_msg_exec_t), exec.tlv_size);
        EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_CWD), Text(cwd));
        EXPECT_EQ(exec.flags & (BPF_CWD_DELETED | BPF_CWD_TRUNCATED), 0u) << cwd;
    }
}

TEST_F(ProcessRecordsKernelTest, ShebangScriptAndHugeArgumentBlock)
{
    TempDir dir;
    const std::string script = dir.Path() + "/run.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nexit 0\n";
    }
    chmod(script.c_str(), 0755);
    const std::string shell = fs::canonical("/bin/sh").string();
    // 200 KiB in four arguments (one may not exceed 128 KiB).
    const std::string big(50 * 1024, 'x');

    struct Case {
        const char *name;
        std::string path;
        std::vector<std::string> args;
        std::string cwd;
        std::optional<std::string> script;
        uint32_t flagsSet;
    };
    const std::vector<Case> cases = {
        {"absolute script", script, {"run.sh", "one"}, "", script, 0},
        {"relative script", "./run.sh", {"run.sh"}, dir.Path(), std::string("./run.sh"), BPF_SCRIPT_UNRESOLVED},
        {"200 KiB of arguments", "/usr/bin/true", {"true", big, big, big, big, "end"}, "", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = RunExec(c.path, c.args, c.cwd);
        std::vector<Bytes> execs = ExecsOf(pid);
        ASSERT_EQ(execs.size(), 1u);
        const auto exec = As<sarnel_msg_exec_t>(execs[0]);
        const std::vector<Tlv> tlvs = ReadTlvs(execs[0], sizeof(sarnel_msg_exec_t), exec.tlv_size);
        EXPECT_EQ(exec.flags & c.flagsSet, c.flagsSet);
        // For a script the kernel gives the interpreter its name and the
        // script path in place of argv[0].
        std::vector<std::string> image = c.args;
        if (c.script) {
            image[0] = c.path;
            image.insert(image.begin(), "/bin/sh");
        }
        size_t full = 0;
        std::string joined;
        for (const std::string &arg : image) {
            full += arg.size() + 1;
            joined += arg + std::string(1, '\0');
        }
        EXPECT_EQ(exec.args_orig_size, full);
        const std::optional<std::string> args = FindTlv(tlvs, TLV_EXEC_ARGS);
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(args->back(), '\0');
        if (c.script) {
            EXPECT_EQ(*args, joined);
            EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_PATH), Text(shell));
            EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_SCRIPT), Text(*c.script));
            // PATH alone is watched by nothing: an empty block, read whole.
            EXPECT_EQ(TlvTypes(tlvs), (std::vector<uint16_t>{TLV_EXEC_PATH, TLV_EXEC_CWD, TLV_EXEC_ROOT,
                                                             TLV_EXEC_SCRIPT, TLV_EXEC_ARGS, TLV_EXEC_ENV}));
            EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_ENV), std::string());
            EXPECT_FALSE(exec.flags & BPF_ENV_TRUNCATED);
        } else {
            EXPECT_FALSE(FindTlv(tlvs, TLV_EXEC_SCRIPT).has_value());
            // Cut at the bound, the captured block ends in a NUL and is a prefix.
            EXPECT_LT(args->size(), full);
            EXPECT_EQ(args->substr(0, 5), std::string("true\0", 5));
            EXPECT_EQ(args->substr(5, args->size() - 6), big.substr(0, args->size() - 6));
        }
    }
}

// fexecve of a copy unlinked before the exec: the path still names the file,
// flagged as deleted.
TEST_F(ProcessRecordsKernelTest, ExecOfAnUnlinkedFileIsFlaggedDeleted)
{
    TempDir dir;
    const std::string copy = dir.Path() + "/gone";
    fs::copy_file("/usr/bin/true", copy);
    chmod(copy.c_str(), 0755);
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(copy.c_str()), 0);
    const pid_t pid = RunChild([fd] {
        char *argv[] = {const_cast<char *>("gone"), nullptr};
        char *envp[] = {nullptr};
        fexecve(fd, argv, envp);
        return 121;
    });
    close(fd);
    std::vector<Bytes> execs = ExecsOf(pid);
    ASSERT_EQ(execs.size(), 1u);
    const auto exec = As<sarnel_msg_exec_t>(execs[0]);
    EXPECT_TRUE(exec.flags & BPF_IFN_DELETED);
    EXPECT_FALSE(exec.flags & BPF_IFN_TRUNCATED);
    const std::vector<Tlv> tlvs = ReadTlvs(execs[0], sizeof(sarnel_msg_exec_t), exec.tlv_size);
    EXPECT_EQ(FindTlv(tlvs, TLV_EXEC_PATH), Text(copy));
}

// The environment's records after each EXEC, and their token buckets: a
// process's first exec makes none for them (nor for its EXEC), a later one
// takes from a bucket that holds what it would had it been made at the
// first record.
TEST_F(ProcessRecordsKernelTest, EnvironmentRecordsOfFirstAndLaterExecsAndTheirBuckets)
{
    const int envFd = bpf_map__fd(m_Object.Record().maps.env_vars_critical);
    for (const auto &[name, bound] : {std::pair<std::string, uint64_t>{"HISTFILE=", 1024}, {"HISTSIZE=", 20}}) {
        env_var_lpm_key_t key{};
        key.prefix_len_bits = static_cast<uint32_t>(name.size() * 8);
        memcpy(key.data, name.data(), name.size());
        const uint64_t value = name.size() + bound + 1;
        ASSERT_EQ(bpf_map_update_elem(envFd, &key, &value, BPF_ANY), 0) << name;
    }
    struct Bucket {
        uint64_t upid;
        uint32_t kind;
        uint32_t sub;
    };
    struct Tokens {
        uint64_t tick;
        int64_t tokens;
    };
    // A bucket's tokens once the record that made it has taken its own.
    constexpr int64_t kFresh = 9999;
    const int buckets = bpf_map__fd(m_Object.Record().maps.msg_ratelimit);
    // The tokens left in the bucket of (upid, kind); nullopt: there is none.
    const auto tokensOf = [buckets](uint64_t upid, uint32_t kind) -> std::optional<int64_t> {
        const Bucket key{upid, kind, 0};
        Tokens value{};
        if (bpf_map_lookup_elem(buckets, &key, &value) != 0) {
            return std::nullopt;
        }
        return value.tokens;
    };
    const auto upidIs = [](const Bytes &r, uint64_t upid, size_t at) {
        uint64_t value = 0;
        memcpy(&value, r.data() + at, sizeof(value));
        return value == upid;
    };

    // env keeps two watched variables, then execs true with none at all.
    const pid_t twice = RunExec("/usr/bin/env", {"env", "-i", "/usr/bin/true"}, "", [] {
        setenv("HISTFILE", "/tmp/hist", 1);
        setenv("HISTSIZE", "500", 1);
    });
    const std::vector<Bytes> execs = ExecsOf(twice, 2);
    ASSERT_EQ(execs.size(), 2u);
    const uint64_t upid = As<sarnel_msg_exec_t>(execs[0]).upids.task;
    ASSERT_EQ(As<sarnel_msg_exec_t>(execs[1]).upids.task, upid);
    const std::vector<Bytes> critical = m_Object.WaitFor(
        SARNEL_MSG_ENV_CRITICAL, [twice](const Bytes &r) { return PidIs(r, twice, 16); }, 2);
    ASSERT_EQ(critical.size(), 2u);
    std::vector<std::string> texts;
    for (const Bytes &record : critical) {
        const auto env = As<sarnel_msg_env_critical_t>(record);
        EXPECT_EQ(env.upid, upid);
        const std::vector<Tlv> tlvs = ReadTlvs(record, sizeof(sarnel_msg_env_critical_t), env.tlv_size);
        texts.push_back(FindTlv(tlvs, TLV_ENV_CRITICAL).value_or("missing"));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{Text("HISTFILE=/tmp/hist"), Text("HISTSIZE=500")}));
    const std::vector<Bytes> empty =
        m_Object.WaitFor(SARNEL_MSG_ENV_EMPTY, [&](const Bytes &r) { return upidIs(r, upid, 16); });
    EXPECT_EQ(empty.size(), 1u);
    // The first exec's second ENV_CRITICAL made its bucket, the first
    // record's token taken; the later exec's EXEC and ENV_EMPTY took theirs
    // from buckets they made.
    EXPECT_EQ(tokensOf(upid, SARNEL_MSG_ENV_CRITICAL), kFresh - 1);
    EXPECT_EQ(tokensOf(upid, SARNEL_MSG_EXEC), kFresh - 1);
    EXPECT_EQ(tokensOf(upid, SARNEL_MSG_ENV_EMPTY), kFresh);

    // One exec with an empty environment: its ENV_EMPTY, and no bucket.
    const pid_t once = RunChild([] {
        char *argv[] = {const_cast<char *>("true"), nullptr};
        char *envp[] = {nullptr};
        execve("/usr/bin/true", argv, envp);
        return 121;
    });
    const std::vector<Bytes> onceExecs = ExecsOf(once);
    ASSERT_EQ(onceExecs.size(), 1u);
    const uint64_t onceUpid = As<sarnel_msg_exec_t>(onceExecs[0]).upids.task;
    EXPECT_EQ(m_Object.WaitFor(SARNEL_MSG_ENV_EMPTY, [&](const Bytes &r) { return upidIs(r, onceUpid, 16); }).size(),
              1u);
    EXPECT_EQ(tokensOf(onceUpid, SARNEL_MSG_ENV_EMPTY), std::nullopt);
    EXPECT_EQ(tokensOf(onceUpid, SARNEL_MSG_EXEC), std::nullopt);
}

// setsid/setpgid: SETID for a process without an exec of its own, the flags
// on the EXEC otherwise.
TEST_F(ProcessRecordsKernelTest, SessionAndGroupLeadershipGiveSetidOrExecFlags)
{
    struct Case {
        const char *name;
        std::function<void()> change;
        bool exec;
        uint32_t setid;
        uint32_t execFlags;
    };
    const std::vector<Case> cases = {
        {"setsid then exec", [] { setsid(); }, true, 0, BPF_NEW_SESSION | BPF_NEW_PROCESS_GROUP},
        {"setpgid then exec", [] { setpgid(0, 0); }, true, 0, BPF_NEW_PROCESS_GROUP},
        {"setsid alone", [] { setsid(); }, false, SARNEL_SETID_NEW_SESSION | SARNEL_SETID_NEW_PROCESS_GROUP, 0},
        {"setpgid(0, 0) alone", [] { setpgid(0, 0); }, false, SARNEL_SETID_NEW_PROCESS_GROUP, 0},
        {"setpgid of another group", [] { setpgid(0, getpgid(getppid())); }, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = 0;
        if (c.exec) {
            pid = RunExec("/usr/bin/true", {"true"}, "", c.change);
            std::vector<Bytes> execs = ExecsOf(pid);
            ASSERT_EQ(execs.size(), 1u);
            const auto exec = As<sarnel_msg_exec_t>(execs[0]);
            EXPECT_EQ(exec.flags & (BPF_NEW_SESSION | BPF_NEW_PROCESS_GROUP), c.execFlags);
        } else {
            pid = RunChild([&] {
                c.change();
                return 0;
            });
        }
        ASSERT_EQ(ExitsOf(pid).size(), 1u);
        std::vector<Bytes> setids = SetidsOf(pid, c.setid ? kRecordWait : std::chrono::milliseconds(300));
        if (c.setid == 0) {
            EXPECT_TRUE(setids.empty());
            continue;
        }
        ASSERT_EQ(setids.size(), 1u);
        ASSERT_EQ(setids[0].size(), sizeof(sarnel_msg_setid_t));
        const auto setid = As<sarnel_msg_setid_t>(setids[0]);
        EXPECT_EQ(setid.setid_flags, c.setid);
        EXPECT_EQ(setid.upid & 0x3FFFFF, static_cast<uint64_t>(pid));
        EXPECT_NE(setid.ringbuf_seqno, 0u);
        // Before the exit on the same ring, and the exit carries the leadership.
        const auto exit = As<sarnel_msg_exit_t>(ExitsOf(pid)[0]);
        EXPECT_EQ(exit.upid, setid.upid);
        EXPECT_EQ(exit.leader, setid.upid);
        EXPECT_TRUE(exit.flags & BPF_EXIT_GROUP);
        EXPECT_EQ((exit.flags & BPF_EXIT_SESSION) != 0, (c.setid & SARNEL_SETID_NEW_SESSION) != 0);
    }
}

// The EXEC names the leaders of the group and session the process is in
// when it executes: the runner's, or its own once it leads them.
TEST_F(ProcessRecordsKernelTest, ExecNamesTheLeadersOfItsGroupAndSession)
{
    struct Case {
        const char *name;
        std::function<void()> change;
        bool ownGroup;
        bool ownSession;
    };
    const std::vector<Case> cases = {
        {"the runner's group and session", nullptr, false, false},
        {"its own group", [] { setpgid(0, 0); }, true, false},
        {"its own session", [] { setsid(); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = RunExec("/usr/bin/true", {"true"}, "", c.change);
        std::vector<Bytes> execs = ExecsOf(pid);
        ASSERT_EQ(execs.size(), 1u);
        const auto exec = As<sarnel_msg_exec_t>(execs[0]);
        ASSERT_EQ(exec.upids.task & 0x3FFFFF, static_cast<uint64_t>(pid));
        // Read after the exec, which gives a leader met first there its UPID.
        const uint64_t group = c.ownGroup ? exec.upids.task : m_Object.UpidOf(getpgrp());
        const uint64_t session = c.ownSession ? exec.upids.task : m_Object.UpidOf(getsid(0));
        EXPECT_EQ(exec.upids.group_leader, group);
        EXPECT_EQ(exec.upids.session_leader, session);
        if (!c.ownGroup) {
            EXPECT_NE(exec.upids.group_leader, exec.upids.task);
        }
        if (!c.ownSession) {
            EXPECT_NE(exec.upids.session_leader, exec.upids.task);
        }
    }
}

// The leader an EXEC names while that leader lives, once it exited and is
// not yet reaped, and once it is gone: a process L leads a group or a
// session and forks C; C's children execute before and after L's end. The
// first exec is where the programs may learn L's UPID, the second must not
// name a leader that is gone.
TEST_F(ProcessRecordsKernelTest, ExecNamesItsLeaderUntilTheLeaderIsGone)
{
    enum class End { Alive, Zombie, Reaped };
    struct Case {
        const char *name;
        std::function<void()> lead;
        bool session;
        End end;
    };
    const auto session = [] { setsid(); };
    const auto group = [] { setpgid(0, 0); };
    const std::vector<Case> cases = {
        {"session leader alive", session, true, End::Alive},   {"session leader exited", session, true, End::Zombie},
        {"session leader reaped", session, true, End::Reaped}, {"group leader alive", group, false, End::Alive},
        {"group leader exited", group, false, End::Zombie},    {"group leader reaped", group, false, End::Reaped},
    };
    const auto leaderOf = [](const sarnel_msg_exec_t &exec, bool ofSession) {
        return ofSession ? exec.upids.session_leader : exec.upids.group_leader;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int release[2], go[2], report[2];
        ASSERT_EQ(pipe(release), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        const pid_t leader = fork();
        if (leader == 0) {
            c.lead();
            if (fork() == 0) {
                // C: one exec before the leader's end, one after.
                for (int round = 0; round < 2; round++) {
                    char byte = 0;
                    if (round == 1 && read(go[0], &byte, 1) != 1) {
                        _exit(1);
                    }
                    const pid_t pid = RunExec("/usr/bin/true", {"true"});
                    if (write(report[1], &pid, sizeof(pid)) != sizeof(pid)) {
                        _exit(1);
                    }
                }
                _exit(0);
            }
            char byte = 0;
            _exit(read(release[0], &byte, 1) == 1 ? 0 : 1);
        }
        ASSERT_GT(leader, 0);
        const auto nextExec = [&] {
            pid_t pid = 0;
            EXPECT_EQ(read(report[0], &pid, sizeof(pid)), static_cast<ssize_t>(sizeof(pid)));
            std::vector<Bytes> execs = ExecsOf(pid);
            EXPECT_EQ(execs.size(), 1u);
            return execs.empty() ? sarnel_msg_exec_t{} : As<sarnel_msg_exec_t>(execs[0]);
        };
        const sarnel_msg_exec_t before = nextExec();
        const uint64_t leaderUpid = m_Object.UpidOf(leader);
        ASSERT_NE(leaderUpid, 0u);
        EXPECT_EQ(leaderOf(before, c.session), leaderUpid);
        bool reaped = false;
        if (c.end != End::Alive) {
            ASSERT_EQ(write(release[1], "x", 1), 1);
            // Exited (the exit program has run) and left unreaped, or reaped.
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, leader, &info, WEXITED | (c.end == End::Zombie ? WNOWAIT : 0)), 0);
            reaped = c.end == End::Reaped;
        }
        ASSERT_EQ(write(go[1], "x", 1), 1);
        const sarnel_msg_exec_t after = nextExec();
        EXPECT_EQ(leaderOf(after, c.session), c.end == End::Reaped ? 0u : leaderUpid);
        // An exited leader is named without an entry made for it: its exit
        // has run, and nothing would take such an entry away.
        EXPECT_EQ(m_Object.UpidOf(leader), c.end == End::Alive ? leaderUpid : 0u);
        if (!reaped) {
            if (c.end == End::Alive) {
                EXPECT_EQ(write(release[1], "x", 1), 1);
            }
            waitpid(leader, nullptr, 0);
        }
        for (int fd : {release[0], release[1], go[0], go[1], report[0], report[1]}) {
            close(fd);
        }
    }
}

// pid_ns is the namespace the executing process lives in: the host's, or
// a new one (the process is its pid 1 there), as /proc names it.
TEST_F(ProcessRecordsKernelTest, ExecNamesThePidNamespaceItRunsIn)
{
    struct Case {
        const char *name;
        bool newNamespace;
    };
    for (const Case &c : {Case{"the host's namespace", false}, Case{"a namespace of its own", true}}) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        int code = -1;
        RunChild(
            [&] {
                if (c.newNamespace && unshare(CLONE_NEWPID) != 0) {
                    return 1;
                }
                struct stat ns {};
                if (stat("/proc/self/ns/pid_for_children", &ns) != 0) {
                    return 2;
                }
                const pid_t pid = RunExec("/usr/bin/true", {"true"});
                const uint64_t sent[2] = {static_cast<uint64_t>(pid), ns.st_ino};
                return write(report[1], sent, sizeof(sent)) == sizeof(sent) ? 0 : 3;
            },
            &code);
        ASSERT_EQ(code, 0);
        uint64_t got[2] = {};
        ASSERT_EQ(read(report[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
        close(report[0]);
        close(report[1]);
        std::vector<Bytes> execs = ExecsOf(static_cast<pid_t>(got[0]));
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(As<sarnel_msg_exec_t>(execs[0]).pid_ns, got[1]);
    }
}

// A process forked into a mount namespace of its own is in its namespace's
// entry while it lives (user space enters the namespace through it); its
// exit takes it out, so no entry names an ended process or a reused number.
TEST_F(ProcessRecordsKernelTest, MountNamespaceEntryNamesItsProcessUntilItExits)
{
    int release[2];
    int report[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(report), 0);
    // The clone comes from a forked child, which has one thread: its own
    // child (cloned with a mount namespace of its own) runs bare system
    // calls only, nothing of the library or a sanitizer's runtime.
    const pid_t middle = fork();
    if (middle == 0) {
        close(release[1]);
        const long cloned = syscall(SYS_clone, CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0);
        if (cloned == 0) {
            char byte;
            syscall(SYS_read, release[0], &byte, 1);
            syscall(SYS_exit_group, 0);
        }
        const pid_t grandchild = static_cast<pid_t>(cloned);
        const bool sent = write(report[1], &grandchild, sizeof(grandchild)) == sizeof(grandchild);
        int status = 0;
        _exit(grandchild > 0 && sent && waitpid(grandchild, &status, 0) == grandchild ? 0 : 1);
    }
    ASSERT_GT(middle, 0);
    close(release[0]);
    close(report[1]);
    pid_t child = 0;
    const bool reported = read(report[0], &child, sizeof(child)) == sizeof(child) && child > 0;
    close(report[0]);
    struct stat ns {};
    const bool found = reported && stat(("/proc/" + std::to_string(child) + "/ns/mnt").c_str(), &ns) == 0;
    const int map = bpf_map__fd(m_Object.Record().maps.mnt_ns_info);
    const uint64_t key = ns.st_ino;
    auto recorded = [&] {
        mnt_ns_entry_t entry{};
        if (bpf_map_lookup_elem(map, &key, &entry) != 0) {
            return false;
        }
        EXPECT_EQ(entry.inum, key);
        return std::find(std::begin(entry.tgids), std::end(entry.tgids), child) != std::end(entry.tgids);
    };
    const bool whileAlive = found && recorded();
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(middle, &status, 0), middle);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(found);
    EXPECT_TRUE(whileAlive);
    EXPECT_FALSE(recorded());
}

// An entry of ssh_subprocs_map reaches the EXECs of the entered process's
// children and of theirs (the fork copies it and marks the child); with the
// entry gone, a new child's EXEC carries none.
TEST_F(ProcessRecordsKernelTest, SshSessionReachesTheExecsOfChildrenAndGrandchildren)
{
    const int map = bpf_map__fd(m_Object.Record().maps.ssh_subprocs_map);
    const int32_t self = getpid();
    const ssh_subproc_ctx_t session{0x5a5a00c0ffeeull, 0};
    ASSERT_EQ(bpf_map_update_elem(map, &self, &session, BPF_ANY), 0);
    const pid_t child = RunExec("/bin/sh", {"sh", "-c", "/usr/bin/true; exit 0"});
    bpf_map_delete_elem(map, &self);
    std::vector<Bytes> execs = ExecsOf(child);
    ASSERT_EQ(execs.size(), 1u);
    const auto shell = As<sarnel_msg_exec_t>(execs[0]);
    EXPECT_EQ(shell.ssh_session_id, session.ssh_session_id);
    const uint64_t shellUpid = shell.upids.task;
    std::vector<Bytes> grandchildren = m_Object.WaitFor(
        SARNEL_MSG_EXEC, [shellUpid](const Bytes &r) { return As<sarnel_msg_exec_t>(r).upids.parent == shellUpid; });
    ASSERT_EQ(grandchildren.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_exec_t>(grandchildren[0]).ssh_session_id, session.ssh_session_id);

    const pid_t after = RunExec("/usr/bin/true", {"true"});
    execs = ExecsOf(after);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_exec_t>(execs[0]).ssh_session_id, 0u);
}

// The same through the ia32 entry (int 0x80), whose numbers differ.
TEST_F(ProcessRecordsKernelTest, Ia32SetsidIsMappedToItsNativeHandler)
{
    int code = 0;
    const pid_t pid = RunIa32Child(
        [] {
            long ret = 0;
            // ia32 setsid is 66
            asm volatile("int $0x80" : "=a"(ret) : "a"(66L) : "memory");
            return ret == -ENOSYS ? kIa32NoSys : ret < 0 ? 4 : 0;
        },
        &code);
    if (const char *why = Ia32Missing(code)) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(code, 0) << "ia32 setsid failed";
    std::vector<Bytes> setids = SetidsOf(pid);
    ASSERT_EQ(setids.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_setid_t>(setids[0]).setid_flags,
              SARNEL_SETID_NEW_SESSION | SARNEL_SETID_NEW_PROCESS_GROUP);
}

// Records from every CPU at once arrive in the order of their numbers: four
// processes whose image the programs know make themselves their group's
// leader, each from as many threads as there are CPUs, each call a SETID
// record on the one ring.
TEST_F(ProcessRecordsKernelTest, SetidNumbersFollowTheRingOrderFromEveryCpu)
{
    constexpr int kProcesses = 4;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    // Each process's records within the fresh token bucket of its (UPID, kind).
    const unsigned calls = 9000 / threads;
    const std::string loop = std::to_string(threads) + ":" + std::to_string(calls);
    std::set<int32_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv(kLeaderLoopVariable, loop.c_str(), 1);
            execl("/proc/self/exe", "leader-loop", nullptr);
            _exit(121);
        }
        ASSERT_GT(pid, 0);
        pids.insert(pid);
    }
    for (const int32_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // A process's last record: its SETIDs are in before it.
        ASSERT_EQ(ExitsOf(pid).size(), 1u);
    }
    const std::vector<Bytes> setids = m_Object.Matching(SARNEL_MSG_SETID, [&pids](const Bytes &r) {
        int32_t pid = 0;
        memcpy(&pid, r.data() + 16, sizeof(pid));
        return pids.count(pid) != 0;
    });
    // Calls that overlap report their leadership once.
    ASSERT_GT(setids.size(), kProcesses * threads * calls / 2);
    size_t swapped = 0;
    uint64_t last = 0;
    for (const Bytes &record : setids) {
        ASSERT_EQ(record.size(), sizeof(sarnel_msg_setid_t));
        const uint64_t seqno = As<sarnel_msg_setid_t>(record).ringbuf_seqno;
        swapped += seqno <= last ? 1 : 0;
        last = std::max(last, seqno);
    }
    EXPECT_EQ(swapped, 0u) << "of " << setids.size() << " records";
    // A record's number is the ring position after it: at most the ring's.
    EXPECT_LE(last, m_Object.ProducerPosition());
}

TEST_F(ProcessRecordsKernelTest, ForkedChildInheritsItsParentsRingAndSequenceNumber)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    RunChild([] { return 0; }); // gives the test process its entry
    upid_entry parent{};
    ASSERT_NE(m_Object.UpidOf(getpid(), &parent), 0u);
    const pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        close(go[1]);
        (void)!read(go[0], &byte, 1);
        _exit(0);
    }
    close(go[0]);
    upid_entry child{};
    const uint64_t upid = m_Object.UpidOf(pid, &child);
    close(go[1]);
    waitpid(pid, nullptr, 0);
    ASSERT_NE(upid, 0u);
    EXPECT_NE(upid, parent.upid);
    EXPECT_EQ(upid & 0x3FFFFF, static_cast<uint64_t>(pid));
    EXPECT_TRUE(child.info & UPID_INFO_IS_FORK);
    EXPECT_EQ((child.info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK,
              (parent.info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK);
    EXPECT_EQ(child.info & UPID_INFO_RB_SEQNO_MASK, parent.info & UPID_INFO_RB_SEQNO_MASK);
    __u64 count = 0;
    EXPECT_EQ(bpf_map_lookup_elem(bpf_map__fd(m_Object.Record().maps.upid_count), &parent.upid, &count), 0);
    EXPECT_GE(count, 1u);
    const auto exit = As<sarnel_msg_exit_t>(ExitsOf(pid).at(0));
    EXPECT_EQ(exit.upid, upid);
}

// One synthetic EXEC per running thread group, beside the count; a process
// that has exited and waits to be reaped is not reported as running and
// gets no entry.
TEST_F(ProcessRecordsKernelTest, TaskIteratorSendsOneSyntheticExecPerProcess)
{
    const pid_t zombie = fork();
    if (zombie == 0) {
        _exit(0);
    }
    ASSERT_GT(zombie, 0);
    siginfo_t exited{};
    ASSERT_EQ(waitid(P_PID, zombie, &exited, WEXITED | WNOWAIT), 0);
    struct Reap {
        pid_t pid;
        ~Reap() { waitpid(pid, nullptr, 0); }
    } reap{zombie};
    bpf_link *link = bpf_program__attach_iter(m_Object.Program("def_task_iter_2967"), nullptr);
    ASSERT_EQ(libbpf_get_error(link), 0);
    m_Object.Record().bss->g_rundown_count = 0;
    const int iter = bpf_iter_create(bpf_link__fd(link));
    ASSERT_GE(iter, 0);
    char buffer[64];
    while (read(iter, buffer, sizeof(buffer)) > 0) {
    }
    close(iter);
    bpf_link__destroy(link);
    const uint32_t count = m_Object.Record().bss->g_rundown_count;
    ASSERT_GT(count, 0u);
    const auto synthetic = [](const Bytes &r) {
        return (As<sarnel_msg_exec_t>(r).flags & BPF_SYNTHETIC) != 0;
    };
    std::vector<Bytes> execs = m_Object.WaitFor(SARNEL_MSG_EXEC, synthetic, count);
    EXPECT_EQ(execs.size(), count);
    std::set<int32_t> pids;
    std::optional<sarnel_msg_exec_t> own;
    std::vector<Tlv> ownTlvs;
    for (const Bytes &record : execs) {
        const auto exec = As<sarnel_msg_exec_t>(record);
        EXPECT_TRUE(pids.insert(exec.pid).second) << "two synthetic EXECs for " << exec.pid;
        if (exec.pid == getpid()) {
            own = exec;
            ownTlvs = ReadTlvs(record, sizeof(sarnel_msg_exec_t), exec.tlv_size);
        }
    }
    EXPECT_EQ(pids.count(zombie), 0u);
    EXPECT_EQ(m_Object.UpidOf(zombie), 0u);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->upids.task, m_Object.UpidOf(getpid()));
    EXPECT_EQ(FindTlv(ownTlvs, TLV_EXEC_PATH), Text(fs::canonical("/proc/self/exe").string()));
    EXPECT_FALSE(FindTlv(ownTlvs, TLV_EXEC_ARGS).has_value()) << "arguments of another process come from procfs";
    EXPECT_GT(own->args_orig_size, 0u);
}

// mkdir/rmdir of container and pod cgroups on the watched hierarchy.
TEST_F(ProcessRecordsKernelTest, ContainerAndPodCgroupsGiveTheirRecords)
{
    const std::string mount = WatchedCgroupMount();
    if (mount.empty()) {
        GTEST_SKIP() << "the watched cgroup hierarchy is not mounted";
    }
    for (const char *name : {"container_support_cgroup_mkdir_raw_tp_111", "container_support_cgroup_rmdir_raw_tp_112",
                             "k8s_visibility_cgroup_mkdir_raw_tp_113", "k8s_visibility_cgroup_rmdir_raw_tp_114"}) {
        ASSERT_TRUE(m_Object.Attach(name)) << name;
    }
    std::mt19937_64 random(std::random_device{}());
    std::string hex;
    while (hex.size() < 64) {
        char digits[17];
        snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(random()));
        hex += digits;
    }
    const std::string parent = mount + "/sarnel-test-" + std::to_string(getpid());
    const std::string container = parent + "/libpod-" + hex + ".scope";
    const std::string plain = parent + "/not-a-container";
    const std::string uid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                            hex.substr(16, 4) + "-" + hex.substr(20, 12);
    std::string slicedUid = uid;
    std::replace(slicedUid.begin(), slicedUid.end(), '-', '_');
    const std::string pod = parent + "/kubepods-besteffort-pod" + slicedUid + ".slice";
    if (mkdir(parent.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a cgroup under " << mount << ": " << strerror(errno);
    }
    const uint64_t before = RealNowNs();
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(container.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(pod.c_str(), 0755), 0);
    // A process of the container: its EXEC carries the id.
    const pid_t member = RunExec("/usr/bin/true", {"true"}, "", [&] {
        std::ofstream(container + "/cgroup.procs") << getpid() << std::endl;
    });
    const pid_t outside = RunExec("/usr/bin/true", {"true"});
    for (const pid_t pid : {member, outside}) {
        std::vector<Bytes> execs = ExecsOf(pid);
        ASSERT_EQ(execs.size(), 1u);
        const auto exec = As<sarnel_msg_exec_t>(execs[0]);
        const std::vector<Tlv> tlvs = ReadTlvs(execs[0], sizeof(sarnel_msg_exec_t), exec.tlv_size);
        if (pid == member) {
            EXPECT_EQ(FindTlv(tlvs, TLV_CONTAINER_ID), Text(hex));
            EXPECT_EQ(tlvs.back().type, TLV_CONTAINER_ID);
        } else {
            EXPECT_FALSE(FindTlv(tlvs, TLV_CONTAINER_ID).has_value());
        }
    }
    ASSERT_EQ(rmdir(container.c_str()), 0);
    ASSERT_EQ(rmdir(pod.c_str()), 0);
    ASSERT_EQ(rmdir(plain.c_str()), 0);
    ASSERT_EQ(rmdir(parent.c_str()), 0);
    const uint64_t self = m_Object.UpidOf(getpid());
    const std::string relative = container.substr(mount.size());

    std::vector<Bytes> records = m_Object.WaitFor(SARNEL_MSG_CONTAINER_CGROUP, [](const Bytes &) { return true; }, 2);
    ASSERT_EQ(records.size(), 2u) << "exactly the container's cgroup is reported, twice";
    const uint8_t types[] = {CGROUP_CREATED, CGROUP_REMOVED};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const auto msg = As<sarnel_msg_container_cgroup_t>(records[i]);
        EXPECT_EQ(msg.type, types[i]);
        EXPECT_EQ(msg.upid, self);
        EXPECT_GE(msg.timestamp + ClockSlackNs(), before);
        const std::vector<Tlv> tlvs = ReadTlvs(records[i], sizeof(sarnel_msg_container_cgroup_t), msg.tlv_size);
        EXPECT_EQ(TlvTypes(tlvs), (std::vector<uint16_t>{TLV_CONTAINER_CGROUP_PATH, TLV_CONTAINER_ID}));
        EXPECT_EQ(FindTlv(tlvs, TLV_CONTAINER_CGROUP_PATH), Text(relative));
        EXPECT_EQ(FindTlv(tlvs, TLV_CONTAINER_ID), Text(hex));
    }

    std::vector<Bytes> pods = m_Object.WaitFor(SARNEL_MSG_POD, [](const Bytes &) { return true; }, 2);
    ASSERT_EQ(pods.size(), 2u);
    const uint8_t podTypes[] = {POD_CREATED, POD_REMOVED};
    for (size_t i = 0; i < pods.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pods[i].size(), sizeof(sarnel_msg_pod_t));
        const auto msg = As<sarnel_msg_pod_t>(pods[i]);
        EXPECT_EQ(msg.type, podTypes[i]);
        EXPECT_EQ(msg.upid, self);
        EXPECT_EQ(std::string(msg.pod_id, strnlen(msg.pod_id, sizeof(msg.pod_id))), uid);
    }
}

// The pods of processes that ran before the programs (no mkdir told of
// them): the process rundown enters each one's pod into pod_ids_map marked
// is_rundown, and the process's synthetic EXEC names it. While the rundown
// counts as running, the removal of such a pod stays in its entry
// (rmdir_deferred) for the pod id scanner instead of a record; a pod the
// mkdir program entered is removed and reported as ever.
TEST_F(ProcessRecordsKernelTest, RundownEntersThePodsOfRunningProcessesAndKeepsTheirRemoval)
{
    const std::string mount = WatchedCgroupMount();
    if (mount.empty()) {
        GTEST_SKIP() << "the watched cgroup hierarchy is not mounted";
    }
    for (const char *name : {"k8s_visibility_cgroup_mkdir_raw_tp_113", "k8s_visibility_cgroup_rmdir_raw_tp_114"}) {
        ASSERT_TRUE(m_Object.Attach(name)) << name;
    }
    std::mt19937_64 random(std::random_device{}());
    const auto podUid = [&] {
        char text[37];
        const unsigned long long a = random(), b = random();
        snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                 b >> 48, b & 0xFFFFFFFFFFFFull);
        return std::string(text);
    };
    const auto sliceOf = [](std::string uid) {
        std::replace(uid.begin(), uid.end(), '-', '_');
        return "kubepods-besteffort-pod" + uid + ".slice";
    };
    const std::string early = podUid();
    const std::string late = podUid();
    const std::string parent = mount + "/sarnel-rundown-" + std::to_string(getpid());
    const std::string pod = parent + "/" + sliceOf(early);
    const std::string container = pod + "/cri-containerd-" + std::string(64, 'a') + ".scope";
    const std::string latePod = parent + "/" + sliceOf(late);
    const int map = bpf_map__fd(m_Object.Record().maps.pod_ids_map);
    const auto entryOf = [&](const std::string &uid) -> std::optional<std::pair<uint64_t, pod_context_t>> {
        uint64_t key = 0, next = 0;
        bool first = true;
        while (bpf_map_get_next_key(map, first ? nullptr : &key, &next) == 0) {
            first = false;
            key = next;
            pod_context_t value{};
            if (bpf_map_lookup_elem(map, &key, &value) == 0 &&
                std::string(value.pod_id, strnlen(value.pod_id, sizeof(value.pod_id))) == uid) {
                return std::pair{key, value};
            }
        }
        return std::nullopt;
    };
    struct Cleanup {
        std::vector<std::string> dirs;
        pid_t child = -1;
        ~Cleanup()
        {
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                rmdir(it->c_str());
            }
        }
    } cleanup;

    // The pod and its container's process, made while the programs do not
    // watch pods: as before a load.
    m_Object.Features().k8s_visibility_enabled = 0;
    if (mkdir(parent.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a cgroup under " << mount << ": " << strerror(errno);
    }
    cleanup.dirs.push_back(parent);
    ASSERT_EQ(mkdir(pod.c_str(), 0755), 0);
    cleanup.dirs.push_back(pod);
    ASSERT_EQ(mkdir(container.c_str(), 0755), 0);
    cleanup.dirs.push_back(container);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        close(go[1]);
        (void)!read(go[0], &byte, 1);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    cleanup.child = child;
    close(go[0]);
    std::ofstream(container + "/cgroup.procs") << child << std::endl;
    ASSERT_FALSE(entryOf(early).has_value());
    m_Object.Features().k8s_visibility_enabled = 1;

    bpf_link *link = bpf_program__attach_iter(m_Object.Program("def_task_iter_2967"), nullptr);
    ASSERT_EQ(libbpf_get_error(link), 0);
    const int iter = bpf_iter_create(bpf_link__fd(link));
    ASSERT_GE(iter, 0);
    char buffer[64];
    while (read(iter, buffer, sizeof(buffer)) > 0) {
    }
    close(iter);
    bpf_link__destroy(link);

    const auto entry = entryOf(early);
    ASSERT_TRUE(entry.has_value()) << "the rundown entered no pod for " << early;
    struct stat podInfo {};
    ASSERT_EQ(stat(pod.c_str(), &podInfo), 0);
    EXPECT_EQ(entry->first, static_cast<uint64_t>(podInfo.st_ino)) << "keyed by the pod cgroup, not the container's";
    EXPECT_EQ(entry->second.is_rundown, 1);
    EXPECT_EQ(entry->second.rmdir_deferred, 0);
    const std::vector<Bytes> execs = m_Object.WaitFor(SARNEL_MSG_EXEC, [&](const Bytes &r) {
        return PidIs(r, child, 8) && (As<sarnel_msg_exec_t>(r).flags & BPF_SYNTHETIC) != 0;
    });
    ASSERT_EQ(execs.size(), 1u);
    const auto exec = As<sarnel_msg_exec_t>(execs[0]);
    EXPECT_TRUE(exec.flags & BPF_EXEC_POD_ID);
    const auto podTlv = FindTlv(ReadTlvs(execs[0], sizeof(sarnel_msg_exec_t), exec.tlv_size), TLV_POD_ID);
    ASSERT_TRUE(podTlv.has_value());
    EXPECT_EQ(podTlv->substr(0, podTlv->find('\0')), early);

    // The rundown running: the early pod's removal waits in its entry; the
    // late pod, entered by mkdir, is removed at once.
    m_Object.Record().bss->g_rundown_active = 1;
    ASSERT_EQ(mkdir(latePod.c_str(), 0755), 0);
    cleanup.dirs.push_back(latePod);
    const auto lateEntry = entryOf(late);
    ASSERT_TRUE(lateEntry.has_value());
    EXPECT_EQ(lateEntry->second.is_rundown, 0);
    close(go[1]);
    waitpid(child, nullptr, 0);
    cleanup.child = -1;
    ASSERT_EQ(rmdir(container.c_str()), 0);
    ASSERT_EQ(rmdir(pod.c_str()), 0);
    ASSERT_EQ(rmdir(latePod.c_str()), 0);
    m_Object.Record().bss->g_rundown_active = 0;
    const auto kept = entryOf(early);
    ASSERT_TRUE(kept.has_value()) << "the removal of a pod the rundown entered took its entry";
    EXPECT_EQ(kept->second.is_rundown, 1);
    EXPECT_EQ(kept->second.rmdir_deferred, 1);
    EXPECT_FALSE(entryOf(late).has_value());
    (void)bpf_map_delete_elem(map, &kept->first);

    const auto podIs = [](const std::string &uid) {
        return [uid](const Bytes &r) {
            const auto msg = As<sarnel_msg_pod_t>(r);
            return std::string(msg.pod_id, strnlen(msg.pod_id, sizeof(msg.pod_id))) == uid;
        };
    };
    // The late pod's two records follow every record of the early one on
    // this thread's ring.
    const std::vector<Bytes> lateRecords = m_Object.WaitFor(SARNEL_MSG_POD, podIs(late), 2);
    ASSERT_EQ(lateRecords.size(), 2u);
    EXPECT_EQ(As<sarnel_msg_pod_t>(lateRecords[0]).type, POD_CREATED);
    EXPECT_EQ(As<sarnel_msg_pod_t>(lateRecords[1]).type, POD_REMOVED);
    EXPECT_TRUE(m_Object.Matching(SARNEL_MSG_POD, podIs(early)).empty());
}

// A process still live can name a pod cgroup that is gone: its leader
// thread, alone in a cgroup named as a pod (a thread of its own in cgroup
// v1, a threaded cgroup in v2), exits while another thread runs on, and the
// cgroup is removed. The rundown visits the leader (its group lives) and
// must not enter that pod: no rmdir would take the entry away again, and
// the pod id scanner would report a pod that is gone.
TEST_F(ProcessRecordsKernelTest, RundownSkipsAPodCgroupAlreadyRemoved)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's runtime refuses to start a thread in the child
    // of a multi-threaded fork; the release and ASan runs check it.
    GTEST_SKIP() << "no threads in a forked child under the thread sanitizer";
#endif
    const bool v1 = CgroupVersion().hid != 0;
    const std::string mount = WatchedCgroupMount();
    if (mount.empty()) {
        GTEST_SKIP() << "the watched cgroup hierarchy is not mounted";
    }
    std::mt19937_64 random(std::random_device{}());
    char uid[37];
    const unsigned long long a = random(), b = random();
    snprintf(uid, sizeof(uid), "%08llx-%04llx-%04llx-%04llx-%012llx", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
             b & 0xFFFFFFFFFFFFull);
    std::string slice = uid;
    std::replace(slice.begin(), slice.end(), '-', '_');
    const std::string parent = mount + "/sarnel-stale-pod-" + std::to_string(getpid());
    const std::string pod = parent + "/kubepods-besteffort-pod" + slice + ".slice";
    const int map = bpf_map__fd(m_Object.Record().maps.pod_ids_map);
    const auto entered = [&] {
        uint64_t key = 0, next = 0;
        bool first = true;
        while (bpf_map_get_next_key(map, first ? nullptr : &key, &next) == 0) {
            first = false;
            key = next;
            pod_context_t value{};
            if (bpf_map_lookup_elem(map, &key, &value) == 0 &&
                std::string(value.pod_id, strnlen(value.pod_id, sizeof(value.pod_id))) == uid) {
                (void)bpf_map_delete_elem(map, &key);
                return true;
            }
        }
        return false;
    };
    struct Cleanup {
        std::vector<std::string> dirs;
        pid_t child = -1;
        ~Cleanup()
        {
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                rmdir(it->c_str());
            }
        }
    } cleanup;

    m_Object.Features().k8s_visibility_enabled = 0;
    if (mkdir(parent.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a cgroup under " << mount << ": " << strerror(errno);
    }
    cleanup.dirs.push_back(parent);
    ASSERT_EQ(mkdir(pod.c_str(), 0755), 0);
    cleanup.dirs.push_back(pod);
    if (!v1 && !(std::ofstream(pod + "/cgroup.type") << "threaded" << std::endl)) {
        GTEST_SKIP() << "this kernel makes no threaded cgroups";
    }
    // The child: a second thread that waits for the end, and the leader,
    // which leaves (a thread exit, not the group's) when told.
    int leave[2];
    int end[2];
    int ready[2];
    ASSERT_EQ(pipe(leave), 0);
    ASSERT_EQ(pipe(end), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(leave[1]);
        close(end[1]);
        close(ready[0]);
        pthread_t waiter;
        if (pthread_create(
                &waiter, nullptr,
                [](void *fd) -> void * {
                    char byte = 0;
                    (void)!read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &byte, 1);
                    _exit(0);
                },
                reinterpret_cast<void *>(static_cast<intptr_t>(end[0]))) != 0) {
            _exit(1);
        }
        // Only now may the leader move: a thread started after the move
        // would be born in the pod cgroup and keep it busy.
        (void)!write(ready[1], "r", 1);
        char byte = 0;
        (void)!read(leave[0], &byte, 1);
        syscall(SYS_exit, 0);
    }
    ASSERT_GT(child, 0);
    cleanup.child = child;
    close(leave[0]);
    close(end[0]);
    close(ready[1]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1) << "the child's second thread did not start";
    close(ready[0]);
    std::ofstream(parent + "/cgroup.procs") << child << std::endl;
    std::ofstream(pod + (v1 ? "/tasks" : "/cgroup.threads")) << child << std::endl;
    std::stringstream leaderCgroups;
    leaderCgroups
        << std::ifstream("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/cgroup").rdbuf();
    ASSERT_NE(leaderCgroups.str().find("kubepods-besteffort-pod" + slice), std::string::npos) << leaderCgroups.str();
    ASSERT_EQ(write(leave[1], "x", 1), 1);
    // The cgroup can go once the leader's exit has left it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rmdir(pod.c_str()) != 0) {
        ASSERT_EQ(errno, EBUSY) << strerror(errno);
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the leader's cgroup stayed busy";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cleanup.dirs.pop_back();
    ASSERT_EQ(kill(child, 0), 0) << "the group lives on in its second thread";

    m_Object.Features().k8s_visibility_enabled = 1;
    bpf_link *link = bpf_program__attach_iter(m_Object.Program("def_task_iter_2967"), nullptr);
    ASSERT_EQ(libbpf_get_error(link), 0);
    const int iter = bpf_iter_create(bpf_link__fd(link));
    ASSERT_GE(iter, 0);
    char buffer[64];
    while (read(iter, buffer, sizeof(buffer)) > 0) {
    }
    close(iter);
    bpf_link__destroy(link);
    EXPECT_FALSE(entered()) << "the rundown entered the removed pod " << uid;

    ASSERT_EQ(write(end[1], "x", 1), 1);
    close(leave[1]);
    close(end[1]);
    waitpid(child, nullptr, 0);
    cleanup.child = -1;
}

// The excluded thread group (the sensor's own) produces nothing.
TEST(ProcessRecordsExclusionKernelTest, ExcludedTgidProducesNoRecord)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading eBPF programs needs root";
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        close(go[1]);
        (void)!read(go[0], &byte, 1);
        setsid();
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/usr/bin/true", "true", nullptr);
        _exit(121);
    }
    close(go[0]);
    ProcessObject object;
    std::string error;
    const bool loaded = object.Load(pid, error);
    for (const char *name : {"def_sched_process_exec_raw_tp_296", "def_sched_process_exit_raw_tp_9003",
                             "def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002"}) {
        EXPECT_TRUE(!loaded || object.Attach(name)) << name;
    }
    close(go[1]);
    waitpid(pid, nullptr, 0);
    if (!loaded) {
        GTEST_SKIP() << error;
    }
    // A process that is not excluded, as the marker that the ring has been read.
    const pid_t other = RunExec("/usr/bin/true", {"true"});
    const auto byPid = [](pid_t p, size_t at) {
        return [p, at](const Bytes &r) {
            int32_t value = 0;
            memcpy(&value, r.data() + at, sizeof(value));
            return value == p;
        };
    };
    ASSERT_EQ(object.WaitFor(SARNEL_MSG_EXIT, byPid(other, 8)).size(), 1u);
    EXPECT_TRUE(object.Matching(SARNEL_MSG_EXEC, byPid(pid, 8)).empty());
    EXPECT_TRUE(object.Matching(SARNEL_MSG_EXIT, byPid(pid, 8)).empty());
    EXPECT_TRUE(object.Matching(SARNEL_MSG_SETID, byPid(pid, 16)).empty());
}

// An EXIT that does not fit its ring goes to dropped_exits with the sequence
// number it would have had, so user space can settle it in order.
TEST(ProcessRecordsDroppedExitKernelTest, ExitsOnAFullRingGoToDroppedExits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading eBPF programs needs root";
    }
    ProcessObject object;
    std::string error;
    // One page of ring, never read.
    if (!object.Load(0, error, 4096, false)) {
        GTEST_SKIP() << error;
    }
    ASSERT_TRUE(object.Attach("def_sched_process_fork_raw_tp_297"));
    ASSERT_TRUE(object.Attach("def_sched_process_exit_raw_tp_9003"));
    std::set<int32_t> children;
    for (int i = 0; i < 150; ++i) {
        children.insert(RunChild([] { return 0; }));
    }
    sarnel_bpf &record = object.Record();
    const uint64_t dropped = record.bss->g_telemetry.drops[SARNEL_MSG_EXIT];
    const uint64_t sent = record.bss->g_telemetry.sent[SARNEL_MSG_EXIT];
    ASSERT_GT(dropped, 0u) << "a 4 KiB ring holds fewer than 150 exits";
    __u32 zero = 0;
    __u64 written = 0;
    ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(record.maps.producer_seqnos), &zero, &written), 0);
    EXPECT_GE(written, sent);
    const uint64_t produced = object.ProducerPosition();
    // An EXIT's length in the ring, its 8-byte header included.
    const uint64_t exitLength = (sizeof(sarnel_msg_exit_t) + 8 + 7) & ~7ull;

    const int map = bpf_map__fd(record.maps.dropped_exits);
    size_t entries = 0;
    __u64 key = 0;
    __u64 *previous = nullptr;
    __u64 next = 0;
    while (bpf_map_get_next_key(map, previous, &next) == 0) {
        key = next;
        previous = &key;
        dropped_exit_entry entry{};
        ASSERT_EQ(bpf_map_lookup_elem(map, &key, &entry), 0);
        if (children.count(entry.pid) == 0) {
            continue;
        }
        ++entries;
        EXPECT_EQ(key & 0x3FFFFF, static_cast<__u64>(entry.pid));
        EXPECT_TRUE(entry.flags & BPF_EXIT_PROCESS);
        EXPECT_NE(entry.end_time_real_ns, 0u);
        // Past the ring's position when the write failed: the ring stays
        // full, so less than an EXIT's length below its last position, which
        // only smaller records of other processes can still have reached.
        const __u64 seqno = entry.info & UPID_INFO_RB_SEQNO_MASK;
        EXPECT_LE(seqno, produced + 1);
        EXPECT_GT(seqno + exitLength, produced + 1);
        EXPECT_EQ((entry.info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK, 0u);
    }
    // Exits of the machine's other processes share the ring and its drops.
    EXPECT_LE(entries, dropped);
    EXPECT_GE(entries + sent, children.size());
}

// BPF_PROG_TEST_RUN of the enter dispatcher: the bitmap lets a watched
// syscall reach its handler (its arguments are stashed) and stops the rest.
TEST_F(ProcessRecordsKernelTest, EnterDispatcherStashesOnlyWatchedSyscalls)
{
    const int program = bpf_program__fd(m_Object.Program("def_sys_enter_raw_tp_9001"));
    const int stash = bpf_map__fd(m_Object.Record().maps.tpfb_sys_ctx);
    // raw_tp test runs execute on the calling thread.
    const __u64 self = (static_cast<__u64>(getpid()) << 32) | static_cast<__u64>(syscall(SYS_gettid));
    struct Case {
        __u64 nr;
        bool stashed;
    };
    const std::vector<Case> cases = {
        {109, true},  // setpgid
        {112, false}, // setsid: nothing to keep until exit
        {39, false},  // getpid
        {57, false},  // ia32 setpgid's number from a native task is fork
        {0, false},
        {511, false},
        {100000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nr);
        bpf_map_delete_elem(stash, &self);
        __u64 args[2] = {0, c.nr};
        LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = args, .ctx_size_in = sizeof(args));
        ASSERT_EQ(bpf_prog_test_run_opts(program, &opts), 0) << strerror(errno);
        struct {
            __u64 nr;
            __u64 args[6];
            __u64 ts;
        } value{};
        const bool found = bpf_map_lookup_elem(stash, &self, &value) == 0;
        EXPECT_EQ(found, c.stashed);
        if (found) {
            EXPECT_EQ(value.nr, c.nr);
        }
    }
    bpf_map_delete_elem(stash, &self);
}

} // namespace
