#include "detect/dfa/dfa_units.h"

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/text/strings.h"

namespace {

inline bool IsContinuation(UCHAR b) { return (b & 0xC0) == 0x80; }

// A lead byte of a four-byte sequence (0xF0 to 0xF4) whose second byte keeps
// the code point at most 0x10FFFF.
inline bool IsFourByteLead(UCHAR lead, UCHAR second)
{
    return (lead & 0xF8) == 0xF0 && lead <= 0xF4 && (lead != 0xF4 || second <= 0x8F);
}

ULONG Utf8CodePointForward(ULONG &p, const UCHAR *data, ULONG len)
{
    const ULONG at = p;
    const UCHAR b0 = data[at];
    p = at + 1;
    if (b0 < 0x80) {
        return b0;
    }
    if (IsContinuation(b0) || at + 1 >= len) {
        return DfaReplacementUnit;
    }
    const UCHAR b1 = data[at + 1];
    if ((b0 & 0xE0) == 0xC0) {
        if (!IsContinuation(b1)) {
            return DfaReplacementUnit;
        }
        p = at + 2;
        return (ULONG{b0} & 0x1F) << 6 | (b1 & 0x3F);
    }
    if (at + 2 >= len) {
        return DfaReplacementUnit;
    }
    const UCHAR b2 = data[at + 2];
    if ((b0 & 0xF0) == 0xE0) {
        if (!IsContinuation(b1) || !IsContinuation(b2)) {
            return DfaReplacementUnit;
        }
        p = at + 3;
        return (ULONG{b0} & 0x0F) << 12 | (ULONG{b1} & 0x3F) << 6 | (b2 & 0x3F);
    }
    if (at + 3 >= len) {
        return DfaReplacementUnit;
    }
    const UCHAR b3 = data[at + 3];
    if (!IsFourByteLead(b0, b1) || !IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) {
        return DfaReplacementUnit;
    }
    p = at + 4;
    return (ULONG{b0} & 0x07) << 18 | (ULONG{b1} & 0x3F) << 12 | (ULONG{b2} & 0x3F) << 6 | (b3 & 0x3F);
}

ULONG Utf8CodePointBackward(ULONG &p, const UCHAR *data)
{
    const ULONG at = p - 1; // the last byte of the sequence
    const UCHAR b = data[at];
    p = at;
    if (b < 0x80) {
        return b;
    }
    if (!IsContinuation(b) || at == 0) {
        return DfaReplacementUnit;
    }
    const UCHAR c = data[at - 1];
    if ((c & 0xE0) == 0xC0) {
        p = at - 1;
        return (ULONG{c} & 0x1F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(c) || at == 1) {
        return DfaReplacementUnit;
    }
    const UCHAR d = data[at - 2];
    if ((d & 0xF0) == 0xE0) {
        p = at - 2;
        return (ULONG{d} & 0x0F) << 12 | (ULONG{c} & 0x3F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(d) || at == 2) {
        return DfaReplacementUnit;
    }
    const UCHAR e = data[at - 3];
    if (!IsFourByteLead(e, d)) {
        return DfaReplacementUnit;
    }
    p = at - 3;
    return (ULONG{e} & 0x07) << 18 | (ULONG{d} & 0x3F) << 12 | (ULONG{c} & 0x3F) << 6 | (b & 0x3F);
}

ULONG Utf8Utf16Forward(ULONG &p, const UCHAR *data, ULONG len)
{
    const ULONG at = p;
    const UCHAR b0 = data[at];
    p = at + 1;
    if (b0 < 0x80) {
        return b0;
    }
    if (at + 1 >= len) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR b1 = data[at + 1];
    if (IsContinuation(b0)) {
        // The second half of a four-byte sequence whose high surrogate was
        // delivered: the position rests on its third byte.
        if (IsContinuation(b1) && at >= 2 && IsContinuation(data[at - 1]) &&
            IsFourByteLead(data[at - 2], data[at - 1])) {
            p = at + 2;
            return 0xDC00 | (ULONG{b0} & 0x0F) << 6 | (b1 & 0x3F);
        }
        return DfaUtf16ReaderFailure;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (!IsContinuation(b1)) {
            return DfaUtf16ReaderFailure;
        }
        p = at + 2;
        return (ULONG{b0} & 0x1F) << 6 | (b1 & 0x3F);
    }
    if (at + 2 >= len) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR b2 = data[at + 2];
    if ((b0 & 0xF0) == 0xE0) {
        if (!IsContinuation(b1) || !IsContinuation(b2)) {
            return DfaUtf16ReaderFailure;
        }
        p = at + 3;
        return (ULONG{b0} & 0x0F) << 12 | (ULONG{b1} & 0x3F) << 6 | (b2 & 0x3F);
    }
    if (at + 3 >= len) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR b3 = data[at + 3];
    if ((b0 & 0xF8) != 0xF0 || b0 > 0xF4 || !IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) {
        return DfaUtf16ReaderFailure;
    }
    const ULONG h = (ULONG{b0} & 0x07) << 12 | (ULONG{b1} & 0x3F) << 6 | (b2 & 0x3F);
    if (h > 0x43FF) {
        return DfaUtf16ReaderFailure;
    }
    if (h <= 0x3FF) {
        p = at + 4;
        return h << 6 | (b3 & 0x3F);
    }
    p = at + 2;
    return 0xD800 | ((h >> 4) - 0x40);
}

ULONG Utf8Utf16Backward(ULONG &p, const UCHAR *data, ULONG len)
{
    const ULONG at = p - 1;
    const UCHAR b = data[at];
    p = at;
    if (b < 0x80) {
        return b;
    }
    if (!IsContinuation(b) || at == 0) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR c = data[at - 1];
    if ((c & 0xE0) == 0xC0) {
        p = at - 1;
        return (ULONG{c} & 0x1F) << 6 | (b & 0x3F);
    }
    if ((c & 0xF8) == 0xF0) {
        // Inside a four-byte sequence whose low surrogate was delivered: the
        // position rests on its third byte.
        const ULONG rest = at + 1; // the third byte
        if (c > 0xF4 || rest + 1 >= len || !IsContinuation(data[rest]) || !IsContinuation(data[rest + 1]) ||
            (c == 0xF4 && b > 0x8F)) {
            return DfaUtf16ReaderFailure;
        }
        p = at - 1;
        return 0xD800 | (((ULONG{c} & 0x07) << 8 | (ULONG{b} & 0x3F) << 2 | (ULONG{data[rest]} >> 4 & 0x03)) - 0x40);
    }
    if (!IsContinuation(c) || at == 1) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR d = data[at - 2];
    if ((d & 0xF0) == 0xE0) {
        p = at - 2;
        return (ULONG{d} & 0x0F) << 12 | (ULONG{c} & 0x3F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(d) || at == 2) {
        return DfaUtf16ReaderFailure;
    }
    const UCHAR e = data[at - 3];
    if (!IsFourByteLead(e, d)) {
        return DfaUtf16ReaderFailure;
    }
    if (e == 0xF0 && d <= 0x8F) {
        p = at - 3; // an overlong form of a code point below 0x10000
        return (ULONG{d} & 0x0F) << 12 | (ULONG{c} & 0x3F) << 6 | (b & 0x3F);
    }
    p = at - 1;
    return 0xDC00 | (ULONG{c} & 0x0F) << 6 | (b & 0x3F);
}

// Length of an interpolant in input units, capped at 0xFFFE.
template <DfaVariant V>
ULONG InputUnits(const void *record)
{
    if (record == nullptr) {
        return 0;
    }
    ULONG units;
    if constexpr (V == DfaVariant::Utf16CodePoints || V == DfaVariant::Utf16Units) {
        units = static_cast<const UNICODE_STRING *>(record)->Length / 2;
    } else if constexpr (V == DfaVariant::LargeCodePoints || V == DfaVariant::LargeUnits) {
        units = static_cast<const SIZED_WIDE_BUFFER *>(record)->Length / 2;
    } else {
        units = static_cast<const SIZED_BUFFER *>(record)->Size;
    }
    return units > DfaMaxInterpolantUnits ? DfaMaxInterpolantUnits : units;
}

template <DfaVariant V>
USHORT MeasureInterpolant(const void *record)
{
    const ULONG units = InputUnits<V>(record);
    if (units == 0) {
        return 0;
    }
    if constexpr (V == DfaVariant::Binary || V == DfaVariant::Utf16Units || V == DfaVariant::LargeUnits) {
        return static_cast<USHORT>(units);
    } else {
        const void *data = DfaStringOf<V>(record).Data;
        ULONG count = 0;
        for (ULONG p = 0; p < units; ++count) {
            (void)DfaReadUnit<V>(data, units, p, false);
        }
        return static_cast<USHORT>(count);
    }
}

} // namespace

ULONG DfaReadUtf8CodePoint(ULONG &position, const UCHAR *data, ULONG length, bool backward)
{
    return backward ? Utf8CodePointBackward(position, data) : Utf8CodePointForward(position, data, length);
}

ULONG DfaReadUtf8Utf16Unit(ULONG &position, const UCHAR *data, ULONG length, bool backward)
{
    return backward ? Utf8Utf16Backward(position, data, length) : Utf8Utf16Forward(position, data, length);
}

NTSTATUS DfaInterpolantLengthsInitialize(DfaRunInput *input, LOOKASIDE_LIST *pages)
{
    const ULONG count = input->InterpolantCount;
    input->InterpolantLengthCount = count;
    input->InterpolantLengthPages = pages;
    if (count <= DfaInlineInterpolantLengths) {
        for (USHORT &entry : input->InterpolantLengths.Inline) {
            entry = DfaLengthNotMeasured;
        }
        return STATUS_SUCCESS;
    }
    memset(input->InterpolantLengths.Pages, 0, sizeof(input->InterpolantLengths.Pages));
    const ULONG pageCount = (count + DfaLengthsPerPage - 1) / DfaLengthsPerPage;
    for (ULONG i = 0; i < pageCount; ++i) {
        auto *page = static_cast<USHORT *>(AllocateFromLookasideList(pages));
        if (page == nullptr) {
            DfaInterpolantLengthsRelease(input);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG j = 0; j < DfaLengthsPerPage; ++j) {
            page[j] = DfaLengthNotMeasured;
        }
        input->InterpolantLengths.Pages[i] = page;
    }
    return STATUS_SUCCESS;
}

void DfaInterpolantLengthsRelease(DfaRunInput *input)
{
    if (input->InterpolantLengthCount > DfaInlineInterpolantLengths) {
        for (USHORT *&page : input->InterpolantLengths.Pages) {
            FreeToLookasideList(input->InterpolantLengthPages, page);
            page = nullptr;
        }
    }
    input->InterpolantLengthCount = 0;
}

template <DfaVariant V>
USHORT DfaInterpolantLength(DfaVariantRunInput<V> *input, ULONG index)
{
    const void *record = input->Interpolants == nullptr ? nullptr : input->Interpolants[index];
    if constexpr (V == DfaVariant::Binary) {
        return MeasureInterpolant<V>(record);
    } else {
        USHORT *slot = DfaInterpolantLengthSlot(input, index);
        if (*slot == DfaLengthNotMeasured) {
            *slot = MeasureInterpolant<V>(record);
        }
        return *slot;
    }
}

template <DfaVariant V>
bool DfaMatchInterpolantAt(const void *const *strings, const void *const *interpolants, ULONG stringIndex, ULONG offset,
                           ULONG interpolantIndex, bool caseInsensitive, bool backward)
{
    const DfaStringUnits string = DfaStringOf<V>(strings == nullptr ? nullptr : strings[stringIndex]);
    const void *interpolant = interpolants == nullptr ? nullptr : interpolants[interpolantIndex];
    const ULONG m = InputUnits<V>(interpolant);
    ULONG available;
    if (backward) {
        // A backward scan never stands beyond its string; should it, no
        // units before it lie wholly inside the string.
        available = offset > string.Units ? 0 : offset;
    } else {
        available = offset > string.Units ? 0 : string.Units - offset;
    }
    if (available == 0 && m == 0) {
        return true;
    }
    if (available < m) {
        return false;
    }
    if (m == 0) {
        return true;
    }
    const ULONG start = backward ? offset - m : offset;
    if constexpr (DfaVariantIsUtf16(V)) {
        // Large strings compare at most 0xFFFE bytes of a capped interpolant.
        const ULONG bytes = m * 2 > 0xFFFE ? 0xFFFE : m * 2;
        UNICODE_STRING a{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                         const_cast<PWSTR>(static_cast<const WCHAR *>(string.Data) + start)};
        UNICODE_STRING b{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                         const_cast<PWSTR>(static_cast<const WCHAR *>(DfaStringOf<V>(interpolant).Data))};
        return RtlEqualUnicodeString(&a, &b, caseInsensitive ? TRUE : FALSE) != FALSE;
    } else {
        STRING a{static_cast<USHORT>(m), static_cast<USHORT>(m),
                 const_cast<PSTR>(reinterpret_cast<const CHAR *>(string.Data) + start)};
        STRING b{static_cast<USHORT>(m), static_cast<USHORT>(m),
                 const_cast<PSTR>(reinterpret_cast<const CHAR *>(DfaStringOf<V>(interpolant).Data))};
        return RtlEqualString(&a, &b, caseInsensitive ? TRUE : FALSE) != FALSE;
    }
}

#define QV_DFA_UNITS_INSTANTIATE(V)                                                                                    \
    template USHORT DfaInterpolantLength<V>(DfaVariantRunInput<V> *, ULONG);                                           \
    template bool DfaMatchInterpolantAt<V>(const void *const *, const void *const *, ULONG, ULONG, ULONG, bool, bool);
QV_DFA_UNITS_INSTANTIATE(DfaVariant::Binary)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::Utf16CodePoints)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::Utf16Units)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::LargeCodePoints)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::LargeUnits)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::Utf8CodePoints)
QV_DFA_UNITS_INSTANTIATE(DfaVariant::Utf8Units)
#undef QV_DFA_UNITS_INSTANTIATE
