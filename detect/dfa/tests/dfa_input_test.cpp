#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detect/dfa/dfa_input.h"

namespace {

using Steps = std::vector<std::pair<ULONG, ULONG>>; // {value, position after}

enum class Reader { CodePoint, Utf16Unit };

Steps ReadAll(Reader reader, const std::vector<UCHAR> &bytes, bool backward)
{
    Steps steps;
    ULONG position = backward ? static_cast<ULONG>(bytes.size()) : 0;
    ULONG length = static_cast<ULONG>(bytes.size());
    while (backward ? position > 0 : position < length) {
        ULONG value = reader == Reader::CodePoint ? DfaReadUtf8CodePoint(&position, bytes.data(), length, backward)
                                                  : DfaReadUtf8Utf16Unit(&position, bytes.data(), length, backward);
        steps.emplace_back(value, position);
        if (steps.size() > bytes.size()) {
            break; // a reader that does not move
        }
    }
    return steps;
}

TEST(DfaUtf8Readers, UnitsAndPositions)
{
    struct ReaderCase {
        const char *Name;
        Reader Kind;
        std::vector<UCHAR> Bytes;
        bool Backward;
        Steps Expected;
    };
    const ULONG kBad = DfaReplacementCodePoint;
    const ULONG kBadUnit = DfaReplacementUtf16Unit;
    const ReaderCase cases[] = {
        {"two-byte", Reader::CodePoint, {0xC3, 0xA9}, false, {{0xE9, 2}}},
        {"two-byte backward", Reader::CodePoint, {0xC3, 0xA9}, true, {{0xE9, 0}}},
        {"bad continuation", Reader::CodePoint, {0xC3, 0x41}, false, {{kBad, 1}, {0x41, 2}}},
        {"four-byte", Reader::CodePoint, {0xF0, 0x9F, 0x98, 0x80}, false, {{0x1F600, 4}}},
        {"four-byte backward", Reader::CodePoint, {0xF0, 0x9F, 0x98, 0x80}, true, {{0x1F600, 0}}},
        {"three-byte", Reader::CodePoint, {0xE2, 0x82, 0xAC}, false, {{0x20AC, 3}}},
        {"three-byte backward", Reader::CodePoint, {0x41, 0xE2, 0x82, 0xAC}, true, {{0x20AC, 1}, {0x41, 0}}},
        {"truncated", Reader::CodePoint, {0xE2, 0x82}, false, {{kBad, 1}, {kBad, 2}}},
        {"truncated backward", Reader::CodePoint, {0xE2, 0x82}, true, {{kBad, 1}, {kBad, 0}}},
        {"above 0x10FFFF",
         Reader::CodePoint,
         {0xF4, 0x90, 0x80, 0x80},
         false,
         {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
        {"lead above 0xF4",
         Reader::CodePoint,
         {0xF5, 0x80, 0x80, 0x80},
         false,
         {{kBad, 1}, {kBad, 2}, {kBad, 3}, {kBad, 4}}},
        {"overlong accepted", Reader::CodePoint, {0xC1, 0x81}, false, {{0x41, 2}}},
        {"surrogate pair", Reader::Utf16Unit, {0xF0, 0x9F, 0x98, 0x80}, false, {{0xD83D, 2}, {0xDE00, 4}}},
        {"surrogate pair backward", Reader::Utf16Unit, {0xF0, 0x9F, 0x98, 0x80}, true, {{0xDE00, 2}, {0xD83D, 0}}},
        {"two-byte as a unit backward", Reader::Utf16Unit, {0xC3, 0xA9}, true, {{0xE9, 0}}},
        {"overlong four-byte", Reader::Utf16Unit, {0xF0, 0x80, 0x81, 0x81}, false, {{0x41, 4}}},
        {"overlong four-byte backward", Reader::Utf16Unit, {0xF0, 0x80, 0x81, 0x81}, true, {{0x41, 0}}},
        {"unit above 0x10FFFF",
         Reader::Utf16Unit,
         {0xF4, 0x90, 0x80, 0x80},
         false,
         {{kBadUnit, 1}, {kBadUnit, 2}, {kBadUnit, 3}, {kBadUnit, 4}}},
        {"truncated units", Reader::Utf16Unit, {0xE2, 0x82}, false, {{kBadUnit, 1}, {kBadUnit, 2}}},
        {"three-byte unit", Reader::Utf16Unit, {0x61, 0xE2, 0x82, 0xAC}, false, {{0x61, 1}, {0x20AC, 4}}},
        {"two pairs",
         Reader::Utf16Unit,
         {0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF},
         false,
         {{0xD83D, 2}, {0xDE00, 4}, {0xDBFF, 6}, {0xDFFF, 8}}},
        {"two pairs backward",
         Reader::Utf16Unit,
         {0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x8F, 0xBF, 0xBF},
         true,
         {{0xDFFF, 6}, {0xDBFF, 4}, {0xDE00, 2}, {0xD83D, 0}}},
    };
    for (const ReaderCase &c : cases) {
        EXPECT_EQ(ReadAll(c.Kind, c.Bytes, c.Backward), c.Expected) << c.Name;
    }
}

TEST(DfaReadUnit, Utf16CodePointsPairSurrogates)
{
    const WCHAR pair[] = {0xD83D, 0xDE00};
    ULONG position = 0;
    EXPECT_EQ((DfaReadUnit<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints>(pair, 2, &position, false)), 0x1F600u);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ((DfaReadUnit<DfaInputKind::LargeString, DfaAlphabet::CodePoints>(pair, 2, &position, true)), 0x1F600u);
    EXPECT_EQ(position, 0u);
    // Units alphabet: each surrogate alone.
    EXPECT_EQ((DfaReadUnit<DfaInputKind::UnicodeString, DfaAlphabet::Utf16Units>(pair, 2, &position, false)), 0xD83Du);
    EXPECT_EQ(position, 1u);
    // A high surrogate at the end, and a lone low one at the start.
    position = 0;
    EXPECT_EQ((DfaReadUnit<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints>(pair, 1, &position, false)), 0xD83Du);
    EXPECT_EQ(position, 1u);
    const WCHAR low[] = {0xDC00};
    position = 1;
    EXPECT_EQ((DfaReadUnit<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints>(low, 1, &position, true)), 0xDC00u);
    EXPECT_EQ(position, 0u);
    const UCHAR bytes[] = {0x00, 0xFF};
    position = 2;
    EXPECT_EQ((DfaReadUnit<DfaInputKind::Binary, DfaAlphabet::Bytes>(bytes, 2, &position, true)), 0xFFu);
    EXPECT_EQ(position, 1u);
}

// Run inputs over counted strings built from text.
struct Utf8Input {
    std::vector<std::string> Texts;
    std::vector<SIZED_BUFFER> Records;
    std::vector<const void *> Pointers;
    DfaRunInput Input{};

    explicit Utf8Input(std::vector<std::string> texts) : Texts(std::move(texts))
    {
        Records.reserve(Texts.size());
        for (std::string &t : Texts) {
            Records.push_back({static_cast<ULONG>(t.size()), reinterpret_cast<PUCHAR>(t.data())});
            Pointers.push_back(&Records.back());
        }
        Input.InterpolantCount = static_cast<UCHAR>(Pointers.size());
        Input.Interpolants = Pointers.data();
        Input.InterpolantLengthCount = Pointers.size();
        for (USHORT &slot : Input.InterpolantLengths.Inline) {
            slot = DfaLengthNotMeasured;
        }
    }
};

TEST(DfaInterpolantLength, Utf8ByAlphabetAndCached)
{
    Utf8Input input({"a\xC3\xA9", "\xF0\x9F\x98\x80", "", "\xE2\x82"});
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::CodePoints>(&input.Input, 0)), 2);
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::CodePoints>(&input.Input, 1)), 1);
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::CodePoints>(&input.Input, 2)), 0);
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::CodePoints>(&input.Input, 3)), 2);
    EXPECT_EQ(input.Input.InterpolantLengths.Inline[1], 1) << "the first answer is cached";
    Utf8Input units({"a\xC3\xA9", "\xF0\x9F\x98\x80"});
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::Utf16Units>(&units.Input, 0)), 2);
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::Utf16Units>(&units.Input, 1)), 2);
    // A cached value is returned as it is.
    units.Input.InterpolantLengths.Inline[0] = 9;
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Utf8, DfaAlphabet::Utf16Units>(&units.Input, 0)), 9);
}

TEST(DfaInterpolantLength, Utf16PagedNullAndCaps)
{
    WCHAR text[] = {0xD83D, 0xDE00, u'a'};
    UNICODE_STRING string = {6, 6, text};
    std::vector<const void *> interpolants(20, nullptr);
    interpolants[17] = &string;
    USHORT page0[DfaLengthsPerPage];
    DfaRunInput input{};
    input.InterpolantCount = 20;
    input.Interpolants = interpolants.data();
    input.InterpolantLengthCount = 20;
    input.InterpolantLengths.Pages[0] = page0;
    for (USHORT &slot : page0) {
        slot = DfaLengthNotMeasured;
    }
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints>(&input, 17)), 2);
    EXPECT_EQ(page0[17], 2);
    page0[17] = DfaLengthNotMeasured;
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::UnicodeString, DfaAlphabet::Utf16Units>(&input, 17)), 3);
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::UnicodeString, DfaAlphabet::Utf16Units>(&input, 3)), 0);

    // Large strings above 0x1FFFD bytes count 0xFFFE units; bytes cap too.
    SIZED_WIDE_BUFFER large = {0x20000, nullptr};
    const void *largeList[] = {&large};
    DfaRunInput largeInput{};
    largeInput.Interpolants = largeList;
    largeInput.InterpolantLengthCount = 1;
    largeInput.InterpolantLengths.Inline[0] = DfaLengthNotMeasured;
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::LargeString, DfaAlphabet::Utf16Units>(&largeInput, 0)), 0xFFFE);
    SIZED_BUFFER bytes = {0x10000, nullptr};
    const void *byteList[] = {&bytes};
    DfaBinaryRunInput binary{};
    binary.Interpolants = byteList;
    EXPECT_EQ((DfaInterpolantLength<DfaInputKind::Binary, DfaAlphabet::Bytes>(&binary, 0)), 0xFFFE);
}

TEST(DfaMatchInterpolantAt, PositionsDirectionsAndCase)
{
    std::string text = "abcdef";
    std::string upper = "ABC";
    std::string abd = "abd";
    std::string empty;
    std::string accent = "\xC3\xA9"; // é; its upper case É is not folded
    std::string accentUpper = "\xC3\x89";
    SIZED_BUFFER s0 = {6, reinterpret_cast<PUCHAR>(text.data())};
    SIZED_BUFFER s1 = {2, reinterpret_cast<PUCHAR>(accent.data())};
    SIZED_BUFFER i0 = {3, reinterpret_cast<PUCHAR>(text.data())};
    SIZED_BUFFER i1 = {3, reinterpret_cast<PUCHAR>(upper.data())};
    SIZED_BUFFER i2 = {3, reinterpret_cast<PUCHAR>(abd.data())};
    SIZED_BUFFER i3 = {0, reinterpret_cast<PUCHAR>(empty.data())};
    SIZED_BUFFER i4 = {2, reinterpret_cast<PUCHAR>(accentUpper.data())};
    SIZED_BUFFER i5 = {3, reinterpret_cast<PUCHAR>(text.data() + 3)};
    const void *strings[] = {&s0, &s1, nullptr};
    const void *interpolants[] = {&i0, &i1, &i2, &i3, &i4, &i5, nullptr};

    struct MatchCase {
        const char *Name;
        ULONG String, Offset, Interpolant;
        bool NoCase, Backward, Expected;
    };
    const MatchCase cases[] = {
        {"forward at 0", 0, 0, 0, false, false, true},
        {"forward at 3", 0, 3, 5, false, false, true},
        {"forward short of room", 0, 4, 5, false, false, false},
        {"backward at 3 compares 0 to 2", 0, 3, 0, false, true, true},
        {"backward at 2 has no room", 0, 2, 0, false, true, false},
        {"backward at 6", 0, 6, 5, false, true, true},
        {"differs", 0, 0, 2, false, false, false},
        {"case-sensitive", 0, 0, 1, false, false, false},
        {"ASCII folded", 0, 0, 1, true, false, true},
        {"non-ASCII not folded", 1, 0, 4, true, false, false},
        {"empty interpolant where input remains", 0, 2, 3, false, false, true},
        {"absent interpolant", 0, 2, 6, false, false, true},
        {"final list: empty matches", 0, 7, 3, false, false, true},
        {"final list: other does not", 0, 7, 0, false, false, false},
        {"at the end: empty matches", 0, 6, 3, false, false, true},
        {"absent string, empty interpolant", 2, 0, 3, false, false, true},
        {"absent string, interpolant", 2, 0, 0, false, false, false},
        {"backward at 0, empty", 0, 0, 3, false, true, true},
    };
    for (const MatchCase &c : cases) {
        EXPECT_EQ(DfaMatchInterpolantAt<DfaInputKind::Utf8>(strings, interpolants, c.String, c.Offset, c.Interpolant,
                                                            c.NoCase, c.Backward),
                  c.Expected)
            << c.Name;
    }

    // UTF-16: units, not bytes; folding of ASCII only.
    WCHAR wide[] = {u'x', u'A', u'b', 0xE9};
    WCHAR pattern[] = {u'a', u'B', 0xC9};
    UNICODE_STRING ws = {8, 8, wide};
    UNICODE_STRING wp = {4, 4, pattern};
    UNICODE_STRING wq = {6, 6, pattern};
    const void *wstrings[] = {&ws};
    const void *winterp[] = {&wp, &wq};
    EXPECT_TRUE(DfaMatchInterpolantAt<DfaInputKind::UnicodeString>(wstrings, winterp, 0, 1, 0, true, false));
    EXPECT_FALSE(DfaMatchInterpolantAt<DfaInputKind::UnicodeString>(wstrings, winterp, 0, 1, 0, false, false));
    EXPECT_TRUE(DfaMatchInterpolantAt<DfaInputKind::UnicodeString>(wstrings, winterp, 0, 3, 0, true, true));
    EXPECT_FALSE(DfaMatchInterpolantAt<DfaInputKind::UnicodeString>(wstrings, winterp, 0, 1, 1, true, false));
}

} // namespace
