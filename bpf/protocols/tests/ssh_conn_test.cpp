// The SSH record parser on records made from a real client's banner and
// KEXINIT (captured by ssh_capture.py on loopback) and ssh-keygen keys, and
// on synthetic records for the edge cases.

#include "runtime/testing/fake_hash_services.h" // first: it sets the OpenSSL API it needs

#include "bpf/protocols/ssh_conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "bpf/protocols/testing/ssh_record.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

std::string Hex(const UCHAR *bytes, size_t size)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::vector<UCHAR> FromHex(const std::string &hex)
{
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<UCHAR>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

int Encode(unsigned char *out, const unsigned char *in, int length) { return EVP_EncodeBlock(out, in, length); }

class SshConnTest : public ::testing::Test {
protected:
    NTSTATUS Parse(const std::vector<UCHAR> &record, SshConnRecord *parsed)
    {
        return ParseSshConnRecord(record.data() + 8, record.size() - 8, parsed);
    }
    std::u16string Fingerprints(const SshConnRecord &parsed, SshBase64Encoder encoder = Encode)
    {
        std::u16string list;
        EXPECT_EQ(FormatSshFingerprints(parsed, encoder, &list), STATUS_SUCCESS);
        return list;
    }
    FakeHashServices m_Hashes;
    InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hashes};
};

TEST_F(SshConnTest, RealClientKexinitAndKeygenKeys)
{
    const auto folder = std::filesystem::temp_directory_path() / ("qvssh." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string command =
        std::string("python3 ") + QV_PROTOCOLS_TEST_DIR + "/ssh_capture.py " + folder.string() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, std::string> values;
    char line[8192];
    std::string output;
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        output += line;
        std::string text(line);
        const size_t space = text.find(' ');
        if (space != std::string::npos) {
            values[text.substr(0, space)] = text.substr(space + 1, text.find_last_not_of("\r\n") - space);
        }
    }
    const int status = pclose(pipe);
    std::filesystem::remove_all(folder);
    if (status != 0 && output.find("No such file") != std::string::npos) {
        GTEST_SKIP() << "the ssh client or ssh-keygen is missing: " << output;
    }
    ASSERT_EQ(status, 0) << output;

    // The probes deliver each line without its first 8 bytes ("SSH-2.0-").
    const auto server = FromHex(values["server"]);
    const auto client = FromHex(values["client"]);
    SshRecordSpec spec;
    spec.Server = std::string(server.begin() + 8, server.end());
    spec.Client = std::string(client.begin() + 8, client.end());
    spec.Kexinit = FromHex(values["kexinit"]);
    ASSERT_LE(spec.Kexinit.size(), 2047u);
    for (const char *kind : {"ed25519", "ecdsa", "rsa"}) {
        spec.Keys.push_back(FromHex(values[std::string("key_") + kind]));
    }
    spec.Keys.erase(spec.Keys.begin() + 2); // the RSA blob alone would pass the 4096-byte capture
    const auto record = BuildSshRecord(spec);
    SshConnRecord parsed{};
    ASSERT_EQ(Parse(record, &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.HasshStatus, STATUS_SUCCESS);
    EXPECT_EQ(Hex(parsed.Hassh, 16), values["hassh"]);
    EXPECT_EQ(std::string(parsed.ClientVersion, parsed.ClientVersionLength), spec.Client);
    EXPECT_EQ(std::string(parsed.ServerVersion, parsed.ServerVersionLength), "SarnelCapture_1.0");
    ASSERT_EQ(parsed.KeyCount, 2u);
    // ssh-keygen prints the digest without its "=" padding.
    EXPECT_EQ(Narrow(Fingerprints(parsed)), values["fp_ed25519"] + "=," + values["fp_ecdsa"] + "=");

    SshRecordSpec rsa;
    rsa.Keys = {FromHex(values["key_rsa"])};
    const auto rsaRecord = BuildSshRecord(rsa);
    ASSERT_EQ(Parse(rsaRecord, &parsed), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(Fingerprints(parsed)), values["fp_rsa"] + "=");
}

TEST_F(SshConnTest, HasshInputIsTheFourClientLists)
{
    SshConnRecord parsed{};
    const auto record = BuildSshRecord({});
    ASSERT_EQ(Parse(record, &parsed), STATUS_SUCCESS);
    UCHAR expected[16];
    ASSERT_EQ(EVP_Digest("a;c;e;g", 7, expected, nullptr, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Hex(parsed.Hassh, 16), Hex(expected, 16));
    EXPECT_EQ(std::string(parsed.UserName, parsed.UserNameLength), "root");
}

TEST_F(SshConnTest, EdgeCases)
{
    const auto ed25519 = SshKeyBlobOf("ssh-ed25519", 32);
    using Patch = std::function<void(std::vector<UCHAR> &)>;
    // Where the fixed part's lengths put the user-name record.
    auto userAt = [](const std::vector<UCHAR> &record) {
        sarnel_msg_ssh_conn_t fixed{};
        memcpy(&fixed, record.data(), sizeof(fixed));
        return sizeof(fixed) + fixed.server_ver_len + fixed.client_ver_len + fixed.kexinit_len;
    };
    auto setBe32 = [](std::vector<UCHAR> &record, size_t at, uint32_t value) {
        const uint32_t be = htonl(value);
        memcpy(record.data() + at, &be, 4);
    };
    struct Case {
        const char *Name;
        SshRecordSpec Spec;
        Patch Change;
        NTSTATUS Status;
        bool ZeroHassh;
        ULONG Keys;
        USHORT Flags;
        std::string List; // the fingerprint list's shape, "*" for one fingerprint
        const char *Logged;
    };
    auto with = [](auto change) {
        SshRecordSpec spec;
        change(spec);
        return spec;
    };
    const std::vector<std::vector<UCHAR>> seven(7, ed25519);
    const Case cases[] = {
        {"empty KEXINIT", with([](auto &s) { s.Kexinit.clear(); }), nullptr, STATUS_SUCCESS, true, 0, 0, "",
         "Failed to generate client HASSH: "},
        {"KEXINIT shorter than its lists", with([](auto &s) { s.Kexinit.resize(21); }), nullptr, STATUS_SUCCESS, true,
         0, 0, "", "Failed to generate client HASSH"},
        {"a name-list past the KEXINIT", with([](auto &s) { s.Kexinit[22] = 0x7F; }), nullptr, STATUS_SUCCESS, true, 0,
         0, "", "Failed to generate client HASSH"},
        {"no key entries", with([](auto &s) { s.Flags = SSH_FLAG_TRIED_PASSWORD; }), nullptr, STATUS_SUCCESS, false, 0,
         SSH_FLAG_TRIED_PASSWORD, "", nullptr},
        {"one ed25519 key", with([&](auto &s) { s.Keys = {ed25519}; }), nullptr, STATUS_SUCCESS, false, 1, 0, "*",
         nullptr},
        {"an unknown key type", with([](auto &s) { s.Keys = {SshKeyBlobOf("ssh-unknown", 40)}; }), nullptr,
         STATUS_SUCCESS, false, 0, SSH_FLAG_KEY_TYPE_UNSUPPORTED, "", nullptr},
        {"a count of 7 reads 5", with([&](auto &s) { s.Keys = seven; }), nullptr, STATUS_SUCCESS, false, 5, 0,
         "*,*,*,*,*", nullptr},
        {"a blob of 44 bytes", with([](auto &s) { s.Keys = {SshKeyBlobOf("ssh-ed25519", 25)}; }), nullptr,
         STATUS_SUCCESS, false, 1, 0, "", "Failed to convert to base64: outLen=44"},
        {"buf_len past the data", with([&](auto &s) { s.Keys = {ed25519}; }),
         [&](std::vector<UCHAR> &r) { setBe32(r, userAt(r) + 4 + 4 + 4 + 4 + 4 + 4 + 9, 5000); },
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", nullptr},
        {"a key type name past its blob", with([&](auto &s) { s.Keys = {ed25519}; }),
         [&](std::vector<UCHAR> &r) { setBe32(r, userAt(r) + 8 + 4 + 4 + 4 + 4 + 9 + 4, 60); },
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", nullptr},
        {"user name past the data", {}, [&](std::vector<UCHAR> &r) { setBe32(r, userAt(r), 1000); },
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", "Packet read failed (username)"},
        {"client text past the data", {},
         [](std::vector<UCHAR> &r) {
             sarnel_msg_ssh_conn_t fixed{};
             memcpy(&fixed, r.data(), sizeof(fixed));
             fixed.data_len = static_cast<uint16_t>(fixed.server_ver_len + 1);
             memcpy(r.data(), &fixed, sizeof(fixed));
         },
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", "Packet read failed (server_ver)"},
        {"data length past the record", with([](auto &s) { s.ExtraDataLength = 1; }), nullptr,
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", "Packet read failed (data)"},
        {"a record shorter than its fixed part", {}, [](std::vector<UCHAR> &r) { r.resize(100); },
         STATUS_SSH_RECORD_MALFORMED, false, 0, 0, "", nullptr},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        SshConnRecord parsed{};
        auto record = BuildSshRecord(c.Spec);
        if (c.Change) {
            c.Change(record);
        }
        ASSERT_EQ(Parse(record, &parsed), c.Status) << c.Name << "\n" << trace.Text();
        const std::string list = c.Status == STATUS_SUCCESS ? Narrow(Fingerprints(parsed)) : "";
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name << "\n" << trace.Text();
        }
        if (c.Status != STATUS_SUCCESS) {
            continue;
        }
        EXPECT_EQ(Hex(parsed.Hassh, 16) == std::string(32, '0'), c.ZeroHassh) << c.Name;
        EXPECT_EQ(parsed.KeyCount, c.Keys) << c.Name;
        EXPECT_EQ(parsed.Flags, c.Flags) << c.Name;
        std::string shape;
        size_t at = 0;
        while (at < list.size()) {
            const size_t comma = list.find(',', at);
            const std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            EXPECT_EQ(one.size(), 51u) << c.Name << ": " << one;
            EXPECT_EQ(one.rfind("SHA256:", 0), 0u) << c.Name;
            shape += comma == std::string::npos ? "*" : "*,";
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
        EXPECT_EQ(shape, c.List) << c.Name << ": " << list;
    }
}

TEST_F(SshConnTest, TruncatedUserNameAndMissingEncoder)
{
    SshRecordSpec spec;
    spec.User = "averyveryverylongusername";
    spec.Flags = SSH_FLAG_USERNAME_TRUNCATED;
    spec.UserRecordLength = 4 + 10; // the probe kept 10 bytes of the name
    spec.Keys = {SshKeyBlobOf("ssh-ed25519", 32)};
    // The record holds only what the probe kept: cut the name to 10 bytes.
    auto record = BuildSshRecord(spec);
    SshConnRecord parsed{};
    ASSERT_EQ(Parse(record, &parsed), STATUS_SSH_RECORD_MALFORMED); // the key entry now starts inside the name
    spec.Keys.clear();
    record = BuildSshRecord(spec);
    ASSERT_EQ(Parse(record, &parsed), STATUS_SUCCESS);
    EXPECT_EQ(std::string(parsed.UserName, parsed.UserNameLength), "averyveryv");

    // A truncated record that claims more than the data holds.
    spec.UserRecordLength = 4 + 200;
    ASSERT_EQ(Parse(BuildSshRecord(spec), &parsed), STATUS_SSH_RECORD_MALFORMED);

    // Without the crypto library's encoder: an empty list and no message.
    SshRecordSpec keyed;
    keyed.Keys = {SshKeyBlobOf("ssh-ed25519", 32), SshKeyBlobOf("ecdsa-sha2-nistp256", 72)};
    ASSERT_EQ(Parse(BuildSshRecord(keyed), &parsed), STATUS_SUCCESS);
    TraceCapture trace;
    EXPECT_EQ(Fingerprints(parsed, nullptr), u"");
    EXPECT_EQ(trace.Text(), "");
    // A key whose digest fails leaves no text; the others keep theirs.
    m_Hashes.RefuseAlgorithm(HASH_ALGORITHM_SHA256, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Fingerprints(parsed), u"");
    EXPECT_TRUE(trace.Contains("Failed to initialize SHA256 hasher"));
}

} // namespace
