#include "runtime/work/queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text/strings.h"
#include "runtime/testing/fake_telemetry.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/sync.h"

namespace {

using namespace std::chrono_literals;

// Generous bound for every wait, so a fault fails the test instead of hanging it.
constexpr auto kWaitLimit = 10s;

using qv::testing::Counter;
using qv::testing::Gate;

std::string CurrentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once the thread sleeps in the kernel. A destroying thread that does so
// after its last step before the join has put the stop marker in place.
bool WaitUntilSleeping(pid_t tid)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
            return true;
        }
        sched_yield();
    }
    return false;
}

// Runs a destruction on its own thread once the test has set the stage.
class Destroyer {
public:
    template <typename F>
    explicit Destroyer(F destroy)
        : m_Thread([this, destroy] {
              m_Self = pthread_self();
              m_Tid.store(CurrentTid());
              destroy();
          })
    {
    }
    ~Destroyer() { Join(); }
    void Join()
    {
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }
    // Returns once the destroying thread is blocked in the join.
    bool WaitUntilJoining()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (m_Tid.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            sched_yield();
        }
        return m_Tid.load() != 0 && WaitUntilSleeping(m_Tid.load());
    }
    pthread_t Self() const { return m_Self; }

private:
    std::atomic<pid_t> m_Tid{0};
    pthread_t m_Self{};
    std::thread m_Thread;
};

// ---- Queue ------------------------------------------------------------------

struct TestItem {
    QUEUE_LIST_ENTRY Links;
    int Id;
};

struct Call {
    int Id;
    BOOLEAN Discarding;
    pthread_t Thread;
    std::string ThreadName;
    bool OnQueueThread;
};

// The context of the routines: records every call and can hold item 1.
struct Recorder {
    std::mutex Mutex;
    std::vector<Call> Calls;
    Queue *Owner = nullptr;
    Gate Release;
    Counter Started;
    Counter Done;
    bool HoldFirst = false;
    int HoldCount = 0; // items that wait until HoldCount routines run at once
    Counter Holding;

    static void Routine(QUEUE_LIST_ENTRY *entry, BOOLEAN discarding, void *context)
    {
        auto *self = static_cast<Recorder *>(context);
        auto *item = reinterpret_cast<TestItem *>(entry);
        {
            std::lock_guard lock(self->Mutex);
            self->Calls.push_back({item->Id, discarding, pthread_self(), CurrentThreadName(),
                                   self->Owner != nullptr && self->Owner->IsQueueThread() != 0});
        }
        self->Started.Arrive();
        if (!discarding) {
            if (self->HoldFirst && item->Id == 1) {
                EXPECT_TRUE(self->Release.Wait());
            }
            if (self->HoldCount > 0) {
                self->Holding.Arrive();
                EXPECT_TRUE(self->Holding.WaitFor(self->HoldCount));
            }
        }
        self->Done.Arrive();
    }
};

std::vector<TestItem> MakeItems(int count)
{
    std::vector<TestItem> items(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        items[static_cast<size_t>(i)].Id = i + 1;
    }
    return items;
}

TEST(QueueTest, RunsItemsInOrderOnItsWorker)
{
    Recorder recorder;
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tq", Recorder::Routine, 1, 0, 0, &recorder, &queue), STATUS_SUCCESS);
    recorder.Owner = queue;
    auto items = MakeItems(50);
    for (auto &item : items) {
        EXPECT_EQ(queue->Enqueue(&item.Links), STATUS_SUCCESS);
    }
    ASSERT_TRUE(recorder.Done.WaitFor(50));
    EXPECT_EQ(queue->IsQueueThread(), 0);
    delete queue;

    ASSERT_EQ(recorder.Calls.size(), 50u);
    for (size_t i = 0; i < recorder.Calls.size(); ++i) {
        EXPECT_EQ(recorder.Calls[i].Id, static_cast<int>(i + 1));
        EXPECT_EQ(recorder.Calls[i].Discarding, 0);
        EXPECT_TRUE(recorder.Calls[i].OnQueueThread);
        EXPECT_EQ(recorder.Calls[i].ThreadName, "tq");
    }
}

TEST(QueueTest, WorkerThreadNames)
{
    struct Case {
        const char *Name;
        ULONG Workers;
        std::set<std::string> Expected;
    };
    const Case cases[] = {
        {"evdefer", 3, {"evdefer/0", "evdefer/1", "evdefer/2"}},
        {"errman", 1, {"errman"}},
        // The kernel name keeps 12 characters.
        {"averyverylongname", 1, {"averyverylon"}},
        {"abcdefghij", 2, {"abcdefghij/0", "abcdefghij/1"}},
        {"abcdefghijk", 2, {"abcdefghijk/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Recorder recorder;
        recorder.HoldCount = static_cast<int>(c.Workers); // every worker takes one item
        Queue *queue = nullptr;
        ASSERT_EQ(Queue::Create(c.Name, Recorder::Routine, c.Workers, 0, 0, &recorder, &queue), STATUS_SUCCESS);
        recorder.Owner = queue;
        auto items = MakeItems(static_cast<int>(c.Workers));
        for (auto &item : items) {
            queue->Enqueue(&item.Links);
        }
        ASSERT_TRUE(recorder.Done.WaitFor(static_cast<int>(c.Workers)));
        delete queue;
        std::set<std::string> names;
        for (const Call &call : recorder.Calls) {
            names.insert(call.ThreadName);
            EXPECT_TRUE(call.OnQueueThread);
        }
        EXPECT_EQ(names, c.Expected);
    }
}

TEST(QueueTest, CreateRefusesBadParameters)
{
    Queue *queue = reinterpret_cast<Queue *>(1);
    EXPECT_EQ(Queue::Create("tq", Recorder::Routine, 0, 0, 0, nullptr, &queue), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(Queue::Create(nullptr, Recorder::Routine, 1, 0, 0, nullptr, &queue), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Queue::Create("tq", nullptr, 1, 0, 0, nullptr, &queue), STATUS_INVALID_PARAMETER);
}

TEST(QueueTest, DestructionDiscardsPendingItemsInOrderOnTheDestroyingThread)
{
    Recorder recorder;
    recorder.HoldFirst = true;
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tqdisc", Recorder::Routine, 1, 0, 0, &recorder, &queue), STATUS_SUCCESS);
    auto items = MakeItems(6);
    queue->Enqueue(&items[0].Links);
    ASSERT_TRUE(recorder.Started.WaitFor(1));
    for (size_t i = 1; i < items.size(); ++i) {
        queue->Enqueue(&items[i].Links);
    }
    EXPECT_EQ(queue->GetDepth(), 5);

    Destroyer destroyer([queue] { delete queue; });
    ASSERT_TRUE(destroyer.WaitUntilJoining());
    recorder.Release.Open();
    destroyer.Join();

    ASSERT_EQ(recorder.Calls.size(), 6u);
    EXPECT_EQ(recorder.Calls[0].Id, 1);
    EXPECT_EQ(recorder.Calls[0].Discarding, 0);
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(recorder.Calls[i].Id, static_cast<int>(i + 1));
        EXPECT_EQ(recorder.Calls[i].Discarding, 1);
        EXPECT_TRUE(pthread_equal(recorder.Calls[i].Thread, destroyer.Self()));
    }
}

TEST(QueueTest, ManyProducersAndWorkers)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    struct Context {
        std::atomic<int> Processed{0};
        std::atomic<long> Sum{0};
    } context;
    auto routine = [](QUEUE_LIST_ENTRY *entry, BOOLEAN discarding, void *parameter) {
        auto *ctx = static_cast<Context *>(parameter);
        EXPECT_EQ(discarding, 0);
        ctx->Sum += reinterpret_cast<TestItem *>(entry)->Id;
        ctx->Processed++;
    };
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tqmany", routine, 4, 0, 0, &context, &queue), STATUS_SUCCESS);
    std::vector<std::vector<TestItem>> items(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        items[static_cast<size_t>(p)] = MakeItems(kPerProducer);
        producers.emplace_back([&, p] {
            for (auto &item : items[static_cast<size_t>(p)]) {
                queue->Enqueue(&item.Links);
            }
        });
    }
    for (auto &producer : producers) {
        producer.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (context.Processed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(context.Processed.load(), kProducers * kPerProducer);
    EXPECT_EQ(context.Sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
    EXPECT_EQ(queue->GetDepth(), 0);
    EXPECT_EQ(queue->GetEnqueueCount(), kProducers * kPerProducer);
    EXPECT_GE(queue->GetMaxDepth(), 1);
    delete queue;
}

// ---- Telemetry ----------------------------------------------------------------

// Fake telemetry services installed for the scope.
class TelemetryScope {
public:
    TelemetryScope() : m_Installed(QvInstallTelemetryServices, &m_Telemetry) {}

    // The queue's published array, or null.
    ITelemetryCounterArray *FindQueueCounters(const char16_t *name)
    {
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/Queue/");
        UNICODE_STRING arrayName{};
        RtlInitUnicodeString(&arrayName, name);
        ITelemetryCounterArray *array = nullptr;
        if (!NT_SUCCESS(m_Telemetry.FindCounterArray(&path, &arrayName, &array))) {
            return nullptr;
        }
        return array;
    }

private:
    qv::testing::FakeTelemetry m_Telemetry;
    qv::testing::InstalledService<ITelemetryServices> m_Installed;
};

struct Depths {
    LONG64 Current;
    LONG64 Max;
    LONG64 Enqueued;
    bool operator==(const Depths &) const = default;
};

Depths ReadCounters(ITelemetryCounterArray *array)
{
    Depths depths{};
    LONG64 *fields[] = {&depths.Current, &depths.Max, &depths.Enqueued};
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(array->GetCounter(i, fields[i], nullptr), STATUS_SUCCESS);
    }
    return depths;
}

std::ostream &operator<<(std::ostream &out, const Depths &d)
{
    return out << "{" << d.Current << ", " << d.Max << ", " << d.Enqueued << "}";
}

TEST(QueueTelemetryTest, PublishesDepthCountersWhileTheQueueLives)
{
    TelemetryScope telemetry;
    Recorder recorder;
    recorder.HoldFirst = true;
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tqcount", Recorder::Routine, 1, 0, 0, &recorder, &queue), STATUS_SUCCESS);

    ITelemetryCounterArray *array = telemetry.FindQueueCounters(u"tqcount");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->GetCounterCount(), 3u);
    const char16_t *names[] = {u"Current depth", u"Max depth", u"Enqueue count"};
    for (ULONG i = 0; i < 3; ++i) {
        ReferencedValue key{};
        LONG64 value = -1;
        ASSERT_EQ(array->GetCounter(i, &value, &key), STATUS_SUCCESS);
        UNICODE_STRING expected{};
        RtlInitUnicodeString(&expected, names[i]);
        ASSERT_NE(ReferencedValueGetString(&key), nullptr);
        EXPECT_TRUE(RtlEqualUnicodeString(ReferencedUnicodeString::GetString(ReferencedValueGetString(&key)),
                                          &expected, FALSE));
        ReferencedValueClear(&key);
        EXPECT_EQ(value, 0);
    }

    auto items = MakeItems(4);
    queue->Enqueue(&items[0].Links);
    ASSERT_TRUE(recorder.Started.WaitFor(1));
    for (size_t i = 1; i < items.size(); ++i) {
        queue->Enqueue(&items[i].Links);
    }
    EXPECT_EQ(ReadCounters(array), (Depths{3, 3, 4}));
    EXPECT_EQ(queue->GetDepth(), 3);
    recorder.Release.Open();
    ASSERT_TRUE(recorder.Done.WaitFor(4));
    // The worker counts an item out before running it.
    EXPECT_EQ(ReadCounters(array), (Depths{0, 3, 4}));

    delete queue;
    ITelemetryCounterArray *after = telemetry.FindQueueCounters(u"tqcount");
    EXPECT_EQ(after, nullptr);
    if (after != nullptr) {
        after->Release();
    }
    array->Release();
}

TEST(QueueTelemetryTest, WithoutTelemetryTheQueueTracesAndWorks)
{
    qv::testing::InstalledService<ITelemetryServices> none(QvInstallTelemetryServices, nullptr);
    qv::testing::TraceCapture capture;
    Recorder recorder;
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tqnotel", Recorder::Routine, 1, 0, 0, &recorder, &queue), STATUS_SUCCESS);
    EXPECT_TRUE(capture.Contains("Cannot find system telemetry controller"));
    auto items = MakeItems(3);
    for (auto &item : items) {
        queue->Enqueue(&item.Links);
    }
    ASSERT_TRUE(recorder.Done.WaitFor(3));
    EXPECT_EQ(queue->GetDepth(), 0);
    EXPECT_EQ(queue->GetEnqueueCount(), 3);
    delete queue;
}

TEST(QueueTelemetryTest, DepthFloodIsTracedOncePerDoubling)
{
    qv::testing::TraceCapture capture;
    Recorder recorder;
    recorder.HoldFirst = true;
    Queue *queue = nullptr;
    ASSERT_EQ(Queue::Create("tqflood", Recorder::Routine, 1, 0, 0, &recorder, &queue), STATUS_SUCCESS);
    auto items = MakeItems(1 + 8192);
    queue->Enqueue(&items[0].Links);
    ASSERT_TRUE(recorder.Started.WaitFor(1));
    for (size_t i = 1; i < items.size(); ++i) {
        queue->Enqueue(&items[i].Links);
    }
    EXPECT_EQ(queue->GetDepth(), 8192);
    EXPECT_FALSE(capture.Contains("reached a depth of 2048 "));
    EXPECT_TRUE(capture.Contains("Queue tqflood reached a depth of 4096 items"));
    EXPECT_TRUE(capture.Contains("Queue tqflood reached a depth of 8192 items"));
    // Nothing is dropped.
    recorder.Release.Open();
    ASSERT_TRUE(recorder.Done.WaitFor(8193));
    delete queue;
}

// ---- MultiClassQueue ------------------------------------------------------------

struct ClassItem {
    QUEUE_LIST_ENTRY Links;
    int Id;
    std::vector<NTSTATUS> Results; // what successive runs return; 0 after the list
    size_t Runs = 0;
};

struct ClassRecorder {
    std::mutex Mutex;
    std::vector<int> Runs;
    std::vector<std::pair<int, NTSTATUS>> Releases;
    std::vector<pthread_t> ReleaseThreads;
    std::vector<int> Preempted;
    std::set<std::string> ThreadNames;
    MultiClassQueue *Owner = nullptr;
    bool OnQueueThread = true;
    Counter Started;
    Counter Released;
    int BlockId = -1;    // this item waits in its first run for a preemption (or the gate)
    Gate Preemption;
    Gate Unblock;
    bool BlockUntilUnblocked = false;

    static NTSTATUS Process(QUEUE_LIST_ENTRY *entry, void *context)
    {
        auto *self = static_cast<ClassRecorder *>(context);
        auto *item = reinterpret_cast<ClassItem *>(entry);
        size_t run;
        {
            std::lock_guard lock(self->Mutex);
            self->Runs.push_back(item->Id);
            self->ThreadNames.insert(CurrentThreadName());
            if (self->Owner != nullptr && !self->Owner->IsQueueThread()) {
                self->OnQueueThread = false;
            }
            run = item->Runs++;
        }
        self->Started.Arrive();
        if (item->Id == self->BlockId && run == 0) {
            EXPECT_TRUE(self->BlockUntilUnblocked ? self->Unblock.Wait() : self->Preemption.Wait());
        }
        return run < item->Results.size() ? item->Results[run] : STATUS_SUCCESS;
    }
    static void Release(QUEUE_LIST_ENTRY *entry, void *context, NTSTATUS status)
    {
        auto *self = static_cast<ClassRecorder *>(context);
        {
            std::lock_guard lock(self->Mutex);
            self->Releases.emplace_back(reinterpret_cast<ClassItem *>(entry)->Id, status);
            self->ReleaseThreads.push_back(pthread_self());
        }
        self->Released.Arrive();
    }
    static void Preempt(QUEUE_LIST_ENTRY *entry, void *context)
    {
        auto *self = static_cast<ClassRecorder *>(context);
        // Called with the queue lock held; the recorder's own lock is fine.
        {
            std::lock_guard lock(self->Mutex);
            self->Preempted.push_back(reinterpret_cast<ClassItem *>(entry)->Id);
        }
        self->Preemption.Open();
    }
};

NTSTATUS CreateClassQueue(const char *name, ULONG workers, ClassRecorder *recorder, MultiClassQueue **queue)
{
    const NTSTATUS status = MultiClassQueue::Create(name, ClassRecorder::Process, ClassRecorder::Release,
                                                    ClassRecorder::Preempt, workers, 8, 0, recorder, queue);
    if (NT_SUCCESS(status)) {
        recorder->Owner = *queue;
    }
    return status;
}

TEST(MultiClassQueueTest, HighPriorityItemPreemptsARunningLowPriorityItem)
{
    ClassRecorder recorder;
    MultiClassQueue *queue = nullptr;
    ASSERT_EQ(CreateClassQueue("lfodown", 1, &recorder, &queue), STATUS_SUCCESS);

    // R (class 1) yields when asked: its first run answers "to the front".
    ClassItem r{{}, 1, {STATUS_QUEUE_REQUEUE_FRONT}};
    ClassItem b{{}, 2, {}};
    ClassItem a{{}, 3, {}};
    recorder.BlockId = 1;
    ASSERT_EQ(queue->EnqueueToClass(&r.Links, 1), STATUS_SUCCESS);
    ASSERT_TRUE(recorder.Started.WaitFor(1));

    ASSERT_EQ(queue->EnqueueToClass(&b.Links, 1), STATUS_SUCCESS);
    {
        std::lock_guard lock(recorder.Mutex);
        EXPECT_TRUE(recorder.Preempted.empty());
    }
    ASSERT_EQ(queue->Enqueue(&a.Links), STATUS_SUCCESS); // class 0
    ASSERT_TRUE(recorder.Released.WaitFor(3));
    EXPECT_EQ(queue->IsQueueThread(), 0);
    // The yield counted as a fourth enqueue.
    EXPECT_EQ(queue->GetEnqueueCount(), 4);
    EXPECT_EQ(queue->GetDepth(), 0);
    // R went back while A and B waited.
    EXPECT_EQ(queue->GetMaxDepth(), 3);
    delete queue;

    std::lock_guard lock(recorder.Mutex);
    EXPECT_EQ(recorder.Preempted, (std::vector<int>{1}));
    EXPECT_EQ(recorder.Runs, (std::vector<int>{1, 3, 1, 2}));
    EXPECT_EQ(recorder.Releases, (std::vector<std::pair<int, NTSTATUS>>{{3, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(recorder.ThreadNames, (std::set<std::string>{"lfodown"}));
    EXPECT_TRUE(recorder.OnQueueThread);
}

TEST(MultiClassQueueTest, RequeueToFrontAndBackCountAsEnqueues)
{
    ClassRecorder recorder;
    recorder.BlockId = 0;
    recorder.BlockUntilUnblocked = true;
    MultiClassQueue *queue = nullptr;
    ASSERT_EQ(CreateClassQueue("mcq", 1, &recorder, &queue), STATUS_SUCCESS);

    ClassItem g{{}, 0, {}};
    ClassItem x{{}, 1, {STATUS_QUEUE_REQUEUE_BACK}};
    ClassItem y{{}, 2, {STATUS_QUEUE_REQUEUE_FRONT}};
    ClassItem z{{}, 3, {QV_NTSTATUS(0xC0000001)}};
    queue->EnqueueToClass(&g.Links, 1);
    ASSERT_TRUE(recorder.Started.WaitFor(1));
    for (ClassItem *item : {&x, &y, &z}) {
        queue->EnqueueToClass(&item->Links, 1);
    }
    recorder.Unblock.Open();
    ASSERT_TRUE(recorder.Released.WaitFor(4));
    EXPECT_EQ(queue->GetEnqueueCount(), 6);
    EXPECT_EQ(queue->GetDepth(), 0);
    EXPECT_EQ(queue->GetMaxDepth(), 3);
    delete queue;

    std::lock_guard lock(recorder.Mutex);
    EXPECT_EQ(recorder.Runs, (std::vector<int>{0, 1, 2, 2, 3, 1}));
    // Any other status goes to the release routine unchanged.
    EXPECT_EQ(recorder.Releases,
              (std::vector<std::pair<int, NTSTATUS>>{{0, 0}, {2, 0}, {3, QV_NTSTATUS(0xC0000001)}, {1, 0}}));
    EXPECT_TRUE(recorder.Preempted.empty());
}

TEST(MultiClassQueueTest, CreateAndClassLimits)
{
    ClassRecorder recorder;
    MultiClassQueue *queue = reinterpret_cast<MultiClassQueue *>(1);
    EXPECT_EQ(MultiClassQueue::Create("mcq", ClassRecorder::Process, ClassRecorder::Release, nullptr, 0, 0, 0,
                                      &recorder, &queue),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(MultiClassQueue::Create("mcq", nullptr, ClassRecorder::Release, nullptr, 1, 0, 0, &recorder, &queue),
              STATUS_INVALID_PARAMETER);

    ASSERT_EQ(CreateClassQueue("mcqnames", 3, &recorder, &queue), STATUS_SUCCESS);
    ClassItem item{{}, 1, {}};
    EXPECT_EQ(queue->EnqueueToClass(&item.Links, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(queue->GetEnqueueCount(), 0);
    delete queue;
}

TEST(MultiClassQueueTest, DestructionReleasesLeftoversClassZeroFirst)
{
    ClassRecorder recorder;
    recorder.BlockId = 0;
    recorder.BlockUntilUnblocked = true;
    MultiClassQueue *queue = nullptr;
    ASSERT_EQ(CreateClassQueue("mcqdisc", 1, &recorder, &queue), STATUS_SUCCESS);
    ClassItem g{{}, 0, {}};
    queue->EnqueueToClass(&g.Links, 1);
    ASSERT_TRUE(recorder.Started.WaitFor(1));
    std::vector<ClassItem> items(4);
    for (int i = 0; i < 4; ++i) {
        items[static_cast<size_t>(i)].Id = i + 1;
        // 1 and 3 low priority, 2 and 4 high priority.
        queue->EnqueueToClass(&items[static_cast<size_t>(i)].Links, static_cast<USHORT>(i % 2 == 0 ? 1 : 0));
    }

    Destroyer destroyer([queue] { delete queue; });
    ASSERT_TRUE(destroyer.WaitUntilJoining());
    recorder.Unblock.Open();
    destroyer.Join();

    std::lock_guard lock(recorder.Mutex);
    EXPECT_EQ(recorder.Runs, (std::vector<int>{0}));
    EXPECT_EQ(recorder.Releases, (std::vector<std::pair<int, NTSTATUS>>{{0, 0},
                                                                         {2, STATUS_CANCELLED},
                                                                         {4, STATUS_CANCELLED},
                                                                         {1, STATUS_CANCELLED},
                                                                         {3, STATUS_CANCELLED}}));
    for (size_t i = 1; i < recorder.ReleaseThreads.size(); ++i) {
        EXPECT_TRUE(pthread_equal(recorder.ReleaseThreads[i], destroyer.Self()));
    }
}

TEST(MultiClassQueueTest, ConcurrentProducersOfBothClasses)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    struct Context {
        std::atomic<int> Released{0};
        std::atomic<int> Preempts{0};
        std::atomic<int> Requeues{0};
    } context;
    struct Item {
        QUEUE_LIST_ENTRY Links;
        std::atomic<int> Runs{0};
    };
    auto process = [](QUEUE_LIST_ENTRY *entry, void *parameter) -> NTSTATUS {
        auto *item = reinterpret_cast<Item *>(entry);
        auto *ctx = static_cast<Context *>(parameter);
        // Every item is requeued once, alternately to the front and the back.
        if (item->Runs++ == 0) {
            ctx->Requeues++;
            return (reinterpret_cast<uintptr_t>(item) / sizeof(Item)) % 2 ? STATUS_QUEUE_REQUEUE_FRONT
                                                                           : STATUS_QUEUE_REQUEUE_BACK;
        }
        return STATUS_SUCCESS;
    };
    auto release = [](QUEUE_LIST_ENTRY *, void *parameter, NTSTATUS status) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        static_cast<Context *>(parameter)->Released++;
    };
    auto preempt = [](QUEUE_LIST_ENTRY *, void *parameter) { static_cast<Context *>(parameter)->Preempts++; };
    MultiClassQueue *queue = nullptr;
    ASSERT_EQ(MultiClassQueue::Create("mcqmany", process, release, preempt, 3, 0, 0, &context, &queue),
              STATUS_SUCCESS);
    std::vector<std::vector<Item>> items(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        items[static_cast<size_t>(p)] = std::vector<Item>(kPerProducer);
        producers.emplace_back([&, p] {
            USHORT itemClass = static_cast<USHORT>(p % 2);
            for (auto &item : items[static_cast<size_t>(p)]) {
                EXPECT_EQ(queue->EnqueueToClass(&item.Links, itemClass), STATUS_SUCCESS);
            }
        });
    }
    for (auto &producer : producers) {
        producer.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (context.Released.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(context.Released.load(), kProducers * kPerProducer);
    EXPECT_EQ(queue->GetEnqueueCount(), 2 * kProducers * kPerProducer);
    EXPECT_EQ(queue->GetDepth(), 0);
    delete queue;
    for (auto &list : items) {
        for (auto &item : list) {
            EXPECT_EQ(item.Runs.load(), 2);
        }
    }
}

TEST(MultiClassQueueTest, PublishesItsCounters)
{
    TelemetryScope telemetry;
    ClassRecorder recorder;
    MultiClassQueue *queue = nullptr;
    ASSERT_EQ(CreateClassQueue("mcqtel", 2, &recorder, &queue), STATUS_SUCCESS);
    ITelemetryCounterArray *array = telemetry.FindQueueCounters(u"mcqtel");
    ASSERT_NE(array, nullptr);
    ClassItem items[3] = {{{}, 1, {}}, {{}, 2, {}}, {{}, 3, {}}};
    for (auto &item : items) {
        queue->EnqueueToClass(&item.Links, 1);
    }
    ASSERT_TRUE(recorder.Released.WaitFor(3));
    const Depths depths = ReadCounters(array);
    EXPECT_EQ(depths.Current, 0);
    EXPECT_GE(depths.Max, 1);
    EXPECT_EQ(depths.Enqueued, 3);
    delete queue;
    ITelemetryCounterArray *after = telemetry.FindQueueCounters(u"mcqtel");
    EXPECT_EQ(after, nullptr);
    if (after != nullptr) {
        after->Release();
    }
    array->Release();
}

} // namespace
