#include "runtime/text/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr WCHAR kGuard = 0xBEEF;

ULONG TagOf(const void *p) { return QvGetPoolHeader(p)->TagIndex; }

// A wide string over a buffer pre-filled with a guard value, so writes past the
// text and past the capacity are visible.
struct WideBuffer {
    std::vector<WCHAR> Units;
    UNICODE_STRING String{};

    explicit WideBuffer(USHORT maximumBytes, std::u16string_view text = {})
        : Units(maximumBytes / 2 + 8, kGuard)
    {
        std::copy(text.begin(), text.end(), Units.begin());
        String = {static_cast<USHORT>(text.size() * 2), maximumBytes, Units.data()};
    }
    std::u16string Text() const { return std::u16string(String.Buffer, String.Length / 2); }
    WCHAR At(size_t i) const { return Units[i]; }
    bool GuardIntactFrom(size_t unit) const
    {
        for (size_t i = unit; i < Units.size(); ++i) {
            if (Units[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

UNICODE_STRING View(std::u16string &s)
{
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
}

class TextTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }
    qv::testing::TraceCapture m_Trace;
};

// ---- printf -------------------------------------------------------------------

TEST_F(TextTest, PrintfTakesNarrowArgumentsAndZeroesTheRest)
{
    WideBuffer b(40, u"old text here");
    ASSERT_EQ(RtlUnicodeStringPrintf(&b.String, u"%s-%u-%x", "caf\xC3\xA9", 42u, 255u), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"caf\u00E9-42-ff");
    for (size_t i = b.String.Length / 2; i < 20; ++i) {
        EXPECT_EQ(b.At(i), 0) << i;
    }
    EXPECT_TRUE(b.GuardIntactFrom(20));

    WideBuffer ex(16);
    ASSERT_EQ(RtlUnicodeStringPrintfEx(&ex.String, nullptr, 0, u"[%d]", -5), STATUS_SUCCESS);
    EXPECT_EQ(ex.Text(), u"[-5]");
}

TEST_F(TextTest, PrintfFitsInHalfTheCapacityLessOne)
{
    // 8 bytes of capacity leave a 4-byte narrow scratch: 3 characters and a NUL.
    WideBuffer b(8);
    ASSERT_EQ(RtlUnicodeStringPrintf(&b.String, u"%s", "abc"), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"abc");
    EXPECT_EQ(RtlUnicodeStringPrintf(&b.String, u"%s", "abcd"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("vsnprintf for size 4 returned 4"));
    EXPECT_EQ(b.String.Length, 0);
    EXPECT_TRUE(b.GuardIntactFrom(4));

    // Only an ASCII format converts.
    EXPECT_EQ(RtlUnicodeStringPrintf(&b.String, u"\u00E9%d", 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("Error during format string conversion: "));
}

NTSTATUS NarrowPrintf(PSTR buffer, size_t size, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
NTSTATUS NarrowPrintf(PSTR buffer, size_t size, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCbVPrintfA(buffer, size, format, args);
    va_end(args);
    return status;
}

TEST_F(TextTest, StringCbVPrintfA)
{
    char out[8];
    EXPECT_EQ(NarrowPrintf(out, sizeof(out), "%d", 1234567), STATUS_SUCCESS);
    EXPECT_STREQ(out, "1234567");
    EXPECT_EQ(NarrowPrintf(out, sizeof(out), "%d", 12345678), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "1234567") << "truncated and terminated";
    out[0] = 'x';
    EXPECT_EQ(NarrowPrintf(out, 0, "%s", ""), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out[0], 'x');
}

// ---- Integers -------------------------------------------------------------------

TEST_F(TextTest, IntegerToUnicodeString)
{
    struct Case {
        ULONGLONG Value;
        ULONG Base;
        std::u16string Text;
    };
    const std::vector<Case> cases = {
        {255, 16, u"FF"}, {0, 10, u"0"}, {1234, 0, u"1234"}, {5, 2, u"101"}, {8, 8, u"10"},
        {0xFFFFFFFF, 2, std::u16string(32, u'1')}, {4294967295u, 10, u"4294967295"},
    };
    for (const Case &c : cases) {
        WideBuffer b(80);
        ASSERT_EQ(RtlIntegerToUnicodeString(static_cast<ULONG>(c.Value), c.Base, &b.String), STATUS_SUCCESS);
        EXPECT_EQ(b.Text(), c.Text);
        EXPECT_EQ(b.At(c.Text.size()), 0);
    }

    WideBuffer b(6, u"xy");
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &b.String), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(b.Text(), u"xy") << "unchanged";
    EXPECT_EQ(b.At(2), kGuard);
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 3, &b.String), STATUS_INVALID_PARAMETER);

    WideBuffer wide(130);
    ASSERT_EQ(RtlInt64ToUnicodeString(~0ull, 2, &wide.String), STATUS_SUCCESS);
    EXPECT_EQ(wide.Text(), std::u16string(64, u'1'));
    ASSERT_EQ(RtlInt64ToUnicodeString(0xFEDCBA9876543210ull, 16, &wide.String), STATUS_SUCCESS);
    EXPECT_EQ(wide.Text(), u"FEDCBA9876543210");
}

TEST_F(TextTest, FormatUInt64ToUnicodeString)
{
    WideBuffer b(4);
    ASSERT_EQ(FormatUInt64ToUnicodeString(0xAB, 16, &b.String), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"ab");
    EXPECT_EQ(b.At(2), kGuard) << "no terminator";
    EXPECT_EQ(FormatUInt64ToUnicodeString(100, 10, &b.String), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(FormatUInt64ToUnicodeString(1, 8, &b.String), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatUInt64ToUnicodeString(1, 10, nullptr), STATUS_INVALID_PARAMETER);

    WideBuffer decimal(40);
    ASSERT_EQ(FormatUInt64ToUnicodeString(18446744073709551615ull, 10, &decimal.String), STATUS_SUCCESS);
    EXPECT_EQ(decimal.Text(), u"18446744073709551615");
}

TEST_F(TextTest, UnicodeStringToInteger)
{
    struct Case {
        std::u16string Text;
        ULONG Base;
        LONG Value;
    };
    const std::vector<Case> cases = {
        {u"  -0x1F", 0, -31}, {u"0b101", 0, 5},   {u"0o17", 0, 15},          {u"07", 0, 7},
        {u"0x", 0, 0},        {u"0xff", 16, 0},   {u"4294967297", 10, 1},    {u"\t+12z", 0, 12},
        {u"ff", 16, 255},     {u"FF", 16, 255},   {u"12", 8, 10},            {u"19", 8, 1},
        {u"   ", 0, 0},       {u"-", 0, 0},       {u"0B101", 0, 0},          {u"z", 0, 0},
        {u"0", 0, 0},         {u"-2147483648", 10, static_cast<LONG>(0x80000000u)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
        std::u16string text = c.Text;
        UNICODE_STRING s = View(text);
        ULONG value = 12345;
        ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.Base, &value), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<LONG>(value), c.Value);
    }

    // Reading stops at Length, not at a terminator.
    std::u16string text = u"123";
    UNICODE_STRING s{4, 6, text.data()};
    ULONG value = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);

    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 3, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, nullptr), STATUS_ACCESS_VIOLATION);
    s.Length = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_INVALID_PARAMETER);
}

// ---- GUIDs ----------------------------------------------------------------------

GUID SampleGuid()
{
    const unsigned char bytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    GUID g;
    memcpy(&g, bytes, sizeof(g));
    return g;
}

TEST_F(TextTest, GuidToString)
{
    const GUID g = SampleGuid();
    WideBuffer b(78);
    ASSERT_EQ(TranslateGuidToUnicodeString(&g, &b.String), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"{00112233-4455-6677-8899-aabbccddeeff}");
    EXPECT_EQ(b.String.Length, 76);
    EXPECT_EQ(b.At(38), 0);
    EXPECT_TRUE(b.GuardIntactFrom(39));

    WideBuffer small(76);
    EXPECT_EQ(TranslateGuidToUnicodeString(&g, &small.String), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Checking MaximumLength failed"));
    EXPECT_TRUE(small.GuardIntactFrom(0));

    // A destination that is not empty: refused, nothing past the capacity.
    WideBuffer used(78, u"x");
    EXPECT_EQ(TranslateGuidToUnicodeString(&g, &used.String), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Failed to convert GUID to unicode string"));
    EXPECT_TRUE(used.GuardIntactFrom(39));

    UNICODE_STRING allocated{};
    ASSERT_EQ(RtlStringFromGUID(&g, &allocated), STATUS_SUCCESS);
    EXPECT_EQ(allocated.MaximumLength, 78);
    EXPECT_EQ(std::u16string(allocated.Buffer, 38), u"{00112233-4455-6677-8899-aabbccddeeff}");
    EXPECT_EQ(TagOf(allocated.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&allocated);

    WideBuffer short77(76);
    EXPECT_EQ(RtlStringFromGUIDEx(&g, &short77.String, FALSE), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(GetGuidStringLength(), 76u);
    EXPECT_EQ(GetGuidStringLengthWithNull(), 78u);
}

TEST_F(TextTest, AppendGuidDigits)
{
    const GUID g = SampleGuid();
    WideBuffer b(80, u"id=");
    ASSERT_EQ(AppendGuidDigitsToString(&b.String, &g), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"id=00112233445566778899aabbccddeeff");

    WideBuffer small(40, u"id=");
    EXPECT_EQ(AppendGuidDigitsToString(&small.String, &g), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("Failed to append GUID string to destination: "));
    EXPECT_EQ(small.Text(), u"id=");
}

TEST_F(TextTest, GuidFromString)
{
    std::u16string text = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
    UNICODE_STRING s = View(text);
    GUID g{};
    ASSERT_EQ(RtlGUIDFromString(&s, &g), STATUS_SUCCESS);
    const GUID expected = SampleGuid();
    EXPECT_EQ(memcmp(&g, &expected, sizeof(g)), 0);

    struct Case {
        size_t Position;
        char16_t Replacement;
    };
    for (const Case &c : std::vector<Case>{{0, u'('}, {9, u'x'}, {14, u'0'}, {19, u':'}, {24, u'_'}, {37, u')'},
                                           {1, u'g'}, {36, u' '}}) {
        std::u16string bad = text;
        bad[c.Position] = c.Replacement;
        UNICODE_STRING b = View(bad);
        EXPECT_EQ(RtlGUIDFromString(&b, &g), STATUS_INVALID_PARAMETER) << c.Position;
    }

    // Fields before the fault are already stored.
    std::u16string partial = text;
    partial[16] = u'z';
    s = View(partial);
    GUID out{};
    EXPECT_EQ(RtlGUIDFromString(&s, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out.Data1, 0x00112233u);
    EXPECT_EQ(out.Data2, 0x4455);
    EXPECT_EQ(out.Data3, 0);

    s.Length = 74;
    EXPECT_EQ(RtlGUIDFromString(&s, &out), STATUS_INVALID_PARAMETER);
}

// ---- Byte strings ---------------------------------------------------------------

TEST_F(TextTest, SizedBufferToHexString)
{
    unsigned char bytes[] = {0x0A, 0xFF};
    SIZED_BUFFER buffer{2, bytes};
    WideBuffer b(8, u"old");
    ASSERT_EQ(SizedBufferToHexString(&buffer, &b.String), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"0aff");
    EXPECT_EQ(b.At(4), kGuard) << "no terminator";

    WideBuffer small(6, u"old");
    EXPECT_EQ(SizedBufferToHexString(&buffer, &small.String), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.String.Length, 0);
}

TEST_F(TextTest, TranslateBufferToUnicodeString)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    // 6 bytes per input byte are required, which is exactly text plus terminator.
    WideBuffer b(12);
    ASSERT_EQ(TranslateBufferToUnicodeString(bytes, 2, &b.String), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"0A:FF");
    EXPECT_EQ(b.String.Length, 10);
    EXPECT_EQ(b.At(5), 0);
    EXPECT_TRUE(b.GuardIntactFrom(6));

    WideBuffer appended(20, u"k=");
    ASSERT_EQ(TranslateBufferToUnicodeString(bytes, 1, &appended.String), STATUS_SUCCESS);
    EXPECT_EQ(appended.Text(), u"k=0A");

    WideBuffer small(11);
    EXPECT_EQ(TranslateBufferToUnicodeString(bytes, 2, &small.String), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(m_Trace.Contains("Buffer length check failed:"));
    EXPECT_TRUE(small.GuardIntactFrom(0));

    EXPECT_EQ(TranslateBufferToUnicodeString(bytes, 0xFFFF, &b.String), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Maximum buffer length check failed:"));

    WideBuffer none(4);
    ASSERT_EQ(TranslateBufferToUnicodeString(bytes, 0, &none.String), STATUS_SUCCESS);
    EXPECT_EQ(none.String.Length, 0);
}

TEST_F(TextTest, StringLengthForBuffer)
{
    EXPECT_EQ(GetStringLengthForBufferWithNull(2), 12u);
    EXPECT_EQ(GetStringLengthForBuffer(2), 10u);
    EXPECT_EQ(GetStringLengthForBufferWithNull(715827882), 4294967292u);
    EXPECT_EQ(GetStringLengthForBufferWithNull(0), 0u);

    EXPECT_EQ(GetStringLengthForBuffer(0), 0xFFFFFFFFu);
    EXPECT_TRUE(m_Trace.Contains("RtlULongSub failed:"));
    EXPECT_EQ(GetStringLengthForBufferWithNull(715827883), 0xFFFFFFFFu);
    EXPECT_TRUE(m_Trace.Contains("RtlULongMult(2) failed:"));
    EXPECT_EQ(GetStringLengthForBuffer(0x80000000u), 0xFFFFFFFFu);
    EXPECT_TRUE(m_Trace.Contains("RtlULongMult(1) failed:"));
}

TEST_F(TextTest, SmallAppenders)
{
    const unsigned char bytes[] = {0x01, 0x02, 0xAB};
    WideBuffer b(60, u">");
    ASSERT_EQ(AppendHexByteReversed(bytes, 3, &b.String), STATUS_SUCCESS);
    ASSERT_EQ(AppendCharToString('-', &b.String), STATUS_SUCCESS);
    ASSERT_EQ(AppendCharToString(static_cast<CHAR>(0xE9), &b.String), STATUS_SUCCESS);
    const ULONG small = 291;
    const ULONG large = 123456789;
    ASSERT_EQ(AppendDecimalDigits(&small, 8, &b.String), STATUS_SUCCESS);
    ASSERT_EQ(AppendDecimalDigits(&large, 8, &b.String), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u">ab0201-\u00E90000029123456789");
    EXPECT_EQ(b.At(b.String.Length / 2), 0);

    WideBuffer full(4, u"ab");
    EXPECT_EQ(AppendCharToString('c', &full.String), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AppendHexByteReversed(bytes, 1, &full.String), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AppendDecimalDigits(&small, 1, &full.String), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(m_Trace.Contains("Buffer length check failed: "));
    EXPECT_EQ(full.Text(), u"ab");
    EXPECT_TRUE(full.GuardIntactFrom(2));

    EXPECT_EQ(HexDigitChar(9, TRUE), u'9');
    EXPECT_EQ(HexDigitChar(0xB, TRUE), u'B');
    EXPECT_EQ(HexDigitChar(0xB, FALSE), u'b');
}

// ---- Channel names ----------------------------------------------------------------

TEST_F(TextTest, ChannelNames)
{
    WideBuffer versions(40);
    ASSERT_EQ(FormatChannelVersionsToString(0x12AB, 0xFFFFFFFF, &versions.String), STATUS_SUCCESS);
    EXPECT_EQ(versions.Text(), u"{000012ab-ffffffff}");
    EXPECT_EQ(versions.At(19), 0);

    WideBuffer record(66);
    ASSERT_EQ(FormatChannelRecordToString(291, 0, 8, &record.String), STATUS_SUCCESS);
    EXPECT_EQ(record.Text(), u"C-00000291-00000000-00000008.sys");
    EXPECT_EQ(record.At(32), 0);
    WideBuffer wrapped(66);
    ASSERT_EQ(FormatChannelRecordToString(123456789, 99999999, 100000000, &wrapped.String), STATUS_SUCCESS);
    EXPECT_EQ(wrapped.Text(), u"C-23456789-99999999-00000000.sys");

    WideBuffer shortVersions(38);
    EXPECT_EQ(FormatChannelVersionsToString(1, 2, &shortVersions.String), STATUS_INVALID_PARAMETER);
    WideBuffer shortRecord(64);
    EXPECT_EQ(FormatChannelRecordToString(1, 2, 3, &shortRecord.String), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Checking MaximumLength failed"));

    WideBuffer used(66, u"x");
    EXPECT_EQ(FormatChannelRecordToString(1, 2, 3, &used.String), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Failed to convert Channel Record to unicode string"));
    EXPECT_TRUE(used.GuardIntactFrom(33));
}

// ---- Addresses --------------------------------------------------------------------

TEST_F(TextTest, FormatIpv4Address)
{
    WideBuffer b(32);
    ASSERT_EQ(FormatIpv4Address(&b.String, 0x01020304), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"1.2.3.4");
    ASSERT_EQ(FormatIpv4Address(&b.String, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"255.255.255.255");

    WideBuffer small(30);
    EXPECT_EQ(FormatIpv4Address(&small.String, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("String buffer is too small"));
}

TEST_F(TextTest, FormatIpv6Address)
{
    struct Case {
        std::vector<unsigned char> Bytes;
        std::u16string Text;
    };
    auto groups = [](std::initializer_list<unsigned> g) {
        std::vector<unsigned char> bytes;
        for (unsigned v : g) {
            bytes.push_back(static_cast<unsigned char>(v >> 8));
            bytes.push_back(static_cast<unsigned char>(v));
        }
        return bytes;
    };
    const std::vector<Case> cases = {
        {groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), u"2001:db8::1"},
        {groups({0, 0, 0, 0, 0, 0, 0, 1}), u"::1"},
        {groups({1, 0, 0, 0, 0, 0, 0, 0}), u"1::"},
        {groups({0, 0, 0, 0, 0, 0, 0, 0}), u"::"},
        // The longest run is compressed; of equal runs the leftmost.
        {groups({1, 0, 0, 2, 0, 0, 0, 3}), u"1:0:0:2::3"},
        {groups({1, 0, 0, 2, 3, 0, 0, 4}), u"1::2:3:0:0:4"},
        {groups({1, 0, 2, 3, 4, 5, 6, 7}), u"1:0:2:3:4:5:6:7"},
        {groups({1, 2, 3, 4, 5, 6, 7, 8}), u"1:2:3:4:5:6:7:8"},
        {groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // Embedded IPv4.
        {groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), u"::ffff:1.2.3.4"},
        {groups({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), u"::ffff:0:1.2.3.4"},
        {groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), u"::1.2.3.4"},
        {groups({0, 0, 0, 0, 0xffff, 1, 0x0203, 0x0405}), u"::ffff:1:203:405"},
        {groups({0, 0, 0, 0, 0, 0, 0, 0x0102}), u"::102"},
        {groups({0xfe80, 0, 0, 0, 0, 0x5efe, 0x0102, 0x0304}), u"fe80::5efe:1.2.3.4"},
        {groups({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0x0102, 0x0304}), u"fe80::200:5efe:1.2.3.4"},
        {groups({0, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201}), u"::5efe:192.0.2.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
        std::vector<unsigned char> bytes = c.Bytes;
        SIZED_BUFFER value{16, bytes.data()};
        WideBuffer b(92);
        ASSERT_EQ(FormatIpv6Address(&b.String, &value), STATUS_SUCCESS);
        EXPECT_EQ(b.Text(), c.Text);
        EXPECT_EQ(b.At(c.Text.size()), 0);
    }

    std::vector<unsigned char> bytes(16, 0);
    SIZED_BUFFER value{15, bytes.data()};
    WideBuffer b(92);
    EXPECT_EQ(FormatIpv6Address(&b.String, &value), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Expected Value->Size to be 16, is: 15"));
    value.Size = 16;
    WideBuffer small(90);
    EXPECT_EQ(FormatIpv6Address(&small.String, &value), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("String buffer is too small"));
}

} // namespace
