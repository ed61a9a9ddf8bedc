// The namespace context: the check and the detection over given tables, the
// join in forked children, and a child in real mount, UTS and cgroup
// namespaces pivoted into a bind-mounted root.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/host/namespace_context.h"
#include "runtime/testing/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// The caller's own namespace files stand in for the host's: equal inodes.
const HOST_NAMESPACE_ROW kOwnTable[] = {
    {CLONE_NEWNS, "mnt", "/proc/self/ns/mnt", FALSE},
    {CLONE_NEWUTS, "uts", "/proc/self/ns/uts", FALSE},
    {CLONE_NEWCGROUP, "cgroup", "/nonexistent/ns/cgroup", TRUE},
};
// Another namespace's file in the mount row: the inodes differ.
const HOST_NAMESPACE_ROW kOtherTable[] = {
    {CLONE_NEWNS, "mnt", "/proc/self/ns/uts", FALSE},
    {CLONE_NEWUTS, "uts", "/proc/self/ns/uts", FALSE},
};
// A missing mandatory row ends the check before the broken row is looked at.
const HOST_NAMESPACE_ROW kMissingFirstTable[] = {
    {CLONE_NEWNS, "mnt", "/nonexistent/ns/mnt", FALSE},
    {CLONE_NEWUTS, "uts", "/etc/passwd/uts", FALSE},
};
// A host file that cannot be examined (ENOTDIR).
const HOST_NAMESPACE_ROW kBrokenTable[] = {
    {CLONE_NEWNS, "mnt", "/etc/passwd/mnt", FALSE},
};

class NamespaceContextTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("SARNEL_NAMESPACED");
        SetHostNamespaceTableForTest(nullptr, 0);
        ResetNamespaceContextForTest();
    }
};

TEST_F(NamespaceContextTest, CheckComparesInodesRowByRow)
{
    struct Case {
        const char *Name;
        const HOST_NAMESPACE_ROW *Table;
        ULONG Count;
        NTSTATUS Status;
        BOOLEAN Initial;
        int Errno;
    };
    const Case cases[] = {
        {"own namespaces, optional row missing", kOwnTable, 3, STATUS_SUCCESS, TRUE, ENOENT},
        {"another namespace", kOtherTable, 2, STATUS_SUCCESS, FALSE, 0},
        {"mandatory row missing", kMissingFirstTable, 2, STATUS_SUCCESS, TRUE, ENOENT},
        {"host file not examinable", kBrokenTable, 1, STATUS_UNSUCCESSFUL, FALSE, ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetHostNamespaceTableForTest(c.Table, c.Count);
        BOOLEAN initial = !c.Initial;
        EXPECT_EQ(IsInInitNamespaces(&initial), c.Status);
        EXPECT_EQ(initial, c.Initial);
        EXPECT_EQ(GetNamespaceDetectionErrno(), c.Errno);
    }
}

TEST_F(NamespaceContextTest, DetectionByVariableAndCheck)
{
    struct Case {
        const char *Name;
        const char *Value;
        const HOST_NAMESPACE_ROW *Table;
        ULONG Count;
        bool Namespaced, NonInit;
        NTSTATUS Detection;
        bool Warned;
    };
    const Case cases[] = {
        {"unset", nullptr, kOtherTable, 2, false, false, STATUS_SUCCESS, false},
        {"lower case", "true", kOtherTable, 2, false, false, STATUS_SUCCESS, false},
        {"True outside", "True", kOtherTable, 2, true, true, STATUS_SUCCESS, false},
        {"True in the initial ones", "True", kOwnTable, 3, false, false, STATUS_SUCCESS, true},
        {"True, check failed", "True", kBrokenTable, 1, true, false, STATUS_UNSUCCESSFUL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ResetNamespaceContextForTest();
        SetHostNamespaceTableForTest(c.Table, c.Count);
        if (c.Value != nullptr) {
            setenv("SARNEL_NAMESPACED", c.Value, 1);
        } else {
            unsetenv("SARNEL_NAMESPACED");
        }
        qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
        DetectNamespacedSensor();
        EXPECT_EQ(IsNamespacedSensor(), c.Namespaced);
        EXPECT_EQ(IsInNonInitNamespace(), c.NonInit);
        EXPECT_EQ(GetNamespaceDetectionStatus(), c.Detection);
        EXPECT_EQ(trace.Contains("SARNEL_NAMESPACED was set, but sarnel was not started within a non-init namespace"),
                  c.Warned);
    }
    // Nothing joined: the getters answer their defaults.
    EXPECT_FALSE(HostNamespacesJoined());
    EXPECT_FALSE(IsJoinedNamespaceIndex(0));
    EXPECT_EQ(GetSensorMountNamespaceFd(), -1);
    EXPECT_STREQ(GetContainerRootPath(), "/");
    EXPECT_EQ(GetContainerMountOptions(), nullptr);
    EXPECT_EQ(GetModuleArchiveHandle(), -1);
    EXPECT_EQ(CacheModuleArchiveHandle(), STATUS_SUCCESS);

    // A later check that finds the sensor outside sets the flag; it never clears it.
    SetHostNamespaceTableForTest(kOtherTable, 2);
    EXPECT_EQ(RefreshNonInitNamespaceFlag(), STATUS_SUCCESS);
    EXPECT_TRUE(IsInNonInitNamespace());
    SetHostNamespaceTableForTest(kOwnTable, 3);
    EXPECT_EQ(RefreshNonInitNamespaceFlag(), STATUS_SUCCESS);
    EXPECT_TRUE(IsInNonInitNamespace());
}

TEST_F(NamespaceContextTest, ControlToolLogBecomesALinkToStdout)
{
    const fs::path dir = fs::temp_directory_path() / ("qvctl." + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "sarnelctl.log";
    for (bool existing : {true, false}) {
        if (existing) {
            FILE *f = fopen(log.c_str(), "we");
            ASSERT_NE(f, nullptr);
            fclose(f);
        }
        EXPECT_TRUE(LinkCtlLogToStdoutForTest(log.c_str()));
        EXPECT_EQ(fs::read_symlink(log), "/dev/stdout");
        fs::remove(log);
    }
    // A directory in its place cannot be unlinked.
    fs::create_directories(log);
    EXPECT_FALSE(LinkCtlLogToStdoutForTest(log.c_str()));
    fs::remove_all(dir);
}

// ---- Joins, in children ---------------------------------------------------------------

struct JOIN_RESULT {
    int Step; // 0 when the child got to the end
    int Errno;
    BOOLEAN Namespaced;
    BOOLEAN NonInit;
    NTSTATUS Detection;
    NTSTATUS Switch;
    NTSTATUS Initialize;
    ULONG Joined;
    BOOLEAN HostJoined;
    BOOLEAN MountFdOpen;
    BOOLEAN ArchiveOpen;
    char Hostname[64];
    char Root[1024];
    char Options[1024];
};

// Runs body in a forked child that writes a JOIN_RESULT; the parent reads it.
template <typename Body>
JOIN_RESULT RunInChild(Body body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        JOIN_RESULT result{};
        body(&result);
        result.Namespaced = IsNamespacedSensor();
        result.NonInit = IsInNonInitNamespace();
        result.Detection = GetNamespaceDetectionStatus();
        result.Switch = GetNamespaceSwitchStatus();
        result.Joined = GetJoinedNamespaceCount();
        result.HostJoined = HostNamespacesJoined();
        result.MountFdOpen = GetSensorMountNamespaceFd() >= 0;
        result.ArchiveOpen = GetModuleArchiveHandle() >= 0;
        gethostname(result.Hostname, sizeof(result.Hostname) - 1);
        snprintf(result.Root, sizeof(result.Root), "%s", GetContainerRootPath());
        const char *options = GetContainerMountOptions();
        snprintf(result.Options, sizeof(result.Options), "%s", options != nullptr ? options : "(null)");
        const ssize_t written = write(fds[1], &result, sizeof(result));
        _exit(written == static_cast<ssize_t>(sizeof(result)) ? 0 : 1);
    }
    close(fds[1]);
    JOIN_RESULT result{};
    result.Step = -1;
    size_t done = 0;
    while (done < sizeof(result)) {
        const ssize_t got = read(fds[0], reinterpret_cast<char *>(&result) + done, sizeof(result) - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(done, sizeof(result));
    return result;
}

class NamespaceContextJoinTest : public NamespaceContextTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "joining namespaces needs root";
        }
    }
};

TEST_F(NamespaceContextJoinTest, GivenTablesJoinRowByRow)
{
    // The optional row is missing: two rows joined.
    SetHostNamespaceTableForTest(kOwnTable, 3);
    JOIN_RESULT result = RunInChild([](JOIN_RESULT *r) { r->Initialize = InitializeNamespaceContext(); });
    EXPECT_EQ(result.Initialize, STATUS_SUCCESS);
    EXPECT_EQ(result.Switch, STATUS_SUCCESS);
    EXPECT_EQ(result.Joined, 2u);
    EXPECT_TRUE(result.HostJoined);
    EXPECT_TRUE(result.MountFdOpen);

    // The UTS row names a file that is no namespace: the mount row stays
    // joined, and the descriptor is kept for the way back.
    static const HOST_NAMESPACE_ROW failingUts[] = {
        {CLONE_NEWNS, "mnt", "/proc/self/ns/mnt", FALSE},
        {CLONE_NEWUTS, "uts", "/proc/self/status", FALSE},
        {CLONE_NEWCGROUP, "cgroup", "/proc/self/ns/cgroup", TRUE},
    };
    SetHostNamespaceTableForTest(failingUts, 3);
    result = RunInChild([](JOIN_RESULT *r) { r->Initialize = InitializeNamespaceContext(); });
    EXPECT_EQ(result.Initialize, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.Switch, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.Joined, 1u);
    EXPECT_TRUE(result.HostJoined);
    EXPECT_TRUE(result.MountFdOpen);

    // A first row that fails: nothing joined, the descriptors are closed.
    static const HOST_NAMESPACE_ROW failingFirst[] = {{CLONE_NEWNS, "mnt", "/proc/self/status", FALSE}};
    SetHostNamespaceTableForTest(failingFirst, 1);
    const std::string archive = fs::temp_directory_path() / ("qvarchive." + std::to_string(getpid()));
    FILE *f = fopen(archive.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fclose(f);
    result = RunInChild([&archive](JOIN_RESULT *r) {
        SetModuleArchivePath(archive.c_str());
        r->Initialize = InitializeNamespaceContext();
    });
    EXPECT_EQ(result.Joined, 0u);
    EXPECT_FALSE(result.HostJoined);
    EXPECT_FALSE(result.MountFdOpen);
    EXPECT_FALSE(result.ArchiveOpen);
    EXPECT_EQ(result.Switch, STATUS_UNSUCCESSFUL);
    // The kernel-module build keeps the archive open across a good join.
    SetHostNamespaceTableForTest(kOwnTable, 3);
    result = RunInChild([&archive](JOIN_RESULT *r) {
        SetModuleArchivePath(archive.c_str());
        r->Initialize = InitializeNamespaceContext();
    });
    EXPECT_TRUE(result.ArchiveOpen);
    unlink(archive.c_str());
}

// A container: the child unshares mount, UTS and cgroup namespaces and
// pivots into a tmpfs that the host has mounted, with /proc of the shared PID
// namespace. Then it detects and joins as the sensor does at start-up. The
// test process stands in for the host's first process, whose namespace
// files a test may not be allowed to open.
TEST_F(NamespaceContextJoinTest, RealContainerJoinsTheHost)
{
    char base[] = "/tmp/qvnsctx.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string root = std::string(base) + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("qvnsroot", root.c_str(), "tmpfs", 0, "size=1m,mode=755"), 0) << strerror(errno);
    char host[64] = {};
    gethostname(host, sizeof(host) - 1);
    const std::string self = "/proc/" + std::to_string(getpid()) + "/ns/";
    const std::string hostMnt = self + "mnt";
    const std::string hostUts = self + "uts";
    const std::string hostCgroup = self + "cgroup";
    const HOST_NAMESPACE_ROW table[] = {
        {CLONE_NEWNS, "mnt", hostMnt.c_str(), FALSE},
        {CLONE_NEWUTS, "uts", hostUts.c_str(), FALSE},
        {CLONE_NEWCGROUP, "cgroup", hostCgroup.c_str(), TRUE},
    };
    SetHostNamespaceTableForTest(table, 3);

    for (const char *value : {"True", "true", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(value != nullptr ? value : "unset");
        const JOIN_RESULT result = RunInChild([&](JOIN_RESULT *r) {
            auto fail = [r](int step) {
                r->Step = step;
                r->Errno = errno;
            };
            if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWCGROUP) != 0) {
                return fail(1);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                sethostname("qvcontainer", 11) != 0) {
                return fail(2);
            }
            const std::string old = root + "/old";
            const std::string proc = root + "/proc";
            if (mkdir(old.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail(3);
            }
            if ((mkdir(proc.c_str(), 0555) != 0 && errno != EEXIST) ||
                syscall(SYS_pivot_root, root.c_str(), old.c_str()) != 0 || chdir("/") != 0 ||
                umount2("/old", MNT_DETACH) != 0 || mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                return fail(4);
            }
            if (value != nullptr) {
                setenv("SARNEL_NAMESPACED", value, 1);
            } else {
                unsetenv("SARNEL_NAMESPACED");
            }
            DetectNamespacedSensor();
            r->Errno = GetNamespaceDetectionErrno();
            r->Initialize = STATUS_PENDING;
            if (IsInNonInitNamespace()) {
                r->Initialize = InitializeNamespaceContext();
            }
        });
        ASSERT_EQ(result.Step, 0) << "child step " << result.Step << ": " << strerror(result.Errno);
        EXPECT_EQ(result.Detection, STATUS_SUCCESS) << "check errno " << result.Errno;
        if (value != nullptr && strcmp(value, "True") == 0) {
            EXPECT_TRUE(result.Namespaced);
            EXPECT_TRUE(result.NonInit);
            EXPECT_EQ(result.Initialize, STATUS_SUCCESS);
            EXPECT_EQ(result.Switch, STATUS_SUCCESS);
            EXPECT_EQ(result.Joined, 3u);
            EXPECT_TRUE(result.HostJoined);
            EXPECT_TRUE(result.MountFdOpen);
            EXPECT_STREQ(result.Hostname, host);
            EXPECT_EQ(std::string(result.Root), root);
            EXPECT_NE(std::string(result.Options).find("size=1024k"), std::string::npos) << result.Options;
        } else {
            EXPECT_FALSE(result.Namespaced);
            EXPECT_FALSE(result.NonInit);
            EXPECT_EQ(result.Initialize, STATUS_PENDING);
            EXPECT_EQ(result.Joined, 0u);
            EXPECT_FALSE(result.HostJoined);
            EXPECT_STREQ(result.Hostname, "qvcontainer");
            EXPECT_STREQ(result.Root, "/");
            EXPECT_STREQ(result.Options, "(null)");
        }
    }
    EXPECT_EQ(umount2(root.c_str(), MNT_DETACH), 0);
    fs::remove_all(base);
}

} // namespace
