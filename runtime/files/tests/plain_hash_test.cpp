#include "runtime/files/plain_hash.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/digest_files.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::Hex;
using qv::testing::Pattern;
using qv::testing::ToolDigest;
using qv::testing::WidePath;

// Real digests from the fake hash services; the path over the bound library
// is tested with the file subsystem.
class PlainHashTest : public ::testing::Test {
protected:
    void SetUp() override { QvInstallHashServices(&m_Services); }
    void TearDown() override { QvInstallHashServices(nullptr); }
    std::string Write(const std::string &name, const std::string &data)
    {
        return qv::testing::WriteFile(m_Root.Path(), name, data);
    }
    static std::string Result(PlainHash &hasher, ULONG id) { return qv::testing::DigestResult(hasher, id); }

    qv::testing::TempRoot m_Root;
    qv::testing::FakeHashServices m_Services;
};

TEST_F(PlainHashTest, ThreeDigestsInOnePassEqualTheCoreutils)
{
    qv::testing::ExpectThreeDigestsEqualTheCoreutils(m_Root.Path());
}

TEST_F(PlainHashTest, OneAlgorithmHandsOutItsDigest)
{
    std::string path = Write("data", Pattern(10000, 7));
    for (ULONG id : {HASH_ALGORITHM_MD5, HASH_ALGORITHM_SHA1, HASH_ALGORITHM_SHA256}) {
        SCOPED_TRACE(id);
        PlainHash hasher;
        ASSERT_EQ(hasher.AddAlgorithm(id), STATUS_SUCCESS);
        PSIZED_BUFFER digest = nullptr;
        ASSERT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, &digest), STATUS_SUCCESS);
        ASSERT_NE(digest, nullptr);
        qv::testing::ToolDigests e = qv::testing::DigestsFromTools(path);
        EXPECT_EQ(Hex(digest), id == 1 ? e.Md5 : id == 2 ? e.Sha1 : e.Sha256);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
}

TEST_F(PlainHashTest, NonAsciiPathHashes)
{
    std::string path = Write("Prüfung-файл-日本語 ☃.bin", Pattern(5000, 3));
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), ToolDigest("sha256sum", path));
}

TEST_F(PlainHashTest, FileAboveTwoGibibytesHashes)
{
    // Sparse: 2 GiB + 5 bytes of which only the last few are written.
    std::string path = (m_Root.Path() / "sparse").string();
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t{2} << 30) + 5;
    if (ftruncate(fd, size) != 0) {
        int error = errno;
        close(fd);
        GTEST_SKIP() << "the temp file system cannot hold a file of 2 GiB + 5 bytes: " << strerror(error);
    }
    ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    close(fd);

    // sha256sum takes as long as the hashing itself: run both at once.
    auto expected = std::async(std::launch::async, [&path] { return ToolDigest("sha256sum", path); });
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    EXPECT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), expected.get());
}

TEST_F(PlainHashTest, Slots)
{
    qv::testing::TraceCapture cap;
    PlainHash hasher;
    EXPECT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    EXPECT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS); // keeps one slot
    EXPECT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_MD5), STATUS_SUCCESS);
    EXPECT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA1), STATUS_SUCCESS);
    EXPECT_FALSE(cap.Contains("full"));
    EXPECT_EQ(hasher.AddAlgorithm(4), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("All hasher slots are full, should never happen!"));

    // Initialize empties the slots for a new choice.
    hasher.Initialize();
    EXPECT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA1), STATUS_SUCCESS);
    PSIZED_BUFFER digest = nullptr;
    std::string path = Write("x", "x");
    ASSERT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, &digest), STATUS_SUCCESS);
    EXPECT_EQ(digest->Size, 20u);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), "status " + std::to_string(0x8000001Au));
}

TEST_F(PlainHashTest, GetResultWithoutADigest)
{
    qv::testing::TraceCapture cap;
    PlainHash hasher;
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_SHA1, &digest), STATUS_NO_MORE_FILES);
    EXPECT_TRUE(cap.Contains("Couldn't find hash with alg id 2"));
    // Added but never run.
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA1), STATUS_SUCCESS);
    EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_SHA1, &digest), STATUS_NO_MORE_FILES);
    EXPECT_EQ(digest, nullptr);
}

TEST_F(PlainHashTest, RefusedCalls)
{
    std::string path = Write("data", "some bytes");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PlainHash hasher;
    PSIZED_BUFFER digest = nullptr;
    struct Case {
        const char *Message;
        NTSTATUS Status;
        ULONG Type;
        bool WithDigest;
        int Algorithms;
    };
    const Case cases[] = {
        {"Bad hash type: 2", STATUS_INVALID_PARAMETER, 2, false, 1},
        {"CalculateFileHash called without adding hash algorithm", STATUS_UNSUCCESSFUL, 1, false, 0},
        {"HashValue parameter not valid with multiple hash algorithms.", STATUS_INVALID_PARAMETER, 1, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Message);
        qv::testing::TraceCapture cap;
        hasher.Initialize();
        for (int i = 0; i < c.Algorithms; ++i) {
            ASSERT_EQ(hasher.AddAlgorithm(static_cast<ULONG>(i + 1)), STATUS_SUCCESS);
        }
        EXPECT_EQ(hasher.HashFd(fd, 10, c.Type, c.WithDigest ? &digest : nullptr), c.Status);
        EXPECT_TRUE(cap.Contains(c.Message)) << cap.Text();
    }
    close(fd);
}

TEST_F(PlainHashTest, MeasuredSizeBoundsTheReadsByChunks)
{
    std::string data = Pattern(10000, 11);
    std::string path = Write("data", data);
    struct Case {
        ULONG64 Size;
        size_t Hashed; // bytes that end up in the digest
    };
    // A size past the end (the file shrank) stops at the end; a smaller size
    // still hashes the whole 4096-byte chunk it ends in.
    const Case cases[] = {{1u << 20, 10000}, {10000, 10000}, {10, 4096}, {4096, 4096}, {4097, 8192}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Size);
        std::string expectedPath = Write("expected", data.substr(0, c.Hashed));
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        PlainHash hasher;
        ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
        EXPECT_EQ(hasher.HashFd(fd, c.Size, PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
        close(fd);
        EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), ToolDigest("sha256sum", expectedPath));
    }
}

TEST_F(PlainHashTest, DescriptorFailures)
{
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher.HashFile(WidePath(Write("ok", "ok")).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);

    qv::testing::TraceCapture cap;
    // A directory is refused; the earlier file's digest is gone.
    EXPECT_EQ(hasher.HashFile(WidePath(m_Root.Path().string()).get(), PLAIN_HASH_TYPE_CONTENT, nullptr),
              STATUS_FILE_IS_A_DIRECTORY);
    PSIZED_BUFFER digest = nullptr;
    EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_SHA256, &digest), STATUS_NO_MORE_FILES);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(hasher.HashFileDescriptor(pipeFds[0], PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("Couldn't seek to end of file " + std::to_string(pipeFds[0]) + ": ERRNO=29"));
    close(pipeFds[0]);
    close(pipeFds[1]);

    std::string missing = (m_Root.Path() / "missing").string();
    EXPECT_EQ(hasher.HashFile(WidePath(missing).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("Couldn't open file: ERRNO=2"));

    // The object stays usable.
    std::string path = Write("again", "again");
    ASSERT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), ToolDigest("sha256sum", path));
}

// A hashing worker handed a FIFO, a device or a pseudo-file directory must
// neither hang nor report the digests of nothing as the file's.
TEST_F(PlainHashTest, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = (m_Root.Path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    struct Case {
        const char *Name;
        std::string Path;
        NTSTATUS Expected;
        const char *Message;
    };
    const Case cases[] = {
        {"FIFO without a writer", fifo, STATUS_FILE_NOT_EXPECTED_TYPE, "Not a regular file, not hashed (mode 010"},
        {"directory", m_Root.Path().string(), STATUS_FILE_IS_A_DIRECTORY, "Not a regular file, not hashed (mode 040"},
        {"procfs directory", "/proc/self", STATUS_FILE_IS_A_DIRECTORY, "Not a regular file, not hashed (mode 040"},
        {"sysfs directory", "/sys/kernel", STATUS_FILE_IS_A_DIRECTORY, "Not a regular file, not hashed (mode 040"},
        {"character device", "/dev/null", STATUS_FILE_NOT_EXPECTED_TYPE, "Not a regular file, not hashed (mode 020"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        struct stat st;
        if (stat(c.Path.c_str(), &st) != 0) {
            ADD_FAILURE() << c.Path << " is missing here";
            continue;
        }
        qv::testing::TraceCapture cap;
        PlainHash hasher;
        ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
        std::future<NTSTATUS> result = std::async(std::launch::async, [&] {
            return hasher.HashFile(WidePath(c.Path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr);
        });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "HashFile blocked on " << c.Path;
            // Release a reader stuck in the FIFO's open so the test can end.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            result.wait();
            if (writer >= 0) {
                close(writer);
            }
            continue;
        }
        EXPECT_EQ(result.get(), c.Expected);
        EXPECT_TRUE(cap.Contains(c.Message)) << cap.Text();
        PSIZED_BUFFER digest = nullptr;
        EXPECT_EQ(hasher.GetResult(HASH_ALGORITHM_SHA256, &digest), STATUS_NO_MORE_FILES);
    }

    // Regular files still hash, and the descriptor reads as before.
    const std::string path = Write("regular", Pattern(10000, 3));
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    ASSERT_EQ(hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Result(hasher, HASH_ALGORITHM_SHA256), ToolDigest("sha256sum", path));
}

TEST_F(PlainHashTest, PathsThatCannotNameAFile)
{
    std::string path = Write("a", "a");
    struct Case {
        const char *Name;
        std::u16string Text;
    };
    std::u16string withNul = std::u16string(path.begin(), path.end()) + u'\0' + u"b";
    const Case cases[] = {
        {"embedded NUL", withNul},
        {"lone surrogate", std::u16string(path.begin(), path.end()) + u'\xD800'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture cap;
        PlainHash hasher;
        ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
        NTSTATUS status = hasher.HashFile(WidePath(c.Text).get(), PLAIN_HASH_TYPE_CONTENT, nullptr);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_TRUE(cap.Contains("Path conversion failure: STATUS=")) << cap.Text();
    }
}

TEST_F(PlainHashTest, OpensAnotherOwnersFileWithoutNoAtime)
{
    // O_NOATIME is refused with EPERM on a file the caller does not own.
    const std::string path = "/etc/passwd";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) {
        GTEST_SKIP() << path << " is not a world-readable file here";
    }
    const std::string expected = ToolDigest("sha256sum", path);
    auto hashAsSelf = [&path, &expected]() {
        PlainHash hasher;
        PSIZED_BUFFER digest = nullptr;
        if (hasher.AddAlgorithm(HASH_ALGORITHM_SHA256) != STATUS_SUCCESS ||
            hasher.HashFile(WidePath(path).get(), PLAIN_HASH_TYPE_CONTENT, &digest) != STATUS_SUCCESS) {
            return false;
        }
        bool same = Hex(digest) == expected;
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        return same;
    };
    if (geteuid() != 0) {
        ASSERT_NE(st.st_uid, geteuid());
        EXPECT_TRUE(hashAsSelf());
        return;
    }
    // Root may skip the access time anywhere: hash as nobody in a child.
    if (st.st_uid == 65534) {
        GTEST_SKIP() << path << " belongs to nobody";
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        _exit(hashAsSelf() ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(PlainHashTest, WithoutHashServices)
{
    QvInstallHashServices(nullptr);
    qv::testing::TraceCapture cap;
    PlainHash hasher;
    ASSERT_EQ(hasher.AddAlgorithm(HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
    EXPECT_EQ(hasher.HashFile(WidePath(Write("a", "a")).get(), PLAIN_HASH_TYPE_CONTENT, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(cap.Contains("Hash services are not installed"));
}

TEST_F(PlainHashTest, RefusedAlgorithmFailsTheRun)
{
    m_Services.RefuseAlgorithm(HASH_ALGORITHM_MD5, STATUS_NOT_SUPPORTED);
    qv::testing::TraceCapture cap;
    qv::testing::ExpectRefusedMd5FailsTheRun(m_Root.Path(), cap);
}

TEST_F(PlainHashTest, VerifyFileSha256)
{
    std::string path = Write("package", Pattern(9000, 5));
    std::string hex = ToolDigest("sha256sum", path);
    ASSERT_EQ(hex.size(), 64u);
    UCHAR bytes[32];
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<UCHAR>(std::stoi(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16));
    }
    WidePath wide(path);

    SIZED_BUFFER expected{32, bytes};
    EXPECT_EQ(VerifyFileSha256(wide.get(), &expected), STATUS_SUCCESS);

    qv::testing::TraceCapture cap;
    bytes[31] ^= 1;
    EXPECT_EQ(VerifyFileSha256(wide.get(), &expected), STATUS_DIGEST_MISMATCH);
    EXPECT_TRUE(cap.Contains("Hash doesn't match!"));
    bytes[31] ^= 1;
    SIZED_BUFFER shorter{20, bytes};
    EXPECT_EQ(VerifyFileSha256(wide.get(), &shorter), STATUS_DIGEST_MISMATCH);

    cap.Clear();
    EXPECT_EQ(VerifyFileSha256(WidePath(path + ".missing").get(), &expected), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(cap.Contains("Couldn't calculate file hash: STATUS=0xC0000001"));
}

} // namespace
