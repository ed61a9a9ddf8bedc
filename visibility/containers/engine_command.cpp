// The engine command runner and the allow-lists of the engine tools.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/engine_command.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <atomic>

#include "response/tasks/task.h"
#include "runtime/base/trace.h"

namespace {

constexpr NTSTATUS kNoDataNow = static_cast<NTSTATUS>(0xC000022D);
constexpr ULONG kSysClone3 = 435;
// How long a command whose output filled the buffer may take to end before
// it counts as having more to say.
constexpr LONG kFullBufferGraceMs = 1000;

std::atomic<LONG> g_SilenceMs{ENGINE_COMMAND_SILENCE_MS};

// The last ENGINE_COMMAND_STDERR_TAIL bytes of standard error.
struct StderrTail {
    char Text[ENGINE_COMMAND_STDERR_TAIL + 1] = {};
    ULONG Length = 0;

    void Drain(Task *task)
    {
        char chunk[4096];
        for (;;) {
            ULONG n = 0;
            const NTSTATUS status = task->ReadStderr(chunk, sizeof(chunk), &n);
            if ((!NT_SUCCESS(status) && status != STATUS_MORE_ENTRIES) || n == 0) {
                return;
            }
            Keep(chunk, n);
        }
    }
    void Keep(const char *data, ULONG n)
    {
        if (n >= ENGINE_COMMAND_STDERR_TAIL) {
            memcpy(Text, data + n - ENGINE_COMMAND_STDERR_TAIL, ENGINE_COMMAND_STDERR_TAIL);
            Length = ENGINE_COMMAND_STDERR_TAIL;
        } else {
            const ULONG keep = Length + n > ENGINE_COMMAND_STDERR_TAIL ? ENGINE_COMMAND_STDERR_TAIL - n : Length;
            memmove(Text, Text + Length - keep, keep);
            memcpy(Text + keep, data, n);
            Length = keep + n;
        }
        Text[Length] = '\0';
    }
};

// What every builder ends with: the listed calls, clone3 turned away with
// ENOSYS (the C library then falls back to clone), then the kill, and an
// index by number in front.
void FinishFilter(SeccompFilter *filter, const ULONG *calls, ULONG count)
{
    filter->LoadSyscallNumber();
    filter->DenySyscallWithErrno(kSysClone3, ENOSYS);
    for (ULONG i = 0; i < count; ++i) {
        if (calls[i] != kSysClone3) {
            filter->AllowSyscall(calls[i]);
        }
    }
    filter->AppendKillProcess();
    // The kernel works out each number's answer when the filter is set, once
    // per command: the index makes that, and every call, a short walk.
    (void)filter->IndexByNumber();
}

// The end of a command whose pipes are closed, within the silence limit. The
// exit has mostly come already; otherwise the process is watched through a
// descriptor of its own, which costs no watchdog thread.
NTSTATUS WaitForEnd(Task *task, LONG silenceMs)
{
    task->UpdateStatus();
    if (task->HasExited()) {
        return STATUS_SUCCESS;
    }
    const int process = static_cast<int>(syscall(SYS_pidfd_open, task->GetPid(), 0));
    if (process < 0) {
        return task->WaitForExitWithTimeout(silenceMs, nullptr);
    }
    pollfd entry = {process, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, silenceMs);
    } while (ready < 0 && errno == EINTR);
    close(process);
    if (ready == 0) {
        return STATUS_TIMEOUT;
    }
    task->UpdateStatus();
    return task->HasExited() ? STATUS_SUCCESS : task->WaitForExitWithTimeout(silenceMs, nullptr);
}

} // namespace

void SetEngineCommandSilenceForTest(LONG milliseconds)
{
    g_SilenceMs.store(milliseconds > 0 ? milliseconds : ENGINE_COMMAND_SILENCE_MS);
}

NTSTATUS RunEngineCommand(const EngineClientBase *client, char *const *argv, const SeccompFilter *filter, ULONG size,
                          char *buffer, ULONG *length, char *const *envp, int *exitCode)
{
    Task task;
    task.Initialize(argv, envp, "/");
    task.ResetIsolation();
    task.SetCredentials(client->Uid, client->Gid);
    if (client->Endpoint == nullptr || size == 0) {
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (filter != nullptr && IsSeccompFilterSupported()) {
        status = task.SetSeccompFilter(filter->GetInstructions(), filter->GetCount());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Unable to set seccomp filter on Task: %!STATUS!", status);
            return status;
        }
    }
    auto reportExit = [&] {
        if (exitCode != nullptr) {
            *exitCode = task.GetExitCode();
        }
    };
    status = task.Start();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Unable to run Task. Exit code %d with status: %!STATUS!", task.GetExitCode(), status);
        reportExit();
        return status;
    }
    const LONG silence = g_SilenceMs.load();
    StderrTail tail;
    ULONG pos = 0;
    NTSTATUS lastRead = STATUS_SUCCESS;
    for (;;) {
        bool outReady = false;
        bool errReady = false;
        // Standard error is drained while waiting, so a command that fills
        // it does not stall until the silence limit.
        status = task.WaitForOutput(-1, silence, &outReady, &errReady);
        if (status == STATUS_TIMEOUT) {
            QV_TRACE(2, "Task run timed out");
            task.Terminate(SIGKILL);
            reportExit();
            return STATUS_UNSUCCESSFUL;
        }
        if (status == STATUS_ALREADY_COMPLETE) {
            // Both pipes are closed: only the exit is left to wait for.
            if (WaitForEnd(&task, silence) == STATUS_TIMEOUT) {
                QV_TRACE(2, "Task run timed out");
                task.Terminate(SIGKILL);
                reportExit();
                return STATUS_UNSUCCESSFUL;
            }
        }
        if (errReady) {
            tail.Drain(&task);
        }
        if (outReady && pos + 1 < size) {
            ULONG n = 0;
            lastRead = task.ReadStdout(buffer + pos, size - 1 - pos, &n);
            if (NT_SUCCESS(lastRead) || lastRead == STATUS_MORE_ENTRIES) {
                pos += n;
            } else if (lastRead != kNoDataNow) {
                QV_TRACE(2, "Task read output failed: %!STATUS!", lastRead);
                task.Terminate(SIGKILL);
                reportExit();
                return lastRead;
            }
        }
        task.UpdateStatus();
        if (task.HasExited()) {
            break;
        }
        if (pos + 1 >= size && task.WaitForStdout(-1, kFullBufferGraceMs) == STATUS_ALREADY_COMPLETE &&
            WaitForEnd(&task, silence) != STATUS_TIMEOUT) {
            // Exactly the room it had, and then it ended.
            task.UpdateStatus();
            break;
        }
        if (pos + 1 >= size) {
            QV_TRACE(2, "Task failed for insufficient buffer size: %!STATUS!", lastRead);
            task.Terminate(SIGKILL);
            reportExit();
            return STATUS_BUFFER_TOO_SMALL;
        }
    }
    // What is still in the pipes after the exit.
    for (;;) {
        ULONG n = 0;
        if (pos + 1 >= size) {
            char probe;
            if (task.ReadStdout(&probe, 1, &n) != kNoDataNow && n != 0) {
                // More output than the buffer holds is not cut off silently.
                QV_TRACE(2, "Task failed for insufficient buffer size: %!STATUS!", STATUS_BUFFER_TOO_SMALL);
                reportExit();
                return STATUS_BUFFER_TOO_SMALL;
            }
            break;
        }
        lastRead = task.ReadStdout(buffer + pos, size - 1 - pos, &n);
        if ((!NT_SUCCESS(lastRead) && lastRead != STATUS_MORE_ENTRIES) || n == 0) {
            break;
        }
        pos += n;
    }
    tail.Drain(&task);
    if (task.GetStatus() == STATUS_SUCCESS && task.GetExitCode() == 0 && pos > 0) {
        buffer[pos] = '\0';
        *length = pos;
        return STATUS_SUCCESS;
    }
    QV_TRACE(2, "Task cmd error :%s", tail.Text);
    reportExit();
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS BuildCrioSeccompFilter(SeccompFilter *filter)
{
    filter->Reset();
    filter->CheckArchX86_64();
    filter->AllowProcessStartup();
    filter->AllowOpenReadOnly();
    filter->AllowMemoryMapping();
    filter->AllowStat();
    filter->AllowClose();
    filter->AllowExit();
    filter->AllowRead();
    filter->AllowAccess();
    filter->AllowLseek();
    filter->AllowFadvise();
    filter->AllowWrite();
    filter->AllowSignalHandling();
    filter->AllowGetdents();
    filter->AllowReadlink();
    filter->AllowFcntl();
    filter->AllowPoll();
    filter->AllowGetPids();
    filter->AllowUnameSysinfo();
    filter->AllowFlock();
    filter->AllowGetIds();
    filter->AllowGetcwd();
    filter->AllowGetrandom();
    filter->AllowGetRlimit();
    filter->AllowPipe();
    filter->AllowLseek();
    filter->AllowTime();
    filter->AllowRseq();
    filter->AllowPersonalityQuery();
    filter->AllowSetRlimitNofile();
    filter->AllowPrctlQueries();
    static const ULONG calls[] = {16, 23, 24,  28,  32,  33,  35,  41,  42,  44,  46,  47,  51,  52,  54,  55, 56,
                                  61, 92, 109, 111, 121, 158, 160, 204, 233, 234, 270, 281, 290, 291, 292, 435};
    FinishFilter(filter, calls, sizeof(calls) / sizeof(calls[0]));
    return STATUS_SUCCESS;
}

NTSTATUS BuildContainerdSeccompFilter(ContainerdEndpointKind endpoint, SeccompFilter *filter)
{
    filter->Reset();
    filter->CheckArchX86_64();
    filter->AllowProcessStartup();
    if (endpoint == ContainerdEndpointKind::Standard) {
        filter->AllowOpenReadOnly();
        filter->AllowFcntl();
        filter->AllowPrctlQueries();
    } else if (endpoint == ContainerdEndpointKind::K3s) {
        filter->AllowFcntlExtended();
        filter->AllowPrctlProcessSetup();
    }
    filter->AllowMemoryMapping();
    filter->AllowStat();
    filter->AllowClose();
    filter->AllowExit();
    filter->AllowRead();
    filter->AllowAccess();
    filter->AllowLseek();
    filter->AllowFadvise();
    filter->AllowWrite();
    filter->AllowSignalHandling();
    filter->AllowGetdents();
    filter->AllowReadlink();
    filter->AllowPoll();
    filter->AllowGetPids();
    filter->AllowUnameSysinfo();
    filter->AllowFlock();
    filter->AllowGetIds();
    filter->AllowGetcwd();
    filter->AllowGetrandom();
    filter->AllowGetRlimit();
    filter->AllowPipe();
    filter->AllowTime();
    filter->AllowRseq();
    filter->AllowRmdir();
    filter->AllowSetRlimitNofile();
    filter->AllowPersonalityQuery();
    static const ULONG common[] = {10, 16,  24,  28,  32,  33,  35,  41,  42,  44,  47,  51,  52,  54,  55,  56,
                                   61, 111, 121, 125, 158, 204, 233, 234, 247, 257, 281, 290, 291, 292, 324, 435};
    static const ULONG k3s[] = {10, 16,  24,  28,  32,  33,  35,  41,  42,  44,  47,  51,  52,  54,  55,  56,
                                61, 111, 121, 125, 158, 204, 233, 234, 247, 257, 281, 290, 291, 292, 324, 435,
                                2,  45,  49,  57,  58,  95,  109, 130, 219, 222, 223, 264, 266, 317, 424, 434};
    if (endpoint == ContainerdEndpointKind::K3s) {
        FinishFilter(filter, k3s, sizeof(k3s) / sizeof(k3s[0]));
    } else {
        FinishFilter(filter, common, sizeof(common) / sizeof(common[0]));
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildPodmanSeccompFilter(SeccompFilter *filter)
{
    filter->Reset();
    filter->CheckArchX86_64();
    filter->AllowAccess();
    filter->AllowClose();
    filter->AllowProcessStartup();
    filter->AllowExit();
    filter->AllowGetcwd();
    filter->AllowGetIds();
    filter->AllowGetPids();
    filter->AllowGetrandom();
    filter->AllowGetRlimit();
    filter->AllowSignalHandling();
    filter->AllowMemoryMapping();
    filter->AllowPrctlPdeathsig();
    filter->AllowPipe();
    filter->AllowRead();
    filter->AllowGetdents();
    filter->AllowReadlink();
    filter->AllowRseq();
    filter->AllowFcntl();
    filter->AllowPrctlQueries();
    filter->AllowLseek();
    filter->AllowSetRlimitNofile();
    filter->AllowSetRlimitNproc();
    filter->AllowStat();
    filter->AllowUnameSysinfo();
    filter->AllowWrite();
    filter->AllowPersonalityQuery();
    filter->AllowPoll();
    filter->AllowMemfdSeals();
    static const ULONG calls[] = {16,  18,  24,  28,  32,  33,  35,  37,  41,  42,  44,  45,  46,  47,  49,
                                  51,  52,  54,  55,  56,  61,  62,  73,  74,  75,  77,  80,  87,  91,  93,
                                  95,  96,  111, 117, 119, 125, 140, 158, 165, 166, 179, 189, 192, 195, 202,
                                  204, 228, 230, 232, 233, 234, 247, 257, 258, 259, 260, 263, 264, 268, 281,
                                  283, 286, 290, 291, 292, 308, 316, 317, 424, 428, 434, 435, 437};
    FinishFilter(filter, calls, sizeof(calls) / sizeof(calls[0]));
    return STATUS_SUCCESS;
}
