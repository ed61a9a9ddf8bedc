#pragma once
// The byte layout of a prefilter program: descriptor, stage records,
// literal-confirm records and PCA records, by bit-vector width. Shared by
// the engine and by the blob producers of the test equipment, which must
// agree on every offset and on the scramble multiplier.

#include <cstdint>

// Literal-confirm values are stored XOR-ed with k = offset x this, in both
// halves of a 64-bit word.
inline constexpr uint32_t DfaPrefilterScrambleMultiplier = 0x9E3779B1u;

inline constexpr uint64_t DfaPrefilterScrambleKey(uint32_t offset)
{
    const uint64_t k = static_cast<uint32_t>(offset * DfaPrefilterScrambleMultiplier);
    return k | k << 32;
}

// Descriptor fields.
inline constexpr uint32_t DfaDescNumBits = 32;
inline constexpr uint32_t DfaDescExpectedFields = 36;
inline constexpr uint32_t DfaDescNumStages = 40;
inline constexpr uint32_t DfaDescBytecodeSize = 44;
inline constexpr uint32_t DfaDescDequeSize = 48;
inline constexpr uint32_t DfaDescFlags = 52;
inline constexpr uint32_t DfaDescStageOffsets = 56;
inline constexpr uint32_t DfaDescMaxDequeSize = 4096;
inline constexpr uint32_t DfaDescMinBytecodeSize = 24;

// Stage kinds.
enum : uint32_t {
    DfaStageAnchoredStart = 1,
    DfaStageAnchoredEnd = 2,
    DfaStageFloating = 3,
    DfaStagePca = 4,
    DfaStageInit = 5,
    DfaStagePcaIf = 6,
};

// Stage fields before the mask, the same at every width.
inline constexpr uint32_t DfaStageKind = 0;
inline constexpr uint32_t DfaStageStringIndex = 4;
inline constexpr uint32_t DfaStageWidthCode = 8;
inline constexpr uint32_t DfaStageStep = 12;
inline constexpr uint32_t DfaStagePosition = 16;
inline constexpr uint32_t DfaStageMask = 20;
inline constexpr uint32_t DfaStageMultiplier = 24;
inline constexpr uint32_t DfaStageHashBits = 28;
inline constexpr uint32_t DfaStageBucketSlots = 32;
inline constexpr uint32_t DfaStageMaxHashBits = 24;
inline constexpr uint32_t DfaStageMaxStringIndex = 254;

// Literal-confirm record.
inline constexpr uint32_t DfaLiteralMask = 0;
inline constexpr uint32_t DfaLiteralValue = 8;
inline constexpr uint32_t DfaLiteralPcaStart = 16;
inline constexpr uint32_t DfaLiteralPcaEnd = 20;
inline constexpr uint32_t DfaLiteralFlags = 24;
inline constexpr uint32_t DfaLiteralLength = 25;
inline constexpr uint32_t DfaLiteralBack = 26;
inline constexpr uint32_t DfaLiteralFixedSize = 32;
inline constexpr uint8_t DfaLiteralCaseMask = 0x03;
inline constexpr uint8_t DfaLiteralNotAtStart = 0x10;
inline constexpr uint8_t DfaLiteralAtStart = 0x20;
inline constexpr uint8_t DfaLiteralNotAtEnd = 0x40;
inline constexpr uint8_t DfaLiteralAtEnd = 0x80;

// Deque item codes (bits 30-31) and the offset bits.
enum : uint32_t {
    DfaItemPushBack = 0,
    DfaItemPushFront = 1,
    DfaItemRunAutomaton = 2,
};
inline constexpr uint32_t DfaItemOffsetMask = 0x3FFFFFFF;

// Offsets that differ by width: one row per NumBits.
struct DfaPrefilterWidth {
    uint32_t NumBits;
    uint32_t Bytes;     // W
    uint32_t StageMask; // StageMask in a stage record
    uint32_t OperandA;  // OperandA, also the first bucket slot
    uint32_t PcaSize;   // a PCA record
    // PCA fields.
    uint32_t Low, High, Select, Invert, Toggle, ReportValue, ActionStart, ActionEnd;
};

inline constexpr DfaPrefilterWidth kDfaPrefilterWidths[] = {
    {32, 4, 36, 40, 40, 0, 4, 8, 12, 16, 24, 32, 36},          {64, 8, 40, 48, 56, 0, 8, 16, 24, 32, 40, 48, 52},
    {128, 16, 40, 56, 96, 0, 16, 32, 48, 64, 80, 88, 92},      {192, 24, 40, 64, 136, 0, 24, 48, 72, 96, 120, 128, 132},
    {256, 32, 40, 72, 176, 0, 32, 64, 96, 128, 160, 168, 172},
};

// The row of a width, or null for a width the format does not have.
inline constexpr const DfaPrefilterWidth *DfaPrefilterWidthOf(uint32_t numBits)
{
    for (const DfaPrefilterWidth &w : kDfaPrefilterWidths) {
        if (w.NumBits == numBits) {
            return &w;
        }
    }
    return nullptr;
}
