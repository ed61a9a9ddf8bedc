#include "runtime/work/work_queue.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text/strings.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/sync.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;

// ---- Synchronisation helpers ---------------------------------------------------

using qv::testing::Counter;
using qv::testing::Gate;

// For states nothing signals (a worker going idle): checks until true or the
// time limit. The result is asserted; time itself never is.
bool Eventually(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once the thread sleeps in the kernel (blocked in a wait).
bool WaitUntilSleeping(const std::atomic<pid_t> &tid)
{
    if (!Eventually([&] { return tid.load() != 0; })) {
        return false;
    }
    const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
    return Eventually([&] {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    });
}

std::string CurrentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

bool ThreadNamed(const std::string &name)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent *entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            found = true;
        }
    }
    closedir(tasks);
    return found;
}

// ---- The test clock ----------------------------------------------------------------

using qv::testing::FakeClock;

UNICODE_STRING QueueName(const char16_t *name)
{
    UNICODE_STRING string{};
    RtlInitUnicodeString(&string, name);
    return string;
}

struct Statistics {
    ULONG Maximum, Keep, Trim, Started, Busy;
};

Statistics Stats(WorkQueue &queue)
{
    Statistics s{};
    queue.GetStatistics(&s.Maximum, &s.Keep, &s.Trim, &s.Started, &s.Busy);
    return s;
}

ULONG LiveItems(WorkQueue &queue)
{
    ULONG live = 0;
    ULONG max = 0;
    ULONG64 created = 0;
    queue.GetItemCounts(&live, &max, &created);
    return live;
}

// A queue on the test clock.
class FakeClockQueueTest : public ::testing::Test {
protected:
    explicit FakeClockQueueTest(ULONG maximum = 10) : m_Queue(FALSE, maximum, &m_Clock) {}
    void SetUp() override
    {
        UNICODE_STRING name = QueueName(u"wqfake");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
    }
    // Moves the clock and lets the timer thread look at it.
    LONG64 Advance(LONG64 milliseconds)
    {
        const LONG64 now = m_Clock.Advance(milliseconds);
        m_Queue.WakeTimer();
        return now;
    }

    FakeClock m_Clock;
    WorkQueue m_Queue;
};

// ---- Ordinary items --------------------------------------------------------------------

struct Item {
    WorkQueue *Queue = nullptr;
    WORK_ITEM_HANDLE Handle = nullptr;
    std::atomic<int> Runs{0};
    std::atomic<int> Deletes{0};
    ULONG RearmMs = 0;       // re-arms itself with this delay when not 0
    int RearmRuns = 0;       // ... for this many runs
    Gate *Hold = nullptr;    // the run waits here when set
    Counter *Started = nullptr;
    Counter Finished;
    std::atomic<NTSTATUS> SelfCancel{0};
    std::atomic<bool> CancelOwn{false};
    std::string ThreadName;

    static void Routine(WORK_ITEM_HANDLE handle, void *context)
    {
        auto *self = static_cast<Item *>(context);
        EXPECT_EQ(handle, self->Handle);
        const int run = ++self->Runs;
        if (run == 1) {
            self->ThreadName = CurrentThreadName();
        }
        if (self->RearmMs != 0 && run <= self->RearmRuns) {
            EXPECT_EQ(self->Queue->ActivateWorkItem(handle, self->RearmMs), STATUS_SUCCESS);
        }
        if (self->CancelOwn) {
            self->SelfCancel = self->Queue->CancelWorkItem(handle);
        }
        if (self->Started != nullptr) {
            self->Started->Arrive();
        }
        if (self->Hold != nullptr) {
            EXPECT_TRUE(self->Hold->Wait());
        }
        self->Finished.Arrive();
    }
    static void Delete(WORK_ITEM_HANDLE handle, void *context)
    {
        auto *self = static_cast<Item *>(context);
        EXPECT_EQ(handle, self->Handle);
        ++self->Deletes;
    }

    NTSTATUS Create(WorkQueue &queue)
    {
        Queue = &queue;
        return queue.CreateWorkItem(Routine, Delete, this, &Handle);
    }
};

TEST(WorkQueueTest, FreshQueueStatisticsAndLimits)
{
    FakeClock clock;
    WorkQueue queue(FALSE, 10, &clock);
    UNICODE_STRING name = QueueName(u"wqlimits");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    const Statistics s = Stats(queue);
    EXPECT_EQ(s.Maximum, 10u);
    EXPECT_EQ(s.Keep, 4u);
    EXPECT_EQ(s.Trim, 5001u);
    EXPECT_EQ(s.Started, 0u);
    EXPECT_EQ(s.Busy, 0u);

    struct Case {
        ULONG Keep, Trim;
        NTSTATUS Expected;
    };
    for (const Case &c : {Case{11, 1000, STATUS_INVALID_PARAMETER}, Case{2, 0, STATUS_INVALID_PARAMETER},
                          Case{10, 1000, STATUS_SUCCESS}, Case{0, 7000, STATUS_SUCCESS}}) {
        EXPECT_EQ(queue.SetWorkerLimits(c.Keep, c.Trim), c.Expected) << c.Keep << " " << c.Trim;
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(Stats(queue).Keep, c.Keep);
            EXPECT_EQ(Stats(queue).Trim, c.Trim);
        }
    }
    EXPECT_EQ(queue.NotImplemented(), QV_NTSTATUS(0xC0000002));
    EXPECT_EQ(queue.GetCurrentTime(), FakeClock::kStart);
    EXPECT_TRUE(Eventually([] { return ThreadNamed("wqtimer"); }));
}

TEST(WorkQueueTest, InitializeRefusesAQueueWithoutWorkers)
{
    WorkQueue queue(FALSE, 0);
    UNICODE_STRING name = QueueName(u"wqnone");
    EXPECT_EQ(queue.Initialize(&name), STATUS_INVALID_PARAMETER);
}

TEST_F(FakeClockQueueTest, EmptyHeapTimerWaitsTheTrimInterval)
{
    LONG wait = 0;
    ASSERT_TRUE(m_Clock.WaitForPass(FakeClock::kStart, &wait));
    EXPECT_EQ(wait, 5001);
    const LONG64 later = Advance(5001);
    ASSERT_TRUE(m_Clock.WaitForPass(later, &wait));
    EXPECT_EQ(wait, 5001);
}

TEST_F(FakeClockQueueTest, DelayZeroRunsAtOnceOnAWorker)
{
    Item item;
    ASSERT_EQ(item.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_NE(item.Handle, nullptr);
    EXPECT_EQ(QvGetPoolHeader(HeapNodeItem(item.Handle))->TagIndex, QV_TAG_WORK_ITEM);
    ASSERT_EQ(m_Queue.ActivateWorkItem(item.Handle, 0), STATUS_SUCCESS);
    ASSERT_TRUE(item.Finished.WaitFor(1));
    EXPECT_EQ(item.ThreadName, "workqueue");
    EXPECT_EQ(Stats(m_Queue).Started, 1u);
    m_Queue.DeleteWorkItem(item.Handle);
    EXPECT_EQ(item.Runs.load(), 1);
    EXPECT_EQ(item.Deletes.load(), 1);
    EXPECT_EQ(LiveItems(m_Queue), 0u);
}

TEST_F(FakeClockQueueTest, DelayedItemRunsWhenDueAndKeepsItsFirstDueTime)
{
    qv::testing::TraceCapture capture;
    Item item;
    ASSERT_EQ(item.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(item.Handle, 1000), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue.ActivateWorkItem(item.Handle, 10), STATUS_HEAP_NODE_IN_HEAP);
    EXPECT_TRUE(capture.Contains("Node is already in heap"));

    LONG wait = 0;
    LONG64 now = Advance(10);
    ASSERT_TRUE(m_Clock.WaitForPass(now, &wait));
    EXPECT_EQ(wait, 990);
    EXPECT_EQ(item.Runs.load(), 0);

    now = Advance(988);
    ASSERT_TRUE(m_Clock.WaitForPass(now, &wait));
    EXPECT_EQ(wait, 2);
    EXPECT_EQ(item.Runs.load(), 0);

    // Due once at most a millisecond ahead.
    Advance(1);
    ASSERT_TRUE(item.Finished.WaitFor(1));
    m_Queue.DeleteWorkItem(item.Handle);
    EXPECT_EQ(item.Runs.load(), 1);
}

TEST_F(FakeClockQueueTest, PeriodicItemReArmsItselfAndCancelWinsOverTheReArm)
{
    Gate hold;
    Counter started;
    Item item;
    item.RearmMs = 100;
    item.RearmRuns = 1000;
    item.Started = &started;
    ASSERT_EQ(item.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(item.Handle, 0), STATUS_SUCCESS);
    ASSERT_TRUE(item.Finished.WaitFor(1));

    // Each run re-armed the item 100 ms after its own start.
    for (int run = 2; run <= 3; ++run) {
        LONG wait = 0;
        const LONG64 now = m_Clock.Current();
        ASSERT_TRUE(m_Clock.WaitForPass(now, &wait));
        EXPECT_EQ(item.Runs.load(), run - 1);
        Advance(99);
        ASSERT_TRUE(item.Finished.WaitFor(run));
    }

    // The fourth run re-arms and then blocks; a cancel from another thread
    // returns only once the run is over, and the re-arm is dropped.
    item.Hold = &hold;
    Advance(99);
    ASSERT_TRUE(started.WaitFor(4));
    std::atomic<pid_t> cancellerTid{0};
    std::atomic<bool> finishedBeforeCancelReturned{false};
    std::thread canceller([&] {
        cancellerTid = CurrentTid();
        EXPECT_EQ(m_Queue.CancelWorkItem(item.Handle), STATUS_SUCCESS);
        finishedBeforeCancelReturned = item.Finished.Count() == 4;
    });
    ASSERT_TRUE(WaitUntilSleeping(cancellerTid));
    hold.Open();
    canceller.join();
    EXPECT_TRUE(finishedBeforeCancelReturned.load());

    const LONG64 now = Advance(10000);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(item.Runs.load(), 4);
    m_Queue.DeleteWorkItem(item.Handle);
    EXPECT_EQ(item.Runs.load(), 4);
}

TEST_F(FakeClockQueueTest, CancelFromTheItemsOwnRoutineFailsAtOnce)
{
    Item item;
    item.CancelOwn = true;
    ASSERT_EQ(item.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(item.Handle, 0), STATUS_SUCCESS);
    ASSERT_TRUE(item.Finished.WaitFor(1));
    EXPECT_EQ(item.SelfCancel.load(), STATUS_UNSUCCESSFUL);
    // Cancelling an idle item is fine.
    EXPECT_EQ(m_Queue.CancelWorkItem(item.Handle), STATUS_SUCCESS);
    m_Queue.DeleteWorkItem(item.Handle);
}

TEST_F(FakeClockQueueTest, CancelUnschedulesAndDeleteWaitsForARunningItem)
{
    Item scheduled;
    ASSERT_EQ(scheduled.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(scheduled.Handle, 50), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue.CancelWorkItem(scheduled.Handle), STATUS_SUCCESS);
    // Out of the heap: it can be activated again.
    EXPECT_EQ(m_Queue.ActivateWorkItem(scheduled.Handle, 50), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue.CancelWorkItem(scheduled.Handle), STATUS_SUCCESS);

    Gate hold;
    Counter started;
    Item running;
    running.Hold = &hold;
    running.Started = &started;
    ASSERT_EQ(running.Create(m_Queue), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(running.Handle, 0), STATUS_SUCCESS);
    ASSERT_TRUE(started.WaitFor(1));
    std::atomic<pid_t> deleterTid{0};
    std::atomic<int> finishedAtDelete{-1};
    std::thread deleter([&] {
        deleterTid = CurrentTid();
        running.Queue->DeleteWorkItem(running.Handle);
        finishedAtDelete = running.Finished.Count();
    });
    ASSERT_TRUE(WaitUntilSleeping(deleterTid));
    hold.Open();
    deleter.join();
    EXPECT_EQ(finishedAtDelete.load(), 1);
    EXPECT_EQ(running.Deletes.load(), 1);

    const LONG64 now = Advance(100);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(scheduled.Runs.load(), 0);
    m_Queue.DeleteWorkItem(scheduled.Handle);
    EXPECT_EQ(scheduled.Deletes.load(), 1);
    EXPECT_EQ(LiveItems(m_Queue), 0u);
}

TEST_F(FakeClockQueueTest, DeleteFromTheItemsOwnRoutineIsRefused)
{
    qv::testing::TraceCapture capture;
    struct Self {
        WorkQueue *Queue;
        WORK_ITEM_HANDLE Handle;
        Counter Done;
    } self{&m_Queue, nullptr, {}};
    auto routine = [](WORK_ITEM_HANDLE handle, void *context) {
        auto *s = static_cast<Self *>(context);
        s->Queue->DeleteWorkItem(handle);
        s->Done.Arrive();
    };
    ASSERT_EQ(m_Queue.CreateWorkItem(routine, nullptr, &self, &self.Handle), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue.ActivateWorkItem(self.Handle, 0), STATUS_SUCCESS);
    ASSERT_TRUE(self.Done.WaitFor(1));
    EXPECT_TRUE(capture.Contains("DeleteWorkItem called from the work item's own routine"));
    EXPECT_EQ(LiveItems(m_Queue), 1u);
    m_Queue.DeleteWorkItem(self.Handle);
    EXPECT_EQ(LiveItems(m_Queue), 0u);
}

// ---- One-shot items and releases ---------------------------------------------------------

struct OneShot {
    std::atomic<int> Runs{0};
    std::atomic<int> Cleanups{0};
    std::atomic<bool> RunningAtCleanup{false};
    std::atomic<bool> InRun{false};
    Gate *HoldRun = nullptr;
    Gate *HoldCleanup = nullptr;
    Counter *RunStarted = nullptr;
    Counter *CleanupStarted = nullptr;
    Counter Done; // after the cleanup

    static void Routine(void *context)
    {
        auto *self = static_cast<OneShot *>(context);
        self->InRun = true;
        ++self->Runs;
        if (self->RunStarted != nullptr) {
            self->RunStarted->Arrive();
        }
        if (self->HoldRun != nullptr) {
            EXPECT_TRUE(self->HoldRun->Wait());
        }
        self->InRun = false;
    }
    static void Cleanup(void *context)
    {
        auto *self = static_cast<OneShot *>(context);
        if (self->InRun) {
            self->RunningAtCleanup = true;
        }
        if (self->CleanupStarted != nullptr) {
            self->CleanupStarted->Arrive();
        }
        if (self->HoldCleanup != nullptr) {
            EXPECT_TRUE(self->HoldCleanup->Wait());
        }
        ++self->Cleanups;
        self->Done.Arrive();
    }
};

int g_ReleaseHandleA;
int g_ReleaseHandleB;

TEST_F(FakeClockQueueTest, OneShotRunsOnceThenCleansUpAndDisappears)
{
    OneShot shot;
    ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(shot.Done.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return LiveItems(m_Queue) == 0; }));
    EXPECT_EQ(shot.Runs.load(), 1);
    EXPECT_EQ(shot.Cleanups.load(), 1);
    EXPECT_FALSE(shot.RunningAtCleanup.load());
    // Nothing is left for a release.
    m_Queue.ReleaseWorkItem(&g_ReleaseHandleA);
    EXPECT_EQ(shot.Cleanups.load(), 1);
}

TEST_F(FakeClockQueueTest, OneShotParameterAndActivationFailures)
{
    qv::testing::TraceCapture capture;
    OneShot shot;
    EXPECT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Contains("ReleaseHandle can not be zero"));

    // A due time past the clock's range fails the activation; the item goes
    // without its cleanup.
    m_Clock.Set(0x7FFFFFFFFFFFFFFF - 5);
    EXPECT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 1),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(capture.Contains("RtlULongLongAdd failed"));
    EXPECT_TRUE(capture.Contains("ActivateWorkItem failed"));
    Item item;
    ASSERT_EQ(item.Create(m_Queue), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue.ActivateWorkItem(item.Handle, 1), STATUS_INTEGER_OVERFLOW);
    m_Queue.DeleteWorkItem(item.Handle);
    EXPECT_EQ(shot.Runs.load(), 0);
    EXPECT_EQ(shot.Cleanups.load(), 0);
    EXPECT_EQ(LiveItems(m_Queue), 0u);

    m_Queue.ReleaseWorkItem(nullptr);
    EXPECT_TRUE(capture.Contains("ReleaseHandle must not be 0"));
}

TEST_F(FakeClockQueueTest, ReleaseCleansUpPendingOneShotsOnceWithoutRunningThem)
{
    std::vector<OneShot> shots(5);
    for (auto &shot : shots) {
        ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA,
                                                    60000),
                  STATUS_SUCCESS);
    }
    OneShot other;
    ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &other, &g_ReleaseHandleB,
                                                60000),
              STATUS_SUCCESS);
    EXPECT_EQ(LiveItems(m_Queue), 6u);
    m_Queue.ReleaseWorkItem(&g_ReleaseHandleA);
    for (auto &shot : shots) {
        EXPECT_EQ(shot.Runs.load(), 0);
        EXPECT_EQ(shot.Cleanups.load(), 1);
    }
    EXPECT_EQ(LiveItems(m_Queue), 1u);

    // The other group is untouched and still runs.
    Advance(60000);
    ASSERT_TRUE(other.Done.WaitFor(1));
    EXPECT_EQ(other.Runs.load(), 1);
    EXPECT_TRUE(Eventually([&] { return LiveItems(m_Queue) == 0; }));
    EXPECT_EQ(other.Cleanups.load(), 1);
}

TEST_F(FakeClockQueueTest, ReleaseWaitsForARunningRoutineAndCleansUpOnce)
{
    Gate hold;
    Counter started;
    OneShot shot;
    shot.HoldRun = &hold;
    shot.RunStarted = &started;
    ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(started.WaitFor(1));

    std::atomic<pid_t> releaserTid{0};
    std::atomic<bool> quietAtReturn{false};
    std::thread releaser([&] {
        releaserTid = CurrentTid();
        m_Queue.ReleaseWorkItem(&g_ReleaseHandleA);
        quietAtReturn = !shot.InRun && shot.Cleanups == 1;
    });
    ASSERT_TRUE(WaitUntilSleeping(releaserTid));
    hold.Open();
    releaser.join();
    EXPECT_TRUE(quietAtReturn.load());
    EXPECT_EQ(shot.Runs.load(), 1);
    EXPECT_EQ(shot.Cleanups.load(), 1);
    EXPECT_FALSE(shot.RunningAtCleanup.load());
    EXPECT_EQ(LiveItems(m_Queue), 0u);
}

TEST_F(FakeClockQueueTest, ReleaseWaitsForACleanupInProgressAndRefusesNewItemsOfTheGroup)
{
    Gate hold;
    Counter cleanupStarted;
    OneShot shot;
    shot.HoldCleanup = &hold;
    shot.CleanupStarted = &cleanupStarted;
    ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(cleanupStarted.WaitFor(1));

    std::atomic<pid_t> releaserTid{0};
    std::atomic<int> cleanupsAtReturn{-1};
    std::thread releaser([&] {
        releaserTid = CurrentTid();
        m_Queue.ReleaseWorkItem(&g_ReleaseHandleA);
        cleanupsAtReturn = shot.Cleanups.load();
    });
    ASSERT_TRUE(WaitUntilSleeping(releaserTid));
    OneShot late;
    EXPECT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &late, &g_ReleaseHandleA, 0),
              STATUS_TOO_LATE);
    OneShot other;
    EXPECT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &other, &g_ReleaseHandleB, 0),
              STATUS_SUCCESS);
    hold.Open();
    releaser.join();
    EXPECT_EQ(cleanupsAtReturn.load(), 1);
    EXPECT_EQ(shot.Cleanups.load(), 1);
    EXPECT_EQ(late.Cleanups.load(), 0);
    ASSERT_TRUE(other.Done.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return LiveItems(m_Queue) == 0; }));

    // Once the release is over, the group may be used again.
    OneShot again;
    EXPECT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &again, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(again.Done.WaitFor(1));
}

// Several releasers of one group while its cleanup is in progress: in the
// worker after the run, or in an earlier releaser that took the item. Every
// releaser must return, and only after that cleanup has run, once.
struct ConcurrentReleaseCase {
    const char *Name;
    bool CleanupInReleaser;
};
// Shown by its name in the test listing.
void PrintTo(const ConcurrentReleaseCase &c, std::ostream *out) { *out << c.Name; }

class ConcurrentReleaseTest : public ::testing::TestWithParam<ConcurrentReleaseCase> {};

// True once the thread sleeps in the kernel or has ended.
bool SleepingOrGone(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return Eventually([&] {
        std::ifstream stat(path);
        if (!stat) {
            return true;
        }
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    });
}

TEST_P(ConcurrentReleaseTest, EveryReleaserReturnsAfterTheCleanupRanOnce)
{
    constexpr int kReleasers = 3;
    // A releaser that never returns keeps using all of this: on failure it is
    // left alive for it.
    struct Scene {
        FakeClock Clock;
        WorkQueue Queue{FALSE, 4, &Clock};
        Gate Hold;
        Counter CleanupStarted;
        OneShot Shot;
        Counter Returned;
        std::atomic<int> CleanupsAtReturn[kReleasers];
    };
    auto *scene = new Scene;
    UNICODE_STRING name = QueueName(u"wqrelease");
    ASSERT_EQ(scene->Queue.Initialize(&name), STATUS_SUCCESS);
    scene->Shot.HoldCleanup = &scene->Hold;
    scene->Shot.CleanupStarted = &scene->CleanupStarted;
    const ULONG delayMs = GetParam().CleanupInReleaser ? 60000 : 0;
    ASSERT_EQ(scene->Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &scene->Shot,
                                                     &g_ReleaseHandleA, delayMs),
              STATUS_SUCCESS);

    std::vector<std::thread> releasers;
    auto startReleaser = [&](int index) {
        std::atomic<pid_t> tid{0};
        releasers.emplace_back([scene, index, &tid] {
            tid = CurrentTid();
            scene->Queue.ReleaseWorkItem(&g_ReleaseHandleA);
            scene->CleanupsAtReturn[index] = scene->Shot.Cleanups.load();
            scene->Returned.Arrive();
        });
        EXPECT_TRUE(Eventually([&] { return tid.load() != 0; }));
        return tid.load();
    };
    int first = 0;
    if (GetParam().CleanupInReleaser) {
        // The first releaser takes the pending item and runs its cleanup.
        startReleaser(first++);
    }
    const bool started = scene->CleanupStarted.WaitFor(1);
    EXPECT_TRUE(started);
    for (int i = first; started && i < kReleasers; ++i) {
        EXPECT_TRUE(SleepingOrGone(startReleaser(i)));
    }
    scene->Hold.Open();
    const int count = static_cast<int>(releasers.size());

    const bool allReturned = scene->Returned.WaitFor(count);
    EXPECT_TRUE(allReturned) << scene->Returned.Count() << " of " << count << " releasers returned";
    if (!allReturned) {
        for (auto &releaser : releasers) {
            releaser.detach();
        }
        return;
    }
    for (auto &releaser : releasers) {
        releaser.join();
    }
    EXPECT_EQ(count, kReleasers);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(scene->CleanupsAtReturn[i].load(), 1) << "releaser " << i;
    }
    EXPECT_EQ(scene->Shot.Cleanups.load(), 1);
    EXPECT_EQ(scene->Shot.Runs.load(), GetParam().CleanupInReleaser ? 0 : 1);
    EXPECT_EQ(LiveItems(scene->Queue), 0u);
    delete scene;
}

INSTANTIATE_TEST_SUITE_P(CleanupPlaces, ConcurrentReleaseTest,
                         ::testing::Values(ConcurrentReleaseCase{"InTheWorker", false},
                                           ConcurrentReleaseCase{"InAnEarlierReleaser", true}),
                         [](const auto &param) { return std::string(param.param.Name); });

// ---- Workers ---------------------------------------------------------------------------------

// Items that block until `count` of them run at the same time.
struct Together {
    int Count;
    Counter Running;
    Gate Leave;
    Counter Left;
    static void Routine(void *context)
    {
        auto *self = static_cast<Together *>(context);
        self->Running.Arrive();
        EXPECT_TRUE(self->Running.WaitFor(self->Count));
        EXPECT_TRUE(self->Leave.Wait());
        self->Left.Arrive();
    }
};

TEST_F(FakeClockQueueTest, DueItemsRunInParallelAndIdleWorkersAreTrimmed)
{
    Together together{6, {}, {}, {}};
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(Together::Routine, nullptr, &together, &g_ReleaseHandleA, 0),
                  STATUS_SUCCESS);
    }
    ASSERT_TRUE(together.Running.WaitFor(6));
    EXPECT_EQ(Stats(m_Queue).Started, 6u);
    EXPECT_EQ(Stats(m_Queue).Busy, 6u);
    together.Leave.Open();
    ASSERT_TRUE(together.Left.WaitFor(6));
    ASSERT_TRUE(Eventually([&] { return Stats(m_Queue).Busy == 0; }));
    EXPECT_EQ(Stats(m_Queue).Started, 6u);

    // The trim interval passes: idle workers above four stop.
    LONG64 now = Advance(5001);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(Stats(m_Queue).Started, 4u);

    // Busy workers are never stopped.
    Together two{2, {}, {}, {}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(Together::Routine, nullptr, &two, &g_ReleaseHandleA, 0),
                  STATUS_SUCCESS);
    }
    ASSERT_TRUE(two.Running.WaitFor(2));
    ASSERT_EQ(m_Queue.SetWorkerLimits(0, 5001), STATUS_SUCCESS);
    now = Advance(5001);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(Stats(m_Queue).Started, 2u);
    EXPECT_EQ(Stats(m_Queue).Busy, 2u);
    two.Leave.Open();
    ASSERT_TRUE(two.Left.WaitFor(2));
    ASSERT_TRUE(Eventually([&] { return Stats(m_Queue).Busy == 0; }));
    now = Advance(5001);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(Stats(m_Queue).Started, 0u);
    EXPECT_TRUE(Eventually([&] { return LiveItems(m_Queue) == 0; }));
}

class SmallQueueTest : public FakeClockQueueTest {
protected:
    SmallQueueTest() : FakeClockQueueTest(2) {}
};

TEST_F(SmallQueueTest, DueItemsWaitWhileEveryWorkerIsBusy)
{
    Together pair{2, {}, {}, {}};
    OneShot third;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(Together::Routine, nullptr, &pair, &g_ReleaseHandleA, 0),
                  STATUS_SUCCESS);
    }
    ASSERT_TRUE(pair.Running.WaitFor(2));
    ASSERT_EQ(m_Queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &third, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    const LONG64 now = Advance(1);
    ASSERT_TRUE(m_Clock.WaitForPass(now));
    EXPECT_EQ(third.Runs.load(), 0);
    EXPECT_EQ(Stats(m_Queue).Started, 2u);
    pair.Leave.Open();
    ASSERT_TRUE(third.Done.WaitFor(1));
    EXPECT_EQ(third.Runs.load(), 1);
    EXPECT_TRUE(Eventually([&] { return LiveItems(m_Queue) == 0; }));
}

// ---- Real clock, both lock modes, many threads ---------------------------------------------

class RealClockTest : public ::testing::TestWithParam<bool> {};

TEST_P(RealClockTest, ShortDelaysAndPeriodicItems)
{
    WorkQueue queue(GetParam(), 4);
    UNICODE_STRING name = QueueName(u"wqreal");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    Item periodic;
    periodic.RearmMs = 1;
    periodic.RearmRuns = 4;
    ASSERT_EQ(periodic.Create(queue), STATUS_SUCCESS);
    ASSERT_EQ(queue.ActivateWorkItem(periodic.Handle, 0), STATUS_SUCCESS);
    OneShot shot;
    ASSERT_EQ(queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 5),
              STATUS_SUCCESS);
    ASSERT_TRUE(periodic.Finished.WaitFor(5));
    ASSERT_TRUE(shot.Done.WaitFor(1));
    queue.DeleteWorkItem(periodic.Handle);
    EXPECT_EQ(periodic.Runs.load(), 5);
    EXPECT_EQ(periodic.Deletes.load(), 1);
    EXPECT_TRUE(Eventually([&] { return LiveItems(queue) == 0; }));
    const LONG64 before = queue.GetCurrentTime();
    EXPECT_GT(before, 0);
    EXPECT_GE(queue.GetCurrentTime(), before);
}

TEST_P(RealClockTest, ManyThreadsCreateActivateCancelDeleteAndRelease)
{
    WorkQueue queue(GetParam(), 6);
    UNICODE_STRING name = QueueName(u"wqstress");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::vector<std::vector<OneShot>> shots(kThreads);
    std::vector<int> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        shots[static_cast<size_t>(t)] = std::vector<OneShot>(kRounds);
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            void *group = &handles[static_cast<size_t>(t)];
            Item item;
            item.RearmMs = 1;
            item.RearmRuns = 1 << 30;
            ASSERT_EQ(item.Create(queue), STATUS_SUCCESS);
            for (int round = 0; round < kRounds; ++round) {
                OneShot &shot = shots[static_cast<size_t>(t)][static_cast<size_t>(round)];
                EXPECT_EQ(queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, group,
                                                          random() % 3),
                          STATUS_SUCCESS);
                const NTSTATUS activated = queue.ActivateWorkItem(item.Handle, random() % 2);
                EXPECT_TRUE(activated == STATUS_SUCCESS || activated == STATUS_HEAP_NODE_IN_HEAP);
                if (random() % 4 == 0) {
                    EXPECT_EQ(queue.CancelWorkItem(item.Handle), STATUS_SUCCESS);
                }
                if (random() % 16 == 0) {
                    queue.ReleaseWorkItem(group);
                }
            }
            queue.ReleaseWorkItem(group);
            queue.DeleteWorkItem(item.Handle);
            EXPECT_EQ(item.Deletes.load(), 1);
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (auto &list : shots) {
        for (auto &shot : list) {
            EXPECT_EQ(shot.Cleanups.load(), 1);
            EXPECT_LE(shot.Runs.load(), 1);
            EXPECT_FALSE(shot.RunningAtCleanup.load());
        }
    }
    EXPECT_EQ(LiveItems(queue), 0u);
    ULONG live = 0;
    ULONG max = 0;
    ULONG64 created = 0;
    queue.GetItemCounts(&live, &max, &created);
    EXPECT_EQ(created, static_cast<ULONG64>(kThreads) * (kRounds + 1));
    EXPECT_GE(max, 1u);
}

INSTANTIATE_TEST_SUITE_P(LockModes, RealClockTest, ::testing::Values(false, true),
                         [](const auto &param) { return param.param ? "SpinLock" : "ReadWriteLock"; });

// ---- Telemetry ------------------------------------------------------------------------------

TEST(WorkQueueTelemetryTest, PublishesItsFourCounters)
{
    qv::testing::FakeTelemetry telemetry;
    qv::testing::InstalledService<ITelemetryServices> installed(QvInstallTelemetryServices, &telemetry);
    {
        FakeClock clock;
        WorkQueue queue(FALSE, 3, &clock);
        UNICODE_STRING name = QueueName(u"wqtel");
        ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);

        UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/WorkQueue/");
        ITelemetryCounterArray *array = nullptr;
        ASSERT_EQ(telemetry.FindCounterArray(&path, &name, &array), STATUS_SUCCESS);
        ASSERT_EQ(array->GetCounterCount(), 4u);
        const char16_t *names[] = {u"CountOfBusyThreads", u"LengthOfQueue", u"MaxLengthOfQueue",
                                   u"TotalCountOfEnqueuedWorkItems"};
        for (ULONG i = 0; i < 4; ++i) {
            ReferencedValue key{};
            LONG64 value = -1;
            ASSERT_EQ(array->GetCounter(i, &value, &key), STATUS_SUCCESS);
            UNICODE_STRING expected = QueueName(names[i]);
            ASSERT_NE(ReferencedValueGetString(&key), nullptr);
            EXPECT_TRUE(RtlEqualUnicodeString(ReferencedUnicodeString::GetString(ReferencedValueGetString(&key)),
                                              &expected, FALSE));
            ReferencedValueClear(&key);
        }
        auto counter = [&](ULONG index) {
            LONG64 value = -1;
            EXPECT_EQ(array->GetCounter(index, &value, nullptr), STATUS_SUCCESS);
            return value;
        };

        Item items[3];
        for (auto &item : items) {
            ASSERT_EQ(item.Create(queue), STATUS_SUCCESS);
        }
        // Creation already shows in the counters.
        EXPECT_EQ(counter(1), 3);
        EXPECT_EQ(counter(3), 3);
        queue.DeleteWorkItem(items[0].Handle);
        EXPECT_EQ(counter(1), 2);
        EXPECT_EQ(counter(2), 3);
        EXPECT_EQ(counter(3), 3);

        ASSERT_EQ(queue.ActivateWorkItem(items[1].Handle, 0), STATUS_SUCCESS);
        ASSERT_TRUE(items[1].Finished.WaitFor(1));
        EXPECT_TRUE(Eventually([&] { return Stats(queue).Busy == 0; }));
        // The worker reports when it goes idle, counting itself while busy.
        EXPECT_TRUE(Eventually([&] { return counter(0) == 1; }));
        queue.DeleteWorkItem(items[1].Handle);
        queue.DeleteWorkItem(items[2].Handle);
        EXPECT_EQ(counter(1), 0);
        EXPECT_EQ(counter(2), 3);
        EXPECT_EQ(counter(3), 3);
        array->Release();
    }
    // The queue's destruction withdrew the array.
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/WorkQueue/");
    UNICODE_STRING name = QueueName(u"wqtel");
    ITelemetryCounterArray *array = nullptr;
    EXPECT_EQ(telemetry.FindCounterArray(&path, &name, &array), STATUS_NOT_FOUND);
}

TEST(WorkQueueTelemetryTest, WithoutTelemetryTheQueueTracesAndWorks)
{
    qv::testing::InstalledService<ITelemetryServices> none(QvInstallTelemetryServices, nullptr);
    qv::testing::TraceCapture capture;
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name = QueueName(u"wqnotel");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    EXPECT_TRUE(capture.Contains("Telemetry::MakeTelemetryController failed"));
    EXPECT_TRUE(capture.Contains("InitializeTelemetry failed"));
    OneShot shot;
    ASSERT_EQ(queue.CreateAndActivateWorkItem(OneShot::Routine, OneShot::Cleanup, &shot, &g_ReleaseHandleA, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(shot.Done.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return LiveItems(queue) == 0; }));
}

} // namespace
