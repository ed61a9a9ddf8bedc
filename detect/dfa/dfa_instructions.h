#pragma once
// Instruction lists: the straight-line programs a blob attaches to edges and
// accepting states. A list records captures, keeps the interpolant
// bookkeeping in flags, registers and bit sets, and composes the 64-bit
// value it leaves in the run state's StateWord. Validation has checked
// every operand; running a list checks none again, allocates nothing and
// logs only an operation or type tag that validation would have refused.

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_run_records.h"

inline constexpr ULONG DfaNarrowInstructionSize = 3;
inline constexpr ULONG DfaWideInstructionSize = 4;

enum class DfaOperation : UCHAR {
    CopyCaptureSet = 0,
    CaptureStart = 1,
    CaptureEnd = 2,
    EndList = 3,
    SetStateWord1 = 4,
    SetStateWord2 = 5,
    SetStateWord3 = 6,
    MatchInterpolantToBitSet = 7,
    MatchInterpolantToBitSetNoCase = 8,
    ShiftBitSet = 9,
    TestBitSetBit0 = 10,
    MatchInterpolantToRegister = 11,
    MatchInterpolantToRegisterNoCase = 12,
    DecrementRegister = 13,
    TestRegisterZero = 14,
    NotFlag = 15,
    OrFlags = 16,
    AndFlags = 17,
    ClearBitSet = 18,
    RegisterToBitSet = 19,
    RegistersToBitSet = 20,
    AddRegisterToBitSet = 21,
    NotBitSet = 22,
    OrBitSets = 23,
    AndBitSets = 24,
    CopyTyped = 25,
    CopyFlagIf = 26,
    CopyBitSetIf = 27,
    CopyRegisterIf = 28,
    SetFlag = 29,
    SetRegister = 30,
};
inline constexpr UCHAR DfaLastNarrowOperation = static_cast<UCHAR>(DfaOperation::SetStateWord3);
inline constexpr UCHAR DfaLastWideOperation = static_cast<UCHAR>(DfaOperation::SetRegister);

// Operand kinds: what an operand byte names, and the test validation makes.
enum class DfaOperandKind : UCHAR {
    None = 0,          // must be 0
    Boolean = 1,       // 0 or 1
    Flag = 2,          // below FlagCount
    Register = 3,      // below RegisterCount
    BitSet = 4,        // below BitSetCount
    Interpolant = 5,   // below InterpolantCount
    CaptureSet = 6,    // below CaptureSetCount
    CaptureNumber = 7, // 1 to CaptureCount
    Byte = 8,          // an immediate's byte or a type tag: any
};

// One row per operation: the kinds of its three operands and whether the
// narrow form may hold it. Validation tests lists against these rows and
// the executor refuses what they refuse, so the two never disagree.
struct DfaOperationRow {
    DfaOperandKind Operands[3];
    bool Narrow;
};

inline constexpr DfaOperationRow kDfaOperationTable[] = {
#define QV_ROW(a, b, c, narrow)                                                                                        \
    {                                                                                                                  \
        {DfaOperandKind::a, DfaOperandKind::b, DfaOperandKind::c}, narrow                                              \
    }
    QV_ROW(CaptureSet, CaptureSet, None, true),    // 0 CopyCaptureSet
    QV_ROW(CaptureSet, CaptureNumber, None, true), // 1 CaptureStart
    QV_ROW(CaptureSet, CaptureNumber, None, true), // 2 CaptureEnd
    QV_ROW(Byte, Byte, None, true),                // 3 EndList
    QV_ROW(Byte, Byte, None, true),                // 4 SetStateWord1
    QV_ROW(Byte, Byte, None, true),                // 5 SetStateWord2
    QV_ROW(Byte, Byte, None, true),                // 6 SetStateWord3
    QV_ROW(Flag, Interpolant, BitSet, false),      // 7 MatchInterpolantToBitSet
    QV_ROW(Flag, Interpolant, BitSet, false),      // 8 MatchInterpolantToBitSetNoCase
    QV_ROW(BitSet, BitSet, None, false),           // 9 ShiftBitSet
    QV_ROW(BitSet, Flag, None, false),             // 10 TestBitSetBit0
    QV_ROW(Flag, Interpolant, Register, false),    // 11 MatchInterpolantToRegister
    QV_ROW(Flag, Interpolant, Register, false),    // 12 MatchInterpolantToRegisterNoCase
    QV_ROW(Register, Register, None, false),       // 13 DecrementRegister
    QV_ROW(Register, Flag, None, false),           // 14 TestRegisterZero
    QV_ROW(Flag, Flag, None, false),               // 15 NotFlag
    QV_ROW(Flag, Flag, Flag, false),               // 16 OrFlags
    QV_ROW(Flag, Flag, Flag, false),               // 17 AndFlags
    QV_ROW(BitSet, None, None, false),             // 18 ClearBitSet
    QV_ROW(Register, BitSet, None, false),         // 19 RegisterToBitSet
    QV_ROW(Register, Register, BitSet, false),     // 20 RegistersToBitSet
    QV_ROW(Register, BitSet, BitSet, false),       // 21 AddRegisterToBitSet
    QV_ROW(BitSet, BitSet, None, false),           // 22 NotBitSet
    QV_ROW(BitSet, BitSet, BitSet, false),         // 23 OrBitSets
    QV_ROW(BitSet, BitSet, BitSet, false),         // 24 AndBitSets
    QV_ROW(Byte, Byte, Byte, false),               // 25 CopyTyped: tested by its type tag
    QV_ROW(Flag, Flag, Flag, false),               // 26 CopyFlagIf
    QV_ROW(Flag, BitSet, BitSet, false),           // 27 CopyBitSetIf
    QV_ROW(Flag, Register, Register, false),       // 28 CopyRegisterIf
    QV_ROW(Boolean, Flag, None, false),            // 29 SetFlag
    QV_ROW(Byte, Byte, Register, false),           // 30 SetRegister
#undef QV_ROW
};
static_assert(sizeof(kDfaOperationTable) / sizeof(kDfaOperationTable[0]) == DfaLastWideOperation + 1);

// Whether a record of the form may hold the operation.
inline constexpr bool DfaOperationAllowed(UCHAR operation, bool wide)
{
    return operation <= DfaLastWideOperation && (wide || kDfaOperationTable[operation].Narrow);
}

// Runs the list that starts at record `start` of the header's instruction
// area until its EndList (or an operation that kills the state) and leaves
// its value in state->StateWord. The record index is counted past 65535, as
// validation follows a list, so a long list never wraps to record 0.
template <DfaInputKind K, DfaAlphabet A>
void DfaRunInstructionList(const DfaHeaderData *header, typename DfaInputRecord<K>::Type *input, DfaState *state,
                           USHORT start);

// The list executor that the steps call for an edge with a list, one per
// pair of input kind and alphabet.
template <DfaInputKind K, DfaAlphabet A>
struct DfaInstructionLists {
    static void Run(const DfaHeaderData *headerData, typename DfaInputRecord<K>::Type *input, DfaState *state,
                    USHORT start)
    {
        DfaRunInstructionList<K, A>(headerData, input, state, start);
    }
};
