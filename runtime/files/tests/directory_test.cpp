#include "runtime/files/directory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::Wide;

using qv::testing::Narrow;

void Touch(const fs::path &path, const std::string &text = "x") { std::ofstream(path) << text; }

// Sets a file's modification time relative to now.
void SetAge(const fs::path &path, long seconds)
{
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = fs::canonical(m_Root.Path()); }
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }

    qv::testing::TempRoot m_Root;
    qv::testing::TraceCapture m_Trace;
    fs::path m_Dir;
};

// ---- Creating ----------------------------------------------------------------------

TEST_F(DirectoryTest, CreateDirectoryTree)
{
    const mode_t oldMask = umask(0);
    fs::create_directory_symlink(m_Dir / "nowhere", m_Dir / "dangling");
    Touch(m_Dir / "plain");
    struct Case {
        std::string Path;
        BOOLEAN DirectoryOf;
        NTSTATUS Expected;
        std::string Created;  // relative to the folder, empty for none
    };
    const std::vector<Case> cases = {
        {"a/b/c/file", TRUE, STATUS_SUCCESS, "a/b/c"},
        {"d/e/f", FALSE, STATUS_SUCCESS, "d/e/f"},
        {"d/e/f", FALSE, STATUS_SUCCESS, "d/e/f"},  // already there
        {"g//h/", FALSE, STATUS_SUCCESS, "g/h"},
        {"plain/x", FALSE, STATUS_UNSUCCESSFUL, ""},        // not a directory
        {"dangling/a/b", FALSE, STATUS_UNSUCCESSFUL, ""},   // an ancestor cannot be made
    };
    for (const Case &c : cases) {
        const std::string path = (m_Dir / c.Path).string();
        EXPECT_EQ(QvCreateDirectoryTreeAnsi(path.c_str(), c.DirectoryOf), c.Expected) << c.Path;
        if (!c.Created.empty()) {
            struct stat st;
            ASSERT_EQ(stat((m_Dir / c.Created).c_str(), &st), 0) << c.Path;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0770u) << c.Path;
        }
    }
    umask(oldMask);
    EXPECT_FALSE(fs::exists(m_Dir / "a/b/c/file"));
    EXPECT_TRUE(m_Trace.Contains("Could not create directory '" + (m_Dir / "plain/x").string() + "'"));
    EXPECT_TRUE(m_Trace.Contains("Could not create subdirectory '" + (m_Dir / "dangling/a").string() + "'"));

    EXPECT_EQ(QvCreateDirectoryTreeAnsi("/file", TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvCreateDirectoryTreeAnsi("file", TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Zero-length directory after trimming!"));
    EXPECT_EQ(QvCreateDirectoryTreeAnsi(nullptr, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Null input file/directory Path"));
    const std::string tooLong = "/" + std::string(4095, 'x');
    EXPECT_EQ(QvCreateDirectoryTreeAnsi(tooLong.c_str(), FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Path length (4096) more than PATH_MAX (4096)"));

    Wide wide((m_Dir / "w/x/name").string());
    EXPECT_EQ(QvCreateDirectoryTree(&wide.String, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_directory(m_Dir / "w/x"));
}

// ---- Opening and enumerating -----------------------------------------------------------

std::set<std::string> List(DIR *directory, PCUNICODE_STRING pattern)
{
    std::set<std::string> names;
    for (;;) {
        UNICODE_STRING name{};
        NTSTATUS status = QvQueryDirectory(directory, pattern, &name);
        if (status == STATUS_NO_MORE_FILES) {
            EXPECT_EQ(name.Length, 0);
            EXPECT_EQ(name.Buffer, nullptr);
            break;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) {
            break;
        }
        EXPECT_EQ(QvGetPoolHeader(name.Buffer)->TagIndex, QV_TAG_STRING);
        names.insert(Narrow(name));
        RtlFreeUnicodeString(&name);
    }
    return names;
}

TEST_F(DirectoryTest, EnumerateWithAndWithoutPattern)
{
    fs::create_directory(m_Dir / "list");
    for (const char *name : {"a.bin", "b.txt", "c.bin", "sub.bin.d"}) {
        Touch(m_Dir / "list" / name);
    }
    fs::create_directory(m_Dir / "list/dir.bin");
    const std::string path = (m_Dir / "list").string();

    DIR *directory = nullptr;
    ASSERT_EQ(QvOpenDirectoryAnsi(path.c_str(), &directory), STATUS_SUCCESS);
    Wide pattern(std::string("*.bin"));
    EXPECT_EQ(List(directory, &pattern.String), (std::set<std::string>{"a.bin", "c.bin", "dir.bin"}));
    EXPECT_EQ(QvCloseDirectory(directory), STATUS_SUCCESS);

    Wide wide(path);
    ASSERT_EQ(QvOpenDirectory(&wide.String, &directory), STATUS_SUCCESS);
    EXPECT_EQ(List(directory, nullptr),
              (std::set<std::string>{"a.bin", "b.txt", "c.bin", "sub.bin.d", "dir.bin"}));
    UNICODE_STRING name{};
    EXPECT_EQ(QvQueryDirectory(directory, &name), STATUS_NO_MORE_FILES) << "stays at the end";
    EXPECT_EQ(QvCloseDirectory(directory), STATUS_SUCCESS);

    EXPECT_EQ(QvQueryDirectory(nullptr, &name), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(QvQueryDirectory(directory, nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(QvCloseDirectory(nullptr), STATUS_INVALID_PARAMETER_1);
}

TEST_F(DirectoryTest, OpenDirectoryFailures)
{
    Touch(m_Dir / "file");
    DIR *directory = reinterpret_cast<DIR *>(1);
    const std::string missing = (m_Dir / "missing").string();
    EXPECT_EQ(QvOpenDirectoryAnsi(missing.c_str(), &directory), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(directory, nullptr);
    EXPECT_TRUE(m_Trace.Contains("GetRealPathAnsi failed for '" + missing + "'"));
    const std::string file = (m_Dir / "file").string();
    EXPECT_EQ(QvOpenDirectoryAnsi(file.c_str(), &directory), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(m_Trace.Contains("Could not open directory '" + file + "'"));
    EXPECT_EQ(QvOpenDirectoryAnsi(nullptr, &directory), STATUS_INVALID_PARAMETER_1);
}

TEST_F(DirectoryTest, NameThatIsNotUtf8FailsThatQuery)
{
    fs::create_directory(m_Dir / "odd");
    Touch(m_Dir / "odd" / "\xff\xfe");
    DIR *directory = nullptr;
    ASSERT_EQ(QvOpenDirectoryAnsi((m_Dir / "odd").c_str(), &directory), STATUS_SUCCESS);
    UNICODE_STRING name{};
    EXPECT_FALSE(NT_SUCCESS(QvQueryDirectory(directory, &name)));
    EXPECT_EQ(name.Buffer, nullptr);
    EXPECT_TRUE(m_Trace.Contains("Could not convert entry to unicode string"));
    EXPECT_EQ(QvQueryDirectory(directory, &name), STATUS_NO_MORE_FILES);
    QvCloseDirectory(directory);
}

// ---- Removing trees -----------------------------------------------------------------------

class RemoveDirectoryTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        // Outside the removed tree: must survive whatever links point at it.
        fs::create_directories(m_Dir / "outside/keep");
        Touch(m_Dir / "outside/keep/precious");
        Touch(m_Dir / "outside/file");
    }
    void ExpectOutsideIntact()
    {
        EXPECT_TRUE(fs::exists(m_Dir / "outside/keep/precious"));
        EXPECT_TRUE(fs::exists(m_Dir / "outside/file"));
    }
    std::string Tree() const { return (m_Dir / "tree").string(); }
};

TEST_F(RemoveDirectoryTest, RemovesTheTreeButNothingALinkPointsAt)
{
    const fs::path tree = Tree();
    fs::create_directories(tree / "a/b/c");
    Touch(tree / "top");
    Touch(tree / "a/one");
    Touch(tree / "a/b/c/deep");
    fs::create_directory_symlink(m_Dir / "outside/keep", tree / "a/dirlink");
    fs::create_symlink(m_Dir / "outside/file", tree / "a/b/filelink");
    fs::create_symlink(m_Dir / "nowhere", tree / "dangling");

    ASSERT_EQ(QvRemoveDirectoryAnsi(Tree().c_str()), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    ExpectOutsideIntact();
}

TEST_F(RemoveDirectoryTest, ALinkGivenAsThePathIsRemovedItself)
{
    const fs::path link = m_Dir / "link";
    fs::create_directory_symlink(m_Dir / "outside", link);
    ASSERT_EQ(QvRemoveDirectoryAnsi(link.c_str()), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    ExpectOutsideIntact();

    // Through the UTF-16 form, and through a link in the middle of the path.
    fs::create_directories(m_Dir / "real/victim/x");
    fs::create_directory_symlink(m_Dir / "real", m_Dir / "alias");
    Wide wide((m_Dir / "alias/victim").string());
    ASSERT_EQ(QvRemoveDirectory(&wide.String), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(m_Dir / "real/victim"));
    EXPECT_TRUE(fs::exists(m_Dir / "real"));
}

TEST_F(RemoveDirectoryTest, MissingAndNullPaths)
{
    const std::string missing = (m_Dir / "missing").string();
    EXPECT_EQ(QvRemoveDirectoryAnsi(missing.c_str()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(m_Trace.Contains("GetRealPathAnsi failed"));
    EXPECT_EQ(QvRemoveDirectoryAnsi(nullptr), STATUS_INVALID_PARAMETER_1);
    Touch(m_Dir / "file");
    EXPECT_EQ(QvRemoveDirectoryAnsi((m_Dir / "file").c_str()), STATUS_NOT_A_DIRECTORY);
    EXPECT_TRUE(fs::exists(m_Dir / "file"));
}

// A FIFO cannot be removed by this walk, so its directory stays; every other
// entry still goes, and the failure is reported.
TEST_F(RemoveDirectoryTest, AFailingEntryDoesNotStopItsSiblings)
{
    const fs::path tree = Tree();
    for (int i = 0; i < 8; ++i) {
        fs::create_directories(tree / ("sibling" + std::to_string(i)) / "inner");
        Touch(tree / ("sibling" + std::to_string(i)) / "inner/file");
        Touch(tree / ("file" + std::to_string(i)));
    }
    fs::create_directory(tree / "stuck");
    ASSERT_EQ(mkfifo((tree / "stuck/fifo").c_str(), 0600), 0);

    EXPECT_EQ(QvRemoveDirectoryAnsi(Tree().c_str()), STATUS_UNSUCCESSFUL);
    std::set<std::string> left;
    for (const auto &entry : fs::recursive_directory_iterator(tree)) {
        left.insert(fs::relative(entry.path(), tree).string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"stuck", "stuck/fifo"}));
    EXPECT_TRUE(m_Trace.Contains("Could not remove directory at '" + Tree() + "/stuck'"));
}

fs::path MakeChain(const fs::path &base, int levels)
{
    fs::path p = base;
    for (int i = 1; i <= levels; ++i) {
        p /= "d" + std::to_string(i);
    }
    fs::create_directories(p);
    Touch(p / "leaf");
    return p;
}

TEST_F(RemoveDirectoryTest, NestingStopsBelowTheTenthLevel)
{
    const fs::path tree = Tree();
    MakeChain(tree / "deep", 11);  // tree/deep is level 1, d11 level 12
    fs::create_directories(tree / "shallow/x");

    EXPECT_EQ(QvRemoveDirectoryAnsi(Tree().c_str()), STATUS_TOO_MANY_OPENED_FILES);
    fs::path level10 = tree / "deep";
    for (int i = 1; i <= 9; ++i) {
        level10 /= "d" + std::to_string(i);
    }
    EXPECT_TRUE(fs::exists(level10 / "d10/d11/leaf")) << "level 11 is not entered";
    EXPECT_FALSE(fs::exists(tree / "shallow")) << "siblings are still removed";
}

// A failed subtree must not leave the nesting count raised for the siblings
// that follow: a chain of exactly ten levels is always removable.
TEST_F(RemoveDirectoryTest, FailedSubtreesDoNotEatTheNestingBudget)
{
    const fs::path tree = Tree();
    for (int i = 0; i < 10; ++i) {
        const fs::path stuck = tree / ("stuck" + std::to_string(i));
        fs::create_directories(stuck);
        ASSERT_EQ(mkfifo((stuck / "fifo").c_str(), 0600), 0);
    }
    MakeChain(tree / "chain", 9);  // tree/chain is level 1, d9 level 10

    EXPECT_EQ(QvRemoveDirectoryAnsi(Tree().c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(fs::exists(tree / "chain"));
    EXPECT_FALSE(m_Trace.Contains("nesting too deep")) << m_Trace.Text();
}

TEST_F(RemoveDirectoryTest, ImmutableFilesAreCleared)
{
    const fs::path tree = Tree();
    fs::create_directories(tree / "sub");
    Touch(tree / "sub/frozen");
    int fd = open((tree / "sub/frozen").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    if (!set) {
        GTEST_SKIP() << "cannot set the immutable flag here: " << strerror(errno);
    }
    ASSERT_NE(unlink((tree / "sub/frozen").c_str()), 0) << "the flag holds";

    EXPECT_EQ(QvRemoveDirectoryAnsi(Tree().c_str()), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_FALSE(fs::exists(tree));
}

// In a private mount namespace: a file system mounted inside the tree keeps
// its contents.
TEST_F(RemoveDirectoryTest, MountedFileSystemsInsideTheTreeAreLeftAlone)
{
    const fs::path tree = Tree();
    fs::create_directories(tree / "mnt");
    Touch(tree / "other");
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qvtest", (tree / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
            _exit(77);
        }
        Touch(tree / "mnt/inside");
        NTSTATUS status = QvRemoveDirectoryAnsi(tree.c_str());
        bool kept = fs::exists(tree / "mnt/inside");
        bool otherGone = !fs::exists(tree / "other");
        umount((tree / "mnt").c_str());
        _exit(status == STATUS_UNSUCCESSFUL && kept && otherGone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount in a private namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Product-file clean-up ------------------------------------------------------------------

struct Reported {
    BOOLEAN DryRun;
    std::string Path;
    NTSTATUS Status;
    bool operator<(const Reported &o) const { return Path < o.Path; }
    bool operator==(const Reported &o) const
    {
        return DryRun == o.DryRun && Path == o.Path && Status == o.Status;
    }
};

void Collect(PVOID context, BOOLEAN dryRun, PCUNICODE_STRING path, NTSTATUS status)
{
    static_cast<std::set<Reported> *>(context)->insert({dryRun, Narrow(*path), status});
}

class DeleteProductFilesTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        m_Install = m_Root.Path() / "opt";
        for (const char *old : {"GlintwardVCI-1.bin", "glintwardvci-3.bin", "GlintwardVCI-keep.bin", "Other.bin"}) {
            Touch(m_Install / old);
            SetAge(m_Install / old, 7200);
        }
        Touch(m_Install / "GlintwardVCI-2.bin");  // too young
        Touch(m_Install / "GlintwardVCI-future.bin");
        SetAge(m_Install / "GlintwardVCI-future.bin", -7200);
        UnicodeStringList::Add(&m_Exclusions, &m_Excluded.String);
    }
    void TearDown() override
    {
        UnicodeStringList::Free(&m_Exclusions);
        DirectoryTest::TearDown();
    }
    std::string InstallPath(const std::string &name) const { return (m_Install / name).string(); }
    std::set<std::string> Left() const
    {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(m_Install)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path m_Install;
    UnicodeStringList m_Exclusions;
    Wide m_Excluded{"glintwardvci-KEEP.BIN"};
    Wide m_Prefix{"GLINTWARDvci-"};
};

TEST_F(DeleteProductFilesTest, DryRunReportsWithoutDeleting)
{
    std::set<Reported> reported;
    EXPECT_EQ(DeleteProductFiles(&m_Prefix.String, &m_Exclusions, 3600, Collect, &reported, TRUE),
              STATUS_DELETE_DRY_RUN);
    EXPECT_EQ(reported, (std::set<Reported>{{TRUE, InstallPath("GlintwardVCI-1.bin"), STATUS_DELETE_DRY_RUN},
                                            {TRUE, InstallPath("glintwardvci-3.bin"), STATUS_DELETE_DRY_RUN}}));
    EXPECT_EQ(Left().size(), 6u);
}

TEST_F(DeleteProductFilesTest, DeletesOldMatchingFiles)
{
    std::set<Reported> reported;
    EXPECT_EQ(DeleteProductFiles(&m_Prefix.String, &m_Exclusions, 3600, Collect, &reported, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(reported, (std::set<Reported>{{FALSE, InstallPath("GlintwardVCI-1.bin"), STATUS_SUCCESS},
                                            {FALSE, InstallPath("glintwardvci-3.bin"), STATUS_SUCCESS}}));
    EXPECT_EQ(Left(), (std::set<std::string>{"GlintwardVCI-keep.bin", "Other.bin", "GlintwardVCI-2.bin",
                                             "GlintwardVCI-future.bin"}));

    // No prefix, no exclusions, no minimum age, no callback: everything goes,
    // a time in the future included.
    EXPECT_EQ(DeleteProductFiles(nullptr, nullptr, 0, nullptr, nullptr, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Left().empty());
}

TEST_F(DeleteProductFilesTest, AFailedDeletionIsReportedAndTheWalkGoesOn)
{
    fs::create_directory(m_Install / "GlintwardVCI-dir");
    SetAge(m_Install / "GlintwardVCI-dir", 7200);
    std::set<Reported> reported;
    EXPECT_EQ(DeleteProductFiles(&m_Prefix.String, nullptr, 3600, Collect, &reported, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported.count({FALSE, InstallPath("GlintwardVCI-dir"), STATUS_UNSUCCESSFUL}), 1u);
    EXPECT_EQ(Left(), (std::set<std::string>{"GlintwardVCI-dir", "Other.bin", "GlintwardVCI-2.bin",
                                             "GlintwardVCI-future.bin"}));
    EXPECT_TRUE(m_Trace.Contains("Failed to delete '" + InstallPath("GlintwardVCI-dir") + "'"));
}

TEST_F(DeleteProductFilesTest, MissingInstallDirectory)
{
    fs::remove_all(m_Install);
    EXPECT_EQ(DeleteProductFiles(nullptr, nullptr, 0, nullptr, nullptr, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(m_Trace.Contains("Could not open Velmonquist directory"));
}

} // namespace
