#include "runtime/tables/resizable_hash_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/pool_counters.h"

namespace {

constexpr ULONG kKeyTag = QV_TAG_SIZED_DATA;
constexpr ULONG64 kFailingKey = 0xDEAD;

// Keys are numbers, stored as pool copies; the hash is the number itself
// (so tests choose buckets) or a mix of it.
struct KeyOwner {
    std::atomic<int> Stored{0};
    std::atomic<int> Released{0};
    bool Mix = false;
};

ULONG64 HashNumber(const void *key, void *context)
{
    ULONG64 k = *static_cast<const ULONG64 *>(key);
    if (!static_cast<KeyOwner *>(context)->Mix) {
        return k;
    }
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

BOOLEAN EqualNumbers(const void *stored, const void *key, void *)
{
    return *static_cast<const ULONG64 *>(stored) == *static_cast<const ULONG64 *>(key);
}

NTSTATUS StoreNumber(const void *key, RHT_NODE *node, void *context)
{
    ULONG64 k = *static_cast<const ULONG64 *>(key);
    if (k == kFailingKey) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *copy = static_cast<ULONG64 *>(ExAllocatePoolWithTag(PagedPool, sizeof(ULONG64), kKeyTag));
    if (copy == nullptr) {
        return STATUS_NO_MEMORY;
    }
    *copy = k;
    node->Key = copy;
    static_cast<KeyOwner *>(context)->Stored++;
    return STATUS_SUCCESS;
}

void ReleaseNumber(void *stored, void *context)
{
    ExFreePoolWithTag(stored, kKeyTag);
    static_cast<KeyOwner *>(context)->Released++;
}

SIZE_T NumberSize(const void *, void *) { return sizeof(ULONG64); }

RHT_KEY_TRAITS TraitsFor(KeyOwner *owner)
{
    return RHT_KEY_TRAITS{HashNumber, EqualNumbers, StoreNumber, ReleaseNumber, NumberSize, owner};
}

class CountingTableTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Every stored key was given back.
        EXPECT_EQ(m_Keys.Stored.load(), m_Keys.Released.load());
        EXPECT_EQ(m_Groups.Stored.load(), m_Groups.Released.load());
    }

    LONG64 Alive(ULONG tag) const { return m_Counters.Objects(tag); }

    // A table of nSlots counters per key, with groups.
    std::unique_ptr<ResizableHashTable> Make(ULONG initialSize, ULONG nSlots = 2, BOOLEAN cacheAligned = FALSE,
                                             bool groups = true)
    {
        auto table = std::make_unique<ResizableHashTable>(nSlots, cacheAligned);
        RHT_KEY_TRAITS primary = TraitsFor(&m_Keys);
        RHT_KEY_TRAITS secondary = TraitsFor(&m_Groups);
        EXPECT_EQ(table->Initialize(&primary, initialSize, groups ? &secondary : nullptr, PagedPool), STATUS_SUCCESS);
        return table;
    }

    static ULONG64 Add(ResizableHashTable &table, ULONG64 key, ULONG64 addend, ULONG slot = 0,
                       const ULONG64 *group = nullptr, NTSTATUS expected = STATUS_SUCCESS)
    {
        ULONG64 value = ~0ull;
        EXPECT_EQ(table.InsertOrUpdate(&key, slot, addend, &value, group), expected) << "key " << key;
        return value;
    }
    static ULONG64 Get(ResizableHashTable &table, ULONG64 key, ULONG slot = 0) { return table.GetValue(&key, slot); }

    // Nodes of each kind now in the table.
    static std::pair<int, int> NodeKinds(ResizableHashTable &table)
    {
        int counted = 0;
        int groups = 0;
        if (table.m_Table != nullptr) {
            for (ULONG i = 0; i < table.m_Table->Count; ++i) {
                RHT_NODE *node = table.m_Table->Buckets[i];
                if (node != nullptr) {
                    (node->Kind == RHT_KIND_GROUP ? groups : counted)++;
                }
            }
        }
        return {counted, groups};
    }

    static std::set<ULONG64> Walk(ResizableHashTable &table, const ULONG64 *group)
    {
        std::set<ULONG64> keys;
        ResizableHashTableIterator it;
        for (ResizableHashTableIterator::Begin(&it, &table, group); !it.IsEnd(); it.Next()) {
            EXPECT_TRUE(keys.insert(*static_cast<const ULONG64 *>(it.GetKey())).second);
        }
        return keys;
    }

    KeyOwner m_Keys;
    KeyOwner m_Groups;
    qv::testing::PoolCounters m_Counters;
};

TEST_F(CountingTableTest, InitialSizes)
{
    struct Case {
        ULONG initial;
        ULONG buckets;
    };
    for (const Case &c : std::vector<Case>{{1, 4}, {4, 4}, {5, 8}, {16, 16}, {17, 32}}) {
        auto table = Make(c.initial);
        EXPECT_EQ(table->GetBucketCount(), c.buckets) << c.initial;
        EXPECT_EQ(table->m_Table->FreeSlots, static_cast<LONG>(c.buckets / 4 * 3));
    }
    auto lazy = Make(0);
    EXPECT_EQ(lazy->GetBucketCount(), 0u);
    EXPECT_EQ(Get(*lazy, 1), 0u);
    EXPECT_EQ(Add(*lazy, 1, 3), 3u);
    EXPECT_EQ(lazy->GetBucketCount(), 4u);
}

TEST_F(CountingTableTest, AddendsAccumulatePerSlot)
{
    auto table = Make(8);
    EXPECT_EQ(Add(*table, 42, 2), 2u);
    EXPECT_EQ(Add(*table, 42, 3), 5u);
    EXPECT_EQ(Get(*table, 42), 5u);
    EXPECT_EQ(Add(*table, 42, 7, 1), 7u);
    EXPECT_EQ(Get(*table, 42, 1), 7u);
    EXPECT_EQ(Get(*table, 43), 0u);
    EXPECT_EQ(m_Keys.Stored.load(), 1);
    ULONG64 other = 50;
    EXPECT_EQ(table->InsertOrUpdate(&other, 0, 1, nullptr, nullptr), STATUS_SUCCESS); // new value optional

    // A slot beyond the key's counters and a failing key store change nothing.
    ULONG64 key = 42;
    EXPECT_EQ(table->InsertOrUpdate(&key, 2, 1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Get(*table, 42, 2), 0u);
    Add(*table, kFailingKey, 1, 0, nullptr, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Get(*table, kFailingKey), 0u);
    EXPECT_EQ(NodeKinds(*table).first, 2);

    EXPECT_EQ(table->ClearValue(&key, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get(*table, 42), 0u);
    EXPECT_EQ(Get(*table, 42, 1), 7u);
    ULONG64 absent = 5;
    EXPECT_EQ(table->ClearValues(&absent), STATUS_NOT_FOUND);
}

TEST_F(CountingTableTest, SeventhKeyInEightBucketsDoubles)
{
    auto table = Make(8);
    for (ULONG64 k = 1; k <= 6; ++k) {
        Add(*table, k, k * 10);
    }
    EXPECT_EQ(table->GetBucketCount(), 8u);
    EXPECT_EQ(table->m_Table->FreeSlots, 0);
    ULONG64 before = table->m_LastGrowthTime.load();
    EXPECT_EQ(Add(*table, 7, 70), 70u);
    EXPECT_EQ(table->GetBucketCount(), 16u);
    EXPECT_GT(table->m_LastGrowthTime.load(), before);
    for (ULONG64 k = 1; k <= 7; ++k) {
        EXPECT_EQ(Get(*table, k), k * 10);
    }
    EXPECT_EQ(table->m_Table->FreeSlots, 12 - 7);
}

// Colliding keys probe on from their home bucket and wrap around.
TEST_F(CountingTableTest, ProbingWrapsAround)
{
    auto table = Make(8);
    for (ULONG64 k : {7, 15, 23}) { // all at home bucket 7
        Add(*table, k, k);
    }
    EXPECT_EQ(*static_cast<ULONG64 *>(table->m_Table->Buckets[7]->Key), 7u);
    EXPECT_EQ(*static_cast<ULONG64 *>(table->m_Table->Buckets[0]->Key), 15u);
    EXPECT_EQ(*static_cast<ULONG64 *>(table->m_Table->Buckets[1]->Key), 23u);
    for (ULONG64 k : {7, 15, 23}) {
        EXPECT_EQ(Get(*table, k), k);
    }
    EXPECT_EQ(Get(*table, 31), 0u);
}

TEST_F(CountingTableTest, CompactDropsClearedKeysAndEmptiedGroups)
{
    auto table = Make(16);
    const ULONG64 groupA = 100;  // its only member gets cleared
    const ULONG64 groupB = 200;  // keeps a live member
    const ULONG64 groupC = 300;  // never has a member
    Add(*table, 1, 5, 0, &groupA);
    Add(*table, 2, 5, 0, &groupB);
    Add(*table, 3, 5, 0, &groupB);
    Add(*table, 3, 5, 0, &groupB); // joins once
    Add(*table, 4, 5);
    // A group made but never joined: a key store that fails after the group exists.
    Add(*table, kFailingKey, 1, 0, &groupC, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NodeKinds(*table), std::make_pair(4, 3));
    EXPECT_EQ(Walk(*table, &groupB), (std::set<ULONG64>{2, 3}));
    EXPECT_EQ(Walk(*table, &groupC), std::set<ULONG64>{});

    ULONG64 key = 1;
    ASSERT_EQ(table->ClearValues(&key), STATUS_SUCCESS);
    ULONG64 key3 = 3;
    ASSERT_EQ(table->ClearValues(&key3), STATUS_SUCCESS);
    EXPECT_EQ(Get(*table, 1), 0u);
    // Cleared keys are no longer visited, even before the compaction.
    EXPECT_EQ(Walk(*table, nullptr), (std::set<ULONG64>{2, 4}));

    EXPECT_EQ(table->Compact(0), STATUS_SUCCESS);
    EXPECT_EQ(NodeKinds(*table), std::make_pair(2, 2)); // keys 2, 4; groups B, C
    EXPECT_EQ(table->GetBucketCount(), 16u);
    EXPECT_EQ(Get(*table, 1), 0u);
    EXPECT_EQ(Get(*table, 2), 5u);
    EXPECT_EQ(Walk(*table, &groupA), std::set<ULONG64>{});
    EXPECT_EQ(Walk(*table, &groupB), std::set<ULONG64>{2});
    EXPECT_EQ(Walk(*table, nullptr), (std::set<ULONG64>{2, 4}));
    EXPECT_EQ(Alive(QV_TAG_COUNTING_LIST_NODE), 1);
    EXPECT_EQ(m_Keys.Released.load(), 2);
    EXPECT_EQ(m_Groups.Released.load(), 1);

    // A key made again after being dropped counts from zero and can join again.
    EXPECT_EQ(Add(*table, 1, 4, 0, &groupA), 4u);
    EXPECT_EQ(Walk(*table, &groupA), std::set<ULONG64>{1});
}

TEST_F(CountingTableTest, CompactIntervalAndClock)
{
    auto table = Make(8);
    Add(*table, 1, 1);
    // Construction stamps the last compaction.
    EXPECT_EQ(table->Compact(1000), STATUS_TIMEOUT);
    table->m_LastCompactionTime.store(RhtQuerySystemTime() - 2 * 10000000ull);
    EXPECT_EQ(table->Compact(1000), STATUS_SUCCESS);
    EXPECT_EQ(table->Compact(1000), STATUS_TIMEOUT);
    // A clock behind the stamp skips too.
    table->m_LastCompactionTime.store(RhtQuerySystemTime() + 60 * 10000000ull);
    EXPECT_EQ(table->Compact(1), STATUS_TIMEOUT);
    EXPECT_EQ(table->Compact(0), STATUS_SUCCESS);
    EXPECT_EQ(Get(*table, 1), 1u);
}

// A compaction of a table over its load doubles it, as growth does.
TEST_F(CountingTableTest, CompactOverLoadDoubles)
{
    auto table = Make(8);
    table->SetMaxBucketCount(8); // growth fails; the keys stay in place
    for (ULONG64 k = 1; k <= 8; ++k) {
        Add(*table, k, k);
    }
    EXPECT_EQ(table->GetBucketCount(), 8u);
    EXPECT_LT(table->m_Table->FreeSlots, 0);
    table->SetMaxBucketCount(RHT_MAX_BUCKETS);
    EXPECT_EQ(table->Compact(0), STATUS_SUCCESS);
    EXPECT_EQ(table->GetBucketCount(), 16u);
    for (ULONG64 k = 1; k <= 8; ++k) {
        EXPECT_EQ(Get(*table, k), k);
    }
}

// A rebuild asked for fewer buckets than the live keys need grows the new
// table rather than leaving counts behind.
TEST_F(CountingTableTest, RebuildNeverDropsLiveCounts)
{
    auto table = Make(32);
    const ULONG64 group = 9;
    for (ULONG64 k = 1; k <= 20; ++k) {
        Add(*table, k, k, 0, k % 2 ? &group : nullptr);
    }
    table->AcquireExclusive();
    EXPECT_EQ(table->Rebuild(4), STATUS_SUCCESS);
    table->ReleaseExclusive();
    EXPECT_GE(table->GetBucketCount(), 32u);
    EXPECT_GE(table->m_Table->FreeSlots, 0);
    for (ULONG64 k = 1; k <= 20; ++k) {
        EXPECT_EQ(Get(*table, k), k);
    }
    EXPECT_EQ(Walk(*table, &group).size(), 10u);
}

// At its largest size a full table refuses a new key with a traced failure
// and keeps every count it has; a cleared key makes room again.
TEST_F(CountingTableTest, FullTableAtLargestSizeReportsFailure)
{
    qv::testing::TraceCapture capture;
    auto table = Make(8);
    table->SetMaxBucketCount(8);
    for (ULONG64 k = 1; k <= 8; ++k) {
        EXPECT_EQ(Add(*table, k, k), k); // the 7th and 8th are in place before growth fails
    }
    ULONG64 key = 9;
    ULONG64 value = 0;
    EXPECT_EQ(table->InsertOrUpdate(&key, 0, 9, &value, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(capture.Contains("Counting table could not grow beyond 8 buckets"));
    EXPECT_EQ(Get(*table, 9), 0u);
    for (ULONG64 k = 1; k <= 8; ++k) {
        EXPECT_EQ(Get(*table, k), k);
    }
    // Existing keys still count.
    EXPECT_EQ(Add(*table, 3, 1), 4u);

    ULONG64 cleared = 5;
    table->ClearValues(&cleared);
    EXPECT_EQ(Add(*table, 9, 9), 9u);
    EXPECT_EQ(Get(*table, 5), 0u);
    EXPECT_EQ(table->GetBucketCount(), 8u);
}

TEST_F(CountingTableTest, ResetFreesEverything)
{
    auto table = Make(8);
    const ULONG64 group = 1;
    for (ULONG64 k = 1; k <= 20; ++k) {
        Add(*table, k, 1, 0, &group);
    }
    table->Reset();
    EXPECT_GT(table->m_LastResetTime.load(), 0u);
    EXPECT_EQ(table->GetBucketCount(), 0u);
    EXPECT_EQ(Get(*table, 1), 0u);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_NODE), 0);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_LIST_NODE), 0);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_BUCKETS), 0);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_TABLE), 0);
    EXPECT_EQ(Alive(kKeyTag), 0);
    EXPECT_EQ(table->GetMemoryUsage(), 216u);
    EXPECT_EQ(Add(*table, 1, 2), 2u);
    EXPECT_EQ(table->GetBucketCount(), 4u);
}

TEST_F(CountingTableTest, MemoryUsageAndPoolTags)
{
    auto table = Make(16, 3);
    EXPECT_EQ(table->GetMemoryUsage(), 216u + 24 + 8 * 16);
    const ULONG64 group = 77;
    Add(*table, 1, 1, 0, &group);
    Add(*table, 2, 1, 0, &group);
    Add(*table, 3, 1);
    const SIZE_T nodeSize = 24 + 8 * 3;
    EXPECT_EQ(table->GetMemoryUsage(), 216u + 24 + 8 * 16 + 4 * (nodeSize + 8) + 2 * 16);

    EXPECT_EQ(QvGetPoolHeader(table->m_Table)->TagIndex, QV_TAG_COUNTING_TABLE);
    EXPECT_EQ(QvGetPoolHeader(table->m_Table->Buckets)->TagIndex, QV_TAG_COUNTING_BUCKETS);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_NODE), 4);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_LIST_NODE), 2);

    auto aligned = Make(16, 1, TRUE);
    Add(*aligned, 1, 1, 0, &group);
    EXPECT_EQ(QvGetPoolHeader(aligned->m_Table)->TagIndex, QV_TAG_COUNTING_TABLE);
    EXPECT_EQ(QvGetPoolHeader(aligned->m_Table->Buckets)->TagIndex, QV_TAG_CACHE_ALIGNED);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_NODE), 4);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_LIST_NODE), 2);
    aligned.reset();
    table.reset();
    EXPECT_EQ(Alive(QV_TAG_COUNTING_NODE), 0);
    EXPECT_EQ(Alive(QV_TAG_CACHE_ALIGNED), 0);
    EXPECT_EQ(Alive(QV_TAG_COUNTING_TABLE), 0);
}

TEST_F(CountingTableTest, IteratorValueAccessAndUnlock)
{
    auto table = Make(16);
    for (ULONG64 k = 1; k <= 5; ++k) {
        Add(*table, k, k);
        Add(*table, k, 100, 1);
    }
    ResizableHashTableIterator it;
    int visited = 0;
    for (ResizableHashTableIterator::Begin(&it, table.get(), nullptr); !it.IsEnd(); it.Next()) {
        ULONG64 k = *static_cast<const ULONG64 *>(it.GetKey());
        EXPECT_EQ(it.GetValue(0), k);
        EXPECT_EQ(it.AddValue(0, 1), k + 1);
        if (k == 2) {
            it.ClearValue(1);
        }
        if (k == 3) {
            it.ClearValues();
        }
        visited++;
    }
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(Get(*table, 1), 2u);
    EXPECT_EQ(Get(*table, 2, 1), 0u);
    EXPECT_EQ(Get(*table, 3), 0u);
    EXPECT_EQ(Walk(*table, nullptr), (std::set<ULONG64>{1, 2, 4, 5}));

    // Unlock ends the walk and lets a writer in.
    ResizableHashTableIterator::Begin(&it, table.get(), nullptr);
    EXPECT_FALSE(it.IsEnd());
    it.Unlock();
    EXPECT_TRUE(it.IsEnd());
    EXPECT_EQ(table->Compact(0), STATUS_SUCCESS);

    // A table without groups walks no group; an empty table walks nothing.
    auto plain = Make(8, 1, FALSE, false);
    const ULONG64 group = 1;
    ULONG64 key = 1;
    EXPECT_EQ(plain->InsertOrUpdate(&key, 0, 1, nullptr, &group), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Walk(*plain, &group).empty());
    auto empty = Make(0);
    EXPECT_TRUE(Walk(*empty, nullptr).empty());
}

TEST_F(CountingTableTest, AddsToARangeOfSlots)
{
    auto table = Make(8, 3);
    ULONG64 key = 7;
    ULONG64 values[3] = {~0ull, ~0ull, ~0ull};
    EXPECT_EQ(table->InsertOrUpdateRange(&key, 0, 2, 1, values, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 1u);
    EXPECT_EQ(values[2], ~0ull);
    EXPECT_EQ(table->InsertOrUpdateRange(&key, 1, 2, 5, values, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 6u);
    EXPECT_EQ(values[1], 5u);
    EXPECT_EQ(table->InsertOrUpdateRange(&key, 2, 1, 1, nullptr, nullptr), STATUS_SUCCESS); // values optional
    EXPECT_EQ(Get(*table, 7, 0), 1u);
    EXPECT_EQ(Get(*table, 7, 1), 6u);
    EXPECT_EQ(Get(*table, 7, 2), 6u);

    // Ranges that are empty or reach past the counters change nothing.
    struct Case {
        ULONG slot;
        ULONG count;
    };
    for (const Case &c : std::vector<Case>{{0, 0}, {0, 4}, {2, 2}, {3, 1}, {1, 0xFFFFFFFFu}}) {
        EXPECT_EQ(table->InsertOrUpdateRange(&key, c.slot, c.count, 1, values, nullptr), STATUS_INVALID_PARAMETER)
            << c.slot << "+" << c.count;
    }
    EXPECT_EQ(Get(*table, 7, 0) + Get(*table, 7, 1) + Get(*table, 7, 2), 13u);
    key = kFailingKey;
    EXPECT_EQ(table->InsertOrUpdateRange(&key, 0, 3, 1, values, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NodeKinds(*table).first, 1);
}

// A thread's shared holds nest on one table and may span two; a writer of the
// second table is not held up by the hold of the first, and a writer of the
// first waits for its end.
TEST_F(CountingTableTest, SharedHoldsNestAndSpanTables)
{
    auto first = Make(16);
    auto second = Make(16);
    Add(*first, 1, 1);
    ResizableHashTableIterator it;
    ResizableHashTableIterator::Begin(&it, first.get(), nullptr);
    ASSERT_FALSE(it.IsEnd());
    EXPECT_EQ(Add(*first, 1, 1), 2u);  // nested on the same table
    EXPECT_EQ(Add(*second, 2, 5), 5u); // the second table while the first is held
    std::atomic<bool> firstCompacted{false};
    std::atomic<bool> secondCompacted{false};
    std::thread firstWriter([&] {
        EXPECT_EQ(first->Compact(0), STATUS_SUCCESS);
        firstCompacted.store(true);
    });
    std::thread secondWriter([&] {
        EXPECT_EQ(second->Compact(0), STATUS_SUCCESS);
        secondCompacted.store(true);
    });
    secondWriter.join();
    EXPECT_TRUE(secondCompacted.load());
    EXPECT_FALSE(firstCompacted.load());
    EXPECT_EQ(Get(*first, 1), 2u);
    it.Unlock();
    firstWriter.join();
    EXPECT_TRUE(firstCompacted.load());
    EXPECT_EQ(Get(*first, 1), 2u);
    EXPECT_EQ(Get(*second, 2), 5u);
}

// More threads read at once than there are reader slots: those without one
// take the lock, and no addition is lost while a writer compacts.
TEST_F(CountingTableTest, ThreadsBeyondTheReaderSlotsCountExactly)
{
    constexpr int kThreads = 300;
    constexpr ULONG64 kKeys = 64;
    constexpr int kRounds = 20;
    m_Keys.Mix = true;
    auto table = Make(0, 1, FALSE, false);
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Every thread is alive (and keeps its slot) before any counts.
            started.fetch_add(1);
            while (started.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int r = 0; r < kRounds; ++r) {
                for (ULONG64 i = 0; i < kKeys; ++i) {
                    ULONG64 key = (i + static_cast<ULONG64>(t)) % kKeys;
                    ASSERT_EQ(table->InsertOrUpdate(&key, 0, 1, nullptr, nullptr), STATUS_SUCCESS);
                }
            }
        });
    }
    std::thread compactor([&] {
        while (!done.load()) {
            table->Compact(0);
            std::this_thread::yield();
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    done.store(true);
    compactor.join();
    for (ULONG64 k = 0; k < kKeys; ++k) {
        EXPECT_EQ(Get(*table, k), static_cast<ULONG64>(kThreads * kRounds)) << k;
    }
}

// Threads add to shared keys in groups while the table grows from nothing and
// another thread compacts and walks it; no addition is lost.
TEST_F(CountingTableTest, ConcurrentAddsWithGrowthAndCompaction)
{
    constexpr int kThreads = 6;
    constexpr ULONG64 kKeys = 400;
    constexpr int kRounds = 3;
    m_Keys.Mix = true;
    m_Groups.Mix = true;
    auto table = Make(0, 2);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                for (ULONG64 i = 0; i < kKeys; ++i) {
                    ULONG64 k = (i * 7 + t * 31) % kKeys;
                    ULONG64 group = k % 5;
                    ULONG64 key = k;
                    ASSERT_EQ(table->InsertOrUpdate(&key, 0, 1, nullptr, &group), STATUS_SUCCESS);
                    ASSERT_EQ(table->InsertOrUpdate(&key, 1, k, nullptr, nullptr), STATUS_SUCCESS);
                }
            }
        });
    }
    std::thread compactor([&] {
        while (!done.load()) {
            table->Compact(0);
            ULONG64 total = 0;
            ResizableHashTableIterator it;
            for (ResizableHashTableIterator::Begin(&it, table.get(), nullptr); !it.IsEnd(); it.Next()) {
                total += it.GetValue(0);
            }
            EXPECT_LE(total, kThreads * kRounds * kKeys);
            table->GetMemoryUsage();
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    done.store(true);
    compactor.join();

    ULONG64 total = 0;
    for (ULONG64 k = 0; k < kKeys; ++k) {
        EXPECT_EQ(Get(*table, k, 0), static_cast<ULONG64>(kThreads * kRounds)) << k;
        EXPECT_EQ(Get(*table, k, 1), k * kThreads * kRounds) << k;
        total += Get(*table, k, 0);
    }
    EXPECT_EQ(total, kThreads * kRounds * kKeys);
    EXPECT_GE(table->GetBucketCount(), 1024u);
    EXPECT_EQ(NodeKinds(*table), std::make_pair(static_cast<int>(kKeys), 5));
    // Each key joined its group exactly once.
    for (ULONG64 g = 0; g < 5; ++g) {
        std::set<ULONG64> members = Walk(*table, &g);
        EXPECT_EQ(members.size(), kKeys / 5);
        for (ULONG64 k : members) {
            EXPECT_EQ(k % 5, g);
        }
    }
    EXPECT_EQ(Alive(QV_TAG_COUNTING_LIST_NODE), static_cast<LONG64>(kKeys));
}

} // namespace
