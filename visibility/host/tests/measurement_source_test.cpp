// The measurement source against a recording bus: the event and its fields,
// nothing built when no receiver wants it, the first event at start, the
// fast rate and the identity service hand-over; and the timestamp enhancer.

#include <sys/sysinfo.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/uid_state.h"
#include "core/work_queue_components.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/backend.h"
#include "visibility/host/host_classes.h"
#include "visibility/host/measurement_source.h"
#include "visibility/host/timestamp_enhancer.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kMeasurementTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_SystemMeasurementSource, CreateSystemMeasurementSourceInstance},
    {CLID_TimestampEnhancer, CreateTimestampEnhancerInstance},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kMeasurementTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x45F class 0x80003EE class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 1    ContextTimeStamp     type 1 wire 0
    field 2438 SystemUptime         type 1 wire 0
    field 1624 ProcessCount         type 3 wire 0
    field 1626 TotalPhysicalMemory  type 1 wire 0
    field 1628 FreePhysicalMemory   type 1 wire 0
    field 16   Stamp                type 1 wire 0
    event 0x30800666 SystemMeasurementStats { SystemUptime ProcessCount TotalPhysicalMemory FreePhysicalMemory }
    event 0x30800126 BusInitialization { }
    event 0x30800127 Stamped { Stamp optional }
    event 0x30800670 MeasurementRequest { }
    route Stamped { node never { no { now stamp } } }
)";

// A bus that may not want the event and lets a test wait for throws.
class MeasurementBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~MeasurementBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    NTSTATUS IsEventNeeded(ULONG) override { return m_Needed ? STATUS_EVENT_NEEDED : STATUS_EVENT_NOT_NEEDED; }
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    void ThrowEventNow(IEvent *event) override { ThrowEvent(event); }
    bool WaitForEvents(size_t count)
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Events.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard lock(m_Lock);
        return m_Events.size();
    }
    IEvent *At(size_t index)
    {
        std::lock_guard lock(m_Lock);
        return m_Events[index];
    }

    bool m_Needed = true;

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

MeasurementBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

class MeasurementSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(&ActiveBus);
        ResetSystemMeasurementIntervalForTest();
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        ResetSystemMeasurementIntervalForTest();
    }

    IEvent *Populate(ULONG eventId)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    CompiledConfiguration m_Config{kSource};
    MeasurementBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_SystemMeasurementSource, CLID_TimestampEnhancer}};
};

TEST_F(MeasurementSourceTest, OneEventWithThisHostsFigures)
{
    m_Bus.m_Needed = false;
    EXPECT_EQ(ThrowSystemMeasurementStats(m_Program.Context()), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Count(), 0u);

    m_Bus.m_Needed = true;
    struct timespec before {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(ThrowSystemMeasurementStats(m_Program.Context()), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Count(), 1u);
    IEvent *event = m_Bus.At(0);
    EXPECT_EQ(event->GetEventId(), EVENT_SYSTEM_MEASUREMENT_STATS);
    const auto *uptime = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_SYSTEM_UPTIME));
    const auto *processes = static_cast<const ULONG *>(event->GetFieldData(FIELD_PROCESS_COUNT));
    const auto *total = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_TOTAL_PHYSICAL_MEMORY));
    const auto *free = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_FREE_PHYSICAL_MEMORY));
    ASSERT_TRUE(uptime && processes && total && free);
    EXPECT_GE(*uptime, static_cast<ULONG64>(before.tv_sec));
    EXPECT_LE(*uptime, static_cast<ULONG64>(before.tv_sec) + 60);
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    EXPECT_GT(*processes, 0u);
    EXPECT_EQ(*total, static_cast<ULONG64>(info.totalram) * info.mem_unit);
    EXPECT_LE(*free, *total);
}

TEST_F(MeasurementSourceTest, StartThrowsAtOnceAndTheRateFollowsTheRegistration)
{
    IObject *object = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_SystemMeasurementSource, IID_IObject, reinterpret_cast<void **>(&object)),
              STATUS_SUCCESS);
    EventSource *source = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IEventSource, reinterpret_cast<void **>(&source)), STATUS_SUCCESS);
    IEventReceiver *receiver = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&receiver)), STATUS_SUCCESS);
    IInterfaceReceiver *interfaces = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IInterfaceReceiver, reinterpret_cast<void **>(&interfaces)), STATUS_SUCCESS);
    void *none = nullptr;
    EXPECT_EQ(object->QueryInterface(1002, &none), STATUS_NOINTERFACE);

    // Only the identity service is taken.
    EXPECT_EQ(interfaces->PushInterface(CLID_UidState + 1, IID_IUidState, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(interfaces->PushInterface(CLID_UidState, IID_IUidState + 1, nullptr), STATUS_INVALID_PARAMETER);

    // A registration with another parameter keeps the daily rate; parameter
    // 1 asks for the fast one, which the first run's re-arming takes up.
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    IEvent *activation = Populate(EVENT_BUS_INITIALIZATION);
    receiver->HandleEvent(&info, activation, 0);
    EXPECT_EQ(GetSystemMeasurementIntervalForTest(), SYSTEM_MEASUREMENT_DAILY_MS);
    receiver->HandleEvent(&info, activation, 1);
    EXPECT_EQ(GetSystemMeasurementIntervalForTest(), SYSTEM_MEASUREMENT_FAST_MS);
    activation->Release();
    IEvent *stamped = Populate(0x30800127);
    receiver->HandleEvent(&info, stamped, 1);
    stamped->Release();
    EXPECT_TRUE(trace.Contains("Invalid event to SystemMeasurementSource: 30800127"));

    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(m_Bus.WaitForEvents(1));
    EXPECT_EQ(m_Bus.At(0)->GetEventId(), EVENT_SYSTEM_MEASUREMENT_STATS);
    // The next run comes after the new five seconds.
    ASSERT_TRUE(m_Bus.WaitForEvents(2));

    EXPECT_EQ(source->Stop(), STATUS_SUCCESS);
    const size_t stopped = m_Bus.Count();
    EXPECT_LE(stopped, 3u);
    source->Release();
    receiver->Release();
    interfaces->Release();
    object->Release();
}

// The kernel-module build's request event throws the statistics at once;
// the eBPF build refuses it.
TEST_F(MeasurementSourceTest, TheKernelModuleBuildThrowsTheStatisticsOnRequest)
{
    IEventReceiver *receiver = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_SystemMeasurementSource, IID_IEventReceiver, reinterpret_cast<void **>(&receiver)),
              STATUS_SUCCESS);
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    IEvent *request = Populate(0x30800670); // number 1648
    {
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        receiver->HandleEvent(&info, request, 0);
        EXPECT_TRUE(trace.Contains("Invalid event to SystemMeasurementSource: 30800670"));
        EXPECT_EQ(m_Bus.Count(), 0u);
    }
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    receiver->HandleEvent(&info, request, 0);
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    request->Release();
    ASSERT_TRUE(m_Bus.WaitForEvents(1));
    EXPECT_EQ(m_Bus.At(0)->GetEventId(), EVENT_SYSTEM_MEASUREMENT_STATS);
    receiver->Release();
}

TEST_F(MeasurementSourceTest, TimestampEnhancerStampsItsField)
{
    EXPECT_EQ(RealtimeToTimestamp(0, 0), 116444736000000000ull);
    EXPECT_EQ(RealtimeToTimestamp(1, 250), 116444736000000000ull + 10000000ull + 2ull);

    IEventReceiver *enhancer = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_TimestampEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&enhancer)),
              STATUS_SUCCESS);
    IConfigurable *configurable = nullptr;
    ASSERT_EQ(enhancer->QueryInterface(IID_IConfigurable, reinterpret_cast<void **>(&configurable)), STATUS_SUCCESS);
    void *none = nullptr;
    EXPECT_EQ(enhancer->QueryInterface(1002, &none), STATUS_NOT_SUPPORTED);
    const UCHAR shortRecord[3] = {0, 0, 0x10};
    EXPECT_EQ(configurable->SetConfiguration(shortRecord, sizeof(shortRecord)), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(static_cast<TimestampEnhancer *>(configurable)->GetFieldIdForTest(), 0);
    const UCHAR record[4] = {0, 0, 0x10, 0};
    EXPECT_EQ(configurable->SetConfiguration(record, sizeof(record)), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<TimestampEnhancer *>(configurable)->GetFieldIdForTest(), 16);

    IEvent *event = Populate(0x30800127);
    struct timespec before {};
    clock_gettime(CLOCK_REALTIME, &before);
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    enhancer->HandleEvent(&info, event, 0);
    struct timespec after {};
    clock_gettime(CLOCK_REALTIME, &after);
    const auto *stamp = static_cast<const ULONG64 *>(event->GetFieldData(16));
    ASSERT_NE(stamp, nullptr);
    EXPECT_GE(*stamp, RealtimeToTimestamp(before.tv_sec, before.tv_nsec));
    EXPECT_LE(*stamp, RealtimeToTimestamp(after.tv_sec, after.tv_nsec));
    event->Release();
    configurable->Release();
    enhancer->Release();
}

} // namespace
