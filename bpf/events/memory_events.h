#pragma once
// A process's address space and a few of its attributes as events: memory
// mapped, made executable, locked or advised, prctl calls and renames,
// ptrace, another process's memory read or written, resource limits,
// shared libraries (live, or from the rundown iterators with or without a
// path), an empty environment at exec, the file mappings watched for
// uprobes and the per-process rundown marker. One event per record, but a
// no-path rundown, which reads the process's maps file for the paths and
// reports each library once through mem_seen_files.

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;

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
