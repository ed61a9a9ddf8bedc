#include "runtime/tables/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tables/checksums.h"
#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/pool_counters.h"

namespace {

// Entries keyed by a number that is also their hash, so tests choose buckets.
struct NumberEntry {
    HASH_ENTRY_LINKS Links;
    ULONG64 Key;
};

class NumberTraits final : public IHashTableTraits {
public:
    ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override
    {
        return reinterpret_cast<const NumberEntry *>(entry)->Key;
    }
    ULONG64 HashKey(const void *key) override { return *static_cast<const ULONG64 *>(key); }
};

class NumberLocator final : public HashTableLocator {
protected:
    ULONG CompareEntry(HASH_ENTRY_LINKS *entry, const void *key) override
    {
        ULONG64 k = *static_cast<const ULONG64 *>(key);
        ULONG64 e = reinterpret_cast<NumberEntry *>(entry)->Key;
        if (k == e) {
            return HASH_LOCATE_EQUAL;
        }
        return k > e ? HASH_LOCATE_CONTINUE : HASH_LOCATE_BEFORE;
    }
};

// The caller protocol around one insertion; false when the key was present.
bool InsertNumber(HashTable &table, NumberEntry *entry)
{
    table.AcquireShared();
    ULONG index = 0;
    EXPECT_EQ(table.GetBucketIndex(&entry->Key, &index), STATUS_SUCCESS);
    table.LockBucketExclusive(index);
    NumberLocator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    bool added = table.FindInBucket(index, &entry->Key, &locator, &found) == STATUS_NOT_FOUND;
    if (added) {
        EXPECT_EQ(table.InsertInBucket(index, &locator, &entry->Links), STATUS_SUCCESS);
    }
    table.UnlockBucket(index);
    table.ReleaseShared();
    return added;
}

NumberEntry *FindNumber(HashTable &table, ULONG64 key)
{
    table.AcquireShared();
    ULONG index = 0;
    table.GetBucketIndex(&key, &index);
    table.LockBucketShared(index);
    NumberLocator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    NTSTATUS status = table.FindInBucket(index, &key, &locator, &found);
    table.UnlockBucket(index);
    table.ReleaseShared();
    EXPECT_EQ(found == nullptr, status == STATUS_NOT_FOUND);
    return reinterpret_cast<NumberEntry *>(found);
}

bool RemoveNumber(HashTable &table, ULONG64 key)
{
    table.AcquireShared();
    ULONG index = 0;
    table.GetBucketIndex(&key, &index);
    table.LockBucketExclusive(index);
    NumberLocator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    bool present = NT_SUCCESS(table.FindInBucket(index, &key, &locator, &found));
    if (present) {
        table.RemoveFromBucket(index, found);
    }
    table.UnlockBucket(index);
    table.ReleaseShared();
    return present;
}

std::vector<ULONG64> BucketKeys(HashTable &table, ULONG index)
{
    std::vector<ULONG64> keys;
    HASH_ENTRY_LINKS *head = table.GetBucketHead(index);
    for (HASH_ENTRY_LINKS *e = head->Flink; e != head; e = e->Flink) {
        keys.push_back(reinterpret_cast<NumberEntry *>(e)->Key);
    }
    return keys;
}

TEST(HashTableTest, InitializeLayoutAndRefusals)
{
    NumberTraits traits;
    struct Case {
        BOOLEAN cacheAligned;
        BOOLEAN spinLock;
        ULONG stride;
    };
    for (const Case &c : std::vector<Case>{{FALSE, FALSE, 88}, {TRUE, FALSE, 128}, {FALSE, TRUE, 88}, {TRUE, TRUE, 128}}) {
        HashTable table;
        ASSERT_EQ(table.Initialize(&traits, 7, c.cacheAligned, c.spinLock), STATUS_SUCCESS);
        EXPECT_EQ(table.m_Stride, c.stride);
        EXPECT_EQ(table.GetBucketCount(), 7u);
        for (ULONG i = 0; i < 7; ++i) {
            EXPECT_EQ(table.GetBucketEntryCount(i), 0u);
            EXPECT_EQ(table.GetBucketHead(i)->Flink, table.GetBucketHead(i));
        }
        // Buckets are spaced by the stride.
        EXPECT_EQ(reinterpret_cast<char *>(table.GetBucketHead(1)) - reinterpret_cast<char *>(table.GetBucketHead(0)),
                  static_cast<ptrdiff_t>(c.stride));
        ULONG index = 99;
        EXPECT_EQ(table.HashToBucket(23, &index), STATUS_SUCCESS);
        EXPECT_EQ(index, 2u);
    }
    HashTable empty;
    EXPECT_EQ(empty.Initialize(&traits, 0, FALSE, FALSE), STATUS_INVALID_PARAMETER);
}

TEST(HashTableTest, BucketStaysOrderedAndRemovesUnlink)
{
    NumberTraits traits;
    HashTable table;
    ASSERT_EQ(table.Initialize(&traits, 4, FALSE, FALSE), STATUS_SUCCESS);
    std::vector<NumberEntry> entries(8);
    const ULONG64 keys[] = {20, 4, 28, 12, 0, 24, 8, 16}; // all in bucket 0
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].Key = keys[i];
        ASSERT_TRUE(InsertNumber(table, &entries[i]));
    }
    EXPECT_EQ(BucketKeys(table, 0), (std::vector<ULONG64>{0, 4, 8, 12, 16, 20, 24, 28}));
    EXPECT_EQ(table.GetBucketEntryCount(0), 8u);

    NumberEntry duplicate{{}, 12};
    EXPECT_FALSE(InsertNumber(table, &duplicate));
    EXPECT_EQ(FindNumber(table, 12), &entries[3]);
    EXPECT_EQ(FindNumber(table, 13), nullptr);
    EXPECT_EQ(FindNumber(table, 32), nullptr);

    EXPECT_TRUE(RemoveNumber(table, 0));
    EXPECT_TRUE(RemoveNumber(table, 16));
    EXPECT_TRUE(RemoveNumber(table, 28));
    EXPECT_FALSE(RemoveNumber(table, 16));
    EXPECT_EQ(BucketKeys(table, 0), (std::vector<ULONG64>{4, 8, 12, 20, 24}));
    EXPECT_EQ(table.GetBucketEntryCount(0), 5u);
}

// Buckets, threshold and the keys inserted (hash = key), then the expected
// flag after the insertions and the bucket count after ReleaseShared.
struct GrowthCase {
    ULONG buckets;
    LONG threshold;
    std::vector<ULONG64> keys;
    bool flagged;
    ULONG bucketsAfter;
};

void PrintTo(const GrowthCase &c, std::ostream *os)
{
    *os << c.buckets << " buckets, threshold " << c.threshold << ", " << c.keys.size() << " keys";
}

std::string GrowthCaseName(const ::testing::TestParamInfo<GrowthCase> &param)
{
    return "Buckets" + std::to_string(param.param.buckets) + "_Threshold" + std::to_string(param.param.threshold) +
           "_Keys" + std::to_string(param.param.keys.size());
}

class HashTableGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(HashTableGrowthTest, Threshold)
{
    const GrowthCase &c = GetParam();
    NumberTraits traits;
    HashTable table;
    ASSERT_EQ(table.Initialize(&traits, c.buckets, FALSE, FALSE), STATUS_SUCCESS);
    table.SetGrowThreshold(c.threshold);
    std::vector<NumberEntry> entries(c.keys.size());

    // Insert under one shared hold so the flag can be seen before the release.
    table.AcquireShared();
    for (size_t i = 0; i < c.keys.size(); ++i) {
        entries[i].Key = c.keys[i];
        ULONG index = 0;
        table.GetBucketIndex(&entries[i].Key, &index);
        table.LockBucketExclusive(index);
        NumberLocator locator;
        HASH_ENTRY_LINKS *found = nullptr;
        ASSERT_EQ(table.FindInBucket(index, &entries[i].Key, &locator, &found), STATUS_NOT_FOUND);
        table.InsertInBucket(index, &locator, &entries[i].Links);
        table.UnlockBucket(index);
    }
    EXPECT_EQ(table.IsGrowPending(), c.flagged);
    table.ReleaseShared();
    EXPECT_FALSE(table.IsGrowPending());
    EXPECT_EQ(table.GetBucketCount(), c.bucketsAfter);

    // Every entry sits in the bucket of its hash, counts agree, order holds.
    ULONG total = 0;
    for (ULONG i = 0; i < table.GetBucketCount(); ++i) {
        std::vector<ULONG64> keys = BucketKeys(table, i);
        EXPECT_EQ(keys.size(), table.GetBucketEntryCount(i));
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        for (ULONG64 k : keys) {
            EXPECT_EQ(k % table.GetBucketCount(), i);
        }
        total += table.GetBucketEntryCount(i);
    }
    EXPECT_EQ(total, c.keys.size());
    for (const NumberEntry &e : entries) {
        EXPECT_EQ(FindNumber(table, e.Key), &e);
    }
}

std::vector<ULONG64> Multiples(ULONG64 step, size_t n, ULONG64 offset = 0)
{
    std::vector<ULONG64> keys;
    for (size_t i = 0; i < n; ++i) {
        keys.push_back(offset + i * step);
    }
    return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashTableGrowthTest,
    ::testing::Values(
        // Threshold 0 never grows, however full.
        GrowthCase{80, 0, Multiples(1, 800), false, 80}, GrowthCase{80, 0, Multiples(80, 50), false, 80},
        // 4 buckets, threshold 2: a third entry in one bucket; 4 x 3 >= 4 x 2.
        GrowthCase{4, 2, {0, 4, 8}, true, 8}, GrowthCase{4, 2, {0, 4}, false, 4},
        // 16 buckets, threshold 2: flagged, but 4 x 3 < 16 x 2.
        GrowthCase{16, 2, {0, 16, 32}, true, 16},
        // 16 buckets, threshold 2, 8 entries: 4 x 8 >= 32.
        GrowthCase{16, 2, {0, 16, 32, 1, 2, 3, 4, 5}, true, 32},
        // The largest table that still grows, and the smallest that never does.
        GrowthCase{8192, 1, Multiples(8192, 2), true, 8192}, GrowthCase{16384, 1, Multiples(16384, 20), false, 16384}),
    GrowthCaseName);

// A table of 8192 buckets still grows once it is loaded; the doubled one
// never asks again.
TEST(HashTableTest, LargestGrowingTableDoubles)
{
    NumberTraits traits;
    HashTable table;
    ASSERT_EQ(table.Initialize(&traits, 8192, FALSE, FALSE), STATUS_SUCCESS);
    table.SetGrowThreshold(1);
    std::vector<NumberEntry> entries(8200);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].Key = i;
        ASSERT_TRUE(InsertNumber(table, &entries[i]));
    }
    EXPECT_EQ(table.GetBucketCount(), 16384u);
    for (const NumberEntry &e : entries) {
        ASSERT_EQ(FindNumber(table, e.Key), &e);
    }
}

// Several threads insert, find and remove their own keys while others do the
// same and the table grows from 4 buckets; every lock kind and layout.
struct StressCase {
    BOOLEAN cacheAligned;
    BOOLEAN spinLock;
};

std::string StressCaseName(const StressCase &c)
{
    return std::string(c.cacheAligned ? "CacheAligned" : "Packed") + (c.spinLock ? "SpinLock" : "RwLock");
}

void PrintTo(const StressCase &c, std::ostream *os) { *os << StressCaseName(c); }

class HashTableStressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(HashTableStressTest, ConcurrentInsertFindRemoveWithGrowth)
{
    constexpr int kThreads = 6;
    constexpr int kPerThread = 600;
    NumberTraits traits;
    HashTable table;
    ASSERT_EQ(table.Initialize(&traits, 4, GetParam().cacheAligned, GetParam().spinLock), STATUS_SUCCESS);
    table.SetGrowThreshold(2);
    std::vector<std::vector<NumberEntry>> entries(kThreads, std::vector<NumberEntry>(kPerThread));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            for (int i = 0; i < kPerThread; ++i) {
                NumberEntry &e = entries[t][i];
                e.Key = random() * kThreads + t; // disjoint key sets
                if (!InsertNumber(table, &e)) {
                    e.Key = ~0ull; // a repeated random number: no entry
                    continue;
                }
                if (FindNumber(table, e.Key) != &e) {
                    failures++;
                }
                // Remove every third one again.
                if (i % 3 == 0 && !RemoveNumber(table, e.Key)) {
                    failures++;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(table.GetBucketCount(), 4u);
    size_t expected = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const NumberEntry &e = entries[t][i];
            if (e.Key == ~0ull) {
                continue;
            }
            if (i % 3 == 0) {
                EXPECT_EQ(FindNumber(table, e.Key), nullptr);
            } else {
                EXPECT_EQ(FindNumber(table, e.Key), &e);
                expected++;
            }
        }
    }
    size_t total = 0;
    for (ULONG i = 0; i < table.GetBucketCount(); ++i) {
        total += table.GetBucketEntryCount(i);
    }
    EXPECT_EQ(total, expected);
}

INSTANTIATE_TEST_SUITE_P(Locks, HashTableStressTest,
                         ::testing::Values(StressCase{FALSE, FALSE}, StressCase{TRUE, FALSE}, StressCase{FALSE, TRUE},
                                           StressCase{TRUE, TRUE}),
                         [](const ::testing::TestParamInfo<StressCase> &param) { return StressCaseName(param.param); });

// ---- UnicodeHashSet -------------------------------------------------------

class UnicodeHashSetTest : public ::testing::Test {
protected:
    LONG64 Alive(ULONG tag) const { return m_Counters.Objects(tag); }

    qv::testing::PoolCounters m_Counters;
};

UNICODE_STRING View(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

TEST_F(UnicodeHashSetTest, InsertTwiceGivesAlreadyMemberAndDestroyFreesEntries)
{
    UnicodeHashSet set;
    ASSERT_EQ(UnicodeHashSet::Create(&set, 32, FALSE, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_TABLE), 1);
    EXPECT_EQ(QvGetPoolHeader(set.m_Table)->TagIndex, QV_TAG_UNICODE_HASH_TABLE);
    UNICODE_STRING a = RTL_CONSTANT_STRING(u"/usr/bin/bash");
    UNICODE_STRING b = RTL_CONSTANT_STRING(u"/usr/bin/dash");
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &a), STATUS_SUCCESS);
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &a), STATUS_ALREADY_COMPLETE);
    EXPECT_EQ(STATUS_ALREADY_COMPLETE, 255);
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &b), STATUS_SUCCESS);
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &empty), STATUS_SUCCESS);
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &empty), STATUS_ALREADY_COMPLETE);
    EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_ENTRY), 3);
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_UNICODE_HASH_ENTRY), 3 * 24);
    EXPECT_TRUE(UnicodeHashSet::Contains(&set, &b));
    UnicodeHashSet::Destroy(&set);
    EXPECT_EQ(set.m_Table, nullptr);
    EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_ENTRY), 0);
    EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_TABLE), 0);
    UnicodeHashSet::Destroy(&set); // a destroyed set is left alone
}

// Strings equal without regard to ASCII case are one member, whatever bucket
// their exact bytes would hash to; other characters compare exactly.
TEST_F(UnicodeHashSetTest, CaseVariantsAreOneMember)
{
    UnicodeHashSet set;
    ASSERT_EQ(UnicodeHashSet::Create(&set, 32, FALSE, FALSE), STATUS_SUCCESS);
    std::vector<std::u16string> texts;
    std::u16string longText(700, u'x');
    longText[650] = u'Q';
    for (const std::u16string &base : {std::u16string(u"ABC"), std::u16string(u"Program Files"),
                                       std::u16string(u"/etc/SSH/sshd_config"), longText}) {
        std::u16string lower = base;
        std::u16string upper = base;
        for (auto &c : lower) {
            c = RtlDowncaseUnicodeChar(c);
        }
        for (auto &c : upper) {
            c = RtlUpcaseUnicodeChar(c);
        }
        texts.push_back(base);
        texts.push_back(lower);
        texts.push_back(upper);
    }
    for (size_t i = 0; i < texts.size(); i += 3) {
        UNICODE_STRING s0 = View(texts[i]);
        UNICODE_STRING s1 = View(texts[i + 1]);
        UNICODE_STRING s2 = View(texts[i + 2]);
        EXPECT_EQ(UnicodeHashSetHash(&s0), UnicodeHashSetHash(&s1));
        EXPECT_EQ(UnicodeHashSetHash(&s0), UnicodeHashSetHash(&s2));
        EXPECT_EQ(UnicodeHashSet::Insert(&set, &s0), STATUS_SUCCESS);
        EXPECT_EQ(UnicodeHashSet::Insert(&set, &s1), STATUS_ALREADY_COMPLETE) << i;
        EXPECT_EQ(UnicodeHashSet::Insert(&set, &s2), STATUS_ALREADY_COMPLETE) << i;
        EXPECT_TRUE(UnicodeHashSet::Contains(&set, &s1));
    }
    // A difference far into a long string still counts.
    std::u16string longOther = longText;
    longOther[660] = u'R';
    UNICODE_STRING other = View(longOther);
    UNICODE_STRING original = View(longText);
    EXPECT_NE(UnicodeHashSetHash(&other), UnicodeHashSetHash(&original));
    EXPECT_FALSE(UnicodeHashSet::Contains(&set, &other));

    // Non-ASCII letters are not folded.
    UNICODE_STRING accentUpper = RTL_CONSTANT_STRING(u"\u00C9t\u00E9");
    UNICODE_STRING accentLower = RTL_CONSTANT_STRING(u"\u00E9t\u00E9");
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &accentUpper), STATUS_SUCCESS);
    EXPECT_EQ(UnicodeHashSet::Insert(&set, &accentLower), STATUS_SUCCESS);
    UnicodeHashSet::Destroy(&set);
}

TEST(UnicodeHashSetHashTest, ShortStringIsMurmurOfFoldedText)
{
    UNICODE_STRING mixed = RTL_CONSTANT_STRING(u"Sarnel");
    const WCHAR folded[] = u"SARNEL";
    ULONG64 expected[2];
    MurmurHash3_x64_128(folded, 12, 0x12345678, expected);
    EXPECT_EQ(UnicodeHashSetHash(&mixed), expected[0]);
    // An odd byte count compares by whole characters, and hashes alike.
    UNICODE_STRING odd = mixed;
    odd.Length = 13;
    EXPECT_EQ(UnicodeHashSetHash(&odd), expected[0]);
}

TEST_F(UnicodeHashSetTest, CreateFailureIsTracedAndFreesTheTable)
{
    qv::testing::TraceCapture capture;
    UnicodeHashSet set;
    EXPECT_EQ(UnicodeHashSet::Create(&set, 0, FALSE, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set.m_Table, nullptr);
    EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_TABLE), 0);
    EXPECT_TRUE(capture.Contains("UnicodeHashSet hash table initialization failed; "));
}

TEST_F(UnicodeHashSetTest, ConcurrentInsertsAddEachStringOnce)
{
    constexpr int kThreads = 6;
    constexpr int kStrings = 300;
    std::vector<std::u16string> texts;
    for (int i = 0; i < kStrings; ++i) {
        std::string narrow = "/opt/Velmonquist/file" + std::to_string(i);
        texts.emplace_back(narrow.begin(), narrow.end());
    }
    for (BOOLEAN spin : {FALSE, TRUE}) {
        UnicodeHashSet set;
        ASSERT_EQ(UnicodeHashSet::Create(&set, 32, TRUE, spin), STATUS_SUCCESS);
        std::vector<UNICODE_STRING> views;
        for (const auto &t : texts) {
            views.push_back(View(t));
        }
        std::atomic<int> added{0};
        std::atomic<int> already{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kStrings; ++i) {
                    int k = (i * 7 + t * 13) % kStrings;
                    NTSTATUS status = UnicodeHashSet::Insert(&set, &views[k]);
                    (status == STATUS_SUCCESS ? added : already)++;
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_EQ(added.load(), kStrings);
        EXPECT_EQ(already.load(), kStrings * (kThreads - 1));
        EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_ENTRY), kStrings);
        UnicodeHashSet::Destroy(&set);
        EXPECT_EQ(Alive(QV_TAG_UNICODE_HASH_ENTRY), 0);
    }
}

} // namespace
