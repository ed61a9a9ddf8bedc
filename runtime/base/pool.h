#pragma once
// The one heap of the system: every block carries a 16-byte header with its
// size, alignment and pool tag, so it can be freed by address alone, and
// per-tag counters feed telemetry.

#include <new>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG QV_POOL_TAG_COUNT = 2102;

// Tag indexes named by more than one component.
enum : ULONG {
    QV_TAG_UNKNOWN = 0,
    QV_TAG_SENSOR = 1,
    QV_TAG_STRING = 2,          // "Strg": buffers of the Rtl string operations
    QV_TAG_OBJECT = 3,          // "QVOb": component objects
    QV_TAG_INLINE_STRING = 10,  // "QV04": inline-buffer strings
    QV_TAG_SIZED_DATA = 19,     // "QVcp"
    QV_TAG_CACHE_ALIGNED = 22,  // "CaBu"
    QV_TAG_WIDENED = 33,        // "ustr"
    QV_TAG_INLINE_SIZED = 34,   // "QVdb"
    QV_TAG_SCOPED_POOL = 61,    // "LocH"
    QV_TAG_UTF8_TEMP = 424,     // "QVut": temporary UTF-8 copies of paths and names
    QV_TAG_STRING_LIST = 933,   // "USLN"
    QV_TAG_POOL_COUNTERS = 1653,
    QV_TAG_OPERATOR_NEW = 1662, // "Rnew"
    QV_TAG_STRING_TABLE = 1812, // "SRP0"
    QV_TAG_CONFIG = 1990,       // "QVcf": configuration blobs
    QV_TAG_COMPRESS = 1991,     // "CCMP": zlib working memory
};

struct POOL_HEADER {
    ULONG64 SizeWord; // bits 0-11 0xFAE, 12-15 log2(alignment), 16-63 size
    ULONG TagIndex;
    ULONG Tag;
};
static_assert(sizeof(POOL_HEADER) == 16);

inline constexpr ULONG64 QV_POOL_MARK = 0xFAE;
inline constexpr ULONG64 QV_POOL_MAX_SIZE = 0xFFFFFFFFFFFFull;
inline constexpr ULONG QV_POOL_MAX_ALIGNMENT = 0x8000;

void *QvAllocatePoolWithTagAligned(int poolType, size_t size, ULONG tagIndex, size_t alignment);
void *ExAllocatePoolWithTag(int poolType, size_t size, ULONG tagIndex);
// Frees a pool block. A non-zero tag index must match the block's: a
// mismatch is traced (the block is still freed by its header).
void ExFreePoolWithTag(void *address, ULONG tagIndex);

// Moves a block to another tag index, its counters with it: a block kept for
// reuse counts under its keeper's tag while it is kept.
void ExRetagPool(void *address, ULONG tagIndex);

// Four characters of a tag index, "????" for 0 and above the table.
ULONG GetPoolTagFromIndex(ULONG tagIndex);
const POOL_HEADER *QvGetPoolHeader(const void *address);

// Per-tag counters, published by telemetry. Each array pointer addresses the
// counter of tag index 0; the counter of index i lies i * QV_POOL_COUNTER_STRIDE
// LONG64s further (the telemetry cells sit one per cache line). Until a record
// is installed nothing is counted.
inline constexpr size_t QV_POOL_COUNTER_STRIDE = 8;
struct POOL_TAG_COUNTERS {
    LONG64 *CurrentObjects;
    LONG64 *MaxObjects;
    LONG64 *CurrentBytes;
    LONG64 *MaxBytes;
    LONG64 *InvalidAllocs;
    LONG64 *InvalidFrees;
};
static_assert(sizeof(POOL_TAG_COUNTERS) == 48);

// Installs (or with null withdraws) the counter record; returns the old one.
POOL_TAG_COUNTERS *PoolTagSetCounters(POOL_TAG_COUNTERS *counters);
void PoolTagCountAllocation(ULONG tagIndex, size_t size);
void PoolTagCountFree(ULONG tagIndex, size_t size);

void *QvAllocateCacheAlignedBuffer(int poolType, size_t length);
void QvFreeCacheAlignedBuffer(void *address);

// Markers of the tagged operator new forms.
struct QvNonPagedPoolTag {};
struct QvPagedPoolTag {};
struct QvPoolMarker {};
inline constexpr QvNonPagedPoolTag QvNonPaged{};
inline constexpr QvPagedPoolTag QvPaged{};

// new (QvNonPaged, tagIndex) T(...): non-throwing, null on failure.
void *operator new(size_t size, QvNonPagedPoolTag, ULONG tagIndex) noexcept;
void *operator new[](size_t size, QvNonPagedPoolTag, ULONG tagIndex) noexcept;
void *operator new(size_t size, QvPagedPoolTag, ULONG tagIndex) noexcept;
void *operator new[](size_t size, QvPagedPoolTag, ULONG tagIndex) noexcept;
void *operator new(size_t size, QvPoolMarker, ULONG tagIndex) noexcept;
void operator delete(void *p, QvNonPagedPoolTag, ULONG tagIndex) noexcept;
void operator delete[](void *p, QvNonPagedPoolTag, ULONG tagIndex) noexcept;
void operator delete(void *p, QvPagedPoolTag, ULONG tagIndex) noexcept;
void operator delete[](void *p, QvPagedPoolTag, ULONG tagIndex) noexcept;
void operator delete(void *p, QvPoolMarker, ULONG tagIndex) noexcept;

struct LOOKASIDE_LIST;

// Many small allocations carved first-fit out of one block; one owner at a time.
struct SCOPED_POOL_CHUNK;
struct ScopedPool {
    SCOPED_POOL_CHUNK *m_Start;
    SCOPED_POOL_CHUNK *m_End; // the end marker chunk
    size_t m_Length;
    BOOLEAN m_Paged;
    LOOKASIDE_LIST *m_Lookaside;

    static NTSTATUS Initialize(ScopedPool *pool, LOOKASIDE_LIST *lookaside, size_t length, BOOLEAN paged);
    static void *Allocate(ScopedPool *pool, int poolType, size_t length, ULONG tagIndex);
    static void Free(ScopedPool *pool, void *address);
    static void Destroy(ScopedPool *pool);
};
