// The crash-loop guard over the settings store's two time-stamp histories.

#include "core/crash_loop_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

std::atomic<ICrashLoopGuardHost *> g_Host{nullptr};

constexpr char kProcessStatPath[] = "/proc/self/stat";

LONG64 Now() { return static_cast<LONG64>(time(nullptr)); }

LONG64 ReadEntry(const UCHAR *history, ULONG index)
{
    LONG64 value;
    memcpy(&value, history + size_t{index} * sizeof(value), sizeof(value));
    return value;
}

void WriteEntry(UCHAR *history, ULONG index, LONG64 value)
{
    memcpy(history + size_t{index} * sizeof(value), &value, sizeof(value));
}

// Oldest first, never decreasing, equal neighbours only while both are
// empty, and nothing later than the new time stamp.
bool IsHistoryValid(const UCHAR *history, ULONG length, LONG64 timestamp)
{
    for (ULONG i = 0; i < length; ++i) {
        const LONG64 entry = ReadEntry(history, i);
        if (entry > timestamp) {
            return false;
        }
        if (i > 0) {
            const LONG64 before = ReadEntry(history, i - 1);
            if (entry < before || (entry == before && entry != 0)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

ICrashLoopGuardHost *QvInstallCrashLoopGuardHost(ICrashLoopGuardHost *host)
{
    return g_Host.exchange(host, std::memory_order_acq_rel);
}

bool IsCrashLoopDetected()
{
    ICrashLoopGuardHost *host = g_Host.load(std::memory_order_acquire);
    if (host == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No crash-loop guard host installed; no crash loop is assumed");
        return false;
    }
    UCHAR disable = 0;
    ULONG length = sizeof(disable);
    const NTSTATUS status = host->SimpleStoreRead(&CrashLoopKey::Disable, &disable, &length);
    if (NT_SUCCESS(status)) {
        if (disable != 0) {
            return false;
        }
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get disableCrashLoopProtection value from SimpleStore: %!STATUS!",
                 status);
    }
    return CheckCrashLoops();
}

bool CheckCrashLoops()
{
    ICrashLoopGuardHost *host = g_Host.load(std::memory_order_acquire);
    const ULONG state = host != nullptr ? host->GetSensorCrashBootState() : CRASH_BOOT_STATE_UNKNOWN;
    switch (state) {
    case CRASH_BOOT_STATE_AFTER_REBOOT:
        return RecordEventAndDetectLoop(&CrashLoopKey::Panic, "panic", CRASH_LOOP_HISTORY_LENGTH,
                                        CRASH_LOOP_PANIC_WINDOW, GetBootTimeOrNow());
    case CRASH_BOOT_STATE_SAME_BOOT:
        return RecordEventAndDetectLoop(&CrashLoopKey::Crash, "crash", CRASH_LOOP_HISTORY_LENGTH,
                                        CRASH_LOOP_CRASH_WINDOW, GetProcessStartTime());
    default:
        return false;
    }
}

bool RecordEventAndDetectLoop(PCUNICODE_STRING key, const char *kind, ULONG length, LONG64 window, LONG64 timestamp)
{
    const ULONG size = length * sizeof(LONG64);
    auto *history = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_CONFIG));
    if (history == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for %s event timestamps", kind);
        return false;
    }
    memset(history, 0, size);

    ICrashLoopGuardHost *host = g_Host.load(std::memory_order_acquire);
    ULONG stored = size;
    const NTSTATUS readStatus = host != nullptr ? host->SimpleStoreRead(key, history, &stored) : STATUS_NOT_SUPPORTED;
    const bool valid = NT_SUCCESS(readStatus) && stored == size && IsHistoryValid(history, length, timestamp);
    if (!valid) {
        memset(history, 0, size);
    } else if (ReadEntry(history, length - 1) == timestamp) {
        // The same boot ("panic") or the same process ("crash") again.
        ExFreePoolWithTag(history, QV_TAG_CONFIG);
        return false;
    }

    // One place towards the oldest end; what lies outside the window goes.
    ULONG count = 1;
    for (ULONG i = 0; i + 1 < length; ++i) {
        LONG64 entry = ReadEntry(history, i + 1);
        if (entry < timestamp - window) {
            entry = 0;
        }
        WriteEntry(history, i, entry);
        count += entry != 0 ? 1 : 0;
    }
    WriteEntry(history, length - 1, timestamp);

    const NTSTATUS writeStatus = host != nullptr ? host->SimpleStoreWrite(key, history, size) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(writeStatus)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set SimpleStore data for %s data: %!STATUS!", kind, writeStatus);
    }
    ExFreePoolWithTag(history, QV_TAG_CONFIG);

    if (count >= length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Loop detected for %s event", kind);
        return true;
    }
    return false;
}

LONG64 GetBootTime()
{
    timespec now{};
    timespec boot{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read the boot clock: %!ERRNO!", errno);
        return 0;
    }
    // Whole nanoseconds first: the difference is steady, so two readings in
    // one boot give the same second.
    const LONG64 difference = (static_cast<LONG64>(now.tv_sec) - boot.tv_sec) * 1000000000 +
                              (static_cast<LONG64>(now.tv_nsec) - boot.tv_nsec);
    return (difference + 500000000) / 1000000000;
}

LONG64 GetBootTimeOrNow()
{
    const LONG64 boot = GetBootTime();
    return boot != 0 ? boot : Now();
}

LONG64 GetProcessStartTime()
{
    const int fd = open(kProcessStatPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %!ERRNO!", kProcessStatPath, errno);
        return Now();
    }
    char text[1025];
    ULONG count = 0;
    const NTSTATUS status = QvReadFile(fd, text, sizeof(text) - 1, &count);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read %s: %!STATUS!", kProcessStatPath, status);
        return Now();
    }
    text[count] = '\0';
    unsigned long long ticks = 0;
    if (sscanf(text,
               "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &ticks) != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sscanf %s: %!ERRNO!", kProcessStatPath, errno);
        return Now();
    }
    const long rate = sysconf(_SC_CLK_TCK);
    if (rate <= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get _SC_CLK_TCK %s: %!ERRNO!", kProcessStatPath, errno);
        return Now();
    }
    const LONG64 boot = GetBootTime();
    const LONG64 start = boot + static_cast<LONG64>(ticks / static_cast<unsigned long long>(rate));
    if (boot == 0 || start == 0) {
        return Now();
    }
    return start;
}
