#pragma once
// D-Bus values: one class per type code, their construction, comparison,
// wire form (both byte orders) and text form.

#include "dbus/dbus_types.h"

enum DbusByteOrder : ULONG {
    DbusLittleEndian = 0, // header byte 'l'
    DbusBigEndian = 1,    // header byte 'B'
};

// The output of marshalling; the next value goes at the end.
class DbusByteBuffer {
public:
    DbusByteBuffer() = default;
    DbusByteBuffer(const DbusByteBuffer &) = delete;
    DbusByteBuffer &operator=(const DbusByteBuffer &) = delete;
    DbusByteBuffer(DbusByteBuffer &&other) noexcept
        : m_Length(other.m_Length), m_Capacity(other.m_Capacity), m_Data(other.m_Data)
    {
        other.m_Length = other.m_Capacity = 0;
        other.m_Data = nullptr;
    }
    DbusByteBuffer &operator=(DbusByteBuffer &&other) noexcept
    {
        if (this != &other) {
            DbusFree(m_Data);
            m_Length = other.m_Length;
            m_Capacity = other.m_Capacity;
            m_Data = other.m_Data;
            other.m_Length = other.m_Capacity = 0;
            other.m_Data = nullptr;
        }
        return *this;
    }
    ~DbusByteBuffer() { DbusFree(m_Data); }

    ULONG64 Length() const { return m_Length; }
    ULONG64 Capacity() const { return m_Capacity; }
    const UCHAR *Data() const { return m_Data; }
    UCHAR *Data() { return m_Data; }

    NTSTATUS AppendByte(UCHAR byte);
    NTSTATUS Insert(ULONG64 position, ULONG64 count, UCHAR fill, ULONG64 *insertedAt);
    NTSTATUS Append(const void *bytes, ULONG64 count);
    // Zero bytes up to the next multiple of alignment.
    NTSTATUS Align(ULONG alignment);
    NTSTATUS Reserve(ULONG64 capacity);
    void Reset() { m_Length = 0; }
    // Drops count bytes from the front; the rest moves to the start.
    void Consume(ULONG64 count)
    {
        if (count >= m_Length) {
            m_Length = 0;
            return;
        }
        memmove(m_Data, m_Data + count, m_Length - count);
        m_Length -= count;
    }

private:
    NTSTATUS Grow(ULONG64 needed);

    ULONG64 m_Length = 0;
    ULONG64 m_Capacity = 0;
    UCHAR *m_Data = nullptr;
};

// A read cursor over received bytes. Positions count from the origin of the
// header or body being read, so alignment holds inside nested values. The
// reader also carries the container nesting of the value being read and
// what is left of the memory bound of the parse.
struct DbusReader {
    const UCHAR *m_Data = nullptr;
    ULONG m_Size = 0;
    ULONG m_LittleEndian = 1;
    ULONG m_Position = 0;
    ULONG m_TotalDepth = 0;
    ULONG64 m_MemoryLeft = 0;

    // A parse may hold at most this many bytes of values per byte read plus
    // a fixed allowance; past it the read stops with STATUS_QUOTA_EXCEEDED.
    // Charges are the blocks the parse holds (a temporary one goes back when
    // freed). Small containers hold up to about 50 bytes per wire byte: the
    // allowance lets tens of thousands of them through in any message.
    static constexpr ULONG64 kMemoryFactor = 24;
    static constexpr ULONG64 kMemoryAllowance = 16 << 20;

    static DbusReader Over(const void *data, ULONG size)
    {
        DbusReader reader;
        reader.m_Data = static_cast<const UCHAR *>(data);
        reader.m_Size = size;
        reader.m_MemoryLeft = ULONG64{size} * kMemoryFactor + kMemoryAllowance;
        return reader;
    }
    ULONG Left() const { return m_Size - m_Position; }
    bool Charge(ULONG64 bytes)
    {
        if (bytes > m_MemoryLeft) {
            return false;
        }
        m_MemoryLeft -= bytes;
        return true;
    }
    void Refund(ULONG64 bytes) { m_MemoryLeft += bytes; }
};

class DbusValue {
public:
    virtual ~DbusValue() = default;
    virtual NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const = 0;
    virtual NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) = 0;
    virtual int32_t GetTypeCode() const = 0;
    virtual const DbusTypeNode &GetSignature() const = 0;
    virtual NTSTATUS ToText(DbusStringStorage &storage) const = 0;
    virtual bool Equals(const DbusValue &other) const = 0;

    // Values live in the pool under the D-Bus tag; new gives null on failure.
    static void *operator new(size_t size) noexcept { return DbusAllocate(size); }
    static void operator delete(void *block) noexcept { DbusFree(block); }
};

// The shared one-code node of a basic class or of 'v'.
const DbusTypeNode &DbusBasicTypeNode(int32_t code);

// The ten numeric classes share one shape.
template <typename T, int32_t Code>
class DbusFixedValue : public DbusValue {
public:
    DbusFixedValue() = default;
    explicit DbusFixedValue(T value) : m_Value(value) {}
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return Code; }
    const DbusTypeNode &GetSignature() const override { return DbusBasicTypeNode(Code); }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    T m_Value{};
};

class DbusByte final : public DbusFixedValue<uint8_t, 'y'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusBoolean final : public DbusFixedValue<bool, 'b'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusInt16 final : public DbusFixedValue<int16_t, 'n'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusUInt16 final : public DbusFixedValue<uint16_t, 'q'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusInt32 final : public DbusFixedValue<int32_t, 'i'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusUInt32 final : public DbusFixedValue<uint32_t, 'u'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusInt64 final : public DbusFixedValue<int64_t, 'x'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusUInt64 final : public DbusFixedValue<uint64_t, 't'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusDouble final : public DbusFixedValue<double, 'd'> {
    using DbusFixedValue::DbusFixedValue;
};
class DbusUnixFd final : public DbusFixedValue<uint32_t, 'h'> {
    using DbusFixedValue::DbusFixedValue;
};

// The text of a string or object path with its u32-length wire form.
class DbusStringWire {
public:
    virtual ~DbusStringWire() = default;
    virtual NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const;
    // Reads a length-prefixed text: valid UTF-8 without NUL, at most
    // maxLength bytes (longer: STATUS_NAME_TOO_LONG).
    virtual NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader);

    DbusStringStorage m_Storage;
};

class DbusString final : public DbusValue {
public:
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 's'; }
    const DbusTypeNode &GetSignature() const override { return DbusBasicTypeNode('s'); }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;
    const DbusStringStorage &Text() const { return m_Text.m_Storage; }

    DbusStringWire m_Text;
};

class DbusObjectPath final : public DbusValue {
public:
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'o'; }
    const DbusTypeNode &GetSignature() const override { return DbusBasicTypeNode('o'); }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;
    const DbusStringStorage &Text() const { return m_Text.m_Storage; }

    DbusStringWire m_Text;
};

class DbusSignature final : public DbusValue {
public:
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'g'; }
    const DbusTypeNode &GetSignature() const override { return DbusBasicTypeNode('g'); }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    DbusTypeList m_Types;
};

class DbusVariant final : public DbusValue {
public:
    ~DbusVariant() override;
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'v'; }
    const DbusTypeNode &GetSignature() const override { return DbusBasicTypeNode('v'); }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    DbusValue *m_Value = nullptr;
};

// Owned value pointers; a slot may be empty.
class DbusValueVector : public DbusVector<DbusValue *> {
public:
    DbusValueVector() = default;
    DbusValueVector(DbusValueVector &&) noexcept = default;
    DbusValueVector &operator=(DbusValueVector &&other) noexcept
    {
        if (this != &other) {
            Clear();
            DbusVector::operator=(std::move(other));
        }
        return *this;
    }
    ~DbusValueVector() { Clear(); }
    // Takes the value out of the holder; on failure the holder keeps it.
    NTSTATUS PushBack(DbusValue *&holder);
    void Clear();
};

class DbusArray final : public DbusValue {
public:
    ~DbusArray() override;
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'a'; }
    const DbusTypeNode &GetSignature() const override { return m_Type; }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    // Appends a value (wrapped in a variant for 'v' elements); the value is
    // deleted when it is not stored.
    NTSTATUS Append(DbusValue *&holder);

    const DbusTypeNode &ElementType() const { return m_Type.GetChildren()[0]; }
    // Elements read from the wire as fixed-size numbers are held packed,
    // in host order (a boolean as one byte), instead of one object each.
    bool IsPacked() const { return m_PackedCount != 0; }
    ULONG64 PackedCount() const { return m_PackedCount; }
    const UCHAR *PackedData() const { return m_Packed; }
    // Slots: the packed elements, else the element vector's.
    ULONG64 ElementCount() const { return IsPacked() ? m_PackedCount : m_Elements.Count(); }
    // A new value holding element index (null for an empty slot or without
    // memory).
    DbusValue *CopyElement(ULONG64 index) const;

    DbusTypeNode m_Type;
    DbusValueVector m_Elements;
    UCHAR *m_Packed = nullptr;
    ULONG64 m_PackedCount = 0;
    ULONG64 m_PackedCapacity = 0; // elements
};

class DbusStruct final : public DbusValue {
public:
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'r'; }
    const DbusTypeNode &GetSignature() const override { return m_Type; }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    NTSTATUS SetMember(ULONG64 index, DbusValue *&holder);

    DbusTypeNode m_Type;
    DbusValueVector m_Members;
};

class DbusDictEntry final : public DbusValue {
public:
    ~DbusDictEntry() override;
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const override;
    NTSTATUS Unmarshal(DbusByteOrder order, DbusReader &reader) override;
    int32_t GetTypeCode() const override { return 'e'; }
    const DbusTypeNode &GetSignature() const override { return m_Type; }
    NTSTATUS ToText(DbusStringStorage &storage) const override;
    bool Equals(const DbusValue &other) const override;

    DbusTypeNode m_Type;
    DbusValue *m_Key = nullptr;
    DbusValue *m_Value = nullptr;
};

DbusValue *CreateDbusValueForType(const DbusTypeNode &node);
DbusString *CreateDbusString(const char *text);
DbusString *CreateDbusStringBytes(const char *text, size_t length);
DbusObjectPath *CreateDbusObjectPath(const char *text);
DbusStruct *CreateDbusStruct(const DbusTypeNode &node);
DbusArray *CreateDbusArray(const DbusTypeNode &node, ULONG64 count);
DbusVariant *CreateDbusVariant(DbusValue *&holder);
void DeleteDbusValue(DbusValue *value);
void FreeDbusBasicValue(DbusValue *value);
void DeleteDbusStringStorage(DbusStringStorage *storage);

// The address of a numeric value's number, null for any other class.
const void *DbusFixedAddress(const DbusValue *value);

bool IsValidDbusObjectPath(const char *text, size_t length);
// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) without NUL: what the protocol allows in a string.
bool IsValidDbusUtf8(const UCHAR *text, size_t length);

// Per-value estimate of what a value of this type costs in memory before its
// content: the object and its own type node (used by the read bound).
ULONG64 DbusValueFootprint(const DbusTypeNode &node);
