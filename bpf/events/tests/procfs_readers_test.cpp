// The procfs readers on child processes of the test, with the probes' pid
// map faked so that a pid can be made to name another UPID (pid reuse).

#include "bpf/events/procfs_readers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_process_maps.h"
#include "runtime/testing/exec_ready.h"
#include "runtime/testing/pool_counters.h"

namespace {

using qv::testing::FakeProcessMaps;
using qv::testing::PoolCounters;

constexpr ULONG64 kUpid = 0x1234500000077ull;
constexpr ULONG64 kOtherUpid = 0x9999900000077ull;

// A child running /bin/sleep with the given extra arguments and environment,
// stopped and reaped at the end of the scope.
class Child {
public:
    Child(std::vector<std::string> arguments, std::vector<std::string> environment)
    {
        std::vector<char *> argv;
        std::string sleep = "/bin/sleep";
        std::string seconds = "60";
        argv.push_back(sleep.data());
        argv.push_back(seconds.data());
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(ready[1]);
        char byte;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        qv::testing::WaitForCommandLine(m_Pid);
    }
    ~Child()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    LONG Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
};

class ProcfsReadersTest : public ::testing::Test {
protected:
    void SetUp() override { m_Blocks = m_Pool.Objects(QV_TAG_BPF_PROCFS); }
    void TearDown() override { EXPECT_EQ(m_Pool.Objects(QV_TAG_BPF_PROCFS), m_Blocks); }

    PoolCounters m_Pool;
    LONG64 m_Blocks = 0;
    FakeProcessMaps m_Maps;
};

TEST_F(ProcfsReadersTest, CmdlineOfTheProcessOnlyWhileThePidNamesIt)
{
    Child child({"1", "2"}, {});
    ASSERT_GT(child.Pid(), 0);
    const BpfProcess process{child.Pid(), kUpid};
    m_Maps.SetUpid(child.Pid(), kUpid);
    UCHAR *block = nullptr;
    ULONG length = 0;
    ULONG fullSize = 0;
    ASSERT_EQ(ReadProcCmdline(process, &m_Maps, &block, &length, &fullSize), STATUS_SUCCESS);
    const std::string expected("/bin/sleep\0" "60\0" "1\0" "2\0", 18);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), length), expected);
    EXPECT_EQ(fullSize, expected.size());
    BpfProcfsFree(block);

    // The pid names another process now, or none: nothing of it is given.
    for (bool reused : {true, false}) {
        if (reused) {
            m_Maps.SetUpid(child.Pid(), kOtherUpid);
        } else {
            m_Maps.Forget(child.Pid());
        }
        ASSERT_EQ(ReadProcCmdline(process, &m_Maps, &block, &length, &fullSize), STATUS_SUCCESS);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(fullSize, 0u);
    }
}

TEST_F(ProcfsReadersTest, LongCmdlineIsCutWithItsFullSize)
{
    // /bin/sleep, 60 and a 8,985-byte interval of 0 seconds: 9,000 bytes in
    // all.
    Child child({"0." + std::string(8983, '0')}, {});
    ASSERT_GT(child.Pid(), 0);
    m_Maps.SetUpid(child.Pid(), kUpid);
    UCHAR *block = nullptr;
    ULONG length = 0;
    ULONG fullSize = 0;
    ASSERT_EQ(ReadProcCmdline({child.Pid(), kUpid}, &m_Maps, &block, &length, &fullSize), STATUS_SUCCESS);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, BPF_PROC_CMDLINE_MAX);
    EXPECT_EQ(block[length - 1], 0);
    EXPECT_EQ(fullSize, 9000u);
    BpfProcfsFree(block);
}

TEST_F(ProcfsReadersTest, EnvironmentKeepsOnlyAllowedEntries)
{
    struct Case {
        std::string Entry;
        bool Kept;
    };
    const Case cases[] = {
        {"DISPLAY=" + std::string(269, 'd'), true},
        {"DISPLAY=" + std::string(270, 'd'), false},
        {"USERNAME=root", false},
        {"USER=root", true},
        {"LD_PRELOAD=" + std::string(1025, 'l'), false},
        {"LD_PRELOAD=/tmp/x.so", true},
        {"HISTSIZE=" + std::string(21, '1'), false},
        {"PATH=/usr/bin", false},
        {"SSH_CONNECTION=1.2.3.4 5 6.7.8.9 22", true},
    };
    std::string input;
    std::string expected;
    for (const Case &c : cases) {
        input += c.Entry + '\0';
        if (c.Kept) {
            expected += c.Entry + '\0';
        }
    }
    std::vector<UCHAR> output(input.size());
    const ULONG kept = FilterEnvironBlock(reinterpret_cast<const UCHAR *>(input.data()),
                                          static_cast<ULONG>(input.size()), output.data());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(output.data()), kept), expected);

    // The same through procfs; none allowed gives no block.
    std::vector<std::string> environment;
    for (const Case &c : cases) {
        environment.push_back(c.Entry);
    }
    Child child({}, environment);
    Child bare({}, {"PATH=/usr/bin", "HOME=/root"});
    ASSERT_GT(child.Pid(), 0);
    ASSERT_GT(bare.Pid(), 0);
    m_Maps.SetUpid(child.Pid(), kUpid);
    m_Maps.SetUpid(bare.Pid(), kOtherUpid);
    UCHAR *block = nullptr;
    ULONG length = 0;
    ASSERT_EQ(ReadProcEnvironFiltered({child.Pid(), kUpid}, &m_Maps, &block, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), length), expected);
    BpfProcfsFree(block);
    ASSERT_EQ(ReadProcEnvironFiltered({bare.Pid(), kOtherUpid}, &m_Maps, &block, &length), STATUS_SUCCESS);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(ProcfsReadersTest, VerifiedExeLinkFallsBackWhenTheIdentityDiffers)
{
    Child child({}, {});
    ASSERT_GT(child.Pid(), 0);
    m_Maps.SetUpid(child.Pid(), kUpid);
    const std::string link = "/proc/" + std::to_string(child.Pid()) + "/exe";
    struct stat info {};
    ASSERT_EQ(stat(link.c_str(), &info), 0);
    sarnel_fs_metadata_t identity{};
    identity.ctime.tv_sec = info.st_ctim.tv_sec;
    identity.ctime.tv_nsec = info.st_ctim.tv_nsec;
    identity.inode = info.st_ino;
    identity.dev_id = static_cast<ULONG>(info.st_dev);
    const char fallback[] = "/usr/bin/sle";

    char *text = nullptr;
    ULONG size = 0;
    ASSERT_EQ(ReadVerifiedProcLink({child.Pid(), kUpid}, &m_Maps, fallback, sizeof(fallback), link.c_str(), &identity,
                                   &text, &size),
              STATUS_SUCCESS);
    char resolved[4096] = {};
    ASSERT_GT(readlink(link.c_str(), resolved, sizeof(resolved) - 1), 0);
    EXPECT_STREQ(text, resolved);
    EXPECT_EQ(size, strlen(resolved) + 1);

    // Another image since the record (its identity differs), or the pid
    // reused: the probes' text marked as cut.
    sarnel_fs_metadata_t other = identity;
    other.inode += 1;
    for (bool reused : {false, true}) {
        m_Maps.SetUpid(child.Pid(), reused ? kOtherUpid : kUpid);
        ASSERT_EQ(ReadVerifiedProcLink({child.Pid(), kUpid}, &m_Maps, fallback, sizeof(fallback), link.c_str(),
                                       reused ? &identity : &other, &text, &size),
                  BPF_PROC_LINK_UNTRUSTED);
        EXPECT_STREQ(text, "/usr/bin/sle (truncated)");
        EXPECT_EQ(size, sizeof(fallback) + 12);
    }
    BpfProcfsFree(text);
}

TEST_F(ProcfsReadersTest, LinksAndRoot)
{
    char *text = nullptr;
    ULONG size = 0;
    EXPECT_EQ(ReadProcLink("/proc/self/no-such-link", &text, &size), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(text, nullptr);

    Child child({}, {});
    ASSERT_GT(child.Pid(), 0);
    m_Maps.SetUpid(child.Pid(), kUpid);
    ASSERT_EQ(ReadProcRootLink({child.Pid(), kUpid}, &m_Maps, &text, &size), STATUS_SUCCESS);
    EXPECT_STREQ(text, "/");
    EXPECT_EQ(size, 2u);
    BpfProcfsFree(text);
    m_Maps.SetUpid(child.Pid(), kOtherUpid);
    ASSERT_EQ(ReadProcRootLink({child.Pid(), kUpid}, &m_Maps, &text, &size), STATUS_SUCCESS);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(size, 0u);
}

// A stand-in for the container decoder's parser: "/docker/<id>" is engine 1
// (hexadecimal form), "/kubepods/<id>" engine 256 in the dashed form.
ULONG ParseTestPath(const char *path, ULONG64 length, ULONG64 *idOffset, ULONG64 *idLength, ULONG *form)
{
    const std::string text(path, length);
    for (const auto &[prefix, engine, idForm] :
         {std::tuple{std::string("/docker/"), 1u, 1u}, std::tuple{std::string("/kubepods/"), 256u, 2u}}) {
        if (text.rfind(prefix, 0) == 0) {
            *idOffset = prefix.size();
            *idLength = length - prefix.size();
            *form = idForm;
            return engine;
        }
    }
    return 0;
}
NTSTATUS DecodeTestId(const char *text, ULONG64 length, ULONG, UCHAR *bytes32)
{
    memset(bytes32, 0, 32);
    memcpy(bytes32, text, length < 32 ? length : 32);
    return STATUS_SUCCESS;
}

TEST_F(ProcfsReadersTest, ContainerFromTheCgroupFile)
{
    char directory[] = "/tmp/qv-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/cgroup";
    struct Case {
        const char *What;
        std::string Content;
        ULONG64 MapUpid;
        NTSTATUS Status;
        ULONG Engine;
        std::string Text;
    };
    const std::string dashed = "0123abcd-0000-1111-2222-333344445555";
    const Case cases[] = {
        {"docker line", "12:cpu:/user.slice\n0::/docker/abcdef\n", kUpid, STATUS_SUCCESS, 1, ""},
        {"pod-managed", "0::/kubepods/" + dashed + "\n", kUpid, STATUS_SUCCESS, 256, dashed},
        {"no container", "0::/user.slice/session-1.scope\n", kUpid, STATUS_SUCCESS, 0, ""},
        {"pid reused", "0::/docker/abcdef\n", kOtherUpid, STATUS_SUCCESS, 0, ""},
        {"malformed line", "no colons here\n", kUpid, STATUS_UNSUCCESSFUL, 0, ""},
    };
    m_Maps.SetUpid(42, kUpid);
    for (const Case &c : cases) {
        FILE *out = fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(c.Content.c_str(), out);
        fclose(out);
        m_Maps.SetUpid(42, c.MapUpid);
        UCHAR id[32] = {};
        ULONG engine = 99;
        char text[65] = "junk";
        EXPECT_EQ(ReadContainerIdFromCgroupFile(file.c_str(), {42, kUpid}, &m_Maps, ParseTestPath, DecodeTestId, id,
                                                &engine, text, sizeof(text)),
                  c.Status)
            << c.What;
        EXPECT_EQ(engine, c.Engine) << c.What;
        EXPECT_EQ(std::string(text), c.Text) << c.What;
    }
    UCHAR id[32];
    ULONG engine = 0;
    char text[65];
    EXPECT_EQ(ReadContainerIdFromCgroupFile("/proc/self/no-cgroup", {42, kUpid}, &m_Maps, ParseTestPath,
                                            DecodeTestId, id, &engine, text, sizeof(text)),
              STATUS_FILES_OPEN);
    unlink(file.c_str());
    rmdir(directory);
}

} // namespace
