// The query interface: the state, accumulators, data slots and existence
// of an instance, read by other components under the instance's bucket
// lock.
#include "detect/correlator/correlator_manager.h"

#include <vector>

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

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
        CmSingleLock lock(&pass.Container->Instances[lookup.InstanceTable], hash, false);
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
