#include "runtime/files/canonical_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kRealPathBufferSize = 4096;
static_assert(kRealPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

} // namespace

NTSTATUS QvPathToUtf8(PCUNICODE_STRING Path, PSTR *Utf8)
{
    *Utf8 = nullptr;
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PSTR text = nullptr;
    ULONG length = 0;
    NTSTATUS status = UnicodeStringToUTF8String(&text, &length, Path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (strlen(text) != length) {
        ExFreePoolWithTag(text, QV_TAG_UTF8_TEMP);
        return STATUS_INVALID_PARAMETER;
    }
    *Utf8 = text;
    return STATUS_SUCCESS;
}

NTSTATUS GetRealPathAnsi(PCSTR Path, PANSI_STRING Resolved)
{
    if (Path == nullptr || Resolved == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlFreeAnsiString(Resolved);
    Resolved->Length = 0;
    Resolved->MaximumLength = 0;
    if (!NT_SUCCESS(RtlAllocAnsiString(Resolved, kRealPathBufferSize))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate a buffer for realpath");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (realpath(Path, Resolved->Buffer) == nullptr) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve path %s: %!ERRNO!", Path, error);
        RtlFreeAnsiString(Resolved);
        return QvErrnoToStatus(error);
    }
    Resolved->Length = static_cast<USHORT>(strlen(Resolved->Buffer));
    return STATUS_SUCCESS;
}

NTSTATUS ExpandPath(PCUNICODE_STRING Path, PUNICODE_STRING CanonicalPath)
{
    if (Path == nullptr || CanonicalPath == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlFreeUnicodeString(CanonicalPath);
    *CanonicalPath = {};

    PSTR utf8 = nullptr;
    NTSTATUS status = QvPathToUtf8(Path, &utf8);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert unicode filename '%wZ' to UTF-8: %!STATUS!", Path, status);
        return status;
    }
    ANSI_STRING resolved{};
    status = GetRealPathAnsi(utf8, &resolved);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not expand path '%s': %!STATUS!", utf8, status);
        ExFreePoolWithTag(utf8, QV_TAG_UTF8_TEMP);
        return status;
    }
    ExFreePoolWithTag(utf8, QV_TAG_UTF8_TEMP);

    status = RtlUTF8StringToUnicodeString(CanonicalPath, resolved.Buffer, resolved.Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert UTF8 to Unicode path '%s'. %!STATUS!", resolved.Buffer,
                 status);
        *CanonicalPath = {};
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlFreeAnsiString(&resolved);
    return status;
}
