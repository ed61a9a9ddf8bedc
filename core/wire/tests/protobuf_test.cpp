#include "core/wire/protobuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/wide.h"

namespace {

using Bytes = std::vector<UCHAR>;

// ---- Varints -----------------------------------------------------------------

struct VarintCase {
    const char *Name;
    Bytes Input;
    NTSTATUS Status64;
    ULONG64 Value64;
    NTSTATUS Status32;
    ULONG Value32;
    ULONG Consumed;
};

void PrintTo(const VarintCase &c, std::ostream *os) { *os << c.Name; }

class VarintReadTest : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintReadTest, ReadsOrRefuses)
{
    const VarintCase &c = GetParam();
    ULONG64 value64 = 0xDEAD;
    ULONG consumed = 0;
    EXPECT_EQ(ReadVarint64(c.Input.data(), static_cast<ULONG>(c.Input.size()), &value64, &consumed), c.Status64);
    if (NT_SUCCESS(c.Status64)) {
        EXPECT_EQ(value64, c.Value64);
        EXPECT_EQ(consumed, c.Consumed);
    }
    ULONG value32 = 0xDEAD;
    consumed = 0;
    EXPECT_EQ(ReadVarint32(c.Input.data(), static_cast<ULONG>(c.Input.size()), &value32, &consumed), c.Status32);
    if (NT_SUCCESS(c.Status32)) {
        EXPECT_EQ(value32, c.Value32);
        EXPECT_EQ(consumed, c.Consumed);
    }
}

const UCHAR F = 0xFF;

INSTANTIATE_TEST_SUITE_P(
    Limits, VarintReadTest,
    ::testing::Values(
        VarintCase{"Zero", {0x00}, STATUS_SUCCESS, 0, STATUS_SUCCESS, 0, 1},
        VarintCase{"RedundantZeroContinuation", {0x80, 0x00}, STATUS_SUCCESS, 0, STATUS_SUCCESS, 0, 2},
        VarintCase{"OneFifty", {0x96, 0x01}, STATUS_SUCCESS, 150, STATUS_SUCCESS, 150, 2},
        VarintCase{"Max64", {F, F, F, F, F, F, F, F, F, 0x01}, STATUS_SUCCESS, ~0ull, STATUS_PB_MALFORMED, 0, 10},
        VarintCase{"TenthByteTwo", {F, F, F, F, F, F, F, F, F, 0x02}, STATUS_PB_MALFORMED, 0, STATUS_PB_MALFORMED,
                   0, 0},
        VarintCase{"EleventhByte", {F, F, F, F, F, F, F, F, F, F, 0x01}, STATUS_PB_MALFORMED, 0,
                   STATUS_PB_MALFORMED, 0, 0},
        VarintCase{"Max32", {F, F, F, F, 0x0F}, STATUS_SUCCESS, 0xFFFFFFFF, STATUS_SUCCESS, 0xFFFFFFFF, 5},
        VarintCase{"ThirtyThreeBits", {0x80, 0x80, 0x80, 0x80, 0x10}, STATUS_SUCCESS, 1ull << 32,
                   STATUS_PB_MALFORMED, 0, 5},
        VarintCase{"HighNibble32", {0x80, 0x80, 0x80, 0x80, 0x0F}, STATUS_SUCCESS, 0xF0000000, STATUS_SUCCESS,
                   0xF0000000, 5},
        VarintCase{"SixthByte32", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, STATUS_SUCCESS, 0, STATUS_PB_MALFORMED, 0,
                   6},
        VarintCase{"Empty", {}, STATUS_BUFFER_OVERFLOW, 0, STATUS_BUFFER_OVERFLOW, 0, 0},
        VarintCase{"EndsInside", {0x80, 0x80}, STATUS_BUFFER_OVERFLOW, 0, STATUS_BUFFER_OVERFLOW, 0, 0}),
    [](const ::testing::TestParamInfo<VarintCase> &param) { return std::string(param.param.Name); });

TEST(VarintWriteTest, SizesAndBytesAgreeAcrossWidths)
{
    for (int bits = 0; bits <= 64; ++bits) {
        const ULONG64 value = bits == 0 ? 0 : (bits == 64 ? ~0ull : (1ull << bits) - 1);
        ULONG size = 0;
        ASSERT_EQ(WriteVarint64(value, nullptr, 0, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, PbVarintSize(value));
        EXPECT_EQ(size, bits == 0 ? 1u : static_cast<ULONG>((bits + 6) / 7));
        UCHAR buffer[12];
        memset(buffer, 0xAA, sizeof(buffer));
        ULONG written = 0;
        ASSERT_EQ(WriteVarint64(value, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
        EXPECT_EQ(written, size);
        EXPECT_EQ(buffer[size], 0xAA) << "a byte beyond the encoding was written";
        ULONG64 back = 0;
        ULONG consumed = 0;
        ASSERT_EQ(ReadVarint64(buffer, written, &back, &consumed), STATUS_SUCCESS);
        EXPECT_EQ(back, value);
        EXPECT_EQ(consumed, written);
    }
}

TEST(VarintWriteTest, TooSmallWritesNothingAndReportsTheSize)
{
    UCHAR buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ULONG written = 0;
    EXPECT_EQ(WriteVarint64(1ull << 40, buffer, sizeof(buffer), &written), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 6u);
    for (const UCHAR byte : buffer) {
        EXPECT_EQ(byte, 0xAA);
    }
}

TEST(ZigZagTest, RoundTripsTheExtremes)
{
    for (const LONG64 value : {LONG64{0}, LONG64{-1}, LONG64{1}, LONG64{-64}, INT64_MIN, INT64_MAX}) {
        UCHAR buffer[10];
        ULONG written = 0;
        ASSERT_EQ(WriteSint64(value, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
        LONG64 back = 0;
        ULONG consumed = 0;
        ASSERT_EQ(ReadSint64(buffer, written, &back, &consumed), STATUS_SUCCESS);
        EXPECT_EQ(back, value);
    }
    for (const LONG value : {LONG{0}, LONG{-1}, LONG{1}, INT32_MIN, INT32_MAX}) {
        UCHAR buffer[5];
        ULONG written = 0;
        ASSERT_EQ(WriteSint32(value, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
        EXPECT_LE(written, 5u);
        LONG back = 0;
        ULONG consumed = 0;
        ASSERT_EQ(ReadSint32(buffer, written, &back, &consumed), STATUS_SUCCESS);
        EXPECT_EQ(back, value);
    }
    // -1 is 1 and 1 is 2 on the wire.
    UCHAR one[1];
    ULONG written = 0;
    ASSERT_EQ(WriteSint32(-1, one, 1, &written), STATUS_SUCCESS);
    EXPECT_EQ(one[0], 1);
}

// ---- Tags and fixed values -----------------------------------------------------

TEST(TagTest, SmallFieldNumbersTakeOneByte)
{
    UCHAR buffer[10];
    ULONG written = 0;
    ASSERT_EQ(WriteTag(1, PB_WIRE_LENGTH_DELIMITED, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + written), Bytes({0x0A}));
    ASSERT_EQ(WriteTag(16, PB_WIRE_VARINT, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + written), Bytes({0x80, 0x01}));
    // The wire type keeps its low three bits only.
    ASSERT_EQ(WriteTag(1, 0xF, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0x0F);

    ULONG64 field = 0;
    ULONG wireType = 9;
    ULONG consumed = 0;
    const UCHAR tag[] = {0x80, 0x01};
    ASSERT_EQ(ReadTag(tag, sizeof(tag), &field, &wireType, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(field, 16u);
    EXPECT_EQ(wireType, 0u);
    EXPECT_EQ(consumed, 2u);
}

TEST(FixedTest, LittleEndianAndShortInput)
{
    UCHAR buffer[8];
    ULONG written = 0;
    ASSERT_EQ(WriteFixed32(0x01020304, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + written), Bytes({4, 3, 2, 1}));
    ASSERT_EQ(WriteFixed64(0x0102030405060708ull, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + written), Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    ULONG64 value = 0;
    ULONG consumed = 0;
    EXPECT_EQ(ReadFixed64(buffer, 7, &value, &consumed), STATUS_BUFFER_OVERFLOW);
    ULONG value32 = 0;
    EXPECT_EQ(ReadFixed32(buffer, 3, &value32, &consumed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(WriteFixed64(1, buffer, 7, &written), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 8u);
}

// ---- Length-delimited fields -------------------------------------------------------

TEST(LengthDelimitedTest, PrefixBeyondTheInputIsRefusedBeforeTheBody)
{
    const UCHAR input[] = {0x05, 'a', 'b'};
    ULONG length = 0;
    ULONG consumed = 0;
    EXPECT_EQ(ReadLengthDelimited(input, sizeof(input), nullptr, &length, &consumed), STATUS_BUFFER_OVERFLOW);
    SIZED_BUFFER out{};
    EXPECT_EQ(ReadProtobufByteArray(input, sizeof(input), &out, &consumed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out.Data, nullptr);
    // A length whose prefix plus body passes 32 bits.
    const UCHAR huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(ReadLengthDelimited(huge, sizeof(huge), nullptr, &length, &consumed), STATUS_INTEGER_OVERFLOW);
}

TEST(LengthDelimitedTest, CopiesIntoACallerBufferOrReportsTheLength)
{
    const UCHAR input[] = {0x03, 'a', 'b', 'c', 0x77};
    ULONG length = 0;
    ULONG consumed = 0;
    ASSERT_EQ(ReadLengthDelimited(input, sizeof(input), nullptr, &length, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(consumed, 4u);
    UCHAR small[2];
    SIZED_BUFFER tooSmall{sizeof(small), small};
    EXPECT_EQ(ReadLengthDelimited(input, sizeof(input), &tooSmall, &length, &consumed), STATUS_BUFFER_TOO_SMALL);
    UCHAR room[3];
    SIZED_BUFFER out{sizeof(room), room};
    ASSERT_EQ(ReadLengthDelimited(input, sizeof(input), &out, &length, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(room, room + 3), Bytes({'a', 'b', 'c'}));
}

TEST(LengthDelimitedTest, AllocatedArraysAreExactAndFreed)
{
    qv::testing::PoolCounters counters;
    const UCHAR input[] = {0x02, 0x00, 0xFF};
    SIZED_BUFFER out{};
    ULONG consumed = 0;
    ASSERT_EQ(ReadProtobufByteArray(input, sizeof(input), &out, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(out.Size, 2u);
    EXPECT_EQ(counters.Bytes(QV_TAG_PB_DESERIALIZED), 2);
    FreeProtobufByteArray(&out);
    EXPECT_EQ(counters.Objects(QV_TAG_PB_DESERIALIZED), 0);
    SIZED_BUFFER bytes{3, const_cast<PUCHAR>(input)};
    UCHAR buffer[8];
    ULONG written = 0;
    ASSERT_EQ(WriteBytesField(&bytes, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + written), Bytes({0x03, 0x02, 0x00, 0xFF}));
}

// ---- Strings -------------------------------------------------------------------

TEST(StringTest, WritesUtf8AndReadsItBack)
{
    // "aé€😀": one, two, three and four UTF-8 bytes.
    qv::testing::Wide text(std::u16string(u"a\u00E9\u20AC\U0001F600"));
    UCHAR buffer[32];
    ULONG size = 0;
    ASSERT_EQ(WriteStringField(&text.String, nullptr, 0, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 11u);
    ULONG written = 0;
    ASSERT_EQ(WriteStringField(&text.String, buffer, sizeof(buffer), &written), STATUS_SUCCESS);
    ASSERT_EQ(written, size);
    EXPECT_EQ(Bytes(buffer, buffer + written),
              Bytes({10, 'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));

    qv::testing::PoolCounters counters;
    UNICODE_STRING back{};
    ULONG consumed = 0;
    ASSERT_EQ(ReadProtobufUnicodeString(buffer, written, &back, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(consumed, written);
    EXPECT_EQ(std::u16string(back.Buffer, back.Length / 2), text.Text);
    EXPECT_EQ(back.MaximumLength, back.Length + 2);
    EXPECT_EQ(back.Buffer[back.Length / 2], 0);
    FreeProtobufUnicodeString(&back);

    LARGE_UNICODE_STRING large{};
    ASSERT_EQ(ReadProtobufLargeString(buffer, written, &large, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(large.Length, text.Text.size() * 2);
    EXPECT_EQ(std::u16string(large.Buffer, large.Length / 2), text.Text);
    ULONG again = 0;
    ASSERT_EQ(WriteStringField(&large, nullptr, 0, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, written);
    FreeProtobufLargeString(&large);
    EXPECT_EQ(counters.Objects(QV_TAG_PB_DESERIALIZED), 0);
}

// ASCII narrowing goes by blocks of 16 and 8 units (4 without SSE2) and
// ends on a block overlapping the one before; its test of the units comes
// after the stores. Every length around the block sizes, with a unit
// beyond ASCII at every position (0x8000 and up read as negative to the
// packing), narrows exactly the text or refuses, never writing past it.
TEST(StringTest, AsciiNarrowingAtEveryBlockBoundary)
{
    std::vector<ULONG> lengths;
    for (ULONG n = 0; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (ULONG n : {47u, 48u, 49u, 63u, 64u, 65u, 80u, 81u}) {
        lengths.push_back(n);
    }
    const WCHAR beyond[] = {0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFF80, 0xFFFF};
    constexpr UCHAR kGuard = 0xA5;
    for (ULONG units : lengths) {
        std::u16string text(units, u' ');
        std::string expected(units, ' ');
        for (ULONG i = 0; i < units; ++i) {
            text[i] = static_cast<char16_t>(0x21 + (i * 7) % 0x5E);
            expected[i] = static_cast<char>(text[i]);
        }
        Bytes out(units + 16, kGuard);
        ASSERT_TRUE(PbNarrowAscii(text.data(), units, out.data())) << units;
        EXPECT_EQ(std::string(out.begin(), out.begin() + units), expected) << units;
        EXPECT_EQ(Bytes(out.begin() + units, out.end()), Bytes(16, kGuard)) << units;
        EXPECT_TRUE(PbIsAsciiUtf16(text.data(), units)) << units;

        // The written field through WriteStringField: prefix and text, exactly.
        Bytes field(units + 8, kGuard);
        ULONG written = 0;
        ASSERT_EQ(WriteStringField(text.data(), units * 2, field.data(), static_cast<ULONG>(field.size()), &written),
                  STATUS_SUCCESS);
        ASSERT_EQ(written, units + 1);
        EXPECT_EQ(field[0], units);
        EXPECT_EQ(std::string(field.begin() + 1, field.begin() + 1 + units), expected) << units;

        for (ULONG at = 0; at < units; ++at) {
            for (WCHAR unit : beyond) {
                std::u16string other = text;
                other[at] = unit;
                Bytes refused(units + 16, kGuard);
                EXPECT_FALSE(PbNarrowAscii(other.data(), units, refused.data())) << units << " " << at << " " << static_cast<unsigned>(unit);
                EXPECT_EQ(Bytes(refused.begin() + units, refused.end()), Bytes(16, kGuard)) << units << " " << at;
                EXPECT_FALSE(PbIsAsciiUtf16(other.data(), units)) << units << " " << at << " " << static_cast<unsigned>(unit);
            }
        }
    }
}

// Every block form of the ASCII helpers (SSE2, and AVX2 where the CPU has
// it) against the scalar form: lengths around the 8, 16 and 32 unit blocks,
// a unit beyond ASCII (surrogates and the units that pack to a byte
// included) at every position, nothing written past the text.
struct AsciiForms {
    const char *Name;
    bool (*IsAscii16)(PCWSTR, ULONG);
    bool (*IsAscii8)(const UCHAR *, ULONG);
    bool (*Narrow)(PCWSTR, ULONG, UCHAR *);
    void (*Widen)(const UCHAR *, ULONG, PWSTR);
};

std::vector<AsciiForms> BlockForms()
{
    std::vector<AsciiForms> forms;
#if defined(__SSE2__)
    forms.push_back({"sse2", pb_ascii::IsAsciiUtf16Sse2, pb_ascii::IsAsciiUtf8Sse2, pb_ascii::NarrowAsciiSse2,
                     pb_ascii::WidenAsciiSse2});
#endif
#if defined(__x86_64__)
    if (pb_ascii::HasAvx2()) {
        forms.push_back({"avx2", pb_ascii::IsAsciiUtf16Avx2, pb_ascii::IsAsciiUtf8Avx2, pb_ascii::NarrowAsciiAvx2,
                         pb_ascii::WidenAsciiAvx2});
    }
#endif
    return forms;
}

TEST(StringTest, AsciiBlockFormsMatchTheScalarForm)
{
    std::vector<ULONG> lengths;
    for (ULONG n = 0; n <= 72; ++n) {
        lengths.push_back(n);
    }
    for (ULONG n : {95u, 96u, 97u, 127u, 128u, 129u, 200u}) {
        lengths.push_back(n);
    }
    const WCHAR beyond16[] = {0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xD800, 0xDC00, 0xDFFF, 0xFF80, 0xFFFF};
    const UCHAR beyond8[] = {0x80, 0xC3, 0xFF};
    constexpr UCHAR kGuard = 0xA5;
    const std::vector<AsciiForms> forms = BlockForms();
    ASSERT_FALSE(forms.empty());
    for (const AsciiForms &form : forms) {
        for (ULONG units : lengths) {
            std::u16string text(units, u' ');
            Bytes narrow(units);
            for (ULONG i = 0; i < units; ++i) {
                text[i] = static_cast<char16_t>((i * 37 + 5) % 0x80);
                narrow[i] = static_cast<UCHAR>(text[i]);
            }
            const std::string where = std::string(form.Name) + " units " + std::to_string(units);

            Bytes out(units + 40, kGuard);
            ASSERT_TRUE(form.Narrow(text.data(), units, out.data())) << where;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + units), narrow) << where;
            EXPECT_EQ(Bytes(out.begin() + units, out.end()), Bytes(40, kGuard)) << where;
            EXPECT_TRUE(form.IsAscii16(text.data(), units)) << where;
            EXPECT_TRUE(form.IsAscii8(narrow.data(), units)) << where;

            std::u16string wide(units + 20, u'\xA5A5');
            form.Widen(narrow.data(), units, wide.data());
            EXPECT_EQ(wide.substr(0, units), text) << where;
            EXPECT_EQ(wide.substr(units), std::u16string(20, u'\xA5A5')) << where;

            for (ULONG at = 0; at < units; ++at) {
                for (WCHAR unit : beyond16) {
                    std::u16string other = text;
                    other[at] = unit;
                    Bytes refused(units + 40, kGuard);
                    ASSERT_EQ(form.Narrow(other.data(), units, refused.data()),
                              pb_ascii::NarrowAsciiScalar(other.data(), units, refused.data()))
                        << where << " at " << at;
                    EXPECT_FALSE(form.Narrow(other.data(), units, refused.data())) << where << " at " << at;
                    EXPECT_EQ(Bytes(refused.begin() + units, refused.end()), Bytes(40, kGuard)) << where;
                    EXPECT_FALSE(form.IsAscii16(other.data(), units)) << where << " at " << at;
                }
                for (UCHAR byte : beyond8) {
                    Bytes other = narrow;
                    other[at] = byte;
                    EXPECT_FALSE(form.IsAscii8(other.data(), units)) << where << " at " << at;
                    EXPECT_EQ(form.IsAscii8(other.data(), units), pb_ascii::IsAsciiUtf8Scalar(other.data(), units));
                }
            }
        }
    }
}

TEST(StringTest, EmptyStringAllocatesATerminatedPair)
{
    qv::testing::PoolCounters counters;
    const UCHAR input[] = {0x00};
    UNICODE_STRING out{};
    ULONG consumed = 0;
    ASSERT_EQ(ReadProtobufUnicodeString(input, 1, &out, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0);
    EXPECT_EQ(out.MaximumLength, 2);
    ASSERT_NE(out.Buffer, nullptr);
    EXPECT_EQ(out.Buffer[0], 0);
    EXPECT_EQ(counters.Bytes(QV_TAG_PB_DESERIALIZED), 2);
    FreeProtobufUnicodeString(&out);
}

TEST(StringTest, MalformedTextIsRefusedBothWays)
{
    qv::testing::PoolCounters counters;
    const UCHAR badUtf8[] = {0x02, 0xC3, 0x28};
    UNICODE_STRING out{};
    ULONG consumed = 0;
    EXPECT_EQ(ReadProtobufUnicodeString(badUtf8, sizeof(badUtf8), &out, &consumed), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out.Buffer, nullptr);
    LARGE_UNICODE_STRING large{};
    EXPECT_EQ(ReadProtobufLargeString(badUtf8, sizeof(badUtf8), &large, &consumed), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(counters.Objects(QV_TAG_PB_DESERIALIZED), 0);

    const WCHAR lone[] = {u'a', 0xD800};
    UCHAR buffer[8];
    ULONG written = 0;
    EXPECT_EQ(WriteStringField(lone, sizeof(lone), buffer, sizeof(buffer), &written), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WriteStringField(lone, sizeof(lone), nullptr, 0, &written), STATUS_UNSUCCESSFUL);
}

TEST(StringTest, CallerBuffersGetExactlyTheText)
{
    const UCHAR input[] = {0x02, 'h', 'i'};
    WCHAR text[4] = {0x5555, 0x5555, 0x5555, 0x5555};
    ULONG wide = 0;
    ULONG consumed = 0;
    EXPECT_EQ(ReadStringField(input, sizeof(input), text, 2, &wide, &consumed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(wide, 4u);
    ASSERT_EQ(ReadStringField(input, sizeof(input), text, sizeof(text), &wide, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(text[0], u'h');
    EXPECT_EQ(text[1], u'i');
    EXPECT_EQ(text[2], 0x5555) << "the plain reader writes no terminator";

    UNICODE_STRING into{0, sizeof(text), text};
    ASSERT_EQ(ReadStringFieldInto(input, sizeof(input), &into, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(into.Length, 4);
    EXPECT_EQ(text[2], 0);
}

TEST(StringTest, UnicodeStringSizeLimits)
{
    // 0x8000 ASCII bytes: 0x10000 UTF-16 bytes.
    std::vector<UCHAR> input = {0x80, 0x80, 0x02};
    input.insert(input.end(), 0x8000, 'x');
    qv::testing::PoolCounters counters;
    UNICODE_STRING out{};
    ULONG consumed = 0;
    EXPECT_EQ(ReadProtobufUnicodeString(input.data(), static_cast<ULONG>(input.size()), &out, &consumed),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(out.Length, 0xFFFF);
    EXPECT_EQ(counters.Objects(QV_TAG_PB_DESERIALIZED), 0);
    std::vector<WCHAR> storage(0x8001);
    UNICODE_STRING into{0, 0xFFFE, storage.data()};
    EXPECT_EQ(ReadStringFieldInto(input.data(), static_cast<ULONG>(input.size()), &into, &consumed),
              STATUS_PB_MALFORMED);
    // The large string takes it.
    LARGE_UNICODE_STRING large{};
    ASSERT_EQ(ReadProtobufLargeString(input.data(), static_cast<ULONG>(input.size()), &large, &consumed),
              STATUS_SUCCESS);
    EXPECT_EQ(large.Length, 0x10000u);
    FreeProtobufLargeString(&large);

    // 0x7FFF characters: the largest string, MaximumLength stays at 0xFFFE.
    std::vector<UCHAR> largest = {0xFF, 0xFF, 0x01};
    largest.insert(largest.end(), 0x7FFF, 'y');
    ASSERT_EQ(ReadProtobufUnicodeString(largest.data(), static_cast<ULONG>(largest.size()), &out, &consumed),
              STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0xFFFE);
    EXPECT_EQ(out.MaximumLength, 0xFFFE);
    FreeProtobufUnicodeString(&out);
}

TEST(StringTest, TooSmallBufferIsLeftAlone)
{
    qv::testing::Wide text(std::string("hello"));
    UCHAR buffer[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ULONG written = 0;
    EXPECT_EQ(WriteStringField(&text.String, buffer, sizeof(buffer), &written), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 6u);
    for (const UCHAR byte : buffer) {
        EXPECT_EQ(byte, 0xAA);
    }
}

// ---- Cursor --------------------------------------------------------------------

TEST(CursorTest, AdvancesWithinTheInputOnly)
{
    const UCHAR input[4] = {};
    const UCHAR *cursor = input;
    ULONG remaining = sizeof(input);
    ASSERT_EQ(AdvanceReadCursor(&cursor, &remaining, 3), STATUS_SUCCESS);
    EXPECT_EQ(cursor, input + 3);
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(AdvanceReadCursor(&cursor, &remaining, 2), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(cursor, input + 3);
    EXPECT_EQ(remaining, 1u);
}

} // namespace
