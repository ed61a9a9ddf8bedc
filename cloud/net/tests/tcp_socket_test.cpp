// TcpSocket on real loopback TCP and Unix-domain servers.

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/net/resolver.h"
#include "cloud/net/tcp_socket.h"
#include "cloud/net/tests/loopback_server.h"
#include "cloud/testing/net_components.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"
#include "sensor/state/backend.h"

namespace {

using qv::testing::FakeNetPolicyManager;
using qv::testing::FakeSettingsReader;
using qv::testing::InstalledService;
using qv::testing::LoopbackServer;
using qv::testing::NetComponents;
using qv::testing::TraceCapture;

// Tests scale every constant through SocketTimings only.
constexpr SocketTimings kFast = kSocketTimings.Scaled(100);

struct SocketDeleter {
    void operator()(TcpSocket *socket) const { socket->Release(); }
};
using SocketPtr = std::unique_ptr<TcpSocket, SocketDeleter>;

SocketPtr MakeSocket(const SocketTimings &timings = kFast)
{
    auto *socket = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(nullptr, timings);
    EXPECT_EQ(socket->Initialize(), STATUS_SUCCESS);
    return SocketPtr(socket);
}

std::string Port(USHORT port) { return std::to_string(port); }

void Echo(int fd)
{
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        if (write(fd, buffer, static_cast<size_t>(n)) != n) {
            break;
        }
    }
    close(fd);
}

class EventFd {
public:
    EventFd() : m_Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() { close(m_Fd); }
    EventFd(const EventFd &) = delete;
    EventFd &operator=(const EventFd &) = delete;
    void Signal() const
    {
        const uint64_t one = 1;
        ASSERT_EQ(write(m_Fd, &one, sizeof(one)), 8);
    }
    const int *Pointer() const { return &m_Fd; }

private:
    int m_Fd;
};

// Signals the descriptor after a moment, from another thread.
std::thread SignalLater(const EventFd &event, std::chrono::milliseconds delay = std::chrono::milliseconds(50))
{
    return std::thread([&event, delay] {
        std::this_thread::sleep_for(delay);
        event.Signal();
    });
}

// Waits until the server's handler kept the accepted descriptor; false
// after ten seconds.
bool WaitForAccepted(const std::atomic<int> &held)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held < 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TcpSocketTest : public ::testing::Test {
protected:
    void TearDown() override { QvSetSocketResolver(nullptr); }

    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    qv::testing::PoolCounters m_Pool;
};

TEST_F(TcpSocketTest, SendsReceivesAndSeesThePeerClose)
{
    LoopbackServer server(AF_INET, [](int fd) {
        char buffer[5];
        ASSERT_EQ(read(fd, buffer, 5), 5);
        ASSERT_EQ(write(fd, buffer, 5), 5);
        close(fd);
    });
    ASSERT_TRUE(server.Ok());
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(socket->IsConnected());

    const UCHAR hello[5] = {'h', 'e', 'l', 'l', 'o'};
    LONG64 timeout = SOCKET_ONE_SECOND;
    ASSERT_EQ(socket->Send(hello, 5, nullptr, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(timeout, SOCKET_ONE_SECOND) << "Send works on a copy of the time-out";
    UCHAR back[5] = {};
    ASSERT_EQ(socket->ReceiveExact(back, 5, nullptr, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, hello, 5), 0);

    // The peer closed: one Receive of 0 bytes, and an exact read fails.
    ASSERT_EQ(socket->WaitForReceive(nullptr, &timeout), STATUS_SUCCESS);
    UCHAR *data = nullptr;
    ULONG length = 99;
    EXPECT_EQ(socket->Receive(&data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(socket->ReceiveExact(back, 1, nullptr, &timeout), STATUS_CONNECTION_DISCONNECTED);
}

TEST_F(TcpSocketTest, ConnectOnAConnectedSocketLeavesTheConnection)
{
    LoopbackServer server(AF_INET, Echo);
    SocketPtr socket = MakeSocket();
    UNICODE_STRING host;
    RtlInitUnicodeString(&host, u"127.0.0.1");
    ULONG route = 0;
    ASSERT_EQ(ConnectBasic(socket.get(), &host, server.Port(), &route), STATUS_SUCCESS);
    EXPECT_EQ(route, SOCKET_ROUTE_DIRECT);
    const int before = socket->Descriptor();
    EXPECT_EQ(ConnectBasic(socket.get(), &host, server.Port(), nullptr), STATUS_CONNECTION_IN_USE);
    EXPECT_EQ(socket->Descriptor(), before);
    EXPECT_TRUE(socket->IsConnected());
}

TEST_F(TcpSocketTest, QueryInterfaceGivesOneViewForBothIds)
{
    SocketPtr socket = MakeSocket();
    void *a = nullptr;
    void *b = nullptr;
    void *c = reinterpret_cast<void *>(1);
    ASSERT_EQ(socket->QueryInterface(IID_ISocket, &a), STATUS_SUCCESS);
    ASSERT_EQ(socket->QueryInterface(IID_ISocketComms, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(socket->QueryInterface(4001, &c), STATUS_NOINTERFACE);
    EXPECT_EQ(c, nullptr);
    static_cast<ISocket *>(a)->Release();
    static_cast<ISocket *>(b)->Release();
}

// A listener that never accepts, with its queue filled, leaves a new connect
// in progress.
struct PendingConnect {
    LoopbackServer Server{AF_INET, nullptr, 0, 0};
    std::vector<int> Fillers;
    PendingConnect()
    {
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(Server.Port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            Fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PendingConnect()
    {
        for (int fd : Fillers) {
            close(fd);
        }
    }
};

TEST_F(TcpSocketTest, CancellingAPendingConnectEndsItAtOnce)
{
    PendingConnect pending;
    SocketPtr socket = MakeSocket();
    EventFd cancel;
    std::thread signaller = SignalLater(cancel);
    EXPECT_EQ(socket->Connect("127.0.0.1", Port(pending.Server.Port()).c_str(), cancel.Pointer(), nullptr, 0),
              STATUS_CANCELLED);
    signaller.join();
    EXPECT_EQ(socket->Descriptor(), -1);
    EXPECT_FALSE(socket->IsConnected());
}

TEST_F(TcpSocketTest, AConnectTimeOutFailsTheConnectWithItsWarning)
{
    PendingConnect pending;
    TraceCapture trace;
    SocketPtr socket = MakeSocket();
    LONG64 timeout = SOCKET_ONE_SECOND / 10;
    EXPECT_EQ(socket->Connect("127.0.0.1", Port(pending.Server.Port()).c_str(), nullptr, &timeout, 0),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(timeout, SOCKET_ONE_SECOND / 10) << "each address works on a copy";
    EXPECT_TRUE(trace.Contains("IO Timeout before Connect finished"));
    EXPECT_TRUE(trace.Contains("Unable to connect to 127.0.0.1:"));

    trace.Clear();
    SocketPtr quiet = MakeSocket();
    EXPECT_EQ(quiet->Connect("127.0.0.1", Port(pending.Server.Port()).c_str(), nullptr, &timeout,
                             SOCKET_FLAG_QUIET_TIMEOUTS),
              STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(trace.Contains("IO Timeout before Connect finished"));
    EXPECT_FALSE(trace.Contains("Unable to connect to"));
}

TEST_F(TcpSocketTest, SendAndReceiveWaitsEndOnCancellation)
{
    // The server reads nothing: the send fills the buffers and waits.
    std::atomic<int> held{-1};
    LoopbackServer server(AF_INET, [&held](int fd) { held = fd; });
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> big(64 << 20, 0x5A);
    {
        EventFd cancel;
        std::thread signaller = SignalLater(cancel);
        EXPECT_EQ(socket->Send(big.data(), static_cast<LONG>(big.size()), cancel.Pointer(), nullptr),
                  STATUS_CANCELLED);
        signaller.join();
    }
    {
        EventFd cancel;
        std::thread signaller = SignalLater(cancel);
        EXPECT_EQ(socket->WaitForReceive(cancel.Pointer(), nullptr), STATUS_CANCELLED);
        signaller.join();
    }
    {
        EventFd cancel;
        std::thread signaller = SignalLater(cancel);
        UCHAR byte;
        EXPECT_EQ(socket->ReceiveExact(&byte, 1, cancel.Pointer(), nullptr), STATUS_CANCELLED);
        signaller.join();
    }
    if (held >= 0) {
        close(held);
    }
}

TEST_F(TcpSocketTest, SendTimeOutBoundsTheWholeCallAndLeavesTheCallersValue)
{
    std::atomic<int> held{-1};
    LoopbackServer server(AF_INET, [&held](int fd) { held = fd; });
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> big(64 << 20, 0x5A);
    TraceCapture trace;
    LONG64 timeout = SOCKET_ONE_SECOND / 5;
    EXPECT_EQ(socket->Send(big.data(), static_cast<LONG>(big.size()), nullptr, &timeout), STATUS_IO_TIMEOUT);
    EXPECT_EQ(timeout, SOCKET_ONE_SECOND / 5);
    EXPECT_TRUE(trace.Contains("IO Timeout before Send finished"));
    if (held >= 0) {
        close(held);
    }
}

TEST_F(TcpSocketTest, WaitForReceiveRemainingWritesTheTimeBack)
{
    std::atomic<int> held{-1};
    LoopbackServer server(AF_INET, [&held](int fd) { held = fd; });
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForAccepted(held));
    std::thread writer([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(held, "x", 1), 1);
    });
    LONG64 timeout = SOCKET_ONE_SECOND * 5;
    ASSERT_EQ(socket->WaitForReceiveRemaining(nullptr, &timeout), STATUS_SUCCESS);
    writer.join();
    EXPECT_LT(timeout, 0);
    EXPECT_GT(timeout, SOCKET_ONE_SECOND * 5) << "the wait used some of the budget";

    UCHAR *data = nullptr;
    ULONG length = 0;
    ASSERT_EQ(socket->Receive(&data, &length), STATUS_SUCCESS);
    ASSERT_EQ(length, 1u);
    EXPECT_EQ(socket->Receive(&data, &length), STATUS_PENDING);

    LONG64 expired = SOCKET_ONE_SECOND / 20;
    EXPECT_EQ(socket->WaitForReceiveRemaining(nullptr, &expired), STATUS_TIMEOUT);
    EXPECT_EQ(expired, 0);
    LONG64 copied = SOCKET_ONE_SECOND / 20;
    EXPECT_EQ(socket->WaitForReceive(nullptr, &copied), STATUS_TIMEOUT);
    EXPECT_EQ(copied, SOCKET_ONE_SECOND / 20);
    close(held);
}

TEST_F(TcpSocketTest, DisconnectFromAnotherThreadWakesABlockedReceive)
{
    std::atomic<int> held{-1};
    LoopbackServer server(AF_INET, [&held](int fd) { held = fd; });
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForAccepted(held));
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread receiver([&] {
        UCHAR byte;
        result = socket->ReceiveExact(&byte, 1, nullptr, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    receiver.join();
    EXPECT_FALSE(NT_SUCCESS(result.load()));
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_EQ(socket->Descriptor(), -1);
    // The peer sees the end at once.
    char byte;
    EXPECT_EQ(read(held, &byte, 1), 0);
    // The wake-up event stays signalled: every later wait ends at once.
    LONG64 forever = SOCKET_ONE_SECOND * 100;
    EXPECT_EQ(socket->WaitForSocket(0, nullptr, &forever, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(socket->WaitForSocket(0, nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
    if (held >= 0) {
        close(held);
    }
}

// A resolver that hands out 127.0.0.1 then ::1 for "dual.test", fails for
// "never.test" and counts its calls.
std::atomic<int> g_Lookups{0};

int TestGetAddrInfo(const char *host, const char *service, const addrinfo *hints, addrinfo **result)
{
    ++g_Lookups;
    if (strcmp(host, "dual.test") == 0) {
        addrinfo numeric = *hints;
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo *v4 = nullptr;
        addrinfo *v6 = nullptr;
        if (getaddrinfo("127.0.0.1", service, &numeric, &v4) != 0 || getaddrinfo("::1", service, &numeric, &v6) != 0) {
            return EAI_FAIL;
        }
        v4->ai_next = v6;
        *result = v4;
        return 0;
    }
    if (strcmp(host, "never.test") == 0) {
        return EAI_NONAME;
    }
    return getaddrinfo(host, service, hints, result);
}

void TestFreeAddrInfo(addrinfo *result)
{
    while (result != nullptr) {
        addrinfo *next = result->ai_next;
        result->ai_next = nullptr;
        freeaddrinfo(result);
        result = next;
    }
}

const SocketResolver kTestResolver = {TestGetAddrInfo, TestFreeAddrInfo};

struct FamilyCase {
    const char *Name;
    std::vector<UCHAR> Pcpt; // empty: no value stored
    int Family;
    bool Warning;
};
void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.Name; }

class PreferredFamilyTest : public TcpSocketTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(PreferredFamilyTest, PcptOrdersTheFamilies)
{
    const FamilyCase &c = GetParam();
    LoopbackServer v4(AF_INET, Echo);
    LoopbackServer v6(AF_INET6, Echo, v4.Port());
    if (!v6.Ok()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    if (!c.Pcpt.empty()) {
        m_Settings.Set(u"PCPT", c.Pcpt);
    }
    QvSetSocketResolver(&kTestResolver);
    TraceCapture trace;
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->Connect("dual.test", Port(v4.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    sockaddr_storage local{};
    ASSERT_EQ(socket->GetLocalAddress(&local), STATUS_SUCCESS);
    EXPECT_EQ(local.ss_family, c.Family);
    EXPECT_EQ(trace.Contains("is not recognizedsetting to Auto"), c.Warning);
}

INSTANTIATE_TEST_SUITE_P(Families, PreferredFamilyTest,
                         ::testing::Values(FamilyCase{"six", {6, 0, 0, 0}, AF_INET6, false},
                                           FamilyCase{"four", {4, 0, 0, 0}, AF_INET, false},
                                           FamilyCase{"auto", {0, 0, 0, 0}, AF_INET, false},
                                           FamilyCase{"missing", {}, AF_INET, false},
                                           FamilyCase{"other", {7, 0, 0, 0}, AF_INET, true}),
                         [](const auto &entry) { return std::string(entry.param.Name); });

TEST_F(TcpSocketTest, UnixPathsUpTo107BytesConnect)
{
    qv::testing::TempRoot root;
    std::string directory = root.Path().string();
    // Pad the directory so that the socket path is exactly 107 bytes.
    std::string path = directory + "/";
    const size_t wanted = 107;
    ASSERT_LT(path.size() + 2, wanted);
    path += std::string(wanted - path.size(), 's');
    ASSERT_EQ(path.size(), 107u);
    LoopbackServer server(path, Echo);
    ASSERT_TRUE(server.Ok());
    SocketPtr socket = MakeSocket();
    ASSERT_EQ(socket->ConnectUnix(path.c_str()), STATUS_SUCCESS);
    const UCHAR ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(socket->Send(ping, 4, nullptr, nullptr), STATUS_SUCCESS);
    UCHAR back[4];
    ASSERT_EQ(socket->ReceiveExact(back, 4, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(socket->IsConnected());

    TraceCapture trace;
    SocketPtr longer = MakeSocket();
    EXPECT_EQ(longer->ConnectUnix((path + "x").c_str()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("UnixPath too long"));
}

// A socket of one thread opens nothing but itself, and its waits and
// transfers work as usual: a time-out, an exchange, the peer's end.
TEST_F(TcpSocketTest, AOneThreadSocketWorksWithoutAWakeUpEvent)
{
    qv::testing::TempRoot root;
    const std::string path = root.Path().string() + "/one";
    LoopbackServer server(path, Echo);
    ASSERT_TRUE(server.Ok());
    auto *raw = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(nullptr, kFast);
    SocketPtr socket(raw);
    // What each open descriptor names; the server's thread may accept the
    // connection at any moment, so only sockets may appear beside ours.
    const auto descriptors = [] {
        std::map<std::string, std::string> open;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            open[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), error).string();
        }
        return open;
    };
    const auto added = [&](const std::map<std::string, std::string> &before) {
        std::vector<std::string> targets;
        for (const auto &[fd, target] : descriptors()) {
            // The listing's own descriptor names the folder it lists; a
            // number it held before may now be the socket's.
            const auto was = before.find(fd);
            if ((was == before.end() || was->second != target) && target.rfind("/proc/", 0) != 0) {
                targets.push_back(target);
            }
        }
        return targets;
    };
    const auto before = descriptors();
    ASSERT_EQ(socket->InitializeForOneThread(), STATUS_SUCCESS);
    EXPECT_TRUE(added(before).empty());
    ASSERT_EQ(socket->ConnectUnix(path.c_str()), STATUS_SUCCESS);
    const std::vector<std::string> opened = added(before);
    EXPECT_FALSE(opened.empty());
    for (const std::string &target : opened) {
        EXPECT_EQ(target.rfind("socket:", 0), 0u) << target;
    }
    LONG64 wait = -10000; // 1 ms
    EXPECT_EQ(socket->WaitForSocket(SOCKET_WAIT_READ, nullptr, &wait, SOCKET_FLAG_QUIET_TIMEOUTS), STATUS_TIMEOUT);
    const UCHAR ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(socket->Send(ping, 4, nullptr, nullptr), STATUS_SUCCESS);
    UCHAR back[4];
    ASSERT_EQ(socket->ReceiveExact(back, 4, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, ping, 4), 0);
    EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    EXPECT_FALSE(socket->IsConnected());
}

TEST_F(TcpSocketTest, WithoutAPolicyComponentResolutionRunsOnceAndSilently)
{
    NetComponents components; // no class 0x417
    ASSERT_EQ(components.Status(), STATUS_SUCCESS);
    components.ActivateBus();
    INetPolicyManager *npm = nullptr;
    TraceCapture trace;
    EXPECT_EQ(GetNpm(&npm), STATUS_NOINTERFACE);
    EXPECT_EQ(npm, nullptr);
    QvSetSocketResolver(&kTestResolver);
    g_Lookups = 0;
    SocketPtr socket = MakeSocket();
    EXPECT_EQ(socket->Connect("never.test", "1", nullptr, nullptr, SOCKET_FLAG_PERSISTENT_RESOLVE),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_Lookups.load(), 1);
    EXPECT_FALSE(trace.Contains("Unable to instantiate NPM"));
    EXPECT_TRUE(trace.Contains("Unable to resolve address, getaddrinfo:"));
}

TEST_F(TcpSocketTest, PersistentResolutionTriesFiftyTimesAndStopsOnCancel)
{
    FakeNetPolicyManager npm;
    npm.SetContained(true); // a real DNS handle
    NetComponents components(nullptr, &npm);
    ASSERT_EQ(components.Status(), STATUS_SUCCESS);
    components.ActivateBus();
    QvSetSocketResolver(&kTestResolver);

    TraceCapture trace;
    g_Lookups = 0;
    SocketPtr socket = MakeSocket();
    EXPECT_EQ(socket->Connect("never.test", "1", nullptr, nullptr, SOCKET_FLAG_PERSISTENT_RESOLVE),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_Lookups.load(), 50);
    EXPECT_TRUE(trace.Contains("Error during name lookup (attempt 49):"));
    EXPECT_FALSE(trace.Contains("(attempt 50)"));

    g_Lookups = 0;
    EXPECT_EQ(socket->Connect("never.test", "1", nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_Lookups.load(), 1) << "without flag 2 one attempt";

    // A slow pause that the cancellation descriptor cuts short.
    SocketPtr slow = MakeSocket(kSocketTimings);
    EventFd cancel;
    cancel.Signal();
    g_Lookups = 0;
    trace.Clear();
    EXPECT_EQ(slow->Connect("never.test", "1", cancel.Pointer(), nullptr, SOCKET_FLAG_PERSISTENT_RESOLVE),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_Lookups.load(), 1);
    EXPECT_TRUE(trace.Contains("Unable to resolve address"));

    const FakeNetPolicyManager::Counts counts = npm.Snapshot();
    EXPECT_EQ(counts.AllowDns, 3);
    EXPECT_EQ(counts.ReleaseDns, 3);
    EXPECT_EQ(counts.AllowLocalDnsHbfw, counts.RevertLocalDnsHbfw);
    EXPECT_EQ(npm.GetRefCount(), 1u) << "every transient reference was dropped";
}

TEST_F(TcpSocketTest, PolicyAllowancesComeInBalancedPairs)
{
    FakeNetPolicyManager npm;
    npm.SetContained(true);
    NetComponents components(nullptr, &npm);
    ASSERT_EQ(components.Status(), STATUS_SUCCESS);
    components.ActivateBus();
    {
        LoopbackServer server(AF_INET, Echo);
        SocketPtr socket = MakeSocket();
        ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
        FakeNetPolicyManager::Counts during = npm.Snapshot();
        EXPECT_EQ(during.AllowPortHbfw, 1);
        EXPECT_EQ(during.AllowPortContainment, 1);
        EXPECT_EQ(during.RevertPortHbfw, 0);
        EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    }
    {
        // A refused connection: nothing listens on the port any more.
        USHORT closed;
        {
            LoopbackServer gone(AF_INET, Echo);
            closed = gone.Port();
        }
        SocketPtr socket = MakeSocket();
        EXPECT_EQ(socket->Connect("127.0.0.1", Port(closed).c_str(), nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
    }
    {
        // Released without Disconnect: the destructor reverts.
        LoopbackServer server(AF_INET, Echo);
        SocketPtr socket = MakeSocket();
        ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
    }
    const FakeNetPolicyManager::Counts counts = npm.Snapshot();
    EXPECT_EQ(counts.AllowPortHbfw, 3);
    EXPECT_EQ(counts.RevertPortHbfw, 3);
    EXPECT_EQ(counts.AllowPortContainment, 3);
    EXPECT_EQ(counts.ReleasePortContainment, 3);
    EXPECT_EQ(counts.AllowDns, counts.ReleaseDns);
    EXPECT_EQ(counts.AllowLocalDnsHbfw, counts.RevertLocalDnsHbfw);
    EXPECT_EQ(npm.GetRefCount(), 1u);

    // The kernel-module build releases the policy component without a
    // host-firewall revert; the containment allowance still goes.
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    {
        LoopbackServer server(AF_INET, Echo);
        SocketPtr socket = MakeSocket();
        ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    }
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    const FakeNetPolicyManager::Counts kernel = npm.Snapshot();
    EXPECT_EQ(kernel.RevertPortHbfw, 3);
    EXPECT_EQ(kernel.ReleasePortContainment, 4);
    EXPECT_EQ(npm.GetRefCount(), 1u);
}

TEST_F(TcpSocketTest, FreeHelpersCreateAndConnectThroughTheComponentModel)
{
    NetComponents components;
    ASSERT_EQ(components.Status(), STATUS_SUCCESS);
    LoopbackServer server(AF_INET, Echo);
    {
        ISocket *creator = nullptr;
        ASSERT_EQ(components.Create(CLID_TcpSocket, IID_ISocket, reinterpret_cast<void **>(&creator)),
                  STATUS_SUCCESS);
        ISocket *socket = nullptr;
        ASSERT_EQ(CreateSocket(creator, false, &socket), STATUS_SUCCESS);
        UNICODE_STRING host;
        RtlInitUnicodeString(&host, u"127.0.0.1");
        LONG64 timeout = SOCKET_ONE_SECOND;
        EXPECT_EQ(ConnectEx(socket, &host, server.Port(), &timeout, 0), STATUS_SUCCESS);
        EXPECT_EQ(timeout, SOCKET_ONE_SECOND);
        EXPECT_TRUE(socket->IsConnected());
        socket->Release();
        creator->Release();
    }
    // A host of 1,026 UTF-16 units does not convert.
    std::u16string longHost(1026, u'a');
    UNICODE_STRING host{static_cast<USHORT>(longHost.size() * 2), static_cast<USHORT>(longHost.size() * 2),
                        longHost.data()};
    SocketPtr socket = MakeSocket();
    EXPECT_FALSE(NT_SUCCESS(ConnectEx(socket.get(), &host, 1, nullptr, 0)));
    EXPECT_FALSE(NT_SUCCESS(ConnectBasic(socket.get(), &host, 1, nullptr)));
}

TEST_F(TcpSocketTest, PoolBlocksReturnToTheBaseline)
{
    {
        LoopbackServer server(AF_INET, Echo);
        SocketPtr socket = MakeSocket();
        ASSERT_EQ(socket->Connect("127.0.0.1", Port(server.Port()).c_str(), nullptr, nullptr, 0), STATUS_SUCCESS);
        UCHAR *data = nullptr;
        ULONG length = 0;
        socket->Receive(&data, &length);
    }
    EXPECT_GT(m_Pool.MaxObjects(QV_TAG_NET_SOCKET), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_NET_SOCKET), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), 0);
}

} // namespace
