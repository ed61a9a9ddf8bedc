#pragma once
// Shell pipelines and redirections: the pipeline TLVs that follow an EXEC
// with BPF_SHELL_REDIRECT or a SHELL_FORK_ONLY record, and the two events
// built from them (LocalShellCmdLineProcessInfo per member,
// LocalShellCmdLineProcessGroupInfo per pipeline, sent with its last member).

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IEventBus;
class IThrowEvent;

inline constexpr ULONG SHELL_MEMBER_INFO_SIZE = 20;   // pid_redirect_info from cmd_index to stderr_mode
inline constexpr ULONG SHELL_PIPELINE_INFO_SIZE = 12; // command count, pipeline_state_t, 4 zero bytes
inline constexpr ULONG SHELL_CONNECTION_INFO_SIZE = 8;
inline constexpr ULONG SHELL_REDIRECT_PATH_KEPT = 512; // bytes of a truncated path kept before " (truncated)"

// The SHELL_FORK_ONLY payload's fixed part (record offset 8); the pipeline
// TLVs follow it.
struct ShellForkOnlyPayload {
    ULONG64 GroupLeader;
    ULONG64 Parent;
    ULONG64 SessionLeader;
    LONG Pid;
    ULONG State;
    ULONG Pad;
    ULONG TlvSize;
};
static_assert(sizeof(ShellForkOnlyPayload) == 40);

struct ShellMemberInfo {
    ULONG CmdIndex;
    ULONG Flags; // STDOUT_APPEND 1, STDERR_APPEND 2
    ULONG StdinMode;
    ULONG StdoutMode;
    ULONG StderrMode;
};

// What the pipeline TLVs held. The paths are owned (empty when absent);
// the infos are copied out of the record, each with its presence flag.
struct ShellPipelineParameters {
    UNICODE_STRING StdinPath;
    UNICODE_STRING StdoutPath;
    UNICODE_STRING StderrPath;
    bool HasConnection[3]; // stdin, stdout, stderr
    ULONG ConnectionAddress[3]; // host order, first octet most significant
    USHORT ConnectionPort[3];
    bool HasMemberInfo;
    ShellMemberInfo Member;
    bool HasPipelineInfo;
    ULONG CommandCount;
    ULONG PipelineState;
};
void FreeShellPipelineParameters(ShellPipelineParameters *parameters);

// Reads the entries in their order from the cursor; the member info is
// required. On failure the parameters hold nothing to free.
NTSTATUS ReadShellPipelineTlvs(IBpfDecoderContext *sensor, ULONG64 targetUpid, ULONG64 groupLeaderUpid,
                               const UCHAR **cursor, ULONG64 *remaining, ShellPipelineParameters *parameters);
// A redirect-path value: a truncated flag byte, then the NUL-terminated path.
// *out is a new string (free with RtlFreeUnicodeString).
NTSTATUS FormatRedirectPath(PUNICODE_STRING out, const void *value, ULONG64 length);
// Dotted-decimal address and decimal port texts (free both with
// RtlFreeUnicodeString).
NTSTATUS FormatConnectionInfoV4(ULONG address, USHORT port, PUNICODE_STRING addressText, PUNICODE_STRING portText);

NTSTATUS ThrowShellProcessInfo(IThrowEvent *thrower, IEventBus *bus, ULONG64 targetUpid, ULONG64 groupLeaderUpid,
                               ULONG cmdIndex, UCHAR isExec, const ShellPipelineParameters *parameters);
NTSTATUS ThrowShellProcessGroupInfo(IThrowEvent *thrower, IEventBus *bus, ULONG64 parentUpid, ULONG64 groupLeaderUpid,
                                    ULONG64 sessionLeaderUpid, ULONG commandCount, UCHAR truncated);

// The exec path: the member's event, then the pipeline's when it ended here.
// processUpid, parentUpid, groupLeaderUpid, sessionLeaderUpid come from the
// EXEC record; the caller has checked the process is not excluded.
NTSTATUS ThrowShellPipelineEvents(IBpfDecoderContext *sensor, IEventBus *bus, ULONG64 processUpid, ULONG64 parentUpid,
                                  ULONG64 groupLeaderUpid, ULONG64 sessionLeaderUpid,
                                  const ShellPipelineParameters *parameters);
// A SHELL_FORK_ONLY record whose shell is not excluded (payloadSize bytes).
NTSTATUS HandleShellForkOnlyPipeline(IBpfDecoderContext *sensor, const void *payload, ULONG64 payloadSize);
