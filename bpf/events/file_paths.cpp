// Path TLVs of the file-system records. Every read is bounded by the TLV's
// length, never by a NUL alone: the values come from the ring buffers.

#include "bpf/events/file_paths.h"

#include <cstring>

#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

constexpr char kTruncated[] = " (truncated)";
constexpr char kDeleted[] = " (deleted)";

// An absolute path with its NUL: at least "/" and the NUL.
bool IsAbsoluteValue(const char *value, ULONG64 length)
{
    return length >= 2 && value[length - 1] == '\0' && value[0] == '/';
}

} // namespace

LONG NormalizePath(const char *path, ULONG64 length, char *buffer)
{
    if (length == 0 || path[0] != '/') {
        return -1;
    }
    ULONG64 out = 0;
    ULONG64 at = 0;
    while (at < length && path[at] != '\0') {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        ULONG64 end = at;
        while (end < length && path[end] != '\0' && path[end] != '/') {
            ++end;
        }
        const ULONG64 size = end - at;
        if (size == 1 && path[at] == '.') {
            // "." names the directory itself.
        } else if (size == 2 && path[at] == '.' && path[at + 1] == '.') {
            // Back to the last '/' written; "/" stays.
            while (out > 0) {
                --out;
                if (buffer[out] == '/') {
                    break;
                }
            }
        } else {
            if (out + size + 2 > FS_PATH_BUFFER_SIZE) {
                return -1;
            }
            buffer[out] = '/';
            memcpy(buffer + out + 1, path + at, size);
            out += size + 1;
        }
        at = end;
    }
    if (out == 0) {
        buffer[0] = '/';
        buffer[1] = '\0';
        return 2;
    }
    buffer[out] = '\0';
    return static_cast<LONG>(out + 1);
}

NTSTATUS BuildEventPath(const char *path, ULONG64 length, const char *root, bool truncated, bool deleted, char **out)
{
    char normalized[FS_PATH_BUFFER_SIZE];
    LONG size = -1;
    if (length != 0 && path[0] == '/') {
        size = NormalizePath(path, length, normalized);
    } else {
        char joined[FS_PATH_BUFFER_SIZE];
        ULONG count = 0;
        const int shown = static_cast<int>(length);
        const NTSTATUS status = QvSnprintf(&count, joined, sizeof(joined), "%s/%.*s", root != nullptr ? root : "",
                                           shown, path != nullptr ? path : "");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        size = NormalizePath(joined, count, normalized);
    }
    if (size < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const char *suffix = truncated ? kTruncated : (deleted ? kDeleted : "");
    const size_t total = static_cast<size_t>(size) + strlen(suffix);
    FreeEventPath(*out);
    *out = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, total, QV_TAG_FS_EVENT_PATH));
    if (*out == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(*out, normalized, static_cast<size_t>(size) - 1);
    memcpy(*out + size - 1, suffix, strlen(suffix) + 1);
    return STATUS_SUCCESS;
}

NTSTATUS GetTlvAbsolutePath(const UCHAR **cursor, bool truncated, bool deleted, char **out, ULONG64 *remaining)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    const NTSTATUS status = ReadExpectedTlv(TLV_FS_PATH, cursor, &length, &value, remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *text = static_cast<const char *>(value);
    if (!IsAbsoluteValue(text, length)) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    return BuildEventPath(text, length - 1, nullptr, truncated, deleted, out);
}

NTSTATUS GetTlvChrootPath(const UCHAR **cursor, bool truncated, bool deleted, char **out, ULONG64 *remaining)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_FS_PATH, cursor, &length, &value, remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *text = static_cast<const char *>(value);
    if (!IsAbsoluteValue(text, length)) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    USHORT nextType = 0;
    if (*remaining >= sizeof(tlv_t)) {
        memcpy(&nextType, *cursor, sizeof(nextType));
    }
    if (*remaining < sizeof(tlv_t) || nextType != TLV_FS_PATH) {
        return BuildEventPath(text, length - 1, nullptr, truncated, deleted, out);
    }
    ULONG64 rootLength = 0;
    const void *rootValue = nullptr;
    status = ReadExpectedTlv(TLV_FS_PATH, cursor, &rootLength, &rootValue, remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *root = static_cast<const char *>(rootValue);
    if (rootLength <= 2 || !IsAbsoluteValue(root, rootLength)) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    // The path is resolved on its own first: ".." stops at the process's
    // root as it does in the kernel, and never climbs out of it; "//name"
    // is one more way to say "/name", inside the root too.
    char inside[FS_PATH_BUFFER_SIZE];
    const LONG size = NormalizePath(text, length - 1, inside);
    if (size < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return BuildEventPath(inside + 1, static_cast<ULONG64>(size) - 2, root, truncated, deleted, out);
}

void FreeEventPath(char *path)
{
    if (path != nullptr) {
        ExFreePoolWithTag(path, QV_TAG_FS_EVENT_PATH);
    }
}
