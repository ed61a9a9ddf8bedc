#pragma once
// The decoder of SARNEL_MSG_EXEC records (real executions, the rundown's
// synthetic records and leadership records) and the process rundown's
// completion events. Runs on the ring-buffer poll threads; holds no state
// between records. Every record's ring sequence number is acknowledged once,
// after its events or its failure.

#include "bpf/events/decoder_context.h"
#include "bpf/events/procfs_readers.h"
#include "core/config/event_ids.h"

class IThrowEvent;

// Exec flags (field 5186).
inline constexpr ULONG64 EXEC_EXCLUDED_ALONE = 1;
inline constexpr ULONG64 EXEC_EXCLUDED_TREE = 2;
inline constexpr ULONG64 EXEC_PHP_EXEC_CMD = 4;
inline constexpr ULONG64 EXEC_CONTAINER_INIT = 8;
inline constexpr ULONG64 EXEC_CONTAINER_INIT_EXEC = 16;

// Synthetic kinds (field 437).
inline constexpr ULONG SYNTHETIC_KIND_EXCLUDED_ALONE = 8;
inline constexpr ULONG SYNTHETIC_KIND_EXCLUDED_TREE = 64;
inline constexpr ULONG SYNTHETIC_KIND_NEW_SESSION = 128;
inline constexpr ULONG SYNTHETIC_KIND_NEW_GROUP = 256;

inline constexpr LONG BPF_EXEC_PID_MAX = 0x3FFFFF;
inline constexpr ULONG BPF_CONTAINER_ID_BYTES = 32;

// What the exec decoder takes from its neighbours' decoders (session and
// process-group events, container ids, shell pipelines). An entry left null
// is a decoder not built yet: the step is skipped and counted as not handled.
struct ExecPeerServices {
    // CreateSession / CreateProcessGroup for a new leader, thrown at once.
    NTSTATUS (*ThrowCreateSession)
    (IBpfDecoderContext *sensor, IEventBus *bus, LONG pid, ULONG64 leader, ULONG64 source);
    NTSTATUS (*ThrowCreateProcessGroup)
    (IBpfDecoderContext *sensor, IEventBus *bus, LONG pid, ULONG64 leader, ULONG64 source);
    // A container id text (without its NUL) into its 32 bytes.
    NTSTATUS (*ConvertContainerIdToBytes)(const char *text, ULONG64 length, UCHAR *bytes32);
    // The cgroup path parser and the id decoder of ReadContainerIdFromCgroup.
    CgroupPathParser ParseContainerCgroupPath;
    ContainerIdDecoder ContainerIdDecodeForm;
    // The shell-pipeline TLVs of a BPF_SHELL_REDIRECT record: read at the
    // cursor into an opaque state, thrown after the process event, freed.
    NTSTATUS (*ReadShellPipelineTlvs)(const sarnel_msg_exec_t *record, const UCHAR **cursor, ULONG64 *remaining,
                                      void **state);
    NTSTATUS (*ThrowShellPipelineEvents)
    (IBpfDecoderContext *sensor, IEventBus *bus, const sarnel_msg_exec_t *record, void *state);
    void (*FreeShellPipelineState)(void *state);
};
// Installs the neighbours' services for the process (null: none). Set once
// before the rings start; read without a lock.
void SetExecPeerServices(const ExecPeerServices *services);

// SARNEL_MSG_EXEC (dispatcher table row).
NTSTATUS HandleExecMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);

// 100-ns units since 1601 of nanoseconds since 1970.
constexpr ULONG64 FileTimeFromUnixNs(ULONG64 ns) { return ns / 100 + 116444736000000000ull; }

// The process rundown's callback (BpfRundownCallback): ProcessRundownCompleted
// with the count, through the IThrowEvent given as context.
void OnProcessRundownComplete(void *throwEvent, ULONG count);
NTSTATUS ThrowProcessRundownCompleted(IThrowEvent *throwEvent, ULONG count);
// ProcessRundownIncomplete, when a synthetic record could not be reported.
NTSTATUS ThrowProcessRundownIncomplete(IThrowEvent *throwEvent);
