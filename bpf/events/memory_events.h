#pragma once
// A process's address space and a few of its attributes as events: memory
// mapped, made executable, locked or advised, prctl calls and renames,
// ptrace, another process's memory read or written, resource limits,
// shared libraries (live, or from the rundown iterators with or without a
// path), an empty environment at exec, the file mappings watched for
// uprobes and the per-process rundown marker. One event per record, but a
// no-path rundown, which reads the process's maps file for the paths and
// reports each library once through mem_seen_files.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;

inline constexpr ULONG EVENT_MEMORY_LOCK = 0x30800DF9;
inline constexpr ULONG EVENT_MEMORY_ADVISE = 0x30800DF8;
inline constexpr ULONG EVENT_MEMORY_MAP = 0x30800D59;
inline constexpr ULONG EVENT_MEMORY_MAP_RUNDOWN = 0x30800D5A;
inline constexpr ULONG EVENT_PROCESS_CONTROL = 0x320008B1;
inline constexpr ULONG EVENT_MEMORY_PROTECT = 0x30800D58;
inline constexpr ULONG EVENT_PROCESS_TRACE = 0x320008B0;
inline constexpr ULONG EVENT_PROCESS_TRACE_RUNDOWN = 0x31000D5D;
inline constexpr ULONG EVENT_RESOURCE_LIMIT_CHANGE = 0x30800DFA;
inline constexpr ULONG EVENT_SHARED_OBJECT_LOAD = 0x31000D5B;
inline constexpr ULONG EVENT_SYNTHETIC_SHARED_OBJECT_LOAD = 0x31000D5C;
inline constexpr ULONG EVENT_REMOTE_MEMORY_WRITE = 0x31000D5F;
inline constexpr ULONG EVENT_REMOTE_MEMORY_READ = 0x31000D5E;
inline constexpr ULONG EVENT_EMPTY_ENVIRONMENT = 0x30800E9B;
inline constexpr ULONG EVENT_INODE_MAPPED = 0x30800E7F;
inline constexpr ULONG EVENT_INODE_UNMAPPED = 0x30800E81;
inline constexpr ULONG EVENT_PROCESS_RUNDOWN = 0x30800F35;

inline constexpr USHORT FIELD_MEM_ADDRESS = 508;
inline constexpr USHORT FIELD_MEM_LENGTH = 37;
inline constexpr USHORT FIELD_MEM_ADVICE = 6288;
inline constexpr USHORT FIELD_MEM_MAPPED_ADDRESS = 3434;
inline constexpr USHORT FIELD_MEM_PROTECTION = 3435;
inline constexpr USHORT FIELD_MEM_MAP_FLAGS = 3471;
inline constexpr USHORT FIELD_PRCTL_OPTION = 3752;
inline constexpr USHORT FIELD_PROCESS_NEW_NAME = 6006;
inline constexpr USHORT FIELD_PTRACE_REQUEST = 3750;
inline constexpr USHORT FIELD_PTRACE_DATA = 3751;
inline constexpr USHORT FIELD_RLIMIT_RESOURCE = 6289;
inline constexpr USHORT FIELD_RLIMIT_SOFT = 6290;
inline constexpr USHORT FIELD_RLIMIT_HARD = 6291;
inline constexpr USHORT FIELD_REMOTE_VIA_PROCESS_VM = 7111;
inline constexpr USHORT FIELD_FS_MAGIC = 4674;
inline constexpr USHORT FIELD_DEV_MOUNT_COUNTER = 4098;
inline constexpr USHORT FIELD_DEVICE_ID = 640;
inline constexpr USHORT FIELD_INODE = 2157;
inline constexpr USHORT FIELD_CTIME_NS = 6688;
inline constexpr USHORT FIELD_MMAP_DEVICE = 6860;
inline constexpr USHORT FIELD_MONOTONIC_TIME = 6472;
inline constexpr USHORT FIELD_MMAP_TYPE = 6958;

// BPF map id of mem_seen_files (8 x its position in the object).
inline constexpr ULONG64 MEM_SEEN_FILES_MAP_ID = 216;
inline constexpr ULONG PR_SET_NAME_OPTION = 15;

NTSTATUS HandleMemLocked(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleMemAdvise(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleMemMap(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                      ULONG kind);
NTSTATUS HandleMemPrctl(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                        ULONG kind);
NTSTATUS HandleMemProtect(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                          ULONG kind);
NTSTATUS HandleMemPtrace(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleMemRlimit(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleSharedLib(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
// Returns 0 once the maps file was opened, whatever single entries gave.
NTSTATUS HandleSharedLibNoPath(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                               ULONG kind);
NTSTATUS HandleMemUserRw(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleEnvEmpty(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                        ULONG kind);
NTSTATUS HandleInodeMmap(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);
NTSTATUS HandleInodeMunmap(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);
NTSTATUS HandleRundownTgid(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);

// One line of a maps file; false unless it has all seven numbers. path is
// empty for a mapping without a file.
struct MapsLine {
    ULONG64 Start = 0;
    ULONG64 End = 0;
    char Permissions[5] = {};
    ULONG64 Offset = 0;
    ULONG Major = 0;
    ULONG Minor = 0;
    ULONG64 Inode = 0;
    const char *Path = nullptr; // into the line, up to its newline
    ULONG PathLength = 0;
};
bool ParseMapsLine(const char *line, ULONG length, MapsLine *out, int *conversions);
