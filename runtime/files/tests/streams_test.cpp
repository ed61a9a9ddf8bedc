#include "runtime/files/streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

class StreamOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Dir = std::filesystem::temp_directory_path() /
                ("qvfopen." + std::to_string(getpid()) + "." +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_Dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::filesystem::path m_Dir;
};

TEST_F(StreamOpenTest, OpenAndReopenThroughTheProcessOpeners)
{
    const std::string path = (m_Dir / "a.txt").string();
    FILE *f = QvFopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first", f);
    f = QvFreopen(path.c_str(), "r", f);
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "first");
    fclose(f);

    f = QvFopen64(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("+second", f);
    f = QvFreopen64(path.c_str(), "r", f);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "first+second");
    fclose(f);

    errno = 0;
    EXPECT_EQ(QvFopen((m_Dir / "missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QvFopen64((m_Dir / "missing").c_str(), "r"), nullptr);
}

} // namespace
