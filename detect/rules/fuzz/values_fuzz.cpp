// Rule-program values on any text. With bit 7 of the first byte clear: the
// sixteen strict integer parsers (type, base and character width from the
// first byte) must agree with std::from_chars over the whole text and give
// the status of the digit-by-digit rule, and the register form with the
// typed entry points. With it set: the case
// transforms and the folded comparison on any UTF-16, lone surrogates
// included, succeed exactly for well-formed text.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "detect/rules/darozazozu_parse.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// The rule as written, one character at a time (non-digits and overflow in
// text order decide the status).
template <typename T>
NTSTATUS RuleParse(const UCHAR *text, ULONG count, ULONG64 base, T *value)
{
    using U = std::make_unsigned_t<T>;
    if (count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG at = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        if (!std::is_signed_v<T> || count == 1) {
            return STATUS_INVALID_PARAMETER;
        }
        at = 1;
    }
    const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
    U magnitude = 0;
    for (; at < count; ++at) {
        const UCHAR c = text[at];
        const unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'z' ? c - 'a' + 10
                               : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                                      : 99;
        if (digit >= base) {
            return STATUS_INVALID_PARAMETER;
        }
        if (U(limit - digit) / base < magnitude) {
            return STATUS_INTEGER_OVERFLOW;
        }
        magnitude = U(magnitude * base + digit);
    }
    *value = static_cast<T>(negative ? U(U{0} - magnitude) : magnitude);
    return STATUS_SUCCESS;
}

template <typename T>
void Check(const UCHAR *ascii, const WCHAR *wide, ULONG count, bool narrowable, ULONG64 base,
           NTSTATUS (*parseAscii)(const UCHAR *, ULONG, ULONG64, T *),
           NTSTATUS (*parseWide)(const WCHAR *, ULONG, ULONG64, T *))
{
    T a{}, w{}, expect{};
    const NTSTATUS sa = parseAscii(ascii, count, base, &a);
    const NTSTATUS sw = parseWide(wide, count, base, &w);
    const char *text = reinterpret_cast<const char *>(ascii);
    const auto r = std::from_chars(text, text + count, expect, static_cast<int>(base));
    const bool valid = count != 0 && r.ec == std::errc() && r.ptr == text + count;
    QV_FUZZ_CHECK(NT_SUCCESS(sa) == valid);
    QV_FUZZ_CHECK(!NT_SUCCESS(sa) || a == expect);
    // The wide text is the same text only when every unit fits in 7 bits;
    // otherwise some unit is no digit and the parse must fail.
    if (narrowable) {
        QV_FUZZ_CHECK(sw == sa && (!NT_SUCCESS(sw) || w == a));
    } else {
        QV_FUZZ_CHECK(!NT_SUCCESS(sw));
    }
    T rule{};
    QV_FUZZ_CHECK(sa == RuleParse(ascii, count, base, &rule));
    QV_FUZZ_CHECK(!NT_SUCCESS(sa) || a == rule);
}

void CheckCase(const uint8_t *data, size_t size)
{
    std::vector<WCHAR> units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    }
    bool wellFormed = true;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (units[i] >= 0xD800 && units[i] <= 0xDFFF) {
            wellFormed = false;
        }
    }
    const ULONG count = static_cast<ULONG>(units.size());
    UNICODE_STRING text{static_cast<USHORT>(count * 2), static_cast<USHORT>(count * 2), units.data()};
    ReferencedUnicodeString *input = nullptr;
    QV_FUZZ_CHECK(NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&text, 1, QV_TAG_STRING, &input)));
    for (int upper = 0; upper < 2; ++upper) {
        ReferencedUnicodeString *mapped = nullptr;
        const NTSTATUS status = upper ? StringToUpperCase(input, &mapped) : StringToLowerCase(input, &mapped);
        QV_FUZZ_CHECK(NT_SUCCESS(status) == wellFormed);
        QV_FUZZ_CHECK(NT_SUCCESS(status) == (mapped != nullptr));
        if (mapped != nullptr) {
            QV_FUZZ_CHECK(mapped->m_String.Length <= 3 * text.Length);
            ReferencedUnicodeString::Release(mapped);
        }
    }
    DzCodeUnitVector folded;
    QV_FUZZ_CHECK(NT_SUCCESS(FoldCodeUnits(units.data(), count, &folded)) == wellFormed);
    QV_FUZZ_CHECK(CompareStrings(units.data(), count, units.data(), count, TRUE) == (wellFormed ? 0 : 1));
    const ULONG half = count / 2;
    const LONG ab = CompareStrings(units.data(), half, units.data() + half, count - half, FALSE);
    const LONG ba = CompareStrings(units.data() + half, count - half, units.data(), half, FALSE);
    QV_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    ReferencedUnicodeString::Release(input);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096) {
        return 0;
    }
    if ((data[0] & 0x80) != 0) {
        CheckCase(data + 1, size - 1);
        return 0;
    }
    static constexpr ULONG64 kBases[] = {2, 8, 10, 16};
    const ULONG64 base = kBases[data[0] & 3];
    const unsigned type = (data[0] >> 2) & 7;
    const bool wideInput = (data[0] & 0x20) != 0;

    // The ASCII text is the bytes; the wide text is the same bytes or, with
    // bit 5 set, little-endian pairs narrowed where they fit.
    std::vector<UCHAR> ascii;
    std::vector<WCHAR> wide;
    bool narrowable = true;
    if (wideInput) {
        for (size_t i = 1; i + 1 < size; i += 2) {
            const WCHAR unit = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
            wide.push_back(unit);
            narrowable = narrowable && unit < 0x80;
            ascii.push_back(unit < 0x80 ? static_cast<UCHAR>(unit) : 0xFF);
        }
    } else {
        for (size_t i = 1; i < size; ++i) {
            ascii.push_back(data[i]);
            wide.push_back(data[i]);
        }
    }
    // Bytes above 0x7F in the ASCII text are never digits, in either width.
    const ULONG count = static_cast<ULONG>(ascii.size());
    const UCHAR *a = ascii.data();
    const WCHAR *w = wide.data();
    switch (type) {
    case 0:
        Check<UCHAR>(a, w, count, narrowable, base, ParseAsciiUint8, ParseUtf16Uint8);
        break;
    case 1:
        Check<USHORT>(a, w, count, narrowable, base, ParseAsciiUint16, ParseUtf16Uint16);
        break;
    case 2:
        Check<ULONG>(a, w, count, narrowable, base, ParseAsciiUint32, ParseUtf16Uint32);
        break;
    case 3:
        Check<ULONG64>(a, w, count, narrowable, base, ParseAsciiUint64, ParseUtf16Uint64);
        break;
    case 4:
        Check<int8_t>(a, w, count, narrowable, base, ParseAsciiInt8, ParseUtf16Int8);
        break;
    case 5:
        Check<SHORT>(a, w, count, narrowable, base, ParseAsciiInt16, ParseUtf16Int16);
        break;
    case 6:
        Check<LONG>(a, w, count, narrowable, base, ParseAsciiInt32, ParseUtf16Int32);
        break;
    default:
        Check<LONG64>(a, w, count, narrowable, base, ParseAsciiInt64, ParseUtf16Int64);
        break;
    }

    // The register form stores the same value and type, or leaves a refused
    // destination as it was.
    static constexpr ULONG64 kIds[] = {0, 1, 2, 3, 19, 20, 21, 22};
    Register reg;
    QV_FUZZ_CHECK(NT_SUCCESS(Register::AppendValue(&reg, RegisterTypeUInt8, 9)));
    const NTSTATUS status = ParseAsciiIntegerToRegister(a, count, base, kIds[type], &reg);
    QV_FUZZ_CHECK(NT_SUCCESS(status) ? reg.m_Count == 1 && reg.m_ValueType == type + 1
                                     : reg.m_Count == 1 && reg.m_Slots[0] == 9);
    Register::Destroy(&reg);
    return 0;
}
