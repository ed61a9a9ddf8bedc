#pragma once
// The storage manager: the object layer over the two storage back ends (the
// persistent registry store and the in-memory volatile store) through which
// the situational model keeps its tables. A storage is built from a storage
// definition; it opens stores, stores open collections, collections hold
// records, which are read and written through record descriptors checked
// against the collection's record definition. Every collection is split
// into partitions by a CRC-32 of the record key, each guarded by one lock of
// the process's partition locker.
//
// Locking is the caller's: Insert, OpenRecord, Read, Update and Delete take
// no partition lock; a caller that needs exclusion holds the record's
// partition lock (LockShared / LockExclusive / LockSharedAt / Unlock) around
// them. Only an enumeration takes partition locks by itself, shared, for the
// partition it stands in.

#include "core/object.h"
#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"
#include "sensor/stores/partition_locker.h"
#include "sensor/stores/registry_store.h"

// The class id in the component class table, whose factory always fails: a
// storage manager is made only by StorageManager with a definition.
inline constexpr ULONG CLID_StorageManager = 0x800003EA;

inline constexpr ULONG IID_IStorage = 3001;
inline constexpr ULONG IID_IStore = 3002;
inline constexpr ULONG IID_IStorageCollection = 3003;
inline constexpr ULONG IID_IStorageRecord = 3004;
inline constexpr ULONG IID_IStorageEnumeration = 3005;

// A storage holds at most this many stores.
inline constexpr ULONG SM_MAX_STORES = 5;

// The value that a record whose index value is missing is read from instead.
inline constexpr GUID SM_INDEX_FALLBACK_ATTRIBUTE_ID = {
    0xed43bb50, 0xa123, 0x48a7, {0xb6, 0x9e, 0xc7, 0x75, 0x7c, 0xc5, 0x94, 0xb6}};

// The storage definition is built and owned by the caller and must outlive
// every object of the storage made from it.
struct CollectionDefinition {
    const GUID *Id;
    const GUID *SecondaryId; // the situational model's
    BOOLEAN Volatile;
    BOOLEAN ModelFlag; // the situational model's
    const RecordDefinition *Record;
    ULONG Reserved;
};

struct StoreDefinition {
    const GUID *Id;
    ULONG Reserved;
    ULONG CollectionCount;
    const CollectionDefinition *Collections; // CollectionCount entries
};

struct StorageDefinition {
    ULONG StoreCount; // at most SM_MAX_STORES are used
    const StoreDefinition *const *Stores;
};

// A record key: the index attribute's value, laid out as the first two
// fields of a ValueBuffer.
struct StorageKey {
    const void *Data;
    ULONG Length;
};

// Where a record's partition lock is: the collection and the partition.
struct StorageLocation {
    const GUID *Collection;
    ULONG PartitionIndex;
};

class IStore;
class IStorageCollection;
class IStorageRecord;
class IStorageEnumeration;
class HeldStorageRecord;

// Every object received from these interfaces carries one reference for
// the caller, who releases it.
class IStorage : public virtual IObject {
public:
    // STATUS_INVALID_PARAMETER for a GUID the definition does not name.
    virtual NTSTATUS OpenStore(const GUID *storeId, IStore **store) = 0;
    virtual ~IStorage() = default;
};

class IStore : public virtual IObject {
public:
    virtual NTSTATUS Flush() = 0;
    // Collections are shared: one object per collection GUID and store.
    virtual NTSTATUS OpenCollection(const GUID *collectionId, IStorageCollection **collection) = 0;
    // Deletes the store in the back end; the object must then only be released.
    virtual NTSTATUS Delete() = 0;
    virtual ~IStore() = default;
};

class IStorageCollection : public virtual IObject {
public:
    // Writes a new record from a write descriptor (the index entry first);
    // STATUS_RECORD_DATA_CORRUPT when the key exists. record may be null.
    virtual NTSTATUS Insert(RecordDescriptor *descriptor, IStorageRecord **record) = 0;
    virtual NTSTATUS CreateEnumeration(IStorageEnumeration **enumeration) = 0;
    // Deletes the collection in the back end. While records or enumerations
    // of the collection are still held, the deletion is committed (the
    // collection refuses new work with STATUS_DELETE_PENDING) and carried
    // out when the last of them is released.
    virtual NTSTATUS Delete() = 0;
    virtual const CollectionDefinition *GetDefinition() = 0;
    virtual NTSTATUS LockShared(const StorageKey *key, StorageLocation *location) = 0;
    virtual NTSTATUS LockExclusive(const StorageKey *key, StorageLocation *location) = 0;
    virtual NTSTATUS LockSharedAt(const StorageLocation *location) = 0;
    virtual NTSTATUS Unlock(const StorageLocation *location) = 0;
    virtual NTSTATUS GetLocation(const StorageKey *key, StorageLocation *location) = 0;
    // STATUS_NOT_FOUND when there is no such record.
    virtual NTSTATUS OpenRecord(const StorageKey *key, IStorageRecord **record) = 0;
    // OpenRecord, then the record's Read, then its release, with no record
    // object in between: the statuses are theirs. *opened says whether the
    // record was found, so that the status is known to be the read's.
    virtual NTSTATUS ReadRecord(const StorageKey *key, RecordDescriptor *descriptor, BOOLEAN *opened) = 0;
    // A hint, taking no lock: starts fetching what finding the key's record
    // reads first, for a lookup of it that follows soon. Changes nothing.
    virtual void Prefetch(const StorageKey *key) = 0;
    // OpenRecord and Insert at the key's location as LockShared,
    // LockExclusive or GetLocation gave it, so that a change finds the key's
    // partition once for its lock and the operations under it. A location
    // of another collection or out of range is found again from the key.
    virtual NTSTATUS OpenRecordAt(const StorageKey *key, const StorageLocation *location, IStorageRecord **record) = 0;
    virtual NTSTATUS InsertAt(const StorageLocation *location, RecordDescriptor *descriptor,
                              IStorageRecord **record) = 0;
    // OpenRecordAt for a change that reads, updates or deletes the record and
    // lets it go before it gives up the key's lock: the record is held in the
    // caller's frame, not as an object, with the statuses and messages of
    // the record object's operations. The holder must not outlive the
    // caller's reference of the collection.
    virtual NTSTATUS OpenHeldAt(const StorageKey *key, const StorageLocation *location, HeldStorageRecord *record) = 0;
    // The operations of a held record; see HeldStorageRecord.
    virtual NTSTATUS ReadHeld(PVOID handle, RecordDescriptor *descriptor) = 0;
    virtual NTSTATUS UpdateHeld(PVOID handle, RecordDescriptor *descriptor) = 0;
    virtual NTSTATUS DeleteHeld(PVOID handle) = 0;
    virtual void CloseHeld(PVOID handle) = 0;
    virtual ~IStorageCollection() = default;
};

class IStorageRecord : public virtual IObject {
public:
    // Fills the entries that have a buffer; each entry's returned length and
    // status say what happened to it.
    virtual NTSTATUS Read(RecordDescriptor *descriptor) = 0;
    // Writes the entries that have data, never the index attribute.
    virtual NTSTATUS Update(RecordDescriptor *descriptor) = 0;
    virtual NTSTATUS Delete() = 0;
    virtual ULONG GetPartitionIndex() = 0;
    virtual ~IStorageRecord() = default;
};

// A record opened by OpenHeldAt: Read, Update and Delete as an
// IStorageRecord's, and the record let go (its back-end handle and the
// collection's use) when the holder is reset or goes out of scope.
class HeldStorageRecord {
public:
    HeldStorageRecord() = default;
    ~HeldStorageRecord() { Reset(); }
    HeldStorageRecord(const HeldStorageRecord &) = delete;
    HeldStorageRecord &operator=(const HeldStorageRecord &) = delete;

    bool Holds() const { return m_Handle != nullptr; }
    NTSTATUS Read(RecordDescriptor *descriptor) { return m_Collection->ReadHeld(m_Handle, descriptor); }
    NTSTATUS Update(RecordDescriptor *descriptor) { return m_Collection->UpdateHeld(m_Handle, descriptor); }
    NTSTATUS Delete() { return m_Collection->DeleteHeld(m_Handle); }
    void Reset()
    {
        if (m_Handle != nullptr) {
            m_Collection->CloseHeld(m_Handle);
            m_Handle = nullptr;
            m_Collection = nullptr;
        }
    }
    // For the collection that opened the record: takes it over.
    void Take(IStorageCollection *collection, PVOID handle)
    {
        Reset();
        m_Collection = collection;
        m_Handle = handle;
    }

private:
    IStorageCollection *m_Collection = nullptr;
    PVOID m_Handle = nullptr;
};

class IStorageEnumeration : public virtual IObject {
public:
    // STATUS_NOT_FOUND when the collection is empty.
    virtual NTSTATUS First(IStorageRecord **record) = 0;
    // STATUS_NOT_FOUND after the last record.
    virtual NTSTATUS Next(IStorageRecord **record) = 0;
    virtual ~IStorageEnumeration() = default;
};

// Creates a storage over the definition and, on first use, the process-wide
// state (collections table, stores lock, volatile store, partition locker).
// The state lives until the last object of any storage is gone, or
// StorageManagerShutdown.
NTSTATUS StorageManager(const StorageDefinition *definition, IStorage **storage);
// Destroys the process-wide state; no object of the storage manager may be
// in use.
void StorageManagerShutdown();

// The once-per-process latch of the situational model's table population:
// true for the one caller that moves it from 0 to 1; MarkDone moves 1 to 2.
bool StorageManagerTryLock();
void StorageManagerMarkDone();
