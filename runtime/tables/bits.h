#pragma once
// Bitmaps over caller-owned word buffers, CRC-32 (IEEE 802.3) and the
// MurmurHash3 family. Hash and checksum values are stored and compared with
// values computed elsewhere, so they follow the published algorithms exactly.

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

// CRC-32 of the bytes continued from a partial value (0 to start); a length of
// 0 returns the partial value.
ULONG RtlComputeCrc32(ULONG partialCrc, const void *buffer, ULONG length);
ULONG RtlComputeCrc32(ULONG partialCrc, const UCHAR *buffer, ULONG length);

// A negative length hashes like an empty key of length 0. Every out pointer
// may be null.
ULONG MurmurHash3_x86_32(const void *key, int length, ULONG seed, ULONG *out);
// Body and tail of MurmurHash3_x86_32 without the final mix;
// MurmurHash3_x86_32_Finalize of the state gives the full hash.
ULONG MurmurHash3_x86_32_Blocks(const void *key, int length, ULONG seed, ULONG *out);
ULONG MurmurHash3_x86_32_Finalize(ULONG state, int length, ULONG *out);
void MurmurHash3_x86_128(const void *key, int length, ULONG seed, ULONG out[4]);
void MurmurHash3_x64_128(const void *key, int length, ULONG seed, ULONG64 out[2]);
