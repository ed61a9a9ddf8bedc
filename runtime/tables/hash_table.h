#pragma once
// Intrusive chained hash table for concurrent use (a lock per bucket, a
// table-wide lock taken exclusively only to grow) and a set of counted UTF-16
// strings built on it.

#include <pthread.h>

#include <atomic>

#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"

// The two links every entry starts with; a bucket's head is empty when it
// points to itself.
using HASH_ENTRY_LINKS = LIST_ENTRY;

// Hashing of entries and keys for one table.
class IHashTableTraits {
public:
    virtual ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) = 0;
    virtual ULONG64 HashKey(const void *key) = 0;

protected:
    ~IHashTableTraits() = default;
};

// Results of IHashTableLocator::Compare.
enum : ULONG {
    HASH_LOCATE_CONTINUE = 0, // the key sorts after the entry: go on, insert after it
    HASH_LOCATE_BEFORE = 1,   // the key sorts before the entry: stop, insert before it
    HASH_LOCATE_EQUAL = 2,
};

// Orders one bucket for a search and the insertion that follows it in the same
// bucket (under the same exclusive bucket lock).
class IHashTableLocator {
public:
    virtual ULONG Compare(HASH_ENTRY_LINKS *entry, const void *key) = 0;
    // Links the new entry next to the entry at which the search stopped.
    virtual void Insert(HASH_ENTRY_LINKS *entry) = 0;

protected:
    ~IHashTableLocator() = default;
};

// A locator that remembers where the search stopped; derived classes order.
class HashTableLocator : public IHashTableLocator {
public:
    ULONG Compare(HASH_ENTRY_LINKS *entry, const void *key) final;
    void Insert(HASH_ENTRY_LINKS *entry) final;

protected:
    ~HashTableLocator() = default;
    virtual ULONG CompareEntry(HASH_ENTRY_LINKS *entry, const void *key) = 0;

    HASH_ENTRY_LINKS *m_Position = nullptr;
    bool m_InsertBefore = false;
};

// The bucket's lock stays a raw POSIX lock: it shares its storage with the
// spin lock and the bucket is 88 bytes, both fixed.
struct HASH_BUCKET {
    HASH_ENTRY_LINKS Head;
    union {
        pthread_spinlock_t SpinLock;
        pthread_rwlock_t RwLock;
    };
    std::atomic<pthread_t> Owner;
    std::atomic<ULONG> Count;
};
static_assert(sizeof(HASH_BUCKET) == 88);

// Buckets above this count never ask to grow.
inline constexpr ULONG HASH_TABLE_MAX_GROWING_BUCKETS = 8192;

// Caller protocol: AcquireShared; GetBucketIndex; lock the bucket (shared to
// search, exclusive to change); find, insert or remove; UnlockBucket;
// ReleaseShared. ReleaseShared may grow the table, so the caller must not hold
// another shared hold of the same table at that moment.
class HashTable {
public:
    HashTable() noexcept;
    virtual NTSTATUS Initialize(IHashTableTraits *traits, ULONG bucketCount, BOOLEAN cacheAligned, BOOLEAN spinLock);
    // Entries are left alone.
    virtual ~HashTable();
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;

    virtual void AcquireShared();
    // Grows the table here when an insertion asked for it and it is overloaded.
    virtual void ReleaseShared();
    virtual ULONG GetBucketCount();
    // Average entries per bucket above which the table grows; 0 never.
    virtual void SetGrowThreshold(LONG threshold);
    virtual ULONG GetBucketEntryCount(ULONG bucketIndex);
    // Only with the table lock held exclusively. On failure nothing changes.
    virtual NTSTATUS Resize(ULONG newBucketCount);
    virtual NTSTATUS GetBucketIndex(const void *key, ULONG *bucketIndex);
    virtual ULONG64 HashKey(const void *key);
    virtual NTSTATUS HashToBucket(ULONG64 hash, ULONG *bucketIndex);
    virtual void LockBucketShared(ULONG bucketIndex);
    virtual void LockBucketExclusive(ULONG bucketIndex);
    virtual void UnlockBucket(ULONG bucketIndex);
    // STATUS_NOT_FOUND at the end of the bucket or where the locator stopped.
    virtual NTSTATUS FindInBucket(ULONG bucketIndex, const void *key, IHashTableLocator *locator,
                                  HASH_ENTRY_LINKS **entry);
    // Inserts where the preceding FindInBucket with the same locator stopped.
    virtual NTSTATUS InsertInBucket(ULONG bucketIndex, IHashTableLocator *locator, HASH_ENTRY_LINKS *entry);
    virtual void RemoveFromBucket(ULONG bucketIndex, HASH_ENTRY_LINKS *entry);
    virtual HASH_ENTRY_LINKS *GetBucketHead(ULONG bucketIndex);

    bool IsGrowPending() const { return m_GrowPending.load(std::memory_order_relaxed) != 0; }

protected:
    HASH_BUCKET *Bucket(HASH_BUCKET *array, ULONG index) const
    {
        return reinterpret_cast<HASH_BUCKET *>(reinterpret_cast<char *>(array) + static_cast<size_t>(index) * m_Stride);
    }
    HASH_BUCKET *AllocateBuckets(ULONG count);
    void DestroyBuckets(HASH_BUCKET *array, ULONG count);

public:
    IHashTableTraits *m_Traits;
    ULONG m_BucketCount;
    HASH_BUCKET *m_Buckets;
    BOOLEAN m_CacheAligned;
    BOOLEAN m_SpinLock;
    ULONG m_Stride;
    // Raw lock and owner rather than RwLock: the object is 112 bytes, which
    // leaves no room for RwLock's state word.
    pthread_rwlock_t m_Lock;
    std::atomic<pthread_t> m_Owner;
    LONG m_GrowThreshold;
    std::atomic<BOOLEAN> m_GrowPending;
};
static_assert(sizeof(HashTable) == 112);

// Pool tags of the string set.
enum : ULONG {
    QV_TAG_UNICODE_HASH_TABLE = 1180,
    QV_TAG_UNICODE_HASH_ENTRY = 1181,
};

// A member: the caller's string is referenced, not copied, and must outlive
// its membership.
struct UNICODE_ENTRY {
    HASH_ENTRY_LINKS Links;
    PCUNICODE_STRING String;
};
static_assert(sizeof(UNICODE_ENTRY) == 24);

// A set of counted strings compared without regard to ASCII letter case.
class UnicodeHashSet {
public:
    class Traits : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override; // key: PCUNICODE_STRING
    };

    // Fills the caller's set record, which must then stay in place (the
    // table points at its traits).
    static NTSTATUS Create(UnicodeHashSet *set, ULONG bucketCount, BOOLEAN cacheAligned, BOOLEAN spinLock);
    // 0 when added, STATUS_ALREADY_COMPLETE when an equal string is a member.
    static NTSTATUS Insert(UnicodeHashSet *set, PCUNICODE_STRING string);
    static BOOLEAN Contains(UnicodeHashSet *set, PCUNICODE_STRING string);
    // Frees every member entry and the table; the strings stay the caller's.
    static void Destroy(UnicodeHashSet *set);

    HashTable *m_Table = nullptr;
    Traits m_Traits;
};

// Hash of a string folded to ASCII upper case, so that strings equal without
// regard to case share a bucket: the first 64 bits of MurmurHash3_x64_128 with
// seed 0x12345678 over the folded Length bytes.
ULONG64 UnicodeHashSetHash(PCUNICODE_STRING string);
