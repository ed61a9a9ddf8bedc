#include "runtime/host/os_release.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <atomic>

#include "runtime/files/file.h"
#include "runtime/host/host_facts.h"
#include "runtime/base/trace.h"

namespace {

constexpr const char *DEFAULT_OS_RELEASE_PATH = "/etc/os-release";

std::atomic<const char *> g_OsReleasePath{DEFAULT_OS_RELEASE_PATH};
std::atomic<HostNamespacesJoinedRoutine> g_HostNamespacesJoined{nullptr};

// 0 not computed, 1 false, 2 true.
std::atomic<int> g_HostCosState{0};

// Value buffer and found flag of a recognised key, or nulls.
void LookupKey(OsRelease *record, const char *key, size_t keyLength, char **value, BOOLEAN **found)
{
    struct Row {
        const char *Key;
        char *Value;
        BOOLEAN *Found;
    };
    const Row rows[] = {
        {"ID", record->Id, &record->IdFound},
        {"ID_LIKE", record->IdLike, &record->IdLikeFound},
        {"NAME", record->Name, &record->NameFound},
        {"VERSION_ID", record->VersionId, &record->VersionIdFound},
        {"BUILD_ID", record->BuildId, &record->BuildIdFound},
    };
    *value = nullptr;
    *found = nullptr;
    for (const Row &row : rows) {
        if (strlen(row.Key) == keyLength && memcmp(row.Key, key, keyLength) == 0) {
            *value = row.Value;
            *found = row.Found;
            return;
        }
    }
}

bool AllFound(const OsRelease *record)
{
    return record->IdFound && record->IdLikeFound && record->NameFound && record->VersionIdFound &&
           record->BuildIdFound;
}

// One KEY=value per line. The key runs from the line's start to its first
// '='; the value is the rest of the line, or the text between a leading
// double quote and the next one on that line. Lines without '=' (comments,
// blank lines) are skipped.
NTSTATUS ParseOsReleaseContent(const char *content, size_t length, OsRelease *record)
{
    memset(record, 0, sizeof(*record));
    size_t position = 0;
    while (position < length) {
        const char *line = content + position;
        const size_t remaining = length - position;
        const auto *newline = static_cast<const char *>(memchr(line, '\n', remaining));
        const size_t lineLength = newline != nullptr ? static_cast<size_t>(newline - line) : remaining;
        position += lineLength + 1;

        const auto *equals = static_cast<const char *>(memchr(line, '=', lineLength));
        if (equals == nullptr) {
            continue;
        }
        const char *lineEnd = line + lineLength;
        const char *valueStart = equals + 1;
        const char *valueEnd = lineEnd;
        if (valueStart < lineEnd && *valueStart == '"') {
            ++valueStart;
            const auto *quote = static_cast<const char *>(memchr(valueStart, '"', lineEnd - valueStart));
            if (quote != nullptr) {
                valueEnd = quote;
            }
        }

        char *value = nullptr;
        BOOLEAN *found = nullptr;
        LookupKey(record, line, static_cast<size_t>(equals - line), &value, &found);
        if (value == nullptr) {
            continue;
        }
        const size_t valueLength = static_cast<size_t>(valueEnd - valueStart);
        if (valueLength >= QV_OS_RELEASE_VALUE_SIZE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(value, valueStart, valueLength);
        value[valueLength] = 0;
        *found = TRUE;
        if (AllFound(record)) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

bool OsRelease::IsContainerOptimizedOs() const
{
    if (!IdFound || !NameFound) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ID or NAME field missing from the os-release file");
        return false;
    }
    return strcmp(Id, "cos") == 0 && strcmp(Name, "Container-Optimized OS") == 0;
}

NTSTATUS ReadOsRelease(const char *Path, OsRelease *Record)
{
    if (Path == nullptr || Record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Record, 0, sizeof(*Record));
    char content[QV_OS_RELEASE_MAX_FILE_SIZE + 1];
    ULONG count = 0;
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(Path, QV_FILE_ACCESS_READ, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s': %!STATUS!", Path, status);
    } else {
        ULONG64 size = 0;
        status = QvGetFileSize(fd, &size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "stat of %s failed:%!STATUS!", Path, status);
        } else if (size > QV_OS_RELEASE_MAX_FILE_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "File size exceeds max limit: %lu", static_cast<unsigned long>(size));
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = QvReadFileFully(fd, content, static_cast<ULONG>(sizeof(content)), &count);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file contents: %!STATUS!", status);
            }
        }
        QvCloseFile(fd);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read %s file. %!STATUS!", Path, status);
        return status;
    }

    status = ParseOsReleaseContent(content, count, Record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse %s file content. %!STATUS!", Path, status);
    }
    return status;
}

NTSTATUS ReadSystemOsRelease(OsRelease *Record)
{
    return ReadOsRelease(GetOsReleasePath(), Record);
}

void SetOsReleasePath(const char *Path)
{
    g_OsReleasePath.store(Path != nullptr ? Path : DEFAULT_OS_RELEASE_PATH);
    ResetHostContainerOptimizedOsCache();
}

const char *GetOsReleasePath()
{
    return g_OsReleasePath.load();
}

void SetHostNamespacesJoinedRoutine(HostNamespacesJoinedRoutine Routine)
{
    g_HostNamespacesJoined.store(Routine);
}

bool QueryHostNamespacesJoined()
{
    HostNamespacesJoinedRoutine routine = g_HostNamespacesJoined.load();
    return routine != nullptr && routine();
}

bool IsHostContainerOptimizedOs()
{
    int state = g_HostCosState.load(std::memory_order_acquire);
    if (state != 0) {
        return state == 2;
    }
    bool answer = false;
    if (QueryHostNamespacesJoined()) {
        OsRelease record;
        if (NT_SUCCESS(ReadSystemOsRelease(&record))) {
            answer = record.IsContainerOptimizedOs();
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract os-release content");
        }
    }
    g_HostCosState.store(answer ? 2 : 1, std::memory_order_release);
    return answer;
}

void ResetHostContainerOptimizedOsCache()
{
    g_HostCosState.store(0, std::memory_order_release);
}

NTSTATUS ParseThreePartVersion(const char *Text, ULONG *A, ULONG *B, ULONG *C)
{
    if (Text == nullptr || A == nullptr || B == nullptr || C == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG parts[3] = {0, 0, 0};
    const char *p = Text;
    for (int i = 0; i < 3; ++i) {
        const char *end = p;
        while (isdigit(static_cast<unsigned char>(*end))) {
            ++end;
        }
        const char terminator = i < 2 ? '.' : '\0';
        if (end == p || *end != terminator) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = ParseUint32(p, nullptr, end, &parts[i]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        p = end + 1;
    }
    *A = parts[0];
    *B = parts[1];
    *C = parts[2];
    return STATUS_SUCCESS;
}

bool PlatformAllowsForEachMapElem()
{
    if (!QueryHostNamespacesJoined()) {
        return true;
    }
    OsRelease record;
    if (!NT_SUCCESS(ReadSystemOsRelease(&record))) {
        return false;
    }
    if (!record.IsContainerOptimizedOs()) {
        return true;
    }
    if (!record.VersionIdFound || !record.BuildIdFound) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse GCOS OS release fields");
        return false;
    }
    ULONG milestone = 0;
    if (!NT_SUCCESS(ParseUint32(record.VersionId, nullptr, record.VersionId + strlen(record.VersionId), &milestone))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert GCOS milestone to long: %!ERRNO!", errno != 0 ? errno : EINVAL);
        return false;
    }
    if (milestone > 108) {
        return true;
    }
    if (milestone < 105) {
        return false;
    }
    ULONG build = 0, patch = 0, revision = 0;
    if (!NT_SUCCESS(ParseThreePartVersion(record.BuildId, &build, &patch, &revision))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse GCOS build id");
        return false;
    }
    return build == 17412 && patch >= 535;
}
