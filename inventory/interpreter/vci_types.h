#pragma once
// The component's containers: every one allocates from the tagged pool with
// the tag index its allocator carries, and a copy keeps the source's index.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/base/pool.h"

namespace VCI {

// Pool tag indexes of the component's containers.
enum : ULONG {
    QV_TAG_VCI_MAP = 1701,     // "CT04": ordered maps and per-record error maps
    QV_TAG_VCI_NARROW = 1708,  // narrow strings
    QV_TAG_VCI_WSTRING = 1711, // "CT14": UTF-16 strings
    QV_TAG_VCI_VECTOR = 1717,  // "CT20": vectors, value cells and records
    QV_TAG_VCI_OPCODES = 1723, // the opcode table and temporary buffers
};

template <class T>
class PoolTagAllocator {
public:
    using value_type = T;
    // Assignment takes the source's tag (the target's storage is freed and
    // reallocated with it).
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    PoolTagAllocator() noexcept = default;
    explicit PoolTagAllocator(ULONG tagIndex) noexcept : m_TagIndex(tagIndex) {}
    template <class U>
    PoolTagAllocator(const PoolTagAllocator<U> &other) noexcept : m_TagIndex(other.TagIndex())
    {
    }

    T *allocate(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T)) {
            throw std::bad_alloc();
        }
        void *block = ExAllocatePoolWithTag(0, count * sizeof(T), m_TagIndex);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t) noexcept { ExFreePoolWithTag(block, m_TagIndex); }

    ULONG TagIndex() const noexcept { return m_TagIndex; }
    template <class U>
    bool operator==(const PoolTagAllocator<U> &other) const noexcept
    {
        return m_TagIndex == other.TagIndex();
    }

private:
    ULONG m_TagIndex = QV_TAG_VCI_VECTOR;
};

template <class T>
using VciVector = std::vector<T, PoolTagAllocator<T>>;

class VciWString : public std::basic_string<char16_t, std::char_traits<char16_t>, PoolTagAllocator<char16_t>> {
    using Base = std::basic_string<char16_t, std::char_traits<char16_t>, PoolTagAllocator<char16_t>>;

public:
    VciWString() : Base(PoolTagAllocator<char16_t>(QV_TAG_VCI_WSTRING)) {}
    VciWString(const char16_t *text) : Base(text, PoolTagAllocator<char16_t>(QV_TAG_VCI_WSTRING)) {}
    VciWString(const char16_t *text, size_t count) : Base(text, count, PoolTagAllocator<char16_t>(QV_TAG_VCI_WSTRING))
    {
    }
    VciWString(std::u16string_view text) : Base(text, PoolTagAllocator<char16_t>(QV_TAG_VCI_WSTRING)) {}
    using Base::Base;
    using Base::operator=;
};

using VciString = std::basic_string<char, std::char_traits<char>, PoolTagAllocator<char>>;
using ByteVector = VciVector<uint8_t>;
using Version = VciVector<uint32_t>;

inline ByteVector MakeByteVector() { return ByteVector(PoolTagAllocator<uint8_t>(QV_TAG_VCI_VECTOR)); }

} // namespace VCI
