#include "inventory/interpreter/path_utils.h"

#include <gtest/gtest.h>

#include <random>

#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

using namespace VCI::testing;
namespace fs = std::filesystem;

TEST(PathUtilsTest, NormalFormsAndJoins)
{
    struct {
        const char16_t *Path;
        bool Normal;
        const char16_t *Normalised;
    } const cases[] = {
        {u"", true, u""},
        {u"/", true, u"/"},
        {u"/usr/lib", true, u"/usr/lib"},
        {u"a/./b", true, u"a/b"},
        {u"/usr/lib/", false, u"/usr/lib"},
        {u"/usr//lib", false, u"/usr/lib"},
        {u"a/..", true, u"."},
        {u"/../a", true, u"/a"},
        {u"///", false, u"/"},
        {u"a/b/", false, u"a/b"},
        {u"a/b/../../..", true, u".."},
        {u"/a/./b/../c", true, u"/a/c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(N(c.Path));
        EXPECT_EQ(IsNormalPath(c.Path), c.Normal);
        VciWString path(c.Path);
        NormalizePath(path);
        EXPECT_EQ(path, VciWString(c.Normalised));
        VciWString scratch(u"junk");
        const VciWString input(c.Path);
        const VciWString &got = GetNormalPath(input, scratch);
        if (c.Normal) {
            EXPECT_EQ(&got, &input);
            EXPECT_TRUE(scratch.empty());
        } else {
            EXPECT_EQ(&got, &scratch);
            EXPECT_EQ(got, VciWString(c.Normalised));
        }
    }
    struct {
        const char16_t *Base, *Name, *Joined;
    } const joins[] = {
        {u"/", u"etc", u"etc"},          {u"/", u"/etc", u"/etc"}, {u"/usr", u"lib", u"/usr/lib"},
        {u"/usr", u"/lib", u"/usr/lib"}, {u"/usr", u"", u"/usr"},  {u"", u"x", u"x"},
    };
    for (const auto &j : joins) {
        VciWString base(j.Base);
        JoinPath(base, j.Name);
        EXPECT_EQ(base, VciWString(j.Joined));
    }
    VciWString lone(u"a\xD800");
    EXPECT_THROW(NormalizePath(lone), std::system_error);
    EXPECT_EQ(lone, VciWString(u"a\xD800"));
}

TEST(PathUtilsTest, ErrnoStatusesAndDepths)
{
    const std::pair<ULONG, ULONG> table[] = {
        {0, 0},           {1, 0xC0000022},   {2, 0xC0000034},  {4, 0xC0000001},   {9, 0xC0000008},
        {11, 0x103},      {12, 0xC0000017},  {13, 0xC0000022}, {17, 0xC0000035},  {20, 0xC0000103},
        {21, 0xC00000BA}, {22, 0xC000000D},  {23, 0xC000011F}, {24, 0xC000011F},  {36, 0xC0000106},
        {38, 0xC0000002}, {105, 0xC0000017}, {110, 0x102},     {111, 0xC0000001}, {5000, 0xC0000001},
    };
    for (const auto &[error, status] : table) {
        EXPECT_EQ(static_cast<ULONG>(VciErrnoToStatus(error)), status) << error;
    }
    const std::pair<int, int> depths[] = {{0, 7}, {1, 0}, {2, 1}, {8, 7}, {9, 7}, {200, 7}, {255, 7}};
    for (const auto &[depth, remaining] : depths) {
        EXPECT_EQ(MapSearchDepth(static_cast<UCHAR>(depth)), remaining) << depth;
    }
}

class RecordingSink : public ISearchErrorSink {
public:
    void LogError(ULONG value, USHORT func) override { Errors.push_back({value, func}); }
    void LogPathError(ULONG value, const FileSystemItem &, USHORT func) override { Errors.push_back({value, func}); }
    std::vector<std::pair<ULONG, USHORT>> Errors;
};

TEST(PathUtilsTest, FileExistsInsideTheRoot)
{
    qv::testing::TempRoot temp;
    const fs::path t = temp.Path() / "tree";
    WriteFile(t / "f", "x");
    fs::create_directories(t / "d");
    Link("f", t / "good");
    Link("missing", t / "dangling");
    Link("/f", t / "absolute"); // resolves to the tree's f, not the host's
    Link("../../../../../../f", t / "climbing");
    Link("loop", t / "loop");
    SearchRoot root(t.string());
    RecordingSink sink;
    struct {
        const char16_t *Path;
        bool Exists;
    } const cases[] = {{u"/f", true},        {u"/d", false},       {u"/good", true},  {u"/dangling", false},
                       {u"/absolute", true}, {u"/climbing", true}, {u"/none", false}, {u"/etc/passwd", false}};
    for (const auto &c : cases) {
        FileSystemItem item;
        item.Path.Text = c.Path;
        EXPECT_EQ(FileExists(item, sink, root), c.Exists) << N(c.Path);
    }
    EXPECT_TRUE(sink.Errors.empty());
    FileSystemItem loop;
    loop.Path.Text = u"/loop";
    EXPECT_FALSE(FileExists(loop, sink, root));
    ASSERT_EQ(sink.Errors.size(), 1u);
    EXPECT_EQ(sink.Errors[0], (std::pair<ULONG, USHORT>{ELOOP, 93}));
}

TEST(PathUtilsTest, ViewsOfText)
{
    UNICODE_STRING view{};
    EXPECT_EQ(ToUnicodeString(VciWString(32767, u'a'), &view), 0);
    EXPECT_EQ(view.Length, 65534);
    EXPECT_EQ(ToUnicodeString(VciWString(32768, u'a'), &view), static_cast<NTSTATUS>(0xC0000206));
    SIZED_WIDE_BUFFER buffer{};
    EXPECT_EQ(ToSizedWideBuffer(VciWString(u"abc"), &buffer), 0);
    EXPECT_EQ(buffer.Length, 6u);
}

TEST(PathUtilsTest, RegexMatchOverText)
{
    ByteVector pattern = Pattern({"^ab+c$"});
    struct {
        const char16_t *Text;
        bool Matched;
    } const cases[] = {{u"abc", true}, {u"abbbc", true}, {u"ac", false}, {u"", false}, {u"xabc", false}};
    for (const auto &c : cases) {
        bool matched = !c.Matched;
        EXPECT_EQ(RegexMatch(c.Text, pattern, &matched), 0);
        EXPECT_EQ(matched, c.Matched) << N(c.Text);
    }
    bool matched = false;
    EXPECT_EQ(RegexMatch(u"", Pattern({"^$"}), &matched), 0);
    EXPECT_TRUE(matched);
}

// A matcher gives RegexMatch's answer for every text, before and after
// its tables are built, for plain and capture automata and texts past
// every unit class (the tables have columns for units below 256 only).
TEST(PathUtilsTest, PathMatcherAgreesWithRegexMatch)
{
    const std::vector<ByteVector> automata = {
        Pattern({""}),
        Pattern({"\\.txt$"}),
        Pattern({"(^|/)f\\.txt$", "^sub/"}),
        Pattern({"^[a-z]+/[0-9]{2,}$"}),
        Pattern({"\u00e9t\u00e9|\u4e2d"}),
        CaptureLiteral("lib", true),
    };
    const char16_t alphabet[] = u"ab/.txf0123sub_LIB\u00e9\u4e2d";
    const size_t letters = sizeof(alphabet) / sizeof(alphabet[0]) - 1;
    std::mt19937 random(87);
    for (size_t a = 0; a < automata.size(); ++a) {
        SCOPED_TRACE(a);
        ASSERT_EQ(ValidatePattern(automata[a]), 0);
        PathMatcher matcher(automata[a]);
        size_t matches = 0;
        for (ULONG i = 0; i < 4 * PathMatcher::kTablesAfter; ++i) {
            VciWString text;
            const size_t length = random() % 24;
            for (size_t k = 0; k < length; ++k) {
                text.push_back(alphabet[random() % letters]);
            }
            if (i % 7 == 0) {
                text += u"sub/f.txt";
            } else if (i % 5 == 0) {
                text = u"ab/" + text + u"123";
            } else if (i % 3 == 0) {
                text += u"lib";
            }
            bool expected = false;
            bool matched = false;
            const NTSTATUS want = RegexMatch(text, automata[a], &expected);
            const NTSTATUS got = matcher.Match(text, &matched);
            ASSERT_EQ(got, want) << N(text);
            ASSERT_EQ(matched, expected) << N(text) << " run " << i;
            matches += matched ? 1 : 0;
            EXPECT_EQ(matcher.Cached(), i + 1 >= PathMatcher::kTablesAfter) << i;
        }
        EXPECT_GT(matches, 0u);
        // Past a UNICODE_STRING's length the texts take the large-string run.
        for (const size_t length : {size_t{0x7FFF}, size_t{0x8000}, size_t{40000}}) {
            VciWString text(length - 9, u'a');
            text += u"sub/f.txt";
            bool expected = false;
            bool matched = false;
            ASSERT_EQ(matcher.Match(text, &matched), RegexMatch(text, automata[a], &expected)) << length;
            EXPECT_EQ(matched, expected) << length;
        }
    }
}

} // namespace
} // namespace VCI
