// The owners of sources 1 and 2: policy files of every size and header
// variant, their sections and intervals, empty files, the enabling tags; and
// the tag tables both kinds of owner use.

#include "inventory/actors/channel_scan_managers.h"

#include <gtest/gtest.h>

#include "core/testing/manifest_bus.h"
#include "inventory/actors/tests/actor_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/inventory_source.h"

namespace VCI {
namespace {

using namespace qv::testing;
using testing::FakeStores;
using testing::Tags;
using testing::VirtualQueue;

constexpr ULONG64 kTag1588 = (ULONG64{0x1810} << 32) | 1588;

class ChannelOwnerTest : public ::testing::Test {
protected:
    template <typename Owner>
    Owner *Make()
    {
        auto *owner = new (QvNonPaged, QV_TAG_OBJECT) Owner(nullptr, m_Services);
        EXPECT_EQ(owner->InitializeForTest(), STATUS_SUCCESS);
        m_Owners.push_back(owner);
        return owner;
    }
    void SetUp() override
    {
        m_Services.Queue = &m_Queue;
        m_Services.Stores = &m_Stores;
        m_Services.Scan = [](ScanManager &) {};
        m_First = Make<VciChannelScanManager905>();
    }
    void TearDown() override
    {
        for (VciChannelScanManagerBase *owner : m_Owners) {
            static_cast<IObject *>(static_cast<SharedObjectBase *>(owner))->Release();
        }
    }
    static std::vector<uint8_t> File(const qvsim::VciPolicyOptions &options)
    {
        return qvsim::BuildVciPolicyFile(options);
    }
    static qvsim::VciPolicyOptions Good()
    {
        qvsim::VciPolicyOptions options;
        options.Context = {0xC0, 0xC1};
        options.Ruleset = {1, 2, 3};
        return options;
    }
    // The owner's verdict on the file.
    NTSTATUS Deliver(VciChannelScanManagerBase &owner, const std::vector<uint8_t> &file, ULONG channel = 905)
    {
        return owner.OnChannelData(nullptr, channel, file.empty() ? nullptr : file.data(), file.size());
    }
    std::vector<uint8_t> Image(VciChannelScanManagerBase &owner)
    {
        RulesetData data;
        EXPECT_EQ(owner.GetRulesetData(data), STATUS_SUCCESS);
        return data.Present ? std::vector<uint8_t>(data.Image.begin(), data.Image.end()) : std::vector<uint8_t>{};
    }

    VirtualQueue m_Queue;
    FakeStores m_Stores;
    ScanServices m_Services;
    std::vector<VciChannelScanManagerBase *> m_Owners;
    VciChannelScanManagerBase *m_First = nullptr;
};

TEST_F(ChannelOwnerTest, AGoodFileGivesImageContextAndInterval)
{
    EXPECT_EQ(Deliver(*m_First, File(Good())), STATUS_SUCCESS);
    EXPECT_EQ(Image(*m_First), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(m_Stores.Of(1).ContextData, (std::vector<UCHAR>{0xC0, 0xC1}));
    EXPECT_EQ(m_Stores.Of(1).Unlocked, 0);
    EXPECT_EQ(m_First->Scans().Interval(), 240u * 60000u);

    struct Case {
        USHORT Minutes;
        ULONG Expected;
    } const intervals[] = {{0, 120000}, {1, 120000}, {2, 120000}, {30, 1800000}};
    for (const Case &c : intervals) {
        qvsim::VciPolicyOptions options = Good();
        options.IntervalMinutes = c.Minutes;
        Deliver(*m_First, File(options));
        EXPECT_EQ(m_First->Scans().Interval(), c.Expected) << c.Minutes;
    }
}

TEST_F(ChannelOwnerTest, RefusedFilesKeepThePreviousImage)
{
    Deliver(*m_First, File(Good()));
    qvsim::VciPolicyOptions other = Good();
    other.Ruleset = {9};
    struct Case {
        const char *Name;
        std::vector<uint8_t> Bytes;
        const char *Line;
    };
    auto with = [](auto change) {
        qvsim::VciPolicyOptions options = Good();
        options.Ruleset = {9};
        change(options);
        return qvsim::BuildVciPolicyFile(options);
    };
    const std::vector<uint8_t> full = File(other);
    std::vector<uint8_t> pastEnd = full;
    pastEnd[36] = static_cast<uint8_t>(pastEnd[36] + 1); // the ruleset section one byte past the end
    std::vector<uint8_t> underrun = File(other);
    underrun[32] = 4; // a fix-up distance below 8
    const Case cases[] = {
        {"47 bytes", std::vector<uint8_t>(full.begin(), full.begin() + 47), "ContentSize is invalid: 0x2f"},
        {"magic", with([](auto &o) { o.Magic = 0xAAAAAAAB; }),
         "Invalid channel file header info (0xaaaaaaab, 0x1, 0x25)"},
        {"header version", with([](auto &o) { o.HeaderVersion = 2; }), "Invalid channel file header info"},
        {"channel", with([](auto &o) { o.Channel = 906; }), "Invalid channel file header info"},
        {"file type", with([](auto &o) { o.FileType = 0x26; }), "Invalid channel file header info"},
        {"format 0", with([](auto &o) { o.FormatVersion = 0; }), "Invalid channel file FormatVersion = (0)"},
        {"format 100", with([](auto &o) { o.FormatVersion = 100; }),
         "Unsupported VCIPolicy channel file FormatVersion = (100)"},
        {"past the end", pastEnd, "VCIData is out of range"},
        {"fix-up underrun", underrun, "Failed to validate and fix channel file VCI data"},
        // 48 bytes with empty sections passes the size test, not the sections'.
        {"48 bytes", std::vector<uint8_t>(full.begin(), full.begin() + 48), "VCIData"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes = c.Bytes;
        if (std::string(c.Name) == "48 bytes") {
            std::fill(bytes.begin() + 24, bytes.end(), 0); // no sections
        }
        TraceCapture trace;
        EXPECT_FALSE(NT_SUCCESS(Deliver(*m_First, bytes))) << "refused";
        EXPECT_TRUE(trace.Contains(c.Line)) << trace.Text();
        EXPECT_EQ(Image(*m_First), (std::vector<uint8_t>{1, 2, 3}));
    }
}

TEST_F(ChannelOwnerTest, FormatVersionsAndChannels)
{
    struct Case {
        USHORT Format;
        uint32_t Channel;
        bool Warned;
    } const cases[] = {{1, 905, false}, {7, 905, true}, {99, 905, true}, {1, 1311, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Format);
        qvsim::VciPolicyOptions options = Good();
        options.FormatVersion = c.Format;
        options.Channel = c.Channel;
        options.Ruleset = {static_cast<uint8_t>(c.Format)};
        TraceCapture trace;
        Deliver(*m_First, File(options));
        EXPECT_EQ(Image(*m_First), std::vector<uint8_t>{static_cast<uint8_t>(c.Format)});
        EXPECT_EQ(trace.Contains("VCIPolicyHeader FormatVersion Mismatch. Expected = (1), Received = (" +
                                 std::to_string(c.Format) + ")"),
                  c.Warned);
    }
    // A file of the other instance's channel number is not taken.
    TraceCapture trace;
    EXPECT_EQ(Deliver(*m_First, File(Good()), 1311), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Channel notification for unrequested id 1311"));
}

TEST_F(ChannelOwnerTest, ABadContextStillReplacesTheImage)
{
    Deliver(*m_First, File(Good()));
    m_Stores.Of(1).ContextData.clear();
    qvsim::VciPolicyOptions options = Good();
    options.Ruleset = {4};
    std::vector<uint8_t> bytes = File(options);
    bytes[24] = 0xFF; // context size beyond the file
    bytes[25] = 0xFF;
    TraceCapture trace;
    EXPECT_FALSE(NT_SUCCESS(Deliver(*m_First, bytes))) << "the file's context is refused";
    EXPECT_TRUE(trace.Contains("Context is out of range")) << trace.Text();
    EXPECT_EQ(Image(*m_First), std::vector<uint8_t>{4});
    EXPECT_TRUE(m_Stores.Of(1).ContextData.empty());
    EXPECT_EQ(m_First->Scans().Interval(), VCI_CHANNEL_SCAN_INTERVAL_MS); // not taken from this file
}

TEST_F(ChannelOwnerTest, EnablingTagsAndAnEmptyFile)
{
    Tags none({});
    Tags on({kTag1588});
    EXPECT_FALSE(m_First->IsEnabled());
    m_First->OnSystemTagsChanged(&on);
    EXPECT_FALSE(m_First->IsEnabled()); // no image yet
    Deliver(*m_First, File(Good()));
    EXPECT_TRUE(m_First->IsEnabled());
    m_First->OnChannelNotification(nullptr, 905, 17);
    EXPECT_EQ(m_Stores.Of(1).ChannelVersion, 17u);
    // An empty file stops the source.
    EXPECT_EQ(Deliver(*m_First, {}), STATUS_SUCCESS);
    EXPECT_FALSE(m_First->IsEnabled());
    RulesetData data;
    EXPECT_EQ(m_First->GetRulesetData(data), STATUS_SUCCESS);
    EXPECT_FALSE(data.Present);
    // Losing the tag clears the store, under its lock.
    m_First->OnSystemTagsChanged(&none);
    EXPECT_EQ(m_Stores.Of(1).Clears, 1);
    EXPECT_EQ(m_Stores.Of(1).Unlocked, 0);

    VciChannelScanManagerBase *second = Make<VciChannelScanManager1311>();
    qvsim::VciPolicyOptions options = Good();
    options.Channel = 1311;
    Deliver(*second, File(options), 1311);
    struct Case {
        std::initializer_list<ULONG64> Tags;
        bool Enabled;
    } const cases[] = {
        {{InventoryTag(585)}, false}, {{InventoryTag(585), InventoryTag(1946)}, true}, {{InventoryTag(1946)}, false}};
    for (const Case &c : cases) {
        Tags tags(c.Tags);
        second->OnSystemTagsChanged(&tags);
        EXPECT_EQ(second->IsEnabled(), c.Enabled);
    }
    EXPECT_EQ(m_Stores.Of(2).Clears, 1);
}

// The tag tables: values before and after notifications, the common tags,
// and the watcher's callback on changes only.
TEST(TagTableTest, ValuesAndChanges)
{
    SystemTagState state;
    const ULONG64 own[] = {InventoryTag(2089)};
    ASSERT_EQ(state.InsertForTest(own, 1, true), STATUS_SUCCESS);
    EXPECT_EQ(state.Count(), 4u);
    for (ULONG64 common : VCI_COMMON_TAGS) {
        Tags with({common});
        state.Refresh(&with);
        EXPECT_TRUE(state.IsTagSet(common));
    }
    Tags set({InventoryTag(2089)});
    Tags cleared({});
    EXPECT_EQ(state.GetTagValue(InventoryTag(2089)), 0x0000);
    state.Refresh(&set);
    EXPECT_EQ(state.GetTagValue(InventoryTag(2089)), 0x0001);
    state.Refresh(&cleared);
    EXPECT_EQ(state.GetTagValue(InventoryTag(2089)), 0x0100);

    EnableTagWatcher watcher;
    ASSERT_EQ(watcher.InsertForTest(own, 1, false), STATUS_SUCCESS);
    EXPECT_EQ(watcher.Count(), 1u);
    std::vector<bool> calls;
    watcher.InstallForTest([](TagTable &tags) { return tags.IsTagSet(InventoryTag(2089)); },
                           [&](bool enabled) { calls.push_back(enabled); });
    watcher.Refresh(&cleared);
    watcher.Refresh(&set);
    watcher.Refresh(&set);
    watcher.Refresh(&cleared);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace VCI
