// ustar extraction: the header checks, names, modes, times and padding, the
// refusals that keep every entry inside the output directory, and the bounded
// copy buffer.

#include "response/tasks/tar_extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "response/tasks/tests/tar_archive_builder.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TarArchiveBuilder;
using qv::testing::TarEntry;

class TarExtractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_OldUmask = umask(022);
        std::string pattern = (fs::temp_directory_path() / "qvtar.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Root = pattern;
        m_Out = m_Root / "out";
        m_Outside = m_Root / "outside";
        fs::create_directories(m_Out);
        fs::create_directories(m_Outside);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_Root, ignored);
        umask(m_OldUmask);
    }

    NTSTATUS Extract(const std::vector<uint8_t> &archive)
    {
        const fs::path path = m_Root / "archive.tar";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(archive.data()), static_cast<std::streamsize>(archive.size()));
        return ExtractTarArchive(path.c_str(), (m_Out.string() + "/").c_str());
    }

    static std::string Read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static mode_t ModeOf(const fs::path &path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    fs::path m_Root, m_Out, m_Outside;
    mode_t m_OldUmask = 022;
};

TEST_F(TarExtractTest, ArgumentsAreChecked)
{
    const std::string archive = (m_Root / "archive.tar").string();
    std::ofstream(archive).put('\0');
    std::ofstream(m_Root / "file") << "x";
    struct Case {
        const char *Archive;
        std::string Output;
        NTSTATUS Status;
        const char *Message;
    } cases[] = {
        {nullptr, m_Out.string() + "/", STATUS_INVALID_PARAMETER, "Invalid parameter"},
        {archive.c_str(), m_Out.string(), STATUS_INVALID_PARAMETER, "must terminate with a path delimiter"},
        {archive.c_str(), (m_Root / "missing/").string(), STATUS_NO_SUCH_FILE, "Object might not exist"},
        {archive.c_str(), (m_Root / "file").string() + "/", STATUS_NO_SUCH_FILE, "Output directory must exist"},
        {"/nonexistent/archive.tar", m_Out.string() + "/", STATUS_OBJECT_NAME_NOT_FOUND, "Failed to open archive"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(ExtractTarArchive(c.Archive, c.Output.c_str()), c.Status) << c.Output;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Message << "\n" << trace.Text();
    }
    EXPECT_EQ(ExtractTarArchive(archive.c_str(), nullptr), STATUS_INVALID_PARAMETER);
}

// Each archive is a good file followed by one bad entry: the extraction fails
// with the entry's message and the good file stays.
TEST_F(TarExtractTest, BadEntriesStopTheExtraction)
{
    TarEntry gnu{.Name = "gnu", .Magic = "ustar ", .Version = std::string(" \0", 2)};
    TarEntry wrongSum{.Name = "sum", .Checksum = std::string("0000001\0", 8)};
    TarEntry noSum{.Name = "nosum", .Checksum = std::string("        ", 8)};
    TarEntry huge{.Name = "huge", .Size = "40000000000"}; // 4 GiB
    TarEntry longName{.Name = std::string(100, 'n'), .Prefix = std::string(155, 'p')};
    struct Case {
        const char *What;
        TarEntry Entry;
        const char *Message;
    } cases[] = {
        {"gnu header", gnu, "Tar version not supported"},
        {"other magic", {.Name = "m", .Magic = std::string("ustaR\0", 6)}, "Tar format not supported"},
        {"symbolic link", {.Name = "l", .Type = '2'}, "Tar block contains unsupported type"},
        {"hard link", {.Name = "h", .Type = '1'}, "Tar block contains unsupported type"},
        {"old file type", {.Name = "o", .Type = '\0'}, "Tar block contains unsupported type"},
        {"checksum mismatch", wrongSum, "Tar block checksum mismatch"},
        {"checksum without digits", noSum, "Failed to parse checksum"},
        {"size without digits", {.Name = "s", .Size = "xyz"}, "Failed to parse file size"},
        {"4 GiB entry", huge, "is too large"},
        {"no name", {.Name = "", .Prefix = "dir"}, "Block name should exist"},
        {"prefix ending in a slash", {.Name = "f", .Prefix = "dir/"}, "Prefix should terminate with a delimiter"},
        {"256 characters", longName, "Insufficient buffer"},
        {"climbs out", {.Name = "../outside/escaped", .Data = "x"}, "leaves the output directory"},
        {"climbs out in the middle", {.Name = "a/../../outside/x", .Type = '5'}, "leaves the output directory"},
        {"data cut short",
         {.Name = "cut", .Data = std::string(3000, 'c'), .Truncate = true},
         "Failed to read file data"},
        {"mtime without digits", {.Name = "t", .Mtime = "--", .Data = "t"}, "Failed to parse modified time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(m_Out);
        fs::create_directories(m_Out);
        qv::testing::TraceCapture trace;
        TarArchiveBuilder archive;
        archive.Add({.Name = "first", .Data = "kept"}).Add(c.Entry);
        EXPECT_EQ(Extract(archive.Finish()), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        EXPECT_EQ(Read(m_Out / "first"), "kept");
        EXPECT_TRUE(fs::is_empty(m_Outside));
    }
}

TEST_F(TarExtractTest, EndOfArchive)
{
    TarArchiveBuilder archive;
    archive.Add({.Name = "a", .Data = "1"});
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(Extract(archive.Finish(1)), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Failed to read complete tar block : 0 bytes read")) << trace.Text();
    }
    EXPECT_EQ(Extract(archive.Finish(2)), STATUS_SUCCESS);
    // An end block followed by an entry goes on.
    std::vector<uint8_t> bytes = archive.Finish(1);
    TarArchiveBuilder second;
    second.Add({.Name = "b", .Data = "2"});
    const std::vector<uint8_t> rest = second.Finish(2);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    EXPECT_EQ(Extract(bytes), STATUS_SUCCESS);
    EXPECT_EQ(Read(m_Out / "b"), "2");
    // A block cut short.
    std::vector<uint8_t> cut = archive.Finish(0);
    cut.resize(cut.size() + 100, 0);
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Extract(cut), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Failed to read complete tar block : 100 bytes read")) << trace.Text();
}

TEST_F(TarExtractTest, FilesDirectoriesModesAndTimes)
{
    TarArchiveBuilder archive;
    archive.Add({.Name = "dir/", .Type = '5', .Mode = "0000750"})
        .Add({.Name = "file", .Prefix = "dir", .Mode = "0000600", .Data = "hello"})
        .Add({.Name = "./plain", .Mode = "0000000", .Data = "p"})
        .Add({.Name = "deep/er/tree", .Type = '5', .Mode = "0000000"})
        .Add({.Name = "setuid", .Mode = "0004755", .Data = "s"})
        .Add({.Name = "sticky", .Type = '5', .Mode = "0001777"})
        .Add({.Name = "/absolute", .Data = "a"})
        .Add({.Name = "block", .Data = std::string(512, 'b')})
        .Add({.Name = "after-block", .Data = "z"});
    ASSERT_EQ(Extract(archive.Finish()), STATUS_SUCCESS);
    EXPECT_EQ(Read(m_Out / "dir/file"), "hello");
    EXPECT_EQ(ModeOf(m_Out / "dir"), 0750u);
    EXPECT_EQ(ModeOf(m_Out / "dir/file"), 0600u);
    // Mode 0 keeps the creation modes (0640 and 0770 before the umask).
    EXPECT_EQ(ModeOf(m_Out / "plain"), 0640u & ~0022u);
    EXPECT_EQ(ModeOf(m_Out / "deep/er/tree"), 0770u & ~0022u);
    // Only permission bits are restored.
    EXPECT_EQ(ModeOf(m_Out / "setuid"), 0755u);
    EXPECT_EQ(ModeOf(m_Out / "sticky"), 0777u);
    EXPECT_EQ(Read(m_Out / "absolute"), "a");
    // A size that is a multiple of 512 has no padding to skip.
    EXPECT_EQ(Read(m_Out / "block"), std::string(512, 'b'));
    EXPECT_EQ(Read(m_Out / "after-block"), "z");
    struct stat st {};
    ASSERT_EQ(stat((m_Out / "dir/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 014220154437);
}

TEST_F(TarExtractTest, ExistingTargets)
{
    fs::create_directories(m_Out / "empty");
    fs::create_directories(m_Out / "full");
    std::ofstream(m_Out / "full/inner") << "i";
    std::ofstream(m_Out / "was-file") << "old";
    std::ofstream(m_Out / "overwrite") << "old contents, longer";
    TarArchiveBuilder good;
    good.Add({.Name = "empty", .Type = '5', .Mode = "0000705"})
        .Add({.Name = "was-file", .Type = '5', .Mode = "0000700"})
        .Add({.Name = "overwrite", .Data = "new"});
    ASSERT_EQ(Extract(good.Finish()), STATUS_SUCCESS);
    EXPECT_EQ(ModeOf(m_Out / "empty"), 0705u);
    EXPECT_TRUE(fs::is_directory(m_Out / "was-file"));
    EXPECT_EQ(Read(m_Out / "overwrite"), "new");

    qv::testing::TraceCapture trace;
    TarArchiveBuilder full;
    full.Add({.Name = "full", .Type = '5'});
    EXPECT_EQ(Extract(full.Finish()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Could not remove directory at")) << trace.Text();
    EXPECT_EQ(Read(m_Out / "full/inner"), "i");
}

// Symbolic links planted in the output directory are never followed: not at
// the target, not on the way to it, for files and for directories.
TEST_F(TarExtractTest, PlantedSymbolicLinksAreRefused)
{
    std::ofstream(m_Outside / "victim") << "untouched";
    fs::create_symlink(m_Outside / "victim", m_Out / "file-link");
    fs::create_symlink(m_Outside, m_Out / "dir-link");
    fs::create_symlink(m_Outside / "new", m_Out / "dangling");
    struct Case {
        TarEntry Entry;
    } cases[] = {
        {{.Name = "file-link", .Mode = "0000777", .Data = "overwritten"}},
        {{.Name = "dir-link/victim", .Data = "overwritten"}},
        {{.Name = "dir-link/created", .Data = "x"}},
        {{.Name = "dangling", .Data = "x"}},
        {{.Name = "dir-link/sub", .Type = '5'}},
        {{.Name = "dir-link", .Type = '5'}},
        {{.Name = "file-link", .Type = '5'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Entry.Name);
        TarArchiveBuilder archive;
        archive.Add(c.Entry);
        EXPECT_EQ(Extract(archive.Finish()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Read(m_Outside / "victim"), "untouched");
        EXPECT_EQ(ModeOf(m_Outside / "victim"), 0644u);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_Outside), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::is_symlink(m_Out / "file-link"));
    }
}

// A FIFO at the target does not hang the extraction.
TEST_F(TarExtractTest, SpecialFileAtTargetIsRefused)
{
    ASSERT_EQ(mkfifo((m_Out / "fifo").c_str(), 0644), 0);
    TarArchiveBuilder archive;
    archive.Add({.Name = "fifo", .Data = "x"});
    EXPECT_EQ(Extract(archive.Finish()), STATUS_UNSUCCESSFUL);
}

// Entries larger than the copy buffer stream through it: the extraction's
// buffers stay far below the entry size.
TEST_F(TarExtractTest, LargeEntryStreamsThroughOneBuffer)
{
    std::string large(10 * 1024 * 1024 + 1, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 23);
    }
    TarArchiveBuilder archive;
    archive.Add({.Name = "large", .Data = large}).Add({.Name = "small", .Data = "small"});
    const std::vector<uint8_t> bytes = archive.Finish();
    qv::testing::PoolCounters counters;
    ASSERT_EQ(Extract(bytes), STATUS_SUCCESS);
    EXPECT_EQ(Read(m_Out / "large"), large);
    EXPECT_EQ(Read(m_Out / "small"), "small");
    EXPECT_EQ(counters.MaxBytes(QV_TAG_TAR_BUFFER), static_cast<LONG64>(TAR_COPY_CHUNK));
    EXPECT_LT(counters.MaxBytes(QV_TAG_TAR_BUFFER), 1024 * 1024);
    EXPECT_EQ(counters.Bytes(QV_TAG_TAR_BUFFER), 0);
}

// Archives of the usual tool: its ustar form is extracted, its GNU form refused.
TEST_F(TarExtractTest, PythonTarfileArchives)
{
    if (system("python3 -c 'import tarfile' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with tarfile is not available";
    }
    fs::create_directories(m_Root / "src/sub");
    std::ofstream(m_Root / "src/sub/data.txt") << "from python";
    fs::permissions(m_Root / "src/sub/data.txt", fs::perms(0604));
    for (const char *format : {"USTAR_FORMAT", "GNU_FORMAT"}) {
        SCOPED_TRACE(format);
        fs::remove_all(m_Out);
        fs::create_directories(m_Out);
        const std::string command = "cd '" + m_Root.string() +
                                    "' && python3 -c \"import tarfile; t = tarfile.open("
                                    "'py.tar', 'w', format=tarfile." +
                                    format + "); t.add('src', arcname='src'); t.close()\"";
        ASSERT_EQ(system(command.c_str()), 0);
        qv::testing::TraceCapture trace;
        const NTSTATUS status = ExtractTarArchive((m_Root / "py.tar").c_str(), (m_Out.string() + "/").c_str());
        if (std::string(format) == "USTAR_FORMAT") {
            EXPECT_EQ(status, STATUS_SUCCESS) << trace.Text();
            EXPECT_EQ(Read(m_Out / "src/sub/data.txt"), "from python");
            EXPECT_EQ(ModeOf(m_Out / "src/sub/data.txt"), 0604u);
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(trace.Contains("Tar version not supported")) << trace.Text();
        }
    }
}

} // namespace
