#pragma once
// The prefilter: a small program inside a prefilter blob that hashes a few
// input bytes into bucket tables, confirms literals, tests and changes a
// bit vector of packed lanes, and runs only the embedded automata its
// records select. Blobs are validated before they run; a run still checks
// every offset against the bytecode, reads only the blob and writes only
// the caller's result. One interpreter per bit-vector width.

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_prefilter_layout.h"
#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/types.h"

inline constexpr ULONG DfaPrefilterInlineDeque = 32;

// One run's context, on the caller's stack; owns nothing.
// The stride-two candidate filter of one hashed floating stage, built once
// per blob beside it (dfa_run_cache.h) from the same descriptor bytes a
// scan builds it from, so that short strings take the filter pass too.
inline constexpr ULONG DfaPrefilterStageFilterWords = (1u << 17) / 16;
struct DfaPrefilterStageFilter {
    const UCHAR *Descriptor;
    ULONG Stage;
    ULONG Words[DfaPrefilterStageFilterWords];
};

struct DfaRunCache;

struct PrefilterContext {
    const DfaInputStrings *Input;
    const DfaInputStrings *Interpolants; // null: none
    const DfaHeader *Header;
    DfaHeaderData HeaderData;
    DfaMatchResult *Result;
    const UCHAR *Descriptor;
    ULONG BytecodeSize;
    const DfaPrefilterStageFilter *StageFilters; // built beside the blob; null: none
    ULONG StageFilterCount;
    const DfaRunCache *Cache; // the blob's, for its selected automata's caches; null: none
};

// The ring of pending PCA offsets; capacity Mask + 1 holds Mask entries.
struct PrefilterDeque {
    ULONG Head;
    ULONG Tail;
    ULONG *Ring;
    ULONG Mask;
    ULONG Capacity; // 0: the program has no deque
    ULONG Inline[DfaPrefilterInlineDeque];
};

// State vector, high bits and the report of one PrefilterScanReal call.
struct PrefilterScanState {
    const PrefilterContext *Context;
    ULONG64 State[4];
    ULONG64 HighBits[4];
    ULONG64 Lowest;
    ULONG64 Or;
    PrefilterDeque Deque;
};

// Runs a prefilter blob; writes only the result's matched bit, MatchMask
// and, through embedded automata, its captures.
NTSTATUS DfaPrefilterFindMatch(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                               const DfaHeader *header, DfaMatchResult *result);

// DfaPrefilterFindMatch through the blob's run cache (null: none): its
// prebuilt stage filters, and the cached entry points on the caches of the
// automata the program selects (the uncached ones where it has none).
NTSTATUS DfaPrefilterFindMatchCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                     const DfaHeader *header, DfaMatchResult *result, const DfaRunCache *cache);

// Stage number `stage` of descriptor `descriptor` (0 the first, 1 the
// UTF-16 one) of a validated prefilter blob: its filter into *out and true
// when the stage is a hashed floating stage whose literals the stride-two
// filter can hold. DfaPrefilterStageCount: the descriptor's stages, 0
// when it has none.
ULONG DfaPrefilterStageCount(const DfaHeader *header, ULONG descriptor);
bool DfaPrefilterBuildStageFilter(const DfaHeader *header, ULONG descriptor, ULONG stage, DfaPrefilterStageFilter *out);

// Descriptor choice and the context checks.
NTSTATUS PrefilterInitializeContext(PrefilterContext *context, const DfaInputStrings *input,
                                    const DfaInputStrings *interpolants, const DfaHeader *header,
                                    DfaMatchResult *result);
NTSTATUS PrefilterScanDispatch(const PrefilterContext *context);
template <ULONG NumBits>
NTSTATUS PrefilterScanReal(const PrefilterContext *context);

// 0: the precondition held and every item ran; STATUS_DFA_PRECONDITION_FALSE:
// nothing changed; negative: failure.
template <ULONG NumBits>
NTSTATUS PrefilterDoPreconditionActions(PrefilterScanState *scan, ULONG pcaOffset);

// The lane test alone over vectors of NumBits / 64 words (one word holds
// a 32-bit vector): true when every lane of x lies in [low, high], or
// outside it where invert has the lane's top bit.
template <ULONG NumBits>
bool PrefilterLanesPass(const ULONG64 *x, const ULONG64 *low, const ULONG64 *high, const ULONG64 *invert,
                        const ULONG64 *highBits);

// The deque operations, checked on every push.
// The candidate passes of a long floating stage use AVX2 where the
// processor has it; false makes them portable (tests reach both forms that
// way). Returns the setting before.
bool PrefilterUseVectorPasses(bool use);

NTSTATUS PrefilterDequePushBack(PrefilterDeque *deque, ULONG offset);
NTSTATUS PrefilterDequePushFront(PrefilterDeque *deque, ULONG offset);
bool PrefilterDequePop(PrefilterDeque *deque, ULONG *offset);
