// TagFilter: refused records, constant, field and query operands, the
// result on failure, and the stop at the first comparison that fails.

#include <gtest/gtest.h>

#include "detect/model/tag_filter.h"
#include "detect/model/tests/sm_test_support.h"

namespace {

using namespace qv::testing;
using qv::content::SmTagCollectionGuid;
using qv::content::TagFilterOperandSpec;
using qv::content::TagFilterSpec;

constexpr USHORT kTagsQuery = 5;
constexpr ULONG64 kTagA = 0x0000180000000042ull;
constexpr ULONG64 kTagB = 0x0000180000000043ull;

TagFilterOperandSpec Constant(USHORT operation, std::vector<ULONG64> tags)
{
    TagFilterOperandSpec operand{operation, 0, 0, true, {}};
    for (ULONG64 tag : tags) {
        operand.Values.push_back({3, Bytes(tag)});
    }
    return operand;
}
TagFilterOperandSpec Field(USHORT operation, USHORT field) { return {operation, 0, field, false, {}}; }
TagFilterOperandSpec Query(USHORT operation)
{
    return {operation, kTagsQuery, 0, true, {{1, Bytes<USHORT>(kFieldUpid)}}};
}

class TagFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready);
        qv::content::SmConfigSpec config = TestSchema();
        config.Queries.push_back({kTagsQuery, 1, {{kProcesses, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
        config.Queries.push_back({6, 1, {{kProcesses, 1, 0, {}, {}}}, {kUpid}}); // 8 bytes, but no tags
        config.EventDispositions.resize(2);
        qv::content::SmFieldSpec tags{SmTagCollectionGuid(), 0, 0, true, 0, {}, {Bytes(kTagA)}};
        config.EventDispositions[1].Records.push_back(ByUpid(1, {tags}));
        ASSERT_EQ(m_World.Configure(config), STATUS_SUCCESS);
        TestEvent tagged;
        tagged.Set<ULONG64>(kFieldUpid, 1);
        ASSERT_EQ(m_World.Actor()->Apply(&m_World.Bus, &tagged, 1), STATUS_SUCCESS);
        ASSERT_EQ(m_World.Program().Create(CLID_TagFilter, IID_IEventFilter, reinterpret_cast<void **>(&m_View)),
                  STATUS_SUCCESS);
        m_Filter = static_cast<TagFilter *>(m_View);
        ASSERT_EQ(m_Filter->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                          static_cast<ISituationalModel *>(m_World.Model)),
                  STATUS_SUCCESS);
        // The event's tags field holds {A}.
        ITagSet *set = nullptr;
        ASSERT_EQ(m_World.Program().Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
        const ULONG64 *eventTags[] = {&kTagA};
        ASSERT_EQ(set->PopulateByArray(eventTags, 1), STATUS_SUCCESS);
        ASSERT_EQ(set->ProduceTagCollection(false, &m_Tags), STATUS_SUCCESS);
        set->Release();
    }
    void TearDown() override
    {
        ReleaseInterface(m_Tags);
        ReleaseInterface(m_View);
    }

    NTSTATUS Configure(const TagFilterSpec &spec)
    {
        m_Records.push_back(qv::content::WriteTagFilterRecord(spec));
        qv::content::SmLinkedRecord &record = m_Records.back();
        if (record.ChainStart != 0) {
            EXPECT_TRUE(qv::content::ResolveLinkedBlob(&record.Bytes, record.ChainStart));
        }
        return m_Filter->SetConfigurationBounded(record.Bytes.data(), record.Bytes.size(),
                                                 {record.Bytes.data(), record.Bytes.data() + record.Bytes.size()});
    }

    SmWorld m_World;
    IEventFilter *m_View = nullptr;
    TagFilter *m_Filter = nullptr;
    ITagCollection *m_Tags = nullptr;
    std::list<qv::content::SmLinkedRecord> m_Records;
};

TEST_F(TagFilterTest, RecordsItRefuses)
{
    const UCHAR thirteen[13] = {2};
    EXPECT_EQ(m_Filter->SetConfiguration(thirteen, sizeof(thirteen)), STATUS_BAD_CONFIGURATION);
    struct Case {
        const char *Label;
        TagFilterSpec Spec;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"version 1", {1, 0, {Field(0, kFieldTags), Constant(0, {})}}, STATUS_VERSION_MISMATCH},
        {"one operand", {2, 0, {Field(0, kFieldTags)}}, STATUS_VERSION_MISMATCH},
        {"operation 5", {2, 0, {Field(0, kFieldTags), Constant(5, {})}}, STATUS_BAD_CONFIGURATION},
        {"query with a field",
         {2, 0, {Field(0, kFieldTags), {0, kTagsQuery, kFieldTags, true, {{2, {1}}}}}},
         STATUS_BAD_CONFIGURATION},
        {"query without values",
         {2, 0, {Field(0, kFieldTags), {0, kTagsQuery, 0, true, {}}}},
         STATUS_BAD_CONFIGURATION},
        {"field with values", {2, 0, {Field(0, kFieldTags), {0, 0, kFieldTags, true, {}}}}, STATUS_BAD_CONFIGURATION},
        {"constant of another type",
         {2, 0, {Field(0, kFieldTags), {0, 0, 0, true, {{2, Bytes(kTagA)}}}}},
         STATUS_BAD_CONFIGURATION},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Configure(c.Spec), c.Status) << c.Label;
    }
}

TEST_F(TagFilterTest, ComparisonsAndTheResultOnFailure)
{
    struct Case {
        const char *Label;
        TagFilterSpec Spec;
        bool WithTags; // the event carries the tags field
        UCHAR Result;
    };
    const Case cases[] = {
        {"superset of an empty constant", {2, 0, {Field(0, kFieldTags), Constant(2, {})}}, true, 1},
        {"equal to an empty constant", {2, 0, {Field(0, kFieldTags), Constant(0, {})}}, true, 0},
        {"empty equal to empty", {2, 0, {Constant(0, {}), Constant(0, {})}}, true, 1},
        {"subset of {A, B}", {2, 0, {Field(0, kFieldTags), Constant(1, {kTagA, kTagB})}}, true, 1},
        {"in range A..B", {2, 0, {Field(0, kFieldTags), Constant(3, {kTagA, kTagB})}}, true, 1},
        {"not in range A..B", {2, 0, {Field(0, kFieldTags), Constant(4, {kTagA, kTagB})}}, true, 0},
        {"equal to the record's tags", {2, 0, {Field(0, kFieldTags), Query(0)}}, true, 1},
        {"missing operand 0, fail", {2, 0, {Field(0, kFieldTags), Constant(2, {})}}, false, 0},
        {"missing operand 0, pass", {2, 1, {Field(0, kFieldTags), Constant(2, {})}}, false, 1},
        {"a field that holds no tags", {2, 1, {Field(0, kFieldUpid), Constant(2, {})}}, true, 1},
        {"a query of a value that is no tag collection",
         {2, 1, {Field(0, kFieldTags), {0, 6, 0, true, {{1, Bytes<USHORT>(kFieldUpid)}}}}},
         true,
         1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Configure(c.Spec), STATUS_SUCCESS) << c.Label;
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, 1);
        if (c.WithTags) {
            event.SetTags(kFieldTags, m_Tags);
        }
        EXPECT_EQ(m_Filter->FilterWithBus(&m_World.Bus, &event), c.Result) << c.Label;
    }
}

TEST_F(TagFilterTest, AQueryWithoutARowFailsItsOperandAndEvaluationStopsAtTheFirstFalse)
{
    ASSERT_EQ(Configure({2, 1, {Field(0, kFieldTags), Query(0)}}), STATUS_SUCCESS);
    TestEvent unknown;
    unknown.Set<ULONG64>(kFieldUpid, 99); // no record: the configured result
    unknown.SetTags(kFieldTags, m_Tags);
    EXPECT_EQ(m_Filter->FilterWithBus(&m_World.Bus, &unknown), 1);

    ASSERT_EQ(Configure({2, 0, {Field(0, kFieldTags), Constant(0, {}), Query(0)}}), STATUS_SUCCESS);
    const ULONG before = m_Filter->QueryCount();
    TestEvent event;
    event.Set<ULONG64>(kFieldUpid, 1);
    event.SetTags(kFieldTags, m_Tags);
    EXPECT_EQ(m_Filter->FilterWithBus(&m_World.Bus, &event), 0);
    EXPECT_EQ(m_Filter->QueryCount(), before); // the query operand never ran
}

} // namespace
