#pragma once
// Input units of the run loop's seven instantiations: how one unit is read
// from a string and how far the position moves, how long an interpolant is
// in the automaton's units, and whether an interpolant occurs at a position.
// Positions count the input's own units (bytes for binary and UTF-8 input,
// UTF-16 units for the two UTF-16 inputs) whatever the alphabet. Nothing
// here allocates; the only memory written is the caller's position and the
// run's interpolant length cache.

#include <type_traits>

#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/types.h"

// Input kind and alphabet of one instantiation of the run loop.
enum class DfaVariant {
    Binary,          // SIZED_BUFFER, bytes
    Utf16CodePoints, // UNICODE_STRING, code points
    Utf16Units,      // UNICODE_STRING, UTF-16 units
    LargeCodePoints, // SIZED_WIDE_BUFFER, code points
    LargeUnits,      // SIZED_WIDE_BUFFER, UTF-16 units
    Utf8CodePoints,  // SIZED_BUFFER of UTF-8, code points
    Utf8Units,       // SIZED_BUFFER of UTF-8, UTF-16 units
};

inline constexpr ULONG DfaReplacementUnit = 0xFFFD;
inline constexpr ULONG DfaUtf16ReaderFailure = 0xFFFFFFFD; // low 16 bits: 0xFFFD
inline constexpr USHORT DfaMaxInterpolantUnits = 0xFFFE;

// UTF-8 readers. Forward they read at `position` (below `length`), backward
// they first step back (from a position above 0); they read only inside
// [0, length) and move the position themselves. A failure gives the
// replacement and moves one byte.
ULONG DfaReadUtf8CodePoint(ULONG &position, const UCHAR *data, ULONG length, bool backward);
// Yields UTF-16 units: a code point above 0xFFFF is two calls, with the
// position resting on the third byte of its sequence in between. The unit is
// the low 16 bits of the result.
ULONG DfaReadUtf8Utf16Unit(ULONG &position, const UCHAR *data, ULONG length, bool backward);

constexpr bool DfaVariantIsUtf16(DfaVariant v)
{
    return v == DfaVariant::Utf16CodePoints || v == DfaVariant::Utf16Units || v == DfaVariant::LargeCodePoints ||
           v == DfaVariant::LargeUnits;
}
constexpr bool DfaVariantIsUtf8(DfaVariant v) { return v == DfaVariant::Utf8CodePoints || v == DfaVariant::Utf8Units; }

// The data and the length in units of a string record of the variant's
// family; a null record is empty.
struct DfaStringUnits {
    const void *Data;
    ULONG Units;
};

template <DfaVariant V>
inline DfaStringUnits DfaStringOf(const void *record)
{
    if (record == nullptr) {
        return {nullptr, 0};
    }
    if constexpr (V == DfaVariant::Utf16CodePoints || V == DfaVariant::Utf16Units) {
        const auto *s = static_cast<const UNICODE_STRING *>(record);
        return {s->Buffer, static_cast<ULONG>(s->Length / 2)};
    } else if constexpr (V == DfaVariant::LargeCodePoints || V == DfaVariant::LargeUnits) {
        const auto *s = static_cast<const SIZED_WIDE_BUFFER *>(record);
        return {s->Buffer, s->Length / 2};
    } else {
        const auto *s = static_cast<const SIZED_BUFFER *>(record);
        return {s->Data, s->Size};
    }
}

// Reads one unit of the variant's alphabet and moves `position`: forward
// from a position below `units`, backward from a position above 0.
template <DfaVariant V>
inline ULONG DfaReadUnit(const void *data, ULONG units, ULONG &position, bool backward)
{
    if constexpr (V == DfaVariant::Binary) {
        const auto *bytes = static_cast<const UCHAR *>(data);
        return backward ? bytes[--position] : bytes[position++];
    } else if constexpr (V == DfaVariant::Utf16Units || V == DfaVariant::LargeUnits) {
        const auto *text = static_cast<const WCHAR *>(data);
        return backward ? text[--position] : text[position++];
    } else if constexpr (V == DfaVariant::Utf16CodePoints || V == DfaVariant::LargeCodePoints) {
        const auto *text = static_cast<const WCHAR *>(data);
        if (!backward) {
            const ULONG u = text[position++];
            if ((u & 0xFC00) == 0xD800 && position < units && (text[position] & 0xFC00) == 0xDC00) {
                const ULONG v = text[position++];
                return (((u & 0x3FF) << 10) | (v & 0x3FF)) + 0x10000;
            }
            return u;
        }
        const ULONG v = text[--position];
        if ((v & 0xFC00) == 0xDC00 && position > 0 && (text[position - 1] & 0xFC00) == 0xD800) {
            const ULONG u = text[--position];
            return (((u & 0x3FF) << 10) | (v & 0x3FF)) + 0x10000;
        }
        return v;
    } else if constexpr (V == DfaVariant::Utf8CodePoints) {
        return DfaReadUtf8CodePoint(position, static_cast<const UCHAR *>(data), units, backward);
    } else {
        return DfaReadUtf8Utf16Unit(position, static_cast<const UCHAR *>(data), units, backward) & 0xFFFF;
    }
}

// The run input of a variant: byte runs carry no length cache.
template <DfaVariant V>
using DfaVariantRunInput = std::conditional_t<V == DfaVariant::Binary, DfaBinaryRunInput, DfaRunInput>;

// The cache entry of interpolant `index`: inline up to 16 interpolants,
// else in pages of 64.
inline USHORT *DfaInterpolantLengthSlot(DfaRunInput *input, ULONG index)
{
    if (input->InterpolantLengthCount <= DfaInlineInterpolantLengths) {
        return &input->InterpolantLengths.Inline[index];
    }
    return &input->InterpolantLengths.Pages[index / DfaLengthsPerPage][index % DfaLengthsPerPage];
}

// Sets up the length cache of `input` for its InterpolantCount, every entry
// not measured; above 16 interpolants the pages come from `pages`
// (STATUS_INSUFFICIENT_RESOURCES when one cannot be had, nothing then held).
NTSTATUS DfaInterpolantLengthsInitialize(DfaRunInput *input, LOOKASIDE_LIST *pages);
// Gives the cache's pages back; safe on a cache never set up.
void DfaInterpolantLengthsRelease(DfaRunInput *input);

// Length of interpolant `index` in the automaton's units (bytes, UTF-16
// units or code points), at most 0xFFFE; an absent interpolant is 0. All but
// binary runs measure once and keep the value in the run's cache.
template <DfaVariant V>
USHORT DfaInterpolantLength(DfaVariantRunInput<V> *input, ULONG index);

// Whether interpolant `interpolantIndex` occurs at `offset` of string
// `stringIndex`: after it forward, before it backward. Comparison in input
// units, exact or with only ASCII letters folded. An empty interpolant
// matches wherever input remains, and at the end of an empty remainder; an
// offset beyond the string (the final list) leaves nothing. Reads nothing
// outside either string.
template <DfaVariant V>
bool DfaMatchInterpolantAt(const void *const *strings, const void *const *interpolants, ULONG stringIndex, ULONG offset,
                           ULONG interpolantIndex, bool caseInsensitive, bool backward);
