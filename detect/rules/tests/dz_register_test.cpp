// Register storage: typed appends, copies, ranges, fills, order, the array
// window, the temporary pool and counted lists; every case ends with the
// slot and string tags back at zero.

#include <gtest/gtest.h>

#include <vector>

#include "detect/rules/darozazozu_register.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

constexpr ULONG kStringTag = 2;

class RegisterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto &r : m_Regs) {
            Register::Destroy(&r);
        }
        for (auto *s : m_Strings) {
            ReferencedUnicodeString::Release(s);
        }
        EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTER_SLOTS), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTER_SORT), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_COUNTED_ENTRIES), 0);
        EXPECT_EQ(m_Pool.Objects(kStringTag), 0);
        EXPECT_EQ(m_Pool.InvalidFrees(), 0);
    }

    Register *R(size_t i) { return &m_Regs[i]; }

    void Numbers(Register *r, ULONG type, std::initializer_list<LONG64> values)
    {
        Register::Clear(r);
        for (LONG64 v : values) {
            ASSERT_EQ(Register::AppendValue(r, type, static_cast<ULONG64>(v)), STATUS_SUCCESS);
        }
    }

    ReferencedUnicodeString *Str(const std::string &text)
    {
        qv::testing::Wide w(text);
        ReferencedUnicodeString *s = nullptr;
        EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&w.String, 1, kStringTag, &s), STATUS_SUCCESS);
        m_Strings.push_back(s);
        return s;
    }

    static std::vector<LONG64> Values(const Register *r)
    {
        std::vector<LONG64> out;
        for (ULONG64 i = 0; i < r->m_Count; ++i) {
            out.push_back(static_cast<LONG64>(r->m_Slots[i]));
        }
        return out;
    }

    qv::testing::PoolCounters m_Pool;
    Register m_Regs[4];
    std::vector<ReferencedUnicodeString *> m_Strings;
};

TEST_F(RegisterTest, CcAppendSetsTypeAndRefusesAnother)
{
    CC_ELEMENT i16 = CcMakeElement(CcElementInt16, static_cast<USHORT>(-3));
    ASSERT_EQ(Register::AppendCcValue(R(0), &i16), STATUS_SUCCESS);
    EXPECT_EQ(R(0)->GetValueType(), RegisterTypeInt16);
    CC_ELEMENT u16 = CcMakeElement(CcElementUInt16, 7);
    EXPECT_EQ(Register::AppendCcValue(R(0), &u16), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(R(0)->GetCount(), 1u);
    CC_ELEMENT empty = CcMakeElement(CcElementEmpty, 0);
    EXPECT_EQ(Register::AppendCcValue(R(1), &empty), STATUS_NOT_IMPLEMENTED);

    CC_ELEMENT back{};
    ASSERT_EQ(Register::ToCcValue(R(0), 0, &back), STATUS_SUCCESS);
    EXPECT_EQ(back.Kind, CcElementInt16);
    EXPECT_EQ(back.Int16, -3);
    EXPECT_EQ(Register::ToCcValue(R(0), 1, &back), STATUS_INDEX_OUT_OF_BOUNDS);
    Numbers(R(1), RegisterTypeLargeInteger, {5});
    EXPECT_EQ(Register::ToCcValue(R(1), 0, &back), STATUS_OBJECT_TYPE_MISMATCH);
    IContextCollection *c = nullptr;
    EXPECT_EQ(Register::GetCollectionAt(R(1), 0, &c), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Register::GetCollectionAt(R(1), 1, &c), STATUS_INDEX_OUT_OF_BOUNDS);

    // Every kind maps to its register type and back.
    for (UCHAR kind = CcElementUInt8; kind < CcElementKindCount; ++kind) {
        EXPECT_EQ(RegisterTypeToCcKind(CcKindToRegisterType(kind)), kind) << int(kind);
    }
}

TEST_F(RegisterTest, CopiesAndElements)
{
    Numbers(R(0), RegisterTypeUInt32, {1, 2, 3});
    EXPECT_EQ(Register::Copy(R(0), R(0)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(0)), (std::vector<LONG64>{1, 2, 3}));
    EXPECT_EQ(Register::CopyElement(R(0), R(0), 0), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(Register::CopyElement(R(1), R(0), 3), STATUS_INDEX_OUT_OF_BOUNDS);
    ASSERT_EQ(Register::CopyElement(R(1), R(0), 2), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(1)), (std::vector<LONG64>{3}));
    ASSERT_EQ(Register::SetElement(R(0), 0, R(1)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(0)), (std::vector<LONG64>{3, 2, 3}));
    EXPECT_EQ(Register::SetElement(R(0), 3, R(1)), STATUS_INDEX_OUT_OF_BOUNDS);
    EXPECT_EQ(Register::SetElement(R(1), 0, R(0)), STATUS_INVALID_PARAMETER_2);
    Numbers(R(2), RegisterTypeInt32, {9});
    EXPECT_EQ(Register::SetElement(R(0), 0, R(2)), STATUS_INVALID_PARAMETER_2);

    ASSERT_EQ(Register::Copy(R(3), R(0)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(3)), Values(R(0)));
    EXPECT_EQ(R(3)->GetValueType(), RegisterTypeUInt32);
    Register::Swap(R(3), R(2));
    EXPECT_EQ(Values(R(2)), (std::vector<LONG64>{3, 2, 3}));
    EXPECT_EQ(R(3)->GetValueType(), RegisterTypeInt32);
}

TEST_F(RegisterTest, AppendInsertAndRanges)
{
    Numbers(R(0), RegisterTypeUInt8, {1, 2, 3, 4, 5});
    EXPECT_EQ(Register::Append(R(0), R(0)), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(Register::Append(R(0), R(1)), STATUS_SUCCESS); // empty source
    ASSERT_EQ(Register::Append(R(1), R(0)), STATUS_SUCCESS); // empty destination copies
    EXPECT_EQ(R(1)->GetCount(), 5u);
    Numbers(R(2), RegisterTypeInt8, {1});
    EXPECT_EQ(Register::Append(R(1), R(2)), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(Register::Insert(R(1), 0, R(2)), STATUS_INVALID_PARAMETER_2);

    Numbers(R(2), RegisterTypeUInt8, {9});
    EXPECT_EQ(Register::Insert(R(1), 6, R(2)), STATUS_INDEX_OUT_OF_BOUNDS);
    ASSERT_EQ(Register::Insert(R(1), 5, R(2)), STATUS_SUCCESS); // index = count appends
    ASSERT_EQ(Register::Insert(R(1), 1, R(2)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(1)), (std::vector<LONG64>{1, 9, 2, 3, 4, 5, 9}));
    ASSERT_EQ(Register::Insert(R(2), 0, R(2)), STATUS_SUCCESS); // into itself
    EXPECT_EQ(Values(R(2)), (std::vector<LONG64>{9, 9}));
    Register::Clear(R(3));
    EXPECT_EQ(Register::Insert(R(3), 1, R(2)), STATUS_INDEX_OUT_OF_BOUNDS);
    ASSERT_EQ(Register::Insert(R(3), 0, R(2)), STATUS_SUCCESS);
    EXPECT_EQ(R(3)->GetCount(), 2u);

    EXPECT_EQ(Register::CopyRange(R(0), R(0), 0, 1), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(Register::CopyRange(R(3), R(0), 2, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Register::CopyRange(R(3), R(0), 0, 6), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Register::CopyRange(R(3), R(0), 1, 4), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(3)), (std::vector<LONG64>{2, 3, 4}));

    EXPECT_EQ(Register::KeepRange(R(0), 3, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Register::KeepRange(R(0), 0, 6), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Register::KeepRange(R(0), 2, 3), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(0)), (std::vector<LONG64>{3}));
    EXPECT_EQ(R(0)->GetValueType(), RegisterTypeUInt8);
}

TEST_F(RegisterTest, FillAndRemove)
{
    Numbers(R(0), RegisterTypeInt64, {-7});
    Numbers(R(2), RegisterTypeInt64, {1, 2});
    EXPECT_EQ(Register::Fill(R(1), R(2), 3), STATUS_INVALID_PARAMETER_1);
    ASSERT_EQ(Register::Fill(R(1), R(0), 0), STATUS_SUCCESS);
    EXPECT_EQ(R(1)->GetValueType(), RegisterTypeInt64);
    EXPECT_EQ(R(1)->GetCount(), 0u);
    ASSERT_EQ(Register::Fill(R(1), R(0), 3), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(1)), (std::vector<LONG64>{-7, -7, -7}));
    ASSERT_EQ(Register::Fill(R(0), R(0), 2), STATUS_SUCCESS); // from itself
    EXPECT_EQ(Values(R(0)), (std::vector<LONG64>{-7, -7}));

    EXPECT_EQ(Register::RemoveAt(R(2), 2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Register::RemoveAt(R(2), 0), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(2)), (std::vector<LONG64>{2}));
    ASSERT_EQ(Register::RemoveAt(R(2), 0), STATUS_SUCCESS);
    EXPECT_EQ(R(2)->GetValueType(), RegisterTypeEmpty);

    // Strings: each stored copy holds a reference, released by clearing.
    ReferencedUnicodeString *s = Str("abc");
    ASSERT_EQ(Register::FillString(R(3), s, 4), STATUS_SUCCESS);
    EXPECT_EQ(s->m_RefCount, 5u);
    ASSERT_EQ(Register::KeepRange(R(3), 1, 2), STATUS_SUCCESS);
    EXPECT_EQ(s->m_RefCount, 2u);
    ASSERT_EQ(Register::Fill(R(3), R(3), 2), STATUS_SUCCESS);
    EXPECT_EQ(s->m_RefCount, 3u);
    ASSERT_EQ(Register::RemoveAt(R(3), 0), STATUS_SUCCESS);
    EXPECT_EQ(s->m_RefCount, 2u);
}

TEST_F(RegisterTest, OrderSearchAndSort)
{
    Numbers(R(0), RegisterTypeUInt32, {1, 5, 5, 9});
    struct {
        LONG64 value;
        ULONG64 index;
    } bounds[] = {{5, 1}, {10, 4}, {0, 0}, {9, 3}, {6, 3}};
    for (const auto &b : bounds) {
        Numbers(R(1), RegisterTypeUInt32, {b.value});
        ULONG64 at = 99;
        ASSERT_EQ(Register::LowerBound(R(0), R(1), &at), STATUS_SUCCESS);
        EXPECT_EQ(at, b.index) << b.value;
    }
    ULONG64 at = 99;
    ASSERT_EQ(Register::LowerBound(R(2), R(1), &at), STATUS_SUCCESS);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(Register::LowerBound(R(0), R(0), &at), STATUS_INVALID_PARAMETER_1);
    Numbers(R(1), RegisterTypeInt32, {1});
    EXPECT_EQ(Register::LowerBound(R(0), R(1), &at), STATUS_OBJECT_TYPE_MISMATCH);

    Numbers(R(0), RegisterTypeInt8, {3, static_cast<UCHAR>(-1), 2});
    ASSERT_EQ(Register::Sort(R(0)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(0)), (std::vector<LONG64>{0xFF, 2, 3}));
    LONG cmp = 0;
    ASSERT_EQ(Register::CompareElements(R(0), 0, R(0), 1, &cmp), STATUS_SUCCESS);
    EXPECT_LT(cmp, 0);
    EXPECT_EQ(Register::CompareElements(R(0), 3, R(0), 1, &cmp), STATUS_INDEX_OUT_OF_BOUNDS);
    EXPECT_EQ(Register::CompareElements(R(0), 0, R(1), 0, &cmp), STATUS_OBJECT_TYPE_MISMATCH);

    // Collections have no order (null values hold no reference).
    Numbers(R(1), RegisterTypeCollection, {0, 0});
    EXPECT_EQ(Register::Sort(R(1)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Register::CompareElements(R(1), 0, R(1), 1, &cmp), STATUS_INVALID_PARAMETER);

    // Case-sensitive, shorter prefix first.
    for (const char *t : {"b", "ab", "B", "a", "abc"}) {
        ASSERT_EQ(Register::AppendValue(R(2), RegisterTypeString, reinterpret_cast<ULONG64>(Str(t))), STATUS_SUCCESS);
    }
    ASSERT_EQ(Register::Sort(R(2)), STATUS_SUCCESS);
    std::vector<std::string> sorted;
    for (ULONG64 i = 0; i < R(2)->m_Count; ++i) {
        sorted.push_back(qv::testing::Narrow(reinterpret_cast<ReferencedUnicodeString *>(R(2)->m_Slots[i])->m_String));
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"B", "a", "ab", "abc", "b"}));

    // A larger unsigned sort against std::sort.
    std::vector<LONG64> expect;
    Register::Clear(R(3));
    for (int i = 0; i < 200; ++i) {
        const LONG64 v = (i * 7919) % 61;
        expect.push_back(v);
        ASSERT_EQ(Register::AppendValue(R(3), RegisterTypeUInt64, static_cast<ULONG64>(v)), STATUS_SUCCESS);
    }
    std::sort(expect.begin(), expect.end());
    ASSERT_EQ(Register::Sort(R(3)), STATUS_SUCCESS);
    EXPECT_EQ(Values(R(3)), expect);
}

TEST_F(RegisterTest, ArrayWindow)
{
    qv::testing::TraceCapture trace;
    RegisterArray array;
    ASSERT_EQ(RegisterArray::Initialize(&array, 10, 1, QV_TAG_REGISTER_SLOTS), STATUS_SUCCESS);
    EXPECT_EQ(RegisterArray::GetRegister(&array, 9), &array.m_Registers[9]);
    ASSERT_EQ(RegisterArray::SetBaseOffset(&array, 8), STATUS_SUCCESS);
    EXPECT_EQ(RegisterArray::GetRegister(&array, 1), &array.m_Registers[9]);
    EXPECT_EQ(RegisterArray::GetRegister(&array, 3), nullptr);
    EXPECT_TRUE(
        trace.Contains("Register index, 3, is out of bounds. It is >= the maximum index: 10 (with base offset 8)"));
    EXPECT_EQ(RegisterArray::SetBaseOffset(&array, 11), static_cast<NTSTATUS>(0xC000008C));
    ASSERT_EQ(RegisterArray::SetBaseOffset(&array, 10), STATUS_SUCCESS);
    EXPECT_EQ(RegisterArray::GetRegister(&array, 0), nullptr);
    EXPECT_EQ(RegisterArray::GetRegisterAt(&array, 11, 0), nullptr);
    EXPECT_TRUE(trace.Contains("Invalid register offset, 11, out of bounds. It is > the register array size: 10"));
    Numbers(&array.m_Registers[0], RegisterTypeUInt16, {1, 2, 3});
    RegisterArray::Destroy(&array);
    EXPECT_EQ(array.m_Count, 0);
}

TEST_F(RegisterTest, TemporaryPoolAndLease)
{
    TemporaryRegisterPool pool;
    ASSERT_EQ(pool.Reserve(2), STATUS_SUCCESS);
    EXPECT_EQ(pool.Release(R(0)), STATUS_INTERNAL_ERROR);
    TemporaryRegisterPair lease{&pool};
    ASSERT_EQ(TemporaryRegisterPair::AcquireTwo(&lease), STATUS_SUCCESS);
    EXPECT_EQ(lease.m_Number, 2u);
    Register *third = nullptr;
    ASSERT_EQ(pool.Acquire(&third), STATUS_SUCCESS); // grows the pool
    EXPECT_EQ(pool.Count(), 3u);
    Numbers(third, RegisterTypeUInt8, {1, 2});
    EXPECT_EQ(pool.Release(lease.m_Registers[0]), STATUS_INVALID_HANDLE);
    ASSERT_EQ(pool.Release(third), STATUS_SUCCESS);
    EXPECT_TRUE(third->IsEmpty());
    EXPECT_EQ(TemporaryRegisterPair::ReleaseAll(&lease), STATUS_SUCCESS);
    EXPECT_EQ(pool.InUse(), 0u);
    // A reacquired register is empty but keeps its slots.
    ASSERT_EQ(pool.Acquire(&third), STATUS_SUCCESS);
    ASSERT_EQ(pool.Acquire(&third), STATUS_SUCCESS);
    ASSERT_EQ(pool.Acquire(&third), STATUS_SUCCESS);
    EXPECT_TRUE(third->IsEmpty());
    EXPECT_NE(third->m_Slots, nullptr);
    pool.Destroy();
}

TEST_F(RegisterTest, CountedList)
{
    CountedList *list = nullptr;
    CountedList::Create(&list, 1, QV_TAG_COUNTED_ENTRIES);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->m_RefCount, 1);
    for (ULONG64 i = 0; i < 5; ++i) {
        ASSERT_EQ(CountedList::Append(list, i), STATUS_SUCCESS);
    }
    EXPECT_EQ(list->m_Capacity, 8u);
    EXPECT_EQ(CountedList::AddRef(list), 2);
    EXPECT_EQ(CountedList::Release(list), 1);
    EXPECT_EQ(CountedList::Release(list), 0);
}

} // namespace
