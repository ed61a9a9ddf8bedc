// As root, on this kernel: the inbound HTTP chain as it runs in the sensor.
// The stand-in cloud sends the start trigger over the cloud link, the actor
// switches the attack-surface probes on through the real loader and maps, a
// GET to a server on a monitored port becomes InboundHttpRequestSeen (and
// InboundHttpRequestParsed under the trigger's id), and the stop trigger
// clears the probes' record, after which nothing more is reported. Both
// triggers are answered to the cloud with their request id.
//
// The server and its client run in a network namespace of their own, so the
// monitored port is free whatever this host serves on it.

#include "runtime/testing/fake_hash_services.h" // first: it sets the OpenSSL API it needs

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/module_events.h"
#include "bpf/events/testing/config_zero_fields.h"
#include "bpf/events/testing/module_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/skeleton.h"
#include "cloud/inbound_http/inbound_http_actor.h"
#include "cloud/link/comms.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/net/tcp_socket.h"
#include "cloud/testing/memory_link_settings.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/confc/config_compiler.h"
#include "core/event_throw.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"
#include "visibility/host/hw_feature_manager.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

constexpr ULONG kConfigurationLoaded = 0x348000AA;
constexpr ULONG kRequestParsed = EVENT_INBOUND_HTTP_REQUEST_PARSED;
constexpr ULONG kParsingResponse = EVENT_INBOUND_HTTP_PARSING_RESPONSE;
constexpr ULONG kStartTrigger = 0x30800E71;
constexpr auto kDeadline = 60s;

// The link's time constants a tenth of the product's: a handshake lost on a
// loaded machine is tried again within seconds.
constexpr CommsTimings kLinkTimings = kCommsTimings.Scaled(10);
LockedLinkSettings *g_LinkSettings = nullptr;

NTSTATUS CreateTestComms(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    Comms *comms = nullptr;
    const NTSTATUS status = Comms::CreateWith(context, kLinkTimings, g_LinkSettings, &comms);
    if (NT_SUCCESS(status)) {
        *object = &static_cast<IEventReceiver &>(*comms);
    }
    return status;
}

const std::vector<CLASS_TABLE_ENTRY> &ChainClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = {
        {CLID_EventBus, CreateEventBus},
        {CLID_PopulateEvent, CreatePopulateEvent},
        {CLID_Comms, CreateTestComms},
        {CLID_UidState, CreateUidStateInstance},
        {CLID_HwFeatureManager, CreateHwFeatureManagerInstance},
        {CLID_SslSocket, CreateInitialized<SslSocket>},
        {CLID_TcpSocket, CreateInitialized<TcpSocket>},
        {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
        {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
        {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
        {CLID_ThrowEvent, CreateThrowEventInstance},
        {CLID_InboundHttpParsingActor, CreateInboundHttpParsingActor},
        {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
        {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
    };
    return table;
}

void ReplaceAll(std::string *text, const std::string &from, const std::string &to)
{
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

// The module-family bus with ConfigZero's cloud link (its record pointing at
// the stand-in's port), the inbound HTTP actor and their events. Every event
// of the chain reaches R too; the actor's answers and the requests go to the
// cloud as they do in ConfigZero.
std::string ChainSource(USHORT cloudPort)
{
    std::string source = ModuleBusSource();
    source.replace(source.find("class 0x47A"), 11,
                   "class 0x47A class 0x431 class 0x3EE class 0x3F0 class 0x3EF class 0x41B class 0x400048C");
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string zero = all.str();
    const size_t linkBegin = zero.find("data comms_host");
    const size_t linkEnd = zero.find("source Comms\n", linkBegin);
    if (linkBegin == std::string::npos || linkEnd == std::string::npos) {
        return std::string();
    }
    std::string link = zero.substr(linkBegin, linkEnd + 13 - linkBegin);
    ReplaceAll(&link, "$SARNEL_CLOUD_PORT", std::to_string(cloudPort));
    source += link;
    source += "receiver inboundhttp InboundHttpParsingActor\n";
    const std::string events =
        ConfigZeroEvents({"ConfigurationLoaded", "AgentConnect", "ConnectionLost", "CloudRequestReceived",
                          "StartInboundHttpParsing", "StopInboundHttpParsing", "InboundHttpRequestParsed",
                          "InboundHttpParsingResponse"});
    source += ConfigZeroFieldsMissingFrom(source + events);
    source += events;
    const std::string seen = "route InboundHttpRequestSeen { node F { yes { now R } } }\n";
    const size_t at = source.find(seen);
    if (at == std::string::npos) {
        return std::string();
    }
    source.erase(at, seen.size());
    source += "route InboundHttpRequestSeen { node F { yes { now R now comms now inboundhttp } } }\n"
              "route ConfigurationLoaded { node F { yes { now comms } } }\n"
              "route CloudRequestReceived { node F { yes { now comms } } }\n"
              "route StartInboundHttpParsing { node F { yes { now R now inboundhttp } } }\n"
              "route StopInboundHttpParsing { node F { yes { now R now inboundhttp } } }\n"
              "route InboundHttpRequestParsed { node F { yes { now R now comms } } }\n"
              "route InboundHttpParsingResponse { node F { yes { now R now comms } } }\n";
    return source;
}

// Brings up the loopback interface of a fresh network namespace.
bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    strncpy(request.ifr_name, "lo", sizeof(request.ifr_name) - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// The trigger: in a network namespace of its own, a server on 127.0.0.1:port
// reads the request a client sends it. The bytes read, or -2 without the
// namespace, -3 without the listener.
long ServeInOwnNetwork(uint16_t port, const std::string &request)
{
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
        return -2;
    }
    uint16_t bound = port;
    const int listener = LoopbackListener(&bound);
    if (listener < 0) {
        return -3;
    }
    const long got = ServeOneRequest(listener, port, request);
    close(listener);
    return got;
}

std::string Hex(const std::vector<UCHAR> &bytes)
{
    std::string out;
    char digits[3];
    for (const UCHAR byte : bytes) {
        snprintf(digits, sizeof(digits), "%02x", byte);
        out += digits;
    }
    return out;
}

class InboundHttpKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
        InstallBusTelemetry();
        IHardwareProperty *hardware = nullptr;
        ASSERT_EQ(CreateHwFeatureManager(&hardware), STATUS_SUCCESS);
        m_Hardware = true;
        m_Reader.Set(u"DP", {1, 0, 0, 0}); // no proxy

        // The stand-in encodes the triggers and decodes the answers with the
        // sensor's own manifest (the link's record is no part of it).
        const std::string source = ChainSource(0);
        ASSERT_FALSE(source.empty()) << "ConfigZero's link or module blocks were not found";
        std::string manifest;
        std::string error;
        ASSERT_EQ(QvConfigurationManifestJson(source, &manifest, &error), STATUS_SUCCESS) << error;
        const std::string manifestPath = (m_Temp.Path() / "chain.manifest.json").string();
        std::ofstream(manifestPath) << manifest;
        m_Cloud = std::make_unique<StandInCloud>(
            std::vector<std::string>{"--listener", "name=a,chain=leaf1+ca1", "--manifest", manifestPath});
        if (!m_Cloud->Ready()) {
            GTEST_SKIP() << m_Cloud->Reason();
        }

        // The settings the bus's link is created with.
        g_LinkSettings = &m_Settings;
        std::string why;
        ASSERT_EQ(m_Kernel.Create(ChainSource(m_Cloud->Port("a")), ChainClassTable(), &why), STATUS_SUCCESS) << why;
        m_Log.Attach(m_Kernel.Bus());
        ASSERT_EQ(m_Kernel.Start(&why), STATUS_SUCCESS) << why;
        m_Sensor = m_Kernel.Sensor();
        ASSERT_NE(m_Sensor->Loader(), nullptr);

        // The link connects once the configuration is loaded.
        const ULONG formatVersion = 7;
        const USHORT configurationId = 1007;
        const USHORT headerValue = 15;
        const ULONG build = 18909;
        const ULONG headerValue2 = 8;
        const ULONG mode = 0;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"ConfigZero");
        ASSERT_EQ(FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, kConfigurationLoaded, m_Kernel.Bus(), ULONG{49},
                                            &formatVersion, ULONG{6715}, &configurationId, ULONG{127}, &headerValue,
                                            ULONG{128}, &build, ULONG{129}, &headerValue2, ULONG{15}, &name,
                                            ULONG{6481}, &mode, ULONG{0}),
                  STATUS_SUCCESS);
        ASSERT_TRUE(m_Cloud->WaitForText("\"handshake\"", kDeadline)) << "the link did not connect:\n" << CloudLines();
    }
    void TearDown() override
    {
        m_Kernel.Stop();
        g_LinkSettings = nullptr;
        m_Cloud.reset();
        if (m_Hardware) {
            DestroyHwFeatureManager();
        }
    }

    std::string CloudLines()
    {
        std::string lines;
        for (const std::string &line : m_Cloud->Lines()) {
            lines += line.substr(0, 400) + "\n";
        }
        return lines;
    }
    // The stand-in sends a trigger with the given request id.
    bool SendTrigger(const std::string &event, const std::vector<UCHAR> &id, bool withFlag)
    {
        std::string fields = "\"RequestId\": \"" + Hex(id) + "\"";
        if (withFlag) {
            fields += ", \"ParseSurfaceProbesOnly\": 1";
        }
        return m_Cloud->Command(
            "{\"command\": \"send_event\", \"event\": \"" + event + "\", \"fields\": {" + fields + "}}", 30s);
    }
    std::vector<ModuleSeenEvent> Of(ULONG eventId, const std::function<bool(const ModuleSeenEvent &)> &match)
    {
        std::vector<ModuleSeenEvent> out;
        for (const ModuleSeenEvent &seen : m_Log.Of(eventId)) {
            if (match(seen)) {
                out.push_back(seen);
            }
        }
        return out;
    }
    // Waits for count answers of status 0 carrying the id, on the bus and
    // at the cloud.
    void ExpectAnswers(const std::vector<UCHAR> &id, size_t count)
    {
        const auto answer = [&](const ModuleSeenEvent &e) { return e.Buffer(600) == id; };
        EXPECT_TRUE(WaitUntil([&] { return Of(kParsingResponse, answer).size() >= count; }, kDeadline));
        for (const ModuleSeenEvent &e : Of(kParsingResponse, answer)) {
            EXPECT_EQ(e.Number(6562), 0u);
        }
        const std::vector<std::string> atCloud = {"\"name\": \"InboundHttpParsingResponse\"",
                                                  "\"RequestId\": \"" + Hex(id) + "\"", "\"dup\": false"};
        EXPECT_TRUE(WaitUntil([&] { return m_Cloud->Count(atCloud) >= count; }, kDeadline)) << CloudLines();
        std::vector<std::string> success = atCloud;
        success.push_back("\"TriggerResponseStatus\": 0");
        EXPECT_EQ(m_Cloud->Count(success), m_Cloud->Count(atCloud)) << CloudLines();
    }
    surface_context_t SurfaceRecord()
    {
        surface_context_t record{};
        const ULONG key = 0;
        EXPECT_EQ(m_Sensor->Maps()->LookupElement(SURFACE_CONTEXT_MAP_ID, &key, sizeof(key), &record, sizeof(record)),
                  STATUS_SUCCESS);
        return record;
    }
    UCHAR SurfaceFeature() const
    {
        const sarnel_bpf *skeleton = static_cast<BpfLoader *>(m_Sensor->Loader())->GetSkeleton();
        return skeleton != nullptr ? __atomic_load_n(&skeleton->bss->g_features.surface_enabled, __ATOMIC_RELAXED)
                                   : 0xFF;
    }
    // Surface records dropped and counted: by the programs (ring full) or
    // by user space (the bus queue past its backpressure mark). Every loaded
    // sensor sees the whole host, so others' bursts can fill this one's rings.
    ULONG64 SurfaceRecordsLost() const { return LostRecords(m_Sensor, {SARNEL_MSG_SURFACE_EXTRACTION}); }

    std::vector<UCHAR> RandomId()
    {
        std::vector<UCHAR> id(16);
        for (UCHAR &byte : id) {
            byte = static_cast<UCHAR>(m_Random());
        }
        return id;
    }
    // Starts under id: the trigger reaches the actor as the link decoded it,
    // the cloud has its CloudRequestReceived and the answer, the probes'
    // record is the enable record and the feature is on.
    void Start(const std::vector<UCHAR> &id)
    {
        const auto ofId = [&](const ModuleSeenEvent &e) { return e.Buffer(600) == id; };
        ASSERT_TRUE(SendTrigger("StartInboundHttpParsing", id, true)) << CloudLines();
        ASSERT_TRUE(WaitUntil([&] { return !Of(kStartTrigger, ofId).empty(); }, kDeadline))
            << "the start trigger did not reach the bus:\n"
            << CloudLines();
        EXPECT_EQ(Of(kStartTrigger, ofId)[0].Number(6426), 1u);
        ExpectAnswers(id, 1);
        EXPECT_TRUE(m_Cloud->WaitFor(
            [&](const std::string &line) {
                return line.find("\"request_received\"") != std::string::npos &&
                       line.find(Hex(id)) != std::string::npos;
            },
            kDeadline))
            << "no CloudRequestReceived for the start trigger:\n"
            << CloudLines();
        const surface_context_t enabled = SurfaceRecord();
        EXPECT_EQ(enabled.max_requests_processed, SURFACE_MAX_REQUESTS);
        EXPECT_EQ(enabled.extraction_flags, 7u);
        EXPECT_EQ(enabled.monitored_ports[0], 80);
        EXPECT_EQ(enabled.monitored_ports[1], 8000);
        EXPECT_EQ(enabled.monitored_ports[2], 8080);
        EXPECT_EQ(enabled.monitored_ports[3], 0);
        EXPECT_EQ(SurfaceFeature(), 1);
    }
    // A GET of path with a Host header to a server on the port, and its
    // InboundHttpRequestSeen and InboundHttpRequestParsed under id. Skips
    // when the ring dropped the record and counted it.
    void GetIsReported(uint16_t port, const std::string &path, const std::vector<UCHAR> &id)
    {
        const std::string line = "GET " + path + " HTTP/1.1";
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string request = line + "\r\n" + host + "User-Agent: qv\r\nAccept: */*\r\n\r\n";
        const std::string startLine = line + "\r\n" + std::string(1, '\0');
        const auto ofRequest = [&](const ModuleSeenEvent &e) {
            return e.Buffer(6563) == std::vector<UCHAR>(startLine.begin(), startLine.end());
        };
        const ULONG64 lostBefore = SurfaceRecordsLost();
        TriggerChild child;
        RunTrigger([&] { return ServeInOwnNetwork(port, request); }, &child);
        if (child.Result == -2) {
            GTEST_SKIP() << "no network namespace for the server: " << strerror(child.Errno);
        }
        ASSERT_EQ(child.Result, static_cast<long>(request.size())) << "errno " << child.Errno;
        // A loss counted may be another request's: ours is given a grace
        // period after it.
        ULONG64 lost = 0;
        WaitSeenOrLost([&] { return !Of(EVENT_INBOUND_HTTP_REQUEST_SEEN, ofRequest).empty(); },
                       [this] { return SurfaceRecordsLost(); }, lostBefore, &lost, kDeadline);
        const std::vector<ModuleSeenEvent> seen = Of(EVENT_INBOUND_HTTP_REQUEST_SEEN, ofRequest);
        if (seen.empty()) {
            ASSERT_NE(lost, 0u) << "no InboundHttpRequestSeen for " << path
                                << ", and no surface record counted as lost";
            GTEST_SKIP() << "the host outran this sensor: " << SurfaceRecordsLost() - lostBefore
                         << " surface records dropped and counted";
        }
        EXPECT_EQ(seen[0].Text(1610), host);
        EXPECT_NE(seen[0].Number(2), 0u);
        EXPECT_TRUE(seen[0].Has(1));
        EXPECT_GE(SurfaceRecord().num_requests_processed, 1u);

        const auto parsedOfRequest = [&](const ModuleSeenEvent &e) { return e.Text(4311) == path; };
        ASSERT_TRUE(WaitUntil([&] { return !Of(kRequestParsed, parsedOfRequest).empty(); }, kDeadline));
        const ModuleSeenEvent parsed = Of(kRequestParsed, parsedOfRequest)[0];
        EXPECT_EQ(parsed.Buffer(600), id);
        EXPECT_EQ(parsed.Number(1613), static_cast<ULONG64>(HTTP_METHOD_GET));
        EXPECT_EQ(parsed.Text(1610), host);
        EXPECT_EQ(parsed.Number(2), seen[0].Number(2));
        EXPECT_EQ(parsed.Number(1), seen[0].Number(1));
    }

    FakeHashServices m_Hashes;
    InstalledService<IHashServices> m_InstalledHashes{QvInstallHashServices, &m_Hashes};
    FakeSettingsReader m_Reader;
    InstalledService<ISettingsReader> m_InstalledReader{QvInstallSettingsReader, &m_Reader};
    LockedLinkSettings m_Settings;
    TempRoot m_Temp;
    bool m_Hardware = false;
    std::unique_ptr<StandInCloud> m_Cloud;
    SensorKernelHarness m_Kernel;
    BpfSensor *m_Sensor = nullptr;
    ModuleEventLog m_Log;
    std::random_device m_Random;
};

TEST_F(InboundHttpKernelTest, CloudTriggersReportAGetOnAMonitoredPortUntilTheStop)
{
    const std::string marker = "/qv" + std::to_string(m_Random() % 1000000);
    const std::vector<UCHAR> id = RandomId();
    Start(id);
    if (HasFatalFailure()) {
        return;
    }
    // The server listens on the first port the probes monitor.
    const uint16_t port = SurfaceRecord().monitored_ports[0];
    GetIsReported(port, marker + "/index.html", id);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    // Stop: the record is cleared, the feature off, and a further GET is
    // not reported.
    ASSERT_TRUE(SendTrigger("StopInboundHttpParsing", id, false)) << CloudLines();
    ExpectAnswers(id, 2);
    const surface_context_t cleared = SurfaceRecord();
    const surface_context_t zero{};
    EXPECT_EQ(memcmp(&cleared, &zero, sizeof(zero)), 0)
        << "count " << cleared.num_requests_processed << " max " << cleared.max_requests_processed << " flags "
        << cleared.extraction_flags << " port " << cleared.monitored_ports[0];
    EXPECT_EQ(SurfaceFeature(), 0);
    const std::string after = "GET " + marker + "/after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        TriggerChild child;
        RunTrigger([&] { return ServeInOwnNetwork(port, after); }, &child);
        ASSERT_EQ(child.Result, static_cast<long>(after.size())) << "errno " << child.Errno;
    }
    const auto ofAfter = [&](const ModuleSeenEvent &e) {
        const std::vector<UCHAR> start = e.Buffer(6563);
        return std::string(start.begin(), start.end()).find(marker + "/after") != std::string::npos;
    };
    EXPECT_FALSE(WaitUntil([&] { return !Of(EVENT_INBOUND_HTTP_REQUEST_SEEN, ofAfter).empty(); }, 5s));
    EXPECT_EQ(SurfaceRecord().num_requests_processed, 0u);

    // A later start under another id switches them on again, and its
    // requests carry the new id.
    const std::vector<UCHAR> next = RandomId();
    Start(next);
    if (HasFatalFailure()) {
        return;
    }
    GetIsReported(port, marker + "/again", next);
}

} // namespace
