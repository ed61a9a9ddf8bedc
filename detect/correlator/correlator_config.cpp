// Reading and validating the correlator configuration record.

#include "detect/correlator/correlator_config.h"

#include "runtime/base/trace.h"

bool CmBounds::Contains(const UCHAR *address, ULONG64 count, ULONG64 size) const
{
    if (count == 0) {
        return true;
    }
    if (address == nullptr || size > ~0ull / count) {
        return false;
    }
    if (Start == nullptr) {
        return true;
    }
    const ULONG64 length = count * size;
    return address >= Start && address <= End && length <= static_cast<ULONG64>(End - address);
}

CmLookup CmReadLookup(const UCHAR *r)
{
    return {CmRead<USHORT>(r, 0),  CmRef(r, 2),           CmRead<USHORT>(r, 10), CmRead<USHORT>(r, 12),
            CmRef(r, 14),          CmRead<USHORT>(r, 22), CmRead<USHORT>(r, 24), CmRead<USHORT>(r, 26),
            CmRef(r, 28),          CmRead<USHORT>(r, 36), CmRead<USHORT>(r, 38), CmRead<USHORT>(r, 40),
            CmRead<USHORT>(r, 42), CmRef(r, 44)};
}

CmDefinition CmReadDefinition(const UCHAR *r)
{
    CmDefinition s{CmRead<ULONG64>(r, 0),
                   CmRead<USHORT>(r, 8),
                   CmRead<USHORT>(r, 10),
                   CmRead<USHORT>(r, 12),
                   CmRead<USHORT>(r, 14),
                   CmRef(r, 16),
                   CmRead<USHORT>(r, 24),
                   CmRead<USHORT>(r, 26),
                   CmRef(r, 28),
                   CmRead<USHORT>(r, 36),
                   CmRef(r, 38),
                   CmRead<USHORT>(r, 46),
                   CmRef(r, 48),
                   CmRead<USHORT>(r, 56),
                   CmRef(r, 58),
                   0,
                   0};
    for (USHORT i = 0; i < s.LookupCount && s.Lookups != nullptr; ++i) {
        const CmLookup lookup = s.Lookup(i);
        s.MaxAccumulators = lookup.AccumulatorCount > s.MaxAccumulators ? lookup.AccumulatorCount : s.MaxAccumulators;
        s.MaxDataSlots = lookup.DataSlotCount > s.MaxDataSlots ? lookup.DataSlotCount : s.MaxDataSlots;
    }
    return s;
}

CmAction CmReadAction(const UCHAR *r)
{
    return {CmRead<USHORT>(r, 0),   CmRead<USHORT>(r, 2),  CmRead<ULONG64>(r, 4),
            CmRead<ULONG64>(r, 12), CmRead<USHORT>(r, 20), CmRead<ULONG64>(r, 22)};
}

NTSTATUS CmCheckConfigurationHeader(const void *data, SIZE_T size)
{
    if (data == nullptr || size < CORRELATOR_CONFIG_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Corrupted config:%!STATUS!", STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    if (CmRead<ULONG>(static_cast<const UCHAR *>(data), 0) != CORRELATOR_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Incompatible config version:%!STATUS!", STATUS_VERSION_MISMATCH);
        return STATUS_VERSION_MISMATCH;
    }
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS Refuse(const char *what, ULONG64 correlator, ULONG index)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Correlator %llx: %s %lu out of range", static_cast<unsigned long long>(correlator),
             what, static_cast<unsigned long>(index));
    return STATUS_VERSION_MISMATCH;
}

bool OperandUsable(ULONG64 operand) { return (operand >> CM_OPERAND_KIND_SHIFT) != 2; }

// An index-valued operand must be an immediate below the limit (or an event
// field, which the pass checks when it reads it).
bool IndexOperandOk(ULONG64 operand, ULONG limit)
{
    const ULONG64 kind = operand >> CM_OPERAND_KIND_SHIFT;
    if (kind == 1) {
        return true;
    }
    if (kind != 0) {
        return false;
    }
    return (operand & 0xFFFF) < limit;
}

NTSTATUS ValidateLookups(const CmDefinition &s, const CmBounds &b)
{
    if (!b.Contains(s.Lookups, s.LookupCount, CORRELATOR_LOOKUP_SIZE)) {
        return Refuse("lookup array", s.Id, s.LookupCount);
    }
    for (USHORT i = 0; i < s.LookupCount; ++i) {
        const CmLookup l = s.Lookup(i);
        if (!b.Contains(l.IndexFields, l.IndexCount, 2) || !b.Contains(l.Projection, l.ProjectionCount, 2) ||
            !b.Contains(l.Registrations, l.RegistrationCount, CORRELATOR_REGISTRATION_SIZE) ||
            !b.Contains(l.DataFields, l.DataFieldCount, 2)) {
            return Refuse("lookup arrays of lookup", s.Id, i);
        }
        if (l.InstanceTable != CORRELATOR_NONE && l.InstanceTable >= s.InstanceTableCount) {
            return Refuse("instance table of lookup", s.Id, i);
        }
        if (l.WildcardTable != CORRELATOR_NONE && l.WildcardTable >= s.WildcardTableCount) {
            return Refuse("wildcard table of lookup", s.Id, i);
        }
        if (l.DataSlot != CORRELATOR_NONE && l.DataSlot >= l.DataSlotCount) {
            return Refuse("data slot of lookup", s.Id, i);
        }
        if (l.NextLookup != CORRELATOR_NONE) {
            if (l.NextLookup >= s.LookupCount) {
                return Refuse("next lookup of lookup", s.Id, i);
            }
            // The chain must end: a cycle would make the lock chain endless.
            USHORT hop = l.NextLookup;
            ULONG steps = 0;
            while (hop != CORRELATOR_NONE && steps <= s.LookupCount) {
                if (hop >= s.LookupCount) {
                    return Refuse("next lookup in the chain of lookup", s.Id, i);
                }
                hop = s.Lookup(hop).NextLookup;
                ++steps;
            }
            if (hop != CORRELATOR_NONE) {
                return Refuse("endless lookup chain at lookup", s.Id, i);
            }
            const CmLookup next = s.Lookup(l.NextLookup);
            if (next.InstanceTable == CORRELATOR_NONE) {
                return Refuse("instance table of the next lookup of lookup", s.Id, i);
            }
        }
        for (USHORT p = 0; p < l.ProjectionCount; ++p) {
            if (CmRead<USHORT>(l.Projection, p * 2U) >= l.IndexCount) {
                return Refuse("projection dimension of lookup", s.Id, i);
            }
        }
        for (USHORT r = 0; r < l.RegistrationCount; ++r) {
            const UCHAR *reg = l.Registrations + r * CORRELATOR_REGISTRATION_SIZE;
            const USHORT table = CmRead<USHORT>(reg, 0);
            const USHORT count = CmRead<USHORT>(reg, 2);
            const UCHAR *dims = CmRef(reg, 4);
            if (table >= s.WildcardTableCount || !b.Contains(dims, count, 2)) {
                return Refuse("wildcard registration of lookup", s.Id, i);
            }
            for (USHORT d = 0; d < count; ++d) {
                if (CmRead<USHORT>(dims, d * 2U) >= l.IndexCount) {
                    return Refuse("wildcard registration dimension of lookup", s.Id, i);
                }
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateActions(const CmDefinition &s, const CmBounds &b)
{
    if (!b.Contains(s.ActionLists, s.ActionListCount, CORRELATOR_ACTION_LIST_SIZE)) {
        return Refuse("action list array", s.Id, s.ActionListCount);
    }
    for (USHORT i = 0; i < s.ActionListCount; ++i) {
        const UCHAR *list = s.ActionLists + i * CORRELATOR_ACTION_LIST_SIZE;
        const USHORT count = CmRead<USHORT>(list, 0);
        const UCHAR *actions = CmRef(list, 2);
        if (!b.Contains(actions, count, CORRELATOR_ACTION_SIZE)) {
            return Refuse("actions of list", s.Id, i);
        }
        for (USHORT a = 0; a < count; ++a) {
            const CmAction action = CmReadAction(actions + a * CORRELATOR_ACTION_SIZE);
            if (action.Code > CM_ACTION_OR || action.Filter > CM_FILTER_NOT_ALL_BITS ||
                !OperandUsable(action.OperandA) || !OperandUsable(action.OperandB) || !OperandUsable(action.Value)) {
                return Refuse("action code, filter or operand in list", s.Id, i);
            }
            // The filter reads its accumulator even when every value passes.
            const bool filterReads =
                !(action.Filter == CM_FILTER_RANGE && action.OperandA == 0 && action.OperandB == ~0ull);
            const bool changes = action.Code == CM_ACTION_ADD || action.Code >= CM_ACTION_SET;
            if ((filterReads || changes) && action.Accumulator >= s.MaxAccumulators) {
                return Refuse("accumulator of an action in list", s.Id, i);
            }
            bool ok = true;
            switch (action.Code) {
            case CM_ACTION_SET_STATE:
                ok = IndexOperandOk(action.Value, s.StateCount);
                break;
            case CM_ACTION_ROLLUP:
                ok = IndexOperandOk(action.Value, s.RollupCount);
                break;
            case CM_ACTION_CAPTURE:
                ok = IndexOperandOk(action.Value, s.MaxDataSlots);
                break;
            case CM_ACTION_START_TIMER:
                ok = IndexOperandOk(action.Value, s.TimerCount);
                break;
            default:
                break;
            }
            if (!ok) {
                return Refuse("index operand of an action in list", s.Id, i);
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateRollups(const CmDefinition &s, const CmBounds &b)
{
    if (!b.Contains(s.Rollups, s.RollupCount, CORRELATOR_ROLLUP_SIZE)) {
        return Refuse("rollup array", s.Id, s.RollupCount);
    }
    for (USHORT i = 0; i < s.RollupCount; ++i) {
        const UCHAR *r = s.Rollups + i * CORRELATOR_ROLLUP_SIZE;
        const USHORT dimensionCount = CmRead<USHORT>(r, 4);
        const UCHAR *dimensions = CmRef(r, 6);
        const USHORT fieldCount = CmRead<USHORT>(r, 14);
        const UCHAR *fields = CmRef(r, 16);
        const USHORT parameterCount = CmRead<USHORT>(r, 24);
        const UCHAR *parameters = CmRef(r, 26);
        const USHORT accumulatorCount = CmRead<USHORT>(r, 34);
        const UCHAR *accumulators = CmRef(r, 36);
        if (!b.Contains(dimensions, dimensionCount, 6) || !b.Contains(fields, fieldCount, 4) ||
            !b.Contains(parameters, parameterCount, 12) || !b.Contains(accumulators, accumulatorCount, 4)) {
            return Refuse("arrays of rollup", s.Id, i);
        }
        for (USHORT d = 0; d < dimensionCount; ++d) {
            if (CmRead<USHORT>(dimensions, d * 6U + 2) > s.MaxDataSlots) {
                return Refuse("tuple selector of rollup", s.Id, i);
            }
        }
        for (USHORT p = 0; p < parameterCount; ++p) {
            const UCHAR *parameter = parameters + p * 12U;
            const USHORT valueCount = CmRead<USHORT>(parameter, 2);
            const UCHAR *values = CmRef(parameter, 4);
            if (!b.Contains(values, valueCount, 10)) {
                return Refuse("parameter values of rollup", s.Id, i);
            }
            for (USHORT v = 0; v < valueCount; ++v) {
                if (!b.Contains(CmRef(values, v * 10U + 2), CmRead<USHORT>(values, v * 10U), 1)) {
                    return Refuse("parameter value bytes of rollup", s.Id, i);
                }
            }
        }
        for (USHORT a = 0; a < accumulatorCount; ++a) {
            if (CmRead<USHORT>(accumulators, a * 4U + 2) >= s.MaxAccumulators) {
                return Refuse("accumulator of rollup", s.Id, i);
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateDefinition(const CmDefinition &s, const CmBounds &b)
{
    NTSTATUS status = ValidateLookups(s, b);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The whole state table, indexed in 32 bits.
    const ULONG entries = ULONG{s.StateCount} * s.ColumnCount;
    if (!b.Contains(s.States, entries, CORRELATOR_TRANSITION_SIZE)) {
        return Refuse("state table of", s.Id, entries);
    }
    for (ULONG e = 0; e < entries; ++e) {
        const USHORT next = CmRead<USHORT>(s.States, e * 4);
        const USHORT list = CmRead<USHORT>(s.States, e * 4 + 2);
        if (next >= s.StateCount || (list != CORRELATOR_NONE && list >= s.ActionListCount)) {
            return Refuse("transition entry", s.Id, e);
        }
    }
    if (!NT_SUCCESS(status = ValidateActions(s, b)) || !NT_SUCCESS(status = ValidateRollups(s, b))) {
        return status;
    }
    if (!b.Contains(s.Timers, s.TimerCount, CORRELATOR_TIMER_ENTRY_SIZE)) {
        return Refuse("timer array", s.Id, s.TimerCount);
    }
    for (USHORT t = 0; t < s.TimerCount; ++t) {
        const USHORT accumulator = CmRead<USHORT>(s.Timers, t * 16U + 14);
        if (accumulator != CORRELATOR_NONE && accumulator >= s.MaxAccumulators) {
            return Refuse("duration accumulator of timer", s.Id, t);
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CmValidateConfiguration(const void *data, SIZE_T size, const CmBounds &bounds)
{
    NTSTATUS status = CmCheckConfigurationHeader(data, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *record = static_cast<const UCHAR *>(data);
    const USHORT count = CmRead<USHORT>(record, 4);
    const UCHAR *definitions = CmRef(record, 6);
    if (!bounds.Contains(definitions, count, CORRELATOR_DEFINITION_SIZE)) {
        return Refuse("definition array of the configuration", 0, count);
    }
    for (USHORT i = 0; i < count; ++i) {
        const UCHAR *definition = definitions + i * CORRELATOR_DEFINITION_SIZE;
        // The lookup array is checked before it is read for the limits.
        const USHORT lookups = CmRead<USHORT>(definition, 14);
        if (!bounds.Contains(CmRef(definition, 16), lookups, CORRELATOR_LOOKUP_SIZE)) {
            return Refuse("lookup array", CmRead<ULONG64>(definition, 0), lookups);
        }
        status = ValidateDefinition(CmReadDefinition(definition), bounds);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Correlator configuration refused:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
