// The unit readers over any bytes: the two UTF-8 readers and the UTF-16
// readers forward and backward over the whole input, then the interpolant
// length and test of every instantiation with the input's first bytes as
// the interpolant and the rest as the string. Checks that every read moves
// the position one to four units the right way and stays inside the text,
// that values lie in their alphabet, that a match means equal units, and
// that a length is the number of reads that cover the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "detect/dfa/dfa_input.h"
#include "detect/dfa/testing/dfa_variants.h"
#include "runtime/testing/fuzz_support.h"

namespace {

using namespace qv::testing;

// The data and length in units of a string record of the variant's family.
template <Variant V>
const UCHAR *DataOf(const void *record)
{
    return static_cast<const UCHAR *>(DfaStringData<KindOf(V)>(record));
}

template <typename Reader>
ULONG CheckUtf8Reader(const UCHAR *data, ULONG len, bool backward, bool utf16, Reader reader)
{
    ULONG count = 0;
    for (ULONG p = backward ? len : 0; backward ? p > 0 : p < len; ++count) {
        const ULONG before = p;
        const ULONG value = reader(&p, data, len, backward);
        const ULONG moved = backward ? before - p : p - before;
        QV_FUZZ_CHECK(backward ? p < before : p > before);
        QV_FUZZ_CHECK(moved >= 1 && moved <= 4);
        QV_FUZZ_CHECK(p <= len);
        if (utf16) {
            QV_FUZZ_CHECK(value <= 0xFFFF || value == DfaReplacementUtf16Unit);
            QV_FUZZ_CHECK(value != DfaReplacementUtf16Unit || moved == 1);
        } else {
            QV_FUZZ_CHECK(value <= 0x10FFFF);
            // U+FFFD itself, plainly or in an overlong form.
            const UCHAR lead = data[backward ? p : before];
            QV_FUZZ_CHECK(moved == 1 || value != DfaReplacementCodePoint || lead == 0xEF || lead == 0xF0);
        }
    }
    return count;
}

template <Variant V>
void CheckUtf16Reader(const WCHAR *text, ULONG units)
{
    for (bool backward : {false, true}) {
        for (ULONG p = backward ? units : 0; backward ? p > 0 : p < units;) {
            const ULONG before = p;
            const ULONG value = ReadUnit<V>(text, units, p, backward);
            const ULONG moved = backward ? before - p : p - before;
            QV_FUZZ_CHECK(moved == 1 || (moved == 2 && value >= 0x10000));
            QV_FUZZ_CHECK(value <= 0x10FFFF);
        }
    }
}

template <Variant V>
void CheckInterpolant(const void *string, const void *interpolant, ULONG stringUnits, ULONG interpolantUnits,
                      const uint8_t *control)
{
    const void *strings[1] = {string};
    const void *interpolants[1] = {interpolant};
    RunInputOf<V> input{};
    input.StringCount = 1;
    input.Strings = strings;
    input.InterpolantCount = 1;
    input.Interpolants = interpolants;
    if constexpr (V != Variant::Binary) {
        QV_FUZZ_CHECK(DfaInterpolantLengthsInitialize(&input, nullptr) == 0);
    }
    const USHORT length = InterpolantLength<V>(&input, 0);
    QV_FUZZ_CHECK(length <= interpolantUnits && length <= DfaMaxInterpolantLength);
    QV_FUZZ_CHECK(InterpolantLength<V>(&input, 0) == length);
    if (interpolantUnits != 0) {
        QV_FUZZ_CHECK(length != 0);
    }
    // Every offset the run loop uses, the final list's n + 1 included.
    const ULONG offset = control[0] % (stringUnits + 2);
    const bool caseInsensitive = (control[1] & 1) != 0;
    for (bool backward : {false, true}) {
        const bool match = MatchAt<V>(strings, interpolants, 0, offset, 0, caseInsensitive, backward);
        const ULONG available = offset > stringUnits ? 0 : (backward ? offset : stringUnits - offset);
        if (match && interpolantUnits != 0) {
            QV_FUZZ_CHECK(interpolantUnits <= available);
        }
        if (!caseInsensitive && interpolantUnits <= available) {
            const ULONG width = IsUtf16(V) ? 2 : 1;
            const ULONG start = backward ? offset - interpolantUnits : offset;
            const auto *s = DataOf<V>(string);
            const auto *i = DataOf<V>(interpolant);
            const bool equal = interpolantUnits == 0 || memcmp(s + start * width, i, interpolantUnits * width) == 0;
            QV_FUZZ_CHECK(match == equal);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x20000) {
        return 0;
    }
    const auto len = static_cast<ULONG>(size);
    for (bool backward : {false, true}) {
        CheckUtf8Reader(data, len, backward, false, DfaReadUtf8CodePoint);
        CheckUtf8Reader(data, len, backward, true, DfaReadUtf8Utf16Unit);
    }
    // The same bytes as UTF-16 units, in a block of their own size.
    const ULONG units = len / 2;
    std::unique_ptr<WCHAR[]> text(new WCHAR[units == 0 ? 1 : units]);
    memcpy(text.get(), data, units * 2);
    CheckUtf16Reader<Variant::Utf16CodePoints>(text.get(), units);
    CheckUtf16Reader<Variant::Utf16Units>(text.get(), units);

    if (size < 3) {
        return 0;
    }
    // Control bytes, then the interpolant's length in bytes, then the rest.
    const uint8_t control[2] = {data[0], data[1]};
    const ULONG split = data[2] % (len - 2);
    const UCHAR *body = data + 3;
    const ULONG bodyLen = len - 3;
    const ULONG interpolantBytes = split < bodyLen ? split : bodyLen;
    SIZED_BUFFER interpolant{interpolantBytes, const_cast<UCHAR *>(body)};
    SIZED_BUFFER string{bodyLen - interpolantBytes, const_cast<UCHAR *>(body + interpolantBytes)};
    CheckInterpolant<Variant::Binary>(&string, &interpolant, string.Size, interpolant.Size, control);
    CheckInterpolant<Variant::Utf8CodePoints>(&string, &interpolant, string.Size, interpolant.Size, control);
    CheckInterpolant<Variant::Utf8Units>(&string, &interpolant, string.Size, interpolant.Size, control);

    const ULONG interpolantUnits = interpolantBytes / 2;
    const ULONG stringUnits = bodyLen / 2 - interpolantUnits;
    std::unique_ptr<WCHAR[]> wide(new WCHAR[bodyLen / 2 + 1]);
    memcpy(wide.get(), body, bodyLen / 2 * 2);
    UNICODE_STRING ui{static_cast<USHORT>(interpolantUnits * 2), static_cast<USHORT>(interpolantUnits * 2), wide.get()};
    UNICODE_STRING us{static_cast<USHORT>(stringUnits * 2 > 0xFFFE ? 0xFFFE : stringUnits * 2), 0,
                      wide.get() + interpolantUnits};
    CheckInterpolant<Variant::Utf16Units>(&us, &ui, us.Length / 2, interpolantUnits, control);
    CheckInterpolant<Variant::Utf16CodePoints>(&us, &ui, us.Length / 2, interpolantUnits, control);
    SIZED_WIDE_BUFFER wi{interpolantUnits * 2, wide.get()};
    SIZED_WIDE_BUFFER ws{stringUnits * 2, wide.get() + interpolantUnits};
    CheckInterpolant<Variant::LargeUnits>(&ws, &wi, stringUnits, interpolantUnits, control);
    CheckInterpolant<Variant::LargeCodePoints>(&ws, &wi, stringUnits, interpolantUnits, control);
    return 0;
}
