// The zip inspection program's line protocol: counts, entries, captures,
// their limits and the end of the output.

#include "inventory/collectors/zip_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::inventory {
namespace {

using CaptureList = std::optional<std::vector<std::string>>;

struct Expected {
    std::string Name;
    CaptureList Captures;
};

std::string Lines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

struct ProtocolCase {
    const char *What;
    std::string Output;
    bool WithCaptures;
    NTSTATUS Status;
    std::vector<Expected> Entries;
};

TEST(ZipProtocolTest, OutputsGiveTheirEntriesAndStatus)
{
    using V = std::vector<std::string>;
    const std::string longLine(kZipLineLimit, 'n');
    const ProtocolCase cases[] = {
        {"no entries", "0\n", false, STATUS_SUCCESS, {}},
        {"no entries, with captures", "0\n", true, STATUS_SUCCESS, {}},
        {"two entries without captures",
         "2\nE1\nE2\n",
         false,
         STATUS_SUCCESS,
         {{"E1", std::nullopt}, {"E2", std::nullopt}}},
        {"captures: zero and one", "2\nE1\n0\nE2\n1\nC\n", true, STATUS_SUCCESS, {{"E1", V{}}, {"E2", V{"C"}}}},
        {"two captures in order", "1\nE\n2\nfirst\nsecond\n", true, STATUS_SUCCESS, {{"E", V{"first", "second"}}}},
        {"fewer entries than announced",
         "3\nA\nB\n",
         false,
         STATUS_DATA_ERROR,
         {{"A", std::nullopt}, {"B", std::nullopt}}},
        {"more entries than announced", "1\nA\nB\n", false, STATUS_DATA_ERROR, {{"A", std::nullopt}}},
        {"an empty entry name", "1\n\n", false, STATUS_SUCCESS, {{"", std::nullopt}}},
        {"an empty line after the last group", "1\nE\n\n", false, STATUS_DATA_ERROR, {{"E", std::nullopt}}},
        {"an empty line after the last capture", "1\nE\n1\nC\n\n", true, STATUS_DATA_ERROR, {{"E", V{"C"}}}},
        {"unterminated last line", "1\nE", false, STATUS_DATA_ERROR, {}},
        {"unterminated count", "0", false, STATUS_DATA_ERROR, {}},
        {"no output", "", false, STATUS_DATA_ERROR, {}},
        {"entry waiting for its capture count", "1\nE\n", true, STATUS_DATA_ERROR, {}},
        {"entry waiting for its captures", "2\nA\n0\nB\n2\nC1\n", true, STATUS_DATA_ERROR, {{"A", V{}}}},
        {"capture count not a number", "1\nE\nx\n", true, STATUS_DATA_ERROR, {}},
        {"negative capture count", "1\nE\n-1\n", true, STATUS_DATA_ERROR, {}},
        {"capture count 101", "1\nE\n101\n", true, STATUS_STRING_TOO_LONG, {}},
        {"entry count 10001", "10001\n", false, STATUS_STRING_TOO_LONG, {}},
        {"minus zero is zero", "-0\n", false, STATUS_SUCCESS, {}},
        {"a line of the longest length", Lines({"1", longLine}), false, STATUS_SUCCESS, {{longLine, std::nullopt}}},
        {"a line one byte longer",
         Lines({"2", "A", longLine + "n"}),
         false,
         STATUS_STRING_TOO_LONG,
         {{"A", std::nullopt}}},
        {"a line feed inside a capture ends it", "1\nE\n1\nC\nD\n", true, STATUS_DATA_ERROR, {{"E", V{"C"}}}},
    };
    for (const ProtocolCase &c : cases) {
        SCOPED_TRACE(c.What);
        ZipInspection out;
        EXPECT_EQ(ParseZipInspectorOutput(c.Output, c.WithCaptures, out), c.Status);
        ASSERT_EQ(out.Entries.size(), c.Entries.size());
        for (size_t i = 0; i < c.Entries.size(); ++i) {
            EXPECT_EQ(out.Entries[i].Name, c.Entries[i].Name);
            EXPECT_EQ(out.Entries[i].Captures, c.Entries[i].Captures);
        }
    }
}

TEST(ZipProtocolTest, LimitsAreInclusive)
{
    std::vector<std::string> lines{"10000"};
    for (int i = 0; i < 10000; ++i) {
        lines.push_back(std::string("e").append(std::to_string(i)));
    }
    ZipInspection out;
    EXPECT_EQ(ParseZipInspectorOutput(Lines(lines), false, out), STATUS_SUCCESS);
    ASSERT_EQ(out.Entries.size(), 10000u);
    EXPECT_EQ(out.Entries.back().Name, "e9999");

    lines = {"1", "E", "100"};
    for (int i = 0; i < 100; ++i) {
        lines.push_back(std::string("c").append(std::to_string(i)));
    }
    EXPECT_EQ(ParseZipInspectorOutput(Lines(lines), true, out), STATUS_SUCCESS);
    ASSERT_EQ(out.Entries.size(), 1u);
    ASSERT_TRUE(out.Entries[0].Captures.has_value());
    EXPECT_EQ(out.Entries[0].Captures->size(), 100u);
    EXPECT_EQ(out.Entries[0].Captures->back(), "c99");
}

TEST(ZipProtocolTest, CountLinesAreWholeSignedDecimals)
{
    struct Row {
        const char *Line;
        std::optional<int64_t> Value;
    };
    const Row rows[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\r", std::nullopt},
        {"--1", std::nullopt},
        {"1-", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Line);
        EXPECT_EQ(ParseSignedDecimal(row.Line), row.Value);
    }
    // As count lines: a number beyond the range is not a number, a negative
    // one is refused, a large one is above the limit.
    const std::pair<const char *, NTSTATUS> counts[] = {
        {"9223372036854775807\n", STATUS_STRING_TOO_LONG},
        {"9223372036854775808\n", STATUS_DATA_ERROR},
        {"-9223372036854775808\n", STATUS_DATA_ERROR},
        {"-1\n", STATUS_DATA_ERROR},
        {"+1\n", STATUS_DATA_ERROR},
    };
    for (const auto &[output, status] : counts) {
        SCOPED_TRACE(output);
        ZipInspection out;
        EXPECT_EQ(ParseZipInspectorOutput(output, false, out), status);
        EXPECT_EQ(out.Status, status);
    }
}

TEST(ZipProtocolTest, AViolationFreezesTheParser)
{
    ZipInspectParser parser(true);
    EXPECT_EQ(parser.OnLine("2"), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnLine("A"), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnLine("0"), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnLine("B"), STATUS_SUCCESS);
    EXPECT_EQ(parser.State(), ZipInspectState::WaitingForCaptureCount);
    EXPECT_EQ(parser.OnLine("101"), STATUS_UNSUCCESSFUL);
    // Every further line is refused and the first violation stays.
    EXPECT_EQ(parser.OnLine("1"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(parser.OnLine("C"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(parser.State(), ZipInspectState::WaitingForCaptureCount);
    EXPECT_EQ(parser.Result().Status, STATUS_STRING_TOO_LONG);
    EXPECT_EQ(parser.OnExit(0), STATUS_STRING_TOO_LONG);
    EXPECT_EQ(parser.OnExit(3), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(parser.Result().Entries.size(), 1u);
    EXPECT_EQ(parser.Result().Entries[0].Name, "A");
}

TEST(ZipProtocolTest, ANonZeroExitFailsACompleteOutput)
{
    ZipInspectParser parser(false);
    EXPECT_EQ(parser.OnLine("1"), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnLine("E"), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnExit(0), STATUS_SUCCESS);
    EXPECT_EQ(parser.OnExit(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(parser.Result().Entries.size(), 1u);
}

} // namespace
} // namespace qv::inventory
