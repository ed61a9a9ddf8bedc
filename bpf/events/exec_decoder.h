#pragma once
// The decoder of SARNEL_MSG_EXEC records (real executions, the rundown's
// synthetic records and leadership records) and the process rundown's
// completion events. Runs on the ring-buffer poll threads; holds no state
// between records. Every record's ring sequence number is acknowledged once,
// after its events or its failure.

#include "bpf/events/decoder_context.h"
#include "bpf/events/procfs_readers.h"

class IThrowEvent;

// Events.
inline constexpr ULONG EVENT_PROCESS_EXECUTED = 0x3A000001;
inline constexpr ULONG EVENT_SYNTHETIC_PROCESS = 0x33800338;
inline constexpr ULONG EVENT_LOCAL_PTY_ATTACH_REQUEST = 0x30800E88;
inline constexpr ULONG EVENT_PROCESS_RUNDOWN_COMPLETED = 0x30800BFD;
inline constexpr ULONG EVENT_PROCESS_RUNDOWN_INCOMPLETE = 0x30800C10;

// Fields of the process events.
enum : USHORT {
    EXEC_FIELD_TIMESTAMP = 1,
    EXEC_FIELD_CONTEXT_PROCESS = 2,
    EXEC_FIELD_CONTEXT_RESERVED = 3,
    EXEC_FIELD_PROCESS_UPID = 6,
    EXEC_FIELD_PARENT_UPID = 8,
    EXEC_FIELD_RESERVED_9 = 9,
    EXEC_FIELD_SOURCE_UPID = 10,
    EXEC_FIELD_IMAGE = 13,
    EXEC_FIELD_COMMAND_LINE = 14,
    EXEC_FIELD_PID = 44,
    EXEC_FIELD_SHA256 = 46,
    EXEC_FIELD_HASH_RESERVED = 50,
    EXEC_FIELD_MD5 = 51,
    EXEC_FIELD_TREE_ID = 72,
    EXEC_FIELD_START_TIME = 79,
    EXEC_FIELD_GROUP_LEADER = 103,
    EXEC_FIELD_EFFECTIVE_UID = 107,
    EXEC_FIELD_EFFECTIVE_GID = 108,
    EXEC_FIELD_IMAGE_CTIME = 114,
    EXEC_FIELD_SAVED_UID = 291,
    EXEC_FIELD_REAL_GID = 292,
    EXEC_FIELD_SAVED_GID = 293,
    EXEC_FIELD_REAL_UID = 295,
    EXEC_FIELD_COMPONENT = 420,
    EXEC_FIELD_SYNTHETIC_KIND = 437,
    EXEC_FIELD_DEVICE = 640,
    EXEC_FIELD_RUNDOWN_COUNT = 714,
    EXEC_FIELD_SCRIPT = 896,
    EXEC_FIELD_ENVIRONMENT = 1038,
    EXEC_FIELD_SESSION_LEADER = 1401,
    EXEC_FIELD_TTY = 1408,
    EXEC_FIELD_RAW_ARGUMENTS = 1570,
    EXEC_FIELD_CONTAINER_ID_TEXT = 1753,
    EXEC_FIELD_CONTAINER_ID = 1754,
    EXEC_FIELD_CONTAINER_ENGINE = 1781,
    EXEC_FIELD_INODE = 2157,
    EXEC_FIELD_IMAGE_DELETED = 2245,
    EXEC_FIELD_POD_ID = 2398,
    EXEC_FIELD_RAW_IMAGE = 2448,
    EXEC_FIELD_CWD = 2858,
    EXEC_FIELD_PID_NAMESPACE = 3761,
    EXEC_FIELD_MOUNT_COUNTER = 4098,
    EXEC_FIELD_MOUNT_NAMESPACE = 4135,
    EXEC_FIELD_ROOT_EXCLUSION = 4153,
    EXEC_FIELD_FS_MAGIC = 4674,
    EXEC_FIELD_ROOT = 5150,
    EXEC_FIELD_EXEC_FLAGS = 5186,
    EXEC_FIELD_PTY_PARENT = 5630,
    EXEC_FIELD_PERMITTED_CAPS = 5816,
    EXEC_FIELD_ARGS_TRUNCATED = 6549,
    EXEC_FIELD_ARGS_FULL_SIZE = 6550,
    EXEC_FIELD_IMAGE_CTIME_NS = 6688,
    EXEC_FIELD_SSH_SESSION = 7070,
};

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
    NTSTATUS (*ThrowCreateSession)(IBpfDecoderContext *sensor, IEventBus *bus, LONG pid, ULONG64 leader,
              ULONG64 source);
    NTSTATUS (*ThrowCreateProcessGroup)(IBpfDecoderContext *sensor, IEventBus *bus, LONG pid, ULONG64 leader,
                                        ULONG64 source);
    // A container id text (without its NUL) into its 32 bytes.
    NTSTATUS (*ConvertContainerIdToBytes)(const char *text, ULONG64 length, UCHAR *bytes32);
    // The cgroup path parser and the id decoder of ReadContainerIdFromCgroup.
    CgroupPathParser ParseContainerCgroupPath;
    ContainerIdDecoder ContainerIdDecodeForm;
    // The shell-pipeline TLVs of a BPF_SHELL_REDIRECT record: read at the
    // cursor into an opaque state, thrown after the process event, freed.
    NTSTATUS (*ReadShellPipelineTlvs)(const sarnel_msg_exec_t *record, const UCHAR **cursor, ULONG64 *remaining,
                                      void **state);
    NTSTATUS (*ThrowShellPipelineEvents)(IBpfDecoderContext *sensor, IEventBus *bus, const sarnel_msg_exec_t *record,
                                         void *state);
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
