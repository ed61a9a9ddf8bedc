// The situational model: configuration checks and translation, the model's
// factories and configuration sets, record reads, result sets and queries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/component_manager.h"
#include "core/tag_set.h"
#include "detect/model/sm_config.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/record_descriptor.h"

namespace {

using namespace qv::testing;
using qv::content::SmCollectionSpec;
using qv::content::SmConfigSpec;
using qv::content::SmLinkSpec;
using qv::content::SmQuerySpec;
using qv::content::SmTagCollectionGuid;

const SmGuid kPersistentMirrorSource = MakeSmGuid(0x5a000020, 0x1, 0x2, 0x20);
const SmGuid kPersistentMirrorTarget = MakeSmGuid(0x5a000021, 0x1, 0x2, 0x21);

SmGuid AsSmGuid(const GUID &id)
{
    SmGuid out{};
    memcpy(out.data(), &id, sizeof(id));
    return out;
}

class SituationalModelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ready); }
    SmWorld m_World;
};

// The mirror runs once per process: this test must prepare first.
TEST_F(SituationalModelTest, MirrorFillsAnEmptyTargetOnceAndOnlyAtTheFirstConfiguration)
{
    // Source records exist before the model's first configuration, as
    // persisted state would.
    SmConfigSpec config;
    qv::content::SmStoreSpec store{{}, 1, {}};
    memcpy(store.Id.data(), &REGISTRY_PERSISTENT_STORE_ID, 16);
    SmCollectionSpec source{kPersistentMirrorSource, kPersistentMirrorTarget, 0, {{kUpid, kTypeU64, 0x01}}, {}};
    SmCollectionSpec target{kPersistentMirrorTarget, {}, 0, {{kUpid, kTypeU64, 0x01}}, {}};
    store.Collections = {source, target};
    config.Stores.push_back(store);
    {
        // Seed the source through a storage of the same definition.
        SmConfigView view;
        std::vector<uint8_t> blob = qv::content::WriteSmConfig(config);
        qv::content::ResolveLinkedBlob(&blob, 4);
        const SmBounds bounds{blob.data(), blob.data() + blob.size()};
        ASSERT_EQ(VerifySmConfiguration(blob.data(), blob.size(), bounds, &view), STATUS_SUCCESS);
        std::unique_ptr<SmSchema> schema;
        ASSERT_EQ(TranslateSmConfiguration(view, &m_World.Bus, &schema), STATUS_SUCCESS);
        IStorage *storage = nullptr;
        ASSERT_EQ(StorageManager(schema->Storage(), &storage), STATUS_SUCCESS);
        IStore *opened = nullptr;
        ASSERT_EQ(storage->OpenStore(&REGISTRY_PERSISTENT_STORE_ID, &opened), STATUS_SUCCESS);
        const GUID id = ToGuid(kPersistentMirrorSource);
        IStorageCollection *collection = nullptr;
        ASSERT_EQ(opened->OpenCollection(&id, &collection), STATUS_SUCCESS);
        for (ULONG64 key : {11ull, 12ull, 13ull}) {
            RecordDescriptor *descriptor = AllocateRecordDescriptor(1);
            descriptor->Count = 1;
            descriptor->Values[0].Data = &key;
            descriptor->Values[0].Length = sizeof(key);
            EXPECT_EQ(collection->Insert(descriptor, nullptr), STATUS_SUCCESS);
            FreeRecordDescriptor(descriptor);
        }
        collection->Release();
        opened->Release();
        storage->Release();
    }
    ASSERT_EQ(m_World.Configure(config), STATUS_SUCCESS);
    ULONG64 count = 0;
    EXPECT_EQ(m_World.Model->CountRecords(ToGuid(kPersistentMirrorTarget), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(m_World.Model->GetRecordCount(ToGuid(kPersistentMirrorSource), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(m_World.Model->GetRecordCount(ToGuid(kPersistentMirrorTarget), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);

    // Configured again: the target is not filled a second time.
    SmConfigSpec again = config;
    again.Stores[0].Collections[1].Attributes[0].Flags = 0x04;
    ASSERT_EQ(m_World.Configure(again), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Model->CountRecords(ToGuid(kPersistentMirrorTarget), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
}

// ---- Translation --------------------------------------------------------------------------

struct TranslationCase {
    const char *Label;
    void (*Edit)(SmConfigSpec *);
    NTSTATUS Status;
};

TEST_F(SituationalModelTest, TranslationRefusesWhatTheRecordCannotMean)
{
    const TranslationCase cases[] = {
        {"version 5", [](SmConfigSpec *c) { c->Version = 5; }, STATUS_VERSION_MISMATCH},
        {"six stores", [](SmConfigSpec *c) { c->Stores.resize(6, c->Stores[0]); }, STATUS_VERSION_MISMATCH},
        {"sub-collection without flag 0",
         [](SmConfigSpec *c) { c->Stores[0].Collections[0].SubCollections = {kTrees}; }, STATUS_BAD_CONFIGURATION},
        {"collection listing itself",
         [](SmConfigSpec *c) {
             c->Stores[0].Collections[1].Flags = 1;
             c->Stores[0].Collections[1].SubCollections = {kTrees};
             c->Stores[0].Collections[0].SubCollections = {kTrees};
         },
         STATUS_VERSION_MISMATCH},
        {"cycle through two sub-collections",
         [](SmConfigSpec *c) {
             SmCollectionSpec other{kPersistentMirrorSource, {}, 1, {{kTreeKey, kTypeU64, 0x01}}, {kTrees}};
             c->Stores[0].Collections[1].Flags = 1;
             c->Stores[0].Collections[1].SubCollections = {kPersistentMirrorSource};
             c->Stores[0].Collections.push_back(other);
             c->Stores[0].Collections[0].SubCollections = {kTrees};
         },
         STATUS_VERSION_MISMATCH},
        {"custom type without length", [](SmConfigSpec *c) { c->Stores[0].Collections[0].Attributes[2].Type = 0xD012; },
         STATUS_BAD_CONFIGURATION},
        {"bit 15 without bit 12", [](SmConfigSpec *c) { c->Stores[0].Collections[0].Attributes[2].Type = 0x8008; },
         STATUS_BAD_CONFIGURATION},
        {"non-unique index", [](SmConfigSpec *c) { c->Stores[0].Collections[0].Attributes[2].Flags = 0x02; },
         STATUS_BAD_CONFIGURATION},
        {"no index", [](SmConfigSpec *c) { c->Stores[0].Collections[0].Attributes[0].Flags = 0; },
         STATUS_BAD_CONFIGURATION},
        {"no attributes", [](SmConfigSpec *c) { c->Stores[0].Collections[0].NullAttributes = true; },
         STATUS_BAD_CONFIGURATION},
        // The model finds its tag attributes by id: a variable one of the
        // bitmap's id would have the bitmap zeroed at the 2 GiB limit.
        {"variable attribute with the tag bitmap's id",
         [](SmConfigSpec *c) {
             c->Stores[0].Collections[0].Attributes[2] = {AsSmGuid(TagBitmapAttribute), kTypeBuffer, 0x20};
         },
         STATUS_BAD_CONFIGURATION},
        {"attribute with the tag array's id",
         [](SmConfigSpec *c) {
             c->Stores[0].Collections[0].Attributes[2] = {AsSmGuid(TagArrayAttribute), kTypeU64, 0};
         },
         STATUS_BAD_CONFIGURATION},
        {"store without top-level collection",
         [](SmConfigSpec *c) {
             for (auto &collection : c->Stores[0].Collections) {
                 collection.Flags = 1;
             }
         },
         STATUS_BAD_CONFIGURATION},
        {"store without collections", [](SmConfigSpec *c) { c->Stores[0].Collections.clear(); },
         STATUS_BAD_CONFIGURATION},
    };
    for (const TranslationCase &c : cases) {
        SmConfigSpec config = TestSchema();
        c.Edit(&config);
        EXPECT_EQ(m_World.Prepare(config), c.Status) << c.Label;
        EXPECT_FALSE(m_World.Model->HasPending()) << c.Label;
    }
    // A refused configuration keeps the active one.
    ASSERT_EQ(m_World.Configure(TestSchema()), STATUS_SUCCESS);
    SmConfigSpec bad = TestSchema();
    bad.Version = 5;
    EXPECT_EQ(m_World.Prepare(bad), STATUS_VERSION_MISMATCH);
    ULONG rows = 9;
    (void)m_World.Read(1, kImage, &rows);
    EXPECT_EQ(rows, 0u);
    SmConfigSet *active = m_World.Model->AcquireActive();
    ASSERT_NE(active, nullptr);
    active->Release();
}

TEST_F(SituationalModelTest, TranslationPutsTheIndexFirstAndAppendsTheTagAttributes)
{
    struct Case {
        const char *Label;
        std::vector<qv::content::SmAttributeSpec> Attributes;
        std::vector<SmGuid> Order; // translated attribute ids, position by position
        std::vector<ULONG> Lengths;
    };
    const SmGuid a = MakeSmGuid(1, 0, 0, 1), b = MakeSmGuid(2, 0, 0, 2), c = MakeSmGuid(3, 0, 0, 3);
    const Case cases[] = {
        {"flag 4 on the third", {{a, kTypeU32, 0}, {b, kTypeU64, 0}, {c, kTypeU64, 0x04}}, {c, b, a}, {8, 8, 4}},
        {"two unique: the later", {{a, kTypeU32, 0x01}, {b, kTypeU64, 0x01}, {c, kTypeU32, 0}}, {b, a, c}, {8, 4, 4}},
        {"custom constant and variable",
         {{a, 0xD049, 0x01}, {b, 0xD011, 0}, {c, kTypeBuffer, 0x20}},
         {a, b, c},
         {12, 32, ATTRIBUTE_VARIABLE_LENGTH}},
        {"tag collection and three",
         {{a, kTypeU64, 0x01}, {SmTagCollectionGuid(), kTypeTags, 0}, {c, kTypeU32, 0}},
         {a, SmTagCollectionGuid(), c, {}, {}},
         {8, 8, 4, 64, ATTRIBUTE_VARIABLE_LENGTH}},
    };
    for (const Case &k : cases) {
        SmConfigSpec config;
        config.Stores.push_back({kStore, 1, {{kProcesses, {}, 0, k.Attributes, {}}}});
        std::vector<uint8_t> blob = qv::content::WriteSmConfig(config);
        ASSERT_TRUE(qv::content::ResolveLinkedBlob(&blob, 4));
        SmConfigView view;
        ASSERT_EQ(VerifySmConfiguration(blob.data(), blob.size(), {blob.data(), blob.data() + blob.size()}, &view),
                  STATUS_SUCCESS);
        std::unique_ptr<SmSchema> schema;
        ASSERT_EQ(TranslateSmConfiguration(view, &m_World.Bus, &schema), STATUS_SUCCESS) << k.Label;
        const CollectionDefinition *collection = schema->FindCollection(ToGuid(kProcesses));
        ASSERT_NE(collection, nullptr);
        const RecordDefinition *record = collection->Record;
        ASSERT_EQ(record->AttributeCount, k.Lengths.size()) << k.Label;
        for (ULONG i = 0; i < record->AttributeCount; ++i) {
            EXPECT_EQ(record->Attributes[i].MaximumLength, k.Lengths[i]) << k.Label << " position " << i;
            if (i < 3) {
                EXPECT_TRUE(SmSameGuid(*record->Attributes[i].Id, ToGuid(k.Order[i]))) << k.Label << " " << i;
            }
        }
        if (record->AttributeCount == 5) {
            EXPECT_TRUE(SmSameGuid(*record->Attributes[3].Id, TagBitmapAttribute));
            EXPECT_TRUE(SmSameGuid(*record->Attributes[4].Id, TagArrayAttribute));
            EXPECT_TRUE(collection->ModelFlag);
        }
    }
}

TEST_F(SituationalModelTest, RecordsOfAnyBytesAreRefusedWithoutLeavingAPendingSet)
{
    // Truncations and flips of a good record, checked against its bounds.
    std::vector<uint8_t> good = qv::content::WriteSmConfig(TestSchema());
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        std::vector<uint8_t> blob(good.begin(), good.begin() + static_cast<long>(cut));
        qv::content::ResolveLinkedBlob(&blob, 4);
        const SmBounds bounds{blob.data(), blob.data() + blob.size()};
        const NTSTATUS status = m_World.Model->PrepareBounded(blob.data(), blob.size(), bounds, &m_World.Bus);
        EXPECT_FALSE(NT_SUCCESS(status)) << cut;
    }
    EXPECT_FALSE(m_World.Model->HasPending());
}

// ---- The model -----------------------------------------------------------------------------

TEST_F(SituationalModelTest, OneModelPerContextAndItsViewsNeedIt)
{
    IObject *again = nullptr;
    ASSERT_EQ(CreateSituationalModelInstance(m_World.Program().Context(), &again), STATUS_SUCCESS);
    SituationalModel *same = nullptr;
    ASSERT_EQ(again->QueryInterface(IID_SituationalModelObject, reinterpret_cast<void **>(&same)), STATUS_SUCCESS);
    EXPECT_EQ(same, m_World.Model);
    EXPECT_EQ(m_World.Model->GetRefCount(), 3u);
    same->Release();
    again->Release();

    // Another context has none: the query views are refused.
    IObject *view = nullptr;
    int otherContext = 0;
    auto *context = reinterpret_cast<ComponentContext *>(&otherContext);
    EXPECT_EQ(CreateSmQueryInstance(context, &view), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CreateIndexRetrievalEngineInstance(context, &view), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(view, nullptr);
    SituationalModel *found = nullptr;
    EXPECT_EQ(GetSituationalModel(context, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(GetSituationalModel(m_World.Program().Context(), &found), STATUS_SUCCESS);
    EXPECT_EQ(found, m_World.Model);

    void *unknown = reinterpret_cast<void *>(1);
    EXPECT_EQ(m_World.Model->QueryInterface(12345, &unknown), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(unknown, nullptr);
}

TEST_F(SituationalModelTest, QueriesNeedAnActiveConfigurationAndCountsPreferThePendingOne)
{
    ULONG64 upid = 1;
    IResultSet *result = m_World.NewResultSet();
    const SM_ID collection = ToSmId(kProcesses);
    const SM_ID id = ToSmId(kImage);
    EXPECT_EQ(m_World.Model->SimpleQuery(&collection, 1, &id, &upid, sizeof(upid), result), STATUS_UNSUCCESSFUL);
    const USHORT query = 1;
    const SM_PARAMETER parameter{&upid, sizeof(upid)};
    EXPECT_EQ(m_World.Model->QueryById(&query, 1, &parameter, 0, result), STATUS_UNSUCCESSFUL);
    ULONG64 count = 0;
    EXPECT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &count), STATUS_INSTANCE_NOT_AVAILABLE);

    // Pending only: the record count reads the pending configuration.
    ASSERT_EQ(m_World.Prepare(TestSchema()), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Model->GetRecordCount(ToGuid(kProcesses), &count), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Model->SimpleQuery(&collection, 1, &id, &upid, sizeof(upid), result), STATUS_UNSUCCESSFUL);
    m_World.Model->AbortSetConfiguration();
    EXPECT_FALSE(m_World.Model->HasPending());
    result->Release();
}

TEST_F(SituationalModelTest, AStoreWithoutFlagZeroHasNoHandles)
{
    SmConfigSpec config = TestSchema();
    qv::content::SmStoreSpec unhandled{MakeSmGuid(0x5a000002, 1, 2, 3), 0, {}};
    unhandled.Collections.push_back({kPersistentMirrorSource, {}, 0, {{kUpid, kTypeU64, 0x01}}, {}});
    config.Stores.push_back(unhandled);
    ASSERT_EQ(m_World.Configure(config), STATUS_SUCCESS);
    SmConfigSet *active = m_World.Model->AcquireActive();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->Handles.size(), 2u);
    EXPECT_EQ(active->FindHandleIndex(ToGuid(kPersistentMirrorSource)), 0xFFFFFFFFu);
    EXPECT_EQ(active->GetHandle(0xFFFFFFFF), nullptr);
    EXPECT_NE(active->FindHandleIndex(ToGuid(kTrees)), 0xFFFFFFFFu);
    active->Release();
}

TEST_F(SituationalModelTest, ASecondPrepareLetsTheFirstPendingSetGo)
{
    ASSERT_EQ(m_World.Prepare(TestSchema()), STATUS_SUCCESS);
    ASSERT_EQ(m_World.Prepare(TestSchema()), STATUS_SUCCESS);
    m_World.Model->CommitSetConfiguration(nullptr, 0, nullptr);
    // Nothing is left for the pool counters to find once the world goes;
    // under ASan a leaked set would be reported.
    SmConfigSet *active = m_World.Model->AcquireActive();
    ASSERT_NE(active, nullptr);
    active->Release();
}

// A record on the stack that only reads: the buffer tests' fakes.
class ReadOnlyRecord : public IStorageRecord {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS Update(RecordDescriptor *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Delete() override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetPartitionIndex() override { return 0; }
};

// A record whose one variable attribute is 200 bytes long.
class LongValueRecord final : public ReadOnlyRecord {
public:
    NTSTATUS Read(RecordDescriptor *descriptor) override
    {
        ++Reads;
        ValueBuffer &value = descriptor->Values[1];
        value.ReturnedLength = 200;
        if (value.Length < 200) {
            value.Status = STATUS_BUFFER_TOO_SMALL;
            return STATUS_BUFFER_TOO_SMALL;
        }
        memset(value.Data, 0x5A, 200);
        value.Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    int Reads = 0;
};

TEST_F(SituationalModelTest, AShortBufferIsGrownToTheNeededLengthAndReadAgain)
{
    const GUID key = ToGuid(kUpid), text = ToGuid(kImage);
    const AttributeDefinition attributes[] = {
        {1, ATTRIBUTE_TYPE_FIXED, &key, 0, 8},
        {1, ATTRIBUTE_TYPE_VARIABLE, &text, 0, ATTRIBUTE_VARIABLE_LENGTH},
    };
    const RecordDefinition definition{2, TRUE, 0, nullptr, attributes};
    LongValueRecord record;
    SmRecordBuffer buffer;
    const ULONG position = 1;
    ASSERT_EQ(buffer.Read(&record, &definition, &position, 1), STATUS_SUCCESS);
    EXPECT_EQ(record.Reads, 2);
    ASSERT_TRUE(buffer.Holds(1));
    EXPECT_EQ(buffer.Value(1).ReturnedLength, 200u);
    EXPECT_EQ(buffer.Value(1).Length, 200u);
    EXPECT_EQ(static_cast<const UCHAR *>(buffer.Value(1).Data)[199], 0x5A);
    EXPECT_FALSE(buffer.Holds(0));
}

// A record that fills every buffer it is given with its position.
class FillingRecord final : public ReadOnlyRecord {
public:
    NTSTATUS Read(RecordDescriptor *descriptor) override
    {
        for (ULONG i = 0; i < descriptor->Count; ++i) {
            ValueBuffer &value = descriptor->Values[i];
            if (value.Data != nullptr) {
                memset(value.Data, static_cast<int>(i), value.Length);
                value.ReturnedLength = value.Length;
            }
        }
        return STATUS_SUCCESS;
    }
};

// Small and large definitions, a read of few and of many attributes, one
// buffer after another: each keeps its own bytes, and nothing stays behind.
TEST_F(SituationalModelTest, ReadBuffersOfEveryWidthKeepTheirOwnBytes)
{
    qv::testing::PoolCounters pool;
    std::vector<GUID> ids(24);
    for (ULONG i = 0; i < ids.size(); ++i) {
        ids[i] = ToGuid(MakeSmGuid(0xb0000000 + i, 0, 0, i));
    }
    for (const ULONG count : {2u, 16u, 24u}) {
        std::vector<AttributeDefinition> attributes;
        for (ULONG i = 0; i < count; ++i) {
            attributes.push_back({1, ATTRIBUTE_TYPE_FIXED, &ids[i], 0, i == 0 ? 8u : 60u});
        }
        const RecordDefinition definition{count, TRUE, 0, nullptr, attributes.data()};
        FillingRecord record;
        SmRecordBuffer buffer;
        ASSERT_EQ(buffer.Read(&record, &definition, nullptr, 0), STATUS_SUCCESS) << count;
        for (ULONG i = 0; i < count; ++i) {
            ASSERT_TRUE(buffer.Holds(i)) << count << " " << i;
            const auto *bytes = static_cast<const UCHAR *>(buffer.Value(i).Data);
            EXPECT_EQ(buffer.Value(i).ReturnedLength, i == 0 ? 8u : 60u);
            EXPECT_EQ(bytes[0], i);
            EXPECT_EQ(bytes[buffer.Value(i).ReturnedLength - 1], i) << count << " " << i;
        }
        const ULONG last = count - 1;
        ASSERT_EQ(buffer.Read(&record, &definition, &last, 1), STATUS_SUCCESS);
        EXPECT_TRUE(buffer.Holds(last));
        EXPECT_FALSE(buffer.Holds(0));
    }
    EXPECT_EQ(pool.Objects(QV_TAG_SM_DESCRIPTOR), 0);
}

// ---- Result sets and queries ----------------------------------------------------------------

TEST_F(SituationalModelTest, ResultSetRowZeroIsTheRowAddedLast)
{
    IResultSet *result = m_World.NewResultSet();
    IPopulateResultSet *populate = nullptr;
    ASSERT_EQ(result->QueryInterface(IID_IPopulateResultSet, reinterpret_cast<void **>(&populate)), STATUS_SUCCESS);
    ULONG row = 9;
    EXPECT_EQ(populate->AddRow(&row), STATUS_INVALID_PARAMETER); // no columns yet
    populate->SetColumnCount(1);
    for (char name : {'A', 'B'}) {
        ASSERT_EQ(populate->AddRow(&row), STATUS_SUCCESS);
        ASSERT_EQ(populate->SetAttribute(row, 0, ToGuid(kImage), &name, 1), STATUS_SUCCESS);
    }
    const void *value = nullptr;
    ULONG length = 0;
    EXPECT_EQ(result->GetAttribute(0, &value, &length), STATUS_INVALID_PARAMETER); // no current row
    EXPECT_EQ(result->SetCurrentRow(2), STATUS_INVALID_PARAMETER);
    std::string order;
    for (ULONG r = 0; r < result->GetRowCount(); ++r) {
        ASSERT_EQ(result->SetCurrentRow(r), STATUS_SUCCESS);
        ASSERT_EQ(result->GetAttribute(0, &value, &length), STATUS_SUCCESS);
        order += *static_cast<const char *>(value);
    }
    EXPECT_EQ(order, "BA");
    EXPECT_EQ(result->GetAttribute(1, &value, &length), STATUS_INVALID_PARAMETER);

    // A tag cell holds its own reference until the set is cleared.
    ITagSet *tags = nullptr;
    ASSERT_EQ(m_World.Program().Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&tags)), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    ASSERT_EQ(tags->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    const ULONG before = collection->GetRefCount();
    ASSERT_EQ(populate->SetTagAttribute(0, 0, collection), STATUS_SUCCESS);
    EXPECT_EQ(collection->GetRefCount(), before + 1);
    populate->ClearResultSet();
    EXPECT_EQ(collection->GetRefCount(), before);
    EXPECT_EQ(result->GetRowCount(), 0u);
    EXPECT_EQ(result->GetColumnCount(), 0u);
    collection->Release();
    tags->Release();
    populate->Release();
    result->Release();
}

// Rows keep the width they were added with; short and long values, also
// one set from the cell's own value, read back whole; a clear frees all.
TEST_F(SituationalModelTest, ResultSetCellsKeepTheirValuesAndRowsTheirWidth)
{
    qv::testing::PoolCounters pool;
    IResultSet *result = m_World.NewResultSet();
    IPopulateResultSet *populate = nullptr;
    ASSERT_EQ(result->QueryInterface(IID_IPopulateResultSet, reinterpret_cast<void **>(&populate)), STATUS_SUCCESS);
    std::vector<UCHAR> bytes(310); // a value of 300 from any of the first columns
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<UCHAR>(i);
    }
    const ULONG lengths[] = {3, 16, 17, 300};
    for (int round = 0; round < 2; ++round) {
        for (const ULONG columns : {6u, 2u, 4u}) {
            populate->SetColumnCount(columns);
            ULONG row = 9;
            ASSERT_EQ(populate->AddRow(&row), STATUS_SUCCESS);
            for (ULONG column = 0; column < columns; ++column) {
                ASSERT_EQ(
                    populate->SetAttribute(row, column, ToGuid(kImage), bytes.data() + column, lengths[column % 4]),
                    STATUS_SUCCESS);
            }
            EXPECT_EQ(populate->SetAttribute(row, columns, ToGuid(kImage), bytes.data(), 1), STATUS_INVALID_PARAMETER);
        }
        populate->SetColumnCount(6);
        ASSERT_EQ(result->GetRowCount(), 3u);
        const ULONG widths[] = {4, 2, 6}; // row 0 is the row added last
        for (ULONG row = 0; row < 3; ++row) {
            ASSERT_EQ(result->SetCurrentRow(row), STATUS_SUCCESS);
            for (ULONG column = 0; column < 6; ++column) {
                const void *value = nullptr;
                ULONG length = 0;
                if (column >= widths[row]) {
                    EXPECT_EQ(result->GetAttribute(column, &value, &length), STATUS_INVALID_PARAMETER);
                    continue;
                }
                ASSERT_EQ(result->GetAttribute(column, &value, &length), STATUS_SUCCESS);
                ASSERT_EQ(length, lengths[column % 4]);
                EXPECT_EQ(memcmp(value, bytes.data() + column, length), 0) << row << " " << column;
                // The cell's own value, set again.
                ASSERT_EQ(populate->SetAttribute(row, column, ToGuid(kImage), value, length), STATUS_SUCCESS);
                ASSERT_EQ(result->GetAttribute(column, &value, &length), STATUS_SUCCESS);
                EXPECT_EQ(memcmp(value, bytes.data() + column, length), 0) << row << " " << column;
            }
        }
        populate->ClearResultSet();
        EXPECT_EQ(result->GetRowCount(), 0u);
        EXPECT_EQ(pool.Objects(QV_TAG_SM_RESULT_SET), 0);
    }
    populate->Release();
    result->Release();
}

// The configuration of the query tests: query 1 gives a process's image,
// query 2 chains from a process to its tree's name, query 3 is a chain of
// no links.
SmConfigSpec QuerySchema()
{
    SmConfigSpec config = TestSchema();
    config.Queries.push_back({1, 1, {{kProcesses, 1, 0, {}, {}}}, {kImage}});
    config.Queries.push_back({2, 1, {{kProcesses, 1, 0, {}, {}}, {kTrees, 3, 0, kTreeOf, {}}}, {kTreeName}});
    config.Queries.push_back({3, 1, {}, {kImage}});
    config.Queries.push_back({4, 1, {{kProcesses, 1, 0, {}, {}}}, {kImage, kCount}});
    // Writes: process records (image, tree) and tree records (name).
    qv::content::SmEventDispositionSpec none;
    qv::content::SmEventDispositionSpec process;
    process.Records.push_back(
        ByUpid(1, {{kImage, kFieldImage, 0, false, 0, {}, {}}, {kTreeOf, kFieldTreeId, 0, false, 0, {}, {}}}));
    qv::content::SmEventDispositionSpec tree;
    qv::content::SmRecordSpec treeRecord;
    treeRecord.Key = {kTrees, 2, kFieldTreeId, {}, {}};
    treeRecord.Fields = {{kTreeName, kFieldImage, 0, false, 0, {}, {}}};
    tree.Records.push_back(treeRecord);
    config.EventDispositions = {none, process, tree};
    return config;
}

void AddProcess(SmWorld &world, ULONG64 upid, const std::string &image, ULONG64 treeId)
{
    TestEvent event;
    event.Set<ULONG64>(kFieldUpid, upid);
    event.SetBuffer(kFieldImage, std::vector<UCHAR>(image.begin(), image.end()));
    event.Set<ULONG64>(kFieldTreeId, treeId);
    ASSERT_EQ(world.Actor()->Apply(&world.Bus, &event, 1), STATUS_SUCCESS);
}

void AddTree(SmWorld &world, ULONG64 treeId, const std::string &name)
{
    TestEvent event;
    event.Set<ULONG64>(kFieldTreeId, treeId);
    event.SetBuffer(kFieldImage, std::vector<UCHAR>(name.begin(), name.end()));
    ASSERT_EQ(world.Actor()->Apply(&world.Bus, &event, 2), STATUS_SUCCESS);
}

TEST_F(SituationalModelTest, QueriesByIdFollowTheirChains)
{
    ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    AddProcess(m_World, 7, "/bin/sh", 70);
    AddProcess(m_World, 8, "/bin/sleep", 80); // tree 80 has no record
    AddTree(m_World, 70, "login");

    struct Case {
        const char *Label;
        USHORT Query;
        ULONG64 Upid;
        ULONG ParameterLength;
        NTSTATUS Status;
        ULONG Rows;
        std::string Value;
    };
    const Case cases[] = {
        {"one link", 1, 7, 8, STATUS_SUCCESS, 1, "/bin/sh"},
        {"no record", 1, 9, 8, STATUS_SUCCESS, 0, ""},
        {"chained", 2, 7, 8, STATUS_SUCCESS, 1, "login"},
        {"chain whose first lookup finds nothing", 2, 9, 8, STATUS_SUCCESS, 0, ""},
        {"chain whose carried key finds nothing", 2, 8, 8, STATUS_SUCCESS, 0, ""},
        {"wrong parameter length", 1, 7, 4, STATUS_INVALID_PARAMETER_2, 0, ""},
        {"no links", 3, 7, 8, STATUS_INVALID_PARAMETER_1, 0, ""},
        {"unknown id", 99, 7, 8, STATUS_INVALID_PARAMETER_1, 0, ""},
    };
    for (const Case &c : cases) {
        IResultSet *result = m_World.NewResultSet();
        const SM_PARAMETER parameter{&c.Upid, c.ParameterLength};
        TraceCapture trace;
        EXPECT_EQ(m_World.Model->QueryById(&c.Query, 1, &parameter, 0, result), c.Status) << c.Label;
        EXPECT_EQ(result->GetRowCount(), c.Rows) << c.Label;
        // A key without a record is an answer, logged as no failure.
        EXPECT_EQ(trace.Text().find("Failed to read record"), std::string::npos) << c.Label;
        if (c.Rows == 1) {
            const void *value = nullptr;
            ULONG length = 0;
            ASSERT_EQ(result->SetCurrentRow(0), STATUS_SUCCESS);
            ASSERT_EQ(result->GetAttribute(0, &value, &length), STATUS_SUCCESS);
            EXPECT_EQ(std::string(static_cast<const char *>(value), length), c.Value) << c.Label;
        }
        result->Release();
    }
    // Parameter count checks and a missing result set.
    ULONG64 upid = 7;
    const SM_PARAMETER two[] = {{&upid, 8}, {&upid, 8}};
    const USHORT one = 1;
    IResultSet *result = m_World.NewResultSet();
    EXPECT_EQ(m_World.Model->QueryById(&one, 0, two, 0, result), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_World.Model->QueryById(&one, 2, two, 0, result), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_World.Model->QueryById(&one, 1, two, 0, nullptr), STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(m_World.Model->QueryById(nullptr, 1, two, 0, result), STATUS_INVALID_PARAMETER_1);
    result->Release();

    // The helpers: one value, or the status of its absence.
    IResultSet *held = nullptr;
    const void *value = nullptr;
    ULONG length = 0;
    ASSERT_EQ(QuerySingleValue(m_World.Model, 1, {&upid, 8}, &held, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string(static_cast<const char *>(value), length), "/bin/sh");
    held->Release();
    ULONG64 absent = 9;
    EXPECT_EQ(QuerySingleValue(m_World.Model, 1, {&absent, 8}, &held, &value, &length), STATUS_NOT_FOUND);
    EXPECT_EQ(QuerySingleValue(m_World.Model, 4, {&upid, 8}, &held, &value, &length), STATUS_VERSION_MISMATCH);
    EXPECT_EQ(held, nullptr);
}

TEST_F(SituationalModelTest, SimpleQueryAsksOneCollectionByKey)
{
    ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    AddProcess(m_World, 7, "/bin/sh", 70);
    ULONG rows = 0;
    const std::vector<UCHAR> image = m_World.Read(7, kImage, &rows);
    EXPECT_EQ(std::string(image.begin(), image.end()), "/bin/sh");
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(m_World.Read(7, kCount, &rows).empty()); // not held: the cell is empty
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(m_World.Read(8, kImage, &rows).empty());
    EXPECT_EQ(rows, 0u);

    IResultSet *result = m_World.NewResultSet();
    const SM_ID processes = ToSmId(kProcesses);
    const SM_ID unknown = ToSmId(MakeSmGuid(0xdead, 0, 0, 0));
    const SM_ID image_id = ToSmId(kImage);
    ULONG64 upid = 7;
    ULONG small = 7;
    EXPECT_EQ(m_World.Model->SimpleQuery(&unknown, 1, &image_id, &upid, 8, result), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_World.Model->SimpleQuery(&processes, 1, &image_id, &small, 4, result), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_World.Model->SimpleQuery(&processes, 1, &unknown, &upid, 8, result), STATUS_NOT_FOUND);
    EXPECT_EQ(result->GetRowCount(), 0u);
    result->Release();
}

// The values form of the query gives what the result set holds: the same
// statuses, messages, rows, columns and values, for found and absent keys,
// values the record does not hold, and each refusal.
TEST_F(SituationalModelTest, SimpleQueryValuesAnswerAsTheResultSetDoes)
{
    ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    AddProcess(m_World, 7, "/bin/sh", 70);
    const SmGuid unknown = MakeSmGuid(0xdead, 0, 0, 0);
    struct Case {
        const char *Label;
        SmGuid Collection;
        std::vector<SmGuid> Attributes;
        std::vector<UCHAR> Key;
    };
    const std::vector<UCHAR> seven = {7, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<UCHAR> eight = {8, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"found", kProcesses, {kImage, kTreeOf, kCount}, seven},
        {"absent key", kProcesses, {kImage, kTreeOf}, eight},
        {"more attributes than the frame maps", kProcesses, std::vector<SmGuid>(20, kTreeOf), seven},
        {"unknown collection", unknown, {kImage}, seven},
        {"short key", kProcesses, {kImage}, {7, 0, 0, 0}},
        {"no key", kProcesses, {kImage}, {}},
        {"unknown attribute", kProcesses, {kImage, unknown}, seven},
        {"no attribute, found", kProcesses, {}, seven},
        {"no attribute, absent", kProcesses, {}, eight},
    };
    for (const Case &c : cases) {
        const SM_ID collection = ToSmId(c.Collection);
        std::vector<SM_ID> ids;
        for (const SmGuid &attribute : c.Attributes) {
            ids.push_back(ToSmId(attribute));
        }
        const ULONG count = static_cast<ULONG>(ids.size());
        const void *key = c.Key.empty() ? nullptr : c.Key.data();
        const ULONG keyLength = static_cast<ULONG>(c.Key.size());

        IResultSet *result = m_World.NewResultSet();
        NTSTATUS byResult;
        std::string resultMessages;
        {
            qv::testing::TraceCapture trace;
            byResult = m_World.Model->SimpleQuery(&collection, count, ids.data(), key, keyLength, result);
            resultMessages = trace.Messages();
        }
        std::vector<std::vector<UCHAR>> buffers(count, std::vector<UCHAR>(64, 0xEE));
        std::vector<SM_VALUE_COPY> values(count);
        for (ULONG i = 0; i < count; ++i) {
            values[i] = {buffers[i].data(), 64, 0xFFFF};
        }
        ULONG rows = 99;
        ULONG columns = 99;
        NTSTATUS byValues;
        std::string valuesMessages;
        {
            qv::testing::TraceCapture trace;
            byValues = m_World.Model->SimpleQueryValues(&collection, count, ids.data(), key, keyLength,
                                                        count != 0 ? values.data() : nullptr, &rows, &columns);
            valuesMessages = trace.Messages();
        }
        EXPECT_EQ(byValues, byResult) << c.Label;
        EXPECT_EQ(valuesMessages, resultMessages) << c.Label;
        EXPECT_EQ(rows, result->GetRowCount()) << c.Label;
        EXPECT_EQ(columns, result->GetColumnCount()) << c.Label;
        if (rows == 1 && result->SetCurrentRow(0) == STATUS_SUCCESS) {
            for (ULONG i = 0; i < count; ++i) {
                const void *data = nullptr;
                ULONG length = 0;
                ASSERT_EQ(result->GetAttribute(i, &data, &length), STATUS_SUCCESS) << c.Label;
                ASSERT_EQ(values[i].Length, length) << c.Label << " " << i;
                if (length != 0) {
                    EXPECT_EQ(memcmp(buffers[i].data(), data, length), 0) << c.Label << " " << i;
                }
                // Nothing is written past the value.
                EXPECT_EQ(buffers[i][length], 0xEE) << c.Label << " " << i;
            }
        }
        result->Release();
    }
}

// A buffer shorter than its value takes what fits and learns the value's
// length; the tag collection, an object, is not given as a value.
TEST_F(SituationalModelTest, SimpleQueryValuesCopyWhatFitsAndRefuseTheTagCollection)
{
    ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    AddProcess(m_World, 7, "/bin/sh", 70);
    const SM_ID collection = ToSmId(kProcesses);
    const ULONG64 upid = 7;
    char shortBuffer[4] = {'x', 'x', 'x', 'x'};
    ULONG64 tree = 0;
    const SM_ID ids[2] = {ToSmId(kImage), ToSmId(kTreeOf)};
    SM_VALUE_COPY values[2] = {{shortBuffer, 3, 0}, {&tree, sizeof(tree), 0}};
    ULONG rows = 0;
    ULONG columns = 0;
    ASSERT_EQ(m_World.Model->SimpleQueryValues(&collection, 2, ids, &upid, sizeof(upid), values, &rows, &columns),
              STATUS_SUCCESS);
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(columns, 2u);
    EXPECT_EQ(values[0].Length, 7u);
    EXPECT_EQ(std::string(shortBuffer, 4), "/bix");
    EXPECT_EQ(values[1].Length, 8u);
    EXPECT_EQ(tree, 70u);

    const SM_ID withTags[2] = {ToSmId(kImage), ToSmId(SmTagCollectionGuid())};
    rows = 5;
    EXPECT_EQ(m_World.Model->SimpleQueryValues(&collection, 2, withTags, &upid, sizeof(upid), values, &rows, &columns),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(columns, 0u);
}

// ---- Concurrency ---------------------------------------------------------------------------------

TEST_F(SituationalModelTest, QueriesRunWhileTheConfigurationIsCommittedAgainAndAgain)
{
    ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    AddProcess(m_World, 7, "/bin/sh", 70);
    std::atomic<bool> stop{false};
    std::atomic<ULONG> found{0};
    std::atomic<ULONG> failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::vector<UCHAR> image = m_World.Read(7, kImage);
                if (std::string(image.begin(), image.end()) == "/bin/sh") {
                    found.fetch_add(1);
                } else {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(m_World.Configure(QuerySchema()), STATUS_SUCCESS);
    }
    stop.store(true);
    for (std::thread &reader : readers) {
        reader.join();
    }
    // The collections live in the storage manager: every commit keeps them.
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_GT(found.load(), 0u);
}

} // namespace
