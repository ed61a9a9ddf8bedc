// Comms against a TLS peer on loopback that speaks the cloud's frames, with
// the link's time constants divided by 100: the handshake and its golden
// ConnectV3, the agent id kept for the next connection, delivery with
// acknowledgements and retransmission, commands from the cloud, bad frames,
// redirection, the never-connect flag and Stop out of every wait.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/link/comms.h"
#include "cloud/link/link_classes.h"
#include "cloud/net/net_classes.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/loopback_cloud.h"
#include "cloud/testing/memory_link_settings.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/uid_state.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/settings_store.h"
#include "visibility/host/hw_feature_manager.h"

// This program's class table: core's own, the link's and the sockets' rows, with the hardware features.
constexpr CLASS_TABLE_ENTRY kHwFeatureRow[] = {{CLID_HwFeatureManager, CreateHwFeatureManagerInstance}};
constexpr auto kTestClassRows = JoinClassRows(CoreClassRows, LinkClassRows, kHwFeatureRow, NetClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using namespace std::chrono_literals;
using qv::testing::CommsRecordBuilder;
using qv::testing::CompiledConfiguration;
using qv::testing::FakeSettingsReader;
using qv::testing::InstalledService;
using qv::testing::LoopbackCloud;
using qv::testing::ManifestBus;
using qv::testing::MemoryLinkSettings;
using qv::testing::ProgramContext;
using Bytes = std::vector<unsigned char>;

constexpr CommsTimings kFast = kCommsTimings.Scaled(100);
// A relative wait no case outlasts.
constexpr LONG64 kHour = -3600 * COMMS_UNITS_PER_SECOND;
constexpr ULONG kConfigurationLoaded = 0x348000AA;
constexpr ULONG kTestCommand = 0x30800101;
constexpr ULONG kTestUpload = 0x30800102;
constexpr ULONG kAllowLocalPort = 0x3080028F;  // type 655
constexpr ULONG kRevertLocalPort = 0x30800290; // type 656
constexpr ULONG kKernelModulesLoaded = 0x30800613;

// The events the link throws and reads, as the built-in configurations
// declare them.
constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EE class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver comms 0x3EE
    field 1    ContextTimeStamp           type 1      wire 0
    field 7    Count                      type 3      wire 0
    field 49   ConfigurationFormatVersion type 3      wire 0
    field 127  ConfigurationHeaderValue   type 11     wire 0
    field 128  ConfigurationBuild         type 3      wire 0
    field 129  ConfigurationHeaderValue2  type 3      wire 0
    field 477  ConnectTime                type 1      wire 0
    field 478  PreviousConnectTime        type 1      wire 0
    field 479  FailedConnectAttempts      type 3      wire 0
    field 480  ConnectionRoute            type 3      wire 0
    field 600  RequestId                  type 0x400F wire 2
    field 601  ContainmentState           type 3      wire 0
    field 2267 CertificateDigest          type 0x400F wire 2
    field 4158 LocalAddressV4             type 3      wire 0
    field 4159 LocalAddressV6             type 0x400F wire 2
    field 9000 Payload                    type 0x400F wire 2
    event 0x348000AA ConfigurationLoaded {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x33000139 AgentConnect {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
        ConnectTime PreviousConnectTime FailedConnectAttempts ConnectionRoute ContainmentState
        CertificateDigest optional LocalAddressV4 optional LocalAddressV6 optional
    }
    event 0x3080021F ConnectionLost {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x3080028E CloudRequestReceived { RequestId ContextTimeStamp }
    event 0x30800101 TestCommand { Count RequestId optional }
    event 0x30800102 TestUpload { Payload }
    event 0x3080028F AllowLocalPort { Count }
    event 0x30800290 RevertLocalPort { Count }
    event 0x30800613 KernelModulesLoaded { }
    route TestUpload { node never { no { now comms } } }
)";

// A bus that answers from the test manifest and keeps the ids of what is
// thrown on it (from the link's threads).
class ThreadSafeBus final : public ManifestBus {
public:
    explicit ThreadSafeBus(const EventInfoManifest *manifest) : ManifestBus(manifest) {}
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }
    std::vector<ULONG> Ids()
    {
        std::lock_guard lock(m_Mutex);
        return m_Ids;
    }
    int Count(ULONG id)
    {
        int count = 0;
        for (ULONG each : Ids()) {
            count += each == id;
        }
        return count;
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Ids.push_back(event->GetEventId());
        event->Release();
    }
    std::mutex m_Mutex;
    std::vector<ULONG> m_Ids;
};

ThreadSafeBus *g_Bus = nullptr;

// Counts the link's restart requests in place of restarting the test.
class CountingRestart final : public ISensorRestart {
public:
    NTSTATUS RequestRestart() override
    {
        ++m_Requests;
        return STATUS_SUCCESS;
    }
    int Requests() const { return m_Requests.load(); }

private:
    std::atomic<int> m_Requests{0};
};

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (g_Bus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return g_Bus->QueryInterface(interfaceId, object);
}

class CommsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
        qv::testing::InstallBusTelemetry();
        IHardwareProperty *hardware = nullptr;
        ASSERT_EQ(CreateHwFeatureManager(&hardware), STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { DestroyHwFeatureManager(); }

    void SetUp() override
    {
        if (!m_Cloud.Missing().empty()) {
            GTEST_SKIP() << m_Cloud.Missing();
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBusRoutine);
        m_Reader.Set(u"DP", {1, 0, 0, 0}); // no proxy
    }

    void TearDown() override
    {
        if (m_Comms != nullptr) {
            m_Comms->Stop();
            m_Comms->Release();
            m_Comms = nullptr;
        }
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
    }

    static CommsRecordBuilder::Endpoint Endpoint(USHORT port, USHORT cloudId = 1)
    {
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Port = port;
        endpoint.DownloadPort = port;
        endpoint.CloudId = cloudId;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(qv::testing::StandInCloud::Der("ca1"), 1));
        return endpoint;
    }

    // A Comms on the record, started; ConfigurationLoaded follows unless not asked.
    void StartComms(std::vector<CommsRecordBuilder::Endpoint> endpoints, ULONG flags = 0, bool loaded = true,
                    const CommsTimings &timings = kFast)
    {
        for (auto &endpoint : endpoints) {
            m_Builder.Add(endpoint);
        }
        m_Builder.Flags(flags);
        m_Builder.Build();
        ASSERT_EQ(Comms::CreateWith(m_Program.Context(), timings, &m_Settings, &m_Comms, &m_Restart, m_KernelPath),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Comms->SetConfiguration(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms->Start(), STATUS_SUCCESS);
        if (loaded) {
            Loaded();
        }
    }

    IEvent *MakeEvent(ULONG eventId, ULONG64 count, const Bytes *bytes)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        NTSTATUS status;
        if (eventId == kConfigurationLoaded) {
            const ULONG64 values[4] = {7, 15, 18909, 8};
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{49}, &values[0], ULONG{127}, &values[1],
                                            ULONG{128}, &values[2], ULONG{129}, &values[3], ULONG{0});
        } else if (eventId == kKernelModulesLoaded) {
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0});
        } else if (eventId == kTestUpload) {
            SIZED_BUFFER payload{static_cast<ULONG>(bytes->size()), const_cast<PUCHAR>(bytes->data())};
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{9000}, &payload, ULONG{0});
        } else {
            status = populate->FastPopulate(eventId, &m_Bus, &event, ULONG{7}, &count, ULONG{0});
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    void Deliver(IEvent *event, ULONG flags = 0)
    {
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Comms->HandleEvent(&info, event, flags);
        event->Release();
    }
    void Loaded() { Deliver(MakeEvent(kConfigurationLoaded, 0, nullptr)); }
    void Upload(const Bytes &payload, ULONG flags = 0) { Deliver(MakeEvent(kTestUpload, 0, &payload), flags); }
    // The link with an hour-long stream interval and coalescing wait: a held
    // send goes only when something ends the wait early.
    void StartHeldStreams()
    {
        CommsTimings timings = kFast;
        timings.CoalescingWait = kHour;
        timings.StreamSendInterval = timings.CoalescingWait;
        StartComms({Endpoint(m_Cloud.Port())}, 0, true, timings);
    }

    bool Connected(int count) { return m_Cloud.WaitFor([&] { return m_Cloud.Connections() >= count; }, 10s); }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    CompiledConfiguration m_Config{kSource};
    ThreadSafeBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program{{CLID_Comms, CLID_SslSocket, CLID_TcpSocket, CLID_PopulateEvent, CLID_HwFeatureManager}};
    FakeSettingsReader m_Reader;
    InstalledService<ISettingsReader> m_InstalledReader{QvInstallSettingsReader, &m_Reader};
    qv::testing::LockedLinkSettings m_Settings;
    CountingRestart m_Restart;
    // The kernel path the link runs, when a test gives one.
    CommsKernelPathFactory m_KernelPath = nullptr;
    LoopbackCloud m_Cloud;
    CommsRecordBuilder m_Builder;
    Comms *m_Comms = nullptr;
};

Bytes ReadGolden(const std::string &name)
{
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/cloud/link/tests/golden/" + name);
    Bytes bytes;
    std::string token;
    while (in >> token) {
        if (token[0] == '#') {
            std::getline(in, token);
            continue;
        }
        bytes.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
    }
    return bytes;
}

TEST_F(CommsTest, FreshConnectMatchesGoldenAndTheNewAgentIdIsKept)
{
    LoopbackCloud::Answer changed;
    changed.AgentState = 2;
    for (int i = 0; i < 16; ++i) {
        changed.AgentId[i] = static_cast<unsigned char>(0x40 + i);
    }
    m_Cloud.SetAnswers({changed, LoopbackCloud::Answer{}});
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Bus.Count(EVENT_AGENT_CONNECT) == 1; }, 5s));

    // The boot id is the machine's: compared on its own, masked in the golden bytes.
    Bytes connect = m_Cloud.Connects()[0];
    GUID bootId{};
    QvGetBootId(&bootId);
    EXPECT_EQ(memcmp(connect.data() + 56, &bootId, 16), 0);
    memset(connect.data() + 56, 0, 16);
    EXPECT_EQ(connect, ReadGolden("connect_v3_fresh.hex"));
    EXPECT_EQ(m_Settings.Get(&SettingsKey::AgentId), Bytes(changed.AgentId, changed.AgentId + 16));

    // The cloud drops the link: the next ConnectV3 carries the new agent id,
    // the known endpoint and state EndpointKnown.
    m_Cloud.Send({});
    ASSERT_TRUE(Connected(2));
    const Bytes second = m_Cloud.Connects()[1];
    EXPECT_EQ(Bytes(second.begin() + 40, second.begin() + 56), Bytes(changed.AgentId, changed.AgentId + 16));
    EXPECT_EQ(second[101], 1);  // CloudId 1
    EXPECT_EQ(second[106], RedirectStateEndpointKnown);
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Bus.Count(EVENT_CONNECTION_LOST) == 1; }, 5s));
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Bus.Count(EVENT_AGENT_CONNECT) == 2; }, 5s));
}

TEST_F(CommsTest, NoConnectionBeforeConfigurationLoaded)
{
    StartComms({Endpoint(m_Cloud.Port())}, 0, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_Cloud.Connections(), 0);
    // No system-tag actor in this program: the DNS fallback stays off.
    EXPECT_FALSE(m_Comms->GetRedirectProtocol()->IsFallbackPermitted());
    Loaded();
    ASSERT_TRUE(Connected(1));
}

TEST_F(CommsTest, ProvisioningTokenGoesOutOnceAndIsDeleted)
{
    const ULONG64 token = 0x1122334455667788ull;
    m_Settings.Write(&SettingsKey::ProvisioningToken, &token, sizeof(token));
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    EXPECT_EQ(CloudReadBe64(m_Cloud.Connects()[0].data() + 72), token);
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Settings.Get(&SettingsKey::ProvisioningToken).empty(); }, 5s));
}

TEST_F(CommsTest, EventsAreAcknowledgedOnce)
{
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    for (UCHAR i = 0; i < 5; ++i) {
        Upload({i, 0xAB});
    }
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.EventsOf(kTestUpload).size() == 5; }, 5s));
    std::this_thread::sleep_for(std::chrono::milliseconds(-kFast.RetransmitInitialTimeout / 10000 * 3));
    const auto events = m_Cloud.EventsOf(kTestUpload);
    ASSERT_EQ(events.size(), 5u);
    for (size_t i = 0; i < events.size(); ++i) {
        // The serialised event: field 1 (wire type 2) holding the payload.
        EXPECT_EQ(events[i].Payload, (Bytes{0x0A, 0x02, static_cast<unsigned char>(i), 0xAB}));
        EXPECT_EQ(CommsTransactionPriority(events[i].TransactionId), 1u);
    }
}

TEST_F(CommsTest, UnacknowledgedFramesReturnWithTheirIdUntilTheLinkResets)
{
    // The link's warnings (back-offs, resets, failed sends and receives) go
    // with a failure: a rare one under load left nothing to read otherwise.
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    const auto seen = [&] {
        std::string text = "connections " + std::to_string(m_Cloud.Connections()) + ", disconnects " +
                           std::to_string(m_Cloud.Disconnects()) + ", uploads on";
        for (const auto &event : m_Cloud.EventsOf(kTestUpload)) {
            text += " " + std::to_string(event.Connection);
        }
        return text + "\n" + trace.Text();
    };
    // The first connection acknowledges nothing, the second everything.
    m_Cloud.SetAcknowledgeFrom(2);
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1)) << seen();
    Upload({1, 2, 3});
    // The time-out doubles before each resend up to the maximum; the next
    // doubling resets the connection.
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.Connections() >= 2; }, 30s)) << seen();
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return !m_Cloud.Acks().empty() || !m_Cloud.EventsOf(kTestUpload).empty(); }, 5s))
        << seen();
    ASSERT_TRUE(m_Cloud.WaitFor(
        [&] {
            const auto sent = m_Cloud.EventsOf(kTestUpload);
            // The second connection, or a later one where a connection
            // failed in its handshake under load.
            return !sent.empty() && sent.back().Connection >= 2;
        },
        10s))
        << seen();
    const auto sent = m_Cloud.EventsOf(kTestUpload);
    ASSERT_GE(sent.size(), 4u);
    LONG64 previousGap = 0;
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].TransactionId, sent[0].TransactionId) << "sending " << i;
        if (sent[i].Connection != 1) {
            continue;
        }
        const LONG64 gap = std::chrono::duration_cast<std::chrono::microseconds>(sent[i].Time - sent[i - 1].Time).count();
        // Never before the time-out (less a scheduling margin), and never shorter than the gap before.
        EXPECT_GE(gap, -kFast.RetransmitInitialTimeout / 10 * 9 / 10) << "resend " << i;
        EXPECT_GE(gap, previousGap * 9 / 10) << "resend " << i;
        previousGap = gap;
    }
    // Acknowledged on the new connection, it is never sent again.
    const size_t delivered = m_Cloud.EventsOf(kTestUpload).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(-kFast.IdleWait / 10000 * 3));
    EXPECT_EQ(m_Cloud.EventsOf(kTestUpload).size(), delivered);
    EXPECT_EQ(m_Cloud.Acks().size(), 0u); // the sensor acknowledges only the cloud's events
}

TEST_F(CommsTest, CommandIsThrownAcknowledgedAndAnswered)
{
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    // TestCommand {Count = 9, RequestId = 16 bytes}.
    Bytes payload = {0x08, 0x09, 0x12, 0x10};
    for (int i = 0; i < 16; ++i) {
        payload.push_back(static_cast<unsigned char>(0xC0 + i));
    }
    m_Cloud.Send(LoopbackCloud::EventFrame(0x7700, kTestCommand, payload));
    // A second delivery of the same frame is thrown and acknowledged again.
    m_Cloud.Send(LoopbackCloud::EventFrame(0x7700, kTestCommand, payload));
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.Acks().size() == 2; }, 5s));
    for (const auto &ack : m_Cloud.Acks()) {
        EXPECT_EQ(ack.TransactionId, 0x7700u);
    }
    EXPECT_EQ(m_Bus.Count(kTestCommand), 2);
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.EventsOf(EVENT_CLOUD_REQUEST_RECEIVED).size() >= 2; }, 5s));
    const auto answers = m_Cloud.EventsOf(EVENT_CLOUD_REQUEST_RECEIVED);
    EXPECT_EQ(CommsTransactionPriority(answers[0].TransactionId), 3u);
    // Field 1 is the request id as received.
    ASSERT_GE(answers[0].Payload.size(), 18u);
    EXPECT_EQ(Bytes(answers[0].Payload.begin(), answers[0].Payload.begin() + 2), (Bytes{0x0A, 0x10}));
    EXPECT_EQ(Bytes(answers[0].Payload.begin() + 2, answers[0].Payload.begin() + 18),
              Bytes(payload.begin() + 4, payload.begin() + 20));

    // An event that cannot be decoded is not acknowledged.
    m_Cloud.Send(LoopbackCloud::EventFrame(0x7800, kTestCommand, {0xFF, 0xFF, 0xFF}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_Cloud.Acks().size(), 2u);
    EXPECT_EQ(m_Cloud.Connections(), 1);
}

TEST_F(CommsTest, BadFramesDropTheLink)
{
    auto header = [](unsigned char type, unsigned short version, unsigned int total) {
        Bytes frame(total > 64 ? 64 : (total < 8 ? 8 : total));
        frame[0] = 0x8F;
        frame[1] = type;
        frame[2] = static_cast<unsigned char>(version >> 8);
        frame[3] = static_cast<unsigned char>(version);
        frame[4] = static_cast<unsigned char>(total >> 24);
        frame[5] = static_cast<unsigned char>(total >> 16);
        frame[6] = static_cast<unsigned char>(total >> 8);
        frame[7] = static_cast<unsigned char>(total);
        return frame;
    };
    const struct {
        const char *Name;
        Bytes Frame;
    } cases[] = {
        {"ack of 17", header(4, 1, 17)},      {"event of 19", header(3, 1, 19)},
        {"length 15", header(3, 1, 15)},      {"length 65536", header(3, 1, 65536)},
        {"type 2", header(2, 1, 25)},         {"version 2", header(3, 2, 20)},
    };
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    int connections = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Cloud.Send(c.Frame);
        ++connections;
        ASSERT_TRUE(Connected(connections));
        EXPECT_EQ(m_Cloud.Disconnects(), connections - 1);
    }
}

TEST_F(CommsTest, RedirectReachesTheSecondEndpoint)
{
    LoopbackCloud second;
    ASSERT_TRUE(second.Missing().empty());
    LoopbackCloud::Answer redirect;
    redirect.What = LoopbackCloud::Answer::Redirect;
    redirect.Version = 2;
    redirect.CloudId = 2;
    redirect.Reason = 3;
    for (int i = 0; i < 16; ++i) {
        redirect.Token[i] = static_cast<unsigned char>(0xE0 + i);
    }
    m_Cloud.SetAnswers({redirect});
    // CloudId 1 is the known endpoint, so the walk starts there.
    const ULONG known = 1;
    m_Settings.Write(&SettingsKey::CloudId, &known, sizeof(known));
    StartComms({Endpoint(m_Cloud.Port(), 1), Endpoint(second.Port(), 2)});
    ASSERT_TRUE(Connected(1));
    ASSERT_TRUE(second.WaitFor([&] { return second.Connections() == 1; }, 10s));
    const Bytes connect = second.Connects()[0];
    EXPECT_EQ(Bytes(connect.begin() + 80, connect.begin() + 96), Bytes(redirect.Token, redirect.Token + 16));
    EXPECT_EQ(CloudReadBe32(connect.data() + 96), 0x03000007u);
    EXPECT_EQ(CloudReadBe16(connect.data() + 100), 2);
    EXPECT_EQ(connect[106], RedirectStateRedirected);
    // Established there: CI names the new endpoint.
    ASSERT_TRUE(second.WaitFor(
        [&] {
            const Bytes stored = m_Settings.Get(&SettingsKey::CloudId);
            return stored.size() == 4 && stored[0] == 2;
        },
        5s));
    // The sensor is asked once to restart on the new endpoint.
    ASSERT_TRUE(second.WaitFor([&] { return m_Restart.Requests() >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_Restart.Requests(), 1);
    EXPECT_EQ(m_Cloud.Connections(), 1);
}

TEST_F(CommsTest, NeverConnectStartsNoThreadsAndKeepsFrames)
{
    StartComms({Endpoint(m_Cloud.Port())}, COMMS_FLAG_DONT_CONNECT);
    EXPECT_FALSE(m_Comms->IsStarted());
    Upload({1});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_Cloud.Connections(), 0);
    ICommsFrame *frame = nullptr;
    ICommunicationsLog *log = Comms::GetCommunicationsLog();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->GetFirstFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(CloudReadBe32(frame->GetData() + 16), kTestUpload);
    frame->Release();
    log->EndIteration();

    // Nothing was dropped, and the telemetry says so.
    ITelemetryCounterArray *counters = m_Comms->GetTelemetryCounters();
    ASSERT_NE(counters, nullptr);
    ReferencedValue key{};
    LONG64 dropped = -1;
    ASSERT_EQ(counters->GetCounter(0, &dropped, &key), STATUS_SUCCESS);
    ReferencedUnicodeString *name = ReferencedValueGetString(&key);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name->m_String.Buffer, name->m_String.Length / 2), u"CountOfDroppedEvents");
    EXPECT_EQ(dropped, 0);
    ReferencedValueClear(&key);
}

// An event that counts the lookups of its fields: a walk of the encoder
// over an event not built on the bus asks for each field once.
class FieldCountingEvent final : public IEvent {
public:
    explicit FieldCountingEvent(IEvent *inner) : m_Inner(inner) {}

    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return m_Inner->GetContext(); }
    ULONG GetEventId() override { return m_Inner->GetEventId(); }
    const void *GetFieldData(USHORT fieldId) override
    {
        ++m_Lookups;
        return m_Inner->GetFieldData(fieldId);
    }
    NTSTATUS Marshal() override { return m_Inner->Marshal(); }
    LONG GetEventKind() override { return m_Inner->GetEventKind(); }

    int Lookups() const { return m_Lookups; }

private:
    IEvent *m_Inner;
    ULONG m_Refs = 1;
    int m_Lookups = 0;
};

// An event for the cloud is encoded once, straight into the block of the
// communications log that keeps its frame: one walk over its fields, and a
// second only when the block reserved for it (by what the last frame of its
// id demanded, and an eighth more) is too small. Frames up to the 65,535-byte
// limit go in byte for byte; one byte more is refused, traced and not counted
// as dropped.
TEST_F(CommsTest, EventFramesAreEncodedOnceIntoTheLog)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    StartComms({Endpoint(m_Cloud.Port())}, COMMS_FLAG_DONT_CONNECT);
    struct Case {
        size_t Payload;
        int Walks; // 0: not checked
        NTSTATUS Status;
    };
    // 65,511 payload bytes make a message of 65,515: tag, three bytes of
    // length, payload; with the 20-byte header the largest frame.
    const Case cases[] = {
        {1, 0, STATUS_SUCCESS}, // what the id demanded before this test is unknown
        {1, 1, STATUS_SUCCESS},
        {2000, 2, STATUS_SUCCESS},
        {2000, 1, STATUS_SUCCESS},
        {2200, 1, STATUS_SUCCESS},
        {1000, 1, STATUS_SUCCESS},
        {65511, 2, STATUS_SUCCESS},
        {65512, 1, STATUS_BUFFER_OVERFLOW},
        {5, 1, STATUS_SUCCESS},
    };
    std::vector<Bytes> expected;
    for (const Case &c : cases) {
        Bytes payload(c.Payload);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<unsigned char>(i * 13 + c.Payload);
        }
        IEvent *event = MakeEvent(kTestUpload, 0, &payload);
        ASSERT_NE(event, nullptr);
        FieldCountingEvent counting(event);
        EXPECT_EQ(m_Comms->SendEventToCloud(&m_Bus, &counting, 0), c.Status) << c.Payload;
        if (c.Walks != 0) {
            EXPECT_EQ(counting.Lookups(), c.Walks) << c.Payload;
        }
        event->Release();
        if (!NT_SUCCESS(c.Status)) {
            continue;
        }
        Bytes message{0x0A};
        for (size_t length = payload.size();; length >>= 7) {
            message.push_back(static_cast<unsigned char>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
            if (length <= 0x7F) {
                break;
            }
        }
        message.insert(message.end(), payload.begin(), payload.end());
        Bytes frame(CLOUD_EVENT_HEADER_SIZE, 0);
        CloudWriteEventHeader(frame.data(), static_cast<ULONG>(CLOUD_EVENT_HEADER_SIZE + message.size()), kTestUpload);
        frame.insert(frame.end(), message.begin(), message.end());
        expected.push_back(frame);
    }
    ASSERT_EQ(expected[6].size(), CLOUD_FRAME_MAX_SIZE);

    ICommunicationsLog *log = Comms::GetCommunicationsLog();
    ASSERT_NE(log, nullptr);
    std::vector<Bytes> frames;
    ICommsFrame *frame = nullptr;
    for (NTSTATUS status = log->GetFirstFrame(&frame); NT_SUCCESS(status); status = log->GetNextFrame(&frame)) {
        frames.emplace_back(frame->GetData(), frame->GetData() + frame->GetLength());
        frame->Release();
    }
    log->EndIteration();
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i] == expected[i])
            << "frame " << i << ": " << frames[i].size() << " bytes, " << expected[i].size() << " expected";
    }
    EXPECT_EQ(m_Comms->GetDroppedEventCount(), 0u);
    const std::string text = trace.Text();
    EXPECT_EQ(text.find("Tried to send an event that was too large"),
              text.rfind("Tried to send an event that was too large"));
    EXPECT_NE(text.find("Tried to send an event that was too large"), std::string::npos) << text;
}

TEST_F(CommsTest, StopEndsBothThreadsInEveryWait)
{
    struct Case {
        const char *Name;
        bool Listen;
        LoopbackCloud::Answer::Kind Answer;
        bool Loaded;
    };
    const Case cases[] = {
        {"waiting for ConfigurationLoaded", true, LoopbackCloud::Answer::Established, false},
        {"in the handshake's read", true, LoopbackCloud::Answer::Silent, true},
        {"in the steady-state read", true, LoopbackCloud::Answer::Established, true},
        {"in the back-off wait", false, LoopbackCloud::Answer::Established, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        LoopbackCloud::Answer answer;
        answer.What = c.Answer;
        m_Cloud.SetAnswers({answer});
        CommsRecordBuilder builder;
        // Port 1 on loopback refuses at once: the link sits in its back-off.
        builder.Add(Endpoint(c.Listen ? m_Cloud.Port() : 1));
        builder.Build();
        Comms *comms = nullptr;
        ASSERT_EQ(Comms::CreateWith(m_Program.Context(), kCommsTimings, &m_Settings, &comms), STATUS_SUCCESS);
        ASSERT_EQ(comms->SetConfiguration(builder.Data(), builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(comms->Start(), STATUS_SUCCESS);
        EXPECT_TRUE(comms->IsStarted());
        const int before = m_Cloud.Connections();
        if (c.Loaded) {
            EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
            IEvent *event = MakeEvent(kConfigurationLoaded, 0, nullptr);
            comms->HandleEvent(&info, event, 0);
            event->Release();
        }
        if (c.Listen && c.Loaded) {
            ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.Connections() > before; }, 10s));
        } else {
            std::this_thread::sleep_for(100ms);
        }
        // The full-scale time-outs (32 s and more) are far off: only Stop ends these waits.
        const auto started = std::chrono::steady_clock::now();
        comms->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_FALSE(comms->IsStarted());
        comms->Release();
    }
}

// The cloud only sends commands and the sensor only acknowledges them: a
// send of acknowledgements expects no answer, so the link neither backs off
// nor resets, however long the gaps between the commands.
TEST_F(CommsTest, AcknowledgementOnlySendsDoNotBackOff)
{
    CommsTimings timings = kFast;
    timings.RetransmitInitialTimeout = -100 * 10000; // 100 ms
    timings.RetransmitMaximumTimeout = -800 * 10000; // reset after three doublings
    StartComms({Endpoint(m_Cloud.Port())}, 0, true, timings);
    ASSERT_TRUE(Connected(1));
    const Bytes command = {0x08, 0x05}; // TestCommand {Count = 5}, no request id
    for (size_t i = 1; i <= 6; ++i) {
        // Each gap is longer than the time-out.
        std::this_thread::sleep_for(150ms);
        m_Cloud.Send(LoopbackCloud::EventFrame(0x7000 + i, kTestCommand, command));
        ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Cloud.Acks().size() == i; }, 5s)) << "command " << i;
    }
    EXPECT_EQ(m_Cloud.Connections(), 1);
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
    EXPECT_EQ(m_Comms->GetRetransmitTimeout(), timings.RetransmitInitialTimeout);
}

// Under load the coalescing wait never idles the window: with a wait far
// longer than the test may take, the windows of a backlog go out one after
// the other. Only a buffer that took all that was queued waits, until an
// urgent frame ends its wait.
TEST_F(CommsTest, QueuedFramesGoOutWithoutTheCoalescingWait)
{
    CommsTimings timings = kFast;
    timings.CoalescingWait = kHour;
    StartComms({Endpoint(m_Cloud.Port())}, 0, true, timings);
    ASSERT_TRUE(Connected(1));

    constexpr size_t kFrames = 3 * COMMS_LOG_WINDOW_NOT_URGENT;
    for (size_t i = 0; i < kFrames; ++i) {
        Upload({static_cast<UCHAR>(i), static_cast<UCHAR>(i >> 8)});
    }
    const auto ordinary = [&] {
        size_t count = 0;
        for (const auto &frame : m_Cloud.EventsOf(kTestUpload)) {
            count += CommsTransactionPriority(frame.TransactionId) == 1;
        }
        return count;
    };
    constexpr size_t kWithoutWaiting = 2 * COMMS_LOG_WINDOW_NOT_URGENT;
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return ordinary() >= kWithoutWaiting; }, 20s))
        << ordinary() << " of " << kFrames;

    // The rest waits for urgent frames; each one sent while frames are still
    // queued goes out alone, so the test sends them until the tail is out.
    ASSERT_TRUE(m_Cloud.WaitFor(
        [&] {
            if (ordinary() == kFrames) {
                return true;
            }
            Upload({0x55, 0x55, 0x55}, COMMS_LOG_FLAG_PRIORITY_3);
            return false;
        },
        20s))
        << ordinary() << " of " << kFrames;
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
}

// A full queue refuses with the queue's own status; every refusal is counted
// by total and by the priority asked for, and a burst of them is logged once
// per interval with its count (here: once at the first, once at Stop).
TEST_F(CommsTest, RefusedFramesAreCountedByPriorityAndReportedOncePerInterval)
{
    CommsTimings timings = kFast;
    timings.DropReportInterval = kHour;
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    StartComms({Endpoint(m_Cloud.Port())}, COMMS_FLAG_DONT_CONNECT, true, timings);
    struct Case {
        ULONG Flags;
        ULONG Priority;
        size_t Refused;
    };
    const Case cases[] = {{0, 1, 5}, {COMMS_LOG_FLAG_PRIORITY_0, 0, 2}};
    for (const Case &c : cases) {
        for (ULONG i = 0; i < COMMS_LOG_QUEUE_LIMIT; ++i) {
            Upload({1}, c.Flags);
        }
        const Bytes refused = {2};
        for (size_t i = 0; i < c.Refused; ++i) {
            IEvent *event = MakeEvent(kTestUpload, 0, &refused);
            EXPECT_EQ(m_Comms->SendEventToCloud(&m_Bus, event, c.Flags), STATUS_LOG_FULL);
            event->Release();
        }
    }
    EXPECT_EQ(m_Comms->GetDroppedEventCount(), 7u);
    EXPECT_EQ(m_Comms->GetDroppedEventCount(0), 2u);
    EXPECT_EQ(m_Comms->GetDroppedEventCount(1), 5u);
    EXPECT_EQ(m_Comms->GetDroppedEventCount(2), 0u);

    ITelemetryCounterArray *counters = m_Comms->GetTelemetryCounters();
    ASSERT_NE(counters, nullptr);
    const struct {
        ULONG Index;
        const char16_t *Name;
        LONG64 Value;
    } published[] = {{0, u"CountOfDroppedEvents", 7},          {2, u"CountOfDroppedEventsPriority0", 2},
                     {3, u"CountOfDroppedEventsPriority1", 5}, {4, u"CountOfDroppedEventsPriority2", 0},
                     {5, u"CountOfDroppedEventsPriority3", 0}};
    for (const auto &counter : published) {
        ReferencedValue key{};
        LONG64 value = -1;
        ASSERT_EQ(counters->GetCounter(counter.Index, &value, &key), STATUS_SUCCESS);
        ReferencedUnicodeString *name = ReferencedValueGetString(&key);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name->m_String.Buffer, name->m_String.Length / 2), counter.Name);
        EXPECT_EQ(value, counter.Value) << counter.Index;
        ReferencedValueClear(&key);
    }

    m_Comms->Stop();
    const std::string text = trace.Text();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Unable to add frame to CommunicationsLog") != std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find("STATUS=0xC01A001D"), std::string::npos) << lines[0]; // STATUS_LOG_FULL
    EXPECT_NE(lines[0].find("(1 dropped"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("(6 dropped"), std::string::npos) << lines[1];
}

// The peer's time of reading the first frame whose payload carries the
// marker three times.
std::optional<LoopbackCloud::Clock::time_point> ReadAt(LoopbackCloud &cloud, UCHAR marker)
{
    const Bytes wanted(3, marker);
    for (const auto &frame : cloud.EventsOf(kTestUpload)) {
        if (std::search(frame.Payload.begin(), frame.Payload.end(), wanted.begin(), wanted.end()) !=
            frame.Payload.end()) {
            return frame.Time;
        }
    }
    return std::nullopt;
}

// A send that is not worth making waits only while earlier frames are on the
// wire: on an idle link a lone frame leaves at once; behind an unacknowledged
// one the next waits for that acknowledgement or for an urgent frame, never
// for the coalescing interval (an hour here).
TEST_F(CommsTest, CoalescingWaitHoldsSmallSendsOnlyWhileFramesAreOnTheWire)
{
    CommsTimings timings = kFast;
    timings.CoalescingWait = kHour;
    StartComms({Endpoint(m_Cloud.Port())}, 0, true, timings);
    ASSERT_TRUE(Connected(1));
    const auto readAt = [&](UCHAR marker) { return ReadAt(m_Cloud, marker); };
    const auto arrived = [&](UCHAR marker) { return readAt(marker).has_value(); };

    // Idle link: out at once, and acknowledged after a delay.
    constexpr auto kAckDelay = 300ms;
    m_Cloud.SetAckDelay(kAckDelay);
    Upload({0xA1, 0xA1, 0xA1});
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return arrived(0xA1); }, 20s));
    // Behind it, the next frame goes when the first is acknowledged: the
    // peer reads it no earlier than that acknowledgement was due.
    Upload({0xB2, 0xB2, 0xB2});
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return arrived(0xB2); }, 20s));
    EXPECT_GE(*readAt(0xB2) - *readAt(0xA1), kAckDelay);

    // Nothing acknowledged any more (0xB2's acknowledgement is already due):
    // 0xC3 goes once 0xB2 is acknowledged, 0xD4 behind it waits, and an
    // urgent frame ends that wait.
    m_Cloud.SetAcknowledge(false);
    Upload({0xC3, 0xC3, 0xC3});
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return arrived(0xC3); }, 20s));
    Upload({0xD4, 0xD4, 0xD4});
    Upload({0xE5, 0xE5, 0xE5}, COMMS_LOG_FLAG_PRIORITY_3);
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return arrived(0xD4) && arrived(0xE5); }, 20s));
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
}

// A send of frames that follows the last one within the stream interval
// waits for the rest of it, though the cloud acknowledges at once; the
// coalescing wait still bounds that. The first frame, on an idle link, goes
// at once (else the hour-long setting would hold it).
struct PacingCase {
    const char *Name;
    LONG64 CoalescingWait;
    LONG64 StreamSendInterval;
    std::chrono::milliseconds Held; // the least the second send waits
};

class CommsPacingTest : public CommsTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(CommsPacingTest, SecondSendOfAStreamWaits)
{
    CommsTimings timings = kFast;
    timings.CoalescingWait = GetParam().CoalescingWait;
    timings.StreamSendInterval = GetParam().StreamSendInterval;
    StartComms({Endpoint(m_Cloud.Port())}, 0, true, timings);
    ASSERT_TRUE(Connected(1));
    const auto before = LoopbackCloud::Clock::now(); // no later than the first send
    Upload({0xA1, 0xA1, 0xA1});
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return ReadAt(m_Cloud, 0xA1).has_value(); }, 20s));
    Upload({0xB2, 0xB2, 0xB2});
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return ReadAt(m_Cloud, 0xB2).has_value(); }, 20s));
    // The link's waits run on the raw monotonic clock, the peer's times on
    // the steady one: a little slack for their rates.
    EXPECT_GE(*ReadAt(m_Cloud, 0xB2) - before, GetParam().Held - 2ms);
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
}

constexpr LONG64 kQuarterSecond = -COMMS_UNITS_PER_SECOND / 4;

INSTANTIATE_TEST_SUITE_P(Link, CommsPacingTest,
                         ::testing::Values(PacingCase{"ForTheInterval", kHour, kQuarterSecond, 250ms},
                                           PacingCase{"NoLongerThanTheCoalescingWait", kQuarterSecond, kHour, 250ms}),
                         [](const ::testing::TestParamInfo<PacingCase> &row) { return row.param.Name; });

// While a stream is held for its interval (an hour here, as is the
// coalescing wait), each of these ends the wait at once, and the held frame
// goes with what ended it.
TEST_F(CommsTest, StreamIntervalEndsEarlyForUrgentFramesAcknowledgementsAndAFullBuffer)
{
    StartHeldStreams();
    ASSERT_TRUE(Connected(1));
    const auto arrived = [&](UCHAR marker) { return ReadAt(m_Cloud, marker).has_value(); };
    Upload({0x01, 0x01, 0x01}); // idle link: out at once, and the stream's interval starts
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return arrived(0x01); }, 20s));

    const Bytes command = {0x08, 0x05}; // TestCommand {Count = 5}
    // Four frames of 20,000 bytes hold more than the room the held one leaves.
    constexpr size_t kLargePayload = 20000;
    struct Cut {
        const char *Name;
        UCHAR Held;
        std::function<void()> Act;
        std::function<bool()> Done;
    };
    const Cut cuts[] = {
        {"an urgent frame", 0x11,
         [&] {
             Upload({0x12, 0x12, 0x12}, COMMS_LOG_FLAG_PRIORITY_3);
         },
         [&] { return arrived(0x12); }},
        {"an acknowledgement to send", 0x21,
         [&] { m_Cloud.Send(LoopbackCloud::EventFrame(0x7001, kTestCommand, command)); },
         [&] { return m_Cloud.Acks().size() == 1; }},
        // The fourth does not fit, and waits as the next send of the stream.
        {"a buffer's worth of frames", 0x31,
         [&] {
             for (UCHAR marker = 0x32; marker <= 0x35; ++marker) {
                 Upload(Bytes(kLargePayload, marker));
             }
         },
         [&] { return arrived(0x32) && arrived(0x33) && arrived(0x34); }},
    };
    for (const Cut &cut : cuts) {
        Upload(Bytes(3, cut.Held));
        cut.Act();
        EXPECT_TRUE(m_Cloud.WaitFor([&] { return arrived(cut.Held) && cut.Done(); }, 20s)) << cut.Name;
    }
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
}

// The stream interval holds no more than half a window of frames, however
// small they are (the interval and the coalescing wait being an hour here):
// of a burst shorter than the window and far from filling a buffer, all but
// those last frames leave. A send made while the burst was still being
// queued goes at once, so which frames stay held depends on the timing; how
// many may, does not.
TEST_F(CommsTest, StreamIntervalHoldsAtMostHalfAWindowOfFrames)
{
    StartHeldStreams();
    ASSERT_TRUE(Connected(1));
    const auto uploads = [&] { return m_Cloud.EventsOf(kTestUpload).size(); };
    Upload({0x01, 0x01, 0x01}); // idle link: out at once, and the stream's interval starts
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return uploads() == 1; }, 20s));

    // Some 30 bytes each.
    constexpr size_t kHalfWindow = COMMS_LOG_WINDOW_NOT_URGENT / 2;
    constexpr size_t kBurst = COMMS_LOG_WINDOW_NOT_URGENT - kHalfWindow / 4;
    for (size_t i = 0; i < kBurst; ++i) {
        Upload({static_cast<UCHAR>(i), static_cast<UCHAR>(i >> 8)});
    }
    EXPECT_TRUE(m_Cloud.WaitFor([&] { return uploads() > 1 + kBurst - kHalfWindow; }, 20s))
        << uploads() << " of " << 1 + kBurst;
    EXPECT_EQ(m_Cloud.Disconnects(), 0);
}

// One frame the cloud never acknowledges: past its resend bound it is given
// up, counted and logged once, and the frames behind it go out.
TEST_F(CommsTest, NeverAcknowledgedFrameIsDroppedAndTheWindowMovesOn)
{
    const ULONG limit = 3;
    const ULONG64 age = 0;
    m_Settings.Write(&SettingsKey::LinkResendLimit, &limit, sizeof(limit));
    m_Settings.Write(&SettingsKey::LinkResendAge, &age, sizeof(age));
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    m_Cloud.SetAcknowledge(false);
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    constexpr size_t kFrames = COMMS_LOG_WINDOW_NOT_URGENT + 50;
    for (size_t i = 0; i < kFrames; ++i) {
        Upload({static_cast<UCHAR>(i), static_cast<UCHAR>(i >> 8)});
    }
    // The test acknowledges every frame but the first one sent.
    ULONG64 stuck = 0;
    std::set<ULONG64> acknowledged;
    const bool delivered = m_Cloud.WaitFor(
        [&] {
            for (const auto &frame : m_Cloud.EventsOf(kTestUpload)) {
                if (stuck == 0) {
                    stuck = frame.TransactionId;
                }
                if (frame.TransactionId != stuck && acknowledged.insert(frame.TransactionId).second) {
                    m_Cloud.Send(LoopbackCloud::AckFrame(frame.TransactionId));
                }
            }
            return acknowledged.size() == kFrames - 1;
        },
        20s);
    ASSERT_TRUE(delivered) << acknowledged.size() << " of " << kFrames - 1 << " frames behind the stuck one";
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Comms->GetLostFrameCount() == 1; }, 5s));
    size_t sendings = 0;
    for (const auto &frame : m_Cloud.EventsOf(kTestUpload)) {
        sendings += frame.TransactionId == stuck;
    }
    EXPECT_EQ(sendings, limit);

    ITelemetryCounterArray *counters = m_Comms->GetTelemetryCounters();
    ASSERT_NE(counters, nullptr);
    ReferencedValue key{};
    LONG64 lost = -1;
    ASSERT_EQ(counters->GetCounter(1, &lost, &key), STATUS_SUCCESS);
    ReferencedUnicodeString *name = ReferencedValueGetString(&key);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name->m_String.Buffer, name->m_String.Length / 2), u"CountOfLostFrames");
    EXPECT_EQ(lost, 1);
    ReferencedValueClear(&key);

    const std::string text = trace.Text();
    const std::string message = "not acknowledged after";
    size_t lines = 0;
    for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    std::ostringstream id;
    id << std::hex << stuck;
    EXPECT_NE(text.find(id.str()), std::string::npos) << text;
}

// Local-port requests come on bus threads; they must not wait for the link
// while it reconnects or waits for ConfigurationLoaded.
TEST_F(CommsTest, LocalPortRequestsNeverWaitForTheLink)
{
    const struct {
        const char *Name;
        bool Listen;
        bool Loaded;
    } cases[] = {
        {"in the back-off wait", false, true},
        {"waiting for ConfigurationLoaded", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        CommsRecordBuilder builder;
        // Port 1 on loopback refuses at once: the link sits in its 32 s back-off.
        builder.Add(Endpoint(c.Listen ? m_Cloud.Port() : 1));
        builder.Build();
        Comms *comms = nullptr;
        ASSERT_EQ(Comms::CreateWith(m_Program.Context(), kCommsTimings, &m_Settings, &comms), STATUS_SUCCESS);
        ASSERT_EQ(comms->SetConfiguration(builder.Data(), builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(comms->Start(), STATUS_SUCCESS);
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        if (c.Loaded) {
            IEvent *event = MakeEvent(kConfigurationLoaded, 0, nullptr);
            comms->HandleEvent(&info, event, 0);
            event->Release();
            ASSERT_TRUE(m_Cloud.WaitFor(
                [&] { return comms->GetRedirectProtocol()->GetFailedAttemptCount() >= 1; }, 5s));
        } else {
            std::this_thread::sleep_for(100ms);
        }
        for (ULONG id : {kAllowLocalPort, kRevertLocalPort}) {
            IEvent *event = MakeEvent(id, 1, nullptr);
            auto delivered = std::async(std::launch::async, [&] { comms->HandleEvent(&info, event, 0); });
            EXPECT_EQ(delivered.wait_for(5s), std::future_status::ready) << std::hex << id;
            comms->Stop(); // ends a wait the delivery may be stuck behind
            delivered.wait();
            event->Release();
        }
        comms->Release();
    }
}

// Every descriptor of this process that is a TCP socket connected to the port.
std::vector<int> SocketsConnectedTo(USHORT port)
{
    std::vector<int> found;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(directory)) {
        const int fd = atoi(entry->d_name);
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0) {
            continue;
        }
        USHORT peerPort = 0;
        if (peer.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
        }
        if (peerPort == port) {
            found.push_back(fd);
        }
    }
    closedir(directory);
    return found;
}

// The cloud connection carries TCP keepalive with the configured (or
// default) idle time, interval and probe count, read back from the kernel.
TEST_F(CommsTest, CloudConnectionKeepsAlive)
{
    const struct {
        const char *Name;
        bool Set;
        ULONG Idle, Interval, Count;
    } cases[] = {
        {"defaults", false, LINK_DEFAULT_KEEPALIVE_IDLE, LINK_DEFAULT_KEEPALIVE_INTERVAL,
         LINK_DEFAULT_KEEPALIVE_COUNT},
        {"settings", true, 7, 3, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Set) {
            m_Settings.Write(&SettingsKey::LinkKeepAliveIdle, &c.Idle, sizeof(c.Idle));
            m_Settings.Write(&SettingsKey::LinkKeepAliveInterval, &c.Interval, sizeof(c.Interval));
            m_Settings.Write(&SettingsKey::LinkKeepAliveCount, &c.Count, sizeof(c.Count));
        }
        LoopbackCloud cloud;
        CommsRecordBuilder builder;
        builder.Add(Endpoint(cloud.Port()));
        builder.Build();
        Comms *comms = nullptr;
        ASSERT_EQ(Comms::CreateWith(m_Program.Context(), kFast, &m_Settings, &comms), STATUS_SUCCESS);
        ASSERT_EQ(comms->SetConfiguration(builder.Data(), builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(comms->Start(), STATUS_SUCCESS);
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        IEvent *loaded = MakeEvent(kConfigurationLoaded, 0, nullptr);
        comms->HandleEvent(&info, loaded, 0);
        loaded->Release();
        ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections() == 1; }, 10s));
        const std::vector<int> sockets = SocketsConnectedTo(cloud.Port());
        ASSERT_EQ(sockets.size(), 1u);
        int on = 0, idle = 0, interval = 0, count = 0;
        socklen_t size = sizeof(int);
        ASSERT_EQ(getsockopt(sockets[0], SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
        ASSERT_EQ(getsockopt(sockets[0], IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
        ASSERT_EQ(getsockopt(sockets[0], IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
        ASSERT_EQ(getsockopt(sockets[0], IPPROTO_TCP, TCP_KEEPCNT, &count, &size), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(idle, static_cast<int>(c.Idle));
        EXPECT_EQ(interval, static_cast<int>(c.Interval));
        EXPECT_EQ(count, static_cast<int>(c.Count));
        comms->Stop();
        comms->Release();
    }
}

// A normal start logs no error, and the identity service is taken by the ids
// of its own interface header.
TEST_F(CommsTest, StartsWithoutErrorsAndKeepsTheIdentityService)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    StartComms({Endpoint(m_Cloud.Port())});
    ASSERT_TRUE(Connected(1));
    ASSERT_TRUE(m_Cloud.WaitFor([&] { return m_Bus.Count(EVENT_AGENT_CONNECT) == 1; }, 5s));
    // Operator messages find no error manager in this program; that is its own line.
    std::istringstream lines(trace.Text());
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GetErrorManager is not initialized yet") == std::string::npos) {
            errors += line + "\n";
        }
    }
    EXPECT_EQ(errors, "");

    // Any object stands in for the service; the bus outlives the component.
    IObject *object = static_cast<IEventBus *>(&m_Bus);
    EXPECT_EQ(m_Comms->PushInterface(CLID_UidState, IID_IUidState, object), STATUS_SUCCESS);
    EXPECT_EQ(m_Comms->PushInterface(CLID_UidState, IID_IUidState + 1, object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Comms->PushInterface(CLID_UidState + 1, IID_IUidState, object), STATUS_INVALID_PARAMETER);
}

// The kernel-module build's third thread, as its class-table row gives it: made
// with the link, started after its two threads, its port opened on
// KernelModulesLoaded and stopped with the link; this build keeps no
// identity service.
struct RecordedKernelPath {
    std::atomic<int> Made{0};
    std::atomic<int> Opened{0};
    std::atomic<int> Started{0};
    std::atomic<int> Stopped{0};
    std::atomic<bool> HadLog{false};
};
RecordedKernelPath g_KernelPath;

class RecordingKernelPath final : public ICommsKernelPath {
public:
    NTSTATUS Initialize(ComponentContext *, ICommunicationsLog *log) override
    {
        g_KernelPath.HadLog = log != nullptr;
        ++g_KernelPath.Made;
        return STATUS_SUCCESS;
    }
    void OpenKernelCommsPort() override { ++g_KernelPath.Opened; }
    NTSTATUS StartReadThread() override
    {
        ++g_KernelPath.Started;
        return STATUS_SUCCESS;
    }
    void StopReadThread() override { ++g_KernelPath.Stopped; }
};

TEST_F(CommsTest, TheKernelPathRunsBesideTheLinkAndOpensItsPortOnKernelModulesLoaded)
{
    g_KernelPath.Made = g_KernelPath.Opened = g_KernelPath.Started = g_KernelPath.Stopped = 0;
    m_KernelPath = []() -> ICommsKernelPath * { return new RecordingKernelPath(); };
    StartComms({Endpoint(m_Cloud.Port())});
    EXPECT_EQ(g_KernelPath.Made.load(), 1);
    EXPECT_TRUE(g_KernelPath.HadLog.load());
    EXPECT_EQ(g_KernelPath.Started.load(), 1);
    ASSERT_TRUE(Connected(1));

    Deliver(MakeEvent(kKernelModulesLoaded, 0, nullptr));
    EXPECT_EQ(g_KernelPath.Opened.load(), 1);

    qv::testing::TraceCapture trace;
    IObject *object = static_cast<IEventBus *>(&m_Bus);
    EXPECT_EQ(m_Comms->PushInterface(CLID_UidState, IID_IUidState, object), STATUS_INVALID_PARAMETER);
    EXPECT_NE(trace.Text().find("Bad class / interface ID in ReceiveInterface"), std::string::npos);

    m_Comms->Stop();
    EXPECT_GE(g_KernelPath.Stopped.load(), 1);
}

} // namespace
