// The flow-visibility decision: the tag, os-release and namespaced matrix,
// the metric it sets, the tag value, the os-release check and the feature
// table's callback through the class id.

#include "visibility/host/flow_visibility.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bpf/events/feature_sync.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "core/testing/bus_harness.h"
#include "core/testing/recording_bus.h"
#include "runtime/host/namespace_context.h"
#include "runtime/host/os_release.h"
#include "runtime/testing/temp_root.h"

namespace {

class Tags {
public:
    explicit Tags(std::vector<ULONG64> tags) : m_Tags(std::move(tags))
    {
        EXPECT_EQ(CreateTagCollectionFromTags(nullptr, m_Tags.data(), static_cast<ULONG>(m_Tags.size()), &m_Collection),
                  STATUS_SUCCESS);
    }
    ~Tags() { m_Collection->Release(); }
    ITagCollection *Get() const { return m_Collection; }

private:
    std::vector<ULONG64> m_Tags;
    ITagCollection *m_Collection = nullptr;
};

class FlowVisibilityTest : public ::testing::Test {
protected:
    void SetUp() override { qv::testing::InstallBusTelemetry(); }
    void TearDown() override { SetOsReleasePath(nullptr); }

    // A new instance reading this os-release text (null: no file).
    FlowVisibility *Make(const char *release)
    {
        const std::string path = m_Dir.Path().string() + "/os-release";
        std::remove(path.c_str());
        if (release != nullptr) {
            std::ofstream(path) << release;
        }
        m_Path = path;
        SetOsReleasePath(m_Path.c_str());
        IObject *object = nullptr;
        EXPECT_EQ(CreateFlowVisibilityInstance(nullptr, &object), STATUS_SUCCESS);
        return dynamic_cast<FlowVisibility *>(object);
    }

    qv::testing::TempRoot m_Dir;
    std::string m_Path;
};

constexpr const char *kUbuntu2404 = "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n";
constexpr const char *kUbuntu2204 = "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n";

TEST_F(FlowVisibilityTest, ReleaseFileCheck)
{
    const std::pair<const char *, bool> cases[] = {
        {kUbuntu2404, true},
        {kUbuntu2204, false},
        {"ID=ubuntu\nVERSION_ID=\"24.04.1\"\n", false}, // a point release after the version
        {"ID=\"ubuntu\"\n", false},                     // no VERSION_ID
        {"VERSION_ID=24.04\n", false},                  // no ID
        {"ID=Ubuntu\nVERSION_ID=24.04\n", false},       // case matters
        {nullptr, false},                               // no file
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text != nullptr ? text : "no file");
        FlowVisibility *flow = Make(text);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->IsUbuntu2404(), expected);
        flow->Release();
    }
}

TEST_F(FlowVisibilityTest, DecisionMatrixAndMetric)
{
    const ULONG64 W = TAG_FLOW_WANTED, A = TAG_FLOW_REQUIRED_A, B = TAG_FLOW_REQUIRED_B;
    const ULONG64 I1 = TAG_FLOW_INSTALLATION_A, I2 = TAG_FLOW_INSTALLATION_B, S = TAG_FLOW_SUPPORTED;
    struct Case {
        const char *Name;
        std::vector<ULONG64> TagList;
        bool Ubuntu2404;
        bool Namespaced;
        bool Evaluated;
        bool Decided;
        LONG64 Metric;
    };
    const Case cases[] = {
        {"all three on 24.04", {W, A, B}, true, false, true, true, 0},
        {"all three, namespaced", {W, A, B}, true, true, false, false, 0},
        {"all three on 22.04", {W, A, B}, false, false, false, false, 0},
        {"no wanted tag", {A, B}, true, false, false, false, 0},
        {"one required missing", {W, A}, true, false, false, false, 0},
        {"installation tag on 22.04, not supported", {W, A, B, I1}, false, false, false, false, 1},
        {"installation tag on 24.04, not supported", {W, A, B, I1}, true, false, true, true, 1},
        {"installation tag, supported", {W, I1, S}, false, false, false, true, 0},
        {"namespaced installation, any system", {W, I2}, false, true, false, true, 0},
        {"namespaced installation on 24.04", {W, I2}, true, true, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FlowVisibility *flow = Make(c.Ubuntu2404 ? kUbuntu2404 : kUbuntu2204);
        ASSERT_NE(flow, nullptr);
        const Tags tags(c.TagList);
        EXPECT_EQ(flow->Evaluate(tags.Get(), c.Namespaced), c.Evaluated);
        EXPECT_EQ(flow->Decide(tags.Get(), c.Namespaced, nullptr), c.Decided);
        EXPECT_EQ(flow->GetUnsupportedInstallationMetricForTest(), c.Metric);
        flow->Release();
    }
}

TEST_F(FlowVisibilityTest, TagValueAndOneInstance)
{
    FlowVisibility *flow = Make(kUbuntu2404);
    ASSERT_NE(flow, nullptr);
    const std::pair<std::vector<ULONG64>, USHORT> cases[] = {
        {{TAG_FLOW_VALUE_HIGH, TAG_FLOW_VALUE_LOW}, 9950},
        {{TAG_FLOW_VALUE_HIGH}, 9950},
        {{TAG_FLOW_VALUE_LOW}, 9850},
        {{}, 9900},
    };
    for (const auto &[list, value] : cases) {
        const Tags tags(list);
        EXPECT_EQ(flow->GetFlowTagValue(tags.Get()), value);
        EXPECT_EQ(flow->GetFlowSettingValue(tags.Get()), value);
    }
    IObject *again = nullptr;
    ASSERT_EQ(CreateFlowVisibilityInstance(nullptr, &again), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<FlowVisibility *>(again), flow);
    again->Release();
    void *hook = nullptr;
    EXPECT_EQ(flow->QueryInterface(IID_ISingletonComponent, &hook), STATUS_SUCCESS);
    static_cast<ISingletonComponent *>(hook)->Release();
    void *none = nullptr;
    EXPECT_EQ(flow->QueryInterface(IID_IEventReceiver, &none), STATUS_NOINTERFACE);
    flow->Release();
}

// The feature table's callback finds the component through the class id of
// the active bus's context.
TEST_F(FlowVisibilityTest, FeatureCallbackReachesTheComponent)
{
    const Tags tags({TAG_FLOW_WANTED, TAG_FLOW_REQUIRED_A, TAG_FLOW_REQUIRED_B});
    EXPECT_FALSE(ReevaluateFlowVisibility(tags.Get())); // no active bus
    qv::testing::ProgramContext program({CLID_FlowVisibility});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    static qv::testing::ManifestBus bus(nullptr);
    bus.SetContext(program.Context());
    SetActiveEventBusRoutine([](ComponentContext *, ULONG, void **object) -> NTSTATUS {
        bus.AddRef();
        *object = static_cast<IEventBus *>(&bus);
        return STATUS_SUCCESS;
    });
    const std::string path = m_Dir.Path().string() + "/os-release";
    std::ofstream(path) << kUbuntu2404;
    m_Path = path;
    SetOsReleasePath(m_Path.c_str());
    const bool expected = !IsNamespacedSensor();
    EXPECT_EQ(ReevaluateFlowVisibility(tags.Get()), expected);
    SetActiveEventBusRoutine(nullptr);
}

} // namespace
