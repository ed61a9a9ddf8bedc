#pragma once
// Move-only owners of a counted reference and of a pool block, so that every
// return path gives back what it took without a hand-written release.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "runtime/base/pool.h"
#include "runtime/base/types.h"

// Owns one reference to an object with Release() (any interface of the
// component model). Adopting takes over the caller's reference; AddRef is the
// caller's business, so a holder never counts twice.
template <typename T>
class RefHolder {
public:
    RefHolder() = default;
    explicit RefHolder(T *adopted) : m_Object(adopted) {}
    RefHolder(const RefHolder &) = delete;
    RefHolder &operator=(const RefHolder &) = delete;
    RefHolder(RefHolder &&other) noexcept : m_Object(other.release()) {}
    RefHolder &operator=(RefHolder &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~RefHolder() { reset(); }

    T *get() const { return m_Object; }
    T *operator->() const { return m_Object; }
    T &operator*() const { return *m_Object; }
    explicit operator bool() const { return m_Object != nullptr; }

    // Gives the reference back to the caller, who now releases it.
    [[nodiscard]] T *release() { return std::exchange(m_Object, nullptr); }
    void reset(T *adopted = nullptr)
    {
        T *old = std::exchange(m_Object, adopted);
        if (old != nullptr) {
            old->Release();
        }
    }
    // For out-parameters (`Create(..., holder.put())`): drops the old
    // reference first, so the callee's reference is the only one held.
    T **put()
    {
        reset();
        return &m_Object;
    }
    // The same for the `void **` out-parameter of QueryInterface.
    void **put_void()
    {
        reset();
        return reinterpret_cast<void **>(&m_Object);
    }

private:
    T *m_Object = nullptr;
};

// Owns one block from ExAllocatePoolWithTag and frees it with the tag index
// it was allocated under. Holds raw memory: destructors are the owner's.
template <typename T = void>
class PoolHolder {
public:
    PoolHolder() = default;
    PoolHolder(T *adopted, ULONG tagIndex) : m_Block(adopted), m_TagIndex(tagIndex) {}
    PoolHolder(const PoolHolder &) = delete;
    PoolHolder &operator=(const PoolHolder &) = delete;
    PoolHolder(PoolHolder &&other) noexcept : m_Block(other.m_Block), m_TagIndex(other.m_TagIndex)
    {
        other.m_Block = nullptr;
    }
    PoolHolder &operator=(PoolHolder &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_Block = std::exchange(other.m_Block, nullptr);
            m_TagIndex = other.m_TagIndex;
        }
        return *this;
    }
    ~PoolHolder() { reset(); }

    // Allocates `size` bytes under the tag; an empty holder on failure.
    static PoolHolder Allocate(size_t size, ULONG tagIndex, int poolType = PagedPool)
    {
        return PoolHolder(static_cast<T *>(ExAllocatePoolWithTag(poolType, size, tagIndex)), tagIndex);
    }

    T *get() const { return m_Block; }
    T *operator->() const requires(!std::is_void_v<T>) { return m_Block; }
    explicit operator bool() const { return m_Block != nullptr; }
    ULONG tag_index() const { return m_TagIndex; }

    // Gives the block back to the caller, who now frees it.
    [[nodiscard]] T *release() { return std::exchange(m_Block, nullptr); }
    void reset()
    {
        if (m_Block != nullptr) {
            ExFreePoolWithTag(std::exchange(m_Block, nullptr), m_TagIndex);
        }
    }

private:
    T *m_Block = nullptr;
    ULONG m_TagIndex = 0;
};
