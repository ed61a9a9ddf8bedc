// The manager on a fake work-queue clock and a clock seam for its report
// times, with a scripted launcher (its package request is the real one, so
// PackageRequired reaches the recording bus), the real settings store and
// channel files from the channel writer.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companions/logcollector/logcollector_manager.h"
#include "companions/logcollector/tests/launcher_support.h"
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/core_class_rows.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/sync.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"
#include "sensor/stores/settings_store.h"
#include "sim/content/logcollector_source.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40003EF class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sink 0x40003EF
    field 4    Status            type 3      wire 0
    field 104  DirectoryPath     type 0x2006 wire 2
    field 1787 ChannelErrorCode  type 3      wire 0
    field 5398 PackageIdentifier type 0x2006 wire 2
    field 5420 PackageVersionHash type 0x400F wire 2
    field 6485 CollectorErrorText type 0x2006 wire 2
    field 7067 CollectorStatusFlags type 3 wire 0
    field 7079 UpdaterMainPid    type 1      wire 0
    field 7080 CollectorMainPid  type 1      wire 0
    field 7081 UpdaterBinaryPath type 0x2006 wire 2
    field 7082 CollectorBinaryPath type 0x2006 wire 2
    field 7083 UpdaterBinaryHash type 0x400F wire 2
    field 7084 CollectorBinaryHash type 0x400F wire 2
    field 7085 OperationDuration type 1      wire 0
    event 0x348000AA ConfigurationLoaded { }
    event 0x30800B94 PackageRequired { DirectoryPath PackageIdentifier }
    event 0x31000B95 PackageStatus { PackageIdentifier DirectoryPath Status PackageVersionHash optional }
    event 0x30800FEF LogCollectorStatus {
        CollectorStatusFlags CollectorMainPid optional CollectorBinaryPath optional CollectorBinaryHash optional
        UpdaterMainPid optional UpdaterBinaryPath optional UpdaterBinaryHash optional OperationDuration
        CollectorErrorText optional ChannelErrorCode
    }
    route LogCollectorStatus { node never { no { now sink } } }
)";

constexpr ULONG64 kInstallTag = LOG_COLLECTOR_INSTALL_TAG;
constexpr ULONG64 kBlockTag = LOG_COLLECTOR_BLOCK_TAG;
constexpr ULONG64 kHour = 36000000000ull;

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    std::mutex mutex;
    std::condition_variable never;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        never.wait_for(lock, 2ms);
    }
    return true;
}

// Records every throw from any thread; the events are its references.
class RecordingBus final : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~RecordingBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }
    std::vector<IEvent *> Of(ULONG id)
    {
        std::lock_guard lock(m_Mutex);
        std::vector<IEvent *> out;
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == id) {
                out.push_back(event);
            }
        }
        return out;
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
    }
    std::mutex m_Mutex;
    std::vector<IEvent *> m_Events;
};

RecordingBus *&ActiveBus()
{
    static RecordingBus *bus = nullptr;
    return bus;
}

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (ActiveBus() == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return ActiveBus()->QueryInterface(interfaceId, object);
}

class FakeTags : public ITagCollection {
public:
    explicit FakeTags(std::set<ULONG64> tags) : m_Tags(std::move(tags)) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ULONG GetElementSize() override { return 8; }
    NTSTATUS GetTagCount(ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetNextTag(TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetTags(ULONG64 *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *tag) override { return m_Tags.count(*tag) != 0; }
    NTSTATUS Duplicate(ITagCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    TagState *GetTagState() override { return nullptr; }

private:
    std::set<ULONG64> m_Tags;
};

// The launcher as scripted: units appear after a successful installer run
// and go with the removal.
class FakeLauncher final : public TestObject<ILogCollectorLauncher> {
public:
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_ILogCollectorLauncher) {
            AddRef();
            *object = static_cast<ILogCollectorLauncher *>(this);
            return STATUS_SUCCESS;
        }
        return RefuseInterface(object);
    }
    NTSTATUS RequestCollectorPackage() override
    {
        ++Requests;
        return Real->RequestCollectorPackage();
    }
    bool IsCollectorSupported() override { return Supported; }
    NTSTATUS InstallCollectorUpdate(PCUNICODE_STRING directory, const SIZED_BUFFER *hash) override
    {
        std::lock_guard lock(m_Mutex);
        InstalledFrom = Narrow(directory);
        InstalledHash = Bytes(hash);
        ++Installs;
        return STATUS_SUCCESS;
    }
    NTSTATUS RunCollectorInstaller(const char *url, const char *token, const char *bearer,
                                   CollectorInstallerResult *result) override
    {
        if (HoldRuns) {
            RunStarted.Open();
            ReleaseRun.Wait();
        }
        std::lock_guard lock(m_Mutex);
        Arguments = std::string(url) + " " + token + " " + bearer;
        result->ProcessId = 77;
        ++Runs;
        if (NT_SUCCESS(RunStatus)) {
            Installed = true;
        }
        return RunStatus;
    }
    NTSTATUS QueryCollectorUnits(bool digests, CollectorUnitState *state) override
    {
        std::lock_guard lock(m_Mutex);
        Digests.push_back(digests);
        if (Installed) {
            state->Flags = COLLECTOR_UNIT_COLLECTOR_RUNNING | COLLECTOR_UNIT_UPDATER_RUNNING;
            state->InstalledAndRunning = 1;
            state->CollectorMainPid = 4001;
            state->UpdaterMainPid = 4000;
        } else {
            state->Flags |= COLLECTOR_UNIT_COLLECTOR_MISSING | COLLECTOR_UNIT_UPDATER_MISSING;
        }
        ++Queries;
        return STATUS_SUCCESS;
    }
    NTSTATUS RemoveCollector(CollectorUnitState *state) override
    {
        std::lock_guard lock(m_Mutex);
        state->Flags = 0;
        state->InstalledAndRunning = 0;
        Installed = false;
        ++Removals;
        return STATUS_SUCCESS;
    }
    std::vector<bool> DigestsAsked()
    {
        std::lock_guard lock(m_Mutex);
        return Digests;
    }

    LogCollectorLauncher *Real = nullptr;
    // With HoldRuns an installer run waits for ReleaseRun.
    bool HoldRuns = false;
    Gate RunStarted, ReleaseRun;
    bool Supported = true;
    bool Installed = false;
    NTSTATUS RunStatus = STATUS_SUCCESS;
    std::atomic<int> Requests{0}, Installs{0}, Runs{0}, Queries{0}, Removals{0};
    std::string InstalledFrom, InstalledHash, Arguments;

private:
    std::mutex m_Mutex;
    std::vector<bool> Digests;
};

// A component manager over the core's rows only, published while it lives,
// and one context enabling PopulateEvent (the reports are built with it).
class CoreContext {
public:
    CoreContext()
    {
        ComponentModelInitHook();
        m_Status = CreateComponentManager(std::span<const CLASS_TABLE_ENTRY>(AllCoreClassRows), &m_Manager, &m_Handle);
        if (!NT_SUCCESS(m_Status)) {
            return;
        }
        m_Entry = COMPONENT_MODULE_ENTRY{14, "sarnel-sensor", 1, "", 0, 0, 1, m_Classes};
        m_Modules = SUB_CONFIG_MODULES{0, 1, &m_Entry};
        m_Status = m_Manager->InitializeComponents(reinterpret_cast<const SubConfig *>(&m_Modules), &m_Context);
    }
    ~CoreContext()
    {
        if (m_Manager != nullptr) {
            if (m_Context != nullptr) {
                m_Manager->UninitializeComponents(m_Context);
            }
            m_Manager->Release();
        }
        ComponentModelUninitHook();
    }
    NTSTATUS Status() const { return m_Status; }
    ComponentContext *Context() const { return m_Context; }
    NTSTATUS Create(ULONG classId, ULONG interfaceId, void **object)
    {
        return m_Manager->CreateInstance(m_Handle, m_Context, classId, interfaceId, object);
    }

private:
    ULONG m_Classes[1] = {CLID_PopulateEvent};
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    COMPONENT_MODULE_ENTRY m_Entry{};
    SUB_CONFIG_MODULES m_Modules{};
    ComponentContext *m_Context = nullptr;
};

ULONG64 TestTime(void *context) { return static_cast<std::atomic<ULONG64> *>(context)->load(); }

class LogCollectorManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveBusRoutine);
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"logcoltest");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
        m_Real = new (QvNonPaged, QV_TAG_OBJECT) LogCollectorLauncher(nullptr);
        ASSERT_EQ(m_Real->Initialize(), STATUS_SUCCESS);
        m_Launcher.Real = m_Real;
    }
    void TearDown() override
    {
        if (m_Manager != nullptr) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Manager))->Release();
        }
        if (m_Real != nullptr) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Real))->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActiveBus() = nullptr;
        SimpleStoreClose();
    }
    void Create()
    {
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) LogCollectorManager(nullptr);
        LogCollectorManagerSetup setup;
        setup.Launcher = &m_Launcher;
        setup.WorkQueue = &m_Queue;
        setup.Clock = TestTime;
        setup.ClockContext = &m_Now;
        ASSERT_EQ(m_Manager->InitializeForTest(setup), STATUS_SUCCESS);
    }
    void Channel(bool wanted, ULONG version)
    {
        const auto file = qvsim::BuildLogCollectorChannel(
            qvsim::LogCollectorConfigurationLayout(wanted, "https://c", "tk", "br", version));
        m_Manager->OnChannelData(&m_Bus, LOG_COLLECTOR_CHANNEL_ID, file.data(), file.size());
    }
    void Tags(std::set<ULONG64> tags, bool initial)
    {
        FakeTags collection(std::move(tags));
        if (initial) {
            m_Manager->OnInitialSystemTags(&collection);
        } else {
            m_Manager->OnSystemTagsChanged(&collection);
        }
    }
    IEvent *Make(ULONG id, std::initializer_list<std::pair<ULONG, const void *>> fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        EXPECT_EQ(populate->InitializeEvent(id, &m_Bus), STATUS_SUCCESS);
        for (const auto &[field, value] : fields) {
            EXPECT_EQ(populate->SetFieldData(USHORT(field), value), STATUS_SUCCESS);
        }
        IEvent *event = nullptr;
        EXPECT_EQ(populate->CompleteEvent(&event, 0), STATUS_SUCCESS);
        populate->Release();
        return event;
    }
    void Deliver(IEvent *event)
    {
        m_Manager->HandleEvent(nullptr, event, 0);
        event->Release();
    }
    void ConfigurationLoaded() { Deliver(Make(EVENT_CONFIGURATION_LOADED, {})); }
    void PackageStatus(const char *id, NTSTATUS status)
    {
        Wide package(id);
        Wide directory("/opt/Velmonquist/tallyrun-collector");
        const std::string hash(32, 'p');
        OwnedDigest digest(hash);
        Deliver(Make(EVENT_PACKAGE_STATUS, {{FIELD_PACKAGE_IDENTIFIER, &package.String},
                                            {FIELD_DIRECTORY_PATH, &directory.String},
                                            {FIELD_STATUS, &status},
                                            {FIELD_PACKAGE_VERSION_HASH, digest.Get()}}));
    }
    // Enabled configuration, install tag, loaded configuration.
    void Eligible(ULONG version = 1)
    {
        Channel(true, version);
        Tags({kInstallTag}, true);
        ConfigurationLoaded();
    }
    std::vector<ULONG> StatusFlags()
    {
        std::vector<ULONG> flags;
        for (IEvent *event : m_Bus.Of(EVENT_LOG_COLLECTOR_STATUS)) {
            ULONG value = 0;
            memcpy(&value, event->GetFieldData(FIELD_COLLECTOR_STATUS_FLAGS), 4);
            flags.push_back(value);
        }
        return flags;
    }
    template <typename T>
    bool Stored(const char16_t *key, T *value)
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(key));
        ULONG length = sizeof(T);
        return NT_SUCCESS(SimpleStoreRead(&name, value, &length)) && length == sizeof(T);
    }
    template <typename T>
    void Store(const char16_t *key, T value)
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(key));
        ASSERT_EQ(SimpleStoreWrite(&name, &value, sizeof(T)), STATUS_SUCCESS);
    }
    void Advance(LONG64 ms)
    {
        m_Clock.Advance(ms);
        m_Now += ULONG64(ms) * 10000;
        m_Queue.WakeTimer();
    }

    TempRoot m_Root;
    CompiledConfiguration m_Config{kSource};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    CoreContext m_Program;
    FakeClock m_Clock;
    WorkQueue m_Queue{FALSE, 4, &m_Clock};
    std::atomic<ULONG64> m_Now{133000000000000000ull};
    FakeLauncher m_Launcher;
    LogCollectorLauncher *m_Real = nullptr;
    LogCollectorManager *m_Manager = nullptr;
};

TEST_F(LogCollectorManagerTest, ThePackageIsRequestedUntilItArrivesThenChecksRunAtOnceAndEvery20Minutes)
{
    Create();
    Channel(true, 1);
    Tags({kInstallTag}, true);
    EXPECT_EQ(m_Launcher.Requests.load(), 0) << "nothing before the configuration is loaded";
    ConfigurationLoaded();
    ConfigurationLoaded();
    EXPECT_EQ(m_Launcher.Requests.load(), 2);
    const auto required = m_Bus.Of(EVENT_PACKAGE_REQUIRED);
    ASSERT_EQ(required.size(), 2u);
    EXPECT_EQ(Narrow(static_cast<PCUNICODE_STRING>(required[0]->GetFieldData(FIELD_PACKAGE_IDENTIFIER))), "TALLYRUN");
    EXPECT_EQ(Narrow(static_cast<PCUNICODE_STRING>(required[0]->GetFieldData(FIELD_DIRECTORY_PATH))),
              QvInstallPath("tallyrun-collector"));
    {
        TraceCapture trace;
        PackageStatus("OTHERPKG", STATUS_SUCCESS);
        PackageStatus("tallyrun", STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Received PackageStatus event for unexpected package.")) << trace.Text();
        EXPECT_TRUE(trace.Contains("Tally run binary Package download failed. STATUS=0xC0000001")) << trace.Text();
    }
    ConfigurationLoaded();
    EXPECT_EQ(m_Launcher.Requests.load(), 3);
    EXPECT_EQ(m_Launcher.Installs.load(), 0);
    PackageStatus("TallyRun", STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Runs.load() == 1 && m_Manager->StateForTest().InstalledBySensor; }));
    EXPECT_EQ(m_Launcher.InstalledFrom, "/opt/Velmonquist/tallyrun-collector");
    EXPECT_EQ(m_Launcher.InstalledHash, std::string(32, 'p'));
    EXPECT_EQ(m_Launcher.Arguments, "https://c tk br");
    ASSERT_TRUE(WaitUntil([&] { return StatusFlags().size() == 3; }));
    // The first check's daily report (neither unit), the launch, the status after it.
    EXPECT_EQ(StatusFlags(), (std::vector<ULONG>{0x12, LOG_COLLECTOR_LAUNCH_FLAGS, 0x9 | 0x40 | 0x80}));
    UCHAR installed = 0;
    ASSERT_TRUE(WaitUntil([&] { return Stored(u"SRN:IBS", &installed) && installed == 1; }));
    ConfigurationLoaded();
    EXPECT_EQ(m_Launcher.Requests.load(), 3) << "a prepared update is not asked for again";
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Queries.load() == 3; }));
    EXPECT_EQ(m_Launcher.Runs.load(), 1) << "both units run: no second installer run";
    Advance(LOG_COLLECTOR_CHECK_PERIOD_MS - 1000);
    Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Queries.load() == 4; }));
    Advance(LOG_COLLECTOR_CHECK_PERIOD_MS);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Queries.load() == 5; }));
}

TEST_F(LogCollectorManagerTest, ThreeFailedRunsOfOneVersionStopTheRetriesUntilANewVersion)
{
    m_Launcher.RunStatus = STATUS_OBJECT_PATH_NOT_FOUND;
    Create();
    Eligible(7);
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    for (int run = 1; run <= 3; ++run) {
        ASSERT_TRUE(WaitUntil([&] { return m_Manager->StateForTest().InstallFailures == ULONG(run); })) << run;
        if (run < 3) {
            ConfigurationLoaded(); // the next evaluation queues the next check
        }
    }
    EXPECT_EQ(m_Launcher.Runs.load(), 3);
    // The first two missing updaters ask for the package again, the third not.
    EXPECT_EQ(m_Launcher.Requests.load(), 3);
    ULONG failures = 0, version = 0;
    ASSERT_TRUE(WaitUntil([&] { return Stored(u"SRN:NOIF", &failures) && failures == 3; }));
    ASSERT_TRUE(Stored(u"SRN:CFV", &version));
    EXPECT_EQ(version, 7u);
    ConfigurationLoaded();
    Channel(true, 7);
    Advance(LOG_COLLECTOR_CHECK_PERIOD_MS);
    EXPECT_FALSE(WaitUntil([&] { return m_Launcher.Runs.load() > 3; }, 300ms)) << "it gave up";
    EXPECT_EQ(m_Launcher.Requests.load(), 3);
    m_Launcher.RunStatus = STATUS_SUCCESS;
    Channel(true, 8);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Runs.load() == 4 && m_Manager->StateForTest().InstalledBySensor; }));
    EXPECT_EQ(m_Manager->StateForTest().InstallFailures, 0u);
}

TEST_F(LogCollectorManagerTest, AnUpdateArrivingDuringAnInstallerRunIsCopiedAfterIt)
{
    m_Launcher.HoldRuns = true;
    Create();
    Eligible();
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    ASSERT_TRUE(m_Launcher.RunStarted.Wait());
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    EXPECT_FALSE(WaitUntil([&] { return m_Launcher.Installs.load() > 1; }, 300ms))
        << "copied under a running installer";
    m_Launcher.ReleaseRun.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Installs.load() == 2; }));
}

TEST_F(LogCollectorManagerTest, ANewVersionDuringAFailingRunKeepsItsResetCount)
{
    m_Launcher.HoldRuns = true;
    m_Launcher.RunStatus = STATUS_PREDICTION_MODEL_FAILURE;
    Create();
    Eligible(1);
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    ASSERT_TRUE(m_Launcher.RunStarted.Wait());
    Channel(true, 2);
    m_Launcher.ReleaseRun.Open();
    ULONG version = 99;
    // The check of version 1 ends and saves the state; version 2 owes nothing.
    ASSERT_TRUE(WaitUntil([&] { return StatusFlags().size() >= 2 && Stored(u"SRN:CFV", &version); }));
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Runs.load() >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return m_Launcher.Runs.load() >= 2; })) << "version 2 was not tried";
    const LogCollectorState state = m_Manager->StateForTest();
    EXPECT_LE(state.InstallFailures, 1u);
    EXPECT_NE(state.FailedConfigurationVersion, 1u);
}

TEST_F(LogCollectorManagerTest, TheBlockTagRemovesACollectorTheSensorInstalled)
{
    Create();
    Eligible();
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Manager->StateForTest().InstalledBySensor == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return StatusFlags().size() == 3; }));
    Tags({kInstallTag}, false);
    EXPECT_EQ(m_Launcher.Removals.load(), 0) << "no tag changed";
    Tags({kInstallTag, kBlockTag}, false);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Removals.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return StatusFlags().size() == 5; }));
    EXPECT_EQ(StatusFlags()[3], LOG_COLLECTOR_REMOVAL_FLAGS);
    UCHAR installed = 1;
    ASSERT_TRUE(WaitUntil([&] { return Stored(u"SRN:IBS", &installed) && installed == 0; }));
    EXPECT_EQ(m_Manager->StateForTest().UpdatePrepared, 0);
    // The periodic check ends with the collector gone.
    const int queries = m_Launcher.Queries.load();
    Advance(LOG_COLLECTOR_CHECK_PERIOD_MS);
    Advance(LOG_COLLECTOR_CHECK_PERIOD_MS);
    EXPECT_FALSE(WaitUntil([&] { return m_Launcher.Queries.load() > queries; }, 300ms));
    EXPECT_EQ(m_Launcher.Runs.load(), 1);
}

TEST_F(LogCollectorManagerTest, AReportOlderThanADayIsSentWithDigestsAndItsTimeKept)
{
    Store<UCHAR>(u"SRN:IBS", 1);
    Store<ULONG>(u"SRN:NOIF", 0);
    Store<ULONG>(u"SRN:CFV", 0);
    Store<ULONG64>(u"SRN:LMRT", m_Now - 25 * kHour);
    m_Launcher.Installed = true;
    Create();
    // Not wanted any more: the check removes, but first reports the day.
    Channel(false, 1);
    Tags({kInstallTag}, true);
    ConfigurationLoaded();
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Removals.load() == 1; }));
    ASSERT_FALSE(m_Launcher.DigestsAsked().empty());
    EXPECT_TRUE(m_Launcher.DigestsAsked()[0]);
    ASSERT_TRUE(WaitUntil([&] { return StatusFlags().size() >= 2; }));
    EXPECT_EQ(StatusFlags()[0], 0x9u | 0x40 | 0x80);
    ULONG64 last = 0;
    ASSERT_TRUE(WaitUntil([&] { return Stored(u"SRN:LMRT", &last) && last == m_Now.load(); }));
}

TEST_F(LogCollectorManagerTest, ARecentReportIsNotRepeated)
{
    Store<UCHAR>(u"SRN:IBS", 1);
    Store<ULONG>(u"SRN:NOIF", 0);
    Store<ULONG>(u"SRN:CFV", 0);
    Store<ULONG64>(u"SRN:LMRT", m_Now - kHour);
    m_Launcher.Installed = true;
    Create();
    Eligible();
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Launcher.Queries.load() >= 1; }));
    ASSERT_TRUE(WaitUntil([&] { return m_Manager->StateForTest().UpdatePrepared == 1; }));
    EXPECT_FALSE(m_Launcher.DigestsAsked()[0]);
    EXPECT_EQ(m_Launcher.Runs.load(), 0) << "both units run";
    EXPECT_TRUE(StatusFlags().empty());
}

TEST_F(LogCollectorManagerTest, TheStateLoadsOnlyWhenInstalledBySensorIsStoredWithItsSize)
{
    struct Case {
        const char *Name;
        bool WithInstalled;
        bool WrongSize;
        ULONG Failures;
    };
    const Case cases[] = {
        {"no SRN:IBS", false, false, 0},
        {"all four", true, false, 2},
        {"a short SRN:NOIF", true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char16_t *key : {u"SRN:IBS", u"SRN:NOIF", u"SRN:CFV", u"SRN:LMRT"}) {
            UNICODE_STRING name{};
            RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(key));
            SimpleStoreDelete(&name);
        }
        if (c.WithInstalled) {
            Store<UCHAR>(u"SRN:IBS", 1);
        }
        if (c.WrongSize) {
            Store<USHORT>(u"SRN:NOIF", 2);
        } else {
            Store<ULONG>(u"SRN:NOIF", 2);
        }
        Store<ULONG>(u"SRN:CFV", 4);
        Store<ULONG64>(u"SRN:LMRT", 99);
        if (m_Manager != nullptr) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Manager))->Release();
            m_Manager = nullptr;
        }
        Create();
        const LogCollectorState state = m_Manager->StateForTest();
        EXPECT_EQ(state.InstallFailures, c.Failures);
        EXPECT_EQ(state.InstalledBySensor, c.Failures != 0 ? 1 : 0);
        EXPECT_EQ(state.LastReportTime, c.Failures != 0 ? 99u : 0u);
    }
}

TEST_F(LogCollectorManagerTest, ARefusedFileLeavesTheHeldConfigurationInForce)
{
    Create();
    Eligible();
    ASSERT_EQ(m_Launcher.Requests.load(), 1);
    TraceCapture trace;
    auto layout = qvsim::LogCollectorConfigurationLayout(false, "", "", "", 2);
    layout.Format = 61;
    const auto refused = qvsim::BuildLogCollectorChannel(layout);
    EXPECT_EQ(m_Manager->OnChannelData(&m_Bus, LOG_COLLECTOR_CHANNEL_ID, refused.data(), refused.size()),
              static_cast<NTSTATUS>(0xC00000EF));
    EXPECT_TRUE(trace.Contains("ProcessingChannelFile failed. status: STATUS=0xC00000EF")) << trace.Text();
    EXPECT_EQ(m_Manager->OnChannelData(&m_Bus, 1054, refused.data(), refused.size()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Got notification from unregistered channel")) << trace.Text();
    // Still the enabled configuration: the next evaluation asks again.
    ConfigurationLoaded();
    EXPECT_EQ(m_Launcher.Requests.load(), 2);
}

TEST_F(LogCollectorManagerTest, AnUnsupportedHostIgnoresEveryInput)
{
    m_Launcher.Supported = false;
    Create();
    Eligible();
    PackageStatus("TALLYRUN", STATUS_SUCCESS);
    Tags({kInstallTag, kBlockTag}, false);
    EXPECT_FALSE(WaitUntil([&] { return m_Launcher.Installs.load() + m_Launcher.Queries.load() > 0; }, 300ms));
    EXPECT_EQ(m_Launcher.Requests.load(), 0);
    EXPECT_TRUE(m_Bus.Of(EVENT_PACKAGE_REQUIRED).empty());
}

} // namespace
