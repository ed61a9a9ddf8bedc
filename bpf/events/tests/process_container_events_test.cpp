// The EXIT, SETID, CONTAINER_CGROUP, POD and SHELL_FORK_ONLY decoders on
// byte-exact records through the dispatcher, on a test bus that records
// what its receiver gets; the recovered exits through the handler the
// sensor registers with the loader (the recovered container stops go
// through the real loader, in dropped_container_stops_kernel_test.cpp).

#include <gtest/gtest.h>

#include "bpf/events/container_events.h"
#include "bpf/events/container_ids.h"
#include "bpf/events/exec_decoder.h"
#include "bpf/events/process_exit.h"
#include "bpf/events/shell_pipeline.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kUpid = 0x1111000000000001ull;
constexpr ULONG64 kLeader = 0x2222000000000002ull;
constexpr ULONG64 kNs = 1700000000123456789ull;
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        m_Seen.Install();
        FakeModel::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        m_Harness = std::make_unique<BusHarness>(DecoderBusSource("class 0x3F4 class 0x47E"),
                                                 std::span<const CLASS_TABLE_ENTRY>(kDecoderClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_EQ(m_Sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&m_Uids)),
                  STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([] { return BusTestState::Get().Count("R", "event") >= 1; }));
        // The start's rundown (the fake iterates 3 processes) ends in its event.
        ASSERT_TRUE(WaitUntil([this] { return m_Seen.OfId(EVENT_PROCESS_RUNDOWN_COMPLETED).size() == 1; }));
        EXPECT_EQ(m_Seen.OfId(EVENT_PROCESS_RUNDOWN_COMPLETED)[0].Number(714), 3u);
        m_Seen.Clear();
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
            m_Sensor = nullptr;
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    int Push(const std::vector<UCHAR> &record, ULONG ring = 0)
    {
        return BpfSensor::HandleBpfMessage(ring, m_Sensor, record.data(), record.size());
    }
    static const void *Payload(const std::vector<UCHAR> &record) { return record.data() + 8; }
    static ULONG64 PayloadSize(const std::vector<UCHAR> &record) { return record.size() - 8; }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    ScopedActiveBus m_Active{nullptr};
    RecordingUidState m_Uids;
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    EventRecorder m_Seen;
};

// ---- Exits ---------------------------------------------------------------------------

TEST_F(DecoderTest, ExitFlagsDecideTheEventsAndWhatIsForgotten)
{
    using Deletion = RecordingUidState::Deletion;
    struct Case {
        const char *Name;
        ULONG Flags;
        ULONG64 Leader;
        std::vector<ULONG> Events;
        std::vector<Deletion> Deleted;
    };
    const Deletion self = {6, EVENT_PROCESS_TERMINATED, kUpid};
    const Case cases[] = {
        {"process only", BPF_EXIT_PROCESS, kLeader, {EVENT_PROCESS_TERMINATED}, {self}},
        {"no auto reap", BPF_EXIT_PROCESS | BPF_EXIT_NO_AUTO_REAP, kLeader, {EVENT_PROCESS_TERMINATED}, {}},
        {"session leader",
         BPF_EXIT_PROCESS | BPF_EXIT_GROUP | BPF_EXIT_SESSION,
         kUpid,
         {EVENT_PROCESS_TERMINATED, EVENT_TERMINATE_PROCESS_GROUP, EVENT_TERMINATE_SESSION},
         {self}},
        {"group member",
         BPF_EXIT_PROCESS | BPF_EXIT_GROUP,
         kLeader,
         {EVENT_PROCESS_TERMINATED, EVENT_TERMINATE_PROCESS_GROUP},
         {self, {103, EVENT_TERMINATE_PROCESS_GROUP, kLeader}}},
        {"session member",
         BPF_EXIT_PROCESS | BPF_EXIT_SESSION,
         kLeader,
         {EVENT_PROCESS_TERMINATED, EVENT_TERMINATE_SESSION},
         {self, {1401, EVENT_TERMINATE_SESSION, kLeader}}},
        {"a thread group's leader thread only", BPF_EXIT_GROUP | BPF_EXIT_NO_AUTO_REAP, kUpid,
         {EVENT_TERMINATE_PROCESS_GROUP}, {}},
    };
    for (const Case &c : cases) {
        m_Seen.Clear();
        const size_t before = m_Uids.Deleted().size();
        EXPECT_EQ(Push(ExitRecord(4242, c.Flags, kUpid, c.Leader, kNs)), 0) << c.Name;
        EXPECT_EQ(m_Seen.Ids(), c.Events) << c.Name;
        const auto all = m_Uids.Deleted();
        EXPECT_EQ(std::vector<Deletion>(all.begin() + static_cast<long>(before), all.end()), c.Deleted) << c.Name;
    }
    // The fields, from a session leader's record.
    m_Seen.Clear();
    ASSERT_EQ(Push(ExitRecord(-7, BPF_EXIT_PROCESS | BPF_EXIT_SESSION | BPF_EXIT_GROUP, kUpid, kUpid, kNs)), 0);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 3u);
    const ULONG64 fileTime = kNs / 100 + 116444736000000000ull;
    EXPECT_EQ(events[0].Number(1), fileTime);
    EXPECT_EQ(events[0].Number(2), kUpid);
    EXPECT_EQ(events[0].Number(3), 0u);
    EXPECT_EQ(events[0].Number(6), kUpid);
    EXPECT_EQ(static_cast<LONG64>(events[0].Number(44)), -7);
    EXPECT_EQ(events[1].Number(103), kUpid);
    EXPECT_EQ(events[2].Number(1401), kUpid);
    EXPECT_EQ(events[2].Number(1), fileTime);
    // No exit acknowledges a sequence number.
    EXPECT_TRUE(m_Loader.Acks().empty());
}

TEST_F(DecoderTest, AModelThatCannotForgetIsAWarningAndTheExitStillSucceeds)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    m_Uids.Result = STATUS_NOT_FOUND;
    const std::vector<UCHAR> record = ExitRecord(1, BPF_EXIT_PROCESS | BPF_EXIT_GROUP, kUpid, kLeader, kNs);
    EXPECT_EQ(HandleExitMessage(m_Sensor, 0, Payload(record), PayloadSize(record), SARNEL_MSG_EXIT), STATUS_SUCCESS);
    EXPECT_NE(trace.Text().find("DeleteUid failed with Uid " + std::to_string(kUpid)), std::string::npos)
        << trace.Text();
    EXPECT_EQ(m_Seen.Ids(), (std::vector<ULONG>{EVENT_PROCESS_TERMINATED, EVENT_TERMINATE_PROCESS_GROUP}));
}

TEST_F(DecoderTest, RecoveredExitsTakeTheSamePathAsRecords)
{
    ASSERT_NE(m_Loader.m_DroppedExit, nullptr);
    const DroppedExitRecord exit = {99, BPF_EXIT_PROCESS | BPF_EXIT_GROUP, kUpid, kUpid, kNs};
    EXPECT_EQ(m_Loader.m_DroppedExit(&exit, m_Loader.m_DroppedExitContext), STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Ids(), (std::vector<ULONG>{EVENT_PROCESS_TERMINATED, EVENT_TERMINATE_PROCESS_GROUP}));
    EXPECT_EQ(m_Seen.Events()[0].Number(44), 99u);
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_EXIT), 0u);
    EXPECT_EQ(HandleDroppedExit(&exit, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- SETID ---------------------------------------------------------------------------

TEST_F(DecoderTest, SetIdThrowsCreateEventsAndAcknowledgesEveryRecord)
{
    struct Case {
        const char *Name;
        ULONG Flags;
        ULONG64 RootExclusion;
        std::vector<ULONG> Events;
    };
    const Case cases[] = {
        {"both", SARNEL_SETID_NEW_SESSION | SARNEL_SETID_NEW_PROCESS_GROUP, 0,
         {EVENT_CREATE_SESSION, EVENT_CREATE_PROCESS_GROUP}},
        {"session", SARNEL_SETID_NEW_SESSION, 0, {EVENT_CREATE_SESSION}},
        {"group", SARNEL_SETID_NEW_PROCESS_GROUP, 0, {EVENT_CREATE_PROCESS_GROUP}},
        {"none", 0, 0, {}},
        {"under a root exclusion", SARNEL_SETID_NEW_SESSION | SARNEL_SETID_NEW_PROCESS_GROUP, 77, {}},
    };
    ULONG64 seqno = 10;
    for (const Case &c : cases) {
        m_Seen.Clear();
        FakeModel::Get().SetAttributes(kUpid, 0, c.RootExclusion);
        ++seqno;
        EXPECT_EQ(Push(SetIdRecord(kUpid, 321, c.Flags, seqno), 3), 0) << c.Name;
        EXPECT_EQ(m_Seen.Ids(), c.Events) << c.Name;
        for (const SeenEvent &event : m_Seen.Events()) {
            EXPECT_EQ(event.Number(event.Id == EVENT_CREATE_SESSION ? 1401 : 103), kUpid) << c.Name;
            EXPECT_EQ(event.Number(8), kUpid) << c.Name;
        }
        const auto acks = m_Loader.Acks();
        ASSERT_FALSE(acks.empty()) << c.Name;
        EXPECT_EQ(acks.back(), (std::pair<ULONG, ULONG64>{3, seqno})) << c.Name;
    }
    EXPECT_EQ(m_Loader.Acks().size(), 5u) << "one acknowledgement per record";
}

TEST_F(DecoderTest, SetIdOfAnExcludedProcessIsAcknowledgedByTheDispatcher)
{
    FakeModel::Get().SetAttributes(kUpid, 1);
    EXPECT_EQ(Push(SetIdRecord(kUpid, 5, SARNEL_SETID_NEW_SESSION, 77), 1), 0);
    EXPECT_TRUE(m_Seen.Events().empty());
    EXPECT_EQ(m_Loader.Acks(), (std::vector<std::pair<ULONG, ULONG64>>{{1, 77}}));
}

TEST_F(DecoderTest, SetIdWithoutABusStillAcknowledges)
{
    m_Active.Set(nullptr);
    const std::vector<UCHAR> record = SetIdRecord(kUpid, 1, SARNEL_SETID_NEW_SESSION, 44);
    EXPECT_EQ(HandleSetIdMessage(m_Sensor, 2, Payload(record), PayloadSize(record), SARNEL_MSG_SETID),
              STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_EQ(m_Loader.Acks(), (std::vector<std::pair<ULONG, ULONG64>>{{2, 44}}));
    m_Active.Set(m_Harness->Bus());
}

TEST_F(DecoderTest, RundownNotifications)
{
    IThrowEvent *thrower = m_Sensor->ThrowEventService();
    ASSERT_NE(thrower, nullptr);
    ASSERT_EQ(ThrowProcessRundownCompleted(thrower, 0), STATUS_SUCCESS);
    ASSERT_EQ(ThrowProcessRundownCompleted(thrower, 314), STATUS_SUCCESS);
    ASSERT_EQ(ThrowProcessRundownIncomplete(thrower), STATUS_SUCCESS);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Number(714), 0u);
    EXPECT_EQ(events[1].Number(714), 314u);
    EXPECT_EQ(events[2].Id, EVENT_PROCESS_RUNDOWN_INCOMPLETE);
}

// ---- Containers and pods -------------------------------------------------------------

std::vector<UCHAR> CgroupRecord(UCHAR type, const std::string &path, const std::string &id, const char *pod = nullptr)
{
    sarnel_msg_container_cgroup_t fixed{};
    fixed.header.kind = SARNEL_MSG_CONTAINER_CGROUP;
    fixed.upid = kUpid;
    fixed.timestamp = kNs;
    fixed.type = type;
    std::vector<UCHAR> record(sizeof(fixed));
    memcpy(record.data(), &fixed, sizeof(fixed));
    AppendTextTlv(record, TLV_CONTAINER_CGROUP_PATH, path);
    AppendTextTlv(record, TLV_CONTAINER_ID, id);
    if (pod != nullptr) {
        AppendTextTlv(record, TLV_POD_ID, pod);
    }
    SetTlvSize(record, offsetof(sarnel_msg_container_cgroup_t, tlv_size), sizeof(fixed));
    return record;
}

std::vector<UCHAR> PodRecord(UCHAR type, const void *id, size_t length)
{
    sarnel_msg_pod_t pod{};
    pod.header.kind = SARNEL_MSG_POD;
    pod.upid = kUpid;
    pod.type = type;
    memcpy(pod.pod_id, id, std::min(length, sizeof(pod.pod_id)));
    std::vector<UCHAR> record(sizeof(pod));
    memcpy(record.data(), &pod, sizeof(pod));
    return record;
}

TEST_F(DecoderTest, ContainerRecordsByEngineAndSwitches)
{
    struct Case {
        const char *Name;
        std::string Path;
        UCHAR Type;
        bool PodmanAndPods;
        bool SuppressOthers;
        NTSTATUS Result;
        std::vector<ULONG> Events;
        ULONG Engine;
    };
    const Case cases[] = {
        {"podman start",
         "/machine.slice/libpod-" + kHex + ".scope",
         CGROUP_CREATED,
         true,
         true,
         STATUS_SUCCESS,
         {EVENT_CONTAINER_STARTED, EVENT_PODMAN_CONTAINER_TRIGGER},
         ContainerEnginePodman},
        {"podman stop",
         "/machine.slice/libpod-" + kHex + ".scope",
         CGROUP_REMOVED,
         true,
         true,
         STATUS_SUCCESS,
         {EVENT_CONTAINER_STOPPED},
         0},
        {"podman while switched off",
         "/machine.slice/libpod-" + kHex + ".scope",
         CGROUP_CREATED,
         false,
         true,
         STATUS_CONTAINER_RUNTIME_NOT_REPORTED,
         {},
         0},
        {"pod container start",
         "/kubepods/besteffort/pod1234/" + kHex,
         CGROUP_CREATED,
         true,
         true,
         STATUS_SUCCESS,
         {EVENT_CONTAINER_STARTED, EVENT_CONTAINER_ENGINE_UNDETERMINED},
         ContainerEngineKubernetes},
        {"docker start suppressed",
         "/docker/" + kHex,
         CGROUP_CREATED,
         true,
         true,
         STATUS_CONTAINER_RUNTIME_NOT_REPORTED,
         {},
         0},
        {"docker start",
         "/docker/" + kHex,
         CGROUP_CREATED,
         true,
         false,
         STATUS_SUCCESS,
         {EVENT_CONTAINER_STARTED},
         ContainerEngineDocker},
        {"docker stop never",
         "/docker/" + kHex,
         CGROUP_REMOVED,
         true,
         false,
         STATUS_CONTAINER_RUNTIME_NOT_REPORTED,
         {},
         0},
        {"unparseable", "/user.slice/" + kHex.substr(3), CGROUP_CREATED, true, false, STATUS_UNSUCCESSFUL, {}, 0},
        {"other type", "/docker/" + kHex, 7, true, false, STATUS_INVALID_PARAMETER, {}, 0},
    };
    for (const Case &c : cases) {
        m_Seen.Clear();
        m_Sensor->SetContainerReporting(c.PodmanAndPods, c.SuppressOthers);
        const std::vector<UCHAR> record = CgroupRecord(c.Type, c.Path, kHex);
        EXPECT_EQ(HandleContainerCgroup(m_Sensor, 0, Payload(record), PayloadSize(record), SARNEL_MSG_CONTAINER_CGROUP),
                  c.Result)
            << c.Name;
        EXPECT_EQ(m_Seen.Ids(), c.Events) << c.Name;
        const auto events = m_Seen.Events();
        if (events.empty()) {
            continue;
        }
        const std::vector<UCHAR> &id = events[0].Bytes.at(1754);
        ASSERT_EQ(id.size(), 32u) << c.Name;
        EXPECT_EQ(id[1], 0x11) << c.Name;
        EXPECT_EQ(id[31], 0xFF) << c.Name;
        if (c.Type == CGROUP_CREATED) {
            EXPECT_EQ(events[0].Number(1781), c.Engine) << c.Name;
            EXPECT_EQ(events[0].Text(7199), c.Path) << c.Name;
            EXPECT_FALSE(events[0].Has(2398)) << c.Name;
            if (events.size() > 1) {
                EXPECT_EQ(events[1].Text(1753), kHex) << c.Name;
                EXPECT_EQ(events[1].Number(1757), kNs / 100 + 116444736000000000ull) << c.Name;
            }
        } else {
            EXPECT_EQ(events[0].Number(1758), kNs / 100 + 116444736000000000ull) << c.Name;
            EXPECT_EQ(events[0].Number(7299), 0u) << c.Name;
        }
    }
    // The dispatcher takes a container that is not reported as handled.
    m_Sensor->SetContainerReporting(false, true);
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(Push(CgroupRecord(CGROUP_REMOVED, "/docker/" + kHex, kHex)), 0);
    EXPECT_EQ(trace.Text().find("Failed to handle message"), std::string::npos) << trace.Text();
}

TEST_F(DecoderTest, ContainerStartCarriesThePodId)
{
    m_Sensor->SetContainerReporting(false, false);
    const std::string uid = "0f0e0d0c-0b0a-0908-0706-050403020100";
    ASSERT_EQ(Push(CgroupRecord(CGROUP_CREATED, "/kubepods/burstable/pod" + uid + "/crio-" + kHex, kHex, uid.c_str())),
              0);
    const auto started = m_Seen.OfId(EVENT_CONTAINER_STARTED);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Text(2398), uid);
    EXPECT_EQ(started[0].Number(1781), ContainerEngineCrio);
}

TEST_F(DecoderTest, MalformedContainerRecordsEndWithTheReadersStatus)
{
    m_Sensor->SetContainerReporting(true, false);
    std::vector<UCHAR> noId = CgroupRecord(CGROUP_CREATED, "/docker/" + kHex, kHex);
    noId.resize(sizeof(sarnel_msg_container_cgroup_t) + 4 + kHex.size() + 9); // the path TLV only
    SetTlvSize(noId, offsetof(sarnel_msg_container_cgroup_t, tlv_size), sizeof(sarnel_msg_container_cgroup_t));
    EXPECT_EQ(HandleContainerCgroup(m_Sensor, 0, Payload(noId), PayloadSize(noId), 47), STATUS_NOT_FOUND);

    std::vector<UCHAR> overrun = CgroupRecord(CGROUP_CREATED, "/docker/" + kHex, kHex);
    overrun.resize(overrun.size() - 10); // the id's value runs past the end
    SetTlvSize(overrun, offsetof(sarnel_msg_container_cgroup_t, tlv_size), sizeof(sarnel_msg_container_cgroup_t));
    EXPECT_EQ(HandleContainerCgroup(m_Sensor, 0, Payload(overrun), PayloadSize(overrun), 47),
              STATUS_INVALID_BUFFER_SIZE);

    // A tlv_size past the record is held to the record.
    std::vector<UCHAR> large = CgroupRecord(CGROUP_CREATED, "/docker/" + kHex, kHex);
    const ULONG huge = 0xFFFFFF;
    memcpy(large.data() + offsetof(sarnel_msg_container_cgroup_t, tlv_size), &huge, 4);
    EXPECT_EQ(HandleContainerCgroup(m_Sensor, 0, Payload(large), PayloadSize(large), 47), STATUS_SUCCESS);

    // A garbage pod TLV after the id.
    std::vector<UCHAR> badPod = CgroupRecord(CGROUP_CREATED, "/docker/" + kHex, kHex);
    AppendTlv(badPod, TLV_FS_PATH, "x", 1);
    SetTlvSize(badPod, offsetof(sarnel_msg_container_cgroup_t, tlv_size), sizeof(sarnel_msg_container_cgroup_t));
    EXPECT_EQ(HandleContainerCgroup(m_Sensor, 0, Payload(badPod), PayloadSize(badPod), 47), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Seen.OfId(EVENT_CONTAINER_STARTED).size(), 1u);
}

TEST_F(DecoderTest, PodRecords)
{
    const std::string uid = "0f0e0d0c-0b0a-0908-0706-050403020100";
    ASSERT_EQ(Push(PodRecord(POD_CREATED, uid.data(), uid.size())), 0);
    ASSERT_EQ(Push(PodRecord(POD_REMOVED, uid.data(), uid.size())), 0);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Id, EVENT_POD_CREATED);
    EXPECT_EQ(events[0].Text(2398), uid);
    EXPECT_EQ(events[1].Id, EVENT_POD_REMOVED);

    const std::vector<UCHAR> other = PodRecord(2, uid.data(), uid.size());
    EXPECT_EQ(HandlePod(m_Sensor, 0, Payload(other), PayloadSize(other), SARNEL_MSG_POD), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Seen.Events().size(), 2u);
}

// The removals the rundown deferred past the pod id scanner's report: each
// marked entry is deleted and its PodRemoved thrown once; the pods still
// there stay, and an entry gone already (the rmdir program took its
// removal itself) is nobody's to report.
TEST_F(DecoderTest, DeferredPodRemovalsAreReportedOnceByTheirDeleter)
{
    struct Entry {
        ULONG64 Key;
        const char *Uid;
        UCHAR Rundown;
        UCHAR Deferred;
    };
    const Entry entries[] = {
        {11, "0a000000-0000-4000-8000-000000000001", 1, 0}, // reported, still there
        {12, "0a000000-0000-4000-8000-000000000002", 1, 1}, // removed after the scanner read it
        {13, "0a000000-0000-4000-8000-000000000003", 0, 0}, // made since the load
    };
    ULONG64 map = 0;
    ASSERT_EQ(m_Loader.GetMapIdByName("pod_ids_map", &map), STATUS_SUCCESS);
    for (const Entry &entry : entries) {
        pod_context_t value{};
        memcpy(value.pod_id, entry.Uid, strlen(entry.Uid));
        value.is_rundown = entry.Rundown;
        value.rmdir_deferred = entry.Deferred;
        ASSERT_EQ(m_Loader.UpdateElement(map, &entry.Key, sizeof(entry.Key), &value, sizeof(value), 0), STATUS_SUCCESS);
    }
    ASSERT_EQ(ReportDeferredPodRemovals(m_Sensor), STATUS_SUCCESS);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id, EVENT_POD_REMOVED);
    EXPECT_EQ(events[0].Text(2398), entries[1].Uid);
    EXPECT_EQ(m_Loader.m_MapStore.Size("pod_ids_map"), 2u);
    // Nothing is left to report a second time.
    ASSERT_EQ(ReportDeferredPodRemovals(m_Sensor), STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Events().size(), 1u);
}

// The rundown's callback ends the pods' deferral once (after its
// completion, which the scanner handles as it is thrown).
TEST_F(DecoderTest, TheRundownEndsThePodDeferralAfterItsCompletion)
{
    const std::vector<std::string> steps = m_Loader.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "EndRundownDeferral"), 1);
}

TEST_F(DecoderTest, PodIdEndsAtItsFirstNul)
{
    // An id that is not UTF-8 becomes hexadecimal text of its own bytes
    // only, not of the padding behind its NUL.
    UCHAR id[37] = {'a', 'b', 'c', 0xFF, 0, 'x', 'y', 0xFE};
    ASSERT_EQ(Push(PodRecord(POD_CREATED, id, sizeof(id))), 0);
    const UCHAR full[37] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', '0', '1', '2',
                            '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4'};
    ASSERT_EQ(Push(PodRecord(POD_REMOVED, full, sizeof(full))), 0);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Text(2398), "616263FF");
    EXPECT_EQ(events[1].Text(2398), std::string(reinterpret_cast<const char *>(full), 37)) << "no NUL: all 37 bytes";
}

// ---- Shell pipelines -----------------------------------------------------------------

struct MemberInfo {
    ULONG CmdIndex, Flags, StdinMode, StdoutMode, StderrMode;
};

std::vector<UCHAR> RedirectValue(UCHAR truncated, const std::string &path)
{
    std::vector<UCHAR> value(path.size() + 2, 0);
    value[0] = truncated;
    memcpy(value.data() + 1, path.data(), path.size());
    return value;
}

std::vector<UCHAR> Connection(ULONG address, USHORT port)
{
    std::vector<UCHAR> value(8, 0);
    memcpy(value.data(), &address, 4);
    memcpy(value.data() + 4, &port, 2);
    return value;
}

std::vector<UCHAR> ForkOnlyRecord(const std::vector<std::pair<USHORT, std::vector<UCHAR>>> &tlvs)
{
    std::vector<UCHAR> record(8 + sizeof(ShellForkOnlyPayload), 0);
    const ULONG kind = SARNEL_MSG_SHELL_FORK_ONLY;
    memcpy(record.data(), &kind, 4);
    ShellForkOnlyPayload fixed{kLeader, kUpid, 0x3333, 555, 0, 0, 0};
    memcpy(record.data() + 8, &fixed, sizeof(fixed));
    for (const auto &[type, value] : tlvs) {
        AppendTlv(record, type, value.data(), static_cast<USHORT>(value.size()));
    }
    const ULONG size = static_cast<ULONG>(record.size() - 48);
    memcpy(record.data() + 8 + offsetof(ShellForkOnlyPayload, TlvSize), &size, 4);
    return record;
}

std::vector<UCHAR> Bytes(const void *data, size_t size)
{
    const auto *bytes = static_cast<const UCHAR *>(data);
    return std::vector<UCHAR>(bytes, bytes + size);
}

TEST_F(DecoderTest, ForkOnlyMemberWithRedirectsAndTheEndOfItsPipeline)
{
    const MemberInfo member = {2, 1, 0x1000, 0x8000, 0x2000};
    const ULONG pipeline[3] = {3, SHELL_PIPELINE_TRUNCATED, 0};
    const std::string longPath = "/" + std::string(700, 'p');
    ASSERT_EQ(Push(ForkOnlyRecord({{TLV_EXEC_SHELL_REDIRECT_PID_INFO, Bytes(&member, sizeof(member))},
                                   {TLV_SHELL_CONNECTION_V4_INFO, Connection(0x0A010203, 8080)},
                                   {TLV_SHELL_REDIRECT_STDOUT_PATH, RedirectValue(1, longPath)},
                                   {TLV_SHELL_REDIRECT_STDERR_PATH, RedirectValue(0, "/tmp/err")},
                                   {TLV_EXEC_SHELL_REDIRECT_PGID_INFO, Bytes(pipeline, sizeof(pipeline))}})),
              0);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 2u);
    const SeenEvent &info = events[0];
    EXPECT_EQ(info.Id, EVENT_LOCAL_SHELL_CMD_LINE_PROCESS_INFO);
    EXPECT_EQ(info.Number(6), kUpid);
    EXPECT_EQ(info.Number(103), kLeader);
    EXPECT_EQ(info.Number(5886), 2u);
    EXPECT_EQ(info.Number(6214), 0u);
    EXPECT_EQ(info.Text(6195), "");
    EXPECT_EQ(info.Text(6196), longPath.substr(0, 512) + " (truncated)");
    EXPECT_EQ(info.Text(6197), "/tmp/err");
    EXPECT_EQ(info.Number(6198), 1u);
    EXPECT_EQ(info.Number(6322), 0x1000u);
    EXPECT_EQ(info.Number(6323), 0x8000u);
    EXPECT_EQ(info.Number(6324), 0x2000u);
    EXPECT_EQ(info.Text(6314), "10.1.2.3");
    EXPECT_EQ(info.Text(6315), "8080");
    for (USHORT field : {6316, 6317, 6318, 6319}) {
        EXPECT_EQ(info.Text(field), "") << field;
    }
    const SeenEvent &group = events[1];
    EXPECT_EQ(group.Id, EVENT_LOCAL_SHELL_CMD_LINE_PROCESS_GROUP_INFO);
    EXPECT_EQ(group.Number(2), kUpid);
    EXPECT_EQ(group.Number(103), kLeader);
    EXPECT_EQ(group.Number(1401), 0x3333u);
    EXPECT_EQ(group.Number(5885), 3u);
    EXPECT_EQ(group.Number(6034), 1u);
}

TEST_F(DecoderTest, PipelineTlvReadingEdgeCases)
{
    const MemberInfo member = {0, 0, 1, 2, 3};
    const auto memberTlv = std::pair<USHORT, std::vector<UCHAR>>{TLV_EXEC_SHELL_REDIRECT_PID_INFO,
                                                                 Bytes(&member, sizeof(member))};
    struct Case {
        const char *Name;
        std::vector<std::pair<USHORT, std::vector<UCHAR>>> Tlvs;
        size_t Cut; // bytes cut from the record's end
        NTSTATUS Result;
    };
    const Case cases[] = {
        {"no member info", {{TLV_SHELL_REDIRECT_STDIN_PATH, RedirectValue(0, "/x")}}, 0, STATUS_NOT_FOUND},
        {"empty area", {}, 0, STATUS_NOT_FOUND},
        {"short member info", {{TLV_EXEC_SHELL_REDIRECT_PID_INFO, std::vector<UCHAR>(8, 0)}}, 0,
         STATUS_INVALID_BUFFER_SIZE},
        {"stdout path past the end", {memberTlv, {TLV_SHELL_REDIRECT_STDOUT_PATH, RedirectValue(0, "/out")}}, 2,
         STATUS_INVALID_BUFFER_SIZE},
        {"short connection", {memberTlv, {TLV_SHELL_CONNECTION_V4_INFO, std::vector<UCHAR>(4, 0)}}, 0,
         STATUS_INVALID_BUFFER_SIZE},
        {"short pipeline info", {memberTlv, {TLV_EXEC_SHELL_REDIRECT_PGID_INFO, std::vector<UCHAR>(8, 0)}}, 0,
         STATUS_INVALID_BUFFER_SIZE},
        {"empty redirect value", {memberTlv, {TLV_SHELL_REDIRECT_STDIN_PATH, {}}}, 0, STATUS_INVALID_BUFFER_SIZE},
        {"member info only", {memberTlv}, 0, STATUS_SUCCESS},
        {"an unknown entry after the member is left", {memberTlv, {TLV_FS_PATH, {1, 2}}}, 0, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        m_Seen.Clear();
        std::vector<UCHAR> record = ForkOnlyRecord(c.Tlvs);
        record.resize(record.size() - c.Cut);
        EXPECT_EQ(HandleShellForkOnlyPipeline(m_Sensor, Payload(record), PayloadSize(record)), c.Result) << c.Name;
        EXPECT_EQ(m_Seen.Events().size(), c.Result == STATUS_SUCCESS ? 1u : 0u) << c.Name;
    }

    // A connection belongs to the stream whose path it follows.
    const UCHAR *cursor = nullptr;
    std::vector<UCHAR> area;
    AppendTlv(area, TLV_EXEC_SHELL_REDIRECT_PID_INFO, &member, sizeof(member));
    AppendTlv(area, TLV_SHELL_REDIRECT_STDOUT_PATH, RedirectValue(0, "/o").data(), 4);
    AppendTlv(area, TLV_SHELL_CONNECTION_V4_INFO, Connection(0x7F000001, 22).data(), 8);
    cursor = area.data();
    ULONG64 remaining = area.size();
    ShellPipelineParameters parameters{};
    ASSERT_EQ(ReadShellPipelineTlvs(m_Sensor, 1, 2, &cursor, &remaining, &parameters), STATUS_SUCCESS);
    EXPECT_FALSE(parameters.HasConnection[0]);
    EXPECT_TRUE(parameters.HasConnection[1]);
    EXPECT_EQ(parameters.ConnectionPort[1], 22);
    EXPECT_FALSE(parameters.HasPipelineInfo);
    EXPECT_EQ(remaining, 0u);
    FreeShellPipelineParameters(&parameters);
}

TEST_F(DecoderTest, ExecPathThrowsTheMemberThenThePipeline)
{
    IEventBus *bus = m_Harness->Bus();
    ShellPipelineParameters parameters{};
    parameters.HasMemberInfo = true;
    parameters.Member = {1, 2, 0, 0, 0};
    EXPECT_EQ(ThrowShellPipelineEvents(m_Sensor, bus, kUpid, 9, kLeader, 0x44, &parameters), STATUS_SUCCESS);
    parameters.HasPipelineInfo = true;
    parameters.CommandCount = 2;
    parameters.PipelineState = SHELL_PIPELINE_COMPLETED;
    EXPECT_EQ(ThrowShellPipelineEvents(m_Sensor, bus, kUpid, 9, kLeader, 0x44, &parameters), STATUS_SUCCESS);
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Number(6214), 1u);
    EXPECT_EQ(events[0].Number(5886), 1u);
    EXPECT_EQ(events[0].Number(6198), 2u);
    EXPECT_EQ(events[2].Id, EVENT_LOCAL_SHELL_CMD_LINE_PROCESS_GROUP_INFO);
    EXPECT_EQ(events[2].Number(2), 9u);
    EXPECT_EQ(events[2].Number(1401), 0x44u);
    EXPECT_EQ(events[2].Number(6034), 0u);
}

TEST(ShellFormatTest, AddressesPortsAndPaths)
{
    UNICODE_STRING address{};
    UNICODE_STRING port{};
    ASSERT_EQ(FormatConnectionInfoV4(0xFFFFFFFF, 65535, &address, &port), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(address.Buffer, address.Length / 2), u"255.255.255.255");
    EXPECT_EQ(std::u16string(port.Buffer, port.Length / 2), u"65535");
    RtlFreeUnicodeString(&address);
    RtlFreeUnicodeString(&port);

    struct Case {
        std::vector<UCHAR> Value;
        std::u16string Text;
    };
    const Case cases[] = {
        {RedirectValue(0, "/a b"), u"/a b"},
        {RedirectValue(1, "/short"), u"/short (truncated)"},
        {RedirectValue(0, "\xff"), u"FF"},
        {{0, 'n', 'o', 'n', 'u', 'l'}, u"nonul"},
    };
    for (const Case &c : cases) {
        UNICODE_STRING text{};
        ASSERT_EQ(FormatRedirectPath(&text, c.Value.data(), c.Value.size()), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), c.Text);
        RtlFreeUnicodeString(&text);
    }
}

} // namespace
