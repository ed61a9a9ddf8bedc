#include "network/containment/rule_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "network/containment/network_rule.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

std::atomic<RuleStoreSeamHook> g_SeamHook{nullptr};

void Seam(const char *name)
{
    if (RuleStoreSeamHook hook = g_SeamHook.load(std::memory_order_acquire)) {
        hook(name);
    }
}

std::string TempPath() { return QvInstallPath(NETWORK_RULE_STORE_TEMP_NAME); }

// Makes a rename or unlink in the install folder durable.
NTSTATUS FlushInstallFolder()
{
    const int fd = open(QvInstallRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to open the store folder: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (fsync(fd) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to fsync the store folder: %!ERRNO!", errno);
        status = STATUS_UNSUCCESSFUL;
    }
    close(fd);
    return status;
}

// pread until length bytes or the end of the file; *got is what was read.
NTSTATUS ReadAt(int fd, ULONG64 offset, void *buffer, ULONG length, ULONG *got)
{
    auto *cursor = static_cast<UCHAR *>(buffer);
    ULONG done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, cursor + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *got = done;
            return STATUS_UNSUCCESSFUL;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<ULONG>(n);
    }
    *got = done;
    return STATUS_SUCCESS;
}

// Reads one u32 at offset; STATUS_END_OF_FILE when fewer than 4 bytes remain.
NTSTATUS ReadWord(int fd, ULONG64 offset, ULONG *value, const char *failure, const char *shortRead)
{
    ULONG got = 0;
    NTSTATUS status = ReadAt(fd, offset, value, sizeof(*value), &got);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, failure, status);
        return status;
    }
    if (got < sizeof(*value)) {
        QV_TRACE(TRACE_LEVEL_WARNING, shortRead, got, sizeof(*value));
        return STATUS_END_OF_FILE;
    }
    return STATUS_SUCCESS;
}

// A file that is not a store is kept for inspection under the .bad name
// (replacing an older one) and reported as corrupt.
NTSTATUS MoveAside(const std::string &path)
{
    QV_TRACE(TRACE_LEVEL_WARNING, "Network containment rule store not found to be sane");
    const std::string bad = NetworkRuleStoreBadPath();
    if (rename(path.c_str(), bad.c_str()) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to move the rule store aside to %s: %!ERRNO!", bad.c_str(), errno);
    } else {
        FlushInstallFolder();
    }
    return STATUS_XZ_FILE_CORRUPT;
}

// The checks that tell a store from anything else. Success leaves *n; a
// content failure gives STATUS_XZ_FILE_CORRUPT, a read failure its status.
NTSTATUS CheckStoreFrame(int fd, ULONG *n)
{
    ULONG64 size = 0;
    NTSTATUS status = QvGetFileSize(fd, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get file size %!STATUS!", status);
        return status;
    }
    if (size < NETWORK_RULE_STORE_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "File size %ld is less than minimum required value %ld", static_cast<long>(size),
                 static_cast<long>(NETWORK_RULE_STORE_MIN_SIZE));
        return STATUS_XZ_FILE_CORRUPT;
    }
    ULONG magic = 0;
    status = ReadWord(fd, 0, &magic, "Failed to read magic header: %!STATUS!\n",
                      "Bytes returned %u less than header magic size %zu\n");
    if (status == STATUS_END_OF_FILE) {
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (magic != NETWORK_RULE_STORE_HEADER_MAGIC) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid header 0x%x", magic);
        return STATUS_XZ_FILE_CORRUPT;
    }
    ULONG version = 0;
    status = ReadWord(fd, 4, &version, "Failed to read store version: %!STATUS!\n",
                      "Bytes returned %u, less than store version size %zu\n");
    if (status == STATUS_END_OF_FILE) {
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((version & 0xFFFF) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid Major version expected %u stored %u\n", 0u, version & 0xFFFF);
        return STATUS_XZ_FILE_CORRUPT;
    }
    status = ReadWord(fd, 8, n, "Failed to read rules from network store: %!STATUS!\n",
                      "Invalid bytes returned from network store: %d\n");
    if (status == STATUS_END_OF_FILE) {
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*n > size - NETWORK_RULE_STORE_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid recordSize %u > fileSize - minFileSize %u\n", *n,
                 static_cast<ULONG>(size - NETWORK_RULE_STORE_MIN_SIZE));
        return STATUS_XZ_FILE_CORRUPT;
    }
    ULONG footer = 0;
    status = ReadWord(fd, size - 4, &footer, "Failed to read magic footer: %!STATUS!\n",
                      "Bytes read %u less than footer magic size %zu\n");
    if (status == STATUS_END_OF_FILE) {
        return STATUS_XZ_FILE_CORRUPT;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (footer != NETWORK_RULE_STORE_FOOTER_MAGIC) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid footer 0x%x", footer);
        return STATUS_XZ_FILE_CORRUPT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteStoreFile(int fd, const void *block, ULONG n)
{
    struct Step {
        const void *Data;
        ULONG Length;
        const char *Failure;
    };
    const ULONG header = NETWORK_RULE_STORE_HEADER_MAGIC;
    const ULONG version = NETWORK_RULE_STORE_VERSION;
    const ULONG footer = NETWORK_RULE_STORE_FOOTER_MAGIC;
    const Step steps[] = {
        {&header, 4, "Failed to write header to store %!STATUS!"},
        {&version, 4, "Failed to write store version %!STATUS!"},
        {&n, 4, "Failed to store BufBytes %!STATUS!"},
        {block, n, "Failed to store Buffer %!STATUS!"},
        {&footer, 4, "Failed to write footer to store %!STATUS!"},
    };
    for (const Step &step : steps) {
        const NTSTATUS status = QvWriteFile(fd, step.Data, step.Length, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, step.Failure, status);
            return status;
        }
    }
    const NTSTATUS status = QvFlushFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to fsync to store %!STATUS!", status);
    }
    return status;
}

} // namespace

std::string NetworkRuleStorePath() { return QvInstallPath(NETWORK_RULE_STORE_NAME); }
std::string NetworkRuleStoreBadPath() { return QvInstallPath(NETWORK_RULE_STORE_BAD_NAME); }

void SetRuleStoreSeamHookForTest(RuleStoreSeamHook hook) { g_SeamHook.store(hook, std::memory_order_release); }

NTSTATUS SaveNetworkContainmentRuleStore(const void *block, ULONG n)
{
    const std::string path = NetworkRuleStorePath();
    if (n == 0) {
        if (unlink(path.c_str()) == 0) {
            FlushInstallFolder();
        }
        return STATUS_INVALID_PARAMETER;
    }
    const std::string temp = TempPath();
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(temp.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_CREATE | QV_FILE_TRUNCATE, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open the rule store for writing: %!STATUS!", status);
        unlink(temp.c_str());
        return status;
    }
    status = WriteStoreFile(fd, block, n);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        unlink(temp.c_str());
        return status;
    }
    Seam("temp-written");
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to replace the rule store: %!ERRNO!", error);
        unlink(temp.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    // The rename is the commit; until the folder is flushed a power loss may
    // bring back the former file, which is whole either way.
    return FlushInstallFolder();
}

NTSTATUS LoadNetworkContainmentRuleStore(void **block, ULONG *n, ULONG *count, ULONG *blockVersion)
{
    *block = nullptr;
    *n = 0;
    *count = 0;
    *blockVersion = NETWORK_RULE_STORE_BLOCK_VERSION;

    const std::string path = NetworkRuleStorePath();
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        // An unreadable store is not an empty one.
        return status;
    }

    ULONG recordSize = 0;
    status = CheckStoreFrame(fd, &recordSize);
    if (!NT_SUCCESS(status)) {
        QvCloseFile(fd);
        return status == STATUS_XZ_FILE_CORRUPT ? MoveAside(path) : status;
    }
    if (recordSize < NETWORK_RULE_BLOCK_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid recordsize %u < %u", recordSize, NETWORK_RULE_BLOCK_HEADER_SIZE);
        QvCloseFile(fd);
        return STATUS_XZ_FILE_CORRUPT;
    }
    auto *data = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, recordSize, QV_TAG_NETWORK_RULE_STORE));
    if (data == nullptr) {
        QvCloseFile(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG got = 0;
    status = ReadAt(fd, 12, data, recordSize, &got);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read data from %s: %!STATUS!\n", path.c_str(), status);
        ExFreePoolWithTag(data, QV_TAG_NETWORK_RULE_STORE);
        return status;
    }
    if (got != recordSize) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invaid bytes read recordSize %u != bytesRead %u", recordSize, got);
        ExFreePoolWithTag(data, QV_TAG_NETWORK_RULE_STORE);
        return STATUS_XZ_FILE_CORRUPT;
    }
    ULONG version = 0;
    ULONG rules = 0;
    std::memcpy(&version, data, 4);
    std::memcpy(&rules, data + 4, 4);
    const ULONG64 expected = ULONG64{rules} * sizeof(NfreIpRule) + NETWORK_RULE_BLOCK_HEADER_SIZE;
    if (expected != recordSize) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid data, bytes read %u != expected %llu", recordSize,
                 static_cast<unsigned long long>(expected));
        ExFreePoolWithTag(data, QV_TAG_NETWORK_RULE_STORE);
        return STATUS_XZ_FILE_CORRUPT;
    }
    *block = data;
    *n = recordSize;
    *count = rules;
    *blockVersion = version;
    return STATUS_SUCCESS;
}

NTSTATUS PersistNetworkContainmentRules(const NfreIpRule *rules, ULONG count)
{
    ULONG n = 0;
    ULONG rulesBytes = 0;
    NTSTATUS status = CheckedRuleBufferSize(count, sizeof(NfreIpRule), NETWORK_RULE_BLOCK_HEADER_SIZE, &n, &rulesBytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate buffer size for persisting %!STATUS!", status);
        return status;
    }
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, n, QV_TAG_NETWORK_RULES));
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer for persisting %u rules: size=%u bytes", count, n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG version = NETWORK_RULE_STORE_BLOCK_VERSION;
    std::memcpy(block, &version, 4);
    std::memcpy(block + 4, &count, 4);
    if (rulesBytes != 0) {
        std::memcpy(block + NETWORK_RULE_BLOCK_HEADER_SIZE, rules, rulesBytes);
    }
    status = SaveNetworkContainmentRuleStore(block, n);
    ExFreePoolWithTag(block, QV_TAG_NETWORK_RULES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to save rules to network contain store %!STATUS!", status);
    }
    return status;
}

NTSTATUS ReadPersistedNetworkContainmentRules(NfreIpRule **rules, ULONG *count)
{
    *rules = nullptr;
    *count = 0;
    void *block = nullptr;
    ULONG n = 0;
    ULONG stored = 0;
    ULONG version = 0;
    NTSTATUS status = LoadNetworkContainmentRuleStore(&block, &n, &stored, &version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load network containment rules %!STATUS!", status);
        return status;
    }
    if (stored == 0) {
        if (block != nullptr) {
            ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
        }
        return STATUS_SUCCESS;
    }
    if (stored > NETWORK_RULE_STORE_MAX_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate rule size for reading persisted rules %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
        return STATUS_INTEGER_OVERFLOW;
    }
    const size_t bytes = size_t{stored} * sizeof(NfreIpRule);
    auto *copy = static_cast<NfreIpRule *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_NETWORK_RULES));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for %u rules: size=%zu bytes", stored, bytes);
        ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, static_cast<const UCHAR *>(block) + NETWORK_RULE_BLOCK_HEADER_SIZE, bytes);
    ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
    *rules = copy;
    *count = stored;
    return STATUS_SUCCESS;
}
