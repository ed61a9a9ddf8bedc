// Bitmaps over caller-owned word buffers.

#include "runtime/tables/bitmap.h"
#include "runtime/base/hot_path.h"

#include <bit>
#include <cstring>

namespace {

constexpr ULONG WordCount(ULONG bits)
{
    return bits / 32 + ((bits % 32) != 0 ? 1 : 0);
}

} // namespace

void RtlInitializeBitMap(RTL_BITMAP *header, PULONG buffer, ULONG sizeOfBitMap)
{
    header->SizeOfBitMap = sizeOfBitMap;
    header->Buffer = buffer;
}

// Out-of-range indexes would touch memory past the caller's buffer.
QV_HOT_PATH void RtlSetBit(RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber < header->SizeOfBitMap) {
        header->Buffer[bitNumber / 32] |= 1u << (bitNumber % 32);
    }
}

QV_HOT_PATH void RtlClearBit(RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber < header->SizeOfBitMap) {
        header->Buffer[bitNumber / 32] &= ~(1u << (bitNumber % 32));
    }
}

QV_HOT_PATH BOOLEAN RtlTestBit(const RTL_BITMAP *header, ULONG bitNumber)
{
    if (bitNumber >= header->SizeOfBitMap) {
        return FALSE;
    }
    return (header->Buffer[bitNumber / 32] >> (bitNumber % 32)) & 1u ? TRUE : FALSE;
}

void RtlClearAllBits(RTL_BITMAP *header)
{
    memset(header->Buffer, 0, static_cast<size_t>(WordCount(header->SizeOfBitMap)) * sizeof(ULONG));
}

void RtlSetAllBits(RTL_BITMAP *header)
{
    memset(header->Buffer, 0xFF, static_cast<size_t>(WordCount(header->SizeOfBitMap)) * sizeof(ULONG));
}

ULONG PopulationCount64(ULONG64 value)
{
    value = value - ((value >> 1) & 0x5555555555555555ull);
    value = (value & 0x3333333333333333ull) + ((value >> 2) & 0x3333333333333333ull);
    value = (value + (value >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<ULONG>((value * 0x0101010101010101ull) >> 56);
}

ULONG RtlNumberOfSetBits(const RTL_BITMAP *header)
{
    ULONG size = header->SizeOfBitMap;
    ULONG full = size / 32;
    ULONG count = 0;
    ULONG i = 0;
    // Two words per count: the buffer is only 4-byte aligned, hence memcpy.
    for (; i + 1 < full; i += 2) {
        ULONG64 pair = 0;
        memcpy(&pair, &header->Buffer[i], sizeof(pair));
        count += PopulationCount64(pair);
    }
    if (i < full) {
        count += PopulationCount64(header->Buffer[i]);
    }
    if ((size % 32) != 0) {
        ULONG mask = (1u << (size % 32)) - 1;
        count += PopulationCount64(header->Buffer[full] & mask);
    }
    return count;
}

namespace {

// First set bit in [from, to), or QV_BITMAP_NOT_FOUND. Reads whole words of
// the caller's buffer only; positions are 64-bit so that stepping past the
// last word of a map of 2^32 - 1 bits cannot wrap.
ULONG FindSetBitInRange(const RTL_BITMAP *header, ULONG64 from, ULONG64 to)
{
    while (from < to) {
        ULONG word = header->Buffer[from / 32] >> (from % 32);
        if (word != 0) {
            ULONG64 index = from + static_cast<ULONG64>(std::countr_zero(word));
            return index < to ? static_cast<ULONG>(index) : QV_BITMAP_NOT_FOUND;
        }
        from = (from / 32 + 1) * 32;
    }
    return QV_BITMAP_NOT_FOUND;
}

} // namespace

ULONG RtlFindSetBits(const RTL_BITMAP *header, ULONG numberToFind, ULONG hintIndex)
{
    if (numberToFind != 1) {
        return QV_BITMAP_NOT_FOUND;
    }
    ULONG size = header->SizeOfBitMap;
    if (hintIndex >= size) {
        hintIndex = 0;
    }
    ULONG found = FindSetBitInRange(header, hintIndex, size);
    if (found == QV_BITMAP_NOT_FOUND && hintIndex != 0) {
        found = FindSetBitInRange(header, 0, hintIndex);
    }
    return found;
}
