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
    qv::testing::ExpectPoolTagCountersFollowAllocations(
        m_Arrays, kTestTag, [](ITelemetryCounterArray *array) -> void * { return static_cast<CounterArray *>(array); });
}

} // namespace
