#pragma once
// Which automata of a list can still match a UTF-16 run, told by the first
// units of one string of it, the same for every automaton. Built once per
// list (read-only after, any number of threads): for each automaton, the
// states its run can be in at each of the string's first positions, from
// every value the strings ahead of it can take; a unit that kills the
// automaton from each of those states rules it out, and so does a pair of
// units in a row that no state there lives through. Whatever the filter
// cannot follow exactly (an instruction list, a skipped string or rest of
// a string, a container, another alphabet, a backward scan) keeps the
// automaton a candidate from there on, so an automaton ruled out is one
// whose run would have died. The caller keeps the blobs alive as long as
// the filter.

#include "detect/dfa/dfa_header.h"
#include "runtime/base/types.h"

// Units 0-255 each have a column; every unit above shares the last.
inline constexpr ULONG DfaStringFilterColumns = 257;
inline constexpr ULONG DfaStringFilterMaxDepth = 64;
// Two units in a row are told apart by their groups (the low five bits).
inline constexpr ULONG DfaStringFilterGroups = 32;
inline constexpr ULONG DfaStringFilterPairs = DfaStringFilterGroups * DfaStringFilterGroups;
inline ULONG DfaStringFilterGroup(ULONG unit) { return unit & (DfaStringFilterGroups - 1); }

struct DfaStringFilter {
    ULONG AutomatonCount;
    ULONG Words; // 64 automata a word
    ULONG Depth; // positions of the string the table covers
    // Depth x DfaStringFilterColumns x Words: bit k of word k / 64 set when
    // automaton k may live on through the unit at that position.
    ULONG64 *Allowed;
    // PairDepth x DfaStringFilterPairs x Words: bit k set when automaton k
    // may live on through the units at position p and p + 1 of those groups.
    ULONG PairDepth;
    ULONG64 *Pairs;
    ULONG64 Bytes; // everything the filter holds, itself included
    // For at most 16 automata, the same tables in cells of NarrowCell bytes
    // (1 or 2; 0: none), so a small policy's filter stays in the cache.
    ULONG NarrowCell;
    void *NarrowAllowed;
    void *NarrowPairs;
    // Per word, the position from which on every cell and pair of its
    // automata is set: a read of the word stops there, as nothing further
    // can rule one out (past a "**" every unit lives).
    UCHAR *WordDepth;
};

// The values one string ahead of the filtered one can take; a null value
// is a null string.
struct DfaFilterStrings {
    ULONG Count;
    const UNICODE_STRING *const *Values;
};

// Builds the filter of `count` validated blobs, read at string
// `leadingCount` of a run whose string i < leadingCount is one of
// leading[i]'s values, over its first `depth` positions
// (1..DfaStringFilterMaxDepth).
NTSTATUS DfaStringFilterCreate(const DfaHeader *const *blobs, ULONG count, const DfaFilterStrings *leading,
                               ULONG leadingCount, ULONG depth, DfaStringFilter **filter);
void DfaStringFilterFree(DfaStringFilter *filter);

// The candidates among automata 64 x word .. 64 x word + 63 for a run whose
// filtered string is `string`: a clear bit is an automaton that dies in it.
ULONG64 DfaStringFilterWord(const DfaStringFilter *filter, PCUNICODE_STRING string, ULONG word);
// DfaStringFilterWord of words first .. first + count - 1 into live[0..count),
// in one pass over the string.
void DfaStringFilterWords(const DfaStringFilter *filter, PCUNICODE_STRING string, ULONG first, ULONG count,
                          ULONG64 *live);
