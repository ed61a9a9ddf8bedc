// As root, on this kernel: the real network programs' records through the
// rings, the dispatcher, the network handlers and the protocol decoders of
// a BpfSensor on a test bus with the real loader, one trigger per row;
// traffic only on loopback or inside a network namespace the test makes.
// With a flow-visibility stand-in that answers flow on, a TLS session of
// the openssl tools through the libssl uprobes the uprobe manager attaches.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/testing/fake_hash_services.h" // first: it allows the one-shot digests

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/builders/network_builders.h"
#include "bpf/events/flow_events.h"
#include "bpf/events/network_events.h"
#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/events/testing/network_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/loader/feature_loading.h"
#include "bpf/skeleton/skeleton.h"
#include "bpf/uprobes/testing/fake_uprobe_backend.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "runtime/base/services.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

const std::vector<CLASS_TABLE_ENTRY> &RealNetworkClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = RealSensorClasses({
        {CLID_ThrowEvent, CreateThrowEventInstance},
        {CLID_DnsEventActor, CreateDnsEventActor},
        {CLID_FlowVisibility, CreatePlain<FakeFlowVisibility>},
    });
    return table;
}

// A TCP or UDP socket bound to the loopback address of the family.
int Bound(int family, int type, USHORT port = 0)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int result;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

USHORT PortOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

int Connect(int family, int type, USHORT port)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    }
    return fd;
}

std::string RandomLabel()
{
    std::random_device random;
    char text[16];
    snprintf(text, sizeof(text), "mk-%08x", random());
    return text;
}

// The programs leave the sensor's own process out: a trigger runs in a
// child, which reports the numbers the checks need (ports) through a pipe.
// A child ends with 0, kChildSkip when a facility is missing, or the number
// of the step that failed.
constexpr int kChildSkip = 77;

struct ChildResult {
    int Code = -1;
    std::vector<ULONG64> Values;
};

ChildResult RunInChild(const std::function<int(std::vector<ULONG64> &)> &body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<ULONG64> values;
        const int code = body(values);
        const ssize_t bytes = static_cast<ssize_t>(values.size() * sizeof(ULONG64));
        _exit(write(fds[1], values.data(), static_cast<size_t>(bytes)) == bytes ? code : 120);
    }
    close(fds[1]);
    ChildResult result;
    ULONG64 value;
    while (pid > 0 && read(fds[0], &value, sizeof(value)) == sizeof(value)) {
        result.Values.push_back(value);
    }
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        result.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

class NetworkEventsKernelTest : public ::testing::Test {
protected:
    // Classes of the test's module beyond the network block's.
    virtual std::string ExtraClasses() const { return "class 0x431"; }
    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        m_Trace = std::make_unique<TraceCapture>(TRACE_LEVEL_WARNING);
        QvInstallHashServices(&m_Hash);
        m_HashSet = true;
        std::string source = NetworkBusSource();
        source.replace(source.find("class 0x47A"), 11, "class 0x47A " + ExtraClasses());
        std::string why;
        ASSERT_EQ(m_Kernel.Create(source, RealNetworkClassTable(), &why), STATUS_SUCCESS) << why;
        m_Log.Attach(m_Kernel.Bus());
        ASSERT_EQ(m_Kernel.Start(&why), STATUS_SUCCESS) << why;
        m_Sensor = m_Kernel.Sensor();
        // The network features, as the tags would switch them on.
        const struct {
            ULONG Id;
            const char *Name;
        } features[] = {{4, "def"},          {22, "net"},          {23, "net_app_dbus"}, {24, "net_app_ftp"},
                        {25, "net_app_http"}, {26, "net_app_icmp"}, {27, "net_app_imap"}, {28, "net_app_pop3"},
                        {29, "net_app_protocols"}, {30, "net_app_smtp"}, {31, "net_app_tls"}, {32, "net_dns"},
                        {33, "net_netlink"}, {34, "net_pkt_filter_attach"}, {35, "net_udp"}};
        for (const auto &feature : features) {
            const NTSTATUS status = m_Sensor->Loader()->UpdateFeatureState(feature.Id, feature.Name, 1);
            EXPECT_TRUE(NT_SUCCESS(status)) << feature.Name << " " << std::hex << status;
        }
        // The network programs write records on this kernel: a bind shows.
        // Programs of features off at the load are attached now.
        EXPECT_TRUE(NT_SUCCESS(m_Sensor->Loader()->SyncBpfProgramsWithFeatures()));
    }
    void TearDown() override
    {
        m_Kernel.Stop();
        if (m_HashSet) {
            QvInstallHashServices(nullptr);
        }
    }
    bool WaitFor(ULONG id, const std::function<bool(const NetSeen &)> &match,
                 std::chrono::seconds limit = std::chrono::seconds(15), NetSeen *found = nullptr)
    {
        return WaitUntil(
            [&] {
                for (const NetSeen &seen : m_Log.Of(id)) {
                    if (match(seen)) {
                        if (found != nullptr) {
                            *found = seen;
                        }
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    std::unique_ptr<TraceCapture> m_Trace;
    qv::testing::FakeHashServices m_Hash;
    bool m_HashSet = false;
    SensorKernelHarness m_Kernel;
    BpfSensor *m_Sensor = nullptr;
    NetEventLog m_Log;
};

TEST_F(NetworkEventsKernelTest, TriggersBecomeNetworkEvents)
{
    struct Row {
        const char *Trigger;
        std::function<void()> Run;
    };
    // A child's result, as a failure or a skip of its row.
#define QV_RUN_CHILD(result, missing, ...)                                                                             \
    const ChildResult result = RunInChild(__VA_ARGS__);                                                                \
    if (result.Code == kChildSkip) {                                                                                   \
        GTEST_SKIP() << missing;                                                                                       \
    }                                                                                                                  \
    ASSERT_EQ(result.Code, 0) << "the trigger's step " << result.Code << " failed"
    const Row rows[] = {
        {"TCP listener, client and a closed port on 127.0.0.1",
         [&] {
             QV_RUN_CHILD(child, "", [](std::vector<ULONG64> &out) {
                 const int listener = Bound(AF_INET, SOCK_STREAM);
                 if (listener < 0 || listen(listener, 4) != 0) {
                     return 1;
                 }
                 const USHORT port = PortOf(listener);
                 out.push_back(port);
                 const int client = Connect(AF_INET, SOCK_STREAM, port);
                 const int accepted = accept(listener, nullptr, nullptr);
                 if (accepted < 0) {
                     return 2;
                 }
                 close(accepted);
                 close(client);
                 close(listener);
                 // The port is closed now: refused.
                 close(Connect(AF_INET, SOCK_STREAM, port));
                 return 0;
             });
             ASSERT_EQ(child.Values.size(), 1u);
             const ULONG64 port = child.Values[0];
             NetSeen e;
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_BIND_IP4, [&](const NetSeen &s) { return s.Number(168) == port; }));
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_LISTEN_IP4, [&](const NetSeen &s) { return s.Number(168) == port; }));
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_LISTEN_IP4, [&](const NetSeen &s) { return s.Number(170) == 2; }));
             ASSERT_TRUE(WaitFor(EVENT_NETWORK_CONNECT_IP4, [&](const NetSeen &s) { return s.Number(169) == port; },
                                 std::chrono::seconds(15), &e));
             EXPECT_NE(e.Number(168), 0u);
             EXPECT_EQ(e.Number(172), 0x7F000001u);
             EXPECT_EQ(e.Number(3489), 0u);
             EXPECT_TRUE(e.Has(7222));
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_ACCEPT_IP4,
                                 [&](const NetSeen &s) { return s.Number(168) == port && s.Number(170) == 1; }));
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_CONNECT_IP4, [&](const NetSeen &s) {
                 return s.Number(169) == port && s.Number(3489) == 111;
             }));
         }},
        {"TCP on ::1",
         [&] {
             QV_RUN_CHILD(child, "no IPv6 loopback here", [](std::vector<ULONG64> &out) {
                 const int listener = Bound(AF_INET6, SOCK_STREAM);
                 if (listener < 0) {
                     return kChildSkip;
                 }
                 if (listen(listener, 4) != 0) {
                     return 1;
                 }
                 const USHORT port = PortOf(listener);
                 out.push_back(port);
                 close(Connect(AF_INET6, SOCK_STREAM, port));
                 close(listener);
                 return 0;
             });
             ASSERT_EQ(child.Values.size(), 1u);
             const ULONG64 port = child.Values[0];
             NetSeen e;
             ASSERT_TRUE(WaitFor(EVENT_NETWORK_CONNECT_IP6, [&](const NetSeen &s) { return s.Number(169) == port; },
                                 std::chrono::seconds(15), &e));
             std::vector<UCHAR> loopback(16, 0);
             loopback[15] = 1;
             EXPECT_EQ(e.Buffers[174], loopback);
             EXPECT_EQ(e.Buffers[173].size(), 16u);
             EXPECT_FALSE(e.Has(7222));
         }},
        {"UDP connect",
         [&] {
             QV_RUN_CHILD(child, "", [](std::vector<ULONG64> &out) {
                 const int server = Bound(AF_INET, SOCK_DGRAM);
                 if (server < 0) {
                     return 1;
                 }
                 const USHORT port = PortOf(server);
                 out.push_back(port);
                 close(Connect(AF_INET, SOCK_DGRAM, port));
                 close(server);
                 return 0;
             });
             ASSERT_EQ(child.Values.size(), 1u);
             const ULONG64 port = child.Values[0];
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_CONNECT_IP4, [&](const NetSeen &s) {
                 return s.Number(169) == port && s.Number(167) == 17 && s.Number(3489) == 0;
             }));
         }},
        {"raw ICMP echo, a route-netlink socket and a socket filter",
         [&] {
             sock_filter code[4] = {{0x28, 0, 0, 12}, {0x15, 0, 1, 0x0800}, {0x06, 0, 0, 0xFFFF}, {0x06, 0, 0, 0}};
             QV_RUN_CHILD(child, "", [&code](std::vector<ULONG64> &) {
                 const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
                 if (raw < 0) {
                     return 1;
                 }
                 UCHAR echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 'p', 'i', 'n', 'g'};
                 ULONG sum = 0;
                 for (int i = 0; i < 16; i += 2) {
                     sum += static_cast<ULONG>(echo[i] << 8 | echo[i + 1]);
                 }
                 sum = (sum & 0xFFFF) + (sum >> 16);
                 const USHORT check = htons(static_cast<USHORT>(~sum));
                 memcpy(echo + 2, &check, 2);
                 sockaddr_in to{};
                 to.sin_family = AF_INET;
                 to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                 (void)sendto(raw, echo, sizeof(echo), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
                 const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 11);
                 if (netlink < 0) {
                     return 2;
                 }
                 sock_fprog program{4, code};
                 const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                 if (setsockopt(udp, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
                     return 3;
                 }
                 close(udp);
                 close(netlink);
                 close(raw);
                 return 0;
             });
             EXPECT_TRUE(WaitFor(EVENT_SOCKET_CREATED, [](const NetSeen &s) {
                 return s.Number(3731) == 3 && s.Number(785) == 2 && s.Number(167) == 1;
             }));
             EXPECT_TRUE(WaitFor(EVENT_SOCKET_CREATED, [](const NetSeen &s) {
                 return s.Number(785) == 16 && s.Number(167) == 11;
             }));
             EXPECT_TRUE(WaitFor(0x30800FE8, [](const NetSeen &s) { return s.Number(194) == 8; }));
             UCHAR digest[32];
             SHA256(reinterpret_cast<const UCHAR *>(code), sizeof(code), digest);
             const std::vector<UCHAR> expected(digest, digest + 32);
             EXPECT_TRUE(WaitFor(EVENT_PACKET_FILTER_ATTACH, [&](const NetSeen &s) {
                 return s.Number(5154) == 4 && s.Buffers.count(46) != 0 && s.Buffers.at(46) == expected;
             }));
         }},
        {"a DNS query to a fake server on 127.0.0.1:53",
         [&] {
             const std::string label = RandomLabel();
             std::string query("\x77\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
             query += static_cast<char>(label.size());
             query += label;
             query += std::string("\x04test\x00\x00\x01\x00\x01", 10);
             QV_RUN_CHILD(child, "127.0.0.1:53 is taken on this host", [&query](std::vector<ULONG64> &) {
                 const int server = Bound(AF_INET, SOCK_DGRAM, 53);
                 if (server < 0) {
                     return kChildSkip;
                 }
                 const int client = Connect(AF_INET, SOCK_DGRAM, 53);
                 if (send(client, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
                     return 1;
                 }
                 char in[512];
                 sockaddr_in from{};
                 socklen_t fromLength = sizeof(from);
                 const ssize_t got =
                     recvfrom(server, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
                 if (got != static_cast<ssize_t>(query.size())) {
                     return 2;
                 }
                 std::string answer = query;
                 answer[2] = '\x81';
                 answer[3] = '\x80';
                 answer[7] = '\x01';
                 answer += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x07", 16);
                 sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
                 char reply[512];
                 (void)recv(client, reply, sizeof(reply), 0);
                 close(client);
                 close(server);
                 return 0;
             });
             const std::string name = label + ".test";
             EXPECT_TRUE(WaitFor(EVENT_NETWORK_DNS_DATA_EVENT_IP4, [&](const NetSeen &s) {
                 return s.Buffers.count(857) != 0 &&
                        std::string(s.Buffers.at(857).begin(), s.Buffers.at(857).end()) == query;
             }));
             EXPECT_TRUE(WaitFor(0x3400017E, [&](const NetSeen &s) {
                 return s.Text(297) == name && s.Number(296) == 1 && !s.Has(2227);
             }));
             EXPECT_TRUE(WaitFor(0x3400017E, [&](const NetSeen &s) {
                 return s.Text(297) == name && s.Text(2227) == "192.0.2.7";
             }));
         }},
        {"a GET with Host to a local HTTP server",
         [&] {
             const std::string request = "GET /probe/" + RandomLabel() + " HTTP/1.1\r\nHost: local.test\r\n\r\n";
             QV_RUN_CHILD(child, "", [&request](std::vector<ULONG64> &) {
                 const int listener = Bound(AF_INET, SOCK_STREAM);
                 if (listener < 0 || listen(listener, 4) != 0) {
                     return 1;
                 }
                 const int client = Connect(AF_INET, SOCK_STREAM, PortOf(listener));
                 const int peer = accept(listener, nullptr, nullptr);
                 if (peer < 0) {
                     return 2;
                 }
                 (void)send(client, request.data(), request.size(), 0);
                 char in[1024];
                 (void)recv(peer, in, sizeof(in), 0);
                 const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                 (void)send(peer, response, sizeof(response) - 1, 0);
                 char back[256];
                 (void)recv(client, back, sizeof(back), 0);
                 close(peer);
                 close(client);
                 close(listener);
                 return 0;
             });
             EXPECT_TRUE(WaitFor(0x318009F5, [&](const NetSeen &s) {
                 return s.Number(1613) == 1 && s.Text(4138) == "local.test" && s.Text(4311).rfind("/probe/", 0) == 0;
             }));
             EXPECT_TRUE(WaitFor(0x30800B86, [](const NetSeen &s) { return s.Number(1614) == 200; }));
         }},
        {"a Python ssl client with SNI to a local listener",
         [&] {
             const int listener = Bound(AF_INET, SOCK_STREAM);
             ASSERT_EQ(listen(listener, 4), 0);
             const USHORT port = PortOf(listener);
             std::thread server([listener] {
                 const int peer = accept(listener, nullptr, nullptr);
                 char hello[4096];
                 (void)recv(peer, hello, sizeof(hello), 0);
                 close(peer);
             });
             const std::string command = std::string("python3 ") + QV_PROTOCOL_TEST_DIR +
                                         "/tls_hello_reference.py --server-name sni.sarnel.test --connect " +
                                         std::to_string(port);
             FILE *pipe = popen(command.c_str(), "r");
             ASSERT_NE(pipe, nullptr);
             char line[8192];
             std::vector<std::string> lines;
             while (fgets(line, sizeof(line), pipe) != nullptr) {
                 std::string text(line);
                 text.erase(text.find_last_not_of("\r\n") + 1);
                 lines.push_back(text);
             }
             pclose(pipe);
             server.join();
             close(listener);
             ASSERT_EQ(lines.size(), 3u);
             EXPECT_TRUE(WaitFor(0x328009B1, [&](const NetSeen &s) {
                 if (s.Text(297) != "sni.sarnel.test" || s.Buffers.count(4339) == 0) {
                     return false;
                 }
                 char hex[33];
                 for (int i = 0; i < 16; ++i) {
                     snprintf(hex + 2 * i, 3, "%02x", s.Buffers.at(4339)[static_cast<size_t>(i)]);
                 }
                 return std::string(hex) == lines[2] && s.Has(2851);
             }));
         }},
        {"routes and a link request in a network namespace with a veth",
         [&] {
             if (system("command -v ip >/dev/null 2>&1") != 0) {
                 GTEST_SKIP() << "no ip command here";
             }
             const pid_t child = fork();
             if (child == 0) {
                 if (unshare(CLONE_NEWNET) != 0) {
                     _exit(3);
                 }
                 const int rc = system("ip link add qvn0 type veth peer name qvn1 && ip addr add 10.97.0.1/24 dev qvn0"
                                       " && ip link set qvn0 up && ip link set qvn1 up"
                                       " && ip route add 10.98.0.0/16 via 10.97.0.2"
                                       " && ip route add 10.99.0.0/16 dev qvn0"
                                       " && ip route del 10.98.0.0/16 && ip link show >/dev/null");
                 _exit(rc == 0 ? 0 : 4);
             }
             int status = 0;
             waitpid(child, &status, 0);
             if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) {
                 GTEST_SKIP() << "no network namespace for the test";
             }
             ASSERT_EQ(WEXITSTATUS(status), 0) << "the ip commands failed";
             EXPECT_TRUE(WaitFor(EVENT_ROUTE_ADDED, [](const NetSeen &s) {
                 return s.Text(6768) == "IPv4=10.98.0.0" && s.Text(6769) == "IPv4=10.97.0.2";
             }));
             // The directly connected route is kept, without a gateway.
             EXPECT_TRUE(WaitFor(EVENT_ROUTE_ADDED, [](const NetSeen &s) {
                 return s.Text(6768) == "IPv4=10.99.0.0" && !s.Has(6769);
             }));
             EXPECT_TRUE(WaitFor(EVENT_ROUTE_DELETED, [](const NetSeen &s) { return s.Text(6768) == "IPv4=10.98.0.0"; }));
             EXPECT_TRUE(WaitFor(EVENT_NETLINK_GET_LINK, [](const NetSeen &) { return true; }));
         }},
    };
#undef QV_RUN_CHILD
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Trigger);
        row.Run();
    }
}

constexpr const char *kOpenssl = "/usr/bin/openssl";
constexpr const char *kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
constexpr ULONG64 kOpenSslUprobeTag = 0x180000000B76;
constexpr ULONG kUprobeFeatureOpenSsl = 1;

// A program with stdin from stdinFd and stdout/stderr to /dev/null; the
// arguments are laid out before the fork.
pid_t Spawn(const std::vector<std::string> &args, int stdinFd)
{
    std::vector<char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdinFd, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Whether a TCP socket listens on 127.0.0.1:port.
bool Listening(USHORT port)
{
    std::ifstream in("/proc/net/tcp");
    char wanted[16];
    snprintf(wanted, sizeof(wanted), "0100007F:%04X", static_cast<unsigned>(port));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// A command-name buffer up to its terminator; "<absent>" without the field.
std::string CommandName(const NetSeen &seen, USHORT field)
{
    if (seen.Buffers.count(field) == 0) {
        return "<absent>";
    }
    const std::string text(seen.Buffers.at(field).begin(), seen.Buffers.at(field).end());
    return text.substr(0, text.find('\0'));
}

// The flow-visibility class is the tests' stand-in here (flow on for any
// tags), so the event source's flow settings and the uprobe manager's
// openssl feature come on as they would from the real component.
class NetworkFlowKernelTest : public NetworkEventsKernelTest {
protected:
    std::string ExtraClasses() const override { return "class 0x431 class 0x469"; }

    // FLOW_DATA records dropped and counted: by the programs (ring full,
    // rate limit) or by user space (back-pressure). Every loaded sensor sees
    // the whole host, so others' bursts can fill this one's rings.
    ULONG64 FlowDataLost() const { return LostRecords(m_Sensor, {SARNEL_MSG_FLOW_DATA}); }
};

struct ActorRelease {
    void operator()(UprobeManagerActor *actor) const { static_cast<IObject *>(actor)->Release(); }
};

TEST_F(NetworkFlowKernelTest, OpensslSessionBecomesFlowData)
{
    if (access(kOpenssl, X_OK) != 0 || access(kLibssl, R_OK) != 0) {
        GTEST_SKIP() << "needs " << kOpenssl << " and " << kLibssl;
    }
    // The settings the flow-visibility component answers, pushed into the
    // programs as a change of tags would.
    FlowOn() = true;
    m_Sensor->RefreshFlowSettings(nullptr);
    ASSERT_TRUE(m_Sensor->IsFlowEnabled());
    m_Sensor->ApplyFlowSettings();
    ASSERT_TRUE(m_Sensor->Loader()->IsFeatureEnabled(BPF_FEATURE_FLOW)) << "the \"flow\" feature did not switch on";

    // The uprobe manager, with its openssl feature on by the tags, attaches
    // the eight libssl programs when libssl is reported mapped.
    std::unique_ptr<UprobeManagerActor, ActorRelease> actor(new (QvNonPaged, QV_TAG_OBJECT)
                                                                UprobeManagerActor(m_Kernel.Context()));
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    UprobeManager &manager = actor->Manager();
    if (manager.IsFeatureBlocked(kUprobeFeatureOpenSsl)) {
        GTEST_SKIP() << "uretprobes are blocked on this kernel version, so the openssl probes stay off";
    }
    FakeTagCollection tags{UPROBE_MASTER_TAG, kOpenSslUprobeTag};
    FakeTagsEvent tagsEvent(0x30800208, &tags);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &tagsEvent), STATUS_SUCCESS);
    ASSERT_TRUE(manager.IsFeatureEnabled(kUprobeFeatureOpenSsl));

    const int fd = open(kLibssl, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ULONG64 inode = 0;
    ULONG device = 0;
    ULONG64 ctime = 0;
    const NTSTATUS info = m_Sensor->Loader()->GetUprobeInodeInfo(fd, &inode, &device, &ctime);
    close(fd);
    ASSERT_EQ(info, STATUS_SUCCESS);
    // The mapping programs' entry for the file, as they make it on a
    // mapping, then the mapping as its event carries it.
    UCHAR key[16] = {};
    memcpy(key, &inode, 8);
    memcpy(key + 8, &device, 4);
    ASSERT_EQ(m_Sensor->Maps()->UpdateElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &ctime, sizeof(ctime), 0),
              STATUS_SUCCESS);
    ASSERT_EQ(manager.AttachCandidate(static_cast<LONG>(getpid()), inode, ctime, 0, device, 100, 0, kLibssl,
                                      UPROBE_TYPE_OPENSSL, MMAP_SHARED_LIBRARY, false),
              STATUS_SUCCESS);
    ASSERT_EQ(manager.TotalActive(), 8u);

    // A throw-away certificate, a server on a free loopback port and a
    // client that sends the marker once the server listens.
    char folder[] = "/tmp/qvflow.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string cert = std::string(folder) + "/cert.pem";
    const std::string keyFile = std::string(folder) + "/key.pem";
    const std::string make = std::string(kOpenssl) +
                             " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                             " -days 1 -keyout " + keyFile + " -out " + cert + " >/dev/null 2>&1";
    const int made = system(make.c_str());
    const int probe = Bound(AF_INET, SOCK_STREAM);
    const USHORT port = PortOf(probe);
    close(probe);
    int serverIn[2];
    int clientIn[2];
    ASSERT_EQ(pipe2(serverIn, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(clientIn, O_CLOEXEC), 0);
    const std::string marker = "flow-" + RandomLabel();
    pid_t server = -1;
    pid_t client = -1;
    bool listening = false;
    if (made == 0) {
        server = Spawn({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
                        keyFile, "-quiet"},
                       serverIn[0]);
        listening = WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (Exited(server)) {
                    server = -1; // reaped: nothing left to stop
                    return true;
                }
                return Listening(port);
            },
            std::chrono::seconds(60)) &&
                    server > 0;
    }
    if (listening) {
        client = Spawn({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"},
                       clientIn[0]);
    }
    const std::string line = marker + "\n";
    const bool sent = client > 0 && write(clientIn[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());

    const ULONG64 lostBefore = FlowDataLost();
    const auto carries = [&](const NetSeen &s, ULONG64 operation) {
        return s.Number(6417) == operation && s.Buffers.count(6461) != 0 &&
               std::string(s.Buffers.at(6461).begin(), s.Buffers.at(6461).end()).find(marker) != std::string::npos;
    };
    NetSeen written;
    NetSeen read;
    bool seen = false;
    ULONG64 lost = 0;
    if (sent) {
        // The client's SSL_write (6) and the server's SSL_read (9). On a host
        // busier than this sensor, until FLOW_DATA is counted lost (after a
        // grace period, as others' are lost too) or the deadline.
        seen = WaitSeenOrLost(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                bool write = false;
                bool got = false;
                for (const NetSeen &s : m_Log.Of(EVENT_FLOW_DATA_IP4_INTERNAL)) {
                    if (!write && carries(s, 6)) {
                        written = s;
                        write = true;
                    } else if (!got && carries(s, 9)) {
                        read = s;
                        got = true;
                    }
                }
                return write && got;
            },
            [this] { return FlowDataLost(); }, lostBefore, &lost, std::chrono::seconds(120));
    }
    Stop(client);
    Stop(server);
    for (int end : {serverIn[0], serverIn[1], clientIn[0], clientIn[1]}) {
        close(end);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    actor.reset();
    ASSERT_EQ(made, 0) << "openssl req could not make the certificate";
    ASSERT_TRUE(listening) << "openssl s_server did not listen on 127.0.0.1:" << port;
    ASSERT_TRUE(sent) << "the marker could not be handed to openssl s_client";
    if (!seen) {
        ASSERT_GT(lost, 0u) << "the marker did not come back as written and read FlowDataIP4Internal, and no "
                               "FLOW_DATA record was counted lost";
        GTEST_SKIP() << "the host outran this sensor: " << lost << " FLOW_DATA records dropped and counted";
    }
    for (const NetSeen *e : {&written, &read}) {
        EXPECT_EQ(CommandName(*e, 6559), "openssl");
        EXPECT_EQ(CommandName(*e, 6561), "openssl");
        EXPECT_EQ(e->Number(107), static_cast<ULONG64>(geteuid()));
        EXPECT_EQ(e->Number(6459), 0u);
        EXPECT_EQ(e->Number(6940), 1u);
        EXPECT_EQ(e->Number(6460), 1u);
    }
    // The tuple, in host order, where the call itself moved the socket's
    // bytes; data libssl had buffered carries none.
    if (written.Number(172) != 0) {
        EXPECT_EQ(written.Number(172), 0x7F000001u);
        EXPECT_EQ(written.Number(169), port);
    }
    if (read.Number(171) != 0) {
        EXPECT_EQ(read.Number(171), 0x7F000001u);
        EXPECT_EQ(read.Number(168), port);
    }
}

} // namespace
