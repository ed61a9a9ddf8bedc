#include "runtime/files/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/files/canonical_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/text/strings.h"

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

constexpr mode_t kCreateMode = 0640;
constexpr ULONG64 kUnixEpochIn1601 = 116444736000000000ull;
constexpr size_t kCopyBlock = 4096;

// The openat system call itself: the process's exported open wrappers must
// not see the primitives' own descriptors twice.
int SysOpenAt(int directoryFd, PCSTR path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, directoryFd, path, flags, mode));
}

// Holds the UTF-8 form of a UTF-16 path for one call.
class Utf8Path {
public:
    Utf8Path() = default;
    Utf8Path(const Utf8Path &) = delete;
    Utf8Path &operator=(const Utf8Path &) = delete;
    ~Utf8Path()
    {
        if (m_Text != nullptr) {
            ExFreePoolWithTag(m_Text, QV_TAG_UTF8_TEMP);
        }
    }

    // Traces the conversion failure with Message (a format taking %wZ and %!STATUS!).
    NTSTATUS Convert(PCUNICODE_STRING path, const char *message)
    {
        NTSTATUS status = QvPathToUtf8(path, &m_Text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, message, path, status);
        }
        return status;
    }
    PCSTR Text() const { return m_Text; }

private:
    PSTR m_Text = nullptr;
};

constexpr const char *kConvertMessage = "Could not convert unicode filename '%wZ' to UTF-8: %!STATUS!";

} // namespace

ULONG64 QvUnixTimeToSystemTime(LONG64 seconds, LONG64 nanoseconds)
{
    return static_cast<ULONG64>(seconds * 10000000 + nanoseconds / 100) + kUnixEpochIn1601;
}

// ---- Opening and descriptors ------------------------------------------------

NTSTATUS QvOpenFileAtAnsi(int DirectoryFd, PCSTR Path, ULONG Access, ULONG Flags, int *Fd)
{
    if (Fd == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Fd = -1;
    if (Path == nullptr || (Flags & ~QV_FILE_VALID_FLAGS) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    int flags = 0;
    switch (Access) {
    case QV_FILE_ACCESS_READ:
        flags = O_RDONLY | O_NOATIME;
        break;
    case QV_FILE_ACCESS_WRITE:
        flags = O_WRONLY;
        break;
    case QV_FILE_ACCESS_READ_WRITE:
        flags = O_RDWR;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if ((Flags & QV_FILE_TRUNCATE) != 0) {
        if (Access == QV_FILE_ACCESS_READ) {
            return STATUS_ACCESS_DENIED;
        }
        flags |= O_TRUNC;
    }
    if ((Flags & QV_FILE_CREATE) != 0) {
        flags |= O_CREAT;
    }
    if ((Flags & QV_FILE_EXCLUSIVE) != 0) {
        flags |= O_CREAT | O_EXCL;
    }
    if ((Flags & QV_FILE_INHERITABLE) == 0) {
        flags |= O_CLOEXEC;
    }
    if ((Flags & QV_FILE_NO_FOLLOW) != 0) {
        flags |= O_NOFOLLOW;
    }
    if ((Flags & QV_FILE_DIRECTORY) != 0) {
        flags |= O_DIRECTORY;
    }
    if ((Flags & QV_FILE_PATH_ONLY) != 0) {
        flags |= O_PATH;
    }

    int fd = SysOpenAt(DirectoryFd, Path, flags, kCreateMode);
    if (fd < 0 && errno == EPERM && (flags & O_NOATIME) != 0) {
        // Only the owner (or CAP_FOWNER) may skip the access-time update.
        fd = SysOpenAt(DirectoryFd, Path, flags & ~O_NOATIME, kCreateMode);
    }
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) {
            if ((Flags & QV_FILE_QUIET_NOT_FOUND) == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open file %s: %!ERRNO!", Path, error);
            }
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // A /proc file of a process that has just exited answers ESRCH: for a
        // caller that expects files to vanish, as ordinary as ENOENT.
        const bool vanished = error == ESRCH && (Flags & QV_FILE_QUIET_NOT_FOUND) != 0;
        QV_TRACE(vanished ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR, "Couldn't open file %s: %!ERRNO!", Path, error);
        return STATUS_UNSUCCESSFUL;
    }
    if ((Flags & QV_FILE_APPEND_POSITION) != 0 && lseek(fd, 0, SEEK_END) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set file offset: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    *Fd = fd;
    return STATUS_SUCCESS;
}

NTSTATUS QvOpenFileAt(int DirectoryFd, PCUNICODE_STRING Path, ULONG Access, ULONG Flags, int *Fd)
{
    if (Fd != nullptr) {
        *Fd = -1;
    }
    if (Path == nullptr || Fd == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Utf8Path path;
    NTSTATUS status = path.Convert(Path, kConvertMessage);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QvOpenFileAtAnsi(DirectoryFd, path.Text(), Access, Flags, Fd);
}

NTSTATUS QvOpenFileAnsi(PCSTR Path, ULONG Access, ULONG Flags, int *Fd)
{
    return QvOpenFileAtAnsi(AT_FDCWD, Path, Access, Flags, Fd);
}

NTSTATUS QvOpenFile(PCUNICODE_STRING Path, ULONG Access, ULONG Flags, int *Fd)
{
    return QvOpenFileAt(AT_FDCWD, Path, Access, Flags, Fd);
}

NTSTATUS QvCreateFileAnsi(PCSTR Path, int OpenFlags, mode_t Mode, int *Fd)
{
    if (Fd == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Fd = -1;
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const mode_t type = Mode & S_IFMT;
    const int flags = OpenFlags | O_CLOEXEC;
    if (type == 0) {
        int fd = SysOpenAt(AT_FDCWD, Path, flags, Mode);
        if (fd < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        *Fd = fd;
        return STATUS_SUCCESS;
    }

    struct stat st;
    if (stat(Path, &st) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((st.st_mode & S_IFMT) != type) {
        errno = EINVAL;
        return STATUS_FILE_NOT_EXPECTED_TYPE;
    }
    // Non-blocking so that a path swapped for a FIFO or device cannot hang
    // the open; a FIFO itself must open blocking to find its peer.
    const bool addNonBlocking = (flags & O_NONBLOCK) == 0 && type != S_IFIFO;
    int fd = SysOpenAt(AT_FDCWD, Path, addNonBlocking ? (flags | O_NONBLOCK) : flags, Mode & ~S_IFMT);
    if (fd < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // The path may have changed between stat and open: check what was opened.
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return STATUS_UNSUCCESSFUL;
    }
    if ((st.st_mode & S_IFMT) != type) {
        close(fd);
        errno = EINVAL;
        return STATUS_FILE_NOT_EXPECTED_TYPE;
    }
    if (addNonBlocking) {
        int current = fcntl(fd, F_GETFL);
        if (current < 0 || fcntl(fd, F_SETFL, current & ~O_NONBLOCK) < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return STATUS_UNSUCCESSFUL;
        }
    }
    *Fd = fd;
    return STATUS_SUCCESS;
}

NTSTATUS QvCloseFile(int Fd) { return close(Fd) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

NTSTATUS QvGetDirectoryFd(DIR *Directory, int *Fd)
{
    if (Fd == nullptr) {
        return STATUS_INVALID_PARAMETER_2;
    }
    *Fd = -1;
    if (Directory == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    int fd = dirfd(Directory);
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    *Fd = fd;
    return STATUS_SUCCESS;
}

NTSTATUS QvFlushFile(int Fd)
{
    if (fsync(Fd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't fsync: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- Reading and writing ------------------------------------------------------

NTSTATUS QvReadFile(int Fd, void *Buffer, ULONG Size, ULONG *Count)
{
    *Count = 0;
    ssize_t n = read(Fd, Buffer, Size);
    if (n < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *Count = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
}

NTSTATUS QvReadFileAtOffset(int Fd, void *Buffer, ULONG Size, ULONG *Count, const ULONG64 *Offset)
{
    *Count = 0;
    ssize_t n = pread(Fd, Buffer, Size, static_cast<off_t>(*Offset));
    if (n < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (n == 0) {
        return STATUS_END_OF_FILE;
    }
    *Count = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
}

NTSTATUS QvReadFileFully(int Fd, void *Buffer, ULONG64 Length, ULONG64 *Count)
{
    *Count = 0;
    auto *cursor = static_cast<UCHAR *>(Buffer);
    ULONG64 done = 0;
    while (done < Length) {
        ULONG64 chunk = Length - done;
        if (chunk > 0x7FFFF000) {
            chunk = 0x7FFFF000; // the most one read transfers
        }
        ssize_t n = read(Fd, cursor + done, static_cast<size_t>(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from file: %!ERRNO!", errno);
            *Count = done;
            return STATUS_UNSUCCESSFUL;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<ULONG64>(n);
    }
    *Count = done;
    return STATUS_SUCCESS;
}

NTSTATUS QvReadFileFully(int Fd, void *Buffer, ULONG Length, ULONG *Count)
{
    ULONG64 count = 0;
    NTSTATUS status = QvReadFileFully(Fd, Buffer, static_cast<ULONG64>(Length), &count);
    *Count = static_cast<ULONG>(count);
    return status;
}

NTSTATUS QvWriteFile(int Fd, const void *Data, ULONG Length, ULONG *Count)
{
    const auto *cursor = static_cast<const UCHAR *>(Data);
    ULONG done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (done < Length) {
        ssize_t n = write(Fd, cursor + done, Length - done);
        if (n <= 0) {
            // A write that stores nothing would otherwise loop for ever.
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to file: %!ERRNO!", n < 0 ? errno : EIO);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        done += static_cast<ULONG>(n);
    }
    if (Count != nullptr) {
        *Count = done;
    }
    return status;
}

NTSTATUS QvCopyFileData(int SourceFd, int DestinationFd)
{
    UCHAR block[kCopyBlock];
    for (;;) {
        ssize_t n = read(SourceFd, block, sizeof(block));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from file: %!ERRNO!", errno);
            return STATUS_UNSUCCESSFUL;
        }
        if (n == 0) {
            return STATUS_SUCCESS;
        }
        ssize_t written = 0;
        while (written < n) {
            ssize_t w = write(DestinationFd, block + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to file: %!ERRNO!", w < 0 ? errno : EIO);
                return STATUS_COPY_WRITE_FAILED;
            }
            written += w;
        }
    }
}

// ---- Size, position and metadata ----------------------------------------------

NTSTATUS QvGetFileSize(int Fd, ULONG64 *Size)
{
    *Size = 0;
    struct stat st;
    if (fstat(Fd, &st) != 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get file information: %!ERRNO!", error);
        return QvErrnoToStatus(error);
    }
    if (S_ISDIR(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Called QvGetFileSize on directory!!");
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    *Size = static_cast<ULONG64>(st.st_size);
    return STATUS_SUCCESS;
}

NTSTATUS QvGetFileAllocationSize(int Fd, ULONG64 *Size, ULONG64 *AllocatedSize)
{
    if (AllocatedSize != nullptr) {
        *AllocatedSize = 0;
    }
    NTSTATUS status = QvGetFileSize(Fd, Size);
    if (!NT_SUCCESS(status) || AllocatedSize == nullptr) {
        return status;
    }
    struct stat st;
    if (fstat(Fd, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get status of file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 allocated = 0;
    if (st.st_blocks < 0 ||
        __builtin_mul_overflow(static_cast<ULONG64>(st.st_blocks), static_cast<ULONG64>(512), &allocated)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't calculate allocated size - overflow: %!ERRNO!", EOVERFLOW);
        return STATUS_SUCCESS;
    }
    *AllocatedSize = allocated;
    return STATUS_SUCCESS;
}

NTSTATUS QvSetFileSize(int Fd, ULONG64 Size)
{
    if (ftruncate(Fd, static_cast<off_t>(Size)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't truncate or extend file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvGetFilePointer(int Fd, ULONG64 *Position)
{
    off_t position = lseek(Fd, 0, SEEK_CUR);
    if (position < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get file offset: %!ERRNO!", errno);
        *Position = 0;
        return STATUS_UNSUCCESSFUL;
    }
    *Position = static_cast<ULONG64>(position);
    return STATUS_SUCCESS;
}

NTSTATUS QvSetFilePointer(int Fd, LONG64 Offset, ULONG Origin)
{
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (Origin > 2) {
        return STATUS_INVALID_PARAMETER;
    }
    if (lseek(Fd, static_cast<off_t>(Offset), kWhence[Origin]) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set file offset: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvQueryFileInformation(int Fd, QV_FILE_OWNERSHIP *Ownership)
{
    struct stat st;
    if (fstat(Fd, &st) != 0) {
        QvTrace(TRACE_LEVEL_ERROR, 1, nullptr, nullptr, 0, "fstat failed. %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    Ownership->OwnerUserId = st.st_uid;
    Ownership->OwnerGroupId = st.st_gid;
    Ownership->Mode = static_cast<uint16_t>(st.st_mode);
    return STATUS_SUCCESS;
}

NTSTATUS QvSetFileOwnerAndMode(int Fd, const QV_FILE_OWNERSHIP *Ownership)
{
    if (fchown(Fd, Ownership->OwnerUserId, Ownership->OwnerGroupId) != 0) {
        QvTrace(TRACE_LEVEL_ERROR, 1, nullptr, nullptr, 0, "fchown failed. %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (fchmod(Fd, Ownership->Mode) != 0) {
        QvTrace(TRACE_LEVEL_ERROR, 1, nullptr, nullptr, 0, "fchmod failed. %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvGetFileTimesAnsi(PCSTR Path, ULONG64 *AccessTime, ULONG64 *ModificationTime, ULONG64 *ChangeTime)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    struct stat st;
    if (stat(Path, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't stat file %s: %!ERRNO!", Path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (AccessTime != nullptr) {
        *AccessTime = QvUnixTimeToSystemTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    }
    if (ModificationTime != nullptr) {
        *ModificationTime = QvUnixTimeToSystemTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    if (ChangeTime != nullptr) {
        *ChangeTime = QvUnixTimeToSystemTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvGetFileTimes(PCUNICODE_STRING Path, ULONG64 *AccessTime, ULONG64 *ModificationTime,
                        ULONG64 *ChangeTime)
{
    Utf8Path path;
    NTSTATUS status = path.Convert(Path, kConvertMessage);
    if (NT_SUCCESS(status)) {
        status = QvGetFileTimesAnsi(path.Text(), AccessTime, ModificationTime, ChangeTime);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get file times for filename '%wZ': %!STATUS!", Path, status);
    }
    return status;
}

NTSTATUS QvQueryFileTypeAnsi(PCSTR Path, BOOLEAN *IsDirectory, BOOLEAN *IsSymbolicLink)
{
    if (IsSymbolicLink != nullptr) {
        *IsSymbolicLink = FALSE;
    }
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    struct stat st;
    if (stat(Path, &st) != 0) {
        return QvErrnoToStatus(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        *IsDirectory = TRUE;
        return STATUS_SUCCESS;
    }
    if (S_ISREG(st.st_mode)) {
        *IsDirectory = FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_FILE_INVALID;
}

NTSTATUS QvQueryFileType(PCUNICODE_STRING Path, BOOLEAN *IsDirectory, BOOLEAN *IsSymbolicLink)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    Utf8Path path;
    NTSTATUS status = path.Convert(Path, kConvertMessage);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QvQueryFileTypeAnsi(path.Text(), IsDirectory, IsSymbolicLink);
}

// ---- Deleting and renaming ----------------------------------------------------

NTSTATUS QvDeleteFileAtAnsi(int DirectoryFd, PCSTR Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (unlinkat(DirectoryFd, Path, 0) != 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not delete file '%s': %!ERRNO!", Path, error);
        return error == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvDeleteFileAt(int DirectoryFd, PCUNICODE_STRING Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Utf8Path path;
    NTSTATUS status = path.Convert(Path, kConvertMessage);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QvDeleteFileAtAnsi(DirectoryFd, path.Text());
}

NTSTATUS QvDeleteFile(PCUNICODE_STRING Path) { return QvDeleteFileAt(AT_FDCWD, Path); }

NTSTATUS DeleteFileCanonical(PCUNICODE_STRING Path, ULONG Flags)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Flags & QV_DELETE_REQUIRE_CANONICAL) != 0) {
        UNICODE_STRING canonical{};
        NTSTATUS status = ExpandPath(Path, &canonical);
        if (!NT_SUCCESS(status) || canonical.Buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't expand path '%wZ': %!STATUS!", Path, status);
            RtlFreeUnicodeString(&canonical);
            return STATUS_PATH_NOT_EXPANDED;
        }
        const bool same = RtlEqualUnicodeString(&canonical, Path, FALSE);
        RtlFreeUnicodeString(&canonical);
        if (!same) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Found non-canonical path during delete '%wZ'", Path);
            return STATUS_FILE_INVALID;
        }
    }
    NTSTATUS status = QvDeleteFile(Path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not delete '%wZ': %!STATUS!", Path, status);
    }
    return status;
}

namespace {

// Moves Source to Destination only when Destination does not exist, as one
// step, so that a file created there meanwhile is never replaced. Returns 0,
// or -1 with errno (EEXIST when the destination exists).
int RenameNoReplace(PCSTR source, PCSTR destination)
{
    if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return -1;
    }
    // The file system cannot rename without replacing: a hard link is just as
    // exclusive for anything but a directory.
    if (link(source, destination) == 0) {
        if (unlink(source) == 0) {
            return 0;
        }
        int error = errno;
        unlink(destination);
        errno = error;
        return -1;
    }
    if (errno == EEXIST || errno == ENOENT) {
        return -1;
    }
    // No hard links here (or a directory): the best left is to check first.
    struct stat st;
    if (lstat(destination, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) {
        return -1;
    }
    return rename(source, destination);
}

} // namespace

NTSTATUS RenameFile(PCUNICODE_STRING Source, PCUNICODE_STRING Destination, BOOLEAN Replace)
{
    if (Source == nullptr || Destination == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Utf8Path destination;
    NTSTATUS status = destination.Convert(Destination, kConvertMessage);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Utf8Path source;
    status = source.Convert(Source, "Could not convert filename '%wZ' to UTF-8: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int result = Replace ? rename(source.Text(), destination.Text())
                         : RenameNoReplace(source.Text(), destination.Text());
    if (result != 0) {
        int error = errno;
        if (!Replace && error == EEXIST) {
            return STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error renaming file '%s' to '%s;: %!ERRNO!", source.Text(), destination.Text(),
                 error);
        return error == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
