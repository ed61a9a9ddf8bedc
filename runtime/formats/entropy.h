#pragma once
// Integer-only Shannon entropy of a byte buffer, Bob Jenkins' lookup3
// hashword, and a holder owning an interface reference with a handle from it.

#include "runtime/base/ntstatus.h"

// Histogram of ComputeShannonEntropy.
inline constexpr ULONG QV_TAG_ENTROPY_HISTOGRAM = 1023;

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

// lookup3 hashword over Count 32-bit words.
ULONG JenkinsHash(const ULONG *Words, size_t Count, ULONG Seed);

// Owns one reference to TInterface and a handle obtained from it; when
// destroyed it closes the handle through TInterface::CloseHandle, then
// releases the reference.
template <typename TInterface, typename THandle = void *> class HandleHolder {
public:
    HandleHolder() = default;
    HandleHolder(const HandleHolder &) = delete;
    HandleHolder &operator=(const HandleHolder &) = delete;
    ~HandleHolder()
    {
        if (m_Handle != THandle{} && m_Interface != nullptr) {
            m_Interface->CloseHandle(m_Handle);
            m_Handle = THandle{};
            m_Context = nullptr;
        }
        if (m_Interface != nullptr) {
            m_Interface->Release();
        }
    }

    void *m_Context = nullptr;
    TInterface *m_Interface = nullptr;
    THandle m_Handle{};
};
