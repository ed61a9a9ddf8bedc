// The kernel-module archive reader over xz archives made by the test on a
// temporary product root, with a real settings store and a fake kernel
// command line below a temporary host-facts root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/host/os_release.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/modules/kmod_archive.h"
#include "sensor/modules/tests/archive_builder.h"
#include "sensor/stores/settings_store.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::ArchiveLayout;
using qv::testing::ArchiveRelease;
using qv::testing::ArchiveSignatures;
using qv::testing::ArchiveSpec;
using qv::testing::CompressXz;
using qv::testing::LayOut;
using qv::testing::MakeImage;
using qv::testing::TempRoot;
using qv::testing::TraceCapture;

constexpr char kRelease[] = "5.14.0-427.13.1.el9_4.x86_64";
constexpr char kVersion[] = "#1 SMP PREEMPT_DYNAMIC Wed Apr 10 10:29:16 EDT 2024";
constexpr ULONG kImageSize = 300;
constexpr ULONG kVermagic = 100;

struct utsname MakeUname(const char *release, const char *version = kVersion)
{
    struct utsname uts {};
    snprintf(uts.sysname, sizeof(uts.sysname), "Linux");
    snprintf(uts.release, sizeof(uts.release), "%s", release);
    snprintf(uts.version, sizeof(uts.version), "%s", version);
    snprintf(uts.machine, sizeof(uts.machine), "x86_64");
    return uts;
}

// Four images (with vermagic placeholders), one release naming them.
ArchiveSpec StandardSpec(const char *release = kRelease, const char *version = "")
{
    ArchiveSpec spec;
    ArchiveRelease entry;
    entry.Release = release;
    entry.Version = version;
    spec.Releases.push_back(entry);
    for (UCHAR i = 0; i < 4; ++i) {
        spec.Images.push_back(MakeImage(kImageSize, static_cast<UCHAR>(i * 16), kVermagic));
        spec.Vermagic.push_back(kVermagic);
    }
    return spec;
}

bool g_Joined = false;
bool Joined() { return g_Joined; }

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Facts = m_Root.Path() / "host";
        fs::create_directories(m_Facts / "proc");
        SetCommandLine("quiet");
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (KernelModuleImage &image : m_Images) {
            ReleaseKernelModuleImage(&image);
        }
        SimpleStoreClose();
        KernelModuleArchiveSetUnameForTest(nullptr);
        SetModuleArchiveHandle(-1);
        SetHostNamespacesJoinedRoutine(nullptr);
        g_Joined = false;
        QvSetHostFactsRoot(nullptr);
    }

    void SetCommandLine(const std::string &line)
    {
        std::ofstream(m_Facts / "proc/cmdline", std::ios::trunc) << line << "\n";
        QvSetHostFactsRoot(m_Facts.c_str());
    }
    void WriteArchive(const std::string &path, const std::vector<UCHAR> &content)
    {
        std::vector<UCHAR> xz = CompressXz(content);
        ASSERT_FALSE(xz.empty());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(xz.data()), static_cast<std::streamsize>(xz.size()));
    }
    void WriteMain(const ArchiveSpec &spec) { WriteArchive(KernelModuleArchivePath(), LayOut(spec).Content); }
    void WriteExtension(const ArchiveSpec &spec)
    {
        WriteArchive(KernelModuleArchiveExtensionPath(), LayOut(spec).Content);
    }
    NTSTATUS Load(const char *release = kRelease, bool override = false)
    {
        struct utsname uts = MakeUname(release);
        ULONG length = 0;
        NTSTATUS status = NormalizeKernelRelease(&uts, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return LoadKernelModuleImages(&uts, length, override, KernelModuleArchiveExtensionPath().c_str(),
                                      KernelModuleArchivePath().c_str(), m_Images);
    }
    void SetFuzzyMatch(ULONG value) { ASSERT_EQ(SimpleStoreWrite(&SettingsKey::FuzzyKernelMatch, &value, 4), 0); }

    TempRoot m_Root;
    TraceCapture m_Trace;
    fs::path m_Facts;
    KernelModuleImage m_Images[KMA_MODULE_KIND_COUNT] = {};
};

// ---- The command line and the release name ----------------------------------------------

struct CommandLineCase {
    const char *Line;
    bool Disabled;
};

class CommandLineTest : public ArchiveTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, DisableWordStandsAlone)
{
    SetCommandLine(GetParam().Line);
    EXPECT_EQ(IsKernelModuleDisabledOnCommandLine(), GetParam().Disabled) << GetParam().Line;
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest,
                         ::testing::Values(CommandLineCase{"quiet sarnel_disable", true},
                                           CommandLineCase{"sarnel_disable quiet", true},
                                           CommandLineCase{"sarnel_disable", true},
                                           CommandLineCase{"quiet\tsarnel_disable\tro", true},
                                           CommandLineCase{"quiet xsarnel_disable", false},
                                           CommandLineCase{"quiet sarnel_disablex", false},
                                           CommandLineCase{"quiet sarnel_disabled sarnel_disable", true},
                                           CommandLineCase{"quiet", false}));

TEST_F(ArchiveTest, DisabledCommandLineMakesTheModuleUnavailable)
{
    WriteMain(StandardSpec());
    struct utsname uts = MakeUname(kRelease);
    KernelModuleArchiveSetUnameForTest(&uts);
    EXPECT_TRUE(IsKernelModuleAvailable(false));
    SetCommandLine("quiet sarnel_disable");
    EXPECT_FALSE(IsKernelModuleAvailable(false));
}

struct ReleaseCase {
    const char *Release;
    bool Fuzzy;
    const char *Normalised;
};

class NormaliseTest : public ArchiveTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(NormaliseTest, CutsBackOnlyWithFuzzyMatching)
{
    if (GetParam().Fuzzy) {
        SetFuzzyMatch(1);
    }
    struct utsname uts = MakeUname(GetParam().Release);
    ULONG length = 0;
    ASSERT_EQ(NormalizeKernelRelease(&uts, &length), STATUS_SUCCESS);
    EXPECT_STREQ(uts.release, GetParam().Normalised);
    EXPECT_EQ(length, strlen(GetParam().Normalised));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, NormaliseTest,
    ::testing::Values(ReleaseCase{"4.18.0-80.el8.centos.plus.x86_64", true, "4.18.0-80.el8.x86_64"},
                      ReleaseCase{"4.18.0-80.el8.centos.plus.x86_64", false, "4.18.0-80.el8.centos.plus.x86_64"},
                      ReleaseCase{"3.10.0-957.el7.x86_64", true, "3.10.0-957.el7.x86_64"},
                      ReleaseCase{"2.6.32-754.el6.elrepo.x86_64", true, "2.6.32-754.el6.x86_64"},
                      ReleaseCase{"5.14.0-427.el9.plus.x86_64", true, "5.14.0-427.el9.plus.x86_64"},
                      ReleaseCase{"4.18.0-80.el8.centos.aarch64", true, "4.18.0-80.el8.centos.aarch64"},
                      ReleaseCase{"6.1.0-18-amd64", true, "6.1.0-18-amd64"}));

TEST_F(ArchiveTest, UnterminatedReleaseIsMalformed)
{
    struct utsname uts = MakeUname("x");
    memset(uts.release, 'a', sizeof(uts.release));
    ULONG length = 0;
    EXPECT_EQ(NormalizeKernelRelease(&uts, &length), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Malformed utsname.release string"));
}

// ---- Finding the release ------------------------------------------------------------------

TEST_F(ArchiveTest, FuzzyMatchFindsTheDistributionRelease)
{
    WriteMain(StandardSpec("4.18.0-80.el8.x86_64"));
    struct utsname uts = MakeUname("4.18.0-80.el8.centos.plus.x86_64");
    KernelModuleArchiveSetUnameForTest(&uts);
    EXPECT_FALSE(IsKernelModuleAvailable(false));
    SetFuzzyMatch(1);
    EXPECT_TRUE(IsKernelModuleAvailable(false));
    EXPECT_EQ(Load("4.18.0-80.el8.centos.plus.x86_64"), STATUS_SUCCESS);
}

TEST_F(ArchiveTest, EmptyVersionMatchesEveryBuild)
{
    ArchiveSpec spec = StandardSpec(kRelease, "");
    WriteMain(spec);
    struct utsname uts = MakeUname(kRelease, "#2 SMP some other build");
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_SUCCESS);
    WriteMain(StandardSpec(kRelease, kVersion));
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Did not find release record for 5.14.0-427.13.1.el9_4.x86_64 #2 SMP some"));
    struct utsname same = MakeUname(kRelease, kVersion);
    EXPECT_EQ(CheckKernelArchive(&same, KernelModuleArchivePath().c_str(), false), STATUS_SUCCESS);
}

TEST_F(ArchiveTest, TheFirstMatchingEntryWins)
{
    ArchiveSpec spec = StandardSpec();
    ArchiveRelease other;
    other.Release = "6.1.0-18-amd64";
    spec.Releases.insert(spec.Releases.begin(), other);
    ArchiveRelease second = spec.Releases.back();
    second.Flags = KMA_RELEASE_RESTRICTED;
    spec.Releases.push_back(second);
    WriteMain(spec);
    struct utsname uts = MakeUname(kRelease);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_SUCCESS);
}

TEST_F(ArchiveTest, OlderFormatIsRefused)
{
    ArchiveSpec spec = StandardSpec();
    spec.Version = 0x0A00;
    WriteMain(spec);
    struct utsname uts = MakeUname(kRelease);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), true), STATUS_XZ_FILE_CORRUPT);
    EXPECT_TRUE(m_Trace.Contains("Module table has version 10.0, but we are expecting 11.0"));
}

TEST_F(ArchiveTest, NoReleasesIsNotFound)
{
    ArchiveSpec spec = StandardSpec();
    spec.Releases.clear();
    WriteMain(spec);
    struct utsname uts = MakeUname(kRelease);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), true), STATUS_NOT_FOUND);
}

TEST_F(ArchiveTest, TruncatedReleaseTableIsMalformed)
{
    std::vector<UCHAR> content = LayOut(StandardSpec()).Content;
    content.resize(sizeof(KMA_HEADER) + 40);
    WriteArchive(KernelModuleArchivePath(), content);
    struct utsname uts = MakeUname(kRelease);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), true), STATUS_XZ_FILE_CORRUPT);
    EXPECT_TRUE(m_Trace.Contains("Couldn't read release record"));
}

TEST_F(ArchiveTest, RestrictedReleaseNeedsTheOverride)
{
    ArchiveSpec spec = StandardSpec();
    spec.Releases[0].Flags = KMA_RELEASE_RESTRICTED;
    WriteMain(spec);
    struct utsname uts = MakeUname(kRelease);
    KernelModuleArchiveSetUnameForTest(&uts);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_KERNEL_MODE_RESTRICTED);
    EXPECT_FALSE(IsKernelModuleAvailable(false));
    EXPECT_TRUE(IsKernelModuleAvailable(true));
    EXPECT_EQ(Load(kRelease, false), STATUS_KERNEL_MODE_RESTRICTED);
    EXPECT_EQ(Load(kRelease, true), STATUS_SUCCESS);
}

TEST_F(ArchiveTest, NoArchiveMeansNoModule)
{
    struct utsname uts = MakeUname(kRelease);
    KernelModuleArchiveSetUnameForTest(&uts);
    EXPECT_FALSE(IsKernelModuleAvailable(true));
    EXPECT_EQ(Load(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ArchiveTest, ExtensionAloneMakesTheModuleAvailable)
{
    WriteExtension(StandardSpec());
    struct utsname uts = MakeUname(kRelease);
    KernelModuleArchiveSetUnameForTest(&uts);
    EXPECT_TRUE(IsKernelModuleAvailable(false));
    EXPECT_NE(KernelModuleArchiveExtensionPath().find("KernelModuleArchiveExt"), std::string::npos);
}

TEST_F(ArchiveTest, JoinedNamespacesReadTheKeptDescriptor)
{
    WriteMain(StandardSpec());
    g_Joined = true;
    SetHostNamespacesJoinedRoutine(&Joined);
    struct utsname uts = MakeUname(kRelease);
    // The eBPF build keeps none.
    EXPECT_FALSE(NT_SUCCESS(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false)));
    EXPECT_TRUE(m_Trace.Contains("failed to reset handle to start of file"));
    int fd = open(KernelModuleArchivePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Left anywhere: it is rewound first.
    ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
    SetModuleArchiveHandle(fd);
    fs::remove(KernelModuleArchivePath());
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_SUCCESS);
    EXPECT_EQ(CheckKernelArchive(&uts, KernelModuleArchivePath().c_str(), false), STATUS_SUCCESS);
    SetModuleArchiveHandle(-1);
    close(fd);
}

// ---- Loading the images ---------------------------------------------------------------------

TEST_F(ArchiveTest, LoadsPatchesAndSignsTheFourImages)
{
    qv::testing::PoolCounters counters;
    ArchiveSpec spec = StandardSpec();
    // Module kinds map to images in table order but with fix-ups on two.
    spec.Fixups = {{8, 0xAABBCCDD}, {16, 0x11}, {kImageSize - 9, 0x01020304}, {40, 7}};
    spec.Releases[0].Fixups[KMA_MODULE_PINNED] = {0, 2};
    spec.Releases[0].Fixups[KMA_MODULE_NETWORK] = {2, 4};
    spec.HasSignatures = true;
    spec.MaxSignatureSize = 64;
    for (UCHAR i = 0; i < 4; ++i) {
        spec.Signatures.push_back({std::vector<UCHAR>(10 + i, static_cast<UCHAR>(0xA0 + i)),
                                   i == 2 ? std::vector<UCHAR>{} : std::vector<UCHAR>(20, static_cast<UCHAR>(i))});
    }
    // Signature indexes need not follow the kinds: they are read sorted.
    const USHORT signatureIndex[4] = {3, 0, 2, 1};
    memcpy(spec.Releases[0].SignatureIndex, signatureIndex, sizeof(signatureIndex));
    WriteMain(spec);

    ASSERT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
    const std::string expectedMagic = std::string(kRelease) + " SMP mod_unload modversions ";
    const size_t placeholderLength = strlen(qv::testing::kVermagicPlaceholder);
    for (ULONG kind = 0; kind < 4; ++kind) {
        const KernelModuleImage &image = m_Images[kind];
        ASSERT_NE(image.Image, nullptr);
        EXPECT_EQ(image.ImageSize, kImageSize);
        EXPECT_EQ(image.Image[0], static_cast<UCHAR>(kind * 16));
        const char *magic = reinterpret_cast<const char *>(image.Image + kVermagic);
        EXPECT_STREQ(magic, expectedMagic.c_str());
        // The rest of the placeholder's length is zero.
        for (size_t i = expectedMagic.size(); i < placeholderLength; ++i) {
            EXPECT_EQ(magic[i], 0);
        }
        const ArchiveSignatures &signatures = spec.Signatures[signatureIndex[kind]];
        ASSERT_EQ(image.SignatureSize[0], signatures.First.size());
        EXPECT_EQ(memcmp(image.Signature[0], signatures.First.data(), signatures.First.size()), 0);
        ASSERT_EQ(image.SignatureSize[1], signatures.Second.size());
        if (signatures.Second.empty()) {
            EXPECT_EQ(image.Signature[1], nullptr);
        } else {
            EXPECT_EQ(memcmp(image.Signature[1], signatures.Second.data(), signatures.Second.size()), 0);
        }
    }
    ULONG64 value = 0;
    memcpy(&value, m_Images[KMA_MODULE_PINNED].Image + 8, 8);
    EXPECT_EQ(value, 0xAABBCCDDull);
    memcpy(&value, m_Images[KMA_MODULE_PINNED].Image + 16, 8);
    EXPECT_EQ(value, 0x11ull);
    memcpy(&value, m_Images[KMA_MODULE_NETWORK].Image + kImageSize - 9, 8);
    EXPECT_EQ(value, 0x01020304ull);
    memcpy(&value, m_Images[KMA_MODULE_NETWORK].Image + 40, 8);
    EXPECT_EQ(value, 7ull);
    // Serviceable had no fix-ups.
    EXPECT_EQ(m_Images[KMA_MODULE_SERVICEABLE].Image[8], static_cast<UCHAR>(16 + 8));

    for (KernelModuleImage &image : m_Images) {
        ReleaseKernelModuleImage(&image);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_IMAGE), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_SIGNATURE), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_STRING), 0);
}

TEST_F(ArchiveTest, VermagicPlaceholderBecomesTheRunningRelease)
{
    ArchiveSpec spec = StandardSpec("5.10.0");
    const char placeholder[] = "QVVERMAGIC SMP mod_unload ";
    spec.Images[1] = MakeImage(kImageSize, 0, kVermagic, placeholder);
    WriteMain(spec);
    ASSERT_EQ(Load("5.10.0"), STATUS_SUCCESS) << m_Trace.Text();
    const UCHAR expected[] = "5.10.0 SMP mod_unload \0\0\0\0";
    EXPECT_EQ(memcmp(m_Images[KMA_MODULE_SERVICEABLE].Image + kVermagic, expected, sizeof(placeholder)), 0);
    // The byte after the placeholder is untouched.
    EXPECT_EQ(m_Images[KMA_MODULE_SERVICEABLE].Image[kVermagic + sizeof(placeholder)],
              static_cast<UCHAR>(kVermagic + sizeof(placeholder)));
}

TEST_F(ArchiveTest, ExtensionArchiveIsSearchedFirst)
{
    WriteMain(StandardSpec());
    ArchiveSpec extension = StandardSpec();
    extension.Images[0] = MakeImage(kImageSize, 0x77, kVermagic);
    WriteExtension(extension);
    ASSERT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(m_Images[KMA_MODULE_PINNED].Image[0], 0x77);
}

TEST_F(ArchiveTest, MainRecordCanNameImagesOfTheExtension)
{
    // The main archive knows the release and its fix-ups; the images were
    // shipped later in the extension, which lists no releases itself.
    ArchiveSpec main = StandardSpec();
    for (USHORT &index : main.Releases[0].ModuleIndex) {
        index |= KMA_MODULE_IN_EXTENSION;
    }
    main.Fixups = {{8, 0x55}};
    main.Releases[0].Fixups[KMA_MODULE_KAL] = {0, 1};
    main.Images.clear();
    main.Vermagic.clear();
    WriteMain(main);
    ArchiveSpec extension = StandardSpec("9.9.9-other");
    extension.Images[3] = MakeImage(kImageSize, 0x90, kVermagic);
    WriteExtension(extension);

    ASSERT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(m_Images[KMA_MODULE_KAL].Image[0], 0x90);
    EXPECT_EQ(m_Images[KMA_MODULE_KAL].Image[8], 0x55);
}

TEST_F(ArchiveTest, MixedArchiveBitsAreMalformed)
{
    ArchiveSpec main = StandardSpec();
    main.Releases[0].ModuleIndex[2] |= KMA_MODULE_IN_EXTENSION;
    WriteMain(main);
    EXPECT_EQ(Load(), STATUS_XZ_FILE_CORRUPT);
}

TEST_F(ArchiveTest, MissingExtensionDoesNotStopTheMainArchive)
{
    WriteMain(StandardSpec());
    ASSERT_FALSE(fs::exists(KernelModuleArchiveExtensionPath()));
    EXPECT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
}

TEST_F(ArchiveTest, FixupBoundsAtTheEndOfTheImage)
{
    ArchiveSpec spec = StandardSpec();
    spec.Fixups = {{kImageSize - 9, 1}};
    spec.Releases[0].Fixups[KMA_MODULE_SERVICEABLE] = {0, 1};
    WriteMain(spec);
    EXPECT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
    for (KernelModuleImage &image : m_Images) {
        ReleaseKernelModuleImage(&image);
    }
    spec.Fixups = {{kImageSize - 8, 1}};
    WriteMain(spec);
    EXPECT_EQ(Load(), STATUS_XZ_FILE_CORRUPT);
    EXPECT_TRUE(m_Trace.Contains("Invalid modversion fixup 0124 0001"));
}

struct DamageCase {
    const char *Name;
    std::function<void(ArchiveSpec &)> Damage;
    NTSTATUS Status;
    const char *Message;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.Name; }

class DamagedArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedArchiveTest, IsRefusedAndLeavesNothingAllocated)
{
    qv::testing::PoolCounters counters;
    ArchiveSpec spec = StandardSpec();
    spec.Fixups = {{8, 1}, {16, 2}};
    GetParam().Damage(spec);
    WriteMain(spec);
    EXPECT_EQ(Load(), GetParam().Status);
    EXPECT_TRUE(m_Trace.Contains(GetParam().Message)) << m_Trace.Text();
    for (const KernelModuleImage &image : m_Images) {
        EXPECT_EQ(image.Image, nullptr);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_IMAGE), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_SIGNATURE), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_STRING), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveTest,
    ::testing::Values(
        DamageCase{"ModuleIndexOutOfRange", [](ArchiveSpec &s) { s.Releases[0].ModuleIndex[3] = 4; },
                   STATUS_XZ_FILE_CORRUPT, "Module index 4 out of range (4)"},
        DamageCase{"FixupBeginPastTheTable", [](ArchiveSpec &s) { s.Releases[0].Fixups[0] = {2, 2}; },
                   STATUS_XZ_FILE_CORRUPT, "Module fixup begin index 2 >= number of fixups 2"},
        DamageCase{"FixupEndPastTheTable", [](ArchiveSpec &s) { s.Releases[0].Fixups[0] = {1, 3}; },
                   STATUS_XZ_FILE_CORRUPT, "Module fixup end index 3 > number of fixups 2"},
        DamageCase{"FixupRangeReversed", [](ArchiveSpec &s) { s.Releases[0].Fixups[0] = {1, 0}; },
                   STATUS_XZ_FILE_CORRUPT, "Module fixup begin index 1 > end index 0"},
        DamageCase{"VermagicPastTheImage", [](ArchiveSpec &s) { s.Vermagic[1] = kImageSize + 1; },
                   STATUS_XZ_FILE_CORRUPT, "Invalid Module vermagic offset 301"},
        DamageCase{"VermagicAtTheEnd", [](ArchiveSpec &s) { s.Vermagic[1] = kImageSize; }, STATUS_XZ_FILE_CORRUPT,
                   "Bad vermagic string at 300"},
        DamageCase{"VermagicUnterminated",
                   [](ArchiveSpec &s) {
                       s.Images[2] = MakeImage(kImageSize, 0, 0);
                       memcpy(s.Images[2].data() + kImageSize - 12, "QVVERMAGIC x", 12);
                       s.Vermagic[2] = kImageSize - 12;
                   },
                   STATUS_XZ_FILE_CORRUPT, "Bad vermagic string at 288"},
        DamageCase{"VermagicWithoutPrefix",
                   [](ArchiveSpec &s) { s.Images[0] = MakeImage(kImageSize, 0, kVermagic, "VERMAGIC SMP "); },
                   STATUS_XZ_FILE_CORRUPT, "Invalid Module vermagic offset 100"},
        DamageCase{"VermagicWithoutSpace",
                   [](ArchiveSpec &s) { s.Images[0] = MakeImage(kImageSize, 0, kVermagic, "QVVERMAGIC_SMP"); },
                   STATUS_XZ_FILE_CORRUPT, "Unexpected vermagic string QVVERMAGIC_SMP"},
        DamageCase{"VermagicTooShortForTheRelease",
                   [](ArchiveSpec &s) { s.Images[3] = MakeImage(kImageSize, 0, kVermagic, "QVVERMAGIC SMP"); },
                   STATUS_XZ_FILE_CORRUPT, "Insufficient space for fixed up vermagic string 14 need 32"},
        DamageCase{"SignatureLargerThanTheMaximum",
                   [](ArchiveSpec &s) {
                       s.HasSignatures = true;
                       s.MaxSignatureSize = 8;
                       for (int i = 0; i < 4; ++i) {
                           s.Signatures.push_back({std::vector<UCHAR>(8, 1), std::vector<UCHAR>(i == 2 ? 9 : 4, 2)});
                       }
                   },
                   STATUS_XZ_FILE_CORRUPT, "Module signature 2 size too large: 9"},
        DamageCase{"ImagesOutOfReadingOrder",
                   [](ArchiveSpec &s) {
                       s.Releases[0].ModuleIndex[0] = 3;
                       s.Releases[0].ModuleIndex[3] = 0;
                   },
                   STATUS_XZ_FILE_CORRUPT, "Cannot seek backwards"}),
    [](const ::testing::TestParamInfo<DamageCase> &param) { return std::string(param.param.Name); });

TEST_F(ArchiveTest, ImageSizeIsAllocatedOnlyAsItsBytesArrive)
{
    qv::testing::PoolCounters counters;
    ArchiveSpec spec = StandardSpec();
    ArchiveLayout layout = LayOut(spec);
    // The last module claims 3 GiB; the archive ends long before.
    const ULONG huge = 3u << 30;
    memcpy(layout.Content.data() + layout.ModuleTable + 3 * sizeof(KMA_MODULE_ENTRY) + 4, &huge, 4);
    WriteArchive(KernelModuleArchivePath(), layout.Content);
    EXPECT_EQ(Load(), STATUS_XZ_FILE_CORRUPT);
    EXPECT_TRUE(m_Trace.Contains("Couldn't read module image"));
    EXPECT_LT(counters.MaxBytes(QV_TAG_KMA_IMAGE), 8 << 20);
    EXPECT_EQ(counters.Objects(QV_TAG_KMA_IMAGE), 0);
}

TEST_F(ArchiveTest, ImageAndSignatureBeyond32BitsIsRefused)
{
    ArchiveSpec spec = StandardSpec();
    spec.MaxSignatureSize = 0x200;
    ArchiveLayout layout = LayOut(spec);
    const ULONG size = 0xFFFFFF00u;
    memcpy(layout.Content.data() + layout.ModuleTable + 4, &size, 4);
    WriteArchive(KernelModuleArchivePath(), layout.Content);
    EXPECT_EQ(Load(), STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(ArchiveTest, ImagesGrowPastTheFirstChunk)
{
    ArchiveSpec spec = StandardSpec();
    spec.Images[1] = MakeImage((3u << 20) + 5, 3, 1000);
    spec.Vermagic[1] = 1000;
    spec.MaxSignatureSize = 16;
    WriteMain(spec);
    ASSERT_EQ(Load(), STATUS_SUCCESS) << m_Trace.Text();
    const KernelModuleImage &image = m_Images[KMA_MODULE_SERVICEABLE];
    ASSERT_EQ(image.ImageSize, (3u << 20) + 5);
    EXPECT_EQ(image.Image[image.ImageSize - 1], static_cast<UCHAR>(3 + image.ImageSize - 1));
    EXPECT_EQ(image.Image[2u << 20], static_cast<UCHAR>(3 + (2u << 20)));
    // Room for a signature after the image.
    const POOL_HEADER *header = QvGetPoolHeader(image.Image);
    ASSERT_NE(header, nullptr);
    EXPECT_GE(header->SizeWord >> 16, ULONG64{image.ImageSize} + 16);
}

} // namespace
