#include "health/counter_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/text/strings.h"

namespace {

constexpr ULONG kTag = 1990;

// Owns one array reference for a test.
struct ArrayRef {
    CounterArray *p = nullptr;
    ~ArrayRef()
    {
        if (p != nullptr) {
            p->Release();
        }
    }
    CounterArray *operator->() const { return p; }
};

NTSTATUS Make(UCHAR kind, ULONG rows, ULONG columns, ArrayRef &array, const char16_t *name = u"Test Counters")
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    return CreateCounterArrayByUnicodeString(kind, kTag, &text, rows, columns, &array.p);
}

ReferencedUnicodeString *MakeString(const char16_t *text)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, text);
    ReferencedUnicodeString *string = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&source, NonPagedPool, kTag, &string), STATUS_SUCCESS);
    return string;
}

ULONG AddInteger(CounterArray *array, ULONG64 key)
{
    ReferencedValue context = ReferencedValueInteger(key);
    ULONG index = 0xFFFFFFFF;
    EXPECT_EQ(array->AddCounter(&context, &index), STATUS_SUCCESS);
    return index;
}

TEST(CounterArrayTest, CreationRefusesBadShapes)
{
    struct Case {
        UCHAR kind;
        ULONG rows;
        ULONG columns;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {2, 2, 4, STATUS_INVALID_PARAMETER},        {3, 1, 4, STATUS_INVALID_PARAMETER},
        {0, 1, 4, STATUS_INVALID_PARAMETER},        {1, 0, 4, STATUS_INVALID_PARAMETER},
        {2, 0, 4, STATUS_INVALID_PARAMETER},        {1, 1, 0, STATUS_INVALID_PARAMETER},
        {2, 1, 1u << 26, STATUS_INTEGER_OVERFLOW},  {1, 1u << 29, 1, STATUS_INTEGER_OVERFLOW},
        {1, 1u << 16, 1u << 16, STATUS_INTEGER_OVERFLOW},
    };
    for (const Case &c : cases) {
        ArrayRef array;
        // A failure leaves the slot as it was.
        ArrayRef held;
        ASSERT_EQ(Make(1, 1, 1, held), STATUS_SUCCESS);
        array.p = held.p;
        array.p->AddRef();
        EXPECT_EQ(Make(c.kind, c.rows, c.columns, array), c.expected)
            << int(c.kind) << " " << c.rows << "x" << c.columns;
        EXPECT_EQ(array.p, held.p);
        EXPECT_EQ(held->GetRefCount(), 2u);
    }
}

TEST(CounterArrayTest, CreationCopiesNameAndReplacesSlot)
{
    ArrayRef first;
    ASSERT_EQ(Make(1, 2, 4, first, u"First"), STATUS_SUCCESS);
    EXPECT_EQ(first->GetRefCount(), 1u);
    EXPECT_EQ(first->GetCapacity(), 8u);
    EXPECT_EQ(first->GetCounterCount(), 0u);
    EXPECT_EQ(first->GetClass(), 0);
    UNICODE_STRING expected = RTL_CONSTANT_STRING(u"First");
    EXPECT_TRUE(RtlEqualUnicodeString(ReferencedUnicodeString::GetString(first->GetName()), &expected, FALSE));
    EXPECT_EQ(first->GetName()->m_TagIndex, kTag);
    EXPECT_EQ(QvGetPoolHeader(first.p)->TagIndex, kTag);

    // Creating into a slot that holds an array releases that array.
    first->AddRef();
    CounterArray *old = first.p;
    ASSERT_EQ(Make(2, 1, 4, first, u"Second"), STATUS_SUCCESS);
    EXPECT_NE(first.p, old);
    EXPECT_EQ(old->GetRefCount(), 1u);
    old->Release();

    EXPECT_EQ(first->SetClass(1), STATUS_SUCCESS);
    EXPECT_EQ(first->GetClass(), 1);
}

TEST(CounterArrayTest, EqualContextsShareOneCounter)
{
    ArrayRef array;
    ASSERT_EQ(Make(1, 1, 16, array), STATUS_SUCCESS);

    EXPECT_EQ(AddInteger(array.p, 42), 0u);
    EXPECT_EQ(AddInteger(array.p, 7), 1u);
    EXPECT_EQ(AddInteger(array.p, 42), 0u);
    EXPECT_EQ(array->GetCounterCount(), 2u);

    // Type decides before value: text 42 is not integer 42.
    ReferencedValue text = ReferencedValueText(42);
    ULONG index = 0;
    ASSERT_EQ(array->AddCounter(&text, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, 2u);

    // Strings compare with case; equal text is one counter.
    ReferencedUnicodeString *upper = MakeString(u"Depth");
    ReferencedUnicodeString *lower = MakeString(u"depth");
    ReferencedUnicodeString *again = MakeString(u"Depth");
    ULONG a = 0, b = 0, c = 0;
    ReferencedValue key = ReferencedValueString(upper);
    ASSERT_EQ(array->AddCounter(&key, &a), STATUS_SUCCESS);
    key = ReferencedValueString(lower);
    ASSERT_EQ(array->AddCounter(&key, &b), STATUS_SUCCESS);
    key = ReferencedValueString(again);
    ASSERT_EQ(array->AddCounter(&key, &c), STATUS_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    // The array keeps its own references, the duplicate took none.
    EXPECT_EQ(upper->m_RefCount, 2u);
    EXPECT_EQ(lower->m_RefCount, 2u);
    EXPECT_EQ(again->m_RefCount, 1u);

    // Buffers compare by length, then bytes.
    UCHAR bytes1[] = {1, 2, 3};
    UCHAR bytes2[] = {1, 2, 4};
    SIZED_BUFFER s1{sizeof(bytes1), bytes1}, s2{sizeof(bytes2), bytes2}, s3{2, bytes1};
    ReferencedSizedBuffer *b1 = nullptr, *b2 = nullptr, *b3 = nullptr, *b1Again = nullptr;
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&s1, NonPagedPool, kTag, &b1), STATUS_SUCCESS);
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&s2, NonPagedPool, kTag, &b2), STATUS_SUCCESS);
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&s3, NonPagedPool, kTag, &b3), STATUS_SUCCESS);
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&s1, NonPagedPool, kTag, &b1Again), STATUS_SUCCESS);
    ULONG i1 = 0, i2 = 0, i3 = 0, i4 = 0;
    key = ReferencedValueBuffer(b1);
    ASSERT_EQ(array->AddCounter(&key, &i1), STATUS_SUCCESS);
    key = ReferencedValueBuffer(b2);
    ASSERT_EQ(array->AddCounter(&key, &i2), STATUS_SUCCESS);
    key = ReferencedValueBuffer(b3);
    ASSERT_EQ(array->AddCounter(&key, &i3), STATUS_SUCCESS);
    key = ReferencedValueBuffer(b1Again);
    ASSERT_EQ(array->AddCounter(&key, &i4), STATUS_SUCCESS);
    EXPECT_NE(i1, i2);
    EXPECT_NE(i1, i3);
    EXPECT_EQ(i1, i4);

    // Reading a context back hands out a copy with its own reference.
    ReferencedValue read{};
    LONG64 value = -1;
    ASSERT_EQ(array->GetCounter(a, &value, &read), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ReferencedValueGetString(&read), upper);
    EXPECT_EQ(upper->m_RefCount, 3u);
    ASSERT_EQ(array->GetCounter(0, &value, &read), STATUS_SUCCESS); // replaces (releases) the string
    EXPECT_EQ(upper->m_RefCount, 2u);
    EXPECT_EQ(read.m_Type, REFERENCED_VALUE_INTEGER);
    EXPECT_EQ(read.m_Value, 42u);
    ReferencedValueClear(&read);

    // The array's references go with it.
    array.p->Release();
    array.p = nullptr;
    EXPECT_EQ(upper->m_RefCount, 1u);
    EXPECT_EQ(lower->m_RefCount, 1u);
    EXPECT_EQ(b1->m_RefCount, 1u);
    for (ReferencedUnicodeString *s : {upper, lower, again}) {
        ReferencedUnicodeString::Release(s);
    }
    for (ReferencedSizedBuffer *s : {b1, b2, b3, b1Again}) {
        ReferencedSizedBuffer::Release(s);
    }
}

TEST(CounterArrayTest, FixedArrayIsFullAtItsCapacity)
{
    ArrayRef array;
    ASSERT_EQ(Make(2, 1, 3, array), STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(AddInteger(array.p, 100 + i), i);
    }
    ReferencedValue fourth = ReferencedValueInteger(103);
    ULONG index = 77;
    EXPECT_EQ(array->AddCounter(&fourth, &index), STATUS_COUNTER_ARRAY_FULL);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(array->GetCounterCount(), 3u);
    // An existing key is still found when full.
    ReferencedValue existing = ReferencedValueInteger(101);
    EXPECT_EQ(array->AddCounter(&existing, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(array->GetCapacity(), 3u);
}

TEST(CounterArrayTest, GrowableArrayChainsDirectories)
{
    ArrayRef array;
    ASSERT_EQ(Make(1, 1, 32, array), STATUS_SUCCESS);
    for (ULONG i = 0; i < 32; ++i) {
        ASSERT_EQ(AddInteger(array.p, i), i);
    }
    EXPECT_EQ(array->GetCapacity(), 32u);
    EXPECT_EQ(AddInteger(array.p, 32), 32u);
    EXPECT_EQ(array->GetCapacity(), 64u);

    // Several rows: chunks fill in order inside each directory.
    ArrayRef rows;
    ASSERT_EQ(Make(1, 3, 2, rows), STATUS_SUCCESS);
    for (ULONG i = 0; i < 14; ++i) {
        ASSERT_EQ(AddInteger(rows.p, 1000 + i), i);
        ASSERT_EQ(rows->Set(i, 10 * i), STATUS_SUCCESS);
    }
    EXPECT_EQ(rows->GetCapacity(), 18u);
    for (ULONG i = 0; i < 14; ++i) {
        LONG64 value = 0;
        ReferencedValue key{};
        ASSERT_EQ(rows->GetCounter(i, &value, &key), STATUS_SUCCESS);
        EXPECT_EQ(value, LONG64{10} * i);
        EXPECT_EQ(key.m_Value, 1000u + i);
        ASSERT_EQ(rows->Add(i, 5), STATUS_SUCCESS);
        ASSERT_EQ(rows->GetCounter(i, &value, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(value, LONG64{10} * i + 5);
    }
    ASSERT_EQ(rows->Reset(13), STATUS_SUCCESS);
    LONG64 value = -1;
    ASSERT_EQ(rows->GetCounter(13, &value, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(rows->GetDirectCounters(), 0u);
}

TEST(CounterArrayTest, IndexesBeyondTheCountAreRefused)
{
    ArrayRef array;
    ASSERT_EQ(Make(2, 1, 4, array), STATUS_SUCCESS);
    LONG64 value = 0;
    EXPECT_EQ(array->Add(0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->GetDirectCounters(), 0u); // no counter 0 yet
    EXPECT_EQ(array->GetCounterCell(0), nullptr);
    ASSERT_EQ(AddInteger(array.p, 1), 0u);
    ASSERT_EQ(array->Set(0, 9), STATUS_SUCCESS);
    EXPECT_EQ(array->Add(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->Set(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->Reset(1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->GetCounter(1, &value, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(array->GetCounter(0xFFFFFFFF, &value, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(array->GetCounter(0, &value, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 9);
}

TEST(CounterArrayTest, FixedArrayCellsAreOnePerCacheLine)
{
    ArrayRef array;
    ASSERT_EQ(Make(2, 1, 8, array), STATUS_SUCCESS);
    for (ULONG i = 0; i < 8; ++i) {
        ASSERT_EQ(AddInteger(array.p, i), i);
    }
    const ULONG_PTR handle = array->GetDirectCounters();
    ASSERT_NE(handle, 0u);
    auto *slots = reinterpret_cast<UCHAR *>(~handle);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(slots) % 64, 0u);
    for (ULONG i = 0; i < 8; ++i) {
        auto *cell = reinterpret_cast<LONG64 *>(slots + 64 * i + 56);
        EXPECT_EQ(array->GetCounterCell(i), cell);
        __atomic_add_fetch(cell, 3 * i + 1, __ATOMIC_RELAXED);
        LONG64 value = 0;
        ASSERT_EQ(array->GetCounter(i, &value, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(value, LONG64{3} * i + 1);
    }
}

// Counting threads and a thread adding counters (which chains directories)
// run against one growable array; the sums must be exact.
TEST(CounterArrayTest, ConcurrentCountingWhileCountersAreAdded)
{
    ArrayRef array;
    ASSERT_EQ(Make(1, 2, 8, array), STATUS_SUCCESS);
    constexpr ULONG kFirst = 4;
    for (ULONG i = 0; i < kFirst; ++i) {
        ASSERT_EQ(AddInteger(array.p, i), i);
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    constexpr ULONG kAdded = 200;
    // A latch, not a spin: under TSan on two processors spinning starters
    // starve the adder.
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                for (ULONG i = 0; i < kFirst; ++i) {
                    EXPECT_EQ(array->Add(i, 1), STATUS_SUCCESS);
                }
                // Whatever counters exist by now can be read and counted.
                ULONG count = array->GetCounterCount();
                LONG64 value = 0;
                EXPECT_EQ(array->GetCounter(count - 1, &value, nullptr), STATUS_SUCCESS);
                EXPECT_EQ(array->Add(count - 1, 1), STATUS_SUCCESS);
            }
        });
    }
    std::thread adder([&] {
        go.arrive_and_wait();
        for (ULONG i = kFirst; i < kFirst + kAdded; ++i) {
            EXPECT_EQ(AddInteger(array.p, i), i);
        }
    });
    adder.join();
    for (std::thread &t : threads) {
        t.join();
    }
    for (ULONG i = 0; i < kFirst - 1; ++i) {
        LONG64 value = 0;
        ASSERT_EQ(array->GetCounter(i, &value, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(value, LONG64{kThreads} * kRounds);
    }
    LONG64 total = 0;
    for (ULONG i = kFirst - 1; i < array->GetCounterCount(); ++i) {
        LONG64 value = 0;
        ASSERT_EQ(array->GetCounter(i, &value, nullptr), STATUS_SUCCESS);
        total += value;
    }
    EXPECT_EQ(total, LONG64{kThreads} * kRounds * 2);
    EXPECT_EQ(array->GetCounterCount(), kFirst + kAdded);
}

} // namespace
