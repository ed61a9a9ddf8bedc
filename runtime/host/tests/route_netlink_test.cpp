#include "runtime/host/route_netlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace {

// ---- Crafted messages -------------------------------------------------------------

std::vector<UCHAR> Attribute(USHORT type, const std::vector<UCHAR> &payload, USHORT lengthOverride = 0)
{
    std::vector<UCHAR> bytes(RTA_SPACE(payload.size()), 0);
    rtattr header = {static_cast<USHORT>(lengthOverride != 0 ? lengthOverride : RTA_LENGTH(payload.size())), type};
    memcpy(bytes.data(), &header, sizeof(header));
    if (!payload.empty()) {
        memcpy(bytes.data() + RTA_LENGTH(0), payload.data(), payload.size());
    }
    return bytes;
}

std::vector<UCHAR> Concat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A buffer of netlink messages in wire form, kept 4-byte aligned.
class Messages {
public:
    Messages &Add(USHORT type, ULONG sequence, ULONG port, const std::vector<UCHAR> &payload, ULONG lengthOverride = 0)
    {
        nlmsghdr header = {};
        header.nlmsg_len = lengthOverride != 0 ? lengthOverride : NLMSG_LENGTH(payload.size());
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence;
        header.nlmsg_pid = port;
        const size_t offset = m_Bytes.size();
        m_Last = offset;
        m_Bytes.resize(offset + NLMSG_SPACE(payload.size()), 0);
        memcpy(m_Bytes.data() + offset, &header, sizeof(header));
        if (!payload.empty()) {
            memcpy(m_Bytes.data() + offset + NLMSG_HDRLEN, payload.data(), payload.size());
        }
        return *this;
    }
    // Sets flags on the message added last.
    Messages &Flags(USHORT flags)
    {
        nlmsghdr header;
        memcpy(&header, m_Bytes.data() + m_Last, sizeof(header));
        header.nlmsg_flags = flags;
        memcpy(m_Bytes.data() + m_Last, &header, sizeof(header));
        return *this;
    }
    Messages &Raw(size_t count)
    {
        m_Bytes.resize(m_Bytes.size() + count, 0xEE);
        return *this;
    }
    // A copy in 4-byte aligned storage.
    const void *Data()
    {
        m_Aligned.assign((m_Bytes.size() + 3) / 4, 0);
        memcpy(m_Aligned.data(), m_Bytes.data(), m_Bytes.size());
        return m_Aligned.data();
    }
    ULONG Size() const { return static_cast<ULONG>(m_Bytes.size()); }
    std::vector<UCHAR> Bytes() const { return m_Bytes; }

private:
    std::vector<UCHAR> m_Bytes;
    std::vector<ULONG> m_Aligned;
    size_t m_Last = 0;
};

std::vector<UCHAR> Marker(ULONG value)
{
    std::vector<UCHAR> bytes(4);
    memcpy(bytes.data(), &value, 4);
    return bytes;
}

struct Collector {
    std::vector<ULONG> Markers; // the first payload word of each message
    std::vector<USHORT> Types;
    std::vector<ULONG> Lengths;
    size_t StopAfter = 0;  // STATUS_ALREADY_COMPLETE after this many messages (0: never)
    NTSTATUS FailWith = 0; // returned for every message when set

    static NTSTATUS Callback(void *context, const nlmsghdr *message, USHORT type, ULONG length)
    {
        auto *self = static_cast<Collector *>(context);
        ULONG marker = 0;
        if (length >= NLMSG_LENGTH(4)) {
            memcpy(&marker, NLMSG_DATA(message), 4);
        }
        self->Markers.push_back(marker);
        self->Types.push_back(type);
        self->Lengths.push_back(length);
        if (self->FailWith != 0) {
            return self->FailWith;
        }
        return self->StopAfter != 0 && self->Markers.size() >= self->StopAfter ? STATUS_ALREADY_COMPLETE : 0;
    }
};

constexpr ULONG PORT = 4242;
constexpr ULONG SEQ = 17;

// ---- ProcessRtnetlinkMessages -----------------------------------------------------

TEST(ProcessRtnetlinkMessagesTest, DoneInSecondBufferDeliversBothInOrder)
{
    Messages first;
    first.Add(RTM_NEWLINK, SEQ, PORT, Marker(1)).Add(RTM_NEWLINK, SEQ, PORT, Marker(2));
    Messages second;
    second.Add(NLMSG_NOOP, SEQ, PORT, Marker(99))
        .Add(RTM_NEWLINK, SEQ, PORT, Marker(3))
        .Add(NLMSG_DONE, SEQ, PORT, Marker(0));

    Collector collector;
    bool done = true;
    ASSERT_EQ(
        ProcessRtnetlinkMessages(first.Data(), first.Size(), false, PORT, SEQ, Collector::Callback, &collector, &done),
        STATUS_SUCCESS);
    EXPECT_FALSE(done);
    ASSERT_EQ(ProcessRtnetlinkMessages(second.Data(), second.Size(), false, PORT, SEQ, Collector::Callback, &collector,
                                       &done),
              STATUS_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(collector.Markers, (std::vector<ULONG>{1, 2, 3}));
    EXPECT_EQ(collector.Types, (std::vector<USHORT>{RTM_NEWLINK, RTM_NEWLINK, RTM_NEWLINK}));
    EXPECT_EQ(collector.Lengths[0], NLMSG_LENGTH(4));
}

TEST(ProcessRtnetlinkMessagesTest, CallbackStopsAndFailures)
{
    Messages three;
    three.Add(RTM_NEWADDR, SEQ, PORT, Marker(1)).Add(RTM_NEWADDR, SEQ, PORT, Marker(2)).Add(NLMSG_DONE, SEQ, PORT, {});

    Collector stopper;
    stopper.StopAfter = 1;
    bool done = false;
    EXPECT_EQ(
        ProcessRtnetlinkMessages(three.Data(), three.Size(), false, PORT, SEQ, Collector::Callback, &stopper, &done),
        STATUS_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(stopper.Markers, std::vector<ULONG>{1});

    qv::testing::TraceCapture trace;
    Collector failing;
    failing.FailWith = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(
        ProcessRtnetlinkMessages(three.Data(), three.Size(), false, PORT, SEQ, Collector::Callback, &failing, &done),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(done);
    EXPECT_EQ(failing.Markers.size(), 1u);
    EXPECT_TRUE(trace.Contains("Failed to process netlink message: STATUS=0xC000009A"));

    // Positive values other than the stop continue.
    Collector positive;
    positive.FailWith = 1;
    EXPECT_EQ(
        ProcessRtnetlinkMessages(three.Data(), three.Size(), false, PORT, SEQ, Collector::Callback, &positive, &done),
        STATUS_SUCCESS);
    EXPECT_EQ(positive.Markers.size(), 2u);
}

TEST(ProcessRtnetlinkMessagesTest, RejectsForeignAndMalformedMessages)
{
    struct Case {
        const char *Name;
        Messages Buffer;
        bool Truncated;
        NTSTATUS Expected;
        const char *Message;
        size_t Delivered;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, Messages m, bool truncated, NTSTATUS expected, const char *message,
                   size_t delivered) {
        cases.push_back({name, std::move(m), truncated, expected, message, delivered});
    };

    add("error message", Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1)).Add(NLMSG_ERROR, SEQ, PORT, Marker(0)),
        false, STATUS_UNSUCCESSFUL, "Netlink error message received", 1);
    add("other port", Messages().Add(RTM_NEWLINK, SEQ, PORT + 1, Marker(1)), false, STATUS_UNSUCCESSFUL,
        "Netlink message with unexpected netlink PID received", 0);
    add("other sequence", Messages().Add(RTM_NEWLINK, SEQ + 1, PORT, Marker(1)), false, STATUS_UNSUCCESSFUL,
        "Netlink message with unexpected sequence ID received", 0);
    // An end of dump that is not this request's does not end it quietly.
    add("foreign done", Messages().Add(NLMSG_DONE, SEQ - 1, PORT, {}).Add(RTM_NEWLINK, SEQ, PORT, Marker(1)), false,
        STATUS_UNSUCCESSFUL, "Netlink message with unexpected sequence ID received", 0);
    add("foreign error", Messages().Add(NLMSG_ERROR, SEQ, 0, Marker(0)), false, STATUS_UNSUCCESSFUL,
        "Netlink message with unexpected netlink PID received", 0);
    add("header length below 16", Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1), 12), false, STATUS_UNSUCCESSFUL,
        "Malformed message: 20 bytes remain", 0);
    add("header length beyond the buffer", Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1), 64), false,
        STATUS_UNSUCCESSFUL, "Malformed message: 20 bytes remain", 0);
    add("cut by the kernel",
        Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1)).Add(RTM_NEWLINK, SEQ, PORT, Marker(2), 400), true,
        STATUS_NETLINK_TRUNCATED, "Truncated message", 1);
    add("bytes left over", Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1)).Raw(7), false, STATUS_UNSUCCESSFUL,
        "Malformed message: 7 bytes remain", 1);
    add("bytes left over after truncation", Messages().Add(RTM_NEWLINK, SEQ, PORT, Marker(1)).Raw(15), true,
        STATUS_NETLINK_TRUNCATED, "Truncated message", 1);

    for (Case &c : cases) {
        qv::testing::TraceCapture trace;
        Collector collector;
        bool done = false;
        EXPECT_EQ(ProcessRtnetlinkMessages(c.Buffer.Data(), c.Buffer.Size(), c.Truncated, PORT, SEQ,
                                           Collector::Callback, &collector, &done),
                  c.Expected)
            << c.Name;
        EXPECT_TRUE(done) << c.Name;
        EXPECT_EQ(collector.Markers.size(), c.Delivered) << c.Name;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << "\n" << trace.Text();
    }

    // An empty buffer asks for the next one.
    Collector collector;
    bool done = true;
    EXPECT_EQ(ProcessRtnetlinkMessages(nullptr, 0, false, PORT, SEQ, Collector::Callback, &collector, &done),
              STATUS_SUCCESS);
    EXPECT_FALSE(done);
}

// A reply the kernel marks NLM_F_DUMP_INTR belongs to a dump that changed
// under it: nothing of that buffer is handed on, the dump ends interrupted.
TEST(ProcessRtnetlinkMessagesTest, InterruptedDumpIsNotHandedOnAsComplete)
{
    struct Case {
        const char *Name;
        Messages Buffer;
    };
    std::vector<Case> cases;
    cases.push_back({"flag on a data message", Messages()
                                                   .Add(RTM_NEWADDR, SEQ, PORT, Marker(1))
                                                   .Add(RTM_NEWADDR, SEQ, PORT, Marker(2))
                                                   .Flags(NLM_F_MULTI | NLM_F_DUMP_INTR)
                                                   .Add(RTM_NEWADDR, SEQ, PORT, Marker(3))});
    cases.push_back({"flag on the end of the dump", Messages()
                                                        .Add(RTM_NEWADDR, SEQ, PORT, Marker(1))
                                                        .Add(NLMSG_DONE, SEQ, PORT, Marker(0))
                                                        .Flags(NLM_F_MULTI | NLM_F_DUMP_INTR)});
    for (Case &c : cases) {
        qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
        Collector collector;
        bool done = false;
        EXPECT_EQ(ProcessRtnetlinkMessages(c.Buffer.Data(), c.Buffer.Size(), false, PORT, SEQ, Collector::Callback,
                                           &collector, &done),
                  STATUS_DATA_ERROR)
            << c.Name;
        EXPECT_TRUE(done) << c.Name;
        EXPECT_TRUE(collector.Markers.empty()) << c.Name;
        EXPECT_TRUE(trace.Contains("Netlink dump interrupted by a change in the kernel")) << c.Name << trace.Text();
    }

    // The multi-part flag alone is an ordinary reply.
    Messages plain;
    plain.Add(RTM_NEWADDR, SEQ, PORT, Marker(1)).Flags(NLM_F_MULTI).Add(NLMSG_DONE, SEQ, PORT, Marker(0));
    Collector collector;
    bool done = false;
    EXPECT_EQ(
        ProcessRtnetlinkMessages(plain.Data(), plain.Size(), false, PORT, SEQ, Collector::Callback, &collector, &done),
        STATUS_SUCCESS);
    EXPECT_EQ(collector.Markers, std::vector<ULONG>{1});
}

// ---- Attributes and address messages ------------------------------------------------

TEST(GetRtnetlinkAttributesTest, IndexesByType)
{
    const rtattr *table[6];
    const auto bytes = Concat({Attribute(1, {1, 2, 3, 4}), Attribute(9, {7}), Attribute(2, {5}), Attribute(1, {8, 8}),
                               Attribute(3, {}, 2), Attribute(4, {1})});
    std::vector<ULONG> aligned((bytes.size() + 3) / 4);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    const auto *attributes = reinterpret_cast<const rtattr *>(aligned.data());
    for (auto &entry : table) {
        entry = reinterpret_cast<const rtattr *>(0x1);
    }
    ASSERT_EQ(GetRtnetlinkAttributes(table, 5, attributes, static_cast<int>(bytes.size())), STATUS_SUCCESS);
    ASSERT_NE(table[1], nullptr);
    EXPECT_EQ(RTA_PAYLOAD(table[1]), 2u); // the later duplicate
    ASSERT_NE(table[2], nullptr);
    EXPECT_EQ(*static_cast<const UCHAR *>(RTA_DATA(table[2])), 5);
    // The walk stopped at the attribute of length 2: nothing after it.
    EXPECT_EQ(table[3], nullptr);
    EXPECT_EQ(table[4], nullptr);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(table[5], nullptr);

    // An attribute longer than the bytes left ends the walk too.
    const auto overlong = Concat({Attribute(1, {1}), Attribute(2, {1, 2, 3, 4}, 40)});
    std::vector<ULONG> overlongAligned((overlong.size() + 3) / 4);
    memcpy(overlongAligned.data(), overlong.data(), overlong.size());
    ASSERT_EQ(GetRtnetlinkAttributes(table, 5, reinterpret_cast<const rtattr *>(overlongAligned.data()),
                                     static_cast<int>(overlong.size())),
              STATUS_SUCCESS);
    EXPECT_NE(table[1], nullptr);
    EXPECT_EQ(table[2], nullptr);

    EXPECT_EQ(GetRtnetlinkAttributes(nullptr, 5, attributes, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetRtnetlinkAttributes(table, 0, attributes, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetRtnetlinkAttributes(table, 5, nullptr, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetRtnetlinkAttributes(table, 5, attributes, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetRtnetlinkAttributes(table, 5, attributes, -4), STATUS_INVALID_PARAMETER);
}

std::vector<UCHAR> AddressBody(UCHAR family, UCHAR prefix, UCHAR flags, ULONG index)
{
    ifaddrmsg body = {};
    body.ifa_family = family;
    body.ifa_prefixlen = prefix;
    body.ifa_flags = flags;
    body.ifa_index = index;
    std::vector<UCHAR> bytes(sizeof(body));
    memcpy(bytes.data(), &body, sizeof(body));
    return bytes;
}

TEST(ParseAddressMessageTest, Families)
{
    const std::vector<UCHAR> v4 = {192, 0, 2, 7};
    std::vector<UCHAR> v6(16, 0);
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[2] = 0x0d;
    v6[3] = 0xb8;
    v6[15] = 1;
    const std::vector<UCHAR> peer4 = {198, 51, 100, 9};
    std::vector<UCHAR> peer6 = v6;
    peer6[15] = 2;
    struct Case {
        const char *Name;
        USHORT Type;
        std::vector<UCHAR> Payload;
        NTSTATUS Expected;
        bool Unusable;
    };
    const std::vector<Case> cases = {
        {"ipv4", RTM_NEWADDR, Concat({AddressBody(AF_INET, 24, 0, 3), Attribute(IFA_ADDRESS, v4)}), STATUS_SUCCESS,
         false},
        // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        {"ipv4 point-to-point", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 32, 0, 3), Attribute(IFA_LOCAL, v4), Attribute(IFA_ADDRESS, peer4)}),
         STATUS_SUCCESS, false},
        {"ipv4 point-to-point, peer first", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 32, 0, 3), Attribute(IFA_ADDRESS, peer4), Attribute(IFA_LOCAL, v4)}),
         STATUS_SUCCESS, false},
        {"ipv6 point-to-point", RTM_NEWADDR,
         Concat({AddressBody(AF_INET6, 128, 0, 3), Attribute(IFA_ADDRESS, peer6), Attribute(IFA_LOCAL, v6)}),
         STATUS_SUCCESS, false},
        {"ipv4 with the tentative bit", RTM_DELADDR,
         Concat({AddressBody(AF_INET, 24, IFA_F_TENTATIVE, 3), Attribute(IFA_ADDRESS, v4)}), STATUS_SUCCESS, false},
        {"ipv6", RTM_NEWADDR, Concat({AddressBody(AF_INET6, 64, IFA_F_PERMANENT, 3), Attribute(IFA_ADDRESS, v6)}),
         STATUS_SUCCESS, false},
        {"ipv6 tentative", RTM_NEWADDR,
         Concat({AddressBody(AF_INET6, 64, IFA_F_TENTATIVE, 3), Attribute(IFA_ADDRESS, v6)}), STATUS_SUCCESS, true},
        {"ipv6 duplicate", RTM_NEWADDR,
         Concat({AddressBody(AF_INET6, 64, IFA_F_DADFAILED, 3), Attribute(IFA_ADDRESS, v6)}), STATUS_SUCCESS, true},
        {"attribute types above the table", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 24, 0, 3), Attribute(200, {1, 2, 3, 4}), Attribute(IFA_ADDRESS, v4)}),
         STATUS_SUCCESS, false},
    };
    for (const Case &c : cases) {
        Messages message;
        message.Add(c.Type, 1, 1, c.Payload);
        UCHAR address[16];
        ULONG addressLength = 0, index = 0;
        UCHAR family = 0, prefix = 0;
        BOOLEAN unusable = 2;
        ASSERT_EQ(ParseAddressMessage(static_cast<const nlmsghdr *>(message.Data()), sizeof(address), address,
                                      &addressLength, &family, &index, &prefix, &unusable),
                  c.Expected)
            << c.Name;
        const std::vector<UCHAR> &expected = c.Payload[0] == AF_INET ? v4 : v6;
        EXPECT_EQ(std::vector<UCHAR>(address, address + addressLength), expected) << c.Name;
        EXPECT_EQ(family, c.Payload[0]) << c.Name;
        EXPECT_EQ(index, 3u) << c.Name;
        EXPECT_EQ(prefix, c.Payload[1]) << c.Name;
        EXPECT_EQ(unusable != 0, c.Unusable) << c.Name;
    }
}

TEST(ParseAddressMessageTest, Refusals)
{
    const std::vector<UCHAR> v4 = {10, 0, 0, 1};
    struct Case {
        const char *Name;
        USHORT Type;
        std::vector<UCHAR> Payload;
        ULONG BufferSize;
        NTSTATUS Expected;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"not an address message", RTM_NEWLINK, Concat({AddressBody(AF_INET, 8, 0, 1), Attribute(IFA_ADDRESS, v4)}), 16,
         STATUS_INVALID_PARAMETER, nullptr},
        {"address buffer below 16 bytes", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 8, 0, 1), Attribute(IFA_ADDRESS, v4)}), 15, STATUS_INVALID_PARAMETER, nullptr},
        {"other family", RTM_NEWADDR, Concat({AddressBody(AF_PACKET, 8, 0, 1), Attribute(IFA_ADDRESS, v4)}), 16,
         STATUS_INVALID_PARAMETER, nullptr},
        {"no address attribute", RTM_NEWADDR, Concat({AddressBody(AF_INET, 8, 0, 1), Attribute(IFA_LOCAL, v4)}), 16,
         STATUS_NETLINK_NO_ADDRESS, "No IFA_ADDRESS attribute"},
        {"no attributes at all", RTM_NEWADDR, AddressBody(AF_INET, 8, 0, 1), 16, STATUS_NETLINK_NO_ADDRESS,
         "No IFA_ADDRESS attribute"},
        // Hardening: the body must be present and the address sized for its family.
        {"body cut short", RTM_NEWADDR, {AF_INET, 8, 0, 0}, 16, STATUS_INVALID_PARAMETER, nullptr},
        {"address of the wrong size", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 8, 0, 1), Attribute(IFA_ADDRESS, std::vector<UCHAR>(16, 1))}), 16,
         STATUS_INVALID_PARAMETER, "IFA_ADDRESS of unexpected length: 16"},
        {"local address of the wrong size", RTM_NEWADDR,
         Concat({AddressBody(AF_INET, 8, 0, 1), Attribute(IFA_ADDRESS, v4), Attribute(IFA_LOCAL, {1, 2})}), 16,
         STATUS_INVALID_PARAMETER, "IFA_LOCAL of unexpected length: 2"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        Messages message;
        message.Add(c.Type, 1, 1, c.Payload);
        UCHAR address[32];
        memset(address, 0x77, sizeof(address));
        ULONG addressLength = 9, index = 9;
        UCHAR family = 9, prefix = 9;
        BOOLEAN unusable = 9;
        EXPECT_EQ(ParseAddressMessage(static_cast<const nlmsghdr *>(message.Data()), c.BufferSize, address,
                                      &addressLength, &family, &index, &prefix, &unusable),
                  c.Expected)
            << c.Name;
        // Every output is cleared.
        EXPECT_EQ(addressLength, 0u) << c.Name;
        EXPECT_EQ(family, 0) << c.Name;
        EXPECT_EQ(index, 0u) << c.Name;
        EXPECT_EQ(prefix, 0) << c.Name;
        EXPECT_EQ(unusable, 0) << c.Name;
        EXPECT_EQ(address[0], 0) << c.Name;
        EXPECT_EQ(address[c.BufferSize - 1], 0) << c.Name;
        EXPECT_EQ(address[c.BufferSize], 0x77) << c.Name;
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << c.Name;
        }
    }
}

// ---- Sockets and waits ---------------------------------------------------------------

TEST(OpenNetlinkSocketTest, OpensBoundNonBlockingSocket)
{
    int fd = -1;
    ULONG port = 0;
    ASSERT_EQ(OpenNetlinkSocket(NETLINK_ROUTE, 0, &fd, &port), STATUS_SUCCESS);
    ASSERT_GE(fd, 0);
    EXPECT_NE(port, 0u);
    EXPECT_NE(port, 0xFFFFFFFFu);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    sockaddr_nl address = {};
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    EXPECT_EQ(address.nl_pid, port);

    // Reopening replaces the socket; two sockets get distinct ports.
    int other = -1;
    ULONG otherPort = 0;
    ASSERT_EQ(OpenNetlinkSocket(NETLINK_ROUTE, RTMGRP_LINK, &other, &otherPort), STATUS_SUCCESS);
    EXPECT_NE(otherPort, port);
    close(other);
    close(fd);
}

TEST(OpenNetlinkSocketTest, Failures)
{
    // The descriptor passed in is closed even when the call is refused.
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int old = fd;
    ULONG port = 7;
    EXPECT_EQ(OpenNetlinkSocket(-1, 0, &fd, &port), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(port, 0xFFFFFFFFu);
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    qv::testing::TraceCapture trace;
    EXPECT_EQ(OpenNetlinkSocket(1000, 0, &fd, &port), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(port, 0xFFFFFFFFu);
    EXPECT_TRUE(trace.Contains("Failed to open netlink socket: ERRNO="));
    EXPECT_EQ(OpenNetlinkSocket(NETLINK_ROUTE, 0, nullptr, &port), STATUS_INVALID_PARAMETER);
}

struct Pair {
    Pair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Fds) != 0) {
            std::abort();
        }
    }
    ~Pair()
    {
        for (int fd : Fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int Fds[2] = {-1, -1};
};

TEST(WaitForPollEventTest, ResultsInOrder)
{
    Pair pair;
    const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    ASSERT_GE(timer, 0);

    EXPECT_EQ(WaitForPollEvent(POLLPRI, pair.Fds[0], stop, timer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WaitForPollEvent(POLLIN | POLLOUT, pair.Fds[0], stop, timer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WaitForPollEvent(POLLIN, -1, stop, timer), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(WaitForPollEvent(POLLOUT, pair.Fds[0], stop, timer), STATUS_SUCCESS);
    ASSERT_EQ(write(pair.Fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForPollEvent(POLLIN, pair.Fds[0], -1, -1), STATUS_SUCCESS);

    // An expired timer wins over a ready socket, the stop event over both.
    itimerspec soon = {{0, 0}, {0, 1}};
    ASSERT_EQ(timerfd_settime(timer, 0, &soon, nullptr), 0);
    EXPECT_EQ(WaitForPollEvent(POLLIN, pair.Fds[0], stop, timer), STATUS_IO_TIMEOUT);
    const uint64_t one = 1;
    ASSERT_EQ(write(stop, &one, sizeof(one)), 8);
    EXPECT_EQ(WaitForPollEvent(POLLIN, pair.Fds[0], stop, timer), STATUS_CANCELLED);

    // Errors on any descriptor come first.
    qv::testing::TraceCapture trace;
    close(pair.Fds[1]);
    pair.Fds[1] = -1;
    EXPECT_EQ(WaitForPollEvent(POLLIN, pair.Fds[0], stop, timer), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Error occurred on a polled file descriptor"));

    Pair fresh;
    const int closed = eventfd(0, EFD_CLOEXEC);
    close(closed);
    EXPECT_EQ(WaitForPollEvent(POLLOUT, fresh.Fds[0], closed, -1), STATUS_UNSUCCESSFUL);
    close(stop);
    close(timer);
}

// ---- Requests and replies against the kernel -------------------------------------------

class Socket {
public:
    Socket(int protocol = NETLINK_ROUTE)
    {
        if (OpenNetlinkSocket(protocol, 0, &m_Fd, &m_Port) != STATUS_SUCCESS) {
            m_Fd = -1;
        }
    }
    ~Socket()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    int Fd() const { return m_Fd; }
    ULONG Port() const { return m_Port; }

private:
    int m_Fd = -1;
    ULONG m_Port = 0;
};

// Sends bytes from one netlink socket to another process-side socket.
bool SendToPort(int fd, ULONG port, const std::vector<UCHAR> &bytes)
{
    sockaddr_nl target = {};
    target.nl_family = AF_NETLINK;
    target.nl_pid = port;
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof(target)) ==
           static_cast<ssize_t>(bytes.size());
}

TEST(RtnetlinkExchangeTest, KernelRepliesAreAcceptedForgedOnesIgnored)
{
    Socket socket;
    Socket forger;
    ASSERT_GE(socket.Fd(), 0);
    ASSERT_GE(forger.Fd(), 0);
    alignas(nlmsghdr) UCHAR buffer[RTNETLINK_RECEIVE_BUFFER_SIZE];
    ULONG length = 99;

    // Nothing queued: the receive would block.
    EXPECT_EQ(ReceiveRtnetlinkResponse(socket.Fd(), socket.Port(), buffer, sizeof(buffer), &length),
              STATUS_NETLINK_RETRY);

    // A well-formed end of dump, with the right port and sequence, sent by
    // another process-side socket: dropped for its sender.
    Messages forged;
    forged.Add(NLMSG_DONE, 77, socket.Port(), Marker(0));
    if (!SendToPort(forger.Fd(), socket.Port(), forged.Bytes())) {
        GTEST_SKIP() << "unicast between netlink sockets is not permitted here: " << strerror(errno);
    }
    {
        qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
        EXPECT_EQ(ReceiveRtnetlinkResponse(socket.Fd(), socket.Port(), buffer, sizeof(buffer), &length),
                  STATUS_NETLINK_RETRY);
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(trace.Contains("Netlink message from port " + std::to_string(forger.Port()) + " ignored"));
    }

    ASSERT_EQ(SendRtnetlinkRequest(socket.Fd(), socket.Port(), 77, RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC)),
              STATUS_SUCCESS);
    ASSERT_EQ(WaitForPollEvent(POLLIN, socket.Fd(), -1, -1), STATUS_SUCCESS);
    ASSERT_EQ(ReceiveRtnetlinkResponse(socket.Fd(), socket.Port(), buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    ASSERT_GE(length, NLMSG_HDRLEN);
    const auto *first = reinterpret_cast<const nlmsghdr *>(buffer);
    EXPECT_EQ(first->nlmsg_seq, 77u);
    EXPECT_EQ(first->nlmsg_pid, socket.Port());
    EXPECT_EQ(first->nlmsg_type, RTM_NEWLINK);

    // The walk refuses the kernel's reply for another sequence number.
    qv::testing::TraceCapture trace;
    Collector collector;
    bool done = false;
    EXPECT_EQ(
        ProcessRtnetlinkMessages(buffer, length, false, socket.Port(), 78, Collector::Callback, &collector, &done),
        STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Netlink message with unexpected sequence ID received"));
    EXPECT_TRUE(collector.Markers.empty());
}

TEST(RtnetlinkExchangeTest, TruncatedReply)
{
    Socket socket;
    ASSERT_GE(socket.Fd(), 0);
    ASSERT_EQ(SendRtnetlinkRequest(socket.Fd(), socket.Port(), 5, RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC)),
              STATUS_SUCCESS);
    ASSERT_EQ(WaitForPollEvent(POLLIN, socket.Fd(), -1, -1), STATUS_SUCCESS);
    alignas(nlmsghdr) UCHAR small[64];
    ULONG length = 0;
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    EXPECT_EQ(ReceiveRtnetlinkResponse(socket.Fd(), socket.Port(), small, sizeof(small), &length),
              STATUS_NETLINK_TRUNCATED);
    EXPECT_EQ(length, sizeof(small));
    EXPECT_TRUE(trace.Contains("Netlink message truncated"));

    Collector collector;
    bool done = false;
    EXPECT_EQ(ProcessRtnetlinkMessages(small, length, true, socket.Port(), 5, Collector::Callback, &collector, &done),
              STATUS_NETLINK_TRUNCATED);
    EXPECT_TRUE(done);
}

TEST(RtnetlinkExchangeTest, SocketFailures)
{
    qv::testing::TraceCapture trace;
    alignas(nlmsghdr) UCHAR buffer[256];
    ULONG length = 0;

    // A sender without a netlink address.
    int datagrams[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
    ASSERT_EQ(write(datagrams[1], "0123456789abcdefghij", 20), 20);
    EXPECT_EQ(ReceiveRtnetlinkResponse(datagrams[0], 0, buffer, sizeof(buffer), &length), STATUS_UNSUCCESSFUL);
    close(datagrams[0]);
    close(datagrams[1]);

    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, stream), 0);
    close(stream[1]);
    EXPECT_EQ(ReceiveRtnetlinkResponse(stream[0], 0, buffer, sizeof(buffer), &length), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Netlink EOF"));
    close(stream[0]);

    const int closed = eventfd(0, EFD_CLOEXEC);
    close(closed);
    EXPECT_EQ(ReceiveRtnetlinkResponse(closed, 0, buffer, sizeof(buffer), &length), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Netlink receive failed: ERRNO=9"));
    EXPECT_EQ(SendRtnetlinkRequest(closed, 0, 1, RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC)), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Netlink send failed: ERRNO=9"));
}

// ---- RtnetlinkRequester -----------------------------------------------------------------

// RTM_GETADDR with an ifaddrmsg payload selecting one family.
class AddressRequest : public RtnetlinkRequest {
public:
    explicit AddressRequest(UCHAR family) : RtnetlinkRequest(RTM_GETADDR, family) {}
    ULONG PayloadLength() const override { return sizeof(ifaddrmsg); }
    void WritePayload(void *payload) const override { static_cast<ifaddrmsg *>(payload)->ifa_family = m_Family; }
};

struct Link {
    int Index;
    std::string Name;
};

struct LinkCollector {
    std::vector<Link> Links;
    std::vector<ULONG> Sequences;
    static NTSTATUS Callback(void *context, const nlmsghdr *message, USHORT type, ULONG length)
    {
        auto *self = static_cast<LinkCollector *>(context);
        if (type != RTM_NEWLINK || length < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return STATUS_UNSUCCESSFUL;
        }
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
        const rtattr *table[IFLA_MAX + 1];
        const ULONG offset = NLMSG_LENGTH(sizeof(ifinfomsg));
        std::string name;
        if (length > offset &&
            GetRtnetlinkAttributes(table, IFLA_MAX,
                                   reinterpret_cast<const rtattr *>(reinterpret_cast<const UCHAR *>(message) + offset),
                                   static_cast<int>(length - offset)) == STATUS_SUCCESS &&
            table[IFLA_IFNAME] != nullptr) {
            name = static_cast<const char *>(RTA_DATA(table[IFLA_IFNAME]));
        }
        self->Links.push_back({info->ifi_index, name});
        self->Sequences.push_back(message->nlmsg_seq);
        return 0;
    }
    bool HasLoopback() const
    {
        for (const Link &link : Links) {
            if (link.Name == "lo" && link.Index == static_cast<int>(if_nametoindex("lo"))) {
                return true;
            }
        }
        return false;
    }
};

struct AddressCollector {
    struct Entry {
        std::string Text;
        ULONG Index;
        UCHAR Prefix;
        bool Unusable;
    };
    std::vector<Entry> Entries;
    static NTSTATUS Callback(void *context, const nlmsghdr *message, USHORT, ULONG)
    {
        UCHAR address[16];
        ULONG addressLength = 0, index = 0;
        UCHAR family = 0, prefix = 0;
        BOOLEAN unusable = FALSE;
        NTSTATUS status =
            ParseAddressMessage(message, sizeof(address), address, &addressLength, &family, &index, &prefix, &unusable);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, address, text, sizeof(text));
        static_cast<AddressCollector *>(context)->Entries.push_back({text, index, prefix, unusable != 0});
        return 0;
    }
};

TEST(RtnetlinkRequesterTest, DumpsLinksAndAddressesFromTheKernel)
{
    RtnetlinkRequester requester(5, 0);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);

    LinkCollector links;
    ASSERT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), LinkCollector::Callback, &links), STATUS_SUCCESS);
    EXPECT_TRUE(links.HasLoopback());

    AddressCollector addresses;
    ASSERT_EQ(requester.Run(AddressRequest(AF_INET), AddressCollector::Callback, &addresses), STATUS_SUCCESS);
    bool loopback = false;
    for (const auto &entry : addresses.Entries) {
        if (entry.Text == "127.0.0.1") {
            loopback = true;
            EXPECT_EQ(entry.Index, if_nametoindex("lo"));
            EXPECT_EQ(entry.Prefix, 8);
            EXPECT_FALSE(entry.Unusable);
        }
    }
    EXPECT_TRUE(loopback);

    // The plain rtgenmsg request works for addresses too.
    AddressCollector all;
    ASSERT_EQ(requester.Run(RtnetlinkRequest(RTM_GETADDR, AF_UNSPEC), AddressCollector::Callback, &all),
              STATUS_SUCCESS);
    EXPECT_GE(all.Entries.size(), addresses.Entries.size());
}

TEST(RtnetlinkRequesterTest, CallbackEndsTheDump)
{
    RtnetlinkRequester requester(5, 0);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
    Collector stopper;
    stopper.StopAfter = 1;
    EXPECT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), Collector::Callback, &stopper), STATUS_SUCCESS);
    EXPECT_EQ(stopper.Markers.size(), 1u);

    Collector failing;
    failing.FailWith = STATUS_NOT_FOUND;
    EXPECT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), Collector::Callback, &failing), STATUS_NOT_FOUND);
    EXPECT_EQ(failing.Markers.size(), 1u);

    // The kernel's error reply to a request it cannot serve ends the dump.
    qv::testing::TraceCapture trace;
    Collector unused;
    EXPECT_EQ(requester.Run(RtnetlinkRequest(0x7FF, AF_UNSPEC), Collector::Callback, &unused), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Netlink error message received"));
}

TEST(RtnetlinkRequesterTest, ForgedRepliesDuringADumpAreIgnored)
{
    Socket forger;
    ASSERT_GE(forger.Fd(), 0);
    struct Forging {
        int Fd;
        bool Sent = false;
        bool Permitted = true;
        LinkCollector Links;
    } forging{forger.Fd()};
    constexpr int FORGED_INDEX = 0x7FFFFFF0;
    // On the first reply, forge a link and an end of dump for this very
    // request (same port, same sequence) from another socket.
    auto callback = [](void *context, const nlmsghdr *message, USHORT type, ULONG length) -> NTSTATUS {
        auto *self = static_cast<Forging *>(context);
        if (!self->Sent) {
            self->Sent = true;
            ifinfomsg info = {};
            info.ifi_index = FORGED_INDEX;
            std::vector<UCHAR> payload(sizeof(info));
            memcpy(payload.data(), &info, sizeof(info));
            Messages forged;
            forged.Add(RTM_NEWLINK, message->nlmsg_seq, message->nlmsg_pid, payload);
            forged.Add(NLMSG_DONE, message->nlmsg_seq, message->nlmsg_pid, Marker(0));
            self->Permitted = SendToPort(self->Fd, message->nlmsg_pid, forged.Bytes());
        }
        return LinkCollector::Callback(&self->Links, message, type, length);
    };
    RtnetlinkRequester requester(5, 0);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), callback, &forging), STATUS_SUCCESS);
    if (!forging.Permitted) {
        GTEST_SKIP() << "unicast between netlink sockets is not permitted here";
    }
    for (const Link &link : forging.Links.Links) {
        EXPECT_NE(link.Index, FORGED_INDEX);
    }
    EXPECT_TRUE(forging.Links.HasLoopback());

    LinkCollector plain;
    ASSERT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), LinkCollector::Callback, &plain), STATUS_SUCCESS);
    EXPECT_EQ(forging.Links.Links.size(), plain.Links.size());
}

TEST(RtnetlinkRequesterTest, TimeoutValues)
{
    struct Case {
        LONG64 Seconds, Nanoseconds;
        time_t ExpectedSeconds;
        long ExpectedNanoseconds;
    };
    for (const Case &c :
         {Case{3, 500, 3, 500}, Case{-5, -1, 0, 0}, Case{2, 2000000000, 2, 999999999}, Case{0, 0, 0, 0}}) {
        RtnetlinkRequester requester(c.Seconds, c.Nanoseconds);
        EXPECT_EQ(requester.Timeout().it_value.tv_sec, c.ExpectedSeconds);
        EXPECT_EQ(requester.Timeout().it_value.tv_nsec, c.ExpectedNanoseconds);
        EXPECT_EQ(requester.Timeout().it_interval.tv_sec, 0);
        EXPECT_EQ(requester.Timeout().it_interval.tv_nsec, 0);
    }

    // Without a time limit the kernel's reply ends the dump.
    RtnetlinkRequester unlimited(0, 0);
    ASSERT_EQ(unlimited.Initialize(), STATUS_SUCCESS);
    LinkCollector links;
    EXPECT_EQ(unlimited.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), LinkCollector::Callback, &links), STATUS_SUCCESS);
    EXPECT_TRUE(links.HasLoopback());
}

// A control-type request: the kernel accepts it and sends nothing back.
RtnetlinkRequest Unanswered()
{
    return RtnetlinkRequest(NLMSG_NOOP, AF_UNSPEC);
}

TEST(RtnetlinkRequesterTest, TimeLimitEndsAnUnansweredDump)
{
    RtnetlinkRequester requester(0, 20 * 1000 * 1000);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    Collector collector;
    EXPECT_EQ(requester.Run(Unanswered(), Collector::Callback, &collector), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(collector.Markers.empty());
    EXPECT_TRUE(trace.Contains("Call to WaitForPollEvent() failed: STATUS=0xC00000B5"));
}

TEST(RtnetlinkRequesterTest, CloseStopsEveryDump)
{
    RtnetlinkRequester requester(0, 0);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
    constexpr int THREADS = 4;
    std::vector<NTSTATUS> results(THREADS, STATUS_SUCCESS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            Collector collector;
            results[i] = requester.Run(Unanswered(), Collector::Callback, &collector);
        });
    }
    // Dumps in progress and dumps not yet started both end stopped.
    requester.Close();
    for (auto &thread : threads) {
        thread.join();
    }
    for (NTSTATUS status : results) {
        EXPECT_EQ(status, STATUS_CANCELLED);
    }
    Collector collector;
    EXPECT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), Collector::Callback, &collector),
              STATUS_CANCELLED);
    requester.Close();
}

TEST(RtnetlinkRequesterTest, Lifecycle)
{
    qv::testing::TraceCapture trace;
    Collector collector;
    {
        RtnetlinkRequester requester(1, 0);
        EXPECT_EQ(requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), Collector::Callback, &collector),
                  STATUS_UNSUCCESSFUL);
        requester.Close(); // nothing to close yet
        ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(requester.Initialize(), STATUS_PROCESS_OBJECT_EXISTS);
    }
    // Destruction closes the stop event.
    EXPECT_TRUE(collector.Markers.empty());
}

TEST(RtnetlinkRequesterTest, ConcurrentDumpsUseDistinctSequences)
{
    RtnetlinkRequester requester(10, 0);
    ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
    constexpr int THREADS = 4;
    constexpr int DUMPS = 8;
    std::vector<std::vector<ULONG>> sequences(THREADS);
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int d = 0; d < DUMPS; ++d) {
                LinkCollector links;
                if (requester.Run(RtnetlinkRequest(RTM_GETLINK, AF_UNSPEC), LinkCollector::Callback, &links) !=
                        STATUS_SUCCESS ||
                    !links.HasLoopback()) {
                    ++failures[t];
                    continue;
                }
                sequences[t].push_back(links.Sequences.front());
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::set<ULONG> distinct;
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], 0);
        distinct.insert(sequences[t].begin(), sequences[t].end());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(THREADS * DUMPS));
}


// ---- Dumps in a network namespace of the test's own ----------------------------------

// Runs body on a thread of its own, moved into a new network namespace (a
// thread's namespace is its own); *why tells what failed when it returns false.
template <typename Body>
bool InOwnNetworkNamespace(Body body, std::string *why)
{
    bool entered = false;
    std::thread thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
            return;
        }
        entered = true;
        body();
    });
    thread.join();
    return entered;
}

// Adds IPv4 addresses to an interface of the current namespace.
class AddressAdder {
public:
    AddressAdder() : m_Fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~AddressAdder()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    // 0 or the kernel's errno. With a peer, the address is point-to-point.
    int Add(ULONG index, const char *local, UCHAR prefix, const char *peer = nullptr)
    {
        std::vector<UCHAR> localBytes(4), peerBytes(4);
        if (m_Fd < 0 || inet_pton(AF_INET, local, localBytes.data()) != 1 ||
            inet_pton(AF_INET, peer != nullptr ? peer : local, peerBytes.data()) != 1) {
            return EINVAL;
        }
        Messages request;
        request
            .Add(RTM_NEWADDR, ++m_Sequence, 0,
                 Concat({AddressBody(AF_INET, prefix, 0, index), Attribute(IFA_LOCAL, localBytes),
                         Attribute(IFA_ADDRESS, peerBytes)}))
            .Flags(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        sockaddr_nl kernel = {};
        kernel.nl_family = AF_NETLINK;
        const std::vector<UCHAR> bytes = request.Bytes();
        if (sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) !=
            static_cast<ssize_t>(bytes.size())) {
            return errno;
        }
        alignas(nlmsghdr) UCHAR reply[1024];
        const ssize_t n = recv(m_Fd, reply, sizeof(reply), 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || header->nlmsg_type != NLMSG_ERROR) {
            return EPROTO;
        }
        return -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
    }

private:
    int m_Fd;
    ULONG m_Sequence = 0;
};

// Address dumps of several receive buffers, so that a change made while the
// first one is handled reaches the messages of a later one.
constexpr int MANY_ADDRESSES = 1000;

std::string HostAddress(int host)
{
    return "10.77." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
}

// Whether this kernel marks an address dump that a change interrupted.
bool KernelMarksInterruptedDumps(AddressAdder &adder, ULONG index, int host)
{
    Socket socket;
    if (socket.Fd() < 0 || SendRtnetlinkRequest(socket.Fd(), socket.Port(), 1, AddressRequest(AF_INET)) != 0) {
        return false;
    }
    alignas(nlmsghdr) UCHAR buffer[RTNETLINK_RECEIVE_BUFFER_SIZE];
    bool changed = false;
    bool marked = false;
    for (;;) {
        ULONG length = 0;
        if (WaitForPollEvent(POLLIN, socket.Fd(), -1, -1) != STATUS_SUCCESS ||
            ReceiveRtnetlinkResponse(socket.Fd(), socket.Port(), buffer, sizeof(buffer), &length) != STATUS_SUCCESS) {
            return false;
        }
        if (!changed) {
            changed = adder.Add(index, HostAddress(host).c_str(), 32) == 0;
        }
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            marked = marked || (message->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                return marked;
            }
        }
    }
}

// Adds an address while the first message of each run is handled, at most
// ChangesLeft times; the restart hook drops what an abandoned run gathered.
struct ChangingDump {
    AddressAdder *Adder;
    ULONG Index;
    int NextHost;
    int ChangesLeft;
    bool ChangedThisRun = false;
    int Restarts = 0;
    AddressCollector Addresses;

    static NTSTATUS Callback(void *context, const nlmsghdr *message, USHORT type, ULONG length)
    {
        auto *self = static_cast<ChangingDump *>(context);
        if (!self->ChangedThisRun && self->ChangesLeft > 0) {
            self->ChangedThisRun = true;
            --self->ChangesLeft;
            EXPECT_EQ(self->Adder->Add(self->Index, HostAddress(self->NextHost++).c_str(), 32), 0);
        }
        return AddressCollector::Callback(&self->Addresses, message, type, length);
    }
    static void Restart(void *context)
    {
        auto *self = static_cast<ChangingDump *>(context);
        ++self->Restarts;
        self->ChangedThisRun = false;
        self->Addresses.Entries.clear();
    }
};

TEST(RtnetlinkNamespaceTest, InterruptedDumpsRunAgainThenGiveUp)
{
    std::string why;
    bool skipped = false;
    const bool entered = InOwnNetworkNamespace(
        [&] {
            const ULONG lo = if_nametoindex("lo");
            ASSERT_NE(lo, 0u);
            AddressAdder adder;
            for (int host = 0; host < MANY_ADDRESSES; ++host) {
                ASSERT_EQ(adder.Add(lo, HostAddress(host).c_str(), 32), 0) << HostAddress(host);
            }
            int host = MANY_ADDRESSES;
            if (!KernelMarksInterruptedDumps(adder, lo, host++)) {
                skipped = true;
                why = "this kernel does not mark interrupted address dumps";
                return;
            }
            const size_t present = MANY_ADDRESSES + 1;

            RtnetlinkRequester requester(10, 0);
            ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);

            // One change: the dump runs again and hands on one consistent list.
            {
                qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
                ChangingDump dump{&adder, lo, host, 1};
                ASSERT_EQ(requester.Run(AddressRequest(AF_INET), ChangingDump::Callback, &dump, ChangingDump::Restart),
                          STATUS_SUCCESS);
                host = dump.NextHost;
                EXPECT_EQ(dump.Restarts, 1);
                std::set<std::string> seen;
                for (const auto &entry : dump.Addresses.Entries) {
                    EXPECT_TRUE(seen.insert(entry.Text).second) << entry.Text << " handed on twice";
                }
                EXPECT_EQ(seen.size(), present + 1);
                EXPECT_TRUE(seen.count(HostAddress(host - 1)) == 1);
                EXPECT_TRUE(trace.Contains("Netlink dump interrupted by a change in the kernel")) << trace.Text();
            }

            // A change during every run: bounded retries, then a clear failure.
            {
                qv::testing::TraceCapture trace;
                ChangingDump dump{&adder, lo, host, 1000};
                EXPECT_EQ(requester.Run(AddressRequest(AF_INET), ChangingDump::Callback, &dump, ChangingDump::Restart),
                          STATUS_DATA_ERROR);
                EXPECT_EQ(dump.Restarts, static_cast<int>(RTNETLINK_DUMP_INTERRUPTED_RETRIES));
                EXPECT_TRUE(trace.Contains("Netlink dump interrupted 4 times in a row, giving up")) << trace.Text();
            }
        },
        &why);
    if (!entered || skipped) {
        GTEST_SKIP() << why;
    }
}

// On a point-to-point address IFA_ADDRESS names the peer: the host's own
// address is IFA_LOCAL.
TEST(RtnetlinkNamespaceTest, PointToPointAddressReportsTheLocalEnd)
{
    std::string why;
    const bool entered = InOwnNetworkNamespace(
        [&] {
            const ULONG lo = if_nametoindex("lo");
            ASSERT_NE(lo, 0u);
            AddressAdder adder;
            ASSERT_EQ(adder.Add(lo, "10.78.0.1", 32, "10.78.0.2"), 0);
            ASSERT_EQ(adder.Add(lo, "10.79.0.1", 24), 0);

            RtnetlinkRequester requester(5, 0);
            ASSERT_EQ(requester.Initialize(), STATUS_SUCCESS);
            AddressCollector addresses;
            ASSERT_EQ(requester.Run(AddressRequest(AF_INET), AddressCollector::Callback, &addresses), STATUS_SUCCESS);
            std::set<std::string> seen;
            for (const auto &entry : addresses.Entries) {
                seen.insert(entry.Text);
                EXPECT_EQ(entry.Index, lo);
            }
            EXPECT_EQ(seen, (std::set<std::string>{"10.78.0.1", "10.79.0.1"}));
        },
        &why);
    if (!entered) {
        GTEST_SKIP() << why;
    }
}

} // namespace
