// sarnel-zip-inspect as the probe runs it: an archive made by Python's
// zipfile on standard input, in an empty working folder that must stay
// empty; the listing, or a refusal with its status on standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "inventory/collectors/zip_protocol.h"
#include "inventory/tools/zip-inspect/zip_listing.h"

extern char **environ;

namespace qv::inventory::zip {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

fs::path MakeTempFolder(const char *tag)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// Runs argv with stdinPath as standard input (a pipe fed with stdinBytes
// when stdinPath is empty) in folder; both outputs are read as they come, and
// a child that outlives the time-out is killed.
RunResult RunProgram(const std::vector<std::string> &argv, const fs::path &folder, const std::string &stdinPath,
                     const std::string &stdinBytes = "")
{
    RunResult result;
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || (stdinPath.empty() && pipe2(in, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (stdinPath.empty()) {
        close(in[0]);
        // The archives fed this way are small: they fit the pipe.
        EXPECT_EQ(write(in[1], stdinBytes.data(), stdinBytes.size()), static_cast<ssize_t>(stdinBytes.size()));
        close(in[1]);
    }
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << args[0] << ": " << spawned;
        close(out[0]);
        close(err[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the program did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(got));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class ZipInspectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Archives = new fs::path(MakeTempFolder("qv-zip-archives"));
        RunResult made =
            RunProgram({QV_PYTHON3, QV_ZIP_ARCHIVE_SCRIPT, s_Archives->string()}, *s_Archives, "/dev/null");
        s_Made = made.Exit == 0;
        if (!s_Made) {
            s_Why = "zipfile archives not made: " + made.Err;
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(*s_Archives, ec);
        delete s_Archives;
        s_Archives = nullptr;
    }
    void SetUp() override
    {
        if (access(QV_PYTHON3, X_OK) != 0) {
            GTEST_SKIP() << "no Python interpreter to make the archives with";
        }
        ASSERT_TRUE(s_Made) << s_Why;
        m_Folder = MakeTempFolder("qv-zip-cwd");
    }
    void TearDown() override
    {
        if (!m_Folder.empty()) {
            std::error_code ec;
            fs::remove_all(m_Folder, ec);
        }
    }

    // The program over one archive; the working folder must stay empty.
    RunResult Inspect(const std::string &archive, const std::vector<std::string> &options)
    {
        std::vector<std::string> argv{QV_ZIP_INSPECT};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult result = RunProgram(argv, m_Folder, (*s_Archives / archive).string());
        EXPECT_TRUE(fs::is_empty(m_Folder)) << "a file was written beside " << archive;
        return result;
    }

    static fs::path *s_Archives;
    static bool s_Made;
    static std::string s_Why;
    fs::path m_Folder;
};

fs::path *ZipInspectTest::s_Archives = nullptr;
bool ZipInspectTest::s_Made = false;
std::string ZipInspectTest::s_Why;

TEST_F(ZipInspectTest, ArchivesAreListed)
{
    struct Case {
        const char *Archive;
        std::vector<std::string> Options;
        std::string Listing;
    };
    const std::string hundredTwenty = [] {
        std::string text;
        for (int i = 0; i < 20; ++i) {
            text += "1.2\n";
        }
        return text;
    }();
    const Case cases[] = {
        {"stored.zip", {"--entry-regex", ""}, "3\na.txt\ndir/\ndir/b.cfg\n"},
        {"stored.zip",
         {"--entry-regex", "\\.cfg$", "--capture-regex", "version=([0-9.]+)"},
         "1\ndir/b.cfg\n3\n0.0\n1.2\n2.4\n"},
        // Without a group the whole match is the capture; a folder has none.
        {"stored.zip",
         {"--entry-regex", "^(a|dir)", "--capture-regex", "^version=[0-9]"},
         "3\na.txt\n1\nversion=1\ndir/\n0\ndir/b.cfg\n3\nversion=0\nversion=1\nversion=2\n"},
        {"deflated.zip",
         {"--entry-regex", "^a\\.txt$", "--capture-regex", "version=([0-9.]+)"},
         "1\na.txt\n20\n" + hundredTwenty},
        {"deflated.zip", {"--entry-regex", "\\.(bin|cfg)$"}, "2\ndir/b.cfg\nc.bin\n"},
        {"deflated.zip", {"--entry-regex", "nothing"}, "0\n"},
        // Sizes in data descriptors after each entry's data.
        {"streamed.zip",
         {"--entry-regex", "", "--capture-regex", "version=(.*)"},
         "2\none.txt\n1\n3.1\ntwo.txt\n5\n3.2\n3.2\n3.2\n3.2\n3.2\n"},
        {"empty.zip", {"--entry-regex", ""}, "0\n"},
        {"empty.zip", {"--entry-regex", "", "--capture-regex", "x"}, "0\n"},
        // Stated sizes right at the limits (the data is not read).
        {"at_limits.zip", {"--entry-regex", "big[03]"}, "2\nbig0.bin\nbig3.bin\n"},
        {"ratio_100.zip", {"--entry-regex", ""}, "1\nr.bin\n"},
        // A stream whose CRC does not fit is only read for its captures.
        {"bad_crc.zip", {"--entry-regex", ""}, "1\na.txt\n"},
        // The longest pattern is accepted.
        {"stored.zip", {"--entry-regex", "a\\.txt$|" + std::string(1016, 'x')}, "1\na.txt\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Archive) + " " + c.Options[1]);
        RunResult run = Inspect(c.Archive, c.Options);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        EXPECT_EQ(run.Out, c.Listing);
        EXPECT_EQ(run.Err, "");
        ZipInspection parsed;
        EXPECT_EQ(ParseZipInspectorOutput(run.Out, c.Options.size() > 2, parsed), STATUS_SUCCESS);
    }
}

TEST_F(ZipInspectTest, CapturesAreBoundedLines)
{
    RunResult run = Inspect("captures.zip", {"--entry-regex", "", "--capture-regex", "key[0-9]*=(.*)"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    ZipInspection parsed;
    ASSERT_EQ(ParseZipInspectorOutput(run.Out, true, parsed), STATUS_SUCCESS);
    ASSERT_EQ(parsed.Entries.size(), 4u);
    // 150 matching lines: the first 100.
    EXPECT_EQ(parsed.Entries[0].Name, "many.txt");
    ASSERT_EQ(parsed.Entries[0].Captures->size(), kMaxCaptures);
    EXPECT_EQ(parsed.Entries[0].Captures->front(), "v0");
    EXPECT_EQ(parsed.Entries[0].Captures->back(), "v99");
    // A match longer than a line is cut at a character's start.
    ASSERT_EQ(parsed.Entries[1].Captures->size(), 1u);
    const std::string &cut = parsed.Entries[1].Captures->front();
    EXPECT_LE(cut.size(), kMaxCaptureLength);
    EXPECT_GT(cut.size(), kMaxCaptureLength - 4);
    EXPECT_EQ(cut.substr(0, 2), "\xc3\xa9");
    EXPECT_NE(static_cast<unsigned char>(cut.back()) & 0xC0, 0x80);
    // Lines of a binary entry: "." stops at a NUL byte; UTF-8 stays as it is.
    EXPECT_EQ(*parsed.Entries[2].Captures, (std::vector<std::string>{"nul", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(parsed.Entries[3].Name, "none.txt");
    EXPECT_TRUE(parsed.Entries[3].Captures->empty());
}

TEST_F(ZipInspectTest, TenThousandEntriesAreListedAndOneMoreIsRefused)
{
    RunResult run = Inspect("many10000.zip", {"--entry-regex", "\\.txt$"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    ZipInspection parsed;
    ASSERT_EQ(ParseZipInspectorOutput(run.Out, false, parsed), STATUS_SUCCESS);
    ASSERT_EQ(parsed.Entries.size(), 10000u);
    EXPECT_EQ(parsed.Entries.back().Name, "f09999.txt");

    run = Inspect("many10001.zip", {"--entry-regex", "\\.txt$"});
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("(0xC000042B)"), std::string::npos) << run.Err;
}

TEST_F(ZipInspectTest, HostileArchivesAreRefused)
{
    struct Case {
        const char *Archive;
        bool WithCaptures;
        const char *Status;
    };
    const Case cases[] = {
        {"bomb_ratio.zip", false, "0xC0000904"},
        {"bomb_entry_size.zip", false, "0xC0000904"},
        {"bomb_archive_size.zip", false, "0xC0000904"},
        {"ratio_over.zip", false, "0xC0000904"},
        {"dotdot.zip", false, "0xC000003B"},
        {"dotdot_inner.zip", false, "0xC000003B"},
        {"backslash.zip", false, "0xC000003B"},
        {"absolute.zip", false, "0xC000003B"},
        {"newline.zip", false, "0xC0000033"},
        {"encrypted.zip", false, "0xC00000BB"},
        {"truncated.zip", false, "0xC0000098"},
        {"short_directory.zip", false, "0xC0000098"},
        {"outside.zip", false, "0xC0000098"},
        {"overlap.zip", false, "0xC0000018"},
        {"bad_crc.zip", true, "0xC000003F"},
        {"lying_size.zip", true, "0xC000003E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Archive);
        std::vector<std::string> options{"--entry-regex", "^zzz"};
        if (c.WithCaptures) {
            options = {"--entry-regex", "", "--capture-regex", "."};
        }
        RunResult run = Inspect(c.Archive, options);
        EXPECT_EQ(run.Exit, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.rfind("sarnel-zip-inspect: refused (", 0), 0u) << run.Err;
        EXPECT_NE(run.Err.find(std::string("(") + c.Status + ")"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "one line: " << run.Err;
    }
}

TEST_F(ZipInspectTest, InputThatIsNoArchive)
{
    // A pipe instead of a file, with nothing or a few bytes in it.
    for (const std::string &bytes : {std::string(), std::string("PK\x05\x06", 4), std::string(100, 'x')}) {
        RunResult run = RunProgram({QV_ZIP_INSPECT, "--entry-regex", ""}, m_Folder, "", bytes);
        EXPECT_EQ(run.Exit, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find("(0xC0000098)"), std::string::npos) << run.Err;
    }
    // A good archive through a pipe reads as from a file.
    std::string archive;
    {
        FILE *file = fopen((*s_Archives / "stored.zip").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
            archive.append(buffer, got);
        }
        fclose(file);
    }
    RunResult run = RunProgram({QV_ZIP_INSPECT, "--entry-regex", "txt"}, m_Folder, "", archive);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Out, "1\na.txt\n");
    EXPECT_TRUE(fs::is_empty(m_Folder));
}

TEST_F(ZipInspectTest, CommandLinesAndPatterns)
{
    struct Case {
        const char *What;
        std::vector<std::string> Options;
        int Exit;
        const char *Status; // in the error line, for exit 1
    };
    const Case cases[] = {
        {"no entry pattern", {}, 2, nullptr},
        {"only a capture pattern", {"--capture-regex", "x"}, 2, nullptr},
        {"an unknown option", {"--entry-regex", "", "--output", "x"}, 2, nullptr},
        {"an option without its value", {"--entry-regex"}, 2, nullptr},
        {"two entry patterns", {"--entry-regex", "a", "--entry-regex", "b"}, 2, nullptr},
        {"a back-reference", {"--entry-regex", "(a)\\1"}, 1, "0xC00000BB"},
        {"a back-reference in the capture", {"--entry-regex", "", "--capture-regex", "(.)\\1"}, 1, "0xC00000BB"},
        {"a pattern of 1025 bytes", {"--entry-regex", std::string(1025, 'a')}, 1, "0xC0000106"},
        {"a broken pattern", {"--entry-regex", "(a"}, 1, "0xC000000D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        RunResult run = Inspect("stored.zip", c.Options);
        EXPECT_EQ(run.Exit, c.Exit) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_FALSE(run.Err.empty());
        if (c.Status != nullptr) {
            EXPECT_NE(run.Err.find(std::string("(") + c.Status + ")"), std::string::npos) << run.Err;
        }
    }
}

TEST(ZipPatternTest, BackReferencesAreFoundOutsideBrackets)
{
    // The C library would take these as back-references in an extended
    // pattern, which is why they are refused before it sees them.
    regex_t probe;
    ASSERT_EQ(regcomp(&probe, "(a)\\1", REG_EXTENDED), 0);
    regfree(&probe);

    const std::pair<const char *, bool> rows[] = {
        {"(a)\\1", true},
        {"(a)(b)\\2x", true},
        {"\\9", true},
        {"[[:digit:]]\\1", true},
        {"\\\\1", false},
        {"[\\1]", false},
        {"[]\\1]", false},
        {"[^]\\1]", false},
        {"[[:alpha:]\\1]", false},
        {"\\0", false},
        {"a\\.b", false},
        {"", false},
        {"[", false},
        {"\\", false},
        {"[]\\1]\\1", true},
    };
    for (const auto &[pattern, found] : rows) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(HasBackReference(pattern), found);
    }
}

} // namespace
} // namespace qv::inventory::zip
