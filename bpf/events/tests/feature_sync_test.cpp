// Feature selection from the system tags: the condition evaluator, and the
// tags handler of the event source with the fake loader (switches, the
// configuration value, full and keep-loaded modes, the features vector).

#include <gtest/gtest.h>

#include <map>

#include "bpf/events/critical_files.h"
#include "bpf/events/feature_sync.h"
#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "core/config/event_ids.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

bool Answer(ITagCollection *, void *context) { return *static_cast<bool *>(context); }

TEST(FeatureConditionTest, EvaluatesEachTypeWithEmptyListsAndCallbacks)
{
    FakeTagCollection tags{0x1800000003A1, 0x18000000067D};
    const ULONG64 both[] = {0x1800000003A1, 0x18000000067D};
    const ULONG64 oneMissing[] = {0x1800000003A1, 0x18000000067C};
    const ULONG64 none[] = {0x18000000067C};
    const FeatureCondition holds{FeatureConditionAllTags, both, 2};
    const FeatureCondition fails{FeatureConditionAllTags, oneMissing, 2};
    const FeatureCondition pair[] = {holds, fails};
    bool yes = true;
    bool no = false;
    struct Case {
        const char *Name;
        FeatureCondition Condition;
        void *Context;
        bool Expected;
    } cases[] = {
        {"all present", holds, nullptr, true},
        {"all with one missing", fails, nullptr, false},
        {"any with one present", {FeatureConditionAnyTag, oneMissing, 2}, nullptr, true},
        {"any with none present", {FeatureConditionAnyTag, none, 1}, nullptr, false},
        {"empty all holds", {FeatureConditionAllTags, nullptr, 0}, nullptr, true},
        {"empty any fails", {FeatureConditionAnyTag, nullptr, 0}, nullptr, false},
        {"all conditions", {FeatureConditionAllConditions, pair, 2}, nullptr, false},
        {"any condition", {FeatureConditionAnyCondition, pair, 2}, nullptr, true},
        {"empty type 3 holds", {FeatureConditionAllConditions, nullptr, 0}, nullptr, true},
        {"empty type 4 fails", {FeatureConditionAnyCondition, nullptr, 0}, nullptr, false},
        {"callback yes", {FeatureConditionCallback, reinterpret_cast<const void *>(&Answer), 0}, &yes, true},
        {"callback no", {FeatureConditionCallback, reinterpret_cast<const void *>(&Answer), 0}, &no, false},
        {"type 0", {FeatureConditionNone, both, 2}, nullptr, false},
        {"type 6", {6, both, 2}, nullptr, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FeatureCondition::Evaluate(&c.Condition, &tags, c.Context), c.Expected) << c.Name;
    }
}

TEST(FeatureConditionTest, TableHas48RowsByIdWithTheUnusedOnesEmpty)
{
    const BpfFeatureRow *table = GetBpfFeatureTable();
    for (ULONG id = 0; id < BPF_FEATURE_ROW_COUNT; ++id) {
        EXPECT_EQ(table[id].FeatureId, id);
        const bool unused = id >= 42 && id <= 46;
        EXPECT_EQ(table[id].Name[0] == 0, unused) << id;
    }
    EXPECT_STREQ(table[6].Name, "flow");
    EXPECT_STREQ(table[47].Name, "uprobe_core");
    EXPECT_STREQ(table[29].Name, "net_app_protocols");
}

class FeatureSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        m_Harness = std::make_unique<BusHarness>(SensorBusSource(false),
                                                 std::span<const CLASS_TABLE_ENTRY>(kSensorFakeClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    // Sends one tags event and gives the features vector it produced.
    std::map<ULONG, bool> Send(std::vector<ULONG64> list)
    {
        FakeTagCollection tags(std::move(list));
        FakeTagsEvent event(EVENT_CURRENT_SYSTEM_TAGS, &tags);
        const size_t before = m_Loader.FeatureLists().size();
        m_Sensor->HandleTagsEvent(&event);
        const auto lists = m_Loader.FeatureLists();
        std::map<ULONG, bool> features;
        if (lists.size() == before + 1) {
            for (const auto &[id, enabled] : lists.back()) {
                EXPECT_EQ(features.count(id), 0u) << "feature " << id << " twice";
                features[id] = enabled;
            }
        }
        return features;
    }
    size_t Count(const std::string &step)
    {
        const auto steps = m_Loader.Steps();
        return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
    }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
};

TEST_F(FeatureSyncTest, TagCasesGiveTheFeaturesVector)
{
    struct Case {
        const char *Name;
        std::vector<ULONG64> Tags;
        ULONG Feature;
        bool Enabled;
    } cases[] = {
        {"net with its two tags", {0x1800000003A1, 0x18000000067D}, 22, true},
        {"net_udp without its own tag", {0x1800000003A1, 0x18000000067D}, 35, false},
        {"net_udp with it", {0x1800000003A1, 0x18000000067D, 0x18000000067C}, 35, true},
        {"net_dns with both disabling tags",
         {0x1800000003A1, 0x18000000067D, 0x18000000067F, 0x180000000512, 0x180000000513}, 32, false},
        {"net_dns with one of them", {0x1800000003A1, 0x18000000067D, 0x18000000067F, 0x180000000512}, 32, true},
        {"net_app_protocols without a protocol tag", {0x18000000067D, 0x18000000067E}, 29, false},
        {"net_app_protocols with TLS", {0x18000000067D, 0x18000000067E, 0x180000000441}, 29, true},
        {"cf without its disabling tag", {}, 0, true},
        {"cf with it", {0x1800000005BD}, 0, false},
        {"sig without its disabling tag", {}, 39, true},
        {"net_app_dbus both ways", {0x180000000914, 0x1800000008B3}, 23, false},
    };
    for (const Case &c : cases) {
        const auto features = Send(c.Tags);
        ASSERT_EQ(features.count(c.Feature), 1u) << c.Name;
        EXPECT_EQ(features.at(c.Feature), c.Enabled) << c.Name;
    }
    // Rows without conditions and the two features others decide never
    // appear: def, not_loaded, surface, the unused ids, flow, uprobe_core.
    const auto features = Send({0x1800000009F7, 0x18000000082C, 0x180000000963});
    for (ULONG id : {4u, 36u, 41u, 42u, 43u, 44u, 45u, 46u, 6u, 47u}) {
        EXPECT_EQ(features.count(id), 0u) << id;
    }
    EXPECT_EQ(features.size(), 48u - 10u);
}

TEST_F(FeatureSyncTest, SwitchesAndConfigValueFollowTheTags)
{
    Send({0x180000000512, 0x18000000045D, 0x180000000989, 0x1800000009FB, 0x180000000B4F, 0x180000000438,
          0x180000000435});
    EXPECT_TRUE(m_Sensor->GetDnsFlagA());
    EXPECT_FALSE(m_Sensor->GetDnsFlagB());
    EXPECT_TRUE(m_Sensor->IsProtocolFlagSet(BpfProtocolHttp));
    EXPECT_TRUE(m_Sensor->IsProtocolFlagSet(BpfProtocolIcmp));
    EXPECT_FALSE(m_Sensor->IsProtocolFlagSet(BpfProtocolTls));
    EXPECT_FALSE(m_Sensor->NoAppProtocolEnabled());
    EXPECT_TRUE(m_Sensor->PodmanAndPodsReported());
    EXPECT_FALSE(m_Sensor->UnreadTagSwitch());
    EXPECT_FALSE(m_Sensor->OtherEnginesSuppressed());
    EXPECT_EQ(m_Loader.ConfigValues[BPF_CONFIG_TAG_FLAGS], 3u);

    Send({0x180000000435, 0x180000000BA8});
    EXPECT_FALSE(m_Sensor->GetDnsFlagA());
    EXPECT_TRUE(m_Sensor->NoAppProtocolEnabled());
    EXPECT_TRUE(m_Sensor->UnreadTagSwitch());
    EXPECT_TRUE(m_Sensor->OtherEnginesSuppressed());
    EXPECT_EQ(m_Loader.ConfigValues[BPF_CONFIG_TAG_FLAGS], 2u);
}

TEST_F(FeatureSyncTest, CriticalFilesRefillOnceWhenTheirTagGoes)
{
    Send({0x1800000005BD});
    EXPECT_FALSE(m_Sensor->IsCriticalFilesOn());
    const ULONG64 before = GetCriticalFileState().FillCount();
    Send({});
    EXPECT_TRUE(m_Sensor->IsCriticalFilesOn());
    Send({});
    EXPECT_EQ(GetCriticalFileState().FillCount(), before + 1);
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookCriticalFiles), 0u);
}

TEST_F(FeatureSyncTest, FullLoadAndKeepLoadedModes)
{
    Send({0x18000000080F});
    EXPECT_TRUE(m_Sensor->IsFullLoadMode());
    EXPECT_TRUE(m_Loader.IsKeepAllProgramsLoaded());
    EXPECT_EQ(Count("LoadAndAttachAllBpfPrograms"), 1u);
    EXPECT_EQ(Count("SyncBpfProgramsWithFeatures"), 0u);

    // Leaving full load with the keep-loaded tag keeps the flag and syncs
    // once, because full load was on.
    Send({0x180000000811});
    EXPECT_FALSE(m_Sensor->IsFullLoadMode());
    EXPECT_TRUE(m_Loader.IsKeepAllProgramsLoaded());
    EXPECT_EQ(Count("SyncBpfProgramsWithFeatures"), 1u);
    Send({0x180000000811});
    EXPECT_EQ(Count("SyncBpfProgramsWithFeatures"), 1u);

    // Dropping the keep-loaded tag clears the flag and syncs.
    Send({});
    EXPECT_FALSE(m_Loader.IsKeepAllProgramsLoaded());
    EXPECT_EQ(Count("SyncBpfProgramsWithFeatures"), 2u);
    Send({});
    EXPECT_EQ(Count("SyncBpfProgramsWithFeatures"), 2u);
}

TEST_F(FeatureSyncTest, BadEventsAndFailuresAreLoggedAndStopNothingElse)
{
    TraceCapture trace;
    FakeTagCollection tags{0x1800000003A1};
    FakeTagsEvent wrongType(0x30800209, &tags);
    m_Sensor->HandleTagsEvent(&wrongType);
    EXPECT_NE(trace.Text().find("Bad event type: 521"), std::string::npos) << trace.Text();
    FakeTagsEvent noField(EVENT_CURRENT_SYSTEM_TAGS, nullptr);
    m_Sensor->HandleTagsEvent(&noField);
    EXPECT_NE(trace.Text().find("Could not retrieve tag collection from tags event."), std::string::npos);
    EXPECT_TRUE(m_Loader.FeatureLists().empty());

    m_Loader.FeatureResult = STATUS_UNSUCCESSFUL;
    m_Loader.ConfigValues[2] = 0;
    Send({0x180000000512});
    EXPECT_NE(trace.Text().find("Failed to check and update features state"), std::string::npos);
    // The switches were still set; the flow settings are not applied after a
    // failed update (only refreshed once before it).
    EXPECT_TRUE(m_Sensor->GetDnsFlagA());
    EXPECT_EQ(m_Loader.ConfigValues[2], 0u);
}

} // namespace

namespace {

// A file-integrity processor factory that counts what it makes and frees.
struct ProcessorCounts {
    int Made = 0;
    int Freed = 0;
    NTSTATUS Answer = STATUS_SUCCESS;
};
ProcessorCounts g_ProcessorCounts;

class NullFimProcessor final : public IFimProcessor {
public:
    NTSTATUS ProcessAcl(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessChattr(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessChmod(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessChown(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessClose(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessCreate(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessRename(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessDelete(const UCHAR *, ULONG64) override { return STATUS_SUCCESS; }
};

NTSTATUS MakeProcessor(ComponentContext *, IFimProcessor **processor)
{
    if (!NT_SUCCESS(g_ProcessorCounts.Answer)) {
        return g_ProcessorCounts.Answer;
    }
    ++g_ProcessorCounts.Made;
    *processor = new NullFimProcessor;
    return STATUS_SUCCESS;
}

void FreeProcessor(IFimProcessor *processor)
{
    ++g_ProcessorCounts.Freed;
    delete static_cast<NullFimProcessor *>(processor);
}

} // namespace

// The processor is made the first time its tag is set, once; while it
// cannot be made the tag is reported as not handled and asked again.
TEST_F(FeatureSyncTest, TheFimProcessorTagCreatesTheProcessorOnce)
{
    g_ProcessorCounts = {};
    Send({0x180000000655});
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookFimProcessor), 1u) << "no factory installed";
    EXPECT_EQ(GetFimProcessor(), nullptr);

    m_Sensor->SetFimProcessorFactoryForTest(MakeProcessor, FreeProcessor);
    g_ProcessorCounts.Answer = STATUS_NOINTERFACE;
    Send({0x180000000655});
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookFimProcessor), 2u) << "the actor is not there";
    g_ProcessorCounts.Answer = STATUS_SUCCESS;
    Send({0x180000000351});
    EXPECT_EQ(g_ProcessorCounts.Made, 0) << "the FIM tag alone makes none";
    Send({0x180000000655});
    Send({0x180000000655, 0x180000000351});
    EXPECT_EQ(g_ProcessorCounts.Made, 1);
    EXPECT_NE(GetFimProcessor(), nullptr);
    EXPECT_EQ(m_Sensor->GetNotHandledCount(BpfHookFimProcessor), 2u);
    m_Sensor->SetFimProcessorFactoryForTest(nullptr, nullptr);
}
