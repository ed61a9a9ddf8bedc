#pragma once
// The vocabulary of the D-Bus wire code: the pool tag, the protocol's limits,
// the growable array, the string holder and parsed type signatures. Nothing
// here logs; every failure is a returned status.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"

inline constexpr ULONG QV_TAG_DBUS = 1560; // "QVDB"

// What the protocol allows a message; the reader enforces these.
inline constexpr size_t kDbusMaxSignatureLength = 255;
inline constexpr ULONG kDbusMaxArrayDepth = 32;
inline constexpr ULONG kDbusMaxStructDepth = 32;
inline constexpr ULONG kDbusMaxDictEntryDepth = 32;
inline constexpr ULONG kDbusMaxTotalDepth = 64;
inline constexpr ULONG kDbusMaxArrayBytes = 0x4000000;   // 64 MiB
inline constexpr ULONG kDbusMaxMessageBytes = 0x8000000; // 128 MiB
// What the sensor builds: texts of fields and strings it creates.
inline constexpr size_t kDbusMaxBuiltString = 60000;
// Arrays held one object per element (anything but fixed-size numbers).
inline constexpr size_t kDbusMaxObjectElements = 500000;
// The depth every caller gives ParseDbusSignature for what it builds.
inline constexpr ULONG kDbusBuildDepth = 10;

void *DbusAllocate(size_t size) noexcept;
void DbusFree(void *block) noexcept;
// Test seam: on this thread, the allocation after the next count ones fails
// (a negative count turns failing off).
void DbusFailAllocationsAfterForTest(LONG64 count);

// Growable array: doubles when full; a failed growth leaves it unchanged.
template <typename T>
class DbusVector {
public:
    DbusVector() = default;
    DbusVector(const DbusVector &) = delete;
    DbusVector &operator=(const DbusVector &) = delete;
    DbusVector(DbusVector &&other) noexcept
        : m_Count(other.m_Count), m_Capacity(other.m_Capacity), m_Elements(other.m_Elements)
    {
        other.m_Count = other.m_Capacity = 0;
        other.m_Elements = nullptr;
    }
    DbusVector &operator=(DbusVector &&other) noexcept
    {
        if (this != &other) {
            Release();
            m_Count = other.m_Count;
            m_Capacity = other.m_Capacity;
            m_Elements = other.m_Elements;
            other.m_Count = other.m_Capacity = 0;
            other.m_Elements = nullptr;
        }
        return *this;
    }
    ~DbusVector() { Release(); }

    ULONG64 Count() const { return m_Count; }
    ULONG64 Capacity() const { return m_Capacity; }
    T &operator[](ULONG64 i) { return m_Elements[i]; }
    const T &operator[](ULONG64 i) const { return m_Elements[i]; }
    T *begin() { return m_Elements; }
    T *end() { return m_Elements + m_Count; }
    const T *begin() const { return m_Elements; }
    const T *end() const { return m_Elements + m_Count; }

    NTSTATUS Reserve(ULONG64 capacity)
    {
        if (capacity <= m_Capacity) {
            return STATUS_SUCCESS;
        }
        if (capacity > (~size_t{0} >> 1) / sizeof(T)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        T *fresh = static_cast<T *>(DbusAllocate(capacity * sizeof(T)));
        if (fresh == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG64 i = 0; i < m_Count; ++i) {
            new (&fresh[i]) T(std::move(m_Elements[i]));
            m_Elements[i].~T();
        }
        DbusFree(m_Elements);
        m_Elements = fresh;
        m_Capacity = capacity;
        return STATUS_SUCCESS;
    }

    NTSTATUS Insert(ULONG64 position, T &&value)
    {
        if (position > m_Count) {
            return STATUS_INVALID_PARAMETER;
        }
        if (m_Count == m_Capacity) {
            NTSTATUS status = Reserve(m_Capacity == 0 ? 1 : m_Capacity * 2);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (position == m_Count) {
            new (&m_Elements[m_Count]) T(std::move(value));
        } else {
            new (&m_Elements[m_Count]) T(std::move(m_Elements[m_Count - 1]));
            for (ULONG64 i = m_Count - 1; i > position; --i) {
                m_Elements[i] = std::move(m_Elements[i - 1]);
            }
            m_Elements[position] = std::move(value);
        }
        ++m_Count;
        return STATUS_SUCCESS;
    }
    NTSTATUS Append(T &&value) { return Insert(m_Count, std::move(value)); }

    // Destroys the elements and frees the storage: count and capacity 0.
    void Release()
    {
        for (ULONG64 i = 0; i < m_Count; ++i) {
            m_Elements[i].~T();
        }
        DbusFree(m_Elements);
        m_Elements = nullptr;
        m_Count = m_Capacity = 0;
    }

protected:
    ULONG64 m_Count = 0;
    ULONG64 m_Capacity = 0;
    T *m_Elements = nullptr;
};

struct DbusCountedBuffer {
    ULONG Length;
    const void *Data;
};

// A NUL-terminated byte string: inline up to 31 characters, then on a heap
// block of exactly the size needed, kept until Clear for reuse.
class DbusStringStorage {
public:
    DbusStringStorage() { memset(m_Inline, 0, sizeof(m_Inline)); }
    DbusStringStorage(DbusStringStorage &&other) noexcept;
    DbusStringStorage(const DbusStringStorage &) = delete;
    DbusStringStorage &operator=(const DbusStringStorage &) = delete;
    virtual ~DbusStringStorage();

    const char *CStr() const { return m_HeapSize != 0 ? m_HeapData : m_Inline; }
    ULONG64 Length() const { return m_HeapSize != 0 ? m_HeapSize - 1 : m_InlineSize - 1; }
    bool IsOnHeap() const { return m_HeapSize != 0; }
    ULONG64 HeapCapacity() const { return m_HeapCapacity; }
    const char *HeapData() const { return m_HeapData; }

    NTSTATUS Append(const void *bytes, ULONG64 count);
    NTSTATUS AppendCStr(const char *text) { return Append(text, strlen(text)); }
    NTSTATUS AppendString(const DbusStringStorage &other);
    NTSTATUS AppendChar(char c) { return c == 0 ? STATUS_SUCCESS : Append(&c, 1); }
    NTSTATUS AppendCounted(const DbusCountedBuffer &buffer) { return Append(buffer.Data, buffer.Length); }
    LONG64 Find(const char *pattern) const;
    void Clear();
    // Cuts the text back to a shorter length (undoes appends that failed
    // part-way); the text stays where it lives.
    void Truncate(ULONG64 length);
    void MoveAssign(DbusStringStorage &other);

    bool operator==(const DbusStringStorage &other) const
    {
        return Length() == other.Length() && strncmp(CStr(), other.CStr(), Length()) == 0;
    }
    bool operator!=(const DbusStringStorage &other) const { return !(*this == other); }

    friend void FreeDbusHeapBuffer(DbusStringStorage &storage);

private:
    char m_Inline[32];
    ULONG64 m_InlineSize = 1;
    ULONG64 m_HeapSize = 0;
    ULONG64 m_HeapCapacity = 0;
    char *m_HeapData = nullptr;
};

void FreeDbusHeapBuffer(DbusStringStorage &storage);

class DbusTypeNode;
using DbusTypeList = DbusVector<DbusTypeNode>;

// One complete type of a signature; structs are 'r', dict entries 'e'.
class DbusTypeNode {
public:
    DbusTypeNode() = default;
    explicit DbusTypeNode(char c);
    DbusTypeNode(DbusTypeNode &&other) noexcept : m_TypeCode(other.m_TypeCode), m_Children(std::move(other.m_Children))
    {
    }
    DbusTypeNode &operator=(DbusTypeNode &&other) noexcept
    {
        if (this != &other) {
            ClearChildren(m_Children);
            m_TypeCode = other.m_TypeCode;
            m_Children = std::move(other.m_Children);
        }
        return *this;
    }
    DbusTypeNode(const DbusTypeNode &) = delete;
    DbusTypeNode &operator=(const DbusTypeNode &) = delete;
    ~DbusTypeNode() { ClearChildren(m_Children); }

    int32_t GetTypeCode() const { return m_TypeCode; }
    DbusTypeList &GetChildren() { return m_Children; }
    const DbusTypeList &GetChildren() const { return m_Children; }
    bool Equals(const DbusTypeNode &other) const;
    NTSTATUS CopyFrom(const DbusTypeNode &source);
    static void ClearChildren(DbusTypeList &children);
    NTSTATUS AppendSignatureText(DbusStringStorage &storage) const;
    ULONG GetAlignment() const { return GetAlignment(m_TypeCode); }
    bool IsBasicType() const { return IsBasicType(m_TypeCode); }
    // The nodes of the subtree, this one included.
    ULONG64 NodeCount() const;

    static ULONG GetAlignment(int32_t code);
    static bool IsBasicType(int32_t code);
    static bool IsValidTypeCode(int32_t code);
    // y b n q i u x t d h: numbers of a fixed wire size, held packed in arrays.
    static bool IsFixedType(int32_t code);
    static ULONG FixedSize(int32_t code);

private:
    int32_t m_TypeCode = 0;
    DbusTypeList m_Children;
};

struct DbusSignatureParseResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    DbusTypeList m_Types;
};

// Parses a NUL-terminated signature. maximumDepth bounds the containers open
// at once; arrays and structs are also held to the protocol's 32 each.
DbusSignatureParseResult ParseDbusSignature(const char *signature, ULONG maximumDepth);
// The same over counted bytes (a NUL inside refuses).
DbusSignatureParseResult ParseDbusSignatureBytes(const char *signature, size_t length, ULONG maximumDepth);
