#pragma once
// A small, self-contained description of one BTF type, built from an
// object's or the kernel's BTF, printable as a short C-like name, and
// compared by one fixed rule to tell whether a probe's prototype fits the
// running kernel's function.

#include "bpf/probes/probe_pool_tags.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool_array.h"

struct btf;

// Kinds a description can have (BTF kind numbers); pointers are not a kind,
// they are counted in the pointer depth.
enum : USHORT {
    BTF_TYPE_INFO_VOID = 0,
    BTF_TYPE_INFO_INT = 1,
    BTF_TYPE_INFO_ARRAY = 3,
    BTF_TYPE_INFO_STRUCT = 4,
    BTF_TYPE_INFO_UNION = 5,
    BTF_TYPE_INFO_ENUM = 6,
    BTF_TYPE_INFO_FUNCTION = 12,
    BTF_TYPE_INFO_FLOAT = 16,
    BTF_TYPE_INFO_ENUM64 = 19,
};

// Int encoding bits.
enum : ULONG {
    BTF_TYPE_INFO_SIGNED = 1,
    BTF_TYPE_INFO_CHAR = 2,
    BTF_TYPE_INFO_BOOL = 4,
};

inline constexpr ULONG BTF_TYPE_INFO_PRINTABLE_SIZE = 1024;
inline constexpr ULONG BTF_TYPE_INFO_NAME_SIZE = 128;
inline constexpr ULONG BTF_TYPE_INFO_MAX_DEPTH = 5;      // nested descriptions
inline constexpr ULONG BTF_TYPE_INFO_MAX_STEPS = 11;     // modifier steps per description

class BtfTypeInfo {
public:
    BtfTypeInfo();
    ~BtfTypeInfo();
    BtfTypeInfo(const BtfTypeInfo &) = delete;
    BtfTypeInfo &operator=(const BtfTypeInfo &) = delete;
    BtfTypeInfo(BtfTypeInfo &&Other) noexcept;
    BtfTypeInfo &operator=(BtfTypeInfo &&Other) noexcept;

    // Rebuilds the description from type Id of Btf. 0xC0000016 above depth 5
    // or after 11 modifier steps, 0xC0000225 for an id that does not
    // resolve, 0xC00000BB for a DATASEC or an unknown kind, 0xC0000017 when
    // a nested description cannot be allocated.
    NTSTATUS FromBtf(const struct btf *Btf, ULONG Id, ULONG Depth = 0);
    // The type of that name (and BTF kind, when Kind is not 0); 0xC0000225
    // when there is none.
    NTSTATUS FromBtfByName(const struct btf *Btf, const char *Name, ULONG Kind = 0);

    // Deep copy of Source; 0xC0000017 when memory is short.
    NTSTATUS Copy(const BtfTypeInfo &Source);
    // Back to an empty void description.
    void Reset();

    // The short C-like name ("u32", "struct file *", "int (struct file *, s64)"),
    // formatted on first use and cached until the description is rebuilt.
    const char *GetName() const;

    // Called on the kernel's description with the probe's: 0 when the probe
    // fits. 0xC0000024 pointer depth, kind or size mismatch; 0xC000008C array
    // counts; 0xC0000034 a nameless aggregate; 0xC0000004 the kernel function
    // has fewer parameters; 0xC00000EF + i parameter i; 0xC0000095 a float
    // narrower in the probe; 0xC000000D a kind that cannot be compared.
    NTSTATUS CheckCompatible(const BtfTypeInfo &Probe) const;

    USHORT GetKind() const { return m_Kind; }
    ULONG GetPointerDepth() const { return m_PointerDepth; }
    ULONG GetEncoding() const { return m_Encoding; }
    ULONG GetBits() const { return m_Bits; }
    ULONG GetElementCount() const { return m_ElementCount; }
    const BtfTypeInfo *GetElement() const { return m_Element; }
    // Name of a struct, union, enum or enum64 (empty otherwise).
    const char *GetTypeName() const { return m_TypeName; }
    const BtfTypeInfo *GetReturnType() const { return m_ReturnType; }
    ULONG GetParameterCount() const { return static_cast<ULONG>(m_Parameters.Count()); }
    // Null when Index is out of range.
    const BtfTypeInfo *GetParameter(ULONG Index) const;

private:
    void FormatName() const;
    NTSTATUS BuildPrototype(const struct btf *Btf, const void *Type, ULONG Depth);

    USHORT m_Kind;
    ULONG m_PointerDepth;
    mutable char m_Printable[BTF_TYPE_INFO_PRINTABLE_SIZE];
    ULONG m_Encoding;
    ULONG m_Bits;
    ULONG m_ElementCount;
    BtfTypeInfo *m_Element;
    char m_TypeName[BTF_TYPE_INFO_NAME_SIZE];
    BtfTypeInfo *m_ReturnType;
    PoolArray<BtfTypeInfo> m_Parameters;
};
