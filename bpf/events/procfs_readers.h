#pragma once
// What the exec decoder reads from procfs when a record's text was cut,
// missing or unresolved. Every reader checks afterwards that the pid still
// names the record's UPID (the probes' pid_to_upid map) and throws the
// answer away when it does not: a process that is gone or replaced gives an
// empty result, never another process's data.
//
// Results are pool blocks of QV_TAG_BPF_PROCFS, owned and freed by the caller
// (BpfProcfsFree). Texts are NUL-terminated; sizes that count the NUL say so.

#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG QV_TAG_BPF_PROCFS = 1494;

// The process a reader asks about.
struct BpfProcess {
    LONG Pid;
    ULONG64 Upid;
};

// Bounds of the readers.
inline constexpr ULONG BPF_PROC_LINK_MAX = 4096;
inline constexpr ULONG BPF_PROC_CMDLINE_MAX = 4096;
inline constexpr ULONG BPF_PROC_ENVIRON_MAX = 32768;
inline constexpr ULONG64 BPF_PROC_FULL_SIZE_LIMIT = 0x3FFFFF;
inline constexpr ULONG BPF_PROC_CGROUP_LINE_MAX = 4096;
// The device number's mount counter map (dev_to_mnt_ctr).
inline constexpr ULONG64 BPF_MAP_ID_DEV_TO_MNT_CTR = 240;
inline constexpr const char *BPF_TRUNCATED_SUFFIX = " (truncated)";
inline constexpr ULONG BPF_TRUNCATED_SUFFIX_LENGTH = 12;

void BpfProcfsFree(void *block);

// Whether the pid still names the UPID; a failed lookup is returned.
NTSTATUS IsUpidOfPid(LONG pid, ULONG64 upid, IBpfMaps *maps, bool *same);

// readlink into a new text; *size = length + 1. STATUS_NO_SUCH_FILE
// (ENOENT), STATUS_NAME_TOO_LONG (a target of 4,096 bytes or more), else
// STATUS_INTERNAL_ERROR, logged.
NTSTATUS ReadProcLink(const char *linkPath, char **text, ULONG *size);

// The link's target when it checks out (the file identity matches when one
// is given, and the pid still names the UPID): *text is replaced, 0.
// Otherwise *text becomes the fallback (its size counts its NUL) followed by
// " (truncated)" and the result is BPF_PROC_LINK_UNTRUSTED. *text may hold a
// caller's block, which is freed when replaced.
inline constexpr NTSTATUS BPF_PROC_LINK_UNTRUSTED = STATUS_NETLINK_TRUNCATED; // the "cut short" informational
NTSTATUS ReadVerifiedProcLink(const BpfProcess &process, IBpfMaps *maps, const char *fallback, ULONG fallbackSize,
                              const char *linkPath, const sarnel_fs_metadata_t *identity, char **text, ULONG *size);

// "/proc/<pid>/root": the target, or a null text with 0 when the pid names
// another UPID now; a failed lookup is returned.
NTSTATUS ReadProcRootLink(const BpfProcess &process, IBpfMaps *maps, char **text, ULONG *size);

// stat (following links) of path against the probes' file identity: change
// time, inode, the low 32 bits of st_dev and the device's mount counter.
// STATUS_FILE_NOT_AVAILABLE when stat fails.
NTSTATUS FileMatchesExecMetadata(const sarnel_fs_metadata_t *identity, const char *path, IBpfMaps *maps,
                                 bool *matches);

// Up to wanted bytes into buffer; the count, or -1 when the file cannot be
// opened or read. *fullSize (when given) counts the whole file, up to just
// past BPF_PROC_FULL_SIZE_LIMIT.
LONG64 ReadProcFile(const char *path, ULONG wanted, void *buffer, ULONG64 *fullSize);
// ReadProcFile into a new block, kept only while the pid names the UPID:
// the count (block set when above 0), 0, or -1.
LONG64 ReadVerifiedProcFile(const char *path, ULONG wanted, const BpfProcess &process, IBpfMaps *maps, UCHAR **block,
                            ULONG64 *fullSize);

// "/proc/<pid>/cmdline", at most 4,096 bytes with the last one made NUL:
// the block, its length and the file's full size; length 0 (no block) when
// fewer than 2 bytes were read.
NTSTATUS ReadProcCmdline(const BpfProcess &process, IBpfMaps *maps, UCHAR **block, ULONG *length, ULONG *fullSize);

// "/proc/<pid>/environ" reduced to the allowed variables (each kept entry
// with its NUL); a null block of length 0 when none is kept.
NTSTATUS ReadProcEnvironFiltered(const BpfProcess &process, IBpfMaps *maps, UCHAR **block, ULONG *length);
// The filter alone, over entries each ended by NUL (the last may be cut):
// the kept entries are copied to output (room for inputLength bytes).
ULONG FilterEnvironBlock(const UCHAR *input, ULONG inputLength, UCHAR *output);

// The container of a process from "/proc/<pid>/cgroup". The line parser
// (the container decoder's) is passed in: it gives the engine (0: none),
// the id's offset and length in the path, and its form.
using CgroupPathParser = ULONG (*)(const char *path, ULONG64 length, ULONG64 *idOffset, ULONG64 *idLength,
                                   ULONG *form);
using ContainerIdDecoder = NTSTATUS (*)(const char *text, ULONG64 length, ULONG form, UCHAR *bytes32);
inline constexpr ULONG CONTAINER_ID_FORM_DASHED = 2;
NTSTATUS ReadContainerIdFromCgroup(const BpfProcess &process, IBpfMaps *maps, CgroupPathParser parser,
                                   ContainerIdDecoder decoder, UCHAR *id32, ULONG *engine, char *text,
                                   ULONG textSize);
// The same over a cgroup file's path (tests).
NTSTATUS ReadContainerIdFromCgroupFile(const char *cgroupPath, const BpfProcess &process, IBpfMaps *maps,
                                       CgroupPathParser parser, ContainerIdDecoder decoder, UCHAR *id32,
                                       ULONG *engine, char *text, ULONG textSize);
