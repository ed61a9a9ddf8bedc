#include "core/work_queue_components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/testing/recording_bus.h"
#include "health/telemetry.h"
#include "runtime/text/strings.h"

namespace {

using namespace std::chrono_literals;

using qv::testing::ProgramContext;

IWorkQueueObject *CreateQueue(ProgramContext &program, ULONG classId)
{
    void *object = nullptr;
    const NTSTATUS status = program.Create(classId, IID_IWorkQueue, &object);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return NT_SUCCESS(status) ? static_cast<IWorkQueueObject *>(object) : nullptr;
}

struct Limits {
    ULONG Maximum, Keep, Trim, Started, Busy;
};

Limits Stats(IWorkQueue *queue)
{
    Limits l{};
    queue->GetStatistics(&l.Maximum, &l.Keep, &l.Trim, &l.Started, &l.Busy);
    return l;
}

TEST(WorkQueueComponentsTest, ClassTableHoldsTheThreeClassesWithTheirPatterns)
{
    const auto table = GetClassTable();
    EXPECT_TRUE(IsClassTableInCatalogueOrder(table));
    size_t found = 0;
    for (const auto &row : table) {
        if (row.ClassId == CLID_WorkQueuePassive || row.ClassId == CLID_TestList || row.ClassId == CLID_VCIWorkQueue) {
            ++found;
        }
    }
    EXPECT_EQ(found, 3u);
    EXPECT_EQ(FindCatalogueEntry(CLID_WorkQueuePassive)->Kind, ClassFactoryKind::Singleton);
    EXPECT_EQ(FindCatalogueEntry(CLID_VCIWorkQueue)->Kind, ClassFactoryKind::Singleton);
    EXPECT_EQ(FindCatalogueEntry(CLID_TestList)->Kind, ClassFactoryKind::Initialize);
}

TEST(WorkQueueComponentsTest, PassiveQueueIsSharedUntilItsLastRelease)
{
    QvInstallTelemetryServices(GetTelemetryServices());
    ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
    {
        ProgramContext program({CLID_WorkQueuePassive});
        ASSERT_EQ(program.Status(), STATUS_SUCCESS);

        IWorkQueueObject *first = CreateQueue(program, CLID_WorkQueuePassive);
        IWorkQueueObject *second = CreateQueue(program, CLID_WorkQueuePassive);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->GetRefCount(), 2u);
        // The view reads as an IWorkQueue at the same address.
        EXPECT_EQ(static_cast<void *>(static_cast<IWorkQueue *>(first)), static_cast<void *>(first));

        const Limits limits = Stats(first);
        EXPECT_EQ(limits.Maximum, 10u);
        EXPECT_EQ(limits.Keep, 4u);
        EXPECT_EQ(limits.Trim, 5001u);

        // Its counters are published under the queue's name.
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/WorkQueue/");
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"GlobalPassiveQueue");
        ITelemetryCounterArray *array = nullptr;
        EXPECT_EQ(FindCounterArrayByName(&path, &name, &array), STATUS_SUCCESS);
        if (array != nullptr) {
            array->Release();
        }

        ASSERT_EQ(first->SetWorkerLimits(2, 1234), STATUS_SUCCESS);
        EXPECT_EQ(second->Release(), 1u);
        EXPECT_EQ(first->Release(), 0u);
        array = nullptr;
        EXPECT_EQ(FindCounterArrayByName(&path, &name, &array), STATUS_NOT_FOUND);

        // A later request builds a fresh queue.
        IWorkQueueObject *fresh = CreateQueue(program, CLID_WorkQueuePassive);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->GetRefCount(), 1u);
        EXPECT_EQ(Stats(fresh).Keep, 4u);
        EXPECT_EQ(Stats(fresh).Trim, 5001u);
        EXPECT_EQ(fresh->Release(), 0u);
    }
    ShutdownTelemetry();
}

TEST(WorkQueueComponentsTest, AnswersOnlyTheObjectAndWorkQueueInterfaces)
{
    ProgramContext program({CLID_WorkQueuePassive, CLID_VCIWorkQueue});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    for (ULONG classId : {CLID_WorkQueuePassive, CLID_VCIWorkQueue}) {
        SCOPED_TRACE(classId);
        void *object = nullptr;
        ASSERT_EQ(program.Create(classId, IID_IObject, &object), STATUS_SUCCESS);
        auto *base = static_cast<IObject *>(object);

        void *view = reinterpret_cast<void *>(1);
        EXPECT_EQ(base->QueryInterface(IID_IEventReceiver, &view), STATUS_NOINTERFACE);
        EXPECT_EQ(view, nullptr);
        EXPECT_EQ(base->QueryInterface(34001, &view), STATUS_NOINTERFACE);
        EXPECT_EQ(view, nullptr);
        void *through = nullptr;
        EXPECT_EQ(program.Create(classId, IID_IEventReceiver, &through), STATUS_NOINTERFACE);
        EXPECT_EQ(through, nullptr);

        ASSERT_EQ(base->QueryInterface(IID_IWorkQueue, &view), STATUS_SUCCESS);
        auto *queue = static_cast<IWorkQueueObject *>(view);
        EXPECT_EQ(queue->NotImplemented(), STATUS_NOT_IMPLEMENTED);
        EXPECT_GT(queue->GetCurrentTime(), 0);
        void *again = nullptr;
        ASSERT_EQ(queue->QueryInterface(IID_IObject, &again), STATUS_SUCCESS);
        EXPECT_EQ(again, object);
        EXPECT_EQ(base->GetRefCount(), 3u);
        static_cast<IObject *>(again)->Release();
        queue->Release();
        EXPECT_EQ(base->Release(), 0u);
    }
}

TEST(WorkQueueComponentsTest, VciQueueRunsOneItemAtATime)
{
    ProgramContext program({CLID_VCIWorkQueue});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    IWorkQueueObject *queue = CreateQueue(program, CLID_VCIWorkQueue);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(Stats(queue).Maximum, 1u);

    struct Run {
        std::atomic<int> Running{0};
        std::atomic<int> MostAtOnce{0};
        std::mutex Mutex;
        std::condition_variable Condition;
        int Done = 0;
    } run;
    auto routine = [](void *context) {
        auto *r = static_cast<Run *>(context);
        const int now = ++r->Running;
        int most = r->MostAtOnce.load();
        while (now > most && !r->MostAtOnce.compare_exchange_weak(most, now)) {
        }
        for (int i = 0; i < 100; ++i) {
            std::this_thread::yield();
        }
        --r->Running;
    };
    auto cleanup = [](void *context) {
        auto *r = static_cast<Run *>(context);
        std::lock_guard lock(r->Mutex);
        ++r->Done;
        r->Condition.notify_all();
    };
    constexpr int kItems = 8;
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(queue->CreateAndActivateWorkItem(routine, cleanup, &run, &run, 0), STATUS_SUCCESS);
    }
    {
        std::unique_lock lock(run.Mutex);
        ASSERT_TRUE(run.Condition.wait_for(lock, 10s, [&] { return run.Done == kItems; }));
    }
    EXPECT_EQ(run.MostAtOnce.load(), 1);
    EXPECT_LE(Stats(queue).Started, 1u);
    queue->ReleaseWorkItem(&run);
    EXPECT_EQ(queue->Release(), 0u);
}

TEST(WorkQueueComponentsTest, TestListHoldsThePassiveQueueAndIgnoresEvents)
{
    ProgramContext program({CLID_WorkQueuePassive, CLID_TestList});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    void *object = nullptr;
    ASSERT_EQ(program.Create(CLID_TestList, IID_IEventReceiver, &object), STATUS_SUCCESS);
    auto *receiver = static_cast<IEventReceiver *>(object);
    receiver->HandleEvent(nullptr, nullptr, 0);

    auto *actor = dynamic_cast<TestList *>(receiver);
    ASSERT_NE(actor, nullptr);
    IWorkQueueObject *held = actor->GetWorkQueue();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetRefCount(), 1u);

    IWorkQueueObject *shared = CreateQueue(program, CLID_WorkQueuePassive);
    EXPECT_EQ(shared, held);
    EXPECT_EQ(shared->GetRefCount(), 2u);
    EXPECT_EQ(receiver->Release(), 0u);
    EXPECT_EQ(shared->GetRefCount(), 1u);
    EXPECT_EQ(shared->Release(), 0u);
}

TEST(WorkQueueComponentsTest, TestListFailsWhenThePassiveQueueIsNotEnabled)
{
    ProgramContext program({CLID_TestList});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(program.Create(CLID_TestList, IID_IObject, &object), STATUS_NOINTERFACE);
}

TEST(WorkQueueComponentsTest, RacingFirstRequestsShareOneInstance)
{
    ProgramContext program({CLID_WorkQueuePassive});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    constexpr int kThreads = 6;
    std::vector<IWorkQueueObject *> queues(kThreads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            queues[static_cast<size_t>(t)] = CreateQueue(program, CLID_WorkQueuePassive);
        });
    }
    go = true;
    for (auto &thread : threads) {
        thread.join();
    }
    ASSERT_NE(queues[0], nullptr);
    for (IWorkQueueObject *queue : queues) {
        EXPECT_EQ(queue, queues[0]);
    }
    EXPECT_EQ(queues[0]->GetRefCount(), static_cast<ULONG>(kThreads));
    for (IWorkQueueObject *queue : queues) {
        queue->Release();
    }
}

} // namespace
