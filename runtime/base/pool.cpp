#include "runtime/base/pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>

#define QV_TRACE_FACILITY 7
#include "runtime/base/hot_path.h"
#include "runtime/base/lookaside.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<POOL_TAG_COUNTERS *> g_Counters{nullptr};

constexpr size_t kHeaderSize = sizeof(POOL_HEADER);

POOL_HEADER *HeaderOf(void *address) { return reinterpret_cast<POOL_HEADER *>(static_cast<char *>(address) - kHeaderSize); }

// The floor of log2 (0 for 0 and 1); one instruction, not a loop per bit.
unsigned Log2(size_t value)
{
    return value <= 1 ? 0 : static_cast<unsigned>(63 - __builtin_clzll(static_cast<unsigned long long>(value)));
}

void RaiseMaximum(LONG64 *maximum, LONG64 value)
{
    // A plain compare and store: a racing update may keep the smaller value.
    if (value > __atomic_load_n(maximum, __ATOMIC_RELAXED)) {
        __atomic_store_n(maximum, value, __ATOMIC_RELAXED);
    }
}

} // namespace

POOL_TAG_COUNTERS *PoolTagSetCounters(POOL_TAG_COUNTERS *counters) { return g_Counters.exchange(counters); }

QV_HOT_PATH void PoolTagCountAllocation(ULONG tagIndex, size_t size)
{
    POOL_TAG_COUNTERS *counters = g_Counters.load(std::memory_order_acquire);
    if (counters == nullptr) {
        return;
    }
    if (tagIndex >= QV_POOL_TAG_COUNT) {
        __atomic_add_fetch(counters->InvalidAllocs, 1, __ATOMIC_RELAXED);
        QvTrace(TRACE_LEVEL_ERROR, 1, nullptr, nullptr, 0, "Invalid tag allocated: %u", tagIndex);
        return;
    }
    const size_t cell = size_t{tagIndex} * QV_POOL_COUNTER_STRIDE;
    LONG64 objects = __atomic_add_fetch(&counters->CurrentObjects[cell], 1, __ATOMIC_RELAXED);
    RaiseMaximum(&counters->MaxObjects[cell], objects);
    LONG64 bytes = __atomic_add_fetch(&counters->CurrentBytes[cell], static_cast<LONG64>(size), __ATOMIC_RELAXED);
    RaiseMaximum(&counters->MaxBytes[cell], bytes);
}

QV_HOT_PATH void PoolTagCountFree(ULONG tagIndex, size_t size)
{
    POOL_TAG_COUNTERS *counters = g_Counters.load(std::memory_order_acquire);
    if (counters == nullptr) {
        return;
    }
    if (tagIndex >= QV_POOL_TAG_COUNT) {
        __atomic_add_fetch(counters->InvalidFrees, 1, __ATOMIC_RELAXED);
        return;
    }
    const size_t cell = size_t{tagIndex} * QV_POOL_COUNTER_STRIDE;
    __atomic_sub_fetch(&counters->CurrentObjects[cell], 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&counters->CurrentBytes[cell], static_cast<LONG64>(size), __ATOMIC_RELAXED);
}

QV_HOT_PATH void *QvAllocatePoolWithTagAligned(int poolType, size_t size, ULONG tagIndex, size_t alignment)
{
    (void)poolType; // one heap serves both pool types
    if (alignment == 0 || alignment > QV_POOL_MAX_ALIGNMENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Maximum alignment allowed is %u, Got request for %u", QV_POOL_MAX_ALIGNMENT,
                 static_cast<ULONG>(alignment));
        return nullptr;
    }
    if (size > QV_POOL_MAX_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Maximum size allowed is %lu, Got request for %lu.", QV_POOL_MAX_SIZE, size);
        return nullptr;
    }
    size_t n = size == 0 ? 1 : size;
    size_t a = alignment > kHeaderSize ? alignment : kHeaderSize;
    // malloc already gives 16-byte alignment here and is the faster path.
    void *block = a == kHeaderSize ? malloc(a + n) : nullptr;
    int error = block == nullptr ? ENOMEM : 0;
    if (block != nullptr && (reinterpret_cast<uintptr_t>(block) & (kHeaderSize - 1)) != 0) {
        free(block);
        block = nullptr;
    }
    if (block == nullptr) {
        error = posix_memalign(&block, a, a + n);
    }
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocation failure - Req Size: %zu, Alignment: %zu, allocSize: %zu, errno: %d.",
                 n, a, a + n, error);
        return nullptr;
    }
    auto *start = static_cast<char *>(block);
    if (a > kHeaderSize) {
        memset(start, 0xAD, a - kHeaderSize);
    }
    auto *header = reinterpret_cast<POOL_HEADER *>(start + a - kHeaderSize);
    header->SizeWord = QV_POOL_MARK | static_cast<ULONG64>(Log2(a)) << 12 | static_cast<ULONG64>(n) << 16;
    header->TagIndex = tagIndex;
    header->Tag = GetPoolTagFromIndex(tagIndex);
    PoolTagCountAllocation(tagIndex, n);
    return start + a;
}

QV_HOT_PATH void *ExAllocatePoolWithTag(int poolType, size_t size, ULONG tagIndex)
{
    return QvAllocatePoolWithTagAligned(static_cast<UCHAR>(poolType), size, tagIndex, kHeaderSize);
}

QV_HOT_PATH void ExFreePoolWithTag(void *address, ULONG tagIndex)
{
    if (address == nullptr) {
        return;
    }
    POOL_HEADER *header = HeaderOf(address);
    if (tagIndex != 0 && tagIndex != header->TagIndex) {
        // The header is still the truth about the block; freeing it by the
        // header keeps the heap and the counters sound.
        QV_TRACE(TRACE_LEVEL_ERROR, "Pool block of tag %u freed with tag %u", header->TagIndex, tagIndex);
    }
    size_t a = size_t{1} << ((header->SizeWord >> 12) & 0xF);
    size_t n = header->SizeWord >> 16;
    PoolTagCountFree(header->TagIndex, n);
    free(static_cast<char *>(address) - a);
}

void ExRetagPool(void *address, ULONG tagIndex)
{
    POOL_HEADER *header = HeaderOf(address);
    const size_t n = header->SizeWord >> 16;
    PoolTagCountFree(header->TagIndex, n);
    header->TagIndex = tagIndex;
    header->Tag = GetPoolTagFromIndex(tagIndex);
    PoolTagCountAllocation(tagIndex, n);
}

const POOL_HEADER *QvGetPoolHeader(const void *address)
{
    return reinterpret_cast<const POOL_HEADER *>(static_cast<const char *>(address) - kHeaderSize);
}

void *QvAllocateCacheAlignedBuffer(int poolType, size_t length)
{
    return ExAllocatePoolWithTag(poolType, length, QV_TAG_CACHE_ALIGNED);
}

void QvFreeCacheAlignedBuffer(void *address) { ExFreePoolWithTag(address, QV_TAG_CACHE_ALIGNED); }

// Tagged placement forms of operator new: non-throwing, null on failure.
void *operator new(size_t size, QvNonPagedPoolTag, ULONG tagIndex) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, size, tagIndex);
}
void *operator new[](size_t size, QvNonPagedPoolTag, ULONG tagIndex) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, size, tagIndex);
}
void *operator new(size_t size, QvPagedPoolTag, ULONG tagIndex) noexcept
{
    return ExAllocatePoolWithTag(PagedPool, size, tagIndex);
}
void *operator new[](size_t size, QvPagedPoolTag, ULONG tagIndex) noexcept
{
    return ExAllocatePoolWithTag(PagedPool, size, tagIndex);
}
void *operator new(size_t size, QvPoolMarker, ULONG tagIndex) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, size, tagIndex);
}
void operator delete(void *, QvNonPagedPoolTag, ULONG) noexcept {}
void operator delete[](void *, QvNonPagedPoolTag, ULONG) noexcept {}
void operator delete(void *, QvPagedPoolTag, ULONG) noexcept {}
void operator delete[](void *, QvPagedPoolTag, ULONG) noexcept {}
void operator delete(void *, QvPoolMarker, ULONG) noexcept {}

// ScopedPool: a ring of chunks, each led by a link whose next pointer carries
// bit 0 while the chunk is in use.
struct SCOPED_POOL_CHUNK {
    ULONG_PTR Next;
    SCOPED_POOL_CHUNK *Previous;
};
static_assert(sizeof(SCOPED_POOL_CHUNK) == 16);

namespace {

constexpr ULONG_PTR kInUse = 1;

SCOPED_POOL_CHUNK *NextOf(const SCOPED_POOL_CHUNK *chunk)
{
    return reinterpret_cast<SCOPED_POOL_CHUNK *>(chunk->Next & ~kInUse);
}
bool InUse(const SCOPED_POOL_CHUNK *chunk) { return (chunk->Next & kInUse) != 0; }
void SetNext(SCOPED_POOL_CHUNK *chunk, SCOPED_POOL_CHUNK *next, bool inUse)
{
    chunk->Next = reinterpret_cast<ULONG_PTR>(next) | (inUse ? kInUse : 0);
}
size_t ChunkSize(const SCOPED_POOL_CHUNK *chunk)
{
    return reinterpret_cast<const char *>(NextOf(chunk)) - reinterpret_cast<const char *>(chunk);
}

} // namespace

NTSTATUS ScopedPool::Initialize(ScopedPool *pool, LOOKASIDE_LIST *lookaside, size_t length, BOOLEAN paged)
{
    void *block = nullptr;
    if (lookaside != nullptr) {
        block = AllocateFromLookasideList(lookaside);
    } else {
        if (length > ~size_t{0} - 4096) {
            return STATUS_INTEGER_OVERFLOW;
        }
        length = length < 4096 ? 4096 : (length + 15) & ~size_t{15};
        block = ExAllocatePoolWithTag(paged ? PagedPool : NonPagedPool, length, QV_TAG_SCOPED_POOL);
    }
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *start = static_cast<SCOPED_POOL_CHUNK *>(block);
    auto *end = reinterpret_cast<SCOPED_POOL_CHUNK *>(static_cast<char *>(block) + length - sizeof(SCOPED_POOL_CHUNK));
    SetNext(start, end, false);
    start->Previous = end;
    SetNext(end, start, true);
    end->Previous = start;
    pool->m_Start = start;
    pool->m_End = end;
    pool->m_Length = length;
    pool->m_Paged = paged;
    pool->m_Lookaside = lookaside;
    return STATUS_SUCCESS;
}

void *ScopedPool::Allocate(ScopedPool *pool, int poolType, size_t length, ULONG tagIndex)
{
    size_t capacity = pool->m_Length - 2 * sizeof(SCOPED_POOL_CHUNK);
    if (length < capacity) {
        size_t need = (length + 31) & ~size_t{15};
        for (SCOPED_POOL_CHUNK *chunk = pool->m_Start; chunk != pool->m_End; chunk = NextOf(chunk)) {
            if (InUse(chunk)) {
                continue;
            }
            size_t size = ChunkSize(chunk);
            if (size < need) {
                continue;
            }
            if (size - need >= 2 * sizeof(SCOPED_POOL_CHUNK)) {
                auto *rest = reinterpret_cast<SCOPED_POOL_CHUNK *>(reinterpret_cast<char *>(chunk) + need);
                SCOPED_POOL_CHUNK *next = NextOf(chunk);
                SetNext(rest, next, false);
                rest->Previous = chunk;
                next->Previous = rest;
                SetNext(chunk, rest, true);
            } else {
                SetNext(chunk, NextOf(chunk), true);
            }
            return chunk + 1;
        }
    }
    return ExAllocatePoolWithTag(poolType, length, tagIndex);
}

void ScopedPool::Free(ScopedPool *pool, void *address)
{
    auto *at = static_cast<char *>(address);
    if (at <= reinterpret_cast<char *>(pool->m_Start) || at >= reinterpret_cast<char *>(pool->m_End)) {
        ExFreePoolWithTag(address, 0);
        return;
    }
    SCOPED_POOL_CHUNK *chunk = static_cast<SCOPED_POOL_CHUNK *>(address) - 1;
    SetNext(chunk, NextOf(chunk), false);
    if (chunk != pool->m_Start && !InUse(chunk->Previous)) {
        SCOPED_POOL_CHUNK *previous = chunk->Previous;
        SCOPED_POOL_CHUNK *next = NextOf(chunk);
        SetNext(previous, next, false);
        next->Previous = previous;
        chunk = previous;
    }
    SCOPED_POOL_CHUNK *next = NextOf(chunk);
    if (next != pool->m_End && !InUse(next)) {
        SCOPED_POOL_CHUNK *after = NextOf(next);
        SetNext(chunk, after, false);
        after->Previous = chunk;
    }
}

void ScopedPool::Destroy(ScopedPool *pool)
{
    if (pool->m_Start == nullptr) {
        return;
    }
    if (pool->m_Lookaside != nullptr) {
        FreeToLookasideList(pool->m_Lookaside, pool->m_Start);
    } else {
        ExFreePoolWithTag(pool->m_Start, QV_TAG_SCOPED_POOL);
    }
    pool->m_Start = nullptr;
    pool->m_End = nullptr;
}
