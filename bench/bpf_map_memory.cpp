// The memory the main eBPF object's maps and rings lock for a host of a given
// CPU count and memory size, sized by the loader's own rules.
//   bpf_map_memory [--cpus=N] [--memory=SIZE[K|M|G]] [--no-load] [--require-load]
// Defaults: this host's CPUs present and total memory.
//
// The object is opened and its host-sized maps get the loader's entries
// (ComputeObjectSizingInputs, ComputeObjectMapSizes; the rings by
// ComputeHostRingbufSize, so the sensor cgroup's limits where there is one).
// As root the maps are then created in this kernel (no program is loaded),
// and the rings and slab queues made as the loader makes them; each figure
// is the kernel's "memlock:" of the map's /proc/self/fdinfo entry.
//
// The kernel charges a per-CPU map's values once per possible CPU of this
// host. For another CPU count that part is rescaled: value size rounded up
// to 8 bytes, times max_entries, times (N - possible CPUs here). The smaller
// per-CPU parts of other maps (hash lock counters, preallocated spare
// elements) are left as this host has them.
//
// Maps that allocate on demand (hashes with BPF_F_NO_PREALLOC, LPM tries)
// lock only their empty structure at load; the "full" column adds an
// estimate of max_entries elements (key and value rounded up to 8 bytes and
// 48 bytes of the kernel's element header, values per CPU for per-CPU maps).
// Task, inode, socket and cgroup storage grow with their owners and have no
// bound here.
//
// Exit status: 0; 77 with --require-load when the maps cannot be created
// here (not root, or the kernel refuses them); 1 on a bad argument or a
// failure to open the object.

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bpf/loader/map_sizing.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/rings/ring_sizing.h"
#include "bpf/skeleton/skeleton.h"
#include "runtime/host/host_facts.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

constexpr ULONG64 kElementHeaderBytes = 48;

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

// "123", "64K", "512M", "4G" (binary units); 0 when malformed.
ULONG64 ParseSize(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text) {
        return 0;
    }
    ULONG64 unit = 1;
    switch (*end) {
    case '\0':
        break;
    case 'K':
    case 'k':
        unit = 1ull << 10;
        ++end;
        break;
    case 'M':
    case 'm':
        unit = 1ull << 20;
        ++end;
        break;
    case 'G':
    case 'g':
        unit = 1ull << 30;
        ++end;
        break;
    default:
        return 0;
    }
    return *end == '\0' ? value * unit : 0;
}

bool IsPerCpu(bpf_map_type type)
{
    return type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_PERCPU_ARRAY ||
           type == BPF_MAP_TYPE_LRU_PERCPU_HASH || type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

bool IsHash(bpf_map_type type)
{
    return type == BPF_MAP_TYPE_HASH || type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_HASH ||
           type == BPF_MAP_TYPE_LRU_PERCPU_HASH || type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

// Whether the kernel allocates the map's elements as they are added.
bool AllocatesOnDemand(const bpf_map *map)
{
    const bpf_map_type type = bpf_map__type(map);
    return type == BPF_MAP_TYPE_LPM_TRIE || (IsHash(type) && (bpf_map__map_flags(map) & BPF_F_NO_PREALLOC) != 0);
}

ULONG64 RoundUp8(ULONG64 value) { return (value + 7) & ~ULONG64{7}; }

// The kernel's "memlock:" of a map descriptor; -1 when absent.
long long ReadMemlock(int fd)
{
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("memlock:", 0) == 0) {
            return std::atoll(line.c_str() + 8);
        }
    }
    return -1;
}

std::string Mib(long double bytes)
{
    char text[32];
    snprintf(text, sizeof(text), "%.2Lf MiB", bytes / (1 << 20));
    return text;
}

void CloseFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The opened object, the inner map templates the loader gives it, and the
// rings and slab queues made after load.
class SizedObject {
public:
    SizedObject() = default;
    SizedObject(const SizedObject &) = delete;
    SizedObject &operator=(const SizedObject &) = delete;
    ~SizedObject()
    {
        if (m_RingFds != nullptr) {
            CloseDescriptors(m_RingFds, m_RingCount);
        }
        if (m_QueueFds != nullptr) {
            CloseDescriptors(m_QueueFds, m_QueueCount);
        }
        for (int *fd : {&m_InnerAlloc, &m_InnerBucket, &m_InnerRing}) {
            CloseFd(*fd);
        }
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
    }

    bool Open() { return SkeletonCreate(&m_Record) == 0 && bpf_object__open_skeleton(m_Record.skeleton, nullptr) == 0; }
    sarnel_bpf &Record() { return m_Record; }

    // Creates the maps (no programs), then ringCount rings of ringSize bytes
    // and queueCount slab queues into their arrays.
    bool Load(ULONG ringCount, ULONG ringSize, ULONG queueCount, std::string &error)
    {
        bpf_program *program = nullptr;
        bpf_object__for_each_program(program, m_Record.obj) { bpf_program__set_autoload(program, false); }
        // The templates are the loader's (CreateTemplateMaps).
        m_InnerAlloc = bpf_map_create(BPF_MAP_TYPE_QUEUE, "inner_alloc_meta", 0, sizeof(__u32), 8, nullptr);
        m_InnerBucket = bpf_map_create(BPF_MAP_TYPE_ARRAY, "inner_bucket_meta", sizeof(__u32), 128, 8, nullptr);
        m_InnerRing = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "inner_ringbuf_meta", 0, 0, ringSize, nullptr);
        if (m_InnerAlloc < 0 || m_InnerBucket < 0 || m_InnerRing < 0) {
            error = std::string("the kernel refuses the inner map templates: ") + strerror(errno);
            return false;
        }
        bpf_map__set_inner_map_fd(m_Record.maps.alloc_per_cpu_queues, m_InnerAlloc);
        bpf_map__set_inner_map_fd(m_Record.maps.tm_buckets0, m_InnerBucket);
        bpf_map__set_inner_map_fd(m_Record.maps.tm_buckets1, m_InnerBucket);
        bpf_map__set_inner_map_fd(m_Record.maps.ringbuf_array, m_InnerRing);
        const int err = bpf_object__load_skeleton(m_Record.skeleton);
        if (err != 0) {
            error = std::string("the kernel refuses the object's maps: ") + strerror(-err);
            return false;
        }
        CloseFd(m_InnerRing);
        CloseFd(m_InnerAlloc);
        CloseFd(m_InnerBucket);
        if (CreateAllocatorQueues(bpf_map__fd(m_Record.maps.alloc_per_cpu_queues), queueCount, &m_QueueFds) !=
            STATUS_SUCCESS) {
            error = "the slab queues could not be made";
            return false;
        }
        m_QueueCount = queueCount;
        if (CreateRingBuffers(bpf_map__fd(m_Record.maps.ringbuf_array), ringCount, ringSize, &m_RingFds) !=
            STATUS_SUCCESS) {
            error = "the rings could not be made";
            return false;
        }
        m_RingCount = ringCount;
        return true;
    }

    // Sum of the kernel's figures over the rings or the queues; -1 unread.
    long long RingMemlock() const { return SumMemlock(m_RingFds, m_RingCount); }
    long long QueueMemlock() const { return SumMemlock(m_QueueFds, m_QueueCount); }

private:
    static long long SumMemlock(const int *fds, ULONG count)
    {
        if (fds == nullptr) {
            return -1;
        }
        long long sum = 0;
        for (ULONG i = 0; i < count; ++i) {
            const long long one = ReadMemlock(fds[i]);
            if (one < 0) {
                return -1;
            }
            sum += one;
        }
        return sum;
    }

    sarnel_bpf m_Record{};
    int m_InnerAlloc = -1;
    int m_InnerBucket = -1;
    int m_InnerRing = -1;
    int *m_RingFds = nullptr;
    ULONG m_RingCount = 0;
    int *m_QueueFds = nullptr;
    ULONG m_QueueCount = 0;
};

struct Options {
    ULONG64 Cpus = 0;
    ULONG64 Memory = 0;
    bool NoLoad = false;
    bool RequireLoad = false;
};

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--cpus=", 0) == 0) {
            options.Cpus = strtoull(arg.c_str() + 7, nullptr, 10);
            if (options.Cpus == 0) {
                return false;
            }
        } else if (arg.rfind("--memory=", 0) == 0) {
            options.Memory = ParseSize(arg.c_str() + 9);
            if (options.Memory == 0) {
                return false;
            }
        } else if (arg == "--no-load") {
            options.NoLoad = true;
        } else if (arg == "--require-load") {
            options.RequireLoad = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: %s [--cpus=N] [--memory=SIZE[K|M|G]] [--no-load] [--require-load]\n", argv[0]);
        return 1;
    }
    const bool thisHost = options.Cpus == 0 && options.Memory == 0;
    const ULONG64 cpus = options.Cpus != 0 ? options.Cpus : ReadCpuPresentCount();
    const ULONG64 memory = options.Memory != 0 ? options.Memory : ReadTotalMemory();
    libbpf_set_print(QuietLibbpf);

    SizedObject object;
    if (!object.Open()) {
        fprintf(stderr, "cannot open sarnel_bpf\n");
        return 1;
    }
    sarnel_bpf &record = object.Record();
    btf *kernelBtf = btf__load_vmlinux_btf();
    const ULONG ringCount = RingCountForCpus(cpus);
    const ULONG ringSize = ComputeHostRingbufSize(ringCount, memory);
    const ObjectSizingInputs inputs = ComputeObjectSizingInputs(record, kernelBtf, cpus, memory, ringSize);
    btf__free(kernelBtf);
    ObjectMapSize sizes[OBJECT_SIZED_MAP_COUNT];
    ComputeObjectMapSizes(record, inputs, sizes);
    for (const ObjectMapSize &size : sizes) {
        if (size.Entries != 0 && bpf_map__set_max_entries(size.Map, size.Entries) != 0) {
            fprintf(stderr, "cannot size %s to %u\n", bpf_map__name(size.Map), size.Entries);
            return 1;
        }
    }

    std::string loadError;
    bool loaded = false;
    if (options.NoLoad) {
        loadError = "--no-load";
    } else if (geteuid() != 0) {
        loadError = "creating maps needs root";
    } else {
        loaded = object.Load(inputs.RingCount, inputs.RingSize, inputs.CpuCount, loadError);
    }
    if (!loaded && options.RequireLoad) {
        fprintf(stderr, "maps not created: %s\n", loadError.c_str());
        return 77;
    }

    const int possible = libbpf_num_possible_cpus();
    printf("sarnel_bpf for %llu CPUs, %.2Lf GiB of memory%s: %u rings of %s, %u slab queues\n",
           static_cast<unsigned long long>(cpus), static_cast<long double>(memory) / (1ull << 30),
           thisHost ? " (this host)" : "", inputs.RingCount, Mib(inputs.RingSize).c_str(), inputs.CpuCount);
    const CgroupMemoryLimits limits = GetSensorCgroupStats();
    printf("ring size bounded by memory.max %s, memory.high %s (the sensor cgroup's; unlimited without one)\n",
           limits.Max == ~0ull ? "max" : std::to_string(limits.Max).c_str(),
           limits.High == ~0ull ? "max" : std::to_string(limits.High).c_str());
    if (loaded) {
        printf("memlock: the kernel's, maps created in %s with %d possible CPUs%s\n", "this kernel", possible,
               static_cast<ULONG64>(possible) != cpus ? "; per-CPU values rescaled to the CPUs given (*)" : "");
    } else {
        printf("memlock: not read (%s)\n", loadError.c_str());
    }
    printf("%-32s %-16s %5s %7s %11s %7s %14s %14s\n", "map", "type", "key", "value", "max_entries", "per-CPU",
           "memlock", "full");

    long double totalMemlock = 0;
    long double totalFull = 0;
    long double perCpuMemlock = 0;
    bpf_map *map = nullptr;
    bpf_object__for_each_map(map, record.obj)
    {
        const bpf_map_type type = bpf_map__type(map);
        const bool perCpu = IsPerCpu(type);
        const ULONG64 entries = bpf_map__max_entries(map);
        const char *typeName = libbpf_bpf_map_type_str(type);
        std::string memlockText = "-";
        std::string fullText = "-";
        bool rescaled = false;
        if (loaded && bpf_map__fd(map) >= 0) {
            long double memlock = static_cast<long double>(ReadMemlock(bpf_map__fd(map)));
            if (perCpu && static_cast<ULONG64>(possible) != cpus) {
                const long double perCpuBytes = static_cast<long double>(RoundUp8(bpf_map__value_size(map)) * entries);
                memlock += perCpuBytes * (static_cast<long double>(cpus) - possible);
                rescaled = true;
            }
            long double full = memlock;
            if (AllocatesOnDemand(map)) {
                ULONG64 element = kElementHeaderBytes + RoundUp8(bpf_map__key_size(map));
                element += perCpu ? 8 + RoundUp8(bpf_map__value_size(map)) * cpus : RoundUp8(bpf_map__value_size(map));
                full += static_cast<long double>(element * entries);
            }
            totalMemlock += memlock;
            totalFull += full;
            if (perCpu) {
                perCpuMemlock += memlock;
            }
            memlockText = std::to_string(static_cast<long long>(memlock)) + (rescaled ? "*" : "");
            fullText = AllocatesOnDemand(map) ? "~" + std::to_string(static_cast<long long>(full)) : "=";
        } else if (loaded) {
            memlockText = "not created";
        }
        printf("%-32s %-16s %5u %7u %11llu %7s %14s %14s\n", bpf_map__name(map), typeName != nullptr ? typeName : "?",
               bpf_map__key_size(map), bpf_map__value_size(map), static_cast<unsigned long long>(entries),
               perCpu ? "yes" : "no", memlockText.c_str(), fullText.c_str());
    }
    if (!loaded) {
        return 0;
    }
    const long long rings = object.RingMemlock();
    const long long queues = object.QueueMemlock();
    printf("%-32s %-16s %5u %7u %11u %7s %14lld %14s\n",
           ("rings rb_0..rb_" + std::to_string(inputs.RingCount - 1)).c_str(), "ringbuf", 0u, 0u, inputs.RingSize, "no",
           rings, "=");
    printf("%-32s %-16s %5u %7zu %11u %7s %14lld %14s\n",
           ("slab queues slab_q_0..slab_q_" + std::to_string(inputs.CpuCount - 1)).c_str(), "queue", 0u, sizeof(__u32),
           SLABS_PER_QUEUE, "no", queues, "=");
    printf("maps: %s locked at load (per-CPU maps %.1Lf KiB), %s full\n", Mib(totalMemlock).c_str(),
           perCpuMemlock / 1024, Mib(totalFull).c_str());
    printf("rings: %s (%u x %s), slab queues: %s\n", Mib(static_cast<long double>(rings)).c_str(), inputs.RingCount,
           Mib(inputs.RingSize).c_str(), Mib(static_cast<long double>(queues)).c_str());
    printf("total: %s locked at load, %s full\n", Mib(totalMemlock + rings + queues).c_str(),
           Mib(totalFull + rings + queues).c_str());
    return 0;
}
