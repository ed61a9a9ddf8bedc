// Value construction, containers, comparison and text form.

#include "dbus/dbus_value.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

const DbusTypeNode &DbusBasicTypeNode(int32_t code)
{
    // One node per code, built once; they own no children.
    static const DbusTypeNode kNodes[] = {
        DbusTypeNode('y'), DbusTypeNode('b'), DbusTypeNode('n'), DbusTypeNode('q'), DbusTypeNode('i'),
        DbusTypeNode('u'), DbusTypeNode('x'), DbusTypeNode('t'), DbusTypeNode('d'), DbusTypeNode('h'),
        DbusTypeNode('s'), DbusTypeNode('o'), DbusTypeNode('g'), DbusTypeNode('v'), DbusTypeNode(),
    };
    static const char kCodes[] = "ybnqiuxtdhsogv";
    const char *at = code > 0 && code < 128 ? strchr(kCodes, code) : nullptr;
    return kNodes[at == nullptr ? 14 : at - kCodes];
}

// ---- validity ----

bool IsValidDbusObjectPath(const char *text, size_t length)
{
    if (length == 0 || text[0] != '/') {
        return false;
    }
    if (length == 1) {
        return true;
    }
    bool elementEmpty = true;
    for (size_t i = 1; i < length; ++i) {
        char c = text[i];
        if (c == '/') {
            if (elementEmpty) {
                return false;
            }
            elementEmpty = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            elementEmpty = false;
        } else {
            return false;
        }
    }
    return !elementEmpty;
}

bool IsValidDbusUtf8(const UCHAR *text, size_t length)
{
    size_t i = 0;
    while (i < length) {
        // Eight ASCII bytes without NUL at a time: most texts are plain.
        if (length - i >= 8) {
            uint64_t word;
            memcpy(&word, text + i, 8);
            constexpr uint64_t kLow = 0x0101010101010101ull;
            constexpr uint64_t kHigh = 0x8080808080808080ull;
            if (((word | ((word - kLow) & ~word)) & kHigh) == 0) {
                i += 8;
                continue;
            }
        }
        UCHAR c = text[i];
        if (c < 0x80) {
            if (c == 0) {
                return false;
            }
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (length - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            UCHAR next = text[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// ---- creation ----

void DeleteDbusValue(DbusValue *value) { delete value; }

void FreeDbusBasicValue(DbusValue *value) { DbusFree(value); }

void DeleteDbusStringStorage(DbusStringStorage *storage)
{
    if (storage != nullptr) {
        storage->~DbusStringStorage();
        DbusFree(storage);
    }
}

DbusString *CreateDbusStringBytes(const char *text, size_t length)
{
    if (length > kDbusMaxBuiltString) {
        return nullptr;
    }
    DbusString *value = new DbusString();
    if (value != nullptr && !NT_SUCCESS(value->m_Text.m_Storage.Append(text, length))) {
        delete value;
        value = nullptr;
    }
    return value;
}

DbusString *CreateDbusString(const char *text) { return CreateDbusStringBytes(text, strlen(text)); }

DbusObjectPath *CreateDbusObjectPath(const char *text)
{
    size_t length = strnlen(text, kDbusMaxBuiltString + 1);
    if (length > kDbusMaxBuiltString || !IsValidDbusObjectPath(text, length)) {
        return nullptr;
    }
    DbusObjectPath *value = new DbusObjectPath();
    if (value != nullptr && !NT_SUCCESS(value->m_Text.m_Storage.Append(text, length))) {
        delete value;
        value = nullptr;
    }
    return value;
}

DbusStruct *CreateDbusStruct(const DbusTypeNode &node)
{
    if (node.GetTypeCode() != 'r' || node.GetChildren().Count() == 0) {
        return nullptr;
    }
    DbusStruct *value = new DbusStruct();
    if (value == nullptr) {
        return nullptr;
    }
    if (!NT_SUCCESS(value->m_Type.CopyFrom(node)) ||
        !NT_SUCCESS(value->m_Members.Reserve(node.GetChildren().Count()))) {
        delete value;
        return nullptr;
    }
    for (const DbusTypeNode &member : node.GetChildren()) {
        DbusValue *created = CreateDbusValueForType(member);
        if (created == nullptr || !NT_SUCCESS(value->m_Members.PushBack(created))) {
            delete created;
            delete value;
            return nullptr;
        }
    }
    return value;
}

DbusArray *CreateDbusArray(const DbusTypeNode &node, ULONG64 count)
{
    if (node.GetTypeCode() != 'a' || node.GetChildren().Count() != 1 || count > kDbusMaxObjectElements) {
        return nullptr;
    }
    DbusArray *value = new DbusArray();
    if (value == nullptr) {
        return nullptr;
    }
    if (!NT_SUCCESS(value->m_Type.CopyFrom(node)) || !NT_SUCCESS(value->m_Elements.Reserve(count))) {
        delete value;
        return nullptr;
    }
    for (ULONG64 i = 0; i < count; ++i) {
        DbusValue *empty = nullptr;
        value->m_Elements.PushBack(empty); // reserved above: cannot fail
    }
    return value;
}

DbusVariant *CreateDbusVariant(DbusValue *&holder)
{
    DbusVariant *variant = new DbusVariant();
    if (variant != nullptr) {
        variant->m_Value = holder;
        holder = nullptr;
    }
    return variant;
}

DbusValue *CreateDbusValueForType(const DbusTypeNode &node)
{
    switch (node.GetTypeCode()) {
    case 'y':
        return new DbusByte();
    case 'b':
        return new DbusBoolean();
    case 'n':
        return new DbusInt16();
    case 'q':
        return new DbusUInt16();
    case 'i':
        return new DbusInt32();
    case 'u':
        return new DbusUInt32();
    case 'x':
        return new DbusInt64();
    case 't':
        return new DbusUInt64();
    case 'd':
        return new DbusDouble();
    case 'h':
        return new DbusUnixFd();
    case 's':
        return new DbusString();
    case 'o':
        return CreateDbusObjectPath("/");
    case 'g':
        return new DbusSignature();
    case 'v':
        return new DbusVariant();
    case 'a':
        return CreateDbusArray(node, 0);
    case 'r':
        return CreateDbusStruct(node);
    case 'e': {
        if (node.GetChildren().Count() != 2) {
            return nullptr;
        }
        DbusDictEntry *entry = new DbusDictEntry();
        if (entry != nullptr && !NT_SUCCESS(entry->m_Type.CopyFrom(node))) {
            delete entry;
            entry = nullptr;
        }
        return entry;
    }
    default:
        return nullptr;
    }
}

namespace {

ULONG64 NodeCost(const DbusTypeNode &node)
{
    ULONG64 cost = 0;
    ULONG64 children = node.GetChildren().Count();
    if (children != 0) {
        cost += children * sizeof(DbusTypeNode) + sizeof(POOL_HEADER); // copies reserve exactly
    }
    for (const DbusTypeNode &child : node.GetChildren()) {
        cost += NodeCost(child);
    }
    return cost;
}

} // namespace

ULONG64 DbusValueFootprint(const DbusTypeNode &node)
{
    constexpr ULONG64 kHeader = sizeof(POOL_HEADER);
    switch (node.GetTypeCode()) {
    case 's':
    case 'o':
        return sizeof(DbusString) + kHeader;
    case 'g':
        return sizeof(DbusSignature) + kHeader;
    case 'v':
        return sizeof(DbusVariant) + kHeader;
    case 'a':
        return sizeof(DbusArray) + kHeader + NodeCost(node);
    case 'e':
        return sizeof(DbusDictEntry) + kHeader + NodeCost(node);
    case 'r': {
        ULONG64 cost =
            sizeof(DbusStruct) + kHeader + NodeCost(node) + kHeader + node.GetChildren().Count() * sizeof(DbusValue *);
        for (const DbusTypeNode &member : node.GetChildren()) {
            cost += DbusValueFootprint(member);
        }
        return cost;
    }
    default:
        return sizeof(DbusUInt64) + kHeader;
    }
}

// ---- containers ----

NTSTATUS DbusValueVector::PushBack(DbusValue *&holder)
{
    NTSTATUS status = Append(std::move(holder));
    if (NT_SUCCESS(status)) {
        holder = nullptr;
    }
    return status;
}

void DbusValueVector::Clear()
{
    for (ULONG64 i = 0; i < m_Count; ++i) {
        delete m_Elements[i];
    }
    Release();
}

DbusVariant::~DbusVariant() { delete m_Value; }

DbusArray::~DbusArray() { DbusFree(m_Packed); }

DbusDictEntry::~DbusDictEntry()
{
    delete m_Key;
    delete m_Value;
}

namespace {

// Wraps a non-variant in a variant when the slot's type is 'v'.
NTSTATUS WrapForSlot(const DbusTypeNode &slotType, DbusValue *&holder)
{
    if (slotType.GetTypeCode() == 'v' && holder->GetTypeCode() != 'v') {
        DbusValue *variant = CreateDbusVariant(holder);
        if (variant == nullptr) {
            return STATUS_NO_MEMORY;
        }
        holder = variant;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DbusArray::Append(DbusValue *&holder)
{
    if (holder == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ElementCount() >= kDbusMaxObjectElements) {
        status = STATUS_JSON_ARRAY_LIMIT;
    } else if (IsPacked()) {
        status = STATUS_NOT_SUPPORTED; // read-only once packed
    }
    if (NT_SUCCESS(status)) {
        status = WrapForSlot(ElementType(), holder);
    }
    if (NT_SUCCESS(status) && !holder->GetSignature().Equals(ElementType())) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (NT_SUCCESS(status)) {
        status = m_Elements.PushBack(holder);
    }
    if (!NT_SUCCESS(status)) {
        delete holder;
        holder = nullptr;
    }
    return status;
}

NTSTATUS DbusStruct::SetMember(ULONG64 index, DbusValue *&holder)
{
    if (index >= m_Type.GetChildren().Count() || index >= m_Members.Count()) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (holder == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const DbusTypeNode &memberType = m_Type.GetChildren()[index];
    NTSTATUS status = WrapForSlot(memberType, holder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!holder->GetSignature().Equals(memberType)) {
        delete holder;
        holder = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    delete m_Members[index];
    m_Members[index] = holder;
    holder = nullptr;
    return STATUS_SUCCESS;
}

DbusValue *DbusArray::CopyElement(ULONG64 index) const
{
    if (!IsPacked()) {
        if (index >= m_Elements.Count() || m_Elements[index] == nullptr) {
            return nullptr;
        }
        // Only fixed-size elements are copied this way; others are read in place.
        if (!DbusTypeNode::IsFixedType(m_Elements[index]->GetTypeCode())) {
            return nullptr;
        }
    } else if (index >= m_PackedCount) {
        return nullptr;
    }
    DbusValue *value = CreateDbusValueForType(ElementType());
    if (value == nullptr) {
        return nullptr;
    }
    const void *from = IsPacked() ? m_Packed + index * DbusTypeNode::FixedSize(ElementType().GetTypeCode())
                                  : DbusFixedAddress(m_Elements[index]);
    void *to = const_cast<void *>(DbusFixedAddress(value));
    memcpy(to, from, DbusTypeNode::FixedSize(ElementType().GetTypeCode()));
    return value;
}

// ---- comparison ----

namespace {

} // namespace

// The address of a numeric value's number, null for any other class.
const void *DbusFixedAddress(const DbusValue *value)
{
    switch (value->GetTypeCode()) {
    case 'y':
        return &static_cast<const DbusByte *>(value)->m_Value;
    case 'b':
        return &static_cast<const DbusBoolean *>(value)->m_Value;
    case 'n':
        return &static_cast<const DbusInt16 *>(value)->m_Value;
    case 'q':
        return &static_cast<const DbusUInt16 *>(value)->m_Value;
    case 'i':
        return &static_cast<const DbusInt32 *>(value)->m_Value;
    case 'u':
        return &static_cast<const DbusUInt32 *>(value)->m_Value;
    case 'x':
        return &static_cast<const DbusInt64 *>(value)->m_Value;
    case 't':
        return &static_cast<const DbusUInt64 *>(value)->m_Value;
    case 'd':
        return &static_cast<const DbusDouble *>(value)->m_Value;
    case 'h':
        return &static_cast<const DbusUnixFd *>(value)->m_Value;
    default:
        return nullptr;
    }
}

namespace {

bool FixedBytesEqual(int32_t code, const void *a, const void *b)
{
    if (code == 'd') {
        double x;
        double y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y;
    }
    return memcmp(a, b, DbusTypeNode::FixedSize(code)) == 0;
}

// One slot of an array for comparison: a packed number or a value.
struct Slot {
    const DbusValue *Value;
    const void *Packed;
};

Slot SlotAt(const DbusArray &array, ULONG64 i)
{
    if (array.IsPacked()) {
        return {nullptr, array.PackedData() + i * DbusTypeNode::FixedSize(array.ElementType().GetTypeCode())};
    }
    return {array.m_Elements[i], nullptr};
}

bool SlotsEqual(int32_t packedCode, const Slot &a, const Slot &b)
{
    if (a.Packed == nullptr && b.Packed == nullptr) {
        if (a.Value == nullptr || b.Value == nullptr) {
            return a.Value == b.Value;
        }
        return a.Value->Equals(*b.Value);
    }
    const Slot &packed = a.Packed != nullptr ? a : b;
    const Slot &other = a.Packed != nullptr ? b : a;
    if (other.Packed != nullptr) {
        return FixedBytesEqual(packedCode, packed.Packed, other.Packed);
    }
    if (other.Value == nullptr || other.Value->GetTypeCode() != packedCode) {
        return false;
    }
    return FixedBytesEqual(packedCode, packed.Packed, DbusFixedAddress(other.Value));
}

bool VectorsEqual(const DbusValueVector &a, const DbusValueVector &b)
{
    if (a.Count() != b.Count()) {
        return false;
    }
    for (ULONG64 i = 0; i < a.Count(); ++i) {
        if (!SlotsEqual(0, {a[i], nullptr}, {b[i], nullptr})) {
            return false;
        }
    }
    return true;
}

bool OptionalEqual(const DbusValue *a, const DbusValue *b)
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->Equals(*b);
}

} // namespace

template <typename T, int32_t Code>
bool DbusFixedValue<T, Code>::Equals(const DbusValue &other) const
{
    if (other.GetTypeCode() != Code) {
        return false;
    }
    return m_Value == static_cast<const DbusFixedValue<T, Code> &>(other).m_Value;
}

bool DbusString::Equals(const DbusValue &other) const
{
    return other.GetTypeCode() == 's' && Text() == static_cast<const DbusString &>(other).Text();
}

bool DbusObjectPath::Equals(const DbusValue &other) const
{
    return other.GetTypeCode() == 'o' && Text() == static_cast<const DbusObjectPath &>(other).Text();
}

bool DbusSignature::Equals(const DbusValue &other) const
{
    if (other.GetTypeCode() != 'g') {
        return false;
    }
    const DbusTypeList &theirs = static_cast<const DbusSignature &>(other).m_Types;
    if (theirs.Count() != m_Types.Count()) {
        return false;
    }
    for (ULONG64 i = 0; i < m_Types.Count(); ++i) {
        if (!m_Types[i].Equals(theirs[i])) {
            return false;
        }
    }
    return true;
}

bool DbusVariant::Equals(const DbusValue &other) const
{
    return other.GetTypeCode() == 'v' && OptionalEqual(m_Value, static_cast<const DbusVariant &>(other).m_Value);
}

bool DbusArray::Equals(const DbusValue &other) const
{
    if (other.GetTypeCode() != 'a') {
        return false;
    }
    const DbusArray &theirs = static_cast<const DbusArray &>(other);
    if (ElementCount() != theirs.ElementCount()) {
        return false;
    }
    if (!IsPacked() && !theirs.IsPacked()) {
        return VectorsEqual(m_Elements, theirs.m_Elements);
    }
    int32_t code = (IsPacked() ? this : &theirs)->ElementType().GetTypeCode();
    if (IsPacked() && theirs.IsPacked() && theirs.ElementType().GetTypeCode() != code) {
        return false;
    }
    for (ULONG64 i = 0; i < ElementCount(); ++i) {
        if (!SlotsEqual(code, SlotAt(*this, i), SlotAt(theirs, i))) {
            return false;
        }
    }
    return true;
}

bool DbusStruct::Equals(const DbusValue &other) const
{
    return other.GetTypeCode() == 'r' && VectorsEqual(m_Members, static_cast<const DbusStruct &>(other).m_Members);
}

bool DbusDictEntry::Equals(const DbusValue &other) const
{
    if (other.GetTypeCode() != 'e') {
        return false;
    }
    const DbusDictEntry &theirs = static_cast<const DbusDictEntry &>(other);
    return OptionalEqual(m_Key, theirs.m_Key) && OptionalEqual(m_Value, theirs.m_Value);
}

// ---- text form ----

namespace {

// The formatting stays at the call so the compiler checks each format.
#define QV_DBUS_APPEND_FORMATTED(storage, ...)                                                                         \
    [&]() {                                                                                                            \
        char formatted_[64];                                                                                           \
        int written_ = snprintf(formatted_, sizeof(formatted_), __VA_ARGS__);                                          \
        if (written_ < 0 || static_cast<size_t>(written_) >= sizeof(formatted_)) {                                     \
            return STATUS_UNSUCCESSFUL;                                                                                \
        }                                                                                                              \
        return (storage).Append(formatted_, static_cast<ULONG64>(written_));                                           \
    }()

NTSTATUS FixedText(DbusStringStorage &storage, int32_t code, const void *number)
{
    switch (code) {
    case 'y':
        return QV_DBUS_APPEND_FORMATTED(storage, "%hhu", *static_cast<const uint8_t *>(number));
    case 'b':
        return storage.AppendCStr(*static_cast<const uint8_t *>(number) != 0 ? "true" : "false");
    case 'n': {
        int16_t v;
        memcpy(&v, number, 2);
        return QV_DBUS_APPEND_FORMATTED(storage, "%hd", v);
    }
    case 'q': {
        uint16_t v;
        memcpy(&v, number, 2);
        return QV_DBUS_APPEND_FORMATTED(storage, "%hu", v);
    }
    case 'i': {
        int32_t v;
        memcpy(&v, number, 4);
        return QV_DBUS_APPEND_FORMATTED(storage, "%d", v);
    }
    case 'u':
    case 'h': {
        uint32_t v;
        memcpy(&v, number, 4);
        return QV_DBUS_APPEND_FORMATTED(storage, "%u", v);
    }
    case 'x': {
        int64_t v;
        memcpy(&v, number, 8);
        return QV_DBUS_APPEND_FORMATTED(storage, "%" PRId64, v);
    }
    case 't': {
        uint64_t v;
        memcpy(&v, number, 8);
        return QV_DBUS_APPEND_FORMATTED(storage, "%" PRIu64, v);
    }
    case 'd': {
        double v;
        memcpy(&v, number, 8);
        // JSON has no NaN or infinity.
        if (!std::isfinite(v)) {
            return storage.AppendCStr("null");
        }
        return QV_DBUS_APPEND_FORMATTED(storage, "%e", v);
    }
    default:
        return STATUS_INTERNAL_ERROR;
    }
}

// Runs an appending step; on failure the storage is cut back to where it
// was, so a failed conversion leaves the target as it was.
template <typename Step>
NTSTATUS Atomically(DbusStringStorage &storage, Step step)
{
    ULONG64 before = storage.Length();
    NTSTATUS status = step();
    if (!NT_SUCCESS(status)) {
        storage.Truncate(before);
    }
    return status;
}

NTSTATUS OptionalText(DbusStringStorage &storage, const DbusValue *value)
{
    return value == nullptr ? storage.AppendCStr("null") : value->ToText(storage);
}

NTSTATUS ListText(DbusStringStorage &storage, ULONG64 count, const auto &textOf)
{
    return Atomically(storage, [&]() {
        NTSTATUS status = storage.AppendCStr("[ ");
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < count; ++i) {
            status = textOf(i);
            if (NT_SUCCESS(status)) {
                status = storage.AppendCStr(i + 1 < count ? ", " : " ");
            }
        }
        return NT_SUCCESS(status) ? storage.AppendChar(']') : status;
    });
}

} // namespace

template <typename T, int32_t Code>
NTSTATUS DbusFixedValue<T, Code>::ToText(DbusStringStorage &storage) const
{
    if constexpr (Code == 'b') {
        uint8_t v = m_Value ? 1 : 0;
        return FixedText(storage, Code, &v);
    } else {
        return FixedText(storage, Code, &m_Value);
    }
}

NTSTATUS DbusString::ToText(DbusStringStorage &storage) const
{
    DbusStringStorage quoted;
    NTSTATUS status = quoted.AppendChar('"');
    const DbusStringStorage &text = Text();
    const UCHAR *bytes = reinterpret_cast<const UCHAR *>(text.CStr());
    ULONG64 length = text.Length();
    ULONG64 runStart = 0;
    auto flush = [&](ULONG64 end) {
        if (NT_SUCCESS(status) && end > runStart) {
            status = quoted.Append(bytes + runStart, end - runStart);
        }
    };
    for (ULONG64 i = 0; NT_SUCCESS(status) && i < length; ++i) {
        UCHAR c = bytes[i];
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        flush(i);
        runStart = i + 1;
        if (!NT_SUCCESS(status)) {
            break;
        }
        switch (c) {
        case 0:
            break;
        case '\b':
            status = quoted.AppendCStr("\\b");
            break;
        case '\t':
            status = quoted.AppendCStr("\\t");
            break;
        case '\n':
            status = quoted.AppendCStr("\\n");
            break;
        case '\f':
            status = quoted.AppendCStr("\\f");
            break;
        case '\r':
            status = quoted.AppendCStr("\\r");
            break;
        case '"':
            status = quoted.AppendCStr("\\\"");
            break;
        case '\\':
            status = quoted.AppendCStr("\\\\");
            break;
        default: // other control bytes: raw ones would corrupt logs and JSON
            status = QV_DBUS_APPEND_FORMATTED(quoted, "\\u%04x", static_cast<unsigned>(c));
            break;
        }
    }
    flush(length);
    if (NT_SUCCESS(status)) {
        status = quoted.AppendChar('"');
    }
    return NT_SUCCESS(status) ? storage.AppendString(quoted) : status;
}

NTSTATUS DbusObjectPath::ToText(DbusStringStorage &storage) const
{
    return Atomically(storage, [&]() {
        NTSTATUS status = storage.AppendChar('"');
        if (NT_SUCCESS(status)) {
            status = storage.AppendString(Text());
        }
        return NT_SUCCESS(status) ? storage.AppendChar('"') : status;
    });
}

NTSTATUS DbusSignature::ToText(DbusStringStorage &storage) const
{
    return Atomically(storage, [&]() {
        NTSTATUS status = storage.AppendChar('"');
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Types.Count(); ++i) {
            status = m_Types[i].AppendSignatureText(storage);
        }
        return NT_SUCCESS(status) ? storage.AppendChar('"') : status;
    });
}

NTSTATUS DbusVariant::ToText(DbusStringStorage &storage) const
{
    return Atomically(storage, [&]() { return OptionalText(storage, m_Value); });
}

NTSTATUS DbusArray::ToText(DbusStringStorage &storage) const
{
    if (IsPacked()) {
        int32_t code = ElementType().GetTypeCode();
        ULONG size = DbusTypeNode::FixedSize(code);
        return ListText(storage, m_PackedCount,
                        [&](ULONG64 i) { return FixedText(storage, code, m_Packed + i * size); });
    }
    return ListText(storage, m_Elements.Count(), [&](ULONG64 i) { return OptionalText(storage, m_Elements[i]); });
}

NTSTATUS DbusStruct::ToText(DbusStringStorage &storage) const
{
    return ListText(storage, m_Members.Count(), [&](ULONG64 i) { return OptionalText(storage, m_Members[i]); });
}

NTSTATUS DbusDictEntry::ToText(DbusStringStorage &storage) const
{
    return Atomically(storage, [&]() {
        NTSTATUS status = storage.AppendCStr("{ ");
        if (NT_SUCCESS(status)) {
            status = m_Key != nullptr && m_Key->GetTypeCode() == 's' ? m_Key->ToText(storage)
                                                                     : storage.AppendCStr("\"null\"");
        }
        if (NT_SUCCESS(status)) {
            status = storage.AppendCStr(": ");
        }
        if (NT_SUCCESS(status)) {
            status = OptionalText(storage, m_Value);
        }
        return NT_SUCCESS(status) ? storage.AppendCStr(" }") : status;
    });
}

// Marshal and Unmarshal of these are instantiated in dbus_wire.cpp.
template class DbusFixedValue<uint8_t, 'y'>;
template class DbusFixedValue<bool, 'b'>;
template class DbusFixedValue<int16_t, 'n'>;
template class DbusFixedValue<uint16_t, 'q'>;
template class DbusFixedValue<int32_t, 'i'>;
template class DbusFixedValue<uint32_t, 'u'>;
template class DbusFixedValue<int64_t, 'x'>;
template class DbusFixedValue<uint64_t, 't'>;
template class DbusFixedValue<double, 'd'>;
template class DbusFixedValue<uint32_t, 'h'>;
