#include "core/collections/cc_elements.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/collections/tests/cc_test_support.h"
#include "core/tag_collection.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_test::Items;

// ---- Element values ------------------------------------------------------------

TEST(CcElementTest, MakeElementKeepsOnlyTheKindsWidth)
{
    EXPECT_EQ(CcMakeElement(CcElementUInt8, 0x1234).Value, 0x34u);
    EXPECT_EQ(CcMakeElement(CcElementInt16, 0xFFFF1234).Value, 0x1234u);
    EXPECT_EQ(CcMakeElement(CcElementUInt32, 0x1122334455667788ull).Value, 0x55667788u);
    EXPECT_EQ(CcMakeElement(CcElementInt64, 0x1122334455667788ull).Value, 0x1122334455667788ull);
    EXPECT_EQ(CcMakeElement(CcElementEmpty, 7).Value, 0u);
}

TEST(CcElementTest, TypeNames)
{
    EXPECT_STREQ(CcElementTypeName(CcElementEmpty), "CC_ELEMENT<CcElementMonostate>");
    EXPECT_STREQ(CcElementTypeName(CcElementInt32), "CC_ELEMENT<int32_t>");
    EXPECT_STREQ(CcElementTypeName(CcElementTagCollection), "CC_ELEMENT<Tags::ITagCollection*>");
    EXPECT_STREQ(CcElementTypeName(CcElementInterface), "CC_ELEMENT<IContextInterface*>");
    EXPECT_STREQ(CcElementTypeName(14), "Unknown");
    EXPECT_STREQ(CcElementTypeName(255), "Unknown");
}

TEST(CcElementTest, ReferenceOperationsCountTheValue)
{
    UNICODE_STRING text{4, 4, const_cast<WCHAR *>(u"ab")};
    ReferencedUnicodeString *string = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&text, PagedPool, 2, &string), STATUS_SUCCESS);
    const CC_ELEMENT element = CcMakePointerElement(CcElementUnicodeString, string);
    EXPECT_TRUE(IsReferenceElement(&element));
    AddRefCcElementValue(&element);
    EXPECT_EQ(cc_test::RefCount(string), 2u);
    ReleaseCcElementValue(&element);
    ReleaseCcElementValue(&element); // the last reference frees the block

    // Null pointers and plain kinds are left alone.
    const CC_ELEMENT null = CcMakePointerElement(CcElementCollection, nullptr);
    AddRefCcElementValue(&null);
    ReleaseCcElementValue(&null);
    const CC_ELEMENT number = CcMakeElement(CcElementUInt64, 0x1234);
    EXPECT_FALSE(IsReferenceElement(&number));
    ReleaseCcElementValue(&number);
}

// ---- Win type and element kind matrix ---------------------------------------------

// The kinds each win type accepts, as the model lists them; 0 for none.
struct WinTypeKinds {
    USHORT WinType;
    std::vector<UCHAR> Kinds;
    NTSTATUS Refusal; // for every other kind
};

void PrintTo(const WinTypeKinds &c, std::ostream *os)
{
    *os << "win type " << c.WinType;
}

class CcWinTypeMatrixTest : public ::testing::TestWithParam<WinTypeKinds> {};

TEST_P(CcWinTypeMatrixTest, AcceptsExactlyItsKinds)
{
    const WinTypeKinds &c = GetParam();
    int dummy = 0;
    for (UCHAR kind = 0; kind < CcElementKindCount; ++kind) {
        const CC_ELEMENT element = IsReferenceElementKind(kind) ? CcMakePointerElement(kind, &dummy)
                                                                : CcMakeElement(kind, 1);
        bool accepted = false;
        for (const UCHAR k : c.Kinds) {
            accepted = accepted || k == kind;
        }
        EXPECT_EQ(CcCheckElementForWinType(c.WinType, &element), accepted ? STATUS_SUCCESS : c.Refusal)
            << "kind " << int{kind};
        if (accepted && IsReferenceElementKind(kind) && c.WinType != eWTCONTEXT_COLLECTION) {
            const CC_ELEMENT null = CcMakePointerElement(kind, nullptr);
            EXPECT_EQ(CcCheckElementForWinType(c.WinType, &null), STATUS_CC_ELEMENT_TYPE_MISMATCH)
                << "null of kind " << int{kind};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllWinTypes, CcWinTypeMatrixTest,
    ::testing::Values(WinTypeKinds{0, {}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{1, {5}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{2, {1}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{3, {}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{4, {12, 13}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{5, {5}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{6, {7}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{7, {8}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{8, {8}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{9, {5}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{10, {7}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{11, {9}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{12, {}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{13, {11}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{14, {1}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{15, {5}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{16, {7}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{17, {10}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{18, {3}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{19, {}, STATUS_NOT_SUPPORTED}, WinTypeKinds{20, {9}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{21, {2}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{22, {4}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{23, {6}, STATUS_CC_ELEMENT_TYPE_MISMATCH}, WinTypeKinds{24, {}, STATUS_CC_ELEMENT_TYPE_MISMATCH},
                      WinTypeKinds{0xFFFF, {}, STATUS_CC_ELEMENT_TYPE_MISMATCH}),
    [](const ::testing::TestParamInfo<WinTypeKinds> &param) { return "WinType" + std::to_string(param.param.WinType); });

// ---- Label element buffer: growth -------------------------------------------------

struct Growth {
    ULONG Elements;
    ULONG Slots;
    ULONG BitmapBits;
};

void PrintTo(const Growth &c, std::ostream *os)
{
    *os << c.Elements << " elements";
}

class CcElementBufferGrowthTest : public ::testing::TestWithParam<Growth> {};

// Blocks of eight positions; the slot array goes 1, 4, 8, 12, ... and the
// bitmap grows by 64 bits once it no longer covers the slots.
TEST_P(CcElementBufferGrowthTest, SlotsBlocksAndBitmap)
{
    const Growth &c = GetParam();
    qv::testing::PoolCounters counters;
    {
        CC_LABEL_ELEMENT_BUFFER buffer;
        InitializeElementBuffer(&buffer, FALSE, 0);
        for (ULONG i = 0; i < c.Elements; ++i) {
            const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 1000 + i);
            ASSERT_EQ(AddElement(&buffer, &element), STATUS_SUCCESS) << i;
        }
        EXPECT_EQ(GetElementCount(&buffer), c.Elements);
        EXPECT_EQ(buffer.SlotCount, c.Slots);
        EXPECT_EQ(buffer.BitmapCapacity, c.BitmapBits);
        EXPECT_EQ(counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), LONG64{(c.Elements + 7) / 8});
        EXPECT_EQ(counters.Objects(QV_TAG_CC_POINTER_SLOTS), c.Slots > 1 ? 1 : 0);
        EXPECT_EQ(counters.Objects(QV_TAG_CC_BITMAP), c.BitmapBits > 64 ? 1 : 0);
        for (ULONG i = 0; i < c.Elements; ++i) {
            CC_ELEMENT element{};
            ASSERT_EQ(GetElement(&buffer, i, &element), STATUS_SUCCESS) << i;
            EXPECT_EQ(element.Kind, CcElementUInt32);
            EXPECT_EQ(element.UInt32, 1000 + i);
        }
        FreeElementBuffer(&buffer);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_CC_POINTER_SLOTS), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_CC_BITMAP), 0);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, CcElementBufferGrowthTest,
                         ::testing::Values(Growth{1, 1, 64}, Growth{8, 1, 64}, Growth{9, 4, 64}, Growth{32, 4, 64},
                                           Growth{33, 8, 64}, Growth{64, 8, 64}, Growth{65, 12, 128},
                                           Growth{129, 20, 192}, Growth{1000, 128, 1024}),
                         [](const ::testing::TestParamInfo<Growth> &param) {
                             return "Elements" + std::to_string(param.param.Elements);
                         });

TEST(CcElementBufferTest, SingleBufferHoldsOneElementInline)
{
    qv::testing::PoolCounters counters;
    qv::testing::TraceCapture trace;
    CC_LABEL_ELEMENT_BUFFER buffer;
    InitializeElementBuffer(&buffer, TRUE, 1);
    const CC_ELEMENT first = CcMakeElement(CcElementUInt16, 7);
    const CC_ELEMENT second = CcMakeElement(CcElementUInt16, 8);
    EXPECT_EQ(AddElement(&buffer, &first), STATUS_SUCCESS);
    EXPECT_EQ(AddElement(&buffer, &second), STATUS_CC_LABEL_NOT_POPULATED);
    EXPECT_TRUE(trace.Contains("Cardinality violation."));
    CC_ELEMENT found{};
    ASSERT_EQ(GetElement(&buffer, 0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found.Kind, CcElementUInt16);
    EXPECT_EQ(found.UInt16, 7);
    EXPECT_EQ(GetElementCount(&buffer), 1u);
    EXPECT_EQ(GetLabelAttribute(&buffer), 1);
    for (const ULONG tag : {QV_TAG_CC_ELEMENT_BLOCK, QV_TAG_CC_POINTER_SLOTS, QV_TAG_CC_BITMAP}) {
        EXPECT_EQ(counters.MaxObjects(tag), 0) << tag;
    }
    RemoveAllElements(&buffer);
    EXPECT_EQ(GetElementCount(&buffer), 0u);
    EXPECT_EQ(AddElement(&buffer, &second), STATUS_SUCCESS);
    FreeElementBuffer(&buffer);
}

TEST(CcElementBufferTest, RemovedPositionsAreNotReused)
{
    CC_LABEL_ELEMENT_BUFFER buffer;
    InitializeElementBuffer(&buffer, FALSE, 0);
    for (ULONG64 v : {10, 11, 12}) {
        const CC_ELEMENT element = CcMakeElement(CcElementUInt64, v);
        ASSERT_EQ(AddElement(&buffer, &element), STATUS_SUCCESS);
    }
    // Drop element 1 the way a removal does: clear its position's bit and
    // count one element less.
    CC_ELEMENT found{};
    ULONG position = 0;
    ASSERT_EQ(FindElement(&buffer, 1, &found, &position), STATUS_SUCCESS);
    EXPECT_EQ(position, 1u);
    RtlClearBit(&buffer.Bitmap, position);
    --buffer.Count;
    EXPECT_EQ(GetElementCount(&buffer), 2u);

    ASSERT_EQ(FindElement(&buffer, 1, &found, &position), STATUS_SUCCESS);
    EXPECT_EQ(found.UInt64, 12u);
    EXPECT_EQ(position, 2u);
    const CC_ELEMENT fourth = CcMakeElement(CcElementUInt64, 13);
    ASSERT_EQ(AddElement(&buffer, &fourth), STATUS_SUCCESS);
    EXPECT_TRUE(IsElementPositionLive(&buffer, 3));
    EXPECT_FALSE(IsElementPositionLive(&buffer, 1));
    ASSERT_EQ(FindElement(&buffer, 2, &found, &position), STATUS_SUCCESS);
    EXPECT_EQ(found.UInt64, 13u);
    EXPECT_EQ(position, 3u);
    FreeElementBuffer(&buffer);
}

TEST(CcElementBufferTest, EmptiedBufferStartsAgainAtPositionZero)
{
    CC_LABEL_ELEMENT_BUFFER buffer;
    InitializeElementBuffer(&buffer, FALSE, 0);
    for (ULONG i = 0; i < 5; ++i) {
        const CC_ELEMENT element = CcMakeElement(CcElementInt8, i);
        ASSERT_EQ(AddElement(&buffer, &element), STATUS_SUCCESS);
    }
    RemoveAllElements(&buffer);
    EXPECT_EQ(GetElementCount(&buffer), 0u);
    const CC_ELEMENT next = CcMakeElement(CcElementInt8, 9);
    ASSERT_EQ(AddElement(&buffer, &next), STATUS_SUCCESS);
    EXPECT_TRUE(IsElementPositionLive(&buffer, 0));
    EXPECT_EQ(GetElementCount(&buffer), 1u);
    FreeElementBuffer(&buffer);
}

TEST(CcElementBufferTest, IndexAtTheCountIsNotFoundWithoutATrace)
{
    qv::testing::TraceCapture trace;
    CC_LABEL_ELEMENT_BUFFER buffer;
    InitializeElementBuffer(&buffer, FALSE, 0);
    const CC_ELEMENT element = CcMakeElement(CcElementUInt8, 1);
    ASSERT_EQ(AddElement(&buffer, &element), STATUS_SUCCESS);
    CC_ELEMENT found{};
    ULONG position = 0;
    EXPECT_EQ(FindElement(&buffer, 1, &found, &position), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_EQ(GetElement(&buffer, 1, &found), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_EQ(GetElement(&buffer, 0xFFFFFFFF, &found), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_FALSE(trace.Contains("FindElement failed"));
    FreeElementBuffer(&buffer);
}

// ---- Default values -------------------------------------------------------------

struct DefaultCase {
    const char *Name;
    USHORT WinType;
    std::vector<UCHAR> Item;
    NTSTATUS Expected;
    UCHAR Kind;
    ULONG64 Value;
    const char *Message; // traced on failure
};

void PrintTo(const DefaultCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcDefaultValueTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(CcDefaultValueTest, ConvertsByWinType)
{
    const DefaultCase &c = GetParam();
    qv::testing::TraceCapture trace;
    std::vector<UCHAR> item = c.Item;
    item.resize(16, 0xEE); // bytes after the item must not be read into the value
    CC_ELEMENT element{};
    ULONG size = 0;
    EXPECT_EQ(ConvertDefaultValueToCcElement(c.WinType, item.data(), &element, &size), c.Expected);
    if (NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(element.Kind, c.Kind);
        EXPECT_EQ(element.Value, c.Value);
        EXPECT_EQ(size, c.Item.size());
    } else {
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    WinTypes, CcDefaultValueTest,
    ::testing::Values(
        DefaultCase{"u32", 1, Items<ULONG>({0xA1B2C3D4}), STATUS_SUCCESS, CcElementUInt32, 0xA1B2C3D4, ""},
        DefaultCase{"u32_15", 15, Items<ULONG>({5}), STATUS_SUCCESS, CcElementUInt32, 5, ""},
        DefaultCase{"u8", 2, Items<UCHAR>({0xAB}), STATUS_SUCCESS, CcElementUInt8, 0xAB, ""},
        DefaultCase{"i8", 21, Items<CHAR>({-1}), STATUS_SUCCESS, CcElementInt8, 0xFF, ""},
        DefaultCase{"u16", 18, Items<USHORT>({0xBEEF}), STATUS_SUCCESS, CcElementUInt16, 0xBEEF, ""},
        DefaultCase{"i16", 22, Items<SHORT>({-2}), STATUS_SUCCESS, CcElementInt16, 0xFFFE, ""},
        DefaultCase{"i32", 23, Items<LONG>({-3}), STATUS_SUCCESS, CcElementInt32, 0xFFFFFFFD, ""},
        DefaultCase{"u64", 16, Items<ULONG64>({0x0102030405060708}), STATUS_SUCCESS, CcElementUInt64,
                    0x0102030405060708, ""},
        DefaultCase{"i64", 7, Items<LONG64>({-4}), STATUS_SUCCESS, CcElementInt64, 0xFFFFFFFFFFFFFFFC, ""},
        DefaultCase{"floating", 19, Items<ULONG>({0}), STATUS_NOT_SUPPORTED, 0, 0,
                    "The kernel-safe CC library does not support floating point"},
        DefaultCase{"none0", 0, {}, STATUS_INVALID_PARAMETER, 0, 0, "Unsupported default fulfillment for WinType: 0"},
        DefaultCase{"collection4", 4, {}, STATUS_INVALID_PARAMETER, 0, 0,
                    "Unsupported default fulfillment for WinType: 4"},
        DefaultCase{"u64_6", 6, Items<ULONG64>({1}), STATUS_INVALID_PARAMETER, 0, 0,
                    "Unsupported default fulfillment for WinType: 6"},
        DefaultCase{"u64_10", 10, Items<ULONG64>({1}), STATUS_INVALID_PARAMETER, 0, 0,
                    "Unsupported default fulfillment for WinType: 10"},
        DefaultCase{"buffer20", 20, {}, STATUS_INVALID_PARAMETER, 0, 0,
                    "Unsupported default fulfillment for WinType: 20"},
        DefaultCase{"unknown24", 24, {}, STATUS_INVALID_PARAMETER, 0, 0,
                    "Unsupported default fulfillment for WinType: 24"}),
    [](const ::testing::TestParamInfo<DefaultCase> &param) { return std::string(param.param.Name); });

// Packs a {u16 length, pointer} or {u32 size, pointer} item.
template <typename Length>
std::vector<UCHAR> PointerItem(Length length, const void *data)
{
    std::vector<UCHAR> item(sizeof(Length) + sizeof(void *));
    memcpy(item.data(), &length, sizeof(length));
    memcpy(item.data() + sizeof(length), &data, sizeof(data));
    return item;
}

TEST(CcDefaultValueTest, BuffersAndStringsAreCopiedIntoReferencedBlocks)
{
    qv::testing::PoolCounters counters;
    const UCHAR bytes[3] = {1, 2, 3};
    std::vector<UCHAR> item = PointerItem<ULONG>(3, bytes);
    CC_ELEMENT element{};
    ULONG size = 0;
    ASSERT_EQ(ConvertDefaultValueToCcElement(eWTBINARY, item.data(), &element, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(element.Kind, CcElementSizedBuffer);
    EXPECT_EQ(element.Buffer->m_Buffer.Size, 3u);
    EXPECT_NE(element.Buffer->m_Buffer.Data, bytes);
    EXPECT_EQ(memcmp(element.Buffer->m_Buffer.Data, bytes, 3), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_CC_DEFAULT_VALUE), 1);
    ReleaseCcElementValue(&element);

    const char16_t text[] = u"abc";
    item = PointerItem<USHORT>(6, text);
    ASSERT_EQ(ConvertDefaultValueToCcElement(eWTUNICODE_STRING, item.data(), &element, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(element.Kind, CcElementUnicodeString);
    EXPECT_EQ(element.String->m_String.Length, 6);
    EXPECT_EQ(memcmp(element.String->m_String.Buffer, text, 6), 0);
    ReleaseCcElementValue(&element);
    EXPECT_EQ(counters.Objects(QV_TAG_CC_DEFAULT_VALUE), 0);
}

TEST(CcDefaultValueTest, TagDefaultsBecomeATagCollection)
{
    qv::testing::PoolCounters counters;
    const LONG64 objects = counters.Objects(QV_TAG_OBJECT);
    const ULONG64 system = 5;
    const ULONG64 group = MakeTag(0x1800, 0x21);
    const TypedValue tags[] = {{3, 8, &group}, {3, 8, &system}};
    std::vector<UCHAR> item = PointerItem<USHORT>(2, tags);
    CC_ELEMENT element{};
    ULONG size = 0;
    ASSERT_EQ(ConvertDefaultValueToCcElement(eWTTAG_COLLECTION, item.data(), &element, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(element.Kind, CcElementTagCollection);
    ULONG count = 0;
    ASSERT_EQ(element.Tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(element.Tags->ContainsTag(&group));
    EXPECT_TRUE(element.Tags->ContainsTag(&system));
    ReleaseCcElementValue(&element);
    EXPECT_EQ(counters.Objects(QV_TAG_OBJECT), objects);

    // An entry that is not a tag fails the conversion and leaves nothing.
    const ULONG notATag = 1;
    const TypedValue bad[] = {{3, 8, &group}, {2, 4, &notATag}};
    item = PointerItem<USHORT>(2, bad);
    element = CC_ELEMENT{};
    EXPECT_EQ(ConvertDefaultValueToCcElement(eWTTAG_COLLECTION, item.data(), &element, &size),
              STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(element.Kind, CcElementEmpty);
    EXPECT_EQ(counters.Objects(QV_TAG_OBJECT), objects);
}

// ---- Fulfilment records ----------------------------------------------------------

TEST(CcFulfillmentTest, PathsAndDefaultsAreCopied)
{
    qv::testing::PoolCounters counters;
    const char16_t first[] = u"one";
    const char16_t second[] = u"two";
    std::vector<UCHAR> defaults = PointerItem<USHORT>(6, first);
    const std::vector<UCHAR> more = PointerItem<USHORT>(6, second);
    defaults.insert(defaults.end(), more.begin(), more.end());
    const USHORT path[] = {3, 1};
    const CcInterfaceLabelConfig labels[] = {cc_test::InterfaceLabel(eWTUNICODE_STRING),
                                             cc_test::InterfaceLabel(5)};
    const CcLabelFulfillmentConfig sources[] = {{0, nullptr, 2, defaults.data()}, {2, path, 0, nullptr}};
    const CcFormatFulfillmentConfig config{0x77, {}, sources};

    CcFulfillment *fulfillment = nullptr;
    ASSERT_EQ(CreateCcFulfillment(&config, labels, 2, &fulfillment), STATUS_SUCCESS);
    EXPECT_EQ(fulfillment->FormatId, 0x77u);
    ASSERT_EQ(fulfillment->LabelCount, 2);
    const CcLabelFulfillment &text = fulfillment->Labels[0];
    EXPECT_EQ(text.PathLength, 0);
    EXPECT_EQ(text.Path, nullptr);
    ASSERT_EQ(text.DefaultCount, 2);
    EXPECT_EQ(text.DefaultWinType, eWTUNICODE_STRING);
    ASSERT_EQ(text.Defaults[0].Kind, CcElementUnicodeString);
    ASSERT_EQ(text.Defaults[1].Kind, CcElementUnicodeString);
    EXPECT_NE(text.Defaults[0].String, text.Defaults[1].String);
    EXPECT_EQ(memcmp(text.Defaults[1].String->m_String.Buffer, second, 6), 0);
    EXPECT_EQ(cc_test::RefCount(text.Defaults[0].String), 1u);
    const CcLabelFulfillment &number = fulfillment->Labels[1];
    ASSERT_EQ(number.PathLength, 2);
    EXPECT_NE(number.Path, path);
    EXPECT_EQ(number.Path[0], 3);
    EXPECT_EQ(number.Path[1], 1);
    EXPECT_EQ(number.Defaults, nullptr);
    DestroyCcFulfillment(fulfillment);
    cc_test::ExpectBaseline(counters);
}

struct BadFulfillment {
    const char *Name;
    USHORT InterfaceLabelKind;
    USHORT WinType;
    NTSTATUS Expected;
    const char *Message;
};

void PrintTo(const BadFulfillment &c, std::ostream *os)
{
    *os << c.Name;
}

class CcBadFulfillmentTest : public ::testing::TestWithParam<BadFulfillment> {};

// A default that cannot be converted fails the whole fulfilment and leaves
// nothing behind.
TEST_P(CcBadFulfillmentTest, RefusedDefaultFailsTheFulfilment)
{
    const BadFulfillment &c = GetParam();
    qv::testing::PoolCounters counters;
    qv::testing::TraceCapture trace;
    const char16_t text[] = u"ok";
    const std::vector<UCHAR> good = PointerItem<USHORT>(4, text);
    std::vector<UCHAR> bad(16, 0);
    const CcInterfaceLabelConfig labels[] = {cc_test::InterfaceLabel(eWTUNICODE_STRING),
                                             cc_test::InterfaceLabel(c.WinType, c.InterfaceLabelKind, 5)};
    const USHORT path[] = {0};
    const CcLabelFulfillmentConfig sources[] = {{1, path, 1, good.data()}, {0, nullptr, 1, bad.data()}};
    const CcFormatFulfillmentConfig config{0x78, {}, sources};
    CcFulfillment *fulfillment = reinterpret_cast<CcFulfillment *>(1);
    EXPECT_EQ(CreateCcFulfillment(&config, labels, 2, &fulfillment), c.Expected);
    EXPECT_EQ(fulfillment, nullptr);
    EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
    EXPECT_TRUE(trace.Contains("CC fulfillment Initialize failed:"));
    cc_test::ExpectBaseline(counters);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CcBadFulfillmentTest,
    ::testing::Values(BadFulfillment{"DefaultForInterfaceLabel", CcInterfaceLabelInterface, 5,
                                     STATUS_CC_INVALID_LABEL_TYPE, "Default fulfillment value specified for label type: 2"},
                      BadFulfillment{"WinType6", CcInterfaceLabelValue, 6, STATUS_INVALID_PARAMETER,
                                     "Unsupported default fulfillment for WinType: 6"},
                      BadFulfillment{"WinType20", CcInterfaceLabelValue, 20, STATUS_INVALID_PARAMETER,
                                     "Unsupported default fulfillment for WinType: 20"},
                      BadFulfillment{"FloatingPoint", CcInterfaceLabelValue, 19, STATUS_NOT_SUPPORTED,
                                     "does not support floating point"}),
    [](const ::testing::TestParamInfo<BadFulfillment> &param) { return std::string(param.param.Name); });

TEST(CcFulfillmentTest, CountsWithoutArraysAreRefused)
{
    qv::testing::PoolCounters counters;
    const CcInterfaceLabelConfig labels[] = {cc_test::InterfaceLabel(5)};
    const CcLabelFulfillmentConfig noPath[] = {{2, nullptr, 0, nullptr}};
    const CcLabelFulfillmentConfig noDefaults[] = {{0, nullptr, 3, nullptr}};
    CcFulfillment *fulfillment = nullptr;
    CcFormatFulfillmentConfig config{0x79, {}, noPath};
    EXPECT_EQ(CreateCcFulfillment(&config, labels, 1, &fulfillment), STATUS_BAD_CONFIGURATION);
    config.Labels = noDefaults;
    EXPECT_EQ(CreateCcFulfillment(&config, labels, 1, &fulfillment), STATUS_BAD_CONFIGURATION);
    config.Labels = nullptr;
    EXPECT_EQ(CreateCcFulfillment(&config, labels, 1, &fulfillment), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(fulfillment, nullptr);
    cc_test::ExpectBaseline(counters);
}

} // namespace
