#pragma once
// CRC-32 (IEEE 802.3), the MurmurHash3 family and Bob Jenkins' lookup3
// hashword. Values are stored and
// compared with values computed elsewhere, so they follow the published
// algorithms exactly.

#include <cstddef>

#include "runtime/base/types.h"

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

// lookup3 hashword over Count 32-bit words.
ULONG JenkinsHash(const ULONG *Words, size_t Count, ULONG Seed);
