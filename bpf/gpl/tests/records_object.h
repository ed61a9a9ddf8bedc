#pragma once
// The kernel record tests' fixture: sarnel_bpf loaded through its skeleton
// with one ring and a RingPoller that keeps every record, the programs under
// test attached by name, and readers of a record's TLVs; children that run
// a body or an exec, and the watched cgroup hierarchy.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/skeleton/skeleton.h"

namespace qv::bpf_records {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

// The TLVs of a record behind its fixed part, in order.
struct Tlv {
    uint16_t type;
    std::string value;
};

inline std::vector<Tlv> ReadTlvs(const Bytes &record, size_t fixed, uint32_t tlvSize)
{
    std::vector<Tlv> tlvs;
    size_t at = fixed;
    const size_t end = std::min(record.size(), fixed + tlvSize);
    while (at + 4 <= end) {
        tlv_t header{};
        memcpy(&header, record.data() + at, sizeof(header));
        if (at + 4 + header.length > end) {
            ADD_FAILURE() << "TLV " << header.type << " runs past the record";
            break;
        }
        tlvs.push_back({header.type, std::string(reinterpret_cast<const char *>(record.data() + at + 4), header.length)});
        at += 4 + header.length;
    }
    EXPECT_EQ(at, end) << "TLV area not consumed whole";
    return tlvs;
}

inline std::optional<std::string> FindTlv(const std::vector<Tlv> &tlvs, uint16_t type)
{
    for (const Tlv &tlv : tlvs) {
        if (tlv.type == type) {
            return tlv.value;
        }
    }
    return std::nullopt;
}

inline std::vector<uint16_t> TlvTypes(const std::vector<Tlv> &tlvs)
{
    std::vector<uint16_t> types;
    for (const Tlv &tlv : tlvs) {
        types.push_back(tlv.type);
    }
    return types;
}

inline std::string Text(const std::string &path) { return path + std::string(1, '\0'); }

template <typename T> inline T As(const Bytes &record)
{
    T value{};
    memcpy(&value, record.data(), std::min(sizeof(T), record.size()));
    return value;
}

inline uint64_t RealNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The programs date records by CLOCK_TAI; the allowance covers its offset.
inline uint64_t ClockSlackNs()
{
    timex tx{};
    adjtimex(&tx);
    return (static_cast<uint64_t>(std::abs(tx.tai)) + 2) * 1000000000ull;
}

inline std::string Marker()
{
    std::random_device random;
    return "mk-" + std::to_string(random());
}

// A child that runs body and exits with its result; returns its pid after
// it was reaped.
inline pid_t RunChild(const std::function<int()> &body, int *exitCode = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitCode != nullptr) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return pid;
}

// Exec in a child with stdout/stderr on /dev/null, optionally in cwd, with
// PATH alone in the environment (before may add to it): the runner's own
// variables would give the record an ENV TLV.
inline pid_t RunExec(const std::string &path, const std::vector<std::string> &args, const std::string &cwd = "",
              const std::function<void()> &before = nullptr)
{
    return RunChild([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            return 120;
        }
        clearenv();
        setenv("PATH", "/usr/bin:/bin", 1);
        if (before) {
            before();
        }
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        return 121;
    });
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/sarnel-proc-XXXXXX";
        m_Path = mkdtemp(pattern);
        m_Path = fs::canonical(m_Path).string();
    }
    ~TempDir() { fs::remove_all(m_Path); }
    const std::string &Path() const { return m_Path; }

private:
    std::string m_Path;
};

// The hierarchy the container programs watch, as the loader finds it: the
// v1 "cpu" hierarchy's id from /proc/cgroups, else the unified one (0).
inline cgroup_version CgroupVersion()
{
    std::ifstream in("/proc/cgroups");
    std::string name;
    unsigned hierarchy = 0, groups = 0, enabled = 0;
    std::string header;
    std::getline(in, header);
    while (in >> name >> hierarchy >> groups >> enabled) {
        if (name == "cpu" && hierarchy != 0) {
            return {1, hierarchy};
        }
    }
    return {2, 0};
}

// The mount point of the watched hierarchy.
inline std::string WatchedCgroupMount()
{
    const bool v1 = CgroupVersion().hid != 0;
    std::ifstream in("/proc/mounts");
    std::string device, mount, type, options, rest;
    while (in >> device >> mount >> type >> options && std::getline(in, rest)) {
        if (v1 && type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos) {
            return mount;
        }
        if (!v1 && type == "cgroup2") {
            return mount;
        }
    }
    return "";
}

// How long a test waits for records it expects: a wait ends as soon as they
// are in, so only a slow machine (a sanitizer build beside other tests)
// ever uses much of it.
inline constexpr std::chrono::milliseconds kRecordWait{15000};

// The loaded object, its one ring and the recorded records.
class ProcessObject {
public:
    // tgidExcluded: the thread group the programs skip (0: none); poll:
    // whether the ring is read at all.
    bool Load(int32_t tgidExcluded, std::string &error, ULONG ringSize = 4u << 20, bool poll = true)
    {
        m_RingSize = ringSize;
        libbpf_set_print(QuietLibbpf);
        if (SkeletonCreate(&m_Record) != 0 || bpf_object__open_skeleton(m_Record.skeleton, nullptr) != 0) {
            error = "cannot open sarnel_bpf";
            return false;
        }
        const int possible = libbpf_num_possible_cpus();
        for (int cpu = 0; cpu < possible; ++cpu) {
            m_Queues += CpuDirectoryExists(nullptr, static_cast<ULONG>(cpu)) ? 1 : 0;
        }
        bpf_map__set_max_entries(m_Record.maps.alloc_per_cpu_queues, m_Queues);
        bpf_map__set_max_entries(m_Record.maps.alloc_memory_slabs, m_Queues * SLABS_PER_QUEUE);
        bpf_map__set_max_entries(m_Record.maps.ringbuf_array, 1);
        bpf_map__set_max_entries(m_Record.maps.consumer_seqnos, 1);
        bpf_map__set_max_entries(m_Record.maps.producer_seqnos, 1);
        bpf_map__set_max_entries(m_Record.maps.lu_sorted_ringbuf, 2);
        bpf_map__set_max_entries(m_Record.maps.dropped_exits, 1024);
        m_QueueTemplate = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), SLABS_PER_QUEUE, nullptr);
        m_RingTemplate = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, m_RingSize, nullptr);
        if (m_QueueTemplate < 0 || m_RingTemplate < 0) {
            error = std::string("inner map templates: ") + strerror(errno);
            return false;
        }
        bpf_map__set_inner_map_fd(m_Record.maps.alloc_per_cpu_queues, m_QueueTemplate);
        bpf_map__set_inner_map_fd(m_Record.maps.ringbuf_array, m_RingTemplate);
        m_Record.rodata->g_const_config.ringbuf_count = 1;
        m_Record.rodata->g_const_config.tgid_excluded = tgidExcluded;
        m_Record.rodata->g_cgroup_version = CgroupVersion();
        const int err = bpf_object__load_skeleton(m_Record.skeleton);
        if (err != 0) {
            error = "the kernel refuses to load sarnel_bpf: " + std::to_string(err);
            return false;
        }
        if (SetupAllocatorCpuIndices(bpf_map__fd(m_Record.maps.alloc_queue_index), m_Queues) != STATUS_SUCCESS ||
            CreateAllocatorQueues(bpf_map__fd(m_Record.maps.alloc_per_cpu_queues), m_Queues, &m_QueueFds) !=
                STATUS_SUCCESS ||
            CreateRingBuffers(bpf_map__fd(m_Record.maps.ringbuf_array), 1, m_RingSize, &m_RingFds) != STATUS_SUCCESS) {
            error = "rings and slab queues could not be set up";
            return false;
        }
        if (poll && m_Poller.Setup(m_RingFds[0], Record, this) != STATUS_SUCCESS) {
            error = "the ring poller did not start";
            return false;
        }
        m_Record.bss->g_features.def_enabled = 1;
        m_Record.bss->g_features.container_support_enabled = 1;
        m_Record.bss->g_features.k8s_visibility_enabled = 1;
        return true;
    }

    ~ProcessObject()
    {
        m_Poller.Stop();
        for (bpf_link *link : m_Links) {
            bpf_link__destroy(link);
        }
        if (m_RingFds != nullptr) {
            CloseDescriptors(m_RingFds, 1);
        }
        if (m_QueueFds != nullptr) {
            CloseDescriptors(m_QueueFds, m_Queues);
        }
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        for (int fd : {m_QueueTemplate, m_RingTemplate}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool Attach(const char *name)
    {
        bpf_program *program = bpf_object__find_program_by_name(m_Record.obj, name);
        if (program == nullptr) {
            return false;
        }
        bpf_link *link = bpf_program__attach(program);
        if (libbpf_get_error(link) != 0) {
            return false;
        }
        m_Links.push_back(link);
        return true;
    }

    bpf_program *Program(const char *name) { return bpf_object__find_program_by_name(m_Record.obj, name); }

    // Records of kind for which match holds, once count of them arrived (or
    // after the wait).
    std::vector<Bytes> WaitFor(uint32_t kind, const std::function<bool(const Bytes &)> &match, size_t count = 1,
                               std::chrono::milliseconds wait = kRecordWait)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::vector<Bytes> found = Matching(kind, match);
            if (found.size() >= count || std::chrono::steady_clock::now() > until) {
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<Bytes> Matching(uint32_t kind, const std::function<bool(const Bytes &)> &match)
    {
        std::lock_guard lock(m_Lock);
        std::vector<Bytes> found;
        for (const Bytes &record : m_Records) {
            if (record.size() >= 8 && As<sarnel_msg_header_t>(record).kind == kind && match(record)) {
                found.push_back(record);
            }
        }
        return found;
    }

    // The UPID the programs gave a thread group, 0 for none.
    uint64_t UpidOf(int32_t tgid, upid_entry *entry = nullptr)
    {
        upid_entry value{};
        if (bpf_map_lookup_elem(bpf_map__fd(m_Record.maps.pid_to_upid), &tgid, &value) != 0) {
            return 0;
        }
        if (entry != nullptr) {
            *entry = value;
        }
        return value.upid;
    }

    sarnel_bpf &Record() { return m_Record; }

private:
    ULONG m_RingSize = 0;

    static int Record(ULONG, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<ProcessObject *>(context);
        const auto *bytes = static_cast<const unsigned char *>(record);
        std::lock_guard lock(self->m_Lock);
        self->m_Records.emplace_back(bytes, bytes + size);
        return 0;
    }

    sarnel_bpf m_Record{};
    ULONG m_Queues = 0;
    int m_QueueTemplate = -1;
    int m_RingTemplate = -1;
    int *m_QueueFds = nullptr;
    int *m_RingFds = nullptr;
    RingPoller m_Poller;
    std::vector<bpf_link *> m_Links;
    std::mutex m_Lock;
    std::vector<Bytes> m_Records;
};

} // namespace qv::bpf_records
