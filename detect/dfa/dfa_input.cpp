#include "detect/dfa/dfa_input.h"

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/text/strings.h"

namespace {

bool IsContinuation(UCHAR b) { return (b & 0xC0) == 0x80; }
bool IsHighSurrogate(ULONG u) { return (u & 0xFC00) == 0xD800; }
bool IsLowSurrogate(ULONG u) { return (u & 0xFC00) == 0xDC00; }
ULONG CombineSurrogates(ULONG high, ULONG low) { return (((high & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000; }

// A lead byte 0xF0 to 0xF4 whose second byte keeps the sequence at or
// below 0x10FFFF (0xF4 needs it at most 0x8F).
bool IsFourByteLead(UCHAR lead, UCHAR second)
{
    return (lead & 0xF8) == 0xF0 && lead <= 0xF4 && (lead != 0xF4 || second <= 0x8F);
}

ULONG Utf8Fail(ULONG *position, ULONG start, bool backward, ULONG value)
{
    *position = backward ? start - 1 : start + 1;
    return value;
}

// Byte length of a UTF-16 record and a cap on it, by kind.
template <DfaInputKind K>
ULONG ByteLength(const void *string);
template <>
ULONG ByteLength<DfaInputKind::Binary>(const void *string)
{
    return static_cast<const SIZED_BUFFER *>(string)->Size;
}
template <>
ULONG ByteLength<DfaInputKind::Utf8>(const void *string)
{
    return static_cast<const SIZED_BUFFER *>(string)->Size;
}
template <>
ULONG ByteLength<DfaInputKind::UnicodeString>(const void *string)
{
    return static_cast<const UNICODE_STRING *>(string)->Length;
}
template <>
ULONG ByteLength<DfaInputKind::LargeString>(const void *string)
{
    return static_cast<const SIZED_WIDE_BUFFER *>(string)->Length;
}

// The interpolant's length in the input's own units, capped as each kind
// caps it.
template <DfaInputKind K>
ULONG InputUnitsOfInterpolant(const void *interpolant)
{
    if (interpolant == nullptr) {
        return 0;
    }
    ULONG bytes = ByteLength<K>(interpolant);
    if constexpr (K == DfaInputKind::Binary || K == DfaInputKind::Utf8) {
        return bytes < DfaMaxInterpolantLength ? bytes : DfaMaxInterpolantLength;
    } else if constexpr (K == DfaInputKind::LargeString) {
        return bytes > 0x1FFFD ? DfaMaxInterpolantLength : bytes / 2;
    } else {
        return bytes / 2;
    }
}

} // namespace

ULONG DfaReadUtf8CodePoint(ULONG *position, const UCHAR *data, ULONG length, bool backward)
{
    ULONG p = *position;
    if (!backward) {
        UCHAR b0 = data[p];
        *position = p + 1;
        if (b0 < 0x80) {
            return b0;
        }
        if (IsContinuation(b0) || p + 1 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementCodePoint);
        }
        UCHAR b1 = data[p + 1];
        if ((b0 & 0xE0) == 0xC0) {
            if (!IsContinuation(b1)) {
                return Utf8Fail(position, p, false, DfaReplacementCodePoint);
            }
            *position = p + 2;
            return static_cast<ULONG>(b0 & 0x1F) << 6 | (b1 & 0x3F);
        }
        if (p + 2 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementCodePoint);
        }
        UCHAR b2 = data[p + 2];
        if ((b0 & 0xF0) == 0xE0) {
            if (!IsContinuation(b1) || !IsContinuation(b2)) {
                return Utf8Fail(position, p, false, DfaReplacementCodePoint);
            }
            *position = p + 3;
            return static_cast<ULONG>(b0 & 0x0F) << 12 | static_cast<ULONG>(b1 & 0x3F) << 6 | (b2 & 0x3F);
        }
        if (p + 3 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementCodePoint);
        }
        UCHAR b3 = data[p + 3];
        if (!IsFourByteLead(b0, b1) || !IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) {
            return Utf8Fail(position, p, false, DfaReplacementCodePoint);
        }
        *position = p + 4;
        return static_cast<ULONG>(b0 & 0x07) << 18 | static_cast<ULONG>(b1 & 0x3F) << 12 |
               static_cast<ULONG>(b2 & 0x3F) << 6 | (b3 & 0x3F);
    }

    UCHAR b = data[p - 1];
    *position = p - 1;
    if (b < 0x80) {
        return b;
    }
    if (!IsContinuation(b) || p - 1 == 0) {
        return DfaReplacementCodePoint;
    }
    UCHAR c = data[p - 2];
    if ((c & 0xE0) == 0xC0) {
        *position = p - 2;
        return static_cast<ULONG>(c & 0x1F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(c) || p - 1 == 1) {
        return DfaReplacementCodePoint;
    }
    UCHAR d = data[p - 3];
    if ((d & 0xF0) == 0xE0) {
        *position = p - 3;
        return static_cast<ULONG>(d & 0x0F) << 12 | static_cast<ULONG>(c & 0x3F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(d) || p - 1 == 2) {
        return DfaReplacementCodePoint;
    }
    UCHAR e = data[p - 4];
    if (!IsFourByteLead(e, d)) {
        return DfaReplacementCodePoint;
    }
    *position = p - 4;
    return static_cast<ULONG>(e & 0x07) << 18 | static_cast<ULONG>(d & 0x3F) << 12 | static_cast<ULONG>(c & 0x3F) << 6 |
           (b & 0x3F);
}

ULONG DfaReadUtf8Utf16Unit(ULONG *position, const UCHAR *data, ULONG length, bool backward)
{
    ULONG p = *position;
    if (!backward) {
        UCHAR b0 = data[p];
        *position = p + 1;
        if (b0 < 0x80) {
            return b0;
        }
        if (p + 1 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        UCHAR b1 = data[p + 1];
        if (IsContinuation(b0)) {
            // The second half of a four-byte sequence whose high surrogate
            // was delivered: the position rests on its third byte.
            if (IsContinuation(b1) && p >= 2 && IsContinuation(data[p - 1]) &&
                IsFourByteLead(data[p - 2], data[p - 1])) {
                *position = p + 2;
                return 0xDC00 | static_cast<ULONG>(b0 & 0x0F) << 6 | (b1 & 0x3F);
            }
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        if ((b0 & 0xE0) == 0xC0) {
            if (!IsContinuation(b1)) {
                return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
            }
            *position = p + 2;
            return static_cast<ULONG>(b0 & 0x1F) << 6 | (b1 & 0x3F);
        }
        if (p + 2 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        UCHAR b2 = data[p + 2];
        if ((b0 & 0xF0) == 0xE0) {
            if (!IsContinuation(b1) || !IsContinuation(b2)) {
                return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
            }
            *position = p + 3;
            return static_cast<ULONG>(b0 & 0x0F) << 12 | static_cast<ULONG>(b1 & 0x3F) << 6 | (b2 & 0x3F);
        }
        if (p + 3 >= length) {
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        UCHAR b3 = data[p + 3];
        if ((b0 & 0xF8) != 0xF0 || b0 > 0xF4 || !IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) {
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        ULONG h = static_cast<ULONG>(b0 & 0x07) << 12 | static_cast<ULONG>(b1 & 0x3F) << 6 | (b2 & 0x3F);
        if (h > 0x43FF) {
            return Utf8Fail(position, p, false, DfaReplacementUtf16Unit);
        }
        if (h <= 0x3FF) {
            *position = p + 4;
            return h << 6 | (b3 & 0x3F);
        }
        *position = p + 2;
        return 0xD800 | ((h >> 4) - 0x40);
    }

    UCHAR b = data[p - 1];
    *position = p - 1;
    if (b < 0x80) {
        return b;
    }
    if (!IsContinuation(b) || p - 1 == 0) {
        return DfaReplacementUtf16Unit;
    }
    UCHAR c = data[p - 2];
    if ((c & 0xE0) == 0xC0) {
        *position = p - 2;
        return static_cast<ULONG>(c & 0x1F) << 6 | (b & 0x3F);
    }
    if ((c & 0xF8) == 0xF0) {
        // Inside a four-byte sequence whose low surrogate was delivered.
        if (c > 0xF4 || p + 1 >= length || !IsContinuation(data[p]) || !IsContinuation(data[p + 1]) ||
            (c == 0xF4 && b > 0x8F)) {
            return DfaReplacementUtf16Unit;
        }
        *position = p - 2;
        return 0xD800 |
               ((static_cast<ULONG>(c & 0x07) << 8 | static_cast<ULONG>(b & 0x3F) << 2 | ((data[p] >> 4) & 0x03)) -
                0x40);
    }
    if (!IsContinuation(c) || p - 1 == 1) {
        return DfaReplacementUtf16Unit;
    }
    UCHAR d = data[p - 3];
    if ((d & 0xF0) == 0xE0) {
        *position = p - 3;
        return static_cast<ULONG>(d & 0x0F) << 12 | static_cast<ULONG>(c & 0x3F) << 6 | (b & 0x3F);
    }
    if (!IsContinuation(d) || p - 1 == 2) {
        return DfaReplacementUtf16Unit;
    }
    UCHAR e = data[p - 4];
    if (!IsFourByteLead(e, d)) {
        return DfaReplacementUtf16Unit;
    }
    if (e == 0xF0 && d <= 0x8F) {
        *position = p - 4;
        return static_cast<ULONG>(d & 0x0F) << 12 | static_cast<ULONG>(c & 0x3F) << 6 | (b & 0x3F);
    }
    *position = p - 2;
    return 0xDC00 | static_cast<ULONG>(c & 0x0F) << 6 | (b & 0x3F);
}

template <DfaInputKind K>
ULONG DfaStringLength(const void *string)
{
    if (string == nullptr) {
        return 0;
    }
    if constexpr (K == DfaInputKind::Binary || K == DfaInputKind::Utf8) {
        return ByteLength<K>(string);
    } else {
        return ByteLength<K>(string) / 2;
    }
}

template <DfaInputKind K>
const void *DfaStringData(const void *string)
{
    if (string == nullptr) {
        return nullptr;
    }
    if constexpr (K == DfaInputKind::Binary || K == DfaInputKind::Utf8) {
        return static_cast<const SIZED_BUFFER *>(string)->Data;
    } else if constexpr (K == DfaInputKind::UnicodeString) {
        return static_cast<const UNICODE_STRING *>(string)->Buffer;
    } else {
        return static_cast<const SIZED_WIDE_BUFFER *>(string)->Buffer;
    }
}

template <DfaInputKind K, DfaAlphabet A>
ULONG DfaReadUnit(const void *data, ULONG length, ULONG *position, bool backward)
{
    ULONG p = *position;
    if constexpr (K == DfaInputKind::Binary) {
        const UCHAR *bytes = static_cast<const UCHAR *>(data);
        *position = backward ? p - 1 : p + 1;
        return bytes[backward ? p - 1 : p];
    } else if constexpr (K == DfaInputKind::Utf8) {
        const UCHAR *bytes = static_cast<const UCHAR *>(data);
        if constexpr (A == DfaAlphabet::CodePoints) {
            return DfaReadUtf8CodePoint(position, bytes, length, backward);
        } else {
            return DfaReadUtf8Utf16Unit(position, bytes, length, backward) & 0xFFFF;
        }
    } else {
        const WCHAR *units = static_cast<const WCHAR *>(data);
        if (!backward) {
            ULONG u = units[p];
            *position = p + 1;
            if constexpr (A == DfaAlphabet::CodePoints) {
                if (IsHighSurrogate(u) && p + 1 < length && IsLowSurrogate(units[p + 1])) {
                    *position = p + 2;
                    return CombineSurrogates(u, units[p + 1]);
                }
            }
            return u;
        }
        ULONG v = units[p - 1];
        *position = p - 1;
        if constexpr (A == DfaAlphabet::CodePoints) {
            if (IsLowSurrogate(v) && p - 1 > 0 && IsHighSurrogate(units[p - 2])) {
                *position = p - 2;
                return CombineSurrogates(units[p - 2], v);
            }
        }
        return v;
    }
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
            if (page != nullptr) {
                FreeToLookasideList(input->InterpolantLengthPages, page);
                page = nullptr;
            }
        }
    }
    input->InterpolantLengthCount = 0;
}

template <DfaInputKind K, DfaAlphabet A>
USHORT DfaInterpolantLength(typename DfaInputRecord<K>::Type *input, ULONG index)
{
    const void *interpolant = input->Interpolants != nullptr ? input->Interpolants[index] : nullptr;
    if constexpr (K == DfaInputKind::Binary) {
        return static_cast<USHORT>(InputUnitsOfInterpolant<K>(interpolant));
    } else {
        USHORT *slot = DfaInterpolantLengthSlot(input, index);
        if (*slot != DfaLengthNotMeasured) {
            return *slot;
        }
        ULONG units = InputUnitsOfInterpolant<K>(interpolant);
        ULONG length = units;
        if (interpolant != nullptr && (K == DfaInputKind::Utf8 || A == DfaAlphabet::CodePoints)) {
            length = 0;
            const void *data = DfaStringData<K>(interpolant);
            for (ULONG position = 0; position < units; ++length) {
                DfaReadUnit<K, A>(data, units, &position, false);
            }
        }
        *slot = static_cast<USHORT>(length);
        return *slot;
    }
}

template <DfaInputKind K>
bool DfaMatchInterpolantAt(const void *const *strings, const void *const *interpolants, ULONG s, ULONG o, ULONG k,
                           bool caseInsensitive, bool backward)
{
    const void *string = strings != nullptr ? strings[s] : nullptr;
    const void *interpolant = interpolants != nullptr ? interpolants[k] : nullptr;
    ULONG n = DfaStringLength<K>(string);
    ULONG m = InputUnitsOfInterpolant<K>(interpolant);
    // An offset beyond the string leaves no units on either side of it: the
    // final list runs at n + 1, and a backward compare there would start
    // past the string's end.
    ULONG available = o > n ? 0 : (backward ? o : n - o);
    if (available == 0 && m == 0) {
        return true;
    }
    if (available < m) {
        return false;
    }
    if (m == 0) {
        return true;
    }
    ULONG start = backward ? o - m : o;
    if constexpr (K == DfaInputKind::Binary || K == DfaInputKind::Utf8) {
        STRING left = {static_cast<USHORT>(m), static_cast<USHORT>(m),
                       static_cast<PSTR>(const_cast<void *>(DfaStringData<K>(string))) + start};
        STRING right = {static_cast<USHORT>(m), static_cast<USHORT>(m),
                        static_cast<PSTR>(const_cast<void *>(DfaStringData<K>(interpolant)))};
        return RtlEqualString(&left, &right, caseInsensitive) != FALSE;
    } else {
        ULONG bytes = 2 * m;
        if (bytes > DfaMaxInterpolantLength) {
            bytes = DfaMaxInterpolantLength;
        }
        UNICODE_STRING left = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                               const_cast<PWSTR>(static_cast<const WCHAR *>(DfaStringData<K>(string))) + start};
        UNICODE_STRING right = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                                const_cast<PWSTR>(static_cast<const WCHAR *>(DfaStringData<K>(interpolant)))};
        return RtlEqualUnicodeString(&left, &right, caseInsensitive) != FALSE;
    }
}

// The seven instantiations: one per pair of input kind and alphabet.
template ULONG DfaStringLength<DfaInputKind::Binary>(const void *);
template ULONG DfaStringLength<DfaInputKind::UnicodeString>(const void *);
template ULONG DfaStringLength<DfaInputKind::LargeString>(const void *);
template ULONG DfaStringLength<DfaInputKind::Utf8>(const void *);
template const void *DfaStringData<DfaInputKind::Binary>(const void *);
template const void *DfaStringData<DfaInputKind::UnicodeString>(const void *);
template const void *DfaStringData<DfaInputKind::LargeString>(const void *);
template const void *DfaStringData<DfaInputKind::Utf8>(const void *);

#define QV_DFA_INSTANTIATE(K, A)                                                                                       \
    template ULONG DfaReadUnit<K, A>(const void *, ULONG, ULONG *, bool);                                              \
    template USHORT DfaInterpolantLength<K, A>(DfaInputRecord<K>::Type *, ULONG);
QV_DFA_FOR_EACH_VARIANT(QV_DFA_INSTANTIATE)
#undef QV_DFA_INSTANTIATE

template bool DfaMatchInterpolantAt<DfaInputKind::Binary>(const void *const *, const void *const *, ULONG, ULONG, ULONG,
                                                          bool, bool);
template bool DfaMatchInterpolantAt<DfaInputKind::UnicodeString>(const void *const *, const void *const *, ULONG, ULONG,
                                                                 ULONG, bool, bool);
template bool DfaMatchInterpolantAt<DfaInputKind::LargeString>(const void *const *, const void *const *, ULONG, ULONG,
                                                               ULONG, bool, bool);
template bool DfaMatchInterpolantAt<DfaInputKind::Utf8>(const void *const *, const void *const *, ULONG, ULONG, ULONG,
                                                        bool, bool);
