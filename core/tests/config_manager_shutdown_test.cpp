// Shutdown while something still holds a bus: the stop must not hang. The
// bus left behind stays whole (its holder may still use it), so this test
// has a binary of its own and checks no pool counters.

#include <gtest/gtest.h>

#include <chrono>

#include "core/config_manager.h"
#include "core/tests/config_manager_test_support.h"

namespace {

using namespace qv::testing;

// Each case leaves a bus and the component manager it was built by behind
// for the rest of the process; ctest runs every case in a process of its own.
bool g_LeftBehind = false;

class ConfigManagerShutdownTest : public ConfigManagerTest {
protected:
    void SetUp() override
    {
        if (g_LeftBehind) {
            GTEST_SKIP() << "an earlier case of this process left a bus behind; run each case alone";
        }
        g_LeftBehind = true;
        ConfigManagerTest::SetUp();
        // The threads of the bus left behind outlive the test: nothing may
        // count into counters the test takes away.
        m_Counters.reset();
    }
    void TearDown() override
    {
        if (m_Trace == nullptr) {
            return; // skipped
        }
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
    IEvent *event = MakeTestEvent(EVENT_CONFIGURATION_LOADED);
    held->ThrowEvent(event);
    held->Release();
}

TEST_F(ConfigManagerShutdownTest, AStopDoesNotWaitForTheLoadersWaitToRunOut)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(3000), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return CurrentConfigurationId() == 1; }));
    // The loader is waiting for the held bus; the stop cuts that wait short
    // and waits once, itself.
    DestroyConfigurationManager();
    EXPECT_TRUE(m_Trace->Contains("Stopped waiting for bus ref count 2 in slot 0: shutting down")) << m_Trace->Text();
    const std::string text = m_Trace->Text();
    const std::string once = "giving up the wait, slot 0 stays taken (shutting down)";
    ASSERT_NE(text.find(once), std::string::npos) << text;
    EXPECT_EQ(text.find(once, text.find(once) + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("slot 0 stays taken\t"), std::string::npos);
    held->Release();
}

TEST_F(ConfigManagerShutdownTest, ABusWhoseWaitRanOutBeforeIsCheckedOnceAtShutdown)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(300), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); }));
    ASSERT_TRUE(m_Trace->Contains("after 300 ms; giving up the wait, slot 0 stays taken")) << m_Trace->Text();
    DestroyConfigurationManager();
    EXPECT_TRUE(m_Trace->Contains("after 0 ms; giving up the wait, slot 0 stays taken (shutting down)"))
        << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Leaving bus"));
    held->Release();
}

} // namespace
