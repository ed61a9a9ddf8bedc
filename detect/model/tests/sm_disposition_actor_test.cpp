// The disposition actor: record changes by key, field and tag operations,
// their refusals, and concurrent changes of one record.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "detect/model/tests/sm_test_support.h"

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

} // namespace
