#pragma once
// The crash-loop guard: decides once per start whether the sensor must come
// up in Safemode because it keeps ending without a clean stop. It keeps two
// short histories of time stamps in the settings store, one of unclean ends
// followed by a host restart ("panic") and one of unclean ends within a boot
// ("crash"); six entries of one kind inside its window make a loop.

#include "runtime/base/ntstatus.h"

// What the guard needs of the sensor process: its settings store and the
// crash state its start-up derived from the crash record. The sensor's
// start-up installs one (QvInstallCrashLoopGuardHost); core cannot reach the
// store itself without depending on the sensor's libraries.
class ICrashLoopGuardHost {
public:
    // As the settings store answers: STATUS_NOT_FOUND for a missing value,
    // STATUS_BUFFER_TOO_SMALL with the size needed in *length.
    virtual NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) = 0;
    // Replaces or adds the value (at most 256 bytes), synced to disk.
    virtual NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) = 0;
    // One of the CRASH_BOOT_STATE values.
    virtual ULONG GetSensorCrashBootState() = 0;

protected:
    ~ICrashLoopGuardHost() = default;
};

// Crash states of the previous run.
enum : ULONG {
    CRASH_BOOT_STATE_UNKNOWN = 0,      // the crash record could not be read
    CRASH_BOOT_STATE_CLEAN = 1,        // clean stop, or first start
    CRASH_BOOT_STATE_AFTER_REBOOT = 2, // unclean end, host booted since (or sensor identity changed)
    CRASH_BOOT_STATE_SAME_BOOT = 3,    // unclean end within the current boot
};

// Installs the host (null withdraws it) and gives the previous one. Without a
// host the guard reads nothing and finds no loop.
ICrashLoopGuardHost *QvInstallCrashLoopGuardHost(ICrashLoopGuardHost *host);

// Settings values of the guard.
namespace CrashLoopKey {
inline constexpr UNICODE_STRING Disable = RTL_CONSTANT_STRING(u"DisableCLP"); // 1 byte, non-zero: guard off
inline constexpr UNICODE_STRING Panic = RTL_CONSTANT_STRING(u"PanicTSB");     // 6 x i64 seconds, oldest first
inline constexpr UNICODE_STRING Crash = RTL_CONSTANT_STRING(u"CrashTSB");     // 6 x i64 seconds, oldest first
} // namespace CrashLoopKey

inline constexpr ULONG CRASH_LOOP_HISTORY_LENGTH = 6;
inline constexpr LONG64 CRASH_LOOP_PANIC_WINDOW = 3000; // seconds
inline constexpr LONG64 CRASH_LOOP_CRASH_WINDOW = 1800; // seconds

// True when Safemode must be used: the guard is not switched off and the
// history of the previous run's kind of end now shows a loop.
bool IsCrashLoopDetected();
// The history check for the crash state the host reports.
bool CheckCrashLoops();
// Records one end of a kind at the time stamp (seconds since the Unix epoch)
// in the history under key, and tells whether the last `length` events of
// that kind, this one included, all lie within the window. A time stamp that
// the history already ends with was recorded before: false, nothing written.
bool RecordEventAndDetectLoop(PCUNICODE_STRING key, const char *kind, ULONG length, LONG64 window, LONG64 timestamp);

// The host's boot time in seconds since the Unix epoch; 0 when the boot
// clock cannot be read.
LONG64 GetBootTime();
// The boot time, or the current time when it is 0.
LONG64 GetBootTimeOrNow();
// When this process started, in seconds since the Unix epoch (the current
// time when it cannot be read).
LONG64 GetProcessStartTime();
