#include "inventory/interpreter/search/content_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

#include "inventory/interpreter/search/tests/search_test_support.h"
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

    // Booleans as 0/1 and error cells as -1.
    std::vector<int> IsMatch(const ByteVector &automaton, const Object &object, UCHAR selector = 0,
                             SHORT occurrence = 1, const SearchRoot *root = nullptr)
    {
        TfcSearch search(&m_Log, nullptr, automaton, object, root != nullptr ? *root : *m_Root);
        EXPECT_EQ(search.Initialize(TFC_MODE_IS_MATCH, selector, occurrence, 0, kChunk), 0);
        // Every search below runs through the automaton's run tables.
        EXPECT_NE(search.RunCache(), nullptr);
        Variable result;
        result.SetType(VARIABLE_TYPE_BOOLEAN);
        search.IsMatch(result);
        std::vector<int> out;
        for (size_t i = 0; i < result.GetCount(); ++i) {
            const UCHAR *b = result.GetBoolean(i);
            out.push_back(b == nullptr ? -1 : *b);
        }
        return out;
    }

    struct Extracted {
        bool Failed = false;
        std::vector<int> Numbers;
        std::vector<std::string> Texts;
    };
    Extracted Extract(const ByteVector &automaton, const std::string &path, UCHAR selector, SHORT occurrence,
                      UCHAR wanted)
    {
        Object object = Files({path});
        TfcSearch search(&m_Log, nullptr, automaton, object, *m_Root);
        EXPECT_EQ(search.Initialize(TFC_MODE_EXTRACT, selector, occurrence, wanted, kChunk), 0);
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
    EXPECT_EQ(IsMatch(needle, Files(paths)), expected);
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
    Extracted all = Extract(literal, m255, 4, -255, 10);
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
