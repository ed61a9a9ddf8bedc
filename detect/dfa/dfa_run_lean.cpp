// The lean run: a binary, UTF-16 or UTF-8 run over a table of an automaton that
// keeps nothing but its state word (no captures, flags, registers or bit
// sets), with the state word, string and position in locals; the general
// step only where the table has no cell. Also where a run over a table
// stands after its leading strings, and what follows from there, for the
// run cache's decisions.
#include "detect/dfa/dfa_run.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_walk.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"

namespace {

// A binary, UTF-16 or UTF-8 run over a lean table: Run's main loop and final
// phase with the state word, string and position in locals. A lean
// automaton keeps nothing else (no captures, flags, registers, bit sets),
// so the run state is set up only when a list or the general step takes
// it, and then holds what the general loop's state would hold at that
// point. K is Binary (bytes), UnicodeString or LargeString (UTF-16 units; a
// unit above 255 has no column and takes the general step) or Utf8 (UTF-8
// text, units of the alphabet Alphabet). Cell is USHORT when the run reads
// the table's NarrowNext, ULONG when it reads Next.
template <DfaInputKind K, typename Cell,
          DfaAlphabet Alphabet = K == DfaInputKind::Binary ? DfaAlphabet::Bytes : DfaAlphabet::Utf16Units>
struct LeanRun {
    static constexpr DfaAlphabet A = Alphabet;
    static constexpr bool Bytes = K == DfaInputKind::Binary || K == DfaInputKind::Utf8;
    static constexpr bool Narrow = sizeof(Cell) == sizeof(USHORT);
    // Cells at or above this are no row offset.
    static constexpr ULONG Leave = Narrow ? ULONG{DfaNarrowSkipRest} : DfaTableListMark;
    using Input = typename DfaInputRecord<K>::Type;
    using Unit = std::conditional_t<Bytes, UCHAR, WCHAR>;

    const DfaAutomatonTable &Table;
    const Cell *Cells; // NarrowNext or Next
    const DfaHeaderData *Data;
    Input *In;
    bool Backward;
    DfaState *State = nullptr;
    DfaState Storage; // set up by Ready

    LeanRun(const DfaAutomatonTable &table, Input *input)
        : Table(table), Data(&table.Data), In(input), Backward((table.Data.Flags & DfaFlagScanBackwards) != 0)
    {
        if constexpr (Narrow) {
            Cells = table.NarrowNext;
        } else {
            Cells = table.Next;
        }
    }

    // The run state, zeroed once, at the run's word and position. Out of
    // line with every path that takes it: the common run keeps to the table.
    [[gnu::noinline, gnu::cold]] DfaState *Ready(ULONG64 word, ULONG string, ULONG offset)
    {
        if (State == nullptr) {
            ZeroState(&Storage);
            Storage.RegisterPages = DfaU16PageList();
            Storage.BitSetPages = DfaBitSetPageList();
            State = &Storage;
        }
        State->StateWord = word;
        State->CurrentString = static_cast<UCHAR>(string);
        State->CurrentOffset = offset;
        return State;
    }

    bool HasRow(ULONG64 word) const { return word < Table.StateLimit && Table.RowOfState[word] != DfaTableNoRow; }

    struct Stepped {
        ULONG64 Word;
        int Next; // 0 go on, 1 the automaton died, 2 leave the string
    };

    // One unit the table did not take, as Run's scan steps it. The word
    // goes in and out by value, so the scan keeps it in a register.
    [[gnu::noinline]] Stepped Step(ULONG64 word, ULONG unit, ULONG string, ULONG offset)
    {
        const DfaPlainStep plain(Data, Table.SeparatorClass);
        ULONG list = 0;
        if (plain.Take(&word, DfaClassLookup<A>(Data)(unit), &list)) {
            return {word, 0};
        }
        if (list != 0xFFFFFFFF && Data->Instructions == nullptr) {
            return {word, 0}; // a list edge without lists keeps the state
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

    // Feeds the n units of string g (a forward run: those from `from`);
    // false when the automaton died.
    bool Scan(const Unit *bytes, ULONG n, ULONG g, ULONG64 *word, ULONG from = 0)
    {
        if constexpr (K == DfaInputKind::Utf8) {
            return ScanUtf8(bytes, n, g, word);
        }
        ULONG p = Backward ? n : from;
        for (;;) {
            ULONG stop = DfaTableExit;
            if (HasRow(*word)) {
                const size_t at = TableWalk(Table, Cells, bytes, n, &p, size_t{Table.RowOfState[*word]} * Table.Columns,
                                            Backward, Narrow ? &stop : nullptr);
                *word = Table.StateOfRow[DfaTableRow(&Table, static_cast<ULONG>(at))];
            }
            if (Backward ? p == 0 : p == n) {
                return true;
            }
            // The narrow table's marks: the unit ends the string in this
            // state, or the automaton dies on it, as Step would find.
            if (Narrow && (stop == DfaNarrowSkipRest || stop == DfaNarrowDead)) {
                return stop == DfaNarrowSkipRest;
            }
            const ULONG unit = Backward ? bytes[--p] : bytes[p++];
            const Stepped stepped = Step(*word, unit, g, p);
            *word = stepped.Word;
            if (stepped.Next != 0) {
                return stepped.Next == 2;
            }
        }
    }

    // Scan over the n bytes of UTF-8 string g: the table walks the ASCII
    // bytes; a sequence the reader decodes to a unit below 256 takes its
    // cell where that is a row offset, and Step takes every other unit.
    bool ScanUtf8(const UCHAR *bytes, ULONG n, ULONG g, ULONG64 *word)
    {
        ULONG p = Backward ? n : 0;
        Utf8AsciiStretch stretch;
        for (;;) {
            ULONG stop = DfaTableExit;
            size_t at = 0;
            const bool rowed = HasRow(*word);
            if (rowed) {
                at = Utf8TableWalk(Table, Cells, bytes, n, &p, size_t{Table.RowOfState[*word]} * Table.Columns,
                                   Backward, &stretch, Narrow ? &stop : nullptr);
                *word = Table.StateOfRow[DfaTableRow(&Table, static_cast<ULONG>(at))];
            }
            if (Backward ? p == 0 : p == n) {
                return true;
            }
            if (Narrow && (stop == DfaNarrowSkipRest || stop == DfaNarrowDead)) {
                return stop == DfaNarrowSkipRest;
            }
            const ULONG unit = DfaReadUnit<K, A>(bytes, n, &p, Backward);
            if (rowed && unit <= 0xFF) {
                const ULONG to = Cells[at + Table.ColumnOf[unit]];
                if (to < Leave) {
                    *word = Table.StateOfRow[DfaTableRow(&Table, to)];
                    continue;
                }
            }
            const Stepped stepped = Step(*word, unit, g, p);
            *word = stepped.Word;
            if (stepped.Next != 0) {
                return stepped.Next == 2;
            }
        }
    }

    // The separator before string g; false when the automaton died. The
    // table holds the step on unit 0 wherever it is a plain one.
    bool Separator(ULONG64 *word, ULONG g, ULONG offset)
    {
        const bool separatorStep = (Data->Flags & DfaFlagSeparatorStep) != 0;
        if (!separatorStep && HasRow(*word)) {
            const ULONG to = Cells[size_t{Table.RowOfState[*word]} * Table.Columns + Table.ColumnOf[0]];
            if (to < Leave) {
                *word = Table.StateOfRow[DfaTableRow(&Table, to)];
                return true;
            }
        }
        *word = SeparatorStep(*word, g, offset);
        return *word != DfaDeadState;
    }

    [[gnu::noinline]] ULONG64 SeparatorStep(ULONG64 word, ULONG g, ULONG offset)
    {
        DfaState *state = Ready(word, g, offset);
        UCHAR skipRest = 0;
        if ((Data->Flags & DfaFlagSeparatorStep) != 0) {
            DfaStepSeparator<K, A>(Data, In, state, &skipRest);
        } else {
            DfaStepSymbol<K, A>(Data, In, state, 0, &skipRest);
        }
        return state->StateWord;
    }

    using Record =
        std::conditional_t<Bytes, SIZED_BUFFER,
                           std::conditional_t<K == DfaInputKind::LargeString, SIZED_WIDE_BUFFER, UNICODE_STRING>>;

    static const Record *StringOf(const Input *input, int g)
    {
        return input->Strings != nullptr ? static_cast<const Record *>(input->Strings[g]) : nullptr;
    }

    // DfaStringLength and DfaStringData of the record, inline.
    static ULONG LengthOf(const Record *string)
    {
        if (string == nullptr) {
            return 0;
        }
        if constexpr (Bytes) {
            return string->Size;
        } else {
            return string->Length / 2u;
        }
    }
    static const Unit *UnitsOf(const Record *string)
    {
        if (string == nullptr) {
            return nullptr;
        }
        if constexpr (Bytes) {
            return static_cast<const UCHAR *>(string->Data);
        } else {
            return reinterpret_cast<const WCHAR *>(string->Buffer);
        }
    }

    // Run::MainLoop; false when the automaton died in it.
    bool MainLoop(ULONG64 *word)
    {
        *word = 0;
        return StringsFrom(Backward ? In->StringCount - 1 : 0, true, word);
    }

    enum class Ahead { Scan, Skipped, Died };

    // What the main loop does at string g of n units before its units: the
    // separator ahead of it unless taken (*consumed), then the skip test.
    // Skipped leaves *consumed for the next string; Scan: its units follow.
    Ahead Before(ULONG g, ULONG n, bool *consumed, ULONG64 *word)
    {
        if (!*consumed && !Separator(word, g, Backward ? n : 0)) {
            return Ahead::Died;
        }
        // A row's state has its skip test in the table.
        int skip;
        USHORT target = 0;
        if (Table.SkipOfRow != nullptr && HasRow(*word)) {
            const ULONG rowSkip = Table.SkipOfRow[Table.RowOfState[*word]];
            skip = static_cast<int>(rowSkip >> 16);
            target = static_cast<USHORT>(rowSkip);
        } else {
            skip = DfaSkipTestOf(Data, *word, [this] { return Table.SeparatorClass; });
            if (skip == 2) {
                target = DfaReadEdge(Data, DfaStateFirstEdge(Data, *word)).Target;
            }
        }
        if (skip == 1) {
            *consumed = false;
            return Ahead::Skipped;
        }
        if (skip == 2) {
            if (target == DfaNoTarget) {
                return Ahead::Died;
            }
            *word = target;
            *consumed = true;
            return Ahead::Skipped;
        }
        return Ahead::Scan;
    }

    // The main loop from string `start` with the state word *word, the
    // separator ahead of it taken (consumed) or not.
    bool StringsFrom(int start, bool consumed, ULONG64 *word)
    {
        const int last = In->StringCount - 1;
        const int step = Backward ? -1 : 1;
        for (int g = start; g >= 0 && g <= last; g += step) {
            const Record *string = StringOf(In, g);
            const ULONG n = LengthOf(string);
            const Ahead ahead = Before(static_cast<ULONG>(g), n, &consumed, word);
            if (ahead == Ahead::Died) {
                return false;
            }
            if (ahead == Ahead::Skipped) {
                continue;
            }
            if (!Scan(UnitsOf(string), n, static_cast<ULONG>(g), word)) {
                return false;
            }
            consumed = false;
        }
        return End(consumed, word);
    }

    // The main loop's end: a separator taken past the last string leaves
    // the dead state.
    static bool End(bool consumed, ULONG64 *word)
    {
        if (consumed) {
            *word = DfaDeadState;
        }
        return true;
    }

    // The final list at `start`, at the end position of the run.
    [[gnu::noinline]] ULONG64 FinalList(ULONG64 word, USHORT start)
    {
        const int last = In->StringCount - 1;
        const Record *string = StringOf(In, last);
        DfaState *state = Backward ? Ready(word, 0, 0) : Ready(word, static_cast<ULONG>(last), LengthOf(string) + 1);
        DfaRunInstructionList<K, A>(Data, In, state, start);
        return state->StateWord;
    }

    // Run::FinalPhase with no captures to copy and no flags: an accepting
    // state matches.
    void FinalPhase(ULONG64 word, DfaMatchResult *result)
    {
        result->MatchMask = DfaDeadState;
        if (result->Captures != nullptr) {
            result->Captures[0] = DfaCapture{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
        }
        bool matched = false;
        // A row's state has its final phase in the table, unless a list
        // must run.
        const UCHAR kind = Table.FinalKindOfRow != nullptr && HasRow(word)
                               ? Table.FinalKindOfRow[Table.RowOfState[word]]
                               : DfaRowFinalList;
        if (kind != DfaRowFinalList) {
            matched = kind == DfaRowFinalMatch;
            if (matched) {
                result->MatchMask = Table.FinalOfRow[Table.RowOfState[word]];
            }
        } else if (word != DfaDeadState) {
            const DfaEdge f = DfaReadEdge(Data, DfaStateFirstEdge(Data, word));
            if ((f.Flags & DfaEdgeAccept) != 0) {
                if ((f.Flags & DfaEdgeInstructions) == 0) {
                    word = f.Target;
                } else if (Data->Instructions != nullptr) {
                    word = FinalList(word, f.Target);
                }
                matched = true;
                result->MatchMask = word;
            }
        }
        result->Flags =
            static_cast<UCHAR>(matched ? result->Flags | DfaResultMatched : result->Flags & ~DfaResultMatched);
    }
};

template <DfaInputKind K, typename Cell, DfaAlphabet... A>
NTSTATUS RunLean(const DfaAutomatonTable *table, typename DfaInputRecord<K>::Type *input, DfaMatchResult *result)
{
    LeanRun<K, Cell, A...> run(*table, input);
    ULONG64 word = 0;
    if (run.MainLoop(&word)) {
        run.FinalPhase(word, result);
    }
    DfaState *state = run.State;
    if (state != nullptr && (state->CaptureTable != nullptr || state->RegisterCount != 0 || state->BitSetCount != 0)) {
        DfaStateUninitialize(state);
    }
    return STATUS_SUCCESS;
}

template <typename Cell>
NTSTATUS RunLeanFrom(const DfaAutomatonTable *table, DfaRunInput *input, ULONG from, const DfaLeadingPlace &place,
                     DfaMatchResult *result)
{
    LeanRun<DfaInputKind::UnicodeString, Cell> run(*table, input);
    ULONG64 word = place.Word;
    if (run.StringsFrom(static_cast<int>(from), place.Kind == DfaLeadingConsumed, &word)) {
        run.FinalPhase(word, result);
    }
    DfaState *state = run.State;
    if (state != nullptr && (state->CaptureTable != nullptr || state->RegisterCount != 0 || state->BitSetCount != 0)) {
        DfaStateUninitialize(state);
    }
    return STATUS_SUCCESS;
}

// How far LeanRun's main loop over a forward lean UTF-16 table gets on the
// table alone.
enum class WalkEnd { Known, Dead, Unknown };

// LeanRun::StringsFrom over strings [from, count) from *word, the separator
// ahead of string `from` taken (*consumed) or not, as far as the table
// decides every step (skip tests, separators as plain cells of the unit 0
// column, units with a cell and the narrow marks): Known with *word and
// *consumed where the last string ends, Dead where the automaton died,
// Unknown where a step is left to the run loop.
// Blind: the strings' units are not known (strings is not read); a string
// the table would have to scan leaves the walk Unknown.
template <bool Blind = false, typename Cell>
[[gnu::always_inline]] inline WalkEnd WalkStrings(const DfaAutomatonTable &table, const Cell *cells,
                                                  const UNICODE_STRING *const *strings, ULONG from, ULONG count,
                                                  ULONG64 *word, bool *consumed)
{
    constexpr bool narrow = sizeof(Cell) == sizeof(USHORT);
    constexpr ULONG leave = narrow ? ULONG{DfaNarrowSkipRest} : DfaTableListMark;
    auto rowOf = [&table](ULONG64 w) {
        return w < table.StateLimit ? ULONG{table.RowOfState[w]} : ULONG{DfaTableNoRow};
    };
    ULONG64 at = *word;
    bool taken = *consumed;
    for (ULONG g = from; g < count; ++g) {
        if (!taken) {
            // The separator as a plain cell of the unit 0 column.
            const ULONG row = rowOf(at);
            if ((table.Data.Flags & DfaFlagSeparatorStep) != 0 || row == DfaTableNoRow) {
                return WalkEnd::Unknown;
            }
            const ULONG to = cells[size_t{row} * table.Columns + table.ColumnOf[0]];
            if (to >= leave) {
                return WalkEnd::Unknown;
            }
            at = table.StateOfRow[DfaTableRow(&table, to)];
        }
        const ULONG row = rowOf(at);
        if (row == DfaTableNoRow) {
            return WalkEnd::Unknown;
        }
        const ULONG rowSkip = table.SkipOfRow[row];
        const int skip = static_cast<int>(rowSkip >> 16);
        if (skip == 1) {
            taken = false;
            continue;
        }
        if (skip == 2) {
            if (static_cast<USHORT>(rowSkip) == DfaNoTarget) {
                return WalkEnd::Dead;
            }
            at = static_cast<USHORT>(rowSkip);
            taken = true;
            continue;
        }
        if constexpr (Blind) {
            return WalkEnd::Unknown; // its units count
        }
        const UNICODE_STRING *string = strings[g];
        const ULONG n = string != nullptr ? string->Length / 2u : 0;
        const WCHAR *units = string != nullptr ? reinterpret_cast<const WCHAR *>(string->Buffer) : nullptr;
        ULONG p = 0;
        ULONG stop = DfaTableExit;
        const size_t reached =
            TableWalk(table, cells, units, n, &p, size_t{row} * table.Columns, false, narrow ? &stop : nullptr);
        at = table.StateOfRow[DfaTableRow(&table, static_cast<ULONG>(reached))];
        taken = false;
        if (p == n || (narrow && stop == DfaNarrowSkipRest)) {
            continue;
        }
        if (narrow && stop == DfaNarrowDead) {
            return WalkEnd::Dead;
        }
        return WalkEnd::Unknown; // the run loop's own step
    }
    *word = at;
    *consumed = taken;
    return WalkEnd::Known;
}

// DfaLeadingPlaceOfTable over cells of type Cell: LeanRun's main loop over
// the strings as far as the table takes it on its own.
template <typename Cell>
DfaLeadingPlace LeadingWalk(const DfaAutomatonTable &table, const Cell *cells, const UNICODE_STRING *const *strings,
                            ULONG count)
{
    ULONG64 word = 0;
    bool consumed = true;
    const WalkEnd end = WalkStrings(table, cells, strings, 0, count, &word, &consumed);
    if (end == WalkEnd::Dead) {
        return DfaLeadingPlace{0, DfaLeadingDead};
    }
    if (end == WalkEnd::Unknown || word > 0xFFFF) {
        return DfaLeadingPlace{0, DfaLeadingUnknown};
    }
    return DfaLeadingPlace{static_cast<USHORT>(word), consumed ? DfaLeadingConsumed : DfaLeadingRead};
}

// DfaDecideMultipleStringsCachedFrom over cells of type Cell: the walk
// from the place, then LeanRun::FinalPhase where the row holds it (Blind:
// DfaDecideWhateverFollows).
template <bool Blind = false, typename Cell>
DfaTableDecision DecideFrom(const DfaAutomatonTable &table, const Cell *cells, const UNICODE_STRING *const *strings,
                            ULONG count, ULONG from, const DfaLeadingPlace &place, ULONG64 *mask)
{
    ULONG64 word = place.Word;
    bool consumed = place.Kind == DfaLeadingConsumed;
    const WalkEnd end = WalkStrings<Blind>(table, cells, strings, from, count, &word, &consumed);
    if (end != WalkEnd::Known) {
        return end == WalkEnd::Dead ? DfaDecidedNoMatch : DfaUndecided;
    }
    if (consumed) {
        return DfaDecidedNoMatch; // a separator taken past the last string ends in the dead state
    }
    const ULONG row = word < table.StateLimit ? ULONG{table.RowOfState[word]} : ULONG{DfaTableNoRow};
    if (row == DfaTableNoRow || table.FinalKindOfRow == nullptr) {
        return DfaUndecided;
    }
    const UCHAR kind = table.FinalKindOfRow[row];
    if (kind == DfaRowFinalMatch) {
        *mask = table.FinalOfRow[row];
        return DfaDecidedMatch;
    }
    return kind == DfaRowFinalNone ? DfaDecidedNoMatch : DfaUndecided;
}

// Walks K wide tables together over units [p, n) from row offsets at[],
// each unit looked up in every table before any moves on, so that the K
// dependent loads of one unit overlap. Stops at the first unit some table
// has no row offset for (a unit above 255 stops every one): returns its
// position, with *stalled the tables that did not take it (the others
// took it: their at[] is past it); n with none stalled at the end.
template <ULONG K>
ULONG JointUnitWalk(const DfaAutomatonTable *const *tables, const WCHAR *units, ULONG p, ULONG n, size_t *at,
                    ULONG *stalled)
{
    const ULONG *next[K];
    const UCHAR *columnOf[K];
    size_t a[K];
    for (ULONG k = 0; k < K; ++k) {
        next[k] = tables[k]->Next;
        columnOf[k] = tables[k]->ColumnOf;
        a[k] = at[k];
    }
    // Every cell that is no row offset has the top bit.
    static_assert((DfaTableListMark & DfaTableExit) == DfaTableListMark);
    ULONG mask = 0;
    for (; p < n; ++p) {
        const ULONG unit = units[p];
        if (unit > 0xFF) {
            mask = (1u << K) - 1;
            break;
        }
        ULONG to[K];
        ULONG any = 0;
#pragma GCC unroll 4
        for (ULONG k = 0; k < K; ++k) {
            to[k] = ColumnBase(next[k], columnOf[k][unit])[a[k]];
            any |= to[k];
        }
        if ((any & DfaTableListMark) != 0) {
            for (ULONG k = 0; k < K; ++k) {
                if (to[k] >= DfaTableListMark) {
                    mask |= 1u << k;
                } else {
                    a[k] = to[k];
                }
            }
            break;
        }
        for (ULONG k = 0; k < K; ++k) {
            a[k] = to[k];
        }
    }
    for (ULONG k = 0; k < K; ++k) {
        at[k] = a[k];
    }
    *stalled = mask;
    return p;
}

ULONG JointUnitWalkOf(ULONG count, const DfaAutomatonTable *const *tables, const WCHAR *units, ULONG p, ULONG n,
                      size_t *at, ULONG *stalled)
{
    static_assert(DfaJointLargeMaxTables == 4);
    switch (count) {
    case 2:
        return JointUnitWalk<2>(tables, units, p, n, at, stalled);
    case 3:
        return JointUnitWalk<3>(tables, units, p, n, at, stalled);
    default:
        return JointUnitWalk<4>(tables, units, p, n, at, stalled);
    }
}

// LeanRun over large strings of up to DfaJointLargeMaxTables wide forward
// tables, string by string: each run takes its separator and skip test
// alone, and the runs that scan a string walk its units together while
// two or more have rows; a run the table leaves a step to takes LeanRun's
// step there, then walks on with the others, or finishes the string alone
// when its state has no row. Every run does what its own LeanRun does.
struct JointLargeRun {
    using Run = LeanRun<DfaInputKind::LargeString, ULONG>;

    std::optional<Run> Runs[DfaJointLargeMaxTables];
    ULONG64 Words[DfaJointLargeMaxTables] = {};
    bool Consumed[DfaJointLargeMaxTables] = {};
    bool Alive[DfaJointLargeMaxTables] = {};
    ULONG Count;

    JointLargeRun(const DfaAutomatonTable *const *tables, ULONG count, DfaRunInput *input) : Count(count)
    {
        for (ULONG k = 0; k < count; ++k) {
            Runs[k].emplace(*tables[k], input);
            Consumed[k] = true; // MainLoop's start
            Alive[k] = true;
        }
    }

    // The units of string g for the runs `who` (count of them) that scan it.
    void ScanTogether(const WCHAR *units, ULONG n, ULONG g, const ULONG *who, ULONG count)
    {
        const DfaAutomatonTable *tables[DfaJointLargeMaxTables];
        ULONG with[DfaJointLargeMaxTables];
        size_t at[DfaJointLargeMaxTables];
        ULONG walking = 0;
        for (ULONG j = 0; j < count; ++j) {
            const ULONG k = who[j];
            Run &run = *Runs[k];
            if (!run.HasRow(Words[k])) {
                Alive[k] = run.Scan(units, n, g, &Words[k]);
                continue;
            }
            tables[walking] = &run.Table;
            with[walking] = k;
            at[walking] = size_t{run.Table.RowOfState[Words[k]]} * run.Table.Columns;
            ++walking;
        }
        ULONG p = 0;
        while (walking >= 2 && p < n) {
            ULONG stalled = 0;
            p = JointUnitWalkOf(walking, tables, units, p, n, at, &stalled);
            if (p == n) {
                break;
            }
            // The runs stalled at p take Scan's step on its unit; all then
            // stand past it.
            ULONG kept = 0;
            for (ULONG j = 0; j < walking; ++j) {
                const ULONG k = with[j];
                Run &run = *Runs[k];
                if ((stalled >> j & 1) == 0) {
                    tables[kept] = tables[j];
                    with[kept] = k;
                    at[kept] = at[j];
                    ++kept;
                    continue;
                }
                const auto stepped = run.Step(run.Table.StateOfRow[DfaTableRow(&run.Table, static_cast<ULONG>(at[j]))],
                                              units[p], g, p + 1);
                Words[k] = stepped.Word;
                if (stepped.Next != 0) {
                    Alive[k] = stepped.Next == 2;
                    continue;
                }
                if (!run.HasRow(Words[k])) {
                    Alive[k] = run.Scan(units, n, g, &Words[k], p + 1);
                    continue;
                }
                tables[kept] = tables[j];
                with[kept] = k;
                at[kept] = size_t{run.Table.RowOfState[Words[k]]} * run.Table.Columns;
                ++kept;
            }
            walking = kept;
            ++p;
        }
        for (ULONG j = 0; j < walking; ++j) {
            const ULONG k = with[j];
            Run &run = *Runs[k];
            Words[k] = run.Table.StateOfRow[DfaTableRow(&run.Table, static_cast<ULONG>(at[j]))];
            if (p < n) {
                Alive[k] = run.Scan(units, n, g, &Words[k], p);
            }
        }
    }

    void Go(DfaRunInput *input, DfaMatchResult *results)
    {
        const ULONG strings = input->StringCount;
        for (ULONG g = 0; g < strings; ++g) {
            const auto *string = Run::StringOf(input, static_cast<int>(g));
            const ULONG n = Run::LengthOf(string);
            ULONG who[DfaJointLargeMaxTables];
            ULONG scanning = 0;
            for (ULONG k = 0; k < Count; ++k) {
                if (!Alive[k]) {
                    continue;
                }
                const Run::Ahead ahead = Runs[k]->Before(g, n, &Consumed[k], &Words[k]);
                if (ahead == Run::Ahead::Died) {
                    Alive[k] = false;
                } else if (ahead == Run::Ahead::Scan) {
                    who[scanning++] = k;
                    Consumed[k] = false;
                }
            }
            if (scanning != 0) {
                ScanTogether(Run::UnitsOf(string), n, g, who, scanning);
            }
        }
        for (ULONG k = 0; k < Count; ++k) {
            Run &run = *Runs[k];
            if (Alive[k] && Run::End(Consumed[k], &Words[k])) {
                run.FinalPhase(Words[k], &results[k]);
            }
            DfaState *state = run.State;
            if (state != nullptr &&
                (state->CaptureTable != nullptr || state->RegisterCount != 0 || state->BitSetCount != 0)) {
                DfaStateUninitialize(state);
            }
        }
    }
};

} // namespace

bool DfaLargeStringTableJoinable(const DfaAutomatonTable *table)
{
    return table != nullptr && table->Lean && table->Next != nullptr && table->NarrowNext == nullptr &&
           !table->StartSkip && table->StateLimit != 0 && (table->Data.Flags & DfaFlagScanBackwards) == 0 &&
           (table->Data.Flags & DfaFlagAlphabetMask) == DfaAlphabetUtf16;
}

NTSTATUS DfaRunLoopLargeStringTablesTogether(const DfaAutomatonTable *const *tables, ULONG count, DfaRunInput *input,
                                             DfaMatchResult *results)
{
    if (count == 0 || count > DfaJointLargeMaxTables) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG k = 0; k < count; ++k) {
        if (!DfaLargeStringTableJoinable(tables[k])) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    JointLargeRun run(tables, count, input);
    run.Go(input, results);
    return STATUS_SUCCESS;
}

NTSTATUS DfaRunLoopTable(const DfaAutomatonTable *table, DfaBinaryRunInput *input, DfaMatchResult *result)
{
    return table->NarrowNext != nullptr ? RunLean<DfaInputKind::Binary, USHORT>(table, input, result)
                                        : RunLean<DfaInputKind::Binary, ULONG>(table, input, result);
}

NTSTATUS DfaRunLoopUnicodeTable(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    return table->NarrowNext != nullptr ? RunLean<DfaInputKind::UnicodeString, USHORT>(table, input, result)
                                        : RunLean<DfaInputKind::UnicodeString, ULONG>(table, input, result);
}

NTSTATUS DfaRunLoopLargeStringTable(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    return table->NarrowNext != nullptr ? RunLean<DfaInputKind::LargeString, USHORT>(table, input, result)
                                        : RunLean<DfaInputKind::LargeString, ULONG>(table, input, result);
}

NTSTATUS DfaRunLoopUtf8Table(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    constexpr DfaInputKind K = DfaInputKind::Utf8;
    constexpr DfaAlphabet points = DfaAlphabet::CodePoints;
    constexpr DfaAlphabet units = DfaAlphabet::Utf16Units;
    if ((table->Data.Flags & DfaFlagAlphabetMask) == DfaAlphabetCodePoints) {
        return table->NarrowNext != nullptr ? RunLean<K, USHORT, points>(table, input, result)
                                            : RunLean<K, ULONG, points>(table, input, result);
    }
    return table->NarrowNext != nullptr ? RunLean<K, USHORT, units>(table, input, result)
                                        : RunLean<K, ULONG, units>(table, input, result);
}

DfaLeadingPlace DfaLeadingPlaceOfTable(const DfaAutomatonTable *table, const UNICODE_STRING *const *strings,
                                       ULONG count)
{
    if (table == nullptr || !table->Lean || table->SkipOfRow == nullptr || table->StateLimit == 0 ||
        (table->Data.Flags & DfaFlagScanBackwards) != 0 ||
        (table->Data.Flags & DfaFlagAlphabetMask) != DfaAlphabetUtf16 || (count != 0 && strings == nullptr)) {
        return DfaLeadingPlace{0, DfaLeadingUnknown};
    }
    return table->NarrowNext != nullptr ? LeadingWalk(*table, table->NarrowNext, strings, count)
                                        : LeadingWalk(*table, table->Next, strings, count);
}

DfaTableDecision DfaDecideMultipleStringsCachedFrom(const DfaRunCache *cache, const UNICODE_STRING *const *strings,
                                                    UCHAR count, const DfaLeadingPlace &place, UCHAR from,
                                                    ULONG64 *mask)
{
    // A known place comes from a forward lean UTF-16 table with skip tests
    // (DfaLeadingPlaceOfTable): the checks here only keep the reads safe.
    const DfaAutomatonTable *table = cache != nullptr ? cache->LeanUnits : nullptr;
    if (table == nullptr || place.Kind == DfaLeadingUnknown || table->SkipOfRow == nullptr ||
        (table->Data.Flags & DfaFlagScanBackwards) != 0 || from > count || (strings == nullptr && from < count)) {
        return DfaUndecided;
    }
    if (place.Kind == DfaLeadingDead) {
        return DfaDecidedNoMatch;
    }
    return table->NarrowNext != nullptr ? DecideFrom(*table, table->NarrowNext, strings, count, from, place, mask)
                                        : DecideFrom(*table, table->Next, strings, count, from, place, mask);
}

DfaTableDecision DfaDecideWhateverFollows(const DfaRunCache *cache, const DfaLeadingPlace &place, UCHAR more,
                                          ULONG64 *mask)
{
    const DfaAutomatonTable *table = cache != nullptr ? cache->LeanUnits : nullptr;
    if (table == nullptr || place.Kind == DfaLeadingUnknown || table->SkipOfRow == nullptr ||
        (table->Data.Flags & DfaFlagScanBackwards) != 0) {
        return DfaUndecided;
    }
    if (place.Kind == DfaLeadingDead) {
        return DfaDecidedNoMatch;
    }
    return table->NarrowNext != nullptr ? DecideFrom<true>(*table, table->NarrowNext, nullptr, more, 0, place, mask)
                                        : DecideFrom<true>(*table, table->Next, nullptr, more, 0, place, mask);
}

NTSTATUS DfaRunLoopUnicodeTableFrom(const DfaAutomatonTable *table, DfaRunInput *input, ULONG from,
                                    const DfaLeadingPlace &place, DfaMatchResult *result)
{
    if (place.Kind == DfaLeadingDead) {
        return STATUS_SUCCESS; // died in the leading strings: nothing to record
    }
    return table->NarrowNext != nullptr ? RunLeanFrom<USHORT>(table, input, from, place, result)
                                        : RunLeanFrom<ULONG>(table, input, from, place, result);
}
