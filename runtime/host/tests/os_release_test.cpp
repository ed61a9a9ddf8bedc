#include "runtime/host/os_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/host/btf_probe.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *DEBIAN_RELEASE = R"REL(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support?lang=en&topic=release"
BUG_REPORT_URL="https://bugs.debian.org/"
)REL";

constexpr const char *UBUNTU_RELEASE = R"REL(NAME="Ubuntu"
VERSION="22.04.3 LTS (Jammy Jellyfish)"
ID=ubuntu
ID_LIKE=debian
PRETTY_NAME="Ubuntu 22.04.3 LTS"
VERSION_ID="22.04"
HOME_URL="https://www.ubuntu.com/"
UBUNTU_CODENAME=jammy)REL";

std::string CosRelease(const std::string &versionId, const std::string &buildId)
{
    std::string text = "NAME=\"Container-Optimized OS\"\n"
                       "ID=cos\n"
                       "PRETTY_NAME=\"Container-Optimized OS from Google\"\n"
                       "HOME_URL=\"https://cloud.google.com/container-optimized-os/docs\"\n"
                       "BUG_REPORT_URL=\"https://cloud.google.com/container-optimized-os/docs/resources/"
                       "support-policy#contact_us\"\n"
                       "GOOGLE_METRICS_PRODUCT_ID=26\n"
                       "GOOGLE_CRASH_ID=Lakitu\n";
    if (!versionId.empty()) {
        text += "VERSION=" + versionId + "\nVERSION_ID=" + versionId + "\n";
    }
    if (!buildId.empty()) {
        text += "BUILD_ID=" + buildId + "\n";
    }
    return text;
}

bool g_Joined = false;
bool FakeJoined()
{
    return g_Joined;
}

class OsReleaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Path = (m_Root.Path() / "os-release").string();
        g_Joined = false;
        SetHostNamespacesJoinedRoutine(&FakeJoined);
        SetOsReleasePath(m_Path.c_str());
    }
    void TearDown() override
    {
        SetOsReleasePath(nullptr);
        SetHostNamespacesJoinedRoutine(nullptr);
    }
    void Write(const std::string &text, const std::string &path = "")
    {
        std::ofstream(path.empty() ? m_Path : path, std::ios::binary | std::ios::trunc) << text;
    }
    NTSTATUS Parse(const std::string &text, OsRelease *record)
    {
        Write(text);
        return ReadOsRelease(m_Path.c_str(), record);
    }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    std::string m_Path;
};

TEST_F(OsReleaseTest, OrdinaryReleaseFiles)
{
    OsRelease record;
    // Values holding '=' (a web address with a query) are ordinary values.
    ASSERT_EQ(Parse(DEBIAN_RELEASE, &record), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_STREQ(record.Id, "debian");
    EXPECT_STREQ(record.Name, "Debian GNU/Linux");
    EXPECT_STREQ(record.VersionId, "12");
    EXPECT_TRUE(record.IdFound && record.NameFound && record.VersionIdFound);
    EXPECT_FALSE(record.IdLikeFound);
    EXPECT_FALSE(record.BuildIdFound);
    EXPECT_STREQ(record.IdLike, "");
    EXPECT_FALSE(record.IsContainerOptimizedOs());

    // No newline at the end of the content.
    ASSERT_EQ(Parse(UBUNTU_RELEASE, &record), STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "ubuntu");
    EXPECT_STREQ(record.IdLike, "debian");
    EXPECT_STREQ(record.VersionId, "22.04");
    EXPECT_FALSE(record.IsContainerOptimizedOs());

    // A value with '=' in a recognised key is kept whole.
    ASSERT_EQ(Parse("ID=a=b\nNAME=\"x=y\"\n", &record), STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "a=b");
    EXPECT_STREQ(record.Name, "x=y");
}

TEST_F(OsReleaseTest, ContainerOptimizedOs)
{
    OsRelease record;
    ASSERT_EQ(Parse(CosRelease("105", "17412.535.0"), &record), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_TRUE(record.IsContainerOptimizedOs());
    EXPECT_STREQ(record.VersionId, "105");
    EXPECT_STREQ(record.BuildId, "17412.535.0");

    // The quotes around "cos" are removed.
    ASSERT_EQ(Parse("ID=\"cos\"\nNAME=\"Container-Optimized OS\"\n", &record), STATUS_SUCCESS);
    EXPECT_TRUE(record.IsContainerOptimizedOs());

    // Exact, case-sensitive comparisons.
    ASSERT_EQ(Parse("ID=COS\nNAME=\"Container-Optimized OS\"\n", &record), STATUS_SUCCESS);
    EXPECT_FALSE(record.IsContainerOptimizedOs());

    ASSERT_EQ(Parse("ID=cos\n", &record), STATUS_SUCCESS);
    m_Trace.Clear();
    EXPECT_FALSE(record.IsContainerOptimizedOs());
    EXPECT_TRUE(m_Trace.Contains("ID or NAME field missing from the os-release file"));
}

TEST_F(OsReleaseTest, LineStructure)
{
    struct Case {
        const char *Name;
        std::string Text;
        const char *Id;      // null: not found
        const char *Version; // null: not found
    };
    const std::vector<Case> cases = {
        {"comments and blank lines", "# ID=bogus\n\n   \nID=cos\n# another\n\nVERSION_ID=9\n", "cos", "9"},
        {"text without '=' before the key", "garbage line\nmore garbage\nID=x\n", "x", nullptr},
        {"keys compare exactly", " ID=spaced\nid=lower\nIDX=longer\nID =blank\n", nullptr, nullptr},
        {"later duplicate replaces", "ID=first\nID=second\n", "second", nullptr},
        {"empty value", "ID=\nVERSION_ID=\"\"\n", "", ""},
        {"unterminated quote ends at the line", "ID=\"open\nVERSION_ID=3\n", "open", "3"},
        {"text after the closing quote", "ID=\"cos\" trailing\n", "cos", nullptr},
        {"carriage returns are kept", "ID=cos\r\n", "cos\r", nullptr},
        {"no newline at the end", "VERSION_ID=7", nullptr, "7"},
        {"empty file", "", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        OsRelease record;
        memset(&record, 0x5A, sizeof(record));
        ASSERT_EQ(Parse(c.Text, &record), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(record.IdFound != 0, c.Id != nullptr) << c.Name;
        EXPECT_STREQ(record.Id, c.Id != nullptr ? c.Id : "") << c.Name;
        EXPECT_EQ(record.VersionIdFound != 0, c.Version != nullptr) << c.Name;
        EXPECT_STREQ(record.VersionId, c.Version != nullptr ? c.Version : "") << c.Name;
        EXPECT_FALSE(record.NameFound) << c.Name;
    }
}

TEST_F(OsReleaseTest, StopsOnceAllFiveAreFound)
{
    OsRelease record;
    ASSERT_EQ(Parse("ID=a\nID_LIKE=b\nNAME=c\nVERSION_ID=d\nBUILD_ID=e\nID=late\nNAME=" + std::string(200, 'x') + "\n",
                    &record),
              STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "a");
    EXPECT_STREQ(record.IdLike, "b");
    EXPECT_STREQ(record.Name, "c");
    EXPECT_STREQ(record.VersionId, "d");
    EXPECT_STREQ(record.BuildId, "e");
}

TEST_F(OsReleaseTest, ValueAndFileSizeLimits)
{
    OsRelease record;
    const std::string longest(127, 'v');
    ASSERT_EQ(Parse("NAME=\"" + longest + "\"\nID=" + longest + "\n", &record), STATUS_SUCCESS);
    EXPECT_EQ(std::string(record.Name), longest);
    EXPECT_EQ(std::string(record.Id), longest);

    // Unrecognised keys may hold longer values.
    ASSERT_EQ(Parse("PRETTY_NAME=" + std::string(1000, 'p') + "\nID=ok\n", &record), STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "ok");

    m_Trace.Clear();
    EXPECT_EQ(Parse("ID=ok\nBUILD_ID=" + std::string(128, 'b') + "\n", &record), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("Failed to parse " + m_Path + " file content. STATUS=0xC0000023")) << m_Trace.Text();

    // 4095 bytes are read; 4096 are refused.
    std::string padded = "ID=edge\n";
    padded += "X=" + std::string(QV_OS_RELEASE_MAX_FILE_SIZE - padded.size() - 3, 'x') + "\n";
    ASSERT_EQ(padded.size(), QV_OS_RELEASE_MAX_FILE_SIZE);
    ASSERT_EQ(Parse(padded, &record), STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "edge");

    m_Trace.Clear();
    EXPECT_EQ(Parse(padded + "\n", &record), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("File size exceeds max limit: 4096"));
    EXPECT_TRUE(m_Trace.Contains("Failed to read " + m_Path + " file. STATUS=0xC0000001"));
}

TEST_F(OsReleaseTest, ReadFailures)
{
    OsRelease record;
    const std::string missing = (m_Root.Path() / "absent").string();
    EXPECT_FALSE(NT_SUCCESS(ReadOsRelease(missing.c_str(), &record)));
    EXPECT_TRUE(m_Trace.Contains("Failed to open file '" + missing + "'"));
    EXPECT_TRUE(m_Trace.Contains("Failed to read " + missing + " file."));

    m_Trace.Clear();
    const std::string directory = m_Root.Path().string();
    EXPECT_FALSE(NT_SUCCESS(ReadOsRelease(directory.c_str(), &record)));
    EXPECT_TRUE(m_Trace.Contains("stat of " + directory + " failed:")) << m_Trace.Text();
    EXPECT_TRUE(m_Trace.Contains("Failed to read " + directory + " file."));

    EXPECT_EQ(ReadOsRelease(nullptr, &record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadOsRelease(m_Path.c_str(), nullptr), STATUS_INVALID_PARAMETER);

    // The system file follows the redirection.
    Write(UBUNTU_RELEASE);
    ASSERT_EQ(ReadSystemOsRelease(&record), STATUS_SUCCESS);
    EXPECT_STREQ(record.Id, "ubuntu");
    SetOsReleasePath(nullptr);
    EXPECT_STREQ(GetOsReleasePath(), "/etc/os-release");
}

TEST(ParseThreePartVersionTest, Forms)
{
    struct Case {
        const char *Text;
        bool Valid;
        ULONG A, B, C;
    };
    const std::vector<Case> cases = {
        {"17412.535.0", true, 17412, 535, 0},
        {"0.0.0", true, 0, 0, 0},
        {"4294967295.1.02", true, 4294967295u, 1, 2},
        {"4294967296.1.2", false},
        {"1.2", false},
        {"1..3", false},
        {"1.2.3.4", false},
        {"1.2.3x", false},
        {"", false},
        {".1.2", false},
        {"1.2.", false},
        {"+1.2.3", false},
        {" 1.2.3", false},
        {"1.-2.3", false},
        {"a.b.c", false},
    };
    qv::testing::TraceCapture trace;
    for (const Case &c : cases) {
        ULONG a = 7, b = 7, d = 7;
        NTSTATUS status = ParseThreePartVersion(c.Text, &a, &b, &d);
        if (c.Valid) {
            ASSERT_EQ(status, STATUS_SUCCESS) << c.Text;
            EXPECT_EQ(a, c.A) << c.Text;
            EXPECT_EQ(b, c.B) << c.Text;
            EXPECT_EQ(d, c.C) << c.Text;
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << c.Text;
            EXPECT_EQ(a, 7u) << c.Text;
        }
    }
    EXPECT_TRUE(trace.Contains("Parsed value exceeds maximum uint32_t value"));
}

TEST_F(OsReleaseTest, PlatformAllowsForEachMapElem)
{
    struct Case {
        std::string Text;
        bool Allowed;
        const char *Message; // expected in the log, or null
    };
    const std::vector<Case> cases = {
        {CosRelease("109", "17800.1.2"), true, nullptr},
        {CosRelease("121", ""), false, "Failed to parse GCOS OS release fields"},
        {CosRelease("105", "17412.535.0"), true, nullptr},
        {CosRelease("108", "17412.600.3"), true, nullptr},
        {CosRelease("105", "17412.534.0"), false, nullptr},
        {CosRelease("105", "17411.600.0"), false, nullptr},
        {CosRelease("108", "17413.535.0"), false, nullptr},
        {CosRelease("104", "17412.535.0"), false, nullptr},
        {CosRelease("106", "unknown"), false, "Failed to parse GCOS build id"},
        {CosRelease("", "17412.535.0"), false, "Failed to parse GCOS OS release fields"},
        {CosRelease("10x", "17412.535.0"), false, "Failed to convert GCOS milestone to long: ERRNO="},
        {DEBIAN_RELEASE, true, nullptr},
    };
    g_Joined = true;
    for (const Case &c : cases) {
        Write(c.Text);
        m_Trace.Clear();
        EXPECT_EQ(PlatformAllowsForEachMapElem(), c.Allowed) << c.Text;
        if (c.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(c.Message)) << c.Text << m_Trace.Text();
        }
    }

    // An unreadable release file forbids it.
    unlink(m_Path.c_str());
    EXPECT_FALSE(PlatformAllowsForEachMapElem());

    // Outside namespaced mode the release file is not consulted.
    g_Joined = false;
    Write(CosRelease("104", "1.2.3"));
    EXPECT_TRUE(PlatformAllowsForEachMapElem());
    SetHostNamespacesJoinedRoutine(nullptr);
    EXPECT_FALSE(QueryHostNamespacesJoined());
    EXPECT_TRUE(PlatformAllowsForEachMapElem());
}

TEST_F(OsReleaseTest, HostContainerOptimizedOsIsCached)
{
    Write(CosRelease("109", "17800.0.0"));
    ResetHostContainerOptimizedOsCache();
    EXPECT_FALSE(IsHostContainerOptimizedOs()); // not namespaced: not read

    g_Joined = true;
    EXPECT_FALSE(IsHostContainerOptimizedOs()); // cached
    ResetHostContainerOptimizedOsCache();
    EXPECT_TRUE(IsHostContainerOptimizedOs());
    Write(DEBIAN_RELEASE);
    EXPECT_TRUE(IsHostContainerOptimizedOs()); // cached

    unlink(m_Path.c_str());
    ResetHostContainerOptimizedOsCache();
    m_Trace.Clear();
    EXPECT_FALSE(IsHostContainerOptimizedOs());
    EXPECT_TRUE(m_Trace.Contains("Failed to extract os-release content"));
    Write(CosRelease("109", "17800.0.0"));
    EXPECT_FALSE(IsHostContainerOptimizedOs()); // the failure is cached too
    ResetHostContainerOptimizedOsCache();
}

TEST_F(OsReleaseTest, ForEachMapElemNeedsPlatformAndKernelBtf)
{
    g_Joined = true;
    Write(CosRelease("104", "17412.535.0"));
    EXPECT_FALSE(IsForEachMapElemSupported());
    EXPECT_FALSE(m_Trace.Contains("Could not load BTF info"));

    g_Joined = false;
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        GTEST_SKIP() << "this kernel exposes no BTF";
    }
    // Every kernel with BTF that this sensor supports has the helper (5.13+).
    EXPECT_TRUE(IsForEachMapElemSupported()) << m_Trace.Text();
}

} // namespace
