// The pod id scanner over a batching fake of the pod map (and, as root, over
// a real map of the pod map's shape): batches, counters, the rundown and
// heartbeat events, and the calls that come too early or too late.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf/events/testing/kernel_map_set.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/ibpf_loader.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/k8s/pod_ids_scanner.h"
#include "visibility/k8s/testing/pod_map_fakes.h"

namespace {

using qv::testing::PodMapFake;

PodMapFake *g_Maps = nullptr;
qv::testing::RecordingBus *g_Bus = nullptr;

NTSTATUS CreateFakeMaps(ComponentContext *, IObject **object)
{
    g_Maps->AddRef();
    *object = static_cast<IBpfMaps *>(g_Maps);
    return STATUS_SUCCESS;
}

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sink 0x3F9
    field 2398 PodId type 0x2006 wire 2
    event 0x3080105B PodCreated { PodId }
    event 0x3080105C PodRemoved { PodId }
    event 0x30801044 PodHeartbeat { PodId }
    route PodHeartbeat { node never { no { now sink } } }
)";

PodMapFake::Bytes Key(ULONG64 n)
{
    PodMapFake::Bytes key(8);
    memcpy(key.data(), &n, 8);
    return key;
}

PodMapFake::Bytes Value(const std::string &id, bool rundown, bool deferred)
{
    PodMapFake::Bytes value(44, 0);
    memcpy(value.data(), id.data(), std::min<size_t>(id.size(), 37));
    value[37] = rundown ? 1 : 0;
    value[38] = deferred ? 1 : 0;
    return value;
}

std::string Narrow(const UNICODE_STRING *text)
{
    std::string out;
    for (USHORT i = 0; text != nullptr && i < text->Length / 2; ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

} // namespace

constexpr CLASS_TABLE_ENTRY kScannerClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateFakeMaps},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kScannerClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

class PodIdsScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        g_Maps = &m_Maps;
        g_Bus = &m_Bus;
        m_Bus.SetContext(m_Program.Context());
        SetActiveEventBusRoutine(&ActiveBus);
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
    }
    // (event id, pod id) of every throw so far.
    std::vector<std::pair<ULONG, std::string>> Thrown()
    {
        std::vector<std::pair<ULONG, std::string>> out;
        for (const auto &thrown : m_Bus.Throws()) {
            out.emplace_back(thrown.Event->GetEventId(),
                             Narrow(static_cast<const UNICODE_STRING *>(thrown.Event->GetFieldData(2398))));
        }
        return out;
    }

    qv::testing::CompiledConfiguration m_Config{kSource};
    qv::testing::RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_BpfLoader}};
    PodMapFake m_Maps;
};

TEST_F(PodIdsScannerTest, BatchesOfFiftyAndTheCounters)
{
    struct Case {
        ULONG Entries;
        std::vector<ULONG> Batches;
    } cases[] = {{0, {0}}, {20, {20}}, {120, {50, 50, 20}}};
    for (const Case &c : cases) {
        PodMapFake maps;
        g_Maps = &maps;
        for (ULONG i = 0; i < c.Entries; ++i) {
            maps.Put(Key(i), Value("pod-" + std::to_string(i), false, false));
        }
        PodIdsScanner scanner(m_Program.Context());
        ASSERT_EQ(scanner.Initialize(), STATUS_SUCCESS);
        scanner.RunPeriodicForTest();
        EXPECT_EQ(maps.BatchCounts(), c.Batches) << c.Entries;
        EXPECT_EQ(scanner.GetCurrentMapEntryCount(), c.Entries);
        EXPECT_EQ(scanner.GetMaxMapEntryCount(), c.Entries);
        EXPECT_EQ(m_Bus.Throws().size(), c.Entries);
        for (const auto &[id, pod] : Thrown()) {
            EXPECT_EQ(id, EVENT_POD_HEARTBEAT);
        }
        m_Bus.ReleaseThrown();
        g_Maps = &m_Maps;
    }
}

TEST_F(PodIdsScannerTest, MaximumStaysWhenTheMapShrinksAndScansAfterStopReadNothing)
{
    PodIdsScanner scanner(m_Program.Context());
    ASSERT_EQ(scanner.Initialize(), STATUS_SUCCESS);
    for (ULONG i = 0; i < 7; ++i) {
        m_Maps.Put(Key(i), Value("p" + std::to_string(i), false, false));
    }
    scanner.RunPeriodicForTest();
    EXPECT_EQ(scanner.GetMaxMapEntryCount(), 7u);
    PodMapFake fewer;
    fewer.Put(Key(1), Value("p1", false, false));
    g_Maps = &fewer;
    PodIdsScanner second(m_Program.Context());
    ASSERT_EQ(second.Initialize(), STATUS_SUCCESS);
    second.RunPeriodicForTest();
    second.RunPeriodicForTest();
    EXPECT_EQ(second.GetCurrentMapEntryCount(), 1u);
    EXPECT_EQ(second.GetMaxMapEntryCount(), 1u);

    // A stopped scanner neither reads nor changes its counters.
    scanner.Start();
    ASSERT_EQ(scanner.Stop(), STATUS_SUCCESS);
    m_Maps.ClearCounts();
    m_Bus.ReleaseThrown();
    scanner.RunPeriodicForTest();
    scanner.RundownComplete();
    EXPECT_EQ(m_Maps.Lookups(), 0u);
    EXPECT_EQ(scanner.GetCurrentMapEntryCount(), 7u);
    EXPECT_TRUE(m_Bus.Throws().empty());
    g_Maps = &m_Maps;
}

TEST_F(PodIdsScannerTest, RundownReportsCreatedAndDeferredRemovalsAndSkipsAnUnterminatedId)
{
    m_Maps.Put(Key(1), Value("both", true, true));
    m_Maps.Put(Key(2), Value("created", true, false));
    m_Maps.Put(Key(3), Value(std::string(37, 'x'), true, false));
    m_Maps.Put(Key(4), Value("neither", false, false));
    PodIdsScanner scanner(m_Program.Context());
    ASSERT_EQ(scanner.Initialize(), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    scanner.RundownComplete();
    const std::vector<std::pair<ULONG, std::string>> expected = {
        {EVENT_POD_CREATED, "both"}, {EVENT_POD_REMOVED, "both"}, {EVENT_POD_CREATED, "created"}};
    EXPECT_EQ(Thrown(), expected);
    EXPECT_TRUE(trace.Contains("PodId not properly null-terminated")) << trace.Text();
    EXPECT_EQ(m_Maps.Size(), 3u); // the deferred removal is gone
    EXPECT_EQ(scanner.GetCurrentMapEntryCount(), 4u);

    m_Bus.ReleaseThrown();
    scanner.RunPeriodicForTest();
    const std::vector<std::pair<ULONG, std::string>> beats = {{EVENT_POD_HEARTBEAT, "created"},
                                                              {EVENT_POD_HEARTBEAT, "neither"}};
    EXPECT_EQ(Thrown(), beats);
}

TEST_F(PodIdsScannerTest, CallsBeforeInitializeOnlyLog)
{
    PodIdsScanner scanner(m_Program.Context());
    qv::testing::TraceCapture trace;
    scanner.Start();
    scanner.RundownComplete();
    EXPECT_EQ(scanner.Stop(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(trace.Contains("PodIdsScanner not initialized")) << trace.Text();
    EXPECT_TRUE(trace.Contains("RundownComplete invoked before Initialize()")) << trace.Text();
    EXPECT_EQ(m_Maps.Lookups(), 0u);
    EXPECT_TRUE(m_Bus.Throws().empty());
}

// The pod map's shape in the kernel: the real batch cursor and deletes.
TEST_F(PodIdsScannerTest, KernelMapBatchesAndRundownDeletes)
{
    qv::testing::KernelMapSet kernel({{"pod_ids_map", BPF_MAP_TYPE_HASH, 8, 44, 512}});
    if (!kernel.Ok()) {
        GTEST_SKIP() << "cannot create a BPF map: " << kernel.Error();
    }
    m_Maps.ForwardTo(&kernel);
    ULONG64 id = 0;
    ASSERT_EQ(kernel.GetMapIdByName("pod_ids_map", &id), STATUS_SUCCESS);
    for (ULONG i = 0; i < 120; ++i) {
        const auto key = Key(i);
        const auto value = Value("pod-" + std::to_string(i), i < 2, i == 0);
        ASSERT_EQ(kernel.UpdateElement(id, key.data(), 8, value.data(), 44, 0), STATUS_SUCCESS);
    }
    PodIdsScanner scanner(m_Program.Context());
    ASSERT_EQ(scanner.Initialize(), STATUS_SUCCESS);
    scanner.RundownComplete();
    // The kernel hands out whole buckets, so a batch may hold fewer than 50.
    ULONG sum = 0;
    for (ULONG count : m_Maps.BatchCounts()) {
        EXPECT_LE(count, PODIDS_BATCH);
        sum += count;
    }
    EXPECT_EQ(sum, 120u);
    EXPECT_GE(m_Maps.BatchCounts().size(), 3u);
    EXPECT_EQ(scanner.GetCurrentMapEntryCount(), 120u);
    EXPECT_EQ(m_Bus.Throws().size(), 3u);
    EXPECT_EQ(kernel.Keys("pod_ids_map").size(), 119u);
    m_Bus.ReleaseThrown();
    scanner.RunPeriodicForTest();
    EXPECT_EQ(scanner.GetCurrentMapEntryCount(), 119u);
    EXPECT_EQ(m_Bus.Throws().size(), 119u);
    m_Maps.ForwardTo(nullptr);
}

} // namespace
