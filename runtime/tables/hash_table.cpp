#include "runtime/tables/hash_table.h"

#include <new>

#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kBucketSize = sizeof(HASH_BUCKET);
constexpr ULONG kCacheLine = 64;

} // namespace

// ---- Locator ----------------------------------------------------------------

ULONG HashTableLocator::Compare(HASH_ENTRY_LINKS *entry, const void *key)
{
    ULONG result = CompareEntry(entry, key);
    if (result != HASH_LOCATE_EQUAL) {
        m_Position = entry;
        m_InsertBefore = (result == HASH_LOCATE_BEFORE);
    }
    return result;
}

void HashTableLocator::Insert(HASH_ENTRY_LINKS *entry)
{
    if (m_InsertBefore) {
        InsertBeforeList(m_Position, entry);
    } else {
        InsertAfterList(m_Position, entry);
    }
}

// ---- HashTable --------------------------------------------------------------

HashTable::HashTable() noexcept
    : m_Traits(nullptr), m_BucketCount(0), m_Buckets(nullptr), m_CacheAligned(FALSE), m_SpinLock(FALSE), m_Stride(0),
      m_Lock(), m_Owner(0), m_GrowThreshold(0), m_GrowPending(FALSE)
{
}

HASH_BUCKET *HashTable::AllocateBuckets(ULONG count)
{
    auto *array = static_cast<HASH_BUCKET *>(QvAllocateCacheAlignedBuffer(
        m_SpinLock ? NonPagedPool : PagedPool, static_cast<size_t>(count) * m_Stride));
    if (array == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < count; ++i) {
        HASH_BUCKET *bucket = new (Bucket(array, i)) HASH_BUCKET;
        InitializeListHead(&bucket->Head);
        bucket->Owner.store(0, std::memory_order_relaxed);
        bucket->Count.store(0, std::memory_order_relaxed);
        if (m_SpinLock) {
            pthread_spin_init(&bucket->SpinLock, PTHREAD_PROCESS_PRIVATE);
        } else {
            pthread_rwlock_init(&bucket->RwLock, nullptr);
        }
    }
    return array;
}

void HashTable::DestroyBuckets(HASH_BUCKET *array, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        HASH_BUCKET *bucket = Bucket(array, i);
        InitializeListHead(&bucket->Head);
        if (m_SpinLock) {
            pthread_spin_destroy(&bucket->SpinLock);
        } else {
            pthread_rwlock_destroy(&bucket->RwLock);
        }
    }
    QvFreeCacheAlignedBuffer(array);
}

NTSTATUS HashTable::Initialize(IHashTableTraits *traits, ULONG bucketCount, BOOLEAN cacheAligned, BOOLEAN spinLock)
{
    // A table without buckets has nowhere to hash to.
    if (bucketCount == 0 || traits == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_CacheAligned = cacheAligned ? TRUE : FALSE;
    m_SpinLock = spinLock ? TRUE : FALSE;
    m_Stride = m_CacheAligned ? (kBucketSize + kCacheLine - 1) / kCacheLine * kCacheLine : kBucketSize;
    HASH_BUCKET *array = AllocateBuckets(bucketCount);
    if (array == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pthread_rwlock_init(&m_Lock, nullptr);
    m_Traits = traits;
    m_BucketCount = bucketCount;
    m_Buckets = array;
    return STATUS_SUCCESS;
}

HashTable::~HashTable()
{
    if (m_Buckets == nullptr) {
        return;
    }
    pthread_rwlock_destroy(&m_Lock);
    DestroyBuckets(m_Buckets, m_BucketCount);
    m_Buckets = nullptr;
    m_BucketCount = 0;
}

void HashTable::AcquireShared() { pthread_rwlock_rdlock(&m_Lock); }

void HashTable::ReleaseShared()
{
    bool checked = m_GrowPending.load(std::memory_order_acquire) != 0;
    bool overloaded = false;
    if (checked) {
        LONG64 total = 0;
        for (ULONG i = 0; i < m_BucketCount; ++i) {
            total += Bucket(m_Buckets, i)->Count.load(std::memory_order_relaxed);
        }
        overloaded = 4 * total >= static_cast<LONG64>(m_BucketCount) * m_GrowThreshold;
    }
    if (m_Owner.load(std::memory_order_relaxed) != 0) {
        m_Owner.store(0, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&m_Lock);

    if (overloaded) {
        pthread_rwlock_wrlock(&m_Lock);
        m_Owner.store(pthread_self(), std::memory_order_relaxed);
        // Another thread may have grown the table while the lock was free.
        if (m_GrowPending.exchange(FALSE) != 0) {
            Resize(m_BucketCount * 2);
        }
        m_Owner.store(0, std::memory_order_relaxed);
        pthread_rwlock_unlock(&m_Lock);
    } else if (checked) {
        m_GrowPending.store(FALSE, std::memory_order_release);
    }
}

ULONG HashTable::GetBucketCount() { return m_BucketCount; }

void HashTable::SetGrowThreshold(LONG threshold) { m_GrowThreshold = threshold; }

ULONG HashTable::GetBucketEntryCount(ULONG bucketIndex)
{
    return Bucket(m_Buckets, bucketIndex)->Count.load(std::memory_order_relaxed);
}

NTSTATUS HashTable::Resize(ULONG newBucketCount)
{
    if (newBucketCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    HASH_BUCKET *array = AllocateBuckets(newBucketCount);
    if (array == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < m_BucketCount; ++i) {
        HASH_BUCKET *old = Bucket(m_Buckets, i);
        while (!IsListEmpty(&old->Head)) {
            HASH_ENTRY_LINKS *entry = old->Head.Flink;
            RemoveEntryList(entry);
            HASH_BUCKET *target = Bucket(array, static_cast<ULONG>(m_Traits->HashEntry(entry) % newBucketCount));
            InsertBeforeList(&target->Head, entry); // at the tail
            target->Count.fetch_add(1, std::memory_order_relaxed);
        }
        old->Count.store(0, std::memory_order_relaxed);
    }
    DestroyBuckets(m_Buckets, m_BucketCount);
    m_Buckets = array;
    m_BucketCount = newBucketCount;
    return STATUS_SUCCESS;
}

ULONG64 HashTable::HashKey(const void *key) { return m_Traits->HashKey(key); }

NTSTATUS HashTable::HashToBucket(ULONG64 hash, ULONG *bucketIndex)
{
    *bucketIndex = static_cast<ULONG>(hash % m_BucketCount);
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS HashTable::GetBucketIndex(const void *key, ULONG *bucketIndex)
{
    return HashToBucket(HashKey(key), bucketIndex);
}

void HashTable::LockBucketShared(ULONG bucketIndex)
{
    HASH_BUCKET *bucket = Bucket(m_Buckets, bucketIndex);
    if (m_SpinLock) {
        pthread_spin_lock(&bucket->SpinLock);
    } else {
        pthread_rwlock_rdlock(&bucket->RwLock);
    }
}

QV_HOT_PATH void HashTable::LockBucketExclusive(ULONG bucketIndex)
{
    HASH_BUCKET *bucket = Bucket(m_Buckets, bucketIndex);
    if (m_SpinLock) {
        pthread_spin_lock(&bucket->SpinLock);
    } else {
        pthread_rwlock_wrlock(&bucket->RwLock);
    }
    bucket->Owner.store(pthread_self(), std::memory_order_relaxed);
}

QV_HOT_PATH void HashTable::UnlockBucket(ULONG bucketIndex)
{
    HASH_BUCKET *bucket = Bucket(m_Buckets, bucketIndex);
    if (bucket->Owner.load(std::memory_order_relaxed) != 0) {
        bucket->Owner.store(0, std::memory_order_relaxed);
    }
    if (m_SpinLock) {
        pthread_spin_unlock(&bucket->SpinLock);
    } else {
        pthread_rwlock_unlock(&bucket->RwLock);
    }
}

QV_HOT_PATH NTSTATUS HashTable::FindInBucket(ULONG bucketIndex, const void *key, IHashTableLocator *locator,
                                             HASH_ENTRY_LINKS **entry)
{
    HASH_ENTRY_LINKS *head = &Bucket(m_Buckets, bucketIndex)->Head;
    *entry = nullptr;
    for (HASH_ENTRY_LINKS *e = head->Flink; e != head; e = e->Flink) {
        ULONG result = locator->Compare(e, key);
        if (result == HASH_LOCATE_EQUAL) {
            *entry = e;
            return STATUS_SUCCESS;
        }
        if (result == HASH_LOCATE_BEFORE) {
            break;
        }
    }
    return STATUS_NOT_FOUND;
}

QV_HOT_PATH NTSTATUS HashTable::InsertInBucket(ULONG bucketIndex, IHashTableLocator *locator, HASH_ENTRY_LINKS *entry)
{
    HASH_BUCKET *bucket = Bucket(m_Buckets, bucketIndex);
    if (IsListEmpty(&bucket->Head)) {
        InsertAfterList(&bucket->Head, entry);
    } else {
        locator->Insert(entry);
    }
    ULONG count = bucket->Count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (m_GrowThreshold != 0 && static_cast<LONG64>(count) > m_GrowThreshold &&
        m_BucketCount <= HASH_TABLE_MAX_GROWING_BUCKETS) {
        m_GrowPending.store(TRUE, std::memory_order_release);
    }
    return STATUS_SUCCESS;
}

QV_HOT_PATH void HashTable::RemoveFromBucket(ULONG bucketIndex, HASH_ENTRY_LINKS *entry)
{
    RemoveEntryList(entry);
    Bucket(m_Buckets, bucketIndex)->Count.fetch_sub(1, std::memory_order_relaxed);
}

HASH_ENTRY_LINKS *HashTable::GetBucketHead(ULONG bucketIndex) { return &Bucket(m_Buckets, bucketIndex)->Head; }

// ---- UnicodeHashSet ---------------------------------------------------------

namespace {

// Case-insensitive order of member strings.
class UnicodeLocator final : public HashTableLocator {
protected:
    ULONG CompareEntry(HASH_ENTRY_LINKS *entry, const void *key) override
    {
        LONG result = RtlCompareUnicodeString(static_cast<PCUNICODE_STRING>(key),
                                              reinterpret_cast<UNICODE_ENTRY *>(entry)->String, TRUE);
        if (result == 0) {
            return HASH_LOCATE_EQUAL;
        }
        return result > 0 ? HASH_LOCATE_CONTINUE : HASH_LOCATE_BEFORE;
    }
};

constexpr ULONG kUnicodeHashSeed = 0x12345678;

} // namespace

ULONG64 UnicodeHashSetHash(PCUNICODE_STRING string)
{
    // Folded a chunk at a time on the stack; a longer string chains the
    // chunks through the seed, so hashing never allocates or fails.
    constexpr size_t kChunk = 256;
    WCHAR folded[kChunk];
    size_t characters = string->Length / sizeof(WCHAR);
    size_t done = 0;
    ULONG seed = kUnicodeHashSeed;
    ULONG64 hash[2];
    do {
        size_t n = characters - done < kChunk ? characters - done : kChunk;
        for (size_t i = 0; i < n; ++i) {
            folded[i] = RtlUpcaseUnicodeChar(string->Buffer[done + i]);
        }
        MurmurHash3_x64_128(folded, static_cast<int>(n * sizeof(WCHAR)), seed, hash);
        done += n;
        seed = static_cast<ULONG>(hash[0] ^ (hash[0] >> 32));
    } while (done < characters);
    return hash[0];
}

ULONG64 UnicodeHashSet::Traits::HashEntry(const HASH_ENTRY_LINKS *entry)
{
    return UnicodeHashSetHash(reinterpret_cast<const UNICODE_ENTRY *>(entry)->String);
}

ULONG64 UnicodeHashSet::Traits::HashKey(const void *key)
{
    return UnicodeHashSetHash(static_cast<PCUNICODE_STRING>(key));
}

NTSTATUS UnicodeHashSet::Create(UnicodeHashSet *set, ULONG bucketCount, BOOLEAN cacheAligned, BOOLEAN spinLock)
{
    void *memory = ExAllocatePoolWithTag(PagedPool, sizeof(HashTable), QV_TAG_UNICODE_HASH_TABLE);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UnicodeHashSet hash table allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *table = new (memory) HashTable();
    NTSTATUS status = table->Initialize(&set->m_Traits, bucketCount, cacheAligned, spinLock);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UnicodeHashSet hash table initialization failed; %!STATUS!", status);
        table->~HashTable();
        ExFreePoolWithTag(memory, QV_TAG_UNICODE_HASH_TABLE);
        return status;
    }
    set->m_Table = table;
    return STATUS_SUCCESS;
}

NTSTATUS UnicodeHashSet::Insert(UnicodeHashSet *set, PCUNICODE_STRING string)
{
    HashTable *table = set->m_Table;
    table->AcquireShared();
    ULONG index = 0;
    table->GetBucketIndex(string, &index);
    table->LockBucketExclusive(index);

    UnicodeLocator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    NTSTATUS status = table->FindInBucket(index, string, &locator, &found);
    if (NT_SUCCESS(status)) {
        status = STATUS_ALREADY_COMPLETE;
    } else if (status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash table FindElement failed; %!STATUS!", status);
    } else {
        auto *entry = static_cast<UNICODE_ENTRY *>(
            ExAllocatePoolWithTag(PagedPool, sizeof(UNICODE_ENTRY), QV_TAG_UNICODE_HASH_ENTRY));
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate UNICODE_ENTRY");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            entry->String = string;
            status = table->InsertInBucket(index, &locator, &entry->Links);
        }
    }

    table->UnlockBucket(index);
    table->ReleaseShared();
    return status;
}

BOOLEAN UnicodeHashSet::Contains(UnicodeHashSet *set, PCUNICODE_STRING string)
{
    HashTable *table = set->m_Table;
    table->AcquireShared();
    ULONG index = 0;
    table->GetBucketIndex(string, &index);
    table->LockBucketShared(index);
    UnicodeLocator locator;
    HASH_ENTRY_LINKS *found = nullptr;
    NTSTATUS status = table->FindInBucket(index, string, &locator, &found);
    table->UnlockBucket(index);
    table->ReleaseShared();
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

void UnicodeHashSet::Destroy(UnicodeHashSet *set)
{
    HashTable *table = set->m_Table;
    if (table == nullptr) {
        return;
    }
    table->AcquireShared();
    for (ULONG i = 0; i < table->GetBucketCount(); ++i) {
        table->LockBucketExclusive(i);
        HASH_ENTRY_LINKS *head = table->GetBucketHead(i);
        while (!IsListEmpty(head)) {
            HASH_ENTRY_LINKS *entry = head->Flink;
            table->RemoveFromBucket(i, entry);
            ExFreePoolWithTag(entry, QV_TAG_UNICODE_HASH_ENTRY);
        }
        table->UnlockBucket(i);
    }
    table->ReleaseShared();
    table->~HashTable();
    ExFreePoolWithTag(table, QV_TAG_UNICODE_HASH_TABLE);
    set->m_Table = nullptr;
}
