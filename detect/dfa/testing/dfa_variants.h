#pragma once
// The seven instantiations of the run loop by name, for the tests and the
// fuzzer of the input readers: each names the engine's templates over input
// kind and alphabet behind it.

#include "detect/dfa/dfa_input.h"

namespace qv::testing {

enum class Variant {
    Binary,          // SIZED_BUFFER, bytes
    Utf16CodePoints, // UNICODE_STRING, code points
    Utf16Units,      // UNICODE_STRING, UTF-16 units
    LargeCodePoints, // SIZED_WIDE_BUFFER, code points
    LargeUnits,      // SIZED_WIDE_BUFFER, UTF-16 units
    Utf8CodePoints,  // SIZED_BUFFER of UTF-8, code points
    Utf8Units,       // SIZED_BUFFER of UTF-8, UTF-16 units
};

constexpr DfaInputKind KindOf(Variant v)
{
    switch (v) {
    case Variant::Binary:
        return DfaInputKind::Binary;
    case Variant::Utf16CodePoints:
    case Variant::Utf16Units:
        return DfaInputKind::UnicodeString;
    case Variant::LargeCodePoints:
    case Variant::LargeUnits:
        return DfaInputKind::LargeString;
    default:
        return DfaInputKind::Utf8;
    }
}
constexpr DfaAlphabet AlphabetOf(Variant v)
{
    if (v == Variant::Binary) {
        return DfaAlphabet::Bytes;
    }
    return v == Variant::Utf16CodePoints || v == Variant::LargeCodePoints || v == Variant::Utf8CodePoints
               ? DfaAlphabet::CodePoints
               : DfaAlphabet::Utf16Units;
}
constexpr bool IsUtf16(Variant v)
{
    return KindOf(v) == DfaInputKind::UnicodeString || KindOf(v) == DfaInputKind::LargeString;
}
template <Variant V>
using RunInputOf = typename DfaInputRecord<KindOf(V)>::Type;

template <Variant V>
ULONG ReadUnit(const void *data, ULONG units, ULONG &position, bool backward)
{
    return DfaReadUnit<KindOf(V), AlphabetOf(V)>(data, units, &position, backward);
}
template <Variant V>
USHORT InterpolantLength(RunInputOf<V> *input, ULONG index)
{
    return DfaInterpolantLength<KindOf(V), AlphabetOf(V)>(input, index);
}
template <Variant V>
bool MatchAt(const void *const *strings, const void *const *interpolants, ULONG stringIndex, ULONG offset,
             ULONG interpolantIndex, bool caseInsensitive, bool backward)
{
    return DfaMatchInterpolantAt<KindOf(V)>(strings, interpolants, stringIndex, offset, interpolantIndex,
                                            caseInsensitive, backward);
}

} // namespace qv::testing
