// The ruleset owner of source 0 against fakes: channel-602 file sizes, the
// manifest walk and its download requests, download completions with good,
// wrong and short hashes, cached files, direct-file mode with its file
// checks, the enabling tags and the store they clear.

#include "inventory/actors/ruleset_actor.h"

// First: it allows the one-shot digest calls used here too.
#include "runtime/testing/fake_hash_services.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cloud/lfo/manifest.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/testing/manifest_bus.h"
#include "inventory/actors/tests/actor_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/inventory_source.h"

namespace VCI {
namespace {

using namespace qv::testing;
using testing::FakeStores;
using testing::Tags;
using testing::VirtualQueue;
namespace fs = std::filesystem;

class FakeEvent final : public testing::Unowned<IEvent> {
public:
    explicit FakeEvent(ULONG id) : m_Id(id) {}
    ULONG GetEventId() override { return m_Id; }
    const void *GetFieldData(USHORT field) override
    {
        if (field == FIELD_CONFIGURATION_NAME && m_HasName) {
            return &m_NameView;
        }
        if (field == FIELD_SHA256_DIGEST && m_HasHash) {
            return &m_HashView;
        }
        return nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 1; }

    void SetName(const std::string &name)
    {
        m_Name.assign(name.begin(), name.end());
        m_NameView = UNICODE_STRING{static_cast<USHORT>(m_Name.size() * 2), static_cast<USHORT>(m_Name.size() * 2),
                                    m_Name.data()};
        m_HasName = true;
    }
    void SetHash(const std::vector<UCHAR> &hash)
    {
        m_Hash = hash;
        m_HashView = SIZED_BUFFER{static_cast<ULONG>(m_Hash.size()), m_Hash.data()};
        m_HasHash = true;
    }

private:
    ULONG m_Id;
    std::u16string m_Name;
    UNICODE_STRING m_NameView{};
    std::vector<UCHAR> m_Hash;
    SIZED_BUFFER m_HashView{};
    bool m_HasName = false;
    bool m_HasHash = false;
};

std::vector<UCHAR> Sha256(const std::vector<uint8_t> &bytes)
{
    std::vector<UCHAR> digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::vector<uint8_t> Manifest(const std::string &name, const std::vector<UCHAR> &hash,
                              uint32_t completion = qvsim::kInventoryCompletionEvent)
{
    qvsim::InventoryManifestOptions options;
    options.RulesetName = name;
    options.Sha256 = hash;
    options.Completion = completion;
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(qvsim::BuildInventoryManifest(options, &file, &error)) << error;
    return file;
}

IEventBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    if (g_Bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    *object = g_Bus;
    return STATUS_SUCCESS;
}

constexpr ULONG64 kOn = VCI_TAG_ENABLE;

class RulesetActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
        m_Services.Queue = &m_Queue;
        m_Services.Stores = &m_Stores;
        m_Services.Scan = [](ScanManager &) {};
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) GlintwardVCIActor(nullptr, m_Services);
        ASSERT_EQ(m_Actor->InitializeForTest([this](IEventBus *, const ManifestRecord &record) {
            m_Requests.push_back(record.CompletionEvent());
            return STATUS_SUCCESS;
        }),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Actor))->Release();
        SetActiveEventBusRoutine(nullptr);
        g_Bus = nullptr;
    }

    NTSTATUS Deliver(const std::vector<uint8_t> &file)
    {
        return m_Actor->OnChannelFile(nullptr, VCI_RULESET_CHANNEL, file.data(), file.size());
    }
    void SetTags(std::initializer_list<ULONG64> tags)
    {
        Tags collection(tags);
        m_Actor->OnSystemTagsChanged(&collection);
    }
    void WriteRuleset(const std::string &name, const std::vector<uint8_t> &bytes, mode_t mode = 0644)
    {
        const fs::path path = m_Root.Path() / "opt" / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    void Complete(const std::string &name, const std::vector<UCHAR> &hash)
    {
        FakeEvent event(0x30800653);
        event.SetName(name);
        event.SetHash(hash);
        m_Actor->HandleEvent(nullptr, &event, 0);
    }

    TempRoot m_Root;
    FakeHashServices m_Hash;
    InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hash};
    RecordingErrorManager m_Errors;
    ManifestBus m_Bus{nullptr};
    VirtualQueue m_Queue;
    FakeStores m_Stores;
    ScanServices m_Services;
    GlintwardVCIActor *m_Actor = nullptr;
    std::vector<ULONG> m_Requests;
    const std::vector<uint8_t> m_Ruleset{1, 2, 3, 4, 5};
};

TEST_F(RulesetActorTest, ChannelFileSizesAndChannels)
{
    struct Case {
        ULONG Channel;
        ULONG64 Size;
        NTSTATUS Expected;
        const char *Line;
    } const cases[] = {
        {602, 0, STATUS_VCI_CHANNEL_EMPTY, "Channel content is empty"},
        {602, 27, STATUS_VCI_CHANNEL_TOO_SMALL, "ContentSize is invalid: 0x1b"},
        {602, 28, STATUS_SUCCESS, nullptr},
        {602, 104857600, STATUS_SUCCESS, nullptr},
        {602, 104857601, STATUS_VCI_CHANNEL_TOO_LARGE, "Content size for VCI Channel file too large: 104857601"},
        {603, 28, STATUS_VCI_CHANNEL_UNREQUESTED, "Channel notification for unrequested id 603"},
    };
    std::vector<uint8_t> bytes(104857601, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Size);
        TraceCapture trace;
        EXPECT_EQ(m_Actor->OnChannelFile(nullptr, c.Channel, c.Size == 0 ? nullptr : bytes.data(), c.Size), c.Expected);
        if (c.Line != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Line)) << trace.Text();
        }
    }
}

TEST_F(RulesetActorTest, ManifestThenDownloadMakesTheRulesetUsable)
{
    RulesetData data;
    TraceCapture trace;
    EXPECT_EQ(m_Actor->GetRulesetData(data), STATUS_NO_DATA_DETECTED);
    EXPECT_TRUE(trace.Contains("No channel file yet"));

    const std::string name = "GlintwardVCI-00000003.bin";
    ASSERT_EQ(Deliver(Manifest(name, Sha256(m_Ruleset))), STATUS_SUCCESS);
    // Not enabled: the notification only records the channel version.
    m_Actor->OnChannelNotification(nullptr, VCI_RULESET_CHANNEL, 9);
    EXPECT_EQ(m_Stores.Of(0).ChannelVersion, 9u);
    EXPECT_TRUE(m_Requests.empty());
    // Enabling walks the manifest: one download request.
    SetTags({kOn});
    ASSERT_TRUE(m_Actor->IsEnabled());
    EXPECT_EQ(m_Requests, std::vector<ULONG>{0x30800653});
    EXPECT_EQ(m_Actor->GetRulesetData(data), STATUS_RESOURCE_DATA_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("No download data yet"));

    // A stale file of an earlier version is cleaned up with the download.
    WriteRuleset("GlintwardVCI-00000002.bin", {9});
    WriteRuleset(name, m_Ruleset);
    Complete(name, Sha256(m_Ruleset));
    EXPECT_FALSE(fs::exists(m_Root.Path() / "opt" / "GlintwardVCI-00000002.bin"));
    ASSERT_EQ(m_Actor->GetRulesetData(data), STATUS_SUCCESS);
    EXPECT_TRUE(data.Present);
    EXPECT_EQ(data.Version, 3u);
    EXPECT_EQ(std::vector<uint8_t>(data.Image.begin(), data.Image.end()), m_Ruleset);
    EXPECT_EQ(m_Stores.Of(0).Unlocked, 0);
}

TEST_F(RulesetActorTest, AFileAlreadyOnDiskIsUsableAtOnce)
{
    const std::string name = "GlintwardVCI-00000004.bin";
    WriteRuleset(name, m_Ruleset);
    SetTags({kOn});
    ASSERT_EQ(Deliver(Manifest(name, Sha256(m_Ruleset))), STATUS_SUCCESS);
    m_Actor->OnChannelNotification(nullptr, VCI_RULESET_CHANNEL, 1);
    EXPECT_EQ(m_Requests.size(), 1u); // asked for anyway
    RulesetData data;
    ASSERT_EQ(m_Actor->GetRulesetData(data), STATUS_SUCCESS);
    EXPECT_EQ(data.Version, 4u);
}

TEST_F(RulesetActorTest, ManifestWithTheWrongCompletionEventIsDiscarded)
{
    SetTags({kOn});
    ASSERT_EQ(Deliver(Manifest("GlintwardVCI-00000003.bin", Sha256(m_Ruleset), 0x30800654)), STATUS_SUCCESS);
    TraceCapture trace;
    EXPECT_EQ(m_Actor->DownloadVCIBinary(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Manifest completion event is 1620 instead of the expected 1619.")) << trace.Text();
    EXPECT_TRUE(trace.Contains("VCI Channel file is invalid")) << trace.Text();
    EXPECT_TRUE(m_Requests.empty());
    RulesetData data;
    EXPECT_EQ(m_Actor->GetRulesetData(data), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(m_Actor->DownloadVCIBinary(), STATUS_NOT_FOUND); // the content is gone

    // A later tag change does not log the missing manifest.
    SetTags({});
    TraceCapture quiet;
    SetTags({kOn});
    EXPECT_FALSE(quiet.Contains("Couldn't DownloadVCIBinary")) << quiet.Text();
}

TEST_F(RulesetActorTest, WrongAndShortHashesKeepNoRuleset)
{
    const std::string name = "GlintwardVCI-00000005.bin";
    WriteRuleset(name, m_Ruleset);
    ASSERT_EQ(Deliver(Manifest(name, Sha256(m_Ruleset))), STATUS_SUCCESS);
    SetTags({kOn}); // the walk finds the file cached
    {
        TraceCapture trace;
        std::vector<UCHAR> wrong = Sha256(m_Ruleset);
        wrong[0] ^= 1;
        Complete(name, wrong);
        EXPECT_TRUE(trace.Contains("Hash of ruleset file GlintwardVCI-00000005.bin does not match")) << trace.Text();
        size_t found = 0;
        size_t expected = 0;
        for (size_t at = 0; (at = trace.Text().find("Found hash bytes", at)) != std::string::npos; ++at) {
            ++found;
        }
        for (size_t at = 0; (at = trace.Text().find("Expected hash bytes", at)) != std::string::npos; ++at) {
            ++expected;
        }
        EXPECT_EQ(found, 8u);
        EXPECT_EQ(expected, 8u);
        EXPECT_TRUE(trace.Contains("Found hash bytes 28-31: ")) << trace.Text();
        RulesetData data;
        // No bytes are held; a scan reads the file again and meets the
        // mismatch (result code 10).
        EXPECT_EQ(m_Actor->GetRulesetData(data), STATUS_DIGEST_MISMATCH);
        EXPECT_FALSE(data.Present);
    }
    {
        TraceCapture trace;
        Complete(name, std::vector<UCHAR>(20, 7));
        EXPECT_TRUE(trace.Contains("Ruleset hash length is 20 instead of 32")) << trace.Text();
    }
}

TEST_F(RulesetActorTest, IdentityRules)
{
    struct Case {
        size_t HashSize;
        const char16_t *Name;
        NTSTATUS Expected;
    } const cases[] = {
        {64, u"GlintwardVCI-00000001.bin", STATUS_SUCCESS},
        {65, u"GlintwardVCI-00000001.bin", STATUS_VCI_HASH_TOO_LONG},
        {0, u"GlintwardVCI-00000001.bin", STATUS_SM_FIELD_ABSENT},
        {32, u"", STATUS_SM_FIELD_ABSENT},
    };
    for (const Case &c : cases) {
        RulesetFileIdentity identity;
        identity.Hash = {1};
        identity.Name = u"kept";
        std::vector<UCHAR> hash(c.HashSize, 0xAB);
        const SIZED_BUFFER buffer{static_cast<ULONG>(hash.size()), hash.data()};
        std::u16string name(c.Name);
        const UNICODE_STRING view{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                                  name.data()};
        EXPECT_EQ(identity.Assign(&buffer, &view), c.Expected) << c.HashSize;
        if (c.Expected != STATUS_SUCCESS) {
            EXPECT_EQ(identity.Name, u"kept");
        } else {
            EXPECT_EQ(identity.Hash.size(), 64u);
        }
    }
}

TEST_F(RulesetActorTest, LowerCaseNamesParseTheirVersion)
{
    const std::string name = "glintwardvci-00000042.bin";
    WriteRuleset(name, m_Ruleset);
    ASSERT_EQ(Deliver(Manifest(name, Sha256(m_Ruleset))), STATUS_SUCCESS);
    SetTags({kOn});
    Complete(name, Sha256(m_Ruleset));
    RulesetData data;
    ASSERT_EQ(m_Actor->GetRulesetData(data), STATUS_SUCCESS);
    EXPECT_EQ(data.Version, 42u);
}

TEST_F(RulesetActorTest, DirectFileModeReadsTheNewestFileOfRoot)
{
    WriteRuleset("GlintwardVCI-00000007.bin", {7});
    WriteRuleset("GlintwardVCI-00000012.bin", {1, 2});
    SetTags({kOn, VCI_TAG_DIRECT_FILE});
    RulesetData data;
    if (geteuid() != 0) {
        EXPECT_EQ(m_Actor->GetRulesetData(data), STATUS_ACCESS_DENIED);
        GTEST_SKIP() << "files of root's need root";
    }
    TraceCapture trace;
    ASSERT_EQ(m_Actor->GetRulesetData(data), STATUS_SUCCESS);
    EXPECT_EQ(data.Version, 12u);
    EXPECT_EQ(std::vector<uint8_t>(data.Image.begin(), data.Image.end()), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(trace.Contains("without a hash check")) << trace.Text();

    // Each scan warns again; a file others may write, or a link, is refused.
    struct Case {
        const char *Name;
        std::function<void()> Make;
    } const cases[] = {
        {"group-writable",
         [&] { ASSERT_EQ(chmod((m_Root.Path() / "opt/GlintwardVCI-00000012.bin").c_str(), 0664), 0); }},
        {"link",
         [&] {
             fs::remove(m_Root.Path() / "opt/GlintwardVCI-00000012.bin");
             fs::create_symlink(m_Root.Path() / "opt/GlintwardVCI-00000007.bin",
                                m_Root.Path() / "opt/GlintwardVCI-00000012.bin");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Make();
        RulesetData refused;
        EXPECT_EQ(m_Actor->GetRulesetData(refused), STATUS_ACCESS_DENIED);
        EXPECT_FALSE(refused.Present);
    }
    // A download completion in this mode only cleans up older files.
    Complete("GlintwardVCI-00000007.bin", {});
    EXPECT_EQ(fs::symlink_status(m_Root.Path() / "opt/GlintwardVCI-00000012.bin").type(), fs::file_type::not_found);
    EXPECT_TRUE(fs::exists(m_Root.Path() / "opt/GlintwardVCI-00000007.bin"));
}

TEST_F(RulesetActorTest, TagsEnableAndDisable)
{
    struct Case {
        std::initializer_list<ULONG64> Tags;
        bool Enabled;
    } const cases[] = {
        {{VCI_TAG_ENABLE, VCI_TAG_DISABLE}, false},
        {{VCI_TAG_ENABLE_ALTERNATE}, true},
        {{VCI_TAG_ENABLE}, true},
        {{}, false},
        {{VCI_TAG_ENABLE_ALTERNATE, VCI_TAG_DISABLE_ALTERNATE}, false},
    };
    int clears = 0;
    bool was = false;
    for (const Case &c : cases) {
        SetTags(c.Tags);
        EXPECT_EQ(m_Actor->IsEnabled(), c.Enabled);
        if (was && !c.Enabled) {
            ++clears;
        }
        was = c.Enabled;
    }
    // Every change to disabled clears the source-0 store, under its lock.
    EXPECT_EQ(m_Stores.Of(0).Clears, clears);
    EXPECT_EQ(m_Stores.Of(0).Unlocked, 0);
    EXPECT_EQ(m_Actor->Tags().GetTagValue(VCI_TAG_ENABLE_ALTERNATE), 0x0001);
    SetTags({});
    EXPECT_EQ(m_Actor->Tags().GetTagValue(VCI_TAG_ENABLE_ALTERNATE), 0x0100);
}

TEST_F(RulesetActorTest, AnswersItsInterfaces)
{
    for (ULONG id : {1000u, 1004u, 2202u, 37600u, 54002u}) {
        void *view = nullptr;
        ASSERT_EQ(m_Actor->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Actor))->Release();
    }
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(m_Actor->QueryInterface(2203, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
}

} // namespace
} // namespace VCI
