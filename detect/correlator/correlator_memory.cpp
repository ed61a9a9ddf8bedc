// The correlator's memory: bucket arrays on cache-line boundaries, tuples
// built from events and projected keys in a pass's memory, and the freeing
// of instances and a pass's deletions.
#include "detect/correlator/correlator_manager.h"

#include <new>

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

// Bucket arrays on 64-byte boundaries: the pool block begins with the
// array's count, the array begins at the next boundary past it.
CmBucket *CmAllocateBuckets(ULONG count)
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

void CmFreeBuckets(CmBucket *buckets)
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

void *CmProjectInto(CmPassArena &arena, const void *source, USHORT table, ULONG count, const UCHAR *indexes,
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

NTSTATUS CmTupleFromEvent(IEventBus *bus, IEvent *event, USHORT table, ULONG count, const UCHAR *fieldIds,
                          CmPassArena *arena, void **out)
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

// ---- Instances ----------------------------------------------------------------------

void CorrelatorManager::FreeInstance(CmContainer *container, CmInstance *instance, bool count)
{
    while (!IsListEmpty(&instance->WildRefs)) {
        CmWildRef *ref = CONTAINING_RECORD(instance->WildRefs.Flink, CmWildRef, InstanceLinks);
        RemoveEntryList(&ref->InstanceLinks);
        CmTable &table = container->Wildcards[ref->Table];
        CmWildCard *emptied = nullptr;
        {
            CmSingleLock lock(&table, ref->Hash, true);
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
