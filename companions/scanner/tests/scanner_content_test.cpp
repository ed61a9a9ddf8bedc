// Scanner content from the test writer: the channel file's shape checks, the
// name lists, the metadata hash over the bytes as received, the signature
// block, the script list and the archive on disk.

#include "companions/scanner/scanner_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"
#include "sim/content/scanner_source.h"

namespace {

class ScannerContentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }

    void SetUp() override { m_File = XvbChannelFile::Create(); }
    void TearDown() override { m_File->Release(); }

    NTSTATUS Parse(const std::vector<uint8_t> &bytes) { return m_File->Parse(bytes.data(), bytes.size()); }

    qv::testing::InstalledService<IHashServices> m_Hash{QvInstallHashServices, GetFileHashServices()};
    XvbChannelFile *m_File = nullptr;
};

qvsim::ScannerChannelSpec GoodSpec()
{
    qvsim::ScannerChannelSpec spec;
    spec.ContentVersion = 7;
    spec.Archive = {'P', 'K', 3, 4, 1, 2, 3};
    spec.Metadata.Scripts = {"a.nse", "b.nse"};
    spec.Metadata.AllowList = {"banner.nse"};
    spec.SignatureBlock = qvsim::BuildScannerSignatureBlock(3, {1, 2, 3}, {9, 8});
    return spec;
}

TEST_F(ScannerContentTest, GoodFileParsesWholeAndHashesMetadataAsReceived)
{
    const qvsim::ScannerChannelSpec spec = GoodSpec();
    ASSERT_EQ(Parse(qvsim::BuildScannerChannel(spec)), STATUS_SUCCESS);
    EXPECT_TRUE(m_File->m_Valid);
    EXPECT_EQ(m_File->m_ContentVersion, 7u);
    EXPECT_EQ(m_File->m_ContentArchive, spec.Archive);
    EXPECT_EQ(m_File->m_MetadataSignature, spec.SignatureBlock);
    const std::vector<uint8_t> metadata = qvsim::BuildScannerMetadata(spec.Metadata);
    EXPECT_EQ(m_File->m_RawMetadata, metadata);
    ASSERT_TRUE(m_File->m_Metadata.m_Valid);
    EXPECT_EQ(m_File->m_Metadata.m_ContentScriptsList, (std::vector<std::u16string>{u"a.nse", u"b.nse"}));
    EXPECT_EQ(m_File->m_Metadata.m_NMapScriptAllowList, (std::vector<std::u16string>{u"banner.nse"}));
    // The digest covers the fix-up slots too: the raw bytes, before fix-up.
    UCHAR expected[SHA256_DIGEST_LENGTH];
    SHA256(metadata.data(), metadata.size(), expected);
    EXPECT_EQ(memcmp(m_File->m_Metadata.m_MetadataHash, expected, sizeof(expected)), 0);
    EXPECT_EQ(metadata[38], 58) << "the hashed bytes hold the slot's offset";

    std::vector<std::string> list;
    ASSERT_EQ(BuildScriptList(m_File, &list), STATUS_SUCCESS);
    EXPECT_EQ(list, (std::vector<std::string>{"scripts/a.nse", "scripts/b.nse", "scripts/banner.nse"}));

    XvbChannelFile *copy = XvbChannelFile::Create();
    ASSERT_EQ(copy->CopyFrom(*m_File), STATUS_SUCCESS);
    EXPECT_EQ(copy->m_Metadata.m_ContentScriptsList, m_File->m_Metadata.m_ContentScriptsList);
    EXPECT_EQ(memcmp(copy->m_Metadata.m_MetadataHash, expected, sizeof(expected)), 0);
    copy->Release();
}

TEST_F(ScannerContentTest, BadFilesAreRefusedAndKeepNothing)
{
    struct Case {
        const char *name;
        qvsim::ScannerChannelSpec spec;
        NTSTATUS status;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, auto change, NTSTATUS status) {
        qvsim::ScannerChannelSpec spec = GoodSpec();
        change(&spec);
        cases.push_back({name, spec, status});
    };
    add(
        "format version 0", [](auto *s) { s->Version = 0; }, STATUS_INVALID_LOCAL_PORT);
    add(
        "archive range", [](auto *s) { s->BadRange = 0; }, STATUS_INVALID_LOCAL_PORT);
    add(
        "metadata range", [](auto *s) { s->BadRange = 1; }, STATUS_INVALID_LOCAL_PORT);
    add(
        "signature range", [](auto *s) { s->BadRange = 2; }, STATUS_INVALID_LOCAL_PORT);
    add(
        "metadata version 0", [](auto *s) { s->Metadata.Version = 0; }, STATUS_INVALID_LOCAL_PORT);
    add(
        "list without its final NUL", [](auto *s) { s->Metadata.TruncateScriptList = true; }, STATUS_DATA_ERROR);
    add(
        "allow list absent", [](auto *s) { s->Metadata.OmitAllowList = true; }, STATUS_INVALID_LOCAL_PORT);
    for (const Case &c : cases) {
        XvbChannelFile *file = XvbChannelFile::Create();
        const std::vector<uint8_t> bytes = qvsim::BuildScannerChannel(c.spec);
        EXPECT_EQ(file->Parse(bytes.data(), bytes.size()), c.status) << c.name;
        EXPECT_FALSE(file->m_Valid) << c.name;
        EXPECT_TRUE(file->m_ContentArchive.empty()) << c.name;
        file->Release();
    }

    // A slot left off the fix-up chain is never taken for a pointer.
    std::vector<uint8_t> bytes = qvsim::BuildScannerChannel(GoodSpec());
    bytes[34 + 4] = 24; // archive -> signature, skipping the metadata slot
    EXPECT_EQ(Parse(bytes), STATUS_INVALID_LOCAL_PORT);

    qv::testing::TraceCapture trace;
    bytes.resize(65);
    EXPECT_EQ(Parse(bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("BufferSize is invalid: 0x41")) << trace.Text();
    EXPECT_EQ(m_File->Parse(nullptr, 100), STATUS_INVALID_PARAMETER_1);
}

TEST_F(ScannerContentTest, FileWithThreeAbsentSlotsHasNoUsableMetadata)
{
    qvsim::ScannerChannelSpec spec;
    spec.HasMetadata = false;
    ASSERT_EQ(Parse(qvsim::BuildScannerChannel(spec)), STATUS_SUCCESS);
    EXPECT_TRUE(m_File->m_Valid);
    EXPECT_TRUE(m_File->m_ContentArchive.empty());
    EXPECT_TRUE(m_File->m_MetadataSignature.empty());
    EXPECT_FALSE(m_File->m_Metadata.m_Valid);
    std::vector<std::string> list{"stale"};
    EXPECT_EQ(BuildScriptList(m_File, &list), STATUS_INSTANCE_NOT_AVAILABLE);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(BuildScriptList(nullptr, &list), STATUS_INVALID_PARAMETER);
}

TEST(ScannerMultiStringTest, ListsEndWithTheirExtraNul)
{
    const struct {
        std::string bytes;
        NTSTATUS status;
        std::vector<std::u16string> list;
    } cases[] = {
        {std::string("a.nse\0b.nse\0\0", 13), STATUS_SUCCESS, {u"a.nse", u"b.nse"}},
        {std::string("a.nse\0b.nse\0", 12), STATUS_DATA_ERROR, {}},
        {std::string("\0", 1), STATUS_SUCCESS, {}},
        {std::string("a.nse", 5), STATUS_INVALID_LOCAL_PORT, {}},
        {std::string("\xC3\xA9.nse\0\0", 8), STATUS_SUCCESS, {u"\u00e9.nse"}},
    };
    for (const auto &c : cases) {
        std::vector<std::u16string> list{u"old"};
        EXPECT_EQ(ParseMultiString(reinterpret_cast<const UCHAR *>(c.bytes.data()), c.bytes.size(), &list), c.status)
            << c.bytes;
        EXPECT_EQ(list, c.list) << c.bytes;
    }
    std::vector<std::u16string> list;
    EXPECT_EQ(ParseMultiString(nullptr, 3, &list), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(ParseMultiString(reinterpret_cast<const UCHAR *>("x"), 0, &list), STATUS_INVALID_PARAMETER_2);
}

TEST(ScannerSignatureBlockTest, BlocksAreCheckedAndTheirPartsHandedOut)
{
    const std::vector<uint8_t> certificate(1200, 0x30);
    const std::vector<uint8_t> signature(256, 0x5A);
    {
        SignatureBlock block(qvsim::BuildScannerSignatureBlock(4294967295u, certificate, signature));
        const char *sig = nullptr;
        const char *crt = nullptr;
        const char *index = nullptr;
        USHORT sigLength = 0;
        USHORT crtLength = 0;
        ASSERT_EQ(block.GetValidationData(&sig, &sigLength, &crt, &crtLength, &index), STATUS_SUCCESS);
        EXPECT_STREQ(index, "4294967295");
        EXPECT_EQ(sigLength, 256);
        EXPECT_EQ(crtLength, 1200);
        EXPECT_EQ(std::vector<uint8_t>(crt, crt + crtLength), certificate);
        EXPECT_EQ(std::vector<uint8_t>(sig, sig + sigLength), signature);
    }
    std::vector<uint8_t> good = qvsim::BuildScannerSignatureBlock(0, {1}, {2});
    EXPECT_EQ(std::vector<uint8_t>(good.begin() + 2, good.begin() + 6), (std::vector<uint8_t>{0xBC, 0xFA, 0xB3, 0x02}));
    std::vector<uint8_t> shortBlock = good;
    shortBlock.resize(19);
    std::vector<uint8_t> cut = qvsim::BuildScannerSignatureBlock(0, {1, 2, 3}, {4, 5, 6});
    cut.pop_back();
    std::vector<uint8_t> cutCertificate = qvsim::BuildScannerSignatureBlock(0, {1, 2, 3}, {4});
    cutCertificate[10] = 200;
    const struct {
        const char *name;
        std::vector<uint8_t> block;
        NTSTATUS status;
        const char *index;
    } cases[] = {
        {"root index 0", good, STATUS_SUCCESS, "0"},
        {"19 bytes", shortBlock, STATUS_BUFFER_TOO_SMALL, nullptr},
        {"other magic", qvsim::BuildScannerSignatureBlock(0, {1}, {2}, 0x02B3FABD), STATUS_INVALID_LOCAL_PORT, nullptr},
        {"no certificate", qvsim::BuildScannerSignatureBlock(0, {}, {2, 3}), STATUS_INVALID_LOCAL_PORT, nullptr},
        {"no signature", qvsim::BuildScannerSignatureBlock(0, {1, 2}, {}), STATUS_INVALID_LOCAL_PORT, nullptr},
        {"signature cut", cut, STATUS_INVALID_LOCAL_PORT, nullptr},
        {"certificate beyond the block", cutCertificate, STATUS_INVALID_LOCAL_PORT, nullptr},
        {"signature over 65,535 bytes", qvsim::BuildScannerSignatureBlock(0, {1}, std::vector<uint8_t>(65536, 7)),
         STATUS_INVALID_LOCAL_PORT, nullptr},
    };
    for (const auto &c : cases) {
        SignatureBlock block(c.block);
        const char *sig = nullptr;
        const char *crt = nullptr;
        const char *index = nullptr;
        USHORT sigLength = 0;
        USHORT crtLength = 0;
        EXPECT_EQ(block.GetValidationData(&sig, &sigLength, &crt, &crtLength, &index), c.status) << c.name;
        if (c.index != nullptr) {
            EXPECT_STREQ(index, c.index) << c.name;
        }
    }
}

TEST_F(ScannerContentTest, ScriptNamesThatLeaveTheFolderOrBreakTheLineAreRefused)
{
    for (const char *name : {"../x.nse", "a/../../x.nse", "/etc/passwd", "a\r\n+x.nse"}) {
        qvsim::ScannerChannelSpec spec = GoodSpec();
        spec.Metadata.Scripts = {"ok.nse", name};
        ASSERT_EQ(Parse(qvsim::BuildScannerChannel(spec)), STATUS_SUCCESS) << name;
        std::vector<std::string> list;
        EXPECT_EQ(BuildScriptList(m_File, &list), STATUS_OBJECT_NAME_INVALID) << name;
        EXPECT_TRUE(list.empty()) << name;
    }
}

// The script content the stand-in serves, written from its source as the
// build writes it, read as the sensor reads it: the channel header, the two
// scripts and the default one, a zip archive holding the scripts under
// "scripts/", and a signature block that hands out the test certificate.
TEST_F(ScannerContentTest, TheStandInsContentParsesAsTheSensorReadsIt)
{
    std::ifstream in(QV_SCANNER_CONTENT_SOURCE);
    std::stringstream source;
    source << in.rdbuf();
    const std::string pki = QV_TEST_PKI_DIR;
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(qvsim::BuildScannerChannelFromSource(source.str(),
                                                     std::filesystem::path(QV_SCANNER_CONTENT_SOURCE).parent_path(),
                                                     pki + "/leaf1.key", pki + "/leaf1.crt", &file, &error))
        << error;
    ULONG magic = 0;
    ULONG channel = 0;
    memcpy(&magic, file.data(), 4);
    memcpy(&channel, file.data() + 6, 4);
    EXPECT_EQ(magic, 0xAAAAAAAAu);
    EXPECT_EQ(channel, 1070u);
    ASSERT_EQ(Parse(file), STATUS_SUCCESS);
    EXPECT_EQ(m_File->m_ContentVersion, 1u);
    std::vector<std::string> list;
    ASSERT_EQ(BuildScriptList(m_File, &list), STATUS_SUCCESS);
    EXPECT_EQ(list, (std::vector<std::string>{"scripts/sarnel-banner.nse", "scripts/sarnel-demo.nse",
                                              "scripts/default-info.nse"}));
    // A stored zip: each local header names its script, the directory ends it.
    const std::string archive(m_File->m_ContentArchive.begin(), m_File->m_ContentArchive.end());
    EXPECT_EQ(archive.rfind("PK\x03\x04", 0), 0u);
    EXPECT_NE(archive.find("scripts/sarnel-banner.nse"), std::string::npos);
    EXPECT_NE(archive.find("scripts/sarnel-demo.nse"), std::string::npos);
    EXPECT_EQ(archive.find("default-info.nse"), std::string::npos) << "the default script is the scanner's own";
    EXPECT_EQ(archive.substr(archive.size() - 22, 4), "PK\x05\x06");
    SignatureBlock block(m_File->m_MetadataSignature);
    const char *signature = nullptr;
    const char *certificate = nullptr;
    const char *index = nullptr;
    USHORT signatureLength = 0;
    USHORT certificateLength = 0;
    ASSERT_EQ(block.GetValidationData(&signature, &signatureLength, &certificate, &certificateLength, &index),
              STATUS_SUCCESS);
    EXPECT_STREQ(index, "3");
    EXPECT_GT(signatureLength, 0);
    EXPECT_GT(certificateLength, 0);
}

// The archive writer against known bytes: the CRC-32 of "123456789" is the
// standard check value, sizes and the directory's offset as laid out.
TEST(ScannerArchiveWriterTest, StoredEntriesAndTheirDirectory)
{
    const std::vector<uint8_t> zip = qvsim::BuildZipArchive({{"a", "123456789"}});
    const auto u32 = [&](size_t at) {
        ULONG value = 0;
        memcpy(&value, zip.data() + at, 4);
        return value;
    };
    ASSERT_EQ(zip.size(), 30u + 1 + 9 + 46 + 1 + 22);
    EXPECT_EQ(u32(14), 0xCBF43926u);
    EXPECT_EQ(u32(18), 9u);
    EXPECT_EQ(u32(40 + 16), 0xCBF43926u) << "the directory entry carries it too";
    EXPECT_EQ(u32(zip.size() - 22), 0x06054B50u);
    EXPECT_EQ(u32(zip.size() - 6), 40u) << "the directory's offset";
}

TEST(ScannerContentSourceTest, BadSourcesSayWhere)
{
    const std::string pki = QV_TEST_PKI_DIR;
    const struct {
        const char *Source;
        const char *Says;
    } cases[] = {
        {"content-version one\n", "line 1: not a statement"},
        {"# fine\nscript a.nse\n", "line 2: not a statement"},
        {"script a.nse missing-file.nse\n", "line 1: cannot read missing-file.nse"},
        {"allow a.nse extra\n", "line 1: not a statement"},
        {"unknown 1\n", "line 1: not a statement"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> file;
        std::string error;
        EXPECT_FALSE(qvsim::BuildScannerChannelFromSource(c.Source, "/nonexistent", pki + "/leaf1.key",
                                                          pki + "/leaf1.crt", &file, &error))
            << c.Source;
        EXPECT_EQ(error.rfind(c.Says, 0), 0u) << error;
    }
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_FALSE(
        qvsim::BuildScannerChannelFromSource("allow a.nse\n", ".", pki + "/no.key", pki + "/leaf1.crt", &file, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(ScannerArchiveTest, ArchiveIsWrittenWholeWithoutFollowingLinks)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qvxvb." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "scripts.zip").string();
    const std::vector<UCHAR> bytes(100000, 0x42);
    ASSERT_EQ(WriteContentArchive(path.c_str(), bytes.data(), bytes.size()), STATUS_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(
        info.st_mode & 0777, 0640u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    ASSERT_EQ(WriteContentArchive(path.c_str(), bytes.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(WriteContentArchive(nullptr, bytes.data(), 1), STATUS_INVALID_PARAMETER);

    const std::string target = (dir / "target").string();
    std::ofstream(target) << "keep";
    const std::string link = (dir / "link.zip").string();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(NT_SUCCESS(WriteContentArchive(link.c_str(), bytes.data(), bytes.size())));
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keep");
    std::filesystem::remove_all(dir);
}

} // namespace
