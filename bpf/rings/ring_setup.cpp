#include "bpf/rings/ring_setup.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "runtime/base/trace.h"

bool CpuDirectoryExists(void *, ULONG cpu)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u", cpu);
    struct stat st {};
    return stat(path, &st) == 0;
}

NTSTATUS ComputeAllocatorCpuIndices(ULONG possible, ULONG queueCount, CpuExistsFunction exists, void *context,
                                    ULONG64 *indices)
{
    constexpr ULONG64 kAbsent = ~0ull;
    ULONG64 next = 0;
    for (ULONG cpu = 0; cpu < possible; ++cpu) {
        indices[cpu] = exists(context, cpu) ? next++ : kAbsent;
    }
    if (next == 0 || next != queueCount) {
        return STATUS_INTERNAL_ERROR;
    }
    ULONG64 k = 0;
    for (ULONG cpu = 0; cpu < possible; ++cpu) {
        if (indices[cpu] == kAbsent) {
            indices[cpu] = k++ % next;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetupAllocatorCpuIndices(int allocQueueIndexFd, ULONG queueCount, CpuExistsFunction exists, void *context)
{
    const int possible = libbpf_num_possible_cpus();
    if (possible < 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get num possible cpu: %d", possible);
        return STATUS_INTERNAL_ERROR;
    }
    ULONG64 *indices = new (std::nothrow) ULONG64[static_cast<size_t>(possible)];
    if (indices == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u queue indices", static_cast<ULONG>(possible));
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = ComputeAllocatorCpuIndices(static_cast<ULONG>(possible), queueCount, exists, context, indices);
    if (NT_SUCCESS(status)) {
        const ULONG key = 0;
        if (bpf_map_update_elem(allocQueueIndexFd, &key, indices, BPF_ANY) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update allocator cpu indices: %!ERRNO!", errno);
            status = STATUS_INTERNAL_ERROR;
        }
    }
    delete[] indices;
    return status;
}

void CloseDescriptors(int *fds, ULONG count)
{
    if (fds == nullptr) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
        }
    }
    delete[] fds;
}

namespace {

int *AllocateDescriptors(ULONG count)
{
    int *fds = new (std::nothrow) int[count == 0 ? 1 : count];
    if (fds != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            fds[i] = -1;
        }
    }
    return fds;
}

} // namespace

NTSTATUS CreateAllocatorQueues(int perCpuQueuesFd, ULONG queueCount, int **fds)
{
    *fds = nullptr;
    int *queues = AllocateDescriptors(queueCount);
    if (queues == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u allocator queue fds", queueCount);
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < queueCount && NT_SUCCESS(status); ++i) {
        char name[32]; // the kernel keeps 15 characters
        snprintf(name, sizeof(name), "slab_q_%u", i);
        const int fd = bpf_map_create(BPF_MAP_TYPE_QUEUE, name, 0, sizeof(ULONG), SLABS_PER_QUEUE, nullptr);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create alloc queue %u: %!ERRNO!", i, errno);
            status = STATUS_NO_MEMORY;
            break;
        }
        queues[i] = fd;
        for (ULONG slab = SLABS_PER_QUEUE * i; slab < SLABS_PER_QUEUE * (i + 1); ++slab) {
            if (bpf_map_update_elem(fd, nullptr, &slab, BPF_ANY) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize free list %u: %u, %!ERRNO!", i, slab, errno);
                status = STATUS_INTERNAL_ERROR;
                break;
            }
        }
        if (NT_SUCCESS(status) && bpf_map_update_elem(perCpuQueuesFd, &i, &fd, BPF_ANY) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update allocator map index %u: %!ERRNO!", i, errno);
            status = STATUS_INTERNAL_ERROR;
        }
    }
    if (!NT_SUCCESS(status)) {
        CloseDescriptors(queues, queueCount);
        return status;
    }
    *fds = queues;
    return STATUS_SUCCESS;
}

NTSTATUS CreateRingBuffers(int ringbufArrayFd, ULONG ringCount, ULONG ringSize, int **fds)
{
    *fds = nullptr;
    int *rings = AllocateDescriptors(ringCount);
    if (rings == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u ringbuffer fds", ringCount);
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < ringCount; ++i) {
        char name[32]; // the kernel keeps 15 characters
        snprintf(name, sizeof(name), "rb_%u", i);
        const int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, name, 0, 0, ringSize, nullptr);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ringbuffer %u: %!ERRNO!", i, errno);
            status = STATUS_NO_MEMORY;
            break;
        }
        rings[i] = fd;
        if (bpf_map_update_elem(ringbufArrayFd, &i, &fd, BPF_ANY) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update ringbuffer map index %u: %!ERRNO!", i, errno);
            status = STATUS_INTERNAL_ERROR;
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        CloseDescriptors(rings, ringCount);
        return status;
    }
    *fds = rings;
    return STATUS_SUCCESS;
}
