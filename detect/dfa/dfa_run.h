#pragma once
// The run loop: one single automaton over the strings of a run input, with
// its private run state, initial and final instruction lists, separators
// between strings and the skip of strings that cannot change the state.
// One template over input kind and alphabet; the seven pairs of
// QV_DFA_FOR_EACH_VARIANT are instantiated.

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/types.h"

inline constexpr UCHAR DfaMaxCaptures = 9;
inline constexpr UCHAR DfaMaxCaptureSets = 64;
// Capture records (sets x captures) a run keeps on its stack; a run of more
// takes them from the pool.
inline constexpr ULONG DfaInlineCaptureRecords = 64;

// Sizes the state for one run. The state starts zeroed with RegisterPages
// and BitSetPages set; whatever this takes before a failure stays in the
// state for DfaStateUninitialize. bitSetMap holds bitSetMapCount entries of
// {interpolant index, last bit-set index}; the interpolant lengths come
// from `input` in the alphabet's units. A capture table of at most
// `storageRecords` records goes into `storage` (the caller's, never freed
// by DfaStateUninitialize: the caller clears CaptureTable first) in place
// of the pool.
template <DfaInputKind K, DfaAlphabet A>
NTSTATUS DfaStateInitialize(DfaState *state, ULONG captureSetCount, ULONG captureCount, ULONG flagCount,
                            ULONG registerCount, ULONG bitSetCount, const UCHAR *bitSetMap, ULONG bitSetMapCount,
                            typename DfaInputRecord<K>::Type *input, DfaCapture *storage = nullptr,
                            ULONG storageRecords = 0);

// Releases everything the state holds; safe on a partly initialised state.
void DfaStateUninitialize(DfaState *state);

// Releases the state's bit-set pages and blocks and creates `count` empty
// sets (more than 64: STATUS_INVALID_PARAMETER_1).
NTSTATUS DfaBitSetsResize(DfaState *state, ULONG count);

struct DfaAutomatonTable;
struct DfaLeadingPlace;

// Runs the single automaton at `header` (validated beforehand) over `input`
// and writes the outcome into `result`. 0 whether or not it matched; an
// automaton that dies leaves `result` as it was. `table`, the automaton's
// transition table from its run cache (dfa_run_cache.h), takes the plain
// steps of a binary run; the result is the same without it.
template <DfaInputKind K, DfaAlphabet A>
NTSTATUS DfaRunLoop(const DfaHeader *header, typename DfaInputRecord<K>::Type *input, DfaMatchResult *result,
                    const DfaAutomatonTable *table = nullptr);

// DfaRunLoop of a binary run through a lean table (DfaAutomatonTable::Lean)
// of a byte automaton: the same outcome, with the run state set up only
// when a list runs or the table leaves a step to the general one.
NTSTATUS DfaRunLoopTable(const DfaAutomatonTable *table, DfaBinaryRunInput *input, DfaMatchResult *result);

// DfaRunLoopTable of up to DfaJointMaxTables lean byte tables (forward,
// with rows, skip tests, finals and JointNext built) over one binary
// string, walked together so that their table loads overlap: results[i]
// (prepared, no captures) gets what DfaRunLoopTable(tables[i]) would give
// it. An automaton the joint walk cannot finish (a list, a death or a skip
// on the way, a final list) is run alone by DfaRunLoopTable. Inputs of other than
// one string get STATUS_INVALID_PARAMETER.
inline constexpr ULONG DfaJointMaxTables = 4;
NTSTATUS DfaRunLoopTablesTogether(const DfaAutomatonTable *const *tables, ULONG count, DfaBinaryRunInput *input,
                                  DfaMatchResult *results);

// DfaRunLoop of a large-string run through a table with capture steps
// (DfaAutomatonTable::CaptureSteps) of a UTF-16 automaton: the same outcome
// and captures, the capture table on the stack and its capture-only lists
// run from their decoded steps.
NTSTATUS DfaRunLoopCaptures(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result);
// The same for a UTF-16 run over UNICODE_STRING records through the lean
// table of a UTF-16 automaton; a unit above 255 takes the general step.
NTSTATUS DfaRunLoopUnicodeTable(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result);
// The same over SIZED_WIDE_BUFFER records (large strings).
NTSTATUS DfaRunLoopLargeStringTable(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result);

// Whether DfaRunLoopLargeStringTablesTogether takes the table: a lean
// forward UTF-16 unit table in wide cells (no NarrowNext) without a start
// skip, whose walk waits on each unit's load and gains from overlapping
// it with other tables' walks.
bool DfaLargeStringTableJoinable(const DfaAutomatonTable *table);
// DfaRunLoopLargeStringTable of up to DfaJointLargeMaxTables joinable tables
// over the same large strings: results[i] gets what the run of tables[i]
// alone would give it. The runs that scan a string walk its units
// together; each takes its separators, skip tests, general steps and
// final phase as it would alone. STATUS_INVALID_PARAMETER (nothing run)
// for no tables, too many, or one not joinable.
NTSTATUS DfaRunLoopLargeStringTablesTogether(const DfaAutomatonTable *const *tables, ULONG count, DfaRunInput *input,
                                             DfaMatchResult *results);

// The same for a UTF-8 run through the lean table of a UTF-16 unit or code
// point automaton (the table's alphabet): ASCII bytes walk the table as
// units, a multi-byte sequence is decoded as the run loop decodes it and
// takes its cell when its unit is below 256, the general step otherwise.
NTSTATUS DfaRunLoopUtf8Table(const DfaAutomatonTable *table, DfaRunInput *input, DfaMatchResult *result);

// Where a forward lean UTF-16 table run stands after its first `count`
// strings when the table takes every step there (skip tests, separators
// and units of its rows): the state word and whether the separator ahead
// of the next string was taken, or that the automaton died. Unknown when
// a step is left to the run loop.
DfaLeadingPlace DfaLeadingPlaceOfTable(const DfaAutomatonTable *table, const UNICODE_STRING *const *strings,
                                       ULONG count);
// DfaRunLoopUnicodeTable of an input whose strings before `from` are those
// `place` (known, from the same table) was found after: the run goes on
// from string `from`, with the same outcome.
NTSTATUS DfaRunLoopUnicodeTableFrom(const DfaAutomatonTable *table, DfaRunInput *input, ULONG from,
                                    const DfaLeadingPlace &place, DfaMatchResult *result);
