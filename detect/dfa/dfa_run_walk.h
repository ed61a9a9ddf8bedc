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

} // namespace
