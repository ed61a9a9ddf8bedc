#pragma once
// What the correlator manager's files share: its pool tags, the bucket-locked
// instance and wildcard tables, containers and committed configurations, a
// pass's memory and lock arrays, and the pass itself. Included only by the
// manager's own files.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <vector>

#include "core/event.h"
#include "core/event_bus.h"
#include "detect/correlator/correlator_manager.h"
#include "detect/correlator/correlator_tuple.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/stack_arena.h"

enum : ULONG {
    QV_TAG_CORRELATOR_INSTANCE = 1724,
    QV_TAG_CORRELATOR_PASS = 1725,
    QV_TAG_CORRELATOR_WILDCARD = 1726,
};

inline constexpr ULONG CM_INSTANCE_ENLISTING = 0x1;
inline constexpr ULONG CM_INSTANCE_REMOVED = 0x2;
inline constexpr ULONG CM_INSTANCE_TIMED = 0x4;
// On one pass's deletion list: a second pass that ends the same instance
// (reached through a wildcard or a timer before the first freed it) leaves it.
inline constexpr ULONG CM_INSTANCE_QUEUED = 0x8;

// ---- Tables -----------------------------------------------------------------

// What an instance and a wildcard share: bucket links, key and its hash.
struct CmKeyed {
    LIST_ENTRY Links;
    void *Key;
    ULONG Hash;
};

// Chains per bucket. A bucket is the unit of locking and of the table's
// growth (it averages up to 20 entries); a search walks only the chain of
// its hash, so a miss reads about one entry however full the table is.
inline constexpr ULONG CM_BUCKET_CHAINS = 16;

// Buckets on cache-line boundaries, none sharing a line with its neighbour:
// passes of different threads lock neighbouring buckets all the time.
struct alignas(64) CmBucket {
    RwLock Lock;
    LIST_ENTRY Chains[CM_BUCKET_CHAINS];
};

CmBucket *CmAllocateBuckets(ULONG count);
void CmFreeBuckets(CmBucket *buckets);

// Bucket-locked table that doubles when the average bucket holds more than
// 20 entries. Buckets are locked only while the table is held shared.
struct CmTable {
    RwLock Lock;
    CmBucket *Buckets = nullptr;
    ULONG BucketCount = 0;
    std::atomic<ULONG> Count{0};

    NTSTATUS Initialize(ULONG buckets)
    {
        NTSTATUS status = Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return MakeBuckets(buckets, &Buckets) ? (BucketCount = buckets, STATUS_SUCCESS) : STATUS_INSUFFICIENT_RESOURCES;
    }
    static bool MakeBuckets(ULONG count, CmBucket **out)
    {
        CmBucket *buckets = CmAllocateBuckets(count);
        if (buckets == nullptr) {
            return false;
        }
        for (ULONG i = 0; i < count; ++i) {
            for (LIST_ENTRY &chain : buckets[i].Chains) {
                InitializeListHead(&chain);
            }
            if (!NT_SUCCESS(buckets[i].Lock.Initialize())) {
                CmFreeBuckets(buckets);
                return false;
            }
        }
        *out = buckets;
        return true;
    }
    void Destroy()
    {
        CmFreeBuckets(Buckets);
        Buckets = nullptr;
        Lock.Destroy();
    }
    CmBucket &BucketOf(ULONG hash) { return Buckets[hash % BucketCount]; }
    // The chain of a hash inside its bucket (bits the bucket index leaves).
    static LIST_ENTRY &ChainOf(CmBucket &bucket, ULONG hash, ULONG bucketCount)
    {
        return bucket.Chains[(hash / bucketCount) % CM_BUCKET_CHAINS];
    }
    LIST_ENTRY &ChainOf(CmBucket &bucket, ULONG hash) { return ChainOf(bucket, hash, BucketCount); }
    // Under the bucket's lock; `hash` is the key's. Equal keys hash alike, so
    // the stored hash turns other entries away without reading their keys.
    CmKeyed *Find(CmBucket &bucket, const void *key, ULONG hash)
    {
        LIST_ENTRY &chain = ChainOf(bucket, hash);
        for (LIST_ENTRY *link = chain.Flink; link != &chain; link = link->Flink) {
            auto *entry = CONTAINING_RECORD(link, CmKeyed, Links);
            if (entry->Hash == hash && QvTupleEqual(entry->Key, key)) {
                return entry;
            }
        }
        return nullptr;
    }
    void MaybeGrow()
    {
        // A glance without the lock: the count is written under it, and
        // read here atomically.
        if (Count.load(std::memory_order_relaxed) <=
            CORRELATOR_GROW_THRESHOLD * __atomic_load_n(&BucketCount, __ATOMIC_RELAXED)) {
            return;
        }
        Lock.AcquireExclusive();
        if (Count.load() > CORRELATOR_GROW_THRESHOLD * BucketCount && BucketCount < 0x40000000) {
            CmBucket *grown = nullptr;
            if (MakeBuckets(BucketCount * 2, &grown)) {
                const ULONG count = BucketCount * 2;
                for (ULONG i = 0; i < BucketCount; ++i) {
                    for (LIST_ENTRY &chain : Buckets[i].Chains) {
                        while (!IsListEmpty(&chain)) {
                            LIST_ENTRY *link = chain.Flink;
                            RemoveEntryList(link);
                            auto *entry = CONTAINING_RECORD(link, CmKeyed, Links);
                            CmBucket &to = grown[entry->Hash % count];
                            InsertTailList(&ChainOf(to, entry->Hash, count), link);
                        }
                    }
                }
                CmFreeBuckets(Buckets);
                Buckets = grown;
                __atomic_store_n(&BucketCount, count, __ATOMIC_RELAXED);
            }
        }
        Lock.ReleaseExclusive();
    }
};

struct CmWildCard;

struct CmWildRef {
    LIST_ENTRY WildLinks;     // in its wildcard's list
    LIST_ENTRY InstanceLinks; // in its instance's list
    CmInstance *Instance;
    CmWildCard *Owner;
    ULONG Hash;
    USHORT Table;
};

struct CmWildCard : CmKeyed {
    LIST_ENTRY References;
};

struct CmInstance : CmKeyed {
    LIST_ENTRY WildRefs;
    CORRELATOR_TIMER_OWNER Timers;
    ULONG64 Id;
    std::atomic<ULONG> Flags;
    SHORT State;
    USHORT Table;
    USHORT AccumulatorCount;
    USHORT DataSlotCount;
    ULONG64 *Accumulators;
    void **DataSlots;
};

// A committed configuration: the caller's record, which the caller may
// drop once the commit that replaces it returns. Every pass holds its
// rundown while it reads the record, and a swap waits for the passes of
// the record it replaced before it returns.
struct CmConfiguration {
    QV_RUNDOWN_REF Rundown;
    const UCHAR *Bytes;

    static CmConfiguration *Create(const void *bytes)
    {
        auto *block = static_cast<CmConfiguration *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CmConfiguration), QV_TAG_CORRELATOR_MANAGER));
        if (block == nullptr) {
            return nullptr;
        }
        memset(static_cast<void *>(block), 0, sizeof(*block));
        QvInitializeRundown(&block->Rundown);
        block->Bytes = static_cast<const UCHAR *>(bytes);
        return block;
    }
    // After the last pass on it.
    static void Retire(CmConfiguration *configuration)
    {
        if (configuration != nullptr) {
            QvWaitForRundown(&configuration->Rundown);
            ExFreePoolWithTag(configuration, QV_TAG_CORRELATOR_MANAGER);
        }
    }
};

struct CmContainer {
    ULONG64 Id;
    // Room that keeps the block at its size (its pool tag's byte counters
    // count it): the committed record's rundown keeps a container alive.
    ULONG64 Spare;
    USHORT InstanceTableCount;
    USHORT WildcardTableCount;
    CmTable *Instances;
    CmTable *Wildcards;
    const UCHAR *Definition; // under the containers lock
    CmDefinition Parsed;     // Definition read once, under the same lock
    ULONG Counter;           // its live-instance counter, CORRELATOR_NO_COUNTER when none
};

// Pass memory: one 4096-byte block on the stack, pool blocks beyond it.
class CmPassArena {
public:
    CmPassArena() = default;
    ~CmPassArena()
    {
        for (void *block : m_Extra) {
            ExFreePoolWithTag(block, QV_TAG_CORRELATOR_PASS);
        }
    }
    CmPassArena(const CmPassArena &) = delete;
    CmPassArena &operator=(const CmPassArena &) = delete;
    void *Allocate(size_t length)
    {
        length = (length + 15) & ~size_t{15};
        if (length <= sizeof(m_Inline) - m_Used) {
            void *at = m_Inline + m_Used;
            m_Used += length;
            return at;
        }
        void *block = ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG_CORRELATOR_PASS);
        if (block != nullptr) {
            m_Extra.push_back(block);
        }
        return block;
    }

private:
    alignas(16) UCHAR m_Inline[4096];
    size_t m_Used = 0;
    std::vector<void *> m_Extra;
};

struct CmLockEntry {
    ULONG64 Key; // table << 32 | bucket
    const void *Tuple;
    ULONG Hash;
    bool Primary;
    bool Exclusive; // the mode its bucket was taken in
};

struct CmLockArray {
    CmTable *Tables = nullptr;
    ULONG Count = 0;
    CmLockEntry *Entries = nullptr;
    bool Locked = false;
};

// Takes the entries' tables shared (each distinct table once, in ascending
// order), computes their buckets and locks them in ascending key order, each
// key once: exclusively when exclusiveAll or when the group holds the primary.
void CmLockAll(CmLockArray *array, bool exclusiveAll);
void CmUnlockAll(CmLockArray *array);

// The bucket of one key, with its table held shared.
struct CmSingleLock {
    CmTable *Table;
    CmBucket *Bucket;
    bool Exclusive;
    CmSingleLock(CmTable *table, ULONG hash, bool exclusive) : Table(table), Exclusive(exclusive)
    {
        table->Lock.AcquireShared();
        Bucket = &table->BucketOf(hash);
        if (exclusive) {
            Bucket->Lock.AcquireExclusive();
        } else {
            Bucket->Lock.AcquireShared();
        }
    }
    ~CmSingleLock()
    {
        if (Exclusive) {
            Bucket->Lock.ReleaseExclusive();
        } else {
            Bucket->Lock.ReleaseShared();
        }
        Table->Lock.ReleaseShared();
    }
    CmSingleLock(const CmSingleLock &) = delete;
    CmSingleLock &operator=(const CmSingleLock &) = delete;
};

// The key of `source` projected onto the columns `indexes` of `table`, in
// the pass's memory; null with *status on failure.
void *CmProjectInto(CmPassArena &arena, const void *source, USHORT table, ULONG count, const UCHAR *indexes,
                    NTSTATUS *status);

// The tuple of an event's fields `fieldIds` for `table`: in the pass's arena,
// or when arena is null a pool block that holds references on the objects it
// names (freed with QvTupleFreeStored).
NTSTATUS CmTupleFromEvent(IEventBus *bus, IEvent *event, USHORT table, ULONG count, const UCHAR *fieldIds,
                          CmPassArena *arena, void **out);

// One processing pass.
struct CmPass {
    CmPassArena Arena;
    CmContainer *Container = nullptr;
    CmConfiguration *Configuration = nullptr; // what Definition points into, held
    CmDefinition Definition{};
    CmLookup Lookup{};
    USHORT LookupIndex = 0;
    USHORT Column = 0;
    IEvent *Event = nullptr;
    IEventBus *Bus = nullptr;
    LIST_ENTRY Deletions;
    // A pass rolls up an event or two: their list stays in the frame. Most
    // passes roll up none, and do not make the list's room either.
    struct RollupList {
        // Declared, so that the list is constructible while CmPass is still
        // being defined (the optional below asks).
        RollupList() : Events(Room.Resource()) {}
        StackArena<128> Room;
        std::pmr::vector<IEvent *> Events;
    };
    std::optional<RollupList> Rollups;
    std::vector<void *> Replaced;

    CmPass() { InitializeListHead(&Deletions); }
};

struct CorrelatorManager::QueryOut {
    SHORT State = 0;
    ULONG64 Value = 0;
    SHORT FieldType = 0;
    void *Data = nullptr;
    ULONG Length = 0;
};
