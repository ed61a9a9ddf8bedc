// The stand-in cloud's drop folder against the sensor's own components on
// one bus: the cloud link (Comms), the download actor and the channel
// manager with its store over a temporary root. A file dropped into the
// folder is offered as an LfoDownloadRequest, downloaded from the stand-in's
// download service, handed to the manager, activated and delivered to the
// channel's subscriber, and the manager's ChannelVersionRequired reaches the
// stand-in. A file named otherwise than its header says is refused without a
// record or a report; an incremental file ahead of the loaded version is
// recorded and reported with 769.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channels_classes.h"
#include "cloud/channels/tests/channel_bus.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/link/comms.h"
#include "cloud/link/link_classes.h"
#include "cloud/net/net_classes.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/download_neighbours.h"
#include "cloud/testing/memory_link_settings.h"
#include "cloud/testing/routing_bus.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/component_manager.h"
#include "core/confc/config_compiler.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "files/hash_context.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "sensor/state/tls_library.h"
#include "visibility/host/hw_feature_manager.h"

// This program's class table: core's own, the link's, the sockets' and the channels' rows, with the system tag actor
// and the hardware features.
constexpr CLASS_TABLE_ENTRY kSystemTagRow[] = {{CLID_SystemTagActor, CreateSystemTagActor}};
constexpr CLASS_TABLE_ENTRY kHwFeatureRow[] = {{CLID_HwFeatureManager, CreateHwFeatureManagerInstance}};
constexpr auto kTestClassRows =
    JoinClassRows(CoreClassRows, LinkClassRows, kSystemTagRow, kHwFeatureRow, NetClassRows, ChannelsClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using namespace std::chrono_literals;
using qv::testing::Bytes;
using qv::testing::ChannelFileBuilder;
using qv::testing::ChannelFileName;
using qv::testing::CommsRecordBuilder;
using qv::testing::RoutingBus;
using qv::testing::StandInCloud;
using qv::testing::VersionReport;

constexpr CommsTimings kFastLink = kCommsTimings.Scaled(100);
// Receive waits of 3 s and pauses of 100 to 400 ms: room for TLS under the
// sanitizers on a loaded machine.
constexpr LfoTimings kFastDownload = kLfoTimings.Scaled(10);
constexpr ULONG kConfigurationLoaded = 0x348000AA;
constexpr ULONG kAgentConnect = 0x33000139;
constexpr ULONG kChannel = 1039;

// The events that cross between the three components, as ConfigZero
// declares them.
constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EE class 0x40E class 0x40003EF class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver comms 0x3EE
    field 1    ContextTimeStamp           type 1      wire 0
    field 4    DownloadStatus             type 3      wire 0
    field 15   FileName                   type 0x2006 wire 2
    field 46   Sha256                     type 0x400F wire 2
    field 47   RequestorId                type 3      wire 0
    field 49   ConfigurationFormatVersion type 3      wire 0
    field 57   DownloadServer             type 0x2006 wire 2
    field 58   DownloadPort               type 11     wire 0
    field 59   DownloadPath               type 0x2006 wire 2
    field 63   FailureText                type 0x2006 wire 2
    field 64   CompletionEventId          type 3      wire 0
    field 66   FailureCode                type 11     wire 0
    field 71   PlaintextSha256            type 0x400F wire 2
    field 127  ConfigurationHeaderValue   type 11     wire 0
    field 128  ConfigurationBuild         type 3      wire 0
    field 129  ConfigurationHeaderValue2  type 3      wire 0
    field 352  ChannelId                  type 3      wire 0
    field 353  ChannelVersion             type 3      wire 0
    field 354  Required                   type 3      wire 0
    field 477  ConnectTime                type 1      wire 0
    field 478  PreviousConnectTime        type 1      wire 0
    field 479  FailedConnectAttempts      type 3      wire 0
    field 480  ConnectionRoute            type 3      wire 0
    field 600  RequestId                  type 0x400F wire 2
    field 601  ContainmentState           type 3      wire 0
    field 1787 ErrorCode                  type 3      wire 0
    field 2267 CertificateDigest          type 0x400F wire 2
    field 2387 StatusCode                 type 11     wire 0
    field 4158 LocalAddressIP4            type 3      wire 0
    field 4159 LocalAddressIP6            type 0x400F wire 2
    field 6401 LfoError                   type 11     wire 0
    field 6407 Target                     type 3      wire 0
    field 6408 Reason                     type 3      wire 0
    event 0x348000AA ConfigurationLoaded {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x33000139 AgentConnect {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
        ConnectTime PreviousConnectTime FailedConnectAttempts ConnectionRoute ContainmentState
        CertificateDigest optional LocalAddressIP4 optional LocalAddressIP6 optional
    }
    event 0x3080021F ConnectionLost {
        ConfigurationFormatVersion ConfigurationHeaderValue ConfigurationBuild ConfigurationHeaderValue2
    }
    event 0x3080028E CloudRequestReceived { RequestId ContextTimeStamp }
    event 0x308000AD LfoDownloadRequest {
        DownloadServer DownloadPort DownloadPath FileName CompletionEventId PlaintextSha256 RequestorId
        RequestId optional
    }
    event 0x308001D2 ChannelDownloadComplete {
        DownloadStatus FileName Sha256 FailureText FailureCode LfoError optional RequestorId optional
        RequestId optional
    }
    event 0x318001D1 ChannelVersionRequired {
        ChannelId ChannelVersion Required StatusCode LfoError ErrorCode Target Reason
    }
    route CloudRequestReceived { node never { no { now comms } } }
)";

RoutingBus *&ActiveBus()
{
    static RoutingBus *bus = nullptr;
    return bus;
}

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (ActiveBus() == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return ActiveBus()->QueryInterface(interfaceId, object);
}

// The channel's subscriber: keeps a copy of every file it is handed (on the
// bus's dispatch thread).
class KeepingSink final : public IChannelNotificationSink {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ComponentContext *GetContext() override { return nullptr; }

    NTSTATUS OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size) override
    {
        std::lock_guard lock(m_Mutex);
        const auto *bytes = static_cast<const uint8_t *>(content);
        m_Files.push_back({channel, Bytes(bytes, bytes + size)});
        return STATUS_SUCCESS;
    }

    std::vector<std::pair<ULONG, Bytes>> Files()
    {
        std::lock_guard lock(m_Mutex);
        return m_Files;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::pair<ULONG, Bytes>> m_Files;
};

Bytes GenericFile(ULONG channel, ULONG first, ULONG last, size_t padding)
{
    Bytes bytes = ChannelFileBuilder(channel, 5, first, last).Finish();
    for (size_t i = 0; i < padding; ++i) {
        bytes.push_back(static_cast<uint8_t>((i * 131) ^ (i >> 7)));
    }
    return bytes;
}

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class ChannelDropFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qv::testing::InstallBusTelemetry();
    }

    void SetUp() override
    {
        const std::string missing = StandInCloud::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
        IHardwareProperty *hardware = nullptr;
        ASSERT_EQ(CreateHwFeatureManager(&hardware), STATUS_SUCCESS);
        m_Hardware = true;
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);

        m_Drops = m_Root.Install().parent_path() / "channels";
        std::filesystem::create_directories(m_Drops);
        std::string manifest;
        std::string error;
        ASSERT_EQ(QvConfigurationManifestJson(kSource, &manifest, &error), STATUS_SUCCESS) << error;
        const auto manifestPath = m_Root.Install().parent_path() / "test.manifest.json";
        std::ofstream(manifestPath) << manifest;
        m_Cloud = std::make_unique<StandInCloud>(std::vector<std::string>{
            "--listener", "name=a,chain=leaf1+ca1", "--manifest", manifestPath.string(), "--channels",
            m_Drops.string()});
        if (!m_Cloud->Ready()) {
            GTEST_SKIP() << m_Cloud->Reason();
        }

        m_Bus = std::make_unique<RoutingBus>(&m_Config.Sub()->Manifest);
        m_Bus->SetContext(m_Program.Context());
        ActiveBus() = m_Bus.get();
        SetActiveEventBusRoutine(ActiveBusRoutine);
        m_Reader.Set(u"DP", {1, 0, 0, 0}); // no proxy

        // The link, pinned to the stand-in's CA; its download server is the
        // same listener.
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Port = m_Cloud->Port("a");
        endpoint.DownloadPort = endpoint.Port;
        endpoint.CloudId = 1;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(Comms::CreateWith(m_Program.Context(), kFastLink, &m_LinkSettings, &m_Comms), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms->SetConfiguration(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);

        IObject *object = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&object)),
                  STATUS_SUCCESS);
        m_ManagerObject = object;
        m_Manager = dynamic_cast<ChannelManager *>(object);
        ASSERT_NE(m_Manager, nullptr);
        ASSERT_EQ(m_Manager->RegisterChannelNotification(kChannel, &m_Sink, &m_Registration), STATUS_SUCCESS);

        // The download actor with the system tag actor the factory would
        // give it, and sockets of this context (pinned through the link).
        m_Queue = new (QvNonPaged, QV_TAG_OBJECT) GlobalPassiveQueue(m_Program.Context());
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
        void *queue = nullptr;
        ASSERT_EQ(m_Queue->QueryInterface(IID_IWorkQueue, &queue), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_SystemTagActor, IID_ISystemTagState, reinterpret_cast<void **>(&m_Tags)),
                  STATUS_SUCCESS);
        auto *neighbours = new qv::testing::FixedDownloadNeighbours(
            &m_Program, m_Bus.get(), static_cast<IWorkQueueObject *>(queue), m_Tags);
        static_cast<IWorkQueueObject *>(queue)->Release(); // the neighbours hand out their own references
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) LFODownloadActor(m_Program.Context(), kFastDownload, neighbours);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);

        // ConfigZero's routes.
        m_Bus->Route(kConfigurationLoaded, m_Comms);
        m_Bus->Route(kAgentConnect, m_Actor);
        m_Bus->Route(kAgentConnect, m_Comms);
        m_Bus->Route(EVENT_LFO_DOWNLOAD_REQUEST, m_Actor);
        m_Bus->Route(EVENT_CHANNEL_DOWNLOAD_COMPLETE, m_Manager);
        m_Bus->Route(EVENT_CHANNEL_VERSION_REQUIRED, m_Comms);

        ASSERT_EQ(m_Comms->Start(), STATUS_SUCCESS);
        m_Started = true;
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        const ULONG64 values[4] = {7, 15, 18909, 8};
        IEvent *loaded = nullptr;
        ASSERT_EQ(populate->FastPopulate(kConfigurationLoaded, m_Bus.get(), &loaded, ULONG{49}, &values[0],
                                         ULONG{127}, &values[1], ULONG{128}, &values[2], ULONG{129}, &values[3],
                                         ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        m_Bus->ThrowEventNow(loaded);
        ASSERT_TRUE(m_Cloud->WaitForText("\"handshake\"", 20s));
        ASSERT_EQ(m_Bus->WaitForDelivered(kAgentConnect, 1, 20s).size(), 1u);
    }

    void TearDown() override
    {
        // The link first (no more offers), then the bus's deliveries, then
        // the receivers; the actor's worker may still throw into the bus.
        if (m_Started) {
            m_Comms->Stop();
        }
        if (m_Bus != nullptr) {
            m_Bus->Stop();
        }
        if (m_Actor != nullptr) {
            m_Actor->Release(); // ends its worker
        }
        if (m_Comms != nullptr) {
            m_Comms->Release();
        }
        if (m_Registration != nullptr) {
            m_Manager->UnregisterChannelNotification(m_Registration);
        }
        if (m_ManagerObject != nullptr) {
            m_ManagerObject->Release();
        }
        if (m_Tags != nullptr) {
            m_Tags->Release();
        }
        if (m_Queue != nullptr) {
            m_Queue->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActiveBus() = nullptr;
        m_Bus.reset();
        m_Cloud.reset();
        if (m_Hardware) {
            DestroyHwFeatureManager();
        }
    }

    // Written beside the folder and renamed in, so the stand-in never reads
    // half a file.
    void Drop(const std::string &name, const Bytes &bytes)
    {
        const auto staging = m_Drops.parent_path() / (name + ".part");
        std::ofstream(staging, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::filesystem::rename(staging, m_Drops / name);
    }

    // The stand-in's record of a ChannelVersionRequired holding every text.
    bool WaitForReport(const std::vector<std::string> &texts, std::chrono::milliseconds timeout)
    {
        return m_Cloud->WaitFor(
            [&](const std::string &line) {
                if (line.find("\"name\": \"ChannelVersionRequired\"") == std::string::npos) {
                    return false;
                }
                for (const std::string &text : texts) {
                    if (line.find(text) == std::string::npos) {
                        return false;
                    }
                }
                return true;
            },
            timeout);
    }
    std::string CloudLines()
    {
        std::string lines;
        for (const std::string &line : m_Cloud->Lines()) {
            lines += line.substr(0, 400) + "\n";
        }
        return lines;
    }
    std::vector<VersionReport> Reports()
    {
        std::vector<VersionReport> reports;
        for (IEvent *event : m_Bus->Thrown(EVENT_CHANNEL_VERSION_REQUIRED)) {
            reports.push_back(qv::testing::ReadVersionReport(event));
        }
        return reports;
    }
    ULONG64 Records(ULONG channel)
    {
        ULONG64 count = 0;
        m_Manager->GetChannelRecordCount(channel, &count);
        return count;
    }
    Bytes Installed(const std::string &name)
    {
        std::ifstream in(m_Root.Install() / name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    qv::testing::ChannelRoot m_Root;
    qv::testing::FakeSettingsReader m_Reader;
    qv::testing::InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Reader};
    qv::testing::MemoryLinkSettings m_LinkSettings;
    qv::testing::CompiledConfiguration m_Config{kSource};
    qv::testing::ProgramContext m_Program{{CLID_Comms, CLID_SslSocket, CLID_TcpSocket, CLID_PopulateEvent,
                                           CLID_HwFeatureManager, CLID_ChannelManager, CLID_TagSet,
                                           CLID_SystemTagActor}};
    CommsRecordBuilder m_Builder;
    std::filesystem::path m_Drops;
    std::unique_ptr<StandInCloud> m_Cloud;
    std::unique_ptr<RoutingBus> m_Bus;
    bool m_Hardware = false;
    bool m_Started = false;
    Comms *m_Comms = nullptr;
    IObject *m_ManagerObject = nullptr;
    ChannelManager *m_Manager = nullptr;
    KeepingSink m_Sink;
    CHANNEL_REGISTRATION *m_Registration = nullptr;
    GlobalPassiveQueue *m_Queue = nullptr;
    ISystemTagState *m_Tags = nullptr;
    LFODownloadActor *m_Actor = nullptr;
};

TEST_F(ChannelDropFolderTest, ADroppedFileIsDownloadedActivatedAndReportedToTheCloud)
{
    const std::string name = ChannelFileName(kChannel, 0, 3);
    const Bytes file = GenericFile(kChannel, 0, 3, 5000);
    Drop(name, file);

    // The manager's report, as the stand-in decoded it: version 3 reached
    // with a downloaded file (reason 3), code 1, status 0.
    ASSERT_TRUE(WaitForReport({"\"ChannelId\": 1039", "\"ChannelVersion\": 3", "\"LfoError\": 1", "\"ErrorCode\": 0",
                               "\"Target\": 3", "\"Reason\": 3"},
                              40s))
        << "the stand-in said:\n"
        << CloudLines();
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{kChannel, 3, 0, 1, 1, 0, 3, CHANNEL_REASON_DOWNLOAD}}));

    // The offer as the link threw it.
    const std::vector<IEvent *> requests = m_Bus->Thrown(EVENT_LFO_DOWNLOAD_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    IEvent *request = requests[0];
    EXPECT_EQ(qv::testing::FieldText(request, 57), u"localhost");
    EXPECT_EQ(qv::testing::FieldText(request, 59), u"/channels/" + Wide(name));
    EXPECT_EQ(qv::testing::FieldText(request, 15), Wide(name));
    EXPECT_EQ(qv::testing::FieldValue<USHORT>(request, 58), m_Cloud->Port("a"));
    EXPECT_EQ(qv::testing::FieldValue<ULONG>(request, 64), EVENT_CHANNEL_DOWNLOAD_COMPLETE);
    EXPECT_EQ((qv::testing::FieldValue<ULONG>(request, 47) >> 23) & 0x1F, 1u);
    const auto *hash = static_cast<const SIZED_BUFFER *>(request->GetFieldData(71));
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(hash->Size, 32u);
    const auto digest = qv::testing::Sha256Of(file);
    EXPECT_EQ(memcmp(hash->Data, digest.data(), 32), 0);
    EXPECT_NE(request->GetFieldData(600), nullptr);
    EXPECT_TRUE(m_Cloud->WaitForText("\"request_received\"", 5s));

    // Downloaded from the download service into the install root, handed to
    // the subscriber as it is, recorded and activated.
    const auto completions = m_Bus->Thrown(EVENT_CHANNEL_DOWNLOAD_COMPLETE);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(qv::testing::FieldValue<ULONG>(completions[0], FIELD_STATUS), 0u);
    EXPECT_EQ(m_Cloud->Count({"\"download_served\"", "\"path\": \"/channels/" + name + "\""}), 1u);
    EXPECT_TRUE(Installed(name) == file);
    const auto files = m_Sink.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, kChannel);
    EXPECT_TRUE(files[0].second == file);
    ULONG version = 0;
    ASSERT_EQ(m_Manager->GetChannelVersion(kChannel, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(Records(kChannel), 1u);
}

TEST_F(ChannelDropFolderTest, MisnamedFileIsRefusedAndAnEarlyIncrementReports769)
{
    // The header names channel 1040, versions 0-7: the stand-in offers it all
    // the same, the actor downloads it, and the manager refuses it.
    const std::string misnamed = ChannelFileName(kChannel, 0, 7);
    Drop(misnamed, GenericFile(1040, 0, 7, 800));
    // Versions 5-6 while nothing is loaded: their base has not arrived.
    const std::string early = ChannelFileName(kChannel, 5, 6);
    Drop(early, GenericFile(kChannel, 5, 6, 800));

    ASSERT_TRUE(WaitForReport({"\"ChannelId\": 1039", "\"ChannelVersion\": 0", "\"LfoError\": 769",
                               "\"ErrorCode\": 3221225473", "\"Target\": 6", "\"Reason\": 3"},
                              40s))
        << "the stand-in said:\n"
        << CloudLines();
    // Both downloads completed and were handed to the manager; the refused
    // one left no report behind.
    const auto completions = m_Bus->WaitForDelivered(EVENT_CHANNEL_DOWNLOAD_COMPLETE, 2, 20s);
    ASSERT_EQ(completions.size(), 2u);
    for (IEvent *completion : completions) {
        EXPECT_EQ(qv::testing::FieldValue<ULONG>(completion, FIELD_STATUS), 0u);
    }
    EXPECT_EQ(Reports(), (std::vector<VersionReport>{{kChannel, 0, 0, 1, LFO_ERROR_NOT_NEXT_VERSION, 0xC0000001u, 6,
                                                      CHANNEL_REASON_DOWNLOAD}}));
    EXPECT_EQ(m_Cloud->Count({"\"channel_offered\"", misnamed}), 1u);
    EXPECT_EQ(m_Cloud->Count({"\"name\": \"ChannelVersionRequired\"", "\"ChannelId\": 1040"}), 0u);
    EXPECT_EQ(m_Cloud->Count({"\"name\": \"ChannelVersionRequired\"", "\"Target\": 7"}), 0u);

    // Only the early file is recorded, for a later activation; nothing was
    // delivered and the loaded version stays 0.
    EXPECT_EQ(Records(kChannel), 1u);
    EXPECT_EQ(Records(1040), 0u);
    EXPECT_TRUE(m_Sink.Files().empty());
    ULONG version = 99;
    m_Manager->GetChannelVersion(kChannel, &version);
    EXPECT_EQ(version, 0u);
}

} // namespace
