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
