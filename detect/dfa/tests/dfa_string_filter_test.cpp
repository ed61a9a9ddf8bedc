// The string filter against the run: an automaton the filter rules out
// never matches a run whose leading strings take the values the filter was
// built with, on random UTF-16 automata (accept markers, defaults, words to
// no state, absorbing self-loops, separators, instruction lists, backward
// scans) and on path patterns; it rules out most automata of path patterns
// on paths they do not cover; blobs it does not follow stay candidates.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_string_filter.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "detect/dfa/tests/random_automata.h"
#include "sim/content/regex_compiler.h"

namespace {

using qv::testing::AssembledBlob;

UNICODE_STRING View(const std::u16string &text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

bool Candidate(const DfaStringFilter *filter, const UNICODE_STRING &string, ULONG k)
{
    return (DfaStringFilterWord(filter, &string, k / 64) >> (k % 64) & 1) != 0;
}

// Runs every blob over {leading values..., filtered, trailing} and checks
// that a ruled-out automaton did not match; counts what was ruled out.
struct Checked {
    int Runs = 0;
    int RuledOut = 0;
    int Matched = 0;
};

void ExpectSound(const std::vector<std::vector<uint8_t>> &blobs, const std::vector<std::vector<std::u16string>> &values,
                 const std::vector<std::u16string> &texts, ULONG depth, std::mt19937 &random, Checked *checked)
{
    std::vector<const DfaHeader *> headers;
    for (const std::vector<uint8_t> &blob : blobs) {
        headers.push_back(reinterpret_cast<const DfaHeader *>(blob.data()));
    }
    std::vector<std::vector<UNICODE_STRING>> views(values.size());
    std::vector<std::vector<const UNICODE_STRING *>> pointers(values.size());
    std::vector<DfaFilterStrings> leading;
    for (size_t g = 0; g < values.size(); ++g) {
        for (const std::u16string &v : values[g]) {
            views[g].push_back(View(v));
        }
        for (size_t v = 0; v < values[g].size(); ++v) {
            // An empty value is now and then a null string.
            pointers[g].push_back(values[g][v].empty() && v % 2 == 1 ? nullptr : &views[g][v]);
        }
        leading.push_back({static_cast<ULONG>(pointers[g].size()), pointers[g].data()});
    }
    DfaStringFilter *filter = nullptr;
    ASSERT_EQ(DfaStringFilterCreate(headers.data(), static_cast<ULONG>(headers.size()), leading.data(),
                                    static_cast<ULONG>(leading.size()), depth, &filter),
              STATUS_SUCCESS);
    ASSERT_NE(filter, nullptr);
    for (const std::u16string &text : texts) {
        const UNICODE_STRING filtered = View(text);
        std::vector<const void *> strings;
        for (size_t g = 0; g < values.size(); ++g) {
            strings.push_back(pointers[g][random() % pointers[g].size()]);
        }
        strings.push_back(&filtered);
        const std::u16string trailing(random() % 3, u'a');
        const UNICODE_STRING after = View(trailing);
        if (random() % 2 == 0) {
            strings.push_back(&after);
        }
        const DfaInputStrings record{DfaInputUnicodeString, DfaInputValid, static_cast<UCHAR>(strings.size()),
                                     strings.data()};
        for (ULONG k = 0; k < headers.size(); ++k) {
            DfaMatchResult result = qv::testing::PreparedResult();
            DfaFindMatchMultipleStrings(&record, headers[k], &result);
            const bool matched = (result.Flags & DfaResultMatched) != 0;
            ++checked->Runs;
            checked->Matched += matched ? 1 : 0;
            if (!Candidate(filter, filtered, k)) {
                ++checked->RuledOut;
                ASSERT_FALSE(matched) << "automaton " << k << " ruled out but matched\n" << qvsim::DumpDfa(blobs[k]);
            }
        }
    }
    DfaStringFilterFree(filter);
}

std::u16string RandomText(std::mt19937 &random, size_t length)
{
    std::u16string text(length, u'a');
    for (char16_t &unit : text) {
        const unsigned pick = random() % 11;
        unit = pick == 9 ? 1 : pick == 10 ? static_cast<char16_t>(0x100 + 'a' + random() % 3) : u'a' + pick;
    }
    return text;
}

TEST(DfaStringFilterTest, RuledOutRandomAutomataDoNotMatch)
{
    std::mt19937 random(6161);
    Checked checked;
    for (int round = 0; round < 170; ++round) {
        std::vector<std::vector<uint8_t>> blobs;
        std::string sources;
        for (int k = 0; k < 1 + static_cast<int>(random() % 70); ++k) {
            const std::string source = qv::testing::RandomAutomatonSource(random, "utf16");
            sources += source;
            blobs.push_back(AssembledBlob(source).Bytes);
        }
        SCOPED_TRACE(sources);
        std::vector<std::vector<std::u16string>> values(random() % 3);
        for (std::vector<std::u16string> &options : values) {
            options.resize(1 + random() % 3);
            for (std::u16string &v : options) {
                v = RandomText(random, random() % 4);
            }
        }
        std::vector<std::u16string> texts;
        for (int t = 0; t < 30; ++t) {
            texts.push_back(RandomText(random, random() % (t < 20 ? 10 : 60)));
        }
        ExpectSound(blobs, values, texts, 1 + random() % 40, random, &checked);
    }
    EXPECT_GT(checked.Matched, 1000);
    EXPECT_GT(checked.RuledOut, 10000);
}

// The candidates of one word read straight from the filter's tables, a
// position at a time: the reference for the one-pass reads.
ULONG64 ReferenceWord(const DfaStringFilter *filter, const std::u16string &text, ULONG word)
{
    if (word >= filter->Words) {
        return ~ULONG64{0};
    }
    const ULONG rest = filter->AutomatonCount - 64 * word;
    ULONG64 live = rest >= 64 ? ~ULONG64{0} : (ULONG64{1} << rest) - 1;
    const size_t n = text.size() < filter->Depth ? text.size() : filter->Depth;
    for (size_t p = 0; p < n; ++p) {
        const ULONG column = text[p] < 256 ? text[p] : 256;
        live &= filter->Allowed[(p * DfaStringFilterColumns + column) * filter->Words + word];
        if (p + 1 < n && p < filter->PairDepth) {
            const ULONG pair =
                DfaStringFilterGroup(text[p]) * DfaStringFilterGroups + DfaStringFilterGroup(text[p + 1]);
            live &= filter->Pairs[(p * DfaStringFilterPairs + pair) * filter->Words + word];
        }
    }
    return live;
}

// Words read many at a time (from any first word, past the last one too)
// are the words read one at a time from the tables, for filters of one
// word and of several, over texts shorter and longer than the filter.
TEST(DfaStringFilterTest, WordsReadTogetherAreTheWordsReadAlone)
{
    std::mt19937 random(6363);
    int words = 0;
    int kept = 0;
    for (int round = 0; round < 24; ++round) {
        std::vector<std::vector<uint8_t>> blobs;
        const int count = round % 3 == 0 ? 1 + static_cast<int>(random() % 64) : 65 + static_cast<int>(random() % 250);
        for (int k = 0; k < count; ++k) {
            blobs.push_back(AssembledBlob(qv::testing::RandomAutomatonSource(random, "utf16")).Bytes);
        }
        std::vector<const DfaHeader *> headers;
        for (const std::vector<uint8_t> &blob : blobs) {
            headers.push_back(reinterpret_cast<const DfaHeader *>(blob.data()));
        }
        DfaStringFilter *filter = nullptr;
        ASSERT_EQ(DfaStringFilterCreate(headers.data(), static_cast<ULONG>(headers.size()), nullptr, 0,
                                        1 + random() % 40, &filter),
                  STATUS_SUCCESS);
        for (int t = 0; t < 40; ++t) {
            const std::u16string text = RandomText(random, random() % (t < 20 ? 8 : 60));
            const UNICODE_STRING view = View(text);
            const ULONG first = random() % (filter->Words + 1);
            const ULONG many = 1 + random() % (filter->Words + 2);
            std::vector<ULONG64> live(many, 0x5A5A);
            DfaStringFilterWords(filter, &view, first, many, live.data());
            for (ULONG i = 0; i < many; ++i) {
                ASSERT_EQ(live[i], ReferenceWord(filter, text, first + i))
                    << "word " << first + i << " of " << filter->Words << ", text of " << text.size();
                ++words;
                kept += first + i < filter->Words && live[i] != 0 ? 1 : 0;
            }
            EXPECT_EQ(DfaStringFilterWord(filter, &view, first), ReferenceWord(filter, text, first));
        }
        DfaStringFilterFree(filter);
    }
    EXPECT_GT(words, 1000);
    EXPECT_GT(kept, 100);
}

std::vector<uint8_t> PathBlob(const std::vector<std::string> &patterns)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    return blob;
}

// Path patterns behind a class and an operation string, as a policy's
// base-path automata see them: paths outside every pattern rule all out,
// a path under one keeps its automaton, and the filter is sound on both.
TEST(DfaStringFilterTest, PathPatternsKeepOnlyTheAutomataThatCoverThePath)
{
    std::vector<std::vector<uint8_t>> blobs;
    for (int k = 0; k < 70; ++k) {
        const std::string n = std::to_string(k);
        blobs.push_back(PathBlob({"^F\\x00L[CW]\\x00/etc/app" + n + "/.*\\x00.$",
                                  "^F\\x00L[CW]\\x00/srv/site" + n + "/(.*/)?index\\.htm.\\x00.$"}));
    }
    const std::vector<std::vector<std::u16string>> values = {{u"F", u"R", u""}, {u"LC", u"LW", u"PD", u""}};
    struct Case {
        std::u16string Path;
        int Kept; // the automaton that must stay, -1: none
    };
    const Case cases[] = {
        {u"/home/user/.cache/x", -1},
        {u"/etc/app12/conf.d/a.yaml", 12},
        {u"/etc/app69/x", 69},
        {u"/srv/site7/a/b/index.html", 7},
        {u"/tmp/systemd-private-1", -1},
        {u"/etc/passwd", -1},
        {u"/", -1},
        {u"", -1},
        {u"/etc/app\u4E00/", -1},
    };
    std::vector<const DfaHeader *> headers;
    for (const std::vector<uint8_t> &blob : blobs) {
        headers.push_back(reinterpret_cast<const DfaHeader *>(blob.data()));
    }
    std::vector<std::vector<UNICODE_STRING>> views(2);
    std::vector<std::vector<const UNICODE_STRING *>> pointers(2);
    std::vector<DfaFilterStrings> leading;
    for (size_t g = 0; g < 2; ++g) {
        for (const std::u16string &v : values[g]) {
            views[g].push_back(View(v));
        }
        for (UNICODE_STRING &v : views[g]) {
            pointers[g].push_back(&v);
        }
        leading.push_back({static_cast<ULONG>(pointers[g].size()), pointers[g].data()});
    }
    DfaStringFilter *filter = nullptr;
    ASSERT_EQ(DfaStringFilterCreate(headers.data(), 70, leading.data(), 2, 32, &filter), STATUS_SUCCESS);
    EXPECT_EQ(filter->Words, 2u);
    for (const Case &c : cases) {
        const UNICODE_STRING path = View(c.Path);
        int kept = 0;
        for (ULONG k = 0; k < 70; ++k) {
            kept += Candidate(filter, path, k) ? 1 : 0;
        }
        // Short paths and those outside the patterns keep nothing or next
        // to nothing; one under a pattern keeps its automaton.
        if (c.Kept >= 0) {
            EXPECT_TRUE(Candidate(filter, path, static_cast<ULONG>(c.Kept)));
            EXPECT_LE(kept, 8) << c.Kept;
        } else if (c.Path.size() > 1) {
            EXPECT_EQ(kept, 0);
        }
    }
    // Bits past the last automaton stay clear.
    const UNICODE_STRING empty = View(u"");
    EXPECT_EQ(DfaStringFilterWord(filter, &empty, 1), (ULONG64{1} << 6) - 1);
    EXPECT_EQ(DfaStringFilterWord(filter, &empty, 2), ~ULONG64{0});
    DfaStringFilterFree(filter);

    std::mt19937 random(6262);
    std::vector<std::u16string> texts;
    for (int round = 0; round < 40; ++round) {
        for (const Case &c : cases) {
            texts.push_back(c.Path);
        }
    }
    Checked checked;
    ExpectSound(blobs, values, texts, 32, random, &checked);
    EXPECT_GT(checked.Matched, 0);
}

// Past the position from which every unit lives (a pattern's ".*"), a
// read stops: the words it gives are still those read a position at a
// time, for one narrow word, one full word and several words, on paths
// under the patterns and others, with unit 0 and units above 255 in them.
TEST(DfaStringFilterTest, ReadsStoppedWhereEveryUnitLivesGiveTheSameWords)
{
    std::mt19937 random(6464);
    const std::vector<std::vector<std::u16string>> values = {{u"F", u"R", u""}, {u"LC", u"LW", u"PD", u""}};
    std::vector<std::vector<UNICODE_STRING>> views(2);
    std::vector<std::vector<const UNICODE_STRING *>> pointers(2);
    std::vector<DfaFilterStrings> leading;
    for (size_t g = 0; g < 2; ++g) {
        for (const std::u16string &v : values[g]) {
            views[g].push_back(View(v));
        }
        for (UNICODE_STRING &v : views[g]) {
            pointers[g].push_back(&v);
        }
        leading.push_back({static_cast<ULONG>(pointers[g].size()), pointers[g].data()});
    }
    const std::u16string stems[] = {u"/etc/app", u"/srv/site", u"/var/lib/svc", u"/home/user/"};
    for (const ULONG count : {1u, 6u, 12u, 40u, 70u, 200u}) {
        std::vector<std::vector<uint8_t>> blobs;
        for (ULONG k = 0; k < count; ++k) {
            const std::string n = std::to_string(k);
            blobs.push_back(PathBlob({"^F\\x00L[CW]\\x00/etc/app" + n + "/.*\\x00.$",
                                      "^F\\x00L[CW]\\x00/var/lib/svc" + n + "/[^/]*\\.conf\\x00.$"}));
        }
        std::vector<const DfaHeader *> headers;
        for (const std::vector<uint8_t> &blob : blobs) {
            headers.push_back(reinterpret_cast<const DfaHeader *>(blob.data()));
        }
        DfaStringFilter *filter = nullptr;
        ASSERT_EQ(DfaStringFilterCreate(headers.data(), count, leading.data(), 2, 32, &filter), STATUS_SUCCESS);
        int stopping = 0;
        for (ULONG w = 0; w < filter->Words; ++w) {
            stopping += filter->WordDepth[w] < filter->Depth ? 1 : 0;
        }
        EXPECT_GT(stopping, 0) << count;
        int kept = 0;
        for (int t = 0; t < 2000; ++t) {
            // A stem cut anywhere, then digits, slashes and the units of the
            // patterns, a newline (that "." does not take), unit 0 and a
            // unit above 255: reads that die at every position up to where
            // every unit lives, and some that live on.
            const std::u16string &stem = stems[random() % 4];
            std::u16string text = random() % 3 != 0 ? stem : stem.substr(0, random() % stem.size());
            const size_t digits = random() % 3;
            for (size_t d = 0; d < digits; ++d) {
                text += static_cast<char16_t>(u'0' + random() % 10);
            }
            static const char16_t kUnits[] = u"//////etcapvrlibs0123456789.conf\n"
                                             u"\0"
                                             u"\1"
                                             u"\u4E00";
            const size_t tail = random() % 30;
            for (size_t u = 0; u < tail; ++u) {
                text += kUnits[random() % (sizeof(kUnits) / sizeof(kUnits[0]) - 1)];
            }
            const UNICODE_STRING view = View(text);
            const ULONG first = random() % filter->Words;
            const ULONG many = 1 + random() % (filter->Words - first + 1);
            std::vector<ULONG64> live(many, 0x5A5A);
            DfaStringFilterWords(filter, &view, first, many, live.data());
            for (ULONG i = 0; i < many; ++i) {
                ASSERT_EQ(live[i], ReferenceWord(filter, text, first + i))
                    << count << " automata, word " << first + i << ", text of " << text.size();
                kept += first + i < filter->Words && live[i] != 0 ? 1 : 0;
            }
            ASSERT_EQ(DfaStringFilterWord(filter, &view, first), ReferenceWord(filter, text, first)) << count;
        }
        EXPECT_GT(kept, 10) << count;
        DfaStringFilterFree(filter);
    }
}

// A filtered string the run skips (its start state takes the separator
// ahead, class 1 then its self-loop) is not read, so units in it that
// would kill the automaton rule nothing out; the same string from a state
// that reads it does.
TEST(DfaStringFilterTest, SkippedStringRulesNothingOut)
{
    const AssembledBlob skipping("automaton 6\nflags utf16 separator\nstate\nedge last class 97 -> 1\n"
                                 "state\nedge class 1 -> 3\nedge last default class 0 -> 1\n"
                                 "state\nedge class 1 -> 5\nedge last default class 0 -> 3\n"
                                 "state\nedge last accept class 0 -> 9\nend\n");
    const AssembledBlob reading("automaton 6\nflags utf16 separator\nstate\nedge last class 97 -> 1\n"
                                "state\nedge last class 1 -> 2\n"
                                "state\nedge class 1 -> 4\nedge last class 98 -> 2\n"
                                "state\nedge last accept class 0 -> 9\nend\n");
    const std::u16string a = u"a";
    const UNICODE_STRING first = View(a);
    const UNICODE_STRING *values[] = {&first};
    const DfaFilterStrings leading[] = {{1, values}};
    const DfaHeader *headers[] = {skipping.Header(), reading.Header()};
    DfaStringFilter *filter = nullptr;
    ASSERT_EQ(DfaStringFilterCreate(headers, 2, leading, 1, 8, &filter), STATUS_SUCCESS);
    const std::u16string killing = u"\x01zz";
    const std::u16string read = u"bb";
    const UNICODE_STRING killingView = View(killing);
    const UNICODE_STRING readView = View(read);
    EXPECT_EQ(DfaStringFilterWord(filter, &killingView, 0), 1u);
    EXPECT_EQ(DfaStringFilterWord(filter, &readView, 0), 3u);
    DfaStringFilterFree(filter);
    // The skipping automaton matches with that string, the reading one
    // does not.
    const std::u16string empty;
    const UNICODE_STRING trailing = View(empty);
    const void *strings[] = {&first, &killingView, &trailing};
    const DfaInputStrings record{DfaInputUnicodeString, DfaInputValid, 3, strings};
    DfaMatchResult result = qv::testing::PreparedResult();
    ASSERT_EQ(DfaFindMatchMultipleStrings(&record, skipping.Header(), &result), STATUS_SUCCESS);
    EXPECT_NE(result.Flags & DfaResultMatched, 0);
    result = qv::testing::PreparedResult();
    ASSERT_EQ(DfaFindMatchMultipleStrings(&record, reading.Header(), &result), STATUS_SUCCESS);
    EXPECT_EQ(result.Flags & DfaResultMatched, 0);
}

// Blobs the filter does not follow (another alphabet, a container) are
// candidates everywhere; bad arguments are refused.
TEST(DfaStringFilterTest, UnfollowedBlobsStayCandidatesAndArgumentsAreChecked)
{
    const AssembledBlob bytes("automaton 6\nflags bytes\nstate\nedge last class 97 -> 0\nend\n");
    const AssembledBlob utf16("automaton 6\nflags utf16\nstate\nedge last class 97 -> 0\nend\n");
    const DfaHeader *headers[] = {bytes.Header(), utf16.Header()};
    DfaStringFilter *filter = nullptr;
    ASSERT_EQ(DfaStringFilterCreate(headers, 2, nullptr, 0, 4, &filter), STATUS_SUCCESS);
    const std::u16string text = u"zzzz";
    const UNICODE_STRING string = View(text);
    EXPECT_EQ(DfaStringFilterWord(filter, &string, 0), 1u); // the UTF-16 one dies on 'z'
    DfaStringFilterFree(filter);

    EXPECT_EQ(DfaStringFilterCreate(headers, 2, nullptr, 0, 0, &filter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaStringFilterCreate(headers, 2, nullptr, 0, DfaStringFilterMaxDepth + 1, &filter),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaStringFilterCreate(headers, 2, nullptr, 1, 4, &filter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaStringFilterCreate(nullptr, 2, nullptr, 0, 4, &filter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(DfaStringFilterWord(nullptr, &string, 0), ~ULONG64{0});
}

} // namespace
