#pragma once
// The single logging entry of every program: QvTrace formats one line with
// the system's typed placeholders and appends it to the program's log file in
// one write.

#include <cstdint>

#include "runtime/base/ntstatus.h"

// Message levels.
inline constexpr ULONG TRACE_LEVEL_CRITICAL = 1;
inline constexpr ULONG TRACE_LEVEL_ERROR = 2;
inline constexpr ULONG TRACE_LEVEL_WARNING = 3;
inline constexpr ULONG TRACE_LEVEL_INFORMATION = 4;
inline constexpr ULONG TRACE_LEVEL_VERBOSE = 5;

// Longest line written, line end included.
inline constexpr size_t QV_TRACE_MAX_LINE = 2047;

// Placeholders beyond the C conversions: %% %Z %wZ %lZ %C %lc %wc %S %ls %ws
// %I32x %I64u %Ix %i %!GUID! %!STATUS! %!TIMESTAMP! %!ERRNO!. Returns 0 when
// the line was written, otherwise the configured level. errno is preserved.
// Cold: a call marks its path as the unlikely one, so the compiler moves the
// logging of failures out of the functions every event runs through and
// their hot code stays packed in the instruction cache.
__attribute__((cold)) LONG QvTrace(ULONG level, ULONG facility, const void *reserved1, const void *reserved2,
                                   ULONG value, const char *format, ...);

// The facility of the calling component; it neither filters nor is printed.
#ifndef QV_TRACE_FACILITY
#define QV_TRACE_FACILITY 1
#endif

// QV_TRACE(level, format, ...): QvTrace with the file's facility.
#define QV_TRACE(level, ...) QvTrace((level), QV_TRACE_FACILITY, nullptr, nullptr, 0, __VA_ARGS__)

bool IsTraceEnabled(ULONG level, ULONG facility);
LONG QvGetTraceLevel();
// Sets the configured level directly (tests, child processes); returns the old one.
LONG QvSetTraceLevel(LONG level);

// Reads "TRACE" from the installed settings reader and sets the configured
// level.
void LogLevelUpdate();

// Where syslog messages go; replaced by tests. Null restores syslog(3).
using QvSyslogSink = void (*)(int priority, const char *message);
void QvSetSyslogSink(QvSyslogSink sink);
void QvSyslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

void InitializeTraceLog(const char *path, const char *syslogIdent);
void InitializeSensorTraceLog(bool kernelModuleBuild = false);
// The control tool's "sarnelctl.log": appended to only when the path names a
// regular file of one link, never through a final symbolic link.
void InitializeControlToolTraceLog();
void InitializeLauncherTraceLog();
void InitializeTraceLogOnFd(int fd);
void InitializeTraceLogOnOpenFd(int fd);
void ReopenTraceLog();
// A log file opened by path is renamed to .1 once it reaches maxBytes (older
// ones move to .2 .. .keep; the oldest goes) and a fresh one is opened, so no
// amount of logging fills the disk. Default 50 MiB and 3; start-up and
// ReopenTraceLog read the settings "LogMaxMiB" and "LogKeep".
void QvSetTraceLogRotation(unsigned long long maxBytes, unsigned keep);
void CloseTraceLogFile();
void CloseTraceLog();
int GetTraceLogFd();
int GetTraceEventFd();
