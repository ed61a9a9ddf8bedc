// Lookaside lists over the pool.

#include "runtime/base/lookaside.h"
#include "runtime/base/hot_path.h"

#include <cstring>

NTSTATUS InitializeLookasideList(LOOKASIDE_LIST *list, PLOOKASIDE_ALLOCATE_FUNCTION, PLOOKASIDE_FREE_FUNCTION,
                                 int poolType, ULONG, size_t size, ULONG tagIndex, USHORT)
{
    memset(list, 0, sizeof(*list));
    list->Type = poolType;
    list->Size = size;
    list->TagIndex = tagIndex;
    return STATUS_SUCCESS;
}

void DeleteLookasideList(LOOKASIDE_LIST *)
{
}

QV_HOT_PATH void *AllocateFromLookasideList(LOOKASIDE_LIST *list)
{
    return ExAllocatePoolWithTag(list->Type, list->Size, list->TagIndex);
}

QV_HOT_PATH void FreeToLookasideList(LOOKASIDE_LIST *list, void *element)
{
    if (element != nullptr) {
        ExFreePoolWithTag(element, list->TagIndex);
    }
}
