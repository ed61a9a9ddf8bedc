// Input units: the readers of every instantiation forward and backward, the
// interpolant lengths and their per-run cache, and the interpolant test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/testing/dfa_variants.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/pool_counters.h"

namespace {

using namespace qv::testing;

using Bytes = std::vector<UCHAR>;
using Units = std::vector<WCHAR>;
using Steps = std::vector<std::pair<ULONG, ULONG>>; // value, position after

std::string Hex(const Bytes &bytes)
{
    std::string text;
    char buffer[4];
    for (UCHAR b : bytes) {
        snprintf(buffer, sizeof(buffer), "%02X ", b);
        text += buffer;
    }
    return text;
}

// Reads every unit from the start (forward) or the end (backward). The data
// sits in a block of exactly its size, so a read outside it is caught.
template <typename Reader>
Steps ReadAll(const Bytes &bytes, bool backward, Reader reader)
{
    std::unique_ptr<UCHAR[]> data(new UCHAR[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    const auto len = static_cast<ULONG>(bytes.size());
    Steps steps;
    ULONG p = backward ? len : 0;
    while (backward ? p > 0 : p < len) {
        const ULONG before = p;
        const ULONG value = reader(&p, data.get(), len, backward);
        EXPECT_NE(p, before);
        steps.emplace_back(value, p);
        if (steps.size() > bytes.size() + 1) {
            ADD_FAILURE() << "the reader does not move";
            break;
        }
    }
    return steps;
}

enum class Utf8Reader { CodePoint, Utf16Unit };

struct Utf8Case {
    const char *Name;
    Utf8Reader Reader;
    bool Backward;
    Bytes Input;
    Steps Expected;
};

constexpr ULONG kBad = DfaReplacementCodePoint;
constexpr ULONG kBad16 = DfaReplacementUtf16Unit;

const Utf8Case kUtf8Cases[] = {
    {"two-byte letter", Utf8Reader::CodePoint, false, {0xC3, 0xA9}, {{0xE9, 2}}},
    {"two-byte lead before ASCII", Utf8Reader::CodePoint, false, {0xC3, 0x41}, {{kBad, 1}, {0x41, 2}}},
    {"four-byte sequence", Utf8Reader::CodePoint, false, {0xF0, 0x9F, 0x98, 0x80}, {{0x1F600, 4}}},
    {"four-byte sequence from the end", Utf8Reader::CodePoint, true, {0xF0, 0x9F, 0x98, 0x80}, {{0x1F600, 0}}},
    {"overlong two bytes", Utf8Reader::CodePoint, false, {0xC0, 0x80}, {{0, 2}}},
    {"overlong three bytes", Utf8Reader::CodePoint, false, {0xE0, 0x80, 0xAF}, {{0x2F, 3}}},
    {"overlong four bytes", Utf8Reader::CodePoint, false, {0xF0, 0x80, 0x81, 0x81}, {{0x41, 4}}},
    {"overlong four bytes from the end", Utf8Reader::CodePoint, true, {0xF0, 0x80, 0x81, 0x81}, {{0x41, 0}}},
    {"encoded surrogate", Utf8Reader::CodePoint, false, {0xED, 0xA0, 0x80}, {{0xD800, 3}}},
    {"largest code point", Utf8Reader::CodePoint, false, {0xF4, 0x8F, 0xBF, 0xBF}, {{0x10FFFF, 4}}},
    {"above the largest code point",
     Utf8Reader::CodePoint,
     false,
     {0xF4, 0x90, 0x80, 0x80},
     {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
    {"above the largest from the end",
     Utf8Reader::CodePoint,
     true,
     {0xF4, 0x90, 0x80, 0x80},
     {{kBad, 3}, {kBad, 2}, {kBad, 1}, {kBad, 0}}},
    {"lead byte F5",
     Utf8Reader::CodePoint,
     false,
     {0xF5, 0x80, 0x80, 0x80},
     {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
    {"truncated at the end", Utf8Reader::CodePoint, false, {0xE2, 0x82}, {{kBad, 1}, {kBad, 2}}},
    {"truncated from the end", Utf8Reader::CodePoint, true, {0xE2, 0x82}, {{kBad, 1}, {kBad, 0}}},
    {"truncated four bytes",
     Utf8Reader::CodePoint,
     false,
     {0x61, 0xF0, 0x9F, 0x98},
     {{0x61, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
    {"lone continuation", Utf8Reader::CodePoint, false, {0x80}, {{kBad, 1}}},
    {"lone continuation from the end", Utf8Reader::CodePoint, true, {0x80}, {{kBad, 0}}},
    {"mixed text from the end",
     Utf8Reader::CodePoint,
     true,
     {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
     {{0x1F600, 6}, {0x20AC, 3}, {0xE9, 1}, {0x61, 0}}},

    {"pair forward", Utf8Reader::Utf16Unit, false, {0xF0, 0x9F, 0x98, 0x80}, {{0xD83D, 2}, {0xDE00, 4}}},
    {"pair from the end", Utf8Reader::Utf16Unit, true, {0xF0, 0x9F, 0x98, 0x80}, {{0xDE00, 2}, {0xD83D, 0}}},
    {"two-byte letter from the end", Utf8Reader::Utf16Unit, true, {0xC3, 0xA9}, {{0xE9, 0}}},
    {"two-byte letter", Utf8Reader::Utf16Unit, false, {0xC3, 0xA9}, {{0xE9, 2}}},
    {"overlong four bytes", Utf8Reader::Utf16Unit, false, {0xF0, 0x80, 0x81, 0x81}, {{0x41, 4}}},
    {"overlong four bytes from the end", Utf8Reader::Utf16Unit, true, {0xF0, 0x80, 0x81, 0x81}, {{0x41, 0}}},
    {"above the largest code point",
     Utf8Reader::Utf16Unit,
     false,
     {0xF4, 0x90, 0x80, 0x80},
     {{kBad16, 1}, {kBad16, 2}, {kBad16, 3}, {kBad16, 4}}},
    {"largest code point", Utf8Reader::Utf16Unit, false, {0xF4, 0x8F, 0xBF, 0xBF}, {{0xDBFF, 2}, {0xDFFF, 4}}},
    {"largest code point from the end",
     Utf8Reader::Utf16Unit,
     true,
     {0xF4, 0x8F, 0xBF, 0xBF},
     {{0xDFFF, 2}, {0xDBFF, 0}}},
    {"first code point of the second plane",
     Utf8Reader::Utf16Unit,
     false,
     {0xF0, 0x90, 0x80, 0x80},
     {{0xD800, 2}, {0xDC00, 4}}},
    {"truncated at the end", Utf8Reader::Utf16Unit, false, {0xE2, 0x82}, {{kBad16, 1}, {kBad16, 2}}},
    {"truncated from the end", Utf8Reader::Utf16Unit, true, {0xE2, 0x82}, {{kBad16, 1}, {kBad16, 0}}},
    {"a third byte with no lead before it",
     Utf8Reader::Utf16Unit,
     false,
     {0x61, 0x98, 0x80},
     {{0x61, 1}, {kBad16, 2}, {kBad16, 3}}},
    {"a cut-off pair from the end", Utf8Reader::Utf16Unit, true, {0xF0, 0x9F}, {{kBad16, 1}, {kBad16, 0}}},
    {"mixed text",
     Utf8Reader::Utf16Unit,
     false,
     {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x7A},
     {{0x61, 1}, {0xE9, 3}, {0x20AC, 6}, {0xD83D, 8}, {0xDE00, 10}, {0x7A, 11}}},
    {"mixed text from the end",
     Utf8Reader::Utf16Unit,
     true,
     {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x7A},
     {{0x7A, 10}, {0xDE00, 8}, {0xD83D, 6}, {0x20AC, 3}, {0xE9, 1}, {0x61, 0}}},
};

TEST(DfaUtf8ReaderTest, ReadsTheTableOfSequences)
{
    for (const Utf8Case &c : kUtf8Cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Backward ? " backward: " : " forward: ") + Hex(c.Input));
        const Steps steps = c.Reader == Utf8Reader::CodePoint ? ReadAll(c.Input, c.Backward, DfaReadUtf8CodePoint)
                                                              : ReadAll(c.Input, c.Backward, DfaReadUtf8Utf16Unit);
        EXPECT_EQ(steps, c.Expected);
    }
}

// UTF-8 and UTF-16 of a code point, as any encoder writes them.
void Encode(ULONG cp, Bytes &utf8, std::vector<ULONG> &utf16)
{
    if (cp < 0x80) {
        utf8.push_back(static_cast<UCHAR>(cp));
    } else if (cp < 0x800) {
        utf8.insert(utf8.end(), {static_cast<UCHAR>(0xC0 | cp >> 6), static_cast<UCHAR>(0x80 | (cp & 0x3F))});
    } else if (cp < 0x10000) {
        utf8.insert(utf8.end(), {static_cast<UCHAR>(0xE0 | cp >> 12), static_cast<UCHAR>(0x80 | (cp >> 6 & 0x3F)),
                                 static_cast<UCHAR>(0x80 | (cp & 0x3F))});
    } else {
        utf8.insert(utf8.end(), {static_cast<UCHAR>(0xF0 | cp >> 18), static_cast<UCHAR>(0x80 | (cp >> 12 & 0x3F)),
                                 static_cast<UCHAR>(0x80 | (cp >> 6 & 0x3F)), static_cast<UCHAR>(0x80 | (cp & 0x3F))});
    }
    if (cp < 0x10000) {
        utf16.push_back(cp);
    } else {
        utf16.push_back(0xD800 | (cp - 0x10000) >> 10);
        utf16.push_back(0xDC00 | ((cp - 0x10000) & 0x3FF));
    }
}

TEST(DfaUtf8ReaderTest, WellFormedTextReadsAsItsCodePointsAndUnitsBothWays)
{
    const ULONG points[] = {0x0,     0x41,    0x7F,     0x80,   0x7FF,  0x800,           0xE9,   0xFFFD, 0xFFFF,
                            0x10000, 0x1F600, 0x10FFFF, 0xFFFE, 0x20AC, 0x10000 + 0x3FF, 0x3FFFF};
    Bytes utf8;
    std::vector<ULONG> codePoints(std::begin(points), std::end(points));
    std::vector<ULONG> units;
    for (ULONG cp : points) {
        Encode(cp, utf8, units);
    }
    for (bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        std::vector<ULONG> gotPoints;
        for (const auto &step : ReadAll(utf8, backward, DfaReadUtf8CodePoint)) {
            gotPoints.push_back(step.first);
        }
        std::vector<ULONG> gotUnits;
        for (const auto &step : ReadAll(utf8, backward, DfaReadUtf8Utf16Unit)) {
            gotUnits.push_back(step.first);
        }
        std::vector<ULONG> wantPoints = codePoints;
        std::vector<ULONG> wantUnits = units;
        if (backward) {
            std::reverse(wantPoints.begin(), wantPoints.end());
            std::reverse(wantUnits.begin(), wantUnits.end());
        }
        EXPECT_EQ(gotPoints, wantPoints);
        EXPECT_EQ(gotUnits, wantUnits);
    }
}

template <Variant V>
Steps ReadUnits(const Units &text, bool backward)
{
    std::unique_ptr<WCHAR[]> data(new WCHAR[text.size() + 1]);
    std::copy(text.begin(), text.end(), data.get());
    const auto n = static_cast<ULONG>(text.size());
    Steps steps;
    for (ULONG p = backward ? n : 0; backward ? p > 0 : p < n;) {
        const ULONG value = ReadUnit<V>(data.get(), n, p, backward);
        steps.emplace_back(value, p);
    }
    return steps;
}

TEST(DfaUnitReaderTest, Utf16CodePointsPairSurrogatesAndPassLoneOnes)
{
    struct Case {
        const char *Name;
        Units Text;
        bool Backward;
        Steps CodePoints;
    };
    const Case cases[] = {
        {"pair", {0xD83D, 0xDE00}, false, {{0x1F600, 2}}},
        {"pair from the end", {0xD83D, 0xDE00}, true, {{0x1F600, 0}}},
        {"lone low surrogate from the end", {0xDC00}, true, {{0xDC00, 0}}},
        {"lone high surrogate at the end", {0x41, 0xD83D}, false, {{0x41, 1}, {0xD83D, 2}}},
        {"high surrogate before a letter", {0xD83D, 0x41}, false, {{0xD83D, 1}, {0x41, 2}}},
        {"low before high", {0xDE00, 0xD83D}, false, {{0xDE00, 1}, {0xD83D, 2}}},
        {"low before high from the end", {0xDE00, 0xD83D}, true, {{0xD83D, 1}, {0xDE00, 0}}},
        {"two pairs from the end", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, true, {{0x10FFFF, 2}, {0x10000, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReadUnits<Variant::Utf16CodePoints>(c.Text, c.Backward), c.CodePoints);
        EXPECT_EQ(ReadUnits<Variant::LargeCodePoints>(c.Text, c.Backward), c.CodePoints);
        // The unit alphabets deliver every unit on its own.
        Steps each;
        for (size_t i = 0; i < c.Text.size(); ++i) {
            const size_t at = c.Backward ? c.Text.size() - 1 - i : i;
            each.emplace_back(c.Text[at], c.Backward ? at : at + 1);
        }
        EXPECT_EQ(ReadUnits<Variant::Utf16Units>(c.Text, c.Backward), each);
        EXPECT_EQ(ReadUnits<Variant::LargeUnits>(c.Text, c.Backward), each);
    }
}

TEST(DfaUnitReaderTest, BytesAndUtf8VariantsReadThroughTheirReaders)
{
    const Bytes text = {0x61, 0xC3, 0xA9, 0xFF};
    ULONG p = 0;
    EXPECT_EQ(ReadUnit<Variant::Binary>(text.data(), 4, p, false), 0x61u);
    EXPECT_EQ(ReadUnit<Variant::Binary>(text.data(), 4, p, false), 0xC3u);
    EXPECT_EQ(p, 2u);
    p = 4;
    EXPECT_EQ(ReadUnit<Variant::Binary>(text.data(), 4, p, true), 0xFFu);
    EXPECT_EQ(p, 3u);
    p = 1;
    EXPECT_EQ(ReadUnit<Variant::Utf8CodePoints>(text.data(), 4, p, false), 0xE9u);
    EXPECT_EQ(p, 3u);
    // The unit instantiation uses the low 16 bits of a failure.
    EXPECT_EQ(ReadUnit<Variant::Utf8Units>(text.data(), 4, p, false), 0xFFFDu);
    EXPECT_EQ(p, 4u);
}

// String records of every family over the same text.
struct Text {
    explicit Text(Units units) : m_Units(std::move(units))
    {
        for (WCHAR u : m_Units) {
            m_Bytes.push_back(static_cast<UCHAR>(u));
        }
        Bind();
    }
    explicit Text(Bytes bytes) : m_Bytes(std::move(bytes))
    {
        for (UCHAR b : m_Bytes) {
            m_Units.push_back(b);
        }
        Bind();
    }
    void Bind()
    {
        // Blocks of exactly the text's size: a read past it is caught.
        m_ByteBlock.reset(new UCHAR[m_Bytes.size()]);
        std::copy(m_Bytes.begin(), m_Bytes.end(), m_ByteBlock.get());
        m_UnitBlock.reset(new WCHAR[m_Units.size()]);
        std::copy(m_Units.begin(), m_Units.end(), m_UnitBlock.get());
        m_Sized = {static_cast<ULONG>(m_Bytes.size()), m_ByteBlock.get()};
        m_Unicode = {static_cast<USHORT>(m_Units.size() * 2), static_cast<USHORT>(m_Units.size() * 2),
                     m_UnitBlock.get()};
        m_Wide = {static_cast<ULONG>(m_Units.size() * 2), m_UnitBlock.get()};
    }
    template <Variant V>
    const void *Record() const
    {
        if constexpr (V == Variant::Utf16CodePoints || V == Variant::Utf16Units) {
            return &m_Unicode;
        } else if constexpr (V == Variant::LargeCodePoints || V == Variant::LargeUnits) {
            return &m_Wide;
        } else {
            return &m_Sized;
        }
    }

    Units m_Units;
    Bytes m_Bytes;
    std::unique_ptr<UCHAR[]> m_ByteBlock;
    std::unique_ptr<WCHAR[]> m_UnitBlock;
    SIZED_BUFFER m_Sized{};
    UNICODE_STRING m_Unicode{};
    SIZED_WIDE_BUFFER m_Wide{};
};

template <Variant V>
USHORT LengthOf(const Text *interpolant)
{
    const void *records[1] = {interpolant == nullptr ? nullptr : interpolant->Record<V>()};
    RunInputOf<V> input{};
    input.InterpolantCount = 1;
    input.Interpolants = records;
    if constexpr (V != Variant::Binary) {
        EXPECT_EQ(DfaInterpolantLengthsInitialize(&input, DfaU16PageList()), STATUS_SUCCESS);
    }
    return InterpolantLength<V>(&input, 0);
}

TEST(DfaInterpolantLengthTest, CountsInTheAlphabetsUnits)
{
    const Text accented(Bytes{0x61, 0xC3, 0xA9});
    const Text astral(Bytes{0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(LengthOf<Variant::Utf8CodePoints>(&accented), 2);
    EXPECT_EQ(LengthOf<Variant::Utf8Units>(&accented), 2);
    EXPECT_EQ(LengthOf<Variant::Utf8CodePoints>(&astral), 1);
    EXPECT_EQ(LengthOf<Variant::Utf8Units>(&astral), 2);
    EXPECT_EQ(LengthOf<Variant::Binary>(&astral), 4);
    const Text truncated(Bytes{0x61, 0xE2, 0x82});
    EXPECT_EQ(LengthOf<Variant::Utf8CodePoints>(&truncated), 3);
    EXPECT_EQ(LengthOf<Variant::Utf8Units>(&truncated), 3);

    const Text pairs(Units{0xD83D, 0xDE00, 0x61, 0xDC00, 0xD83D});
    EXPECT_EQ(LengthOf<Variant::Utf16CodePoints>(&pairs), 4);
    EXPECT_EQ(LengthOf<Variant::LargeCodePoints>(&pairs), 4);
    EXPECT_EQ(LengthOf<Variant::Utf16Units>(&pairs), 5);
    EXPECT_EQ(LengthOf<Variant::LargeUnits>(&pairs), 5);

    EXPECT_EQ(LengthOf<Variant::Binary>(nullptr), 0);
    EXPECT_EQ(LengthOf<Variant::Utf8Units>(nullptr), 0);
    EXPECT_EQ(LengthOf<Variant::LargeCodePoints>(nullptr), 0);
}

TEST(DfaInterpolantLengthTest, LongInterpolantsAreCappedBelowTheNotMeasuredMark)
{
    const Text bytes(Bytes(0x10000, 0x61));
    EXPECT_EQ(LengthOf<Variant::Binary>(&bytes), 0xFFFE);
    EXPECT_EQ(LengthOf<Variant::Utf8CodePoints>(&bytes), 0xFFFE);
    EXPECT_EQ(LengthOf<Variant::Utf8Units>(&bytes), 0xFFFE);
    const Text units(Units(0x10000, 0x61));
    EXPECT_EQ(LengthOf<Variant::LargeUnits>(&units), 0xFFFE);
    EXPECT_EQ(LengthOf<Variant::LargeCodePoints>(&units), 0xFFFE);
    // Code points of the first 0xFFFE units only: the second pair lies
    // beyond them.
    Units paired(0xFFFC, 0x61);
    paired.insert(paired.end(), {0xD83D, 0xDE00, 0xD83D, 0xDE00});
    const Text pairedText(paired);
    EXPECT_EQ(LengthOf<Variant::LargeCodePoints>(&pairedText), 0xFFFC + 1);
}

TEST(DfaInterpolantLengthTest, MeasuredOncePerRunAcrossInlineAndPagedCaches)
{
    qv::testing::PoolCounters counters;
    ASSERT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_SUCCESS);
    for (ULONG count : {1u, 16u, 17u, 64u, 65u, 255u}) {
        SCOPED_TRACE("interpolants " + std::to_string(count));
        std::vector<std::unique_ptr<Text>> texts;
        std::vector<const void *> records;
        for (ULONG i = 0; i < count; ++i) {
            texts.push_back(std::make_unique<Text>(Bytes(i % 7, 0xE9)));
            // Two-byte letters: C3 A9 repeated, so code points are half the bytes.
            texts.back()->m_Bytes.assign(2 * (i % 7), 0xC3);
            for (size_t j = 1; j < texts.back()->m_Bytes.size(); j += 2) {
                texts.back()->m_Bytes[j] = 0xA9;
            }
            texts.back()->Bind();
            records.push_back(i % 5 == 4 ? nullptr : texts.back()->Record<Variant::Utf8CodePoints>());
        }
        DfaRunInput input{};
        input.InterpolantCount = static_cast<UCHAR>(count);
        input.Interpolants = records.data();
        ASSERT_EQ(DfaInterpolantLengthsInitialize(&input, DfaU16PageList()), STATUS_SUCCESS);
        const LONG64 pages = count <= 16 ? 0 : (count + 63) / 64;
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_U16_PAGE), pages);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(*DfaInterpolantLengthSlot(&input, i), DfaLengthNotMeasured);
            const USHORT want = i % 5 == 4 ? 0 : static_cast<USHORT>(i % 7);
            EXPECT_EQ(InterpolantLength<Variant::Utf8CodePoints>(&input, i), want);
            EXPECT_EQ(*DfaInterpolantLengthSlot(&input, i), want);
        }
        // Later requests read the cache: changing the text changes nothing.
        for (auto &text : texts) {
            std::fill(text->m_ByteBlock.get(), text->m_ByteBlock.get() + text->m_Bytes.size(), 0x41);
        }
        for (ULONG i = 0; i < count; ++i) {
            const USHORT want = i % 5 == 4 ? 0 : static_cast<USHORT>(i % 7);
            EXPECT_EQ(InterpolantLength<Variant::Utf8CodePoints>(&input, i), want);
        }
        DfaInterpolantLengthsRelease(&input);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_U16_PAGE), 0);
    }
    EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_SUCCESS);
}

TEST(DfaInterpolantLengthTest, BinaryRunsMeasureEachTime)
{
    Text text(Bytes{1, 2, 3});
    const void *records[1] = {text.Record<Variant::Binary>()};
    DfaBinaryRunInput input{1, nullptr, 1, records};
    EXPECT_EQ(InterpolantLength<Variant::Binary>(&input, 0), 3);
    text.m_Sized.Size = 2;
    EXPECT_EQ(InterpolantLength<Variant::Binary>(&input, 0), 2);
}

struct MatchCase {
    const char *Name;
    std::u16string String;      // null string when it starts with '\x1'
    std::u16string Interpolant; // null interpolant when it starts with '\x1'
    ULONG Offset;
    bool CaseInsensitive;
    bool Backward;
    bool Matches;
};

const MatchCase kMatchCases[] = {
    {"forward at 3", u"abcab", u"ab", 3, false, false, true},
    {"forward with too few units left", u"abcab", u"abc", 3, false, false, false},
    {"forward at the end", u"abcab", u"b", 5, false, false, false},
    {"backward at 2", u"abcab", u"ab", 2, false, true, true},
    {"backward at 3 compares units 0 to 2", u"abcab", u"abc", 3, false, true, true},
    {"backward at 3 with other units", u"abcab", u"bca", 3, false, true, false},
    {"backward at 2 with three units", u"abcab", u"abc", 2, false, true, false},
    {"folded ASCII", u"xABCx", u"abc", 1, true, false, true},
    {"ASCII not folded without the flag", u"xABCx", u"abc", 1, false, false, false},
    {"accented capital against small", u"\u00C9t\u00E9", u"\u00E9", 0, true, false, false},
    {"accented small against small", u"\u00C9t\u00E9", u"\u00E9", 2, true, false, true},
    {"empty interpolant in the string", u"ab", u"", 1, false, false, true},
    {"empty interpolant at the end", u"ab", u"", 2, false, false, true},
    {"empty interpolant in the final list", u"ab", u"", 3, false, false, true},
    {"absent interpolant in the final list", u"ab", u"\x1", 3, false, false, true},
    {"letter in the final list", u"ab", u"b", 3, false, false, false},
    {"absent string, empty interpolant", u"\x1", u"", 0, false, false, true},
    {"absent string, letter", u"\x1", u"a", 0, false, false, false},
    {"absent string backward", u"\x1", u"a", 0, false, true, false},
    {"backward at 0", u"ab", u"a", 0, false, true, false},
    {"backward beyond the string", u"ab", u"ab", 3, false, true, false},
    {"backward beyond the string, empty", u"ab", u"", 3, false, true, true},
    {"whole string", u"abc", u"ABC", 0, true, false, true},
    {"longer than the string", u"ab", u"abc", 0, false, false, false},
};

// The UTF-8 form of UTF-16 text (no surrogates in the cases).
Bytes Utf8Of(const std::u16string &text)
{
    Bytes bytes;
    std::vector<ULONG> unused;
    for (char16_t u : text) {
        Encode(u, bytes, unused);
    }
    return bytes;
}

template <Variant V>
void RunMatchCases()
{
    for (const MatchCase &c : kMatchCases) {
        SCOPED_TRACE(c.Name);
        const bool nullString = !c.String.empty() && c.String[0] == u'\x1';
        const bool nullInterpolant = !c.Interpolant.empty() && c.Interpolant[0] == u'\x1';
        std::unique_ptr<Text> string;
        std::unique_ptr<Text> interpolant;
        ULONG offset = c.Offset;
        if constexpr (IsUtf16(V)) {
            string = std::make_unique<Text>(Units(c.String.begin(), c.String.end()));
            interpolant = std::make_unique<Text>(Units(c.Interpolant.begin(), c.Interpolant.end()));
        } else {
            // Byte inputs count bytes: the offset moves by the UTF-8 bytes
            // of the units before it.
            const Bytes bytes = Utf8Of(c.String);
            const Bytes prefix = Utf8Of(c.String.substr(0, std::min<size_t>(c.Offset, c.String.size())));
            offset = static_cast<ULONG>(prefix.size() + (c.Offset > c.String.size() ? c.Offset - c.String.size() : 0));
            string = std::make_unique<Text>(bytes);
            interpolant = std::make_unique<Text>(Utf8Of(c.Interpolant));
        }
        const void *strings[1] = {nullString ? nullptr : string->Record<V>()};
        const void *interpolants[1] = {nullInterpolant ? nullptr : interpolant->Record<V>()};
        EXPECT_EQ(MatchAt<V>(strings, interpolants, 0, offset, 0, c.CaseInsensitive, c.Backward), c.Matches);
    }
}

TEST(DfaMatchInterpolantTest, TableOfCasesInEveryInputKind)
{
    {
        SCOPED_TRACE("UTF-16 strings");
        RunMatchCases<Variant::Utf16Units>();
        RunMatchCases<Variant::Utf16CodePoints>();
    }
    {
        SCOPED_TRACE("large strings");
        RunMatchCases<Variant::LargeUnits>();
        RunMatchCases<Variant::LargeCodePoints>();
    }
    {
        SCOPED_TRACE("UTF-8");
        RunMatchCases<Variant::Utf8Units>();
        RunMatchCases<Variant::Utf8CodePoints>();
    }
    {
        SCOPED_TRACE("binary");
        RunMatchCases<Variant::Binary>();
    }
}

TEST(DfaMatchInterpolantTest, Utf8FoldsOnlyAsciiBytes)
{
    // The second bytes of É (C3 89) and é (C3 A9) differ by 0x20, as ASCII
    // capitals and small letters do; only the ASCII letters may fold.
    const Text string(Bytes{0xC3, 0x89});
    const Text interpolant(Bytes{0xC3, 0xA9});
    const void *strings[1] = {string.Record<Variant::Utf8Units>()};
    const void *interpolants[1] = {interpolant.Record<Variant::Utf8Units>()};
    EXPECT_FALSE(MatchAt<Variant::Utf8Units>(strings, interpolants, 0, 0, 0, true, false));
    EXPECT_FALSE(MatchAt<Variant::Binary>(strings, interpolants, 0, 0, 0, true, false));
}

TEST(DfaMatchInterpolantTest, OddByteLengthsCountWholeUnits)
{
    Text string(Units{0x61, 0x62, 0x63});
    string.m_Unicode.Length = 5; // two whole units
    string.m_Wide.Length = 5;
    const Text interpolant(Units{0x63});
    const void *u[1] = {&string.m_Unicode};
    const void *w[1] = {&string.m_Wide};
    const void *i[1] = {interpolant.Record<Variant::Utf16Units>()};
    const void *iw[1] = {interpolant.Record<Variant::LargeUnits>()};
    EXPECT_FALSE(MatchAt<Variant::Utf16Units>(u, i, 0, 2, 0, false, false));
    EXPECT_FALSE(MatchAt<Variant::LargeUnits>(w, iw, 0, 2, 0, false, false));
}

TEST(DfaMatchInterpolantTest, LargeStringsCompareTheFirst32767UnitsOfACappedInterpolant)
{
    Units units(0x10000, 0x61);
    Units other = units;
    other[0x8000] = 0x62; // beyond the compared units
    const Text string(units);
    const Text interpolant(other);
    const void *strings[1] = {string.Record<Variant::LargeUnits>()};
    const void *interpolants[1] = {interpolant.Record<Variant::LargeUnits>()};
    EXPECT_TRUE(MatchAt<Variant::LargeUnits>(strings, interpolants, 0, 0, 0, false, false));
    other[0x7FFE] = 0x62; // inside them
    const Text differs(other);
    const void *differing[1] = {differs.Record<Variant::LargeUnits>()};
    EXPECT_FALSE(MatchAt<Variant::LargeUnits>(strings, differing, 0, 0, 0, false, false));
    // Availability uses the capped count: 0xFFFE units must remain.
    EXPECT_TRUE(MatchAt<Variant::LargeUnits>(strings, interpolants, 0, 2, 0, false, false));
    EXPECT_FALSE(MatchAt<Variant::LargeUnits>(strings, interpolants, 0, 3, 0, false, false));
}

} // namespace
