// One run of the process-visibility benchmark (proc_visibility_compare.sh
// alternates them): proc_spawn_workers makes WORKERS processes fork and exec
// /bin/true for SECONDS, with the sensor off or on.
//   proc_visibility_run --sensor=off|on [--seconds=S] [--workers=N] [--spawner=PATH] [--stats=0|1]
//
// Sensor on: BpfSensor on a test bus with the real BpfLoader, the default
// feature set, every ring drained by its poll thread into the dispatcher.
// The EXEC and EXIT handler slots count the workers' children's records the
// kind's decoder took (or refused) before passing each on: to the built
// decoder, or where this build has none to a stand-in that takes the record
// and acknowledges an EXEC's sequence number as a decoder does. A record
// belongs to the load when its process-group leader is one of the workers.
// Beside the sensor a bare 2-instruction raw_tp sits on sched_process_exec,
// and with BPF run-time statistics on (--stats=1: they slow every program
// run, so the rates come from runs without them) the run time of the
// process programs and of the bare one is read from bpf_prog_info. The
// statistics run also carries two ring sends of an EXIT-sized record on
// sched_process_exec, one waking a reader asleep in epoll and one with no
// wake-up (RingSendPrograms): what a record's send costs there, apart from
// everything the sensor's programs do around it.
//
// Prints "key value" lines; exit status 77 when not root (nothing to
// measure), 1 on a failure.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"

extern char **environ;

namespace {

using namespace qv::testing;

constexpr int kSkip = 77;

struct Options {
    bool SensorOn = false;
    double Seconds = 30;
    int Workers = 8;
    bool Stats = false;
    std::string Spawner;
};

bool ParseOptions(int argc, char **argv, Options *options)
{
    bool modeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&arg](const char *prefix) -> const char * {
            const size_t n = strlen(prefix);
            return arg.compare(0, n, prefix) == 0 ? arg.c_str() + n : nullptr;
        };
        if (const char *v = value("--sensor=")) {
            options->SensorOn = strcmp(v, "on") == 0;
            modeGiven = options->SensorOn || strcmp(v, "off") == 0;
        } else if (const char *s = value("--seconds=")) {
            options->Seconds = strtod(s, nullptr);
        } else if (const char *w = value("--workers=")) {
            options->Workers = static_cast<int>(strtol(w, nullptr, 10));
        } else if (const char *t = value("--stats=")) {
            options->Stats = strcmp(t, "1") == 0;
        } else if (const char *p = value("--spawner=")) {
            options->Spawner = p;
        } else {
            return false;
        }
    }
    if (options->Spawner.empty()) {
        options->Spawner = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "proc_spawn_workers").string();
    }
    return modeGiven && options->Seconds > 0 && options->Workers >= 1 && options->Workers <= 256;
}

// ---- The load ---------------------------------------------------------------------

struct Performed {
    ULONG64 Execs = 0;
    ULONG64 Exits = 0;
    ULONG64 ElapsedNs = 0;
};

// proc_spawn_workers with pipes on its standard input and output.
class Spawner {
public:
    ~Spawner()
    {
        if (m_Go >= 0) {
            close(m_Go);
        }
        if (m_Out != nullptr) {
            fclose(m_Out);
        }
        if (m_Pid > 0) {
            int status = 0;
            waitpid(m_Pid, &status, 0);
        }
    }
    bool Start(const Options &options, std::vector<int> *workerPids)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            perror("pipe2");
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string workers = std::to_string(options.Workers);
        const std::string seconds = std::to_string(options.Seconds);
        char *const argv[] = {const_cast<char *>(options.Spawner.c_str()), const_cast<char *>(workers.c_str()),
                              const_cast<char *>(seconds.c_str()), nullptr};
        const int spawned = posix_spawn(&m_Pid, options.Spawner.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_Go = in[1];
        m_Out = fdopen(out[0], "r");
        if (spawned != 0 || m_Out == nullptr) {
            fprintf(stderr, "cannot start %s: %s\n", options.Spawner.c_str(), strerror(spawned));
            m_Pid = spawned != 0 ? 0 : m_Pid;
            return false;
        }
        char line[4096];
        if (fgets(line, sizeof(line), m_Out) == nullptr || strncmp(line, "ready", 5) != 0) {
            fprintf(stderr, "%s did not get ready\n", options.Spawner.c_str());
            return false;
        }
        char *cursor = line + 5;
        for (;;) {
            char *end = nullptr;
            const long pid = strtol(cursor, &end, 10);
            if (end == cursor) {
                break;
            }
            workerPids->push_back(static_cast<int>(pid));
            cursor = end;
        }
        return static_cast<int>(workerPids->size()) == options.Workers;
    }
    // Starts the workers and waits for their counts.
    bool Run(Performed *performed)
    {
        const char go = 'g';
        if (write(m_Go, &go, 1) != 1) {
            return false;
        }
        char line[256];
        unsigned long long execs = 0;
        unsigned long long exits = 0;
        unsigned long long elapsed = 0;
        if (fgets(line, sizeof(line), m_Out) == nullptr ||
            sscanf(line, "performed %llu %llu %llu", &execs, &exits, &elapsed) != 3) {
            fprintf(stderr, "the workers reported nothing\n");
            return false;
        }
        performed->Execs = execs;
        performed->Exits = exits;
        performed->ElapsedNs = elapsed;
        return true;
    }

private:
    pid_t m_Pid = 0;
    int m_Go = -1;
    FILE *m_Out = nullptr;
};

// ---- Counting at the dispatcher -------------------------------------------------------

enum Slot { SlotExec = 0, SlotExit = 1, SlotCount = 2 };

struct Delivery {
    std::atomic<ULONG64> Taken[SlotCount] = {};
    std::atomic<ULONG64> Refused[SlotCount] = {};
    // The workers' UPIDs, written before the workers start while the poll
    // threads already read them: the count is published last.
    ULONG64 Leaders[256] = {};
    std::atomic<ULONG> LeaderCount{0};
    BpfKindHandler Decoders[SlotCount] = {};

    bool IsLeader(ULONG64 upid) const
    {
        const ULONG count = LeaderCount.load(std::memory_order_acquire);
        return upid != 0 && std::find(Leaders, Leaders + count, upid) != Leaders + count;
    }
    ULONG64 Handled(int slot) const { return Taken[slot].load() + Refused[slot].load(); }
};
Delivery g_Delivery;

template <typename T>
T ReadField(const void *payload, size_t recordOffset)
{
    T value{};
    memcpy(&value, static_cast<const UCHAR *>(payload) + recordOffset - sizeof(sarnel_msg_header_t), sizeof(value));
    return value;
}

// A child of a worker: its group leader is a worker and it is not one itself.
bool IsLoadRecord(ULONG kind, const void *payload)
{
    if (kind == SARNEL_MSG_EXEC) {
        const auto task = ReadField<ULONG64>(payload, offsetof(sarnel_msg_exec_t, upids.task));
        const auto leader = ReadField<ULONG64>(payload, offsetof(sarnel_msg_exec_t, upids.group_leader));
        return g_Delivery.IsLeader(leader) && !g_Delivery.IsLeader(task);
    }
    const auto upid = ReadField<ULONG64>(payload, offsetof(sarnel_msg_exit_t, upid));
    const auto leader = ReadField<ULONG64>(payload, offsetof(sarnel_msg_exit_t, leader));
    return g_Delivery.IsLeader(leader) && !g_Delivery.IsLeader(upid);
}

// Where this build has no decoder: take the record; an EXEC's sequence
// number goes to the loader as the decoder hands it on.
NTSTATUS StandInDecoder(IBpfDecoderContext *sensor, ULONG ring, const void *payload, ULONG64, ULONG kind)
{
    if (kind == SARNEL_MSG_EXEC && sensor->Loader() != nullptr) {
        sensor->Loader()->CheckRingbufSeqno(ring, ReadField<ULONG64>(payload, offsetof(sarnel_msg_exec_t, ringbuf_seqno)));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CountingHandler(IBpfDecoderContext *sensor, ULONG ring, const void *payload, ULONG64 size, ULONG kind)
{
    const int slot = kind == SARNEL_MSG_EXEC ? SlotExec : SlotExit;
    const BpfKindHandler decoder = g_Delivery.Decoders[slot] != nullptr ? g_Delivery.Decoders[slot] : StandInDecoder;
    const bool load = IsLoadRecord(kind, payload);
    const NTSTATUS status = decoder(sensor, ring, payload, size, kind);
    if (load) {
        (NT_SUCCESS(status) ? g_Delivery.Taken : g_Delivery.Refused)[slot].fetch_add(1, std::memory_order_relaxed);
    }
    return status;
}

// ---- Program statistics -------------------------------------------------------------

struct ProgramStats {
    ULONG64 RunNs = 0;
    ULONG64 Runs = 0;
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

// BPF run-time statistics for the scope: the counted enable of
// BPF_ENABLE_STATS, which ends with its descriptor; where the kernel lacks
// it, the sysctl, set back to its old value at the end.
class ScopedBpfStats {
public:
    ScopedBpfStats()
    {
        m_Fd = bpf_enable_stats(BPF_STATS_RUN_TIME);
        if (m_Fd >= 0) {
            return;
        }
        FILE *file = fopen(kSysctl, "r");
        if (file != nullptr) {
            m_Old = fgetc(file);
            fclose(file);
        }
        if (m_Old != '1') {
            m_Restore = Write('1');
        }
    }
    ~ScopedBpfStats()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        } else if (m_Restore) {
            Write(static_cast<char>(m_Old));
        }
    }
    ScopedBpfStats(const ScopedBpfStats &) = delete;
    ScopedBpfStats &operator=(const ScopedBpfStats &) = delete;

private:
    static constexpr const char *kSysctl = "/proc/sys/kernel/bpf_stats_enabled";
    static bool Write(char value)
    {
        FILE *file = fopen(kSysctl, "w");
        if (file == nullptr) {
            return false;
        }
        const bool ok = fputc(value, file) != EOF;
        return fclose(file) == 0 && ok;
    }
    int m_Fd = -1;
    int m_Old = '0';
    bool m_Restore = false;
};

// The floor of any hook: r0 = 0; exit, on a raw tracepoint (sched_process_exec
// beside the process programs; sys_enter beside the dispatchers, whose runs
// are many and cache-hot, so bpf_stats' own cost per run differs there).
class BareProgram {
public:
    explicit BareProgram(const char *tracepoint)
    {
        const bpf_insn instructions[] = {
            {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},
            {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
        };
        m_Program = bpf_prog_load(BPF_PROG_TYPE_RAW_TRACEPOINT, "bare", "GPL", instructions, 2, nullptr);
        if (m_Program >= 0) {
            m_Link = bpf_raw_tracepoint_open(tracepoint, m_Program);
        }
    }
    ~BareProgram()
    {
        if (m_Link >= 0) {
            close(m_Link);
        }
        if (m_Program >= 0) {
            close(m_Program);
        }
    }
    BareProgram(const BareProgram &) = delete;
    BareProgram &operator=(const BareProgram &) = delete;
    bool Attached() const { return m_Link >= 0; }
    int Fd() const { return m_Program; }

private:
    int m_Program = -1;
    int m_Link = -1;
};

// The ring send alone, beside the floor: raw_tps on sched_process_exec that
// reserve an EXIT-sized record, write it and submit it, one on a ring whose
// reader sleeps in epoll between records as the sensor's poll threads do
// (the submit wakes it whenever it has caught up), one with
// BPF_RB_NO_WAKEUP on a second ring the same reader drains on each wake.
// Their difference is what the wake-up costs a producer on this host.
class RingSendPrograms {
public:
    static constexpr __u32 kRingBytes = 16u << 20;

    RingSendPrograms()
    {
        for (int i = 0; i < 2; ++i) {
            m_Rings[i] =
                bpf_map_create(BPF_MAP_TYPE_RINGBUF, i == 0 ? "ring_wake" : "ring_nowake", 0, 0, kRingBytes, nullptr);
            if (m_Rings[i] < 0) {
                return;
            }
            m_Programs[i] = Load(m_Rings[i], i == 0 ? 0 : BPF_RB_NO_WAKEUP, i == 0 ? "ring_wake" : "ring_nowake");
            if (m_Programs[i] < 0) {
                return;
            }
        }
        m_Reader = ring_buffer__new(m_Rings[0], Count, nullptr, nullptr);
        if (m_Reader == nullptr || ring_buffer__add(m_Reader, m_Rings[1], Count, nullptr) != 0) {
            return;
        }
        m_Stop = eventfd(0, EFD_CLOEXEC);
        m_Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_Stop < 0 || m_Epoll < 0 || !Watch(m_Rings[0]) || !Watch(m_Stop)) {
            return;
        }
        m_Thread = std::thread([this] { Drain(); });
        for (int i = 0; i < 2; ++i) {
            m_Links[i] = bpf_raw_tracepoint_open("sched_process_exec", m_Programs[i]);
            if (m_Links[i] < 0) {
                return;
            }
        }
        m_Attached = true;
    }
    ~RingSendPrograms()
    {
        for (const int link : m_Links) {
            if (link >= 0) {
                close(link);
            }
        }
        if (m_Thread.joinable()) {
            const uint64_t one = 1;
            // An eventfd write of 1 fails only on an overflowing count.
            (void)!write(m_Stop, &one, sizeof(one));
            m_Thread.join();
        }
        ring_buffer__free(m_Reader);
        for (const int fd : {m_Epoll, m_Stop, m_Programs[0], m_Programs[1], m_Rings[0], m_Rings[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    RingSendPrograms(const RingSendPrograms &) = delete;
    RingSendPrograms &operator=(const RingSendPrograms &) = delete;
    bool Attached() const { return m_Attached; }
    int WakeFd() const { return m_Programs[0]; }
    int NoWakeFd() const { return m_Programs[1]; }

private:
    static int Load(int ring, __s32 flags, const char *name)
    {
        constexpr __u8 kMapFd = 1; // BPF_PSEUDO_MAP_FD
        const bpf_insn instructions[] = {
            {BPF_LD | BPF_DW | BPF_IMM, 1, kMapFd, 0, ring},
            {0, 0, 0, 0, 0},
            {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, static_cast<__s32>(sizeof(sarnel_msg_exit_t))},
            {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0},
            {BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_reserve},
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4, 0},
            {BPF_ST | BPF_MEM | BPF_DW, 0, 0, 0, SARNEL_MSG_EXIT},
            {BPF_ALU64 | BPF_MOV | BPF_X, 1, 0, 0, 0},
            {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, flags},
            {BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_submit},
            {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},
            {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
        };
        return bpf_prog_load(BPF_PROG_TYPE_RAW_TRACEPOINT, name, "GPL", instructions,
                             sizeof(instructions) / sizeof(instructions[0]), nullptr);
    }
    static int Count(void *, void *, size_t) { return 0; }
    bool Watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    // Sleeps until a wake-up or the stop event; no time-out.
    void Drain()
    {
        for (;;) {
            epoll_event events[2];
            const int n = epoll_wait(m_Epoll, events, 2, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == m_Stop) {
                    return;
                }
            }
            ring_buffer__consume(m_Reader);
        }
    }

    int m_Rings[2] = {-1, -1};
    int m_Programs[2] = {-1, -1};
    int m_Links[2] = {-1, -1};
    int m_Stop = -1;
    int m_Epoll = -1;
    ring_buffer *m_Reader = nullptr;
    std::thread m_Thread;
    bool m_Attached = false;
};

// The process programs measured, with the names the table gives them.
constexpr const char *kPrograms[][2] = {
    {"def_sched_process_exec_raw_tp_296", "exec"},
    {"def_sys_enter_raw_tp_9001", "sys_enter"},
    {"def_sys_exit_raw_tp_9002", "sys_exit"},
    {"def_sched_process_fork_raw_tp_297", "fork"},
    {"def_sched_process_exit_raw_tp_9003", "exit"},
};
constexpr size_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);

// ---- The sensor ---------------------------------------------------------------------

constexpr CLASS_TABLE_ENTRY kSensorClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_UidState, CreateUidStateInstance},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

std::string SensorSource()
{
    // The process decoders' events are wanted, so the decoders do their
    // whole work (and count nothing as unwanted).
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x431 "
                         "class 0x47A class 0x480 class 0x3FD class 0x4F1 class 0x7E000001 class 0x7E000004 }\n"
                         "restricted 0x3FD 2000\n"
                         "field 1 ContextTimeStamp type 1 wire 0\n"
                         "field 2 ContextProcessId type 1 wire 0\n"
                         "field 3 ContextReserved type 1 wire 0\n"
                         "common ContextTimeStamp optional tag 1001\n"
                         "common ContextProcessId optional tag 1002\n"
                         "common ContextReserved optional tag 1003\n"
                         "event 0x30800E1A BpfProgramsLoaded { }\n";
    source += ExecConfigBlock();
    source += Filter("F") + Receiver("R") + "source 0x480 push 0\n";
    for (const char *event : {"BpfProgramsLoaded", "ProcessExecuted", "SyntheticProcess", "ProcessTerminated",
                              "CreateSession", "CreateProcessGroup", "TerminateSession", "TerminateProcessGroup"}) {
        source += std::string("route ") + event + " { node F { yes { now R } } }\n";
    }
    return source;
}

// The loader's telemetry of one kind, refreshed from the programs'
// g_telemetry: "BPF Messages Dropped" (no room in the ring, no slab),
// "BPF Messages Ratelimited", "UM Messages Dropped" as the dispatcher counts
// them and, for EXIT, "Dropped Messages Recovered". An EXIT recovered
// through dropped_exits that finds no decoder is counted in "UM Messages
// Dropped" too, though the program counted it as dropped already.
struct KindCounters {
    ULONG64 Dropped = 0;
    ULONG64 RateLimited = 0;
    ULONG64 UserMode = 0;
    ULONG64 Recovered = 0;
};

KindCounters ReadKind(BpfSensor *sensor, BpfLoader *loader, ULONG kind)
{
    loader->RefreshCounters();
    const BpfLoaderTelemetry &t = loader->GetTelemetry();
    const auto get = [&t, kind](BpfLoaderCounter array) { return static_cast<ULONG64>(t.Get(array, kind)); };
    KindCounters counters{get(BPF_COUNTER_MESSAGES_DROPPED), get(BPF_COUNTER_MESSAGES_RATELIMITED),
                          get(BPF_COUNTER_UM_MESSAGES_DROPPED), get(BPF_COUNTER_MESSAGES_RECOVERED)};
    if (kind == SARNEL_MSG_EXIT) {
        counters.UserMode -= sensor->GetNotHandledCount(BpfHookDroppedExit);
    }
    return counters;
}

KindCounters Delta(const KindCounters &after, const KindCounters &before)
{
    return {after.Dropped - before.Dropped, after.RateLimited - before.RateLimited, after.UserMode - before.UserMode,
            after.Recovered - before.Recovered};
}

void PrintPerformed(const Options &options, const Performed &performed)
{
    printf("sensor %s\nseconds %.3f\nworkers %d\n", options.SensorOn ? "on" : "off",
           static_cast<double>(performed.ElapsedNs) / 1e9, options.Workers);
    printf("execs %llu\nexits %llu\n", static_cast<unsigned long long>(performed.Execs),
           static_cast<unsigned long long>(performed.Exits));
    printf("rate %.1f\n", static_cast<double>(performed.Execs) * 1e9 / static_cast<double>(std::max<ULONG64>(performed.ElapsedNs, 1)));
}

int RunSensorOff(const Options &options)
{
    Spawner spawner;
    std::vector<int> pids;
    Performed performed;
    if (!spawner.Start(options, &pids) || !spawner.Run(&performed)) {
        return 1;
    }
    PrintPerformed(options, performed);
    return 0;
}

int MeasureWithSensor(const Options &options, BpfSensor *sensor, BpfLoader *loader)
{
    const sarnel_bpf *skeleton = loader->GetSkeleton();
    int programFds[kProgramCount];
    for (size_t i = 0; i < kProgramCount; ++i) {
        if (!NT_SUCCESS(loader->GetProgramFd(kPrograms[i][0], &programFds[i]))) {
            programFds[i] = -1;
        }
    }
    BareProgram bare("sched_process_exec");
    if (!bare.Attached()) {
        fprintf(stderr, "the bare raw_tp on sched_process_exec did not attach: %s\n", strerror(errno));
        return 1;
    }
    // Only in the statistics run: the rates are measured without them.
    std::optional<RingSendPrograms> ringSend;
    std::optional<BareProgram> bareEnter;
    std::optional<ScopedBpfStats> stats;
    if (options.Stats) {
        ringSend.emplace();
        bareEnter.emplace("sys_enter");
        if (!ringSend->Attached() || !bareEnter->Attached()) {
            fprintf(stderr, "the ring-send programs or the bare sys_enter did not attach: %s\n", strerror(errno));
            return 1;
        }
        stats.emplace();
    }

    Spawner spawner;
    std::vector<int> pids;
    if (!spawner.Start(options, &pids)) {
        return 1;
    }
    const int upids = bpf_map__fd(skeleton->maps.pid_to_upid);
    ULONG count = 0;
    for (const int pid : pids) {
        upid_entry entry{};
        const __s32 key = pid;
        if (bpf_map_lookup_elem(upids, &key, &entry) != 0 || entry.upid == 0) {
            fprintf(stderr, "worker %d has no UPID: the fork program did not see it\n", pid);
            return 1;
        }
        g_Delivery.Leaders[count++] = entry.upid;
    }
    g_Delivery.LeaderCount.store(count, std::memory_order_release);

    const KindCounters execBefore = ReadKind(sensor, loader, SARNEL_MSG_EXEC);
    const KindCounters exitBefore = ReadKind(sensor, loader, SARNEL_MSG_EXIT);
    // The sensor's programs, then the bare ones and the two ring sends.
    constexpr size_t kMeasured = kProgramCount + 4;
    const char *names[kMeasured];
    int fds[kMeasured];
    for (size_t i = 0; i < kProgramCount; ++i) {
        names[i] = kPrograms[i][1];
        fds[i] = programFds[i];
    }
    names[kProgramCount] = "bare";
    fds[kProgramCount] = bare.Fd();
    names[kProgramCount + 1] = "ring_wake";
    fds[kProgramCount + 1] = ringSend ? ringSend->WakeFd() : -1;
    names[kProgramCount + 2] = "ring_nowake";
    fds[kProgramCount + 2] = ringSend ? ringSend->NoWakeFd() : -1;
    names[kProgramCount + 3] = "bare_enter";
    fds[kProgramCount + 3] = bareEnter ? bareEnter->Fd() : -1;
    ProgramStats before[kMeasured];
    ProgramStats after[kMeasured];
    for (size_t i = 0; i < kMeasured; ++i) {
        ReadProgramStats(fds[i], &before[i]);
    }

    Performed performed;
    if (!spawner.Run(&performed)) {
        return 1;
    }
    for (size_t i = 0; i < kMeasured; ++i) {
        ReadProgramStats(fds[i], &after[i]);
    }

    // The rings drain: until every record is in or the counts stand still
    // for a second (what is missing then was lost before the dispatcher).
    const auto handled = [] { return g_Delivery.Handled(SlotExec) + g_Delivery.Handled(SlotExit); };
    ULONG64 last = handled();
    int still = 0;
    for (int round = 0; round < 60 && still < 4; ++round) {
        if (g_Delivery.Handled(SlotExec) >= performed.Execs && g_Delivery.Handled(SlotExit) >= performed.Exits) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const ULONG64 now = handled();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    // Exits that did not fit come back through dropped_exits on the
    // loader's next pass (every 5 s) once the ring is consumed past them.
    const ULONG64 exitDrops = Delta(ReadKind(sensor, loader, SARNEL_MSG_EXIT), exitBefore).Dropped;
    if (exitDrops > 0) {
        WaitUntil([&] { return Delta(ReadKind(sensor, loader, SARNEL_MSG_EXIT), exitBefore).Recovered >= exitDrops; },
                  std::chrono::seconds(12));
    }
    const KindCounters execCounts = Delta(ReadKind(sensor, loader, SARNEL_MSG_EXEC), execBefore);
    const KindCounters exitCounts = Delta(ReadKind(sensor, loader, SARNEL_MSG_EXIT), exitBefore);

    PrintPerformed(options, performed);
    const auto print = [](const char *name, ULONG64 value) {
        printf("%s %llu\n", name, static_cast<unsigned long long>(value));
    };
    printf("decoder_exec %s\ndecoder_exit %s\n", g_Delivery.Decoders[SlotExec] != nullptr ? "built" : "stand-in",
           g_Delivery.Decoders[SlotExit] != nullptr ? "built" : "stand-in");
    print("exec_delivered", g_Delivery.Taken[SlotExec].load());
    print("exec_refused", g_Delivery.Refused[SlotExec].load());
    print("exec_dropped", execCounts.Dropped);
    print("exec_ratelimited", execCounts.RateLimited);
    print("exec_um", execCounts.UserMode);
    print("exit_delivered", g_Delivery.Taken[SlotExit].load());
    print("exit_refused", g_Delivery.Refused[SlotExit].load());
    print("exit_dropped", exitCounts.Dropped);
    print("exit_ratelimited", exitCounts.RateLimited);
    print("exit_um", exitCounts.UserMode);
    print("exit_recovered", exitCounts.Recovered);
    for (size_t i = 0; i < kMeasured; ++i) {
        if (fds[i] < 0 && i >= kProgramCount) {
            continue;
        }
        const char *name = names[i];
        printf("prog_%s_runs %llu\nprog_%s_ns %llu\n", name,
               static_cast<unsigned long long>(after[i].Runs - before[i].Runs), name,
               static_cast<unsigned long long>(after[i].RunNs - before[i].RunNs));
    }
    return 0;
}

int RunSensorOn(const Options &options)
{
    TempRoot root;
    FakeSfm sfm;
    SfmManager *previousSfm = BpfLoader::SetSfmManagerOverride(&sfm);
    FakeHostState host;
    ScopedFakeHost hostScope(host);
    host.Cpus = ReadCpuPresentCount();
    BusTestState::Get().Reset();
    // The kind handlers count the deliveries: the test components' journal
    // would add its own cost to every event on the poll threads (a thread-name
    // system call per entry) and grow for the whole run.
    BusTestState::Get().RecordFilters(false);
    BusTestState::Get().RecordEvents(false);
    int result = 1;
    {
        BusHarness harness(SensorSource(), std::span<const CLASS_TABLE_ENTRY>(kSensorClassTable));
        if (!harness.Ok()) {
            fprintf(stderr, "test bus: %s\n", harness.Error().c_str());
            BpfLoader::SetSfmManagerOverride(previousSfm);
            return 1;
        }
        ScopedActiveBus active(harness.Bus());
        BpfSensor *sensor = nullptr;
        if (harness.Initialize() != STATUS_SUCCESS || (sensor = GetSensor(harness.Context())) == nullptr) {
            fprintf(stderr, "the event source did not initialise\n");
            BpfLoader::SetSfmManagerOverride(previousSfm);
            return 1;
        }
        const BpfKindHandler *defaults = GetDefaultBpfKindHandlers();
        g_Delivery.Decoders[SlotExec] = defaults[SARNEL_MSG_EXEC];
        g_Delivery.Decoders[SlotExit] = defaults[SARNEL_MSG_EXIT];
        sensor->SetKindHandler(SARNEL_MSG_EXEC, CountingHandler);
        sensor->SetKindHandler(SARNEL_MSG_EXIT, CountingHandler);
        harness.Bus()->CommitConfiguration(1);
        auto *loader = dynamic_cast<BpfLoader *>(sensor->Loader());
        if (harness.Bus()->Activate() != STATUS_SUCCESS || sensor->GetStartStatus() != STATUS_SUCCESS ||
            loader == nullptr || loader->GetSkeleton() == nullptr) {
            fprintf(stderr, "the sensor did not start: 0x%08x (libbpf log in %s)\n",
                    static_cast<unsigned>(sensor->GetStartStatus()), (root.Path() / "log").c_str());
        } else {
            result = MeasureWithSensor(options, sensor, loader);
        }
        harness.Bus()->Deactivate();
        sensor->Release();
    }
    BpfLoader::SetSfmManagerOverride(previousSfm);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: %s --sensor=off|on [--seconds=S] [--workers=1..256] [--spawner=PATH] [--stats=0|1]\n",
                argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        printf("skip: loading and attaching eBPF programs needs root\n");
        return kSkip;
    }
    return options.SensorOn ? RunSensorOn(options) : RunSensorOff(options);
}
