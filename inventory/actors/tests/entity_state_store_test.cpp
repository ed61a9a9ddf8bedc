// The entity state store over the real situational model: its configuration
// record, keys and change hashes, the host-state hash, the batch record and
// the transaction flag as the model records and returns them.

#include "inventory/actors/tests/store_world.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using VCI::EntityStateStore;
using VCI::HostStateBatchRecord;

class EntityStateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Error.empty()) << m_World.Error << m_Trace.Text(); }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << m_Trace.Text();
        }
    }

    EntityStateStore &Store(ULONG source = 0) { return *m_World.Stores[source]; }
    VCI::VciVector<ULONG64> Ids(std::initializer_list<ULONG64> ids)
    {
        VCI::VciVector<ULONG64> out{VCI::PoolTagAllocator<ULONG64>(VCI::QV_TAG_VCI_VECTOR)};
        out.assign(ids);
        return out;
    }
    std::vector<ULONG64> Keys(bool modified)
    {
        auto ids = Ids({});
        EXPECT_EQ(modified ? Store().GetModifiedKeys(ids) : Store().GetAllKeys(ids), STATUS_SUCCESS);
        return std::vector<ULONG64>(ids.begin(), ids.end());
    }
    // Prepare and commit, the way a dispatch does.
    NTSTATUS CommitAll(EntityStateStore &store, HostStateBatchRecord &record)
    {
        NTSTATUS status = store.PrepareCurrentBatchContext(record);
        if (NT_SUCCESS(status)) {
            ++record.BatchId;
            status = store.Commit(record, &m_World.Bus);
        }
        return status;
    }

    TraceCapture m_Trace{TRACE_LEVEL_ERROR};
    StoreWorld m_World;
};

TEST_F(EntityStateStoreTest, ConfigurationRecordIsCheckedBeforeAnythingIsTaken)
{
    struct Case {
        const char *Name;
        std::vector<USHORT> Ids;
        ULONG Version;
        size_t Size;
        NTSTATUS Status;
        const char *Message;
    };
    const Case cases[] = {
        {"short", {1, 2, 3}, 2, 13, STATUS_BAD_CONFIGURATION, "Actor received null or empty configuration"},
        {"version", {1, 2, 3}, 3, 14, STATUS_VERSION_MISMATCH, "Unknown config version 3"},
        {"two ids", {1, 2}, 2, 14, STATUS_UNSUCCESSFUL, "QueryIds not present for ESS"},
        {"good", {7, 8, 9}, 2, 14, STATUS_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<UCHAR> record(14);
        const USHORT count = static_cast<USHORT>(c.Ids.size());
        const USHORT *array = c.Ids.data();
        memcpy(record.data(), &c.Version, 4);
        memcpy(record.data() + 4, &count, 2);
        memcpy(record.data() + 6, &array, 8);
        TraceCapture trace;
        EXPECT_EQ(Store(1).SetConfiguration(record.data(), c.Size), c.Status);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
            EXPECT_EQ(Store(1).QueryIds().HashStore, kHashQuery); // unchanged
        }
    }
    EXPECT_EQ(Store(1).QueryIds().TransactionInProgress, 9);
    EXPECT_EQ(Store(1).SetConfiguration(nullptr, 14), STATUS_BAD_CONFIGURATION);
}

TEST_F(EntityStateStoreTest, OnlyChangedEntitiesAreModifiedAndKeysComeAscending)
{
    auto early = TextEntity(u"x");
    EXPECT_EQ(Store().AddOrUpdate(5, early), VCI::STATUS_VCI_STORE_NOT_READY);
    EXPECT_NE(early, nullptr); // still the caller's

    ASSERT_EQ(m_World.Scan(Store(), {{30, u"c"}, {10, u"a"}, {20, u"b"}}), STATUS_SUCCESS);
    EXPECT_EQ(Keys(false), (std::vector<ULONG64>{10, 20, 30}));
    EXPECT_EQ(Keys(true), (std::vector<ULONG64>{10, 20, 30}));
    HostStateBatchRecord record;
    ASSERT_EQ(CommitAll(Store(), record), STATUS_SUCCESS);
    EXPECT_TRUE(Keys(true).empty());
    EXPECT_EQ(m_World.Bus.StoreEvents[kHashDisposition], 3u);
    for (const NTSTATUS status : m_World.Bus.StoreStatus) {
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

    // The same values again: nothing modified; one changed value: one key.
    ASSERT_EQ(m_World.Scan(Store(), {{10, u"a"}, {20, u"b"}, {30, u"c"}}), STATUS_SUCCESS);
    EXPECT_TRUE(Keys(true).empty());
    ASSERT_EQ(m_World.Scan(Store(), {{20, u"B"}}), STATUS_SUCCESS);
    EXPECT_EQ(Keys(true), (std::vector<ULONG64>{20}));

    // A fresh store of the source loads the persisted hashes back from the
    // model: the unchanged entities are not modified there either.
    Store().Clear();
    EXPECT_EQ(Store().GetScanResult(), 1u);
    auto again = TextEntity(u"a");
    EXPECT_EQ(Store().AddOrUpdate(10, again), VCI::STATUS_VCI_STORE_NOT_READY);
    ASSERT_EQ(m_World.Scan(Store(), {{10, u"a"}, {20, u"B"}, {30, u"c"}}), STATUS_SUCCESS);
    EXPECT_EQ(Keys(true), (std::vector<ULONG64>{20}));
}

TEST_F(EntityStateStoreTest, HostStateHashCoversAscendingIdsAndHashes)
{
    // Inserted 2 first, then 1: the digest is over id 1, hash 1, id 2, hash 2.
    ASSERT_EQ(m_World.Scan(Store(), {{2, u"two"}}), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    HostStateBatchRecord record;
    ASSERT_EQ(Store().PrepareCurrentBatchContext(record), STATUS_SUCCESS);
    EXPECT_EQ(record.BatchId, 0u); // nothing committed yet
    EXPECT_TRUE(record.PreviousHash.empty());

    std::vector<UCHAR> input;
    for (ULONG64 id : {1ull, 2ull}) {
        VCI::ByteVector hash = VCI::MakeByteVector();
        ASSERT_EQ(TextEntity(id == 1 ? u"one" : u"two")->ComputeHash(hash), STATUS_SUCCESS);
        ASSERT_EQ(hash.size(), 16u);
        const UCHAR *bytes = reinterpret_cast<const UCHAR *>(&id);
        input.insert(input.end(), bytes, bytes + 8);
        input.insert(input.end(), hash.begin(), hash.end());
    }
    UCHAR expected[32];
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected, &length, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(std::vector<UCHAR>(record.Hash.begin(), record.Hash.end()),
              std::vector<UCHAR>(expected, expected + sizeof(expected)));

    // Nothing persisted or modified: no host state to hash.
    HostStateBatchRecord empty;
    EXPECT_EQ(Store(2).PrepareCurrentBatchContext(empty), static_cast<NTSTATUS>(0xC000090B));
}

TEST_F(EntityStateStoreTest, CommittedBatchRecordComesBackFromTheModel)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    HostStateBatchRecord first;
    ASSERT_EQ(CommitAll(Store(), first), STATUS_SUCCESS);
    EXPECT_EQ(first.BatchId, 1u);
    const std::optional<HostStateBatchRecord> stored = Store().QueryBatchId();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->BatchId, 1u);
    EXPECT_EQ(stored->Hash.size(), 32u);

    // A new store object of the source (the last reference went) reads the
    // record from the model: the next dispatch carries it as previous hash.
    const std::vector<UCHAR> committed(stored->Hash.begin(), stored->Hash.end());
    m_World.Stores[0]->GetStoreObject()->Release();
    m_World.Stores[0] = nullptr;
    void *object = nullptr;
    ASSERT_EQ(m_World.Program().Create(VCI::CLID_EntityStateStoreSource0, VCI::IID_IEntityStateStore, &object),
              STATUS_SUCCESS);
    m_World.Stores[0] = static_cast<EntityStateStore *>(static_cast<VCI::IEntityStateStore *>(object));
    EXPECT_FALSE(Store().IsInitialized());
    EXPECT_FALSE(Store().QueryBatchId().has_value()); // not configured yet
    StoreWorld::Configure(Store(), {kHashQuery, kBatchQuery, kFlagQuery});
    Store().PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                          static_cast<ISituationalModel *>(m_World.Model));
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}, {2, u"two"}}), STATUS_SUCCESS);
    EXPECT_EQ(Keys(true), (std::vector<ULONG64>{2}));
    HostStateBatchRecord next;
    ASSERT_EQ(Store().PrepareCurrentBatchContext(next), STATUS_SUCCESS);
    EXPECT_EQ(next.BatchId, 1u);
    EXPECT_EQ(std::vector<UCHAR>(next.PreviousHash.begin(), next.PreviousHash.end()), committed);
}

TEST_F(EntityStateStoreTest, CommitOnAStoppingBusWritesNothing)
{
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    HostStateBatchRecord record;
    ASSERT_EQ(Store().PrepareCurrentBatchContext(record), STATUS_SUCCESS);
    m_World.Bus.Stopping = true;
    EXPECT_EQ(Store().Commit(record, &m_World.Bus), STATUS_SHUTDOWN_IN_PROGRESS);
    EXPECT_TRUE(m_World.Bus.Throws().empty());
    EXPECT_EQ(Keys(true), (std::vector<ULONG64>{1}));
    EXPECT_FALSE(Store().QueryBatchId().has_value());
}

TEST_F(EntityStateStoreTest, TransactionFlagFollowsTheModelAndAnUnreadableOneIsSet)
{
    EXPECT_FALSE(Store().GetTransactionFlag()); // no row yet
    ASSERT_EQ(Store().StartTransaction(&m_World.Bus), STATUS_SUCCESS);
    EXPECT_TRUE(Store().GetTransactionFlag());
    EXPECT_FALSE(Store(1).GetTransactionFlag()); // per source
    ASSERT_EQ(Store().CommitTransaction(&m_World.Bus), STATUS_SUCCESS);
    EXPECT_FALSE(Store().GetTransactionFlag());

    // A query that answers something else than the 2-byte flag (here the
    // batch query's 8-byte id) may hide a commit cut short: set.
    ASSERT_EQ(m_World.Scan(Store(), {{1, u"one"}}), STATUS_SUCCESS);
    HostStateBatchRecord record;
    ASSERT_EQ(CommitAll(Store(), record), STATUS_SUCCESS);
    StoreWorld::Configure(Store(), {kHashQuery, kBatchQuery, kBatchQuery});
    TraceCapture trace;
    EXPECT_TRUE(Store().GetTransactionFlag());
    EXPECT_TRUE(trace.Contains("Invalid transaction flag size: 8")) << trace.Text();
    // A query id the model does not know: set as well.
    StoreWorld::Configure(Store(), {kHashQuery, kBatchQuery, 77});
    EXPECT_TRUE(Store().GetTransactionFlag());
    // Not configured at all: nothing can have been written, and nothing can
    // be started either.
    StoreWorld::Configure(Store(), {kHashQuery, kBatchQuery, 0});
    EXPECT_FALSE(Store().GetTransactionFlag());
    EXPECT_EQ(Store().StartTransaction(&m_World.Bus), STATUS_UNSUCCESSFUL);
}

// ConfigZero's model configuration carries the schema these tests run on:
// its store, collections, record dispositions (from 3) and queries, as the
// content writer lays them out.
TEST(EntityStateStoreSchemaTest, ConfigZeroHoldsTheStoresSchema)
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string configZero = all.str();
    const std::string blocks = qv::content::WriteSmQvconf(InventoryStoreSchema(kConfigZeroFirstDisposition), "ess_sm");
    std::istringstream lines(blocks);
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
        // The record, schema, store table and disposition table are merged
        // into ConfigZero's own; every other block is there as written.
        if (line.rfind("data ess_sm ", 0) == 0 || line.rfind("data ess_sm_1 ", 0) == 0 ||
            line.rfind("data ess_sm_2 ", 0) == 0 || line.rfind("data ess_sm_7 ", 0) == 0) {
            continue;
        }
        // The query table opens ConfigZero's, which adds the model's own.
        if (line.rfind("data ess_sm_20 ", 0) == 0) {
            const std::string entries = line.substr(std::string("data ess_sm_20 {").size(),
                                                    line.size() - std::string("data ess_sm_20 {").size() - 2);
            EXPECT_NE(configZero.find("data sm_config_26 {" + entries + " "), std::string::npos) << line;
            ++checked;
            continue;
        }
        EXPECT_NE(configZero.find(line), std::string::npos) << line;
        ++checked;
    }
    EXPECT_GT(checked, 20u);
    EXPECT_NE(configZero.find(
                  "ptr sm_config_3 hex \"98 9a 3c 73 6b 7f 38 45 9a 35 5c 19 5f 22 4c 0d 01 00 03 00\" ptr ess_sm_3"),
              std::string::npos);
    EXPECT_NE(configZero.find("route EntityHashStoreEvent { node never { no { now smactor cookie 3 } } }"),
              std::string::npos);
    EXPECT_NE(configZero.find("data ess_query_ids { u16 1 u16 2 u16 3 }"), std::string::npos);
}

TEST_F(EntityStateStoreTest, EvaluationLogIsTakenOnce)
{
    VCI::LogStream log;
    log.AppendError(7, VCI::VCI_ERROR_TYPE_STATUS, 0xC0000001, 58, nullptr);
    Store().ConsumeEvaluationLog(log);
    VCI::VciWString taken;
    Store().TakeEvaluationLog(taken);
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), u';');
    Store().TakeEvaluationLog(taken);
    EXPECT_TRUE(taken.empty());
}

} // namespace
