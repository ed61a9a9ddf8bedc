// The command-line tokenizer's quoting rules and failures, and the argument
// list's entry bound.

#include "response/collection/command_line.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::TraceCapture;

struct Parsed {
    NTSTATUS Status;
    ULONG Location;
    std::vector<std::string> Arguments;
};

Parsed Parse(const std::string &text)
{
    Parsed parsed{};
    char *data = nullptr;
    char **argv = nullptr;
    USHORT count = 0;
    parsed.Status =
        ParseCommandLine(text.data(), static_cast<ULONG>(text.size()), &data, &argv, &count, &parsed.Location);
    for (USHORT i = 0; NT_SUCCESS(parsed.Status) && i < count; ++i) {
        parsed.Arguments.emplace_back(argv[i]);
    }
    if (NT_SUCCESS(parsed.Status)) {
        EXPECT_EQ(argv[count], nullptr);
    }
    FreeCommandLine(data, argv);
    return parsed;
}

TEST(CommandLineTest, QuotingRules)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"blanks around and between words", "  one   two\tthree\nfour  ", {"one", "two", "three", "four"}},
        {"quoted pieces keep their blanks", "\"a b\" 'c d'", {"a b", "c d"}},
        {"touching pieces form one argument", "a'b c'd", {"ab cd"}},
        {"escaped blank joins words", "one\\ two", {"one two"}},
        {"escaped letter keeps the backslash", "a\\b", {"a\\b"}},
        {"two backslashes are both kept", "a\\\\b", {"a\\\\b"}},
        {"escaped quotes outside quotes", "\\\"x\\'", {"\"x'"}},
        {"escaped tab and newline outside quotes", "a\\\tb\\\nc", {"a\tb\nc"}},
        {"escaped quote inside double quotes", "\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"backslash n inside double quotes stays", "\"a\\nb\"", {"a\\nb"}},
        {"backslash pair inside double quotes", "\"a\\\\\"", {"a\\\\"}},
        {"single quote inside double quotes", "\"it's\"", {"it's"}},
        {"backslash and double quote inside single quotes", "'a\\\"b' c", {"a\\\"b", "c"}},
        {"empty double quotes give an empty argument", "a \"\" b", {"a", "", "b"}},
        {"empty single quotes give an empty argument", "''", {""}},
        {"blanks only give nothing", "   \t\n ", {}},
        {"a NUL ends the text", std::string("ab\0cd", 5), {"ab"}},
    };
    for (const Case &c : cases) {
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(parsed.Status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(parsed.Arguments, c.arguments) << c.name;
    }
}

TEST(CommandLineTest, FailuresNameTheirOffsetAndLocation)
{
    struct Case {
        std::string text;
        NTSTATUS status;
        ULONG location;
        const char *message;
    };
    const Case cases[] = {
        {"\"abc", static_cast<NTSTATUS>(0xC00000EF), 21270, "Unterminated quote at 1"},
        {"ab 'cd", static_cast<NTSTATUS>(0xC00000EF), 21260, "Unterminated single quote at 4"},
        {"abc\\", static_cast<NTSTATUS>(0xC00000EF), 21250, "No close for escape at 3"},
        {"\"ab\\", static_cast<NTSTATUS>(0xC00000EF), 21270, "No close for escape at 3"},
        {"", static_cast<NTSTATUS>(0xC00000EF), 21230, "Invalid input buffer for command line"},
        {std::string(65535, 'a'), static_cast<NTSTATUS>(0xC00000EF), 21230, "Invalid input buffer for command line"},
    };
    for (const Case &c : cases) {
        TraceCapture trace(TRACE_LEVEL_ERROR);
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(parsed.Status, c.status) << c.message;
        EXPECT_EQ(parsed.Location, c.location) << c.message;
        EXPECT_TRUE(trace.Contains(c.message)) << trace.Text();
    }
    char *data = nullptr;
    char **argv = nullptr;
    USHORT count = 0;
    EXPECT_EQ(ParseCommandLine(nullptr, 4, &data, &argv, &count), static_cast<NTSTATUS>(0xC00000EF));
}

TEST(CommandLineTest, LongestTextAndArgumentCount)
{
    // 65534 bytes is the longest text; 32767 one-letter words fit in it.
    std::string words;
    for (int i = 0; i < 32767; ++i) {
        words += i == 0 ? "a" : " a";
    }
    words += " ";
    ASSERT_EQ(words.size(), 65534u);
    const Parsed parsed = Parse(words);
    EXPECT_EQ(parsed.Status, STATUS_SUCCESS);
    EXPECT_EQ(parsed.Arguments.size(), 32767u);
}

TEST(CommandLineTest, NeverReadsPastTheText)
{
    // The text ends at a page that cannot be read: every parse of it (valid
    // or failing at its last byte) must stay before the page.
    const long page = sysconf(_SC_PAGESIZE);
    auto *area =
        static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    for (const std::string text : {"a b", "\"a b", "'a", "a\\", "\"a\\", "x\"\""}) {
        char *at = area + page - text.size();
        memcpy(at, text.data(), text.size());
        char *data = nullptr;
        char **argv = nullptr;
        USHORT count = 0;
        (void)ParseCommandLine(at, static_cast<ULONG>(text.size()), &data, &argv, &count);
        FreeCommandLine(data, argv);
    }
    munmap(area, 2 * page);
}

TEST(CommandLineTest, ArgumentBound)
{
    ArgumentList list;
    EXPECT_EQ(list.AddArgument(std::string(1023, 'x').c_str()), STATUS_SUCCESS);
    EXPECT_EQ(list.AddArgument(std::string(1024, 'x').c_str()), STATUS_BUFFER_OVERFLOW);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list.AddArgument("next"), STATUS_SUCCESS);
    }
    EXPECT_EQ(list.AddArgument(nullptr), STATUS_SUCCESS);
    ASSERT_EQ(list.Count(), 7u);
    EXPECT_EQ(strlen(list.Vector()[0]), 1023u);
    EXPECT_STREQ(list.Vector()[5], "next");
    EXPECT_EQ(list.Vector()[6], nullptr);
}

} // namespace
