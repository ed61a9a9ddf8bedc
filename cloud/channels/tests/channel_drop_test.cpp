// The stand-in cloud's drop folder against the sensor's cloud link: a
// channel file dropped into the folder reaches Comms as an LfoDownloadRequest
// with the file's name, path and SHA-256, which Comms throws on the bus and
// answers with CloudRequestReceived. (Downloading the file and activating it
// come with the large-file download.)

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/channels/tests/channel_fixtures.h"
#include "cloud/link/comms.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/memory_link_settings.h"
#include "cloud/testing/stand_in_cloud.h"
#include "core/component_manager.h"
#include "core/confc/config_compiler.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/tls_library.h"
#include "visibility/host/hw_feature_manager.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::CommsRecordBuilder;
using qv::testing::StandInCloud;

constexpr CommsTimings kFast = kCommsTimings.Scaled(100);
constexpr ULONG kLfoDownloadRequest = 0x308000AD;

// The link's events and the download request as ConfigZero declares them.
constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EE class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver comms 0x3EE
    field 1    ContextTimeStamp           type 1      wire 0
    field 15   ConfigurationName          type 0x2006 wire 2
    field 47   RequestorId                type 3      wire 0
    field 49   ConfigurationFormatVersion type 3      wire 0
    field 57   DownloadServer             type 0x2006 wire 2
    field 58   DownloadPort               type 11     wire 0
    field 59   DownloadPath               type 0x2006 wire 2
    field 64   CompletionEventId          type 3      wire 0
    field 71   PlaintextSha256            type 0x400F wire 2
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
    field 4158 LocalAddressIP4            type 3      wire 0
    field 4159 LocalAddressIP6            type 0x400F wire 2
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
        DownloadServer DownloadPort DownloadPath ConfigurationName CompletionEventId PlaintextSha256 RequestorId
        RequestId optional
    }
    route CloudRequestReceived { node never { no { now comms } } }
)";

// Keeps what the link's receive thread throws.
class KeepingBus final : public qv::testing::ManifestBus {
public:
    explicit KeepingBus(const EventInfoManifest *manifest) : ManifestBus(manifest) {}
    ~KeepingBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }
    IEvent *First(ULONG id)
    {
        std::lock_guard lock(m_Mutex);
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == id) {
                return event;
            }
        }
        return nullptr;
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
    }
    std::mutex m_Mutex;
    std::vector<IEvent *> m_Events;
};

KeepingBus *g_Bus = nullptr;

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (g_Bus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return g_Bus->QueryInterface(interfaceId, object);
}

std::u16string Text(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text == nullptr ? u"<none>" : std::u16string(text->Buffer, text->Length / 2);
}

TEST(ChannelDropFolderTest, ADroppedFileReachesTheSensorAsADownloadRequest)
{
    const std::string missing = StandInCloud::Missing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
    qv::testing::InstallBusTelemetry();
    IHardwareProperty *hardware = nullptr;
    ASSERT_EQ(CreateHwFeatureManager(&hardware), STATUS_SUCCESS);

    qv::testing::TempRoot root;
    const auto drops = root.Path() / "channels";
    std::filesystem::create_directories(drops);
    std::string manifest;
    std::string error;
    ASSERT_EQ(QvConfigurationManifestJson(kSource, &manifest, &error), STATUS_SUCCESS) << error;
    const auto manifestPath = root.Path() / "test.manifest.json";
    std::ofstream(manifestPath) << manifest;

    StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1", "--manifest", manifestPath.string(), "--channels",
                        drops.string()});
    if (!cloud.Ready()) {
        GTEST_SKIP() << cloud.Reason();
    }

    qv::testing::CompiledConfiguration config(kSource);
    ASSERT_TRUE(config.Ok()) << config.Error();
    KeepingBus bus(&config.Sub()->Manifest);
    qv::testing::ProgramContext program(
        {CLID_Comms, CLID_SslSocket, CLID_TcpSocket, CLID_PopulateEvent, CLID_HwFeatureManager});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    bus.SetContext(program.Context());
    g_Bus = &bus;
    SetActiveEventBusRoutine(ActiveBusRoutine);
    qv::testing::FakeSettingsReader reader;
    qv::testing::InstalledService<ISettingsReader> installed{QvInstallSettingsReader, &reader};
    reader.Set(u"DP", {1, 0, 0, 0}); // no proxy
    qv::testing::MemoryLinkSettings settings;

    CommsRecordBuilder builder;
    CommsRecordBuilder::Endpoint endpoint;
    endpoint.Port = cloud.Port("a");
    endpoint.DownloadPort = endpoint.Port;
    endpoint.CloudId = 1;
    endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
    builder.Add(endpoint);
    builder.Build();
    Comms *comms = nullptr;
    ASSERT_EQ(Comms::CreateWith(program.Context(), kFast, &settings, &comms), STATUS_SUCCESS);
    ASSERT_EQ(comms->SetConfiguration(builder.Data(), builder.Size()), STATUS_SUCCESS);
    ASSERT_EQ(comms->Start(), STATUS_SUCCESS);
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        const ULONG64 values[4] = {7, 15, 18909, 8};
        IEvent *loaded = nullptr;
        ASSERT_EQ(populate->FastPopulate(0x348000AA, &bus, &loaded, ULONG{49}, &values[0], ULONG{127}, &values[1],
                                         ULONG{128}, &values[2], ULONG{129}, &values[3], ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{&bus, 0, nullptr};
        comms->HandleEvent(&info, loaded, 0);
        loaded->Release();
    }
    ASSERT_TRUE(cloud.WaitForText("\"handshake\"", 20s));

    qv::testing::Bytes file = qv::testing::ChannelFileBuilder(1039, 5, 0, 3).Finish();
    file.resize(48, 0x42);
    const std::string name = "C-00001039-00000000-00000003.sys";
    std::ofstream(drops / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));

    const bool answered = cloud.WaitForText("\"request_received\"", 20s);
    std::string lines;
    for (const std::string &line : cloud.Lines()) {
        lines += line.substr(0, 300) + "\n";
    }
    ASSERT_TRUE(answered) << "no CloudRequestReceived for the offer; the stand-in said:\n" << lines;
    IEvent *request = bus.First(kLfoDownloadRequest);
    ASSERT_NE(request, nullptr);
    const std::u16string wideName(name.begin(), name.end());
    EXPECT_EQ(Text(request, 57), u"localhost");
    EXPECT_EQ(Text(request, 59), u"/channels/" + wideName);
    EXPECT_EQ(Text(request, 15), wideName);
    USHORT port = 0;
    memcpy(&port, request->GetFieldData(58), sizeof(port));
    EXPECT_EQ(port, cloud.Port("a"));
    ULONG completion = 0;
    ULONG requester = 0;
    memcpy(&completion, request->GetFieldData(64), sizeof(completion));
    memcpy(&requester, request->GetFieldData(47), sizeof(requester));
    EXPECT_EQ(completion, 0x308001D2u);
    EXPECT_EQ((requester >> 23) & 0x1F, 1u);
    const auto *hash = static_cast<const SIZED_BUFFER *>(request->GetFieldData(71));
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(hash->Size, 32u);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr);
    EXPECT_EQ(memcmp(hash->Data, digest, 32), 0);
    EXPECT_NE(request->GetFieldData(600), nullptr);

    comms->Stop();
    comms->Release();
    SetActiveEventBusRoutine(nullptr);
    g_Bus = nullptr;
    DestroyHwFeatureManager();
}

} // namespace
