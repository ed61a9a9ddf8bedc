#define QV_TRACE_FACILITY 3
#include "inventory/collectors/cmdline_executor.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "response/tasks/sandbox_provider.h"
#include "response/tasks/seccomp_filter.h"
#include "response/tasks/task.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr NTSTATUS kNoDataNow = QV_NTSTATUS(0xC000022D);
constexpr size_t kChunk = 4096;
constexpr size_t kAuditBytes = 1024;
constexpr size_t kRoundCap = 0x10000000;

ULONG64 MonotonicRaw100ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100;
}

VciVector<const char *> PointerArray(const VciVector<VciString> &strings, const VciString *first)
{
    VciVector<const char *> array{PoolTagAllocator<const char *>(QV_TAG_VCI_VECTOR)};
    array.reserve(strings.size() + 2);
    if (first != nullptr) {
        array.push_back(first->c_str());
    }
    for (const VciString &text : strings) {
        array.push_back(text.c_str());
    }
    array.push_back(nullptr);
    return array;
}

// Up to the wait limit for the child's end, on a descriptor of the process
// (no helper thread); 0x102 when it still runs.
NTSTATUS WaitForChildExit(Task &task, LONG waitMs)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, task.GetPid(), 0));
    if (pidfd < 0) {
        return task.WaitForExitWithTimeout(waitMs, nullptr) == STATUS_SUCCESS && task.HasExited() ? STATUS_SUCCESS
                                                                                                  : STATUS_TIMEOUT;
    }
    pollfd entry{pidfd, POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, waitMs);
    } while (result < 0 && errno == EINTR);
    close(pidfd);
    task.UpdateStatus();
    return task.HasExited() ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// One read of a ready stream handed to its sink (a read that finds nothing
// now is a chunk of length 0); a failure keeps its errno in *error.
NTSTATUS ForwardChunk(Task &task, NTSTATUS (Task::*read)(void *, ULONG, ULONG *), char *buffer, const ChunkSink &sink,
                      int *error)
{
    errno = 0;
    ULONG length = 0;
    NTSTATUS status = (task.*read)(buffer, kChunk, &length);
    if (status == kNoDataNow) {
        length = 0;
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        status = sink(length, buffer);
    }
    if (!NT_SUCCESS(status)) {
        *error = errno;
    }
    return status;
}

} // namespace

NTSTATUS ProviderSandboxRules::GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules)
{
    rules.MountPaths.clear();
    rules.SeccompProgram.clear();
    if (m_Provider == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get handle to Sandbox provider component: %!STATUS!",
                 STATUS_NOINTERFACE);
        return STATUS_NOINTERFACE;
    }
    auto *info = static_cast<SandboxInfo *>(calloc(1, sizeof(SandboxInfo)));
    if (info == nullptr) {
        throw std::bad_alloc();
    }
    NTSTATUS status = m_Provider->GetSandboxInfo(info, useCase.c_str());
    if (NT_SUCCESS(status) && (!info->HasSeccompProgram || !info->HasPaths || info->SeccompProgramLength == 0)) {
        status = STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get sandbox info for UseCase: %s: %!STATUS!", useCase.c_str(), status);
        m_Provider->FreeSandboxInfo(info);
        free(info);
        return status;
    }
    try {
        for (char **path = info->Paths.Paths; path != nullptr && *path != nullptr; ++path) {
            rules.MountPaths.emplace_back(*path, PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
        }
        rules.SeccompProgram.resize(info->SeccompProgramLength / 8);
        memcpy(rules.SeccompProgram.data(), info->SeccompProgram, rules.SeccompProgram.size() * 8);
    } catch (...) {
        m_Provider->FreeSandboxInfo(info);
        free(info);
        throw;
    }
    m_Provider->FreeSandboxInfo(info);
    free(info);
    return STATUS_SUCCESS;
}

CmdlineExecutor::CmdlineExecutor(SandboxRules &&rules, VciString command, VciVector<VciString> arguments,
                                 const VciVector<VciString> &environment, VciString workingDirectory,
                                 int &standardInput, ExecutorLimits limits, int mountNamespaceFd,
                                 CmdlineOptions options)
    : m_Rules(std::move(rules)), m_Command(std::move(command)), m_Arguments(std::move(arguments)),
      m_Environment(environment), m_WorkingDirectory(std::move(workingDirectory)), m_StandardInput(standardInput),
      m_Limits(limits), m_MountNamespaceFd(mountNamespaceFd), m_Options(options), m_ExpectedDigest(MakeByteVector()),
      m_AuditLog(PoolTagAllocator<char>(QV_TAG_VCI_NARROW))
{
    standardInput = -1;
}

CmdlineExecutor::~CmdlineExecutor()
{
    if (m_StandardInput != -1) {
        close(m_StandardInput);
    }
}

void CmdlineExecutor::GatherAuditLines()
{
    const size_t slash = m_Command.find_last_of('/');
    const VciString name = slash == VciString::npos ? m_Command : m_Command.substr(slash + 1);
    VciString pattern{PoolTagAllocator<char>(QV_TAG_VCI_NARROW)};
    pattern.append(" comm=\"").append(name.substr(0, 15)).append("\" ");
    m_AuditLog.assign(kAuditBytes, '\0');
    const size_t kept = FindSeccompViolations(m_AuditLog.data(), m_AuditLog.size(), pattern.c_str());
    m_AuditLog.resize(std::min(kept, m_AuditLog.size()));
}

NTSTATUS CmdlineExecutor::PrepareTask(Task &task, const char *const *mountPaths)
{
    const char *name = m_Command.c_str();
    if (!IsSeccompFilterSupported()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': Seccomp is not supported.", name);
        return STATUS_VCI_NO_SECCOMP;
    }
    // Every command runs under its use case's filter; none is no sandbox.
    if (m_Rules.SeccompProgram.empty() || m_Rules.SeccompProgram.size() > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': Unable to set seccomp filter on Task: %!STATUS!", name,
                 STATUS_ACCESS_DENIED);
        return STATUS_ACCESS_DENIED;
    }
    task.SetNewMountNamespace(m_Rules.MountPaths.empty() ? nullptr : mountPaths, nullptr);
    task.SetKeepCapabilities(m_Options.KeepNoCapabilities != 0);
    task.SetDumpable(false);
    task.SetKillOnParentExit(true);
    task.SetRandomCredentials(m_Options.RandomCredentials != 0);
    if (m_Options.NewUserNamespace != 0 || m_Options.NewPidNamespace != 0 || m_Options.NewNetworkNamespace != 0 ||
        m_Options.NewIpcNamespace != 0) {
        task.SetNewUserNamespace(m_Options.NewUserNamespace != 0);
        task.SetNewPidNamespace(m_Options.NewPidNamespace != 0);
        task.SetNewNetworkNamespace(m_Options.NewNetworkNamespace != 0);
        task.SetNewIpcNamespace(m_Options.NewIpcNamespace != 0);
    } else {
        task.ResetIsolation();
        if (m_RandomCredentialsAlone) {
            task.SetRandomCredentials(true);
        }
    }
    if (m_MountNamespaceFd != -1) {
        task.m_MountNamespaceFd = m_MountNamespaceFd;
    }
    NTSTATUS status =
        task.SetSeccompFilter(m_Rules.SeccompProgram.data(), static_cast<USHORT>(m_Rules.SeccompProgram.size()));
    if (NT_SUCCESS(status) && !m_ExpectedDigest.empty()) {
        const SIZED_BUFFER digest{static_cast<ULONG>(m_ExpectedDigest.size()), m_ExpectedDigest.data()};
        status = task.SetExpectedDigest(&digest);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': Unable to set seccomp filter on Task: %!STATUS!", name, status);
        m_TaskStatus = task.GetStatus();
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CmdlineExecutor::Run(const ChunkSink &output, const ChunkSink &error, const ExitSink &exit)
{
    const char *name = m_Command.c_str();
    VciVector<char> outBuffer(kChunk, PoolTagAllocator<char>(QV_TAG_VCI_VECTOR));
    VciVector<char> errBuffer(kChunk, PoolTagAllocator<char>(QV_TAG_VCI_VECTOR));
    VciVector<const char *> argv = PointerArray(m_Arguments, &m_Command);
    VciVector<const char *> envp = PointerArray(m_Environment, nullptr);
    VciVector<const char *> paths = PointerArray(m_Rules.MountPaths, nullptr);

    Task task;
    task.Initialize(const_cast<char *const *>(argv.data()), const_cast<char *const *>(envp.data()),
                    m_WorkingDirectory.empty() ? nullptr : m_WorkingDirectory.c_str());
    NTSTATUS status = PrepareTask(task, paths.data());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    errno = 0;
    const int map[3] = {m_StandardInput, -1, -1};
    status = task.Start(map, 3);
    if (!NT_SUCCESS(status)) {
        m_Errno = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': Run failed: %!STATUS!, errno: [%d]", name, status, m_Errno);
        task.Terminate(SIGKILL);
        m_TaskStatus = task.GetStatus();
        m_ExitCode = task.GetExitCode();
        return status;
    }
    // The child holds its own copy now.
    if (m_StandardInput != -1) {
        close(m_StandardInput);
        m_StandardInput = -1;
    }
    const LONG waitMs = static_cast<LONG>(static_cast<ULONG>(m_Limits.WaitMilliseconds));
    const ULONG64 deadline = MonotonicRaw100ns() + m_Limits.RunSeconds * 10000000ull;
    size_t round = 1;
    NTSTATUS failure = STATUS_SUCCESS;
    bool endSeen = false;
    for (;;) {
        task.UpdateStatus();
        bool outReady = false;
        bool errReady = false;
        errno = 0;
        status = task.WaitForOutput(m_CancelFd, waitMs, &outReady, &errReady);
        if (status == STATUS_ALREADY_COMPLETE && !endSeen) {
            // The end of both streams reaches each sink once, as a chunk of
            // length 0.
            endSeen = true;
            status = output(0, outBuffer.data());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': ReadOutput failed: %!STATUS!, errno: [%d]", name, status, 0);
                failure = status;
                break;
            }
            status = error(0, errBuffer.data());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': ReadError failed: %!STATUS!, errno: [%d]", name, status, 0);
                failure = status;
                break;
            }
            status = STATUS_ALREADY_COMPLETE;
        }
        if (status == STATUS_ALREADY_COMPLETE && !task.HasExited()) {
            // Both pipes closed while the child runs on: wait for its end
            // instead of polling closed pipes.
            status = WaitForChildExit(task, waitMs);
        }
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
            m_Errno = errno;
            failure = status;
            break;
        }
        if (outReady) {
            status = ForwardChunk(task, &Task::ReadStdout, outBuffer.data(), output, &m_Errno);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': ReadOutput failed: %!STATUS!, errno: [%d]", name, status,
                         m_Errno);
                failure = status;
                break;
            }
        }
        if (errReady) {
            status = ForwardChunk(task, &Task::ReadStderr, errBuffer.data(), error, &m_Errno);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cmd '%s': ReadError failed: %!STATUS!, errno: [%d]", name, status,
                         m_Errno);
                failure = status;
                break;
            }
        }
        if (task.HasExited() && !outReady && !errReady) {
            break;
        }
        if (MonotonicRaw100ns() > deadline) {
            task.Terminate(SIGKILL);
            break;
        }
        if (++round == kRoundCap + 1) {
            break;
        }
    }
    task.Terminate(SIGKILL);
    task.UpdateStatus();
    m_TaskStatus = task.GetStatus();
    m_ExitCode = task.GetExitCode();
    if (failure != STATUS_SUCCESS) {
        return failure;
    }
    if (NT_SUCCESS(m_TaskStatus)) {
        int code = m_ExitCode;
        return exit(&code);
    }
    if (m_ExitCode == SIGSYS) {
        GatherAuditLines();
    }
    QV_TRACE(TRACE_LEVEL_ERROR,
             "Cmd '%s': Terminated with %!STATUS!, errno = [%d], signal/exit code = [%d], currentIteration = [%zu]",
             name, m_TaskStatus, m_Errno, m_ExitCode, round);
    return m_TaskStatus;
}

} // namespace VCI
