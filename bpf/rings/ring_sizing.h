#pragma once
// How large each ring buffer is and how many entries the two file-write
// tracking maps hold: pure functions over the host's memory and the sensor
// cgroup's limits, and a thin reader of those inputs.

#include "runtime/base/types.h"
#include "sensor/cgroups/sensor_cgroup.h"

inline constexpr ULONG RING_MAX_COUNT = 24;
inline constexpr ULONG RING_MIN_SIZE = 0x400000;  // 4 MiB
inline constexpr ULONG RING_MAX_SIZE = 0x2000000; // 32 MiB
// dropped_exits holds one entry per this many ring bytes.
inline constexpr ULONG RING_BYTES_PER_DROPPED_EXIT = 256;

// Ring count for the CPUs present: at most 24, at least 1.
ULONG RingCountForCpus(ULONG64 cpusPresent);

// Bytes per ring: a power of two from 4 MiB to 32 MiB; one per cent of RAM
// spread over the rings, bounded by the cgroup's shares.
ULONG ComputeRingbufSize(ULONG ringCount, ULONG64 totalMemory, const CgroupMemoryLimits &limits);

struct WriteContextCapacities {
    ULONG WrittenContext; // file_written_context max entries
    ULONG HandledWrite;   // handled_upid_write max entries
};
// Entry sizes are key size + value size of each map (64 and 20 in the object).
WriteContextCapacities ComputeWriteContextCapacities(ULONG64 totalMemory, ULONG64 writtenEntryBytes,
                                                     ULONG64 handledEntryBytes);

// The same over the opened object's file_written_context and
// handled_upid_write (key + value sizes); zero capacities for a map that is
// missing.
struct bpf_object;
WriteContextCapacities ComputeObjectWriteContextCapacities(const bpf_object *object, ULONG64 totalMemory);

// sysinfo's total RAM times its memory unit; 0 when sysinfo fails.
ULONG64 ReadTotalMemory();
// ComputeRingbufSize over this host: the total memory given and the limits
// of the sensor's cgroup (defaults without one).
ULONG ComputeHostRingbufSize(ULONG ringCount, ULONG64 totalMemory);
