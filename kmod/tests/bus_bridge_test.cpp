// The event bridge: kernel frames read into bus events (sizes, declared
// lengths, message types), bus events written as frames to the bridge file
// (before and after the modules are loaded, at the size limit), and the read
// thread against the fake port peer from the modules' announcement to the
// peer's hang-up.

#include "kmod/bus_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kmod/testing/kmod_seams.h"
#include "kmod/tests/kmod_test_bus.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sim/kmod/fake_port_peer.h"

namespace {

using kmod_test::KmodBusHarness;
using qv::sim::Bytes;
using qv::testing::TraceCapture;

Bytes Frame(ULONG declared, ULONG eventId, const Bytes &body)
{
    Bytes frame(KERNEL_FRAME_HEADER_SIZE + body.size());
    WriteKernelFrameHeader(frame.data(), declared, eventId);
    std::copy(body.begin(), body.end(), frame.begin() + KERNEL_FRAME_HEADER_SIZE);
    return frame;
}

Bytes Message(ULONG type, const Bytes &frame)
{
    Bytes data = qv::sim::EventMessageData(frame);
    memcpy(data.data(), &type, sizeof(type));
    return data;
}

NTSTATUS Dispatch(KmodBusHarness &harness, Bytes data)
{
    QvPortMessage message{static_cast<ULONG>(data.size()), data.data()};
    return DeserializeAndDispatchKernelMessage(harness.Context(), &message);
}

class BusBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Harness.Ok()) << m_Harness.Error(); }
    KmodBusHarness m_Harness;
};

TEST_F(BusBridgeTest, KernelFrameRoundTripKeepsIdAndFields)
{
    IEvent *event = m_Harness.CountEvent(42);
    ASSERT_NE(event, nullptr);
    const Bytes body = m_Harness.Encode(event);
    event->Release();
    const Bytes frame = Frame(static_cast<ULONG>(KERNEL_FRAME_HEADER_SIZE + body.size()), kmod_test::kCountEvent, body);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x8F, 0x03, 0x00, 0x01}));

    ASSERT_EQ(Dispatch(m_Harness, Message(KERNEL_MESSAGE_TYPE_EVENT, frame)), STATUS_SUCCESS);
    ASSERT_EQ(m_Harness.Bus()->Count(), 1u);
    IEvent *thrown = m_Harness.Bus()->At(0);
    EXPECT_EQ(thrown->GetEventId(), kmod_test::kCountEvent);
    const auto *count = static_cast<const ULONG *>(thrown->GetFieldData(kmod_test::kCountField));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 42u);
}

TEST_F(BusBridgeTest, MessageAndFrameSizesAgainstTheirDeclaredLengths)
{
    const Bytes oneByte = {0x08};
    // What the codec makes of a one-byte body on its own.
    IEvent *direct = nullptr;
    const NTSTATUS oneByteStatus =
        DeserializeEvent(m_Harness.Bus(), kmod_test::kCountEvent, oneByte.data(), oneByte.size(), &direct, 0);
    if (direct != nullptr) {
        direct->Release();
    }
    const struct {
        const char *Name;
        Bytes Data;
        NTSTATUS Status;
        size_t Thrown;
        const char *Text;
    } cases[] = {
        {"three bytes", {3, 0, 0}, STATUS_INVALID_BUFFER_SIZE, 0, "Unknown message of size 3"},
        {"type word alone", {3, 0, 0, 0}, STATUS_INVALID_BUFFER_SIZE, 0, "> 4 expected, 4 actual"},
        {"type 7", Message(7, Frame(20, kmod_test::kCountEvent, Bytes(10, 0))), STATUS_UNSUCCESSFUL, 0,
         "Unknown message type 7 with size 34"},
        {"header alone", Message(3, Frame(20, kmod_test::kCountEvent, {})), STATUS_BUFFER_TOO_SMALL, 0,
         "expected at least 21"},
        {"21 of 21", Message(3, Frame(21, kmod_test::kCountEvent, oneByte)), oneByteStatus,
         NT_SUCCESS(oneByteStatus) ? 1u : 0u, ""},
        {"20 in 30", Message(3, Frame(20, kmod_test::kCountEvent, Bytes(10, 0xEE))), STATUS_SUCCESS, 1, ""},
        {"19 in 30", Message(3, Frame(19, kmod_test::kCountEvent, Bytes(10, 0))), STATUS_INTEGER_OVERFLOW, 0,
         "Error calculating size of event"},
        {"40 in 30", Message(3, Frame(40, kmod_test::kCountEvent, Bytes(10, 0))), STATUS_BUFFER_TOO_SMALL, 0,
         "Invalid buffer size 40, expected 30"},
        {"unknown event", Message(3, Frame(20, 0x31000077, Bytes(4, 0))), STATUS_NOT_FOUND, 0,
         "Failed to deserialize event 31000077"},
    };
    for (const auto &row : cases) {
        TraceCapture trace;
        m_Harness.Bus()->Clear();
        const NTSTATUS status = Dispatch(m_Harness, row.Data);
        if (std::string(row.Name) == "unknown event") {
            EXPECT_FALSE(NT_SUCCESS(status)) << row.Name;
        } else {
            EXPECT_EQ(status, row.Status) << row.Name;
        }
        EXPECT_EQ(m_Harness.Bus()->Count(), row.Thrown) << row.Name;
        EXPECT_TRUE(trace.Contains(row.Text)) << row.Name << ": " << row.Text;
    }
    // The empty body gave an event of the declared id without its field.
    m_Harness.Bus()->Clear();
    ASSERT_EQ(Dispatch(m_Harness, Message(3, Frame(20, kmod_test::kCountEvent, Bytes(10, 0xEE)))), STATUS_SUCCESS);
    EXPECT_EQ(m_Harness.Bus()->At(0)->GetFieldData(kmod_test::kCountField), nullptr);
}

// A bridge over a temporary folder standing for "/proc".
class BridgeFileTest : public BusBridgeTest {
protected:
    void SetUp() override
    {
        BusBridgeTest::SetUp();
        std::filesystem::create_directories(m_Root.Path() / "proc/sarnel_lsm_serviceable/bridge");
        std::ofstream(FilePath()).close();
        IObject *object = nullptr;
        ASSERT_EQ(CreateBusBridge(m_Harness.Context(), &object), STATUS_SUCCESS);
        m_Bridge = dynamic_cast<BusBridge *>(object);
        ASSERT_NE(m_Bridge, nullptr);
    }
    void TearDown() override
    {
        if (m_Bridge != nullptr) {
            m_Bridge->Release();
        }
    }
    std::filesystem::path FilePath() const { return m_Root.Path() / "proc" / BRIDGE_PROCFS_FILE; }
    Bytes FileBytes() const
    {
        std::ifstream in(FilePath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void Route(IEvent *event)
    {
        ASSERT_NE(event, nullptr);
        EVENT_DISPATCH_INFO info{m_Harness.Bus(), 0, nullptr};
        m_Bridge->HandleEvent(&info, event, 0);
        event->Release();
    }
    void Load() { Route(m_Harness.EmptyEvent(kmod_test::kModulesLoaded)); }

    qv::testing::TempRoot m_Root;
    qv::testing::ScopedKernelProcRoot m_Proc{(m_Root.Path() / "proc").string()};
    BusBridge *m_Bridge = nullptr;
};

TEST_F(BridgeFileTest, OneBridgeAnswersItsThreeInterfaces)
{
    // A second create hands out the same bridge with a reference more.
    IObject *again = nullptr;
    ASSERT_EQ(CreateBusBridge(m_Harness.Context(), &again), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<BusBridge *>(again), m_Bridge);
    again->Release();
    const struct {
        ULONG Id;
        bool Answered;
    } cases[] = {
        {IID_IObject, true},       {IID_IEventReceiver, true},      {IID_IEventSource, true},
        {IID_IEventFilter, false}, {IID_IInterfaceReceiver, false}, {IID_ISingletonComponent, false},
    };
    for (const auto &row : cases) {
        void *object = nullptr;
        EXPECT_EQ(m_Bridge->QueryInterface(row.Id, &object), row.Answered ? STATUS_SUCCESS : STATUS_NOINTERFACE)
            << row.Id;
        EXPECT_EQ(object != nullptr, row.Answered) << row.Id;
        if (object != nullptr) {
            m_Bridge->Release();
        }
    }
}

TEST_F(BridgeFileTest, EventsBeforeTheModulesAreDroppedAndAfterThemWrittenOneFramePerEvent)
{
    {
        TraceCapture trace;
        Route(m_Harness.CountEvent(5));
        EXPECT_TRUE(trace.Contains("Bridge kernel procfs file not open, dropped event 0x31000011 id=17"));
        EXPECT_TRUE(FileBytes().empty());
    }
    Load();
    IEvent *first = m_Harness.CountEvent(7);
    IEvent *second = m_Harness.BlobEvent(300);
    const Bytes firstBody = m_Harness.Encode(first);
    const Bytes secondBody = m_Harness.Encode(second);
    Route(first);
    Route(second);
    Bytes expected = Frame(static_cast<ULONG>(20 + firstBody.size()), kmod_test::kCountEvent, firstBody);
    const Bytes more = Frame(static_cast<ULONG>(20 + secondBody.size()), kmod_test::kBlobEvent, secondBody);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(FileBytes(), expected);
    // Big-endian length and id, reserved bytes zero.
    EXPECT_EQ(Bytes(expected.begin() + 4, expected.begin() + 20),
              (Bytes{0, 0, 0, static_cast<UCHAR>(20 + firstBody.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0, 0, 0x11}));
}

TEST_F(BridgeFileTest, AFrameOfExactly64KiBGoesAndOneByteMoreIsRefused)
{
    // The blob length whose encoding is exactly 65,516 bytes.
    ULONG blob = 65516 - 8;
    for (; blob < 65516; ++blob) {
        IEvent *probe = m_Harness.BlobEvent(blob);
        const size_t size = m_Harness.Encode(probe).size();
        probe->Release();
        if (size == 65516) {
            break;
        }
        ASSERT_LT(size, 65516u);
    }
    ASSERT_LT(blob, 65516u);
    Load();
    Route(m_Harness.BlobEvent(blob));
    EXPECT_EQ(FileBytes().size(), 65536u);
    TraceCapture trace;
    Route(m_Harness.BlobEvent(blob + 1));
    EXPECT_TRUE(trace.Contains("Tried to send an event that was too large"));
    EXPECT_EQ(FileBytes().size(), 65536u);
}

class BridgeThreadTest : public BridgeFileTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadNetlinkLibraries(), STATUS_SUCCESS); }
    static void TearDownTestSuite() { UnloadNetlinkLibraries(); }
    qv::sim::FakePortPeer m_Peer;
    qv::testing::ScopedKernelPortOps m_Ops{m_Peer.Ops()};
};

TEST_F(BridgeThreadTest, StopBeforeTheModulesLoadEndsTheThreadWithoutAPort)
{
    TraceCapture trace;
    ASSERT_EQ(m_Bridge->StartReadThread(), STATUS_SUCCESS);
    ASSERT_EQ(m_Bridge->StopReadThread(), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Exiting bridge read thread early"));
    EXPECT_EQ(m_Peer.Observed().Sockets, 0);
    // Started again, the thread waits for the modules once more.
    ASSERT_EQ(m_Bridge->StartReadThread(), STATUS_SUCCESS);
    EXPECT_EQ(QvWaitForEvent(m_Bridge->PortAttemptedEventForTest(), 50), STATUS_TIMEOUT);
    ASSERT_EQ(m_Bridge->StopReadThread(), STATUS_SUCCESS);
    EXPECT_EQ(m_Peer.Observed().Sockets, 0);
}

TEST_F(BridgeThreadTest, PeerFramesReachTheBusAndBadOnesAreDroppedWithoutEndingTheThread)
{
    TraceCapture trace;
    ASSERT_EQ(m_Bridge->StartReadThread(), STATUS_SUCCESS);
    Load();
    ASSERT_EQ(QvWaitForEvent(m_Bridge->PortAttemptedEventForTest(), 10000), STATUS_SUCCESS);
    ASSERT_TRUE(m_Harness.Bus()->WaitFor(1));
    IEvent *status = m_Harness.Bus()->At(0);
    EXPECT_EQ(status->GetEventId(), kmod_test::kBridgeStatus);
    const auto *registered = static_cast<const USHORT *>(status->GetFieldData(1442));
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(*registered, 1);
    EXPECT_EQ(m_Peer.Observed().FamilyRequests, std::vector<std::string>{"VELMONQUIST_NL2"});

    auto good = [&](ULONG count) {
        IEvent *event = m_Harness.CountEvent(count);
        const Bytes body = m_Harness.Encode(event);
        event->Release();
        return Message(3, Frame(static_cast<ULONG>(20 + body.size()), kmod_test::kCountEvent, body));
    };
    ASSERT_TRUE(m_Peer.Deliver(Message(7, Frame(20, kmod_test::kCountEvent, Bytes(4, 0)))));
    ASSERT_TRUE(m_Peer.Deliver(good(1)));
    ASSERT_TRUE(m_Peer.Deliver(Message(3, Frame(19, kmod_test::kCountEvent, Bytes(4, 0)))));
    ASSERT_TRUE(m_Peer.Deliver(good(2)));
    ASSERT_TRUE(m_Harness.Bus()->WaitFor(3));
    EXPECT_EQ(m_Harness.Bus()->Ids(),
              (std::vector<ULONG>{kmod_test::kBridgeStatus, kmod_test::kCountEvent, kmod_test::kCountEvent}));
    EXPECT_EQ(*static_cast<const ULONG *>(m_Harness.Bus()->At(2)->GetFieldData(kmod_test::kCountField)), 2u);

    // The peer going away ends the thread on its own; once it is joined its
    // counts are final.
    m_Peer.Hangup();
    ASSERT_EQ(m_Bridge->StopReadThread(), STATUS_SUCCESS);
    EXPECT_EQ(m_Bridge->DispatchedCount(), 2u);
    EXPECT_EQ(m_Bridge->RefusedCount(), 2u);
    EXPECT_TRUE(trace.Contains("Unknown message type 7 with size 28"));
    EXPECT_TRUE(trace.Contains("DeserializeAndDispatchKernelMessage returned"));
    EXPECT_TRUE(trace.Contains("registered with netlink family VELMONQUIST_NL2"));
}

} // namespace
