// Feature-driven loading without the kernel: the engine over a recording
// host that stands for the object's programs, maps and memory iterators.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf/loader/feature_loading.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

struct FakeProgram {
    std::string Name;
    bool Dynamic = true;
    std::vector<ULONG> Features;
    bool Enabled = true; // not disabled by the probe selection
    bool Loaded = false;
    NTSTATUS LoadResult = STATUS_SUCCESS;
};

// Records what the engine asks for, with the feature states seen at that
// moment, and the threads the jobs ran on.
class RecordingHost final : public IBpfFeatureHost {
public:
    ULONG ProgramCount() override { return static_cast<ULONG>(Programs.size()); }
    const char *ProgramName(ULONG index) override { return Programs[index].Name.c_str(); }
    bool IsDynamic(ULONG index) override { return Programs[index].Dynamic; }
    bool WantsLoaded(ULONG index, bool (*wanted)(ULONG, void *), void *context) override
    {
        const FakeProgram &program = Programs[index];
        if (!program.Enabled) {
            return false;
        }
        if (!program.Dynamic) {
            return true;
        }
        return std::any_of(program.Features.begin(), program.Features.end(),
                           [&](ULONG id) { return wanted(id, context); });
    }
    bool IsLoaded(ULONG index) override
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return Programs[index].Loaded;
    }
    NTSTATUS LoadAndAttach(ULONG index) override
    {
        Record("load:" + Programs[index].Name);
        AwaitThreads();
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!NT_SUCCESS(Programs[index].LoadResult)) {
            return Programs[index].LoadResult;
        }
        Programs[index].Loaded = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS DetachAndUnload(ULONG index) override
    {
        Record("unload:" + Programs[index].Name);
        std::lock_guard<std::mutex> guard(m_Lock);
        Programs[index].Loaded = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS ClearMap(const char *map) override { return Record(std::string("clear:") + map); }
    NTSTATUS LookupAndDeleteAll(const char *map) override { return Record(std::string("lookupdelete:") + map); }
    NTSTATUS ClearMapById(const char *map) override { return Record(std::string("clearid:") + map); }
    bool HasMemoryIterators() override { return MemoryIterators; }
    NTSTATUS RunMemoryIterator(ULONG featureId) override { return Record("run:" + std::to_string(featureId)); }

    NTSTATUS Record(const std::string &event)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        Events.push_back(event);
        std::array<UCHAR, BPF_FEATURE_COUNT> states{};
        for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
            states[id] = Engine != nullptr && Engine->IsFeatureEnabled(id) ? 1 : 0;
        }
        StatesAt.push_back(states);
        Threads.insert(std::this_thread::get_id());
        return STATUS_SUCCESS;
    }
    // Holds each job until ExpectThreads threads have taken one (or 5 s
    // passed), so every thread the engine started shows up however slowly
    // threads start.
    void AwaitThreads()
    {
        if (ExpectThreads == 0) {
            return;
        }
        std::unique_lock<std::mutex> guard(m_Lock);
        m_Arrived.notify_all();
        m_Arrived.wait_for(guard, std::chrono::seconds(5), [&] { return Threads.size() >= ExpectThreads; });
    }
    // The events that start with prefix.
    std::vector<std::string> EventsWith(const std::string &prefix) const
    {
        std::vector<std::string> found;
        for (const std::string &event : Events) {
            if (event.rfind(prefix, 0) == 0) {
                found.push_back(event);
            }
        }
        return found;
    }
    size_t IndexOf(const std::string &event) const
    {
        return static_cast<size_t>(std::find(Events.begin(), Events.end(), event) - Events.begin());
    }
    void Forget()
    {
        Events.clear();
        StatesAt.clear();
        Threads.clear();
    }

    std::vector<FakeProgram> Programs;
    BpfFeatureEngine *Engine = nullptr;
    bool MemoryIterators = false;
    size_t ExpectThreads = 0;
    std::vector<std::string> Events;
    std::vector<std::array<UCHAR, BPF_FEATURE_COUNT>> StatesAt;
    std::set<std::thread::id> Threads;

private:
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
};

class FeatureLoadingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Lock.Initialize(), STATUS_SUCCESS);
        m_Host.Engine = &m_Engine;
        m_Engine.SetCpuCount(2);
    }
    void TearDown() override { m_Lock.Destroy(); }

    NTSTATUS Update(std::initializer_list<FeatureUpdate> updates)
    {
        const std::vector<FeatureUpdate> records(updates);
        const FeatureUpdateList list{records.data(), static_cast<ULONG>(records.size())};
        return m_Engine.UpdateFeatureStates(&list);
    }
    void AddPrograms(size_t count, ULONG feature)
    {
        for (size_t i = 0; i < count; ++i) {
            m_Host.Programs.push_back({"p" + std::to_string(m_Host.Programs.size()), true, {feature}});
        }
    }

    Mutex m_Lock;
    RecordingHost m_Host;
    BpfFeatureEngine m_Engine{&m_Host, &m_Lock};
};

// Switch-offs reach the programs before anything is unloaded, switch-ons
// only after the programs they need are loaded.
TEST_F(FeatureLoadingTest, SwitchOffBeforeUnloadSwitchOnAfterLoad)
{
    m_Host.Programs = {{"flow_prog", true, {BPF_FEATURE_FLOW}}, {"net_prog", true, {BPF_FEATURE_NET}}};
    m_Engine.SetAttachPrepared(true);
    ASSERT_EQ(Update({{BPF_FEATURE_FLOW, "flow", 1}}), STATUS_SUCCESS);
    ASSERT_TRUE(m_Host.Programs[0].Loaded);
    m_Host.Forget();

    ASSERT_EQ(Update({{BPF_FEATURE_FLOW, "flow", 0}, {BPF_FEATURE_NET, "net", 1}}), STATUS_SUCCESS);
    const size_t unload = m_Host.IndexOf("unload:flow_prog");
    const size_t load = m_Host.IndexOf("load:net_prog");
    ASSERT_LT(unload, m_Host.Events.size());
    ASSERT_LT(load, m_Host.Events.size());
    EXPECT_EQ(m_Host.StatesAt[unload][BPF_FEATURE_FLOW], 0) << "flow still on while its program was unloaded";
    EXPECT_EQ(m_Host.StatesAt[load][BPF_FEATURE_NET], 0) << "net on before its program was loaded";
    EXPECT_FALSE(m_Host.Programs[0].Loaded);
    EXPECT_TRUE(m_Host.Programs[1].Loaded);
    EXPECT_FALSE(m_Engine.IsFeatureEnabled(BPF_FEATURE_FLOW));
    EXPECT_TRUE(m_Engine.IsFeatureEnabled(BPF_FEATURE_NET));
}

TEST_F(FeatureLoadingTest, ThreadCountRule)
{
    const struct {
        size_t Jobs;
        ULONG64 Cpus;
        ULONG Threads;
    } cases[] = {{0, 16, 0}, {1, 2, 1}, {4, 2, 1}, {5, 2, 2}, {12, 2, 3}, {100, 16, 16},
                 {100, 2, 8}, {1000, 200, 200}, {1000, 4, 8}};
    for (const auto &c : cases) {
        EXPECT_EQ(ReconcileThreadCount(c.Jobs, c.Cpus), c.Threads) << c.Jobs << " jobs on " << c.Cpus << " CPUs";
    }
}

// Every started thread takes jobs until none is left; the count is capped.
TEST_F(FeatureLoadingTest, RunBatchJobsUsesTheCallerAndAtMost128Threads)
{
    struct Batch {
        std::atomic<int> Next{0};
        int Count = 0;
        std::mutex Lock;
        std::set<std::thread::id> Threads;
    };
    const struct {
        ULONG Threads;
        int Jobs;
        size_t Expected;
    } cases[] = {{0, 5, 1}, {1, 5, 1}, {4, 40, 4}, {300, 1000, 128}};
    for (const auto &c : cases) {
        Batch batch;
        batch.Count = c.Jobs;
        RunBatchJobs(c.Threads,
                     [](void *context) {
                         auto *b = static_cast<Batch *>(context);
                         {
                             std::lock_guard<std::mutex> guard(b->Lock);
                             b->Threads.insert(std::this_thread::get_id());
                         }
                         if (b->Next.fetch_add(1) >= b->Count) {
                             return false;
                         }
                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         return true;
                     },
                     &batch);
        EXPECT_GE(batch.Next.load(), c.Jobs) << "every job ran";
        EXPECT_EQ(batch.Threads.size(), c.Expected) << c.Threads << " threads asked for";
        EXPECT_EQ(batch.Threads.count(std::this_thread::get_id()), 1u) << "the caller works too";
    }
}

// Twelve programs on two CPUs run on three threads, a hundred on sixteen on
// sixteen; every one is loaded.
TEST_F(FeatureLoadingTest, ReconcileSpreadsTheJobsOverThreads)
{
    const struct {
        size_t Programs;
        ULONG64 Cpus;
        size_t Threads;
    } cases[] = {{12, 2, 3}, {100, 16, 16}};
    for (const auto &c : cases) {
        m_Host.Programs.clear();
        m_Host.Forget();
        AddPrograms(c.Programs, BPF_FEATURE_NET);
        m_Host.ExpectThreads = c.Threads;
        m_Engine.SetCpuCount(c.Cpus);
        m_Engine.SetAttachPrepared(true);
        ASSERT_EQ(m_Engine.LoadAndAttachAllBpfPrograms(), STATUS_SUCCESS);
        EXPECT_EQ(m_Host.EventsWith("load:").size(), c.Programs);
        EXPECT_EQ(m_Host.Threads.size(), c.Threads) << c.Programs << " programs on " << c.Cpus << " CPUs";
        EXPECT_TRUE(std::all_of(m_Host.Programs.begin(), m_Host.Programs.end(),
                                [](const FakeProgram &p) { return p.Loaded; }));
    }
}

TEST_F(FeatureLoadingTest, KeepAllLoadedSyncUnloadsNothing)
{
    m_Host.Programs = {{"net_a", true, {BPF_FEATURE_NET}, true, true},
                       {"flow_a", true, {BPF_FEATURE_FLOW}, true, true},
                       {"fs_a", true, {BPF_FEATURE_FS}, true, false}};
    m_Engine.SetAttachPrepared(true);
    // The states change alone while attach is not prepared... here it is,
    // so switch fs on with keep-all set: fs_a loads, nothing unloads.
    m_Engine.SetKeepAllProgramsLoaded();
    ASSERT_EQ(Update({{BPF_FEATURE_FS, "fs", 1}}), STATUS_SUCCESS);
    m_Host.Forget();
    m_Host.Programs[2].Loaded = false; // lost meanwhile: the sync brings it back
    ASSERT_EQ(m_Engine.SyncBpfProgramsWithFeatures(), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.Events, (std::vector<std::string>{"load:fs_a"}));
    EXPECT_TRUE(m_Host.Programs[0].Loaded);
    EXPECT_TRUE(m_Host.Programs[1].Loaded);

    // Cleared, the same sync unloads what no feature wants.
    m_Engine.ClearKeepAllProgramsLoaded();
    m_Host.Forget();
    ASSERT_EQ(m_Engine.SyncBpfProgramsWithFeatures(), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.EventsWith("unload:").size(), 2u);
    EXPECT_TRUE(m_Host.Programs[2].Loaded);
}

TEST_F(FeatureLoadingTest, LoadAllLeavesProgramsWithoutAFeatureUnloaded)
{
    m_Host.Programs = {{"no_features", true, {}},
                       {"net_a", true, {BPF_FEATURE_NET}},
                       {"disabled", true, {BPF_FEATURE_NET}, false},
                       {"autoload", false, {}}};
    // Before attach is prepared nothing changes.
    EXPECT_EQ(m_Engine.LoadAndAttachAllBpfPrograms(), STATUS_SUCCESS);
    EXPECT_EQ(m_Engine.SyncBpfProgramsWithFeatures(), STATUS_SUCCESS);
    ASSERT_EQ(Update({{BPF_FEATURE_NET, "net", 1}}), STATUS_SUCCESS);
    EXPECT_TRUE(m_Host.EventsWith("load:").empty());
    EXPECT_TRUE(m_Engine.IsFeatureEnabled(BPF_FEATURE_NET)) << "the state changes alone";
    m_Host.Forget();

    m_Engine.SetAttachPrepared(true);
    ASSERT_EQ(m_Engine.LoadAndAttachAllBpfPrograms(), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.Events, (std::vector<std::string>{"load:net_a"}));
}

// A failing job does not stop the others or the state change; the status
// reaches the caller.
TEST_F(FeatureLoadingTest, AFailedLoadIsReportedAndTheStatesStillChange)
{
    m_Host.Programs = {{"bad", true, {BPF_FEATURE_NET}}, {"good", true, {BPF_FEATURE_NET}}};
    m_Host.Programs[0].LoadResult = STATUS_UNSUCCESSFUL;
    m_Engine.SetAttachPrepared(true);
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(Update({{BPF_FEATURE_NET, "net", 1}}), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Failed to load for bad")) << trace.Text();
    EXPECT_TRUE(m_Host.Programs[1].Loaded);
    EXPECT_TRUE(m_Engine.IsFeatureEnabled(BPF_FEATURE_NET));
}

TEST_F(FeatureLoadingTest, UnloadAllSwitchesEverythingOff)
{
    m_Host.Programs = {{"net_a", true, {BPF_FEATURE_NET}}, {"fs_a", true, {BPF_FEATURE_FS}}};
    m_Engine.SetAttachPrepared(true);
    ASSERT_EQ(Update({{BPF_FEATURE_NET, "net", 1}, {BPF_FEATURE_FS, "fs", 1}}), STATUS_SUCCESS);
    m_Engine.SetKeepAllProgramsLoaded();
    ASSERT_EQ(m_Engine.UnloadAllPrograms(), STATUS_SUCCESS);
    EXPECT_FALSE(m_Engine.IsKeepAllProgramsLoaded());
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        EXPECT_FALSE(m_Engine.IsFeatureEnabled(id)) << id;
    }
    EXPECT_FALSE(m_Host.Programs[0].Loaded);
    EXPECT_FALSE(m_Host.Programs[1].Loaded);
}

// The default feature comes on and the states move into the object's bytes,
// where every later change lands.
TEST_F(FeatureLoadingTest, LoadDefaultFeaturePublishesTheStates)
{
    UCHAR object[BPF_FEATURE_COUNT];
    std::fill(std::begin(object), std::end(object), 0xEE);
    ASSERT_EQ(Update({{BPF_FEATURE_NET, "net", 1}, {48, "beyond", 1}, {0xFFFFFFFF, "beyond", 1}}), STATUS_SUCCESS);
    EXPECT_FALSE(m_Engine.IsFeatureEnabled(48));
    EXPECT_FALSE(m_Engine.AreStatesInObject());
    ASSERT_EQ(m_Engine.LoadDefaultFeature(object), STATUS_SUCCESS);
    EXPECT_TRUE(m_Engine.AreStatesInObject());
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        EXPECT_EQ(object[id], id == BPF_FEATURE_DEF || id == BPF_FEATURE_NET ? 1 : 0) << id;
    }
    ASSERT_EQ(Update({{BPF_FEATURE_FLOW, "flow", 1}, {BPF_FEATURE_NET, "net", 0}}), STATUS_SUCCESS);
    EXPECT_EQ(object[BPF_FEATURE_FLOW], 1);
    EXPECT_EQ(object[BPF_FEATURE_NET], 0);
    object[BPF_FEATURE_SSH] = 7; // any non-zero byte is on
    EXPECT_TRUE(m_Engine.IsFeatureEnabled(BPF_FEATURE_SSH));
}

// Which maps are emptied when a feature comes back, given what is on already.
TEST_F(FeatureLoadingTest, MapsClearedPerFeature)
{
    const struct {
        const char *Name;
        std::vector<ULONG> AlreadyOn;
        ULONG Feature;
        std::vector<std::string> Expected;
    } cases[] = {
        {"fs_open with every fs feature off", {}, 10, {"clear:fs_args_map"}},
        {"fs_open with fs on", {BPF_FEATURE_FS}, 10, {}},
        {"fs_open with fv on", {BPF_FEATURE_FV}, 10, {}},
        {"fs_write with fs on",
         {BPF_FEATURE_FS},
         BPF_FEATURE_FS_WRITE,
         {"lookupdelete:file_written_context", "lookupdelete:handled_upid_write", "clearid:aio_req_to_tgid"}},
        {"fs_write alone",
         {},
         BPF_FEATURE_FS_WRITE,
         {"clear:fs_args_map", "lookupdelete:file_written_context", "lookupdelete:handled_upid_write",
          "clearid:aio_req_to_tgid"}},
        {"container escape alone", {}, 2, {"clear:container_inited_map", "clear:container_ids_map"}},
        {"container escape with support on", {3}, 2, {}},
        {"container support alone", {}, 3, {"clear:container_inited_map", "clear:container_ids_map"}},
        {"exec_enoexec", {}, 5, {"clear:exec_enoexec_args_map"}},
        {"flow", {}, 6, {"clear:flow_args_map"}},
        {"flow while on already", {6}, 6, {}},
        {"k8s_visibility", {}, 16, {"clear:pod_ids_map"}},
        {"kern_mod_load", {}, 17, {"clear:kml_args_map"}},
        {"net alone", {}, 22, {"clear:net_args_map"}},
        {"net with app protocols on", {29}, 22, {}},
        {"app protocols alone", {}, 29, {"clear:net_args_map"}},
        {"prog_load", {}, 37, {"clear:prog_load_context_map"}},
        {"ssh", {}, 40, {"clear:ssh_args_map"}},
        {"surface", {}, 41, {"clear:surface_args_map"}},
        {"net_dns", {}, 32, {}},
        {"switched off", {}, 6, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(m_Engine.UnloadAllPrograms(), STATUS_SUCCESS);
        for (ULONG id : c.AlreadyOn) {
            ASSERT_EQ(Update({{id, "on", 1}}), STATUS_SUCCESS);
        }
        m_Host.Forget();
        const UCHAR enabled = std::string(c.Name) == "switched off" ? 0 : 1;
        ASSERT_EQ(Update({{c.Feature, "tested", enabled}}), STATUS_SUCCESS);
        EXPECT_EQ(m_Host.Events, c.Expected);
    }
}

TEST_F(FeatureLoadingTest, MemoryIteratorsRunOncePerSwitchOn)
{
    m_Host.MemoryIterators = true;
    const FeatureUpdate on{BPF_FEATURE_MEM_VMA, "mem_vma", 1};
    const FeatureUpdate off{BPF_FEATURE_MEM_VMA, "mem_vma", 0};
    ASSERT_EQ(Update({on}), STATUS_SUCCESS);
    ASSERT_EQ(Update({off}), STATUS_SUCCESS);
    ASSERT_EQ(Update({on}), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.EventsWith("run:").size(), 2u);
    // On while on: nothing more, also across other updates.
    ASSERT_EQ(Update({on}), STATUS_SUCCESS);
    ASSERT_EQ(Update({{BPF_FEATURE_NET, "net", 1}}), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.EventsWith("run:"), (std::vector<std::string>{"run:21", "run:21"}));

    // Each memory feature runs its own iterator; mem_shlib off empties the
    // seen-files map.
    m_Host.Forget();
    ASSERT_EQ(Update({{BPF_FEATURE_MEM_SHLIB, "mem_shlib", 1}, {BPF_FEATURE_MEM_PI, "mem_pi", 1}}), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.EventsWith("run:"), (std::vector<std::string>{"run:19", "run:20"}));
    EXPECT_TRUE(m_Host.EventsWith("clear:mem_seen_files").empty());
    m_Host.Forget();
    ASSERT_EQ(Update({{BPF_FEATURE_MEM_SHLIB, "mem_shlib", 0}}), STATUS_SUCCESS);
    EXPECT_EQ(m_Host.EventsWith("clear:mem_seen_files").size(), 1u);
    EXPECT_TRUE(m_Host.EventsWith("run:").empty());
}

TEST_F(FeatureLoadingTest, MemoryTransitionsNeedAllThreeIterators)
{
    m_Host.MemoryIterators = false;
    ASSERT_EQ(Update({{BPF_FEATURE_MEM_VMA, "mem_vma", 1}, {BPF_FEATURE_MEM_SHLIB, "mem_shlib", 0}}),
              STATUS_SUCCESS);
    EXPECT_TRUE(m_Host.Events.empty());
}

TEST_F(FeatureLoadingTest, JobListsAndThreadsLeaveNoBlocks)
{
    qv::testing::PoolCounters pool;
    AddPrograms(40, BPF_FEATURE_NET);
    m_Engine.SetCpuCount(8);
    m_Engine.SetAttachPrepared(true);
    ASSERT_EQ(Update({{BPF_FEATURE_NET, "net", 1}}), STATUS_SUCCESS);
    ASSERT_EQ(m_Engine.UnloadAllPrograms(), STATUS_SUCCESS);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_RECONCILE), 0);
    EXPECT_GT(pool.MaxObjects(QV_TAG_BPF_RECONCILE), 0);
}

// The offset is the midpoint of two real-time readings close enough
// together, minus the boot-time reading between them.
TEST(ClockOffsetTest, RetriesUntilTheRealTimeReadingsAreClose)
{
    struct Readings {
        std::vector<LONG64> Values;
        size_t Next = 0;
    } readings{{0, 100, 2000000, /* too far apart */ 10000000, 4000000, 10000500}};
    const LONG64 offset = ComputeRealtimeOffsetNs(
        [](clockid_t, void *context) {
            auto *r = static_cast<Readings *>(context);
            return r->Values[r->Next++];
        },
        &readings);
    EXPECT_EQ(readings.Next, 6u);
    EXPECT_EQ(offset, 10000250 - 4000000);

    // The system clocks: the offset matches the two clocks' difference.
    struct timespec real {}, boot {};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const LONG64 rough = (real.tv_sec - boot.tv_sec) * 1000000000LL + (real.tv_nsec - boot.tv_nsec);
    EXPECT_NEAR(static_cast<double>(ComputeRealtimeOffsetNs()), static_cast<double>(rough), 5e6);
}

} // namespace
