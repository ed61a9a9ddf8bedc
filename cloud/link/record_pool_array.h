#pragma once
// A growable array of plain records in one pool block (the probe framework's
// PoolArray also moves and sorts its elements), grown by doubling from
// one element. The owner frees what the elements point to.

#include <cstring>
#include <type_traits>

#include "runtime/base/pool.h"

template <typename T>
class RecordPoolArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit RecordPoolArray(ULONG tag) noexcept : m_Tag(tag) {}
    ~RecordPoolArray() { Free(); }
    RecordPoolArray(const RecordPoolArray &) = delete;
    RecordPoolArray &operator=(const RecordPoolArray &) = delete;

    // Room for at least capacity elements; STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Reserve(ULONG capacity)
    {
        if (capacity <= m_Capacity) {
            return STATUS_SUCCESS;
        }
        auto *items = static_cast<T *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T) * size_t{capacity}, m_Tag));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Count != 0) {
            memcpy(static_cast<void *>(items), m_Items, sizeof(T) * m_Count);
        }
        ExFreePoolWithTag(m_Items, m_Tag);
        m_Items = items;
        m_Capacity = capacity;
        return STATUS_SUCCESS;
    }

    NTSTATUS Append(const T &item)
    {
        if (m_Count == m_Capacity) {
            if (m_Capacity > 0x7FFFFFFF) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            const NTSTATUS status = Reserve(m_Capacity == 0 ? 1 : m_Capacity * 2);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        m_Items[m_Count++] = item;
        return STATUS_SUCCESS;
    }

    ULONG Count() const { return m_Count; }
    ULONG Capacity() const { return m_Capacity; }
    T &operator[](ULONG index) { return m_Items[index]; }
    const T &operator[](ULONG index) const { return m_Items[index]; }
    T *begin() { return m_Items; }
    T *end() { return m_Items + m_Count; }
    const T *begin() const { return m_Items; }
    const T *end() const { return m_Items + m_Count; }

    // Forgets the elements, keeps the storage.
    void Clear() { m_Count = 0; }
    void Free()
    {
        ExFreePoolWithTag(m_Items, m_Tag);
        m_Items = nullptr;
        m_Count = 0;
        m_Capacity = 0;
    }

private:
    T *m_Items = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    ULONG m_Tag;
};
