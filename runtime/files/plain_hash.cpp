// PlainHash: one read pass of 4096-byte chunks feeds every selected digest.
// The digests come from the hash services that the file subsystem installs;
// nothing here logs file contents.

#define QV_TRACE_FACILITY 7

#include "runtime/files/plain_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

constexpr size_t kChunkSize = 4096;

// Non-blocking, so that a FIFO without a writer cannot hang the open.
int OpenForHashing(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK);
    if (fd < 0 && errno == EPERM) {
        // Only the owner may skip the access-time update.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    return fd;
}

// Only regular files are hashed: a FIFO or device would block or never end,
// and the directories of procfs and sysfs measure 0 bytes, so they would
// "hash" as empty files. The descriptor reads blocking again afterwards.
NTSTATUS CheckRegularFile(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't stat file: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (!S_ISREG(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not a regular file, not hashed (mode 0%o)",
                 static_cast<unsigned>(st.st_mode & S_IFMT));
        return S_ISDIR(st.st_mode) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_FILE_NOT_EXPECTED_TYPE;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't make file blocking: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

} // namespace

PlainHash::PlainHash()
{
    for (Slot &slot : m_Slots) {
        slot = Slot{0, nullptr, nullptr};
    }
}

PlainHash::~PlainHash() { ReleaseSlots(); }

void PlainHash::ReleaseSlots()
{
    for (Slot &slot : m_Slots) {
        if (slot.m_Digest != nullptr) {
            ExFreePoolWithTag(slot.m_Digest, QV_TAG_INLINE_SIZED);
            slot.m_Digest = nullptr;
        }
        if (slot.m_Context == nullptr) {
            break; // slots fill from the first
        }
        ExFreePoolWithTag(slot.m_Context, QV_TAG_OBJECT);
        slot.m_Context = nullptr;
        slot.m_AlgorithmId = 0;
    }
}

void PlainHash::Initialize()
{
    ReleaseSlots();
    for (Slot &slot : m_Slots) {
        slot = Slot{0, nullptr, nullptr};
    }
}

NTSTATUS PlainHash::AddAlgorithm(ULONG algorithmId)
{
    for (Slot &slot : m_Slots) {
        if (slot.m_Context == nullptr) {
            void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(HashContext), QV_TAG_OBJECT);
            if (memory == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PlainHash");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            slot.m_Context = new (memory) HashContext{};
            slot.m_AlgorithmId = static_cast<LONG>(algorithmId);
            return STATUS_SUCCESS;
        }
        if (slot.m_AlgorithmId == static_cast<LONG>(algorithmId)) {
            return STATUS_SUCCESS;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "All hasher slots are full, should never happen!");
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS PlainHash::GetResult(ULONG algorithmId, PSIZED_BUFFER *result)
{
    *result = nullptr;
    const Slot *found = nullptr;
    for (const Slot &slot : m_Slots) {
        if (slot.m_Context != nullptr && slot.m_AlgorithmId == static_cast<LONG>(algorithmId)) {
            found = &slot;
            break;
        }
    }
    if (found == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find hash with alg id %d", static_cast<int>(algorithmId));
        return STATUS_NO_MORE_FILES;
    }
    if (found->m_Digest == nullptr) {
        // Added, but no run has produced this digest.
        QV_TRACE(TRACE_LEVEL_ERROR, "No hash result for alg id %d", static_cast<int>(algorithmId));
        return STATUS_NO_MORE_FILES;
    }
    PSIZED_BUFFER copy = AllocateSizedBuffer(found->m_Digest->Size, NonPagedPool);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate hash buffer!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (found->m_Digest->Size != 0) {
        memcpy(copy->Data, found->m_Digest->Data, found->m_Digest->Size);
    }
    *result = copy;
    return STATUS_SUCCESS;
}

NTSTATUS PlainHash::HashFile(PCUNICODE_STRING path, ULONG hashType, PSIZED_BUFFER *digest)
{
    // UTF-8, as the kernel takes names: any path can be hashed.
    PSTR name = nullptr;
    ULONG length = 0;
    NTSTATUS status = UnicodeStringToUTF8String(&name, &length, path);
    if (NT_SUCCESS(status) && strlen(name) != length) {
        // An embedded NUL would make open() name another file.
        ExFreePoolWithTag(name, QV_TAG_UTF8_TEMP);
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path conversion failure: %!STATUS!", status);
        return status;
    }
    int fd = OpenForHashing(name);
    int error = errno;
    ExFreePoolWithTag(name, QV_TAG_UTF8_TEMP);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open file: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    status = CheckRegularFile(fd);
    if (!NT_SUCCESS(status)) {
        // Nothing of an earlier file may be read back as this path's digest.
        for (Slot &slot : m_Slots) {
            if (slot.m_Digest != nullptr) {
                ExFreePoolWithTag(slot.m_Digest, QV_TAG_INLINE_SIZED);
                slot.m_Digest = nullptr;
            }
        }
        close(fd);
        return status;
    }
    status = HashFileDescriptor(fd, hashType, digest);
    close(fd);
    return status;
}

NTSTATUS PlainHash::HashFileDescriptor(int fd, ULONG hashType, PSIZED_BUFFER *digest)
{
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't seek to end of file %d: %!ERRNO!", fd, errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't reset file %d seek position: %!ERRNO!", fd, errno);
        return STATUS_UNSUCCESSFUL;
    }
    return HashFd(fd, static_cast<ULONG64>(size), hashType, digest);
}

NTSTATUS PlainHash::HashFd(int fd, ULONG64 size, ULONG hashType, PSIZED_BUFFER *digest)
{
    if (hashType != PLAIN_HASH_TYPE_CONTENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad hash type: %x", hashType);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    while (count < PLAIN_HASH_SLOT_COUNT && m_Slots[count].m_Context != nullptr) {
        ++count;
    }
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CalculateFileHash called without adding hash algorithm");
        return STATUS_UNSUCCESSFUL;
    }
    if (digest != nullptr && count > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HashValue parameter not valid with multiple hash algorithms.");
        return STATUS_INVALID_PARAMETER;
    }
    IHashServices *services = QvHashServices();
    if (services == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash services are not installed");
        return STATUS_NOT_SUPPORTED;
    }

    // A run's digests belong to this run only: a failure below must not leave
    // the previous file's digests to be read back as this one's.
    for (ULONG i = 0; i < count; ++i) {
        if (m_Slots[i].m_Digest != nullptr) {
            ExFreePoolWithTag(m_Slots[i].m_Digest, QV_TAG_INLINE_SIZED);
            m_Slots[i].m_Digest = nullptr;
        }
    }

    for (ULONG i = 0; i < count; ++i) {
        NTSTATUS status =
            services->InitHashContext(m_Slots[i].m_Context, static_cast<ULONG>(m_Slots[i].m_AlgorithmId));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize with hash alg %d: %!STATUS!", m_Slots[i].m_AlgorithmId,
                     status);
            return status;
        }
    }

    UCHAR buffer[kChunkSize];
    ULONG64 total = 0;
    while (total < size) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading file: %!ERRNO!", errno);
            return STATUS_INTERNAL_ERROR;
        }
        if (n == 0) {
            break; // the file shrank after it was measured
        }
        SIZED_BUFFER chunk{static_cast<ULONG>(n), buffer};
        for (ULONG i = 0; i < count; ++i) {
            NTSTATUS status = services->UpdateHashContext(m_Slots[i].m_Context, &chunk);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error from hash update: %!STATUS!", status);
                return status;
            }
        }
        total += static_cast<ULONG64>(n);
    }

    for (ULONG i = 0; i < count; ++i) {
        NTSTATUS status = services->FinalizeHashContext(m_Slots[i].m_Context, &m_Slots[i].m_Digest);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't finalize hash: %!STATUS!", status);
            return status;
        }
    }

    if (digest != nullptr) {
        NTSTATUS status = GetResult(static_cast<ULONG>(m_Slots[0].m_AlgorithmId), digest);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get result after successful hash! %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VerifyFileSha256(PCUNICODE_STRING path, const SIZED_BUFFER *expected)
{
    PlainHash hasher;
    NTSTATUS status = hasher.AddAlgorithm(HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add SHA256 to hash algorithms: %!STATUS!", status);
        return status;
    }
    PSIZED_BUFFER digest = nullptr;
    status = hasher.HashFile(path, PLAIN_HASH_TYPE_CONTENT, &digest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't calculate file hash: %!STATUS!", status);
        return status;
    }
    status = STATUS_SUCCESS;
    if (!EqualSizedBuffer(digest, expected)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash doesn't match!");
        status = STATUS_DIGEST_MISMATCH;
    }
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    return status;
}
