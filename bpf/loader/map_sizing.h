#pragma once
// The max_entries the loader gives the main object's host-sized maps before
// load, as one table over narrow inputs, so that the loader and the memory
// figures of bench/bpf_map_memory size the same maps the same way.

#include "bpf/rings/ring_sizing.h"
#include "runtime/base/types.h"

struct sarnel_bpf;
struct bpf_map;
struct btf;

struct ObjectSizingInputs {
    ULONG CpuCount;  // CPUs present
    ULONG RingCount; // RingCountForCpus(CpuCount)
    ULONG RingSize;  // bytes per ring
    WriteContextCapacities WriteCapacities;
    ULONG PidToUpidEntries; // pid_to_upid's max entries in the object
    ULONG IoUringEntries;   // IoUringPidMapEntries
};

inline constexpr ULONG OBJECT_SIZED_MAP_COUNT = 15;

struct ObjectMapSize {
    bpf_map *Map;
    ULONG Entries; // 0: the object's own size is kept
};

// io_uring_pid_to_tgid: a quarter of pid_to_upid; 1 where the kernel makes
// io_uring workers with create_io_thread (they are the submitter's own
// threads then); 1024 without kernel BTF to tell.
ULONG IoUringPidMapEntries(const btf *kernelBtf, ULONG pidToUpidEntries);

// The inputs for a host of cpusPresent CPUs and totalMemory bytes: the ring
// count and the write-context capacities by the sizing rules over the opened
// object, the ring size as given.
ObjectSizingInputs ComputeObjectSizingInputs(const sarnel_bpf &skeleton, const btf *kernelBtf, ULONG64 cpusPresent,
                                             ULONG64 totalMemory, ULONG ringSize);

// The host-sized maps of the opened object and the entries each gets.
void ComputeObjectMapSizes(const sarnel_bpf &skeleton, const ObjectSizingInputs &inputs,
                           ObjectMapSize (&sizes)[OBJECT_SIZED_MAP_COUNT]);
