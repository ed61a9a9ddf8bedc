// The message dispatcher without a kernel: records pushed byte-exact into
// HandleBpfMessage of a BpfSensor on a test bus, with recording handlers,
// the fake loader counting user-mode drops, a bus whose deferred queue
// length the test sets, and the fake situational model answering the
// exclusion query.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "bpf/events/testing/sensor_test_bus.h"
#include "core/testing/bus_test_fixture.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

// A bus that only answers its deferred queue length and the context the
// exclusion query creates its objects in.
class DepthBus final : public ManifestBus {
public:
    DepthBus() : ManifestBus(nullptr) {}
    ULONG GetQueueDepth(ULONG index) override { return index == 0 ? Depth.load() : 0; }
    std::atomic<ULONG> Depth{0};
};

struct HandledRecord {
    ULONG Kind;
    ULONG Ring;
    ULONG64 PayloadSize;
};

std::mutex g_HandledLock;
std::vector<HandledRecord> g_Handled;
NTSTATUS g_HandlerResult = STATUS_SUCCESS;

NTSTATUS RecordingHandler(IBpfDecoderContext *, ULONG ring, const void *, ULONG64 payloadSize, ULONG kind)
{
    std::lock_guard lock(g_HandledLock);
    g_Handled.push_back({kind, ring, payloadSize});
    return g_HandlerResult;
}

std::vector<HandledRecord> Handled()
{
    std::lock_guard lock(g_HandledLock);
    return g_Handled;
}

size_t CountOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        FakeModel::Get().Reset();
        {
            std::lock_guard lock(g_HandledLock);
            g_Handled.clear();
        }
        g_HandlerResult = STATUS_SUCCESS;
        TestLoaderSlot() = &m_Loader;
        m_Harness = std::make_unique<BusHarness>(SensorBusSource(),
                                                 std::span<const CLASS_TABLE_ENTRY>(kSensorFakeClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        ASSERT_EQ(m_Harness->Initialize(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        m_Depth.SetContext(m_Harness->Context());
        // Every kind reaches the recording handler; ERROR stays the dispatcher's.
        for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
            m_Sensor->SetKindHandler(kind, RecordingHandler);
        }
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }

    int Push(const std::vector<UCHAR> &record, ULONG ring = 1)
    {
        return BpfSensor::HandleBpfMessage(ring, m_Sensor, record.data(), record.size());
    }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    DepthBus m_Depth;
    ScopedActiveBus m_Active{&m_Depth};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
};

TEST(BackpressureTest, ThresholdFollowsTheCpuCountWithinItsBounds)
{
    const struct {
        ULONG64 Cpus;
        ULONG64 Threshold;
    } cases[] = {{0, 50000}, {1, 50000}, {10, 50000}, {11, 55000}, {24, 120000}, {40, 200000}, {41, 200000},
                 {4096, 200000}};
    for (const auto &c : cases) {
        EXPECT_EQ(ComputeBackpressureThreshold(c.Cpus), c.Threshold) << c.Cpus << " CPUs";
    }
}

TEST(BackpressureTest, MaskSparesTheKindsThatKeepProcessStateConsistent)
{
    for (ULONG kind = 0; kind < 64; ++kind) {
        const bool spared = kind == SARNEL_MSG_EXEC || kind == SARNEL_MSG_ERROR || kind == SARNEL_MSG_EXIT ||
                            kind == SARNEL_MSG_INODE_MUNMAP || kind == SARNEL_MSG_RUNDOWN_TGID || kind >= 60;
        EXPECT_EQ(((BPF_BACKPRESSURE_KINDS >> kind) & 1) == 0, spared) << "kind " << kind;
    }
}

TEST_F(DispatcherTest, InvalidArgumentsEndMarkerAndUnknownKinds)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    const std::vector<UCHAR> eight = MakeRecord(SARNEL_MSG_EXEC, 8);
    EXPECT_EQ(Push(eight), -22);
    EXPECT_EQ(BpfSensor::HandleBpfMessage(0, m_Sensor, nullptr, 64), -22);
    const std::vector<UCHAR> exec = MakeRecord(SARNEL_MSG_EXEC, 248);
    EXPECT_EQ(BpfSensor::HandleBpfMessage(0, nullptr, exec.data(), exec.size()), -22);
    EXPECT_EQ(CountOf(trace.Text(), "Invalid arguments: Ctx="), 3u) << trace.Text();

    // The end marker: silently ignored, not counted.
    trace.Clear();
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_MAX, 9)), 0);
    EXPECT_EQ(trace.Text(), "");
    // Above it: logged, never counted even under back-pressure.
    m_Depth.Depth = static_cast<ULONG>(m_Sensor->GetBackpressureThreshold());
    EXPECT_EQ(Push(MakeRecord(61, 64)), 0);
    EXPECT_TRUE(trace.Contains("unknown message kind '3d'h (size 64)")) << trace.Text();
    EXPECT_EQ(m_Loader.DroppedTotal() + m_Loader.DroppedOutOfRange(), 0u);
    EXPECT_TRUE(Handled().empty());
}

TEST_F(DispatcherTest, TooShortRecordsOfEveryKindAreReportedAndNotHandled)
{
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        const BpfMessageKindInfo *info = GetBpfMessageKindInfo(kind);
        if (info == nullptr) {
            continue;
        }
        TraceCapture trace(TRACE_LEVEL_ERROR);
        const std::vector<UCHAR> shortRecord = MakeRecord(kind, info->MinimumSize - 1);
        if (shortRecord.size() > 8) {
            EXPECT_EQ(Push(shortRecord), 0);
            const std::string expected = "Received entry size '" + std::to_string(info->MinimumSize - 1) +
                                         "' is smaller than the minimum expected entry size '" +
                                         std::to_string(info->MinimumSize) + "'";
            EXPECT_TRUE(trace.Contains(expected)) << info->Name << ": " << trace.Text();
            const std::string failed = std::string("Failed to handle message '") + info->Name + "' [" +
                                       std::to_string(kind) + "] (size " + std::to_string(info->MinimumSize - 1) +
                                       ")";
            EXPECT_TRUE(trace.Contains(failed)) << trace.Text();
        }
        EXPECT_TRUE(Handled().empty()) << info->Name;
        // The exact minimum is taken, with an empty TLV area behind the fixed part.
        trace.Clear();
        EXPECT_EQ(Push(MakeRecord(kind, info->MinimumSize)), 0);
        if (kind == SARNEL_MSG_ERROR) {
            EXPECT_TRUE(trace.Contains("BPF error BPF_ERR_GENERIC [0] - line 0 - params 0 0 0")) << trace.Text();
            EXPECT_TRUE(Handled().empty());
        } else {
            const std::vector<HandledRecord> handled = Handled();
            ASSERT_EQ(handled.size(), 1u) << info->Name;
            EXPECT_EQ(handled[0].Kind, kind);
            EXPECT_EQ(handled[0].PayloadSize, info->MinimumSize - 8u);
            EXPECT_EQ(trace.Text(), "") << info->Name;
        }
        std::lock_guard lock(g_HandledLock);
        g_Handled.clear();
    }
    EXPECT_EQ(m_Loader.DroppedTotal(), 0u);
}

TEST_F(DispatcherTest, ExecOf247BytesGivesBothMessagesWithTheStatus)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_EXEC, 247)), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("Received entry size '247' is smaller than the minimum expected entry size '248'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Failed to handle message 'SARNEL_MSG_EXEC' [0] (size 247)"), std::string::npos) << text;
    EXPECT_NE(text.find("0xC00000E5"), std::string::npos) << text;
    EXPECT_TRUE(Handled().empty());
}

TEST_F(DispatcherTest, BackpressureShedsAtTheThresholdAndSparesProcessState)
{
    const ULONG threshold = static_cast<ULONG>(m_Sensor->GetBackpressureThreshold());
    EXPECT_EQ(threshold, 50000u); // 4 CPUs of the fake host
    m_Depth.Depth = threshold;
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_CONNECT, 56)), 0);
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_NET_CONNECT), 1u);
    EXPECT_TRUE(Handled().empty());
    // Even a record too short for its kind is shed without a message.
    {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_FS_OPEN, 20)), 0);
        EXPECT_EQ(trace.Text(), "");
        EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_FS_OPEN), 1u);
    }
    const struct {
        ULONG Kind;
        size_t Size;
    } spared[] = {{SARNEL_MSG_EXEC, 248}, {SARNEL_MSG_EXIT, 40}, {SARNEL_MSG_INODE_MUNMAP, 40},
                  {SARNEL_MSG_RUNDOWN_TGID, 24}};
    for (const auto &s : spared) {
        EXPECT_EQ(Push(MakeRecord(s.Kind, s.Size)), 0);
    }
    EXPECT_EQ(Handled().size(), 4u);
    EXPECT_EQ(m_Loader.DroppedTotal(), 2u);

    // One below the threshold, and without an active bus, nothing is shed.
    m_Depth.Depth = threshold - 1;
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_CONNECT, 56)), 0);
    m_Active.Set(nullptr);
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_CONNECT, 56)), 0);
    EXPECT_EQ(Handled().size(), 6u);
    EXPECT_EQ(m_Loader.DroppedTotal(), 2u);
}

TEST_F(DispatcherTest, ErrorRecordsAreLoggedWithTheirCodeLineAndParameters)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    std::vector<UCHAR> record = MakeRecord(SARNEL_MSG_ERROR, 40);
    const sarnel_msg_error_t error{4, 77, 1, 2, 3};
    memcpy(record.data() + 8, &error, sizeof(error));
    EXPECT_EQ(Push(record, 0), 0);
    EXPECT_TRUE(trace.Contains("BPF error BPF_ERR_UPID_MAP_LOOKUP [4] - line 77 - params 1 2 3")) << trace.Text();
    // An unnamed code keeps its number.
    const sarnel_msg_error_t unused{40, 5, 0, 0, 0};
    memcpy(record.data() + 8, &unused, sizeof(unused));
    EXPECT_EQ(Push(record, 0), 0);
    EXPECT_TRUE(trace.Contains("BPF error  [40] - line 5")) << trace.Text();
    EXPECT_TRUE(Handled().empty());
    EXPECT_EQ(m_Loader.DroppedTotal(), 0u);
}

TEST_F(DispatcherTest, HandlerResultsAreMappedPerKind)
{
    const struct {
        ULONG Kind;
        size_t Size;
        NTSTATUS Result;
        bool Counted;
        bool Logged;
    } cases[] = {
        {SARNEL_MSG_NET_CONNECT, 56, STATUS_SUCCESS, false, false},
        {SARNEL_MSG_NET_CONNECT, 56, STATUS_CANCELLED, true, false},
        {SARNEL_MSG_NET_CONNECT, 56, STATUS_UNSUCCESSFUL, false, true},
        {SARNEL_MSG_NET_CONNECT, 56, STATUS_CONTAINER_RUNTIME_NOT_REPORTED, false, true},
        {SARNEL_MSG_CONTAINER_CGROUP, 32, STATUS_CONTAINER_RUNTIME_NOT_REPORTED, false, false},
        {SARNEL_MSG_CONTAINER_CGROUP, 32, STATUS_CANCELLED, true, false},
        // A handler that declines a record (a family or type it does not
        // decode) fails it; only a closed-file record that no consumer of
        // this build took is counted, other file-system kinds are failed.
        {SARNEL_MSG_FLOW_CONTROL, GetBpfMessageKindInfo(SARNEL_MSG_FLOW_CONTROL)->MinimumSize, STATUS_NOT_IMPLEMENTED,
         false, true},
        {SARNEL_MSG_FLOW_DATA, GetBpfMessageKindInfo(SARNEL_MSG_FLOW_DATA)->MinimumSize, STATUS_NOT_IMPLEMENTED, false,
         true},
        {SARNEL_MSG_FS_CLOSE, GetBpfMessageKindInfo(SARNEL_MSG_FS_CLOSE)->MinimumSize, STATUS_NOT_IMPLEMENTED, true,
         false},
        {SARNEL_MSG_FS_ACL, GetBpfMessageKindInfo(SARNEL_MSG_FS_ACL)->MinimumSize, STATUS_NOT_IMPLEMENTED, false, true},
        {SARNEL_MSG_FS_OPEN, GetBpfMessageKindInfo(SARNEL_MSG_FS_OPEN)->MinimumSize, STATUS_NOT_IMPLEMENTED, false,
         true},
        {SARNEL_MSG_FS_UNLINK, GetBpfMessageKindInfo(SARNEL_MSG_FS_UNLINK)->MinimumSize, STATUS_NOT_IMPLEMENTED, false,
         true},
    };
    for (const auto &c : cases) {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        g_HandlerResult = c.Result;
        const ULONG64 before = m_Loader.Dropped(c.Kind);
        EXPECT_EQ(Push(MakeRecord(c.Kind, c.Size)), 0);
        EXPECT_EQ(m_Loader.Dropped(c.Kind) - before, c.Counted ? 1u : 0u) << c.Kind << " " << std::hex << c.Result;
        const std::string failed = std::string("Failed to handle message '") + GetBpfMessageKindName(c.Kind) + "'";
        EXPECT_EQ(trace.Contains(failed), c.Logged) << trace.Text();
    }
    EXPECT_EQ(Handled().size(), std::size(cases));
}

TEST_F(DispatcherTest, KindsWithoutADecoderAreCountedAndLoggedOncePerKind)
{
    m_Sensor->SetKindHandler(SARNEL_MSG_NET_BIND, nullptr);
    TraceCapture trace(TRACE_LEVEL_WARNING);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_BIND, 56)), 0);
    }
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_NET_BIND), 3u);
    EXPECT_EQ(CountOf(trace.Text(), "No decoder for message 'SARNEL_MSG_NET_BIND' [7]"), 1u) << trace.Text();
    // The unused kind 41 reaches no handler and is counted.
    EXPECT_EQ(Push(MakeRecord(41, 64)), 0);
    EXPECT_EQ(m_Loader.Dropped(41), 1u);
    EXPECT_TRUE(Handled().empty());

    // The build's own table: the kinds whose decoders exist.
    const BpfKindHandler *defaults = GetDefaultBpfKindHandlers();
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        const bool decoded = kind == SARNEL_MSG_EXEC || kind == SARNEL_MSG_SHELL_FORK_ONLY || kind == SARNEL_MSG_EXIT ||
                             kind == SARNEL_MSG_SETID || kind == SARNEL_MSG_CONTAINER_CGROUP || kind == SARNEL_MSG_POD ||
                             kind == SARNEL_MSG_CRITICAL_FILE_ACCESSED || kind == SARNEL_MSG_CRITICAL_FILE_MODIFIED ||
                             (kind >= SARNEL_MSG_FS_ACL && kind <= SARNEL_MSG_FS_UNLINK) ||
                             (kind >= SARNEL_MSG_NET_ACCEPT && kind <= SARNEL_MSG_NET_LISTEN) ||
                             (kind >= SARNEL_MSG_CREATE_SOCKET && kind <= SARNEL_MSG_PKT_FILTER_ATTACH) ||
                             kind == SARNEL_MSG_FLOW_CONTROL || kind == SARNEL_MSG_FLOW_DATA ||
                             kind == SARNEL_MSG_HBFW_MATCH ||
                             kind == SARNEL_MSG_PROG_LOAD || kind == SARNEL_MSG_KERN_MOD_LOAD ||
                             kind == SARNEL_MSG_PHP_BASE64_DECODE || kind == SARNEL_MSG_PHP_EXECUTE_SCRIPT ||
                             kind == SARNEL_MSG_PHP_EVAL_STRING || kind == SARNEL_MSG_SSH_CONN ||
                             kind == SARNEL_MSG_SURFACE_EXTRACTION || kind == SARNEL_MSG_ENOEXEC ||
                             kind == SARNEL_MSG_CHROOT || kind == SARNEL_MSG_CAP_CHANGE || kind == SARNEL_MSG_SIGNAL ||
                             kind == SARNEL_MSG_ENV_CRITICAL || kind == SARNEL_MSG_ENV_EMPTY ||
                             (kind >= SARNEL_MSG_MEM_LOCKED && kind <= SARNEL_MSG_MEM_USER_RW) ||
                             kind == SARNEL_MSG_INODE_MMAP || kind == SARNEL_MSG_INODE_MUNMAP ||
                             kind == SARNEL_MSG_RUNDOWN_TGID;
        EXPECT_EQ(defaults[kind] != nullptr, decoded) << kind;
    }
}

TEST_F(DispatcherTest, ExcludedProcessesAreSkippedAfterTheSizeCheck)
{
    const ULONG64 excluded = 0x1111, bitOne = 0x2222, other = 0x3333, unknown = 0x4444;
    FakeModel::Get().SetAttributes(excluded, 1);
    FakeModel::Get().SetAttributes(bitOne, 2);
    FakeModel::Get().SetAttributes(other, 4, 0x99);
    EXPECT_TRUE(m_Sensor->IsProcessExcluded(excluded));
    EXPECT_TRUE(m_Sensor->IsProcessExcluded(bitOne));
    EXPECT_FALSE(m_Sensor->IsProcessExcluded(other));
    EXPECT_EQ(m_Sensor->GetRootExclusionProcessId(other), 0x99u);
    {
        TraceCapture trace(TRACE_LEVEL_VERBOSE);
        EXPECT_FALSE(m_Sensor->IsProcessExcluded(unknown));
        EXPECT_EQ(m_Sensor->GetRootExclusionProcessId(unknown), 0u);
        EXPECT_EQ(trace.Text(), "") << "a process the model does not know is silent";
    }

    TraceCapture trace(TRACE_LEVEL_ERROR);
    // FS_OPEN checks the UPID at payload offset 120.
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_FS_OPEN, 152, excluded, 120)), 0);
    EXPECT_TRUE(Handled().empty());
    EXPECT_EQ(m_Loader.DroppedTotal(), 0u);
    EXPECT_EQ(trace.Text(), "");
    // The size check comes first.
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_FS_OPEN, 140, excluded, 120)), 0);
    EXPECT_TRUE(trace.Contains("Received entry size '140'")) << trace.Text();
    // The same UPID elsewhere in the record is not looked at; EXEC is never checked.
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_FS_OPEN, 152, excluded, 0)), 0);
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_EXEC, 248, excluded, 0)), 0);
    // ENV_CRITICAL at 16, SIGNAL at 8.
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_ENV_CRITICAL, 32, bitOne, 16)), 0);
    EXPECT_EQ(Push(MakeRecordWithUpid(SARNEL_MSG_SIGNAL, 40, other, 8)), 0);
    const std::vector<HandledRecord> handled = Handled();
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0].Kind, SARNEL_MSG_FS_OPEN);
    EXPECT_EQ(handled[1].Kind, SARNEL_MSG_EXEC);
    EXPECT_EQ(handled[2].Kind, SARNEL_MSG_SIGNAL);
}

TEST_F(DispatcherTest, MalformedModelAnswersCountAsNotExcluded)
{
    const ULONG64 fourBytes = 7, twoRows = 8, threeColumns = 9, empty = 10;
    FakeModel::Get().Set(fourBytes, FakeProcessRow{1, 2, {1, 0, 0, 0}, U64Bytes(0)});
    FakeModel::Get().Set(twoRows, FakeProcessRow{2, 2, U64Bytes(1), U64Bytes(0)});
    FakeModel::Get().Set(threeColumns, FakeProcessRow{1, 3, U64Bytes(1), U64Bytes(0)});
    FakeModel::Get().Set(empty, FakeProcessRow{1, 2, {}, U64Bytes(0)});
    const struct {
        ULONG64 Upid;
        const char *Message;
    } cases[] = {
        {fourBytes, "Unexpected length for Attribute: 4"},
        {twoRows, "Query shouldn't return multiple rows: 2"},
        {threeColumns, "Query returned unexpected number of attributes: 3"},
        {empty, "Unable to get ProcessAttributes attribute for process 10"},
    };
    for (const auto &c : cases) {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_FALSE(m_Sensor->IsProcessExcluded(c.Upid));
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
    }
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_FALSE(m_Sensor->IsProcessExcluded(fourBytes));
    EXPECT_TRUE(trace.Contains("Unable to get ProcessAttributes attribute for process 7")) << trace.Text();
    // Without an active bus: not excluded, said once per check.
    m_Active.Set(nullptr);
    trace.Clear();
    FakeModel::Get().SetAttributes(11, 1);
    EXPECT_FALSE(m_Sensor->IsProcessExcluded(11));
    EXPECT_TRUE(trace.Contains("EventBus doesn't exist")) << trace.Text();
}

TEST_F(DispatcherTest, ShellForkOnlyChecksTheParentBeforeItsPipeline)
{
    m_Sensor->SetKindHandler(SARNEL_MSG_SHELL_FORK_ONLY, GetDefaultBpfKindHandlers()[SARNEL_MSG_SHELL_FORK_ONLY]);
    const ULONG64 parent = 0x5000, self = 0x5001;
    // Its own process excluded, the parent not: its pipeline is read (here
    // there is none, so the record fails with not found).
    FakeModel::Get().SetAttributes(self, 1);
    std::vector<UCHAR> record = MakeRecordWithUpid(SARNEL_MSG_SHELL_FORK_ONLY, 48, self, 0);
    memcpy(record.data() + 16, &parent, 8);
    {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(Push(record), 0);
        EXPECT_TRUE(trace.Contains("Failed to retrieve shell redirect pid info")) << trace.Text();
    }
    // The parent excluded: nothing further.
    FakeModel::Get().SetAttributes(parent, 2);
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(Push(record), 0);
    EXPECT_FALSE(trace.Contains("Failed to retrieve shell redirect pid info")) << trace.Text();
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_SHELL_FORK_ONLY), 0u);
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookShellPipeline), 0u);
}

TEST_F(DispatcherTest, AfterStopEveryRecordEndsThePollThread)
{
    m_Sensor->Start();
    ASSERT_EQ(m_Sensor->GetStartStatus(), STATUS_SUCCESS);
    m_Sensor->Stop();
    EXPECT_TRUE(m_Sensor->IsStopping());
    TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_EXEC, 20)), RING_HANDLER_SHUTDOWN);
    EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_CONNECT, 56)), RING_HANDLER_SHUTDOWN);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_TRUE(Handled().empty());
}

// A handler that blocks holds only its own ring: another ring's records go on.
TEST_F(DispatcherTest, ABlockedHandlerHoldsOnlyItsRing)
{
    static std::mutex lock;
    static std::condition_variable wake;
    static bool release = false;
    static std::atomic<int> blocked{0};
    release = false;
    blocked = 0;
    m_Sensor->SetKindHandler(SARNEL_MSG_NET_DATA, [](IBpfDecoderContext *, ULONG, const void *, ULONG64, ULONG) {
        blocked++;
        std::unique_lock guard(lock);
        wake.wait(guard, [] { return release; });
        return NTSTATUS{STATUS_SUCCESS};
    });
    const std::vector<UCHAR> data = MakeRecord(SARNEL_MSG_NET_DATA, 64);
    std::thread ring0([&] { EXPECT_EQ(Push(data, 0), 0); });
    ASSERT_TRUE(WaitUntil([] { return blocked.load() == 1; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(Push(MakeRecord(SARNEL_MSG_NET_CONNECT, 56), 1), 0);
    }
    EXPECT_EQ(Handled().size(), 100u);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    wake.notify_all();
    ring0.join();
}

} // namespace
