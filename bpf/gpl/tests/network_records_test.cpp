// As root, on this kernel: the network family of the syscall dispatchers
// writes the records their decoders expect. The real object is loaded once
// per suite with one ring, the two dispatchers are attached, and each case
// makes real loopback traffic (or netlink requests in a network namespace of
// its own) and checks the raw bytes of the records it finds by UPID and
// content.

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpf/gpl/tests/records_object.h"

namespace {

using namespace qv::bpf_records;

// The object with one ring, every record kept, and the network programs as
// the sensor runs them.
class NetworkObject : public ProcessObject {
public:
    // autoload: programs loaded beside the autoloaded ones (the TLS
    // uprobes, which the sensor loads on demand).
    bool Load(std::string &error, const std::vector<std::string> &autoload = {})
    {
        SarnelObjectOptions options;
        options.autoload = autoload;
        return ProcessObject::Load(std::move(options), error) && StartNetwork(error);
    }

    int SurfaceContextFd() { return bpf_map__fd(Record().maps.surface_context_map); }
};

// A NET_* record taken apart: the fixed part, the tuple in host order and
// the data TLV.
struct NetRecord {
    sarnel_msg_network_t msg{};
    uint16_t tupleType = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
    Bytes saddr;
    Bytes daddr;
    std::optional<std::string> data;
};

NetRecord Parse(const Bytes &record)
{
    NetRecord r;
    r.msg = As<sarnel_msg_network_t>(record);
    std::vector<Tlv> tlvs = ReadTrailingTlvs(record, sizeof(sarnel_msg_network_t), r.msg.tlv_size);
    if (tlvs.empty()) {
        return r;
    }
    r.tupleType = tlvs[0].type;
    const std::string &tuple = tlvs[0].value;
    if (r.tupleType == TLV_NET_TUPLE_V4 && tuple.size() == sizeof(connection_tuple_v4_t)) {
        connection_tuple_v4_t v4{};
        memcpy(&v4, tuple.data(), sizeof(v4));
        r.sport = ntohs(v4.sport);
        r.dport = ntohs(v4.dport);
        r.saddr.assign(tuple.begin() + 4, tuple.begin() + 8);
        r.daddr.assign(tuple.begin() + 8, tuple.begin() + 12);
    } else if (r.tupleType == TLV_NET_TUPLE_V6 && tuple.size() == sizeof(connection_tuple_v6_t)) {
        connection_tuple_v6_t v6{};
        memcpy(&v6, tuple.data(), sizeof(v6));
        r.sport = ntohs(v6.sport);
        r.dport = ntohs(v6.dport);
        r.saddr.assign(v6.saddr, v6.saddr + 16);
        r.daddr.assign(v6.daddr, v6.daddr + 16);
    } else {
        EXPECT_EQ(r.tupleType, TLV_NET_TUPLE_ANON);
        EXPECT_TRUE(tuple.empty());
    }
    if (tlvs.size() > 1) {
        EXPECT_EQ(tlvs[1].type, TLV_NET_DATA);
        r.data = tlvs[1].value;
    }
    EXPECT_LE(tlvs.size(), 2u);
    return r;
}

struct Family {
    const char *name;
    int af;
    const char *loopback;
    uint16_t tupleType;
};

const Family kFamilies[] = {{"IPv4", AF_INET, "127.0.0.1", TLV_NET_TUPLE_V4},
                            {"IPv6", AF_INET6, "::1", TLV_NET_TUPLE_V6}};

// A loopback address of the family with a port.
sockaddr_storage Address(const Family &family, uint16_t port, socklen_t *len)
{
    sockaddr_storage address{};
    if (family.af == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, family.loopback, &in->sin_addr);
        *len = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, family.loopback, &in6->sin6_addr);
        *len = sizeof(sockaddr_in6);
    }
    return address;
}

Bytes LoopbackBytes(const Family &family)
{
    Bytes bytes(family.af == AF_INET ? 4 : 16);
    inet_pton(family.af, family.loopback, bytes.data());
    return bytes;
}

uint16_t LocalPort(int fd)
{
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

// A listening TCP socket on the family's loopback, port chosen by the
// kernel (or the one given).
int Listener(const Family &family, uint16_t port = 0)
{
    const int fd = socket(family.af, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    socklen_t len = 0;
    sockaddr_storage address = Address(family, port, &len);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected client and the server's accepted end.
struct Connection {
    int client = -1;
    int server = -1;
    ~Connection()
    {
        for (int fd : {client, server}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

bool Connect(const Family &family, int listener, Connection &c)
{
    c.client = socket(family.af, SOCK_STREAM, 0);
    socklen_t len = 0;
    sockaddr_storage address = Address(family, LocalPort(listener), &len);
    if (connect(c.client, reinterpret_cast<sockaddr *>(&address), len) != 0) {
        return false;
    }
    c.server = accept(listener, nullptr, nullptr);
    return c.server >= 0;
}

class NetworkRecordsKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        std::string skip, failure;
        s_Suite.Start(
            [this](NetworkObject &object, std::string &reason, std::string &) { object.Load(reason, Autoload()); },
            skip, failure);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        // The monitored ports and extraction flags a case configured.
        ASSERT_TRUE(ProcessObject::ClearMap(m_Object.Record().maps.surface_context_map));
        m_Upid = WaitForOwnUpid();
        ASSERT_NE(m_Upid, 0u) << "the programs gave the test process no UPID";
    }

    // The dispatchers give a process that started before them its UPID on
    // its first watched call.
    uint64_t WaitForOwnUpid()
    {
        socklen_t len = 0;
        sockaddr_storage discard = Address(kFamilies[0], 9, &len);
        for (int i = 0; i < 100; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&discard), len);
            close(fd);
            if (uint64_t upid = m_Object.UpidOf(getpid())) {
                return upid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // Our own NET_* records of kind for which match holds.
    std::vector<NetRecord> Net(uint32_t kind, const std::function<bool(const NetRecord &)> &match, size_t count = 1,
                               std::chrono::milliseconds wait = kRecordWait)
    {
        std::vector<NetRecord> out;
        for (const Bytes &record : m_Object.WaitFor(
                 kind,
                 [&](const Bytes &r) {
                     return r.size() >= sizeof(sarnel_msg_network_t) && As<sarnel_msg_network_t>(r).upid == m_Upid &&
                            match(Parse(r));
                 },
                 count, wait)) {
            out.push_back(Parse(record));
        }
        return out;
    }

    std::vector<NetRecord> DataWith(const std::string &payload, std::chrono::milliseconds wait = kRecordWait,
                                    size_t count = 1)
    {
        return Net(
            SARNEL_MSG_NET_DATA,
            [&](const NetRecord &r) { return r.data && r.data->find(payload) != std::string::npos; }, count, wait);
    }

    virtual std::vector<std::string> Autoload() { return {}; }

    static void TearDownTestSuite() { s_Suite.Free(); }

    // Shared by the suites of this fixture and those derived from it, one
    // suite at a time.
    static inline SuiteObject<NetworkObject> s_Suite;
    NetworkObject &m_Object = s_Suite.Get();
    uint64_t m_Upid = 0;
};

TEST_F(NetworkRecordsKernelTest, TcpListenerClientAndRefusedConnectGiveBindListenConnectAndAcceptTuples)
{
    for (const Family &family : kFamilies) {
        SCOPED_TRACE(family.name);
        const int listener = Listener(family);
        if (listener < 0) {
            ADD_FAILURE() << "no listener on " << family.loopback;
            continue;
        }
        const uint16_t port = LocalPort(listener);
        Connection c;
        ASSERT_TRUE(Connect(family, listener, c));
        const uint16_t clientPort = LocalPort(c.client);
        const Bytes loopback = LoopbackBytes(family);
        const auto isTcp = [&](const NetRecord &r) {
            return r.msg.family == family.af && r.msg.protocol == IPPROTO_TCP && r.msg.sock_type == SOCK_STREAM &&
                   r.tupleType == family.tupleType;
        };

        EXPECT_EQ(Net(SARNEL_MSG_NET_BIND, [&](const NetRecord &r) { return isTcp(r) && r.sport == port; }).size(), 1u);
        std::vector<NetRecord> listens =
            Net(SARNEL_MSG_NET_LISTEN, [&](const NetRecord &r) { return isTcp(r) && r.sport == port; });
        ASSERT_EQ(listens.size(), 1u);
        EXPECT_EQ(listens[0].saddr, loopback);

        std::vector<NetRecord> connects = Net(SARNEL_MSG_NET_CONNECT, [&](const NetRecord &r) {
            return isTcp(r) && r.dport == port && r.sport == clientPort;
        });
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].msg.connect.tcp_retcode, 0);
        EXPECT_EQ(connects[0].saddr, loopback);
        EXPECT_EQ(connects[0].daddr, loopback);
        EXPECT_EQ(connects[0].msg.flags, 0);

        std::vector<NetRecord> accepts = Net(SARNEL_MSG_NET_ACCEPT, [&](const NetRecord &r) {
            return isTcp(r) && r.sport == port && r.dport == clientPort;
        });
        ASSERT_EQ(accepts.size(), 1u);
        EXPECT_EQ(accepts[0].daddr, loopback);

        // A closed port: the listener's port once it is gone.
        close(listener);
        const int refused = socket(family.af, SOCK_STREAM, 0);
        socklen_t len = 0;
        sockaddr_storage address = Address(family, port, &len);
        ASSERT_NE(connect(refused, reinterpret_cast<sockaddr *>(&address), len), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        close(refused);
        std::vector<NetRecord> refusals = Net(SARNEL_MSG_NET_CONNECT, [&](const NetRecord &r) {
            return isTcp(r) && r.dport == port && r.msg.connect.tcp_retcode == -ECONNREFUSED;
        });
        ASSERT_EQ(refusals.size(), 1u) << "the peer comes from the call's address once the socket forgot it";
        EXPECT_EQ(refusals[0].daddr, loopback);
    }
}

TEST_F(NetworkRecordsKernelTest, UdpAndNonBlockingConnectsCarryTheirProtocolAndResult)
{
    for (const Family &family : kFamilies) {
        SCOPED_TRACE(family.name);
        // UDP: the port need not listen.
        const int udp = socket(family.af, SOCK_DGRAM, 0);
        socklen_t len = 0;
        sockaddr_storage address = Address(family, 9, &len);
        ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr *>(&address), len), 0);
        const uint16_t udpPort = LocalPort(udp);
        close(udp);
        std::vector<NetRecord> udpConnects = Net(SARNEL_MSG_NET_CONNECT, [&](const NetRecord &r) {
            return r.msg.family == family.af && r.msg.protocol == IPPROTO_UDP && r.dport == 9 && r.sport == udpPort;
        });
        ASSERT_EQ(udpConnects.size(), 1u);
        EXPECT_EQ(udpConnects[0].msg.connect.tcp_retcode, 0);
        EXPECT_EQ(udpConnects[0].msg.sock_type, SOCK_DGRAM);

        // Non-blocking TCP: in progress.
        const int listener = Listener(family);
        ASSERT_GE(listener, 0);
        const int client = socket(family.af, SOCK_STREAM | SOCK_NONBLOCK, 0);
        address = Address(family, LocalPort(listener), &len);
        const int result = connect(client, reinterpret_cast<sockaddr *>(&address), len);
        const int expected = result == 0 ? 0 : -errno;
        std::vector<NetRecord> connects = Net(SARNEL_MSG_NET_CONNECT, [&](const NetRecord &r) {
            return r.msg.family == family.af && r.msg.protocol == IPPROTO_TCP && r.dport == LocalPort(listener) &&
                   r.sport == LocalPort(client);
        });
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_TRUE(expected == 0 || expected == -EINPROGRESS) << expected;
        EXPECT_EQ(connects[0].msg.connect.tcp_retcode, expected);
        close(client);
        close(listener);
    }
}

// The application chosen by content: HTTP request and response, a TLS
// ClientHello, on TCP over both families, through write/read, send/recv
// and sendmsg/recvmsg; data that is none of them gives no record.
TEST_F(NetworkRecordsKernelTest, TcpDataIsReportedByContentWithItsDirectionAndBound)
{
    const auto clientHello = [](const std::string &marker) {
        std::string hello("\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03", 11);
        hello += marker;
        hello.resize(0x45, 'h');
        return hello;
    };
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> payload;
        uint8_t app;
        size_t captured; // 0: all of it
    } cases[] = {
        {"request", [](const std::string &m) { return "GET /" + m + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; },
         NET_APP_PROTO_HTTP_REQ, 0},
        {"response", [](const std::string &m) { return "HTTP/1.1 200 OK\r\nX-Marker: " + m + "\r\n\r\n"; },
         NET_APP_PROTO_HTTP_RESP, 0},
        {"client hello", clientHello, NET_APP_PROTO_TLS, 0},
        {"long request", [](const std::string &m) { return "POST /" + m + " HTTP/1.1\r\n" + std::string(6000, 'a'); },
         NET_APP_PROTO_HTTP_REQ, 4096},
    };
    enum class Via { ReadWrite, SendRecv, Msg };
    for (const Family &family : kFamilies) {
        for (const Case &c : cases) {
            for (Via via : {Via::ReadWrite, Via::SendRecv, Via::Msg}) {
                SCOPED_TRACE(std::string(family.name) + " " + c.name + " via " + std::to_string(static_cast<int>(via)));
                const std::string marker = Marker();
                const std::string payload = c.payload(marker);
                const int listener = Listener(family);
                ASSERT_GE(listener, 0);
                Connection conn;
                ASSERT_TRUE(Connect(family, listener, conn));
                const uint16_t serverPort = LocalPort(listener);
                close(listener);
                std::string got(payload.size(), '\0');
                size_t received = 0;
                if (via == Via::ReadWrite) {
                    ASSERT_EQ(write(conn.client, payload.data(), payload.size()), (ssize_t)payload.size());
                } else if (via == Via::SendRecv) {
                    ASSERT_EQ(send(conn.client, payload.data(), payload.size(), 0), (ssize_t)payload.size());
                } else {
                    iovec iov{const_cast<char *>(payload.data()), payload.size()};
                    msghdr msg{};
                    msg.msg_iov = &iov;
                    msg.msg_iovlen = 1;
                    ASSERT_EQ(sendmsg(conn.client, &msg, 0), (ssize_t)payload.size());
                }
                // Read the whole payload in one call where the socket has it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                while (received < got.size()) {
                    ssize_t n = 0;
                    if (via == Via::ReadWrite) {
                        n = read(conn.server, got.data() + received, got.size() - received);
                    } else if (via == Via::SendRecv) {
                        n = recv(conn.server, got.data() + received, got.size() - received, 0);
                    } else {
                        iovec iov{got.data() + received, got.size() - received};
                        msghdr msg{};
                        msg.msg_iov = &iov;
                        msg.msg_iovlen = 1;
                        n = recvmsg(conn.server, &msg, 0);
                    }
                    ASSERT_GT(n, 0);
                    received += static_cast<size_t>(n);
                }
                ASSERT_EQ(got, payload);

                const size_t captured = c.captured ? c.captured : payload.size();
                const std::string expected = payload.substr(0, captured);
                std::vector<NetRecord> records = Net(
                    SARNEL_MSG_NET_DATA,
                    [&](const NetRecord &r) {
                        return r.data &&
                               r.data->substr(0, std::min(r.data->size(), expected.size())) ==
                                   expected.substr(0, std::min(r.data->size(), expected.size())) &&
                               r.data->find(marker) != std::string::npos;
                    },
                    2);
                ASSERT_EQ(records.size(), 2u) << "one record per side";
                for (const NetRecord &r : records) {
                    const bool outbound = r.msg.data.direction == CONN_DIR_OUTBOUND;
                    EXPECT_EQ(r.msg.data.app, c.app);
                    EXPECT_EQ(r.tupleType, family.tupleType);
                    EXPECT_EQ(r.msg.protocol, IPPROTO_TCP);
                    EXPECT_EQ(outbound ? r.dport : r.sport, serverPort);
                    EXPECT_TRUE(r.msg.data.direction == CONN_DIR_OUTBOUND || r.msg.data.direction == CONN_DIR_INBOUND);
                    if (outbound) {
                        EXPECT_EQ(*r.data, expected) << "the sent bytes, bounded";
                    } else {
                        EXPECT_EQ(*r.data, expected.substr(0, r.data->size()));
                    }
                }
                EXPECT_NE(records[0].msg.data.direction, records[1].msg.data.direction);
            }
        }
    }

    // Plain bytes on a port no protocol is known for: nothing.
    const std::string marker = Marker();
    const int listener = Listener(kFamilies[0]);
    Connection conn;
    ASSERT_TRUE(Connect(kFamilies[0], listener, conn));
    close(listener);
    const std::string plain = "plain " + marker;
    ASSERT_EQ(write(conn.client, plain.data(), plain.size()), (ssize_t)plain.size());
    EXPECT_TRUE(DataWith(plain, std::chrono::milliseconds(300)).empty());
}

// Well-known server ports pick the command protocols (either side's port).
TEST_F(NetworkRecordsKernelTest, CommandProtocolsAreChosenByTheServerPort)
{
    struct Case {
        uint16_t port;
        uint8_t app;
        const char *command;
    } cases[] = {{21, NET_APP_PROTO_FTP, "USER anonymous\r\n"},
                 {25, NET_APP_PROTO_SMTP, "EHLO localhost\r\n"},
                 {587, NET_APP_PROTO_SMTP, "EHLO localhost\r\n"},
                 {110, NET_APP_PROTO_POP3, "USER someone\r\n"},
                 {143, NET_APP_PROTO_IMAP, "a1 CAPABILITY\r\n"}};
    int tried = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        const int listener = Listener(kFamilies[0], c.port);
        if (listener < 0) {
            continue; // the port is taken on this host
        }
        ++tried;
        Connection conn;
        ASSERT_TRUE(Connect(kFamilies[0], listener, conn));
        close(listener);
        const std::string line = std::string(c.command) + Marker();
        ASSERT_EQ(send(conn.client, line.data(), line.size(), 0), (ssize_t)line.size());
        std::vector<NetRecord> records = DataWith(line);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].msg.data.app, c.app);
        EXPECT_EQ(records[0].dport, c.port);
        EXPECT_EQ(*records[0].data, line);
    }
    if (tried == 0) {
        GTEST_SKIP() << "every well-known port is taken on this host";
    }
}

// A DNS query to a fake server on 127.0.0.1:53 and its answer, over an
// unconnected socket: the peer comes from the call's address.
TEST_F(NetworkRecordsKernelTest, DnsOnPort53IsReportedBothWaysWithThePeerOfTheCall)
{
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t len = 0;
    sockaddr_storage serverAddress = Address(kFamilies[0], 53, &len);
    if (bind(server, reinterpret_cast<sockaddr *>(&serverAddress), len) != 0) {
        close(server);
        GTEST_SKIP() << "127.0.0.1:53 is taken on this host";
    }
    const std::string name = Marker();
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    query += static_cast<char>(name.size());
    query += name;
    query += std::string("\x04test\x00\x00\x01\x00\x01", 10);

    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&serverAddress), len),
              (ssize_t)query.size());
    char buffer[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(server, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    ASSERT_EQ(n, (ssize_t)query.size());
    std::string answer = query;
    answer[2] = '\x81';
    answer[3] = '\x80';
    answer[7] = '\x01';
    answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07", 16);
    ASSERT_EQ(sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen),
              (ssize_t)answer.size());
    // recv() without an address on an unconnected socket names no peer,
    // so the answer could not be told from other datagrams: a resolver
    // asks for the source.
    fromLen = sizeof(from);
    ASSERT_EQ(recvfrom(client, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLen),
              (ssize_t)answer.size());
    const uint16_t clientPort = LocalPort(client);
    close(client);
    close(server);

    std::vector<NetRecord> queries = DataWith(name, kRecordWait, 4);
    ASSERT_EQ(queries.size(), 4u) << "query sent and received, answer sent and received";
    int sawQuery = 0, sawAnswer = 0;
    for (const NetRecord &r : queries) {
        EXPECT_EQ(r.msg.data.app, NET_APP_PROTO_DNS);
        EXPECT_EQ(r.msg.protocol, IPPROTO_UDP);
        EXPECT_EQ(r.tupleType, TLV_NET_TUPLE_V4);
        const bool atClient = r.sport == clientPort;
        EXPECT_EQ(atClient ? r.dport : r.sport, 53) << "the server's port on both sides";
        EXPECT_EQ(atClient ? r.sport : r.dport, clientPort);
        sawQuery += *r.data == query;
        sawAnswer += *r.data == answer;
    }
    EXPECT_EQ(sawQuery, 2);
    EXPECT_EQ(sawAnswer, 2);
}

// A raw ICMP socket: CREATE_SOCKET, and the echo request as ICMP data with
// its type and header size (the received copies carry the IP header).
TEST_F(NetworkRecordsKernelTest, RawIcmpEchoGivesCreateSocketAndIcmpData)
{
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(raw, 0) << strerror(errno);
    std::vector<Bytes> created = m_Object.WaitFor(SARNEL_MSG_CREATE_SOCKET, [&](const Bytes &r) {
        const auto msg = As<sarnel_msg_create_socket_t>(r);
        return msg.upid == m_Upid && msg.family == AF_INET && msg.sock_type == SOCK_RAW;
    });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), sizeof(sarnel_msg_create_socket_t));
    EXPECT_EQ(As<sarnel_msg_create_socket_t>(created[0]).protocol, IPPROTO_ICMP);

    const std::string marker = Marker();
    std::string echo(8, '\0');
    echo[0] = ICMP_ECHO;
    echo += marker;
    socklen_t len = 0;
    sockaddr_storage to = Address(kFamilies[0], 0, &len);
    ASSERT_EQ(sendto(raw, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr *>(&to), len), (ssize_t)echo.size());
    pollfd ready{raw, POLLIN, 0};
    for (int i = 0; i < 2 && poll(&ready, 1, 1000) == 1; ++i) {
        char buffer[256];
        recv(raw, buffer, sizeof(buffer), 0);
    }
    close(raw);

    std::vector<NetRecord> data = DataWith(marker, kRecordWait, 2);
    ASSERT_GE(data.size(), 2u);
    bool sawSent = false, sawReceived = false;
    for (const NetRecord &r : data) {
        EXPECT_EQ(r.msg.data.app, NET_APP_PROTO_ICMP);
        EXPECT_EQ(r.msg.protocol, IPPROTO_ICMP);
        EXPECT_EQ(r.msg.sock_type, SOCK_RAW);
        if (r.msg.data.direction == CONN_DIR_OUTBOUND) {
            sawSent = true;
            EXPECT_EQ(*r.data, echo);
            EXPECT_EQ(r.msg.data.icmp.type, ICMP_ECHO);
            EXPECT_EQ(r.msg.data.icmp.hdr_size, 8u);
        } else {
            sawReceived = true;
            EXPECT_EQ(r.msg.data.icmp.hdr_size, 20u + 8u) << "IP header then ICMP header";
            EXPECT_TRUE(r.msg.data.icmp.type == ICMP_ECHO || r.msg.data.icmp.type == ICMP_ECHOREPLY);
            EXPECT_LE(r.msg.data.icmp.hdr_size, r.data->size());
        }
    }
    EXPECT_TRUE(sawSent && sawReceived);
}

TEST_F(NetworkRecordsKernelTest, CreateSocketOnlyForRawAndConnectorNetlinkSockets)
{
    struct Case {
        int family, type, protocol;
        bool reported;
    } cases[] = {{AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR, true},
                 {AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, true},
                 {AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, true},
                 {AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE, false},
                 {AF_INET, SOCK_DGRAM, 0, false},
                 {AF_UNIX, SOCK_STREAM, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.type) + "/" + std::to_string(c.protocol));
        const int fd = socket(c.family, c.type, c.protocol);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        const auto match = [&](const Bytes &r) {
            const auto msg = As<sarnel_msg_create_socket_t>(r);
            return msg.upid == m_Upid && msg.family == c.family && msg.sock_type == (c.type & 0xf) &&
                   msg.protocol == c.protocol;
        };
        EXPECT_EQ(
            m_Object
                .WaitFor(SARNEL_MSG_CREATE_SOCKET, match, 1, c.reported ? kRecordWait : std::chrono::milliseconds(300))
                .size(),
            c.reported ? 1u : 0u);
    }
}

// Runs body on a thread of its own in a new network namespace: netlink
// requests there change nothing outside.
void InNewNetns(const std::function<void()> &body, bool *entered)
{
    std::thread thread([&] {
        *entered = unshare(CLONE_NEWNET) == 0;
        if (*entered) {
            body();
        }
    });
    thread.join();
}

// One route request: header, rtmsg and the attributes given.
Bytes RouteRequest(uint16_t type, const std::vector<std::pair<uint16_t, Bytes>> &attributes)
{
    Bytes message(NLMSG_LENGTH(sizeof(rtmsg)));
    for (const auto &[kind, value] : attributes) {
        rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(value.size())), kind};
        const size_t at = message.size();
        message.resize(at + RTA_SPACE(value.size()));
        memcpy(message.data() + at, &attribute, sizeof(attribute));
        memcpy(message.data() + at + sizeof(attribute), value.data(), value.size());
    }
    nlmsghdr header{static_cast<__u32>(message.size()), type,
                    static_cast<__u16>(NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0)), 1, 0};
    memcpy(message.data(), &header, sizeof(header));
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_dst_len = 24;
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_protocol = RTPROT_BOOT;
    route.rtm_scope = RT_SCOPE_UNIVERSE;
    route.rtm_type = RTN_UNICAST;
    memcpy(message.data() + NLMSG_HDRLEN, &route, sizeof(route));
    return message;
}

Bytes U32(uint32_t value)
{
    return Bytes(reinterpret_cast<unsigned char *>(&value), reinterpret_cast<unsigned char *>(&value) + 4);
}

TEST_F(NetworkRecordsKernelTest, RouteNetlinkRequestsGiveNetlinkSendWithTheRouteBytes)
{
    std::random_device random;
    const uint32_t destination = htonl(0xC6330000u | (random() & 0xff) << 8); // 198.51.x.0/24
    const Bytes added = RouteRequest(
        RTM_NEWROUTE, {{RTA_DST, U32(destination)}, {RTA_GATEWAY, U32(htonl(0x7f000001))}, {RTA_OIF, U32(1)}});
    const Bytes deleted = RouteRequest(RTM_DELROUTE, {{RTA_DST, U32(destination)}, {RTA_OIF, U32(1)}});
    const Bytes oversize = RouteRequest(RTM_NEWROUTE, {{RTA_DST, U32(destination)}, {RTA_UNSPEC, Bytes(5000, 0)}});
    const uint64_t tooLargeBefore = m_Object.Errors(BPF_ERR_NETLINK_TOOLARGE);
    bool entered = false;
    InNewNetns(
        [&] {
            const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
            sockaddr_nl kernel{};
            kernel.nl_family = AF_NETLINK;
            // sendmsg for the route changes, sendto for the link dump and a
            // type that is not reported.
            for (const Bytes *request : {&added, &deleted, &oversize}) {
                iovec iov{const_cast<unsigned char *>(request->data()), request->size()};
                msghdr msg{};
                msg.msg_name = &kernel;
                msg.msg_namelen = sizeof(kernel);
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                EXPECT_EQ(sendmsg(fd, &msg, 0), (ssize_t)request->size());
            }
            struct {
                nlmsghdr header;
                ifinfomsg info;
            } dump{{sizeof(dump), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 2, 0}, {}};
            EXPECT_EQ(sendto(fd, &dump, sizeof(dump), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)),
                      (ssize_t)sizeof(dump));
            dump.header.nlmsg_type = RTM_NEWLINK;
            dump.header.nlmsg_flags = NLM_F_REQUEST;
            sendto(fd, &dump, sizeof(dump), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
            close(fd);
        },
        &entered);
    if (!entered) {
        GTEST_SKIP() << "no new network namespace: " << strerror(errno);
    }

    const auto ours = [&](uint16_t type) {
        return m_Object.WaitFor(
            SARNEL_MSG_NETLINK_SEND,
            [&, type](const Bytes &r) {
                const auto msg = As<sarnel_msg_netlink_t>(r);
                return msg.upid == m_Upid && msg.nlmsg_type == type;
            },
            type == RTM_NEWROUTE ? 2 : 1, type == RTM_NEWLINK ? std::chrono::milliseconds(300) : kRecordWait);
    };
    struct Case {
        const char *name;
        const Bytes *bytes;
        uint16_t type;
    } routes[] = {{"route added", &added, RTM_NEWROUTE}, {"route deleted", &deleted, RTM_DELROUTE}};
    for (const Case &c : routes) {
        SCOPED_TRACE(c.name);
        bool found = false;
        for (const Bytes &record : ours(c.type)) {
            const auto msg = As<sarnel_msg_netlink_t>(record);
            std::vector<Tlv> tlvs = ReadTrailingTlvs(record, sizeof(msg), msg.tlv_size);
            ASSERT_EQ(tlvs.size(), 1u);
            EXPECT_EQ(tlvs[0].type, TLV_NET_DATA);
            found |= tlvs[0].value == std::string(c.bytes->begin(), c.bytes->end());
        }
        EXPECT_TRUE(found) << "the request's bytes as sent";
    }
    // The oversize request: cut at 4096 bytes and counted.
    bool cut = false;
    for (const Bytes &record : ours(RTM_NEWROUTE)) {
        const auto msg = As<sarnel_msg_netlink_t>(record);
        std::vector<Tlv> tlvs = ReadTrailingTlvs(record, sizeof(msg), msg.tlv_size);
        cut |= tlvs.size() == 1 && tlvs[0].value == std::string(oversize.begin(), oversize.begin() + 4096);
    }
    EXPECT_TRUE(cut);
    EXPECT_GT(m_Object.Errors(BPF_ERR_NETLINK_TOOLARGE), tooLargeBefore);

    std::vector<Bytes> links = ours(RTM_GETLINK);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].size(), sizeof(sarnel_msg_netlink_t)) << "a link request carries no bytes";
    EXPECT_EQ(As<sarnel_msg_netlink_t>(links[0]).tlv_size, 0u);
    EXPECT_TRUE(ours(RTM_NEWLINK).empty()) << "only the four decoded types are sent";
}

TEST_F(NetworkRecordsKernelTest, AttachedClassicFilterGivesPktFilterAttachWithTheProgram)
{
    sock_filter code[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x7f000001, 0, 1),
                          BPF_STMT(BPF_RET | BPF_K, 0xffff), BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{4, code};
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)), 0);
    // A refused one (no instructions) is not reported.
    sock_fprog empty{0, code};
    EXPECT_NE(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &empty, sizeof(empty)), 0);
    close(fd);

    std::vector<Bytes> records = m_Object.WaitFor(
        SARNEL_MSG_PKT_FILTER_ATTACH,
        [&](const Bytes &r) { return As<sarnel_msg_pkt_filter_attach_t>(r).upid == m_Upid; }, 2,
        std::chrono::milliseconds(1000));
    ASSERT_EQ(records.size(), 1u);
    const auto msg = As<sarnel_msg_pkt_filter_attach_t>(records[0]);
    EXPECT_EQ(msg.user_reported_size, 4u);
    std::vector<Tlv> tlvs = ReadTrailingTlvs(records[0], sizeof(msg), msg.tlv_size);
    ASSERT_EQ(tlvs.size(), 1u);
    EXPECT_EQ(tlvs[0].type, TLV_NET_CBPF_FILTER);
    EXPECT_EQ(tlvs[0].value, std::string(reinterpret_cast<const char *>(code), sizeof(code)));
}

// D-Bus on a local stream socket: the message header picks the
// application; other bytes there give nothing.
TEST_F(NetworkRecordsKernelTest, DbusMessageOnUnixStreamGivesDataWithTheAnonymousTuple)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string marker = Marker();
    // Little-endian method call, version 1, body length, serial, then the
    // header fields (here only the marker as filler).
    std::string message("l\x01\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00", 12);
    message += std::string("\x10\x00\x00\x00", 4) + marker;
    ASSERT_EQ(write(pair[0], message.data(), message.size()), (ssize_t)message.size());
    const std::string other = "AUTH EXTERNAL " + marker;
    ASSERT_EQ(write(pair[0], other.data(), other.size()), (ssize_t)other.size());
    close(pair[0]);
    close(pair[1]);

    std::vector<NetRecord> records = DataWith(marker, std::chrono::milliseconds(1000), 2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg.family, AF_UNIX);
    EXPECT_EQ(records[0].msg.protocol, 0);
    EXPECT_EQ(records[0].tupleType, TLV_NET_TUPLE_ANON);
    EXPECT_EQ(records[0].msg.data.app, NET_APP_PROTO_DBUS);
    EXPECT_EQ(*records[0].data, message);
}

// Each record stays behind its feature byte.
TEST_F(NetworkRecordsKernelTest, FeaturesOffSilenceTheirRecords)
{
    features &f = m_Object.Features();
    f.net_enabled = 0;
    f.net_app_http_enabled = 0;
    f.net_netlink_enabled = 0;
    f.net_pkt_filter_attach_enabled = 0;
    const int listener = Listener(kFamilies[0]);
    ASSERT_GE(listener, 0);
    const uint16_t port = LocalPort(listener);
    Connection conn;
    ASSERT_TRUE(Connect(kFamilies[0], listener, conn));
    const std::string request = "GET /" + Marker() + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(conn.client, request.data(), request.size()), (ssize_t)request.size());
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    close(raw);
    close(listener);

    EXPECT_TRUE(Net(
                    SARNEL_MSG_NET_CONNECT, [&](const NetRecord &r) { return r.dport == port; }, 1,
                    std::chrono::milliseconds(300))
                    .empty());
    EXPECT_TRUE(DataWith(request, std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(m_Object
                    .WaitFor(
                        SARNEL_MSG_CREATE_SOCKET,
                        [&](const Bytes &r) { return As<sarnel_msg_create_socket_t>(r).upid == m_Upid; }, 1,
                        std::chrono::milliseconds(100))
                    .empty());
}

// Attack-surface extraction: with the "surface" feature on and a port in
// surface_context_map, an HTTP request received on that port gives one
// SURFACE_EXTRACTION record with the request line and the selected headers.
struct SurfaceRecord {
    sarnel_msg_surface_probe_t msg{};
    std::optional<std::string> start;
    std::optional<std::string> headers;
};

class SurfaceRecordsKernelTest : public NetworkRecordsKernelTest {
protected:
    void SetUp() override
    {
        NetworkRecordsKernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_Object.Features().surface_enabled = 1;
        m_Listener = Listener(kFamilies[0]);
        ASSERT_GE(m_Listener, 0);
        m_Port = LocalPort(m_Listener);
    }
    void TearDown() override
    {
        if (m_Listener >= 0) {
            close(m_Listener);
        }
    }
    void Configure(uint32_t flags, std::initializer_list<uint16_t> ports, uint32_t max = 500, uint32_t count = 0)
    {
        surface_context_t context{};
        context.num_requests_processed = count;
        context.max_requests_processed = max;
        context.extraction_flags = flags;
        size_t i = 0;
        for (uint16_t port : ports) {
            context.monitored_ports[i++] = port;
        }
        const uint32_t key = 0;
        ASSERT_EQ(bpf_map_update_elem(m_Object.SurfaceContextFd(), &key, &context, 0), 0) << strerror(errno);
    }
    surface_context_t Context()
    {
        surface_context_t context{};
        const uint32_t key = 0;
        EXPECT_EQ(bpf_map_lookup_elem(m_Object.SurfaceContextFd(), &key, &context), 0);
        return context;
    }
    enum class Via { Read, Recv, RecvMsg, PeekThenRead };
    // Sends payload to the listener's port and receives it in one call.
    void Exchange(const std::string &payload, Via via)
    {
        Connection conn;
        ASSERT_TRUE(Connect(kFamilies[0], m_Listener, conn));
        ASSERT_EQ(write(conn.client, payload.data(), payload.size()), (ssize_t)payload.size());
        pollfd ready{conn.server, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string got(payload.size() + 16, '\0');
        ssize_t n = 0;
        if (via == Via::Recv) {
            n = recv(conn.server, got.data(), got.size(), 0);
        } else if (via == Via::RecvMsg) {
            iovec iov{got.data(), got.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            n = recvmsg(conn.server, &msg, 0);
        } else {
            if (via == Via::PeekThenRead) {
                ASSERT_GT(recv(conn.server, got.data(), got.size(), MSG_PEEK), 0);
            }
            n = read(conn.server, got.data(), got.size());
        }
        ASSERT_EQ(n, (ssize_t)payload.size()) << "the request in one piece";
    }
    // Our records that hold marker; an empty marker: those that hold no
    // text at all.
    std::vector<SurfaceRecord> Seen(const std::string &marker, size_t count = 1,
                                    std::chrono::milliseconds wait = kRecordWait)
    {
        std::vector<SurfaceRecord> out;
        for (const Bytes &record : m_Object.WaitFor(
                 SARNEL_MSG_SURFACE_EXTRACTION,
                 [&](const Bytes &r) {
                     if (r.size() < sizeof(sarnel_msg_surface_probe_t) ||
                         As<sarnel_msg_surface_probe_t>(r).upid != m_Upid) {
                         return false;
                     }
                     if (marker.empty()) {
                         return r.size() == sizeof(sarnel_msg_surface_probe_t) + 4;
                     }
                     return std::string(r.begin(), r.end()).find(marker) != std::string::npos;
                 },
                 count, wait)) {
            SurfaceRecord parsed;
            parsed.msg = As<sarnel_msg_surface_probe_t>(record);
            for (const Tlv &tlv : ReadTrailingTlvs(record, sizeof(sarnel_msg_surface_probe_t), parsed.msg.tlv_size)) {
                if (tlv.type == TLV_HTTP_REQUEST_START_LINE) {
                    EXPECT_FALSE(parsed.headers) << "the request line comes first";
                    parsed.start = tlv.value;
                } else {
                    EXPECT_EQ(tlv.type, TLV_HTTP_HEADERS);
                    parsed.headers = tlv.value;
                }
            }
            out.push_back(parsed);
        }
        return out;
    }

    int m_Listener = -1;
    uint16_t m_Port = 0;
};

TEST_F(SurfaceRecordsKernelTest, RequestsOnMonitoredPortsGiveTheirLineAndSelectedHeaders)
{
    constexpr uint32_t kAll = SURFACE_EXTRACT_HTTP_REQUEST_START_LINE | SURFACE_EXTRACT_HTTP_HOST_HEADER |
                              SURFACE_EXTRACT_HTTP_FORWARDED_HEADER;
    struct Case {
        const char *name;
        uint32_t flags;
        Via via;
        std::function<std::string(const std::string &)> request;
        std::optional<std::string> start; // null: no request line TLV
        std::function<std::string(const std::string &)> headers;
    } cases[] = {
        {"all three, later headers and the body left out", kAll, Via::Read,
         [](const std::string &m) {
             return "GET /" + m + " HTTP/1.1\r\nHost: " + m +
                    ":8080\r\nHostile: no\r\nUser-Agent: t\r\n"
                    "X-Forwarded-For: 192.0.2.7\r\nForwarded: for=192.0.2.8\r\n\r\nHost: in-the-body\r\n";
         },
         "GET /{} HTTP/1.1\r\n",
         [](const std::string &m) {
             return "Host: " + m + ":8080\r\nX-Forwarded-For: 192.0.2.7\r\nForwarded: for=192.0.2.8\r\n";
         }},
        {"host only, names in any case", SURFACE_EXTRACT_HTTP_HOST_HEADER, Via::Recv,
         [](const std::string &m) {
             return "POST /" + m + " HTTP/1.0\r\nx-forwarded-for: a\r\nhOsT: " + m + "\r\n\r\n";
         },
         std::nullopt, [](const std::string &m) { return "hOsT: " + m + "\r\n"; }},
        {"forwarded only, bare line ends", SURFACE_EXTRACT_HTTP_FORWARDED_HEADER, Via::RecvMsg,
         [](const std::string &m) { return "PUT /" + m + " HTTP/1.1\nHost: h\nFORWARDED: by=" + m + "\n\n"; },
         std::nullopt, [](const std::string &m) { return "FORWARDED: by=" + m + "\n"; }},
        {"request line only", SURFACE_EXTRACT_HTTP_REQUEST_START_LINE, Via::PeekThenRead,
         [](const std::string &m) { return "DELETE /" + m + " HTTP/1.1\r\nHost: h\r\n\r\n"; },
         "DELETE /{} HTTP/1.1\r\n", [](const std::string &) { return std::string(); }},
        {"a request line past the searched bytes", kAll, Via::Read,
         [](const std::string &m) { return "GET /" + m + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n"; },
         std::nullopt, [](const std::string &) { return std::string(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.flags, {1, m_Port});
        const std::string marker = Marker();
        ASSERT_NO_FATAL_FAILURE(Exchange(c.request(marker), c.via));
        const bool text = c.start || !c.headers(marker).empty();
        const auto records = Seen(text ? marker : std::string(), 2, std::chrono::milliseconds(1000));
        ASSERT_EQ(records.size(), 1u) << "one record for the request";
        const SurfaceRecord &r = records[0];
        EXPECT_NE(r.msg.time_ns, 0u);
        if (c.start) {
            std::string start = *c.start;
            start.replace(start.find("{}"), 2, marker);
            EXPECT_EQ(r.start, start + std::string(1, '\0'));
        } else {
            EXPECT_FALSE(r.start);
        }
        EXPECT_EQ(r.headers, c.headers(marker));
        EXPECT_EQ(Context().num_requests_processed, 1u);
    }
}

TEST_F(SurfaceRecordsKernelTest, OtherPortsOtherDataAndTheMaximumGiveNothing)
{
    // Not monitored, not a request, then the maximum of two reached.
    Configure(7, {static_cast<uint16_t>(m_Port + 1)});
    const std::string other = Marker();
    ASSERT_NO_FATAL_FAILURE(Exchange("GET /" + other + " HTTP/1.1\r\n\r\n", Via::Read));
    Configure(7, {m_Port});
    const std::string plain = Marker();
    ASSERT_NO_FATAL_FAILURE(Exchange("HELLO " + plain + "\r\n\r\n", Via::Read));
    Configure(7, {m_Port}, 2);
    std::vector<std::string> markers;
    for (int i = 0; i < 3; ++i) {
        markers.push_back(Marker());
        ASSERT_NO_FATAL_FAILURE(Exchange("GET /" + markers.back() + " HTTP/1.1\r\n\r\n", Via::Recv));
    }
    EXPECT_EQ(Seen(markers[0]).size(), 1u);
    EXPECT_EQ(Seen(markers[1]).size(), 1u);
    EXPECT_TRUE(Seen(markers[2], 1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(Context().num_requests_processed, 2u) << "the count stops at the maximum";
    EXPECT_TRUE(Seen(other, 1, std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(Seen(plain, 1, std::chrono::milliseconds(100)).empty());
    // The feature off: nothing, whatever the record says.
    Configure(7, {m_Port});
    m_Object.Features().surface_enabled = 0;
    const std::string off = Marker();
    ASSERT_NO_FATAL_FAILURE(Exchange("GET /" + off + " HTTP/1.1\r\n\r\n", Via::Read));
    EXPECT_TRUE(Seen(off, 1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(Context().num_requests_processed, 0u);
}

// TLS plaintext through libssl: with the dispatchers beside the TLS
// programs, a FLOW_DATA segment of SSL_write carries the IPv4 tuple of the
// socket the call wrote.
constexpr const char *kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
constexpr const char *kOpenssl = "/usr/bin/openssl";
struct SslProbe {
    const char *symbol;
    const char *uprobe;
    const char *uretprobe;
};
constexpr SslProbe kSslProbes[] = {
    {"SSL_write", "cdp_openssl_write_uprobe", "cdp_openssl_write_uretprobe"},
    {"SSL_write_ex", "cdp_openssl_write_ex_uprobe", "cdp_openssl_write_ex_uretprobe"},
    {"SSL_read", "cdp_openssl_read_uprobe", "cdp_openssl_read_uretprobe"},
    {"SSL_read_ex", "cdp_openssl_read_ex_uprobe", "cdp_openssl_read_ex_uretprobe"},
};

class NetworkRecordsFlowKernelTest : public NetworkRecordsKernelTest {
protected:
    std::vector<std::string> Autoload() override
    {
        std::vector<std::string> names;
        for (const SslProbe &probe : kSslProbes) {
            names.push_back(probe.uprobe);
            names.push_back(probe.uretprobe);
        }
        return names;
    }
};

pid_t Spawn(const std::vector<std::string> &args, int stdinFd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdinFd, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST_F(NetworkRecordsFlowKernelTest, SslWriteSegmentsCarryTheTupleOfTheirSocket)
{
    if (access(kOpenssl, X_OK) != 0 || access(kLibssl, R_OK) != 0) {
        GTEST_SKIP() << "needs " << kOpenssl << " and " << kLibssl;
    }
    for (const SslProbe &probe : kSslProbes) {
        ASSERT_TRUE(m_Object.AttachUprobe(probe.uprobe, kLibssl, probe.symbol, false)) << probe.symbol;
        ASSERT_TRUE(m_Object.AttachUprobe(probe.uretprobe, kLibssl, probe.symbol, true)) << probe.symbol;
    }
    m_Object.Features().flow_enabled = 1;
    char pattern[] = "/tmp/sarnel-netk-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    ASSERT_EQ(
        system((std::string(kOpenssl) + " req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                key + " -out " + cert + " >/dev/null 2>&1")
                   .c_str()),
        0);
    uint16_t port = 0;
    {
        const int probe = Listener(kFamilies[0]);
        port = LocalPort(probe);
        close(probe);
    }
    int serverIn[2], clientIn[2];
    ASSERT_EQ(pipe(serverIn), 0);
    ASSERT_EQ(pipe(clientIn), 0);
    const pid_t server = Spawn(
        {kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-quiet"},
        serverIn[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t client =
        Spawn({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}, clientIn[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string line = Marker() + "\n";
    ASSERT_EQ(write(clientIn[1], line.data(), line.size()), (ssize_t)line.size());

    std::vector<Bytes> writes = m_Object.WaitFor(
        SARNEL_MSG_FLOW_DATA,
        [&](const Bytes &r) {
            const auto msg = As<sarnel_msg_flow_data_t>(r);
            const std::string bytes(r.begin(), r.end());
            return (msg.transmission_type == FLOW_TRANSMISSION_TYPE_SSL_WRITE ||
                    msg.transmission_type == FLOW_TRANSMISSION_TYPE_SSL_WRITE_EX) &&
                   bytes.find(line) != std::string::npos;
        },
        1, std::chrono::milliseconds(10000));
    for (pid_t pid : {client, server}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {serverIn[0], serverIn[1], clientIn[0], clientIn[1]}) {
        close(fd);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(writes.size(), 1u) << "the marker as SSL_write FLOW_DATA";
    const auto msg = As<sarnel_msg_flow_data_t>(writes[0]);
    EXPECT_EQ(msg.family, AF_INET);
    std::vector<Tlv> tlvs = ReadTrailingTlvs(writes[0], sizeof(msg), msg.tlv_size);
    ASSERT_GE(tlvs.size(), 3u);
    EXPECT_EQ(tlvs[0].type, TLV_NET_TUPLE_V4);
    ASSERT_EQ(tlvs[0].value.size(), sizeof(connection_tuple_v4_t));
    connection_tuple_v4_t tuple{};
    memcpy(&tuple, tlvs[0].value.data(), sizeof(tuple));
    EXPECT_EQ(ntohs(tuple.dport), port) << "the client's socket: local side first";
    EXPECT_NE(tuple.sport, 0);
    EXPECT_EQ(ntohl(tuple.daddr), INADDR_LOOPBACK);
    EXPECT_EQ(tlvs[1].type, TLV_NET_DATA);
    EXPECT_EQ(tlvs[1].value, line);
    EXPECT_EQ(tlvs[2].type, TLV_TASK_COMM);
    EXPECT_EQ(tlvs[2].value.substr(0, tlvs[2].value.find('\0')), "openssl");
}

// SSH client authentication: with the "ssh" feature on, a key login to a
// private daemon gives one SSH_CONN record with the two identification
// texts, the client's KEXINIT, the user-name record and the offered keys,
// and the processes of the session carry its id.
struct SshConnection {
    sarnel_msg_ssh_conn_t msg{};
    std::string server, client, kexinit, username;
    std::vector<std::string> blobs; // each key entry's public-key blob
    bool wellFormed = false;
};

uint32_t Be32(const std::string &data, size_t at)
{
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
}

SshConnection ParseSsh(const Bytes &record)
{
    SshConnection c;
    c.msg = As<sarnel_msg_ssh_conn_t>(record);
    const std::string data(record.begin() + std::min(record.size(), sizeof(c.msg)), record.end());
    const sarnel_msg_ssh_conn_t &m = c.msg;
    size_t at = 0;
    const auto take = [&](size_t n, std::string &out) {
        if (at + n > data.size()) {
            return false;
        }
        out = data.substr(at, n);
        at += n;
        return true;
    };
    if (m.data_len != data.size() || !take(m.server_ver_len, c.server) || !take(m.client_ver_len, c.client) ||
        !take(m.kexinit_len, c.kexinit) || !take(m.username_len, c.username)) {
        return c;
    }
    for (unsigned i = 0; i < m.key_count; ++i) {
        // key type; user, host and blob, each a length and its bytes; attempt
        std::string skip, blob;
        if (at + 8 > data.size()) {
            return c;
        }
        at += 4;
        for (std::string *part : {&skip, &skip, &blob}) {
            if (at + 4 > data.size()) {
                return c;
            }
            const uint32_t length = Be32(data, at);
            at += 4;
            if (!take(length, *part)) {
                return c;
            }
        }
        if (at + 4 > data.size()) {
            return c;
        }
        at += 4;
        c.blobs.push_back(blob);
    }
    c.wellFormed = at == data.size();
    return c;
}

std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

class SshRecordsKernelTest : public NetworkRecordsKernelTest {
protected:
    // The process programs as well: a session's id passes to the children
    // at their fork, and the remote command's exec carries it.
    void SetUp() override
    {
        NetworkRecordsKernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_Links = m_Object.LinkCount();
        for (const char *name : {"def_sched_process_fork_raw_tp_297", "def_sched_process_exec_raw_tp_296",
                                 "def_sched_process_exit_raw_tp_9003"}) {
            ASSERT_TRUE(m_Object.Attach(name)) << name;
        }
    }
    void TearDown() override
    {
        m_Object.Features().ssh_enabled = 0;
        m_Object.DetachFrom(m_Links);
    }
    size_t m_Links = 0;

    // One login through ssh_login.sh in a network namespace of its own: the
    // values it printed, by name; "skip" set where it cannot run here.
    std::map<std::string, std::string> Login(const std::string &marker, const std::string &address = "127.0.0.1")
    {
        char pattern[] = "/tmp/sarnel-sshk-XXXXXX";
        const std::string dir = mkdtemp(pattern);
        FILE *out = popen(("unshare --net sh " + std::string(QV_SSH_LOGIN_SCRIPT) + " " + dir + " " + marker + " " +
                           address + " 2>&1")
                              .c_str(),
                          "r");
        std::map<std::string, std::string> values;
        std::string all;
        char line[4096];
        while (out != nullptr && fgets(line, sizeof(line), out) != nullptr) {
            all += line;
            std::string text(line);
            text.erase(text.find_last_not_of('\n') + 1);
            const size_t space = text.find(' ');
            if (space != std::string::npos && !values.count(text.substr(0, space))) {
                values[text.substr(0, space)] = text.substr(space + 1);
            }
        }
        const int status = out != nullptr ? pclose(out) : -1;
        std::filesystem::remove_all(dir);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            values["skip"] = all;
        } else {
            EXPECT_EQ(status, 0) << all;
            EXPECT_EQ(values["login"], "0") << all;
        }
        values["output"] = all;
        return values;
    }

    // The SSH_CONN records whose data holds blob.
    std::vector<Bytes> WithKey(const std::string &blob, std::chrono::milliseconds wait = kRecordWait)
    {
        return m_Object.WaitFor(
            SARNEL_MSG_SSH_CONN,
            [&](const Bytes &r) {
                return r.size() >= sizeof(sarnel_msg_ssh_conn_t) &&
                       std::string(r.begin(), r.end()).find(blob) != std::string::npos;
            },
            1, wait);
    }
};

TEST_F(SshRecordsKernelTest, KeyLoginGivesOneRecordWithTextsKexinitUserAndBothKeys)
{
    m_Object.Features().ssh_enabled = 1;
    for (const Family &family : kFamilies) {
        SCOPED_TRACE(family.name);
        auto login = Login(Marker(), family.loopback);
        if (login.count("skip")) {
            GTEST_SKIP() << login["skip"];
        }
        const std::string right = FromHex(login["right"]), wrong = FromHex(login["wrong"]);
        ASSERT_FALSE(right.empty()) << login["output"];
        std::vector<Bytes> records = WithKey(right);
        ASSERT_EQ(records.size(), 1u) << login["output"];
        const SshConnection c = ParseSsh(records[0]);
        ASSERT_TRUE(c.wellFormed);

        EXPECT_EQ(c.msg.family, family.af);
        EXPECT_EQ(ntohs(c.msg.tuple.sport), 22) << "the daemon's side first";
        EXPECT_NE(c.msg.tuple.dport, 0);
        // IPv4: the two addresses at 0 and 4; IPv6: 4 unused bytes, then 16 each.
        const Bytes loopback = LoopbackBytes(family);
        const size_t at = family.af == AF_INET ? 0 : 4;
        EXPECT_EQ(Bytes(c.msg.tuple.addrs + at, c.msg.tuple.addrs + at + loopback.size()), loopback);
        EXPECT_EQ(Bytes(c.msg.tuple.addrs + at + loopback.size(), c.msg.tuple.addrs + at + 2 * loopback.size()),
                  loopback);
        // Both ends are the same OpenSSH: "SSH-2.0-" and the line end left out.
        EXPECT_EQ(c.client, login["client"]);
        EXPECT_EQ(c.server, login["client"]);
        ASSERT_GE(c.kexinit.size(), 22u);
        EXPECT_EQ(c.kexinit[5], 20) << "SSH_MSG_KEXINIT";
        EXPECT_EQ(c.kexinit.size(), Be32(c.kexinit, 0) + 4u) << "the whole packet, its length field first";
        EXPECT_NE(c.kexinit.find("curve25519-sha256"), std::string::npos);
        EXPECT_EQ(c.username, std::string("\0\0\0\4root", 8));
        // The authorised key last asked about comes first, the refused one
        // after; its signed second ask is not counted again.
        ASSERT_EQ(c.msg.key_count, 2u);
        EXPECT_EQ(c.msg.keys_offered, 2u);
        ASSERT_EQ(c.blobs.size(), 2u);
        EXPECT_EQ(c.blobs[0], right);
        EXPECT_EQ(c.blobs[1], wrong);
        EXPECT_EQ(c.msg.flags, 0u);

        EXPECT_NE(c.msg.upid, 0u);
        EXPECT_NE(c.msg.session_upid, 0u);
        EXPECT_NE(c.msg.session_upid, c.msg.upid) << "the listener accepted, its re-executed child spoke";
        EXPECT_EQ(c.msg.ssh_session_id & 0xffffffffull, c.msg.sock_inode & 0xffffffffull);
        const uint64_t now = RealNowNs();
        EXPECT_LE(c.msg.timestamp, now + ClockSlackNs());
        EXPECT_GE(c.msg.timestamp + 120ull * 1000000000ull, now);

        // The remote command runs in the session: its start carries the id.
        std::vector<Bytes> execs = m_Object.WaitFor(SARNEL_MSG_EXEC, [&](const Bytes &r) {
            return r.size() >= sizeof(sarnel_msg_exec_t) &&
                   As<sarnel_msg_exec_t>(r).ssh_session_id == c.msg.ssh_session_id;
        });
        EXPECT_FALSE(execs.empty()) << "an exec inside the session";
    }
}

// A daemon of the test's own, named sshd, that speaks the exchange as the
// SSH programs follow it: its identification line in one write, the
// client's line and KEXINIT taken in one read, then monitor requests on a
// Unix stream pair: a long user name, a password, six distinct keys and
// the key-state export. The record keeps the first 63 bytes of the name,
// the last key and the first four before it, and says what it cut.
TEST_F(SshRecordsKernelTest, FakeDaemonGivesTheFlagsOfWhatWasCutOrTried)
{
    m_Object.Features().ssh_enabled = 1;
    const int listener = Listener(kFamilies[0]);
    ASSERT_GE(listener, 0);
    const std::string marker = Marker();
    const auto u32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    std::vector<std::string> blobs, bodies;
    for (int i = 0; i < 6; ++i) {
        std::string blob =
            u32(11) + "ssh-ed25519" + u32(32) + marker + std::string(32 - marker.size() - 1, 'k') + char('0' + i);
        blobs.push_back(blob);
        bodies.push_back(u32(2) + u32(0) + u32(0) + u32(blob.size()) + blob + u32(0));
    }
    const std::string name(70, 'u');
    const std::string userRecord = u32(name.size()) + name;
    std::string kexinit = std::string(1, char(4)) + char(20) + std::string(16, 'c');
    for (int i = 0; i < 10; ++i) {
        kexinit += u32(1) + char('a' + i);
    }
    kexinit += std::string(1, '\0') + u32(0) + std::string(4, '\0');
    kexinit = u32(kexinit.size()) + kexinit;
    const std::string clientLine = "SSH-2.0-TestClient_1.0\r\n";

    const pid_t daemon = fork();
    if (daemon == 0) {
        prctl(PR_SET_NAME, "sshd");
        const int conn = accept(listener, nullptr, nullptr);
        const std::string line = "SSH-2.0-FakeServer_2.0\r\n";
        if (conn < 0 || write(conn, line.data(), line.size()) != (ssize_t)line.size()) {
            _exit(1);
        }
        const size_t want = clientLine.size() + kexinit.size();
        for (int i = 0, ready = 0; ready < (int)want; ++i) {
            if (i > 3000 || ioctl(conn, FIONREAD, &ready) != 0) {
                _exit(2);
            }
            usleep(1000);
        }
        std::string got(want, '\0');
        if (read(conn, got.data(), got.size()) != (ssize_t)want) {
            _exit(3);
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            _exit(4);
        }
        const auto request = [&](uint8_t type, const std::string &body) {
            const std::string header = u32(body.size() + 1) + char(type);
            return write(pair[0], header.data(), header.size()) == (ssize_t)header.size() &&
                   (body.empty() || write(pair[0], body.data(), body.size()) == (ssize_t)body.size());
        };
        bool sent = request(8, userRecord) && request(12, u32(0) + u32(6) + "secret");
        for (const std::string &body : bodies) {
            sent = sent && request(22, body);
        }
        sent = sent && request(26, "state");
        _exit(sent ? 0 : 5);
    }
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = 0;
    sockaddr_storage address = Address(kFamilies[0], LocalPort(listener), &len);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), len), 0);
    char banner[64] = {};
    ASSERT_GT(read(client, banner, sizeof(banner)), 0);
    const std::string hello = clientLine + kexinit;
    ASSERT_EQ(write(client, hello.data(), hello.size()), (ssize_t)hello.size());
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    close(client);
    close(listener);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<Bytes> records = WithKey(blobs[5]);
    ASSERT_EQ(records.size(), 1u);
    const SshConnection c = ParseSsh(records[0]);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_EQ(c.server, "FakeServer_2.0");
    EXPECT_EQ(c.client, "TestClient_1.0") << "the line cut at its end, the KEXINIT behind it in the same read";
    EXPECT_EQ(c.kexinit, kexinit);
    EXPECT_EQ(c.username, userRecord.substr(0, 63)) << "the whole name's length, then its first bytes";
    EXPECT_EQ(c.msg.flags, SSH_FLAG_USERNAME_TRUNCATED | SSH_FLAG_TRIED_PASSWORD | SSH_FLAG_KEY_DATA_DISCARDED);
    EXPECT_EQ(c.msg.keys_offered, 6u);
    ASSERT_EQ(c.msg.key_count, 5u);
    EXPECT_EQ(c.blobs, (std::vector<std::string>{blobs[5], blobs[0], blobs[1], blobs[2], blobs[3]}));
    EXPECT_EQ(c.msg.session_upid, c.msg.upid) << "one process accepted and spoke";
}

TEST_F(SshRecordsKernelTest, FeatureOffGivesNoRecord)
{
    m_Object.Features().ssh_enabled = 0;
    auto login = Login(Marker());
    if (login.count("skip")) {
        GTEST_SKIP() << login["skip"];
    }
    EXPECT_TRUE(WithKey(FromHex(login["right"]), std::chrono::milliseconds(500)).empty());
}

} // namespace

namespace {

// The FLOW_DATA records of our own process whose data holds marker.
std::vector<Bytes> FlowDataWith(NetworkObject &object, uint64_t upid, const std::string &marker, size_t count,
                                std::chrono::milliseconds wait = kRecordWait)
{
    return object.WaitFor(
        SARNEL_MSG_FLOW_DATA,
        [&](const Bytes &r) {
            return r.size() >= sizeof(sarnel_msg_flow_data_t) && As<sarnel_msg_flow_data_t>(r).upid == upid &&
                   std::string(r.begin(), r.end()).find(marker) != std::string::npos;
        },
        count, wait);
}

connection_tuple_v4_t TupleOf(const std::vector<Tlv> &tlvs)
{
    connection_tuple_v4_t tuple{};
    if (!tlvs.empty() && tlvs[0].type == TLV_NET_TUPLE_V4 && tlvs[0].value.size() == sizeof(tuple)) {
        memcpy(&tuple, tlvs[0].value.data(), sizeof(tuple));
    }
    return tuple;
}

// Plain TCP: each side's socket call gives FLOW_DATA of its own
// transmission type with its socket's tuple, local side first, and closing
// a socket that gave data gives one FLOW_CONTROL with that tuple. IPv6
// sockets whose connection runs over IPv4 (IPv4-mapped addresses on both
// ends) are IPv4 connections like the others.
TEST_F(NetworkRecordsFlowKernelTest, SocketCallsGiveFlowDataAndTheirCloseFlowControl)
{
    const Family mapped{"IPv4-mapped IPv6", AF_INET6, "::ffff:127.0.0.1", TLV_NET_TUPLE_V4};
    enum class Via { ReadWrite, SendRecv, Msg };
    for (const Family &family : {kFamilies[0], mapped}) {
        for (Via via : {Via::ReadWrite, Via::SendRecv, Via::Msg}) {
            SCOPED_TRACE(std::string(family.name) + " via " + std::to_string(static_cast<int>(via)));
            m_Object.Features().flow_enabled = 1;
            const std::string marker = Marker();
            const int listener = Listener(family);
            ASSERT_GE(listener, 0);
            const uint16_t serverPort = LocalPort(listener);
            Connection conn;
            ASSERT_TRUE(Connect(family, listener, conn));
            close(listener);
            const uint16_t clientPort = LocalPort(conn.client);
            std::string got(marker.size(), '\0');
            if (via == Via::ReadWrite) {
                ASSERT_EQ(write(conn.client, marker.data(), marker.size()), (ssize_t)marker.size());
                ASSERT_EQ(read(conn.server, got.data(), got.size()), (ssize_t)got.size());
            } else if (via == Via::SendRecv) {
                ASSERT_EQ(send(conn.client, marker.data(), marker.size(), 0), (ssize_t)marker.size());
                ASSERT_EQ(recv(conn.server, got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
            } else {
                iovec out{const_cast<char *>(marker.data()), marker.size()};
                msghdr sent{};
                sent.msg_iov = &out;
                sent.msg_iovlen = 1;
                ASSERT_EQ(sendmsg(conn.client, &sent, 0), (ssize_t)marker.size());
                iovec in{got.data(), got.size()};
                msghdr received{};
                received.msg_iov = &in;
                received.msg_iovlen = 1;
                ASSERT_EQ(recvmsg(conn.server, &received, MSG_WAITALL), (ssize_t)got.size());
            }
            std::vector<Bytes> records = FlowDataWith(m_Object, m_Upid, marker, 2);
            ASSERT_EQ(records.size(), 2u) << "the send and the receive";
            bool sent = false, received = false;
            for (const Bytes &record : records) {
                const auto msg = As<sarnel_msg_flow_data_t>(record);
                EXPECT_EQ(msg.family, AF_INET);
                EXPECT_EQ(msg.uid, geteuid());
                EXPECT_EQ(msg.segment_index, 0u);
                EXPECT_EQ(msg.segment_count, 1u);
                EXPECT_EQ(msg.last_segment, 1);
                std::vector<Tlv> tlvs = ReadTrailingTlvs(record, sizeof(msg), msg.tlv_size);
                ASSERT_EQ(tlvs.size(), 4u);
                const connection_tuple_v4_t tuple = TupleOf(tlvs);
                EXPECT_EQ(ntohl(tuple.saddr), INADDR_LOOPBACK);
                EXPECT_EQ(ntohl(tuple.daddr), INADDR_LOOPBACK);
                EXPECT_EQ(tlvs[1].type, TLV_NET_DATA);
                EXPECT_EQ(tlvs[1].value, marker);
                EXPECT_EQ(tlvs[2].type, TLV_TASK_COMM);
                EXPECT_EQ(tlvs[3].type, TLV_TASK_COMM_LEADER);
                if (msg.transmission_type == FLOW_TRANSMISSION_TYPE_SENDMSG) {
                    sent = true;
                    EXPECT_EQ(ntohs(tuple.sport), clientPort);
                    EXPECT_EQ(ntohs(tuple.dport), serverPort);
                } else if (msg.transmission_type == FLOW_TRANSMISSION_TYPE_RECVMSG) {
                    received = true;
                    EXPECT_EQ(ntohs(tuple.sport), serverPort);
                    EXPECT_EQ(ntohs(tuple.dport), clientPort);
                }
            }
            EXPECT_TRUE(sent && received);

            close(conn.client);
            conn.client = -1;
            const auto closes = m_Object.WaitFor(
                SARNEL_MSG_FLOW_CONTROL,
                [&](const Bytes &r) {
                    if (r.size() < sizeof(sarnel_msg_flow_control_t)) {
                        return false;
                    }
                    const auto msg = As<sarnel_msg_flow_control_t>(r);
                    const auto tuple = TupleOf(ReadTrailingTlvs(r, sizeof(msg), msg.tlv_size));
                    // Both ports: an earlier round's socket may have had this
                    // round's client port, and its records are still held.
                    return msg.upid == m_Upid && ntohs(tuple.sport) == clientPort && ntohs(tuple.dport) == serverPort;
                },
                2, std::chrono::milliseconds(1000));
            ASSERT_EQ(closes.size(), 1u) << "one close of the client's socket";
            const auto msg = As<sarnel_msg_flow_control_t>(closes[0]);
            EXPECT_EQ(msg.family, AF_INET);
            EXPECT_EQ(msg.transmission_type, FLOW_TRANSMISSION_TYPE_CLOSE);
        }
    }
}

// A tracked socket that ends without a close of its own descriptor: dup2
// or dup3 putting another file in its place, or the exit of the process
// holding it, gives its FLOW_CONTROL at once. A dup2 of the descriptor
// onto itself closes nothing.
TEST_F(NetworkRecordsFlowKernelTest, DupReplacingATrackedSocketOrItsHoldersExitGiveItsClose)
{
    enum class End { Dup2, Dup3, DupOntoItself, Exit };
    struct Case {
        const char *What;
        End How;
        bool Closed;
    };
    const Case cases[] = {
        {"dup2 over it", End::Dup2, true},
        {"dup3 over it", End::Dup3, true},
        {"dup2 onto itself", End::DupOntoItself, false},
        {"its process exits holding it", End::Exit, true},
    };
    m_Object.Features().flow_enabled = 1;
    // The process programs, for the child's entry and its exit; taken back
    // at the end.
    struct Links {
        NetworkObject &Object;
        size_t Count;
        ~Links() { Object.DetachFrom(Count); }
    } links{m_Object, m_Object.LinkCount()};
    ASSERT_TRUE(m_Object.Attach("def_sched_process_fork_raw_tp_297"));
    ASSERT_TRUE(m_Object.Attach("def_sched_process_exit_raw_tp_9003"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        const std::string marker = Marker();
        const int listener = Listener(kFamilies[0]);
        ASSERT_GE(listener, 0);
        const uint16_t serverPort = LocalPort(listener);
        Connection conn;
        uint16_t clientPort = 0;
        if (c.How == End::Exit) {
            // The child connects, writes and exits without a close; its port
            // comes back through the pipe.
            int ports[2];
            ASSERT_EQ(pipe(ports), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(ports[0]);
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                socklen_t len = 0;
                sockaddr_storage to = Address(kFamilies[0], serverPort, &len);
                if (connect(fd, reinterpret_cast<sockaddr *>(&to), len) != 0 ||
                    write(fd, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
                    _exit(1);
                }
                const uint16_t port = LocalPort(fd);
                _exit(write(ports[1], &port, sizeof(port)) == sizeof(port) ? 0 : 2);
            }
            ASSERT_GT(child, 0);
            close(ports[1]);
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(read(ports[0], &clientPort, sizeof(clientPort)), static_cast<ssize_t>(sizeof(clientPort)));
            close(ports[0]);
            conn.server = accept(listener, nullptr, nullptr);
            ASSERT_GE(conn.server, 0);
        } else {
            ASSERT_TRUE(Connect(kFamilies[0], listener, conn));
            clientPort = LocalPort(conn.client);
            ASSERT_EQ(write(conn.client, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
            ASSERT_EQ(FlowDataWith(m_Object, m_Upid, marker, 1).size(), 1u) << "the socket is tracked";
            const int null = open("/dev/null", O_WRONLY);
            ASSERT_GE(null, 0);
            if (c.How == End::Dup2) {
                ASSERT_EQ(dup2(null, conn.client), conn.client);
            } else if (c.How == End::Dup3) {
                ASSERT_EQ(dup3(null, conn.client, O_CLOEXEC), conn.client);
            } else {
                ASSERT_EQ(dup2(conn.client, conn.client), conn.client);
            }
            close(null);
        }
        close(listener);
        const auto closes = m_Object.WaitFor(
            SARNEL_MSG_FLOW_CONTROL,
            [&](const Bytes &r) {
                if (r.size() < sizeof(sarnel_msg_flow_control_t)) {
                    return false;
                }
                const auto msg = As<sarnel_msg_flow_control_t>(r);
                const auto tuple = TupleOf(ReadTrailingTlvs(r, sizeof(msg), msg.tlv_size));
                return ntohs(tuple.sport) == clientPort && ntohs(tuple.dport) == serverPort;
            },
            1, std::chrono::milliseconds(c.Closed ? 2000 : 300));
        EXPECT_EQ(closes.size(), c.Closed ? 1u : 0u);
        if (!closes.empty()) {
            const auto msg = As<sarnel_msg_flow_control_t>(closes[0]);
            EXPECT_EQ(msg.transmission_type, FLOW_TRANSMISSION_TYPE_CLOSE);
            if (c.How != End::Exit) {
                EXPECT_EQ(msg.upid, m_Upid);
            } else {
                EXPECT_NE(msg.upid, m_Upid) << "the child's";
                EXPECT_NE(msg.upid, 0u);
            }
        }
    }
}

// A Python HTTP server's side of a connection: the request read by
// recv_into and the answer written by sendall on the socket accept gave,
// by a handler thread. Its records name its own listening port as the
// local one and the client's as the remote one, and the client's records
// the reverse. The server shuts its side down and waits for the client's
// end before it closes, so that the kernel has ended the connection
// (TIME_WAIT) when the close comes: the close's record still names the
// server's port, though the socket no longer holds it (the listener's port
// was chosen by the kernel, so the kernel takes it back at the end).
TEST_F(NetworkRecordsFlowKernelTest, PythonHttpServerRecordsNameItsListeningPort)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    m_Object.Features().flow_enabled = 1;
    const std::string marker = Marker();
    // The answer echoes the path, so that both of the server's records carry
    // the marker.
    const char *script = "import http.server, socket\n"
                         "class Echo(http.server.BaseHTTPRequestHandler):\n"
                         "    def do_GET(self):\n"
                         "        self.send_response(200)\n"
                         "        self.end_headers()\n"
                         "        self.wfile.write(self.path.encode())\n"
                         "        self.connection.shutdown(socket.SHUT_WR)\n"
                         "        self.connection.recv(1)\n"
                         "    def log_message(self, *args):\n"
                         "        pass\n"
                         "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Echo)\n"
                         "print(server.server_address[1], flush=True)\n"
                         "server.daemon_threads = False\n"
                         "server.handle_request()\n"
                         "server.server_close()\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t server = fork();
    if (server == 0) {
        dup2(out[1], 1);
        close(out[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", "-c", script, nullptr);
        _exit(127);
    }
    ASSERT_GT(server, 0);
    close(out[1]);
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{server};
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 15000) == 1 && read(out[0], &c, 1) == 1) {
        line.push_back(c);
    }
    close(out[0]);
    const int port = atoi(line.c_str());
    ASSERT_GT(port, 0) << "the server gave no port: '" << line << "'";

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0) << strerror(errno);
    const uint16_t clientPort = LocalPort(client);
    const std::string request = "GET /" + marker + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(client, buffer, sizeof(buffer), 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(client);
    ASSERT_NE(answer.find(marker), std::string::npos) << answer;

    // The client's send and receive, the server's receive and send.
    const std::vector<Bytes> records = m_Object.WaitFor(
        SARNEL_MSG_FLOW_DATA,
        [&](const Bytes &r) {
            return r.size() >= sizeof(sarnel_msg_flow_data_t) &&
                   std::string(r.begin(), r.end()).find(marker) != std::string::npos;
        },
        4);
    ASSERT_GE(records.size(), 4u);
    std::map<std::pair<bool, int>, connection_tuple_v4_t> seen;
    for (const Bytes &record : records) {
        const auto msg = As<sarnel_msg_flow_data_t>(record);
        ASSERT_EQ(msg.family, AF_INET);
        seen[{msg.upid == m_Upid, msg.transmission_type}] =
            TupleOf(ReadTrailingTlvs(record, sizeof(msg), msg.tlv_size));
    }
    for (const int type : {FLOW_TRANSMISSION_TYPE_SENDMSG, FLOW_TRANSMISSION_TYPE_RECVMSG}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(seen.count({false, type}), 1u) << "the server's record";
        ASSERT_EQ(seen.count({true, type}), 1u) << "the client's record";
        const connection_tuple_v4_t theirs = seen[{false, type}];
        const connection_tuple_v4_t own = seen[{true, type}];
        EXPECT_EQ(ntohs(theirs.sport), port);
        EXPECT_EQ(ntohs(theirs.dport), clientPort);
        EXPECT_EQ(ntohs(own.sport), clientPort);
        EXPECT_EQ(ntohs(own.dport), port);
    }
    uint64_t serverUpid = 0;
    for (const Bytes &record : records) {
        const auto msg = As<sarnel_msg_flow_data_t>(record);
        serverUpid = msg.upid != m_Upid ? msg.upid : serverUpid;
    }
    const auto closes = m_Object.WaitFor(SARNEL_MSG_FLOW_CONTROL, [&](const Bytes &r) {
        return r.size() >= sizeof(sarnel_msg_flow_control_t) && As<sarnel_msg_flow_control_t>(r).upid == serverUpid;
    });
    ASSERT_EQ(closes.size(), 1u) << "one close of the server's socket";
    const auto control = As<sarnel_msg_flow_control_t>(closes[0]);
    const connection_tuple_v4_t closed = TupleOf(ReadTrailingTlvs(closes[0], sizeof(control), control.tlv_size));
    EXPECT_EQ(ntohs(closed.sport), port);
    EXPECT_EQ(ntohs(closed.dport), clientPort);
}

// A write above 4096 bytes comes in numbered segments, the last marked; an
// IPv6 socket and a socket with the feature off give none.
TEST_F(NetworkRecordsFlowKernelTest, FlowDataIsSegmentedAndOnlyForIpv4WithTheFeatureOn)
{
    m_Object.Features().flow_enabled = 1;
    const std::string marker = Marker();
    const std::string payload = marker + std::string(10000 - marker.size() - 1, 's') + "e";
    {
        const int listener = Listener(kFamilies[0]);
        ASSERT_GE(listener, 0);
        Connection conn;
        ASSERT_TRUE(Connect(kFamilies[0], listener, conn));
        close(listener);
        ASSERT_EQ(write(conn.client, payload.data(), payload.size()), (ssize_t)payload.size());
        const auto segments = m_Object.WaitFor(
            SARNEL_MSG_FLOW_DATA,
            [&](const Bytes &r) {
                const auto msg = As<sarnel_msg_flow_data_t>(r);
                return msg.upid == m_Upid && msg.transmission_type == FLOW_TRANSMISSION_TYPE_SENDMSG &&
                       msg.segment_count == 3;
            },
            3);
        ASSERT_EQ(segments.size(), 3u);
        std::string joined;
        for (uint32_t i = 0; i < 3; ++i) {
            const auto msg = As<sarnel_msg_flow_data_t>(segments[i]);
            EXPECT_EQ(msg.segment_index, i);
            EXPECT_EQ(msg.last_segment, i == 2 ? 1 : 0);
            joined += ReadTrailingTlvs(segments[i], sizeof(msg), msg.tlv_size)[1].value;
        }
        EXPECT_EQ(joined, payload);
    }
    for (const bool ipv6 : {true, false}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "feature off");
        m_Object.Features().flow_enabled = ipv6 ? 1 : 0;
        const std::string quiet = Marker();
        const Family &family = kFamilies[ipv6 ? 1 : 0];
        const int listener = Listener(family);
        ASSERT_GE(listener, 0);
        Connection conn;
        ASSERT_TRUE(Connect(family, listener, conn));
        close(listener);
        ASSERT_EQ(write(conn.client, quiet.data(), quiet.size()), (ssize_t)quiet.size());
        EXPECT_TRUE(FlowDataWith(m_Object, m_Upid, quiet, 1, std::chrono::milliseconds(300)).empty());
    }
}

} // namespace
