// The transport against a fake bus on a socketpair: what the client writes
// is read back from the peer, and the peer's answers (prepared bytes, bytes
// trickled one per poll, descriptors beside them) drive each case.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dbus/dbus_transport.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Bytes = std::vector<UCHAR>;

size_t OpenDescriptorCount()
{
    size_t count = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

Bytes Marshalled(ULONG serial, const char *member)
{
    DbusMessageResult built =
        DbusMessage::BuildMethodCall(0, serial, "/org/example", "org.example", "org.example.Iface", member);
    EXPECT_EQ(built.m_Status, STATUS_SUCCESS);
    DbusValue *text = CreateDbusString("payload text");
    EXPECT_EQ(built.m_Message.SetBody1(text), STATUS_SUCCESS);
    DbusByteBuffer out;
    EXPECT_EQ(built.m_Message.Marshal(DbusLittleEndian, out), STATUS_SUCCESS);
    return Bytes(out.Data(), out.Data() + out.Length());
}

Bytes Header(char order, UCHAR type, ULONG body, ULONG fields)
{
    Bytes b(16, 0);
    b[0] = static_cast<UCHAR>(order);
    b[1] = type;
    b[3] = 1;
    memcpy(&b[4], &body, 4);
    b[8] = 1;
    memcpy(&b[12], &fields, 4);
    return b;
}

// The bus side of a socketpair.
class FakeBus {
public:
    FakeBus()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::abort();
        }
        m_Client = pair[0];
        m_Peer = pair[1];
    }
    ~FakeBus()
    {
        if (m_Peer >= 0) {
            close(m_Peer);
        }
    }
    DbusTransport Take()
    {
        DbusTransportResult adopted = DbusTransport::Adopt(DbusFileDescriptor(m_Client));
        EXPECT_EQ(adopted.m_Status, STATUS_SUCCESS);
        return std::move(adopted.m_Transport);
    }
    void Write(const std::string &text) { Write(Bytes(text.begin(), text.end())); }
    void Write(const Bytes &bytes) { ASSERT_EQ(send(m_Peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Each byte is sent only once the client has read the one before, so
    // every receive sees exactly one byte.
    std::thread Trickle(Bytes bytes)
    {
        return std::thread([this, bytes] {
            for (UCHAR b : bytes) {
                send(m_Peer, &b, 1, 0);
                auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                int pending = 1;
                while (pending > 0 && std::chrono::steady_clock::now() < limit) {
                    ioctl(m_Client, FIONREAD, &pending);
                    std::this_thread::yield();
                }
            }
        });
    }
    void SendDescriptors(const Bytes &bytes, const std::vector<int> &descriptors)
    {
        iovec part{const_cast<UCHAR *>(bytes.data()), bytes.size()};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr *entry = CMSG_FIRSTHDR(&header);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_RIGHTS;
        entry->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        memcpy(CMSG_DATA(entry), descriptors.data(), sizeof(int) * descriptors.size());
        ASSERT_EQ(sendmsg(m_Peer, &header, 0), ssize_t(bytes.size()));
    }
    std::string ReadAvailable()
    {
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t got = recv(m_Peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) {
                return text;
            }
            text.append(buffer, size_t(got));
        }
    }
    void CloseBus()
    {
        close(m_Peer);
        m_Peer = -1;
    }

    int m_Client = -1;
    int m_Peer = -1;
};

constexpr const char *kAccepting = "OK 1234deadbeef\r\nAGREE_UNIX_FD\r\n";

std::string ExpectedAuthLines()
{
    std::string uid = std::to_string(geteuid());
    std::string hex;
    for (char c : uid) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n";
}

TEST(DbusTransportOpen, RefusesAddressesItCannotUse)
{
    struct Case {
        const char *m_Name;
        const char *m_Parameters;
        NTSTATUS m_Status;
    } cases[] = {
        {"tcp", "host=localhost,port=1", STATUS_NOT_SUPPORTED},
        {"unix", "abstract=/tmp/dbus-x", STATUS_NAME_TOO_LONG},
        {"unix", nullptr, STATUS_NAME_TOO_LONG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DbusTransport::Open(c.m_Name, c.m_Parameters, 100).m_Status, c.m_Status) << c.m_Name;
    }
    std::string longPath = "path=/" + std::string(107, 'a');
    EXPECT_EQ(DbusTransport::Open("unix", longPath.c_str(), 100).m_Status, STATUS_NAME_TOO_LONG);
    EXPECT_EQ(DbusTransport::OpenAddress("unix", 100).m_Status, STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(DbusTransport::OpenAddress("tcp:host=x", 100).m_Status, STATUS_NOT_SUPPORTED);

    size_t before = OpenDescriptorCount();
    EXPECT_EQ(DbusTransport::OpenAddress("unix:path=/nonexistent/qv-nobody-listens", 100).m_Status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(DbusTransportAuth, SendsTheEffectiveUidAndBegins)
{
    FakeBus bus;
    DbusTransport transport = bus.Take();
    bus.Write(kAccepting);
    ASSERT_EQ(transport.Authenticate(2000), STATUS_SUCCESS);
    EXPECT_EQ(transport.GetState(), DbusTransportAuthenticated);
    EXPECT_EQ(bus.ReadAvailable(), ExpectedAuthLines());
    EXPECT_EQ(transport.Authenticate(100), STATUS_LOCK_NOT_INITIALIZED);
}

TEST(DbusTransportAuth, RefusedOrBrokenAnswers)
{
    struct Case {
        const char *m_Name;
        std::string m_Answer;
        NTSTATUS m_Status;
        const char *m_Logged;
    } cases[] = {
        {"rejected", "REJECTED EXTERNAL\r\n", STATUS_ACCESS_DENIED, "dbus authentication failed: REJECTED EXTERNAL"},
        {"fd refused", "OK 12ab\r\nERROR not supported\r\n", STATUS_ACCESS_DENIED,
         "dbus authentication failed: ERROR not supported"},
        {"OK inside an error", "ERROR \"TOKEN\" OK\r\n", STATUS_ACCESS_DENIED, "dbus authentication failed"},
        {"bare LF", "OK 12ab\n", STATUS_INVALID_LOCAL_PORT, nullptr},
        {"overlong line", std::string(kDbusMaxAuthLine + 10, 'A') + "\r\n", STATUS_INVALID_BUFFER_SIZE, nullptr},
        {"NUL in a line", std::string("OK \0x\r\n", 7), STATUS_INVALID_LOCAL_PORT, nullptr},
        {"silent", "", STATUS_TIMEOUT, nullptr},
        {"half a line", "OK 12", STATUS_TIMEOUT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m_Name);
        qv::testing::TraceCapture trace;
        FakeBus bus;
        DbusTransport transport = bus.Take();
        bus.Write(c.m_Answer);
        EXPECT_EQ(transport.Authenticate(200), c.m_Status);
        EXPECT_EQ(transport.GetState(), DbusTransportConnected);
        if (c.m_Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.m_Logged)) << trace.Text();
        }
    }
    FakeBus closing;
    DbusTransport transport = closing.Take();
    closing.CloseBus();
    NTSTATUS status = transport.Authenticate(200);
    EXPECT_TRUE(status == STATUS_REMOTE_DISCONNECT || status == STATUS_UNSUCCESSFUL) << std::hex << status;
}

class DbusTransportFraming : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Transport = m_Bus.Take();
        m_Bus.Write(kAccepting);
        ASSERT_EQ(m_Transport.Authenticate(2000), STATUS_SUCCESS);
        m_Bus.ReadAvailable();
    }
    FakeBus m_Bus;
    DbusTransport m_Transport;
};

TEST_F(DbusTransportFraming, RefusedHeadsCloseTheStream)
{
    Bytes valid = Marshalled(7, "After");
    struct Case {
        const char *m_Name;
        Bytes m_Head;
        NTSTATUS m_Status;
    } cases[] = {
        {"200 MiB body", Header('l', 1, 200u << 20, 0), STATUS_INVALID_BUFFER_SIZE},
        {"huge field array", Header('B', 1, 0, 0x7FFFFFFF), STATUS_INVALID_BUFFER_SIZE},
        {"garbage head", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
         STATUS_INVALID_LOCAL_PORT},
        {"version 2",
         [] {
             Bytes b = Header('l', 1, 0, 0);
             b[3] = 2;
             return b;
         }(),
         STATUS_INVALID_LOCAL_PORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m_Name);
        FakeBus bus;
        DbusTransport transport = bus.Take();
        bus.Write(kAccepting);
        ASSERT_EQ(transport.Authenticate(2000), STATUS_SUCCESS);
        bus.Write(c.m_Head);
        bus.Write(valid);
        DbusMessageResult got = transport.ReceiveMessage(2000);
        EXPECT_EQ(got.m_Status, c.m_Status);
        EXPECT_EQ(transport.GetState(), DbusTransportClosed);
        EXPECT_EQ(transport.BufferedBytes(), 0u);
        EXPECT_EQ(transport.ReceiveMessage(100).m_Status, STATUS_LOCK_NOT_INITIALIZED);
    }
}

TEST_F(DbusTransportFraming, ABodyThatDoesNotParseClosesTheStream)
{
    Bytes broken = Marshalled(3, "Broken");
    broken.back() = 0xFF; // the string's terminating NUL
    m_Bus.Write(broken);
    EXPECT_LT(m_Transport.ReceiveMessage(2000).m_Status, 0);
    EXPECT_EQ(m_Transport.GetState(), DbusTransportClosed);
}

// A method call whose body is an array of count copies of element (each
// aligned), little-endian, written byte by byte.
Bytes ArrayCall(ULONG serial, const char *signature, const Bytes &element, size_t alignment, size_t count)
{
    auto align = [](Bytes &b, size_t a) { b.resize((b.size() + a - 1) / a * a, 0); };
    auto put32 = [&](Bytes &b, ULONG v) {
        align(b, 4);
        b.insert(b.end(), {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)});
    };
    Bytes body;
    put32(body, 0);
    align(body, alignment);
    const size_t start = body.size();
    for (size_t i = 0; i < count; ++i) {
        align(body, alignment);
        body.insert(body.end(), element.begin(), element.end());
    }
    const ULONG length = ULONG(body.size() - start);
    memcpy(body.data(), &length, 4);
    Bytes fields = {1, 1, 'o', 0};
    put32(fields, 2);
    fields.insert(fields.end(), {'/', 'a', 0});
    align(fields, 8);
    fields.insert(fields.end(), {3, 1, 's', 0});
    put32(fields, 1);
    fields.insert(fields.end(), {'M', 0});
    align(fields, 8);
    fields.insert(fields.end(), {8, 1, 'g', 0, UCHAR(strlen(signature))});
    fields.insert(fields.end(), signature, signature + strlen(signature));
    fields.push_back(0);
    Bytes wire = Header('l', 1, ULONG(body.size()), ULONG(fields.size()));
    memcpy(&wire[8], &serial, 4);
    wire.insert(wire.end(), fields.begin(), fields.end());
    align(wire, 8);
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
}

// The bus relays messages that the parser's bounds refuse: such a message
// is skipped with its status, and the stream goes on with the next one.
TEST_F(DbusTransportFraming, AMessagePastTheParsersBoundsIsSkippedAndTheStreamGoesOn)
{
    struct Case {
        const char *m_Name;
        Bytes m_Message;
        NTSTATUS m_Status;
    };
    const Case cases[] = {
        {"480,000 empty byte arrays", ArrayCall(5, "aay", {0, 0, 0, 0}, 4, 480000), STATUS_QUOTA_EXCEEDED},
        {"500,001 empty strings", ArrayCall(6, "as", {0, 0, 0, 0, 0}, 4, 500001), STATUS_JSON_ARRAY_LIMIT},
    };
    Bytes after = Marshalled(7, "After");
    qv::testing::TraceCapture trace;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m_Name);
        Bytes both = c.m_Message;
        both.insert(both.end(), after.begin(), after.end());
        // More than the socket holds: written beside the reads.
        std::thread writer([&] {
            for (size_t at = 0; at < both.size();) {
                ssize_t sent = send(m_Bus.m_Peer, both.data() + at, both.size() - at, MSG_NOSIGNAL);
                if (sent <= 0) {
                    return;
                }
                at += size_t(sent);
            }
        });
        DbusMessageResult skipped = m_Transport.ReceiveMessage(20000);
        EXPECT_EQ(skipped.m_Status, c.m_Status);
        EXPECT_EQ(m_Transport.GetState(), DbusTransportAuthenticated);
        DbusMessageResult next = m_Transport.ReceiveMessage(20000);
        writer.join();
        ASSERT_EQ(next.m_Status, STATUS_SUCCESS);
        EXPECT_EQ(next.m_Message.GetSerial(), 7u);
        EXPECT_EQ(m_Transport.BufferedBytes(), 0u);
    }
    EXPECT_NE(trace.Text().find("Skipped a D-Bus message of"), std::string::npos);
}

TEST_F(DbusTransportFraming, OneBytePerPollStillGivesTheMessage)
{
    Bytes message = Marshalled(9, "Trickled");
    std::thread writer = m_Bus.Trickle(message);
    DbusMessageResult got = m_Transport.ReceiveMessage(10000);
    writer.join();
    ASSERT_EQ(got.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(got.m_Message.GetSerial(), 9u);
    EXPECT_EQ(m_Transport.BufferedBytes(), 0u);
}

TEST_F(DbusTransportFraming, TwoMessagesInOneReadAndAPartialOne)
{
    Bytes first = Marshalled(1, "First");
    Bytes second = Marshalled(2, "Second");
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    Bytes third = Marshalled(3, "Third");
    both.insert(both.end(), third.begin(), third.begin() + 20);
    m_Bus.Write(both);

    DbusMessageResult one = m_Transport.ReceiveMessage(2000);
    ASSERT_EQ(one.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(one.m_Message.GetSerial(), 1u);
    m_Bus.CloseBus(); // the second must come from the buffer
    DbusMessageResult two = m_Transport.ReceiveMessage(2000);
    ASSERT_EQ(two.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(two.m_Message.GetSerial(), 2u);
    EXPECT_EQ(m_Transport.BufferedBytes(), 20u);
    EXPECT_EQ(m_Transport.ReceiveMessage(2000).m_Status, STATUS_REMOTE_DISCONNECT);
}

TEST_F(DbusTransportFraming, APartialMessageWaitsForTheRest)
{
    Bytes message = Marshalled(4, "Split");
    m_Bus.Write(Bytes(message.begin(), message.begin() + 30));
    EXPECT_EQ(m_Transport.ReceiveMessage(50).m_Status, STATUS_TIMEOUT);
    EXPECT_EQ(m_Transport.BufferedBytes(), 30u);
    m_Bus.Write(Bytes(message.begin() + 30, message.end()));
    DbusMessageResult got = m_Transport.ReceiveMessage(2000);
    ASSERT_EQ(got.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(got.m_Message.GetSerial(), 4u);
}

TEST_F(DbusTransportFraming, PassedDescriptorsAreClosed)
{
    size_t before = OpenDescriptorCount();
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    Bytes message = Marshalled(5, "WithFds");
    m_Bus.SendDescriptors(message, {pipes[0], pipes[1], pipes[0]});
    close(pipes[0]);
    close(pipes[1]);
    DbusMessageResult got = m_Transport.ReceiveMessage(2000);
    ASSERT_EQ(got.m_Status, STATUS_SUCCESS);
    EXPECT_EQ(got.m_Message.GetSerial(), 5u);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(DbusTransportFraming, SendsLittleEndianAndRefusesOutsideItsState)
{
    DbusMessageResult built = DbusMessage::BuildMethodCall(0, 11, "/a", "b.c", "b.c.D", "M");
    ASSERT_EQ(built.m_Message.SetEmptyBody(), STATUS_SUCCESS);
    ASSERT_EQ(m_Transport.SendMessage(built.m_Message, 1000), STATUS_SUCCESS);
    std::string sent = m_Bus.ReadAvailable();
    ASSERT_GE(sent.size(), 16u);
    EXPECT_EQ(sent[0], 'l');
    m_Bus.CloseBus();
    EXPECT_EQ(m_Transport.ReceiveMessage(1000).m_Status, STATUS_REMOTE_DISCONNECT);
    m_Transport.Close();
    EXPECT_EQ(m_Transport.SendMessage(built.m_Message, 100), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(m_Transport.ReceiveMessage(100).m_Status, STATUS_LOCK_NOT_INITIALIZED);

    FakeBus fresh;
    DbusTransport unauthenticated = fresh.Take();
    EXPECT_EQ(unauthenticated.SendMessage(built.m_Message, 100), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(unauthenticated.ReceiveMessage(100).m_Status, STATUS_LOCK_NOT_INITIALIZED);
}

TEST(DbusFrameLength, FixedHeaderGivesTheLength)
{
    ULONG64 length = 0;
    Bytes m = Marshalled(1, "X");
    ASSERT_EQ(DbusFrameLength(m.data(), m.size(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, m.size());
    EXPECT_EQ(DbusFrameLength(m.data(), 15, &length), STATUS_NO_DATA_DETECTED);
    Bytes big = Header('B', 4, 0, 0);
    ULONG body = __builtin_bswap32(0x100);
    memcpy(&big[4], &body, 4);
    ASSERT_EQ(DbusFrameLength(big.data(), big.size(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 16u + 0x100u);
}

} // namespace
