#pragma once
// Resizable counting hash table: keys mapped to small arrays of 64-bit
// counters that many threads add to at once, with lock-free slot claiming
// under a shared lock, optional groups of keys, growth and compaction.

#include <pthread.h>

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"

// Pool tags of the counting table.
enum : ULONG {
    QV_TAG_COUNTING_BUCKETS = 936,    // "QVBA": bucket arrays
    QV_TAG_COUNTING_NODE = 937,       // "QVBu": nodes
    QV_TAG_COUNTING_LIST_NODE = 938,  // "QVNG": group member list nodes
    QV_TAG_COUNTING_TABLE = 939,      // "QVTb": tables
};

// Node kinds.
enum : ULONG {
    RHT_KIND_COUNTED = 0,
    RHT_KIND_GROUP = 1,
};

struct RHT_LIST_NODE;

// A node: the stored key, its hash and kind, then the value slots (counted
// keys) or the head of the member list (groups).
struct RHT_NODE {
    void *Key; // null: the node has no key (and is never live)
    ULONG64 Hash;
    ULONG Kind;
    ULONG Reserved;

    ULONG64 *Values() { return reinterpret_cast<ULONG64 *>(this + 1); }
    RHT_LIST_NODE **Members() { return reinterpret_cast<RHT_LIST_NODE **>(this + 1); }
};
static_assert(sizeof(RHT_NODE) == 24);

// One membership of a counted key in a group.
struct RHT_LIST_NODE {
    RHT_NODE *Node;
    RHT_LIST_NODE *Next;
};
static_assert(sizeof(RHT_LIST_NODE) == 16);

// The head of a group that was made and has no member yet.
extern RHT_LIST_NODE *const RHT_EMPTY_GROUP;

class ResizableHashTable;

struct RHT_TABLE {
    RHT_NODE **Buckets; // null entries are free
    ULONG Count;        // a power of two, at least 4
    LONG FreeSlots;     // three quarters of Count when made, lowered per insertion
    ResizableHashTable *Owner;
};
static_assert(sizeof(RHT_TABLE) == 24);

// How the table handles one kind of key. Store puts the key into a new
// node's Key (a copy or a reference); Release gives it back; Size is the
// memory the stored key occupies.
struct RHT_KEY_TRAITS {
    ULONG64 (*Hash)(const void *key, void *context);
    BOOLEAN (*Equals)(const void *storedKey, const void *key, void *context);
    NTSTATUS (*Store)(const void *key, RHT_NODE *node, void *context);
    void (*Release)(void *storedKey, void *context);
    SIZE_T (*Size)(const void *storedKey, void *context);
    void *Context;
};
static_assert(sizeof(RHT_KEY_TRAITS) == 48);

inline constexpr ULONG RHT_MIN_BUCKETS = 4;
// The largest bucket count a u32 count and the signed free-slot count allow.
inline constexpr ULONG RHT_MAX_BUCKETS = 0x80000000u;

// Current time in 100-ns units since 1601-01-01 UTC.
ULONG64 RhtQuerySystemTime();

class ResizableHashTable {
public:
    ResizableHashTable(ULONG valueSlotCount, BOOLEAN cacheAligned);
    ~ResizableHashTable();
    ResizableHashTable(const ResizableHashTable &) = delete;
    ResizableHashTable &operator=(const ResizableHashTable &) = delete;

    // secondaryTraits null: no groups. An initial size of 0 makes the first
    // table at the first insertion.
    NTSTATUS Initialize(const RHT_KEY_TRAITS *primaryTraits, ULONG initialSize, const RHT_KEY_TRAITS *secondaryTraits,
                        ULONG poolType);

    // Adds addend to the key's value slot, creating the key (and the group and
    // the membership) when absent. A failure means the addition was not made.
    NTSTATUS InsertOrUpdate(const void *key, ULONG slot, ULONG64 addend, ULONG64 *newValue, const void *groupKey);
    // The same for slotCount slots from slot on, found once: each gets the
    // addend (each addition atomic on its own) and newValues its new value.
    NTSTATUS InsertOrUpdateRange(const void *key, ULONG slot, ULONG slotCount, ULONG64 addend, ULONG64 *newValues,
                                 const void *groupKey);
    // 0 when the key is absent.
    ULONG64 GetValue(const void *key, ULONG slot);
    // The key stays until the next compaction drops it. STATUS_NOT_FOUND when absent.
    NTSTATUS ClearValues(const void *key);
    NTSTATUS ClearValue(const void *key, ULONG slot);
    void Reset();
    SIZE_T GetMemoryUsage();
    // STATUS_TIMEOUT when skipped: within the interval (milliseconds) of the
    // last compaction, the clock behind it, or another thread compacting.
    NTSTATUS Compact(ULONG minimumIntervalMs);

    // The largest table growth may make (a power of two, at least 4); beyond
    // it an insertion that finds no free bucket fails.
    void SetMaxBucketCount(ULONG count);

    ULONG GetBucketCount();

    // Remakes the table with at least n buckets (twice the count when n is
    // not more than the count and the table is over its load), moving the live
    // nodes and dropping the rest. The new table always has room for every
    // live node; when it cannot be made the old one stays as it was. Only with
    // the lock held exclusively.
    NTSTATUS Rebuild(ULONG n);

    // A reader announces the table in a slot of its thread's own (one of a
    // fixed set, each on its own cache line), so that readers on different
    // threads write no memory in common; a thread already reading another
    // table, or one without a slot, takes the lock shared instead. A writer
    // takes the lock, raises m_Writer and waits until no slot announces the
    // table. Shared holds nest on one thread; neither kind upgrades.
    void AcquireShared();
    void ReleaseShared();
    void AcquireExclusive();
    void ReleaseExclusive();

    RHT_KEY_TRAITS m_Primary;
    RHT_KEY_TRAITS m_Secondary;
    RwLock m_Lock; // its state tells whether it was initialised
    RHT_TABLE *m_Table;
    ULONG m_NodeSize;
    ULONG m_ValueSlotCount;
    UCHAR m_PoolType;
    BOOLEAN m_CacheAligned;
    // Set while a writer holds the table: readers on their own cache lines
    // (see AcquireShared) step back until it clears.
    std::atomic<UCHAR> m_Writer;
    ULONG m_MaxBucketCount;
    std::atomic<ULONG64> m_LastCompactionTime;
    std::atomic<ULONG64> m_LastGrowthTime;
    std::atomic<ULONG64> m_LastResetTime;

private:
    friend class ResizableHashTableIterator;

    NTSTATUS Grow(ULONG seenCount);
    RHT_TABLE *MakeTable(ULONG count, bool initial);
    void FreeTable(RHT_TABLE *table);
    void FreeNode(RHT_NODE *node);
    void FreeNodes(RHT_TABLE *table);
    void *AllocateBlock(SIZE_T size, ULONG tag);
    void FreeBlock(void *block, ULONG tag);
    const RHT_KEY_TRAITS &TraitsOf(ULONG kind) const { return kind == RHT_KIND_GROUP ? m_Secondary : m_Primary; }
    RHT_NODE *Find(RHT_TABLE *table, ULONG kind, const void *key, ULONG64 hash);
    NTSTATUS CreateNode(RHT_TABLE *table, ULONG kind, const void *key, ULONG64 hash, RHT_NODE **node);
    bool IsLive(RHT_NODE *node);
};
static_assert(sizeof(ResizableHashTable) == 216);

// Walks the live counted keys of a table or of one group, holding the table's
// lock shared from Begin until the end or Unlock. The walking thread must not
// grow the table meanwhile.
class ResizableHashTableIterator {
public:
    ResizableHashTableIterator() = default;
    ~ResizableHashTableIterator() { Unlock(); }
    ResizableHashTableIterator(const ResizableHashTableIterator &) = delete;
    ResizableHashTableIterator &operator=(const ResizableHashTableIterator &) = delete;

    static void Begin(ResizableHashTableIterator *iterator, ResizableHashTable *table, const void *groupKey);
    void Next();
    bool IsEnd() const { return m_Node == nullptr; }
    const void *GetKey() const { return m_Node->Key; }
    ULONG64 GetValue(ULONG slot) const;
    ULONG64 AddValue(ULONG slot, ULONG64 addend);
    void ClearValue(ULONG slot);
    void ClearValues();
    void Unlock();

    ResizableHashTable *m_Table = nullptr;
    LONG m_BucketIndex = -1;
    const void *m_GroupKey = nullptr;
    RHT_LIST_NODE *m_Position = nullptr;
    RHT_NODE *m_Node = nullptr;
    bool m_Locked = false;

private:
    void Advance();
};
