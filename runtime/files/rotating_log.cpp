#include "runtime/files/rotating_log.h"

#include <cstring>

#include "runtime/files/file.h"
#include "runtime/base/pool.h"
#include "runtime/text/text.h"

#define QV_TRACE_FACILITY 7
#include "runtime/base/trace.h"

namespace {

// Bytes for ".N" and a terminator, N being at most NumberOfFiles - 1.
USHORT SuffixRoom(USHORT numberOfFiles)
{
    if (numberOfFiles < 10) {
        return 6;
    }
    if (numberOfFiles < 100) {
        return 8;
    }
    if (numberOfFiles < 1000) {
        return 10;
    }
    if (numberOfFiles < 10000) {
        return 12;
    }
    return 14;
}

void FreeBuffer(void *&buffer, ULONG tagIndex)
{
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, tagIndex);
        buffer = nullptr;
    }
}

} // namespace

NTSTATUS BuildRotatedLogFilename(PUNICODE_STRING Name, USHORT PathLength, ULONG Number)
{
    Name->Length = PathLength;
    if (Number == 0) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING rest{0, static_cast<USHORT>(Name->MaximumLength - PathLength),
                        Name->Buffer + PathLength / sizeof(WCHAR)};
    NTSTATUS status = RtlUnicodeStringPrintf(&rest, u".%u", Number);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeStringPrintf failed; %!STATUS!", status);
        return status;
    }
    Name->Length = static_cast<USHORT>(PathLength + rest.Length);
    return STATUS_SUCCESS;
}

RotatingLogFile::RotatingLogFile()
    : m_Filename{}, m_TempSrcFilename{}, m_TempDstFilename{}, m_MaximumFileSize(0), m_NumberOfFiles(0),
      m_PrintfBuffer(nullptr), m_Utf8Buffer(nullptr), m_PrintfBufferSize(0), m_Utf8BufferSize(0)
{
}

RotatingLogFile::~RotatingLogFile() { Free(); }

void RotatingLogFile::Free()
{
    void *buffer = m_Filename.Buffer;
    FreeBuffer(buffer, QV_TAG_ROTATING_LOG_NAME);
    buffer = m_TempSrcFilename.Buffer;
    FreeBuffer(buffer, QV_TAG_ROTATING_LOG_SOURCE);
    buffer = m_TempDstFilename.Buffer;
    FreeBuffer(buffer, QV_TAG_ROTATING_LOG_DESTINATION);
    buffer = m_PrintfBuffer;
    FreeBuffer(buffer, QV_TAG_ROTATING_LOG_PRINTF);
    buffer = m_Utf8Buffer;
    FreeBuffer(buffer, QV_TAG_ROTATING_LOG_UTF8);
    m_Filename = {};
    m_TempSrcFilename = {};
    m_TempDstFilename = {};
    m_PrintfBuffer = nullptr;
    m_Utf8Buffer = nullptr;
    m_PrintfBufferSize = 0;
    m_Utf8BufferSize = 0;
}

NTSTATUS RotatingLogFile::Initialize(PCUNICODE_STRING Path, ULONG MaximumSize, USHORT NumberOfFiles)
{
    if (Path == nullptr || (Path->Length != 0 && Path->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    Free();
    const USHORT pathLength = static_cast<USHORT>(Path->Length & ~1u);
    const ULONG tempLength = static_cast<ULONG>(pathLength) + SuffixRoom(NumberOfFiles);
    if (tempLength > 0xFFFE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Temporary filename too long: %u bytes", tempLength);
        return STATUS_INVALID_PARAMETER;
    }

    struct Allocation {
        void **Target;
        size_t Size;
        ULONG TagIndex;
        const char *Failure;
    };
    void *name = nullptr;
    void *source = nullptr;
    void *destination = nullptr;
    void *printfBuffer = nullptr;
    void *utf8Buffer = nullptr;
    const Allocation allocations[] = {
        {&name, pathLength != 0 ? pathLength : sizeof(WCHAR), QV_TAG_ROTATING_LOG_NAME, "m_Filename allocation failed"},
        {&source, tempLength, QV_TAG_ROTATING_LOG_SOURCE, "m_TempSrcFilename allocation failed"},
        {&destination, tempLength, QV_TAG_ROTATING_LOG_DESTINATION, "m_TempDstFilename allocation failed"},
        {&printfBuffer, QV_ROTATING_LOG_PRINTF_BUFFER_SIZE, QV_TAG_ROTATING_LOG_PRINTF,
         "m_PrintfBuffer allocation failed"},
        {&utf8Buffer, QV_ROTATING_LOG_UTF8_BUFFER_SIZE, QV_TAG_ROTATING_LOG_UTF8, "m_Utf8Buffer allocation failed"},
    };
    for (const Allocation &allocation : allocations) {
        *allocation.Target = ExAllocatePoolWithTag(PagedPool, allocation.Size, allocation.TagIndex);
        if (*allocation.Target == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", allocation.Failure);
            for (const Allocation &made : allocations) {
                FreeBuffer(*made.Target, made.TagIndex);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    m_Filename = {pathLength, pathLength, static_cast<PWSTR>(name)};
    m_TempSrcFilename = {pathLength, static_cast<USHORT>(tempLength), static_cast<PWSTR>(source)};
    m_TempDstFilename = {pathLength, static_cast<USHORT>(tempLength), static_cast<PWSTR>(destination)};
    if (pathLength != 0) {
        memcpy(m_Filename.Buffer, Path->Buffer, pathLength);
        memcpy(m_TempSrcFilename.Buffer, Path->Buffer, pathLength);
        memcpy(m_TempDstFilename.Buffer, Path->Buffer, pathLength);
    }
    m_PrintfBuffer = static_cast<char *>(printfBuffer);
    m_PrintfBufferSize = QV_ROTATING_LOG_PRINTF_BUFFER_SIZE;
    m_Utf8Buffer = static_cast<char *>(utf8Buffer);
    m_Utf8BufferSize = QV_ROTATING_LOG_UTF8_BUFFER_SIZE;
    m_MaximumFileSize = MaximumSize;
    m_NumberOfFiles = NumberOfFiles;
    return STATUS_SUCCESS;
}

NTSTATUS RotatingLogFile::Open(int *Fd)
{
    NTSTATUS status = QvOpenFile(&m_Filename, QV_FILE_ACCESS_READ_WRITE, QV_FILE_CREATE, Fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open/create file '%wZ' for writing: %!STATUS!", &m_Filename, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open log file '%wZ' for writing: %!STATUS!", &m_Filename, status);
    }
    return status;
}

NTSTATUS RotatingLogFile::Rotate()
{
    const USHORT pathLength = m_Filename.Length;
    for (ULONG k = m_NumberOfFiles; k >= 1; --k) {
        NTSTATUS status = BuildRotatedLogFilename(&m_TempDstFilename, pathLength, k - 1);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildRotatedLogFilename failed; %!STATUS!", status);
            return status;
        }
        if (k == m_NumberOfFiles) {
            status = QvDeleteFile(&m_TempDstFilename);
            if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "QvDeleteFile failed; %!STATUS!", status);
                return status;
            }
        }
        if (k == 1) {
            break;
        }
        status = BuildRotatedLogFilename(&m_TempSrcFilename, pathLength, k - 2);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildRotatedLogFilename failed; %!STATUS!", status);
            return status;
        }
        status = RenameFile(&m_TempSrcFilename, &m_TempDstFilename, FALSE);
        if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RenameFile failed; %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RotatingLogFile::RotateIfNeeded(ULONG Length, ULONG Maximum)
{
    int fd = -1;
    NTSTATUS status = Open(&fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 size = 0;
    status = QvGetFileSize(fd, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get size of file '%wZ': %!STATUS!", &m_Filename, status);
        QvCloseFile(fd);
        return status;
    }
    QvCloseFile(fd);
    if (static_cast<ULONG64>(Maximum) < size + Length) {
        status = Rotate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Log rotation failed: %!STATUS!", status);
        }
    }
    return status;
}

NTSTATUS RotatingLogFile::Write(const void *Data, ULONG Length)
{
    if (m_Filename.Buffer == nullptr || (Data == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (Length > m_MaximumFileSize) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Buffer length %u exceeds maximum log file size %u; truncating write", Length,
                 m_MaximumFileSize);
        Length = m_MaximumFileSize;
        result = STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = RotateIfNeeded(Length, m_MaximumFileSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Log rotation failed: %!STATUS!", status);
        return status;
    }

    int fd = -1;
    status = Open(&fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvSetFilePointer(fd, 0, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't seek to end of file '%wZ': %!STATUS!", &m_Filename, status);
        QvCloseFile(fd);
        return status;
    }
    status = QvWriteFile(fd, Data, Length, nullptr);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write to file '%wZ': %!STATUS!", &m_Filename, status);
        return status;
    }
    return result;
}
