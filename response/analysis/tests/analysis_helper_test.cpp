// The helper's start-up pieces and the opening of targets: the filter's
// shape, the sandbox paths, the test sample (it runs), and targets opened
// beneath a container-style root in its own mount namespace and with the
// requesting process's credentials (root).

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "response/analysis/analysis_helper.h"
#include "runtime/base/status.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/analysis-test.XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        m_Path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_Path, ec);
    }
    const fs::path &Path() const { return m_Path; }

private:
    fs::path m_Path;
};

void WriteFile(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AnalysisHelperTest, FilterChecksArchitectureThenAllows58Calls)
{
    SeccompFilter filter;
    BuildAnalysisHelperFilter(&filter);
    ASSERT_EQ(filter.GetCount(), ANALYSIS_HELPER_FILTER_LENGTH);
    const sock_filter *code = filter.GetInstructions();
    EXPECT_EQ(code[0].code, SECCOMP_OP_LOAD_WORD);
    EXPECT_EQ(code[0].k, 4u);
    EXPECT_EQ(code[1].k, SECCOMP_ARCH_X86_64);
    EXPECT_EQ(code[2].k, SECCOMP_RETURN_KILL_PROCESS);
    EXPECT_EQ(code[3].k, 0u); // the number
    EXPECT_EQ(code[4].k, static_cast<ULONG>(SYS_rt_sigaction));
    EXPECT_EQ(code[118].k, static_cast<ULONG>(SYS_mremap));
    EXPECT_EQ(code[119].k, SECCOMP_RETURN_ALLOW);
    EXPECT_EQ(code[120].k, SECCOMP_RETURN_KILL_PROCESS);
}

TEST(AnalysisHelperTest, SandboxPathsAndArguments)
{
    AnalysisHelperPaths paths;
    ASSERT_EQ(BuildAnalysisHelperPaths("/opt/Velmonquist", &paths), STATUS_SUCCESS);
    const char *expected[] = {"/proc/self",
                              "/usr/lib",
                              "/usr/lib64",
                              "/lib",
                              "/lib64",
                              "/opt/Velmonquist/sarnel-fq",
                              "/opt/Velmonquist/sarnel-predict",
                              "/opt/Velmonquist/sarnel-fqpredict",
                              "/opt/Velmonquist/libsarnelfqp.so.3"};
    for (ULONG i = 0; i < ANALYSIS_HELPER_PATH_COUNT; ++i) {
        EXPECT_STREQ(paths.Paths[i], expected[i]);
    }
    EXPECT_EQ(paths.Paths[ANALYSIS_HELPER_PATH_COUNT], nullptr);
    EXPECT_EQ(BuildAnalysisHelperPaths(std::string(5000, 'x').c_str(), &paths), STATUS_NAME_TOO_LONG);

    EXPECT_STREQ(AnalysisHelperArguments(3)[0], "/opt/Velmonquist/sarnel-fqpredict");
    EXPECT_STREQ(AnalysisHelperArguments(3)[1], "--log-level");
    EXPECT_STREQ(AnalysisHelperArguments(3)[2], "3");
    EXPECT_EQ(AnalysisHelperArguments(3)[3], nullptr);
    EXPECT_STREQ(AnalysisHelperArguments(9)[2], "2");
    EXPECT_STREQ(AnalysisHelperArguments(-1)[2], "2");
}

TEST(AnalysisHelperTest, TestSampleIsAProgramPrintingABanner)
{
    TempDir dir;
    fs::path program = dir.Path() / "sample";
    WriteFile(program, std::string(reinterpret_cast<const char *>(AnalysisTestSample), ANALYSIS_TEST_SAMPLE_LENGTH));
    fs::permissions(program, fs::perms::owner_all);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        execl(program.c_str(), "sample", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text = ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "Static analysis test sample: this program is harmless.\n");
}

TEST(AnalysisHelperTest, TestSampleLettersForceVerdictAndDisposition)
{
    struct Case {
        char Verdict;
        char Disposition;
        bool Match;
        LONG Class;
        UCHAR Forced;
    };
    const Case cases[] = {
        {'B', 'Y', true, 5, 1},  {'A', 'Z', true, 6, 0},  {'G', 'C', true, 1, 6},
        {'E', 'E', true, 0, 2},  {'D', 'G', true, 3, 3},  {'B', 'H', false, 0, 0},
        {'B', 'X', false, 0, 0}, {'H', 'A', false, 0, 0}, {'b', 'A', false, 0, 0},
    };
    for (const Case &test : cases) {
        unsigned char bytes[ANALYSIS_TEST_TARGET_LENGTH] = {};
        memcpy(bytes, AnalysisTestSample, ANALYSIS_TEST_SAMPLE_LENGTH);
        bytes[330] = static_cast<unsigned char>(test.Verdict);
        bytes[333] = static_cast<unsigned char>(test.Disposition);
        LONG verdict = -1;
        UCHAR disposition = 255;
        EXPECT_EQ(MatchTestSample(bytes, sizeof(bytes), &verdict, &disposition), test.Match)
            << test.Verdict << test.Disposition;
        if (test.Match) {
            EXPECT_EQ(verdict, test.Class);
            EXPECT_EQ(disposition, test.Forced);
        }
        EXPECT_FALSE(MatchTestSample(bytes, sizeof(bytes) - 1, &verdict, &disposition));
        bytes[7] ^= 1;
        EXPECT_FALSE(MatchTestSample(bytes, sizeof(bytes), &verdict, &disposition));
    }
}

TEST(AnalysisHelperTest, OpensPlainTargetsAndReportsFailures)
{
    TempDir dir;
    WriteFile(dir.Path() / "target", "0123456789");
    AnalysisTarget target;
    ASSERT_EQ(OpenAnalysisTarget((dir.Path() / "target").c_str(), -1, false, &target), STATUS_SUCCESS);
    EXPECT_EQ(target.Size, 10u);
    EXPECT_FALSE(target.WithCredentials);
    EXPECT_EQ(ReadAll(target.Fd), "0123456789");
    EXPECT_NE(fcntl(target.Fd, F_GETFD) & FD_CLOEXEC, 0);
    close(target.Fd);

    EXPECT_FALSE(NT_SUCCESS(OpenAnalysisTarget((dir.Path() / "missing").c_str(), -1, false, &target)));
    EXPECT_EQ(target.Fd, -1);
    EXPECT_FALSE(NT_SUCCESS(OpenAnalysisTarget("/etc/hostname", 0x7FFFFFF0, true, &target)));
}

// A process in its own mount namespace whose root is a tmpfs holding
// /etc/hostname and an absolute link to it, as a container has.
class ContainerProcess {
public:
    explicit ContainerProcess(const fs::path &mountPoint)
    {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(m_Hold, O_CLOEXEC), 0);
        m_Pid = fork();
        if (m_Pid == 0) {
            close(ready[0]);
            close(m_Hold[1]);
            const std::string root = mountPoint.string();
            bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") == 0;
            if (ok) {
                WriteFile(mountPoint / "etc" / "hostname", "inside-container\n");
                fs::create_symlink("/etc/hostname", mountPoint / "link");
                ok = chroot(root.c_str()) == 0 && chdir("/") == 0;
            }
            char answer = ok ? 1 : 0;
            (void)!write(ready[1], &answer, 1);
            char byte;
            (void)!read(m_Hold[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        m_Ready = read(ready[0], &answer, 1) == 1 && answer == 1;
        close(ready[0]);
        close(m_Hold[0]);
    }
    ~ContainerProcess()
    {
        close(m_Hold[1]);
        waitpid(m_Pid, nullptr, 0);
    }
    bool Ready() const { return m_Ready; }
    pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
    int m_Hold[2] = {-1, -1};
    bool m_Ready = false;
};

TEST(AnalysisTargetKernelTest, AbsoluteLinkResolvesInsideTheProcessRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mount namespaces need root";
    }
    TempDir dir;
    ContainerProcess container(dir.Path());
    ASSERT_TRUE(container.Ready()) << "could not build the container root";
    for (const char *path : {"/link", "/etc/hostname", "/../../../etc/hostname", "/etc/../link"}) {
        AnalysisTarget target;
        ASSERT_EQ(OpenAnalysisTarget(path, container.Pid(), true, &target), STATUS_SUCCESS) << path;
        EXPECT_EQ(ReadAll(target.Fd), "inside-container\n") << path;
        EXPECT_EQ(target.Size, 17u);
        close(target.Fd);
    }
    AnalysisTarget target;
    EXPECT_FALSE(NT_SUCCESS(OpenAnalysisTarget("/missing", container.Pid(), true, &target)));
}

// Drops the capabilities that let root read any file, keeping those that
// change the fs ids, so that a refusal reaches the credential retry.
bool DropFileReadCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(AnalysisTargetKernelTest, RefusedTargetOpensWithTheProcessCredentials)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing fs ids needs root";
    }
    constexpr uid_t kOwner = 41234;
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const fs::path own = dir.Path() / "own";
    const fs::path other = dir.Path() / "other";
    WriteFile(own, "owned by the process");
    WriteFile(other, "owned by another user");
    ASSERT_EQ(chown(own.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    ASSERT_EQ(chown(other.c_str(), kOwner + 1, kOwner + 1), 0);
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);

    // The requesting process runs as kOwner.
    int hold[2];
    int ready[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t process = fork();
    if (process == 0) {
        close(hold[1]);
        close(ready[0]);
        if (setgid(kOwner) != 0 || setuid(kOwner) != 0) {
            _exit(1);
        }
        close(ready[1]);
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    // End of file: the process runs as kOwner.
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    // The sensor side runs in a child without its file-reading capabilities.
    pid_t opener = fork();
    if (opener == 0) {
        if (!DropFileReadCapabilities()) {
            _exit(10);
        }
        AnalysisTarget target;
        if (OpenAnalysisTarget(own.c_str(), -1, false, &target) != QvErrnoToStatus(EACCES)) {
            _exit(11);
        }
        if (OpenAnalysisTarget(own.c_str(), process, false, &target) != STATUS_SUCCESS || !target.WithCredentials ||
            target.Uid != kOwner || ReadAll(target.Fd) != "owned by the process") {
            _exit(12);
        }
        close(target.Fd);
        // The process's credentials do not open what it may not read.
        if (NT_SUCCESS(OpenAnalysisTarget(other.c_str(), process, false, &target))) {
            _exit(13);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(opener, &status, 0), opener);
    close(hold[1]);
    waitpid(process, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 capset, 11 first refusal, 12 credential open, 13 other file";
}

} // namespace
