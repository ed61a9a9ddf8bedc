// The sandbox root, built for real in a child process in a mount namespace of
// its own: which paths are bound in which pass, the mount points and their
// owners, a second set-up over an existing root, the special filesystems,
// and the pivot into a read-only root. The host's mount table must be the
// same before and after every case.

#include "response/tasks/sandbox_root.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const char *path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mount points of this process's namespace, one line each (mount ids
// differ for every new mount, so they tell a replaced mount apart).
std::multiset<std::string> MountTable()
{
    std::multiset<std::string> lines;
    std::istringstream in(ReadText("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

// The table without the mounts other tests make and remove beside this one
// (their scratch folders under /tmp, their network namespaces); mounts
// under own, this test's folder, stay in.
std::multiset<std::string> HostMounts(const std::string &own)
{
    std::multiset<std::string> lines;
    for (const std::string &line : MountTable()) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const bool others = point.rfind("/tmp/", 0) == 0 || point.rfind("/run/netns/", 0) == 0;
        if (!others || point.rfind(own, 0) == 0) {
            lines.insert(line);
        }
    }
    return lines;
}

size_t MountsAt(const std::string &point)
{
    size_t count = 0;
    std::istringstream in(ReadText("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        count += mountPoint == point;
    }
    return count;
}

bool SameDevice(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A failed expectation inside the child: its text goes back to the parent.
#define CHILD_EXPECT(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            failures << __LINE__ << ": " #condition " (errno " << strerror(errno) << ")\n";                            \
        }                                                                                                              \
    } while (0)

class SandboxRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mount namespaces and mounts need root";
        }
        std::string pattern = (fs::temp_directory_path() / "qvsandbox.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Scratch = pattern;
        m_Root = m_Scratch + "/root";
        m_Before = HostMounts(m_Scratch);
    }
    void TearDown() override
    {
        if (m_Scratch.empty()) {
            return;
        }
        EXPECT_EQ(HostMounts(m_Scratch), m_Before) << "a mount leaked onto the host";
        std::error_code ignored;
        fs::remove_all(m_Scratch, ignored);
    }

    // Runs the body in a forked child in a new mount namespace whose mounts
    // are private first, so nothing it does reaches the host. The child's
    // failures come back as text; an empty text is success.
    void InChild(const std::function<void(std::ostringstream &)> &body)
    {
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            std::ostringstream failures;
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                failures << "SKIP: no mount namespace: " << strerror(errno);
            } else {
                body(failures);
            }
            const std::string text = failures.str();
            (void)!write(pipeFds[1], text.data(), text.size());
            _exit(0);
        }
        close(pipeFds[1]);
        std::string text;
        char buffer[4096];
        for (;;) {
            struct pollfd wait = {pipeFds[0], POLLIN, 0};
            ASSERT_EQ(poll(&wait, 1, 60000), 1) << "the child did not finish";
            const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (text.rfind("SKIP:", 0) == 0) {
            GTEST_SKIP() << text;
        }
        EXPECT_EQ(text, "");
    }

    std::string m_Scratch, m_Root;
    std::multiset<std::string> m_Before;
};

TEST_F(SandboxRootTest, ProcPathsAreBoundInTheirOwnPass)
{
    InChild([&](std::ostringstream &failures) {
        const char *paths[] = {"/usr", "/proc/self", nullptr};
        const std::string root = m_Root;
        const size_t procMounts = MountsAt("/proc");
        CHILD_EXPECT(SetUpSandboxRoot(root.c_str(), paths, nullptr,
                                      SANDBOX_MOUNT_SKIP_PROC | SANDBOX_MOUNT_PROC | SANDBOX_MOUNT_NO_PIVOT, 0,
                                      0) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt(root + "/usr") == 1);
        CHILD_EXPECT(!fs::exists(root + "/proc"));
        CHILD_EXPECT(MountsAt("/proc") == procMounts + 1); // a new instance over the host's
        CHILD_EXPECT(BindMountPathList(root.c_str(), paths, SANDBOX_MOUNT_ONLY_PROC, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt(root + "/usr") == 1);
        CHILD_EXPECT(MountsAt(root + "/proc/self") == 1);
        // The bound /proc/self is this process's directory of the new /proc.
        CHILD_EXPECT(ReadText((root + "/proc/self/stat").c_str()).rfind(std::to_string(getpid()) + " ", 0) == 0);
        // Both options together skip everything.
        const char *more[] = {"/etc", "/proc/self", nullptr};
        CHILD_EXPECT(BindMountPathList(root.c_str(), more, SANDBOX_MOUNT_SKIP_PROC | SANDBOX_MOUNT_ONLY_PROC, 0, 0) ==
                     STATUS_SUCCESS);
        CHILD_EXPECT(!fs::exists(root + "/etc"));
    });
}

TEST_F(SandboxRootTest, MissingPathsAreSkipped)
{
    InChild([&](std::ostringstream &failures) {
        const char *paths[] = {"/nonexistent/qv-sandbox-path", "/etc", "/also/missing", "/usr", nullptr};
        CHILD_EXPECT(SetUpSandboxRoot(m_Root.c_str(), paths, nullptr, SANDBOX_MOUNT_NO_PIVOT, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt(m_Root + "/etc") == 1);
        CHILD_EXPECT(MountsAt(m_Root + "/usr") == 1);
        CHILD_EXPECT(!fs::exists(m_Root + "/nonexistent"));
        CHILD_EXPECT(CreateMountPoint(m_Root.c_str(), "/nonexistent/qv", 0, 0, 0) == STATUS_OBJECT_NAME_NOT_FOUND);
        const std::string tooLong(SANDBOX_PATH_MAX, 'x');
        CHILD_EXPECT(CreateMountPointPath(m_Root.c_str(), ("/" + tooLong + "/x").c_str(), 0, 0, 0) ==
                     STATUS_BUFFER_OVERFLOW);
    });
}

TEST_F(SandboxRootTest, HostFileGetsParentsAndOwnedMountPoint)
{
    InChild([&](std::ostringstream &failures) {
        const std::string root = m_Root;
        CHILD_EXPECT(mkdir(root.c_str(), 0700) == 0);
        CHILD_EXPECT(mount("none", root.c_str(), "tmpfs", 0, nullptr) == 0);
        struct stat hostEtc {
        }, etc{}, passwd{};
        CHILD_EXPECT(stat("/etc", &hostEtc) == 0);
        CHILD_EXPECT(CreateMountPointPath(root.c_str(), "/etc/passwd", 0, 1234, 5678) == STATUS_SUCCESS);
        CHILD_EXPECT(lstat((root + "/etc").c_str(), &etc) == 0 && S_ISDIR(etc.st_mode));
        CHILD_EXPECT((etc.st_mode & 07777) == (hostEtc.st_mode & 07777));
        CHILD_EXPECT(lstat((root + "/etc/passwd").c_str(), &passwd) == 0 && S_ISREG(passwd.st_mode));
        CHILD_EXPECT(passwd.st_size == 0);
        CHILD_EXPECT(passwd.st_uid == 1234 && passwd.st_gid == 5678);
        CHILD_EXPECT(etc.st_uid == 1234 && etc.st_gid == 5678);
        // An existing mount point is reused; ids of 0 take the host owner's.
        CHILD_EXPECT(CreateMountPointPath(root.c_str(), "/etc/passwd", 0, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT(lstat((root + "/etc/passwd").c_str(), &passwd) == 0);
        CHILD_EXPECT(passwd.st_uid == 0 && passwd.st_gid == 0);
        // Bound, the mount point shows the host file, read-only.
        CHILD_EXPECT(BindMountIntoSandbox(root.c_str(), "/etc/passwd", 0) == STATUS_SUCCESS);
        CHILD_EXPECT(ReadText((root + "/etc/passwd").c_str()) == ReadText("/etc/passwd"));
        CHILD_EXPECT(open((root + "/etc/passwd").c_str(), O_WRONLY | O_CLOEXEC) < 0 && errno == EROFS);
        // With 0x80 owners stay as created.
        CHILD_EXPECT(CreateMountPointPath(root.c_str(), "/etc/hostname", SANDBOX_MOUNT_KEEP_OWNERS, 1234, 5678) ==
                         STATUS_SUCCESS ||
                     !fs::exists("/etc/hostname"));
        struct stat hostname {};
        if (lstat((root + "/etc/hostname").c_str(), &hostname) == 0) {
            CHILD_EXPECT(hostname.st_uid == 0);
        }
    });
}

TEST_F(SandboxRootTest, SecondSetUpResetsModeAndMountsAFreshRoot)
{
    InChild([&](std::ostringstream &failures) {
        const std::string root = m_Root;
        CHILD_EXPECT(SetUpSandboxRoot(root.c_str(), nullptr, nullptr, SANDBOX_MOUNT_NO_PIVOT, 4321, 4321) ==
                     STATUS_SUCCESS);
        std::ofstream(root + "/marker") << "first";
        CHILD_EXPECT(fs::exists(root + "/marker"));
        CHILD_EXPECT(chmod(root.c_str(), 0755) == 0);
        CHILD_EXPECT(SetUpSandboxRoot(root.c_str(), nullptr, nullptr,
                                      SANDBOX_MOUNT_NO_PIVOT | SANDBOX_MOUNT_KEEP_OWNERS, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT(!fs::exists(root + "/marker"));
        CHILD_EXPECT(MountsAt(root) == 2);
        // The mode was reset on the directory below the new tmpfs (detached
        // with the device nodes bound in it).
        CHILD_EXPECT(umount2(root.c_str(), MNT_DETACH) == 0);
        struct stat st {};
        CHILD_EXPECT(stat(root.c_str(), &st) == 0);
        CHILD_EXPECT((st.st_mode & 07777) == 0700);
    });
}

TEST_F(SandboxRootTest, WritableFolderBeneathAReadOnlyOne)
{
    // A task's scratch folder inside its read-only install folder: the
    // writable bind's mount point is already there, the host's own.
    const std::string outer = m_Scratch + "/outer";
    const std::string inner = outer + "/scratch";
    ASSERT_TRUE(fs::create_directories(inner));
    InChild([&](std::ostringstream &failures) {
        const std::string root = m_Root;
        const char *readOnly[] = {outer.c_str(), nullptr};
        const char *writable[] = {inner.c_str(), nullptr};
        CHILD_EXPECT(SetUpSandboxRoot(root.c_str(), readOnly, writable, SANDBOX_MOUNT_NO_PIVOT, 4321, 4321) ==
                     STATUS_SUCCESS);
        std::ofstream(root + inner + "/written") << "x";
        CHILD_EXPECT(fs::exists(root + inner + "/written"));
        CHILD_EXPECT(open((root + outer + "/refused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 &&
                     errno == EROFS);
    });
}

TEST_F(SandboxRootTest, SpecialFilesystemsReplaceOnlyWhatIsMounted)
{
    InChild([&](std::ostringstream &failures) {
        const bool separateSys = !SameDevice("/sys", "/");
        if (!separateSys) {
            failures << "SKIP: /sys is not a separate mount here";
            return;
        }
        // A task's sysfs belongs to its own network namespace; in the host's
        // one the same instance is already mounted there.
        if (unshare(CLONE_NEWNET) != 0) {
            failures << "SKIP: no network namespace: " << strerror(errno);
            return;
        }
        CHILD_EXPECT(MountSpecialFilesystems(SANDBOX_MOUNT_SYS) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt("/sys") == 2);
        CHILD_EXPECT(RemountSpecialFilesystemsReadOnly(SANDBOX_MOUNT_SYS | SANDBOX_MOUNT_NOT_RECURSIVE) ==
                     STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt("/sys") == 3);
        // A host whose /sys is part of the root file system gets no sysfs.
        while (MountsAt("/sys") != 0) {
            CHILD_EXPECT(umount2("/sys", MNT_DETACH) == 0);
        }
        CHILD_EXPECT(SameDevice("/sys", "/"));
        CHILD_EXPECT(MountSpecialFilesystems(SANDBOX_MOUNT_SYS) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt("/sys") == 0);
        // Options select the rows.
        const size_t proc = MountsAt("/proc");
        CHILD_EXPECT(MountSpecialFilesystems(0) == STATUS_SUCCESS);
        CHILD_EXPECT(MountsAt("/proc") == proc);
    });
}

TEST_F(SandboxRootTest, PivotedRootIsReadOnlyButWritableListStaysWritable)
{
    const std::string writable = m_Scratch + "/writable";
    ASSERT_TRUE(fs::create_directories(writable));
    InChild([&](std::ostringstream &failures) {
        const char *readOnly[] = {"/usr", "/etc", nullptr};
        const char *writableList[] = {writable.c_str(), nullptr};
        CHILD_EXPECT(SetUpSandboxRoot(m_Root.c_str(), readOnly, writableList, 0, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT(!fs::exists(m_Scratch + "/root")); // the old root is gone
        CHILD_EXPECT(fs::exists("/usr") && fs::exists("/etc/passwd"));
        CHILD_EXPECT(!fs::exists("/var"));
        CHILD_EXPECT(open("/new-file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 && errno == EROFS);
        CHILD_EXPECT(open("/etc/qv-new-file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 && errno == EROFS);
        const int fd = open((writable + "/written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        CHILD_EXPECT(fd >= 0);
        if (fd >= 0) {
            CHILD_EXPECT(write(fd, "w", 1) == 1);
            close(fd);
        }
        bool oldRootLeft = false;
        for (const auto &entry : fs::directory_iterator("/")) {
            oldRootLeft |= entry.path().filename().string().rfind("oldrootfs.", 0) == 0;
        }
        CHILD_EXPECT(!oldRootLeft);
    });
    EXPECT_TRUE(fs::exists(writable + "/written"));
}

// statvfs's flags of the mount at path: read-only, no set-id, no devices.
struct MountRestrictions {
    bool ReadOnly, NoSuid, NoDev;
    bool operator==(const MountRestrictions &) const = default;
};

MountRestrictions RestrictionsOf(const std::string &path)
{
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) {
        return {false, false, false};
    }
    return {(st.f_flag & ST_RDONLY) != 0, (st.f_flag & ST_NOSUID) != 0, (st.f_flag & ST_NODEV) != 0};
}

bool CanCreate(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A bound folder with mounts below it (a tmpfs, and one below that, as
// /sys/fs/cgroup or /dev/shm are below /sys and /dev): what the bind gives
// must hold for every mount of the tree, not only for its top.
TEST_F(SandboxRootTest, BindsRestrictTheMountsBelowThem)
{
    const std::string host = m_Scratch + "/host";
    ASSERT_TRUE(fs::create_directories(host + "/sub"));
    const struct Case {
        const char *Name;
        bool Writable;
        bool ByTable; // the walk over mountinfo that stands in for mount_setattr
        MountRestrictions Expected;
    } cases[] = {
        {"read-only", false, false, {true, true, true}},
        {"writable", true, false, {false, true, true}},
        {"read-only by the mount table", false, true, {true, true, true}},
        {"writable by the mount table", true, true, {false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        InChild([&](std::ostringstream &failures) {
            // The submounts exist only in this child's namespace.
            CHILD_EXPECT(mount("none", (host + "/sub").c_str(), "tmpfs", 0, nullptr) == 0);
            CHILD_EXPECT(mkdir((host + "/sub/deeper").c_str(), 0755) == 0);
            CHILD_EXPECT(mount("none", (host + "/sub/deeper").c_str(), "tmpfs", 0, nullptr) == 0);
            const std::string root = m_Root;
            const char *paths[] = {host.c_str(), nullptr};
            if (c.ByTable) {
                CHILD_EXPECT(mkdir(root.c_str(), 0700) == 0 || errno == EEXIST);
                CHILD_EXPECT(mount("none", root.c_str(), "tmpfs", 0, nullptr) == 0);
                CHILD_EXPECT(CreateMountPointPath(root.c_str(), host.c_str(), 0, 0, 0) == STATUS_SUCCESS);
                CHILD_EXPECT(mount(host.c_str(), (root + host).c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0);
                const ULONG64 attributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (c.Writable ? 0 : MOUNT_ATTR_RDONLY);
                CHILD_EXPECT(RestrictMountTreeByTableForTest((root + host).c_str(), attributes, true) ==
                             STATUS_SUCCESS);
            } else {
                CHILD_EXPECT(SetUpSandboxRoot(root.c_str(), c.Writable ? nullptr : paths, c.Writable ? paths : nullptr,
                                              SANDBOX_MOUNT_NO_PIVOT, 0, 0) == STATUS_SUCCESS);
            }
            for (const std::string &below : {host, host + "/sub", host + "/sub/deeper"}) {
                CHILD_EXPECT(RestrictionsOf(root + below) == c.Expected);
                CHILD_EXPECT(CanCreate(root + below + "/new") == c.Writable);
            }
            // The folders on the host side keep their own mounts as they were.
            CHILD_EXPECT((RestrictionsOf(host + "/sub") == MountRestrictions{false, false, false}));
            CHILD_EXPECT(CanCreate(host + "/sub/deeper/host-side"));
        });
    }
}

TEST_F(SandboxRootTest, PivotedRootRestrictsEveryMount)
{
    const std::string host = m_Scratch + "/host";
    const std::string writable = m_Scratch + "/writable";
    ASSERT_TRUE(fs::create_directories(host + "/sub"));
    ASSERT_TRUE(fs::create_directories(writable));
    InChild([&](std::ostringstream &failures) {
        CHILD_EXPECT(mount("none", (host + "/sub").c_str(), "tmpfs", 0, nullptr) == 0);
        const char *readOnly[] = {"/usr", host.c_str(), nullptr};
        const char *writableList[] = {writable.c_str(), nullptr};
        CHILD_EXPECT(SetUpSandboxRoot(m_Root.c_str(), readOnly, writableList, 0, 0, 0) == STATUS_SUCCESS);
        CHILD_EXPECT((RestrictionsOf("/") == MountRestrictions{true, true, true}));
        CHILD_EXPECT((RestrictionsOf(host + "/sub") == MountRestrictions{true, true, true}));
        CHILD_EXPECT(!CanCreate(host + "/sub/new") && errno == EROFS);
        CHILD_EXPECT((RestrictionsOf(writable) == MountRestrictions{false, true, true}));
        CHILD_EXPECT(CanCreate(writable + "/new"));
    });
}

// The private root's /dev holds the host's null, zero and urandom nodes and
// nothing else, and they are the only mounts there that open as devices: a
// listed /dev and a node made in a writable folder stay without devices.
TEST_F(SandboxRootTest, OnlyTheBoundDeviceNodesOpen)
{
    const std::string writable = m_Scratch + "/writable";
    ASSERT_TRUE(fs::create_directories(writable));
    // A copy of /dev/null's node in a folder the task may write.
    ASSERT_EQ(mknod((writable + "/null-copy").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    const struct Case {
        const char *Name;
        bool ListDev;
    } cases[] = {{"paths without /dev", false}, {"/dev itself listed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        InChild([&](std::ostringstream &failures) {
            const char *readOnly[] = {"/usr", c.ListDev ? "/dev" : nullptr, nullptr};
            const char *writableList[] = {writable.c_str(), nullptr};
            CHILD_EXPECT(SetUpSandboxRoot(m_Root.c_str(), readOnly, writableList, 0, 0, 0) == STATUS_SUCCESS);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            CHILD_EXPECT(null >= 0);
            if (null >= 0) {
                CHILD_EXPECT(write(null, "x", 1) == 1);
                close(null);
            }
            for (const char *path : {"/dev/zero", "/dev/urandom"}) {
                char bytes[16] = {1};
                const int fd = open(path, O_RDONLY | O_CLOEXEC);
                CHILD_EXPECT(fd >= 0 && read(fd, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes)));
                if (fd >= 0) {
                    close(fd);
                }
                if (strcmp(path, "/dev/zero") == 0) {
                    CHILD_EXPECT(bytes[0] == 0 && bytes[15] == 0);
                }
            }
            for (const char *path : SandboxDeviceNodes) {
                CHILD_EXPECT((RestrictionsOf(path) == MountRestrictions{true, true, false}));
            }
            CHILD_EXPECT((RestrictionsOf("/dev") == MountRestrictions{true, true, true}));
            CHILD_EXPECT(open((writable + "/null-copy").c_str(), O_WRONLY | O_CLOEXEC) < 0 && errno == EACCES);
            CHILD_EXPECT(mknod((writable + "/made").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
                         open((writable + "/made").c_str(), O_WRONLY | O_CLOEXEC) < 0);
            std::set<std::string> names;
            for (const auto &entry : fs::directory_iterator("/dev")) {
                names.insert(entry.path().filename().string());
            }
            if (c.ListDev) {
                // The host's other nodes are there but refuse to open.
                CHILD_EXPECT(names.count("full") == 1);
                CHILD_EXPECT(open("/dev/full", O_WRONLY | O_CLOEXEC) < 0 && errno == EACCES);
            } else {
                CHILD_EXPECT((names == std::set<std::string>{"null", "urandom", "zero"}));
            }
        });
    }
}

// Set up without the pivot, the nodes are bound under the root, ready for
// it; a root that never got them pivots as before.
TEST_F(SandboxRootTest, DeviceNodesAreBoundBeforeThePivot)
{
    InChild([&](std::ostringstream &failures) {
        const char *readOnly[] = {"/usr", nullptr};
        CHILD_EXPECT(SetUpSandboxRoot(m_Root.c_str(), readOnly, nullptr, SANDBOX_MOUNT_NO_PIVOT, 0, 0) ==
                     STATUS_SUCCESS);
        struct stat host {
        }, inside{};
        CHILD_EXPECT(stat("/dev/null", &host) == 0 && stat((m_Root + "/dev/null").c_str(), &inside) == 0);
        CHILD_EXPECT(S_ISCHR(inside.st_mode) && inside.st_rdev == host.st_rdev);
        CHILD_EXPECT(MountsAt(m_Root + "/dev/null") == 1);
        CHILD_EXPECT(!fs::exists(m_Root + "/dev/tty"));
    });
    InChild([&](std::ostringstream &failures) {
        CHILD_EXPECT(mkdir(m_Root.c_str(), 0700) == 0 || errno == EEXIST);
        CHILD_EXPECT(mount("none", m_Root.c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_EXPECT(PivotIntoSandboxRoot(m_Root.c_str()) == STATUS_SUCCESS);
        CHILD_EXPECT(!fs::exists("/dev"));
    });
}

TEST(SandboxRootPaths, ProcPaths)
{
    struct Case {
        const char *Path;
        bool Proc;
    } cases[] = {{"/proc", true}, {"/proc/", true},     {"/proc/self", true}, {"/procfs", false},
                 {"/", false},    {"/usr/proc", false}, {"proc", false}};
    for (const Case &c : cases) {
        EXPECT_EQ(IsProcPath(c.Path), c.Proc) << c.Path;
    }
}

} // namespace
