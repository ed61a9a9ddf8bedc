// The volatile store. Every object is a pool block or a table element that
// starts with a 32-bit header: the live mark in the low byte, flags in the
// second (pool flag, deleted, detached) and the kind in the top byte. The
// handles of the operations table are the objects themselves.
//
// Roots and collections count their handles (every open and create adds one,
// every close drops one; an enumeration context holds its collection), as
// records count their references. Deleting one takes it out of its table at
// once; one nobody holds is freed then, a held one is marked deleted, waits
// on a detached list and is freed at its last close (or at the store's end).
// A deleted root or collection refuses new children with STATUS_KEY_DELETED
// and its enumerations find nothing; records held in it keep working.

#define QV_TRACE_FACILITY 5

#include "sensor/stores/volatile_store.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kLiveMark = 0xC5;
constexpr ULONG kFreedMark = 0xB4;
constexpr ULONG kFlagPool = 0x01u << 8;
constexpr ULONG kFlagDeleted = 0x02u << 8;
// A record or collection taken out of its table while still held: its
// element now belongs to it.
constexpr ULONG kFlagDetached = 0x04u << 8;

enum : ULONG {
    kKindRoot = 0x80u << 24,
    kKindCollection = 0x40u << 24,
    kKindPartition = 0x20u << 24,
    kKindRecord = 0x10u << 24,
    kKindEnumeration = 0x08u << 24,
};

constexpr ULONG kStorePoolFlag = 1;

ULONG MakeHeader(ULONG kind, ULONG poolFlag) { return kind | (poolFlag != 0 ? kFlagPool : 0) | kLiveMark; }
ULONG PoolFlagOf(ULONG header) { return (header & kFlagPool) != 0 ? 1 : 0; }
void MarkFreed(ULONG *header) { __atomic_store_n(header, (*header & ~0xFFu) | kFreedMark, __ATOMIC_RELAXED); }

struct StmNameEntry {
    LONG References;
    UNICODE_STRING Name; // own copy (tag 2)
};

struct StmNameCache {
    RwLock Lock;
    RTL_GENERIC_TABLE Names;
    ULONG Count;
    ULONG PoolFlag;
};

struct PtnPartition;

struct PtnRoot {
    ULONG Header;
    RwLock Lock;
    RTL_GENERIC_TABLE Collections;
    ULONG Handles;            // under the global lock
    LIST_ENTRY DetachedLinks; // deleted and still held
};

struct PtnCollection {
    ULONG Header;
    GUID Id;       // the table key
    PtnRoot *Root; // not to be followed once deleted: the root may be gone
    PtnPartition *Partitions;
    ULONG PartitionCount;
    ULONG Handles;            // handles and enumeration contexts, under the detached lock
    LIST_ENTRY DetachedLinks; // deleted and still held
};

struct PtnRecord;

struct ValueBlock;

// Open addressing over the partition's records by name: a lookup by name
// touches one or two cache lines where the ordered table (kept for the
// enumeration order) touches two per level. Changed wherever the table is.
// A slot also names the record's first block of values, so that a lookup
// fetches the record and its values at once, not one after the other.
// The slot is 16 bytes, so four share a cache line: the top 16 bits of the
// values word hold the top 16 bits of the name's hash (most probes of
// another name end there), the rest the address of the first block.
struct RecordIndexSlot {
    PtnRecord *Record; // null, a record, or kIndexTombstone
    // Only ever fetched ahead, never read through: it follows the record's
    // first block, and a stale one (or an address that does not fit the low
    // 48 bits) costs a wasted fetch, never a wrong result.
    uintptr_t ValuesAndTag;
};
static_assert(sizeof(RecordIndexSlot) == 16);

struct RecordIndex {
    RecordIndexSlot *Slots;
    ULONG Capacity; // a power of two, or 0 before the first record
    ULONG Used;     // records and tombstones
};

struct PtnPartition {
    ULONG Header;
    RTL_GENERIC_TABLE Records;
    PtnCollection *Collection;
    RecordIndex Index;
};

struct ValueSlot {
    StmNameEntry *Name; // none when the slot is free
    union {
        UCHAR Inline[VOLATILE_STORE_INLINE_VALUE_BYTES];
        PUCHAR Heap;
    } Data;
    ULONG Length;
};

struct ValueBlock {
    LIST_ENTRY Links;
    ULONG SlotCount;
    ValueSlot Slots[VOLATILE_STORE_SLOTS_PER_BLOCK];
};

// A lookup reads the header and references, then Blocks and Name next to
// the name that follows the record in its node: the fields it does not read
// lie between.
struct PtnRecord {
    ULONG Header;
    LONG References;
    PtnPartition *Partition; // none once detached
    PWSTR NameBuffer;        // none when the name follows the record in its node
    LIST_ENTRY DetachedLinks;
    LIST_ENTRY Blocks;
    UNICODE_STRING Name; // the table key, over NameBuffer or the bytes after the record
    ULONG64 NameHash;
};

struct PtnEnumeration {
    ULONG Header;
    PtnPartition *Partition;
    BOOLEAN Restart;
    NTSTATUS Status;
    // The name of the record last returned (tag 958): the position lives in
    // the context, not in the partition's table.
    UNICODE_STRING Position;
};

struct RootSlot {
    GUID Id;
    PtnRoot *Root;
};

// The module state. The detached lists of records and collections, and the
// collections' handle counts, have a leaf lock of their own because a last
// close may come under any other lock, or none. Deleted roots still held
// are kept under the global lock.
struct VolatileGlobals {
    RwLock Lock;
    RootSlot Slots[VOLATILE_STORE_ROOT_SLOTS];
    STM_ALLOCATE_ROUTINE Allocate;
    STM_FREE_ROUTINE Free;
    StmNameCache *Cache;
    RwLock DetachedLock;
    LIST_ENTRY Detached;
    LIST_ENTRY DetachedCollections;
    LIST_ENTRY DetachedRoots;
};

VolatileGlobals g_Store;

PVOID DefaultAllocate(ULONG poolFlag, SIZE_T size, ULONG tag)
{
    return ExAllocatePoolWithTag(static_cast<int>(poolFlag), size != 0 ? size : 1, tag);
}

void DefaultFree(PVOID block, ULONG tag) { ExFreePoolWithTag(block, tag); }

PVOID StmPoolAlloc(ULONG poolFlag, SIZE_T size, ULONG tag) { return g_Store.Allocate(poolFlag, size, tag); }
void StmPoolFree(PVOID block, ULONG tag)
{
    if (block != nullptr) {
        g_Store.Free(block, tag);
    }
}

bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

ULONG TablePoolFlag(PRTL_GENERIC_TABLE table)
{
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(table->TableContext));
}
PVOID PoolFlagContext(ULONG poolFlag) { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(poolFlag)); }

// RtlCompareUnicodeString's case-sensitive order, in place: every level of
// a table walk compares, and names of one kind share long prefixes. Four
// units are compared at once; the lowest differing unit of a word decides.
RTL_GENERIC_COMPARE_RESULTS CompareNames(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    const ULONG unitsA = a->Length / sizeof(WCHAR);
    const ULONG unitsB = b->Length / sizeof(WCHAR);
    const ULONG shorter = unitsA < unitsB ? unitsA : unitsB;
    const WCHAR *x = a->Buffer;
    const WCHAR *y = b->Buffer;
    ULONG i = 0;
    for (; i + 4 <= shorter; i += 4) {
        ULONG64 wordX;
        ULONG64 wordY;
        memcpy(&wordX, x + i, sizeof(wordX));
        memcpy(&wordY, y + i, sizeof(wordY));
        if (wordX != wordY) {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(wordX ^ wordY)) / 16;
            return x[i + at] < y[i + at] ? GenericLessThan : GenericGreaterThan;
        }
    }
    for (; i < shorter; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? GenericLessThan : GenericGreaterThan;
        }
    }
    return unitsA < unitsB ? GenericLessThan : unitsA > unitsB ? GenericGreaterThan : GenericEqual;
}

// ---- Table routines -------------------------------------------------------

// Collections are ordered by their GUID read as one 128-bit number whose most
// significant byte is byte 15.
RTL_GENERIC_COMPARE_RESULTS CompareCollections(PRTL_GENERIC_TABLE, PVOID first, PVOID second)
{
    const auto *a = reinterpret_cast<const UCHAR *>(&static_cast<PtnCollection *>(first)->Id);
    const auto *b = reinterpret_cast<const UCHAR *>(&static_cast<PtnCollection *>(second)->Id);
    for (int i = sizeof(GUID) - 1; i >= 0; --i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? GenericLessThan : GenericGreaterThan;
        }
    }
    return GenericEqual;
}

PVOID AllocateCollectionNode(PRTL_GENERIC_TABLE table, ULONG size)
{
    PVOID node = StmPoolAlloc(TablePoolFlag(table), size, QV_TAG_PTN_COLLECTION);
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for a collection");
    }
    return node;
}

// A detached collection's node now belongs to the collection itself.
void FreeCollectionNode(PRTL_GENERIC_TABLE, PVOID node)
{
    auto *collection =
        static_cast<PtnCollection *>(RtlGenericTableNodeData(static_cast<PRTL_BALANCED_LINKS>(node)));
    if ((__atomic_load_n(&collection->Header, __ATOMIC_ACQUIRE) & kFlagDetached) != 0) {
        return;
    }
    StmPoolFree(node, QV_TAG_PTN_COLLECTION);
}

RTL_GENERIC_COMPARE_RESULTS CompareRecords(PRTL_GENERIC_TABLE, PVOID first, PVOID second)
{
    return CompareNames(&static_cast<PtnRecord *>(first)->Name, &static_cast<PtnRecord *>(second)->Name);
}

PVOID AllocateRecordNode(PRTL_GENERIC_TABLE table, ULONG size)
{
    PVOID node = StmPoolAlloc(TablePoolFlag(table), size, QV_TAG_PTN_RECORD);
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for a record");
    }
    return node;
}

// A detached record's node now belongs to the record itself.
void FreeRecordNode(PRTL_GENERIC_TABLE, PVOID node)
{
    auto *record = static_cast<PtnRecord *>(RtlGenericTableNodeData(static_cast<PRTL_BALANCED_LINKS>(node)));
    if ((__atomic_load_n(&record->Header, __ATOMIC_ACQUIRE) & kFlagDetached) != 0) {
        return;
    }
    StmPoolFree(node, QV_TAG_PTN_RECORD);
}

RTL_GENERIC_COMPARE_RESULTS CompareNameEntries(PRTL_GENERIC_TABLE, PVOID first, PVOID second)
{
    return CompareNames(&static_cast<StmNameEntry *>(first)->Name, &static_cast<StmNameEntry *>(second)->Name);
}

PVOID AllocateNameNode(PRTL_GENERIC_TABLE table, ULONG size)
{
    PVOID node = StmPoolAlloc(TablePoolFlag(table), size, QV_TAG_STM_NAME_ENTRY);
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for STM_NAME_ENTRY");
    }
    return node;
}

void FreeNameNode(PRTL_GENERIC_TABLE, PVOID node) { StmPoolFree(node, QV_TAG_STM_NAME_ENTRY); }

// ---- Name cache -----------------------------------------------------------

NTSTATUS NameCacheInitialize()
{
    auto *cache = static_cast<StmNameCache *>(StmPoolAlloc(kStorePoolFlag, sizeof(StmNameCache), QV_TAG_STM_NAME_CACHE));
    if (cache == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeNameCache failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (&cache->Lock) RwLock();
    NTSTATUS status = cache->Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeNameCache failed");
        cache->Lock.~RwLock();
        StmPoolFree(cache, QV_TAG_STM_NAME_CACHE);
        return status;
    }
    RtlInitializeGenericTableAvl(&cache->Names, CompareNameEntries, AllocateNameNode, FreeNameNode,
                                 PoolFlagContext(kStorePoolFlag));
    cache->Count = 0;
    cache->PoolFlag = kStorePoolFlag;
    g_Store.Cache = cache;
    return STATUS_SUCCESS;
}

void NameCacheDestroy()
{
    StmNameCache *cache = g_Store.Cache;
    if (cache == nullptr) {
        return;
    }
    while (auto *entry = static_cast<StmNameEntry *>(RtlEnumerateGenericTableAvl(&cache->Names, TRUE))) {
        UNICODE_STRING copy = entry->Name;
        RtlDeleteNodeGenericTableAvl(&cache->Names, RtlGenericTableDataNode(entry));
        RtlFreeUnicodeString(&copy);
    }
    cache->Lock.~RwLock();
    StmPoolFree(cache, QV_TAG_STM_NAME_CACHE);
    g_Store.Cache = nullptr;
}

// Every record of a kind names its values alike, so nearly every write finds
// its name already cached: that lookup takes the lock shared, and a release
// that is not the last takes no lock, so that the ring threads writing
// records at once do not queue on the one cache.
NTSTATUS AcquireName(PCUNICODE_STRING name, StmNameEntry **out)
{
    StmNameCache *cache = g_Store.Cache;
    StmNameEntry key = {0, *name};
    cache->Lock.AcquireShared();
    auto *found = static_cast<StmNameEntry *>(RtlLookupElementGenericTableAvl(&cache->Names, &key));
    if (found != nullptr) {
        // A cached entry holds a reference; only the exclusive lock takes
        // the last one away, so it stays while the shared lock is held.
        __atomic_add_fetch(&found->References, 1, __ATOMIC_RELAXED);
        cache->Lock.ReleaseShared();
        *out = found;
        return STATUS_SUCCESS;
    }
    cache->Lock.ReleaseShared();
    BOOLEAN isNew = FALSE;
    cache->Lock.AcquireExclusive();
    auto *entry =
        static_cast<StmNameEntry *>(RtlInsertElementGenericTableAvl(&cache->Names, &key, sizeof(key), &isNew));
    if (entry == nullptr) {
        cache->Lock.ReleaseExclusive();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (isNew) {
        // Until the copy is made the element points at the caller's text.
        UNICODE_STRING copy = {};
        if (!NT_SUCCESS(RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, name, &copy))) {
            RtlDeleteNodeGenericTableAvl(&cache->Names, RtlGenericTableDataNode(entry));
            cache->Lock.ReleaseExclusive();
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeNameCache failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entry->Name = copy;
        __atomic_store_n(&entry->References, 1, __ATOMIC_RELAXED);
        cache->Count++;
    } else {
        __atomic_add_fetch(&entry->References, 1, __ATOMIC_RELAXED);
    }
    cache->Lock.ReleaseExclusive();
    *out = entry;
    return STATUS_SUCCESS;
}

void ReleaseName(StmNameEntry *entry)
{
    // Not the last reference: a plain decrement, as no one can delete the
    // entry while this one is held.
    LONG references = __atomic_load_n(&entry->References, __ATOMIC_RELAXED);
    while (references > 1) {
        if (__atomic_compare_exchange_n(&entry->References, &references, references - 1, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            return;
        }
    }
    StmNameCache *cache = g_Store.Cache;
    cache->Lock.AcquireExclusive();
    if (__atomic_sub_fetch(&entry->References, 1, __ATOMIC_ACQ_REL) == 0) {
        UNICODE_STRING copy = entry->Name;
        RtlDeleteNodeGenericTableAvl(&cache->Names, RtlGenericTableDataNode(entry));
        RtlFreeUnicodeString(&copy);
        cache->Count--;
    }
    cache->Lock.ReleaseExclusive();
}

// ---- Values ---------------------------------------------------------------

ValueBlock *BlockOf(LIST_ENTRY *links) { return CONTAINING_RECORD(links, ValueBlock, Links); }

// Names of one length (the value names are GUID texts) mostly differ in
// their last characters: those are compared first, in place.
bool SameText(const void *a, const void *b, ULONG length)
{
    if (length >= sizeof(ULONG64)) {
        ULONG64 tailA;
        ULONG64 tailB;
        memcpy(&tailA, static_cast<const UCHAR *>(a) + length - sizeof(tailA), sizeof(tailA));
        memcpy(&tailB, static_cast<const UCHAR *>(b) + length - sizeof(tailB), sizeof(tailB));
        if (tailA != tailB) {
            return false;
        }
    }
    return memcmp(a, b, length) == 0;
}

ValueSlot *FindValue(PtnRecord *record, PCUNICODE_STRING name, ValueBlock **block)
{
    for (LIST_ENTRY *links = record->Blocks.Flink; links != &record->Blocks; links = links->Flink) {
        ValueBlock *candidate = BlockOf(links);
        for (ValueSlot &slot : candidate->Slots) {
            if (slot.Name != nullptr && slot.Name->Name.Length == name->Length &&
                SameText(slot.Name->Name.Buffer, name->Buffer, name->Length)) {
                if (block != nullptr) {
                    *block = candidate;
                }
                return &slot;
            }
        }
    }
    return nullptr;
}

ValueSlot *FindFreeSlot(PtnRecord *record)
{
    for (LIST_ENTRY *links = record->Blocks.Flink; links != &record->Blocks; links = links->Flink) {
        for (ValueSlot &slot : BlockOf(links)->Slots) {
            if (slot.Name == nullptr) {
                return &slot;
            }
        }
    }
    return nullptr;
}

const UCHAR *SlotData(const ValueSlot *slot)
{
    return slot->Length <= VOLATILE_STORE_INLINE_VALUE_BYTES ? slot->Data.Inline : slot->Data.Heap;
}

// Replaces the slot's data; on failure the slot is as it was.
NTSTATUS WriteValueInBuffer(ValueSlot *slot, ULONG poolFlag, const ValueBuffer *value)
{
    ULONG length = value->Length;
    PUCHAR previous = slot->Length > VOLATILE_STORE_INLINE_VALUE_BYTES ? slot->Data.Heap : nullptr;
    if (length <= VOLATILE_STORE_INLINE_VALUE_BYTES) {
        UCHAR bytes[VOLATILE_STORE_INLINE_VALUE_BYTES] = {};
        if (length != 0) {
            memcpy(bytes, value->Data, length);
        }
        memcpy(slot->Data.Inline, bytes, sizeof(bytes));
        slot->Length = length;
        StmPoolFree(previous, QV_TAG_STM_VALUE_DATA);
        return STATUS_SUCCESS;
    }
    if (previous != nullptr && slot->Length >= length) {
        memmove(previous, value->Data, length);
        slot->Length = length;
        return STATUS_SUCCESS;
    }
    auto *data = static_cast<PUCHAR>(StmPoolAlloc(poolFlag, length, QV_TAG_STM_VALUE_DATA));
    if (data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WriteValueInBuffer failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(data, value->Data, length);
    slot->Data.Heap = data;
    slot->Length = length;
    StmPoolFree(previous, QV_TAG_STM_VALUE_DATA);
    return STATUS_SUCCESS;
}

void ClearSlot(ValueSlot *slot)
{
    ReleaseName(slot->Name);
    if (slot->Length > VOLATILE_STORE_INLINE_VALUE_BYTES) {
        StmPoolFree(slot->Data.Heap, QV_TAG_STM_VALUE_DATA);
    }
    memset(slot, 0, sizeof(*slot));
}

ValueBlock *AllocateValues(ULONG poolFlag)
{
    auto *block = static_cast<ValueBlock *>(StmPoolAlloc(poolFlag, sizeof(ValueBlock), QV_TAG_STM_VALUE_BLOCK));
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AllocateValues failed");
        return nullptr;
    }
    memset(block, 0, sizeof(*block));
    block->SlotCount = VOLATILE_STORE_SLOTS_PER_BLOCK;
    return block;
}

// The record's first block of values, or none.
const ValueBlock *FirstBlock(const PtnRecord *record)
{
    const LIST_ENTRY *first = record->Blocks.Flink;
    return first == &record->Blocks ? nullptr : BlockOf(const_cast<LIST_ENTRY *>(first));
}

// Only the head of the block, where a value search starts: fetching every
// line of it held up the lookup that issued them for longer than it saved.
void PrefetchValues(const ValueBlock *block)
{
    if (block != nullptr) {
        __builtin_prefetch(block);
    }
}

// ---- The records' hash index -----------------------------------------------

// Record names up to this length are kept in the record's table node.
constexpr ULONG kInlineRecordNameBytes = 128;

PtnRecord *const kIndexTombstone = reinterpret_cast<PtnRecord *>(uintptr_t{1});

// Folds the 128-bit product of two words: sixteen bytes of name per step.
ULONG64 MixWords(ULONG64 a, ULONG64 b)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<ULONG64>(product) ^ static_cast<ULONG64>(product >> 64);
}

ULONG64 LoadWord(const UCHAR *bytes)
{
    ULONG64 word;
    memcpy(&word, bytes, sizeof(word));
    return word;
}

ULONG64 HashName(PCUNICODE_STRING name)
{
    constexpr ULONG64 kSeed = 0x9E3779B97F4A7C15ull;
    constexpr ULONG64 kFirst = 0xA0761D6478BD642Full;
    constexpr ULONG64 kSecond = 0xE7037ED1A0B428DBull;
    const auto *bytes = reinterpret_cast<const UCHAR *>(name->Buffer);
    const ULONG length = name->Length;
    ULONG64 hash = kSeed ^ length;
    ULONG i = 0;
    for (; i + 16 < length; i += 16) {
        hash = MixWords(LoadWord(bytes + i) ^ kFirst ^ hash, LoadWord(bytes + i + 8) ^ kSecond);
    }
    // The last sixteen bytes, overlapping the ones above when the name has
    // more: no copy of a variable length.
    ULONG64 low = 0;
    ULONG64 high = 0;
    if (length >= 16) {
        low = LoadWord(bytes + length - 16);
        high = LoadWord(bytes + length - 8);
    } else if (length >= 8) {
        low = LoadWord(bytes);
        high = LoadWord(bytes + length - 8);
    } else if (length != 0) {
        memcpy(&low, bytes, length);
    }
    return MixWords(low ^ kFirst ^ hash, high ^ kSecond ^ length);
}

// A short name is read where it lies, after the record, not through its
// buffer pointer: the two loads then go out together.
bool SameName(const PtnRecord *record, PCUNICODE_STRING name)
{
    const void *text = name->Length <= kInlineRecordNameBytes ? static_cast<const void *>(record + 1)
                                                              : record->Name.Buffer;
    return record->Name.Length == name->Length && SameText(text, name->Buffer, name->Length);
}

bool IsLive(const RecordIndexSlot &slot) { return slot.Record != nullptr && slot.Record != kIndexTombstone; }

constexpr unsigned kTagShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t{1} << kTagShift) - 1;

uintptr_t TagOf(ULONG64 hash) { return static_cast<uintptr_t>(hash >> kTagShift) << kTagShift; }

uintptr_t ValuesAndTag(ULONG64 hash, const ValueBlock *values)
{
    return TagOf(hash) | (reinterpret_cast<uintptr_t>(values) & kAddressMask);
}

// The record of the name, whose HashName is hash.
PtnRecord *IndexFind(const PtnPartition *partition, PCUNICODE_STRING name, ULONG64 hash)
{
    const RecordIndex &index = partition->Index;
    if (index.Capacity == 0) {
        return nullptr;
    }
    const uintptr_t tag = TagOf(hash);
    const ULONG mask = index.Capacity - 1;
    for (ULONG at = static_cast<ULONG>(hash) & mask;; at = (at + 1) & mask) {
        const RecordIndexSlot &slot = index.Slots[at];
        if (slot.Record == nullptr) {
            return nullptr;
        }
        if ((slot.ValuesAndTag & ~kAddressMask) == tag && slot.Record != kIndexTombstone) {
            // An opened record is read or written next.
            const uintptr_t values = slot.ValuesAndTag & kAddressMask;
            PrefetchValues(values != 0 ? reinterpret_cast<const ValueBlock *>(values) : nullptr);
            if (SameName(slot.Record, name)) {
                return slot.Record;
            }
        }
    }
}

void IndexPlace(RecordIndexSlot *slots, ULONG capacity, PtnRecord *record)
{
    const ULONG mask = capacity - 1;
    ULONG at = static_cast<ULONG>(record->NameHash) & mask;
    while (slots[at].Record != nullptr) {
        at = (at + 1) & mask;
    }
    slots[at] = {record, ValuesAndTag(record->NameHash, FirstBlock(record))};
}

// Follows a change of the record's first block of values.
void IndexUpdateValues(PtnRecord *record)
{
    PtnPartition *partition = record->Partition;
    if (partition == nullptr || partition->Index.Capacity == 0) {
        return;
    }
    RecordIndex &index = partition->Index;
    const ULONG mask = index.Capacity - 1;
    for (ULONG at = static_cast<ULONG>(record->NameHash) & mask; index.Slots[at].Record != nullptr;
         at = (at + 1) & mask) {
        if (index.Slots[at].Record == record) {
            index.Slots[at].ValuesAndTag = ValuesAndTag(record->NameHash, FirstBlock(record));
            return;
        }
    }
}

// Makes room for one more record: the table stays at most half full, and
// a rebuilt one at most a third (records and tombstones both count), so a
// lookup mostly reads one slot and the table stays small.
NTSTATUS IndexReserve(PtnPartition *partition)
{
    RecordIndex &index = partition->Index;
    if (index.Capacity != 0 && (index.Used + 1) * 2 <= index.Capacity) {
        return STATUS_SUCCESS;
    }
    ULONG live = 0;
    for (ULONG i = 0; i < index.Capacity; ++i) {
        live += IsLive(index.Slots[i]) ? 1 : 0;
    }
    ULONG capacity = 16;
    while ((live + 1) * 3 > capacity) {
        if (capacity > (1u << 30)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        capacity *= 2;
    }
    auto *slots = static_cast<RecordIndexSlot *>(StmPoolAlloc(
        PoolFlagOf(partition->Header), SIZE_T{capacity} * sizeof(RecordIndexSlot), QV_TAG_PTN_RECORD_INDEX));
    if (slots == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(slots, 0, SIZE_T{capacity} * sizeof(RecordIndexSlot));
    for (ULONG i = 0; i < index.Capacity; ++i) {
        if (IsLive(index.Slots[i])) {
            IndexPlace(slots, capacity, index.Slots[i].Record);
        }
    }
    StmPoolFree(index.Slots, QV_TAG_PTN_RECORD_INDEX);
    // Atomic stores for VolatileStorePrefetchRecord, which reads them
    // without the partition lock.
    __atomic_store_n(&index.Slots, slots, __ATOMIC_RELAXED);
    __atomic_store_n(&index.Capacity, capacity, __ATOMIC_RELAXED);
    index.Used = live;
    return STATUS_SUCCESS;
}

void IndexRemove(PtnPartition *partition, PtnRecord *record)
{
    RecordIndex &index = partition->Index;
    if (index.Capacity == 0) {
        return;
    }
    const ULONG mask = index.Capacity - 1;
    for (ULONG at = static_cast<ULONG>(record->NameHash) & mask; index.Slots[at].Record != nullptr;
         at = (at + 1) & mask) {
        if (index.Slots[at].Record == record) {
            index.Slots[at].Record = kIndexTombstone;
            return;
        }
    }
}

// Takes a record out of its partition's table and index.
void RemoveFromPartition(PtnPartition *partition, PtnRecord *record)
{
    IndexRemove(partition, record);
    RtlDeleteNodeGenericTableAvl(&partition->Records, RtlGenericTableDataNode(record));
}

void FreeIndex(PtnPartition *partition)
{
    StmPoolFree(partition->Index.Slots, QV_TAG_PTN_RECORD_INDEX);
    __atomic_store_n(&partition->Index.Slots, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&partition->Index.Capacity, 0u, __ATOMIC_RELAXED);
    partition->Index.Used = 0;
}

// ---- Records --------------------------------------------------------------

PtnRecord *RecordOfNode(PVOID node) { return static_cast<PtnRecord *>(RtlGenericTableNodeData(static_cast<PRTL_BALANCED_LINKS>(node))); }

// Frees the values and the name of a record; the element itself is freed by
// the caller.
void FreeRecordContents(PtnRecord *record)
{
    while (!IsListEmpty(&record->Blocks)) {
        LIST_ENTRY *links = record->Blocks.Flink;
        RemoveEntryList(links);
        ValueBlock *block = BlockOf(links);
        for (ValueSlot &slot : block->Slots) {
            if (slot.Name != nullptr) {
                ClearSlot(&slot);
            }
        }
        StmPoolFree(block, QV_TAG_STM_VALUE_BLOCK);
    }
    MarkFreed(&record->Header);
}

void FreeDetachedRecord(PtnRecord *record)
{
    PWSTR nameBuffer = record->NameBuffer;
    FreeRecordContents(record);
    StmPoolFree(RtlGenericTableDataNode(record), QV_TAG_PTN_RECORD);
    StmPoolFree(nameBuffer, QV_TAG_PTN_RECORD_NAME);
}

// Drops one reference; the last reference of a deleted record frees it.
void ReleaseRecord(PtnRecord *record)
{
    if (__atomic_sub_fetch(&record->References, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    ULONG header = __atomic_load_n(&record->Header, __ATOMIC_ACQUIRE);
    if ((header & kFlagDeleted) == 0) {
        return; // stays in its table, unreferenced
    }
    if ((header & kFlagDetached) != 0) {
        g_Store.DetachedLock.AcquireExclusive();
        RemoveEntryList(&record->DetachedLinks);
        g_Store.DetachedLock.ReleaseExclusive();
        FreeDetachedRecord(record);
        return;
    }
    PWSTR nameBuffer = record->NameBuffer;
    PtnPartition *partition = record->Partition;
    FreeRecordContents(record);
    RemoveFromPartition(partition, record);
    StmPoolFree(nameBuffer, QV_TAG_PTN_RECORD_NAME);
}

// Empties a partition of a deleted collection. A record nobody holds is
// freed; a held one is marked deleted, taken out of the table and kept on the
// detached list until its last close (or the store's end).
void DrainPartition(PtnPartition *partition)
{
    while (auto *record = static_cast<PtnRecord *>(RtlEnumerateGenericTableAvl(&partition->Records, TRUE))) {
        // Hold the record while deciding, so a holder's concurrent last close
        // cannot free it under this walk.
        LONG held = __atomic_fetch_add(&record->References, 1, __ATOMIC_ACQ_REL);
        if (held == 0) {
            PWSTR nameBuffer = record->NameBuffer;
            FreeRecordContents(record);
            RemoveFromPartition(partition, record);
            StmPoolFree(nameBuffer, QV_TAG_PTN_RECORD_NAME);
            continue;
        }
        record->Partition = nullptr;
        g_Store.DetachedLock.AcquireExclusive();
        InsertTailList(&g_Store.Detached, &record->DetachedLinks);
        g_Store.DetachedLock.ReleaseExclusive();
        __atomic_fetch_or(&record->Header, kFlagDeleted | kFlagDetached, __ATOMIC_ACQ_REL);
        RemoveFromPartition(partition, record);
        ReleaseRecord(record);
    }
}

// ---- Collections and roots ------------------------------------------------

bool IsDeleted(const ULONG *header) { return (__atomic_load_n(header, __ATOMIC_ACQUIRE) & kFlagDeleted) != 0; }

// Frees the records (held ones are detached) and the partitions.
void FreeCollectionContents(PtnCollection *collection)
{
    for (ULONG i = 0; i < collection->PartitionCount; ++i) {
        DrainPartition(&collection->Partitions[i]);
        FreeIndex(&collection->Partitions[i]);
        MarkFreed(&collection->Partitions[i].Header);
    }
    StmPoolFree(collection->Partitions, QV_TAG_PTN_PARTITIONS);
    collection->Partitions = nullptr;
    MarkFreed(&collection->Header);
}

// A deleted collection out of its root's table, at its last close.
void FreeDetachedCollection(PtnCollection *collection)
{
    FreeCollectionContents(collection);
    StmPoolFree(RtlGenericTableDataNode(collection), QV_TAG_PTN_COLLECTION);
}

void HoldCollection(PtnCollection *collection)
{
    g_Store.DetachedLock.AcquireExclusive();
    collection->Handles++;
    g_Store.DetachedLock.ReleaseExclusive();
}

// Drops one handle; the last one of a deleted collection frees it. A close
// without an open changes nothing.
void ReleaseCollection(PtnCollection *collection)
{
    g_Store.DetachedLock.AcquireExclusive();
    bool last = false;
    if (collection->Handles != 0 && --collection->Handles == 0 && IsDeleted(&collection->Header)) {
        RemoveEntryList(&collection->DetachedLinks);
        last = true;
    }
    g_Store.DetachedLock.ReleaseExclusive();
    if (last) {
        FreeDetachedCollection(collection);
    }
}

// Takes a collection out of its root's table, under the root's lock held
// exclusive. One nobody holds is freed with everything in it. A held one is
// marked deleted and waits on the detached list for its last close; with
// drain its records go now (the caller has no work running in it), else they
// stay until then, since a store deletion may run beside work in the
// collection's partitions, which their holders' partition locks guard.
void DeleteCollectionLocked(PtnCollection *collection, bool drain)
{
    PtnRoot *root = collection->Root;
    g_Store.DetachedLock.AcquireExclusive();
    const bool held = collection->Handles != 0;
    if (held) {
        // Held by this deletion too, so that a last close meanwhile leaves it.
        collection->Handles++;
        __atomic_fetch_or(&collection->Header, kFlagDeleted | kFlagDetached, __ATOMIC_ACQ_REL);
        InsertTailList(&g_Store.DetachedCollections, &collection->DetachedLinks);
    }
    g_Store.DetachedLock.ReleaseExclusive();
    if (!held) {
        FreeCollectionContents(collection);
        RtlDeleteNodeGenericTableAvl(&root->Collections, RtlGenericTableDataNode(collection));
        return;
    }
    RtlDeleteNodeGenericTableAvl(&root->Collections, RtlGenericTableDataNode(collection));
    if (drain) {
        for (ULONG i = 0; i < collection->PartitionCount; ++i) {
            DrainPartition(&collection->Partitions[i]);
        }
    }
    ReleaseCollection(collection);
}

void FreeRoot(PtnRoot *root)
{
    MarkFreed(&root->Header);
    root->Lock.~RwLock();
    StmPoolFree(root, QV_TAG_PTN_ROOT);
}

// The store's end: the root and every collection in it go, held or not.
void DestroyRoot(PtnRoot *root)
{
    root->Lock.AcquireExclusive();
    while (auto *collection = static_cast<PtnCollection *>(RtlEnumerateGenericTableAvl(&root->Collections, TRUE))) {
        FreeCollectionContents(collection);
        RtlDeleteNodeGenericTableAvl(&root->Collections, RtlGenericTableDataNode(collection));
    }
    root->Lock.ReleaseExclusive();
    FreeRoot(root);
}

NTSTATUS PtnCreateRoot(PtnRoot **out)
{
    auto *root = static_cast<PtnRoot *>(StmPoolAlloc(kStorePoolFlag, sizeof(PtnRoot), QV_TAG_PTN_ROOT));
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StmPoolAlloc failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    root->Header = MakeHeader(kKindRoot, kStorePoolFlag);
    new (&root->Lock) RwLock();
    NTSTATUS status = root->Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        root->Lock.~RwLock();
        StmPoolFree(root, QV_TAG_PTN_ROOT);
        return status;
    }
    RtlInitializeGenericTableAvl(&root->Collections, CompareCollections, AllocateCollectionNode, FreeCollectionNode,
                                 PoolFlagContext(kStorePoolFlag));
    root->Handles = 0;
    InitializeListHead(&root->DetachedLinks);
    *out = root;
    return STATUS_SUCCESS;
}

NTSTATUS PtnCreateCollection(PtnRoot *root, const GUID *id, ULONG partitionCount, PtnCollection **out)
{
    ULONG poolFlag = PoolFlagOf(root->Header);
    PtnCollection key = {};
    key.Id = *id;
    BOOLEAN isNew = FALSE;
    root->Lock.AcquireExclusive();
    if (IsDeleted(&root->Header)) {
        root->Lock.ReleaseExclusive();
        return STATUS_KEY_DELETED;
    }
    auto *collection =
        static_cast<PtnCollection *>(RtlInsertElementGenericTableAvl(&root->Collections, &key, sizeof(key), &isNew));
    if (collection == nullptr) {
        root->Lock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!isNew) {
        HoldCollection(collection);
        root->Lock.ReleaseExclusive();
        *out = collection;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PtnPartition *partitions = nullptr;
    if (partitionCount > VOLATILE_STORE_MAX_PARTITIONS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many partitions:%d", static_cast<int>(partitionCount));
        status = STATUS_INTEGER_OVERFLOW;
    } else {
        partitions = static_cast<PtnPartition *>(
            StmPoolAlloc(poolFlag, SIZE_T{partitionCount} * sizeof(PtnPartition), QV_TAG_PTN_PARTITIONS));
        if (partitions == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Partition allocation failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        RtlDeleteNodeGenericTableAvl(&root->Collections, RtlGenericTableDataNode(collection));
        root->Lock.ReleaseExclusive();
        return status;
    }
    for (ULONG i = 0; i < partitionCount; ++i) {
        PtnPartition *partition = &partitions[i];
        memset(partition, 0, sizeof(*partition));
        partition->Header = MakeHeader(kKindPartition, poolFlag);
        RtlInitializeGenericTableAvl(&partition->Records, CompareRecords, AllocateRecordNode, FreeRecordNode,
                                     PoolFlagContext(poolFlag));
        partition->Collection = collection;
    }
    collection->Header = MakeHeader(kKindCollection, poolFlag);
    collection->Root = root;
    collection->Partitions = partitions;
    collection->PartitionCount = partitionCount;
    collection->Handles = 1;
    InitializeListHead(&collection->DetachedLinks);
    root->Lock.ReleaseExclusive();
    *out = collection;
    return STATUS_SUCCESS;
}

// ---- The operations table -------------------------------------------------

NTSTATUS VsOpenStore(const GUID *storeId, BOOLEAN *created, STM_HANDLE *store)
{
    g_Store.Lock.AcquireExclusive();
    RootSlot *target = nullptr;
    RootSlot *free = nullptr;
    for (RootSlot &slot : g_Store.Slots) {
        if (SameGuid(slot.Id, *storeId)) {
            if (slot.Root != nullptr) {
                slot.Root->Handles++;
                g_Store.Lock.ReleaseExclusive();
                if (created != nullptr) {
                    *created = FALSE;
                }
                *store = slot.Root;
                return STATUS_SUCCESS;
            }
            target = &slot;
            break;
        }
        if (slot.Root == nullptr && free == nullptr) {
            free = &slot;
        }
    }
    if (target == nullptr) {
        target = free;
    }
    if (target == nullptr) {
        g_Store.Lock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "No free store slot");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PtnRoot *root = nullptr;
    NTSTATUS status = PtnCreateRoot(&root);
    if (!NT_SUCCESS(status)) {
        g_Store.Lock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnCreateRoot failed:%!STATUS!", status);
        return status;
    }
    target->Id = *storeId;
    target->Root = root;
    root->Handles = 1;
    g_Store.Lock.ReleaseExclusive();
    if (created != nullptr) {
        *created = TRUE;
    }
    *store = root;
    return STATUS_SUCCESS;
}

NTSTATUS VsNothing(STM_HANDLE) { return STATUS_SUCCESS; }

// Drops one handle; the last one of a deleted root frees it. A close without
// an open changes nothing.
NTSTATUS VsCloseStore(STM_HANDLE store)
{
    auto *root = static_cast<PtnRoot *>(store);
    g_Store.Lock.AcquireExclusive();
    if (root->Handles != 0 && --root->Handles == 0 && IsDeleted(&root->Header)) {
        RemoveEntryList(&root->DetachedLinks);
        FreeRoot(root);
    }
    g_Store.Lock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

// The slot is free at once; collections and a root still held wait for
// their last close.
NTSTATUS VsDeleteStore(STM_HANDLE store)
{
    g_Store.Lock.AcquireExclusive();
    for (RootSlot &slot : g_Store.Slots) {
        if (slot.Root != nullptr && slot.Root == store) {
            PtnRoot *root = slot.Root;
            slot = {};
            root->Lock.AcquireExclusive();
            __atomic_fetch_or(&root->Header, kFlagDeleted, __ATOMIC_ACQ_REL);
            while (auto *collection =
                       static_cast<PtnCollection *>(RtlEnumerateGenericTableAvl(&root->Collections, TRUE))) {
                DeleteCollectionLocked(collection, false);
            }
            root->Lock.ReleaseExclusive();
            if (root->Handles == 0) {
                FreeRoot(root);
            } else {
                InsertTailList(&g_Store.DetachedRoots, &root->DetachedLinks);
            }
            g_Store.Lock.ReleaseExclusive();
            return STATUS_SUCCESS;
        }
    }
    g_Store.Lock.ReleaseExclusive();
    return STATUS_NOT_FOUND;
}

NTSTATUS VsCreateCollection(STM_HANDLE store, BOOLEAN isVolatile, const GUID *collectionId, ULONG partitionCount,
                            STM_HANDLE *collection)
{
    if (!isVolatile) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Non-volatile keys not supported in volatile store");
        return STATUS_INVALID_PARAMETER_2;
    }
    PtnCollection *created = nullptr;
    NTSTATUS status = PtnCreateCollection(static_cast<PtnRoot *>(store), collectionId, partitionCount, &created);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnCreateCollection failed:%!STATUS!", status);
        return status;
    }
    *collection = created;
    return STATUS_SUCCESS;
}

NTSTATUS VsOpenCollection(STM_HANDLE store, BOOLEAN isVolatile, const GUID *collectionId, STM_HANDLE *collection)
{
    if (!isVolatile) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Non-volatile keys not supported in volatile store");
        return STATUS_INVALID_PARAMETER_2;
    }
    auto *root = static_cast<PtnRoot *>(store);
    PtnCollection key = {};
    key.Id = *collectionId;
    root->Lock.AcquireShared();
    if (IsDeleted(&root->Header)) {
        root->Lock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnOpenCollection failed:%!STATUS!", STATUS_KEY_DELETED);
        return STATUS_KEY_DELETED;
    }
    auto *found = static_cast<PtnCollection *>(RtlLookupElementGenericTableAvl(&root->Collections, &key));
    if (found != nullptr) {
        HoldCollection(found);
    }
    root->Lock.ReleaseShared();
    if (found == nullptr) {
        NTSTATUS status = PtnCreateCollection(root, collectionId, 1, &found);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PtnCreateCollection failed:%!STATUS! collection:%!GUID!", status, collectionId);
            QV_TRACE(TRACE_LEVEL_ERROR, "PtnOpenCollection failed:%!STATUS!", status);
            return status;
        }
    }
    *collection = found;
    return STATUS_SUCCESS;
}

NTSTATUS VsCloseCollection(STM_HANDLE collection)
{
    ReleaseCollection(static_cast<PtnCollection *>(collection));
    return STATUS_SUCCESS;
}

// Deleting a deleted collection again succeeds and changes nothing. The
// global lock held shared keeps a store deletion, which takes the collection
// from its root, out of the way: the root of a collection not yet deleted
// lives until then.
NTSTATUS VsDeleteCollection(STM_HANDLE handle)
{
    auto *collection = static_cast<PtnCollection *>(handle);
    g_Store.Lock.AcquireShared();
    PtnRoot *root = IsDeleted(&collection->Header) ? nullptr : collection->Root;
    if (root != nullptr) {
        root->Lock.AcquireExclusive();
        if (!IsDeleted(&collection->Header)) {
            DeleteCollectionLocked(collection, true);
        }
        root->Lock.ReleaseExclusive();
    }
    g_Store.Lock.ReleaseShared();
    return STATUS_SUCCESS;
}

NTSTATUS VsOpenPartition(STM_HANDLE handle, ULONG index, STM_HANDLE *partition)
{
    auto *collection = static_cast<PtnCollection *>(handle);
    if (index >= collection->PartitionCount) {
        *partition = nullptr;
        return STATUS_NOT_FOUND;
    }
    *partition = &collection->Partitions[index];
    return STATUS_SUCCESS;
}

NTSTATUS PtnCreateRecord(PtnPartition *partition, PCUNICODE_STRING name, PtnRecord **out, BOOLEAN *created)
{
    if (IsDeleted(&partition->Collection->Header)) {
        return STATUS_KEY_DELETED;
    }
    // One hash of the name for the lookup and the new record's index entry.
    const ULONG64 hash = HashName(name);
    if (PtnRecord *existing = IndexFind(partition, name, hash)) {
        if ((__atomic_load_n(&existing->Header, __ATOMIC_ACQUIRE) & kFlagDeleted) != 0) {
            return STATUS_KEY_DELETED;
        }
        __atomic_add_fetch(&existing->References, 1, __ATOMIC_ACQ_REL);
        *created = FALSE;
        *out = existing;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(IndexReserve(partition))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A short name lives in the record's own node: a lookup then reads one
    // block, not two.
    const bool inlineName = name->Length <= kInlineRecordNameBytes;
    alignas(PtnRecord) UCHAR node[sizeof(PtnRecord) + kInlineRecordNameBytes + sizeof(WCHAR)] = {};
    auto *key = reinterpret_cast<PtnRecord *>(node);
    key->Name = *name;
    const ULONG nodeBytes = inlineName ? sizeof(PtnRecord) + name->Length + sizeof(WCHAR) : sizeof(PtnRecord);
    BOOLEAN isNew = FALSE;
    auto *record =
        static_cast<PtnRecord *>(RtlInsertElementGenericTableAvl(&partition->Records, key, nodeBytes, &isNew));
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!isNew) {
        if ((__atomic_load_n(&record->Header, __ATOMIC_ACQUIRE) & kFlagDeleted) != 0) {
            return STATUS_KEY_DELETED;
        }
        __atomic_add_fetch(&record->References, 1, __ATOMIC_ACQ_REL);
        *created = FALSE;
        *out = record;
        return STATUS_SUCCESS;
    }
    ULONG poolFlag = PoolFlagOf(partition->Header);
    record->Header = MakeHeader(kKindRecord, poolFlag);
    record->Partition = partition;
    InitializeListHead(&record->Blocks);
    InitializeListHead(&record->DetachedLinks);
    NTSTATUS status = STATUS_SUCCESS;
    PWSTR buffer = nullptr;
    if (inlineName) {
        buffer = reinterpret_cast<PWSTR>(record + 1);
    } else if (name->Length > VOLATILE_STORE_MAX_RECORD_NAME_BYTES) {
        status = STATUS_INTEGER_OVERFLOW;
        QV_TRACE(TRACE_LEVEL_ERROR, "Record name is too large:%!STATUS!", status);
    } else {
        buffer = static_cast<PWSTR>(StmPoolAlloc(poolFlag, SIZE_T{name->Length} + 2, QV_TAG_PTN_RECORD_NAME));
        if (buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "StmPoolAlloc failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        RtlDeleteNodeGenericTableAvl(&partition->Records, RtlGenericTableDataNode(record));
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnInitializeRecord failed:%!STATUS!", status);
        return status;
    }
    UNICODE_STRING own = {0, static_cast<USHORT>(name->Length + 2), buffer};
    RtlCopyUnicodeString(&own, name);
    record->Name = own;
    record->NameBuffer = inlineName ? nullptr : buffer;
    record->NameHash = hash;
    IndexPlace(partition->Index.Slots, partition->Index.Capacity, record);
    ++partition->Index.Used;
    __atomic_store_n(&record->References, 1, __ATOMIC_RELEASE);
    *created = TRUE;
    *out = record;
    return STATUS_SUCCESS;
}

NTSTATUS VsCreateRecord(STM_HANDLE partition, PCUNICODE_STRING name, BOOLEAN isVolatile, STM_HANDLE *record,
                        BOOLEAN *created)
{
    if (!isVolatile) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Non-volatile keys not supported in volatile store");
        return STATUS_INVALID_PARAMETER_3;
    }
    PtnRecord *found = nullptr;
    BOOLEAN isNew = FALSE;
    NTSTATUS status = PtnCreateRecord(static_cast<PtnPartition *>(partition), name, &found, &isNew);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnCreateRecord failed:%!STATUS!", status);
        return status;
    }
    if (created != nullptr) {
        *created = isNew;
    }
    *record = found;
    return STATUS_SUCCESS;
}

NTSTATUS VsOpenRecord(STM_HANDLE handle, PCUNICODE_STRING name, STM_HANDLE *record)
{
    auto *partition = static_cast<PtnPartition *>(handle);
    if (IsDeleted(&partition->Collection->Header)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnOpenRecord failed:%!STATUS!", STATUS_KEY_DELETED);
        return STATUS_KEY_DELETED;
    }
    PtnRecord *found = partition->Index.Capacity == 0 ? nullptr : IndexFind(partition, name, HashName(name));
    if (found == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if ((__atomic_load_n(&found->Header, __ATOMIC_ACQUIRE) & kFlagDeleted) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PtnOpenRecord failed:%!STATUS!", STATUS_KEY_DELETED);
        return STATUS_KEY_DELETED;
    }
    __atomic_add_fetch(&found->References, 1, __ATOMIC_ACQ_REL);
    *record = found;
    return STATUS_SUCCESS;
}

NTSTATUS VsCloseRecord(STM_HANDLE record)
{
    ReleaseRecord(static_cast<PtnRecord *>(record));
    return STATUS_SUCCESS;
}

NTSTATUS VsDeleteRecord(STM_HANDLE handle)
{
    auto *record = static_cast<PtnRecord *>(handle);
    __atomic_fetch_or(&record->Header, kFlagDeleted, __ATOMIC_ACQ_REL);
    return STATUS_SUCCESS;
}

// The slot named by a held cache entry: one entry per name text, so a slot
// of that text holds that very entry.
ValueSlot *FindHeldValue(PtnRecord *record, const StmNameEntry *held)
{
    for (LIST_ENTRY *links = record->Blocks.Flink; links != &record->Blocks; links = links->Flink) {
        for (ValueSlot &slot : BlockOf(links)->Slots) {
            if (slot.Name == held) {
                return &slot;
            }
        }
    }
    return nullptr;
}

// A value's write by its name, or by the cache entry of its name when the
// caller holds one (held): a new slot then takes a reference of the entry
// instead of finding the name in the cache.
NTSTATUS WriteRecordValue(PtnRecord *record, PCUNICODE_STRING name, StmNameEntry *held, ValueBuffer *value)
{
    ULONG poolFlag = PoolFlagOf(record->Header);
    ValueSlot *slot = held != nullptr ? FindHeldValue(record, held) : FindValue(record, name, nullptr);
    if (slot != nullptr) {
        return WriteValueInBuffer(slot, poolFlag, value);
    }
    ValueBlock *block = nullptr;
    slot = FindFreeSlot(record);
    if (slot == nullptr) {
        block = AllocateValues(poolFlag);
        if (block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        slot = &block->Slots[0];
    }
    StmNameEntry *entry = held;
    NTSTATUS status = STATUS_SUCCESS;
    if (held != nullptr) {
        // The holder's reference keeps the entry: no lock is needed.
        __atomic_add_fetch(&held->References, 1, __ATOMIC_RELAXED);
    } else {
        status = AcquireName(name, &entry);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make unicode string for concatenation");
        StmPoolFree(block, QV_TAG_STM_VALUE_BLOCK);
        return status;
    }
    status = WriteValueInBuffer(slot, poolFlag, value);
    if (!NT_SUCCESS(status)) {
        ReleaseName(entry);
        StmPoolFree(block, QV_TAG_STM_VALUE_BLOCK);
        return status;
    }
    slot->Name = entry;
    if (block != nullptr) {
        const bool first = IsListEmpty(&record->Blocks);
        InsertTailList(&record->Blocks, &block->Links);
        if (first) {
            IndexUpdateValues(record);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VsWriteValue(STM_HANDLE handle, PCUNICODE_STRING name, ValueBuffer *value)
{
    return WriteRecordValue(static_cast<PtnRecord *>(handle), name, nullptr, value);
}

NTSTATUS VsReadValue(STM_HANDLE handle, PCUNICODE_STRING name, ValueBuffer *value)
{
    ValueSlot *slot = FindValue(static_cast<PtnRecord *>(handle), name, nullptr);
    if (slot == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    value->ReturnedLength = slot->Length;
    if (value->Length < slot->Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (slot->Length != 0) {
        memcpy(value->Data, SlotData(slot), slot->Length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VsDeleteValue(STM_HANDLE handle, PCUNICODE_STRING name)
{
    auto *record = static_cast<PtnRecord *>(handle);
    ValueBlock *block = nullptr;
    ValueSlot *slot = FindValue(record, name, &block);
    if (slot == nullptr) {
        return STATUS_SUCCESS;
    }
    ClearSlot(slot);
    for (const ValueSlot &other : block->Slots) {
        if (other.Name != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    const bool first = FirstBlock(record) == block;
    RemoveEntryList(&block->Links);
    if (first) {
        IndexUpdateValues(record);
    }
    StmPoolFree(block, QV_TAG_STM_VALUE_BLOCK);
    return STATUS_SUCCESS;
}

NTSTATUS VsOpenEnumeration(STM_HANDLE partition, ULONG, STM_HANDLE *enumeration)
{
    auto *owner = static_cast<PtnPartition *>(partition);
    ULONG poolFlag = PoolFlagOf(owner->Header);
    auto *context =
        static_cast<PtnEnumeration *>(StmPoolAlloc(poolFlag, sizeof(PtnEnumeration), QV_TAG_PTN_ENUMERATION));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(context, 0, sizeof(*context));
    context->Header = MakeHeader(kKindEnumeration, poolFlag);
    context->Partition = owner;
    context->Restart = TRUE;
    HoldCollection(owner->Collection);
    *enumeration = context;
    return STATUS_SUCCESS;
}

NTSTATUS VsCloseEnumeration(STM_HANDLE enumeration)
{
    auto *context = static_cast<PtnEnumeration *>(enumeration);
    PtnCollection *collection = context->Partition->Collection;
    StmPoolFree(context->Position.Buffer, QV_TAG_PTN_ENUMERATION);
    MarkFreed(&context->Header);
    StmPoolFree(context, QV_TAG_PTN_ENUMERATION);
    ReleaseCollection(collection);
    return STATUS_SUCCESS;
}

// The first node after the context's position (the smallest on a restart).
PRTL_BALANCED_LINKS NextNode(PtnEnumeration *context)
{
    PRTL_GENERIC_TABLE table = &context->Partition->Records;
    if (context->Restart) {
        PVOID position = nullptr;
        PVOID data = RtlEnumerateGenericTableWithoutSplayingAvl(table, &position);
        return data != nullptr ? RtlGenericTableDataNode(data) : nullptr;
    }
    PtnRecord key = {};
    key.Name = context->Position;
    PVOID nodeOrParent = nullptr;
    TABLE_SEARCH_RESULT result = TableEmptyTree;
    RtlLookupElementGenericTableFullAvl(table, &key, &nodeOrParent, &result);
    auto *node = static_cast<PRTL_BALANCED_LINKS>(nodeOrParent);
    switch (result) {
    case TableEmptyTree:
        return nullptr;
    case TableInsertAsLeft:
        return node;
    case TableFoundNode:
    case TableInsertAsRight:
        return RtlRealSuccessorAvl(node);
    }
    return nullptr;
}

NTSTATUS RememberPosition(PtnEnumeration *context, PCUNICODE_STRING name)
{
    if (context->Position.MaximumLength < name->Length || context->Position.Buffer == nullptr) {
        auto *buffer = static_cast<PWSTR>(
            StmPoolAlloc(PoolFlagOf(context->Header), SIZE_T{name->Length}, QV_TAG_PTN_ENUMERATION));
        if (buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Context allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        StmPoolFree(context->Position.Buffer, QV_TAG_PTN_ENUMERATION);
        context->Position = {0, name->Length, buffer};
    }
    if (name->Length != 0) {
        memcpy(context->Position.Buffer, name->Buffer, name->Length);
    }
    context->Position.Length = name->Length;
    return STATUS_SUCCESS;
}

NTSTATUS VsEnumerateNext(STM_HANDLE enumeration, STM_HANDLE *record)
{
    auto *context = static_cast<PtnEnumeration *>(enumeration);
    // Nothing of a deleted collection is found any more.
    PRTL_BALANCED_LINKS node = IsDeleted(&context->Partition->Collection->Header) ? nullptr : NextNode(context);
    while (node != nullptr &&
           (__atomic_load_n(&RecordOfNode(node)->Header, __ATOMIC_ACQUIRE) & kFlagDeleted) != 0) {
        node = RtlRealSuccessorAvl(node);
    }
    if (node == nullptr) {
        context->Restart = FALSE;
        context->Status = STATUS_NOT_FOUND;
        return STATUS_NOT_FOUND;
    }
    PtnRecord *found = RecordOfNode(node);
    NTSTATUS status = RememberPosition(context, &found->Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->Restart = FALSE;
    __atomic_add_fetch(&found->References, 1, __ATOMIC_ACQ_REL);
    context->Status = STATUS_SUCCESS;
    *record = found;
    return STATUS_SUCCESS;
}

constexpr StmCallbacks kVolatileStoreInterface = {
    2,
    0,
    VsOpenStore,
    VsCloseStore,
    VsNothing, // FlushStore
    VsDeleteStore,
    VsCreateCollection,
    VsOpenCollection,
    VsCloseCollection,
    VsDeleteCollection,
    VsOpenPartition,
    VsNothing, // ClosePartition
    VsCreateRecord,
    VsOpenRecord,
    VsCloseRecord,
    VsDeleteRecord,
    VsWriteValue,
    VsReadValue,
    VsDeleteValue,
    VsOpenEnumeration,
    VsCloseEnumeration,
    VsEnumerateNext, // EnumerateFirst
    VsEnumerateNext,
};

} // namespace

NTSTATUS VolatileStoreHoldName(PCUNICODE_STRING name, STM_HANDLE *held)
{
    StmNameEntry *entry = nullptr;
    const NTSTATUS status = AcquireName(name, &entry);
    *held = NT_SUCCESS(status) ? entry : nullptr;
    return status;
}

void VolatileStoreReleaseHeldName(STM_HANDLE held)
{
    if (held != nullptr) {
        ReleaseName(static_cast<StmNameEntry *>(held));
    }
}

NTSTATUS VolatileStoreWriteHeldValue(STM_HANDLE record, STM_HANDLE held, ValueBuffer *value)
{
    auto *entry = static_cast<StmNameEntry *>(held);
    return WriteRecordValue(static_cast<PtnRecord *>(record), &entry->Name, entry, value);
}

void VolatileStorePrefetchRecord(STM_HANDLE partition, PCUNICODE_STRING name)
{
    const RecordIndex &index = static_cast<const PtnPartition *>(partition)->Index;
    const ULONG capacity = __atomic_load_n(&index.Capacity, __ATOMIC_RELAXED);
    const RecordIndexSlot *slots = __atomic_load_n(&index.Slots, __ATOMIC_RELAXED);
    if (capacity == 0 || slots == nullptr) {
        return;
    }
    // The two may come from different generations of the table: the address
    // is then wrong, which a prefetch tolerates; it is never dereferenced.
    const uintptr_t at = reinterpret_cast<uintptr_t>(slots) +
                         (static_cast<ULONG>(HashName(name)) & (capacity - 1)) * sizeof(RecordIndexSlot);
    __builtin_prefetch(reinterpret_cast<const void *>(at));
}

void VolatileStoreSetAllocationRoutines(STM_ALLOCATE_ROUTINE Allocate, STM_FREE_ROUTINE Free)
{
    g_Store.Allocate = Allocate;
    g_Store.Free = Free;
}

NTSTATUS VolatileStoreInitialize()
{
    memset(g_Store.Slots, 0, sizeof(g_Store.Slots));
    g_Store.Cache = nullptr;
    InitializeListHead(&g_Store.Detached);
    InitializeListHead(&g_Store.DetachedCollections);
    InitializeListHead(&g_Store.DetachedRoots);
    NTSTATUS status = g_Store.Lock.Initialize();
    if (NT_SUCCESS(status)) {
        status = g_Store.DetachedLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        g_Store.Lock.Destroy();
        return status;
    }
    if (g_Store.Allocate == nullptr || g_Store.Free == nullptr) {
        g_Store.Allocate = DefaultAllocate;
        g_Store.Free = DefaultFree;
    }
    status = NameCacheInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NameCacheInitialize failed:%!STATUS!", status);
        VolatileStoreUninitialize();
        return status;
    }
    return STATUS_SUCCESS;
}

void VolatileStoreUninitialize()
{
    for (RootSlot &slot : g_Store.Slots) {
        if (slot.Root != nullptr) {
            DestroyRoot(slot.Root);
        }
        slot = {};
    }
    // Roots, collections and records still held when they were deleted: the
    // store ends here. A collection's held records join the records' list.
    if (g_Store.DetachedRoots.Flink != nullptr) {
        while (!IsListEmpty(&g_Store.DetachedRoots)) {
            LIST_ENTRY *links = g_Store.DetachedRoots.Flink;
            RemoveEntryList(links);
            FreeRoot(CONTAINING_RECORD(links, PtnRoot, DetachedLinks));
        }
    }
    if (g_Store.DetachedCollections.Flink != nullptr) {
        while (!IsListEmpty(&g_Store.DetachedCollections)) {
            LIST_ENTRY *links = g_Store.DetachedCollections.Flink;
            RemoveEntryList(links);
            FreeDetachedCollection(CONTAINING_RECORD(links, PtnCollection, DetachedLinks));
        }
    }
    if (g_Store.Detached.Flink != nullptr) {
        while (!IsListEmpty(&g_Store.Detached)) {
            LIST_ENTRY *links = g_Store.Detached.Flink;
            RemoveEntryList(links);
            FreeDetachedRecord(CONTAINING_RECORD(links, PtnRecord, DetachedLinks));
        }
    }
    NameCacheDestroy();
    g_Store.Allocate = nullptr;
    g_Store.Free = nullptr;
    g_Store.DetachedLock.Destroy();
    g_Store.Lock.Destroy();
}

const StmCallbacks *GetVolatileStoreInterface() { return &kVolatileStoreInterface; }
