#include "sensor/stores/partition_locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/sync.h"
#include "runtime/testing/trace_capture.h"

namespace {

GUID WellKnown(UCHAR last) { return GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, last}}; }

const GUID kMigrationCollection{0xbb616cbd, 0x7376, 0x425b, {0x8a, 0xf2, 0xeb, 0xc3, 0x5c, 0xac, 0xce, 0x4f}};

// A collection no fixed run knows, distinct for each n.
GUID Unknown(ULONG n)
{
    GUID guid{0x5eed0000u | (n >> 16), 0x7a11, static_cast<uint16_t>(n & 0xFFFF), {1, 2, 3, 4, 5, 6, 7, 8}};
    return guid;
}

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

ULONG SlotIndex(const Locker &locker, const LockSlot *slot) { return static_cast<ULONG>(slot - locker.m_Slots); }

class PartitionLockerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitializeLocker(&m_Locker), STATUS_SUCCESS); }
    void TearDown() override { DestroyLocker(m_Locker); }

    // The index of the collection's first slot and its count.
    std::pair<ULONG, ULONG> Run(const GUID &collection)
    {
        LockSlot *first = nullptr;
        ULONG count = 0;
        EXPECT_EQ(m_Locker->GetLocks(collection, &first, &count), STATUS_SUCCESS);
        if (first == nullptr) {
            return {~0u, 0};
        }
        return {SlotIndex(*m_Locker, first), count};
    }

    Locker *m_Locker = nullptr;
};

// ---- Runs ----

struct RunCase {
    const char *Name;
    GUID Collection;
    ULONG FirstSlot;
    ULONG Count;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.Name; }

class PartitionLockerRunTest : public PartitionLockerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(PartitionLockerRunTest, CollectionGetsItsRun)
{
    const RunCase &c = GetParam();
    LockSlot *first = nullptr;
    ULONG count = 0;
    ASSERT_EQ(m_Locker->GetLocks(c.Collection, &first, &count), STATUS_SUCCESS);
    EXPECT_EQ(SlotIndex(*m_Locker, first), c.FirstSlot);
    EXPECT_EQ(count, c.Count);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_TRUE(SameGuid(first[i].m_CollectionId, c.Collection)) << "partition " << i;
        EXPECT_NE(first[i].m_Lock, nullptr);
    }
    // Asking again gives the same run.
    EXPECT_EQ(Run(c.Collection), std::make_pair(c.FirstSlot, c.Count));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PartitionLockerRunTest,
    ::testing::Values(RunCase{"c01", WellKnown(0x01), 0, 200}, RunCase{"c06", WellKnown(0x06), 200, 25},
                      RunCase{"c08", WellKnown(0x08), 225, 100}, RunCase{"c09", WellKnown(0x09), 325, 100},
                      RunCase{"c03", WellKnown(0x03), 425, 200}, RunCase{"c13", WellKnown(0x13), 625, 100},
                      RunCase{"c16", WellKnown(0x16), 725, 25}, RunCase{"c17", WellKnown(0x17), 750, 100},
                      RunCase{"c15", WellKnown(0x15), 850, 25}, RunCase{"c14", WellKnown(0x14), 875, 25},
                      RunCase{"c1a", WellKnown(0x1a), 900, 25}, RunCase{"c0a", WellKnown(0x0a), 925, 100},
                      RunCase{"c12", WellKnown(0x12), 1025, 25}, RunCase{"c05", WellKnown(0x05), 1050, 25},
                      RunCase{"c0b", WellKnown(0x0b), 1075, 1}, RunCase{"migration", kMigrationCollection, 1076, 4},
                      // Near misses of the well-known ids are ordinary collections.
                      RunCase{"c02_dynamic", WellKnown(0x02), 1080, 1},
                      RunCase{"byte_swapped_c01_dynamic", GUID{0x01000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, 1080, 1},
                      RunCase{"null_dynamic", GUID{}, 1080, 1}),
    [](const ::testing::TestParamInfo<RunCase> &param) { return std::string(param.param.Name); });

TEST_F(PartitionLockerTest, UnknownCollectionsGetDynamicSlotsInOrder)
{
    EXPECT_EQ(Run(Unknown(1)), std::make_pair(1080u, 1u));
    EXPECT_EQ(Run(WellKnown(0x06)), std::make_pair(200u, 25u));
    EXPECT_EQ(Run(Unknown(2)), std::make_pair(1081u, 1u));
    EXPECT_EQ(Run(Unknown(1)), std::make_pair(1080u, 1u));
    EXPECT_EQ(Run(Unknown(3)), std::make_pair(1082u, 1u));
    EXPECT_EQ(m_Locker->m_DynamicCount, 3u);
}

TEST_F(PartitionLockerTest, RunningOutOfDynamicSlotsFailsOnlyNewCollections)
{
    for (ULONG n = 0; n < SM_DYNAMIC_LOCK_SLOT_COUNT; ++n) {
        ASSERT_EQ(Run(Unknown(n)), std::make_pair(SM_FIRST_DYNAMIC_LOCK_SLOT + n, 1u)) << n;
    }
    EXPECT_EQ(SlotIndex(*m_Locker, &m_Locker->m_Slots[2047]), SM_FIRST_DYNAMIC_LOCK_SLOT + 967);

    qv::testing::TraceCapture trace;
    LockSlot *first = nullptr;
    ULONG count = 0;
    EXPECT_EQ(m_Locker->GetLocks(Unknown(968), &first, &count), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.Contains("No more SM locks:STATUS=0xC000009A")) << trace.Text();
    EXPECT_EQ(m_Locker->m_DynamicCount, SM_DYNAMIC_LOCK_SLOT_COUNT);

    // Known collections, dynamic and fixed, keep their slots and locks.
    EXPECT_EQ(Run(Unknown(0)), std::make_pair(1080u, 1u));
    EXPECT_EQ(Run(Unknown(967)), std::make_pair(2047u, 1u));
    EXPECT_EQ(Run(kMigrationCollection), std::make_pair(1076u, 4u));
    LockSlot &last = m_Locker->m_Slots[2047];
    last.LockExclusive();
    EXPECT_TRUE(last.IsOwnedExclusive());
    last.Unlock();
}

// ---- Slot locks ----

TEST_F(PartitionLockerTest, EachLockHasCacheAlignedBlockOfItsOwn)
{
    ASSERT_EQ(m_Locker->m_BlockLength % 64, 0u);
    ASSERT_GE(m_Locker->m_BlockLength, sizeof(RwLock));
    std::set<const RwLock *> seen;
    for (ULONG i = 0; i < SM_LOCK_SLOT_COUNT; ++i) {
        const auto *lock = reinterpret_cast<const UCHAR *>(m_Locker->m_Slots[i].m_Lock);
        ASSERT_EQ(lock, m_Locker->m_Blocks + size_t{i} * m_Locker->m_BlockLength) << i;
        EXPECT_EQ(m_Locker->m_Slots[i].m_Lock->m_State, STATUS_SUCCESS);
        seen.insert(m_Locker->m_Slots[i].m_Lock);
    }
    EXPECT_EQ(seen.size(), SM_LOCK_SLOT_COUNT);
}

TEST_F(PartitionLockerTest, OwnerWordAndCountersFollowTheHolds)
{
    LockSlot &slot = m_Locker->m_Slots[Run(WellKnown(0x0b)).first];

    slot.LockExclusive();
    EXPECT_TRUE(slot.IsOwnedExclusive());
    bool ownedElsewhere = true;
    std::thread([&] { ownedElsewhere = slot.IsOwnedExclusive(); }).join();
    EXPECT_FALSE(ownedElsewhere);
    slot.Unlock();
    EXPECT_FALSE(slot.IsOwnedExclusive());
    EXPECT_EQ(slot.m_Lock->m_Owner.load(), pthread_t{});

    slot.LockShared();
    EXPECT_FALSE(slot.IsOwnedExclusive());
    slot.Unlock();
    slot.LockShared();
    slot.Unlock();

    EXPECT_EQ(slot.m_ExclusiveAcquisitions.load(), 1u);
    EXPECT_EQ(slot.m_SharedAcquisitions.load(), 2u);
    // After every release the lock is free for a writer again.
    slot.LockExclusive();
    slot.Unlock();
}

TEST(PartitionLockerPoolTest, CreationAndTeardownReturnEveryBlock)
{
    qv::testing::PoolCounters counters;
    Locker *locker = nullptr;
    ASSERT_EQ(InitializeLocker(&locker), STATUS_SUCCESS);
    ASSERT_NE(locker, nullptr);
    EXPECT_EQ(counters.Objects(QV_TAG_STORAGE_MANAGER), 1);
    EXPECT_EQ(counters.Objects(QV_TAG_CACHE_ALIGNED), 1);
    EXPECT_EQ(counters.Objects(QV_TAG_RECURSIVE_MUTEX), 1);
    LockSlot *first = nullptr;
    ULONG count = 0;
    ASSERT_EQ(locker->GetLocks(Unknown(7), &first, &count), STATUS_SUCCESS);
    first->LockShared();
    first->Unlock();
    DestroyLocker(locker);
    DestroyLocker(nullptr);
    EXPECT_EQ(counters.Objects(QV_TAG_STORAGE_MANAGER), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_CACHE_ALIGNED), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_RECURSIVE_MUTEX), 0);
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

// ---- Concurrency ----

// Shared holders of one partition are inside together; a writer on one
// partition does not hold up another partition of the same run, nor a
// neighbouring dynamic slot.
TEST_F(PartitionLockerTest, SharedHoldersOverlapAndDisjointPartitionsDoNotWait)
{
    LockSlot *run = nullptr;
    ULONG count = 0;
    ASSERT_EQ(m_Locker->GetLocks(WellKnown(0x06), &run, &count), STATUS_SUCCESS);

    qv::testing::Counter inside;
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            run[0].LockShared();
            inside.Arrive();
            EXPECT_TRUE(inside.WaitFor(3)) << "shared holders excluded each other";
            run[0].Unlock();
        });
    }
    for (auto &t : readers) {
        t.join();
    }

    LockSlot *a = nullptr;
    LockSlot *b = nullptr;
    ASSERT_EQ(m_Locker->GetLocks(Unknown(1), &a, &count), STATUS_SUCCESS);
    ASSERT_EQ(m_Locker->GetLocks(Unknown(2), &b, &count), STATUS_SUCCESS);
    ASSERT_EQ(b, a + 1);
    const std::pair<LockSlot *, LockSlot *> pairs[] = {{&run[0], &run[1]}, {&run[24], &run[23]}, {a, b}};
    for (const auto &[held, other] : pairs) {
        held->LockExclusive();
        qv::testing::Counter done;
        std::thread worker([&, other = other] {
            other->LockExclusive();
            other->Unlock();
            other->LockShared();
            other->Unlock();
            done.Arrive();
        });
        EXPECT_TRUE(done.WaitFor(1)) << "slot " << SlotIndex(*m_Locker, other) << " waited for slot "
                                     << SlotIndex(*m_Locker, held);
        held->Unlock();
        worker.join();
    }
}

struct ExclusionCase {
    const char *Name;
    bool Dynamic;      // partitions from dynamic collections instead of one fixed run
    GUID Collection;   // the fixed run
    ULONG Partitions;  // partitions the threads pick from
    int Threads;
    int Iterations;
};

void PrintTo(const ExclusionCase &c, std::ostream *os) { *os << c.Name; }

class PartitionLockerExclusionTest : public PartitionLockerTest,
                                     public ::testing::WithParamInterface<ExclusionCase> {};

// Threads lock random partitions, shared or exclusive. Ownership marks catch
// a writer beside anyone else; a plain counter changed only under exclusive
// holds (a data race for ThreadSanitizer if exclusion fails) must end at the
// number of exclusive holds, and the slots' diagnostic counters must count
// every acquisition.
TEST_P(PartitionLockerExclusionTest, WritersExcludeEveryone)
{
    const ExclusionCase &c = GetParam();
    std::vector<LockSlot *> slots(c.Partitions);
    if (c.Dynamic) {
        for (ULONG p = 0; p < c.Partitions; ++p) {
            ULONG count = 0;
            ASSERT_EQ(m_Locker->GetLocks(Unknown(100 + p), &slots[p], &count), STATUS_SUCCESS);
            ASSERT_EQ(count, 1u);
        }
    } else {
        LockSlot *first = nullptr;
        ULONG count = 0;
        ASSERT_EQ(m_Locker->GetLocks(c.Collection, &first, &count), STATUS_SUCCESS);
        ASSERT_GE(count, c.Partitions);
        for (ULONG p = 0; p < c.Partitions; ++p) {
            slots[p] = first + p;
        }
    }

    struct Marks {
        std::atomic<int> Writers{0};
        std::atomic<int> Readers{0};
        ULONG64 Writes = 0; // only under an exclusive hold
        std::atomic<ULONG64> ExclusiveHolds{0};
        std::atomic<ULONG64> SharedHolds{0};
    };
    std::vector<Marks> marks(c.Partitions);
    std::atomic<int> violations{0};
    qv::testing::Gate start;

    std::vector<std::thread> threads;
    for (int t = 0; t < c.Threads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(1234 + t);
            start.Wait();
            for (int i = 0; i < c.Iterations; ++i) {
                const ULONG p = random() % c.Partitions;
                Marks &m = marks[p];
                if (random() % 4 == 0) {
                    slots[p]->LockExclusive();
                    if (m.Writers.fetch_add(1) != 0 || m.Readers.load() != 0 || !slots[p]->IsOwnedExclusive()) {
                        violations.fetch_add(1);
                    }
                    ++m.Writes;
                    m.ExclusiveHolds.fetch_add(1, std::memory_order_relaxed);
                    m.Writers.fetch_sub(1);
                } else {
                    slots[p]->LockShared();
                    m.Readers.fetch_add(1);
                    if (m.Writers.load() != 0 || slots[p]->IsOwnedExclusive()) {
                        violations.fetch_add(1);
                    }
                    volatile ULONG64 seen = m.Writes; // read under the shared hold
                    (void)seen;
                    m.SharedHolds.fetch_add(1, std::memory_order_relaxed);
                    m.Readers.fetch_sub(1);
                }
                slots[p]->Unlock();
            }
        });
    }
    start.Open();
    for (auto &t : threads) {
        t.join();
    }

    EXPECT_EQ(violations.load(), 0);
    ULONG64 total = 0;
    for (ULONG p = 0; p < c.Partitions; ++p) {
        EXPECT_EQ(marks[p].Writes, marks[p].ExclusiveHolds.load()) << "partition " << p;
        EXPECT_EQ(slots[p]->m_ExclusiveAcquisitions.load(), marks[p].ExclusiveHolds.load()) << "partition " << p;
        EXPECT_EQ(slots[p]->m_SharedAcquisitions.load(), marks[p].SharedHolds.load()) << "partition " << p;
        EXPECT_EQ(slots[p]->m_Lock->m_Owner.load(), pthread_t{}) << "partition " << p;
        total += marks[p].ExclusiveHolds.load() + marks[p].SharedHolds.load();
    }
    EXPECT_EQ(total, static_cast<ULONG64>(c.Threads) * c.Iterations);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PartitionLockerExclusionTest,
    ::testing::Values(ExclusionCase{"static_25_partitions", false, WellKnown(0x06), 25, 8, 20000},
                      ExclusionCase{"static_4_partitions", false, kMigrationCollection, 4, 8, 20000},
                      ExclusionCase{"static_single_partition", false, WellKnown(0x0b), 1, 6, 20000},
                      ExclusionCase{"dynamic_6_collections", true, GUID{}, 6, 8, 20000},
                      ExclusionCase{"dynamic_single_collection", true, GUID{}, 1, 6, 20000}),
    [](const ::testing::TestParamInfo<ExclusionCase> &param) { return std::string(param.param.Name); });

// Threads open the same new collections at once: each collection gets one
// slot, the same for every thread, and no slot is handed out twice. Lookups
// of a well-known collection run beside them and must write nothing shared.
TEST_F(PartitionLockerTest, ConcurrentFirstOpensShareOneSlot)
{
    constexpr int kThreads = 8;
    constexpr ULONG kCollections = 400;
    std::vector<std::vector<LockSlot *>> seen(kThreads, std::vector<LockSlot *>(kCollections));
    qv::testing::Gate start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (ULONG n = 0; n < kCollections; ++n) {
                ULONG count = 0;
                EXPECT_EQ(m_Locker->GetLocks(Unknown(n), &seen[t][n], &count), STATUS_SUCCESS);
                EXPECT_EQ(count, 1u);
                LockSlot *fixed = nullptr;
                EXPECT_EQ(m_Locker->GetLocks(WellKnown(0x06), &fixed, &count), STATUS_SUCCESS);
                EXPECT_EQ(fixed, &m_Locker->m_Slots[200]);
                EXPECT_EQ(count, 25u);
            }
        });
    }
    start.Open();
    for (auto &t : threads) {
        t.join();
    }

    EXPECT_EQ(m_Locker->m_DynamicCount, kCollections);
    std::set<LockSlot *> distinct;
    for (ULONG n = 0; n < kCollections; ++n) {
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][n], seen[0][n]) << "collection " << n << " thread " << t;
        }
        ASSERT_NE(seen[0][n], nullptr);
        EXPECT_TRUE(SameGuid(seen[0][n]->m_CollectionId, Unknown(n))) << n;
        distinct.insert(seen[0][n]);
    }
    EXPECT_EQ(distinct.size(), kCollections);
}

// Threads race for the last dynamic slots: exactly the free slots are handed
// out, each once, and every later new collection fails.
TEST_F(PartitionLockerTest, ConcurrentOpensExhaustDynamicSlotsExactly)
{
    constexpr int kThreads = 6;
    constexpr ULONG kPerThread = 200; // 1200 collections for 968 slots
    qv::testing::TraceCapture trace;
    std::vector<std::vector<LockSlot *>> got(kThreads);
    std::atomic<ULONG> failures{0};
    qv::testing::Gate start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (ULONG n = 0; n < kPerThread; ++n) {
                LockSlot *slot = nullptr;
                ULONG count = 0;
                const NTSTATUS status = m_Locker->GetLocks(Unknown(t * kPerThread + n), &slot, &count);
                if (status == STATUS_SUCCESS) {
                    got[t].push_back(slot);
                } else {
                    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                    failures.fetch_add(1);
                }
            }
        });
    }
    start.Open();
    for (auto &t : threads) {
        t.join();
    }

    std::set<LockSlot *> distinct;
    for (const auto &slots : got) {
        for (LockSlot *slot : slots) {
            const ULONG index = SlotIndex(*m_Locker, slot);
            EXPECT_GE(index, SM_FIRST_DYNAMIC_LOCK_SLOT);
            EXPECT_LT(index, SM_LOCK_SLOT_COUNT);
            distinct.insert(slot);
        }
    }
    EXPECT_EQ(distinct.size(), SM_DYNAMIC_LOCK_SLOT_COUNT);
    EXPECT_EQ(failures.load(), kThreads * kPerThread - SM_DYNAMIC_LOCK_SLOT_COUNT);
    EXPECT_EQ(m_Locker->m_DynamicCount, SM_DYNAMIC_LOCK_SLOT_COUNT);
    EXPECT_TRUE(trace.Contains("No more SM locks:"));
}

} // namespace
