#include "inventory/interpreter/store_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

using namespace VCI::testing;
namespace fs = std::filesystem;

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Entries(const fs::path &folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(StoreFilesTest, ExactReads)
{
    qv::testing::TempRoot temp;
    WriteFile(temp.Path() / "s.db", "0123456789");
    StoreFileReader reader((temp.Path() / "s.db").string());
    EXPECT_EQ(StoreFileReader((temp.Path() / "none").string()).Open(), static_cast<NTSTATUS>(0xC0000034));
    ASSERT_EQ(reader.Open(), 0);
    char buffer[16] = {};
    EXPECT_EQ(reader.ReadAll(buffer, 0), 0);
    EXPECT_EQ(reader.ReadAll(buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(reader.ReadAll(buffer, 16), STATUS_END_OF_FILE);
    EXPECT_EQ(std::string(buffer, 6), "456789");
}

// A temporary of the fixed name left by a crash no longer wedges the
// writes; the target is replaced whole and nothing else stays behind.
TEST(StoreFilesTest, StaleTemporaryDoesNotWedgeTheWrite)
{
    qv::testing::TempRoot temp;
    const fs::path target = temp.Path() / "store/s.db";
    WriteFile(target, "old");
    WriteFile(temp.Path() / "store/s.db.tmp", "left by a crash");
    AtomicFileWriter writer(target.string());
    ASSERT_EQ(writer.Open(), 0);
    ASSERT_EQ(writer.WriteAll("new bytes", 9), 0);
    EXPECT_EQ(Read(target), "old");
    ASSERT_EQ(writer.Commit(), 0);
    EXPECT_EQ(Read(target), "new bytes");
    EXPECT_EQ(Entries(temp.Path() / "store"), 1u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A stale name that is a link is left alone, and what it names too.
    WriteFile(temp.Path() / "victim", "keep");
    Link((temp.Path() / "victim").string(), temp.Path() / "store/s.db.tmp");
    AtomicFileWriter again(target.string());
    ASSERT_EQ(again.Open(), 0);
    ASSERT_EQ(again.WriteAll("v3", 2), 0);
    ASSERT_EQ(again.Commit(), 0);
    EXPECT_EQ(Read(target), "v3");
    EXPECT_EQ(Read(temp.Path() / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(temp.Path() / "store/s.db.tmp"));

    // Discarded: the target is untouched and no temporary remains.
    fs::remove(temp.Path() / "store/s.db.tmp");
    {
        AtomicFileWriter dropped(target.string());
        ASSERT_EQ(dropped.Open(), 0);
        ASSERT_EQ(dropped.WriteAll("never", 5), 0);
    }
    EXPECT_EQ(Read(target), "v3");
    EXPECT_EQ(Entries(temp.Path() / "store"), 1u);
}

TEST(StoreFilesTest, KillBeforeTheRenameKeepsTheOldTarget)
{
    qv::testing::TempRoot temp;
    const fs::path target = temp.Path() / "s.db";
    WriteFile(target, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFileWriter writer(target.string());
        if (writer.Open() != 0 || writer.WriteAll("half-written", 12) != 0) {
            _exit(2);
        }
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Read(target), "old");
    AtomicFileWriter writer(target.string());
    ASSERT_EQ(writer.Open(), 0);
    ASSERT_EQ(writer.WriteAll("next", 4), 0);
    ASSERT_EQ(writer.Commit(), 0);
    EXPECT_EQ(Read(target), "next");
    EXPECT_FALSE(fs::exists(temp.Path() / "s.db.tmp"));
}

TEST(StoreFilesTest, CommitWithoutOpenFails)
{
    qv::testing::TempRoot temp;
    AtomicFileWriter writer((temp.Path() / "x").string());
    EXPECT_EQ(writer.Commit(), static_cast<NTSTATUS>(0xC0000001));
    EXPECT_FALSE(fs::exists(temp.Path() / "x"));
}

} // namespace
} // namespace VCI
