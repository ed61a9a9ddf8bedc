// The disposition actor: record changes by key, field and tag operations,
// their refusals, and concurrent changes of one record.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "sensor/stores/partition_locker.h"

namespace {

using namespace qv::testing;
using qv::content::SmFieldSpec;
using qv::content::SmTagCollectionGuid;

// Event dispositions by index (0 is the tree end).
enum : ULONG {
    kIncrement = 1,
    kDecrement,
    kUpdateOnlyImage,
    kDelete,
    kImageIfAbsent,
    kImageOverwrite,
    kFlags32Or,
    kFlags32And,
    kFlags64Or,
    kCountFromField,
    kFlags32Reset,
    kTagsUnion,
    kTagsConstant,
    kTagsNineBytes,
    kTagsIncrement,
    kFlags32FromOptional,
    kFlags32Required,
    kTagsReset,
    kDispositionCount,
};

SmFieldSpec FromField(const SmGuid &attribute, uint16_t field, uint8_t operation)
{
    return {attribute, field, operation, false, 0, {}, {}};
}

SmFieldSpec TagConstant(uint8_t operation, std::vector<std::vector<uint8_t>> tags)
{
    return {SmTagCollectionGuid(), 0, operation, true, 0, {}, std::move(tags)};
}

qv::content::SmConfigSpec DispositionSchema()
{
    qv::content::SmConfigSpec config = TestSchema();
    config.EventDispositions.resize(kDispositionCount);
    auto set = [&](ULONG index, uint16_t type, SmFieldSpec field) {
        config.EventDispositions[index].Records.push_back(ByUpid(type, {field}));
    };
    set(kIncrement, 1, FromField(kCount, 0, SM_FIELD_INCREMENT));
    set(kDecrement, 1, FromField(kCount, 0, SM_FIELD_DECREMENT));
    set(kUpdateOnlyImage, SM_RECORD_UPDATE_ONLY, FromField(kImage, kFieldImage, SM_FIELD_OVERWRITE));
    set(kDelete, SM_RECORD_DELETE, FromField(kImage, 0, 0));
    set(kImageIfAbsent, 1, FromField(kImage, kFieldImage, SM_FIELD_SET_IF_ABSENT));
    set(kImageOverwrite, 1, FromField(kImage, kFieldImage, SM_FIELD_OVERWRITE));
    set(kFlags32Or, 1, FromField(kFlags32, kFieldFlags32, SM_FIELD_OR));
    set(kFlags32And, 1, FromField(kFlags32, kFieldFlags32, SM_FIELD_AND));
    set(kFlags64Or, 1, FromField(kFlags64, kFieldFlags64, SM_FIELD_OR));
    set(kCountFromField, 1, FromField(kCount, kFieldCount, SM_FIELD_OVERWRITE));
    set(kFlags32Reset, 1, FromField(kFlags32, 0, SM_FIELD_RESET));
    set(kTagsUnion, 1, FromField(SmTagCollectionGuid(), kFieldTags, SM_FIELD_UNION));
    set(kTagsConstant, 1, TagConstant(SM_FIELD_OVERWRITE, {{0x01}, {0x02, 0x01}, {1, 0, 0, 0, 0x10, 0, 0, 0}}));
    set(kTagsNineBytes, 1, TagConstant(SM_FIELD_OVERWRITE, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}));
    set(kTagsIncrement, 1, FromField(SmTagCollectionGuid(), kFieldTags, SM_FIELD_INCREMENT));
    set(kFlags32FromOptional, 1, FromField(kFlags32, kFieldOptional, SM_FIELD_OVERWRITE));
    set(kFlags32Required, 1, FromField(kFlags32, kFieldFlags32, SM_FIELD_OVERWRITE));
    set(kTagsReset, 1, FromField(SmTagCollectionGuid(), 0, SM_FIELD_RESET));
    return config;
}

class SmDispositionActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready);
        ASSERT_EQ(m_World.Configure(DispositionSchema()), STATUS_SUCCESS);
        ASSERT_NE(m_World.Actor(), nullptr);
    }

    NTSTATUS Apply(ULONG index, ULONG64 upid, const std::function<void(TestEvent &)> &fill = nullptr)
    {
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, upid);
        if (fill) {
            fill(event);
        }
        return m_World.Actor()->Apply(&m_World.Bus, &event, index);
    }
    ULONG ReadU32(ULONG64 upid, const SmGuid &attribute)
    {
        const std::vector<UCHAR> bytes = m_World.Read(upid, attribute);
        ULONG value = 0xDEADBEEF;
        if (bytes.size() == sizeof(value)) {
            memcpy(&value, bytes.data(), sizeof(value));
        }
        return value;
    }
    // The number of tags of the record, or -1 without a record.
    int TagCount(ULONG64 upid)
    {
        const std::vector<UCHAR> bytes = m_World.Read(upid, SmTagCollectionGuid());
        if (bytes.size() != sizeof(ULONG64)) {
            return -1;
        }
        ITagCollection *tags = nullptr;
        memcpy(&tags, bytes.data(), sizeof(tags));
        ULONG count = 0;
        // The cell's reference went with its result set: take the count
        // through a query that keeps it.
        IResultSet *result = m_World.NewResultSet();
        const SM_ID collection = ToSmId(kProcesses);
        const SM_ID id = ToSmId(SmTagCollectionGuid());
        EXPECT_EQ(m_World.Model->SimpleQuery(&collection, 1, &id, &upid, sizeof(upid), result), STATUS_SUCCESS);
        const void *value = nullptr;
        ULONG length = 0;
        EXPECT_EQ(result->SetCurrentRow(0), STATUS_SUCCESS);
        EXPECT_EQ(result->GetAttribute(0, &value, &length), STATUS_SUCCESS);
        memcpy(&tags, value, sizeof(tags));
        EXPECT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
        result->Release();
        return static_cast<int>(count);
    }
    ITagCollection *EmptyTags()
    {
        ITagSet *set = nullptr;
        EXPECT_EQ(m_World.Program().Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        set->Release();
        return collection;
    }

    SmWorld m_World;
};

TEST_F(SmDispositionActorTest, FieldOperationsOnNewAndExistingRecords)
{
    struct Step {
        ULONG Index;
        std::function<void(TestEvent &)> Fill;
    };
    struct Case {
        const char *Label;
        std::vector<Step> Steps;
        NTSTATUS LastStatus;
        SmGuid Attribute;
        ULONG Expected; // 0xDEADBEEF: the record or value is absent
    };
    auto flags32 = [](ULONG v) { return [v](TestEvent &e) { e.Set<ULONG>(kFieldFlags32, v); }; };
    auto count = [](ULONG v) { return [v](TestEvent &e) { e.Set<ULONG>(kFieldCount, v); }; };
    const Case cases[] = {
        {"increment on a new record", {{kIncrement, nullptr}}, STATUS_SUCCESS, kCount, 1},
        {"increment twice", {{kIncrement, nullptr}, {kIncrement, nullptr}}, STATUS_SUCCESS, kCount, 2},
        {"decrement on a new record", {{kDecrement, nullptr}}, STATUS_SM_ATTRIBUTE_ABSENT, kCount, 0xDEADBEEF},
        {"decrement below zero",
         {{kCountFromField, count(0)}, {kDecrement, nullptr}},
         STATUS_INTEGER_OVERFLOW,
         kCount,
         0},
        {"increment past the top",
         {{kCountFromField, count(0xFFFFFFFF)}, {kIncrement, nullptr}},
         STATUS_INTEGER_OVERFLOW,
         kCount,
         0xFFFFFFFF},
        {"update-only without a record",
         {{kUpdateOnlyImage, [](TestEvent &e) { e.SetBuffer(kFieldImage, {'x'}); }}},
         STATUS_SM_NOTHING_TO_UPDATE,
         kCount,
         0xDEADBEEF},
        {"delete without a record", {{kDelete, nullptr}}, STATUS_SUCCESS, kCount, 0xDEADBEEF},
        {"delete", {{kIncrement, nullptr}, {kDelete, nullptr}}, STATUS_SUCCESS, kCount, 0xDEADBEEF},
        {"delete then increment starts afresh",
         {{kIncrement, nullptr}, {kIncrement, nullptr}, {kDelete, nullptr}, {kIncrement, nullptr}},
         STATUS_SUCCESS,
         kCount,
         1},
        {"OR into an absent attribute", {{kFlags32Or, flags32(0x30)}}, STATUS_SUCCESS, kFlags32, 0x30},
        {"AND into an absent attribute", {{kFlags32And, flags32(0x30)}}, STATUS_SUCCESS, kFlags32, 0},
        {"OR then AND", {{kFlags32Or, flags32(0x3C)}, {kFlags32And, flags32(0x0F)}}, STATUS_SUCCESS, kFlags32, 0x0C},
        {"reset zero-fills", {{kFlags32Or, flags32(0x3C)}, {kFlags32Reset, nullptr}}, STATUS_SUCCESS, kFlags32, 0},
        {"missing optional field is skipped",
         {{kFlags32Or, flags32(5)}, {kFlags32FromOptional, nullptr}},
         STATUS_SUCCESS,
         kFlags32,
         5},
        {"missing required field", {{kFlags32Required, nullptr}}, STATUS_UNSUCCESSFUL, kFlags32, 0xDEADBEEF},
        {"increment of the tag collection is refused",
         {{kTagsIncrement, nullptr}},
         STATUS_UNSUCCESSFUL,
         kCount,
         0xDEADBEEF},
        {"a 9-byte tag constant", {{kTagsNineBytes, nullptr}}, STATUS_VERSION_MISMATCH, kCount, 0xDEADBEEF},
    };
    ULONG64 upid = 100;
    for (const Case &c : cases) {
        ++upid;
        NTSTATUS status = STATUS_SUCCESS;
        for (const Step &step : c.Steps) {
            status = Apply(step.Index, upid, step.Fill);
        }
        EXPECT_EQ(status, c.LastStatus) << c.Label;
        EXPECT_EQ(ReadU32(upid, c.Attribute), c.Expected) << c.Label;
    }
}

TEST_F(SmDispositionActorTest, SetIfAbsentKeepsAndOverwriteReplaces)
{
    auto image = [](const char *text) {
        return [text](TestEvent &e) { e.SetBuffer(kFieldImage, std::vector<UCHAR>(text, text + strlen(text))); };
    };
    ASSERT_EQ(Apply(kImageOverwrite, 5, image("/bin/first")), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kImageIfAbsent, 5, image("/bin/second")), STATUS_SUCCESS);
    std::vector<UCHAR> value = m_World.Read(5, kImage);
    EXPECT_EQ(std::string(value.begin(), value.end()), "/bin/first");
    ASSERT_EQ(Apply(kImageOverwrite, 5, image("/bin/third")), STATUS_SUCCESS);
    value = m_World.Read(5, kImage);
    EXPECT_EQ(std::string(value.begin(), value.end()), "/bin/third");
    // An update-only change of an existing record keeps its other values.
    ASSERT_EQ(Apply(kIncrement, 5), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kUpdateOnlyImage, 5, image("/bin/fourth")), STATUS_SUCCESS);
    EXPECT_EQ(ReadU32(5, kCount), 1u);
    // A 64-bit OR.
    ASSERT_EQ(Apply(kFlags64Or, 5, [](TestEvent &e) { e.Set<ULONG64>(kFieldFlags64, 0x100000000ull); }),
              STATUS_SUCCESS);
    const std::vector<UCHAR> flags = m_World.Read(5, kFlags64);
    EXPECT_EQ(flags, Bytes<ULONG64>(0x100000000ull));
}

TEST_F(SmDispositionActorTest, RecordCountersFollowInsertsAndDeletes)
{
    ULONG64 before = 0;
    ASSERT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &before), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kIncrement, 1), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kIncrement, 1), STATUS_SUCCESS); // an update: no new record
    ASSERT_EQ(Apply(kIncrement, 2), STATUS_SUCCESS);
    ULONG64 count = 0;
    ASSERT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, before + 2);
    ASSERT_EQ(Apply(kDelete, 2), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kDelete, 2), STATUS_SUCCESS); // absent: unchanged
    ASSERT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, before + 1);
    ULONG64 enumerated = 0;
    ASSERT_EQ(m_World.Model->CountRecords(ToGuid(kProcesses), &enumerated), STATUS_SUCCESS);
    EXPECT_EQ(enumerated, 1u);
    IResultSet *result = m_World.NewResultSet();
    EXPECT_EQ(m_World.Model->RetrieveRandomIndexes(ToGuid(kProcesses), 5, result), STATUS_SUCCESS);
    ASSERT_EQ(result->GetRowCount(), 1u);
    const void *value = nullptr;
    ULONG length = 0;
    ASSERT_EQ(result->SetCurrentRow(0), STATUS_SUCCESS);
    ASSERT_EQ(result->GetAttribute(0, &value, &length), STATUS_SUCCESS);
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(value), 1u);
    result->Release();
}

TEST_F(SmDispositionActorTest, TagOperationsReadAndStoreTheRecordsTags)
{
    EXPECT_EQ(TagCount(9), -1);
    ASSERT_EQ(Apply(kTagsConstant, 9), STATUS_SUCCESS);
    EXPECT_EQ(TagCount(9), 3); // 1, 2 and 8 bytes long
    // A union with an empty collection leaves them.
    ITagCollection *empty = EmptyTags();
    ASSERT_EQ(Apply(kTagsUnion, 9, [&](TestEvent &e) { e.SetTags(kFieldTags, empty); }), STATUS_SUCCESS);
    EXPECT_EQ(TagCount(9), 3);
    empty->Release();
    // A reset empties the bitmap and the array of long tags alike: neither
    // stored one stays.
    ASSERT_EQ(Apply(kTagsReset, 9), STATUS_SUCCESS);
    EXPECT_EQ(TagCount(9), 0);
    ASSERT_EQ(Apply(kTagsConstant, 9), STATUS_SUCCESS);
    EXPECT_EQ(TagCount(9), 3);
}

// The stored array of long tags is read into the write and then outgrown:
// the tag set frees that cell's buffer for a bigger one.
TEST_F(SmDispositionActorTest, TagsOutgrowingTheStoredOnesAreAllKept)
{
    PoolCounters pool;
    ASSERT_EQ(Apply(kTagsConstant, 9), STATUS_SUCCESS);
    ASSERT_EQ(TagCount(9), 3); // one of them long
    for (const int added : {3, 40}) {
        std::vector<ULONG64> tags;
        std::vector<const ULONG64 *> references;
        tags.reserve(added);
        for (int i = 0; i < added; ++i) {
            tags.push_back(0x7000000000ull + static_cast<ULONG64>(added) * 1000 + static_cast<ULONG64>(i));
            references.push_back(&tags.back());
        }
        ITagSet *set = nullptr;
        ASSERT_EQ(m_World.Program().Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
        ASSERT_EQ(set->PopulateByArray(references.data(), static_cast<ULONG>(added)), STATUS_SUCCESS);
        ITagCollection *more = nullptr;
        ASSERT_EQ(set->ProduceTagCollection(false, &more), STATUS_SUCCESS);
        set->Release();
        EXPECT_EQ(Apply(kTagsUnion, 9, [&](TestEvent &e) { e.SetTags(kFieldTags, more); }), STATUS_SUCCESS) << added;
        more->Release();
    }
    EXPECT_EQ(TagCount(9), 3 + 3 + 40);
    EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_SM_ATTRIBUTE), 0);
}

// Values short and long, written new and over each other, come back whole;
// the write's copies all go with it.
TEST_F(SmDispositionActorTest, ValuesOfAnyLengthAreStoredWhole)
{
    auto image = [](ULONG length, char seed) {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; ++i) {
            bytes[i] = static_cast<UCHAR>(seed + i % 61);
        }
        return bytes;
    };
    struct Case {
        const char *Label;
        std::vector<ULONG> Lengths; // written in turn to one record
    };
    const Case cases[] = {
        {"one short", {12}},
        {"one filling the write's own room", {500}},
        {"one past the write's own room", {600}},
        {"one of many kilobytes", {5000}},
        {"short, long, short", {12, 5000, 40}},
        {"long, longer", {700, 3000}},
    };
    PoolCounters pool;
    ULONG64 upid = 300;
    for (const Case &c : cases) {
        ++upid;
        char seed = 'a';
        for (const ULONG length : c.Lengths) {
            ++seed;
            const std::vector<UCHAR> value = image(length, seed);
            ASSERT_EQ(Apply(kImageOverwrite, upid, [&](TestEvent &e) { e.SetBuffer(kFieldImage, value); }),
                      STATUS_SUCCESS)
                << c.Label << " " << length;
            // An update that carries the stored value over to the write.
            ASSERT_EQ(Apply(kIncrement, upid), STATUS_SUCCESS) << c.Label;
            EXPECT_EQ(m_World.Read(upid, kImage), value) << c.Label << " " << length;
        }
        EXPECT_EQ(ReadU32(upid, kCount), static_cast<ULONG>(c.Lengths.size())) << c.Label;
        EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0) << c.Label;
    }
}

// A write of a key and a few small values takes no pool block of its own.
TEST_F(SmDispositionActorTest, SmallWritesTakeNoDescriptorBlocks)
{
    PoolCounters pool;
    ASSERT_EQ(Apply(kIncrement, 400), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kIncrement, 400), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kFlags64Or, 400, [](TestEvent &e) { e.Set<ULONG64>(kFieldFlags64, 6); }), STATUS_SUCCESS);
    ASSERT_EQ(Apply(kDelete, 400), STATUS_SUCCESS);
    EXPECT_EQ(pool.MaxObjects(QV_TAG_SM_DESCRIPTOR), 0);
    EXPECT_EQ(pool.MaxObjects(QV_TAG_STORAGE_MANAGER), 0);
}

TEST_F(SmDispositionActorTest, UnknownIndexesAndBadKeysChangeNothing)
{
    EXPECT_EQ(Apply(kDispositionCount, 1), STATUS_NOT_FOUND);
    TestEvent noKey;
    EXPECT_EQ(m_World.Actor()->Apply(&m_World.Bus, &noKey, kIncrement), STATUS_UNSUCCESSFUL);
    ULONG64 count = 0;
    ASSERT_EQ(m_World.Model->CountRecords(ToGuid(kProcesses), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(SmDispositionActorTest, ConcurrentIncrementsOfOneRecordAreAllCounted)
{
    constexpr int kThreads = 8;
    constexpr int kIncrements = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                if (!NT_SUCCESS(Apply(kIncrement, 77))) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ReadU32(77, kCount), static_cast<ULONG>(kThreads * kIncrements));
}

// Threads inserting, updating and deleting the same few records: no change
// finds its record created or deleted under it (each takes the partition
// lock around its lookup and its write), and the record counter ends at
// the number of records there are.
TEST_F(SmDispositionActorTest, ConcurrentInsertsAndDeletesOfSharedRecordsStayConsistent)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    constexpr ULONG64 kKeys = 24;
    ULONG64 before = 0;
    ASSERT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &before), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const ULONG64 upid = 500 + static_cast<ULONG64>(i * 7 + t) % kKeys;
                const ULONG index = (i + t) % 3 == 0 ? kDelete : kIncrement;
                if (!NT_SUCCESS(Apply(index, upid))) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ULONG64 counted = 0;
    ASSERT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &counted), STATUS_SUCCESS);
    ULONG64 enumerated = 0;
    ASSERT_EQ(m_World.Model->CountRecords(ToGuid(kProcesses), &enumerated), STATUS_SUCCESS);
    EXPECT_EQ(counted - before, enumerated);
    ULONG64 present = 0;
    for (ULONG64 upid = 500; upid < 500 + kKeys; ++upid) {
        ULONG rows = 0;
        const std::vector<UCHAR> count = m_World.Read(upid, kCount, &rows);
        present += rows;
        if (rows != 0) {
            EXPECT_EQ(count.size(), sizeof(ULONG)) << upid;
        }
    }
    EXPECT_EQ(present, enumerated);
}

} // namespace

namespace {

// Index 0: a reaped process whose tree still has another process changes
// only the tree map; the tree's last process ends the tree.
TEST(SmDispositionTreeEndTest, OnlyTheTreesLastProcessEndsIt)
{
    SmWorld world;
    ASSERT_TRUE(world.Ready);
    qv::content::SmConfigSpec config = TestSchema();
    constexpr ULONG kStart = 0x3A000001;
    constexpr ULONG kReap = 0x31000132;
    constexpr ULONG kLookOnly = 0x11111111; // no entry: a plain lookup
    config.Identities = {{kStart, {{0x6, UID_FLAG_NEW}, {kFieldTreeId, UID_FLAG_NEW | UID_FLAG_PROPAGATE}}},
                         {kReap, {{kFieldTreeId, UID_FLAG_REMOVE}}}};
    ASSERT_EQ(world.Configure(config), STATUS_SUCCESS);
    IUidState *uids = nullptr;
    ASSERT_EQ(world.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&uids)), STATUS_SUCCESS);
    constexpr ULONG64 kParent = 0x100000, kChild = 0x200000;
    ASSERT_EQ(uids->SetIdAndUid(0x6, kStart, 4100, kParent), STATUS_SUCCESS);
    ASSERT_EQ(uids->SetIdAndUid(0x6, kStart, 4101, kChild), STATUS_SUCCESS);
    ULONG64 tree = 0, childTree = 0;
    ASSERT_EQ(uids->PropagateUid(kFieldTreeId, kStart, 0, kParent, &tree), STATUS_SUCCESS);
    ASSERT_EQ(uids->PropagateUid(kFieldTreeId, kStart, kParent, kChild, &childTree), STATUS_SUCCESS);
    EXPECT_EQ(childTree, tree);

    auto reap = [&](ULONG64 upid) {
        TestEvent event(kReap);
        event.Set<ULONG64>(0x2, upid);
        return world.Actor()->Apply(&world.Bus, &event, 0);
    };
    EXPECT_EQ(reap(kChild), STATUS_SUCCESS); // the parent still holds the tree
    ULONG64 found = 0;
    EXPECT_EQ(uids->GetUid(kFieldTreeId, kLookOnly, kParent, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, tree);
    // The last one: the tree map empties (the throw itself needs a bus
    // with the event's manifest, which this test bus has not).
    EXPECT_NE(reap(kParent), STATUS_SUCCESS);
    EXPECT_EQ(uids->GetUid(kFieldTreeId, kLookOnly, kParent, &found), STATUS_NOT_FOUND);
    // A ReapProcess without the UPID changes nothing.
    TestEvent empty(kReap);
    EXPECT_EQ(world.Actor()->Apply(&world.Bus, &empty, 0), STATUS_SUCCESS);
    uids->Release();
}

// A tree of several processes reaped in any order: each reap takes only its
// own process out, the last one ends the tree, and the tree maps hold no
// node of it afterwards.
TEST(SmDispositionTreeEndTest, ProcessesOfATreeReapedInAnyOrderEndItOnce)
{
    SmWorld world;
    ASSERT_TRUE(world.Ready);
    qv::content::SmConfigSpec config = TestSchema();
    constexpr ULONG kStart = 0x3A000001;
    constexpr ULONG kReap = 0x31000132;
    constexpr ULONG kLookOnly = 0x11111111;
    config.Identities = {{kStart, {{0x6, UID_FLAG_NEW}, {kFieldTreeId, UID_FLAG_NEW | UID_FLAG_PROPAGATE}}},
                         {kReap, {{kFieldTreeId, UID_FLAG_REMOVE}}}};
    ASSERT_EQ(world.Configure(config), STATUS_SUCCESS);
    IUidState *uids = nullptr;
    ASSERT_EQ(world.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&uids)), STATUS_SUCCESS);
    PoolCounters pool;
    auto reap = [&](ULONG64 upid) {
        TestEvent event(kReap);
        event.Set<ULONG64>(0x2, upid);
        return world.Actor()->Apply(&world.Bus, &event, 0);
    };
    const std::vector<std::vector<ULONG64>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
    ULONG64 base = 0x300000;
    for (const std::vector<ULONG64> &order : orders) {
        base += 0x100;
        const LONG64 nodes = pool.Objects(QV_TAG_TREEID_MAP);
        ULONG64 tree = 0;
        ASSERT_EQ(uids->PropagateUid(kFieldTreeId, kStart, 0, base, &tree), STATUS_SUCCESS);
        for (ULONG64 i = 1; i < order.size(); ++i) {
            ULONG64 child = 0;
            ASSERT_EQ(uids->PropagateUid(kFieldTreeId, kStart, base, base + i, &child), STATUS_SUCCESS);
            ASSERT_EQ(child, tree);
        }
        for (size_t n = 0; n < order.size(); ++n) {
            const ULONG64 upid = base + order[n];
            const NTSTATUS status = reap(upid);
            ULONG64 found = 0;
            EXPECT_EQ(uids->GetUid(kFieldTreeId, kLookOnly, upid, &found), STATUS_NOT_FOUND) << upid;
            if (n + 1 < order.size()) {
                EXPECT_EQ(status, STATUS_SUCCESS) << upid;
                const ULONG64 other = base + order[n + 1];
                ASSERT_EQ(uids->GetUid(kFieldTreeId, kLookOnly, other, &found), STATUS_SUCCESS) << other;
                EXPECT_EQ(found, tree);
            } else {
                // The tree's end is thrown; this bus has no manifest for it.
                EXPECT_NE(status, STATUS_SUCCESS) << upid;
            }
        }
        EXPECT_EQ(pool.Objects(QV_TAG_TREEID_MAP), nodes);
    }
    uids->Release();
}

} // namespace

#include "core/collections/cc_construct.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "detect/bounding/bounding_manager.h"
#include "runtime/base/holders.h"
#include "sim/content/bounding_source.h"

namespace {

using qv::content::SmFieldCopySpec;
using qv::content::SmInlineOperationSpec;
using qv::content::SmRollupSpec;

// Rollups: new events built from the event and the model, thrown after the
// record changes, on a bus whose manifest knows the events they build.
constexpr ULONG kRollupStart = 0x3A000001;
constexpr ULONG kTagged = 0x3A0000A3;
constexpr ULONG kCounted = 0x3A0000A4;
constexpr ULONG kSelected = 0x3A0000A5;
constexpr ULONG kReap = 0x31000132;
constexpr ULONG64 kTagA = 0x10A000001005ull;
constexpr ULONG64 kTagB = 0x77;

constexpr char kRollupManifest[] = R"(
module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x3F3 }
data never_config { u32 0 }
filter never 0x472 config never_config
receiver smactor 0x3F3
field 2   Upid      type 1      wire 0
field 16  Count     type 3      wire 0
field 17  Flags     type 3      wire 0
field 72  TreeId    type 1      wire 0
field 74  Pattern   type 3      wire 0
field 337 Tags      type 0x8817 wire 1
field 338 TagsOut   type 0x8817 wire 1
field 50  Source    type 0x400  wire 2
event 0x3A000001 Start { Upid TreeId optional Pattern optional Tags optional Count optional Source optional }
event 0x3A0000A3 Tagged { Upid TreeId optional Pattern optional TagsOut optional Count optional Flags optional }
event 0x3A0000A4 Counted { Upid }
event 0x3A0000A5 Selected { Upid Count optional }
event 0x31000132 Reap { Upid }
route Start { node never { no { now smactor cookie 1 } } }
)";

std::vector<uint8_t> TagBytes(ULONG64 tag)
{
    std::vector<uint8_t> bytes(sizeof(tag));
    memcpy(bytes.data(), &tag, sizeof(tag));
    return bytes;
}

enum : ULONG {
    kRollupTag = 1,       // tags the record and throws Tagged
    kRollupTwo,           // Tagged, then Counted
    kRollupSecondFails,   // Tagged, then one whose inline constant has a 9-byte tag
    kRollupWrongType,     // an inline operation naming a plain field type
    kRollupBadKey,        // the key field is absent: the handling ends before any rollup
    kRollupElementFound,  // Selected, its Count from the source collection's u32
    kRollupElementAbsent, // Selected, its Count from an element the collection lacks
    kRollupElementBeyond, // Selected, its Count from a selector id past the id list
    kRollupCount,
};

SmRollupSpec TaggedRollup()
{
    SmRollupSpec rollup;
    rollup.Version = kTagged;
    // The tree id first: the pattern copied after it is accepted for it.
    rollup.Fields = {SmFieldCopySpec{kFieldUpid, kFieldUpid, false}, SmFieldCopySpec{kFieldUpid, kFieldTreeId, true},
                     SmFieldCopySpec{kFieldSecondIdentity, kFieldSecondIdentity, false}};
    // The record's counter after the event's change, by the event's UPID.
    rollup.Attributes = {{{{kProcesses, 2, kFieldUpid, {}, {}}}, {kCount}, {kFieldCount}, {kTypeU32}}};
    rollup.Parameters = {{kFieldFlags32, 0, {{9, 0, 0, 0}}}};
    SmInlineOperationSpec tags;
    tags.Destination = kFieldTagsOut;
    tags.Steps = {{0, SM_FIELD_UNION, {TagBytes(kTagA)}}, {kFieldTags, SM_FIELD_UNION, {}}};
    rollup.InlineOperations = {tags};
    return rollup;
}

qv::content::SmConfigSpec RollupSchema()
{
    qv::content::SmConfigSpec config = TestSchema();
    config.EventDispositions.resize(kRollupCount);
    const auto increment = FromField(kCount, 0, SM_FIELD_INCREMENT);
    config.EventDispositions[kRollupTag].Records = {
        ByUpid(1, {increment, TagConstant(SM_FIELD_UNION, {TagBytes(kTagA)})})};
    config.EventDispositions[kRollupTag].Rollups = {TaggedRollup()};
    SmRollupSpec counted;
    counted.Version = kCounted;
    counted.Fields = {SmFieldCopySpec{kFieldUpid, kFieldUpid, false}};
    config.EventDispositions[kRollupTwo].Records = {ByUpid(1, {increment})};
    config.EventDispositions[kRollupTwo].Rollups = {TaggedRollup(), counted};
    SmRollupSpec nineBytes = TaggedRollup();
    nineBytes.InlineOperations[0].Steps = {{0, SM_FIELD_UNION, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}}};
    config.EventDispositions[kRollupSecondFails].Records = {ByUpid(1, {increment})};
    config.EventDispositions[kRollupSecondFails].Rollups = {TaggedRollup(), nineBytes};
    SmRollupSpec wrongType = TaggedRollup();
    wrongType.InlineOperations[0].Type = kTypeU32;
    config.EventDispositions[kRollupWrongType].Records = {ByUpid(1, {increment})};
    config.EventDispositions[kRollupWrongType].Rollups = {wrongType};
    qv::content::SmRecordSpec byCount = ByUpid(1, {increment});
    byCount.Key.Index = kFieldCount;
    config.EventDispositions[kRollupBadKey].Records = {byCount};
    config.EventDispositions[kRollupBadKey].Rollups = {TaggedRollup()};
    // Element selectors of slot 1 (channel 51), as the element test's
    // bounding configuration numbers them.
    auto selected = [&](ULONG index, uint16_t selector) {
        SmRollupSpec rollup;
        rollup.Version = kSelected;
        rollup.Fields = {SmFieldCopySpec{kFieldUpid, kFieldUpid, false}};
        rollup.Elements = {{kFieldSourceCollection, {{selector, kFieldCount}}}};
        config.EventDispositions[index].Records = {ByUpid(1, {increment})};
        config.EventDispositions[index].Rollups = {rollup};
    };
    selected(kRollupElementFound, 0x4001);
    selected(kRollupElementAbsent, 0x4002);
    selected(kRollupElementBeyond, 0x4003);
    config.Identities = {{kRollupStart, {{0x6, UID_FLAG_NEW}, {kFieldTreeId, UID_FLAG_NEW | UID_FLAG_PROPAGATE}}},
                         {kTagged, {{kFieldSecondIdentity, UID_FLAG_ACCEPT}}},
                         {kReap, {{kFieldTreeId, UID_FLAG_REMOVE}, {kFieldSecondIdentity, UID_FLAG_REMOVE}}}};
    return config;
}

class SmRollupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Manifest.Ok()) << m_Manifest.Error();
        ASSERT_TRUE(m_World.Ready);
        ASSERT_EQ(m_World.Configure(RollupSchema()), STATUS_SUCCESS);
        ASSERT_NE(m_World.Actor(), nullptr);
        ASSERT_EQ(m_World.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&m_Uids)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Uids->SetIdAndUid(0x6, kRollupStart, 4100, kUpid1), STATUS_SUCCESS);
        ASSERT_EQ(m_Uids->PropagateUid(kFieldTreeId, kRollupStart, 0, kUpid1, &m_Tree), STATUS_SUCCESS);
    }
    void TearDown() override { ReleaseInterface(m_Uids); }

    NTSTATUS Apply(ULONG index, ULONG pattern, ITagCollection *tags = nullptr)
    {
        TestEvent event(kRollupStart);
        event.Set<ULONG64>(kFieldUpid, kUpid1);
        event.Set<ULONG>(kFieldSecondIdentity, pattern);
        // The inline operation's source field is required: without tags of
        // its own the event carries an empty collection.
        ITagCollection *empty = tags == nullptr ? NewTags({}) : nullptr;
        event.SetTags(kFieldTags, tags != nullptr ? tags : empty);
        ReleaseInterface(empty);
        return m_World.Actor()->Apply(&m_Bus, &event, index);
    }
    template <typename T>
    T Field(IEvent *event, USHORT fieldId)
    {
        T value{};
        const void *data = event->GetFieldData(fieldId);
        EXPECT_NE(data, nullptr) << "field " << fieldId;
        if (data != nullptr) {
            memcpy(&value, data, sizeof(value));
        }
        return value;
    }
    std::vector<ULONG64> Tags(IEvent *event, USHORT fieldId)
    {
        ITagCollection *tags = Field<ITagCollection *>(event, fieldId);
        std::vector<ULONG64> out(8);
        ULONG count = 0;
        if (tags == nullptr || !NT_SUCCESS(tags->GetTags(out.data(), static_cast<ULONG>(out.size()), &count))) {
            return {};
        }
        out.resize(count);
        return out;
    }
    ULONG64 Accepted()
    {
        ULONG64 pattern = 0;
        return NT_SUCCESS(m_Uids->GetUid(kFieldSecondIdentity, 0x11111111, m_Tree, &pattern)) ? pattern : 0;
    }
    ITagCollection *NewTags(std::vector<ULONG64> values)
    {
        ITagCollection *collection = nullptr;
        EXPECT_EQ(CreateTagCollectionFromTags(nullptr, values.data(), static_cast<ULONG>(values.size()), &collection),
                  STATUS_SUCCESS);
        return collection;
    }

    static constexpr ULONG64 kUpid1 = 0x300000;
    qv::testing::CompiledConfiguration m_Manifest{kRollupManifest};
    SmWorld m_World;
    ManifestBus m_Bus{m_Manifest.Ok() ? &m_Manifest.Sub()->Manifest : nullptr};
    IUidState *m_Uids = nullptr;
    ULONG64 m_Tree = 0;
};

// The rollup event carries the copied and translated fields, the record's
// counter after this event's change, the constant, and the constant's tags
// with the event's; the record holds the tag; the tree keeps its first
// accepted pattern.
TEST_F(SmRollupTest, BuildsTheEventFromTheEventAndTheChangedRecord)
{
    ITagCollection *tags = NewTags({kTagB});
    ASSERT_EQ(Apply(kRollupTag, 4101, tags), STATUS_SUCCESS);
    tags->Release();
    ASSERT_EQ(m_Bus.Thrown().size(), 1u);
    IEvent *tagged = m_Bus.Thrown()[0];
    EXPECT_EQ(tagged->GetEventId(), kTagged);
    EXPECT_EQ(Field<ULONG64>(tagged, kFieldUpid), kUpid1);
    EXPECT_EQ(Field<ULONG64>(tagged, kFieldTreeId), m_Tree);
    EXPECT_EQ(Field<ULONG>(tagged, kFieldSecondIdentity), 4101u);
    EXPECT_EQ(Field<ULONG>(tagged, kFieldCount), 1u);
    EXPECT_EQ(Field<ULONG>(tagged, kFieldFlags32), 9u);
    EXPECT_EQ(Tags(tagged, kFieldTagsOut), (std::vector<ULONG64>{kTagB, kTagA}));
    EXPECT_EQ(Accepted(), 4101u);

    // A second pattern on the same tree: the first stays accepted.
    ASSERT_EQ(Apply(kRollupTag, 4102), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Thrown().size(), 2u);
    EXPECT_EQ(Field<ULONG>(m_Bus.Thrown()[1], kFieldCount), 2u);
    EXPECT_EQ(Field<ULONG>(m_Bus.Thrown()[1], kFieldSecondIdentity), 4102u);
    EXPECT_EQ(Tags(m_Bus.Thrown()[1], kFieldTagsOut), (std::vector<ULONG64>{kTagA}));
    EXPECT_EQ(Accepted(), 4101u);
}

// Several rollups go out in order; one that fails keeps every one of the
// disposition's rollups back; a failure before the records ends the
// handling without rollups.
TEST_F(SmRollupTest, RollupsAreThrownAllInOrderOrNone)
{
    struct Case {
        const char *What;
        ULONG Index;
        bool Succeeds;
        std::vector<ULONG> Thrown;
    };
    const Case cases[] = {
        {"two rollups", kRollupTwo, true, {kTagged, kCounted}},
        {"the second rollup fails", kRollupSecondFails, false, {}},
        {"an inline operation of a plain field type", kRollupWrongType, false, {}},
        {"the key field is absent", kRollupBadKey, false, {}},
    };
    for (const Case &c : cases) {
        const size_t before = m_Bus.Thrown().size();
        const NTSTATUS status = Apply(c.Index, 4101);
        EXPECT_EQ(NT_SUCCESS(status), c.Succeeds) << c.What << ": " << std::hex << status;
        std::vector<ULONG> thrown;
        for (size_t i = before; i < m_Bus.Thrown().size(); ++i) {
            thrown.push_back(m_Bus.Thrown()[i]->GetEventId());
        }
        EXPECT_EQ(thrown, c.Thrown) << c.What;
    }
}

// A rollup's element entries read the event's collection through the
// bounding manager's selectors: id 1 of slot 1 is label 0's u32, id 2 an
// element that collection lacks, id 3 is past the list. What is found goes
// into the new event's field; what is not leaves it out, and the rollup is
// still thrown.
TEST_F(SmRollupTest, ElementEntriesFillTheNewEventsFields)
{
    ComponentContext *context = m_World.Program().Context();
    constexpr ULONG64 kFormat = 0x933;
    constexpr CcLabelConfig labels[] = {{CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain}};
    const CcFormatConfig formats[] = {{kFormat, 1, labels}};
    const CcFactoryConfig factoryConfig = {0, 1, formats, 0, nullptr, 0, nullptr};
    // The factory keeps its formats while someone holds it.
    RefHolder<IContextCollectionFormatFactory> factory;
    ASSERT_EQ(GetContextCollectionFormatFactory(context, factory.put()), STATUS_SUCCESS);
    ASSERT_EQ(factory->Initialize(&factoryConfig), STATUS_SUCCESS);

    RefHolder<IBoundingManager> manager;
    ASSERT_EQ(m_World.Program().Create(CLID_BoundingManager, IID_IBoundingManager, manager.put_void()), STATUS_SUCCESS);
    using namespace qv::content;
    auto path = [](std::vector<std::pair<uint16_t, uint32_t>> steps) {
        BmArgSpec arg;
        arg.ArgType = 13;
        arg.OntoType = 7;
        arg.Path = std::move(steps);
        return arg;
    };
    BmConfigSpec bounding;
    bounding.IdList = {UShorts({0x10}), path({{0, 0}}), path({{0, 3}})};
    const std::vector<uint8_t> file = WriteBoundingChannelFile(bounding);
    static_cast<BoundingManager *>(manager.get())->OnChannelData(&m_Bus, 51, file.data(), file.size());

    RefHolder<IPopulateCollection> populate;
    ASSERT_EQ(CreateContextCollectionWithFormat(context, kFormat, populate.put()), STATUS_SUCCESS);
    const ULONG number = 77;
    ASSERT_EQ(populate->AppendElementWinType(context, 5, 0, &number), STATUS_SUCCESS);
    RefHolder<IContextCollection> source;
    ASSERT_EQ(populate->CollectionCompleted(source.put()), STATUS_SUCCESS);

    struct Case {
        const char *What;
        ULONG Index;
        bool Found;
    };
    const Case cases[] = {
        {"a found u32", kRollupElementFound, true},
        {"nothing found", kRollupElementAbsent, false},
        {"a selector id past the list", kRollupElementBeyond, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        const size_t before = m_Bus.Thrown().size();
        TestEvent event(kRollupStart);
        event.Set<ULONG64>(kFieldUpid, kUpid1);
        IContextCollection *held = source.get();
        ASSERT_EQ(event.EnhanceFieldData(&m_Bus, kFieldSourceCollection, &held), STATUS_SUCCESS);
        ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &event, c.Index), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus.Thrown().size(), before + 1);
        IEvent *rollup = m_Bus.Thrown()[before];
        EXPECT_EQ(rollup->GetEventId(), kSelected);
        EXPECT_EQ(Field<ULONG64>(rollup, kFieldUpid), kUpid1);
        const void *count = rollup->GetFieldData(kFieldCount);
        if (!c.Found) {
            EXPECT_EQ(count, nullptr);
            continue;
        }
        ASSERT_NE(count, nullptr);
        ULONG value = 0;
        memcpy(&value, count, sizeof(value));
        EXPECT_EQ(value, number);
    }
}

// The tree's end releases the pattern accepted for it.
TEST_F(SmRollupTest, TheTreesEndReleasesItsAcceptedPattern)
{
    ASSERT_EQ(Apply(kRollupTag, 4101), STATUS_SUCCESS);
    ASSERT_EQ(Accepted(), 4101u);
    TestEvent reap(kReap);
    reap.Set<ULONG64>(0x2, kUpid1);
    (void)m_World.Actor()->Apply(&m_Bus, &reap, 0);
    EXPECT_EQ(Accepted(), 0u);
    ULONG64 tree = 0;
    EXPECT_EQ(m_Uids->GetUid(kFieldTreeId, 0x11111111, kUpid1, &tree), STATUS_NOT_FOUND);
}

} // namespace

#include "health/telemetry.h"
#include "runtime/base/services.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/text/text.h"

namespace {

// The record counters as telemetry: the model's controller "SM" carries the
// process's "Record Counters" array, whose counter named by a collection's
// GUID text follows that collection's inserts and deletes.
TEST(SmRecordCounterTelemetryTest, TheModelsControllerPublishesTheCounters)
{
    ITelemetryServices *previous = QvInstallTelemetryServices(GetTelemetryServices());
    {
        SmWorld world;
        ASSERT_TRUE(world.Ready);
        // A collection of its own: counters live as long as the process, so
        // one made before the services were installed has no telemetry.
        const SmGuid collection = MakeSmGuid(0x5a0000c7, 0x1, 0x2, 0xC7);
        qv::content::SmConfigSpec config;
        qv::content::SmStoreSpec store{kStore, 1, {}};
        store.Collections.push_back({collection, {}, 0, {{kUpid, kTypeU64, 0x01}, {kCount, kTypeU32, 0}}, {}});
        config.Stores.push_back(store);
        config.EventDispositions.resize(3);
        config.EventDispositions[1].Records = {ByUpid(1, {FromField(kCount, 0, SM_FIELD_INCREMENT)}, collection)};
        config.EventDispositions[2].Records = {ByUpid(SM_RECORD_DELETE, {FromField(kCount, 0, 0)}, collection)};
        ASSERT_EQ(world.Configure(config), STATUS_SUCCESS);

        ITelemetryComponent *controller = nullptr;
        ASSERT_EQ(world.Model->QueryInterface(IID_ITelemetryController, reinterpret_cast<void **>(&controller)),
                  STATUS_SUCCESS);
        ASSERT_NE(controller, nullptr);
        controller->Release();
        ITelemetryCounterArray *array = SmRecordCounterArray();
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->GetClass(), SM_RECORD_COUNTER_CLASS);
        WCHAR text[40] = {};
        UNICODE_STRING name{0, sizeof(text), text};
        const GUID id = ToGuid(collection);
        ASSERT_EQ(TranslateGuidToUnicodeString(&id, &name), STATUS_SUCCESS);
        auto counterOf = [&]() -> LONG64 {
            for (ULONG i = 0; i < array->GetCounterCount(); ++i) {
                LONG64 value = 0;
                ReferencedValue key{};
                if (!NT_SUCCESS(array->GetCounter(i, &value, &key))) {
                    continue;
                }
                ReferencedUnicodeString *string = ReferencedValueGetString(&key);
                const bool named = string != nullptr &&
                                   RtlEqualUnicodeString(ReferencedUnicodeString::GetString(string), &name, FALSE);
                ReferencedValueClear(&key);
                if (named) {
                    return value;
                }
            }
            return -1;
        };
        auto apply = [&](ULONG index, ULONG64 upid) {
            TestEvent event;
            event.Set<ULONG64>(kFieldUpid, upid);
            return world.Actor()->Apply(&world.Bus, &event, index);
        };
        EXPECT_EQ(counterOf(), 0);
        ASSERT_EQ(apply(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(apply(1, 2), STATUS_SUCCESS);
        ASSERT_EQ(apply(1, 2), STATUS_SUCCESS); // an update
        EXPECT_EQ(counterOf(), 2);
        ASSERT_EQ(apply(2, 1), STATUS_SUCCESS);
        EXPECT_EQ(counterOf(), 1);
    }
    QvInstallTelemetryServices(previous);
}

} // namespace

#include "runtime/testing/trace_capture.h"

namespace {

// Bounding operator 50: a selector asks the model's query, with the event's
// UPID as its parameter, and decides by the answer.
TEST(SmBoundingQueryTest, OperatorFiftyAnswersFromTheModel)
{
    SmWorld world;
    ASSERT_TRUE(world.Ready);
    constexpr uint16_t kCountQuery = 7;
    qv::content::SmConfigSpec config = TestSchema();
    config.EventDispositions.resize(2);
    config.EventDispositions[1].Records = {ByUpid(1, {FromField(kCount, kFieldCount, SM_FIELD_OVERWRITE)})};
    config.Queries = {{kCountQuery, 1, {{kProcesses, 1, 0, {}, {}}}, {kCount}}};
    ASSERT_EQ(world.Configure(config), STATUS_SUCCESS);
    TestEvent record;
    record.Set<ULONG64>(kFieldUpid, 0x51);
    record.Set<ULONG>(kFieldCount, 9);
    ASSERT_EQ(world.Actor()->Apply(&world.Bus, &record, 1), STATUS_SUCCESS);

    // A bus that knows the UPID field, and makes the queries' result sets
    // in the program's context.
    qv::testing::CompiledConfiguration manifest{kRollupManifest};
    ASSERT_TRUE(manifest.Ok()) << manifest.Error();
    ManifestBus bus{&manifest.Sub()->Manifest};
    bus.SetContext(world.Program().Context());
    // The bounding actor, as the bus pushes the model to it, hands the
    // model to the process's manager.
    IInterfaceReceiver *actor = nullptr;
    ASSERT_EQ(world.Program().Create(CLID_BoundingActor, IID_IInterfaceReceiver, reinterpret_cast<void **>(&actor)),
              STATUS_SUCCESS);
    IBoundingManager *managerView = nullptr;
    ASSERT_EQ(
        world.Program().Create(CLID_BoundingManager, IID_IBoundingManager, reinterpret_cast<void **>(&managerView)),
        STATUS_SUCCESS);
    auto *manager = static_cast<BoundingManager *>(managerView);
    using namespace qv::content;
    // cond(query(7, UPID) == 9, kind 0, kind 1).
    auto decide = [](uint8_t code, uint16_t priority) {
        BmOpSpec op;
        op.Code = code;
        op.MinArgs = 2;
        op.Args = {Immediate(priority, 7), Immediate(0, 14)};
        return OpArg(op);
    };
    BmOpSpec query;
    query.Code = 50;
    query.MinArgs = 2;
    query.Args = {Immediate(kCountQuery, 7), Field(kFieldUpid, 14)};
    BmOpSpec equal;
    equal.Code = 11;
    equal.MinArgs = 2;
    equal.Args = {OpArg(query), Immediate(9, 7)};
    BmOpSpec root;
    root.Code = 0;
    root.MinArgs = 1;
    root.Args = {OpArg(equal), decide(102, 7), decide(101, 3)};
    BmConfigSpec bounding;
    bounding.StackDepth = 16;
    bounding.IdList.push_back(UShorts({0x10}));
    BmSelectorSpec selector;
    selector.Name = u"query";
    selector.Root = root;
    bounding.Selectors.push_back(selector);
    const std::vector<uint8_t> file = WriteBoundingChannelFile(bounding);
    manager->OnChannelData(&bus, 51, file.data(), file.size());

    auto kindFor = [&](ULONG64 upid) {
        TestEvent event(0x10);
        event.Set<ULONG64>(kFieldUpid, upid);
        BoundingDecision decision{};
        decision.Kind = 2;
        EXPECT_EQ(manager->GetBoundingDecision(&bus, &event, 0, 0, 1, &decision), STATUS_SUCCESS);
        return decision.Kind;
    };
    // Without the model every query answers 0.
    EXPECT_EQ(kindFor(0x51), 1);
    ISituationalModel *model = nullptr;
    ASSERT_EQ(world.Model->QueryInterface(IID_ISituationalModel, reinterpret_cast<void **>(&model)), STATUS_SUCCESS);
    ASSERT_EQ(actor->PushInterface(CLID_SituationalModel, IID_ISituationalModel, model), STATUS_SUCCESS);
    model->Release();
    qv::testing::TraceCapture trace;
    EXPECT_EQ(kindFor(0x51), 0) << trace.Messages(); // the record's count is 9
    EXPECT_EQ(kindFor(0x52), 1);                     // no record: 0
    // The manager lives on with the process: it lets the model go.
    EXPECT_EQ(manager->SetSituationalModel(CLID_SituationalModel, IID_ISituationalModel, nullptr), STATUS_SUCCESS);
    managerView->Release();
    actor->Release();
}

} // namespace
