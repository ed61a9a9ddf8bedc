// The byte form of context collections: the serializer's bytes for the
// documented shapes, sizes without a buffer against the bytes written, round
// trips of every win type through the decoder, and the decoder's refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_decode.h"
#include "core/collections/cc_serialize.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/tag_collection.h"
#include "core/wire/protobuf.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Bytes = std::vector<UCHAR>;
using cc_test::FactoryConfig;
using cc_test::InterfaceLabel;
using cc_test::Label;
using cc_test::LabelSource;

constexpr ULONG kEventId = 0x31000001;

enum : ULONG64 {
    kFive = 5,                         // one label of win type 5, zero or more
    kNumber = 0x20,                    // u32 (win type 5), zero or one
    kStrings = 0x21,                   // strings, zero or more
    kSigned = 0x22,                    // i8 (win type 21), zero or one
    kHidden = 0x23,                    // win type 5 with the attribute, then win type 5
    kInner = 0x30,                     // a string and a number, both zero or one
    kAll = 0x31,                       // every encodable win type single, then repeated, then nested and views
    kChain = 0x40,                     // a nested kChain, zero or one
    kMany = 0x50,                      // nested kLeaf collections, zero or more
    kLeaf = 0x51,                      // a number, zero or one
    kOdd = 0x60,                       // single labels of win types 3, 0, 12, 19, 24, 2, 18, 13, 21, 22
    kBox = 0x70,                       // a nested kAll, zero or one
    kInterface = 0x800,                // fulfilled by kInner
    kHighByte = 0x0100000000000020ull, // a number, zero or one; not an event format
};

// Win types with an encoding, in kAll's label order (singles at 0.., repeated after).
const USHORT kWinTypes[] = {1, 2, 5, 6, 7, 8, 9, 10, 14, 15, 16, 18, 21, 22, 23, 11, 17, 20, 13};
constexpr USHORT kWinTypeCount = sizeof(kWinTypes) / sizeof(kWinTypes[0]);
constexpr USHORT kNestedSingle = 2 * kWinTypeCount;
constexpr USHORT kNestedRepeated = kNestedSingle + 1;
constexpr USHORT kViewSingle = kNestedSingle + 2;
constexpr USHORT kViewRepeated = kNestedSingle + 3;

Bytes Serialize(IContextCollection *collection, NTSTATUS expected = STATUS_SUCCESS)
{
    ULONG size = 0;
    EXPECT_EQ(collection->Serialize(nullptr, 0, &size), STATUS_SUCCESS);
    Bytes bytes(size + 4, 0xEE);
    ULONG written = 0;
    EXPECT_EQ(collection->Serialize(bytes.data(), size, &written), expected);
    EXPECT_EQ(written, size);
    for (size_t i = size; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], 0xEE) << "written past the end at " << i;
    }
    bytes.resize(size);
    return bytes;
}

std::u16string TextOf(const CC_ELEMENT &element)
{
    if (element.Kind == CcElementUnicodeString) {
        const UNICODE_STRING *s = ReferencedUnicodeString::GetString(element.String);
        return std::u16string(s->Buffer, s->Length / 2);
    }
    const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(element.Buffer);
    return std::u16string(reinterpret_cast<const char16_t *>(b->Data), b->Size / 2);
}

std::vector<ULONG64> TagsOf(ITagCollection *tags)
{
    std::vector<ULONG64> out;
    TagEnumerationContext context{};
    ULONG size = 8;
    ULONG64 tag = 0;
    NTSTATUS status = tags->GetFirstTag(0, &context, &size, &tag);
    while (NT_SUCCESS(status)) {
        out.push_back(tag);
        size = 8;
        status = tags->GetNextTag(&context, &size, &tag);
    }
    return out;
}

// Two collections hold the same values, label by label.
void ExpectSameCollection(IContextCollection *a, IContextCollection *b, const std::string &where = "top")
{
    ASSERT_EQ(a->GetFormatId(), b->GetFormatId()) << where;
    const USHORT labels = a->GetFormat()->GetLabelCount();
    for (USHORT label = 0; label < labels; ++label) {
        const std::string at = where + "/label " + std::to_string(label);
        ULONG countA = 0;
        ULONG countB = 0;
        ASSERT_EQ(a->GetElementCount(label, &countA), STATUS_SUCCESS);
        ASSERT_EQ(b->GetElementCount(label, &countB), STATUS_SUCCESS);
        USHORT attribute = 0;
        a->GetLabelAttribute(label, &attribute);
        if (attribute != 0) {
            EXPECT_EQ(countB, 0u) << at << ": a label kept out came back";
            continue;
        }
        ASSERT_EQ(countA, countB) << at;
        for (ULONG i = 0; i < countA; ++i) {
            CC_ELEMENT x{};
            CC_ELEMENT y{};
            ASSERT_EQ(a->GetElement(label, i, &x), STATUS_SUCCESS);
            ASSERT_EQ(b->GetElement(label, i, &y), STATUS_SUCCESS);
            ASSERT_EQ(x.Kind, y.Kind) << at;
            switch (x.Kind) {
            case CcElementSizedBuffer: {
                const SIZED_BUFFER *p = ReferencedSizedBuffer::GetBuffer(x.Buffer);
                const SIZED_BUFFER *q = ReferencedSizedBuffer::GetBuffer(y.Buffer);
                ASSERT_EQ(p->Size, q->Size) << at;
                EXPECT_EQ(memcmp(p->Data, q->Data, p->Size), 0) << at;
                break;
            }
            case CcElementUnicodeString:
                EXPECT_EQ(TextOf(x), TextOf(y)) << at;
                break;
            case CcElementTagCollection:
                EXPECT_EQ(TagsOf(x.Tags), TagsOf(y.Tags)) << at;
                break;
            case CcElementCollection:
                ExpectSameCollection(x.Collection, y.Collection, at);
                break;
            case CcElementInterface:
                ExpectSameCollection(x.Interface->GetContextCollection(), y.Interface->GetContextCollection(), at);
                break;
            default:
                EXPECT_EQ(x.Value, y.Value) << at;
                break;
            }
        }
    }
}

class CcWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        m_Factory = cc_test::Factory(m_Context);
        ASSERT_NE(m_Factory, nullptr);
        std::vector<CcLabelConfig> all;
        for (const USHORT winType : kWinTypes) {
            all.push_back(Label(winType, CcCardinalityZeroOrOne));
        }
        for (const USHORT winType : kWinTypes) {
            all.push_back(Label(winType, CcCardinalityZeroOrMore));
        }
        all.push_back(Label(4, CcCardinalityZeroOrOne, CcLabelFormatCollection, kInner));
        all.push_back(Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, kInner));
        all.push_back(Label(4, CcCardinalityZeroOrOne, CcLabelFormatInterface, kInterface));
        all.push_back(Label(4, CcCardinalityZeroOrMore, CcLabelFormatInterface, kInterface));
        std::vector<CcLabelConfig> odd;
        for (const USHORT winType : {3, 0, 12, 19, 24, 2, 18, 13, 21, 22}) {
            odd.push_back(Label(winType, CcCardinalityZeroOrOne));
        }
        m_Config.Format(kFive, {Label(5)})
            .Format(kNumber, {Label(5, CcCardinalityZeroOrOne)})
            .Format(kStrings, {Label(17)})
            .Format(kSigned, {Label(21, CcCardinalityZeroOrOne)})
            .Format(kHidden, {Label(5, CcCardinalityZeroOrMore, 0, 0, 0, 1), Label(5)})
            .Format(kInner, {Label(17, CcCardinalityZeroOrOne), Label(5, CcCardinalityZeroOrOne)})
            .Format(kAll, all)
            .Format(kChain, {Label(4, CcCardinalityZeroOrOne, CcLabelFormatCollection, kChain)})
            .Format(kMany, {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, kLeaf)})
            .Format(kLeaf, {Label(5, CcCardinalityZeroOrOne)})
            .Format(kOdd, odd)
            .Format(kBox, {Label(4, CcCardinalityZeroOrOne, CcLabelFormatCollection, kAll)})
            .Format(kHighByte, {Label(5, CcCardinalityZeroOrOne)})
            .Interface(kInterface, {InterfaceLabel(17)})
            .Fulfillment(kInterface, kInner, {LabelSource{{0}, 0, {}}});
        ASSERT_EQ(m_Factory->Initialize(m_Config.Get()), STATUS_SUCCESS);
        // An event format: field id 7 as label 0, field id 0 as label 1.
        m_EventLabels = {Label(5, CcCardinalityZeroOrOne, 0, 0, 7), Label(5, CcCardinalityZeroOrOne, 0, 0, 0)};
        const CcFormatConfig event{CcEventFormatId(kEventId), 2, m_EventLabels.data()};
        ASSERT_EQ(m_Factory->AddEventFormat(&event), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Factory);
        cc_test::ExpectBaseline(m_Counters);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_DECODED_VALUE), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_PB_DESERIALIZED), 0);
    }

    IPopulateCollection *New(ULONG64 formatId)
    {
        IPopulateCollection *collection = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(m_Context, formatId, &collection), STATUS_SUCCESS);
        return collection;
    }

    static IContextCollection *Complete(IPopulateCollection *populate)
    {
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        return done;
    }

    void AppendString(IPopulateCollection *populate, USHORT label, const std::u16string &text)
    {
        UNICODE_STRING s{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                         const_cast<char16_t *>(text.data())};
        ASSERT_EQ(populate->AppendElementValue(m_Context, label, &s), STATUS_SUCCESS);
    }

    IContextCollection *Inner(const std::u16string &text, ULONG number)
    {
        IPopulateCollection *populate = New(kInner);
        AppendString(populate, 0, text);
        EXPECT_EQ(populate->AppendElementValue(m_Context, 1, &number), STATUS_SUCCESS);
        return Complete(populate);
    }

    NTSTATUS Decode(const Bytes &bytes, IContextCollection **collection, ULONG *consumed = nullptr)
    {
        ULONG used = 0;
        const NTSTATUS status = ContextCollectionFromProtobuf(collection, m_Factory, m_Context, bytes.data(),
                                                              static_cast<ULONG>(bytes.size()), &used);
        if (consumed != nullptr) {
            *consumed = used;
        }
        return status;
    }

    NTSTATUS DecodeStatus(const Bytes &bytes)
    {
        IContextCollection *collection = nullptr;
        const NTSTATUS status = Decode(bytes, &collection);
        if (NT_SUCCESS(status)) {
            collection->Release();
        } else {
            EXPECT_EQ(collection, nullptr);
        }
        return status;
    }

    // A raw value of a scalar win type into label.
    void AppendScalar(IPopulateCollection *populate, USHORT label, USHORT winType, ULONG64 raw)
    {
        ASSERT_EQ(populate->AppendElementWinType(m_Context, winType, label, &raw), STATUS_SUCCESS) << winType;
    }

    // One value of each kind for label of the win type; index varies it.
    void AppendSample(IPopulateCollection *populate, USHORT label, USHORT winType, ULONG index)
    {
        switch (winType) {
        case 11: {
            UCHAR bytes[] = {0x00, 0xFF, static_cast<UCHAR>(index), 0x80};
            SIZED_BUFFER buffer{sizeof(bytes), bytes};
            ASSERT_EQ(populate->AppendElementWinType(m_Context, winType, label, &buffer), STATUS_SUCCESS);
            break;
        }
        case 17:
            AppendString(populate, label, index == 0 ? u"" : u"pr\u00F6c\u20AC\U0001F600");
            break;
        case 20: {
            std::u16string text = index == 0 ? u"large" : u"gr\u00FC\u00DF";
            SIZED_BUFFER buffer{static_cast<ULONG>(text.size() * 2), reinterpret_cast<PUCHAR>(text.data())};
            ASSERT_EQ(populate->AppendElementWinType(m_Context, winType, label, &buffer), STATUS_SUCCESS);
            break;
        }
        case 13: {
            ITagCollection *tags = cc_test::MakeTagCollection(index == 0 ? 5 : MakeTag(0x1800, 0x21 + index));
            ASSERT_EQ(populate->AppendElementWinType(m_Context, winType, label, &tags), STATUS_SUCCESS);
            tags->Release();
            break;
        }
        default: {
            // The extremes of each width, sign bits included.
            const ULONG64 raw = index == 0 ? ~0ull : 0x8000000000000001ull >> (index % 2);
            AppendScalar(populate, label, winType, raw);
            break;
        }
        }
    }

    qv::testing::PoolCounters m_Counters;
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    FactoryConfig m_Config;
    std::vector<CcLabelConfig> m_EventLabels;
};

// ---- The documented shapes ---------------------------------------------------------

TEST_F(CcWireTest, DocumentedShapesByteForByte)
{
    IContextCollection *empty = Complete(New(kFive));
    EXPECT_EQ(Serialize(empty), Bytes({0x02, 0x08, 0x05}));
    empty->Release();

    IPopulateCollection *populate = New(kNumber);
    AppendScalar(populate, 0, 5, 300);
    IContextCollection *number = Complete(populate);
    EXPECT_EQ(Serialize(number), Bytes({0x02, 0x08, 0x20, 0x10, 0xAC, 0x02}));
    number->Release();

    populate = New(kStrings);
    AppendString(populate, 0, u"a");
    AppendString(populate, 0, u"bc");
    IContextCollection *strings = Complete(populate);
    EXPECT_EQ(Serialize(strings), Bytes({0x02, 0x08, 0x21, 0x12, 0x05, 0x01, 'a', 0x02, 'b', 'c'}));
    strings->Release();

    populate = New(kSigned);
    AppendScalar(populate, 0, 21, 0xFF);
    IContextCollection *negative = Complete(populate);
    EXPECT_EQ(Serialize(negative), Bytes({0x02, 0x08, 0x22, 0x15, 0xFF, 0xFF, 0xFF, 0xFF}));
    negative->Release();

    // Event format: field id 7 is field 8, field id 0 is field 1.
    populate = New(CcEventFormatId(kEventId));
    AppendScalar(populate, 0, 5, 9);
    AppendScalar(populate, 1, 5, 3);
    IContextCollection *event = Complete(populate);
    const Bytes eventBytes = Serialize(event);
    EXPECT_EQ(eventBytes, Bytes({0x02, 0x08, 0x81, 0x80, 0x80, 0x88, 0x83, 0x80, 0x80, 0x80, 0x80, 0x01, 0x40, 0x09,
                                 0x08, 0x03}));
    IContextCollection *back = nullptr;
    ASSERT_EQ(Decode(eventBytes, &back), STATUS_SUCCESS);
    ExpectSameCollection(event, back);
    back->Release();
    event->Release();
}

TEST_F(CcWireTest, OnlyEventFormatsNumberLabelsByFieldId)
{
    // A top byte other than 0x80 is an ordinary format: label 0 is field 2
    // both ways.
    IPopulateCollection *populate = New(kHighByte);
    AppendScalar(populate, 0, 5, 77);
    IContextCollection *collection = Complete(populate);
    const Bytes bytes = Serialize(collection);
    EXPECT_EQ(Bytes(bytes.end() - 2, bytes.end()), Bytes({0x10, 77}));
    IContextCollection *back = nullptr;
    ASSERT_EQ(Decode(bytes, &back), STATUS_SUCCESS);
    ExpectSameCollection(collection, back);
    back->Release();
    collection->Release();
}

TEST_F(CcWireTest, LabelsKeptOutOrEmptyAreAbsent)
{
    IPopulateCollection *populate = New(kHidden);
    AppendScalar(populate, 0, 5, 7);
    IContextCollection *hidden = Complete(populate);
    EXPECT_EQ(Serialize(hidden), Bytes({0x02, 0x08, 0x23}));
    hidden->Release();
}

TEST_F(CcWireTest, EveryShortBufferGivesTheFullSizeAndWritesNothingBeyondIt)
{
    IPopulateCollection *populate = New(kAll);
    for (USHORT i = 0; i < kWinTypeCount; ++i) {
        AppendSample(populate, i, kWinTypes[i], 1);
        AppendSample(populate, kWinTypeCount + i, kWinTypes[i], 0);
        AppendSample(populate, kWinTypeCount + i, kWinTypes[i], 1);
    }
    IContextCollection *inner = Inner(u"nested", 4);
    CC_ELEMENT element = CcMakePointerElement(CcElementCollection, inner);
    ASSERT_EQ(populate->AppendElement(kNestedSingle, &element), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendToInterfaceLabel(m_Context, kViewRepeated, inner), STATUS_SUCCESS);
    ULONG current = 0;
    ASSERT_EQ(populate->ComputeCurrentSerializedSize(&current), STATUS_SUCCESS);
    IContextCollection *all = Complete(populate);
    const Bytes full = Serialize(all);
    EXPECT_EQ(current, full.size());
    for (ULONG capacity = 0; capacity < full.size(); ++capacity) {
        Bytes buffer(full.size(), 0xEE);
        ULONG size = 0;
        ASSERT_EQ(all->Serialize(buffer.data(), capacity, &size), STATUS_BUFFER_TOO_SMALL) << capacity;
        EXPECT_EQ(size, full.size()) << capacity;
        for (size_t i = capacity; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "capacity " << capacity << " byte " << i;
        }
        // What was written is the start of the full form.
        for (size_t i = 0; i < capacity && buffer[i] != 0xEE; ++i) {
            ASSERT_EQ(buffer[i], full[i]) << "capacity " << capacity << " byte " << i;
        }
    }
    inner->Release();
    all->Release();
}

// ---- Round trips -----------------------------------------------------------------

TEST_F(CcWireTest, EveryWinTypeNestedCollectionAndViewRoundTrips)
{
    IPopulateCollection *populate = New(kAll);
    for (USHORT i = 0; i < kWinTypeCount; ++i) {
        AppendSample(populate, i, kWinTypes[i], 1);
        for (ULONG n = 0; n < 3; ++n) {
            AppendSample(populate, kWinTypeCount + i, kWinTypes[i], n);
        }
    }
    IContextCollection *first = Inner(u"first", 1);
    IContextCollection *second = Inner(u"zw\u00F6lf", 12);
    CC_ELEMENT element = CcMakePointerElement(CcElementCollection, first);
    ASSERT_EQ(populate->AppendElement(kNestedSingle, &element), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendElement(kNestedRepeated, &element), STATUS_SUCCESS);
    element = CcMakePointerElement(CcElementCollection, second);
    ASSERT_EQ(populate->AppendElement(kNestedRepeated, &element), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendToInterfaceLabel(m_Context, kViewSingle, second), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendToInterfaceLabel(m_Context, kViewRepeated, first), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendToInterfaceLabel(m_Context, kViewRepeated, second), STATUS_SUCCESS);
    IContextCollection *all = Complete(populate);
    const Bytes bytes = Serialize(all);

    IContextCollection *back = nullptr;
    ULONG consumed = 0;
    ASSERT_EQ(Decode(bytes, &back, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(consumed, bytes.size());
    ExpectSameCollection(all, back);
    CC_ELEMENT view{};
    ASSERT_EQ(back->GetElement(kViewSingle, 0, &view), STATUS_SUCCESS);
    ASSERT_EQ(view.Kind, CcElementInterface);
    EXPECT_EQ(view.Interface->GetCcInterface()->GetId(), kInterface);
    // The decoded collection serializes to the same bytes.
    EXPECT_EQ(Serialize(back), bytes);
    back->Release();
    first->Release();
    second->Release();
    all->Release();
}

TEST_F(CcWireTest, EmptyListsAndEmptyTagSets)
{
    // kFive with a packed list of length 0; kAll's single tag-set label with no tags.
    IContextCollection *collection = nullptr;
    ASSERT_EQ(Decode({0x02, 0x08, 0x05, 0x12, 0x00}, &collection), STATUS_SUCCESS);
    ULONG count = 9;
    ASSERT_EQ(collection->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    collection->Release();

    // Label 18 is the single tag set: field 20, wire type 2.
    ASSERT_EQ(Decode({0x02, 0x08, 0x31, 0xA2, 0x01, 0x00}, &collection), STATUS_SUCCESS);
    CC_ELEMENT element{};
    ASSERT_EQ(collection->GetElement(18, 0, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementTagCollection);
    EXPECT_TRUE(TagsOf(element.Tags).empty());
    collection->Release();
}

// ---- Refusals --------------------------------------------------------------------

struct RefusalCase {
    const char *Name;
    Bytes Input;
    NTSTATUS Status;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.Name; }

class CcDecodeRefusalTest : public CcWireTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CcDecodeRefusalTest, IsRefusedWithItsStatus)
{
    EXPECT_EQ(DecodeStatus(GetParam().Input), GetParam().Status);
}

// Field of kOdd's label i (label index + 2), wire type 0.
constexpr UCHAR OddField(int label) { return static_cast<UCHAR>((label + 2) << 3); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, CcDecodeRefusalTest,
    ::testing::Values(
        RefusalCase{"Empty", {}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"VersionThree", {0x03, 0x08, 0x05}, STATUS_VERSION_MISMATCH},
        RefusalCase{"FirstFieldTwo", {0x02, 0x10, 0x05}, STATUS_BAD_CONFIGURATION},
        RefusalCase{"FirstFieldWrongWireType", {0x02, 0x09, 0x05}, STATUS_BAD_CONFIGURATION},
        RefusalCase{"UnknownFormat", {0x02, 0x08, 0x7F}, STATUS_CC_FORMAT_NOT_FOUND},
        RefusalCase{"MissingFormatId", {0x02, 0x08}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"FieldZero", {0x02, 0x08, 0x05, 0x00, 0x00}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"FieldOneOutsideEventFormats", {0x02, 0x08, 0x05, 0x08, 0x00}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"LabelBeyondTheFormat", {0x02, 0x08, 0x05, 0x18, 0x00}, STATUS_CC_INVALID_LABEL_INDEX},
        RefusalCase{"EventFieldIdUnknown", {0x02, 0x08, 0x81, 0x80, 0x80, 0x88, 0x83, 0x80, 0x80, 0x80, 0x80, 0x01,
                                            0x18, 0x01},
                    STATUS_CC_ELEMENT_NOT_FOUND},
        RefusalCase{"ListLongerThanInput", {0x02, 0x08, 0x05, 0x12, 0x03, 0x01}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"ListEndsInsideAnElement", {0x02, 0x08, 0x05, 0x12, 0x01, 0x80}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"SecondElementOfASingleLabel", {0x02, 0x08, 0x20, 0x10, 0x01, 0x10, 0x02},
                    STATUS_CC_LABEL_NOT_POPULATED},
        RefusalCase{"MalformedVarint", {0x02, 0x08, 0x20, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, STATUS_PB_MALFORMED},
        RefusalCase{"WinType3", {0x02, 0x08, 0x60, OddField(0), 0x00}, STATUS_NOT_IMPLEMENTED},
        RefusalCase{"WinType0", {0x02, 0x08, 0x60, OddField(1), 0x00}, STATUS_CC_INVALID_WIN_TYPE},
        RefusalCase{"WinType12", {0x02, 0x08, 0x60, OddField(2), 0x00}, STATUS_CC_INVALID_WIN_TYPE},
        RefusalCase{"WinType19", {0x02, 0x08, 0x60, OddField(3), 0x00}, STATUS_NOT_IMPLEMENTED},
        RefusalCase{"WinType24", {0x02, 0x08, 0x60, OddField(4), 0x00}, STATUS_CC_INVALID_WIN_TYPE},
        RefusalCase{"UInt8Of256", {0x02, 0x08, 0x60, OddField(5), 0x80, 0x02}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"UInt16Of65536", {0x02, 0x08, 0x60, OddField(6), 0x80, 0x80, 0x04}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"Int8Of128", {0x02, 0x08, 0x60, OddField(8), 0x80, 0x00, 0x00, 0x00}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"Int16Below", {0x02, 0x08, 0x60, OddField(9), 0xFF, 0x7F, 0xFF, 0xFF}, STATUS_INTEGER_OVERFLOW},
        RefusalCase{"Fixed32Short", {0x02, 0x08, 0x60, OddField(8), 0x01, 0x00}, STATUS_BUFFER_OVERFLOW},
        // The tag list's length is not a multiple of 8: its last tag would be
        // read from the next field's bytes.
        RefusalCase{"TagListOfFourBytes",
                    {0x02, 0x08, 0x60, OddField(7), 0x04, 0x01, 0x00, 0x00, 0x00, OddField(5), 0x01, 0x00, 0x00},
                    STATUS_DATA_ERROR},
        RefusalCase{"TagListOfNineBytes", {0x02, 0x08, 0x60, OddField(7), 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 2},
                    STATUS_DATA_ERROR},
        RefusalCase{"TagWithReservedBit", {0x02, 0x08, 0x60, OddField(7), 0x08, 1, 0, 0, 0, 0, 0, 0, 0x80},
                    STATUS_BAD_CONFIGURATION},
        RefusalCase{"BadUtf8", {0x02, 0x08, 0x30, 0x12, 0x02, 0xC3, 0x28}, STATUS_UNSUCCESSFUL},
        RefusalCase{"NestedWithoutBody", {0x02, 0x08, 0x40, 0x12, 0x00}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"NestedPastTheEnd", {0x02, 0x08, 0x40, 0x12, 0x05, 0x08, 0x40}, STATUS_BUFFER_OVERFLOW},
        RefusalCase{"NestedWithVersion", {0x02, 0x08, 0x40, 0x12, 0x03, 0x02, 0x08, 0x40}, STATUS_BAD_CONFIGURATION},
        RefusalCase{"NestedOfAnotherFormat", {0x02, 0x08, 0x40, 0x12, 0x02, 0x08, 0x30},
                    STATUS_CC_ELEMENT_TYPE_MISMATCH}),
    [](const ::testing::TestParamInfo<RefusalCase> &param) { return std::string(param.param.Name); });

TEST_F(CcWireTest, AStringOfMoreThan0xFFFEBytesIsRefusedForAUnicodeLabel)
{
    // kInner label 0 (win type 17): 0x8000 ASCII characters.
    Bytes input = {0x02, 0x08, 0x30, 0x12, 0x80, 0x80, 0x02};
    input.insert(input.end(), 0x8000, 'x');
    EXPECT_EQ(DecodeStatus(input), STATUS_BAD_CONFIGURATION);
    input = {0x02, 0x08, 0x30, 0x12, 0xFF, 0xFF, 0x01};
    input.insert(input.end(), 0x7FFF, 'x');
    EXPECT_EQ(DecodeStatus(input), STATUS_SUCCESS);
}

// A collection whose byte form shrinks between the size and the write.
class ShrinkingCollection : public qv::testing::TestObject<IContextCollection> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    IContextCollectionFormat *GetFormat() override { return nullptr; }
    NTSTATUS GetElement(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFieldElementAt(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementByLabelOrFieldId(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCount(USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetLabelAttribute(USHORT, USHORT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Serialize(UCHAR *buffer, ULONG length, ULONG *size) override
    {
        if (buffer == nullptr) {
            *size = 3;
            return STATUS_SUCCESS;
        }
        const UCHAR bytes[] = {0x02, 0x08};
        memcpy(buffer, bytes, length < 2 ? length : 2);
        *size = 2;
        return STATUS_SUCCESS;
    }
    NTSTATUS Reserved9(ULONG64 *output) override
    {
        *output = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN FulfillsInterface(ComponentContext *, ULONG64) override { return FALSE; }
    ULONG64 GetFormatId() override { return 0; }
};

TEST(CcFieldTest, ALengthThatChangesUnderTheWriteIsAFailure)
{
    // The prefix announced three bytes; two follow: the field must not pass.
    qv::testing::TraceCapture trace;
    ShrinkingCollection collection;
    UCHAR buffer[8] = {};
    ULONG written = 0;
    ASSERT_EQ(WriteContextCollectionField(&collection, nullptr, 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(WriteContextCollectionField(&collection, buffer, 3, &written), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(WriteContextCollectionField(&collection, buffer, sizeof(buffer), &written), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("The Context Collection length changed unexpectedly 3 -> 2"));
}

// ---- Limits ------------------------------------------------------------------------

// kChain nested depth times below the top.
Bytes ChainBytes(ULONG depth)
{
    Bytes body = {0x08, 0x40};
    for (ULONG i = 0; i < depth; ++i) {
        Bytes outer = {0x08, 0x40, 0x12};
        UCHAR prefix[5];
        ULONG n = 0;
        WriteVarint32(static_cast<ULONG>(body.size()), prefix, sizeof(prefix), &n);
        outer.insert(outer.end(), prefix, prefix + n);
        outer.insert(outer.end(), body.begin(), body.end());
        body = std::move(outer);
    }
    body.insert(body.begin(), 0x02);
    return body;
}

TEST_F(CcWireTest, NestingDeeperThanTheLimitIsRefusedBothWays)
{
    EXPECT_EQ(DecodeStatus(ChainBytes(CC_MAX_NESTING_DEPTH)), STATUS_SUCCESS);
    EXPECT_EQ(DecodeStatus(ChainBytes(CC_MAX_NESTING_DEPTH + 1)), STATUS_DATA_ERROR);
    // Far deeper input ends at the limit instead of on the stack.
    EXPECT_EQ(DecodeStatus(ChainBytes(20000)), STATUS_DATA_ERROR);

    IContextCollection *chain = Complete(New(kChain));
    for (ULONG depth = 1; depth <= CC_MAX_NESTING_DEPTH + 1; ++depth) {
        IPopulateCollection *outer = New(kChain);
        const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, chain);
        EXPECT_EQ(outer->AppendElement(0, &element), STATUS_SUCCESS);
        chain->Release();
        chain = Complete(outer);
        ULONG size = 0;
        if (depth <= CC_MAX_NESTING_DEPTH) {
            EXPECT_EQ(chain->Serialize(nullptr, 0, &size), STATUS_SUCCESS) << depth;
            EXPECT_EQ(Serialize(chain), ChainBytes(depth));
        } else {
            EXPECT_EQ(chain->Serialize(nullptr, 0, &size), STATUS_DATA_ERROR);
        }
    }
    chain->Release();
}

// Sizes of completed collections are measured once and reused, except
// where a tag set or an interface below them can still change.
TEST_F(CcWireTest, ASizeBelowATagSetThatChangesIsMeasuredAgain)
{
    IObject *object = nullptr;
    ASSERT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
    void *view = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
    object->Release();
    auto *set = static_cast<ITagSet *>(view);
    const ULONG64 first = MakeTag(0x1800, 0x21);
    const ULONG64 second = MakeTag(0x1800, 0x22);
    const ULONG64 *refs[] = {MakeTagRef(&first), MakeTagRef(&second)};
    ASSERT_EQ(set->PopulateByArray(refs, 2), STATUS_SUCCESS);
    ITagCollection *shared = nullptr;
    ASSERT_EQ(set->ProduceTagCollection(true, &shared), STATUS_SUCCESS);

    IPopulateCollection *all = New(kAll);
    ASSERT_EQ(all->AppendElementWinType(m_Context, 13, 18, &shared), STATUS_SUCCESS);
    IPopulateCollection *box = New(kBox);
    const CC_ELEMENT nested = CcMakePointerElement(CcElementCollection, Complete(all));
    ASSERT_EQ(box->AppendElement(0, &nested), STATUS_SUCCESS);
    nested.Collection->Release();
    IContextCollection *done = Complete(box);
    const Bytes before = Serialize(done);

    ASSERT_EQ(set->RemoveTags(refs, 1), STATUS_SUCCESS);
    ASSERT_EQ(TagsOf(shared).size(), 1u) << "the view no longer shares the set";
    const Bytes after = Serialize(done);
    EXPECT_EQ(after.size(), before.size() - sizeof(ULONG64));
    IContextCollection *decoded = nullptr;
    ASSERT_EQ(Decode(after, &decoded), STATUS_SUCCESS);
    decoded->Release();

    done->Release();
    shared->Release();
    set->Release();
}

TEST_F(CcWireTest, OneDecodeBuildsABoundedNumberOfCollections)
{
    auto many = [](ULONG nested) {
        Bytes list;
        for (ULONG i = 0; i < nested; ++i) {
            list.insert(list.end(), {0x02, 0x08, 0x51});
        }
        Bytes bytes = {0x02, 0x08, 0x50, 0x12};
        UCHAR prefix[5];
        ULONG n = 0;
        WriteVarint32(static_cast<ULONG>(list.size()), prefix, sizeof(prefix), &n);
        bytes.insert(bytes.end(), prefix, prefix + n);
        bytes.insert(bytes.end(), list.begin(), list.end());
        return bytes;
    };
    EXPECT_EQ(DecodeStatus(many(CC_DECODE_MAX_COLLECTIONS - 1)), STATUS_SUCCESS);
    EXPECT_EQ(DecodeStatus(many(CC_DECODE_MAX_COLLECTIONS)), STATUS_DATA_ERROR);
}

} // namespace
