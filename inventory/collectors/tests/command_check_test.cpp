#include "inventory/collectors/command_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "inventory/collectors/tests/collector_test_support.h"

namespace VCI {
namespace {

using testing::SafeFolder;

struct Verdict {
    bool Allowed;
    std::string Text;
};

Verdict Check(const std::string &path, bool refuseSetuid = true)
{
    VciString error = MakeVciString();
    VciString command(path.data(), path.size(), PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
    const bool allowed = ValidateCommand(refuseSetuid, command, error);
    return {allowed, std::string(error.data(), error.size())};
}

// 64 bytes: the ELF magic and the given object-file type.
std::string ElfHeader(USHORT type)
{
    std::string header(64, '\0');
    memcpy(header.data(),
           "\x7f"
           "ELF",
           4);
    memcpy(header.data() + 16, &type, 2);
    return header;
}

class CommandCheckKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Folder.Ok()) {
            GTEST_SKIP() << "needs root to make a root-owned folder under /opt";
        }
    }
    SafeFolder m_Folder;
};

TEST_F(CommandCheckKernelTest, RefusalsByPlaceNameAndMode)
{
    const std::string echo = m_Folder.Copy("/usr/bin/echo", "echo", 0755);
    const std::string setuid = m_Folder.Copy("/usr/bin/echo", "echo-setuid", 04755);
    const std::string writable = m_Folder.Copy("/usr/bin/echo", "echo-open", 04757);
    const std::string groupWritable = m_Folder.Copy("/usr/bin/echo", "echo-group", 0775);
    const std::string foreign = m_Folder.Copy("/usr/bin/echo", "echo-foreign", 0755);
    ASSERT_EQ(chown(foreign.c_str(), 1000, 1000), 0);
    const std::string noOwnerExecute = m_Folder.Copy("/usr/bin/echo", "echo-0011", 0011);
    ASSERT_EQ(symlink("/bin/sh", (m_Folder / "sh-link").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", (m_Folder / "tmp-link").c_str()), 0);
    struct Case {
        std::string Path;
        bool RefuseSetuid;
        std::string Text; // empty: allowed
    };
    const Case cases[] = {
        {echo, true, ""},
        {m_Folder / "missing", true,
         "Failed to resolve canonical path for: " + (m_Folder / "missing") + " (error: No such file or directory)"},
        {"/usr/bin/env", true, "Command is an execution facilitator: /usr/bin/env"},
        {"/usr/bin/sudo", true,
         access("/usr/bin/sudo", F_OK) == 0 ? "Command is an execution facilitator: /usr/bin/sudo"
                                            : "Failed to resolve canonical path for: "
                                              "/usr/bin/sudo (error: No such file or directory)"},
        {"/bin/bash", true, "Command is a shell: " + std::filesystem::canonical("/bin/bash").string()},
        {m_Folder / "sh-link", true, "Command is a shell: " + std::filesystem::canonical("/bin/sh").string()},
        {m_Folder / "tmp-link", true, "Command in unsafe directory: /tmp"},
        {setuid, true, "Command has setuid/setgid bits set: " + setuid},
        {setuid, false, ""},
        {writable, false, "Command is world-writable: " + writable},
        {writable, true, "Command is world-writable: " + writable},
        {groupWritable, true, "Command or a folder above it is writable by group or others: " + groupWritable},
        {foreign, true, "Command or a folder above it is not owned by root: " + foreign},
        {noOwnerExecute, true, "File is not executable: " + noOwnerExecute},
        {m_Folder.Path(), true, "Not a regular file: " + m_Folder.Path()},
    };
    for (const Case &c : cases) {
        const Verdict verdict = Check(c.Path, c.RefuseSetuid);
        EXPECT_EQ(verdict.Allowed, c.Text.empty()) << c.Path;
        EXPECT_EQ(verdict.Text, c.Text) << c.Path;
    }
}

TEST_F(CommandCheckKernelTest, UnsafeFoldersAreWholeComponents)
{
    // A root-level folder whose name only begins with an unsafe one.
    std::string pattern = "/tmpqvcoll.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    chmod(pattern.c_str(), 0755);
    const std::string program = pattern + "/echo";
    std::filesystem::copy_file("/usr/bin/echo", program);
    chmod(program.c_str(), 0755);
    const Verdict verdict = Check(program);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    EXPECT_TRUE(verdict.Allowed) << verdict.Text;
}

TEST_F(CommandCheckKernelTest, FileContentsAndSizes)
{
    const std::string tooSmall = m_Folder.Write("small", ElfHeader(2).substr(0, 63), 0755);
    const std::string header = m_Folder.Write("header", ElfHeader(2), 0755);
    const std::string pie = m_Folder.Write("pie", ElfHeader(3), 0755);
    const std::string relocatable = m_Folder.Write("object", ElfHeader(1), 0755);
    const std::string core = m_Folder.Write("core", ElfHeader(4), 0755);
    const std::string script = m_Folder.Write("script", "#!/bin/sh\necho hi\n" + std::string(64, '#'), 0755);
    // Sparse files at and one byte over the size bound.
    const std::string largest = m_Folder.Write("largest", ElfHeader(2), 0755);
    ASSERT_EQ(truncate(largest.c_str(), COMMAND_FILE_MAXIMUM), 0);
    const std::string tooLarge = m_Folder.Write("large", ElfHeader(2), 0755);
    ASSERT_EQ(truncate(tooLarge.c_str(), COMMAND_FILE_MAXIMUM + 1), 0);
    struct Case {
        std::string Path;
        std::string Text;
    };
    const Case cases[] = {
        {tooSmall, "File too small to be an ELF executable: " + tooSmall},
        {header, ""},
        {pie, ""},
        {relocatable, "Not an executable ELF type: " + relocatable},
        {core, "Not an executable ELF type: " + core},
        {script, "Invalid ELF magic number: " + script},
        {largest, ""},
        {tooLarge, "File too large to safely validate: " + tooLarge},
    };
    for (const Case &c : cases) {
        const Verdict verdict = Check(c.Path);
        EXPECT_EQ(verdict.Allowed, c.Text.empty()) << c.Path;
        EXPECT_EQ(verdict.Text, c.Text) << c.Path;
    }
}

// With the owner's execute bit set, a user who may not run the file is
// told so with the system's reason; the owner bit clear stays the plain
// refusal whoever asks.
TEST_F(CommandCheckKernelTest, ExecutableByTheCurrentUser)
{
    const std::string ownerOnly = m_Folder.Copy("/usr/bin/echo", "echo-0700", 0700);
    const std::string others = m_Folder.Copy("/usr/bin/echo", "echo-0011", 0011);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        std::string texts;
        for (const std::string &path : {ownerOnly, others}) {
            texts += Check(path).Text + "\n";
        }
        const ssize_t written = write(answer[1], texts.data(), texts.size());
        _exit(written == static_cast<ssize_t>(texts.size()) ? 0 : 3);
    }
    close(answer[1]);
    std::string texts;
    char buffer[512];
    ssize_t got;
    while ((got = read(answer[0], buffer, sizeof(buffer))) > 0) {
        texts.append(buffer, static_cast<size_t>(got));
    }
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(texts, "File is not executable by current user: " + ownerOnly +
                         " (error: Permission denied)\nFile is not executable: " + others + "\n");
}

TEST(CommandCheckEmptyTest, EmptyCommandIsRefusedWithoutText)
{
    const Verdict verdict = Check("");
    EXPECT_FALSE(verdict.Allowed);
    EXPECT_EQ(verdict.Text, "");
}

} // namespace
} // namespace VCI
