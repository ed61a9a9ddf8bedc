// The storage manager's objects and its process-wide state.
//
// Lifetimes: a storage holds its stores, a collection holds its store, and
// records and enumerations hold their collection. The process-wide state
// lives while any of these objects lives, so an object released after its
// storage still finds the collections table, the locks and the back ends.
//
// A collection counts the records and enumerations that use its back-end
// objects. Deleting it while any are held only commits the deletion: the
// back end frees the collection's records, so the deletion is carried out
// when the last holder lets go, and the collection refuses new work from the
// moment it is committed.

#define QV_TRACE_FACILITY 5

#include "sensor/stores/storage_manager.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/text.h"
#include "sensor/stores/record_descriptor.h"
#include "sensor/stores/volatile_store.h"

class StorageManagerStore;
class StorageManagerCollection;

namespace {

constexpr ULONG kRecordNameMaximumBytes = 0xFFFF;
constexpr ULONG kRecordNameStackBytes = 256;
constexpr ULONG kValueNameBytes = 78;
constexpr ULONG kPartitionCrcSeed = 0x47;

// An element of the collections table; the first 24 bytes are the key.
struct CollectionElement {
    GUID CollectionId;
    StorageManagerStore *Store;
    StorageManagerCollection *Collection;
};
constexpr ULONG kCollectionKeyBytes = offsetof(CollectionElement, Collection);
static_assert(kCollectionKeyBytes == 24);

enum : ULONG {
    kPartCollections = 1u << 0,
    kPartStoresLock = 1u << 1,
    kPartRecords = 1u << 2,
    kPartVolatileStore = 1u << 3,
    kPartLocker = 1u << 4,
};

// Guards the creation and destruction of the process-wide state and the
// transitions of the live count through 0.
pthread_mutex_t g_StateMutex = PTHREAD_MUTEX_INITIALIZER;
ULONG g_Parts; // under g_StateMutex
std::atomic<ULONG> g_LiveObjects{0};

RecursiveMutex g_CollectionsMutex;
RTL_GENERIC_TABLE g_Collections;
RwLock g_StoresLock;
Locker *g_Locker;
std::atomic<ULONG> g_Latch{0};

RTL_GENERIC_COMPARE_RESULTS CompareCollectionElements(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const int order = memcmp(first, second, kCollectionKeyBytes);
    return order < 0 ? GenericLessThan : (order > 0 ? GenericGreaterThan : GenericEqual);
}

PVOID AllocateCollectionElement(RTL_GENERIC_TABLE *, ULONG size)
{
    void *block = ExAllocatePoolWithTag(0, size, QV_TAG_STORAGE_MANAGER);
    if (block != nullptr) {
        memset(block, 0, size);
    }
    return block;
}

void FreeCollectionElement(RTL_GENERIC_TABLE *, PVOID block) { ExFreePoolWithTag(block, QV_TAG_STORAGE_MANAGER); }

bool SameGuid(const GUID *a, const GUID *b) { return memcmp(a, b, sizeof(GUID)) == 0; }

void DestroyStateLocked()
{
    if ((g_Parts & kPartCollections) != 0) {
        while (PVOID element = RtlEnumerateGenericTableAvl(&g_Collections, TRUE)) {
            RtlDeleteElementGenericTableAvl(&g_Collections, element);
        }
        g_CollectionsMutex.Destroy();
    }
    if ((g_Parts & kPartStoresLock) != 0) {
        g_StoresLock.Destroy();
    }
    // The records part holds nothing of its own.
    if ((g_Parts & kPartVolatileStore) != 0) {
        VolatileStoreUninitialize();
    }
    if ((g_Parts & kPartLocker) != 0) {
        DestroyLocker(g_Locker);
        g_Locker = nullptr;
    }
    g_Parts = 0;
}

NTSTATUS InitializeStateLocked()
{
    if (g_Parts != 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = g_CollectionsMutex.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeCollections failed:%!STATUS!", status);
        return status;
    }
    RtlInitializeGenericTableAvl(&g_Collections, CompareCollectionElements, AllocateCollectionElement,
                                 FreeCollectionElement, nullptr);
    g_Latch.store(0, std::memory_order_release);
    g_Parts |= kPartCollections;

    status = g_StoresLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeStores failed:%!STATUS!", status);
        DestroyStateLocked();
        return status;
    }
    g_Parts |= kPartStoresLock | kPartRecords;

    status = VolatileStoreInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeVolatileStores failed:%!STATUS!", status);
        DestroyStateLocked();
        return status;
    }
    g_Parts |= kPartVolatileStore;

    status = InitializeLocker(&g_Locker);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeLocker failed:%!STATUS!", status);
        DestroyStateLocked();
        return status;
    }
    g_Parts |= kPartLocker;
    return STATUS_SUCCESS;
}

// Every object counts itself live; the last one to go takes the state with it.
void CountObjectCreated() { g_LiveObjects.fetch_add(1, std::memory_order_acq_rel); }

void CountObjectDestroyed()
{
    if (g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    pthread_mutex_lock(&g_StateMutex);
    // A storage made since the count reached 0 keeps the state.
    if (g_LiveObjects.load(std::memory_order_acquire) == 0) {
        DestroyStateLocked();
    }
    pthread_mutex_unlock(&g_StateMutex);
}

// The upper-case hexadecimal digits of every byte value, as two UTF-16
// units in one word.
struct HexDigitPairs {
    uint32_t Pair[256];
};

constexpr HexDigitPairs MakeHexDigitPairs()
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    HexDigitPairs pairs{};
    for (uint32_t value = 0; value < 256; ++value) {
        pairs.Pair[value] = static_cast<uint32_t>(kDigits[value >> 4]) | static_cast<uint32_t>(kDigits[value & 0xF])
                                                                             << 16;
    }
    return pairs;
}

constexpr HexDigitPairs kHexDigitPairs = MakeHexDigitPairs();

// Keys up to this length (a UPID, a GUID) are named in the frame by the
// short path.
constexpr ULONG kShortKeyBytes = 16;

// The name of a short key in the caller's frame, as the long path makes it:
// "XX:" per byte, the last one's colon a terminator outside the length.
void MakeShortRecordName(const StorageKey &key, WCHAR *stackBuffer, UNICODE_STRING *name)
{
    const auto *bytes = static_cast<const UCHAR *>(key.Data);
    const ULONG count = key.Length;
    auto *out = reinterpret_cast<UCHAR *>(stackBuffer);
    // Each group but the last as one 8-byte store, whose fourth unit the
    // next group overwrites.
    for (ULONG i = 0; i + 1 < count; ++i) {
        const uint64_t group = kHexDigitPairs.Pair[bytes[i]] | uint64_t{u':'} << 32;
        memcpy(out + 6 * i, &group, sizeof(group));
    }
    const uint64_t last = kHexDigitPairs.Pair[bytes[count - 1]];
    memcpy(out + 6 * (count - 1), &last, 3 * sizeof(WCHAR));
    name->Buffer = stackBuffer;
    name->MaximumLength = static_cast<USHORT>(kRecordNameStackBytes);
    name->Length = static_cast<USHORT>(6 * count - sizeof(WCHAR));
}

// The text name of a record from its key: upper-case hexadecimal pairs
// separated by ':'. The name lives in stackBuffer when that is given and
// large enough, else in a pool block that FreeRecordName releases.
NTSTATUS MakeRecordName(const StorageKey &key, WCHAR *stackBuffer, bool insertPath, UNICODE_STRING *name)
{
    if (stackBuffer != nullptr && key.Length != 0 && key.Length <= kShortKeyBytes) {
        MakeShortRecordName(key, stackBuffer, name);
        return STATUS_SUCCESS;
    }
    *name = {};
    const ULONG bytes = GetStringLengthForBufferWithNull(key.Length);
    if (bytes > kRecordNameMaximumBytes) {
        if (insertPath) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetStringLengthForBufferWithNull failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetStringLengthForBufferWithNull(length:%u) failed:%!STATUS!", key.Length,
                     STATUS_INTEGER_OVERFLOW);
        }
        return STATUS_INTEGER_OVERFLOW;
    }
    if (stackBuffer != nullptr && bytes <= kRecordNameStackBytes) {
        name->Buffer = stackBuffer;
        name->MaximumLength = static_cast<USHORT>(kRecordNameStackBytes);
    } else {
        name->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, bytes == 0 ? 1 : bytes, QV_TAG_STORAGE_MANAGER));
        if (name->Buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     insertPath ? "Allocation for indexNameBuffer failed:%!STATUS!"
                                : "Allocating string buffer failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        name->MaximumLength = static_cast<USHORT>(bytes);
    }
    const NTSTATUS status = TranslateBufferToUnicodeString(key.Data, key.Length, name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TranslateBufferToUnicodeString failed:%!STATUS!", status);
    }
    return status;
}

void FreeRecordName(UNICODE_STRING *name, const WCHAR *stackBuffer)
{
    if (name->Buffer != nullptr && name->Buffer != stackBuffer) {
        ExFreePoolWithTag(name->Buffer, QV_TAG_STORAGE_MANAGER);
    }
    *name = {};
}

// The value name of an attribute: its GUID in braced text.
class ValueName {
public:
    NTSTATUS Set(const GUID *id)
    {
        m_Name = {0, static_cast<USHORT>(kValueNameBytes), m_Buffer};
        const NTSTATUS status = TranslateGuidToUnicodeString(id, &m_Name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TranslateGuidToUnicodeString failed:%!STATUS!", status);
        }
        return status;
    }
    PCUNICODE_STRING Get() const { return &m_Name; }

private:
    WCHAR m_Buffer[kValueNameBytes / sizeof(WCHAR)];
    UNICODE_STRING m_Name{};
};

// The value names of a collection's attributes, made once when it opens
// (the index's fallback name after them): reads and writes name every value
// they touch. Larger definitions name theirs on each use.
constexpr ULONG kMaximumNamedAttributes = 64;

struct ValueNameEntry {
    UNICODE_STRING Name;
    WCHAR Text[kValueNameBytes / sizeof(WCHAR)];
    // The volatile store's cache entry of an attribute's name, held while
    // the collection lives so that a new value does not look it up; none
    // for the other back end, the fallback name, or when holding failed.
    STM_HANDLE Held;
};

template <typename T, typename... A>
T *NewObject(A... arguments)
{
    return new (QvNonPaged, QV_TAG_OBJECT) T(arguments...);
}

} // namespace

// ---- Objects ----------------------------------------------------------------

class StorageManagerStorage final : public virtual SharedObjectBase, public IStorage {
public:
    explicit StorageManagerStorage(const StorageDefinition *definition) : SharedObjectBase(nullptr), m_Definition(definition)
    {
        CountObjectCreated();
    }
    ~StorageManagerStorage() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS OpenStore(const GUID *storeId, IStore **store) override;

private:
    StorageManagerStore *m_Stores[SM_MAX_STORES]{};
    const StorageDefinition *m_Definition;
};

class StorageManagerStore final : public virtual SharedObjectBase, public IStore {
public:
    StorageManagerStore(const GUID *storeId, const StoreDefinition *definition)
        : SharedObjectBase(nullptr), m_StoreId(*storeId), m_Definition(definition)
    {
        CountObjectCreated();
    }
    ~StorageManagerStore() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Flush() override;
    NTSTATUS OpenCollection(const GUID *collectionId, IStorageCollection **collection) override;
    NTSTATUS Delete() override;

    GUID m_StoreId;
    const StoreDefinition *m_Definition;
    const StmCallbacks *m_Callbacks = nullptr;
    STM_HANDLE m_Handle = nullptr;
};

class StorageManagerCollection final : public virtual SharedObjectBase, public IStorageCollection {
public:
    StorageManagerCollection(const GUID *collectionId, const CollectionDefinition *definition, StorageManagerStore *store,
               LockSlot *firstLock, ULONG partitionCount)
        : SharedObjectBase(nullptr), m_CollectionId(*collectionId), m_Definition(definition),
          m_StoreHandle(store->m_Handle), m_Callbacks(store->m_Callbacks), m_Store(store), m_FirstLock(firstLock),
          m_PartitionCount(partitionCount)
    {
        CountObjectCreated();
        static_cast<IStore *>(m_Store)->AddRef();
    }
    ~StorageManagerCollection() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Insert(RecordDescriptor *descriptor, IStorageRecord **record) override;
    NTSTATUS CreateEnumeration(IStorageEnumeration **enumeration) override;
    NTSTATUS Delete() override;
    const CollectionDefinition *GetDefinition() override { return m_Definition; }
    NTSTATUS LockShared(const StorageKey *key, StorageLocation *location) override;
    NTSTATUS LockExclusive(const StorageKey *key, StorageLocation *location) override;
    NTSTATUS LockSharedAt(const StorageLocation *location) override;
    NTSTATUS Unlock(const StorageLocation *location) override;
    NTSTATUS GetLocation(const StorageKey *key, StorageLocation *location) override;
    NTSTATUS OpenRecord(const StorageKey *key, IStorageRecord **record) override;
    NTSTATUS ReadRecord(const StorageKey *key, RecordDescriptor *descriptor, BOOLEAN *opened) override;
    void Prefetch(const StorageKey *key) override;
    NTSTATUS OpenRecordAt(const StorageKey *key, const StorageLocation *location, IStorageRecord **record) override;
    NTSTATUS InsertAt(const StorageLocation *location, RecordDescriptor *descriptor, IStorageRecord **record) override;
    NTSTATUS OpenHeldAt(const StorageKey *key, const StorageLocation *location, HeldStorageRecord *record) override;
    NTSTATUS ReadHeld(PVOID handle, RecordDescriptor *descriptor) override;
    NTSTATUS UpdateHeld(PVOID handle, RecordDescriptor *descriptor) override;
    NTSTATUS DeleteHeld(PVOID handle) override;
    void CloseHeld(PVOID handle) override;

    // A user of the collection's back-end objects (an operation under way, a
    // record, an enumeration). Refused once a deletion is committed.
    bool AcquireUse();
    // One more use while the caller holds one (an enumeration handing out a
    // record): granted also after a deletion is committed.
    void AddUse() { m_Users.fetch_add(2, std::memory_order_acq_rel); }
    void ReleaseUse();

    LockSlot *Slot(ULONG partitionIndex) { return m_FirstLock + partitionIndex; }

    // The value name of the attribute at the position; the position after
    // the last attribute names the index's fallback value. scratch holds a
    // name made for this use.
    NTSTATUS GetValueName(ULONG position, ValueName *scratch, PCUNICODE_STRING *name) const;
    // Writes the descriptor's entries that have data into a back-end record,
    // the index entry too when withIndex.
    NTSTATUS WriteValues(STM_HANDLE handle, bool withIndex, RecordDescriptor *descriptor) const;
    // A record's Update and Delete on its back-end record, for the record
    // object and a held record alike.
    NTSTATUS UpdateValues(STM_HANDLE handle, RecordDescriptor *descriptor) const;
    NTSTATUS DeleteValues(STM_HANDLE handle) const;

    GUID m_CollectionId;
    const CollectionDefinition *m_Definition;
    STM_HANDLE m_StoreHandle;
    STM_HANDLE m_Handle = nullptr;
    const StmCallbacks *m_Callbacks;
    StorageManagerStore *m_Store;
    LockSlot *m_FirstLock;
    ULONG m_PartitionCount;

private:
    NTSTATUS CheckLocation(const StorageLocation *location) const;
    // The location given when it is one of this collection's, else the key's.
    StorageLocation LocationOf(const StorageKey *key, const StorageLocation *given);
    // The back-end record of the key at its location, for a caller that
    // holds a use.
    NTSTATUS OpenHandle(const StorageKey *key, const StorageLocation &location, STM_HANDLE *handle);
    NTSTATUS OpenAt(const StorageKey *key, const StorageLocation &location, IStorageRecord **record);
    NTSTATUS InsertLocated(RecordDescriptor *descriptor, const StorageLocation *given, IStorageRecord **record);
    // Writes a new record's values; when that fails, takes the record out of
    // the back end again.
    NTSTATUS WriteNewRecord(STM_HANDLE handle, RecordDescriptor *descriptor);
    NTSTATUS WriteRecordToStore(const StorageLocation &location, const StorageKey &key, STM_HANDLE *record);
    NTSTATUS DeleteInBackEnd();
    void MakeValueNames();

    ValueNameEntry *m_ValueNames = nullptr; // attributes and the fallback, or none
    ULONG m_ValueNameCount = 0;

    // Twice the number of users; bit 0 set once a deletion is committed.
    // Every operation changes it, so it has a cache line to itself: the
    // fields every operation reads stay shared between the threads.
    [[maybe_unused]] char m_UsersBefore[64];
    std::atomic<ULONG> m_Users{0};
    [[maybe_unused]] char m_UsersAfter[64 - sizeof(std::atomic<ULONG>)];
};

class StorageManagerRecord final : public virtual SharedObjectBase, public IStorageRecord {
public:
    // Takes over the back-end record handle and one use of the collection.
    // A record does not count itself live: the collection it holds does,
    // and outlives it.
    StorageManagerRecord(StorageManagerCollection *collection, STM_HANDLE handle, const StorageLocation &location)
        : SharedObjectBase(nullptr), m_Definition(collection->m_Definition->Record), m_Handle(handle),
          m_Collection(collection), m_Location(location)
    {
        static_cast<IStorageCollection *>(m_Collection)->AddRef();
    }
    ~StorageManagerRecord() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Read(RecordDescriptor *descriptor) override;
    NTSTATUS Update(RecordDescriptor *descriptor) override;
    NTSTATUS Delete() override;
    ULONG GetPartitionIndex() override { return m_Location.PartitionIndex; }

    const RecordDefinition *m_Definition;
    STM_HANDLE m_Handle;
    StorageManagerCollection *m_Collection;
    StorageLocation m_Location;
};

class StorageManagerEnumeration final : public virtual SharedObjectBase, public IStorageEnumeration {
public:
    // Takes over one use of the collection.
    explicit StorageManagerEnumeration(StorageManagerCollection *collection)
        : SharedObjectBase(nullptr), m_Collection(collection), m_CollectionHandle(collection->m_Handle),
          m_Location{&collection->m_CollectionId, 0}
    {
        CountObjectCreated();
        static_cast<IStorageCollection *>(m_Collection)->AddRef();
    }
    ~StorageManagerEnumeration() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS First(IStorageRecord **record) override;
    NTSTATUS Next(IStorageRecord **record) override;

private:
    NTSTATUS FindRecord(IStorageRecord **record);
    NTSTATUS Advance();
    NTSTATUS MakeRecord(STM_HANDLE handle, IStorageRecord **record);
    const StmCallbacks *Callbacks() const { return m_Collection->m_Callbacks; }

    StorageManagerCollection *m_Collection;
    STM_HANDLE m_Enumeration = nullptr;
    STM_HANDLE m_CollectionHandle;
    STM_HANDLE m_Partition = nullptr;
    StorageLocation m_Location;
    BOOLEAN m_PartitionLocked = FALSE;
};

namespace {

// A record object over a back-end record handle that the caller owns: on
// success the object owns the handle and one use of the collection; on
// failure the caller still owns both.
NTSTATUS CreateRecordObject(StorageManagerCollection *collection, STM_HANDLE handle,
                            const StorageLocation &location, StorageManagerRecord **record)
{
    *record = NewObject<StorageManagerRecord>(collection, handle, location);
    if (*record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::Record failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Fills the descriptor's entries from a back-end record.
NTSTATUS ReadValues(const StorageManagerCollection *collection, const RecordDefinition *definition, STM_HANDLE handle,
                    RecordDescriptor *descriptor)
{
    NTSTATUS status = ValidateRecordDescriptorForRead(descriptor, definition);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValidateRecordDescriptorForRead failed:%!STATUS!", status);
        return status;
    }
    const StmCallbacks *callbacks = collection->m_Callbacks;
    NTSTATUS hardFailure = STATUS_SUCCESS;
    bool tooSmall = false;
    bool missing = false;
    for (ULONG i = 0; i < descriptor->Count; ++i) {
        ValueBuffer &entry = descriptor->Values[i];
        if (entry.Data == nullptr) {
            continue;
        }
        ValueName scratch;
        PCUNICODE_STRING name = nullptr;
        status = collection->GetValueName(i, &scratch, &name);
        if (NT_SUCCESS(status)) {
            status = callbacks->ReadValue(handle, name, &entry);
            entry.Status = status;
            if (i == 0 && !NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
                entry.ReturnedLength = 0;
                entry.Status = STATUS_SUCCESS;
                status = collection->GetValueName(definition->AttributeCount, &scratch, &name);
                if (NT_SUCCESS(status)) {
                    status = callbacks->ReadValue(handle, name, &entry);
                    entry.Status = status;
                }
            }
        }
        if (status == STATUS_BUFFER_TOO_SMALL) {
            tooSmall = true;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            missing = true;
        } else if (!NT_SUCCESS(status)) {
            hardFailure = status;
        }
    }
    if (!NT_SUCCESS(hardFailure)) {
        return hardFailure;
    }
    if (tooSmall) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return missing ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

} // namespace

// ---- Storage ----------------------------------------------------------------

StorageManagerStorage::~StorageManagerStorage()
{
    for (StorageManagerStore *&store : m_Stores) {
        if (store != nullptr) {
            static_cast<IStore *>(store)->Release();
            store = nullptr;
        }
    }
    CountObjectDestroyed();
}

NTSTATUS StorageManagerStorage::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IStorage:
        return GiveInterface(static_cast<IStorage *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS StorageManagerStorage::OpenStore(const GUID *storeId, IStore **store)
{
    *store = nullptr;
    const ULONG count = m_Definition->StoreCount < SM_MAX_STORES ? m_Definition->StoreCount : SM_MAX_STORES;
    ULONG index = count;
    for (ULONG i = 0; i < count; ++i) {
        if (SameGuid(m_Definition->Stores[i]->Id, storeId)) {
            index = i;
            break;
        }
    }
    if (index == count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid store guid:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_SUCCESS;
    g_StoresLock.AcquireShared();
    StorageManagerStore *found = m_Stores[index];
    if (found != nullptr) {
        static_cast<IStore *>(found)->AddRef();
        g_StoresLock.ReleaseShared();
    } else {
        g_StoresLock.ReleaseShared();
        g_StoresLock.AcquireExclusive();
        found = m_Stores[index];
        if (found == nullptr) {
            auto *created = NewObject<StorageManagerStore>(storeId, m_Definition->Stores[index]);
            if (created == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::Store failed:%!STATUS!", status);
            } else {
                status = created->Initialize();
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Store::Initialize failed:%!STATUS!", status);
                    static_cast<IStore *>(created)->Release();
                } else {
                    m_Stores[index] = created;
                    found = created;
                }
            }
        }
        if (found != nullptr) {
            static_cast<IStore *>(found)->AddRef();
        }
        g_StoresLock.ReleaseExclusive();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeStore failed:%!STATUS!", status);
        return status;
    }
    *store = found;
    return STATUS_SUCCESS;
}

// ---- Store ------------------------------------------------------------------

StorageManagerStore::~StorageManagerStore()
{
    if (m_Handle != nullptr) {
        m_Callbacks->CloseStore(m_Handle);
    }
    CountObjectDestroyed();
}

NTSTATUS StorageManagerStore::Initialize()
{
    m_Callbacks =
        SameGuid(&m_StoreId, &REGISTRY_PERSISTENT_STORE_ID) ? GetRegistryInterface() : GetVolatileStoreInterface();
    if (m_Callbacks == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Retrieving STM calbacks failed:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Callbacks->MajorRevision != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported STM calbacks revision <%u,%u>", m_Callbacks->MajorRevision,
                 m_Callbacks->MinorRevision);
        return STATUS_REVISION_MISMATCH;
    }
    BOOLEAN created = FALSE;
    STM_HANDLE handle = nullptr;
    const NTSTATUS status = m_Callbacks->OpenStore(&m_StoreId, &created, &handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenStore failed:%!STATUS!", status);
        return status;
    }
    m_Handle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerStore::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IStore:
        return GiveInterface(static_cast<IStore *>(this), object);
    default:
        *object = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Store::QueryInterface id:%u failed:%!STATUS!", interfaceId, STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS StorageManagerStore::Flush()
{
    const NTSTATUS status = m_Callbacks->FlushStore(m_Handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FlushStore failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS StorageManagerStore::Delete()
{
    g_StoresLock.AcquireExclusive();
    const NTSTATUS status = m_Callbacks->DeleteStore(m_Handle);
    g_StoresLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS StorageManagerStore::OpenCollection(const GUID *collectionId, IStorageCollection **collection)
{
    *collection = nullptr;
    const CollectionDefinition *definition = nullptr;
    for (ULONG i = 0; i < m_Definition->CollectionCount; ++i) {
        if (SameGuid(m_Definition->Collections[i].Id, collectionId)) {
            definition = &m_Definition->Collections[i];
            break;
        }
    }
    if (definition == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid collection guid:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    RecursiveMutexGuard guard(g_CollectionsMutex);
    CollectionElement key{*collectionId, this, nullptr};
    BOOLEAN isNew = FALSE;
    auto *element = static_cast<CollectionElement *>(
        RtlInsertElementGenericTableAvl(&g_Collections, &key, sizeof(key), &isNew));
    if (element == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InsertElementToTable failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::CreateAndInitializeCollection failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An element whose collection is in its last release gets a new
    // collection; the dying one leaves the element alone.
    if (!isNew && element->Collection != nullptr && element->Collection->TryAddRef()) {
        *collection = element->Collection;
        return STATUS_SUCCESS;
    }

    LockSlot *firstLock = nullptr;
    ULONG partitions = 0;
    NTSTATUS status = g_Locker->GetLocks(*collectionId, &firstLock, &partitions);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetLocks failed:%!STATUS! collection:%!GUID!", status, collectionId);
    } else {
        auto *created = NewObject<StorageManagerCollection>(collectionId, definition, this, firstLock, partitions);
        if (created == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::Collection failed:%!STATUS!", status);
        } else {
            element->Collection = created;
            status = created->Initialize();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Collection::Initialize failed:%!STATUS!", status);
                // The release removes the element.
                static_cast<IStorageCollection *>(created)->Release();
                element = nullptr;
            } else {
                *collection = created;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        if (element != nullptr && (isNew || element->Collection == nullptr)) {
            RtlDeleteElementGenericTableAvl(&g_Collections, &key);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::CreateAndInitializeCollection failed:%!STATUS!", status);
    }
    return status;
}

// ---- Collection -------------------------------------------------------------

StorageManagerCollection::~StorageManagerCollection()
{
    if (m_Handle != nullptr) {
        m_Callbacks->CloseCollection(m_Handle);
    }
    for (ULONG i = 0; i < m_ValueNameCount; ++i) {
        VolatileStoreReleaseHeldName(m_ValueNames[i].Held);
    }
    ExFreePoolWithTag(m_ValueNames, QV_TAG_STORAGE_MANAGER);
    {
        RecursiveMutexGuard guard(g_CollectionsMutex);
        CollectionElement key{m_CollectionId, m_Store, nullptr};
        auto *element = static_cast<CollectionElement *>(RtlLookupElementGenericTableAvl(&g_Collections, &key));
        if (element != nullptr && element->Collection == this) {
            RtlDeleteElementGenericTableAvl(&g_Collections, &key);
        }
    }
    static_cast<IStore *>(m_Store)->Release();
    CountObjectDestroyed();
}

NTSTATUS StorageManagerCollection::Initialize()
{
    const NTSTATUS status = m_Callbacks->CreateCollection(m_StoreHandle, m_Definition->Volatile, &m_CollectionId,
                                                          m_PartitionCount, &m_Handle);
    if (!NT_SUCCESS(status)) {
        m_Handle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "::OpenCollection failed:%!STATUS!", status);
        return status;
    }
    MakeValueNames();
    return status;
}

// Without the table (no memory, a large definition) every use names its
// value itself, as the table would.
void StorageManagerCollection::MakeValueNames()
{
    const RecordDefinition *record = m_Definition->Record;
    if (record == nullptr || record->Attributes == nullptr || record->AttributeCount > kMaximumNamedAttributes) {
        return;
    }
    const ULONG count = record->AttributeCount + 1;
    auto *names = static_cast<ValueNameEntry *>(
        ExAllocatePoolWithTag(0, SIZE_T{count} * sizeof(ValueNameEntry), QV_TAG_STORAGE_MANAGER));
    if (names == nullptr) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        const GUID *id = i < record->AttributeCount ? record->Attributes[i].Id : &SM_INDEX_FALLBACK_ATTRIBUTE_ID;
        names[i].Name = {0, static_cast<USHORT>(sizeof(names[i].Text)), names[i].Text};
        names[i].Held = nullptr;
        if (id == nullptr || !NT_SUCCESS(TranslateGuidToUnicodeString(id, &names[i].Name))) {
            ExFreePoolWithTag(names, QV_TAG_STORAGE_MANAGER);
            return;
        }
    }
    // A name that cannot be held is looked up by each write, as without the
    // table.
    if (m_Callbacks == GetVolatileStoreInterface()) {
        for (ULONG i = 0; i < record->AttributeCount; ++i) {
            (void)VolatileStoreHoldName(&names[i].Name, &names[i].Held);
        }
    }
    m_ValueNames = names;
    m_ValueNameCount = count;
}

NTSTATUS StorageManagerCollection::GetValueName(ULONG position, ValueName *scratch, PCUNICODE_STRING *name) const
{
    if (position < m_ValueNameCount) {
        *name = &m_ValueNames[position].Name;
        return STATUS_SUCCESS;
    }
    const RecordDefinition *record = m_Definition->Record;
    const NTSTATUS status = scratch->Set(position < record->AttributeCount ? record->Attributes[position].Id
                                                                           : &SM_INDEX_FALLBACK_ATTRIBUTE_ID);
    *name = scratch->Get();
    return status;
}

NTSTATUS StorageManagerCollection::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IStorageCollection:
        return GiveInterface(static_cast<IStorageCollection *>(this), object);
    default:
        *object = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Collection::QueryInterface failed:%!STATUS!", STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
}

bool StorageManagerCollection::AcquireUse()
{
    ULONG users = m_Users.load(std::memory_order_acquire);
    do {
        if ((users & 1) != 0) {
            return false;
        }
    } while (!m_Users.compare_exchange_weak(users, users + 2, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

void StorageManagerCollection::ReleaseUse()
{
    // The last user of a collection whose deletion is committed carries it out.
    if (m_Users.fetch_sub(2, std::memory_order_acq_rel) == 3) {
        DeleteInBackEnd();
    }
}

NTSTATUS StorageManagerCollection::DeleteInBackEnd()
{
    RecursiveMutexGuard guard(g_CollectionsMutex);
    const NTSTATUS status = m_Callbacks->DeleteCollection(m_Handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteCollection failed:%!STATUS!", status);
        // Still there: the collection takes work again.
        m_Users.fetch_and(~1u, std::memory_order_acq_rel);
        return status;
    }
    // The handle is still closed at destruction: the registry frees a deleted
    // collection at its last close.
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::Delete()
{
    const ULONG users = m_Users.fetch_or(1, std::memory_order_acq_rel);
    if ((users & 1) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteCollection failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    if (users == 0) {
        return DeleteInBackEnd();
    }
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::GetLocation(const StorageKey *key, StorageLocation *location)
{
    location->Collection = &m_CollectionId;
    // A collection of one partition (every dynamically placed one) needs no checksum.
    location->PartitionIndex =
        m_PartitionCount == 1 ? 0 : RtlComputeCrc32(kPartitionCrcSeed, key->Data, key->Length) % m_PartitionCount;
    return STATUS_SUCCESS;
}

StorageLocation StorageManagerCollection::LocationOf(const StorageKey *key, const StorageLocation *given)
{
    if (given != nullptr && given->Collection == &m_CollectionId && given->PartitionIndex < m_PartitionCount) {
        return *given;
    }
    StorageLocation location;
    GetLocation(key, &location);
    return location;
}

NTSTATUS StorageManagerCollection::CheckLocation(const StorageLocation *location) const
{
    if (location == nullptr || location->PartitionIndex >= m_PartitionCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid partition location:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::LockShared(const StorageKey *key, StorageLocation *location)
{
    GetLocation(key, location);
    Slot(location->PartitionIndex)->LockShared();
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::LockExclusive(const StorageKey *key, StorageLocation *location)
{
    GetLocation(key, location);
    Slot(location->PartitionIndex)->LockExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::LockSharedAt(const StorageLocation *location)
{
    const NTSTATUS status = CheckLocation(location);
    if (NT_SUCCESS(status)) {
        Slot(location->PartitionIndex)->LockShared();
    }
    return status;
}

NTSTATUS StorageManagerCollection::Unlock(const StorageLocation *location)
{
    const NTSTATUS status = CheckLocation(location);
    if (NT_SUCCESS(status)) {
        Slot(location->PartitionIndex)->Unlock();
    }
    return status;
}

NTSTATUS StorageManagerCollection::WriteRecordToStore(const StorageLocation &location, const StorageKey &key,
                                                        STM_HANDLE *record)
{
    STM_HANDLE partition = nullptr;
    NTSTATUS status = m_Callbacks->OpenPartition(m_Handle, location.PartitionIndex, &partition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WCHAR stackBuffer[kRecordNameStackBytes / sizeof(WCHAR)];
    UNICODE_STRING name;
    status = MakeRecordName(key, stackBuffer, true, &name);
    if (NT_SUCCESS(status)) {
        BOOLEAN created = FALSE;
        status = m_Callbacks->CreateRecord(partition, &name, m_Definition->Volatile, record, &created);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateRecord failed:%!STATUS!", status);
        } else if (!created) {
            m_Callbacks->CloseRecord(*record);
            *record = nullptr;
            status = STATUS_RECORD_DATA_CORRUPT;
            QV_TRACE(TRACE_LEVEL_ERROR, "Create key check failed:%!STATUS!", status);
        }
    }
    FreeRecordName(&name, stackBuffer);
    m_Callbacks->ClosePartition(partition);
    return status;
}

NTSTATUS StorageManagerCollection::Insert(RecordDescriptor *descriptor, IStorageRecord **record)
{
    return InsertLocated(descriptor, nullptr, record);
}

NTSTATUS StorageManagerCollection::InsertAt(const StorageLocation *location, RecordDescriptor *descriptor,
                                            IStorageRecord **record)
{
    return InsertLocated(descriptor, location, record);
}

NTSTATUS StorageManagerCollection::InsertLocated(RecordDescriptor *descriptor, const StorageLocation *given,
                                                 IStorageRecord **record)
{
    if (record != nullptr) {
        *record = nullptr;
    }
    NTSTATUS status = ValidateRecordDescriptorForWrite(descriptor, m_Definition->Record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Record::ValidateRecordDescriptorForWrite failed:%!STATUS!", status);
        return status;
    }
    if (!AcquireUse()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Record::Insert failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    const StorageKey key{descriptor->Values[0].Data, descriptor->Values[0].Length};
    const StorageLocation location = LocationOf(&key, given);

    STM_HANDLE handle = nullptr;
    status = WriteRecordToStore(location, key, &handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteRecordToStore failed:%!STATUS! collection:%!GUID!", status, &m_CollectionId);
        ReleaseUse();
        return status;
    }
    if (record == nullptr) {
        // Nobody takes the record: its values are written through the
        // handle, with the failure path a record object's release would take.
        status = WriteNewRecord(handle, descriptor);
        m_Callbacks->CloseRecord(handle);
        ReleaseUse();
        return status;
    }

    StorageManagerRecord *created = nullptr;
    status = CreateRecordObject(this, handle, location, &created);
    if (!NT_SUCCESS(status)) {
        const NTSTATUS deleted = m_Callbacks->DeleteRecord(handle);
        if (!NT_SUCCESS(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", deleted);
            status = STATUS_RECORD_DATA_CORRUPT;
        }
        m_Callbacks->CloseRecord(handle);
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeRecord failed:%!STATUS!", status);
        ReleaseUse();
        return status;
    }
    // The record object holds the use from here on.

    status = WriteNewRecord(handle, descriptor);
    if (!NT_SUCCESS(status)) {
        static_cast<IStorageRecord *>(created)->Release();
        return status;
    }
    *record = created;
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::WriteNewRecord(STM_HANDLE handle, RecordDescriptor *descriptor)
{
    const NTSTATUS status = WriteValues(handle, true, descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteInternal(TRUE, descriptor:%p) failed:%!STATUS!", descriptor, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Record::Insert failed:%!STATUS!", status);
        const NTSTATUS deleted = m_Callbacks->DeleteRecord(handle);
        if (!NT_SUCCESS(deleted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", deleted);
        }
    }
    return status;
}

NTSTATUS StorageManagerCollection::OpenHandle(const StorageKey *key, const StorageLocation &location,
                                              STM_HANDLE *handle)
{
    WCHAR stackBuffer[kRecordNameStackBytes / sizeof(WCHAR)];
    UNICODE_STRING name;
    NTSTATUS status = MakeRecordName(*key, stackBuffer, false, &name);
    *handle = nullptr;
    if (NT_SUCCESS(status)) {
        STM_HANDLE partition = nullptr;
        status = m_Callbacks->OpenPartition(m_Handle, location.PartitionIndex, &partition);
        if (NT_SUCCESS(status)) {
            status = m_Callbacks->OpenRecord(partition, &name, handle);
            m_Callbacks->ClosePartition(partition);
        }
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND) {
            status = STATUS_NOT_FOUND;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "OpenRecord failed:%!STATUS!", status);
        }
    }
    FreeRecordName(&name, stackBuffer);
    return status;
}

NTSTATUS StorageManagerCollection::OpenRecord(const StorageKey *key, IStorageRecord **record)
{
    StorageLocation location;
    GetLocation(key, &location);
    return OpenAt(key, location, record);
}

NTSTATUS StorageManagerCollection::OpenRecordAt(const StorageKey *key, const StorageLocation *location,
                                                IStorageRecord **record)
{
    return OpenAt(key, LocationOf(key, location), record);
}

NTSTATUS StorageManagerCollection::OpenAt(const StorageKey *key, const StorageLocation &location,
                                          IStorageRecord **record)
{
    *record = nullptr;
    if (!AcquireUse()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenRecord failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    STM_HANDLE handle = nullptr;
    NTSTATUS status = OpenHandle(key, location, &handle);
    if (!NT_SUCCESS(status)) {
        ReleaseUse();
        return status;
    }
    StorageManagerRecord *created = nullptr;
    status = CreateRecordObject(this, handle, location, &created);
    if (!NT_SUCCESS(status)) {
        m_Callbacks->CloseRecord(handle);
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeRecord failed:%!STATUS!", status);
        ReleaseUse();
        return status;
    }
    *record = created;
    return STATUS_SUCCESS;
}

// A change's record without a record object: the holder keeps the use and
// the handle that the object would have kept.
NTSTATUS StorageManagerCollection::OpenHeldAt(const StorageKey *key, const StorageLocation *location,
                                              HeldStorageRecord *record)
{
    record->Reset();
    if (!AcquireUse()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenRecord failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    STM_HANDLE handle = nullptr;
    const NTSTATUS status = OpenHandle(key, LocationOf(key, location), &handle);
    if (!NT_SUCCESS(status)) {
        ReleaseUse();
        return status;
    }
    record->Take(this, handle);
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerCollection::ReadHeld(PVOID handle, RecordDescriptor *descriptor)
{
    return ReadValues(this, m_Definition->Record, handle, descriptor);
}

NTSTATUS StorageManagerCollection::UpdateHeld(PVOID handle, RecordDescriptor *descriptor)
{
    return UpdateValues(handle, descriptor);
}

NTSTATUS StorageManagerCollection::DeleteHeld(PVOID handle) { return DeleteValues(handle); }

void StorageManagerCollection::CloseHeld(PVOID handle)
{
    m_Callbacks->CloseRecord(handle);
    ReleaseUse();
}

// Only the volatile store takes the hint, and only for a key whose name
// fits the frame.
void StorageManagerCollection::Prefetch(const StorageKey *key)
{
    if (m_Callbacks != GetVolatileStoreInterface() || m_Handle == nullptr || key->Length > kRecordNameStackBytes / 6) {
        return;
    }
    WCHAR stackBuffer[kRecordNameStackBytes / sizeof(WCHAR)];
    UNICODE_STRING name;
    if (!NT_SUCCESS(MakeRecordName(*key, stackBuffer, false, &name))) {
        FreeRecordName(&name, stackBuffer);
        return;
    }
    StorageLocation location;
    GetLocation(key, &location);
    STM_HANDLE partition = nullptr;
    if (NT_SUCCESS(m_Callbacks->OpenPartition(m_Handle, location.PartitionIndex, &partition))) {
        VolatileStorePrefetchRecord(partition, &name);
        m_Callbacks->ClosePartition(partition);
    }
    FreeRecordName(&name, stackBuffer);
}

// A point lookup reads one record and lets it go: no record object is made,
// the handle is closed and the use dropped as the object's release would.
NTSTATUS StorageManagerCollection::ReadRecord(const StorageKey *key, RecordDescriptor *descriptor, BOOLEAN *opened)
{
    *opened = FALSE;
    if (!AcquireUse()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenRecord failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    StorageLocation location;
    GetLocation(key, &location);
    STM_HANDLE handle = nullptr;
    NTSTATUS status = OpenHandle(key, location, &handle);
    if (NT_SUCCESS(status)) {
        *opened = TRUE;
        status = ReadValues(this, m_Definition->Record, handle, descriptor);
        m_Callbacks->CloseRecord(handle);
    }
    ReleaseUse();
    return status;
}

NTSTATUS StorageManagerCollection::CreateEnumeration(IStorageEnumeration **enumeration)
{
    *enumeration = nullptr;
    if (!AcquireUse()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeEnumeration failed:%!STATUS!", STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    auto *created = NewObject<StorageManagerEnumeration>(this);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::Enumeration failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeEnumeration failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        ReleaseUse();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *enumeration = created;
    return STATUS_SUCCESS;
}

// ---- Record -----------------------------------------------------------------

StorageManagerRecord::~StorageManagerRecord()
{
    m_Collection->m_Callbacks->CloseRecord(m_Handle);
    m_Collection->ReleaseUse();
    static_cast<IStorageCollection *>(m_Collection)->Release();
}

NTSTATUS StorageManagerRecord::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IStorageRecord:
        return GiveInterface(static_cast<IStorageRecord *>(this), object);
    default:
        *object = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Record::QueryInterface failed:%!STATUS!", STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS StorageManagerCollection::WriteValues(STM_HANDLE handle, bool withIndex, RecordDescriptor *descriptor) const
{
    const StmCallbacks *callbacks = m_Callbacks;
    for (ULONG i = withIndex ? 0 : 1; i < descriptor->Count; ++i) {
        ValueBuffer &entry = descriptor->Values[i];
        if (i != 0 && entry.Data == nullptr) {
            continue;
        }
        ValueName scratch;
        PCUNICODE_STRING name = nullptr;
        NTSTATUS status = GetValueName(i, &scratch, &name);
        if (NT_SUCCESS(status)) {
            const STM_HANDLE held = i < m_ValueNameCount ? m_ValueNames[i].Held : nullptr;
            status = held != nullptr ? VolatileStoreWriteHeldValue(handle, held, &entry)
                                     : callbacks->WriteValue(handle, name, &entry);
            entry.Status = status;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "WriteAttribute failed:%!STATUS!", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "WriteAttributeToObject(handle:%p, guid, descriptor:%p) failed:%!STATUS!",
                         handle, descriptor, status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WriteAttributeToRecord(index:%u) failed:%!STATUS!", i, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerRecord::Update(RecordDescriptor *descriptor)
{
    return m_Collection->UpdateValues(m_Handle, descriptor);
}

NTSTATUS StorageManagerCollection::UpdateValues(STM_HANDLE handle, RecordDescriptor *descriptor) const
{
    const RecordDefinition *definition = m_Definition->Record;
    NTSTATUS status = ValidateRecordDescriptorForWrite(descriptor, definition);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValidateRecordDescriptorForWrite(descriptor:%p, definition:%p) failed:%!STATUS!",
                 descriptor, definition, status);
        return status;
    }
    status = WriteValues(handle, false, descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteInternal(FALSE, descriptor:%p) failed:%!STATUS!", descriptor, status);
    }
    return status;
}

NTSTATUS StorageManagerRecord::Read(RecordDescriptor *descriptor)
{
    return ReadValues(m_Collection, m_Definition, m_Handle, descriptor);
}

NTSTATUS StorageManagerRecord::Delete() { return m_Collection->DeleteValues(m_Handle); }

NTSTATUS StorageManagerCollection::DeleteValues(STM_HANDLE handle) const
{
    const NTSTATUS status = m_Callbacks->DeleteRecord(handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeleteRecord failed:%!STATUS!", status);
    }
    return status;
}

// ---- Enumeration ------------------------------------------------------------

StorageManagerEnumeration::~StorageManagerEnumeration()
{
    if (m_Enumeration != nullptr) {
        Callbacks()->CloseEnumeration(m_Enumeration);
    }
    if (m_PartitionLocked) {
        m_Collection->Slot(m_Location.PartitionIndex)->Unlock();
    }
    if (m_Partition != nullptr) {
        Callbacks()->ClosePartition(m_Partition);
    }
    m_Collection->ReleaseUse();
    static_cast<IStorageCollection *>(m_Collection)->Release();
    CountObjectDestroyed();
}

NTSTATUS StorageManagerEnumeration::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IStorageEnumeration:
        return GiveInterface(static_cast<IStorageEnumeration *>(this), object);
    default:
        *object = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Enumeration::QueryInterface failed:%!STATUS!", STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS StorageManagerEnumeration::MakeRecord(STM_HANDLE handle, IStorageRecord **record)
{
    // Each record holds a use of its own besides the enumeration's.
    m_Collection->AddUse();
    StorageManagerRecord *created = nullptr;
    const NTSTATUS status = CreateRecordObject(m_Collection, handle, m_Location, &created);
    if (!NT_SUCCESS(status)) {
        Callbacks()->CloseRecord(handle);
        m_Collection->ReleaseUse();
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeRecord failed:%!STATUS!", status);
        return status;
    }
    *record = created;
    return STATUS_SUCCESS;
}

NTSTATUS StorageManagerEnumeration::First(IStorageRecord **record)
{
    *record = nullptr;
    if (m_Enumeration != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Partition != nullptr && m_Location.PartitionIndex != 0) {
        // A finished walk may stand in a later partition: leave it first.
        if (m_PartitionLocked) {
            m_Collection->Slot(m_Location.PartitionIndex)->Unlock();
            m_PartitionLocked = FALSE;
        }
        Callbacks()->ClosePartition(m_Partition);
        m_Partition = nullptr;
    }
    m_Location.PartitionIndex = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Partition == nullptr) {
        status = Callbacks()->OpenPartition(m_CollectionHandle, 0, &m_Partition);
        if (!NT_SUCCESS(status)) {
            m_Partition = nullptr;
            return status;
        }
    }
    if (!m_PartitionLocked) {
        m_Collection->Slot(0)->LockShared();
        m_PartitionLocked = TRUE;
    }
    status = Callbacks()->OpenEnumeration(m_Partition, 0, &m_Enumeration);
    if (!NT_SUCCESS(status)) {
        m_Enumeration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "OpenEnumeration failed:%!STATUS! collection:%!GUID!", status,
                 &m_Collection->m_CollectionId);
        return status;
    }
    return FindRecord(record);
}

NTSTATUS StorageManagerEnumeration::Next(IStorageRecord **record)
{
    *record = nullptr;
    if (m_Enumeration == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Checking enumeration context failed:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    STM_HANDLE handle = nullptr;
    NTSTATUS status = Callbacks()->EnumerateNext(m_Enumeration, &handle);
    if (NT_SUCCESS(status)) {
        return MakeRecord(handle, record);
    }
    if (status != STATUS_NOT_FOUND) {
        return status;
    }
    status = Advance();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return FindRecord(record);
}

NTSTATUS StorageManagerEnumeration::FindRecord(IStorageRecord **record)
{
    // The registry leaves EnumerateFirst empty: its EnumerateNext on a fresh
    // context gives the first child.
    const auto enumerateFirst =
        Callbacks()->EnumerateFirst != nullptr ? Callbacks()->EnumerateFirst : Callbacks()->EnumerateNext;
    for (;;) {
        STM_HANDLE handle = nullptr;
        NTSTATUS status = enumerateFirst(m_Enumeration, &handle);
        if (NT_SUCCESS(status)) {
            return MakeRecord(handle, record);
        }
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find record:%!STATUS! collection:%!GUID!", status,
                     &m_Collection->m_CollectionId);
            return status;
        }
        status = Advance();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

NTSTATUS StorageManagerEnumeration::Advance()
{
    Callbacks()->CloseEnumeration(m_Enumeration);
    m_Enumeration = nullptr;
    if (m_PartitionLocked) {
        m_Collection->Slot(m_Location.PartitionIndex)->Unlock();
        m_PartitionLocked = FALSE;
    }
    STM_HANDLE previous = m_Partition;
    m_Partition = nullptr;
    NTSTATUS status = STATUS_NOT_FOUND;
    const ULONG nextIndex = m_Location.PartitionIndex + 1;
    if (nextIndex < m_Collection->m_PartitionCount) {
        STM_HANDLE next = nullptr;
        status = Callbacks()->OpenPartition(m_CollectionHandle, nextIndex, &next);
        if (NT_SUCCESS(status)) {
            if (next == previous) {
                // One partition for every index (the registry): the walk is over.
                Callbacks()->ClosePartition(next);
                status = STATUS_NOT_FOUND;
            } else {
                m_Partition = next;
                m_Location.PartitionIndex = nextIndex;
                m_Collection->Slot(nextIndex)->LockShared();
                m_PartitionLocked = TRUE;
                status = Callbacks()->OpenEnumeration(next, 0, &m_Enumeration);
                if (!NT_SUCCESS(status)) {
                    m_Enumeration = nullptr;
                    QV_TRACE(TRACE_LEVEL_ERROR, "OpenEnumeration failed:%!STATUS! collection:%!GUID!", status,
                             &m_Collection->m_CollectionId);
                }
            }
        }
    }
    if (previous != nullptr) {
        Callbacks()->ClosePartition(previous);
    }
    return status;
}

// ---- Module functions -------------------------------------------------------

NTSTATUS StorageManager(const StorageDefinition *definition, IStorage **storage)
{
    *storage = nullptr;
    pthread_mutex_lock(&g_StateMutex);
    auto *created = NewObject<StorageManagerStorage>(definition);
    if (created == nullptr) {
        pthread_mutex_unlock(&g_StateMutex);
        QV_TRACE(TRACE_LEVEL_ERROR, "StorageManager::Storage ctor failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = InitializeStateLocked();
    pthread_mutex_unlock(&g_StateMutex);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeStorageManager failed:%!STATUS!", status);
        static_cast<IStorage *>(created)->Release();
        return status;
    }
    *storage = created;
    return STATUS_SUCCESS;
}

void StorageManagerShutdown()
{
    pthread_mutex_lock(&g_StateMutex);
    DestroyStateLocked();
    pthread_mutex_unlock(&g_StateMutex);
}

bool StorageManagerTryLock()
{
    ULONG expected = 0;
    return g_Latch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void StorageManagerMarkDone()
{
    ULONG expected = 1;
    g_Latch.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
}
