#pragma once
// Status-returning wrappers over the file system calls: open, read, write,
// size, position, ownership, times, delete and rename.

#include <dirent.h>
#include <sys/types.h>

#include "runtime/base/ntstatus.h"

// Open flags of QvOpenFileAtAnsi; any bit outside QV_FILE_VALID_FLAGS is refused.
inline constexpr ULONG QV_FILE_CREATE = 0x1;           // create when missing (mode 0640)
inline constexpr ULONG QV_FILE_TRUNCATE = 0x2;         // only with write access
inline constexpr ULONG QV_FILE_APPEND_POSITION = 0x4;  // position at the end after opening
inline constexpr ULONG QV_FILE_QUIET_NOT_FOUND = 0x200; // ENOENT unlogged, ESRCH (an exited process) at verbose
inline constexpr ULONG QV_FILE_INHERITABLE = 0x400;    // otherwise close-on-exec
inline constexpr ULONG QV_FILE_EXCLUSIVE = 0x800;      // create; fail when it exists
inline constexpr ULONG QV_FILE_NO_FOLLOW = 0x4000;     // final symbolic link not followed
inline constexpr ULONG QV_FILE_DIRECTORY = 0x8000;
inline constexpr ULONG QV_FILE_PATH_ONLY = 0x10000;
inline constexpr ULONG QV_FILE_VALID_FLAGS = 0x1DF3F;

// Access values.
inline constexpr ULONG QV_FILE_ACCESS_READ = 1; // without access-time update
inline constexpr ULONG QV_FILE_ACCESS_WRITE = 2;
inline constexpr ULONG QV_FILE_ACCESS_READ_WRITE = 3;

// DeleteFileCanonical flag: the path must already be canonical.
inline constexpr ULONG QV_DELETE_REQUIRE_CANONICAL = 0x4;

struct QV_FILE_OWNERSHIP {
    uint32_t OwnerUserId;
    uint32_t OwnerGroupId;
    uint16_t Mode;
};

// Unix time as 100-ns units since 1601-01-01 UTC.
ULONG64 QvUnixTimeToSystemTime(LONG64 seconds, LONG64 nanoseconds);

// ---- Opening and descriptors ------------------------------------------------

// Opens with the openat system call itself; *Fd is -1 on failure.
NTSTATUS QvOpenFileAtAnsi(int DirectoryFd, PCSTR Path, ULONG Access, ULONG Flags, int *Fd);
NTSTATUS QvOpenFileAt(int DirectoryFd, PCUNICODE_STRING Path, ULONG Access, ULONG Flags, int *Fd);
NTSTATUS QvOpenFileAnsi(PCSTR Path, ULONG Access, ULONG Flags, int *Fd);
NTSTATUS QvOpenFile(PCUNICODE_STRING Path, ULONG Access, ULONG Flags, int *Fd);

// Opens Path (open(2) flags) only when it is of the file type that Mode names
// (S_IFMT bits); a mode without a type opens plainly. A type mismatch sets
// errno to EINVAL and gives 0xC0000903. Descriptors are close-on-exec.
NTSTATUS QvCreateFileAnsi(PCSTR Path, int OpenFlags, mode_t Mode, int *Fd);

NTSTATUS QvCloseFile(int Fd);
NTSTATUS QvGetDirectoryFd(DIR *Directory, int *Fd);
NTSTATUS QvFlushFile(int Fd);

// ---- Reading and writing ------------------------------------------------------

NTSTATUS QvReadFile(int Fd, void *Buffer, ULONG Size, ULONG *Count);
// pread at *Offset (not advanced); 0 bytes read gives 0xC0000011.
NTSTATUS QvReadFileAtOffset(int Fd, void *Buffer, ULONG Size, ULONG *Count, const ULONG64 *Offset);
// Reads until Length bytes or the end of the file; EINTR is repeated.
NTSTATUS QvReadFileFully(int Fd, void *Buffer, ULONG64 Length, ULONG64 *Count);
NTSTATUS QvReadFileFully(int Fd, void *Buffer, ULONG Length, ULONG *Count);
// Writes every byte; *Count (optional) is the bytes written, also on failure.
NTSTATUS QvWriteFile(int Fd, const void *Data, ULONG Length, ULONG *Count);
// Copies from the current positions to the end of the source.
NTSTATUS QvCopyFileData(int SourceFd, int DestinationFd);

// ---- Size, position and metadata ----------------------------------------------

NTSTATUS QvGetFileSize(int Fd, ULONG64 *Size);
// The allocated size (blocks times 512) is optional.
NTSTATUS QvGetFileAllocationSize(int Fd, ULONG64 *Size, ULONG64 *AllocatedSize);
NTSTATUS QvSetFileSize(int Fd, ULONG64 Size);
NTSTATUS QvGetFilePointer(int Fd, ULONG64 *Position);
// Origin 0 start, 1 current, 2 end.
NTSTATUS QvSetFilePointer(int Fd, LONG64 Offset, ULONG Origin);
NTSTATUS QvQueryFileInformation(int Fd, QV_FILE_OWNERSHIP *Ownership);
NTSTATUS QvSetFileOwnerAndMode(int Fd, const QV_FILE_OWNERSHIP *Ownership);
// Each time is optional.
NTSTATUS QvGetFileTimesAnsi(PCSTR Path, ULONG64 *AccessTime, ULONG64 *ModificationTime, ULONG64 *ChangeTime);
NTSTATUS QvGetFileTimes(PCUNICODE_STRING Path, ULONG64 *AccessTime, ULONG64 *ModificationTime,
                        ULONG64 *ChangeTime);
// Follows links: *IsDirectory tells a directory from a regular file, any other
// type gives 0xC0000098. *IsSymbolicLink (optional) is always FALSE since the
// path is followed.
NTSTATUS QvQueryFileTypeAnsi(PCSTR Path, BOOLEAN *IsDirectory, BOOLEAN *IsSymbolicLink);
NTSTATUS QvQueryFileType(PCUNICODE_STRING Path, BOOLEAN *IsDirectory, BOOLEAN *IsSymbolicLink);

// ---- Deleting and renaming ----------------------------------------------------

NTSTATUS QvDeleteFileAtAnsi(int DirectoryFd, PCSTR Path);
NTSTATUS QvDeleteFileAt(int DirectoryFd, PCUNICODE_STRING Path);
NTSTATUS QvDeleteFile(PCUNICODE_STRING Path);
NTSTATUS DeleteFileCanonical(PCUNICODE_STRING Path, ULONG Flags);
// Without Replace an existing destination gives 0xC0000001 untraced; the check
// and the rename are one atomic step.
NTSTATUS RenameFile(PCUNICODE_STRING Source, PCUNICODE_STRING Destination, BOOLEAN Replace);
