#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_register.h"

#include <cstring>
#include <utility>

#include "core/collections/cc_interfaces.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr int kSlotPoolType = 1;

void AddRefValue(ULONG type, ULONG64 value)
{
    if (IsReferenceRegisterType(type)) {
        const CC_ELEMENT element = CcMakeElement(RegisterTypeToCcKind(type), value);
        AddRefCcElementValue(&element);
    }
}

void ReleaseValue(ULONG type, ULONG64 value)
{
    if (IsReferenceRegisterType(type)) {
        const CC_ELEMENT element = CcMakeElement(RegisterTypeToCcKind(type), value);
        ReleaseCcElementValue(&element);
    }
}

void ReleaseRange(const Register *reg, ULONG64 begin, ULONG64 end)
{
    if (IsReferenceRegisterType(reg->m_ValueType)) {
        for (ULONG64 i = begin; i < end; ++i) {
            ReleaseValue(reg->m_ValueType, reg->m_Slots[i]);
        }
    }
}

ULONG64 *AllocateSlots(ULONG64 capacity)
{
    if (capacity > REGISTER_MAX_VALUES) {
        return nullptr;
    }
    return static_cast<ULONG64 *>(
        ExAllocatePoolWithTag(kSlotPoolType, capacity * sizeof(ULONG64), QV_TAG_REGISTER_SLOTS));
}

// Room for at least `needed` values, allocated at the exact size; the
// values move to the new array.
NTSTATUS Reserve(Register *reg, ULONG64 needed)
{
    if (needed <= reg->m_Capacity) {
        return STATUS_SUCCESS;
    }
    if (needed > REGISTER_MAX_VALUES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 *slots = AllocateSlots(needed);
    if (slots == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (reg->m_Count != 0) {
        std::memcpy(slots, reg->m_Slots, reg->m_Count * sizeof(ULONG64));
    }
    ExFreePoolWithTag(reg->m_Slots, QV_TAG_REGISTER_SLOTS);
    reg->m_Slots = slots;
    reg->m_Capacity = needed;
    return STATUS_SUCCESS;
}

// One more slot, doubling a full array; no reference is taken.
QV_HOT_PATH NTSTATUS PushSlot(Register *reg, ULONG64 value)
{
    if (reg->m_Count == reg->m_Capacity) {
        if (reg->m_Capacity > (~0ull >> 1)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        ULONG64 grown = reg->m_Capacity == 0 ? 1 : reg->m_Capacity * 2;
        if (grown > REGISTER_MAX_VALUES) {
            grown = REGISTER_MAX_VALUES;
        }
        if (grown <= reg->m_Count) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const NTSTATUS status = Reserve(reg, grown);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    reg->m_Slots[reg->m_Count++] = value;
    return STATUS_SUCCESS;
}

ULONG Width(ULONG type)
{
    switch (type) {
    case RegisterTypeUInt8:
    case RegisterTypeInt8:
        return 1;
    case RegisterTypeUInt16:
    case RegisterTypeInt16:
        return 2;
    case RegisterTypeUInt32:
    case RegisterTypeInt32:
        return 4;
    default:
        return 8;
    }
}

// Values of one ordered type, three-way.
LONG CompareValues(ULONG type, ULONG64 left, ULONG64 right)
{
    if (type >= RegisterTypeUInt8 && type <= RegisterTypeUInt64) {
        const ULONG bits = Width(type) * 8;
        const ULONG64 mask = bits == 64 ? ~0ull : ((1ull << bits) - 1);
        left &= mask;
        right &= mask;
        return left < right ? -1 : (left > right ? 1 : 0);
    }
    if (type >= RegisterTypeInt8 && type <= RegisterTypeInt64) {
        const ULONG shift = 64 - Width(type) * 8;
        // Sign-extend from the type's width.
        const LONG64 l = static_cast<LONG64>(left << shift) >> shift;
        const LONG64 r = static_cast<LONG64>(right << shift) >> shift;
        return l < r ? -1 : (l > r ? 1 : 0);
    }
    if (type == RegisterTypeString) {
        const LONG result = RtlCompareUnicodeString(
            ReferencedUnicodeString::GetString(reinterpret_cast<ReferencedUnicodeString *>(left)),
            ReferencedUnicodeString::GetString(reinterpret_cast<ReferencedUnicodeString *>(right)), FALSE);
        return result < 0 ? -1 : (result > 0 ? 1 : 0);
    }
    return CompareBuffers(reinterpret_cast<const ReferencedSizedBuffer *>(left),
                          reinterpret_cast<const ReferencedSizedBuffer *>(right));
}

NTSTATUS FillWith(Register *reg, ULONG type, ULONG64 value, ULONG64 n)
{
    // The value may live in this register: hold it across the clear.
    AddRefValue(type, value);
    Register::Clear(reg);
    NTSTATUS status = Reserve(reg, n);
    if (NT_SUCCESS(status)) {
        reg->m_ValueType = type;
        for (ULONG64 i = 0; i < n; ++i) {
            AddRefValue(type, value);
            reg->m_Slots[reg->m_Count++] = value;
        }
    }
    ReleaseValue(type, value);
    return status;
}

} // namespace

UCHAR RegisterTypeToCcKind(ULONG type)
{
    static constexpr UCHAR kKinds[16] = {
        CcElementEmpty,       CcElementUInt8,      CcElementUInt16,        CcElementUInt32,
        CcElementUInt64,      CcElementInt8,       CcElementInt16,         CcElementInt32,
        CcElementInt64,       CcElementEmpty,      CcElementEmpty,         CcElementUnicodeString,
        CcElementSizedBuffer, CcElementCollection, CcElementTagCollection, CcElementInterface};
    return type < 16 ? kKinds[type] : static_cast<UCHAR>(CcElementEmpty);
}

ULONG CcKindToRegisterType(UCHAR kind)
{
    static constexpr ULONG kTypes[CcElementKindCount] = {
        RegisterTypeEmpty,  RegisterTypeUInt8,         RegisterTypeInt8,       RegisterTypeUInt16,   RegisterTypeInt16,
        RegisterTypeUInt32, RegisterTypeInt32,         RegisterTypeUInt64,     RegisterTypeInt64,    RegisterTypeBuffer,
        RegisterTypeString, RegisterTypeTagCollection, RegisterTypeCollection, RegisterTypeInterface};
    return kind < CcElementKindCount ? kTypes[kind] : RegisterTypeEmpty;
}

LONG CompareBuffers(const ReferencedSizedBuffer *left, const ReferencedSizedBuffer *right)
{
    const SIZED_BUFFER *a = ReferencedSizedBuffer::GetBuffer(left);
    const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(right);
    const ULONG shorter = a->Size < b->Size ? a->Size : b->Size;
    const int result = shorter == 0 ? 0 : std::memcmp(a->Data, b->Data, shorter);
    if (result != 0) {
        return result < 0 ? -1 : 1;
    }
    return a->Size < b->Size ? -1 : (a->Size > b->Size ? 1 : 0);
}

QV_HOT_PATH void Register::Clear(Register *reg)
{
    ReleaseRange(reg, 0, reg->m_Count);
    reg->m_Count = 0;
    reg->m_ValueType = RegisterTypeEmpty;
}

void Register::Destroy(Register *reg)
{
    Clear(reg);
    ExFreePoolWithTag(reg->m_Slots, QV_TAG_REGISTER_SLOTS);
    reg->m_Slots = nullptr;
    reg->m_Capacity = 0;
}

NTSTATUS Register::Copy(Register *destination, const Register *source)
{
    if (destination == source) {
        return STATUS_SUCCESS;
    }
    Clear(destination);
    ULONG64 *slots = nullptr;
    if (source->m_Count != 0) {
        slots = AllocateSlots(source->m_Capacity);
        if (slots == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(slots, source->m_Slots, source->m_Count * sizeof(ULONG64));
    }
    ExFreePoolWithTag(destination->m_Slots, QV_TAG_REGISTER_SLOTS);
    destination->m_Slots = slots;
    destination->m_Count = source->m_Count;
    destination->m_Capacity = slots == nullptr ? 0 : source->m_Capacity;
    destination->m_ValueType = source->m_ValueType;
    for (ULONG64 i = 0; i < destination->m_Count; ++i) {
        AddRefValue(destination->m_ValueType, slots[i]);
    }
    return STATUS_SUCCESS;
}

void Register::Swap(Register *first, Register *second)
{
    Register held = *first;
    *first = *second;
    *second = held;
}

NTSTATUS Register::CopyElement(Register *destination, const Register *source, ULONG64 index)
{
    if (destination == source) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (index >= source->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    Clear(destination);
    const NTSTATUS status = PushSlot(destination, source->m_Slots[index]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    destination->m_ValueType = source->m_ValueType;
    AddRefValue(source->m_ValueType, source->m_Slots[index]);
    return STATUS_SUCCESS;
}

NTSTATUS Register::SetElement(Register *reg, ULONG64 index, const Register *source)
{
    if (index >= reg->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (source->m_Count != 1 || source->m_ValueType != reg->m_ValueType) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const ULONG64 value = source->m_Slots[0];
    AddRefValue(reg->m_ValueType, value);
    ReleaseValue(reg->m_ValueType, reg->m_Slots[index]);
    reg->m_Slots[index] = value;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS Register::AppendOwnedValue(Register *reg, ULONG type, ULONG64 value)
{
    if (reg->m_ValueType == RegisterTypeEmpty) {
        Clear(reg);
    } else if (reg->m_ValueType != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    } else if (reg->m_Count >= REGISTER_MAX_VALUES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = PushSlot(reg, value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    reg->m_ValueType = type;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS Register::AppendValue(Register *reg, ULONG type, ULONG64 value)
{
    const NTSTATUS status = AppendOwnedValue(reg, type, value);
    if (NT_SUCCESS(status)) {
        AddRefValue(type, value);
    }
    return status;
}

NTSTATUS Register::AppendCcValue(Register *reg, const CC_ELEMENT *element)
{
    const ULONG type = CcKindToRegisterType(element->Kind);
    if (type == RegisterTypeEmpty) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Only the kind's own bytes count.
    return AppendValue(reg, type, CcMakeElement(element->Kind, element->Value).Value);
}

NTSTATUS Register::ToCcValue(const Register *reg, ULONG64 index, CC_ELEMENT *element)
{
    if (index >= reg->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    const UCHAR kind = RegisterTypeToCcKind(reg->m_ValueType);
    if (kind == CcElementEmpty) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *element = CcMakeElement(kind, reg->m_Slots[index]);
    return STATUS_SUCCESS;
}

NTSTATUS Register::GetCollectionAt(const Register *reg, ULONG64 index, IContextCollection **collection)
{
    if (index >= reg->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (reg->m_ValueType == RegisterTypeCollection) {
        *collection = reinterpret_cast<IContextCollection *>(reg->m_Slots[index]);
        return STATUS_SUCCESS;
    }
    if (reg->m_ValueType == RegisterTypeInterface) {
        *collection = reinterpret_cast<IContextInterface *>(reg->m_Slots[index])->GetContextCollection();
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS Register::Append(Register *destination, const Register *source)
{
    if (destination == source) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (source->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    if (destination->IsEmpty()) {
        return Copy(destination, source);
    }
    if (destination->m_ValueType != source->m_ValueType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const NTSTATUS status = Reserve(destination, destination->m_Count + source->m_Count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG64 i = 0; i < source->m_Count; ++i) {
        AddRefValue(source->m_ValueType, source->m_Slots[i]);
        destination->m_Slots[destination->m_Count++] = source->m_Slots[i];
    }
    return STATUS_SUCCESS;
}

NTSTATUS Register::Insert(Register *destination, ULONG64 index, const Register *source)
{
    if (index > destination->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (destination->IsEmpty()) {
        return Copy(destination, source);
    }
    if (source->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    if (destination->m_ValueType != source->m_ValueType) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const ULONG64 added = source->m_Count;
    const ULONG64 total = destination->m_Count + added;
    if (total > REGISTER_MAX_VALUES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A fresh array when growing or inserting a register into itself, so the
    // source's values are read before they move.
    if (total > destination->m_Capacity || destination == source) {
        ULONG64 *slots = AllocateSlots(total);
        if (slots == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(slots, destination->m_Slots, index * sizeof(ULONG64));
        std::memcpy(slots + index, source->m_Slots, added * sizeof(ULONG64));
        std::memcpy(slots + index + added, destination->m_Slots + index,
                    (destination->m_Count - index) * sizeof(ULONG64));
        ExFreePoolWithTag(destination->m_Slots, QV_TAG_REGISTER_SLOTS);
        destination->m_Slots = slots;
        destination->m_Capacity = total;
    } else {
        std::memmove(destination->m_Slots + index + added, destination->m_Slots + index,
                     (destination->m_Count - index) * sizeof(ULONG64));
        std::memcpy(destination->m_Slots + index, source->m_Slots, added * sizeof(ULONG64));
    }
    destination->m_Count = total;
    for (ULONG64 i = 0; i < added; ++i) {
        AddRefValue(destination->m_ValueType, destination->m_Slots[index + i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Register::CopyRange(Register *destination, const Register *source, ULONG64 begin, ULONG64 end)
{
    if (destination == source) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (begin >= end || end > source->m_Count) {
        return STATUS_INVALID_PARAMETER;
    }
    Clear(destination);
    destination->m_ValueType = source->m_ValueType;
    const NTSTATUS status = Reserve(destination, end - begin);
    if (!NT_SUCCESS(status)) {
        Clear(destination);
        return status;
    }
    for (ULONG64 i = begin; i < end; ++i) {
        AddRefValue(source->m_ValueType, source->m_Slots[i]);
        destination->m_Slots[destination->m_Count++] = source->m_Slots[i];
    }
    return STATUS_SUCCESS;
}

NTSTATUS Register::KeepRange(Register *reg, ULONG64 begin, ULONG64 end)
{
    if (begin >= end || end > reg->m_Count) {
        return STATUS_INVALID_PARAMETER;
    }
    ReleaseRange(reg, end, reg->m_Count);
    ReleaseRange(reg, 0, begin);
    std::memmove(reg->m_Slots, reg->m_Slots + begin, (end - begin) * sizeof(ULONG64));
    reg->m_Count = end - begin;
    return STATUS_SUCCESS;
}

NTSTATUS Register::Fill(Register *reg, const Register *source, ULONG64 n)
{
    if (source->m_Count != 1) {
        return STATUS_INVALID_PARAMETER_1;
    }
    return FillWith(reg, source->m_ValueType, source->m_Slots[0], n);
}

NTSTATUS Register::FillString(Register *reg, ReferencedUnicodeString *string, ULONG64 n)
{
    return FillWith(reg, RegisterTypeString, reinterpret_cast<ULONG64>(string), n);
}

NTSTATUS Register::FillBuffer(Register *reg, ReferencedSizedBuffer *buffer, ULONG64 n)
{
    return FillWith(reg, RegisterTypeBuffer, reinterpret_cast<ULONG64>(buffer), n);
}

NTSTATUS Register::RemoveAt(Register *reg, ULONG64 index)
{
    if (index >= reg->m_Count) {
        return STATUS_INVALID_PARAMETER;
    }
    ReleaseValue(reg->m_ValueType, reg->m_Slots[index]);
    std::memmove(reg->m_Slots + index, reg->m_Slots + index + 1, (reg->m_Count - index - 1) * sizeof(ULONG64));
    if (--reg->m_Count == 0) {
        reg->m_ValueType = RegisterTypeEmpty;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Register::CompareElements(const Register *reg, ULONG64 index, const Register *other, ULONG64 otherIndex,
                                   LONG *result)
{
    if (index >= reg->m_Count || otherIndex >= other->m_Count) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (reg->m_ValueType != other->m_ValueType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!IsOrderedRegisterType(reg->m_ValueType)) {
        return STATUS_INVALID_PARAMETER;
    }
    *result = CompareValues(reg->m_ValueType, reg->m_Slots[index], other->m_Slots[otherIndex]);
    return STATUS_SUCCESS;
}

NTSTATUS Register::LowerBound(const Register *reg, const Register *value, ULONG64 *index)
{
    if (value->m_Count != 1) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (reg->m_Count == 0) {
        *index = 0;
        return STATUS_SUCCESS;
    }
    if (reg->m_ValueType != value->m_ValueType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!IsOrderedRegisterType(reg->m_ValueType)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 low = 0;
    ULONG64 high = reg->m_Count;
    while (low < high) {
        const ULONG64 middle = low + (high - low) / 2;
        if (CompareValues(reg->m_ValueType, value->m_Slots[0], reg->m_Slots[middle]) > 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    *index = low;
    return STATUS_SUCCESS;
}

NTSTATUS Register::Sort(Register *reg)
{
    if (reg->m_Count == 0) {
        return STATUS_SUCCESS;
    }
    if (!IsOrderedRegisterType(reg->m_ValueType)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (reg->m_Count == 1) {
        return STATUS_SUCCESS;
    }
    struct Range {
        ULONG Low;
        ULONG High; // inclusive
    };
    static_assert(sizeof(Range) == 8);
    auto *stack =
        static_cast<Range *>(ExAllocatePoolWithTag(kSlotPoolType, reg->m_Count * sizeof(Range), QV_TAG_REGISTER_SORT));
    if (stack == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 *slots = reg->m_Slots;
    const ULONG type = reg->m_ValueType;
    ULONG64 depth = 0;
    stack[depth++] = {0, static_cast<ULONG>(reg->m_Count - 1)};
    while (depth != 0) {
        const Range range = stack[--depth];
        const ULONG64 pivot = slots[range.High];
        ULONG store = range.Low;
        for (ULONG i = range.Low; i < range.High; ++i) {
            if (CompareValues(type, slots[i], pivot) <= 0) {
                const ULONG64 held = slots[i];
                slots[i] = slots[store];
                slots[store++] = held;
            }
        }
        slots[range.High] = slots[store];
        slots[store] = pivot;
        // Each pushed range holds two or more values and excludes a pivot,
        // so the stack never holds more ranges than values.
        if (store > range.Low + 1) {
            stack[depth++] = {range.Low, store - 1};
        }
        if (store + 1 < range.High) {
            stack[depth++] = {store + 1, range.High};
        }
    }
    ExFreePoolWithTag(stack, QV_TAG_REGISTER_SORT);
    return STATUS_SUCCESS;
}

NTSTATUS RegisterArray::Initialize(RegisterArray *array, USHORT count, int poolType, ULONG tagIndex)
{
    auto *registers = static_cast<Register *>(ExAllocatePoolWithTag(poolType, count * sizeof(Register), tagIndex));
    if (registers == nullptr && count != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < count; ++i) {
        new (&registers[i]) Register();
    }
    array->m_Registers = registers;
    array->m_Count = count;
    array->m_BaseOffset = 0;
    array->m_TagIndex = tagIndex;
    return STATUS_SUCCESS;
}

QV_HOT_PATH void RegisterArray::Destroy(RegisterArray *array)
{
    for (USHORT i = 0; i < array->m_Count; ++i) {
        Register::Destroy(&array->m_Registers[i]);
    }
    ExFreePoolWithTag(array->m_Registers, array->m_TagIndex);
    array->m_Registers = nullptr;
    array->m_Count = 0;
    array->m_BaseOffset = 0;
    array->m_TagIndex = 0;
}

Register *RegisterArray::GetRegisterAt(RegisterArray *array, ULONG offset, ULONG index)
{
    if (offset > array->m_Count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register offset, %d, out of bounds. It is > the register array size: %d",
                 static_cast<int>(offset), static_cast<int>(array->m_Count));
        return nullptr;
    }
    if (index >= array->m_Count - offset) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Register index, %d, is out of bounds. It is >= the maximum index: %d (with base offset %d)",
                 static_cast<int>(index), static_cast<int>(array->m_Count), static_cast<int>(offset));
        return nullptr;
    }
    return &array->m_Registers[offset + index];
}

QV_HOT_PATH Register *RegisterArray::GetRegister(RegisterArray *array, ULONG index)
{
    return GetRegisterAt(array, array->m_BaseOffset, index);
}

NTSTATUS RegisterArray::SetBaseOffset(RegisterArray *array, ULONG offset)
{
    if (offset > array->m_Count) {
        return STATUS_JSON_ARRAY_LIMIT; // 0xC000008C: the array bounds
    }
    array->m_BaseOffset = static_cast<USHORT>(offset);
    return STATUS_SUCCESS;
}

NTSTATUS TemporaryRegisterPool::Grow(ULONG capacity)
{
    if (capacity <= m_Capacity) {
        return STATUS_SUCCESS;
    }
    auto **registers = static_cast<Register **>(
        ExAllocatePoolWithTag(kSlotPoolType, size_t{capacity} * sizeof(Register *), QV_TAG_REGISTER_SLOTS));
    if (registers == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Count != 0) {
        std::memcpy(registers, m_Registers, size_t{m_Count} * sizeof(Register *));
    }
    ExFreePoolWithTag(m_Registers, QV_TAG_REGISTER_SLOTS);
    m_Registers = registers;
    m_Capacity = capacity;
    return STATUS_SUCCESS;
}

NTSTATUS TemporaryRegisterPool::PushNew()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Count == m_Capacity) {
        const ULONG64 grown = m_Capacity == 0 ? 1 : ULONG64{m_Capacity} * 2;
        status = Grow(static_cast<ULONG>(grown > 0xFFFFFFFFull ? 0xFFFFFFFFull : grown));
    }
    void *block = NT_SUCCESS(status) ? ExAllocatePoolWithTag(kSlotPoolType, sizeof(Register), QV_TAG_REGISTER_SLOTS)
                                     : nullptr;
    if (block == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to push register: %!STATUS!", status);
        return status;
    }
    m_Registers[m_Count++] = new (block) Register();
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS TemporaryRegisterPool::Reserve(ULONG n)
{
    const ULONG64 wanted = ULONG64{m_Count} + n;
    const NTSTATUS status = wanted > 0xFFFFFFFFull ? STATUS_INSUFFICIENT_RESOURCES : Grow(static_cast<ULONG>(wanted));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to reserve capacity %lu, status %!STATUS!", static_cast<unsigned long>(n),
                 status);
        return status;
    }
    for (ULONG i = 0; i < n; ++i) {
        const NTSTATUS pushed = PushNew();
        if (!NT_SUCCESS(pushed)) {
            return pushed;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TemporaryRegisterPool::Acquire(Register **reg)
{
    if (m_InUse == 0xFFFFFFFFu) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reached maximum capacity");
        return STATUS_NOT_SUPPORTED;
    }
    if (m_InUse == m_Count) {
        const NTSTATUS status = PushNew();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *reg = m_Registers[m_InUse++];
    Register::Clear(*reg);
    return STATUS_SUCCESS;
}

NTSTATUS TemporaryRegisterPool::Release(Register *reg)
{
    if (m_InUse == 0) {
        return STATUS_INTERNAL_ERROR;
    }
    if (m_Registers[m_InUse - 1] != reg) {
        return STATUS_INVALID_HANDLE;
    }
    Register::Clear(reg);
    --m_InUse;
    return STATUS_SUCCESS;
}

QV_HOT_PATH void TemporaryRegisterPool::Destroy()
{
    for (ULONG i = 0; i < m_Count; ++i) {
        Register::Destroy(m_Registers[i]);
        ExFreePoolWithTag(m_Registers[i], QV_TAG_REGISTER_SLOTS);
    }
    ExFreePoolWithTag(m_Registers, QV_TAG_REGISTER_SLOTS);
    m_Registers = nullptr;
    m_Count = 0;
    m_Capacity = 0;
    m_InUse = 0;
}

QV_HOT_PATH void TemporaryRegisterPool::Swap(TemporaryRegisterPool *other)
{
    std::swap(m_Registers, other->m_Registers);
    std::swap(m_Count, other->m_Count);
    std::swap(m_Capacity, other->m_Capacity);
    std::swap(m_InUse, other->m_InUse);
}

QV_HOT_PATH bool TemporaryRegisterPool::ResetForReuse(ULONG64 slotLimit)
{
    if (m_InUse != 0) {
        return false;
    }
    for (ULONG i = 0; i < m_Count; ++i) {
        Register *reg = m_Registers[i];
        if (reg->m_Capacity > slotLimit) {
            Register::Destroy(reg);
        } else if (reg->m_Count != 0 || reg->m_ValueType != RegisterTypeEmpty) {
            Register::Clear(reg);
        }
    }
    return true;
}

NTSTATUS TemporaryRegisterPair::AcquireTwo(TemporaryRegisterPair *lease)
{
    lease->m_Number = 0;
    for (ULONG i = 0; i < 2; ++i) {
        const NTSTATUS status = lease->m_Pool->Acquire(&lease->m_Registers[i]);
        if (!NT_SUCCESS(status)) {
            while (i-- != 0) {
                lease->m_Pool->Release(lease->m_Registers[i]);
                lease->m_Registers[i] = nullptr;
            }
            lease->m_Number = 0;
            return status;
        }
        lease->m_Number = i + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TemporaryRegisterPair::AcquireOne(TemporaryRegisterPair *lease)
{
    lease->m_Number = 0;
    const NTSTATUS status = lease->m_Pool->Acquire(&lease->m_Registers[0]);
    if (NT_SUCCESS(status)) {
        lease->m_Number = 1;
    }
    return status;
}

NTSTATUS TemporaryRegisterPair::ReleaseAll(TemporaryRegisterPair *lease)
{
    NTSTATUS result = STATUS_SUCCESS;
    while (lease->m_Number != 0) {
        --lease->m_Number;
        const NTSTATUS status = lease->m_Pool->Release(lease->m_Registers[lease->m_Number]);
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) {
            result = status;
        }
        lease->m_Registers[lease->m_Number] = nullptr;
    }
    return result;
}

void CountedList::Create(CountedList **holder, int poolType, ULONG tagIndex)
{
    void *block = ExAllocatePoolWithTag(poolType & 1, sizeof(CountedList), tagIndex);
    if (block == nullptr) {
        *holder = nullptr;
        return;
    }
    *holder = new (block) CountedList{0, 0, nullptr, tagIndex, 1};
}

LONG CountedList::AddRef(CountedList *list) { return __atomic_add_fetch(&list->m_RefCount, 1, __ATOMIC_SEQ_CST); }

LONG CountedList::Release(CountedList *list)
{
    const LONG left = __atomic_sub_fetch(&list->m_RefCount, 1, __ATOMIC_SEQ_CST);
    if (left == 0) {
        ExFreePoolWithTag(list->m_Entries, QV_TAG_COUNTED_ENTRIES);
        ExFreePoolWithTag(list, list->m_TagIndex);
    }
    return left;
}

NTSTATUS CountedList::Append(CountedList *list, ULONG64 entry)
{
    if (list->m_Count == list->m_Capacity) {
        if (list->m_Capacity > (~0ull >> 4)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const ULONG64 grown = list->m_Capacity == 0 ? 1 : list->m_Capacity * 2;
        auto *entries = static_cast<ULONG64 *>(
            ExAllocatePoolWithTag(kSlotPoolType, grown * sizeof(ULONG64), QV_TAG_COUNTED_ENTRIES));
        if (entries == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (list->m_Count != 0) {
            std::memcpy(entries, list->m_Entries, list->m_Count * sizeof(ULONG64));
        }
        ExFreePoolWithTag(list->m_Entries, QV_TAG_COUNTED_ENTRIES);
        list->m_Entries = entries;
        list->m_Capacity = grown;
    }
    list->m_Entries[list->m_Count++] = entry;
    return STATUS_SUCCESS;
}
