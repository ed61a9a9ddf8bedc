// The sixteen strict integer parsers: a table of texts per type and base,
// each family over its limits, and both character widths against
// std::from_chars; the register form clears and types its destination.

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>
#include <type_traits>

#include "detect/rules/darozazozu_parse.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

// Type id, the parsed value as a slot, status; both character widths.
struct Parsed {
    NTSTATUS Status;
    ULONG64 Slot;
    ULONG Type;
};

Parsed ParseBoth(const std::string &text, ULONG64 base, ULONG64 typeId)
{
    Register a, w;
    std::u16string wide(text.begin(), text.end());
    const NTSTATUS sa = ParseAsciiIntegerToRegister(reinterpret_cast<const UCHAR *>(text.data()),
                                                    static_cast<ULONG>(text.size()), base, typeId, &a);
    const NTSTATUS sw = ParseUtf16IntegerToRegister(wide.data(), static_cast<ULONG>(wide.size()), base, typeId, &w);
    EXPECT_EQ(sa, sw) << text;
    EXPECT_EQ(a.m_Count, w.m_Count) << text;
    Parsed out{sa, a.m_Count == 1 ? a.m_Slots[0] : ~0ull, a.GetValueType()};
    if (a.m_Count == 1 && w.m_Count == 1) {
        EXPECT_EQ(a.m_Slots[0], w.m_Slots[0]) << text;
    }
    Register::Destroy(&a);
    Register::Destroy(&w);
    return out;
}

constexpr NTSTATUS kBad = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kRange = STATUS_INTEGER_OVERFLOW;

TEST(DzParse, TableOfTexts)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    struct Case {
        const char *text;
        ULONG64 base;
        ULONG64 typeId;
        NTSTATUS status;
        ULONG64 slot;
    } cases[] = {
        {"255", 10, 0, 0, 255},
        {"256", 10, 0, kRange, 0},
        {"-128", 10, 19, 0, 0x80},
        {"128", 10, 19, kRange, 0},
        {"-129", 10, 19, kRange, 0},
        {"-0", 10, 22, 0, 0},
        {"-5", 10, 2, kBad, 0},
        {"-", 10, 21, kBad, 0},
        {"", 10, 3, kBad, 0},
        {"7fffffffffffffff", 16, 22, 0, 0x7fffffffffffffffull},
        {"-8000000000000000", 16, 22, 0, 0x8000000000000000ull},
        {"8000000000000000", 16, 22, kRange, 0},
        {"ffffffffffffffff", 16, 3, 0, ~0ull},
        {"FFFFFFFFFFFFFFFF", 16, 3, 0, ~0ull},
        {"10000000000000000", 16, 3, kRange, 0},
        {"12", 2, 0, kBad, 0},
        {"Z", 16, 0, kBad, 0},
        {"777", 8, 1, 0, 0777},
        {"11111111", 2, 0, 0, 255},
        {"-32768", 10, 20, 0, 0x8000},
        {"65535", 10, 1, 0, 65535},
        {"4294967295", 10, 2, 0, 0xFFFFFFFF},
        {"-2147483648", 10, 21, 0, 0x80000000},
        {"0000000000000000000000042", 10, 19, 0, 42},
        {" 1", 10, 2, kBad, 0},
        {"1 ", 10, 2, kBad, 0},
        {"+1", 10, 21, kBad, 0},
        {"0x10", 16, 2, kBad, 0},
        {"--1", 10, 21, kBad, 0},
    };
    const ULONG types[23] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8};
    for (const Case &c : cases) {
        const Parsed p = ParseBoth(c.text, c.base, c.typeId);
        EXPECT_EQ(p.Status, c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(p.Slot, c.slot) << c.text;
            EXPECT_EQ(p.Type, types[c.typeId]) << c.text;
        }
    }
    EXPECT_TRUE(trace.Contains("Integer Overflow Detected"));

    // A refused base or type id fails even for good text; the destination
    // keeps what it held.
    Register keep;
    ASSERT_EQ(Register::AppendValue(&keep, RegisterTypeInt16, 7), STATUS_SUCCESS);
    const UCHAR zero[] = {'0'};
    EXPECT_EQ(ParseAsciiIntegerToRegister(zero, 1, 36, 0, &keep), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("Unsupported base: 36 (supported: 2, 8, 10, 16)"));
    for (ULONG64 id : {4ull, 18ull, 23ull, 0x10000ull}) {
        EXPECT_EQ(ParseAsciiIntegerToRegister(zero, 1, 10, id, &keep), STATUS_INVALID_PARAMETER) << id;
    }
    EXPECT_EQ(keep.GetValueType(), RegisterTypeInt16);
    EXPECT_EQ(keep.GetCount(), 1u);
    Register::Destroy(&keep);
    EXPECT_EQ(pool.Objects(QV_TAG_REGISTER_SLOTS), 0);
}

// Each family at 0, 1, max, min, -1 and one past each end, in every base,
// against std::from_chars over the same text.
template <typename T>
void Limits(ULONG64 typeId)
{
    using W = __int128;
    const W values[] = {0,
                        1,
                        W(std::numeric_limits<T>::max()),
                        W(std::numeric_limits<T>::min()),
                        -1,
                        W(std::numeric_limits<T>::max()) + 1,
                        W(std::numeric_limits<T>::min()) - 1};
    for (ULONG64 base : {2, 8, 10, 16}) {
        for (W v : values) {
            // Text of v in the base, with its sign.
            std::string text;
            const bool negative = v < 0;
            unsigned __int128 m = negative ? static_cast<unsigned __int128>(-static_cast<__int128>(v))
                                           : static_cast<unsigned __int128>(v);
            do {
                text.insert(text.begin(), "0123456789abcdef"[static_cast<int>(m % base)]);
                m /= base;
            } while (m != 0);
            if (negative) {
                text.insert(text.begin(), '-');
            }
            T expect{};
            const auto r = std::from_chars(text.data(), text.data() + text.size(), expect, static_cast<int>(base));
            const bool valid = r.ec == std::errc() && r.ptr == text.data() + text.size();
            const Parsed p = ParseBoth(text, base, typeId);
            EXPECT_EQ(p.Status == 0, valid) << text << " base " << base;
            if (valid) {
                EXPECT_EQ(p.Slot, static_cast<ULONG64>(static_cast<std::make_unsigned_t<T>>(expect))) << text;
            } else if (r.ec == std::errc::result_out_of_range) {
                EXPECT_EQ(p.Status, kRange) << text;
            } else {
                EXPECT_EQ(p.Status, kBad) << text; // '-' for an unsigned type
            }
        }
    }
}

TEST(DzParse, FamiliesOverTheirLimits)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    Limits<uint8_t>(0);
    Limits<uint16_t>(1);
    Limits<uint32_t>(2);
    Limits<uint64_t>(3);
    Limits<int8_t>(19);
    Limits<int16_t>(20);
    Limits<int32_t>(21);
    Limits<int64_t>(22);
}

// The rule as written, one character at a time: the status (a non-digit
// and an overflow in text order) and the value.
template <typename T>
NTSTATUS RuleParse(const std::string &text, ULONG64 base, T *value)
{
    using U = std::make_unsigned_t<T>;
    size_t at = 0;
    bool negative = false;
    if (text.empty()) {
        return kBad;
    }
    if (text[0] == '-') {
        if (!std::is_signed_v<T> || text.size() == 1) {
            return kBad;
        }
        negative = true;
        at = 1;
    }
    const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
    U magnitude = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'z' ? c - 'a' + 10
                               : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                                      : 99;
        if (digit >= base) {
            return kBad;
        }
        if (U(limit - digit) / base < magnitude) {
            return kRange;
        }
        magnitude = U(magnitude * base + digit);
    }
    *value = static_cast<T>(negative ? U(U{0} - magnitude) : magnitude);
    return 0;
}

// Decimal text of every length up to 26 with a stray character at each
// place (before, inside and after an overflow), both widths, against the rule.
template <typename T>
void DecimalAgainstRule(ULONG64 typeId)
{
    for (const char *sign : {"", "-"}) {
        for (size_t length = 1; length <= 26; ++length) {
            for (const char *digits : {"9876543210", "0000000001", "1844674407370955161"}) {
                std::string body;
                while (body.size() < length) {
                    body += digits;
                }
                body.resize(length);
                for (size_t stray = 0; stray <= length; ++stray) {
                    for (const char bad : {' ', '/', ':', 'a', '\xB0'}) {
                        std::string text = std::string(sign) + body;
                        if (stray < length) {
                            text[std::string(sign).size() + stray] = bad;
                        }
                        T expect{};
                        const NTSTATUS rule = RuleParse(text, 10, &expect);
                        const Parsed p = ParseBoth(text, 10, typeId);
                        ASSERT_EQ(p.Status, rule) << text;
                        if (rule == 0) {
                            ASSERT_EQ(p.Slot, ULONG64(std::make_unsigned_t<T>(expect))) << text;
                        }
                        if (stray == length) {
                            break; // no stray character: once
                        }
                    }
                }
            }
        }
    }
}

TEST(DzParse, DecimalStepsFollowTheRule)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    DecimalAgainstRule<uint8_t>(0);
    DecimalAgainstRule<uint16_t>(1);
    DecimalAgainstRule<uint32_t>(2);
    DecimalAgainstRule<uint64_t>(3);
    DecimalAgainstRule<int8_t>(19);
    DecimalAgainstRule<int16_t>(20);
    DecimalAgainstRule<int32_t>(21);
    DecimalAgainstRule<int64_t>(22);
}

TEST(DzParse, TypedEntryPoints)
{
    const WCHAR text[] = u"-7F";
    int8_t i8 = 0;
    EXPECT_EQ(ParseUtf16Int8(text, 3, 16, &i8), STATUS_SUCCESS);
    EXPECT_EQ(i8, -127);
    uint8_t u8 = 0;
    EXPECT_EQ(ParseUtf16Uint8(text + 1, 2, 16, &u8), STATUS_SUCCESS);
    EXPECT_EQ(u8, 127);
    // A UTF-16 digit beyond 8 bits is not a digit whose low byte matches.
    const WCHAR high[] = {static_cast<WCHAR>(0x0131)}; // low byte '1'
    EXPECT_EQ(ParseUtf16Uint8(high, 1, 10, &u8), STATUS_INVALID_PARAMETER);
}

} // namespace
