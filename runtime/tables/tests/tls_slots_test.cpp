#include "runtime/tables/tls_slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/tables/checksums.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace {

constexpr ULONG64 kThreadA = 1001;
constexpr ULONG64 kThreadB = 1002;

// An object that counts its destruction instead of deleting itself.
class CountedObject : public TlsObject {
public:
    void Destroy() override { m_Destroyed.fetch_add(1); }
    ULONG References() const { return m_RefCount.load(); }
    std::atomic<int> m_Destroyed{0};
};

class TlsSlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateTlsManager(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        DestroyTlsManager();
        EXPECT_EQ(Alive(QV_TAG_TLS_MANAGER), 0);
        EXPECT_EQ(Alive(QV_TAG_TLS_HASH_TABLE), 0);
    }

    LONG64 Alive(ULONG tag) const { return m_Counters.Objects(tag); }

    static TLS_SLOT_ENTRY *Get(ULONG slot, ULONG64 thread)
    {
        TLS_SLOT_ENTRY *entry = nullptr;
        NTSTATUS status = TlsGetValue(slot, thread, &entry);
        EXPECT_EQ(entry == nullptr, status == STATUS_NOT_FOUND);
        return entry;
    }

    qv::testing::PoolCounters m_Counters;
};

TEST_F(TlsSlotsTest, CreateMakesOneProcessWideTable)
{
    TlsManager *first = GetTlsManager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Alive(QV_TAG_TLS_MANAGER), 1);
    EXPECT_EQ(Alive(QV_TAG_TLS_HASH_TABLE), 1);
    EXPECT_EQ(QvGetPoolHeader(first)->TagIndex, QV_TAG_TLS_MANAGER);
    EXPECT_EQ(QvGetPoolHeader(first->m_Table)->TagIndex, QV_TAG_TLS_HASH_TABLE);
    EXPECT_EQ(first->m_Table->GetBucketCount(), QV_TLS_BUCKET_COUNT);
    EXPECT_EQ(first->m_Table->m_Stride, 128u); // cache-aligned buckets

    EXPECT_EQ(CreateTlsManager(), STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(GetTlsManager(), first);
    EXPECT_EQ(Alive(QV_TAG_TLS_MANAGER), 1);
    EXPECT_EQ(Alive(QV_TAG_TLS_HASH_TABLE), 1);
}

TEST_F(TlsSlotsTest, WithoutATableOperationsFail)
{
    DestroyTlsManager();
    EXPECT_EQ(GetTlsManager(), nullptr);
    TLS_SLOT_ENTRY entry;
    TLS_SLOT_ENTRY *out = &entry;
    EXPECT_EQ(TlsGetValue(1, &out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TlsSetValue(1, &entry, TLS_SET_DEFAULT), STATUS_UNSUCCESSFUL);
    BOOLEAN created = TRUE;
    EXPECT_EQ(TlsGetOrSetValue(1, &entry, &out, &created), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CreateTlsManager(), STATUS_SUCCESS);
}

TEST_F(TlsSlotsTest, KeyHashIsCrcOfTwelveBytes)
{
    TLS_SLOT_KEY key{kThreadA, 3};
    TlsManager::Traits traits;
    TLS_SLOT_ENTRY entry;
    TlsInitializeEntry(&entry, 3, sizeof(entry), kThreadA);
    UCHAR bytes[12];
    memcpy(bytes, &key, sizeof(bytes));
    EXPECT_EQ(traits.HashKey(&key), RtlComputeCrc32(0, bytes, 12));
    EXPECT_EQ(traits.HashEntry(&entry.Links), traits.HashKey(&key));
}

TEST_F(TlsSlotsTest, InitializeEntry)
{
    struct Larger {
        TLS_SLOT_ENTRY Entry;
        ULONG64 Payload[2];
    } record;
    memset(&record, 0xCC, sizeof(record));
    TlsInitializeEntry(&record.Entry, 9, sizeof(record));
    EXPECT_EQ(record.Entry.Links.Flink, &record.Entry.Links);
    EXPECT_EQ(record.Entry.Links.Blink, &record.Entry.Links);
    EXPECT_EQ(record.Entry.Slot, 9u);
    EXPECT_EQ(record.Entry.ThreadId, static_cast<ULONG64>(gettid()));
    EXPECT_EQ(record.Entry.Kind, TLS_ENTRY_PLAIN);
    EXPECT_EQ(record.Payload[0], 0u);
    EXPECT_EQ(record.Payload[1], 0u);
}

TEST_F(TlsSlotsTest, NewerValueHidesOlderUntilRemoved)
{
    TLS_SLOT_ENTRY first;
    TLS_SLOT_ENTRY second;
    ASSERT_EQ(TlsSetValue(3, kThreadA, &first, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(first.ThreadId, kThreadA);
    EXPECT_EQ(first.Slot, 3u);
    EXPECT_EQ(first.Kind, TLS_ENTRY_PLAIN);
    ASSERT_EQ(TlsSetValue(3, kThreadA, &second, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(Get(3, kThreadA), &second);
    EXPECT_EQ(Get(3, kThreadB), nullptr);
    EXPECT_EQ(Get(4, kThreadA), nullptr);

    ASSERT_EQ(TlsSetValue(3, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(Get(3, kThreadA), &first);
    ASSERT_EQ(TlsSetValue(3, kThreadA, nullptr, TLS_SET_REPLACE), STATUS_SUCCESS);
    EXPECT_EQ(Get(3, kThreadA), nullptr);
    EXPECT_EQ(TlsSetValue(3, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_NOT_FOUND);
}

TEST_F(TlsSlotsTest, SetValueRefusals)
{
    TLS_SLOT_ENTRY plain;
    TLS_SLOT_ENTRY other;
    CountedObject object;
    ASSERT_EQ(TlsSetValue(1, kThreadA, &plain, TLS_SET_IF_ABSENT), STATUS_SUCCESS);
    ASSERT_EQ(TlsSetObject(2, kThreadA, &object, TLS_SET_DEFAULT), STATUS_SUCCESS);
    struct Case {
        ULONG slot;
        TLS_SLOT_ENTRY *entry;
        ULONG mode;
        NTSTATUS expected;
    };
    for (const Case &c : std::vector<Case>{
             {1, nullptr, TLS_SET_IF_ABSENT, STATUS_INVALID_PARAMETER},
             {1, &other, TLS_SET_IF_ABSENT, STATUS_ALREADY_COMMITTED},
             {1, &plain, TLS_SET_DEFAULT, STATUS_INVALID_PARAMETER}, // the filed entry itself
             {2, &other, TLS_SET_DEFAULT, STATUS_OBJECT_TYPE_MISMATCH},
             {2, nullptr, TLS_SET_DEFAULT, STATUS_OBJECT_TYPE_MISMATCH},
             {5, nullptr, TLS_SET_DEFAULT, STATUS_NOT_FOUND},
         }) {
        EXPECT_EQ(TlsSetValue(c.slot, kThreadA, c.entry, c.mode), c.expected) << c.slot;
    }
    EXPECT_EQ(Get(1, kThreadA), &plain);
    EXPECT_EQ(Get(2, kThreadA), &object.m_Entry);
    EXPECT_EQ(TlsClearValue(1, kThreadA, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Get(1, kThreadA), &plain);
    EXPECT_EQ(TlsClearValue(1, kThreadA, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Get(1, kThreadA), nullptr);
    ASSERT_EQ(TlsSetObject(2, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(object.References(), 1u);
}

TEST_F(TlsSlotsTest, GetOrSetForTheCallingThread)
{
    TLS_SLOT_ENTRY defaultEntry;
    TLS_SLOT_ENTRY unused;
    TLS_SLOT_ENTRY *entry = nullptr;
    BOOLEAN created = FALSE;
    EXPECT_EQ(TlsGetOrSetValue(7, &defaultEntry, &entry, &created), 1);
    EXPECT_EQ(entry, &defaultEntry);
    EXPECT_TRUE(created);
    EXPECT_EQ(defaultEntry.ThreadId, TlsCurrentThreadId());
    EXPECT_EQ(TlsGetOrSetValue(7, &unused, &entry, &created), STATUS_SUCCESS);
    EXPECT_EQ(entry, &defaultEntry);
    EXPECT_FALSE(created);

    // The value belongs to this thread only.
    std::thread([&] {
        TLS_SLOT_ENTRY *seen = &unused;
        EXPECT_EQ(TlsGetValue(7, &seen), STATUS_NOT_FOUND);
    }).join();
    EXPECT_EQ(Get(7, TlsCurrentThreadId()), &defaultEntry);

    // The same through the table's own forms.
    TlsManager *table = GetTlsManager();
    TLS_SLOT_ENTRY *seen = nullptr;
    EXPECT_EQ(table->TlsGetValue(7, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen, &defaultEntry);
    EXPECT_EQ(table->TlsClearValue(7, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(table->TlsGetValue(7, &seen), STATUS_NOT_FOUND);
    EXPECT_EQ(TlsClearValue(7, TRUE), STATUS_NOT_FOUND);
}

TEST_F(TlsSlotsTest, ObjectsAreReferencedWhileFiled)
{
    CountedObject first;
    CountedObject second;
    ASSERT_EQ(TlsSetObject(3, kThreadA, &first, TLS_SET_IF_ABSENT), STATUS_SUCCESS);
    EXPECT_EQ(first.References(), 2u);
    EXPECT_EQ(first.m_Entry.Kind, TLS_ENTRY_OBJECT);

    // Mode 0 over an existing object changes nothing.
    EXPECT_EQ(TlsSetObject(3, kThreadA, &second, TLS_SET_DEFAULT), STATUS_INVALID_PARAMETER_4);
    EXPECT_EQ(TlsSetObject(3, kThreadA, &second, TLS_SET_IF_ABSENT), STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(first.References(), 2u);
    EXPECT_EQ(second.References(), 1u);

    TlsObject *got = nullptr;
    ASSERT_EQ(TlsGetObject(3, kThreadA, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, &first);
    EXPECT_EQ(first.References(), 3u);
    got->Release();

    // Mode 2 replaces, releasing the old object once.
    ASSERT_EQ(TlsSetObject(3, kThreadA, &second, TLS_SET_REPLACE), STATUS_SUCCESS);
    EXPECT_EQ(first.References(), 1u);
    EXPECT_EQ(second.References(), 2u);
    ASSERT_EQ(TlsGetObject(3, kThreadA, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, &second);
    got->Release();

    // Replacing an object by itself keeps one table reference.
    ASSERT_EQ(TlsSetObject(3, kThreadA, &second, TLS_SET_REPLACE), STATUS_SUCCESS);
    EXPECT_EQ(second.References(), 2u);
    // An object filed in one place cannot be filed in another.
    EXPECT_EQ(TlsSetObject(4, kThreadA, &second, TLS_SET_DEFAULT), STATUS_INVALID_PARAMETER);

    // Removal releases; the last release destroys.
    ASSERT_EQ(TlsSetObject(3, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(second.References(), 1u);
    EXPECT_EQ(TlsSetObject(3, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_NOT_FOUND);
    EXPECT_EQ(TlsSetObject(3, kThreadA, nullptr, TLS_SET_IF_ABSENT), STATUS_INVALID_PARAMETER);
    second.Release();
    EXPECT_EQ(second.m_Destroyed.load(), 1);
    EXPECT_EQ(first.m_Destroyed.load(), 0);

    // Kind mismatches both ways.
    TLS_SLOT_ENTRY plain;
    ASSERT_EQ(TlsSetValue(5, kThreadA, &plain, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(TlsGetObject(5, kThreadA, &got), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(TlsSetObject(5, kThreadA, &first, TLS_SET_REPLACE), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(TlsGetObject(6, kThreadA, &got), STATUS_NOT_FOUND);
}

TEST_F(TlsSlotsTest, DefaultObjectIsDeletedByItsLastRelease)
{
    LONG64 before = Alive(QV_TAG_OPERATOR_NEW);
    auto *object = new TlsObject();
    EXPECT_EQ(Alive(QV_TAG_OPERATOR_NEW), before + 1);
    ASSERT_EQ(reinterpret_cast<char *>(&object->m_Entry), reinterpret_cast<char *>(object) + sizeof(void *));
    ASSERT_EQ(TlsSetObject(1, kThreadA, object, TLS_SET_DEFAULT), STATUS_SUCCESS);
    object->Release(); // the table's reference keeps it
    ASSERT_EQ(TlsSetObject(1, kThreadA, nullptr, TLS_SET_DEFAULT), STATUS_SUCCESS);
    EXPECT_EQ(Alive(QV_TAG_OPERATOR_NEW), before);
}

// Removes the objects of one thread id.
class ThreadVisitor final : public ITlsCleanupVisitor {
public:
    explicit ThreadVisitor(ULONG64 thread) : m_Thread(thread) {}
    bool AcceptThread(ULONG64 threadId) override { return threadId == m_Thread; }
    bool AcceptObject(TlsObject *) override { return true; }

private:
    ULONG64 m_Thread;
};

TEST_F(TlsSlotsTest, CleanupRemovesAcceptedObjectsOnly)
{
    std::vector<CountedObject> objects(40);
    TLS_SLOT_ENTRY plain;
    for (ULONG i = 0; i < 20; ++i) {
        ASSERT_EQ(TlsSetObject(i, kThreadA, &objects[i], TLS_SET_DEFAULT), STATUS_SUCCESS);
        ASSERT_EQ(TlsSetObject(i, kThreadB, &objects[20 + i], TLS_SET_DEFAULT), STATUS_SUCCESS);
    }
    ASSERT_EQ(TlsSetValue(100, kThreadA, &plain, TLS_SET_DEFAULT), STATUS_SUCCESS);
    ThreadVisitor visitor(kThreadA);
    ASSERT_EQ(TlsCleanup(&visitor), STATUS_SUCCESS);
    for (ULONG i = 0; i < 20; ++i) {
        EXPECT_EQ(Get(i, kThreadA), nullptr);
        EXPECT_EQ(objects[i].References(), 1u);
        EXPECT_EQ(Get(i, kThreadB), &objects[20 + i].m_Entry);
        EXPECT_EQ(objects[20 + i].References(), 2u);
    }
    EXPECT_EQ(Get(100, kThreadA), &plain);
    // A cleaned-up object can be filed again.
    EXPECT_EQ(TlsSetObject(0, kThreadA, &objects[0], TLS_SET_DEFAULT), STATUS_SUCCESS);
    ThreadVisitor both(kThreadB);
    GetTlsManager()->TlsCleanup(&both);
    ThreadVisitor again(kThreadA);
    GetTlsManager()->TlsCleanup(&again);
    for (CountedObject &o : objects) {
        EXPECT_EQ(o.References(), 1u);
    }
}

// Threads keep their own values and objects while a cleaner removes the
// objects filed for ended threads; every reference comes back.
TEST_F(TlsSlotsTest, ConcurrentSlotsAndCleanup)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    constexpr ULONG kSlots = 8;
    constexpr ULONG64 kEnded = 77;
    std::vector<CountedObject> ended(kSlots);
    for (ULONG s = 0; s < kSlots; ++s) {
        ASSERT_EQ(TlsSetObject(s, kEnded, &ended[s], TLS_SET_DEFAULT), STATUS_SUCCESS);
    }
    std::vector<CountedObject> objects(kThreads * 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TLS_SLOT_ENTRY entries[2];
            for (int r = 0; r < kRounds; ++r) {
                ULONG slot = r % kSlots;
                if (TlsSetValue(slot, &entries[0], TLS_SET_IF_ABSENT) != STATUS_SUCCESS ||
                    TlsSetValue(slot, &entries[1], TLS_SET_DEFAULT) != STATUS_SUCCESS) {
                    failures++;
                }
                TLS_SLOT_ENTRY *seen = nullptr;
                if (TlsGetValue(slot, &seen) != STATUS_SUCCESS || seen != &entries[1]) {
                    failures++;
                }
                TlsClearValue(slot, TRUE);
                if (TlsGetValue(slot, &seen) != STATUS_SUCCESS || seen != &entries[0]) {
                    failures++;
                }
                TlsClearValue(slot, TRUE);
                // Objects under a slot beyond the plain ones.
                CountedObject &object = objects[t * 2 + (r & 1)];
                if (TlsSetObject(kSlots + slot, &object, TLS_SET_REPLACE) != STATUS_SUCCESS) {
                    failures++;
                }
                TlsObject *got = nullptr;
                if (TlsGetObject(kSlots + slot, &got) != STATUS_SUCCESS || got != &object) {
                    failures++;
                } else {
                    got->Release();
                }
                if (TlsSetObject(kSlots + slot, nullptr, TLS_SET_DEFAULT) != STATUS_SUCCESS) {
                    failures++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        ThreadVisitor visitor(kEnded);
        for (int r = 0; r < 50; ++r) {
            TlsCleanup(&visitor);
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (CountedObject &o : ended) {
        EXPECT_EQ(o.References(), 1u);
    }
    for (CountedObject &o : objects) {
        EXPECT_EQ(o.References(), 1u);
        EXPECT_EQ(o.m_Destroyed.load(), 0);
    }
}

} // namespace
