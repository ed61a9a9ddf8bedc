// The application inventory actor on scripted providers and a bus that
// records what the worker throws: two starts (one engine, one request id per
// batch), a start without data or request id, a change batch numbered
// across removed and added records, a failed provider beside a good one
// (its report to the error manager), records without install time, and a
// stop and new start.

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "inventory/packages/glintward_actor.h"
#include "inventory/packages/inventory_packages_classes.h"
#include "inventory/packages/tests/package_test_support.h"
#include "runtime/testing/temp_root.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kGlintwardTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {VCI::CLID_GlintwardActor, CreateInitialized<VCI::GlintwardActor>},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kGlintwardTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace VCI {
namespace {

namespace fs = std::filesystem;
using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using testing::FakeProvider;
using testing::Record;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000447 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver apps 0x4000447
    field 600  RequestId                     type 0x400F wire 2
    field 1653 ApplicationInventoryStartData type 0x400F wire 2
    field 2287 ApplicationProviderId         type 3      wire 0
    field 1654 ApplicationOperation          type 3      wire 0
    field 1623 ApplicationName               type 0x2006 wire 2
    field 1625 ApplicationVersion            type 0x2006 wire 2
    field 2284 ApplicationArchitecture       type 0x2006 wire 2
    field 2285 ApplicationSourcePackage      type 0x2006 wire 2
    field 1652 ApplicationInstallTime        type 1      wire 0
    field 1627 ApplicationVendor             type 0x2006 wire 2
    field 2286 ApplicationIdentificationData type 0x2006 wire 2
    field 1656 BatchNumber     type 3      wire 0
    field 1657 BatchCount         type 3      wire 0
    field 1655 BatchTime          type 1      wire 0
    event 0x308004A9 ApplicationInventoryStart { ApplicationInventoryStartData optional RequestId optional }
    event 0x308004A8 ApplicationInventoryStop { }
    event 0x308004A7 ApplicationInventoryRecord {
        ApplicationProviderId ApplicationOperation ApplicationName ApplicationVersion ApplicationArchitecture
        ApplicationSourcePackage ApplicationInstallTime optional ApplicationVendor ApplicationIdentificationData
        BatchNumber BatchCount BatchTime RequestId optional
    }
    route ApplicationInventoryStart { node never { no { now apps } } }
)";
constexpr ULONG kStart = 0x308004A9;
constexpr ULONG kStop = 0x308004A8;

// A bus the worker throws on while the test waits.
class ThreadBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~ThreadBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    void ThrowEvent(IEvent *event) override { Record(event); }
    void ThrowEventNow(IEvent *event) override { Record(event); }
    // The first count events (fewer after 20 s).
    std::vector<IEvent *> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Events.size() >= count; });
        return m_Events;
    }

private:
    void Record(IEvent *event)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

IEventBus *g_ActiveBus = nullptr;
NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG, void **object)
{
    if (g_ActiveBus == nullptr) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    g_ActiveBus->AddRef();
    *object = g_ActiveBus;
    return STATUS_SUCCESS;
}

template <typename T>
T Field(IEvent *event, USHORT field)
{
    const void *value = event->GetFieldData(field);
    EXPECT_NE(value, nullptr) << "field " << field;
    return value != nullptr ? *static_cast<const T *>(value) : T{};
}

std::string Text(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    if (text == nullptr) {
        return "<none>";
    }
    std::string out;
    for (USHORT i = 0; i < text->Length / 2; ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

std::string Bytes(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return buffer == nullptr ? "<none>" : std::string(reinterpret_cast<const char *>(buffer->Data), buffer->Size);
}

class GlintwardActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_ActiveBus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBusRoutine);
        m_Watched = m_Root.Path() / "status";
        std::ofstream(m_Watched) << "status";
        Touch(1600000000);
        m_Dpkg.WatchPaths = {m_Watched.string()};
        m_Rpm.Available = false;

        IObject *object = nullptr;
        ASSERT_EQ((CreateInitialized<GlintwardActor>(m_Program.Context(), &object)), STATUS_SUCCESS);
        m_Actor = dynamic_cast<GlintwardActor *>(object);
        ASSERT_NE(m_Actor, nullptr);
        EiaEngineSettings settings;
        settings.WaitBetweenPolls = m_Polls.Wait();
        settings.CreateProviders = [this](ISandboxRulesSource *) {
            ++m_EnginesMade;
            std::vector<std::unique_ptr<PackageProvider>> providers;
            providers.push_back(std::make_unique<FakeProvider>(PACKAGE_PROVIDER_RPM, m_Rpm));
            providers.push_back(std::make_unique<FakeProvider>(PACKAGE_PROVIDER_DPKG, m_Dpkg));
            return providers;
        };
        m_Actor->SetEngineForTest(&m_Rules, settings);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
    }
    void Touch(time_t when)
    {
        const utimbuf times{when, when};
        ASSERT_EQ(utime(m_Watched.c_str(), &times), 0);
    }
    // A start or stop event; the start data and request id when given.
    void Deliver(ULONG eventId, const std::string *startData, const std::string *requestId)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        SIZED_BUFFER data{};
        SIZED_BUFFER id{};
        ASSERT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        if (startData != nullptr) {
            data = SIZED_BUFFER{static_cast<ULONG>(startData->size()),
                                reinterpret_cast<PUCHAR>(const_cast<char *>(startData->data()))};
            ASSERT_EQ(populate->SetFieldData(1653, &data), STATUS_SUCCESS);
        }
        if (requestId != nullptr) {
            id = SIZED_BUFFER{static_cast<ULONG>(requestId->size()),
                              reinterpret_cast<PUCHAR>(const_cast<char *>(requestId->data()))};
            ASSERT_EQ(populate->SetFieldData(600, &id), STATUS_SUCCESS);
        }
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        static_cast<IEventReceiver *>(m_Actor)->HandleEvent(&info, event, 0);
        event->Release();
    }
    void Start(const std::string *requestId)
    {
        const std::string data = "start";
        Deliver(kStart, &data, requestId);
    }
    // Lets the watcher see a change and wait out the quiet polls.
    void ChangeDpkg()
    {
        ASSERT_TRUE(m_Polls.WaitForFirstPoll());
        Touch(1700000001);
        for (int poll = 0; poll < 4; ++poll) {
            ASSERT_TRUE(m_Polls.Step());
        }
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_GlintwardActor}};
    ThreadBus m_Bus{m_Config.Manifest()};
    qv::testing::RecordingErrorManager m_Errors;
    qv::testing::TempRoot m_Root;
    fs::path m_Watched;
    testing::AllowAllRules m_Rules;
    FakeProvider::Shared m_Dpkg;
    FakeProvider::Shared m_Rpm;
    testing::SteppedPolls m_Polls;
    std::atomic<int> m_EnginesMade{0};
    GlintwardActor *m_Actor = nullptr;
};

TEST_F(GlintwardActorTest, TwoStartsMakeOneEngineAndEachBatchCarriesItsRequestId)
{
    m_Dpkg.Script({{{Record("a", "1.0"), Record("b", "2.0", "all", 0, false)}}});
    m_Rpm.Available = true;
    m_Rpm.Script({{{Record("r", "3.0")}}});
    const std::string first = "request-one";
    const std::string second = "request-two";
    Start(&first);
    ASSERT_EQ(m_Bus.WaitFor(3).size(), 3u);
    Start(&second);
    const std::vector<IEvent *> events = m_Bus.WaitFor(6);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(m_EnginesMade.load(), 1);
    for (size_t batch = 0; batch < 2; ++batch) {
        const ULONG64 time = Field<ULONG64>(events[batch * 3], 1655);
        for (size_t i = 0; i < 3; ++i) {
            IEvent *event = events[batch * 3 + i];
            SCOPED_TRACE(std::to_string(batch) + "/" + std::to_string(i));
            EXPECT_EQ(event->GetEventId(), EIA_APPLICATION_EVENT);
            EXPECT_EQ(Field<ULONG>(event, 1654), EIA_OPERATION_INSTALLED);
            EXPECT_EQ(Field<ULONG>(event, 1656), i + 1);
            EXPECT_EQ(Field<ULONG>(event, 1657), 3u);
            EXPECT_EQ(Field<ULONG64>(event, 1655), time);
            EXPECT_EQ(Bytes(event, 600), batch == 0 ? first : second);
        }
        // The rpm list was put at the head last: its records come first.
        EXPECT_EQ(Field<ULONG>(events[batch * 3], 2287), PACKAGE_PROVIDER_RPM);
        EXPECT_EQ(Text(events[batch * 3], 1623), "r");
        EXPECT_EQ(Text(events[batch * 3 + 1], 1623), "a");
        EXPECT_EQ(Text(events[batch * 3 + 1], 1625), "1.0");
        EXPECT_EQ(Text(events[batch * 3 + 1], 2284), "amd64");
        EXPECT_EQ(Text(events[batch * 3 + 1], 2285), "a 1.0");
        EXPECT_EQ(Text(events[batch * 3 + 1], 1627), "Maintainer <m@example.org>");
        EXPECT_EQ(Text(events[batch * 3 + 1], 2286), "");
        EXPECT_EQ(Field<ULONG64>(events[batch * 3 + 1], 1652),
                  static_cast<ULONG64>(1700000000ll * 10000000 + EIA_EPOCH_DIFFERENCE_100NS));
        // A record without install time has no such field.
        EXPECT_EQ(events[batch * 3 + 2]->GetFieldData(1652), nullptr);
    }
}

TEST_F(GlintwardActorTest, StartWithoutDataDoesNothingAndWithoutRequestIdSendsNone)
{
    m_Dpkg.Script({{{Record("a", "1.0")}}});
    const std::string id = "id";
    Deliver(kStart, nullptr, &id);
    EXPECT_FALSE(m_Actor->HasEngine());
    Start(nullptr);
    const std::vector<IEvent *> events = m_Bus.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetFieldData(600), nullptr);
    EXPECT_TRUE(m_Actor->HasEngine());
}

TEST_F(GlintwardActorTest, AChangeBatchNumbersRemovedThenAddedRecords)
{
    m_Dpkg.Script({{{Record("a", "1"), Record("b", "1"), Record("c", "1")}}, {{Record("d", "1"), Record("e", "1")}}});
    Start(nullptr);
    ASSERT_EQ(m_Bus.WaitFor(3).size(), 3u);
    ChangeDpkg();
    const std::vector<IEvent *> events = m_Bus.WaitFor(8);
    ASSERT_EQ(events.size(), 8u);
    const ULONG64 time = Field<ULONG64>(events[3], 1655);
    const char *names[] = {"a", "b", "c", "d", "e"};
    for (size_t i = 0; i < 5; ++i) {
        IEvent *event = events[3 + i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Field<ULONG>(event, 1654), i < 3 ? EIA_OPERATION_REMOVED : EIA_OPERATION_ADDED);
        EXPECT_EQ(Field<ULONG>(event, 1656), i + 1);
        EXPECT_EQ(Field<ULONG>(event, 1657), 5u);
        EXPECT_EQ(Field<ULONG64>(event, 1655), time);
        EXPECT_EQ(Text(event, 1623), names[i]);
        EXPECT_EQ(event->GetFieldData(600), nullptr);
    }
}

TEST_F(GlintwardActorTest, AFailedProviderIsReportedAndTheOthersRecordsAreSent)
{
    m_Rpm.Available = true;
    m_Rpm.Script({{{}, STATUS_EIA_TOOL_FAILED, 7}});
    m_Dpkg.Script({{{Record("a", "1"), Record("b", "1")}}});
    Start(nullptr);
    const std::vector<IEvent *> events = m_Bus.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    for (IEvent *event : events) {
        EXPECT_EQ(Field<ULONG>(event, 2287), PACKAGE_PROVIDER_DPKG);
        EXPECT_EQ(Field<ULONG>(event, 1657), 2u);
    }
    // The report is made before the events are thrown.
    const auto reports = m_Errors.Snapshot();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Facility, CLID_GlintwardActor);
    EXPECT_EQ(reports[0].Status, EIA_REPORT_ENUMERATION_FAILED);
    EXPECT_EQ(reports[0].File, 0u);
    EXPECT_EQ(reports[0].Line, EIA_REPORT_LINE_PROVIDER);
    EXPECT_EQ(reports[0].Parameters[0], 1u);
    EXPECT_EQ(reports[0].Parameters[1], PACKAGE_PROVIDER_RPM);
    EXPECT_EQ(reports[0].Parameters[2], static_cast<ULONG>(STATUS_EIA_TOOL_FAILED));
    EXPECT_EQ(reports[0].Detail, "Termination Status: 0\nExit Code: 7\n");
}

TEST_F(GlintwardActorTest, StopTearsDownAndANewStartMakesANewEngine)
{
    Deliver(kStop, nullptr, nullptr); // nothing to stop
    m_Dpkg.Script({{{Record("a", "1")}}});
    Start(nullptr);
    ASSERT_EQ(m_Bus.WaitFor(1).size(), 1u);
    Deliver(kStop, nullptr, nullptr);
    EXPECT_FALSE(m_Actor->HasEngine());
    Start(nullptr);
    ASSERT_EQ(m_Bus.WaitFor(2).size(), 2u);
    EXPECT_EQ(m_EnginesMade.load(), 2);
}

} // namespace
} // namespace VCI
