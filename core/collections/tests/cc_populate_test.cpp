#include "core/collections/cc_populate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_test::FactoryConfig;
using cc_test::InterfaceLabel;
using cc_test::Label;
using cc_test::LabelSource;

// Format ids of the tests.
enum : ULONG64 {
    kPlain = 0x100,     // one label per cardinality, win type 5
    kTyped = 0x101,     // labels of the win types below
    kInner = 0x102,     // a string and a number
    kOuter = 0x103,     // nested kInner collections, a view label
    kOther = 0x104,     // a format of the same shape as kInner
    kAnyNested = 0x105, // nested collections of any format (format 0)
    kInterface = 0x800, // fulfilled by kInner
};

// Labels of kTyped, one per win type 0..23 and one of win type 24.
constexpr USHORT kTypedLabels = 25;

// A view double: answers GetCcInterface with the interface it was given.
class FakeView : public qv::testing::TestObject<IContextInterface> {
public:
    explicit FakeView(ICcInterface *iface) : m_Interface(iface) {}
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ICcInterface *GetCcInterface() override { return m_Interface; }
    IContextCollection *GetContextCollection() override { return nullptr; }
    IContextCollectionFormat *GetFormat() override { return nullptr; }
    NTSTATUS GetLabelFulfillment(USHORT, const CcLabelFulfillment **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElement(ComponentContext *, USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCount(ComponentContext *, USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReplaceLabelElements(ComponentContext *, USHORT, ULONG, const CC_ELEMENT *,
                                  IPopulateCollection *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetElementCountEx(ComponentContext *, USHORT, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementEx(ComponentContext *, USHORT, ULONG, ULONG, CC_ELEMENT *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    ICcInterface *m_Interface;
};

class CcPopulateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        m_Factory = cc_test::Factory(m_Context);
        ASSERT_NE(m_Factory, nullptr);
        std::vector<CcLabelConfig> typed;
        for (USHORT winType = 0; winType < kTypedLabels; ++winType) {
            typed.push_back(Label(winType));
        }
        m_Config
            .Format(kPlain, {Label(5, CcCardinalityExactlyOne), Label(5, CcCardinalityZeroOrOne),
                             Label(5, CcCardinalityOneOrMore), Label(5, CcCardinalityZeroOrMore)})
            .Format(kTyped, typed)
            .Format(kInner, {Label(17, CcCardinalityZeroOrMore), Label(5, CcCardinalityZeroOrOne, 0, 0, 0, 1)})
            .Format(kOuter, {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, kInner),
                             Label(4, CcCardinalityZeroOrMore, CcLabelFormatInterface, kInterface)})
            .Format(kOther, {Label(17), Label(5)})
            .Format(kAnyNested, {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, 0)})
            .Interface(kInterface, {InterfaceLabel(17)})
            .Fulfillment(kInterface, kInner, {LabelSource{{0}, 0, {}}});
        ASSERT_EQ(m_Factory->Initialize(m_Config.Get()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Factory);
        cc_test::ExpectBaseline(m_Counters);
    }

    // A format of the random rounds: added as an event format, or as the
    // factory's one configured format.
    // Every label of the two holds the same elements, in the same order.
    static void ExpectSameElements(CcPopulateCollection *a, CcPopulateCollection *b, USHORT count)
    {
        for (USHORT label = 0; label < count; ++label) {
            ULONG countA = 0;
            ULONG countB = 0;
            ASSERT_EQ(a->GetElementCount(label, &countA), STATUS_SUCCESS);
            ASSERT_EQ(b->GetElementCount(label, &countB), STATUS_SUCCESS);
            ASSERT_EQ(countA, countB) << "label " << label;
            for (ULONG i = 0; i < countA; ++i) {
                CC_ELEMENT x{};
                CC_ELEMENT y{};
                ASSERT_EQ(a->GetElement(label, i, &x), STATUS_SUCCESS);
                ASSERT_EQ(b->GetElement(label, i, &y), STATUS_SUCCESS);
                EXPECT_EQ(x.Kind, y.Kind) << "label " << label << " element " << i;
                EXPECT_EQ(x.Value, y.Value) << "label " << label << " element " << i;
            }
        }
    }

    void AddFormat(const CcFormatConfig &config, bool event)
    {
        if (event) {
            ASSERT_EQ(m_Factory->AddEventFormat(&config), STATUS_SUCCESS);
        } else {
            const CcFactoryConfig factory{0, 1, &config, 0, nullptr, 0, nullptr};
            ASSERT_EQ(m_Factory->Initialize(&factory), STATUS_SUCCESS);
        }
    }
    IPopulateCollection *New(ULONG64 formatId)
    {
        IPopulateCollection *collection = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(m_Context, formatId, &collection), STATUS_SUCCESS);
        return collection;
    }

    // A completed kInner collection with the strings and the number.
    IContextCollection *Inner(std::vector<const char16_t *> strings, ULONG number)
    {
        IPopulateCollection *populate = New(kInner);
        for (const char16_t *text : strings) {
            const UNICODE_STRING s = Text(text);
            EXPECT_EQ(populate->AppendElementValue(m_Context, 0, &s), STATUS_SUCCESS);
        }
        EXPECT_EQ(populate->AppendElementValue(m_Context, 1, &number), STATUS_SUCCESS);
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        return done;
    }

    static UNICODE_STRING Text(const char16_t *text)
    {
        const auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
        return UNICODE_STRING{bytes, bytes, const_cast<char16_t *>(text)};
    }

    static std::u16string StringAt(IContextCollection *collection, USHORT label, ULONG index)
    {
        CC_ELEMENT element{};
        if (!NT_SUCCESS(collection->GetElement(label, index, &element)) || element.Kind != CcElementUnicodeString) {
            return u"<none>";
        }
        const UNICODE_STRING *s = &element.String->m_String;
        return std::u16string(s->Buffer, s->Length / 2);
    }

    qv::testing::PoolCounters m_Counters;
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    FactoryConfig m_Config;
};

// ---- Cardinality ------------------------------------------------------------------

struct CardinalityCase {
    USHORT Cardinality;
    ULONG Appends;
    ULONG Stored;         // elements that went in
    NTSTATUS LastAppend;  // status of the last append
    NTSTATUS Completion;
};

void PrintTo(const CardinalityCase &c, std::ostream *os)
{
    *os << "cardinality " << c.Cardinality << ", " << c.Appends << " appends";
}

class CcCardinalityTest : public CcPopulateTest, public ::testing::WithParamInterface<CardinalityCase> {};

TEST_P(CcCardinalityTest, AppendsAndCompletion)
{
    const CardinalityCase &c = GetParam();
    qv::testing::TraceCapture trace;
    // kPlain's labels are in cardinality order; fill the others so that only
    // the label under test decides.
    IPopulateCollection *populate = New(kPlain);
    ASSERT_NE(populate, nullptr);
    for (USHORT label = 0; label < 4; ++label) {
        if (label == c.Cardinality) {
            continue;
        }
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 1);
        ASSERT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
    }
    NTSTATUS last = STATUS_SUCCESS;
    for (ULONG i = 0; i < c.Appends; ++i) {
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 100 + i);
        last = populate->AppendElement(c.Cardinality, &element);
    }
    EXPECT_EQ(last, c.LastAppend);
    if (c.LastAppend == STATUS_CC_LABEL_NOT_POPULATED) {
        EXPECT_TRUE(trace.Contains("Cardinality violation."));
    }
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    ULONG count = 0;
    ASSERT_EQ(collection->GetElementCount(c.Cardinality, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, c.Stored);
    IContextCollection *done = nullptr;
    EXPECT_EQ(populate->CollectionCompleted(&done), c.Completion);
    if (NT_SUCCESS(c.Completion)) {
        ASSERT_EQ(done, collection);
        done->Release();
    } else {
        EXPECT_EQ(done, nullptr);
        EXPECT_TRUE(trace.Contains("Label not populated (format:100, label:" + std::to_string(c.Cardinality)));
        // Still writable: filling the label lets completion succeed.
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 9);
        ASSERT_EQ(populate->AppendElement(c.Cardinality, &element), STATUS_SUCCESS);
        ASSERT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        done->Release();
    }
    populate->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, CcCardinalityTest,
    ::testing::Values(
        CardinalityCase{CcCardinalityExactlyOne, 0, 0, STATUS_SUCCESS, STATUS_CC_LABEL_NOT_POPULATED},
        CardinalityCase{CcCardinalityExactlyOne, 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityExactlyOne, 2, 1, STATUS_CC_LABEL_NOT_POPULATED, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityZeroOrOne, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityZeroOrOne, 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityZeroOrOne, 2, 1, STATUS_CC_LABEL_NOT_POPULATED, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityOneOrMore, 0, 0, STATUS_SUCCESS, STATUS_CC_LABEL_NOT_POPULATED},
        CardinalityCase{CcCardinalityOneOrMore, 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityOneOrMore, 40, 40, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityZeroOrMore, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        CardinalityCase{CcCardinalityZeroOrMore, 3, 3, STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<CardinalityCase> &param) {
        return "Cardinality" + std::to_string(param.param.Cardinality) + "Appends" +
               std::to_string(param.param.Appends);
    });

// ---- Raw values by win type -----------------------------------------------------------

struct RawCase {
    USHORT WinType;
    ULONG64 Raw;
    NTSTATUS Expected;
    UCHAR Kind;
    ULONG64 Stored;
    const char *Message;
};

void PrintTo(const RawCase &c, std::ostream *os)
{
    *os << "win type " << c.WinType;
}

class CcRawValueTest : public CcPopulateTest, public ::testing::WithParamInterface<RawCase> {};

// Each label of kTyped has the win type of its index.
TEST_P(CcRawValueTest, AppendElementValueConvertsByTheLabelsWinType)
{
    const RawCase &c = GetParam();
    qv::testing::TraceCapture trace;
    IPopulateCollection *populate = New(kTyped);
    ASSERT_NE(populate, nullptr);
    EXPECT_EQ(populate->AppendElementValue(m_Context, c.WinType, &c.Raw), c.Expected);
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    CC_ELEMENT element{};
    if (NT_SUCCESS(c.Expected)) {
        ASSERT_EQ(collection->GetElement(c.WinType, 0, &element), STATUS_SUCCESS);
        EXPECT_EQ(element.Kind, c.Kind);
        EXPECT_EQ(element.Value, c.Stored);
    } else {
        EXPECT_EQ(collection->GetElement(c.WinType, 0, &element), STATUS_CC_ELEMENT_NOT_FOUND);
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
    }
    populate->Release();
}

INSTANTIATE_TEST_SUITE_P(
    WinTypes, CcRawValueTest,
    ::testing::Values(RawCase{1, 0x1122334455667788, STATUS_SUCCESS, CcElementUInt32, 0x55667788, ""},
                      RawCase{2, 0x1234, STATUS_SUCCESS, CcElementUInt8, 0x34, ""},
                      RawCase{5, 7, STATUS_SUCCESS, CcElementUInt32, 7, ""},
                      RawCase{6, 0x1122334455667788, STATUS_SUCCESS, CcElementUInt64, 0x1122334455667788, ""},
                      RawCase{7, 0xFFFFFFFFFFFFFFFF, STATUS_SUCCESS, CcElementInt64, 0xFFFFFFFFFFFFFFFF, ""},
                      RawCase{8, 5, STATUS_SUCCESS, CcElementInt64, 5, ""},
                      RawCase{9, 9, STATUS_SUCCESS, CcElementUInt32, 9, ""},
                      RawCase{10, 0x8000000000000001, STATUS_SUCCESS, CcElementUInt64, 0x8000000000000001, ""},
                      RawCase{14, 0x1FF, STATUS_SUCCESS, CcElementUInt8, 0xFF, ""},
                      RawCase{15, 15, STATUS_SUCCESS, CcElementUInt32, 15, ""},
                      RawCase{16, 0x0102030405060708, STATUS_SUCCESS, CcElementUInt64, 0x0102030405060708, ""},
                      RawCase{18, 0xABCDEF, STATUS_SUCCESS, CcElementUInt16, 0xCDEF, ""},
                      RawCase{21, 0x80, STATUS_SUCCESS, CcElementInt8, 0x80, ""},
                      RawCase{22, 0x8001, STATUS_SUCCESS, CcElementInt16, 0x8001, ""},
                      RawCase{23, 0xFFFFFFFE, STATUS_SUCCESS, CcElementInt32, 0xFFFFFFFE, ""},
                      RawCase{0, 1, STATUS_INVALID_PARAMETER, 0, 0, "Unknown win type 0"},
                      RawCase{3, 1, STATUS_INVALID_PARAMETER, 0, 0, "Unknown win type 3"},
                      RawCase{12, 1, STATUS_INVALID_PARAMETER, 0, 0, "Unknown win type 12"},
                      RawCase{19, 1, STATUS_NOT_SUPPORTED, 0, 0,
                              "The kernel-safe CC library does not support floating point"},
                      RawCase{24, 1, STATUS_INVALID_PARAMETER, 0, 0, "Unknown win type 24"}),
    [](const ::testing::TestParamInfo<RawCase> &param) { return "WinType" + std::to_string(param.param.WinType); });

TEST_F(CcPopulateTest, StringsAndBuffersAreCopiedIntoReferencedBlocks)
{
    IPopulateCollection *populate = New(kTyped);
    const UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(populate->AppendElementWinType(nullptr, 17, 17, &empty), STATUS_SUCCESS);
    UCHAR bytes[] = {9, 8, 7};
    const SIZED_BUFFER buffer{3, bytes};
    ASSERT_EQ(populate->AppendElementWinType(nullptr, 11, 11, &buffer), STATUS_SUCCESS);
    ASSERT_EQ(populate->AppendElementWinType(nullptr, 20, 20, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_STRING_VALUE), 1);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_BUFFER_VALUE), 2);
    bytes[0] = 0;
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    CC_ELEMENT element{};
    ASSERT_EQ(collection->GetElement(17, 0, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementUnicodeString);
    EXPECT_EQ(element.String->m_String.Length, 0);
    EXPECT_EQ(cc_test::RefCount(element.String), 1u); // the collection's own; the conversion's is dropped
    ASSERT_EQ(collection->GetElement(20, 0, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementSizedBuffer);
    EXPECT_EQ(element.Buffer->m_Buffer.Data[0], 9);

    // A failed append drops the converted value again.
    const UNICODE_STRING text = Text(u"x");
    EXPECT_EQ(populate->AppendElementWinType(nullptr, 17, 5, &text), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_STRING_VALUE), 1);
    populate->Release();
}

TEST_F(CcPopulateTest, ElementKindMustMatchTheLabel)
{
    qv::testing::TraceCapture trace;
    IPopulateCollection *populate = New(kTyped);
    const CC_ELEMENT u64 = CcMakeElement(CcElementUInt64, 1);
    EXPECT_EQ(populate->AppendElement(8, &u64), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    for (USHORT label : {6, 10, 16}) {
        EXPECT_EQ(populate->AppendElement(label, &u64), STATUS_SUCCESS) << label;
    }
    const CC_ELEMENT nullBuffer = CcMakePointerElement(CcElementSizedBuffer, nullptr);
    EXPECT_EQ(populate->AppendElement(11, &nullBuffer), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expect ReferencedSizedBuffer element but got: CC_ELEMENT<ReferencedSizedBuffer*>"));
    EXPECT_EQ(populate->AppendElement(17, &u64), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expect ReferencedUnicodeString element but got: CC_ELEMENT<uint64_t>"));
    EXPECT_EQ(populate->AppendElement(13, &u64), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expect ITagCollection element but got: CC_ELEMENT<uint64_t>"));
    EXPECT_EQ(populate->AppendElement(4, &u64), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expect CC or interface element but got: CC_ELEMENT<uint64_t>"));
    EXPECT_EQ(populate->AppendElement(kTypedLabels, &u64), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Invalid label index:25"));
    populate->Release();
}

TEST_F(CcPopulateTest, TagCollectionsAreHeldByReference)
{
    ITagCollection *tags = cc_test::MakeTagCollection(MakeTag(0x1800, 1));
    IPopulateCollection *populate = New(kTyped);
    ASSERT_EQ(populate->AppendElementWinType(nullptr, 13, 13, &tags), STATUS_SUCCESS);
    EXPECT_EQ(tags->GetRefCount(), 2u);
    populate->Release();
    EXPECT_EQ(tags->GetRefCount(), 1u);
    tags->Release();
}

// ---- State ----------------------------------------------------------------------------

TEST_F(CcPopulateTest, FormatIsSetOnce)
{
    qv::testing::TraceCapture trace;
    IPopulateCollection *populate = cc_test::NewCollection(m_Context);
    EXPECT_EQ(populate->GetContext(), nullptr);
    IContextCollectionFormat *slot = nullptr;
    EXPECT_EQ(populate->GetFormat(&slot), STATUS_UNSUCCESSFUL);
    const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 1);
    EXPECT_EQ(populate->AppendElement(0, &element), STATUS_UNSUCCESSFUL);
    IContextCollection *done = nullptr;
    EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(populate->AppendElementValue(m_Context, 0, &element.Value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(populate->RemoveElements(0), STATUS_UNSUCCESSFUL);

    IContextCollectionFormat *plain = cc_test::GetFormat(m_Factory, kPlain);
    IContextCollectionFormat *typed = cc_test::GetFormat(m_Factory, kTyped);
    ASSERT_EQ(populate->SetFormat(plain), STATUS_SUCCESS);
    EXPECT_EQ(populate->SetFormat(typed), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("CC format is already set"));
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    EXPECT_EQ(collection->GetFormat(), plain);
    EXPECT_EQ(collection->GetFormatId(), kPlain);

    // The slot ends up with exactly one reference to the format.
    slot = typed;
    typed->AddRef();
    const ULONG plainCount = plain->GetRefCount();
    ASSERT_EQ(populate->GetFormat(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, plain);
    EXPECT_EQ(plain->GetRefCount(), plainCount + 1);
    ASSERT_EQ(populate->GetFormat(&slot), STATUS_SUCCESS);
    EXPECT_EQ(plain->GetRefCount(), plainCount + 1);
    slot->Release();
    typed->Release();
    plain->Release();
    populate->Release();
}

TEST_F(CcPopulateTest, CompletedCollectionIsReadOnly)
{
    IPopulateCollection *populate = New(kPlain);
    const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 1);
    for (USHORT label : {0, 2}) {
        ASSERT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
    }
    IContextCollection *done = nullptr;
    ASSERT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
    EXPECT_EQ(populate->AppendElement(3, &element), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(populate->RemoveElements(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_UNSUCCESSFUL);
    ULONG count = 0;
    ASSERT_EQ(done->GetElementCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(populate->Reserved10(), STATUS_NOT_IMPLEMENTED);
    ULONG64 reserved = 5;
    EXPECT_EQ(done->Reserved9(&reserved), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(reserved, 0u);
    done->Release();
    populate->Release();
}

TEST_F(CcPopulateTest, Reading)
{
    qv::testing::TraceCapture trace;
    IPopulateCollection *populate = New(kInner);
    const UNICODE_STRING s = Text(u"abc");
    ASSERT_EQ(populate->AppendElementValue(m_Context, 0, &s), STATUS_SUCCESS);
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    CC_ELEMENT element{};
    trace.Clear();
    EXPECT_EQ(collection->GetElement(0, 1, &element), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_EQ(collection->GetElement(2, 0, &element), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_TRUE(trace.Contains("Invalid label index(format:102, label:2"));
    ULONG count = 0;
    EXPECT_EQ(collection->GetElementCount(2, &count), STATUS_CC_INVALID_LABEL_INDEX);
    USHORT attribute = 9;
    ASSERT_EQ(collection->GetLabelAttribute(1, &attribute), STATUS_SUCCESS);
    EXPECT_EQ(attribute, 1);
    ASSERT_EQ(collection->GetLabelAttribute(0, &attribute), STATUS_SUCCESS);
    EXPECT_EQ(attribute, 0);
    // Reading needs no completion; for a non-event format a label or field
    // id is the label index.
    ASSERT_EQ(collection->GetElementByLabelOrFieldId(0, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Kind, CcElementUnicodeString);
    ASSERT_EQ(collection->GetElementCountByLabelOrFieldId(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    populate->Release();
}

TEST_F(CcPopulateTest, RemoveElementsReleasesTheirValues)
{
    const UNICODE_STRING text = Text(u"shared");
    ReferencedUnicodeString *string = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&text, PagedPool, 256, &string), STATUS_SUCCESS);
    IPopulateCollection *populate = New(kInner);
    const CC_ELEMENT element = CcMakePointerElement(CcElementUnicodeString, string);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(populate->AppendElement(0, &element), STATUS_SUCCESS);
    }
    EXPECT_EQ(cc_test::RefCount(string), 4u);
    ASSERT_EQ(populate->RemoveElements(0), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(string), 1u);
    ULONG count = 5;
    ASSERT_EQ(dynamic_cast<IContextCollection *>(populate)->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(populate->RemoveElements(7), STATUS_CC_INVALID_LABEL_INDEX);
    ASSERT_EQ(populate->AppendElement(0, &element), STATUS_SUCCESS);
    populate->Release();
    EXPECT_EQ(cc_test::RefCount(string), 1u);
    ReferencedUnicodeString::Release(string);
}

// ---- Nested collections and views ------------------------------------------------------

TEST_F(CcPopulateTest, NestedCollectionMustHaveTheLabelsFormat)
{
    qv::testing::TraceCapture trace;
    IContextCollection *inner = Inner({u"a"}, 1);
    IPopulateCollection *other = New(kOther);
    const UNICODE_STRING s = Text(u"b");
    ASSERT_EQ(other->AppendElementValue(m_Context, 0, &s), STATUS_SUCCESS);
    ULONG number = 2;
    ASSERT_EQ(other->AppendElementValue(m_Context, 1, &number), STATUS_SUCCESS);
    IContextCollection *foreign = nullptr;
    ASSERT_EQ(other->CollectionCompleted(&foreign), STATUS_SUCCESS);
    other->Release();

    IPopulateCollection *outer = New(kOuter);
    ASSERT_EQ(outer->AppendElementValue(m_Context, 0, &inner), STATUS_SUCCESS);
    EXPECT_EQ(inner->GetRefCount(), 2u);
    EXPECT_EQ(outer->AppendElementValue(m_Context, 0, &foreign), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expecting Format (id:102) but assigning a Format (id:104)"));
    EXPECT_EQ(foreign->GetRefCount(), 1u);
    const CC_ELEMENT null = CcMakePointerElement(CcElementCollection, nullptr);
    EXPECT_EQ(outer->AppendElement(0, &null), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Appending to CC label but element is of type: CC_ELEMENT<IContextCollection*>"));
    outer->Release();
    EXPECT_EQ(inner->GetRefCount(), 1u);

    // A label naming format 0 names none: collections of any format go in.
    IPopulateCollection *mixed = New(kAnyNested);
    EXPECT_EQ(mixed->AppendElementValue(m_Context, 0, &foreign), STATUS_SUCCESS);
    EXPECT_EQ(mixed->AppendElementValue(m_Context, 0, &inner), STATUS_SUCCESS);
    mixed->Release();

    // An event format carries no nested format id: any collection goes in.
    const CcLabelConfig labels[] = {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, 0, 1)};
    const CcFormatConfig event{CcEventFormatId(0x31000001), 1, labels};
    ASSERT_EQ(m_Factory->AddEventFormat(&event), STATUS_SUCCESS);
    IPopulateCollection *ecc = New(CcEventFormatId(0x31000001));
    EXPECT_EQ(ecc->AppendElementValue(m_Context, 0, &foreign), STATUS_SUCCESS);
    EXPECT_EQ(ecc->AppendElementValue(m_Context, 0, &inner), STATUS_SUCCESS);
    ecc->Release();
    foreign->Release();
    inner->Release();
}

// The adopting append makes the caller's reference the collection's when it
// takes the element, and leaves it with the caller when it refuses it.
TEST_F(CcPopulateTest, AdoptingAppendTakesTheReferenceOnlyWhenItTakesTheElement)
{
    qv::testing::TraceCapture trace;
    IContextCollection *inner = Inner({u"a"}, 1);
    IContextCollection *foreign = nullptr;
    {
        IPopulateCollection *other = New(kOther);
        const UNICODE_STRING s = Text(u"b");
        ASSERT_EQ(other->AppendElementValue(m_Context, 0, &s), STATUS_SUCCESS);
        ULONG number = 2;
        ASSERT_EQ(other->AppendElementValue(m_Context, 1, &number), STATUS_SUCCESS);
        ASSERT_EQ(other->CollectionCompleted(&foreign), STATUS_SUCCESS);
        other->Release();
    }
    struct Row {
        const char *Name;
        IContextCollection *Element;
        USHORT Label;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"the label's format", inner, 0, STATUS_SUCCESS},
        {"another format", foreign, 0, STATUS_CC_ELEMENT_TYPE_MISMATCH},
        {"a label past the format's", inner, 7, STATUS_CC_INVALID_LABEL_INDEX},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        auto *outer = dynamic_cast<CcPopulateCollection *>(New(kOuter));
        ASSERT_NE(outer, nullptr);
        row.Element->AddRef(); // the reference offered to the collection
        const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, row.Element);
        EXPECT_EQ(outer->AppendElementAdopting(row.Label, &element), row.Status);
        EXPECT_EQ(row.Element->GetRefCount(), 2u);
        if (!NT_SUCCESS(row.Status)) {
            row.Element->Release();
        }
        static_cast<IPopulateCollection *>(outer)->Release();
        EXPECT_EQ(row.Element->GetRefCount(), 1u);
    }
    foreign->Release();
    inner->Release();
}

TEST_F(CcPopulateTest, ViewElementsAreCheckedAndReferenced)
{
    qv::testing::TraceCapture trace;
    ICcInterface *iface = nullptr;
    ASSERT_EQ(m_Factory->GetInterface(kInterface, &iface), STATUS_SUCCESS);
    FactoryConfig more;
    more.Interface(0x801, {});
    ASSERT_EQ(m_Factory->Initialize(more.Get()), STATUS_SUCCESS);
    ICcInterface *wrong = nullptr;
    ASSERT_EQ(m_Factory->GetInterface(0x801, &wrong), STATUS_SUCCESS);
    FakeView view(iface);
    FakeView other(wrong);

    IPopulateCollection *outer = New(kOuter);
    const CC_ELEMENT element = CcMakePointerElement(CcElementInterface, &view);
    ASSERT_EQ(outer->AppendElement(1, &element), STATUS_SUCCESS);
    EXPECT_EQ(view.GetRefCount(), 2u);
    const CC_ELEMENT mismatched = CcMakePointerElement(CcElementInterface, &other);
    EXPECT_EQ(outer->AppendElement(1, &mismatched), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Expecting Interface (id:800) but assigning an Interface (id:801)"));
    const CC_ELEMENT collection = CcMakePointerElement(CcElementCollection, dynamic_cast<IContextCollection *>(outer));
    EXPECT_EQ(outer->AppendElement(1, &collection), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Appending to interface label but element is of type: CC_ELEMENT<IContextCollection*>"));
    EXPECT_EQ(outer->AppendElement(0, &element), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Appending to CC label but element is of type: CC_ELEMENT<IContextInterface*>"));

    // A view needs a context; AppendToInterfaceLabel refuses other labels.
    IContextCollection *inner = Inner({u"v"}, 3);
    EXPECT_EQ(outer->AppendElementValue(nullptr, 1, &inner), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Couldn't create interface from collection:"));
    EXPECT_EQ(outer->AppendToInterfaceLabel(m_Context, 0, inner), STATUS_CC_INVALID_LABEL_TYPE);
    EXPECT_TRUE(trace.Contains("Called AppendToInterfaceLabel on a non Interface label"));
    outer->Release();
    EXPECT_EQ(view.GetRefCount(), 1u);
    inner->Release();
    wrong->Release();
    iface->Release();
}

TEST_F(CcPopulateTest, FulfillsInterface)
{
    qv::testing::TraceCapture trace;
    IContextCollection *inner = Inner({}, 1);
    EXPECT_TRUE(inner->FulfillsInterface(m_Context, kInterface));
    EXPECT_FALSE(inner->FulfillsInterface(m_Context, 0));
    EXPECT_FALSE(inner->FulfillsInterface(m_Context, 0x8FF));
    EXPECT_TRUE(trace.Contains("Couldn't get CC Interface (id:8ff):"));
    IPopulateCollection *plain = New(kPlain);
    EXPECT_FALSE(dynamic_cast<IContextCollection *>(plain)->FulfillsInterface(m_Context, kInterface));
    plain->Release();
    FactoryConfig any;
    any.Interface(CC_INTERFACE_ID_ANY_FORMAT, {});
    ASSERT_EQ(m_Factory->Initialize(any.Get()), STATUS_SUCCESS);
    EXPECT_TRUE(inner->FulfillsInterface(m_Context, CC_INTERFACE_ID_ANY_FORMAT));
    inner->Release();
}

// ---- Event formats: field ids ---------------------------------------------------------

TEST_F(CcPopulateTest, FieldIdOperations)
{
    qv::testing::TraceCapture trace;
    const CcLabelConfig labels[] = {Label(5, CcCardinalityZeroOrMore, 0, 0, 40), Label(18, CcCardinalityZeroOrOne, 0, 0, 41)};
    const CcFormatConfig event{CcEventFormatId(0x31000002), 2, labels};
    ASSERT_EQ(m_Factory->AddEventFormat(&event), STATUS_SUCCESS);
    IPopulateCollection *ecc = New(CcEventFormatId(0x31000002));
    const CC_ELEMENT u16 = CcMakeElement(CcElementUInt16, 0x41);
    const CC_ELEMENT u32 = CcMakeElement(CcElementUInt32, 0x40);
    ASSERT_EQ(ecc->AppendElementByFieldId(41, &u16), STATUS_SUCCESS);
    ASSERT_EQ(ecc->AppendElementByFieldId(40, &u32), STATUS_SUCCESS);
    ASSERT_EQ(ecc->AppendElementByFieldId(40, &u32), STATUS_SUCCESS);
    EXPECT_EQ(ecc->AppendElementByFieldId(42, &u32), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("AppendElementByFieldId failed:"));
    auto *collection = dynamic_cast<IContextCollection *>(ecc);
    CC_ELEMENT element{};
    ASSERT_EQ(collection->GetFieldElementAt(41, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.UInt16, 0x41);
    ASSERT_EQ(collection->GetElementByLabelOrFieldId(41, 0, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.UInt16, 0x41);
    ULONG count = 0;
    ASSERT_EQ(collection->GetElementCountByLabelOrFieldId(40, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(collection->GetElementCountByLabelOrFieldId(0, &count), STATUS_CC_ELEMENT_NOT_FOUND);
    ASSERT_EQ(ecc->RemoveElements(40), STATUS_SUCCESS);
    ASSERT_EQ(collection->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    ecc->Release();

    // Not an event format: nothing is appended.
    IPopulateCollection *plain = New(kPlain);
    EXPECT_EQ(plain->AppendElementByFieldId(0, &u32), STATUS_CC_NOT_EVENT_FORMAT);
    EXPECT_TRUE(trace.Contains("AppendElementByFieldId called on non-ECC CC"));
    ASSERT_EQ(dynamic_cast<IContextCollection *>(plain)->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    plain->Release();
}

// ---- Copies and ownership -------------------------------------------------------------

TEST_F(CcPopulateTest, CopySharesTheSourcesStringBlocks)
{
    IContextCollection *source = Inner({u"first", u"second"}, 7);
    CC_ELEMENT a{};
    CC_ELEMENT b{};
    ASSERT_EQ(source->GetElement(0, 0, &a), STATUS_SUCCESS);
    ASSERT_EQ(source->GetElement(0, 1, &b), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(a.String), 1u);
    IPopulateCollection *copy = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, source, &copy), STATUS_SUCCESS);
    EXPECT_EQ(cc_test::RefCount(a.String), 2u);
    EXPECT_EQ(cc_test::RefCount(b.String), 2u);
    auto *copied = dynamic_cast<IContextCollection *>(copy);
    CC_ELEMENT c{};
    ASSERT_EQ(copied->GetElement(0, 1, &c), STATUS_SUCCESS);
    EXPECT_EQ(c.String, b.String);
    EXPECT_EQ(StringAt(copied, 0, 0), u"first");
    ASSERT_EQ(copied->GetElement(1, 0, &c), STATUS_SUCCESS);
    EXPECT_EQ(c.UInt32, 7u);
    // The copy is writable.
    const UNICODE_STRING third = Text(u"third");
    EXPECT_EQ(copy->AppendElementValue(m_Context, 0, &third), STATUS_SUCCESS);
    copy->Release();
    EXPECT_EQ(cc_test::RefCount(a.String), 1u);
    source->Release();
}

// Nested collections built, copied several levels deep and released in
// every order leave no block behind.
TEST_F(CcPopulateTest, NestedBuildCopyAndReleaseReturnToBaseline)
{
    const auto build = [&]() {
        IPopulateCollection *outer = New(kOuter);
        for (int i = 0; i < 20; ++i) {
            IContextCollection *inner = Inner({u"x", u"yy", u"zzz"}, static_cast<ULONG>(i));
            EXPECT_EQ(outer->AppendElementValue(m_Context, 0, &inner), STATUS_SUCCESS);
            inner->Release(); // the outer collection holds its own reference
        }
        IContextCollection *done = nullptr;
        EXPECT_EQ(outer->CollectionCompleted(&done), STATUS_SUCCESS);
        outer->Release();
        return done;
    };
    IContextCollection *first = build();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetRefCount(), 1u);

    // Copies share the nested collections.
    IPopulateCollection *copy = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, first, &copy), STATUS_SUCCESS);
    CC_ELEMENT nested{};
    ASSERT_EQ(first->GetElement(0, 19, &nested), STATUS_SUCCESS);
    EXPECT_EQ(nested.Collection->GetRefCount(), 2u);
    IContextCollection *second = nullptr;
    ASSERT_EQ(copy->CollectionCompleted(&second), STATUS_SUCCESS);
    copy->Release();

    // A copy of the copy outlives both.
    IPopulateCollection *third = nullptr;
    ASSERT_EQ(CreatePopulateCollectionFromCollection(m_Context, second, &third), STATUS_SUCCESS);
    first->Release();
    second->Release();
    EXPECT_EQ(nested.Collection->GetRefCount(), 1u);
    ULONG count = 0;
    ASSERT_EQ(dynamic_cast<IContextCollection *>(third)->GetElementCount(0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 20u);
    ASSERT_EQ(third->RemoveElements(0), STATUS_SUCCESS);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_STRING_VALUE), 0);
    third->Release();
    // TearDown checks the baseline once the factory is gone.
}

TEST_F(CcPopulateTest, FailedCopyIsTheCallersToRelease)
{
    // Another context's factory lacks the source's format.
    IContextCollection *source = Inner({u"s"}, 1);
    ComponentContext *elsewhere = m_Program.NewContext();
    IPopulateCollection *copy = nullptr;
    EXPECT_EQ(CreatePopulateCollectionFromCollection(elsewhere, source, &copy), STATUS_CC_FORMAT_NOT_FOUND);
    ASSERT_NE(copy, nullptr);
    copy->Release();
    source->Release();
}

TEST_F(CcPopulateTest, CompletedCollectionIsReadByManyThreads)
{
    IContextCollection *inner = Inner({u"a", u"b", u"c"}, 11);
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CC_ELEMENT element{};
                inner->AddRef();
                if (!NT_SUCCESS(inner->GetElement(0, static_cast<ULONG>(i % 3), &element)) ||
                    element.String->m_String.Length != 2) {
                    mismatches.fetch_add(1);
                }
                inner->Release();
            }
        });
    }
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(inner->GetRefCount(), 1u);
    inner->Release();
}

// ---- Kept label records ------------------------------------------------------------

// A format of another implementation answering as the one it wraps: a
// collection reads its labels through the interface's getters.
class ForwardingFormat : public qv::testing::TestObject<IContextCollectionFormat> {
public:
    explicit ForwardingFormat(IContextCollectionFormat *inner) : m_Inner(inner) {}
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG64 GetId() override { return m_Inner->GetId(); }
    BOOLEAN IsEventFormat() override { return m_Inner->IsEventFormat(); }
    USHORT GetLabelCount() override { return m_Inner->GetLabelCount(); }
    NTSTATUS GetLabelWinType(USHORT label, USHORT *winType) override
    {
        return m_Inner->GetLabelWinType(label, winType);
    }
    NTSTATUS GetLabelFormat(USHORT label, CC_LABEL_FORMAT *format) override
    {
        return m_Inner->GetLabelFormat(label, format);
    }
    NTSTATUS GetLabelInterfaceId(USHORT label, ULONG64 *id) override { return m_Inner->GetLabelInterfaceId(label, id); }
    NTSTATUS GetLabelCardinality(USHORT label, USHORT *cardinality) override
    {
        return m_Inner->GetLabelCardinality(label, cardinality);
    }
    NTSTATUS GetLabelAttribute(USHORT label, USHORT *attribute) override
    {
        return m_Inner->GetLabelAttribute(label, attribute);
    }
    NTSTATUS GetLabelFieldId(USHORT label, USHORT *fieldId) override
    {
        return m_Inner->GetLabelFieldId(label, fieldId);
    }
    NTSTATUS GetLabelIndexByFieldId(USHORT fieldId, USHORT *label) override
    {
        return m_Inner->GetLabelIndexByFieldId(fieldId, label);
    }

private:
    IContextCollectionFormat *m_Inner;
};

// An append as it goes when every answer is asked of the format at the call;
// the label records a collection keeps from SetFormat must give the same.
NTSTATUS AppendByTheFormat(IContextCollectionFormat *format, USHORT label, const CC_ELEMENT *element, ULONG stored)
{
    USHORT winType = 0;
    NTSTATUS status = format->GetLabelWinType(label, &winType);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CcCheckElementForWinType(winType, element);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CC_LABEL_FORMAT labelFormat{};
    status = format->GetLabelFormat(label, &labelFormat);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (labelFormat.Kind == CcLabelFormatInterface) {
        // The cases append no views.
        return STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    if (labelFormat.Kind == CcLabelFormatCollection) {
        if (element->Kind != CcElementCollection || element->Collection == nullptr) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        if (!format->IsEventFormat() && labelFormat.Value != 0 &&
            element->Collection->GetFormatId() != labelFormat.Value) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
    }
    USHORT cardinality = 0;
    format->GetLabelCardinality(label, &cardinality);
    return CcIsSingleCardinality(cardinality) && stored != 0 ? STATUS_CC_LABEL_NOT_POPULATED : STATUS_SUCCESS;
}

// Random formats of 1 to 12 labels (kept in the object up to 4, in a block
// beyond), plain and event formats, every label format kind including an
// invalid one; random appends, some past the last label. Statuses, stored
// elements, attributes and completion follow the format's own answers, both
// for the factory's formats (read without virtual calls) and for another
// implementation of the interface.
TEST_F(CcPopulateTest, KeptLabelRecordsAnswerAsTheFormat)
{
    qv::testing::TraceCapture trace;
    std::mt19937 random(55);
    const USHORT winTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19, 21, 22, 23};
    const USHORT kinds[] = {CcLabelFormatPlain, CcLabelFormatCollection, CcLabelFormatInterface, 5};
    const ULONG64 nestedFormats[] = {kInner, kOther, 0};
    ReferencedUnicodeString *text = nullptr;
    const UNICODE_STRING value = Text(u"kept");
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&value, PagedPool, QV_TAG_CC_STRING_VALUE, &text), STATUS_SUCCESS);
    IContextCollection *inner = Inner({u"x"}, 1);
    IContextCollection *nestedOther = nullptr;
    {
        IPopulateCollection *populate = New(kOther);
        const CC_ELEMENT s = CcMakePointerElement(CcElementUnicodeString, text);
        const CC_ELEMENT n = CcMakeElement(CcElementUInt32, 2);
        ASSERT_EQ(populate->AppendElement(0, &s), STATUS_SUCCESS);
        ASSERT_EQ(populate->AppendElement(1, &n), STATUS_SUCCESS);
        ASSERT_EQ(populate->CollectionCompleted(&nestedOther), STATUS_SUCCESS);
        populate->Release();
    }
    const CC_ELEMENT candidates[] = {
        CcMakeElement(CcElementUInt8, 0x1FF),
        CcMakeElement(CcElementUInt16, 0x12345),
        CcMakeElement(CcElementUInt32, 0xFFFFFFFF),
        CcMakeElement(CcElementInt32, 0x80000000),
        CcMakeElement(CcElementUInt64, 0x0102030405060708),
        CcMakeElement(CcElementInt64, 0x8000000000000000),
        CcMakeElement(CcElementInt8, 0x80),
        CcMakePointerElement(CcElementUnicodeString, text),
        CcMakePointerElement(CcElementCollection, inner),
        CcMakePointerElement(CcElementCollection, nestedOther),
        CcMakePointerElement(CcElementCollection, nullptr),
    };
    for (int round = 0; round < 300; ++round) {
        const auto count = static_cast<USHORT>(1 + random() % 12);
        const bool event = random() % 4 == 0;
        const ULONG64 id = event ? CcEventFormatId(0x7000 + round) : 0x1000 + round;
        std::vector<CcLabelConfig> labels;
        for (USHORT i = 0; i < count; ++i) {
            const USHORT kind = kinds[random() % 4];
            const ULONG64 nested = kind == CcLabelFormatCollection  ? nestedFormats[random() % 3]
                                   : kind == CcLabelFormatInterface ? kInterface
                                                                    : random() % 0x20000;
            labels.push_back(Label(winTypes[random() % std::size(winTypes)], static_cast<USHORT>(random() % 4), kind,
                                   nested, static_cast<USHORT>(100 + i), static_cast<USHORT>(random() % 2)));
        }
        const CcFormatConfig config{id, count, labels.data()};
        ASSERT_NO_FATAL_FAILURE(AddFormat(config, event));
        IContextCollectionFormat *format = cc_test::GetFormat(m_Factory, id);
        ASSERT_NE(format, nullptr);
        ForwardingFormat forwarding(format);
        IPopulateCollection *populate = New(id);
        ASSERT_NE(populate, nullptr);
        auto *collection = dynamic_cast<IContextCollection *>(populate);
        IObject *object = nullptr;
        ASSERT_EQ(CreateCcPopulateCollection(m_Context, &object), STATUS_SUCCESS);
        auto *other = dynamic_cast<CcPopulateCollection *>(object);
        ASSERT_EQ(other->SetFormat(&forwarding), STATUS_SUCCESS);
        std::vector<std::vector<CC_ELEMENT>> stored(count + 2);
        for (int append = 0; append < 3 * count; ++append) {
            const auto label = static_cast<USHORT>(random() % (count + 2));
            const CC_ELEMENT &element = candidates[random() % std::size(candidates)];
            const NTSTATUS expected = AppendByTheFormat(format, label, &element, stored[label].size());
            ASSERT_EQ(populate->AppendElement(label, &element), expected)
                << "format " << std::hex << id << std::dec << " label " << label << " kind " << int{element.Kind};
            ASSERT_EQ(other->AppendElement(label, &element), expected) << "forwarded, label " << label;
            if (NT_SUCCESS(expected)) {
                stored[label].push_back(element);
            }
        }
        NTSTATUS completion = STATUS_SUCCESS;
        for (USHORT label = 0; label < count; ++label) {
            USHORT cardinality = 0;
            USHORT attribute = 0;
            format->GetLabelCardinality(label, &cardinality);
            format->GetLabelAttribute(label, &attribute);
            USHORT kept = 0;
            ASSERT_EQ(collection->GetLabelAttribute(label, &kept), STATUS_SUCCESS);
            EXPECT_EQ(kept, attribute);
            ULONG elements = 0;
            ASSERT_EQ(collection->GetElementCount(label, &elements), STATUS_SUCCESS);
            ASSERT_EQ(elements, stored[label].size());
            ASSERT_EQ(other->GetLabelAttribute(label, &kept), STATUS_SUCCESS);
            EXPECT_EQ(kept, attribute);
            ASSERT_EQ(other->GetElementCount(label, &elements), STATUS_SUCCESS);
            ASSERT_EQ(elements, stored[label].size());
            for (ULONG i = 0; i < elements; ++i) {
                for (IContextCollection *built : {collection, static_cast<IContextCollection *>(other)}) {
                    CC_ELEMENT read{};
                    ASSERT_EQ(built->GetElement(label, i, &read), STATUS_SUCCESS);
                    EXPECT_EQ(read.Kind, stored[label][i].Kind);
                    EXPECT_EQ(read.Value, stored[label][i].Value);
                }
            }
            if (elements == 0 && CcIsRequiredCardinality(cardinality) && NT_SUCCESS(completion)) {
                completion = STATUS_CC_LABEL_NOT_POPULATED;
            }
        }
        EXPECT_EQ(collection->GetFormatId(), id);
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), completion);
        ReleaseInterface(done);
        EXPECT_EQ(other->CollectionCompleted(&done), completion);
        ReleaseInterface(done);
        object->Release();
        populate->Release();
        format->Release();
    }
    nestedOther->Release();
    inner->Release();
    ReferencedUnicodeString::Release(text);
}

// The shorter ways (AppendScalar, AppendScalarWinType, AppendElementsAdopting,
// CompleteHandingOver) against the calls they stand for, on random formats as
// above: the same statuses, traces, stored elements and references, appends
// past the last label, to a completed collection and with every kind of
// element included.
TEST_F(CcPopulateTest, ShorterAppendsAnswerAsTheCheckedOnes)
{
    qv::testing::TraceCapture trace;
    std::mt19937 random(173);
    const USHORT winTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18, 19, 21, 22, 23};
    const USHORT kinds[] = {CcLabelFormatPlain, CcLabelFormatCollection, CcLabelFormatInterface, 5};
    const ULONG64 nestedFormats[] = {kInner, kOther, 0};
    IContextCollection *inner = Inner({u"x"}, 1);
    IContextCollection *other = nullptr;
    {
        IPopulateCollection *populate = New(kOther);
        const CC_ELEMENT n = CcMakeElement(CcElementUInt32, 2);
        ASSERT_EQ(populate->AppendElement(1, &n), STATUS_SUCCESS);
        ASSERT_EQ(populate->CollectionCompleted(&other), STATUS_SUCCESS);
        populate->Release();
    }
    const CC_ELEMENT scalars[] = {
        CcMakeElement(CcElementUInt8, 0x1FF),
        CcMakeElement(CcElementUInt16, 0x12345),
        CcMakeElement(CcElementUInt32, 0xFFFFFFFF),
        CcMakeElement(CcElementInt32, 0x80000000),
        CcMakeElement(CcElementUInt64, 0x0102030405060708),
        CcMakeElement(CcElementInt64, 0x8000000000000000),
        CcMakeElement(CcElementInt8, 0x80),
        CcMakeElement(CcElementEmpty, 0),
    };
    const CC_ELEMENT nested[] = {
        CcMakePointerElement(CcElementCollection, inner),
        CcMakePointerElement(CcElementCollection, other),
        CcMakePointerElement(CcElementCollection, nullptr),
        CcMakeElement(CcElementUInt32, 7),
    };
    // What one call traced, without the time stamps.
    auto traced = [&trace](auto call) {
        trace.Clear();
        const NTSTATUS status = call();
        return std::make_pair(status, trace.Messages());
    };
    for (int round = 0; round < 200; ++round) {
        const auto count = static_cast<USHORT>(1 + random() % 12);
        const bool event = random() % 4 == 0;
        const ULONG64 id = event ? CcEventFormatId(0x7800 + round) : 0x1800 + round;
        std::vector<CcLabelConfig> labels;
        for (USHORT i = 0; i < count; ++i) {
            const USHORT kind = kinds[random() % 4];
            const ULONG64 value = kind == CcLabelFormatCollection  ? nestedFormats[random() % 3]
                                  : kind == CcLabelFormatInterface ? kInterface
                                                                   : random() % 0x20000;
            // Collection labels take win type 4 half the time, the others any.
            const USHORT winType =
                kind == CcLabelFormatCollection && random() % 2 == 0 ? 4 : winTypes[random() % std::size(winTypes)];
            labels.push_back(
                Label(winType, static_cast<USHORT>(random() % 4), kind, value, static_cast<USHORT>(100 + i)));
        }
        const CcFormatConfig config{id, count, labels.data()};
        ASSERT_NO_FATAL_FAILURE(AddFormat(config, event));
        auto *checked = dynamic_cast<CcPopulateCollection *>(New(id));
        auto *shorter = dynamic_cast<CcPopulateCollection *>(New(id));
        ASSERT_NE(checked, nullptr);
        ASSERT_NE(shorter, nullptr);
        // The last rounds append to completed collections too.
        const bool completedFirst = round >= 190;
        if (completedFirst) {
            IContextCollection *done = nullptr;
            if (NT_SUCCESS(checked->CollectionCompleted(&done))) {
                done->Release();
                // The test's reference, handed over: still the one.
                ASSERT_EQ(shorter->CompleteHandingOver(&done), STATUS_SUCCESS);
                ASSERT_EQ(shorter->GetRefCount(), 1u);
            }
        }
        for (int step = 0; step < 3 * count; ++step) {
            const auto label = static_cast<USHORT>(random() % (count + 2));
            SCOPED_TRACE(::testing::Message() << "format " << std::hex << id << std::dec << " label " << label);
            switch (random() % 3) {
            case 0: {
                const CC_ELEMENT &element = scalars[random() % std::size(scalars)];
                const auto a = traced([&] { return checked->AppendElement(label, &element); });
                const auto b = traced([&] { return shorter->AppendScalar(label, &element); });
                ASSERT_EQ(a, b) << "scalar of kind " << int{element.Kind};
                break;
            }
            case 1: {
                const USHORT winType = winTypes[random() % std::size(winTypes)];
                // Scalar win types read the raw value; 4 and 17 take none here
                // and are refused alike before reading it.
                if (winType == 4 || winType == 17) {
                    break;
                }
                const ULONG64 raw = 0x8081828384858687ull;
                const auto a = traced([&] { return checked->AppendElementWinType(m_Context, winType, label, &raw); });
                const auto b = traced([&] { return shorter->AppendScalarWinType(m_Context, winType, label, &raw); });
                ASSERT_EQ(a, b) << "win type " << winType;
                break;
            }
            default: {
                CC_ELEMENT run[4];
                const auto length = static_cast<ULONG>(1 + random() % 4);
                for (ULONG i = 0; i < length; ++i) {
                    run[i] = nested[random() % std::size(nested)];
                }
                // Each side offers one reference per collection element.
                auto offer = [&](bool add) {
                    for (ULONG i = 0; i < length; ++i) {
                        if (run[i].Kind == CcElementCollection && run[i].Collection != nullptr) {
                            add ? run[i].Collection->AddRef() : run[i].Collection->Release();
                        }
                    }
                };
                auto giveBack = [&](ULONG from) {
                    for (ULONG i = from; i < length; ++i) {
                        if (run[i].Kind == CcElementCollection && run[i].Collection != nullptr) {
                            run[i].Collection->Release();
                        }
                    }
                };
                offer(true);
                ULONG taken = 0;
                const auto a = traced([&] {
                    NTSTATUS status = STATUS_SUCCESS;
                    for (; taken < length && NT_SUCCESS(status = checked->AppendElementAdopting(label, &run[taken]));
                         ++taken) {
                    }
                    return taken == length ? STATUS_SUCCESS : status;
                });
                giveBack(taken);
                offer(true);
                ULONG adopted = 0;
                const auto b = traced([&] { return shorter->AppendElementsAdopting(label, run, length, &adopted); });
                giveBack(adopted);
                ASSERT_EQ(a, b) << "run of " << length;
                ASSERT_EQ(adopted, taken);
                break;
            }
            }
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSameElements(checked, shorter, count));
        IContextCollection *a = nullptr;
        IContextCollection *b = nullptr;
        const auto completedA = traced([&] { return checked->CollectionCompleted(&a); });
        const auto completedB = traced([&] { return shorter->CompleteHandingOver(&b); });
        EXPECT_EQ(completedA, completedB);
        if (NT_SUCCESS(completedB.first)) {
            EXPECT_EQ(b, static_cast<IContextCollection *>(shorter));
            EXPECT_EQ(shorter->GetRefCount(), 1u); // the caller's, handed over
            EXPECT_EQ(checked->GetRefCount(), 2u);
            a->Release();
            b->Release();
        } else {
            EXPECT_EQ(b, nullptr);
            static_cast<IPopulateCollection *>(shorter)->Release();
        }
        static_cast<IPopulateCollection *>(checked)->Release();
    }
    // Every reference offered and not kept went back.
    EXPECT_EQ(inner->GetRefCount(), 1u);
    EXPECT_EQ(other->GetRefCount(), 1u);
    other->Release();
    inner->Release();
}

// A collection made with room (label records, lent first element blocks)
// against a plain one, on random formats of up to twelve labels: the same
// statuses, elements, serialized bytes and references, with rooms smaller
// and larger than the format, blocks lent to labels of any kind and labels
// growing past their lent block.
TEST_F(CcPopulateTest, CollectionWithRoomAnswersAsAPlainOne)
{
    std::mt19937 random(1099);
    IContextCollection *inner = Inner({u"x"}, 1);
    for (int round = 0; round < 150; ++round) {
        const auto count = static_cast<USHORT>(1 + random() % 12);
        const ULONG64 id = 0x2800 + round;
        std::vector<CcLabelConfig> labels;
        for (USHORT i = 0; i < count; ++i) {
            const auto cardinality = static_cast<USHORT>(random() % 4);
            labels.push_back(random() % 2 == 0 ? Label(5, cardinality)
                                               : Label(eWTCONTEXT_COLLECTION, cardinality, CcLabelFormatCollection, 0));
        }
        const CcFormatConfig config{id, count, labels.data()};
        ASSERT_NO_FATAL_FAILURE(AddFormat(config, false));
        IContextCollectionFormat *format = nullptr;
        ASSERT_EQ(m_Factory->GetFormat(id, &format), STATUS_SUCCESS);
        const auto roomLabels = static_cast<USHORT>(random() % 14);
        const auto roomBlocks = static_cast<USHORT>(random() % 5);
        SCOPED_TRACE(::testing::Message() << "labels " << count << " room " << roomLabels << "/" << roomBlocks);
        auto *plain = dynamic_cast<CcPopulateCollection *>(New(id));
        CcPopulateCollection *roomy = CcPopulateCollection::CreateWithRoom(m_Context, roomLabels, roomBlocks);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(roomy, nullptr);
        // Before a format there is nothing to lend to.
        roomy->UseRoomBlock(0);
        ASSERT_EQ(roomy->SetFormat(format), STATUS_SUCCESS);
        format->Release();
        for (int step = 0; step < 4 * count + 12; ++step) {
            const auto label = static_cast<USHORT>(random() % (count + 1));
            switch (random() % 4) {
            case 0:
                roomy->UseRoomBlock(label);
                break;
            case 1: {
                const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, inner);
                ASSERT_EQ(plain->AppendElement(label, &element), roomy->AppendElement(label, &element));
                break;
            }
            default: {
                // Runs on one label, past a lent block's eight now and then.
                const auto run = static_cast<ULONG>(1 + random() % 6);
                for (ULONG i = 0; i < run; ++i) {
                    const CC_ELEMENT element = CcMakeElement(CcElementUInt32, step * 8 + i);
                    ASSERT_EQ(plain->AppendElement(label, &element), roomy->AppendElement(label, &element));
                }
                break;
            }
            }
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSameElements(plain, roomy, count));
        IContextCollection *a = nullptr;
        IContextCollection *b = nullptr;
        const NTSTATUS completed = plain->CollectionCompleted(&a);
        ASSERT_EQ(roomy->CollectionCompleted(&b), completed);
        if (NT_SUCCESS(completed)) {
            ULONG sizeA = 0;
            ULONG sizeB = 0;
            ASSERT_EQ(a->Serialize(nullptr, 0, &sizeA), b->Serialize(nullptr, 0, &sizeB));
            ASSERT_EQ(sizeA, sizeB);
            std::vector<UCHAR> bytesA(sizeA);
            std::vector<UCHAR> bytesB(sizeB);
            ASSERT_EQ(a->Serialize(bytesA.data(), sizeA, &sizeA), STATUS_SUCCESS);
            ASSERT_EQ(b->Serialize(bytesB.data(), sizeB, &sizeB), STATUS_SUCCESS);
            EXPECT_EQ(bytesA, bytesB);
            a->Release();
            b->Release();
        }
        static_cast<IPopulateCollection *>(plain)->Release();
        static_cast<IPopulateCollection *>(roomy)->Release();
        // Every reference the two took went with them.
        ASSERT_EQ(inner->GetRefCount(), 1u);
    }
    inner->Release();
}

// With room for its labels and blocks, a collection of six labels (two of
// them filled) takes no block of its own beyond the object; a ninth element
// in a lent label takes one, and a third filled label another.
TEST_F(CcPopulateTest, CollectionWithRoomTakesNoFurtherBlocks)
{
    const CcLabelConfig labels[] = {
        Label(5, CcCardinalityExactlyOne), Label(5), Label(5), Label(5), Label(5), Label(5)};
    ASSERT_NO_FATAL_FAILURE(AddFormat(CcFormatConfig{0x2700, 6, labels}, false));
    IContextCollectionFormat *format = nullptr;
    ASSERT_EQ(m_Factory->GetFormat(0x2700, &format), STATUS_SUCCESS);
    const LONG64 objects = m_Counters.Objects(QV_TAG_OBJECT);
    const LONG64 buffers = m_Counters.Objects(QV_TAG_CC_LABEL_BUFFERS);
    const LONG64 blocks = m_Counters.Objects(QV_TAG_CC_ELEMENT_BLOCK);
    CcPopulateCollection *roomy = CcPopulateCollection::CreateWithRoom(m_Context, 6, 2);
    ASSERT_NE(roomy, nullptr);
    ASSERT_EQ(roomy->SetFormat(format), STATUS_SUCCESS);
    format->Release();
    ULONG next = 0;
    auto append = [roomy, &next](USHORT label, ULONG count) {
        for (ULONG i = 0; i < count; ++i) {
            const CC_ELEMENT element = CcMakeElement(CcElementUInt32, label * 100 + next++);
            ASSERT_EQ(roomy->AppendElement(label, &element), STATUS_SUCCESS);
        }
    };
    roomy->UseRoomBlock(0); // single: nothing lent
    roomy->UseRoomBlock(2);
    roomy->UseRoomBlock(4);
    roomy->UseRoomBlock(5); // no room left
    append(0, 1);
    append(2, 8);
    append(4, 3);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_OBJECT), objects + 1);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_LABEL_BUFFERS), buffers);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), blocks);
    append(2, 1);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), blocks + 1);
    append(5, 1);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), blocks + 2);
    CC_ELEMENT element{};
    ASSERT_EQ(roomy->GetElement(2, 8, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Value, 212u); // the thirteenth appended
    ASSERT_EQ(roomy->GetElement(4, 2, &element), STATUS_SUCCESS);
    EXPECT_EQ(element.Value, 411u);
    static_cast<IPopulateCollection *>(roomy)->Release();
    EXPECT_EQ(m_Counters.Objects(QV_TAG_OBJECT), objects);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_CC_ELEMENT_BLOCK), blocks);
}

} // namespace
