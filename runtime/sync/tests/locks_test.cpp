#include "runtime/sync/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/sync/event.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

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
