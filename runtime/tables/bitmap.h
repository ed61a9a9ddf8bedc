#pragma once
// Bitmaps over caller-owned word buffers.

#include "runtime/base/types.h"

// Bit i is bit (i mod 32) of Buffer[i / 32]; the buffer holds at least
// ceil(SizeOfBitMap / 32) words.
struct RTL_BITMAP {
    ULONG SizeOfBitMap;
    PULONG Buffer;
};
using PRTL_BITMAP = RTL_BITMAP *;

inline constexpr ULONG QV_BITMAP_NOT_FOUND = 0xFFFFFFFF;

void RtlInitializeBitMap(RTL_BITMAP *header, PULONG buffer, ULONG sizeOfBitMap);
// Indexes at or beyond the size are ignored (TRUE is never reported for them).
void RtlSetBit(RTL_BITMAP *header, ULONG bitNumber);
void RtlClearBit(RTL_BITMAP *header, ULONG bitNumber);
BOOLEAN RtlTestBit(const RTL_BITMAP *header, ULONG bitNumber);
// Fill whole words, so bits beyond the size in the last word change too.
void RtlClearAllBits(RTL_BITMAP *header);
void RtlSetAllBits(RTL_BITMAP *header);
// Set bits among the first SizeOfBitMap bits.
ULONG RtlNumberOfSetBits(const RTL_BITMAP *header);
ULONG PopulationCount64(ULONG64 value);
// Index of the first set bit at or after the hint, wrapping to bit 0; only a
// run length of 1 is supported. QV_BITMAP_NOT_FOUND when there is none.
ULONG RtlFindSetBits(const RTL_BITMAP *header, ULONG numberToFind, ULONG hintIndex);
