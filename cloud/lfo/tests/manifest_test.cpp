// Manifests: the validation rules of both formats, conversion of format 1,
// the record walk (minor 0 and minor 1 with records of any length) and
// manifest files, which are deleted after one reading and must stay beneath
// the install directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cloud/lfo/manifest.h"
#include "cloud/lfo/tests/manifest_builder.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"

namespace {

using qv::testing::ManifestBuilder;
using qv::testing::ManifestEntry;
using qv::testing::Narrow;
using qv::testing::TempRoot;
using qv::testing::Wide;

template <typename T>
void Put(std::vector<UCHAR> &m, size_t at, T v)
{
    memcpy(&m[at], &v, sizeof(v));
}

struct Collected {
    std::vector<std::string> Targets;
    std::vector<std::string> Servers;
    std::vector<std::string> Packages;
    std::vector<ULONG> Events;
    std::vector<ULONG> C;
    std::vector<std::string> Plain;
    int FailAt = -1;
};

NTSTATUS Collect(void *context, ManifestRecord &record)
{
    auto *c = static_cast<Collected *>(context);
    if (static_cast<int>(c->Targets.size()) == c->FailAt) {
        return STATUS_UNSUCCESSFUL;
    }
    c->Targets.push_back(Narrow(*record.TargetPath()));
    c->Servers.push_back(Narrow(*record.DownloadServer()));
    c->Packages.push_back(Narrow(*record.PackageId()));
    c->Events.push_back(record.CompletionEvent());
    c->C.push_back(record.ValueC());
    c->Plain.emplace_back(reinterpret_cast<const char *>(record.PlaintextSha256().Data),
                          record.PlaintextSha256().Size);
    return STATUS_SUCCESS;
}

struct ValidationCase {
    const char *Name;
    USHORT Minor;
    std::function<void(std::vector<UCHAR> &)> Mutate;
    NTSTATUS Expected;
};

TEST(ManifestTest, ValidationTable)
{
    ManifestEntry optionalServer;
    optionalServer.Server = "";
    const ValidationCase cases[] = {
        {"valid minor 0", 0, [](std::vector<UCHAR> &) {}, STATUS_SUCCESS},
        {"valid minor 1", 1, [](std::vector<UCHAR> &) {}, STATUS_SUCCESS},
        {"21 bytes", 0, [](std::vector<UCHAR> &m) { m.resize(21); }, STATUS_MANIFEST_INVALID},
        {"format 3", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 2, 3); }, STATUS_MANIFEST_INVALID},
        {"magic", 0, [](std::vector<UCHAR> &m) { Put<ULONG>(m, 6, 0xEEABEDFF); }, STATUS_MANIFEST_INVALID},
        {"reserved", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 0, 1); }, STATUS_MANIFEST_INVALID},
        {"minor 2", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 4, 2); }, STATUS_MANIFEST_INVALID},
        {"no file records", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 10, 0); }, STATUS_UNSUCCESSFUL},
        {"file records past end", 0, [](std::vector<UCHAR> &m) { Put<ULONG>(m, 14, 0x100000); },
         STATUS_UNSUCCESSFUL},
        {"second record missing", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 10, 2); }, STATUS_UNSUCCESSFUL},
        {"channel records before header end", 0,
         [](std::vector<UCHAR> &m) {
             Put<USHORT>(m, 12, 1);
             Put<ULONG>(m, 18, 10);
         },
         STATUS_UNSUCCESSFUL},
        {"channel records past end", 0,
         [](std::vector<UCHAR> &m) {
             Put<USHORT>(m, 12, 2);
             Put<ULONG>(m, 18, static_cast<ULONG>(m.size() - 8));
         },
         STATUS_UNSUCCESSFUL},
        {"channel records fit", 0,
         [](std::vector<UCHAR> &m) {
             Put<USHORT>(m, 12, 1);
             Put<ULONG>(m, 18, static_cast<ULONG>(m.size() - 8));
         },
         STATUS_SUCCESS},
        {"field past end", 0, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 22 + 20, 0xFFFF); }, STATUS_UNSUCCESSFUL},
        {"field offset wraps", 0, [](std::vector<UCHAR> &m) { Put<ULONG>(m, 22 + 22, 0xFFFFFFF0); },
         STATUS_UNSUCCESSFUL},
        {"field inside its record", 0, [](std::vector<UCHAR> &m) { Put<ULONG>(m, 22 + 22, 30); },
         STATUS_UNSUCCESSFUL},
        {"offsetToNext 111", 1, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 22 + 2, 111); }, STATUS_UNSUCCESSFUL},
        {"offsetToNext past end", 1, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 22 + 2, 0xFFFF); },
         STATUS_UNSUCCESSFUL},
        {"record version 0", 1, [](std::vector<UCHAR> &m) { Put<USHORT>(m, 22, 0); }, STATUS_MANIFEST_INVALID},
    };
    for (const auto &c : cases) {
        auto manifest = ManifestBuilder::Build({ManifestEntry{}}, 2, c.Minor);
        c.Mutate(manifest);
        EXPECT_EQ(ValidateManifest(manifest.data(), static_cast<ULONG>(manifest.size())), c.Expected) << c.Name;
    }
    // The server is optional in format 2 only: length 0 and offset 0 lie
    // before the record's end, which format 1 refuses.
    auto current = ManifestBuilder::Build({optionalServer}, 2, 0);
    EXPECT_EQ(ValidateManifest(current.data(), static_cast<ULONG>(current.size())), STATUS_SUCCESS);
    auto legacy = ManifestBuilder::Build({optionalServer}, 1);
    EXPECT_EQ(ValidateLegacyManifest(legacy.data(), static_cast<ULONG>(legacy.size())), STATUS_UNSUCCESSFUL);
    auto legacyValid = ManifestBuilder::Build({ManifestEntry{}}, 1);
    EXPECT_EQ(ValidateLegacyManifest(legacyValid.data(), static_cast<ULONG>(legacyValid.size())), STATUS_SUCCESS);
    EXPECT_EQ(ValidateLegacyManifest(legacyValid.data(), 101), STATUS_MANIFEST_INVALID);
}

TEST(ManifestTest, WalkSelectsTypeEightAcrossMinorVersions)
{
    ManifestEntry skipped;
    skipped.TypeFlags = 4;
    skipped.Target = "Data/skipped";
    ManifestEntry second;
    second.Target = "Data/b.bin";
    second.Server = "";
    for (USHORT minor : {0, 1}) {
        auto manifest = ManifestBuilder::Build({ManifestEntry{}, skipped, second}, 2, minor);
        Collected c;
        EXPECT_EQ(ParseManifest(manifest.data(), static_cast<ULONG>(manifest.size()), &c, Collect,
                                MANIFEST_TYPE_DOWNLOAD),
                  STATUS_SUCCESS);
        EXPECT_EQ(c.Targets, (std::vector<std::string>{"Data/a.bin", "Data/b.bin"})) << minor;
        EXPECT_EQ(c.Servers, (std::vector<std::string>{"dl.example", ""}));
        EXPECT_EQ(c.Events[0], 0x308005DFu);
        EXPECT_EQ(c.Plain[0], std::string(32, 'p'));
    }
}

TEST(ManifestTest, MinorOneRecordsOfAnyLengthWalkByOffsetToNext)
{
    // Records of 112, 120 (version 2, values C and D) and 112 + 40 bytes
    // follow each other by their offsetToNext, not by a fixed size.
    ManifestEntry plain;
    plain.Package = "pkg-1";
    ManifestEntry versioned;
    versioned.RecordVersion = 2;
    versioned.C = 77;
    versioned.Target = "Data/v2";
    ManifestEntry longer;
    longer.ExtraBytes = 40;
    longer.Target = "Data/long";
    ManifestEntry last;
    last.Target = "Data/last";
    auto manifest = ManifestBuilder::Build({plain, versioned, longer, last}, 2, 1);
    Collected c;
    ASSERT_EQ(ParseManifest(manifest.data(), static_cast<ULONG>(manifest.size()), &c, Collect, 8), STATUS_SUCCESS);
    EXPECT_EQ(c.Targets, (std::vector<std::string>{"Data/a.bin", "Data/v2", "Data/long", "Data/last"}));
    EXPECT_EQ(c.Packages[0], "pkg-1");
    EXPECT_EQ(c.C[1], 77u);
    EXPECT_EQ(c.C[0], 0u);
}

TEST(ManifestTest, CallbackFailureStopsTheWalk)
{
    auto manifest = ManifestBuilder::Build({ManifestEntry{}, ManifestEntry{}, ManifestEntry{}});
    Collected c;
    c.FailAt = 1;
    EXPECT_EQ(ParseManifest(manifest.data(), static_cast<ULONG>(manifest.size()), &c, Collect, 8),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.Targets.size(), 1u);
    Collected none;
    std::vector<UCHAR> twenty(20, 0);
    EXPECT_EQ(ParseManifestBuffer(twenty.data(), twenty.size(), &none, Collect, 8), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> channel(20, 0);
    channel.insert(channel.end(), manifest.begin(), manifest.end());
    EXPECT_EQ(ParseManifestBuffer(channel.data(), channel.size(), &none, Collect, 8), STATUS_SUCCESS);
    EXPECT_EQ(none.Targets.size(), 3u);
}

class ManifestFileTest : public ::testing::Test {
protected:
    void Write(const std::string &name, const std::vector<UCHAR> &bytes)
    {
        auto path = m_Root.Path() / "opt" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    bool Exists(const std::string &name) { return std::filesystem::exists(m_Root.Path() / "opt" / name); }

    TempRoot m_Root;
};

TEST_F(ManifestFileTest, LegacyFileReadAsCurrentIsConvertedAndDeleted)
{
    auto legacy = ManifestBuilder::Build({ManifestEntry{}, ManifestEntry{}}, 1);
    Write("Updates/m.bin", legacy);
    Wide name("Updates/m.bin");
    PUCHAR buffer = nullptr;
    ULONG size = 0;
    ASSERT_EQ(ReadManifestFile(&name.String, MANIFEST_TYPE_CURRENT, &buffer, &size), STATUS_SUCCESS);
    EXPECT_FALSE(Exists("Updates/m.bin"));
    ASSERT_EQ(size, legacy.size() + 10);
    ULONG fileOffset = 0;
    memcpy(&fileOffset, buffer + 14, 4);
    EXPECT_EQ(fileOffset, 22u);
    // Every non-zero field offset moved by 10; the bytes they point at did too.
    ULONG oldServer = 0;
    ULONG newServer = 0;
    memcpy(&oldServer, legacy.data() + 12 + 8 + 2, 4);
    memcpy(&newServer, buffer + 22 + 8 + 2, 4);
    EXPECT_EQ(newServer, oldServer + 10);
    Collected c;
    EXPECT_EQ(ParseManifest(buffer, size, &c, Collect, 8), STATUS_SUCCESS);
    EXPECT_EQ(c.Targets, (std::vector<std::string>{"Data/a.bin", "Data/a.bin"}));
    FreeManifestBuffer(buffer);
}

TEST_F(ManifestFileTest, RefusedFilesAreDeletedAndPathsStayBeneathTheRoot)
{
    auto valid = ManifestBuilder::Build({ManifestEntry{}});
    auto badMagic = valid;
    Put<ULONG>(badMagic, 6, 1);
    struct Case {
        const char *Name;
        std::vector<UCHAR> Bytes;
        ULONG Type;
        NTSTATUS Expected;
    } cases[] = {
        {"small", std::vector<UCHAR>(101, 0), 2, STATUS_MANIFEST_INVALID},
        {"large", std::vector<UCHAR>(0x40001, 0), 2, STATUS_MANIFEST_INVALID},
        {"magic", badMagic, 2, STATUS_MANIFEST_INVALID},
        {"format 2 read as 1", valid, 1, STATUS_MANIFEST_INVALID},
        {"type 3", valid, 3, STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        Write("m.bin", c.Bytes);
        Wide name("m.bin");
        PUCHAR buffer = nullptr;
        ULONG size = 0;
        EXPECT_EQ(ReadManifestFile(&name.String, c.Type, &buffer, &size), c.Expected) << c.Name;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_FALSE(Exists("m.bin")) << c.Name;
    }
    // Outside the install directory nothing is read or deleted.
    std::ofstream(m_Root.Path() / "outside.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(valid.data()), valid.size());
    std::filesystem::create_directory_symlink(m_Root.Path(), m_Root.Path() / "opt" / "link");
    for (const char *path : {"../outside.bin", "/etc/hostname", "link/outside.bin", "Updates/../../outside.bin"}) {
        Wide name(path);
        PUCHAR buffer = nullptr;
        ULONG size = 0;
        EXPECT_FALSE(NT_SUCCESS(ReadManifestFile(&name.String, 2, &buffer, &size))) << path;
        EXPECT_TRUE(std::filesystem::exists(m_Root.Path() / "outside.bin")) << path;
    }
}

} // namespace
