#include "runtime/files/canonical_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::Narrow;

using qv::testing::Wide;

// Runs the body inside the temporary root so that relative paths resolve there.
class CanonicalPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Real = fs::canonical(m_Root.Path()).string();
        m_OldCwd = fs::current_path();
        fs::current_path(m_Real);
        fs::create_directories("real/dir");
        std::ofstream("real/dir/file") << "x";
        fs::create_directory_symlink("real/dir", "via");
    }
    void TearDown() override
    {
        fs::current_path(m_OldCwd);
        EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text();
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    std::string m_Real;
    fs::path m_OldCwd;
};

TEST_F(CanonicalPathTest, ExpandPathResolvesRelativePathsAndLinks)
{
    // ".." after a link climbs from the link's target: via/.. is real.
    Wide relative(std::string("via/../dir/file"));
    UNICODE_STRING canonical{};
    Wide throughLink(std::string("./via//file"));
    ASSERT_EQ(ExpandPath(&throughLink.String, &canonical), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(canonical), m_Real + "/real/dir/file");
    EXPECT_EQ(QvGetPoolHeader(canonical.Buffer)->TagIndex, QV_TAG_STRING);
    EXPECT_EQ(canonical.Buffer[canonical.Length / 2], u'\0');

    // The earlier result is released before the next one is made.
    ASSERT_EQ(ExpandPath(&relative.String, &canonical), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(canonical), m_Real + "/real/dir/file");
    RtlFreeUnicodeString(&canonical);
}

TEST_F(CanonicalPathTest, ExpandPathReportsTheErrorOfRealpath)
{
    struct Case {
        std::string Path;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {"real/dir/file/below", STATUS_NOT_A_DIRECTORY},
    };
    for (const Case &c : cases) {
        UNICODE_STRING canonical{};
        Wide path(c.Path);
        EXPECT_EQ(ExpandPath(&path.String, &canonical), c.Expected) << c.Path;
        EXPECT_EQ(canonical.Buffer, nullptr);
    }
    EXPECT_TRUE(m_Trace.Contains("Could not resolve path missing"));
    EXPECT_TRUE(m_Trace.Contains("Could not expand path 'missing'"));

    UNICODE_STRING canonical{};
    EXPECT_EQ(ExpandPath(nullptr, &canonical), STATUS_INVALID_PARAMETER);
    Wide withNul(std::u16string(u"via\0/etc", 8));
    EXPECT_EQ(ExpandPath(&withNul.String, &canonical), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Could not convert unicode filename"));
}

TEST_F(CanonicalPathTest, GetRealPathAnsiReusesItsRecord)
{
    ANSI_STRING resolved{};
    ASSERT_EQ(GetRealPathAnsi("via", &resolved), STATUS_SUCCESS);
    EXPECT_EQ(std::string(resolved.Buffer, resolved.Length), m_Real + "/real/dir");
    EXPECT_EQ(resolved.MaximumLength, 4096);
    // A second call frees the first buffer (the leak checker of the
    // sanitizer build sees it otherwise).
    ASSERT_EQ(GetRealPathAnsi(".", &resolved), STATUS_SUCCESS);
    EXPECT_EQ(std::string(resolved.Buffer, resolved.Length), m_Real);

    EXPECT_EQ(GetRealPathAnsi("missing", &resolved), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(resolved.Buffer, nullptr) << "a failure leaves the record empty";
    EXPECT_EQ(resolved.Length, 0);
    EXPECT_EQ(GetRealPathAnsi(nullptr, &resolved), STATUS_INVALID_PARAMETER);
    RtlFreeAnsiString(&resolved);
}

} // namespace
