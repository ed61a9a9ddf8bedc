// Process signalling through process descriptors, with the UPID, start-time
// and protected-set checks.

#define QV_TRACE_FACILITY 13

#include "response/actions/process_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpf/maps/bpf_maps.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kKernelThreadFlag = 0x00200000; // PF_KTHREAD
constexpr int kAncestryLimit = 4096;

int PidfdOpen(LONG pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int fd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

PIDFD_SUPPORT Probe()
{
    PIDFD_SUPPORT support{};
    support.Open = PidfdOpen(-1) < 0 && errno == EINVAL;
    support.SendSignal = PidfdSendSignal(-1, 0) < 0 && errno == EBADF;
    return support;
}

// Written before any thread starts.
PIDFD_SUPPORT g_Support = Probe();

struct STAT_FACTS {
    LONG Ppid;
    ULONG Flags;
    ULONG64 StartTime;
};

// Parses /proc/<pid>/stat after the command name, which may hold blanks and
// parentheses: the fields start after the last ')'.
bool ParseStat(const char *text, STAT_FACTS *facts)
{
    const char *close = strrchr(text, ')');
    if (close == nullptr) {
        return false;
    }
    const char *cursor = close + 1;
    // Field 3 is the state; ppid is field 4, flags 9, start time 22.
    int field = 2;
    *facts = {};
    while (*cursor != '\0' && field < 22) {
        while (*cursor == ' ') {
            ++cursor;
        }
        ++field;
        char *end = nullptr;
        if (field == 4) {
            facts->Ppid = static_cast<LONG>(strtol(cursor, &end, 10));
        } else if (field == 9) {
            facts->Flags = static_cast<ULONG>(strtoul(cursor, &end, 10));
        } else if (field == 22) {
            facts->StartTime = strtoull(cursor, &end, 10);
            return end != cursor;
        }
        while (*cursor != ' ' && *cursor != '\0') {
            ++cursor;
        }
    }
    return false;
}

bool ReadStatAt(int dirFd, const char *path, STAT_FACTS *facts)
{
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[1024];
    const ssize_t size = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    if (size <= 0) {
        return false;
    }
    buffer[size] = '\0';
    return ParseStat(buffer, facts);
}

bool ReadStat(LONG pid, STAT_FACTS *facts)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    return ReadStatAt(AT_FDCWD, path, facts);
}

LONG Parent(LONG pid)
{
    STAT_FACTS facts{};
    return ReadStat(pid, &facts) ? facts.Ppid : 0;
}

// Checks a held descriptor's process: the same UPID, the same start time.
bool IsStillTarget(IBpfMaps *maps, const PROCESS_REFERENCE &process, ULONG64 startTime, int procDirFd)
{
    if (maps != nullptr && process.Upid != 0 && !IsSameProcess(maps, process)) {
        return false;
    }
    if (startTime == 0) {
        return true;
    }
    STAT_FACTS facts{};
    const bool read = procDirFd >= 0 ? ReadStatAt(procDirFd, "stat", &facts) : ReadStat(process.Pid, &facts);
    return read && facts.StartTime == startTime;
}

} // namespace

PIDFD_SUPPORT &ProcessSignalSupport() { return g_Support; }

ULONG64 ReadProcessStartTime(LONG pid)
{
    STAT_FACTS facts{};
    return ReadStat(pid, &facts) ? facts.StartTime : 0;
}

bool IsProtectedProcess(LONG pid)
{
    if (pid <= 1) {
        return true;
    }
    const LONG self = static_cast<LONG>(getpid());
    STAT_FACTS facts{};
    if (ReadStat(pid, &facts) && (facts.Flags & kKernelThreadFlag) != 0) {
        return true;
    }
    // The sensor and its ancestors: stopping any of them stops the sensor.
    LONG walk = self;
    for (int i = 0; i < kAncestryLimit && walk > 0; ++i) {
        if (walk == pid) {
            return true;
        }
        if (walk == 1) {
            break;
        }
        walk = Parent(walk);
    }
    // Its descendants (running tasks among them).
    walk = pid;
    for (int i = 0; i < kAncestryLimit && walk > 1; ++i) {
        walk = Parent(walk);
        if (walk == self) {
            return true;
        }
    }
    return false;
}

bool IsSameProcess(IBpfMaps *maps, const PROCESS_REFERENCE &process)
{
    ULONG64 upid = 0;
    const NTSTATUS status = maps->GetUpidOfPid(process.Pid, &upid);
    if (status == STATUS_NOT_FOUND) {
        return false;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get UPID of %d, %!STATUS!", static_cast<int>(process.Pid), status);
        return false;
    }
    return upid == process.Upid;
}

LONG SignalProcess(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime)
{
    if (g_Support.SendSignal) {
        int fd = -1;
        bool procDir = false;
        if (g_Support.Open) {
            fd = PidfdOpen(process.Pid);
            if (fd < 0 && errno == ESRCH) {
                return SIGNAL_PROCESS_GONE;
            }
        } else {
            char path[32];
            snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(process.Pid));
            fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && (errno == ENOENT || errno == ESRCH)) {
                errno = ESRCH;
                return SIGNAL_PROCESS_GONE;
            }
            procDir = fd >= 0;
        }
        if (fd >= 0) {
            LONG result = 0;
            if (!IsStillTarget(maps, process, startTime, procDir ? fd : -1)) {
                result = SIGNAL_PROCESS_GONE;
            } else if (PidfdSendSignal(fd, signal) != 0) {
                const int error = errno;
                QV_TRACE(TRACE_LEVEL_ERROR, "send signal failed %d %!ERRNO!", fd, error);
                result = error == ESRCH ? SIGNAL_PROCESS_GONE : -error;
            }
            close(fd);
            return result;
        }
    }
    // No descriptor: the check and the signal are not atomic here.
    if (!IsStillTarget(maps, process, startTime, -1)) {
        return SIGNAL_PROCESS_GONE;
    }
    if (kill(process.Pid, signal) != 0) {
        return errno == ESRCH ? SIGNAL_PROCESS_GONE : -errno;
    }
    return 0;
}

LONG SignalAllWithUpid(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime)
{
    LONG result = SignalProcess(maps, process, signal, startTime);
    if (result != 0 && result != SIGNAL_PROCESS_GONE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to kill %d, %!ERRNO!", static_cast<int>(process.Pid), -result);
    }
    if (maps == nullptr || process.Upid == 0) {
        return result;
    }
    BpfPidVector pids{0, 100, nullptr};
    pids.Pids = static_cast<LONG *>(ExAllocatePoolWithTag(NonPagedPool, 100 * sizeof(LONG), QV_TAG_BPF_PID_VECTOR));
    if (pids.Pids == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reserve space for the vector: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return -14;
    }
    const NTSTATUS status = maps->GetPidsOfUpid(process.Upid, &pids);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get PIDs from map: %!STATUS!", status);
        BpfPidVectorFree(&pids);
        return -14;
    }
    for (ULONG64 i = 0; i < pids.Count; ++i) {
        const LONG pid = pids.Pids[i];
        if (pid == process.Pid || IsProtectedProcess(pid)) {
            continue;
        }
        const LONG one = SignalProcess(maps, PROCESS_REFERENCE{pid, process.Upid}, signal);
        if (one != 0 && one != SIGNAL_PROCESS_GONE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to kill %d, %!ERRNO!", static_cast<int>(pid), -one);
            if (result == 0) {
                result = one;
            }
        }
    }
    BpfPidVectorFree(&pids);
    return result;
}

NTSTATUS SendSignal(IBpfMaps *maps, const PROCESS_REFERENCE &process, int signal, ULONG64 startTime)
{
    if (IsProtectedProcess(process.Pid)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to kill critical process");
        return STATUS_CRITICAL_PROCESS;
    }
    const LONG result = SignalAllWithUpid(maps, process, signal, startTime);
    if (result == 0) {
        return STATUS_SUCCESS;
    }
    if (result == SIGNAL_PROCESS_GONE && signal == SIGKILL) {
        return STATUS_PROCESS_NOT_SIGNALLED;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't send signal to Id: %!ERRNO!", result < 0 ? -result : 0);
    return STATUS_INTERNAL_ERROR;
}
