// Selectors over real collections and the operand resolutions built on
// them: the four selector forms and their refusals, traversal over several
// roots, single elements, existence, numbers, strings and buffers, tag
// collections, format and interface ids, WriteValue and typed values with
// cardinality; the element conversions that need a real collection.

#include <gtest/gtest.h>

#include "core/collections/cc_traversal.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/tests/dz_operand_fixture.h"

namespace {

using dztest::kEvent;
using dztest::kInner;
using dztest::kInnerView;

class ResolveTest : public dztest::OperandTest {
protected:
    // Event: u32s {7, 0x10045}, strings {"ab"}, one i16 -2, Inner collections
    // {1, 2} and {3}, one buffer {1, 2}, one tag collection {0x99}, u16s none,
    // one view of Inner {9}.
    IContextCollection *Event()
    {
        IPopulateCollection *p = New(kEvent);
        Put(p, 0, CcElementUInt32, 7);
        Put(p, 0, CcElementUInt32, 0x10045);
        Text(p, 1, u"ab");
        Put(p, 2, CcElementInt16, static_cast<USHORT>(-2));
        Put(p, 3, CcElementCollection, reinterpret_cast<ULONG64>(Inner({1, 2})));
        Put(p, 3, CcElementCollection, reinterpret_cast<ULONG64>(Inner({3})));
        const UCHAR bytes[] = {1, 2};
        const SIZED_BUFFER buffer{2, const_cast<UCHAR *>(bytes)};
        EXPECT_EQ(p->AppendElementWinType(Ctx(), eWTBINARY, 4, &buffer), STATUS_SUCCESS);
        ITagCollection *tags = cc_test::MakeTagCollection(0x99);
        Put(p, 5, CcElementTagCollection, reinterpret_cast<ULONG64>(tags));
        tags->Release();
        EXPECT_EQ(p->AppendToInterfaceLabel(Ctx(), 7, Inner({9})), STATUS_SUCCESS);
        return Complete(p);
    }

    IContextInterface *View(IContextCollection *collection)
    {
        IContextInterface *view = nullptr;
        EXPECT_EQ(ContextCollectionToInterface(Ctx(), collection, kInnerView, &view), STATUS_SUCCESS);
        return view;
    }

    void HoldCollections(ULONG reg, std::vector<IContextCollection *> collections)
    {
        for (IContextCollection *c : collections) {
            ASSERT_EQ(AppendCcToRegister(Reg(reg), c), STATUS_SUCCESS);
        }
    }

    static std::vector<ULONG64> Slots(const Register *reg)
    {
        return std::vector<ULONG64>(reg->m_Slots, reg->m_Slots + reg->m_Count);
    }

    static std::u16string StringAt(const Register *reg, ULONG64 i)
    {
        const UNICODE_STRING *s =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(reg->m_Slots[i]));
        return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2);
    }
};

TEST_F(ResolveTest, SelectorRootsAndTheirRefusals)
{
    Prepare(nullptr);
    HoldCollections(1, {Inner({1}), Inner({2})});
    ASSERT_EQ(Register::AppendValue(Reg(2), RegisterTypeUInt32, 5), STATUS_SUCCESS);
    struct {
        DarozazozuValue selector;
        NTSTATUS status;
        const char *message;
    } cases[] = {
        {Selector(DzValueContextSelector, {0}), STATUS_BAD_CONFIGURATION,
         "Selector references a null incoming context collection"},
        {Selector(DzValueContextSelectorV7, {0}), STATUS_BAD_CONFIGURATION,
         "Selector references a null incoming context collection"},
        {Selector(DzValueContextSelectorV7b, {0}), STATUS_BAD_CONFIGURATION,
         "Selector references a null incoming context interface"},
        {RegSelector(DzValueRegSelector, 1, {0}), STATUS_BAD_CONFIGURATION,
         "Selector V1 register index 1 contains 2 value(s) exactly 1 expected"},
        {RegSelector(DzValueRegSelector, 2, {0}), STATUS_OBJECT_TYPE_MISMATCH,
         "Failed to get root CC from register 2 "},
        {RegSelector(DzValueRegCcSelectorV7, 9, {0}), STATUS_BAD_CONFIGURATION,
         "Selector references an invalid register index 9"},
        {Value(DzValueUint64, 0), STATUS_BAD_CONFIGURATION, "because it is an invalid type: 3"},
    };
    for (const auto &c : cases) {
        DzTemporary root(&m_Run);
        ASSERT_EQ(root.Acquire(), STATUS_SUCCESS);
        DzSelectorPath path;
        EXPECT_EQ(ResolveSelectorCcPath(&m_Run, &c.selector, root.Get(), &path), c.status) << c.message;
        EXPECT_TRUE(m_Trace.Contains(c.message)) << c.message;
        FreeSelectorPath(&path);
        CC_ELEMENT element{};
        EXPECT_EQ(ResolveSelectorElement(&m_Run, &c.selector, &element), c.status) << c.message;
        EXPECT_EQ(element.Kind, CcElementEmpty);
    }
    // The version-1 path is a copy of the labels of its 6-byte elements.
    IContextCollection *one = Inner({4});
    Register::Clear(Reg(1));
    HoldCollections(1, {one});
    DzTemporary root(&m_Run);
    ASSERT_EQ(root.Acquire(), STATUS_SUCCESS);
    DzSelectorPath path;
    const DarozazozuValue v1 = RegSelector(DzValueRegSelector, 1, {0, 513});
    ASSERT_EQ(ResolveSelectorCcPath(&m_Run, &v1, root.Get(), &path), STATUS_SUCCESS);
    EXPECT_TRUE(path.m_Allocated);
    ASSERT_EQ(path.m_Count, 2);
    EXPECT_EQ(path.m_Labels[1], 513);
    EXPECT_EQ(root.Get()->m_Slots[0], reinterpret_cast<ULONG64>(one));
    FreeSelectorPath(&path);
}

TEST_F(ResolveTest, TraversalOverSeveralRootsInRegisterOrder)
{
    Prepare(nullptr);
    HoldCollections(1, {Inner({1, 2}), Inner({}), Inner({3, 4, 5})});
    for (const USHORT type : {DzValueRegCcSelectorV7, DzValueRegCcSelectorV7b}) {
        const DarozazozuValue selector = RegSelector(type, 1, {0});
        Register out;
        ASSERT_EQ(TraverseCcElements(&m_Run, &selector, true, RegisterAppendCallback, &out), STATUS_SUCCESS);
        EXPECT_EQ(Slots(&out), (std::vector<ULONG64>{1, 2, 3, 4, 5}));
        EXPECT_EQ(out.GetValueType(), RegisterTypeUInt32);
        Register::Destroy(&out);
    }
    // Labels off their 2-byte alignment are read through a copy.
    std::vector<uint8_t> odd = {0xEE, 0x00, 0x00};
    DarozazozuTable oddPath{1, reinterpret_cast<ULONG64>(odd.data() + 1)};
    DarozazozuRegSelector oddRecord{1, reinterpret_cast<ULONG64>(&oddPath)};
    const DarozazozuValue unaligned{DzValueRegCcSelectorV7, reinterpret_cast<ULONG64>(&oddRecord)};
    {
        DzTemporary root(&m_Run);
        ASSERT_EQ(root.Acquire(), STATUS_SUCCESS);
        DzSelectorPath path;
        ASSERT_EQ(ResolveSelectorCcPath(&m_Run, &unaligned, root.Get(), &path), STATUS_SUCCESS);
        EXPECT_EQ(path.m_Allocated, reinterpret_cast<uintptr_t>(odd.data() + 1) % 2 != 0);
        EXPECT_EQ(path.m_Labels[0], 0);
        EXPECT_EQ(root.Get()->GetCount(), 3u);
        FreeSelectorPath(&path);
        Register out;
        ASSERT_EQ(TraverseCcElements(&m_Run, &unaligned, true, RegisterAppendCallback, &out), STATUS_SUCCESS);
        EXPECT_EQ(out.GetCount(), 5u);
        Register::Destroy(&out);
    }
    // Nothing reached: success unless an element is required.
    const DarozazozuValue none = RegSelector(DzValueRegCcSelectorV7, 1, {1});
    Register out;
    EXPECT_EQ(TraverseCcElements(&m_Run, &none, false, RegisterAppendCallback, &out), STATUS_SUCCESS);
    EXPECT_EQ(TraverseCcElements(&m_Run, &none, true, RegisterAppendCallback, &out), STATUS_NO_MORE_FILES);
    // A callback failure ends the walk with its status.
    ASSERT_EQ(Register::AppendValue(&out, RegisterTypeInt8, 1), STATUS_SUCCESS);
    const DarozazozuValue all = RegSelector(DzValueRegCcSelectorV7, 1, {0});
    EXPECT_EQ(TraverseCcElements(&m_Run, &all, true, RegisterAppendCallback, &out), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_TRUE(m_Trace.Contains("Callback failed: "));
    // The existence callback stops the walk over three elements at the first.
    struct Counting {
        static NTSTATUS Call(void *count, const CC_ELEMENT *element)
        {
            ++*static_cast<int *>(count);
            return ExistenceCallback(nullptr, element);
        }
    };
    int calls = 0;
    Register::Clear(Reg(1));
    HoldCollections(1, {Inner({1, 2, 3})});
    EXPECT_EQ(TraverseCcElements(&m_Run, &all, true, Counting::Call, &calls), STATUS_CANCELLED);
    EXPECT_EQ(calls, 1);
    // A root register of numbers is no root.
    ASSERT_EQ(Register::AppendValue(Reg(2), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    const DarozazozuValue numbers = RegSelector(DzValueRegCcSelectorV7, 2, {0});
    EXPECT_EQ(TraverseCcElements(&m_Run, &numbers, false, RegisterAppendCallback, &out), STATUS_BAD_CONFIGURATION);
    Register::Destroy(&out);
}

TEST_F(ResolveTest, SingleElementsExistenceAndNumbers)
{
    IContextCollection *event = Event();
    Prepare(event);
    CC_ELEMENT element{};
    // A path that reaches nothing, and one that reaches two.
    const DarozazozuValue nothing = Selector(DzValueContextSelectorV7, {6});
    EXPECT_EQ(ResolveSelectorElement(&m_Run, &nothing, &element), STATUS_NO_MORE_FILES);
    EXPECT_TRUE(m_Trace.Contains("Failed to traverse CC elements from selector: "));
    const DarozazozuValue two = Selector(DzValueContextSelectorV7, {0});
    EXPECT_EQ(ResolveSelectorElement(&m_Run, &two, &element), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Expecting only 1 CC element from selector but seeing morethan 1"));
    // One string element, with its own reference.
    const DarozazozuValue text = Selector(DzValueContextSelectorV7, {1});
    ASSERT_EQ(ResolveSelectorElement(&m_Run, &text, &element), STATUS_SUCCESS);
    ASSERT_EQ(element.Kind, CcElementUnicodeString);
    EXPECT_EQ(cc_test::RefCount(element.String), 2u);
    ReleaseCcElementValue(&element);
    // Nested: the u32s of every Inner collection.
    const DarozazozuValue nested = Selector(DzValueContextSelectorV7, {3, 0});
    Register out;
    ASSERT_EQ(TraverseCcElements(&m_Run, &nested, true, RegisterAppendCallback, &out), STATUS_SUCCESS);
    EXPECT_EQ(Slots(&out), (std::vector<ULONG64>{1, 2, 3}));
    Register::Destroy(&out);

    BOOLEAN exists = TRUE;
    EXPECT_EQ(ResolveExistence(&m_Run, &nothing, &exists), STATUS_SUCCESS);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ResolveExistence(&m_Run, &two, &exists), STATUS_SUCCESS);
    EXPECT_TRUE(exists);
    const DarozazozuValue literal = Value(DzValueUint8, 1);
    EXPECT_EQ(ResolveExistence(&m_Run, &literal, &exists), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Can't resolve reference existence on non-context selector data type."));

    ASSERT_EQ(Register::AppendValue(Reg(1), RegisterTypeInt8, 3), STATUS_SUCCESS);
    ASSERT_EQ(Register::AppendValue(Reg(2), RegisterTypeUInt16, 0xFFFF), STATUS_SUCCESS);
    ASSERT_EQ(Register::AppendValue(Reg(3), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    ASSERT_EQ(Register::AppendValue(Reg(3), RegisterTypeUInt8, 2), STATUS_SUCCESS);
    struct {
        DarozazozuValue operand;
        NTSTATUS status;
        ULONG64 value;
    } numbers[] = {
        {Selector(DzValueContextSelector, {2}), STATUS_SUCCESS, 0xFFFFFFFFFFFFFFFEull}, // i16 -2, sign-extended
        {Selector(DzValueContextSelector, {0}), STATUS_BAD_CONFIGURATION, 0},           // two elements
        {Selector(DzValueContextSelector, {1}), STATUS_INVALID_PARAMETER, 0},           // a string
        {Value(DzValueUint8, 0x1FF), STATUS_SUCCESS, 0xFF},
        {Value(DzValueUint32, 0x123456789ull), STATUS_SUCCESS, 0x23456789},
        {Value(DzValueUint64, ~0ull), STATUS_SUCCESS, ~0ull},
        {RegOperand(2), STATUS_SUCCESS, 0xFFFF},
        {RegOperand(1), STATUS_INVALID_PARAMETER, 0}, // type 5
        {RegOperand(3), STATUS_BAD_CONFIGURATION, 0}, // two values
        {Value(21, 5), STATUS_INVALID_PARAMETER, 0},  // signed literals are the typed families'
        {Selector(DzValueContextSelectorV7, {2}), STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &c : numbers) {
        ULONG64 value = 1;
        EXPECT_EQ(ResolveNumericValue(&m_Run, &c.operand, &value), c.status) << c.operand.ValueType;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(value, c.value) << c.operand.ValueType;
        }
    }
    EXPECT_TRUE(m_Trace.Contains("Could not resolve unsupported/invalid register type to numeric value: "));
    EXPECT_TRUE(
        m_Trace.Contains("Could not resolve unsupported/invalid element type: CC_ELEMENT<ReferencedUnicodeString*>"));
    EXPECT_TRUE(m_Trace.Contains("Could not resolve unsupported/invalid input type to numeric value: 23"));
}

TEST_F(ResolveTest, StringsAndBuffers)
{
    IContextCollection *event = Event();
    Prepare(event);
    Register out;
    // String literal and vector from the configuration.
    DarozazozuValue abc = Literal(0);
    ASSERT_EQ(ResolveStringValue(&m_Run, &abc, &out), STATUS_SUCCESS);
    EXPECT_EQ(StringAt(&out, 0), u"abc");
    DarozazozuValue vector = Literal(0, true);
    ASSERT_EQ(ResolveAllStringValues(&m_Run, &vector, &out), STATUS_SUCCESS);
    ASSERT_EQ(out.GetCount(), 2u);
    EXPECT_EQ(StringAt(&out, 1), u"yz");
    EXPECT_EQ(ResolveStringValue(&m_Run, &vector, &out), STATUS_BAD_CONFIGURATION);
    DarozazozuValue empty = Literal(3);
    EXPECT_EQ(ResolveAllStringValues(&m_Run, &empty, &out), STATUS_SUCCESS);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(ResolveStringValue(&m_Run, &empty, &out), STATUS_BAD_CONFIGURATION);
    DarozazozuValue nothing = Literal(3, true); // the empty string
    ASSERT_EQ(ResolveStringValue(&m_Run, &nothing, &out), STATUS_SUCCESS);
    EXPECT_EQ(StringAt(&out, 0), u"");
    // Selectors collect strings; another type is refused after collecting.
    const DarozazozuValue strings = Selector(DzValueContextSelectorV7, {1});
    ASSERT_EQ(ResolveStringValue(&m_Run, &strings, &out), STATUS_SUCCESS);
    EXPECT_EQ(StringAt(&out, 0), u"ab");
    const DarozazozuValue numbers = Selector(DzValueContextSelectorV7, {0});
    EXPECT_EQ(ResolveAllStringValues(&m_Run, &numbers, &out), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Resolved to unexpected type: 3"));
    // Registers are copied into an empty destination; into strings only
    // strings.
    ASSERT_EQ(ResolveAllStringValues(&m_Run, &vector, Reg(4)), STATUS_SUCCESS);
    Register::Clear(&out);
    ASSERT_EQ(ResolveAllStringValues(&m_Run, &abc, &out), STATUS_SUCCESS);
    const DarozazozuValue four = RegOperand(4);
    ASSERT_EQ(ResolveAllStringValues(&m_Run, &four, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.GetCount(), 2u);
    ASSERT_EQ(Register::AppendValue(Reg(5), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    const DarozazozuValue five = RegOperand(5);
    EXPECT_EQ(ResolveAllStringValues(&m_Run, &five, &out), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Unexpected register type: 1"));
    const DarozazozuValue outside = RegOperand(8);
    EXPECT_EQ(ResolveAllStringValues(&m_Run, &outside, &out), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Invalid register index 8; 8 registers available"));
    const DarozazozuValue number = Value(DzValueUint8, 1);
    EXPECT_EQ(ResolveAllStringValues(&m_Run, &number, &out), STATUS_INVALID_PARAMETER);

    // Buffers: literal, vector, the second literal form, selector.
    DarozazozuValue buffer = Literal(1);
    ASSERT_EQ(ResolveBufferValue(&m_Run, &buffer, &out), STATUS_SUCCESS);
    const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(reinterpret_cast<ReferencedSizedBuffer *>(out.m_Slots[0]));
    ASSERT_EQ(b->Size, 2u);
    EXPECT_EQ(b->Data[1], 2);
    DarozazozuValue buffers = Literal(1, true);
    ASSERT_EQ(ResolveAllBufferValues(&m_Run, &buffers, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.GetCount(), 2u);
    EXPECT_EQ(ResolveBufferValue(&m_Run, &buffers, &out), STATUS_BAD_CONFIGURATION);
    DarozazozuValue second = Literal(2, true);
    ASSERT_EQ(ResolveBufferValue(&m_Run, &second, &out), STATUS_SUCCESS);
    const DarozazozuValue bufferSelector = Selector(DzValueContextSelectorV7, {4});
    ASSERT_EQ(ResolveBufferValue(&m_Run, &bufferSelector, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.GetValueType(), RegisterTypeBuffer);
    EXPECT_EQ(ResolveAllBufferValues(&m_Run, &abc, &out), STATUS_INVALID_PARAMETER);

    // Arrays for the automata keep their values leased until released.
    DzResolvedArray array;
    ASSERT_EQ(ResolveStringArray(&m_Run, &vector, &array), STATUS_SUCCESS);
    ASSERT_EQ(array.m_Count, 2u);
    EXPECT_EQ(static_cast<PUNICODE_STRING>(array.m_Items[0])->Length, 2);
    EXPECT_EQ(m_Run.m_Temporaries.InUse(), 1u);
    ReleaseResolvedArray(&array);
    ASSERT_EQ(ResolveBufferArray(&m_Run, &buffers, &array), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PSIZED_BUFFER>(array.m_Items[1])->Size, 2u);
    ReleaseResolvedArray(&array);
    ASSERT_EQ(ResolveStringArray(&m_Run, &empty, &array), STATUS_SUCCESS);
    EXPECT_EQ(array.m_Items, nullptr);
    EXPECT_EQ(array.m_Count, 0u);
    ReleaseResolvedArray(&array);
    EXPECT_EQ(ResolveBufferArray(&m_Run, &abc, &array), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array.m_Items, nullptr);
    EXPECT_EQ(m_Run.m_Temporaries.InUse(), 0u);
    Register::Destroy(&out);
}

TEST_F(ResolveTest, RegistersIterablesTagsAndAutomata)
{
    IContextCollection *event = Event();
    Prepare(event);
    Register scratch;
    Register *iterable = nullptr;
    const DarozazozuValue two = RegOperand(2);
    ASSERT_EQ(ResolveIterable(&m_Run, &two, &scratch, &iterable), STATUS_SUCCESS);
    EXPECT_EQ(iterable, Reg(2));
    const DarozazozuValue selector = Selector(DzValueContextSelectorV7, {0});
    ASSERT_EQ(ResolveIterable(&m_Run, &selector, &scratch, &iterable), STATUS_SUCCESS);
    EXPECT_EQ(iterable, &scratch);
    EXPECT_EQ(Slots(&scratch), (std::vector<ULONG64>{7, 0x10045}));
    const DarozazozuValue number = Value(DzValueUint8, 1);
    EXPECT_EQ(ResolveIterable(&m_Run, &number, &scratch, &iterable), STATUS_BAD_CONFIGURATION);
    Register *reg = nullptr;
    EXPECT_EQ(ResolveRegisterOperand(&m_Run, &number, &reg), STATUS_INVALID_PARAMETER);
    const DarozazozuValue outside = RegOperand(8);
    EXPECT_EQ(ResolveRegisterOperand(&m_Run, &outside, &reg), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Source register is null: "));

    // Tag collections: literal, register, selector; refusals.
    ITagCollection *tags = nullptr;
    DarozazozuValue literal = Literal(2);
    ASSERT_EQ(ResolveTagCollection(&m_Run, &literal, &tags), STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(Register::AppendValue(Reg(3), RegisterTypeTagCollection, reinterpret_cast<ULONG64>(tags)),
              STATUS_SUCCESS);
    tags->Release();
    const DarozazozuValue three = RegOperand(3);
    ASSERT_EQ(ResolveTagCollection(&m_Run, &three, &tags), STATUS_SUCCESS);
    EXPECT_EQ(tags, reinterpret_cast<ITagCollection *>(Reg(3)->m_Slots[0]));
    tags->Release();
    const DarozazozuValue tagSelector = Selector(DzValueContextSelectorV7, {5});
    ASSERT_EQ(ResolveTagCollection(&m_Run, &tagSelector, &tags), STATUS_SUCCESS);
    tags->Release();
    const DarozazozuValue four = RegOperand(4);
    EXPECT_EQ(ResolveTagCollection(&m_Run, &four, &tags), STATUS_INDEX_OUT_OF_BOUNDS);
    const DarozazozuValue strings = Selector(DzValueContextSelectorV7, {1});
    EXPECT_EQ(ResolveTagCollection(&m_Run, &strings, &tags), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Context selector element contains CC_ELEMENT<ReferencedUnicodeString*> and not "
                                 "tag collection"));
    EXPECT_EQ(ResolveTagCollection(&m_Run, &number, &tags), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tags, nullptr);

    // The unsigned numbers a selector reaches become tags; others refuse.
    ASSERT_EQ(ConvertToTagCollection(&m_Run, &selector, &tags), STATUS_SUCCESS);
    ASSERT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    tags->Release();
    const DarozazozuValue signedNumber = Selector(DzValueContextSelectorV7, {2});
    EXPECT_EQ(ConvertToTagCollection(&m_Run, &signedNumber, &tags), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Error converting to TagCollection with TraverseCcElements: "));
    EXPECT_EQ(tags, nullptr);

    // Automata come from automaton literals only.
    const void *automaton = &count;
    ULONG size = 1;
    EXPECT_EQ(ResolveAutomaton(&m_Run, &number, &automaton, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(automaton, nullptr);
    Register::Destroy(&scratch);
}

TEST_F(ResolveTest, FormatAndInterfaceIds)
{
    IContextCollection *event = Event();
    IContextInterface *view = View(Inner({5}));
    Prepare(event, view);
    HoldCollections(1, {Inner({1})});
    ASSERT_EQ(AppendInterfaceToRegister(Ctx(), Inner({2}), kInnerView, Reg(2)), STATUS_SUCCESS);
    ULONG64 id = 0;
    struct {
        DarozazozuValue operand;
        NTSTATUS format;
        ULONG64 formatId;
        NTSTATUS iface;
    } cases[] = {
        {Value(DzValueIncomingCc, 0), STATUS_SUCCESS, kEvent, STATUS_BAD_CONFIGURATION},
        {Value(DzValueIncomingInterface, 0), STATUS_SUCCESS, kInner, STATUS_SUCCESS},
        {RegOperand(1), STATUS_SUCCESS, kInner, STATUS_OBJECT_TYPE_MISMATCH},
        {RegOperand(2), STATUS_SUCCESS, kInner, STATUS_SUCCESS},
        {RegOperand(3), STATUS_BAD_CONFIGURATION, 0, STATUS_BAD_CONFIGURATION}, // empty
        {Selector(DzValueContextSelectorV7, {7}), STATUS_SUCCESS, kInner, STATUS_SUCCESS},
        {Selector(DzValueContextSelectorV7, {1}), STATUS_BAD_CONFIGURATION, 0, STATUS_BAD_CONFIGURATION},
        {Value(DzValueUint8, 0), STATUS_BAD_CONFIGURATION, 0, STATUS_BAD_CONFIGURATION},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ResolveCcFormatId(&m_Run, &c.operand, &id), c.format) << c.operand.ValueType;
        EXPECT_EQ(id, c.formatId) << c.operand.ValueType;
        EXPECT_EQ(ResolveCcInterfaceId(&m_Run, &c.operand, &id), c.iface) << c.operand.ValueType;
        EXPECT_EQ(id, NT_SUCCESS(c.iface) ? ULONG64{kInnerView} : 0) << c.operand.ValueType;
    }
    EXPECT_TRUE(m_Trace.Contains("Register 3 contains 0 values, exactly 1 expected!"));
    EXPECT_TRUE(m_Trace.Contains("Unsupported input type: 0"));
    view->Release();
    // Collections append only to collections or to nothing.
    ASSERT_EQ(Register::AppendValue(Reg(4), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    EXPECT_EQ(AppendCcToRegister(Reg(4), event), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Reg(4)->GetCount(), 1u);
}

TEST_F(ResolveTest, WriteValueForms)
{
    IContextCollection *event = Event();
    Prepare(event);
    struct {
        DarozazozuValue operand;
        NTSTATUS status;
        ULONG type;
        ULONG64 count;
        ULONG64 first;
    } cases[] = {
        {Value(DzValueUint8, 0x1FF), 0, RegisterTypeUInt8, 1, 0xFF},
        {Value(DzValueUint16, 0x12345), 0, RegisterTypeUInt16, 1, 0x2345},
        {Value(DzValueUint32, 7), 0, RegisterTypeUInt32, 1, 7},
        {Value(DzValueUint64, ~0ull), 0, RegisterTypeUInt64, 1, ~0ull},
        {Value(18, 0x10009), 0, RegisterTypeUInt16, 1, 9},
        {Value(19, 0xFF), 0, RegisterTypeInt8, 1, 0xFF},
        {Value(20, 0x8000), 0, RegisterTypeInt16, 1, 0x8000},
        {Value(21, 1), 0, RegisterTypeInt32, 1, 1},
        {Value(22, 5), 0, RegisterTypeInt64, 1, 5},
        {Value(DzValueIncomingCc, 0), 0, RegisterTypeCollection, 1, reinterpret_cast<ULONG64>(event)},
        {Selector(DzValueContextSelectorV7, {0}), 0, RegisterTypeUInt32, 2, 7},
        {Selector(DzValueContextSelectorV7, {6}), 0, RegisterTypeEmpty, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Register::AppendValue(Reg(1), RegisterTypeInt64, 42), STATUS_SUCCESS);
        EXPECT_EQ(WriteValue(&m_Run, &c.operand, Reg(1)), c.status) << c.operand.ValueType;
        EXPECT_EQ(Reg(1)->GetValueType(), c.type) << c.operand.ValueType;
        EXPECT_EQ(Reg(1)->m_Count, c.count) << c.operand.ValueType;
        if (c.count != 0) {
            EXPECT_EQ(Reg(1)->m_Slots[0], c.first) << c.operand.ValueType;
        }
        Register::Clear(Reg(1));
    }
    // Literals from the configuration, and a register copy.
    DarozazozuValue text = Literal(0);
    ASSERT_EQ(WriteValue(&m_Run, &text, Reg(2)), STATUS_SUCCESS);
    EXPECT_EQ(StringAt(Reg(2), 0), u"abc");
    DarozazozuValue buffer = Literal(1);
    ASSERT_EQ(WriteValue(&m_Run, &buffer, Reg(3)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(3)->GetValueType(), RegisterTypeBuffer);
    DarozazozuValue tags = Literal(2);
    ASSERT_EQ(WriteValue(&m_Run, &tags, Reg(4)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(4)->GetValueType(), RegisterTypeTagCollection);
    const DarozazozuValue two = RegOperand(2);
    ASSERT_EQ(WriteValue(&m_Run, &two, Reg(5)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(5)->m_Slots[0], Reg(2)->m_Slots[0]);

    // Refusals; a failing selector leaves the destination as it was.
    ASSERT_EQ(Register::AppendValue(Reg(1), RegisterTypeInt64, 42), STATUS_SUCCESS);
    DarozazozuValue vector = Literal(0, true);
    EXPECT_EQ(WriteValue(&m_Run, &vector, Reg(1)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Unsupported write type: 5"));
    const DarozazozuValue broken = RegSelector(DzValueRegCcSelectorV7, 9, {0});
    EXPECT_EQ(WriteValue(&m_Run, &broken, Reg(1)), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(Reg(1)->m_Slots[0], 42u);
    const DarozazozuValue noInterface = Value(DzValueIncomingInterface, 0);
    EXPECT_EQ(WriteValue(&m_Run, &noInterface, Reg(1)), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Write references a null incoming context interface"));
}

TEST_F(ResolveTest, TypedValuesWithCardinality)
{
    IContextCollection *event = Event();
    IContextInterface *view = View(Inner({5}));
    Prepare(event, view);
    view->Release();
    DarozazozuValue vector = Literal(0, true);
    DarozazozuValue empty = Literal(3);
    DarozazozuValue tags = Literal(2);
    struct {
        DarozazozuValue operand;
        ULONG type;
        ULONG cardinality;
        NTSTATUS status;
        ULONG64 count;
    } cases[] = {
        {Value(DzValueUint8, 3), RegisterTypeUInt32, 0, STATUS_SUCCESS, 1},
        {Value(19, 0xFF), RegisterTypeUInt16, 0, STATUS_SUCCESS, 1},
        {vector, RegisterTypeString, 0, STATUS_INVALID_PARAMETER, 2},
        {vector, RegisterTypeString, 2, STATUS_SUCCESS, 2},
        {vector, RegisterTypeString, 1, STATUS_INVALID_PARAMETER, 2},
        {empty, RegisterTypeString, 1, STATUS_SUCCESS, 0},
        {empty, RegisterTypeString, 3, STATUS_INVALID_PARAMETER, 0},
        {Literal(1, true), RegisterTypeBuffer, 5, STATUS_SUCCESS, 2},
        {Selector(DzValueContextSelectorV7, {3}), RegisterTypeCollection, 4, STATUS_SUCCESS, 2},
        {Selector(DzValueContextSelectorV7, {7}), RegisterTypeInterface, 0, STATUS_SUCCESS, 1},
        {Selector(DzValueContextSelectorV7, {0}), RegisterTypeCollection, 4, STATUS_BAD_CONFIGURATION, 2},
        {Value(DzValueIncomingCc, 0), RegisterTypeCollection, 0, STATUS_SUCCESS, 1},
        {Value(DzValueIncomingInterface, 0), RegisterTypeInterface, 0, STATUS_SUCCESS, 1},
        {Value(DzValueIncomingCc, 0), RegisterTypeInterface, 0, STATUS_BAD_CONFIGURATION, 0},
        {tags, RegisterTypeTagCollection, 0, STATUS_SUCCESS, 1},
        {Value(DzValueUint8, 3), 9, 0, STATUS_INVALID_PARAMETER, 0},
        {Value(DzValueUint8, 3), RegisterTypeUInt8, 6, STATUS_INVALID_PARAMETER, 1},
    };
    for (const auto &c : cases) {
        Register out;
        EXPECT_EQ(ResolveTypedValues(&m_Run, &c.operand, c.type, c.cardinality, &out), c.status)
            << c.operand.ValueType << " as " << c.type << " card " << c.cardinality;
        EXPECT_EQ(out.m_Count, c.count) << c.operand.ValueType << " as " << c.type;
        if (NT_SUCCESS(c.status) && c.count != 0) {
            EXPECT_EQ(out.GetValueType(), c.type);
        }
        Register::Destroy(&out);
    }
    EXPECT_TRUE(m_Trace.Contains("Cardinality mismatch: cardinality type 0, but found 2 values"));
    EXPECT_TRUE(m_Trace.Contains("Invalid or unsupported value type: 9. "));
    EXPECT_TRUE(m_Trace.Contains("Invalid value type: 11"));
    EXPECT_TRUE(m_Trace.Contains("Invalid cardinality type: 6"));
}

// Element conversions that need a real collection: a collection element in
// conversion mode lands as a view; a register of strings takes no view.
TEST_F(ResolveTest, ElementConversionsIntoCollectionsAndRegisters)
{
    Prepare(nullptr);
    IContextCollection *inner = Inner({8});
    IPopulateCollection *populate = New(kEvent);
    const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, inner);
    DzElementAppendContext append{Ctx(), 7, DZ_APPEND_COLLECTIONS_AS_INTERFACES, kInnerView, populate};
    ASSERT_EQ(AppendElementCallback(&append, &element), STATUS_SUCCESS);
    IContextCollection *built = Complete(populate);
    CC_ELEMENT stored{};
    ASSERT_EQ(built->GetElement(7, 0, &stored), STATUS_SUCCESS);
    ASSERT_EQ(stored.Kind, CcElementInterface);
    EXPECT_EQ(stored.Interface->GetContextCollection(), inner);

    DarozazozuValue text = Literal(0);
    ASSERT_EQ(WriteValue(&m_Run, &text, Reg(1)), STATUS_SUCCESS);
    const ULONG64 before = Reg(1)->m_Slots[0];
    EXPECT_EQ(AppendInterfaceToRegister(Ctx(), inner, kInnerView, Reg(1)), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Reg(1)->GetCount(), 1u);
    EXPECT_EQ(Reg(1)->m_Slots[0], before);
    // The interface-to-register callback takes collections and views.
    DzInterfaceRegisterContext target{Ctx(), kInnerView, Reg(2)};
    ASSERT_EQ(InterfaceToRegisterCallback(&target, &element), STATUS_SUCCESS);
    ASSERT_EQ(InterfaceToRegisterCallback(&target, &stored), STATUS_SUCCESS);
    EXPECT_EQ(Reg(2)->GetCount(), 2u);
    EXPECT_EQ(Reg(2)->GetValueType(), RegisterTypeInterface);

    // The interface check answers per collection, a view's included.
    ICcInterface *definition = nullptr;
    ASSERT_EQ(m_Factory->GetInterface(kInnerView, &definition), STATUS_SUCCESS);
    UCHAR fulfils = 7;
    DzInterfaceCheckContext check{definition, &fulfils};
    EXPECT_EQ(InterfaceCheckCallback(&check, &stored), STATUS_SUCCESS);
    EXPECT_EQ(fulfils, 1);
    const CC_ELEMENT other = CcMakePointerElement(CcElementCollection, built);
    EXPECT_FALSE(NT_SUCCESS(InterfaceCheckCallback(&check, &other)));
    EXPECT_EQ(fulfils, 0);
    const CC_ELEMENT number = CcMakeElement(CcElementUInt8, 1);
    EXPECT_EQ(InterfaceCheckCallback(&check, &number), STATUS_BAD_CONFIGURATION);
    definition->Release();
}

} // namespace
