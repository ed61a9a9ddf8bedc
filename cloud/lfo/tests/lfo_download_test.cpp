// The download protocol without a network: responses fed to the handler in
// pieces, the "RHDL" header's states after each step, resumption after a
// cut, the CRC and digest checks, compressed payloads, failure and redirect
// messages, and the request's bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/lfo/lfo_download.h"
#include "cloud/lfo/tests/lfo_test_support.h"
#include "cloud/testing/feeding_socket.h"
#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/files/file.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace qv::testing;

constexpr char kTemp[] = "Downloads/ABCDEF";

class LfoDownloadTest : public ::testing::Test {
protected:
    // Digests come from the run-time bound libcrypto.
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }
    void SetUp() override { std::filesystem::create_directories(m_Root.Path() / "opt" / "Downloads"); }
    void TearDown() override
    {
        if (m_Fd >= 0) {
            QvCloseFile(m_Fd);
        }
    }

    std::string FileBytes()
    {
        std::ifstream in(m_Root.Path() / "opt" / kTemp, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    LfoFileHeader Header()
    {
        LfoFileHeader header{};
        std::string bytes = FileBytes();
        EXPECT_GE(bytes.size(), sizeof(header));
        memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof(header)));
        return header;
    }
    void Open()
    {
        if (m_Fd >= 0) {
            QvCloseFile(m_Fd);
        }
        m_State = LfoDownloadState{};
        ASSERT_EQ(GetLfoFileHeader(kTemp, &m_State, &m_Fd, &m_Error), STATUS_SUCCESS);
    }
    // Feeds the pieces as one response; the socket then reports a close.
    NTSTATUS Respond(std::vector<std::string> pieces)
    {
        FeedingSocket socket(std::move(pieces));
        LfoConnection connection;
        connection.Socket = &socket;
        m_Text = UNICODE_STRING{};
        m_Code = 0;
        NTSTATUS status = HandleLfoResponse(&connection, m_Fd, &m_State, &m_Redirect, &m_Text, &m_Code);
        m_Narrowed = m_Text.Buffer != nullptr ? Narrow(m_Text) : "";
        if (m_Text.Buffer != nullptr) {
            ExFreePoolWithTag(m_Text.Buffer, 2);
        }
        return status;
    }
    static std::vector<std::string> Split(const std::string &message, size_t piece)
    {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < message.size(); at += piece) {
            pieces.push_back(message.substr(at, piece));
        }
        return pieces;
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    TempRoot m_Root;
    FakeSettingsReader m_Settings;
    InstalledService<ISettingsReader> m_Installed{QvInstallSettingsReader, &m_Settings};
    LfoDownloadState m_State;
    LfoRedirectState m_Redirect;
    UNICODE_STRING m_Text{};
    std::string m_Narrowed;
    USHORT m_Code = 0;
    USHORT m_Error = 0;
    int m_Fd = -1;

    ~LfoDownloadTest() override { FreeRedirectConfig(m_Redirect.Config); }
};

TEST_F(LfoDownloadTest, NewFileHeaderIsRhdlByteForByte)
{
    Open();
    EXPECT_EQ(m_Error, LFO_DL_OK);
    EXPECT_FALSE(m_State.Resume);
    std::string bytes = FileBytes();
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes.substr(0, 4), "RHDL");
    const unsigned char expected[12] = {'R', 'H', 'D', 'L', 1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(bytes.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(Header().State, LFO_STATE_RESET);
    EXPECT_EQ(Header().DataLength, 0u);
}

TEST_F(LfoDownloadTest, CompressionOverrideFromSettings)
{
    struct Case {
        std::vector<UCHAR> Value;
        USHORT Flags;
    } cases[] = {{{}, 1}, {{0, 0}, 1}, {{0x10, 0, 0, 0}, 0}, {{0x11, 0, 0, 0}, 1}};
    for (const auto &c : cases) {
        std::filesystem::remove(m_Root.Path() / "opt" / kTemp);
        if (c.Value.empty()) {
            m_Settings.Remove(u"LFOComp");
        } else {
            m_Settings.Set(u"LFOComp", c.Value);
        }
        Open();
        EXPECT_EQ(m_State.CompressionFlags, c.Flags) << c.Value.size();
        EXPECT_EQ(Header().CompressionFlags, c.Flags);
    }
}

TEST_F(LfoDownloadTest, PlainPayloadInPiecesBecomesTheFile)
{
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + i / 300);
    }
    Open();
    m_State.CompressionFlags = 0;
    ASSERT_EQ(Respond(Split(SuccessMessage(content, 0, content, 0), 3001)), STATUS_SUCCESS);
    EXPECT_EQ(m_State.BytesWritten, content.size() + 4 - 0);
    EXPECT_EQ(FileBytes(), content);
}

TEST_F(LfoDownloadTest, CutResumesFromTheDataLengthWithTheSameDigest)
{
    const std::string content(50000, 'x');
    Open();
    const std::string message = SuccessMessage(content, 0, content, 0);
    const size_t cut = 54 - 4 + 20000; // header and sub-header, then 20000 payload bytes
    EXPECT_EQ(Respond(Split(message.substr(0, cut), 4096)), STATUS_CONNECTION_DISCONNECTED);
    LfoFileHeader header = Header();
    EXPECT_EQ(header.State, LFO_STATE_WRITING);
    EXPECT_EQ(header.DataLength, 20000u);
    EXPECT_EQ(header.SourceSize, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(header.Sha256), 32), Sha256Of(content));

    Open();
    EXPECT_TRUE(m_State.Resume);
    EXPECT_EQ(m_State.StartOffset, 20000u);
    ASSERT_EQ(Respond(Split(SuccessMessage(content, 20000, content, 0), 4096)), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), content);
}

TEST_F(LfoDownloadTest, ConsistencyFailuresResetTheFile)
{
    const std::string content(3000, 'c');
    const std::string other(3000, 'd');
    struct Case {
        const char *Name;
        bool Resume; // first cut the download at 1000 bytes
        std::string Message;
        NTSTATUS Expected;
    } cases[] = {
        {"bad CRC", false, SuccessMessage(content, 0, content, 0, 1), STATUS_LFO_BAD_DATA},
        {"digest changed on resume", true, SuccessMessage(other, 1000, other, 0), STATUS_LFO_BAD_DATA},
        {"offset not the data length", true, SuccessMessage(content, 999, content, 0), STATUS_LFO_BAD_DATA},
        {"flags 2", false, SuccessMessage(content, 0, content, 2), STATUS_LFO_BAD_DATA},
        {"compressed but not xz", false, SuccessMessage(content, 0, content, 1), STATUS_UNSUCCESSFUL},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(m_Root.Path() / "opt" / kTemp);
        Open();
        if (c.Resume) {
            std::string first = SuccessMessage(content, 0, content, 0);
            Respond({first.substr(0, 50 + 1000)});
            Open();
            ASSERT_TRUE(m_State.Resume) << c.Name;
        }
        EXPECT_EQ(Respond({c.Message}), c.Expected) << c.Name;
        EXPECT_EQ(Header().State, LFO_STATE_RESET) << c.Name;
        EXPECT_EQ(Header().DataLength, 0u) << c.Name;
        EXPECT_EQ(FileBytes().size(), 52u) << c.Name;
        Open();
        EXPECT_EQ(m_State.StartOffset, 0u) << c.Name;
    }
}

TEST_F(LfoDownloadTest, CompressedPayloadIsDecodedAndChecked)
{
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += "line " + std::to_string(i) + "\n";
    }
    const std::string xz = XzCompress(content);
    ASSERT_FALSE(xz.empty());
    Open();
    ASSERT_EQ(Respond(Split(SuccessMessage(xz, 0, content, 1), 1000)), STATUS_SUCCESS);
    EXPECT_EQ(FileBytes(), content);
    // The decoded bytes must have the announced digest.
    std::filesystem::remove(m_Root.Path() / "opt" / kTemp);
    Open();
    std::string message = SuccessMessage(xz, 0, content, 1);
    message[16] ^= 1; // the digest
    EXPECT_EQ(Respond({message}), STATUS_DIGEST_MISMATCH);
    EXPECT_EQ(Header().State, LFO_STATE_RESET);
}

TEST_F(LfoDownloadTest, ResponseTable)
{
    std::string success54;
    AppendBe(success54, LFOPROTO_SUCCESS, 2);
    AppendBe(success54, 2, 2);
    AppendBe(success54, 54, 4);
    std::string version1 = SuccessMessage("abc", 0, "abc", 0);
    version1[3] = 1;
    std::string extra = SuccessMessage("abc", 0, "abc", 0) + "more";
    std::string unknown = FailureMessage(1, "");
    unknown[1] = 0x07;
    struct Case {
        const char *Name;
        std::string Message;
        NTSTATUS Expected;
        USHORT Code;
        const char *Text;
    } cases[] = {
        {"length 54", success54, STATUS_LFO_BAD_MESSAGE, 0, ""},
        {"version 1", version1, STATUS_LFO_BAD_MESSAGE, 0, ""},
        {"extra bytes after the trailer", extra, STATUS_INTEGER_OVERFLOW, 0, ""},
        {"unknown kind", unknown, STATUS_LFO_BAD_MESSAGE, 0, ""},
        {"failure 16", FailureMessage(1, ""), STATUS_LFO_SERVER_FAILURE, 1, ""},
        {"failure with text", FailureMessage(2, "gone"), STATUS_LFO_SERVER_FAILURE, 2, "gone"},
        {"failure 15", FailureMessage(2, "", 15), STATUS_LFO_BAD_DATA, 2, ""},
        {"failure cut short", FailureMessage(2, "gone", 30), STATUS_CONNECTION_DISCONNECTED, 2, ""},
        {"failure text of 4 GB announced", FailureMessage(2, "gone", 0xF9000000), STATUS_DATA_ERROR, 2, ""},
        {"redirect without endpoints", RedirectMessage(2, {}), STATUS_LFO_BAD_DATA, 0, ""},
        {"redirect port 0", RedirectMessage(2, {{"a", 0}}), STATUS_LFO_BAD_DATA, 0, ""},
        {"redirect empty host", RedirectMessage(2, {{"", 1}}), STATUS_LFO_BAD_DATA, 0, ""},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(m_Root.Path() / "opt" / kTemp);
        Open();
        m_Redirect.OriginFallback = FALSE;
        EXPECT_EQ(Respond({c.Message}), c.Expected) << c.Name;
        EXPECT_EQ(m_Code, c.Code) << c.Name;
        EXPECT_EQ(m_Narrowed, c.Text) << c.Name;
        EXPECT_EQ(m_Redirect.Config, nullptr) << c.Name;
    }
    EXPECT_TRUE(m_Redirect.OriginFallback);
}

TEST_F(LfoDownloadTest, RedirectIsStoredOnceWithItsLimitCapped)
{
    Open();
    ASSERT_EQ(Respond({RedirectMessage(9, {{"one.example", 8443}, {"two.example", 9443}})}), STATUS_LFO_REDIRECTED);
    ASSERT_NE(m_Redirect.Config, nullptr);
    EXPECT_EQ(m_Redirect.Config->AttemptLimit, 4);
    EXPECT_EQ(m_Redirect.Config->EndpointCount, 2);
    EXPECT_EQ(m_Redirect.Config->ConnectionAttempt, 1);
    EXPECT_EQ(Narrow(m_Redirect.Config->Endpoints[1].Host), "two.example");
    EXPECT_EQ(m_Redirect.Config->Endpoints[1].Port, 9443);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m_Redirect.Config->Token), 16), std::string(16, 'T'));
    // A second redirect while one is held drops it and falls back to the origin.
    EXPECT_EQ(Respond({RedirectMessage(2, {{"three", 1}})}), STATUS_LFO_BAD_DATA);
    EXPECT_EQ(m_Redirect.Config, nullptr);
    EXPECT_TRUE(m_Redirect.OriginFallback);
}

TEST_F(LfoDownloadTest, RequestBytes)
{
    LfoDownloadState state;
    state.StartOffset = 0x01020304;
    state.CompressionFlags = 1;
    RedirectConfig *redirect = nullptr;
    ASSERT_EQ(AllocateRedirectConfig(1, 2, &redirect), STATUS_SUCCESS);
    memset(redirect->Token, 0xAB, 16);
    redirect->ConnectionAttempt = 3;
    UCHAR cu[16];
    UCHAR ag[16];
    memset(cu, 0xC1, 16);
    memset(ag, 0xA9, 16);
    UCHAR id[4] = {9, 8, 7, 6};
    SIZED_BUFFER requestId{4, id};
    Wide widePath(u"/files/a\u00e9.bin");
    std::string request;
    ASSERT_EQ(BuildLfoGetRequest(&widePath.String, state, redirect, &requestId, cu, ag, &request), STATUS_SUCCESS);
    std::string expected;
    AppendBe(expected, 0x9F01, 2);
    AppendBe(expected, 3, 2);
    AppendBe(expected, 86 + 14, 4);
    expected += std::string(16, '\xC1') + std::string(16, '\xA9');
    AppendBe(expected, 8, 4);
    AppendBe(expected, 0x01020304, 4);
    AppendBe(expected, 1, 2);
    AppendBe(expected, 4, 2);
    expected += std::string(16, '\xAB');
    AppendBe(expected, 3, 2);
    expected += std::string("\x09\x08\x07\x06", 4) + std::string(12, '\0');
    expected += "/files/a\xc3\xa9.bin";
    EXPECT_EQ(request, expected);
    FreeRedirectConfig(redirect);
}

} // namespace
