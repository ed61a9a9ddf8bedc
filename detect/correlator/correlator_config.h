#pragma once
// The correlator's configuration record (version 8) and the records it
// references, read in place (packed, little-endian, references already
// resolved into the configuration blob), and the validator that checks
// every reference, count and index before a record is installed.

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG CORRELATOR_CONFIG_VERSION = 8;
inline constexpr ULONG CORRELATOR_CONFIG_SIZE = 14;
inline constexpr ULONG CORRELATOR_DEFINITION_SIZE = 66;
inline constexpr ULONG CORRELATOR_LOOKUP_SIZE = 60;
inline constexpr ULONG CORRELATOR_REGISTRATION_SIZE = 12;
inline constexpr ULONG CORRELATOR_TRANSITION_SIZE = 4;
inline constexpr ULONG CORRELATOR_ACTION_LIST_SIZE = 10;
inline constexpr ULONG CORRELATOR_ACTION_SIZE = 30;
inline constexpr ULONG CORRELATOR_ROLLUP_SIZE = 46;
inline constexpr ULONG CORRELATOR_TIMER_ENTRY_SIZE = 16;
inline constexpr USHORT CORRELATOR_NONE = 0xFFFF;
inline constexpr USHORT CORRELATOR_FLAG_RECAPTURE = 0x0004;

enum : USHORT {
    CM_ACTION_ADD = 0,
    CM_ACTION_SET_STATE = 1,
    CM_ACTION_ROLLUP = 2,
    CM_ACTION_CAPTURE = 3,
    CM_ACTION_START_TIMER = 4,
    CM_ACTION_DELETE_TIMER = 5,
    CM_ACTION_SET = 6,
    CM_ACTION_SET_ALT = 7,
    CM_ACTION_SUBTRACT = 8,
    CM_ACTION_AND = 9,
    CM_ACTION_OR = 10,
};

enum : USHORT {
    CM_FILTER_RANGE = 0,
    CM_FILTER_ALL_BITS = 1,
    CM_FILTER_NOT_ALL_BITS = 2,
};

// Operand forms by bits 63-62.
inline constexpr ULONG64 CM_OPERAND_KIND_SHIFT = 62;
inline constexpr ULONG64 CM_OPERAND_IMMEDIATE_MASK = (1ull << 60) - 1;

template <typename T>
inline T CmRead(const UCHAR *base, ULONG offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}
inline const UCHAR *CmRef(const UCHAR *base, ULONG offset)
{
    return reinterpret_cast<const UCHAR *>(CmRead<ULONG64>(base, offset));
}

// Optional bounds of the blob that references must fall into (a null start
// takes every non-null reference, as the loaded blob's references are
// checked when it is fixed up).
struct CmBounds {
    const UCHAR *Start = nullptr;
    const UCHAR *End = nullptr;
    bool Contains(const UCHAR *address, ULONG64 count, ULONG64 size) const;
};

struct CmLookup {
    USHORT IndexCount;
    const UCHAR *IndexFields;
    USHORT NextLookup;
    USHORT ProjectionCount;
    const UCHAR *Projection;
    USHORT InstanceTable;
    USHORT WildcardTable;
    USHORT RegistrationCount;
    const UCHAR *Registrations;
    USHORT AccumulatorCount;
    USHORT DataSlotCount;
    USHORT DataSlot;
    USHORT DataFieldCount;
    const UCHAR *DataFields;
};
CmLookup CmReadLookup(const UCHAR *record);

struct CmDefinition {
    ULONG64 Id;
    USHORT Flags;
    USHORT WildcardTableCount;
    USHORT InstanceTableCount;
    USHORT LookupCount;
    const UCHAR *Lookups;
    USHORT StateCount;
    USHORT ColumnCount;
    const UCHAR *States;
    USHORT ActionListCount;
    const UCHAR *ActionLists;
    USHORT RollupCount;
    const UCHAR *Rollups;
    USHORT TimerCount;
    const UCHAR *Timers;
    // The widest instance any lookup creates (the validator's limits).
    USHORT MaxAccumulators;
    USHORT MaxDataSlots;

    CmLookup Lookup(USHORT index) const { return CmReadLookup(Lookups + ULONG{index} * CORRELATOR_LOOKUP_SIZE); }
};
CmDefinition CmReadDefinition(const UCHAR *record);

struct CmAction {
    USHORT Code;
    USHORT Filter;
    ULONG64 OperandA;
    ULONG64 OperandB;
    USHORT Accumulator;
    ULONG64 Value;
};
CmAction CmReadAction(const UCHAR *record);

// Size and version only (what prepare checks).
NTSTATUS CmCheckConfigurationHeader(const void *data, SIZE_T size);
// Everything: header, then every reference, count and index.
// STATUS_VERSION_MISMATCH for any index outside its array.
NTSTATUS CmValidateConfiguration(const void *data, SIZE_T size, const CmBounds &bounds);
