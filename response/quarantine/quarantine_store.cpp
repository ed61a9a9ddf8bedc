// The quarantine store's operations. Sources and release destinations are
// reached through a descriptor of their directory opened with links refused,
// so every check (volume, digest, identity) is made on what is then removed or
// created; a name is unlinked only while it still leads to the inode checked.

#define QV_TRACE_FACILITY 13

#include "response/quarantine/quarantine_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/canonical_path.h"
#include "runtime/files/file.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

struct DeletionEntry {
    LIST_ENTRY Links;
    ULONG RetryCount;
    UCHAR Sha256[SHA256_DIGEST_SIZE];
    UNICODE_STRING Path; // text in the same allocation
};

struct QuarantineGlobals {
    RwLock Lock;
    QV_EVENT_EX WorkEvent;
    QV_EVENT_EX StopEvent;
    LIST_ENTRY Deletions;
    ULONG DeletionCount = 0;
    std::string Folder;
    QV_RUNDOWN_REF Rundown;
    QV_THREAD Thread = 0;
    QV_THREAD_MANAGER Manager = nullptr;
    bool ThreadRunning = false;
};

QuarantineGlobals *g_Quarantine = nullptr;
QuarantineSeams g_Seams;

constexpr ULONG64 kSmb2Magic = 0xFE534D42;
constexpr ULONG64 kCifsMagic = 0xFF534D42;
constexpr ULONG64 kNfsMagic = 0x6969;
constexpr ULONG64 kSmbMagic = 0x517B;

NTSTATUS ErrnoStatus() { return QvErrnoToStatus(errno); }

void Hook(const char *point)
{
    if (g_Seams.Hook != nullptr) {
        g_Seams.Hook(point);
    }
}

// Holds the rundown reference for a scope.
class RundownHold {
public:
    RundownHold()
        : m_Rundown(g_Quarantine != nullptr && QvAcquireRundown(&g_Quarantine->Rundown) ? &g_Quarantine->Rundown
                                                                                        : nullptr)
    {
    }
    ~RundownHold()
    {
        if (m_Rundown != nullptr) {
            QvReleaseRundown(m_Rundown);
        }
    }
    bool Held() const { return m_Rundown != nullptr; }

private:
    QV_RUNDOWN_REF *m_Rundown; // the reference taken, null when none was
};

// A path with an embedded U+0000 is refused: the system calls would act on
// the shorter path before it.
std::string ToUtf8(PCUNICODE_STRING text, NTSTATUS *status)
{
    PSTR converted = nullptr;
    *status = QvPathToUtf8(text, &converted);
    if (!NT_SUCCESS(*status)) {
        return {};
    }
    std::string result(converted);
    ExFreePoolWithTag(converted, QV_TAG_UTF8_TEMP);
    return result;
}

// Absolute, no empty, "." or ".." component, no trailing slash: what
// resolving the path would give back unchanged when no link is on the way.
bool IsLexicallyCanonical(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    if (path.size() == 1) {
        return true;
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The directory of a canonical path, opened with every link refused: the
// descriptor, or -1 with *status.
int OpenDirectoryNoLinks(const std::string &directory, NTSTATUS *status)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, directory.c_str(), &how, sizeof(how)));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link on the way is what resolving would have shown as another path.
        *status = errno == ELOOP                        ? STATUS_FILE_INVALID
                  : errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                                        : ErrnoStatus();
    }
    return fd;
}

// Splits a canonical path into its directory and base name.
NTSTATUS SplitPath(const std::string &path, std::string *directory, std::string *base)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not split file path into basename and directory components \"%s\": %!ERRNO!",
                 path.c_str(), EINVAL);
        return STATUS_UNSUCCESSFUL;
    }
    *directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    *base = path.substr(slash + 1);
    if (base->empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Empty base file component \"%s\"", path.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Removes base from the directory only while it still names the inode of
// `expected` (no link followed). 0xC0000034 when gone or replaced.
NTSTATUS UnlinkSameFile(int directoryFd, const std::string &base, const struct stat &expected)
{
    struct stat now {};
    if (fstatat(directoryFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : ErrnoStatus();
    }
    if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File \"%s\" was replaced, not deleting", base.c_str());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (unlinkat(directoryFd, base.c_str(), 0) != 0) {
        const NTSTATUS status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Error deleting targeted file: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

// An open source: its directory's descriptor, its base name and its own.
struct OpenedFile {
    int DirectoryFd = -1;
    int Fd = -1;
    std::string Base;
    struct stat Stat {};
    ~OpenedFile()
    {
        if (Fd >= 0) {
            close(Fd);
        }
        if (DirectoryFd >= 0) {
            close(DirectoryFd);
        }
    }
};

// Opens a regular file by its canonical path, refusing links anywhere on it.
NTSTATUS OpenSource(const std::string &path, OpenedFile *file)
{
    if (!IsLexicallyCanonical(path)) {
        return STATUS_FILE_INVALID;
    }
    std::string directory;
    NTSTATUS status = SplitPath(path, &directory, &file->Base);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    file->DirectoryFd = OpenDirectoryNoLinks(directory, &status);
    if (file->DirectoryFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open directory \"%s\": %!STATUS!", directory.c_str(), status);
        return status;
    }
    file->Fd = openat(file->DirectoryFd, file->Base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file->Fd < 0) {
        status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : errno == ELOOP ? STATUS_FILE_INVALID : ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open targeted file \"%s\": %!STATUS!", path.c_str(), status);
        return status;
    }
    if (fstat(file->Fd, &file->Stat) != 0) {
        return ErrnoStatus();
    }
    if (!S_ISREG(file->Stat.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Targeted file \"%s\" is not a regular file", path.c_str());
        return STATUS_FILE_INVALID;
    }
    // Blocking reads from here on.
    const int flags = fcntl(file->Fd, F_GETFL);
    if (flags >= 0) {
        (void)fcntl(file->Fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return STATUS_SUCCESS;
}

NTSTATUS HashOpenFile(int fd, UCHAR digest[SHA256_DIGEST_SIZE])
{
    IHashServices *hashes = QvHashServices();
    if (hashes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error configuring FileHash interface: %!STATUS!", STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
    HashContext context{};
    NTSTATUS status = hashes->InitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error configuring FileHash interface: %!STATUS!", status);
        return status;
    }
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, QUARANTINE_CHUNK_SIZE, QV_TAG_QUARANTINE_BUFFER));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, QUARANTINE_CHUNK_SIZE, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            status = n < 0 ? ErrnoStatus() : STATUS_SUCCESS;
            break;
        }
        const SIZED_BUFFER input{static_cast<ULONG>(n), buffer};
        status = hashes->UpdateHashContext(&context, &input);
        if (!NT_SUCCESS(status)) {
            break;
        }
        offset += static_cast<ULONG64>(n);
    }
    ExFreePoolWithTag(buffer, QV_TAG_QUARANTINE_BUFFER);
    if (NT_SUCCESS(status)) {
        status = hashes->FinalizeHashContextInto(&context, digest, SHA256_DIGEST_SIZE);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating the targeted file SHA256: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ValidateAndDeleteOpened(OpenedFile *file, const UCHAR expected[SHA256_DIGEST_SIZE], const UCHAR *knownDigest)
{
    UCHAR digest[SHA256_DIGEST_SIZE];
    if (knownDigest != nullptr) {
        memcpy(digest, knownDigest, SHA256_DIGEST_SIZE);
    } else {
        const NTSTATUS status = HashOpenFile(file->Fd, digest);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (memcmp(digest, expected, SHA256_DIGEST_SIZE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Computed SHA256 is different from the one provided by the detection pipeline. The file has changed.");
        return STATUS_DIGEST_MISMATCH;
    }
    return UnlinkSameFile(file->DirectoryFd, file->Base, file->Stat);
}

bool ReadFirstByte(const std::string &path, bool *exists, char *byte, NTSTATUS *status)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *exists = false;
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        *status = ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open file for reading '%s': %!STATUS!", path.c_str(), *status);
        return false;
    }
    *exists = true;
    const ssize_t n = read(fd, byte, 1);
    close(fd);
    if (n != 1) {
        *status = n < 0 ? ErrnoStatus() : STATUS_END_OF_FILE;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read from file: %!STATUS!", *status);
        return false;
    }
    return true;
}

bool InDeletionList(PCUNICODE_STRING path)
{
    for (LIST_ENTRY *e = g_Quarantine->Deletions.Flink; e != &g_Quarantine->Deletions; e = e->Flink) {
        const auto *entry = CONTAINING_RECORD(e, DeletionEntry, Links);
        if (RtlEqualUnicodeString(&entry->Path, path, TRUE)) {
            return true;
        }
    }
    return false;
}

NTSTATUS QueueDeletion(PCUNICODE_STRING path, const UCHAR digest[SHA256_DIGEST_SIZE])
{
    auto *entry = static_cast<DeletionEntry *>(
        ExAllocatePoolWithTag(0, sizeof(DeletionEntry) + path->Length + 2u, QV_TAG_QUARANTINE_ENTRY));
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate entry for deletion");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->RetryCount = 0;
    memcpy(entry->Sha256, digest, SHA256_DIGEST_SIZE);
    entry->Path.Buffer = reinterpret_cast<PWSTR>(entry + 1);
    entry->Path.Length = path->Length;
    entry->Path.MaximumLength = static_cast<USHORT>(path->Length + 2);
    memcpy(entry->Path.Buffer, path->Buffer, path->Length);
    entry->Path.Buffer[path->Length / 2] = 0;
    InsertTailList(&g_Quarantine->Deletions, &entry->Links);
    ++g_Quarantine->DeletionCount;
    QvSetEventEx(&g_Quarantine->WorkEvent);
    return STATUS_SUCCESS;
}

bool IsGoneOrChanged(NTSTATUS status)
{
    return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
           status == STATUS_FILE_INVALID;
}

// Delete or queue the source that was just copied; its digest was computed
// from the bytes copied.
NTSTATUS DeleteOrQueue(PCUNICODE_STRING path, const UCHAR expected[SHA256_DIGEST_SIZE], OpenedFile *source,
                       const UCHAR computed[SHA256_DIGEST_SIZE], USHORT *resultCode)
{
    if (InDeletionList(path)) {
        *resultCode = QR_ALREADY_QUEUED;
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = ValidateAndDeleteOpened(source, expected, computed);
    if (NT_SUCCESS(status)) {
        *resultCode = QR_QUARANTINED;
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "QuarantineValidateSha256AndDeleteFile status returned: %!STATUS!", status);
    if (IsGoneOrChanged(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File already gone or changed: %!STATUS!", status);
        *resultCode = QR_ALREADY_GONE;
        return STATUS_SUCCESS;
    }
    if (status == STATUS_DELETE_PENDING) {
        *resultCode = QR_DELETE_PENDING;
        return status;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't delete file, attempting to queue: %!STATUS!", status);
    const NTSTATUS queued = QueueDeletion(path, expected);
    if (!NT_SUCCESS(queued)) {
        *resultCode = QR_ENTRY_ALLOCATION;
        return queued;
    }
    *resultCode = QR_QUEUED;
    return STATUS_SUCCESS;
}

void RemoveDeletionEntry(DeletionEntry *entry)
{
    RemoveEntryList(&entry->Links);
    --g_Quarantine->DeletionCount;
    ExFreePoolWithTag(entry, QV_TAG_QUARANTINE_ENTRY);
}

void ReportExhausted(const DeletionEntry *entry, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Tried %d times to delete file but failed", static_cast<int>(entry->RetryCount));
    IErrorManager *errors = GetErrorManager(12000);
    if (errors == nullptr) {
        return;
    }
    const ULONG64 first = static_cast<ULONG64>(entry->Sha256[0]) << 24 | static_cast<ULONG64>(entry->Sha256[1]) << 16 |
                          static_cast<ULONG64>(entry->Sha256[2]) << 8 | entry->Sha256[3];
    const ULONG64 second = static_cast<ULONG64>(entry->Sha256[4]) << 24 | static_cast<ULONG64>(entry->Sha256[5]) << 16 |
                           static_cast<ULONG64>(entry->Sha256[6]) << 8 | entry->Sha256[7];
    (void)errors->ReportError(QUARANTINE_CALLER_CLASS_ID, QUARANTINE_DELETE_EXHAUSTED, 0, 366,
                              static_cast<ULONG>(status), first, second, nullptr);
}

// One attempt per entry under the exclusive lock; true while entries remain.
bool DeletionPass()
{
    QuarantineGlobals *q = g_Quarantine;
    q->Lock.AcquireExclusive();
    LIST_ENTRY *e = q->Deletions.Flink;
    while (e != &q->Deletions) {
        LIST_ENTRY *next = e->Flink;
        auto *entry = CONTAINING_RECORD(e, DeletionEntry, Links);
        const NTSTATUS status = QuarantineValidateSha256AndDeleteFile(&entry->Path, entry->Sha256);
        if (NT_SUCCESS(status) || IsGoneOrChanged(status)) {
            RemoveDeletionEntry(entry);
        } else if (++entry->RetryCount >= QUARANTINE_DELETE_ATTEMPTS) {
            ReportExhausted(entry, status);
            RemoveDeletionEntry(entry);
        }
        e = next;
    }
    const bool remaining = !IsListEmpty(&q->Deletions);
    q->Lock.ReleaseExclusive();
    return remaining;
}

void DeletionThread(void *)
{
    QuarantineGlobals *q = g_Quarantine;
    for (;;) {
        (void)QvWaitForEventEx(&q->WorkEvent, -1);
        QvResetEventEx(&q->WorkEvent);
        // Retries back off with the lock released, so quarantines and reads
        // go on between them; a stop still gets one last pass.
        ULONG pause = g_Seams.RetryFirstMs;
        bool stop = QvIsEventExSet(&q->StopEvent) != 0;
        while (DeletionPass() && !stop) {
            stop = QvWaitForEventEx(&q->StopEvent, static_cast<LONG>(pause)) == STATUS_SUCCESS;
            pause = pause * 2 > g_Seams.RetryMaxMs ? g_Seams.RetryMaxMs : pause * 2;
        }
        if (stop || QvWaitForEventEx(&q->StopEvent, 100) == STATUS_SUCCESS) {
            return;
        }
    }
}

// Opens the quarantine folder, creating it and the folders above (0770).
int OpenFolder(bool create, NTSTATUS *status)
{
    const std::string &folder = g_Quarantine->Folder;
    if (create) {
        for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
            const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
            if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) {
                *status = ErrnoStatus();
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create quarantine directory: %!STATUS!", *status);
                return -1;
            }
            if (slash == std::string::npos) {
                break;
            }
        }
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *status = ErrnoStatus();
    }
    return fd;
}

const char *BaseOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

NTSTATUS RemoveQuarantinedFiles(QuarantinedFileRecord *records, ULONG kind)
{
    RundownHold hold;
    if (!hold.Held()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine API not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS result = STATUS_SUCCESS;
    g_Quarantine->Lock.AcquireExclusive();
    for (QuarantinedFileRecord *r = records; r != nullptr; r = NextQuarantinedFileRecord(records, r)) {
        NTSTATUS status = STATUS_SUCCESS;
        if (kind == QUARANTINE_STATE_DELETED) {
            if (r->State != QUARANTINE_STATE_QUARANTINED) {
                continue;
            }
            USHORT code = QR_COPY_DELETED;
            if (unlink(r->CopyPathUtf8) != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't delete quarantined file: %!STATUS!", ErrnoStatus());
                code = QR_COPY_DELETE_FAILED;
            }
            status = SetQuarantineState(r, QUARANTINE_STATE_DELETED, code, STATUS_SUCCESS, true);
        } else {
            if (unlink(r->MetadataPathUtf8) != 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't delete quarantined metadata file: %!STATUS!", ErrnoStatus());
                continue;
            }
            (void)unlink(r->CopyPathUtf8);
            status = kind == QUARANTINE_STATE_ALLOWED
                         ? SetQuarantineState(r, QUARANTINE_STATE_ALLOWED, QR_ALLOWED, STATUS_SUCCESS, false)
                         : SetQuarantineState(r, QUARANTINE_STATE_PURGED, QR_PURGED, STATUS_SUCCESS, false);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't update quarantine metadata: %!STATUS!", status);
            result = status;
        }
    }
    g_Quarantine->Lock.ReleaseExclusive();
    return result;
}

// Restores one record in state 1 (the lock held exclusively).
NTSTATUS ReleaseOne(QuarantinedFileRecord *r)
{
    NTSTATUS status = STATUS_SUCCESS;
    const std::string path = ToUtf8(&r->FileName, &status);
    if (!NT_SUCCESS(status)) {
        UNICODE_STRING name = r->FileName;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode Filename '%wZ' to UTF-8: %!STATUS!", &name, status);
    }
    std::string directory;
    std::string base;
    int directoryFd = -1;
    if (NT_SUCCESS(status)) {
        status = IsLexicallyCanonical(path) ? SplitPath(path, &directory, &base) : STATUS_NOT_FOUND;
    }
    if (NT_SUCCESS(status)) {
        Hook("release-directory");
        directoryFd = OpenDirectoryNoLinks(directory, &status);
        if (directoryFd < 0 && status == STATUS_FILE_INVALID) {
            status = STATUS_NOT_FOUND;
        }
    }
    if (!NT_SUCCESS(status)) {
        UNICODE_STRING name = r->FileName;
        QV_TRACE(TRACE_LEVEL_ERROR, "Found non-canonical path '%wZ'", &name);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create out file symlink as destination %!STATUS!", status);
        const NTSTATUS set = SetQuarantineState(r, QUARANTINE_STATE_RELEASED, QR_DESTINATION, status, true);
        if (!NT_SUCCESS(set)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set quarantine state %!STATUS!", set);
        }
        return status;
    }
    const int copyFd = open(r->CopyPathUtf8, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (copyFd < 0) {
        status = ErrnoStatus();
        close(directoryFd);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open quarantined file: %!STATUS!", status);
        (void)SetQuarantineState(r, QUARANTINE_STATE_RELEASED, QR_COPY_NOT_OPENED, status, true);
        return status;
    }
    Hook("release-create");
    const int outFd = openat(directoryFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (outFd < 0) {
        status = errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create out file, may exist: %!STATUS!", status);
        close(copyFd);
        close(directoryFd);
        (void)SetQuarantineState(r, QUARANTINE_STATE_RELEASED, QR_DESTINATION, status, true);
        return status;
    }
    if (r->AttributesLength == QUARANTINE_ATTRIBUTES_SIZE) {
        // Owner, group and mode, three little-endian u32 values.
        ULONG values[3];
        memcpy(values, r->Attributes, sizeof(values));
        QV_FILE_OWNERSHIP ownership{};
        ownership.OwnerUserId = values[0];
        ownership.OwnerGroupId = values[1];
        ownership.Mode = static_cast<uint16_t>(values[2] & 07777);
        const NTSTATUS set = QvSetFileOwnerAndMode(outFd, &ownership);
        if (!NT_SUCCESS(set)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set file attributes in quarantine release: %!STATUS!", set);
        }
    }
    USHORT code = 0;
    status = DecodeQuarantinedFile(copyFd, outFd, &code);
    struct stat created {};
    const bool stated = fstat(outFd, &created) == 0;
    close(copyFd);
    close(outFd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't decode file: %!STATUS!", status);
        const NTSTATUS cleaned = stated ? UnlinkSameFile(directoryFd, base, created) : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(cleaned)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't clean up file: %!STATUS!", cleaned);
        }
        close(directoryFd);
        return status;
    }
    close(directoryFd);
    NTSTATUS result = STATUS_SUCCESS;
    if (unlink(r->CopyPathUtf8) != 0) {
        result = ErrnoStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't delete file after release: %!STATUS!", result);
    }
    const NTSTATUS set = SetQuarantineState(r, QUARANTINE_STATE_RELEASED, code, STATUS_SUCCESS, true);
    if (!NT_SUCCESS(set)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set quarantine state: %!STATUS!", set);
        result = set;
    }
    return result;
}

} // namespace

QuarantineSeams &GetQuarantineSeams() { return g_Seams; }

std::string QuarantineFolderPath() { return g_Quarantine != nullptr ? g_Quarantine->Folder : std::string(); }

NTSTATUS InitializeQuarantine()
{
    if (g_Quarantine != nullptr) {
        return STATUS_SUCCESS;
    }
    auto *q = new (QvNonPaged, QV_TAG_QUARANTINE_ENTRY) QuarantineGlobals();
    if (q == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate quarantine globals");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto undo = [q](NTSTATUS status) {
        QvCloseEventEx(&q->WorkEvent);
        QvCloseEventEx(&q->StopEvent);
        if (q->Manager != nullptr) {
            QvDestroyThreadManager(q->Manager);
        }
        q->Lock.Destroy();
        g_Quarantine = nullptr;
        q->~QuarantineGlobals();
        ExFreePoolWithTag(q, QV_TAG_QUARANTINE_ENTRY);
        return status;
    };
    NTSTATUS status = q->Lock.Initialize();
    if (NT_SUCCESS(status)) {
        status = QvInitializeEventEx(&q->WorkEvent, QV_EVENT_EX_MANUAL_RESET, FALSE);
    }
    if (NT_SUCCESS(status)) {
        status = QvInitializeEventEx(&q->StopEvent, QV_EVENT_EX_MANUAL_RESET, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        return undo(status);
    }
    InitializeListHead(&q->Deletions);
    q->Folder = QvInstallPath(QUARANTINE_FOLDER_NAME);
    while (q->Folder.size() > 1 && q->Folder.back() == '/') {
        q->Folder.pop_back();
    }
    if (q->Folder.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get quarantine folder!");
        return undo(STATUS_INSUFFICIENT_RESOURCES);
    }
    g_Quarantine = q;
    QvInitializeRundown(&q->Rundown);
    status = QvCreateThreadManager(&q->Manager);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No thread manager available");
        return undo(status);
    }
    status = QvCreateThread(&q->Thread, "quarantine", q->Manager, DeletionThread, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't start deletion thread: %!STATUS!", status);
        return undo(status);
    }
    q->ThreadRunning = true;
    return STATUS_SUCCESS;
}

void UninitializeQuarantine()
{
    QuarantineGlobals *q = g_Quarantine;
    if (q == nullptr) {
        return;
    }
    QvWaitForRundown(&q->Rundown);
    if (q->ThreadRunning) {
        QvSetEventEx(&q->StopEvent);
        QvSetEventEx(&q->WorkEvent);
        QvWaitForThread(&q->Thread, q->Manager);
        q->ThreadRunning = false;
    }
    while (!IsListEmpty(&q->Deletions)) {
        RemoveDeletionEntry(CONTAINING_RECORD(q->Deletions.Flink, DeletionEntry, Links));
    }
    QvDestroyThreadManager(q->Manager);
    QvCloseEventEx(&q->WorkEvent);
    QvCloseEventEx(&q->StopEvent);
    q->Lock.Destroy();
    g_Quarantine = nullptr;
    q->~QuarantineGlobals();
    ExFreePoolWithTag(q, QV_TAG_QUARANTINE_ENTRY);
}

ULONG QuarantinePendingDeletions()
{
    RundownHold hold;
    if (!hold.Held()) {
        return 0;
    }
    g_Quarantine->Lock.AcquireShared();
    const ULONG count = g_Quarantine->DeletionCount;
    g_Quarantine->Lock.ReleaseShared();
    return count;
}

NTSTATUS QuarantineCheckVolume(int fd, USHORT *resultCode)
{
    ULONG64 magic = 0;
    if (g_Seams.FileSystemMagic != nullptr) {
        if (!g_Seams.FileSystemMagic(fd, &magic)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file statfs");
            *resultCode = QR_VOLUME_CHECK;
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        struct statfs fs {};
        if (fstatfs(fd, &fs) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file statfs");
            *resultCode = QR_VOLUME_CHECK;
            return STATUS_UNSUCCESSFUL;
        }
        magic = static_cast<ULONG64>(static_cast<ULONG>(fs.f_type));
    }
    if (magic == kSmb2Magic || magic == kCifsMagic || magic == kNfsMagic || magic == kSmbMagic) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Volume is networked, not quarantining");
        *resultCode = QR_REMOVABLE_OR_NETWORK;
        return STATUS_QUARANTINE_NETWORK_OR_REMOVABLE;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file stat");
        *resultCode = QR_VOLUME_CHECK;
        return STATUS_UNSUCCESSFUL;
    }
    const unsigned major = ::major(st.st_dev);
    const unsigned minor = ::minor(st.st_dev);
    // The device itself, then the whole disk of a partition.
    const std::string device = g_Seams.SysDevBlock + "/" + std::to_string(major) + ":" + std::to_string(minor);
    for (const std::string &path : {device + "/removable", device + "/../removable"}) {
        if (path.size() >= 4096) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Logical device removable path QvSnprintf failed: %!STATUS!",
                     STATUS_BUFFER_TOO_SMALL);
            *resultCode = QR_VOLUME_CHECK;
            return STATUS_BUFFER_TOO_SMALL;
        }
        bool exists = false;
        char byte = 0;
        NTSTATUS status = STATUS_SUCCESS;
        if (!ReadFirstByte(path, &exists, &byte, &status)) {
            *resultCode = QR_VOLUME_CHECK;
            return status;
        }
        if (exists) {
            if (byte != '0') {
                QV_TRACE(TRACE_LEVEL_WARNING, "Volume is removable, not quarantining");
                *resultCode = QR_REMOVABLE_OR_NETWORK;
                return STATUS_QUARANTINE_NETWORK_OR_REMOVABLE;
            }
            break;
        }
    }
    char link[512];
    char target[4096];
    int n = snprintf(link, sizeof(link), "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(link)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed");
        *resultCode = QR_VOLUME_CHECK;
        return STATUS_UNSUCCESSFUL;
    }
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't readlink '%s': %!ERRNO!", link, errno);
        *resultCode = QR_VOLUME_CHECK;
        return STATUS_UNSUCCESSFUL;
    }
    target[length] = 0;
    FILE *mounts = setmntent(g_Seams.Mounts.c_str(), "r");
    if (mounts == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get mounts info FILE pointer: %!ERRNO!", errno);
        *resultCode = QR_VOLUME_CHECK;
        return STATUS_UNSUCCESSFUL;
    }
    char buffer[8192];
    mntent entry{};
    size_t longest = 0;
    bool readOnly = false;
    while (getmntent_r(mounts, &entry, buffer, sizeof(buffer)) != nullptr) {
        const size_t dirLength = strlen(entry.mnt_dir);
        // A mount point covers the path when it is the path or a leading
        // folder of it ("/a" covers "/a/b", not "/ab").
        const bool covers = strncmp(target, entry.mnt_dir, dirLength) == 0 &&
                            (target[dirLength] == '/' || target[dirLength] == 0 ||
                             (dirLength > 0 && entry.mnt_dir[dirLength - 1] == '/'));
        if (covers && dirLength >= longest) {
            longest = dirLength;
            readOnly = hasmntopt(&entry, "ro") != nullptr;
        }
    }
    endmntent(mounts);
    if (readOnly) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Volume is read-only, not quarantining");
        *resultCode = QR_READ_ONLY;
        return STATUS_QUARANTINE_READ_ONLY;
    }
    *resultCode = QR_QUARANTINED;
    return STATUS_SUCCESS;
}

NTSTATUS QuarantineValidateSha256AndDeleteFile(PCUNICODE_STRING path, const UCHAR digest[SHA256_DIGEST_SIZE])
{
    NTSTATUS status = STATUS_SUCCESS;
    const std::string text = ToUtf8(path, &status);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode Filename '%wZ' to UTF-8: %!STATUS!", path, status);
        return status;
    }
    if (!IsLexicallyCanonical(text)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Found non-canonical path during safe delete '%wZ'", path);
        return STATUS_FILE_INVALID;
    }
    OpenedFile file;
    status = OpenSource(text, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ValidateAndDeleteOpened(&file, digest, nullptr);
}

NTSTATUS QuarantineFile(PCUNICODE_STRING sourcePath, const UCHAR digest[SHA256_DIGEST_SIZE], ULONG callerClassId,
                        QuarantinedFileRecord **record, USHORT *resultCode, const SIZED_BUFFER *attributes)
{
    (void)callerClassId;
    *record = nullptr;
    *resultCode = 0;
    RundownHold hold;
    if (!hold.Held()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine API not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    QuarantinedFileRecord *r =
        CreateQuarantinedFileRecord(g_Quarantine->Folder, sourcePath, digest, attributes, nullptr, nullptr);
    if (r == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate QuarantineInfo");
        *resultCode = QR_RECORD_ALLOCATION;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const int folderFd = OpenFolder(true, &status);
    g_Quarantine->Lock.AcquireExclusive();
    USHORT code = QR_QUARANTINED;
    OpenedFile source;
    UCHAR computed[SHA256_DIGEST_SIZE] = {};
    auto fail = [&](USHORT failure, NTSTATUS failed) {
        code = failure;
        status = failed;
    };
    if (folderFd < 0) {
        fail(QR_FOLDER_NOT_CREATED, status);
    } else {
        r->QuarantineTime = QuarantineSystemTime();
        status = SetQuarantineState(r, QUARANTINE_STATE_PENDING, 0, STATUS_SUCCESS, true);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set quarantine state: %!STATUS!", status);
            fail(QR_INITIAL_STATE, status);
        }
    }
    std::string sourceText;
    if (NT_SUCCESS(status)) {
        sourceText = ToUtf8(sourcePath, &status);
        if (NT_SUCCESS(status)) {
            status = OpenSource(sourceText, &source);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open input file for quarantine: %!STATUS!", status);
            fail(QR_SOURCE_NOT_OPENED, status);
        }
    }
    if (NT_SUCCESS(status)) {
        Hook("source-open");
        USHORT volume = 0;
        status = QuarantineCheckVolume(source.Fd, &volume);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "File not safe for quarantine: %!STATUS!", status);
            fail(volume, status);
        }
    }
    if (NT_SUCCESS(status)) {
        const int copyFd =
            openat(folderFd, BaseOf(r->CopyPathUtf8), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (copyFd < 0) {
            status = ErrnoStatus();
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open output file for quarantine: %!STATUS!", status);
            fail(QR_COPY_NOT_CREATED, status);
        } else {
            HashContext context{};
            USHORT encoded = 0;
            status = EncodeQuarantineFile(source.Fd, copyFd, &encoded, &context, computed);
            close(copyFd);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't encode quarantine file: %!STATUS!", status);
                fail(encoded, status);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        Hook("encoded");
        USHORT deleted = 0;
        status = DeleteOrQueue(sourcePath, digest, &source, computed, &deleted);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't delete or queue for delete: %!STATUS!", status);
            fail(deleted, status);
        } else {
            code = deleted;
            status = SetQuarantineState(r, QUARANTINE_STATE_QUARANTINED, code, STATUS_SUCCESS, true);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't update quarantine state: %!STATUS!", status);
                fail(QR_FINAL_STATE, status);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        const NTSTATUS set = SetQuarantineState(r, QUARANTINE_STATE_FAILED, code, status, true);
        if (!NT_SUCCESS(set)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't update quarantine state on failed quarantine: %!STATUS!", set);
        }
        FreeQuarantinedFileRecord(r);
        r = nullptr;
    }
    g_Quarantine->Lock.ReleaseExclusive();
    if (folderFd >= 0) {
        close(folderFd);
    }
    *resultCode = code;
    *record = r;
    return status;
}

NTSTATUS GetQuarantinedFiles(const UCHAR *digest, const ULONG64 *minimumAge, QuarantinedFileRecord **list)
{
    *list = nullptr;
    RundownHold hold;
    if (!hold.Held()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine API not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    g_Quarantine->Lock.AcquireShared();
    NTSTATUS status = STATUS_SUCCESS;
    const int folderFd = OpenFolder(false, &status);
    DIR *folder = folderFd >= 0 ? fdopendir(folderFd) : nullptr;
    if (folder == nullptr) {
        if (folderFd >= 0) {
            close(folderFd);
        }
        g_Quarantine->Lock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open directory for listing: %!STATUS!", status);
        return STATUS_NOT_FOUND;
    }
    const ULONG64 now = QuarantineSystemTime();
    QuarantinedFileRecord *result = nullptr;
    status = STATUS_SUCCESS;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) {
                status = ErrnoStatus();
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get directory listing: %!STATUS!", status);
            }
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        QuarantinedFileRecord *record = nullptr;
        NTSTATUS read = fd < 0 ? ErrnoStatus() : STATUS_SUCCESS;
        if (fd >= 0) {
            struct stat st {};
            read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                       ? ReadQuarantineMetadataFd(g_Quarantine->Folder, fd, &record)
                       : STATUS_FILE_INVALID;
            close(fd);
        }
        if (!NT_SUCCESS(read)) {
            if (read != STATUS_INVALID_PARAMETER_1) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't read quarantine metadata, skipping: %!STATUS!", read);
            }
            continue;
        }
        const bool digestMatches = digest == nullptr || memcmp(record->Sha256.Data, digest, SHA256_DIGEST_SIZE) == 0;
        const bool oldEnough = minimumAge == nullptr ||
                               (now > record->QuarantineTime && now - record->QuarantineTime > *minimumAge);
        if (digestMatches && oldEnough) {
            AppendQuarantinedFileRecord(&result, record);
        } else {
            FreeQuarantinedFileRecord(record);
        }
    }
    if (closedir(folder) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to close directory: %!STATUS!", ErrnoStatus());
    }
    g_Quarantine->Lock.ReleaseShared();
    if (!NT_SUCCESS(status)) {
        FreeQuarantinedFileList(result);
        return status;
    }
    *list = result;
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseQuarantinedFiles(QuarantinedFileRecord *records)
{
    RundownHold hold;
    if (!hold.Held()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Quarantine API not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (QuarantinedFileRecord *r = records; r != nullptr; r = NextQuarantinedFileRecord(records, r)) {
        if (r->State != QUARANTINE_STATE_QUARANTINED) {
            continue;
        }
        g_Quarantine->Lock.AcquireExclusive();
        const NTSTATUS status = ReleaseOne(r);
        g_Quarantine->Lock.ReleaseExclusive();
        if (!NT_SUCCESS(status)) {
            result = status;
        }
    }
    return result;
}

NTSTATUS DeleteQuarantinedFiles(QuarantinedFileRecord *records)
{
    return RemoveQuarantinedFiles(records, QUARANTINE_STATE_DELETED);
}

NTSTATUS AllowQuarantinedFiles(QuarantinedFileRecord *records)
{
    return RemoveQuarantinedFiles(records, QUARANTINE_STATE_ALLOWED);
}

NTSTATUS PurgeQuarantinedFiles(QuarantinedFileRecord *records)
{
    return RemoveQuarantinedFiles(records, QUARANTINE_STATE_PURGED);
}
