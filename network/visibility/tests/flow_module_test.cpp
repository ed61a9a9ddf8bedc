// The flow module with extension tasks of the test's own: when the helper is
// started and stopped, what reaches it and when, what comes back from it,
// and the counters it leaves.

#include "network/visibility/flow_module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "bpf/events/testing/fake_tags_event.h"
#include "core/collections/collections_classes.h"
#include "core/core_classes.h"
#include "core/enhancers/generic_enhancers_classes.h"
#include "core/event_codec.h"
#include "core/flow_visibility.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "network/visibility/testing/metrics_collections.h"
#include "network/visibility/tests/visibility_test_support.h"
#include "runtime/host/namespace_context.h"
#include "runtime/host/namespaces.h"
#include "runtime/testing/trace_capture.h"
#include "tools/flow/flow_records.h"

#include <fcntl.h>
#include <optional>

namespace {

using namespace visibility_testing;
using qv::testing::FakeTagCollection;
using qv::testing::FakeTagsEvent;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 class 0x80003EE }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 6504 FlowFlag0 type 12 wire 0
    field 6505 FlowFlag1 type 12 wire 0
    field 6506 FlowFlag2 type 12 wire 0
    field 6507 FlowFlag3 type 12 wire 0
    field 6508 FlowFlag4 type 12 wire 0
    field 6509 FlowFlag5 type 12 wire 0
    field 6510 FlowFlag6 type 12 wire 0
    field 6511 FlowFlag7 type 12 wire 0
    field 6512 FlowFlag8 type 12 wire 0
    field 6643 FlowFlag9 type 12 wire 0
    field 6598 FlowMinLocalPort type 11 wire 0
    field 7102 FlowAzureJson type 0x2006 wire 2
    field 7110 FlowVisibilityValue type 11 wire 0
    event 0x30800E94 FlowConfig {
        FlowFlag0 FlowFlag1 FlowFlag2 FlowFlag3 FlowFlag4 FlowFlag5 FlowFlag6 FlowFlag7 FlowFlag8 FlowFlag9
        FlowMinLocalPort FlowAzureJson FlowVisibilityValue
    }
    route FlowConfig { node never { no { now stamp } } }
    field 6553 FlowMetricsStats type 0x400 wire 2
    field 6554 FlowMetricsDataBytes type 0x400 wire 2
    field 6555 FlowMetricsCachesSize type 0x400 wire 2
    field 6662 FlowMetricsProtocols type 0x400 wire 2
    event 0x30800EBA FlowMetrics {
        FlowMetricsStats tag 6553 FlowMetricsDataBytes tag 6554 FlowMetricsCachesSize tag 6555
        FlowMetricsProtocols tag 6662
    }
)";

// An event of fixed fields, each a u32 value.
class FieldEvent final : public IEvent {
public:
    FieldEvent(ULONG eventId, std::map<USHORT, ULONG> fields) : m_EventId(eventId), m_Fields(std::move(fields)) {}
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override
    {
        const ULONG left = --m_Refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    ULONG GetRefCount() override { return m_Refs.load(); }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT fieldId) override
    {
        const auto pointer = m_Pointers.find(fieldId);
        if (pointer != m_Pointers.end()) {
            return &pointer->second;
        }
        const auto found = m_Fields.find(fieldId);
        return found != m_Fields.end() ? &found->second : nullptr;
    }
    // A field holding a pointer (a context collection).
    void SetPointer(USHORT fieldId, void *value) { m_Pointers[fieldId] = value; }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ~FieldEvent() = default;
    ULONG m_EventId;
    std::map<USHORT, ULONG> m_Fields;
    std::map<USHORT, void *> m_Pointers;
    std::atomic<ULONG> m_Refs{1};
};

IEvent *Status(ULONG component, ULONG state, NTSTATUS status, std::optional<ULONG> exitCode = std::nullopt)
{
    std::map<USHORT, ULONG> fields{{1826, component}, {1827, state}, {4, static_cast<ULONG>(status)}};
    if (exitCode) {
        fields[226] = *exitCode;
    }
    return new FieldEvent(0x30800E6D, fields);
}

class FakeFlowVisibility final : public IFlowVisibility {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    // Flow is on while the tags hold kOnTag; the value follows kValueTag.
    bool IsFlowVisibilityEnabled(ITagCollection *tags) override { return tags->ContainsTag(&kOnTag); }
    USHORT GetFlowSettingValue(ITagCollection *tags) override { return tags->ContainsTag(&kValueTag) ? 9950 : 9900; }

    static constexpr ULONG64 kOnTag = 0x180000000999ULL;
    static constexpr ULONG64 kValueTag = 0x180000000998ULL;
};

// Extension tasks that record what is asked of them; the test plays the
// helper through Push.
class FakeTasks final : public IFlowExtensionTasks {
public:
    NTSTATUS CreateTask(FlowTaskRequest *request) override
    {
        std::lock_guard lock(m_Lock);
        if (FailCreate) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Requests.push_back(*request);
        m_HasTask = true;
        m_Cancelled = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS StartTask() override
    {
        std::lock_guard lock(m_Lock);
        ++Starts;
        return m_HasTask ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    NTSTATUS StopTask() override
    {
        std::lock_guard lock(m_Lock);
        ++Stops;
        m_Cancelled = true;
        m_Changed.notify_all();
        return m_HasTask ? STATUS_SUCCESS : static_cast<NTSTATUS>(255);
    }
    NTSTATUS DestroyTask() override
    {
        std::lock_guard lock(m_Lock);
        const bool had = m_HasTask;
        m_HasTask = false;
        return had ? STATUS_SUCCESS : static_cast<NTSTATUS>(255);
    }
    NTSTATUS SendEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Lock);
        if (!m_HasTask) {
            return STATUS_INVALID_HANDLE;
        }
        m_Sent.push_back(event->GetEventId());
        m_Changed.notify_all();
        if (event->GetEventId() == FLOW_EVENT_CONFIG_ID) {
            m_VisibilityValues.push_back(*static_cast<const USHORT *>(event->GetFieldData(7110)));
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS ReceiveEvent(IEvent **event) override
    {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Cancelled || !m_Queue.empty(); });
        if (m_Queue.empty()) {
            return STATUS_CANCELLED;
        }
        *event = m_Queue.front();
        m_Queue.pop_front();
        m_Changed.notify_all();
        return STATUS_SUCCESS;
    }

    // Hands an event to the receive thread and waits until it was taken.
    bool Push(IEvent *event, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        std::unique_lock lock(m_Lock);
        m_Queue.push_back(event);
        m_Changed.notify_all();
        return m_Changed.wait_for(lock, limit, [&] { return m_Queue.empty(); });
    }
    // Waits until N events of the id were sent (ten seconds at most).
    bool WaitSent(ULONG eventId, size_t count)
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<size_t>(std::count(m_Sent.begin(), m_Sent.end(), eventId)) >= count;
        });
    }
    size_t Count(ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        return static_cast<size_t>(std::count(m_Sent.begin(), m_Sent.end(), eventId));
    }
    std::vector<FlowTaskRequest> Requests()
    {
        std::lock_guard lock(m_Lock);
        return m_Requests;
    }
    std::vector<USHORT> VisibilityValues()
    {
        std::lock_guard lock(m_Lock);
        return m_VisibilityValues;
    }

    std::atomic<int> Starts{0};
    std::atomic<int> Stops{0};
    bool FailCreate = false;

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_HasTask = false;
    bool m_Cancelled = false;
    std::deque<IEvent *> m_Queue;
    std::vector<ULONG> m_Sent;
    std::vector<USHORT> m_VisibilityValues;
    std::vector<FlowTaskRequest> m_Requests;
};

FakeTasks *g_Tasks = nullptr;

NTSTATUS MakeFakeTasks(IFlowExtensionTasks **tasks)
{
    g_Tasks = new FakeTasks;
    *tasks = g_Tasks;
    return STATUS_SUCCESS;
}

// The extension task manager's row of the test's class table: it gives the
// test's tasks.
class FakeTasksSource final : public SharedObjectBase, public IFlowExtensionTasksSource {
public:
    explicit FakeTasksSource(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IFlowExtensionTasksSource:
            return GiveInterface(static_cast<IFlowExtensionTasksSource *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }
    NTSTATUS CreateFlowExtensionTasks(IFlowExtensionTasks **tasks) override { return MakeFakeTasks(tasks); }
};

} // namespace

// The flow reporter's test gives the decision and the bounding manager.
NTSTATUS CreateFakeFlowDecision(ComponentContext *context, IObject **object);
NTSTATUS CreateFakeBoundingManager(ComponentContext *context, IObject **object);

namespace {

constexpr CLASS_TABLE_ENTRY kFlowTestRows[] = {{CLID_FlowExtensionTasksSource, CreatePlain<FakeTasksSource>},
                                               {0x45B, CreateFakeBoundingManager},
                                               {0x469, CreateFakeFlowDecision}};
constexpr auto kClassTable =
    JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, kFlowTestRows);

class FlowModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        InitializeContextCollections(); // once per process, as the sensor's start does
        FlowModule::SetNamespacedForTest(1);
        m_Module = new (QvNonPaged, QV_TAG_OBJECT) FlowModule(m_Program.Context());
        m_Module->UseFlowVisibility(&m_Visibility);
        ASSERT_EQ(m_Module->Initialize(), STATUS_SUCCESS);
        m_Tasks = g_Tasks;
    }
    void TearDown() override
    {
        if (m_Module != nullptr) {
            m_Module->Release();
        }
        FlowModule::SetNamespacedForTest(-1);
        m_Bus.Clear();
    }

    void Tags(std::vector<ULONG64> tags)
    {
        FakeTagCollection collection(std::move(tags));
        FakeTagsEvent event(0x30800208, &collection);
        Deliver(&event);
    }
    void Deliver(IEvent *event)
    {
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Module->HandleEvent(&info, event, 0);
    }
    void DeliverFlow(ULONG eventId, std::map<USHORT, ULONG> fields = {})
    {
        IEvent *event = new FieldEvent(eventId, std::move(fields));
        Deliver(event);
        event->Release();
    }
    // The helper reports it runs.
    void Ready() { ASSERT_TRUE(m_Tasks->Push(Status(10001, 1, static_cast<NTSTATUS>(0x20140001u)))); }
    // The readiness flag is set on the receive thread; the status event that
    // set it reaches the bus once it is handled.
    void WaitReady(bool ready, size_t statuses = 1)
    {
        ASSERT_TRUE(m_Bus.WaitFor([&](const std::vector<IEvent *> &events) {
            return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](IEvent *e) {
                       return e->GetEventId() == 0x30800E6D;
                   })) >= statuses;
        }));
        EXPECT_EQ(m_Module->IsHelperReady(), ready);
    }

    qv::testing::CompiledConfiguration m_Config{kSource};
    CollectingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ActiveBusScope m_Active{&m_Bus};
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_FlowExtensionTasksSource,
                                           CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection}};
    FakeFlowVisibility m_Visibility;
    FlowModule *m_Module = nullptr;
    FakeTasks *m_Tasks = nullptr;
};

TEST_F(FlowModuleTest, TheHelperRunsWhileEnabledAndStartedInEitherOrder)
{
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Tasks->Starts.load(), 0) << "not started by the bus yet";
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    EXPECT_EQ(m_Tasks->Starts.load(), 1);
    EXPECT_TRUE(m_Module->Task().ReceiveThreadRunning());
    Tags({});
    EXPECT_EQ(m_Tasks->Stops.load(), 1);
    EXPECT_FALSE(m_Module->Task().ReceiveThreadRunning());
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Tasks->Starts.load(), 2);
    ASSERT_EQ(m_Module->OnStop(), STATUS_SUCCESS);
    EXPECT_EQ(m_Tasks->Stops.load(), 2);
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_ACTIVATE_OK), 2);
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_DEACTIVATE_OK), 2);

    // The task configuration asked for.
    const FlowTaskRequest request = m_Tasks->Requests().back();
    EXPECT_EQ(request.ComponentId, 10001u);
    EXPECT_EQ(request.MemoryMax, 524288000u);
    EXPECT_EQ(request.MemoryMin, 188743680u);
    EXPECT_EQ(request.CpuPercent, 40u);
    EXPECT_EQ(request.MaxRestarts, 3u);
    EXPECT_TRUE(request.RestartAfterExit);
    EXPECT_EQ(request.RestartWindowSeconds, 600u);
    EXPECT_EQ(request.WatchdogIntervalMs, 90000u);
    EXPECT_EQ(request.WatchdogToleranceMs, 60000u);
    EXPECT_EQ(request.AllowedEventTypes, (std::vector<ULONG>{3690, 3770}));
    ASSERT_EQ(request.Argv.size(), 1u);
    EXPECT_NE(request.Argv[0].find("sarnel-flow"), std::string::npos);
    EXPECT_EQ(request.Environment.size(), 5u);
    EXPECT_EQ(request.BindPaths.size(), 3u);
}

TEST_F(FlowModuleTest, AStartThatFailsIsCountedAndRetriedOnTheNextChange)
{
    m_Tasks->FailCreate = true;
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_ACTIVATE_ERR), 1);
    EXPECT_FALSE(m_Module->Task().ReceiveThreadRunning());
    m_Tasks->FailCreate = false;
    Tags({});
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_ACTIVATE_OK), 1);
    m_Module->OnStop();
}

TEST_F(FlowModuleTest, StoppingWithoutATaskCountsDeactivateOk)
{
    // The manager answers 255 for a stop and a destroy without a task.
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    ASSERT_EQ(m_Module->OnStop(), STATUS_SUCCESS);
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_DEACTIVATE_OK), 1);
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_DEACTIVATE_ERR), 0);
}

TEST_F(FlowModuleTest, ServiceStatusesOfAnotherComponentAreRefusedAndNotThrown)
{
    struct Case {
        std::map<USHORT, ULONG> Fields;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {{{1826, 10002}, {1827, 1}, {4, 0x20140001u}}, static_cast<NTSTATUS>(0xE0080017u)},
        {{{1827, 1}, {4, 0x20140001u}}, STATUS_FIELD_DATA_NOT_FOUND},
        {{{1826, 10001}, {4, 0x20140001u}}, STATUS_FIELD_DATA_NOT_FOUND},
    };
    for (const Case &c : cases) {
        IEvent *event = new FieldEvent(0x30800E6D, c.Fields);
        EXPECT_EQ(m_Module->OnTaskEvent(event), c.Expected);
        event->Release();
    }
    EXPECT_FALSE(m_Module->IsHelperReady());
    EXPECT_EQ(m_Bus.Count(), 0u);
    IEvent *other = new FieldEvent(0x30800E99, {});
    EXPECT_EQ(m_Module->OnTaskEvent(other), STATUS_UNSUCCESSFUL);
    other->Release();
}

TEST_F(FlowModuleTest, TheConfigurationGoesOutOnReadinessAndOnEveryChangingTagsEvent)
{
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Tasks->Count(FLOW_EVENT_CONFIG_ID), 0u) << "not before the helper reports it runs";
    Ready();
    ASSERT_TRUE(m_Tasks->WaitSent(FLOW_EVENT_CONFIG_ID, 1));
    WaitReady(true); // the status goes on to the bus
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Tasks->Count(FLOW_EVENT_CONFIG_ID), 1u) << "unchanged tags send nothing";
    Tags({FakeFlowVisibility::kOnTag, FLOW_FEATURE_TAGS[3]});
    EXPECT_EQ(m_Tasks->Count(FLOW_EVENT_CONFIG_ID), 2u);
    EXPECT_EQ(m_Module->Config().Flags[3].load(), 0);
    Tags({FakeFlowVisibility::kOnTag, FLOW_FEATURE_TAGS[3], FakeFlowVisibility::kValueTag});
    EXPECT_EQ(m_Tasks->Count(FLOW_EVENT_CONFIG_ID), 3u);
    // The visibility value keeps its 16 bits.
    EXPECT_EQ(m_Tasks->VisibilityValues().back(), 9950);
    // A second readiness report sends it once more.
    Ready();
    ASSERT_TRUE(m_Tasks->WaitSent(FLOW_EVENT_CONFIG_ID, 4));
    EXPECT_EQ(m_Tasks->Count(FLOW_EVENT_CONFIG_ID), 4u);
    m_Module->OnStop();
}

TEST_F(FlowModuleTest, FlowEventsReachTheHelperOnlyWhileItIsReady)
{
    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    DeliverFlow(0x30800E43, {{6940, 4}});
    DeliverFlow(0x30800E44);
    EXPECT_EQ(m_Tasks->Count(0x30800E43) + m_Tasks->Count(0x30800E44), 0u);
    EXPECT_FALSE(trace.Contains("Failed to send event")) << "dropped without a message";
    Ready();
    WaitReady(true);
    DeliverFlow(0x30800E43, {{6940, 2}});
    DeliverFlow(0x30800E44);
    DeliverFlow(0x30800E62);
    EXPECT_EQ(m_Tasks->Count(0x30800E43), 1u);
    EXPECT_EQ(m_Tasks->Count(0x30800E44), 1u);
    EXPECT_EQ(m_Tasks->Count(0x30800E62), 1u);
    // The segment maximum counts every data event, ready or not.
    EXPECT_EQ(m_Module->MaxSegments(), 4u);
    EXPECT_EQ(m_Module->Telemetry().Value(FlowTelemetry::Stats, u"max_num_data_segments"), 4);
    // A stopped state clears readiness.
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 2, static_cast<NTSTATUS>(0x60140016u), 3)));
    WaitReady(false, 2);
    DeliverFlow(0x30800E44);
    EXPECT_EQ(m_Tasks->Count(0x30800E44), 1u);
    m_Module->OnStop();
}

TEST_F(FlowModuleTest, TheOrchestrationSwitchRestartsOnlyARunningHelper)
{
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    ASSERT_EQ(m_Tasks->Starts.load(), 1);
    EXPECT_STREQ(m_Module->Task().Environment().Entries[FLOW_ENV_K8S_ORCHESTRATION], "K8S_ORCHESTRATION_ENABLED=1");
    // Not ready yet: the switch changes but nothing restarts.
    Tags({FakeFlowVisibility::kOnTag, FLOW_TAG_NO_K8S_ORCHESTRATION});
    EXPECT_EQ(m_Tasks->Starts.load(), 1);
    Ready();
    WaitReady(true);
    Tags({FakeFlowVisibility::kOnTag});
    EXPECT_EQ(m_Tasks->Starts.load(), 2);
    EXPECT_EQ(m_Tasks->Stops.load(), 1);
    EXPECT_STREQ(m_Module->Task().Environment().Entries[FLOW_ENV_K8S_ORCHESTRATION], "K8S_ORCHESTRATION_ENABLED=1");
    m_Module->OnStop();
}

TEST_F(FlowModuleTest, StatusesAreCountedLoggedAndTheTerminalOneEndsTheReceiveLoop)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 1, static_cast<NTSTATUS>(0xC000022Du))));
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 2, static_cast<NTSTATUS>(0xE0000027u))));
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 2, static_cast<NTSTATUS>(0x60140016u), 31)));
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 2, static_cast<NTSTATUS>(0x60140016u), 7)));
    ASSERT_TRUE(m_Tasks->Push(Status(10001, 2, STATUS_EXTENSION_STOPPED_FOR_GOOD)));
    ASSERT_TRUE(m_Bus.WaitFor([](const std::vector<IEvent *> &events) { return events.size() >= 5; }));
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_RESTART), 1);
    EXPECT_EQ(m_Module->Telemetry().ModuleValue(FLOW_COUNTER_KILL_BY_SENSOR), 1);
    // Captured at error level: exit code 31 is there, any other is a warning.
    EXPECT_TRUE(trace.Contains("sarnel-flow stopped, exit code: 31"));
    EXPECT_FALSE(trace.Contains("sarnel-flow stopped, exit code: 7"));
    // The loop has ended: a further event is not taken.
    IEvent *late = Status(10001, 1, static_cast<NTSTATUS>(0x20140001u));
    EXPECT_FALSE(m_Tasks->Push(late, std::chrono::milliseconds(300)));
    m_Module->OnStop();
    late->Release();
}

TEST_F(FlowModuleTest, EntriesFromTheHelperAreThrownUnchanged)
{
    ASSERT_EQ(m_Module->OnStart(), STATUS_SUCCESS);
    Tags({FakeFlowVisibility::kOnTag});
    IEvent *entry = new FieldEvent(0x31800E6A, {{6538, 100}});
    ASSERT_TRUE(m_Tasks->Push(entry));
    ASSERT_TRUE(m_Bus.WaitFor([](const std::vector<IEvent *> &events) { return events.size() == 1; }));
    EXPECT_EQ(m_Bus.Of(0x31800E6A).front(), entry);
    m_Module->OnStop();
}

TEST_F(FlowModuleTest, TheHostCountersTellANameFromAnAddress)
{
    struct Case {
        const char *Host;
        const char16_t *Counter;
    };
    const Case cases[] = {{"kubernetes.default.svc", u"sd_host_domain_name"},
                          {"fd00::1", u"sd_host_ip_address"},
                          {"10.0.0.1", u"sd_host_ip_address"}};
    for (const Case &c : cases) {
        setenv("KUBERNETES_SERVICE_HOST", c.Host, 1);
        FlowModule module(m_Program.Context());
        module.AddRef();
        module.UseFlowVisibility(&m_Visibility);
        ASSERT_EQ(module.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(module.OnStart(), STATUS_SUCCESS);
        EXPECT_EQ(module.Telemetry().Value(FlowTelemetry::Stats, c.Counter), 1) << c.Host;
        EXPECT_EQ(module.Telemetry().Has(FlowTelemetry::Stats, u"sd_host_domain_name") &&
                      module.Telemetry().Has(FlowTelemetry::Stats, u"sd_host_ip_address"),
                  false);
        module.OnStop();
    }
    unsetenv("KUBERNETES_SERVICE_HOST");
}

// The metrics event's lists by case: each array gets its list's counters
// unless the case spoils it. A missing list ends the event (the later ones
// are skipped), a list of another format too, and a list with an unreadable
// element is skipped alone.
TEST_F(FlowModuleTest, MetricsFeedTheFourArraysAndABadListStopsOrIsSkippedByItsFault)
{
    using flow_testing::FakeCollection;
    using flow_testing::MetricsList;
    enum class Spoil { None, Missing, Foreign, BadElement, NotACollection };
    struct Case {
        const char *What;
        ULONG Spoiled; // the list the fault is in
        Spoil Fault;
        NTSTATUS Result;
        bool Recorded[4]; // which arrays get their list's counter
    };
    const Case cases[] = {
        {"well formed", 0, Spoil::None, STATUS_SUCCESS, {true, true, true, true}},
        {"no Stats list", 0, Spoil::Missing, STATUS_FIELD_DATA_NOT_FOUND, {false, false, false, false}},
        {"no Caches Size list", 2, Spoil::Missing, STATUS_FIELD_DATA_NOT_FOUND, {true, true, false, false}},
        {"Data Bytes of another format", 1, Spoil::Foreign, STATUS_INVALID_PARAMETER, {true, false, false, false}},
        {"a metric without its value", 1, Spoil::BadElement, STATUS_SUCCESS, {true, false, true, true}},
        {"a number for a metric", 3, Spoil::NotACollection, STATUS_SUCCESS, {true, true, true, false}},
    };
    const FlowTelemetry::Array arrays[4] = {FlowTelemetry::Stats, FlowTelemetry::DataBytes, FlowTelemetry::CachesSize,
                                            FlowTelemetry::Protocols};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // Names of the round's own, so that earlier rounds do not count.
        const std::u16string name = u"m" + std::u16string(1, static_cast<char16_t>(u'a' + round++));
        std::vector<MetricsList> lists;
        for (ULONG i = 0; i < 4; ++i) {
            lists.emplace_back(c.Spoiled == i && c.Fault == Spoil::Foreign ? 0x4000000001FA5ULL
                                                                           : FLOW_METRICS_LIST_FORMAT);
            lists[i].AddMetric(name, true, 10 + i);
            if (c.Spoiled == i && c.Fault == Spoil::BadElement) {
                FakeCollection *bad = lists[i].AddMetric();
                bad->AddText(0, u"x");
                bad->AddNumber(1, CcElementUInt8, 1);
            }
            if (c.Spoiled == i && c.Fault == Spoil::NotACollection) {
                lists[i].List->AddNumber(0, CcElementUInt64, 3);
            }
        }
        auto *event = new FieldEvent(0x30800EBA, {});
        for (ULONG i = 0; i < 4; ++i) {
            if (!(c.Spoiled == i && c.Fault == Spoil::Missing)) {
                event->SetPointer(FLOW_METRICS_FIELDS[i], static_cast<IContextCollection *>(lists[i].List.get()));
            }
        }
        EXPECT_EQ(m_Module->OnTaskEvent(event), c.Result);
        event->Release();
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_EQ(m_Module->Telemetry().Has(arrays[i], name), c.Recorded[i]) << "array " << i;
            if (c.Recorded[i]) {
                EXPECT_EQ(m_Module->Telemetry().Value(arrays[i], name), static_cast<LONG64>(10 + i));
            }
        }
    }
}

// The helper's own metrics message, decoded by the codec the extension task
// decodes with: accumulated counters add up over two events, levels are set.
TEST_F(FlowModuleTest, TheHelpersMetricsMessageReachesTheArraysThroughTheCodec)
{
    flowhelper::FlowAggregator flows;
    std::vector<std::vector<uint8_t>> entries;
    // One connection with 5 bytes out over TCP, 7 in through libssl.
    const auto data = [](uint16_t operation, size_t length) {
        std::vector<uint8_t> message = {0xC8, 0x3E, 0x01};                                  // 1001 time = 1
        message.insert(message.end(), {0xD0, 0x3E, 0x09});                                  // 1002 UPID = 9
        message.insert(message.end(), {0x88, 0x91, 0x03, static_cast<uint8_t>(operation)}); // 6417
        message.insert(message.end(), {0xEA, 0x93, 0x03, static_cast<uint8_t>(length)});    // 6461 data
        message.insert(message.end(), length, 'x');
        return message;
    };
    for (const auto &[operation, length] : {std::pair<uint16_t, size_t>{4, 5}, {9, 7}}) {
        const std::vector<uint8_t> message = data(operation, length);
        ASSERT_TRUE(flows.OnEvent(flowhelper::kFlowDataIP4Internal, message.data(), message.size(), &entries));
    }
    for (int send = 0; send < 2; ++send) {
        std::vector<flowhelper::Metric> lists[flowhelper::MetricsListCount];
        flows.TakeMetrics(lists);
        const std::vector<uint8_t> message = flowhelper::EncodeMetrics(lists);
        IEvent *event = nullptr;
        qv::testing::TraceCapture trace;
        ASSERT_EQ(DeserializeEvent(&m_Bus, flowhelper::kFlowMetrics, message.data(), static_cast<ULONG>(message.size()),
                                   &event, COMPLETE_EVENT_SILENT),
                  STATUS_SUCCESS)
            << trace.Text();
        EXPECT_EQ(m_Module->OnTaskEvent(event), STATUS_SUCCESS) << trace.Text();
        event->Release();
    }
    FlowTelemetry &telemetry = m_Module->Telemetry();
    EXPECT_EQ(telemetry.Value(FlowTelemetry::Stats, u"flow_events"), 2);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::Stats, u"flow_events_refused"), 0);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::DataBytes, u"bytes_out"), 5);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::DataBytes, u"bytes_in"), 7);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::CachesSize, u"connections"), 1);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::CachesSize, u"connections_peak"), 1);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::Protocols, u"tcp"), 1);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::Protocols, u"openssl"), 1);
    EXPECT_EQ(telemetry.Value(FlowTelemetry::Protocols, u"go_tls"), 0);
}

class NullSink final : public IFlowTaskEventSink {
public:
    NTSTATUS OnTaskEvent(IEvent *) override { return STATUS_SUCCESS; }
};

// The sandbox of one start, with the sensor's environment and join state of
// the case.
struct SandboxCase {
    const char *What;
    const char *Host; // null: unset
    const char *Port;
    bool Joined;
    ULONG State;
    const char *HostEntry; // expected first environment entry
    bool Ipv4Allowed;
};

TEST(FlowTaskSandbox, TheAllowListIsBuiltOnlyInTheHostNamespacesWithHostAndPort)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "entering a mount namespace needs root";
    }
    InitializeForkSafeResolver();
    const SandboxCase cases[] = {
        {"not joined: no allow list", "10.1.2.3", "6443", false, FLOW_NETWORK_ISOLATED,
         "KUBERNETES_SERVICE_HOST=10.1.2.3", false},
        {"joined, a host name", "localhost", "6443", true, FLOW_NETWORK_ALLOWLIST, nullptr, true},
        {"joined, an address", "10.1.2.3", "6443", true, FLOW_NETWORK_ALLOWLIST, "KUBERNETES_SERVICE_HOST=10.1.2.3",
         true},
        {"joined, port unset", "10.1.2.3", nullptr, true, FLOW_NETWORK_ISOLATED, "KUBERNETES_SERVICE_HOST=10.1.2.3",
         false},
        {"joined, host unset", nullptr, "6443", true, FLOW_NETWORK_ISOLATED, "", false},
    };
    for (const SandboxCase &c : cases) {
        SCOPED_TRACE(c.What);
        c.Host != nullptr ? setenv("KUBERNETES_SERVICE_HOST", c.Host, 1) : unsetenv("KUBERNETES_SERVICE_HOST");
        c.Port != nullptr ? setenv("KUBERNETES_SERVICE_PORT", c.Port, 1) : unsetenv("KUBERNETES_SERVICE_PORT");
        SetHostJoinedForTest(c.Joined, c.Joined ? open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC) : -1);
        NullSink sink;
        auto *tasks = new FakeTasks;
        {
            FlowTask task(&sink);
            task.SetExtensionTasks(tasks);
            ASSERT_EQ(task.StartFlowTask(false), STATUS_SUCCESS);
            EXPECT_EQ(task.NetworkSandboxState(), c.State);
            const FlowTaskRequest request = tasks->Requests().back();
            EXPECT_EQ(request.NetworkSandboxState, c.State);
            EXPECT_EQ(request.MountNamespaceFd >= 0, c.Joined) << "a duplicate of the starting namespace, or -1";
            if (c.HostEntry != nullptr) {
                EXPECT_EQ(request.Environment[0], c.HostEntry);
            } else {
                EXPECT_TRUE(request.Environment[0] == "KUBERNETES_SERVICE_HOST=127.0.0.1" ||
                            request.Environment[0] == "KUBERNETES_SERVICE_HOST=::1")
                    << request.Environment[0];
            }
            EXPECT_EQ(request.Environment[1],
                      c.Port != nullptr ? std::string("KUBERNETES_SERVICE_PORT=") + c.Port : "");
            EXPECT_EQ(!request.AllowList.Ipv4.empty(), c.Ipv4Allowed);
            for (const sockaddr_in &entry : request.AllowList.Ipv4) {
                EXPECT_EQ(ntohs(entry.sin_port), 6443);
            }
            EXPECT_EQ(request.Environment[4], "K8S_ORCHESTRATION_ENABLED=0");
            EXPECT_EQ(task.StopFlowTask(), STATUS_SUCCESS);
            // Stopping again, without a task, gives the manager's 255.
            EXPECT_EQ(task.StopFlowTask(), static_cast<NTSTATUS>(255));
        }
    }
    SetHostJoinedForTest(false, -1);
    unsetenv("KUBERNETES_SERVICE_HOST");
    unsetenv("KUBERNETES_SERVICE_PORT");
}

TEST(FlowSegments, ConcurrentMaximaEndAtTheLargest)
{
    qv::testing::ProgramContext program{{CLID_PopulateEvent}};
    FlowModule module(program.Context());
    module.AddRef();
    std::vector<std::thread> threads;
    for (ULONG value : {7u, 19u, 13u}) {
        threads.emplace_back([&module, value] {
            for (ULONG i = 1; i <= value; ++i) {
                module.UpdateMaxSegments(i);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(module.MaxSegments(), 19u);
}

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
