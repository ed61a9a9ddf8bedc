#pragma once
// The records that pass between the automata engine's callers, its entry
// points, the run loop, the steps and the instruction lists, and the
// primitives on bit sets and flags that the instruction lists use. All of
// them belong to one run on one thread: no lock, no allocation here.

#include "runtime/base/lookaside.h"
#include "runtime/base/types.h"

// Input families of DfaInputStrings::Type.
inline constexpr ULONG DfaInputUtf8 = 1;          // SIZED_BUFFER of UTF-8
inline constexpr ULONG DfaInputLargeString = 2;   // SIZED_WIDE_BUFFER
inline constexpr ULONG DfaInputBinary = 3;        // SIZED_BUFFER of bytes
inline constexpr ULONG DfaInputUnicodeString = 4; // UNICODE_STRING

inline constexpr UCHAR DfaInputValid = 0x1;

// The caller's strings; entries point at records of the family (a null
// entry is an absent string, read as empty).
struct DfaInputStrings {
    ULONG Type;
    UCHAR Flags;
    UCHAR Count;
    const void *const *Strings;
};

// One capture; the same record in the run's table and the caller's array.
inline constexpr ULONG DfaCaptureNotSet = 0xFFFFFFFF;
struct DfaCapture {
    UCHAR StartString;
    UCHAR EndString;
    ULONG StartOffset;
    ULONG EndOffset;
};
static_assert(sizeof(DfaCapture) == 12);

inline constexpr UCHAR DfaResultPrepared = 0x1;
inline constexpr UCHAR DfaResultAttempted = 0x2;
inline constexpr UCHAR DfaResultMatched = 0x4;

struct DfaMatchResult {
    UCHAR Flags;
    UCHAR CaptureSlotCount;
    UCHAR EntryId;
    NTSTATUS Status;
    ULONG64 MatchMask;
    DfaCapture *Captures;
};

// Interpolant lengths live inline up to this many, else in pages.
inline constexpr ULONG DfaInlineInterpolantLengths = 16;
inline constexpr ULONG DfaLengthsPerPage = 64;
inline constexpr ULONG DfaMaxLengthPages = 4;
inline constexpr USHORT DfaLengthNotMeasured = 0xFFFF;

// What a driver hands the run loop; on the driver's stack for one call.
struct DfaRunInput {
    UCHAR StringCount;
    const void *const *Strings;
    UCHAR InterpolantCount;
    const void *const *Interpolants;
    union {
        USHORT Inline[DfaInlineInterpolantLengths];
        USHORT *Pages[DfaMaxLengthPages];
    } InterpolantLengths;
    ULONG64 InterpolantLengthCount;
    LOOKASIDE_LIST *InterpolantLengthPages;
};

// The binary driver's record: byte strings need no length cache.
struct DfaBinaryRunInput {
    UCHAR StringCount;
    const void *const *Strings;
    UCHAR InterpolantCount;
    const void *const *Interpolants;
};

// A bit vector sized for one interpolant: inline up to 32 bytes, else in
// a block of its own (tag "DfBB") that belongs to the set.
inline constexpr USHORT DfaBitSetInlineBytes = 32;
struct DfaBitSet {
    union {
        UCHAR Inline[DfaBitSetInlineBytes];
        UCHAR *Block;
    } Data;
    USHORT HighestBit;
    USHORT ByteLength;
};

// The bytes of a set, wherever they live.
inline UCHAR *DfaBitSetBytes(DfaBitSet *set)
{
    return set->ByteLength <= DfaBitSetInlineBytes ? set->Data.Inline : set->Data.Block;
}
inline const UCHAR *DfaBitSetBytes(const DfaBitSet *set)
{
    return set->ByteLength <= DfaBitSetInlineBytes ? set->Data.Inline : set->Data.Block;
}
// ByteLength of a set that holds highestBit + 1 bits.
inline constexpr USHORT DfaBitSetByteLength(USHORT highestBit) { return static_cast<USHORT>(highestBit / 8 + 1); }

inline constexpr ULONG64 DfaDeadState = 0x0FFFFFFFFFFFFFFFull;
inline constexpr ULONG DfaFlagBitCount = 256;
inline constexpr ULONG DfaInlineRegisters = 16;
inline constexpr ULONG DfaRegistersPerPage = 64;
inline constexpr ULONG DfaMaxRegisterPages = 4;
inline constexpr ULONG DfaBitSetsPerPage = 8;
inline constexpr ULONG DfaMaxBitSetPages = 8;
inline constexpr ULONG DfaMaxBitSets = 64;

// The state of one automaton run, local to one call of the run loop:
// created zeroed, filled by DfaStateInitialize and emptied by
// DfaStateUninitialize on every exit path.
struct DfaState {
    ULONG64 StateWord;        // bits 0-15 the state; 16-63 written only by lists
    DfaCapture *CaptureTable; // CaptureSetCount x CaptureCount, tag "DfaS"
    UCHAR FlagBits[DfaFlagBitCount / 8];
    USHORT FlagCount;
    union {
        USHORT Inline[DfaInlineRegisters];
        USHORT *Pages[DfaMaxRegisterPages];
    } Registers;
    ULONG64 RegisterCount;
    LOOKASIDE_LIST *RegisterPages; // pages of 64 registers, tag "Df16"
    union {
        DfaBitSet Inline;
        DfaBitSet *Pages[DfaMaxBitSetPages];
    } BitSets;
    ULONG64 BitSetCount;
    LOOKASIDE_LIST *BitSetPages; // pages of 8 sets, tag "DfBS"
    UCHAR CaptureSetCount;
    UCHAR CaptureCount;
    UCHAR CurrentString;
    ULONG CurrentOffset; // in the input's units
};

// Register r and bit set s of a state, inline or paged by count.
inline USHORT *DfaStateRegister(DfaState *state, ULONG r)
{
    if (state->RegisterCount <= DfaInlineRegisters) {
        return &state->Registers.Inline[r];
    }
    return &state->Registers.Pages[r / DfaRegistersPerPage][r % DfaRegistersPerPage];
}
inline DfaBitSet *DfaStateBitSet(DfaState *state, ULONG s)
{
    if (state->BitSetCount <= 1) {
        return &state->BitSets.Inline;
    }
    return &state->BitSets.Pages[s / DfaBitSetsPerPage][s % DfaBitSetsPerPage];
}
inline bool DfaGetFlagBit(const UCHAR *flags, ULONG n) { return (flags[n / 8] >> (n % 8) & 1) != 0; }

// Bit-set and flag primitives. Two sets are of equal size when their
// HighestBit values are equal.
NTSTATUS DfaBitSetCopy(DfaBitSet *dst, const DfaBitSet *src);
NTSTATUS DfaBitSetTestAndSet(DfaBitSet *set, ULONG bit, UCHAR *wasClear);
void DfaBitSetShiftDown(DfaBitSet *set);
void DfaBitSetClear(DfaBitSet *set);
NTSTATUS DfaBitSetOr(const DfaBitSet *a, const DfaBitSet *b, DfaBitSet *dst);
NTSTATUS DfaBitSetAnd(const DfaBitSet *a, const DfaBitSet *b, DfaBitSet *dst);
NTSTATUS DfaBitSetNot(const DfaBitSet *src, DfaBitSet *dst);
void DfaSetFlagBit(UCHAR *flags, ULONG n, ULONG value);
