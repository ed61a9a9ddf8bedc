// Wildcards: the tables that find every instance whose key matches on a
// subset of its columns, an instance's enlisting in them, and their test
// seams.
#include "detect/correlator/correlator_manager.h"

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

NTSTATUS CorrelatorManager::EnlistCorrelator(CmPass *pass, CmInstance *instance)
{
    const CmLookup &l = pass->Lookup;
    if (l.RegistrationCount == 0) {
        return STATUS_SUCCESS;
    }
    CmLockArray array;
    array.Tables = pass->Container->Wildcards;
    array.Count = l.RegistrationCount;
    array.Entries = static_cast<CmLockEntry *>(pass->Arena.Allocate(sizeof(CmLockEntry) * l.RegistrationCount));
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
            CmProjectInto(pass->Arena, instance->Key, table, CmRead<USHORT>(reg, 2), CmRef(reg, 4), &status);
        if (tuple == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateTupleByDimensions failed: %08x", static_cast<unsigned>(status));
            return status;
        }
        array.Entries[r] = {ULONG64{table} << 32, tuple, QvTupleHash(tuple), false, true};
    }
    CmLockAll(&array, true);
    std::vector<CmWildRef *> made;
    for (ULONG i = 0; NT_SUCCESS(status) && i < array.Count; ++i) {
        const CmLockEntry &entry = array.Entries[i];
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
        CmUnlockAll(&array);
        return status;
    }
    CmUnlockAll(&array);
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
    CmSingleLock lock(table, instance->Hash, true);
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

NTSTATUS CorrelatorManager::WildcardProcess(CmPass *pass, const void *indexTuple, ULONG hash)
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
    CmSingleLock lock(&wild, hash, false);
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
        CmSingleLock lock(&container->Wildcards[table], hash, false);
        if (auto *card = static_cast<CmWildCard *>(container->Wildcards[table].Find(*lock.Bucket, key, hash))) {
            for (LIST_ENTRY *link = card->References.Flink; link != &card->References; link = link->Flink) {
                ++members;
            }
        }
    }
    ReleaseContainer(configuration);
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
    ReleaseContainer(configuration);
    return count;
}
