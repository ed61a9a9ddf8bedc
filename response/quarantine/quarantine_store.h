#pragma once
// The quarantine store: a process-wide service with its lock, deletion list
// and deletion thread "quarantine", started by the core start chain. Every
// file it touches outside its own folder is reached through one descriptor of
// its directory (opened refusing links) and acted on relative to it.

#include <string>

#include "response/quarantine/quarantine_format.h"

inline constexpr ULONG QUARANTINE_CALLER_CLASS_ID = 0x4000427;
inline constexpr ULONG QUARANTINE_DELETE_ATTEMPTS = 300;
inline constexpr NTSTATUS QUARANTINE_DELETE_EXHAUSTED = static_cast<NTSTATUS>(0xE0120020);
inline constexpr NTSTATUS STATUS_QUARANTINE_NETWORK_OR_REMOVABLE = static_cast<NTSTATUS>(0xC0000014);
inline constexpr NTSTATUS STATUS_QUARANTINE_READ_ONLY = static_cast<NTSTATUS>(0xC00000A2);

// Where the volume checks look, replaceable by tests (set before
// InitializeQuarantine, never while an operation runs).
struct QuarantineSeams {
    std::string SysDevBlock = "/sys/dev/block";
    std::string Mounts = "/proc/self/mounts";
    // When set, takes the place of fstatfs's file-system magic.
    bool (*FileSystemMagic)(int fd, ULONG64 *magic) = nullptr;
    // Pause between deletion passes: first, then doubled up to the maximum.
    ULONG RetryFirstMs = 100;
    ULONG RetryMaxMs = 2000;
    // Called at named points of an operation ("source-open", "encoded",
    // "release-directory") so tests can change the file system under it.
    void (*Hook)(const char *point) = nullptr;
};
QuarantineSeams &GetQuarantineSeams();

NTSTATUS InitializeQuarantine();
void UninitializeQuarantine();
// The folder of copies and metadata ("" when not initialised).
std::string QuarantineFolderPath();

NTSTATUS QuarantineFile(PCUNICODE_STRING sourcePath, const UCHAR digest[SHA256_DIGEST_SIZE], ULONG callerClassId,
                        QuarantinedFileRecord **record, USHORT *resultCode, const SIZED_BUFFER *attributes);
// digest or minimumAge (100-ns units) may be null.
NTSTATUS GetQuarantinedFiles(const UCHAR *digest, const ULONG64 *minimumAge, QuarantinedFileRecord **list);
NTSTATUS ReleaseQuarantinedFiles(QuarantinedFileRecord *records);
NTSTATUS DeleteQuarantinedFiles(QuarantinedFileRecord *records);
NTSTATUS AllowQuarantinedFiles(QuarantinedFileRecord *records);
NTSTATUS PurgeQuarantinedFiles(QuarantinedFileRecord *records);
NTSTATUS QuarantineValidateSha256AndDeleteFile(PCUNICODE_STRING path, const UCHAR digest[SHA256_DIGEST_SIZE]);

// Volume check of an open source: 0x1000 when it may be quarantined.
NTSTATUS QuarantineCheckVolume(int fd, USHORT *resultCode);
// Entries waiting in the deletion list (for tests and the actor's traces).
ULONG QuarantinePendingDeletions();
