// UidState: the pid to UPID map with its reap ring, and UPID to tree id.

#include "detect/model/uid_state.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "detect/model/situational_model.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"

namespace {

// The identity dispositions of the pairs the decoders use while no
// configuration gives them.
struct FIELD_CLASS {
    USHORT FieldId;
    ULONG IdClass;
};
constexpr FIELD_CLASS kFieldClasses[] = {
    {FIELD_PROCESS_UPID, UID_CLASS_UPID},        {FIELD_PROCESS_TREE_ID, UID_CLASS_TREEID},
    {FIELD_SESSION_UPID, UID_CLASS_UPID},        {FIELD_PROCESS_GROUP_UPID, UID_CLASS_UPID},
    {FIELD_TAGS_ENTRY_VALUE, UID_CLASS_PATTERN},
};

struct FIELD_DISPOSITION {
    USHORT FieldId;
    ULONG EventId;
    USHORT Flags;
};
constexpr FIELD_DISPOSITION kDispositions[] = {
    {FIELD_PROCESS_UPID, EVENT_PROCESS_EXECUTED, UID_FLAG_NEW},
    {FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, UID_FLAG_NEW | UID_FLAG_PROPAGATE},
    {FIELD_PROCESS_UPID, EVENT_SYNTHETIC_PROCESS, UID_FLAG_NEW},
    {FIELD_PROCESS_TREE_ID, EVENT_SYNTHETIC_PROCESS, UID_FLAG_NEW | UID_FLAG_PROPAGATE},
    {FIELD_PROCESS_UPID, EVENT_PROCESS_TERMINATED, UID_FLAG_REMOVE},
    {FIELD_SESSION_UPID, EVENT_TERMINATE_SESSION, UID_FLAG_REMOVE},
    {FIELD_PROCESS_GROUP_UPID, EVENT_TERMINATE_PROCESS_GROUP, UID_FLAG_REMOVE},
};

NTSTATUS GetIdClass(USHORT fieldId, ULONG *idClass)
{
    for (const FIELD_CLASS &row : kFieldClasses) {
        if (row.FieldId == fieldId) {
            *idClass = row.IdClass;
            return STATUS_SUCCESS;
        }
    }
    *idClass = 0;
    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data.");
    return STATUS_UNSUCCESSFUL;
}

std::mutex g_ModelLock;
SituationalModel *g_Model = nullptr;

// The named model's active configuration with a reference, or null.
SmConfigSet *AcquireIdentityConfiguration()
{
    SituationalModel *model = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_ModelLock);
        if (g_Model != nullptr && g_Model->TryAddRef()) {
            model = g_Model;
        }
    }
    if (model == nullptr) {
        return nullptr;
    }
    SmConfigSet *config = model->AcquireActive();
    model->Release();
    return config;
}

bool HasIdentityConfiguration()
{
    SmConfigSet *config = AcquireIdentityConfiguration();
    if (config == nullptr) {
        return false;
    }
    config->Release();
    return true;
}

// A pair without an entry has no flags.
NTSTATUS GetFieldDisposition(USHORT fieldId, ULONG eventId, USHORT *flags)
{
    *flags = 0;
    if (SmConfigSet *config = AcquireIdentityConfiguration()) {
        NTSTATUS status = SmGetIdentityFlags(config->View, fieldId, eventId, flags);
        config->Release();
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
        }
        return status;
    }
    for (const FIELD_DISPOSITION &row : kDispositions) {
        if (row.FieldId == fieldId && row.EventId == eventId) {
            *flags = row.Flags;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// {key, UID}: the ID tree orders by key, the UID tree by UID.
struct ID_ENTRY {
    ULONG64 Key;
    ULONG64 Uid;
};
// A tree id and how many keys map to it.
struct TREE_COUNT {
    ULONG64 TreeId;
    ULONG64 Count;
};

RTL_GENERIC_COMPARE_RESULTS Compare64(ULONG64 a, ULONG64 b)
{
    return a < b ? GenericLessThan : (a > b ? GenericGreaterThan : GenericEqual);
}
RTL_GENERIC_COMPARE_RESULTS CompareByKey(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    return Compare64(static_cast<ID_ENTRY *>(first)->Key, static_cast<ID_ENTRY *>(second)->Key);
}
RTL_GENERIC_COMPARE_RESULTS CompareByUid(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    return Compare64(static_cast<ID_ENTRY *>(first)->Uid, static_cast<ID_ENTRY *>(second)->Uid);
}
RTL_GENERIC_COMPARE_RESULTS CompareTreeCount(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    return Compare64(static_cast<TREE_COUNT *>(first)->TreeId, static_cast<TREE_COUNT *>(second)->TreeId);
}
PVOID AllocateUpidNode(RTL_GENERIC_TABLE *, ULONG size) { return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_UPID_MAP); }
void FreeUpidNode(RTL_GENERIC_TABLE *, PVOID node) { ExFreePoolWithTag(node, QV_TAG_UPID_MAP); }
PVOID AllocateTreeNode(RTL_GENERIC_TABLE *, ULONG size)
{
    return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_TREEID_MAP);
}
void FreeTreeNode(RTL_GENERIC_TABLE *, PVOID node) { ExFreePoolWithTag(node, QV_TAG_TREEID_MAP); }

void EmptyTable(RTL_GENERIC_TABLE *table)
{
    while (PVOID element = RtlEnumerateGenericTableAvl(table, TRUE)) {
        RtlDeleteElementGenericTableAvl(table, element);
    }
}

// A new tree is made for most execs: its random bits come from a batch that
// one getrandom call fills, not from a system call each.
ULONG64 RandomLowBits()
{
    constexpr ULONG kBatch = 64;
    thread_local ULONG64 batch[kBatch];
    thread_local ULONG left = 0;
    if (left == 0) {
        if (getrandom(batch, sizeof(batch), 0) != static_cast<ssize_t>(sizeof(batch))) {
            return __builtin_ia32_rdtsc() & 0xFFFFF;
        }
        left = kBatch;
    }
    return batch[--left] & 0xFFFFF;
}

struct REAP_SLOT {
    ULONG64 Key;
    ULONG64 Uid;
    bool Valid;
};

class UidState : public SharedObjectBase, public IUidState {
public:
    explicit UidState(ComponentContext *context) : SharedObjectBase(context)
    {
        RtlInitializeGenericTableAvl(&m_Ids, CompareByKey, AllocateUpidNode, FreeUpidNode, nullptr);
        RtlInitializeGenericTableAvl(&m_Uids, CompareByUid, AllocateUpidNode, FreeUpidNode, nullptr);
        RtlInitializeGenericTableAvl(&m_Trees, CompareByKey, AllocateTreeNode, FreeTreeNode, nullptr);
        RtlInitializeGenericTableAvl(&m_TreeCounts, CompareTreeCount, AllocateTreeNode, FreeTreeNode, nullptr);
        RtlInitializeGenericTableAvl(&m_Patterns, CompareByKey, AllocateTreeNode, FreeTreeNode, nullptr);
        memset(m_Ring, 0, sizeof(m_Ring));
    }

    ~UidState() override
    {
        EmptyTable(&m_Ids);
        EmptyTable(&m_Uids);
        EmptyTable(&m_Trees);
        EmptyTable(&m_TreeCounts);
        EmptyTable(&m_Patterns);
    }

    NTSTATUS Initialize()
    {
        NTSTATUS status = m_UpidLock.Initialize();
        if (NT_SUCCESS(status)) {
            status = m_TreeLock.Initialize();
        }
        if (NT_SUCCESS(status)) {
            status = m_PatternLock.Initialize();
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UidState: lock initialisation failed: %!STATUS!", status);
        }
        return status;
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IUidState:
            return GiveInterface(static_cast<IUidState *>(this), object);
        default:
            *object = nullptr;
            return STATUS_NOT_SUPPORTED;
        }
    }

    NTSTATUS GetUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid) override;
    NTSTATUS LookupUid(ULONG idClass, ULONG64 uid, UID_LOOKUP_RESULT *result) override;
    NTSTATUS PropagateUid(USHORT fieldId, ULONG eventId, ULONG64 parentKey, ULONG64 childKey,
                          ULONG64 *uid) override;
    NTSTATUS AcceptUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid) override;
    NTSTATUS SetIdAndUid(USHORT fieldId, ULONG eventId, ULONG64 id, ULONG64 uid) override;
    NTSTATUS DeleteUid(USHORT fieldId, ULONG eventId, ULONG64 uid) override;

private:
    // Under the UPID lock: maps key to uid in both trees; an earlier UPID of
    // the key is pushed into the ring. *evicted gets what the ring let go.
    NTSTATUS MapUpid(ULONG64 key, ULONG64 uid, REAP_SLOT *evicted);
    // Under the UPID lock.
    void PushReap(ULONG64 key, ULONG64 uid, REAP_SLOT *evicted);
    void RemoveUpid(ULONG64 key, ULONG64 uid);
    // Outside the locks.
    void Reap(const REAP_SLOT &evicted);

    // Under the tree lock.
    NTSTATUS MapTree(ULONG64 key, ULONG64 treeId);
    NTSTATUS NewTree(ULONG64 key, ULONG64 *treeId);
    // Whether the key was the last one of its tree id.
    bool UnmapTree(ULONG64 key);
    // The same for the key's entry of the tree map, taken out where it
    // lies instead of by a second walk.
    bool UnmapTreeEntry(ID_ENTRY *entry);
    // The accepted-pattern map (tree id -> pattern id) by the flags.
    NTSTATUS GetPattern(USHORT flags, ULONG64 key, ULONG64 *uid);

    RwLock m_UpidLock;
    RTL_GENERIC_TABLE m_Ids;  // pid -> UPID
    RTL_GENERIC_TABLE m_Uids; // UPID -> pid
    REAP_SLOT m_Ring[UID_REAP_RING_SIZE];
    ULONG m_RingNext = 0;

    RwLock m_TreeLock;
    RTL_GENERIC_TABLE m_Trees;      // UPID -> tree id
    RTL_GENERIC_TABLE m_TreeCounts; // tree id -> keys
    ULONG64 m_TreeCounter = 1;

    RwLock m_PatternLock;
    RTL_GENERIC_TABLE m_Patterns; // tree id -> accepted pattern id
    ULONG64 m_PatternCounter = 1;

    std::atomic<bool> m_ReapLogged{false};
    std::atomic<ULONG64> m_LostReaps{0};
};

NTSTATUS UidState::MapUpid(ULONG64 key, ULONG64 uid, REAP_SLOT *evicted)
{
    ID_ENTRY probe{key, uid};
    auto *existing = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Ids, &probe));
    const bool wasMapped = existing != nullptr;
    const ULONG64 oldUid = wasMapped ? existing->Uid : 0;
    if (wasMapped && oldUid == uid) {
        return STATUS_SUCCESS;
    }
    if (!wasMapped) {
        BOOLEAN added = FALSE;
        existing = static_cast<ID_ENTRY *>(RtlInsertElementGenericTableAvl(&m_Ids, &probe, sizeof(probe), &added));
        if (existing == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "for Id %I64x couldn't insert to ID AVL tree UID %I64u", key, uid);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    BOOLEAN added = FALSE;
    auto *byUid = static_cast<ID_ENTRY *>(RtlInsertElementGenericTableAvl(&m_Uids, &probe, sizeof(probe), &added));
    if (byUid == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "couldn't insert ID %I64x UID %I64u into UID tree", key, uid);
        if (!wasMapped) {
            RtlDeleteElementGenericTableAvl(&m_Ids, &probe);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    byUid->Key = key;
    existing->Uid = uid;
    if (wasMapped) {
        // The old UPID stays resolvable by UID until the ring lets it go.
        PushReap(key, oldUid, evicted);
    }
    return STATUS_SUCCESS;
}

void UidState::RemoveUpid(ULONG64 key, ULONG64 uid)
{
    ID_ENTRY probe{key, uid};
    auto *byUid = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Uids, &probe));
    // The entries found are taken out where they lie, not by a second walk.
    if (byUid != nullptr && byUid->Key == key) {
        RtlDeleteNodeGenericTableAvl(&m_Uids, RtlGenericTableDataNode(byUid));
    }
    auto *byKey = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Ids, &probe));
    if (byKey != nullptr && byKey->Uid == uid) {
        RtlDeleteNodeGenericTableAvl(&m_Ids, RtlGenericTableDataNode(byKey));
    }
}

void UidState::PushReap(ULONG64 key, ULONG64 uid, REAP_SLOT *evicted)
{
    REAP_SLOT &slot = m_Ring[m_RingNext];
    if (slot.Valid) {
        RemoveUpid(slot.Key, slot.Uid);
        *evicted = slot;
    }
    slot = {key, uid, true};
    m_RingNext = (m_RingNext + 1) % UID_REAP_RING_SIZE;
}

void UidState::Reap(const REAP_SLOT &evicted)
{
    if (!evicted.Valid) {
        return;
    }
    // Under the fixed table nothing else takes the tree id, and the map would
    // only ever grow; a configuration's remove entry for ReapProcess takes it.
    if (!HasIdentityConfiguration()) {
        m_TreeLock.AcquireExclusive();
        (void)UnmapTree(evicted.Uid);
        m_TreeLock.ReleaseExclusive();
    }
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        if (!m_ReapLogged.exchange(true)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't reap uid %I64u: %!STATUS!", evicted.Uid, status);
        }
        return;
    }
    ULONG64 uid = evicted.Uid;
    ULONG64 key = evicted.Key;
    status = FastPopulateAndThrowEvent(0, EVENT_REAP_PROCESS, bus, FIELD_CONTEXT_PROCESS_ID, &uid, FIELD_RAW_PROCESS_ID,
                                       &key, 0);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        m_LostReaps.fetch_add(1, std::memory_order_relaxed);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create ReapProcess event");
    }
}

NTSTATUS UidState::MapTree(ULONG64 key, ULONG64 treeId)
{
    TREE_COUNT countProbe{treeId, 0};
    BOOLEAN added = FALSE;
    auto *count = static_cast<TREE_COUNT *>(
        RtlInsertElementGenericTableAvl(&m_TreeCounts, &countProbe, sizeof(countProbe), &added));
    if (count == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't insert to ID AVL tree in InternalSetUid");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ID_ENTRY probe{key, treeId};
    BOOLEAN keyAdded = FALSE;
    auto *entry = static_cast<ID_ENTRY *>(RtlInsertElementGenericTableAvl(&m_Trees, &probe, sizeof(probe), &keyAdded));
    if (entry == nullptr) {
        if (added) {
            RtlDeleteElementGenericTableAvl(&m_TreeCounts, &countProbe);
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't insert to ID AVL tree in InternalSetUid");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++count->Count;
    return STATUS_SUCCESS;
}

bool UidState::UnmapTree(ULONG64 key)
{
    ID_ENTRY probe{key, 0};
    auto *entry = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Trees, &probe));
    return entry != nullptr && UnmapTreeEntry(entry);
}

bool UidState::UnmapTreeEntry(ID_ENTRY *entry)
{
    TREE_COUNT countProbe{entry->Uid, 0};
    RtlDeleteNodeGenericTableAvl(&m_Trees, RtlGenericTableDataNode(entry));
    auto *count = static_cast<TREE_COUNT *>(RtlLookupElementGenericTableAvl(&m_TreeCounts, &countProbe));
    if (count != nullptr && --count->Count != 0) {
        return false;
    }
    if (count != nullptr) {
        RtlDeleteNodeGenericTableAvl(&m_TreeCounts, RtlGenericTableDataNode(count));
    }
    return true;
}

NTSTATUS UidState::NewTree(ULONG64 key, ULONG64 *treeId)
{
    // Bit 63 clear, the counter above 20 random bits.
    const ULONG64 fresh = ((m_TreeCounter & 0x7FFFFFFFFFFull) << 20) | RandomLowBits();
    const NTSTATUS status = MapTree(key, fresh);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't insert to ID AVL tree in InternalNewUid");
        return status;
    }
    ++m_TreeCounter;
    *treeId = fresh;
    return STATUS_SUCCESS;
}

NTSTATUS UidState::GetUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid)
{
    ULONG idClass = 0;
    NTSTATUS status = GetIdClass(fieldId, &idClass);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetIdClass failed.");
        return status;
    }
    USHORT flags = 0;
    status = GetFieldDisposition(fieldId, eventId, &flags);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldDisposition failed:%!STATUS!", status);
        return status;
    }
    const bool isNew = (flags & UID_FLAG_NEW) != 0 && (flags & UID_FLAG_REMOVE) == 0;
    const bool isRemove = (flags & UID_FLAG_REMOVE) != 0;
    if (idClass == UID_CLASS_TREEID) {
        m_TreeLock.AcquireExclusive();
        ID_ENTRY probe{key, 0};
        auto *entry = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Trees, &probe));
        if (entry != nullptr && isRemove) {
            // The last key of a tree id ends the tree.
            *uid = entry->Uid;
            status = UnmapTreeEntry(entry) ? STATUS_SM_TREE_ENDED : STATUS_SUCCESS;
        } else if (entry != nullptr) {
            *uid = entry->Uid;
        } else if (isNew) {
            status = NewTree(key, uid);
        } else {
            status = STATUS_NOT_FOUND;
        }
        m_TreeLock.ReleaseExclusive();
        return status;
    }
    if (idClass == UID_CLASS_PATTERN) {
        return GetPattern(flags, key, uid);
    }
    if (idClass != UID_CLASS_UPID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad ID class %08x for field %08x", idClass, fieldId);
        return STATUS_INVALID_PARAMETER;
    }
    REAP_SLOT evicted{};
    m_UpidLock.AcquireExclusive();
    if (isNew) {
        status = MapUpid(key, *uid, &evicted);
    } else if (isRemove) {
        ID_ENTRY probe{key, 0};
        auto *entry = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Ids, &probe));
        if (entry != nullptr) {
            *uid = entry->Uid;
        } else {
            status = MapUpid(key, *uid, &evicted);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't insert ID %I64x for deletion: %!STATUS!", key, status);
            }
        }
        if (NT_SUCCESS(status)) {
            PushReap(key, *uid, &evicted);
        }
    } else {
        *uid = 0;
    }
    m_UpidLock.ReleaseExclusive();
    Reap(evicted);
    return status;
}

NTSTATUS UidState::LookupUid(ULONG idClass, ULONG64 uid, UID_LOOKUP_RESULT *result)
{
    memset(result, 0, sizeof(*result));
    if (idClass != UID_CLASS_UPID && idClass != UID_CLASS_UTID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad ID class %08x for UID %I64x", idClass, uid);
        return STATUS_INVALID_PARAMETER;
    }
    result->Zero = uid == 0;
    if (idClass == UID_CLASS_UTID) {
        return STATUS_NOT_FOUND; // thread ids are not mapped in this build
    }
    m_UpidLock.AcquireShared();
    ID_ENTRY probe{0, uid};
    const auto *entry = static_cast<const ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Uids, &probe));
    if (entry != nullptr) {
        result->Key = entry->Key;
        result->Uid = entry->Uid;
    }
    m_UpidLock.ReleaseShared();
    return entry != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS UidState::PropagateUid(USHORT fieldId, ULONG eventId, ULONG64 parentKey, ULONG64 childKey, ULONG64 *uid)
{
    ULONG idClass = 0;
    NTSTATUS status = GetIdClass(fieldId, &idClass);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetIdClass failed:%!STATUS!", status);
        return status;
    }
    USHORT flags = 0;
    status = GetFieldDisposition(fieldId, eventId, &flags);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldDisposition failed:%!STATUS!", status);
        return status;
    }
    if ((flags & UID_FLAG_PROPAGATE) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PropagateUID not set:%u", static_cast<ULONG>(flags));
        return STATUS_INVALID_PARAMETER;
    }
    if (idClass != UID_CLASS_TREEID) {
        return STATUS_INVALID_PARAMETER;
    }
    m_TreeLock.AcquireExclusive();
    ID_ENTRY child{childKey, 0};
    ID_ENTRY parent{parentKey, 0};
    if (const auto *own = static_cast<const ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Trees, &child))) {
        *uid = own->Uid;
    } else if (const auto *inherited =
                   static_cast<const ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Trees, &parent))) {
        const ULONG64 treeId = inherited->Uid;
        status = MapTree(childKey, treeId);
        if (NT_SUCCESS(status)) {
            *uid = treeId;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "PropagateUid failed:%!STATUS!", status);
        }
    } else if ((flags & UID_FLAG_NEW) != 0) {
        status = NewTree(childKey, uid);
    } else {
        status = STATUS_NOT_FOUND;
    }
    m_TreeLock.ReleaseExclusive();
    return status;
}

NTSTATUS UidState::GetPattern(USHORT flags, ULONG64 key, ULONG64 *uid)
{
    NTSTATUS status = STATUS_SUCCESS;
    ID_ENTRY probe{key, 0};
    m_PatternLock.AcquireExclusive();
    auto *entry = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Patterns, &probe));
    if ((flags & UID_FLAG_REMOVE) != 0) {
        if (entry == nullptr) {
            status = STATUS_NOT_FOUND;
        } else {
            *uid = entry->Uid;
            RtlDeleteNodeGenericTableAvl(&m_Patterns, RtlGenericTableDataNode(entry));
        }
    } else if (entry != nullptr) {
        *uid = entry->Uid;
    } else if ((flags & UID_FLAG_NEW) != 0) {
        probe.Uid = ((m_PatternCounter & 0x7FFFFFFFFFFull) << 20) | RandomLowBits();
        BOOLEAN added = FALSE;
        if (RtlInsertElementGenericTableAvl(&m_Patterns, &probe, sizeof(probe), &added) == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't insert to ID AVL tree in InternalNewUid");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ++m_PatternCounter;
            *uid = probe.Uid;
        }
    } else {
        status = STATUS_NOT_FOUND;
    }
    m_PatternLock.ReleaseExclusive();
    return status;
}

NTSTATUS UidState::AcceptUid(USHORT fieldId, ULONG eventId, ULONG64 key, ULONG64 *uid)
{
    ULONG idClass = 0;
    NTSTATUS status = GetIdClass(fieldId, &idClass);
    USHORT flags = 0;
    if (NT_SUCCESS(status)) {
        status = GetFieldDisposition(fieldId, eventId, &flags);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldDisposition failed:%!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status) && (flags & UID_FLAG_ACCEPT) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AcceptUID  not set:%u", static_cast<ULONG>(flags));
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && idClass != UID_CLASS_PATTERN) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        *uid = 0;
        return status;
    }
    ID_ENTRY probe{key, *uid};
    m_PatternLock.AcquireExclusive();
    auto *entry = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Patterns, &probe));
    if (entry == nullptr) {
        BOOLEAN added = FALSE;
        if (RtlInsertElementGenericTableAvl(&m_Patterns, &probe, sizeof(probe), &added) == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (entry->Uid != *uid) {
        // The tree keeps its first pattern unless the pair may replace it.
        if ((flags & UID_FLAG_NEW) != 0) {
            entry->Uid = *uid;
        } else {
            *uid = entry->Uid;
        }
    }
    m_PatternLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AcceptUid failed:%!STATUS!", status);
        *uid = 0;
    }
    return status;
}

NTSTATUS UidState::SetIdAndUid(USHORT fieldId, ULONG eventId, ULONG64 id, ULONG64 uid)
{
    ULONG idClass = 0;
    NTSTATUS status = GetIdClass(fieldId, &idClass);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetIdClass failed:%!STATUS!", status);
        return status;
    }
    USHORT flags = 0;
    status = GetFieldDisposition(fieldId, eventId, &flags);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (idClass != UID_CLASS_UPID) {
        return STATUS_INVALID_PARAMETER;
    }
    if (flags != UID_FLAG_NEW) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Disposition %hu is not supported", flags);
        return STATUS_INVALID_PARAMETER;
    }
    REAP_SLOT evicted{};
    m_UpidLock.AcquireExclusive();
    status = MapUpid(id, uid, &evicted);
    m_UpidLock.ReleaseExclusive();
    Reap(evicted);
    return status;
}

NTSTATUS UidState::DeleteUid(USHORT fieldId, ULONG eventId, ULONG64 uid)
{
    ULONG idClass = 0;
    NTSTATUS status = GetIdClass(fieldId, &idClass);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetIdClass failed:%!STATUS!", status);
        return status;
    }
    USHORT flags = 0;
    status = GetFieldDisposition(fieldId, eventId, &flags);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (idClass != UID_CLASS_UPID) {
        return STATUS_INVALID_PARAMETER;
    }
    if (flags != UID_FLAG_REMOVE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Disposition %hu is not supported", flags);
        return STATUS_INVALID_PARAMETER;
    }
    REAP_SLOT evicted{};
    m_UpidLock.AcquireExclusive();
    ID_ENTRY probe{0, uid};
    const auto *entry = static_cast<const ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Uids, &probe));
    if (entry == nullptr) {
        status = STATUS_NOT_FOUND;
    } else {
        const ULONG64 key = entry->Key;
        // The pid may already name a newer UPID; only its own entry goes.
        ID_ENTRY keyProbe{key, 0};
        auto *byKey = static_cast<ID_ENTRY *>(RtlLookupElementGenericTableAvl(&m_Ids, &keyProbe));
        if (byKey != nullptr && byKey->Uid == uid) {
            RtlDeleteNodeGenericTableAvl(&m_Ids, RtlGenericTableDataNode(byKey));
        }
        PushReap(key, uid, &evicted);
    }
    m_UpidLock.ReleaseExclusive();
    Reap(evicted);
    return status;
}

} // namespace

void UidStateSetModel(SituationalModel *model)
{
    std::lock_guard<std::mutex> guard(g_ModelLock);
    g_Model = model;
}

void UidStateForgetModel(SituationalModel *model)
{
    std::lock_guard<std::mutex> guard(g_ModelLock);
    if (g_Model == model) {
        g_Model = nullptr;
    }
}

NTSTATUS CreateUidStateInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<UidState, CLID_UidState>(context, object);
}

NTSTATUS UidStateLookupPid(IUidState *state, ULONG64 upid, ULONG64 *pid)
{
    *pid = 0;
    if (state == nullptr) {
        return STATUS_NOT_FOUND;
    }
    UID_LOOKUP_RESULT result{};
    const NTSTATUS status = state->LookupUid(UID_CLASS_UPID, upid, &result);
    if (NT_SUCCESS(status)) {
        *pid = result.Key;
    }
    return status;
}
