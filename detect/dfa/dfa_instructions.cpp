#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_instructions.h"

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

struct Record {
    DfaOperation Operation;
    UCHAR Operand1;
    UCHAR Operand2;
    UCHAR Operand3;
    USHORT Immediate() const { return static_cast<USHORT>(Operand1 | Operand2 << 8); }
};

inline bool Flag(const DfaState *state, ULONG f) { return DfaGetFlagBit(state->FlagBits, f); }
inline void PutFlag(DfaState *state, ULONG f, bool value) { DfaSetFlagBit(state->FlagBits, f, value ? 1 : 0); }
inline USHORT &Register(DfaState *state, ULONG r) { return *DfaStateRegister(state, r); }
inline DfaBitSet *Set(DfaState *state, ULONG s) { return DfaStateBitSet(state, s); }
inline bool SameSize(const DfaBitSet *a, const DfaBitSet *b) { return a->HighestBit == b->HighestBit; }

// A state marked dead part-way through a list stays dead: a word set after
// it would turn the marker into a live state whose first edge is 65535.
inline void SetWord(DfaState *state, ULONG word, USHORT value)
{
    if (state->StateWord == DfaDeadState) {
        return;
    }
    const ULONG shift = word * 16;
    state->StateWord = (state->StateWord & ~(ULONG64{0xFFFF} << shift)) | ULONG64{value} << shift;
}

// Whether the interpolant occurs at the run's position; its length in
// symbols when it does.
template <DfaInputKind K, DfaAlphabet A>
bool InterpolantAt(const DfaHeaderData *header, typename DfaInputRecord<K>::Type *input, const DfaState *state, ULONG k,
                   bool caseInsensitive, USHORT *length)
{
    const bool backward = (header->Flags & DfaFlagScanBackwards) != 0;
    if (!DfaMatchInterpolantAt<K>(input->Strings, input->Interpolants, state->CurrentString, state->CurrentOffset, k,
                                  caseInsensitive, backward)) {
        return false;
    }
    *length = DfaInterpolantLength<K, A>(input, k);
    return true;
}

inline bool Insert(DfaBitSet *set, ULONG bit, UCHAR *wasClear)
{
    return NT_SUCCESS(DfaBitSetTestAndSet(set, bit, wasClear));
}

// One capture record, all 12 bytes, as fixed-size moves.
[[gnu::always_inline]] inline void CopyRecord(DfaCapture *to, const DfaCapture *from)
{
    static_assert(sizeof(DfaCapture) == 12);
    UCHAR bytes[sizeof(DfaCapture)];
    memcpy(bytes, from, sizeof(bytes));
    memcpy(to, bytes, sizeof(bytes));
}

// The operations below, inlined into the list's loop; those that can fail
// return false, and the run dies.

// Record by record: at most nine, and a copy of unknown size costs more
// than they do.
[[gnu::always_inline]] inline void CopyCaptureSet(DfaState *state, const Record &r)
{
    if (state->CaptureCount != 0 && r.Operand1 != r.Operand2) {
        DfaCapture *to = &state->CaptureTable[ULONG{r.Operand2} * state->CaptureCount];
        const DfaCapture *from = &state->CaptureTable[ULONG{r.Operand1} * state->CaptureCount];
        for (ULONG k = 0; k < state->CaptureCount; ++k) {
            CopyRecord(&to[k], &from[k]);
        }
    }
}

// The run's position as a capture's start or end.
[[gnu::always_inline]] inline void MarkCapture(DfaState *state, const Record &r)
{
    DfaCapture &capture = state->CaptureTable[ULONG{r.Operand1} * state->CaptureCount + r.Operand2 - 1];
    if (r.Operation == DfaOperation::CaptureStart) {
        capture.StartString = state->CurrentString;
        capture.StartOffset = state->CurrentOffset;
    } else {
        capture.EndString = state->CurrentString;
        capture.EndOffset = state->CurrentOffset;
    }
}

[[gnu::always_inline]] inline bool ShiftBitSet(DfaState *state, const Record &r)
{
    DfaBitSet *src = Set(state, r.Operand1);
    DfaBitSet *dst = Set(state, r.Operand2);
    if (!SameSize(src, dst)) {
        return false;
    }
    (void)DfaBitSetCopy(dst, src);
    DfaBitSetShiftDown(dst);
    return true;
}

// The register holds the interpolant's length where it occurs at the run's
// position (when the flag is set), else none.
template <DfaInputKind K, DfaAlphabet A>
[[gnu::always_inline]] inline void MatchToRegister(const DfaHeaderData *header, typename DfaInputRecord<K>::Type *input,
                                                   DfaState *state, const Record &r)
{
    USHORT n = 0;
    USHORT &reg = Register(state, r.Operand3);
    reg = 0xFFFF;
    if (Flag(state, r.Operand1) &&
        InterpolantAt<K, A>(header, input, state, r.Operand2,
                            r.Operation == DfaOperation::MatchInterpolantToRegisterNoCase, &n)) {
        Register(state, r.Operand3) = n;
    }
}

// A set holding only the register's value (none when it holds none).
[[gnu::always_inline]] inline bool RegisterToBitSet(DfaState *state, const Record &r)
{
    UCHAR wasClear = 0;
    DfaBitSet *set = Set(state, r.Operand2);
    DfaBitSetClear(set);
    const USHORT v = Register(state, r.Operand1);
    return v == 0xFFFF || Insert(set, v, &wasClear);
}

// A set of two registers' values; the two must differ.
[[gnu::always_inline]] inline bool RegistersToBitSet(DfaState *state, const Record &r)
{
    UCHAR wasClear = 0;
    DfaBitSet *set = Set(state, r.Operand3);
    DfaBitSetClear(set);
    const USHORT first = Register(state, r.Operand1);
    const USHORT second = Register(state, r.Operand2);
    if (first != 0xFFFF && !Insert(set, first, &wasClear)) {
        return false;
    }
    return second == 0xFFFF || (Insert(set, second, &wasClear) && wasClear != 0);
}

// A set copied, with the register's value added.
[[gnu::always_inline]] inline bool AddRegisterToBitSet(DfaState *state, const Record &r)
{
    UCHAR wasClear = 0;
    DfaBitSet *src = Set(state, r.Operand2);
    DfaBitSet *dst = Set(state, r.Operand3);
    if (src != dst && SameSize(src, dst)) {
        (void)DfaBitSetCopy(dst, src);
    }
    const USHORT v = Register(state, r.Operand1);
    return v == 0xFFFF || Insert(dst, v, &wasClear);
}

// The union or intersection of two sets.
[[gnu::always_inline]] inline bool CombineBitSets(DfaState *state, const Record &r)
{
    const DfaBitSet *a = Set(state, r.Operand1);
    const DfaBitSet *b = Set(state, r.Operand2);
    DfaBitSet *dst = Set(state, r.Operand3);
    const NTSTATUS status = r.Operation == DfaOperation::OrBitSets ? DfaBitSetOr(a, b, dst) : DfaBitSetAnd(a, b, dst);
    return NT_SUCCESS(status);
}

// A flag, register or bit set copied by its type tag (Operand3).
[[gnu::always_inline]] inline bool CopyTyped(DfaState *state, const Record &r, ULONG i)
{
    if (r.Operand3 == 0) {
        PutFlag(state, r.Operand2, Flag(state, r.Operand1));
    } else if (r.Operand3 == 1) {
        Register(state, r.Operand2) = Register(state, r.Operand1);
    } else if (r.Operand3 == 2) {
        return NT_SUCCESS(DfaBitSetCopy(Set(state, r.Operand2), Set(state, r.Operand1)));
    } else {
        QV_TRACE(2, "Unknown type tag. instructions[%u].Operand3 == %u", i, ULONG{r.Operand3});
        return false;
    }
    return true;
}

} // namespace

template <DfaInputKind K, DfaAlphabet A>
void DfaRunInstructionList(const DfaHeaderData *header, typename DfaInputRecord<K>::Type *input, DfaState *state,
                           USHORT start)
{
    const bool wide = (header->Flags & DfaFlagWideInstructions) != 0;
    const ULONG size = wide ? DfaWideInstructionSize : DfaNarrowInstructionSize;
    state->StateWord = 0;
    // Counted in 32 bits: validation follows a list beyond record 65535.
    for (ULONG i = start;; ++i) {
        const UCHAR *bytes = header->Instructions + size_t{i} * size;
        const Record r{static_cast<DfaOperation>(bytes[0]), bytes[1], bytes[2], wide ? bytes[3] : UCHAR{0}};
        if (r.Operation == DfaOperation::EndList) {
            state->StateWord |= r.Immediate();
            return;
        }
        if (!DfaOperationAllowed(bytes[0], wide)) {
            QV_TRACE(2, "Unknown instruction. instructions[%u].Operation == %u", i, ULONG{bytes[0]});
            state->StateWord = DfaDeadState;
            return;
        }
        UCHAR wasClear = 0;
        USHORT n = 0;
        switch (r.Operation) {
        case DfaOperation::CopyCaptureSet:
            CopyCaptureSet(state, r);
            break;
        case DfaOperation::CaptureStart:
        case DfaOperation::CaptureEnd:
            MarkCapture(state, r);
            break;
        case DfaOperation::SetStateWord1:
        case DfaOperation::SetStateWord2:
        case DfaOperation::SetStateWord3:
            SetWord(state, static_cast<ULONG>(r.Operation) - static_cast<ULONG>(DfaOperation::SetStateWord1) + 1,
                    r.Immediate());
            break;
        case DfaOperation::MatchInterpolantToBitSet:
        case DfaOperation::MatchInterpolantToBitSetNoCase: {
            DfaBitSet *set = Set(state, r.Operand3);
            DfaBitSetClear(set);
            const bool noCase = r.Operation == DfaOperation::MatchInterpolantToBitSetNoCase;
            if (Flag(state, r.Operand1) && InterpolantAt<K, A>(header, input, state, r.Operand2, noCase, &n) &&
                !Insert(set, n, &wasClear)) {
                state->StateWord = DfaDeadState;
                if (!noCase) {
                    return;
                }
            }
            break;
        }
        case DfaOperation::ShiftBitSet:
            if (!ShiftBitSet(state, r)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::TestBitSetBit0:
            PutFlag(state, r.Operand2, (DfaBitSetBytes(Set(state, r.Operand1))[0] & 1) != 0);
            break;
        case DfaOperation::MatchInterpolantToRegister:
        case DfaOperation::MatchInterpolantToRegisterNoCase:
            MatchToRegister<K, A>(header, input, state, r);
            break;
        case DfaOperation::DecrementRegister: {
            const auto v = static_cast<USHORT>(Register(state, r.Operand1) - 1);
            Register(state, r.Operand2) = v < 0xFFFE ? v : 0xFFFF;
            break;
        }
        case DfaOperation::TestRegisterZero:
            PutFlag(state, r.Operand2, Register(state, r.Operand1) == 0);
            break;
        case DfaOperation::NotFlag:
            PutFlag(state, r.Operand2, !Flag(state, r.Operand1));
            break;
        case DfaOperation::OrFlags:
            PutFlag(state, r.Operand3, Flag(state, r.Operand1) || Flag(state, r.Operand2));
            break;
        case DfaOperation::AndFlags:
            PutFlag(state, r.Operand3, Flag(state, r.Operand1) && Flag(state, r.Operand2));
            break;
        case DfaOperation::ClearBitSet:
            DfaBitSetClear(Set(state, r.Operand1));
            break;
        case DfaOperation::RegisterToBitSet:
            if (!RegisterToBitSet(state, r)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::RegistersToBitSet:
            if (!RegistersToBitSet(state, r)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::AddRegisterToBitSet:
            if (!AddRegisterToBitSet(state, r)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::NotBitSet:
            if (!NT_SUCCESS(DfaBitSetNot(Set(state, r.Operand1), Set(state, r.Operand2)))) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::OrBitSets:
        case DfaOperation::AndBitSets:
            if (!CombineBitSets(state, r)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::CopyTyped:
            if (!CopyTyped(state, r, i)) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::CopyFlagIf:
            if (Flag(state, r.Operand1)) {
                PutFlag(state, r.Operand3, Flag(state, r.Operand2));
            }
            break;
        case DfaOperation::CopyBitSetIf:
            if (Flag(state, r.Operand1) && !NT_SUCCESS(DfaBitSetCopy(Set(state, r.Operand3), Set(state, r.Operand2)))) {
                state->StateWord = DfaDeadState;
                return;
            }
            break;
        case DfaOperation::CopyRegisterIf:
            if (Flag(state, r.Operand1)) {
                Register(state, r.Operand3) = Register(state, r.Operand2);
            }
            break;
        case DfaOperation::SetFlag:
            DfaSetFlagBit(state->FlagBits, r.Operand2, r.Operand1 != 0 ? 1 : 0);
            break;
        case DfaOperation::SetRegister:
            Register(state, r.Operand3) = r.Immediate();
            break;
        case DfaOperation::EndList: // handled above
            break;
        }
    }
}

// The seven instantiations: one per pair of input kind and alphabet.
#define QV_DFA_INSTANTIATE(K, A)                                                                                       \
    template void DfaRunInstructionList<K, A>(const DfaHeaderData *, DfaInputRecord<K>::Type *, DfaState *, USHORT);
QV_DFA_FOR_EACH_VARIANT(QV_DFA_INSTANTIATE)
#undef QV_DFA_INSTANTIATE
