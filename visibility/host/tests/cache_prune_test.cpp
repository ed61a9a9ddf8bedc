// The static-indicator cache pruning actor over a fake index engine whose
// random retrievals hand out distinct keys, and a result set of its own.

#include "visibility/host/cache_prune.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/sm_query.h"
#include "detect/model/situational_model.h"
#include "visibility/host/flow_visibility.h"
#include "visibility/host/tests/host_actor_bus.h"

namespace {

class KeyRows final : public SharedObjectBase, public IResultSet {
public:
    explicit KeyRows(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IResultSet || interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IResultSet *>(this), object);
        }
        return RefuseInterface(object);
    }
    ULONG GetRowCount() override { return static_cast<ULONG>(Keys.size()); }
    ULONG GetColumnCount() override { return 1; }
    NTSTATUS SetCurrentRow(ULONG row) override
    {
        if (row >= Keys.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Row = row;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetAttribute(ULONG column, const void **value, ULONG *length) override
    {
        if (column != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *value = Keys[m_Row].empty() ? nullptr : Keys[m_Row].data();
        *length = static_cast<ULONG>(Keys[m_Row].size());
        return STATUS_SUCCESS;
    }
    std::vector<std::string> Keys;

private:
    ULONG m_Row = 0;
};

class FakeEngine final : public qv::testing::TestObject<IIndexRetrievalEngine> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetRecordCount(const GUID &collection, ULONG64 *count) override
    {
        EXPECT_EQ(memcmp(&collection, &StaticIndicatorCacheIndexId, sizeof(GUID)), 0);
        *count = Fast;
        return STATUS_SUCCESS;
    }
    NTSTATUS CountRecords(const GUID &, ULONG64 *count) override
    {
        ++ExactCounts;
        *count = Exact;
        return STATUS_SUCCESS;
    }
    NTSTATUS RetrieveRandomIndexes(const GUID &, ULONG count, IResultSet *resultSet) override
    {
        Batches.push_back(count);
        auto *rows = dynamic_cast<KeyRows *>(resultSet);
        for (ULONG i = 0; i < count; ++i) {
            std::string key(32, '\0');
            const ULONG serial = m_Next++;
            memcpy(key.data(), &serial, sizeof(serial));
            rows->Keys.push_back(EmptyKeyAt == serial ? std::string() : key);
        }
        return STATUS_SUCCESS;
    }

    ULONG64 Fast = 0;
    ULONG64 Exact = 0;
    ULONG ExactCounts = 0;
    ULONG EmptyKeyAt = ~0u;
    std::vector<ULONG> Batches;

private:
    ULONG m_Next = 0;
};

} // namespace

// The class table of the whole program (visibility_host_test): the classes
// its cases' contexts enable, the result set being this file's fake.
constexpr CLASS_TABLE_ENTRY kPruneTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_ResultSet, CreatePlain<KeyRows>},
    {CLID_ThrowEvent, CreateThrowEventInstance},
    {CLID_FlowVisibility, CreateFlowVisibilityInstance},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kPruneTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::HostActorBus;

struct PruneCase {
    const char *Name;
    ULONG64 FastAtCreation;
    ULONG64 Exact;
    ULONG64 FastAtRequest;
    ULONG Keep;
    std::vector<ULONG> Batches;
};

TEST(CachePruneTest, BatchesFollowTheCorrectedSize)
{
    const PruneCase cases[] = {
        {"2,500 records down to 100", 2500, 2500, 2500, 100, {1024, 1024, 352}},
        {"already at the limit", 100, 100, 100, 100, {}},
        {"below the limit", 50, 50, 50, 100, {}},
        {"bias 5: a reading of 95 counts as 100", 95, 100, 95, 90, {10}},
        {"bias 5 at the limit", 95, 100, 95, 100, {}},
    };
    for (const PruneCase &c : cases) {
        SCOPED_TRACE(c.Name);
        HostActorBus env({"FileStaticIndicatorCachePrune", "DeleteFileStaticIndicatorCacheRecord"}, {CLID_ResultSet});
        FakeEngine engine;
        engine.Fast = c.FastAtCreation;
        engine.Exact = c.Exact;
        auto *actor = new (QvNonPaged, QV_TAG_OBJECT) FileStaticIndicatorCachePruneActor(env.Program().Context());
        ASSERT_EQ(actor->InitializeForTest(&engine), STATUS_SUCCESS);
        EXPECT_EQ(actor->GetTableBiasForTest(), static_cast<LONG64>(c.Exact - c.FastAtCreation));
        engine.Fast = c.FastAtRequest;
        actor->HandleEvent(
            env.Dispatch(),
            env.Make(EVENT_FILE_STATIC_INDICATOR_CACHE_PRUNE, ULONG{FIELD_CHANNEL_RECORD_COUNT}, &c.Keep), 0);
        EXPECT_EQ(engine.Batches, c.Batches);
        EXPECT_EQ(engine.ExactCounts, 1u); // once, at creation
        ULONG expected = 0;
        for (ULONG batch : c.Batches) {
            expected += batch;
        }
        std::set<std::string> keys;
        for (const auto &thrown : env.Bus().Throws()) {
            EXPECT_EQ(thrown.How, qv::testing::RecordingBus::Kind::Now);
            ASSERT_EQ(thrown.Event->GetEventId(), EVENT_DELETE_FILE_STATIC_INDICATOR_CACHE_RECORD);
            const auto *key = static_cast<const SIZED_BUFFER *>(thrown.Event->GetFieldData(FIELD_SHA256_DIGEST));
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(key->Size, 32u);
            keys.insert(std::string(reinterpret_cast<const char *>(key->Data), key->Size));
        }
        EXPECT_EQ(keys.size(), expected);
        actor->Release();
    }
}

TEST(CachePruneTest, AnEmptyKeyEndsThePruningAndOtherEventsAreRefused)
{
    HostActorBus env({"FileStaticIndicatorCachePrune", "DeleteFileStaticIndicatorCacheRecord"}, {CLID_ResultSet});
    FakeEngine engine;
    engine.Fast = engine.Exact = 3000;
    engine.EmptyKeyAt = 10;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) FileStaticIndicatorCachePruneActor(env.Program().Context());
    ASSERT_EQ(actor->InitializeForTest(&engine), STATUS_SUCCESS);
    const ULONG keep = 0;
    actor->HandleEvent(env.Dispatch(),
                       env.Make(EVENT_FILE_STATIC_INDICATOR_CACHE_PRUNE, ULONG{FIELD_CHANNEL_RECORD_COUNT}, &keep), 0);
    EXPECT_EQ(engine.Batches, std::vector<ULONG>{1024});
    EXPECT_EQ(env.Bus().Throws().size(), 10u);
    env.Bus().ReleaseThrown();
    // A request without its record count, and another event: nothing.
    actor->HandleEvent(env.Dispatch(), env.Make(EVENT_FILE_STATIC_INDICATOR_CACHE_PRUNE), 0);
    const UCHAR digest[32] = {};
    const SIZED_BUFFER key{32, const_cast<PUCHAR>(digest)};
    actor->HandleEvent(env.Dispatch(),
                       env.Make(EVENT_DELETE_FILE_STATIC_INDICATOR_CACHE_RECORD, ULONG{FIELD_SHA256_DIGEST}, &key), 0);
    EXPECT_TRUE(env.Bus().Throws().empty());
    EXPECT_EQ(engine.Batches.size(), 1u);
    actor->Release();
}

TEST(CachePruneTest, ACounterAboveTheExactCountFailsCreation)
{
    FakeEngine engine;
    engine.Fast = 0x8000000000000000ull;
    engine.Exact = 1;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) FileStaticIndicatorCachePruneActor(nullptr);
    EXPECT_EQ(actor->InitializeForTest(&engine), STATUS_INTEGER_OVERFLOW);
    actor->Release();
}

} // namespace
