// The scan schedule on virtual time: the first scan at 120 s, the periodic
// chain after each finished scan, immediate requests beside it, a disabled
// owner, a stop, a refused activation; and the first scan on the real work
// queue with a fake clock.

#include "inventory/actors/scan_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "inventory/actors/tests/actor_test_support.h"
#include "runtime/testing/fake_clock.h"

namespace VCI {
namespace {

using testing::FakeOwner;
using testing::VirtualQueue;

VirtualQueue *g_Queue = nullptr;
std::vector<LONG64> g_Scans;

void CountScan(ScanManager &) { g_Scans.push_back(g_Queue->Now()); }

class ScanManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Queue = &m_Queue;
        g_Scans.clear();
        m_Services.Queue = &m_Queue;
        m_Services.Scan = CountScan;
    }
    void TearDown() override { g_Queue = nullptr; }

    VirtualQueue m_Queue;
    FakeOwner m_Owner;
    ScanServices m_Services;
};

constexpr LONG64 kFirst = VCI_FIRST_SCAN_DELAY_MS;
constexpr LONG64 kHour = VCI_RULESET_SCAN_INTERVAL_MS;

TEST_F(ScanManagerTest, FirstScanAt120SecondsAndEarlyRequestsAreIgnored)
{
    ScanManager manager(&m_Owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, m_Services);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.Items().size(), 1u);
    EXPECT_EQ(m_Queue.ChainItems(), 1u);

    // A scan request 60 s after start schedules nothing.
    m_Queue.AdvanceTo(60000);
    manager.ScheduleScanNow();
    EXPECT_EQ(m_Queue.Items().size(), 1u);
    m_Queue.AdvanceTo(kFirst - 1);
    EXPECT_TRUE(g_Scans.empty());
    m_Queue.AdvanceTo(kFirst);
    EXPECT_EQ(g_Scans, (std::vector<LONG64>{kFirst}));

    // Then one periodic item an interval later, and requests are honoured.
    ASSERT_EQ(m_Queue.Items().size(), 1u);
    EXPECT_EQ(m_Queue.Items()[0].Due, kFirst + kHour);
    manager.ScheduleScanNow();
    m_Queue.AdvanceTo(kFirst + 1);
    EXPECT_EQ(g_Scans.size(), 2u);
    m_Queue.AdvanceTo(kFirst + kHour);
    EXPECT_EQ(g_Scans.back(), kFirst + kHour);
    EXPECT_EQ(m_Queue.Items()[0].Due, kFirst + 2 * kHour);
}

TEST_F(ScanManagerTest, ImmediateRequestsLeaveOnePeriodicItem)
{
    ScanManager manager(&m_Owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, m_Services);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    m_Queue.AdvanceTo(kFirst);
    manager.ScheduleScanNow();
    manager.ScheduleScanNow();
    EXPECT_EQ(m_Queue.Items().size(), 3u);
    EXPECT_EQ(m_Queue.ChainItems(), 1u);
    m_Queue.AdvanceTo(kFirst + 10);
    EXPECT_EQ(g_Scans.size(), 3u);
    ASSERT_EQ(m_Queue.Items().size(), 1u);
    EXPECT_EQ(m_Queue.ChainItems(), 1u);
    EXPECT_EQ(m_Queue.Items()[0].Due, kFirst + kHour);
}

TEST_F(ScanManagerTest, DisabledOwnerEndsTheChainUntilARequest)
{
    m_Owner.Enabled = false;
    ScanManager manager(&m_Owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, m_Services);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    m_Queue.AdvanceTo(kFirst);
    EXPECT_EQ(g_Scans.size(), 1u);
    EXPECT_TRUE(m_Queue.Items().empty());

    // Enabling asks for an immediate scan: it restarts the chain.
    m_Owner.Enabled = true;
    manager.ScheduleScanNow();
    ASSERT_EQ(m_Queue.ChainItems(), 1u);
    m_Queue.AdvanceTo(kFirst + 5);
    ASSERT_EQ(m_Queue.Items().size(), 1u);
    EXPECT_EQ(m_Queue.Items()[0].Due, kFirst + kHour);
}

TEST_F(ScanManagerTest, IntervalChangesTakeEffectAtTheNextRescheduling)
{
    ScanManager manager(&m_Owner, nullptr, 1, VCI_CHANNEL_SCAN_INTERVAL_MS, m_Services);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    manager.SetInterval(120000);
    m_Queue.AdvanceTo(kFirst);
    ASSERT_EQ(m_Queue.Items().size(), 1u);
    EXPECT_EQ(m_Queue.Items()[0].Due, kFirst + 120000);
}

TEST_F(ScanManagerTest, StopDropsQueuedScansAndNeverReschedules)
{
    {
        ScanManager manager(&m_Owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, m_Services);
        ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
        m_Queue.AdvanceTo(kFirst);
        manager.ScheduleScanNow();
        manager.Stop();
        // The chain item's completion ran at its release and queued nothing.
        EXPECT_TRUE(m_Queue.Items().empty());
        manager.ScheduleScanNow();
        EXPECT_EQ(manager.ScheduleScan(0), STATUS_INVALID_DEVICE_STATE);
        EXPECT_TRUE(m_Queue.Items().empty());
    }
    m_Queue.AdvanceTo(10 * kHour);
    EXPECT_EQ(g_Scans.size(), 1u);
}

TEST_F(ScanManagerTest, RefusedActivationLeavesTheChainFreeToRestart)
{
    ScanManager manager(&m_Owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, m_Services);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    m_Queue.Refuse = STATUS_INSUFFICIENT_RESOURCES;
    m_Queue.AdvanceTo(kFirst); // the rescheduling fails
    EXPECT_TRUE(m_Queue.Items().empty());
    m_Queue.Refuse = STATUS_SUCCESS;
    manager.ScheduleScanNow();
    EXPECT_EQ(m_Queue.ChainItems(), 1u);
}

// The first scan through a real one-worker queue whose clock the test moves.
TEST(ScanManagerQueueTest, FirstScanRunsOnTheWorkerAt120Seconds)
{
    qv::testing::FakeClock clock;
    WorkQueue queue(FALSE, 1, &clock);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"VCIWorkQueueTest");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    static std::mutex lock;
    static std::condition_variable ran;
    static int scans = 0;
    scans = 0;
    FakeOwner owner;
    owner.Enabled = false;
    ScanServices services;
    services.Queue = &queue;
    services.Scan = [](ScanManager &) {
        std::lock_guard guard(lock);
        ++scans;
        ran.notify_all();
    };
    ScanManager manager(&owner, nullptr, 0, VCI_RULESET_SCAN_INTERVAL_MS, services);
    const LONG64 start = clock.Current();
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    ASSERT_TRUE(clock.WaitForPass(start));
    clock.Advance(kFirst - 1000);
    queue.WakeTimer();
    ASSERT_TRUE(clock.WaitForPass(start + (kFirst - 1000) * qv::testing::FakeClock::kMs));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(scans, 0);
    }
    clock.Advance(1000);
    queue.WakeTimer();
    std::unique_lock guard(lock);
    EXPECT_TRUE(ran.wait_for(guard, std::chrono::seconds(10), [] { return scans == 1; }));
    guard.unlock();
    manager.Stop();
}

} // namespace
} // namespace VCI
