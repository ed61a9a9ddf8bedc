// The fixup chain and the fixed-up object validator over arbitrary blobs.
// Input: u16 offset of the first slot (little-endian), one flag byte (bit 0:
// wide), then the blob. The blob sits at an odd address and ends where its
// allocation ends, so any read past it is caught. An object the validator
// accepts is walked in full: everything it reaches must lie inside the blob.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/formats/fixup.h"
#include "runtime/testing/fuzz_support.h"

namespace {

template <typename T>
T Load(uintptr_t address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
    return value;
}

// Reads every byte of a range the validator vouched for.
ULONG Touch(uintptr_t start, uintptr_t end, ULONG64 address, size_t length)
{
    QV_FUZZ_CHECK(length == 0 || (address >= start && address <= end && length <= end - address));
    ULONG sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += Load<UCHAR>(static_cast<uintptr_t>(address) + i);
    }
    return sum;
}

ULONG WalkList(uintptr_t start, uintptr_t end, ULONG64 list)
{
    if (list == 0) {
        return 0;
    }
    ULONG sum = Touch(start, end, list, sizeof(ULONG));
    const auto count = Load<ULONG>(static_cast<uintptr_t>(list));
    if (count == 0) {
        return sum;
    }
    const auto header = Load<FIXED_UP_LIST>(static_cast<uintptr_t>(list));
    sum += Touch(start, end, header.Entries, size_t{count} * sizeof(FIXED_UP_ENTRY));
    for (size_t i = 0; i < count; ++i) {
        const auto entry = Load<FIXED_UP_ENTRY>(static_cast<uintptr_t>(header.Entries) + i * sizeof(FIXED_UP_ENTRY));
        sum += Touch(start, end, entry.Items, size_t{entry.ItemCount} * sizeof(FIXED_UP_ITEM));
        for (size_t j = 0; j < entry.ItemCount; ++j) {
            const auto item = Load<FIXED_UP_ITEM>(static_cast<uintptr_t>(entry.Items) + j * sizeof(FIXED_UP_ITEM));
            const FIXED_UP_COUNTED_POINTER value = item.Value;
            sum += Touch(start, end, value.Pointer, value.Length);
        }
        const FIXED_UP_COUNTED_POINTER data = entry.Data;
        sum += Touch(start, end, data.Pointer, data.Length);
    }
    return sum;
}

void Validate(const UCHAR *blob, size_t size, BOOLEAN wide)
{
    if (!ValidateFixedUpObject(blob, size, wide)) {
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(blob);
    const uintptr_t end = start + size;
    const auto object = Load<FIXED_UP_OBJECT>(start);
    volatile ULONG sink = WalkList(start, end, object.ListA) + WalkList(start, end, object.ListB);
    (void)sink;
}

// Every slot of the chain, walked over the blob as it was before, now holds
// null or a pointer into the blob.
void CheckConvertedChain(const UCHAR *original, const UCHAR *blob, size_t size, size_t offset)
{
    const auto start = reinterpret_cast<uintptr_t>(blob);
    size_t position = offset;
    for (;;) {
        QV_FUZZ_CHECK(position <= size && size - position >= sizeof(FIXUP_SLOT));
        FIXUP_SLOT slot;
        memcpy(&slot, original + position, sizeof(slot));
        ULONG64 pointer;
        memcpy(&pointer, blob + position, sizeof(pointer));
        QV_FUZZ_CHECK(slot.Rva < size);
        QV_FUZZ_CHECK(pointer == (slot.Rva == 0 ? 0 : start + slot.Rva));
        if (slot.NextDistance == 0) {
            return;
        }
        QV_FUZZ_CHECK(slot.NextDistance >= sizeof(FIXUP_SLOT));
        position += slot.NextDistance;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const size_t offset = data[0] | size_t{data[1]} << 8;
    const BOOLEAN wide = (data[2] & 1) != 0 ? TRUE : FALSE;
    const uint8_t *input = data + 3;
    const size_t blobSize = size - 3;

    // The validator alone on the raw bytes: their pointers are arbitrary.
    std::vector<UCHAR> storage(blobSize + 1);
    UCHAR *blob = storage.data() + 1;
    if (blobSize != 0) {
        memcpy(blob, input, blobSize);
    }
    Validate(blob, blobSize, wide);

    NTSTATUS status = ValidateFixupObject(blobSize != 0 ? blob : nullptr, blobSize, offset);
    QV_FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL || status == STATUS_INTEGER_OVERFLOW);
    if (status == STATUS_SUCCESS) {
        CheckConvertedChain(input, blob, blobSize, offset);
    }
    Validate(blob, blobSize, wide);
    Validate(blob, blobSize, wide ? FALSE : TRUE);
    return 0;
}
