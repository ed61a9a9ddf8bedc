// Element conversions: appends keep only the kind's bytes, the tag callback
// takes unsigned numbers only, and the register, existence and interface
// callbacks answer as the traversals expect.

#include <gtest/gtest.h>

#include <vector>

#include "core/testing/recording_bus.h"
#include "detect/rules/darozazozu_elements.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

// Records the elements appended to it; nothing else is used here.
class RecordingPopulate : public IPopulateCollection {
public:
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS SetFormat(IContextCollectionFormat *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS InitializeFromCollection(ComponentContext *, IContextCollection *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetFormat(IContextCollectionFormat **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AppendElement(USHORT label, const CC_ELEMENT *element) override
    {
        if (m_Refuse) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Labels.push_back(label);
        m_Elements.push_back(*element);
        return STATUS_SUCCESS;
    }
    NTSTATUS AppendElementValue(ComponentContext *, USHORT, const void *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AppendElementByFieldId(USHORT, const CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AppendToInterfaceLabel(ComponentContext *, USHORT, IContextCollection *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS RemoveElements(USHORT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AppendElementWinType(ComponentContext *, USHORT, USHORT, const void *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS CollectionCompleted(IContextCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ComputeCurrentSerializedSize(ULONG *) override { return STATUS_NOT_IMPLEMENTED; }

    ULONG m_Refs = 1;
    bool m_Refuse = false;
    std::vector<USHORT> m_Labels;
    std::vector<CC_ELEMENT> m_Elements;
};

ITagSet *NewTagSet()
{
    IObject *object = nullptr;
    EXPECT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
    void *view = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
    object->Release();
    return static_cast<ITagSet *>(view);
}

TEST(DzElements, AppendKeepsTheKindsBytes)
{
    qv::testing::TraceCapture trace;
    RecordingPopulate populate;
    DzElementAppendContext context{nullptr, 7, 0, 0, &populate};
    CC_ELEMENT i32{};
    i32.Value = 0xAAAAAAAA80000001ull;
    i32.Kind = CcElementInt32;
    CC_ELEMENT u64{};
    u64.Value = 0xAAAAAAAA80000001ull;
    u64.Kind = CcElementUInt64;
    ASSERT_EQ(AppendElementCallback(&context, &i32), STATUS_SUCCESS);
    ASSERT_EQ(AppendElementCallback(&context, &u64), STATUS_SUCCESS);
    ASSERT_EQ(populate.m_Elements.size(), 2u);
    EXPECT_EQ(populate.m_Elements[0].Value, 0x80000001ull);
    EXPECT_EQ(populate.m_Elements[1].Value, 0xAAAAAAAA80000001ull);
    EXPECT_EQ(populate.m_Labels[0], 7);
    populate.m_Refuse = true;
    EXPECT_EQ(AppendElementCallback(&context, &u64), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Failed to append context element: "));
}

TEST(DzElements, TagCallbackTakesUnsignedNumbers)
{
    qv::testing::TraceCapture trace;
    ITagSet *set = NewTagSet();
    DzTagPopulationContext context{set};
    const CC_ELEMENT u16 = CcMakeElement(CcElementUInt16, 0x8001);
    ASSERT_EQ(TagCallback(&context, &u16), STATUS_SUCCESS);
    const CC_ELEMENT i16 = CcMakeElement(CcElementInt16, 0x8001);
    EXPECT_EQ(TagCallback(&context, &i16), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains(
        "Conversion to tag collection expects unsigned numeric label type but contains: CC_ELEMENT<int16_t>"));
    ITagSet *expected = NewTagSet();
    const ULONG64 tag = 0x8001;
    const ULONG64 *tags[] = {MakeTagRef(&tag)};
    ASSERT_EQ(expected->PopulateByArray(tags, 1), STATUS_SUCCESS);
    bool equal = false;
    ASSERT_EQ(set->IsEqual(expected, &equal), STATUS_SUCCESS);
    EXPECT_TRUE(equal);
    EXPECT_EQ(set->GetRefCount(), 1u); // the callback's own reference is gone
    expected->Release();
    set->Release();
}

TEST(DzElements, RegisterExistenceAndInterfaceCallbacks)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    Register reg;
    const CC_ELEMENT i16 = CcMakeElement(CcElementInt16, 5);
    ASSERT_EQ(RegisterAppendCallback(&reg, &i16), STATUS_SUCCESS);
    const CC_ELEMENT u16 = CcMakeElement(CcElementUInt16, 5);
    EXPECT_EQ(RegisterAppendCallback(&reg, &u16), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(reg.GetValueType(), RegisterTypeInt16);
    EXPECT_EQ(reg.GetCount(), 1u);

    EXPECT_EQ(ExistenceCallback(nullptr, &i16), STATUS_CANCELLED);

    DzInterfaceRegisterContext context{nullptr, 1, &reg};
    EXPECT_EQ(InterfaceToRegisterCallback(&context, &i16), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("Unexpected CC element type"));
    EXPECT_EQ(reg.GetCount(), 1u);

    const void *automaton = &reg;
    EXPECT_EQ(FailAutomatonResolution(&automaton), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(automaton, nullptr);
    EXPECT_TRUE(trace.Contains("Could not resolve unsupported/invalid input type to DFA value: "));
    Register::Destroy(&reg);
    EXPECT_EQ(pool.Objects(QV_TAG_REGISTER_SLOTS), 0);
}

TEST(DzElements, TagConversionsThroughTheClassTable)
{
    qv::testing::TraceCapture trace;
    qv::testing::ProgramContext program({CLID_TagSet});
    ASSERT_NE(program.Context(), nullptr);
    const ULONG64 tags[] = {7, 0x12345};
    const TypedValue entries[] = {{3, 8, &tags[0]}, {3, 8, &tags[1]}};
    const TypedValueList list{2, entries};
    ITagCollection *collection = nullptr;
    ASSERT_EQ(CreateTagCollectionFromValues(program.Context(), &list, &collection), STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ITagSet *set = nullptr;
    ASSERT_EQ(CreateTagSetFromCollection(program.Context(), collection, &set), STATUS_SUCCESS);
    bool empty = true;
    ASSERT_EQ(set->IsEmpty(&empty), STATUS_SUCCESS);
    EXPECT_FALSE(empty);
    set->Release();
    collection->Release();

    const ULONG shortTag = 1;
    const TypedValue bad[] = {{3, 4, &shortTag}};
    const TypedValueList badList{1, bad};
    EXPECT_FALSE(NT_SUCCESS(CreateTagCollectionFromValues(program.Context(), &badList, &collection)));
    EXPECT_EQ(collection, nullptr);
    EXPECT_TRUE(trace.Contains("Error populating tags: "));
}

} // namespace
