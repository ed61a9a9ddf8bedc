#include "core/tag_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::TraceCapture;
using Tags = std::vector<ULONG64>;

constexpr ULONG64 kBit48 = 1ull << 48;

// Holds one reference and releases it.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T *object) : m_Object(object) {}
    ~Ref() { Reset(); }
    Ref(Ref &&other) noexcept : m_Object(other.m_Object) { other.m_Object = nullptr; }
    Ref &operator=(Ref &&other) noexcept
    {
        if (this != &other) {
            Reset();
            m_Object = other.m_Object;
            other.m_Object = nullptr;
        }
        return *this;
    }
    T *operator->() const { return m_Object; }
    T *get() const { return m_Object; }
    T **out()
    {
        Reset();
        return &m_Object;
    }
    void Reset()
    {
        if (m_Object != nullptr) {
            m_Object->Release();
            m_Object = nullptr;
        }
    }

private:
    T *m_Object = nullptr;
};

// A set made through the class-table factory, as components make them.
Ref<ITagSet> NewSet()
{
    IObject *object = nullptr;
    EXPECT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
    void *set = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_ITagSet, &set), STATUS_SUCCESS);
    object->Release();
    return Ref<ITagSet>(static_cast<ITagSet *>(set));
}

NTSTATUS Add(ITagSet *set, const Tags &tags)
{
    std::vector<const ULONG64 *> refs;
    for (const ULONG64 &tag : tags) {
        refs.push_back(&tag);
    }
    return set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size()));
}

Ref<ITagSet> SetOf(const Tags &tags)
{
    Ref<ITagSet> set = NewSet();
    EXPECT_EQ(Add(set.get(), tags), STATUS_SUCCESS);
    return set;
}

Ref<ITagCollection> Produce(ITagSet *set, bool share)
{
    Ref<ITagCollection> collection;
    EXPECT_EQ(set->ProduceTagCollection(share, collection.out()), STATUS_SUCCESS);
    return collection;
}

Ref<ITagCollection> CollectionOf(const Tags &tags)
{
    return Produce(SetOf(tags).get(), false);
}

// The walk a consumer makes: first, then next until the end status.
Tags Walk(ITagCollection *collection, ULONG flags = 0)
{
    Tags tags;
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = collection->GetFirstTag(flags, &context, &size, &tag);
    while (status == STATUS_SUCCESS) {
        tags.push_back(tag);
        status = collection->GetNextTag(&context, &size, &tag);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(size, sizeof(ULONG64));
    return tags;
}

Tags Walk(ITagSet *set)
{
    return Walk(Produce(set, false).get());
}

// The state a set holds now, seen through a shared view.
const TagState *StateOf(ITagSet *set)
{
    return Produce(set, true)->GetTagState();
}

class TagSetTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ULONG tag : {ULONG{QV_TAG_OBJECT}, ULONG{QV_TAG_TAG_BITMAP}, ULONG{QV_TAG_TAG_ARRAY},
                          ULONG{QV_TAG_TAG_COPY}, ULONG{QV_TAG_SM_ATTRIBUTE}}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "pool tag index " << tag;
            EXPECT_EQ(m_Pool.Bytes(tag), 0) << "pool tag index " << tag;
        }
    }

    PoolCounters m_Pool;
};

TEST_F(TagSetTest, SystemTagsLiveInTheBitmapEveryOtherTagInTheArray)
{
    const struct {
        const char *Name;
        ULONG64 Tag;
        bool System;
    } cases[] = {
        {"group 0 id 0", MakeTag(0, 0), true},
        {"group 0 id 511", MakeTag(0, 511), true},
        {"group 0 id 512", MakeTag(0, 512), false},
        {"group 1 id 5", MakeTag(1, 5), false},
        {"group 0 id 5 with bit 48", MakeTag(0, 5) | kBit48, false},
        {"group 0 id 5 with bit 62", MakeTag(0, 5) | 1ull << 62, false},
        {"group 0xC100 last id", MakeTag(0xC100, 0xFFFFFFFF), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Ref<ITagSet> set = SetOf({c.Tag});
        const TagState *state = StateOf(set.get());
        EXPECT_EQ(IsSystemTag(c.Tag), c.System);
        EXPECT_EQ(state->HasSystemTags(), c.System);
        EXPECT_EQ(state->GetArray().Count, c.System ? 0u : 1u);
        EXPECT_EQ(state->GetBitmap().Buffer != nullptr, c.System) << "bitmap made only for a system tag";
        EXPECT_EQ(state->GetArray().Elements != nullptr, !c.System) << "array made only for a long tag";
        EXPECT_TRUE(Produce(set.get(), true)->ContainsTag(&c.Tag));
    }
}

TEST_F(TagSetTest, EnumerationIsAscendingByGroupThenId)
{
    Ref<ITagSet> set = SetOf({MakeTag(1, 5), MakeTag(0, 512), MakeTag(0x1800, 1), MakeTag(0, 511), MakeTag(0, 0),
                              MakeTag(0, 3), MakeTag(0, 0xFFFFFFFF), MakeTag(1, 4), MakeTag(0x0044, 9)});
    const Tags all = {MakeTag(0, 0),      MakeTag(0, 3), MakeTag(0, 511),    MakeTag(0, 512),   MakeTag(0, 0xFFFFFFFF),
                      MakeTag(1, 4),      MakeTag(1, 5), MakeTag(0x0044, 9), MakeTag(0x1800, 1)};
    Ref<ITagCollection> collection = Produce(set.get(), false);
    EXPECT_EQ(Walk(collection.get()), all);
    EXPECT_EQ(Walk(collection.get(), TAG_ENUMERATE_LONG_TAGS), Tags(all.begin() + 3, all.end()));
    ULONG count = 0;
    EXPECT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, all.size());
    ULONG64 start = 0;
    ULONG64 end = 0;
    EXPECT_EQ(collection->GetStartAndEndTags(&start, &end), STATUS_SUCCESS);
    EXPECT_EQ(start, MakeTag(0, 0));
    EXPECT_EQ(end, MakeTag(0, 3));
}

TEST_F(TagSetTest, GetTagsGivesTheWalksTagsAtOnce)
{
    Ref<ITagSet> set = SetOf({MakeTag(1, 5), MakeTag(0, 511), MakeTag(0, 0), MakeTag(0, 31), MakeTag(0, 32),
                              MakeTag(0, 3), MakeTag(0, 0xFFFFFFFF), MakeTag(0x0044, 9)});
    Ref<ITagCollection> collection = Produce(set.get(), false);
    const Tags all = Walk(collection.get());
    ASSERT_EQ(all.size(), 8u);
    // Capacities below, at and above the count; a short one gets the first tags.
    for (const ULONG capacity : {0u, 3u, 5u, 8u, 12u}) {
        Tags got(12, 0xAAAA);
        ULONG count = 0;
        EXPECT_EQ(collection->GetTags(got.data(), capacity, &count),
                  capacity < all.size() ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS)
            << capacity;
        EXPECT_EQ(count, all.size());
        const size_t copied = std::min<size_t>(capacity, all.size());
        EXPECT_EQ(Tags(got.begin(), got.begin() + copied), Tags(all.begin(), all.begin() + copied)) << capacity;
        EXPECT_EQ(got[copied], 0xAAAAu) << capacity;
    }
    // Only system tags, only long tags, none.
    for (const Tags &tags : {Tags{MakeTag(0, 7), MakeTag(0, 300)}, Tags{MakeTag(2, 1)}, Tags{}}) {
        Ref<ITagSet> one = SetOf(tags);
        Ref<ITagCollection> view = Produce(one.get(), true);
        Tags got(4, 0);
        ULONG count = 99;
        EXPECT_EQ(view->GetTags(got.data(), 4, &count), STATUS_SUCCESS);
        EXPECT_EQ(Tags(got.begin(), got.begin() + count), tags);
    }
}

TEST_F(TagSetTest, BitsAboveTheGroupAreNotPartOfATagsIdentity)
{
    const ULONG64 plain = MakeTag(0x1800, 7);
    const ULONG64 marked = plain | 0x1234ull << 48;
    Ref<ITagSet> set = SetOf({plain, marked});
    EXPECT_EQ(Walk(set.get()), Tags{plain}) << "the second add changes nothing";
    Ref<ITagCollection> collection = Produce(set.get(), false);
    EXPECT_TRUE(collection->ContainsTag(&plain));
    EXPECT_TRUE(collection->ContainsTag(&marked));
    bool equal = false;
    EXPECT_EQ(set->IsEqual(SetOf({marked}).get(), &equal), STATUS_SUCCESS);
    EXPECT_TRUE(equal);
    const ULONG64 *remove[] = {MakeTagRef(&marked)};
    EXPECT_EQ(set->RemoveTags(remove, 1), STATUS_SUCCESS);
    EXPECT_EQ(Walk(set.get()), Tags{});
}

TEST_F(TagSetTest, FixedTagsArePassedByReference)
{
    static constexpr ULONG64 kFeature = MakeTag(0x1810, 0x21);
    static constexpr ULONG64 kSystem = MakeTag(0, 42);
    const ULONG64 *tags[] = {MakeTagRef(&kFeature), MakeTagRef(&kSystem)};
    Ref<ITagSet> set = NewSet();
    EXPECT_EQ(set->PopulateByArray(tags, 2), STATUS_SUCCESS);
    Ref<ITagCollection> collection = Produce(set.get(), false);
    EXPECT_TRUE(collection->ContainsTag(MakeTagRef(&kFeature)));
    EXPECT_TRUE(collection->ContainsTag(MakeTagRef(&kSystem)));
    EXPECT_EQ(set->RemoveTags(tags, 1), STATUS_SUCCESS);
    EXPECT_EQ(Walk(set.get()), Tags{kSystem});
}

TEST_F(TagSetTest, AReservedTagStopsAnAddAndKeepsTheTagsBeforeIt)
{
    Ref<ITagSet> set = NewSet();
    EXPECT_EQ(Add(set.get(), {MakeTag(0, 1), MakeTag(2, 2), TAG_RESERVED_BIT | 7, MakeTag(0, 9)}),
              STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(Walk(set.get()), (Tags{MakeTag(0, 1), MakeTag(2, 2)}));
}

struct ValueListCase {
    const char *Name;
    std::vector<TypedValue> Entries;
    bool NullEntries;
    NTSTATUS Status;
    Tags Expected;
};

void PrintTo(const ValueListCase &c, std::ostream *os) { *os << c.Name; }

const ULONG64 kListTagA = MakeTag(0, 17);
const ULONG64 kListTagB = MakeTag(0x0A00, 3);
const ULONG kFourBytes = 5;

class ValueListTest : public TagSetTest, public ::testing::WithParamInterface<ValueListCase> {};

TEST_P(ValueListTest, AddsEveryTagEntryAndStopsAtTheFirstOtherEntry)
{
    const ValueListCase &c = GetParam();
    const TypedValueList list{static_cast<USHORT>(c.Entries.size()), c.NullEntries ? nullptr : c.Entries.data()};
    Ref<ITagSet> set = NewSet();
    EXPECT_EQ(set->PopulateByValueList(&list), c.Status);
    EXPECT_EQ(Walk(set.get()), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ValueListTest,
    ::testing::Values(
        ValueListCase{"TwoTags", {{3, 8, &kListTagB}, {3, 8, &kListTagA}}, false, STATUS_SUCCESS,
                      {kListTagA, kListTagB}},
        ValueListCase{"Empty", {}, true, STATUS_SUCCESS, {}},
        ValueListCase{"ConstantEntry", {{3, 8, &kListTagA}, {2, 8, &kListTagB}}, false, STATUS_BAD_CONFIGURATION,
                      {kListTagA}},
        ValueListCase{"FieldEntry", {{1, 2, &kListTagA}, {3, 8, &kListTagB}}, false, STATUS_BAD_CONFIGURATION, {}},
        ValueListCase{"FourByteTag", {{3, 8, &kListTagA}, {3, 4, &kFourBytes}}, false, STATUS_BAD_CONFIGURATION,
                      {kListTagA}},
        ValueListCase{"AbsentData", {{3, 8, &kListTagA}, {3, 8, nullptr}}, false, STATUS_BAD_CONFIGURATION,
                      {kListTagA}},
        ValueListCase{"AbsentEntries", {{3, 8, &kListTagA}}, true, STATUS_BAD_CONFIGURATION, {}}),
    [](const ::testing::TestParamInfo<ValueListCase> &param) { return std::string(param.param.Name); });

TEST_F(TagSetTest, AnAbsentValueListIsRefused)
{
    Ref<ITagSet> set = NewSet();
    EXPECT_EQ(set->PopulateByValueList(nullptr), STATUS_BAD_CONFIGURATION);
}

TEST_F(TagSetTest, EnumerationStatuses)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    Ref<ITagCollection> mixed = CollectionOf({MakeTag(0, 4), MakeTag(3, 3)});
    TagEnumerationContext context{};
    ULONG64 tag = 0;

    ULONG size = 7;
    EXPECT_EQ(mixed->GetFirstTag(0, &context, &size, &tag), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(trace.Contains("Insufficient input buffer length:7"));
    size = 0;
    EXPECT_EQ(mixed->GetNextTag(&context, &size, &tag), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);

    size = 16;
    EXPECT_EQ(mixed->GetFirstTag(0, &context, &size, &tag), STATUS_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(tag, MakeTag(0, 4));
    EXPECT_EQ(mixed->GetNextTag(&context, &size, &tag), STATUS_SUCCESS);
    EXPECT_EQ(tag, MakeTag(3, 3));
    EXPECT_EQ(mixed->GetNextTag(&context, &size, &tag), STATUS_NO_MORE_FILES);
    EXPECT_EQ(mixed->GetNextTag(&context, &size, &tag), STATUS_NO_MORE_FILES) << "the end stays the end";

    EXPECT_EQ(mixed->GetFirstTag(TAG_ENUMERATE_LONG_TAGS, &context, &size, &tag), STATUS_SUCCESS);
    EXPECT_EQ(tag, MakeTag(3, 3));
    EXPECT_EQ(mixed->GetNextTag(&context, &size, &tag), STATUS_NO_MORE_FILES);

    Ref<ITagCollection> systemOnly = CollectionOf({MakeTag(0, 4), MakeTag(0, 500)});
    EXPECT_EQ(systemOnly->GetFirstTag(TAG_ENUMERATE_LONG_TAGS, &context, &size, &tag), STATUS_NO_MORE_FILES);
    EXPECT_EQ(systemOnly->GetNextTag(&context, &size, &tag), STATUS_NO_MORE_FILES);
    EXPECT_EQ(Walk(systemOnly.get()), (Tags{4, 500}));
}

TEST_F(TagSetTest, AnEmptySet)
{
    Ref<ITagSet> empty = NewSet();
    bool answer = false;
    EXPECT_EQ(empty->IsEmpty(&answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
    EXPECT_EQ(empty->IsSubsetOf(SetOf({5}).get(), &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
    EXPECT_EQ(empty->IsSubsetOf(NewSet().get(), &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
    EXPECT_EQ(empty->IntersectsRange(SetOf({0, MakeTag(9, 9)}).get(), &answer), STATUS_SUCCESS);
    EXPECT_FALSE(answer);
    EXPECT_EQ(empty->IsEqual(NewSet().get(), &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);

    Ref<ITagCollection> collection = Produce(empty.get(), true);
    ULONG count = 7;
    EXPECT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    TagEnumerationContext context{};
    ULONG size = 8;
    ULONG64 tag = 0;
    EXPECT_EQ(collection->GetFirstTag(0, &context, &size, &tag), STATUS_NO_MORE_FILES);
    ULONG64 start = 0;
    ULONG64 end = 0;
    EXPECT_EQ(collection->GetStartAndEndTags(&start, &end), STATUS_NO_MORE_FILES);
    EXPECT_FALSE(collection->IsTagRange());
    EXPECT_EQ(collection->IsSubsetOf(CollectionOf({}).get(), &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);

    // A set emptied by Clear is as empty.
    Ref<ITagSet> cleared = SetOf({3, MakeTag(4, 4)});
    EXPECT_EQ(cleared->Clear(), STATUS_SUCCESS);
    EXPECT_EQ(cleared->IsEmpty(&answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
}

TEST_F(TagSetTest, StartAndEndTagsAndTheRangeShape)
{
    const struct {
        const char *Name;
        Tags Tags_;
        ULONG64 Start;
        ULONG64 End;
        bool Range;
    } cases[] = {
        {"one tag", {MakeTag(3, 7)}, MakeTag(3, 7), MakeTag(3, 7), false},
        {"two, first id 0", {MakeTag(3, 9), MakeTag(3, 0)}, MakeTag(3, 0), MakeTag(3, 9), true},
        {"two system tags, first 0", {5, 0}, 0, 5, true},
        {"two, first id 1", {MakeTag(3, 1), MakeTag(3, 9)}, MakeTag(3, 1), MakeTag(3, 9), false},
        {"three", {MakeTag(3, 0), MakeTag(3, 9), MakeTag(3, 10)}, MakeTag(3, 0), MakeTag(3, 9), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Ref<ITagCollection> collection = CollectionOf(c.Tags_);
        ULONG64 start = 0;
        ULONG64 end = 0;
        EXPECT_EQ(collection->GetStartAndEndTags(&start, &end), STATUS_SUCCESS);
        EXPECT_EQ(start, c.Start);
        EXPECT_EQ(end, c.End);
        EXPECT_EQ(collection->IsTagRange(), c.Range);
    }
}

TEST_F(TagSetTest, TheArrayGrowsByTwentyAndCopiesAreExact)
{
    Ref<ITagSet> set = NewSet();
    Tags tags;
    for (ULONG id = 0; id < 10; ++id) {
        tags.push_back(MakeTag(7, id));
    }
    ASSERT_EQ(Add(set.get(), tags), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(set.get())->GetArray().Capacity, 10u);
    tags.push_back(MakeTag(7, 10));
    ASSERT_EQ(Add(set.get(), tags), STATUS_SUCCESS) << "ten duplicates and one new tag";
    EXPECT_EQ(StateOf(set.get())->GetArray().Capacity, 30u);
    EXPECT_EQ(StateOf(set.get())->GetArray().Count, 11u);
    ASSERT_EQ(Add(set.get(), tags), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(set.get())->GetArray().Capacity, 30u) << "duplicates never grow it";

    Ref<ITagCollection> copy = Produce(set.get(), false);
    EXPECT_EQ(copy->GetTagState()->GetArray().Capacity, 11u);
    EXPECT_EQ(copy->GetTagState()->GetArray().GrowthStep, 20u);
    EXPECT_EQ(Walk(copy.get()), tags);
}

// ---- Sharing ---------------------------------------------------------------

const Tags kSharedTags = {3, 600, MakeTag(2, 1)};

struct Mutation {
    const char *Name;
    std::function<NTSTATUS(ITagSet *)> Apply;
    Tags After;
};

std::vector<Mutation> Mutations()
{
    return {
        {"PopulateByArray", [](ITagSet *s) { return Add(s, {9, MakeTag(4, 4)}); },
         {3, 9, 600, MakeTag(2, 1), MakeTag(4, 4)}},
        {"PopulateByCollection copy",
         [](ITagSet *s) { return s->PopulateByCollection(CollectionOf({7}).get(), false); },
         {3, 7, 600, MakeTag(2, 1)}},
        {"RemoveTags",
         [](ITagSet *s) {
             const ULONG64 a = 3;
             const ULONG64 b = 600;
             const ULONG64 *tags[] = {&a, &b};
             return s->RemoveTags(tags, 2);
         },
         {MakeTag(2, 1)}},
        {"RemoveTagsIn", [](ITagSet *s) { return s->RemoveTagsIn(CollectionOf({600}).get()); }, {3, MakeTag(2, 1)}},
        {"RemoveTagRange",
         [](ITagSet *s) { return s->RemoveTagRange(CollectionOf({MakeTag(2, 0), MakeTag(2, 5)}).get()); },
         {3, 600}},
        {"IntersectWith", [](ITagSet *s) { return s->IntersectWith(CollectionOf({3, 4}).get()); }, {3}},
        {"IntersectWithRange", [](ITagSet *s) { return s->IntersectWithRange(CollectionOf({512, 1000}).get()); },
         {600}},
        {"Clear", [](ITagSet *s) { return s->Clear(); }, {}},
    };
}

TEST_F(TagSetTest, ASharedViewSeesTheSetsLaterChangesACopyDoesNot)
{
    for (const Mutation &m : Mutations()) {
        SCOPED_TRACE(m.Name);
        Ref<ITagSet> set = SetOf(kSharedTags);
        Ref<ITagCollection> shared = Produce(set.get(), true);
        Ref<ITagCollection> copied = Produce(set.get(), false);
        EXPECT_EQ(shared->GetTagState(), StateOf(set.get())) << "the view refers to the set's own tags";
        EXPECT_EQ(m_Pool.Objects(QV_TAG_TAG_COPY), 1) << "only the copy has tags of its own";

        EXPECT_EQ(m.Apply(set.get()), STATUS_SUCCESS);
        EXPECT_EQ(shared->GetTagState(), StateOf(set.get())) << "a change copies nothing";
        EXPECT_EQ(Walk(set.get()), m.After);
        EXPECT_EQ(Walk(shared.get()), m.After) << "the live view";
        EXPECT_EQ(Walk(copied.get()), kSharedTags) << "the snapshot";
    }
}

TEST_F(TagSetTest, ASetThatSharesACollectionsTagsChangesThemForTheCollectionToo)
{
    for (const Mutation &m : Mutations()) {
        SCOPED_TRACE(m.Name);
        Ref<ITagCollection> collection = CollectionOf(kSharedTags);
        Ref<ITagSet> set = NewSet();
        ASSERT_EQ(set->PopulateByCollection(collection.get(), true), STATUS_SUCCESS);
        EXPECT_EQ(StateOf(set.get()), collection->GetTagState()) << "sharing takes the tags without a copy";
        Ref<ITagSet> alsoSharing = NewSet();
        ASSERT_EQ(alsoSharing->PopulateByCollection(collection.get(), true), STATUS_SUCCESS);
        Ref<ITagSet> copied = NewSet();
        ASSERT_EQ(copied->PopulateByCollection(collection.get(), false), STATUS_SUCCESS);
        bool equal = false;
        EXPECT_EQ(set->IsEqual(copied.get(), &equal), STATUS_SUCCESS);
        EXPECT_TRUE(equal);

        EXPECT_EQ(m.Apply(set.get()), STATUS_SUCCESS);
        EXPECT_EQ(StateOf(set.get()), collection->GetTagState());
        EXPECT_EQ(Walk(set.get()), m.After);
        EXPECT_EQ(Walk(collection.get()), m.After);
        EXPECT_EQ(Walk(alsoSharing.get()), m.After);
        EXPECT_EQ(Walk(copied.get()), kSharedTags) << "a set that took a copy keeps its own tags";
    }
}

TEST_F(TagSetTest, ClearEmptiesASharedStateAndKeepsItsBuffers)
{
    Ref<ITagSet> set = SetOf(kSharedTags);
    Ref<ITagCollection> shared = Produce(set.get(), true);
    const TagState *state = shared->GetTagState();
    ASSERT_EQ(set->Clear(), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(set.get()), state);
    EXPECT_NE(state->GetBitmap().Buffer, nullptr);
    EXPECT_EQ(state->GetArray().Capacity, 10u);
    ULONG count = 1;
    EXPECT_EQ(shared->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(Add(set.get(), {MakeTag(5, 5)}), STATUS_SUCCESS);
    EXPECT_EQ(Walk(shared.get()), Tags{MakeTag(5, 5)});
}

TEST_F(TagSetTest, ACopyIsASnapshot)
{
    Ref<ITagSet> set = SetOf(kSharedTags);
    Ref<ITagCollection> snapshot = Produce(set.get(), false);
    EXPECT_NE(snapshot->GetTagState(), StateOf(set.get()));
    EXPECT_EQ(m_Pool.Objects(QV_TAG_TAG_COPY), 1) << "the copied state";
    ASSERT_EQ(Add(set.get(), {MakeTag(5, 5)}), STATUS_SUCCESS);
    EXPECT_EQ(Walk(snapshot.get()), kSharedTags);

    Ref<ITagCollection> duplicate;
    ASSERT_EQ(snapshot->Duplicate(duplicate.out()), STATUS_SUCCESS);
    EXPECT_NE(duplicate->GetTagState(), snapshot->GetTagState());
    EXPECT_EQ(Walk(duplicate.get()), kSharedTags);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_TAG_COPY), 3) << "a duplicate's object and state";
}

TEST_F(TagSetTest, OperationsWithTheSetsOwnView)
{
    const Tags tags = {3, 600, MakeTag(2, 1), MakeTag(2, 2), MakeTag(2, 3), MakeTag(2, 4)};
    {
        Ref<ITagSet> set = SetOf(tags);
        EXPECT_EQ(set->RemoveTagsIn(Produce(set.get(), true).get()), STATUS_SUCCESS);
        EXPECT_EQ(Walk(set.get()), Tags{}) << "every tag goes, not every other one";
    }
    {
        Ref<ITagSet> set = SetOf(tags);
        EXPECT_EQ(set->IntersectWith(Produce(set.get(), true).get()), STATUS_SUCCESS);
        EXPECT_EQ(set->PopulateByCollection(Produce(set.get(), true).get(), false), STATUS_SUCCESS);
        EXPECT_EQ(set->PopulateByCollection(Produce(set.get(), true).get(), true), STATUS_SUCCESS);
        EXPECT_EQ(Walk(set.get()), tags);
    }
}

TEST_F(TagSetTest, SubsetMatrix)
{
    const Tags members[] = {{}, {5}, {5, 600}, {5, 600, MakeTag(1, 5)}, {600, MakeTag(2, 1)}};
    constexpr size_t n = sizeof(members) / sizeof(members[0]);
    // subset[i][j]: members[i] is within members[j].
    const bool subset[n][n] = {
        {1, 1, 1, 1, 1}, {0, 1, 1, 1, 0}, {0, 0, 1, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1},
    };
    std::vector<Ref<ITagSet>> sets;
    std::vector<Ref<ITagCollection>> collections;
    for (const Tags &tags : members) {
        sets.push_back(SetOf(tags));
        collections.push_back(CollectionOf(tags));
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(testing::Message() << "i=" << i << " j=" << j);
            bool answer = !subset[i][j];
            EXPECT_EQ(sets[i]->IsSubsetOf(sets[j].get(), &answer), STATUS_SUCCESS);
            EXPECT_EQ(answer, subset[i][j]);
            answer = !subset[j][i];
            EXPECT_EQ(sets[i]->IsSupersetOf(sets[j].get(), &answer), STATUS_SUCCESS);
            EXPECT_EQ(answer, subset[j][i]);
            answer = i != j;
            EXPECT_EQ(sets[i]->IsEqual(sets[j].get(), &answer), STATUS_SUCCESS);
            EXPECT_EQ(answer, i == j);
            answer = !subset[i][j];
            EXPECT_EQ(collections[i]->IsSubsetOf(collections[j].get(), &answer), STATUS_SUCCESS);
            EXPECT_EQ(answer, subset[i][j]);
        }
    }
}

// ---- Ranges ----------------------------------------------------------------

const Tags kRangeMembers = {3, 100, 511, 512, MakeTag(1, 5), MakeTag(2, 0), MakeTag(2, 7), MakeTag(3, 1)};

TEST_F(TagSetTest, IntersectWithRangeKeepsTheTagsBetweenStartAndEnd)
{
    const struct {
        const char *Name;
        Tags Range;
        Tags After;
    } cases[] = {
        {"system start, long end", {100, 512}, {100, 511, 512}},
        {"long start and end", {MakeTag(2, 0), MakeTag(2, 9)}, {MakeTag(2, 0), MakeTag(2, 7)}},
        {"one tag", {3}, {3}},
        {"nothing inside", {101, 510}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Ref<ITagSet> set = SetOf(kRangeMembers);
        EXPECT_EQ(set->IntersectWithRange(CollectionOf(c.Range).get()), STATUS_SUCCESS);
        EXPECT_EQ(Walk(set.get()), c.After);
    }
    Ref<ITagSet> set = SetOf(kRangeMembers);
    EXPECT_EQ(set->IntersectWithRange(CollectionOf({}).get()), STATUS_NO_MORE_FILES);
    EXPECT_EQ(Walk(set.get()), kRangeMembers);
}

TEST_F(TagSetTest, RemoveTagRangeRemovesLongTagsOnly)
{
    const struct {
        const char *Name;
        Tags Range;
        Tags Removed;
    } cases[] = {
        {"long start and end", {MakeTag(2, 0), MakeTag(2, 9)}, {MakeTag(2, 0), MakeTag(2, 7)}},
        {"long start at 512", {512, MakeTag(1, 5)}, {512, MakeTag(1, 5)}},
        {"system start", {100, MakeTag(2, 9)}, {}},
        {"one long tag", {MakeTag(3, 1)}, {MakeTag(3, 1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Ref<ITagSet> set = SetOf(kRangeMembers);
        EXPECT_EQ(set->RemoveTagRange(CollectionOf(c.Range).get()), STATUS_SUCCESS);
        Tags expected;
        for (ULONG64 tag : kRangeMembers) {
            if (std::find(c.Removed.begin(), c.Removed.end(), tag) == c.Removed.end()) {
                expected.push_back(tag);
            }
        }
        EXPECT_EQ(Walk(set.get()), expected);
    }
}

TEST_F(TagSetTest, IntersectsRange)
{
    const struct {
        const char *Name;
        Tags Range;
        bool Intersects;
    } cases[] = {
        {"between two long tags", {MakeTag(2, 1), MakeTag(2, 6)}, false},
        {"end on a long tag", {MakeTag(2, 1), MakeTag(2, 7)}, true},
        {"between two system tags", {101, 510}, false},
        {"end on a system tag", {101, 511}, true},
        {"system start reaching the array", {4, 99}, false},
        {"system start past the bitmap", {512}, true},
        {"long start past every tag", {MakeTag(3, 2), MakeTag(4, 0)}, false},
        {"long start before a long tag", {600, MakeTag(1, 4)}, false},
        {"long start including it", {600, MakeTag(1, 5)}, true},
    };
    Ref<ITagSet> set = SetOf(kRangeMembers);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        bool answer = !c.Intersects;
        EXPECT_EQ(set->IntersectsRange(SetOf(c.Range).get(), &answer), STATUS_SUCCESS);
        EXPECT_EQ(answer, c.Intersects);
    }
    bool answer = true;
    EXPECT_EQ(set->IntersectsRange(NewSet().get(), &answer), STATUS_NO_MORE_FILES);
    EXPECT_FALSE(answer);
}

// ---- Records ---------------------------------------------------------------

class TagRecordTest : public TagSetTest {
protected:
    TagRecordTest() : m_Record{3, TRUE, 0, nullptr, m_Definitions} {}
    void TearDown() override
    {
        for (ValueBuffer &attribute : m_Attributes) {
            ExFreePoolWithTag(attribute.Data, 0);
            attribute = {};
        }
        TagSetTest::TearDown();
    }

    // What the store leaves after reading a record: a buffer of the given
    // room holding length bytes.
    static void Stored(ValueBuffer *attribute, const void *bytes, ULONG length, ULONG room)
    {
        ExFreePoolWithTag(attribute->Data, 0);
        attribute->Data = ExAllocatePoolWithTag(NonPagedPool, room, QV_TAG_SM_ATTRIBUTE);
        memset(attribute->Data, 0, room);
        memcpy(attribute->Data, bytes, std::min(length, room));
        attribute->Length = room;
        attribute->ReturnedLength = length;
        attribute->Status = STATUS_SUCCESS;
    }
    static void Stored(ValueBuffer *attribute, const void *bytes, ULONG length)
    {
        Stored(attribute, bytes, length, length);
    }
    // The store reads back what was written.
    void ReadBack()
    {
        for (ValueBuffer &attribute : m_Attributes) {
            attribute.ReturnedLength = attribute.Length;
        }
    }
    ValueBuffer &Bitmap() { return m_Attributes[1]; }
    ValueBuffer &Array() { return m_Attributes[2]; }

    const GUID m_Index = {0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const AttributeDefinition m_Definitions[3] = {
        {1, ATTRIBUTE_TYPE_FIXED, &m_Index, 0x01, 8},
        {1, ATTRIBUTE_TYPE_FIXED, &TagBitmapAttribute, 0, 64},
        {1, ATTRIBUTE_TYPE_VARIABLE, &TagArrayAttribute, 0, ATTRIBUTE_VARIABLE_LENGTH},
    };
    const RecordDefinition m_Record;
    ValueBuffer m_Attributes[3] = {};
};

TEST_F(TagRecordTest, WriteThenReadGivesTheStoredTagsPlusTheSetsOwn)
{
    Ref<ITagSet> written = SetOf({9, 600, MakeTag(2, 1), 511});
    ASSERT_EQ(written->WriteTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    ASSERT_EQ(Bitmap().Length, 64u);
    EXPECT_EQ(Bitmap().ReturnedLength, 0u);
    EXPECT_EQ(Bitmap().Status, STATUS_SUCCESS);
    UCHAR bytes[64] = {};
    bytes[1] = 0x02; // tag 9: bit 1 of byte 1
    bytes[63] = 0x80; // tag 511
    EXPECT_EQ(memcmp(Bitmap().Data, bytes, 64), 0);
    ASSERT_EQ(Array().Length, 16u);
    const ULONG64 elements[] = {600, MakeTag(2, 1)};
    EXPECT_EQ(memcmp(Array().Data, elements, 16), 0);
    EXPECT_EQ(m_Attributes[0].Data, nullptr) << "other attributes are not touched";

    ReadBack();
    Ref<ITagSet> read = SetOf({7, MakeTag(2, 1), MakeTag(9, 9)});
    ASSERT_EQ(read->ReadTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    EXPECT_EQ(Walk(read.get()), (Tags{7, 9, 511, 600, MakeTag(2, 1), MakeTag(9, 9)}));
    Ref<ITagSet> fresh = NewSet();
    ASSERT_EQ(fresh->ReadTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    bool equal = false;
    EXPECT_EQ(fresh->IsEqual(written.get(), &equal), STATUS_SUCCESS);
    EXPECT_TRUE(equal);
    EXPECT_EQ(StateOf(fresh.get())->GetArray().Capacity, 2u) << "a stored array is held exactly";
}

TEST_F(TagRecordTest, ABadStoredAttributeLeavesTheSetAsItWas)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    UCHAR bitmap[64] = {};
    bitmap[0] = 0x01;
    const ULONG64 sorted[] = {600, MakeTag(1, 1)};
    const ULONG64 unsorted[] = {MakeTag(1, 1), 600};
    const ULONG64 duplicated[] = {600, 600 | kBit48};
    const ULONG64 systemInArray[] = {5, 600};
    const ULONG64 reservedInArray[] = {600, TAG_RESERVED_BIT | MakeTag(1, 1)};
    const struct {
        const char *Name;
        const void *Bitmap;
        ULONG BitmapLength;
        ULONG BitmapRoom;
        const void *Array;
        ULONG ArrayLength;
        NTSTATUS Status;
        const char *Message;
    } cases[] = {
        {"good attributes", bitmap, 64, 64, sorted, 16, STATUS_SUCCESS, nullptr},
        {"63-byte bitmap", bitmap, 63, 64, sorted, 16, STATUS_RECORD_DATA_CORRUPT, "Corrupted bitmap attribute:"},
        {"12-byte array", bitmap, 64, 64, sorted, 12, STATUS_RECORD_DATA_CORRUPT, "Corrupted array attribute:"},
        {"unsorted array", bitmap, 64, 64, unsorted, 16, STATUS_INVALID_PARAMETER, "Input buffer is not sorted"},
        {"duplicated array", nullptr, 0, 0, duplicated, 16, STATUS_INVALID_PARAMETER, "Input buffer is not sorted"},
        {"bitmap longer than its buffer", bitmap, 64, 32, sorted, 16, STATUS_RECORD_DATA_CORRUPT,
         "Corrupted bitmap attribute:"},
        {"system tag in the array", bitmap, 64, 64, systemInArray, 16, STATUS_RECORD_DATA_CORRUPT,
         "Corrupted array attribute:"},
        {"reserved tag in the array", bitmap, 64, 64, reservedInArray, 16, STATUS_RECORD_DATA_CORRUPT,
         "Corrupted array attribute:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        trace.Clear();
        for (ValueBuffer &attribute : m_Attributes) {
            ExFreePoolWithTag(attribute.Data, 0);
            attribute = {};
        }
        if (c.Bitmap != nullptr) {
            Stored(&Bitmap(), c.Bitmap, c.BitmapLength, c.BitmapRoom);
        }
        Stored(&Array(), c.Array, c.ArrayLength);
        Ref<ITagSet> set = SetOf({5, MakeTag(4, 4)});
        EXPECT_EQ(set->ReadTags(&m_Record, m_Attributes), c.Status);
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(Walk(set.get()), (Tags{0, 5, 600, MakeTag(1, 1), MakeTag(4, 4)}));
        } else {
            EXPECT_EQ(Walk(set.get()), (Tags{5, MakeTag(4, 4)}));
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST_F(TagRecordTest, ReadTagsReachesTheSetsSharedView)
{
    UCHAR bitmap[64] = {};
    bitmap[1] = 0x01; // tag 8
    Stored(&Bitmap(), bitmap, 64);
    Ref<ITagSet> set = SetOf(kSharedTags);
    Ref<ITagCollection> shared = Produce(set.get(), true);
    Ref<ITagCollection> copied = Produce(set.get(), false);
    EXPECT_EQ(set->ReadTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(set.get()), shared->GetTagState());
    EXPECT_EQ(Walk(set.get()), (Tags{3, 8, 600, MakeTag(2, 1)}));
    EXPECT_EQ(Walk(shared.get()), (Tags{3, 8, 600, MakeTag(2, 1)}));
    EXPECT_EQ(Walk(copied.get()), kSharedTags);
}

TEST_F(TagRecordTest, AttributesWithoutAValueAreSkipped)
{
    UCHAR bitmap[64] = {0xFF};
    const ULONG64 array[] = {600};
    Stored(&Bitmap(), bitmap, 64);
    Stored(&Array(), array, 8);
    Bitmap().Status = STATUS_NOT_FOUND;
    Array().ReturnedLength = 0;
    Ref<ITagSet> set = SetOf({5});
    EXPECT_EQ(set->ReadTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    EXPECT_EQ(Walk(set.get()), Tags{5});
}

TEST_F(TagRecordTest, WritingAnEmptySetClearsBothAttributes)
{
    UCHAR bitmap[64] = {0xFF};
    const ULONG64 array[] = {600};
    Stored(&Bitmap(), bitmap, 64);
    Stored(&Array(), array, 8);
    Bitmap().Status = STATUS_NOT_FOUND; // the store's failed read: its buffer goes
    const void *kept = Array().Data;
    for (bool stateless : {true, false}) {
        SCOPED_TRACE(stateless ? "no state" : "emptied");
        Ref<ITagSet> set = stateless ? NewSet() : SetOf({5, MakeTag(1, 1)});
        if (!stateless) {
            ASSERT_EQ(set->Clear(), STATUS_SUCCESS);
        }
        EXPECT_EQ(set->WriteTags(&m_Record, m_Attributes), STATUS_SUCCESS);
        for (const ValueBuffer *attribute : {&Bitmap(), &Array()}) {
            EXPECT_EQ(attribute->Length, 0u);
            EXPECT_EQ(attribute->ReturnedLength, 0u);
            EXPECT_EQ(attribute->Status, STATUS_SUCCESS);
        }
        EXPECT_EQ(Bitmap().Data, nullptr);
        EXPECT_EQ(Array().Data, kept) << "a good buffer stays with the descriptor";
    }
    EXPECT_EQ(m_Pool.Objects(QV_TAG_SM_ATTRIBUTE), 1);

    // Reading cleared attributes leaves a set as it was.
    Ref<ITagSet> set = SetOf({5, MakeTag(1, 1)});
    EXPECT_EQ(set->ReadTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    EXPECT_EQ(Walk(set.get()), (Tags{5, MakeTag(1, 1)}));
}

TEST_F(TagRecordTest, WriteTagsReusesBuffersWithRoom)
{
    const UCHAR big[128] = {};
    const UCHAR small[8] = {};
    Stored(&Bitmap(), big, 128);
    Stored(&Array(), small, 8);
    const void *bitmapBuffer = Bitmap().Data;
    Ref<ITagSet> set = SetOf({1, MakeTag(1, 1), MakeTag(1, 2)});
    ASSERT_EQ(set->WriteTags(&m_Record, m_Attributes), STATUS_SUCCESS);
    EXPECT_EQ(Bitmap().Data, bitmapBuffer);
    EXPECT_EQ(Bitmap().Length, 64u);
    EXPECT_EQ(Array().Length, 16u);
    EXPECT_EQ(QvGetPoolHeader(Array().Data)->TagIndex, QV_TAG_SM_ATTRIBUTE);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_SM_ATTRIBUTE), 2) << "the short buffer was replaced";
}

TEST_F(TagRecordTest, ADefinitionWithoutTheTagAttributesIsRefused)
{
    TraceCapture trace(TRACE_LEVEL_ERROR);
    const RecordDefinition partial{2, TRUE, 0, nullptr, m_Definitions};
    Ref<ITagSet> set = SetOf({5});
    EXPECT_EQ(set->ReadTags(&partial, m_Attributes), STATUS_NOT_FOUND);
    EXPECT_EQ(set->WriteTags(&partial, m_Attributes), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains(
        "Failed to locate attribute ID {f8e11898-7dc7-4025-abc3-b930753f2911} in record definition"))
        << trace.Text();
    EXPECT_EQ(Walk(set.get()), Tags{5});
}

// ---- Objects ---------------------------------------------------------------

TEST_F(TagSetTest, InterfacesAndObjects)
{
    IObject *object = nullptr;
    ASSERT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(m_Pool.Objects(QV_TAG_OBJECT), 1) << "an empty set has no state yet";
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(object->QueryInterface(IID_ITagSet + 1, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
    ASSERT_EQ(object->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IObject *>(view), object);
    ASSERT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
    auto *set = static_cast<ITagSet *>(view);
    EXPECT_EQ(object->GetRefCount(), 3u);

    ITagCollection *collection = nullptr;
    ASSERT_EQ(set->ProduceTagCollection(true, &collection), STATUS_SUCCESS);
    EXPECT_EQ(collection->GetElementSize(), 8u);
    EXPECT_EQ(collection->QueryInterface(IID_IObject, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(collection->GetTagState()->GetRefCount(), 2) << "the set and its view";
    object->Release();
    object->Release();
    set->Release();
    EXPECT_EQ(collection->GetTagState()->GetRefCount(), 1) << "the view outlives the set";
    collection->Release();

    auto *bare = new (QvNonPaged, QV_TAG_OBJECT) TagCollection(nullptr, nullptr);
    ITagCollection *duplicate = reinterpret_cast<ITagCollection *>(1);
    EXPECT_EQ(bare->Duplicate(&duplicate), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(duplicate, nullptr);
    bare->Release();
}

// Readers only: changing a shared state while others read it is the callers'
// fault by design.
TEST_F(TagSetTest, ManyThreadsReadOneCollectionAndCompareSetsWhileNothingChanges)
{
    const ULONG64 tagA = MakeTag(0, 40);
    const ULONG64 tagB = MakeTag(0x1400, 2);
    const TypedValue entries[] = {{3, 8, &tagA}, {3, 8, &tagB}};
    const TypedValueList list{2, entries};
    Ref<ITagSet> configured = NewSet();
    ASSERT_EQ(configured->PopulateByValueList(&list), STATUS_SUCCESS);
    Ref<ITagSet> emptyConfigured = NewSet();
    const TypedValueList none{0, nullptr};
    ASSERT_EQ(emptyConfigured->PopulateByValueList(&none), STATUS_SUCCESS);
    const Tags eventTags = {tagA, 300, tagB, MakeTag(0x1400, 9)};
    Ref<ITagSet> eventSet = SetOf(eventTags);
    Ref<ITagCollection> eventView = Produce(eventSet.get(), true);
    Ref<ITagCollection> eventCopy = Produce(eventSet.get(), false);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // Each thread's own set on the event's tags, as a filter takes them.
                Ref<ITagSet> operand = NewSet();
                bool superset = false;
                bool subset = true;
                bool equal = true;
                bool sameAsEvent = false;
                bool intersects = false;
                bool emptySubset = false;
                bool viewInCopy = false;
                ULONG count = 0;
                if (operand->PopulateByCollection(eventView.get(), true) != STATUS_SUCCESS ||
                    operand->IsSupersetOf(configured.get(), &superset) != STATUS_SUCCESS ||
                    operand->IsSubsetOf(configured.get(), &subset) != STATUS_SUCCESS ||
                    configured->IsEqual(operand.get(), &equal) != STATUS_SUCCESS ||
                    eventSet->IsEqual(operand.get(), &sameAsEvent) != STATUS_SUCCESS ||
                    operand->IntersectsRange(configured.get(), &intersects) != STATUS_SUCCESS ||
                    emptyConfigured->IsSubsetOf(operand.get(), &emptySubset) != STATUS_SUCCESS ||
                    eventView->IsSubsetOf(eventCopy.get(), &viewInCopy) != STATUS_SUCCESS ||
                    eventView->GetTagCount(&count) != STATUS_SUCCESS || !superset || subset || equal ||
                    !sameAsEvent || !intersects || !emptySubset || !viewInCopy || count != eventTags.size() ||
                    !eventView->ContainsTag(&tagB) || Walk(eventView.get()) != eventTags ||
                    Walk(eventCopy.get()) != eventTags) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(eventView->GetTagState()->GetRefCount(), 2) << "the set and its view";
    EXPECT_EQ(eventCopy->GetTagState()->GetRefCount(), 1);

    // The readers are done: the owner changes its set, and the view follows.
    const ULONG64 added = MakeTag(0x1400, 100);
    ASSERT_EQ(Add(eventSet.get(), {added}), STATUS_SUCCESS);
    EXPECT_TRUE(eventView->ContainsTag(&added));
    EXPECT_FALSE(eventCopy->ContainsTag(&added));
}

} // namespace
