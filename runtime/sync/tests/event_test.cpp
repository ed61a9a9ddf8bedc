#include "runtime/sync/event.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 4;
constexpr int kRounds = 300;

// ---- QV_EVENT ----

TEST(EventTest, ManualResetStaysSetUntilReset)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, TRUE, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_TIMEOUT);
    QvSetEvent(&event);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_SUCCESS);
        EXPECT_EQ(QvWaitForEvent(&event, -1), STATUS_SUCCESS);
    }
    EXPECT_TRUE(QvIsEventSet(&event));
    QvResetEvent(&event);
    EXPECT_FALSE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_TIMEOUT);
    QvDestroyEvent(&event);
}

TEST(EventTest, AutoResetIsConsumedByOneWait)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, FALSE, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_SUCCESS);
    EXPECT_FALSE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_TIMEOUT);
    QvSetEvent(&event);
    QvSetEvent(&event);
    EXPECT_EQ(QvWaitForEvent(&event, -1), STATUS_SUCCESS);
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_TIMEOUT);
    QvDestroyEvent(&event);
}

TEST(EventTest, DestroyOfAnUninitialisedEventDoesNothing)
{
    QV_EVENT event;
    EXPECT_EQ(event.State, STATUS_LOCK_NOT_INITIALIZED);
    QvDestroyEvent(&event);
    ASSERT_EQ(QvInitializeEvent(&event, TRUE, FALSE), STATUS_SUCCESS);
    QvDestroyEvent(&event);
    QvDestroyEvent(&event);
    EXPECT_EQ(event.State, STATUS_LOCK_NOT_INITIALIZED);
}

TEST(EventTest, TimedWaitTimesOutAfterTheLimit)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, FALSE, FALSE), STATUS_SUCCESS);
    const auto start = Clock::now();
    EXPECT_EQ(QvWaitForEvent(&event, 20), STATUS_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(19));
    QvDestroyEvent(&event);
}

TEST(EventTest, TimedWaitReturnsWhenSetByAnotherThread)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, FALSE, FALSE), STATUS_SUCCESS);
    std::thread setter([&] { QvSetEvent(&event); });
    EXPECT_EQ(QvWaitForEvent(&event, 10000), STATUS_SUCCESS);
    setter.join();
    QvDestroyEvent(&event);
}

TEST(EventTest, ManualResetReleasesEveryWaiter)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, TRUE, FALSE), STATUS_SUCCESS);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            if (QvWaitForEvent(&event, i % 2 ? -1 : 60000) == STATUS_SUCCESS) {
                released++;
            }
        });
    }
    QvSetEvent(&event);
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), kWaiters);
    QvDestroyEvent(&event);
}

// Several waiters on one auto-reset event: each set releases exactly one of
// them. The next set waits for the released waiter's acknowledgement, so sets
// never merge.
template <typename Event>
void ExpectOneWaiterPerSet(Event *event, const std::function<NTSTATUS(Event *, LONG)> &wait,
                           const std::function<void(Event *)> &set)
{
    QV_EVENT ack;
    ASSERT_EQ(QvInitializeEvent(&ack, FALSE, FALSE), STATUS_SUCCESS);
    std::atomic<int> awake{0};
    std::atomic<int> overlap{0};
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    std::atomic<int> exited{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            for (;;) {
                // Some waiters use short limits so time-outs race with sets.
                const NTSTATUS status = wait(event, i == 0 ? -1 : 1);
                if (stop.load()) {
                    exited++;
                    return;
                }
                if (status == STATUS_TIMEOUT) {
                    continue;
                }
                if (awake.fetch_add(1) != 0) {
                    overlap++;
                }
                total++;
                awake--;
                QvSetEvent(&ack);
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        set(event);
        ASSERT_EQ(QvWaitForEvent(&ack, -1), STATUS_SUCCESS);
    }
    stop = true;
    // Sets to a set event merge, so keep setting until every waiter has left.
    while (exited.load() < kWaiters) {
        set(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(total.load(), kRounds);
    EXPECT_EQ(overlap.load(), 0);
    QvDestroyEvent(&ack);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet)
{
    QV_EVENT event;
    ASSERT_EQ(QvInitializeEvent(&event, FALSE, FALSE), STATUS_SUCCESS);
    ExpectOneWaiterPerSet<QV_EVENT>(&event, QvWaitForEvent, QvSetEvent);
    QvDestroyEvent(&event);
}

// ---- QV_EVENT_EX ----

class EventExTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto &event : m_Events) {
            QvCloseEventEx(&event);
        }
    }
    QV_EVENT_EX *Make(ULONG type, BOOLEAN signalled = FALSE)
    {
        QV_EVENT_EX *event = &m_Events[m_Count++];
        EXPECT_EQ(QvInitializeEventEx(event, type, signalled), STATUS_SUCCESS);
        return event;
    }
    QV_EVENT_EX m_Events[QV_MAXIMUM_WAIT_EVENTS + 1];
    int m_Count = 0;
};

TEST_F(EventExTest, DescriptorIsNonBlockingAndCloseOnExec)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_AUTO_RESET);
    ASSERT_GE(event->Fd, 0);
    EXPECT_TRUE(fcntl(event->Fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(event->Fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(event->ManualReset);
    EXPECT_TRUE(Make(QV_EVENT_EX_MANUAL_RESET)->ManualReset);

    QvCloseEventEx(event);
    EXPECT_EQ(event->Fd, -1);
    QvCloseEventEx(event); // harmless
    QV_EVENT_EX never;
    EXPECT_EQ(never.Fd, -1);
    QvCloseEventEx(&never);
}

TEST_F(EventExTest, AutoResetSetTwiceIsConsumedOnce)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_AUTO_RESET);
    EXPECT_FALSE(QvIsEventExSet(event));
    QvSetEventEx(event);
    QvSetEventEx(event);
    EXPECT_TRUE(QvIsEventExSet(event));
    EXPECT_EQ(QvWaitForEventEx(event, 0), STATUS_SUCCESS);
    EXPECT_EQ(QvWaitForEventEx(event, 0), STATUS_TIMEOUT);
    EXPECT_FALSE(QvIsEventExSet(event));

    QV_EVENT_EX *initially = Make(QV_EVENT_EX_AUTO_RESET, TRUE);
    EXPECT_EQ(QvWaitForEventEx(initially, -1), STATUS_SUCCESS);
    EXPECT_EQ(QvWaitForEventEx(initially, 0), STATUS_TIMEOUT);
}

TEST_F(EventExTest, ManualResetStaysSetUntilReset)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_MANUAL_RESET);
    QvResetEventEx(event); // unsignalled: harmless
    QvSetEventEx(event);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(QvWaitForEventEx(event, i % 2 ? -1 : 0), STATUS_SUCCESS);
    }
    EXPECT_TRUE(QvIsEventExSet(event));
    QvResetEventEx(event);
    EXPECT_FALSE(QvIsEventExSet(event));
    EXPECT_EQ(QvWaitForEventEx(event, 0), STATUS_TIMEOUT);
}

TEST_F(EventExTest, TimedWaitTimesOutAfterTheLimit)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_AUTO_RESET);
    const auto start = Clock::now();
    EXPECT_EQ(QvWaitForEventEx(event, 20), STATUS_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(19));
}

TEST_F(EventExTest, MultipleWaitReportsTheLowestAndKeepsTheOthers)
{
    QV_EVENT_EX *events[3] = {Make(QV_EVENT_EX_AUTO_RESET), Make(QV_EVENT_EX_AUTO_RESET),
                              Make(QV_EVENT_EX_AUTO_RESET)};
    QvSetEventEx(events[1]);
    QvSetEventEx(events[2]);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, 0), 1);
    EXPECT_FALSE(QvIsEventExSet(events[1]));
    // The signal of the event that was not reported is still there.
    EXPECT_TRUE(QvIsEventExSet(events[2]));
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, 0), 2);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, 0), STATUS_TIMEOUT);

    // Two auto-reset events both signalled: one wait each, no new signal.
    QvSetEventEx(events[0]);
    QvSetEventEx(events[2]);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, -1), 0);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, -1), 2);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 3, 0), STATUS_TIMEOUT);
}

TEST_F(EventExTest, MultipleWaitWithManualResetEntries)
{
    QV_EVENT_EX *events[2] = {Make(QV_EVENT_EX_MANUAL_RESET), Make(QV_EVENT_EX_AUTO_RESET)};
    QvSetEventEx(events[0]);
    QvSetEventEx(events[1]);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 2, 0), 0);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 2, 0), 0);
    EXPECT_TRUE(QvIsEventExSet(events[1]));
    QvResetEventEx(events[0]);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 2, 0), 1);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 2, 0), STATUS_TIMEOUT);
}

TEST_F(EventExTest, MultipleWaitTakesAtMost31Events)
{
    QV_EVENT_EX *events[QV_MAXIMUM_WAIT_EVENTS + 1];
    for (auto &event : events) {
        event = Make(QV_EVENT_EX_AUTO_RESET);
    }
    QvSetEventEx(events[QV_MAXIMUM_WAIT_EVENTS - 1]);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, QV_MAXIMUM_WAIT_EVENTS, 0),
              static_cast<NTSTATUS>(QV_MAXIMUM_WAIT_EVENTS - 1));
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, QV_MAXIMUM_WAIT_EVENTS + 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvWaitForMultipleEventsEx(events, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(EventExTest, AutoResetReleasesOneWaiterPerSet)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_AUTO_RESET);
    ExpectOneWaiterPerSet<QV_EVENT_EX>(event, QvWaitForEventEx, QvSetEventEx);
}

TEST_F(EventExTest, ManualResetReleasesEveryWaiter)
{
    QV_EVENT_EX *event = Make(QV_EVENT_EX_MANUAL_RESET);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (QvWaitForEventEx(event, -1) == STATUS_SUCCESS) {
                released++;
            }
        });
    }
    QvSetEventEx(event);
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), kWaiters);
}

TEST_F(EventExTest, NoFreeDescriptor)
{
    qv::testing::TraceCapture capture;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    QV_EVENT_EX event;
    const NTSTATUS status = QvInitializeEventEx(&event, QV_EVENT_EX_AUTO_RESET, FALSE);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(status, STATUS_TOO_MANY_OPENED_FILES);
    EXPECT_EQ(event.Fd, -1);
    EXPECT_TRUE(capture.Contains("QvInitializeEventEx failed: "));
}

// ---- QvPollWait on other descriptors ----

class PollWaitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(m_Pipe, O_CLOEXEC | O_NONBLOCK), 0); }
    void TearDown() override
    {
        for (int fd : m_Pipe) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int m_Pipe[2] = {-1, -1};
};

TEST_F(PollWaitTest, ReadableDescriptorIsReportedNotConsumed)
{
    pollfd entries[2] = {{m_Pipe[0], POLLIN, 0}, {m_Pipe[0], POLLIN, 0}};
    EXPECT_EQ(QvPollWait(entries, 2, 0), STATUS_TIMEOUT);
    ASSERT_EQ(write(m_Pipe[1], "x", 1), 1);
    EXPECT_EQ(QvPollWait(entries, 2, -1), 0);
    EXPECT_EQ(QvPollWait(entries, 2, 0), 0);
    char byte = 0;
    EXPECT_EQ(read(m_Pipe[0], &byte, 1), 1);
}

TEST_F(PollWaitTest, WritableDescriptor)
{
    pollfd entry{m_Pipe[1], POLLOUT, 0};
    EXPECT_EQ(QvPollWait(&entry, 1, 20), 0);
}

TEST_F(PollWaitTest, HungUpDescriptorIsReportedInsteadOfSpinning)
{
    close(m_Pipe[1]);
    m_Pipe[1] = -1;
    pollfd entry{m_Pipe[0], POLLIN, 0};
    EXPECT_EQ(QvPollWait(&entry, 1, -1), 0);
}

TEST_F(PollWaitTest, ClosedDescriptorIsAnInvalidHandle)
{
    const int fd = m_Pipe[0];
    close(fd);
    m_Pipe[0] = -1;
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(QvPollWait(&entry, 1, -1), STATUS_INVALID_HANDLE);
}

TEST_F(PollWaitTest, SignalledEventAmongOtherDescriptors)
{
    QV_EVENT_EX event;
    ASSERT_EQ(QvInitializeEventEx(&event, QV_EVENT_EX_AUTO_RESET, FALSE), STATUS_SUCCESS);
    pollfd entries[2] = {{m_Pipe[0], POLLIN, 0}, {}};
    QvPreparePollEntry(&event, &entries[1]);
    EXPECT_EQ(entries[1].events, POLLIN | QV_POLL_CONSUME);
    std::thread setter([&] { QvSetEventEx(&event); });
    EXPECT_EQ(QvPollWait(entries, 2, -1), 1);
    setter.join();
    EXPECT_FALSE(QvIsEventExSet(&event));
    QvCloseEventEx(&event);
}

} // namespace
