// String storage, type nodes and the signature parser.

#include "dbus/dbus_types.h"

namespace {
thread_local LONG64 g_AllocationsBeforeFailure = -1;
} // namespace

void DbusFailAllocationsAfterForTest(LONG64 count) { g_AllocationsBeforeFailure = count; }

void *DbusAllocate(size_t size) noexcept
{
    if (g_AllocationsBeforeFailure >= 0 && g_AllocationsBeforeFailure-- == 0) {
        return nullptr;
    }
    return ExAllocatePoolWithTag(0, size == 0 ? 1 : size, QV_TAG_DBUS);
}

void DbusFree(void *block) noexcept
{
    if (block != nullptr) {
        ExFreePoolWithTag(block, QV_TAG_DBUS);
    }
}

// ---- DbusStringStorage ----

DbusStringStorage::DbusStringStorage(DbusStringStorage &&other) noexcept
    : m_InlineSize(other.m_InlineSize), m_HeapSize(other.m_HeapSize), m_HeapCapacity(other.m_HeapCapacity),
      m_HeapData(other.m_HeapData)
{
    memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
    memset(other.m_Inline, 0, sizeof(other.m_Inline));
    other.m_InlineSize = 1;
    other.m_HeapSize = 0;
    other.m_HeapCapacity = 0;
    other.m_HeapData = nullptr;
}

DbusStringStorage::~DbusStringStorage() { DbusFree(m_HeapData); }

void DbusStringStorage::MoveAssign(DbusStringStorage &other)
{
    if (&other == this) {
        return;
    }
    DbusFree(m_HeapData);
    memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
    m_InlineSize = other.m_InlineSize;
    m_HeapSize = other.m_HeapSize;
    m_HeapCapacity = other.m_HeapCapacity;
    m_HeapData = other.m_HeapData;
    memset(other.m_Inline, 0, sizeof(other.m_Inline));
    other.m_InlineSize = 1;
    other.m_HeapSize = 0;
    other.m_HeapCapacity = 0;
    other.m_HeapData = nullptr;
}

NTSTATUS DbusStringStorage::Append(const void *bytes, ULONG64 count)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (count == ~ULONG64{0}) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (m_HeapSize != 0) {
        ULONG64 used = m_HeapSize;
        ULONG64 size = used + count;
        if (size < used) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (m_HeapCapacity < size) {
            char *block = static_cast<char *>(DbusAllocate(size));
            if (block == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(block, m_HeapData, used);
            DbusFree(m_HeapData);
            m_HeapData = block;
            m_HeapCapacity = size;
        }
        memset(m_HeapData + used, 0, size - used);
        memcpy(m_HeapData + used - 1, bytes, count);
        m_HeapSize = size;
        return STATUS_SUCCESS;
    }
    ULONG64 used = m_InlineSize;
    if (used - 1 + count <= 31) {
        memcpy(m_Inline + used - 1, bytes, count);
        m_InlineSize += count;
        m_Inline[m_InlineSize - 1] = 0;
        return STATUS_SUCCESS;
    }
    ULONG64 size = used + count;
    if (size < used) {
        return STATUS_INTEGER_OVERFLOW;
    }
    char *block = m_HeapData;
    if (block == nullptr || m_HeapCapacity < size) {
        block = static_cast<char *>(DbusAllocate(size));
        if (block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        DbusFree(m_HeapData);
        m_HeapData = block;
        m_HeapCapacity = size;
    }
    memset(block, 0, size);
    memcpy(block, m_Inline, used);
    memcpy(block + used - 1, bytes, count);
    m_HeapSize = size;
    m_InlineSize = 0;
    return STATUS_SUCCESS;
}

NTSTATUS DbusStringStorage::AppendString(const DbusStringStorage &other)
{
    if (&other == this) {
        return STATUS_INVALID_PARAMETER;
    }
    return Append(other.CStr(), other.Length());
}

LONG64 DbusStringStorage::Find(const char *pattern) const
{
    const char *text = CStr();
    const char *found = strstr(text, pattern);
    return found == nullptr ? -1 : static_cast<LONG64>(found - text);
}

void DbusStringStorage::Clear()
{
    m_InlineSize = 1;
    memset(m_Inline, 0, sizeof(m_Inline));
    m_HeapSize = 0;
}

void DbusStringStorage::Truncate(ULONG64 length)
{
    if (length >= Length()) {
        return;
    }
    if (m_HeapSize != 0) {
        m_HeapData[length] = 0;
        m_HeapSize = length + 1;
    } else {
        m_Inline[length] = 0;
        m_InlineSize = length + 1;
    }
}

void FreeDbusHeapBuffer(DbusStringStorage &storage)
{
    storage.m_HeapSize = 0;
    DbusFree(storage.m_HeapData);
    storage.m_HeapData = nullptr;
    storage.m_HeapCapacity = 0;
}

// ---- DbusTypeNode ----

bool DbusTypeNode::IsValidTypeCode(int32_t code) { return code > 0 && code < 128 && strchr("abdeghinoqrstuvxy", code); }

bool DbusTypeNode::IsBasicType(int32_t code) { return code > 0 && code < 128 && strchr("bdghinoqstuxy", code); }

bool DbusTypeNode::IsFixedType(int32_t code) { return code > 0 && code < 128 && strchr("ybnqiuxtdh", code); }

ULONG DbusTypeNode::FixedSize(int32_t code)
{
    switch (code) {
    case 'y':
    case 'b': // held as one byte; four on the wire
        return 1;
    case 'n':
    case 'q':
        return 2;
    case 'i':
    case 'u':
    case 'h':
        return 4;
    case 'x':
    case 't':
    case 'd':
        return 8;
    default:
        return 0;
    }
}

ULONG DbusTypeNode::GetAlignment(int32_t code)
{
    switch (code) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case 'r':
    case 'e':
        return 8;
    default:
        return 1;
    }
}

DbusTypeNode::DbusTypeNode(char c) : m_TypeCode(IsValidTypeCode(static_cast<UCHAR>(c)) ? c : 0) {}

bool DbusTypeNode::Equals(const DbusTypeNode &other) const
{
    if (&other == this) {
        return true;
    }
    if (m_TypeCode != other.m_TypeCode || m_Children.Count() != other.m_Children.Count()) {
        return false;
    }
    for (ULONG64 i = 0; i < m_Children.Count(); ++i) {
        if (!m_Children[i].Equals(other.m_Children[i])) {
            return false;
        }
    }
    return true;
}

NTSTATUS DbusTypeNode::CopyFrom(const DbusTypeNode &source)
{
    if (&source == this) {
        return STATUS_SUCCESS;
    }
    m_TypeCode = source.m_TypeCode;
    ClearChildren(m_Children);
    if (!NT_SUCCESS(m_Children.Reserve(source.m_Children.Count()))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const DbusTypeNode &child : source.m_Children) {
        DbusTypeNode copy;
        NTSTATUS status = copy.CopyFrom(child);
        if (NT_SUCCESS(status)) {
            status = m_Children.Append(std::move(copy));
        }
        if (!NT_SUCCESS(status)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void DbusTypeNode::ClearChildren(DbusTypeList &children) { children.Release(); }

ULONG64 DbusTypeNode::NodeCount() const
{
    ULONG64 count = 1;
    for (const DbusTypeNode &child : m_Children) {
        count += child.NodeCount();
    }
    return count;
}

NTSTATUS DbusTypeNode::AppendSignatureText(DbusStringStorage &storage) const
{
    NTSTATUS status;
    switch (m_TypeCode) {
    case 0:
        return STATUS_INTERNAL_ERROR;
    case 'a':
        status = storage.AppendChar('a');
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Children.Count(); ++i) {
            status = m_Children[i].AppendSignatureText(storage);
        }
        return status;
    case 'r':
    case 'e':
        status = storage.AppendChar(m_TypeCode == 'r' ? '(' : '{');
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < m_Children.Count(); ++i) {
            status = m_Children[i].AppendSignatureText(storage);
        }
        return NT_SUCCESS(status) ? storage.AppendChar(m_TypeCode == 'r' ? ')' : '}') : status;
    default:
        return storage.AppendChar(static_cast<char>(m_TypeCode));
    }
}

// ---- ParseDbusSignature ----

namespace {

struct OpenContainer {
    int32_t Code;
    DbusTypeList *List;
};

} // namespace

DbusSignatureParseResult ParseDbusSignatureBytes(const char *signature, size_t length, ULONG maximumDepth)
{
    DbusSignatureParseResult result;
    if (length > kDbusMaxSignatureLength) {
        result.m_Status = STATUS_NAME_TOO_LONG;
        return result;
    }
    // At most one container per character: a fixed stack is enough.
    OpenContainer stack[kDbusMaxSignatureLength + 1];
    size_t top = 0;
    stack[0] = {0, &result.m_Types};
    // Arrays, structs and dict entries nest 32 deep each, counted apart
    // as the reference library counts them.
    ULONG arrays = 0;
    ULONG structs = 0;
    ULONG entries = 0;
    NTSTATUS status = STATUS_SUCCESS;

    auto push = [&](char code) -> NTSTATUS {
        DbusTypeList *list = stack[top].List;
        NTSTATUS s = list->Append(DbusTypeNode(code));
        if (!NT_SUCCESS(s)) {
            return STATUS_NO_MEMORY;
        }
        if (code == 'a' || code == 'r' || code == 'e') {
            stack[++top] = {code, &(*list)[list->Count() - 1].GetChildren()};
        }
        return STATUS_SUCCESS;
    };
    auto closeArrays = [&]() {
        while (top > 0 && stack[top].Code == 'a') {
            --top;
            --arrays;
        }
    };

    for (size_t i = 0; i < length && NT_SUCCESS(status); ++i) {
        char c = signature[i];
        if (top > maximumDepth) {
            status = STATUS_INVALID_SIGNATURE;
            break;
        }
        switch (c) {
        case '(':
            if (++structs > kDbusMaxStructDepth) {
                status = STATUS_INVALID_SIGNATURE;
                break;
            }
            status = push('r');
            break;
        case ')':
            if (stack[top].Code != 'r' || stack[top].List->Count() == 0) {
                status = STATUS_INVALID_SIGNATURE;
                break;
            }
            --top;
            --structs;
            closeArrays();
            break;
        case 'a':
            if (++arrays > kDbusMaxArrayDepth) {
                status = STATUS_INVALID_SIGNATURE;
                break;
            }
            status = push('a');
            break;
        case '{':
            if (stack[top].Code != 'a' || ++entries > kDbusMaxDictEntryDepth) {
                status = STATUS_INVALID_SIGNATURE;
                break;
            }
            status = push('e');
            break;
        case '}': {
            DbusTypeList *list = stack[top].List;
            if (stack[top].Code != 'e' || list->Count() != 2 || !(*list)[0].IsBasicType()) {
                status = STATUS_INVALID_SIGNATURE;
                break;
            }
            --top;
            --entries;
            closeArrays();
            break;
        }
        default:
            if (c == 'v' || DbusTypeNode::IsBasicType(static_cast<UCHAR>(c))) {
                // A dict entry holds exactly a key and a value.
                if (stack[top].Code == 'e' && stack[top].List->Count() >= 2) {
                    status = STATUS_INVALID_SIGNATURE;
                    break;
                }
                status = push(c);
                if (NT_SUCCESS(status)) {
                    closeArrays();
                }
            } else {
                status = STATUS_INVALID_SIGNATURE;
            }
            break;
        }
        // A container completed inside a full dict entry is refused too.
        if (NT_SUCCESS(status) && stack[top].Code == 'e' && stack[top].List->Count() > 2) {
            status = STATUS_INVALID_SIGNATURE;
        }
    }
    if (NT_SUCCESS(status) && top != 0) {
        status = STATUS_INVALID_SIGNATURE;
    }
    if (!NT_SUCCESS(status)) {
        DbusTypeNode::ClearChildren(result.m_Types);
        result.m_Status = status;
    }
    return result;
}

DbusSignatureParseResult ParseDbusSignature(const char *signature, ULONG maximumDepth)
{
    size_t length = strnlen(signature, kDbusMaxSignatureLength + 1);
    return ParseDbusSignatureBytes(signature, length, maximumDepth);
}
