// BpfSensor as the test bus creates and starts it, with the fake loader:
// its interfaces, the load sequence and its order, the loaded event, the
// hand-over after a failed start (once), the dormant blocked host, the
// blocklist channel and the UidState pushes.

#include <gtest/gtest.h>

#include <algorithm>

#include "bpf/events/testing/sensor_test_bus.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

class FakeUidState final : public IUidState {
public:
    ULONG AddRef() override { return ++Refs; }
    ULONG Release() override { return --Refs; }
    ULONG GetRefCount() override { return Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS GetUid(USHORT, ULONG, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupUid(ULONG, ULONG64, UID_LOOKUP_RESULT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS PropagateUid(USHORT, ULONG, ULONG64, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AcceptUid(USHORT, ULONG, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetIdAndUid(USHORT, ULONG, ULONG64, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DeleteUid(USHORT, ULONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    std::atomic<ULONG> Refs{1};
};

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        TestLoaderSlot() = &m_Loader;
    }
    void TearDown() override
    {
        ReleaseSensor();
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    // Builds the bus (the sensor is created with it) and starts it.
    NTSTATUS StartBus()
    {
        m_Harness = std::make_unique<BusHarness>(SensorBusSource(false, m_WithPathExclusions),
                                                 std::span<const CLASS_TABLE_ENTRY>(kSensorFakeClassTable));
        if (!m_Harness->Ok()) {
            ADD_FAILURE() << m_Harness->Error();
            return STATUS_UNSUCCESSFUL;
        }
        m_Active.Set(m_Harness->Bus());
        const NTSTATUS status = m_Harness->Start();
        m_Sensor = GetSensor(m_Harness->Context());
        return status;
    }
    void ReleaseSensor()
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
            m_Sensor = nullptr;
        }
    }
    // Deactivates the bus: the sensor's Stop.
    void StopBus() { m_Harness->Bus()->Deactivate(); }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    bool m_WithPathExclusions = false;
};

TEST_F(SensorTest, AnswersItsInterfacesAndNoOthers)
{
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_NE(m_Sensor, nullptr);
    for (ULONG id : {IID_IObject, IID_IEventReceiver, IID_IEventSource, IID_IInterfaceReceiver,
                     IID_ISingletonComponent, IID_IChannelNotificationSink, IID_IBpfSystemTag}) {
        void *object = nullptr;
        EXPECT_EQ(m_Sensor->QueryInterface(id, &object), STATUS_SUCCESS) << id;
        ASSERT_NE(object, nullptr);
        m_Sensor->Release();
    }
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(m_Sensor->QueryInterface(50004, &object), STATUS_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(m_Sensor->GetDnsFlagA());
    EXPECT_FALSE(m_Sensor->GetDnsFlagB());
    // One instance per process.
    BpfSensor *again = GetSensor(m_Harness->Context());
    EXPECT_EQ(again, m_Sensor);
    again->Release();
}

TEST_F(SensorTest, StartLoadsInOrderRegistersAndThrowsTheLoadedEvent)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_NE(m_Sensor, nullptr);
    EXPECT_EQ(m_Sensor->GetStartStatus(), STATUS_SUCCESS) << trace.Text();
    std::vector<std::string> steps = m_Loader.Steps();
    std::vector<std::string> expected = {"PrepareForLoad", "Load", "PrepareForAttach"};
    for (size_t i = 3; i < steps.size() && steps[i].rfind("UploadDfa ", 0) == 0; ++i) {
        expected.push_back(steps[i]);
    }
    EXPECT_GT(expected.size(), 3u) << "the default DFA filters are uploaded";
    // The fake runs the rundown's callback, which ends the pods' deferral,
    // before it returns.
    for (const char *step : {"Attach", "EndRundownDeferral", "TriggerRundown", "StartRingBuffers",
                             "RegisterDroppedExitHandler", "RegisterDroppedContainerStopHandler"}) {
        expected.push_back(step);
    }
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(m_Loader.HandlerContext(), m_Sensor);
    EXPECT_EQ(m_Loader.Handler(), &BpfSensor::HandleBpfMessage);

    // The loaded event reaches the receiver; the history says eBPF runs.
    ASSERT_TRUE(WaitUntil([] { return BusTestState::Get().Count("R", "event") == 1; })) << trace.Text();
    EXPECT_EQ(BusTestState::Get().Entries().back().EventId, EVENT_BPF_PROGRAMS_LOADED);
    ASSERT_EQ(m_HostState.Rfm.size(), 1u);
    EXPECT_EQ(m_HostState.Rfm[0], (std::pair<ULONG, ULONG>{0, 0}));
    ASSERT_EQ(m_HostState.Metadata.size(), 1u);
    EXPECT_EQ(m_HostState.Metadata[0], (std::pair<USHORT, ULONG>{0, 0}));
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 0);

    // Steps without their decoder are counted, never taken for done.
    // The module rundown is built.
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookModuleRundown), 0u);
    // The critical-file maps and the device-name prefixes are filled.
    for (ULONG hook : {BpfHookCriticalFiles, BpfHookContainerEnginePrefixes}) {
        EXPECT_EQ(m_Sensor->GetNotHandledCount(hook), 0u) << BpfSensorHookName(hook);
    }
    EXPECT_EQ(m_Loader.m_MapStore.Size("mnt_devname_prefix_trie"), 6u);
    EXPECT_EQ(m_Loader.m_MapStore.Size("cf_active_files"), 2u);
    // The flow settings are applied: without flow visibility, 9900 and off.
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookFlowSetup), 0u);
    EXPECT_EQ(m_Loader.ConfigValues[2], 9900u);
    EXPECT_EQ(m_Loader.ConfigValues[4], 0u);
    // The rundown's callback is built: it throws the completion event.
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookProcessRundownCallback), 0u);
    // Each absent member is one warning.
    const std::string text = trace.Text();
    for (const char *member : {"the file path exclusion query (class 0x44d)", "IThrowEvent (class 0x4f1)",
                               "the process file-hash cache (class 0x4b5)", "the firewall manager (class 0x435)",
                               "IFlowVisibility (class 0x469)", "the user info resolver (class 0x437)",
                               "the situational model's process query (class 0x47e)"}) {
        EXPECT_EQ(text.find(member), text.rfind(member)) << member;
        EXPECT_NE(text.find(member), std::string::npos) << member << "\n" << text;
    }
    EXPECT_NE(text.find("Couldn't register BPF Exclusion channel notification"), std::string::npos);

    // A dropped exit reaches the exit decoder: decoded, not counted as lost.
    ASSERT_NE(m_Loader.m_DroppedExit, nullptr);
    const DroppedExitRecord exit{42, 0, 7};
    EXPECT_EQ(m_Loader.m_DroppedExit(&exit, m_Loader.m_DroppedExitContext), STATUS_SUCCESS);
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_EXIT), 0u);
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookDroppedExit), 0u);
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookProcessRundownCallback), 0u);

    StopBus();
    steps = m_Loader.Steps();
    EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()),
              (std::vector<std::string>{"StopRingBuffers", "UnregisterDroppedExitHandler",
                                        "UnregisterDroppedContainerStopHandler"}));
    EXPECT_TRUE(m_Sensor->IsStopping());
    EXPECT_EQ(m_Sensor->Loader(), nullptr);
}

TEST_F(SensorTest, SfmStateIsRecordedAsTheReasonOfARunningBackend)
{
    m_HostState.Sfm.Active = true;
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_EQ(m_HostState.Rfm.size(), 1u);
    EXPECT_EQ(m_HostState.Rfm[0], (std::pair<ULONG, ULONG>{0, SFM_REASON_ENTERED}));
}

TEST_F(SensorTest, AFailedLoadUnloadsAndSwitchesTheBackendOnce)
{
    m_Loader.LoadResult = STATUS_UNSUCCESSFUL;
    TraceCapture trace(TRACE_LEVEL_WARNING);
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_NE(m_Sensor, nullptr);
    EXPECT_EQ(m_Sensor->GetStartStatus(), STATUS_BPF_LOAD_FAILED);
    EXPECT_TRUE(trace.Contains("BpfLoader Load failed")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Failed to load bpf")) << trace.Text();
    EXPECT_TRUE(trace.Contains("bpf initialization failed: STATUS=0xE00400AD")) << trace.Text();
    const std::vector<std::string> steps = m_Loader.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "StopRingBuffers"), 1);
    EXPECT_EQ(m_Sensor->Loader(), nullptr) << "the loader is released";
    EXPECT_EQ(m_HostState.Sfm.Commits.load(), 1);
    EXPECT_EQ(m_HostState.Sfm.Resets.load(), 1);
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 1);
    ASSERT_EQ(m_HostState.Rfm.size(), 1u);
    EXPECT_EQ(m_HostState.Rfm[0], (std::pair<ULONG, ULONG>{1, 0xE00400AD}));
    EXPECT_TRUE(m_HostState.Metadata.empty()) << "the switch was granted";
    EXPECT_EQ(BusTestState::Get().Count("R", "event"), 0u);

    // A second start does not hand over again.
    m_Sensor->OnStart();
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 1);
    EXPECT_EQ(m_HostState.Sfm.Commits.load(), 1);
}

TEST_F(SensorTest, ARefusedSwitchIsReportedInTheMetadataAndSfmMayTakeOver)
{
    m_Loader.AttachResult = STATUS_UNSUCCESSFUL;
    m_HostState.KernelSwitchResult = STATUS_NOT_SUPPORTED;
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 1);
    ASSERT_EQ(m_HostState.Metadata.size(), 1u);
    EXPECT_EQ(m_HostState.Metadata[0], (std::pair<USHORT, ULONG>{1, 0xE00400AD}));
}

TEST_F(SensorTest, TheSfmReexecutionTakesPrecedence)
{
    m_Loader.PrepareResult = STATUS_UNSUCCESSFUL;
    m_HostState.Sfm.CommitAnswer = true;
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    EXPECT_EQ(m_HostState.Sfm.Commits.load(), 1);
    EXPECT_EQ(m_HostState.Sfm.Resets.load(), 0);
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 0);
    EXPECT_TRUE(m_HostState.Rfm.empty());
}

TEST_F(SensorTest, ARegistrationFailureUnloadsTheProgramsAgain)
{
    m_Loader.ContainerStopResult = STATUS_UNSUCCESSFUL;
    TraceCapture trace(TRACE_LEVEL_ERROR);
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    EXPECT_EQ(m_Sensor->GetStartStatus(), STATUS_BPF_LOAD_FAILED);
    EXPECT_TRUE(trace.Contains("Failed to register dropped container stop handler")) << trace.Text();
    const std::vector<std::string> steps = m_Loader.Steps();
    EXPECT_EQ(steps.back(), "UnregisterDroppedContainerStopHandler");
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 1);
}

TEST_F(SensorTest, ABlockedHostStaysDormantAndIsHandedOver)
{
    m_HostState.Allowed = false;
    m_HostState.AllowedLater = false;
    TraceCapture trace(TRACE_LEVEL_WARNING);
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_NE(m_Sensor, nullptr);
    EXPECT_TRUE(trace.Contains("BPF is blocked on this system")) << trace.Text();
    EXPECT_FALSE(m_Sensor->IsBpfAllowed());
    EXPECT_EQ(m_Sensor->GetStartStatus(), STATUS_BPF_NOT_USABLE);
    EXPECT_TRUE(trace.Contains("bpf initialization failed: STATUS=0xE00400AC")) << trace.Text();
    EXPECT_TRUE(m_Loader.Steps().empty()) << "nothing was loaded";
    EXPECT_EQ(m_Sensor->Loader(), nullptr);
    EXPECT_EQ(m_HostState.KernelSwitches.load(), 1);

    // A blocklist update that now allows eBPF asks for the eBPF back end;
    // other channels and a refused file do nothing.
    EXPECT_EQ(m_Sensor->OnChannelData(nullptr, 1040, "x", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_HostState.BlocklistUpdates.load(), 0);
    m_HostState.BlocklistResult = STATUS_UNSUCCESSFUL;
    m_HostState.AllowedLater = true;
    EXPECT_EQ(m_Sensor->OnChannelData(nullptr, BPF_BLOCKLIST_CHANNEL, "x", 1), STATUS_UNSUCCESSFUL) << "refused";
    EXPECT_EQ(m_HostState.BpfSwitches.load(), 0);
    m_HostState.BlocklistResult = STATUS_SUCCESS;
    EXPECT_EQ(m_Sensor->OnChannelData(nullptr, BPF_BLOCKLIST_CHANNEL, "x", 1), STATUS_SUCCESS);
    EXPECT_EQ(m_HostState.BlocklistUpdates.load(), 2);
    EXPECT_EQ(m_HostState.BpfSwitches.load(), 1);
    StopBus();
    EXPECT_FALSE(m_Sensor->IsStopping()) << "a dormant source has nothing to stop";
}

TEST_F(SensorTest, ABlocklistUpdateOnAnAllowedSensorOnlyStoresTheFile)
{
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    m_Sensor->OnChannelNotification(BPF_BLOCKLIST_CHANNEL, "x", 1);
    EXPECT_EQ(m_HostState.BlocklistUpdates.load(), 1);
    EXPECT_EQ(m_HostState.BpfSwitches.load(), 0);
}

TEST_F(SensorTest, UidStateIsKeptOnceAndOtherPushesAreRefused)
{
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    FakeUidState first, second;
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(m_Sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&first)),
              STATUS_SUCCESS);
    EXPECT_EQ(first.Refs.load(), 2u);
    EXPECT_EQ(m_Sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&first)),
              STATUS_SUCCESS);
    EXPECT_EQ(first.Refs.load(), 2u) << "the same one again takes no second reference";
    EXPECT_EQ(m_Sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&second)),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Got new UidState interface and don't know what to do")) << trace.Text();
    EXPECT_EQ(second.Refs.load(), 1u);
    EXPECT_EQ(m_Sensor->PushInterface(CLID_UidState, 2001, static_cast<IUidState *>(&second)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Sensor->PushInterface(0x3FE, IID_IUidState, static_cast<IUidState *>(&second)),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Bad class/interface ID in ReceiveInterface: 000003fd 000007d1")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Bad class/interface ID in ReceiveInterface: 000003fe 000007d0")) << trace.Text();
    EXPECT_EQ(BpfSensor::GetUidState(), static_cast<IUidState *>(&first));
    // Released with the last sensor.
    StopBus();
    ReleaseSensor();
    m_Harness.reset();
    EXPECT_EQ(first.Refs.load(), 1u);
    EXPECT_EQ(BpfSensor::GetUidState(), nullptr);
}

TEST_F(SensorTest, ProcessPathsOnTheExclusionListAreExcludedAlone)
{
    TraceCapture trace;
    FakePathExclusions::Excluded() = {"/usr/bin/excluded"};
    m_WithPathExclusions = true;
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_NE(m_Sensor, nullptr);
    const std::string listed = "/usr/bin/excluded";
    const std::string other = "/usr/bin/other";
    EXPECT_EQ(m_Sensor->CheckPathExclusion(listed.data(), static_cast<ULONG>(listed.size())), 1u);
    EXPECT_EQ(m_Sensor->CheckPathExclusion(other.data(), static_cast<ULONG>(other.size())), 0u);
    // The length bounds the path: a listed prefix of a longer text is not it.
    EXPECT_EQ(m_Sensor->CheckPathExclusion(listed.data(), 8), 0u);
    EXPECT_EQ(m_Sensor->CheckPathExclusion("fail", 4), 0u);
    EXPECT_TRUE(trace.Contains("checking if process or file path is excluded: 'fail'")) << trace.Text();
    FakePathExclusions::Excluded().clear();
}

TEST_F(SensorTest, ResolveUserNameWithoutAResolver)
{
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ULONG uid = 5, gid = 5;
    EXPECT_EQ(m_Sensor->ResolveUserName("root", &uid, &gid), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
}

} // namespace
