#pragma once
// Writers of the correlator's version-8 configuration record, of MF_CONFIG
// records of the message filter, and of the module policy tag files of
// channels 100 and 103, on the shared linker.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/content/resolved_record.h"

namespace qv::content {

// ---- Correlator ---------------------------------------------------------------

struct CmRegistrationSpec {
    uint16_t Table = 0;
    std::vector<uint16_t> Dimensions;
};

struct CmLookupSpec {
    std::vector<uint16_t> IndexFields;
    uint16_t NextLookup = 0xFFFF;
    std::vector<uint16_t> Projection;
    uint16_t InstanceTable = 0xFFFF;
    uint16_t WildcardTable = 0xFFFF;
    std::vector<CmRegistrationSpec> Registrations;
    uint16_t Accumulators = 0;
    uint16_t DataSlots = 0;
    uint16_t DataSlot = 0xFFFF;
    std::vector<uint16_t> DataFields;
};

struct CmActionSpec {
    uint16_t Code = 0;
    uint16_t Filter = 0;
    uint64_t A = 0;
    uint64_t B = ~0ull; // range 0..all ones: unconditional
    uint16_t Accumulator = 0;
    uint64_t Value = 0;
};

// Operand forms.
constexpr uint64_t CmImmediate(uint64_t value) { return value & ((1ull << 60) - 1); }
constexpr uint64_t CmField(uint16_t fieldId, int addend = 0)
{
    const uint64_t bits = addend == 1 ? 1 : addend == -1 ? 3 : addend == -2 ? 2 : 0;
    return (1ull << 62) | (bits << 60) | fieldId;
}
inline constexpr uint64_t CmAllOnes = ~0ull;

struct CmParameterSpec {
    uint16_t Field = 0;
    std::vector<std::vector<uint8_t>> Values;
};

struct CmRollupSpec {
    uint32_t EventId = 0;
    std::vector<std::array<uint16_t, 3>> Dimensions;   // field, tuple selector, dimension
    std::vector<std::pair<uint16_t, uint16_t>> Fields; // target, source
    std::vector<CmParameterSpec> Parameters;
    std::vector<std::pair<uint16_t, uint16_t>> Accumulators; // field, accumulator
    uint16_t StateField = 0xFFFF;
};

struct CmTimerSpec {
    uint64_t RoutingValue = 0;
    uint32_t DurationMs = 0;
    uint16_t TimerId = 0;
    uint16_t Accumulator = 0xFFFF;
};

struct CmTransitionSpec {
    uint16_t Next = 0;
    uint16_t ActionList = 0xFFFF;
};

struct CmCorrelatorSpec {
    uint64_t Id = 1;
    uint16_t Flags = 0;
    uint16_t WildcardTables = 0;
    uint16_t InstanceTables = 1;
    std::vector<CmLookupSpec> Lookups;
    uint16_t States = 1;
    uint16_t Columns = 1;
    std::vector<CmTransitionSpec> Transitions; // row-major, States x Columns
    std::vector<std::vector<CmActionSpec>> ActionLists;
    std::vector<CmRollupSpec> Rollups;
    std::vector<CmTimerSpec> Timers;

    CmTransitionSpec &At(uint16_t state, uint16_t column) { return Transitions[size_t{state} * Columns + column]; }
    void Size(uint16_t states, uint16_t columns)
    {
        States = states;
        Columns = columns;
        Transitions.assign(size_t{states} * columns, CmTransitionSpec{});
    }
};

struct CmConfigSpec {
    uint32_t Version = 8;
    std::vector<CmCorrelatorSpec> Correlators;
};

// Routing value: correlator id, lookup, column.
constexpr uint64_t CmRouting(uint64_t correlator, uint8_t lookup, uint16_t column)
{
    return (correlator << 20) | (uint64_t{lookup} << 12) | (column & 0xFFF);
}

ResolvedRecord WriteCorrelatorConfig(const CmConfigSpec &config);
// The same record as qvconf data blocks for a component configuration: the
// record is the block of the name, each referenced piece its own block; empty
// when a reference names no piece's start.
std::string WriteCorrelatorQvconf(const CmConfigSpec &config, const std::string &name);

// ---- Message filter ---------------------------------------------------------------

struct MfValueSpec {
    uint8_t Source = 2;
    uint16_t Type = 0;
    // Field and FieldAsString: {size, field id}; SmQuery: query id; BmQuery:
    // query type; CmQuery: see below.
    uint16_t Size = 0;
    uint16_t FieldId = 0;
    uint16_t QueryId = 0;
    std::vector<uint8_t> Bytes; // constant, inline data, channel's inline blob
    uint32_t Channel = 0;
    // CmQuery.
    uint8_t QueryType = 0;
    uint64_t Correlator = 0;
    uint16_t Lookup = 0;
    uint16_t Index = 0;
    uint16_t Dimension = 0;
    // SmQuery parameter, CmQuery keys, CcQuery / CcReference container.
    std::vector<MfValueSpec> Nested;
    // CcQuery / CcReference path: {label, index, path-flag slot, interface id}
    // and per-level path flags (CcQuery).
    std::vector<std::array<uint64_t, 4>> Path;
    std::vector<uint16_t> PathFlags;
};

struct MfConfigSpec {
    uint8_t Version = 1;
    uint8_t Flags = 0;
    uint8_t Operation = 0;
    std::vector<MfValueSpec> Values;
    int CountOverride = -1; // a ValueCount byte other than the value count
    int SizeOverride = -1;  // bytes of the record handed over (-1: all)
};

MfValueSpec MfField(uint16_t fieldId, uint16_t type, uint16_t size = 8);
MfValueSpec MfConstant(uint16_t type, std::vector<uint8_t> bytes);
MfValueSpec MfText(const std::u16string &text); // UTF-16 constant (type 0x2006)
MfValueSpec MfInline(std::vector<uint8_t> blob, uint16_t type = 0x4000 | 0x0F);
MfValueSpec MfChannel(uint32_t channel, std::vector<uint8_t> blob = {}, uint16_t type = 0x4000 | 0x0F);

ResolvedRecord WriteMfConfig(const MfConfigSpec &config);

// ---- Module policy ------------------------------------------------------------------

struct ModuleHashSpec {
    std::vector<uint8_t> Hash;
    std::vector<uint64_t> Tags;
};

// The file as stored (linked, with its fix-up chain): content type 24 unless
// given, the channel id in the header's u32 at offset 6, versions
// firstVersion to version (a whole file covers 0 to its version).
std::vector<uint8_t> WriteModulePolicyFile(uint32_t channel, uint32_t version,
                                           const std::vector<ModuleHashSpec> &modules, uint16_t contentType = 24,
                                           uint32_t firstVersion = 0);

} // namespace qv::content
