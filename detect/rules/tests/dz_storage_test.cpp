// The composition storage on its own: rally keys and their trie, insert
// modes, the entry limit, delete and pruning, the expiry sweep (by hand and
// on a work queue driven by a fake clock), Clean, the deferred-work queue,
// compose over a scripted composer and the fixed ones, and retries.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_elements.h"
#include "detect/rules/darozazozu_storage.h"
#include "detect/rules/tests/dz_operand_fixture.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/text/strings.h"

namespace {

std::atomic<ULONG64> g_Now{1000};
void TestClock(void *, ULONG64 *time) { *time = g_Now.load(); }

// A composer answering the action and queuing the stored collection.
USHORT g_Action = DzActionQueue;
NTSTATUS Scripted(const DzComposerInput *input, ULONG64 *expiry, USHORT *behavior, IContextCollection **stored,
                  IContextCollection **queued, USHORT *action)
{
    *expiry = input->m_Expiry + 1;
    *behavior = input->m_ExpiryBehavior;
    if (input->m_Stored != nullptr) {
        input->m_Stored->AddRef();
        input->m_Stored->AddRef();
    }
    *stored = input->m_Stored;
    *queued = input->m_Stored;
    *action = g_Action;
    return STATUS_SUCCESS;
}

class StorageTest : public dztest::OperandTest {
protected:
    void SetUp() override
    {
        OperandTest::SetUp();
        g_Now = 1000;
        ASSERT_EQ(DarozazozuStorage::Create(&m_Storage), STATUS_SUCCESS);
        ASSERT_EQ(m_Storage->InitializeOnQueue(nullptr, 200, 0, TestClock, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (DzRallyKey *k : m_Keys) {
            DzRallyKey::Release(k);
        }
        for (ReferencedSizedBuffer *b : m_Ids) {
            ReferencedSizedBuffer::Release(b);
        }
        if (m_Storage != nullptr) {
            EXPECT_EQ(m_Storage->GetRefCount(), 1);
            m_Storage->Release();
        }
        EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_STORAGE), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_RALLY_KEY), 0);
        OperandTest::TearDown();
    }

    // A key of u32 columns, or of the given elements.
    DzRallyKey *Key(std::vector<ULONG> columns)
    {
        std::vector<CC_ELEMENT> elements;
        for (ULONG c : columns) {
            elements.push_back(CcMakeElement(CcElementUInt32, c));
        }
        return KeyOf(elements);
    }
    DzRallyKey *KeyOf(const std::vector<CC_ELEMENT> &columns)
    {
        DzRallyKey *key = nullptr;
        EXPECT_EQ(DzRallyKey::Create(&key), STATUS_SUCCESS);
        for (const CC_ELEMENT &c : columns) {
            EXPECT_EQ(DzRallyKey::Append(key, &c), STATUS_SUCCESS);
        }
        m_Keys.push_back(key);
        return key;
    }
    ReferencedSizedBuffer *Id(const std::string &text)
    {
        const SIZED_BUFFER b{static_cast<ULONG>(text.size()),
                             reinterpret_cast<PUCHAR>(const_cast<char *>(text.data()))};
        ReferencedSizedBuffer *id = nullptr;
        EXPECT_EQ(ReferencedSizedBuffer::CreateVariant(&b, 1, QV_TAG_DZ_RALLY_KEY, &id), STATUS_SUCCESS);
        m_Ids.push_back(id);
        return id;
    }
    NTSTATUS Put(DzRallyKey *key, const std::string &id, ULONG64 expiry, USHORT mode = 2,
                 IContextCollection *collection = nullptr, USHORT expiryBehavior = 0xFFFF)
    {
        return m_Storage->Insert(key, Id(id), expiry, expiryBehavior, collection, 0, mode, 7);
    }
    size_t Entries(DzRallyKey *key, const std::string &id)
    {
        std::vector<DzCompositionData> entries;
        if (m_Storage->GetData(key, Id(id), &entries) != STATUS_SUCCESS) {
            return 0;
        }
        const size_t n = entries.size();
        DarozazozuStorage::ReleaseEntries(&entries);
        return n;
    }
    DzComposeRequest Request(DzRallyKey *key, const std::string &id, DzComposerFunction composer, USHORT mode = 1,
                             ULONG maximum = 0, LONG64 retryWindow = 0)
    {
        return DzComposeRequest{key,         0,       Id(id), 3,    composer, nullptr, g_Now,
                                retryWindow, maximum, mode,   m_In, 56,       nullptr};
    }
    // Pops everything queued for owner 7: (type, index) pairs.
    std::vector<std::pair<ULONG, ULONG>> Drain()
    {
        std::vector<std::pair<ULONG, ULONG>> out;
        DzWorkItem item{};
        while (m_Storage->PopDeferredWork(7, &item) == STATUS_SUCCESS) {
            out.emplace_back(item.m_Type, item.m_Index);
        }
        if (item.m_Collection != nullptr) {
            item.m_Collection->Release();
        }
        if (item.m_Interface != nullptr) {
            item.m_Interface->Release();
        }
        return out;
    }

    DarozazozuStorage *m_Storage = nullptr;
    IContextCollection *m_In = nullptr;
    std::vector<ITagCollection *> m_TagCollections;
    std::vector<DzRallyKey *> m_Keys;
    std::vector<ReferencedSizedBuffer *> m_Ids;
};

using Work = std::vector<std::pair<ULONG, ULONG>>;

TEST_F(StorageTest, RallyKeysAreCheckedAndColumnsKeepTheirKind)
{
    EXPECT_EQ(Put(KeyOf({}), "a", 5000), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("No key specified"));
    std::vector<ULONG> fifty(50, 1);
    EXPECT_EQ(Put(Key(fifty), "a", 5000), STATUS_SUCCESS);
    fifty.push_back(1);
    EXPECT_EQ(Put(Key(fifty), "a", 5000), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Too many keys specified"));
    // 49 columns and 2 wildcards are too many for delete and compose too.
    DzRallyKey *k49 = Key(std::vector<ULONG>(49, 1));
    EXPECT_EQ(m_Storage->Delete(k49, 2, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 1u);

    // u16 5, u32 5 and i32 5 are three different keys.
    for (const UCHAR kind : {CcElementUInt16, CcElementUInt32, CcElementInt32}) {
        EXPECT_EQ(Put(KeyOf({CcMakeElement(kind, 5)}), "k", 5000), STATUS_SUCCESS);
    }
    for (const UCHAR kind : {CcElementUInt16, CcElementUInt32, CcElementInt32}) {
        EXPECT_EQ(Entries(KeyOf({CcMakeElement(kind, 5)}), "k"), 1u) << int{kind};
    }
    EXPECT_EQ(Entries(KeyOf({CcMakeElement(CcElementInt8, 5)}), "k"), 0u);
    // Strings and buffers compare by content, not by object.
    const UNICODE_STRING text{4, 4, const_cast<char16_t *>(u"ab")};
    ReferencedUnicodeString *s1 = nullptr;
    ReferencedUnicodeString *s2 = nullptr;
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&text, 1, QV_TAG_STRING, &s1), STATUS_SUCCESS);
    ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&text, 1, QV_TAG_STRING, &s2), STATUS_SUCCESS);
    EXPECT_EQ(Put(KeyOf({CcMakePointerElement(CcElementUnicodeString, s1)}), "k", 5000), STATUS_SUCCESS);
    EXPECT_EQ(Entries(KeyOf({CcMakePointerElement(CcElementUnicodeString, s2)}), "k"), 1u);
    ReferencedUnicodeString::Release(s1);
    ReferencedUnicodeString::Release(s2);
}

// A column without equality is refused before anything is made for it.
TEST_F(StorageTest, CollectionColumnsAreRefusedBeforeAnyNode)
{
    IContextCollection *inner = Inner({1});
    for (const UCHAR kind : {CcElementCollection, CcElementInterface}) {
        m_Trace.Clear();
        const CC_ELEMENT bad = CcMakeElement(kind, reinterpret_cast<ULONG64>(inner));
        EXPECT_EQ(Put(KeyOf({CcMakeElement(CcElementUInt32, 1), bad}), "a", 5000), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(m_Trace.Contains("cannot be compared"));
        EXPECT_EQ(m_Storage->TrieNodeCount(), 0u);
        EXPECT_EQ(m_Storage->StoredEntryCount(), 0u);
    }
    EXPECT_EQ(m_Storage->LeafCount(), 0u);
}

TEST_F(StorageTest, InsertModes)
{
    IContextCollection *a = Inner({1});
    DzRallyKey *key = Key({1});
    struct Row {
        const char *Name;
        int Before;
        USHORT Mode;
        NTSTATUS Status;
        size_t After;
    };
    const Row rows[] = {
        {"replace three", 3, 0, STATUS_SUCCESS, 1}, {"replace none", 0, 0, STATUS_SUCCESS, 1},
        {"keep existing", 2, 1, STATUS_SUCCESS, 2}, {"keep into empty", 0, 1, STATUS_SUCCESS, 1},
        {"append", 2, 2, STATUS_SUCCESS, 3},        {"invalid mode", 1, 3, STATUS_BAD_CONFIGURATION, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
        for (int i = 0; i < r.Before; ++i) {
            ASSERT_EQ(Put(key, "id", 5000 + i, 2, a), STATUS_SUCCESS);
        }
        EXPECT_EQ(Put(key, "id", 9000, r.Mode, a), r.Status);
        EXPECT_EQ(Entries(key, "id"), r.After);
        EXPECT_EQ(m_Storage->StoredEntryCount(), r.After);
    }
    // Replace leaves the new entry alone at the front.
    std::vector<DzCompositionData> entries;
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    ASSERT_EQ(Put(key, "id", 1, 2, a), STATUS_SUCCESS);
    ASSERT_EQ(Put(key, "id", 2, 0, a), STATUS_SUCCESS);
    ASSERT_EQ(m_Storage->GetData(key, Id("id"), &entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_Expiry, 2u);
    EXPECT_EQ(entries[0].m_Collection, a);
    DarozazozuStorage::ReleaseEntries(&entries);
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
}

TEST_F(StorageTest, EntryLimitDropsTheRallyPointAndTriggersNothing)
{
    DzRallyKey *key = Key({1});
    // A retry for "r" waits for the next insert.
    const DzComposeRequest retry = Request(key, "r", ComposeStoredCollection, 1, 0, 100);
    bool composed = false;
    std::vector<IContextCollection *> results;
    ASSERT_EQ(m_Storage->Compose(&retry, &composed, &results), STATUS_NOT_FOUND);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Put(Key({ULONG(i + 10)}), "x", 5000), STATUS_SUCCESS);
    }
    m_Trace.Clear();
    EXPECT_EQ(Put(key, "r", 5000), STATUS_SUCCESS);
    EXPECT_TRUE(m_Trace.Contains("Darozazozu storage has reached entry limit: 200"));
    EXPECT_EQ(m_Storage->StoredEntryCount(), 200u);
    EXPECT_FALSE(m_Storage->Contains(key, Id("r")));
    EXPECT_EQ(m_Storage->DeferredWorkCount(), 0u);
    EXPECT_EQ(m_Storage->RetryCount(Id("r")), 1u);

    // Room made by each way the count falls lets the next insert in, and
    // filling it again closes the storage again.
    auto fill = [&](ULONG base) {
        for (ULONG i = 0; m_Storage->StoredEntryCount() < 200; ++i) {
            ASSERT_EQ(Put(Key({base + i}), "y", 5000), STATUS_SUCCESS);
        }
    };
    auto refused = [&] {
        m_Trace.Clear();
        const ULONG64 before = m_Storage->StoredEntryCount();
        EXPECT_EQ(Put(Key({999999}), "z", 5000), STATUS_SUCCESS);
        return m_Trace.Contains("reached entry limit") && m_Storage->StoredEntryCount() == before;
    };
    ReferencedSizedBuffer *x[] = {Id("x")};
    ASSERT_EQ(m_Storage->Delete(Key({10}), 0, x, 1), STATUS_SUCCESS);
    EXPECT_FALSE(refused()); // deleted: one free entry, taken by this insert
    EXPECT_TRUE(refused());
    ASSERT_EQ(m_Storage->Delete(Key({11}), 0, x, 1), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({11}), "w", 5000, 2, Inner({1})), STATUS_SUCCESS);
    EXPECT_TRUE(refused());
    const DzComposeRequest take = Request(Key({11}), "w", ComposeStoredCollection, 0);
    ASSERT_EQ(m_Storage->Compose(&take, &composed, &results), STATUS_SUCCESS);
    for (IContextCollection *c : results) {
        c->Release();
    }
    results.clear();
    EXPECT_EQ(m_Storage->StoredEntryCount(), 199u);
    fill(20000);
    EXPECT_TRUE(refused());
    g_Now = 6000; // everything expires
    ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
    EXPECT_FALSE(refused());
    fill(30000);
    EXPECT_TRUE(refused());
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    EXPECT_FALSE(refused());
    ASSERT_EQ(m_Storage->InitializeStorage(), STATUS_SUCCESS);
    fill(40000);
    EXPECT_TRUE(refused());
}

TEST_F(StorageTest, DeletePrunesUpToTheFirstNodeThatStillHoldsSomething)
{
    // [1, 2, 3] and [1, 2] share two nodes; [1, 2] holds data itself.
    ASSERT_EQ(Put(Key({1, 2, 3}), "a", 5000), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({1, 2}), "b", 5000), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({1, 2, 3}), "c", 5000), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 3u);
    EXPECT_EQ(m_Storage->LeafCount(), 2u);
    m_Trace.Clear();
    EXPECT_EQ(m_Storage->Delete(Key({9}), 0, nullptr, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Trace.Text(), "");
    // The last id asked for was absent: not found, nothing pruned.
    ReferencedSizedBuffer *ids[] = {Id("a"), Id("zz")};
    EXPECT_EQ(m_Storage->Delete(Key({1, 2, 3}), 0, ids, 2), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 3u);
    ReferencedSizedBuffer *last[] = {Id("c")};
    EXPECT_EQ(m_Storage->Delete(Key({1, 2, 3}), 0, last, 1), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 2u);
    EXPECT_EQ(m_Storage->LeafCount(), 1u);
    ReferencedSizedBuffer *b[] = {Id("b")};
    EXPECT_EQ(m_Storage->Delete(Key({1, 2}), 0, b, 1), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 0u);
    EXPECT_EQ(m_Storage->LeafCount(), 0u);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 0u);
    std::vector<ReferencedSizedBuffer *> many(51, Id("a"));
    EXPECT_EQ(m_Storage->Delete(Key({1}), 0, many.data(), 51), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Too many CompIds specified"));
}

// Many siblings under one node, removed in a scrambled order by delete and
// by compose, then filed again on the reused nodes: every key left is still
// found, every removed one is gone, and nothing stale comes back.
TEST_F(StorageTest, ManySiblingsSurviveRemovalInAnyOrder)
{
    constexpr ULONG kKeys = 90; // two entries each, under the entry limit
    IContextCollection *stored = Inner({1});
    std::vector<DzRallyKey *> keys;
    for (ULONG i = 0; i < kKeys; ++i) {
        keys.push_back(i % 3 == 0 ? KeyOf({CcMakeElement(CcElementUInt64, i)}) : Key({i, i % 7}));
        ASSERT_EQ(Put(keys.back(), "a", 5000, 2, stored), STATUS_SUCCESS);
        ASSERT_EQ(Put(keys.back(), "b", 5000, 2, stored), STATUS_SUCCESS);
    }
    std::vector<bool> present(kKeys, true);
    ReferencedSizedBuffer *ids[] = {Id("a"), Id("b")};
    for (ULONG step = 0; step < kKeys; ++step) {
        const ULONG i = (step * 97 + 13) % kKeys;
        if (step % 2 == 0) {
            ASSERT_EQ(m_Storage->Delete(keys[i], 0, ids, 2), STATUS_SUCCESS) << i;
        } else {
            for (const char *id : {"a", "b"}) {
                bool composed = false;
                std::vector<IContextCollection *> results;
                const DzComposeRequest request = Request(keys[i], id, ComposeStoredCollection, 0);
                ASSERT_EQ(m_Storage->Compose(&request, &composed, &results), STATUS_SUCCESS) << i;
                EXPECT_TRUE(composed);
                ASSERT_EQ(results.size(), 1u);
                results[0]->Release();
            }
        }
        present[i] = false;
        if (step % 10 == 0 || step + 1 == kKeys) {
            for (ULONG k = 0; k < kKeys; ++k) {
                EXPECT_EQ(m_Storage->Contains(keys[k], Id("a")), present[k]) << "step " << step << " key " << k;
            }
        }
    }
    EXPECT_EQ(m_Storage->TrieNodeCount(), 0u);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 0u);
    for (ULONG i = 0; i < kKeys; i += 5) {
        ASSERT_EQ(Put(keys[i], "b", 5000), STATUS_SUCCESS);
    }
    for (ULONG i = 0; i < kKeys; ++i) {
        EXPECT_FALSE(m_Storage->Contains(keys[i], Id("a"))) << i;
        EXPECT_EQ(Entries(keys[i], "b"), i % 5 == 0 ? 1u : 0u) << i;
    }
    EXPECT_EQ(m_Storage->StoredEntryCount(), kKeys / 5);
}

TEST_F(StorageTest, SweepKeepsOnlyEntriesExpiringLater)
{
    IContextCollection *a = Inner({1});
    DzRallyKey *key = Key({1});
    ASSERT_EQ(Put(key, "id", 999, 2, a, 0xFFFF), STATUS_SUCCESS);  // expired, silently
    ASSERT_EQ(Put(key, "id", 1000, 2, a, 4), STATUS_SUCCESS);      // expiry equals now: expired, queues
    ASSERT_EQ(Put(key, "id", 1001, 2, a, 5), STATUS_SUCCESS);      // kept
    ASSERT_EQ(Put(Key({2}), "x", 10, 2, nullptr), STATUS_SUCCESS); // its whole path goes
    ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(Entries(key, "id"), 1u);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 1u);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 1u);
    // The sweep's work has no owner: any run takes it.
    DzWorkItem item{};
    ASSERT_EQ(m_Storage->PopDeferredWork(12345, &item), STATUS_SUCCESS);
    EXPECT_EQ(item.m_Type, ULONG{DzWorkRunBehavior});
    EXPECT_EQ(item.m_Index, 4u);
    EXPECT_EQ(item.m_Collection, a);
    EXPECT_EQ(m_Storage->PopDeferredWork(12345, &item), STATUS_NOT_FOUND);
    item.m_Collection->Release();
}

// Emptied nodes are kept for reuse; the sweep must find the leaves filed on
// them again however they were emptied, also after the maps were replaced
// or cleaned, and must not count or visit the kept ones as leaves.
TEST_F(StorageTest, ReusedNodesAreSweptAfterEveryWayOfEmptying)
{
    enum How { ByDelete, ByCompose, BySweep };
    struct Row {
        const char *Name;
        How Emptied;
        int Reset; // 0 none, 1 Clean, 2 InitializeStorage
    };
    const Row rows[] = {
        {"delete", ByDelete, 0},         {"compose", ByCompose, 0},        {"sweep", BySweep, 0},
        {"delete, clean", ByDelete, 1},  {"compose, clean", ByCompose, 1}, {"compose, new maps", ByCompose, 2},
        {"sweep, new maps", BySweep, 2},
    };
    IContextCollection *stored = Inner({1});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        g_Now = 1000;
        ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
        // Keys of one and of three columns, so that nodes of every depth are
        // emptied and reused.
        std::vector<DzRallyKey *> keys;
        for (ULONG i = 0; i < 20; ++i) {
            keys.push_back(i % 2 == 0 ? Key({i}) : Key({i, 1, 2}));
            ASSERT_EQ(Put(keys.back(), "a", row.Emptied == BySweep ? 10 : 5000, 2, stored), STATUS_SUCCESS);
        }
        for (DzRallyKey *key : keys) {
            if (row.Emptied == ByDelete) {
                ReferencedSizedBuffer *ids[] = {Id("a")};
                ASSERT_EQ(m_Storage->Delete(key, 0, ids, 1), STATUS_SUCCESS);
            } else if (row.Emptied == ByCompose) {
                bool composed = false;
                std::vector<IContextCollection *> results;
                const DzComposeRequest request = Request(key, "a", ComposeStoredCollection, 0);
                ASSERT_EQ(m_Storage->Compose(&request, &composed, &results), STATUS_SUCCESS);
                ASSERT_EQ(results.size(), 1u);
                results[0]->Release();
            }
        }
        if (row.Emptied == BySweep) {
            ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Storage->TrieNodeCount(), 0u);
        EXPECT_EQ(m_Storage->LeafCount(), 0u);
        if (row.Reset == 1) {
            ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
        } else if (row.Reset == 2) {
            ASSERT_EQ(m_Storage->InitializeStorage(), STATUS_SUCCESS);
        }
        // Filed again under other keys (on the kept nodes), half of them to
        // expire with a behaviour each.
        for (ULONG i = 0; i < 20; ++i) {
            DzRallyKey *key = i % 2 == 0 ? Key({100 + i, 5}) : Key({100 + i});
            const bool expires = i % 4 < 2;
            ASSERT_EQ(Put(key, "b", expires ? 1500 : 5000, 2, stored, expires ? USHORT(i) : USHORT(0xFFFF)),
                      STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Storage->LeafCount(), 20u);
        g_Now = 2000;
        ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
        EXPECT_EQ(m_Storage->StoredEntryCount(), 10u);
        EXPECT_EQ(m_Storage->LeafCount(), 10u);
        EXPECT_EQ(m_Storage->TrieNodeCount(), 15u); // five two-column keys left
        std::vector<ULONG> queued;
        DzWorkItem item{};
        while (m_Storage->PopDeferredWork(7, &item) == STATUS_SUCCESS) {
            EXPECT_EQ(item.m_Type, ULONG{DzWorkRunBehavior});
            EXPECT_EQ(item.m_Collection, stored);
            queued.push_back(item.m_Index);
            item.m_Collection->Release();
            item.m_Collection = nullptr;
        }
        std::sort(queued.begin(), queued.end());
        EXPECT_EQ(queued, (std::vector<ULONG>{0, 1, 4, 5, 8, 9, 12, 13, 16, 17}));
    }
}

// A sweep that empties a leaf and its parent leaf at once, while more
// emptied nodes are kept than the storage keeps for reuse: the parent,
// pruned with its child, is still to be visited by the sweep.
TEST_F(StorageTest, SweepPruningAParentLeafWithItsChild)
{
    // More nodes than are kept for reuse, emptied at once.
    for (ULONG i = 0; i < 150; ++i) {
        ASSERT_EQ(Put(Key({1000 + i, 1}), "a", 5000), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    // Each a leaf of the one before, newest last.
    ASSERT_EQ(Put(Key({1}), "parent", 10), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({1, 2}), "child", 10), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({1, 2, 3}), "grandchild", 10), STATUS_SUCCESS);
    ASSERT_EQ(Put(Key({4}), "kept", 5000), STATUS_SUCCESS);
    // Filled up to the entry limit and emptied again, so that the kept
    // nodes are as many as the storage keeps.
    std::vector<DzRallyKey *> keys;
    for (ULONG i = 0; i < 196; ++i) {
        keys.push_back(Key({2000 + i, 1}));
        ASSERT_EQ(Put(keys.back(), "a", 5000), STATUS_SUCCESS);
    }
    ReferencedSizedBuffer *ids[] = {Id("a")};
    for (DzRallyKey *key : keys) {
        ASSERT_EQ(m_Storage->Delete(key, 0, ids, 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 1u);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 1u);
    EXPECT_EQ(m_Storage->LeafCount(), 1u);
    EXPECT_EQ(Entries(Key({4}), "kept"), 1u);
}

TEST_F(StorageTest, SweepRunsOnTheWorkQueueEveryPeriod)
{
    qv::testing::FakeClock clock;
    clock.Set(qv::testing::FakeClock::kStart);
    auto queue = std::make_unique<WorkQueue>(FALSE, 2, &clock);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"dzsweep");
    ASSERT_EQ(queue->Initialize(&name), STATUS_SUCCESS);
    DarozazozuStorage *storage = nullptr;
    ASSERT_EQ(DarozazozuStorage::Create(&storage), STATUS_SUCCESS);
    ASSERT_EQ(storage->InitializeOnQueue(queue.get(), 200, 1000, TestClock, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(storage->Cleanup(), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(storage->Insert(Key({1}), Id("id"), 1500, 0xFFFF, nullptr, 0, 2, 0), STATUS_SUCCESS);
    g_Now = 2000;
    // Sweeps run a period apart on the queue's clock: time moves on until
    // one of them has seen the entry expired.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (storage->StoredEntryCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        clock.Advance(1000);
        queue->WakeTimer();
        clock.WaitForPass(clock.Current());
    }
    EXPECT_EQ(storage->StoredEntryCount(), 0u);
    storage->Release();
    queue.reset();
}

TEST_F(StorageTest, CleanEmptiesEverythingAndKeepsTheStorageUsable)
{
    IContextCollection *a = Inner({1});
    ASSERT_EQ(Put(Key({1, 2}), "id", 5000, 2, a), STATUS_SUCCESS);
    DzWorkItem item{DzWorkRunBehavior, 1, 0, a, nullptr, 7};
    a->AddRef();
    ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    const DzComposeRequest retry = Request(Key({5}), "r", ComposeStoredCollection, 1, 0, 100);
    bool composed = false;
    std::vector<IContextCollection *> results;
    ASSERT_EQ(m_Storage->Compose(&retry, &composed, &results), STATUS_NOT_FOUND);
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->StoredEntryCount(), 0u);
    EXPECT_EQ(m_Storage->DeferredWorkCount(), 0u);
    EXPECT_EQ(m_Storage->TrieNodeCount(), 0u);
    EXPECT_EQ(m_Storage->RetryCount(Id("r")), 0u);
    EXPECT_FALSE(m_Storage->Contains(Key({1, 2}), Id("id")));
    EXPECT_EQ(Put(Key({1, 2}), "id", 5000, 2, a), STATUS_SUCCESS);
    EXPECT_TRUE(m_Storage->Contains(Key({1, 2}), Id("id")));
}

TEST_F(StorageTest, DeferredWorkCapacityIsOnePage)
{
    EXPECT_EQ(m_Storage->GetDeferredWorkCapacity(), 56u);
    for (int i = 0; i < 56; ++i) {
        DzWorkItem item{DzWorkRunBehavior, 1, 0, nullptr, nullptr, 7};
        ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    }
    m_Trace.Clear();
    EXPECT_EQ(m_Storage->GetDeferredWorkCapacity(), 0u);
    EXPECT_FALSE(m_Trace.Contains("over a page"));
    DzWorkItem item{DzWorkRunBehavior, 1, 0, nullptr, nullptr, 7};
    ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->GetDeferredWorkCapacity(), 0u);
    EXPECT_TRUE(m_Trace.Contains("m_DeferredWork size is over a page (PAGE_SIZE)"));
    EXPECT_EQ(Drain().size(), 57u);
}

TEST_F(StorageTest, DeferredWorkQueue)
{
    for (ULONG i = 1; i <= 3; ++i) {
        DzWorkItem item{DzWorkRunBehavior, i, 0, nullptr, nullptr, 7};
        ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Storage->GetDeferredWorkCapacity(), 53u);
    EXPECT_EQ(Drain(), (Work{{0, 3}, {0, 2}, {0, 1}}));
    // Another run's item is invisible to this one until it is discarded.
    DzWorkItem other{DzWorkRunBehavior, 9, 0, Inner({1}), nullptr, 8};
    other.m_Collection->AddRef();
    ASSERT_EQ(m_Storage->PushDeferredWork(&other), STATUS_SUCCESS);
    EXPECT_TRUE(Drain().empty());
    m_Storage->DiscardDeferredWork(8);
    EXPECT_EQ(m_Storage->DeferredWorkCount(), 0u);
    // The limit: the refused item's reference is released.
    IContextCollection *a = Inner({2});
    for (int i = 0; i < 200; ++i) {
        DzWorkItem item{DzWorkRunBehavior, 1, 0, nullptr, nullptr, 7};
        ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Storage->GetDeferredWorkCapacity(), 0u);
    EXPECT_TRUE(m_Trace.Contains("m_DeferredWork size is over a page (PAGE_SIZE)"));
    a->AddRef();
    DzWorkItem refused{DzWorkRunBehavior, 1, 0, a, nullptr, 7};
    EXPECT_EQ(m_Storage->PushDeferredWork(&refused), STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(m_Trace.Contains("Darozazozu storage Deferred Work queue has reached its limit: 200"));
    EXPECT_EQ(m_Storage->DeferredWorkCount(), 200u);
    Drain();
    // Popping into a record that holds a collection releases it.
    DzWorkItem item{DzWorkRunBehavior, 1, 0, nullptr, nullptr, 7};
    ASSERT_EQ(m_Storage->PushDeferredWork(&item), STATUS_SUCCESS);
    DzWorkItem record{};
    record.m_Collection = a;
    a->AddRef();
    ASSERT_EQ(m_Storage->PopDeferredWork(7, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.m_Collection, nullptr);
}

// Compose over one to three live or expired entries, every mode and action.
TEST_F(StorageTest, ComposeModesAndActions)
{
    IContextCollection *a = Inner({1});
    DzRallyKey *key = Key({1});
    struct Row {
        USHORT Action;
        USHORT Mode;
        ULONG Maximum;
        size_t Results; // per live entry
        bool Stays;     // the entry after one compose
        bool MarksChanged;
    };
    const Row rows[] = {
        {0, 0, 0, 0, true, false},  {0, 1, 0, 0, true, false}, {0, 2, 0, 0, true, false}, {1, 0, 0, 0, false, true},
        {1, 1, 0, 0, false, true},  {1, 2, 0, 0, false, true}, {2, 0, 0, 0, true, true},  {2, 1, 0, 0, true, true},
        {2, 2, 0, 0, true, true},   {3, 0, 0, 1, false, true}, {3, 1, 0, 1, true, true},  {3, 2, 1, 1, true, true},
        {3, 2, 0, 1, false, true},  {4, 0, 0, 1, false, true}, {4, 1, 0, 1, true, true},  {4, 2, 0, 1, false, true},
        {7, 1, 0, 0, false, false}, {3, 9, 0, 1, true, true},
    };
    for (const Row &r : rows) {
        for (int live = 1; live <= 3; ++live) {
            SCOPED_TRACE("action " + std::to_string(r.Action) + " mode " + std::to_string(r.Mode) + " entries " +
                         std::to_string(live));
            ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
            for (int i = 0; i < live; ++i) {
                ASSERT_EQ(Put(key, "id", 5000, 2, a), STATUS_SUCCESS);
            }
            g_Action = r.Action;
            const DzComposeRequest request = Request(key, "id", Scripted, r.Mode, r.Maximum);
            bool composed = false;
            std::vector<IContextCollection *> results;
            m_Trace.Clear();
            EXPECT_EQ(m_Storage->Compose(&request, &composed, &results), STATUS_SUCCESS) << m_Trace.Text();
            EXPECT_TRUE(composed);
            EXPECT_EQ(results.size(), r.Results * live);
            for (IContextCollection *c : results) {
                EXPECT_EQ(c, a);
                c->Release();
            }
            // An invalid action alone changes nothing: the entries stay.
            const size_t after = r.Stays || !r.MarksChanged ? live : 0;
            EXPECT_EQ(Entries(key, "id"), after);
            EXPECT_EQ(m_Storage->StoredEntryCount(), after);
            EXPECT_EQ(m_Storage->TrieNodeCount(), after == 0 ? 0u : 1u);
            if (r.Action == 7) {
                EXPECT_TRUE(m_Trace.Contains("Invalid storage action 7"));
            }
            if (r.Mode == 9) {
                EXPECT_TRUE(m_Trace.Contains("Invalid compose mode 9"));
            }
        }
    }
    // An invalid action beside one that changes the data: only then dropped.
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    ASSERT_EQ(Put(key, "id", 5000, 2, a), STATUS_SUCCESS);
    ASSERT_EQ(Put(key, "id", 999, 2, a), STATUS_SUCCESS);
    g_Action = 7;
    auto mixed = [](const DzComposerInput *input, ULONG64 *expiry, USHORT *behavior, IContextCollection **stored,
                    IContextCollection **queued, USHORT *action) {
        const NTSTATUS s = Scripted(input, expiry, behavior, stored, queued, action);
        *action = input->m_Expiry == 999 ? DzActionDrop : 7;
        return s;
    };
    const DzComposeRequest request = Request(key, "id", mixed);
    bool composed = false;
    std::vector<IContextCollection *> results;
    EXPECT_EQ(m_Storage->Compose(&request, &composed, &results), STATUS_SUCCESS);
    EXPECT_EQ(Entries(key, "id"), 0u);
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
}

// The fixed composers: expired only when now is later than the expiry.
TEST_F(StorageTest, FixedComposers)
{
    IContextCollection *a = Inner({1});
    m_In = Inner({2});
    DzRallyKey *key = Key({1});
    struct Row {
        DzComposerFunction Composer;
        ULONG64 Expiry;
        USHORT Mode;
        ULONG Maximum;
        int Composes;
        std::vector<size_t> Results; // after each compose
        size_t Left;
    };
    const Row rows[] = {
        {ComposeStoredCollection, 1000, 0, 0, 1, {1}, 0},      {ComposeStoredCollection, 999, 0, 0, 1, {0}, 0},
        {ComposeIncomingCollection, 1000, 1, 0, 2, {1, 1}, 1}, {ComposeStoredCollection, 5000, 2, 2, 3, {1, 1, 1}, 0},
        {ComposeStoredCollection, 5000, 2, 2, 2, {1, 1}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Composes);
        ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
        ASSERT_EQ(Put(key, "id", r.Expiry, 2, a), STATUS_SUCCESS);
        for (int i = 0; i < r.Composes; ++i) {
            const DzComposeRequest request = Request(key, "id", r.Composer, r.Mode, r.Maximum);
            bool composed = false;
            std::vector<IContextCollection *> results;
            const NTSTATUS status = m_Storage->Compose(&request, &composed, &results);
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(results.size(), r.Results[i]);
            for (IContextCollection *c : results) {
                EXPECT_EQ(c, r.Composer == ComposeStoredCollection ? a : m_In);
                c->Release();
            }
        }
        EXPECT_EQ(Entries(key, "id"), r.Left);
    }
    // A live entry without a collection has nothing to queue.
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    ASSERT_EQ(Put(key, "id", 5000, 2, nullptr), STATUS_SUCCESS);
    const DzComposeRequest request = Request(key, "id", ComposeStoredCollection);
    bool composed = true;
    std::vector<IContextCollection *> results;
    EXPECT_EQ(m_Storage->Compose(&request, &composed, &results), STATUS_BAD_CONFIGURATION);
    EXPECT_FALSE(composed);
    EXPECT_TRUE(m_Trace.Contains("Result CC was not set"));
    EXPECT_EQ(Entries(key, "id"), 1u);
    // Three results against a capacity of two: refused, data unchanged.
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Put(key, "id", 5000, 2, a), STATUS_SUCCESS);
    }
    DzComposeRequest small = Request(key, "id", ComposeStoredCollection, 0);
    small.m_ResultCapacity = 2;
    EXPECT_EQ(m_Storage->Compose(&small, &composed, &results), STATUS_NO_MEMORY);
    EXPECT_FALSE(composed);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(Entries(key, "id"), 3u);
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
}

// The storage follows the two fixed composers itself without calling
// them; the same functions behind other addresses take the general path.
// Both must give the same results, leave the same entries and hold the
// same references, also when the incoming collection is the stored one.
NTSTATUS StoredElsewhere(const DzComposerInput *input, ULONG64 *expiry, USHORT *behavior, IContextCollection **stored,
                         IContextCollection **queued, USHORT *action)
{
    return ComposeStoredCollection(input, expiry, behavior, stored, queued, action);
}
NTSTATUS IncomingElsewhere(const DzComposerInput *input, ULONG64 *expiry, USHORT *behavior, IContextCollection **stored,
                           IContextCollection **queued, USHORT *action)
{
    return ComposeIncomingCollection(input, expiry, behavior, stored, queued, action);
}

TEST_F(StorageTest, FixedComposersMatchTheGeneralPath)
{
    IContextCollection *a = Inner({1});
    IContextCollection *b = Inner({2});
    struct Row {
        bool Incoming;
        bool Alias; // the incoming collection is the stored one
        USHORT Mode;
        ULONG Maximum;
        std::vector<ULONG64> Expiries;
        std::vector<bool> Stored; // whether each entry holds a collection
        ULONG64 Capacity;
    };
    const Row rows[] = {
        {false, false, 0, 0, {5000}, {true}, 56},
        {false, false, 1, 0, {999, 5000, 5000}, {true, true, true}, 56},
        {false, false, 2, 1, {5000, 999}, {true, true}, 56},
        {false, false, 9, 0, {5000, 5000}, {true, true}, 56},
        {true, false, 0, 0, {5000, 5000}, {true, true}, 56},
        {true, false, 1, 0, {999, 5000}, {true, true}, 56},
        {true, false, 2, 2, {5000, 5000, 999}, {true, true, true}, 56},
        {true, true, 1, 0, {5000, 5000}, {true, true}, 56},
        {true, true, 0, 0, {5000}, {true}, 56},
        {true, false, 0, 0, {5000}, {false}, 56},
        {true, false, 1, 0, {5000}, {false}, 56},
        {false, false, 1, 0, {999}, {false}, 56},
        // Failures after results were queued: those results go back.
        {false, false, 1, 0, {5000, 999, 5000}, {true, false, false}, 56},
        {true, true, 1, 0, {5000, 5000, 5000}, {true, true, false}, 56},
        {true, false, 1, 0, {5000, 5000}, {true, false}, 56},
        {false, false, 1, 0, {5000, 5000, 5000}, {true, true, true}, 2},
        {true, true, 0, 0, {5000, 999, 5000}, {true, true, true}, 1},
    };
    struct Seen {
        std::vector<NTSTATUS> Statuses;
        std::vector<bool> Composed;
        std::vector<std::vector<IContextCollection *>> Results;
        std::vector<std::pair<ULONG64, ULONG>> Left; // expiry, compose count
        ULONG64 Stored = 0;
        ULONG64 Nodes = 0;
        ULONG RefsA = 0;
        ULONG RefsB = 0;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("incoming " + std::to_string(r.Incoming) + " alias " + std::to_string(r.Alias) + " mode " +
                     std::to_string(r.Mode) + " entries " + std::to_string(r.Expiries.size()));
        Seen seen[2];
        for (int general = 0; general < 2; ++general) {
            Seen &s = seen[general];
            ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
            DzRallyKey *key = Key({4});
            for (size_t e = 0; e < r.Expiries.size(); ++e) {
                ASSERT_EQ(Put(key, "id", r.Expiries[e], 2, r.Stored[e] ? a : nullptr), STATUS_SUCCESS);
            }
            const DzComposerFunction composer =
                general != 0 ? (r.Incoming ? IncomingElsewhere : StoredElsewhere)
                             : (r.Incoming ? ComposeIncomingCollection : ComposeStoredCollection);
            DzComposeRequest request = Request(key, "id", composer, r.Mode, r.Maximum);
            request.m_Incoming = r.Alias ? a : b;
            request.m_ResultCapacity = r.Capacity;
            for (int i = 0; i < 3; ++i) {
                bool composed = false;
                std::vector<IContextCollection *> results;
                s.Statuses.push_back(m_Storage->Compose(&request, &composed, &results));
                s.Composed.push_back(composed);
                s.Results.push_back(results);
                for (IContextCollection *c : results) {
                    c->Release();
                }
            }
            std::vector<DzCompositionData> entries;
            if (m_Storage->GetData(key, Id("id"), &entries) == STATUS_SUCCESS) {
                for (const DzCompositionData &e : entries) {
                    s.Left.emplace_back(e.m_Expiry, e.m_ComposeCount);
                }
                DarozazozuStorage::ReleaseEntries(&entries);
            }
            s.Stored = m_Storage->StoredEntryCount();
            s.Nodes = m_Storage->TrieNodeCount();
            s.RefsA = a->GetRefCount();
            s.RefsB = b->GetRefCount();
        }
        EXPECT_EQ(seen[0].Statuses, seen[1].Statuses);
        EXPECT_EQ(seen[0].Composed, seen[1].Composed);
        EXPECT_EQ(seen[0].Results, seen[1].Results);
        EXPECT_EQ(seen[0].Left, seen[1].Left);
        EXPECT_EQ(seen[0].Stored, seen[1].Stored);
        EXPECT_EQ(seen[0].Nodes, seen[1].Nodes);
        EXPECT_EQ(seen[0].RefsA, seen[1].RefsA);
        EXPECT_EQ(seen[0].RefsB, seen[1].RefsB);
    }
    // Every reference the entries held is back once they are gone.
    ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(b->GetRefCount(), 1u);
}

TEST_F(StorageTest, RetriesAreStoredTriggeredOnceAndSwept)
{
    m_In = Inner({2});
    bool composed = false;
    std::vector<IContextCollection *> results;
    const DzComposeRequest none = Request(Key({1}), "id", ComposeStoredCollection, 1, 0, 0);
    EXPECT_EQ(m_Storage->Compose(&none, &composed, &results), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Storage->RetryCount(Id("id")), 0u);
    const DzComposeRequest later = Request(Key({1}), "id", ComposeStoredCollection, 1, 0, 500);
    EXPECT_EQ(m_Storage->Compose(&later, &composed, &results), STATUS_NOT_FOUND);
    const DzComposeRequest soon = Request(Key({1}), "id", ComposeStoredCollection, 1, 0, 10);
    EXPECT_EQ(m_Storage->Compose(&soon, &composed, &results), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Storage->RetryCount(Id("id")), 2u);
    // Under any rally key; only the retry still live is queued.
    g_Now = 1100;
    ASSERT_EQ(Put(Key({42}), "id", 5000), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->RetryCount(Id("id")), 0u);
    EXPECT_EQ(Drain(), (Work{{1, 3}}));
    ASSERT_EQ(Put(Key({42}), "id", 5000), STATUS_SUCCESS);
    EXPECT_TRUE(Drain().empty());
    // The sweep drops expired retries.
    EXPECT_EQ(m_Storage->Compose(&later, &composed, &results), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Storage->RetryCount(Id("other")), 0u);
    const DzComposeRequest other = Request(Key({1}), "other", ComposeStoredCollection, 1, 0, 10);
    EXPECT_EQ(m_Storage->Compose(&other, &composed, &results), STATUS_NOT_FOUND);
    g_Now = 1200;
    ASSERT_EQ(m_Storage->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(m_Storage->RetryCount(Id("other")), 0u);
    EXPECT_EQ(m_Storage->RetryCount(Id("id")), 1u);
}

// Insert mode 1 on an id that has entries stores nothing but still fires
// the id's retries.
TEST_F(StorageTest, KeepExistingStillTriggersRetries)
{
    ASSERT_EQ(Put(Key({1}), "id", 5000), STATUS_SUCCESS);
    const DzComposeRequest retry = Request(Key({2}), "id", ComposeStoredCollection, 1, 0, 100);
    bool composed = false;
    std::vector<IContextCollection *> results;
    EXPECT_EQ(m_Storage->Compose(&retry, &composed, &results), STATUS_NOT_FOUND);
    EXPECT_EQ(Put(Key({1}), "id", 6000, 1), STATUS_SUCCESS);
    EXPECT_EQ(Entries(Key({1}), "id"), 1u);
    EXPECT_EQ(Drain(), (Work{{1, 3}}));
}

// The trie's column match against the element order on random numbers of
// every numeric kind, with bits above the kind's width set in the element
// handed in: a key is found exactly when the order calls the columns equal.
TEST_F(StorageTest, NumericColumnsMatchAsTheElementOrderSays)
{
    std::mt19937_64 random(54);
    for (UCHAR kind = CcElementUInt8; kind <= CcElementInt64; ++kind) {
        SCOPED_TRACE(int{kind});
        ASSERT_EQ(m_Storage->Clean(), STATUS_SUCCESS);
        // Values that differ only above one kind's width or another's, so
        // that equal columns are common and a wrong width shows.
        static const ULONG64 kBases[] = {0,     1,     0x100, 0x101,  0x10000, 0x10001, 0x100000000ull, 0x100000001ull,
                                         ~0ull, ~1ull, 0xFF,  0xFFFF, 0x80,    0x8000,  0x80000000ull};
        auto element = [&] {
            CC_ELEMENT e = CcMakeElement(kind, 0);
            e.Value = kBases[random() % std::size(kBases)] + (random() % 4 == 0 ? random() << 40 : 0);
            return e;
        };
        std::vector<CC_ELEMENT> stored;
        for (int i = 0; i < 40; ++i) {
            stored.push_back(element());
            ASSERT_EQ(Put(KeyOf({stored.back()}), "n", 5000), STATUS_SUCCESS);
        }
        for (int i = 0; i < 200; ++i) {
            const CC_ELEMENT probe = element();
            bool equal = false;
            for (const CC_ELEMENT &e : stored) {
                const CC_ELEMENT a = CcMakeElement(kind, e.Value);
                const CC_ELEMENT b = CcMakeElement(kind, probe.Value);
                equal = equal || CompareCcElementValues(&a, &b) == 2;
            }
            EXPECT_EQ(m_Storage->Contains(KeyOf({probe}), Id("n")), equal) << probe.Value;
        }
    }
}

// The order and hashes of rally-key columns and composition ids.
TEST_F(StorageTest, ColumnOrderAndHashes)
{
    auto tags = [&](std::vector<ULONG64> values) {
        ITagSet *set = nullptr;
        EXPECT_EQ(CreateEmptyTagSet(Ctx(), &set), STATUS_SUCCESS);
        std::vector<const ULONG64 *> pointers;
        for (const ULONG64 &v : values) {
            pointers.push_back(&v);
        }
        EXPECT_EQ(set->PopulateByArray(pointers.data(), static_cast<ULONG>(pointers.size())), STATUS_SUCCESS);
        ITagCollection *c = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &c), STATUS_SUCCESS);
        set->Release();
        m_TagCollections.push_back(c);
        return CcMakePointerElement(CcElementTagCollection, c);
    };
    auto buffer = [&](std::vector<UCHAR> bytes) {
        const SIZED_BUFFER b{static_cast<ULONG>(bytes.size()), bytes.data()};
        ReferencedSizedBuffer *r = nullptr;
        EXPECT_EQ(ReferencedSizedBuffer::CreateVariant(&b, 1, QV_TAG_DZ_RALLY_KEY, &r), STATUS_SUCCESS);
        m_Ids.push_back(r);
        return r;
    };
    struct Row {
        const char *Name;
        CC_ELEMENT Left;
        CC_ELEMENT Right;
        ULONG Order; // 0 less, 1 greater, 2 equal
        bool SameHash;
    };
    const Row rows[] = {
        // The hash covers the value's bytes only; the kind tells them apart.
        {"u32 1 and i32 1", CcMakeElement(CcElementUInt32, 1), CcMakeElement(CcElementInt32, 1), 0, true},
        {"i32 1 and u32 1", CcMakeElement(CcElementInt32, 1), CcMakeElement(CcElementUInt32, 1), 1, true},
        {"i8 -1 below 1", CcMakeElement(CcElementInt8, 0xFF), CcMakeElement(CcElementInt8, 1), 0, false},
        {"u8 255 above 1", CcMakeElement(CcElementUInt8, 0xFF), CcMakeElement(CcElementUInt8, 1), 1, false},
        {"equal u64", CcMakeElement(CcElementUInt64, 7), CcMakeElement(CcElementUInt64, 7), 2, true},
        {"buffer 0102 below 010200", CcMakePointerElement(CcElementSizedBuffer, buffer({1, 2})),
         CcMakePointerElement(CcElementSizedBuffer, buffer({1, 2, 0})), 0, false},
        {"equal buffers", CcMakePointerElement(CcElementSizedBuffer, buffer({1, 2})),
         CcMakePointerElement(CcElementSizedBuffer, buffer({1, 2})), 2, true},
        {"same tags", tags({1, 2}), tags({2, 1}), 2, true},
        {"{1} within {1, 2}", tags({1}), tags({1, 2}), 0, false},
        {"{1, 2} over {1}", tags({1, 2}), tags({1}), 1, false},
        {"collections never equal", CcMakePointerElement(CcElementCollection, Inner({1})),
         CcMakePointerElement(CcElementCollection, m_Collections.back()), 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(CompareCcElementValues(&r.Left, &r.Right), r.Order);
        EXPECT_EQ(HashCcElementValue(&r.Left) == HashCcElementValue(&r.Right), r.SameHash);
    }
    EXPECT_TRUE(m_Trace.Contains("Invalid collection type"));
    // Ids: the shorter is less, then the bytes; the hash is of the bytes.
    EXPECT_EQ(CompareCompIds(buffer({9}), buffer({1, 1})), 0u);
    EXPECT_EQ(CompareCompIds(buffer({2, 1}), buffer({1, 9})), 1u);
    EXPECT_EQ(CompareCompIds(buffer({1, 9}), buffer({1, 9})), 2u);
    EXPECT_EQ(HashCompId(buffer({1, 9})), HashCompId(buffer({1, 9})));
    EXPECT_EQ(CompareCompIds(nullptr, buffer({1})), 0u);
    EXPECT_TRUE(m_Trace.Contains("Failed to Get Buffer A"));
    for (ITagCollection *c : m_TagCollections) {
        c->Release();
    }
}

} // namespace
