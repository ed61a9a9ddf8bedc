#include "inventory/collectors/line_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

struct Lines {
    std::vector<std::string> Got;
    NTSTATUS Answer = STATUS_SUCCESS;
    LineOperation Operation()
    {
        return [this](size_t count, const char *bytes) {
            Got.emplace_back(bytes, count);
            return Answer;
        };
    }
};

NTSTATUS Feed(OutputLineSplitter &splitter, const std::string &chunk) { return splitter(chunk.size(), chunk.data()); }

TEST(OutputLineSplitterTest, ChunksAreCutAtNewlinesAndTheTailWaits)
{
    struct Case {
        const char *Name;
        std::vector<std::string> Chunks;
        std::vector<std::string> Lines;
        size_t Pending;
    };
    const Case cases[] = {
        {"line across chunks", {"ab", "c\nd\n"}, {"abc", "d"}, 0},
        {"two empty lines", {"\n\n"}, {"", ""}, 0},
        {"tail never handed on", {"x\nyz"}, {"x"}, 2},
        {"empty chunk", {"", "a", "", "\n"}, {"a"}, 0},
        {"newline alone after a tail", {"abc", "\n"}, {"abc"}, 0},
    };
    for (const Case &c : cases) {
        Lines lines;
        OutputLineSplitter splitter(lines.Operation());
        for (const std::string &chunk : c.Chunks) {
            EXPECT_EQ(Feed(splitter, chunk), STATUS_SUCCESS) << c.Name;
        }
        EXPECT_EQ(lines.Got, c.Lines) << c.Name;
        EXPECT_EQ(splitter.PendingBytes(), c.Pending) << c.Name;
    }
}

TEST(OutputLineSplitterTest, LinesOfMoreThan4096BytesEndTheRun)
{
    Lines lines;
    OutputLineSplitter splitter(lines.Operation());
    EXPECT_EQ(Feed(splitter, std::string(4096, 'a') + "\n"), STATUS_SUCCESS);
    ASSERT_EQ(lines.Got.size(), 1u);
    EXPECT_EQ(lines.Got[0].size(), 4096u);
    // Over two chunks: the second makes the pending line one byte too long.
    EXPECT_EQ(Feed(splitter, std::string(4000, 'b')), STATUS_SUCCESS);
    EXPECT_EQ(Feed(splitter, std::string(97, 'b') + "\n"), STATUS_VCI_LINE_TOO_LONG);
    EXPECT_EQ(splitter.PendingBytes(), 4000u); // nothing of the refused segment is taken
    EXPECT_EQ(lines.Got.size(), 1u);
}

TEST(OutputLineSplitterTest, AFailingLineOperationStopsTheChunk)
{
    Lines lines;
    lines.Answer = STATUS_UNSUCCESSFUL;
    OutputLineSplitter splitter(lines.Operation());
    EXPECT_EQ(Feed(splitter, "a\nb\nc\n"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lines.Got, std::vector<std::string>{"a"});
    EXPECT_EQ(splitter.PendingBytes(), 0u);
}

TEST(OutputLineSplitterTest, DroppedTailIsTraced)
{
    qv::testing::TraceCapture trace;
    {
        Lines lines;
        OutputLineSplitter splitter(lines.Operation());
        EXPECT_EQ(Feed(splitter, "done\npartial"), STATUS_SUCCESS);
    }
    EXPECT_TRUE(trace.Contains("Dropped 7 bytes after the last newline")) << trace.Text();
}

TEST(JoinLinesTest, SeparatorsAndTheLimit)
{
    struct Case {
        std::vector<std::string> Lines;
        size_t Maximum;
        std::string Joined;
    };
    const Case cases[] = {
        {{"a", "", "b"}, 256, "a||b"},
        {{"", "x"}, 256, "x"},
        {{std::string(300, 'q')}, 256, std::string(256, 'q')},
        {{std::string(255, 'q'), "tail"}, 256, std::string(255, 'q') + "|"},
        {{std::string(256, 'q'), "tail"}, 256, std::string(256, 'q')},
        {{}, 256, ""},
    };
    for (const Case &c : cases) {
        VciVector<VciString> lines{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
        for (const std::string &line : c.Lines) {
            lines.emplace_back(line.data(), line.size(), PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
        }
        const VciString joined = JoinLines(lines, '|', c.Maximum);
        EXPECT_EQ(std::string(joined.data(), joined.size()), c.Joined);
        EXPECT_LE(joined.size(), c.Maximum);
    }
}

} // namespace
} // namespace VCI
