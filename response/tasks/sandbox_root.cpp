#include "response/tasks/sandbox_root.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/trace.h"

const SPECIAL_FILESYSTEM SpecialFilesystemTable[4] = {
    {SANDBOX_MOUNT_PROC, "/proc", "proc", "/", MS_NOSUID | MS_NODEV | MS_NOEXEC},
    {SANDBOX_MOUNT_SYS, "/sys", "sysfs", "/", MS_NOSUID | MS_NODEV | MS_NOEXEC},
    {SANDBOX_MOUNT_IPC, "/dev/mqueue", "mqueue", "/dev", MS_NOSUID | MS_NODEV | MS_NOEXEC},
    {SANDBOX_MOUNT_IPC, "/dev/shm", "tmpfs", "/dev", MS_NOSUID | MS_NODEV | MS_NOEXEC},
};

const char *const SandboxDeviceNodes[3] = {"/dev/null", "/dev/zero", "/dev/urandom"};

namespace {

// A sysfs that is still in use by the old instance answers EBUSY for a while.
constexpr int kSysfsTries = 5;

bool IsDirectory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// root followed directly by the absolute host path.
NTSTATUS BuildSandboxPath(const char *root, const char *path, char (&out)[SANDBOX_PATH_MAX])
{
    const int length = snprintf(out, sizeof(out), "%s%s", root, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(out)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

unsigned long BindFlags(ULONG options)
{
    return MS_BIND | MS_RDONLY | ((options & SANDBOX_MOUNT_NOT_RECURSIVE) ? 0 : MS_REC);
}

// The per-mount flags that mountinfo's sixth field names; a bind remount
// replaces them all, and dropping one that is locked fails.
unsigned long MountFlagsFromOptions(const char *options)
{
    static const struct {
        const char *Name;
        unsigned long Flag;
    } kFlags[] = {{"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},          {"nodev", MS_NODEV},
                  {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},        {"nodiratime", MS_NODIRATIME},
                  {"relatime", MS_RELATIME}, {"strictatime", MS_STRICTATIME}};
    unsigned long flags = 0;
    for (const char *option = options; *option != '\0';) {
        const size_t length = strcspn(option, ",");
        for (const auto &row : kFlags) {
            if (strlen(row.Name) == length && memcmp(option, row.Name, length) == 0) {
                flags |= row.Flag;
            }
        }
        option += length + (option[length] == ',' ? 1 : 0);
    }
    return flags;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo; decoded
// in place.
void DecodeMountPath(char *path)
{
    char *out = path;
    for (const char *in = path; *in != '\0';) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// One mountinfo line: remounts its mount when it is top or below it, with
// its own flags plus add, less remove.
bool RestrictTableLine(char *line, const char *top, size_t topLength, unsigned long add, unsigned long remove,
                       bool recursive)
{
    char *fields[6] = {};
    char *cursor = line;
    for (char *&field : fields) {
        cursor += strspn(cursor, " ");
        if (*cursor == '\0') {
            return true; // not a line of the expected form: nothing to do
        }
        field = cursor;
        cursor += strcspn(cursor, " ");
        if (*cursor != '\0') {
            *cursor++ = '\0';
        }
    }
    char *point = fields[4];
    DecodeMountPath(point);
    const bool isTop = strcmp(point, top) == 0;
    const bool below = recursive && strncmp(point, top, topLength) == 0 &&
                       (point[topLength] == '/' || (topLength == 1 && top[0] == '/'));
    if (!isTop && !below) {
        return true;
    }
    const unsigned long flags = MS_BIND | MS_REMOUNT | ((MountFlagsFromOptions(fields[5]) | add) & ~remove);
    return mount("none", point, nullptr, flags, nullptr) == 0;
}

// Without mount_setattr (before Linux 5.12): each mount of the tree is
// remounted by itself, as /proc/self/mountinfo lists them (parents first).
NTSTATUS RestrictMountTreeByTable(const char *top, unsigned long add, unsigned long remove, bool recursive)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const size_t topLength = strlen(top);
    char buffer[8192];
    size_t held = 0;
    bool skipping = false; // the rest of a line too long for the buffer
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer + held, sizeof(buffer) - 1 - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ok = false;
            break;
        }
        held += static_cast<size_t>(got);
        buffer[held] = '\0';
        size_t start = 0;
        for (char *newline; (newline = static_cast<char *>(memchr(buffer + start, '\n', held - start))) != nullptr;) {
            *newline = '\0';
            if (!skipping) {
                ok = RestrictTableLine(buffer + start, top, topLength, add, remove, recursive) && ok;
            }
            skipping = false;
            start = static_cast<size_t>(newline - buffer) + 1;
        }
        if (got == 0) {
            if (start < held && !skipping) {
                ok = RestrictTableLine(buffer + start, top, topLength, add, remove, recursive) && ok;
            }
            break;
        }
        if (start == 0 && held == sizeof(buffer) - 1) {
            skipping = true; // a mount point longer than the buffer cannot be ours
            held = 0;
            continue;
        }
        memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    close(fd);
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

unsigned long MsFlagsFromAttributes(ULONG64 attributes)
{
    return ((attributes & MOUNT_ATTR_RDONLY) ? MS_RDONLY : 0) | ((attributes & MOUNT_ATTR_NOSUID) ? MS_NOSUID : 0) |
           ((attributes & MOUNT_ATTR_NODEV) ? MS_NODEV : 0) | ((attributes & MOUNT_ATTR_NOEXEC) ? MS_NOEXEC : 0);
}

// What every bind into the sandbox gets: no set-id programs, no devices.
constexpr ULONG64 kBindAttributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

// A device node's own bind: the one mount of the root where devices open.
constexpr ULONG64 kDeviceAttributes = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;

// True when path is a character device that is the root of a mount of its
// own: such a mount holds that one node and nothing else.
bool IsBoundDeviceNode(const char *path)
{
    struct statx node = {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &node) != 0 || !S_ISCHR(node.stx_mode)) {
        return false;
    }
    if (node.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        return (node.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Before Linux 5.8: a node on another file system than its folder.
    struct stat folder;
    return stat("/dev", &folder) == 0 && makedev(node.stx_dev_major, node.stx_dev_minor) != folder.st_dev;
}

// Takes MS_NODEV off the device nodes' own mounts, after the pivot gave it
// to every mount of the root.
NTSTATUS AllowBoundDeviceNodes()
{
    for (const char *path : SandboxDeviceNodes) {
        if (!IsBoundDeviceNode(path)) {
            continue;
        }
        struct mount_attr attr = {};
        attr.attr_clr = MOUNT_ATTR_NODEV;
        if (syscall(SYS_mount_setattr, AT_FDCWD, path, 0, &attr, sizeof(attr)) == 0) {
            continue;
        }
        if (errno != ENOSYS || !NT_SUCCESS(RestrictMountTreeByTable(path, 0, MS_NODEV, false))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS RestrictMountTree(const char *path, ULONG64 attributes, bool recursive)
{
    struct mount_attr attr = {};
    attr.attr_set = attributes;
    if (syscall(SYS_mount_setattr, AT_FDCWD, path, recursive ? AT_RECURSIVE : 0, &attr, sizeof(attr)) == 0) {
        return STATUS_SUCCESS;
    }
    if (errno != ENOSYS) {
        return STATUS_UNSUCCESSFUL;
    }
    return RestrictMountTreeByTable(path, MsFlagsFromAttributes(attributes), 0, recursive);
}

NTSTATUS RestrictMountTreeByTableForTest(const char *path, ULONG64 attributes, bool recursive)
{
    return RestrictMountTreeByTable(path, MsFlagsFromAttributes(attributes), 0, recursive);
}

bool IsProcPath(const char *path) { return strncmp(path, "/proc", 5) == 0 && (path[5] == '\0' || path[5] == '/'); }

NTSTATUS MakeMountsPrivate(const char *target)
{
    return mount("none", target, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BindRemountSelf(const char *path, ULONG options)
{
    return mount(path, path, nullptr, BindFlags(options), nullptr) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS MountSpecialFilesystems(ULONG options)
{
    for (const SPECIAL_FILESYSTEM &row : SpecialFilesystemTable) {
        if ((options & row.Option) == 0) {
            continue;
        }
        struct stat point;
        struct stat parent;
        if (stat(row.MountPoint, &point) != 0 || !S_ISDIR(point.st_mode)) {
            continue;
        }
        // Same device as the parent: nothing is mounted there to replace.
        if (stat(row.Parent, &parent) != 0 || parent.st_dev == point.st_dev) {
            continue;
        }
        const bool isSys = row.Option == SANDBOX_MOUNT_SYS;
        for (int attempt = 1;; ++attempt) {
            if (mount(row.Type, row.MountPoint, row.Type, row.Flags, nullptr) == 0) {
                break;
            }
            if (!isSys || errno != EBUSY || attempt == kSysfsTries) {
                return STATUS_UNSUCCESSFUL;
            }
            umount(row.MountPoint);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RemountSpecialFilesystemsReadOnly(ULONG options)
{
    for (const SPECIAL_FILESYSTEM &row : SpecialFilesystemTable) {
        if ((options & row.Option) == 0 || !IsDirectory(row.MountPoint)) {
            continue;
        }
        if (mount(row.MountPoint, row.MountPoint, nullptr, BindFlags(options), nullptr) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateMountPoint(const char *root, const char *path, ULONG options, ULONG uid, ULONG gid)
{
    struct stat host;
    if (stat(path, &host) != 0) {
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
    }
    char inside[SANDBOX_PATH_MAX];
    const NTSTATUS built = BuildSandboxPath(root, path, inside);
    if (!NT_SUCCESS(built)) {
        return built;
    }
    const mode_t mode = host.st_mode & 07777;
    bool existed = false;
    if (S_ISDIR(host.st_mode)) {
        if (mkdir(inside, mode) != 0) {
            if (errno != EEXIST) {
                return STATUS_UNSUCCESSFUL;
            }
            existed = true;
        }
    } else {
        const int fd = open(inside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            close(fd);
        } else if (errno != EEXIST) {
            return STATUS_UNSUCCESSFUL;
        } else {
            existed = true;
        }
    }
    if ((options & SANDBOX_MOUNT_KEEP_OWNERS) == 0) {
        const uid_t owner = uid != 0 ? uid : host.st_uid;
        const gid_t group = gid != 0 ? gid : host.st_gid;
        // An entry that is already there inside a read-only bind (a
        // writable folder beneath a read-only one) is the host's own: it
        // keeps its owner.
        if (lchown(inside, owner, group) != 0 && !(existed && errno == EROFS)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateMountPointPath(const char *root, const char *path, ULONG options, ULONG uid, ULONG gid)
{
    char prefix[SANDBOX_PATH_MAX];
    for (const char *slash = strchr(path + (path[0] != '\0' ? 1 : 0), '/'); slash != nullptr;
         slash = strchr(slash + 1, '/')) {
        const size_t length = static_cast<size_t>(slash - path);
        if (length >= sizeof(prefix)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        memcpy(prefix, path, length);
        prefix[length] = '\0';
        const NTSTATUS status = CreateMountPoint(root, prefix, options, uid, gid);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return CreateMountPoint(root, path, options, uid, gid);
}

NTSTATUS BindMountIntoSandbox(const char *root, const char *path, ULONG options)
{
    char inside[SANDBOX_PATH_MAX];
    const NTSTATUS built = BuildSandboxPath(root, path, inside);
    if (!NT_SUCCESS(built)) {
        return built;
    }
    if (mount(path, inside, nullptr, BindFlags(options), nullptr) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // A bind ignores MS_RDONLY, and a remount reaches only the top mount: the
    // mounts below a bound folder (a tmpfs, a cgroup tree, /dev/shm) are
    // restricted with it, or they would stay writable inside.
    const ULONG64 attributes = kBindAttributes | ((options & SANDBOX_MOUNT_WRITABLE) ? 0 : MOUNT_ATTR_RDONLY);
    return RestrictMountTree(inside, attributes, (options & SANDBOX_MOUNT_NOT_RECURSIVE) == 0);
}

NTSTATUS BindMountPathList(const char *root, const char *const *paths, ULONG options, ULONG uid, ULONG gid)
{
    if (paths == nullptr) {
        return STATUS_SUCCESS;
    }
    for (; *paths != nullptr; ++paths) {
        const char *path = *paths;
        if (access(path, F_OK) != 0 && errno == ENOENT) {
            continue;
        }
        const bool proc = IsProcPath(path);
        if (options & SANDBOX_MOUNT_SKIP_PROC) {
            if (proc || (options & SANDBOX_MOUNT_ONLY_PROC)) {
                continue;
            }
        } else if ((options & SANDBOX_MOUNT_ONLY_PROC) && !proc) {
            continue;
        }
        NTSTATUS status = CreateMountPointPath(root, path, options, uid, gid);
        if (NT_SUCCESS(status)) {
            status = BindMountIntoSandbox(root, path, options);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BindDeviceNodes(const char *root)
{
    for (const char *path : SandboxDeviceNodes) {
        struct stat host;
        struct statvfs hostMount;
        // A node that is missing, not a character device, or on a mount
        // that refuses devices on the host side is left out.
        if (stat(path, &host) != 0 || !S_ISCHR(host.st_mode) || statvfs(path, &hostMount) != 0 ||
            (hostMount.f_flag & ST_NODEV) != 0) {
            continue;
        }
        char inside[SANDBOX_PATH_MAX];
        NTSTATUS status = BuildSandboxPath(root, path, inside);
        if (NT_SUCCESS(status)) {
            status = CreateMountPointPath(root, path, SANDBOX_MOUNT_KEEP_OWNERS, 0, 0);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Read-only keeps the node's owner and mode as they are; writes to
        // a device do not need a writable mount.
        if (mount(path, inside, nullptr, MS_BIND, nullptr) != 0 ||
            !NT_SUCCESS(RestrictMountTree(inside, kDeviceAttributes, false))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS PivotIntoSandboxRoot(const char *newRoot)
{
    char oldRoot[] = "oldrootfs.XXXXXX";
    // The root's own tmpfs becomes read-only; the whole tree, the writable
    // binds included, gets no set-id programs and no devices, except the
    // device nodes' own binds.
    if (chdir(newRoot) != 0 || mkdtemp(oldRoot) == nullptr || syscall(SYS_pivot_root, ".", oldRoot) != 0 ||
        umount2(oldRoot, MNT_DETACH) != 0 || rmdir(oldRoot) != 0 ||
        !NT_SUCCESS(RestrictMountTree("/", kBindAttributes | MOUNT_ATTR_RDONLY, false)) ||
        !NT_SUCCESS(RestrictMountTree("/", kBindAttributes, true)) || !NT_SUCCESS(AllowBoundDeviceNodes()) ||
        chroot("/") != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetUpSandboxRoot(const char *root, const char *const *readOnlyPaths, const char *const *writablePaths,
                          ULONG options, ULONG uid, ULONG gid)
{
    if (mkdir(root, 0700) != 0) {
        if (errno != EEXIST) {
            return STATUS_UNSUCCESSFUL;
        }
        if (chmod(root, 0700) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed chmod of %s, errno=%!ERRNO!", root, errno);
        }
    }
    // Mount events stop propagating into or out of this namespace.
    if (!NT_SUCCESS(MakeMountsPrivate("/"))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (mount("none", root, "tmpfs", 0, nullptr) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((options & SANDBOX_MOUNT_KEEP_OWNERS) == 0 && chown(root, uid, gid) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = MountSpecialFilesystems(options);
    if (NT_SUCCESS(status)) {
        status = BindMountPathList(root, readOnlyPaths, options, uid, gid);
    }
    if (NT_SUCCESS(status) && writablePaths != nullptr) {
        status = BindMountPathList(root, writablePaths, options | SANDBOX_MOUNT_WRITABLE, uid, gid);
    }
    if (NT_SUCCESS(status)) {
        status = BindDeviceNodes(root);
    }
    if (!NT_SUCCESS(status) || (options & SANDBOX_MOUNT_NO_PIVOT)) {
        return status;
    }
    return PivotIntoSandboxRoot(root);
}
