#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_pages.h"

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr int kPagedPool = 1;
constexpr int kNonPagedPool = 0;

// Built and removed only on the start-up and shutdown thread, while no
// automaton runs; read by allocations from any thread in between.
DfaPrefilterPageList g_PrefilterLists[DfaPrefilterPageListCount];
bool g_PrefilterBuilt = false;

// The interpolation allocator; what is still built goes with the process.
class DfaInterpolationAllocator {
public:
    ~DfaInterpolationAllocator() { DeleteLists(); }

    void DeleteLists()
    {
        if (m_BitSetPagesBuilt) {
            DeleteLookasideList(&m_BitSetPages);
            m_BitSetPagesBuilt = false;
        }
        if (m_U16PagesBuilt) {
            DeleteLookasideList(&m_U16Pages);
            m_U16PagesBuilt = false;
        }
    }

    LOOKASIDE_LIST m_BitSetPages{};
    LOOKASIDE_LIST m_U16Pages{};
    bool m_BitSetPagesBuilt = false;
    bool m_U16PagesBuilt = false;
    bool m_Initialized = false;
};

DfaInterpolationAllocator g_Interpolation;

constexpr ULONG64 RoundUp4(ULONG64 bytes) { return (bytes + 3) & ~ULONG64{3}; }

// The list of a count that the lists serve, or -1.
int ListOfCount(ULONG count)
{
    if (count <= 64) {
        return 0;
    }
    if ((count & (count - 1)) != 0 || count > 2048) {
        return -1;
    }
    return __builtin_ctz(count) - 6;
}

} // namespace

NTSTATUS DfaBuildPrefilterPageList(DfaPrefilterPageList *list, ULONG index, ULONG elementSize)
{
    memset(list, 0, sizeof(*list));
    list->TagIndex = QV_TAG_DFA_DEQUE_64 + index;
    list->ElementsPerBlock = 1u << (6 + index);
    list->ElementSize = elementSize;
    const ULONG64 blockSize = RoundUp4(ULONG64{list->ElementsPerBlock} * elementSize);
    if (blockSize == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status =
        InitializeLookasideList(&list->List, nullptr, nullptr, kPagedPool, 0, blockSize, list->TagIndex, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to initialize DFA prefilter paged lookaside list: %!STATUS! (size: %u)", status,
                 static_cast<ULONG>(blockSize));
    }
    return status;
}

NTSTATUS DfaPrefilterInitialize()
{
    if (g_PrefilterBuilt) {
        return STATUS_DFA_PREFILTER_ALREADY_INITIALIZED;
    }
    for (ULONG i = 0; i < DfaPrefilterPageListCount; ++i) {
        const NTSTATUS status = DfaBuildPrefilterPageList(&g_PrefilterLists[i], i, DfaPrefilterElementSize);
        if (!NT_SUCCESS(status)) {
            while (i-- > 0) {
                DeleteLookasideList(&g_PrefilterLists[i].List);
            }
            return status;
        }
    }
    g_PrefilterBuilt = true;
    return STATUS_SUCCESS;
}

NTSTATUS DfaPrefilterUninitialize()
{
    if (!g_PrefilterBuilt) {
        return STATUS_DFA_PREFILTER_NOT_INITIALIZED;
    }
    for (DfaPrefilterPageList &list : g_PrefilterLists) {
        DeleteLookasideList(&list.List);
    }
    g_PrefilterBuilt = false;
    return STATUS_SUCCESS;
}

void *PrefilterAllocatePageDeque(ULONG count, ULONG elementSize)
{
    if (count == 0 || (count & (count - 1)) != 0 || count > DfaPrefilterMaxElements) {
        QV_TRACE(2, "PrefilterAllocatePageDeque: invalid number of elements: %u", count);
        return nullptr;
    }
    const int list = ListOfCount(count);
    if (list < 0) {
        const ULONG64 bytes = RoundUp4(ULONG64{count} * elementSize);
        if (bytes == 0) {
            return nullptr;
        }
        void *array = ExAllocatePoolWithTag(kPagedPool, bytes, QV_TAG_DFA_DEQUE_POOL);
        if (array == nullptr) {
            QV_TRACE(2, "Failed to allocate %u bytes for deque array (number of elements: %u).",
                     static_cast<ULONG>(bytes), count);
        }
        return array;
    }
    // Before the start chain built the lists their records hold no block
    // size; a block from them would be too small for the array.
    void *array = g_PrefilterBuilt ? AllocateFromLookasideList(&g_PrefilterLists[list].List) : nullptr;
    if (array == nullptr) {
        QV_TRACE(2, "Failed to allocate deque array from lookaside list %d (number of elements: %u).", list, count);
    }
    return array;
}

void PrefilterFreePageDeque(void **array, ULONG count, ULONG)
{
    const int list = ListOfCount(count);
    if (list < 0) {
        ExFreePoolWithTag(*array, QV_TAG_DFA_DEQUE_POOL);
    } else {
        FreeToLookasideList(&g_PrefilterLists[list].List, *array);
    }
    *array = nullptr;
}

void *PrefilterAllocateArray(ULONG count, ULONG elementSize)
{
    const ULONG64 bytes = RoundUp4(ULONG64{count} * elementSize);
    if (bytes == 0) {
        return nullptr;
    }
    return ExAllocatePoolWithTag(kPagedPool, bytes, QV_TAG_DFA_DEQUE_POOL);
}

void PrefilterFreeArray(void **array)
{
    ExFreePoolWithTag(*array, QV_TAG_DFA_DEQUE_POOL);
    *array = nullptr;
}

NTSTATUS DfaInterpolationAllocatorInitialize()
{
    DfaInterpolationAllocator &a = g_Interpolation;
    if (a.m_Initialized) {
        return STATUS_DFA_INTERPOLATION_ALREADY_INITIALIZED;
    }
    if (a.m_BitSetPagesBuilt) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    NTSTATUS status = InitializeLookasideList(&a.m_BitSetPages, nullptr, nullptr, kNonPagedPool, 0, DfaBitSetPageBytes,
                                              QV_TAG_DFA_BITSET_PAGE, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    a.m_BitSetPagesBuilt = true;
    if (a.m_U16PagesBuilt) {
        DeleteLookasideList(&a.m_BitSetPages);
        a.m_BitSetPagesBuilt = false;
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    status = InitializeLookasideList(&a.m_U16Pages, nullptr, nullptr, kNonPagedPool, 0, DfaU16PageBytes,
                                     QV_TAG_DFA_U16_PAGE, 0);
    if (!NT_SUCCESS(status)) {
        DeleteLookasideList(&a.m_BitSetPages);
        a.m_BitSetPagesBuilt = false;
        return status;
    }
    a.m_U16PagesBuilt = true;
    a.m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS DfaInterpolationAllocatorUninitialize()
{
    if (!g_Interpolation.m_Initialized) {
        return STATUS_DFA_INTERPOLATION_NOT_INITIALIZED;
    }
    g_Interpolation.DeleteLists();
    g_Interpolation.m_Initialized = false;
    return STATUS_SUCCESS;
}

LOOKASIDE_LIST *DfaBitSetPageList() { return &g_Interpolation.m_BitSetPages; }

LOOKASIDE_LIST *DfaU16PageList() { return &g_Interpolation.m_U16Pages; }
