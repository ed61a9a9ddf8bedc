// Shutdown while something still holds a bus: the stop must not hang. The
// bus left behind stays whole (its holder may still use it), so this test
// has a binary of its own and checks no pool counters.

#include <gtest/gtest.h>

#include <chrono>

#include "core/config_manager.h"
#include "core/tests/config_manager_test_support.h"

namespace {

using namespace qv::testing;

class ConfigManagerShutdownTest : public ConfigManagerTest {
protected:
    void SetUp() override
    {
        ConfigManagerTest::SetUp();
        // The threads of the bus left behind outlive the test: nothing may
        // count into counters the test takes away.
        m_Counters.reset();
    }
    void TearDown() override
    {
        DestroyConfigurationManager();
        QvInstallCrashLoopGuardHost(m_PreviousHost);
        SetErrorManagerInstance(m_PreviousErrorManager);
        m_Trace.reset();
    }
};

TEST_F(ConfigManagerShutdownTest, ABusHeldAtShutdownIsLeftBehindAfterTheBoundedWait)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(200), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);

    const auto before = std::chrono::steady_clock::now();
    DestroyConfigurationManager();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(GetConfigurationManager(), nullptr);
    EXPECT_TRUE(m_Trace->Contains("giving up the wait, slot 0 stays taken (shutting down)")) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("FinalizeBus error:"));
    EXPECT_TRUE(m_Trace->Contains("Leaving bus"));
    // The manager is still the bus's receiver, so it outlives its destruction.
    EXPECT_TRUE(m_Trace->Contains("Bad refcount: 1"));

    // The holder can still use what it holds: stopped, and still throwing.
    EXPECT_TRUE(held->IsStopSignalled());
    EXPECT_EQ(held->GetConfigurationId(), 1007);
    IEvent *event = MakeTestEvent(EVENT_ID_CONFIGURATION_LOADED);
    held->ThrowEvent(event);
    held->Release();
}

} // namespace
