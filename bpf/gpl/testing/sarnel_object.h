#pragma once
// sarnel_bpf loaded through its skeleton the way the kernel record tests and
// the loopback benchmark run it: one ring, a slab queue per present CPU, an
// optional RingPoller handing every record to the caller, and programs
// attached by name. Free of GoogleTest, so benchmark programs can use it.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/skeleton/skeleton.h"

namespace qv::bpf_records {

__attribute__((format(printf, 2, 0))) inline int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

struct SarnelObjectOptions {
    ULONG ringSize = 4u << 20;
    // The thread group the programs skip (0: none).
    int32_t tgidExcluded = 0;
    // The hierarchy the container programs watch; unset keeps the object's
    // own default.
    std::optional<cgroup_version> cgroupVersion;
    // Programs loaded beside the autoloaded ones (the TLS uprobes, which the
    // sensor loads on demand).
    std::vector<std::string> autoload;
    // Called on the poll thread for every record; none: the ring is not read.
    RingRecordHandler handler = nullptr;
    void *context = nullptr;
};

class SarnelObject {
public:
    SarnelObject() = default;
    SarnelObject(const SarnelObject &) = delete;
    SarnelObject &operator=(const SarnelObject &) = delete;

    bool Load(const SarnelObjectOptions &options, std::string &error)
    {
        m_RingSize = options.ringSize;
        libbpf_set_print(QuietLibbpf);
        if (SkeletonCreate(&m_Record) != 0 || bpf_object__open_skeleton(m_Record.skeleton, nullptr) != 0) {
            error = "cannot open sarnel_bpf";
            return false;
        }
        for (const std::string &name : options.autoload) {
            bpf_program *program = Program(name.c_str());
            if (program == nullptr || bpf_program__set_autoload(program, true) != 0) {
                error = "no program " + name;
                return false;
            }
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
        m_Record.rodata->g_const_config.tgid_excluded = options.tgidExcluded;
        if (options.cgroupVersion) {
            m_Record.rodata->g_cgroup_version = *options.cgroupVersion;
        }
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
        if (options.handler != nullptr &&
            m_Poller.Setup(m_RingFds[0], options.handler, options.context) != STATUS_SUCCESS) {
            error = "the ring poller did not start";
            return false;
        }
        return true;
    }

    ~SarnelObject()
    {
        StopPolling();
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

    // A handler that uses its owner's members must be stopped before they
    // go, which is before this base's destructor runs.
    void StopPolling() { m_Poller.Stop(); }

    bool Attach(const char *name)
    {
        bpf_program *program = Program(name);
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

    // A uprobe (or uretprobe) of program on function of binary, for every
    // process.
    bool AttachUprobe(const char *program, const char *binary, const char *function, bool ret)
    {
        LIBBPF_OPTS(bpf_uprobe_opts, options, .retprobe = ret, .func_name = function);
        bpf_link *link = bpf_program__attach_uprobe_opts(Program(program), -1, binary, 0, &options);
        if (libbpf_get_error(link) != 0) {
            return false;
        }
        m_Links.push_back(link);
        return true;
    }

    // The network programs as the sensor runs them: every network feature
    // byte on (sockets, all applications, netlink, filters) and the two
    // syscall dispatchers attached.
    bool StartNetwork(std::string &error)
    {
        features &f = Features();
        for (__u8 *on : {&f.def_enabled, &f.net_enabled, &f.net_dns_enabled, &f.net_app_dbus_enabled,
                         &f.net_app_ftp_enabled, &f.net_app_http_enabled, &f.net_app_icmp_enabled,
                         &f.net_app_imap_enabled, &f.net_app_pop3_enabled, &f.net_app_smtp_enabled,
                         &f.net_app_tls_enabled, &f.net_netlink_enabled, &f.net_pkt_filter_attach_enabled}) {
            *on = 1;
        }
        for (const char *name : {"def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002"}) {
            if (!Attach(name)) {
                error = std::string("cannot attach ") + name;
                return false;
            }
        }
        return true;
    }

    // Links made so far; DetachFrom(count) destroys those made after the
    // first count, so a case sharing the object takes back what it attached.
    size_t LinkCount() const { return m_Links.size(); }
    void DetachFrom(size_t count)
    {
        while (m_Links.size() > count) {
            bpf_link__destroy(m_Links.back());
            m_Links.pop_back();
        }
    }

    // Bytes reserved on the ring and not yet handed to the handler (0 when
    // the ring is not read).
    ULONG64 UnreadBytes() const { return m_Poller.IsStarted() ? m_Poller.UnreadBytes() : 0; }
    // The ring's producer position: the number its last record took.
    ULONG64 ProducerPosition() const
    {
        RingPositions positions;
        return m_RingFds != nullptr && NT_SUCCESS(positions.Map(m_RingFds[0])) ? positions.ProducerPosition() : 0;
    }

    bpf_program *Program(const char *name) { return bpf_object__find_program_by_name(m_Record.obj, name); }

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
    const sarnel_bpf &Record() const { return m_Record; }
    features &Features() { return m_Record.bss->g_features; }
    uint64_t Errors(uint32_t code) const { return m_Record.bss->g_telemetry.errors[code]; }

private:
    sarnel_bpf m_Record{};
    ULONG m_RingSize = 0;
    ULONG m_Queues = 0;
    int m_QueueTemplate = -1;
    int m_RingTemplate = -1;
    int *m_QueueFds = nullptr;
    int *m_RingFds = nullptr;
    RingPoller m_Poller;
    std::vector<bpf_link *> m_Links;
};

} // namespace qv::bpf_records
