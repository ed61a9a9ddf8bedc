// The template engine, its filter and the template telemetry as the class
// table builds them: template files through the real channel manager (a
// temporary root, activations on a recording bus), result events per
// trigger, the disabling system tag, filter answers, and telemetry reports
// per trigger event.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/collections/cc_event_formats.h"
#include "core/config/event_ids.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/tag_set.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/filters/testing/filter_world.h"
#include "detect/model/sm_enhancer.h"
#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/darozazozu_config.h"
#include "detect/templates/migo_compute_engine.h"
#include "detect/templates/migo_template_engine.h"
#include "detect/templates/migo_template_filter.h"
#include "detect/templates/template_telemetry.h"
#include "detect/templates/tests/templates_test_support.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using namespace templatetest;
using Ids = std::vector<ULONG>;

constexpr ULONG kTrigger = 0x600;
constexpr ULONG64 kTriggerFormat = (0x80ull << 56) | kTrigger;

const char *const kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x40004E1 class 0x4000499 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver engine 0x40004E1
    receiver telemetry 0x4000499
    field 1    EventTime          type 1      wire 0
    field 4    Status             type 3      wire 0
    field 600  RequestId          type 0x400F wire 2
    field 744  TemplateInstanceId type 3      wire 0
    field 4331 Matches            type 0x400  wire 2
    field 4372 TemplateId         type 3      wire 0
    field 5023 TriggerFirst       type 1      wire 0
    field 5024 TriggerSecond      type 1      wire 0
    field 6588 TimeSinceLastEvent type 1      wire 0
    field 6621 TelemetryReason    type 3      wire 0
    field 6820 TemplateMetrics    type 0x400  wire 2
    field 7053 TemplateMetric     type 3      wire 0
    event 0x600 Trigger { TriggerFirst optional TriggerSecond optional }
    event 0x30800970 MigoTemplateResult {
        Status Matches optional TriggerFirst TriggerSecond optional TemplateId optional TemplateInstanceId optional
    }
    event 0xF8A HealthMetricsTrigger { RequestId optional TelemetryReason }
    event 0xFE0 TemplateTelemetryMetrics { TemplateId TemplateMetric }
    event 0x30800F59 TemplateHealthMetrics {
        RequestId optional TelemetryReason EventTime TimeSinceLastEvent optional TemplateMetrics
    }
    route Trigger { node never { no { now engine } } }
    route HealthMetricsTrigger { node never { no { now telemetry } } }
)";

constexpr CcLabelConfig kTriggerLabels[] = {
    {CcCardinalityZeroOrOne, 16, 5023, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 16, 5024, 0, CcLabelFormatPlain},
};
const CcFormatConfig kTriggerFormatConfig = {kTriggerFormat, 2, kTriggerLabels};

// A rule program (configuration version 5) that publishes one match per
// item: instance, scope label, disposition ("normal", "noaction",
// "cancel:<target>"); behaviour 1 for templates, behaviour 2 answers a
// filter evaluation with the value given.
struct Published {
    ULONG Instance;
    USHORT Scope;
    std::string Disposition;
};
std::string Program(const std::vector<Published> &matches, int filterAnswer = -1)
{
    std::string list;
    std::string records;
    int construct = 0;
    int publish = 0;
    for (const Published &m : matches) {
        std::string disposition;
        if (m.Disposition == "noaction") {
            disposition = "construct 163 2 0=2:0\n";
        } else if (m.Disposition.rfind("cancel:", 0) == 0) {
            disposition = "construct 164 2 0=2:" + m.Disposition.substr(7) + "\n";
        } else {
            disposition = "construct 200 2 0=2:1\n";
        }
        records += disposition + "construct 172 1 0=2:" + std::to_string(m.Instance) +
                   " 1=2:1 2=2:" + std::to_string(m.Scope) + " 3=8:2\npublish 0 8:1\n";
        list += " ConstructCC:" + std::to_string(construct) + " ConstructCC:" + std::to_string(construct + 1) +
                " Publish:" + std::to_string(publish);
        construct += 2;
        ++publish;
    }
    std::string text = "config 5\nregisters 4\nstack 2\nbehavior 1 0\nbehavior 2 1\nlist" + list + " Finish:0\n";
    if (filterAnswer >= 0) {
        records += "construct 179 1 0=0:" + std::to_string(filterAnswer) + "\npublish 0 8:1\n";
        text += "list ConstructCC:" + std::to_string(construct) + " Publish:" + std::to_string(publish) + " Finish:0\n";
    } else {
        text += "list Finish:0\n";
    }
    return text + records;
}

// A template file for a channel: scope labels 100 and 101, the program in
// scope 100 answering both keys.
std::string TemplateFile(ULONG channel, const std::string &program, int engine = 2)
{
    const std::string format = std::to_string(kTriggerFormat);
    return "migo " + std::to_string(channel) + "\nengine " + std::to_string(engine) + (engine == 3 ? " 1" : "") +
           "\nscope 100 0\nbbid 0 " + format + " 1\nbbid 1 " + format + " 2\ntrigger 1536 1\nscope 101 -\n" + program;
}

class TemplateEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_TRUE(m_World.Ready());
        m_Bus.SetContext(m_World.Context());
        IContextCollectionFormatFactory *factory = nullptr;
        ASSERT_EQ(GetContextCollectionFormatFactory(m_World.Context(), &factory), STATUS_SUCCESS);
        ASSERT_EQ(factory->AddEventFormat(&kTriggerFormatConfig), STATUS_SUCCESS);
        ASSERT_EQ(factory->Initialize(GetTemplateTelemetryFormatConfig()), STATUS_SUCCESS);
        factory->Release();
        Create(CLID_SystemTagActor, &m_TagActor);
        Create(CLID_ChannelManager, &m_ManagerObject);
        m_Manager = dynamic_cast<ChannelManager *>(m_ManagerObject);
        ASSERT_NE(m_Manager, nullptr);
        Create(CLID_MigoTemplateEngine, &m_EngineObject);
        m_Engine = dynamic_cast<MigoTemplateEngine *>(m_EngineObject);
        ASSERT_NE(m_Engine, nullptr);
        Create(CLID_TemplateTelemetryActor, &m_TelemetryObject);
        m_Telemetry = dynamic_cast<TemplateTelemetryActor *>(m_TelemetryObject);
        ASSERT_NE(m_Telemetry, nullptr);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        ReleaseInterface(m_FilterObject);
        ReleaseInterface(m_EngineObject);
        ReleaseInterface(m_TelemetryObject);
        ReleaseInterface(m_ManagerObject);
        ReleaseInterface(m_TagActor);
    }
    void Create(ULONG classId, IObject **object)
    {
        ASSERT_EQ(m_World.Program().Create(classId, IID_IObject, reinterpret_cast<void **>(object)), STATUS_SUCCESS)
            << std::hex << classId;
    }

    void Deliver(ULONG channel, const Bytes &file)
    {
        ULONG &version = m_Versions[channel];
        ++version;
        Bytes bytes = file;
        const ULONG first = version - 1;
        memcpy(&bytes[12], &first, 4);
        memcpy(&bytes[16], &version, 4);
        m_Root.Write(ChannelFileName(channel, version - 1, version), bytes);
        CHANNEL_RECORD record{channel, version - 1, version, {}};
        const auto hash = Sha256Of(bytes);
        memcpy(record.Sha256, hash.data(), 32);
        ASSERT_EQ(m_Manager->Store().WriteRecord(&record), STATUS_SUCCESS);
        ULONG active = 0;
        ASSERT_EQ(m_Manager->ActivateChannel(&m_Bus, channel, &active), STATUS_SUCCESS);
        ASSERT_EQ(active, version);
    }

    IEvent *Trigger(bool withFirst = true, ULONG64 first = 11)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(
            m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
            STATUS_SUCCESS);
        IEvent *event = nullptr;
        const ULONG64 second = 22;
        if (withFirst) {
            EXPECT_EQ(
                populate->FastPopulate(kTrigger, &m_Bus, &event, ULONG{5023}, &first, ULONG{5024}, &second, ULONG{0}),
                STATUS_SUCCESS);
        } else {
            EXPECT_EQ(populate->FastPopulate(kTrigger, &m_Bus, &event, ULONG{5024}, &second, ULONG{0}), STATUS_SUCCESS);
        }
        populate->Release();
        return event;
    }

    // One trigger through the engine for the template: the result event
    // thrown, or null when none was.
    IEvent *Evaluate(ULONG templateId, bool withFirst = true)
    {
        const size_t before = m_Bus.Throws().size();
        IEvent *event = Trigger(withFirst);
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Engine->HandleEvent(&info, event, templateId);
        event->Release();
        if (m_Bus.Throws().size() == before) {
            return nullptr;
        }
        EXPECT_EQ(m_Bus.Throws().size(), before + 1);
        EXPECT_EQ(m_Bus.Throws().back().How, RecordingBus::Kind::Queued);
        return m_Bus.Throws().back().Event;
    }
    static ULONG StatusOf(IEvent *result) { return *static_cast<const ULONG *>(result->GetFieldData(4)); }
    static IContextCollection *MatchesOf(IEvent *result)
    {
        const auto *field = static_cast<IContextCollection *const *>(result->GetFieldData(4331));
        return field != nullptr ? *field : nullptr;
    }
    void SetTags(const std::vector<ULONG64> &tags)
    {
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        m_Engine->OnSystemTagsChanged(collection);
        collection->Release();
    }

    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    ChannelRoot m_Root;
    CompiledConfiguration m_Config{kSource};
    CollectionWorld m_World{{CLID_PopulateEvent, CLID_TagSet, CLID_SystemTagActor, CLID_ChannelManager,
                             CLID_MigoTemplateEngine, CLID_MigoTemplateFilter, CLID_TemplateTelemetryActor,
                             CLID_BoundingManager, CLID_MaxCountBounding, CLID_RateLimitBounding,
                             CLID_RateLimitWithDeduplicationBounding, CLID_SMEnhancer}};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    IObject *m_TagActor = nullptr;
    IObject *m_ManagerObject = nullptr;
    ChannelManager *m_Manager = nullptr;
    IObject *m_EngineObject = nullptr;
    MigoTemplateEngine *m_Engine = nullptr;
    IObject *m_TelemetryObject = nullptr;
    TemplateTelemetryActor *m_Telemetry = nullptr;
    IObject *m_FilterObject = nullptr;
    std::map<ULONG, ULONG> m_Versions;
};

// Every id around the known range finds its own row of the twelve, and
// only ids of the table find one.
TEST(MigoTemplateTable, EachIdFindsItsOwnRowOnly)
{
    const MigoTemplateRow *table = MigoTemplateTable();
    for (ULONG id = 0; id <= MIGO_TEMPLATE_ID_MAX + 2; id = id == 2 ? MIGO_TEMPLATE_ID_MIN - 2 : id + 1) {
        const MigoTemplateRow *expected = nullptr;
        for (ULONG i = 0; i < 12; ++i) {
            if (table[i].TemplateId == id) {
                expected = &table[i];
            }
        }
        EXPECT_EQ(FindMigoTemplate(id), expected) << "template id " << id;
    }
    EXPECT_EQ(FindMigoTemplate(0xFFFFFFFF), nullptr);
}

TEST_F(TemplateEngineTest, UnresolvedTemplatesGiveNotFoundWithEmptyMatches)
{
    struct Row {
        const char *Name;
        ULONG TemplateId;
    };
    for (const Row &row : {Row{"outside the range", 350}, Row{"below the range", 12},
                           Row{"in the range, not in the table", 306}, Row{"no file for its channel yet", 312}}) {
        SCOPED_TRACE(row.Name);
        IEvent *result = Evaluate(row.TemplateId);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(StatusOf(result), static_cast<ULONG>(STATUS_NOT_FOUND));
        IContextCollection *matches = MatchesOf(result);
        ASSERT_NE(matches, nullptr);
        for (USHORT label = 2; label <= 5; ++label) {
            EXPECT_TRUE(InstancesAt(matches, label).empty());
        }
        CC_ELEMENT id{};
        ASSERT_EQ(matches->GetElement(0, 0, &id), STATUS_SUCCESS);
        EXPECT_EQ(id.UInt32, row.TemplateId);
        EXPECT_EQ(*static_cast<const ULONG64 *>(result->GetFieldData(5023)), 11u);
        EXPECT_EQ(*static_cast<const ULONG64 *>(result->GetFieldData(5024)), 22u);
    }
}

TEST_F(TemplateEngineTest, DeliveredTemplateRunsAndDeconflicts)
{
    // NoAction at scope index 0 silences every other match: the normal ones
    // at its own index and at index 1, and the cancel at index 1.
    Deliver(1012,
            AssembleMigo(TemplateFile(
                1012, Program({{7, 101, "normal"}, {8, 100, "noaction"}, {9, 101, "cancel:7"}, {6, 100, "normal"}}))));
    ASSERT_TRUE(m_Engine->HasEngine(1));
    TraceCapture trace;
    IEvent *result = Evaluate(312, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u) << trace.Text();
    IContextCollection *matches = MatchesOf(result);
    ASSERT_NE(matches, nullptr);
    CC_ELEMENT version{};
    ASSERT_EQ(matches->GetElement(1, 0, &version), STATUS_SUCCESS);
    EXPECT_EQ(version.UInt32, 1u);
    EXPECT_TRUE(InstancesAt(matches, 2).empty());
    EXPECT_EQ(InstancesAt(matches, 3), Ids{8});
    EXPECT_TRUE(InstancesAt(matches, 4).empty());
    EXPECT_EQ(InstancesAt(matches, 5), (Ids{9, 7, 6}));
    // The trigger had no first field: the result carries 0.
    EXPECT_EQ(*static_cast<const ULONG64 *>(result->GetFieldData(5023)), 0u);

    // A cancel of higher precedence ignores its target.
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{7, 101, "normal"}, {9, 100, "cancel:7"}}))));
    result = Evaluate(312);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u);
    EXPECT_TRUE(InstancesAt(MatchesOf(result), 2).empty());
    EXPECT_EQ(InstancesAt(MatchesOf(result), 4), Ids{9});
    EXPECT_EQ(InstancesAt(MatchesOf(result), 5), Ids{7});
}

TEST_F(TemplateEngineTest, RefusedFilesKeepThePreviousEngine)
{
    RecordingErrorManager errors;
    TraceCapture trace;
    const Bytes small(45, 0);
    EXPECT_EQ(m_Engine->OnChannelData(&m_Bus, 1012, small.data(), small.size()), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(trace.Contains("ContentSize is out of boundaries 45"));
    EXPECT_FALSE(m_Engine->HasEngine(1));
    Bytes file = AssembleMigo(TemplateFile(1019, Program({{7, 100, "normal"}})));
    EXPECT_EQ(m_Engine->OnChannelData(&m_Bus, 1999, file.data(), file.size()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("MigoTemplateEngine Channel ID not found  1999"));
    EXPECT_EQ(m_Engine->OnChannelData(&m_Bus, 1019, file.data(), file.size()), STATUS_SUCCESS);
    ASSERT_TRUE(m_Engine->HasEngine(2));
    // A broken file: reported with the content version, the engine stays.
    Bytes broken = file;
    broken[0] = 0;
    const ULONG version = 0x77;
    memcpy(&broken[16], &version, 4);
    EXPECT_FALSE(NT_SUCCESS(m_Engine->OnChannelData(&m_Bus, 1019, broken.data(), broken.size())));
    EXPECT_TRUE(trace.Contains("Failed to create/load MIGO config"));
    ASSERT_EQ(errors.Reports().size(), 1u);
    EXPECT_EQ(errors.Reports()[0].Facility, CLID_MigoTemplateEngine);
    EXPECT_EQ(errors.Reports()[0].Line, 1241u);
    EXPECT_EQ(errors.Reports()[0].Parameters[0], 1019u);
    EXPECT_EQ(errors.Reports()[0].Parameters[1], 0x77u);
    EXPECT_EQ(errors.Reports()[0].Parameters[2], static_cast<ULONG>(STATUS_VERSION_MISMATCH));
    EXPECT_TRUE(m_Engine->HasEngine(2));
    IEvent *result = Evaluate(317);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u);
    EXPECT_EQ(InstancesAt(MatchesOf(result), 2), Ids{7});
}

TEST_F(TemplateEngineTest, TheSystemTagStopsEvaluationsUntilChannelsDeliverAgain)
{
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{7, 100, "normal"}}))));
    Deliver(1019, AssembleMigo(TemplateFile(1019, Program({{7, 100, "normal"}}))));
    SetTags({MIGO_DISABLE_TAG});
    EXPECT_FALSE(m_Engine->Enabled());
    EXPECT_EQ(Evaluate(312), nullptr);
    EXPECT_EQ(Evaluate(350), nullptr);
    // Files arriving meanwhile are not taken.
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{8, 100, "normal"}}))));
    EXPECT_FALSE(m_Engine->HasEngine(1));
    SetTags({});
    EXPECT_TRUE(m_Engine->Enabled());
    IEvent *result = Evaluate(312);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), static_cast<ULONG>(STATUS_NOT_FOUND));
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{9, 100, "normal"}}))));
    result = Evaluate(312);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u);
    EXPECT_EQ(InstancesAt(MatchesOf(result), 2), Ids{9});
    result = Evaluate(317);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), static_cast<ULONG>(STATUS_NOT_FOUND));
}

// A configuration of version 5 whose behaviour 1 publishes a normal match
// of instance 7 at scope 100 and then pushes list 1 twice, each list to the
// next the same way, down to list lists-1: about 3 * 2^(lists-1)
// instructions, validated as forward control flow.
std::string Doubling(ULONG lists)
{
    std::string text = "config 5\nregisters 4\nstack " + std::to_string(lists + 1) + "\nbehavior 1 0\nbehavior 2 " +
                       std::to_string(lists - 1) + "\nlist ConstructCC:0 ConstructCC:1 Publish:0 IfElse:0 IfElse:0\n";
    for (ULONG i = 1; i + 1 < lists; ++i) {
        text += "list IfElse:" + std::to_string(i) + " IfElse:" + std::to_string(i) + "\n";
    }
    text += "list Expression:0\n";
    for (ULONG i = 0; i + 1 < lists; ++i) {
        text += "ifelse 0 " + std::to_string(i + 1) + " " + std::to_string(i + 1) + "\n";
    }
    return text + "condition 0 3:1 3:1\nexpression Plus 3:1 3:0 0\nconstruct 200 2 0=2:1\n"
                  "construct 172 1 0=2:7 1=2:1 2=2:100 3=8:2\npublish 0 8:1\n";
}

TEST_F(TemplateEngineTest, ARunawayTemplateEndsAtTheCeilingWithoutAResult)
{
    Deliver(1012, AssembleMigo(TemplateFile(1012, Doubling(18))));
    TraceCapture trace;
    const ULONG64 hits = DzInstructionCeilingHits();
    IEvent *result = Evaluate(312);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), static_cast<ULONG>(STATUS_QUOTA_EXCEEDED));
    EXPECT_EQ(DzInstructionCeilingHits() - hits, 1u);
    EXPECT_TRUE(trace.Contains("reached the engine's ceiling of 600 instructions")) << trace.Text();
    // The match published before the ceiling is invalid.
    EXPECT_TRUE(InstancesAt(MatchesOf(result), 2).empty());
    EXPECT_EQ(InstancesAt(MatchesOf(result), 5), Ids{7});
}

TEST_F(TemplateEngineTest, TheTagStopsATemplateThatIsRunning)
{
    // Without a ceiling, 28 lists take about ten seconds under the read lock.
    DzSetInstructionCeilingForTest(0xFFFFFFFF);
    Deliver(1012, AssembleMigo(TemplateFile(1012, Doubling(28))));
    TraceCapture trace;
    PoolCounters counters;
    const ULONG64 stopped = DzStoppedRuns();
    std::atomic<bool> evaluated{false};
    IEvent *result = nullptr;
    std::thread evaluation([&] {
        result = Evaluate(312);
        evaluated = true;
    });
    // The run's registers exist once it holds the read lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counters.Objects(QV_TAG_REGISTER_ARRAY) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_GT(counters.Objects(QV_TAG_REGISTER_ARRAY), 0);
    std::atomic<bool> tagged{false};
    std::thread tag([&] {
        SetTags({MIGO_DISABLE_TAG});
        tagged = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(tagged && evaluated) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(tagged) << "the tag waited for the running template";
    EXPECT_TRUE(evaluated);
    tag.join();
    evaluation.join();
    DzSetInstructionCeilingForTest(0);
    EXPECT_FALSE(m_Engine->Enabled());
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(DzStoppedRuns() - stopped, 1u);
    EXPECT_TRUE(trace.Contains("its engine was disabled")) << trace.Text();
}

// An error manager that runs a step inside each report.
class HookedErrorManager : public RecordingErrorManager {
public:
    explicit HookedErrorManager(std::function<void()> hook) : m_Hook(std::move(hook)) {}
    ULONG ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1, ULONG64 parameter2,
                      ULONG64 parameter3, const SIZED_BUFFER *buffer) override
    {
        m_Hook();
        return RecordingErrorManager::ReportError(facility, status, file, line, parameter1, parameter2, parameter3,
                                                  buffer);
    }

private:
    std::function<void()> m_Hook;
};

// A refused file is reported when its load has ended: the load and its
// checks hold no lock, so an evaluation of another channel runs meanwhile.
TEST_F(TemplateEngineTest, FilesAreCheckedOutsideTheEnginesLock)
{
    Deliver(1019, AssembleMigo(TemplateFile(1019, Program({{7, 100, "normal"}}))));
    std::atomic<bool> evaluated{false};
    IEvent *result = nullptr;
    std::thread evaluation;
    HookedErrorManager errors([&] {
        evaluation = std::thread([&] {
            result = Evaluate(317);
            evaluated = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!evaluated && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    Bytes broken = AssembleMigo(TemplateFile(1012, Program({{8, 100, "normal"}})));
    broken[0] = 0;
    m_Engine->OnChannelData(&m_Bus, 1012, broken.data(), broken.size());
    const bool during = evaluated.load();
    evaluation.join();
    EXPECT_TRUE(during) << "the evaluation waited for the load";
    ASSERT_EQ(errors.Reports().size(), 1u);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u);
    EXPECT_EQ(InstancesAt(MatchesOf(result), 2), Ids{7});
    EXPECT_FALSE(m_Engine->HasEngine(1));
}

TEST_F(TemplateEngineTest, FilterAnswersThroughTheEngine)
{
    Create(CLID_MigoTemplateFilter, &m_FilterObject);
    auto *filter = dynamic_cast<MigoTemplateFilter *>(m_FilterObject);
    ASSERT_NE(filter, nullptr);
    TraceCapture trace;
    struct Config {
        ULONG TemplateId;
        NTSTATUS Status;
        const char *Message;
    };
    for (const Config &c :
         {Config{304, STATUS_BAD_CONFIGURATION, "MIGO template ID 304 outside range of valid IDs."},
          Config{306, STATUS_BAD_CONFIGURATION, "MIGO template ID 306 not found in template mapping table."},
          Config{350, STATUS_BAD_CONFIGURATION, "MIGO template ID 350 outside range"},
          Config{312, STATUS_SUCCESS, nullptr}}) {
        EXPECT_EQ(filter->PrepareSetConfiguration(&c.TemplateId, 4, nullptr, nullptr), c.Status) << c.TemplateId;
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
    EXPECT_EQ(filter->PrepareSetConfiguration(nullptr, 4, nullptr, nullptr), STATUS_BAD_CONFIGURATION);
    const ULONG short312 = 312;
    EXPECT_EQ(filter->PrepareSetConfiguration(&short312, 3, nullptr, nullptr), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(filter->TemplateId(), 312u);
    EXPECT_EQ(filter->EngineIndex(), 1u);

    IEvent *event = Trigger();
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    EXPECT_EQ(filter->Filter(&info, event), 0); // no engine for the channel yet
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{7, 100, "normal"}}, 1))));
    EXPECT_EQ(filter->Filter(&info, event), 1);
    EXPECT_EQ(m_Engine->EvaluateTemplateFilter(&m_Bus, event, 312, 12), 0);
    EXPECT_EQ(m_Engine->EvaluateTemplateFilter(&m_Bus, event, 350, 1), 0);
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{7, 100, "normal"}}, 0))));
    EXPECT_EQ(filter->Filter(&info, event), 0);
    Deliver(1012, AssembleMigo(TemplateFile(1012, Program({{7, 100, "normal"}}, 1))));
    SetTags({MIGO_DISABLE_TAG});
    EXPECT_EQ(filter->Filter(&info, event), 0);
    event->Release();
    // No template evaluation ran: no result event was thrown.
    EXPECT_TRUE(m_Bus.Throws().empty());
}

// ---- telemetry ---------------------------------------------------------------------------------

ULONG64 g_Now = 1000;
ULONG64 FakeMonotonic() { return g_Now; }
ULONG64 FakeFiletime() { return 5000 + g_Now; }

class TelemetryTest : public TemplateEngineTest {
protected:
    void SetUp() override
    {
        TemplateEngineTest::SetUp();
        g_Now = 1000;
        TemplateTelemetrySetClocksForTest(FakeMonotonic, FakeFiletime);
    }
    void TearDown() override
    {
        for (TemplateTelemetrySource *s : m_Handles) {
            m_Telemetry->UnregisterTemplateTelemetrySource(s);
        }
        TemplateTelemetrySetClocksForTest(nullptr, nullptr);
        TemplateEngineTest::TearDown();
    }
    TemplateTelemetrySource *Register(ULONG channel, ULONG templateId, ULONG kind)
    {
        TemplateTelemetrySource *handle = nullptr;
        EXPECT_EQ(m_Telemetry->RegisterTemplateTelemetrySource(channel, templateId, kind, &handle), STATUS_SUCCESS);
        m_Handles.push_back(handle);
        return handle;
    }
    // A report: the format-354 collection of the thrown event.
    IEvent *Report(ULONG reason = 1)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(
            m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
            STATUS_SUCCESS);
        IEvent *trigger = nullptr;
        EXPECT_EQ(
            populate->FastPopulate(TEMPLATE_EVENT_HEALTH_TRIGGER, &m_Bus, &trigger, ULONG{6621}, &reason, ULONG{0}),
            STATUS_SUCCESS);
        populate->Release();
        const size_t before = m_Bus.Throws().size();
        EXPECT_EQ(m_Telemetry->ProcessEvent(&m_Bus, trigger), STATUS_SUCCESS);
        trigger->Release();
        return m_Bus.Throws().size() > before ? m_Bus.Throws().back().Event : nullptr;
    }
    static IContextCollection *HealthOf(IEvent *report)
    {
        return *static_cast<IContextCollection *const *>(report->GetFieldData(6820));
    }
    // Element `label` of the type collections of a report, by template id.
    static std::map<ULONG, ULONG64> TypeValues(IEvent *report, USHORT label)
    {
        std::map<ULONG, ULONG64> out;
        IContextCollection *health = HealthOf(report);
        ULONG count = 0;
        EXPECT_EQ(health->GetElementCount(0, &count), STATUS_SUCCESS);
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT type{}, id{}, value{};
            EXPECT_EQ(health->GetElement(0, i, &type), STATUS_SUCCESS);
            EXPECT_EQ(type.Collection->GetElement(2, 0, &id), STATUS_SUCCESS);
            EXPECT_EQ(type.Collection->GetElement(label, 0, &value), STATUS_SUCCESS);
            out[id.UInt32] = value.Value;
        }
        return out;
    }
    std::vector<TemplateTelemetrySource *> m_Handles;
};

TEST_F(TelemetryTest, ReportsPerTriggerWithTheGapBetweenThem)
{
    // The engine registered its twelve channels; none had an update yet,
    // so nothing is reported.
    IEvent *report = Report();
    ASSERT_NE(report, nullptr);
    ULONG count = 7;
    ASSERT_EQ(HealthOf(report)->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(report->GetFieldData(6588), nullptr); // no earlier report
    EXPECT_EQ(Report(2), nullptr);                  // reason 2 reports nothing

    TemplateTelemetrySource *source = Register(2000, 900, 1);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2000, 5), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, true), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, false), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateMatch(source, 30, 4, 0), STATUS_SUCCESS); // no instance
    g_Now += 70000000;                                                             // 7 s
    report = Report();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(report->GetFieldData(6588)), 7u);
    EXPECT_EQ(TypeValues(report, 4)[900], 2u);  // evaluations
    EXPECT_EQ(TypeValues(report, 6)[900], 1u);  // positive
    EXPECT_EQ(TypeValues(report, 3)[900], 1u);  // timed
    EXPECT_EQ(TypeValues(report, 5)[900], 0u);  // matched instances
    EXPECT_EQ(TypeValues(report, 9)[900], 30u); // microseconds
    EXPECT_EQ(TypeValues(report, 1)[900], 5u);  // content version
    // The next report carries only what came in between.
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, true), STATUS_SUCCESS);
    g_Now += 20000000;
    report = Report();
    EXPECT_EQ(*static_cast<const ULONG64 *>(report->GetFieldData(6588)), 2u);
    EXPECT_EQ(TypeValues(report, 4)[900], 1u);
    EXPECT_EQ(TypeValues(report, 3)[900], 0u);
}

TEST_F(TelemetryTest, ContentVersionsOpenPeriodsAndOlderBlocksAreReportedOnce)
{
    TemplateTelemetrySource *source = Register(2001, 901, 1);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2001, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, false), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2001, 1), STATUS_SUCCESS); // same version: same block
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, false), STATUS_SUCCESS);
    g_Now += 10000000;
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2001, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(source, true), STATUS_SUCCESS);
    g_Now += 30000000;
    IEvent *report = Report();
    ASSERT_NE(report, nullptr);
    IContextCollection *health = HealthOf(report);
    ULONG count = 0;
    ASSERT_EQ(health->GetElementCount(0, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    std::vector<std::pair<ULONG64, ULONG64>> seen; // (version, evaluations)
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT type{}, version{}, evaluations{}, since{};
        ASSERT_EQ(health->GetElement(0, i, &type), STATUS_SUCCESS);
        ASSERT_EQ(type.Collection->GetElement(1, 0, &version), STATUS_SUCCESS);
        ASSERT_EQ(type.Collection->GetElement(4, 0, &evaluations), STATUS_SUCCESS);
        ASSERT_EQ(type.Collection->GetElement(8, 0, &since), STATUS_SUCCESS);
        seen.emplace_back(version.UInt32, evaluations.UInt32);
        // The first block's period start is unknown; the second's 3 s ago.
        EXPECT_EQ(since.UInt64, version.UInt32 == 1 ? 0u : 3u);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<ULONG64, ULONG64>>{{1, 2}, {2, 1}}));
    report = Report();
    EXPECT_EQ(TypeValues(report, 1).size(), 1u);
    EXPECT_EQ(TypeValues(report, 1)[901], 2u);
}

// The engine records an evaluation's matching instances from its execution
// context; the figures must be those of reading the encoded collection.
TEST_F(TelemetryTest, MatchListsRecordAsTheEncodedCollection)
{
    std::string text = "migo 1012\nengine 1\n";
    for (int i = 0; i < 4; ++i) {
        text += "scope " + std::to_string(100 + i) + " -\n";
    }
    text += "config 3\nregisters 2\nstack 1\nbehavior 1 0\nlist Finish:0\npublish 0 11:0\n";
    MigoComputeEngine engine(LoadMigo(text), MigoPublish);
    ASSERT_EQ(engine.Initialize(m_World.Context()), STATUS_SUCCESS);
    TemplateTelemetrySource *fromCollection = Register(2004, 904, 1);
    TemplateTelemetrySource *fromList = Register(2005, 905, 1);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(fromCollection, 2004, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(fromList, 2005, 1), STATUS_SUCCESS);
    // Random evaluations: ordinary matches of a few instances with up to
    // seven dispositions (past those a match keeps), NoActions and invalid ones.
    std::mt19937 random(55);
    // The last two kinds come only past the kept dispositions.
    auto disposition = [this](ULONG kind) {
        switch (kind) {
        case 0:
            return m_World.Disposition(kOtherDisposition);
        case 1:
            return m_World.Disposition(kInputFormat);
        case 2:
            return m_World.Make(MIGO_FORMAT_PARTIAL_RESULT, {{0, CcMakeElement(CcElementUInt8, 1)}});
        default:
            return m_World.Make(MIGO_FORMAT_INSTANCE_MATCHES,
                                {{0, CollectionWorld::U32(1)}, {1, CollectionWorld::U32(1)}});
        }
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        MigoExecutionContext execution(m_World.Context(), 312);
        execution.Set(1, &engine);
        MigoCallbackData data{MigoCallbackData::Template, &execution, nullptr};
        const int published = static_cast<int>(random() % 6);
        for (int m = 0; m < published; ++m) {
            std::vector<IContextCollection *> dispositions;
            const ULONG choice = random() % 8;
            if (choice == 0) {
                dispositions.push_back(m_World.Disposition(MIGO_FORMAT_NO_ACTION));
            } else if (choice != 1) { // 1: none, an invalid match
                const ULONG count = 1 + random() % 7;
                for (ULONG d = 0; d < count; ++d) {
                    dispositions.push_back(disposition(random() % (d < MIGO_KEPT_DISPOSITIONS ? 2 : 4)));
                }
            }
            const auto scope = static_cast<USHORT>(100 + random() % 4);
            ASSERT_EQ(MigoPublish(m_World.Match(1 + random() % 6, scope, dispositions), &data), STATUS_SUCCESS);
        }
        execution.Deconflict();
        IContextCollection *matches = nullptr;
        ASSERT_EQ(execution.EncodeMatches(&matches), STATUS_SUCCESS);
        const std::vector<MigoMatch> &normal = execution.EncodedNormal();
        ULONG count = 0;
        ASSERT_EQ(matches->GetElementCount(2, &count), STATUS_SUCCESS);
        ASSERT_EQ(normal.size(), count);
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT element{};
            ASSERT_EQ(matches->GetElement(2, i, &element), STATUS_SUCCESS);
            EXPECT_EQ(normal[i].Collection, element.Collection);
        }
        const ULONG64 elapsed = random() % 1000;
        EXPECT_EQ(m_Telemetry->RecordTemplateMatches(fromCollection, elapsed, matches), STATUS_SUCCESS);
        EXPECT_EQ(m_Telemetry->RecordTemplateMatchList(fromList, elapsed, normal.data(), count), STATUS_SUCCESS);
        matches->Release();
    }
    EXPECT_EQ(m_Telemetry->RecordTemplateMatchList(fromList, 1, nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Telemetry->RecordTemplateMatchList(fromList, 1, nullptr, 0), STATUS_SUCCESS);
    // The empty list's evaluation is the empty collection's.
    IContextCollection *none =
        m_World.Make(MIGO_FORMAT_INSTANCE_MATCHES, {{0, CollectionWorld::U32(312)}, {1, CollectionWorld::U32(1)}});
    EXPECT_EQ(m_Telemetry->RecordTemplateMatches(fromCollection, 1, none), STATUS_SUCCESS);
    IEvent *report = Report();
    ASSERT_NE(report, nullptr);
    // Every figure of the two types but their channel and template ids.
    std::map<ULONG, std::vector<std::string>> figures;
    IContextCollection *health = HealthOf(report);
    ULONG types = 0;
    ASSERT_EQ(health->GetElementCount(0, &types), STATUS_SUCCESS);
    for (ULONG t = 0; t < types; ++t) {
        CC_ELEMENT type{}, id{};
        ASSERT_EQ(health->GetElement(0, t, &type), STATUS_SUCCESS);
        ASSERT_EQ(type.Collection->GetElement(2, 0, &id), STATUS_SUCCESS);
        for (USHORT label = 3; label <= 14; ++label) {
            ULONG n = 0;
            ASSERT_EQ(type.Collection->GetElementCount(label, &n), STATUS_SUCCESS);
            for (ULONG i = 0; i < n; ++i) {
                CC_ELEMENT value{};
                ASSERT_EQ(type.Collection->GetElement(label, i, &value), STATUS_SUCCESS);
                std::string shown = std::to_string(label) + ":";
                if (label == 14) {
                    // An instance: id, matches, dispositions, overlapping.
                    for (USHORT field = 0; field < 4; ++field) {
                        ULONG k = 0;
                        ASSERT_EQ(value.Collection->GetElementCount(field, &k), STATUS_SUCCESS);
                        for (ULONG j = 0; j < k; ++j) {
                            CC_ELEMENT part{};
                            ASSERT_EQ(value.Collection->GetElement(field, j, &part), STATUS_SUCCESS);
                            shown += " " + std::to_string(part.Value);
                        }
                        shown += ";";
                    }
                } else if (label != 10) {
                    shown += std::to_string(value.Value);
                }
                figures[id.UInt32].push_back(shown);
            }
        }
    }
    ASSERT_EQ(figures.count(904), 1u);
    ASSERT_EQ(figures.count(905), 1u);
    EXPECT_FALSE(figures[904].empty());
    EXPECT_EQ(figures[904], figures[905]);
}

TEST_F(TelemetryTest, TheTenMostMatchedInstancesAreReported)
{
    TemplateTelemetrySource *source = Register(2002, 902, 1);
    TemplateTelemetrySource *hidden = Register(2003, 0, 2); // kind 2 without template id
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2002, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(hidden, 2003, 1), STATUS_SUCCESS);
    ASSERT_EQ(m_Telemetry->RecordTemplateEvaluation(hidden, true), STATUS_SUCCESS);
    // Instance i matched i times (1 to 12), in one matches collection each
    // time with instance 100 so that every one overlaps.
    MigoExecutionContext engine(m_World.Context(), 312);
    for (ULONG i = 1; i <= 12; ++i) {
        for (ULONG n = 0; n < i; ++n) {
            IContextCollection *single = m_World.Match(i, 100, {m_World.Disposition(kOtherDisposition)});
            IContextCollection *partner = m_World.Match(100 + i, 100, {m_World.Disposition(MIGO_FORMAT_NO_ACTION)});
            IContextCollection *matches =
                m_World.Make(MIGO_FORMAT_INSTANCE_MATCHES, {{0, CollectionWorld::U32(312)},
                                                            {1, CollectionWorld::U32(1)},
                                                            {2, CollectionWorld::Of(single)},
                                                            {2, CollectionWorld::Of(partner)}});
            ASSERT_EQ(m_Telemetry->RecordTemplateMatches(source, 1, matches), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(m_Telemetry->RecordTemplateMatches(source, 1, nullptr), STATUS_INVALID_PARAMETER);
    IEvent *report = Report();
    ASSERT_NE(report, nullptr);
    const auto versions = TypeValues(report, 1);
    EXPECT_EQ(versions.count(0), 0u); // the kind-2 source without template id
    ASSERT_EQ(versions.count(902), 1u);
    CC_ELEMENT type{};
    ASSERT_EQ(HealthOf(report)->GetElement(0, 0, &type), STATUS_SUCCESS);
    ULONG instances = 0;
    ASSERT_EQ(type.Collection->GetElementCount(14, &instances), STATUS_SUCCESS);
    ASSERT_EQ(instances, 10u);
    std::vector<std::pair<ULONG, ULONG>> order; // (instance, matches)
    for (ULONG i = 0; i < instances; ++i) {
        CC_ELEMENT instance{}, id{}, matchCount{}, disposition{}, overlapping{};
        ASSERT_EQ(type.Collection->GetElement(14, i, &instance), STATUS_SUCCESS);
        ASSERT_EQ(instance.Collection->GetElement(0, 0, &id), STATUS_SUCCESS);
        ASSERT_EQ(instance.Collection->GetElement(1, 0, &matchCount), STATUS_SUCCESS);
        ASSERT_EQ(instance.Collection->GetElement(2, 0, &disposition), STATUS_SUCCESS);
        ASSERT_EQ(instance.Collection->GetElement(3, 0, &overlapping), STATUS_SUCCESS);
        EXPECT_EQ(overlapping.UInt8, 1u);
        order.emplace_back(id.UInt32, matchCount.UInt32);
    }
    // Largest count first; equal counts by instance id.
    EXPECT_EQ(order.front(), (std::pair<ULONG, ULONG>{12, 12}));
    EXPECT_EQ(order[1], (std::pair<ULONG, ULONG>{112, 12}));
    CC_ELEMENT text{};
    ASSERT_EQ(type.Collection->GetElement(10, 0, &text), STATUS_SUCCESS);
    const UNICODE_STRING *list = ReferencedUnicodeString::GetString(text.String);
    const std::u16string overlapping(list->Buffer, list->Length / 2);
    // All 24 instances overlap, so the text names every one of them.
    EXPECT_EQ(std::count(overlapping.begin(), overlapping.end(), u','), 23);
    EXPECT_EQ(overlapping.substr(0, 7), u"12,112,");
    CC_ELEMENT matched{};
    ASSERT_EQ(type.Collection->GetElement(5, 0, &matched), STATUS_SUCCESS);
    EXPECT_EQ(matched.UInt32, 2u * 78u);
}

TEST_F(TelemetryTest, MetricEventsRaiseCountersAndRefuseOtherValues)
{
    TemplateTelemetrySource *source = Register(2004, 904, 1);
    ASSERT_EQ(m_Telemetry->ReportChannelUpdate(source, 2004, 1), STATUS_SUCCESS);
    auto send = [&](ULONG templateId, ULONG metric) {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(
            m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
            STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(TEMPLATE_EVENT_METRICS, &m_Bus, &event, ULONG{4372}, &templateId, ULONG{7053},
                                         &metric, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        const NTSTATUS status = m_Telemetry->ProcessEvent(&m_Bus, event);
        event->Release();
        return status;
    };
    EXPECT_EQ(send(904, 1), STATUS_SUCCESS);
    EXPECT_EQ(send(904, 3), STATUS_SUCCESS);
    EXPECT_EQ(send(904, 3), STATUS_SUCCESS);
    EXPECT_EQ(send(904, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(send(904, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(send(905, 1), STATUS_NOT_FOUND);
    IEvent *report = Report();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(TypeValues(report, 11)[904], 1u);
    EXPECT_EQ(TypeValues(report, 12)[904], 0u);
    EXPECT_EQ(TypeValues(report, 13)[904], 2u);
    // The disabling tag: recordings and events are ignored.
    ITagCollection *tags = nullptr;
    const ULONG64 tag = TEMPLATE_TELEMETRY_DISABLE_TAG;
    ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, 1, &tags), STATUS_SUCCESS);
    m_Telemetry->OnSystemTagsChanged(tags);
    tags->Release();
    EXPECT_FALSE(m_Telemetry->Enabled());
    EXPECT_EQ(send(904, 1), STATUS_SUCCESS);
    EXPECT_EQ(Report(), nullptr);
}

// A filter behaviour judges the trigger by a field of its collection (here
// the first field, 5023, equal to 11; a selector names an event's field by
// its field id): the answer of the filter that sits before the engine on a
// route.
TEST_F(TemplateEngineTest, FilterBehavioursJudgeTheTriggersFields)
{
    Create(CLID_MigoTemplateFilter, &m_FilterObject);
    auto *filter = dynamic_cast<MigoTemplateFilter *>(m_FilterObject);
    ASSERT_NE(filter, nullptr);
    const ULONG templateId = 312;
    ASSERT_EQ(filter->PrepareSetConfiguration(&templateId, 4, nullptr, nullptr), STATUS_SUCCESS);
    const std::string format = std::to_string(kTriggerFormat);
    Deliver(1012, AssembleMigo("migo 1012\nengine 2\nscope 100 0\nbbid 0 " + format + " 1\nbbid 1 " + format +
                               " 2\ntrigger 1536 1\nconfig 5\nregisters 4\nstack 4\nbehavior 1 0\nbehavior 2 1\n"
                               "list ConstructCC:0 ConstructCC:1 Publish:0 Finish:0\nlist IfElse:0\n"
                               "list ConstructCC:2 Publish:1 Finish:0\nlist Finish:0\nifelse 0 2 3\n"
                               "condition 0 9:x9f1300000000 3:11\nconstruct 200 2 0=2:1\n"
                               "construct 172 1 0=2:7 1=2:1 2=2:100 3=8:2\nconstruct 179 1 0=0:1\n"
                               "publish 0 8:1\npublish 0 8:1\n"));
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    struct Row {
        const char *Name;
        bool WithFirst;
        ULONG64 First;
        UCHAR Answer;
    };
    TraceCapture trace;
    for (const Row &row :
         {Row{"the judged value", true, 11, 1}, Row{"another value", true, 12, 0}, Row{"no such field", false, 0, 0}}) {
        SCOPED_TRACE(row.Name);
        IEvent *event = Trigger(row.WithFirst, row.First);
        EXPECT_EQ(filter->Filter(&info, event), row.Answer) << trace.Text();
        event->Release();
    }
}

// ConfigZero's result filter, its blocks as ConfigZero writes them (from
// "data migomatched_field" to its filter line), compiled beside this test's
// manifest and configured from the compiled record, over the engine's own
// results: only a result with a normal match passes; one whose matches were
// all silenced, one of a template that published nothing and one of an
// unresolved template stay in the sensor.
TEST_F(TemplateEngineTest, OnlyResultsWithANormalMatchPassTheResultFilter)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    const std::string zero((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string last = "filter migomatched MessageFilter config migomatched_config\n";
    const size_t first = zero.find("data migomatched_field");
    const size_t end = zero.find(last);
    ASSERT_NE(first, std::string::npos) << "no result filter in ConfigZero";
    ASSERT_NE(end, std::string::npos);
    std::string source = kSource;
    const std::string classes = "class 0x4000499 }";
    source.replace(source.find(classes), classes.size(), "class 0x4000499 class MessageFilter }");
    source += zero.substr(first, end + last.size() - first);
    CompiledConfiguration compiled(source);
    ASSERT_TRUE(compiled.Ok()) << compiled.Error();
    const SubConfig *sub = compiled.Sub();
    const ComponentEntry *entry = nullptr;
    for (USHORT i = 0; i < sub->FilterCount; ++i) {
        if (sub->Filters[i].ClassId == CLID_MessageFilter) {
            entry = &sub->Filters[i];
        }
    }
    ASSERT_NE(entry, nullptr);
    auto *filter = new (QvNonPaged, QV_TAG_OBJECT) MessageFilter(m_World.Context());
    const auto *blob = static_cast<const UCHAR *>(compiled.Blob());
    const MfBounds bounds{blob, blob + compiled.Size()};
    ASSERT_EQ(filter->Configure(entry->Configuration, entry->ConfigurationSize, bounds, false), STATUS_SUCCESS);
    struct Row {
        const char *Name;
        std::vector<Published> Matches;
        ULONG TemplateId;
        UCHAR Passes;
    };
    const std::vector<Row> rows = {
        {"a normal match", {{7, 101, "normal"}}, 312, 1},
        {"a NoAction silences the match", {{7, 101, "normal"}, {8, 100, "noaction"}}, 312, 0},
        {"nothing published", {}, 312, 0},
        {"an unresolved template", {{7, 101, "normal"}}, 350, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Deliver(1012, AssembleMigo(TemplateFile(1012, Program(row.Matches))));
        IEvent *result = Evaluate(row.TemplateId);
        ASSERT_NE(result, nullptr);
        ASSERT_NE(MatchesOf(result), nullptr);
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        EXPECT_EQ(static_cast<IEventFilter *>(filter)->Filter(&info, result), row.Passes);
    }
    static_cast<IEventFilter *>(filter)->Release();
}

// ConfigZero's template-result enhancer and the bounding manager's own
// record whose id list holds its element selectors, their blocks as
// ConfigZero writes them, over the engine's own results: a result with a
// normal match leaves with its template id and that match's instance id,
// one whose match was silenced with the template id only.
TEST_F(TemplateEngineTest, ConfigZerosResultEnhancerLiftsTheTemplateAndItsFirstInstance)
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    const std::string zero((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto blocks = [&](const std::string &from, const std::string &last) {
        const size_t first = zero.find("\n" + from);
        const size_t end = zero.find("\n" + last);
        return first == std::string::npos || end == std::string::npos
                   ? std::string()
                   : zero.substr(first + 1, end + last.size() - first);
    };
    const std::string bounding = blocks("data bm_config {", "early BoundingManager config bm_config\n");
    const std::string enhancer =
        blocks("data migoresult_selectors", "receiver migoresult SMEnhancer config migoresult_config\n");
    ASSERT_FALSE(bounding.empty()) << "no bounding record in ConfigZero";
    ASSERT_FALSE(enhancer.empty()) << "no template-result enhancer in ConfigZero";
    std::string source = kSource;
    const std::string classes = "class 0x4000499 }";
    source.replace(source.find(classes), classes.size(), "class 0x4000499 class BoundingManager class SMEnhancer }");
    CompiledConfiguration compiled(source + bounding + enhancer);
    ASSERT_TRUE(compiled.Ok()) << compiled.Error();
    const SubConfig *sub = compiled.Sub();
    const ComponentEntry *record = nullptr;
    for (USHORT i = 0; i < sub->EarlyComponentCount; ++i) {
        if (sub->EarlyComponents[i].ClassId == CLID_BoundingManager) {
            record = &sub->EarlyComponents[i];
        }
    }
    const ComponentEntry *entry = compiled.Receiver(CLID_SMEnhancer);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(entry, nullptr);
    TraceCapture trace;
    IBoundingManager *managerView = nullptr;
    ASSERT_EQ(
        m_World.Program().Create(CLID_BoundingManager, IID_IBoundingManager, reinterpret_cast<void **>(&managerView)),
        STATUS_SUCCESS);
    RefHolder<IBoundingManager> manager(managerView);
    auto *configurable = static_cast<BoundingManager *>(managerView);
    ASSERT_EQ(configurable->PrepareSetConfiguration(record->Configuration, record->ConfigurationSize, m_World.Context(),
                                                    &m_Bus),
              STATUS_SUCCESS)
        << trace.Text();
    configurable->CommitSetConfiguration(nullptr, 0, nullptr);
    IEventReceiver *receiver = nullptr;
    ASSERT_EQ(m_World.Program().Create(CLID_SMEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&receiver)),
              STATUS_SUCCESS);
    RefHolder<IEventReceiver> holder(receiver);
    auto *smEnhancer = static_cast<SMEnhancer *>(static_cast<EnhancerBase *>(receiver));
    ASSERT_EQ(smEnhancer->SetConfiguration(entry->Configuration, entry->ConfigurationSize), STATUS_SUCCESS);
    struct Row {
        const char *Name;
        std::vector<Published> Matches;
        bool WithInstance;
    };
    const std::vector<Row> rows = {
        {"a normal match", {{7, 101, "normal"}, {9, 102, "normal"}}, true},
        {"a silenced match", {{7, 101, "normal"}, {8, 100, "noaction"}}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        Deliver(1012, AssembleMigo(TemplateFile(1012, Program(row.Matches))));
        IEvent *result = Evaluate(312);
        ASSERT_NE(result, nullptr);
        const Ids normal = InstancesAt(MatchesOf(result), 2);
        EXPECT_EQ(smEnhancer->Enhance(&m_Bus, result), STATUS_SUCCESS) << trace.Text();
        const auto *templateId = static_cast<const ULONG *>(result->GetFieldData(4372));
        ASSERT_NE(templateId, nullptr) << trace.Text();
        EXPECT_EQ(*templateId, 312u);
        const auto *instance = static_cast<const ULONG *>(result->GetFieldData(744));
        ASSERT_EQ(instance != nullptr, row.WithInstance);
        if (instance != nullptr) {
            ASSERT_FALSE(normal.empty());
            EXPECT_EQ(*instance, normal.front());
        }
    }
}
} // namespace

namespace {

Bytes ReadPack(const std::string &name)
{
    std::ifstream in(std::string(QV_CONTENT_PACK) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manifest of ConfigZero (its field, common and event lines) with the
// engine as its one receiver: the pack's templates judge events of the real
// formats.
std::string ConfigZeroManifestSource()
{
    std::string text = R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x40004E1 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver engine 0x40004E1
    )";
    text += qv::testing::ManifestLinesOf(QV_CONFIGZERO_SOURCE);
    return text + "route ProcessExecuted { node never { no { now engine } } }\n";
}

class PackKindsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_TRUE(m_World.Ready());
        m_Bus.SetContext(m_World.Context());
        // The event formats as the bus's registrar makes them, every label
        // optional: the events below set only the field judged.
        IContextCollectionFormatFactory *factory = nullptr;
        ASSERT_EQ(GetContextCollectionFormatFactory(m_World.Context(), &factory), STATUS_SUCCESS);
        for (ULONG index = 0; index < m_Bus.GetEventCount(); ++index) {
            EventTypeDescriptor descriptor{};
            ASSERT_EQ(m_Bus.GetEventFieldDataByIndex(index, &descriptor), STATUS_SUCCESS);
            std::vector<CcLabelConfig> labels;
            for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
                FieldDescriptor field{};
                ASSERT_EQ(descriptor.GetFieldDescriptorAt(i, &field), STATUS_SUCCESS);
                const MANIFEST_FIELD_ENTRY *entry = m_Bus.GetFieldData(field.FieldId);
                labels.push_back(CcEventLabelOfField(field.FieldId, field.Flags | EVENT_FIELD_OPTIONAL,
                                                     entry != nullptr ? entry->Type : 0));
            }
            if (!labels.empty()) {
                const CcFormatConfig format{CcEventFormatId(descriptor.GetEventId()),
                                            static_cast<USHORT>(labels.size()), labels.data()};
                ASSERT_EQ(factory->AddEventFormat(&format), STATUS_SUCCESS);
            }
        }
        factory->Release();
        for (ULONG classId : {CLID_SystemTagActor, CLID_ChannelManager, CLID_MigoTemplateEngine}) {
            IObject *object = nullptr;
            ASSERT_EQ(m_World.Program().Create(classId, IID_IObject, reinterpret_cast<void **>(&object)),
                      STATUS_SUCCESS);
            m_Objects.push_back(object);
        }
        m_Engine = dynamic_cast<MigoTemplateEngine *>(m_Objects.back());
        ASSERT_NE(m_Engine, nullptr);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        for (auto it = m_Objects.rbegin(); it != m_Objects.rend(); ++it) {
            (*it)->Release();
        }
    }
    IEvent *Event(ULONG eventId, USHORT field, const std::u16string &text, USHORT number)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(
            m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
            STATUS_SUCCESS);
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                              reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()))};
        IEvent *event = nullptr;
        EXPECT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(field, text.empty() ? static_cast<const void *>(&number) : &string),
                  STATUS_SUCCESS);
        // Only the judged field: the others of the kind stay unset.
        EXPECT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    ChannelRoot m_Root;
    CompiledConfiguration m_Config{ConfigZeroManifestSource()};
    CollectionWorld m_World{{CLID_PopulateEvent, CLID_TagSet, CLID_SystemTagActor, CLID_ChannelManager,
                             CLID_MigoTemplateEngine, CLID_TemplateTelemetryActor}};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    std::vector<IObject *> m_Objects;
    MigoTemplateEngine *m_Engine = nullptr;
};

// Each kind's template of the pack, from its channel file alone: the filter
// behaviour takes an event whose string field holds "sarnel-judged" (the
// network's: port 28479) and no other, and the template behaviour gives the
// taken one a normal match of the kind's instance.
TEST_F(PackKindsTest, EachKindsTemplateJudgesItsMarkedEvents)
{
    struct Row {
        const char *Kind;
        ULONG Channel;
        ULONG TemplateId;
        ULONG EngineIndex;
        ULONG EventId;
        USHORT Field;
        std::u16string Marked;
        std::u16string Other;
        USHORT MarkedNumber;
        USHORT OtherNumber;
        ULONG Instance;
    };
    const std::vector<Row> rows = {
        {"process start", 1006, 305, 0, EVENT_PROCESS_EXECUTED, FIELD_COMMAND_LINE, u"sh -c echo sarnel-judged",
         u"sh -c echo", 0, 0, 0x4A305},
        {"file operation", 1073, 322, 10, EVENT_FILE_CREATE_INFO, FIELD_CONFIGURATION_NAME, u"/tmp/sarnel-judged-1",
         u"/tmp/other", 0, 0, 0x4A322},
        {"network connect", 1028, 324, 5, EVENT_NETWORK_CONNECT_IP4, FIELD_NET_REMOTE_PORT, u"", u"", 28479, 28480,
         0x4A324},
        {"DNS query", 1026, 326, 4, EVENT_DNS_QUERY_INFO, FIELD_DOMAIN_NAME, u"sarnel-judged.example", u"example.org",
         0, 0, 0x4A326},
        {"module load", 1025, 330, 3, EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE, FIELD_MODULE_NAME, u"sarnel-judged", u"ext4",
         0, 0, 0x4A330},
        {"shared object", 1033, 331, 8, EVENT_SHARED_OBJECT_LOAD, FIELD_CONFIGURATION_NAME, u"/tmp/libsarnel-judged.so",
         u"/usr/lib/libc.so.6", 0, 0, 0x4A331},
        {"logon", 1032, 332, 7, EVENT_USER_LOGON, FIELD_USER_NAME, u"sarnel-judged", u"root", 0, 0, 0x4A332},
        {"container", 1031, 333, 6, EVENT_CONTAINER_STARTED, FIELD_CGROUP_PATH, u"/sys/fs/cgroup/sarnel-judged",
         u"/sys/fs/cgroup/other", 0, 0, 0x4A333},
        // The watcher's pods share the containers' template, by their name.
        {"watcher's pod", 1031, 333, 6, EVENT_K8S_POD_INFO, FIELD_K8S_POD_NAME, u"sarnel-judged-web", u"web-1", 0, 0,
         0x4A333},
        {"file integrity", 1065, 346, 9, EVENT_FIM_HELPER_EVENT, FIELD_FIM_OBJECT_NAME, u"/etc/sarnel-judged",
         u"/etc/passwd", 0, 0, 0x4A346},
        {"script", 1082, 349, 11, EVENT_SCRIPT_CONTENT_REPORT, FIELD_SCRIPT_CONTENT, u"echo sarnel-judged",
         u"echo hello", 0, 0, 0x4A349},
    };
    TraceCapture trace;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Kind);
        const Bytes file = ReadPack("C-0000" + std::to_string(row.Channel) + "-00000000-00000001.sys");
        ASSERT_FALSE(file.empty()) << QV_CONTENT_PACK;
        ASSERT_EQ(m_Engine->OnChannelData(&m_Bus, row.Channel, file.data(), file.size()), STATUS_SUCCESS)
            << trace.Text();
        IEvent *other = Event(row.EventId, row.Field, row.Other, row.OtherNumber);
        EXPECT_EQ(m_Engine->EvaluateTemplateFilter(&m_Bus, other, row.TemplateId, row.EngineIndex), 0);
        other->Release();
        IEvent *marked = Event(row.EventId, row.Field, row.Marked, row.MarkedNumber);
        EXPECT_EQ(m_Engine->EvaluateTemplateFilter(&m_Bus, marked, row.TemplateId, row.EngineIndex), 1) << trace.Text();
        const size_t before = m_Bus.Throws().size();
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Engine->HandleEvent(&info, marked, row.TemplateId);
        marked->Release();
        ASSERT_EQ(m_Bus.Throws().size(), before + 1);
        IEvent *result = m_Bus.Throws().back().Event;
        EXPECT_EQ(*static_cast<const ULONG *>(result->GetFieldData(4)), 0u);
        const auto *matches = static_cast<IContextCollection *const *>(result->GetFieldData(4331));
        ASSERT_NE(matches, nullptr);
        EXPECT_EQ(InstancesAt(*matches, 2), Ids{row.Instance});
    }
    EXPECT_FALSE(trace.Contains("Runtime error")) << trace.Text();
}

// The content pack's files as the stand-in offers them: the template keeps
// its NoAction and silences the cancel and its target; the allowlisting
// behaviour answers the process-start key.
TEST_F(TemplateEngineTest, ThePackLoadsAndDeconflicts)
{
    const Bytes migo = ReadPack("C-00001012-00000000-00000001.sys");
    ASSERT_FALSE(migo.empty()) << QV_CONTENT_PACK;
    m_Engine->OnChannelData(&m_Bus, 1012, migo.data(), migo.size());
    IEvent *result = Evaluate(312);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(StatusOf(result), 0u);
    EXPECT_TRUE(InstancesAt(MatchesOf(result), 2).empty());
    EXPECT_EQ(InstancesAt(MatchesOf(result), 3), Ids{8});
    EXPECT_EQ(InstancesAt(MatchesOf(result), 5), (Ids{9, 7}));

    const Bytes allow = ReadPack("C-00000125-00000000-00000001.sys");
    DarozazozuConfigObject *config = nullptr;
    ASSERT_EQ(LoadDarozazozuChannelFile(allow.data(), allow.size(), 6, &config), STATUS_SUCCESS);
    const DarozazozuBehaviorKey key{1, 0x930, 1};
    ULONG behavior = 0;
    EXPECT_EQ(config->FindBehavior(&key, &behavior), STATUS_SUCCESS);
    EXPECT_EQ(behavior, 1u);
    config->ReleaseConfig();
}

} // namespace
