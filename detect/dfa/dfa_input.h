#pragma once
// Reading input units and interpolants, per pair of input kind and
// alphabet. The run loop, the steps and the instruction lists are templates
// over the same two parameters, so each of the seven instantiations gets
// its reader, lengths and comparison without a branch per unit.

#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/types.h"

enum class DfaInputKind {
    Binary,        // SIZED_BUFFER of bytes
    UnicodeString, // UNICODE_STRING
    LargeString,   // SIZED_WIDE_BUFFER
    Utf8,          // SIZED_BUFFER of UTF-8 text
};

enum class DfaAlphabet {
    Bytes,      // header alphabet 0x80
    Utf16Units, // header alphabet 0
    CodePoints, // header alphabet 0x40
};

inline constexpr ULONG DfaReplacementCodePoint = 0xFFFD;
inline constexpr ULONG DfaReplacementUtf16Unit = 0xFFFFFFFD;
inline constexpr USHORT DfaMaxInterpolantLength = 0xFFFE;

// The run-input record of each input kind: byte strings have no cache.
template <DfaInputKind K>
struct DfaInputRecord {
    using Type = DfaRunInput;
};
template <>
struct DfaInputRecord<DfaInputKind::Binary> {
    using Type = DfaBinaryRunInput;
};

// One code point from UTF-8 at *position, moving it; 0xFFFD on failure
// with the position one byte on. Backward, the reader steps back first.
ULONG DfaReadUtf8CodePoint(ULONG *position, const UCHAR *data, ULONG length, bool backward);
// One UTF-16 unit from UTF-8; a code point above 0xFFFF gives two units,
// the position resting on the sequence's third byte between them.
// 0xFFFFFFFD on failure.
ULONG DfaReadUtf8Utf16Unit(ULONG *position, const UCHAR *data, ULONG length, bool backward);

// Length of a string record in the input's units (0 for null), and its units.
template <DfaInputKind K>
ULONG DfaStringLength(const void *string);
template <DfaInputKind K>
const void *DfaStringData(const void *string);

// One unit of the alphabet from a string of `length` input units.
template <DfaInputKind K, DfaAlphabet A>
ULONG DfaReadUnit(const void *data, ULONG length, ULONG *position, bool backward);

// Length of interpolant `index` in the alphabet's units; cached in the
// input record after the first request (not for byte strings).
template <DfaInputKind K, DfaAlphabet A>
USHORT DfaInterpolantLength(typename DfaInputRecord<K>::Type *input, ULONG index);

// Whether interpolant k occurs at offset o of string s (forward: the units
// from o on; backward: the units before o). ASCII letters only are folded.
template <DfaInputKind K>
bool DfaMatchInterpolantAt(const void *const *strings, const void *const *interpolants, ULONG s, ULONG o, ULONG k,
                           bool caseInsensitive, bool backward);

// The cache slot of interpolant `index`: inline up to 16, else paged.
inline USHORT *DfaInterpolantLengthSlot(DfaRunInput *input, ULONG index)
{
    if (input->InterpolantLengthCount <= DfaInlineInterpolantLengths) {
        return &input->InterpolantLengths.Inline[index];
    }
    return &input->InterpolantLengths.Pages[index / DfaLengthsPerPage][index % DfaLengthsPerPage];
}

// Sets up the length cache of `input` for its InterpolantCount, every entry
// not measured; above 16 interpolants its pages of 64 come from `pages`
// (STATUS_INSUFFICIENT_RESOURCES when one cannot be had, nothing then held).
NTSTATUS DfaInterpolantLengthsInitialize(DfaRunInput *input, LOOKASIDE_LIST *pages);
// Gives the cache's pages back; safe on a cache never set up.
void DfaInterpolantLengthsRelease(DfaRunInput *input);

// The seven (input kind, alphabet) pairs the run loop is built for; a source
// that instantiates a template over them passes its instantiation macro.
#define QV_DFA_FOR_EACH_VARIANT(X)                                                                                     \
    X(DfaInputKind::Binary, DfaAlphabet::Bytes)                                                                        \
    X(DfaInputKind::UnicodeString, DfaAlphabet::CodePoints)                                                            \
    X(DfaInputKind::UnicodeString, DfaAlphabet::Utf16Units)                                                            \
    X(DfaInputKind::LargeString, DfaAlphabet::CodePoints)                                                              \
    X(DfaInputKind::LargeString, DfaAlphabet::Utf16Units)                                                              \
    X(DfaInputKind::Utf8, DfaAlphabet::CodePoints)                                                                     \
    X(DfaInputKind::Utf8, DfaAlphabet::Utf16Units)
