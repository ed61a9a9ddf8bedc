#include "runtime/formats/entropy.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr ULONG64 g_SmallLog[16] = {0, 0, 10, 16, 20, 23, 26, 28, 30, 32, 33, 35, 36, 37, 38, 39};

bool IsTextByte(ULONG value)
{
    return (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z') ||
           value == '+' || value == '-' || value == '/' || value == '=' || value == '\\' || value == '_';
}

// L(c) for the counts below this, read from a table: a 4 KiB block's counts
// all are, but for a byte that fills a quarter of it or more.
constexpr ULONG kLogTableSize = 1024;

struct LogTable {
    UCHAR Values[kLogTableSize];
};

constexpr LogTable MakeLogTable()
{
    LogTable table{};
    for (ULONG n = 0; n < kLogTableSize; ++n) {
        ULONG64 value = 0;
        if (n < 16) {
            value = g_SmallLog[n];
        } else {
            ULONG64 p = 0;
            while ((ULONG64{2} << p) <= n) {
                ++p;
            }
            value = 10 * (p - 2) + g_SmallLog[n >> (p - 2)];
        }
        table.Values[n] = static_cast<UCHAR>(value);
    }
    return table;
}

constexpr LogTable g_LogTable = MakeLogTable();
static_assert(g_LogTable.Values[kLogTableSize - 1] == 98 && g_LogTable.Values[16] == 40);

// c * L(c) for one count.
ULONG64 CountLog(ULONG c) { return ULONG64{c} * (c < kLogTableSize ? g_LogTable.Values[c] : EntropyLog(c)); }

// The sum of c * L(c) over eight counts.
[[gnu::always_inline]] inline ULONG64 EightCountLogs(const ULONG *counts)
{
    ULONG64 sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += CountLog(counts[i]);
    }
    return sum;
}

// The sum of c * L(c) over the 256 counts. Eight counts below kLogTableSize
// at a time (all of them but a byte's that fills a quarter of a 4 KiB
// block) take L from their float form: for c >= 16 with p = floor(log2 c)
// and m the two bits below the leading one, L(c) = 10 * p + {0, 3, 6, 8}[m],
// which is also L(c) below 16 but at 9 and 11 (2 more) and 13 and 15 (1
// more); the products pair up in 32-bit lanes. Other groups go count by count.
ULONG64 SumCountLogs(const ULONG *counts)
{
    ULONG64 sum = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i ten = _mm_set1_epi16(10);
    const __m128i three = _mm_set1_epi16(3);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i oddLow = _mm_set1_epi16(9);      // 9, 11, 13, 15 with bits 1 and 2 cleared
    const __m128i oddMask = _mm_set1_epi16(~6);    // bits kept for that test
    const __m128i bias = _mm_set1_epi16(10 * 127); // the float exponent's bias, ten times
    __m128i lanes = zero;
    for (ULONG at = 0; at < 256; at += 8) {
        __m128i a;
        __m128i b;
        memcpy(&a, counts + at, sizeof(a));
        memcpy(&b, counts + at + 4, sizeof(b));
        const __m128i above = _mm_srli_epi32(_mm_or_si128(a, b), 10);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(above, zero)) != 0xFFFF) {
            sum += EightCountLogs(counts + at);
            continue;
        }
        // Exact in a float below 2^24; bits 21 and up: exponent, then m.
        const __m128i top = _mm_packs_epi32(_mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(a)), 21),
                                            _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(b)), 21));
        const __m128i m = _mm_and_si128(top, three);
        const __m128i c = _mm_packs_epi32(a, b);
        __m128i log = _mm_sub_epi16(_mm_mullo_epi16(_mm_srli_epi16(top, 2), ten), bias);
        log = _mm_add_epi16(log, _mm_mullo_epi16(m, three));
        log = _mm_add_epi16(log, _mm_cmpeq_epi16(m, three)); // 8 rather than 9
        const __m128i odd = _mm_cmpeq_epi16(_mm_and_si128(c, oddMask), oddLow);
        log = _mm_add_epi16(log, _mm_and_si128(odd, _mm_sub_epi16(two, _mm_and_si128(_mm_srli_epi16(c, 2), one))));
        // A zero count's log is out of range, but its product is 0.
        lanes = _mm_add_epi32(lanes, _mm_madd_epi16(c, log));
    }
    ULONG parts[4];
    memcpy(parts, &lanes, sizeof(parts));
    sum += ULONG64{parts[0]} + parts[1] + parts[2] + parts[3];
#else
    for (ULONG at = 0; at < 256; at += 8) {
        sum += EightCountLogs(counts + at);
    }
#endif
    return sum;
}

// Sum of c * (L(n) - L(c)) scaled to the published unit. The counts add up
// to n, so the sum is n * L(n) - sum of c * L(c), and no term of it is
// below zero (L grows with c).
ULONG64 ScaledEntropy(const ULONG *counts, ULONG64 n)
{
    if (n == 0) {
        return 0;
    }
    const ULONG64 sum = n * EntropyLog(n) - SumCountLogs(counts);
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
    // On the stack, as a bare histogram loop keeps it: the compiler then
    // knows the counts alias nothing.
    ULONG counts[256] = {};
    const auto *bytes = static_cast<const UCHAR *>(Data);
    // Four bytes a step: one loop test for four counts.
    const UCHAR *const quads = bytes + (Length & ~ULONG{3});
    const UCHAR *const end = bytes + Length;
    for (; bytes != quads; bytes += 4) {
        ++counts[bytes[0]];
        ++counts[bytes[1]];
        ++counts[bytes[2]];
        ++counts[bytes[3]];
    }
    for (; bytes != end; ++bytes) {
        ++counts[*bytes];
    }

    *Entropy = ScaledEntropy(counts, Length);
    if (Details != nullptr) {
        if (Length <= QV_ENTROPY_DETAILS_MAX_LENGTH) {
            ComputeDetails(counts, Length, Details);
        } else {
            memset(Details, 0, sizeof(*Details));
        }
    }
    return STATUS_SUCCESS;
}
