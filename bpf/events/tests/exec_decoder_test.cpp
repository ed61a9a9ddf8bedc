// The exec decoder on byte-exact EXEC records pushed through the dispatcher
// of a BpfSensor on a real bus (ConfigZero's process events, the identity
// state and the event-throwing service), with the probes' pid map faked.

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bpf/events/process_exit.h"
#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "runtime/testing/trace_capture.h"

namespace {

// An MD5 of the image: no field of the manifest, so never on an event.
constexpr USHORT EXEC_FIELD_MD5 = 51;

using namespace qv::testing;

constexpr ULONG64 kParent = 0x100000000001ull;
constexpr ULONG64 kTask = 0x200000000002ull;
constexpr ULONG kRing = 3;

class ExecDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        m_Harness = std::make_unique<BusHarness>(ExecBusSource(), std::span<const CLASS_TABLE_ENTRY>(ExecClassTable()));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        m_Log.Attach(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_NE(m_Sensor->ThrowEventService(), nullptr);
        ASSERT_NE(BpfSensor::GetUidState(), nullptr);
        m_Sensor->SetLoaderForTest(&m_Loader, &m_Maps);
        m_Log.Clear();
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }

    // A real execution of pid by kTask under kParent.
    ExecRecord Record(LONG pid, ULONG flags = 0)
    {
        ExecRecord record;
        sarnel_msg_exec_t &f = record.Fixed();
        f.pid = pid;
        f.flags = flags;
        f.ringbuf_seqno = ++m_Seqno;
        f.upids.task = kTask;
        f.upids.parent = kParent;
        f.upids.group_leader = kParent;
        f.upids.session_leader = kParent;
        f.creds_real = {1000, 100};
        f.creds_eff = {1001, 101};
        f.creds_saved = {1002, 102};
        f.start_time_real_ns = 1700000000123456789ull;
        f.pid_ns = 4026531836u;
        return record;
    }
    int Push(const ExecRecord &record)
    {
        const std::vector<UCHAR> bytes = record.Build();
        return BpfSensor::HandleBpfMessage(kRing, m_Sensor, bytes.data(), bytes.size());
    }
    // The one event of the id the last push threw.
    SeenEvent Only(ULONG eventId)
    {
        const std::vector<SeenEvent> events = m_Log.Of(eventId);
        EXPECT_EQ(events.size(), 1u) << std::hex << eventId;
        return events.empty() ? SeenEvent{} : events.back();
    }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    FakeProcessMaps m_Maps;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    EventLog m_Log;
    ULONG64 m_Seqno = 1000;
};

TEST_F(ExecDecoderTest, ProcessExecutedCarriesTheRecord)
{
    ExecRecord record = Record(4242);
    record.Fixed().args_orig_size = 6;
    record.Fixed().exec_metadata.dev_id = 0x801;
    record.Fixed().exec_metadata.inode = 77;
    record.Fixed().exec_metadata.ctime = {1700000000, 5};
    record.Fixed().ssh_session_id = 9;
    record.Text(TLV_EXEC_PATH, "/usr/bin/ls").Text(TLV_EXEC_CWD, "/home/u").Text(TLV_EXEC_ROOT, "/");
    record.Bytes(TLV_EXEC_ARGS, std::string("ls\0-l\0", 6)).Bytes(TLV_EXEC_ENV, std::string("USER=u\0", 7));
    ASSERT_EQ(Push(record), 0);
    const SeenEvent e = Only(EVENT_PROCESS_EXECUTED);
    EXPECT_EQ(e.Number(FIELD_CONTEXT_TIME_STAMP), FileTimeFromUnixNs(1700000000123456789ull));
    EXPECT_EQ(e.Number(FIELD_RAW_PROCESS_ID), 4242u);
    EXPECT_EQ(e.Number(FIELD_PROCESS_UPID), kTask);
    EXPECT_EQ(e.Number(FIELD_PARENT_PROCESS_UPID), kParent);
    EXPECT_EQ(e.Number(FIELD_SOURCE_PROCESS_UPID), kParent);
    EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), "/usr/bin/ls");
    EXPECT_EQ(e.Text(FIELD_COMMAND_LINE), "ls -l");
    EXPECT_EQ(e.Buffers.at(FIELD_RAW_COMMAND_LINE).size(), 6u);
    EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_FULL_SIZE), 5u);
    EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_TRUNCATED), 0u);
    EXPECT_EQ(e.Text(FIELD_CURRENT_DIRECTORY), "/home/u");
    EXPECT_EQ(e.Text(FIELD_ROOT_DIRECTORY), "/");
    EXPECT_EQ(e.Buffers.at(FIELD_RAW_IMAGE_FILE_NAME).size(), strlen("/usr/bin/ls") + 1);
    EXPECT_EQ(e.Buffers.at(FIELD_ENVIRONMENT_BLOCK).size(), 7u);
    EXPECT_EQ(e.Number(FIELD_REAL_USER_ID), 1000u);
    EXPECT_EQ(e.Number(FIELD_GROUP_ID), 101u);
    EXPECT_EQ(e.Number(FIELD_SAVED_USER_ID), 1002u);
    EXPECT_EQ(e.Number(FIELD_IMAGE_DEVICE_ID), 0x801u);
    EXPECT_EQ(e.Number(FIELD_IMAGE_INODE), 77u);
    EXPECT_EQ(e.Number(FIELD_IMAGE_CHANGE_TIME_NS), 1700000000000000005ull);
    EXPECT_EQ(e.Number(FIELD_SSH_SESSION_ID), 9u);
    EXPECT_EQ(e.Number(FIELD_IMAGE_FILE_DELETED), 0u);
    EXPECT_EQ(e.Number(FIELD_PID_NAMESPACE), 4026531836u);
    EXPECT_FALSE(e.Has(FIELD_SCRIPT_FILE_NAME));
    EXPECT_FALSE(e.Has(FIELD_TTY_NAME));
    ASSERT_EQ(e.Buffers.at(FIELD_SENSOR_COMPONENT_INFO).size(), 32u);
    EXPECT_EQ(e.Buffers.at(FIELD_SENSOR_COMPONENT_INFO)[0], 0xD0);
    EXPECT_EQ(e.Buffers.at(FIELD_SENSOR_COMPONENT_INFO)[24], 0x80);
    // The identity: the pid names the UPID, which got a tree id.
    ULONG64 pid = 0;
    EXPECT_EQ(UidStateLookupPid(BpfSensor::GetUidState(), kTask, &pid), STATUS_SUCCESS);
    EXPECT_EQ(pid, 4242u);
    EXPECT_TRUE(e.Has(FIELD_PROCESS_TREE_ID));
    // A child inherits it.
    ExecRecord child = Record(4243);
    child.Fixed().upids.parent = kTask;
    child.Fixed().upids.task = kTask + 1;
    ASSERT_EQ(Push(child), 0);
    const std::vector<SeenEvent> both = m_Log.Of(EVENT_PROCESS_EXECUTED);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].Number(FIELD_PROCESS_TREE_ID), e.Number(FIELD_PROCESS_TREE_ID));
    EXPECT_EQ(m_Loader.Acks().size(), 2u);
}

TEST_F(ExecDecoderTest, PathsAndArguments)
{
    struct Case {
        const char *What;
        ULONG Flags;
        std::string Image, Cwd, Root, Args;
        ULONG OrigSize;
        std::string WantImage, WantCwd, WantRoot, WantCommandLine;
        ULONG64 WantTruncated, WantDeleted;
        bool WantRawImage;
    };
    const std::string ls("ls\0-l\0", 6);
    const Case cases[] = {
        {"deleted", BPF_IFN_DELETED, "/usr/bin/x", "/", "/", ls, 6, "/usr/bin/x (deleted)", "/", "/", "ls -l", 0, 1,
         false},
        {"container root", 0, "/var/lib/c1/bin/sh", "/var/lib/c1", "/var/lib/c1", ls, 6, "/bin/sh", "/",
         "/var/lib/c1", "ls -l", 0, 0, true},
        {"under the root", 0, "/var/lib/c1/bin/sh", "/var/lib/c1/srv", "/var/lib/c1", ls, 6, "/bin/sh", "/srv",
         "/var/lib/c1", "ls -l", 0, 0, true},
        {"root /", 0, "/var/lib/c1/bin/sh", "/var/lib/c1", "/", ls, 6, "/var/lib/c1/bin/sh", "/var/lib/c1", "/",
         "ls -l", 0, 0, true},
        {"prefix only", 0, "/var/lib/c10/sh", "/", "/var/lib/c1", ls, 6, "/var/lib/c10/sh", "/", "/var/lib/c1",
         "ls -l", 0, 0, true},
        {"cut arguments", 0, "/bin/ls", "/", "/", ls, 9000, "/bin/ls", "/", "/", "ls -l", 1, 0, true},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        ExecRecord record = Record(4242, c.Flags);
        record.Fixed().args_orig_size = c.OrigSize;
        record.Text(TLV_EXEC_PATH, c.Image).Text(TLV_EXEC_CWD, c.Cwd).Text(TLV_EXEC_ROOT, c.Root);
        record.Bytes(TLV_EXEC_ARGS, c.Args).Bytes(TLV_EXEC_ENV, std::string("USER=u\0", 7));
        ASSERT_EQ(Push(record), 0) << c.What;
        const SeenEvent e = Only(EVENT_PROCESS_EXECUTED);
        EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), c.WantImage) << c.What;
        EXPECT_EQ(e.Text(FIELD_CURRENT_DIRECTORY), c.WantCwd) << c.What;
        EXPECT_EQ(e.Text(FIELD_ROOT_DIRECTORY), c.WantRoot) << c.What;
        EXPECT_EQ(e.Text(FIELD_COMMAND_LINE), c.WantCommandLine) << c.What;
        EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_TRUNCATED), c.WantTruncated) << c.What;
        EXPECT_EQ(e.Number(FIELD_IMAGE_FILE_DELETED), c.WantDeleted) << c.What;
        EXPECT_EQ(e.Has(FIELD_RAW_IMAGE_FILE_NAME), c.WantRawImage) << c.What;
    }
}

TEST_F(ExecDecoderTest, RepairsFromProcfs)
{
    // Our own process stands in: its cmdline is read when the record has no
    // arguments; a cut image path is taken from its exe link only while the
    // pid names the record's UPID and the file matches.
    const LONG self = getpid();
    m_Maps.SetUpid(self, kTask);
    ExecRecord noArgs = Record(self);
    noArgs.Text(TLV_EXEC_PATH, "/x").Text(TLV_EXEC_CWD, "/").Text(TLV_EXEC_ROOT, "/");
    ASSERT_EQ(Push(noArgs), 0);
    SeenEvent e = Only(EVENT_PROCESS_EXECUTED);
    EXPECT_NE(e.Text(FIELD_COMMAND_LINE).find(program_invocation_short_name), std::string::npos)
        << e.Text(FIELD_COMMAND_LINE);
    EXPECT_GT(e.Number(FIELD_COMMAND_LINE_FULL_SIZE), 0u);

    // The pid names another process now: no arguments, the cut path marked.
    m_Maps.SetUpid(self, kTask + 7);
    m_Log.Clear();
    ExecRecord cut = Record(self, BPF_IFN_TRUNCATED);
    cut.Text(TLV_EXEC_PATH, "/usr/lib/very/lo").Text(TLV_EXEC_CWD, "/").Text(TLV_EXEC_ROOT, "/");
    ASSERT_EQ(Push(cut), 0);
    e = Only(EVENT_PROCESS_EXECUTED);
    EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), "/usr/lib/very/lo (truncated)");
    EXPECT_FALSE(e.Has(FIELD_COMMAND_LINE));
    EXPECT_EQ(e.Number(FIELD_COMMAND_LINE_FULL_SIZE), 0u);
}

TEST_F(ExecDecoderTest, MalformedRecordsThrowNothingAndAreAcknowledged)
{
    struct Case {
        const char *What;
        ExecRecord Built;
        const char *Message;
    };
    ExecRecord pidZero = Record(0);
    ExecRecord pidHigh = Record(0x400000);
    ExecRecord unterminatedArgs = Record(10);
    unterminatedArgs.Text(TLV_EXEC_PATH, "/bin/ls").Bytes(TLV_EXEC_ARGS, "ls");
    ExecRecord unterminatedPath = Record(10);
    unterminatedPath.Bytes(TLV_EXEC_PATH, "/bin/ls");
    ExecRecord overlong = Record(10);
    overlong.Text(TLV_EXEC_PATH, "/bin/ls");
    ExecRecord podMissing = Record(10, BPF_EXEC_POD_ID);
    podMissing.Text(TLV_EXEC_PATH, "/bin/ls");
    const Case cases[] = {
        {"pid 0", pidZero, "The PID value in exec message is out of range [0]"},
        {"pid 0x400000", pidHigh, "The PID value in exec message is out of range [4194304]"},
        {"arguments without NUL", unterminatedArgs, "command line isn't null-terminated"},
        {"path without NUL", unterminatedPath, "file path isn't null-terminated"},
        {"pod flag without pod id", podMissing, "Failed to get TLV_POD_ID TLV from BPF message, len 0"},
    };
    for (const Case &c : cases) {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        const size_t acks = m_Loader.Acks().size();
        ASSERT_EQ(Push(c.Built), 0) << c.What;
        EXPECT_TRUE(m_Log.Events().empty()) << c.What;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.What << ": " << trace.Text();
        ASSERT_EQ(m_Loader.Acks().size(), acks + 1) << c.What;
        EXPECT_EQ(m_Loader.Acks().back(), (std::pair<ULONG, ULONG64>{kRing, c.Built.Fixed().ringbuf_seqno}))
            << c.What;
    }
    // A TLV running past the record's end.
    std::vector<UCHAR> bytes = overlong.Build();
    bytes.resize(bytes.size() - 3);
    EXPECT_EQ(BpfSensor::HandleBpfMessage(kRing, m_Sensor, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(m_Log.Events().empty());
}

TEST_F(ExecDecoderTest, PodIdStopsAtItsFirstNul)
{
    ExecRecord record = Record(10, BPF_EXEC_POD_ID);
    record.Text(TLV_EXEC_PATH, "/pause");
    record.Bytes(TLV_POD_ID, std::string("0123abcd-0000-1111-2222-333344445555\0\0\0\0", 40));
    ASSERT_EQ(Push(record), 0);
    EXPECT_EQ(Only(EVENT_PROCESS_EXECUTED).Text(FIELD_POD_ID), "0123abcd-0000-1111-2222-333344445555");
}

TEST_F(ExecDecoderTest, TerminalsAndLeadership)
{
    for (const char *tty : {"tty1", "pts/0"}) {
        m_Log.Clear();
        ExecRecord record = Record(10, BPF_NEW_SESSION);
        memcpy(record.Fixed().tty_name, tty, strlen(tty) + 1);
        record.Text(TLV_EXEC_PATH, "/bin/bash");
        ASSERT_EQ(Push(record), 0);
        EXPECT_EQ(Only(EVENT_PROCESS_EXECUTED).Text(FIELD_TTY_NAME), tty);
        EXPECT_EQ(m_Log.Of(EVENT_LOCAL_PTY_ATTACH_REQUEST).size(), std::string(tty) == "pts/0" ? 1u : 0u) << tty;
        EXPECT_EQ(m_Log.Of(EVENT_CREATE_SESSION).size(), 1u) << tty;
    }
    // Each new session leader gets its CreateSession before the exec.
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookSessionEvents), 0u);

    // A synthetic leadership record reads no TLV (garbage follows) and is a
    // SyntheticProcess of kind 128 without image or arguments.
    m_Log.Clear();
    ExecRecord leader = Record(10, BPF_SYNTHETIC | BPF_NEW_SESSION);
    leader.Bytes(77, "garbage");
    ASSERT_EQ(Push(leader), 0);
    const SeenEvent e = Only(EVENT_SYNTHETIC_PROCESS);
    EXPECT_EQ(e.Number(FIELD_SYNTHETIC_PROCESS_KIND), SYNTHETIC_KIND_NEW_SESSION);
    EXPECT_FALSE(e.Has(FIELD_IMAGE_FILE_NAME));
    EXPECT_FALSE(e.Has(FIELD_COMMAND_LINE));
    EXPECT_EQ(e.Number(FIELD_PROCESS_START_TIME), FileTimeFromUnixNs(1700000000123456789ull));
    EXPECT_GT(e.Number(FIELD_CONTEXT_TIME_STAMP), FileTimeFromUnixNs(1700000000123456789ull));
}

TEST_F(ExecDecoderTest, RundownRecordOfAReusedPidIsIncomplete)
{
    // The rundown's record for a process still there, then for one whose pid
    // now names another UPID.
    const LONG self = getpid();
    m_Maps.SetUpid(self, kTask);
    ExecRecord alive = Record(self, BPF_SYNTHETIC);
    alive.Text(TLV_EXEC_PATH, "/usr/bin/sleep").Text(TLV_EXEC_CWD, "/").Text(TLV_EXEC_ROOT, "/");
    alive.Bytes(TLV_EXEC_ARGS, std::string("sleep\0" "60\0", 9));
    ASSERT_EQ(Push(alive), 0);
    const SeenEvent e = Only(EVENT_SYNTHETIC_PROCESS);
    EXPECT_EQ(e.Text(FIELD_IMAGE_FILE_NAME), "/usr/bin/sleep");
    EXPECT_EQ(e.Text(FIELD_COMMAND_LINE), "sleep 60");
    EXPECT_EQ(e.Number(FIELD_SYNTHETIC_PROCESS_KIND), 0u);
    EXPECT_EQ(e.Buffers.at(FIELD_PROCESS_HASH_RESERVED), std::vector<UCHAR>(20, 0));
    EXPECT_FALSE(e.Has(FIELD_SHA256_DIGEST));
    EXPECT_FALSE(e.Has(EXEC_FIELD_MD5));

    m_Log.Clear();
    m_Maps.SetUpid(self, kTask + 1);
    TraceCapture trace(TRACE_LEVEL_ERROR);
    ASSERT_EQ(Push(alive), 0);
    EXPECT_TRUE(m_Log.Of(EVENT_SYNTHETIC_PROCESS).empty());
    EXPECT_EQ(m_Log.Of(EVENT_PROCESS_RUNDOWN_INCOMPLETE).size(), 1u);
    EXPECT_TRUE(trace.Contains("Failed to handle message 'SARNEL_MSG_EXEC'")) << trace.Text();
}

TEST_F(ExecDecoderTest, RundownCompletionCarriesTheCount)
{
    OnProcessRundownComplete(m_Sensor->ThrowEventService(), 714);
    EXPECT_EQ(Only(EVENT_PROCESS_RUNDOWN_COMPLETED).Number(FIELD_PROCESS_RUNDOWN_COUNT), 714u);
}

} // namespace
