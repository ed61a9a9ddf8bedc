#pragma once
// A growable array on the tagged pool (the probe records, their indexes and
// the plugins' sets and maps, the host's usage samples): starts with room for
// one element, doubles when full, reports a failed growth as a status instead
// of throwing, and keeps sorted contents with binary search and tail-moving
// insertion.

#include <cstddef>
#include <new>
#include <utility>

#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"

template <typename T>
class PoolArray {
public:
    explicit PoolArray(ULONG TagIndex = QV_TAG_OPERATOR_NEW) noexcept : m_TagIndex(TagIndex) {}
    ~PoolArray() { Free(); }
    PoolArray(const PoolArray &) = delete;
    PoolArray &operator=(const PoolArray &) = delete;
    PoolArray(PoolArray &&Other) noexcept
        : m_Items(Other.m_Items), m_Count(Other.m_Count), m_Capacity(Other.m_Capacity), m_TagIndex(Other.m_TagIndex)
    {
        Other.m_Items = nullptr;
        Other.m_Count = 0;
        Other.m_Capacity = 0;
    }
    PoolArray &operator=(PoolArray &&Other) noexcept
    {
        if (this != &Other) {
            Free();
            m_Items = Other.m_Items;
            m_Count = Other.m_Count;
            m_Capacity = Other.m_Capacity;
            m_TagIndex = Other.m_TagIndex;
            Other.m_Items = nullptr;
            Other.m_Count = 0;
            Other.m_Capacity = 0;
        }
        return *this;
    }

    size_t Count() const { return m_Count; }
    bool IsEmpty() const { return m_Count == 0; }
    size_t Capacity() const { return m_Capacity; }
    T &operator[](size_t Index) { return m_Items[Index]; }
    const T &operator[](size_t Index) const { return m_Items[Index]; }
    T *Data() { return m_Items; }
    const T *Data() const { return m_Items; }
    T *begin() { return m_Items; }
    T *end() { return m_Items + m_Count; }
    const T *begin() const { return m_Items; }
    const T *end() const { return m_Items + m_Count; }

    // STATUS_INSUFFICIENT_RESOURCES when the array cannot grow.
    NTSTATUS Append(T Value) { return InsertAt(m_Count, std::move(Value)); }

    NTSTATUS InsertAt(size_t Index, T Value)
    {
        if (Index > m_Count) {
            return STATUS_INVALID_PARAMETER;
        }
        if (m_Count == m_Capacity) {
            NTSTATUS status = Grow();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (Index == m_Count) {
            new (&m_Items[m_Count]) T(std::move(Value));
        } else {
            new (&m_Items[m_Count]) T(std::move(m_Items[m_Count - 1]));
            for (size_t i = m_Count - 1; i > Index; --i) {
                m_Items[i] = std::move(m_Items[i - 1]);
            }
            m_Items[Index] = std::move(Value);
        }
        ++m_Count;
        return STATUS_SUCCESS;
    }

    void RemoveAt(size_t Index)
    {
        if (Index >= m_Count) {
            return;
        }
        for (size_t i = Index; i + 1 < m_Count; ++i) {
            m_Items[i] = std::move(m_Items[i + 1]);
        }
        --m_Count;
        m_Items[m_Count].~T();
    }

    void Clear()
    {
        for (size_t i = 0; i < m_Count; ++i) {
            m_Items[i].~T();
        }
        m_Count = 0;
    }

    // Clear and give the memory back.
    void Free()
    {
        Clear();
        if (m_Items != nullptr) {
            ExFreePoolWithTag(m_Items, m_TagIndex);
        }
        m_Items = nullptr;
        m_Capacity = 0;
    }

    // Binary search with Compare(element, key) < 0, == 0, > 0. Returns whether
    // an equal element exists; *Index is its position, or where the key
    // belongs.
    template <typename K, typename C>
    bool Find(const K &Key, C Compare, size_t *Index) const
    {
        size_t low = 0;
        size_t high = m_Count;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            int order = Compare(m_Items[mid], Key);
            if (order == 0) {
                *Index = mid;
                return true;
            }
            if (order < 0) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        *Index = low;
        return false;
    }

    // Inserts Value at its sorted place unless an equal element is there;
    // *Inserted (optional) tells which happened.
    template <typename C>
    NTSTATUS InsertSortedUnique(T Value, C Compare, bool *Inserted = nullptr)
    {
        size_t index = 0;
        if (Find(Value, Compare, &index)) {
            if (Inserted != nullptr) {
                *Inserted = false;
            }
            return STATUS_SUCCESS;
        }
        NTSTATUS status = InsertAt(index, std::move(Value));
        if (Inserted != nullptr) {
            *Inserted = NT_SUCCESS(status);
        }
        return status;
    }

private:
    NTSTATUS Grow()
    {
        size_t capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        if (capacity < m_Capacity || capacity > QV_POOL_MAX_SIZE / sizeof(T)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        T *items = static_cast<T *>(ExAllocatePoolWithTag(1, capacity * sizeof(T), m_TagIndex));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (size_t i = 0; i < m_Count; ++i) {
            new (&items[i]) T(std::move(m_Items[i]));
            m_Items[i].~T();
        }
        if (m_Items != nullptr) {
            ExFreePoolWithTag(m_Items, m_TagIndex);
        }
        m_Items = items;
        m_Capacity = capacity;
        return STATUS_SUCCESS;
    }

    T *m_Items = nullptr;
    size_t m_Count = 0;
    size_t m_Capacity = 0;
    ULONG m_TagIndex;
};

// Orders references by identity (address), as the probe and group sets do.
template <typename T>
inline int QvCompareIdentity(const T *A, const T *B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}
