#pragma once
// Transition tables of a blob of any alphabet (bytes, UTF-16 units, code
// points), built once when the blob is loaded and kept beside it (the blob
// is never written): for every state the plain step reaches from the start
// state, the next state of each class of the units 0-255, so that a run
// over bytes, UTF-16 units or UTF-8 text reads one table word per unit in
// place of walking the state's edge list (a UTF-16 unit or code point above
// 255 takes the run loop's step; a code-point run over UTF-16 walks the
// units up to 255, each its own code point, and UTF-8 runs walk the ASCII
// bytes, decoding the other sequences as the run loop does). Whatever a
// table does not decide (instruction lists, deaths, the self-loop that ends
// a string, states without a row) takes the run loop's own step, so a
// cached run gives the uncached run's result exactly. Read-only once built: any number of
// threads run with one cache, with no lock. The caller keeps the blob alive
// as long as the cache.

#include <memory>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_header.h"
#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_DFA_RUN_CACHE = 1467; // a blob's transition tables

// A table word that leaves the table for the run loop's step.
inline constexpr ULONG DfaTableExit = 0xFFFFFFFF;
inline constexpr USHORT DfaTableNoRow = 0xFFFF;
// A table word at or above this (but not DfaTableExit) names, in its low 16
// bits, an instruction list that only records captures: the run loop runs
// it in place of the edge walk and goes on in the row of its state.
inline constexpr ULONG DfaTableListMark = 0x80000000;
// Narrow table cells (NarrowNext) at or above DfaNarrowSkipRest are no row
// offset: the unit ends the run's string keeping the state (the self-loop
// that sets SkipRest), the automaton dies on it, or the run loop's step
// takes it.
inline constexpr USHORT DfaNarrowSkipRest = 0xFFFD;
inline constexpr USHORT DfaNarrowDead = 0xFFFE;
inline constexpr USHORT DfaNarrowExit = 0xFFFF;
inline constexpr USHORT DfaPairExit = 0xFFFF;
// Pair tables beyond this many cells are not built: they would no longer
// stay in the first-level cache.
inline constexpr ULONG DfaPairMaxCells = 16384;
// Rows beyond this many bytes of tables per blob (for a prefilter blob,
// its selected automata's caches included) are not built.
inline constexpr ULONG64 DfaRunCacheMaxBytes = ULONG64{64} << 20;
// Stage filters (32 KiB each) beyond this many per blob are not built.
inline constexpr ULONG DfaRunCacheMaxStageFilters = 64;

// A capture-only list's record decoded for the capture run: record indices
// in the run's capture table worked out once, and the list's end carried by
// its last operation, so a list of n operations is n steps.
enum class DfaCaptureStepKind : UCHAR {
    Copy = 0,    // the set of CaptureCount records at From to the one at To
    Start = 1,   // record To starts at the run's position
    End = 2,     // record To ends at the run's position
    EndList = 3, // the list's EndList
    Nop = 4,     // a copy of a set onto itself
    Other = 5,   // an operation that does more than record captures
};
struct DfaCaptureStep {
    DfaCaptureStepKind Kind;
    UCHAR Last; // the list ends after this step: Target and At are its end's
    UCHAR From;
    UCHAR To;
    USHORT Target; // the state word the list leaves
    ULONG At;      // the row offset in Next of Target, DfaTableExit when it has no row
};

// Capture records a capture run keeps on its stack.
inline constexpr ULONG DfaCaptureRunRecords = 64;

// One automaton's table; Next is null when the automaton has none.
struct DfaAutomatonTable {
    DfaHeaderData Data; // the header's record, read once
    ULONG Columns;      // distinct byte classes
    ULONG RowCount;
    ULONG StateLimit;    // RowOfState holds states below it
    bool SeparatorClass; // DfaIsSeparatorClass of the automaton
    // No captures, flags, registers, bit sets, interpolants or initial list
    // to run: a run needs no run state unless a list runs on the way.
    bool Lean;
    // Row of an offset in Next (always a multiple of Columns) by exact
    // division: (offset >> RowShift) * RowInverse, modulo 2^32.
    UCHAR RowShift;
    ULONG RowInverse;
    UCHAR ColumnOf[256];
    // Row 0 (the start state) stays on every unit 0-255 but these (padded
    // with the first): a walk there searches ahead for them, and for UTF-16
    // units above 255, in place of stepping each unit.
    bool StartSkip;
    UCHAR StartExitCount; // 0-3
    UCHAR StartExits[3];
    const ULONG *Next; // RowCount x Columns: row x Columns of the next state, a list or DfaTableExit
    // Next again in 16-bit cells for the lean runs, built when every row
    // offset fits below DfaNarrowSkipRest (null otherwise): a walk pulls
    // half the bytes through the cache. A list cell of Next is DfaNarrowExit
    // here, and so is its exit, unless the step there dies or keeps the
    // state and sets SkipRest for every unit of the column (DfaNarrowDead,
    // DfaNarrowSkipRest): the run stops there with no step.
    const USHORT *NarrowNext;
    // NarrowNext two units at a time for the forward lean walks (null when
    // not built): RowCount rows of Columns x Columns cells, the cell of
    // units u, v at ColumnOf[u] x Columns + ColumnOf[v], each the offset
    // (row x Columns x Columns) of the row the two steps reach, or
    // DfaPairExit where either step leaves the narrow cells. One dependent
    // load takes two units.
    const USHORT *PairNext;
    // Next again for the joint walk of a container's mains (null when not
    // built, or when the start state has a skip test that does not scan):
    // RowCount + 1 rows of Columns + 1 cells, cells the offset of their
    // next row. The last row is never left: a cell the walk cannot take
    // leads there, but for a step that keeps its state to the end of the
    // string (the self-loop that sets SkipRest), which stays in its row.
    // The walk then tests nothing per byte. The cell after a row's columns
    // is its final phase: DfaJointAlone (the last row, a final list: the
    // main runs alone), or the row, with DfaJointMatch when it accepts
    // with FinalOfRow as the mask.
    const ULONG *JointNext;
    const USHORT *StateOfRow; // the state word of each row
    const USHORT *RowOfState; // StateLimit entries, DfaTableNoRow for a state without a row
    // A forward UTF-16 automaton with captures (at most DfaCaptureRunRecords
    // records) and no flags, registers, bit sets or interpolants: its large-
    // string runs take the capture run (DfaRunLoopCaptures), which runs the
    // capture-only lists from these steps, one per instruction record from
    // record 0 (records no such list holds are Other). Null otherwise.
    const DfaCaptureStep *CaptureSteps;
    ULONG CaptureStepCount;
    // What the final phase finds in the state of each row (null when not
    // built): DfaRowFinal* and, for DfaRowFinalMatch, the match mask.
    const UCHAR *FinalKindOfRow;
    const ULONG64 *FinalOfRow;
    // The skip test on each row's state (null when not built): the test's
    // answer (0 scan, 1 skip, 2 skip on the separator edge) in bits 16-17,
    // that edge's target in bits 0-15.
    const ULONG *SkipOfRow;
};

// The final cells of JointNext.
inline constexpr ULONG DfaJointAlone = 0xFFFFFFFF;
inline constexpr ULONG DfaJointMatch = 0x80000000;

// The final phase from a row's state: it does not accept, it accepts with
// FinalOfRow as the mask (a plain accept edge, or a list that only sets the
// state word's parts), or the run's final phase must run its list.
inline constexpr UCHAR DfaRowFinalNone = 0;
inline constexpr UCHAR DfaRowFinalMatch = 1;
inline constexpr UCHAR DfaRowFinalList = 2;

// The row of `offset`, a multiple of Columns, in Next.
inline ULONG DfaTableRow(const DfaAutomatonTable *table, ULONG offset)
{
    return (offset >> table->RowShift) * table->RowInverse;
}

// The stream form of a single byte automaton whose run matches an input
// whenever it matches a suffix of it: from every state it reaches, the
// automaton accepts whatever it accepts from its start (so no start anchor;
// forward, with no flags, registers, bit sets or interpolants, and no step
// that dies, runs another list or skips the rest of the input). A run over
// bytes [s, e) then matches only if a walk carried from any earlier start
// accepts at e, so a search over a long input can walk each byte once and
// run only where the walk accepts; a walk from s itself is the run. An end
// anchor is no bar, as the walk is asked at the run's own end. Every cell
// of Next is a row offset: lists that only record captures are taken to
// their state, and the self-loop of an accepting sink stays in its row.
struct DfaStreamTable {
    ULONG Columns;
    ULONG RowCount;
    UCHAR ColumnOf[256];
    const ULONG *Next;      // RowCount x Columns: the row offset of the next state
    const UCHAR *Accepting; // per row: 1 when a run ending there matches
    // The units that leave the start row (padded with the first) when there
    // are at most eight: a walk there searches ahead for them.
    bool StartSkip;
    UCHAR StartExitCount;
    UCHAR StartExits[8];
};

// Pairs of states the stream test may visit before it gives up (and the
// automaton runs without a stream table).
inline constexpr ULONG64 DfaStreamMaxPairSteps = ULONG64{1} << 26;

struct DfaPrefilterStageFilter;
struct DfaRunCache;

// The cache of one automaton a prefilter blob's program runs, by the
// automaton's address inside the blob.
struct DfaEmbeddedCache {
    const DfaHeader *Automaton;
    const DfaRunCache *Cache;
};

struct DfaRunCache {
    const DfaHeader *Header;
    ULONG64 Bytes;    // everything the cache holds, itself included
    ULONG TableCount; // 1 for a single automaton, gates then mains of a container, 0 otherwise
    DfaAutomatonTable *Tables;
    // The table of a blob that is one lean automaton: its binary runs go
    // straight to the table's run, with no driver or run-state set-up.
    const DfaAutomatonTable *Lean;
    // The table of a blob that is one automaton with CaptureSteps: its
    // large-string runs go to the capture run, with no driver.
    const DfaAutomatonTable *Captures;
    // The same for a blob that is one lean UTF-16 automaton, for its
    // UNICODE_STRING and large-string runs.
    const DfaAutomatonTable *LeanUnits;
    // A byte container without gates whose 2 to DfaJointMaxTables mains
    // are all lean forward tables with rows, skip tests, finals and
    // JointNext (but for a start state that skips: that main runs alone):
    // its single-string binary runs walk the mains together
    // (DfaRunLoopTablesTogether). 0 otherwise; the mains are Tables.
    ULONG JointCount;
    // A prefilter blob's candidate filters of its hashed floating stages.
    ULONG StageFilterCount;
    DfaPrefilterStageFilter *StageFilters;
    // A prefilter blob's caches of the automata its program selects, by
    // address; an automaton missing here (beyond the bytes a blob's caches
    // may hold) runs uncached.
    ULONG EmbeddedCount;
    DfaEmbeddedCache *Embedded;
    // The blob's stream table, when it is one automaton of that form; else null.
    const DfaStreamTable *Stream;
};

// Validates the blob of `size` bytes (as DfaValidateConfig with any
// capture count) and builds its cache: tables for its automata, stage
// filters and the caches of the selected automata for prefilter blobs.
NTSTATUS DfaRunCacheCreate(const DfaHeader *blob, ULONG64 size, DfaRunCache **cache);
void DfaRunCacheFree(DfaRunCache *cache);

// Owns one cache; it goes with the holder.
struct DfaRunCacheRelease {
    void operator()(DfaRunCache *cache) const { DfaRunCacheFree(cache); }
};
using DfaRunCacheHolder = std::unique_ptr<DfaRunCache, DfaRunCacheRelease>;

// The caches of a list of automata, one per entry: empty where an entry has
// no automaton or its cache could not be built (its runs go uncached).
// Move-only; read-only once filled.
class DfaRunCacheList {
public:
    DfaRunCacheList() = default;
    ~DfaRunCacheList() { Reset(); }
    DfaRunCacheList(const DfaRunCacheList &) = delete;
    DfaRunCacheList &operator=(const DfaRunCacheList &) = delete;
    DfaRunCacheList(DfaRunCacheList &&other) noexcept { swap(other); }
    DfaRunCacheList &operator=(DfaRunCacheList &&other) noexcept
    {
        if (this != &other) {
            Reset();
            swap(other);
        }
        return *this;
    }

    // Room for `count` entries, all empty; false (and no room) when the
    // pool has none.
    bool Allocate(ULONG count);
    // Takes the cache of entry `index` (within the room).
    void Set(ULONG index, DfaRunCacheHolder cache);
    const DfaRunCache *At(ULONG index) const { return index < m_Count ? m_Caches[index] : nullptr; }
    ULONG Count() const { return m_Count; }
    void Reset();
    void swap(DfaRunCacheList &other) noexcept
    {
        DfaRunCache **caches = m_Caches;
        const ULONG count = m_Count;
        m_Caches = other.m_Caches;
        m_Count = other.m_Count;
        other.m_Caches = caches;
        other.m_Count = count;
    }

private:
    DfaRunCache **m_Caches = nullptr;
    ULONG m_Count = 0;
};

// The cache of a blob its caller has validated, or an empty holder when it
// cannot be built (memory): the caller then runs the blob uncached, with the
// same results.
DfaRunCacheHolder DfaRunCacheBuild(const DfaHeader *blob, ULONG64 size);

// Tests: every cache allocation after the next `allocations` fails as if
// the pool were exhausted; a negative count ends it. Process-wide.
void DfaRunCacheFailAllocationsForTest(LONG allocations);

// The cache of the automaton at `automaton` inside the prefilter blob of
// `cache`, or null.
const DfaRunCache *DfaRunCacheOfEmbedded(const DfaRunCache *cache, const DfaHeader *automaton);

// Walks the stream from row offset *at (0: the start) over `size` bytes and
// leaves *at at the row offset reached; true when a run ending there matches.
bool DfaStreamWalk(const DfaStreamTable *stream, ULONG *at, const UCHAR *bytes, ULONG size);

// DfaFindMatchLargeStringsBinary on the cache's blob, through its tables
// and filters; no cache gets STATUS_INVALID_PARAMETER.
NTSTATUS DfaFindMatchLargeStringsBinaryCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                              DfaMatchResult *result);
// DfaFindMatch and DfaFindMatchMultipleStrings likewise, through the tables.
NTSTATUS DfaFindMatchCached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindMatchMultipleStringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                           DfaMatchResult *result);

// DfaFindMatchLargeString likewise (the first string only).
NTSTATUS DfaFindMatchLargeStringCached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result);
// DfaFindMatchUtf8, DfaFindMatchMultipleUtf8Strings and DfaIsMatchUtf8
// likewise: the tables of UTF-16 unit and code-point automata take the
// units below 256 the UTF-8 readers give.
NTSTATUS DfaFindMatchUtf8Cached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindMatchMultipleUtf8StringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                               DfaMatchResult *result);
NTSTATUS DfaIsMatchUtf8Cached(const DfaRunCache *cache, const SIZED_BUFFER *string, UCHAR *matched);

// Where the run of a blob that is one lean UTF-16 automaton stands after
// some leading strings, so that runs whose leading strings take the same
// few values (a class and an operation code ahead of a path) start past
// them. Unknown: the run starts from the beginning.
enum DfaLeadingKind : UCHAR {
    DfaLeadingUnknown = 0,
    DfaLeadingDead = 1,     // the automaton died in them
    DfaLeadingConsumed = 2, // at Word, the separator ahead of the next string taken
    DfaLeadingRead = 3,     // at Word, that separator still to take
};
struct DfaLeadingPlace {
    USHORT Word;
    UCHAR Kind; // DfaLeadingKind
};
// The place after the `count` strings, from the cache's tables alone.
DfaLeadingPlace DfaLeadingPlaceOf(const DfaRunCache *cache, const UNICODE_STRING *const *strings, UCHAR count);
// DfaFindMatchMultipleStringsCached of an input whose first `count`
// strings are the ones `place` was found after (DfaLeadingPlaceOf on the
// same cache): the same result, the run starting at string `count`. An
// unknown place, or one the input does not fit, runs from the start.
NTSTATUS DfaFindMatchMultipleStringsCachedFrom(const DfaInputStrings *input, const DfaRunCache *cache,
                                               const DfaLeadingPlace &place, UCHAR count, DfaMatchResult *result);
// What DfaFindMatchMultipleStringsCachedFrom would find for the strings
// (a valid record's, `count` of them, the first `from` those `place` was
// found after), from the table alone: the run matched (*mask its match
// mask) or did not; undecided where a step, a separator or the final
// phase is left to the run loop (run it then). No record or result to set
// up, for callers that only ask whether a run matched.
enum DfaTableDecision : UCHAR {
    DfaUndecided = 0,
    DfaDecidedNoMatch = 1,
    DfaDecidedMatch = 2,
};
DfaTableDecision DfaDecideMultipleStringsCachedFrom(const DfaRunCache *cache, const UNICODE_STRING *const *strings,
                                                    UCHAR count, const DfaLeadingPlace &place, UCHAR from,
                                                    ULONG64 *mask);
// The same for a run that ends with `more` strings after those `place` was
// found after, whatever they hold: decided where the table skips each of
// them unread (the skip tests of the states it reaches) and holds the
// final phase; undecided where their units count.
DfaTableDecision DfaDecideWhateverFollows(const DfaRunCache *cache, const DfaLeadingPlace &place, UCHAR more,
                                          ULONG64 *mask);
// DfaFindMatchMultipleLargeStrings likewise: the large strings are UTF-16
// units as the table reads them.
NTSTATUS DfaFindMatchMultipleLargeStringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                                DfaMatchResult *result);
// Large-string runs walked together at most: more (up to eight) take no
// less time per run (bench/dfa_cached_forms_bench).
inline constexpr ULONG DfaJointLargeMaxTables = 4;
// Whether DfaFindMatchMultipleLargeStringsCachedTogether takes the
// cache: one lean UTF-16 automaton whose table the joint walk takes
// (DfaLargeStringTableJoinable).
bool DfaLargeStringsJoinable(const DfaRunCache *cache);
// DfaFindMatchMultipleLargeStringsCached of the same input through up to
// DfaJointLargeMaxTables joinable caches at once, their walks over
// each string overlapping: results[i] (prepared by the caller as for the
// single call) gets what the single call through caches[i] gives it, the
// status in results[i].Status. Nothing else is touched, so a caller may run
// them ahead of their turn. STATUS_INVALID_PARAMETER, nothing run, for no
// caches, too many, one not joinable or an input the single call would not
// run through its table (no strings, an invalid record).
NTSTATUS DfaFindMatchMultipleLargeStringsCachedTogether(const DfaInputStrings *input, const DfaRunCache *const *caches,
                                                        ULONG count, DfaMatchResult *results);

// The interpolation entry points (ids 8 to 14) likewise, through the
// tables of the cache's automata: the same checks and driver as uncached
// (the interpolant lengths measured in the same record), the plain steps
// from the tables. A step the table leaves to the run loop (an instruction
// list that does more than record captures, a state word with upper parts)
// takes the run loop's own step, as in every cached run.
NTSTATUS DfaFindInterpolationMatchCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                         const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleStringsCached(const DfaInputStrings *input,
                                                        const DfaInputStrings *interpolants, const DfaRunCache *cache,
                                                        DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchLargeStringCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                    const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleLargeStringsCached(const DfaInputStrings *input,
                                                             const DfaInputStrings *interpolants,
                                                             const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchLargeStringsBinaryCached(const DfaInputStrings *input,
                                                           const DfaInputStrings *interpolants,
                                                           const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchUtf8Cached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                             const DfaRunCache *cache, DfaMatchResult *result);
NTSTATUS DfaFindInterpolationMatchMultipleUtf8StringsCached(const DfaInputStrings *input,
                                                            const DfaInputStrings *interpolants,
                                                            const DfaRunCache *cache, DfaMatchResult *result);
