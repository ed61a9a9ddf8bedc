#pragma once
// The start-row skips of the table runs: SIMD scans for the first unit that
// may leave row 0 of a table (one of its exits, or a UTF-16 unit above
// 255), sixteen or 32 units a step. Most strings spend most of their units
// in the start row, so this is where a table run spends its time.
// Only the run files include this: the functions keep internal linkage, so
// each run's calls are compiled as when the runs shared one file.

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/types.h"

namespace {

#if defined(__SSE2__)
using ByteLanes = uint8_t __attribute__((vector_size(16)));
using ByteMask = int8_t __attribute__((vector_size(16)));
using UnitLanes = uint16_t __attribute__((vector_size(16)));
using UnitMask = int16_t __attribute__((vector_size(16)));
#endif

// The first position at or after p whose unit may leave the start row of
// `table` (one of its exits, or a UTF-16 unit above 255), else n: every
// unit before it keeps the walk in row 0. Sixteen bytes at a time.
template <typename Unit>
[[gnu::noinline]] ULONG StartSkip(const DfaAutomatonTable &table, const Unit *units, ULONG p, ULONG n)
{
    const bool live = table.StartExitCount != 0;
    auto leaves = [&](ULONG unit) {
        return (sizeof(Unit) > 1 && unit > 0xFF) ||
               (live && (unit == table.StartExits[0] || unit == table.StartExits[1] || unit == table.StartExits[2]));
    };
#if defined(__SSE2__)
    using Lane = std::conditional_t<sizeof(Unit) == 1, uint8_t, uint16_t>;
    using Vector = std::conditional_t<sizeof(Unit) == 1, ByteLanes, UnitLanes>;
    using Mask = std::conditional_t<sizeof(Unit) == 1, ByteMask, UnitMask>;
    constexpr ULONG lanes = 16 / sizeof(Unit);
    auto broadcast = [](Lane value) {
        Vector v;
        for (ULONG i = 0; i < lanes; ++i) {
            v[i] = value;
        }
        return v;
    };
    const Vector a = broadcast(table.StartExits[0]);
    const Vector b = broadcast(table.StartExits[1]);
    const Vector c = broadcast(table.StartExits[2]);
    const Vector top = broadcast(0xFF);
    (void)top; // bytes have no unit above 0xFF
    Mask on = {};
    if (live) {
        on = ~on;
    }
    for (; p + lanes <= n; p += lanes) {
        Vector v;
        memcpy(&v, units + p, sizeof(v));
        Mask hit = ((v == a) | (v == b) | (v == c)) & on;
        if constexpr (sizeof(Unit) > 1) {
            hit |= v > top;
        }
        __m128i bytes;
        memcpy(&bytes, &hit, sizeof(bytes));
        const int bits = _mm_movemask_epi8(bytes);
        if (bits != 0) {
            return p + static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits))) / sizeof(Unit);
        }
    }
    if constexpr (sizeof(Unit) > 1) {
        // The last units of a string of at least one vector: the vector that
        // ends at n, its lanes before p masked off, in place of a unit loop.
        if (p < n && n >= lanes) {
            const ULONG from = n - lanes;
            Vector v;
            memcpy(&v, units + from, sizeof(v));
            Mask hit = ((v == a) | (v == b) | (v == c)) & on;
            hit |= v > top;
            __m128i bytes;
            memcpy(&bytes, &hit, sizeof(bytes));
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(bytes)) &
                                  (~0u << ((p - from) * sizeof(Unit)));
            return bits != 0 ? from + static_cast<ULONG>(__builtin_ctz(bits)) / sizeof(Unit) : n;
        }
    }
#endif
    for (; p < n; ++p) {
        if (leaves(units[p])) {
            return p;
        }
    }
    return n;
}

#if defined(__SSE2__)
// Whether none of the 32 units at `units` may leave the start row: no low
// byte is one of the first `Exits` exits (0: none counts) and no high byte
// is set. One test for the block; where it fails, the caller finds the unit.
template <int Exits>
[[gnu::always_inline]] inline bool StaysInStart(const WCHAR *units, __m128i a, __m128i b, __m128i c)
{
    const auto *at = reinterpret_cast<const __m128i *>(units);
    const __m128i v0 = _mm_loadu_si128(at);
    const __m128i v1 = _mm_loadu_si128(at + 1);
    const __m128i v2 = _mm_loadu_si128(at + 2);
    const __m128i v3 = _mm_loadu_si128(at + 3);
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF00));
    __m128i hits = _mm_and_si128(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)), high);
    if constexpr (Exits != 0) {
        // Exact packs: every lane holds at most 255 once masked.
        const __m128i first = _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low));
        const __m128i second = _mm_packus_epi16(_mm_and_si128(v2, low), _mm_and_si128(v3, low));
        hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, a)));
        if constexpr (Exits > 1) {
            hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, b), _mm_cmpeq_epi8(second, b)));
            hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(first, c), _mm_cmpeq_epi8(second, c)));
        }
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128())) == 0xFFFF;
}

// The blocks of 32 units from p that stay in the start row; the position
// of the first block that may not. The last 32 to 63 units are left to the
// sixteen-unit steps: in a short string a failed block test there is only
// work they repeat.
template <int Exits>
ULONG SkipStartBlocks(const WCHAR *units, ULONG p, ULONG n, __m128i a, __m128i b, __m128i c)
{
    while (p + 64 <= n && StaysInStart<Exits>(units + p, a, b, c)) {
        p += 32;
    }
    return p;
}
#endif

// StartSkip over UTF-16 units for the capture run: first 32 units a step
// with one test each, then where that test fails sixteen units a step, the
// low bytes of two vectors packed into one compared with the exits and the
// high bytes packed into another tested for any unit above 255. The same
// position as StartSkip.
[[maybe_unused, gnu::noinline]] ULONG StartSkipUnits(const DfaAutomatonTable &table, const WCHAR *units, ULONG p,
                                                     ULONG n)
{
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(table.StartExits[0]));
    const __m128i b = _mm_set1_epi8(static_cast<char>(table.StartExits[1]));
    const __m128i c = _mm_set1_epi8(static_cast<char>(table.StartExits[2]));
    // Fewer exits repeat the first one.
    p = table.StartExitCount == 0   ? SkipStartBlocks<0>(units, p, n, a, b, c)
        : table.StartExitCount == 1 ? SkipStartBlocks<1>(units, p, n, a, b, c)
                                    : SkipStartBlocks<3>(units, p, n, a, b, c);
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    const int live = table.StartExitCount != 0 ? 0xFFFF : 0;
    for (; p + 16 <= n; p += 16) {
        __m128i first;
        __m128i second;
        memcpy(&first, units + p, sizeof(first));
        memcpy(&second, units + p + 8, sizeof(second));
        // Both packs are exact: every 16-bit lane holds at most 255.
        const __m128i bytes = _mm_packus_epi16(_mm_and_si128(first, low), _mm_and_si128(second, low));
        const __m128i high = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
        const __m128i exits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, a), _mm_cmpeq_epi8(bytes, b)), _mm_cmpeq_epi8(bytes, c));
        const int bits = (_mm_movemask_epi8(exits) & live) | (~_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)) & 0xFFFF);
        if (bits != 0) {
            return p + static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(bits)));
        }
    }
#endif
    return StartSkip(table, units, p, n);
}

} // namespace
