// The general run: one automaton over the strings of a run input with its
// whole run state (captures, flags, registers, bit sets), edge lists or a
// table for the plain steps, instruction lists and state summaries. Every
// blob can run here; DfaRunLoop hands a lean table to the lean run
// (dfa_run_lean.cpp), which gives the same outcome faster.
#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_run.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_release.h"
#include "detect/dfa/dfa_run_walk.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kInlineCaptureRecords = DfaInlineCaptureRecords;

// Units a scan walks before it keeps state summaries.
constexpr ULONG kWalksBeforeSummaries = 16;

// Where the run stands when a unit is read: the state word, the edges and
// the strings. Everything the main loop and the final phase share.
template <DfaInputKind K, DfaAlphabet A>
struct Run {
    using Input = typename DfaInputRecord<K>::Type;

    const DfaHeaderData *Data;
    Input *In;
    DfaState *State;
    bool Backward;
    const DfaAutomatonTable *Table; // null: every unit steps

    // The skip test on the current state: 1 skip keeping the state, 2 skip
    // having taken the separator edge, 0 scan.
    int SkipTest() const
    {
        return DfaSkipTestOf(Data, State->StateWord, [this] {
            return Table != nullptr ? Table->SeparatorClass : DfaIsSeparatorClass<A>(Data);
        });
    }

    // What the general step leaves: the state word and 0 go on, 1 the
    // automaton died, 2 leave the string.
    struct Outcome {
        ULONG64 Word;
        int Next;
    };

    // An instruction list, a death or the self-loop that sets SkipRest:
    // DfaStepSymbol from the same state and position, so it acts exactly
    // as there.
    [[gnu::noinline]] Outcome General(ULONG64 word, ULONG unit, ULONG offset)
    {
        DfaState *state = State;
        state->StateWord = word;
        state->CurrentOffset = offset;
        UCHAR skipRest = 0;
        DfaStepSymbol<K, A>(Data, In, state, unit, &skipRest);
        if (state->StateWord == DfaDeadState) {
            return {DfaDeadState, 1};
        }
        return {state->StateWord, skipRest != 0 ? 2 : 0};
    }

    // The capture-only list the table names for `unit` from row offset
    // `at`, run here without the edge walk: its state word is the row's
    // target, never a death. False when the cell holds no list.
    [[gnu::always_inline]] bool TableList(const DfaAutomatonTable &table, size_t at, ULONG unit, ULONG offset)
    {
        if (unit > 0xFF) {
            return false;
        }
        const ULONG cell = table.Next[at + table.ColumnOf[unit]];
        if (cell == DfaTableExit || cell < DfaTableListMark) {
            return false;
        }
        State->StateWord = 0;
        State->CurrentOffset = offset;
        DfaInstructionLists<K, A>::Run(Data, In, State, static_cast<USHORT>(cell - DfaTableListMark));
        return true;
    }

    // Feeds the n units of a string at `data`; false when the automaton
    // died. A plain transition is taken here with the class lookup, the
    // edge tables and the state word in locals; every other step goes
    // through General.
    bool Scan(const void *data, ULONG n)
    {
        const DfaClassLookup<A> classes(Data);
        const DfaPlainStep plain(Data, Table != nullptr ? Table->SeparatorClass : DfaIsSeparatorClass<A>(Data));
        ULONG64 word = State->StateWord;
        int next = 0;
        // Summaries pay once states come back: a short string only walks.
        DfaStateSummaries summaries;
        ULONG walks = 0;
        bool summarize = false;
        auto step = [&](ULONG unit, ULONG offset) __attribute__((always_inline))
        {
            const UCHAR symbolClass = classes(unit);
            if (summarize) {
                // Upper bits (left by a list) take part in the self-loop test.
                if (word <= 0xFFFF && summaries.Take(plain, &word, symbolClass)) [[likely]] {
                    return false;
                }
            } else if (++walks == kWalksBeforeSummaries) {
                summaries.Clear();
                summarize = true;
            }
            ULONG list = 0;
            if (plain.Take(&word, symbolClass, &list)) {
                return false;
            }
            if (list != 0xFFFFFFFF) {
                // An edge with an instruction list: the step's outcome is
                // the list's (no SkipRest on such an edge).
                if (Data->Instructions == nullptr) {
                    return false;
                }
                State->StateWord = word;
                State->CurrentOffset = offset;
                DfaInstructionLists<K, A>::Run(Data, In, State, static_cast<USHORT>(list));
                word = State->StateWord;
                if (word == DfaDeadState) {
                    next = 1;
                    return true;
                }
                return false;
            }
            const Outcome outcome = General(word, unit, offset);
            word = outcome.Word;
            next = outcome.Next;
            return next != 0;
        };
        ULONG p = Backward ? n : 0;
        if constexpr (K == DfaInputKind::Binary) {
            // Bytes need no decoder: read them here, in the loop.
            const auto *bytes = static_cast<const UCHAR *>(data);
            if (Table != nullptr) {
                // The table takes every plain step from a state it has a
                // row for; the unit it leaves on steps here.
                const DfaAutomatonTable &table = *Table;
                for (;;) {
                    const bool rowed = word < table.StateLimit && table.RowOfState[word] != DfaTableNoRow;
                    size_t at = 0;
                    if (rowed) {
                        at = TableWalk(table, table.Next, bytes, n, &p, size_t{table.RowOfState[word]} * table.Columns,
                                       Backward);
                        word = table.StateOfRow[DfaTableRow(&table, static_cast<ULONG>(at))];
                    }
                    if (Backward ? p == 0 : p == n) {
                        break;
                    }
                    const ULONG unit = Backward ? bytes[--p] : bytes[p++];
                    if (rowed && TableList(table, at, unit, p)) {
                        word = State->StateWord;
                        continue;
                    }
                    if (step(unit, p)) {
                        break;
                    }
                }
            } else if (!Backward) {
                while (p < n) {
                    const ULONG unit = bytes[p++];
                    if (step(unit, p)) {
                        break;
                    }
                }
            } else {
                while (p > 0) {
                    const ULONG unit = bytes[--p];
                    if (step(unit, p)) {
                        break;
                    }
                }
            }
        } else if ((K == DfaInputKind::UnicodeString || K == DfaInputKind::LargeString) && Table != nullptr) {
            // UTF-16 units as the table has them, from either wide string
            // record; DfaReadUnit reads the unit alphabet one unit at a time
            // too. In the code-point alphabet a unit up to 255 is its own
            // code point (no surrogate), so the walk takes those alike.
            const auto *units = static_cast<const WCHAR *>(data);
            const DfaAutomatonTable &table = *Table;
            for (;;) {
                const bool rowed = word < table.StateLimit && table.RowOfState[word] != DfaTableNoRow;
                size_t at = 0;
                if (rowed) {
                    at = TableWalk(table, table.Next, units, n, &p, size_t{table.RowOfState[word]} * table.Columns,
                                   Backward);
                    word = table.StateOfRow[DfaTableRow(&table, static_cast<ULONG>(at))];
                }
                if (Backward ? p == 0 : p == n) {
                    break;
                }
                ULONG unit;
                if constexpr (A == DfaAlphabet::CodePoints) {
                    unit = DfaReadUnit<K, A>(units, n, &p, Backward); // a pair of surrogates is one
                } else {
                    unit = Backward ? units[--p] : units[p++];
                }
                if (rowed && TableList(table, at, unit, p)) {
                    word = State->StateWord;
                    continue;
                }
                if (step(unit, p)) {
                    break;
                }
            }
        } else if (K == DfaInputKind::Utf8 && Table != nullptr) {
            // UTF-8 text: its ASCII bytes walk the table as units; a
            // sequence the reader decodes to a unit below 256 takes its cell.
            const auto *bytes = static_cast<const UCHAR *>(data);
            const DfaAutomatonTable &table = *Table;
            Utf8AsciiStretch stretch;
            for (;;) {
                const bool rowed = word < table.StateLimit && table.RowOfState[word] != DfaTableNoRow;
                size_t at = 0;
                if (rowed) {
                    at = Utf8TableWalk(table, table.Next, bytes, n, &p, size_t{table.RowOfState[word]} * table.Columns,
                                       Backward, &stretch);
                    word = table.StateOfRow[DfaTableRow(&table, static_cast<ULONG>(at))];
                }
                if (Backward ? p == 0 : p == n) {
                    break;
                }
                const ULONG unit = DfaReadUnit<K, A>(bytes, n, &p, Backward);
                if (rowed && unit <= 0xFF) {
                    const ULONG to = table.Next[at + table.ColumnOf[unit]];
                    if (to < DfaTableListMark) {
                        word = table.StateOfRow[DfaTableRow(&table, to)];
                        continue;
                    }
                }
                if (rowed && TableList(table, at, unit, p)) {
                    word = State->StateWord;
                    continue;
                }
                if (step(unit, p)) {
                    break;
                }
            }
        } else {
            while (Backward ? p > 0 : p < n) {
                const ULONG unit = DfaReadUnit<K, A>(data, n, &p, Backward);
                if (step(unit, p)) {
                    break;
                }
            }
        }
        State->StateWord = word;
        State->CurrentOffset = p;
        return next != 1;
    }

    // The main loop over the strings; false when the automaton died in it.
    bool MainLoop()
    {
        DfaState *state = State;
        const int last = In->StringCount - 1;
        const int step = Backward ? -1 : 1;
        bool consumed = true;
        state->StateWord = 0;
        for (int g = Backward ? last : 0; g >= 0 && g <= last; g += step) {
            const void *string = In->Strings != nullptr ? In->Strings[g] : nullptr;
            const ULONG n = DfaStringLength<K>(string);
            state->CurrentString = static_cast<UCHAR>(g);
            if (!consumed) {
                state->CurrentOffset = Backward ? n : 0;
                UCHAR skipRest = 0;
                if ((Data->Flags & DfaFlagSeparatorStep) != 0) {
                    DfaStepSeparator<K, A>(Data, In, state, &skipRest);
                } else {
                    DfaStepSymbol<K, A>(Data, In, state, 0, &skipRest);
                }
                if (state->StateWord == DfaDeadState) {
                    return false;
                }
            }
            const int skip = SkipTest();
            if (skip == 1) {
                consumed = false;
                continue;
            }
            if (skip == 2) {
                const USHORT target = DfaReadEdge(Data, DfaStateFirstEdge(Data, state->StateWord)).Target;
                // A separator edge to no state kills the automaton as the
                // step would.
                if (target == DfaNoTarget) {
                    state->StateWord = DfaDeadState;
                    return false;
                }
                state->StateWord = target;
                consumed = true;
                continue;
            }
            if (!Scan(string != nullptr ? DfaStringData<K>(string) : nullptr, n)) {
                return false;
            }
            consumed = false;
        }
        if (consumed) {
            // No separator follows the last string: the edge taken ahead of
            // time leads nowhere, and the state before it does not accept.
            state->StateWord = DfaDeadState;
        }
        return true;
    }

    void FinalPhase(DfaMatchResult *result)
    {
        DfaState *state = State;
        const int last = In->StringCount - 1;
        if (Backward) {
            state->CurrentString = 0;
            state->CurrentOffset = 0;
        } else {
            const void *string = In->Strings != nullptr ? In->Strings[last] : nullptr;
            state->CurrentString = static_cast<UCHAR>(last);
            state->CurrentOffset = DfaStringLength<K>(string) + 1;
        }
        result->MatchMask = DfaDeadState;
        const ULONG k = result->CaptureSlotCount < Data->CaptureCount ? result->CaptureSlotCount : Data->CaptureCount;
        bool matched = false;
        if (result->Captures != nullptr) {
            const ULONG reset = k > 0 ? k : 1;
            for (ULONG i = 0; i < reset; ++i) {
                result->Captures[i] = DfaCapture{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
            }
        }
        if ((result->Captures != nullptr || k == 0) && state->StateWord != DfaDeadState) {
            const DfaEdge f = DfaReadEdge(Data, DfaStateFirstEdge(Data, state->StateWord));
            if ((f.Flags & DfaEdgeAccept) != 0) {
                if ((f.Flags & DfaEdgeInstructions) != 0) {
                    if (Data->Instructions != nullptr) {
                        DfaRunInstructionList<K, A>(Data, In, state, f.Target);
                    }
                } else {
                    state->StateWord = f.Target;
                }
                matched = state->FlagCount == 0 || DfaGetFlagBit(state->FlagBits, 0);
                if (k != 0 && state->CaptureTable != nullptr) {
                    const ULONG copy = k < state->CaptureCount ? k : state->CaptureCount;
                    memcpy(result->Captures, state->CaptureTable, copy * sizeof(DfaCapture));
                }
                result->MatchMask = state->StateWord;
            }
        }
        result->Flags =
            static_cast<UCHAR>(matched ? result->Flags | DfaResultMatched : result->Flags & ~DfaResultMatched);
    }
};

} // namespace

template <DfaInputKind K, DfaAlphabet A>
NTSTATUS DfaRunLoop(const DfaHeader *header, typename DfaInputRecord<K>::Type *input, DfaMatchResult *result,
                    const DfaAutomatonTable *table)
{
    if constexpr (K == DfaInputKind::Binary && A == DfaAlphabet::Bytes) {
        if (table != nullptr && table->Lean) {
            return DfaRunLoopTable(table, input, result);
        }
    } else if constexpr (K == DfaInputKind::UnicodeString && A == DfaAlphabet::Utf16Units) {
        if (table != nullptr && table->Lean && (table->Data.Flags & DfaFlagAlphabetMask) == DfaAlphabetUtf16) {
            return DfaRunLoopUnicodeTable(table, input, result);
        }
    } else if constexpr (K == DfaInputKind::Utf8) {
        constexpr USHORT alphabet = A == DfaAlphabet::CodePoints ? DfaAlphabetCodePoints : DfaAlphabetUtf16;
        if (table != nullptr && table->Lean && table->Next != nullptr &&
            (table->Data.Flags & DfaFlagAlphabetMask) == alphabet) {
            return DfaRunLoopUtf8Table(table, input, result);
        }
    }
    DfaState state;
    ZeroState(&state);
    // A capture table this small lives on the stack: a pool block per run
    // costs a short run more than its scan. Left uninitialised until sized.
    DfaCapture inlineCaptures[kInlineCaptureRecords];
    state.RegisterPages = DfaU16PageList();
    state.BitSetPages = DfaBitSetPageList();
    constexpr bool tabled = K == DfaInputKind::Binary ? A == DfaAlphabet::Bytes : A != DfaAlphabet::Bytes;
    constexpr USHORT tableAlphabet = A == DfaAlphabet::Bytes        ? DfaAlphabetBytes
                                     : A == DfaAlphabet::CodePoints ? DfaAlphabetCodePoints
                                                                    : DfaAlphabetUtf16;
    if (!tabled ||
        (table != nullptr && (table->Next == nullptr || (table->Data.Flags & DfaFlagAlphabetMask) != tableAlphabet))) {
        table = nullptr;
    }
    // The table's record was read from the same header when it was built.
    DfaHeaderData extracted;
    const DfaHeaderData &data = table != nullptr ? table->Data : extracted;
    NTSTATUS status = STATUS_SUCCESS;
    if (table == nullptr) {
        memset(&extracted, 0, sizeof(extracted));
        status = DfaExtractHeaderData(header, &extracted);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed extracting data from DfaHeader: 0x%p", static_cast<const void *>(header));
    } else if (data.CaptureCount > DfaMaxCaptures) {
        QV_TRACE(2, "Expected max dfa captures: %d but found %hu", int{DfaMaxCaptures},
                 static_cast<unsigned short>(data.CaptureCount));
        status = STATUS_VERSION_MISMATCH;
    } else if (input->InterpolantCount < data.InterpolantCount) {
        status = STATUS_DFA_TOO_FEW_INTERPOLANTS;
    } else if (data.CaptureSetCount != 0 || data.CaptureCount != 0 || data.FlagCount != 0 || data.RegisterCount != 0 ||
               data.BitSetCount != 0) {
        // A blob without any of these keeps the zeroed state as it is.
        status = DfaStateInitialize<K, A>(&state, data.CaptureSetCount, data.CaptureCount, data.FlagCount,
                                          data.RegisterCount, data.BitSetCount, data.BitSetMap, data.BitSetMapCount,
                                          input, inlineCaptures, kInlineCaptureRecords);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not initialize DfaState: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        Run<K, A> run{&data, input, &state, (data.Flags & DfaFlagScanBackwards) != 0, table};
        const int last = input->StringCount - 1;
        if (run.Backward) {
            const void *string = input->Strings != nullptr ? input->Strings[last] : nullptr;
            state.CurrentString = static_cast<UCHAR>(last);
            state.CurrentOffset = DfaStringLength<K>(string);
        }
        if (state.FlagCount != 0) {
            DfaSetFlagBit(state.FlagBits, 0, 1);
        }
        if ((data.Flags & DfaFlagInitialList) != 0 && data.Instructions != nullptr) {
            // Only captures, flags, registers and bit sets keep its effects.
            DfaRunInstructionList<K, A>(&data, input, &state, 0);
        }
        if (run.MainLoop()) {
            run.FinalPhase(result);
        }
        status = STATUS_SUCCESS;
    }
    if (state.CaptureTable == inlineCaptures) {
        state.CaptureTable = nullptr;
    }
    if (state.CaptureTable != nullptr || state.RegisterCount != 0 || state.BitSetCount != 0) {
        ReleaseRunState(&state);
    }
    return status;
}

// The seven instantiations: one per pair of input kind and alphabet.
#define QV_DFA_INSTANTIATE(K, A)                                                                                       \
    template NTSTATUS DfaRunLoop<K, A>(const DfaHeader *, DfaInputRecord<K>::Type *, DfaMatchResult *,                 \
                                       const DfaAutomatonTable *);
QV_DFA_FOR_EACH_VARIANT(QV_DFA_INSTANTIATE)
#undef QV_DFA_INSTANTIATE
