// PlainHash over the file subsystem's hash contexts and the host's bound
// OpenSSL: the digests equal the coreutils', and the library's FIPS refusal of
// MD5 fails the run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/files/plain_hash.h"
#include "runtime/testing/digest_files.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/tls_library.h"

namespace {

using qv::testing::WidePath;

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
    std::string Write(const std::string &name, const std::string &data)
    {
        return qv::testing::WriteFile(m_Root.Path(), name, data);
    }
    static std::string Result(PlainHash &hasher, ULONG id) { return qv::testing::DigestResult(hasher, id); }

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
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_MD5), STATUS_SUCCESS);
    std::string path = Write("a", "abc");
    EXPECT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("MD5 is unavailable in FIPS mode"));
    EXPECT_TRUE(cap.Contains("Couldn't initialize with hash alg 1: STATUS=0xC00000BB"));
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_MD5, &digest), STATUS_NO_MORE_FILES);

    // SHA-256 alone still works.
    PlainHash sha;
    ASSERT_EQ(sha.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(sha.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Result(sha, HASH_ALGORITHM_SHA256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
