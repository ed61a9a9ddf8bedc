// CorrelatorManager: containers, instance and wildcard tables, the pass of
// one event or timer expiry, rollups and the query interface.

#include "detect/correlator/correlator_manager.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/correlator/correlator_tuple.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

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

// Bucket arrays on 64-byte boundaries: the pool block begins with the
// array's count, the array begins at the next boundary past it.
static CmBucket *AllocateBuckets(ULONG count)
{
    constexpr size_t kHeader = alignof(CmBucket);
    void *block = ExAllocatePoolWithTag(NonPagedPool, kHeader + sizeof(CmBucket) * count + alignof(CmBucket),
                                        QV_TAG_CORRELATOR_MANAGER);
    if (block == nullptr) {
        return nullptr;
    }
    const auto base = reinterpret_cast<ULONG_PTR>(block);
    const ULONG_PTR aligned = (base + kHeader + alignof(CmBucket) - 1) & ~ULONG_PTR{alignof(CmBucket) - 1};
    auto *buckets = reinterpret_cast<CmBucket *>(aligned);
    reinterpret_cast<void **>(buckets)[-1] = block;
    reinterpret_cast<ULONG *>(buckets)[-3] = count;
    for (ULONG i = 0; i < count; ++i) {
        new (&buckets[i]) CmBucket();
    }
    return buckets;
}

static void FreeBuckets(CmBucket *buckets)
{
    if (buckets == nullptr) {
        return;
    }
    const ULONG count = reinterpret_cast<ULONG *>(buckets)[-3];
    void *block = reinterpret_cast<void **>(buckets)[-1];
    for (ULONG i = 0; i < count; ++i) {
        buckets[i].~CmBucket();
    }
    ExFreePoolWithTag(block, QV_TAG_CORRELATOR_MANAGER);
}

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
        CmBucket *buckets = AllocateBuckets(count);
        if (buckets == nullptr) {
            return false;
        }
        for (ULONG i = 0; i < count; ++i) {
            for (LIST_ENTRY &chain : buckets[i].Chains) {
                InitializeListHead(&chain);
            }
            if (!NT_SUCCESS(buckets[i].Lock.Initialize())) {
                FreeBuckets(buckets);
                return false;
            }
        }
        *out = buckets;
        return true;
    }
    void Destroy()
    {
        FreeBuckets(Buckets);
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
                FreeBuckets(Buckets);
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
    QV_RUNDOWN_REF Rundown;
    USHORT InstanceTableCount;
    USHORT WildcardTableCount;
    CmTable *Instances;
    CmTable *Wildcards;
    const UCHAR *Definition; // under the containers lock
    CmDefinition Parsed;     // Definition read once, under the same lock
    ULONG Counter;           // its live-instance counter, CORRELATOR_NO_COUNTER when none
};

// ---- Pass memory and lock arrays ----------------------------------------------

namespace {

std::atomic<ULONG64> g_InstanceIds{0};

// Pass memory: one 4096-byte block on the stack, pool blocks beyond it.
class PassArena {
public:
    PassArena() = default;
    ~PassArena()
    {
        for (void *block : m_Extra) {
            ExFreePoolWithTag(block, QV_TAG_CORRELATOR_PASS);
        }
    }
    PassArena(const PassArena &) = delete;
    PassArena &operator=(const PassArena &) = delete;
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

struct LockEntry {
    ULONG64 Key; // table << 32 | bucket
    const void *Tuple;
    ULONG Hash;
    bool Primary;
    bool Exclusive; // the mode its bucket was taken in
};

struct LockArray {
    CmTable *Tables = nullptr;
    ULONG Count = 0;
    LockEntry *Entries = nullptr;
    bool Locked = false;
};

void BubbleSort(LockEntry *entries, ULONG count)
{
    if (count < 2) {
        return;
    }
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (ULONG i = 1; i < count; ++i) {
            if (entries[i - 1].Key > entries[i].Key) {
                const LockEntry held = entries[i - 1];
                entries[i - 1] = entries[i];
                entries[i] = held;
                swapped = true;
            }
        }
    }
}

// Takes the entries' tables shared (each distinct table once, in ascending
// order), computes their buckets and locks them in ascending key order, each
// key once: exclusively when exclusiveAll or when the group holds the primary.
void LockAll(LockArray *array, bool exclusiveAll)
{
    if (array->Count == 1) {
        // Nothing to order: the table shared, then its bucket.
        LockEntry &entry = array->Entries[0];
        CmTable &table = array->Tables[entry.Key >> 32];
        table.Lock.AcquireShared();
        entry.Key = (entry.Key & 0xFFFFFFFF00000000ull) | (entry.Hash % table.BucketCount);
        entry.Exclusive = exclusiveAll || entry.Primary;
        CmBucket &bucket = table.Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.AcquireExclusive();
        } else {
            bucket.Lock.AcquireShared();
        }
        array->Locked = true;
        return;
    }
    for (ULONG i = 0; i < array->Count; ++i) {
        array->Entries[i].Key = (array->Entries[i].Key & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFull;
    }
    BubbleSort(array->Entries, array->Count);
    for (ULONG i = 0; i < array->Count; ++i) {
        const ULONG table = static_cast<ULONG>(array->Entries[i].Key >> 32);
        if (i == 0 || (array->Entries[i - 1].Key >> 32) != table) {
            array->Tables[table].Lock.AcquireShared();
        }
    }
    for (ULONG i = 0; i < array->Count; ++i) {
        LockEntry &entry = array->Entries[i];
        const ULONG table = static_cast<ULONG>(entry.Key >> 32);
        entry.Key = (ULONG64{table} << 32) | (entry.Hash % array->Tables[table].BucketCount);
    }
    BubbleSort(array->Entries, array->Count);
    for (ULONG i = 0; i < array->Count;) {
        ULONG end = i + 1;
        bool exclusive = exclusiveAll || array->Entries[i].Primary;
        while (end < array->Count && array->Entries[end].Key == array->Entries[i].Key) {
            exclusive = exclusive || array->Entries[end].Primary;
            ++end;
        }
        const LockEntry &entry = array->Entries[i];
        CmBucket &bucket = array->Tables[entry.Key >> 32].Buckets[entry.Key & 0xFFFFFFFF];
        if (exclusive) {
            bucket.Lock.AcquireExclusive();
        } else {
            bucket.Lock.AcquireShared();
        }
        for (ULONG j = i; j < end; ++j) {
            array->Entries[j].Exclusive = exclusive;
        }
        i = end;
    }
    array->Locked = true;
}

void UnlockAll(LockArray *array)
{
    if (!array->Locked) {
        return;
    }
    if (array->Count == 1) {
        const LockEntry &entry = array->Entries[0];
        CmTable &table = array->Tables[entry.Key >> 32];
        CmBucket &bucket = table.Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.ReleaseExclusive();
        } else {
            bucket.Lock.ReleaseShared();
        }
        table.Lock.ReleaseShared();
        array->Locked = false;
        return;
    }
    for (ULONG i = array->Count; i-- > 0;) {
        if (i + 1 < array->Count && array->Entries[i + 1].Key == array->Entries[i].Key) {
            continue;
        }
        const LockEntry &entry = array->Entries[i];
        CmBucket &bucket = array->Tables[entry.Key >> 32].Buckets[entry.Key & 0xFFFFFFFF];
        if (entry.Exclusive) {
            bucket.Lock.ReleaseExclusive();
        } else {
            bucket.Lock.ReleaseShared();
        }
    }
    for (ULONG i = array->Count; i-- > 0;) {
        const ULONG table = static_cast<ULONG>(array->Entries[i].Key >> 32);
        if (i == 0 || (array->Entries[i - 1].Key >> 32) != table) {
            array->Tables[table].Lock.ReleaseShared();
        }
    }
    array->Locked = false;
}

// The bucket of one key, with its table held shared.
struct SingleLock {
    CmTable *Table;
    CmBucket *Bucket;
    bool Exclusive;
    SingleLock(CmTable *table, ULONG hash, bool exclusive) : Table(table), Exclusive(exclusive)
    {
        table->Lock.AcquireShared();
        Bucket = &table->BucketOf(hash);
        if (exclusive) {
            Bucket->Lock.AcquireExclusive();
        } else {
            Bucket->Lock.AcquireShared();
        }
    }
    ~SingleLock()
    {
        if (Exclusive) {
            Bucket->Lock.ReleaseExclusive();
        } else {
            Bucket->Lock.ReleaseShared();
        }
        Table->Lock.ReleaseShared();
    }
    SingleLock(const SingleLock &) = delete;
    SingleLock &operator=(const SingleLock &) = delete;
};

void *ProjectInto(PassArena &arena, const void *source, USHORT table, ULONG count, const UCHAR *indexes,
                  NTSTATUS *status)
{
    // The configuration's index list is unaligned: an aligned copy in the pass.
    auto *list = static_cast<USHORT *>(arena.Allocate(sizeof(USHORT) * (count != 0 ? count : 1)));
    if (list == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "Tuple allocation failed:%!STATUS!", *status);
        return nullptr;
    }
    if (count != 0) {
        memcpy(list, indexes, count * sizeof(USHORT));
    }
    ULONG length = 0;
    *status = QvTupleProjectedLength(source, count, list, &length);
    if (!NT_SUCCESS(*status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvTupleGetLength failed:%!STATUS!", *status);
        return nullptr;
    }
    void *tuple = arena.Allocate(length);
    if (tuple == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "Tuple allocation failed:%!STATUS!", *status);
        return nullptr;
    }
    QvTupleProject(source, table, count, list, tuple, length);
    return tuple;
}

} // namespace

// One processing pass.
struct CmPass {
    PassArena Arena;
    CmContainer *Container = nullptr;
    CmConfiguration *Configuration = nullptr; // what Definition points into, held
    CmDefinition Definition{};
    CmLookup Lookup{};
    USHORT LookupIndex = 0;
    USHORT Column = 0;
    IEvent *Event = nullptr;
    IEventBus *Bus = nullptr;
    LIST_ENTRY Deletions;
    std::vector<IEvent *> Rollups;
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

// ---- Tuples from events -----------------------------------------------------

namespace {

NTSTATUS TupleFromEvent(IEventBus *bus, IEvent *event, USHORT table, ULONG count, const UCHAR *fieldIds,
                        PassArena *arena, void **out)
{
    const ULONG64 absent = QvTupleAbsentMarker();
    QV_TUPLE_FIELD inline_[8];
    std::vector<QV_TUPLE_FIELD> more;
    QV_TUPLE_FIELD *fields = inline_;
    if (count > 8) {
        more.resize(count);
        fields = more.data();
    }
    for (ULONG i = 0; i < count; ++i) {
        const USHORT fieldId = CmRead<USHORT>(fieldIds, i * 2);
        USHORT type = 0;
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field type from field id %u", static_cast<unsigned>(fieldId));
            return STATUS_UNKNOWN_FIELD;
        }
        const bool variable = (type & (0x4000 | 0x2000 | 0x0800 | 0x0400)) != 0;
        const ULONG size = variable ? 8 : bus->GetBaseFieldTypeSize(type);
        if (size == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field size for field type %u", static_cast<unsigned>(type));
            return STATUS_BAD_FIELD_TYPE;
        }
        const void *data = event != nullptr ? event->GetFieldData(fieldId) : nullptr;
        QV_TUPLE_FIELD &field = fields[i];
        field = {0, nullptr, type, false};
        if (data == nullptr) {
            if (event != nullptr && bus->IsFieldOptional(event, fieldId)) {
                field = {8, &absent, 0, true};
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get required field id %u from event",
                     static_cast<unsigned>(fieldId));
            return STATUS_SM_FIELD_ABSENT;
        }
        if ((type & 0x4000) != 0) {
            SIZED_BUFFER buffer;
            memcpy(&buffer, data, sizeof(buffer));
            field.Length = buffer.Data != nullptr ? buffer.Size : 0;
            field.Data = buffer.Data;
        } else if ((type & 0x2000) != 0) {
            UNICODE_STRING text;
            memcpy(&text, data, sizeof(text));
            field.Length = text.Buffer != nullptr ? text.Length : 0;
            field.Data = text.Buffer;
        } else if ((type & 0x0C00) != 0) {
            field.Length = 8;
            field.Data = data; // the stored object address
        } else {
            field.Length = size;
            field.Data = data;
        }
    }
    ULONG length = 0;
    NTSTATUS status = QvTupleGetLength(count, fields, &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvTupleGetLength failed: %08x", static_cast<unsigned>(status));
        return status;
    }
    void *tuple = arena != nullptr ? arena->Allocate(length)
                                   : ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG_CORRELATOR_TUPLE);
    if (tuple == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed #2:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QvTupleBuild(tuple, length, static_cast<USHORT>(count), table, fields);
    if (arena == nullptr) {
        // A stored capture keeps the objects it names alive; QvTupleFreeStored
        // drops them with the block.
        QvTupleReferenceObjects(tuple);
    }
    *out = tuple;
    return STATUS_SUCCESS;
}

} // namespace

// ---- Object ---------------------------------------------------------------------

CorrelatorManager::CorrelatorManager(ComponentContext *context, IWorkQueueClock *clock)
    : SharedObjectBase(context), m_Clock(clock)
{
}

NTSTATUS CorrelatorManager::Initialize()
{
    NTSTATUS status = m_ContainersLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_MapLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", status);
        return status;
    }
    m_LocksReady = true;
    m_Timer = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CorrelatorTimer();
    if (m_Timer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timer allocation failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_Timer->Initialize(OnExpiry, this, m_Clock);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timer::Initialize failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", status);
        return status;
    }
    InitializeTelemetry();
    return STATUS_SUCCESS;
}

// Telemetry is optional: each failure is logged and the manager runs without
// the part that failed.
void CorrelatorManager::InitializeTelemetry()
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"CM");
    NTSTATUS status = QvMakeTelemetryController(&name, &m_Telemetry);
    if (!NT_SUCCESS(status)) {
        m_Telemetry = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeTelemetryController failed: %!STATUS!", status);
        return;
    }
    UNICODE_STRING arrayName = RTL_CONSTANT_STRING(u"CM Counters");
    ITelemetryCounterArray *counters = nullptr;
    status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_CORRELATOR_MANAGER, &arrayName,
                                                 CORRELATOR_COUNTER_ROWS, CORRELATOR_COUNTER_COLUMNS, &counters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create CM counter array: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = counters->SetClass(CORRELATOR_COUNTER_CLASS))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set class on CM counter array: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = m_Telemetry->Publish(counters))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish CM counters: %!STATUS!", status);
        counters->Release();
        counters = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        m_Telemetry->Release();
        m_Telemetry = nullptr;
        m_Counters = counters;
        return;
    }
    m_Counters = counters;
}

void CorrelatorManager::CountInstance(CmContainer *container, LONG64 delta)
{
    if (m_Counters != nullptr && container->Counter != CORRELATOR_NO_COUNTER) {
        (void)m_Counters->Add(container->Counter, delta);
    }
}

CorrelatorManager::~CorrelatorManager()
{
    // The timer stops first: its pending entries are dropped without firing.
    delete m_Timer;
    m_Timer = nullptr;
    if (m_LocksReady) {
        (void)SetSpecifications(nullptr, 0);
        m_ContainersLock.Destroy();
        m_MapLock.Destroy();
    }
    // After the containers, which count into the array.
    if (m_Telemetry != nullptr) {
        if (m_Counters != nullptr) {
            m_Telemetry->Unpublish(m_Counters);
        }
        m_Telemetry->Deactivate();
        m_Telemetry->Release();
        m_Telemetry = nullptr;
    }
    if (m_Counters != nullptr) {
        m_Counters->Release();
        m_Counters = nullptr;
    }
}

NTSTATUS CorrelatorManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    case IID_IEventReceiverEx:
        return GiveInterface(static_cast<IEventReceiverEx *>(this), object);
    case IID_ICorrelatorQuery:
        return GiveInterface(static_cast<ICorrelatorQuery *>(this), object);
    case IID_ITelemetryController:
        // The bus attaches the "CM" controller under its own.
        if (m_Telemetry != nullptr) {
            m_Telemetry->AddRef();
            *object = static_cast<ITelemetryComponent *>(m_Telemetry);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS CorrelatorManager::SetConfiguration(const void *config, SIZE_T size)
{
    return CmCheckConfigurationHeader(config, size);
}

NTSTATUS CorrelatorManager::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *)
{
    // Everything behind the header is checked before the commit can install it.
    return CmValidateConfiguration(config, size, CmBounds{});
}

void CorrelatorManager::CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *)
{
    (void)SetSpecifications(config, size);
}

// ---- Containers -------------------------------------------------------------------

NTSTATUS CorrelatorManager::SetSpecifications(const void *config, SIZE_T size, const CmBounds &bounds)
{
    // Checked outside the locks; only the swap is made under them.
    CmConfiguration *fresh = nullptr;
    if (config != nullptr) {
        const NTSTATUS status = CmValidateConfiguration(config, size, bounds);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        fresh = CmConfiguration::Create(config);
        if (fresh == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Correlator configuration allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    std::vector<CmContainer *> unlinked;
    m_ContainersLock.AcquireExclusive();
    CmConfiguration *previous = m_Configuration;
    m_Configuration = fresh;
    const UCHAR *bytes = fresh != nullptr ? fresh->Bytes : nullptr;
    m_MapLock.AcquireExclusive();
    for (auto it = m_Containers.begin(); it != m_Containers.end();) {
        CmContainer *container = it->second;
        const UCHAR *kept = nullptr;
        if (bytes != nullptr) {
            const USHORT count = CmRead<USHORT>(bytes, 4);
            const UCHAR *definitions = CmRef(bytes, 6);
            for (USHORT i = 0; i < count && kept == nullptr; ++i) {
                if (CmRead<ULONG64>(definitions + i * CORRELATOR_DEFINITION_SIZE, 0) == container->Id) {
                    kept = definitions + i * CORRELATOR_DEFINITION_SIZE;
                }
            }
        }
        if (kept != nullptr) {
            container->Definition = kept;
            container->Parsed = CmReadDefinition(kept);
            ++it;
        } else {
            unlinked.push_back(container);
            it = m_Containers.erase(it);
        }
    }
    m_MapLock.ReleaseExclusive();
    m_ContainersLock.ReleaseExclusive();
    for (CmContainer *container : unlinked) {
        QvWaitForRundown(&container->Rundown);
        DestroyContainer(container);
    }
    // The caller may drop the record it replaced once this returns.
    CmConfiguration::Retire(previous);
    return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::CreateContainer(const CmDefinition &definition, CmContainer **out)
{
    auto *container =
        static_cast<CmContainer *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CmContainer), QV_TAG_CORRELATOR_MANAGER));
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateContainer allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(static_cast<void *>(container), 0, sizeof(*container));
    container->Id = definition.Id;
    container->Counter = CORRELATOR_NO_COUNTER;
    if (m_Counters != nullptr) {
        const ReferencedValue key = ReferencedValueInteger(definition.Id);
        ULONG index = 0;
        const NTSTATUS added = m_Counters->AddCounter(&key, &index);
        if (NT_SUCCESS(added)) {
            container->Counter = index;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed:%!STATUS!", added);
        }
    }
    QvInitializeRundown(&container->Rundown);
    container->InstanceTableCount = definition.InstanceTableCount;
    container->WildcardTableCount = definition.WildcardTableCount;
    container->Instances = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CmTable[definition.InstanceTableCount + 1];
    container->Wildcards = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CmTable[definition.WildcardTableCount + 1];
    NTSTATUS status = container->Instances != nullptr && container->Wildcards != nullptr
                          ? STATUS_SUCCESS
                          : STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; NT_SUCCESS(status) && i < definition.InstanceTableCount; ++i) {
        status = container->Instances[i].Initialize(CORRELATOR_INITIAL_BUCKETS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InstanceHashTable's Initialize failed:%!STATUS!", status);
        }
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < definition.WildcardTableCount; ++i) {
        status = container->Wildcards[i].Initialize(CORRELATOR_INITIAL_BUCKETS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WildCardHashTable's Initialize failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        DestroyContainer(container);
        return status;
    }
    *out = container;
    return STATUS_SUCCESS;
}

void CorrelatorManager::DestroyContainer(CmContainer *container)
{
    if (container->Instances != nullptr) {
        for (ULONG t = 0; t < container->InstanceTableCount; ++t) {
            CmTable &table = container->Instances[t];
            for (ULONG b = 0; table.Buckets != nullptr && b < table.BucketCount; ++b) {
                table.Buckets[b].Lock.AcquireExclusive();
                std::vector<CmInstance *> taken;
                for (LIST_ENTRY &chain : table.Buckets[b].Chains) {
                    while (!IsListEmpty(&chain)) {
                        LIST_ENTRY *link = chain.Flink;
                        RemoveEntryList(link);
                        taken.push_back(static_cast<CmInstance *>(CONTAINING_RECORD(link, CmKeyed, Links)));
                    }
                }
                table.Buckets[b].Lock.ReleaseExclusive();
                for (CmInstance *instance : taken) {
                    FreeInstance(container, instance, false);
                }
            }
        }
        for (ULONG t = 0; t < container->InstanceTableCount; ++t) {
            container->Instances[t].Destroy();
        }
        delete[] container->Instances;
    }
    if (container->Wildcards != nullptr) {
        for (ULONG t = 0; t < container->WildcardTableCount; ++t) {
            container->Wildcards[t].Destroy();
        }
        delete[] container->Wildcards;
    }
    ExFreePoolWithTag(container, QV_TAG_CORRELATOR_MANAGER);
}

NTSTATUS CorrelatorManager::RetrieveContainer(ULONG64 id, CmContainer **out, CmDefinition *definition,
                                              CmConfiguration **configuration)
{
    m_ContainersLock.AcquireShared();
    if (m_Configuration == nullptr) {
        m_ContainersLock.ReleaseShared();
        return STATUS_NOT_FOUND;
    }
    m_MapLock.AcquireShared();
    auto it = m_Containers.find(id);
    CmContainer *container = it != m_Containers.end() ? it->second : nullptr;
    m_MapLock.ReleaseShared();
    if (container == nullptr) {
        const USHORT count = CmRead<USHORT>(m_Configuration->Bytes, 4);
        const UCHAR *definitions = CmRef(m_Configuration->Bytes, 6);
        const UCHAR *found = nullptr;
        for (USHORT i = 0; i < count && found == nullptr; ++i) {
            if (CmRead<ULONG64>(definitions + i * CORRELATOR_DEFINITION_SIZE, 0) == id) {
                found = definitions + i * CORRELATOR_DEFINITION_SIZE;
            }
        }
        if (found == nullptr) {
            m_ContainersLock.ReleaseShared();
            QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: FindSpecification failed:%!STATUS!", STATUS_NOT_FOUND);
            return STATUS_NOT_FOUND;
        }
        CmContainer *created = nullptr;
        const NTSTATUS status = CreateContainer(CmReadDefinition(found), &created);
        if (!NT_SUCCESS(status)) {
            m_ContainersLock.ReleaseShared();
            QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: CreateContainer failed:%!STATUS!", status);
            return status;
        }
        created->Definition = found;
        created->Parsed = CmReadDefinition(found);
        m_MapLock.AcquireExclusive();
        auto inserted = m_Containers.emplace(id, created);
        container = inserted.first->second;
        m_MapLock.ReleaseExclusive();
        if (!inserted.second) {
            DestroyContainer(created);
        }
    }
    if (!QvAcquireRundown(&container->Rundown)) {
        m_ContainersLock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: QvAcquireRundown failed:%!STATUS! for %p", STATUS_TOO_LATE,
                 static_cast<void *>(container));
        return STATUS_TOO_LATE;
    }
    // Parsed points into the current record: held for as long as the pass
    // is. A rundown only begins after the swap, under the exclusive lock.
    if (!QvAcquireRundown(&m_Configuration->Rundown)) {
        QvReleaseRundown(&container->Rundown);
        m_ContainersLock.ReleaseShared();
        return STATUS_TOO_LATE;
    }
    *definition = container->Parsed;
    *configuration = m_Configuration;
    m_ContainersLock.ReleaseShared();
    *out = container;
    return STATUS_SUCCESS;
}

void CorrelatorManager::ReleaseContainer(CmContainer *container, CmConfiguration *configuration)
{
    QvReleaseRundown(&container->Rundown);
    QvReleaseRundown(&configuration->Rundown);
}

// ---- Instances ----------------------------------------------------------------------

void CorrelatorManager::FreeInstance(CmContainer *container, CmInstance *instance, bool count)
{
    while (!IsListEmpty(&instance->WildRefs)) {
        CmWildRef *ref = CONTAINING_RECORD(instance->WildRefs.Flink, CmWildRef, InstanceLinks);
        RemoveEntryList(&ref->InstanceLinks);
        CmTable &table = container->Wildcards[ref->Table];
        CmWildCard *emptied = nullptr;
        {
            SingleLock lock(&table, ref->Hash, true);
            RemoveEntryList(&ref->WildLinks);
            if (IsListEmpty(&ref->Owner->References)) {
                RemoveEntryList(&ref->Owner->Links);
                table.Count.fetch_sub(1);
                emptied = ref->Owner;
            }
        }
        if (emptied != nullptr) {
            QvTupleFreeStored(emptied->Key);
            ExFreePoolWithTag(emptied, QV_TAG_CORRELATOR_WILDCARD);
        }
        ExFreePoolWithTag(ref, QV_TAG_CORRELATOR_WILDCARD);
    }
    if ((instance->Flags.load() & CM_INSTANCE_TIMED) != 0 && m_Timer != nullptr) {
        m_Timer->CancelAll(&instance->Timers);
    }
    for (ULONG i = 0; i < instance->DataSlotCount; ++i) {
        QvTupleFreeStored(instance->DataSlots[i]);
    }
    QvTupleReleaseObjects(instance->Key); // the key lives in the instance's block
    ExFreePoolWithTag(instance, QV_TAG_CORRELATOR_INSTANCE);
    CountInstance(container, -1);
    if (count) {
        m_Destroyed.fetch_add(1);
    }
    // A torn-down container's instances are no longer live either: the
    // active count follows them as the per-correlator counters do.
    LONG active = m_Active.load();
    while (active > 0 && !m_Active.compare_exchange_weak(active, active - 1)) {
    }
}

void CorrelatorManager::FreeDeletions(CmPass *pass)
{
    while (!IsListEmpty(&pass->Deletions)) {
        LIST_ENTRY *link = pass->Deletions.Flink;
        RemoveEntryList(link);
        FreeInstance(pass->Container, static_cast<CmInstance *>(CONTAINING_RECORD(link, CmKeyed, Links)), true);
    }
}

// The instance has reached state 0: out of its bucket (held exclusively), and
// onto the deletion list unless its creator still enlists it.
void CorrelatorManager::EndInstanceLocked(CmPass *pass, CmTable *table, CmInstance *instance, bool createdHere)
{
    if ((instance->Flags.load() & CM_INSTANCE_REMOVED) == 0) {
        RemoveEntryList(&instance->Links);
        table->Count.fetch_sub(1);
        instance->Flags.fetch_or(CM_INSTANCE_REMOVED);
    }
    if (createdHere) {
        instance->Flags.fetch_and(~CM_INSTANCE_ENLISTING);
    }
    if ((instance->Flags.load() & CM_INSTANCE_ENLISTING) == 0 &&
        (instance->Flags.fetch_or(CM_INSTANCE_QUEUED) & CM_INSTANCE_QUEUED) == 0) {
        InsertTailList(&pass->Deletions, &instance->Links);
    }
}

// ---- Transitions and actions -------------------------------------------------------

NTSTATUS CorrelatorManager::ResolveOperand(CmPass *pass, ULONG64 operand, ULONG64 *value)
{
    switch (operand >> CM_OPERAND_KIND_SHIFT) {
    case 0:
        *value = operand & CM_OPERAND_IMMEDIATE_MASK;
        return STATUS_SUCCESS;
    case 3:
        *value = ~0ull;
        return STATUS_SUCCESS;
    case 2:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Accumulator Flag %d", 2);
        return STATUS_VERSION_MISMATCH;
    default:
        break;
    }
    const USHORT fieldId = static_cast<USHORT>(operand & 0xFFFF);
    const MANIFEST_FIELD_ENTRY *entry = pass->Bus != nullptr ? pass->Bus->GetFieldData(fieldId) : nullptr;
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator value isn't a valid field id: %d", static_cast<int>(fieldId));
        return STATUS_VERSION_MISMATCH;
    }
    const void *data = pass->Event != nullptr ? pass->Event->GetFieldData(fieldId) : nullptr;
    if (data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event field %d is NULL", static_cast<int>(fieldId));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = pass->Bus->GetBaseFieldTypeSize(entry->Type);
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad field size for type %d: %Id", static_cast<int>(entry->Type),
                 static_cast<long>(size));
        return STATUS_VERSION_MISMATCH;
    }
    ULONG64 field = 0;
    memcpy(&field, data, size);
    switch ((operand >> 60) & 3) {
    case 1:
        if (field == ~0ull) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "Prevented overflow when applying modifier +1 for Accumulator value used in comparison : %llu",
                     static_cast<unsigned long long>(field));
        } else {
            ++field;
        }
        break;
    case 3:
    case 2: {
        const ULONG64 minus = ((operand >> 60) & 3) == 3 ? 1 : 2;
        if (field < minus) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "Prevented underflow when applying modifier -1 for Accumulator value used in comparison : %llu",
                     static_cast<unsigned long long>(field));
            field = 0;
        } else {
            field -= minus;
        }
        break;
    }
    default:
        break;
    }
    *value = field;
    return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::Capture(CmPass *pass, CmInstance *instance, USHORT slot, void **replaced)
{
    if (slot >= instance->DataSlotCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DataIndex %d exceeds max %d", static_cast<int>(slot),
                 static_cast<int>(instance->DataSlotCount));
        return STATUS_INVALID_PARAMETER;
    }
    if (instance->DataSlots[slot] != nullptr && (pass->Definition.Flags & CORRELATOR_FLAG_RECAPTURE) == 0) {
        return STATUS_SUCCESS;
    }
    void *tuple = nullptr;
    const NTSTATUS status = TupleFromEvent(pass->Bus, pass->Event, 0, pass->Lookup.DataFieldCount,
                                           pass->Lookup.DataFields, nullptr, &tuple);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndInitializeTupleByEvent failed:%!STATUS!", status);
        return status;
    }
    if (replaced != nullptr) {
        *replaced = instance->DataSlots[slot];
    } else {
        QvTupleFreeStored(instance->DataSlots[slot]);
    }
    instance->DataSlots[slot] = tuple;
    return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::ProcessAction(CmPass *pass, CmInstance *instance, const CmAction &action)
{
    const bool passesAll = action.Filter == CM_FILTER_RANGE && action.OperandA == 0 && action.OperandB == ~0ull;
    const bool changes = action.Code == CM_ACTION_ADD || action.Code >= CM_ACTION_SET;
    if ((!passesAll || changes) && action.Accumulator >= instance->AccumulatorCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AccumulatorIndex %d exceeds max %d", static_cast<int>(action.Accumulator),
                 static_cast<int>(instance->AccumulatorCount));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 current = action.Accumulator < instance->AccumulatorCount ? instance->Accumulators[action.Accumulator]
                                                                            : 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG64 a = 0;
    ULONG64 b = 0;
    switch (action.Filter) {
    case CM_FILTER_RANGE:
        if (!NT_SUCCESS(status = ResolveOperand(pass, action.OperandA, &a))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator minimum value retrieval failed:%!STATUS!", status);
            return status;
        }
        if (!NT_SUCCESS(status = ResolveOperand(pass, action.OperandB, &b))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator maximum value retrieval failed:%!STATUS!", status);
            return status;
        }
        if (current < a) {
            return STATUS_CORRELATOR_BELOW_MINIMUM;
        }
        if (current > b) {
            return STATUS_CORRELATOR_ABOVE_MAXIMUM;
        }
        break;
    case CM_FILTER_ALL_BITS:
    case CM_FILTER_NOT_ALL_BITS:
        if (!NT_SUCCESS(status = ResolveOperand(pass, action.OperandA, &a))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator minimum value retrieval failed:%!STATUS!", status);
            return status;
        }
        if (action.Filter == CM_FILTER_ALL_BITS && (current & a) != a) {
            return STATUS_CORRELATOR_MASK_NOT_SET;
        }
        if (action.Filter == CM_FILTER_NOT_ALL_BITS && (current & a) == a) {
            return STATUS_CORRELATOR_MASK_SET;
        }
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Accumulator Filtering %d", static_cast<int>(action.Filter));
        return STATUS_VERSION_MISMATCH;
    }
    ULONG64 value = 0;
    if (!NT_SUCCESS(status = ResolveOperand(pass, action.Value, &value))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Accumulator Value retrieval failed:%!STATUS!", status);
        return status;
    }
    ULONG64 *accumulator = action.Accumulator < instance->AccumulatorCount ? &instance->Accumulators[action.Accumulator]
                                                                           : nullptr;
    switch (action.Code) {
    case CM_ACTION_ADD:
        if (*accumulator > ~0ull - value) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Overflow for Accumulator %d prevented in Correlator %lld, adding %llu",
                     static_cast<int>(action.Accumulator), static_cast<long long>(instance->Id),
                     static_cast<unsigned long long>(value));
            return STATUS_INTEGER_OVERFLOW;
        }
        *accumulator += value;
        return STATUS_SUCCESS;
    case CM_ACTION_SET_STATE:
        instance->State = static_cast<SHORT>(value & 0xFFFF);
        return STATUS_SUCCESS;
    case CM_ACTION_ROLLUP:
        status = ProcessRollup(pass, instance, static_cast<USHORT>(value));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessRollup failed:%!STATUS!", status);
        }
        return status;
    case CM_ACTION_CAPTURE:
        return Capture(pass, instance, static_cast<USHORT>(value), nullptr);
    case CM_ACTION_START_TIMER: {
        const USHORT index = static_cast<USHORT>(value);
        if (index >= pass->Definition.TimerCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Timer index %d exceeds max %d", static_cast<int>(index),
                     static_cast<int>(pass->Definition.TimerCount));
            return STATUS_INVALID_PARAMETER;
        }
        const UCHAR *timer = pass->Definition.Timers + index * CORRELATOR_TIMER_ENTRY_SIZE;
        ULONG duration = CmRead<ULONG>(timer, 8);
        const USHORT source = CmRead<USHORT>(timer, 14);
        if (source != CORRELATOR_NONE) {
            if (source >= instance->AccumulatorCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AccumulatorIndex %d exceeds max %d", static_cast<int>(source),
                         static_cast<int>(instance->AccumulatorCount));
                return STATUS_INVALID_PARAMETER;
            }
            duration = static_cast<ULONG>(instance->Accumulators[source]);
        }
        status = m_Timer->Add(&instance->Timers, instance->Id, CmRead<USHORT>(timer, 12), duration,
                              CmRead<ULONG64>(timer, 0), instance->Key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Timer::Add failed:%!STATUS!", status);
            return status;
        }
        instance->Flags.fetch_or(CM_INSTANCE_TIMED);
        return STATUS_SUCCESS;
    }
    case CM_ACTION_DELETE_TIMER:
        return m_Timer->Delete(&instance->Timers, static_cast<USHORT>(value));
    case CM_ACTION_SET:
    case CM_ACTION_SET_ALT:
        *accumulator = value;
        return STATUS_SUCCESS;
    case CM_ACTION_SUBTRACT:
        if (value > *accumulator) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "Underflow for Accumulator %d prevented in Correlator %lld, substracting %llu",
                     static_cast<int>(action.Accumulator), static_cast<long long>(instance->Id),
                     static_cast<unsigned long long>(value));
            return STATUS_INTEGER_OVERFLOW;
        }
        *accumulator -= value;
        return STATUS_SUCCESS;
    case CM_ACTION_AND:
        *accumulator &= value;
        return STATUS_SUCCESS;
    case CM_ACTION_OR:
        *accumulator |= value;
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown action code:%u", static_cast<unsigned>(action.Code));
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CorrelatorManager::Activate(CmPass *pass, CmInstance *instance)
{
    const CmDefinition &definition = pass->Definition;
    // The entry index in 32 bits, inside the table, whatever state an action
    // wrote.
    if (instance->State < 0 || static_cast<USHORT>(instance->State) >= definition.StateCount ||
        pass->Column >= definition.ColumnCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "State %d or column %u outside the state table (%u x %u)",
                 static_cast<int>(instance->State), static_cast<unsigned>(pass->Column),
                 static_cast<unsigned>(definition.StateCount), static_cast<unsigned>(definition.ColumnCount));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG entry = static_cast<ULONG>(instance->State) * definition.ColumnCount + pass->Column;
    const USHORT next = CmRead<USHORT>(definition.States, entry * CORRELATOR_TRANSITION_SIZE);
    const USHORT listIndex = CmRead<USHORT>(definition.States, entry * CORRELATOR_TRANSITION_SIZE + 2);
    instance->State = static_cast<SHORT>(next);
    if (listIndex == CORRELATOR_NONE) {
        return STATUS_SUCCESS;
    }
    if (listIndex >= definition.ActionListCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *list = definition.ActionLists + ULONG{listIndex} * CORRELATOR_ACTION_LIST_SIZE;
    const USHORT count = CmRead<USHORT>(list, 0);
    const UCHAR *actions = CmRef(list, 2);
    for (USHORT i = 0; i < count; ++i) {
        const NTSTATUS status = ProcessAction(pass, instance, CmReadAction(actions + i * CORRELATOR_ACTION_SIZE));
        if (status < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessAction failed:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---- Rollups ---------------------------------------------------------------------------

NTSTATUS CorrelatorManager::ProcessRollup(CmPass *pass, CmInstance *instance, USHORT index)
{
    if (index >= pass->Definition.RollupCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Rollup index %d exceeds max %d", static_cast<int>(index),
                 static_cast<int>(pass->Definition.RollupCount));
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *r = pass->Definition.Rollups + ULONG{index} * CORRELATOR_ROLLUP_SIZE;
    const ULONG eventId = CmRead<ULONG>(r, 0);
    const ULONG sourceId = pass->Event != nullptr ? pass->Event->GetEventId() : 0;
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateEvent creation failed :%!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(eventId, pass->Bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType for eventId:%x creation failed :%!STATUS!", eventId, status);
        populate->Release();
        return status;
    }
    auto setRaw = [&](USHORT field, const void *data, ULONG size) {
        const NTSTATUS set = populate->SetFieldDataRaw(field, data, size);
        if (!NT_SUCCESS(set) && set != STATUS_FIELD_ALREADY_SET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!", sourceId,
                     static_cast<unsigned>(field), set);
            return set;
        }
        return STATUS_SUCCESS;
    };
    auto setValue = [&](USHORT field, const void *value) {
        const NTSTATUS set = populate->SetFieldData(field, value);
        if (!NT_SUCCESS(set) && set != STATUS_FIELD_ALREADY_SET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!", sourceId,
                     static_cast<unsigned>(field), set);
            return set;
        }
        return STATUS_SUCCESS;
    };
    // Dimension rollups.
    const USHORT dimensionCount = CmRead<USHORT>(r, 4);
    const UCHAR *dimensions = CmRef(r, 6);
    for (USHORT i = 0; NT_SUCCESS(status) && i < dimensionCount; ++i) {
        const USHORT field = CmRead<USHORT>(dimensions, i * 6U);
        const USHORT selector = CmRead<USHORT>(dimensions, i * 6U + 2);
        const USHORT dimension = CmRead<USHORT>(dimensions, i * 6U + 4);
        const void *tuple = selector == 0                         ? instance->Key
                            : selector <= instance->DataSlotCount ? instance->DataSlots[selector - 1]
                                                                  : nullptr;
        if (tuple == nullptr) {
            continue;
        }
        ULONG length = 0;
        status = QvTupleGetDimensionLength(tuple, dimension, &length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvTupleGetDimensionLength failed:%!STATUS!", status);
            break;
        }
        ULONG64 small = 0;
        void *buffer = length <= 8 ? &small : pass->Arena.Allocate(length);
        if (buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed:%!STATUS!", status);
            break;
        }
        if (length == 0) {
            continue;
        }
        status = QvTupleGetDimensionData(tuple, dimension, length <= 8 ? 8 : length, buffer);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvTupleGetDimensionData failed:%!STATUS!", status);
            break;
        }
        if (length == 8 && small == QvTupleAbsentMarker()) {
            continue;
        }
        status = setRaw(field, buffer, length);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessDimensionRollupSpecification for event:%x failed :%!STATUS!", eventId,
                 status);
    }
    // Field rollups.
    const USHORT fieldCount = CmRead<USHORT>(r, 14);
    const UCHAR *fields = CmRef(r, 16);
    for (USHORT i = 0; NT_SUCCESS(status) && i < fieldCount && pass->Event != nullptr; ++i) {
        const void *data = pass->Event->GetFieldData(CmRead<USHORT>(fields, i * 4U + 2));
        if (data != nullptr) {
            status = setValue(CmRead<USHORT>(fields, i * 4U), data);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ProcessFieldRollupSpecification for event:%x failed :%!STATUS!", eventId,
                         status);
            }
        }
    }
    // Correlator rollups and the state.
    const USHORT accumulatorCount = CmRead<USHORT>(r, 34);
    const UCHAR *accumulators = CmRef(r, 36);
    for (USHORT i = 0; NT_SUCCESS(status) && i < accumulatorCount; ++i) {
        const USHORT index2 = CmRead<USHORT>(accumulators, i * 4U + 2);
        const ULONG64 value = index2 < instance->AccumulatorCount ? instance->Accumulators[index2] : 0;
        status = setValue(CmRead<USHORT>(accumulators, i * 4U), &value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCorrelatorRollupSpecification for event:%x failed :%!STATUS!", eventId,
                     status);
        }
    }
    const USHORT stateField = CmRead<USHORT>(r, 44);
    if (NT_SUCCESS(status) && stateField != CORRELATOR_NONE) {
        const ULONG64 state = static_cast<ULONG64>(static_cast<LONG64>(instance->State));
        status = setValue(stateField, &state);
    }
    // Parameter rollups: constants, or a tag collection made of them.
    const USHORT parameterCount = CmRead<USHORT>(r, 24);
    const UCHAR *parameters = CmRef(r, 26);
    for (USHORT i = 0; NT_SUCCESS(status) && i < parameterCount; ++i) {
        const UCHAR *parameter = parameters + i * 12U;
        const USHORT field = CmRead<USHORT>(parameter, 0);
        const USHORT valueCount = CmRead<USHORT>(parameter, 2);
        const UCHAR *values = CmRef(parameter, 4);
        const MANIFEST_FIELD_ENTRY *entry = pass->Bus != nullptr ? pass->Bus->GetFieldData(field) : nullptr;
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get manifest field data from event bus");
            status = STATUS_UNKNOWN_FIELD;
            break;
        }
        if ((entry->Type & 0x0800) != 0) {
            std::vector<ULONG64> tags(valueCount);
            std::vector<const ULONG64 *> pointers(valueCount);
            for (USHORT v = 0; v < valueCount; ++v) {
                const USHORT length = CmRead<USHORT>(values, v * 10U);
                if (length > 8) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected tag length :%u", static_cast<unsigned>(length));
                    status = STATUS_VERSION_MISMATCH;
                    break;
                }
                memcpy(&tags[v], CmRef(values, v * 10U + 2), length);
                pointers[v] = &tags[v];
            }
            ITagSet *set = nullptr;
            ITagCollection *collection = nullptr;
            if (NT_SUCCESS(status)) {
                status = ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet,
                                                            reinterpret_cast<void **>(&set));
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "TagSet creation failed :%!STATUS!", status);
                    set = nullptr;
                } else if (!NT_SUCCESS(status = set->PopulateByArray(pointers.data(), valueCount))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByArray failed :%!STATUS!", status);
                } else if (!NT_SUCCESS(status = set->ProduceTagCollection(false, &collection))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "ProduceTagCollection failed :%!STATUS!", status);
                    collection = nullptr;
                } else {
                    status = setValue(field, &collection);
                }
            }
            ReleaseInterface(collection);
            ReleaseInterface(set);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "TranslateToCollection failed:%!STATUS!", status);
            }
        } else if (valueCount != 0) {
            status = setRaw(field, CmRef(values, 2), CmRead<USHORT>(values, 0));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRaw failed:%!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessParameterRollupSpecification for event:%x failed :%!STATUS!", eventId,
                     status);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "EventCompleted for event:%x failed :%!STATUS!", eventId, status);
        }
    }
    populate->Release();
    if (NT_SUCCESS(status)) {
        pass->Rollups.push_back(event);
    }
    return status;
}

// ---- Wildcards -----------------------------------------------------------------------

NTSTATUS CorrelatorManager::EnlistCorrelator(CmPass *pass, CmInstance *instance)
{
    const CmLookup &l = pass->Lookup;
    if (l.RegistrationCount == 0) {
        return STATUS_SUCCESS;
    }
    LockArray array;
    array.Tables = pass->Container->Wildcards;
    array.Count = l.RegistrationCount;
    array.Entries = static_cast<LockEntry *>(pass->Arena.Allocate(sizeof(LockEntry) * l.RegistrationCount));
    if (array.Entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LockState failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (USHORT r = 0; r < l.RegistrationCount; ++r) {
        const UCHAR *reg = l.Registrations + r * CORRELATOR_REGISTRATION_SIZE;
        const USHORT table = CmRead<USHORT>(reg, 0);
        if (table >= pass->Container->WildcardTableCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateTupleByDimensions failed: %08x", STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        const void *tuple =
            ProjectInto(pass->Arena, instance->Key, table, CmRead<USHORT>(reg, 2), CmRef(reg, 4), &status);
        if (tuple == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateTupleByDimensions failed: %08x", static_cast<unsigned>(status));
            return status;
        }
        array.Entries[r] = {ULONG64{table} << 32, tuple, QvTupleHash(tuple), false, true};
    }
    LockAll(&array, true);
    std::vector<CmWildRef *> made;
    for (ULONG i = 0; NT_SUCCESS(status) && i < array.Count; ++i) {
        const LockEntry &entry = array.Entries[i];
        const auto table = static_cast<USHORT>(entry.Key >> 32);
        CmTable &wild = pass->Container->Wildcards[table];
        CmBucket &bucket = wild.Buckets[entry.Key & 0xFFFFFFFF];
        auto *ref = static_cast<CmWildRef *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CmWildRef), QV_TAG_CORRELATOR_WILDCARD));
        if (ref == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateWildCardReference failed: %08x", static_cast<unsigned>(status));
            break;
        }
        auto *card = static_cast<CmWildCard *>(wild.Find(bucket, entry.Tuple, entry.Hash));
        if (card == nullptr) {
            card = static_cast<CmWildCard *>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(CmWildCard), QV_TAG_CORRELATOR_WILDCARD));
            void *key = card != nullptr ? QvTupleCopyStored(entry.Tuple, table) : nullptr;
            if (key == nullptr) {
                if (card != nullptr) {
                    ExFreePoolWithTag(card, QV_TAG_CORRELATOR_WILDCARD);
                }
                ExFreePoolWithTag(ref, QV_TAG_CORRELATOR_WILDCARD);
                status = STATUS_INSUFFICIENT_RESOURCES;
                QV_TRACE(TRACE_LEVEL_ERROR, "CreateOrRetrieveWildCardByTuple failed: %08x",
                         static_cast<unsigned>(status));
                break;
            }
            card->Key = key;
            card->Hash = entry.Hash;
            InitializeListHead(&card->References);
            InsertTailList(&wild.ChainOf(bucket, entry.Hash), &card->Links);
            wild.Count.fetch_add(1);
        }
        ref->Instance = instance;
        ref->Owner = card;
        ref->Hash = entry.Hash;
        ref->Table = table;
        InsertTailList(&card->References, &ref->WildLinks);
        made.push_back(ref);
    }
    if (!NT_SUCCESS(status)) {
        for (CmWildRef *ref : made) {
            RemoveEntryList(&ref->WildLinks);
            if (IsListEmpty(&ref->Owner->References)) {
                RemoveEntryList(&ref->Owner->Links);
                pass->Container->Wildcards[ref->Table].Count.fetch_sub(1);
                QvTupleFreeStored(ref->Owner->Key);
                ExFreePoolWithTag(ref->Owner, QV_TAG_CORRELATOR_WILDCARD);
            }
            ExFreePoolWithTag(ref, QV_TAG_CORRELATOR_WILDCARD);
        }
        UnlockAll(&array);
        return status;
    }
    UnlockAll(&array);
    // The instance's own list is touched only by its creator until it enlists.
    for (CmWildRef *ref : made) {
        InsertTailList(&instance->WildRefs, &ref->InstanceLinks);
    }
    for (USHORT t = 0; t < pass->Container->WildcardTableCount; ++t) {
        pass->Container->Wildcards[t].MaybeGrow();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::ValidateCorrelatorState(CmPass *pass, CmInstance *instance)
{
    CmTable *table = &pass->Container->Instances[instance->Table];
    SingleLock lock(table, instance->Hash, true);
    instance->Flags.fetch_and(~CM_INSTANCE_ENLISTING);
    if (instance->State == 0) {
        EndInstanceLocked(pass, table, instance, false);
        return STATUS_CORRELATOR_NO_INSTANCE;
    }
    return STATUS_SUCCESS;
}

// The caller holds the instance's table shared.
NTSTATUS CorrelatorManager::ProcessCorrelator(CmPass *pass, CmInstance *instance)
{
    CmTable *table = &pass->Container->Instances[instance->Table];
    CmBucket &bucket = table->BucketOf(instance->Hash);
    bucket.Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    if (instance->State != 0) {
        status = Activate(pass, instance);
        if (!NT_SUCCESS(status)) {
            instance->State = 0;
            QV_TRACE(TRACE_LEVEL_ERROR, "Transition::Activate failed:%!STATUS!", status);
        }
    }
    if (instance->State == 0) {
        EndInstanceLocked(pass, table, instance, false);
    }
    bucket.Lock.ReleaseExclusive();
    return status;
}

NTSTATUS CorrelatorManager::WildcardProcess(CmPass *pass, const void *indexTuple)
{
    const USHORT tableIndex = pass->Lookup.WildcardTable;
    if (tableIndex == CORRELATOR_NONE) {
        return STATUS_SUCCESS;
    }
    if (tableIndex >= pass->Container->WildcardTableCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = QvTupleLength(indexTuple);
    void *copy = pass->Arena.Allocate(length);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tuple allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, indexTuple, length);
    const USHORT stored = tableIndex;
    memcpy(static_cast<UCHAR *>(copy) + 6, &stored, sizeof(stored));
    CmTable &wild = pass->Container->Wildcards[tableIndex];
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG hash = QvTupleHash(copy);
    SingleLock lock(&wild, hash, false);
    auto *card = static_cast<CmWildCard *>(wild.Find(*lock.Bucket, copy, hash));
    if (card == nullptr) {
        return STATUS_SUCCESS;
    }
    // An instance table is taken shared once for a run of members in it,
    // not once per member: the shared lock's word is what every thread's
    // pass writes.
    CmTable *held = nullptr;
    for (LIST_ENTRY *link = card->References.Flink; link != &card->References; link = link->Flink) {
        CmWildRef *ref = CONTAINING_RECORD(link, CmWildRef, WildLinks);
        CmTable *table = &pass->Container->Instances[ref->Instance->Table];
        if (table != held) {
            if (held != nullptr) {
                held->Lock.ReleaseShared();
            }
            table->Lock.AcquireShared();
            held = table;
        }
        const NTSTATUS one = ProcessCorrelator(pass, ref->Instance);
        if (!NT_SUCCESS(one)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCorrelator failed: %08x", static_cast<unsigned>(one));
        }
        status = one;
    }
    if (held != nullptr) {
        held->Lock.ReleaseShared();
    }
    return status;
}

// ---- The pass ---------------------------------------------------------------------------

NTSTATUS CorrelatorManager::InstanceTableProcess(CmPass *pass, const void *indexTuple, CmInstance **created)
{
    *created = nullptr;
    const CmDefinition &definition = pass->Definition;
    CmContainer *container = pass->Container;
    // The chain of next lookups: the index tuple, then each hop's projection.
    ULONG count = 1;
    for (USHORT hop = pass->Lookup.NextLookup; hop != CORRELATOR_NONE; hop = definition.Lookup(hop).NextLookup) {
        if (hop >= definition.LookupCount || ++count >= 65535) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetLockArrayCount failed: %08x", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    LockArray array;
    array.Tables = container->Instances;
    array.Count = count;
    array.Entries = static_cast<LockEntry *>(pass->Arena.Allocate(sizeof(LockEntry) * count));
    if (array.Entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AllocateLockArray failed: %08x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG hash = QvTupleHash(indexTuple);
    array.Entries[0] = {ULONG64{QvTupleTableIndex(indexTuple)} << 32, indexTuple, hash, true, false};
    const void *previous = indexTuple;
    CmLookup current = pass->Lookup;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 1; i < count; ++i) {
        const CmLookup next = definition.Lookup(current.NextLookup);
        if (next.InstanceTable >= container->InstanceTableCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const void *tuple = ProjectInto(pass->Arena, previous, next.InstanceTable, current.ProjectionCount,
                                        current.Projection, &status);
        if (tuple == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateLockArray for tables failed: %!STATUS!", status);
            return status;
        }
        array.Entries[i] = {ULONG64{next.InstanceTable} << 32, tuple, QvTupleHash(tuple), false, false};
        previous = tuple;
        current = next;
    }
    // The hop entries in chain order, before sorting reorders the array.
    LockEntry *chain = nullptr;
    if (count > 1) {
        chain = static_cast<LockEntry *>(pass->Arena.Allocate(sizeof(LockEntry) * count));
        if (chain == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AllocateLockArray failed: %08x", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(static_cast<void *>(chain), array.Entries, sizeof(LockEntry) * count);
    }
    LockAll(&array, false);
    CmTable *table = &container->Instances[QvTupleTableIndex(indexTuple)];
    CmBucket &bucket = table->BucketOf(hash);
    auto *instance = static_cast<CmInstance *>(table->Find(bucket, indexTuple, hash));
    bool createdHere = false;
    void *replaced = nullptr;
    if (instance == nullptr) {
        SHORT initial = 0;
        ULONG64 seed = 0;
        for (ULONG i = 1; i < count; ++i) {
            CmTable &hopTable = container->Instances[QvTupleTableIndex(chain[i].Tuple)];
            auto *parent = static_cast<CmInstance *>(
                hopTable.Find(hopTable.BucketOf(chain[i].Hash), chain[i].Tuple, chain[i].Hash));
            if (parent != nullptr) {
                initial = parent->State;
                seed = parent->AccumulatorCount != 0 ? parent->Accumulators[0] : 0;
                break;
            }
        }
        const bool emptyStart = initial == 0 && pass->Column < definition.ColumnCount && definition.StateCount != 0 &&
                                CmRead<USHORT>(definition.States, ULONG{pass->Column} * 4) == 0 &&
                                CmRead<USHORT>(definition.States, ULONG{pass->Column} * 4 + 2) == CORRELATOR_NONE;
        if (emptyStart) {
            UnlockAll(&array);
            return STATUS_CORRELATOR_NO_INSTANCE;
        }
        // One block: the header, the key (rounded to 16 bytes), the data
        // slots, the accumulators.
        const CmLookup &l = pass->Lookup;
        const size_t keyLength = QvTupleLength(indexTuple);
        const size_t keySpace = (keyLength + 15) & ~size_t{15};
        const size_t size =
            sizeof(CmInstance) + keySpace + size_t{l.DataSlotCount} * 8 + size_t{l.AccumulatorCount} * 8;
        instance = static_cast<CmInstance *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_CORRELATOR_INSTANCE));
        if (instance == nullptr) {
            UnlockAll(&array);
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateCorrelator allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateAndEnlistCorrelator failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(static_cast<void *>(instance), 0, size);
        new (&instance->Flags) std::atomic<ULONG>(CM_INSTANCE_ENLISTING);
        InitializeListHead(&instance->WildRefs);
        InitializeListHead(&instance->Timers.Entries);
        auto *key = reinterpret_cast<UCHAR *>(instance + 1);
        QvTupleCopyStoredInto(key, indexTuple, QvTupleTableIndex(indexTuple));
        instance->Key = key;
        instance->Hash = hash;
        instance->Id = g_InstanceIds.fetch_add(1) + 1;
        instance->Table = QvTupleTableIndex(indexTuple);
        instance->AccumulatorCount = l.AccumulatorCount;
        instance->DataSlotCount = l.DataSlotCount;
        instance->DataSlots = reinterpret_cast<void **>(key + keySpace);
        instance->Accumulators = reinterpret_cast<ULONG64 *>(instance->DataSlots + l.DataSlotCount);
        instance->State = initial;
        if (instance->AccumulatorCount != 0) {
            instance->Accumulators[0] = seed;
        }
        InsertTailList(&table->ChainOf(bucket, hash), &instance->Links);
        table->Count.fetch_add(1);
        createdHere = true;
        CountInstance(pass->Container, 1);
        m_Created.fetch_add(1);
        const ULONG active = static_cast<ULONG>(m_Active.fetch_add(1) + 1);
        ULONG peak = m_Peak.load();
        while (active > peak && !m_Peak.compare_exchange_weak(peak, active)) {
        }
    }
    // Data capture from this input's event.
    if (pass->Lookup.DataSlot != CORRELATOR_NONE && instance->DataSlotCount != 0) {
        status = Capture(pass, instance, pass->Lookup.DataSlot, &replaced);
        if (!NT_SUCCESS(status)) {
            instance->State = 0;
        }
    }
    if (NT_SUCCESS(status)) {
        status = Activate(pass, instance);
        if (!NT_SUCCESS(status)) {
            instance->State = 0;
            QV_TRACE(TRACE_LEVEL_ERROR, "Transition::Activate failed:%!STATUS!", status);
        }
    }
    if (instance->State != 0) {
        *created = createdHere ? instance : nullptr;
        status = STATUS_SUCCESS;
    } else {
        EndInstanceLocked(pass, table, instance, createdHere);
        if (NT_SUCCESS(status)) {
            status = STATUS_CORRELATOR_NO_INSTANCE;
        }
    }
    UnlockAll(&array);
    FreeDeletions(pass);
    QvTupleFreeStored(replaced);
    table->MaybeGrow();
    return status;
}

NTSTATUS CorrelatorManager::RunPass(CmPass *pass, const void *indexTuple)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (pass->Lookup.InstanceTable != CORRELATOR_NONE) {
        CmInstance *created = nullptr;
        status = InstanceTableProcess(pass, indexTuple, &created);
        if (status == STATUS_CORRELATOR_NO_INSTANCE) {
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InstanceTableProcess failed:%!STATUS!", status);
            return status;
        }
        if (created != nullptr) {
            const NTSTATUS enlisted = EnlistCorrelator(pass, created);
            if (!NT_SUCCESS(enlisted)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Wildcard's EnlistCorrelator failed: %08x",
                         static_cast<unsigned>(enlisted));
            }
            const NTSTATUS validated = ValidateCorrelatorState(pass, created);
            if (validated < 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ValidateCorrelatorState failed: %08x", static_cast<unsigned>(validated));
            }
        }
    }
    const NTSTATUS wild = WildcardProcess(pass, indexTuple);
    FreeDeletions(pass);
    return NT_SUCCESS(wild) ? status : wild;
}

void CorrelatorManager::FinishPass(CmPass *pass)
{
    for (IEvent *event : pass->Rollups) {
        if (pass->Bus != nullptr) {
            pass->Bus->ThrowEvent(event);
        } else {
            event->Release();
        }
    }
    pass->Rollups.clear();
    if (pass->Container != nullptr) {
        ReleaseContainer(pass->Container, pass->Configuration);
        pass->Container = nullptr;
        pass->Configuration = nullptr;
    }
}

void CorrelatorManager::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG64 cookie)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, cookie);
}

NTSTATUS CorrelatorManager::ProcessEvent(IEventBus *bus, IEvent *event, ULONG64 routingValue)
{
    CmPass pass;
    pass.Bus = bus;
    pass.Event = event;
    pass.LookupIndex = static_cast<USHORT>((routingValue >> 12) & 0xFF);
    pass.Column = static_cast<USHORT>(routingValue & 0xFFF);
    NTSTATUS status = RetrieveContainer(routingValue >> 20, &pass.Container, &pass.Definition, &pass.Configuration);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer failed:%!STATUS!", status);
        return status;
    }
    if (pass.LookupIndex >= pass.Definition.LookupCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Lookup index %u exceeds max %u", static_cast<unsigned>(pass.LookupIndex),
                 static_cast<unsigned>(pass.Definition.LookupCount));
        FinishPass(&pass);
        return STATUS_INVALID_PARAMETER;
    }
    pass.Lookup = pass.Definition.Lookup(pass.LookupIndex);
    if (pass.Lookup.InstanceTable != CORRELATOR_NONE &&
        pass.Lookup.InstanceTable >= pass.Container->InstanceTableCount) {
        FinishPass(&pass);
        return STATUS_INVALID_PARAMETER;
    }
    void *index = nullptr;
    status = TupleFromEvent(bus, event, pass.Lookup.InstanceTable, pass.Lookup.IndexCount, pass.Lookup.IndexFields,
                            &pass.Arena, &index);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Index tuple creation failed:%!STATUS!", status);
        FinishPass(&pass);
        return status;
    }
    status = RunPass(&pass, index);
    FinishPass(&pass);
    return status;
}

void CorrelatorManager::OnExpiry(void *context, const CORRELATOR_EXPIRY *expiry)
{
    auto *self = static_cast<CorrelatorManager *>(context);
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(self->GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve event bus for TimerId %d Correl Id %llx: %!STATUS!",
                 static_cast<int>(expiry->TimerId), static_cast<unsigned long long>(expiry->RoutingValue >> 20),
                 status);
        return;
    }
    CmPass pass;
    pass.Bus = bus;
    pass.LookupIndex = static_cast<USHORT>((expiry->RoutingValue >> 12) & 0xFF);
    pass.Column = static_cast<USHORT>(expiry->RoutingValue & 0xFFF);
    status =
        self->RetrieveContainer(expiry->RoutingValue >> 20, &pass.Container, &pass.Definition, &pass.Configuration);
    if (NT_SUCCESS(status) && pass.LookupIndex < pass.Definition.LookupCount) {
        pass.Lookup = pass.Definition.Lookup(pass.LookupIndex);
        if (pass.Lookup.InstanceTable != CORRELATOR_NONE &&
            (pass.Lookup.InstanceTable >= pass.Container->InstanceTableCount ||
             QvTupleTableIndex(expiry->Key) != pass.Lookup.InstanceTable)) {
            // The stored key addresses its own table; another lookup's table
            // takes a copy under that index.
            const ULONG length = QvTupleLength(expiry->Key);
            void *copy = pass.Arena.Allocate(length);
            if (copy != nullptr && pass.Lookup.InstanceTable < pass.Container->InstanceTableCount) {
                memcpy(copy, expiry->Key, length);
                memcpy(static_cast<UCHAR *>(copy) + 6, &pass.Lookup.InstanceTable, sizeof(USHORT));
                (void)self->RunPass(&pass, copy);
            }
        } else {
            (void)self->RunPass(&pass, expiry->Key);
        }
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer failed:%!STATUS!", status);
    }
    self->FinishPass(&pass);
    bus->Release();
}

// ---- Queries ----------------------------------------------------------------------------

NTSTATUS CorrelatorManager::RunQuery(const CORRELATOR_BUS_CONTEXT *busContext, ULONG64 correlatorId, USHORT lookupIndex,
                                     USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, Query query, USHORT index,
                                     USHORT dimension, QueryOut *out)
{
    CmPass pass;
    pass.Bus = busContext != nullptr ? busContext->Bus : nullptr;
    NTSTATUS status = RetrieveContainer(correlatorId, &pass.Container, &pass.Definition, &pass.Configuration);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer failed:%!STATUS!", status);
        return status;
    }
    if (lookupIndex >= pass.Definition.LookupCount) {
        FinishPass(&pass);
        return STATUS_INVALID_PARAMETER;
    }
    const CmLookup lookup = pass.Definition.Lookup(lookupIndex);
    if (lookup.InstanceTable == CORRELATOR_NONE || lookup.InstanceTable >= pass.Container->InstanceTableCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InstanceLookupIndex == QV_NIL");
        FinishPass(&pass);
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<QV_TUPLE_FIELD> fields(keyCount);
    for (USHORT i = 0; i < keyCount; ++i) {
        fields[i] = {keys[i].Data != nullptr ? keys[i].Length : 0, keys[i].Data, 0, false};
    }
    ULONG length = 0;
    status = QvTupleGetLength(keyCount, fields.data(), &length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvTupleGetLength failed: %08x", static_cast<unsigned>(status));
        FinishPass(&pass);
        return status;
    }
    void *key = pass.Arena.Allocate(length);
    if (key == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        FinishPass(&pass);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QvTupleBuild(key, length, keyCount, lookup.InstanceTable, fields.data());
    {
        const ULONG hash = QvTupleHash(key);
        SingleLock lock(&pass.Container->Instances[lookup.InstanceTable], hash, false);
        auto *instance = static_cast<CmInstance *>(lock.Table->Find(*lock.Bucket, key, hash));
        if (instance == nullptr) {
            status = STATUS_NOT_FOUND;
        } else if (query == Query::State) {
            out->State = instance->State;
        } else if (query == Query::Accumulator) {
            if (index >= instance->AccumulatorCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AccumulatorIndex %d exceeds max %d", static_cast<int>(index),
                         static_cast<int>(instance->AccumulatorCount));
                status = STATUS_INVALID_PARAMETER;
            } else {
                out->Value = instance->Accumulators[index];
            }
        } else if (index >= instance->DataSlotCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DataIndex %d exceeds max %d", static_cast<int>(index),
                     static_cast<int>(instance->DataSlotCount));
            status = STATUS_INVALID_PARAMETER;
        } else if (instance->DataSlots[index] == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No tuple found at index %d max %d", static_cast<int>(index),
                     static_cast<int>(instance->DataSlotCount));
            status = STATUS_INVALID_PARAMETER;
        } else {
            const void *tuple = instance->DataSlots[index];
            ULONG size = 0;
            if (dimension >= QvTupleDimensionCount(tuple) || dimension >= lookup.DataFieldCount) {
                QV_TRACE(TRACE_LEVEL_ERROR, "At table index %d Slot %d exceeds max %d", static_cast<int>(index),
                         static_cast<int>(dimension), static_cast<int>(QvTupleDimensionCount(tuple)));
                status = STATUS_INVALID_PARAMETER;
            } else if (!NT_SUCCESS(status = QvTupleGetDimensionLength(tuple, dimension, &size))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "TupleDimensions %d failed: %!STATUS!", static_cast<int>(dimension),
                         status);
            } else {
                out->Data = ExAllocatePoolWithTag(NonPagedPool, size != 0 ? size : 1, QV_TAG_CORRELATOR_QUERY_DATA);
                const USHORT fieldId = CmRead<USHORT>(lookup.DataFields, dimension * 2U);
                const MANIFEST_FIELD_ENTRY *entry = pass.Bus != nullptr ? pass.Bus->GetFieldData(fieldId) : nullptr;
                if (out->Data == nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Poll Alloc failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else if (size != 0 &&
                           !NT_SUCCESS(status = QvTupleGetDimensionData(tuple, dimension, size, out->Data))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "GetTupleDimensionData %d %d failed: %!STATUS!",
                             static_cast<int>(index), static_cast<int>(dimension), status);
                } else if (entry == nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "no field data for field id %d %d: %!STATUS!",
                             static_cast<int>(fieldId), static_cast<int>(dimension), STATUS_INVALID_PARAMETER);
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    out->FieldType = static_cast<SHORT>(entry->Type);
                    out->Length = size;
                }
                if (!NT_SUCCESS(status) && out->Data != nullptr) {
                    ExFreePoolWithTag(out->Data, QV_TAG_CORRELATOR_QUERY_DATA);
                    out->Data = nullptr;
                }
            }
        }
    }
    FinishPass(&pass);
    return status;
}

NTSTATUS CorrelatorManager::QueryState(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                       USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, SHORT *state)
{
    QueryOut out;
    const NTSTATUS status = RunQuery(bus, correlatorId, lookupIndex, keyCount, keys, Query::State, 0, 0, &out);
    *state = out.State;
    return status;
}

NTSTATUS CorrelatorManager::QueryAccumulator(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId,
                                             USHORT lookupIndex, USHORT keyCount, const CORRELATOR_KEY_VALUE *keys,
                                             USHORT accumulator, ULONG64 *value)
{
    QueryOut out;
    const NTSTATUS status =
        RunQuery(bus, correlatorId, lookupIndex, keyCount, keys, Query::Accumulator, accumulator, 0, &out);
    *value = out.Value;
    return status;
}

NTSTATUS CorrelatorManager::QueryData(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                      USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, USHORT slot, USHORT dimension,
                                      SHORT *fieldType, void **data, ULONG *length)
{
    QueryOut out;
    const NTSTATUS status =
        RunQuery(bus, correlatorId, lookupIndex, keyCount, keys, Query::Data, slot, dimension, &out);
    *fieldType = out.FieldType;
    *data = out.Data;
    *length = out.Length;
    return status;
}

NTSTATUS CorrelatorManager::QueryExists(const CORRELATOR_BUS_CONTEXT *bus, ULONG64 correlatorId, USHORT lookupIndex,
                                        USHORT keyCount, const CORRELATOR_KEY_VALUE *keys, bool *exists)
{
    SHORT state = 0;
    const NTSTATUS status = QueryState(bus, correlatorId, lookupIndex, keyCount, keys, &state);
    *exists = NT_SUCCESS(status);
    return status;
}

void CorrelatorManager::GetStatistics(CORRELATOR_STATISTICS *statistics)
{
    statistics->Created = m_Created.load();
    statistics->Destroyed = m_Destroyed.load();
    const LONG active = m_Active.load();
    statistics->Active = active > 0 ? static_cast<ULONG>(active) : 0;
    statistics->PeakActive = m_Peak.load();
}

ULONG CorrelatorManager::WildcardMembersForTest(ULONG64 correlatorId, USHORT table, const void *key)
{
    CmContainer *container = nullptr;
    CmDefinition definition{};
    CmConfiguration *configuration = nullptr;
    if (!NT_SUCCESS(RetrieveContainer(correlatorId, &container, &definition, &configuration))) {
        return 0;
    }
    ULONG members = 0;
    if (table < container->WildcardTableCount) {
        const ULONG hash = QvTupleHash(key);
        SingleLock lock(&container->Wildcards[table], hash, false);
        if (auto *card = static_cast<CmWildCard *>(container->Wildcards[table].Find(*lock.Bucket, key, hash))) {
            for (LIST_ENTRY *link = card->References.Flink; link != &card->References; link = link->Flink) {
                ++members;
            }
        }
    }
    ReleaseContainer(container, configuration);
    return members;
}

ULONG CorrelatorManager::WildcardEntriesForTest(ULONG64 correlatorId, USHORT table)
{
    CmContainer *container = nullptr;
    CmDefinition definition{};
    CmConfiguration *configuration = nullptr;
    if (!NT_SUCCESS(RetrieveContainer(correlatorId, &container, &definition, &configuration))) {
        return 0;
    }
    const ULONG count = table < container->WildcardTableCount ? container->Wildcards[table].Count.load() : 0;
    ReleaseContainer(container, configuration);
    return count;
}

NTSTATUS CreateCorrelatorManagerInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<CorrelatorManager, CLID_CorrelatorManager>(context, object);
}
