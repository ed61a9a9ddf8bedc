#pragma once
// What the table runs share: the zeroing of a run state, a byte's column in
// a table and the walk over a table's rows that carries one row offset
// from unit to unit. Only the run files include this, with internal
// linkage as in dfa_run_skip.h.

#include <cstddef>
#include <cstring>

#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_records.h"
#include "detect/dfa/dfa_run_skip.h"
#include "runtime/base/types.h"

namespace {

// memset of a run's state in 16-byte stores: the compiler's string
// instruction for it costs a short run more than its scan.
[[maybe_unused]] void ZeroState(DfaState *state)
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

// Walks a table's pair cells from row offset `at` two units at a time over
// the units ahead of *position (forward) while both have columns and the
// pair a cell; returns the row offset reached, *position past the units
// taken. It stops early at the start row when that has a start skip, so
// that the skip runs.
template <typename Unit>
[[gnu::always_inline]] inline size_t PairWalk(const DfaAutomatonTable &table, const Unit *bytes, ULONG n,
                                              ULONG *position, size_t at)
{
    const ULONG columns = table.Columns;
    const UCHAR *columnOf = table.ColumnOf;
    const USHORT *pairs = table.PairNext;
    const bool startSkip = table.StartSkip;
    ULONG p = *position;
    size_t pairAt = at * columns; // row x Columns x Columns
    while (p + 1 < n) {
        const ULONG first = bytes[p];
        const ULONG second = bytes[p + 1];
        if constexpr (sizeof(Unit) > 1) {
            if ((first | second) > 0xFF) {
                break;
            }
        }
        // As ColumnBase: the pair's column first, off the chain of loads.
        const USHORT *column = pairs + (size_t{columnOf[first]} * columns + columnOf[second]);
        asm("" : "+r"(column));
        const ULONG to = column[pairAt];
        if (to == DfaPairExit) {
            break;
        }
        pairAt = to;
        p += 2;
        if (pairAt == 0 && startSkip) {
            break;
        }
    }
    *position = p;
    return DfaTableRow(&table, static_cast<ULONG>(pairAt));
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
            if constexpr (sizeof(Cell) == sizeof(USHORT)) {
                // Two units a step where the pair cells take them; the unit
                // they stop on takes the single step below.
                if (table.PairNext != nullptr && p + 1 < n) {
                    const ULONG from = p;
                    at = PairWalk(table, bytes, n, &p, at);
                    if (p == n) {
                        break;
                    }
                    if (p != from && at == 0 && table.StartSkip) {
                        continue;
                    }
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

// UTF-8 text walks a table only through its ASCII bytes, each one unit as
// the readers give it; a byte of 0x80 or above starts a sequence the
// reader decodes. Where the ASCII bytes ahead of the run's position end,
// found eight bytes a load and at most kReach bytes at a time, so that a
// run that stops early does not pay for the rest of its string.
struct Utf8AsciiStretch {
    static constexpr ULONG kReach = 64;

    // Forward: the bytes from the position up to Bound are ASCII; backward,
    // those from Bound up to the position. Open: the search stopped at its
    // reach there, not at a sequence or the string's end.
    ULONG Bound = 0;
    bool Known = false;
    bool Open = false;

    [[gnu::always_inline]] ULONG At(const UCHAR *bytes, ULONG n, ULONG p, bool backward)
    {
        const bool past = backward ? p < Bound || (Open && p == Bound) : p > Bound || (Open && p == Bound);
        if (!Known || past) {
            if (backward) {
                const ULONG floor = p > kReach ? p - kReach : 0;
                Bound = Start(bytes, p, floor);
                Open = Bound == floor && floor != 0;
            } else {
                const ULONG ceiling = n - p > kReach ? p + kReach : n;
                Bound = End(bytes, p, ceiling);
                Open = Bound == ceiling && ceiling != n;
            }
            Known = true;
        }
        return Bound;
    }

    // The first byte in [p, n) above 0x7F, or n.
    static ULONG End(const UCHAR *bytes, ULONG p, ULONG n)
    {
        constexpr ULONG64 high = 0x8080808080808080ull;
        for (; p + 8 <= n; p += 8) {
            ULONG64 word;
            memcpy(&word, bytes + p, sizeof(word));
            if ((word & high) != 0) {
                return p + static_cast<ULONG>(__builtin_ctzll(word & high)) / 8;
            }
        }
        while (p < n && bytes[p] < 0x80) {
            ++p;
        }
        return p;
    }

    // Past the last byte in [floor, p) above 0x7F, or floor.
    static ULONG Start(const UCHAR *bytes, ULONG p, ULONG floor)
    {
        constexpr ULONG64 high = 0x8080808080808080ull;
        for (; p >= floor + 8; p -= 8) {
            ULONG64 word;
            memcpy(&word, bytes + p - 8, sizeof(word));
            if ((word & high) != 0) {
                // The highest byte with its top bit set is the last non-ASCII one.
                return p - 8 + (63 - static_cast<ULONG>(__builtin_clzll(word & high))) / 8 + 1;
            }
        }
        while (p > floor && bytes[p - 1] < 0x80) {
            --p;
        }
        return p;
    }
};

// TableWalk over the ASCII bytes of UTF-8 text from *position, stopping
// where they end (or where TableWalk stops).
template <typename Cell>
[[gnu::always_inline]] inline size_t Utf8TableWalk(const DfaAutomatonTable &table, const Cell *nextOf,
                                                   const UCHAR *bytes, ULONG n, ULONG *position, size_t at,
                                                   bool backward, Utf8AsciiStretch *stretch, ULONG *stop = nullptr)
{
    for (;;) {
        const ULONG bound = stretch->At(bytes, n, *position, backward);
        if (!backward) {
            at = TableWalk(table, nextOf, bytes, bound, position, at, false, stop);
        } else {
            ULONG p = *position - bound;
            at = TableWalk(table, nextOf, bytes + bound, p, &p, at, true, stop);
            *position = p + bound;
        }
        // Walked to a bound the search only reached: the ASCII goes on.
        if (*position != bound || !stretch->Open) {
            return at;
        }
    }
}

} // namespace
