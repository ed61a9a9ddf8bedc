#include "sensor/stores/storage_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/stores/record_descriptor.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/stores_classes.h"
#include "sensor/stores/volatile_store.h"

// This program's class table: the stores' rows.
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return StoresClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

constexpr GUID kVolatileStore = {0x5a5a0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x01}};
constexpr GUID kOtherVolatileStore = {0x5a5a0002, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x02}};
// A collection of the static lock table (200 partitions) and one that gets
// a single dynamic slot.
constexpr GUID kBigCollection = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr GUID kSmallCollection = {0xC0FFEE01, 0xAAAA, 0xBBBB, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kUnknown = {0xDEAD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr GUID kIndexId = {0xA0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kNameId = {0xA0000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kOwnerId = {0xA0000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr GUID kCountId = {0xA0000003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

enum Attribute : ULONG { kIndex = 0, kName = 1, kOwner = 2, kCount = 3, kAttributeCount = 4 };

const AttributeDefinition kAttributes[kAttributeCount] = {
    {1, ATTRIBUTE_TYPE_VARIABLE, &kIndexId, 0, ATTRIBUTE_VARIABLE_LENGTH},
    {1, ATTRIBUTE_TYPE_VARIABLE, &kNameId, 0, 64},
    {1, ATTRIBUTE_TYPE_GUID, &kOwnerId, 0, 16},
    {1, ATTRIBUTE_TYPE_FIXED, &kCountId, 0, 4},
};
const RecordDefinition kRecordDefinition = {kAttributeCount, TRUE, 0, nullptr, kAttributes};

const CollectionDefinition kVolatileCollections[] = {
    {&kBigCollection, nullptr, TRUE, FALSE, &kRecordDefinition, 0},
    {&kSmallCollection, nullptr, TRUE, FALSE, &kRecordDefinition, 0},
};
const CollectionDefinition kPersistentCollections[] = {
    {&kBigCollection, nullptr, FALSE, FALSE, &kRecordDefinition, 0},
    {&kSmallCollection, nullptr, FALSE, FALSE, &kRecordDefinition, 0},
};
const StoreDefinition kVolatileStoreDefinition = {&kVolatileStore, 0, 2, kVolatileCollections};
const StoreDefinition kOtherStoreDefinition = {&kOtherVolatileStore, 0, 2, kVolatileCollections};
const StoreDefinition kPersistentStoreDefinition = {&REGISTRY_PERSISTENT_STORE_ID, 0, 2, kPersistentCollections};
const StoreDefinition *const kStores[] = {&kVolatileStoreDefinition, &kOtherStoreDefinition,
                                          &kPersistentStoreDefinition};
const StorageDefinition kDefinition = {3, kStores};

// The tags whose blocks the storage manager and its back ends own.
const ULONG kOwnedTags[] = {QV_TAG_OBJECT,          QV_TAG_STORAGE_MANAGER, QV_TAG_CACHE_ALIGNED,
                            QV_TAG_STM_VALUE_BLOCK, QV_TAG_STM_VALUE_DATA,  QV_TAG_STM_NAME_CACHE,
                            QV_TAG_STM_NAME_ENTRY,  QV_TAG_PTN_ROOT,        QV_TAG_PTN_COLLECTION,
                            QV_TAG_PTN_PARTITIONS,  QV_TAG_PTN_RECORD,      QV_TAG_PTN_ENUMERATION,
                            QV_TAG_PTN_RECORD_NAME, QV_TAG_REGISTRY};

template <typename T>
struct Released {
    void operator()(T *object) const
    {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Released<T>>;

// A descriptor of the test record: strings and numbers in, buffers out.
class Descriptor {
public:
    Descriptor() : m_Descriptor(AllocateRecordDescriptor(kAttributeCount))
    {
        m_Descriptor->Count = kAttributeCount;
    }
    ~Descriptor() { FreeRecordDescriptor(m_Descriptor); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    static std::unique_ptr<Descriptor> Write(const std::string &key, const std::string &name, ULONG count = 0,
                                             const GUID *owner = nullptr)
    {
        auto d = std::make_unique<Descriptor>();
        d->m_Key = key;
        d->m_Name = name;
        d->m_CountValue = count;
        d->Set(kIndex, d->m_Key.data(), static_cast<ULONG>(d->m_Key.size()));
        if (!name.empty()) {
            d->Set(kName, d->m_Name.data(), static_cast<ULONG>(d->m_Name.size()));
        }
        d->Set(kCount, &d->m_CountValue, sizeof(ULONG));
        if (owner != nullptr) {
            d->m_Owner = *owner;
            d->Set(kOwner, &d->m_Owner, sizeof(GUID));
        }
        return d;
    }
    // Buffers for the given attributes, each of the given capacity.
    static std::unique_ptr<Descriptor> Read(std::initializer_list<ULONG> attributes, ULONG capacity = 64)
    {
        auto d = std::make_unique<Descriptor>();
        for (ULONG a : attributes) {
            d->m_Buffers[a].assign(capacity, '\0');
            d->Set(a, d->m_Buffers[a].data(), capacity);
        }
        return d;
    }

    void Set(ULONG attribute, void *data, ULONG length)
    {
        m_Descriptor->Values[attribute].Data = data;
        m_Descriptor->Values[attribute].Length = length;
    }
    std::string Text(ULONG attribute) const
    {
        const ValueBuffer &v = m_Descriptor->Values[attribute];
        return std::string(static_cast<const char *>(v.Data), v.ReturnedLength);
    }
    ULONG Number(ULONG attribute) const
    {
        ULONG value = 0;
        memcpy(&value, m_Descriptor->Values[attribute].Data, sizeof(value));
        return value;
    }
    const ValueBuffer &Entry(ULONG attribute) const { return m_Descriptor->Values[attribute]; }
    RecordDescriptor *Get() { return m_Descriptor; }

private:
    RecordDescriptor *m_Descriptor;
    std::string m_Key;
    std::string m_Name;
    ULONG m_CountValue = 0;
    GUID m_Owner{};
    std::map<ULONG, std::string> m_Buffers;
};

// The key views the caller's bytes: pass a string that outlives the key (a
// literal or a named string, never a temporary).
StorageKey KeyOf(std::string_view key) { return {key.data(), static_cast<ULONG>(key.size())}; }

class StorageManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
        IStorage *storage = nullptr;
        ASSERT_EQ(StorageManager(&kDefinition, &storage), STATUS_SUCCESS);
        m_Storage.reset(storage);
    }
    void TearDown() override
    {
        m_Storage.reset();
        QvRegistryUninitialize();
        for (ULONG tag : kOwnedTags) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "pool tag index " << tag;
        }
        EXPECT_EQ(m_Pool.InvalidFrees(), 0);
    }

    Ref<IStore> OpenStore(const GUID &id)
    {
        IStore *store = nullptr;
        EXPECT_EQ(m_Storage->OpenStore(&id, &store), STATUS_SUCCESS);
        return Ref<IStore>(store);
    }
    Ref<IStorageCollection> OpenCollection(const GUID &storeId, const GUID &collectionId)
    {
        Ref<IStore> store = OpenStore(storeId);
        IStorageCollection *collection = nullptr;
        if (store != nullptr) {
            EXPECT_EQ(store->OpenCollection(&collectionId, &collection), STATUS_SUCCESS);
        }
        return Ref<IStorageCollection>(collection);
    }
    static NTSTATUS Insert(IStorageCollection *collection, const std::string &key, const std::string &name,
                           ULONG count = 0)
    {
        auto d = Descriptor::Write(key, name, count);
        return collection->Insert(d->Get(), nullptr);
    }
    static Ref<IStorageRecord> Open(IStorageCollection *collection, const std::string &key)
    {
        IStorageRecord *record = nullptr;
        const StorageKey k = KeyOf(key);
        EXPECT_EQ(collection->OpenRecord(&k, &record), STATUS_SUCCESS) << key;
        return Ref<IStorageRecord>(record);
    }
    static std::string NameOf(IStorageRecord *record)
    {
        auto d = Descriptor::Read({kName});
        EXPECT_EQ(record->Read(d->Get()), STATUS_SUCCESS);
        return d->Text(kName);
    }
    static std::string KeyOfRecord(IStorageRecord *record)
    {
        auto d = Descriptor::Read({kIndex});
        EXPECT_EQ(record->Read(d->Get()), STATUS_SUCCESS);
        return d->Text(kIndex);
    }
    // Every key an enumeration yields, in order.
    static std::vector<std::string> Walk(IStorageCollection *collection)
    {
        IStorageEnumeration *raw = nullptr;
        EXPECT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
        Ref<IStorageEnumeration> enumeration(raw);
        std::vector<std::string> keys;
        IStorageRecord *record = nullptr;
        NTSTATUS status = enumeration->First(&record);
        while (status == STATUS_SUCCESS) {
            keys.push_back(KeyOfRecord(record));
            record->Release();
            status = enumeration->Next(&record);
        }
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        return keys;
    }

    // The blocks of every owned tag, to compare before and after a test's work.
    std::vector<LONG64> OwnedBlocks() const
    {
        std::vector<LONG64> blocks;
        for (ULONG tag : kOwnedTags) {
            blocks.push_back(m_Pool.Objects(tag));
        }
        return blocks;
    }

    qv::testing::PoolCounters m_Pool;
    qv::testing::TempRoot m_Root;
    Ref<IStorage> m_Storage;
};

// ---- Objects and their interfaces -------------------------------------------

TEST_F(StorageManagerTest, EveryObjectAnswersItsOwnInterfaceAndTheObjectBase)
{
    Ref<IStore> store = OpenStore(kVolatileStore);
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kSmallCollection);
    ASSERT_EQ(Insert(collection.get(), "k", "n"), STATUS_SUCCESS);
    Ref<IStorageRecord> record = Open(collection.get(), "k");
    IStorageEnumeration *raw = nullptr;
    ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
    Ref<IStorageEnumeration> enumeration(raw);

    struct Case {
        const char *Label;
        IObject *Object;
        ULONG OwnId;
    };
    const Case cases[] = {
        {"storage", m_Storage.get(), IID_IStorage},
        {"store", store.get(), IID_IStore},
        {"collection", collection.get(), IID_IStorageCollection},
        {"record", record.get(), IID_IStorageRecord},
        {"enumeration", enumeration.get(), IID_IStorageEnumeration},
    };
    for (const Case &c : cases) {
        const ULONG before = c.Object->GetRefCount();
        for (ULONG id : {IID_IObject, c.OwnId}) {
            void *view = nullptr;
            ASSERT_EQ(c.Object->QueryInterface(id, &view), STATUS_SUCCESS) << c.Label << " " << id;
            EXPECT_EQ(c.Object->GetRefCount(), before + 1) << c.Label;
            if (id == IID_IObject) {
                static_cast<IObject *>(view)->Release();
            } else {
                c.Object->Release();
            }
        }
        for (ULONG id : {c.OwnId + 1, 3000u, 1001u}) {
            void *view = reinterpret_cast<void *>(1);
            EXPECT_EQ(c.Object->QueryInterface(id, &view), STATUS_NOT_SUPPORTED) << c.Label << " " << id;
            EXPECT_EQ(view, nullptr);
        }
        EXPECT_EQ(c.Object->GetRefCount(), before) << c.Label;
    }
    EXPECT_EQ(collection->GetDefinition(), &kVolatileCollections[1]);
}

TEST_F(StorageManagerTest, UnknownStoreAndCollectionGuidsAreRefused)
{
    qv::testing::TraceCapture trace;
    IStore *store = reinterpret_cast<IStore *>(1);
    EXPECT_EQ(m_Storage->OpenStore(&kUnknown, &store), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(store, nullptr);
    EXPECT_TRUE(trace.Contains("Invalid store guid:"));

    Ref<IStore> volatileStore = OpenStore(kVolatileStore);
    IStorageCollection *collection = reinterpret_cast<IStorageCollection *>(1);
    EXPECT_EQ(volatileStore->OpenCollection(&kUnknown, &collection), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(collection, nullptr);
    EXPECT_TRUE(trace.Contains("Invalid collection guid:"));
}

TEST_F(StorageManagerTest, StoresAndCollectionsAreShared)
{
    Ref<IStore> a = OpenStore(kVolatileStore);
    Ref<IStore> b = OpenStore(kVolatileStore);
    EXPECT_EQ(a.get(), b.get());

    Ref<IStorageCollection> first = OpenCollection(kVolatileStore, kBigCollection);
    Ref<IStorageCollection> again = OpenCollection(kVolatileStore, kBigCollection);
    Ref<IStorageCollection> other = OpenCollection(kOtherVolatileStore, kBigCollection);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());

    // One collection GUID in two stores: two collections over the same
    // partition locks. A record of one store is not in the other.
    ASSERT_EQ(Insert(first.get(), "shared", "first"), STATUS_SUCCESS);
    IStorageRecord *record = nullptr;
    const StorageKey key = KeyOf("shared");
    EXPECT_EQ(other->OpenRecord(&key, &record), STATUS_NOT_FOUND);
    StorageLocation inFirst{}, inOther{};
    first->GetLocation(&key, &inFirst);
    other->GetLocation(&key, &inOther);
    EXPECT_EQ(inFirst.PartitionIndex, inOther.PartitionIndex);
    EXPECT_EQ(memcmp(inFirst.Collection, &kBigCollection, sizeof(GUID)), 0);

    // A lock taken exclusive through one is held against the other.
    ASSERT_EQ(first->LockExclusive(&key, &inFirst), STATUS_SUCCESS);
    std::atomic<bool> taken{false};
    std::thread reader([&] {
        other->LockSharedAt(&inOther);
        taken = true;
        other->Unlock(&inOther);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    first->Unlock(&inFirst);
    reader.join();
    EXPECT_TRUE(taken.load());
}

// ---- Locations --------------------------------------------------------------

struct LocationCase {
    const char *Label;
    const GUID *Collection;
    std::string Key;
    ULONG Partition;
};
void PrintTo(const LocationCase &c, std::ostream *out) { *out << c.Label; }

class StorageLocationTest : public StorageManagerTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(StorageLocationTest, PartitionIsTheKeyCrcModuloThePartitionCount)
{
    const LocationCase &c = GetParam();
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, *c.Collection);
    const StorageKey key = KeyOf(c.Key);
    StorageLocation location{};
    ASSERT_EQ(collection->GetLocation(&key, &location), STATUS_SUCCESS);
    EXPECT_EQ(location.PartitionIndex, c.Partition);

    // The record inserted under the key reports the same partition.
    ASSERT_EQ(Insert(collection.get(), c.Key, "x"), STATUS_SUCCESS);
    EXPECT_EQ(Open(collection.get(), c.Key)->GetPartitionIndex(), c.Partition);

    StorageLocation locked{};
    ASSERT_EQ(collection->LockShared(&key, &locked), STATUS_SUCCESS);
    EXPECT_EQ(locked.PartitionIndex, c.Partition);
    EXPECT_EQ(collection->Unlock(&locked), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Keys, StorageLocationTest,
                         ::testing::Values(LocationCase{"abc_of_200", &kBigCollection, "abc", 143},
                                           LocationCase{"abc_of_1", &kSmallCollection, "abc", 0},
                                           LocationCase{"zero_byte", &kBigCollection, std::string(1, '\0'), 118}));

TEST_F(StorageManagerTest, LocationOutsideTheCollectionIsRefused)
{
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kBigCollection);
    const StorageLocation outside{&kBigCollection, 200};
    EXPECT_EQ(collection->LockSharedAt(&outside), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(collection->Unlock(&outside), STATUS_INVALID_PARAMETER);
}

// ---- Records over both back ends --------------------------------------------

struct BackEndCase {
    const char *Label;
    const GUID *Store;
    // What opening the key of a deleted record gives while an object of it
    // is still held: the volatile store keeps it in its partition, the
    // registry takes it out of the tree at once.
    NTSTATUS OpenWhileDeletedHeld;
    // Whether the back end serialises the work on one record itself, so that
    // threads sharing a record object need no partition lock around it.
    bool SerialisesRecords;
};
void PrintTo(const BackEndCase &c, std::ostream *out) { *out << c.Label; }

class StorageRecordTest : public StorageManagerTest, public ::testing::WithParamInterface<BackEndCase> {
protected:
    const GUID &Store() const { return *GetParam().Store; }
    // Once every object is gone the registry keeps only its root.
    void ExpectNothingLeftButTheRegistryRoot() const
    {
        for (ULONG tag : kOwnedTags) {
            EXPECT_EQ(m_Pool.Objects(tag), tag == QV_TAG_REGISTRY ? 1 : 0) << "pool tag index " << tag;
        }
    }
};

TEST_P(StorageRecordTest, InsertOpenReadUpdateDelete)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    const GUID owner = {0x0123, 0x4567, 0x89AB, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto written = Descriptor::Write("alpha", "first name", 7, &owner);
    IStorageRecord *raw = nullptr;
    ASSERT_EQ(collection->Insert(written->Get(), &raw), STATUS_SUCCESS);
    Ref<IStorageRecord> inserted(raw);
    for (ULONG a = 0; a < kAttributeCount; ++a) {
        EXPECT_EQ(written->Entry(a).Status, STATUS_SUCCESS) << a;
    }

    Ref<IStorageRecord> record = Open(collection.get(), "alpha");
    auto all = Descriptor::Read({kIndex, kName, kOwner, kCount});
    ASSERT_EQ(record->Read(all->Get()), STATUS_SUCCESS);
    EXPECT_EQ(all->Text(kIndex), "alpha");
    EXPECT_EQ(all->Text(kName), "first name");
    EXPECT_EQ(memcmp(all->Entry(kOwner).Data, &owner, sizeof(GUID)), 0);
    EXPECT_EQ(all->Number(kCount), 7u);

    // Update writes what has data and never the index, even when given.
    auto update = Descriptor::Write("beta", "second name", 9);
    ASSERT_EQ(record->Update(update->Get()), STATUS_SUCCESS);
    auto after = Descriptor::Read({kIndex, kName, kOwner, kCount});
    ASSERT_EQ(record->Read(after->Get()), STATUS_SUCCESS);
    EXPECT_EQ(after->Text(kIndex), "alpha");
    EXPECT_EQ(after->Text(kName), "second name");
    EXPECT_EQ(after->Number(kCount), 9u);
    EXPECT_EQ(memcmp(after->Entry(kOwner).Data, &owner, sizeof(GUID)), 0);

    // A second insert of the key fails and changes nothing.
    EXPECT_EQ(Insert(collection.get(), "alpha", "intruder", 1), STATUS_RECORD_DATA_CORRUPT);
    EXPECT_EQ(NameOf(Open(collection.get(), "alpha").get()), "second name");

    ASSERT_EQ(record->Delete(), STATUS_SUCCESS);
    record.reset();
    inserted.reset();
    IStorageRecord *gone = nullptr;
    const StorageKey key = KeyOf("alpha");
    EXPECT_EQ(collection->OpenRecord(&key, &gone), STATUS_NOT_FOUND);
    EXPECT_EQ(gone, nullptr);
}

TEST_P(StorageRecordTest, ReadReportsPerEntryAndTheHardestFailure)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    ASSERT_EQ(Insert(collection.get(), "key", "a rather long name"), STATUS_SUCCESS);
    Ref<IStorageRecord> record = Open(collection.get(), "key");

    // Only the entries with buffers are read.
    auto onlyName = Descriptor::Read({kName});
    ASSERT_EQ(record->Read(onlyName->Get()), STATUS_SUCCESS);
    EXPECT_EQ(onlyName->Text(kName), "a rather long name");
    EXPECT_EQ(onlyName->Entry(kIndex).ReturnedLength, 0u);
    EXPECT_EQ(onlyName->Entry(kCount).ReturnedLength, 0u);

    // A small buffer learns the length; the owner was never written.
    auto small = Descriptor::Read({kName, kCount}, 4);
    EXPECT_EQ(record->Read(small->Get()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small->Entry(kName).Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small->Entry(kName).ReturnedLength, 18u);
    EXPECT_EQ(small->Entry(kCount).Status, STATUS_SUCCESS);

    auto withOwner = Descriptor::Read({kOwner, kName}, 16);
    EXPECT_EQ(record->Read(withOwner->Get()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(withOwner->Entry(kOwner).Status, STATUS_OBJECT_NAME_NOT_FOUND);

    auto missingOnly = Descriptor::Read({kOwner}, 16);
    EXPECT_EQ(record->Read(missingOnly->Get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

struct DescriptorErrorCase {
    const char *Label;
    void (*Damage)(Descriptor &);
    NTSTATUS Status;
};

TEST_P(StorageRecordTest, BadDescriptorsAndKeysAreRefused)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    const DescriptorErrorCase cases[] = {
        {"empty_key", [](Descriptor &d) { d.Set(kIndex, d.Get()->Values[kIndex].Data, 0); }, STATUS_INVALID_PARAMETER},
        {"short_guid", [](Descriptor &d) { d.Set(kOwner, d.Get()->Values[kIndex].Data, 15); },
         STATUS_INVALID_PARAMETER},
        {"wrong_count", [](Descriptor &d) { d.Get()->Count = 3; }, STATUS_INVALID_PARAMETER},
    };
    for (const DescriptorErrorCase &c : cases) {
        auto d = Descriptor::Write("key-" + std::string(c.Label), "n");
        c.Damage(*d);
        EXPECT_EQ(collection->Insert(d->Get(), nullptr), c.Status) << c.Label;
    }
    // Nothing was left behind.
    EXPECT_TRUE(Walk(collection.get()).empty());

    // A key whose name would pass 0xFFFF bytes cannot be stored or looked up.
    const std::string tooLong(10923, 'k');
    EXPECT_EQ(Insert(collection.get(), tooLong, "n"), STATUS_INTEGER_OVERFLOW);
    IStorageRecord *record = nullptr;
    const StorageKey key = KeyOf(tooLong);
    EXPECT_EQ(collection->OpenRecord(&key, &record), STATUS_INTEGER_OVERFLOW);

    // A reused read descriptor still holding returned lengths is refused.
    ASSERT_EQ(Insert(collection.get(), "key", "n"), STATUS_SUCCESS);
    Ref<IStorageRecord> stored = Open(collection.get(), "key");
    auto read = Descriptor::Read({kName});
    ASSERT_EQ(stored->Read(read->Get()), STATUS_SUCCESS);
    EXPECT_EQ(stored->Read(read->Get()), STATUS_INVALID_PARAMETER);
}

TEST_P(StorageRecordTest, EnumerationVisitsEveryRecordOnceAndEnds)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    EXPECT_TRUE(Walk(collection.get()).empty());

    std::set<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.insert("record-" + std::to_string(i));
        ASSERT_EQ(Insert(collection.get(), "record-" + std::to_string(i), "n"), STATUS_SUCCESS);
    }
    const std::vector<std::string> walked = Walk(collection.get());
    EXPECT_EQ(walked.size(), keys.size());
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), keys);

    IStorageEnumeration *raw = nullptr;
    ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
    Ref<IStorageEnumeration> enumeration(raw);
    IStorageRecord *record = nullptr;
    EXPECT_EQ(enumeration->Next(&record), STATUS_INVALID_PARAMETER); // before First
    ASSERT_EQ(enumeration->First(&record), STATUS_SUCCESS);
    record->Release();
    EXPECT_EQ(enumeration->First(&record), STATUS_INVALID_PARAMETER); // already open
}

TEST_P(StorageRecordTest, CollectionDeletedWhileRecordsAreHeldKeepsThemForTheirHolders)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    ASSERT_EQ(Insert(collection.get(), "held", "still here"), STATUS_SUCCESS);
    ASSERT_EQ(Insert(collection.get(), "other", "n"), STATUS_SUCCESS);
    Ref<IStorageRecord> held = Open(collection.get(), "held");
    IStorageEnumeration *raw = nullptr;
    ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
    Ref<IStorageEnumeration> enumeration(raw);
    IStorageRecord *first = nullptr;
    ASSERT_EQ(enumeration->First(&first), STATUS_SUCCESS);
    first->Release();

    ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
    // The holders keep working on what they hold.
    EXPECT_EQ(NameOf(held.get()), "still here");
    auto update = Descriptor::Write("held", "changed");
    EXPECT_EQ(held->Update(update->Get()), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(held.get()), "changed");
    IStorageRecord *next = nullptr;
    ASSERT_EQ(enumeration->Next(&next), STATUS_SUCCESS);
    next->Release();
    // New work is refused from the moment the deletion is committed.
    IStorageRecord *record = nullptr;
    const StorageKey key = KeyOf("held");
    EXPECT_EQ(collection->OpenRecord(&key, &record), STATUS_DELETE_PENDING);
    EXPECT_EQ(Insert(collection.get(), "new", "n"), STATUS_DELETE_PENDING);
    IStorageEnumeration *another = nullptr;
    EXPECT_EQ(collection->CreateEnumeration(&another), STATUS_DELETE_PENDING);
    EXPECT_EQ(collection->Delete(), STATUS_DELETE_PENDING);

    // The last holder's release carries the deletion out.
    enumeration.reset();
    held.reset();
    collection.reset();
    Ref<IStorageCollection> reopened = OpenCollection(Store(), kSmallCollection);
    EXPECT_TRUE(Walk(reopened.get()).empty());
}

TEST_P(StorageRecordTest, CollectionWithoutHoldersIsDeletedAtOnce)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    ASSERT_EQ(Insert(collection.get(), "a", "n"), STATUS_SUCCESS);
    ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(Insert(collection.get(), "b", "n"), STATUS_DELETE_PENDING);
    collection.reset();
    Ref<IStorageCollection> reopened = OpenCollection(Store(), kSmallCollection);
    EXPECT_TRUE(Walk(reopened.get()).empty());
    EXPECT_EQ(Insert(reopened.get(), "a", "again"), STATUS_SUCCESS);
}

// A read by key gives what opening the record and reading it give, leaves
// no object behind, and a prefetch of any key changes nothing.
TEST_P(StorageRecordTest, ReadByKeyGivesWhatOpenThenReadGives)
{
    struct Case {
        const char *Label;
        const char *Key;
        std::initializer_list<ULONG> Attributes;
        ULONG Capacity;
        bool StaleLength; // a returned length left in the descriptor
        NTSTATUS Status;
        BOOLEAN Opened;
    };
    const Case cases[] = {
        {"present", "a", {kName, kCount}, 64, false, STATUS_SUCCESS, TRUE},
        {"index read too", "a", {kIndex, kName}, 64, false, STATUS_SUCCESS, TRUE},
        {"short buffer", "a", {kName}, 2, false, STATUS_BUFFER_TOO_SMALL, TRUE},
        {"value not held", "b", {kName, kCount}, 64, false, STATUS_OBJECT_NAME_NOT_FOUND, TRUE},
        {"descriptor refused", "a", {kName}, 64, true, STATUS_INVALID_PARAMETER, TRUE},
        {"absent", "zz", {kName}, 64, false, STATUS_NOT_FOUND, FALSE},
    };
    const std::string longKey(300, 'k');
    for (const GUID *id : {&kBigCollection, &kSmallCollection}) {
        Ref<IStorageCollection> collection = OpenCollection(Store(), *id);
        ASSERT_EQ(Insert(collection.get(), "a", "alpha", 7), STATUS_SUCCESS);
        ASSERT_EQ(Insert(collection.get(), "b", "", 8), STATUS_SUCCESS);
        for (const Case &c : cases) {
            const StorageKey key = KeyOf(c.Key);
            auto byKey = Descriptor::Read(c.Attributes, c.Capacity);
            if (c.StaleLength) {
                byKey->Get()->Values[kName].ReturnedLength = 1;
            }
            const std::vector<LONG64> withDescriptor = OwnedBlocks();
            BOOLEAN opened = !c.Opened;
            EXPECT_EQ(collection->ReadRecord(&key, byKey->Get(), &opened), c.Status) << c.Label;
            EXPECT_EQ(opened, c.Opened) << c.Label;
            EXPECT_EQ(OwnedBlocks(), withDescriptor) << c.Label;
            if (!c.Opened) {
                continue;
            }
            auto byRecord = Descriptor::Read(c.Attributes, c.Capacity);
            if (c.StaleLength) {
                byRecord->Get()->Values[kName].ReturnedLength = 1;
            }
            Ref<IStorageRecord> record = Open(collection.get(), c.Key);
            ASSERT_NE(record, nullptr) << c.Label;
            EXPECT_EQ(record->Read(byRecord->Get()), c.Status) << c.Label;
            for (ULONG a = 0; a < kAttributeCount; ++a) {
                const ValueBuffer &left = byKey->Entry(a);
                const ValueBuffer &right = byRecord->Entry(a);
                EXPECT_EQ(left.ReturnedLength, right.ReturnedLength) << c.Label << " " << a;
                EXPECT_EQ(left.Status, right.Status) << c.Label << " " << a;
                if (left.Data != nullptr && left.Status == STATUS_SUCCESS) {
                    EXPECT_EQ(byKey->Text(a), byRecord->Text(a)) << c.Label << " " << a;
                }
            }
        }
        const std::vector<LONG64> before = OwnedBlocks();
        for (const std::string &prefetched : {std::string("a"), std::string("zz"), longKey}) {
            const StorageKey key = KeyOf(prefetched);
            collection->Prefetch(&key);
        }
        EXPECT_EQ(OwnedBlocks(), before);
        EXPECT_EQ(Walk(collection.get()), (std::vector<std::string>{"a", "b"}));

        // A deleted record still held, and a collection whose deletion is
        // committed, are refused as opening them is.
        Ref<IStorageRecord> held = Open(collection.get(), "a");
        ASSERT_EQ(held->Delete(), STATUS_SUCCESS);
        const StorageKey deletedKey = KeyOf("a");
        auto read = Descriptor::Read({kName});
        BOOLEAN opened = TRUE;
        EXPECT_EQ(collection->ReadRecord(&deletedKey, read->Get(), &opened), GetParam().OpenWhileDeletedHeld);
        EXPECT_FALSE(opened);
        held.reset();
        Ref<IStorageRecord> holder = Open(collection.get(), "b");
        ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
        const StorageKey pendingKey = KeyOf("b");
        opened = TRUE;
        EXPECT_EQ(collection->ReadRecord(&pendingKey, read->Get(), &opened), STATUS_DELETE_PENDING);
        EXPECT_FALSE(opened);
        collection->Prefetch(&pendingKey);
    }
}

// Lookups name short keys one way and inserts name every key another: keys
// that are prefixes of one another, across the length where the two part,
// each find their own record by read and by open, and one byte changed at
// either end finds none.
TEST_P(StorageRecordTest, KeysOfEveryLengthFindTheirOwnRecord)
{
    std::string pattern;
    for (int i = 0; i < 40; ++i) {
        pattern.push_back(static_cast<char>((i * 0x5B + 0xFF) & 0xFF)); // 0xFF, 0x5A, 0xB5, 0x10, ...
    }
    pattern[2] = '\0';
    const size_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40};
    for (const GUID *id : {&kBigCollection, &kSmallCollection}) {
        Ref<IStorageCollection> collection = OpenCollection(Store(), *id);
        for (size_t length : lengths) {
            ASSERT_EQ(Insert(collection.get(), pattern.substr(0, length), "n" + std::to_string(length)), STATUS_SUCCESS)
                << length;
        }
        for (size_t length : lengths) {
            const std::string key = pattern.substr(0, length);
            const StorageKey storageKey = KeyOf(key);
            auto read = Descriptor::Read({kName});
            BOOLEAN opened = FALSE;
            EXPECT_EQ(collection->ReadRecord(&storageKey, read->Get(), &opened), STATUS_SUCCESS) << length;
            EXPECT_EQ(read->Text(kName), "n" + std::to_string(length));
            Ref<IStorageRecord> record = Open(collection.get(), key);
            ASSERT_NE(record, nullptr) << length;
            EXPECT_EQ(NameOf(record.get()), "n" + std::to_string(length));
            for (size_t at : {size_t{0}, length - 1}) {
                std::string changed = key;
                changed[at] = static_cast<char>(changed[at] ^ 0x10);
                const StorageKey changedKey = KeyOf(changed);
                auto missing = Descriptor::Read({kName});
                EXPECT_EQ(collection->ReadRecord(&changedKey, missing->Get(), &opened), STATUS_NOT_FOUND)
                    << length << " at " << at;
            }
        }
    }
}

// ---- Record lifetimes over both back ends -----------------------------------

// Objects of one record share it in the back end: a deletion through one
// takes it out of the collection, leaves every object of it working on what
// it holds, and frees it with the last of them.
TEST_P(StorageRecordTest, RecordDeletedThroughOneObjectStaysUsableThroughTheOthers)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    const std::vector<LONG64> baseline = OwnedBlocks();
    auto written = Descriptor::Write("k", "one", 1);
    IStorageRecord *raw = nullptr;
    ASSERT_EQ(collection->Insert(written->Get(), &raw), STATUS_SUCCESS);
    Ref<IStorageRecord> deleter(raw);
    Ref<IStorageRecord> reader = Open(collection.get(), "k");
    Ref<IStorageRecord> writer = Open(collection.get(), "k");

    ASSERT_EQ(deleter->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(deleter->Delete(), STATUS_SUCCESS); // twice through one object
    EXPECT_EQ(NameOf(reader.get()), "one");
    auto update = Descriptor::Write("k", "two", 2);
    EXPECT_EQ(writer->Update(update->Get()), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(reader.get()), "two");
    EXPECT_EQ(NameOf(deleter.get()), "two");

    // Nobody else finds it.
    IStorageRecord *again = nullptr;
    const StorageKey key = KeyOf("k");
    EXPECT_EQ(collection->OpenRecord(&key, &again), GetParam().OpenWhileDeletedHeld);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(Walk(collection.get()).empty());

    // Deleting again through the other objects, released in between.
    EXPECT_EQ(writer->Delete(), STATUS_SUCCESS);
    deleter.reset();
    EXPECT_EQ(reader->Delete(), STATUS_SUCCESS);
    writer.reset();
    auto last = Descriptor::Read({kIndex, kName, kCount});
    EXPECT_EQ(reader->Read(last->Get()), STATUS_SUCCESS);
    EXPECT_EQ(last->Text(kIndex), "k");
    EXPECT_EQ(last->Number(kCount), 2u);
    reader.reset();

    // The last release freed it: the key is free and nothing is left over.
    EXPECT_EQ(collection->OpenRecord(&key, &again), STATUS_NOT_FOUND);
    written.reset();
    update.reset();
    last.reset();
    EXPECT_EQ(OwnedBlocks(), baseline);
    ASSERT_EQ(Insert(collection.get(), "k", "three"), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(Open(collection.get(), "k").get()), "three");
}

// A store deleted under its collection and records: the records stay with
// their holders, and once everything is released nothing of the store is
// left (the registry keeps only its root).
TEST_P(StorageRecordTest, StoreDeletedUnderHeldRecordsLeavesThemToTheirHolders)
{
    {
        Ref<IStore> store = OpenStore(Store());
        Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
        ASSERT_EQ(Insert(collection.get(), "x", "kept"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(collection.get(), "y", "n"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(collection.get(), "z", "n"), STATUS_SUCCESS);
        Ref<IStorageRecord> x = Open(collection.get(), "x");
        Ref<IStorageRecord> y = Open(collection.get(), "y");
        Ref<IStorageRecord> otherY = Open(collection.get(), "y");

        ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(x.get()), "kept");
        auto update = Descriptor::Write("x", "changed");
        EXPECT_EQ(x->Update(update->Get()), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(x.get()), "changed");
        EXPECT_EQ(y->Delete(), STATUS_SUCCESS);
        EXPECT_EQ(otherY->Delete(), STATUS_SUCCESS);
        y.reset();
        EXPECT_EQ(NameOf(otherY.get()), "n");
    }
    m_Storage.reset();
    ExpectNothingLeftButTheRegistryRoot();
}

// A store deleted while objects of one of its collections are held: the
// collection stays usable as a deleted one (nothing new in it, nothing to
// find, held records keep working), and goes with its last holder.
TEST_P(StorageRecordTest, CollectionOutlivesTheDeletionOfItsStore)
{
    {
        Ref<IStore> store = OpenStore(Store());
        Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
        for (const char *key : {"a", "b", "c"}) {
            ASSERT_EQ(Insert(collection.get(), key, std::string("name of ") + key), STATUS_SUCCESS);
        }
        Ref<IStorageRecord> held = Open(collection.get(), "b");
        IStorageEnumeration *raw = nullptr;
        ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
        Ref<IStorageEnumeration> walking(raw);
        IStorageRecord *first = nullptr;
        ASSERT_EQ(walking->First(&first), STATUS_SUCCESS);
        Ref<IStorageRecord> current(first);
        const std::string currentKey = KeyOfRecord(current.get());

        ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
        // What is held keeps working.
        auto update = Descriptor::Write("b", "changed");
        EXPECT_EQ(held->Update(update->Get()), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(held.get()), "changed");
        EXPECT_EQ(KeyOfRecord(current.get()), currentKey);
        IStorageRecord *next = nullptr;
        EXPECT_EQ(walking->Next(&next), STATUS_NOT_FOUND); // the rest went with the store
        EXPECT_EQ(next, nullptr);

        // Nothing new in the deleted collection, nothing to find in it.
        EXPECT_EQ(Insert(collection.get(), "d", "n"), STATUS_KEY_DELETED);
        IStorageRecord *opened = nullptr;
        const StorageKey key = KeyOf("a");
        EXPECT_EQ(collection->OpenRecord(&key, &opened), STATUS_KEY_DELETED);
        EXPECT_EQ(opened, nullptr);
        EXPECT_TRUE(Walk(collection.get()).empty());
        StorageLocation location{};
        EXPECT_EQ(collection->LockExclusive(&key, &location), STATUS_SUCCESS);
        EXPECT_EQ(collection->Unlock(&location), STATUS_SUCCESS);
        // Nor a new collection in the deleted store.
        IStorageCollection *other = nullptr;
        EXPECT_EQ(store->OpenCollection(&kSmallCollection, &other), STATUS_KEY_DELETED);
        EXPECT_EQ(other, nullptr);

        EXPECT_EQ(held->Delete(), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(held.get()), "changed");
        // Committed now, carried out when the last holder lets go.
        EXPECT_EQ(collection->Delete(), STATUS_SUCCESS);
        walking.reset();
        EXPECT_EQ(KeyOfRecord(current.get()), currentKey);
    }
    m_Storage.reset();
    ExpectNothingLeftButTheRegistryRoot();
}

// A collection deletion put off while records of it are held is carried out
// at their release, also when the store went in between.
TEST_P(StorageRecordTest, DeletionPutOffUnderHeldRecordsRunsAfterItsStoreIsGone)
{
    {
        Ref<IStore> store = OpenStore(Store());
        Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
        ASSERT_EQ(Insert(collection.get(), "kept", "n"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(collection.get(), "free", "n"), STATUS_SUCCESS);
        Ref<IStorageRecord> held = Open(collection.get(), "kept");
        ASSERT_EQ(collection->Delete(), STATUS_SUCCESS); // put off
        ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(held.get()), "n");
        held.reset(); // carries the deletion out
        EXPECT_EQ(Insert(collection.get(), "new", "n"), STATUS_DELETE_PENDING);
        EXPECT_EQ(collection->Delete(), STATUS_DELETE_PENDING);
    }
    m_Storage.reset();
    ExpectNothingLeftButTheRegistryRoot();
}

// Threads share one record object and open objects of their own for the same
// key; deletions through any of them leave the others working. Opening and
// inserting run under the key's partition lock, as callers must take it; a
// back end that serialises record work itself gets the shared object used
// outside the lock, the other inside.
TEST_P(StorageRecordTest, ThreadsDeleteAndUseOneRecordThroughSharedAndOwnObjects)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    const std::vector<LONG64> baseline = OwnedBlocks();
    const std::string key = "shared";
    const StorageKey k = KeyOf(key);
    const bool sharedOutsideTheLock = GetParam().SerialisesRecords;
    auto first = Descriptor::Write(key, "start");
    IStorageRecord *shared = nullptr;
    ASSERT_EQ(collection->Insert(first->Get(), &shared), STATUS_SUCCESS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        shared->AddRef();
        threads.emplace_back([&, t] {
            auto useShared = [&](int i) {
                auto read = Descriptor::Read({kIndex, kName});
                failures += shared->Read(read->Get()) != STATUS_SUCCESS || read->Text(kIndex) != key;
                auto update = Descriptor::Write(key, "s" + std::to_string(i), i);
                failures += shared->Update(update->Get()) != STATUS_SUCCESS;
                if (i % 5 == t) {
                    failures += shared->Delete() != STATUS_SUCCESS;
                }
            };
            StorageLocation location{};
            for (int i = 0; i < kRounds; ++i) {
                collection->LockExclusive(&k, &location);
                IStorageRecord *own = nullptr;
                NTSTATUS status = collection->OpenRecord(&k, &own);
                if (status == STATUS_NOT_FOUND) {
                    auto d = Descriptor::Write(key, "t" + std::to_string(t), i);
                    status = collection->Insert(d->Get(), &own);
                } else if (status == STATUS_KEY_DELETED) {
                    status = STATUS_SUCCESS; // deleted, still held by another thread
                }
                failures += !NT_SUCCESS(status);
                if (!sharedOutsideTheLock) {
                    useShared(i);
                }
                if (own != nullptr) {
                    auto update = Descriptor::Write(key, "o" + std::to_string(i), i);
                    failures += own->Update(update->Get()) != STATUS_SUCCESS;
                    if (i % 3 == 0) {
                        failures += own->Delete() != STATUS_SUCCESS;
                    }
                    auto mine = Descriptor::Read({kIndex});
                    failures += own->Read(mine->Get()) != STATUS_SUCCESS || mine->Text(kIndex) != key;
                    own->Release();
                }
                collection->Unlock(&location);
                if (sharedOutsideTheLock) {
                    useShared(i);
                }
            }
            // A deleted record's last release frees it in its partition.
            if (!sharedOutsideTheLock) {
                collection->LockExclusive(&k, &location);
            }
            shared->Release();
            if (!sharedOutsideTheLock) {
                collection->Unlock(&location);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    shared->Release();
    IStorageRecord *left = nullptr;
    if (collection->OpenRecord(&k, &left) == STATUS_SUCCESS) {
        EXPECT_EQ(left->Delete(), STATUS_SUCCESS);
        left->Release();
    }
    first.reset();
    EXPECT_EQ(OwnedBlocks(), baseline);
}

// Threads work in a collection, under its partition locks, while its store is
// deleted: their records keep working, new ones are refused from then on,
// walks end, and nothing is left once every object is released.
TEST_P(StorageRecordTest, StoreDeletedWhileThreadsWorkInItsCollection)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 80;
    {
        Ref<IStore> store = OpenStore(Store());
        Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
        std::atomic<int> progress{0};
        std::atomic<int> failures{0};
        auto worker = [&](int t) {
            for (int i = 0; i < kRounds; ++i, ++progress) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 8);
                const StorageKey k = KeyOf(key);
                StorageLocation location{};
                if (t == 0) {
                    IStorageEnumeration *e = nullptr;
                    failures += collection->CreateEnumeration(&e) != STATUS_SUCCESS;
                    if (e == nullptr) {
                        continue;
                    }
                    IStorageRecord *r = nullptr;
                    NTSTATUS status = e->First(&r);
                    for (; status == STATUS_SUCCESS; status = e->Next(&r)) {
                        auto d = Descriptor::Read({kIndex});
                        const NTSTATUS read = r->Read(d->Get());
                        // The registry is walked whole under the first
                        // partition's lock, so a walk there may meet a record
                        // whose insertion under another lock has not written
                        // its values yet.
                        failures += read != STATUS_SUCCESS &&
                                    !(GetParam().SerialisesRecords && read == STATUS_OBJECT_NAME_NOT_FOUND);
                        r->Release();
                    }
                    failures += status != STATUS_NOT_FOUND;
                    e->Release();
                    continue;
                }
                collection->LockExclusive(&k, &location);
                IStorageRecord *record = nullptr;
                NTSTATUS status = collection->OpenRecord(&k, &record);
                if (status == STATUS_NOT_FOUND) {
                    auto d = Descriptor::Write(key, "v" + std::to_string(i), i);
                    status = collection->Insert(d->Get(), &record);
                }
                if (status == STATUS_SUCCESS) {
                    auto d = Descriptor::Write(key, "u" + std::to_string(i), i);
                    failures += record->Update(d->Get()) != STATUS_SUCCESS;
                    auto read = Descriptor::Read({kIndex, kName});
                    failures += record->Read(read->Get()) != STATUS_SUCCESS || read->Text(kIndex) != key;
                    if (i % 5 == 0) {
                        failures += record->Delete() != STATUS_SUCCESS;
                    }
                    record->Release();
                } else {
                    failures += status != STATUS_KEY_DELETED;
                }
                collection->Unlock(&location);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(worker, t);
        }
        while (progress.load() < kThreads * kRounds / 3) {
            std::this_thread::yield();
        }
        EXPECT_EQ(store->Delete(), STATUS_SUCCESS);
        for (std::thread &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(Insert(collection.get(), "after", "n"), STATUS_KEY_DELETED);
        EXPECT_TRUE(Walk(collection.get()).empty());
    }
    m_Storage.reset();
    ExpectNothingLeftButTheRegistryRoot();
}

// ---- Changes at the location of their lock ----------------------------------

// Two keys of one partition of the collection, found by trying names.
std::pair<std::string, std::string> KeysOfOnePartition(IStorageCollection *collection)
{
    std::map<ULONG, std::string> seen;
    for (int i = 0;; ++i) {
        std::string key = "key-" + std::to_string(i);
        const StorageKey k = KeyOf(key);
        StorageLocation location{};
        EXPECT_EQ(collection->GetLocation(&k, &location), STATUS_SUCCESS);
        const auto [it, added] = seen.emplace(location.PartitionIndex, key);
        if (!added) {
            return {it->second, key};
        }
    }
}

// Keys sharing a partition share its location: the location places each
// key's record, never answers for another key of the partition.
TEST_P(StorageRecordTest, ChangesAtTheLockedLocationFindOnlyTheirKeysRecord)
{
    for (const GUID *id : {&kBigCollection, &kSmallCollection}) {
        Ref<IStorageCollection> collection = OpenCollection(Store(), *id);
        const auto [first, second] = KeysOfOnePartition(collection.get());
        for (const std::string &key : {first, second}) {
            const StorageKey k = KeyOf(key);
            StorageLocation location{};
            ASSERT_EQ(collection->LockExclusive(&k, &location), STATUS_SUCCESS);
            IStorageRecord *found = nullptr;
            EXPECT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_NOT_FOUND) << key;
            EXPECT_EQ(found, nullptr);
            auto d = Descriptor::Write(key, "name of " + key, 1);
            EXPECT_EQ(collection->InsertAt(&location, d->Get(), nullptr), STATUS_SUCCESS) << key;
            ASSERT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_SUCCESS) << key;
            Ref<IStorageRecord> record(found);
            EXPECT_EQ(KeyOfRecord(record.get()), key);
            EXPECT_EQ(record->GetPartitionIndex(), location.PartitionIndex) << key;
            EXPECT_EQ(collection->Unlock(&location), STATUS_SUCCESS);
        }
        // The plain lookups agree.
        EXPECT_EQ(NameOf(Open(collection.get(), first).get()), "name of " + first);
        EXPECT_EQ(NameOf(Open(collection.get(), second).get()), "name of " + second);
        ASSERT_EQ(Open(collection.get(), first)->Delete(), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(Open(collection.get(), second).get()), "name of " + second);
    }
}

// A location that is not one of the collection's is found again from the
// key: the record lands where a plain insert puts it.
TEST_P(StorageRecordTest, ForeignOrOutOfRangeLocationsAreFoundAgainFromTheKey)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    Ref<IStorageCollection> other = OpenCollection(Store(), kSmallCollection);
    const std::string probe = "probe";
    const StorageKey probeKey = KeyOf(probe);
    StorageLocation ofOther{};
    ASSERT_EQ(other->GetLocation(&probeKey, &ofOther), STATUS_SUCCESS);
    StorageLocation ofThis{};
    ASSERT_EQ(collection->GetLocation(&probeKey, &ofThis), STATUS_SUCCESS);
    struct Case {
        const char *Label;
        StorageLocation Location;
    };
    const Case cases[] = {
        {"another collection's", ofOther},
        {"past the last partition", {ofThis.Collection, 200}},
        {"no collection", {nullptr, 0}},
    };
    for (const Case &c : cases) {
        const std::string key = std::string("foreign ") + c.Label;
        const StorageKey k = KeyOf(key);
        StorageLocation own{};
        ASSERT_EQ(collection->GetLocation(&k, &own), STATUS_SUCCESS);
        auto d = Descriptor::Write(key, c.Label);
        ASSERT_EQ(collection->InsertAt(&c.Location, d->Get(), nullptr), STATUS_SUCCESS) << c.Label;
        IStorageRecord *found = nullptr;
        ASSERT_EQ(collection->OpenRecordAt(&k, &c.Location, &found), STATUS_SUCCESS) << c.Label;
        Ref<IStorageRecord> record(found);
        EXPECT_EQ(record->GetPartitionIndex(), own.PartitionIndex) << c.Label;
        EXPECT_EQ(NameOf(Open(collection.get(), key).get()), c.Label);
    }
}

// A record created by another thread between a change's lookup and its
// insert (one that took no lock) stays; the change's insert fails as a
// plain insert of an existing key does.
TEST_P(StorageRecordTest, InsertAtAKeyCreatedSinceTheLookupFailsAndKeepsIt)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    const std::string key = "raced";
    const StorageKey k = KeyOf(key);
    StorageLocation location{};
    ASSERT_EQ(collection->LockExclusive(&k, &location), STATUS_SUCCESS);
    IStorageRecord *found = nullptr;
    ASSERT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_NOT_FOUND);
    std::thread other([&] { EXPECT_EQ(Insert(collection.get(), key, "the other thread's"), STATUS_SUCCESS); });
    other.join();
    qv::testing::TraceCapture trace;
    auto d = Descriptor::Write(key, "the change's");
    EXPECT_EQ(collection->InsertAt(&location, d->Get(), nullptr), STATUS_RECORD_DATA_CORRUPT);
    EXPECT_TRUE(trace.Contains("Create key check failed:")) << trace.Text();
    ASSERT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_SUCCESS);
    Ref<IStorageRecord> record(found);
    EXPECT_EQ(NameOf(record.get()), "the other thread's");
    EXPECT_EQ(collection->Unlock(&location), STATUS_SUCCESS);
}

// A deleted record's key is created again at its location with only the new
// values; while an object of the deleted one is still held, the insert at
// the location gives what a plain insert gives.
TEST_P(StorageRecordTest, DeletedKeyIsCreatedAgainAtItsLocation)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    const std::string key = "again";
    const StorageKey k = KeyOf(key);
    StorageLocation location{};
    ASSERT_EQ(collection->LockExclusive(&k, &location), STATUS_SUCCESS);
    auto first = Descriptor::Write(key, "first life", 5);
    ASSERT_EQ(collection->InsertAt(&location, first->Get(), nullptr), STATUS_SUCCESS);
    IStorageRecord *found = nullptr;
    ASSERT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_SUCCESS);
    EXPECT_EQ(found->Delete(), STATUS_SUCCESS);
    found->Release();
    EXPECT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_NOT_FOUND);
    auto second = Descriptor::Write(key, "", 6);
    ASSERT_EQ(collection->InsertAt(&location, second->Get(), nullptr), STATUS_SUCCESS);
    ASSERT_EQ(collection->OpenRecordAt(&k, &location, &found), STATUS_SUCCESS);
    Ref<IStorageRecord> record(found);
    auto read = Descriptor::Read({kName, kCount});
    EXPECT_EQ(record->Read(read->Get()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(read->Entry(kName).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(read->Number(kCount), 6u);
    EXPECT_EQ(collection->Unlock(&location), STATUS_SUCCESS);

    // Deleted and still held: a twin key by plain insert gives the answer.
    std::vector<NTSTATUS> statuses;
    for (const std::string &held : {std::string("held"), std::string("twin")}) {
        ASSERT_EQ(Insert(collection.get(), held, "n"), STATUS_SUCCESS);
        Ref<IStorageRecord> object = Open(collection.get(), held);
        ASSERT_EQ(object->Delete(), STATUS_SUCCESS);
        const StorageKey heldKey = KeyOf(held);
        StorageLocation at{};
        ASSERT_EQ(collection->GetLocation(&heldKey, &at), STATUS_SUCCESS);
        auto d = Descriptor::Write(held, "while held");
        statuses.push_back(held == "held" ? collection->InsertAt(&at, d->Get(), nullptr)
                                          : collection->Insert(d->Get(), nullptr));
    }
    EXPECT_EQ(statuses[0], statuses[1]);
}

// ---- Records held in the caller's frame ------------------------------------

// Each step is taken on a record object and on a held record of twin
// records, with one descriptor for both so that the messages name the same
// one: the statuses, the messages and what is read are the same.
TEST_P(StorageRecordTest, HeldRecordAnswersAsItsRecordObjectDoes)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kBigCollection);
    ASSERT_EQ(Insert(collection.get(), "twin", "first", 3), STATUS_SUCCESS);
    ASSERT_EQ(Insert(collection.get(), "held", "first", 3), STATUS_SUCCESS);
    const StorageKey heldKey = KeyOf("held");
    StorageLocation location{};
    ASSERT_EQ(collection->LockExclusive(&heldKey, &location), STATUS_SUCCESS);
    Ref<IStorageRecord> object = Open(collection.get(), "twin");
    HeldStorageRecord held;
    ASSERT_EQ(collection->OpenHeldAt(&heldKey, &location, &held), STATUS_SUCCESS);
    ASSERT_TRUE(held.Holds());

    // The operations of either side.
    struct Side {
        std::function<NTSTATUS(RecordDescriptor *)> Read;
        std::function<NTSTATUS(RecordDescriptor *)> Update;
        std::function<NTSTATUS()> Delete;
    };
    const Side sides[2] = {
        {[&](RecordDescriptor *d) { return object->Read(d); }, [&](RecordDescriptor *d) { return object->Update(d); },
         [&] { return object->Delete(); }},
        {[&](RecordDescriptor *d) { return held.Read(d); }, [&](RecordDescriptor *d) { return held.Update(d); },
         [&] { return held.Delete(); }},
    };
    enum class Op { Read, Update, Delete };
    struct Step {
        const char *Label;
        Op Act;
        std::function<std::unique_ptr<Descriptor>()> Make;
    };
    const auto readAll = [] { return Descriptor::Read({kIndex, kName, kCount}); };
    const auto update = [] { return Descriptor::Write("other key", "second", 4); };
    const Step steps[] = {
        {"read", Op::Read, readAll},
        {"read into a short buffer", Op::Read, [] { return Descriptor::Read({kName}, 2); }},
        {"update", Op::Update, update},
        {"read after the update", Op::Read, readAll},
        {"update by a bad descriptor", Op::Update,
         [] {
             auto d = Descriptor::Write("other key", "third", 5);
             d->Set(kName, nullptr, 4);
             return d;
         }},
        {"delete", Op::Delete, [] { return std::make_unique<Descriptor>(); }},
        {"read after the delete", Op::Read, readAll},
        {"update after the delete", Op::Update, update},
        {"delete again", Op::Delete, [] { return std::make_unique<Descriptor>(); }},
    };
    for (const Step &step : steps) {
        // A write's messages name its descriptor: both sides write one.
        std::unique_ptr<Descriptor> shared = step.Make();
        std::unique_ptr<Descriptor> own[2] = {step.Make(), step.Make()};
        NTSTATUS statuses[2];
        std::string messages[2];
        for (int which = 0; which < 2; ++which) {
            const Side &side = sides[which];
            qv::testing::TraceCapture trace;
            switch (step.Act) {
            case Op::Read:
                statuses[which] = side.Read(own[which]->Get());
                break;
            case Op::Update:
                statuses[which] = side.Update(shared->Get());
                break;
            case Op::Delete:
                statuses[which] = side.Delete();
                break;
            }
            messages[which] = trace.Messages();
        }
        EXPECT_EQ(statuses[0], statuses[1]) << step.Label;
        EXPECT_EQ(messages[0], messages[1]) << step.Label;
        if (step.Act == Op::Read) {
            for (ULONG a : {kIndex, kName, kCount}) {
                const ValueBuffer &left = own[0]->Entry(a);
                const ValueBuffer &right = own[1]->Entry(a);
                EXPECT_EQ(left.Status, right.Status) << step.Label << " " << a;
                EXPECT_EQ(left.ReturnedLength, right.ReturnedLength) << step.Label << " " << a;
                if (a != kIndex && left.Data != nullptr && left.Status == STATUS_SUCCESS) {
                    EXPECT_EQ(own[0]->Text(a), own[1]->Text(a)) << step.Label << " " << a;
                }
            }
        }
    }
    held.Reset();
    EXPECT_FALSE(held.Holds());
    EXPECT_EQ(collection->Unlock(&location), STATUS_SUCCESS);
    object.reset();
    EXPECT_TRUE(Walk(collection.get()).empty());
}

// What a held record's opening gives where no record is open: no record,
// a record deleted under a still-held object, a collection whose deletion
// is committed; the holder then holds nothing.
TEST_P(StorageRecordTest, HeldRecordIsOpenedWhereAnObjectWouldBe)
{
    Ref<IStorageCollection> collection = OpenCollection(Store(), kSmallCollection);
    ASSERT_EQ(Insert(collection.get(), "deleted", "n"), STATUS_SUCCESS);
    ASSERT_EQ(Insert(collection.get(), "present", "n"), STATUS_SUCCESS);
    Ref<IStorageRecord> deleted = Open(collection.get(), "deleted");
    ASSERT_EQ(deleted->Delete(), STATUS_SUCCESS);
    struct Case {
        const char *Key;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"absent", STATUS_NOT_FOUND},
        {"deleted", GetParam().OpenWhileDeletedHeld},
        {"present", STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        const StorageKey key = KeyOf(c.Key);
        StorageLocation location{};
        ASSERT_EQ(collection->GetLocation(&key, &location), STATUS_SUCCESS);
        HeldStorageRecord held;
        EXPECT_EQ(collection->OpenHeldAt(&key, &location, &held), c.Status) << c.Key;
        EXPECT_EQ(held.Holds(), c.Status == STATUS_SUCCESS) << c.Key;
        // A holder given again lets its record go first.
        EXPECT_EQ(collection->OpenHeldAt(&key, &location, &held), c.Status) << c.Key;
        EXPECT_EQ(held.Holds(), c.Status == STATUS_SUCCESS) << c.Key;
    }
    deleted.reset();

    // A held record keeps the collection's use: a deletion committed while
    // it is held refuses new work and is carried out when it is let go.
    const StorageKey present = KeyOf("present");
    StorageLocation location{};
    ASSERT_EQ(collection->GetLocation(&present, &location), STATUS_SUCCESS);
    HeldStorageRecord held;
    ASSERT_EQ(collection->OpenHeldAt(&present, &location, &held), STATUS_SUCCESS);
    ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
    HeldStorageRecord refused;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(collection->OpenHeldAt(&present, &location, &refused), STATUS_DELETE_PENDING);
    EXPECT_TRUE(trace.Contains("OpenRecord failed:")) << trace.Text();
    EXPECT_FALSE(refused.Holds());
    auto update = Descriptor::Write("present", "changed");
    EXPECT_EQ(held.Update(update->Get()), STATUS_SUCCESS);
    EXPECT_EQ(Insert(collection.get(), "new", "n"), STATUS_DELETE_PENDING);
    held.Reset();
    EXPECT_EQ(Insert(collection.get(), "new", "n"), STATUS_DELETE_PENDING);
    collection.reset();
    Ref<IStorageCollection> reopened = OpenCollection(Store(), kSmallCollection);
    EXPECT_TRUE(Walk(reopened.get()).empty());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StorageRecordTest,
                         ::testing::Values(BackEndCase{"volatile", &kVolatileStore, STATUS_KEY_DELETED, false},
                                           BackEndCase{"persistent", &REGISTRY_PERSISTENT_STORE_ID,
                                                       STATUS_NOT_FOUND, true}));

// ---- Back-end specifics -----------------------------------------------------

// An allocator of the volatile store that refuses one tag index (none by
// default).
std::atomic<ULONG> g_RefusedTag{~0u};

PVOID RefusingAllocate(ULONG poolFlag, SIZE_T size, ULONG tag)
{
    return tag == g_RefusedTag.load() ? nullptr : ExAllocatePoolWithTag(static_cast<int>(poolFlag), size, tag);
}

void PlainFree(PVOID block, ULONG tag) { ExFreePoolWithTag(block, tag); }

// An insert whose value cannot be written takes its record out again,
// whether the caller takes the record object or not, with the same status
// and messages.
TEST_F(StorageManagerTest, InsertWhoseValueFailsLeavesNoRecord)
{
    // The state goes with the last object; the next one starts the store
    // with the refusing allocator.
    m_Storage.reset();
    VolatileStoreSetAllocationRoutines(RefusingAllocate, PlainFree);
    IStorage *storage = nullptr;
    ASSERT_EQ(StorageManager(&kDefinition, &storage), STATUS_SUCCESS);
    m_Storage.reset(storage);
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kBigCollection);
    for (const bool takesRecord : {false, true}) {
        const std::string key = takesRecord ? "taken" : "not taken";
        qv::testing::TraceCapture trace;
        g_RefusedTag = QV_TAG_STM_VALUE_DATA; // values of more than 8 bytes
        auto d = Descriptor::Write(key, "a name longer than a slot");
        IStorageRecord *record = nullptr;
        EXPECT_EQ(collection->Insert(d->Get(), takesRecord ? &record : nullptr), STATUS_INSUFFICIENT_RESOURCES) << key;
        g_RefusedTag = ~0u;
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(trace.Contains("WriteInternal(TRUE, descriptor:")) << trace.Text();
        EXPECT_TRUE(trace.Contains("Record::Insert failed:")) << trace.Text();
        const StorageKey k = KeyOf(key);
        IStorageRecord *found = nullptr;
        EXPECT_EQ(collection->OpenRecord(&k, &found), STATUS_NOT_FOUND) << key;
        EXPECT_EQ(Insert(collection.get(), key, "short"), STATUS_SUCCESS) << key;
    }
    EXPECT_EQ(Walk(collection.get()).size(), 2u);
}

TEST_F(StorageManagerTest, PersistentRecordsReachTheRegistry)
{
    {
        Ref<IStorageCollection> collection = OpenCollection(REGISTRY_PERSISTENT_STORE_ID, kBigCollection);
        ASSERT_EQ(Insert(collection.get(), std::string("\x00\x01\xAB", 3), "persisted"), STATUS_SUCCESS);
    }
    // The record is named by its key in hexadecimal, each value by its GUID.
    const StmCallbacks *registry = GetRegistryInterface();
    STM_HANDLE store = nullptr, collection = nullptr, record = nullptr;
    ASSERT_EQ(registry->OpenStore(&REGISTRY_PERSISTENT_STORE_ID, nullptr, &store), STATUS_SUCCESS);
    ASSERT_EQ(registry->OpenCollection(store, FALSE, &kBigCollection, &collection), STATUS_SUCCESS);
    UNICODE_STRING name{};
    std::u16string text = u"00:01:AB";
    name.Buffer = text.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(text.size() * 2);
    ASSERT_EQ(registry->OpenRecord(collection, &name, &record), STATUS_SUCCESS);
    std::u16string valueText = u"{a0000001-0000-0000-0000-000000000001}";
    UNICODE_STRING valueName{static_cast<USHORT>(valueText.size() * 2), static_cast<USHORT>(valueText.size() * 2),
                             valueText.data()};
    char buffer[32] = {};
    ValueBuffer value{buffer, sizeof(buffer), 0, 0, 0};
    ASSERT_EQ(registry->ReadValue(record, &valueName, &value), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, value.ReturnedLength), "persisted");
}

TEST_F(StorageManagerTest, MissingIndexValueIsReadFromTheFallbackValue)
{
    // A record written without its index value, as older sensors stored it.
    const StmCallbacks *registry = GetRegistryInterface();
    STM_HANDLE store = nullptr, collection = nullptr, record = nullptr;
    ASSERT_EQ(registry->OpenStore(&REGISTRY_PERSISTENT_STORE_ID, nullptr, &store), STATUS_SUCCESS);
    ASSERT_EQ(registry->OpenCollection(store, FALSE, &kSmallCollection, &collection), STATUS_SUCCESS);
    std::u16string text = u"6F:6C:64";
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    ASSERT_EQ(registry->CreateRecord(collection, &name, FALSE, &record, nullptr), STATUS_SUCCESS);
    std::u16string fallback = u"{ed43bb50-a123-48a7-b69e-c7757cc594b6}";
    UNICODE_STRING fallbackName{static_cast<USHORT>(fallback.size() * 2), static_cast<USHORT>(fallback.size() * 2),
                                fallback.data()};
    char key[] = "old";
    ValueBuffer value{key, 3, 0, 0, 0};
    ASSERT_EQ(registry->WriteValue(record, &fallbackName, &value), STATUS_SUCCESS);

    Ref<IStorageCollection> smCollection = OpenCollection(REGISTRY_PERSISTENT_STORE_ID, kSmallCollection);
    Ref<IStorageRecord> smRecord = Open(smCollection.get(), "old");
    auto d = Descriptor::Read({kIndex});
    ASSERT_EQ(smRecord->Read(d->Get()), STATUS_SUCCESS);
    EXPECT_EQ(d->Text(kIndex), "old");
}

// A wide definition names its values on each use, a narrow one from the
// names its collection made once: a record written through the one reads
// back through the other, over the same back-end collection.
TEST_F(StorageManagerTest, WideAndNarrowDefinitionsNameTheSameValues)
{
    constexpr GUID store = {0x5a5a0003, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x03}};
    constexpr GUID collectionId = {0xC0FFEE02, 0xAAAA, 0xBBBB, {1, 2, 3, 4, 5, 6, 7, 9}};
    constexpr ULONG kWide = 100;
    std::vector<GUID> ids(kWide);
    std::vector<AttributeDefinition> attributes;
    for (ULONG i = 0; i < kWide; ++i) {
        ids[i] = {0xB0000000 + i, 0x1234, 0x5678, {0, 1, 2, 3, 4, 5, 6, static_cast<UCHAR>(i)}};
        attributes.push_back({1, ATTRIBUTE_TYPE_FIXED, &ids[i], 0, sizeof(ULONG)});
    }
    Ref<IStorageCollection> collections[2];
    std::vector<std::unique_ptr<RecordDefinition>> records;
    std::vector<std::unique_ptr<CollectionDefinition>> collectionDefinitions;
    std::vector<std::unique_ptr<StoreDefinition>> storeDefinitions;
    std::vector<const StoreDefinition *> storeLists[2];
    std::vector<std::unique_ptr<StorageDefinition>> storages;
    std::vector<Ref<IStorage>> storageObjects;
    for (int i = 0; i < 2; ++i) {
        const ULONG width = i == 0 ? kWide : 4;
        records.push_back(
            std::make_unique<RecordDefinition>(RecordDefinition{width, TRUE, 0, nullptr, attributes.data()}));
        collectionDefinitions.push_back(std::make_unique<CollectionDefinition>(
            CollectionDefinition{&collectionId, nullptr, TRUE, FALSE, records.back().get(), 0}));
        storeDefinitions.push_back(
            std::make_unique<StoreDefinition>(StoreDefinition{&store, 0, 1, collectionDefinitions.back().get()}));
        storeLists[i] = {storeDefinitions.back().get()};
        storages.push_back(std::make_unique<StorageDefinition>(StorageDefinition{1, storeLists[i].data()}));
        IStorage *storage = nullptr;
        ASSERT_EQ(StorageManager(storages.back().get(), &storage), STATUS_SUCCESS);
        storageObjects.emplace_back(storage);
        IStore *opened = nullptr;
        ASSERT_EQ(storage->OpenStore(&store, &opened), STATUS_SUCCESS);
        Ref<IStore> storeRef(opened);
        IStorageCollection *collection = nullptr;
        ASSERT_EQ(opened->OpenCollection(&collectionId, &collection), STATUS_SUCCESS);
        collections[i].reset(collection);
    }

    std::vector<ULONG> values(kWide);
    RecordDescriptor *write = AllocateRecordDescriptor(kWide);
    ASSERT_NE(write, nullptr);
    write->Count = kWide;
    for (ULONG i = 0; i < kWide; ++i) {
        values[i] = 0x1000 + i;
        write->Values[i].Data = &values[i];
        write->Values[i].Length = sizeof(ULONG);
    }
    ASSERT_EQ(collections[0]->Insert(write, nullptr), STATUS_SUCCESS);
    FreeRecordDescriptor(write);

    const StorageKey key{&values[0], sizeof(ULONG)};
    for (int i = 0; i < 2; ++i) {
        IStorageRecord *raw = nullptr;
        ASSERT_EQ(collections[i]->OpenRecord(&key, &raw), STATUS_SUCCESS);
        Ref<IStorageRecord> record(raw);
        const ULONG width = i == 0 ? kWide : 4;
        std::vector<ULONG> read(width);
        RecordDescriptor *descriptor = AllocateRecordDescriptor(width);
        ASSERT_NE(descriptor, nullptr);
        descriptor->Count = width;
        for (ULONG a = 0; a < width; ++a) {
            descriptor->Values[a].Data = &read[a];
            descriptor->Values[a].Length = sizeof(ULONG);
        }
        EXPECT_EQ(record->Read(descriptor), STATUS_SUCCESS);
        FreeRecordDescriptor(descriptor);
        for (ULONG a = 0; a < width; ++a) {
            EXPECT_EQ(read[a], 0x1000 + a) << width << " " << a;
        }
    }
    for (Ref<IStorageCollection> &collection : collections) {
        collection.reset();
    }
}

TEST_F(StorageManagerTest, VolatileStoreTakesTheLongestKeyAndPartitionsAreWalkedInTurn)
{
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kBigCollection);
    const std::string longest(10922, 'q');
    ASSERT_EQ(Insert(collection.get(), longest, "long"), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(Open(collection.get(), longest).get()), "long");

    // A walk reports partitions in ascending order.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(Insert(collection.get(), "p" + std::to_string(i), "n"), STATUS_SUCCESS);
    }
    IStorageEnumeration *raw = nullptr;
    ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
    Ref<IStorageEnumeration> enumeration(raw);
    IStorageRecord *record = nullptr;
    ULONG last = 0;
    int count = 0;
    for (NTSTATUS s = enumeration->First(&record); s == STATUS_SUCCESS; s = enumeration->Next(&record)) {
        EXPECT_GE(record->GetPartitionIndex(), last);
        last = record->GetPartitionIndex();
        record->Release();
        ++count;
    }
    EXPECT_EQ(count, 31);
}

TEST_F(StorageManagerTest, TwoEnumerationsOfOnePartitionKeepTheirOwnPositions)
{
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kSmallCollection);
    std::set<std::string> keys;
    for (int i = 0; i < 10; ++i) {
        keys.insert("k" + std::to_string(i));
        ASSERT_EQ(Insert(collection.get(), "k" + std::to_string(i), "n"), STATUS_SUCCESS);
    }
    IStorageEnumeration *rawA = nullptr, *rawB = nullptr;
    ASSERT_EQ(collection->CreateEnumeration(&rawA), STATUS_SUCCESS);
    ASSERT_EQ(collection->CreateEnumeration(&rawB), STATUS_SUCCESS);
    Ref<IStorageEnumeration> a(rawA), b(rawB);

    // Interleaved steps, B starting later: each walks the whole partition.
    std::vector<std::string> seenA, seenB;
    IStorageRecord *record = nullptr;
    ASSERT_EQ(a->First(&record), STATUS_SUCCESS);
    seenA.push_back(KeyOfRecord(record));
    record->Release();
    ASSERT_EQ(a->Next(&record), STATUS_SUCCESS);
    seenA.push_back(KeyOfRecord(record));
    record->Release();
    NTSTATUS sb = b->First(&record);
    NTSTATUS sa = STATUS_SUCCESS;
    while (sa == STATUS_SUCCESS || sb == STATUS_SUCCESS) {
        if (sb == STATUS_SUCCESS) {
            seenB.push_back(KeyOfRecord(record));
            record->Release();
        }
        if (sa == STATUS_SUCCESS) {
            sa = a->Next(&record);
            if (sa == STATUS_SUCCESS) {
                seenA.push_back(KeyOfRecord(record));
                record->Release();
            }
        }
        if (sb == STATUS_SUCCESS) {
            sb = b->Next(&record);
        }
    }
    EXPECT_EQ(sa, STATUS_NOT_FOUND);
    EXPECT_EQ(sb, STATUS_NOT_FOUND);
    EXPECT_EQ(seenA.size(), keys.size());
    EXPECT_EQ(seenB.size(), keys.size());
    EXPECT_EQ(std::set<std::string>(seenA.begin(), seenA.end()), keys);
    EXPECT_EQ(std::set<std::string>(seenB.begin(), seenB.end()), keys);
}

// Host migration deletes the registry's collections and stores by GUID,
// whatever objects of them the storage manager holds: held records stay
// readable, and the collection and store objects refuse new records.
TEST_F(StorageManagerTest, RegistryDeletionsByGuidLeaveHeldObjectsSafe)
{
    {
        Ref<IStore> store = OpenStore(REGISTRY_PERSISTENT_STORE_ID);
        Ref<IStorageCollection> collection = OpenCollection(REGISTRY_PERSISTENT_STORE_ID, kSmallCollection);
        ASSERT_EQ(Insert(collection.get(), "a", "first"), STATUS_SUCCESS);
        ASSERT_EQ(Insert(collection.get(), "b", "second"), STATUS_SUCCESS);
        Ref<IStorageRecord> held = Open(collection.get(), "b");
        IStorageEnumeration *raw = nullptr;
        ASSERT_EQ(collection->CreateEnumeration(&raw), STATUS_SUCCESS);
        Ref<IStorageEnumeration> enumeration(raw);
        IStorageRecord *first = nullptr;
        ASSERT_EQ(enumeration->First(&first), STATUS_SUCCESS);
        Ref<IStorageRecord> current(first);

        ASSERT_EQ(QvRegistryDeleteCollectionsExcept(&REGISTRY_PERSISTENT_STORE_ID, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(NameOf(held.get()), "second");
        EXPECT_EQ(KeyOfRecord(current.get()), "a");
        IStorageRecord *next = nullptr;
        EXPECT_EQ(enumeration->Next(&next), STATUS_NOT_FOUND); // the rest went with the collection
        EXPECT_EQ(Insert(collection.get(), "c", "n"), STATUS_KEY_DELETED);
        IStorageRecord *reopened = nullptr;
        const StorageKey key = KeyOf("a");
        EXPECT_EQ(collection->OpenRecord(&key, &reopened), STATUS_KEY_DELETED);
        EXPECT_EQ(held->Delete(), STATUS_SUCCESS);

        ASSERT_EQ(QvRegistryDeleteStore(&REGISTRY_PERSISTENT_STORE_ID), STATUS_SUCCESS);
        IStorageCollection *other = nullptr;
        EXPECT_EQ(store->OpenCollection(&kBigCollection, &other), STATUS_KEY_DELETED);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(NameOf(current.get()), "first");
        // Committed now, carried out when the last holder lets go.
        EXPECT_EQ(collection->Delete(), STATUS_SUCCESS);
    }
    m_Storage.reset();
    EXPECT_EQ(m_Pool.Objects(QV_TAG_REGISTRY), 1); // the root alone
    ASSERT_EQ(QvRegistryFlushStore(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(m_Root.Path() / "opt" / "Registry.bin"), 0u);
}

// ---- Process-wide state -------------------------------------------------------

TEST_F(StorageManagerTest, ObjectsOutliveTheirStorage)
{
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kSmallCollection);
    m_Storage.reset();
    // The collection still reaches its store, locks and back end.
    ASSERT_EQ(Insert(collection.get(), "late", "n"), STATUS_SUCCESS);
    const StorageKey key = KeyOf("late");
    StorageLocation location{};
    ASSERT_EQ(collection->LockExclusive(&key, &location), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(Open(collection.get(), "late").get()), "n");
    collection->Unlock(&location);
    collection.reset();
    // Everything is gone now: a new storage starts from an empty volatile store.
    IStorage *storage = nullptr;
    ASSERT_EQ(StorageManager(&kDefinition, &storage), STATUS_SUCCESS);
    m_Storage.reset(storage);
    Ref<IStorageCollection> fresh = OpenCollection(kVolatileStore, kSmallCollection);
    EXPECT_TRUE(Walk(fresh.get()).empty());
}

TEST_F(StorageManagerTest, LatchMovesOnceFromFreeToTakenToDone)
{
    EXPECT_TRUE(StorageManagerTryLock());
    EXPECT_FALSE(StorageManagerTryLock());
    StorageManagerMarkDone();
    EXPECT_FALSE(StorageManagerTryLock());
    StorageManagerMarkDone();
    EXPECT_FALSE(StorageManagerTryLock());
}

TEST_F(StorageManagerTest, DynamicLockSlotsRunOutAfter968Collections)
{
    constexpr ULONG kCount = SM_DYNAMIC_LOCK_SLOT_COUNT + 1;
    std::vector<GUID> ids(kCount);
    std::vector<CollectionDefinition> collections(kCount);
    for (ULONG i = 0; i < kCount; ++i) {
        ids[i] = {0xD0000000 + i, 0x1234, 0x5678, {9, 9, 9, 9, 9, 9, 9, 9}};
        collections[i] = {&ids[i], nullptr, TRUE, FALSE, &kRecordDefinition, 0};
    }
    const StoreDefinition store = {&kVolatileStore, 0, kCount, collections.data()};
    const StoreDefinition *const stores[] = {&store};
    const StorageDefinition definition = {1, stores};
    IStorage *rawStorage = nullptr;
    ASSERT_EQ(StorageManager(&definition, &rawStorage), STATUS_SUCCESS);
    Ref<IStorage> storage(rawStorage);
    IStore *rawStore = nullptr;
    ASSERT_EQ(storage->OpenStore(&kVolatileStore, &rawStore), STATUS_SUCCESS);
    Ref<IStore> volatileStore(rawStore);

    std::vector<Ref<IStorageCollection>> open;
    for (ULONG i = 0; i + 1 < kCount; ++i) {
        IStorageCollection *collection = nullptr;
        ASSERT_EQ(volatileStore->OpenCollection(&ids[i], &collection), STATUS_SUCCESS) << i;
        open.emplace_back(collection);
    }
    qv::testing::TraceCapture trace;
    IStorageCollection *last = nullptr;
    EXPECT_EQ(volatileStore->OpenCollection(&ids[kCount - 1], &last), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(last, nullptr);
    EXPECT_TRUE(trace.Contains("No more SM locks:"));
    // The ones that exist keep working.
    EXPECT_EQ(Insert(open.front().get(), "k", "n"), STATUS_SUCCESS);
}

TEST(StorageManagerClassTest, ClassTableRowAlwaysRefuses)
{
    const CLASS_TABLE_ENTRY *row = nullptr;
    for (const CLASS_TABLE_ENTRY &entry : GetClassTable()) {
        if (entry.ClassId == CLID_StorageManager) {
            row = &entry;
        }
    }
    ASSERT_NE(row, nullptr);
    IObject *object = reinterpret_cast<IObject *>(1);
    EXPECT_EQ(row->Factory(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);
}

// ---- Concurrency --------------------------------------------------------------

TEST_F(StorageManagerTest, ConcurrentRecordWorkEnumerationsAndCollectionChurn)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    Ref<IStorageCollection> collection = OpenCollection(kVolatileStore, kBigCollection);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own storage over the shared process state.
            IStorage *rawStorage = nullptr;
            if (StorageManager(&kDefinition, &rawStorage) != STATUS_SUCCESS) {
                ++failures;
                return;
            }
            Ref<IStorage> storage(rawStorage);
            IStore *rawStore = nullptr;
            storage->OpenStore(&kVolatileStore, &rawStore);
            Ref<IStore> store(rawStore);
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 20);
                const StorageKey k = KeyOf(key);
                StorageLocation location{};
                if (t % 3 == 2) {
                    // Readers walk the collection; collection objects churn.
                    IStorageCollection *churn = nullptr;
                    if (store->OpenCollection(&kSmallCollection, &churn) != STATUS_SUCCESS) {
                        ++failures;
                    } else {
                        churn->Release();
                    }
                    IStorageEnumeration *e = nullptr;
                    if (collection->CreateEnumeration(&e) != STATUS_SUCCESS) {
                        ++failures;
                        continue;
                    }
                    IStorageRecord *r = nullptr;
                    for (NTSTATUS s = e->First(&r); s == STATUS_SUCCESS; s = e->Next(&r)) {
                        auto d = Descriptor::Read({kName});
                        // The enumeration holds the partition shared.
                        if (r->Read(d->Get()) != STATUS_SUCCESS) {
                            ++failures;
                        }
                        r->Release();
                    }
                    e->Release();
                    continue;
                }
                collection->LockExclusive(&k, &location);
                IStorageRecord *record = nullptr;
                NTSTATUS status = collection->OpenRecord(&k, &record);
                if (status == STATUS_NOT_FOUND) {
                    auto d = Descriptor::Write(key, "v" + std::to_string(i), i);
                    status = collection->Insert(d->Get(), nullptr);
                } else if (status == STATUS_SUCCESS) {
                    if (i % 7 == 0) {
                        status = record->Delete();
                    } else {
                        auto d = Descriptor::Write(key, "u" + std::to_string(i), i);
                        status = record->Update(d->Get());
                    }
                    record->Release();
                }
                collection->Unlock(&location);
                if (status != STATUS_SUCCESS) {
                    ++failures;
                }
                collection->LockShared(&k, &location);
                if (collection->OpenRecord(&k, &record) == STATUS_SUCCESS) {
                    auto d = Descriptor::Read({kIndex, kName});
                    if (record->Read(d->Get()) != STATUS_SUCCESS || d->Text(kIndex) != key) {
                        ++failures;
                    }
                    record->Release();
                }
                collection->Unlock(&location);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
