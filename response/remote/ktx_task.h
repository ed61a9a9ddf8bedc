#pragma once
// KtxTask: one running remote-response program, a sandboxed Task whose
// standard output and standard error the actor's task thread reads and sends
// back. It keeps the limits the output is held to (total size, idle time, run
// time and, under guardrails, the memory notification of its cgroup).

#include "response/tasks/task.h"
#include "runtime/base/ntstatus.h"
#include "runtime/formats/guardrails.h"

class IEvent;
class SensorCgroup;

inline constexpr ULONG KTX_DEFAULT_MAXIMUM_OUTPUT = 20971520;
inline constexpr ULONG KTX_IDLE_LIMIT_MS = 60000;
// A script under guardrails ends itself at its time-out; the sensor ends it
// this long after, in case it does not.
inline constexpr ULONG KTX_TIMEOUT_GRACE_MS = 5000;
// The run-time limit of a script without guardrails: the settings store's
// u32 seconds under this name, the default when missing or 0.
inline constexpr UNICODE_STRING KtxScriptTimeLimitKey = RTL_CONSTANT_STRING(u"KtxScrTmo");
inline constexpr ULONG KTX_SCRIPT_TIME_LIMIT_DEFAULT_S = 3600;
ULONG KtxScriptTimeLimitSeconds();

// The clock of the limits: 100-ns units of the raw monotonic clock. Tests
// install their own (null restores the built-in one); gives the one replaced.
using KtxClock = ULONG64 (*)();
KtxClock InstallKtxClock(KtxClock clock);
ULONG64 KtxNow();

// Milliseconds of a 100-ns difference, rounded to the nearest.
inline ULONG64 KtxMilliseconds(ULONG64 difference) { return (difference + 5000) / 10000; }

class KtxTask {
public:
    // Takes over argv, workingDirectory (null: "/") and the cgroup; takes
    // its own reference to the request (which may be null). timeoutSeconds 0:
    // the run-time limit of KtxScriptTimeLimitSeconds.
    KtxTask(IEvent *request, ULONG maximumOutput, ULONG idleLimitMs, SensorCgroup *cgroup, char **argv,
            char *workingDirectory, ULONG timeoutSeconds);
    virtual ~KtxTask();
    KtxTask(const KtxTask &) = delete;
    KtxTask &operator=(const KtxTask &) = delete;

    bool HasCgroup() const { return m_Cgroup != nullptr; }
    int StdoutFd() const { return m_Task.m_StdoutFd; }
    int StderrFd() const { return m_Task.m_StderrFd; }
    bool OwnsDescriptor(int fd) const { return fd >= 0 && (fd == StdoutFd() || fd == StderrFd()); }
    // Both pipes for input; the descriptor is the epoll data.
    NTSTATUS AddToEpoll(int epoll);
    void RemoveFromEpoll(int epoll);

    NTSTATUS Start();
    void UpdateState();
    void Stop();
    NTSTATUS ReadStdout(void *buffer, ULONG size, ULONG *count) { return m_Task.ReadStdout(buffer, size, count); }
    NTSTATUS ReadStderr(void *buffer, ULONG size, ULONG *count) { return m_Task.ReadStderr(buffer, size, count); }

    bool IsFinished() const { return m_Exited && !m_PipesOpen; }
    bool IsIdleExceeded(ULONG64 now) const;
    bool IsTimeoutExceeded(ULONG64 now) const;

    IEvent *m_Request;
    ULONG m_MaximumOutput;
    ULONG64 m_IdleLimit; // 100 ns
    ULONG m_OutputTotal = 0;
    ULONG64 m_StartTime = 0; // 100 ns since 1601
    ULONG64 m_EndTime = 0;
    ULONG64 m_StartInstant = 0; // KtxNow(); 0 not yet
    ULONG64 m_EndInstant = 0;
    ULONG64 m_LastOutputInstant = 0;
    ULONG64 m_Timeout; // 100 ns, 0 none
    bool m_Exited = false;
    bool m_PipesOpen = false;
    bool m_MemoryExceeded = false;
    ULONG m_Sequence = 0;
    char **m_Argv;
    char *m_WorkingDirectory;
    SensorCgroup *m_Cgroup;
    int m_MemoryFd = -1;
    Task m_Task;

    // The actor's task list, under its mutex.
    KtxTask *m_Previous = nullptr;
    KtxTask *m_Next = nullptr;

private:
    void Poll();
};

// The guardrails cgroup of a task: "guardrails" below the sandbox cgroup,
// else below the product's root cgroup, limited to the memory limit (as a
// limit and as the notification mark) and the CPU share, with its memory
// notification opened. Null on failure (logged).
SensorCgroup *KtxCreateGuardrailsCgroup(const Guardrails &guardrails, int *memoryFd);
