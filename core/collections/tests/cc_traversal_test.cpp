#include "core/collections/cc_traversal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/collections/tests/cc_path_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_path::Hex;
using cc_path::Join;
using cc_path::kMidView;
using cc_path::kTopView;
using cc_test::Label;

class CcTraversalTest : public cc_path::PathTest {
protected:
    // The elements Next hands out, and the status that ended the walk.
    static std::vector<std::string> WalkAll(CcTraversal &traversal, NTSTATUS *end)
    {
        std::vector<std::string> elements;
        CC_ELEMENT element{};
        NTSTATUS status;
        while ((status = traversal.Next(&element)) == STATUS_SUCCESS) {
            elements.push_back(DumpElement(element));
        }
        *end = status;
        return elements;
    }
};

// A root node with one reference for the test to drop.
using RootMaker = std::function<CC_PATH_NODE(CcTraversalTest &)>;

struct WalkCase {
    const char *Name;
    RootMaker Root;
    std::vector<USHORT> Path;
    ULONG UseDefaults;
    NTSTATUS StartStatus;
    const char *Elements;
};

void PrintTo(const WalkCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcTraversalWalkTest : public CcTraversalTest, public ::testing::WithParamInterface<WalkCase> {
public:
    // Builders reached from the case table.
    IContextCollection *L(std::vector<ULONG> numbers) { return Leaf(std::move(numbers)); }
    IContextCollection *M(std::vector<IContextCollection *> leaves, std::vector<ULONG> numbers = {},
                          std::vector<IContextCollection *> viewed = {})
    {
        return Mid(std::move(leaves), std::move(numbers), std::move(viewed));
    }
    IContextCollection *T(std::vector<IContextCollection *> mids) { return Top(std::move(mids)); }
    CC_PATH_NODE ViewOf(IContextCollection *collection, ULONG64 interfaceId)
    {
        IContextInterface *view = View(collection, interfaceId);
        collection->Release();
        return CcInterfaceNode(view);
    }
};

void ReleaseRoot(CC_PATH_NODE &root)
{
    CcReleaseNode(root);
}

TEST_P(CcTraversalWalkTest, NextCountAllAndGetElementAgree)
{
    const WalkCase &c = GetParam();
    CC_PATH_NODE root = c.Root(*this);
    const auto count = static_cast<USHORT>(c.Path.size());

    CcTraversal walk;
    EXPECT_EQ(Hex(walk.Start(m_Context, root, count, c.Path.data(), c.UseDefaults)), Hex(c.StartStatus));
    NTSTATUS end = STATUS_SUCCESS;
    const std::vector<std::string> elements = WalkAll(walk, &end);
    EXPECT_EQ(Join(elements), c.Elements);
    EXPECT_EQ(Hex(end), Hex(STATUS_NO_MORE_FILES));
    CC_ELEMENT element{};
    EXPECT_EQ(walk.Next(&element), STATUS_NO_MORE_FILES) << "the walk stays over";

    CcTraversal counter;
    ASSERT_EQ(counter.Initialize(m_Context, root, count, c.Path.data(), c.UseDefaults), STATUS_SUCCESS);
    ULONG total = 99;
    EXPECT_EQ(counter.CountAll(&total), STATUS_SUCCESS);
    EXPECT_EQ(total, elements.size());

    for (ULONG index = 0; index <= elements.size(); ++index) {
        CcTraversal fetch;
        ASSERT_EQ(fetch.Initialize(m_Context, root, count, c.Path.data(), c.UseDefaults), STATUS_SUCCESS);
        const NTSTATUS status = fetch.GetElementAt(index, &element);
        if (index < elements.size()) {
            ASSERT_EQ(status, STATUS_SUCCESS) << index;
            EXPECT_EQ(DumpElement(element), elements[index]) << index;
        } else {
            EXPECT_EQ(status, STATUS_CC_ELEMENT_NOT_FOUND);
        }
    }
    walk.Reset();
    ReleaseRoot(root);
}

using W = CcTraversalWalkTest;

INSTANTIATE_TEST_SUITE_P(
    Paths, CcTraversalWalkTest,
    ::testing::Values(
        WalkCase{"OneLabelThreeElements", [](CcTraversalTest &fixture) {
                     return CcCollectionNode(static_cast<W &>(fixture).L({1, 2, 3}));
                 },
                 {0}, 0, STATUS_SUCCESS, "1,2,3"},
        WalkCase{"OneLabelEmpty",
                 [](CcTraversalTest &fixture) { return CcCollectionNode(static_cast<W &>(fixture).L({})); },
                 {0}, 0, STATUS_SUCCESS, ""},
        WalkCase{"BranchesWithTwoAndNone", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return CcCollectionNode(w.M({w.L({1, 2}), w.L({})}));
                 },
                 {0, 0}, 0, STATUS_SUCCESS, "1,2"},
        WalkCase{"BranchesWithTwoAndThree", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return CcCollectionNode(w.M({w.L({1, 2}), w.L({3, 4, 5})}));
                 },
                 {0, 0}, 0, STATUS_SUCCESS, "1,2,3,4,5"},
        WalkCase{"EmptyFirstLabel",
                 [](CcTraversalTest &fixture) { return CcCollectionNode(static_cast<W &>(fixture).M({})); },
                 {0, 0}, 0, STATUS_NO_MORE_FILES, ""},
        WalkCase{"ThreeLevelsInElementOrder", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return CcCollectionNode(
                         w.T({w.M({w.L({1}), w.L({2, 3})}), w.M({}), w.M({w.L({}), w.L({4})})}));
                 },
                 {0, 0, 0}, 0, STATUS_SUCCESS, "1,2,3,4"},
        WalkCase{"ThroughViewElements", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return CcCollectionNode(w.M({}, {}, {w.L({4}), w.L({5, 6})}));
                 },
                 {2, 0}, 0, STATUS_SUCCESS, "4,5,6"},
        WalkCase{"ViewRootDefaults", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return w.ViewOf(w.M({}), kMidView);
                 },
                 {1}, 1, STATUS_SUCCESS, "7,8"},
        WalkCase{"ViewRootDefaultsNotAsked", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return w.ViewOf(w.M({}), kMidView);
                 },
                 {1}, 0, STATUS_SUCCESS, ""},
        WalkCase{"NestedCollectionsViewedForAnInterfaceLabel", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return w.ViewOf(w.T({w.M({}, {10}), w.M({}, {11, 12})}), kTopView);
                 },
                 {1, 2}, 0, STATUS_SUCCESS, "10,11,12"},
        WalkCase{"InterfaceLabelWithALongerFulfilment", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return w.ViewOf(w.T({w.M({w.L({1}), w.L({2})}), w.M({w.L({3})})}), kTopView);
                 },
                 {1, 4}, 0, STATUS_SUCCESS, "1,2,3"},
        WalkCase{"DefaultsInEveryBranch", [](CcTraversalTest &fixture) {
                     auto &w = static_cast<W &>(fixture);
                     return w.ViewOf(w.T({w.M({}), w.M({w.L({6})})}), kTopView);
                 },
                 {1, 5}, 1, STATUS_SUCCESS, "5,6"}),
    [](const ::testing::TestParamInfo<WalkCase> &param) { return std::string(param.param.Name); });

TEST_F(CcTraversalTest, UnstartedAndUninitialisedTraversalsRefuse)
{
    CcTraversal traversal;
    CC_ELEMENT element{};
    ULONG count = 7;
    EXPECT_EQ(traversal.Next(&element), STATUS_REINITIALIZATION_NEEDED);
    EXPECT_EQ(traversal.CountAll(&count), STATUS_REINITIALIZATION_NEEDED);
    EXPECT_EQ(traversal.GetElementAt(0, &element), STATUS_REINITIALIZATION_NEEDED);

    IContextCollection *leaf = Leaf({1});
    const USHORT path[] = {0};
    ASSERT_EQ(traversal.Initialize(m_Context, CcCollectionNode(leaf), 1, path, 0), STATUS_SUCCESS);
    EXPECT_EQ(traversal.Next(&element), STATUS_REINITIALIZATION_NEEDED) << "initialised is not started";
    traversal.Reset();
    EXPECT_FALSE(traversal.IsInitialized());
    leaf->Release();
}

TEST_F(CcTraversalTest, BadRootOrPathIsRefused)
{
    qv::testing::TraceCapture trace;
    CcTraversal traversal;
    const USHORT path[] = {0, 0};
    EXPECT_EQ(traversal.Initialize(m_Context, CcCollectionNode(nullptr), 1, path, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("CcTraversal Input CC/Interface is null"));
    IContextCollection *leaf = Leaf({1});
    EXPECT_EQ(traversal.Initialize(m_Context, CcCollectionNode(leaf), 0, path, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("CcTraversal path label count cannot be 0"));
    const USHORT beyond[] = {7};
    EXPECT_EQ(traversal.Initialize(m_Context, CcCollectionNode(leaf), 1, beyond, 0), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Could not initialize stack"));
    EXPECT_FALSE(traversal.IsInitialized());
    EXPECT_EQ(leaf->GetRefCount(), 1u);
    leaf->Release();
}

TEST_F(CcTraversalTest, ValueOnTheWayCannotBeDescended)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = Mid({}, {10, 11});
    const USHORT path[] = {1, 0};
    CcTraversal traversal;
    EXPECT_EQ(traversal.Start(m_Context, CcCollectionNode(mid), 2, path, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Cannot descend into an element that is not a CC or interface"));
    CC_ELEMENT element{};
    EXPECT_EQ(traversal.Next(&element), STATUS_NO_MORE_FILES);
    traversal.Reset();
    mid->Release();
}

// A plain win-type-4 label may hold collections and views side by side; a
// view there has no interface to be checked against and fails. The failure
// comes back from Next once the branches before it are handed out.
TEST_F(CcTraversalTest, FailureInALaterBranchIsReported)
{
    qv::testing::TraceCapture trace;
    IPopulateCollection *top = New(cc_path::kTop);
    Nested(top, 2, Mid({}, {10}));
    IContextCollection *viewed = Mid({}, {11});
    IContextInterface *view = View(viewed, kMidView);
    viewed->Release();
    const CC_ELEMENT element = CcMakePointerElement(CcElementInterface, view);
    ASSERT_EQ(top->AppendElement(2, &element), STATUS_SUCCESS);
    view->Release();
    IContextCollection *root = Complete(top);

    const USHORT path[] = {2, 1};
    CcTraversal traversal;
    ASSERT_EQ(traversal.Start(m_Context, CcCollectionNode(root), 2, path, 0), STATUS_SUCCESS);
    CC_ELEMENT value{};
    ASSERT_EQ(traversal.Next(&value), STATUS_SUCCESS);
    EXPECT_EQ(value.UInt32, 10u);
    EXPECT_EQ(traversal.Next(&value), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Interface ID: 2000 doesn't match label Interface ID: 0"));
    EXPECT_EQ(traversal.Next(&value), STATUS_NO_MORE_FILES);

    CcTraversal counter;
    ASSERT_EQ(counter.Initialize(m_Context, CcCollectionNode(root), 2, path, 0), STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(counter.CountAll(&count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 1u);
    traversal.Reset();
    counter.Reset();
    root->Release();
}

TEST_F(CcTraversalTest, LevelsHoldTheirObjectsUntilReset)
{
    IContextCollection *top = Top({Mid({Leaf({1})})});
    const USHORT path[] = {1, 4};
    IContextInterface *view = View(top, kTopView);
    {
        CcTraversal traversal;
        ASSERT_EQ(traversal.Start(m_Context, CcInterfaceNode(view), 2, path, 0), STATUS_SUCCESS);
        EXPECT_EQ(view->GetRefCount(), 2u);
        EXPECT_EQ(traversal.Depth(), 1u);
        CC_ELEMENT element{};
        ASSERT_EQ(traversal.Next(&element), STATUS_SUCCESS);
        EXPECT_EQ(element.UInt32, 1u);
        // Initialising again starts over from the new root.
        const USHORT direct[] = {1};
        IContextCollection *other = Top({}, {42});
        ASSERT_EQ(traversal.Start(m_Context, CcCollectionNode(other), 1, direct, 0), STATUS_SUCCESS);
        EXPECT_EQ(view->GetRefCount(), 1u);
        ASSERT_EQ(traversal.Next(&element), STATUS_SUCCESS);
        EXPECT_EQ(element.UInt32, 42u);
        other->Release();
    }
    view->Release();
    EXPECT_EQ(top->GetRefCount(), 1u);
    top->Release();
}

TEST_F(CcTraversalTest, EventFormatPathEntriesAreFieldIds)
{
    const ULONG64 eventFormat = CcEventFormatId(77);
    const CcLabelConfig labels[] = {Label(5, CcCardinalityZeroOrMore, 0, 0, 900),
                                    Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, cc_path::kLeaf, 901)};
    const CcFormatConfig format{eventFormat, 2, labels};
    ASSERT_EQ(m_Factory->AddEventFormat(&format), STATUS_SUCCESS);
    IPopulateCollection *event = New(eventFormat);
    U32(event, 0, 5);
    Nested(event, 1, Leaf({1, 2}));
    Nested(event, 1, Leaf({3}));
    IContextCollection *root = Complete(event);

    const USHORT path[] = {901, 0};
    CcTraversal traversal;
    ASSERT_EQ(traversal.Start(m_Context, CcCollectionNode(root), 2, path, 0), STATUS_SUCCESS);
    NTSTATUS end = STATUS_SUCCESS;
    EXPECT_EQ(Join(WalkAll(traversal, &end)), "1,2,3");
    const USHORT byIndex[] = {1, 0};
    EXPECT_EQ(traversal.Start(m_Context, CcCollectionNode(root), 2, byIndex, 0), STATUS_CC_ELEMENT_NOT_FOUND);
    traversal.Reset();
    root->Release();
}

} // namespace
