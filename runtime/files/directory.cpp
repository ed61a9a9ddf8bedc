#include "runtime/files/directory.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/files/canonical_path.h"
#include "runtime/files/file.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr mode_t kDirectoryMode = 0770;

int SysOpenAt(int directoryFd, PCSTR path, int flags)
{
    return static_cast<int>(syscall(SYS_openat, directoryFd, path, flags, 0));
}

// Read-only, without access-time update when the caller may skip it.
int OpenNoAtime(int directoryFd, PCSTR path, int flags)
{
    int fd = SysOpenAt(directoryFd, path, flags | O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) {
        fd = SysOpenAt(directoryFd, path, flags | O_RDONLY | O_CLOEXEC);
    }
    return fd;
}

// Owns a temporary UTF-8 copy (tag 424).
class Utf8Text {
public:
    Utf8Text() = default;
    Utf8Text(const Utf8Text &) = delete;
    Utf8Text &operator=(const Utf8Text &) = delete;
    ~Utf8Text()
    {
        if (m_Text != nullptr) {
            ExFreePoolWithTag(m_Text, QV_TAG_UTF8_TEMP);
        }
    }
    PSTR *Address() { return &m_Text; }
    PCSTR Text() const { return m_Text; }

private:
    PSTR m_Text = nullptr;
};

ULONG64 CurrentSystemTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

} // namespace

// ---- Creating ------------------------------------------------------------------

NTSTATUS QvCreateDirectoryTreeAnsi(PCSTR Path, BOOLEAN DirectoryOf)
{
    if (Path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null input file/directory Path");
        return STATUS_INVALID_PARAMETER;
    }
    const size_t length = strlen(Path);
    if (length >= kPathMax) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path length (%lu) more than PATH_MAX (%hu)", static_cast<unsigned long>(length),
                 static_cast<unsigned short>(kPathMax));
        return STATUS_INVALID_PARAMETER;
    }
    char path[kPathMax];
    memcpy(path, Path, length + 1);
    if (DirectoryOf) {
        char *slash = strrchr(path, '/');
        if (slash == nullptr) {
            path[0] = '\0';
        } else {
            *slash = '\0';
        }
        if (path[0] == '\0') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Zero-length directory after trimming!");
            return STATUS_INVALID_PARAMETER;
        }
    }

    if (mkdir(path, kDirectoryMode) == 0 || errno == EEXIST) {
        return STATUS_SUCCESS;
    }
    if (errno != ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create directory '%s': %!ERRNO!", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    for (char *p = path + 1; *p != '\0'; ++p) {
        if (*p != '/') {
            continue;
        }
        *p = '\0';
        struct stat st;
        // EEXIST: another creator was quicker, which is just as good.
        if (stat(path, &st) != 0 && mkdir(path, kDirectoryMode) != 0 && errno != EEXIST) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create subdirectory '%s': %!ERRNO!", path, errno);
            return STATUS_UNSUCCESSFUL;
        }
        *p = '/';
    }
    if (mkdir(path, kDirectoryMode) != 0 && errno != EEXIST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create final directory '%s': %!ERRNO!", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvCreateDirectoryTree(PCUNICODE_STRING Path, BOOLEAN DirectoryOf)
{
    if (Path == nullptr) {
        return QvCreateDirectoryTreeAnsi(nullptr, DirectoryOf);
    }
    Utf8Text path;
    NTSTATUS status = QvPathToUtf8(Path, path.Address());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode path '%wZ' to UTF-8: %!STATUS!", Path, status);
        return status;
    }
    return QvCreateDirectoryTreeAnsi(path.Text(), DirectoryOf);
}

// ---- Opening, enumerating, closing ------------------------------------------

NTSTATUS QvOpenDirectoryAnsi(PCSTR Path, DIR **Directory)
{
    if (Directory == nullptr) {
        return STATUS_INVALID_PARAMETER_2;
    }
    *Directory = nullptr;
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    ANSI_STRING resolved{};
    NTSTATUS status = GetRealPathAnsi(Path, &resolved);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRealPathAnsi failed for '%s': %!STATUS!", Path, status);
        return status;
    }
    RtlFreeAnsiString(&resolved);
    DIR *directory = opendir(Path);
    if (directory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open directory '%s': %!ERRNO!", Path, errno);
        return STATUS_INVALID_HANDLE;
    }
    *Directory = directory;
    return STATUS_SUCCESS;
}

NTSTATUS QvOpenDirectory(PCUNICODE_STRING Path, DIR **Directory)
{
    if (Path == nullptr) {
        return QvOpenDirectoryAnsi(nullptr, Directory);
    }
    Utf8Text path;
    NTSTATUS status = QvPathToUtf8(Path, path.Address());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode directory name '%wZ' to UTF-8: %!STATUS!", Path,
                 status);
        if (Directory != nullptr) {
            *Directory = nullptr;
        }
        return status;
    }
    return QvOpenDirectoryAnsi(path.Text(), Directory);
}

NTSTATUS QvQueryDirectory(DIR *Directory, PCUNICODE_STRING Pattern, PUNICODE_STRING Name)
{
    if (Name == nullptr) {
        return STATUS_INVALID_PARAMETER_2;
    }
    *Name = {};
    if (Directory == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    Utf8Text pattern;
    if (Pattern != nullptr) {
        NTSTATUS status = QvPathToUtf8(Pattern, pattern.Address());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode string to UTF-8: %!STATUS!", status);
            return status;
        }
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(Directory);
        if (entry == nullptr) {
            if (errno != 0) {
                int error = errno;
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not read directory: %!ERRNO!", error);
                return QvErrnoToStatus(error);
            }
            return STATUS_NO_MORE_FILES;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        if (pattern.Text() != nullptr && fnmatch(pattern.Text(), name, 0) != 0) {
            continue;
        }
        NTSTATUS status = RtlUTF8StringToUnicodeString(Name, name, static_cast<ULONG>(strlen(name)));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert entry to unicode string '%s': %!STATUS!", name, status);
            *Name = {};
        }
        return status;
    }
}

NTSTATUS QvQueryDirectory(DIR *Directory, PUNICODE_STRING Name) { return QvQueryDirectory(Directory, nullptr, Name); }

NTSTATUS QvCloseDirectory(DIR *Directory)
{
    if (Directory == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    return closedir(Directory) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Removing a tree ------------------------------------------------------------

namespace {

// Keeps the first failure of a walk; later ones are traced but do not replace it.
struct WalkResult {
    NTSTATUS Status = STATUS_SUCCESS;
    void Record(NTSTATUS status)
    {
        if (NT_SUCCESS(Status) && !NT_SUCCESS(status)) {
            Status = status;
        }
    }
};

// True when the directory open at Fd is the root of a mount other than its
// parent's: its contents belong to another file system (a bind mount of a
// sandbox, say) and are not part of the tree.
bool IsMountPoint(int parentFd, int fd)
{
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat parent;
    struct stat self;
    return fstat(parentFd, &parent) == 0 && fstat(fd, &self) == 0 && parent.st_dev != self.st_dev;
}

// Deletes a regular file or link in the directory open at DirectoryFd,
// clearing an immutable flag that refuses the first attempt.
NTSTATUS RemoveEntry(int directoryFd, PCSTR name, PCSTR path)
{
    if (NT_SUCCESS(QvDeleteFileAtAnsi(directoryFd, name))) {
        return STATUS_SUCCESS;
    }
    // No link is followed and no FIFO can block the open.
    int fd = OpenNoAtime(directoryFd, name, O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "openat failed (%!ERRNO!) for %s", errno, path);
    } else {
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            if (errno == ENOENT) {
                close(fd);
                return STATUS_SUCCESS;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "ioctl failed (%!ERRNO!) for %s", errno, path);
        } else if ((flags & FS_IMMUTABLE_FL) != 0) {
            flags &= ~FS_IMMUTABLE_FL;
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
                if (errno == ENOENT) {
                    close(fd);
                    return STATUS_SUCCESS;
                }
                QV_TRACE(TRACE_LEVEL_ERROR, "ioctl failed (%!ERRNO!) for %s", errno, path);
            }
        }
        close(fd);
    }
    if (unlinkat(directoryFd, name, 0) != 0) {
        int error = errno;
        if (error == ENOENT) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "unlinkat failed (%!ERRNO!) for %s", error, path);
        NTSTATUS status = QvErrnoToStatus(error);
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not remove file at '%s': %!STATUS!", path, status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDirectoryContents(int fd, PCSTR path, ULONG *nesting);

// Empties and removes the subdirectory Name of the directory open at
// DirectoryFd.
NTSTATUS RemoveSubdirectory(int directoryFd, PCSTR name, PCSTR path, ULONG *nesting)
{
    if (*nesting >= QV_REMOVE_MAX_NESTING) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Directory nesting too deep at '%s'", path);
        return STATUS_TOO_MANY_OPENED_FILES;
    }
    int fd = OpenNoAtime(directoryFd, name, O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open directory %s: %!ERRNO!", path, error);
        return QvErrnoToStatus(error);
    }
    if (IsMountPoint(directoryFd, fd)) {
        close(fd);
        QV_TRACE(TRACE_LEVEL_WARNING, "Not removing the mounted file system at '%s'", path);
        return QvErrnoToStatus(EBUSY);
    }
    ++*nesting;
    NTSTATUS status = RemoveDirectoryContents(fd, path, nesting);
    --*nesting;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not remove directory contents at '%s': %!ERRNO!", path, errno);
        return status;
    }
    if (unlinkat(directoryFd, name, AT_REMOVEDIR) != 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not remove directory at '%s': %!ERRNO!", path, error);
        return QvErrnoToStatus(error);
    }
    return STATUS_SUCCESS;
}

// Removes everything inside the directory open at Fd (which it takes over),
// entry by entry relative to the descriptor, so that no symbolic link in the
// tree is ever followed.
NTSTATUS RemoveDirectoryContents(int fd, PCSTR path, ULONG *nesting)
{
    if (path == nullptr) {
        close(fd);
        return STATUS_INVALID_PARAMETER_1;
    }
    auto *childPath = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, kPathMax, QV_TAG_UTF8_TEMP));
    if (childPath == nullptr) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DIR *directory = fdopendir(fd);
    if (directory == nullptr) {
        int error = errno;
        close(fd);
        ExFreePoolWithTag(childPath, QV_TAG_UTF8_TEMP);
        return QvErrnoToStatus(error);
    }
    WalkResult result;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not read directory: %!ERRNO!", errno);
                result.Record(QvErrnoToStatus(errno));
            }
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        // Only for messages: every operation works relative to the descriptor.
        snprintf(childPath, kPathMax, "%s/%s", path, name);

        unsigned type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "fstatat failed: %!ERRNO!", errno);
                continue;
            }
            type = IFTODT(st.st_mode);
        }
        if (type == DT_REG || type == DT_LNK) {
            result.Record(RemoveEntry(fd, name, childPath));
        } else if (type == DT_DIR) {
            result.Record(RemoveSubdirectory(fd, name, childPath, nesting));
        }
        // Sockets, FIFOs and devices stay; the directory then stays too.
    }
    closedir(directory);
    ExFreePoolWithTag(childPath, QV_TAG_UTF8_TEMP);
    return result.Status;
}

} // namespace

NTSTATUS QvRemoveDirectoryAnsi(PCSTR Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    // A link is removed as a link: resolving it first would empty whatever
    // it points to.
    struct stat st;
    if (lstat(Path, &st) == 0 && S_ISLNK(st.st_mode)) {
        return QvDeleteFileAtAnsi(AT_FDCWD, Path);
    }
    ANSI_STRING resolved{};
    NTSTATUS status = GetRealPathAnsi(Path, &resolved);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetRealPathAnsi failed for '%s': %!STATUS!", Path, status);
        }
        return status;
    }
    // O_NOFOLLOW: the path may have been swapped for a link since.
    int fd = OpenNoAtime(AT_FDCWD, resolved.Buffer, O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open directory %s: %!ERRNO!", resolved.Buffer, error);
        RtlFreeAnsiString(&resolved);
        return QvErrnoToStatus(error);
    }
    ULONG nesting = 0;
    status = RemoveDirectoryContents(fd, resolved.Buffer, &nesting);
    if (NT_SUCCESS(status) && rmdir(resolved.Buffer) != 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not remove directory at '%s': %d", resolved.Buffer, error);
        status = QvErrnoToStatus(error);
    }
    RtlFreeAnsiString(&resolved);
    return status;
}

NTSTATUS QvRemoveDirectory(PCUNICODE_STRING Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    Utf8Text path;
    NTSTATUS status = QvPathToUtf8(Path, path.Address());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode filename '%wZ' to UTF-8: %!STATUS!", Path, status);
        return status;
    }
    return QvRemoveDirectoryAnsi(path.Text());
}

// ---- Product-file clean-up --------------------------------------------------------

NTSTATUS DeleteProductFiles(PCUNICODE_STRING Prefix, const UnicodeStringList *Exclusions, ULONG MinimumAgeSeconds,
                            DELETE_PRODUCT_FILES_CALLBACK Callback, PVOID Context, BOOLEAN DryRun)
{
    PUNICODE_STRING root = BuildProductPath(nullptr, nullptr);
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve Velmonquist path");
        return STATUS_UNSUCCESSFUL;
    }
    DIR *directory = nullptr;
    NTSTATUS status = QvOpenDirectory(root, &directory);
    FreeUnicodeString(root);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open Velmonquist directory: %!STATUS!", status);
        return status;
    }

    const ULONG64 now = CurrentSystemTime();
    const ULONG64 minimumAge = static_cast<ULONG64>(MinimumAgeSeconds) * 10000000ull;
    NTSTATUS deleteFailure = STATUS_SUCCESS;
    for (;;) {
        UNICODE_STRING name{};
        status = QvQueryDirectory(directory, &name);
        if (status == STATUS_NO_MORE_FILES) {
            if (!NT_SUCCESS(deleteFailure)) {
                status = deleteFailure;
            } else {
                status = DryRun ? STATUS_DELETE_DRY_RUN : STATUS_SUCCESS;
            }
            break;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not query directory: %!STATUS!", status);
            break;
        }
        if ((Prefix != nullptr && !PrefixUnicodeString(&name, Prefix, TRUE)) ||
            (Exclusions != nullptr && UnicodeStringList::Contains(Exclusions, &name, TRUE))) {
            RtlFreeUnicodeString(&name);
            continue;
        }
        PUNICODE_STRING path = BuildProductPath(nullptr, &name);
        RtlFreeUnicodeString(&name);
        if (path == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get absolute file path");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        ULONG64 modified = 0;
        status = QvGetFileTimes(path, nullptr, &modified, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get file time: %!STATUS!", status);
            FreeUnicodeString(path);
            break;
        }
        const ULONG64 age = now > modified ? now - modified : 0;
        if (age < minimumAge) {
            FreeUnicodeString(path);
            continue;
        }
        NTSTATUS entryStatus = STATUS_DELETE_DRY_RUN;
        if (!DryRun) {
            entryStatus = QvDeleteFile(path);
            if (!NT_SUCCESS(entryStatus)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete '%wZ': %!STATUS!", path, entryStatus);
                deleteFailure = entryStatus;
            }
        }
        if (Callback != nullptr) {
            Callback(Context, DryRun, path, entryStatus);
        }
        FreeUnicodeString(path);
    }
    QvCloseDirectory(directory);
    return status;
}
