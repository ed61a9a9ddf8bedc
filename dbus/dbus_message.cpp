// Building, encoding and parsing of D-Bus messages.

#include "dbus/dbus_message.h"

namespace {

// A fresh 'a(yv)' array with slots empty slots.
DbusArray *CreateHeaderArray(ULONG64 slots)
{
    DbusSignatureParseResult parsed = ParseDbusSignature("a(yv)", kDbusBuildDepth);
    if (!NT_SUCCESS(parsed.m_Status) || parsed.m_Types.Count() != 1) {
        return nullptr;
    }
    return CreateDbusArray(parsed.m_Types[0], slots);
}

ULONG64 AlignUp(ULONG64 value, ULONG64 alignment) { return (value + alignment - 1) / alignment * alignment; }

// Which fields each message type must carry.
bool HasRequiredFields(UCHAR type, DbusValue *const *slots)
{
    auto has = [&](UCHAR code) { return slots[code] != nullptr; };
    switch (type) {
    case DbusMessageMethodCall:
        return has(DbusFieldPath) && has(DbusFieldMember);
    case DbusMessageMethodReturn:
        return has(DbusFieldReplySerial);
    case DbusMessageError:
        return has(DbusFieldErrorName) && has(DbusFieldReplySerial);
    case DbusMessageSignal:
        return has(DbusFieldPath) && has(DbusFieldInterface) && has(DbusFieldMember);
    default:
        return false;
    }
}

const DbusValue *FieldValue(const DbusValue *slot)
{
    if (slot == nullptr || slot->GetTypeCode() != 'r') {
        return nullptr;
    }
    const DbusStruct *field = static_cast<const DbusStruct *>(slot);
    if (field->m_Members.Count() != 2 || field->m_Members[1] == nullptr || field->m_Members[1]->GetTypeCode() != 'v') {
        return nullptr;
    }
    return static_cast<const DbusVariant *>(field->m_Members[1])->m_Value;
}

} // namespace

DbusMessage::DbusMessage(DbusMessage &&other) noexcept
    : m_Type(other.m_Type), m_Flags(other.m_Flags), m_Serial(other.m_Serial), m_HeaderFields(other.m_HeaderFields),
      m_Body(std::move(other.m_Body)), m_FieldOrderCount(other.m_FieldOrderCount), m_Wire(std::move(other.m_Wire)),
      m_WireOrder(other.m_WireOrder)
{
    memcpy(m_FieldOrder, other.m_FieldOrder, sizeof(m_FieldOrder));
    other.m_HeaderFields = nullptr;
}

DbusMessage &DbusMessage::operator=(DbusMessage &&other) noexcept
{
    if (this != &other) {
        Destroy();
        m_Type = other.m_Type;
        m_Flags = other.m_Flags;
        m_Serial = other.m_Serial;
        m_HeaderFields = other.m_HeaderFields;
        m_Body = std::move(other.m_Body);
        memcpy(m_FieldOrder, other.m_FieldOrder, sizeof(m_FieldOrder));
        m_FieldOrderCount = other.m_FieldOrderCount;
        m_Wire = std::move(other.m_Wire);
        m_WireOrder = other.m_WireOrder;
        other.m_HeaderFields = nullptr;
    }
    return *this;
}

void DbusMessage::Destroy()
{
    m_Wire.Reset();
    m_Body.Clear();
    delete m_HeaderFields;
    m_HeaderFields = nullptr;
}

const DbusValue *DbusMessage::GetHeaderField(ULONG code) const
{
    if (m_HeaderFields == nullptr || code == 0 || code >= kDbusHeaderSlots ||
        code >= m_HeaderFields->m_Elements.Count()) {
        return nullptr;
    }
    return FieldValue(m_HeaderFields->m_Elements[code]);
}

DbusMessageResult DbusMessage::BuildMethodCall(UCHAR flags, ULONG serial, const char *objectPath,
                                               const char *destination, const char *interfaceName, const char *member)
{
    DbusMessageResult result;
    if (flags > 3) {
        result.m_Status = STATUS_INVALID_PARAMETER;
        return result;
    }
    DbusMessage message;
    message.m_HeaderFields = CreateHeaderArray(kDbusHeaderSlots);
    if (message.m_HeaderFields == nullptr) {
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    message.m_Type = DbusMessageMethodCall;
    message.m_Flags = flags;
    message.m_Serial = serial;
    NTSTATUS status = message.SetObjectPathField(DbusFieldPath, objectPath);
    if (NT_SUCCESS(status)) {
        status = message.SetStringField(DbusFieldMember, member);
    }
    if (NT_SUCCESS(status)) {
        status = message.SetStringField(DbusFieldDestination, destination);
    }
    if (NT_SUCCESS(status) && interfaceName != nullptr) {
        status = message.SetStringField(DbusFieldInterface, interfaceName);
    }
    result.m_Status = status;
    if (NT_SUCCESS(status)) {
        result.m_Message = std::move(message);
    }
    return result;
}

NTSTATUS DbusMessage::SetObjectPathField(UCHAR code, const char *text) { return SetField(code, 'o', text); }

NTSTATUS DbusMessage::SetStringField(UCHAR code, const char *text) { return SetField(code, 's', text); }

NTSTATUS DbusMessage::SetSignatureField(UCHAR code, const char *signature) { return SetField(code, 'g', signature); }

NTSTATUS DbusMessage::SetField(UCHAR code, char type, const char *text)
{
    m_Wire.Reset();
    if (code == 0 || code >= kDbusHeaderSlots || kDbusHeaderFieldTypes[code] != type || text == nullptr ||
        m_HeaderFields == nullptr || m_HeaderFields->m_Elements.Count() != kDbusHeaderSlots) {
        return STATUS_UNSUCCESSFUL;
    }
    DbusSignatureParseResult parsed = ParseDbusSignature("(yv)", kDbusBuildDepth);
    DbusStruct *field = NT_SUCCESS(parsed.m_Status) ? CreateDbusStruct(parsed.m_Types[0]) : nullptr;
    if (field == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    DbusValue *codeValue = new DbusByte(code);
    if (codeValue == nullptr) {
        delete field;
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = field->SetMember(0, codeValue);
    if (!NT_SUCCESS(status)) {
        delete codeValue;
        delete field;
        return status;
    }
    DbusValue *value = nullptr;
    if (type == 'o') {
        value = CreateDbusObjectPath(text);
    } else if (type == 's') {
        value = strnlen(text, kDbusMaxBuiltString + 1) > kDbusMaxBuiltString ? nullptr : CreateDbusString(text);
    } else {
        DbusSignatureParseResult signature = ParseDbusSignature(text, kDbusBuildDepth);
        if (NT_SUCCESS(signature.m_Status)) {
            DbusSignature *holder = new DbusSignature();
            if (holder != nullptr) {
                holder->m_Types = std::move(signature.m_Types);
            }
            value = holder;
        }
    }
    DbusValue *variant = value == nullptr ? nullptr : CreateDbusVariant(value);
    if (variant == nullptr) {
        delete value;
        delete field;
        return STATUS_UNSUCCESSFUL;
    }
    status = field->SetMember(1, variant);
    if (!NT_SUCCESS(status)) {
        delete variant;
        delete field;
        return status;
    }
    delete m_HeaderFields->m_Elements[code];
    m_HeaderFields->m_Elements[code] = field;
    m_FieldOrderCount = 0;
    return STATUS_SUCCESS;
}

NTSTATUS DbusMessage::SetBody(DbusValue **values, ULONG count)
{
    m_Wire.Reset();
    auto dropAll = [&]() {
        for (ULONG i = 0; i < count; ++i) {
            delete values[i];
            values[i] = nullptr;
        }
    };
    for (ULONG i = 0; i < count; ++i) {
        if (values[i] == nullptr) {
            dropAll();
            return STATUS_INVALID_PARAMETER;
        }
    }
    DbusStringStorage signature;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = values[i]->GetSignature().AppendSignatureText(signature);
    }
    DbusValueVector body;
    if (NT_SUCCESS(status)) {
        status = body.Reserve(count == 0 ? 1 : count);
    }
    if (NT_SUCCESS(status)) {
        status = SetSignatureField(DbusFieldSignature, signature.CStr());
    }
    if (!NT_SUCCESS(status)) {
        dropAll();
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        body.PushBack(values[i]); // reserved: cannot fail
    }
    m_Body = std::move(body);
    return STATUS_SUCCESS;
}

NTSTATUS DbusMessage::SetEmptyBody() { return SetBody(nullptr, 0); }

NTSTATUS DbusMessage::SetBody1(DbusValue *&value) { return SetBody(&value, 1); }

NTSTATUS DbusMessage::SetBody2(DbusValue *&first, DbusValue *&second)
{
    DbusValue *values[2] = {first, second};
    first = second = nullptr;
    return SetBody(values, 2);
}

NTSTATUS DbusMessage::SetBodyArrayBool(DbusValue *&array, DbusValue *&boolean)
{
    if (array != nullptr && array->GetTypeCode() != 'a') {
        DbusValue *values[2] = {array, boolean};
        array = boolean = nullptr;
        delete values[0];
        delete values[1];
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (boolean != nullptr && boolean->GetTypeCode() != 'b') {
        delete array;
        delete boolean;
        array = boolean = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return SetBody2(array, boolean);
}

NTSTATUS DbusMessage::SetBodyArrayU32(DbusValue *&array, DbusValue *&number)
{
    if ((array != nullptr && array->GetTypeCode() != 'a') || (number != nullptr && number->GetTypeCode() != 'u')) {
        delete array;
        delete number;
        array = number = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return SetBody2(array, number);
}

NTSTATUS DbusMessage::Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    if (m_Wire.Length() >= 16 && order == m_WireOrder && m_HeaderFields != nullptr && m_Wire.Data()[1] == m_Type &&
        m_Wire.Data()[2] == m_Flags) {
        ULONG serial;
        memcpy(&serial, m_Wire.Data() + 8, 4);
        if ((order == DbusLittleEndian ? serial : __builtin_bswap32(serial)) == m_Serial) {
            return buffer.Append(m_Wire.Data(), m_Wire.Length());
        }
    }
    return MarshalValues(order, buffer);
}

NTSTATUS DbusMessage::MarshalValues(DbusByteOrder order, DbusByteBuffer &buffer) const
{
    if (m_HeaderFields == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    DbusByteBuffer body;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Body.Count(); ++i) {
        status = m_Body[i] == nullptr ? STATUS_INVALID_MEMBER : m_Body[i]->Marshal(order, body);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (body.Length() > kDbusMaxMessageBytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Positions of the header count from the message's first byte.
    ULONG64 origin = buffer.Length();
    auto number = [&](ULONG value) {
        UCHAR bytes[4];
        for (int i = 0; i < 4; ++i) {
            bytes[order == DbusLittleEndian ? i : 3 - i] = static_cast<UCHAR>(value >> (8 * i));
        }
        return buffer.Append(bytes, 4);
    };
    UCHAR fixed[4] = {static_cast<UCHAR>(order == DbusLittleEndian ? 'l' : 'B'), m_Type, m_Flags, 1};
    status = buffer.Append(fixed, 4);
    if (NT_SUCCESS(status)) {
        status = number(static_cast<ULONG>(body.Length()));
    }
    if (NT_SUCCESS(status)) {
        status = number(m_Serial);
    }
    if (NT_SUCCESS(status) && origin != 0) {
        // Marshal the header on its own so its alignment counts from 0.
        DbusByteBuffer header;
        status = header.Append(buffer.Data() + origin, 12);
        if (NT_SUCCESS(status)) {
            status = MarshalFields(order, header);
        }
        if (NT_SUCCESS(status)) {
            status = header.Align(8);
        }
        if (NT_SUCCESS(status)) {
            status = buffer.Append(header.Data() + 12, header.Length() - 12);
        }
    } else if (NT_SUCCESS(status)) {
        status = MarshalFields(order, buffer);
        if (NT_SUCCESS(status)) {
            status = buffer.Align(8);
        }
    }
    if (NT_SUCCESS(status) && buffer.Length() - origin + body.Length() > kDbusMaxMessageBytes) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    if (NT_SUCCESS(status)) {
        status = buffer.Append(body.Data(), body.Length());
    }
    return status;
}

NTSTATUS DbusMessage::MarshalFields(DbusByteOrder order, DbusByteBuffer &header) const
{
    if (m_FieldOrderCount == 0) {
        return m_HeaderFields->Marshal(order, header);
    }
    // The array by hand, its elements in the order they were received.
    NTSTATUS status = header.Align(4);
    ULONG64 lengthAt = header.Length();
    if (NT_SUCCESS(status)) {
        status = header.Append("\0\0\0\0", 4);
    }
    if (NT_SUCCESS(status)) {
        status = header.Align(8);
    }
    ULONG64 start = header.Length();
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_FieldOrderCount; ++i) {
        const DbusValue *field = m_HeaderFields->m_Elements[m_FieldOrder[i]];
        if (field != nullptr) {
            status = field->Marshal(order, header);
        }
    }
    if (NT_SUCCESS(status)) {
        ULONG length = static_cast<ULONG>(header.Length() - start);
        for (int i = 0; i < 4; ++i) {
            header.Data()[lengthAt + (order == DbusLittleEndian ? i : 3 - i)] = static_cast<UCHAR>(length >> (8 * i));
        }
    }
    return status;
}

namespace {

// The received header fields into their slots, in the order they came; a
// field code 0, a repeated field or a value of another type than its
// code's refuses the message. Codes the protocol does not define are
// passed over.
NTSTATUS TakeHeaderFields(DbusArray *received, DbusArray *fields, UCHAR fieldOrder[], ULONG *fieldCount)
{
    for (ULONG64 i = 0; i < received->m_Elements.Count(); ++i) {
        DbusValue *&element = received->m_Elements[i];
        const DbusStruct *field = static_cast<const DbusStruct *>(element);
        // Elements read as 'a(yv)' are always a byte and a variant.
        ULONG code = static_cast<const DbusByte *>(field->m_Members[0])->m_Value;
        const DbusValue *value = FieldValue(element);
        if (code == 0) {
            return STATUS_INVALID_LOCAL_PORT;
        }
        if (code >= kDbusHeaderSlots) {
            continue; // the protocol says to ignore fields it does not define
        }
        if (fields->m_Elements[code] != nullptr) {
            return STATUS_INVALID_LOCAL_PORT; // each field at most once
        }
        if (value == nullptr || value->GetTypeCode() != kDbusHeaderFieldTypes[code]) {
            return STATUS_INVALID_LOCAL_PORT;
        }
        fields->m_Elements[code] = element;
        element = nullptr;
        fieldOrder[(*fieldCount)++] = static_cast<UCHAR>(code);
    }
    return STATUS_SUCCESS;
}

// The body's values by the signature (none without one), each charged
// against the reader's quota first; the body must end where its length
// says. The reader's position ends behind what was read.
NTSTATUS ReadBody(DbusByteOrder order, DbusReader &in, ULONG64 bodyStart, ULONG64 bodyEnd, const DbusValue *signature,
                  DbusValueVector *body)
{
    NTSTATUS status = STATUS_SUCCESS;
    in.m_Position = static_cast<ULONG>(bodyStart);
    DbusReader bodyReader = in;
    bodyReader.m_Size = static_cast<ULONG>(bodyEnd);
    if (signature != nullptr) {
        const DbusTypeList &types = static_cast<const DbusSignature *>(signature)->m_Types;
        status = body->Reserve(types.Count());
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < types.Count(); ++i) {
            if (!bodyReader.Charge(DbusValueFootprint(types[i]))) {
                status = STATUS_QUOTA_EXCEEDED;
                break;
            }
            DbusValue *value = CreateDbusValueForType(types[i]);
            if (value == nullptr) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            status = value->Unmarshal(order, bodyReader);
            if (NT_SUCCESS(status)) {
                status = body->PushBack(value);
            }
            delete value; // null once stored
        }
    }
    if (NT_SUCCESS(status) && bodyReader.m_Position != bodyEnd) {
        status = STATUS_INVALID_LOCAL_PORT; // body bytes the signature does not describe
    }
    in.m_Position = bodyReader.m_Position;
    return status;
}

} // namespace

NTSTATUS DbusMessage::Parse(DbusReader &reader)
{
    reader.m_LittleEndian = 1;
    if (reader.m_Position >= reader.m_Size) {
        return STATUS_NO_DATA_DETECTED;
    }
    // Positions, and so alignment, count from the message's first byte.
    DbusReader in = reader;
    in.m_Data = reader.m_Data + reader.m_Position;
    in.m_Size = reader.m_Size - reader.m_Position;
    in.m_Position = 0;
    in.m_TotalDepth = 0;
    DbusByteOrder order;
    switch (in.m_Data[0]) {
    case 'l':
        order = DbusLittleEndian;
        break;
    case 'B':
        order = DbusBigEndian;
        break;
    default:
        return STATUS_INVALID_LOCAL_PORT;
    }
    in.m_LittleEndian = order == DbusLittleEndian ? 1 : 0;
    reader.m_LittleEndian = in.m_LittleEndian;
    if (in.m_Size < 16) {
        return STATUS_NO_DATA_DETECTED;
    }
    UCHAR type = in.m_Data[1];
    UCHAR flags = in.m_Data[2];
    UCHAR version = in.m_Data[3];
    auto number = [&](ULONG at) {
        ULONG value;
        memcpy(&value, in.m_Data + at, 4);
        return order == DbusLittleEndian ? value : __builtin_bswap32(value);
    };
    ULONG bodyLength = number(4);
    ULONG serial = number(8);
    in.m_Position = 12;

    DbusArray *received = CreateHeaderArray(0);
    if (received == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = received->Unmarshal(order, in);
    if (NT_SUCCESS(status) && version != 1) {
        status = STATUS_LFO_BAD_MESSAGE; // protocol version
    }
    if (NT_SUCCESS(status) && (type < DbusMessageMethodCall || type > DbusMessageSignal || serial == 0)) {
        status = STATUS_INVALID_LOCAL_PORT;
    }
    DbusArray *fields = nullptr;
    UCHAR fieldOrder[kDbusHeaderSlots] = {};
    ULONG fieldCount = 0;
    if (NT_SUCCESS(status)) {
        fields = CreateHeaderArray(kDbusHeaderSlots);
        if (fields == nullptr) {
            status = STATUS_INVALID_LOCAL_PORT;
        }
    }
    if (NT_SUCCESS(status)) {
        status = TakeHeaderFields(received, fields, fieldOrder, &fieldCount);
    }
    if (NT_SUCCESS(status) && !HasRequiredFields(type, &fields->m_Elements[0])) {
        status = STATUS_INVALID_LOCAL_PORT;
    }
    delete received;

    ULONG64 bodyStart = AlignUp(in.m_Position, 8);
    ULONG64 bodyEnd = bodyStart + bodyLength;
    if (NT_SUCCESS(status) && bodyEnd > kDbusMaxMessageBytes) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    if (NT_SUCCESS(status) && bodyEnd > in.m_Size) {
        status = STATUS_NO_DATA_DETECTED; // the rest has not arrived
    }
    for (ULONG64 at = in.m_Position; NT_SUCCESS(status) && at < bodyStart; ++at) {
        if (in.m_Data[at] != 0) {
            status = STATUS_INVALID_LOCAL_PORT; // the header's padding is zero bytes
        }
    }
    DbusValueVector body;
    if (NT_SUCCESS(status)) {
        status = ReadBody(order, in, bodyStart, bodyEnd, FieldValue(fields->m_Elements[DbusFieldSignature]), &body);
    }
    // Large messages are not kept twice; they encode from their values.
    DbusByteBuffer wire;
    if (NT_SUCCESS(status) && bodyEnd <= kDbusKeptWireBytes) {
        status = wire.Append(in.m_Data, bodyEnd);
    }
    if (!NT_SUCCESS(status)) {
        delete fields;
        reader.m_Position += in.m_Position;
        return status;
    }
    Destroy();
    m_Wire = std::move(wire);
    m_WireOrder = order;
    m_Type = type;
    m_Flags = flags;
    m_Serial = serial;
    m_HeaderFields = fields;
    m_Body = std::move(body);
    memcpy(m_FieldOrder, fieldOrder, sizeof(m_FieldOrder));
    m_FieldOrderCount = fieldCount;
    reader.m_Position += static_cast<ULONG>(bodyEnd);
    return STATUS_SUCCESS;
}
