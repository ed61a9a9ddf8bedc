#include "core/collections/cc_update_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/collections/tests/cc_path_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_path::Hex;
using cc_path::Join;
using cc_path::kDeepView;
using cc_path::kLeafView;
using cc_path::kMid;
using cc_path::kMidView;
using cc_path::kOther;
using cc_path::kTopView;

class CcUpdateTest : public cc_path::PathTest {
protected:
    static std::vector<CC_ELEMENT> Numbers(std::vector<ULONG> values)
    {
        std::vector<CC_ELEMENT> elements;
        for (const ULONG value : values) {
            elements.push_back(CcMakeElement(CcElementUInt32, value));
        }
        return elements;
    }

    // Walks an update stack, writing the elements at each leaf under the
    // path's last label (a view leaf rewrites it through its interface), and
    // completes the new root. The leaves visited, as their sources' text.
    struct Walk {
        NTSTATUS Status = STATUS_SUCCESS;
        std::vector<std::string> Leaves;
        IContextCollection *Result = nullptr;
    };
    Walk RunStack(CcUpdateStack &stack, CC_PATH_NODE root, IPopulateCollection *target, std::vector<USHORT> path,
                  const std::vector<CC_ELEMENT> &elements)
    {
        Walk walk;
        CC_PATH_NODE leaf{};
        IPopulateCollection *copy = nullptr;
        const USHORT last = path.back();
        NTSTATUS status = stack.Initialize(m_Context, root, target, static_cast<USHORT>(path.size()), path.data(),
                                           &leaf, &copy);
        while (status == STATUS_SUCCESS) {
            walk.Leaves.push_back(leaf.IsCollection ? Dump(leaf.Collection)
                                                    : "view" + Dump(leaf.Interface->GetContextCollection()));
            if (leaf.IsCollection) {
                for (const CC_ELEMENT &element : elements) {
                    EXPECT_EQ(copy->AppendElement(last, &element), STATUS_SUCCESS);
                }
            } else {
                EXPECT_EQ(leaf.Interface->ReplaceLabelElements(m_Context, last, static_cast<ULONG>(elements.size()),
                                                               elements.data(), copy),
                          STATUS_SUCCESS);
            }
            status = stack.NextLeaf(&leaf, &copy);
        }
        walk.Status = status;
        if (status == STATUS_NO_MORE_FILES) {
            EXPECT_EQ(stack.Complete(&walk.Result), STATUS_SUCCESS);
        }
        stack.Clear();
        return walk;
    }

    // Reads every element of a view label over the collection.
    std::string ReadThrough(IContextCollection *collection, ULONG64 interfaceId, USHORT label)
    {
        IContextInterface *view = View(collection, interfaceId);
        if (view == nullptr) {
            return "no view";
        }
        const std::string text = Join(ReadView(view, label, 0).Elements);
        view->Release();
        return text;
    }
};

// ---- The update stack ------------------------------------------------------------

TEST_F(CcUpdateTest, SinglePathStepHandsOutTheRoot)
{
    IContextCollection *mid = Mid({Leaf({1})}, {10, 11}, {Leaf({4})});
    const USHORT path[] = {1};
    CcUpdateStack stack;
    CC_PATH_NODE leaf{};
    IPopulateCollection *copy = nullptr;
    ASSERT_EQ(stack.Initialize(m_Context, CcCollectionNode(mid), nullptr, 1, path, &leaf, &copy), STATUS_SUCCESS);
    EXPECT_TRUE(stack.IsInitialized());
    EXPECT_TRUE(stack.IsAtLastPathPosition());
    ASSERT_TRUE(leaf.IsCollection);
    EXPECT_EQ(leaf.Collection, mid);
    U32(copy, 1, 20);
    EXPECT_EQ(stack.NextLeaf(&leaf, &copy), STATUS_NO_MORE_FILES);
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_EQ(leaf.Collection, mid) << "the end names the root frame";
    IContextCollection *result = nullptr;
    ASSERT_EQ(stack.Complete(&result), STATUS_SUCCESS);
    EXPECT_EQ(Dump(result), "Mid{0:[Leaf{0:[1]}] 1:[20] 2:[view1000Leaf{0:[4]}]}");
    EXPECT_EQ(Dump(mid), "Mid{0:[Leaf{0:[1]}] 1:[10,11] 2:[view1000Leaf{0:[4]}]}");
    result->Release();
    stack.Free();
    mid->Release();
}

TEST_F(CcUpdateTest, TwoLevelsRebuildEveryBranchAndShareTheRest)
{
    IContextCollection *mid = Mid({Leaf({1, 2}, {u"a"}), Leaf({3}, {u"b"})}, {10});
    CC_ELEMENT nested{};
    ASSERT_EQ(mid->GetElement(0, 0, &nested), STATUS_SUCCESS);
    CC_ELEMENT text{};
    ASSERT_EQ(nested.Collection->GetElement(1, 0, &text), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(text.String), 1u);

    CcUpdateStack stack;
    const Walk walk = RunStack(stack, CcCollectionNode(mid), nullptr, {0, 0}, Numbers({100}));
    EXPECT_EQ(walk.Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(walk.Leaves), "Leaf{0:[1,2] 1:['a']},Leaf{0:[3] 1:['b']}");
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_EQ(Dump(walk.Result), "Mid{0:[Leaf{0:[100] 1:['a']},Leaf{0:[100] 1:['b']}] 1:[10]}");
    EXPECT_EQ(cc_test::RefCount(text.String), 2u) << "the rebuilt leaf shares the string block";
    walk.Result->Release();
    EXPECT_EQ(cc_test::RefCount(text.String), 1u);
    EXPECT_EQ(Dump(mid), "Mid{0:[Leaf{0:[1,2] 1:['a']},Leaf{0:[3] 1:['b']}] 1:[10]}");
    mid->Release();
}

TEST_F(CcUpdateTest, ThreeLevelsRebuildBottomUp)
{
    IContextCollection *top = Top({Mid({Leaf({1}), Leaf({2})}, {5}), Mid({}), Mid({Leaf({3})})}, {9});
    CcUpdateStack stack;
    const Walk walk = RunStack(stack, CcCollectionNode(top), nullptr, {0, 0, 0}, Numbers({7, 8}));
    EXPECT_EQ(walk.Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(walk.Leaves), "Leaf{0:[1]},Leaf{0:[2]},Leaf{0:[3]}");
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_EQ(Dump(walk.Result),
              "Top{0:[Mid{0:[Leaf{0:[7,8]},Leaf{0:[7,8]}] 1:[5]},Mid{},Mid{0:[Leaf{0:[7,8]}]}] 1:[9]}");
    walk.Result->Release();
    top->Release();
}

TEST_F(CcUpdateTest, EmptyFirstLabelGivesACopyOfTheRoot)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = Mid({}, {10});
    CcUpdateStack stack;
    const Walk walk = RunStack(stack, CcCollectionNode(mid), nullptr, {0, 0}, Numbers({1}));
    EXPECT_EQ(walk.Status, STATUS_NO_MORE_FILES);
    EXPECT_TRUE(trace.Contains("Unable to descend from first stack frame:"));
    EXPECT_TRUE(walk.Leaves.empty());
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_NE(walk.Result, mid);
    EXPECT_EQ(Dump(walk.Result), "Mid{1:[10]}");
    walk.Result->Release();
    mid->Release();
}

TEST_F(CcUpdateTest, RefusalsBeforeAndDuringTheWalk)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = Mid({}, {10});
    CcUpdateStack stack;
    CC_PATH_NODE leaf{};
    IPopulateCollection *copy = nullptr;

    const USHORT valuePath[] = {1, 0};
    EXPECT_EQ(stack.Initialize(m_Context, CcCollectionNode(mid), nullptr, 2, valuePath, &leaf, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Cannot descend into an element that is not a CC or interface"));
    stack.Clear();

    stack.Free();
    IPopulateCollection *other = New(kOther);
    const USHORT path[] = {0, 0};
    EXPECT_EQ(stack.Initialize(m_Context, CcCollectionNode(mid), other, 2, path, &leaf, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Current format: 200 does not match Populate's format: 400"));
    EXPECT_EQ(stack.Depth(), 0u);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_UPDATE_FRAME), 0) << "no frame was pushed";
    EXPECT_EQ(other->GetRefCount(), 1u);
    other->Release();

    EXPECT_EQ(stack.Initialize(m_Context, CcCollectionNode(nullptr), nullptr, 2, path, &leaf, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Input CC is null"));
    EXPECT_EQ(stack.Initialize(m_Context, CcInterfaceNode(nullptr), nullptr, 2, path, &leaf, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Input CC Interface is null"));
    EXPECT_EQ(stack.Initialize(m_Context, CcCollectionNode(mid), nullptr, 0, path, &leaf, &copy),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Path label count cannot be 0"));

    // Complete waits for the walk to end.
    IContextCollection *deep = Mid({Leaf({1})});
    ASSERT_EQ(stack.Initialize(m_Context, CcCollectionNode(deep), nullptr, 2, path, &leaf, &copy), STATUS_SUCCESS);
    IContextCollection *result = nullptr;
    EXPECT_EQ(stack.Complete(&result), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result, nullptr);
    stack.Free();
    deep->Release();
    mid->Release();
}

TEST_F(CcUpdateTest, FramesAreReusedAfterClear)
{
    IContextCollection *top = Top({Mid({Leaf({1})})});
    CcUpdateStack stack;
    Walk walk = RunStack(stack, CcCollectionNode(top), nullptr, {0, 0, 0}, Numbers({2}));
    ASSERT_NE(walk.Result, nullptr);
    const LONG64 frames = m_Counters.Objects(QV_TAG_CC_UPDATE_FRAME);
    EXPECT_EQ(frames, 4) << "three frames and the pointer array";
    IContextCollection *again = walk.Result;
    walk = RunStack(stack, CcCollectionNode(again), nullptr, {0, 0, 0}, Numbers({3}));
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_UPDATE_FRAME), frames);
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_EQ(Dump(walk.Result), "Top{0:[Mid{0:[Leaf{0:[3]}]}]}");
    walk.Result->Release();
    again->Release();
    stack.Free();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_UPDATE_FRAME), 0);
    top->Release();
}

// Nested collections reached through an interface label are views made by the
// stack; their rebuilt collections go back as collections.
TEST_F(CcUpdateTest, ViewRootLinksMadeViewsBackAsCollections)
{
    IContextCollection *top = Top({Mid({}, {10}), Mid({Leaf({1})}, {11, 12})}, {9});
    IContextInterface *view = View(top, kTopView);
    CcUpdateStack stack;
    const Walk walk = RunStack(stack, CcInterfaceNode(view), nullptr, {1, 2}, Numbers({7}));
    EXPECT_EQ(walk.Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(walk.Leaves), "viewMid{1:[10]},viewMid{0:[Leaf{0:[1]}] 1:[11,12]}");
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_EQ(Dump(walk.Result), "Top{0:[Mid{1:[7]},Mid{0:[Leaf{0:[1]}] 1:[7]}] 1:[9]}");
    walk.Result->Release();
    view->Release();
    top->Release();
}

// An interface label whose fulfilment path has three labels, inside the
// caller's path: the expansion takes one fulfilment entry per level (Shelf 1,
// Box 2, Mid 0) and then goes on with the caller's next label (LeafView 0);
// the write reaches what reading the same path reaches.
TEST_F(CcUpdateTest, LongFulfilmentInsideThePathIsConsumedOneEntryPerLevel)
{
    IContextCollection *shelf = Shelf({Box({Mid({Leaf({1}), Leaf({2})}, {}, {Leaf({50})})}),
                                       Box({Mid({}), Mid({Leaf({3})})})});
    IContextInterface *view = View(shelf, cc_path::kShelfView);
    const std::vector<USHORT> path = {0, 0};
    CcUpdateStack stack;
    const Walk walk = RunStack(stack, CcInterfaceNode(view), nullptr, path, Numbers({7, 8}));
    EXPECT_EQ(walk.Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(walk.Leaves), "viewLeaf{0:[1]},viewLeaf{0:[2]},viewLeaf{0:[3]}");
    ASSERT_NE(walk.Result, nullptr);
    EXPECT_EQ(Dump(walk.Result), "Shelf{0:[90] 1:[Box{1:[80] 2:[Mid{0:[Leaf{0:[7,8]},Leaf{0:[7,8]}] "
                                 "2:[view1000Leaf{0:[50]}]}]},Box{1:[80] 2:[Mid{},Mid{0:[Leaf{0:[7,8]}]}]}]}");

    IContextInterface *rebuilt = View(walk.Result, cc_path::kShelfView);
    CcTraversal read;
    ASSERT_EQ(read.Start(m_Context, CcInterfaceNode(rebuilt), 2, path.data(), 0), STATUS_SUCCESS);
    std::vector<std::string> values;
    CC_ELEMENT element{};
    while (read.Next(&element) == STATUS_SUCCESS) {
        values.push_back(DumpElement(element));
    }
    EXPECT_EQ(Join(values), "7,8,7,8,7,8");
    read.Reset();
    rebuilt->Release();
    walk.Result->Release();
    view->Release();
    shelf->Release();
}

// Writing that interface label itself replaces the collections at the end
// of its fulfilment in every branch.
TEST_F(CcUpdateTest, InterfaceLabelWithALongFulfilmentIsReplacedInEveryBranch)
{
    IContextCollection *shelf = Shelf({Box({Mid({Leaf({1})}, {5})}), Box({Mid({Leaf({2}), Leaf({3})}), Mid({})})});
    IContextInterface *view = View(shelf, cc_path::kShelfView);
    IContextCollection *replacement = Leaf({9});
    const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, replacement);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, shelf, &target), STATUS_SUCCESS);
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, 0, 1, &element, target), STATUS_SUCCESS);
    EXPECT_EQ(replacement->GetRefCount(), 4u) << "held by each of the three rebuilt mids";
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), "Shelf{0:[90] 1:[Box{1:[80] 2:[Mid{0:[Leaf{0:[9]}] 1:[5]}]},"
                            "Box{1:[80] 2:[Mid{0:[Leaf{0:[9]}]},Mid{0:[Leaf{0:[9]}]}]}]}");
    EXPECT_EQ(ReadThrough(result, cc_path::kShelfView, 0), "Leaf{0:[9]},Leaf{0:[9]},Leaf{0:[9]}");
    result->Release();
    EXPECT_EQ(replacement->GetRefCount(), 1u);
    replacement->Release();
    view->Release();
    shelf->Release();
}

// ---- ReplaceLabelElements along longer fulfilment paths ------------------------------

using RootBuilder = std::function<IContextCollection *(CcUpdateTest &)>;

struct ReplaceCase {
    const char *Name;
    RootBuilder Build;
    ULONG64 Interface;
    USHORT Label;
    const char *Result; // the rewritten tree
    const char *Read;   // the label read back through a view of it
};

void PrintTo(const ReplaceCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcReplaceTest : public CcUpdateTest, public ::testing::WithParamInterface<ReplaceCase> {
public:
    IContextCollection *L(std::vector<ULONG> numbers, std::vector<std::u16string> strings = {})
    {
        return Leaf(std::move(numbers), std::move(strings));
    }
    IContextCollection *M(std::vector<IContextCollection *> leaves, std::vector<ULONG> numbers = {},
                          std::vector<IContextCollection *> viewed = {})
    {
        return Mid(std::move(leaves), std::move(numbers), std::move(viewed));
    }
    IContextCollection *T(std::vector<IContextCollection *> mids, std::vector<ULONG> numbers = {},
                          std::vector<IContextCollection *> viewed = {})
    {
        return Top(std::move(mids), std::move(numbers), std::move(viewed));
    }
    IContextCollection *R(std::vector<IContextCollection *> tops) { return Root(std::move(tops)); }
};

using Rc = CcReplaceTest;

TEST_P(CcReplaceTest, EveryLeafIsRewrittenAndReadsBack)
{
    const ReplaceCase &c = GetParam();
    IContextCollection *source = c.Build(*this);
    const std::string before = Dump(source);
    IContextInterface *view = View(source, c.Interface);
    ASSERT_NE(view, nullptr);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, source, &target), STATUS_SUCCESS);
    const std::vector<CC_ELEMENT> elements = Numbers({7, 8});
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, c.Label, 2, elements.data(), target), STATUS_SUCCESS);
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), c.Result);
    EXPECT_EQ(ReadThrough(result, c.Interface, c.Label), c.Read);
    EXPECT_EQ(Dump(source), before) << "the source tree is untouched";
    result->Release();
    view->Release();
    source->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CcReplaceTest,
    ::testing::Values(
        ReplaceCase{"TwoLevels",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.M({r.L({1, 2}, {u"a"}), r.L({3})}, {10});
                    },
                    kMidView, 4, "Mid{0:[Leaf{0:[7,8] 1:['a']},Leaf{0:[7,8]}] 1:[10]}", "7,8,7,8"},
        ReplaceCase{"TwoLevelsNoBranch",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.M({}, {10});
                    },
                    kMidView, 4, "Mid{1:[10]}", ""},
        ReplaceCase{"TwoLevelsThroughViews",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.M({r.L({1})}, {}, {r.L({4}), r.L({5, 6})});
                    },
                    kMidView, 7, "Mid{0:[Leaf{0:[1]}] 2:[view1000Leaf{0:[7,8]},view1000Leaf{0:[7,8]}]}",
                    "7,8,7,8"},
        ReplaceCase{"ThreeLevels",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.T({r.M({r.L({1}), r.L({2})}), r.M({}), r.M({r.L({3})})}, {9});
                    },
                    kTopView, 0,
                    "Top{0:[Mid{0:[Leaf{0:[7,8]},Leaf{0:[7,8]}]},Mid{},Mid{0:[Leaf{0:[7,8]}]}] 1:[9]}",
                    "7,8,7,8,7,8"},
        ReplaceCase{"ThreeLevelsViewInTheMiddle",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.T({r.M({}, {}, {r.L({1})}), r.M({}, {}, {r.L({2}), r.L({3})})});
                    },
                    kTopView, 3,
                    "Top{0:[Mid{2:[view1000Leaf{0:[7,8]}]},Mid{2:[view1000Leaf{0:[7,8]},view1000Leaf{0:[7,8]}]}]}",
                    "7,8,7,8,7,8"},
        ReplaceCase{"NestedViewWithItsOwnPath",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.T({}, {}, {r.M({r.L({1})}), r.M({r.L({2}), r.L({3})})});
                    },
                    kTopView, 2,
                    "Top{3:[view2000Mid{0:[Leaf{0:[7,8]}]},view2000Mid{0:[Leaf{0:[7,8]},Leaf{0:[7,8]}]}]}",
                    "7,8,7,8,7,8"},
        ReplaceCase{"FourLevels",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.R({r.T({r.M({r.L({1})})}), r.T({r.M({r.L({2})}), r.M({r.L({3})})})});
                    },
                    kDeepView, 1,
                    "Root{0:[Top{0:[Mid{0:[Leaf{0:[7,8]}]}]},Top{0:[Mid{0:[Leaf{0:[7,8]}]},Mid{0:[Leaf{0:[7,8]}]}]}]}",
                    "7,8,7,8,7,8"},
        ReplaceCase{"ThreeLevelsEndingInAViewWithItsOwnPath",
                    [](CcUpdateTest &f) {
                        auto &r = static_cast<Rc &>(f);
                        return r.R({r.T({}, {}, {r.M({r.L({1}), r.L({2})})})});
                    },
                    kDeepView, 2, "Root{0:[Top{3:[view2000Mid{0:[Leaf{0:[7,8]},Leaf{0:[7,8]}]}]}]}", "7,8,7,8"}),
    [](const ::testing::TestParamInfo<ReplaceCase> &param) { return std::string(param.param.Name); });

TEST_F(CcUpdateTest, ReplaceIntoAnotherFormatOrWithoutAPathIsRefused)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = Mid({Leaf({1})});
    IContextInterface *view = View(mid, kMidView);
    const std::vector<CC_ELEMENT> elements = Numbers({7});
    IPopulateCollection *other = New(kOther);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 4, 1, elements.data(), other), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Current format: 200 does not match Populate's format: 400"));
    other->Release();

    // A leaf that cannot take the elements ends the walk with its status.
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, mid, &target), STATUS_SUCCESS);
    const CC_ELEMENT wrong = CcMakeElement(CcElementUInt64, 1);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 4, 1, &wrong, target), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Unable to append element:2000, label:0, format:100"));
    target->Release();
    view->Release();
    mid->Release();
}

// ---- Update stack lists -------------------------------------------------------------

class CcUpdateListTest : public CcUpdateTest {
protected:
    // Walks the list, writing the elements under each leaf's last label.
    NTSTATUS RunList(CcUpdateStackList &list, IContextInterface *view, USHORT label, IPopulateCollection *target,
                     const std::vector<CC_ELEMENT> &elements, std::vector<std::string> *leaves)
    {
        CC_PATH_NODE leaf{};
        IPopulateCollection *copy = nullptr;
        USHORT last = 0;
        NTSTATUS status = list.Begin(m_Context, view, label, target, &leaf, &copy, &last);
        while (status == STATUS_SUCCESS) {
            EXPECT_TRUE(leaf.IsCollection) << "the list hands out collection leaves only";
            leaves->push_back(Dump(leaf.Collection) + "@" + std::to_string(last));
            for (const CC_ELEMENT &element : elements) {
                EXPECT_EQ(copy->AppendElement(last, &element), STATUS_SUCCESS);
            }
            status = list.NextLeaf(&leaf, &copy, &last);
        }
        EXPECT_EQ(list.EntriesInUse(), 0u);
        return status;
    }
};

TEST_F(CcUpdateListTest, ViewLeavesAreExpandedThroughTheirOwnFulfilment)
{
    IContextCollection *mid = Mid({Leaf({1})}, {}, {Leaf({4}), Leaf({5, 6})});
    IContextInterface *view = View(mid, kMidView);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, mid, &target), STATUS_SUCCESS);
    CcUpdateStackList list;
    std::vector<std::string> leaves;
    EXPECT_EQ(RunList(list, view, 7, target, Numbers({7, 8}), &leaves), STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(leaves), "Leaf{0:[4]}@0,Leaf{0:[5,6]}@0");
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), "Mid{0:[Leaf{0:[1]}] 2:[view1000Leaf{0:[7,8]},view1000Leaf{0:[7,8]}]}");
    result->Release();
    list.Free();
    view->Release();
    mid->Release();
}

// A view leaf whose expansion reaches nothing hands the walk back to the
// entry below, which goes on with its next leaf.
TEST_F(CcUpdateListTest, ExpansionThatReachesNothingDoesNotEndTheWalk)
{
    IContextCollection *top = Top({}, {}, {Mid({}), Mid({Leaf({1})}), Mid({}), Mid({Leaf({2}), Leaf({3})})});
    IContextInterface *view = View(top, kTopView);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, top, &target), STATUS_SUCCESS);
    CcUpdateStackList list;
    std::vector<std::string> leaves;
    EXPECT_EQ(RunList(list, view, 2, target, Numbers({7}), &leaves), STATUS_NO_MORE_FILES);
    EXPECT_EQ(Join(leaves), "Leaf{0:[1]}@0,Leaf{0:[2]}@0,Leaf{0:[3]}@0");
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), "Top{3:[view2000Mid{},view2000Mid{0:[Leaf{0:[7]}]},view2000Mid{},"
                            "view2000Mid{0:[Leaf{0:[7]},Leaf{0:[7]}]}]}");
    result->Release();
    list.Free();
    view->Release();
    top->Release();
}

TEST_F(CcUpdateListTest, NoLeafAtAllAndRefusals)
{
    qv::testing::TraceCapture trace;
    IContextCollection *top = Top({}, {9});
    IContextInterface *view = View(top, kTopView);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, top, &target), STATUS_SUCCESS);
    CcUpdateStackList list;
    std::vector<std::string> leaves;
    EXPECT_EQ(RunList(list, view, 2, target, Numbers({7}), &leaves), STATUS_NO_MORE_FILES);
    EXPECT_TRUE(leaves.empty());
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), "Top{1:[9]}");
    result->Release();

    CC_PATH_NODE leaf{};
    IPopulateCollection *copy = nullptr;
    USHORT last = 0;
    IPopulateCollection *other = New(kOther);
    EXPECT_EQ(list.Begin(m_Context, view, 2, other, &leaf, &copy, &last), STATUS_INVALID_PARAMETER);
    other->Release();
    IPopulateCollection *again = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, top, &again), STATUS_SUCCESS);
    // A one-label fulfilment hands out the target's own root.
    ASSERT_EQ(list.Begin(m_Context, view, 1, again, &leaf, &copy, &last), STATUS_SUCCESS);
    EXPECT_EQ(leaf.Collection, top);
    EXPECT_EQ(copy, again);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(list.NextLeaf(&leaf, &copy, &last), STATUS_NO_MORE_FILES);
    EXPECT_EQ(list.Begin(m_Context, view, 9, again, &leaf, &copy, &last), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Unable to get fulfillment path for interface: 3000, label:9,format: 300"));
    again->Release();
    list.Free();
    view->Release();
    top->Release();
}

} // namespace
