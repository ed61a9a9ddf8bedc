// Self-diagnostics on a bus that delivers results back to the handler: the
// outcomes of a run by what the event sources saw (all, none, tags off,
// messages dropped), its summary, the refused inputs, and the triggers'
// real activities.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/core_classes.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/system_tag_state.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/model_classes.h"
#include "health/counter_array.h"
#include "health/diagnostics/diagnostic_trigger_runner.h"
#include "health/diagnostics/diagnostics_classes.h"
#include "health/diagnostics/event_source_diagnostic.h"
#include "health/diagnostics/self_diagnostic_handler.h"
#include "health/telemetry.h"
#include "runtime/base/services.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kDiagnosticsTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
    {CLID_SystemTagActor, CreateSystemTagActor},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_SelfDiagnosticHandler, CreateSelfDiagnosticHandlerInstance},
    {CLID_EventSourceDiagnostic, CreateEventSourceDiagnosticInstance},
    {CLID_DiagnosticTriggerRunner, CreateDiagnosticTriggerRunnerInstance},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kDiagnosticsTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40004EB class 0x4F4 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver selfdiag 0x40004EB
    field 1    ContextTimeStamp              type 1      wire 0
    field 337  Tags                          type 0x8817 wire 1
    field 5452 DiagnosticRunId               type 0x400F wire 2
    field 5453 DiagnosticRunType             type 3      wire 0
    field 5454 DiagnosticRunContext          type 0x2006 wire 2
    field 5455 DiagnosticRunOption           type 3      wire 0
    field 5456 DiagnosticId                  type 3      wire 0
    field 5457 DiagnosticResultCode          type 11     wire 0
    field 5458 DiagnosticResultText          type 0x2006 wire 2
    field 5501 SucceededDiagnosticIds        type 0x400  wire 2
    field 5502 NotObservedDiagnosticIds      type 0x400  wire 2
    field 5503 FailedDiagnosticIds           type 0x400  wire 2
    field 6024 DiagnosticRunParameter        type 1      wire 0
    common ContextTimeStamp optional tag 1001
    event 0x30800208 CurrentSystemTags { Tags }
    event 0x30800BA9 DiagnosticRunRequest {
        DiagnosticRunId optional DiagnosticRunType optional DiagnosticRunContext optional DiagnosticRunOption optional
        DiagnosticRunParameter optional
    }
    event 0x30800BAA DiagnosticResult { DiagnosticRunId DiagnosticId DiagnosticResultCode DiagnosticResultText optional }
    event 0x30800BD1 DiagnosticRunFinalize { DiagnosticRunId optional }
    event 0x30800BD2 DiagnosticRunSummary {
        DiagnosticRunId DiagnosticRunType SucceededDiagnosticIds NotObservedDiagnosticIds FailedDiagnosticIds
        DiagnosticRunContext optional DiagnosticResultText optional
    }
    event 0x308006CB Kind0 { }
    event 0x320003FC Kind1 { }
    event 0x318003FD Kind2 { }
    event 0x308003FF Kind3 { }
    event 0x3780013F Kind4 { }
    event 0x3780013D Kind5 { }
    event 0x318004BA Kind6 { }
    event 0x30800999 Unlisted { }
    route DiagnosticRunRequest { node never { no { now selfdiag } } }
)";

constexpr ULONG kSystemTags = 0x30800208;
constexpr ULONG kRunRequest = 0x30800BA9;
constexpr ULONG kResult = 0x30800BAA;
constexpr ULONG kFinalize = 0x30800BD1;
constexpr ULONG kSummary = 0x30800BD2;
constexpr ULONG kKindEvents[DIAGNOSTIC_KIND_COUNT] = {0x308006CB, 0x320003FC, 0x318003FD, 0x308003FF,
                                                      0x3780013F, 0x3780013D, 0x318004BA};
constexpr ULONG kGeneration = 3;
constexpr ULONG kTag = 1990;
constexpr ULONG kWaitMs = 400;

// Every tag a kind needs.
const std::vector<ULONG64> kAllTags = {0x1800000003A2ull, 0x180000000761ull, 0x18000000068Full, 0x180000000690ull,
                                       0x18000000067Dull};

// A bus that records what is thrown and hands results back to the handler,
// at once for a throw-now (the handler's own dispatch, re-entered) and on
// the thrower's thread otherwise, as the configuration's route does.
class DiagnosticBus : public RecordingBus, public IEventBusTelemetry {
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
    void ThrowEvent(IEvent *event) override { Record(event, false); }
    void ThrowEventNow(IEvent *event) override { Record(event, true); }

    // (id, code, text) of every result thrown for the run id, and summaries.
    struct Result {
        ULONG Id;
        USHORT Code;
        std::u16string Text;
        bool Now;
    };
    std::vector<Result> Results()
    {
        std::lock_guard lock(m_Mutex);
        return m_Results;
    }
    std::vector<IEvent *> Summaries()
    {
        std::lock_guard lock(m_Mutex);
        std::vector<IEvent *> summaries;
        for (const Throw &thrown : Throws()) {
            if (thrown.Event->GetEventId() == kSummary) {
                summaries.push_back(thrown.Event);
            }
        }
        return summaries;
    }
    void Forget()
    {
        std::lock_guard lock(m_Mutex);
        m_Results.clear();
        ReleaseThrown();
    }

    IEventReceiver *m_Handler = nullptr;

private:
    void Record(IEvent *event, bool now)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (now) {
                RecordingBus::ThrowEventNow(event);
            } else {
                RecordingBus::ThrowEvent(event);
            }
            if (event->GetEventId() == kResult) {
                const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIAGNOSTIC_RESULT_TEXT));
                m_Results.push_back(
                    {*static_cast<const ULONG *>(event->GetFieldData(FIELD_DIAGNOSTIC_ID)),
                     *static_cast<const USHORT *>(event->GetFieldData(FIELD_DIAGNOSTIC_RESULT_CODE)),
                     text != nullptr ? std::u16string(text->Buffer, text->Length / 2) : std::u16string(), now});
            }
        }
        if (event->GetEventId() == kResult && m_Handler != nullptr) {
            EVENT_DISPATCH_INFO info{};
            info.Bus = this;
            m_Handler->HandleEvent(&info, event, 0);
        }
    }

    std::mutex m_Mutex;
    std::vector<Result> m_Results;
};

DiagnosticBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, int seconds = 10)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<ULONG> Ids(IEvent *event, USHORT field)
{
    std::vector<ULONG> ids;
    const auto *value = static_cast<IContextCollection *const *>(event->GetFieldData(field));
    if (value == nullptr || *value == nullptr) {
        return ids;
    }
    ULONG count = 0;
    EXPECT_EQ((*value)->GetFormatId(), CC_FORMAT_DIAGNOSTIC_ID_LIST);
    EXPECT_EQ((*value)->GetElementCount(0, &count), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        EXPECT_EQ((*value)->GetElement(0, i, &element), STATUS_SUCCESS);
        ids.push_back(element.UInt32);
    }
    return ids;
}

std::u16string TextField(IEvent *event, USHORT field)
{
    const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(field));
    return text != nullptr ? std::u16string(text->Buffer, text->Length / 2) : u"<none>";
}

// The runner's stand-in activity: succeeds, or fails for the file trigger.
struct PerformContext {
    bool FailFile = false;
};
NTSTATUS PerformNothing(ULONG trigger, void *context)
{
    const auto *perform = static_cast<PerformContext *>(context);
    return perform->FailFile && trigger == DIAGNOSTIC_TRIGGER_FILE ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

class SelfDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        InitializeContextCollections();
        m_PreviousTelemetry = QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);

        // "QVT/EventBus/BPF/" of the bus's generation with the drop counters.
        TelemetryNamespace *root = nullptr;
        ASSERT_EQ(GetTelemetryRootNamespace(&root), STATUS_SUCCESS);
        while (root->GetGeneration() < kGeneration) {
            root->IncrementGeneration();
        }
        UNICODE_STRING busName = RTL_CONSTANT_STRING(u"EventBus");
        ASSERT_EQ(Telemetry::MakeTelemetryController(&busName, &m_BusController), STATUS_SUCCESS);
        ASSERT_EQ(root->GetRootController()->AttachChild(m_BusController), STATUS_SUCCESS);
        root->Release();
        UNICODE_STRING bpfName = RTL_CONSTANT_STRING(u"BPF");
        ASSERT_EQ(Telemetry::MakeTelemetryController(&bpfName, &m_BpfController), STATUS_SUCCESS);
        ASSERT_EQ(m_BusController->AttachChild(m_BpfController), STATUS_SUCCESS);
        UNICODE_STRING arrayName = RTL_CONSTANT_STRING(u"BPF Messages Dropped");
        ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &arrayName, 1, 64, &m_Drops),
                  STATUS_SUCCESS);
        AddDropCounter();
        ASSERT_EQ(m_BpfController->Publish(m_Drops), STATUS_SUCCESS);

        ASSERT_EQ(m_Program.Create(CLID_SystemTagActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_TagActor)),
                  STATUS_SUCCESS);
        SetTags(kAllTags);
        ASSERT_EQ(
            m_Program.Create(CLID_SelfDiagnosticHandler, IID_IEventReceiver, reinterpret_cast<void **>(&m_Handler)),
            STATUS_SUCCESS);
        m_Bus.m_Handler = m_Handler;
        ASSERT_EQ(
            m_Program.Create(CLID_EventSourceDiagnostic, IID_IEventReceiver, reinterpret_cast<void **>(&m_SourceView)),
            STATUS_SUCCESS);
        m_Source = dynamic_cast<EventSourceDiagnostic *>(m_SourceView);
        ASSERT_NE(m_Source, nullptr);
        ASSERT_EQ(m_Program.Create(CLID_DiagnosticTriggerRunner, IID_IDiagnosticTriggerRunner,
                                   reinterpret_cast<void **>(&m_RunnerView)),
                  STATUS_SUCCESS);
        m_Runner = dynamic_cast<DiagnosticTriggerRunner *>(m_RunnerView);
        ASSERT_NE(m_Runner, nullptr);
        DiagnosticTriggerHooks hooks;
        hooks.Perform = PerformNothing;
        hooks.Context = &m_Perform;
        m_Runner->SetHooksForTest(hooks);
        m_Source->SetWaitTimeForTest(kWaitMs);
        m_Source->AttachContext(m_Program.Context());
        ASSERT_TRUE(m_Source->IsInitialized());
    }

    void TearDown() override
    {
        m_Bus.m_Handler = nullptr;
        ReleaseInterface(m_SourceView);
        ReleaseInterface(m_RunnerView);
        ReleaseInterface(m_Handler);
        ReleaseInterface(m_TagActor);
        m_Bus.Forget();
        if (m_Drops != nullptr) {
            m_Drops->Release();
        }
        for (TelemetryController *controller : {m_BpfController, m_BusController}) {
            if (controller != nullptr) {
                controller->Deactivate();
                controller->Release();
            }
        }
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
        ShutdownTelemetry();
        QvInstallTelemetryServices(m_PreviousTelemetry);
    }

    void AddDropCounter()
    {
        const ReferencedValue key = ReferencedValueInteger(++m_DropCounters);
        ULONG index = 0;
        ASSERT_EQ(m_Drops->AddCounter(&key, &index), STATUS_SUCCESS);
    }

    IEvent *Make(ULONG eventId, ULONG f1 = 0, const void *v1 = nullptr, ULONG f2 = 0, const void *v2 = nullptr,
                 ULONG f3 = 0, const void *v3 = nullptr, ULONG f4 = 0, const void *v4 = nullptr)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, f1, v1, f2, v2, f3, v3, f4, v4, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        return event;
    }
    void Deliver(IEventReceiver *receiver, IEvent *event)
    {
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        receiver->HandleEvent(&info, event, 0);
        event->Release();
    }
    void SetTags(const std::vector<ULONG64> &tags)
    {
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        Deliver(m_TagActor, Make(kSystemTags, FIELD_TAGS, &collection));
        collection->Release();
    }
    void Request(const UCHAR *runId, ULONG size = DIAGNOSTIC_RUN_ID_SIZE, const char16_t *context = u"ctx")
    {
        SIZED_BUFFER id{size, const_cast<PUCHAR>(runId)};
        const ULONG type = 1;
        std::u16string text(context);
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
        Deliver(m_Handler, Make(kRunRequest, FIELD_DIAGNOSTIC_RUN_ID, &id, FIELD_DIAGNOSTIC_RUN_TYPE, &type,
                                FIELD_DIAGNOSTIC_RUN_CONTEXT, &string));
    }
    void Result(const UCHAR *runId, ULONG diagnosticId, USHORT code, const std::u16string &text = u"")
    {
        SIZED_BUFFER id{DIAGNOSTIC_RUN_ID_SIZE, const_cast<PUCHAR>(runId)};
        std::u16string copy = text;
        UNICODE_STRING string{static_cast<USHORT>(copy.size() * 2), static_cast<USHORT>(copy.size() * 2), copy.data()};
        Deliver(m_Handler, Make(kResult, FIELD_DIAGNOSTIC_RUN_ID, &id, FIELD_DIAGNOSTIC_ID, &diagnosticId,
                                FIELD_DIAGNOSTIC_RESULT_CODE, &code, FIELD_DIAGNOSTIC_RESULT_TEXT,
                                text.empty() ? nullptr : &string));
    }
    void Finalize(const UCHAR *runId)
    {
        SIZED_BUFFER id{DIAGNOSTIC_RUN_ID_SIZE, const_cast<PUCHAR>(runId)};
        Deliver(m_Handler, Make(kFinalize, FIELD_DIAGNOSTIC_RUN_ID, &id));
    }
    void See(ULONG kind) { Deliver(m_SourceView, Make(kKindEvents[kind])); }

    // The final (non-pending) results thrown so far.
    std::vector<DiagnosticBus::Result> Final()
    {
        std::vector<DiagnosticBus::Result> results;
        for (const auto &result : m_Bus.Results()) {
            if (result.Code != DIAGNOSTIC_RESULT_PENDING && !result.Now) {
                results.push_back(result);
            }
        }
        return results;
    }
    bool WaitForFinal()
    {
        return WaitUntil([&] { return Final().size() >= DIAGNOSTIC_KIND_COUNT; });
    }
    bool WaitForPass(ULONG passes)
    {
        return WaitUntil([&] { return m_Runner->GetPassCountForTest() >= passes; });
    }

    CompiledConfiguration m_Config{kSource};
    ITelemetryServices *m_PreviousTelemetry = nullptr;
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection,
                              CLID_CcPopulateInterface, CLID_TagSet, CLID_SystemTagActor, CLID_WorkQueuePassive,
                              CLID_SelfDiagnosticHandler, CLID_EventSourceDiagnostic, CLID_DiagnosticTriggerRunner}};
    DiagnosticBus m_Bus{&m_Config.Sub()->Manifest};
    TelemetryController *m_BusController = nullptr;
    TelemetryController *m_BpfController = nullptr;
    CounterArray *m_Drops = nullptr;
    ULONG m_DropCounters = 0;
    IEventReceiver *m_TagActor = nullptr;
    IEventReceiver *m_Handler = nullptr;
    IEventReceiver *m_SourceView = nullptr;
    EventSourceDiagnostic *m_Source = nullptr;
    IDiagnosticTriggerRunner *m_RunnerView = nullptr;
    DiagnosticTriggerRunner *m_Runner = nullptr;
    PerformContext m_Perform;
};

const UCHAR kRun[DIAGNOSTIC_RUN_ID_SIZE] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                            0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// One run per row: what the host and the event sources do, then each
// diagnostic's final code and text and the summary's three lists.
TEST_F(SelfDiagnosticsTest, RunOutcomes)
{
    qv::testing::TraceCapture cap;
    struct Row {
        const char *Name;
        std::vector<ULONG64> Tags;
        ULONG SkipMask;                                          // triggers that never run
        bool FailFile;                                           // the file trigger fails
        std::vector<ULONG> Seen;                                 // kinds whose events come, in order
        int AddDropCounterAfter;                                 // drop a message after this many events (-1: none)
        std::vector<std::pair<USHORT, std::u16string>> Expected; // ids 17 to 23
        std::u16string SummaryText;
    };
    const std::u16string none;
    const Row rows[] = {
        {"all seen",
         kAllTags,
         0,
         false,
         {0, 1, 2, 3, 4, 5, 6},
         -1,
         {{0, none}, {0, none}, {0, none}, {0, none}, {0, none}, {0, none}, {0, none}},
         u"<none>"},
        {"none seen, listen never run",
         kAllTags,
         1u << DIAGNOSTIC_TRIGGER_LISTEN,
         false,
         {},
         -1,
         {{1, none}, {1, none}, {1, none}, {1, none}, {1, none}, {1, u"Trigger has not fired"}, {1, none}},
         u"22:Trigger has not fired"},
        {"network tag absent",
         {0x1800000003A2ull, 0x180000000761ull, 0x18000000068Full, 0x180000000690ull},
         0,
         false,
         {0, 1, 2, 3, 6},
         -1,
         {{0, none},
          {0, none},
          {0, none},
          {0, none},
          {2, u"Feature disabled via tag"},
          {2, u"Feature disabled via tag"},
          {0, none}},
         u"21:Feature disabled via tag,22:Feature disabled via tag"},
        {"messages dropped mid-run",
         kAllTags,
         0,
         false,
         {0, 1, 2, 3, 4, 5, 6},
         3,
         {{0, none},
          {0, none},
          {0, none},
          {2, u"BPF events dropped"},
          {2, u"BPF events dropped"},
          {2, u"BPF events dropped"},
          {2, u"BPF events dropped"}},
         u"20:BPF events dropped,21:BPF events dropped,22:BPF events dropped,23:BPF events dropped"},
        {"file trigger fails",
         kAllTags,
         0,
         true,
         {0, 4, 5, 6},
         -1,
         {{0, none},
          {2, u"Trigger failure"},
          {2, u"Trigger failure"},
          {2, u"Trigger failure"},
          {0, none},
          {0, none},
          {0, none}},
         u"18:Trigger failure,19:Trigger failure,20:Trigger failure"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        m_Bus.Forget();
        SetTags(row.Tags);
        DiagnosticTriggerHooks hooks;
        hooks.Perform = PerformNothing;
        hooks.SkipMask = row.SkipMask;
        m_Perform.FailFile = row.FailFile;
        hooks.Context = &m_Perform;
        m_Runner->SetHooksForTest(hooks);
        const ULONG passes = m_Runner->GetPassCountForTest();

        Request(kRun);
        // The immediate answers: seven pending results, thrown at once.
        std::vector<DiagnosticBus::Result> immediate = m_Bus.Results();
        ASSERT_EQ(immediate.size(), DIAGNOSTIC_KIND_COUNT);
        for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
            EXPECT_EQ(immediate[k].Id, 17 + k);
            EXPECT_EQ(immediate[k].Code, DIAGNOSTIC_RESULT_PENDING);
            EXPECT_TRUE(immediate[k].Now);
        }
        ASSERT_TRUE(WaitForPass(passes + 1));
        int delivered = 0;
        for (ULONG kind : row.Seen) {
            if (delivered++ == row.AddDropCounterAfter) {
                AddDropCounter();
            }
            See(kind);
        }
        ASSERT_TRUE(WaitForFinal());
        const std::vector<DiagnosticBus::Result> results = Final();
        ASSERT_EQ(results.size(), DIAGNOSTIC_KIND_COUNT);
        for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
            SCOPED_TRACE(17 + k);
            EXPECT_EQ(results[k].Id, 17 + k);
            EXPECT_EQ(results[k].Code, row.Expected[k].first);
            EXPECT_EQ(results[k].Text, row.Expected[k].second);
        }
        ASSERT_TRUE(WaitUntil([&] { return m_Source->GetPendingRunCountForTest() == 0; }));

        Finalize(kRun);
        const std::vector<IEvent *> summaries = m_Bus.Summaries();
        ASSERT_EQ(summaries.size(), 1u) << cap.Text();
        std::vector<ULONG> expected[3];
        for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
            expected[row.Expected[k].first].push_back(17 + k);
        }
        EXPECT_EQ(Ids(summaries[0], FIELD_SUCCEEDED_DIAGNOSTIC_IDS), expected[0]);
        EXPECT_EQ(Ids(summaries[0], FIELD_NOT_OBSERVED_DIAGNOSTIC_IDS), expected[1]);
        EXPECT_EQ(Ids(summaries[0], FIELD_FAILED_DIAGNOSTIC_IDS), expected[2]);
        EXPECT_EQ(TextField(summaries[0], FIELD_DIAGNOSTIC_RESULT_TEXT), row.SummaryText);
        EXPECT_EQ(TextField(summaries[0], FIELD_DIAGNOSTIC_RUN_CONTEXT), u"ctx");
        const auto *id = static_cast<const SIZED_BUFFER *>(summaries[0]->GetFieldData(FIELD_DIAGNOSTIC_RUN_ID));
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(std::vector<UCHAR>(id->Data, id->Data + id->Size), std::vector<UCHAR>(kRun, kRun + 16));
        // The run is gone with its summary.
        ULONG counts[3] = {};
        USHORT length = 0;
        EXPECT_FALSE(static_cast<SelfDiagnosticHandler *>(m_Handler)->GetRunForTest(kRun, counts, &length));
    }
}

// With the tag that turns self-diagnostics off a request gets seven failed
// answers at once and no run starts.
TEST_F(SelfDiagnosticsTest, DisabledByTagAnswersFailedAtOnce)
{
    std::vector<ULONG64> tags = kAllTags;
    tags.push_back(DIAGNOSTICS_DISABLED_TAG);
    SetTags(tags);
    Request(kRun);
    const std::vector<DiagnosticBus::Result> results = m_Bus.Results();
    ASSERT_EQ(results.size(), DIAGNOSTIC_KIND_COUNT);
    for (const auto &result : results) {
        EXPECT_EQ(result.Code, DIAGNOSTIC_RESULT_FAILED);
        EXPECT_TRUE(result.Text.empty());
    }
    EXPECT_EQ(m_Source->GetPendingRunCountForTest(), 0u);
    ULONG counts[3] = {};
    USHORT length = 1;
    ASSERT_TRUE(static_cast<SelfDiagnosticHandler *>(m_Handler)->GetRunForTest(kRun, counts, &length));
    EXPECT_EQ(counts[2], DIAGNOSTIC_KIND_COUNT); // filed as failed
    EXPECT_EQ(length, 0u);
}

// Inputs the handler refuses leave everything as it was.
TEST_F(SelfDiagnosticsTest, RefusedInputsChangeNothing)
{
    qv::testing::TraceCapture cap;
    const UCHAR longer[17] = {1};
    Request(longer, 15);
    Request(longer, 17);
    EXPECT_TRUE(cap.Contains("Unknown diagnosticRunId format"));
    EXPECT_TRUE(m_Bus.Results().empty());
    EXPECT_EQ(m_Source->GetPendingRunCountForTest(), 0u);

    const UCHAR unknown[DIAGNOSTIC_RUN_ID_SIZE] = {9, 9};
    Result(unknown, 17, 0);
    EXPECT_TRUE(cap.Contains("Could not find diagnostic run mapping."));
    EXPECT_TRUE(cap.Contains("Failed to handle DiagnosticResult: "));
    Finalize(unknown);
    EXPECT_TRUE(cap.Contains("Could not find mapping for diagnostic."));
    EXPECT_TRUE(cap.Contains("Failed to send composition helper event: "));
    EXPECT_TRUE(m_Bus.Summaries().empty());

    // A filed run: an unknown code and a text too long are refused, the
    // counts stay; results with text build the summary's text in id order.
    DiagnosticTriggerHooks hooks;
    hooks.SkipMask = 0xF;
    m_Runner->SetHooksForTest(hooks);
    Request(kRun);
    ULONG counts[3] = {};
    USHORT length = 0;
    SelfDiagnosticHandler *handler = static_cast<SelfDiagnosticHandler *>(m_Handler);
    ASSERT_TRUE(handler->GetRunForTest(kRun, counts, &length));
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u); // the pending answers were refused
    Result(kRun, 17, 5);
    EXPECT_TRUE(cap.Contains("Invalid diagnostic result"));
    Result(kRun, 18, 2, std::u16string(0xFFFA / 2, u'x'));
    EXPECT_TRUE(cap.Contains("Result context unable to fit in buffer"));
    ASSERT_TRUE(handler->GetRunForTest(kRun, counts, &length));
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 0u);
    Result(kRun, 20, 2, u"Trigger failure");
    Result(kRun, 17, 1, u"Trigger has not fired");
    Result(kRun, 19, 0);
    ASSERT_TRUE(WaitForFinal()); // the run's own results after its wait
    m_Bus.Forget();
    Finalize(kRun);
    const std::vector<IEvent *> summaries = m_Bus.Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    const std::u16string text = TextField(summaries[0], FIELD_DIAGNOSTIC_RESULT_TEXT);
    EXPECT_EQ(text.substr(0, 45), u"17:Trigger has not fired,17:Trigger has not f")
        << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(u"20:Trigger failure"), std::u16string::npos);
}

// A handler-level summary: two texts, in id order, and no text field
// without any entry.
TEST_F(SelfDiagnosticsTest, SummaryTextJoinsEntriesInIdOrder)
{
    DiagnosticTriggerHooks hooks;
    hooks.SkipMask = 0xF;
    m_Runner->SetHooksForTest(hooks);
    m_Source->SetWaitTimeForTest(60000); // the run's own results stay away
    SetTags({DIAGNOSTICS_DISABLED_TAG}); // no run starts
    const UCHAR run[DIAGNOSTIC_RUN_ID_SIZE] = {0xAA};
    Request(run);
    m_Bus.Forget();
    // Refile: a repeated request drops the filed results.
    Request(run);
    m_Bus.Forget();
    ULONG counts[3] = {};
    USHORT length = 0;
    SelfDiagnosticHandler *handler = static_cast<SelfDiagnosticHandler *>(m_Handler);
    ASSERT_TRUE(handler->GetRunForTest(run, counts, &length));
    // The seven failed answers of the second request only.
    EXPECT_EQ(counts[2], DIAGNOSTIC_KIND_COUNT);
    Result(run, 20, 2, u"Trigger failure");
    Result(run, 17, 1, u"Trigger has not fired");
    Finalize(run);
    std::vector<IEvent *> summaries = m_Bus.Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(TextField(summaries[0], FIELD_DIAGNOSTIC_RESULT_TEXT), u"17:Trigger has not fired,20:Trigger failure");
    EXPECT_EQ(Ids(summaries[0], FIELD_NOT_OBSERVED_DIAGNOSTIC_IDS), std::vector<ULONG>{17});

    m_Bus.Forget();
    Request(run);
    Finalize(run);
    summaries = m_Bus.Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]->GetFieldData(FIELD_DIAGNOSTIC_RESULT_TEXT), nullptr);
}

// A configuration commit ends the runs under way: open kinds that failed
// carry the update's reason, waiting ones stay not observed.
TEST_F(SelfDiagnosticsTest, ConfigurationCommitEndsRuns)
{
    qv::testing::TraceCapture cap;
    m_Source->SetWaitTimeForTest(60000);
    SetTags({0x1800000003A2ull, 0x180000000761ull, 0x18000000068Full, 0x180000000690ull});
    Request(kRun);
    ASSERT_TRUE(WaitForPass(1));
    See(0);
    m_Source->AttachContext(m_Program.Context());
    ASSERT_TRUE(WaitForFinal()) << cap.Text();
    const std::vector<DiagnosticBus::Result> results = Final();
    EXPECT_EQ(results[0].Code, DIAGNOSTIC_RESULT_SUCCEEDED);
    EXPECT_EQ(results[1].Code, DIAGNOSTIC_RESULT_NOT_OBSERVED);
    EXPECT_TRUE(results[1].Text.empty());
    EXPECT_EQ(results[4].Code, DIAGNOSTIC_RESULT_FAILED);
    EXPECT_EQ(results[4].Text, u"Sensor config update");
    EXPECT_TRUE(m_Source->IsInitialized());
}

// The sensor's stop ends a run under way instead of waiting out its wait
// (a wait of ten minutes here: a hang ends in the test's time-out).
TEST_F(SelfDiagnosticsTest, DestructionEndsRunsAndReportsThem)
{
    m_Source->SetWaitTimeForTest(600000);
    Request(kRun);
    ASSERT_TRUE(WaitForPass(1));
    See(0);
    ReleaseInterface(m_SourceView);
    m_Source = nullptr;
    ASSERT_TRUE(WaitForFinal());
    const std::vector<DiagnosticBus::Result> results = Final();
    EXPECT_EQ(results[0].Code, DIAGNOSTIC_RESULT_SUCCEEDED);
    EXPECT_EQ(results[1].Code, DIAGNOSTIC_RESULT_NOT_OBSERVED);
}

TEST_F(SelfDiagnosticsTest, UnlistedEventsAreNamedOnlyDuringARun)
{
    qv::testing::TraceCapture cap;
    Deliver(m_SourceView, Make(0x30800999));
    EXPECT_FALSE(cap.Contains("Other not listed event"));
    m_Source->SetWaitTimeForTest(60000);
    Request(kRun);
    Deliver(m_SourceView, Make(0x30800999));
    EXPECT_TRUE(cap.Contains("Other not listed event"));
    LONG threadId = 0;
    EXPECT_EQ(m_Runner->GetDiagnosticThreadId(&threadId), STATUS_SUCCESS);
    EXPECT_GT(threadId, 0);
    m_Source->AttachContext(m_Program.Context()); // ends the run
    ASSERT_TRUE(WaitForFinal());
}

// ---- the triggers' activities ---------------------------------------------------------

class TriggerTest : public SelfDiagnosticsTest {
protected:
    qv::testing::TempRoot m_Root;
};

std::string Hex(const UCHAR *id)
{
    std::string text;
    char digits[3];
    for (ULONG i = 0; i < DIAGNOSTIC_RUN_ID_SIZE; ++i) {
        snprintf(digits, sizeof(digits), "%02x", id[i]);
        text += digits;
    }
    return text;
}

// The file is made under its run's own name, written and removed; names
// planted as links, at the old fixed name or at the run's, are never
// followed.
TEST_F(TriggerTest, FileTriggerUsesItsOwnNameAndFollowsNoLink)
{
    const std::filesystem::path folder = m_Root.Path() / "tmp";
    std::filesystem::create_directories(folder);
    m_Runner->SetTestFileFolderForTest(folder.c_str());
    const std::string name = "QVDiag_TEST." + Hex(kRun) + ".txt";

    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_DELETE), 0);
    ASSERT_EQ(m_Runner->FileTrigger(kRun), STATUS_SUCCESS);
    std::vector<std::pair<uint32_t, std::string>> seen;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = read(watch, buffer, sizeof(buffer));
    for (ssize_t offset = 0; offset < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        seen.push_back({event->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_DELETE), event->name});
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    close(watch);
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {IN_CREATE, name}, {IN_CLOSE_WRITE, name}, {IN_DELETE, name}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(std::filesystem::exists(folder / name));

    const std::filesystem::path target = m_Root.Path() / "target";
    {
        std::ofstream(target) << "kept";
    }
    std::filesystem::create_symlink(target, folder / "QVDiag_TEST.txt");
    EXPECT_EQ(m_Runner->FileTrigger(kRun), STATUS_SUCCESS); // the old name is not used
    std::filesystem::create_symlink(target, folder / name);
    EXPECT_FALSE(NT_SUCCESS(m_Runner->FileTrigger(kRun)));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / name));
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "kept");
    EXPECT_EQ(std::filesystem::perms::none,
              std::filesystem::status(target).permissions() & std::filesystem::perms::others_write);
}

struct ListenCheck {
    bool Listed = false;
};
void CheckListening(int fd, void *context)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        return;
    }
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(ntohs(address.sin_port)) + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return;
    }
    char line[512];
    static_cast<ListenCheck *>(context)->Listed = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
}

TEST_F(TriggerTest, NetworkTriggersListenAndConnect)
{
    ListenCheck check;
    DiagnosticTriggerHooks hooks;
    hooks.OnListening = CheckListening;
    hooks.Context = &check;
    m_Runner->SetHooksForTest(hooks);
    EXPECT_EQ(m_Runner->NetworkListenTrigger(), STATUS_SUCCESS);
    EXPECT_TRUE(check.Listed) << "ss did not list the listening socket";

    // Nothing listening: the attempt alone is the activity.
    EXPECT_EQ(m_Runner->NetworkConnectTrigger(), STATUS_SUCCESS);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(DIAGNOSTIC_CONNECT_PORT);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
        close(listener);
        GTEST_SKIP() << "port " << DIAGNOSTIC_CONNECT_PORT << " is in use here";
    }
    EXPECT_EQ(m_Runner->NetworkConnectTrigger(), STATUS_SUCCESS);
    pollfd ready{listener, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 5000), 1);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) {
        close(accepted);
    }
    close(listener);
}

// The control tool runs with "-g" "--version" and its exit is awaited; a
// missing tool fails the trigger at once.
TEST_F(TriggerTest, ProcessTriggerRunsTheControlTool)
{
    qv::testing::TraceCapture cap;
    EXPECT_FALSE(NT_SUCCESS(m_Runner->ProcessTrigger()));
    const std::filesystem::path tool = m_Root.Path() / "opt" / "sarnelctl";
    const std::filesystem::path record = m_Root.Path() / "arguments";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\necho \"$@\" > " << record.string() << "\nexit 7\n";
    }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ASSERT_EQ(m_Runner->ProcessTrigger(), STATUS_SUCCESS) << cap.Text();
    EXPECT_EQ(m_Runner->GetLastToolExitCodeForTest(), 7);
    std::ifstream in(record);
    std::string arguments;
    std::getline(in, arguments);
    EXPECT_EQ(arguments, "-g --version");
}

} // namespace
