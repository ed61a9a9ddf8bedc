#pragma once
// The GoogleTest fixture of the event bus tests: zeroed pool counters for
// the whole test, a fresh journal, the trace captured, and at the end every
// pool tag back at zero once the bus is gone.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/testing/bus_harness.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace qv::testing {

// Polls until the condition holds or the limit (ten seconds unless given) has
// passed.
inline bool WaitUntil(const std::function<bool()> &condition,
                      std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string CurrentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallBusTelemetry();
        BusTestState::Get().Reset();
        m_Trace = std::make_unique<TraceCapture>();
        m_Counters = std::make_unique<PoolCounters>();
    }

    void TearDown() override
    {
        m_Harness.reset();
        BusTestState::Get().Reset();
        // A bus torn down on a thread of its own may still be finishing.
        EXPECT_EQ(EventBusWaitForTeardowns(10000), STATUS_SUCCESS);
        const bool clean = WaitUntil([this] { return LeakedTags().empty(); });
        EXPECT_TRUE(clean) << "pool tags left: " << LeakedTags();
        // A worker may drop a bus's last reference after the first wait, so
        // its teardown thread starts late: wait for it again before the
        // counters it writes go away.
        EXPECT_EQ(EventBusWaitForTeardowns(10000), STATUS_SUCCESS);
        EXPECT_EQ(BusTestState::Get().LiveComponents.load(), 0);
        m_Counters.reset();
        BusTestState::Get().Reset();
        m_Trace.reset();
    }

    // Compiles the source and creates the bus (not yet initialised).
    BusHarness &Make(const std::string &source)
    {
        m_Harness = std::make_unique<BusHarness>(source);
        EXPECT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        return *m_Harness;
    }
    // Make, then initialise, commit and activate.
    IEventBus *Start(const std::string &source)
    {
        BusHarness &harness = Make(source);
        if (!harness.Ok()) {
            return nullptr;
        }
        const NTSTATUS status = harness.Start();
        EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace->Text();
        return NT_SUCCESS(status) ? harness.Bus() : nullptr;
    }

    // Every pool tag but plain operator new's, with objects still counted.
    std::string LeakedTags() const
    {
        std::string out;
        for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
            // Plain operator new serves the tests' own containers.
            if (tag != QV_TAG_OPERATOR_NEW && m_Counters->Objects(tag) != 0) {
                out += std::to_string(tag) + "(" + std::to_string(m_Counters->Objects(tag)) + ") ";
            }
        }
        return out;
    }

    BusTestState &State() { return BusTestState::Get(); }
    TraceCapture &Trace() { return *m_Trace; }
    PoolCounters &Counters() { return *m_Counters; }

    std::unique_ptr<TraceCapture> m_Trace;
    std::unique_ptr<PoolCounters> m_Counters;
    std::unique_ptr<BusHarness> m_Harness;
};

} // namespace qv::testing
