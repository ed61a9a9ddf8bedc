#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_run.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// A page of `bytes` from `list`, or null. A list the start chain never built
// holds no block size: a block from it would be too small for the page.
void *TakePage(LOOKASIDE_LIST *list, size_t bytes)
{
    if (list == nullptr || list->Size < bytes) {
        return nullptr;
    }
    return AllocateFromLookasideList(list);
}

void ReleaseBitSetBlock(DfaBitSet *set)
{
    if (set->ByteLength > DfaBitSetInlineBytes) {
        ExFreePoolWithTag(set->Data.Block, QV_TAG_DFA_BITSET_BLOCK);
    }
    set->Data.Block = nullptr;
    set->HighestBit = 0;
    set->ByteLength = 0;
}

void ReleaseBitSets(DfaState *state)
{
    if (state->BitSetCount <= 1) {
        ReleaseBitSetBlock(&state->BitSets.Inline);
    } else {
        for (DfaBitSet *&page : state->BitSets.Pages) {
            if (page == nullptr) {
                continue;
            }
            for (ULONG i = 0; i < DfaBitSetsPerPage; ++i) {
                ReleaseBitSetBlock(&page[i]);
            }
            FreeToLookasideList(state->BitSetPages, page);
            page = nullptr;
        }
    }
    memset(&state->BitSets, 0, sizeof(state->BitSets));
    state->BitSetCount = 0;
}

void ReleaseRegisters(DfaState *state)
{
    if (state->RegisterCount > DfaInlineRegisters) {
        for (USHORT *&page : state->Registers.Pages) {
            if (page != nullptr) {
                FreeToLookasideList(state->RegisterPages, page);
                page = nullptr;
            }
        }
    }
    memset(&state->Registers, 0, sizeof(state->Registers));
    state->RegisterCount = 0;
}

NTSTATUS SizeRegisters(DfaState *state, ULONG registerCount)
{
    ReleaseRegisters(state);
    state->RegisterCount = registerCount;
    if (registerCount <= DfaInlineRegisters) {
        return STATUS_SUCCESS;
    }
    const ULONG pages = (registerCount - 1) / DfaRegistersPerPage + 1;
    for (ULONG i = 0; i < pages; ++i) {
        auto *page = static_cast<USHORT *>(TakePage(state->RegisterPages, DfaU16PageBytes));
        if (page == nullptr) {
            ReleaseRegisters(state);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(page, 0, DfaU16PageBytes);
        state->Registers.Pages[i] = page;
    }
    return STATUS_SUCCESS;
}

// The interpolant length that sizes a bit set, in the alphabet's units.
template <DfaInputKind K, DfaAlphabet A>
USHORT SizingLength(typename DfaInputRecord<K>::Type *input, ULONG index)
{
    return DfaInterpolantLength<K, A>(input, index);
}

// memset of a run's state in 16-byte stores: the compiler's string
// instruction for it costs a short run more than its scan.
void ZeroState(DfaState *state)
{
    using Chunk = char __attribute__((vector_size(16)));
    auto *bytes = reinterpret_cast<char *>(state);
    const Chunk zero = {};
#pragma GCC unroll 32
    for (size_t at = 0; at + sizeof(Chunk) <= sizeof(DfaState); at += sizeof(Chunk)) {
        memcpy(bytes + at, &zero, sizeof(Chunk));
    }
    memset(bytes + sizeof(DfaState) / sizeof(Chunk) * sizeof(Chunk), 0, sizeof(DfaState) % sizeof(Chunk));
}

constexpr ULONG kInlineCaptureRecords = DfaInlineCaptureRecords;

// Units a scan walks before it keeps state summaries.
constexpr ULONG kWalksBeforeSummaries = 16;

// The start of a byte's column in a table's Next. The empty asm keeps the
// compiler from adding the row offset to the column first: the sum would
// put an addition on the chain from one byte's load to the next.
template <typename Cell>
[[gnu::always_inline]] inline const Cell *ColumnBase(const Cell *nextOf, UCHAR column)
{
    const Cell *base = nextOf + column;
    asm("" : "+r"(base));
    return base;
}

#if defined(__SSE2__)
using ByteLanes = uint8_t __attribute__((vector_size(16)));
using ByteMask = int8_t __attribute__((vector_size(16)));
using UnitLanes = uint16_t __attribute__((vector_size(16)));
using UnitMask = int16_t __attribute__((vector_size(16)));
#endif

// The first position at or after p whose unit may leave the start row of
// `table` (one of its exits, or a UTF-16 unit above 255), else n: every
// unit before it keeps the walk in row 0. Sixteen bytes at a time.
template <typename Unit>
[[gnu::noinline]] ULONG StartSkip(const DfaAutomatonTable &table, const Unit *units, ULONG p, ULONG n)
{
    const bool live = table.StartExitCount != 0;
    auto leaves = [&](ULONG unit) {
        return (sizeof(Unit) > 1 && unit > 0xFF) ||
               (live && (unit == table.StartExits[0] || unit == table.StartExits[1] || unit == table.StartExits[2]));
    };
#if defined(__SSE2__)
    using Lane = std::conditional_t<sizeof(Unit) == 1, uint8_t, uint16_t>;
    using Vector = std::conditional_t<sizeof(Unit) == 1, ByteLanes, UnitLanes>;
    using Mask = std::conditional_t<sizeof(Unit) == 1, ByteMask, UnitMask>;
    constexpr ULONG lanes = 16 / sizeof(Unit);
    auto broadcast = [](Lane value) {
        Vector v;
        for (ULONG i = 0; i < lanes; ++i) {
            v[i] = value;
        }
        return v;
    };
    const Vector a = broadcast(table.StartExits[0]);
    const Vector b = broadcast(table.StartExits[1]);
    const Vector c = broadcast(table.StartExits[2]);
    const Vector top = broadcast(0xFF);
    (void)top; // bytes have no unit above 0xFF
    Mask on = {};
    if (live) {
        on = ~on;
    }
    for (; p + lanes <= n; p += lanes) {
        Vector v;
        memcpy(&v, units + p, sizeof(v));
        Mask hit = ((v == a) | (v == b) | (v == c)) & on;
        if constexpr (sizeof(Unit) > 1) {
            hit |= v > top;
        }
        __m128i bytes;
        memcpy(&bytes, &hit, sizeof(bytes));
        const int bits = _mm_movemask_epi8(bytes);
        if (bits != 0) {
            return p + static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits))) / sizeof(Unit);
        }
    }
    if constexpr (sizeof(Unit) > 1) {
        // The last units of a string of at least one vector: the vector that
        // ends at n, its lanes before p masked off, in place of a unit loop.
        if (p < n && n >= lanes) {
            const ULONG from = n - lanes;
            Vector v;
            memcpy(&v, units + from, sizeof(v));
            Mask hit = ((v == a) | (v == b) | (v == c)) & on;
            hit |= v > top;
            __m128i bytes;
            memcpy(&bytes, &hit, sizeof(bytes));
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(bytes)) &
                                  (~0u << ((p - from) * sizeof(Unit)));
            return bits != 0 ? from + static_cast<ULONG>(__builtin_ctz(bits)) / sizeof(Unit) : n;
        }
    }
#endif
    for (; p < n; ++p) {
        if (leaves(units[p])) {
            return p;
        }
    }
    return n;
}

// Walks a table from row offset `at` over the bytes ahead of *position
// (forward: up to n; backward: down to 0) while it has a word for them;
// returns the row offset it stopped at, *position at the first byte it
// could not take. The offset is the only value carried from byte to byte,
// so each byte costs one dependent load.
// UTF-16 units above 255 have no column: the walk stops on them. nextOf
// is the table's Next, or its NarrowNext (16-bit cells, row offsets below
// DfaNarrowSkipRest); *stop, when asked for, is the cell the walk stopped
// on, DfaTableExit when it stopped for another reason.
template <typename Unit, typename Cell>
[[gnu::always_inline]] inline size_t TableWalk(const DfaAutomatonTable &table, const Cell *nextOf, const Unit *bytes,
                                               ULONG n, ULONG *position, size_t at, bool backward,
                                               ULONG *stop = nullptr)
{
    static_assert(sizeof(Cell) == sizeof(ULONG) || sizeof(Cell) == sizeof(USHORT));
    constexpr ULONG leave = sizeof(Cell) == sizeof(ULONG) ? DfaTableListMark : DfaNarrowSkipRest;
    const UCHAR *columnOf = table.ColumnOf;
    ULONG stopped = DfaTableExit;
    ULONG p = *position;
    if (!backward) {
        while (p < n) {
            if (at == 0 && table.StartSkip) {
                p = StartSkip(table, bytes, p, n);
                if (p == n) {
                    break;
                }
            }
            if constexpr (sizeof(Unit) > 1) {
                if (bytes[p] > 0xFF) {
                    break;
                }
            }
            const Cell *column = ColumnBase(nextOf, columnOf[bytes[p]]);
            const ULONG to = column[at];
            if (to >= leave) {
                stopped = to;
                break;
            }
            at = to;
            ++p;
        }
    } else {
        while (p > 0) {
            if constexpr (sizeof(Unit) > 1) {
                if (bytes[p - 1] > 0xFF) {
                    break;
                }
            }
            const Cell *column = ColumnBase(nextOf, columnOf[bytes[p - 1]]);
            const ULONG to = column[at];
            if (to >= leave) {
                stopped = to;
                break;
            }
            at = to;
            --p;
        }
    }
    *position = p;
    if (stop != nullptr) {
        *stop = stopped;
    }
    return at;
}

// Where the run stands when a unit is read: the state word, the edges and
// the strings. Everything the main loop and the final phase share.
template <DfaInputKind K, DfaAlphabet A>
struct Run {
    using Input = typename DfaInputRecord<K>::Type;

    const DfaHeaderData *Data;
    Input *In;
    DfaState *State;
    bool Backward;
    const DfaAutomatonTable *Table; // binary and UTF-16 runs only; null: every unit steps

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
        } else if ((K == DfaInputKind::UnicodeString || K == DfaInputKind::LargeString) &&
                   A == DfaAlphabet::Utf16Units && Table != nullptr) {
            // UTF-16 units as the table has them, from either wide string
            // record; DfaReadUnit reads this alphabet one unit at a time too.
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
                const ULONG unit = Backward ? units[--p] : units[p++];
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

// A binary or UTF-16 run over a lean table: Run's main loop and final
// phase with the state word, string and position in locals. A lean
// automaton keeps nothing else (no captures, flags, registers, bit sets),
// so the run state is set up only when a list or the general step takes
// it, and then holds what the general loop's state would hold at that
// point. K is Binary (bytes) or UnicodeString (UTF-16 units; a unit above
// 255 has no column and takes the general step). Cell is USHORT when the
// run reads the table's NarrowNext, ULONG when it reads Next.
template <DfaInputKind K, typename Cell>
struct LeanRun {
    static constexpr DfaAlphabet A = K == DfaInputKind::Binary ? DfaAlphabet::Bytes : DfaAlphabet::Utf16Units;
    static constexpr bool Narrow = sizeof(Cell) == sizeof(USHORT);
    // Cells at or above this are no row offset.
    static constexpr ULONG Leave = Narrow ? ULONG{DfaNarrowSkipRest} : DfaTableListMark;
    using Input = typename DfaInputRecord<K>::Type;
    using Unit = std::conditional_t<K == DfaInputKind::Binary, UCHAR, WCHAR>;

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

    // Feeds the n units of string g; false when the automaton died.
    bool Scan(const Unit *bytes, ULONG n, ULONG g, ULONG64 *word)
    {
        ULONG p = Backward ? n : 0;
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

    using Record = std::conditional_t<K == DfaInputKind::Binary, SIZED_BUFFER, UNICODE_STRING>;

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
        if constexpr (K == DfaInputKind::Binary) {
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
        if constexpr (K == DfaInputKind::Binary) {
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

    // The main loop from string `start` with the state word *word, the
    // separator ahead of it taken (consumed) or not.
    bool StringsFrom(int start, bool consumed, ULONG64 *word)
    {
        const int last = In->StringCount - 1;
        const int step = Backward ? -1 : 1;
        for (int g = start; g >= 0 && g <= last; g += step) {
            const Record *string = StringOf(In, g);
            const ULONG n = LengthOf(string);
            if (!consumed && !Separator(word, static_cast<ULONG>(g), Backward ? n : 0)) {
                return false;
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
                consumed = false;
                continue;
            }
            if (skip == 2) {
                if (target == DfaNoTarget) {
                    return false;
                }
                *word = target;
                consumed = true;
                continue;
            }
            if (!Scan(UnitsOf(string), n, static_cast<ULONG>(g), word)) {
                return false;
            }
            consumed = false;
        }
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

#if defined(__SSE2__)
// Whether none of the 32 units at `units` may leave the start row: no low
// byte is one of the first `Exits` exits (0: none counts) and no high byte
// is set. One test for the block; where it fails, the caller finds the unit.
template <int Exits>
[[gnu::always_inline]] inline bool StaysInStart(const WCHAR *units, __m128i a, __m128i b, __m128i c)
{
    const auto *at = reinterpret_cast<const __m128i *>(units);
    const __m128i v0 = _mm_loadu_si128(at);
    const __m128i v1 = _mm_loadu_si128(at + 1);
    const __m128i v2 = _mm_loadu_si128(at + 2);
    const __m128i v3 = _mm_loadu_si128(at + 3);
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF00));
    __m128i hits = _mm_and_si128(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)), high);
    if constexpr (Exits != 0) {
        // Exact packs: every lane holds at most 255 once masked.
        const __m128i first = _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low));
        const __m128i second = _mm_packus_epi16(_mm_and_si128(v2, low), _mm_and_si128(v3, low));
        hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, a)));
        if constexpr (Exits > 1) {
            hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, b), _mm_cmpeq_epi8(second, b)));
            hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, c), _mm_cmpeq_epi8(second, c)));
        }
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128())) == 0xFFFF;
}

// The blocks of 32 units from p that stay in the start row; the position
// of the first block that may not. The last 32 to 63 units are left to the
// sixteen-unit steps: in a short string a failed block test there is only
// work they repeat.
template <int Exits>
ULONG SkipStartBlocks(const WCHAR *units, ULONG p, ULONG n, __m128i a, __m128i b, __m128i c)
{
    while (p + 64 <= n && StaysInStart<Exits>(units + p, a, b, c)) {
        p += 32;
    }
    return p;
}
#endif

// StartSkip over UTF-16 units for the capture run: first 32 units a step
// with one test each, then where that test fails sixteen units a step, the
// low bytes of two vectors packed into one compared with the exits and the
// high bytes packed into another tested for any unit above 255. The same
// position as StartSkip.
[[gnu::noinline]] ULONG StartSkipUnits(const DfaAutomatonTable &table, const WCHAR *units, ULONG p, ULONG n)
{
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(table.StartExits[0]));
    const __m128i b = _mm_set1_epi8(static_cast<char>(table.StartExits[1]));
    const __m128i c = _mm_set1_epi8(static_cast<char>(table.StartExits[2]));
    // Fewer exits repeat the first one.
    p = table.StartExitCount == 0   ? SkipStartBlocks<0>(units, p, n, a, b, c)
        : table.StartExitCount == 1 ? SkipStartBlocks<1>(units, p, n, a, b, c)
                                    : SkipStartBlocks<3>(units, p, n, a, b, c);
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    const int live = table.StartExitCount != 0 ? 0xFFFF : 0;
    for (; p + 16 <= n; p += 16) {
        __m128i first;
        __m128i second;
        memcpy(&first, units + p, sizeof(first));
        memcpy(&second, units + p + 8, sizeof(second));
        // Both packs are exact: every 16-bit lane holds at most 255.
        const __m128i bytes = _mm_packus_epi16(_mm_and_si128(first, low), _mm_and_si128(second, low));
        const __m128i high = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
        const __m128i exits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, a), _mm_cmpeq_epi8(bytes, b)), _mm_cmpeq_epi8(bytes, c));
        const int bits = (_mm_movemask_epi8(exits) & live) | (~_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)) & 0xFFFF);
        if (bits != 0) {
            return p + static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits)));
        }
    }
#endif
    return StartSkip(table, units, p, n);
}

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

} // namespace

NTSTATUS DfaBitSetsResize(DfaState *state, ULONG count)
{
    if (count > DfaMaxBitSets) {
        return STATUS_INVALID_PARAMETER_1;
    }
    ReleaseBitSets(state);
    state->BitSetCount = count;
    if (count <= 1) {
        return STATUS_SUCCESS;
    }
    const ULONG pages = (count - 1) / DfaBitSetsPerPage + 1;
    for (ULONG i = 0; i < pages; ++i) {
        auto *page = static_cast<DfaBitSet *>(TakePage(state->BitSetPages, DfaBitSetPageBytes));
        if (page == nullptr) {
            ReleaseBitSets(state);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(page, 0, sizeof(DfaBitSet) * DfaBitSetsPerPage);
        state->BitSets.Pages[i] = page;
    }
    return STATUS_SUCCESS;
}

static_assert(sizeof(DfaBitSet) * DfaBitSetsPerPage <= DfaBitSetPageBytes);
static_assert(sizeof(USHORT) * DfaRegistersPerPage <= DfaU16PageBytes);

template <DfaInputKind K, DfaAlphabet A>
NTSTATUS DfaStateInitialize(DfaState *state, ULONG captureSetCount, ULONG captureCount, ULONG flagCount,
                            ULONG registerCount, ULONG bitSetCount, const UCHAR *bitSetMap, ULONG bitSetMapCount,
                            typename DfaInputRecord<K>::Type *input, DfaCapture *storage, ULONG storageRecords)
{
    if (captureSetCount > DfaMaxCaptureSets) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (captureCount > DfaMaxCaptures) {
        return STATUS_INVALID_PARAMETER_3;
    }
    if ((captureSetCount == 0) != (captureCount == 0)) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const ULONG records = captureSetCount * captureCount;
    if (records != 0) {
        auto *table = records <= storageRecords ? storage
                                                : static_cast<DfaCapture *>(ExAllocatePoolWithTag(
                                                      NonPagedPool, sizeof(DfaCapture) * records, QV_TAG_DFA_STATE));
        if (table == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(table, 0, sizeof(DfaCapture) * records);
        for (ULONG i = 0; i < records; ++i) {
            table[i].StartOffset = DfaCaptureNotSet;
            table[i].EndOffset = DfaCaptureNotSet;
        }
        state->CaptureTable = table;
        state->CaptureSetCount = static_cast<UCHAR>(captureSetCount);
        state->CaptureCount = static_cast<UCHAR>(captureCount);
    }
    state->FlagCount = static_cast<USHORT>(flagCount);
    memset(state->FlagBits, 0, sizeof(state->FlagBits));
    NTSTATUS status = SizeRegisters(state, registerCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = DfaBitSetsResize(state, bitSetCount);
    if (!NT_SUCCESS(status)) {
        return status == STATUS_INVALID_PARAMETER_1 ? STATUS_INVALID_PARAMETER_6 : status;
    }
    if (bitSetCount == 0 || bitSetMapCount == 0) {
        return STATUS_SUCCESS;
    }
    // An entry naming a bit set beyond BitSetCount would size sets that do
    // not exist (validation does not read the map): refused before any set
    // is sized.
    for (ULONG j = 0; j < bitSetMapCount; ++j) {
        if (bitSetMap[2 * j + 1] >= bitSetCount) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
    ULONG next = 0;
    for (ULONG j = 0; j < bitSetMapCount; ++j) {
        const ULONG interpolant = bitSetMap[2 * j];
        const ULONG lastSet = bitSetMap[2 * j + 1];
        if (interpolant >= input->InterpolantCount) {
            return STATUS_BAD_CONFIGURATION;
        }
        const USHORT length = SizingLength<K, A>(input, interpolant);
        if (j > 0 && bitSetMap[2 * (j - 1) + 1] >= lastSet) {
            return STATUS_BAD_CONFIGURATION;
        }
        for (; next <= lastSet; ++next) {
            DfaBitSet *set = DfaStateBitSet(state, next);
            set->HighestBit = length;
            set->ByteLength = DfaBitSetByteLength(length);
            if (set->ByteLength > DfaBitSetInlineBytes) {
                auto *block =
                    static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, set->ByteLength, QV_TAG_DFA_BITSET_BLOCK));
                if (block == nullptr) {
                    // Nothing held: the set must not release a block.
                    set->HighestBit = 0;
                    set->ByteLength = 0;
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
                memset(block, 0, set->ByteLength);
                set->Data.Block = block;
            } else {
                memset(set->Data.Inline, 0, sizeof(set->Data.Inline));
            }
        }
    }
    return STATUS_SUCCESS;
}

void DfaStateUninitialize(DfaState *state)
{
    state->StateWord = 0;
    state->CaptureSetCount = 0;
    state->CaptureCount = 0;
    state->CurrentString = 0;
    state->CurrentOffset = 0;
    state->FlagCount = 0;
    ReleaseRegisters(state);
    ReleaseBitSets(state);
    ExFreePoolWithTag(state->CaptureTable, QV_TAG_DFA_STATE);
    state->CaptureTable = nullptr;
}

namespace {

template <DfaInputKind K, typename Cell>
NTSTATUS RunLean(const DfaAutomatonTable *table, typename DfaInputRecord<K>::Type *input, DfaMatchResult *result)
{
    LeanRun<K, Cell> run(*table, input);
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

// The walk of DfaStreamWalk. In the start row, sixteen bytes at a time are
// compared with its exits (the list padded with the first, so four
// compares cover up to four exits); the last few bytes are stepped.
template <int Compares>
size_t StreamWalk(const DfaStreamTable &stream, size_t offset, const UCHAR *bytes, ULONG size)
{
    const ULONG *nextOf = stream.Next;
    const UCHAR *columnOf = stream.ColumnOf;
    ULONG p = 0;
#if defined(__SSE2__)
    const bool skip = stream.StartSkip;
    __m128i exits[Compares];
    for (int i = 0; i < Compares; ++i) {
        exits[i] = _mm_set1_epi8(static_cast<char>(stream.StartExits[i]));
    }
    while (p < size) {
        if (offset == 0 && skip) {
            int bits = 0;
            for (; p + 16 <= size; p += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + p));
                __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, exits[0]), _mm_cmpeq_epi8(v, exits[1])),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, exits[2]), _mm_cmpeq_epi8(v, exits[3])));
                if constexpr (Compares == 8) {
                    hit = _mm_or_si128(
                        hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, exits[4]), _mm_cmpeq_epi8(v, exits[5])),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, exits[6]), _mm_cmpeq_epi8(v, exits[7]))));
                }
                bits = _mm_movemask_epi8(hit);
                if (bits != 0) {
                    break;
                }
            }
            if (bits != 0) {
                p += static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits)));
            } else if (stream.StartExitCount == 0) {
                break; // nothing leaves the start row
            }
            if (p >= size) {
                break;
            }
        }
        offset = ColumnBase(nextOf, columnOf[bytes[p]])[offset];
        ++p;
    }
#else
    for (; p < size; ++p) {
        offset = ColumnBase(nextOf, columnOf[bytes[p]])[offset];
    }
#endif
    return offset;
}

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

bool DfaStreamWalk(const DfaStreamTable *stream, ULONG *at, const UCHAR *bytes, ULONG size)
{
    const size_t offset = stream->StartExitCount <= 4 ? StreamWalk<4>(*stream, *at, bytes, size)
                                                      : StreamWalk<8>(*stream, *at, bytes, size);
    *at = static_cast<ULONG>(offset);
    return stream->Accepting[offset / stream->Columns] != 0;
}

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

NTSTATUS DfaRunLoopTable(const DfaAutomatonTable *table, DfaBinaryRunInput *input, DfaMatchResult *result)
{
    return table->NarrowNext != nullptr ? RunLean<DfaInputKind::Binary, USHORT>(table, input, result)
                                        : RunLean<DfaInputKind::Binary, ULONG>(table, input, result);
}

namespace {

// Walks K tables together over bytes [0, n) from their start rows in
// JointNext, leaving at[] at the row offsets reached: each byte is looked up
// in every table before any moves on, so the K loads of one byte overlap.
// JointNext has a cell for every byte, so nothing but the loads sits on the
// loop: a table that cannot take a byte ends in its last row.
template <ULONG K>
void JointWalk(const DfaAutomatonTable *const *tables, const UCHAR *bytes, ULONG n, size_t *at)
{
    const ULONG *next[K];
    const UCHAR *columnOf[K];
    size_t a[K];
    for (ULONG k = 0; k < K; ++k) {
        next[k] = tables[k]->JointNext;
        columnOf[k] = tables[k]->ColumnOf;
        a[k] = 0;
    }
    for (ULONG p = 0; p < n; ++p) {
        const UCHAR b = bytes[p];
#pragma GCC unroll 4
        for (ULONG k = 0; k < K; ++k) {
            a[k] = ColumnBase(next[k], columnOf[k][b])[a[k]];
        }
    }
    for (ULONG k = 0; k < K; ++k) {
        at[k] = a[k];
    }
}

void JointWalkOf(ULONG count, const DfaAutomatonTable *const *tables, const UCHAR *bytes, ULONG n, size_t *at)
{
    switch (count) {
    case 1:
        return JointWalk<1>(tables, bytes, n, at);
    case 2:
        return JointWalk<2>(tables, bytes, n, at);
    case 3:
        return JointWalk<3>(tables, bytes, n, at);
    default:
        return JointWalk<4>(tables, bytes, n, at);
    }
}

} // namespace

NTSTATUS DfaRunLoopTablesTogether(const DfaAutomatonTable *const *tables, ULONG count, DfaBinaryRunInput *input,
                                  DfaMatchResult *results)
{
    if (count == 0 || count > DfaJointMaxTables || input->StringCount != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *string = input->Strings != nullptr ? static_cast<const SIZED_BUFFER *>(input->Strings[0]) : nullptr;
    const ULONG n = string != nullptr ? string->Size : 0;
    const auto *bytes = string != nullptr ? static_cast<const UCHAR *>(string->Data) : nullptr;
    // The tables walked together, and the ones that run alone: a start
    // state with a skip test that does not scan (no JointNext), a byte the
    // table could not take (its walk ends in the last row) or a final phase
    // with a list to run. Each such automaton's run is its own lean run from
    // the start, which gives the outcome it would have given anyway.
    const DfaAutomatonTable *live[DfaJointMaxTables];
    ULONG index[DfaJointMaxTables];
    size_t at[DfaJointMaxTables] = {};
    bool alone[DfaJointMaxTables] = {};
    ULONG liveCount = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (tables[i]->JointNext == nullptr) {
            alone[i] = true;
            continue;
        }
        live[liveCount] = tables[i];
        index[liveCount] = i;
        ++liveCount;
    }
    if (liveCount != 0 && n != 0) {
        JointWalkOf(liveCount, live, bytes, n, at);
    }
    for (ULONG k = 0; k < liveCount; ++k) {
        // LeanRun's final phase from the row the walk ended in.
        const DfaAutomatonTable *t = live[k];
        const ULONG ending = t->JointNext[at[k] + t->Columns];
        if (ending == DfaJointAlone) {
            alone[index[k]] = true;
            continue;
        }
        DfaMatchResult *result = &results[index[k]];
        result->MatchMask = DfaDeadState;
        if ((ending & DfaJointMatch) != 0) {
            result->MatchMask = t->FinalOfRow[ending & ~DfaJointMatch];
            result->Flags |= DfaResultMatched;
        } else {
            result->Flags &= ~DfaResultMatched;
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        if (alone[i]) {
            (void)DfaRunLoopTable(tables[i], input, &results[i]);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DfaRunLoopUnicodeTable(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result)
{
    return table->NarrowNext != nullptr ? RunLean<DfaInputKind::UnicodeString, USHORT>(table, input, result)
                                        : RunLean<DfaInputKind::UnicodeString, ULONG>(table, input, result);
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
    }
    DfaState state;
    ZeroState(&state);
    // A capture table this small lives on the stack: a pool block per run
    // costs a short run more than its scan. Left uninitialised until sized.
    DfaCapture inlineCaptures[kInlineCaptureRecords];
    state.RegisterPages = DfaU16PageList();
    state.BitSetPages = DfaBitSetPageList();
    constexpr bool tabled =
        (K == DfaInputKind::Binary && A == DfaAlphabet::Bytes) ||
        ((K == DfaInputKind::UnicodeString || K == DfaInputKind::LargeString) && A == DfaAlphabet::Utf16Units);
    constexpr USHORT tableAlphabet = A == DfaAlphabet::Bytes ? DfaAlphabetBytes : DfaAlphabetUtf16;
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
        DfaStateUninitialize(&state);
    }
    return status;
}

// The seven instantiations: one per pair of input kind and alphabet.
#define QV_DFA_INSTANTIATE(K, A)                                                                                       \
    template NTSTATUS DfaStateInitialize<K, A>(DfaState *, ULONG, ULONG, ULONG, ULONG, ULONG, const UCHAR *, ULONG,    \
                                               DfaInputRecord<K>::Type *, DfaCapture *, ULONG);                        \
    template NTSTATUS DfaRunLoop<K, A>(const DfaHeader *, DfaInputRecord<K>::Type *, DfaMatchResult *,                 \
                                       const DfaAutomatonTable *);
QV_DFA_FOR_EACH_VARIANT(QV_DFA_INSTANTIATE)
#undef QV_DFA_INSTANTIATE
