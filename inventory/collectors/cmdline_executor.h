#pragma once
// One sandboxed run of an outside command for a probe: the use case's rules,
// the Task built from them and the caller's options, the read loop with its
// silence, deadline and round limits, and what the run left behind.

#include <functional>

#include "inventory/interpreter/vci_types.h"
#include "runtime/base/ntstatus.h"

class ISandboxProvider;
class Task;

namespace VCI {

// A use case's sandbox: the host paths bound into the child's private root
// and its seccomp program (8-byte classic-BPF instructions).
struct SandboxRules {
    VciVector<VciString> MountPaths;
    VciVector<ULONG64> SeccompProgram;
};

// Where the rules of a use case come from.
class ISandboxRulesSource {
public:
    virtual NTSTATUS GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules) = 0;

protected:
    ~ISandboxRulesSource() = default;
};

// The rules the sandbox provider holds for this host; a use case without
// both a seccomp program and a path list has none.
class ProviderSandboxRules final : public ISandboxRulesSource {
public:
    explicit ProviderSandboxRules(ISandboxProvider *provider) : m_Provider(provider) {}
    NTSTATUS GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules) override;

private:
    ISandboxProvider *m_Provider;
};

// The seven isolation switches, in parameter order.
struct CmdlineOptions {
    UCHAR RandomCredentials = 0;
    UCHAR NewUserNamespace = 0;
    UCHAR NewPidNamespace = 0;
    UCHAR NewNetworkNamespace = 0;
    UCHAR NewIpcNamespace = 0;
    UCHAR RefuseSetuid = 0;
    UCHAR KeepNoCapabilities = 0;
};

// The two waits of a run.
struct ExecutorLimits {
    ULONG64 WaitMilliseconds = 60000;
    ULONG64 RunSeconds = 120;
};

using ChunkSink = std::function<NTSTATUS(size_t count, const char *bytes)>;
using ExitSink = std::function<NTSTATUS(const int *exitCode)>;

inline constexpr NTSTATUS STATUS_VCI_NO_SECCOMP = QV_NTSTATUS(0xC0000145);

class CmdlineExecutor {
public:
    // Takes over the rules and the standard-input descriptor (the caller's
    // copy becomes -1).
    CmdlineExecutor(SandboxRules &&rules, VciString command, VciVector<VciString> arguments,
                    const VciVector<VciString> &environment, VciString workingDirectory, int &standardInput,
                    ExecutorLimits limits, int mountNamespaceFd, CmdlineOptions options);
    ~CmdlineExecutor();
    CmdlineExecutor(const CmdlineExecutor &) = delete;
    CmdlineExecutor &operator=(const CmdlineExecutor &) = delete;

    // The fixed probes run as a random unprivileged user without any new
    // namespace besides the mount namespace of their use case.
    void SetRandomCredentialsWithoutNamespaces(bool on) { m_RandomCredentialsAlone = on; }
    // The SHA-256 the program file must have when the child opens it: the
    // child then runs the descriptor it checked.
    void SetExpectedDigest(const ByteVector &digest) { m_ExpectedDigest = digest; }
    // A descriptor whose readability ends the run with STATUS_CANCELLED
    // (the child is killed); -1 for none.
    void SetCancelDescriptor(int fd) { m_CancelFd = fd; }

    NTSTATUS Run(const ChunkSink &output, const ChunkSink &error, const ExitSink &exit);

    int ExitCode() const { return m_ExitCode; }
    int ErrorNumber() const { return m_Errno; }
    NTSTATUS TaskStatus() const { return m_TaskStatus; }
    const VciString &AuditLog() const { return m_AuditLog; }

private:
    // The sandbox, the filter and the expected digest of the command's task.
    NTSTATUS PrepareTask(Task &task, const char *const *mountPaths);
    void GatherAuditLines();

    SandboxRules m_Rules;
    VciString m_Command;
    VciVector<VciString> m_Arguments;
    VciVector<VciString> m_Environment;
    VciString m_WorkingDirectory;
    int m_StandardInput;
    ExecutorLimits m_Limits;
    int m_MountNamespaceFd;
    CmdlineOptions m_Options;
    bool m_RandomCredentialsAlone = false;
    ByteVector m_ExpectedDigest;
    int m_CancelFd = -1;
    int m_ExitCode = -1;
    int m_Errno = 0;
    NTSTATUS m_TaskStatus = STATUS_SUCCESS;
    VciString m_AuditLog;
};

} // namespace VCI
