#include "runtime/formats/entropy.h"

#include <cstring>

#include "runtime/base/pool.h"

namespace {

constexpr ULONG64 g_SmallLog[16] = {0, 0, 10, 16, 20, 23, 26, 28, 30, 32, 33, 35, 36, 37, 38, 39};

bool IsTextByte(ULONG value)
{
    return (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z') ||
           value == '+' || value == '-' || value == '/' || value == '=' || value == '\\' || value == '_';
}

// Sum of c * (L(n) - L(c)) scaled to the published unit.
ULONG64 ScaledEntropy(const ULONG *counts, ULONG64 n)
{
    if (n == 0) {
        return 0;
    }
    const ULONG64 logN = EntropyLog(n);
    ULONG64 sum = 0;
    for (ULONG value = 0; value < 256; ++value) {
        if (counts[value] != 0) {
            sum += counts[value] * (logN - EntropyLog(counts[value]));
        }
    }
    return sum * 125 / (n * 10);
}

void ComputeDetails(ULONG *counts, ULONG length, ENTROPY_DETAILS *details)
{
    memset(details, 0, sizeof(*details));
    ULONG64 n = length;

    // UTF-16 text of ASCII characters is about half zeros; drop them so the
    // details describe the characters.
    const ULONG64 zeros = counts[0];
    if (length > 4 && zeros * 100 / (length - 4) > 48 && zeros * 100 / length <= 60) {
        counts[0] = 0;
        n = length - zeros;
    }

    ULONG64 weighted = 0;
    ULONG64 nonText = 0;
    ULONG distinct = 0;
    ULONG mostFrequent = 0;
    ULONG mostFrequentCount = 0;
    for (ULONG value = 0; value < 256; ++value) {
        const ULONG count = counts[value];
        if (count == 1) {
            if (n == 1) {
                return;
            }
            counts[value] = 0;
            --n;
        } else if (count >= 2) {
            ++distinct;
            if (!IsTextByte(value)) {
                nonText += count;
            }
            if (count > mostFrequentCount) {
                mostFrequentCount = count;
                mostFrequent = value;
            }
            weighted += static_cast<ULONG64>(value) * count;
        }
    }
    if (n == 0) {
        return;
    }

    const ULONG64 filtered = ScaledEntropy(counts, n);
    const ULONG64 logDistinct = EntropyLog(distinct);
    details->FilteredEntropy = filtered;
    details->RelativeEntropy = logDistinct == 0 ? filtered : filtered * 80 / logDistinct;
    details->MostFrequentByte = mostFrequent;
    details->DistinctBytesKept = distinct;
    details->MeanByteValue = weighted / n;
    details->NonTextPercentage = static_cast<ULONG>(nonText * 100 / n);
}

} // namespace

ULONG64 EntropyLog(ULONG64 n)
{
    if (n < 16) {
        return g_SmallLog[n];
    }
    const ULONG64 p = 63 - static_cast<ULONG64>(__builtin_clzll(n));
    return 10 * (p - 2) + g_SmallLog[n >> (p - 2)];
}

NTSTATUS ComputeShannonEntropy(const void *Data, ULONG Length, ULONG64 *Entropy, ENTROPY_DETAILS *Details)
{
    if (Length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr || Entropy == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *counts =
        static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, 256 * sizeof(ULONG), QV_TAG_ENTROPY_HISTOGRAM));
    if (counts == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(counts, 0, 256 * sizeof(ULONG));
    const auto *bytes = static_cast<const UCHAR *>(Data);
    for (ULONG i = 0; i < Length; ++i) {
        ++counts[bytes[i]];
    }

    *Entropy = ScaledEntropy(counts, Length);
    if (Details != nullptr) {
        if (Length <= QV_ENTROPY_DETAILS_MAX_LENGTH) {
            ComputeDetails(counts, Length, Details);
        } else {
            memset(Details, 0, sizeof(*Details));
        }
    }
    ExFreePoolWithTag(counts, QV_TAG_ENTROPY_HISTOGRAM);
    return STATUS_SUCCESS;
}
