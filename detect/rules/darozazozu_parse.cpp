#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_parse.h"

#include <limits>
#include <type_traits>

#include "runtime/base/trace.h"

namespace {

// Digit values of 8-bit characters: 0-35, 0xFF for anything else.
constexpr auto kDigits = [] {
    struct Table {
        UCHAR v[256];
    } t{};
    for (int c = 0; c < 256; ++c) {
        t.v[c] = c >= '0' && c <= '9'   ? static_cast<UCHAR>(c - '0')
                 : c >= 'A' && c <= 'Z' ? static_cast<UCHAR>(c - 'A' + 10)
                 : c >= 'a' && c <= 'z' ? static_cast<UCHAR>(c - 'a' + 10)
                                        : 0xFF;
    }
    return t;
}();

// Up to base 10 a letter's value is never below the base, so the plain
// offset from '0' decides alone.
template <ULONG64 Base, typename C>
inline unsigned DigitOf(C character)
{
    const unsigned c = character;
    if constexpr (Base <= 10) {
        return c - '0';
    } else {
        return c < 256 ? kDigits.v[c] : 0xFF;
    }
}

// The digits after any sign, with the base known at compile time.
template <typename U, ULONG64 Base, typename C>
NTSTATUS Accumulate(const C *characters, ULONG at, ULONG count, U limit, U *out)
{
    constexpr U radix = static_cast<U>(Base);
    // (limit - digit) / base < magnitude, the overflow test, holds exactly
    // when magnitude * base + digit > limit: compared against the quotient
    // and remainder of limit / base.
    const U cutoff = static_cast<U>(limit / radix);
    const unsigned cutDigit = static_cast<unsigned>(limit % radix);
    U magnitude = 0;
    // The first digits cannot pass any limit of the width (Base^n - 1 stays
    // below half its range): no overflow test for them.
    constexpr ULONG safe = [] {
        ULONG n = 0;
        unsigned __int128 power = Base;
        const unsigned __int128 half = static_cast<unsigned __int128>(static_cast<U>(~U{0}) >> 1);
        while (power - 1 <= half) {
            ++n;
            power *= Base;
        }
        return n;
    }();
    const ULONG quickEnd = count - at > safe ? at + safe : count;
    for (; at < quickEnd; ++at) {
        const unsigned digit = DigitOf<Base>(characters[at]);
        if (digit >= Base) {
            return STATUS_INVALID_PARAMETER;
        }
        magnitude = static_cast<U>(magnitude * radix + digit);
    }
    for (; at < count; ++at) {
        const unsigned digit = DigitOf<Base>(characters[at]);
        if (digit >= Base) {
            return STATUS_INVALID_PARAMETER;
        }
        if (magnitude > cutoff || (magnitude == cutoff && digit > cutDigit)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Integer Overflow Detected");
            return STATUS_INTEGER_OVERFLOW;
        }
        magnitude = static_cast<U>(magnitude * radix + digit);
    }
    *out = magnitude;
    return STATUS_SUCCESS;
}

template <typename T, typename C>
NTSTATUS ParseInteger(const C *characters, ULONG count, ULONG64 base, T *value)
{
    using U = std::make_unsigned_t<T>;
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported base: %llu (supported: 2, 8, 10, 16)",
                 static_cast<unsigned long long>(base));
        return STATUS_BAD_CONFIGURATION;
    }
    if (count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG at = 0;
    bool negative = false;
    if (characters[0] == '-') {
        if (!std::is_signed_v<T> || count == 1) {
            return STATUS_INVALID_PARAMETER;
        }
        negative = true;
        at = 1;
    }
    // The minimum's magnitude for a negative number, so the minimum parses.
    const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1)
                             : static_cast<U>(std::numeric_limits<T>::max());
    U magnitude = 0;
    NTSTATUS status;
    switch (base) {
    case 2:
        status = Accumulate<U, 2>(characters, at, count, limit, &magnitude);
        break;
    case 8:
        status = Accumulate<U, 8>(characters, at, count, limit, &magnitude);
        break;
    case 10:
        status = Accumulate<U, 10>(characters, at, count, limit, &magnitude);
        break;
    default:
        status = Accumulate<U, 16>(characters, at, count, limit, &magnitude);
        break;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Two's-complement negation in the unsigned type keeps the minimum.
    *value = static_cast<T>(negative ? static_cast<U>(U{0} - magnitude) : magnitude);
    return STATUS_SUCCESS;
}

template <typename C>
NTSTATUS ParseToRegister(const C *characters, ULONG count, ULONG64 base, ULONG64 typeId, Register *destination)
{
    NTSTATUS status;
    ULONG type;
    ULONG64 slot = 0;
    auto parse = [&](auto sample, ULONG registerType) {
        decltype(sample) v{};
        type = registerType;
        status = ParseInteger(characters, count, base, &v);
        // The low bytes of the slot hold the value, the rest stays 0.
        slot = static_cast<std::make_unsigned_t<decltype(v)>>(v);
    };
    switch (typeId) {
    case 0:
        parse(UCHAR{}, RegisterTypeUInt8);
        break;
    case 1:
        parse(USHORT{}, RegisterTypeUInt16);
        break;
    case 2:
        parse(ULONG{}, RegisterTypeUInt32);
        break;
    case 3:
        parse(ULONG64{}, RegisterTypeUInt64);
        break;
    case 19:
        parse(int8_t{}, RegisterTypeInt8);
        break;
    case 20:
        parse(SHORT{}, RegisterTypeInt16);
        break;
    case 21:
        parse(LONG{}, RegisterTypeInt32);
        break;
    case 22:
        parse(LONG64{}, RegisterTypeInt64);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register::Clear(destination);
    return Register::AppendValue(destination, type, slot);
}

} // namespace

NTSTATUS ParseAsciiUint8(const UCHAR *characters, ULONG count, ULONG64 base, UCHAR *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Uint8(const WCHAR *characters, ULONG count, ULONG64 base, UCHAR *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiUint16(const UCHAR *characters, ULONG count, ULONG64 base, USHORT *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Uint16(const WCHAR *characters, ULONG count, ULONG64 base, USHORT *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiUint32(const UCHAR *characters, ULONG count, ULONG64 base, ULONG *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Uint32(const WCHAR *characters, ULONG count, ULONG64 base, ULONG *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiUint64(const UCHAR *characters, ULONG count, ULONG64 base, ULONG64 *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Uint64(const WCHAR *characters, ULONG count, ULONG64 base, ULONG64 *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiInt8(const UCHAR *characters, ULONG count, ULONG64 base, int8_t *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Int8(const WCHAR *characters, ULONG count, ULONG64 base, int8_t *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiInt16(const UCHAR *characters, ULONG count, ULONG64 base, SHORT *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Int16(const WCHAR *characters, ULONG count, ULONG64 base, SHORT *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiInt32(const UCHAR *characters, ULONG count, ULONG64 base, LONG *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Int32(const WCHAR *characters, ULONG count, ULONG64 base, LONG *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiInt64(const UCHAR *characters, ULONG count, ULONG64 base, LONG64 *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseUtf16Int64(const WCHAR *characters, ULONG count, ULONG64 base, LONG64 *value)
{
    return ParseInteger(characters, count, base, value);
}

NTSTATUS ParseAsciiIntegerToRegister(const UCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination)
{
    return ParseToRegister(characters, count, base, typeId, destination);
}

NTSTATUS ParseUtf16IntegerToRegister(const WCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination)
{
    return ParseToRegister(characters, count, base, typeId, destination);
}
