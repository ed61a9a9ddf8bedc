#pragma once
// Signalling a process named by pid and UPID, shared by the kill-process and
// recovery actions. A signal only goes to the process that was checked: the
// process descriptor is obtained first, then the pid's UPID (and, when the
// caller knows it, its start time) is compared, then the descriptor is
// signalled. The sensor's own process tree, pid 1 and kernel threads are
// never signalled.

#include "core/ibpf_maps.h"
#include "runtime/base/ntstatus.h"

struct PROCESS_REFERENCE {
    LONG Pid;
    ULONG64 Upid; // 0: no UPID check
};

// What the kernel offers, probed once at start-up.
struct PIDFD_SUPPORT {
    bool Open;       // pidfd_open
    bool SendSignal; // pidfd_send_signal
};
PIDFD_SUPPORT &ProcessSignalSupport();

// Result of SignalProcess when the process is gone or is another one now.
inline constexpr LONG SIGNAL_PROCESS_GONE = -3;

// The start time of a process (clock ticks after boot, /proc/<pid>/stat
// field 22); 0 when it cannot be read.
ULONG64 ReadProcessStartTime(LONG pid);

// True for pid 1 and below, the calling process and its ancestors, its
// descendants and kernel threads.
bool IsProtectedProcess(LONG pid);

// True when pid_to_upid maps the pid to the reference's UPID.
bool IsSameProcess(IBpfMaps *maps, const PROCESS_REFERENCE &process);

// 0, SIGNAL_PROCESS_GONE, or the negated errno. maps null or a UPID of 0
// skips the UPID check; startTime 0 skips the start-time check.
LONG SignalProcess(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime = 0);

// The process, then every other pid of its UPID (protected ones left out);
// the first failure other than SIGNAL_PROCESS_GONE is the result.
LONG SignalAllWithUpid(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime = 0);

// STATUS_CRITICAL_PROCESS for a protected process; 0 when signalled;
// STATUS_PROCESS_NOT_SIGNALLED when gone or reused and the signal is SIGKILL;
// STATUS_INTERNAL_ERROR otherwise.
NTSTATUS SendSignal(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime = 0);
