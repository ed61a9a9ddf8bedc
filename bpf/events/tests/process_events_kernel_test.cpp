// As root, on this kernel: the real loader and BpfSensor on a bus that
// records the decoders' events. Sessions and process groups made by test
// children (setsid then exec, setsid alone, setpgid(0,0)) and their leaders'
// exits; container and pod cgroups made on the watched v1 hierarchy; and
// the loss accounting while the poll threads are blocked and 8 workers exec.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bpf/events/container_events.h"
#include "bpf/events/container_ids.h"
#include "bpf/events/process_exit.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/shared/bpf_names.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr CLASS_TABLE_ENTRY kRealClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

constexpr ULONG kFeatureContainerSupport = 3;
constexpr ULONG kFeatureK8sVisibility = 16;

// The running sensor over the real loader, for one test or for the suite.
class KernelSensor {
public:
    bool Start(std::string *why)
    {
        SensorKernelHarness &kernel = m_Shared.Begin();
        if (!NT_SUCCESS(kernel.Create(DecoderBusSource("class 0x431"), kRealClassTable, why))) {
            return false;
        }
        m_Seen.Install();
        const NTSTATUS status = kernel.Start(why, [this](BpfSensor *sensor) {
            sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&m_Uids));
            if (m_Setup) {
                m_Setup(sensor);
            }
        });
        if (!NT_SUCCESS(status)) {
            return false;
        }
        m_Sensor = kernel.Sensor();
        m_Loader = dynamic_cast<BpfLoader *>(m_Sensor->Loader());
        if (m_Loader == nullptr) {
            return false;
        }
        m_PodmanAndPodsReported = m_Sensor->IsPodmanAndPodsReported();
        m_OtherEnginesSuppressed = m_Sensor->AreOtherEnginesSuppressed();
        m_Shared.MarkStarted();
        return true;
    }
    ULONG64 UpidOf(pid_t pid)
    {
        ULONG64 upid = 0;
        return NT_SUCCESS(m_Sensor->Maps()->GetUpidOfPid(pid, &upid)) ? upid : 0;
    }

    std::function<void(BpfSensor *)> m_Setup;
    TempRoot m_Root;
    RecordingUidState m_Uids;
    EventRecorder m_Seen;
    SharedSensorKernel m_Shared;
    BpfSensor *m_Sensor = nullptr;
    BpfLoader *m_Loader = nullptr;
    // The container reporting of the start, for the cases to go back to.
    bool m_PodmanAndPodsReported = false;
    bool m_OtherEnginesSuppressed = false;
};

// The sessions and the cgroups cases share one sensor for the suite
// (SharedSensorKernel): each begins with empty records and has the features
// and container reporting it switched put back. The blocked-handler case
// puts its kind handlers in before the start (they are not swapped under
// running poll threads) and keeps a sensor of its own.
class ProcessEventsKernelTest : public ::testing::Test {
protected:
    static KernelSensor *&Shared()
    {
        static KernelSensor *sensor = nullptr;
        return sensor;
    }
    static void TearDownTestSuite()
    {
        delete Shared();
        Shared() = nullptr;
    }
    // The suite's sensor, started by the first case that asks for it;
    // nullptr with why when it does not start.
    KernelSensor *SharedSensor(std::string *why)
    {
        if (Shared() == nullptr) {
            Shared() = new KernelSensor;
        }
        KernelSensor &sensor = *Shared();
        m_UsesShared = true;
        if (sensor.m_Shared.Running()) {
            sensor.m_Shared.BeginCase();
            sensor.m_Seen.Clear();
            sensor.m_Uids.Clear();
            return &sensor;
        }
        return sensor.Start(why) ? &sensor : nullptr;
    }
    void TearDown() override
    {
        if (!m_UsesShared || Shared() == nullptr) {
            return;
        }
        KernelSensor &sensor = *Shared();
        if (sensor.m_Shared.Running()) {
            sensor.m_Sensor->SetContainerReporting(sensor.m_PodmanAndPodsReported, sensor.m_OtherEnginesSuppressed);
        }
        sensor.m_Shared.EndCase(HasFailure());
    }
    // For a case with a sensor of its own: one loaded sensor per process.
    static void StopShared() { TearDownTestSuite(); }

    bool m_UsesShared = false;
};

// A child that runs body after its parent writes a byte to go, and then
// _exits; the parent reads its UPID in between.
struct Child {
    pid_t Pid = -1;
    int Go = -1;
};

Child StartChild(const std::function<void()> &body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[1]);
        char byte;
        (void)!read(pipeFds[0], &byte, 1);
        body();
        _exit(0);
    }
    close(pipeFds[0]);
    return {pid, pipeFds[1]};
}

int Finish(Child &child)
{
    (void)!write(child.Go, "g", 1);
    close(child.Go);
    int status = 0;
    waitpid(child.Pid, &status, 0);
    return status;
}

// ---- Sessions and groups ---------------------------------------------------------------

TEST_F(ProcessEventsKernelTest, SessionsAndGroupsOfChildrenAndTheirLeadersExits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    TraceCapture trace(TRACE_LEVEL_WARNING);
    std::string why;
    KernelSensor *shared = SharedSensor(&why);
    ASSERT_NE(shared, nullptr) << why << "\n" << trace.Text();
    KernelSensor &sensor = *shared;

    struct Case {
        const char *Name;
        std::function<void()> Body;
        bool Session;
        bool Group;
    };
    const Case cases[] = {
        {"setsid alone", [] { (void)setsid(); }, true, true},
        {"setpgid(0,0)", [] { (void)setpgid(0, 0); }, false, true},
        {"setsid then exec", [] {
             (void)setsid();
             execl("/bin/true", "true", static_cast<char *>(nullptr));
         },
         true, true},
    };
    for (const Case &c : cases) {
        Child child = StartChild(c.Body);
        ASSERT_GT(child.Pid, 0) << c.Name;
        // The child is known to the programs from its fork on.
        ULONG64 upid = 0;
        ASSERT_TRUE(WaitUntil([&] { return (upid = sensor.UpidOf(child.Pid)) != 0; })) << c.Name;
        EXPECT_EQ(Finish(child), 0) << c.Name;
        const auto mine = [&](const SeenEvent &e) {
            return e.Number(6) == upid || e.Number(1401) == upid || e.Number(103) == upid;
        };
        const auto count = [&](ULONG id) {
            size_t n = 0;
            for (const SeenEvent &e : sensor.m_Seen.OfId(id)) {
                n += mine(e) ? 1 : 0;
            }
            return n;
        };
        const size_t sessions = c.Session ? 1 : 0;
        const size_t groups = c.Group ? 1 : 0;
        ASSERT_TRUE(WaitUntil([&] {
            return count(EVENT_PROCESS_TERMINATED) == 1 && count(EVENT_TERMINATE_PROCESS_GROUP) == groups &&
                   count(EVENT_TERMINATE_SESSION) == sessions;
        })) << c.Name << "\n"
            << trace.Text();
        // Exec'd children report their leadership on the EXEC record, which
        // the exec decoder turns into the Create events; the others by SETID.
        const bool throughExec = std::string(c.Name).find("exec") != std::string::npos;
        if (!throughExec || GetDefaultBpfKindHandlers()[SARNEL_MSG_EXEC] != nullptr) {
            EXPECT_TRUE(WaitUntil([&] {
                return count(EVENT_CREATE_SESSION) == sessions && count(EVENT_CREATE_PROCESS_GROUP) == groups;
            })) << c.Name;
        }
        std::vector<ULONG> order;
        for (const SeenEvent &e : sensor.m_Seen.Events()) {
            if (mine(e)) {
                order.push_back(e.Id);
            }
        }
        // The Create events come before the process's end, its group's end
        // before its session's.
        const auto at = [&](ULONG id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
        if (c.Group && !throughExec) {
            EXPECT_LT(at(EVENT_CREATE_PROCESS_GROUP), at(EVENT_PROCESS_TERMINATED)) << c.Name;
        }
        EXPECT_LT(at(EVENT_PROCESS_TERMINATED), at(EVENT_TERMINATE_PROCESS_GROUP)) << c.Name;
        if (c.Session) {
            EXPECT_LT(at(EVENT_TERMINATE_PROCESS_GROUP), at(EVENT_TERMINATE_SESSION)) << c.Name;
            // The source is the process itself after setsid, its parent (this
            // test) when the leadership comes with the exec.
            const ULONG64 source = throughExec ? sensor.UpidOf(getpid()) : upid;
            EXPECT_NE(source, 0u) << c.Name;
            for (const SeenEvent &e : sensor.m_Seen.OfId(EVENT_CREATE_SESSION)) {
                if (mine(e)) {
                    EXPECT_EQ(e.Number(8), source) << c.Name;
                }
            }
        }
        for (const SeenEvent &e : sensor.m_Seen.OfId(EVENT_PROCESS_TERMINATED)) {
            if (mine(e)) {
                EXPECT_EQ(static_cast<pid_t>(e.Number(44)), child.Pid) << c.Name;
                EXPECT_EQ(e.Number(2), upid) << c.Name;
            }
        }
        // Its UPID is forgotten once.
        size_t forgotten = 0;
        for (const auto &d : sensor.m_Uids.Deleted()) {
            forgotten += d.Uid == upid && d.Field == 6 ? 1 : 0;
        }
        EXPECT_EQ(forgotten, 1u) << c.Name;
    }
}

// ---- Containers and pods ----------------------------------------------------------------

std::string RandomHex(size_t count)
{
    std::random_device device;
    std::mt19937_64 random(device());
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back("0123456789abcdef"[random() % 16]);
    }
    return text;
}

TEST_F(ProcessEventsKernelTest, ContainerAndPodCgroupsOnTheWatchedHierarchy)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading eBPF programs and making cgroups needs root";
    }
    const fs::path mount = "/sys/fs/cgroup/cpu";
    struct stat info {};
    if (stat((mount / "cgroup.procs").c_str(), &info) != 0) {
        GTEST_SKIP() << "the v1 cpu hierarchy the programs watch is not mounted at " << mount;
    }
    TraceCapture trace(TRACE_LEVEL_WARNING);
    std::string why;
    KernelSensor *shared = SharedSensor(&why);
    ASSERT_NE(shared, nullptr) << why << "\n" << trace.Text();
    KernelSensor &sensor = *shared;
    // Read by the decoders as each record comes: switched on the running
    // sensor, put back in TearDown.
    sensor.m_Sensor->SetContainerReporting(true, true);
    for (const auto &[feature, name] :
         {std::pair<ULONG, const char *>{kFeatureContainerSupport, "container_support"},
          {kFeatureK8sVisibility, "k8s_visibility"}}) {
        const NTSTATUS status = sensor.m_Loader->UpdateFeatureState(feature, name, 1);
        if (!NT_SUCCESS(status)) {
            GTEST_SKIP() << "the " << name << " programs do not load here: " << std::hex << status;
        }
    }

    const std::string hex = RandomHex(64);
    const std::string uid = RandomHex(8) + "-" + RandomHex(4) + "-" + RandomHex(4) + "-" + RandomHex(4) + "-" +
                            RandomHex(12);
    const fs::path parent = mount / ("sarnel-test-" + RandomHex(8));
    const fs::path podman = parent / ("libpod-" + hex + ".scope");
    // A pod's container below kubepods: the quality-of-service class, the
    // pod, then the container.
    const fs::path kubepods = mount / "kubepods";
    const bool hadKubepods = fs::exists(kubepods);
    const fs::path qos = kubepods / ("besteffort-" + RandomHex(6));
    const fs::path pod = qos / ("pod" + uid);
    const std::string podHex = RandomHex(64);
    const fs::path podContainer = pod / podHex;
    std::error_code error;
    ASSERT_TRUE(fs::create_directory(parent, error)) << error.message();
    ASSERT_TRUE(fs::create_directory(podman, error)) << error.message();
    fs::create_directories(qos, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(fs::create_directory(pod, error)) << error.message();
    ASSERT_TRUE(fs::create_directory(podContainer, error)) << error.message();
    rmdir(podContainer.c_str());
    rmdir(pod.c_str());
    rmdir(qos.c_str());
    if (!hadKubepods) {
        rmdir(kubepods.c_str());
    }
    rmdir(podman.c_str());
    rmdir(parent.c_str());

    const std::string podmanPath = "/" + parent.filename().string() + "/" + podman.filename().string();
    const std::string podPath = "/kubepods/" + qos.filename().string() + "/" + pod.filename().string() + "/" + podHex;
    const auto withId = [&](ULONG id, const std::string &idHex) {
        std::vector<SeenEvent> out;
        for (const SeenEvent &e : sensor.m_Seen.OfId(id)) {
            const auto found = e.Bytes.find(1754);
            if (found != e.Bytes.end() && found->second.size() == 32) {
                char text[65];
                for (int i = 0; i < 32; ++i) {
                    snprintf(text + 2 * i, 3, "%02x", found->second[i]);
                }
                if (idHex == text) {
                    out.push_back(e);
                }
            }
        }
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] {
        return withId(EVENT_CONTAINER_STARTED, hex).size() == 1 && withId(EVENT_CONTAINER_STOPPED, hex).size() == 1 &&
               withId(EVENT_CONTAINER_STARTED, podHex).size() == 1 &&
               withId(EVENT_CONTAINER_STOPPED, podHex).size() == 1;
    })) << trace.Text();
    const SeenEvent started = withId(EVENT_CONTAINER_STARTED, hex)[0];
    EXPECT_EQ(started.Number(1781), ContainerEnginePodman);
    EXPECT_EQ(started.Text(7199), podmanPath);
    EXPECT_EQ(withId(EVENT_PODMAN_CONTAINER_TRIGGER, hex).size(), 1u);
    const SeenEvent podStarted = withId(EVENT_CONTAINER_STARTED, podHex)[0];
    EXPECT_EQ(podStarted.Number(1781), ContainerEngineKubernetes);
    EXPECT_EQ(podStarted.Text(7199), podPath);
    // The container's cgroup lies in the pod's: its record names the pod.
    EXPECT_EQ(podStarted.Text(2398), uid);
    EXPECT_FALSE(started.Has(2398));
    EXPECT_EQ(withId(EVENT_CONTAINER_ENGINE_UNDETERMINED, podHex).size(), 1u);

    const auto pods = [&](ULONG id) {
        size_t n = 0;
        for (const SeenEvent &e : sensor.m_Seen.OfId(id)) {
            n += e.Text(2398) == uid ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return pods(EVENT_POD_CREATED) == 1 && pods(EVENT_POD_REMOVED) == 1; }))
        << trace.Text();
}

// ---- Loss accounting ----------------------------------------------------------------------

// Every EXEC and EXIT passes here first: counted, and for the workers'
// children kept as (pid, real-time ns), held while the gate is shut, then
// decoded. pid_max is small here, so a child is known by its pid and a time
// inside the workers' window.
struct Gate {
    std::mutex Lock;
    std::condition_variable Opened;
    bool Shut = false;
    std::atomic<ULONG64> Received[2] = {}; // EXEC, EXIT: every process's
    std::mutex PidLock;
    std::set<pid_t> Pids;
    std::vector<std::pair<pid_t, ULONG64>> Ours[2];
    std::atomic<BpfKindHandler> Next[2] = {}; // read by the poll threads

    void Wait()
    {
        std::unique_lock lock(Lock);
        Opened.wait(lock, [this] { return !Shut; });
    }
    void Open()
    {
        {
            std::lock_guard lock(Lock);
            Shut = false;
        }
        Opened.notify_all();
    }
    // What an earlier run of the case left (a repeated run); no poll thread
    // reads the gate meanwhile.
    void Reset()
    {
        Shut = false;
        Received[0] = 0;
        Received[1] = 0;
        std::lock_guard lock(PidLock);
        Pids.clear();
        Ours[0].clear();
        Ours[1].clear();
    }
    static Gate &Get()
    {
        static Gate gate;
        return gate;
    }
};

NTSTATUS GatedRecord(IBpfDecoderContext *sensor, ULONG ring, const void *payload, ULONG64 size, ULONG kind)
{
    Gate &gate = Gate::Get();
    gate.Wait();
    const int index = kind == SARNEL_MSG_EXEC ? 0 : 1;
    gate.Received[index]++;
    LONG pid = 0;
    ULONG64 ns = 0;
    memcpy(&pid, payload, sizeof(pid)); // EXEC and EXIT both begin with the pid
    // The EXEC's start time, the EXIT's end time.
    memcpy(&ns, static_cast<const UCHAR *>(payload) + (index == 0 ? 88 : 24), sizeof(ns));
    {
        std::lock_guard lock(gate.PidLock);
        if (gate.Pids.count(pid) != 0) {
            gate.Ours[index].emplace_back(pid, ns);
        }
    }
    const BpfKindHandler next = gate.Next[index].load();
    return next != nullptr ? next(sensor, ring, payload, size, kind) : STATUS_SUCCESS;
}

// The EXEC records of the loss test are only counted (their decoding is the
// exec decoder's tests' business); the sequence number is acknowledged as
// the decoder would.
NTSTATUS AcknowledgeExec(IBpfDecoderContext *sensor, ULONG ring, const void *payload, ULONG64, ULONG)
{
    ULONG64 seqno = 0;
    memcpy(&seqno, static_cast<const UCHAR *>(payload) + offsetof(sarnel_msg_exec_t, ringbuf_seqno) -
                       sizeof(sarnel_msg_header_t), sizeof(seqno));
    if (sensor->Loader() != nullptr) {
        sensor->Loader()->CheckRingbufSeqno(ring, seqno);
    }
    return STATUS_SUCCESS;
}

ULONG64 RealNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

// Distinct processes by pid and start time inside [from, to]: with about
// 30,000 executions the pids wrap on a busy host, so a pid alone can stand
// for several of our children.
size_t DistinctStartsInWindow(const std::vector<std::pair<pid_t, ULONG64>> &seen, ULONG64 from, ULONG64 to)
{
    std::set<std::pair<pid_t, ULONG64>> starts;
    for (const auto &entry : seen) {
        if (entry.second >= from && entry.second <= to) {
            starts.insert(entry);
        }
    }
    return starts.size();
}

// Distinct pids with a time inside [from, to].
size_t DistinctInWindow(const std::vector<std::pair<pid_t, ULONG64>> &seen, ULONG64 from, ULONG64 to)
{
    std::set<pid_t> pids;
    for (const auto &[pid, ns] : seen) {
        if (ns >= from && ns <= to) {
            pids.insert(pid);
        }
    }
    return pids.size();
}

TEST_F(ProcessEventsKernelTest, BlockedHandlerWhileWorkersExecLosesNothingUncounted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loading and attaching eBPF programs needs root";
    }
    StopShared();
    TraceCapture trace(TRACE_LEVEL_ERROR);
    Gate &gate = Gate::Get();
    gate.Reset();
    gate.Next[0] = AcknowledgeExec;
    gate.Next[1] = GetDefaultBpfKindHandlers()[SARNEL_MSG_EXIT];
    KernelSensor sensor;
    sensor.m_Setup = [](BpfSensor *s) {
        s->SetKindHandler(SARNEL_MSG_EXEC, GatedRecord);
        s->SetKindHandler(SARNEL_MSG_EXIT, GatedRecord);
    };
    std::string why;
    ASSERT_TRUE(sensor.Start(&why)) << why << "\n" << trace.Text();
    const telemetry &counters = sensor.m_Loader->GetSkeleton()->bss->g_telemetry;
    const ULONG rings = sensor.m_Loader->GetRingCount();
    const ULONG64 ringBytes = static_cast<ULONG64>(sensor.m_Loader->GetRingSize()) * rings;

    // A large argument makes each EXEC record large, so the rings fill
    // after a few thousand executions whatever their size.
    const std::string filler(24000, 'x');
    {
        std::lock_guard lock(gate.Lock);
        gate.Shut = true;
    }
    const ULONG64 dropsBefore = counters.drops[SARNEL_MSG_EXEC] + counters.drops[SARNEL_MSG_EXIT];
    const ULONG64 from = RealNowNs();
    constexpr int kWorkers = 8;
    // An EXEC record keeps about 8 KiB of the argument: twice the rings'
    // bytes in records overflow them even while the host is quiet.
    const ULONG64 perWorker = std::min<ULONG64>(6000, 2 * ringBytes / 8000 / kWorkers + 100);
    std::atomic<ULONG64> executed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            char *envp[] = {nullptr};
            char *argv[] = {const_cast<char *>("true"), const_cast<char *>(filler.c_str()), nullptr};
            for (ULONG64 i = 0; i < perWorker; ++i) {
                // Enough once the rings have overflowed for a while.
                if (i >= 50 && counters.drops[SARNEL_MSG_EXIT] + counters.drops[SARNEL_MSG_EXEC] > dropsBefore + 4000) {
                    break;
                }
                // posix_spawn: no copy of this process's page tables (the
                // rings are mapped in it). The records are classified only
                // once the gate opens, after every pid is noted.
                pid_t pid = -1;
                if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) {
                    continue;
                }
                {
                    std::lock_guard lock(gate.PidLock);
                    gate.Pids.insert(pid);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    executed++;
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    const auto workersDone = std::chrono::steady_clock::now();
    const ULONG64 to = RealNowNs();
    const ULONG64 dropped = counters.drops[SARNEL_MSG_EXEC] + counters.drops[SARNEL_MSG_EXIT] - dropsBefore;
    size_t children = 0;
    {
        std::lock_guard lock(gate.PidLock);
        children = gate.Pids.size();
    }
    gate.Open();

    // Per kind: every record the programs sent was received or counted in
    // user mode (checked when the host's own traffic lets both sides meet).
    const auto umDropped = [&](ULONG kind) {
        return static_cast<ULONG64>(sensor.m_Loader->GetTelemetry().Get(BPF_COUNTER_UM_MESSAGES_DROPPED, kind));
    };
    for (ULONG kind : {static_cast<ULONG>(SARNEL_MSG_EXEC), static_cast<ULONG>(SARNEL_MSG_EXIT)}) {
        const int index = kind == SARNEL_MSG_EXEC ? 0 : 1;
        EXPECT_TRUE(WaitUntil(
            [&] { return gate.Received[index].load() + umDropped(kind) == counters.sent[kind]; },
            std::chrono::seconds(20)))
            << GetBpfMessageKindName(kind) << ": received " << gate.Received[index].load() << " + "
            << umDropped(kind) << " dropped in user mode of " << counters.sent[kind] << " sent";
    }
    EXPECT_GT(dropped, 0u) << "the blocked rings (" << rings << " x " << sensor.m_Loader->GetRingSize()
                           << " bytes) never filled in " << executed.load() << " executions";

    // Our children: an EXEC each that executed, received or among the
    // counted drops; an exit each, as a record or recovered from
    // dropped_exits by the loader's pass (every few seconds).
    const auto ours = [&](int index) {
        std::lock_guard lock(gate.PidLock);
        return DistinctInWindow(gate.Ours[index], from, to);
    };
    const auto terminated = [&] {
        std::vector<std::pair<pid_t, ULONG64>> seen;
        {
            std::lock_guard lock(gate.PidLock);
            for (const SeenEvent &e : sensor.m_Seen.OfId(EVENT_PROCESS_TERMINATED)) {
                const pid_t pid = static_cast<pid_t>(e.Number(44));
                if (gate.Pids.count(pid) != 0) {
                    seen.emplace_back(pid, (e.Number(1) - 116444736000000000ull) * 100);
                }
            }
        }
        return DistinctInWindow(seen, from - 100, to + 100);
    };
    const size_t execs = [&] {
        std::lock_guard lock(gate.PidLock);
        return DistinctStartsInWindow(gate.Ours[0], from, to);
    }();
    EXPECT_LE(execs, executed.load());
    EXPECT_GE(execs + counters.drops[SARNEL_MSG_EXEC], executed.load());
    // Our exits still waiting in dropped_exits: counted and kept, their
    // ring's consumer not yet past them.
    const auto pending = [&] {
        const int fd = bpf_map__fd(sensor.m_Loader->GetSkeleton()->maps.dropped_exits);
        size_t n = 0;
        ULONG64 key = 0;
        ULONG64 next = 0;
        bool first = true;
        while (bpf_map_get_next_key(fd, first ? nullptr : &key, &next) == 0) {
            first = false;
            key = next;
            dropped_exit_entry entry{};
            if (bpf_map_lookup_elem(fd, &key, &entry) == 0) {
                std::lock_guard lock(gate.PidLock);
                n += gate.Pids.count(entry.pid);
            }
        }
        return n;
    };
    // A dropped exit is recovered once its ring's consumer has passed its
    // number, or once the poller has read the ring empty: a ring that no
    // later record reaches gives its exits back too.
    EXPECT_TRUE(WaitUntil([&] { return terminated() >= children && pending() == 0; }, std::chrono::seconds(30)))
        << "terminated " << terminated() << " of " << children << "; exit records " << ours(1) << "; pending "
        << pending();
    // The loader's pass may settle entries while we count: an entry leaves
    // the map only after its event is thrown, so counting the map first can
    // count an exit twice but never miss one.
    const size_t waiting = pending();
    const size_t exitRecords = ours(1);
    const size_t ended = terminated();
    const size_t recovered = ended - std::min(ended, exitRecords);
    EXPECT_LE(exitRecords, children);
    EXPECT_GE(ended + waiting, children);
    std::cout << "workers took " << (to - from) / 1000000 << " ms, accounting "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - workersDone)
                     .count()
              << " ms; children " << children << " (executed " << executed.load() << "), EXEC received " << execs
              << ", EXIT records " << exitRecords << ", exits recovered " << recovered << ", still pending " << waiting
              << ", dropped in the programs "
              << dropped << ", rings " << rings << " x " << sensor.m_Loader->GetRingSize() << " bytes\n";
    gate.Next[0] = nullptr;
    gate.Next[1] = nullptr;
}

} // namespace
