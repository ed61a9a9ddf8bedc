#pragma once
// The producer test object loaded the way the loader will load the main
// object's record path: ring count and size, allocator maps and inner-map
// templates set before load; after load the allocator queues, the CPU
// indices and the rings created, consumer_seqnos, lu_sorted_ringbuf and
// .bss mapped. Programs run with BPF_PROG_TEST_RUN.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bpf/maps/bpf_maps.h"
#include "bpf/maps/testing/bpf_test_skeleton.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/host/host_facts.h"

namespace qv::testing {

// The layout of ring_test_msg in ring_producer.bpf.c.
struct RingTestMessage {
    sarnel_msg_header_t Header;
    ULONG64 Seqno;
    ULONG64 TimeNs;
    ULONG64 Upid;
    ULONG Producer;
    ULONG Serial;
};
static_assert(sizeof(RingTestMessage) == 40);

struct RingTestCell {
    ULONG64 Tick;
    LONG64 Tokens;
    ULONG64 Info;
    ULONG64 Result;
    ULONG64 Extra;
};

class RingTestObject {
public:
    RingTestObject(const char *objectPath, ULONG ringCount, ULONG ringSize)
        : m_Skeleton(objectPath, "ring_producer"), m_RingCount(ringCount), m_RingSize(ringSize)
    {
        m_Cpus = ReadCpuPresentCount();
    }
    ~RingTestObject()
    {
        CloseDescriptors(m_RingFds, m_RingCount);
        CloseDescriptors(m_QueueFds, m_Cpus);
        for (BpfMapMapping *mapping : {&m_Consumer, &m_Sorted, &m_Bss}) {
            if (mapping->Address != nullptr) {
                munmap(mapping->Address, mapping->Length);
            }
        }
        for (int fd : {m_InnerRing, m_InnerQueue}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    RingTestObject(const RingTestObject &) = delete;
    RingTestObject &operator=(const RingTestObject &) = delete;

    // 0, or the failing step's negative errno (-EPERM: the kernel refuses).
    int Prepare()
    {
        int err = m_Skeleton.Open();
        if (err != 0) {
            return err;
        }
        bpf_object *object = m_Skeleton.Object();
        bpf_map *map = nullptr;
        bpf_object__for_each_map(map, object)
        {
            const bpf_map_type type = bpf_map__type(map);
            const std::string name = bpf_map__name(map);
            if ((type == BPF_MAP_TYPE_ARRAY_OF_MAPS || type == BPF_MAP_TYPE_HASH_OF_MAPS) && name != "ringbuf_array" &&
                name != "alloc_per_cpu_queues") {
                bpf_map__set_autocreate(map, false);
            }
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".rodata") == 0) {
                size_t size = 0;
                auto *rodata = static_cast<char *>(const_cast<void *>(bpf_map__initial_value(map, &size)));
                if (rodata == nullptr || size < SARNEL_RODATA_OFF_CONST_CONFIG + sizeof(const_config)) {
                    return -EINVAL;
                }
                auto *config = reinterpret_cast<const_config *>(rodata + SARNEL_RODATA_OFF_CONST_CONFIG);
                config->ringbuf_count = m_RingCount;
            }
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bss") == 0) {
                m_BssMap = map;
            }
        }
        const struct {
            const char *name;
            ULONG entries;
        } sizes[] = {{"ringbuf_array", m_RingCount},
                     {"consumer_seqnos", m_RingCount},
                     {"producer_seqnos", m_RingCount},
                     {"lu_sorted_ringbuf", m_RingCount + 1},
                     {"alloc_memory_slabs", m_Cpus * SLABS_PER_QUEUE},
                     {"alloc_per_cpu_queues", m_Cpus},
                     {"dropped_exits", m_RingSize / 256}};
        for (const auto &size : sizes) {
            if ((err = bpf_map__set_max_entries(Map(size.name), size.entries)) != 0) {
                return err;
            }
        }
        m_InnerRing = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "inner_ringbuf_meta", 0, 0, m_RingSize, nullptr);
        m_InnerQueue = bpf_map_create(BPF_MAP_TYPE_QUEUE, "inner_alloc_meta", 0, 4, SLABS_PER_QUEUE, nullptr);
        if (m_InnerRing < 0 || m_InnerQueue < 0) {
            return -errno;
        }
        if ((err = bpf_map__set_inner_map_fd(Map("ringbuf_array"), m_InnerRing)) != 0 ||
            (err = bpf_map__set_inner_map_fd(Map("alloc_per_cpu_queues"), m_InnerQueue)) != 0) {
            return err;
        }
        if ((err = m_Skeleton.Load()) != 0) {
            return err;
        }
        if (!NT_SUCCESS(CreateAllocatorQueues(MapFd("alloc_per_cpu_queues"), m_Cpus, &m_QueueFds)) ||
            !NT_SUCCESS(SetupAllocatorCpuIndices(MapFd("alloc_queue_index"), m_Cpus)) ||
            !NT_SUCCESS(CreateRingBuffers(MapFd("ringbuf_array"), m_RingCount, m_RingSize, &m_RingFds))) {
            return -EIO;
        }
        if (m_BssMap == nullptr || !NT_SUCCESS(MmapWholeMap(Map("consumer_seqnos"), PROT_READ | PROT_WRITE, &m_Consumer)) ||
            !NT_SUCCESS(MmapWholeMap(Map("lu_sorted_ringbuf"), PROT_READ | PROT_WRITE, &m_Sorted)) ||
            !NT_SUCCESS(MmapWholeMap(m_BssMap, PROT_READ | PROT_WRITE, &m_Bss))) {
            return -EIO;
        }
        return 0;
    }

    bpf_map *Map(const char *name) const { return m_Skeleton.Map(name); }
    int MapFd(const char *name) const { return bpf_map__fd(Map(name)); }
    ULONG RingCount() const { return m_RingCount; }
    ULONG RingSize() const { return m_RingSize; }
    const int *RingFds() const { return m_RingFds; }
    int ErrorRingFd() const { return MapFd("ringbuf_error"); }
    ULONG64 *ConsumerSeqnos() const { return static_cast<ULONG64 *>(m_Consumer.Address); }
    ULONG64 *Sorted() const { return static_cast<ULONG64 *>(m_Sorted.Address); }
    telemetry *Telemetry() const
    {
        return reinterpret_cast<telemetry *>(static_cast<char *>(m_Bss.Address) + SARNEL_BSS_OFF_TELEMETRY);
    }
    bpf_config *Config() const
    {
        return reinterpret_cast<bpf_config *>(static_cast<char *>(m_Bss.Address) + SARNEL_BSS_OFF_CONFIG);
    }
    // Records the programs wrote to ring (producer_seqnos).
    ULONG64 RecordsWritten(ULONG ring) const
    {
        ULONG64 value = 0;
        bpf_map_lookup_elem(MapFd("producer_seqnos"), &ring, &value);
        return value;
    }
    // The ring's producer position: the number its last record took.
    ULONG64 ProducerPosition(ULONG ring) const
    {
        RingPositions positions;
        if (ring >= m_RingCount || m_RingFds == nullptr || !NT_SUCCESS(positions.Map(m_RingFds[ring]))) {
            return 0;
        }
        return positions.ProducerPosition();
    }
    RingTestCell Cell() const
    {
        RingTestCell cell{};
        const ULONG zero = 0;
        bpf_map_lookup_elem(MapFd("ring_test_cells"), &zero, &cell);
        return cell;
    }

    // Runs program with the given u64 arguments; its return value, or
    // minus errno when the run itself failed.
    long long Run(const char *program, std::initializer_list<ULONG64> args) const
    {
        bpf_program *prog = bpf_object__find_program_by_name(m_Skeleton.Object(), program);
        if (prog == nullptr) {
            return -ENOENT;
        }
        std::vector<ULONG64> ctx(args);
        LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = ctx.data(), .ctx_size_in = static_cast<__u32>(ctx.size() * 8));
        const int err = bpf_prog_test_run_opts(bpf_program__fd(prog), &opts);
        if (err != 0) {
            return -errno;
        }
        return static_cast<int>(opts.retval);
    }

private:
    BpfTestSkeleton m_Skeleton;
    ULONG m_RingCount;
    ULONG m_RingSize;
    ULONG m_Cpus = 1;
    bpf_map *m_BssMap = nullptr;
    int m_InnerRing = -1;
    int m_InnerQueue = -1;
    int *m_RingFds = nullptr;
    int *m_QueueFds = nullptr;
    BpfMapMapping m_Consumer{};
    BpfMapMapping m_Sorted{};
    BpfMapMapping m_Bss{};
};

} // namespace qv::testing
