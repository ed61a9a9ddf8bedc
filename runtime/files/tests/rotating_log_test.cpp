#include "runtime/files/rotating_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::Wide;

using qv::testing::Narrow;

class RotatingLogTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }

    std::string Name(int number = 0) const
    {
        return m_Path.string() + (number == 0 ? "" : "." + std::to_string(number));
    }
    void Put(int number, const std::string &text) const { std::ofstream(Name(number), std::ios::binary) << text; }
    // The file's contents, or "<none>" when it does not exist.
    std::string Get(int number = 0) const
    {
        if (!fs::exists(Name(number))) {
            return "<none>";
        }
        std::ifstream in(Name(number), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void Initialize(RotatingLogFile &log, ULONG maximum, USHORT files) const
    {
        Wide path(m_Path.string());
        ASSERT_EQ(log.Initialize(&path.String, maximum, files), STATUS_SUCCESS);
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    fs::path m_Path = m_Root.Path() / "log" / "firewall.log";
};

TEST_F(RotatingLogTest, InitializeSizesTheBuffers)
{
    struct Case {
        USHORT Files;
        USHORT Room;
    };
    const std::vector<Case> cases = {{0, 6},   {9, 6},     {10, 8},     {99, 8},    {100, 10},
                                     {999, 10}, {1000, 12}, {9999, 12}, {10000, 14}, {65535, 14}};
    const USHORT pathBytes = static_cast<USHORT>(m_Path.string().size() * 2);
    for (const Case &c : cases) {
        RotatingLogFile log;
        Initialize(log, 100, c.Files);
        EXPECT_EQ(Narrow(log.m_Filename), m_Path.string());
        EXPECT_EQ(log.m_Filename.MaximumLength, pathBytes);
        EXPECT_EQ(log.m_TempSrcFilename.MaximumLength, pathBytes + c.Room) << c.Files;
        EXPECT_EQ(log.m_TempDstFilename.MaximumLength, pathBytes + c.Room) << c.Files;
        EXPECT_EQ(log.m_PrintfBufferSize, 129u);
        EXPECT_EQ(log.m_Utf8BufferSize, 128u);
        EXPECT_EQ(QvGetPoolHeader(log.m_Filename.Buffer)->TagIndex, 1336u);
        EXPECT_EQ(QvGetPoolHeader(log.m_TempSrcFilename.Buffer)->TagIndex, 1337u);
        EXPECT_EQ(QvGetPoolHeader(log.m_TempDstFilename.Buffer)->TagIndex, 1338u);
        EXPECT_EQ(QvGetPoolHeader(log.m_PrintfBuffer)->TagIndex, 1339u);
        EXPECT_EQ(QvGetPoolHeader(log.m_Utf8Buffer)->TagIndex, 1340u);
        // The highest name fits in the room.
        if (c.Files > 1) {
            EXPECT_EQ(BuildRotatedLogFilename(&log.m_TempDstFilename, pathBytes, c.Files - 1), STATUS_SUCCESS);
            EXPECT_EQ(Narrow(log.m_TempDstFilename), Name(c.Files - 1));
        }
    }

    // A path that leaves no room for the suffix.
    std::u16string longPath(0x7FFC, u'a');  // 0xFFF8 bytes
    UNICODE_STRING path{0xFFF8, 0xFFF8, longPath.data()};
    RotatingLogFile log;
    EXPECT_EQ(log.Initialize(&path, 100, 5), STATUS_SUCCESS);
    EXPECT_EQ(log.Initialize(&path, 100, 10), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Temporary filename too long: 65536 bytes"));
    EXPECT_EQ(log.Initialize(nullptr, 100, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(RotatingLogTest, BuildRotatedLogFilename)
{
    RotatingLogFile log;
    Initialize(log, 100, 20);
    const USHORT pathBytes = log.m_Filename.Length;
    for (ULONG number : {0u, 1u, 19u, 5u, 0u}) {
        ASSERT_EQ(BuildRotatedLogFilename(&log.m_TempSrcFilename, pathBytes, number), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(log.m_TempSrcFilename), Name(static_cast<int>(number)));
    }
    // Room for ".19" only: a longer number does not fit.
    EXPECT_FALSE(NT_SUCCESS(BuildRotatedLogFilename(&log.m_TempSrcFilename, pathBytes, 100)));
    EXPECT_TRUE(m_Trace.Contains("RtlUnicodeStringPrintf failed"));
}

TEST_F(RotatingLogTest, RotationShiftsTheFilesAndStartsAFreshOne)
{
    Put(0, std::string(90, 'c'));
    Put(1, "previous");
    Put(2, "oldest");
    RotatingLogFile log;
    Initialize(log, 100, 3);
    ASSERT_EQ(log.Write("twenty bytes of text", 20), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "twenty bytes of text");
    EXPECT_EQ(Get(1), std::string(90, 'c'));
    EXPECT_EQ(Get(2), "previous");
    EXPECT_EQ(Get(3), "<none>");
}

TEST_F(RotatingLogTest, WritesAppendUntilTheMaximum)
{
    RotatingLogFile log;
    Initialize(log, 100, 3);
    ASSERT_EQ(log.Write(std::string(60, 'a').data(), 60), STATUS_SUCCESS);
    ASSERT_EQ(log.Write(std::string(40, 'b').data(), 40), STATUS_SUCCESS);  // exactly the maximum
    EXPECT_EQ(Get(0), std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(Get(1), "<none>");
    ASSERT_EQ(log.Write("x", 1), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "x");
    EXPECT_EQ(Get(1), std::string(60, 'a') + std::string(40, 'b'));

    // A file removed from outside is simply started again.
    fs::remove(Name(0));
    ASSERT_EQ(log.Write("y", 1), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "y");
}

TEST_F(RotatingLogTest, OverlongWriteIsCut)
{
    Put(0, "old");
    RotatingLogFile log;
    Initialize(log, 100, 2);
    std::string data;
    for (int i = 0; i < 150; ++i) {
        data += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(log.Write(data.data(), 150), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Get(0), data.substr(0, 100));
    EXPECT_EQ(Get(1), "old");
    EXPECT_TRUE(m_Trace.Contains("Buffer length 150 exceeds maximum log file size 100; truncating write"));
}

TEST_F(RotatingLogTest, WithoutFilesToKeepTheLogGrows)
{
    RotatingLogFile log;
    Initialize(log, 10, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(log.Write("12345678", 8), STATUS_SUCCESS);
    }
    EXPECT_EQ(Get(0).size(), 40u);
    EXPECT_EQ(Get(1), "<none>");
}

TEST_F(RotatingLogTest, OneFileKeptMeansTheOldOneIsDropped)
{
    Put(0, std::string(10, 'o'));
    RotatingLogFile log;
    Initialize(log, 10, 1);
    ASSERT_EQ(log.Write("new", 3), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "new");
    EXPECT_EQ(Get(1), "<none>");
}

TEST_F(RotatingLogTest, MissingPredecessorsAreSkipped)
{
    Put(0, std::string(100, 'n'));
    Put(2, "two");
    Put(3, "three");
    RotatingLogFile log;
    Initialize(log, 100, 4);
    ASSERT_EQ(log.Write("z", 1), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "z");
    EXPECT_EQ(Get(1), std::string(100, 'n'));
    EXPECT_EQ(Get(2), "<none>") << "name.1 was missing";
    EXPECT_EQ(Get(3), "two");
    EXPECT_EQ(Get(4), "<none>");
}

TEST_F(RotatingLogTest, RotateIfNeededWithZeroRotatesANonEmptyFile)
{
    RotatingLogFile log;
    Initialize(log, 100, 2);
    ASSERT_EQ(log.RotateIfNeeded(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "") << "created, empty, not rotated";
    EXPECT_EQ(Get(1), "<none>");
    Put(0, "content");
    ASSERT_EQ(log.RotateIfNeeded(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get(0), "<none>");
    EXPECT_EQ(Get(1), "content");
}

TEST_F(RotatingLogTest, FailuresAreReturned)
{
    RotatingLogFile log;
    Wide path((m_Root.Path() / "missing-dir" / "x.log").string());
    ASSERT_EQ(log.Initialize(&path.String, 100, 2), STATUS_SUCCESS);
    EXPECT_EQ(log.Write("a", 1), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Couldn't open/create file '" + (m_Root.Path() / "missing-dir/x.log").string()));
    EXPECT_TRUE(m_Trace.Contains("Couldn't open log file"));
    EXPECT_TRUE(m_Trace.Contains("Log rotation failed"));

    // A directory where the rotated name must go cannot be deleted.
    RotatingLogFile blocked;
    Initialize(blocked, 10, 2);
    Put(0, std::string(10, 'q'));
    fs::create_directory(Name(1));
    EXPECT_EQ(blocked.Write("w", 1), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("QvDeleteFile failed"));
    EXPECT_EQ(Get(0), std::string(10, 'q')) << "nothing written after a failed rotation";

    RotatingLogFile uninitialized;
    EXPECT_EQ(uninitialized.Write("a", 1), STATUS_INVALID_PARAMETER);
}

} // namespace
