// One measurement of file visibility's cost, for file_visibility_compare.sh:
//   file_visibility_run --hook=none|sensor|raw|tp --load=openwc|dd|getppid --seconds=S [--stats=1]
// hook: nothing attached; the file programs of sarnel_bpf (both syscall
// dispatchers with every file-system feature on and pass-all path filters,
// records read off the ring); an empty raw_tp sys_enter/sys_exit pair; or an
// empty tracepoint pair on syscalls/sys_{enter,exit}_openat (the kernel's
// syscall-tracing slow path, which every syscall pays once any such
// tracepoint is on). load: open+pwrite(512)+close of one file in a loop
// (iterations/s), dd bs=512 of 64 MiB to a file (bytes/s), or getppid in a
// loop (ns per call). Prints "key value" lines; with the sensor also the
// records read, and with --stats=1 the dispatchers' bpf_stats run time per
// run and per operation, beside an empty raw_tp on sys_enter attached for
// that run. bpf_stats time every program run with two clock reads, which on
// this kind of VM costs 80-190 ns a run (the empty program's run time): a
// rate measured with them on is not the sensor's, and a dispatcher's own
// cost is its run time less the empty program's. Needs root.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/skeleton/skeleton.h"

namespace {

using Clock = std::chrono::steady_clock;

int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

struct ProgramStats {
    __u64 RunNs = 0;
    __u64 Runs = 0;
};

bool ReadProgramStats(int fd, ProgramStats *stats)
{
    bpf_prog_info info{};
    __u32 length = sizeof(info);
    if (fd < 0 || bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
        return false;
    }
    stats->RunNs = info.run_time_ns;
    stats->Runs = info.run_cnt;
    return true;
}

int EmptyProgram(bpf_prog_type type, const char *name)
{
    const bpf_insn instructions[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    return bpf_prog_load(type, name, "GPL", instructions, 2, nullptr);
}

// The tracepoint's id from tracefs, -1 when tracefs is not mounted.
long TracepointId(const char *event)
{
    for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        const std::string path = std::string(root) + "/events/syscalls/" + event + "/id";
        FILE *file = fopen(path.c_str(), "r");
        if (file != nullptr) {
            long id = -1;
            if (fscanf(file, "%ld", &id) != 1) {
                id = -1;
            }
            fclose(file);
            return id;
        }
    }
    return -1;
}

// The attached hooks; everything is released at the end of the run.
class Hooks {
public:
    ~Hooks()
    {
        m_Poller.Stop();
        for (bpf_link *link : m_Links) {
            bpf_link__destroy(link);
        }
        for (int fd : m_Fds) {
            close(fd);
        }
        if (m_RingFds != nullptr) {
            CloseDescriptors(m_RingFds, 1);
        }
        if (m_QueueFds != nullptr) {
            CloseDescriptors(m_QueueFds, m_Queues);
        }
        if (m_Skeleton.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Skeleton.skeleton);
        }
    }

    bool Raw()
    {
        for (const char *event : {"sys_enter", "sys_exit"}) {
            const int program = EmptyProgram(BPF_PROG_TYPE_RAW_TRACEPOINT, "floor_raw");
            if (program < 0) {
                return false;
            }
            m_Fds.push_back(program);
            const int link = bpf_raw_tracepoint_open(event, program);
            if (link < 0) {
                return false;
            }
            m_Fds.push_back(link);
        }
        return true;
    }

    bool Tracepoints()
    {
        for (const char *event : {"sys_enter_openat", "sys_exit_openat"}) {
            const long id = TracepointId(event);
            if (id < 0) {
                fprintf(stderr, "tracefs is not mounted: no syscall tracepoint ids\n");
                return false;
            }
            const int program = EmptyProgram(BPF_PROG_TYPE_TRACEPOINT, "floor_tp");
            if (program < 0) {
                return false;
            }
            m_Fds.push_back(program);
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof(attr);
            attr.config = static_cast<__u64>(id);
            attr.sample_period = 1;
            attr.wakeup_events = 1;
            const int perf = static_cast<int>(syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0));
            if (perf < 0) {
                return false;
            }
            m_Fds.push_back(perf);
            if (ioctl(perf, PERF_EVENT_IOC_SET_BPF, program) != 0 || ioctl(perf, PERF_EVENT_IOC_ENABLE, 0) != 0) {
                return false;
            }
        }
        return true;
    }

    bool Sensor()
    {
        libbpf_set_print(QuietLibbpf);
        if (SkeletonCreate(&m_Skeleton) != 0 || bpf_object__open_skeleton(m_Skeleton.skeleton, nullptr) != 0) {
            return false;
        }
        const int possible = libbpf_num_possible_cpus();
        for (int cpu = 0; cpu < possible; ++cpu) {
            m_Queues += CpuDirectoryExists(nullptr, static_cast<ULONG>(cpu)) ? 1 : 0;
        }
        auto &maps = m_Skeleton.maps;
        bpf_map__set_max_entries(maps.alloc_per_cpu_queues, m_Queues);
        bpf_map__set_max_entries(maps.alloc_memory_slabs, m_Queues * SLABS_PER_QUEUE);
        bpf_map__set_max_entries(maps.ringbuf_array, 1);
        bpf_map__set_max_entries(maps.consumer_seqnos, 1);
        bpf_map__set_max_entries(maps.producer_seqnos, 1);
        bpf_map__set_max_entries(maps.lu_sorted_ringbuf, 2);
        const int queue = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), SLABS_PER_QUEUE, nullptr);
        const int ring = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, kRingSize, nullptr);
        if (queue < 0 || ring < 0) {
            return false;
        }
        m_Fds.push_back(queue);
        m_Fds.push_back(ring);
        bpf_map__set_inner_map_fd(maps.alloc_per_cpu_queues, queue);
        bpf_map__set_inner_map_fd(maps.ringbuf_array, ring);
        m_Skeleton.rodata->g_const_config.ringbuf_count = 1;
        if (bpf_object__load_skeleton(m_Skeleton.skeleton) != 0 ||
            SetupAllocatorCpuIndices(bpf_map__fd(maps.alloc_queue_index), m_Queues) != STATUS_SUCCESS ||
            CreateAllocatorQueues(bpf_map__fd(maps.alloc_per_cpu_queues), m_Queues, &m_QueueFds) != STATUS_SUCCESS ||
            CreateRingBuffers(bpf_map__fd(maps.ringbuf_array), 1, kRingSize, &m_RingFds) != STATUS_SUCCESS ||
            m_Poller.Setup(m_RingFds[0], Count, this) != STATUS_SUCCESS) {
            return false;
        }
        const std::pair<bpf_map *, bpf_map *> filters[] = {
            {maps.fs_open_path_filter_dfa_meta, maps.fs_open_path_filter_dfa_graph},
            {maps.fs_mkdir_path_filter_dfa_meta, maps.fs_mkdir_path_filter_dfa_graph},
            {maps.fs_setattr_path_filter_dfa_meta, maps.fs_setattr_path_filter_dfa_graph},
            {maps.fs_statfs_path_filter_dfa_meta, maps.fs_statfs_path_filter_dfa_graph},
            {maps.fs_delete_path_filter_dfa_meta, maps.fs_delete_path_filter_dfa_graph},
        };
        for (const auto &[meta, graph] : filters) {
            std::vector<unsigned char> accept(bpf_map__value_size(meta), 0);
            std::vector<uint16_t> next(bpf_map__value_size(graph) / 2, 0);
            accept[1] = 1;
            std::fill(next.begin() + 256, next.begin() + 512, 1);
            const __u32 zero = 0;
            if (bpf_map_update_elem(bpf_map__fd(meta), &zero, accept.data(), BPF_ANY) != 0 ||
                bpf_map_update_elem(bpf_map__fd(graph), &zero, next.data(), BPF_ANY) != 0) {
                return false;
            }
        }
        auto &features = m_Skeleton.bss->g_features;
        for (__u8 *feature : {&features.def_enabled, &features.fs_enabled, &features.fs_open_enabled,
                              &features.fs_mkdir_enabled, &features.fs_setattr_enabled, &features.fs_statfs_enabled,
                              &features.fs_unlink_enabled, &features.fs_write_enabled, &features.fs_mount_enabled,
                              &features.cf_enabled}) {
            *feature = 1;
        }
        for (const char *name : {"def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002"}) {
            bpf_program *program = bpf_object__find_program_by_name(m_Skeleton.obj, name);
            bpf_link *link = bpf_program__attach(program);
            if (libbpf_get_error(link) != 0) {
                return false;
            }
            m_Links.push_back(link);
            m_Programs.push_back(bpf_program__fd(program));
        }
        return true;
    }

    // Beside the dispatchers, an empty raw_tp on sys_enter: its bpf_stats run
    // time is what bpf_stats add to every run, the dispatchers' included.
    bool Bare()
    {
        const int program = EmptyProgram(BPF_PROG_TYPE_RAW_TRACEPOINT, "bare_enter");
        if (program < 0) {
            return false;
        }
        m_Fds.push_back(program);
        const int link = bpf_raw_tracepoint_open("sys_enter", program);
        if (link < 0) {
            return false;
        }
        m_Fds.push_back(link);
        m_Programs.push_back(program);
        return true;
    }

    const std::vector<int> &Programs() const { return m_Programs; }
    uint64_t Records() const { return m_Records.load(); }

private:
    static constexpr ULONG kRingSize = 16u << 20;

    static int Count(ULONG, void *context, const void *, ULONG64)
    {
        static_cast<Hooks *>(context)->m_Records.fetch_add(1);
        return 0;
    }

    sarnel_bpf m_Skeleton{};
    ULONG m_Queues = 0;
    int *m_QueueFds = nullptr;
    int *m_RingFds = nullptr;
    RingPoller m_Poller;
    std::vector<bpf_link *> m_Links;
    std::vector<int> m_Fds;
    std::vector<int> m_Programs;
    std::atomic<uint64_t> m_Records{0};
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// open+pwrite+close of one file for the given time; operations done.
uint64_t OpenWriteClose(const std::string &path, double seconds)
{
    char block[512];
    memset(block, 'x', sizeof(block));
    uint64_t done = 0;
    const auto start = Clock::now();
    while ((done & 255) != 0 || Seconds(start) < seconds) {
        // Overwritten in place: a truncate would free the block each time,
        // and on a file system mounted with discard that alone dominates.
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0 || pwrite(fd, block, sizeof(block), 0) != sizeof(block)) {
            perror("open/write");
            exit(1);
        }
        close(fd);
        ++done;
    }
    return done;
}

// dd bs=512 of count blocks; seconds taken.
double Dd(const std::string &path, uint64_t count)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const std::string of = "of=" + path;
        const std::string blocks = "count=" + std::to_string(count);
        execlp("dd", "dd", "if=/dev/zero", of.c_str(), "bs=512", blocks.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "dd failed\n");
        exit(1);
    }
    return Seconds(start);
}

double GetppidNs(uint64_t calls)
{
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) {
        syscall(SYS_getppid);
    }
    return Seconds(start) * 1e9 / static_cast<double>(calls);
}

std::string Option(int argc, char **argv, const char *name, const char *fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return argv[i] + prefix.size();
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string hook = Option(argc, argv, "hook", "none");
    const std::string load = Option(argc, argv, "load", "openwc");
    const double seconds = atof(Option(argc, argv, "seconds", "5").c_str());
    if (geteuid() != 0) {
        fprintf(stderr, "needs root\n");
        return 77;
    }
    const bool stats = Option(argc, argv, "stats", "0") == "1";
    // bpf_stats are on for the run's scope only (its descriptor).
    const int fd = stats ? bpf_enable_stats(BPF_STATS_RUN_TIME) : -1;
    if (stats && fd < 0) {
        fprintf(stderr, "bpf_stats could not be enabled: %s\n", strerror(errno));
        return 3;
    }
    Hooks hooks;
    const bool attached = hook == "none"      ? true
                          : hook == "sensor"  ? hooks.Sensor()
                          : hook == "raw"     ? hooks.Raw()
                          : hook == "tp"      ? hooks.Tracepoints()
                                              : false;
    if (!attached || (stats && hook == "sensor" && !hooks.Bare())) {
        fprintf(stderr, "hook %s could not be attached: %s\n", hook.c_str(), strerror(errno));
        return 3;
    }
    char dir[] = "/tmp/sarnel-fsbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(dir) + "/f";
    std::vector<ProgramStats> before(hooks.Programs().size()), after(hooks.Programs().size());
    for (size_t i = 0; stats && i < before.size(); ++i) {
        ReadProgramStats(hooks.Programs()[i], &before[i]);
    }
    double operations = 0;
    if (load == "openwc") {
        operations = static_cast<double>(OpenWriteClose(path, seconds));
        printf("rate %.1f\n", operations / seconds);
    } else if (load == "dd") {
        const uint64_t blocks = 131072; // 64 MiB
        const double taken = Dd(path, blocks);
        operations = static_cast<double>(blocks);
        printf("rate %.1f\n", static_cast<double>(blocks) * 512.0 / taken);
    } else {
        const uint64_t calls = static_cast<uint64_t>(seconds * 2e6);
        operations = static_cast<double>(calls);
        printf("ns %.1f\n", GetppidNs(calls));
    }
    for (size_t i = 0; stats && i < after.size(); ++i) {
        ReadProgramStats(hooks.Programs()[i], &after[i]);
        const double runs = static_cast<double>(after[i].Runs - before[i].Runs);
        const double ns = static_cast<double>(after[i].RunNs - before[i].RunNs);
        const char *name = i == 0 ? "enter" : i == 1 ? "exit" : "bare";
        printf("%s_ns_per_run %.1f\n%s_ns_per_op %.1f\n", name, runs > 0 ? ns / runs : 0, name,
               operations > 0 ? ns / operations : 0);
    }
    if (hook == "sensor") {
        printf("records %llu\n", static_cast<unsigned long long>(hooks.Records()));
    }
    unlink(path.c_str());
    rmdir(dir);
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}
