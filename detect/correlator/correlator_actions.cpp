// The correlator's transitions and actions: operands, captures into data
// slots, the actions of a transition and an instance's activation.
#include "detect/correlator/correlator_manager.h"

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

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
    const NTSTATUS status = CmTupleFromEvent(pass->Bus, pass->Event, 0, pass->Lookup.DataFieldCount,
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
