// The telemetry log; see telemetry_file_logger.h.

#include "health/telemetry_file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/utf.h"
#include "sensor/state/state_records.h"

namespace {

constexpr ULONG kMaxBufferBytes = 128;
constexpr ULONG kMaxStringUnits = 128;
constexpr ULONG kCutStringBytes = 256;
constexpr int kTempAttempts = 16;

char *CopyText(const char *text, ULONG tag)
{
    const size_t length = strlen(text);
    auto *copy = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, length + 1, tag));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

// A UTF-8 copy of at most units code units, terminated, in a new block.
NTSTATUS ToUtf8(PCUNICODE_STRING text, ULONG units, ULONG tag, char **out)
{
    *out = nullptr;
    const ULONG bytes = units * 2;
    // Three bytes per unit hold any text (a surrogate pair takes four for two).
    const ULONG capacity = units * 3 + 1;
    auto *buffer = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, capacity, tag));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OutputString.Reset(MakeScopedPool) failed  %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    const NTSTATUS status = bytes == 0 ? STATUS_SUCCESS
                                       : RtlUnicodeToUTF8N(buffer, capacity, &written, text->Buffer, bytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeToUTF8N failed: %!STATUS!", status);
        ExFreePoolWithTag(buffer, tag);
        return status;
    }
    buffer[written] = '\0';
    *out = buffer;
    return STATUS_SUCCESS;
}

ULONG64 WallClock100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

} // namespace

NTSTATUS FormatTelemetryCounterLine(char *buffer, ULONG size, LONG64 value, const ReferencedValue *context,
                                    ULONG *length)
{
    *length = 0;
    const auto number = static_cast<long long>(value);
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (context->m_Type) {
    case REFERENCED_VALUE_INTEGER:
        status = QvSnprintf(&count, buffer, size, "    0x%llx: %lld\n",
                            static_cast<unsigned long long>(context->m_Value), number);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterWithIntegerContext failed: %!STATUS!", status);
        }
        break;
    case REFERENCED_VALUE_TEXT: {
        char text[9] = {};
        memcpy(text, &context->m_Value, 8);
        status = QvSnprintf(&count, buffer, size, "    %s: %lld\n", text, number);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stringify value: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterWithTextAsIntegerContext failed: %!STATUS!", status);
        }
        break;
    }
    case REFERENCED_VALUE_BUFFER: {
        ReferencedSizedBuffer *block = ReferencedValueGetBuffer(context);
        const SIZED_BUFFER *bytes = block != nullptr ? ReferencedSizedBuffer::GetBuffer(block) : nullptr;
        const ULONG total = bytes != nullptr ? bytes->Size : 0;
        const ULONG shown = total < kMaxBufferBytes ? total : kMaxBufferBytes;
        ULONG used = 0;
        status = QvSnprintf(&used, buffer, size, "    ");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepend spaces: %!STATUS!", status);
        }
        for (ULONG i = 0; i < shown && NT_SUCCESS(status); ++i) {
            ULONG piece = 0;
            status = QvSnprintf(&piece, buffer + used, size - used, i + 1 < shown ? "%02X-" : "%02X",
                                static_cast<unsigned>(bytes->Data[i]));
            used += piece;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stringify byte: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status) && total > kMaxBufferBytes) {
            ULONG piece = 0;
            status = QvSnprintf(&piece, buffer + used, size - used, "...");
            used += piece;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append truncation marker: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            ULONG piece = 0;
            status = QvSnprintf(&piece, buffer + used, size - used, ": %lld\n", number);
            used += piece;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stringify counter value: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterWithBufferContext failed: %!STATUS!", status);
        }
        count = used;
        break;
    }
    case REFERENCED_VALUE_STRING: {
        ReferencedUnicodeString *block = ReferencedValueGetString(context);
        UNICODE_STRING empty{0, 0, nullptr};
        PCUNICODE_STRING text = block != nullptr ? ReferencedUnicodeString::GetString(block) : &empty;
        const bool cut = text->Length > kCutStringBytes;
        const ULONG units = cut ? kMaxStringUnits : text->Length / 2;
        char *utf8 = nullptr;
        status = ToUtf8(text, units, QV_TAG_TELEMETRY_STRING_UTF8, &utf8);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert string context: %!STATUS!", status);
        } else {
            status = QvSnprintf(&count, buffer, size, "    %s%s: %lld\n", utf8, cut ? "..." : "", number);
            ExFreePoolWithTag(utf8, QV_TAG_TELEMETRY_STRING_UTF8);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterWithStringContext failed: %!STATUS!", status);
        }
        break;
    }
    default:
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        *length = count;
    }
    return status;
}

TelemetryFileLogger::~TelemetryFileLogger()
{
    Commit();
    if (m_Line != nullptr) {
        ExFreePoolWithTag(m_Line, QV_TAG_TELEMETRY_LINE);
    }
    if (m_Buffer != nullptr) {
        ExFreePoolWithTag(m_Buffer, QV_TAG_TELEMETRY_LINE);
    }
    if (m_Path != nullptr) {
        ExFreePoolWithTag(m_Path, QV_TAG_TELEMETRY_PATH_UTF8);
    }
    if (m_TempPath != nullptr) {
        ExFreePoolWithTag(m_TempPath, QV_TAG_TELEMETRY_PATH_UTF8);
    }
}

void TelemetryFileLogger::Destroy(TelemetryFileLogger *logger)
{
    if (logger != nullptr) {
        logger->~TelemetryFileLogger();
        ExFreePoolWithTag(logger, QV_TAG_TELEMETRY_LOGGER);
    }
}

// Closes the cycle's file and puts it in place. The log's name never goes
// missing: the previous cycle is hard-linked as ".1" (only a regular file;
// a link planted at either name is never followed), then the new file
// replaces the log's name in one rename.
void TelemetryFileLogger::Commit()
{
    if (m_Fd < 0) {
        return;
    }
    // A cycle whose last lines could not be written is not put in place.
    if (m_Complete && !NT_SUCCESS(Flush())) {
        m_Complete = false;
    }
    close(m_Fd);
    m_Fd = -1;
    if (!m_Complete) {
        unlink(m_TempPath);
        return;
    }
    struct stat current {};
    if (lstat(m_Path, &current) == 0 && S_ISREG(current.st_mode)) {
        char previous[4096];
        ULONG count = 0;
        if (NT_SUCCESS(QvSnprintf(&count, previous, sizeof(previous), "%s.1", m_Path))) {
            unlink(previous);
            if (link(m_Path, previous) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not keep the previous cycle as %s: %!ERRNO!", previous, errno);
            }
        }
    }
    if (rename(m_TempPath, m_Path) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not move the log cycle to %s: %!ERRNO!", m_Path, errno);
        unlink(m_TempPath);
    }
}

NTSTATUS TelemetryFileLogger::Initialize(const char *path)
{
    m_Line = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, TELEMETRY_LINE_SIZE, QV_TAG_TELEMETRY_LINE));
    m_Buffer =
        static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, TELEMETRY_LOG_BUFFER_SIZE, QV_TAG_TELEMETRY_LINE));
    m_Path = CopyText(path, QV_TAG_TELEMETRY_PATH_UTF8);
    const size_t tempSize = strlen(path) + 32;
    m_TempPath = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, tempSize, QV_TAG_TELEMETRY_PATH_UTF8));
    if (m_Line == nullptr || m_Buffer == nullptr || m_Path == nullptr || m_TempPath == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough memory");
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialize common telemetry file logger properties");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A fresh name in the log's folder: O_EXCL and O_NOFOLLOW refuse anything
    // planted under it, so the cycle never writes through a link.
    static std::atomic<ULONG> sequence{0};
    int error = EEXIST;
    for (int attempt = 0; attempt < kTempAttempts && m_Fd < 0 && error == EEXIST; ++attempt) {
        ULONG count = 0;
        QvSnprintf(&count, m_TempPath, static_cast<ULONG>(tempSize), "%s.%d.%u", path, static_cast<int>(getpid()),
                   sequence.fetch_add(1));
        m_Fd = open(m_TempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        error = m_Fd < 0 ? errno : 0;
    }
    if (m_Fd < 0) {
        const NTSTATUS status = QvErrnoToStatus(error);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed get open log file %s", path);
        return status;
    }
    fchmod(m_Fd, 0640); // whatever the umask
    const NTSTATUS status = WriteHeader("Linux", 0, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed write header for %s", path);
        Commit();
        return status;
    }
    m_Complete = true;
    return STATUS_SUCCESS;
}

// Lines gather in the cycle's buffer and go out in one write when it fills
// and when the cycle is committed, not one write per line.
NTSTATUS TelemetryFileLogger::Write(const char *text, ULONG length)
{
    if (m_Buffered + length > TELEMETRY_LOG_BUFFER_SIZE) {
        const NTSTATUS status = Flush();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (length > TELEMETRY_LOG_BUFFER_SIZE) {
        ULONG written = 0;
        const NTSTATUS status = QvWriteFile(m_Fd, text, length, &written);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile failed: %!STATUS!", status);
        }
        return status;
    }
    memcpy(m_Buffer + m_Buffered, text, length);
    m_Buffered += length;
    return STATUS_SUCCESS;
}

NTSTATUS TelemetryFileLogger::Flush()
{
    if (m_Buffered == 0) {
        return STATUS_SUCCESS;
    }
    ULONG written = 0;
    const NTSTATUS status = QvWriteFile(m_Fd, m_Buffer, m_Buffered, &written);
    m_Buffered = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvWriteFile failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS TelemetryFileLogger::WriteHeader(const char *platform, ULONG major, ULONG minor)
{
    auto *header = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 1024, QV_TAG_TELEMETRY_HEADER));
    if (header == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG count = 0;
    NTSTATUS status = QvSnprintf(&count, header, 1024,
                                 "Velmonquist Sensor Telemetry Log\n"
                                 "Copyright (c) Velmonquist. All rights reserved.\n"
                                 "Logfile Version: %u.%u\n"
                                 "Sensor Version: %s\n"
                                 "Platform: %s\n"
                                 "Timestamp: %llu\n"
                                 "\n",
                                 major, minor, GetSensorVersionText(), platform,
                                 static_cast<unsigned long long>(WallClock100ns()));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed: %!STATUS!", status);
    } else {
        status = Write(header, count);
    }
    ExFreePoolWithTag(header, QV_TAG_TELEMETRY_HEADER);
    return status;
}

NTSTATUS TelemetryFileLogger::WriteCounterArray(PCUNICODE_STRING controllerPath, ITelemetryCounterArray *array,
                                                ICounterProcessor *processor)
{
    UNICODE_STRING empty{0, 0, nullptr};
    ReferencedUnicodeString *nameBlock = array->GetName();
    PCUNICODE_STRING name = nameBlock != nullptr ? ReferencedUnicodeString::GetString(nameBlock) : &empty;
    NTSTATUS status = processor->Process(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process counters of '%wZ': %!STATUS!", name, status);
        return status;
    }
    char *path = nullptr;
    char *nameText = nullptr;
    status = ToUtf8(controllerPath, controllerPath->Length / 2, QV_TAG_TELEMETRY_PATH_UTF8, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert path string: %!STATUS!", status);
    } else {
        status = ToUtf8(name, name->Length / 2, QV_TAG_TELEMETRY_NAME_UTF8, &nameText);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert name string: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        ULONG count = 0;
        status = QvSnprintf(&count, m_Line, TELEMETRY_LINE_SIZE,
                            "Path: %s\nName: %s\nActive Count: %u\nProcessed Count: %u\n", path, nameText,
                            array->GetCounterCount(), processor->GetResultCount());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterArrayMetadata failed: %!STATUS!", status);
        } else {
            status = Write(m_Line, count);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "FormatCounterArrayMetadata failed: %!STATUS!", status);
    }
    if (path != nullptr) {
        ExFreePoolWithTag(path, QV_TAG_TELEMETRY_PATH_UTF8);
    }
    if (nameText != nullptr) {
        ExFreePoolWithTag(nameText, QV_TAG_TELEMETRY_NAME_UTF8);
    }
    ReferencedValue context{0, REFERENCED_VALUE_NONE};
    for (ULONG i = 0; i < processor->GetResultCount() && NT_SUCCESS(status); ++i) {
        LONG64 value = 0;
        if (!NT_SUCCESS(processor->GetResult(i, &value, &context))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Top counters processor failed: %!STATUS!", STATUS_INVALID_PARAMETER);
            continue;
        }
        ULONG length = 0;
        status = FormatTelemetryCounterLine(m_Line, TELEMETRY_LINE_SIZE, value, &context, &length);
        if (NT_SUCCESS(status) && length != 0) {
            status = Write(m_Line, length);
        }
    }
    ReferencedValueClear(&context);
    if (NT_SUCCESS(status)) {
        status = Write("\n", 1);
    }
    return status;
}

NTSTATUS MakeTelemetryFileLogger(const char *path, TelemetryFileLogger **slot)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TelemetryFileLogger), QV_TAG_TELEMETRY_LOGGER);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry file logger");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *made = ::new (block) TelemetryFileLogger();
    const NTSTATUS status = made->Initialize(path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry file logger: %!STATUS!", status);
        TelemetryFileLogger::Destroy(made);
        return status;
    }
    TelemetryFileLogger::Destroy(*slot);
    *slot = made;
    return STATUS_SUCCESS;
}
