// SslSocket against the stand-in cloud: pinning, names, routes, the proxy
// tunnel and TLS I/O. Every case spawns its own stand-in (label standin) and
// skips with the reason when python3, openssl or the PKI are missing.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/testing/manifest_bus.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::CommsRecordBuilder;
using qv::testing::FakeSettingsReader;
using qv::testing::InstalledService;
using qv::testing::NetComponents;
using qv::testing::RecordingErrorManager;
using qv::testing::StandInCloud;
using qv::testing::TraceCapture;

constexpr SocketTimings kFast = kSocketTimings.Scaled(100);

struct PinSpec {
    const char *Certificate; // a PKI name
    USHORT Position;
};

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class SslSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        m_Settings.Set(u"DP", {1, 0, 0, 0}); // the proxy only where a case asks for it
    }

    // The endpoint record with the pins (and fallback addresses for a host).
    void Configure(const std::vector<PinSpec> &pins,
                   const std::vector<CommsRecordBuilder::DnsFallback> &fallbacks = {},
                   qv::testing::FakeNetPolicyManager *npm = nullptr)
    {
        CommsRecordBuilder::Endpoint endpoint;
        for (const PinSpec &pin : pins) {
            endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der(pin.Certificate), pin.Position));
        }
        endpoint.Fallbacks = fallbacks;
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(m_Comms.Parse(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms.SetActiveConfig(1), STATUS_SUCCESS);
        m_Components = std::make_unique<NetComponents>(&m_Comms, npm);
        ASSERT_EQ(m_Components->Status(), STATUS_SUCCESS);
        if (npm != nullptr) {
            m_Components->ActivateBus();
        }
    }

    SslSocket *NewSocket(const SocketTimings &timings = kFast)
    {
        auto *socket = new (QvNonPaged, QV_TAG_OBJECT) SslSocket(m_Components->Context(), timings);
        EXPECT_EQ(socket->SSLInit(), STATUS_SUCCESS);
        m_Sockets.push_back(socket);
        return socket;
    }

    NTSTATUS ConnectTo(SslSocket *socket, const std::string &host, USHORT port, ULONG *route,
                       PSIZED_BUFFER *block = nullptr)
    {
        std::u16string wide = Wide(host);
        UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
        LONG64 timeout = SOCKET_ONE_SECOND * 5;
        return socket->Connect(&text, port, nullptr, &timeout, 0, route, block);
    }

    void TearDown() override
    {
        for (SslSocket *socket : m_Sockets) {
            socket->Release();
        }
        m_Sockets.clear();
        m_Components.reset();
    }

    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    CommsRecordBuilder m_Builder;
    CommsConfigurations m_Comms;
    std::unique_ptr<NetComponents> m_Components;
    std::vector<SslSocket *> m_Sockets;
};

struct PinCase {
    const char *Name;
    const char *Chain;
    const char *Tls;
    std::vector<PinSpec> Pins;
    const char *Host; // "" for the local name
    NTSTATUS Expected;
    const char *Trace; // a line the failure writes
};
void PrintTo(const PinCase &c, std::ostream *os) { *os << c.Name; }

class PinTableTest : public SslSocketTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTableTest, ChainHostAndPinDecide)
{
    const PinCase &c = GetParam();
    StandInCloud cloud({"--listener", std::string("name=a,chain=") + c.Chain + ",tls=" + c.Tls});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure(c.Pins);
    RecordingErrorManager errors;
    TraceCapture trace;
    SslSocket *socket = NewSocket();
    ULONG route = 77;
    PSIZED_BUFFER block = nullptr;
    const std::string host = c.Host[0] != '\0' ? c.Host : "localhost";
    EXPECT_EQ(ConnectTo(socket, host, cloud.Port("a"), &route, &block), c.Expected) << trace.Text();
    if (NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(route, SOCKET_ROUTE_DIRECT);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->Size, 32u) << "the digest of the accepted certificate";
        ExFreePoolWithTag(block, QV_TAG_INLINE_SIZED);
        EXPECT_TRUE(socket->IsConnected());
        EXPECT_EQ(errors.Count(STATUS_REPORT_CERTIFICATE_CHECK), 0u);
    } else {
        EXPECT_EQ(route, 0u);
        EXPECT_EQ(block, nullptr);
        EXPECT_TRUE(trace.Contains(c.Trace)) << trace.Text();
        ASSERT_EQ(errors.Count(STATUS_REPORT_CERTIFICATE_CHECK), 1u);
        EXPECT_EQ(errors.Reports()[0].Facility, 1006u);
        EXPECT_EQ(errors.Reports()[0].Line, 2422u);
    }
    // The name asked for is the name sent, whatever the outcome.
    const std::string sni = host == "127.0.0.1" || host == "::1" ? "" : "\"sni\": \"" + host + "\"";
    EXPECT_TRUE(cloud.WaitForText("\"event\": \"connect\"", 5s));
    if (!sni.empty()) {
        EXPECT_EQ(cloud.Count({"\"event\": \"connect\"", sni}), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, PinTableTest,
    ::testing::Values(
        PinCase{"ca1_at_1_with_leaf1", "leaf1+ca1", "1.2-1.3", {{"ca1", 1}}, "", STATUS_SUCCESS, ""},
        PinCase{"no_pin_matches", "leaf1+ca1", "1.2-1.3", {{"ca2", 1}, {"ca1", 0}}, "", STATUS_CERTIFICATE_NOT_PINNED,
                "Could not find pinned certificate"},
        PinCase{"leaf2_presented_with_pinned_ca1", "leaf2+ca1", "1.2-1.3", {{"ca1", 1}}, "",
                STATUS_CERTIFICATE_NOT_PINNED, "Invalid peer certificate signature"},
        PinCase{"self_signed_pinned_at_0", "selfsigned", "1.2-1.3", {{"selfsigned", 0}}, "", STATUS_SUCCESS, ""},
        PinCase{"leaf3_reached_as_localhost", "leaf3+ca1", "1.2-1.3", {{"ca1", 1}}, "", STATUS_CERTIFICATE_NOT_PINNED,
                "Peer certificate does not match host localhost"},
        PinCase{"numeric_ipv4_host", "leaf1+ca1", "1.2-1.3", {{"ca1", 1}}, "127.0.0.1", STATUS_SUCCESS, ""},
        PinCase{"numeric_ipv6_host", "leaf1+ca1", "1.2-1.3", {{"ca1", 1}}, "::1", STATUS_SUCCESS, ""},
        PinCase{"tls_1_2_only", "leaf1+ca1", "1.2", {{"ca1", 1}}, "", STATUS_SUCCESS, ""},
        PinCase{"tls_1_3_only", "leaf1+ca1", "1.3", {{"ca1", 1}}, "", STATUS_SUCCESS, ""}),
    [](const auto &entry) { return std::string(entry.param.Name); });

TEST_F(SslSocketTest, TlsVersionsAreTheOnesTheListenersAllow)
{
    StandInCloud cloud(
        {"--listener", "name=a,chain=leaf1+ca1,tls=1.2", "--listener", "name=b,chain=leaf1+ca1,tls=1.3"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    ULONG route = 0;
    EXPECT_EQ(ConnectTo(NewSocket(), "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(ConnectTo(NewSocket(), "localhost", cloud.Port("b"), &route), STATUS_SUCCESS);
    EXPECT_TRUE(cloud.WaitForText("\"version\": \"TLSv1.3\"", 5s));
    EXPECT_EQ(cloud.Count({"\"listener\": \"a\"", "\"version\": \"TLSv1.2\""}), 1u);
    EXPECT_EQ(cloud.Count({"\"listener\": \"b\"", "\"version\": \"TLSv1.3\""}), 1u);
}

TEST_F(SslSocketTest, AHostOutsideThePatternNeverConnects)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    TraceCapture trace;
    SslSocket *socket = NewSocket();
    ULONG route = 5;
    EXPECT_EQ(ConnectTo(socket, "a_b", cloud.Port("a"), &route), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ConnectTo(socket, "local host", cloud.Port("a"), &route), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(route, 0u);
    EXPECT_TRUE(trace.Contains("Invalid Parameter Host: a_b"));
    EXPECT_EQ(socket->InnerSocket()->Descriptor(), -1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud.Count({"\"event\": \"connect\""}), 0u);

    EXPECT_TRUE(socket->MatchesPattern("::1", "^[a-zA-Z0-9.:-]+$"));
    EXPECT_FALSE(socket->MatchesPattern("x", "(")) << "a pattern that does not compile";
}

TEST_F(SslSocketTest, DnsFallbackCarriesTheHostNameInSni)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf3+ca1"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    const std::string name = StandInCloud::Leaf3Name();
    Configure({{"ca1", 1}}, {{Wide(name), {u"127.0.0.1"}}, {u"other.sarnel-standin.invalid", {u"127.0.0.1"}}});
    ULONG route = 0;
    SslSocket *socket = NewSocket();
    ASSERT_EQ(ConnectTo(socket, name, cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(route, SOCKET_ROUTE_DNS_FALLBACK);
    EXPECT_TRUE(cloud.WaitForText("\"sni\": \"" + name + "\"", 5s));

    // The same listener reached through a fallback address under another
    // name is refused by the name check.
    EXPECT_EQ(ConnectTo(NewSocket(), "other.sarnel-standin.invalid", cloud.Port("a"), &route),
              STATUS_CERTIFICATE_NOT_PINNED);
}

TEST_F(SslSocketTest, EchoesRecordsLargerThanOneTlsRecord)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    SslSocket *socket = NewSocket();
    ULONG route = 0;
    ASSERT_EQ(ConnectTo(socket, "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(ConnectTo(socket, "localhost", cloud.Port("a"), &route), STATUS_CONNECTION_IN_USE);

    std::vector<UCHAR> data(40000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 7);
    }
    const UCHAR magic[2] = {0xEC, 0x01};
    LONG64 timeout = SOCKET_ONE_SECOND * 5;
    ASSERT_EQ(socket->Send(magic, 2, nullptr, &timeout), STATUS_SUCCESS);
    ASSERT_EQ(socket->Send(data.data(), static_cast<LONG>(data.size()), nullptr, &timeout), STATUS_SUCCESS);
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(socket->ReceiveExact(back.data(), static_cast<LONG>(back.size()), nullptr, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(back, data);

    UCHAR *chunk = nullptr;
    ULONG length = 0;
    EXPECT_EQ(socket->Receive(&chunk, &length), STATUS_PENDING);
}

// With read-ahead, one read of the connection may take several records, so
// the socket can be empty while TLS still holds whole ones: a reader that
// receives until it is told to wait gets every byte. Without a connection
// there is nothing to set.
TEST_F(SslSocketTest, ReadAheadHandsOutHeldRecordsBeforeAnyWait)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    SslSocket *socket = NewSocket();
    EXPECT_EQ(socket->SetReadAhead(), STATUS_UNSUCCESSFUL);
    ULONG route = 0;
    ASSERT_EQ(ConnectTo(socket, "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    ASSERT_EQ(socket->SetReadAhead(), STATUS_SUCCESS);

    std::vector<UCHAR> data(50000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 13);
    }
    const UCHAR magic[2] = {0xEC, 0x01};
    LONG64 timeout = SOCKET_ONE_SECOND * 5;
    ASSERT_EQ(socket->Send(magic, 2, nullptr, &timeout), STATUS_SUCCESS);
    ASSERT_EQ(socket->Send(data.data(), static_cast<LONG>(data.size()), nullptr, &timeout), STATUS_SUCCESS);
    std::vector<UCHAR> back;
    while (back.size() < data.size()) {
        UCHAR *chunk = nullptr;
        ULONG length = 0;
        const NTSTATUS status = socket->Receive(&chunk, &length);
        if (status == STATUS_PENDING) {
            LONG64 wait = SOCKET_ONE_SECOND * 5;
            ASSERT_EQ(socket->WaitForReceive(nullptr, &wait), STATUS_SUCCESS) << back.size() << " bytes back";
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_GT(length, 0u);
        back.insert(back.end(), chunk, chunk + length);
    }
    EXPECT_EQ(back, data);
}

TEST_F(SslSocketTest, DisconnectFromAnotherThreadWakesABlockedReceive)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    SslSocket *socket = NewSocket();
    ULONG route = 0;
    ASSERT_EQ(ConnectTo(socket, "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    const UCHAR magic[2] = {0xEC, 0x01};
    ASSERT_EQ(socket->Send(magic, 2, nullptr, nullptr), STATUS_SUCCESS);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread receiver([&] {
        UCHAR byte;
        result = socket->ReceiveExact(&byte, 1, nullptr, nullptr);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    receiver.join();
    EXPECT_FALSE(NT_SUCCESS(result.load()));
    EXPECT_FALSE(socket->IsConnected());
}

// ---- Proxy tunnel ---------------------------------------------------------------

struct ProxyCase {
    const char *Mode;
    NTSTATUS Expected;
    const char *Trace;
};
void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.Mode; }

class ProxyTunnelTest : public SslSocketTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTunnelTest, TheProxyAnswerDecides)
{
    const ProxyCase &c = GetParam();
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1", "--proxy", std::string("name=p,mode=") + c.Mode});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    TraceCapture trace;
    SslSocket *socket = NewSocket();
    const std::string port = std::to_string(cloud.Port("a"));
    const std::string proxyPort = std::to_string(cloud.Port("p"));
    EXPECT_EQ(socket->ProxyConnect("localhost", port.c_str(), "127.0.0.1", proxyPort.c_str(), nullptr), c.Expected);
    EXPECT_TRUE(trace.Contains(c.Trace)) << trace.Text();
    if (!NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(socket->InnerSocket()->Descriptor(), -1) << "a failed tunnel leaves the inner socket closed";
    }
    // The request text, exactly.
    const std::string request = "CONNECT localhost:" + port + " HTTP/1.1\\r\\nHost: localhost:" + port +
                                "\\r\\nUser-Agent: Velmonquist Sarnel Sensor\\r\\n\\r\\n";
    EXPECT_TRUE(cloud.WaitForText("\"text\": \"" + request + "\"", 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProxyTunnelTest,
    ::testing::Values(ProxyCase{"split", STATUS_SUCCESS, ""},
                      ProxyCase{"exact", STATUS_SUCCESS, "Malformed response from proxy (too long)"},
                      ProxyCase{"refuse", STATUS_PROXY_REFUSED, "The proxy server returned a non-success status: 407"},
                      ProxyCase{"long", STATUS_PROXY_RESPONSE_MALFORMED, "Malformed response from proxy (too long)"},
                      ProxyCase{"malformed", STATUS_PROXY_RESPONSE_MALFORMED, "Malformed response from proxy"},
                      ProxyCase{"silent", STATUS_IO_TIMEOUT, "Timeout waiting for proxy response"}),
    [](const auto &entry) { return std::string(entry.param.Mode); });

TEST_F(SslSocketTest, ConnectRunsThroughTheProxyAndFallsBackToDirect)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1", "--proxy", "name=p,mode=split", "--proxy",
                        "name=r,mode=refuse"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    m_Settings.Set(u"DP", {0, 0, 0, 0});
    m_Settings.SetText(u"APH", "127.0.0.1");
    m_Settings.SetText(u"APP", std::to_string(cloud.Port("p")));
    ULONG route = 0;
    ASSERT_EQ(ConnectTo(NewSocket(), "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(route, SOCKET_ROUTE_PROXY);
    EXPECT_TRUE(cloud.WaitForText("\"event\": \"proxy_tunnel\"", 5s));
    EXPECT_TRUE(cloud.WaitForText("\"sni\": \"localhost\"", 5s)) << "the tunnel carries the host's name";

    m_Settings.SetText(u"APP", std::to_string(cloud.Port("r")));
    ASSERT_EQ(ConnectTo(NewSocket(), "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(route, SOCKET_ROUTE_DIRECT);

    // An empty proxy host fails before any connection.
    m_Settings.SetText(u"APH", "");
    TraceCapture trace;
    ASSERT_EQ(ConnectTo(NewSocket(), "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
    EXPECT_EQ(route, SOCKET_ROUTE_DIRECT);
    EXPECT_TRUE(trace.Contains("proxy host is empty"));
}

TEST_F(SslSocketTest, AFailedTunnelHandsTheDirectAttemptAFreshPortAllowance)
{
    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1", "--proxy", "name=r,mode=refuse"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    qv::testing::FakeNetPolicyManager npm;
    npm.SetContained(true);
    Configure({{"ca1", 1}}, {}, &npm);
    m_Settings.Set(u"DP", {0, 0, 0, 0});
    m_Settings.SetText(u"APH", "127.0.0.1");
    m_Settings.SetText(u"APP", std::to_string(cloud.Port("r")));
    {
        SslSocket *socket = NewSocket();
        ULONG route = 0;
        ASSERT_EQ(ConnectTo(socket, "localhost", cloud.Port("a"), &route), STATUS_SUCCESS);
        EXPECT_EQ(route, SOCKET_ROUTE_DIRECT);
        const auto during = npm.Snapshot();
        EXPECT_EQ(during.AllowPortHbfw, 2) << "the proxy's port, then the direct connection's own";
        EXPECT_EQ(during.RevertPortHbfw, 1);
        EXPECT_EQ(during.AllowPortContainment, 2);
        EXPECT_EQ(during.ReleasePortContainment, 1);
        EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    }
    const auto counts = npm.Snapshot();
    EXPECT_EQ(counts.AllowPortHbfw, counts.RevertPortHbfw);
    EXPECT_EQ(counts.AllowPortContainment, counts.ReleasePortContainment);
    EXPECT_EQ(counts.AllowDns, counts.ReleaseDns);
}

TEST_F(SslSocketTest, AProxyRequestThatCannotFitIsRefusedBeforeConnecting)
{
    StandInCloud cloud({"--proxy", "name=r,mode=refuse"});
    ASSERT_TRUE(cloud.Ready()) << cloud.Reason();
    Configure({{"ca1", 1}});
    const std::string proxyPort = std::to_string(cloud.Port("r"));
    SslSocket *socket = NewSocket();
    const std::string fits(983, 'a');
    const std::string tooLong(984, 'a');
    EXPECT_EQ(socket->ProxyConnect(tooLong.c_str(), "65535", "127.0.0.1", proxyPort.c_str(), nullptr),
              STATUS_NAME_TOO_LONG);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cloud.Count({"\"event\": \"proxy_request\""}), 0u);
    EXPECT_EQ(socket->ProxyConnect(fits.c_str(), "65535", "127.0.0.1", proxyPort.c_str(), nullptr),
              STATUS_PROXY_REFUSED);
    EXPECT_TRUE(cloud.WaitForText("\"event\": \"proxy_request\"", 5s)) << "983 characters still fit";
}

// ---- The stand-in's PKI ---------------------------------------------------------------

TEST(StandInPkiTest, KeysAreOwnerOnlyAndNeverInTheSourcesOrAProgram)
{
    const std::string missing = StandInCloud::Missing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(program.empty());
    for (const char *name : {"ca1", "ca2", "leaf1", "leaf2", "leaf3", "selfsigned"}) {
        const std::string path = StandInCloud::PkiDir() + "/" + name + ".key";
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        std::ifstream key(path);
        std::string line;
        while (std::getline(key, line)) {
            if (line.size() >= 32 && line.rfind("-----", 0) != 0) {
                EXPECT_EQ(program.find(line), std::string::npos) << "key text of " << name << " in the program";
            }
        }
    }
    for (auto it = std::filesystem::recursive_directory_iterator(QV_SOURCE_DIR);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string leaf = it->path().filename().string();
        if (it->is_directory() && (leaf.rfind("build", 0) == 0 || leaf == ".git")) {
            it.disable_recursion_pending();
            continue;
        }
        EXPECT_NE(it->path().extension(), ".key") << it->path();
    }
}

} // namespace
