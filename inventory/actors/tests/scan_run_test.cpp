// One scan against an owner whose answers each case sets: the result code
// the store gets, the batch trigger thrown, the error reports; a real
// assembled ruleset synchronised into a fake store; a disabled owner doing
// nothing at all.

#include "inventory/actors/scan_run.h"

#include <gtest/gtest.h>

#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "inventory/actors/tests/actor_test_support.h"
#include "inventory/collectors/collector_factory.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/interpreter/tests/ruleset_test_support.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/ruleset_source.h"

#include <fstream>
#include <sstream>

namespace VCI {
namespace {

using namespace qv::testing;
using testing::FakeOwner;
using testing::FakeStores;

constexpr const char *kTriggerSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    field 2370 BatchType                     type 3      wire 0
    field 4642 InventorySource               type 3      wire 0
    event 0x31000640 GlintwardEntityBatchTrigger { BatchType InventorySource }
    receiver sink 0x3F9
    route GlintwardEntityBatchTrigger { node never { no { now sink } } }
)";

IEventBus *g_Bus = nullptr;

NTSTATUS TestBus(ComponentContext *, ULONG, void **object)
{
    if (g_Bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    g_Bus->AddRef();
    *object = g_Bus;
    return STATUS_SUCCESS;
}

// The recording bus with the stop state a run asks for.
class ScanBus final : public RecordingBus, public IEventBusStopState {
public:
    explicit ScanBus(const EventInfoManifest *manifest) : RecordingBus(manifest)
    {
        QvInitializeEvent(&m_Stop, TRUE, FALSE);
    }
    ~ScanBus() { QvDestroyEvent(&m_Stop); }
    ULONG AddRef() override { return RecordingBus::AddRef(); }
    ULONG Release() override { return RecordingBus::Release(); }
    ULONG GetRefCount() override { return RecordingBus::GetRefCount(); }
    ComponentContext *GetContext() override { return RecordingBus::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        return RecordingBus::QueryInterface(interfaceId, object);
    }
    void GetStopEvent(QV_EVENT **event) override { *event = &m_Stop; }
    BOOLEAN IsStopSignalled() override { return QvIsEventSet(&m_Stop); }

private:
    QV_EVENT m_Stop;
};

class NoProbes final : public ICollectorFactory {
public:
    std::unique_ptr<IProbe> CreateProbe(USHORT, LogStream &) override { return nullptr; }
    std::unique_ptr<IObjectPropertyReader> CreatePropertyReader(USHORT, ULONG, LogStream &) override { return nullptr; }
};

class ScanRunTest : public ::testing::Test {
protected:
    ScanRunTest()
        : m_Program((InitializeContextCollections(),
                     std::vector<ULONG>{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory,
                                        CLID_CcPopulateCollection, CLID_VciEntityKinds}))
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(TestBus);
        m_Services.Stores = &m_Stores;
        m_Services.Collectors = &m_Probes;
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
    }

    // The batch types of the triggers thrown for source 1.
    std::vector<ULONG> Triggers()
    {
        std::vector<ULONG> types;
        for (const auto &thrown : m_Bus.Throws()) {
            EXPECT_EQ(thrown.Event->GetEventId(), static_cast<ULONG>(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER));
            const auto *type = static_cast<const ULONG *>(thrown.Event->GetFieldData(FIELD_BATCH_TYPE));
            const auto *source = static_cast<const ULONG *>(thrown.Event->GetFieldData(FIELD_INVENTORY_SOURCE));
            EXPECT_NE(source, nullptr);
            if (type != nullptr && source != nullptr && *source == 1) {
                types.push_back(*type);
            }
        }
        return types;
    }

    void Scan()
    {
        ScanManager manager(&m_Owner, nullptr, 1, VCI_CHANNEL_SCAN_INTERVAL_MS, m_Services);
        RunInventoryScan(manager);
    }

    CompiledConfiguration m_Config{kTriggerSource};
    ProgramContext m_Program;
    ScanBus m_Bus{m_Config.Manifest()};
    RecordingErrorManager m_Errors;
    FakeStores m_Stores;
    NoProbes m_Probes;
    FakeOwner m_Owner;
    ScanServices m_Services;
};

TEST_F(ScanRunTest, FailuresRecordTheirCodeAndThrowAScanFailure)
{
    struct Case {
        const char *Name;
        NTSTATUS OwnerStatus;
        bool Present;
        std::string Ruleset; // assembled when not empty, else raw bytes "xyz"
        ULONG Code;
        ULONG Location; // error report, 0 for none
        const char *Line;
    };
    const Case cases[] = {
        {"ruleset changed", STATUS_DIGEST_MISMATCH, false, "", 10, 449, "Ruleset file changed, source 1"},
        {"no channel file", STATUS_NO_DATA_DETECTED, false, "", 2, 0, "Failed to get channel file, source 1"},
        {"owner failed", STATUS_ACCESS_DENIED, false, "", 11, 0, "Failed to load ruleset data, source 1"},
        {"no image", STATUS_SUCCESS, false, "", 11, 494, nullptr},
        {"unreadable image", STATUS_SUCCESS, true, "", 3, 527, "Failed to load ruleset, source 1"},
        // Opcode 66 is not registered at feature level 8.
        {"opcode 66", STATUS_SUCCESS, true, "code\n  bytes 42000000\n", 9, 0,
         "Interpreter Run failed, feature level 8, source 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Stores = FakeStores();
        m_Bus.ReleaseThrown();
        m_Owner.Status = c.OwnerStatus;
        m_Owner.Present = c.Present;
        if (c.Ruleset.empty()) {
            m_Owner.Image = {'x', 'y', 'z'};
        } else {
            m_Owner.Image = Assemble(c.Ruleset);
        }
        const size_t reports = m_Errors.Reports().size();
        TraceCapture trace;
        Scan();
        EXPECT_EQ(m_Stores.Of(1).Results, std::vector<ULONG>{c.Code});
        EXPECT_EQ(m_Stores.Of(1).Unlocked, 0);
        EXPECT_EQ(m_Stores.Opened, 0);
        EXPECT_EQ(Triggers(), std::vector<ULONG>{4});
        if (c.Line != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Line)) << trace.Text();
        }
        if (c.Location != 0) {
            ASSERT_EQ(m_Errors.Reports().size(), reports + 1);
            const auto &report = m_Errors.Reports().back();
            EXPECT_EQ(report.Facility, 0x4BFu);
            EXPECT_EQ(report.File, 0u);
            EXPECT_EQ(report.Line, c.Location);
        } else {
            EXPECT_EQ(m_Errors.Reports().size(), reports);
        }
    }
    // The changed ruleset's report carries -1 for a missing image.
    for (const auto &report : m_Errors.Reports()) {
        if (report.Line == 449) {
            EXPECT_EQ(report.Status, STATUS_VCI_RULESET_CHANGED_REPORT);
            EXPECT_EQ(report.Parameters[1], static_cast<ULONG64>(-1));
        }
    }
}

TEST_F(ScanRunTest, DisabledOwnerIsLeftAlone)
{
    m_Owner.Enabled = false;
    TraceCapture trace;
    Scan();
    EXPECT_EQ(m_Owner.Asked, 0);
    EXPECT_TRUE(m_Stores.Of(1).Results.empty());
    EXPECT_TRUE(m_Bus.Throws().empty());
    EXPECT_EQ(trace.Text(), "");
}

TEST_F(ScanRunTest, RulesetEntitiesReachTheStoreAndOneTriggerAnnouncesThem)
{
    m_Owner.Image = Assemble("code\n  StartEntity 5 7\n  FinishEntity\n  StartEntity 6 8\n  FinishEntity\n");
    m_Owner.Version = 42;
    Scan();
    FakeStores::Store &store = m_Stores.Of(1);
    EXPECT_EQ(store.Results, std::vector<ULONG>{0});
    EXPECT_EQ(store.RulesetNumber, 42u);
    EXPECT_EQ(store.Entities.size(), 2u);
    EXPECT_EQ(store.Unlocked, 0);
    EXPECT_EQ(Triggers(), std::vector<ULONG>{1}); // first synchronisation: full

    // The same again changes nothing: the trigger carries 4.
    m_Bus.ReleaseThrown();
    Scan();
    EXPECT_EQ(store.Results, (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(Triggers(), std::vector<ULONG>{4});
}

TEST_F(ScanRunTest, AFailedTriggerAfterASuccessfulRunIsReported)
{
    m_Owner.Image = Assemble("code\n  StartEntity 5 7\n  FinishEntity\n");
    // A bus whose context cannot make events: both triggers fail.
    ScanBus orphan(m_Config.Manifest());
    g_Bus = &orphan;
    TraceCapture trace;
    Scan();
    g_Bus = static_cast<RecordingBus *>(&m_Bus);
    EXPECT_EQ(m_Stores.Of(1).Results, (std::vector<ULONG>{0, 0}));
    EXPECT_TRUE(trace.Contains("Failed to throw a BatchTrigger event for source 1")) << trace.Text();
    EXPECT_TRUE(trace.Contains("SendEntityBatchTrigger failed, source 1")) << trace.Text();
}

TEST_F(ScanRunTest, NoBusNoScan)
{
    g_Bus = nullptr;
    TraceCapture trace;
    Scan();
    EXPECT_EQ(m_Owner.Asked, 0);
    EXPECT_TRUE(trace.Contains("Failed to get EventBus instance.")) << trace.Text();
}

// The ruleset the stand-in serves, run on this host: the users of
// /etc/passwd as text, dpkg-query's package list as a command entity and
// the entities of the fixed command probes.
TEST_F(ScanRunTest, DemonstrationRulesetCollectsUsersAndPackages)
{
    if (!testing::HasSeccomp()) {
        GTEST_SKIP() << "the kernel has no seccomp";
    }
    if (access("/usr/bin/dpkg-query", X_OK) != 0) {
        GTEST_SKIP() << "no dpkg-query on this host";
    }
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/sim/content/pack/inventory-demo.rasm");
    std::stringstream source;
    source << in.rdbuf();
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(qvsim::AssembleRuleset(source.str(), &file, &error)) << error;
    m_Owner.Image = file;

    testing::ProbeBench bench;
    CollectorFactory factory(bench.Environment);
    m_Services.Collectors = &factory;
    Scan();
    FakeStores::Store &store = m_Stores.Of(1);
    EXPECT_EQ(store.Results, std::vector<ULONG>{0});
    ASSERT_EQ(store.Entities.count(1), 1u);
    ASSERT_EQ(store.Entities.count(2), 1u);
    std::ostringstream users;
    store.Entities.at(1)->WriteJson(users);
    EXPECT_STREQ(store.Entities.at(1)->GetName(), "TextEntities");
    EXPECT_NE(users.str().find("\"root\""), std::string::npos) << users.str() << store.Log;
    std::ostringstream packages;
    store.Entities.at(2)->WriteJson(packages);
    EXPECT_STREQ(store.Entities.at(2)->GetName(), "GenericCommandEntities");
    EXPECT_NE(packages.str().find("dpkg-query"), std::string::npos) << packages.str();
    EXPECT_NE(packages.str().find("\"ExitCode\": { \"value\": 0 }"), std::string::npos) << packages.str();
    // Each fixed command probe gives its entity: records collected from its
    // program, or, where this host lacks the program (modprobe, a booted
    // systemd, the installed zip inspector or its archive), the failure
    // record naming the probe's use case in the scan's log.
    const struct {
        LONG Entity;
        const char *Name;
        const char *UseCase;
    } fixed[] = {
        {3, "ModuleEntities", "modprobe-n-v"},
        {4, "SshdEntities", "sshd"},
        {5, "SystemdUnitPropertyEntities", "systemctl"},
        {6, "ZipFileEntities", "sarnel-zip-inspect"},
    };
    for (const auto &probe : fixed) {
        SCOPED_TRACE(probe.Name);
        ASSERT_EQ(store.Entities.count(probe.Entity), 1u);
        EXPECT_STREQ(store.Entities.at(probe.Entity)->GetName(), probe.Name);
        std::ostringstream json;
        store.Entities.at(probe.Entity)->WriteJson(json);
        const bool collected = json.str().find("\"COMPLETE\"") != std::string::npos;
        const bool failed = store.Log.find(std::string("PathDetails=") + probe.UseCase) != std::string::npos;
        EXPECT_TRUE(collected || failed) << json.str() << store.Log;
    }
    EXPECT_EQ(Triggers(), std::vector<ULONG>{1});
}

} // namespace
} // namespace VCI
