// The sensor update actor over a manifest the test hands it, in a temporary
// product root: which records are kept, the generation-checked completions,
// the installer path with its retries and digest rule, and the link switch.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include <openssl/evp.h>

#include "files/hash_context.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/host/os_release.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/migration/sensor_update_actor.h"
#include "sensor/state/tls_library.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x4000426 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver update 0x4000426
    field 4    Status            type 3      wire 0
    field 15   ConfigurationName type 0x2006 wire 2
    field 47   RequestorId       type 3      wire 0
    field 503  ConfigBuild       type 0x2006 wire 2
    event 0x348000AA ConfigurationLoaded { ConfigBuild optional }
    event 0x310000B8 SensorUpdateManifestDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x310000D8 SensorProgramDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x3100015B LauncherDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x310002D5 ControlToolDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x3100030A ModuleArchiveDownloadComplete { Status ConfigurationName RequestorId optional }
    event 0x310004DF InstallerDownloadComplete { Status ConfigurationName RequestorId optional }
    route ConfigurationLoaded { node never { no { now update } } }
)";
constexpr ULONG kManifestEvent = 0x310000B8;
constexpr ULONG kSensorEvent = 0x310000D8;
constexpr ULONG kLauncherEvent = 0x3100015B;
constexpr ULONG kControlEvent = 0x310002D5;
constexpr ULONG kArchiveEvent = 0x3100030A;
constexpr ULONG kInstallerEvent = 0x310004DF;

// The fake sensor around the actor.
struct FakeHost {
    std::vector<UpdateManifestRecord> Records;
    std::vector<std::pair<ULONG, ULONG>> Downloads; // record index, download id
    std::vector<std::vector<std::string>> Commands;
    std::vector<NTSTATUS> RunResults; // per run, then success
    std::vector<int> RunErrors;
    std::vector<ULONG> Limits;
    std::vector<bool> Digested;
    bool Debian = true;
    int RpmRuns = 0;
    int Restarts = 0;
    std::vector<ULONG> Sleeps;
} g_Fake;

NTSTATUS FakeRead(PCUNICODE_STRING, void *context, NTSTATUS (*record)(void *, const UpdateManifestRecord &, ULONG),
                  void **manifest)
{
    *manifest = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < g_Fake.Records.size(); ++i) {
        status = record(context, g_Fake.Records[i], i);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}
NTSTATUS FakeDownload(IEventBus *, void *, ULONG index, ULONG id)
{
    g_Fake.Downloads.push_back({index, id});
    return STATUS_SUCCESS;
}
void FakeFree(void *) {}
NTSTATUS FakeRun(const char *, const char *const *argv, const std::vector<UCHAR> *digest, ULONG limit, const char *,
                 std::string *, int *error)
{
    std::vector<std::string> command;
    for (const char *const *a = argv; *a != nullptr; ++a) {
        command.emplace_back(*a);
    }
    g_Fake.Commands.push_back(command);
    g_Fake.Limits.push_back(limit);
    g_Fake.Digested.push_back(digest != nullptr && !digest->empty());
    const size_t run = g_Fake.Commands.size() - 1;
    if (error != nullptr) {
        *error = run < g_Fake.RunErrors.size() ? g_Fake.RunErrors[run] : 0;
    }
    return run < g_Fake.RunResults.size() ? g_Fake.RunResults[run] : STATUS_SUCCESS;
}
NTSTATUS FakeRestart()
{
    ++g_Fake.Restarts;
    return STATUS_SUCCESS;
}
bool FakeDebian() { return g_Fake.Debian; }
NTSTATUS FakeRpm(std::string *release)
{
    ++g_Fake.RpmRuns;
    *release = "1.el9";
    return STATUS_SUCCESS;
}
void FakeSleep(ULONG seconds) { g_Fake.Sleeps.push_back(seconds); }
const SensorUpdateHost kFakeHost = {FakeRead,    FakeDownload, FakeFree, FakeRun,
                                    FakeRestart, FakeDebian,   FakeRpm,  FakeSleep};

UpdateManifestRecord Record(ULONG event, std::u16string build = u"", std::u16string package = u"")
{
    return {event, std::move(build), std::move(package), std::vector<UCHAR>(32, 0x5A)};
}

struct Text {
    explicit Text(const std::string &text) : Chars(text.begin(), text.end())
    {
        Value.Buffer = Chars.data();
        Value.Length = static_cast<USHORT>(Chars.size() * 2);
        Value.MaximumLength = Value.Length;
    }
    std::u16string Chars;
    UNICODE_STRING Value{};
};

class SensorUpdateActorTest : public ::testing::Test {
protected:
    // The link switch checks each file's SHA-256 through the crypto library.
    static void SetUpTestSuite() { ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        g_Fake = FakeHost{};
        m_Previous = InstallSensorUpdateHost(&kFakeHost);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) SensorUpdateActor(m_Program.Context());
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Actor->Release();
        InstallSensorUpdateHost(m_Previous);
    }

    void Send(ULONG eventId, const std::string &name, ULONG status, const ULONG *downloadId)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        ASSERT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        const Text text(name);
        EXPECT_EQ(populate->SetFieldData(FIELD_STATUS, &status), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(FIELD_CONFIGURATION_NAME, &text.Value), STATUS_SUCCESS);
        if (downloadId != nullptr) {
            EXPECT_EQ(populate->SetFieldData(FIELD_REQUESTOR_ID, downloadId), STATUS_SUCCESS);
        }
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    void Manifest() { Send(kManifestEvent, "update.manifest", 0, nullptr); }
    void Complete(ULONG eventId, size_t download, const std::string &name, ULONG status = 0)
    {
        Send(eventId, name, status, &g_Fake.Downloads.at(download).second);
    }
    void ConfigurationLoaded(const std::string &build)
    {
        const Text text(build);
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        ASSERT_EQ(populate->InitializeEvent(EVENT_CONFIGURATION_LOADED, &m_Bus), STATUS_SUCCESS);
        EXPECT_EQ(populate->SetFieldData(FIELD_CONFIG_BUILD, &text.Value), STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    fs::path Root() const { return m_Root.Path() / "opt"; }
    void File(const std::string &name, const std::string &content = "#!/bin/sh\n")
    {
        std::ofstream(Root() / name) << content;
    }

    qv::testing::TempRoot m_Root;
    qv::testing::InstalledService<IHashServices> m_Hash{QvInstallHashServices, GetFileHashServices()};
    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    SensorUpdateActor *m_Actor = nullptr;
    const SensorUpdateHost *m_Previous = nullptr;
};

TEST_F(SensorUpdateActorTest, RecordsAreKeptForThisHostAndTheRunningBuildIsSkipped)
{
    ConfigurationLoaded("build-7");
    g_Fake.Records = {Record(1247, u"build-7"), Record(1247, u"build-7")};
    Manifest();
    EXPECT_TRUE(g_Fake.Downloads.empty()) << "every record carries the running build";
    EXPECT_FALSE(m_Actor->DownloadingForTest());

    // Debian family: "deb" in any case, or none; no rpm command runs.
    g_Fake.Records = {Record(216, u"", u"rpm-el9"), Record(216, u"", u"DEB"), Record(347), Record(725, u"build-8")};
    Manifest();
    ASSERT_EQ(g_Fake.Downloads.size(), 3u);
    EXPECT_EQ(g_Fake.Downloads[0].first, 1u);
    EXPECT_EQ(g_Fake.Downloads[1].first, 2u);
    EXPECT_EQ(g_Fake.Downloads[2].first, 3u);
    EXPECT_EQ(g_Fake.RpmRuns, 0);
    const ULONG generation = m_Actor->GenerationForTest();
    EXPECT_EQ(g_Fake.Downloads[1].second, (generation << 16) | 1u);

    // An unsupported completion event refuses the manifest.
    g_Fake.Downloads.clear();
    g_Fake.Records = {Record(216), Record(999)};
    Manifest();
    EXPECT_TRUE(g_Fake.Downloads.empty());
}

TEST_F(SensorUpdateActorTest, OnlyCompletionsOfTheCurrentGenerationCount)
{
    g_Fake.Records = {Record(1247), Record(184)};
    Manifest();
    ASSERT_EQ(g_Fake.Downloads.size(), 2u);
    const std::vector<std::pair<ULONG, ULONG>> first = g_Fake.Downloads;
    // A newer manifest replaces the state: the old generation is unexpected.
    Manifest();
    ASSERT_EQ(g_Fake.Downloads.size(), 4u);
    EXPECT_NE(g_Fake.Downloads[2].second >> 16, first[0].second >> 16);
    File("sarnel-update-1");
    Complete(kInstallerEvent, 0, "sarnel-update-1");
    EXPECT_TRUE(g_Fake.Commands.empty());
    // A name that climbs out of the root is refused.
    Send(kInstallerEvent, "../../etc/passwd", 0, &g_Fake.Downloads[2].second);
    // Duplicates and wrong event numbers are ignored and the state stays.
    Complete(kSensorEvent, 2, "sarnel-update-1");
    Complete(kInstallerEvent, 2, "sarnel-update-1");
    Complete(kInstallerEvent, 2, "sarnel-update-1");
    EXPECT_TRUE(m_Actor->DownloadingForTest());
    EXPECT_TRUE(g_Fake.Commands.empty());
    // A failed download abandons the update.
    Complete(kInstallerEvent, 3, "other", 0xC0000001);
    EXPECT_FALSE(m_Actor->DownloadingForTest());
    EXPECT_TRUE(g_Fake.Commands.empty());
}

TEST_F(SensorUpdateActorTest, InstallerRunsCheckedWithRetriesThenRestarts)
{
    g_Fake.Records = {Record(1247)};
    g_Fake.RunResults = {STATUS_APP_INIT_FAILURE, STATUS_APP_INIT_FAILURE, STATUS_SUCCESS};
    g_Fake.RunErrors = {ETXTBSY, ETXTBSY, 0};
    Manifest();
    File("sarnel-update-42", std::string(100000, 'x'));
    Complete(kInstallerEvent, 0, "sarnel-update-42");
    ASSERT_GE(g_Fake.Commands.size(), 3u);
    EXPECT_EQ(g_Fake.Commands[0], std::vector<std::string>{(Root() / "sarnel-update-42").string()});
    EXPECT_EQ(g_Fake.Limits[0], 602000u);
    EXPECT_TRUE(g_Fake.Digested[0]) << "run by descriptor against the record's digest";
    EXPECT_EQ(g_Fake.Sleeps, (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(g_Fake.Restarts, 1);
    // Then the old version's clean-up script, with this build's number.
    ASSERT_EQ(g_Fake.Commands.size(), 4u);
    EXPECT_EQ(g_Fake.Commands[3].back(), std::to_string(SensorBuildNumber()));
    EXPECT_FALSE(fs::exists(Root() / "sarnel-update-42")) << "the installer is removed";
}

TEST_F(SensorUpdateActorTest, InstallerFailuresRunNothingFurther)
{
    // A busy file gives up after six runs.
    g_Fake.Records = {Record(1247)};
    g_Fake.RunResults = std::vector<NTSTATUS>(10, STATUS_APP_INIT_FAILURE);
    g_Fake.RunErrors = std::vector<int>(10, ETXTBSY);
    Manifest();
    File("sarnel-update-42");
    Complete(kInstallerEvent, 0, "sarnel-update-42");
    EXPECT_EQ(g_Fake.Commands.size(), 6u);
    EXPECT_EQ(g_Fake.Sleeps, (std::vector<ULONG>{1, 2, 3, 4, 5}));
    EXPECT_EQ(g_Fake.Restarts, 0);

    // A record without a digest is never run; an installer of another name
    // is refused.
    g_Fake = FakeHost{};
    g_Fake.Records = {Record(1247)};
    g_Fake.Records[0].Sha256.clear();
    Manifest();
    File("sarnel-update-43");
    Complete(kInstallerEvent, 0, "sarnel-update-43");
    EXPECT_TRUE(g_Fake.Commands.empty());
    g_Fake = FakeHost{};
    g_Fake.Records = {Record(1247)};
    Manifest();
    File("installer-program-x");
    Complete(kInstallerEvent, 0, "installer-program-x");
    EXPECT_TRUE(g_Fake.Commands.empty());
    EXPECT_EQ(g_Fake.Restarts, 0);
}

TEST_F(SensorUpdateActorTest, LinksSwitchOnlyToFilesThatMatchTheirRecords)
{
    const std::string content = "new program";
    g_Fake.Records = {Record(216), Record(725), Record(778), Record(347)};
    Manifest();
    for (const char *name : {"sarnel-sensor9", "sarnelctl9", "KernelModuleArchive9", "sarneld9"}) {
        File(name, content);
    }
    std::ofstream(Root() / "sarnel-sensor") << "old";
    Complete(kSensorEvent, 0, "sarnel-sensor9");
    Complete(kControlEvent, 1, "sarnelctl9");
    Complete(kArchiveEvent, 2, "KernelModuleArchive9");
    Complete(kLauncherEvent, 3, "sarneld9");
    // The records' digest is not the files' one: nothing is switched.
    EXPECT_EQ(g_Fake.Restarts, 0);
    EXPECT_FALSE(fs::is_symlink(Root() / "sarnel-sensor"));
}

TEST_F(SensorUpdateActorTest, LinksSwitchToCheckedFilesAndOnlyAnotherBuildIsCleanedUp)
{
    for (const ULONG build : {SensorBuildNumber(), SensorBuildNumber() + 1}) {
        SCOPED_TRACE(build);
        g_Fake = FakeHost{};
        const std::string suffix = std::to_string(build);
        const char *bases[] = {"sarnel-sensor", "sarnelctl", "KernelModuleArchive", "sarneld"};
        const ULONG events[] = {216, 725, 778, 347};
        for (int i = 0; i < 4; ++i) {
            const std::string content = std::string("file ") + bases[i] + suffix;
            File(bases[i] + suffix, content);
            std::vector<UCHAR> digest(32);
            unsigned int length = 0;
            EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
            g_Fake.Records.push_back({events[i], u"", u"", digest});
        }
        Manifest();
        ASSERT_EQ(g_Fake.Downloads.size(), 4u);
        const ULONG completions[] = {kSensorEvent, kControlEvent, kArchiveEvent, kLauncherEvent};
        for (size_t i = 0; i < 4; ++i) {
            Complete(completions[i], i, bases[i] + suffix);
        }
        EXPECT_EQ(g_Fake.Restarts, 1);
        for (const char *base : bases) {
            ASSERT_TRUE(fs::is_symlink(Root() / base)) << base;
            EXPECT_EQ(fs::read_symlink(Root() / base).string(), base + suffix);
        }
        // This build's own program leaves the clean-up scripts out.
        EXPECT_EQ(g_Fake.Commands.size(), build == SensorBuildNumber() ? 0u : 2u);
        for (const auto &command : g_Fake.Commands) {
            EXPECT_EQ(command.front(), "/bin/bash");
        }
    }
}

TEST(SensorUpdateRulesTest, TimeLimitsAndDebianFamily)
{
    EXPECT_EQ(SensorUpdateTimeLimitMs(0), 600000u);
    EXPECT_EQ(SensorUpdateTimeLimitMs(1), 601000u);
    EXPECT_EQ(SensorUpdateTimeLimitMs(100000), 602000u);
    EXPECT_EQ(SensorUpdateTimeLimitMs(100001), 603000u);
    EXPECT_EQ(SensorUpdateTimeLimitMs(200ull * 1000 * 1000), 2400000u);
    EXPECT_TRUE(IsDebianFamilyRelease("debian", true, "", false));
    EXPECT_TRUE(IsDebianFamilyRelease("linuxmint", true, "ubuntu debian", true));
    EXPECT_FALSE(IsDebianFamilyRelease("debian-like", true, "", false));
    EXPECT_FALSE(IsDebianFamilyRelease("rhel", true, "fedora", true));
    EXPECT_FALSE(IsDebianFamilyRelease("debian", false, "", false));
}

} // namespace
