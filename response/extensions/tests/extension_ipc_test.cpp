// The datagram channel against real sequenced-packet socket pairs, the data
// channel's codec over a manifest bus, and the event queue.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/populate_event.h"
#include "response/extensions/extension_ipc.h"
#include "response/extensions/tests/extension_test_support.h"

namespace {

using qv::testing::kTestEventId;
using qv::testing::kTestValueField;

class ChannelPair {
public:
    ChannelPair()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(m_Local.Open(pair[0], EXTENSION_CONTROL_TAG), 0);
        m_Peer = pair[1];
    }
    ~ChannelPair()
    {
        if (m_Peer >= 0) {
            close(m_Peer);
        }
    }
    // A raw datagram from the peer, header and all.
    void PeerSend(const void *bytes, size_t length, int fd = -1)
    {
        struct iovec part = {const_cast<void *>(bytes), length};
        struct msghdr msg {};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cmsg), &fd, sizeof(fd));
        }
        ASSERT_EQ(sendmsg(m_Peer, &msg, 0), static_cast<ssize_t>(length));
    }
    std::vector<unsigned char> Datagram(ULONG tag, UCHAR version, UCHAR headerLength, USHORT lengthField, ULONG type,
                                        size_t payload)
    {
        std::vector<unsigned char> bytes(sizeof(ExtensionIpcHeader) + payload, 0x5A);
        const ExtensionIpcHeader header{tag, version, headerLength, lengthField, type};
        memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    }

    ExtensionIpcChannel m_Local;
    int m_Peer = -1;
};

TEST(ExtensionIpcChannelTest, PayloadAndAncillaryLimits)
{
    ChannelPair pair;
    std::vector<unsigned char> payload(EXTENSION_IPC_MAX_PAYLOAD + 1, 0xA5);
    EXPECT_EQ(pair.m_Local.Send(7, payload.data(), EXTENSION_IPC_MAX_PAYLOAD, nullptr, 0),
              static_cast<ssize_t>(EXTENSION_IPC_MAX_PAYLOAD));
    errno = 0;
    EXPECT_EQ(pair.m_Local.Send(7, payload.data(), EXTENSION_IPC_MAX_PAYLOAD + 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(pair.m_Local.m_SendErrors.load(), 1u);
    EXPECT_EQ(pair.m_Local.m_MessagesSent.load(), 1u);
    EXPECT_EQ(pair.m_Local.m_BytesSent.load(), EXTENSION_IPC_MAX_PAYLOAD);

    std::vector<unsigned char> ancillary(EXTENSION_IPC_MAX_ANCILLARY + 1);
    const ExtensionIpcAncillary tooMuch = {SCM_RIGHTS, ancillary.data(), EXTENSION_IPC_MAX_ANCILLARY + 1};
    errno = 0;
    EXPECT_EQ(pair.m_Local.Send(7, payload.data(), 4, &tooMuch, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(pair.m_Local.m_SendErrors.load(), 2u);

    // The largest datagram arrives whole at the other end.
    ExtensionIpcChannel peer;
    ASSERT_EQ(peer.Open(dup(pair.m_Peer), EXTENSION_CONTROL_TAG), 0);
    std::vector<unsigned char> received(EXTENSION_IPC_MAX_PAYLOAD);
    ULONG type = 0;
    EXPECT_EQ(peer.Receive(&type, received.data(), received.size(), nullptr, 0),
              static_cast<ssize_t>(EXTENSION_IPC_MAX_PAYLOAD));
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(received[EXTENSION_IPC_MAX_PAYLOAD - 1], 0xA5);
}

TEST(ExtensionIpcChannelTest, RejectedDatagramsTable)
{
    struct Case {
        const char *Label;
        ULONG Tag;
        UCHAR Version;
        UCHAR HeaderLength;
        int LengthDelta; // the length field minus the payload sent
        size_t Payload;
        size_t RawLength; // 0: the whole datagram
        size_t Room;      // receive buffer
        int Errno;
    };
    const Case cases[] = {
        {"data tag on the control channel", EXTENSION_DATA_TAG, 1, 12, 0, 8, 0, 64, EMEDIUMTYPE},
        {"length field one too large", EXTENSION_CONTROL_TAG, 1, 12, 1, 8, 0, 64, EBADMSG},
        {"length field one too small", EXTENSION_CONTROL_TAG, 1, 12, -1, 8, 0, 64, EBADMSG},
        {"version 2", EXTENSION_CONTROL_TAG, 2, 12, 0, 8, 0, 64, EBADE},
        {"header length 16", EXTENSION_CONTROL_TAG, 1, 16, 0, 8, 0, 64, EBADMSG},
        {"shorter than the header", EXTENSION_CONTROL_TAG, 1, 12, 0, 0, 11, 64, ENODATA},
        {"payload beyond the buffer", EXTENSION_CONTROL_TAG, 1, 12, 0, 65, 0, 64, EMSGSIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        ChannelPair pair;
        auto bytes = pair.Datagram(c.Tag, c.Version, c.HeaderLength, static_cast<USHORT>(c.Payload + c.LengthDelta), 3,
                                   c.Payload);
        pair.PeerSend(bytes.data(), c.RawLength != 0 ? c.RawLength : bytes.size());
        std::vector<unsigned char> room(c.Room);
        ULONG type = 0xFFFF;
        errno = 0;
        EXPECT_EQ(pair.m_Local.Receive(&type, room.data(), room.size(), nullptr, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, c.Errno);
        EXPECT_EQ(type, 0xFFFFu) << "a rejected datagram hands nothing on";
        EXPECT_EQ(pair.m_Local.m_ReceiveErrors.load(), 1u);
        EXPECT_EQ(pair.m_Local.m_MessagesReceived.load(), 0u);
        // The next good datagram still comes through.
        auto good = pair.Datagram(EXTENSION_CONTROL_TAG, 1, 12, 4, 5, 4);
        pair.PeerSend(good.data(), good.size());
        EXPECT_EQ(pair.m_Local.Receive(&type, room.data(), room.size(), nullptr, MSG_DONTWAIT), 4);
        EXPECT_EQ(type, 5u);
    }
}

TEST(ExtensionIpcChannelTest, DescriptorTravelsAndRejectedOnesAreClosed)
{
    ChannelPair pair;
    ExtensionIpcChannel peer;
    ASSERT_EQ(peer.Open(dup(pair.m_Peer), EXTENSION_CONTROL_TAG), 0);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    const LONG zero = 0;
    int fd = devnull;
    const ExtensionIpcAncillary rights = {SCM_RIGHTS, &fd, sizeof(fd)};
    ASSERT_EQ(pair.m_Local.Send(DataSocket, &zero, sizeof(zero), &rights, 0), 4);
    int received = -1;
    ExtensionIpcAncillary record = {0, &received, sizeof(received)};
    LONG value = 1;
    ULONG type = 0;
    ASSERT_EQ(peer.Receive(&type, &value, sizeof(value), &record, 0), 4);
    EXPECT_EQ(type, static_cast<ULONG>(DataSocket));
    EXPECT_EQ(record.Type, SCM_RIGHTS);
    EXPECT_EQ(record.Length, sizeof(int));
    ASSERT_GE(received, 0);
    EXPECT_NE(received, devnull);
    EXPECT_TRUE(fcntl(received, F_GETFD) & FD_CLOEXEC);
    close(received);

    // A descriptor on a datagram with a bad tag is not left open.
    auto bad = pair.Datagram(EXTENSION_DATA_TAG, 1, 12, 0, DataSocket, 0);
    int arrivals = -1;
    ExtensionIpcAncillary room = {0, &arrivals, sizeof(arrivals)};
    // Sent from the local end's peer towards pair.m_Local.
    pair.PeerSend(bad.data(), bad.size(), devnull);
    errno = 0;
    EXPECT_EQ(pair.m_Local.Receive(&type, &value, sizeof(value), &room, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EMEDIUMTYPE);
    // The next descriptor number free again is the one that arrived.
    const int probe = dup(devnull);
    EXPECT_LE(probe, devnull + 2);
    close(probe);
    close(devnull);
}

// An empty datagram carrying a descriptor, received and peeked: the
// descriptor the receive installs is closed, never left to pile up.
TEST(ExtensionIpcChannelTest, EmptyDatagramsLeaveNoDescriptorOpen)
{
    ChannelPair pair;
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    for (const int flags : {static_cast<int>(MSG_DONTWAIT), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT}) {
        SCOPED_TRACE(flags);
        pair.PeerSend("", 0, devnull);
        int arrivals[2] = {-1, -1};
        ExtensionIpcAncillary room = {0, arrivals, sizeof(arrivals)};
        unsigned char buffer[16];
        ULONG type = 0;
        errno = 0;
        EXPECT_EQ(pair.m_Local.Receive(&type, buffer, sizeof(buffer), &room, flags), -1);
        EXPECT_EQ(errno, ENOMSG);
        // The next descriptor number free is the one after /dev/null's.
        const int probe = dup(devnull);
        EXPECT_EQ(probe, devnull + 1);
        close(probe);
        if ((flags & MSG_PEEK) != 0) {
            // The peeked datagram is still there; take it away.
            EXPECT_EQ(pair.m_Local.Receive(&type, buffer, sizeof(buffer), &room, MSG_DONTWAIT), -1);
        }
    }
    close(devnull);
}

TEST(ExtensionIpcChannelTest, HangUpAndShutdown)
{
    {
        ChannelPair pair;
        close(pair.m_Peer);
        pair.m_Peer = -1;
        unsigned char room[16];
        ULONG type = 0;
        errno = 0;
        EXPECT_EQ(pair.m_Local.Receive(&type, room, sizeof(room), nullptr, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EPIPE);
        errno = 0;
        EXPECT_EQ(pair.m_Local.WaitReadable(LONG{1000}), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(pair.m_Local.Send(1, room, 4, nullptr, 0), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    {
        ChannelPair pair;
        pair.m_Local.Shutdown();
        unsigned char room[16];
        ULONG type = 0;
        errno = 0;
        EXPECT_EQ(pair.m_Local.Receive(&type, room, sizeof(room), nullptr, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, ECANCELED);
        errno = 0;
        EXPECT_EQ(pair.m_Local.Send(1, room, 4, nullptr, 0), -1);
        EXPECT_EQ(errno, ECANCELED);
    }
    {
        ChannelPair pair;
        EXPECT_EQ(pair.m_Local.WaitReadable(LONG{0}), 0);
        auto good = pair.Datagram(EXTENSION_CONTROL_TAG, 1, 12, 2, 9, 2);
        pair.PeerSend(good.data(), good.size());
        close(pair.m_Peer);
        pair.m_Peer = -1;
        // Data still queued behind a hang-up is readable.
        EXPECT_EQ(pair.m_Local.WaitReadable(LONG{1000}), 1);
        ULONG type = 0;
        unsigned char room[4];
        EXPECT_EQ(pair.m_Local.Peek(&type, room, 1, nullptr, false), 2) << "a peek tells the full payload length";
        EXPECT_EQ(pair.m_Local.Receive(&type, room, sizeof(room), nullptr, MSG_DONTWAIT), 2);
        EXPECT_EQ(pair.m_Local.m_MessagesReceived.load(), 1u);
    }
}

TEST(ExtensionIpcChannelTest, OpenRefusesOtherSocketTypes)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ExtensionIpcChannel channel;
    errno = 0;
    EXPECT_EQ(channel.Open(pair[0], EXTENSION_CONTROL_TAG), -1);
    EXPECT_EQ(errno, ESOCKTNOSUPPORT);
    EXPECT_EQ(channel.Socket(), -1);
    close(pair[0]);
    close(pair[1]);
}

// ---- Queue ----------------------------------------------------------------------

TEST(EventfdQueueTest, FullEmptyAndCancel)
{
    EventfdQueue queue;
    ASSERT_EQ(queue.Initialize(EXTENSION_QUEUE_CAPACITY, QV_TAG_EXTENSION_QUEUE), 0);
    std::vector<qv::testing::CountedEvent> events(EXTENSION_QUEUE_CAPACITY + 1);
    for (ULONG i = 0; i < EXTENSION_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(queue.TryPush(&events[i]), 0);
    }
    errno = 0;
    EXPECT_EQ(queue.TryPush(&events.back()), -1);
    EXPECT_EQ(errno, EAGAIN);
    IEvent *popped = nullptr;
    ASSERT_EQ(queue.TryPop(&popped), 0);
    EXPECT_EQ(popped, &events[0]) << "the refused push left the queue as it was";
    queue.Drain();
    EXPECT_TRUE(queue.IsEmpty());
    for (ULONG i = 1; i < EXTENSION_QUEUE_CAPACITY; ++i) {
        EXPECT_EQ(events[i].Released(), 1) << i;
    }
    errno = 0;
    EXPECT_EQ(queue.PopWithTimeout(&popped, LONG{0}), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    qv::testing::CountedEvent three[3];
    for (auto &event : three) {
        ASSERT_EQ(queue.TryPush(&event), 0);
    }
    queue.Cancel();
    EXPECT_EQ(queue.TryPush(&events.back()), -1);
    EXPECT_EQ(errno, ECANCELED);
    for (auto &event : three) {
        ASSERT_EQ(queue.PopWithTimeout(&popped, LONG{-1}), 0);
        EXPECT_EQ(popped, &event);
    }
    errno = 0;
    EXPECT_EQ(queue.PopWithTimeout(&popped, LONG{-1}), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(queue.ResetCancel(), 0);
    errno = 0;
    EXPECT_EQ(queue.PopWithTimeout(&popped, LONG{20}), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << "after ResetCancel pops wait again";
}

TEST(EventfdQueueTest, CancelWakesWaitersAndClosedQueueFails)
{
    EventfdQueue queue;
    ASSERT_EQ(queue.Initialize(4, QV_TAG_EXTENSION_QUEUE), 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            IEvent *event = nullptr;
            if (queue.PopWithTimeout(&event, LONG{-1}) != 0 && errno == ECANCELED) {
                ++woken;
            }
        });
    }
    queue.Cancel();
    for (auto &thread : waiters) {
        thread.join();
    }
    EXPECT_EQ(woken.load(), 3);
    queue.Close();
    IEvent *event = nullptr;
    errno = 0;
    EXPECT_EQ(queue.PopWithTimeout(&event, LONG{0}), -1);
    EXPECT_EQ(errno, EBADF);
    EventfdQueue overflow;
    errno = 0;
    EXPECT_EQ(overflow.Initialize(0xFFFFFFFFu, QV_TAG_EXTENSION_QUEUE), -1);
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST(EventfdQueueTest, ProducersAndConsumersKeepEveryEvent)
{
    EventfdQueue queue;
    ASSERT_EQ(queue.Initialize(8, QV_TAG_EXTENSION_QUEUE), 0);
    constexpr int kPerProducer = 2000;
    std::vector<qv::testing::CountedEvent> events(4 * kPerProducer);
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_EQ(queue.PushWithTimeout(&events[p * kPerProducer + i], LONG{10000}), 0);
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            IEvent *event = nullptr;
            while (queue.PopWithTimeout(&event, LONG{-1}) == 0) {
                event->Release();
                ++consumed;
            }
        });
    }
    for (int p = 0; p < 4; ++p) {
        threads[p].join();
    }
    ASSERT_TRUE(qv::testing::WaitFor([&] { return consumed.load() == 4 * kPerProducer; }));
    queue.Cancel();
    for (size_t t = 4; t < threads.size(); ++t) {
        threads[t].join();
    }
    for (auto &event : events) {
        EXPECT_EQ(event.Released(), 1);
    }
}

// ---- Data channel ---------------------------------------------------------------

class ExtensionDataChannelTest : public qv::testing::ExtensionBusTest {};

TEST_F(ExtensionDataChannelTest, EventsRoundTripAndBadPayloadsAreCounted)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ExtensionEventCodec codec(Context());
    ExtensionDataChannel sender;
    ExtensionDataChannel receiver;
    ASSERT_EQ(sender.Open(pair[0], &codec), 0);
    ASSERT_EQ(receiver.Open(pair[1], &codec), 0);

    IEvent *event = MakeTestEvent(0xC0DE, 200);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(sender.SendEvent(event), STATUS_SUCCESS);
    IEvent *back = nullptr;
    ASSERT_EQ(receiver.ReceiveEvent(&back), STATUS_SUCCESS);
    EXPECT_EQ(back->GetEventId(), kTestEventId);
    const auto *value = static_cast<const ULONG *>(back->GetFieldData(kTestValueField));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0xC0DEu);
    back->Release();
    event->Release();

    struct Case {
        const char *Label;
        ULONG Type;
        std::vector<unsigned char> Payload;
    };
    const Case cases[] = {
        {"unknown event id", 0x30801234, {0x08, 0x01}},
        {"malformed bytes", kTestEventId, {0xFF, 0xFF, 0xFF}},
        {"field number the layout lacks", kTestEventId, {0xF8, 0x3E, 0x01}},
    };
    ULONG64 failures = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        ASSERT_GE(sender.m_Channel.Send(c.Type, c.Payload.data(), c.Payload.size(), nullptr, 0), 0);
        IEvent *decoded = nullptr;
        EXPECT_FALSE(NT_SUCCESS(receiver.ReceiveEvent(&decoded)));
        EXPECT_EQ(receiver.m_DecodeFailures.load(), ++failures);
    }

    sender.m_Channel.Shutdown();
    event = MakeTestEvent(1, 1);
    EXPECT_EQ(sender.SendEvent(event), STATUS_REINITIALIZATION_NEEDED);
    event->Release();
    IEvent *none = nullptr;
    EXPECT_EQ(receiver.ReceiveEvent(&none), STATUS_REMOTE_DISCONNECT);
}

TEST_F(ExtensionDataChannelTest, EncodingLargerThanADatagramIsRefused)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ExtensionEventCodec codec(Context());
    ExtensionDataChannel sender;
    ASSERT_EQ(sender.Open(pair[0], &codec), 0);
    close(pair[1]);
    IEvent *event = MakeTestEvent(7, EXTENSION_IPC_MAX_PAYLOAD);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(sender.SendEvent(event), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sender.m_Channel.m_SendErrors.load(), 1u);
    event->Release();
}

} // namespace
