#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_parse.h"

#include <bit>
#include <cstring>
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

static_assert(std::endian::native == std::endian::little, "the eight-digit loads read little-endian lanes");

// Eight characters as eight bytes in text order; false when one is above
// 0xFF (no digit then).
[[gnu::always_inline]] inline bool LoadEight(const UCHAR *characters, ULONG64 *bytes)
{
    std::memcpy(bytes, characters, 8);
    return true;
}

[[gnu::always_inline]] inline bool LoadEight(const WCHAR *characters, ULONG64 *bytes)
{
    ULONG64 low;
    ULONG64 high;
    std::memcpy(&low, characters, 8);
    std::memcpy(&high, characters + 4, 8);
    if (((low | high) & 0xFF00FF00FF00FF00ull) != 0) {
        return false;
    }
    // Units 0-3 and 4-7 packed to their low bytes.
    const auto pack = [](ULONG64 lanes) {
        lanes = (lanes | (lanes >> 8)) & 0x0000FFFF0000FFFFull;
        return (lanes | (lanes >> 16)) & 0xFFFFFFFFull;
    };
    *bytes = pack(low) | (pack(high) << 32);
    return true;
}

// The value of eight decimal digits, the first the most significant; false
// when a byte is not '0'-'9'. Every byte keeps 3 as high nibble, also after
// adding 6 (so none is above '9'); a carry out of a byte only happens for a
// byte that fails already.
// A byte of the mask is not 0 where the text's byte is no digit.
[[gnu::always_inline]] inline ULONG64 NonDigitMask(ULONG64 bytes)
{
    constexpr ULONG64 kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr ULONG64 kThrees = 0x3030303030303030ull;
    return ((bytes & kHigh) ^ kThrees) | (((bytes + 0x0606060606060606ull) & kHigh) ^ kThrees);
}

// The value of eight digit bytes, the first the most significant.
[[gnu::always_inline]] inline ULONG EightDigitsValue(ULONG64 bytes)
{
    ULONG64 v = bytes - 0x3030303030303030ull;
    v = v * 10 + (v >> 8); // pairs of digits in the low byte of each 16-bit lane
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<ULONG>(v);
}

// x << shift and x >> shift for shifts of 0 to 64 (a shift of 64 gives 0)
// in two steps, without a branch.
[[gnu::always_inline]] inline ULONG64 ShiftLeft(ULONG64 x, ULONG shift)
{
    return (x << (shift / 2)) << (shift - shift / 2);
}
[[gnu::always_inline]] inline ULONG64 ShiftRight(ULONG64 x, ULONG shift)
{
    return (x >> (shift / 2)) >> (shift - shift / 2);
}

// The first n (0-8) of eight loaded characters as the low digits of eight,
// leading zeros in front.
[[gnu::always_inline]] inline ULONG64 Head(ULONG64 bytes, ULONG n)
{
    const ULONG shift = 8 * (8 - n);
    return ShiftLeft(bytes, shift) | ShiftRight(0x3030303030303030ull, 64 - shift);
}

// Base 10 up to 24 digits, from eight on in steps of eight: the magnitude
// when every character is a digit and it stays within the limit. Anything else (a
// non-digit, a unit above 0xFF, an overflow, more digits) is left to the
// digit-by-digit rule, which gives the exact status.
template <typename C>
[[gnu::always_inline]] inline bool DecimalFast(const C *characters, ULONG count, ULONG64 limit, ULONG64 *out)
{
    // Three groups of eight, the first the most significant.
    ULONG64 first = 0x3030303030303030ull;
    ULONG64 middle = 0x3030303030303030ull;
    ULONG64 last;
    if (count < 8) {
        // Under eight digits a plain loop: no overflow of 64 bits is possible.
        ULONG64 value = 0;
        for (ULONG i = 0; i < count; ++i) {
            const unsigned digit = static_cast<unsigned>(characters[i]) - '0';
            if (digit > 9) {
                return false;
            }
            value = value * 10 + digit;
        }
        if (value > limit) {
            return false;
        }
        *out = value;
        return true;
    } else {
        ULONG64 lead;
        ULONG64 second;
        if (count > 24) {
            return false;
        }
        // Past 16 digits the second group is read whole after the first.
        const bool three = count > 16;
        const ULONG secondAt = three ? count - 16 : 0;
        if (!LoadEight(characters + count - 8, &last) || !LoadEight(characters, &lead) ||
            !LoadEight(characters + secondAt, &second)) {
            return false;
        }
        middle = three ? second : Head(lead, three ? 8 : count - 8);
        first = three ? Head(lead, three ? count - 16 : 0) : first;
    }
    if ((NonDigitMask(first) | NonDigitMask(middle) | NonDigitMask(last)) != 0) {
        return false;
    }
    ULONG64 high = EightDigitsValue(first);
    // Up to 16 digits stay below 2^64; the third step is checked.
    ULONG64 value = static_cast<ULONG64>(EightDigitsValue(middle)) * 100000000ull + EightDigitsValue(last);
    if (high != 0 &&
        (__builtin_mul_overflow(high, 10000000000000000ull, &high) || __builtin_add_overflow(value, high, &value))) {
        return false;
    }
    if (value > limit) {
        return false;
    }
    *out = value;
    return true;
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

// Digit by digit in any accepted base: the rule itself, for every text the
// decimal steps leave (kept out of line so the common path stays small).
template <typename T, typename C>
[[gnu::noinline]] NTSTATUS ParseDigitByDigit(const C *characters, ULONG at, ULONG count, ULONG64 base, bool negative,
                                             std::make_unsigned_t<T> limit, T *value)
{
    using U = std::make_unsigned_t<T>;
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

[[gnu::noinline]] NTSTATUS RefuseBase(ULONG64 base)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported base: %llu (supported: 2, 8, 10, 16)",
             static_cast<unsigned long long>(base));
    return STATUS_BAD_CONFIGURATION;
}

template <typename T, typename C>
[[gnu::always_inline]] inline NTSTATUS ParseInteger(const C *characters, ULONG count, ULONG64 base, T *value)
{
    using U = std::make_unsigned_t<T>;
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        return RefuseBase(base);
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
    ULONG64 wide;
    if (base == 10 && DecimalFast(characters + at, count - at, limit, &wide)) [[likely]] {
        const U m = static_cast<U>(wide);
        *value = static_cast<T>(negative ? static_cast<U>(U{0} - m) : m);
        return STATUS_SUCCESS;
    }
    return ParseDigitByDigit<T>(characters, at, count, base, negative, limit, value);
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
