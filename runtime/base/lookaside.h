#pragma once
// Lookaside lists: fixed-size allocations whose pool type, size and tag are
// remembered once. Elements come straight from the pool; nothing is cached.

#include "runtime/base/pool.h"
#include "runtime/base/types.h"

using PLOOKASIDE_ALLOCATE_FUNCTION = void *(*)(int poolType, size_t size, ULONG tagIndex);
using PLOOKASIDE_FREE_FUNCTION = void (*)(void *element);

// Callers embed this record, so its size is fixed; only Type, Size and
// TagIndex are used.
struct LOOKASIDE_LIST {
    int Type;
    ULONG TagIndex;
    size_t Size;
    UCHAR Reserved[128];
};
static_assert(sizeof(LOOKASIDE_LIST) == 144);

// Zeroes the record and stores pool type, element size and tag; the routines,
// flags and depth are accepted for compatibility and ignored. Returns 0.
NTSTATUS InitializeLookasideList(LOOKASIDE_LIST *list, PLOOKASIDE_ALLOCATE_FUNCTION allocate,
                                 PLOOKASIDE_FREE_FUNCTION free, int poolType, ULONG flags, size_t size,
                                 ULONG tagIndex, USHORT depth);
void DeleteLookasideList(LOOKASIDE_LIST *list);
// One element of the list's size, or null.
void *AllocateFromLookasideList(LOOKASIDE_LIST *list);
// Frees an element under the list's tag; null is ignored.
void FreeToLookasideList(LOOKASIDE_LIST *list, void *element);
