#pragma once
// Registers of a rule-program run: typed vectors of 8-byte value slots,
// the register array with its window, the LIFO pool of temporary registers,
// the two-register lease and the counted lists handed to composition storage.
// A register and its pool are used on one thread; the reference counts of
// the values they hold change atomically because events share the objects.

#include "core/cc_model.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/referenced.h"

class IContextCollection;

// Pool tag indexes of register storage.
inline constexpr ULONG QV_TAG_REGISTER_SLOTS = 322;  // value slots ("BR3F")
inline constexpr ULONG QV_TAG_REGISTER_SORT = 338;   // sort work stack
inline constexpr ULONG QV_TAG_COUNTED_ENTRIES = 286; // counted-list entries

enum RegisterValueType : ULONG {
    RegisterTypeEmpty = 0,
    RegisterTypeUInt8 = 1,
    RegisterTypeUInt16 = 2,
    RegisterTypeUInt32 = 3,
    RegisterTypeUInt64 = 4,
    RegisterTypeInt8 = 5,
    RegisterTypeInt16 = 6,
    RegisterTypeInt32 = 7,
    RegisterTypeInt64 = 8,
    RegisterTypeLargeInteger = 9,
    RegisterTypeString = 11,        // ReferencedUnicodeString *
    RegisterTypeBuffer = 12,        // ReferencedSizedBuffer *
    RegisterTypeCollection = 13,    // IContextCollection *
    RegisterTypeTagCollection = 14, // ITagCollection *
    RegisterTypeInterface = 15,     // IContextInterface *
};

inline constexpr ULONG64 REGISTER_MAX_VALUES = 0xFFFFFFFFull;
// The most values one operator may ask a register to be filled with (a
// vector of empty values, count copies of one): 8 MiB of slots. A program
// cannot make the sensor allocate gigabytes with one literal.
inline constexpr ULONG64 REGISTER_MAX_FILL_VALUES = 0x100000ull;

// Types 11 to 15 hold one counted reference per slot.
constexpr bool IsReferenceRegisterType(ULONG type)
{
    return type >= RegisterTypeString && type <= RegisterTypeInterface;
}
// Types 1 to 8, 11 and 12 have an order.
constexpr bool IsOrderedRegisterType(ULONG type)
{
    return (type >= RegisterTypeUInt8 && type <= RegisterTypeInt64) || type == RegisterTypeString ||
           type == RegisterTypeBuffer;
}
// Element kind of a register type and back; 0 (empty) where none matches.
UCHAR RegisterTypeToCcKind(ULONG type);
ULONG CcKindToRegisterType(UCHAR kind);
// Three-way order of buffers: unsigned bytes over the shorter length, then
// the shorter first.
LONG CompareBuffers(const ReferencedSizedBuffer *left, const ReferencedSizedBuffer *right);

struct Register {
    ULONG m_ValueType = RegisterTypeEmpty;
    ULONG64 m_Count = 0;
    ULONG64 m_Capacity = 0;
    ULONG64 *m_Slots = nullptr; // pool type 1, QV_TAG_REGISTER_SLOTS

    // Releases every value; keeps the slots for reuse.
    static void Clear(Register *reg);
    static void Destroy(Register *reg);
    static NTSTATUS Copy(Register *destination, const Register *source);
    static void Swap(Register *first, Register *second);
    static NTSTATUS CopyElement(Register *destination, const Register *source, ULONG64 index);
    static NTSTATUS SetElement(Register *reg, ULONG64 index, const Register *source);
    // The register adds its own reference; the caller keeps the element's.
    static NTSTATUS AppendCcValue(Register *reg, const CC_ELEMENT *element);
    // The value is lent: no reference is added for the caller.
    static NTSTATUS ToCcValue(const Register *reg, ULONG64 index, CC_ELEMENT *element);
    static NTSTATUS GetCollectionAt(const Register *reg, ULONG64 index, IContextCollection **collection);
    static NTSTATUS Append(Register *destination, const Register *source);
    static NTSTATUS Insert(Register *destination, ULONG64 index, const Register *source);
    static NTSTATUS CopyRange(Register *destination, const Register *source, ULONG64 begin, ULONG64 end);
    static NTSTATUS KeepRange(Register *reg, ULONG64 begin, ULONG64 end);
    static NTSTATUS Fill(Register *reg, const Register *source, ULONG64 n);
    static NTSTATUS FillString(Register *reg, ReferencedUnicodeString *string, ULONG64 n);
    static NTSTATUS FillBuffer(Register *reg, ReferencedSizedBuffer *buffer, ULONG64 n);
    static NTSTATUS RemoveAt(Register *reg, ULONG64 index);
    static NTSTATUS CompareElements(const Register *reg, ULONG64 index, const Register *other, ULONG64 otherIndex,
                                    LONG *result);
    static NTSTATUS LowerBound(const Register *reg, const Register *value, ULONG64 *index);
    static NTSTATUS Sort(Register *reg);
    // Appends one plain or reference value of the register's type (or sets
    // the type of an empty register), adding a reference for reference types.
    static NTSTATUS AppendValue(Register *reg, ULONG type, ULONG64 value);
    // As AppendValue, but a reference value takes over the caller's
    // reference when it succeeds (the caller keeps it on failure).
    static NTSTATUS AppendOwnedValue(Register *reg, ULONG type, ULONG64 value);

    ULONG GetValueType() const { return m_ValueType; }
    ULONG GetCount() const { return static_cast<ULONG>(m_Count); }
    bool IsEmpty() const { return m_ValueType == RegisterTypeEmpty; }
};

struct RegisterArray {
    Register *m_Registers = nullptr;
    USHORT m_Count = 0;
    USHORT m_BaseOffset = 0;
    ULONG m_TagIndex = 0;

    static NTSTATUS Initialize(RegisterArray *array, USHORT count, int poolType, ULONG tagIndex);
    static void Destroy(RegisterArray *array);
    // None (with a trace) for an index outside the window.
    static Register *GetRegister(RegisterArray *array, ULONG index);
    static Register *GetRegisterAt(RegisterArray *array, ULONG offset, ULONG index);
    static NTSTATUS SetBaseOffset(RegisterArray *array, ULONG offset);
};

// Scratch registers handed out and taken back in strict LIFO order; a
// returned register is cleared but keeps its slots.
class TemporaryRegisterPool {
public:
    TemporaryRegisterPool() = default;
    ~TemporaryRegisterPool() { Destroy(); }
    TemporaryRegisterPool(const TemporaryRegisterPool &) = delete;
    TemporaryRegisterPool &operator=(const TemporaryRegisterPool &) = delete;

    NTSTATUS Reserve(ULONG n);
    NTSTATUS Acquire(Register **reg);
    NTSTATUS Release(Register *reg);
    void Destroy();
    void Swap(TemporaryRegisterPool *other);
    // Empties every register for another run (a register holding room for
    // more than slotLimit values gives it back); false while one is in use.
    bool ResetForReuse(ULONG64 slotLimit);
    ULONG InUse() const { return m_InUse; }
    ULONG Count() const { return m_Count; }

private:
    NTSTATUS Grow(ULONG capacity);
    NTSTATUS PushNew();

    Register **m_Registers = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
    ULONG m_InUse = 0;
};

// Leases of one or two temporary registers, returned last leased first.
struct TemporaryRegisterPair {
    TemporaryRegisterPool *m_Pool = nullptr;
    Register *m_Registers[2] = {nullptr, nullptr};
    ULONG m_Number = 0;

    static NTSTATUS AcquireTwo(TemporaryRegisterPair *lease);
    static NTSTATUS AcquireOne(TemporaryRegisterPair *lease);
    static NTSTATUS ReleaseAll(TemporaryRegisterPair *lease);
};

// Reference-counted list of 8-byte entries (composition ids and results).
struct CountedList {
    ULONG64 m_Count;
    ULONG64 m_Capacity;
    ULONG64 *m_Entries; // QV_TAG_COUNTED_ENTRIES
    ULONG m_TagIndex;
    LONG m_RefCount;

    // The holder stays null when the list cannot be allocated.
    static void Create(CountedList **holder, int poolType, ULONG tagIndex);
    static LONG AddRef(CountedList *list);
    static LONG Release(CountedList *list);
    static NTSTATUS Append(CountedList *list, ULONG64 entry);
};
