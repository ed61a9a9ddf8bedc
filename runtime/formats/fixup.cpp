#include "runtime/formats/fixup.h"

#include <cstdint>
#include <cstring>

#include "runtime/base/trace.h"

namespace {

// A record at an address that the validator has already found inside the
// object, read without assuming alignment.
template <typename T>
T Load(ULONG_PTR address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
    return value;
}

const void *AsPointer(ULONG64 address) { return reinterpret_cast<const void *>(static_cast<ULONG_PTR>(address)); }
const void *AsPointer(ULONG_PTR address, SIZE_T offset)
{
    // Printed only: the sum may lie outside the blob.
    return reinterpret_cast<const void *>(address + offset);
}

BOOLEAN CheckEntry(const FIXED_UP_VALIDATOR *v, const FIXED_UP_ENTRY &entry)
{
    if (entry.Items == 0) {
        if (entry.ItemCount != 0) {
            return FALSE;
        }
    } else {
        if (!CheckPointerRange(v, AsPointer(entry.Items), SIZE_T{entry.ItemCount} * sizeof(FIXED_UP_ITEM))) {
            return FALSE;
        }
        for (SIZE_T i = 0; i < entry.ItemCount; ++i) {
            auto item = Load<FIXED_UP_ITEM>(static_cast<ULONG_PTR>(entry.Items) + i * sizeof(FIXED_UP_ITEM));
            FIXED_UP_COUNTED_POINTER value = item.Value;
            if (item.Kind != FIXED_UP_ITEM_KIND || value.Length != FIXED_UP_ITEM_LENGTH || value.Pointer == 0 ||
                !CheckCountedPointerRange(v, &value)) {
                return FALSE;
            }
        }
    }
    FIXED_UP_COUNTED_POINTER data = entry.Data;
    return CheckCountedPointerRange(v, &data) && data.Length == v->ExpectedDataSize;
}

BOOLEAN CheckList(const FIXED_UP_VALIDATOR *v, ULONG64 list)
{
    if (list == 0) {
        return TRUE;
    }
    if (!CheckPointerRange(v, AsPointer(list), sizeof(ULONG))) {
        return FALSE;
    }
    const auto address = static_cast<ULONG_PTR>(list);
    const ULONG count = Load<ULONG>(address);
    if (count == 0) {
        return TRUE;
    }
    // count * 5 within 30 bits keeps count * 20 within 32; computed wide so
    // that a huge count cannot wrap into a small one.
    if (!CheckPointerRange(v, AsPointer(list), sizeof(FIXED_UP_LIST)) || ULONG64{count} * 5 > 0x3FFFFFFF) {
        return FALSE;
    }
    const ULONG64 entries = Load<FIXED_UP_LIST>(address).Entries;
    if (entries == 0 || !CheckPointerRange(v, AsPointer(entries), SIZE_T{count} * sizeof(FIXED_UP_ENTRY))) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < count; ++i) {
        if (!CheckEntry(v, Load<FIXED_UP_ENTRY>(static_cast<ULONG_PTR>(entries) + i * sizeof(FIXED_UP_ENTRY)))) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

NTSTATUS ValidateFixupObject(void *Blob, SIZE_T Size, SIZE_T Offset)
{
    return ValidateFixupObjectVisiting(Blob, Size, Offset, nullptr, nullptr);
}

NTSTATUS ValidateFixupObjectVisiting(void *Blob, SIZE_T Size, SIZE_T Offset, FIXUP_SLOT_VISITOR Visit, void *Context)
{
    if (Blob == nullptr || Offset >= Size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer (buffer: 0x%p, offset: %llu, size: %llu)", Blob,
                 static_cast<unsigned long long>(Offset), static_cast<unsigned long long>(Size));
        return STATUS_UNSUCCESSFUL;
    }
    const auto start = reinterpret_cast<ULONG_PTR>(Blob);
    if (Offset > UINTPTR_MAX - start || Size > UINTPTR_MAX - start) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size overflow (start: 0x%p, end: 0x%p)", Blob, AsPointer(start, Size));
        return STATUS_UNSUCCESSFUL;
    }
    auto *bytes = static_cast<UCHAR *>(Blob);
    SIZE_T position = Offset;
    SIZE_T previousEnd = Offset;
    for (;;) {
        if (position < previousEnd || position > Size || Size - position < sizeof(FIXUP_SLOT)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FIXUP object is not valid (start: 0x%p, end: 0x%p, fixup: 0x%p (%u))", Blob,
                     AsPointer(start, Size), AsPointer(start, position), static_cast<unsigned>(position));
            return STATUS_UNSUCCESSFUL;
        }
        FIXUP_SLOT slot;
        memcpy(&slot, bytes + position, sizeof(slot));
        if (slot.Rva >= Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RVA is not valid (size: %llu, offset: %llu, rva: %lu)",
                     static_cast<unsigned long long>(Size), static_cast<unsigned long long>(position),
                     static_cast<unsigned long>(slot.Rva));
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG64 target = slot.Rva == 0 ? 0 : ULONG64{start} + slot.Rva;
        if (slot.NextDistance == 0) {
            if (Visit != nullptr) {
                Visit(Context, position);
            }
            memcpy(bytes + position, &target, sizeof(target));
            return STATUS_SUCCESS;
        }
        if (slot.NextDistance < sizeof(FIXUP_SLOT)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FIXUP underrun (offset: %u)", static_cast<unsigned>(slot.NextDistance));
            return STATUS_UNSUCCESSFUL;
        }
        if (slot.NextDistance > UINTPTR_MAX - (start + position)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pointer arithmetic failed: %!STATUS!", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        if (Visit != nullptr) {
            Visit(Context, position);
        }
        memcpy(bytes + position, &target, sizeof(target));
        previousEnd = position + sizeof(FIXUP_SLOT);
        position += slot.NextDistance;
    }
}

BOOLEAN ValidateFixedUpObject(const void *Object, SIZE_T Size, BOOLEAN Wide)
{
    FIXED_UP_VALIDATOR validator;
    validator.Start = reinterpret_cast<ULONG_PTR>(Object);
    validator.End = Size > UINTPTR_MAX - validator.Start ? 0 : validator.Start + Size;
    validator.Size = Size;
    validator.ExpectedDataSize = Wide ? FIXED_UP_DATA_SIZE_WIDE : FIXED_UP_DATA_SIZE_NARROW;
    return ValidateFixedUpObjectWithValidator(&validator);
}

BOOLEAN ValidateFixedUpObjectWithValidator(const FIXED_UP_VALIDATOR *Validator)
{
    if (Validator->Size < FIXED_UP_OBJECT_MINIMUM_SIZE) {
        return FALSE;
    }
    // The header is read from Start on the strength of Size alone: bounds
    // that are null, wrap or disagree with Size describe no object.
    if (Validator->Start == 0 || Validator->End < Validator->Start ||
        Validator->End - Validator->Start != Validator->Size) {
        return FALSE;
    }
    const auto object = Load<FIXED_UP_OBJECT>(Validator->Start);
    return CheckList(Validator, object.ListA) && CheckList(Validator, object.ListB);
}

BOOLEAN CheckPointerRange(const FIXED_UP_VALIDATOR *Validator, const void *Pointer, SIZE_T Length)
{
    const auto p = reinterpret_cast<ULONG_PTR>(Pointer);
    if (p == 0) {
        return Length == 0;
    }
    if (Validator->End == 0 || p < Validator->Start || p > Validator->End) {
        return FALSE;
    }
    return Length <= Validator->End - p;
}

BOOLEAN CheckCountedPointerRange(const FIXED_UP_VALIDATOR *Validator, const FIXED_UP_COUNTED_POINTER *Pair)
{
    const FIXED_UP_COUNTED_POINTER pair = *Pair;
    return CheckPointerRange(Validator, AsPointer(pair.Pointer), pair.Length);
}
