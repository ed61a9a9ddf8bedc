// The health reporter on a fake clock: the stoplight rule and when a tick
// reports, deployment sessions (clamped, timed, ended), error-event counting,
// the queue-depth ring, and the report assembled from a telemetry tree.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/correlator/correlator_manager.h"
#include "health/counter_array.h"
#include "health/sensor_health_reporter.h"
#include "health/telemetry.h"
#include "health/telemetry_serializer.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/correlator_source.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeClock;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000484 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver shealth 0x4000484
    field 1    ContextTimeStamp              type 1      wire 0
    field 140  ErrorStatus                   type 3      wire 0
    field 141  ErrorFacility                 type 3      wire 0
    field 337  Tags                          type 0x8817 wire 1
    field 997  RfmState                      type 11     wire 0
    field 4833 RFMReason                     type 3      wire 0
    field 5733 TelemetryReportFormat         type 3      wire 0
    field 1622 MonotonicTimeMs               type 1      wire 0
    field 6828 CohortId                      type 1      wire 0
    field 6829 HealthReportText6829          type 0x2006 wire 2
    field 6831 CrashCount                    type 3      wire 0
    field 6832 HealthReportText6832          type 0x2006 wire 2
    field 6833 HostResourceCounters          type 0x400  wire 2
    field 6834 CorrelatorPeakInstances       type 3      wire 0
    field 6835 CorrelatorInstances           type 3      wire 0
    field 6836 AverageQueueDepth             type 3      wire 0
    field 6837 MaximumQueueDepth             type 3      wire 0
    field 6838 SensorUptimeSeconds           type 1      wire 0
    field 6839 LastQueueDepth                type 3      wire 0
    field 6840 SensorProcessCounters         type 0x400  wire 2
    field 6841 SmTableCount                  type 1      wire 0
    field 6842 MaximumSmTableCount           type 1      wire 0
    field 6843 StoplightState                type 1      wire 0
    field 6844 DeploymentValue               type 3      wire 0
    field 6845 ReportPeriod                  type 3      wire 0
    field 6846 ReportDelay                   type 3      wire 0
    field 4343 EventBusCounters              type 0x400  wire 2
    field 7108 CountOfDroppedEvents          type 1      wire 0
    field 7113 FailingChannels               type 0x400  wire 2
    field 7120 ErrorEventList                type 0x400  wire 2
    common ContextTimeStamp optional tag 1001
    event 0x30800208 CurrentSystemTags { Tags }
    event 0x310000EF ErrorEvent { ErrorFacility optional ErrorStatus optional }
    event 0x3080014E OSVersionInfo { RfmState optional }
    event 0x31000A98 SensorMetadataUpdate { RFMReason optional RfmState optional }
    event 0x30800FE7 QueueDepthSample { }
    event 0x30800F64 SensorDeploymentRequest {
        CohortId optional DeploymentValue optional ReportPeriod optional ReportDelay optional
    }
    event 0x31000F63 SensorHealthReport {
        CohortId HealthReportText6829 CountOfDroppedEvents CrashCount HealthReportText6832 HostResourceCounters optional
        CorrelatorPeakInstances CorrelatorInstances AverageQueueDepth EventBusCounters optional MaximumQueueDepth
        MonotonicTimeMs SensorUptimeSeconds LastQueueDepth SensorProcessCounters optional RfmState RFMReason
        SmTableCount MaximumSmTableCount StoplightState TelemetryReportFormat FailingChannels ErrorEventList optional
    }
    route QueueDepthSample { node never { no { now shealth } } }
)";

constexpr ULONG kSystemTags = 0x30800208;
constexpr ULONG kErrorEvent = 0x310000EF;
constexpr ULONG kOsVersionInfo = 0x3080014E;
constexpr ULONG kSensorMetadata = 0x31000A98;
constexpr ULONG kQueueDepthSample = 0x30800FE7;
constexpr ULONG kDeploymentRequest = 0x30800F64;
constexpr ULONG kHealthReport = 0x31000F63;
constexpr ULONG kGeneration = 5;
constexpr ULONG kTag = 1990;
constexpr LONG64 kSecond = 1000;

class HealthBus : public RecordingBus, public IEventBusTelemetry {
public:
    using RecordingBus::RecordingBus;
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusTelemetry) {
            AddRef();
            *object = static_cast<IEventBusTelemetry *>(this);
            return STATUS_SUCCESS;
        }
        return RecordingBus::QueryInterface(interfaceId, object);
    }
    ULONG GetTelemetryGeneration() override { return m_Generation; }
    ULONG GetQueueDepth(ULONG index) override { return index < 3 ? m_Depths[index].load() : 0; }
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Mutex);
        RecordingBus::ThrowEvent(event);
    }
    std::vector<IEvent *> Reports()
    {
        std::lock_guard lock(m_Mutex);
        std::vector<IEvent *> reports;
        for (const Throw &thrown : Throws()) {
            if (thrown.Event->GetEventId() == kHealthReport) {
                reports.push_back(thrown.Event);
            }
        }
        return reports;
    }

    ULONG m_Generation = kGeneration;
    // "evdefer", "evreap", "evnet"
    std::atomic<ULONG> m_Depths[3]{};

private:
    std::mutex m_Mutex;
};

HealthBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

template <typename T>
T Value(IEvent *event, USHORT field, T missing = T(~0ull))
{
    const auto *value = static_cast<const T *>(event->GetFieldData(field));
    return value != nullptr ? *value : missing;
}

IContextCollection *Collection(IEvent *event, USHORT field)
{
    const auto *value = static_cast<IContextCollection *const *>(event->GetFieldData(field));
    return value != nullptr ? *value : nullptr;
}

std::u16string Text(const ReferencedUnicodeString *string)
{
    PCUNICODE_STRING s = ReferencedUnicodeString::GetString(string);
    return std::u16string(s->Buffer, s->Length / 2);
}

// "path|array" of every array in a report collection.
std::vector<std::u16string> ArraysOf(IContextCollection *report)
{
    std::vector<std::u16string> arrays;
    ULONG count = 0;
    if (report == nullptr || !NT_SUCCESS(report->GetElementCount(0, &count))) {
        return arrays;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        CC_ELEMENT path{};
        CC_ELEMENT name{};
        if (NT_SUCCESS(report->GetElement(0, i, &element)) &&
            NT_SUCCESS(element.Collection->GetElement(TELEMETRY_ARRAY_PATH, 0, &path)) &&
            NT_SUCCESS(element.Collection->GetElement(TELEMETRY_ARRAY_NAME, 0, &name))) {
            arrays.push_back(Text(path.String) + u"|" + Text(name.String));
        }
    }
    return arrays;
}

class SensorHealthReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        InitializeContextCollections();
        m_PreviousSettings = QvInstallSettingsReader(&m_Settings);
        m_PreviousTelemetry = QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"HealthTestQueue");
        ASSERT_EQ(m_WorkQueue.Initialize(&name), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        DestroyReporter();
        for (CounterArray *array : m_Arrays) {
            array->Release();
        }
        for (auto it = m_Controllers.rbegin(); it != m_Controllers.rend(); ++it) {
            (*it)->Deactivate();
            (*it)->Release();
        }
        m_Bus.ReleaseThrown();
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        ShutdownTelemetry();
        QvInstallTelemetryServices(m_PreviousTelemetry);
        QvInstallSettingsReader(m_PreviousSettings);
    }

    void MakeReporter(ULONG crashes = 0)
    {
        m_Settings.Set(u"CurVerCrsh", {static_cast<UCHAR>(crashes), 0, 0, 0});
        ASSERT_EQ(SensorHealthReporter::CreateWith(m_Program.Context(), &m_WorkQueue, &m_Reporter), STATUS_SUCCESS);
    }
    void DestroyReporter()
    {
        if (m_Reporter != nullptr) {
            m_Reporter->Release();
            m_Reporter = nullptr;
        }
    }

    // Moves the clock by whole seconds (one timer pass: an item re-armed in
    // it counts from the new time) and waits for that many more ticks and
    // the reports they queued.
    void Advance(LONG64 seconds, ULONG ticks)
    {
        const ULONG before = m_Reporter->GetTicksForTest();
        const LONG64 now = m_Clock.Advance(seconds * kSecond);
        m_WorkQueue.WakeTimer();
        ASSERT_TRUE(m_Clock.WaitForPass(now));
        ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetTicksForTest() >= before + ticks; }))
            << m_Reporter->GetTicksForTest();
        ASSERT_TRUE(WaitUntil(
            [&] { return m_Reporter->GetCompletedRequestsForTest() == m_Reporter->GetQueuedRequestsForTest(); }));
    }

    ULONG BusyWorkers()
    {
        ULONG maximum = 0, kept = 0, trimMs = 0, started = 0, busy = 0;
        m_WorkQueue.GetStatistics(&maximum, &kept, &trimMs, &started, &busy);
        return busy;
    }

    void Deliver(ULONG eventId, ULONG f1 = 0, const void *v1 = nullptr, ULONG f2 = 0, const void *v2 = nullptr,
                 ULONG f3 = 0, const void *v3 = nullptr, ULONG f4 = 0, const void *v4 = nullptr)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, f1, v1, f2, v2, f3, v3, f4, v4, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Reporter->HandleEvent(&info, event, 0);
        event->Release();
    }
    // The stoplight table with the RFM state delivered in the carrier event.
    void StoplightRows(ULONG carrier);
    void SetTag(bool on)
    {
        const ULONG64 tag = HEALTH_TELEMETRY_TAG;
        ITagCollection *tags = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, on ? 1 : 0, &tags), STATUS_SUCCESS);
        Deliver(kSystemTags, FIELD_TAGS, &tags);
        tags->Release();
    }
    void Deploy(ULONG64 cohort, ULONG period, ULONG delay)
    {
        const ULONG value = 1;
        Deliver(kDeploymentRequest, FIELD_COHORT_ID, &cohort, FIELD_DEPLOYMENT_VALUE, &value, FIELD_REPORT_PERIOD,
                &period, FIELD_REPORT_DELAY, &delay);
    }
    void Error(ULONG facility, ULONG status)
    {
        Deliver(kErrorEvent, FIELD_ERROR_FACILITY, &facility, FIELD_ERROR_STATUS, &status);
    }

    // A controller under the parent (null: the root), made in the current generation.
    TelemetryController *Controller(TelemetryController *parent, const char16_t *name)
    {
        std::u16string text(name);
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
        TelemetryController *controller = nullptr;
        EXPECT_EQ(Telemetry::MakeTelemetryController(&string, &controller), STATUS_SUCCESS);
        if (parent == nullptr) {
            TelemetryNamespace *root = nullptr;
            EXPECT_EQ(GetTelemetryRootNamespace(&root), STATUS_SUCCESS);
            EXPECT_EQ(root->GetRootController()->AttachChild(controller), STATUS_SUCCESS);
            root->Release();
        } else {
            EXPECT_EQ(parent->AttachChild(controller), STATUS_SUCCESS);
        }
        m_Controllers.push_back(controller);
        return controller;
    }
    // An array of named counters with their values.
    void Publish(TelemetryController *controller, const char16_t *name,
                 std::vector<std::pair<std::u16string, LONG64>> counters)
    {
        std::u16string text(name);
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
        CounterArray *array = nullptr;
        ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &string, 1, 8, &array),
                  STATUS_SUCCESS);
        for (auto &[counter, value] : counters) {
            UNICODE_STRING counterName{static_cast<USHORT>(counter.size() * 2), static_cast<USHORT>(counter.size() * 2),
                                       counter.data()};
            ReferencedUnicodeString *reference = nullptr;
            ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&counterName, 0, kTag, &reference), STATUS_SUCCESS);
            const ReferencedValue key = ReferencedValueString(reference);
            ULONG index = 0;
            ASSERT_EQ(array->AddCounter(&key, &index), STATUS_SUCCESS);
            ReferencedUnicodeString::Release(reference);
            ASSERT_EQ(array->Set(index, value), STATUS_SUCCESS);
        }
        ASSERT_EQ(controller->Publish(array), STATUS_SUCCESS);
        m_Arrays.push_back(array);
    }
    // "QVT/EventBus/" of the bus's generation with the report's controllers,
    // HostResourceUtilization left out.
    void BuildTree()
    {
        TelemetryNamespace *root = nullptr;
        ASSERT_EQ(GetTelemetryRootNamespace(&root), STATUS_SUCCESS);
        while (root->GetGeneration() < kGeneration) {
            root->IncrementGeneration();
        }
        root->Release();
        TelemetryController *bus = Controller(nullptr, u"EventBus");
        Publish(bus, u"Bus Counters", {{u"Events", 9}});
        TelemetryController *process = Controller(bus, u"SensorProcess");
        Publish(process, u"Memory and CPU Usage", {{u"PSS", 100}});
        Publish(process, u"Uptime and Abnormal Termination", {{u"Process Uptime Seconds", 50}});
        TelemetryController *comms = Controller(bus, u"Comms");
        Publish(comms, u"Comms Counters", {{u"CountOfSentEvents", 3}, {u"CountOfDroppedEvents", 42}});
        Publish(comms, u"Other Comms", {{u"CountOfDroppedEvents", 1}});
        TelemetryController *model = Controller(bus, u"SM");
        Publish(model, u"Record Counters", {{u"A", 5}, {u"B", 7}, {u"C", 0}});
    }

    CompiledConfiguration m_Config{kSource};
    qv::testing::FakeSettingsReader m_Settings;
    ISettingsReader *m_PreviousSettings = nullptr;
    ITelemetryServices *m_PreviousTelemetry = nullptr;
    // The program's classes; a suite may leave the correlator out.
    static bool &WithCorrelator()
    {
        static bool with = true;
        return with;
    }
    static std::vector<ULONG> ProgramClasses()
    {
        std::vector<ULONG> classes = {CLID_PopulateEvent, CLID_ContextCollectionFormatFactory,
                                      CLID_CcPopulateCollection, CLID_CcPopulateInterface};
        if (WithCorrelator()) {
            classes.push_back(CLID_CorrelatorManager);
        }
        return classes;
    }

    ProgramContext m_Program{ProgramClasses()};
    HealthBus m_Bus{&m_Config.Sub()->Manifest};
    FakeClock m_Clock;
    WorkQueue m_WorkQueue{FALSE, 2, &m_Clock};
    std::vector<TelemetryController *> m_Controllers;
    std::vector<CounterArray *> m_Arrays;
    SensorHealthReporter *m_Reporter = nullptr;
};

// Outside a session a tick reports only when the stoplight changed: an RFM
// state other than 0 or more than 3 crashes turn it on; a report takes the
// crashes, so the next tick sees them gone. The state comes with
// OSVersionInfo or with the sensor's own SensorMetadataUpdate.
TEST_F(SensorHealthReporterTest, StoplightDecidesWhetherATickReports)
{
    for (const ULONG carrier : {kOsVersionInfo, kSensorMetadata}) {
        SCOPED_TRACE(testing::Message() << "state in " << std::hex << carrier);
        StoplightRows(carrier);
    }
}

void SensorHealthReporterTest::StoplightRows(ULONG carrier)
{
    struct Row {
        USHORT Rfm;
        ULONG Crashes;
        ULONG64 FirstStoplight;
        size_t ReportsAfterFirst;
        ULONG64 SecondStoplight;
        size_t ReportsAfterSecond;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 0}, {0, 4, 1, 1, 0, 2}, {1, 0, 1, 1, 1, 1}, {1, 4, 1, 1, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "rfm " << row.Rfm << " crashes " << row.Crashes);
        MakeReporter(row.Crashes);
        SetTag(true);
        const ULONG reason = row.Rfm != 0 ? 0xC0000022 : 0;
        // OSVersionInfo has no reason; a zero field id ends the list there.
        Deliver(carrier, FIELD_RFM_STATE, &row.Rfm, carrier == kSensorMetadata ? FIELD_RFM_REASON : 0, &reason);
        Advance(300, 1); // the first tick
        EXPECT_EQ(m_Reporter->GetStoplightState(), row.FirstStoplight);
        EXPECT_EQ(m_Bus.Reports().size(), row.ReportsAfterFirst);
        Advance(900, 1);
        EXPECT_EQ(m_Reporter->GetStoplightState(), row.SecondStoplight);
        const std::vector<IEvent *> reports = m_Bus.Reports();
        ASSERT_EQ(reports.size(), row.ReportsAfterSecond);
        if (!reports.empty()) {
            EXPECT_EQ(Value<ULONG>(reports[0], FIELD_CRASH_COUNT), row.Crashes);
            EXPECT_EQ(Value<ULONG64>(reports[0], FIELD_STOPLIGHT_STATE), 1u);
            EXPECT_EQ(Value<USHORT>(reports[0], FIELD_RFM_STATE), row.Rfm);
            EXPECT_EQ(Value<ULONG64>(reports[0], FIELD_COHORT_ID), 0u);
        }
        DestroyReporter();
        m_Bus.ReleaseThrown();
    }
}

// Without the tag nothing is built, though the timers run, and a
// deployment request is refused.
TEST_F(SensorHealthReporterTest, WithoutTheTagNothingIsReportedAndSessionsAreRefused)
{
    qv::testing::TraceCapture cap;
    MakeReporter(5);
    Deploy(9, 600, 0);
    EXPECT_TRUE(cap.Contains("SensorDeploymentRequest received but sensor health telemetry is not enabled."));
    EXPECT_EQ(m_Reporter->GetCohortId(), 0u);
    Advance(300, 1);
    EXPECT_EQ(m_Reporter->GetQueuedRequestsForTest(), 1u); // queued, built as nothing
    EXPECT_TRUE(m_Bus.Reports().empty());
    EXPECT_EQ(m_Reporter->GetCrashCountForTest(), 5u); // not taken
    // A tags event without the tag after one with it turns reports off at once.
    SetTag(true);
    SetTag(false);
    EXPECT_FALSE(m_Reporter->IsHealthTelemetryEnabled());
}

// Period 60 and delay 5000 run as 600 and 900: the first report 1200 s
// after the request, then every 300 s until the period after the first
// report ends the session; idle ticks then follow every 900 s.
TEST_F(SensorHealthReporterTest, SessionIsClampedTimedAndEnds)
{
    MakeReporter();
    SetTag(true);
    Deploy(0x77, 60, 5000);
    EXPECT_EQ(m_Reporter->GetReportPeriodForTest(), 600u);
    EXPECT_EQ(m_Reporter->GetReportDelayForTest(), 900u);
    EXPECT_EQ(m_Reporter->GetCohortId(), 0x77u);

    // Nothing at 300 s (the start-up tick was replaced) nor just before 1200 s.
    const LONG64 justBefore = m_Clock.Advance(1199 * kSecond);
    m_WorkQueue.WakeTimer();
    ASSERT_TRUE(m_Clock.WaitForPass(justBefore));
    EXPECT_EQ(m_Reporter->GetTicksForTest(), 0u);
    Advance(1, 1);
    ASSERT_EQ(m_Bus.Reports().size(), 1u);
    EXPECT_EQ(Value<ULONG64>(m_Bus.Reports()[0], FIELD_COHORT_ID), 0x77u);
    Advance(300, 1); // 1500 s: reported although nothing changed
    EXPECT_EQ(m_Bus.Reports().size(), 2u);
    Advance(300, 0); // 1800 s: the period is over
    ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCohortId() == 0; }));
    // The tick and the session's end were due together, and the one that
    // ends the session arms the idle report after clearing it: the clock
    // moves on once no run is left.
    ASSERT_TRUE(WaitUntil([&] { return BusyWorkers() == 0; }));
    EXPECT_EQ(m_Bus.Reports().size(), 2u);
    EXPECT_EQ(m_Reporter->GetReportPeriodForTest(), 900u);
    Advance(900, 1); // idle: the stoplight did not change
    EXPECT_EQ(m_Bus.Reports().size(), 2u);

    // A new request replaces a running session.
    Deploy(1, 600, 0);
    Deploy(2, 700, 10);
    Advance(310, 1);
    ASSERT_EQ(m_Bus.Reports().size(), 3u);
    EXPECT_EQ(Value<ULONG64>(m_Bus.Reports()[2], FIELD_COHORT_ID), 2u);
}

TEST_F(SensorHealthReporterTest, BadDeploymentRequestsChangeNothing)
{
    qv::testing::TraceCapture cap;
    MakeReporter();
    SetTag(true);
    const ULONG64 cohort = 3;
    const ULONG value = 1;
    const ULONG period = 600;
    Deliver(kDeploymentRequest, FIELD_COHORT_ID, &cohort, FIELD_DEPLOYMENT_VALUE, &value, FIELD_REPORT_PERIOD, &period);
    EXPECT_TRUE(cap.Contains("Cannot accept new request if reporting delay not present"));
    Deliver(kDeploymentRequest, FIELD_DEPLOYMENT_VALUE, &value, FIELD_REPORT_PERIOD, &period);
    EXPECT_TRUE(cap.Contains("Cohort ID not set on SensorDeploymentRequest"));
    Deliver(kDeploymentRequest, FIELD_COHORT_ID, &cohort, FIELD_DEPLOYMENT_VALUE, &value);
    EXPECT_TRUE(cap.Contains("Cannot accept new request if reporting period not present"));
    EXPECT_EQ(m_Reporter->GetCohortId(), 0u);
    Deliver(kSensorMetadata);
    EXPECT_TRUE(cap.Contains("RFMReason not set on SensorMetadataUpdate"));
}

// Error events count only during a session, by facility and status; the
// session's end clears them.
TEST_F(SensorHealthReporterTest, ErrorEventsAreCountedDuringASession)
{
    MakeReporter();
    SetTag(true);
    Error(7, 0xC0000001);
    EXPECT_EQ(m_Reporter->GetErrorCountForTest(0x00000007C0000001ull), 0u);
    Deploy(5, 600, 0);
    Error(7, 0xC0000001);
    Error(7, 0xC0000001);
    Error(8, 0xC0000001);
    EXPECT_EQ(m_Reporter->GetErrorCountForTest(0x00000007C0000001ull), 2u);
    EXPECT_EQ(m_Reporter->GetErrorCountForTest(0x00000008C0000001ull), 1u);
    Advance(300, 1);
    Advance(300, 1);
    Advance(300, 0); // reports at 300 and 600, the end at 900
    ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCohortId() == 0; }));
    EXPECT_EQ(m_Reporter->GetErrorCountForTest(0x00000007C0000001ull), 0u);
}

// The ring keeps the last 60 samples.
TEST_F(SensorHealthReporterTest, QueueDepthRingKeepsTheLastSixtySamples)
{
    MakeReporter();
    ULONG average = 1;
    ULONG maximum = 1;
    EXPECT_EQ(m_Reporter->GetQueueDepthStatistics(&average, &maximum), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(average, 0u);
    const ULONG live = m_WorkQueue.GetLength();
    for (ULONG i = 1; i <= 61; ++i) {
        m_Bus.m_Depths[0] = i == 1 ? 1000 : i;
        Deliver(kQueueDepthSample);
    }
    // The 61st replaced the first (1000): samples 2 to 61.
    ASSERT_EQ(m_Reporter->GetQueueDepthStatistics(&average, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 61u + live);
    EXPECT_EQ(average, (2u + 61u) * 60u / 2u / 60u + live);
    EXPECT_EQ(m_Reporter->GetLastQueueDepthSample(), 61u + live);
}

// A sample is the work waiting in the bus's three queues and the live items
// of the passive work queue: the reporter's own timers count at once, and a
// timer someone else arms on the queue counts until it is deleted.
TEST_F(SensorHealthReporterTest, QueueDepthSampleCoversTheBusQueuesAndThePassiveQueue)
{
    MakeReporter();
    const ULONG own = m_WorkQueue.GetLength();
    EXPECT_GE(own, 2u); // the report and end-of-session timers
    Deliver(kQueueDepthSample);
    EXPECT_EQ(m_Reporter->GetLastQueueDepthSample(), own);

    m_Bus.m_Depths[0] = 3;
    m_Bus.m_Depths[1] = 5;
    m_Bus.m_Depths[2] = 7;
    Deliver(kQueueDepthSample);
    EXPECT_EQ(m_Reporter->GetLastQueueDepthSample(), 15u + own);

    WORK_ITEM_HANDLE other = nullptr;
    ASSERT_EQ(m_WorkQueue.CreateWorkItem([](WORK_ITEM_HANDLE, void *) {}, nullptr, nullptr, &other), STATUS_SUCCESS);
    ASSERT_EQ(m_WorkQueue.ActivateWorkItem(other, 60000), STATUS_SUCCESS);
    Deliver(kQueueDepthSample);
    EXPECT_EQ(m_Reporter->GetLastQueueDepthSample(), 16u + own);
    m_WorkQueue.DeleteWorkItem(other);
    Deliver(kQueueDepthSample);
    EXPECT_EQ(m_Reporter->GetLastQueueDepthSample(), 15u + own);
}

// A report from the tree: the process collection takes only its one array,
// the bus collection only the bus controller's own arrays, the comms and
// record counters give their values, the missing host collection is left
// out; error events and failing channels go as lists.
TEST_F(SensorHealthReporterTest, ReportCarriesTheTreesCountersAndTheLists)
{
    BuildTree();
    MakeReporter(2);
    SetTag(true);
    const ULONG reason = 0xC0000022;
    Deliver(kSensorMetadata, FIELD_RFM_REASON, &reason);
    m_Reporter->GetChannelStatusModule().FillForTest(100, 2);
    Deploy(0xABCD, 600, 0);
    Error(7, 0xC0000001);
    Error(7, 0xC0000001);
    Error(3, 0x80000005);
    m_Bus.m_Depths[0] = 4;
    const ULONG depth = 4 + m_WorkQueue.GetLength();
    Deliver(kQueueDepthSample);
    Advance(300, 1);
    std::vector<IEvent *> reports = m_Bus.Reports();
    ASSERT_EQ(reports.size(), 1u);
    IEvent *report = reports[0];
    EXPECT_EQ(Value<ULONG64>(report, FIELD_COHORT_ID), 0xABCDu);
    EXPECT_EQ(Value<ULONG64>(report, FIELD_COUNT_OF_DROPPED_EVENTS), 42u);
    EXPECT_EQ(Value<ULONG64>(report, FIELD_SM_TABLE_COUNT), 12u);
    EXPECT_EQ(Value<ULONG64>(report, FIELD_MAXIMUM_SM_TABLE_COUNT), 12u);
    EXPECT_EQ(Value<ULONG>(report, FIELD_CRASH_COUNT), 2u);
    EXPECT_EQ(Value<ULONG>(report, FIELD_RFM_REASON), reason);
    EXPECT_EQ(Value<ULONG>(report, FIELD_AVERAGE_QUEUE_DEPTH), depth);
    EXPECT_EQ(Value<ULONG>(report, FIELD_MAXIMUM_QUEUE_DEPTH), depth);
    EXPECT_EQ(Value<ULONG>(report, FIELD_LAST_QUEUE_DEPTH), depth);
    EXPECT_EQ(Value<ULONG>(report, FIELD_TELEMETRY_REPORT_FORMAT), 1u);
    EXPECT_EQ(Collection(report, FIELD_HOST_RESOURCE_COUNTERS), nullptr);
    EXPECT_EQ(ArraysOf(Collection(report, FIELD_SENSOR_PROCESS_COUNTERS)),
              std::vector<std::u16string>{u"QVT/EventBus/SensorProcess/|Memory and CPU Usage"});
    EXPECT_EQ(ArraysOf(Collection(report, FIELD_EVENT_BUS_COUNTERS)),
              std::vector<std::u16string>{u"QVT/EventBus/|Bus Counters"});

    IContextCollection *errors = Collection(report, FIELD_ERROR_EVENT_LIST);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->GetFormatId(), CC_FORMAT_ERROR_EVENT_LIST);
    ULONG count = 0;
    ASSERT_EQ(errors->GetElementCount(0, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    std::map<std::pair<ULONG, ULONG>, ULONG64> seen;
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT record{};
        ASSERT_EQ(errors->GetElement(0, i, &record), STATUS_SUCCESS);
        CC_ELEMENT facility{};
        CC_ELEMENT status{};
        CC_ELEMENT times{};
        ASSERT_EQ(record.Collection->GetElement(0, 0, &facility), STATUS_SUCCESS);
        ASSERT_EQ(record.Collection->GetElement(1, 0, &status), STATUS_SUCCESS);
        ASSERT_EQ(record.Collection->GetElement(2, 0, &times), STATUS_SUCCESS);
        seen[{facility.UInt32, status.UInt32}] = times.UInt64;
    }
    EXPECT_EQ((seen[{7u, 0xC0000001u}]), 2u);
    EXPECT_EQ((seen[{3u, 0x80000005u}]), 1u);
    IContextCollection *channels = Collection(report, FIELD_FAILING_CHANNELS);
    ASSERT_NE(channels, nullptr);
    ASSERT_EQ(channels->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);

    // The next report took the crashes; the largest record count stays.
    m_Arrays.back()->Set(0, 1);
    m_Arrays.back()->Set(1, 2);
    Advance(300, 1);
    reports = m_Bus.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(Value<ULONG>(reports[1], FIELD_CRASH_COUNT), 0u);
    EXPECT_EQ(Value<ULONG64>(reports[1], FIELD_SM_TABLE_COUNT), 3u);
    EXPECT_EQ(Value<ULONG64>(reports[1], FIELD_MAXIMUM_SM_TABLE_COUNT), 12u);
}

// A bus of a newer generation than the tree reads none of its arrays.
TEST_F(SensorHealthReporterTest, ReportUnderANewerBusReadsNoOlderArrays)
{
    BuildTree();
    m_Bus.m_Generation = kGeneration + 1;
    MakeReporter();
    SetTag(true);
    Deploy(1, 600, 0);
    Advance(300, 1);
    const std::vector<IEvent *> reports = m_Bus.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Value<ULONG64>(reports[0], FIELD_COUNT_OF_DROPPED_EVENTS), 0u);
    EXPECT_EQ(Value<ULONG64>(reports[0], FIELD_SM_TABLE_COUNT), 0u);
    EXPECT_EQ(Collection(reports[0], FIELD_SENSOR_PROCESS_COUNTERS), nullptr);
    EXPECT_EQ(Collection(reports[0], FIELD_EVENT_BUS_COUNTERS), nullptr);
    IContextCollection *errors = Collection(reports[0], FIELD_ERROR_EVENT_LIST);
    ASSERT_NE(errors, nullptr);
    ULONG count = 1;
    EXPECT_EQ(errors->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

} // namespace

namespace {

// A report that cannot be thrown (here: a bus whose report requires the
// host collection the tree lacks) gives its crashes back to the next one.
TEST_F(SensorHealthReporterTest, CrashesOfAReportNotThrownGoToTheNext)
{
    std::string source = kSource;
    const std::string optional = "HostResourceCounters optional";
    source.replace(source.find(optional), optional.size(), "HostResourceCounters");
    CompiledConfiguration strict{source.c_str()};
    ASSERT_TRUE(strict.Ok()) << strict.Error();
    HealthBus strictBus{&strict.Sub()->Manifest};
    strictBus.SetContext(m_Program.Context());
    BuildTree();
    MakeReporter(3);
    SetTag(true);
    Deploy(1, 600, 0);
    g_Bus = &strictBus;
    Advance(300, 1);
    g_Bus = &m_Bus;
    EXPECT_TRUE(strictBus.Reports().empty());
    EXPECT_EQ(m_Reporter->GetCrashCountForTest(), 3u);
    Advance(300, 1);
    const std::vector<IEvent *> reports = m_Bus.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Value<ULONG>(reports[0], FIELD_CRASH_COUNT), 3u);
    EXPECT_EQ(m_Reporter->GetCrashCountForTest(), 0u);
}

} // namespace

namespace {

// The report's correlator figures are the singleton's statistics: the peak
// stays when the instance ends.
TEST_F(SensorHealthReporterTest, ReportCarriesTheCorrelatorsInstanceFigures)
{
    void *view = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_CorrelatorManager, IID_ICorrelatorQuery, &view), STATUS_SUCCESS);
    auto *query = static_cast<ICorrelatorQuery *>(view);
    auto *manager = dynamic_cast<CorrelatorManager *>(query);
    ASSERT_NE(manager, nullptr);
    // One correlator with an empty key: column 0 opens its one instance,
    // column 1 ends it.
    qv::content::CmCorrelatorSpec correlator;
    correlator.Id = 7;
    qv::content::CmLookupSpec lookup;
    lookup.InstanceTable = 0;
    correlator.Lookups.push_back(lookup);
    correlator.Size(2, 2);
    correlator.At(0, 0) = {1, 0xFFFF};
    correlator.At(1, 1) = {0, 0xFFFF};
    qv::content::CmConfigSpec config;
    config.Correlators.push_back(correlator);
    const qv::content::ResolvedRecord record = qv::content::WriteCorrelatorConfig(config);
    ASSERT_EQ(manager->SetSpecifications(record.Data(), record.Size()), STATUS_SUCCESS);
    auto pass = [&](USHORT column) {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        const ULONG facility = 1;
        EXPECT_EQ(populate->FastPopulate(kErrorEvent, &m_Bus, &event, ULONG{FIELD_ERROR_FACILITY}, &facility, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        const NTSTATUS status = manager->ProcessEvent(&m_Bus, event, qv::content::CmRouting(7, 0, column));
        event->Release();
        return status;
    };
    ASSERT_EQ(pass(0), STATUS_SUCCESS);

    BuildTree();
    MakeReporter();
    SetTag(true);
    Deploy(1, 600, 0);
    Advance(300, 1);
    (void)pass(1);
    Advance(300, 1);
    const std::vector<IEvent *> reports = m_Bus.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(Value<ULONG>(reports[0], FIELD_CORRELATOR_PEAK_INSTANCES), 1u);
    EXPECT_EQ(Value<ULONG>(reports[0], FIELD_CORRELATOR_INSTANCES), 1u);
    EXPECT_EQ(Value<ULONG>(reports[1], FIELD_CORRELATOR_PEAK_INSTANCES), 1u);
    EXPECT_EQ(Value<ULONG>(reports[1], FIELD_CORRELATOR_INSTANCES), 0u);
    ASSERT_EQ(manager->SetSpecifications(nullptr, 0), STATUS_SUCCESS);
    query->Release();
}

// Without a correlator in its context the report is abandoned, and the
// crashes it took wait for the next one.
class SensorHealthReporterWithoutCorrelatorTest : public SensorHealthReporterTest {
protected:
    static void SetUpTestSuite() { WithCorrelator() = false; }
    static void TearDownTestSuite() { WithCorrelator() = true; }
};

TEST_F(SensorHealthReporterWithoutCorrelatorTest, ReportIsAbandonedAndKeepsTheCrashes)
{
    BuildTree();
    MakeReporter(3);
    qv::testing::TraceCapture trace;
    SetTag(true);
    Deploy(1, 600, 0);
    Advance(300, 1);
    EXPECT_TRUE(m_Bus.Reports().empty());
    EXPECT_TRUE(trace.Contains("Failed to create ICorrelatorQuery:")) << trace.Text();
    EXPECT_EQ(m_Reporter->GetCrashCountForTest(), 3u);
}

} // namespace
