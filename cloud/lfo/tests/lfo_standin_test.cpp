// Downloads against the stand-in's download server over the pinned TLS
// socket, one attempt at a time: a new file in place (plain and compressed),
// a cut resumed from its data length, a bad CRC that starts over, FAILURE 1
// deleting the temporary file, a present target without traffic, a
// redirect, and the table of cloud-given targets that must stay beneath the
// install root.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/lfo/lfo_attempt.h"
#include "cloud/lfo/lfo_timings.h"
#include "cloud/lfo/tests/lfo_test_support.h"
#include "cloud/net/ssl_socket.h"
#include "cloud/testing/comms_record_builder.h"
#include "cloud/testing/net_components.h"
#include "cloud/testing/stand_in_cloud.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::testing;

constexpr LfoTimings kFast = kLfoTimings.Scaled(10);

class LfoStandInTest : public ::testing::Test {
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
        m_Settings.Set(u"DP", {1, 0, 0, 0});
        m_Settings.Set(u"LFOComp", {0, 0, 0, 0}); // plain unless a case asks
        m_Served = m_Root.Path() / "served";
        std::filesystem::create_directories(m_Served / "files");
        std::filesystem::create_directories(m_Served / "channels");
        CommsRecordBuilder::Endpoint endpoint;
        endpoint.Pins.push_back(CommsRecordBuilder::PinFromDer(StandInCloud::Der("ca1"), 1));
        m_Builder.Add(endpoint);
        m_Builder.Build();
        ASSERT_EQ(m_Comms.Parse(m_Builder.Data(), m_Builder.Size()), STATUS_SUCCESS);
        ASSERT_EQ(m_Comms.SetActiveConfig(1), STATUS_SUCCESS);
        m_Components = std::make_unique<NetComponents>(&m_Comms, nullptr);
        ASSERT_EQ(m_Components->Status(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        Disconnect();
        m_Components.reset();
    }

    void Start(const std::vector<std::string> &policies = {})
    {
        std::vector<std::string> arguments = {"--listener", "name=a,chain=leaf1+ca1", "--files",
                                              (m_Served / "files").string(), "--channels",
                                              (m_Served / "channels").string()};
        for (const auto &policy : policies) {
            arguments.push_back("--download-policy");
            arguments.push_back(policy);
        }
        m_Cloud = std::make_unique<StandInCloud>(arguments);
        ASSERT_TRUE(m_Cloud->Ready()) << m_Cloud->Reason();
    }

    void Connect()
    {
        Disconnect();
        m_Socket = new (QvNonPaged, QV_TAG_OBJECT) SslSocket(m_Components->Context(), kSocketTimings);
        ASSERT_EQ(m_Socket->SSLInit(), STATUS_SUCCESS);
        Wide host("localhost");
        LONG64 timeout = SOCKET_ONE_SECOND * 5;
        ULONG route = 0;
        ASSERT_EQ(m_Socket->Connect(&host.String, m_Cloud->Port("a"), nullptr, &timeout, 0, &route, nullptr),
                  STATUS_SUCCESS);
        m_Connection = LfoConnection{};
        m_Connection.Socket = m_Socket;
        m_Connection.ReceiveTimeout = kFast.DownloadReceiveTimeout;
        m_Connection.SendTimeout = kFast.DownloadSendTimeout;
    }
    void Disconnect()
    {
        if (m_Socket != nullptr) {
            m_Socket->Release();
            m_Socket = nullptr;
        }
    }

    // One attempt for the served file `path` into `target`; reconnects when
    // the last attempt left no connection.
    NTSTATUS Attempt(const std::string &path, const std::string &target, const std::string &content)
    {
        if (m_Socket == nullptr || !m_Socket->IsConnected()) {
            Connect();
        }
        m_Sha = Sha256Of(content);
        m_Path = std::make_unique<Wide>(path);
        LfoDownloadRequest request;
        request.ServerPath = &m_Path->String;
        request.Target = target;
        request.ExpectedSha256 = SIZED_BUFFER{32, reinterpret_cast<PUCHAR>(m_Sha.data())};
        NTSTATUS status = LfoDownloadAttempt(&m_Connection, request, &m_Redirect, &m_Result);
        if (!NT_SUCCESS(status) && status != STATUS_LFO_SERVER_FAILURE && status != STATUS_LFO_REDIRECTED) {
            Disconnect(); // as the actor does on every failure
        }
        return status;
    }
    std::filesystem::path Installed(const std::string &relative) { return m_Root.Path() / "opt" / relative; }
    LfoFileHeader TempHeader()
    {
        LfoFileHeader header{};
        std::string bytes = ReadFile(Installed(m_Result.TempPath));
        if (bytes.size() >= sizeof(header)) {
            memcpy(&header, bytes.data(), sizeof(header));
        }
        return header;
    }
    size_t Requests(const std::string &text) { return m_Cloud->Count({"\"download_request\"", text}); }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    TempRoot m_Root;
    std::filesystem::path m_Served;
    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    CommsRecordBuilder m_Builder;
    CommsConfigurations m_Comms;
    std::unique_ptr<NetComponents> m_Components;
    std::unique_ptr<StandInCloud> m_Cloud;
    SslSocket *m_Socket = nullptr;
    LfoConnection m_Connection;
    LfoRedirectState m_Redirect;
    LfoAttemptResult m_Result;
    std::unique_ptr<Wide> m_Path;
    std::string m_Sha;

public:
    ~LfoStandInTest() override { FreeRedirectConfig(m_Redirect.Config); }
};

TEST_F(LfoStandInTest, NewFilesArriveInPlacePlainAndCompressed)
{
    Start();
    const std::string plain = Pattern(300000, 1);
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "entry " + std::to_string(i % 97) + "\n";
    }
    WriteFile(m_Served / "files" / "pkg" / "plain.bin", plain);
    WriteFile(m_Served / "files" / "pkg" / "text.bin", text);
    ASSERT_EQ(Attempt("/pkg/plain.bin", "Packages/plain.bin", plain), STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(Installed("Packages/plain.bin")), plain);
    EXPECT_FALSE(std::filesystem::exists(Installed(m_Result.TempPath)));

    m_Settings.Remove(u"LFOComp"); // flags 1 by default
    ASSERT_EQ(Attempt("/pkg/text.bin", "Packages/text.bin", text), STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(Installed("Packages/text.bin")), text);
    EXPECT_TRUE(m_Cloud->WaitForText("\"flags\": 1", 5s));
    // Both went over the one connection.
    EXPECT_EQ(m_Cloud->Count({"\"event\": \"connect\""}), 1u);
}

TEST_F(LfoStandInTest, CutResumesFromTheDataLength)
{
    Start({R"({"cut": 100000})"});
    const std::string content = Pattern(250000, 2);
    WriteFile(m_Served / "files" / "a.bin", content);
    EXPECT_EQ(Attempt("/a.bin", "Data/a.bin", content), STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(m_Result.LfoError, LFO_DL_RESPONSE);
    LfoFileHeader header = TempHeader();
    EXPECT_EQ(header.State, LFO_STATE_WRITING);
    EXPECT_EQ(header.DataLength, 100000u);
    ASSERT_EQ(Attempt("/a.bin", "Data/a.bin", content), STATUS_SUCCESS);
    EXPECT_EQ(m_Result.StartOffset, 100000u);
    EXPECT_TRUE(m_Cloud->WaitForText("\"offset\": 100000", 5s));
    EXPECT_EQ(ReadFile(Installed("Data/a.bin")), content);
}

TEST_F(LfoStandInTest, BadCrcStartsOverAndFailureOneDeletesTheTemporaryFile)
{
    Start({R"({"bad_crc": 1})", R"({"cut": 5000, "path": "/b.bin"})"});
    const std::string content = Pattern(20000, 3);
    WriteFile(m_Served / "files" / "a.bin", content);
    EXPECT_EQ(Attempt("/a.bin", "Data/a.bin", content), STATUS_LFO_BAD_DATA);
    EXPECT_EQ(TempHeader().State, LFO_STATE_RESET);
    EXPECT_EQ(TempHeader().DataLength, 0u);
    ASSERT_EQ(Attempt("/a.bin", "Data/a.bin", content), STATUS_SUCCESS);
    EXPECT_EQ(m_Result.StartOffset, 0u);
    EXPECT_EQ(ReadFile(Installed("Data/a.bin")), content);

    // A download cut at 5000 whose file has since shrunk below that.
    const std::string longer = Pattern(9000, 4);
    WriteFile(m_Served / "files" / "b.bin", longer);
    EXPECT_FALSE(NT_SUCCESS(Attempt("/b.bin", "Data/b.bin", longer)));
    ASSERT_TRUE(std::filesystem::exists(Installed(m_Result.TempPath)));
    WriteFile(m_Served / "files" / "b.bin", longer.substr(0, 4000));
    EXPECT_EQ(Attempt("/b.bin", "Data/b.bin", longer), STATUS_LFO_SERVER_FAILURE);
    EXPECT_EQ(m_Result.FailureCode, 1);
    EXPECT_EQ(m_Result.LfoError, LFO_DL_SERVER_BAD_OFFSET);
    EXPECT_FALSE(std::filesystem::exists(Installed(m_Result.TempPath)));
    EXPECT_FALSE(std::filesystem::exists(Installed("Data/b.bin")));
}

TEST_F(LfoStandInTest, PresentTargetNeedsNoTrafficAndUnknownFilesFail)
{
    Start();
    const std::string content = Pattern(1000, 5);
    WriteFile(Installed("Data/here.bin"), content);
    ASSERT_EQ(Attempt("/missing.bin", "Data/here.bin", content), STATUS_SUCCESS);
    EXPECT_TRUE(m_Result.NoTraffic);
    EXPECT_EQ(Requests("missing"), 0u);
    EXPECT_EQ(Attempt("/missing.bin", "Data/gone.bin", content), STATUS_LFO_SERVER_FAILURE);
    EXPECT_EQ(m_Result.FailureCode, 2);
    EXPECT_EQ(m_Result.LfoError, LFO_DL_SERVER_FAILURE);
    EXPECT_EQ(m_Result.FailureText, u"no such file");
}

TEST_F(LfoStandInTest, RedirectIsStoredAndItsTokenSentBack)
{
    Start({R"({"redirect": [["localhost", 1], ["127.0.0.1", 2]], "limit": 9, "token": "77777777777777777777777777777777"})"});
    const std::string content = Pattern(3000, 6);
    WriteFile(m_Served / "files" / "r.bin", content);
    ASSERT_EQ(Attempt("/r.bin", "Data/r.bin", content), STATUS_LFO_REDIRECTED);
    ASSERT_NE(m_Redirect.Config, nullptr);
    EXPECT_EQ(m_Redirect.Config->AttemptLimit, 4);
    EXPECT_EQ(m_Redirect.Config->EndpointCount, 2);
    EXPECT_EQ(Narrow(m_Redirect.Config->Endpoints[0].Host), "localhost");
    // The next request carries the token and the attempt number; the stand-in
    // serves requests that carry a token.
    ASSERT_EQ(Attempt("/r.bin", "Data/r.bin", content), STATUS_SUCCESS);
    EXPECT_TRUE(m_Cloud->WaitForText("\"token\": \"77777777777777777777777777777777\", \"attempt\": 1", 5s));
}

TEST_F(LfoStandInTest, CloudGivenTargetsStayBeneathTheInstallRoot)
{
    Start();
    const std::string content = Pattern(2000, 7);
    WriteFile(m_Served / "files" / "t.bin", content);
    std::filesystem::create_directories(m_Root.Path() / "outside");
    std::filesystem::create_directory_symlink(m_Root.Path() / "outside", Installed("escape"));
    struct Case {
        const char *Target;
        bool Allowed;
    } cases[] = {
        {"../outside/a", false},          {"/tmp/sarnel-lfo-absolute", false}, {"Data/../../outside/b", false},
        {"escape/c", false},              {"escape/deeper/d", false},          {"Data//e", false},
        {"Data/./f", false},              {"Data/inside/g", true},
    };
    for (const auto &c : cases) {
        const NTSTATUS status = Attempt("/t.bin", c.Target, content);
        EXPECT_EQ(NT_SUCCESS(status), c.Allowed) << c.Target;
    }
    EXPECT_EQ(ReadFile(Installed("Data/inside/g")), content);
    EXPECT_TRUE(std::filesystem::is_empty(m_Root.Path() / "outside"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/sarnel-lfo-absolute"));
}

} // namespace
