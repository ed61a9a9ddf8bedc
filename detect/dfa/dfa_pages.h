#pragma once
// The automata engine's fixed-size block lists, alive for the whole process
// so that runs need no general allocation on their common paths: six paged
// lists of prefilter deque arrays (64 to 2048 elements of 4 bytes), and the
// interpolation allocator's two non-paged lists of bit-set pages and of
// 16-bit value pages (interpolant lengths and registers). The core start
// chain builds both before any automaton runs and removes them last.

#include "runtime/base/lookaside.h"
#include "runtime/base/types.h"

// Pool tag indexes of the engine's pages.
enum : ULONG {
    QV_TAG_DFA_DEQUE_64 = 1470, // "DfP1" .. "DfP6": deque arrays of 64 .. 2048 elements
    QV_TAG_DFA_DEQUE_2048 = 1475,
    QV_TAG_DFA_DEQUE_POOL = 1476,   // "DfPr": arrays that bypass the lists
    QV_TAG_DFA_BITSET_PAGE = 1477,  // "DfBS": 8 bit sets
    QV_TAG_DFA_U16_PAGE = 1478,     // "Df16": 64 interpolant lengths or registers
    QV_TAG_DFA_STATE = 1479,        // "DfaS": a run's capture table
    QV_TAG_DFA_BITSET_BLOCK = 1483, // "DfBB": the bytes of a bit set above 32
};

inline constexpr ULONG DfaPrefilterPageListCount = 6;
inline constexpr ULONG DfaPrefilterElementSize = 4;
inline constexpr ULONG DfaPrefilterMaxElements = 4096;
inline constexpr ULONG DfaBitSetPageBytes = 320;
inline constexpr ULONG DfaU16PageBytes = 128;

// One prefilter page list: blocks of ElementsPerBlock x ElementSize bytes.
struct DfaPrefilterPageList {
    ULONG ElementsPerBlock;
    ULONG ElementSize;
    LOOKASIDE_LIST List;
    ULONG TagIndex;
};

// Builds list `index` (0 to 5) for elements of `elementSize` bytes: a block
// size of 0 gives STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS DfaBuildPrefilterPageList(DfaPrefilterPageList *list, ULONG index, ULONG elementSize);

// Builds the six lists; a second call returns
// STATUS_DFA_PREFILTER_ALREADY_INITIALIZED and changes nothing.
NTSTATUS DfaPrefilterInitialize();
// Deletes them; without them STATUS_DFA_PREFILTER_NOT_INITIALIZED.
NTSTATUS DfaPrefilterUninitialize();

// A deque array of `count` elements (a power of two up to 4096) of
// `elementSize` bytes, uninitialised, or null. Counts up to 2048 come from
// the lists, which hold elements of DfaPrefilterElementSize bytes: callers
// pass that size.
void *PrefilterAllocatePageDeque(ULONG count, ULONG elementSize);
// Gives an array back to where the same count took it from; *array becomes
// null.
void PrefilterFreePageDeque(void **array, ULONG count, ULONG elementSize);

// Arrays that bypass the lists: count x elementSize rounded up to a multiple
// of 4 from the paged pool ("DfPr"); a zero size gives null.
void *PrefilterAllocateArray(ULONG count, ULONG elementSize);
void PrefilterFreeArray(void **array);

// Builds the bit-set page list and the 16-bit page list; a second call
// returns STATUS_DFA_INTERPOLATION_ALREADY_INITIALIZED and changes nothing.
NTSTATUS DfaInterpolationAllocatorInitialize();
// Without a prior initialise STATUS_DFA_INTERPOLATION_NOT_INITIALIZED.
NTSTATUS DfaInterpolationAllocatorUninitialize();

// The two interpolation lists that run states and length caches point at
// (RegisterPages, InterpolantLengthPages and BitSetPages).
LOOKASIDE_LIST *DfaBitSetPageList();
LOOKASIDE_LIST *DfaU16PageList();
