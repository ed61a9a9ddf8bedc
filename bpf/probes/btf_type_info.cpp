// BTF type descriptions: building from BTF, printing, the compatibility rule.

#include "bpf/probes/btf_type_info.h"

#include <bpf/btf.h>

#include <cstring>
#include <new>

#include "runtime/base/status.h"

namespace {

constexpr char kStars[] = "**********";

void CopyTypeName(char *Destination, const char *Name)
{
    if (Name == nullptr) {
        Name = "";
    }
    size_t length = strnlen(Name, BTF_TYPE_INFO_NAME_SIZE - 1);
    memcpy(Destination, Name, length);
    Destination[length] = '\0';
}

} // namespace

BtfTypeInfo::BtfTypeInfo()
    : m_Kind(BTF_TYPE_INFO_VOID), m_PointerDepth(0), m_Printable{}, m_Encoding(0), m_Bits(0), m_ElementCount(0),
      m_Element(nullptr), m_TypeName{}, m_ReturnType(nullptr), m_Parameters(QV_TAG_BTF_TYPE_INFO)
{
}

BtfTypeInfo::~BtfTypeInfo() { Reset(); }

BtfTypeInfo::BtfTypeInfo(BtfTypeInfo &&Other) noexcept
    : m_Kind(Other.m_Kind), m_PointerDepth(Other.m_PointerDepth), m_Encoding(Other.m_Encoding),
      m_Bits(Other.m_Bits), m_ElementCount(Other.m_ElementCount), m_Element(Other.m_Element),
      m_ReturnType(Other.m_ReturnType), m_Parameters(std::move(Other.m_Parameters))
{
    memcpy(m_Printable, Other.m_Printable, sizeof(m_Printable));
    memcpy(m_TypeName, Other.m_TypeName, sizeof(m_TypeName));
    Other.m_Element = nullptr;
    Other.m_ReturnType = nullptr;
    Other.Reset();
}

BtfTypeInfo &BtfTypeInfo::operator=(BtfTypeInfo &&Other) noexcept
{
    if (this != &Other) {
        Reset();
        m_Kind = Other.m_Kind;
        m_PointerDepth = Other.m_PointerDepth;
        m_Encoding = Other.m_Encoding;
        m_Bits = Other.m_Bits;
        m_ElementCount = Other.m_ElementCount;
        m_Element = Other.m_Element;
        m_ReturnType = Other.m_ReturnType;
        m_Parameters = std::move(Other.m_Parameters);
        memcpy(m_Printable, Other.m_Printable, sizeof(m_Printable));
        memcpy(m_TypeName, Other.m_TypeName, sizeof(m_TypeName));
        Other.m_Element = nullptr;
        Other.m_ReturnType = nullptr;
        Other.Reset();
    }
    return *this;
}

void BtfTypeInfo::Reset()
{
    m_Kind = BTF_TYPE_INFO_VOID;
    m_PointerDepth = 0;
    m_Printable[0] = '\0';
    m_Encoding = 0;
    m_Bits = 0;
    m_ElementCount = 0;
    m_TypeName[0] = '\0';
    delete m_Element;
    m_Element = nullptr;
    delete m_ReturnType;
    m_ReturnType = nullptr;
    m_Parameters.Free();
}

const BtfTypeInfo *BtfTypeInfo::GetParameter(ULONG Index) const
{
    return Index < m_Parameters.Count() ? &m_Parameters[Index] : nullptr;
}

NTSTATUS BtfTypeInfo::FromBtf(const struct btf *Btf, ULONG Id, ULONG Depth)
{
    Reset();
    if (Depth > BTF_TYPE_INFO_MAX_DEPTH) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const struct btf_type *type = btf__type_by_id(Btf, Id);
    if (type == nullptr) {
        return STATUS_NOT_FOUND;
    }
    for (ULONG step = 0; step < BTF_TYPE_INFO_MAX_STEPS; ++step) {
        ULONG kind = btf_kind(type);
        switch (kind) {
        case BTF_KIND_UNKN:
            m_Kind = BTF_TYPE_INFO_VOID;
            return STATUS_SUCCESS;
        case BTF_KIND_INT: {
            ULONG data = 0;
            memcpy(&data, type + 1, sizeof(data));
            m_Bits = data & 0xFF;
            m_Encoding = (data >> 24) & 0xF;
            m_Kind = BTF_TYPE_INFO_INT;
            return STATUS_SUCCESS;
        }
        case BTF_KIND_ARRAY: {
            const struct btf_array *array = btf_array(type);
            m_ElementCount = array->nelems;
            m_Element = new (std::nothrow) BtfTypeInfo();
            if (m_Element == nullptr) {
                return STATUS_NO_MEMORY;
            }
            NTSTATUS status = m_Element->FromBtf(Btf, array->type, Depth + 1);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            m_Kind = BTF_TYPE_INFO_ARRAY;
            return STATUS_SUCCESS;
        }
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION:
        case BTF_KIND_ENUM:
        case BTF_KIND_ENUM64:
            m_Kind = static_cast<USHORT>(kind);
            CopyTypeName(m_TypeName, btf__name_by_offset(Btf, type->name_off));
            return STATUS_SUCCESS;
        case BTF_KIND_FWD:
            m_Kind = btf_kflag(type) ? BTF_TYPE_INFO_UNION : BTF_TYPE_INFO_STRUCT;
            CopyTypeName(m_TypeName, btf__name_by_offset(Btf, type->name_off));
            return STATUS_SUCCESS;
        case BTF_KIND_FUNC_PROTO:
            return BuildPrototype(Btf, type, Depth);
        case BTF_KIND_FLOAT:
            m_Bits = 8 * type->size;
            m_Kind = BTF_TYPE_INFO_FLOAT;
            return STATUS_SUCCESS;
        case BTF_KIND_DATASEC:
            return STATUS_NOT_SUPPORTED;
        case BTF_KIND_PTR:
        case BTF_KIND_FUNC:
        case BTF_KIND_TYPEDEF:
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_RESTRICT:
        case BTF_KIND_VAR:
        case BTF_KIND_DECL_TAG:
        case BTF_KIND_TYPE_TAG:
            if (kind == BTF_KIND_PTR) {
                ++m_PointerDepth;
            } else if (kind == BTF_KIND_FUNC) {
                m_Kind = BTF_TYPE_INFO_FUNCTION;
            }
            type = btf__type_by_id(Btf, type->type);
            if (type == nullptr) {
                return STATUS_NOT_FOUND;
            }
            break;
        default:
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS BtfTypeInfo::BuildPrototype(const struct btf *Btf, const void *Type, ULONG Depth)
{
    const struct btf_type *type = static_cast<const struct btf_type *>(Type);
    m_PointerDepth = 0;
    m_Kind = BTF_TYPE_INFO_FUNCTION;
    m_ReturnType = new (std::nothrow) BtfTypeInfo();
    if (m_ReturnType == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = m_ReturnType->FromBtf(Btf, type->type, Depth + 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const struct btf_param *params = btf_params(type);
    ULONG count = btf_vlen(type);
    // A C prototype "(void)" is one parameter of type 0: no parameters.
    if (count == 1 && params[0].type == 0) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < count; ++i) {
        BtfTypeInfo parameter;
        status = parameter.FromBtf(Btf, params[i].type, Depth + 1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = m_Parameters.Append(std::move(parameter));
        if (!NT_SUCCESS(status)) {
            return STATUS_NO_MEMORY;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BtfTypeInfo::FromBtfByName(const struct btf *Btf, const char *Name, ULONG Kind)
{
    Reset();
    LONG id = Kind != 0 ? btf__find_by_name_kind(Btf, Name, Kind) : btf__find_by_name(Btf, Name);
    if (id < 0) {
        return STATUS_NOT_FOUND;
    }
    return FromBtf(Btf, static_cast<ULONG>(id), 0);
}

NTSTATUS BtfTypeInfo::Copy(const BtfTypeInfo &Source)
{
    if (&Source == this) {
        return STATUS_SUCCESS;
    }
    Reset();
    m_Kind = Source.m_Kind;
    m_PointerDepth = Source.m_PointerDepth;
    m_Encoding = Source.m_Encoding;
    m_Bits = Source.m_Bits;
    m_ElementCount = Source.m_ElementCount;
    memcpy(m_TypeName, Source.m_TypeName, sizeof(m_TypeName));
    memcpy(m_Printable, Source.m_Printable, sizeof(m_Printable));
    if (Source.m_Element != nullptr) {
        m_Element = new (std::nothrow) BtfTypeInfo();
        if (m_Element == nullptr) {
            return STATUS_NO_MEMORY;
        }
        NTSTATUS status = m_Element->Copy(*Source.m_Element);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Source.m_ReturnType != nullptr) {
        m_ReturnType = new (std::nothrow) BtfTypeInfo();
        if (m_ReturnType == nullptr) {
            return STATUS_NO_MEMORY;
        }
        NTSTATUS status = m_ReturnType->Copy(*Source.m_ReturnType);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    for (const BtfTypeInfo &source : Source.m_Parameters) {
        BtfTypeInfo parameter;
        NTSTATUS status = parameter.Copy(source);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!NT_SUCCESS(m_Parameters.Append(std::move(parameter)))) {
            return STATUS_NO_MEMORY;
        }
    }
    return STATUS_SUCCESS;
}

const char *BtfTypeInfo::GetName() const
{
    if (m_Printable[0] == '\0') {
        FormatName();
    }
    return m_Printable;
}

void BtfTypeInfo::FormatName() const
{
    const ULONG size = sizeof(m_Printable);
    const char *space = m_PointerDepth > 0 ? " " : "";
    int stars = static_cast<int>(m_PointerDepth < 10 ? m_PointerDepth : 10);
    ULONG used = 0;
    ULONG written = 0;
    NTSTATUS status = STATUS_SUCCESS;

    switch (m_Kind) {
    case BTF_TYPE_INFO_VOID:
        status = QvSnprintf(&used, m_Printable, size, "void%s%.*s", space, stars, kStars);
        break;
    case BTF_TYPE_INFO_INT:
        status = QvSnprintf(&used, m_Printable, size, "%s%s%u%s%.*s", (m_Encoding & BTF_TYPE_INFO_SIGNED) ? "s" : "u",
                            (m_Encoding & BTF_TYPE_INFO_CHAR) ? "char" : ((m_Encoding & BTF_TYPE_INFO_BOOL) ? "bool" : ""),
                            m_Bits, space, stars, kStars);
        break;
    case BTF_TYPE_INFO_ARRAY:
        status = QvSnprintf(&used, m_Printable, size, "%s[%u]%s%.*s", m_Element != nullptr ? m_Element->GetName() : "",
                            m_ElementCount, space, stars, kStars);
        break;
    case BTF_TYPE_INFO_STRUCT:
    case BTF_TYPE_INFO_UNION:
    case BTF_TYPE_INFO_ENUM:
    case BTF_TYPE_INFO_ENUM64: {
        const char *word = m_Kind == BTF_TYPE_INFO_STRUCT ? "struct" : (m_Kind == BTF_TYPE_INFO_UNION ? "union" : "enum");
        status = QvSnprintf(&used, m_Printable, size, "%s %s%s%.*s", word, m_TypeName, space, stars, kStars);
        break;
    }
    case BTF_TYPE_INFO_FUNCTION: {
        status = QvSnprintf(&written, m_Printable, size, "%s (",
                            m_ReturnType != nullptr ? m_ReturnType->GetName() : "");
        used = written;
        size_t count = m_Parameters.Count();
        for (size_t i = 0; NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && i < count; ++i) {
            status = QvSnprintf(&written, m_Printable + used, size - used, i + 1 < count ? "%s, " : "%s",
                                m_Parameters[i].GetName());
            used += written;
        }
        if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
            status = QvSnprintf(&written, m_Printable + used, size - used, ")");
        }
        break;
    }
    case BTF_TYPE_INFO_FLOAT:
        status = QvSnprintf(&used, m_Printable, size, "f%u%s%.*s", m_Bits, space, stars, kStars);
        break;
    default:
        m_Printable[0] = '\0';
        return;
    }
    if (status == STATUS_BUFFER_OVERFLOW) {
        memcpy(m_Printable + size - 4, "...", 4);
    } else if (!NT_SUCCESS(status)) {
        memcpy(m_Printable, "(error)", sizeof("(error)"));
    }
}

NTSTATUS BtfTypeInfo::CheckCompatible(const BtfTypeInfo &Probe) const
{
    if (m_PointerDepth != Probe.m_PointerDepth) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (m_Kind != Probe.m_Kind) {
        // A void in the probe accepts any kernel type of the same depth.
        return Probe.m_Kind == BTF_TYPE_INFO_VOID ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
    }
    switch (m_Kind) {
    case BTF_TYPE_INFO_VOID:
        return STATUS_SUCCESS;
    case BTF_TYPE_INFO_INT:
        return m_Bits == Probe.m_Bits ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
    case BTF_TYPE_INFO_ARRAY:
        if (m_ElementCount != Probe.m_ElementCount) {
            return STATUS_JSON_ARRAY_LIMIT;
        }
        if (m_Element == nullptr || Probe.m_Element == nullptr ||
            !NT_SUCCESS(m_Element->CheckCompatible(*Probe.m_Element))) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        return STATUS_SUCCESS;
    case BTF_TYPE_INFO_STRUCT:
    case BTF_TYPE_INFO_UNION:
    case BTF_TYPE_INFO_ENUM:
    case BTF_TYPE_INFO_ENUM64:
        if (m_TypeName[0] == '\0' || Probe.m_TypeName[0] == '\0') {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return strncmp(m_TypeName, Probe.m_TypeName, BTF_TYPE_INFO_NAME_SIZE) == 0 ? STATUS_SUCCESS
                                                                                  : STATUS_OBJECT_TYPE_MISMATCH;
    case BTF_TYPE_INFO_FUNCTION:
        if (m_Parameters.Count() < Probe.m_Parameters.Count()) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        for (size_t i = 0; i < Probe.m_Parameters.Count(); ++i) {
            if (!NT_SUCCESS(m_Parameters[i].CheckCompatible(Probe.m_Parameters[i]))) {
                return static_cast<NTSTATUS>(static_cast<ULONG>(STATUS_INVALID_PARAMETER_1) + static_cast<ULONG>(i));
            }
        }
        return STATUS_SUCCESS;
    case BTF_TYPE_INFO_FLOAT:
        return Probe.m_Bits < m_Bits ? STATUS_INTEGER_OVERFLOW : STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
