#pragma once
// The telemetry file logger: one log cycle of counter arrays as text. The
// cycle is written into a new file beside the log and renamed over it when
// the logger is destroyed, so readers only ever see whole cycles; the
// previous cycle stays as "<path>.1".

#include "health/counter_processor.h"

inline constexpr char TELEMETRY_LOG_PATH[] = "/var/log/sarnel-qvtel_um.log";

// Pool tags of the logger ("Te18"), its line and header buffers ("Te12",
// "Te11") and the UTF-8 copies of path, name and string contexts.
enum : ULONG {
    QV_TAG_TELEMETRY_HEADER = 1641,
    QV_TAG_TELEMETRY_LINE = 1642,
    QV_TAG_TELEMETRY_PATH_UTF8 = 1643,
    QV_TAG_TELEMETRY_NAME_UTF8 = 1644,
    QV_TAG_TELEMETRY_STRING_UTF8 = 1645,
    QV_TAG_TELEMETRY_LOGGER = 1648,
};

inline constexpr ULONG TELEMETRY_LINE_SIZE = 1024;
// The cycle's lines are written out in blocks of this size.
inline constexpr ULONG TELEMETRY_LOG_BUFFER_SIZE = 64 * 1024;

class TelemetryFileLogger {
public:
    ~TelemetryFileLogger();
    TelemetryFileLogger(const TelemetryFileLogger &) = delete;
    TelemetryFileLogger &operator=(const TelemetryFileLogger &) = delete;

    NTSTATUS WriteHeader(const char *platform, ULONG major, ULONG minor);
    // The array's metadata block and one line per counter the processor
    // picks; the caller keeps the array and the processor.
    NTSTATUS WriteCounterArray(PCUNICODE_STRING controllerPath, ITelemetryCounterArray *array,
                               ICounterProcessor *processor);

    static void Destroy(TelemetryFileLogger *logger);

private:
    friend NTSTATUS MakeTelemetryFileLogger(const char *path, TelemetryFileLogger **slot);
    TelemetryFileLogger() = default;
    NTSTATUS Initialize(const char *path);
    NTSTATUS Write(const char *text, ULONG length);
    NTSTATUS Flush();
    NTSTATUS FormatCounter(LONG64 value, const ReferencedValue *context, ULONG *length);
    void Commit();

    int m_Fd = -1;
    char *m_Line = nullptr;
    char *m_Buffer = nullptr; // lines not yet written
    ULONG m_Buffered = 0;
    char *m_Path = nullptr;     // the log
    char *m_TempPath = nullptr; // this cycle's file until it is renamed
    bool m_Complete = false;    // the header was written
};

// Writes the header for a new cycle of the log at path. On success the
// slot's previous logger is destroyed (committing its cycle first); on
// failure the slot is unchanged and nothing is left behind.
NTSTATUS MakeTelemetryFileLogger(const char *path, TelemetryFileLogger **slot);

// The counter line of one context (no line for type 0 and types above 4:
// 0 with length 0); exposed for the tests of each format.
NTSTATUS FormatTelemetryCounterLine(char *buffer, ULONG size, LONG64 value, const ReferencedValue *context,
                                    ULONG *length);
