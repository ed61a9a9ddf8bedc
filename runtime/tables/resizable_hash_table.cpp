#include "runtime/tables/resizable_hash_table.h"

#include <sched.h>
#include <time.h>

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

RHT_LIST_NODE g_EmptyGroupMarker{};

constexpr ULONG64 kUnixEpochIn1601 = 116444736000000000ull;
constexpr ULONG64 kHundredNsPerMs = 10000;
constexpr SIZE_T kBaseMemoryUsage = 216;

inline RHT_NODE *LoadBucket(RHT_NODE *const *bucket) { return __atomic_load_n(bucket, __ATOMIC_ACQUIRE); }

inline RHT_LIST_NODE *LoadMembers(RHT_NODE *group) { return __atomic_load_n(group->Members(), __ATOMIC_ACQUIRE); }

inline ULONG64 LoadValue(RHT_NODE *node, ULONG slot) { return __atomic_load_n(&node->Values()[slot], __ATOMIC_RELAXED); }

ULONG RoundUpToPowerOfTwo(ULONG64 n)
{
    ULONG64 p = RHT_MIN_BUCKETS;
    while (p < n && p < RHT_MAX_BUCKETS) {
        p <<= 1;
    }
    return static_cast<ULONG>(p);
}

ULONG RoundDownToPowerOfTwo(ULONG n)
{
    ULONG p = RHT_MIN_BUCKETS;
    while (p <= n / 2 && p < RHT_MAX_BUCKETS) {
        p <<= 1;
    }
    return p;
}

// The load a table of n buckets takes before it asks to grow.
inline LONG LoadLimit(ULONG n) { return static_cast<LONG>(static_cast<ULONG64>(n) / 4 * 3); }

} // namespace

RHT_LIST_NODE *const RHT_EMPTY_GROUP = &g_EmptyGroupMarker;

ULONG64 RhtQuerySystemTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           kUnixEpochIn1601;
}

// ---- Construction -------------------------------------------------------------

ResizableHashTable::ResizableHashTable(ULONG valueSlotCount, BOOLEAN cacheAligned)
    : m_Primary{}, m_Secondary{}, m_Lock(), m_Table(nullptr),
      m_NodeSize(static_cast<ULONG>(sizeof(RHT_NODE) + sizeof(ULONG64) * valueSlotCount)),
      m_ValueSlotCount(valueSlotCount), m_PoolType(0), m_CacheAligned(cacheAligned ? TRUE : FALSE), m_Writer(0),
      m_MaxBucketCount(RHT_MAX_BUCKETS), m_LastCompactionTime(RhtQuerySystemTime()), m_LastGrowthTime(0),
      m_LastResetTime(0)
{
}

ResizableHashTable::~ResizableHashTable()
{
    if (m_Table != nullptr) {
        FreeNodes(m_Table);
        FreeTable(m_Table);
        m_Table = nullptr;
    }
    m_Lock.Destroy();
}

NTSTATUS ResizableHashTable::Initialize(const RHT_KEY_TRAITS *primaryTraits, ULONG initialSize,
                                        const RHT_KEY_TRAITS *secondaryTraits, ULONG poolType)
{
    m_Primary = *primaryTraits;
    m_Secondary = secondaryTraits != nullptr ? *secondaryTraits : RHT_KEY_TRAITS{};
    m_PoolType = static_cast<UCHAR>(poolType & 1);
    if (initialSize > 0) {
        m_Table = MakeTable(RoundUpToPowerOfTwo(initialSize), true);
        if (m_Table == nullptr) {
            return STATUS_NO_MEMORY;
        }
    }
    return m_Lock.Initialize();
}

void ResizableHashTable::SetMaxBucketCount(ULONG count)
{
    m_MaxBucketCount = RoundDownToPowerOfTwo(count < RHT_MIN_BUCKETS ? RHT_MIN_BUCKETS : count);
}

// ---- Memory -------------------------------------------------------------------

void *ResizableHashTable::AllocateBlock(SIZE_T size, ULONG tag)
{
    return m_CacheAligned ? QvAllocateCacheAlignedBuffer(m_PoolType, size) : ExAllocatePoolWithTag(m_PoolType, size, tag);
}

void ResizableHashTable::FreeBlock(void *block, ULONG tag)
{
    if (m_CacheAligned) {
        QvFreeCacheAlignedBuffer(block);
    } else {
        ExFreePoolWithTag(block, tag);
    }
}

RHT_TABLE *ResizableHashTable::MakeTable(ULONG count, bool initial)
{
    auto *table = static_cast<RHT_TABLE *>(ExAllocatePoolWithTag(m_PoolType, sizeof(RHT_TABLE), QV_TAG_COUNTING_TABLE));
    if (table == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, initial ? "Failed to allocate initial Table" : "Failed to allocate Table");
        return nullptr;
    }
    SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(RHT_NODE *);
    auto *buckets = static_cast<RHT_NODE **>(AllocateBlock(bytes, QV_TAG_COUNTING_BUCKETS));
    if (buckets == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate bucket array");
        ExFreePoolWithTag(table, QV_TAG_COUNTING_TABLE);
        return nullptr;
    }
    memset(buckets, 0, bytes);
    table->Buckets = buckets;
    table->Count = count;
    table->FreeSlots = LoadLimit(count);
    table->Owner = this;
    return table;
}

void ResizableHashTable::FreeTable(RHT_TABLE *table)
{
    FreeBlock(table->Buckets, QV_TAG_COUNTING_BUCKETS);
    ExFreePoolWithTag(table, QV_TAG_COUNTING_TABLE);
}

void ResizableHashTable::FreeNode(RHT_NODE *node)
{
    if (node->Kind == RHT_KIND_GROUP) {
        RHT_LIST_NODE *member = *node->Members();
        if (member == RHT_EMPTY_GROUP) {
            member = nullptr;
        }
        while (member != nullptr) {
            RHT_LIST_NODE *next = member->Next;
            FreeBlock(member, QV_TAG_COUNTING_LIST_NODE);
            member = next;
        }
    }
    const RHT_KEY_TRAITS &traits = TraitsOf(node->Kind);
    if (node->Key != nullptr && traits.Release != nullptr) {
        traits.Release(node->Key, traits.Context);
    }
    FreeBlock(node, QV_TAG_COUNTING_NODE);
}

void ResizableHashTable::FreeNodes(RHT_TABLE *table)
{
    for (ULONG i = 0; i < table->Count; ++i) {
        if (table->Buckets[i] != nullptr) {
            FreeNode(table->Buckets[i]);
            table->Buckets[i] = nullptr;
        }
    }
}

// ---- Locking --------------------------------------------------------------------

namespace {

// The reader slots every table shares. A thread claims one at its first
// shared hold and gives it back when it ends.
struct alignas(64) RhtReaderSlot {
    std::atomic<const ResizableHashTable *> Table{nullptr};
    ULONG Depth = 0; // the owning thread's holds of Table
    std::atomic<UCHAR> Owned{0};
};

constexpr ULONG kReaderSlots = 256;
RhtReaderSlot g_ReaderSlots[kReaderSlots];
// Slots ever claimed are below this mark; writers look at no others.
std::atomic<ULONG> g_ReaderSlotMark{0};

// The thread's slot (null without one), read on every hold; the owner below
// gives it back when the thread ends.
thread_local RhtReaderSlot *t_ReaderSlot = nullptr;
thread_local bool t_ReaderSlotClaimed = false;

struct ReaderSlotOwner {
    RhtReaderSlot *Slot = nullptr;

    ~ReaderSlotOwner()
    {
        if (Slot != nullptr) {
            t_ReaderSlot = nullptr;
            Slot->Owned.store(0, std::memory_order_release);
        }
    }
};
thread_local ReaderSlotOwner t_ReaderSlotOwner;

RhtReaderSlot *ThreadSlot()
{
    if (t_ReaderSlot != nullptr || t_ReaderSlotClaimed) {
        return t_ReaderSlot;
    }
    t_ReaderSlotClaimed = true;
    for (ULONG i = 0; i < kReaderSlots; ++i) {
        UCHAR expected = 0;
        if (g_ReaderSlots[i].Owned.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            ULONG mark = g_ReaderSlotMark.load(std::memory_order_seq_cst);
            while (mark < i + 1 && !g_ReaderSlotMark.compare_exchange_weak(mark, i + 1, std::memory_order_seq_cst)) {
            }
            g_ReaderSlots[i].Depth = 0;
            t_ReaderSlotOwner.Slot = &g_ReaderSlots[i];
            t_ReaderSlot = &g_ReaderSlots[i];
            break;
        }
    }
    return t_ReaderSlot;
}

// Spins a little, then gives the processor away: the other side holds the
// table for one short step.
void Backoff(ULONG *spins)
{
    if (++*spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
}

} // namespace

void ResizableHashTable::AcquireShared()
{
    RhtReaderSlot *slot = ThreadSlot();
    if (slot != nullptr) {
        const ResizableHashTable *held = slot->Table.load(std::memory_order_relaxed);
        if (held == this) {
            ++slot->Depth;
            return;
        }
        if (held == nullptr) {
            for (;;) {
                // Announced before the flag is read, the writer's order
                // reversed: one of the two always sees the other.
                slot->Table.store(this, std::memory_order_seq_cst);
                if (m_Writer.load(std::memory_order_seq_cst) == 0) {
                    slot->Depth = 1;
                    return;
                }
                slot->Table.store(nullptr, std::memory_order_release);
                ULONG spins = 0;
                while (m_Writer.load(std::memory_order_acquire) != 0) {
                    Backoff(&spins);
                }
            }
        }
    }
    m_Lock.AcquireShared();
}

void ResizableHashTable::ReleaseShared()
{
    RhtReaderSlot *slot = t_ReaderSlot;
    if (slot != nullptr && slot->Table.load(std::memory_order_relaxed) == this) {
        if (--slot->Depth == 0) {
            slot->Table.store(nullptr, std::memory_order_release);
        }
        return;
    }
    m_Lock.ReleaseShared();
}

void ResizableHashTable::AcquireExclusive()
{
    m_Lock.AcquireExclusive();
    m_Writer.store(1, std::memory_order_seq_cst);
    const ULONG mark = g_ReaderSlotMark.load(std::memory_order_seq_cst);
    for (ULONG i = 0; i < mark; ++i) {
        ULONG spins = 0;
        while (g_ReaderSlots[i].Table.load(std::memory_order_seq_cst) == this) {
            Backoff(&spins);
        }
    }
}

void ResizableHashTable::ReleaseExclusive()
{
    m_Writer.store(0, std::memory_order_release);
    m_Lock.ReleaseExclusive();
}

// ---- Probing --------------------------------------------------------------------

RHT_NODE *ResizableHashTable::Find(RHT_TABLE *table, ULONG kind, const void *key, ULONG64 hash)
{
    const RHT_KEY_TRAITS &traits = TraitsOf(kind);
    ULONG mask = table->Count - 1;
    for (ULONG i = 0; i < table->Count; ++i) {
        RHT_NODE *node = LoadBucket(&table->Buckets[(hash + i) & mask]);
        if (node == nullptr) {
            return nullptr;
        }
        if (node->Kind == kind && node->Hash == hash && traits.Equals(node->Key, key, traits.Context)) {
            return node;
        }
    }
    return nullptr;
}

// Gives the node in place (also with STATUS_HASH_TABLE_NEEDS_GROWTH when the
// insertion took the table over its load), an equal node made by another
// thread (STATUS_OBJECT_NAME_EXISTS), or null with the failure.
NTSTATUS ResizableHashTable::CreateNode(RHT_TABLE *table, ULONG kind, const void *key, ULONG64 hash, RHT_NODE **out)
{
    *out = nullptr;
    const RHT_KEY_TRAITS &traits = TraitsOf(kind);
    SIZE_T size = m_NodeSize;
    if (kind == RHT_KIND_GROUP && size < sizeof(RHT_NODE) + sizeof(RHT_LIST_NODE *)) {
        size = sizeof(RHT_NODE) + sizeof(RHT_LIST_NODE *);
    }
    auto *node = static_cast<RHT_NODE *>(AllocateBlock(size, QV_TAG_COUNTING_NODE));
    if (node == nullptr) {
        return STATUS_NO_MEMORY;
    }
    memset(node, 0, size);
    node->Kind = kind;
    node->Hash = hash;
    NTSTATUS status = traits.Store(key, node, traits.Context);
    if (!NT_SUCCESS(status)) {
        FreeBlock(node, QV_TAG_COUNTING_NODE);
        return status;
    }
    if (kind == RHT_KIND_GROUP) {
        *node->Members() = RHT_EMPTY_GROUP;
    }

    ULONG mask = table->Count - 1;
    for (ULONG i = 0; i < table->Count; ++i) {
        RHT_NODE **bucket = &table->Buckets[(hash + i) & mask];
        RHT_NODE *current = nullptr;
        if (__atomic_compare_exchange_n(bucket, &current, node, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            LONG left = __atomic_sub_fetch(&table->FreeSlots, 1, __ATOMIC_RELAXED);
            *out = node;
            return left < 0 ? STATUS_HASH_TABLE_NEEDS_GROWTH : STATUS_SUCCESS;
        }
        // The bucket was taken, perhaps just now by an equal key.
        if (current->Kind == kind && current->Hash == hash && traits.Equals(current->Key, key, traits.Context)) {
            FreeNode(node);
            *out = current;
            return STATUS_OBJECT_NAME_EXISTS;
        }
    }
    FreeNode(node);
    return STATUS_HASH_TABLE_NEEDS_GROWTH;
}

bool ResizableHashTable::IsLive(RHT_NODE *node)
{
    if (node->Key == nullptr) {
        return false;
    }
    if (node->Kind == RHT_KIND_GROUP) {
        RHT_LIST_NODE *member = LoadMembers(node);
        if (member == RHT_EMPTY_GROUP) {
            return true;
        }
        for (; member != nullptr; member = member->Next) {
            if (IsLive(member->Node)) {
                return true;
            }
        }
        return false;
    }
    for (ULONG slot = 0; slot < m_ValueSlotCount; ++slot) {
        if (LoadValue(node, slot) != 0) {
            return true;
        }
    }
    return false;
}

// ---- Growth and compaction ------------------------------------------------------

NTSTATUS ResizableHashTable::Rebuild(ULONG n)
{
    RHT_TABLE *old = m_Table;
    ULONG64 target = n;
    if (old != nullptr && old->Count >= n && old->FreeSlots < 0) {
        target = static_cast<ULONG64>(old->Count) * 2;
    }

    // Mark the live nodes (Reserved is free for the rebuild's use).
    ULONG64 live = 0;
    if (old != nullptr) {
        for (ULONG i = 0; i < old->Count; ++i) {
            RHT_NODE *node = old->Buckets[i];
            if (node != nullptr) {
                node->Reserved = IsLive(node) ? 1 : 0;
                live += node->Reserved;
            }
        }
    }

    // Every live node must find a bucket: grow the destination until they fit
    // within the load, as far as the largest size allows.
    ULONG count = RoundUpToPowerOfTwo(target);
    while (live > static_cast<ULONG64>(LoadLimit(count)) && count < m_MaxBucketCount) {
        count <<= 1;
    }
    if (count > m_MaxBucketCount) {
        count = m_MaxBucketCount;
    }
    if (live > count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No destination bucket found for %I64u live nodes in %u buckets", live, count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RHT_TABLE *fresh = MakeTable(count, false);
    if (fresh == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (old == nullptr) {
        m_Table = fresh;
        return STATUS_SUCCESS;
    }

    // Place the live nodes; the old table keeps them until this succeeded.
    ULONG mask = count - 1;
    for (ULONG i = 0; i < old->Count; ++i) {
        RHT_NODE *node = old->Buckets[i];
        if (node == nullptr || node->Reserved == 0) {
            continue;
        }
        bool placed = false;
        for (ULONG j = 0; j < count && !placed; ++j) {
            RHT_NODE **bucket = &fresh->Buckets[(node->Hash + j) & mask];
            if (*bucket == nullptr) {
                *bucket = node;
                fresh->FreeSlots--;
                placed = true;
            }
        }
        if (!placed) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No destination bucket found; the table is kept as it was");
            FreeTable(fresh);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    // Drop the memberships of dead keys from live groups, then the dead nodes.
    for (ULONG i = 0; i < old->Count; ++i) {
        RHT_NODE *node = old->Buckets[i];
        if (node == nullptr || node->Reserved == 0 || node->Kind != RHT_KIND_GROUP) {
            continue;
        }
        RHT_LIST_NODE **link = node->Members();
        if (*link == RHT_EMPTY_GROUP) {
            continue;
        }
        while (*link != nullptr) {
            RHT_LIST_NODE *member = *link;
            if (member->Node->Reserved == 0) {
                *link = member->Next;
                FreeBlock(member, QV_TAG_COUNTING_LIST_NODE);
            } else {
                link = &member->Next;
            }
        }
    }
    for (ULONG i = 0; i < old->Count; ++i) {
        RHT_NODE *node = old->Buckets[i];
        if (node == nullptr) {
            continue;
        }
        if (node->Reserved == 0) {
            FreeNode(node);
        } else {
            node->Reserved = 0;
        }
    }
    FreeTable(old);
    m_Table = fresh;
    return STATUS_SUCCESS;
}

NTSTATUS ResizableHashTable::Grow(ULONG seenCount)
{
    NTSTATUS status = STATUS_SUCCESS;
    AcquireExclusive();
    if (m_Table == nullptr) {
        m_Table = MakeTable(RHT_MIN_BUCKETS, false);
        if (m_Table == nullptr) {
            status = STATUS_NO_MEMORY;
        }
    } else if (m_Table->Count == seenCount) {
        m_LastGrowthTime.store(RhtQuerySystemTime(), std::memory_order_relaxed);
        ULONG64 doubled = static_cast<ULONG64>(seenCount) * 2;
        status = Rebuild(doubled > m_MaxBucketCount ? m_MaxBucketCount : static_cast<ULONG>(doubled));
        // At the largest size a rebuild only drops dead nodes; it helps only
        // when that leaves a free bucket.
        if (NT_SUCCESS(status) && m_Table->Count <= seenCount &&
            static_cast<LONG64>(LoadLimit(m_Table->Count)) - m_Table->FreeSlots >= m_Table->Count) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Counting table could not grow beyond %u buckets: %!STATUS!", seenCount,
                     status);
        }
    }
    ReleaseExclusive();
    return status;
}

NTSTATUS ResizableHashTable::Compact(ULONG minimumIntervalMs)
{
    ULONG64 now = RhtQuerySystemTime();
    if (minimumIntervalMs != 0) {
        ULONG64 last = m_LastCompactionTime.load(std::memory_order_relaxed);
        if (now < last || now - last < minimumIntervalMs * kHundredNsPerMs ||
            !m_LastCompactionTime.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
            return STATUS_TIMEOUT;
        }
    } else {
        m_LastCompactionTime.store(now, std::memory_order_relaxed);
    }
    AcquireExclusive();
    NTSTATUS status = m_Table != nullptr ? Rebuild(m_Table->Count) : STATUS_SUCCESS;
    ReleaseExclusive();
    return status;
}

void ResizableHashTable::Reset()
{
    AcquireExclusive();
    m_LastResetTime.store(RhtQuerySystemTime(), std::memory_order_relaxed);
    if (m_Table != nullptr) {
        FreeNodes(m_Table);
        FreeTable(m_Table);
        m_Table = nullptr;
    }
    ReleaseExclusive();
}

// ---- Counting -------------------------------------------------------------------

NTSTATUS ResizableHashTable::InsertOrUpdate(const void *key, ULONG slot, ULONG64 addend, ULONG64 *newValue,
                                            const void *groupKey)
{
    return InsertOrUpdateRange(key, slot, 1, addend, newValue, groupKey);
}

NTSTATUS ResizableHashTable::InsertOrUpdateRange(const void *key, ULONG slot, ULONG slotCount, ULONG64 addend,
                                                 ULONG64 *newValues, const void *groupKey)
{
    if (slotCount == 0 || slot >= m_ValueSlotCount || slotCount > m_ValueSlotCount - slot ||
        (groupKey != nullptr && m_Secondary.Hash == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 hash = m_Primary.Hash(key, m_Primary.Context);
    ULONG64 groupHash = groupKey != nullptr ? m_Secondary.Hash(groupKey, m_Secondary.Context) : 0;
    RHT_LIST_NODE *listNode = nullptr;
    NTSTATUS result = STATUS_SUCCESS;

    for (;;) {
        AcquireShared();
        RHT_TABLE *table = m_Table;
        if (table == nullptr) {
            ReleaseShared();
            result = Grow(0);
            if (!NT_SUCCESS(result)) {
                break;
            }
            continue;
        }
        ULONG seenCount = table->Count;

        RHT_NODE *group = nullptr;
        if (groupKey != nullptr) {
            group = Find(table, RHT_KIND_GROUP, groupKey, groupHash);
            if (group == nullptr) {
                NTSTATUS status = CreateNode(table, RHT_KIND_GROUP, groupKey, groupHash, &group);
                if (status == STATUS_HASH_TABLE_NEEDS_GROWTH) {
                    // In place or not, the lookup is repeated in the grown table.
                    ReleaseShared();
                    result = Grow(seenCount);
                    if (!NT_SUCCESS(result) && group == nullptr) {
                        break;
                    }
                    continue;
                }
                if (!NT_SUCCESS(status)) {
                    ReleaseShared();
                    result = status;
                    break;
                }
            }
        }

        RHT_NODE *node = Find(table, RHT_KIND_COUNTED, key, hash);
        NTSTATUS created = STATUS_OBJECT_NAME_EXISTS;
        if (node == nullptr) {
            if (group != nullptr && listNode == nullptr) {
                listNode = static_cast<RHT_LIST_NODE *>(AllocateBlock(sizeof(RHT_LIST_NODE), QV_TAG_COUNTING_LIST_NODE));
                if (listNode == nullptr) {
                    ReleaseShared();
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate bucket list node");
                    return STATUS_NO_MEMORY;
                }
            }
            created = CreateNode(table, RHT_KIND_COUNTED, key, hash, &node);
            if (node == nullptr) {
                ReleaseShared();
                if (created != STATUS_HASH_TABLE_NEEDS_GROWTH) {
                    result = created;
                    break;
                }
                // No free bucket: the count is not recorded unless the table grows.
                result = Grow(seenCount);
                if (!NT_SUCCESS(result)) {
                    break;
                }
                continue;
            }
        }

        // A key joins its group once, by the thread that made it.
        if (group != nullptr && created != STATUS_OBJECT_NAME_EXISTS) {
            RHT_LIST_NODE **head = group->Members();
            RHT_LIST_NODE *first = __atomic_load_n(head, __ATOMIC_ACQUIRE);
            listNode->Node = node;
            do {
                listNode->Next = first == RHT_EMPTY_GROUP ? nullptr : first;
            } while (!__atomic_compare_exchange_n(head, &first, listNode, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
            listNode = nullptr;
        }

        for (ULONG i = 0; i < slotCount; ++i) {
            const ULONG64 value = __atomic_add_fetch(&node->Values()[slot + i], addend, __ATOMIC_RELAXED);
            if (newValues != nullptr) {
                newValues[i] = value;
            }
        }
        ReleaseShared();
        if (created == STATUS_HASH_TABLE_NEEDS_GROWTH) {
            // The count is in place already; a failed growth is traced there.
            Grow(seenCount);
        }
        result = STATUS_SUCCESS;
        break;
    }
    if (listNode != nullptr) {
        FreeBlock(listNode, QV_TAG_COUNTING_LIST_NODE);
    }
    return result;
}

ULONG64 ResizableHashTable::GetValue(const void *key, ULONG slot)
{
    if (slot >= m_ValueSlotCount) {
        return 0;
    }
    ULONG64 hash = m_Primary.Hash(key, m_Primary.Context);
    ULONG64 value = 0;
    AcquireShared();
    if (m_Table != nullptr) {
        RHT_NODE *node = Find(m_Table, RHT_KIND_COUNTED, key, hash);
        if (node != nullptr) {
            value = LoadValue(node, slot);
        }
    }
    ReleaseShared();
    return value;
}

NTSTATUS ResizableHashTable::ClearValue(const void *key, ULONG slot)
{
    if (slot >= m_ValueSlotCount) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 hash = m_Primary.Hash(key, m_Primary.Context);
    NTSTATUS status = STATUS_NOT_FOUND;
    AcquireShared();
    if (m_Table != nullptr) {
        RHT_NODE *node = Find(m_Table, RHT_KIND_COUNTED, key, hash);
        if (node != nullptr) {
            __atomic_store_n(&node->Values()[slot], 0, __ATOMIC_RELAXED);
            status = STATUS_SUCCESS;
        }
    }
    ReleaseShared();
    return status;
}

NTSTATUS ResizableHashTable::ClearValues(const void *key)
{
    ULONG64 hash = m_Primary.Hash(key, m_Primary.Context);
    NTSTATUS status = STATUS_NOT_FOUND;
    AcquireShared();
    if (m_Table != nullptr) {
        RHT_NODE *node = Find(m_Table, RHT_KIND_COUNTED, key, hash);
        if (node != nullptr) {
            for (ULONG slot = 0; slot < m_ValueSlotCount; ++slot) {
                __atomic_store_n(&node->Values()[slot], 0, __ATOMIC_RELAXED);
            }
            status = STATUS_SUCCESS;
        }
    }
    ReleaseShared();
    return status;
}

ULONG ResizableHashTable::GetBucketCount()
{
    AcquireShared();
    ULONG count = m_Table != nullptr ? m_Table->Count : 0;
    ReleaseShared();
    return count;
}

SIZE_T ResizableHashTable::GetMemoryUsage()
{
    SIZE_T usage = kBaseMemoryUsage;
    AcquireShared();
    RHT_TABLE *table = m_Table;
    if (table != nullptr) {
        usage += sizeof(RHT_TABLE) + sizeof(RHT_NODE *) * static_cast<SIZE_T>(table->Count);
        for (ULONG i = 0; i < table->Count; ++i) {
            RHT_NODE *node = LoadBucket(&table->Buckets[i]);
            if (node == nullptr) {
                continue;
            }
            usage += m_NodeSize;
            const RHT_KEY_TRAITS &traits = TraitsOf(node->Kind);
            if (node->Key != nullptr && traits.Size != nullptr) {
                usage += traits.Size(node->Key, traits.Context);
            }
            if (node->Kind == RHT_KIND_GROUP) {
                RHT_LIST_NODE *member = LoadMembers(node);
                for (; member != nullptr && member != RHT_EMPTY_GROUP; member = member->Next) {
                    usage += sizeof(RHT_LIST_NODE);
                }
            }
        }
    }
    ReleaseShared();
    return usage;
}

// ---- Iterator -------------------------------------------------------------------

void ResizableHashTableIterator::Begin(ResizableHashTableIterator *iterator, ResizableHashTable *table,
                                       const void *groupKey)
{
    iterator->Unlock();
    iterator->m_Table = table;
    iterator->m_BucketIndex = -1;
    iterator->m_GroupKey = groupKey;
    iterator->m_Position = nullptr;
    iterator->m_Node = nullptr;
    table->AcquireShared();
    iterator->m_Locked = true;
    if (table->m_Table == nullptr) {
        iterator->Unlock();
        return;
    }
    if (groupKey != nullptr) {
        if (table->m_Secondary.Hash == nullptr) {
            iterator->Unlock();
            return;
        }
        ULONG64 hash = table->m_Secondary.Hash(groupKey, table->m_Secondary.Context);
        RHT_NODE *group = table->Find(table->m_Table, RHT_KIND_GROUP, groupKey, hash);
        if (group == nullptr) {
            iterator->Unlock();
            return;
        }
        RHT_LIST_NODE *first = LoadMembers(group);
        iterator->m_Position = first == RHT_EMPTY_GROUP ? nullptr : first;
    }
    iterator->Advance();
}

void ResizableHashTableIterator::Advance()
{
    ResizableHashTable *table = m_Table;
    if (m_GroupKey != nullptr) {
        while (m_Position != nullptr) {
            RHT_NODE *node = m_Position->Node;
            m_Position = m_Position->Next;
            if (table->IsLive(node)) {
                m_Node = node;
                return;
            }
        }
    } else {
        RHT_TABLE *current = table->m_Table;
        while (static_cast<ULONG>(m_BucketIndex + 1) < current->Count) {
            ++m_BucketIndex;
            RHT_NODE *node = LoadBucket(&current->Buckets[m_BucketIndex]);
            if (node != nullptr && node->Kind == RHT_KIND_COUNTED && table->IsLive(node)) {
                m_Node = node;
                return;
            }
        }
    }
    Unlock(); // the end of the walk
}

void ResizableHashTableIterator::Next()
{
    if (m_Locked && m_Node != nullptr) {
        m_Node = nullptr;
        Advance();
    }
}

ULONG64 ResizableHashTableIterator::GetValue(ULONG slot) const
{
    if (m_Node == nullptr || slot >= m_Table->m_ValueSlotCount) {
        return 0;
    }
    return LoadValue(m_Node, slot);
}

ULONG64 ResizableHashTableIterator::AddValue(ULONG slot, ULONG64 addend)
{
    if (m_Node == nullptr || slot >= m_Table->m_ValueSlotCount) {
        return 0;
    }
    return __atomic_add_fetch(&m_Node->Values()[slot], addend, __ATOMIC_RELAXED);
}

void ResizableHashTableIterator::ClearValue(ULONG slot)
{
    if (m_Node != nullptr && slot < m_Table->m_ValueSlotCount) {
        __atomic_store_n(&m_Node->Values()[slot], 0, __ATOMIC_RELAXED);
    }
}

void ResizableHashTableIterator::ClearValues()
{
    if (m_Node == nullptr) {
        return;
    }
    for (ULONG slot = 0; slot < m_Table->m_ValueSlotCount; ++slot) {
        __atomic_store_n(&m_Node->Values()[slot], 0, __ATOMIC_RELAXED);
    }
}

void ResizableHashTableIterator::Unlock()
{
    if (m_Locked) {
        m_Locked = false;
        m_Node = nullptr;
        m_Table->ReleaseShared();
    }
}
