#include "core/collections/cc_interface_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/tests/cc_path_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_test::FactoryConfig;
using cc_test::InterfaceLabel;
using cc_test::LabelSource;
using cc_path::Hex;
using cc_path::Join;
using cc_path::kAnyView;
using cc_path::kLeaf;
using cc_path::kLeafView;
using cc_path::kMid;
using cc_path::kMidView;
using cc_path::kOther;

class CcViewTest : public cc_path::PathTest {
protected:
    // Mid{0:[Leaf{0:[1,2]},Leaf{0:[3]}] 1:[10,11] 2:[view1000 Leaf{0:[4]}]}
    IContextCollection *FullMid() { return Mid({Leaf({1, 2}), Leaf({3})}, {10, 11}, {Leaf({4})}); }
    IContextCollection *EmptyMid() { return Mid({}); }
};

// ---- Reading through fulfilment paths of length 0, 1 and 2 -----------------------

struct ReadCase {
    const char *Name;
    USHORT Label;       // of MidView
    bool Full;          // FullMid, else EmptyMid
    ULONG UseDefaults;
    NTSTATUS CountStatus;
    ULONG Count;
    const char *Elements;
    NTSTATUS PastEnd;   // reading element Count
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcViewReadTest : public CcViewTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CcViewReadTest, CountAndElements)
{
    const ReadCase &c = GetParam();
    IContextCollection *mid = c.Full ? FullMid() : EmptyMid();
    IContextInterface *view = View(mid, kMidView);
    ASSERT_NE(view, nullptr);
    const ViewRead read = ReadView(view, c.Label, c.UseDefaults);
    EXPECT_EQ(Hex(read.CountStatus), Hex(c.CountStatus));
    EXPECT_EQ(read.Count, c.Count);
    EXPECT_EQ(Join(read.Elements), c.Elements);
    EXPECT_EQ(Hex(read.PastEnd), Hex(c.PastEnd));

    // GetElement and GetElementCount are the forms with defaults.
    if (c.UseDefaults == 1) {
        ULONG count = 0;
        EXPECT_EQ(view->GetElementCount(m_Context, c.Label, &count), c.CountStatus);
        EXPECT_EQ(count, c.Count);
        CC_ELEMENT element{};
        EXPECT_EQ(Hex(view->GetElement(m_Context, c.Label, c.Count, &element)), Hex(c.PastEnd));
    }
    view->Release();
    mid->Release();
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kNotFound = STATUS_CC_ELEMENT_NOT_FOUND;
constexpr NTSTATUS kNoPath = STATUS_CC_INTERFACE_NOT_FULFILLED;
constexpr NTSTATUS kBadLabel = STATUS_CC_INVALID_LABEL_INDEX;

INSTANTIATE_TEST_SUITE_P(
    Paths, CcViewReadTest,
    ::testing::Values(
        // length 0
        ReadCase{"NoPathNoDefaults", 0, true, 0, kOk, 0, "", kNoPath},
        ReadCase{"NoPathNoDefaultsAsked", 0, true, 1, kOk, 0, "", kNotFound},
        ReadCase{"NoPathTwoDefaultsNotAsked", 1, true, 0, kOk, 0, "", kNoPath},
        ReadCase{"NoPathTwoDefaults", 1, true, 1, kOk, 2, "7,8", kNotFound},
        ReadCase{"UseDefaultsCountsOnlyWhenOne", 1, true, 2, kOk, 0, "", kNoPath},
        // length 1
        ReadCase{"DirectPath", 2, true, 0, kOk, 2, "10,11", kNotFound},
        ReadCase{"DirectPathEmpty", 2, false, 1, kOk, 0, "", kNotFound},
        ReadCase{"DirectPathElementsBeatDefaults", 3, true, 1, kOk, 2, "10,11", kNotFound},
        ReadCase{"DirectPathEmptyDefaultNotAsked", 3, false, 0, kOk, 0, "", kNotFound},
        ReadCase{"DirectPathEmptyDefault", 3, false, 1, kOk, 1, "9", kNotFound},
        ReadCase{"InterfaceLabelGivesTheCollections", 6, true, 0, kOk, 2, "Leaf{0:[1,2]},Leaf{0:[3]}", kNotFound},
        // length 2
        ReadCase{"TwoLabelsEveryBranch", 4, true, 0, kOk, 3, "1,2,3", kNotFound},
        ReadCase{"TwoLabelsEmpty", 4, false, 1, kOk, 0, "", kNotFound},
        ReadCase{"TwoLabelsElementsBeatDefaults", 5, true, 1, kOk, 3, "1,2,3", kNotFound},
        ReadCase{"TwoLabelsEmptyDefault", 5, false, 1, kOk, 1, "5", kNotFound},
        ReadCase{"TwoLabelsEmptyDefaultNotAsked", 5, false, 0, kOk, 0, "", kNotFound},
        ReadCase{"TwoLabelsThroughViews", 7, true, 0, kOk, 1, "4", kNotFound},
        ReadCase{"PlainFirstLabelFails", 8, true, 0, kBadLabel, 0, "", kBadLabel},
        // The count falls back to the default; so does the element it counts.
        ReadCase{"PlainFirstLabelWithDefault", 8, true, 1, kOk, 1, "3", kNotFound},
        // no such label
        ReadCase{"LabelBeyondTheInterface", 9, true, 1, kBadLabel, 0, "", kBadLabel}),
    [](const ::testing::TestParamInfo<ReadCase> &param) { return std::string(param.param.Name); });

TEST_F(CcViewTest, PlainFirstLabelIsTraced)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = FullMid();
    IContextInterface *view = View(mid, kMidView);
    ULONG count = 0;
    EXPECT_EQ(view->GetElementCountEx(m_Context, 8, 0, &count), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Invalid interface path:2000, label:8, format:200"));
    EXPECT_EQ(view->GetElementCountEx(m_Context, 9, 0, &count), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Invalid interface label index:2000, label:9"));
    view->Release();
    mid->Release();
}

TEST_F(CcViewTest, DefaultsAreHandedOutWithoutANewReference)
{
    FactoryConfig more;
    const char16_t text[] = u"dflt";
    const CcDefaultUnicodeString item{8, text};
    std::vector<UCHAR> items(sizeof(item));
    memcpy(items.data(), &item, sizeof(item));
    more.Interface(0x5100, {InterfaceLabel(17)}).Fulfillment(0x5100, kOther, {LabelSource{{}, 1, items}});
    ASSERT_EQ(m_Factory->Initialize(more.Get()), STATUS_SUCCESS);
    IPopulateCollection *populate = New(kOther);
    IContextCollection *other = Complete(populate);
    IContextInterface *view = View(other, 0x5100);
    CC_ELEMENT first{};
    CC_ELEMENT second{};
    ASSERT_EQ(view->GetElement(m_Context, 0, 0, &first), STATUS_SUCCESS);
    ASSERT_EQ(view->GetElement(m_Context, 0, 0, &second), STATUS_SUCCESS);
    ASSERT_EQ(first.Kind, CcElementUnicodeString);
    EXPECT_EQ(first.String, second.String);
    EXPECT_EQ(cc_test::RefCount(first.String), 1u); // the fulfilment's own
    EXPECT_EQ(DumpElement(first), "'dflt'");
    view->Release();
    other->Release();
}

// ---- Making views ------------------------------------------------------------

TEST_F(CcViewTest, FormatWithoutFulfilmentGetsNoView)
{
    qv::testing::TraceCapture trace;
    IPopulateCollection *populate = New(kOther);
    IContextCollection *other = Complete(populate);
    IContextInterface *view = reinterpret_cast<IContextInterface *>(0x1);
    EXPECT_EQ(ContextCollectionToInterface(m_Context, other, kMidView, &view), STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_EQ(view, nullptr);
    EXPECT_TRUE(trace.Contains("ContextCollection format:400 does not fulfill interface:2000"));
    EXPECT_TRUE(trace.Contains("Set context collection in interface failed: -535166775")); // 0xE01A00C9
    EXPECT_EQ(ContextCollectionToInterface(m_Context, other, 0x7777, &view), STATUS_CC_INTERFACE_NOT_FOUND);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(other->GetRefCount(), 1u); // the failed views kept nothing
    other->Release();
}

TEST_F(CcViewTest, ViewHoldsItsCollectionAndInterface)
{
    IContextCollection *mid = FullMid();
    IContextInterface *view = View(mid, kMidView);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetRefCount(), 1u);
    EXPECT_EQ(mid->GetRefCount(), 2u);
    EXPECT_EQ(view->GetContextCollection(), mid);
    EXPECT_EQ(view->GetFormat(), mid->GetFormat());
    EXPECT_EQ(view->GetCcInterface()->GetId(), kMidView);
    EXPECT_EQ(view->GetContext(), nullptr);
    const CcLabelFulfillment *record = nullptr;
    ASSERT_EQ(view->GetLabelFulfillment(4, &record), STATUS_SUCCESS);
    ASSERT_EQ(record->PathLength, 2);
    EXPECT_EQ(record->Path[0], 0);
    EXPECT_EQ(record->Path[1], 0);
    EXPECT_EQ(view->GetLabelFulfillment(9, &record), STATUS_CC_INVALID_LABEL_INDEX);
    view->Release();
    EXPECT_EQ(mid->GetRefCount(), 1u);
    mid->Release();
}

TEST_F(CcViewTest, ClassTableMakesAnEmptyViewThatCanBeRepointed)
{
    void *object = nullptr;
    ASSERT_EQ(ComponentContextOps.CreateInstance(m_Context, CLID_CcPopulateInterface, IID_IPopulateInterface, &object),
              STATUS_SUCCESS);
    auto *populate = static_cast<IPopulateInterface *>(object);
    void *other = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(populate->QueryInterface(IID_IContextCollection, &other), STATUS_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    void *asView = nullptr;
    ASSERT_EQ(populate->QueryInterface(IID_IContextInterface, &asView), STATUS_SUCCESS);
    auto *unset = static_cast<IContextInterface *>(asView);
    ULONG count = 0;
    EXPECT_EQ(unset->GetElementCountEx(m_Context, 0, 1, &count), STATUS_UNSUCCESSFUL); // no collection yet
    unset->Release();

    ICcInterface *midView = nullptr;
    ICcInterface *leafView = nullptr;
    ASSERT_EQ(m_Factory->GetInterface(kMidView, &midView), STATUS_SUCCESS);
    ASSERT_EQ(m_Factory->GetInterface(kLeafView, &leafView), STATUS_SUCCESS);
    IContextCollection *mid = FullMid();
    IContextCollection *leaf = Leaf({6, 7});

    IContextInterface *view = reinterpret_cast<IContextInterface *>(0x1);
    EXPECT_EQ(populate->SetContextCollection(midView, leaf, &view), STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(leaf->GetRefCount(), 1u);
    ASSERT_EQ(populate->SetContextCollection(midView, mid, &view), STATUS_SUCCESS);
    EXPECT_EQ(mid->GetRefCount(), 2u);
    EXPECT_EQ(Join(ReadView(view, 2, 0).Elements), "10,11");
    view->Release();

    // Pointed at another interface and collection, the view lets go of the first.
    ASSERT_EQ(populate->SetContextCollection(leafView, leaf, &view), STATUS_SUCCESS);
    EXPECT_EQ(mid->GetRefCount(), 1u);
    EXPECT_EQ(leaf->GetRefCount(), 2u);
    EXPECT_EQ(Join(ReadView(view, 0, 0).Elements), "6,7");
    view->Release();
    populate->Release();
    EXPECT_EQ(leaf->GetRefCount(), 1u);
    leaf->Release();
    mid->Release();
    leafView->Release();
    midView->Release();
}

TEST_F(CcViewTest, AnyFormatInterfaceReadsAsLabelsWithoutSource)
{
    IContextCollection *leaf = Leaf({1});
    IContextInterface *view = View(leaf, kAnyView);
    ASSERT_NE(view, nullptr);
    const ViewRead read = ReadView(view, 0, 1);
    EXPECT_EQ(read.CountStatus, STATUS_SUCCESS);
    EXPECT_EQ(read.Count, 0u);
    EXPECT_EQ(read.PastEnd, STATUS_CC_ELEMENT_NOT_FOUND);
    CC_ELEMENT element{};
    EXPECT_EQ(view->GetElementEx(m_Context, 0, 0, 0, &element), STATUS_CC_INTERFACE_NOT_FULFILLED);
    const CcLabelFulfillment *record = nullptr;
    ASSERT_EQ(view->GetLabelFulfillment(0, &record), STATUS_SUCCESS);
    EXPECT_EQ(record->PathLength, 0);
    EXPECT_EQ(record->DefaultCount, 0);
    IPopulateCollection *target = New(kLeaf);
    const CC_ELEMENT value = CcMakeElement(CcElementUInt32, 5);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 0, 1, &value, target), STATUS_CC_INTERFACE_NOT_FULFILLED);
    target->Release();
    view->Release();
    leaf->Release();
}

// ---- Writing through a direct path ---------------------------------------------

TEST_F(CcViewTest, ReplaceOnDirectPathEmptiesAndRefills)
{
    IContextCollection *mid = FullMid();
    IContextInterface *view = View(mid, kMidView);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, mid, &target), STATUS_SUCCESS);
    const CC_ELEMENT values[] = {CcMakeElement(CcElementUInt32, 20), CcMakeElement(CcElementUInt32, 21),
                                 CcMakeElement(CcElementUInt32, 22)};
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, 2, 3, values, target), STATUS_SUCCESS);
    IContextCollection *replaced = nullptr;
    ASSERT_EQ(target->CollectionCompleted(&replaced), STATUS_SUCCESS);
    EXPECT_EQ(Dump(replaced),
              "Mid{0:[Leaf{0:[1,2]},Leaf{0:[3]}] 1:[20,21,22] 2:[view1000Leaf{0:[4]}]}");
    replaced->Release();
    target->Release();

    // A count of 0 empties the label.
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, mid, &target), STATUS_SUCCESS);
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, 2, 0, nullptr, target), STATUS_SUCCESS);
    ASSERT_EQ(target->CollectionCompleted(&replaced), STATUS_SUCCESS);
    EXPECT_EQ(Dump(replaced), "Mid{0:[Leaf{0:[1,2]},Leaf{0:[3]}] 2:[view1000Leaf{0:[4]}]}");
    replaced->Release();
    target->Release();
    view->Release();
    mid->Release();
}

TEST_F(CcViewTest, ReplaceRefusesWhatItCannotWrite)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = FullMid();
    IContextInterface *view = View(mid, kMidView);
    const CC_ELEMENT value = CcMakeElement(CcElementUInt32, 20);

    // A target of another format stays as it was.
    IPopulateCollection *other = New(kOther);
    U32(other, 0, 99);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 2, 1, &value, other), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Current format: 200 does not match Populate's format: 400"));
    IContextCollection *unchanged = Complete(other);
    EXPECT_EQ(Dump(unchanged), "Other{0:[99]}");
    unchanged->Release();

    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, mid, &target), STATUS_SUCCESS);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 0, 1, &value, target), STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_TRUE(trace.Contains("No fulfillment path for format: 200 to interface: 2000"));
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 8, 1, &value, target), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Invalid interface path:2000, label:8, format:200"));
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 9, 1, &value, target), STATUS_CC_INVALID_LABEL_INDEX);
    // An element of the wrong kind for the label: the label is empty, the
    // collection still writable.
    const CC_ELEMENT wrong = CcMakeElement(CcElementUInt64, 1);
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 2, 1, &wrong, target), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    IContextCollection *after = Complete(target);
    EXPECT_EQ(Dump(after), "Mid{0:[Leaf{0:[1,2]},Leaf{0:[3]}] 2:[view1000Leaf{0:[4]}]}");
    after->Release();
    view->Release();
    mid->Release();
}

TEST_F(CcViewTest, ReplacedStringsAreSharedByReference)
{
    IContextCollection *leaf = Leaf({}, {u"old"});
    IContextInterface *view = View(leaf, kLeafView);
    IContextCollection *source = Leaf({}, {u"new"});
    CC_ELEMENT text{};
    ASSERT_EQ(source->GetElement(1, 0, &text), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(text.String), 1u);
    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, leaf, &target), STATUS_SUCCESS);
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, 1, 1, &text, target), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(text.String), 2u);
    target->Release();
    EXPECT_EQ(cc_test::RefCount(text.String), 1u);
    source->Release();
    view->Release();
    leaf->Release();
}

// One-label paths are label indices in an event format too: the label that is
// read is the label that is rewritten, though the format's RemoveElements
// takes field ids.
TEST_F(CcViewTest, DirectPathInAnEventFormatRewritesTheLabelItReads)
{
    qv::testing::TraceCapture trace;
    const ULONG64 eventFormat = CcEventFormatId(88);
    const CcLabelConfig labels[] = {cc_test::Label(5, CcCardinalityZeroOrMore, 0, 0, 300),
                                    cc_test::Label(5, CcCardinalityZeroOrMore, 0, 0, 301),
                                    cc_test::Label(5, CcCardinalityZeroOrMore, 0, 0, 300)};
    const CcFormatConfig format{eventFormat, 3, labels};
    ASSERT_EQ(m_Factory->AddEventFormat(&format), STATUS_SUCCESS);
    FactoryConfig more;
    more.Interface(0x6000, {InterfaceLabel(5), InterfaceLabel(5)})
        .Fulfillment(0x6000, eventFormat, {LabelSource{{1}}, LabelSource{{2}}});
    ASSERT_EQ(m_Factory->Initialize(more.Get()), STATUS_SUCCESS);

    IPopulateCollection *populate = New(eventFormat);
    U32(populate, 0, 1);
    U32(populate, 1, 2);
    U32(populate, 1, 3);
    U32(populate, 2, 4);
    IContextCollection *event = Complete(populate);
    IContextInterface *view = View(event, 0x6000);
    EXPECT_EQ(Join(ReadView(view, 0, 0).Elements), "2,3");

    IPopulateCollection *target = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, event, &target), STATUS_SUCCESS);
    const CC_ELEMENT value = CcMakeElement(CcElementUInt32, 9);
    ASSERT_EQ(view->ReplaceLabelElements(m_Context, 0, 1, &value, target), STATUS_SUCCESS);
    // Label 2 shares its field id with label 0: it cannot be emptied on its own.
    EXPECT_EQ(view->ReplaceLabelElements(m_Context, 1, 1, &value, target), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Label 2 of event format 8000000000000058 shares its field id with label 0"));
    IContextCollection *result = Complete(target);
    EXPECT_EQ(Dump(result), "F8000000000000058{0:[1] 1:[9] 2:[4]}");
    result->Release();
    view->Release();
    event->Release();
}

// Views over one completed collection are read from several threads at once;
// the longer paths make traversals and views of their own as they go.
TEST_F(CcViewTest, ViewIsReadByManyThreads)
{
    IContextCollection *mid = FullMid();
    IContextInterface *view = View(mid, kMidView);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (Join(ReadView(view, 4, 0).Elements) != "1,2,3" || Join(ReadView(view, 7, 0).Elements) != "4" ||
                    Join(ReadView(view, 1, 1).Elements) != "7,8") {
                    ++wrong;
                }
            }
        });
    }
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    view->Release();
    mid->Release();
}

} // namespace
