// PlainHash over the file subsystem's hash contexts and the host's bound
// OpenSSL: the digests equal the coreutils', and the library's FIPS refusal of
// MD5 fails the run.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "files/hash_context.h"
#include "runtime/testing/digest_files.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/tls_library.h"

namespace {

// The host's OpenSSL bound and the file subsystem's hash services installed.
class PlainHashOverHashContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_FipsPath = (m_Root.Path() / "fips_enabled").string();
        QvSetFipsSwitchPath(m_FipsPath.c_str());
        Load("0\n");
        QvInstallHashServices(GetFileHashServices());
    }
    void TearDown() override
    {
        QvInstallHashServices(nullptr);
        UnloadTlsLibrary();
        QvSetFipsSwitchPath(nullptr);
    }
    void Load(const char *fips)
    {
        UnloadTlsLibrary();
        std::ofstream(m_FipsPath, std::ios::binary | std::ios::trunc) << fips;
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
    }

    qv::testing::TempRoot m_Root;
    std::string m_FipsPath;
};

TEST_F(PlainHashOverHashContextTest, ThreeDigestsInOnePassEqualTheCoreutils)
{
    qv::testing::ExpectThreeDigestsEqualTheCoreutils(m_Root.Path());
}

TEST_F(PlainHashOverHashContextTest, Md5InFipsModeFailsTheRun)
{
    Load("1\n");
    qv::testing::TraceCapture cap;
    qv::testing::ExpectRefusedMd5FailsTheRun(m_Root.Path(), cap);
    EXPECT_TRUE(cap.Contains("MD5 is unavailable in FIPS mode"));
}

} // namespace
