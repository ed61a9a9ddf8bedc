// One helper run: start and the collection of its outputs.

#define QV_TRACE_FACILITY 13

#include "response/analysis/analysis_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "response/analysis/job_outputs.h"
#include "runtime/base/trace.h"

namespace {

ULONG64 NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_nsec) / 1000000;
}

const char *const kPipeNames[4] = {"Prediction output", "Feature Vector output", "Static Indicators output",
                                   "STDERR output"};

void CloseFd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

} // namespace

AnalysisJob::~AnalysisJob() { ClosePipes(); }

void AnalysisJob::ClosePipes()
{
    for (int &fd : m_Read) {
        CloseFd(&fd);
    }
}

NTSTATUS AnalysisJob::Start(const AnalysisJobSpec &spec)
{
    int target = spec.TargetFd;
    int rules = spec.RulesFd;
    const bool wanted[4] = {(spec.Flags & 0x1) != 0 || spec.RulesVersionJob, (spec.Flags & 0x1) != 0,
                            (spec.Flags & 0x8) != 0, true};
    int write[4] = {-1, -1, -1, -1};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 4 && NT_SUCCESS(status); ++i) {
        if (!wanted[i]) {
            continue;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create pipe %!ERRNO!", errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %s pipe", kPipeNames[i]);
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set flag to pipe %!ERRNO!", errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %s pipe", kPipeNames[i]);
            close(ends[0]);
            close(ends[1]);
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        m_Read[i] = ends[0];
        write[i] = ends[1];
    }
    if (NT_SUCCESS(status)) {
        int map[PREDICT_FD_COUNT] = {target,
                                     -1,
                                     write[ANALYSIS_PIPE_STDERR],
                                     spec.TraceLogFd,
                                     rules,
                                     write[ANALYSIS_PIPE_PREDICTION],
                                     write[ANALYSIS_PIPE_FEATURES],
                                     write[ANALYSIS_PIPE_INDICATORS]};
        m_Task.Initialize(spec.Argv, spec.WorkingDirectory);
        m_Task.SetDumpable(false);
        m_Task.SetKillOnParentExit(true);
        m_Task.ResetIsolation();
        m_Task.SetNewMountNamespace(spec.BindPaths, nullptr);
        if (spec.KeepCapabilities) {
            m_Task.SetKeepCapabilities(true);
            m_Task.AddKeptCapabilities(spec.KeptCaps, spec.KeptCapCount);
        }
        m_Task.m_MountNamespaceFd = spec.MountNamespaceFd;
        if (spec.SeccompProgram != nullptr) {
            status = m_Task.SetSeccompFilter(spec.SeccompProgram, spec.SeccompCount);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set seccomp filter on Task: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = m_Task.Start(map, PREDICT_FD_COUNT);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run FQML Task for StaticAnalysis job on %s: %!STATUS!, %!ERRNO!",
                         spec.Path, status, errno);
            }
        }
    }
    for (int &fd : write) {
        CloseFd(&fd);
    }
    CloseFd(&target);
    CloseFd(&rules);
    if (!NT_SUCCESS(status)) {
        ClosePipes();
        return status;
    }
    m_StartMs = NowMs();
    m_Path = spec.Path;
    return STATUS_SUCCESS;
}

// Reads what the pipe holds now; true when it has hung up (and is closed).
bool AnalysisJob::DrainPipe(ULONG pipe, AnalysisJobOutputs *outputs)
{
    static const ULONG64 kSizes[4] = {sizeof(outputs->Prediction), sizeof(outputs->Features),
                                      sizeof(outputs->Indicators), sizeof(outputs->Stderr)};
    UCHAR *const buffers[4] = {outputs->Prediction, outputs->Features, outputs->Indicators, outputs->Stderr};
    UCHAR discard[16384];
    for (;;) {
        ULONG64 room = kSizes[pipe] - outputs->Kept[pipe];
        UCHAR *into = room != 0 ? buffers[pipe] + outputs->Kept[pipe] : discard;
        size_t size = room != 0 ? static_cast<size_t>(room) : sizeof(discard);
        ssize_t n = read(m_Read[pipe], into, size);
        if (n > 0) {
            outputs->Total[pipe] += static_cast<ULONG64>(n);
            if (room != 0) {
                outputs->Kept[pipe] += static_cast<ULONG64>(n);
            }
            continue;
        }
        if (n == 0) {
            CloseFd(&m_Read[pipe]);
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return false;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Read outputs of FQPredict servlet failed %!ERRNO!", errno);
        CloseFd(&m_Read[pipe]);
        return true;
    }
}

NTSTATUS AnalysisJob::Collect(ULONG timeoutMs, int cancelFd, AnalysisJobOutputs *outputs)
{
    for (;;) {
        pollfd fds[5];
        ULONG pipes[4];
        nfds_t count = 0;
        for (ULONG i = 0; i < 4; ++i) {
            if (m_Read[i] >= 0) {
                pipes[count] = i;
                fds[count++] = {m_Read[i], POLLIN, 0};
            }
        }
        if (count == 0) {
            break;
        }
        const nfds_t pipeCount = count;
        if (cancelFd >= 0) {
            fds[count++] = {cancelFd, POLLIN, 0};
        }
        const ULONG64 elapsed = NowMs() - m_StartMs;
        if (elapsed >= timeoutMs) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s: Timeout exceeded: %lu, %lu ms, %!STATUS!", m_Path,
                     static_cast<unsigned long>(elapsed), static_cast<unsigned long>(timeoutMs), STATUS_IO_TIMEOUT);
            m_Task.Terminate(SIGKILL);
            ClosePipes();
            return STATUS_IO_TIMEOUT;
        }
        int ready = poll(fds, count, static_cast<int>(timeoutMs - elapsed));
        if (ready < 0 && errno != EINTR) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Poll Task %s failed %!ERRNO!", m_Task.m_Argv[0], errno);
            m_Task.Terminate(SIGKILL);
            ClosePipes();
            return STATUS_INTERNAL_ERROR;
        }
        if (cancelFd >= 0 && (fds[pipeCount].revents & POLLIN) != 0) {
            m_Task.Terminate(SIGKILL);
            ClosePipes();
            return STATUS_CANCELLED;
        }
        for (nfds_t i = 0; i < pipeCount; ++i) {
            if (fds[i].revents != 0) {
                DrainPipe(pipes[i], outputs);
            }
        }
    }
    // Every output is in: the helper has the rest of the time to end.
    const ULONG64 elapsed = NowMs() - m_StartMs;
    const ULONG64 left = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
    if (m_Task.WaitForExitWithTimeout(static_cast<LONG>(left == 0 ? 1 : left), nullptr) == STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "%s: Timeout exceeded: %lu, %lu ms, %!STATUS!", m_Path,
             static_cast<unsigned long>(NowMs() - m_StartMs), static_cast<unsigned long>(timeoutMs), STATUS_TIMEOUT);
    return STATUS_TIMEOUT;
}
