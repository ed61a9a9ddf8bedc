// The kernel port against the fake port peer: the registration exchange byte
// for byte, the receive-buffer sizing and its fallback, the netlink libraries
// loaded at run time (the real libnl, and the one-file fallback), and
// messages parsed by the real libnl with missing, short and lying attributes.

#include "kmod/kernel_port.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "kmod/testing/kmod_seams.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sim/kmod/fake_port_peer.h"

namespace {

using qv::sim::BuildKernelMessage;
using qv::sim::Bytes;
using qv::sim::FakePortPeer;
using qv::sim::FakePortScript;
using qv::sim::kFakeFamilyBridge;
using qv::testing::ScopedKernelPortOps;
using qv::testing::ScopedNetlinkLibraryNames;
using qv::testing::TraceCapture;

constexpr int kMiB = 1 << 20;

class KernelPortTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadNetlinkLibraries(), STATUS_SUCCESS); }
    static void TearDownTestSuite() { UnloadNetlinkLibraries(); }
};

// An open port through the peer, closed at the end.
struct OpenPort {
    explicit OpenPort(FakePortPeer &peer, int kind = KERNEL_PORT_KIND_BRIDGE) : Ops(peer.Ops())
    {
        Status = QvPortOpen(&Descriptor, kind);
    }
    ~OpenPort() { QvPortClose(Descriptor); }
    ScopedKernelPortOps Ops;
    int Descriptor = -1;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
};

TEST(KernelPortSizing, ReceiveBufferScalesWithProcessorsWithinBounds)
{
    const struct {
        ULONG Processors;
        ULONG Size;
    } cases[] = {
        {0, 32 * kMiB},   {1, 32 * kMiB},    {16, 32 * kMiB},   {17, 34 * kMiB},
        {64, 128 * kMiB}, {255, 510 * kMiB}, {256, 512 * kMiB}, {100000, 512 * kMiB},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(KernelPortReceiveBufferSize(row.Processors), row.Size) << row.Processors;
    }
}

TEST_F(KernelPortTest, RegistrationExchangeIsByteExactAndThePortEndsNonBlocking)
{
    FakePortPeer peer(FakePortScript{.Processors = 64});
    TraceCapture trace;
    OpenPort port(peer, KERNEL_PORT_KIND_COMMS);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    EXPECT_NE(fcntl(port.Descriptor, F_GETFL) & O_NONBLOCK, 0);

    const FakePortPeer::Seen seen = peer.Observed();
    ASSERT_EQ(seen.Requests.size(), 2u);
    // The family request: 40 bytes for the 15-character names.
    const Bytes &request = seen.Requests[0];
    ASSERT_EQ(request.size(), 40u);
    nlmsghdr header;
    memcpy(&header, request.data(), sizeof(header));
    EXPECT_EQ(header.nlmsg_len, 40u);
    EXPECT_EQ(header.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);
    EXPECT_EQ(header.nlmsg_seq, 0u);
    EXPECT_EQ(header.nlmsg_pid, 0u);
    EXPECT_EQ(request[16], CTRL_CMD_GETFAMILY);
    EXPECT_EQ(request[17], 1);
    const Bytes attribute = {20, 0, CTRL_ATTR_FAMILY_NAME, 0};
    EXPECT_EQ(Bytes(request.begin() + 20, request.begin() + 24), attribute);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(request.data() + 24)), "VELMONQUIST_NL1");
    // The registration: 20 bytes to the family, sequence 60, our process.
    const Bytes &registration = seen.Requests[1];
    ASSERT_EQ(registration.size(), 20u);
    memcpy(&header, registration.data(), sizeof(header));
    EXPECT_EQ(header.nlmsg_len, 20u);
    EXPECT_EQ(header.nlmsg_type, qv::sim::kFakeFamilyComms);
    EXPECT_EQ(header.nlmsg_seq, 60u);
    EXPECT_EQ(header.nlmsg_pid, static_cast<__u32>(getpid()));
    EXPECT_EQ(registration[16], 1);
    EXPECT_EQ(registration[17], 0);
    EXPECT_EQ(seen.ReceiveBufferSizes, std::vector<int>{128 * kMiB});
    EXPECT_TRUE(trace.Contains("registered with netlink family VELMONQUIST_NL1"));
}

TEST_F(KernelPortTest, RefusedReceiveBufferFallsBackOnceOnlyFromAboveTheMinimum)
{
    const struct {
        ULONG Processors;
        std::vector<int> Errors;
        NTSTATUS Status;
        std::vector<int> Sizes;
        bool FallbackError;
    } cases[] = {
        {64, {EPERM}, STATUS_SUCCESS, {128 * kMiB, 32 * kMiB}, false},
        {64, {EPERM, EPERM}, STATUS_UNSUCCESSFUL, {128 * kMiB, 32 * kMiB}, true},
        {16, {EPERM}, STATUS_UNSUCCESSFUL, {32 * kMiB}, false},
    };
    for (const auto &row : cases) {
        FakePortPeer peer(FakePortScript{.ReceiveBufferErrors = row.Errors, .Processors = row.Processors});
        TraceCapture trace;
        OpenPort port(peer);
        EXPECT_EQ(port.Status, row.Status) << row.Processors;
        EXPECT_EQ(port.Descriptor >= 0, row.Status == STATUS_SUCCESS);
        EXPECT_EQ(peer.Observed().ReceiveBufferSizes, row.Sizes);
        EXPECT_TRUE(trace.Contains("Failed to set SO_RCVBUF to scaled " + std::to_string(row.Processors) +
                                   " nproc size of " + std::to_string(row.Sizes[0])));
        EXPECT_EQ(trace.Contains("Failed to set SO_RCVBUF to fallback size of 33554432"), row.FallbackError);
    }
}

TEST_F(KernelPortTest, ControllerAndRegistrationAnswersThatFailTheOpen)
{
    const struct {
        FakePortScript Script;
        const char *Message;
    } cases[] = {
        {FakePortScript{.WrongSecondAttribute = true}, "response is not CTRL_ATTR_FAMILY_ID"},
        {FakePortScript{.AcknowledgeRegistration = true}, "receive error during registration"},
    };
    for (const auto &row : cases) {
        FakePortPeer peer(row.Script);
        TraceCapture trace;
        OpenPort port(peer);
        EXPECT_EQ(port.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(port.Descriptor, -1);
        EXPECT_TRUE(trace.Contains(row.Message)) << row.Message;
        // The socket was closed: the peer's end sees the hang-up.
        pollfd entry{peer.PortDescriptor(), 0, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 1);
        EXPECT_NE(entry.revents & POLLNVAL, 0);
    }
}

TEST_F(KernelPortTest, MessagesWithAndWithoutTheirAttributes)
{
    const Bytes data = {3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    const Bytes longer = {1, 2, 3};
    const struct {
        const char *Name;
        Bytes Message;
        NTSTATUS Status;
        ULONG64 Id;
        ULONG Length;
        Bytes Data;
    } cases[] = {
        {"all three", BuildKernelMessage(kFakeFamilyBridge, 77, 7, &data), STATUS_SUCCESS, 77, 7, data},
        {"no id", BuildKernelMessage(kFakeFamilyBridge, std::nullopt, 7, &data), STATUS_SUCCESS, ~0ull, 7, data},
        {"no length", BuildKernelMessage(kFakeFamilyBridge, 5, std::nullopt, &data), STATUS_UNSUCCESSFUL, 5, 0, {}},
        {"length without data", BuildKernelMessage(kFakeFamilyBridge, 6, 4, nullptr), STATUS_SUCCESS, 6, 4,
         Bytes(4, 0)},
        {"length past the data", BuildKernelMessage(kFakeFamilyBridge, 8, 4, &longer), STATUS_UNSUCCESSFUL, 8, 0, {}},
        {"length past the buffer",
         BuildKernelMessage(kFakeFamilyBridge, 9, 70000, nullptr),
         STATUS_UNSUCCESSFUL,
         9,
         0,
         {}},
    };
    FakePortPeer peer;
    OpenPort port(peer);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    for (const auto &row : cases) {
        qv::testing::PoolCounters pool;
        TraceCapture trace;
        ASSERT_TRUE(peer.Send(row.Message)) << row.Name;
        QvPortMessage message{};
        ULONG64 id = 0;
        EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &id), row.Status) << row.Name;
        if (row.Status == STATUS_SUCCESS) {
            EXPECT_EQ(id, row.Id) << row.Name;
            ASSERT_EQ(message.Length, row.Length) << row.Name;
            EXPECT_EQ(Bytes(message.Data, message.Data + message.Length), row.Data) << row.Name;
            QvPortReleaseMessage(port.Descriptor, &message);
        } else {
            EXPECT_EQ(message.Data, nullptr) << row.Name;
        }
        EXPECT_EQ(pool.Objects(QV_TAG_KERNEL_PORT_MESSAGE), 0) << row.Name;
        if (std::string(row.Name) == "no length") {
            EXPECT_TRUE(trace.Contains("Missing Kelptu message length"));
        }
    }
}

// A stream of messages, each released before the next receive, reuses one
// data block; a message still held keeps its bytes while the next one is
// received into a block of its own; the message tag balances at the end.
TEST_F(KernelPortTest, ReleasedDataBlocksAreReusedAndHeldOnesKeepTheirBytes)
{
    FakePortPeer peer;
    OpenPort port(peer);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    qv::testing::PoolCounters pool;
    const Bytes first = {3, 0, 0, 0, 1, 1, 1};
    const Bytes second = {3, 0, 0, 0, 2, 2};
    const auto receive = [&](const Bytes &data, QvPortMessage *message) {
        ASSERT_TRUE(peer.Send(BuildKernelMessage(kFakeFamilyBridge, 1, static_cast<ULONG>(data.size()), &data)));
        ULONG64 id = 0;
        ASSERT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, message, &id), STATUS_SUCCESS);
        ASSERT_EQ(Bytes(message->Data, message->Data + message->Length), data);
    };
    QvPortMessage a{};
    receive(first, &a);
    UCHAR *block = a.Data;
    QvPortReleaseMessage(port.Descriptor, &a);
    EXPECT_EQ(a.Data, nullptr);
    QvPortMessage b{};
    receive(second, &b);
    EXPECT_EQ(b.Data, block);
    QvPortMessage c{};
    receive(first, &c);
    EXPECT_NE(c.Data, b.Data);
    EXPECT_EQ(Bytes(b.Data, b.Data + b.Length), second);
    EXPECT_EQ(pool.Objects(QV_TAG_KERNEL_PORT_MESSAGE), 2);
    QvPortReleaseMessage(port.Descriptor, &b);
    QvPortReleaseMessage(port.Descriptor, &c);
    EXPECT_EQ(pool.Objects(QV_TAG_KERNEL_PORT_MESSAGE), 0);
}

TEST_F(KernelPortTest, ErrorAndShortMessagesAreRefused)
{
    FakePortPeer peer;
    OpenPort port(peer);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    Bytes nack(36, 0);
    const nlmsghdr error = {36, NLMSG_ERROR, 0, 0, 0};
    memcpy(nack.data(), &error, sizeof(error));
    Bytes lying = BuildKernelMessage(kFakeFamilyBridge, 1, 0, nullptr);
    const ULONG declared = static_cast<ULONG>(lying.size() + 4);
    memcpy(lying.data(), &declared, sizeof(declared));
    const struct {
        Bytes Message;
        const char *Text;
    } cases[] = {
        {nack, "NACK Received"},
        {Bytes(12, 0), "Invalid Message: received=12"},
        {lying, "nl_response_msg.n="},
    };
    for (const auto &row : cases) {
        TraceCapture trace;
        ASSERT_TRUE(peer.Send(row.Message));
        QvPortMessage message{};
        ULONG64 id = 0;
        EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &id), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains(row.Text)) << row.Text;
    }
}

TEST_F(KernelPortTest, TimeOutAllocatesNothingAndHangupEndsThePort)
{
    FakePortPeer peer;
    OpenPort port(peer);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    qv::testing::PoolCounters pool;
    QvPortMessage message{};
    ULONG64 id = 0;
    EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 20, &message, &id), STATUS_TIMEOUT);
    EXPECT_EQ(message.Data, nullptr);
    EXPECT_EQ(id, ~0ull);
    EXPECT_EQ(pool.MaxObjects(QV_TAG_KERNEL_PORT_MESSAGE), 0);

    peer.Hangup();
    EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &id), STATUS_PORT_DISCONNECTED);
    EXPECT_EQ(QvPortReceiveMessage(-1, 1000, &message, &id), STATUS_PORT_DISCONNECTED);
}

// The peer's ops with the batched receives counted.
std::atomic<int> g_BatchedReceives{0};
int CountedRecvMmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    g_BatchedReceives.fetch_add(1);
    return recvmmsg(fd, messages, count, flags, timeout);
}

// A burst is taken a batch per system call and handed out in order, a bad
// message among them refused alone; the messages queued before a hang-up
// still arrive, then the port ends.
TEST_F(KernelPortTest, BurstsArriveInOrderFromFewReceivesUpToTheHangup)
{
    FakePortPeer peer;
    KernelPortOps counted = *peer.Ops();
    counted.RecvMmsg = CountedRecvMmsg;
    OpenPort port(peer);
    ASSERT_EQ(port.Status, STATUS_SUCCESS);
    ScopedKernelPortOps counting(&counted);
    constexpr ULONG64 kMessages = 40;
    constexpr ULONG64 kBad = 20;
    for (ULONG64 id = 0; id < kMessages; ++id) {
        const Bytes data(4 + id, static_cast<UCHAR>(id));
        ASSERT_TRUE(peer.Send(id == kBad
                                  ? BuildKernelMessage(kFakeFamilyBridge, id, std::nullopt, &data)
                                  : BuildKernelMessage(kFakeFamilyBridge, id, static_cast<ULONG>(data.size()), &data)));
    }
    g_BatchedReceives = 0;
    for (ULONG64 id = 0; id < kMessages; ++id) {
        QvPortMessage message{};
        ULONG64 got = 0;
        if (id == kBad) {
            EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &got), STATUS_UNSUCCESSFUL);
            continue;
        }
        ASSERT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &got), STATUS_SUCCESS) << id;
        EXPECT_EQ(got, id);
        EXPECT_EQ(Bytes(message.Data, message.Data + message.Length), Bytes(4 + id, static_cast<UCHAR>(id)));
        QvPortReleaseMessage(port.Descriptor, &message);
    }
    EXPECT_LE(g_BatchedReceives.load(), 4);

    const Bytes data = {3, 0, 0, 0};
    for (ULONG64 id = 0; id < 3; ++id) {
        ASSERT_TRUE(peer.Send(BuildKernelMessage(kFakeFamilyBridge, 100 + id, 4, &data)));
    }
    peer.Hangup();
    for (ULONG64 id = 0; id < 3; ++id) {
        QvPortMessage message{};
        ULONG64 got = 0;
        ASSERT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, 100 + id);
        QvPortReleaseMessage(port.Descriptor, &message);
    }
    QvPortMessage message{};
    ULONG64 got = 0;
    EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &got), STATUS_PORT_DISCONNECTED);
    EXPECT_EQ(QvPortReceiveMessage(port.Descriptor, 1000, &message, &got), STATUS_PORT_DISCONNECTED);
}

// Messages a thread has taken from one port stay that port's: another open
// port read meanwhile gets only its own, and a closed port's leftovers are
// not handed to the next port on the same descriptor number.
TEST_F(KernelPortTest, TakenMessagesStayWithTheirPort)
{
    FakePortPeer peer;
    const Bytes data = {3, 0, 0, 0};
    const auto receive = [](int descriptor) {
        QvPortMessage message{};
        ULONG64 id = 0;
        const NTSTATUS status = QvPortReceiveMessage(descriptor, 1000, &message, &id);
        QvPortReleaseMessage(descriptor, &message);
        return status == STATUS_SUCCESS ? id : ~0ull;
    };
    ScopedKernelPortOps ops(peer.Ops());
    int first = -1;
    ASSERT_EQ(QvPortOpen(&first, KERNEL_PORT_KIND_BRIDGE), STATUS_SUCCESS);
    for (ULONG64 id = 1; id <= 3; ++id) {
        ASSERT_TRUE(peer.Send(BuildKernelMessage(kFakeFamilyBridge, id, 4, &data)));
    }
    EXPECT_EQ(receive(first), 1u);
    {
        OpenPort second(peer);
        ASSERT_EQ(second.Status, STATUS_SUCCESS);
        ASSERT_TRUE(peer.Send(BuildKernelMessage(kFakeFamilyBridge, 50, 4, &data)));
        EXPECT_EQ(receive(second.Descriptor), 50u);
    }
    EXPECT_EQ(receive(first), 2u);
    QvPortClose(first);

    OpenPort reopened(peer);
    ASSERT_EQ(reopened.Status, STATUS_SUCCESS);
    ASSERT_TRUE(peer.Send(BuildKernelMessage(kFakeFamilyBridge, 60, 4, &data)));
    EXPECT_EQ(receive(reopened.Descriptor), 60u) << "descriptor " << first << " reused as " << reopened.Descriptor;
    QvPortMessage message{};
    ULONG64 id = 0;
    EXPECT_EQ(QvPortReceiveMessage(reopened.Descriptor, 20, &message, &id), STATUS_TIMEOUT);
}

TEST(NetlinkLibraries, OneFileFallbackServesBothRolesAndNoLibraryFails)
{
    qv::testing::TempRoot root;
    // A "libnl.so.1" of our own: libnl-genl-3 resolves the libnl-3 entry
    // points through its dependency, as the one-file library does.
    const std::filesystem::path fallback = root.Path() / "libnl.so.1";
    std::filesystem::path genl;
    for (const char *folder : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        if (std::filesystem::exists(std::filesystem::path(folder) / "libnl-genl-3.so.200")) {
            genl = std::filesystem::path(folder) / "libnl-genl-3.so.200";
            break;
        }
    }
    if (genl.empty()) {
        GTEST_SKIP() << "libnl-genl-3.so.200 is not installed";
    }
    std::filesystem::create_symlink(genl, fallback);
    {
        const NetlinkLibraryNames names = {"libnl-3-absent.so.200", "libnl-genl-3-absent.so.200", fallback.c_str()};
        ScopedNetlinkLibraryNames scoped(&names);
        EXPECT_EQ(LoadNetlinkLibraries(), STATUS_SUCCESS);
        EXPECT_TRUE(AreNetlinkLibrariesLoaded());
        UnloadNetlinkLibraries();
    }
    {
        const NetlinkLibraryNames names = {"libnl-3-absent.so.200", "libnl-genl-3.so.200", "libnl-absent.so.1"};
        ScopedNetlinkLibraryNames scoped(&names);
        TraceCapture trace;
        EXPECT_EQ(LoadNetlinkLibraries(), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(AreNetlinkLibrariesLoaded());
        EXPECT_TRUE(trace.Contains("Unable to open netlink libraries"));
        UnloadNetlinkLibraries();
    }
    {
        // A library without the entry points: the first missing symbol names
        // itself.
        const NetlinkLibraryNames names = {"libc.so.6", "libc.so.6", "libnl-absent.so.1"};
        ScopedNetlinkLibraryNames scoped(&names);
        TraceCapture trace;
        EXPECT_EQ(LoadNetlinkLibraries(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("dlsym #symbol failed"));
        EXPECT_TRUE(trace.Contains("genlmsg_attrlen"));
        UnloadNetlinkLibraries();
    }
}

} // namespace
