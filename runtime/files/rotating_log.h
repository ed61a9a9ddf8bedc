#pragma once
// A log file of bounded size with numbered predecessors (name, name.1, ...):
// each write opens, appends to and closes the file, rotating first when the
// write would take it past the maximum.

#include "runtime/base/ntstatus.h"

// Pool tag indexes of the log's buffers.
inline constexpr ULONG QV_TAG_ROTATING_LOG_NAME = 1336;
inline constexpr ULONG QV_TAG_ROTATING_LOG_SOURCE = 1337;
inline constexpr ULONG QV_TAG_ROTATING_LOG_DESTINATION = 1338;
inline constexpr ULONG QV_TAG_ROTATING_LOG_PRINTF = 1339;
inline constexpr ULONG QV_TAG_ROTATING_LOG_UTF8 = 1340;

inline constexpr ULONG QV_ROTATING_LOG_PRINTF_BUFFER_SIZE = 129;
inline constexpr ULONG QV_ROTATING_LOG_UTF8_BUFFER_SIZE = 128;

// Not locked: one writer thread uses a log.
class RotatingLogFile {
public:
    RotatingLogFile();
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile &) = delete;
    RotatingLogFile &operator=(const RotatingLogFile &) = delete;

    // NumberOfFiles 0 never rotates; otherwise name.1 to name.(N - 1) are kept.
    NTSTATUS Initialize(PCUNICODE_STRING Path, ULONG MaximumSize, USHORT NumberOfFiles);
    // Gives 0x80000005 when Data was longer than the maximum size and only its
    // first maximum-size bytes were written.
    NTSTATUS Write(const void *Data, ULONG Length);
    // Rotates when the file's size plus Length exceeds Maximum.
    NTSTATUS RotateIfNeeded(ULONG Length, ULONG Maximum);

    UNICODE_STRING m_Filename;
    UNICODE_STRING m_TempSrcFilename;
    UNICODE_STRING m_TempDstFilename;
    ULONG m_MaximumFileSize;
    USHORT m_NumberOfFiles;
    char *m_PrintfBuffer;
    char *m_Utf8Buffer;
    ULONG m_PrintfBufferSize;
    ULONG m_Utf8BufferSize;

private:
    void Free();
    NTSTATUS Rotate();
    NTSTATUS Open(int *Fd);
};

// Sets Name to its first PathLength bytes (the path) and, for a Number above
// 0, appends ".%u" into the rest of its buffer.
NTSTATUS BuildRotatedLogFilename(PUNICODE_STRING Name, USHORT PathLength, ULONG Number);
