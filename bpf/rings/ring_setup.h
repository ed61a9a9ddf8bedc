#pragma once
// Creating the rings and the slab allocator's queues and handing them to the
// loaded object, before it is attached. Narrow inputs: the descriptors of
// the object's maps and the counts.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG SLABS_PER_QUEUE = 8;

// Whether CPU number cpu exists (its sysfs directory).
using CpuExistsFunction = bool (*)(void *context, ULONG cpu);
bool CpuDirectoryExists(void *context, ULONG cpu);

// For possible CPUs 0..possible-1: an existing CPU gets the next queue index,
// the others in turn k mod (queues given out). STATUS_INTERNAL_ERROR when no
// CPU exists or the count of existing CPUs differs from queueCount.
NTSTATUS ComputeAllocatorCpuIndices(ULONG possible, ULONG queueCount, CpuExistsFunction exists, void *context,
                                    ULONG64 *indices);
// Writes those indices as the single per-CPU entry of alloc_queue_index.
NTSTATUS SetupAllocatorCpuIndices(int allocQueueIndexFd, ULONG queueCount, CpuExistsFunction exists = CpuDirectoryExists,
                                  void *context = nullptr);

// Queue i ("slab_q_%u") holds slabs 8i..8i+7 and becomes entry i of
// alloc_per_cpu_queues. On success *fds is a new array of queueCount
// descriptors (CloseDescriptors frees it); on failure nothing stays open.
NTSTATUS CreateAllocatorQueues(int perCpuQueuesFd, ULONG queueCount, int **fds);
// Ring i ("rb_%u", ringSize bytes) becomes entry i of ringbuf_array.
NTSTATUS CreateRingBuffers(int ringbufArrayFd, ULONG ringCount, ULONG ringSize, int **fds);
// Closes every descriptor that is not -1 and frees the array.
void CloseDescriptors(int *fds, ULONG count);
