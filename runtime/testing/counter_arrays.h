#pragma once
// Reading published counter arrays in tests: the arrays of a controller by
// name (each held by one reference) and single counters.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/text/strings.h"

namespace qv::testing {

inline UNICODE_STRING CountedText(const char16_t *text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

inline std::u16string CounterArrayName(ITelemetryCounterArray *array)
{
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(array->GetName());
    return std::u16string(name->Buffer, name->Length / 2);
}

// The arrays published under a controller, by name (references held).
struct HeldCounterArrays {
    std::vector<ITelemetryCounterArray *> list;
    HeldCounterArrays() = default;
    HeldCounterArrays(const HeldCounterArrays &) = delete;
    HeldCounterArrays &operator=(const HeldCounterArrays &) = delete;
    ~HeldCounterArrays()
    {
        for (ITelemetryCounterArray *array : list) {
            array->Release();
        }
    }
    ITelemetryCounterArray *operator[](std::u16string_view name) const
    {
        for (ITelemetryCounterArray *array : list) {
            if (CounterArrayName(array) == name) {
                return array;
            }
        }
        return nullptr;
    }
};

inline LONG64 Counter(ITelemetryCounterArray *array, ULONG index)
{
    LONG64 value = 0;
    EXPECT_EQ(array->GetCounter(index, &value, nullptr), STATUS_SUCCESS);
    return value;
}

// The pool-tag counter arrays (published by name in arrays) count the
// allocations of testTag and come back to their start after a balanced workload;
// block gives the pool block that holds an array.
inline void ExpectPoolTagCountersFollowAllocations(const HeldCounterArrays &arrays, ULONG testTag,
                                                   void *(*block)(ITelemetryCounterArray *))
{
    ITelemetryCounterArray *objects = arrays[u"Current Objects"];
    ITelemetryCounterArray *maxObjects = arrays[u"Max Objects"];
    ITelemetryCounterArray *bytes = arrays[u"Current Bytes"];
    ITelemetryCounterArray *maxBytes = arrays[u"Max Bytes"];
    ASSERT_TRUE(objects && maxObjects && bytes && maxBytes);

    // One counter per tag index, keyed by the tag's four characters.
    for (ITelemetryCounterArray *array : {objects, maxObjects, bytes, maxBytes}) {
        EXPECT_EQ(array->GetCounterCount(), QV_POOL_TAG_COUNT);
        EXPECT_EQ(QvGetPoolHeader(block(array))->TagIndex, QV_TAG_POOL_COUNTERS);
    }
    for (ULONG index : {0u, 2u, testTag, QV_POOL_TAG_COUNT - 1}) {
        LONG64 value = 0;
        ReferencedValue key{};
        ASSERT_EQ(bytes->GetCounter(index, &value, &key), STATUS_SUCCESS);
        EXPECT_EQ(key.m_Type, REFERENCED_VALUE_TEXT);
        EXPECT_EQ(key.m_Value, GetPoolTagFromIndex(index));
    }

    const LONG64 objects0 = Counter(objects, testTag);
    const LONG64 bytes0 = Counter(bytes, testTag);
    std::vector<void *> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 100, testTag));
    }
    EXPECT_EQ(Counter(objects, testTag), objects0 + 3);
    EXPECT_EQ(Counter(bytes, testTag), bytes0 + 300);
    EXPECT_GE(Counter(maxObjects, testTag), objects0 + 3);
    EXPECT_GE(Counter(maxBytes, testTag), bytes0 + 300);
    for (void *allocated : blocks) {
        ExFreePoolWithTag(allocated, testTag);
    }
    // A balanced workload leaves the current counters where they started;
    // the maxima keep the high-water mark.
    EXPECT_EQ(Counter(objects, testTag), objects0);
    EXPECT_EQ(Counter(bytes, testTag), bytes0);
    EXPECT_GE(Counter(maxBytes, testTag), bytes0 + 300);}

} // namespace qv::testing
