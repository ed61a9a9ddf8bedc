#pragma once
// Zeroed pool-tag counters installed for one test, so that allocations of a
// tag can be counted and checked to return to zero.

#include <vector>

#include "runtime/base/pool.h"

namespace qv::testing {

class PoolCounters {
public:
    PoolCounters()
    {
        m_Record = {m_Arrays[0].data(), m_Arrays[1].data(), m_Arrays[2].data(), m_Arrays[3].data(), &m_InvalidAllocs,
                    &m_InvalidFrees};
        m_Previous = PoolTagSetCounters(&m_Record);
    }
    ~PoolCounters() { PoolTagSetCounters(m_Previous); }
    PoolCounters(const PoolCounters &) = delete;
    PoolCounters &operator=(const PoolCounters &) = delete;

    LONG64 Objects(ULONG tag) const { return Load(0, tag); }
    LONG64 MaxObjects(ULONG tag) const { return Load(1, tag); }
    LONG64 Bytes(ULONG tag) const { return Load(2, tag); }
    LONG64 MaxBytes(ULONG tag) const { return Load(3, tag); }
    LONG64 InvalidAllocs() const { return __atomic_load_n(&m_InvalidAllocs, __ATOMIC_RELAXED); }
    LONG64 InvalidFrees() const { return __atomic_load_n(&m_InvalidFrees, __ATOMIC_RELAXED); }
    // One cell of array 0-3 (current/max objects, current/max bytes) by position.
    LONG64 Raw(int array, size_t cell) const { return __atomic_load_n(&m_Arrays[array][cell], __ATOMIC_RELAXED); }

private:
    static constexpr size_t kCells = QV_POOL_TAG_COUNT * QV_POOL_COUNTER_STRIDE;

    LONG64 Load(int array, ULONG tag) const
    {
        return __atomic_load_n(&m_Arrays[array][size_t{tag} * QV_POOL_COUNTER_STRIDE], __ATOMIC_RELAXED);
    }

    std::vector<LONG64> m_Arrays[4] = {std::vector<LONG64>(kCells), std::vector<LONG64>(kCells),
                                       std::vector<LONG64>(kCells), std::vector<LONG64>(kCells)};
    LONG64 m_InvalidAllocs = 0;
    LONG64 m_InvalidFrees = 0;
    POOL_TAG_COUNTERS m_Record{};
    POOL_TAG_COUNTERS *m_Previous = nullptr;
};

} // namespace qv::testing
