// ZTL module files: this build's archive and module records picked from the
// channel's manifest (minor 0 and minor 1, whose records are longer than 90
// bytes), descriptions cleared when a record disappears, the refusals of
// ThrowLfoDownloads, and the clean-up of other builds' extension files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cloud/lfo/tests/lfo_test_support.h"
#include "cloud/lfo/tests/manifest_builder.h"
#include "cloud/lfo/ztl_files.h"
#include "files/hash_context.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"

namespace {

using qv::testing::ManifestBuilder;
using qv::testing::ManifestEntry;
using qv::testing::TempRoot;

// The module records' digests go through the installed hash services.
class HashServicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_Installed.emplace(QvInstallHashServices, GetFileHashServices()); }
    void TearDown() override { m_Installed.reset(); }

private:
    std::optional<qv::testing::InstalledService<IHashServices>> m_Installed;
};

[[maybe_unused]] const ::testing::Environment *const kHashServices =
    ::testing::AddGlobalTestEnvironment(new HashServicesEnvironment);

std::vector<UCHAR> Channel(const std::vector<UCHAR> &manifest)
{
    std::vector<UCHAR> content(20 + manifest.size(), 0);
    std::copy(manifest.begin(), manifest.end(), content.begin() + 20);
    return content;
}

ManifestEntry Record(const std::string &module, ULONG completion = 0x308005DF, ULONG type = 8)
{
    ManifestEntry entry;
    entry.Module = module;
    entry.CompletionEvent = completion;
    entry.TypeFlags = type;
    entry.Target = "Ktx/" + module;
    return entry;
}

TEST(ZtlFilesTest, RecordsOfThisBuildAcrossMinorVersions)
{
    for (USHORT minor : {0, 1}) {
        SCOPED_TRACE(minor);
        ZtlModuleFiles files("4711");
        auto content = Channel(ManifestBuilder::Build(
            {Record("4711", 0x308005DF, 4), Record("4710"), Record("4711"), Record("4711.module"), Record("4711")}, 2,
            minor));
        EXPECT_EQ(files.ProcessZtlChannel(content.data(), content.size()), STATUS_SUCCESS);
        LfoDownloadData archive = files.Archive();
        LfoDownloadData module = files.Module();
        ASSERT_TRUE(ZtlModuleFiles::HasDownloadData(archive));
        ASSERT_TRUE(ZtlModuleFiles::HasDownloadData(module));
        // The first type-8 match, by its place among all records.
        EXPECT_EQ(archive.Index, 2u);
        EXPECT_EQ(module.Index, 3u);
        EXPECT_EQ(archive.TargetPath, u"Ktx/4711");
        EXPECT_EQ(module.TargetPath, u"Ktx/4711.module");
        EXPECT_EQ(archive.PlaintextSha256, std::string(32, 'p'));
        EXPECT_EQ(archive.Port, 443);

        // A later manifest without the module record clears its description.
        auto later = Channel(ManifestBuilder::Build({Record("4711")}, 2, minor));
        EXPECT_EQ(files.ProcessZtlChannel(later.data(), later.size()), STATUS_SUCCESS)
            << "a missing record is no refusal";
        EXPECT_TRUE(ZtlModuleFiles::HasDownloadData(files.Archive()));
        EXPECT_FALSE(ZtlModuleFiles::HasDownloadData(files.Module()));
        // Content that is no manifest is refused.
        const std::vector<uint8_t> junk(64, 0x33);
        EXPECT_FALSE(NT_SUCCESS(files.ProcessZtlChannel(junk.data(), junk.size())));
        EXPECT_TRUE(files.SetModuleFlag(true));
        EXPECT_FALSE(files.SetModuleFlag(true));
        EXPECT_EQ(files.ThrowLfoDownloads(nullptr, true), STATUS_RESOURCE_DATA_NOT_FOUND);
    }
}

TEST(ZtlFilesTest, RefusedContent)
{
    ZtlModuleFiles files("4711");
    LfoDownloadData data;
    std::vector<UCHAR> twenty(20, 0);
    EXPECT_EQ(FindZtlManifestEntry(twenty.data(), twenty.size(), "4711", &data), STATUS_INVALID_BUFFER_SIZE);
    auto bad = Channel(ManifestBuilder::Build({Record("4711")}));
    bad[20 + 6] ^= 1; // magic
    EXPECT_EQ(FindZtlManifestEntry(bad.data(), bad.size(), "4711", &data), STATUS_MANIFEST_INVALID);
    auto other = Channel(ManifestBuilder::Build({Record("47110"), Record("471")}));
    EXPECT_EQ(FindZtlManifestEntry(other.data(), other.size(), "4711", &data), STATUS_NOT_FOUND);
    EXPECT_FALSE(ZtlModuleFiles::HasDownloadData(data));
}

TEST(ZtlFilesTest, ThrowRefusals)
{
    ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    TempRoot root;
    ZtlModuleFiles files("4711");
    EXPECT_EQ(files.ThrowLfoDownloads(nullptr, false), STATUS_RESOURCE_DATA_NOT_FOUND);
    auto wrongEvent = Channel(ManifestBuilder::Build({Record("4711", 0x30800425)}));
    files.ProcessZtlChannel(wrongEvent.data(), wrongEvent.size());
    EXPECT_EQ(files.ThrowLfoDownloads(nullptr, true), STATUS_INVALID_PARAMETER);

    // Without force a present target with the expected digest throws nothing.
    ManifestEntry present = Record("4711", 0x308005DF);
    const std::string content = "extension";
    std::filesystem::create_directories(root.Path() / "opt" / "Ktx");
    std::ofstream(root.Path() / "opt" / "Ktx" / "4711") << content;
    present.Plain = qv::testing::Sha256Of(content);
    auto same = Channel(ManifestBuilder::Build({present}));
    files.ProcessZtlChannel(same.data(), same.size());
    EXPECT_EQ(files.ThrowLfoDownloads(nullptr, false), STATUS_ZTL_ALREADY_PRESENT);
    // With force, or another digest, the request is thrown (here without a
    // bus, so the throw itself fails).
    EXPECT_EQ(files.ThrowLfoDownloads(nullptr, true), STATUS_INVALID_PARAMETER);
    present.Plain = std::string(32, 'x');
    auto other = Channel(ManifestBuilder::Build({present}));
    files.ProcessZtlChannel(other.data(), other.size());
    EXPECT_EQ(files.ThrowLfoDownloads(nullptr, false), STATUS_INVALID_PARAMETER);
}

TEST(ZtlFilesTest, CleanUpKeepsThisBuildAndTheBareName)
{
    TempRoot root;
    const auto dir = root.Path() / "ktx";
    std::filesystem::create_directories(dir);
    for (const char *name : {"KernelModuleArchiveExt4711", "KernelModuleArchiveExt4710", "KernelModuleArchiveExt",
                             "KernelModuleArchiveExt47110", "other.bin"}) {
        std::ofstream(dir / name) << "x";
    }
    ASSERT_EQ(CleanUpZtlFiles(dir.string(), "4711"), STATUS_SUCCESS);
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"KernelModuleArchiveExt", "KernelModuleArchiveExt4711", "other.bin"}));
    EXPECT_EQ(CleanUpZtlFiles("", "4711"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CleanUpZtlFiles((root.Path() / "missing").string(), "4711"), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
