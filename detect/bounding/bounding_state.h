#pragma once
// The machinery the bounding methods share: method parameters, lookup
// tables, keys and their builder, the group table with one entry per live
// group, and the per-group count sets.

#include <atomic>
#include <mutex>

#include "detect/bounding/bounding_config.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/resizable_hash_table.h"
#include "runtime/work/work_queue.h"

class ITagCollection;

inline constexpr ULONG QV_TAG_BM_KEY = 222;
inline constexpr ULONG QV_TAG_BM_LOOKUP = 223;
inline constexpr ULONG QV_TAG_BM_GROUP = 225;
inline constexpr ULONG QV_TAG_BM_RATE_CONTEXT = 226;
inline constexpr ULONG QV_TAG_BM_KEY_FIELDS = 231;

// The field id that stands for the event's counter id (or its event id).
inline constexpr USHORT BM_FIELD_COUNTER_ID = 0x56A;
inline constexpr USHORT BM_FIELD_TAGS = 0x151;
// The tag that bounds every event of a group that carries it.
inline constexpr ULONG64 BM_TAG_ALWAYS_BOUND = 0x2000000068ull;

// ---- Parameters ------------------------------------------------------------------

// The first item with the id in the row: 0 when its kind is argType,
// STATUS_OBJECT_TYPE_MISMATCH for another kind, STATUS_NOT_FOUND without one.
NTSTATUS GetMethodParameter(const BmTypedArg *parameter, ULONG row, USHORT id, UCHAR argType, BmTypedArg *item);

// ---- Keys ------------------------------------------------------------------------

// A reference-counted byte string with the count sets' hash of its bytes,
// taken once when the bytes are final (SealKey).
struct BmKey {
    std::atomic<LONG> References;
    ULONG Length;
    ULONG Hash;
    UCHAR Data[1];
};
// A sealed key of length zero bytes.
BmKey *AllocateKey(ULONG length);
// Takes the hash of the key's bytes; after any change of them.
void SealKey(BmKey *key);
bool SameKeyBytes(const BmKey *a, const BmKey *b);
// A key that keeps: a new reference to a pool key, or a pool copy of a key
// built in caller storage. Null when the copy cannot be made.
BmKey *RetainKey(BmKey *key);
// Pool keys lose a reference; keys in caller storage are left alone.
void ReleaseKey(BmKey *key);

// Caller storage for a short key, so that a decision allocates no key.
inline constexpr LONG BM_KEY_BORROWED = -0x40000000;
struct BmKeyStorage {
    static constexpr ULONG kCapacity = 120;
    alignas(8) UCHAR Bytes[offsetof(BmKey, Data) + kCapacity];
};

// ---- Lookup tables ---------------------------------------------------------------

struct RateLimitParams {
    ULONG Limit;
    ULONG LowMemoryLimit;
    ULONG Interval;
    ULONG BurstLimit;
    ULONG RandomStartInterval;
};

enum class LookupKind { CounterMap, FieldMap, Limit, Rate };

// Built once at configuration, read without locks afterwards.
class LookupTable {
public:
    LookupTable() = default;
    ~LookupTable();
    LookupTable(const LookupTable &) = delete;
    LookupTable &operator=(const LookupTable &) = delete;

    // Builds the table from a table parameter (rows of items). *built is
    // false when the rows yield no entries.
    NTSTATUS Build(LookupKind kind, const BmTypedArg *table, ULONG idCount, const BmTypedArg *idList, bool *built);
    const RateLimitParams *Find(ULONG64 key) const;
    ULONG Count() const { return m_Count; }
    // Inserts or replaces; the key is 4 bytes (event id) or 8 ({event, field}).
    NTSTATUS Insert(ULONG64 key, const RateLimitParams &value);

    static ULONG64 FieldKey(ULONG eventId, ULONG fieldId) { return eventId | static_cast<ULONG64>(fieldId) << 32; }

private:
    struct Entry {
        Entry *Next;
        ULONG64 Key;
        RateLimitParams Value;
    };
    ULONG Bucket(ULONG64 key) const;
    LookupKind m_Kind = LookupKind::CounterMap;
    Entry **m_Buckets = nullptr;
    ULONG m_BucketCount = 0;
    ULONG m_Count = 0;
};

// ---- Key builder -----------------------------------------------------------------

struct BmKeyField {
    USHORT FieldId;
    ULONG Width;
};

struct BmKeyPath {
    const BmCcSelector *Path;
    UCHAR ArgType;
    USHORT FieldId;
    USHORT OntoType;
};

class BoundingKeyBuilder {
public:
    BoundingKeyBuilder() = default;
    ~BoundingKeyBuilder();
    BoundingKeyBuilder(const BoundingKeyBuilder &) = delete;
    BoundingKeyBuilder &operator=(const BoundingKeyBuilder &) = delete;

    // widths null: asked from the bus. Count 0 stores the one entry {0, 4}.
    NTSTATUS SetKeyFields(const USHORT *ids, const ULONG *widths, ULONG count, IEventBus *bus);
    NTSTATUS SetKeyCcPaths(const BmArgList *list);
    NTSTATUS SetKeyAlgorithm(ULONG algorithm);
    static BmKey *MakeEmptyKey();
    // A new key with one reference, or a failure. With storage, a key that
    // fits is built there instead (released as any key).
    NTSTATUS BuildKey(IEvent *event, IEventBus *bus, ULONG eventId, const LookupTable *counterMap,
                      const LookupTable *fieldMap, BmKey **key, BmKeyStorage *storage = nullptr) const;

    // The count sets' key traits.
    static const RHT_KEY_TRAITS KeyTraits;

private:
    // Keys of at most this many pieces are built in one pass.
    static constexpr ULONG kGatheredPieces = 8;
    NTSTATUS BuildGathered(IEvent *event, IEventBus *bus, ULONG eventId, const LookupTable *counterMap,
                           const LookupTable *fieldMap, BmKey **key, BmKeyStorage *storage) const;

    BmKeyField *m_Fields = nullptr;
    ULONG m_FieldCount = 0;
    BmKeyPath *m_Paths = nullptr;
    ULONG m_PathCount = 0;
    USHORT m_Algorithm = 0;
};

// ---- Groups ----------------------------------------------------------------------

struct RateLimitContext;

struct BmGroupEntry {
    BmGroupEntry *Next;
    UCHAR Deleted;
    BmKey *Key;
    ULONG64 Hash;
    std::atomic<ResizableHashTable *> CountSet; // made once, on first use
    ITagCollection *Tags;
    RateLimitContext *Contexts;
    RwLock Lock;
};

// A reader-writer lock for data that every decision reads and few change.
// A reader counts itself in one of kSlots counters, each on its own cache
// line and chosen once per thread, so that readers on different threads
// write no memory in common. A writer raises the writer flag (readers that
// see it step back and wait) and waits until every counter is zero; writers
// queue on a mutex. Not re-entrant either way, and a thread holding it
// shared must not take it again.
class ReadMostlyLock {
public:
    static constexpr ULONG kSlots = 64;

    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock &) = delete;
    ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

    void AcquireShared();
    void ReleaseShared();
    void AcquireExclusive();
    void ReleaseExclusive();

private:
    // Padded, not aligned: the owners come from the pool, which gives no
    // cache-line alignment; counters 64 bytes apart never share a line.
    struct Slot {
        std::atomic<LONG> Count{0};
        UCHAR Padding[64 - sizeof(std::atomic<LONG>)];
    };
    static ULONG ThreadSlot();

    Slot m_Slots[kSlots]; // readers, by thread
    Slot m_Writer;        // 1 while a writer holds the lock
    std::mutex m_Writers;
};

// Starts with 256 buckets under one read-mostly lock and doubles them when a
// creation takes the average bucket length above 20. Readers and counters
// take the lock shared; creation (and so growth), removal, tag changes and
// window ends take it exclusively. A bucket index is only good under the
// lock: Find takes the key's hash and picks the bucket itself.
class GroupTable {
public:
    static constexpr ULONG kInitialBuckets = 256;
    static constexpr ULONG kGrowThreshold = 20;

    GroupTable() = default;
    ~GroupTable();
    GroupTable(const GroupTable &) = delete;
    GroupTable &operator=(const GroupTable &) = delete;

    NTSTATUS Initialize(ULONG countSlots);
    NTSTATUS Create(BmKey *key);
    // Unlinks the group; the caller frees it with FreeGroup once no lock is held.
    NTSTATUS Remove(const BmKey *key, BmGroupEntry **removed);
    // operation 0 adds the event's tags, 1 removes them.
    NTSTATUS ChangeTags(const BmKey *key, IEvent *event, ComponentContext *context, ULONG operation);

    static ULONG64 Hash(const BmKey *key);

    // Under the table's lock, held by the caller.
    BmGroupEntry *Find(const BmKey *key, ULONG64 hash);
    ULONG BucketCount() const { return m_BucketCount; }
    ULONG GroupCount() const { return m_GroupCount; }
    // The group's count set, made on first use; the table's lock is held.
    NTSTATUS GetCountSet(BmGroupEntry *group, ResizableHashTable **set);
    void FreeGroup(BmGroupEntry *group);
    SIZE_T MemoryUsage(bool *overflow);

    ReadMostlyLock m_Lock;
    // m_BucketCount heads (a power of two); null until Initialize.
    BmGroupEntry **m_Buckets = nullptr;
    ULONG m_BucketCount = 0;
    ULONG m_GroupCount = 0;
    ULONG m_CountSlots = 1;
    bool m_Initialized = false;
    // Set by the rate-limit methods: frees a group's contexts.
    void (*m_FreeContexts)(BmGroupEntry *group, void *owner) = nullptr;
    void *m_Owner = nullptr;

private:
    ULONG BucketOf(ULONG64 hash) const { return static_cast<ULONG>(hash & (m_BucketCount - 1)); }
    // Doubles the buckets; the exclusive lock is held. A failed allocation
    // keeps the table as it is (longer chains, still correct).
    void Grow();
};

// A rate-limit window of one (group, bounding key).
struct RateLimitContext {
    class RateLimitMethodBase *Method;
    BmKey *GroupKey;
    BmKey *BoundingKey;
    ULONG Interval;
    RateLimitContext *Next;
    WORK_ITEM_HANDLE Item;
};

// Rate-table rows with the random start option: the row as it is used, with
// its random start interval drawn.
void ApplyRandomStart(RateLimitParams *params);
