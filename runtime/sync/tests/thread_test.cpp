#include "runtime/sync/thread.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sync/event.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace {

std::string ReadComm(const std::string &path)
{
    std::ifstream file(path);
    std::string name;
    std::getline(file, name);
    return name;
}

// The kernel names of all threads of this process.
std::vector<std::string> TaskNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.push_back(ReadComm(std::string("/proc/self/task/") + entry->d_name + "/comm"));
        }
    }
    closedir(dir);
    return names;
}

struct NamedThreadContext {
    QV_EVENT Started;
    QV_EVENT Finish;
    std::string OwnName;
    LONG64 StartBlocksAlive = -1;
    const qv::testing::PoolCounters *Counters = nullptr;
};

void NamedThreadRoutine(void *parameter)
{
    auto *context = static_cast<NamedThreadContext *>(parameter);
    context->OwnName = ReadComm("/proc/thread-self/comm");
    if (context->Counters != nullptr) {
        context->StartBlocksAlive = context->Counters->Objects(QV_TAG_THREAD_START);
    }
    QvSetEvent(&context->Started);
    QvWaitForEvent(&context->Finish, -1);
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/proc/thread-self/comm", R_OK) != 0) {
            GTEST_SKIP() << "no /proc/thread-self/comm on this system";
        }
    }

    // Starts a named thread, checks its kernel name from inside and from
    // /proc/self/task, and joins it.
    void ExpectName(const char *name, const std::string &expected)
    {
        NamedThreadContext context;
        ASSERT_EQ(QvInitializeEvent(&context.Started, TRUE, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(QvInitializeEvent(&context.Finish, TRUE, FALSE), STATUS_SUCCESS);
        context.Counters = &m_Counters;
        QV_THREAD thread = 0;
        ASSERT_EQ(QvCreateThread(&thread, name, nullptr, NamedThreadRoutine, &context), STATUS_SUCCESS);
        EXPECT_NE(thread, 0u);
        ASSERT_EQ(QvWaitForEvent(&context.Started, -1), STATUS_SUCCESS);

        EXPECT_EQ(context.OwnName, expected);
        const auto names = TaskNames();
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << name;
        // The thread freed its start block before running the routine.
        EXPECT_EQ(context.StartBlocksAlive, 0);

        QvSetEvent(&context.Finish);
        QvWaitForThread(&thread, nullptr);
        EXPECT_EQ(thread, 0u);
        QvDestroyEvent(&context.Started);
        QvDestroyEvent(&context.Finish);
    }

    qv::testing::PoolCounters m_Counters;
};

TEST_F(ThreadTest, KernelNameIsTheFirstTwelveCharacters)
{
    const struct {
        const char *Name;
        const char *Expected;
    } cases[] = {
        {"evdefer", "evdefer"},
        {"twelve_chars", "twelve_chars"},
        {"seventeen_chars_x", "seventeen_ch"},
        {"wq/3", "wq/3"},
    };
    for (const auto &c : cases) {
        ExpectName(c.Name, c.Expected);
    }
}

TEST_F(ThreadTest, WaitJoinsAndToleratesNoThread)
{
    std::atomic<int> value{0};
    QV_THREAD thread = 0;
    ASSERT_EQ(QvCreateThread(
                  &thread, "joiner", nullptr, [](void *c) { static_cast<std::atomic<int> *>(c)->store(42); }, &value),
              STATUS_SUCCESS);
    QvWaitForThread(&thread, nullptr);
    EXPECT_EQ(value.load(), 42);
    EXPECT_EQ(thread, 0u);
    // A handle of a failed or finished start, and no handle at all.
    QvWaitForThread(&thread, nullptr);
    QvWaitForThread(nullptr, nullptr);
}

TEST_F(ThreadTest, ThreadManager)
{
    QV_THREAD_MANAGER manager = reinterpret_cast<QV_THREAD_MANAGER>(1);
    EXPECT_EQ(QvCreateThreadManager(&manager), STATUS_SUCCESS);
    EXPECT_EQ(manager, nullptr);
    QvDestroyThreadManager(manager);
}

TEST_F(ThreadTest, ManyThreadsFromSeveralCreators)
{
    constexpr int kCreators = 4;
    constexpr int kPerCreator = 8;
    std::atomic<int> ran{0};
    std::vector<std::thread> creators;
    std::atomic<int> failures{0};
    for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&] {
            QV_THREAD threads[kPerCreator] = {};
            for (auto &thread : threads) {
                if (QvCreateThread(
                        &thread, "worker", nullptr, [](void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); },
                        &ran) != STATUS_SUCCESS) {
                    failures++;
                }
            }
            for (auto &thread : threads) {
                QvWaitForThread(&thread, nullptr);
            }
        });
    }
    for (auto &creator : creators) {
        creator.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ran.load(), kCreators * kPerCreator);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_THREAD_START), 0);
}

TEST(StopwatchTest, AccumulatesOverStartStopPairs)
{
    Stopwatch stopwatch;
    EXPECT_EQ(stopwatch.m_AccumulatedTime, 0u);
    Stopwatch::Start(&stopwatch);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ULONG64 first = Stopwatch::Stop(&stopwatch);
    // 2 ms are 20000 units of 100 ns.
    EXPECT_GE(first, 20000u);
    Stopwatch::Start(&stopwatch);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ULONG64 second = Stopwatch::Stop(&stopwatch);
    EXPECT_GE(second, first + 10000u);
    EXPECT_EQ(second, stopwatch.m_AccumulatedTime);
}

TEST(StopwatchTest, RawMonotonicTimeInHundredsOfNanoseconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    const ULONG64 before = static_cast<ULONG64>(now.tv_sec) * 10000000ull + now.tv_nsec / 100;
    const ULONG64 value = QvQueryRawMonotonicTime();
    EXPECT_GE(value, before);
    // In other units the value would be a multiple of the expected one.
    EXPECT_LT(value, before * 2);
}

} // namespace
