// The pass: one event or timer expiry through a correlator's instance
// table (find or create the instance, take its transition, run its
// actions), its end (rollups thrown, deletions freed) and the event and
// expiry entry points.
#include "detect/correlator/correlator_manager.h"

#include "core/component_manager.h"
#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<ULONG64> g_InstanceIds{0};

} // namespace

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

// ---- The pass ---------------------------------------------------------------------------

NTSTATUS CorrelatorManager::InstanceTableProcess(CmPass *pass, const void *indexTuple, ULONG hash, CmInstance **created)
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
    CmLockArray array;
    array.Tables = container->Instances;
    array.Count = count;
    array.Entries = static_cast<CmLockEntry *>(pass->Arena.Allocate(sizeof(CmLockEntry) * count));
    if (array.Entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AllocateLockArray failed: %08x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    array.Entries[0] = {ULONG64{QvTupleTableIndex(indexTuple)} << 32, indexTuple, hash, true, false};
    const void *previous = indexTuple;
    CmLookup current = pass->Lookup;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 1; i < count; ++i) {
        const CmLookup next = definition.Lookup(current.NextLookup);
        if (next.InstanceTable >= container->InstanceTableCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const void *tuple = CmProjectInto(pass->Arena, previous, next.InstanceTable, current.ProjectionCount,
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
    CmLockEntry *chain = nullptr;
    if (count > 1) {
        chain = static_cast<CmLockEntry *>(pass->Arena.Allocate(sizeof(CmLockEntry) * count));
        if (chain == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AllocateLockArray failed: %08x", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(static_cast<void *>(chain), array.Entries, sizeof(CmLockEntry) * count);
    }
    CmLockAll(&array, false);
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
            CmUnlockAll(&array);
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
            CmUnlockAll(&array);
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
        if (createdHere && pass->Lookup.RegistrationCount == 0) {
            // No wildcard to enlist in: enlisted already, under this lock,
            // so that its creator need not come back for it.
            instance->Flags.fetch_and(~CM_INSTANCE_ENLISTING);
        } else {
            *created = createdHere ? instance : nullptr;
        }
        status = STATUS_SUCCESS;
    } else {
        EndInstanceLocked(pass, table, instance, createdHere);
        if (NT_SUCCESS(status)) {
            status = STATUS_CORRELATOR_NO_INSTANCE;
        }
    }
    CmUnlockAll(&array);
    FreeDeletions(pass);
    QvTupleFreeStored(replaced);
    table->MaybeGrow();
    return status;
}

NTSTATUS CorrelatorManager::RunPass(CmPass *pass, const void *indexTuple)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The key's hash leaves out its table index: the instance table's and
    // the wildcard table's look-ups share it.
    const bool keyed = pass->Lookup.InstanceTable != CORRELATOR_NONE || pass->Lookup.WildcardTable != CORRELATOR_NONE;
    const ULONG hash = keyed ? QvTupleHash(indexTuple) : 0;
    if (pass->Lookup.InstanceTable != CORRELATOR_NONE) {
        CmInstance *created = nullptr;
        status = InstanceTableProcess(pass, indexTuple, hash, &created);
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
    const NTSTATUS wild = WildcardProcess(pass, indexTuple, hash);
    FreeDeletions(pass);
    return NT_SUCCESS(wild) ? status : wild;
}

void CorrelatorManager::FinishPass(CmPass *pass)
{
    if (pass->Rollups) {
        for (IEvent *event : pass->Rollups->Events) {
            if (pass->Bus != nullptr) {
                pass->Bus->ThrowEvent(event);
            } else {
                event->Release();
            }
        }
        pass->Rollups->Events.clear();
    }
    if (pass->Container != nullptr) {
        ReleaseContainer(pass->Configuration);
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
    status = CmTupleFromEvent(bus, event, pass.Lookup.InstanceTable, pass.Lookup.IndexCount, pass.Lookup.IndexFields,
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
