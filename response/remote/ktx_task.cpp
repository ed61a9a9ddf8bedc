// KtxTask: state, limits and the guardrails cgroup.

#define QV_TRACE_FACILITY 13

#include "response/remote/ktx_task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/event.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/ktx_events.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/sync/thread.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

std::atomic<KtxClock> g_Clock{nullptr};

constexpr ULONG64 kTicksPerMs = 10000;

// Whether the kernel's OOM killer has ended a process of the cgroup: with the
// hard limit at the notification mark, a charge can fail (and a process be
// killed) before usage is seen above the mark.
bool HasOomKill(SensorCgroup *cgroup)
{
    const ControllerDir *memory = cgroup->ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        return false;
    }
    if (memory->Hierarchy == 0) {
        return cgroup->ReadMemoryEvents().OomKill != 0;
    }
    const int fd = openat(memory->Fd, "memory.oom_control", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[256];
    const ssize_t count = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (count <= 0) {
        return false;
    }
    text[count] = '\0';
    const char *kills = strstr(text, "oom_kill ");
    return kills != nullptr && strtoull(kills + 9, nullptr, 10) != 0;
}

} // namespace

KtxClock InstallKtxClock(KtxClock clock) { return g_Clock.exchange(clock); }

ULONG KtxScriptTimeLimitSeconds()
{
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        return KTX_SCRIPT_TIME_LIMIT_DEFAULT_S;
    }
    ULONG value = 0;
    ULONG length = sizeof(value);
    if (!NT_SUCCESS(reader->SimpleStoreRead(&KtxScriptTimeLimitKey, &value, &length)) || length != sizeof(value) ||
        value == 0) {
        return KTX_SCRIPT_TIME_LIMIT_DEFAULT_S;
    }
    return value;
}

ULONG64 KtxNow()
{
    const KtxClock clock = g_Clock.load();
    return clock != nullptr ? clock() : QvQueryRawMonotonicTime();
}

KtxTask::KtxTask(IEvent *request, ULONG maximumOutput, ULONG idleLimitMs, SensorCgroup *cgroup, char **argv,
                 char *workingDirectory, ULONG timeoutSeconds)
    : m_Request(request), m_MaximumOutput(maximumOutput), m_IdleLimit(ULONG64{idleLimitMs} * kTicksPerMs),
      m_Timeout(ULONG64{timeoutSeconds != 0 ? timeoutSeconds : KtxScriptTimeLimitSeconds()} * 1000 * kTicksPerMs),
      m_Argv(argv), m_WorkingDirectory(workingDirectory), m_Cgroup(cgroup)
{
    if (m_Request != nullptr) {
        m_Request->AddRef();
    }
    m_Task.Initialize(m_Argv, m_WorkingDirectory != nullptr ? m_WorkingDirectory : "/");
    m_Task.ResetIsolation();
    // A daemon the script starts stays in its tree, so a stop ends it too.
    m_Task.SetChildSubreaper(true);
}

KtxTask::~KtxTask()
{
    // The child goes first, so that its cgroup can empty.
    if (m_Task.m_Started && !m_Task.HasExited()) {
        m_Task.KillProcessTree();
        m_Task.Terminate(SIGKILL);
    }
    if (m_Cgroup != nullptr) {
        m_Cgroup->WaitEmpty(1000);
        const NTSTATUS status = m_Cgroup->Remove();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove cgroup: %!STATUS!", status);
        }
        m_Cgroup->Release();
    }
    KtxFreeArguments(m_Argv);
    KtxFreeString(m_WorkingDirectory);
    if (m_Request != nullptr) {
        m_Request->Release();
    }
}

NTSTATUS KtxTask::AddToEpoll(int epoll)
{
    for (const int fd : {StdoutFd(), StderrFd()}) {
        if (fd < 0) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<ULONG64>(fd);
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
            const int error = errno;
            RemoveFromEpoll(epoll);
            errno = error;
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

void KtxTask::RemoveFromEpoll(int epoll)
{
    for (const int fd : {StdoutFd(), StderrFd()}) {
        if (fd >= 0) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
}

NTSTATUS KtxTask::Start()
{
    m_OutputTotal = 0;
    const NTSTATUS status = m_Task.Start(m_Cgroup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_StartTime = KtxSystemTime();
    m_StartInstant = KtxNow();
    m_Exited = false;
    m_PipesOpen = true;
    m_LastOutputInstant = m_StartInstant;
    UpdateState();
    return STATUS_SUCCESS;
}

void KtxTask::Poll()
{
    m_Task.UpdateStatus();
    m_Exited = m_Task.HasExited();
    const NTSTATUS polled =
        PollTaskPipes(m_Argv != nullptr ? m_Argv[0] : "", StdoutFd(), StderrFd(), m_MemoryFd, 0, nullptr, nullptr);
    m_PipesOpen = polled != STATUS_ALREADY_COMPLETE;
    if (polled == STATUS_CANCELLED || (m_Cgroup != nullptr && !m_MemoryExceeded && HasOomKill(m_Cgroup))) {
        m_MemoryExceeded = true;
    }
    // A child ended by a signal leaves nothing more to read that counts.
    if (m_Exited && m_Task.GetStatus() == STATUS_UNSUCCESSFUL) {
        m_PipesOpen = false;
    }
}

void KtxTask::UpdateState()
{
    if (!m_Task.m_Started) {
        return;
    }
    const bool wasExited = m_Exited;
    Poll();
    if (m_Exited && !wasExited) {
        m_EndInstant = KtxNow();
        m_EndTime = KtxSystemTime();
    }
}

void KtxTask::Stop()
{
    UpdateState();
    if (m_Task.m_Started && !IsFinished()) {
        // Descendants that left the group or the session go with it.
        m_Task.KillProcessTree();
        m_Task.Terminate(SIGKILL);
        UpdateState();
    }
    if (m_EndInstant == 0) {
        m_EndInstant = KtxNow();
    }
    if (m_EndTime == 0) {
        m_EndTime = KtxSystemTime();
    }
}

bool KtxTask::IsIdleExceeded(ULONG64 now) const
{
    return m_StartInstant != 0 && now > m_LastOutputInstant && now - m_LastOutputInstant > m_IdleLimit;
}

bool KtxTask::IsTimeoutExceeded(ULONG64 now) const
{
    return m_Timeout != 0 && m_StartInstant != 0 &&
           now - m_StartInstant > m_Timeout + ULONG64{KTX_TIMEOUT_GRACE_MS} * kTicksPerMs;
}

SensorCgroup *KtxCreateGuardrailsCgroup(const Guardrails &guardrails, int *memoryFd)
{
    *memoryFd = -1;
    SensorCgroup *cgroup = CreateTaskCgroup("guardrails");
    if (cgroup == nullptr) {
        cgroup = OpenSarnelRootCgroup("guardrails");
    }
    if (cgroup == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create guardrails cgroup");
        return nullptr;
    }
    // The memory value is both a hard limit and the notification mark, so a
    // script cannot grow past it before it is stopped.
    CgroupLimits limits{};
    limits.MemoryMax = guardrails.MemoryLimit;
    limits.MemoryHigh = guardrails.MemoryLimit;
    limits.CpuPercent = guardrails.CgroupLimitValue;
    const NTSTATUS status = cgroup->SetLimits(limits);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set resource limits on cgroup - status %!STATUS!", status);
        cgroup->Remove();
        cgroup->Release();
        return nullptr;
    }
    *memoryFd = cgroup->OpenMemoryController();
    if (*memoryFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the memory notification fd: %!ERRNO!", errno);
        cgroup->Remove();
        cgroup->Release();
        return nullptr;
    }
    return cgroup;
}
