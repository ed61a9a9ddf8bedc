// Rollup events: the event a transition builds from an instance's
// accumulators and data slots, thrown when its pass ends.
#include "detect/correlator/correlator_manager.h"

#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/component_manager.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/correlator/correlator_internal.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/trace.h"

namespace {

// The rollup event's fields; a field already set keeps its first value.
struct RollupFields {
    IPopulateEvent *Populate;
    ULONG SourceId; // the passing event's id, for the log

    NTSTATUS SetRaw(USHORT field, const void *data, ULONG size) const
    {
        const NTSTATUS set = Populate->SetFieldDataRaw(field, data, size);
        if (!NT_SUCCESS(set) && set != STATUS_FIELD_ALREADY_SET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!", SourceId,
                     static_cast<unsigned>(field), set);
            return set;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(USHORT field, const void *value) const
    {
        const NTSTATUS set = Populate->SetFieldData(field, value);
        if (!NT_SUCCESS(set) && set != STATUS_FIELD_ALREADY_SET) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!", SourceId,
                     static_cast<unsigned>(field), set);
            return set;
        }
        return STATUS_SUCCESS;
    }
};

// Dimensions of the instance's key or data slots, copied into fields; an
// absent dimension leaves its field unset.
NTSTATUS RollDimensions(CmPass *pass, const CmInstance *instance, const UCHAR *r, const RollupFields &out)
{
    NTSTATUS status = STATUS_SUCCESS;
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
        status = out.SetRaw(field, buffer, length);
    }
    return status;
}

// Fields of the passing event copied into fields of the rollup.
NTSTATUS RollEventFields(const CmPass *pass, const UCHAR *r, ULONG eventId, const RollupFields &out)
{
    NTSTATUS status = STATUS_SUCCESS;
    const USHORT fieldCount = CmRead<USHORT>(r, 14);
    const UCHAR *fields = CmRef(r, 16);
    for (USHORT i = 0; NT_SUCCESS(status) && i < fieldCount && pass->Event != nullptr; ++i) {
        const void *data = pass->Event->GetFieldData(CmRead<USHORT>(fields, i * 4U + 2));
        if (data != nullptr) {
            status = out.SetValue(CmRead<USHORT>(fields, i * 4U), data);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ProcessFieldRollupSpecification for event:%x failed :%!STATUS!", eventId,
                         status);
            }
        }
    }
    return status;
}

// The instance's accumulators and its state.
NTSTATUS RollAccumulators(const CmInstance *instance, const UCHAR *r, ULONG eventId, const RollupFields &out)
{
    NTSTATUS status = STATUS_SUCCESS;
    const USHORT accumulatorCount = CmRead<USHORT>(r, 34);
    const UCHAR *accumulators = CmRef(r, 36);
    for (USHORT i = 0; NT_SUCCESS(status) && i < accumulatorCount; ++i) {
        const USHORT index2 = CmRead<USHORT>(accumulators, i * 4U + 2);
        const ULONG64 value = index2 < instance->AccumulatorCount ? instance->Accumulators[index2] : 0;
        status = out.SetValue(CmRead<USHORT>(accumulators, i * 4U), &value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCorrelatorRollupSpecification for event:%x failed :%!STATUS!", eventId,
                     status);
        }
    }
    const USHORT stateField = CmRead<USHORT>(r, 44);
    if (NT_SUCCESS(status) && stateField != CORRELATOR_NONE) {
        const ULONG64 state = static_cast<ULONG64>(static_cast<LONG64>(instance->State));
        status = out.SetValue(stateField, &state);
    }
    return status;
}

// A parameter's constants (tags of up to 8 bytes) as a tag collection.
NTSTATUS SetTagCollection(ComponentContext *context, USHORT field, USHORT valueCount, const UCHAR *values,
                          const RollupFields &out)
{
    NTSTATUS status = STATUS_SUCCESS;
    StackArena<512> arena;
    std::pmr::vector<ULONG64> tags(valueCount, arena.Resource());
    std::pmr::vector<const ULONG64 *> pointers(valueCount, arena.Resource());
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
        status = ComponentContextOps.CreateInstance(context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagSet creation failed :%!STATUS!", status);
            set = nullptr;
        } else if (!NT_SUCCESS(status = set->PopulateByArray(pointers.data(), valueCount))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByArray failed :%!STATUS!", status);
        } else if (!NT_SUCCESS(status = set->ProduceTagCollection(false, &collection))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProduceTagCollection failed :%!STATUS!", status);
            collection = nullptr;
        } else {
            status = out.SetValue(field, &collection);
        }
    }
    ReleaseInterface(collection);
    ReleaseInterface(set);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TranslateToCollection failed:%!STATUS!", status);
    }
    return status;
}

// Parameters: constants, or a tag collection made of them.
NTSTATUS RollParameters(ComponentContext *context, const CmPass *pass, const UCHAR *r, ULONG eventId,
                        const RollupFields &out)
{
    NTSTATUS status = STATUS_SUCCESS;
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
            status = SetTagCollection(context, field, valueCount, values, out);
        } else if (valueCount != 0) {
            status = out.SetRaw(field, CmRef(values, 2), CmRead<USHORT>(values, 0));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRaw failed:%!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessParameterRollupSpecification for event:%x failed :%!STATUS!", eventId,
                     status);
        }
    }
    return status;
}

} // namespace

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
    const RollupFields out{populate, sourceId};
    status = RollDimensions(pass, instance, r, out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessDimensionRollupSpecification for event:%x failed :%!STATUS!", eventId,
                 status);
    }
    if (NT_SUCCESS(status)) {
        status = RollEventFields(pass, r, eventId, out);
    }
    if (NT_SUCCESS(status)) {
        status = RollAccumulators(instance, r, eventId, out);
    }
    if (NT_SUCCESS(status)) {
        status = RollParameters(GetContext(), pass, r, eventId, out);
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
        if (!pass->Rollups) {
            pass->Rollups.emplace();
        }
        pass->Rollups->Events.push_back(event);
    }
    return status;
}
