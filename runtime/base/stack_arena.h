#pragma once
// Room in the caller's frame for the short-lived vectors of one call on the
// event path (a query's links, a disposition's fields): their first Bytes
// bytes come from here, anything beyond from operator new (the "Rnew" tag).
// Nothing is freed before the arena goes, so size it for one call's vectors,
// not for a loop that grows one without bound.
//
//     StackArena<512> arena;
//     std::pmr::vector<ULONG> positions(arena.Resource());

#include <cstddef>
#include <memory_resource>

template <size_t Bytes>
class StackArena {
public:
    StackArena() noexcept : m_Resource(m_Buffer, Bytes, std::pmr::new_delete_resource()) {}
    StackArena(const StackArena &) = delete;
    StackArena &operator=(const StackArena &) = delete;

    std::pmr::memory_resource *Resource() noexcept { return &m_Resource; }

private:
    alignas(std::max_align_t) std::byte m_Buffer[Bytes];
    std::pmr::monotonic_buffer_resource m_Resource;
};
