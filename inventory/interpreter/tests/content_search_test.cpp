#include "inventory/interpreter/content_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

using namespace VCI::testing;
namespace fs = std::filesystem;

constexpr ULONG kChunk = 4096;

class ContentSearchTest : public ::testing::Test {
protected:
    void SetUp() override { m_Root = std::make_unique<SearchRoot>(m_Temp.Path().string()); }

    // A file of `size` bytes of filler with `text` written at each offset.
    std::string Make(const std::string &name, size_t size, const std::vector<std::pair<size_t, std::string>> &at)
    {
        std::string bytes(size, '.');
        for (const auto &[offset, text] : at) {
            bytes.replace(offset, text.size(), text);
        }
        WriteFile(m_Temp.Path() / name, bytes);
        return "/" + name;
    }

    static Object Files(const std::vector<std::string> &paths, USHORT type = 2)
    {
        Object object;
        object.SetType(1);
        object.Resize(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            FileSystemItem item;
            item.Type = type;
            item.Path.Text = W(paths[i]);
            object.Item(i) = item;
        }
        return object;
    }

    // Booleans as 0/1 and error cells as -1. Every search runs twice, its
    // windows walked once with the automaton's stream table where it has
    // one and each window run from its scan start: cells and records agree.
    std::vector<int> IsMatch(const ByteVector &automaton, const Object &object, UCHAR selector = 0,
                             SHORT occurrence = 1, const SearchRoot *root = nullptr, bool *walked = nullptr)
    {
        std::vector<int> out[2];
        std::string records[2];
        for (int walk = 0; walk < 2; ++walk) {
            const size_t before = m_Log.Text().size();
            TfcSearch search(&m_Log, nullptr, automaton, object, root != nullptr ? *root : *m_Root);
            EXPECT_EQ(search.Initialize(TFC_MODE_IS_MATCH, selector, occurrence, 0, kChunk), 0);
            // Every search below runs through the automaton's run tables.
            EXPECT_NE(search.RunCache(), nullptr);
            search.SetWindowWalk(walk == 1);
            if (walk == 1 && walked != nullptr) {
                *walked = search.Stream() != nullptr;
            }
            Variable result;
            result.SetType(VARIABLE_TYPE_BOOLEAN);
            search.IsMatch(result);
            for (size_t i = 0; i < result.GetCount(); ++i) {
                const UCHAR *b = result.GetBoolean(i);
                out[walk].push_back(b == nullptr ? -1 : *b);
            }
            records[walk] = N(VciWString(m_Log.Text().data() + before, m_Log.Text().size() - before));
        }
        EXPECT_EQ(out[1], out[0]);
        EXPECT_EQ(records[1], records[0]);
        return out[1];
    }

    struct Extracted {
        bool Failed = false;
        std::vector<int> Numbers;
        std::vector<std::string> Texts;
        bool operator==(const Extracted &) const = default;
    };
    // Both ways, as IsMatch.
    Extracted Extract(const ByteVector &automaton, const std::string &path, UCHAR selector, SHORT occurrence,
                      UCHAR wanted, bool *walked = nullptr)
    {
        Extracted out[2];
        std::string records[2];
        for (int walk = 0; walk < 2; ++walk) {
            const size_t before = m_Log.Text().size();
            out[walk] = ExtractOnce(automaton, path, selector, occurrence, wanted, walk == 1, walked);
            records[walk] = N(VciWString(m_Log.Text().data() + before, m_Log.Text().size() - before));
        }
        EXPECT_TRUE(out[1] == out[0]);
        EXPECT_EQ(out[1].Numbers, out[0].Numbers);
        EXPECT_EQ(out[1].Texts, out[0].Texts);
        EXPECT_EQ(records[1], records[0]);
        return out[1];
    }

    Extracted ExtractOnce(const ByteVector &automaton, const std::string &path, UCHAR selector, SHORT occurrence,
                          UCHAR wanted, bool walk, bool *walked)
    {
        Object object = Files({path});
        TfcSearch search(&m_Log, nullptr, automaton, object, *m_Root);
        EXPECT_EQ(search.Initialize(TFC_MODE_EXTRACT, selector, occurrence, wanted, kChunk), 0);
        search.SetWindowWalk(walk);
        if (walk && walked != nullptr) {
            *walked = search.Stream() != nullptr;
        }
        Variable first, second;
        first.SetType(selector == 0 ? VARIABLE_TYPE_BOOLEAN : VARIABLE_TYPE_BINARY);
        second.SetType(selector == 0 ? VARIABLE_TYPE_BINARY : VARIABLE_TYPE_BINARY_LIST);
        search.ExtractMatch(first, second);
        Extracted out;
        EXPECT_EQ(first.GetCount(), 1u);
        EXPECT_EQ(second.GetCount(), 1u);
        if (selector == 0) {
            const UCHAR *found = first.GetBoolean(0);
            const ByteVector *bytes = second.GetBinary(0);
            out.Failed = found == nullptr;
            if (found != nullptr && *found != 0) {
                out.Texts.emplace_back(bytes->begin(), bytes->end());
            }
            return out;
        }
        const ByteVector *numbers = first.GetBinary(0);
        const BinaryList *texts = second.GetBinaryList(0);
        out.Failed = numbers == nullptr;
        if (numbers != nullptr) {
            out.Numbers.assign(numbers->begin(), numbers->end());
            for (const ByteVector &t : *texts) {
                out.Texts.emplace_back(t.begin(), t.end());
            }
        }
        return out;
    }

    qv::testing::TempRoot m_Temp;
    std::unique_ptr<SearchRoot> m_Root;
    LogStream m_Log;
};

// Matches at the edges of the window's chunks, at 0 and at the end; files
// that cannot be scanned give error cells at once.
TEST_F(ContentSearchTest, IsMatchAcrossTheWindow)
{
    const ByteVector needle = Pattern({"NEEDLE"}, qvsim::RegexAlphabet::Bytes);
    ASSERT_EQ(mkfifo((m_Temp.Path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(m_Temp.Path() / "folder");
    struct {
        std::string Path;
        int Expected;
    } const cases[] = {
        {Make("at0", 3 * kChunk, {{0, "NEEDLE"}}), 1},
        {Make("first-edge", 3 * kChunk, {{kChunk - 3, "NEEDLE"}}), 1},
        {Make("buffer-edge", 3 * kChunk, {{2 * kChunk - 3, "NEEDLE"}}), 1},
        {Make("third-edge", 5 * kChunk, {{3 * kChunk - 3, "NEEDLE"}}), 1},
        {Make("at-eof", 4 * kChunk + 100, {{4 * kChunk + 94, "NEEDLE"}}), 1},
        {Make("exactly-two-chunks", 2 * kChunk, {{2 * kChunk - 6, "NEEDLE"}}), 1},
        {Make("cut", 3 * kChunk, {{2 * kChunk - 3, "NEE"}, {2 * kChunk + 1, "DLE"}}), 0},
        {Make("empty", 0, {}), 0},
        {"/missing", -1},
        {"/fifo", -1},
    };
    std::vector<std::string> paths;
    std::vector<int> expected;
    for (const auto &c : cases) {
        paths.push_back(c.Path);
        expected.push_back(c.Expected);
    }
    bool walked = false;
    EXPECT_EQ(IsMatch(needle, Files(paths), 0, 1, nullptr, &walked), expected);
    EXPECT_TRUE(walked);
    // A folder item is refused per item; the others are still scanned.
    Object mixed = Files({"/folder", "/at0"});
    std::get<FileSystemItem>(mixed.Item(0)).Type = 1;
    EXPECT_EQ(IsMatch(needle, mixed), (std::vector<int>{-1, 1}));
    // A device outside any regular file is refused before a read.
    SearchRoot host("/");
    EXPECT_EQ(IsMatch(needle, Files({"/dev/zero", "/dev/null"}), 0, 1, &host), (std::vector<int>{-1, -1}));
}

TEST_F(ContentSearchTest, ReadingStopsAtTheCap)
{
    const ByteVector needle = Pattern({"NEEDLE"}, qvsim::RegexAlphabet::Bytes);
    auto sparse = [&](const std::string &name, off_t size, bool needleAtEnd) {
        const fs::path path = m_Temp.Path() / name;
        WriteFile(path, "");
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        if (needleAtEnd) {
            FILE *f = fopen(path.c_str(), "r+");
            ASSERT_NE(f, nullptr);
            fseeko(f, size - 6, SEEK_SET);
            fputs("NEEDLE", f);
            fclose(f);
        }
    };
    // Every request counts: 2 chunks, then one per read, and the read that
    // finds the end is one more.
    sparse("under", TFC_READ_CAP - 2 * kChunk, true);
    sparse("over", off_t{200} << 20, false);
    EXPECT_EQ(IsMatch(needle, Files({"/under", "/over"})), (std::vector<int>{1, -1}));
    EXPECT_NE(N(m_Log.Text()).find("/over"), std::string::npos);
}

// The matching files agree with grep over the same files, for a literal and
// for a set of expressions.
TEST_F(ContentSearchTest, AgreesWithGrep)
{
    std::mt19937 random(87);
    std::vector<std::string> paths;
    const std::string words[] = {"alpha", "NEEDLE", "foo12bar", "NEEEDLE", "zeta", "foobar"};
    for (int i = 0; i < 40; ++i) {
        size_t size = 1 + random() % (5 * kChunk);
        std::vector<std::pair<size_t, std::string>> at;
        for (int k = random() % 3; k > 0; --k) {
            const std::string &w = words[random() % 6];
            if (size > w.size()) {
                at.push_back({random() % (size - w.size()), w});
            }
        }
        paths.push_back(Make("g" + std::to_string(i), size, at));
    }
    const std::pair<std::string, std::vector<std::string>> sets[] = {
        {"grep -F -l -e NEEDLE", {"NEEDLE"}},
        {"grep -E -l -e 'NEE+DLE|foo[0-9]+bar'", {"NEE+DLE", "foo[0-9]+bar"}},
    };
    for (const auto &[command, patterns] : sets) {
        SCOPED_TRACE(command);
        std::string line = "cd " + m_Temp.Path().string() + " && " + command;
        for (const std::string &p : paths) {
            line += " " + p.substr(1);
        }
        std::set<std::string> grep;
        FILE *pipe = popen(line.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            std::string name(buffer);
            name.pop_back();
            grep.insert("/" + name);
        }
        pclose(pipe);
        std::vector<int> got = IsMatch(Pattern(patterns, qvsim::RegexAlphabet::Bytes), Files(paths));
        std::set<std::string> ours;
        for (size_t i = 0; i < paths.size(); ++i) {
            ASSERT_NE(got[i], -1);
            if (got[i] == 1) {
                ours.insert(paths[i]);
            }
        }
        EXPECT_EQ(ours, grep);
        EXPECT_FALSE(ours.empty());
    }
}

std::vector<std::pair<size_t, std::string>> Repeated(size_t count, size_t step)
{
    std::vector<std::pair<size_t, std::string>> at;
    for (size_t i = 0; i < count; ++i) {
        at.push_back({i * step, "<M>"});
    }
    return at;
}

TEST_F(ContentSearchTest, MatchLimitsAndSelection)
{
    const ByteVector literal = CaptureLiteral("<M>");
    // Extract collects every match for a negative occurrence: 255 fit.
    const std::string m255 = Make("m255", 255 * 40, Repeated(255, 40));
    const std::string m256 = Make("m256", 256 * 40, Repeated(256, 40));
    bool walked = false;
    Extracted all = Extract(literal, m255, 4, -255, 10, &walked);
    EXPECT_TRUE(walked);
    EXPECT_FALSE(all.Failed);
    EXPECT_EQ(all.Numbers.size(), 10u);
    EXPECT_TRUE(Extract(literal, m256, 4, -255, 10).Failed);
    // Is-match counts to 4096: the rule wanting a 4097th fails on it.
    const std::string m4096 = Make("m4096", 4096 * 5, Repeated(4096, 5));
    const std::string m4097 = Make("m4097", 4097 * 5, Repeated(4097, 5));
    EXPECT_EQ(IsMatch(literal, Files({m4096, m4097}), 2, 4096), (std::vector<int>{0, -1}));
    EXPECT_EQ(IsMatch(literal, Files({m4096, m4097}), 0, 4096), (std::vector<int>{1, 1}));
    EXPECT_EQ(IsMatch(literal, Files({m4096}), 0, -4096), (std::vector<int>{1}));

    // A match ending right at the buffer's end is found again whole after
    // the shift, counted and collected once.
    const std::string edge = Make("edge", 4 * kChunk, {{2 * kChunk - 3, "<M>"}, {3 * kChunk, "<M>"}});
    Extracted both = Extract(literal, edge, 5, 2, 1);
    EXPECT_EQ(both.Numbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(both.Texts, (std::vector<std::string>{"M>", "M>"}));

    const std::string three = Make("three", 3 * kChunk, {{10, "<M>"}, {kChunk, "<M>"}, {3 * kChunk - 3, "<M>"}});
    struct {
        UCHAR Selector;
        SHORT Occurrence;
        UCHAR Wanted;
        std::vector<int> Numbers;
    } const selections[] = {
        {4, -5, 2, {1, 2}}, {4, -2, 3, {2, 3}}, {2, 1, 5, {2, 3}}, {3, 3, 1, {1, 2}}, {5, 2, 1, {1, 2}}, {4, 2, 1, {2}},
    };
    for (const auto &s : selections) {
        SCOPED_TRACE(::testing::Message() << int(s.Selector) << " " << s.Occurrence);
        EXPECT_EQ(Extract(literal, three, s.Selector, s.Occurrence, s.Wanted).Numbers, s.Numbers);
    }
    EXPECT_EQ(Extract(literal, three, 0, 3, 1).Texts, (std::vector<std::string>{"M>"}));
    EXPECT_TRUE(Extract(literal, Make("two", 100, {{0, "<M>"}, {50, "<M>"}}), 0, -3, 1).Texts.empty());
    EXPECT_TRUE(Extract(literal, Make("none", 0, {}), 0, 1, 1).Texts.empty());
}

// An automaton anchored at the start of its input matches at the start of
// each window's scan (every chunk in from the file's start): it gets no
// stream table and runs every window as before. One anchored at the end
// matches where a window ends and is walked, with the same results.
TEST_F(ContentSearchTest, AnchoredAutomataKeepTheirWindowResults)
{
    struct {
        const char *Pattern;
        bool Walked;
        std::vector<std::pair<std::string, int>> Files; // file, expected
    } const cases[] = {
        {"^NEEDLE",
         false,
         {{Make("s-at0", 3 * kChunk, {{0, "NEEDLE"}}), 1},
          {Make("s-chunk", 3 * kChunk, {{kChunk, "NEEDLE"}}), 1},
          {Make("s-two-chunks", 4 * kChunk, {{2 * kChunk, "NEEDLE"}}), 1},
          {Make("s-inside", 3 * kChunk, {{kChunk + 5, "NEEDLE"}}), 0}}},
        // Anchored in one branch only: no state dies, the pair test refuses.
        {"^NEEDLE|ZEBRA",
         false,
         {{Make("b-chunk", 3 * kChunk, {{kChunk, "NEEDLE"}}), 1},
          {Make("b-inside", 3 * kChunk, {{kChunk + 5, "NEEDLE"}}), 0},
          {Make("b-other", 3 * kChunk, {{kChunk + 5, "ZEBRA"}}), 1}}},
        {"NEEDLE$",
         true,
         {{Make("e-window-end", 3 * kChunk, {{2 * kChunk - 6, "NEEDLE"}}), 1},
          {Make("e-eof", 3 * kChunk + 10, {{3 * kChunk + 4, "NEEDLE"}}), 1},
          {Make("e-inside", 3 * kChunk, {{kChunk + 5, "NEEDLE"}}), 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Pattern);
        std::vector<std::string> paths;
        std::vector<int> expected;
        for (const auto &[path, match] : c.Files) {
            paths.push_back(path);
            expected.push_back(match);
        }
        bool walked = !c.Walked;
        // The window walk is one of forward automata (a pattern anchored at
        // its end alone would be compiled to read backward).
        EXPECT_EQ(IsMatch(Pattern({c.Pattern}, qvsim::RegexAlphabet::Bytes, qvsim::RegexDirection::Forward),
                          Files(paths), 0, 1, nullptr, &walked),
                  expected);
        EXPECT_EQ(walked, c.Walked);
    }
}

// Random expressions over a small alphabet, now and then anchored, and
// files whose matches sit near the chunk edges: both ways of scanning give
// the same cells, match numbers, texts and records in every mode.
TEST_F(ContentSearchTest, WalkedAndRunWindowsAgree)
{
    std::mt19937 random(8700);
    const char *atoms[] = {"a", "b", "ab", "(a|b)", "[ab]c", "a+", "b*a", "c", "(ab|ba)", "a.b"};
    const size_t sizes[] = {
        0, 50, kChunk - 3, kChunk, 2 * kChunk - 1, 2 * kChunk, 2 * kChunk + 1, 3 * kChunk + 7, 5 * kChunk};
    std::vector<std::string> paths;
    for (int i = 0; i < 24; ++i) {
        const size_t size = sizes[random() % std::size(sizes)];
        std::vector<std::pair<size_t, std::string>> at;
        for (int k = random() % 6; k > 0 && size > 8; --k) {
            std::string text;
            for (int n = 1 + random() % 5; n > 0; --n) {
                text.push_back("abc"[random() % 3]);
            }
            // Half of them straddle a chunk edge or touch an end.
            size_t offset = random() % (size - text.size());
            if (random() % 2 == 0) {
                const size_t edge = kChunk * (1 + random() % 4);
                offset = edge >= 3 && edge - 3 + text.size() <= size ? edge - 3 : size - text.size();
            }
            at.push_back({offset, text});
        }
        paths.push_back(Make("r" + std::to_string(i), size, at));
    }
    Object object = Files(paths);
    int walkedSearches = 0;
    int runSearches = 0;
    int matched = 0;
    for (int round = 0; round < 40; ++round) {
        std::string pattern = random() % 6 == 0 ? "^" : "";
        for (int n = 1 + random() % 3; n > 0; --n) {
            pattern += atoms[random() % std::size(atoms)];
        }
        pattern += random() % 6 == 0 ? "$" : "";
        SCOPED_TRACE(pattern);
        bool walked = false;
        for (int cell : IsMatch(Pattern({pattern}, qvsim::RegexAlphabet::Bytes), object, 0, 1, nullptr, &walked)) {
            matched += cell == 1 ? 1 : 0;
        }
        (walked ? walkedSearches : runSearches) += 1;
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        options.Captures = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexCaptureBlob(pattern, options, &blob, &report, &error) || report.CaptureCount != 1) {
            continue;
        }
        ByteVector capture = MakeByteVector();
        capture.assign(blob.begin(), blob.end());
        const std::pair<UCHAR, SHORT> checks[] = {{0, 1}, {2, 2}, {0, -2}, {4, 3}, {0, 40}};
        for (const auto &[selector, occurrence] : checks) {
            IsMatch(capture, object, selector, occurrence, nullptr, &walked);
            (walked ? walkedSearches : runSearches) += 1;
        }
        struct {
            UCHAR Selector;
            SHORT Occurrence;
            UCHAR Wanted;
        } const extracts[] = {{0, 1, 1}, {4, -3, 2}, {2, 1, 5}, {5, 2, 1}, {3, 3, 1}, {4, -255, 10}};
        for (size_t f = 0; f < paths.size(); f += 3) {
            for (const auto &e : extracts) {
                Extract(capture, paths[f], e.Selector, e.Occurrence, e.Wanted, &walked);
                (walked ? walkedSearches : runSearches) += 1;
            }
        }
    }
    EXPECT_GT(walkedSearches, 100);
    EXPECT_GT(runSearches, 10);
    EXPECT_GT(matched, 100);
}

TEST_F(ContentSearchTest, SettingsAndAutomatonChecks)
{
    struct {
        ULONG Mode;
        UCHAR Selector;
        SHORT Occurrence;
        UCHAR Wanted;
        NTSTATUS Status;
    } const table[] = {
        {3, 0, 1, 1, STATUS_INVALID_PARAMETER},          {2, 0, 1, 1, STATUS_INVALID_PARAMETER},
        {2, 0, 4097, 0, STATUS_INVALID_PARAMETER},       {2, 0, -4096, 0, 0},
        {1, 0, 1, 2, STATUS_INVALID_PARAMETER},          {1, 2, 0, 1, 0},
        {1, 3, 1, 1, STATUS_INVALID_PARAMETER},          {1, 3, 2, 1, 0},
        {1, 4, 0, 1, STATUS_INVALID_PARAMETER},          {1, 5, -1, 1, STATUS_INVALID_PARAMETER},
        {1, 2, -1, 1, STATUS_INVALID_PARAMETER},         {1, 2, -2, 1, 0},
        {1, 4, 256, 1, STATUS_INVALID_PARAMETER},        {1, 4, 1, 11, STATUS_INVALID_PARAMETER},
        {1, 1, 1, 1, static_cast<NTSTATUS>(0xE0000010)}, {1, 6, 1, 1, static_cast<NTSTATUS>(0xE0000010)},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(::testing::Message() << row.Mode << " " << int(row.Selector) << " " << row.Occurrence);
        TfcSearchSettings settings;
        EXPECT_EQ(settings.Apply(row.Mode, row.Selector, row.Occurrence, row.Wanted, kChunk), row.Status);
    }
    TfcSearchSettings settings;
    EXPECT_THROW(settings.Apply(1, 0, 1, 1, kChunk - 1), Exception);
    EXPECT_THROW(settings.Apply(1, 0, 1, 1, TFC_MAX_CHUNK + 1), Exception);
    EXPECT_EQ(settings.Apply(1, 0, 1, 1, TFC_MAX_CHUNK), 0);

    Object object = Files({"/x"});
    ByteVector shortBlob = MakeByteVector();
    shortBlob.assign(41, 0);
    TfcSearch tooShort(&m_Log, nullptr, shortBlob, object, *m_Root);
    EXPECT_EQ(tooShort.Initialize(2, 0, 1, 0, kChunk), static_cast<NTSTATUS>(0xE01F0080));
    // Capture counts: extract needs exactly one; is-match of the first
    // match takes any.
    const ByteVector noCapture = Pattern({"x"}, qvsim::RegexAlphabet::Bytes);
    TfcSearch extract(&m_Log, nullptr, noCapture, object, *m_Root);
    EXPECT_EQ(extract.Initialize(1, 0, 1, 1, kChunk), static_cast<NTSTATUS>(0xE01F008B));
    TfcSearch second(&m_Log, nullptr, noCapture, object, *m_Root);
    EXPECT_EQ(second.Initialize(2, 0, 2, 0, kChunk), static_cast<NTSTATUS>(0xE01F008B));
    TfcSearch first(&m_Log, nullptr, noCapture, object, *m_Root);
    EXPECT_EQ(first.Initialize(2, 0, 1, 0, kChunk), 0);
}

} // namespace
} // namespace VCI
