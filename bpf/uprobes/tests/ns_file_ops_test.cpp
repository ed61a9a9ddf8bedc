#include "bpf/uprobes/ns_file_ops.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bpf/uprobes/tests/mount_ns_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::NamespaceTarget;
using qv::testing::WithoutDacOverride;

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// An operation whose child does what the test asks instead of a file operation.
class ScriptedOperation final : public FileOperation {
public:
    explicit ScriptedOperation(int signalNumber) : FileOperation("scripted"), m_Signal(signalNumber) {}
    int RunInChild(int, const FileOperationRequest &) override
    {
        raise(m_Signal);
        return 0;
    }
    int ReceiveResult(int) override { return 0; }

private:
    int m_Signal;
};

class FileOperationKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the forked file operations set ids and enter namespaces: needs root";
        }
        char pattern[] = "/tmp/qvfileops.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        chmod(m_Dir.c_str(), 0755);
    }
    void TearDown() override
    {
        if (!m_Dir.empty()) {
            std::filesystem::remove_all(m_Dir);
        }
    }
    std::string m_Dir;
};

TEST_F(FileOperationKernelTest, CrashingChildGivesMinusTenWithEchild)
{
    qv::testing::TraceCapture trace;
    ScriptedOperation crash(SIGSEGV);
    errno = 0;
    EXPECT_EQ(RunFileOperationAsProcess(&crash, {getpid(), 0, 0, false}), -10);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(trace.Contains("scripted (" + std::to_string(getpid()) + ", 0, 0) crashed with signal 11"))
        << trace.Text();
}

TEST_F(FileOperationKernelTest, StoppedChildIsKilled)
{
    qv::testing::TraceCapture trace;
    ScriptedOperation stop(SIGSTOP);
    EXPECT_EQ(RunFileOperationAsProcess(&stop, {getpid(), 0, 0, false}), -10);
    const std::string text = trace.Text();
    const size_t at = text.find("scripted (");
    ASSERT_NE(at, std::string::npos) << text;
    const int child = atoi(text.c_str() + at + strlen("scripted ("));
    EXPECT_NE(text.find("scripted (" + std::to_string(child) + ") failed: child stopped"), std::string::npos) << text;
    // Reaped: no process of that id is left.
    EXPECT_NE(kill(child, 0), 0);
}

TEST_F(FileOperationKernelTest, ResolveNeedsAFullPathBuffer)
{
    const std::string file = m_Dir + "/file";
    WriteFile(file, "x", 0644);
    std::vector<char> buffer(4096, 'z');
    qv::testing::TraceCapture trace;
    EXPECT_EQ(FileOperationResolve((m_Dir + "/./file").c_str(), getpid(), 0, 0, false, 4095, buffer.data()), -1);
    EXPECT_TRUE(trace.Contains("resolve (" + std::to_string(getpid()) + ", 0, 0) failed with unknown error"))
        << trace.Text();
    ASSERT_EQ(FileOperationResolve((m_Dir + "/./file").c_str(), getpid(), 0, 0, false, 4096, buffer.data()), 0);
    EXPECT_EQ(std::string(buffer.data()), file);
}

TEST_F(FileOperationKernelTest, FifoReturnsAtOnce)
{
    const std::string fifo = m_Dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    qv::testing::TraceCapture trace;
    const auto start = std::chrono::steady_clock::now();
    // A blocking open would wait for a writer for ever, and the caller with it.
    errno = 0;
    EXPECT_EQ(FileOperationOpen(fifo.c_str(), 0, getpid(), 0, 0, S_IFREG, false, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(trace.Contains("file open not allowed")) << trace.Text();
    // Any type: opened, but it has no size.
    EXPECT_EQ(FileOperationOpen(fifo.c_str(), 0, getpid(), 0, 0, 0, false, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A directory where a regular file is expected.
    EXPECT_EQ(FileOperationOpen(m_Dir.c_str(), 0, getpid(), 0, 0, S_IFREG, false, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileOperationKernelTest, SameUserNamespaceOpensWithoutCredentials)
{
    const std::string file = m_Dir + "/plain";
    WriteFile(file, "plain text\n", 0644);
    int64_t size = 0;
    bool entered = true;
    const int fd = FileOperationOpen(file.c_str(), 0, getpid(), 0, 0, S_IFREG, false, &size, &entered);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(entered);
    EXPECT_EQ(size, 11);
    EXPECT_EQ(ReadAll(fd), "plain text\n");
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat viaHelper;
    ASSERT_EQ(FileOperationStat(fd, -1, 1234, 1234, &viaHelper), 0);
    struct stat direct;
    ASSERT_EQ(fstat(fd, &direct), 0);
    EXPECT_EQ(viaHelper.st_ino, direct.st_ino);
    close(fd);
}

// The child acts with the target's uid and gid only: a supplementary group
// of the sensor must not lend it access the target lacks.
TEST_F(FileOperationKernelTest, SupplementaryGroupsOfTheSensorAreDropped)
{
    WithoutDacOverride guard;
    if (!guard.Active()) {
        GTEST_SKIP() << "the DAC-override capabilities cannot be dropped here";
    }
    std::vector<gid_t> saved(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(saved.size()), saved.data()), static_cast<int>(saved.size()));
    const gid_t sensorGroup = 5555;
    ASSERT_EQ(setgroups(1, &sensorGroup), 0);

    struct Case {
        const char *Name;
        gid_t Group;
        mode_t Mode;
        bool Opens;
    } cases[] = {
        {"sensor-group", sensorGroup, 0040, false}, // readable only through the sensor's group
        {"target-group", 1234, 0040, true},         // readable through the target's own group
        {"others", 0, 0004, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = m_Dir + "/" + c.Name;
        WriteFile(file, "secret", c.Mode);
        ASSERT_EQ(chown(file.c_str(), 0, c.Group), 0);
        errno = 0;
        const int fd = FileOperationOpen(file.c_str(), 0, getpid(), 1234, 1234, S_IFREG, false, nullptr, nullptr);
        EXPECT_EQ(fd >= 0, c.Opens) << strerror(errno);
        if (fd >= 0) {
            close(fd);
        } else {
            EXPECT_EQ(errno, EACCES);
        }
    }
    setgroups(saved.size(), saved.data());
}

TEST_F(FileOperationKernelTest, CredentialsAreTranslatedIntoTheTargetsUserNamespace)
{
    const std::string inner = m_Dir + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    NamespaceTarget target;
    const std::string why = target.Start(inner, [&] {
        const std::string file = inner + "/private";
        std::ofstream(file) << "private\n";
        return chown(file.c_str(), 1000, 1000) == 0 && chmod(file.c_str(), 0600) == 0;
    });
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string file = inner + "/private";
    const int outside = qv::testing::kNamespaceIdBase + 1000;
    int64_t size = 0;
    bool entered = false;
    int fd = -1;
    {
        qv::testing::TraceCapture trace;
        fd = FileOperationOpen(file.c_str(), 0, target.Pid(), outside, outside, S_IFREG, true, &size, &entered);
        ASSERT_GE(fd, 0) << strerror(errno) << trace.Text();
    }
    EXPECT_TRUE(entered);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(ReadAll(fd), "private\n");
    struct stat st;
    ASSERT_EQ(FileOperationStat(fd, target.Pid(), outside, outside, &st), 0);
    EXPECT_EQ(st.st_size, 8);
    close(fd);

    // Another user of the namespace may not open it.
    qv::testing::TraceCapture trace;
    EXPECT_EQ(FileOperationOpen(file.c_str(), 0, target.Pid(), outside + 1, outside + 1, S_IFREG, true, nullptr,
                                nullptr),
              -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(trace.Contains("failed to open file")) << trace.Text();

    // A target that has gone, with its mount namespace asked for: ENOENT.
    const pid_t gone = target.Pid();
    target.Stop();
    EXPECT_EQ(FileOperationOpen(file.c_str(), 0, gone, outside, outside, S_IFREG, true, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
