#include "runtime/sync/locks.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/sync/event.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/sync.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 2000;

using qv::testing::PoolCounters;

// Whether another thread could take the mutex right now.
bool OtherThreadCanLock(pthread_mutex_t *mutex)
{
    bool locked = false;
    std::thread([&] {
        if (pthread_mutex_trylock(mutex) == 0) {
            locked = true;
            pthread_mutex_unlock(mutex);
        }
    }).join();
    return locked;
}

TEST(LocksTest, TwoPhaseLife)
{
    RwLock rw;
    Mutex mutex;
    RecursiveMutex recursive;
    EXPECT_EQ(rw.m_State, STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(mutex.m_Block, nullptr);
    EXPECT_EQ(rw.Destroy(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(mutex.Destroy(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(recursive.Destroy(), STATUS_LOCK_NOT_INITIALIZED);

    PoolCounters counters;
    ASSERT_EQ(rw.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(recursive.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(rw.m_State, STATUS_SUCCESS);
    EXPECT_EQ(QvGetPoolHeader(mutex.m_Block)->TagIndex, QV_TAG_MUTEX);
    EXPECT_EQ(QvGetPoolHeader(recursive.m_Block)->TagIndex, QV_TAG_RECURSIVE_MUTEX);
    EXPECT_EQ(counters.Objects(QV_TAG_MUTEX), 1);
    EXPECT_EQ(counters.Objects(QV_TAG_RECURSIVE_MUTEX), 1);

    EXPECT_EQ(rw.Destroy(), STATUS_SUCCESS);
    EXPECT_EQ(mutex.Destroy(), STATUS_SUCCESS);
    EXPECT_EQ(recursive.Destroy(), STATUS_SUCCESS);
    EXPECT_EQ(counters.Objects(QV_TAG_MUTEX), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_RECURSIVE_MUTEX), 0);
    // Destroyed locks are uninitialised again: a second Destroy does nothing.
    EXPECT_EQ(rw.Destroy(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(mutex.Destroy(), STATUS_LOCK_NOT_INITIALIZED);
    EXPECT_EQ(recursive.Destroy(), STATUS_LOCK_NOT_INITIALIZED);
}

TEST(LocksTest, DestructorFreesTheLockBlock)
{
    PoolCounters counters;
    {
        Mutex mutex;
        RecursiveMutex recursive;
        ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(recursive.Initialize(), STATUS_SUCCESS);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_MUTEX), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_RECURSIVE_MUTEX), 0);
}

TEST(LocksTest, RwLockOwnership)
{
    RwLock lock;
    ASSERT_EQ(lock.Initialize(), STATUS_SUCCESS);
    EXPECT_FALSE(lock.IsOwnedExclusive());

    lock.AcquireExclusive();
    EXPECT_TRUE(lock.IsOwnedExclusive());
    bool otherSees = true;
    std::thread([&] { otherSees = lock.IsOwnedExclusive(); }).join();
    EXPECT_FALSE(otherSees);
    lock.ReleaseExclusive();
    EXPECT_FALSE(lock.IsOwnedExclusive());

    lock.AcquireShared();
    EXPECT_FALSE(lock.IsOwnedExclusive());
    // A second reader gets in while the first holds the lock.
    bool entered = false;
    std::thread([&] {
        lock.AcquireShared();
        entered = true;
        lock.ReleaseShared();
    }).join();
    EXPECT_TRUE(entered);
    lock.ReleaseShared();
    EXPECT_EQ(lock.Destroy(), STATUS_SUCCESS);
}

TEST(LocksTest, RwLockExcludesWritersFromReaders)
{
    RwLock lock;
    ASSERT_EQ(lock.Initialize(), STATUS_SUCCESS);
    // Writers keep the pair equal; readers must never see it torn.
    long first = 0, second = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 3 == 0) {
                    lock.AcquireExclusive();
                    if (!lock.IsOwnedExclusive()) {
                        torn++;
                    }
                    ++first;
                    ++second;
                    lock.ReleaseExclusive();
                } else {
                    lock.AcquireShared();
                    if (first != second || lock.IsOwnedExclusive()) {
                        torn++;
                    }
                    lock.ReleaseShared();
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(lock.Destroy(), STATUS_SUCCESS);
}

// Whether the thread is asleep in the kernel (state S in its stat line), as
// a waiter in the lock is once it has marked the lock word.
bool IsAsleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Polls a condition for at most the sync wait limit.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + qv::testing::kSyncWaitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads whose state outlives a failed wait: a lost wake-up leaves a thread
// asleep for good, so the test detaches it and fails instead of hanging.
struct LockThreads {
    RwLock Lock;
    qv::testing::Counter Done;
    std::atomic<int> Started{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> Writers{0}; // inside an exclusive hold
    std::atomic<int> Readers{0}; // inside a shared hold
    long Counter = 0;            // changed by writers only
    std::atomic<long> Writes{0};
    std::mutex TidsMutex;
    std::vector<pid_t> Tids;

    void Register()
    {
        std::lock_guard guard(TidsMutex);
        Tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    }
    bool AllAsleep()
    {
        std::lock_guard guard(TidsMutex);
        for (const pid_t tid : Tids) {
            if (!IsAsleep(tid)) {
                return false;
            }
        }
        return true;
    }
    void Exclusive()
    {
        Lock.AcquireExclusive();
        if (Writers.fetch_add(1) != 0 || Readers.load() != 0 || !Lock.IsOwnedExclusive()) {
            Overlaps++;
        }
        ++Counter;
    }
    void EndExclusive()
    {
        Writers.fetch_sub(1);
        Lock.ReleaseExclusive();
    }
    void Shared()
    {
        Lock.AcquireShared();
        Readers.fetch_add(1);
        if (Writers.load() != 0 || Lock.IsOwnedExclusive()) {
            Overlaps++;
        }
    }
    void EndShared()
    {
        Readers.fetch_sub(1);
        Lock.ReleaseShared();
    }
};

// Joins the threads once all arrived at Done, else detaches them.
bool Finish(LockThreads &state, std::vector<std::thread> &threads, int target)
{
    const bool done = state.Done.WaitFor(target);
    for (auto &thread : threads) {
        if (done) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    return done;
}

TEST(LocksTest, RwLockReleaseWakesEverySleeper)
{
    // {readers, writers} asleep behind a writer's hold; its release must let
    // every one of them through, none left sleeping.
    const struct {
        int Readers;
        int Writers;
    } cases[] = {{0, 1}, {0, 6}, {1, 0}, {6, 0}, {1, 1}, {4, 4}, {1, 7}, {7, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Readers << " readers, " << c.Writers << " writers");
        auto state = std::make_shared<LockThreads>();
        ASSERT_EQ(state->Lock.Initialize(), STATUS_SUCCESS);
        state->Lock.AcquireExclusive();
        std::vector<std::thread> threads;
        for (int t = 0; t < c.Readers + c.Writers; ++t) {
            const bool reader = t < c.Readers;
            threads.emplace_back([state, reader] {
                state->Register();
                if (reader) {
                    state->Shared();
                    state->EndShared();
                } else {
                    state->Exclusive();
                    state->EndExclusive();
                }
                state->Done.Arrive();
            });
        }
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard guard(state->TidsMutex);
            return state->Tids.size() == threads.size();
        }));
        EXPECT_TRUE(WaitUntil([&] { return state->AllAsleep(); }));
        EXPECT_EQ(state->Done.Count(), 0);
        state->Lock.ReleaseExclusive();
        EXPECT_TRUE(Finish(*state, threads, c.Readers + c.Writers)) << state->Done.Count() << " got through";
        EXPECT_EQ(state->Overlaps.load(), 0);
        EXPECT_EQ(state->Counter, c.Writers);
    }
}

TEST(LocksTest, RwLockWriterWaitsForTheLastReader)
{
    struct State : LockThreads {
        qv::testing::Gate ReleaseSecond;
        qv::testing::Counter SecondHolds;
        std::atomic<bool> WriterIn{false};
    };
    auto state = std::make_shared<State>();
    RwLock &lock = state->Lock;
    ASSERT_EQ(lock.Initialize(), STATUS_SUCCESS);
    lock.AcquireShared();
    std::vector<std::thread> threads;
    threads.emplace_back([state] {
        state->Lock.AcquireShared();
        state->SecondHolds.Arrive();
        state->ReleaseSecond.Wait();
        state->Lock.ReleaseShared();
        state->Done.Arrive();
    });
    ASSERT_TRUE(state->SecondHolds.WaitFor(1));
    threads.emplace_back([state] {
        state->Register();
        state->Exclusive();
        state->WriterIn = true;
        state->EndExclusive();
        state->Done.Arrive();
    });
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(state->TidsMutex);
        return state->Tids.size() == 1;
    }));
    ASSERT_TRUE(WaitUntil([&] { return state->AllAsleep(); }));
    // Readers still get in beside the sleeping writer (readers first).
    std::thread([&] {
        lock.AcquireShared();
        lock.ReleaseShared();
    }).join();
    lock.ReleaseShared();
    EXPECT_FALSE(state->WriterIn.load());
    state->ReleaseSecond.Open();
    EXPECT_TRUE(Finish(*state, threads, 2));
    EXPECT_TRUE(state->WriterIn.load());
    EXPECT_EQ(state->Overlaps.load(), 0);
    // Nobody is left holding or marked: a writer gets straight in.
    lock.AcquireExclusive();
    EXPECT_TRUE(lock.IsOwnedExclusive());
    lock.ReleaseExclusive();
}

TEST(LocksTest, RwLockEitherReleaseEndsEitherHold)
{
    RwLock lock;
    ASSERT_EQ(lock.Initialize(), STATUS_SUCCESS);
    auto othersCanWrite = [&] {
        bool entered = false;
        std::thread([&] {
            lock.AcquireExclusive();
            entered = true;
            lock.ReleaseExclusive();
        }).join();
        return entered;
    };
    lock.AcquireExclusive();
    lock.ReleaseShared();
    EXPECT_FALSE(lock.IsOwnedExclusive());
    EXPECT_EQ(lock.m_Owner.load(), pthread_t{});
    EXPECT_TRUE(othersCanWrite());

    lock.AcquireShared();
    lock.AcquireShared();
    lock.ReleaseExclusive();
    lock.ReleaseExclusive();
    EXPECT_TRUE(othersCanWrite());
}

// Many threads, mixed holds, some of them long enough that the others go to
// sleep: every hold keeps its kind (writers alone, readers among readers)
// and every thread gets through in time, so no wake-up was lost.
TEST(LocksTest, RwLockMixedContentionLosesNoWakeUp)
{
    const struct {
        int Threads;
        int WriterEvery; // every n-th hold is exclusive
        int SleepEvery;  // every n-th hold sleeps a little inside
    } cases[] = {{16, 1, 8}, {16, 2, 16}, {16, 5, 16}, {8, 3, 4}, {32, 3, 64}, {4, 1, 1000000}};
    constexpr int kHolds = 1500;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Threads << " threads, writer every " << c.WriterEvery << ", sleep every "
                                        << c.SleepEvery);
        auto state = std::make_shared<LockThreads>();
        ASSERT_EQ(state->Lock.Initialize(), STATUS_SUCCESS);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.Threads; ++t) {
            threads.emplace_back([state, c, t] {
                for (int i = 0; i < kHolds; ++i) {
                    const bool writer = (i + t) % c.WriterEvery == 0;
                    writer ? state->Exclusive() : state->Shared();
                    if ((i * 7 + t) % c.SleepEvery == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    if (writer) {
                        state->Writes++;
                        state->EndExclusive();
                    } else {
                        state->EndShared();
                    }
                }
                state->Done.Arrive();
            });
        }
        ASSERT_TRUE(Finish(*state, threads, c.Threads)) << state->Done.Count() << " of " << c.Threads << " finished";
        EXPECT_EQ(state->Overlaps.load(), 0);
        EXPECT_EQ(state->Counter, state->Writes.load());
    }
}

TEST(LocksTest, MutexOwnershipAndExclusion)
{
    Mutex mutex;
    ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
    mutex.Acquire();
    EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
    EXPECT_FALSE(OtherThreadCanLock(&mutex.m_Block->Mutex));
    mutex.Release();
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());

    long counter = 0;
    std::atomic<int> wrongOwner{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                mutex.Acquire();
                if (!mutex.IsOwnedByCurrentThread()) {
                    wrongOwner++;
                }
                ++counter;
                mutex.Release();
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(wrongOwner.load(), 0);
    EXPECT_EQ(mutex.Destroy(), STATUS_SUCCESS);
}

TEST(LocksTest, RecursiveMutexCountsAndUnlocksAtTheLastRelease)
{
    RecursiveMutex mutex;
    ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
    EXPECT_EQ(mutex.Acquire(), 1u);
    EXPECT_EQ(mutex.Acquire(), 2u);
    EXPECT_EQ(mutex.Acquire(), 3u);
    EXPECT_TRUE(mutex.IsOwnedByCurrentThread());

    bool otherOwns = true;
    std::thread([&] { otherOwns = mutex.IsOwnedByCurrentThread(); }).join();
    EXPECT_FALSE(otherOwns);

    EXPECT_EQ(mutex.Release(), 2u);
    EXPECT_EQ(mutex.Release(), 1u);
    EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
    EXPECT_FALSE(OtherThreadCanLock(&mutex.m_Block->Mutex));
    EXPECT_EQ(mutex.Release(), 0u);
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
    EXPECT_TRUE(OtherThreadCanLock(&mutex.m_Block->Mutex));
    EXPECT_EQ(mutex.Destroy(), STATUS_SUCCESS);
}

TEST(LocksTest, RecursiveMutexUnderContention)
{
    RecursiveMutex mutex;
    ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
    long counter = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const ULONG depth = 1 + i % 3;
                for (ULONG d = 1; d <= depth; ++d) {
                    if (mutex.Acquire() != d) {
                        wrong++;
                    }
                }
                ++counter;
                for (ULONG d = depth; d >= 1; --d) {
                    if (mutex.Release() != d - 1) {
                        wrong++;
                    }
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(mutex.Destroy(), STATUS_SUCCESS);
}

TEST(LocksTest, RecursiveMutexGuard)
{
    RecursiveMutex mutex;
    ASSERT_EQ(mutex.Initialize(), STATUS_SUCCESS);
    {
        RecursiveMutexGuard guard(mutex);
        EXPECT_TRUE(guard.IsHeld());
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
        {
            // A nested guard on the same thread re-enters.
            RecursiveMutexGuard inner(&mutex);
            EXPECT_EQ(mutex.m_Block->Count, 2u);
        }
        EXPECT_EQ(mutex.m_Block->Count, 1u);

        guard.Release();
        EXPECT_FALSE(guard.IsHeld());
        EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
        guard.Release(); // not held: nothing
        EXPECT_TRUE(OtherThreadCanLock(&mutex.m_Block->Mutex));

        guard.AcquireIfNotHeld();
        EXPECT_TRUE(guard.IsHeld());
        guard.AcquireIfNotHeld(); // held: no second acquisition
        EXPECT_EQ(mutex.m_Block->Count, 1u);
        EXPECT_FALSE(OtherThreadCanLock(&mutex.m_Block->Mutex));
    }
    // The destructor released it.
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
    EXPECT_TRUE(OtherThreadCanLock(&mutex.m_Block->Mutex));
    EXPECT_EQ(mutex.Destroy(), STATUS_SUCCESS);
}

TEST(RundownTest, WaitWithoutReferencesReturnsAtOnceAndRefusesNewOnes)
{
    QV_RUNDOWN_REF reference;
    QvInitializeRundown(&reference);
    EXPECT_EQ(reference.Count.load(), 0u);
    QvWaitForRundown(&reference);
    EXPECT_EQ(reference.Count.load(), 1u);
    EXPECT_FALSE(QvAcquireRundown(&reference));

    // Initialising again admits references.
    QvInitializeRundown(&reference);
    EXPECT_TRUE(QvAcquireRundown(&reference));
    EXPECT_TRUE(QvAcquireRundown(&reference));
    EXPECT_EQ(reference.Count.load(), 4u);
    QvReleaseRundown(&reference);
    QvReleaseRundown(&reference);
    EXPECT_EQ(reference.Count.load(), 0u);
}

TEST(RundownTest, WaitBlocksUntilTheLastRelease)
{
    QV_RUNDOWN_REF reference;
    QvInitializeRundown(&reference);
    ASSERT_TRUE(QvAcquireRundown(&reference));
    ASSERT_TRUE(QvAcquireRundown(&reference));

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        QvWaitForRundown(&reference);
        returned = true;
    });
    // The rundown has begun once bit 0 is set; from then on nothing is admitted.
    while ((reference.Count.load() & 1) == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(QvAcquireRundown(&reference));

    QvReleaseRundown(&reference);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());

    QvReleaseRundown(&reference);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(reference.Count.load(), 1u);
    EXPECT_FALSE(QvAcquireRundown(&reference));

    QvInitializeRundown(&reference);
    EXPECT_TRUE(QvAcquireRundown(&reference));
    QvReleaseRundown(&reference);
}

TEST(RundownTest, NoReferenceOutlivesTheWait)
{
    for (int round = 0; round < 20; ++round) {
        RundownProtection protection;
        std::atomic<int> inside{0};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                started++;
                for (int i = 0; i < kRounds; ++i) {
                    if (!protection.Acquire()) {
                        break;
                    }
                    inside++;
                    inside--;
                    protection.Release();
                }
            });
        }
        while (started.load() < kThreads / 2) {
            std::this_thread::yield();
        }
        protection.WaitForRundown();
        EXPECT_EQ(inside.load(), 0);
        EXPECT_FALSE(protection.Acquire());
        for (auto &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(protection.m_Ref.Count.load(), 1u);
    }
}

} // namespace
