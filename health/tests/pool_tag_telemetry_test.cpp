// The pool-tag counters over the real telemetry tree: the system controllers
// publish them at initialisation and they follow the pool's allocations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health/telemetry.h"
#include "runtime/base/pool.h"
#include "runtime/base/pool_tag_publishing.h"
#include "runtime/testing/counter_arrays.h"
#include "runtime/text/strings.h"

namespace {

using qv::testing::Counter;
using Arrays = qv::testing::HeldCounterArrays;

// Tags no other code of the test process uses, so counts stay exact.
constexpr ULONG kTestTag = 1995;

void ReadPublished(ITelemetryController *controller, Arrays &arrays)
{
    CounterArrayList list;
    ASSERT_EQ(EnumerateCounterArrays(static_cast<TelemetryController *>(controller), &list), STATUS_SUCCESS);
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        array->AddRef();
        arrays.list.push_back(array);
    }
    if (array != nullptr) {
        array->Release();
    }
}

class PoolTagTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        UNICODE_STRING path = qv::testing::CountedText(u"QVT/System/");
        ASSERT_EQ(QvFindTelemetryController(&path, &m_System), STATUS_SUCCESS);
        ReadPublished(m_System, m_Arrays);
    }
    void TearDown() override
    {
        if (m_System != nullptr) {
            m_System->Release();
        }
        ShutdownTelemetry();
    }

    ITelemetryController *m_System = nullptr;
    Arrays m_Arrays;
};

TEST_F(PoolTagTelemetryTest, PublishedCountersFollowAllocations)
{
    ITelemetryCounterArray *objects = m_Arrays[u"Current Objects"];
    ITelemetryCounterArray *maxObjects = m_Arrays[u"Max Objects"];
    ITelemetryCounterArray *bytes = m_Arrays[u"Current Bytes"];
    ITelemetryCounterArray *maxBytes = m_Arrays[u"Max Bytes"];
    ASSERT_TRUE(objects && maxObjects && bytes && maxBytes);

    // One counter per tag index, keyed by the tag's four characters.
    for (ITelemetryCounterArray *array : {objects, maxObjects, bytes, maxBytes}) {
        EXPECT_EQ(array->GetCounterCount(), QV_POOL_TAG_COUNT);
        EXPECT_EQ(QvGetPoolHeader(static_cast<CounterArray *>(array))->TagIndex, QV_TAG_POOL_COUNTERS);
    }
    for (ULONG tag : {0u, 2u, kTestTag, QV_POOL_TAG_COUNT - 1}) {
        LONG64 value = 0;
        ReferencedValue key{};
        ASSERT_EQ(bytes->GetCounter(tag, &value, &key), STATUS_SUCCESS);
        EXPECT_EQ(key.m_Type, REFERENCED_VALUE_TEXT);
        EXPECT_EQ(key.m_Value, GetPoolTagFromIndex(tag));
    }

    const LONG64 objects0 = Counter(objects, kTestTag);
    const LONG64 bytes0 = Counter(bytes, kTestTag);
    std::vector<void *> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 100, kTestTag));
    }
    EXPECT_EQ(Counter(objects, kTestTag), objects0 + 3);
    EXPECT_EQ(Counter(bytes, kTestTag), bytes0 + 300);
    EXPECT_GE(Counter(maxObjects, kTestTag), objects0 + 3);
    EXPECT_GE(Counter(maxBytes, kTestTag), bytes0 + 300);
    for (void *block : blocks) {
        ExFreePoolWithTag(block, kTestTag);
    }
    // A balanced workload leaves the current counters where they started;
    // the maxima keep the high-water mark.
    EXPECT_EQ(Counter(objects, kTestTag), objects0);
    EXPECT_EQ(Counter(bytes, kTestTag), bytes0);
    EXPECT_GE(Counter(maxBytes, kTestTag), bytes0 + 300);
}

} // namespace
