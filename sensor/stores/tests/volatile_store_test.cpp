#include "sensor/stores/volatile_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/sync/locks.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"
#include "runtime/text/strings.h"

namespace {

using qv::testing::Narrow;
using qv::testing::Wide;

const ULONG kStoreTags[] = {QV_TAG_STM_VALUE_BLOCK, QV_TAG_STM_VALUE_DATA,   QV_TAG_STM_NAME_CACHE,
                            QV_TAG_STM_NAME_ENTRY,  QV_TAG_PTN_ROOT,         QV_TAG_PTN_COLLECTION,
                            QV_TAG_PTN_PARTITIONS,  QV_TAG_PTN_RECORD,       QV_TAG_PTN_ENUMERATION,
                            QV_TAG_PTN_RECORD_NAME, QV_TAG_PTN_RECORD_INDEX, QV_TAG_STRING};

GUID Id(ULONG n) { return GUID{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// An allocator that refuses one tag index (none by default).
std::atomic<ULONG> g_FailTag{~0u};

PVOID FailingAllocate(ULONG poolFlag, SIZE_T size, ULONG tag)
{
    if (tag == g_FailTag.load()) {
        return nullptr;
    }
    return ExAllocatePoolWithTag(static_cast<int>(poolFlag), size != 0 ? size : 1, tag);
}

void PlainFree(PVOID block, ULONG tag) { ExFreePoolWithTag(block, tag); }

class VolatileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_FailTag = ~0u;
        VolatileStoreSetAllocationRoutines(FailingAllocate, PlainFree);
        ASSERT_EQ(VolatileStoreInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(m_Table->OpenStore(&m_StoreId, &m_Created, &m_Store), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        g_FailTag = ~0u;
        VolatileStoreUninitialize();
        for (ULONG tag : kStoreTags) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "tag " << tag;
            EXPECT_EQ(m_Pool.Bytes(tag), 0) << "tag " << tag;
        }
    }

    STM_HANDLE Collection(ULONG n, ULONG partitions = 1)
    {
        GUID id = Id(n);
        STM_HANDLE collection = nullptr;
        EXPECT_EQ(m_Table->CreateCollection(m_Store, TRUE, &id, partitions, &collection), STATUS_SUCCESS);
        return collection;
    }

    STM_HANDLE Partition(STM_HANDLE collection, ULONG index = 0)
    {
        STM_HANDLE partition = nullptr;
        EXPECT_EQ(m_Table->OpenPartition(collection, index, &partition), STATUS_SUCCESS);
        return partition;
    }

    STM_HANDLE Record(STM_HANDLE partition, const std::string &name, BOOLEAN *created = nullptr)
    {
        Wide wide(name);
        STM_HANDLE record = nullptr;
        BOOLEAN isNew = FALSE;
        EXPECT_EQ(m_Table->CreateRecord(partition, &wide.String, TRUE, &record, &isNew), STATUS_SUCCESS) << name;
        if (created != nullptr) {
            *created = isNew;
        }
        return record;
    }

    NTSTATUS Write(STM_HANDLE record, const std::string &name, const std::string &data)
    {
        Wide wide(name);
        ValueBuffer value = {const_cast<char *>(data.data()), static_cast<ULONG>(data.size()), 0, 0, 0};
        return m_Table->WriteValue(record, &wide.String, &value);
    }

    NTSTATUS DeleteValue(STM_HANDLE record, const std::string &name)
    {
        Wide wide(name);
        return m_Table->DeleteValue(record, &wide.String);
    }

    std::string Read(STM_HANDLE record, const std::string &name)
    {
        Wide wide(name);
        char buffer[256] = {};
        ValueBuffer value = {buffer, sizeof(buffer), 0, 0, 0};
        NTSTATUS status = m_Table->ReadValue(record, &wide.String, &value);
        if (!NT_SUCCESS(status)) {
            return "<" + std::to_string(static_cast<ULONG>(status)) + ">";
        }
        return std::string(buffer, value.ReturnedLength);
    }

    NTSTATUS Open(STM_HANDLE partition, const std::string &name, STM_HANDLE *record)
    {
        Wide wide(name);
        return m_Table->OpenRecord(partition, &wide.String, record);
    }

    // Names of every record an enumeration yields, closing each.
    std::vector<std::string> Enumerate(STM_HANDLE partition, NTSTATUS *end = nullptr)
    {
        STM_HANDLE enumeration = nullptr;
        EXPECT_EQ(m_Table->OpenEnumeration(partition, 0, &enumeration), STATUS_SUCCESS);
        std::vector<std::string> names;
        STM_HANDLE record = nullptr;
        NTSTATUS status = m_Table->EnumerateFirst(enumeration, &record);
        while (status == STATUS_SUCCESS) {
            names.push_back(RecordName(record));
            m_Table->CloseRecord(record);
            status = m_Table->EnumerateNext(enumeration, &record);
        }
        if (end != nullptr) {
            *end = status;
        }
        m_Table->CloseEnumeration(enumeration);
        return names;
    }

    // The record's name, read through a record's own value written for it.
    std::string RecordName(STM_HANDLE record) { return Read(record, "name"); }

    STM_HANDLE Named(STM_HANDLE partition, const std::string &name)
    {
        STM_HANDLE record = Record(partition, name);
        EXPECT_EQ(Write(record, "name", name), STATUS_SUCCESS);
        return record;
    }

    qv::testing::PoolCounters m_Pool;
    const StmCallbacks *m_Table = GetVolatileStoreInterface();
    GUID m_StoreId = Id(100);
    BOOLEAN m_Created = FALSE;
    STM_HANDLE m_Store = nullptr;
};

TEST_F(VolatileStoreTest, TableRevisionAndNothingOperations)
{
    EXPECT_EQ(m_Table->MajorRevision, 2);
    EXPECT_EQ(m_Table->MinorRevision, 0);
    EXPECT_TRUE(m_Created);
    STM_HANDLE collection = Collection(1);
    STM_HANDLE partition = Partition(collection);
    EXPECT_EQ(m_Table->CloseStore(m_Store), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->FlushStore(m_Store), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseCollection(collection), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->ClosePartition(partition), STATUS_SUCCESS);
    // Closing frees nothing: the same collection is found again.
    GUID id = Id(1);
    STM_HANDLE again = nullptr;
    EXPECT_EQ(m_Table->OpenCollection(m_Store, TRUE, &id, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, collection);
}

TEST_F(VolatileStoreTest, FiveRootSlotsAndTheirReuse)
{
    qv::testing::TraceCapture trace;
    std::vector<STM_HANDLE> roots = {m_Store};
    for (ULONG n = 1; n < VOLATILE_STORE_ROOT_SLOTS; ++n) {
        GUID id = Id(200 + n);
        BOOLEAN created = FALSE;
        STM_HANDLE root = nullptr;
        ASSERT_EQ(m_Table->OpenStore(&id, &created, &root), STATUS_SUCCESS);
        EXPECT_TRUE(created);
        roots.push_back(root);
    }
    BOOLEAN created = TRUE;
    STM_HANDLE same = nullptr;
    ASSERT_EQ(m_Table->OpenStore(&m_StoreId, &created, &same), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(same, m_Store);

    GUID sixth = Id(300);
    STM_HANDLE root = nullptr;
    EXPECT_EQ(m_Table->OpenStore(&sixth, &created, &root), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.Contains("No free store slot"));
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_ROOT), 5);

    // A store with collections and records nobody holds goes whole; its slot
    // is free again.
    m_Store = roots[2];
    STM_HANDLE collection = Collection(7, 3);
    STM_HANDLE record = Named(Partition(collection, 2), "r");
    EXPECT_EQ(m_Table->CloseRecord(record), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->CloseCollection(collection), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->DeleteStore(roots[2]), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_COLLECTION), 0);
    EXPECT_EQ(m_Table->DeleteStore(roots[2]), STATUS_NOT_FOUND);
    ASSERT_EQ(m_Table->OpenStore(&sixth, &created, &root), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    // All five slots are taken again.
    GUID old = Id(202);
    EXPECT_EQ(m_Table->OpenStore(&old, &created, &root), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(VolatileStoreTest, CollectionsKeepTheirFirstPartitionCount)
{
    GUID id = Id(1);
    STM_HANDLE first = Collection(1, 4);
    STM_HANDLE second = nullptr;
    ASSERT_EQ(m_Table->CreateCollection(m_Store, TRUE, &id, 9, &second), STATUS_SUCCESS);
    EXPECT_EQ(second, first);
    STM_HANDLE partition = &partition;
    EXPECT_EQ(m_Table->OpenPartition(first, 3, &partition), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->OpenPartition(first, 4, &partition), STATUS_NOT_FOUND);
    EXPECT_EQ(partition, nullptr);

    // Opening a missing collection creates it with one partition.
    GUID missing = Id(2);
    STM_HANDLE opened = nullptr;
    ASSERT_EQ(m_Table->OpenCollection(m_Store, TRUE, &missing, &opened), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->OpenPartition(opened, 0, &partition), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->OpenPartition(opened, 1, &partition), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_COLLECTION), 2);

    // Partitions are distinct tables.
    STM_HANDLE r0 = Named(Partition(first, 0), "same");
    STM_HANDLE r1 = Named(Partition(first, 1), "same");
    EXPECT_NE(r0, r1);
    m_Table->CloseRecord(r0);
    m_Table->CloseRecord(r1);

    // Both handles closed: the deletion frees it at once.
    m_Table->CloseCollection(first);
    m_Table->CloseCollection(second);
    EXPECT_EQ(m_Table->DeleteCollection(first), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_PARTITIONS), 1);
}

struct PartitionCountCase {
    const char *Name;
    ULONG Count;
    NTSTATUS Expected;
    ULONG Openable; // partitions OpenPartition finds
};

void PrintTo(const PartitionCountCase &c, std::ostream *os) { *os << c.Name; }

class VolatileStorePartitionCountTest : public VolatileStoreTest,
                                        public ::testing::WithParamInterface<PartitionCountCase> {};

TEST_P(VolatileStorePartitionCountTest, CreatesOrLeavesNothing)
{
    qv::testing::TraceCapture trace;
    const PartitionCountCase &c = GetParam();
    GUID id = Id(5);
    STM_HANDLE collection = nullptr;
    ASSERT_EQ(m_Table->CreateCollection(m_Store, TRUE, &id, c.Count, &collection), c.Expected);
    if (!NT_SUCCESS(c.Expected)) {
        EXPECT_TRUE(trace.Contains("Too many partitions:" + std::to_string(static_cast<int>(c.Count))));
        EXPECT_TRUE(trace.Contains("PtnCreateCollection failed:"));
        EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_COLLECTION), 0);
        // The element went: the next open creates a one-partition collection.
        ASSERT_EQ(m_Table->OpenCollection(m_Store, TRUE, &id, &collection), STATUS_SUCCESS);
    }
    STM_HANDLE partition = nullptr;
    if (c.Openable > 0) {
        EXPECT_EQ(m_Table->OpenPartition(collection, c.Openable - 1, &partition), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Table->OpenPartition(collection, c.Openable, &partition), STATUS_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Counts, VolatileStorePartitionCountTest,
                         ::testing::Values(PartitionCountCase{"Zero", 0, STATUS_SUCCESS, 0},
                                           PartitionCountCase{"One", 1, STATUS_SUCCESS, 1},
                                           PartitionCountCase{"TwoHundred", 200, STATUS_SUCCESS, 200},
                                           PartitionCountCase{"AboveTheLimit", VOLATILE_STORE_MAX_PARTITIONS + 1,
                                                              STATUS_INTEGER_OVERFLOW, 1},
                                           PartitionCountCase{"Huge", 0xFFFFFFFF, STATUS_INTEGER_OVERFLOW, 1}),
                         [](const auto &param) { return std::string(param.param.Name); });

TEST_F(VolatileStoreTest, NonVolatileOperationsAreRefused)
{
    qv::testing::TraceCapture trace;
    GUID id = Id(1);
    STM_HANDLE handle = nullptr;
    EXPECT_EQ(m_Table->CreateCollection(m_Store, FALSE, &id, 4, &handle), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_Table->OpenCollection(m_Store, FALSE, &id, &handle), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_COLLECTION), 0);
    STM_HANDLE partition = Partition(Collection(1));
    Wide name("r");
    BOOLEAN created = FALSE;
    EXPECT_EQ(m_Table->CreateRecord(partition, &name.String, FALSE, &handle, &created), STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(m_Table->OpenRecord(partition, &name.String, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("Non-volatile keys not supported in volatile store"));
}

TEST_F(VolatileStoreTest, DeletedRecordLivesUntilItsLastClose)
{
    STM_HANDLE partition = Partition(Collection(1));
    BOOLEAN created = FALSE;
    STM_HANDLE first = Record(partition, "key", &created);
    EXPECT_TRUE(created);
    STM_HANDLE second = Record(partition, "key", &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(second, first);
    STM_HANDLE third = nullptr;
    ASSERT_EQ(Open(partition, "key", &third), STATUS_SUCCESS);
    EXPECT_EQ(third, first);
    ASSERT_EQ(Write(first, "attr", "a value over eight bytes"), STATUS_SUCCESS);

    STM_HANDLE none = nullptr;
    EXPECT_EQ(Open(partition, "other", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(m_Table->DeleteRecord(first), STATUS_SUCCESS);
    EXPECT_EQ(Read(third, "attr"), "a value over eight bytes");
    EXPECT_EQ(Open(partition, "key", &none), STATUS_KEY_DELETED);
    Wide key("key");
    EXPECT_EQ(m_Table->CreateRecord(partition, &key.String, TRUE, &none, &created), STATUS_KEY_DELETED);
    EXPECT_EQ(Enumerate(partition), std::vector<std::string>{});

    m_Table->CloseRecord(first);
    m_Table->CloseRecord(second);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 1);
    m_Table->CloseRecord(third);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD_NAME), 0);

    // A record never deleted stays after its last close, values and all.
    STM_HANDLE fresh = Record(partition, "key", &created);
    EXPECT_TRUE(created);
    ASSERT_EQ(Write(fresh, "attr", "kept"), STATUS_SUCCESS);
    m_Table->CloseRecord(fresh);
    ASSERT_EQ(Open(partition, "key", &fresh), STATUS_SUCCESS);
    EXPECT_EQ(Read(fresh, "attr"), "kept");
    m_Table->CloseRecord(fresh);
}

// Lookups by name go through the partition's hash index: it follows every
// creation, deletion and last close through its growth, and a failed growth
// refuses the new record and leaves the store as it was.
TEST_F(VolatileStoreTest, RecordIndexFollowsCreationDeletionAndFreeing)
{
    STM_HANDLE partition = Partition(Collection(1));
    constexpr int kCount = 3000;
    auto name = [](int i) { return "key" + std::to_string(i); };
    for (int i = 0; i < kCount; ++i) {
        m_Table->CloseRecord(Named(partition, name(i)));
    }
    for (int i = 0; i < kCount; i += 3) {
        STM_HANDLE record = nullptr;
        ASSERT_EQ(Open(partition, name(i), &record), STATUS_SUCCESS);
        EXPECT_EQ(m_Table->DeleteRecord(record), STATUS_SUCCESS);
        m_Table->CloseRecord(record); // the last close frees it
    }
    for (int i = 0; i < kCount; ++i) {
        STM_HANDLE record = nullptr;
        const NTSTATUS status = Open(partition, name(i), &record);
        if (i % 3 == 0) {
            EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND) << name(i);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << name(i);
        EXPECT_EQ(RecordName(record), name(i));
        m_Table->CloseRecord(record);
    }
    // The freed names come back as new records, each once.
    for (int i = 0; i < kCount; i += 3) {
        BOOLEAN created = FALSE;
        m_Table->CloseRecord(Record(partition, name(i), &created));
        EXPECT_TRUE(created) << name(i);
        m_Table->CloseRecord(Record(partition, name(i), &created));
        EXPECT_FALSE(created) << name(i);
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), kCount);

    qv::testing::TraceCapture trace;
    STM_HANDLE fresh = Partition(Collection(2));
    const LONG64 records = m_Pool.Objects(QV_TAG_PTN_RECORD);
    g_FailTag = QV_TAG_PTN_RECORD_INDEX;
    Wide first("first");
    STM_HANDLE record = nullptr;
    BOOLEAN created = FALSE;
    EXPECT_EQ(m_Table->CreateRecord(fresh, &first.String, TRUE, &record, &created), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.Contains("Allocation failed:")) << trace.Text();
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), records);
    EXPECT_EQ(Open(fresh, "first", &record), STATUS_OBJECT_NAME_NOT_FOUND);
    g_FailTag = ~0u;
    ASSERT_EQ(m_Table->CreateRecord(fresh, &first.String, TRUE, &record, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    m_Table->CloseRecord(record);
}

// A partition's records are walked in the order of RtlCompareUnicodeString
// (case-sensitive, unit by unit as unsigned numbers, a prefix first),
// whichever unit of a four-unit run the names first differ in.
TEST_F(VolatileStoreTest, RecordsAreWalkedInTheOrderOfTheirNames)
{
    const std::u16string names[] = {
        u"a",
        u"ab",
        u"abc",
        u"abcd",
        u"abcde",
        u"abcdefgh",
        u"abcdefghi",
        u"abcdX",
        u"abcdY",
        u"abXd",
        u"abYd",
        u"abcA",
        u"abcZ",
        u"Abcd",
        u"za",
        u"\xFFFF"
        u"a",
        u"\x8000",
        u"ab\xFFFF",
        u"aba",
        u"\x01FF",
        u"\x0200",
        u"\x0200\x01FF",
        u"{A0000001-0000-0000-0000-000000000001}",
        u"{A0000001-0000-0000-0000-000000000002}",
        u"{A0000001-0000-0000-0000-100000000001}",
        u"5A:00:00:00:12:34:56:78",
        u"5A:00:00:00:12:34:56:79",
        u"5A:00:00:00:12:34:56",
    };
    std::vector<size_t> inserted(std::size(names));
    for (size_t i = 0; i < inserted.size(); ++i) {
        inserted[i] = i;
    }
    std::shuffle(inserted.begin(), inserted.end(), std::mt19937(7));
    STM_HANDLE partition = Partition(Collection(1));
    for (const size_t i : inserted) {
        Wide wide(names[i]);
        STM_HANDLE record = nullptr;
        BOOLEAN created = FALSE;
        ASSERT_EQ(m_Table->CreateRecord(partition, &wide.String, TRUE, &record, &created), STATUS_SUCCESS) << i;
        EXPECT_TRUE(created) << i;
        EXPECT_EQ(Write(record, "name", std::to_string(i)), STATUS_SUCCESS);
        m_Table->CloseRecord(record);
    }
    std::vector<size_t> expected = inserted;
    std::sort(expected.begin(), expected.end(), [&](size_t x, size_t y) {
        Wide a(names[x]);
        Wide b(names[y]);
        return RtlCompareUnicodeString(&a.String, &b.String, FALSE) < 0;
    });
    std::vector<std::string> walked;
    for (const size_t i : expected) {
        walked.push_back(std::to_string(i));
    }
    EXPECT_EQ(Enumerate(partition), walked);
    // Each name finds its own record again.
    for (size_t i = 0; i < std::size(names); ++i) {
        Wide wide(names[i]);
        STM_HANDLE record = nullptr;
        ASSERT_EQ(m_Table->OpenRecord(partition, &wide.String, &record), STATUS_SUCCESS) << i;
        EXPECT_EQ(RecordName(record), std::to_string(i));
        m_Table->CloseRecord(record);
    }
}

TEST_F(VolatileStoreTest, RecordNameLengthLimit)
{
    qv::testing::TraceCapture trace;
    STM_HANDLE partition = Partition(Collection(1));
    std::u16string text(0x8000, u'x');
    UNICODE_STRING longest = {0xFFFC, 0xFFFC, text.data()};
    UNICODE_STRING tooLong = {0xFFFE, 0xFFFE, text.data()};
    STM_HANDLE record = nullptr;
    BOOLEAN created = FALSE;
    ASSERT_EQ(m_Table->CreateRecord(partition, &longest, TRUE, &record, &created), STATUS_SUCCESS);
    m_Table->CloseRecord(record);
    EXPECT_EQ(m_Table->CreateRecord(partition, &tooLong, TRUE, &record, &created), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("Record name is too large:"));
    EXPECT_TRUE(trace.Contains("PtnInitializeRecord failed:"));
    EXPECT_TRUE(trace.Contains("PtnCreateRecord failed:"));
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 1);
    EXPECT_EQ(m_Table->OpenRecord(partition, &tooLong, &record), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(VolatileStoreTest, ShortValuesLiveInTheirSlot)
{
    STM_HANDLE record = Record(Partition(Collection(1)), "r");
    ASSERT_EQ(Write(record, "v", std::string(16, 'a')), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 1);
    EXPECT_EQ(m_Pool.Bytes(QV_TAG_STM_VALUE_DATA), 16);
    ASSERT_EQ(Write(record, "v", "12345678"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 0);
    EXPECT_EQ(Read(record, "v"), "12345678");
    ASSERT_EQ(Write(record, "v", std::string(12, 'c')), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 1);
    EXPECT_EQ(m_Pool.Bytes(QV_TAG_STM_VALUE_DATA), 12);
    EXPECT_EQ(Read(record, "v"), std::string(12, 'c'));
    // Data no longer than the current value reuses its buffer.
    ASSERT_EQ(Write(record, "v", std::string(10, 'd')), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.MaxObjects(QV_TAG_STM_VALUE_DATA), 1);
    EXPECT_EQ(m_Pool.Bytes(QV_TAG_STM_VALUE_DATA), 12);
    EXPECT_EQ(Read(record, "v"), std::string(10, 'd'));
    ASSERT_EQ(Write(record, "v", std::string(11, 'e')), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Bytes(QV_TAG_STM_VALUE_DATA), 11);
    EXPECT_EQ(Read(record, "v"), std::string(11, 'e'));
    m_Table->CloseRecord(record);
}

TEST_F(VolatileStoreTest, ValueBlocksOfEightSlots)
{
    STM_HANDLE record = Record(Partition(Collection(1)), "r");
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(Write(record, "v" + std::to_string(i), std::to_string(i)), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 2);
    EXPECT_EQ(DeleteValue(record, "v8"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 1);
    // A freed slot of the first block is taken before a new block.
    EXPECT_EQ(DeleteValue(record, "v3"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, "v3"), "<" + std::to_string(static_cast<ULONG>(STATUS_OBJECT_NAME_NOT_FOUND)) + ">");
    ASSERT_EQ(Write(record, "w", "new"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 1);
    for (int i = 0; i < 8; ++i) {
        if (i != 3) {
            EXPECT_EQ(Read(record, "v" + std::to_string(i)), std::to_string(i));
        }
    }
    EXPECT_EQ(Read(record, "w"), "new");
    // Emptying the last block frees it; deleting a missing value succeeds.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(DeleteValue(record, "v" + std::to_string(i)), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 1);
    EXPECT_EQ(DeleteValue(record, "w"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 0);
    EXPECT_EQ(DeleteValue(record, "w"), STATUS_SUCCESS);
    m_Table->CloseRecord(record);
}

TEST_F(VolatileStoreTest, ReadValueLengthsAndStatus)
{
    STM_HANDLE record = Record(Partition(Collection(1)), "r");
    ASSERT_EQ(Write(record, "empty", ""), STATUS_SUCCESS);
    ASSERT_EQ(Write(record, "five", "12345"), STATUS_SUCCESS);
    Wide empty("empty");
    Wide five("five");
    Wide none("none");
    Wide upper("FIVE");
    ValueBuffer value = {nullptr, 0, 99, static_cast<NTSTATUS>(0x1234), 0};
    EXPECT_EQ(m_Table->ReadValue(record, &empty.String, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.ReturnedLength, 0u);
    char buffer[3];
    value = {buffer, sizeof(buffer), 0, static_cast<NTSTATUS>(0x1234), 0};
    EXPECT_EQ(m_Table->ReadValue(record, &five.String, &value), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(value.ReturnedLength, 5u);
    EXPECT_EQ(value.Status, static_cast<NTSTATUS>(0x1234)); // left alone
    EXPECT_EQ(m_Table->ReadValue(record, &none.String, &value), STATUS_OBJECT_NAME_NOT_FOUND);
    // Names are case-sensitive.
    EXPECT_EQ(m_Table->ReadValue(record, &upper.String, &value), STATUS_OBJECT_NAME_NOT_FOUND);
    m_Table->CloseRecord(record);
}

TEST_F(VolatileStoreTest, ValueNamesAreSharedThroughTheCache)
{
    STM_HANDLE partition = Partition(Collection(1));
    std::vector<STM_HANDLE> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(Record(partition, "r" + std::to_string(i)));
        ASSERT_EQ(Write(records.back(), "{attribute}", "x"), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STRING), 1);
    EXPECT_EQ(DeleteValue(records[0], "{attribute}"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    // A deleted record's last close gives its names back.
    m_Table->DeleteRecord(records[1]);
    m_Table->CloseRecord(records[1]);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    EXPECT_EQ(DeleteValue(records[2], "{attribute}"), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STRING), 0);
    m_Table->CloseRecord(records[0]);
    m_Table->CloseRecord(records[2]);
}

struct EnumerationCase {
    const char *Name;
    std::vector<std::string> Records;
    std::vector<std::string> Deleted; // deleted and still held while enumerating
    std::vector<std::string> Expected;
};

void PrintTo(const EnumerationCase &c, std::ostream *os) { *os << c.Name; }

class VolatileStoreEnumerationTest : public VolatileStoreTest,
                                     public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(VolatileStoreEnumerationTest, NameOrderWithoutDeletedRecords)
{
    const EnumerationCase &c = GetParam();
    STM_HANDLE partition = Partition(Collection(1));
    std::vector<STM_HANDLE> held;
    for (const std::string &name : c.Records) {
        STM_HANDLE record = Named(partition, name);
        if (std::find(c.Deleted.begin(), c.Deleted.end(), name) != c.Deleted.end()) {
            m_Table->DeleteRecord(record);
            held.push_back(record);
        } else {
            m_Table->CloseRecord(record);
        }
    }
    NTSTATUS end = STATUS_SUCCESS;
    EXPECT_EQ(Enumerate(partition, &end), c.Expected);
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    for (STM_HANDLE record : held) {
        m_Table->CloseRecord(record);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, VolatileStoreEnumerationTest,
    ::testing::Values(EnumerationCase{"Empty", {}, {}, {}},
                      EnumerationCase{"Sorted", {"c", "a", "b"}, {}, {"a", "b", "c"}},
                      EnumerationCase{"CaseSensitive", {"b", "B", "a", "A"}, {}, {"A", "B", "a", "b"}},
                      EnumerationCase{"ShorterFirst", {"ab", "a", "abc", ""}, {}, {"", "a", "ab", "abc"}},
                      EnumerationCase{"DeletedSkipped", {"a", "b", "c", "d"}, {"a", "c"}, {"b", "d"}},
                      EnumerationCase{"AllDeleted", {"a", "b"}, {"a", "b"}, {}}),
    [](const auto &param) { return std::string(param.param.Name); });

// A held name writes the slot of its text, whichever way that slot was
// written, and keeps the cache entry until both it and every slot of it let
// go.
TEST_F(VolatileStoreTest, HeldNamesWriteTheSlotOfTheirText)
{
    STM_HANDLE partition = Partition(Collection(1));
    Wide text("{attribute}");
    STM_HANDLE held = nullptr;
    ASSERT_EQ(VolatileStoreHoldName(&text.String, &held), STATUS_SUCCESS);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    auto writeHeld = [&](STM_HANDLE record, const std::string &data) {
        ValueBuffer value = {const_cast<char *>(data.data()), static_cast<ULONG>(data.size()), 0, 0, 0};
        return VolatileStoreWriteHeldValue(record, held, &value);
    };
    STM_HANDLE record = Record(partition, "r");
    ASSERT_EQ(writeHeld(record, "1"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, "{attribute}"), "1");
    ASSERT_EQ(Write(record, "{attribute}", "twenty-two bytes long."), STATUS_SUCCESS);
    ASSERT_EQ(writeHeld(record, "333"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, "{attribute}"), "333");
    // One slot throughout: deleting it by its text leaves the value absent.
    EXPECT_EQ(DeleteValue(record, "{attribute}"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, "{attribute}"),
              "<" + std::to_string(static_cast<ULONG>(STATUS_OBJECT_NAME_NOT_FOUND)) + ">");
    ASSERT_EQ(writeHeld(record, "4444"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, "{attribute}"), "4444");
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);

    // Released first, the record's slot keeps the entry; its last close lets it go.
    VolatileStoreReleaseHeldName(held);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    EXPECT_EQ(Read(record, "{attribute}"), "4444");
    m_Table->DeleteRecord(record);
    m_Table->CloseRecord(record);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 0);

    // A name the cache cannot take is not held.
    g_FailTag = QV_TAG_STM_NAME_ENTRY;
    held = reinterpret_cast<STM_HANDLE>(1);
    EXPECT_EQ(VolatileStoreHoldName(&text.String, &held), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(held, nullptr);
    g_FailTag = ~0u;
}

// Threads writing one held name into records of their own, beside writes
// and deletions of the same name by its text: every reference is counted,
// so the entry goes exactly when the last holder does.
TEST_F(VolatileStoreTest, HeldNameReferencesStayExactAcrossThreads)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    STM_HANDLE collection = Collection(1, kThreads);
    Wide text("{shared}");
    STM_HANDLE held = nullptr;
    ASSERT_EQ(VolatileStoreHoldName(&text.String, &held), STATUS_SUCCESS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // One partition each: the records need no lock of the caller.
        STM_HANDLE partition = Partition(collection, static_cast<ULONG>(t));
        threads.emplace_back([&, partition, t] {
            for (int i = 0; i < kRounds; ++i) {
                Wide name("t" + std::to_string(t) + "-" + std::to_string(i));
                STM_HANDLE record = nullptr;
                BOOLEAN created = FALSE;
                if (m_Table->CreateRecord(partition, &name.String, TRUE, &record, &created) != STATUS_SUCCESS) {
                    failures++;
                    continue;
                }
                std::string data = "v" + std::to_string(i);
                ValueBuffer value = {data.data(), static_cast<ULONG>(data.size()), 0, 0, 0};
                const bool byText = i % 3 == 0;
                const NTSTATUS status = byText ? m_Table->WriteValue(record, &text.String, &value)
                                               : VolatileStoreWriteHeldValue(record, held, &value);
                failures += status == STATUS_SUCCESS ? 0 : 1;
                if (i % 2 == 0) {
                    m_Table->DeleteRecord(record);
                } else if (i % 5 == 0) {
                    failures += m_Table->DeleteValue(record, &text.String) == STATUS_SUCCESS ? 0 : 1;
                }
                m_Table->CloseRecord(record);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    VolatileStoreReleaseHeldName(held);
    // The records left in the partitions still hold it.
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 1);
    for (int t = 0; t < kThreads; ++t) {
        STM_HANDLE partition = Partition(collection, static_cast<ULONG>(t));
        for (int i = 1; i < kRounds; i += 2) {
            if (i % 5 == 0) {
                continue;
            }
            STM_HANDLE record = nullptr;
            ASSERT_EQ(Open(partition, "t" + std::to_string(t) + "-" + std::to_string(i), &record), STATUS_SUCCESS);
            EXPECT_EQ(Read(record, "{shared}"), "v" + std::to_string(i));
            m_Table->DeleteRecord(record);
            m_Table->CloseRecord(record);
        }
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 0);
}

TEST_F(VolatileStoreTest, EnumerationEndStaysAndAddsAReference)
{
    STM_HANDLE partition = Partition(Collection(1));
    m_Table->CloseRecord(Named(partition, "a"));
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(partition, 0, &enumeration), STATUS_SUCCESS);
    STM_HANDLE record = nullptr;
    ASSERT_EQ(m_Table->EnumerateFirst(enumeration, &record), STATUS_SUCCESS);
    STM_HANDLE none = nullptr;
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &none), STATUS_NOT_FOUND);
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &none), STATUS_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    // The reference it added keeps a deleted record readable.
    m_Table->DeleteRecord(record);
    EXPECT_EQ(RecordName(record), "a");
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 1);
    m_Table->CloseRecord(record);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Table->CloseEnumeration(enumeration), STATUS_SUCCESS);
}

// Each enumeration keeps its own position, so two walking one partition
// (both allowed under the shared partition lock) see every record once.
TEST_F(VolatileStoreTest, TwoEnumerationsOfOnePartitionKeepTheirPositions)
{
    STM_HANDLE partition = Partition(Collection(1));
    for (const char *name : {"a", "b", "c", "d"}) {
        m_Table->CloseRecord(Named(partition, name));
    }
    STM_HANDLE first = nullptr;
    STM_HANDLE second = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(partition, 0, &first), STATUS_SUCCESS);
    ASSERT_EQ(m_Table->OpenEnumeration(partition, 0, &second), STATUS_SUCCESS);
    std::vector<std::string> seenFirst;
    std::vector<std::string> seenSecond;
    auto step = [&](STM_HANDLE enumeration, std::vector<std::string> *seen) {
        STM_HANDLE record = nullptr;
        NTSTATUS status = m_Table->EnumerateNext(enumeration, &record);
        if (status == STATUS_SUCCESS) {
            seen->push_back(RecordName(record));
            m_Table->CloseRecord(record);
        }
        return status;
    };
    ASSERT_EQ(step(first, &seenFirst), STATUS_SUCCESS);
    ASSERT_EQ(step(second, &seenSecond), STATUS_SUCCESS);
    ASSERT_EQ(step(second, &seenSecond), STATUS_SUCCESS);
    ASSERT_EQ(step(first, &seenFirst), STATUS_SUCCESS);
    while (step(first, &seenFirst) == STATUS_SUCCESS) {
    }
    while (step(second, &seenSecond) == STATUS_SUCCESS) {
    }
    std::vector<std::string> all = {"a", "b", "c", "d"};
    EXPECT_EQ(seenFirst, all);
    EXPECT_EQ(seenSecond, all);
    m_Table->CloseEnumeration(first);
    m_Table->CloseEnumeration(second);
}

// The record an enumeration stands on may be deleted and freed by its caller
// before the next step; the walk goes on after it.
TEST_F(VolatileStoreTest, EnumerationContinuesAfterItsRecordIsFreed)
{
    STM_HANDLE partition = Partition(Collection(1));
    for (const char *name : {"a", "b", "c"}) {
        m_Table->CloseRecord(Named(partition, name));
    }
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(partition, 0, &enumeration), STATUS_SUCCESS);
    std::vector<std::string> seen;
    STM_HANDLE record = nullptr;
    while (m_Table->EnumerateNext(enumeration, &record) == STATUS_SUCCESS) {
        seen.push_back(RecordName(record));
        m_Table->DeleteRecord(record);
        m_Table->CloseRecord(record);
        if (seen.size() == 1) {
            m_Table->CloseRecord(Named(partition, "aa")); // inserted after the position
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "aa", "b", "c"}));
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    m_Table->CloseEnumeration(enumeration);
}

// Records still referenced when their collection is deleted stay readable
// through their handles and are freed at their last close. The collection
// itself, still held, is out of its root at once, refuses new records and
// goes at its last close; its records nobody holds go with the deletion.
TEST_F(VolatileStoreTest, CollectionDeletedUnderItsHoldersKeepsTheirRecords)
{
    STM_HANDLE collection = Collection(1, 2);
    STM_HANDLE held = Named(Partition(collection, 1), "held");
    ASSERT_EQ(Write(held, "long", std::string(40, 'z')), STATUS_SUCCESS);
    STM_HANDLE twice = nullptr;
    ASSERT_EQ(Open(Partition(collection, 1), "held", &twice), STATUS_SUCCESS);
    m_Table->CloseRecord(Named(Partition(collection, 0), "free"));
    ASSERT_EQ(m_Table->DeleteCollection(collection), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->DeleteCollection(collection), STATUS_SUCCESS); // again: nothing changes
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 1);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_PARTITIONS), 1);
    STM_HANDLE none = nullptr;
    EXPECT_EQ(Open(Partition(collection, 0), "free", &none), STATUS_KEY_DELETED);
    Wide fresh("fresh");
    BOOLEAN created = FALSE;
    EXPECT_EQ(m_Table->CreateRecord(Partition(collection, 0), &fresh.String, TRUE, &none, &created),
              STATUS_KEY_DELETED);
    EXPECT_EQ(none, nullptr);
    NTSTATUS end = STATUS_SUCCESS;
    EXPECT_TRUE(Enumerate(Partition(collection, 1), &end).empty());
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    EXPECT_EQ(m_Table->CloseCollection(collection), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_PARTITIONS), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_COLLECTION), 0);
    EXPECT_EQ(RecordName(held), "held");
    EXPECT_EQ(Read(twice, "long"), std::string(40, 'z'));
    ASSERT_EQ(Write(held, "more", "ok"), STATUS_SUCCESS);
    m_Table->CloseRecord(held);
    EXPECT_EQ(Read(twice, "more"), "ok");
    m_Table->CloseRecord(twice);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_NAME_ENTRY), 0);
    // A new collection of the same GUID starts empty.
    EXPECT_EQ(Enumerate(Partition(Collection(1), 0)), std::vector<std::string>{});
}

// A store deleted under a held collection: its slot is free at once, the
// collection is out of it and usable as a deleted one with everything in it
// left in place for its holders, and the collection and the root go at their
// last closes. An enumeration context holds its collection.
TEST_F(VolatileStoreTest, HeldCollectionOutlivesTheDeletionOfItsStore)
{
    STM_HANDLE collection = Collection(1, 2);
    STM_HANDLE again = Collection(1);
    ASSERT_EQ(again, collection);
    STM_HANDLE held = Named(Partition(collection, 1), "held");
    m_Table->CloseRecord(Named(Partition(collection, 0), "free"));
    m_Table->CloseRecord(Named(Partition(collection, 0), "later"));
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Table->OpenEnumeration(Partition(collection, 0), 0, &enumeration), STATUS_SUCCESS);
    STM_HANDLE step = nullptr;
    ASSERT_EQ(m_Table->EnumerateNext(enumeration, &step), STATUS_SUCCESS);
    EXPECT_EQ(RecordName(step), "free");
    m_Table->CloseRecord(step);

    ASSERT_EQ(m_Table->DeleteStore(m_Store), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->DeleteStore(m_Store), STATUS_NOT_FOUND); // out of its slot
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_ROOT), 1);              // held by the fixture's handle
    GUID other = Id(2);
    STM_HANDLE none = nullptr;
    EXPECT_EQ(m_Table->OpenCollection(m_Store, TRUE, &other, &none), STATUS_KEY_DELETED);
    EXPECT_EQ(m_Table->CreateCollection(m_Store, TRUE, &other, 1, &none), STATUS_KEY_DELETED);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(RecordName(held), "held");
    ASSERT_EQ(Write(held, "more", std::string(20, 'm')), STATUS_SUCCESS);
    EXPECT_EQ(m_Table->EnumerateNext(enumeration, &step), STATUS_NOT_FOUND);
    EXPECT_EQ(Open(Partition(collection, 0), "later", &none), STATUS_KEY_DELETED);
    Wide fresh("fresh");
    BOOLEAN created = FALSE;
    EXPECT_EQ(m_Table->CreateRecord(Partition(collection, 1), &fresh.String, TRUE, &none, &created),
              STATUS_KEY_DELETED);
    EXPECT_TRUE(Enumerate(Partition(collection, 1)).empty());
    EXPECT_EQ(m_Table->DeleteCollection(collection), STATUS_SUCCESS);
    // Its records stay in place until the collection goes.
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 3);

    // A store of the same GUID is a new and empty one.
    BOOLEAN storeCreated = FALSE;
    STM_HANDLE store = nullptr;
    ASSERT_EQ(m_Table->OpenStore(&m_StoreId, &storeCreated, &store), STATUS_SUCCESS);
    EXPECT_TRUE(storeCreated);
    EXPECT_NE(store, m_Store);
    GUID same = Id(1);
    STM_HANDLE renewed = nullptr;
    ASSERT_EQ(m_Table->OpenCollection(store, TRUE, &same, &renewed), STATUS_SUCCESS);
    EXPECT_NE(renewed, collection);
    EXPECT_TRUE(Enumerate(Partition(renewed, 0)).empty());

    m_Table->CloseCollection(collection);
    m_Table->CloseCollection(again);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_PARTITIONS), 2); // the enumeration holds it
    m_Table->CloseEnumeration(enumeration);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_PARTITIONS), 1);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 1); // the held one, detached
    EXPECT_EQ(Read(held, "more"), std::string(20, 'm'));
    m_Table->CloseRecord(held);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_RECORD), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_DATA), 0);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_ROOT), 2);
    EXPECT_EQ(m_Table->CloseStore(m_Store), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_PTN_ROOT), 1);
    m_Store = store;
}

TEST_F(VolatileStoreTest, StoreEndFreesRecordsStillHeld)
{
    STM_HANDLE record = Named(Partition(Collection(1)), "held");
    ASSERT_EQ(m_Table->DeleteStore(m_Store), STATUS_SUCCESS);
    EXPECT_EQ(RecordName(record), "held");
    // The uninitialisation in TearDown frees it; the counters show it.
}

struct AllocationFailureCase {
    const char *Name;
    ULONG Tag;
    const char *Line;
};

void PrintTo(const AllocationFailureCase &c, std::ostream *os) { *os << c.Name; }

class VolatileStoreAllocationTest : public VolatileStoreTest,
                                    public ::testing::WithParamInterface<AllocationFailureCase> {};

// Every allocation that fails leaves the store as it was: the operation can
// be repeated once memory is back and the counters return to zero.
TEST_P(VolatileStoreAllocationTest, FailureLeavesNothingBehind)
{
    const AllocationFailureCase &c = GetParam();
    STM_HANDLE partition = Partition(Collection(1));
    STM_HANDLE record = Named(partition, "r");
    ASSERT_EQ(Write(record, "old", "previous"), STATUS_SUCCESS);
    // "name", "old" and six more fill the first block.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Write(record, "fill" + std::to_string(i), "f"), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Pool.Objects(QV_TAG_STM_VALUE_BLOCK), 1);
    LONG64 objects[sizeof(kStoreTags) / sizeof(kStoreTags[0])];
    for (size_t i = 0; i < std::size(kStoreTags); ++i) {
        objects[i] = m_Pool.Objects(kStoreTags[i]);
    }

    qv::testing::TraceCapture trace;
    g_FailTag = c.Tag;
    GUID id = Id(2);
    GUID storeId = Id(3);
    STM_HANDLE handle = nullptr;
    BOOLEAN created = FALSE;
    std::string longData(20, 'L');
    // Names over 128 bytes have a block of their own; shorter ones live in the record.
    Wide newName(c.Tag == QV_TAG_PTN_RECORD_NAME ? std::string(80, 'n') : std::string("new"));
    auto attempt = [&]() -> NTSTATUS {
        switch (c.Tag) {
        case QV_TAG_PTN_ROOT:
            return m_Table->OpenStore(&storeId, &created, &handle);
        case QV_TAG_PTN_COLLECTION:
        case QV_TAG_PTN_PARTITIONS:
            return m_Table->CreateCollection(m_Store, TRUE, &id, 3, &handle);
        case QV_TAG_PTN_RECORD:
        case QV_TAG_PTN_RECORD_NAME:
            return m_Table->CreateRecord(partition, &newName.String, TRUE, &handle, &created);
        case QV_TAG_PTN_ENUMERATION:
            return m_Table->OpenEnumeration(partition, 0, &handle);
        case QV_TAG_STM_VALUE_DATA:
            return Write(record, "old", longData);
        default: // a new block and a new name
            return Write(record, "ninth", "n");
        }
    };
    EXPECT_EQ(attempt(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.Contains(c.Line)) << trace.Text();
    for (size_t i = 0; i < std::size(kStoreTags); ++i) {
        EXPECT_EQ(m_Pool.Objects(kStoreTags[i]), objects[i]) << "tag " << kStoreTags[i];
    }
    EXPECT_EQ(Read(record, "old"), "previous");

    g_FailTag = ~0u;
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    switch (c.Tag) {
    case QV_TAG_PTN_RECORD:
    case QV_TAG_PTN_RECORD_NAME:
        EXPECT_TRUE(created);
        m_Table->CloseRecord(handle);
        break;
    case QV_TAG_PTN_ENUMERATION:
        m_Table->CloseEnumeration(handle);
        break;
    case QV_TAG_PTN_COLLECTION:
    case QV_TAG_PTN_PARTITIONS:
        EXPECT_EQ(m_Table->OpenPartition(handle, 2, &handle), STATUS_SUCCESS);
        break;
    case QV_TAG_STM_VALUE_DATA:
        EXPECT_EQ(Read(record, "old"), longData);
        break;
    case QV_TAG_STM_VALUE_BLOCK:
    case QV_TAG_STM_NAME_ENTRY:
        EXPECT_EQ(Read(record, "ninth"), "n");
        break;
    default:
        break;
    }
    m_Table->CloseRecord(record);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, VolatileStoreAllocationTest,
    ::testing::Values(AllocationFailureCase{"Root", QV_TAG_PTN_ROOT, "PtnCreateRoot failed:"},
                      AllocationFailureCase{"CollectionElement", QV_TAG_PTN_COLLECTION,
                                            "Couldn't allocate for a collection"},
                      AllocationFailureCase{"PartitionArray", QV_TAG_PTN_PARTITIONS, "Partition allocation failed:"},
                      AllocationFailureCase{"RecordElement", QV_TAG_PTN_RECORD, "Couldn't allocate for a record"},
                      AllocationFailureCase{"RecordName", QV_TAG_PTN_RECORD_NAME, "PtnInitializeRecord failed:"},
                      AllocationFailureCase{"EnumerationContext", QV_TAG_PTN_ENUMERATION,
                                            "Context allocation failed:"},
                      AllocationFailureCase{"ValueData", QV_TAG_STM_VALUE_DATA, "WriteValueInBuffer failed"},
                      AllocationFailureCase{"ValueBlock", QV_TAG_STM_VALUE_BLOCK, "AllocateValues failed"},
                      AllocationFailureCase{"NameEntry", QV_TAG_STM_NAME_ENTRY,
                                            "Couldn't allocate for STM_NAME_ENTRY"}),
    [](const auto &param) { return std::string(param.param.Name); });

TEST(VolatileStoreLifecycleTest, NameCacheFailureFailsTheInitialisation)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    g_FailTag = QV_TAG_STM_NAME_CACHE;
    VolatileStoreSetAllocationRoutines(FailingAllocate, PlainFree);
    EXPECT_EQ(VolatileStoreInitialize(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(trace.Contains("InitializeNameCache failed"));
    EXPECT_TRUE(trace.Contains("NameCacheInitialize failed:"));
    g_FailTag = ~0u;
    // The failed initialisation unset the routines: the defaults serve now.
    ASSERT_EQ(VolatileStoreInitialize(), STATUS_SUCCESS);
    GUID id = Id(1);
    STM_HANDLE store = nullptr;
    BOOLEAN created = FALSE;
    EXPECT_EQ(GetVolatileStoreInterface()->OpenStore(&id, &created, &store), STATUS_SUCCESS);
    VolatileStoreUninitialize();
    for (ULONG tag : kStoreTags) {
        EXPECT_EQ(pool.Objects(tag), 0) << "tag " << tag;
    }
}

// Threads work as the storage manager does: each partition has a
// reader-writer lock, taken exclusive to create, write and delete and shared
// to read and enumerate; enumerations of one partition run side by side.
TEST_F(VolatileStoreTest, ConcurrentPartitionsRecordsAndEnumerations)
{
    constexpr ULONG kPartitions = 4;
    constexpr int kThreads = 6;
    constexpr int kRounds = 1500;
    STM_HANDLE collection = Collection(1, kPartitions);
    RwLock locks[kPartitions];
    for (RwLock &lock : locks) {
        ASSERT_EQ(lock.Initialize(), STATUS_SUCCESS);
    }
    std::atomic<int> failures{0};
    auto worker = [&](int thread) {
        std::mt19937 random(thread);
        for (int round = 0; round < kRounds; ++round) {
            ULONG index = random() % kPartitions;
            STM_HANDLE partition = nullptr;
            m_Table->OpenPartition(collection, index, &partition);
            std::string name = "t" + std::to_string(thread) + "-" + std::to_string(random() % 16);
            Wide wide(name);
            switch (random() % 4) {
            case 0: { // create or update, sometimes delete
                locks[index].AcquireExclusive();
                STM_HANDLE record = nullptr;
                BOOLEAN created = FALSE;
                if (m_Table->CreateRecord(partition, &wide.String, TRUE, &record, &created) == STATUS_SUCCESS) {
                    std::string data = name + std::string(random() % 24, '#');
                    if (Write(record, "name", name) != STATUS_SUCCESS ||
                        Write(record, "{shared-attribute}", data) != STATUS_SUCCESS) {
                        failures++;
                    }
                    if (random() % 3 == 0) {
                        m_Table->DeleteRecord(record);
                    }
                    m_Table->CloseRecord(record);
                }
                locks[index].ReleaseExclusive();
                break;
            }
            case 1: { // read
                locks[index].AcquireShared();
                STM_HANDLE record = nullptr;
                if (m_Table->OpenRecord(partition, &wide.String, &record) == STATUS_SUCCESS) {
                    if (RecordName(record) != name) {
                        failures++;
                    }
                    m_Table->CloseRecord(record);
                }
                locks[index].ReleaseShared();
                break;
            }
            default: { // enumerate
                locks[index].AcquireShared();
                STM_HANDLE enumeration = nullptr;
                if (m_Table->OpenEnumeration(partition, 0, &enumeration) == STATUS_SUCCESS) {
                    std::string previous;
                    bool first = true;
                    STM_HANDLE record = nullptr;
                    while (m_Table->EnumerateNext(enumeration, &record) == STATUS_SUCCESS) {
                        std::string current = RecordName(record);
                        if (!first && !(previous < current)) {
                            failures++;
                        }
                        previous = current;
                        first = false;
                        m_Table->CloseRecord(record);
                    }
                    m_Table->CloseEnumeration(enumeration);
                }
                locks[index].ReleaseShared();
                break;
            }
            }
        }
    };
    // Roots and collections change beside the record work.
    auto opener = [&]() {
        for (int round = 0; round < kRounds; ++round) {
            GUID id = Id(1000 + round % 8);
            STM_HANDLE other = nullptr;
            if (m_Table->OpenCollection(m_Store, TRUE, &id, &other) != STATUS_SUCCESS) {
                failures++;
            } else if (round % 5 == 0) {
                m_Table->DeleteCollection(other);
            }
            GUID storeId = Id(2000 + round % 2);
            BOOLEAN created = FALSE;
            STM_HANDLE store = nullptr;
            if (m_Table->OpenStore(&storeId, &created, &store) != STATUS_SUCCESS) {
                failures++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    threads.emplace_back(opener);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> all;
    for (ULONG i = 0; i < kPartitions; ++i) {
        std::vector<std::string> names = Enumerate(Partition(collection, i));
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        all.insert(all.end(), names.begin(), names.end());
    }
    EXPECT_FALSE(all.empty());
}

} // namespace
