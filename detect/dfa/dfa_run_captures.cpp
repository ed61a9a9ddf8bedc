// The capture run: a forward large-string run over a table with capture
// steps, the capture table on the run's stack and the table's capture-only
// lists run from their decoded steps; everything else takes the general
// step on the same capture table, so both write the same records.
#include "detect/dfa/dfa_run.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_walk.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"

namespace {

// A forward large-string run over a table with capture steps
// (DfaAutomatonTable::CaptureSteps): Run's main loop, scan and final phase
// with the state word, string and position in locals and the capture table
// on this run's stack, set up for the records the automaton has. The
// table's capture-only lists run from their decoded steps; every other
// step takes the general one on a run state set up when first needed,
// whose capture table is this run's, so both write the same records.
// Fixed is the automaton's capture count when it is 1 to 3, so that a set
// copy is a few fixed moves; 0 for any other count.
template <ULONG Fixed>
struct CaptureRun {
    static constexpr DfaInputKind K = DfaInputKind::LargeString;
    static constexpr DfaAlphabet A = DfaAlphabet::Utf16Units;

    const DfaAutomatonTable &Table;
    const DfaHeaderData *Data;
    DfaRunInput *In;
    const DfaCaptureStep *Steps;
    ULONG CaptureCount;
    ULONG SetBytes; // of one capture set
    DfaState *State = nullptr;
    DfaCapture Captures[DfaCaptureRunRecords]; // CaptureSetCount x CaptureCount set up
    DfaState Storage;                          // set up by Ready

    CaptureRun(const DfaAutomatonTable &table, DfaRunInput *input)
        : Table(table), Data(&table.Data), In(input), Steps(table.CaptureSteps),
          CaptureCount(Fixed != 0 ? Fixed : table.Data.CaptureCount), SetBytes(CaptureCount * sizeof(DfaCapture))
    {
        // As DfaStateInitialize leaves them: zero bytes, offsets not set.
        // Two records at a time: one record past the table is written when
        // its count is odd (it fits: at most 63).
        static_assert(offsetof(DfaCapture, StartOffset) == 4 && offsetof(DfaCapture, EndOffset) == 8);
        static_assert(DfaCaptureRunRecords % 2 == 0);
        static constexpr UCHAR pair[2 * sizeof(DfaCapture)] = {0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const ULONG records = ULONG{table.Data.CaptureSetCount} * CaptureCount;
        for (ULONG i = 0; i < records; i += 2) {
            memcpy(&Captures[i], pair, sizeof(pair));
        }
    }

    [[gnu::noinline, gnu::cold]] DfaState *Ready(ULONG64 word, ULONG string, ULONG offset)
    {
        if (State == nullptr) {
            ZeroState(&Storage);
            Storage.RegisterPages = DfaU16PageList();
            Storage.BitSetPages = DfaBitSetPageList();
            Storage.CaptureTable = Captures;
            Storage.CaptureSetCount = Data->CaptureSetCount;
            Storage.CaptureCount = Data->CaptureCount;
            State = &Storage;
        }
        State->StateWord = word;
        State->CurrentString = static_cast<UCHAR>(string);
        State->CurrentOffset = offset;
        return State;
    }

    // Whether the list at record `start` runs from the steps: decoded
    // records run to their list's EndList without an Other.
    bool Decoded(ULONG start) const
    {
        return start < Table.CaptureStepCount && Steps[start].Kind != DfaCaptureStepKind::Other;
    }

    // The decoded list at `start` at (string, offset); its last step,
    // which holds the list's end.
    [[gnu::always_inline]] const DfaCaptureStep *RunSteps(ULONG start, UCHAR string, ULONG offset)
    {
        for (const DfaCaptureStep *step = Steps + start;; ++step) {
            const DfaCaptureStepKind kind = step->Kind;
            if (kind == DfaCaptureStepKind::End) {
                Captures[step->To].EndString = string;
                Captures[step->To].EndOffset = offset;
            } else if (kind == DfaCaptureStepKind::Copy) {
                CopySet(&Captures[step->To], &Captures[step->From]);
            } else if (kind == DfaCaptureStepKind::Start) {
                Captures[step->To].StartString = string;
                Captures[step->To].StartOffset = offset;
            }
            if (step->Last != 0) {
                return step;
            }
        }
    }

    // `bytes` bytes from one place to another that does not overlap it.
    template <ULONG bytes>
    [[gnu::always_inline]] static void Move(UCHAR *dst, const UCHAR *src)
    {
        UCHAR chunk[bytes];
        memcpy(chunk, src, bytes);
        memcpy(dst, chunk, bytes);
    }

    // One set (12 bytes a record) over another: fixed moves for up to
    // three captures, 16-byte moves beyond.
    [[gnu::always_inline]] void CopySet(DfaCapture *to, const DfaCapture *from) const
    {
        auto *dst = reinterpret_cast<UCHAR *>(to);
        const auto *src = reinterpret_cast<const UCHAR *>(from);
        if constexpr (Fixed != 0) {
            Move<Fixed * sizeof(DfaCapture)>(dst, src);
            return;
        }
        for (ULONG at = 0; at + 16 < SetBytes; at += 16) {
            Move<16>(dst + at, src + at);
        }
        Move<16>(dst + SetBytes - 16, src + SetBytes - 16);
    }

    // A list the steps do not hold, on the run state; its state word.
    [[gnu::noinline]] ULONG64 RunList(ULONG64 word, USHORT start, ULONG string, ULONG offset)
    {
        DfaState *state = Ready(word, string, offset);
        DfaRunInstructionList<K, A>(Data, In, state, start);
        return state->StateWord;
    }

    bool HasRow(ULONG64 word) const { return word < Table.StateLimit && Table.RowOfState[word] != DfaTableNoRow; }

    struct Stepped {
        ULONG64 Word;
        int Next; // 0 go on, 1 the automaton died, 2 leave the string
    };

    // Whether `word` is a state whose first edge is an accept marker without
    // a list and whose second is its default self-loop: DfaStepSymbol keeps
    // it on every unit and sets SkipRest.
    bool SkipsRest(ULONG64 word) const
    {
        const size_t first = DfaStateFirstEdge(Data, word);
        const DfaEdge head = DfaReadEdge(Data, first);
        if ((head.Flags & (DfaEdgeAccept | DfaEdgeInstructions | DfaEdgeLast)) != DfaEdgeAccept) {
            return false;
        }
        const DfaEdge loop = DfaReadEdge(Data, first + 1);
        return (loop.Flags & (DfaEdgeAccept | DfaEdgeDefault | DfaEdgeInstructions)) == DfaEdgeDefault &&
               loop.Target != DfaNoTarget && loop.Target == word;
    }

    // One unit the table did not take, as Run's scan steps it.
    [[gnu::noinline]] Stepped Step(ULONG64 word, ULONG unit, ULONG string, ULONG offset)
    {
        // The plain step declines such a state with no list; the general
        // step keeps it and sets SkipRest.
        if (SkipsRest(word)) {
            return {word, 2};
        }
        const DfaPlainStep plain(Data, Table.SeparatorClass);
        ULONG list = 0;
        if (plain.Take(&word, DfaClassLookup<A>(Data)(unit), &list)) {
            return {word, 0};
        }
        if (list != 0xFFFFFFFF && Data->Instructions == nullptr) {
            return {word, 0}; // a list edge without lists keeps the state
        }
        if (list != 0xFFFFFFFF && Decoded(static_cast<USHORT>(list))) {
            return {RunSteps(static_cast<USHORT>(list), static_cast<UCHAR>(string), offset)->Target, 0};
        }
        DfaState *state = Ready(word, string, offset);
        UCHAR skipRest = 0;
        if (list != 0xFFFFFFFF) {
            DfaInstructionLists<K, A>::Run(Data, In, state, static_cast<USHORT>(list));
        } else {
            DfaStepSymbol<K, A>(Data, In, state, unit, &skipRest);
        }
        word = state->StateWord;
        if (word == DfaDeadState) {
            return {word, 1};
        }
        return {word, skipRest != 0 ? 2 : 0};
    }

    // Feeds the n units of string g; false when the automaton died. In a
    // row the walk carries only the row offset: a plain cell is the next
    // row, a list cell runs its steps and goes on in the row of their
    // state, and anything else takes Step on the unit.
    bool Scan(const WCHAR *units, ULONG n, ULONG g, ULONG64 *word)
    {
        const ULONG *next = Table.Next;
        const UCHAR *columnOf = Table.ColumnOf;
        ULONG p = 0;
        for (;;) {
            ULONG unit;
            if (HasRow(*word)) {
                size_t at = size_t{Table.RowOfState[*word]} * Table.Columns;
                for (;;) {
                    if (at == 0 && Table.StartSkip) {
                        p = StartSkipUnits(Table, units, p, n);
                    }
                    if (p == n) {
                        *word = Table.StateOfRow[DfaTableRow(&Table, static_cast<ULONG>(at))];
                        return true;
                    }
                    unit = units[p++];
                    const ULONG cell = unit <= 0xFF ? ColumnBase(next, columnOf[unit])[at] : DfaTableExit;
                    if (cell < DfaTableListMark) {
                        at = cell;
                        continue;
                    }
                    if (cell == DfaTableExit) {
                        break;
                    }
                    at = RunSteps(cell - DfaTableListMark, static_cast<UCHAR>(g), p)->At;
                }
                *word = Table.StateOfRow[DfaTableRow(&Table, static_cast<ULONG>(at))];
            } else {
                if (p == n) {
                    return true;
                }
                unit = units[p++];
            }
            const Stepped stepped = Step(*word, unit, g, p);
            *word = stepped.Word;
            if (stepped.Next != 0) {
                return stepped.Next == 2;
            }
        }
    }

    // The separator before string g; false when the automaton died.
    bool Separator(ULONG64 *word, ULONG g)
    {
        const bool separatorStep = (Data->Flags & DfaFlagSeparatorStep) != 0;
        if (!separatorStep && HasRow(*word)) {
            const ULONG to = Table.Next[size_t{Table.RowOfState[*word]} * Table.Columns + Table.ColumnOf[0]];
            if (to < DfaTableListMark) {
                *word = Table.StateOfRow[DfaTableRow(&Table, to)];
                return true;
            }
        }
        *word = SeparatorStep(*word, g);
        return *word != DfaDeadState;
    }

    [[gnu::noinline]] ULONG64 SeparatorStep(ULONG64 word, ULONG g)
    {
        DfaState *state = Ready(word, g, 0);
        UCHAR skipRest = 0;
        if ((Data->Flags & DfaFlagSeparatorStep) != 0) {
            DfaStepSeparator<K, A>(Data, In, state, &skipRest);
        } else {
            DfaStepSymbol<K, A>(Data, In, state, 0, &skipRest);
        }
        return state->StateWord;
    }

    const void *StringOf(int g) const { return In->Strings != nullptr ? In->Strings[g] : nullptr; }

    // Run::MainLoop; false when the automaton died in it.
    bool MainLoop(ULONG64 *word)
    {
        const int last = In->StringCount - 1;
        bool consumed = true;
        *word = 0;
        for (int g = 0; g <= last; ++g) {
            const void *string = StringOf(g);
            const ULONG n = DfaStringLength<K>(string);
            if (!consumed && !Separator(word, static_cast<ULONG>(g))) {
                return false;
            }
            const int skip = DfaSkipTestOf(Data, *word, [this] { return Table.SeparatorClass; });
            if (skip == 1) {
                consumed = false;
                continue;
            }
            if (skip == 2) {
                const USHORT target = DfaReadEdge(Data, DfaStateFirstEdge(Data, *word)).Target;
                if (target == DfaNoTarget) {
                    return false;
                }
                *word = target;
                consumed = true;
                continue;
            }
            const auto *units = string != nullptr ? static_cast<const WCHAR *>(DfaStringData<K>(string)) : nullptr;
            if (!Scan(units, n, static_cast<ULONG>(g), word)) {
                return false;
            }
            consumed = false;
        }
        if (consumed) {
            *word = DfaDeadState;
        }
        return true;
    }

    // Run::FinalPhase: no flags, so an accepting state matches.
    void FinalPhase(ULONG64 word, DfaMatchResult *result)
    {
        const int last = In->StringCount - 1;
        result->MatchMask = DfaDeadState;
        const ULONG k = result->CaptureSlotCount < CaptureCount ? result->CaptureSlotCount : CaptureCount;
        bool matched = false;
        if (result->Captures != nullptr) {
            const ULONG reset = k > 0 ? k : 1;
            for (ULONG i = 0; i < reset; ++i) {
                result->Captures[i] = DfaCapture{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
            }
        }
        if ((result->Captures != nullptr || k == 0) && word != DfaDeadState) {
            const DfaEdge f = DfaReadEdge(Data, DfaStateFirstEdge(Data, word));
            if ((f.Flags & DfaEdgeAccept) != 0) {
                if ((f.Flags & DfaEdgeInstructions) == 0) {
                    word = f.Target;
                } else if (Data->Instructions != nullptr) {
                    const ULONG offset = DfaStringLength<K>(StringOf(last)) + 1;
                    word = Decoded(f.Target) ? RunSteps(f.Target, static_cast<UCHAR>(last), offset)->Target
                                             : RunList(word, f.Target, static_cast<ULONG>(last), offset);
                }
                matched = true;
                for (ULONG i = 0; i < k; ++i) {
                    UCHAR bytes[sizeof(DfaCapture)];
                    memcpy(bytes, &Captures[i], sizeof(bytes));
                    memcpy(&result->Captures[i], bytes, sizeof(bytes));
                }
                result->MatchMask = word;
            }
        }
        result->Flags =
            static_cast<UCHAR>(matched ? result->Flags | DfaResultMatched : result->Flags & ~DfaResultMatched);
    }
};

template <ULONG Fixed>
NTSTATUS RunCaptures(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    CaptureRun<Fixed> run(*table, input);
    if ((table->Data.Flags & DfaFlagInitialList) != 0 && table->Data.Instructions != nullptr) {
        // Only its captures last: the main loop starts from state 0.
        if (run.Decoded(0)) {
            (void)run.RunSteps(0, 0, 0);
        } else {
            (void)run.RunList(0, 0, 0, 0);
        }
    }
    ULONG64 word = 0;
    if (run.MainLoop(&word)) {
        run.FinalPhase(word, result);
    }
    // The run state holds no registers or bit sets (the automaton has none)
    // and its capture table is the run's own.
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DfaRunLoopCaptures(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    switch (table->Data.CaptureCount) {
    case 1:
        return RunCaptures<1>(table, input, result);
    case 2:
        return RunCaptures<2>(table, input, result);
    case 3:
        return RunCaptures<3>(table, input, result);
    default:
        return RunCaptures<0>(table, input, result);
    }
}
