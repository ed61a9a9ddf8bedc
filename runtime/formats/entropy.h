#pragma once
// Integer-only Shannon entropy of a byte buffer and its text-likeness details.

#include "runtime/base/ntstatus.h"

// Longest buffer whose text-likeness details are computed.
inline constexpr ULONG QV_ENTROPY_DETAILS_MAX_LENGTH = 0xFFFFFE;

struct ENTROPY_DETAILS {
    ULONG64 FilteredEntropy;
    ULONG64 RelativeEntropy;
    ULONG MostFrequentByte;
    ULONG DistinctBytesKept;
    ULONG64 MeanByteValue;
    ULONG NonTextPercentage;
};

// About 10 * log2(n), integers only; L(0) = L(1) = 0.
ULONG64 EntropyLog(ULONG64 n);

// *Entropy is about 125 times the bits per byte (0 for one repeated value,
// 1000 for uniformly spread bytes). Details, when asked, describe the buffer
// with bytes seen once (and the zeros of wide text) dropped; they are all
// zero for buffers longer than QV_ENTROPY_DETAILS_MAX_LENGTH.
NTSTATUS ComputeShannonEntropy(const void *Data, ULONG Length, ULONG64 *Entropy, ENTROPY_DETAILS *Details);
