// The catalogue against a recording bus: which records enter it (the build
// and level filter, on the built-in manifest and the package channel), what
// a package channel file replaces and announces, refused files and target
// paths, and the clean-up of "Packages" before and after the first package
// channel file, while downloads are outstanding and for links that point
// out of it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "companions/packages/tests/package_test_support.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/recording_bus.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"
#include "sensor/state/tls_library.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr ULONG kBuild = 500;

std::string D(char fill) { return PackageHex(std::string(32, fill)); }

class PackageCatalogueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActivePackageBus() = &m_Bus;
        SetActiveEventBusRoutine(ActivePackageBusRoutine);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) PackageManagerActor(m_Program.Context());
        ASSERT_EQ(m_Actor->InitializeForTest(kBuild, nullptr, 0), STATUS_SUCCESS);
        m_Packages = m_Root.Path() / "opt" / "Packages";
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Actor))->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        ActivePackageBus() = nullptr;
        m_Bus.Clear();
        for (ULONG tag : {QV_TAG_PKG_KNOWN, QV_TAG_PKG_REQUESTS, QV_TAG_PKG_FILE, QV_TAG_PKG_ID}) {
            EXPECT_EQ(m_Counters.Objects(tag), 0) << "tag " << tag;
        }
    }

    void Builtin(const std::string &source)
    {
        const auto body = PackageManifest(source);
        m_Actor->LoadManifest(body.data(), static_cast<ULONG>(body.size()));
    }
    void Channel(const std::string &source)
    {
        const auto file = PackageChannelFile(source);
        m_Actor->OnChannelData(&m_Bus, PACKAGE_CHANNEL_ID, file.data(), file.size());
    }

    // Package id -> its file names, as the catalogue holds them.
    std::map<std::u16string, std::set<std::u16string>> Catalogue()
    {
        std::map<std::u16string, std::set<std::u16string>> out;
        RecursiveMutexGuard lock(m_Actor->LockForTest());
        m_Actor->KnownPackagesForTest().Walk([&](AvlDictionary::Entry &entry) {
            auto &files = out[Text16(ReferencedUnicodeString::GetString(entry.Key.String))];
            AsPackage<PackageData>(entry.Value)->Files().Walk([&](AvlDictionary::Entry &file) {
                files.insert(Text16(&AsPackage<PackageFile>(file.Value)->m_FileName));
                return true;
            });
            return true;
        });
        return out;
    }
    static std::u16string Text16(PCUNICODE_STRING s)
    {
        return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2);
    }

    void Dir(const std::string &relative) { fs::create_directories(m_Packages / relative); }
    bool Has(const std::string &relative) { return fs::exists(fs::symlink_status(m_Packages / relative)); }

    // A PackageRequired as a requester throws it, handled as the bus would.
    NTSTATUS Require(const char *id, const char *directory)
    {
        Wide packageId(id);
        Wide dir(directory);
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(kPackageRequired, &m_Bus, &event, ULONG{104}, &dir.String, ULONG{5398},
                                         &packageId.String, ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        const NTSTATUS status = m_Actor->HandlePackageRequiredEvent(&m_Bus, event);
        event->Release();
        return status;
    }

    InstalledService<IHashServices> m_Hash{QvInstallHashServices, GetFileHashServices()};
    PoolCounters m_Counters;
    TempRoot m_Root;
    fs::path m_Packages;
    CompiledConfiguration m_Config{kPackagesSource};
    PackageBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    PackageManagerActor *m_Actor = nullptr;
};

struct FilterCase {
    const char *Name;
    bool Builtin;
    std::string Keys;
    bool Taken;
};
void PrintTo(const FilterCase &c, std::ostream *out) { *out << c.Name; }

class PackageFilterTest : public PackageCatalogueTest, public ::testing::WithParamInterface<FilterCase> {};

// One record, on the built-in manifest or the package channel: is it taken?
TEST_P(PackageFilterTest, RecordIsTakenOrSkipped)
{
    const FilterCase &c = GetParam();
    const std::string source = "package tool\nfile t " + D('\x01') + " " + c.Keys + "\n";
    if (c.Builtin) {
        Builtin(source);
    } else {
        Channel(source);
    }
    const auto catalogue = Catalogue();
    EXPECT_EQ(catalogue.count(u"TOOL") == 1, c.Taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFilterTest,
    ::testing::Values(FilterCase{"ChannelBuildsExclude", false, "builds=0:499", false},
                      FilterCase{"BuiltinBuildsIgnored", true, "builds=0:499", true},
                      FilterCase{"ChannelBuildsInclusive", false, "builds=500:500", true},
                      FilterCase{"ChannelBuildsAbove", false, "builds=501:0xFFFFFFFF", false},
                      FilterCase{"Level22AnyBuild", false, "builds=0:0 levels=22:22", true},
                      FilterCase{"Level22Builtin", true, "builds=0:0 levels=22:22", true},
                      FilterCase{"Level23Skipped", false, "levels=23:40", false},
                      FilterCase{"Level23SkippedBuiltin", true, "levels=23:40", false},
                      FilterCase{"LevelRangeAround22", false, "builds=0:0 levels=1:0xFFFFFFFF", true},
                      FilterCase{"Level0FallsBackToBuild", false, "builds=0:499 levels=0:40", false}),
    [](const ::testing::TestParamInfo<FilterCase> &param) { return std::string(param.param.Name); });

TEST_F(PackageCatalogueTest, ChannelFilesReplaceTheirPackagesAndJoinBuiltinOnes)
{
    Builtin("package ENDPOINT_QUERY\nfile osqueryd " + D('\x01') + "\nfile fips.so " + D('\x02') + "\n");
    Channel("package endpoint_query\nfile openssl.cnf " + D('\x03') + "\npackage TALLYRUN\nfile tally " + D('\x04') +
            "\n");
    using Catalog = std::map<std::u16string, std::set<std::u16string>>;
    EXPECT_EQ(Catalogue(),
              (Catalog{{u"ENDPOINT_QUERY", {u"osqueryd", u"fips.so", u"openssl.cnf"}}, {u"TALLYRUN", {u"tally"}}}));
    ASSERT_EQ(m_Bus.Of(kManifestUpdated).size(), 1u);
    ULONG channel = 0;
    ASSERT_TRUE(EventU32(m_Bus.Of(kManifestUpdated)[0], 352, &channel));
    EXPECT_EQ(channel, 1036u);
    EXPECT_TRUE(m_Actor->PackageChannelSeen());

    // The next file replaces the channel's packages; the built-in one stays
    // (with the files the earlier channel file added to it).
    Channel("package NETWORK_SCAN\nfile libqvnmap.so " + D('\x05') + "\n");
    EXPECT_EQ(Catalogue(), (Catalog{{u"ENDPOINT_QUERY", {u"osqueryd", u"fips.so", u"openssl.cnf"}},
                                    {u"NETWORK_SCAN", {u"libqvnmap.so"}}}));
    EXPECT_EQ(m_Bus.Of(kManifestUpdated).size(), 2u);
}

TEST_F(PackageCatalogueTest, BadChannelFilesChangeNothing)
{
    Channel("package KEEP\nfile k " + D('\x01') + "\n");
    const auto before = Catalogue();
    m_Bus.Clear();
    const auto good = PackageChannelFile("package NEW\nfile n " + D('\x02') + "\n");
    struct Case {
        const char *Name;
        std::vector<uint8_t> Bytes;
        const char *Message;
    };
    std::vector<uint8_t> badMagic = good;
    badMagic[20 + 6] ^= 0xFF;
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() - 10));
    std::vector<uint8_t> header(good.begin(), good.begin() + 20);
    std::vector<uint8_t> badRecord = good;
    badRecord[20 + 22 + 2] = 10; // offsetToNext below the record size
    const Case cases[] = {
        {"Empty", {}, "Channel content is empty"},
        {"HeaderOnly", header, "Package channel file refused"},
        {"Short", std::vector<uint8_t>(good.begin(), good.begin() + 12), "Package channel file refused"},
        {"BadMagic", badMagic, "Manifest magic number incorrect"},
        {"Truncated", cut, "Package channel file refused"},
        {"BadRecord", badRecord, "offsetToNext is too small"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        // Read from an exact-size copy so that a read past the end is seen.
        auto *copy = static_cast<uint8_t *>(malloc(c.Bytes.empty() ? 1 : c.Bytes.size()));
        if (!c.Bytes.empty()) {
            memcpy(copy, c.Bytes.data(), c.Bytes.size());
        }
        m_Actor->OnChannelData(&m_Bus, PACKAGE_CHANNEL_ID, copy, c.Bytes.size());
        free(copy);
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << ": " << trace.Text();
        EXPECT_EQ(Catalogue(), before) << c.Name;
        EXPECT_TRUE(m_Bus.All().empty()) << c.Name;
    }
    // Another channel's file is not read.
    TraceCapture trace;
    m_Actor->OnChannelData(&m_Bus, 1037, good.data(), good.size());
    EXPECT_TRUE(trace.Contains("Unexpected channel file: 1037 received for processing."));
    EXPECT_EQ(Catalogue(), before);
}

TEST_F(PackageCatalogueTest, RecordsOutsideThePackageLayoutAreRefused)
{
    const std::string d = D('\x01');
    TraceCapture trace;
    Channel("package P\nfile ok " + d + "\nfile bad " + d + " target=Packages/bad/" + d + "/../../../../etc/bad\n" +
            "file late " + d + "\n");
    // The parse stops at the refused record; what came before stays.
    using Catalog = std::map<std::u16string, std::set<std::u16string>>;
    EXPECT_EQ(Catalogue(), (Catalog{{u"P", {u"ok"}}}));
    EXPECT_TRUE(trace.Contains("is not a package file path")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Callback for record failed at index 1")) << trace.Text();
}

struct CleanupCase {
    const char *Name;
    bool ChannelFile; // a package channel file arrives
    bool Outstanding; // a built-in package's download is outstanding
    std::vector<std::string> Kept;
    std::vector<std::string> Removed;
};
void PrintTo(const CleanupCase &c, std::ostream *out) { *out << c.Name; }

class PackageCleanupTest : public PackageCatalogueTest, public ::testing::WithParamInterface<CleanupCase> {};

// "Packages" holds the current and an outdated version of a known file, an
// unknown file's directory with content, and a link to a directory outside.
TEST_P(PackageCleanupTest, OutdatedVersionsGo)
{
    const CleanupCase &c = GetParam();
    const std::string current = D('\xAB');
    Builtin("package TOOLS\nfile tool " + current + "\n");
    if (c.Outstanding) {
        ASSERT_EQ(Require("tools", "/tmp/"), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus.Of(kDownloadRequestNoServer).size(), 1u);
    }
    std::string upper = current;
    for (char &ch : upper) {
        ch = static_cast<char>(toupper(ch));
    }
    Dir("tool/" + upper); // the current version, upper-case digits
    Dir("tool/" + D('\x01'));
    std::ofstream(m_Packages / "tool" / D('\x01') / "tool") << "old";
    Dir("unknown/" + D('\x02'));
    std::ofstream(m_Packages / "unknown" / D('\x02') / "unknown") << "x";
    const fs::path outside = m_Root.Path() / "outside";
    fs::create_directories(outside / "keep");
    fs::create_directory_symlink(outside, m_Packages / "escape");
    fs::create_directory_symlink(outside, m_Packages / "tool" / D('\x03'));
    if (c.ChannelFile) {
        Channel("package OTHER\nfile other " + D('\x04') + "\n");
    } else {
        m_Actor->CleanupOutdatedPackages();
    }
    for (const std::string &kept : c.Kept) {
        EXPECT_TRUE(Has(kept)) << kept;
    }
    for (const std::string &removed : c.Removed) {
        EXPECT_FALSE(Has(removed)) << removed;
    }
    // Nothing outside "Packages" is touched.
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageCleanupTest,
    ::testing::Values(CleanupCase{"BeforeTheFirstChannelFile",
                                  false,
                                  false,
                                  {"tool/ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", "unknown",
                                   "escape"},
                                  {"tool/" + D('\x01'), "tool/" + D('\x03')}},
                      CleanupCase{"AfterTheFirstChannelFile",
                                  true,
                                  false,
                                  {"tool/ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"},
                                  {"tool/" + D('\x01'), "tool/" + D('\x03'), "unknown", "escape"}},
                      CleanupCase{"NothingWhileADownloadIsOutstanding",
                                  true,
                                  true,
                                  {"tool/ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB",
                                   "tool/" + D('\x01'), "unknown", "escape"},
                                  {}}),
    [](const ::testing::TestParamInfo<CleanupCase> &param) { return std::string(param.param.Name); });

TEST_F(PackageCatalogueTest, AChannelFileFailsOutstandingBuiltinRequestsWhichStayRegistered)
{
    Builtin("package TOOLS\nfile a " + D('\x01') + "\nfile b " + D('\x02') + "\n");
    Channel("package TOOLS2\nfile c " + D('\x03') + "\n");
    ASSERT_EQ(Require("Tools", "/opt/requester/"), STATUS_SUCCESS);
    ASSERT_EQ(Require("tools2", "/opt/other/"), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Of(kDownloadRequestNoServer).size(), 3u);
    m_Bus.Clear();
    Channel("package TOOLS2\nfile c " + D('\x03') + "\n");
    // One failure pair per outstanding download, of either channel.
    const auto statuses = m_Bus.Of(kPackageStatus);
    ASSERT_EQ(statuses.size(), 3u);
    ASSERT_EQ(m_Bus.Of(kPackageDownloadFailed).size(), 3u);
    for (IEvent *status : statuses) {
        ULONG code = 0;
        ULONG failure = 0;
        ASSERT_TRUE(EventU32(status, 4, &code));
        ASSERT_TRUE(EventU32(status, 7112, &failure));
        EXPECT_EQ(code, 0xC0000001u);
        EXPECT_EQ(failure, 0xFFFFFFFFu);
        EXPECT_EQ(status->GetFieldData(5420), nullptr);
    }
    EXPECT_EQ(EventText(statuses[0], 5398).substr(0, 5), u"TOOLS");
    // The built-in request stays; the channel's is forgotten.
    RecursiveMutexGuard lock(m_Actor->LockForTest());
    EXPECT_EQ(m_Actor->RequestsForTest().Count(), 2u);
}

// The second file's download request cannot be thrown (the configuration
// has no server-less request): the requester hears of it once, and the
// first file's registration is withdrawn so that no success follows.
TEST_F(PackageCatalogueTest, AFailedDownloadRequestWithdrawsTheEarlierOnes)
{
    std::string source = kPackagesSource;
    const size_t at = source.find("    event 0x30800F24");
    source.erase(at, source.find("}\n", at) + 2 - at);
    CompiledConfiguration config{source};
    ASSERT_TRUE(config.Ok()) << config.Error();
    PackageBus bus{&config.Sub()->Manifest};
    bus.SetContext(m_Program.Context());

    Wide first("first");
    Wide second("second");
    const bool firstSorts = PackageStringKeyHash(&first.String) < PackageStringKeyHash(&second.String);
    const std::string withServer = " server=localhost port=443";
    Channel("package TWO\nfile first " + D('\x01') + (firstSorts ? withServer : "") + "\nfile second " + D('\x02') +
            (firstSorts ? "" : withServer) + "\n");
    Wide id("two");
    Wide dir("/opt/requester/");
    IPopulateEvent *populate = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    IEvent *event = nullptr;
    ASSERT_EQ(populate->FastPopulate(kPackageRequired, &bus, &event, ULONG{104}, &dir.String, ULONG{5398}, &id.String,
                                     ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    EXPECT_FALSE(NT_SUCCESS(m_Actor->HandlePackageRequiredEvent(&bus, event)));
    event->Release();
    const auto requests = bus.Of(kDownloadRequest);
    ASSERT_EQ(requests.size(), 1u);
    const auto statuses = m_Bus.Of(kPackageStatus);
    ASSERT_EQ(statuses.size(), 1u);
    ULONG code = 0;
    ASSERT_TRUE(EventU32(statuses[0], 4, &code));
    EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(code)));
    EXPECT_NE(statuses[0]->GetFieldData(5420), nullptr); // the hash is known here
    {
        RecursiveMutexGuard lock(m_Actor->LockForTest());
        EXPECT_EQ(m_Actor->RequestsForTest().Count(), 0u);
    }
    // The first file's completion finds no request.
    ULONG completion = 0;
    ASSERT_TRUE(EventU32(requests[0], 47, &completion));
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    const ULONG ok = 0;
    const USHORT failureCode = 0;
    const SIZED_BUFFER sha{0, nullptr};
    Wide empty("");
    const auto target = static_cast<const UNICODE_STRING *>(requests[0]->GetFieldData(15));
    ASSERT_EQ(populate->FastPopulate(kPackageDone, &m_Bus, &event, ULONG{4}, &ok, ULONG{15}, target, ULONG{46}, &sha,
                                     ULONG{63}, &empty.String, ULONG{66}, &failureCode, ULONG{47}, &completion,
                                     ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    EXPECT_EQ(m_Actor->HandleDownloadComplete(&m_Bus, event), STATUS_NOT_FOUND);
    event->Release();
    EXPECT_EQ(m_Bus.Of(kPackageStatus).size(), 1u);
    bus.Clear();
}

} // namespace
