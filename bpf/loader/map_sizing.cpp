#include "bpf/loader/map_sizing.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include "bpf/rings/ring_setup.h"
#include "bpf/skeleton/skeleton.h"

ULONG IoUringPidMapEntries(const btf *kernelBtf, ULONG pidToUpidEntries)
{
    if (kernelBtf == nullptr) {
        return 1024;
    }
    if (btf__find_by_name_kind(kernelBtf, "create_io_thread", BTF_KIND_FUNC) > 0) {
        return 1;
    }
    return pidToUpidEntries / 4;
}

ObjectSizingInputs ComputeObjectSizingInputs(const sarnel_bpf &skeleton, const btf *kernelBtf, ULONG64 cpusPresent,
                                             ULONG64 totalMemory, ULONG ringSize)
{
    ObjectSizingInputs inputs{};
    inputs.CpuCount = static_cast<ULONG>(cpusPresent);
    inputs.RingCount = RingCountForCpus(cpusPresent);
    inputs.RingSize = ringSize;
    inputs.WriteCapacities = ComputeObjectWriteContextCapacities(skeleton.obj, totalMemory);
    inputs.PidToUpidEntries = bpf_map__max_entries(skeleton.maps.pid_to_upid);
    inputs.IoUringEntries = IoUringPidMapEntries(kernelBtf, inputs.PidToUpidEntries);
    return inputs;
}

void ComputeObjectMapSizes(const sarnel_bpf &skeleton, const ObjectSizingInputs &inputs,
                           ObjectMapSize (&sizes)[OBJECT_SIZED_MAP_COUNT])
{
    const auto &maps = skeleton.maps;
    const ObjectMapSize table[OBJECT_SIZED_MAP_COUNT] = {
        {maps.ringbuf_array, inputs.RingCount},
        {maps.consumer_seqnos, inputs.RingCount},
        {maps.producer_seqnos, inputs.RingCount},
        {maps.env_vars_critical, 14},
        {maps.alloc_memory_slabs, inputs.CpuCount * SLABS_PER_QUEUE},
        {maps.alloc_per_cpu_queues, inputs.CpuCount},
        {maps.dropped_exits, inputs.RingSize / RING_BYTES_PER_DROPPED_EXIT},
        {maps.io_uring_pid_to_tgid, inputs.IoUringEntries},
        {maps.lu_sorted_ringbuf, inputs.RingCount + 1},
        {maps.file_written_context, inputs.WriteCapacities.WrittenContext},
        {maps.handled_upid_write, inputs.WriteCapacities.HandledWrite},
        {maps.aio_req_to_tgid, inputs.PidToUpidEntries / 4},
        {maps.container_engine_prefix_trie, 8},
        {maps.k8s_pod_prefix_trie, 5},
        {maps.dropped_container_stop_entries, 250},
    };
    for (ULONG i = 0; i < OBJECT_SIZED_MAP_COUNT; ++i) {
        sizes[i] = table[i];
    }
}
