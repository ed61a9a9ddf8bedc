#pragma once
// The engine command runner: one engine tool run as a sandboxed task with the
// client's credentials and seccomp filter, its standard output collected into
// the client's buffer under a silence limit; and the three allow-lists.

#include "response/tasks/seccomp_filter.h"
#include "runtime/base/ntstatus.h"

// The members every command-line engine client begins with.
struct EngineClientBase {
    const char *Endpoint; // null: no engine to talk to
    ULONG Uid;
    ULONG Gid;
};

// Silence that ends a command: no output for this long.
inline constexpr LONG ENGINE_COMMAND_SILENCE_MS = 10000;
// Bytes of standard error kept for the log.
inline constexpr ULONG ENGINE_COMMAND_STDERR_TAIL = 1023;
// The exit code of a command the filter killed (SIGSYS).
inline constexpr int ENGINE_COMMAND_SECCOMP_EXIT = 31;

// argv[0] is the program path; envp null leaves the task's empty default. On
// success buffer holds length output bytes and a NUL. exitCode (optional)
// gets the command's exit code or signal on the failure paths.
NTSTATUS RunEngineCommand(const EngineClientBase *client, char *const *argv, const SeccompFilter *filter, ULONG size,
                          char *buffer, ULONG *length, char *const *envp, int *exitCode);

// Tests: another silence limit (0 restores the default).
void SetEngineCommandSilenceForTest(LONG milliseconds);

enum class ContainerdEndpointKind { Standard, K3s, Other };

NTSTATUS BuildCrioSeccompFilter(SeccompFilter *filter);
NTSTATUS BuildContainerdSeccompFilter(ContainerdEndpointKind endpoint, SeccompFilter *filter);
NTSTATUS BuildPodmanSeccompFilter(SeccompFilter *filter);
