// Result file names and the upload file, read back byte by byte; the
// clean-up of the results and download folders.

#include "companions/scanner/scanner_results.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const UCHAR kId[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string Read(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <typename T>
T At(const std::string &bytes, size_t offset)
{
    T value;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

ULONG64 NowMs()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_usec) / 1000;
}

class ScanResultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Dir = std::filesystem::temp_directory_path() / ("qvxvbres." + std::to_string(getpid()));
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        m_Files = ResultFilesParams::Create();
        m_Upload = (m_Dir / (FormatRequestId(kId) + ".upload")).string();
    }
    void TearDown() override
    {
        m_Files->Release();
        std::filesystem::remove_all(m_Dir);
    }
    std::string Dir() const { return m_Dir.string() + "/"; }
    void Write(const std::string &name, const std::string &bytes) { std::ofstream(m_Dir / name) << bytes; }

    // Checks one section header and gives the offset after it.
    void ExpectHeader(const std::string &upload, size_t at, UCHAR flags, UCHAR kind, ULONG64 end, ULONG64 before)
    {
        ASSERT_GE(upload.size(), at + SCANNER_UPLOAD_HEADER_SIZE);
        EXPECT_EQ(At<UCHAR>(upload, at), 2);
        EXPECT_EQ(At<USHORT>(upload, at + 1), 44);
        EXPECT_EQ(At<UCHAR>(upload, at + 3), flags);
        EXPECT_EQ(upload.substr(at + 4, 7), std::string(7, '\0'));
        EXPECT_EQ(memcmp(upload.data() + at + 11, kId, 16), 0);
        const ULONG64 created = At<ULONG64>(upload, at + 27);
        EXPECT_GE(created, before);
        EXPECT_LE(created, NowMs());
        EXPECT_EQ(At<UCHAR>(upload, at + 35), kind);
        EXPECT_EQ(At<ULONG64>(upload, at + 36), end);
    }

    std::filesystem::path m_Dir;
    ResultFilesParams *m_Files = nullptr;
    std::string m_Upload;
};

TEST_F(ScanResultsTest, NamesFollowTheRequestId)
{
    EXPECT_EQ(FormatRequestId(kId), "{00112233-4455-6677-8899-aabbccddeeff}");
    ASSERT_EQ(m_Files->PrepareResultFilePaths("/r/", kId), STATUS_SUCCESS);
    EXPECT_EQ(m_Files->m_Results.m_FilePath, "/r/{00112233-4455-6677-8899-aabbccddeeff}.xml");
    EXPECT_EQ(m_Files->m_Results.m_AuthTagPath, "");
    EXPECT_EQ(m_Files->m_ScanLog.m_FilePath, "/r/nmap_log.txt");
    EXPECT_EQ(m_Files->m_DebugLog.m_FilePath, "");
    m_Files->m_Protected = true;
    ASSERT_EQ(m_Files->PrepareResultFilePaths("/r/", kId), STATUS_SUCCESS);
    EXPECT_EQ(m_Files->m_Results.m_AuthTagPath, "/r/{00112233-4455-6677-8899-aabbccddeeff}.xml.tag");
    EXPECT_EQ(m_Files->m_DebugLog.m_FilePath, "/r/nmap_log.debug");
    EXPECT_EQ(m_Files->m_DebugLog.m_AuthTagPath, "/r/nmap_log.debug.tag");
}

TEST_F(ScanResultsTest, MissingResultGivesOneLogSection)
{
    ASSERT_EQ(m_Files->PrepareResultFilePaths(Dir(), kId), STATUS_SUCCESS);
    const std::string log(500, 'L');
    Write("nmap_log.txt", log);
    const ULONG64 before = NowMs();
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    const std::string upload = Read(m_Upload);
    ASSERT_EQ(upload.size(), 544u);
    ExpectHeader(upload, 0, 0, SCANNER_SECTION_LOG, 544, before);
    EXPECT_EQ(upload.substr(44), log);
}

TEST_F(ScanResultsTest, SectionsFollowEachOtherAndEmptySourcesAreLeftOut)
{
    ASSERT_EQ(m_Files->PrepareResultFilePaths(Dir(), kId), STATUS_SUCCESS);
    const std::string xml = "<nmaprun>" + std::string(5000, 'x') + "</nmaprun>";
    Write(FormatRequestId(kId) + ".xml", xml);
    Write("nmap_log.txt", "log");
    const ULONG64 before = NowMs();
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    std::string upload = Read(m_Upload);
    const ULONG64 first = 44 + xml.size();
    ASSERT_EQ(upload.size(), first + 47);
    ExpectHeader(upload, 0, 0, SCANNER_SECTION_RESULT, first, before);
    EXPECT_EQ(upload.substr(44, xml.size()), xml);
    ExpectHeader(upload, first, 0, SCANNER_SECTION_LOG, first + 47, before);
    EXPECT_EQ(upload.substr(first + 44), "log");

    Write("nmap_log.txt", "");
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    EXPECT_EQ(Read(m_Upload).size(), first);
}

TEST_F(ScanResultsTest, ProtectedSectionsCarryNonceAndTagOrAreRolledBack)
{
    m_Files->m_Protected = true;
    ASSERT_EQ(m_Files->PrepareResultFilePaths(Dir(), kId), STATUS_SUCCESS);
    Write(FormatRequestId(kId) + ".xml", "sealed-result");
    Write(FormatRequestId(kId) + ".xml.tag", "TAGTAGTAGTAGTAGT");
    Write("nmap_log.debug", "sealed-debug");
    Write("nmap_log.debug.tag", "DTAGDTAGDTAGDTAG");
    Write("nmap_log.txt", "plain");
    // No nonces: both protected sections are rolled back.
    const ULONG64 before = NowMs();
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    std::string upload = Read(m_Upload);
    ASSERT_EQ(upload.size(), 49u);
    ExpectHeader(upload, 0, 0, SCANNER_SECTION_LOG, 49, before);

    const std::string nonce = "NONCE-12byte";
    m_Files->m_Results.m_Nonce.assign(nonce.begin(), nonce.end());
    m_Files->m_DebugLog.m_Nonce.assign(nonce.begin(), nonce.end());
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    upload = Read(m_Upload);
    const ULONG64 first = 44 + 12 + 13 + 16;
    const ULONG64 second = first + 44 + 12 + 12 + 16;
    ASSERT_EQ(upload.size(), second + 49);
    ExpectHeader(upload, 0, 2, SCANNER_SECTION_RESULT, first, before);
    EXPECT_EQ(upload.substr(44, first - 44), nonce + "sealed-result" + "TAGTAGTAGTAGTAGT");
    ExpectHeader(upload, first, 2, SCANNER_SECTION_LOG, second, before);
    EXPECT_EQ(upload.substr(first + 44, second - first - 44), nonce + "sealed-debug" + "DTAGDTAGDTAGDTAG");
    ExpectHeader(upload, second, 0, SCANNER_SECTION_LOG, second + 49, before);

    // A nonce of another length fails its section only.
    m_Files->m_Results.m_Nonce.resize(11);
    ASSERT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_SUCCESS);
    EXPECT_EQ(Read(m_Upload).size(), (second - first) + 49);
}

TEST_F(ScanResultsTest, EmptyUploadIsDeletedAndFails)
{
    ASSERT_EQ(m_Files->PrepareResultFilePaths(Dir(), kId), STATUS_SUCCESS);
    EXPECT_EQ(BuildUploadFile(kId, m_Upload, *m_Files), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(std::filesystem::exists(m_Upload));
}

TEST_F(ScanResultsTest, CleanUpRemovesResultsButKeepsTheScanLog)
{
    m_Files->m_Protected = true;
    ASSERT_EQ(m_Files->PrepareResultFilePaths(Dir(), kId), STATUS_SUCCESS);
    for (const char *name : {"nmap_log.txt", "nmap_log.debug", "nmap_log.debug.tag"}) {
        Write(name, "x");
    }
    Write(FormatRequestId(kId) + ".xml", "x");
    RemoveResultFiles(m_Files);
    EXPECT_TRUE(std::filesystem::exists(m_Dir / "nmap_log.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "nmap_log.debug"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / (FormatRequestId(kId) + ".xml")));
    EXPECT_FALSE(m_Files->m_Protected);
    EXPECT_EQ(m_Files->m_ScanLog.m_FilePath, "");

    ASSERT_EQ(RemoveDirectoryFiles(Dir()), STATUS_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_empty(m_Dir));

    std::filesystem::create_directories(m_Dir / "Scripts" / "deep");
    Write("Scripts/deep/a.nse", "x");
    Write("NMAP.ZIP", "x");
    Write("sarnel-xvb-scanner", "x");
    std::filesystem::create_directories(m_Dir / "elsewhere");
    std::filesystem::create_directory_symlink(m_Dir / "elsewhere", m_Dir / "nselib");
    Write("elsewhere/keep", "x");
    ASSERT_EQ(RemovePackageFiles(Dir()), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "Scripts"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "NMAP.ZIP"));
    EXPECT_FALSE(std::filesystem::is_symlink(m_Dir / "nselib"));
    EXPECT_TRUE(std::filesystem::exists(m_Dir / "elsewhere" / "keep"));
    EXPECT_TRUE(std::filesystem::exists(m_Dir / "sarnel-xvb-scanner"));
}

// A copy onto a full file system fails with its status; the pages are
// reserved before the copy stores into the map, where a full disk would
// otherwise raise SIGBUS and end the sensor. Runs in a child with its own
// mount namespace and a 1 MiB tmpfs.
TEST(ScanResultsKernelTest, CopyOntoAFullFileSystemFailsInsteadOfFaulting)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qvxvbfull." + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "small");
    {
        std::ofstream source(dir / "source", std::ios::binary);
        const std::string block(1 << 20, 's');
        for (int i = 0; i < 4; ++i) {
            source << block;
        }
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m") != 0) {
            _exit(77);
        }
        const int source = open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
        const int target = open((dir / "small" / "out.upload").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const NTSTATUS status = source >= 0 && target >= 0 ? CopyFileInto(source, target, 44) : STATUS_SUCCESS;
        _exit(status == STATUS_UNSUCCESSFUL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the copy ended the process with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy onto a full file system did not fail";
}

} // namespace
