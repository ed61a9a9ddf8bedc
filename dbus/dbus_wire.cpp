// The wire form of every value class, in both byte orders. Reading never
// goes past the reader's size; nesting and memory are held to the
// protocol's limits and the reader's bound.

#include <bit>

#include "dbus/dbus_value.h"

// ---- DbusByteBuffer ----

NTSTATUS DbusByteBuffer::Reserve(ULONG64 capacity)
{
    if (capacity <= m_Capacity) {
        return STATUS_SUCCESS;
    }
    if (capacity > QV_POOL_MAX_SIZE) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR *fresh = static_cast<UCHAR *>(DbusAllocate(capacity));
    if (fresh == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Length != 0) {
        memcpy(fresh, m_Data, m_Length);
    }
    DbusFree(m_Data);
    m_Data = fresh;
    m_Capacity = capacity;
    return STATUS_SUCCESS;
}

NTSTATUS DbusByteBuffer::Grow(ULONG64 needed)
{
    ULONG64 doubled = m_Capacity == 0 ? 1 : m_Capacity * 2;
    return Reserve(doubled > needed ? doubled : needed);
}

NTSTATUS DbusByteBuffer::AppendByte(UCHAR byte)
{
    if (m_Length == m_Capacity) {
        NTSTATUS status = Grow(m_Length + 1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    m_Data[m_Length++] = byte;
    return STATUS_SUCCESS;
}

NTSTATUS DbusByteBuffer::Insert(ULONG64 position, ULONG64 count, UCHAR fill, ULONG64 *insertedAt)
{
    if (count == 0 || position > m_Length) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 length = m_Length + count;
    if (length < m_Length) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (length > m_Capacity) {
        NTSTATUS status = Grow(length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    memmove(m_Data + position + count, m_Data + position, m_Length - position);
    memset(m_Data + position, fill, count);
    m_Length = length;
    if (insertedAt != nullptr) {
        *insertedAt = position;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DbusByteBuffer::Append(const void *bytes, ULONG64 count)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    ULONG64 length = m_Length + count;
    if (length < m_Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (length > m_Capacity) {
        NTSTATUS status = Grow(length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    memcpy(m_Data + m_Length, bytes, count);
    m_Length = length;
    return STATUS_SUCCESS;
}

NTSTATUS DbusByteBuffer::Align(ULONG alignment)
{
    ULONG64 pad = (alignment - (m_Length % alignment)) % alignment;
    return pad == 0 ? STATUS_SUCCESS : Insert(m_Length, pad, 0, nullptr);
}

namespace {

constexpr bool kHostLittle = std::endian::native == std::endian::little;

template <typename U>
U Swap(U value)
{
    if constexpr (sizeof(U) == 2) {
        return static_cast<U>(__builtin_bswap16(value));
    } else if constexpr (sizeof(U) == 4) {
        return static_cast<U>(__builtin_bswap32(value));
    } else if constexpr (sizeof(U) == 8) {
        return static_cast<U>(__builtin_bswap64(value));
    } else {
        return value;
    }
}

template <typename U>
U ToOrder(U value, DbusByteOrder order)
{
    return (order == DbusLittleEndian) == kHostLittle ? value : Swap(value);
}

// An unsigned number of U's size in the order, aligned to its size.
template <typename U>
NTSTATUS WriteNumber(DbusByteBuffer &buffer, DbusByteOrder order, U value)
{
    NTSTATUS status = buffer.Align(sizeof(U));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    value = ToOrder(value, order);
    return buffer.Append(&value, sizeof(U));
}

// Skips the padding up to the alignment; padding is zero bytes, anything
// else is a malformed message.
NTSTATUS AlignReader(DbusReader &reader, ULONG alignment)
{
    ULONG64 position = (ULONG64{reader.m_Position} + alignment - 1) / alignment * alignment;
    if (position > reader.m_Size) {
        return STATUS_NO_DATA_DETECTED;
    }
    for (ULONG at = reader.m_Position; at < position; ++at) {
        if (reader.m_Data[at] != 0) {
            return STATUS_INVALID_LOCAL_PORT;
        }
    }
    reader.m_Position = static_cast<ULONG>(position);
    return STATUS_SUCCESS;
}

template <typename U>
NTSTATUS ReadNumber(DbusReader &reader, U *out)
{
    NTSTATUS status = AlignReader(reader, sizeof(U));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (reader.Left() < sizeof(U)) {
        return STATUS_NO_DATA_DETECTED;
    }
    U value;
    memcpy(&value, reader.m_Data + reader.m_Position, sizeof(U));
    reader.m_Position += sizeof(U);
    *out = (reader.m_LittleEndian != 0) == kHostLittle ? value : Swap(value);
    return STATUS_SUCCESS;
}

void SetOrder(DbusReader &reader, DbusByteOrder order) { reader.m_LittleEndian = order == DbusLittleEndian ? 1 : 0; }

// One level of container nesting (array, struct, dict entry or variant)
// for the value being read. Each signature holds its own limits per kind;
// across variants only the total counts, as in the reference library, and
// it keeps every input within 64 levels of recursion.
class Nesting {
public:
    explicit Nesting(DbusReader &reader) : m_Reader(reader) { m_Ok = ++reader.m_TotalDepth <= kDbusMaxTotalDepth; }
    ~Nesting() { --m_Reader.m_TotalDepth; }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    bool Ok() const { return m_Ok; }

private:
    DbusReader &m_Reader;
    bool m_Ok;
};

// A value of the type, charged to the reader's memory bound.
DbusValue *CreateForRead(const DbusTypeNode &node, ULONG64 footprint, DbusReader &reader, NTSTATUS failure,
                         NTSTATUS *status)
{
    if (!reader.Charge(footprint)) {
        *status = STATUS_QUOTA_EXCEEDED;
        return nullptr;
    }
    DbusValue *value = CreateDbusValueForType(node);
    *status = value == nullptr ? failure : STATUS_SUCCESS;
    return value;
}

DbusValue *CreateForRead(const DbusTypeNode &node, DbusReader &reader, NTSTATUS failure, NTSTATUS *status)
{
    return CreateForRead(node, DbusValueFootprint(node), reader, failure, status);
}

// What a parsed type list holds: its lists grow by doubling.
NTSTATUS ChargeNodes(DbusReader &reader, const DbusTypeList &types, ULONG64 *charged)
{
    ULONG64 nodes = 0;
    for (const DbusTypeNode &node : types) {
        nodes += node.NodeCount();
    }
    *charged = nodes * 2 * sizeof(DbusTypeNode) + sizeof(POOL_HEADER);
    return reader.Charge(*charged) ? STATUS_SUCCESS : STATUS_QUOTA_EXCEEDED;
}

// A text's wire form: u32 length, the bytes, a NUL; validated in place.
NTSTATUS ReadText(DbusReader &reader, const char **text, ULONG *length)
{
    ULONG n;
    NTSTATUS status = ReadNumber(reader, &n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (n > kDbusMaxMessageBytes) {
        return STATUS_NAME_TOO_LONG;
    }
    if (reader.Left() < n || reader.Left() - n < 1) {
        return STATUS_NO_DATA_DETECTED;
    }
    const UCHAR *bytes = reader.m_Data + reader.m_Position;
    if (bytes[n] != 0 || !IsValidDbusUtf8(bytes, n)) {
        return STATUS_INVALID_LOCAL_PORT; // malformed string
    }
    if (n > 31 && !reader.Charge(ULONG64{n} + 1 + sizeof(POOL_HEADER))) {
        return STATUS_QUOTA_EXCEEDED;
    }
    reader.m_Position += n + 1;
    *text = reinterpret_cast<const char *>(bytes);
    *length = n;
    return STATUS_SUCCESS;
}

NTSTATUS ReplaceText(DbusStringStorage &storage, const char *text, ULONG length)
{
    DbusStringStorage fresh;
    NTSTATUS status = fresh.Append(text, length);
    if (NT_SUCCESS(status)) {
        storage.MoveAssign(fresh);
    }
    return status;
}

// A signature's wire form: a length byte, the characters, a NUL. *charged
// is what the list was charged, for a caller that frees it again.
NTSTATUS ReadSignature(DbusReader &reader, DbusTypeList *types, ULONG64 *charged)
{
    *charged = 0;
    if (reader.Left() < 1) {
        return STATUS_NO_DATA_DETECTED;
    }
    ULONG n = reader.m_Data[reader.m_Position];
    if (reader.Left() - 1 < n + 1) {
        return STATUS_NO_DATA_DETECTED;
    }
    const char *text = reinterpret_cast<const char *>(reader.m_Data + reader.m_Position + 1);
    if (text[n] != 0) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    reader.m_Position += n + 2;
    DbusSignatureParseResult parsed = ParseDbusSignatureBytes(text, n, kDbusMaxTotalDepth);
    if (!NT_SUCCESS(parsed.m_Status)) {
        return parsed.m_Status;
    }
    NTSTATUS status = ChargeNodes(reader, parsed.m_Types, charged);
    if (NT_SUCCESS(status)) {
        *types = std::move(parsed.m_Types);
    }
    return status;
}

NTSTATUS WriteSignatureText(DbusByteBuffer &buffer, const DbusStringStorage &text)
{
    if (text.Length() > kDbusMaxSignatureLength) {
        return STATUS_INVALID_SIGNATURE;
    }
    NTSTATUS status = buffer.AppendByte(static_cast<UCHAR>(text.Length()));
    if (NT_SUCCESS(status)) {
        status = buffer.Append(text.CStr(), text.Length());
    }
    return NT_SUCCESS(status) ? buffer.AppendByte(0) : status;
}

// Wire size of a fixed element (a boolean takes four bytes).
ULONG WireSize(int32_t code) { return code == 'b' ? 4 : DbusTypeNode::FixedSize(code); }

template <typename U>
void StoreSwapped(UCHAR *to, const UCHAR *from, ULONG64 count)
{
    for (ULONG64 i = 0; i < count; ++i) {
        U value;
        memcpy(&value, from + i * sizeof(U), sizeof(U));
        value = Swap(value);
        memcpy(to + i * sizeof(U), &value, sizeof(U));
    }
}

// Copies count fixed elements between host order and a byte order (the
// same operation both ways).
void ConvertFixed(UCHAR *to, const UCHAR *from, ULONG64 count, ULONG size, bool swap)
{
    if (!swap || size == 1) {
        memcpy(to, from, count * size);
    } else if (size == 2) {
        StoreSwapped<uint16_t>(to, from, count);
    } else if (size == 4) {
        StoreSwapped<uint32_t>(to, from, count);
    } else {
        StoreSwapped<uint64_t>(to, from, count);
    }
}

} // namespace

// ---- numbers ----

template <typename T, int32_t Code>
NTSTATUS DbusFixedValue<T, Code>::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    if constexpr (Code == 'b') {
        return WriteNumber<uint32_t>(buffer, order, m_Value ? 1 : 0);
    } else if constexpr (Code == 'y') {
        return buffer.AppendByte(m_Value);
    } else {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        return WriteNumber<U>(buffer, order, std::bit_cast<U>(m_Value));
    }
}

template <typename T, int32_t Code>
NTSTATUS DbusFixedValue<T, Code>::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    if constexpr (Code == 'b') {
        uint32_t value;
        NTSTATUS status = ReadNumber(reader, &value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (value > 1) {
            return STATUS_INVALID_FRAME_LENGTH; // a boolean is 0 or 1
        }
        m_Value = value == 1;
        return STATUS_SUCCESS;
    } else if constexpr (Code == 'y') {
        if (reader.Left() < 1) {
            return STATUS_NO_DATA_DETECTED;
        }
        m_Value = reader.m_Data[reader.m_Position++];
        return STATUS_SUCCESS;
    } else {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        U value;
        NTSTATUS status = ReadNumber(reader, &value);
        if (NT_SUCCESS(status)) {
            m_Value = std::bit_cast<T>(value);
        }
        return status;
    }
}

#define QV_DBUS_FIXED_WIRE(T, C)                                                                                       \
    template NTSTATUS DbusFixedValue<T, C>::Marshal(DbusByteOrder, DbusByteBuffer &) const;                            \
    template NTSTATUS DbusFixedValue<T, C>::Unmarshal(DbusByteOrder, DbusReader &);
QV_DBUS_FIXED_WIRE(uint8_t, 'y')
QV_DBUS_FIXED_WIRE(bool, 'b')
QV_DBUS_FIXED_WIRE(int16_t, 'n')
QV_DBUS_FIXED_WIRE(uint16_t, 'q')
QV_DBUS_FIXED_WIRE(int32_t, 'i')
QV_DBUS_FIXED_WIRE(uint32_t, 'u')
QV_DBUS_FIXED_WIRE(int64_t, 'x')
QV_DBUS_FIXED_WIRE(uint64_t, 't')
QV_DBUS_FIXED_WIRE(double, 'd')
QV_DBUS_FIXED_WIRE(uint32_t, 'h')
#undef QV_DBUS_FIXED_WIRE

// ---- strings, paths, signatures ----

NTSTATUS DbusStringWire::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    ULONG64 length = m_Storage.Length();
    if (length > 0xFFFFFFFFull) {
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = WriteNumber<uint32_t>(buffer, order, static_cast<uint32_t>(length));
    if (NT_SUCCESS(status)) {
        status = buffer.Append(m_Storage.CStr(), length);
    }
    return NT_SUCCESS(status) ? buffer.AppendByte(0) : status;
}

NTSTATUS DbusStringWire::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    const char *text;
    ULONG length;
    NTSTATUS status = ReadText(reader, &text, &length);
    return NT_SUCCESS(status) ? ReplaceText(m_Storage, text, length) : status;
}

NTSTATUS DbusString::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    return m_Text.Marshal(order, buffer);
}

NTSTATUS DbusString::Unmarshal(DbusByteOrder order, DbusReader &reader) { return m_Text.Unmarshal(order, reader); }

NTSTATUS DbusObjectPath::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    return m_Text.Marshal(order, buffer);
}

NTSTATUS DbusObjectPath::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    const char *text;
    ULONG length;
    NTSTATUS status = ReadText(reader, &text, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsValidDbusObjectPath(text, length)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return ReplaceText(m_Text.m_Storage, text, length);
}

NTSTATUS DbusSignature::Marshal(DbusByteOrder, DbusByteBuffer &buffer) const
{
    DbusStringStorage text;
    for (const DbusTypeNode &node : m_Types) {
        NTSTATUS status = node.AppendSignatureText(text);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return WriteSignatureText(buffer, text);
}

NTSTATUS DbusSignature::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    ULONG64 charged;
    return ReadSignature(reader, &m_Types, &charged);
}

// ---- variants ----

NTSTATUS DbusVariant::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    if (m_Value == nullptr) {
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    DbusStringStorage text;
    NTSTATUS status = m_Value->GetSignature().AppendSignatureText(text);
    if (NT_SUCCESS(status)) {
        status = WriteSignatureText(buffer, text);
    }
    return NT_SUCCESS(status) ? m_Value->Marshal(order, buffer) : status;
}

NTSTATUS DbusVariant::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    Nesting nesting(reader);
    if (!nesting.Ok()) {
        return STATUS_INVALID_SIGNATURE;
    }
    DbusTypeList types;
    ULONG64 charged;
    NTSTATUS status = ReadSignature(reader, &types, &charged);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DbusValue *inner = nullptr;
    if (types.Count() != 1) {
        status = STATUS_INVALID_FRAME_LENGTH; // a variant holds one complete type
    } else {
        inner = CreateForRead(types[0], reader, STATUS_INVALID_SIGNATURE, &status);
    }
    if (inner != nullptr) {
        status = inner->Unmarshal(order, reader);
    }
    // The value holds copies of its types: the parsed list goes.
    types.Release();
    reader.Refund(charged);
    if (!NT_SUCCESS(status)) {
        delete inner;
        return status;
    }
    delete m_Value;
    m_Value = inner;
    return STATUS_SUCCESS;
}

// ---- arrays ----

NTSTATUS DbusArray::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    NTSTATUS status = WriteNumber<uint32_t>(buffer, order, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 lengthAt = buffer.Length() - 4;
    status = buffer.Align(ElementType().GetAlignment());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 start = buffer.Length();
    if (IsPacked()) {
        int32_t code = ElementType().GetTypeCode();
        if (code == 'b') {
            for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_PackedCount; ++i) {
                status = WriteNumber<uint32_t>(buffer, order, m_Packed[i] != 0 ? 1 : 0);
            }
        } else {
            ULONG size = DbusTypeNode::FixedSize(code);
            ULONG64 bytes = m_PackedCount * size;
            status = buffer.Reserve(start + bytes);
            if (NT_SUCCESS(status)) {
                status = buffer.Insert(start, bytes, 0, nullptr);
            }
            if (NT_SUCCESS(status)) {
                ConvertFixed(buffer.Data() + start, m_Packed, m_PackedCount, size,
                             (order == DbusLittleEndian) != kHostLittle);
            }
        }
    } else {
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Elements.Count(); ++i) {
            if (m_Elements[i] != nullptr) {
                status = m_Elements[i]->Marshal(order, buffer);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 length = buffer.Length() - start;
    if (length > kDbusMaxArrayBytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    uint32_t wire = ToOrder(static_cast<uint32_t>(length), order);
    memcpy(buffer.Data() + lengthAt, &wire, 4);
    return STATUS_SUCCESS;
}

NTSTATUS DbusArray::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    Nesting nesting(reader);
    if (!nesting.Ok()) {
        return STATUS_INVALID_SIGNATURE;
    }
    ULONG length;
    NTSTATUS status = ReadNumber(reader, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length > kDbusMaxArrayBytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const DbusTypeNode &element = ElementType();
    status = AlignReader(reader, element.GetAlignment());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (reader.Left() < length) {
        return STATUS_NO_DATA_DETECTED;
    }
    DbusReader elements = reader;
    elements.m_Size = reader.m_Position + length;
    reader.m_Position += length;
    int32_t code = element.GetTypeCode();

    if (DbusTypeNode::IsFixedType(code) && m_Elements.Count() == 0) {
        ULONG wireSize = WireSize(code);
        ULONG size = DbusTypeNode::FixedSize(code);
        if (length % wireSize != 0) {
            return STATUS_NO_DATA_DETECTED; // the last element is cut short
        }
        ULONG64 count = length / wireSize;
        if (count == 0) {
            return STATUS_SUCCESS;
        }
        ULONG64 total = m_PackedCount + count;
        if (total > m_PackedCapacity) {
            if (!reader.Charge(total * size + sizeof(POOL_HEADER))) {
                return STATUS_QUOTA_EXCEEDED;
            }
            UCHAR *fresh = static_cast<UCHAR *>(DbusAllocate(total * size));
            if (fresh == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (m_PackedCount != 0) {
                memcpy(fresh, m_Packed, m_PackedCount * size);
            }
            DbusFree(m_Packed);
            m_Packed = fresh;
            m_PackedCapacity = total;
        }
        const UCHAR *from = elements.m_Data + elements.m_Position;
        UCHAR *to = m_Packed + m_PackedCount * size;
        if (code == 'b') {
            for (ULONG64 i = 0; i < count; ++i) {
                uint32_t value;
                memcpy(&value, from + i * 4, 4);
                value = (order == DbusLittleEndian) == kHostLittle ? value : Swap(value);
                if (value > 1) {
                    return STATUS_INVALID_FRAME_LENGTH;
                }
                to[i] = static_cast<UCHAR>(value);
            }
        } else {
            ConvertFixed(to, from, count, size, (order == DbusLittleEndian) != kHostLittle);
        }
        m_PackedCount = total;
        return STATUS_SUCCESS;
    }

    ULONG64 footprint = DbusValueFootprint(element);
    while (elements.m_Position < elements.m_Size) {
        if (m_Elements.Count() >= kDbusMaxObjectElements) {
            status = STATUS_JSON_ARRAY_LIMIT;
            break;
        }
        // The slots are charged as the vector grows (by doubling); the block
        // it leaves goes back.
        ULONG64 slots = m_Elements.Capacity();
        bool grows = m_Elements.Count() == slots;
        if (grows && !elements.Charge((slots == 0 ? 1 : 2 * slots) * sizeof(DbusValue *) + sizeof(POOL_HEADER))) {
            status = STATUS_QUOTA_EXCEEDED;
            break;
        }
        DbusValue *value = CreateForRead(element, footprint, elements, STATUS_INVALID_FRAME_LENGTH, &status);
        if (value == nullptr) {
            break;
        }
        status = value->Unmarshal(order, elements);
        if (NT_SUCCESS(status)) {
            status = m_Elements.PushBack(value);
        }
        if (!NT_SUCCESS(status)) {
            delete value;
            break;
        }
        if (grows && slots != 0) {
            elements.Refund(slots * sizeof(DbusValue *) + sizeof(POOL_HEADER));
        }
    }
    reader.m_MemoryLeft = elements.m_MemoryLeft;
    if (!NT_SUCCESS(status)) {
        reader.m_Position = elements.m_Position;
    }
    return status;
}

// ---- structs and dict entries ----

NTSTATUS DbusStruct::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    NTSTATUS status = buffer.Align(8);
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Members.Count(); ++i) {
        status = m_Members[i] == nullptr ? STATUS_INVALID_MEMBER : m_Members[i]->Marshal(order, buffer);
    }
    return status;
}

NTSTATUS DbusStruct::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    Nesting nesting(reader);
    if (!nesting.Ok()) {
        return STATUS_INVALID_SIGNATURE;
    }
    NTSTATUS status = AlignReader(reader, 8);
    const DbusTypeList &types = m_Type.GetChildren();
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < types.Count(); ++i) {
        // The empty member made with the struct is read into in place (an
        // array only while it holds nothing, as reading appends to it).
        DbusValue *existing = i < m_Members.Count() ? m_Members[i] : nullptr;
        if (existing != nullptr && existing->GetTypeCode() == types[i].GetTypeCode() &&
            (existing->GetTypeCode() != 'a' || static_cast<DbusArray *>(existing)->ElementCount() == 0)) {
            status = existing->Unmarshal(order, reader);
            continue;
        }
        DbusValue *member = CreateForRead(types[i], reader, STATUS_INVALID_SIGNATURE, &status);
        if (member == nullptr) {
            break;
        }
        status = member->Unmarshal(order, reader);
        if (!NT_SUCCESS(status)) {
            delete member;
            break;
        }
        status = SetMember(i, member);
        delete member; // left only when SetMember kept it out
    }
    return status;
}

NTSTATUS DbusDictEntry::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    if (m_Key == nullptr || m_Value == nullptr) {
        return STATUS_INVALID_MEMBER;
    }
    NTSTATUS status = buffer.Align(8);
    if (NT_SUCCESS(status)) {
        status = m_Key->Marshal(order, buffer);
    }
    return NT_SUCCESS(status) ? m_Value->Marshal(order, buffer) : status;
}

NTSTATUS DbusDictEntry::Unmarshal(DbusByteOrder order, DbusReader &reader)
{
    SetOrder(reader, order);
    Nesting nesting(reader);
    if (!nesting.Ok()) {
        return STATUS_INVALID_SIGNATURE;
    }
    const DbusTypeList &types = m_Type.GetChildren();
    if (types.Count() != 2) {
        return STATUS_INVALID_SIGNATURE;
    }
    NTSTATUS status = AlignReader(reader, 8);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DbusValue *key = CreateForRead(types[0], reader, STATUS_INVALID_SIGNATURE, &status);
    if (key == nullptr) {
        return status;
    }
    status = key->Unmarshal(order, reader);
    if (NT_SUCCESS(status) && !DbusTypeNode::IsBasicType(key->GetTypeCode())) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        delete key;
        return status;
    }
    delete m_Key;
    m_Key = key;
    DbusValue *value = CreateForRead(types[1], reader, STATUS_INVALID_SIGNATURE, &status);
    if (value == nullptr) {
        return status;
    }
    status = value->Unmarshal(order, reader);
    if (!NT_SUCCESS(status)) {
        delete value;
        return status;
    }
    delete m_Value;
    m_Value = value;
    return STATUS_SUCCESS;
}
