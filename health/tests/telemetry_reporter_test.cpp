// The telemetry reporter on a fake clock: the log window opened by the
// stored one-shot request, cloud reports gated by the report tag and cut
// into indexed events that carry every array once, and the request event.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_decode.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/config/event_ids.h"
#include "core/config_manager.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "health/counter_array.h"
#include "health/telemetry_reporter.h"
#include "health/telemetry_serializer.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/settings_store.h"
#include "visibility/host/system_info.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeClock;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000461 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver telem 0x4000461
    field 1    ContextTimeStamp              type 1      wire 0
    field 4    Status                        type 3      wire 0
    field 337  Tags                          type 0x8817 wire 1
    field 997  RfmState                      type 11     wire 0
    field 3503 NamespacedSensor              type 3      wire 0
    field 4834 SensorBackend                 type 12     wire 0
    field 1626 TotalPhysicalMemory           type 1      wire 0
    field 1628 FreePhysicalMemory            type 1      wire 0
    field 2737 ReportRequestType             type 11     wire 0
    field 2861 ReportRequestValue            type 11     wire 0
    field 2860 ReportEnvironment             type 11     wire 0
    field 1152 TelemetryStartTime            type 1      wire 0
    field 1153 TelemetryEventTime            type 1      wire 0
    field 1147 TelemetryEventCount           type 3      wire 0
    field 1146 TelemetryEventIndex           type 3      wire 0
    field 5730 TelemetryReserved5730         type 3      wire 0
    field 5731 TelemetryReport               type 0x400  wire 2
    field 5733 TelemetryReportFormat         type 3      wire 0
    field 55   SensorVersionText             type 0x2006 wire 2
    field 891  ProcessorFeatureMask          type 1      wire 0
    field 1404 ProcessorSignature            type 3      wire 0
    field 1177 ProcessorVendor               type 3      wire 0
    field 2205 CpuPresentCount               type 3      wire 0
    field 222  OsReleaseContent              type 0x400F wire 2
    field 220  UnameVersion                  type 0x2006 wire 2
    field 148  BootArguments                 type 0x2006 wire 2
    field 5548 BaseImage                     type 0x2006 wire 2
    field 178  KernelMajorVersion            type 3      wire 0
    field 179  KernelMinorVersion            type 3      wire 0
    field 1622 MonotonicTimeMs               type 1      wire 0
    field 187  TelemetryReserved187          type 11     wire 0
    common ContextTimeStamp optional tag 1001
    event 0x30800208 CurrentSystemTags { Tags }
    event 0x310006E6 ReportRequest { ReportRequestType optional ReportRequestValue optional ReportEnvironment optional }
    event 0x308006E6 ReportRequestV1 { ReportRequestType optional ReportRequestValue optional ReportEnvironment optional }
    event 0x31000C91 TelemetryInformation {
        TelemetryStartTime TelemetryEventTime TelemetryEventCount TelemetryEventIndex TelemetryReserved5730 Status
        TelemetryReport TelemetryReportFormat SensorVersionText ProcessorFeatureMask ProcessorSignature ProcessorVendor
        CpuPresentCount OsReleaseContent optional UnameVersion optional BootArguments optional NamespacedSensor
        SensorBackend RfmState optional BaseImage optional KernelMajorVersion KernelMinorVersion MonotonicTimeMs
        FreePhysicalMemory TotalPhysicalMemory TelemetryReserved187
    }
    route ReportRequest { node never { no { now telem } } }
)";

constexpr ULONG kTelemetryInformation = 0x31000C91;
constexpr ULONG kReportRequest = 0x310006E6;
constexpr ULONG kReportRequestV1 = 0x308006E6; // version field 1
constexpr ULONG kSystemTags = 0x30800208;
constexpr ULONG kGeneration = 7;
constexpr ULONG kTag = 1990;

// A recording bus that also answers its telemetry generation.
class TelemetryBus : public RecordingBus, public IEventBusTelemetry {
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
    ULONG GetTelemetryGeneration() override { return kGeneration; }
    std::vector<IEvent *> Events()
    {
        std::lock_guard lock(m_Mutex);
        std::vector<IEvent *> events;
        for (const Throw &thrown : Throws()) {
            events.push_back(thrown.Event);
        }
        return events;
    }
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Mutex);
        RecordingBus::ThrowEvent(event);
    }

private:
    std::mutex m_Mutex;
};

TelemetryBus *g_Bus = nullptr;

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

std::u16string Text(const ReferencedUnicodeString *string)
{
    PCUNICODE_STRING s = ReferencedUnicodeString::GetString(string);
    return std::u16string(s->Buffer, s->Length / 2);
}

class TelemetryReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        // Once per process, as start-up does.
        InitializeContextCollections();
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        m_PreviousSettings = QvInstallSettingsReader(GetSimpleStoreSettingsReader());
        m_PreviousTelemetry = QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"TelemetryTestQueue");
        ASSERT_EQ(m_WorkQueue.Initialize(&name), STATUS_SUCCESS);

        // "QVT/EventBus/" of the bus's generation with two components.
        TelemetryNamespace *root = nullptr;
        ASSERT_EQ(GetTelemetryRootNamespace(&root), STATUS_SUCCESS);
        while (root->GetGeneration() < kGeneration) {
            root->IncrementGeneration();
        }
        UNICODE_STRING busName = RTL_CONSTANT_STRING(u"EventBus");
        ASSERT_EQ(Telemetry::MakeTelemetryController(&busName, &m_BusController), STATUS_SUCCESS);
        ASSERT_EQ(root->GetRootController()->AttachChild(m_BusController), STATUS_SUCCESS);
        root->Release();
        for (int c = 0; c < 2; ++c) {
            std::u16string component = c == 0 ? u"Alpha" : u"Beta";
            UNICODE_STRING text{static_cast<USHORT>(component.size() * 2), static_cast<USHORT>(component.size() * 2),
                                component.data()};
            TelemetryController *controller = nullptr;
            ASSERT_EQ(Telemetry::MakeTelemetryController(&text, &controller), STATUS_SUCCESS);
            ASSERT_EQ(m_BusController->AttachChild(controller), STATUS_SUCCESS);
            m_Controllers.push_back(controller);
            for (int a = 0; a < 6; ++a) {
                std::u16string arrayName = component + u" Counters " + static_cast<char16_t>(u'0' + a);
                UNICODE_STRING arrayText{static_cast<USHORT>(arrayName.size() * 2),
                                         static_cast<USHORT>(arrayName.size() * 2), arrayName.data()};
                CounterArray *array = nullptr;
                ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &arrayText, 1, 40, &array),
                          STATUS_SUCCESS);
                for (ULONG i = 0; i < 40; ++i) {
                    const ReferencedValue key = ReferencedValueInteger(i + 1);
                    ULONG index = 0;
                    ASSERT_EQ(array->AddCounter(&key, &index), STATUS_SUCCESS);
                    ASSERT_EQ(array->Add(index, 100 + i), STATUS_SUCCESS);
                }
                ASSERT_EQ(controller->Publish(array), STATUS_SUCCESS);
                m_Arrays.push_back(array);
                m_Expected[Path(component) + u"|" + arrayName] = 0;
            }
        }
        // An empty array is left out of every report.
        UNICODE_STRING emptyName = RTL_CONSTANT_STRING(u"Empty");
        ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &emptyName, 1, 4, &m_Empty),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Controllers[0]->Publish(m_Empty), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        DestroyReporter();
        for (CounterArray *array : m_Arrays) {
            array->Release();
        }
        if (m_Empty != nullptr) {
            m_Empty->Release();
        }
        for (TelemetryController *controller : m_Controllers) {
            controller->Deactivate();
            controller->Release();
        }
        if (m_BusController != nullptr) {
            m_BusController->Deactivate();
            m_BusController->Release();
        }
        m_Bus.ReleaseThrown();
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        ShutdownTelemetry();
        QvInstallTelemetryServices(m_PreviousTelemetry);
        QvInstallSettingsReader(m_PreviousSettings);
        SimpleStoreClose();
    }

    static std::u16string Path(const std::u16string &component) { return u"QVT/EventBus/" + component + u"/"; }

    void MakeReporter(TelemetryReporterTimings timings)
    {
        ASSERT_EQ(TelemetryReporter::CreateWith(m_Program.Context(), timings, &m_WorkQueue, &m_Reporter),
                  STATUS_SUCCESS);
        // As the bus does: the reporter's controller goes under the bus's.
        void *view = nullptr;
        ASSERT_EQ(m_Reporter->QueryInterface(IID_ITelemetryController, &view), STATUS_SUCCESS);
        auto *component = static_cast<ITelemetryComponent *>(view);
        EXPECT_EQ(m_BusController->AttachChild(component), STATUS_SUCCESS);
        component->Release();
    }
    void DestroyReporter()
    {
        if (m_Reporter != nullptr) {
            m_Reporter->Release();
            m_Reporter = nullptr;
        }
    }

    // Moves the fake clock and waits until the reporter ran `records` work
    // records in all.
    void Advance(LONG64 milliseconds, ULONG records)
    {
        const LONG64 now = m_Clock.Advance(milliseconds);
        m_WorkQueue.WakeTimer();
        ASSERT_TRUE(m_Clock.WaitForPass(now));
        ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCompletedRecords() >= records; }))
            << m_Reporter->GetCompletedRecords();
    }

    void Deliver(ULONG eventId, ULONG firstField, const void *first, ULONG secondField = 0,
                 const void *second = nullptr, ULONG thirdField = 0, const void *third = nullptr)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, firstField, first, secondField, second, thirdField,
                                         third, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Reporter->HandleEvent(&info, event, 0);
        event->Release();
    }
    void SetTag(bool on)
    {
        const ULONG64 tag = TELEMETRY_CLOUD_REPORT_TAG;
        ITagCollection *tags = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, on ? 1 : 0, &tags), STATUS_SUCCESS);
        Deliver(kSystemTags, FIELD_TAGS, &tags);
        tags->Release();
    }
    void RequestCloudReport(ULONG eventId = kReportRequest, USHORT environment = 0)
    {
        const USHORT type = 1;
        const USHORT value = 1;
        Deliver(eventId, FIELD_REPORT_REQUEST_TYPE, &type, FIELD_REPORT_REQUEST_VALUE, &value, FIELD_REPORT_ENVIRONMENT,
                &environment);
    }

    std::vector<IEvent *> Reports()
    {
        std::vector<IEvent *> reports;
        for (IEvent *event : m_Bus.Events()) {
            if (event->GetEventId() == kTelemetryInformation) {
                reports.push_back(event);
            }
        }
        return reports;
    }

    static TelemetryReporterTimings QuietTimings()
    {
        TelemetryReporterTimings timings = kTelemetryReporterTimings;
        timings.FirstCloudDelayMinimumS = 4000000; // never within a test
        timings.FirstCloudDelaySpanS = 1;
        return timings;
    }

    qv::testing::TempRoot m_Root;
    CompiledConfiguration m_Config{kSource};
    ISettingsReader *m_PreviousSettings = nullptr;
    ITelemetryServices *m_PreviousTelemetry = nullptr;
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_SystemInfo, CLID_ContextCollectionFormatFactory,
                              CLID_CcPopulateCollection, CLID_CcPopulateInterface}};
    TelemetryBus m_Bus{&m_Config.Sub()->Manifest};
    FakeClock m_Clock;
    WorkQueue m_WorkQueue{FALSE, 2, &m_Clock};
    TelemetryController *m_BusController = nullptr;
    std::vector<TelemetryController *> m_Controllers;
    std::vector<CounterArray *> m_Arrays;
    CounterArray *m_Empty = nullptr;
    std::map<std::u16string, int> m_Expected; // "path|name" -> times seen
    TelemetryReporter *m_Reporter = nullptr;
};

TEST_F(TelemetryReporterTest, FirstCloudDelayIsOneToAboutThirtyOneMinutes)
{
    MakeReporter(kTelemetryReporterTimings);
    EXPECT_GE(m_Reporter->GetFirstCloudDelayMs(), 60000u);
    EXPECT_LE(m_Reporter->GetFirstCloudDelayMs(), 1859000u);
    // Interfaces 1000, 1004 and 41000 only.
    void *view = nullptr;
    EXPECT_EQ(m_Reporter->QueryInterface(12345, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
}

TEST_F(TelemetryReporterTest, StoredRequestOpensTheWindowUntilItsDurationRunsOut)
{
    MakeReporter(QuietTimings());
    const std::filesystem::path log = m_Root.Path() / "log" / "sarnel-qvtel_um.log";
    UNICODE_STRING key = RTL_CONSTANT_STRING(u"LogCounters");
    const ULONG one = 1;
    ASSERT_EQ(SimpleStoreWrite(&key, &one, sizeof(one)), STATUS_SUCCESS);
    UNICODE_STRING durationKey = RTL_CONSTANT_STRING(u"LogDuration");
    const ULONG duration = 300; // seconds: five log ticks
    ASSERT_EQ(SimpleStoreWrite(&durationKey, &duration, sizeof(duration)), STATUS_SUCCESS);

    // The first tick takes the request: the key goes, the window opens.
    Advance(60000, 1);
    ULONG value = 0;
    ULONG length = sizeof(value);
    EXPECT_EQ(SimpleStoreRead(&key, &value, &length), STATUS_NOT_FOUND);
    const ULONG64 opened = static_cast<ULONG64>(m_Clock.Current());
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), opened + 300ull * 10000000);
    ASSERT_TRUE(std::filesystem::exists(log));
    const std::string text = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(text.find("QVT/EventBus/Alpha/"), std::string::npos);
    EXPECT_NE(text.find("Beta Counters 5"), std::string::npos);

    // Ticks within the window rewrite the log; its end is inclusive.
    for (ULONG tick = 2; tick <= 6; ++tick) {
        std::filesystem::remove(log);
        Advance(60000, tick);
        EXPECT_TRUE(std::filesystem::exists(log)) << tick;
    }
    // Past the end nothing is written and the window stays as it was.
    std::filesystem::remove(log);
    Advance(60000, 7);
    EXPECT_FALSE(std::filesystem::exists(log));

    // A stored 0 closes an open window at once.
    ASSERT_EQ(SimpleStoreWrite(&key, &one, sizeof(one)), STATUS_SUCCESS);
    Advance(60000, 8);
    EXPECT_NE(m_Reporter->GetLogWindowEnd(), 0u);
    const ULONG zero = 0;
    ASSERT_EQ(SimpleStoreWrite(&key, &zero, sizeof(zero)), STATUS_SUCCESS);
    Advance(60000, 9);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), 0u);
    length = sizeof(value);
    EXPECT_EQ(SimpleStoreRead(&key, &value, &length), STATUS_NOT_FOUND);
}

TEST_F(TelemetryReporterTest, RequestEventOpensAndClosesTheWindowAtTheNextTick)
{
    MakeReporter(QuietTimings());
    const USHORT type = 0;
    const USHORT start = 1;
    const USHORT stop = 0;
    const USHORT environment = 0;
    // An event of version 1 is ignored.
    Deliver(kReportRequestV1, FIELD_REPORT_REQUEST_TYPE, &type, FIELD_REPORT_REQUEST_VALUE, &start,
            FIELD_REPORT_ENVIRONMENT, &environment);
    Advance(60000, 1);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), 0u);
    // An environment other than 0 or 2 is refused.
    const USHORT unknown = 1;
    Deliver(kReportRequest, FIELD_REPORT_REQUEST_TYPE, &type, FIELD_REPORT_REQUEST_VALUE, &start,
            FIELD_REPORT_ENVIRONMENT, &unknown);
    Advance(60000, 2);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), 0u);

    const USHORT testEnvironment = 2;
    Deliver(kReportRequest, FIELD_REPORT_REQUEST_TYPE, &type, FIELD_REPORT_REQUEST_VALUE, &start,
            FIELD_REPORT_ENVIRONMENT, &testEnvironment);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), 0u); // pending until the tick
    Advance(60000, 3);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), static_cast<ULONG64>(m_Clock.Current()) + 3600ull * 10000000);
    Deliver(kReportRequest, FIELD_REPORT_REQUEST_TYPE, &type, FIELD_REPORT_REQUEST_VALUE, &stop,
            FIELD_REPORT_ENVIRONMENT, &environment);
    Advance(60000, 4);
    EXPECT_EQ(m_Reporter->GetLogWindowEnd(), 0u);
}

TEST_F(TelemetryReporterTest, CloudReportNeedsTheTagAndCarriesEveryArrayOnce)
{
    qv::testing::TraceCapture cap;
    TelemetryReporterTimings timings = QuietTimings();
    timings.CloudCutoffBytes = 2000; // several collections
    MakeReporter(timings);

    // Without the tag (none seen yet, then a set without it): nothing.
    RequestCloudReport();
    ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCompletedRecords() == 1; }));
    SetTag(false);
    RequestCloudReport();
    ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCompletedRecords() == 2; }));
    EXPECT_TRUE(Reports().empty());
    // A version-1 request queues nothing.
    SetTag(true);
    EXPECT_TRUE(m_Reporter->AreCloudReportsEnabled());
    RequestCloudReport(kReportRequestV1);
    RequestCloudReport();
    ASSERT_TRUE(WaitUntil([&] { return m_Reporter->GetCompletedRecords() == 3; }));

    const std::vector<IEvent *> reports = Reports();
    ASSERT_GE(reports.size(), 2u) << cap.Text();
    EXPECT_FALSE(cap.Contains("Failed")) << cap.Text();
    const auto u32 = [](IEvent *event, USHORT field) {
        const auto *value = static_cast<const ULONG *>(event->GetFieldData(field));
        return value != nullptr ? *value : 0xFFFFFFFFu;
    };
    const auto *start = static_cast<const ULONG64 *>(reports[0]->GetFieldData(FIELD_TELEMETRY_START_TIME));
    ASSERT_NE(start, nullptr);
    for (size_t i = 0; i < reports.size(); ++i) {
        IEvent *event = reports[i];
        EXPECT_EQ(u32(event, FIELD_TELEMETRY_EVENT_INDEX), i);
        EXPECT_EQ(u32(event, FIELD_TELEMETRY_EVENT_COUNT), i + 1 == reports.size() ? reports.size() : 0u);
        EXPECT_EQ(*static_cast<const ULONG64 *>(event->GetFieldData(FIELD_TELEMETRY_START_TIME)), *start);
        EXPECT_EQ(*static_cast<const USHORT *>(event->GetFieldData(FIELD_TELEMETRY_RESERVED187)), 8);
        EXPECT_NE(u32(event, FIELD_KERNEL_MAJOR_VERSION), 0u);
        EXPECT_EQ(event->GetFieldData(FIELD_RFM_STATE), nullptr); // no 2712 seen
        const auto *field = static_cast<IContextCollection *const *>(event->GetFieldData(FIELD_TELEMETRY_REPORT));
        ASSERT_NE(field, nullptr);
        IContextCollection *report = *field;
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(report->GetFormatId(), CC_FORMAT_TELEMETRY_REPORT);
        ULONG arrays = 0;
        ASSERT_EQ(report->GetElementCount(0, &arrays), STATUS_SUCCESS);
        for (ULONG a = 0; a < arrays; ++a) {
            CC_ELEMENT element{};
            ASSERT_EQ(report->GetElement(0, a, &element), STATUS_SUCCESS);
            CC_ELEMENT path{};
            CC_ELEMENT name{};
            ASSERT_EQ(element.Collection->GetElement(TELEMETRY_ARRAY_PATH, 0, &path), STATUS_SUCCESS);
            ASSERT_EQ(element.Collection->GetElement(TELEMETRY_ARRAY_NAME, 0, &name), STATUS_SUCCESS);
            ++m_Expected[Text(path.String) + u"|" + Text(name.String)];
        }
    }
    for (const auto &[array, seen] : m_Expected) {
        EXPECT_EQ(seen, 1) << std::string(array.begin(), array.end());
    }
    // The components' twelve arrays (the empty one left out; the reporter's
    // own controller has none) and the system controllers' arrays.
    size_t bus = 0;
    size_t system = 0;
    for (const auto &entry : m_Expected) {
        bus += entry.first.starts_with(u"QVT/EventBus/") ? 1 : 0;
        system += entry.first.starts_with(u"QVT/System/") ? 1 : 0;
    }
    EXPECT_EQ(bus, 12u);
    EXPECT_GT(system, 0u);
    EXPECT_EQ(bus + system, m_Expected.size());
}

} // namespace
