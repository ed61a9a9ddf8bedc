#include "runtime/base/status.h"

#include <cerrno>
#include <cstdio>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr NTSTATUS kErrnoTable[41] = {
    STATUS_SUCCESS,               // 0
    STATUS_ACCESS_DENIED,         // 1 EPERM
    STATUS_OBJECT_NAME_NOT_FOUND, // 2 ENOENT
    STATUS_UNSUCCESSFUL,          // 3
    STATUS_UNSUCCESSFUL,          // 4
    STATUS_UNSUCCESSFUL,          // 5
    STATUS_UNSUCCESSFUL,          // 6
    STATUS_UNSUCCESSFUL,          // 7
    STATUS_UNSUCCESSFUL,          // 8
    STATUS_FILE_INVALID,          // 9 EBADF
    STATUS_UNSUCCESSFUL,          // 10
    STATUS_UNSUCCESSFUL,          // 11
    STATUS_UNSUCCESSFUL,          // 12 ENOMEM is not special
    STATUS_ACCESS_DENIED,         // 13 EACCES
    STATUS_UNSUCCESSFUL,          // 14
    STATUS_UNSUCCESSFUL,          // 15
    STATUS_UNSUCCESSFUL,          // 16
    STATUS_UNSUCCESSFUL,          // 17
    STATUS_UNSUCCESSFUL,          // 18
    STATUS_UNSUCCESSFUL,          // 19
    STATUS_NOT_A_DIRECTORY,       // 20 ENOTDIR
    STATUS_FILE_IS_A_DIRECTORY,   // 21 EISDIR
    STATUS_UNSUCCESSFUL,          // 22
    STATUS_UNSUCCESSFUL,          // 23
    STATUS_TOO_MANY_OPENED_FILES, // 24 EMFILE
    STATUS_UNSUCCESSFUL,          // 25
    STATUS_UNSUCCESSFUL,          // 26
    STATUS_UNSUCCESSFUL,          // 27
    STATUS_UNSUCCESSFUL,          // 28
    STATUS_UNSUCCESSFUL,          // 29
    STATUS_UNSUCCESSFUL,          // 30
    STATUS_UNSUCCESSFUL,          // 31
    STATUS_UNSUCCESSFUL,          // 32
    STATUS_UNSUCCESSFUL,          // 33
    STATUS_UNSUCCESSFUL,          // 34
    STATUS_UNSUCCESSFUL,          // 35
    STATUS_NAME_TOO_LONG,         // 36 ENAMETOOLONG
    STATUS_UNSUCCESSFUL,          // 37
    STATUS_UNSUCCESSFUL,          // 38
    STATUS_UNSUCCESSFUL,          // 39
    STATUS_NAME_TOO_LONG,         // 40 ELOOP
};

} // namespace

NTSTATUS QvErrnoToStatus(int error)
{
    auto index = static_cast<unsigned>(error);
    if (index >= sizeof(kErrnoTable) / sizeof(kErrnoTable[0])) {
        return STATUS_UNSUCCESSFUL;
    }
    return kErrnoTable[index];
}

NTSTATUS QvVSnprintf(ULONG *count, char *buffer, ULONG size, const char *format, va_list args)
{
    int result = vsnprintf(buffer, size, format, args);
    if (result < 0) {
        *count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (static_cast<ULONG>(result) < size) {
        *count = static_cast<ULONG>(result);
        return STATUS_SUCCESS;
    }
    *count = size - 1;
    return STATUS_BUFFER_OVERFLOW;
}

NTSTATUS QvSnprintf(ULONG *count, char *buffer, ULONG size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS status = QvVSnprintf(count, buffer, size, format, args);
    va_end(args);
    return status;
}

namespace {

template <typename T>
RTL_GENERIC_COMPARE_RESULTS CompareKeys(const void *a, const void *b)
{
    T left = *static_cast<const T *>(a);
    T right = *static_cast<const T *>(b);
    if (left < right) {
        return GenericLessThan;
    }
    return left > right ? GenericGreaterThan : GenericEqual;
}

} // namespace

RTL_GENERIC_COMPARE_RESULTS CompareUInt16Keys(const void *a, const void *b) { return CompareKeys<uint16_t>(a, b); }

RTL_GENERIC_COMPARE_RESULTS CompareUInt32Keys(const void *a, const void *b) { return CompareKeys<uint32_t>(a, b); }

void IncrementCounter(ULONG *counter) { ++*counter; }

bool CheckBufferRange(const void *bufferStart, const void *bufferEnd, const void *p, size_t length)
{
    if (bufferStart == nullptr) {
        return false;
    }
    auto start = reinterpret_cast<uintptr_t>(bufferStart);
    auto end = reinterpret_cast<uintptr_t>(bufferEnd);
    auto at = reinterpret_cast<uintptr_t>(p);
    if (end < at || at < start) {
        return true;
    }
    return end - at < length;
}

bool CheckArrayInBuffer(const void *bufferStart, const void *bufferEnd, const void *p, size_t elementSize,
                        size_t count)
{
    size_t length = 0;
    if (__builtin_mul_overflow(elementSize, count, &length)) {
        return true;
    }
    return CheckBufferRange(bufferStart, bufferEnd, p, length);
}

NTSTATUS QvGetCacheAlignedElementLength(ULONG length, ULONG *out)
{
    if (length >= 0xFFFFFFC1u) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongULongAdd failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *out = (length + (QV_CACHE_LINE - 1)) & ~(QV_CACHE_LINE - 1);
    return STATUS_SUCCESS;
}

NTSTATUS QvGetCacheAlignedArrayLength(ULONG elementLength, ULONG count, ULONG *out)
{
    ULONG rounded = 0;
    NTSTATUS status = QvGetCacheAlignedElementLength(elementLength, &rounded);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvGetCacheAlignedElementLength failed:%!STATUS!", status);
        return status;
    }
    ULONG64 product = static_cast<ULONG64>(rounded) * count;
    if (product > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *out = static_cast<ULONG>(product);
    return STATUS_SUCCESS;
}

void *QvGetCacheAlignedElementAddress(void *base, ULONG elementLength, ULONG index)
{
    ULONG offset = 0;
    if (!NT_SUCCESS(QvGetCacheAlignedArrayLength(elementLength, index, &offset))) {
        return nullptr;
    }
    return static_cast<char *>(base) + offset;
}

void *QvGetElementAddress(void *base, ULONG elementLength, ULONG index)
{
    ULONG64 offset = static_cast<ULONG64>(elementLength) * index;
    if (offset > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return nullptr;
    }
    return static_cast<char *>(base) + offset;
}

void FreeOwnedBuffer(OWNED_BUFFER *buffer)
{
    if (buffer->Text != nullptr) {
        ExFreePoolWithTag(buffer->Text, QV_TAG_UTF8_TEMP);
        buffer->Text = nullptr;
        buffer->Length = 0;
    }
}
