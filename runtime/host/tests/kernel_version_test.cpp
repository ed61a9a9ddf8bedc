#include "runtime/host/kernel_version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

std::vector<ULONG> Components(const KernelVersion &v) { return {v.m_Components, v.m_Components + 8}; }

struct utsname MakeUname(const char *release, const char *version)
{
    struct utsname name {};
    strncpy(name.release, release, sizeof(name.release) - 1);
    strncpy(name.version, version, sizeof(name.version) - 1);
    return name;
}

class KernelVersionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qvkver.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_Dir); }
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string path = (m_Dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Missing() const { return (m_Dir / "missing").string(); }

    fs::path m_Dir;
};

} // namespace

TEST(KernelVersionTest, ParseFollowsScanfRules)
{
    struct Case {
        const char *Text;
        bool Valid;
        std::vector<ULONG> Expected;
    };
    const std::vector<Case> cases = {
        {"5.15.0-91-generic", true, {5, 15, 0, 91, 0, 0, 0, 0}},
        {"5.4.0-42.46-generic", true, {5, 4, 0, 42, 46, 0, 0, 0}},
        {"4.18.0-513.5.1.el8_9.x86_64", true, {4, 18, 0, 513, 5, 1, 0, 0}},
        {"1.2.3-4.5.6.7.8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"6.1.0", true, {6, 1, 0, 0, 0, 0, 0, 0}},
        {"5.10", true, {5, 10, 0, 0, 0, 0, 0, 0}},
        {"6.18.44-fc-v2633", true, {6, 18, 44, 0, 0, 0, 0, 0}},
        {"5", false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"generic", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        KernelVersion v(9, 9, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(v.Parse(c.Text), c.Valid) << c.Text;
        EXPECT_EQ(v.m_Valid, c.Valid) << c.Text;
        EXPECT_EQ(Components(v), c.Expected) << c.Text;
        EXPECT_EQ(trace.Contains("Could not parse kernel-version from string: '" + std::string(c.Text) + "'"),
                  !c.Valid)
            << c.Text;
    }
}

TEST(KernelVersionTest, ComparisonIsLexicographicOverAllEightComponents)
{
    const KernelVersion v5_4_0_99(5, 4, 0, 99);
    const KernelVersion v5_4_0_100(5, 4, 0, 100);
    const KernelVersion v5_4_0(5, 4, 0);
    const KernelVersion v5_4_0_1(5, 4, 0, 1);
    const KernelVersion v6(6, 0, 0);
    const KernelVersion last(5, 4, 0, 1, 0, 0, 0, 2);

    EXPECT_TRUE(IsGreater(v5_4_0_100, v5_4_0_99));
    EXPECT_TRUE(IsLess(v5_4_0_99, v5_4_0_100));
    EXPECT_TRUE(IsLess(v5_4_0, v5_4_0_1));
    EXPECT_TRUE(IsLess(v5_4_0_100, v6));
    EXPECT_TRUE(IsLess(v5_4_0_1, last)); // the eighth component counts too
    EXPECT_FALSE(Equals(v5_4_0_1, last));

    KernelVersion same(5, 4, 0, 99);
    EXPECT_TRUE(Equals(v5_4_0_99, same));
    EXPECT_TRUE(IsLessOrEqual(v5_4_0_99, same));
    EXPECT_TRUE(IsGreaterOrEqual(v5_4_0_99, same));
    EXPECT_FALSE(IsLess(v5_4_0_99, same));
    EXPECT_FALSE(IsGreater(v5_4_0_99, same));

    // The valid flag is not part of the order.
    KernelVersion invalid;
    KernelVersion zero(0, 0, 0);
    EXPECT_TRUE(Equals(invalid, zero));

    KernelVersion copy;
    copy.Copy(last);
    EXPECT_EQ(Components(copy), Components(last));
}

TEST_F(KernelVersionFiles, SignatureFileGivesTheTextAfterTheLastBlank)
{
    KernelVersion v = ReadVersionSignature(Write("sig", "Ubuntu 5.4.0-42.46-generic 5.4.44\n").c_str());
    EXPECT_TRUE(v.m_Valid);
    EXPECT_EQ(Components(v), (std::vector<ULONG>{5, 4, 44, 0, 0, 0, 0, 0}));

    {
        qv::testing::TraceCapture trace;
        KernelVersion none = ReadVersionSignature(Missing().c_str());
        EXPECT_FALSE(none.m_Valid);
        EXPECT_EQ(trace.Text(), ""); // a missing file is not worth a line
    }
    {
        qv::testing::TraceCapture trace;
        KernelVersion blankless = ReadVersionSignature(Write("nospace", "5.4.44\n").c_str());
        EXPECT_FALSE(blankless.m_Valid);
        EXPECT_TRUE(trace.Contains("Unexpected version signature file content"));
    }
}

TEST_F(KernelVersionFiles, DistributionVersionPrefersSignatureThenDebianThenRelease)
{
    const std::string signature = Write("sig", "Ubuntu 5.4.0-42.46-generic 5.4.44\n");
    struct Case {
        const char *Name;
        std::string SignaturePath;
        const char *Release;
        const char *Version;
        std::vector<ULONG> Expected;
    };
    const std::vector<Case> cases = {
        {"signature wins", signature, "5.4.0-42-generic", "#46-Ubuntu SMP", {5, 4, 44, 0, 0, 0, 0, 0}},
        {"debian", Missing(), "4.19.0-9-amd64", "#1 SMP Debian 4.19.118-2 (2020-04-29)", {4, 19, 118, 2, 0, 0, 0, 0}},
        {"release", Missing(), "6.1.0", "#1 SMP PREEMPT_DYNAMIC", {6, 1, 0, 0, 0, 0, 0, 0}},
        {"garbled signature falls back", Write("bad", "Ubuntu garbage\n"), "6.1.0", "#1 SMP",
         {6, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        struct utsname name = MakeUname(c.Release, c.Version);
        KernelVersion v = GetDistributionKernelVersion(&name, c.SignaturePath.c_str());
        EXPECT_TRUE(v.m_Valid) << c.Name;
        EXPECT_EQ(Components(v), c.Expected) << c.Name;
    }

    struct utsname hopeless = MakeUname("custom", "#1");
    EXPECT_FALSE(GetDistributionKernelVersion(&hopeless, Missing().c_str()).m_Valid);
}

TEST(KernelVersionTest, RunningKernelMatchesUname)
{
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    KernelVersion expected = GetDistributionKernelVersion(&name, QV_KERNEL_VERSION_SIGNATURE_PATH);
    ASSERT_TRUE(expected.m_Valid) << name.release;

    KernelVersion running;
    ASSERT_EQ(GetKernelVersion(&running), STATUS_SUCCESS);
    EXPECT_TRUE(running.m_Valid);
    EXPECT_TRUE(Equals(running, expected));

    KernelVersion fromRelease;
    ASSERT_TRUE(fromRelease.Parse(name.release));
    if (!std::filesystem::exists(QV_KERNEL_VERSION_SIGNATURE_PATH) && strstr(name.version, "Debian ") == nullptr) {
        EXPECT_TRUE(Equals(running, fromRelease));
    }
    EXPECT_EQ(running.Major(), fromRelease.Major());
    EXPECT_GE(running.Major(), 3u);
}

TEST_F(KernelVersionFiles, RunningKernelWithADistributionSignature)
{
    fs::create_directories(m_Dir / "proc");
    Write("proc/version_signature", "Ubuntu 5.15.0-91.101-generic 5.15.131\n");
    QvSetHostFactsRoot(m_Dir.c_str());
    KernelVersion running;
    NTSTATUS status = GetKernelVersion(&running);
    QvSetHostFactsRoot(nullptr);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Components(running), (std::vector<ULONG>{5, 15, 131, 0, 0, 0, 0, 0}));
}
