// The host migration actor and its config-state reporter with a recording
// bus, a work queue whose ticks the test runs, the real settings store and
// registry in a temporary root, and the restart and containment answers of
// the sensor replaced.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/migration/host_migration_actor.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000466 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver migration 0x4000466
    field 4    Status                   type 3      wire 0
    field 15   ConfigurationName        type 0x2006 wire 2
    field 47   RequestorId              type 3      wire 0
    field 352  ChannelId                type 3      wire 0
    field 353  ChannelVersion           type 3      wire 0
    field 435  SetSystemTags            type 0x8817 wire 1
    field 436  ClearSystemTags          type 0x8817 wire 1
    field 503  ConfigBuild              type 0x2006 wire 2
    field 600  RequestId                type 0x400F wire 2
    field 3291 TargetCustomerId         type 0x400F wire 2
    field 5787 HostMigrationId          type 0x2006 wire 2
    field 5788 TargetAgentId            type 0x400F wire 2
    field 5817 HostMigrationConfigState type 0x400  wire 2
    event 0x348000AA ConfigurationLoaded { ConfigBuild optional }
    event 0x318001D1 ChannelVersionRequired { ChannelId }
    event 0x31800220 SensorHeartbeat { }
    event 0x31800CBB HostMigrationRequest {
        HostMigrationId optional TargetCustomerId optional TargetAgentId optional RequestId optional
    }
    event 0x31800CBC HostMigrationCancel { HostMigrationId RequestId optional }
    event 0x30800CBD HostMigrationCompleted { HostMigrationId RequestId optional }
    event 0x31800CBE HostMigrationCompleteReceived { HostMigrationId RequestId optional }
    event 0x30800CBF HostMigrationError { HostMigrationId RequestId optional Status }
    event 0x31000CC0 HostMigrationManifestDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x30800CC1 HostMigrationConfigStateUpdate { HostMigrationId HostMigrationConfigState }
    event 0x31800CC2 HostMigrationSystemTagUpdate {
        HostMigrationId SetSystemTags optional ClearSystemTags optional
    }
    event 0x30800D06 HostMigrationStart { HostMigrationId }
    event 0x30800D07 HostMigrationEnd { HostMigrationId }
    event 0x30800D2C HostMigrationChannelDataProcessingComplete { HostMigrationId ChannelId ChannelVersion }
    route SensorHeartbeat { node never { no { now migration } } }
)";

// A work queue with one item whose runs the test makes: each Tick is one
// second of the reporter's timer.
class ManualQueue : public IWorkQueue {
public:
    NTSTATUS CreateWorkItem(WORK_ROUTINE_WITH_HANDLE routine, WORK_ITEM_DELETE_ROUTINE, void *context,
                            WORK_ITEM_HANDLE *handle) override
    {
        m_Routine = routine;
        m_Context = context;
        *handle = reinterpret_cast<WORK_ITEM_HANDLE>(&m_Node);
        ++m_Created;
        return STATUS_SUCCESS;
    }
    NTSTATUS ActivateWorkItem(WORK_ITEM_HANDLE, ULONG delayMs) override
    {
        m_Armed = true;
        m_Delay = delayMs;
        return STATUS_SUCCESS;
    }
    NTSTATUS CancelWorkItem(WORK_ITEM_HANDLE) override
    {
        m_Armed = false;
        return STATUS_SUCCESS;
    }
    void DeleteWorkItem(WORK_ITEM_HANDLE) override
    {
        m_Armed = false;
        m_Routine = nullptr;
    }
    NTSTATUS CreateAndActivateWorkItem(WORK_ROUTINE, WORK_ITEM_CLEANUP_ROUTINE, void *, void *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void ReleaseWorkItem(void *) override {}
    void GetStatistics(ULONG *, ULONG *, ULONG *, ULONG *, ULONG *) override {}
    NTSTATUS SetWorkerLimits(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS NotImplemented() override { return STATUS_NOT_IMPLEMENTED; }
    LONG64 GetCurrentTime() override { return 0; }
    ULONG GetLength() override { return 0; }

    void Tick(int count = 1)
    {
        for (int i = 0; i < count && m_Armed && m_Routine != nullptr; ++i) {
            m_Armed = false;
            m_Routine(reinterpret_cast<WORK_ITEM_HANDLE>(&m_Node), m_Context);
        }
    }
    bool Armed() const { return m_Armed && m_Routine != nullptr; }
    ULONG Delay() const { return m_Delay; }

private:
    WORK_ROUTINE_WITH_HANDLE m_Routine = nullptr;
    void *m_Context = nullptr;
    bool m_Armed = false;
    ULONG m_Delay = 0;
    int m_Created = 0;
    char m_Node[64] = {};
};

RecordingBus *g_ActiveBus = nullptr;
bool g_Contained = false;
int g_Restarts = 0;
NTSTATUS g_RestartStatus = STATUS_SUCCESS;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_ActiveBus->AddRef();
    *object = static_cast<IEventBus *>(g_ActiveBus);
    return STATUS_SUCCESS;
}
bool Contained(ComponentContext *) { return g_Contained; }
NTSTATUS Restart()
{
    ++g_Restarts;
    return g_RestartStatus;
}
const HostMigrationHost kTestHost = {Contained, Restart};

struct Text {
    explicit Text(const std::u16string &text) : Chars(text)
    {
        Value.Buffer = Chars.data();
        Value.Length = static_cast<USHORT>(Chars.size() * 2);
        Value.MaximumLength = Value.Length;
    }
    std::u16string Chars;
    UNICODE_STRING Value{};
};

struct Buffer {
    explicit Buffer(UCHAR fill) { Bytes.fill(fill); }
    std::array<UCHAR, 16> Bytes{};
    SIZED_BUFFER Value{16, Bytes.data()};
};

struct RequestRef {
    HostMigrationRequest *Request = nullptr;
    ~RequestRef()
    {
        if (Request != nullptr) {
            Request->Release();
        }
    }
};

std::u16string EventText(IEvent *event, USHORT field)
{
    const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(field));
    return text == nullptr ? u"<none>" : std::u16string(text->Buffer, text->Length / 2);
}

class HostMigrationActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        InitializeContextCollections(); // once per process, as at start-up
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_ActiveBus = &m_Bus;
        g_Contained = false;
        g_Restarts = 0;
        g_RestartStatus = STATUS_SUCCESS;
        SetActiveEventBusRoutine(ActiveBus);
        m_PreviousHost = InstallHostMigrationHost(&kTestHost);
        Write(SettingsKey::CustomerId, std::vector<UCHAR>(16, 0xC0));
        Write(SettingsKey::AgentId, std::vector<UCHAR>(16, 0xA0));
        NewActor();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << m_Trace.Text();
        }
        DropActor();
        m_Bus.ReleaseThrown();
        InstallHostMigrationHost(m_PreviousHost);
        SetActiveEventBusRoutine(nullptr);
        QvRegistryUninitialize();
        SimpleStoreClose();
    }

    // A new actor, as after a restart of the sensor.
    void NewActor()
    {
        DropActor();
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) HostMigrationActor(m_Program.Context(), &m_Queue);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void DropActor()
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
            m_Actor = nullptr;
        }
    }

    static void Write(const UNICODE_STRING &key, const std::vector<UCHAR> &value)
    {
        ASSERT_EQ(SimpleStoreWrite(&key, value.data(), static_cast<ULONG>(value.size())), STATUS_SUCCESS);
    }
    static bool Stored(const UNICODE_STRING &key)
    {
        UCHAR probe[SIMPLE_STORE_MAX_DATA];
        ULONG length = sizeof(probe);
        return SimpleStoreRead(&key, probe, &length) != STATUS_NOT_FOUND;
    }
    static ULONG StoredState()
    {
        ULONG state = 0;
        ULONG length = sizeof(state);
        return NT_SUCCESS(SimpleStoreRead(&SettingsKey::MigrationState, &state, &length)) ? state : ~0u;
    }

    // Builds the event from (field, value) pairs and hands it to the actor.
    void Send(ULONG eventId, std::vector<std::pair<USHORT, const void *>> fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        ASSERT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        for (const auto &[field, value] : fields) {
            if (value != nullptr) {
                EXPECT_EQ(populate->SetFieldData(field, value), STATUS_SUCCESS) << field;
            }
        }
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }

    void Request(const std::u16string &id, UCHAR customer = 0xC1)
    {
        const Text text(id);
        const Buffer cu(customer);
        const Buffer ag(0xA1);
        Send(EVENT_HOST_MIGRATION_REQUEST, {{FIELD_HOST_MIGRATION_ID, &text.Value},
                                            {FIELD_TARGET_CUSTOMER_ID, &cu.Value},
                                            {FIELD_TARGET_AGENT_ID, &ag.Value},
                                            {FIELD_REQUEST_ID, &m_CloudRequest.Value}});
    }
    void WithId(ULONG eventId, const std::u16string &id)
    {
        const Text text(id);
        Send(eventId, {{FIELD_HOST_MIGRATION_ID, &text.Value}, {FIELD_REQUEST_ID, &m_CloudRequest.Value}});
    }
    void ConfigurationLoaded(const std::u16string &build)
    {
        const Text text(build);
        Send(EVENT_CONFIGURATION_LOADED, {{FIELD_CONFIG_BUILD, &text.Value}});
    }
    void Staged(const std::u16string &id, ULONG channel, ULONG version)
    {
        const Text text(id);
        Send(EVENT_HOST_MIGRATION_CHANNEL_DATA_PROCESSING_COMPLETE,
             {{FIELD_HOST_MIGRATION_ID, &text.Value}, {FIELD_CHANNEL_ID, &channel}, {FIELD_CHANNEL_VERSION, &version}});
    }
    void Manifest(const std::string &name)
    {
        std::ofstream(Root() / name) << "manifest";
        const Text text(std::u16string(name.begin(), name.end()));
        const ULONG status = 0;
        Send(EVENT_HOST_MIGRATION_MANIFEST_DOWNLOAD_COMPLETE,
             {{FIELD_STATUS, &status}, {FIELD_CONFIGURATION_NAME, &text.Value}});
    }

    ITagCollection *Tags(std::vector<ULONG64> tags)
    {
        ITagSet *set = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
        std::vector<const ULONG64 *> pointers;
        for (const ULONG64 &tag : tags) {
            pointers.push_back(&tag);
        }
        EXPECT_EQ(set->PopulateByArray(pointers.data(), static_cast<ULONG>(pointers.size())), STATUS_SUCCESS);
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        set->Release();
        return collection;
    }
    void TagUpdate(const std::u16string &id, std::vector<ULONG64> set, std::vector<ULONG64> clear)
    {
        const Text text(id);
        ITagCollection *setTags = set.empty() ? nullptr : Tags(set);
        ITagCollection *clearTags = clear.empty() ? nullptr : Tags(clear);
        Send(EVENT_HOST_MIGRATION_SYSTEM_TAG_UPDATE, {{FIELD_HOST_MIGRATION_ID, &text.Value},
                                                      {FIELD_SET_SYSTEM_TAGS, setTags ? &setTags : nullptr},
                                                      {FIELD_CLEAR_SYSTEM_TAGS, clearTags ? &clearTags : nullptr}});
        ReleaseInterface(setTags);
        ReleaseInterface(clearTags);
    }

    // The ids of what was thrown since the last call, and the status of
    // each HostMigrationError among them.
    struct Thrown {
        std::vector<ULONG> Ids;
        std::vector<std::pair<std::u16string, ULONG>> Errors;
        size_t Count(ULONG id) const { return static_cast<size_t>(std::count(Ids.begin(), Ids.end(), id)); }
    };
    Thrown TakeThrown()
    {
        Thrown thrown;
        for (const RecordingBus::Throw &item : m_Bus.Throws()) {
            const ULONG id = item.Event->GetEventId();
            thrown.Ids.push_back(id);
            if (id == EVENT_HOST_MIGRATION_ERROR) {
                const auto *status = static_cast<const ULONG *>(item.Event->GetFieldData(FIELD_STATUS));
                thrown.Errors.push_back({EventText(item.Event, FIELD_HOST_MIGRATION_ID), status ? *status : ~0u});
            }
        }
        m_Bus.ReleaseThrown();
        return thrown;
    }

    fs::path Root() const { return m_Root.Path() / "opt"; }
    std::vector<std::string> StagingDirectories() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(Root())) {
            if (entry.path().filename().string().rfind("HM-", 0) == 0) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_TagSet, CLID_CcPopulateCollection, CLID_ContextCollectionFormatFactory}};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ManualQueue m_Queue;
    HostMigrationActor *m_Actor = nullptr;
    const HostMigrationHost *m_PreviousHost = nullptr;
    Buffer m_CloudRequest{0x77};
};

TEST_F(HostMigrationActorTest, RequestStagesReportsAndCutsOverThroughARestart)
{
    Request(u"Test-1");
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_STAGING);
    EXPECT_EQ(StoredState(), HOST_STATE_STAGING);
    EXPECT_TRUE(Stored(SettingsKey::MigrationHash));
    EXPECT_EQ(StagingDirectories(), std::vector<std::string>{"HM-Test-1"});
    EXPECT_TRUE(TakeThrown().Ids.empty());

    // The start goes out on the first tick; no update before a configuration.
    ASSERT_TRUE(m_Queue.Armed());
    EXPECT_EQ(m_Queue.Delay(), HM_REPORT_TICK_MS);
    m_Queue.Tick(3);
    Thrown thrown = TakeThrown();
    EXPECT_EQ(thrown.Ids, std::vector<ULONG>{EVENT_HOST_MIGRATION_START});

    // A change reaches the cloud 2 ticks later for a "Test" id.
    ConfigurationLoaded(u"build-7");
    m_Queue.Tick();
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    m_Queue.Tick();
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);
    Staged(u"Test-1", 12, 34);
    m_Queue.Tick(2);
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    IEvent *update = m_Bus.Throws()[0].Event;
    EXPECT_EQ(update->GetEventId(), EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE);
    EXPECT_EQ(EventText(update, FIELD_HOST_MIGRATION_ID), u"Test-1");
    const auto *collection =
        static_cast<IContextCollection *const *>(update->GetFieldData(FIELD_HOST_MIGRATION_CONFIG_STATE));
    ASSERT_NE(collection, nullptr);
    EXPECT_NE(*collection, nullptr);
    TakeThrown();
    // Nothing changed: the next one waits for the regular interval.
    m_Queue.Tick(HM_REPORT_INTERVAL_TICKS - 1);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    m_Queue.Tick();
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);

    // The cut-over manifest is deleted and the restart requested once.
    Manifest("cutover.manifest");
    EXPECT_FALSE(fs::exists(Root() / "cutover.manifest"));
    EXPECT_EQ(g_Restarts, 1);
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_RESTART_REQUESTED);
    EXPECT_EQ(StoredState(), HOST_STATE_RESTART_REQUESTED);

    // The restarted sensor applies it at start; the new actor then reports
    // completion on every heartbeat until the cloud acknowledges it.
    ASSERT_EQ(ApplyHostMigrationAtStart(), STATUS_SUCCESS);
    NewActor();
    for (int beat = 0; beat < 3; ++beat) {
        Send(EVENT_SENSOR_HEARTBEAT, {});
        thrown = TakeThrown();
        ASSERT_EQ(thrown.Ids, std::vector<ULONG>{EVENT_HOST_MIGRATION_COMPLETED}) << beat;
    }
    EXPECT_TRUE(StagingDirectories().empty()) << "applied: the staging directory is stale";
    WithId(EVENT_HOST_MIGRATION_COMPLETE_RECEIVED, u"Test-other");
    thrown = TakeThrown();
    EXPECT_EQ(thrown.Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-other", 0xC0000189}}));
    WithId(EVENT_HOST_MIGRATION_COMPLETE_RECEIVED, u"Test-1");
    EXPECT_FALSE(Stored(SettingsKey::MigrationHash));
    EXPECT_FALSE(Stored(SettingsKey::MigrationId));
    Send(EVENT_SENSOR_HEARTBEAT, {});
    EXPECT_TRUE(TakeThrown().Ids.empty());
    WithId(EVENT_HOST_MIGRATION_COMPLETE_RECEIVED, u"Test-1");
    EXPECT_EQ(TakeThrown().Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-1", 0xC000A003}}));
}

TEST_F(HostMigrationActorTest, RefusedRequestsReportTheirStatusAndStoreNothing)
{
    struct Case {
        const char *Name;
        std::u16string Id;
        UCHAR Customer;
        bool Contained;
        bool UpdateRunning;
        ULONG Expected;
    };
    const Case cases[] = {
        {"current customer id", u"Mig-1", 0xC0, false, false, 0xE02300B0},
        {"contained", u"Mig-1", 0xC1, true, false, 0xE02300AF},
        {"sensor update running", u"Mig-1", 0xC1, false, true, 0xC0000189},
        {"dot dot", u"..", 0xC1, false, false, 0xC000000D},
        {"slash", u"a/b", 0xC1, false, false, 0xC000000D},
        {"NUL", std::u16string(u"a\0b", 3), 0xC1, false, false, 0xC000000D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        g_Contained = c.Contained;
        if (c.UpdateRunning) {
            ASSERT_EQ(m_Actor->BeginSensorUpdate(), STATUS_SUCCESS);
            EXPECT_EQ(m_Actor->BeginSensorUpdate(), STATUS_TOO_LATE);
        }
        Request(c.Id, c.Customer);
        const Thrown thrown = TakeThrown();
        ASSERT_EQ(thrown.Errors.size(), 1u);
        EXPECT_EQ(thrown.Errors[0].second, c.Expected);
        EXPECT_EQ(thrown.Errors[0].first, c.Id);
        EXPECT_FALSE(Stored(SettingsKey::MigrationHash));
        EXPECT_FALSE(Stored(SettingsKey::MigrationId));
        EXPECT_TRUE(StagingDirectories().empty());
        EXPECT_FALSE(fs::exists(Root() / "a")) << "no directory made from the id";
        if (c.UpdateRunning) {
            EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_SENSOR_UPDATE);
            m_Actor->EndSensorUpdate();
        }
        EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_IDLE);
    }
    // After the refusals a request goes through, and a repeat of it changes
    // nothing and reports nothing; an update cannot begin meanwhile.
    g_Contained = false;
    Request(u"Mig-1");
    Request(u"Mig-1");
    EXPECT_TRUE(TakeThrown().Ids.empty());
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_STAGING);
    EXPECT_EQ(m_Actor->BeginSensorUpdate(), STATUS_TOO_LATE);
    Request(u"Mig-2");
    EXPECT_EQ(TakeThrown().Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Mig-2", 0xC0000189}}));
}

TEST_F(HostMigrationActorTest, CancelWithAnotherIdCancelsTheActiveOne)
{
    Request(u"Test-1");
    m_Queue.Tick();
    TagUpdate(u"Test-1", {5}, {});
    TakeThrown();
    WithId(EVENT_HOST_MIGRATION_CANCEL, u"Test-9");
    const Thrown thrown = TakeThrown();
    EXPECT_EQ(thrown.Errors,
              (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-1", 0xC0000120}, {u"Test-9", 0xC0000189}}));
    EXPECT_EQ(thrown.Count(EVENT_HOST_MIGRATION_END), 1u);
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_IDLE);
    EXPECT_FALSE(Stored(SettingsKey::MigrationHash));
    EXPECT_TRUE(StagingDirectories().empty());
    EXPECT_FALSE(m_Queue.Armed());
    // The staged tags went with it, and a cancellation with nothing active
    // only reports the stray id.
    HostMigrationSystemTags tags;
    ASSERT_EQ(tags.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(tags.OpenStagingRecord(false), STATUS_OBJECT_NAME_NOT_FOUND);
    WithId(EVENT_HOST_MIGRATION_CANCEL, u"Test-1");
    EXPECT_EQ(TakeThrown().Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-1", 0xC0000189}}));
}

TEST_F(HostMigrationActorTest, CutOverManifestOutsideStagingIsDeletedAndRefused)
{
    Manifest("early.manifest");
    EXPECT_FALSE(fs::exists(Root() / "early.manifest"));
    EXPECT_EQ(g_Restarts, 0);
    EXPECT_TRUE(TakeThrown().Ids.empty()) << "only logged";

    // A name that climbs out of the root is refused and nothing outside goes.
    std::ofstream(m_Root.Path() / "outside") << "keep";
    const Text climbing(u"../outside");
    const ULONG status = 0;
    Request(u"Test-1");
    Send(EVENT_HOST_MIGRATION_MANIFEST_DOWNLOAD_COMPLETE,
         {{FIELD_STATUS, &status}, {FIELD_CONFIGURATION_NAME, &climbing.Value}});
    EXPECT_TRUE(fs::exists(m_Root.Path() / "outside"));
    EXPECT_EQ(g_Restarts, 0);
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_STAGING);

    // A failed restart request ends the migration.
    g_RestartStatus = STATUS_UNSUCCESSFUL;
    Manifest("cutover.manifest");
    EXPECT_EQ(g_Restarts, 1);
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_IDLE);
    EXPECT_FALSE(Stored(SettingsKey::MigrationHash));
    const Thrown thrown = TakeThrown();
    EXPECT_EQ(thrown.Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Test-1", 0xC0000001}}));
}

TEST_F(HostMigrationActorTest, StoppedDuringStagingResumesWithTheSameDirectory)
{
    Request(u"Mig-1");
    std::ofstream(Root() / "HM-Mig-1" / "C-00000001-00000000-00000001.sys") << "staged";
    TagUpdate(u"Mig-1", {7}, {});
    NewActor();
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_IDLE) << "resumes on its first event";
    ConfigurationLoaded(u"build-7");
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_STAGING);
    EXPECT_TRUE(fs::exists(Root() / "HM-Mig-1" / "C-00000001-00000000-00000001.sys"));
    TakeThrown();
    // The configuration's change came after the resume: not a "Test" id, so
    // its update waits 30 ticks.
    m_Queue.Tick();
    const Thrown thrown = TakeThrown();
    EXPECT_EQ(thrown.Ids, std::vector<ULONG>{EVENT_HOST_MIGRATION_START});
    m_Queue.Tick(HM_CHANGE_DELAY_TICKS - 2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    m_Queue.Tick();
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);
    // The tags staged before the stop are still staged.
    HostMigrationSystemTags tags;
    ASSERT_EQ(tags.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(tags.OpenStagingRecord(false), STATUS_SUCCESS);
}

TEST_F(HostMigrationActorTest, DamagedOrUnappliedStoredRequestsOnTheFirstEvent)
{
    // A hash that does not match: deleted, idle.
    Request(u"Mig-1");
    Write(SettingsKey::MigrationCustomerId, std::vector<UCHAR>(16, 0xC9));
    NewActor();
    Send(EVENT_SENSOR_HEARTBEAT, {});
    EXPECT_EQ(m_Actor->HostStateForTest(), HOST_STATE_IDLE);
    EXPECT_FALSE(Stored(SettingsKey::MigrationId));
    EXPECT_TRUE(TakeThrown().Ids.empty());

    // A result stored while the customer id stayed the old one: failed.
    RequestRef request;
    ASSERT_EQ(HostMigrationRequest::Create(u"Mig-2", 10, std::vector<UCHAR>(16, 0xC1).data(), 16,
                                           std::vector<UCHAR>(16, 0xA1).data(), 16, HOST_STATE_RESTART_REQUESTED,
                                           nullptr, 0, &request.Request),
              STATUS_SUCCESS);
    ASSERT_EQ(request.Request->SetResult(STATUS_SUCCESS), STATUS_SUCCESS);
    ASSERT_EQ(SaveHostMigrationRequest(*request.Request, false), STATUS_SUCCESS);
    NewActor();
    Send(EVENT_SENSOR_HEARTBEAT, {});
    const Thrown thrown = TakeThrown();
    EXPECT_EQ(thrown.Errors, (std::vector<std::pair<std::u16string, ULONG>>{{u"Mig-2", 0xE02300B1}}));
    EXPECT_FALSE(Stored(SettingsKey::MigrationHash));
}

TEST_F(HostMigrationActorTest, StagedTagsAndChannelVersions)
{
    HostMigrationSystemTags tags;
    ASSERT_EQ(tags.Initialize(), STATUS_SUCCESS);
    ConfigurationLoaded(u"build-7");
    const ULONG channel = 12;
    Send(EVENT_CHANNEL_VERSION_REQUIRED, {{FIELD_CHANNEL_ID, &channel}});
    Request(u"Test-1");
    m_Queue.Tick();
    TakeThrown();

    TagUpdate(u"Test-1", {5, 9}, {});
    EXPECT_EQ(tags.OpenStagingRecord(false), STATUS_SUCCESS);
    tags.Close();
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);
    // The same change again sends nothing extra.
    TagUpdate(u"Test-1", {5, 9}, {});
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    // A tag update for another id or outside staging is refused.
    TagUpdate(u"Test-2", {11}, {});
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    // Clearing every staged tag deletes the staging record.
    TagUpdate(u"Test-1", {}, {5, 9});
    EXPECT_EQ(tags.OpenStagingRecord(false), STATUS_OBJECT_NAME_NOT_FOUND);
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);

    // A staged version survives a later "required" of the same channel.
    Staged(u"Test-1", channel, 40);
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 1u);
    Send(EVENT_CHANNEL_VERSION_REQUIRED, {{FIELD_CHANNEL_ID, &channel}});
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
    // A staged version for another id is refused.
    Staged(u"Test-2", channel, 41);
    m_Queue.Tick(2);
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE), 0u);
}

TEST(HostMigrationCcGeneratorTest, SettersAnswerUnchanged)
{
    HostMigrationCcGenerator generator;
    ASSERT_EQ(generator.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(generator.SetConfigBuild(u""), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(generator.SetConfigBuild(u"b1"), STATUS_SUCCESS);
    EXPECT_EQ(generator.SetConfigBuild(u"b1"), HM_VALUE_UNCHANGED);
    EXPECT_EQ(generator.SetChannelVersion(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(generator.SetChannelVersion(1, 0), HM_VALUE_UNCHANGED);
    EXPECT_EQ(generator.SetChannelVersion(1, 5), STATUS_SUCCESS);
    EXPECT_EQ(generator.SetChannelVersion(1, 0), HM_VALUE_UNCHANGED) << "required never erases staged";
    EXPECT_EQ(generator.SetChannelVersion(1, 6), STATUS_SUCCESS);
    generator.ResetForStop();
    EXPECT_EQ(generator.SetConfigBuild(u"b1"), HM_VALUE_UNCHANGED) << "the build stays";
    EXPECT_EQ(generator.SetChannelVersion(1, 0), HM_VALUE_UNCHANGED) << "the channel stays at 0";
    EXPECT_EQ(generator.SetTagCollection(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(HostMigrationActorTest, ReporterStartForTheSameIdChangesNothing)
{
    HostMigrationConfigState &reporter = m_Actor->ReporterForTest();
    EXPECT_EQ(reporter.Start(u"", "/x/"), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(reporter.Start(u"Test-1", "/x/"), STATUS_SUCCESS);
    EXPECT_EQ(reporter.Start(u"Test-1", "/x/"), STATUS_SUCCESS);
    EXPECT_TRUE(reporter.IsActive());
    m_Queue.Tick();
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_START), 1u);
    EXPECT_EQ(reporter.Start(u"Test-2", "/x/"), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(reporter.IsActive());
    EXPECT_EQ(TakeThrown().Count(EVENT_HOST_MIGRATION_END), 1u);
}

} // namespace
