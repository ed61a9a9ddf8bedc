// The global operator new/delete family of every program, routed to the pool
// under one tag.

#include <new>

#include "runtime/base/pool.h"

namespace {

void *Allocate(size_t size, size_t alignment) noexcept
{
    return QvAllocatePoolWithTagAligned(NonPagedPool, size == 0 ? 1 : size, QV_TAG_OPERATOR_NEW, alignment);
}

void *AllocateOrThrow(size_t size, size_t alignment)
{
    void *p = Allocate(size, alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

constexpr size_t kDefaultAlignment = 16;

} // namespace

void *operator new(size_t size) { return AllocateOrThrow(size, kDefaultAlignment); }
void *operator new[](size_t size) { return AllocateOrThrow(size, kDefaultAlignment); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size, kDefaultAlignment); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return Allocate(size, kDefaultAlignment); }
void *operator new(size_t size, std::align_val_t alignment) { return AllocateOrThrow(size, static_cast<size_t>(alignment)); }
void *operator new[](size_t size, std::align_val_t alignment)
{
    return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return Allocate(size, static_cast<size_t>(alignment));
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return Allocate(size, static_cast<size_t>(alignment));
}

void operator delete(void *p) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete(void *p, size_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p, size_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete(void *p, const std::nothrow_t &) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete(void *p, std::align_val_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p, std::align_val_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { ExFreePoolWithTag(p, 0); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { ExFreePoolWithTag(p, 0); }
