// The program carries the close-on-exec wrappers, so every call below goes
// through them.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/testing/temp_root.h"

// gcc names an AddressSanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QV_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

bool QvLibcNeedsForkProtection(const char *version);
bool QvLibcForkProtectionEnabled();

namespace {

bool IsCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Runs the lister in a child and gives the descriptors it inherited.
std::set<int> DescriptorsInheritedByChild()
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno;
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execl(QV_FD_LISTER, QV_FD_LISTER, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lister status " << status;
    std::set<int> fds;
    std::istringstream lines(output);
    int fd;
    while (lines >> fd) {
        fds.insert(fd);
    }
    return fds;
}

class LibcWrappersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_File = (m_Root.Path() / "data.txt").string();
        std::ofstream(m_File) << "some text\n";
    }

    qv::testing::TempRoot m_Root;
    std::string m_File;
};

const std::string kLongMode = "r" + std::string(30, 'b'); // 31 characters, no "e"

TEST_F(LibcWrappersTest, NothingOpenedThroughAWrapperReachesAnExecutedChild)
{
    struct Opened {
        const char *Wrapper;
        int Fd;
    };
    std::vector<Opened> opened;
    std::vector<FILE *> streams;
    auto stream = [&](const char *wrapper, FILE *f) {
        ASSERT_NE(f, nullptr) << wrapper << ": " << strerror(errno);
        streams.push_back(f);
        opened.push_back({wrapper, fileno(f)});
    };
    const char *path = m_File.c_str();

    opened.push_back({"open", open(path, O_RDONLY)});
    opened.push_back({"open64", open64(path, O_RDONLY)});
    opened.push_back({"openat", openat(AT_FDCWD, path, O_RDONLY)});
    opened.push_back({"openat64", openat64(AT_FDCWD, path, O_RDONLY)});
    opened.push_back({"socket", socket(AF_INET, SOCK_STREAM, 0)});
    opened.push_back({"socket unix", socket(AF_UNIX, SOCK_DGRAM, 0)});
    DIR *directory = opendir(m_Root.Path().c_str());
    ASSERT_NE(directory, nullptr);
    opened.push_back({"opendir", dirfd(directory)});
    stream("fopen r", fopen(path, "r"));
    stream("fopen w+", fopen((m_Root.Path() / "w.txt").c_str(), "w+"));
    stream("fopen long mode", fopen(path, kLongMode.c_str()));
    stream("fopen64", fopen64(path, "r"));
    FILE *reopened = fopen(path, "re");
    ASSERT_NE(reopened, nullptr);
    stream("freopen", freopen(path, "r", reopened));
    FILE *reopened64 = fopen(path, "re");
    ASSERT_NE(reopened64, nullptr);
    stream("freopen64", freopen64(path, "a", reopened64));

    for (const Opened &o : opened) {
        ASSERT_GE(o.Fd, 0) << o.Wrapper;
        EXPECT_TRUE(IsCloseOnExec(o.Fd)) << o.Wrapper;
    }

    // A descriptor made inheritable on purpose shows that the lister sees them.
    int inheritable = dup(opened[0].Fd);
    ASSERT_GE(inheritable, 0);
    ASSERT_EQ(fcntl(inheritable, F_SETFD, 0), 0);

    std::set<int> inherited = DescriptorsInheritedByChild();
    EXPECT_EQ(inherited.count(inheritable), 1u);
    for (const Opened &o : opened) {
        EXPECT_EQ(inherited.count(o.Fd), 0u) << o.Wrapper << " leaked descriptor " << o.Fd;
    }

    close(inheritable);
    for (FILE *f : streams) {
        fclose(f);
    }
    closedir(directory);
    for (size_t i = 0; i < 6; ++i) {
        close(opened[i].Fd);
    }
}

// The program exports its definitions, so libraries' calls bind to them too.
TEST(LibcWrappersExportTest, LibrariesResolveTheProgramsDefinitions)
{
    struct Case {
        const char *Name;
        void *Own;
    };
    const Case cases[] = {
        {"open", reinterpret_cast<void *>(&open)},         {"open64", reinterpret_cast<void *>(&open64)},
        {"openat", reinterpret_cast<void *>(&openat)},     {"openat64", reinterpret_cast<void *>(&openat64)},
        {"opendir", reinterpret_cast<void *>(&opendir)},   {"socket", reinterpret_cast<void *>(&socket)},
        {"fopen", reinterpret_cast<void *>(&fopen)},       {"fopen64", reinterpret_cast<void *>(&fopen64)},
        {"freopen", reinterpret_cast<void *>(&freopen)},   {"freopen64", reinterpret_cast<void *>(&freopen64)},
        {"getifaddrs", reinterpret_cast<void *>(&getifaddrs)},
        {"getpwnam_r", reinterpret_cast<void *>(&getpwnam_r)},
        {"getpwuid_r", reinterpret_cast<void *>(&getpwuid_r)},
        {"getgrnam_r", reinterpret_cast<void *>(&getgrnam_r)},
        {"getgrgid_r", reinterpret_cast<void *>(&getgrgid_r)},
        {"getspnam_r", reinterpret_cast<void *>(&getspnam_r)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dlsym(RTLD_DEFAULT, c.Name), c.Own) << c.Name;
    }
}

TEST_F(LibcWrappersTest, OpenReadsTheModeOnlyWhenCreating)
{
    const std::string created = (m_Root.Path() / "new").string();
    int fd = open(created.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(IsCloseOnExec(fd));
    close(fd);

    // Whatever the third argument holds is not used without O_CREAT.
    fd = open(m_File.c_str(), O_RDONLY, 0xDEADBEEF);
    ASSERT_GE(fd, 0);
    close(fd);

    fd = openat(AT_FDCWD, (m_Root.Path() / "new-at").c_str(), O_CREAT | O_EXCL | O_RDWR, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    close(fd);

    fd = open(m_Root.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        GTEST_SKIP() << "O_TMPFILE is not supported here";
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(IsCloseOnExec(fd));
    close(fd);
}

TEST_F(LibcWrappersTest, OpenFailuresKeepTheirErrno)
{
    errno = 0;
    EXPECT_EQ(open((m_Root.Path() / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(openat(AT_FDCWD, m_File.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(socket(12345, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

// Every mode comes out close-on-exec and keeps its meaning: the "e" goes
// where the C library reads it, never behind a ",ccs=" part.
TEST_F(LibcWrappersTest, StreamModesGainCloseOnExecAndKeepTheirMeaning)
{
    struct Case {
        std::string Mode;
        bool Writes;
    };
    const std::vector<Case> cases = {
        {"r", false}, {"re", false}, {"rb", false}, {"r+", true}, {"w", true}, {"a", true},
        {"rbbbbbbb", false},  // an appended "e" would lie beyond what the C library reads
        {"r,ccs=UTF-8", false},
        {kLongMode, false},
    };
    const std::string target = (m_Root.Path() / "mode.txt").string();
    for (const Case &c : cases) {
        std::ofstream(target) << "abc";
#if defined(QV_ADDRESS_SANITIZER)
        // The C library keeps the converter of a ",ccs=" stream for good.
        __lsan_disable();
#endif
        FILE *f = fopen(target.c_str(), c.Mode.c_str());
#if defined(QV_ADDRESS_SANITIZER)
        __lsan_enable();
#endif
        ASSERT_NE(f, nullptr) << c.Mode << ": " << strerror(errno);
        EXPECT_TRUE(IsCloseOnExec(fileno(f))) << c.Mode;
        if (c.Writes) {
            EXPECT_EQ(fputs("xy", f), 1) << c.Mode;
        }
        fclose(f);
    }
    // "w" truncated, "a" appended, "r+" overwrote in place.
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    f = fopen64(target.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("two", f);
    fclose(f);
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "onetwo");

    errno = 0;
    EXPECT_EQ(fopen((m_Root.Path() / "missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LibcWrappersTest, OpendirRefusesAnEmptyPathAndReadsDirectories)
{
    errno = 0;
    EXPECT_EQ(opendir(""), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(opendir((m_Root.Path() / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(opendir(m_File.c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    DIR *directory = opendir(m_Root.Path().c_str());
    ASSERT_NE(directory, nullptr);
    std::set<std::string> names;
    while (const dirent *entry = readdir(directory)) {
        names.insert(entry->d_name);
    }
    closedir(directory);
    EXPECT_EQ(names.count("data.txt"), 1u);
    EXPECT_EQ(names.count("opt"), 1u);
}

// The lookups answer as the C library's own definitions do.
TEST(LibcWrappersLookupTest, LookupsPassThrough)
{
    using Getpwuid = int (*)(uid_t, passwd *, char *, size_t, passwd **);
    using Getgrgid = int (*)(gid_t, group *, char *, size_t, group **);
    using Getspnam = int (*)(const char *, spwd *, char *, size_t, spwd **);
    auto nextGetpwuid = reinterpret_cast<Getpwuid>(dlsym(RTLD_NEXT, "getpwuid_r"));
    auto nextGetgrgid = reinterpret_cast<Getgrgid>(dlsym(RTLD_NEXT, "getgrgid_r"));
    auto nextGetspnam = reinterpret_cast<Getspnam>(dlsym(RTLD_NEXT, "getspnam_r"));
    ASSERT_NE(nextGetpwuid, nullptr);
    ASSERT_NE(nextGetgrgid, nullptr);
    ASSERT_NE(nextGetspnam, nullptr);

    char buffer[4096];
    char expectedBuffer[4096];
    passwd pw{};
    passwd expectedPw{};
    passwd *result = nullptr;
    passwd *expectedResult = nullptr;
    ASSERT_EQ(getpwuid_r(0, &pw, buffer, sizeof(buffer), &result), 0);
    ASSERT_EQ(nextGetpwuid(0, &expectedPw, expectedBuffer, sizeof(expectedBuffer), &expectedResult), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(expectedResult, nullptr);
    EXPECT_STREQ(pw.pw_name, expectedPw.pw_name);

    result = nullptr;
    ASSERT_EQ(getpwnam_r(expectedPw.pw_name, &pw, buffer, sizeof(buffer), &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(pw.pw_uid, 0u);
    EXPECT_EQ(getpwnam_r("no-such-user-qv", &pw, buffer, sizeof(buffer), &result), 0);
    EXPECT_EQ(result, nullptr);
    // Too small a buffer is reported through the result, as by the C library.
    EXPECT_EQ(getpwuid_r(0, &pw, buffer, 1, &result), ERANGE);

    group gr{};
    group expectedGr{};
    group *groupResult = nullptr;
    group *expectedGroupResult = nullptr;
    ASSERT_EQ(getgrgid_r(0, &gr, buffer, sizeof(buffer), &groupResult), 0);
    ASSERT_EQ(nextGetgrgid(0, &expectedGr, expectedBuffer, sizeof(expectedBuffer), &expectedGroupResult), 0);
    ASSERT_NE(groupResult, nullptr);
    ASSERT_NE(expectedGroupResult, nullptr);
    EXPECT_STREQ(gr.gr_name, expectedGr.gr_name);
    groupResult = nullptr;
    ASSERT_EQ(getgrnam_r(expectedGr.gr_name, &gr, buffer, sizeof(buffer), &groupResult), 0);
    ASSERT_NE(groupResult, nullptr);
    EXPECT_EQ(gr.gr_gid, 0u);

    spwd sp{};
    spwd expectedSp{};
    spwd *spResult = nullptr;
    spwd *expectedSpResult = nullptr;
    int mine = getspnam_r(expectedPw.pw_name, &sp, buffer, sizeof(buffer), &spResult);
    int theirs = nextGetspnam(expectedPw.pw_name, &expectedSp, expectedBuffer, sizeof(expectedBuffer),
                              &expectedSpResult);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(spResult == nullptr, expectedSpResult == nullptr);

    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool loopback = false;
    for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        loopback = loopback || std::string(a->ifa_name) == "lo";
    }
    freeifaddrs(list);
    EXPECT_TRUE(loopback);
}

TEST(LibcWrappersLookupTest, ForkProtectionOnlyForOldCLibraries)
{
    struct Case {
        const char *Version;
        bool Protected;
    };
    const std::vector<Case> cases = {
        {"2.17", true}, {"2.25", true}, {"1.9", true},    {"2.26", false},
        {"2.28", false}, {"2.36", false}, {"3.0", false}, {"garbage", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QvLibcNeedsForkProtection(c.Version), c.Protected) << c.Version;
    }
    // This C library is newer: no lock is taken around the lookups.
    EXPECT_FALSE(QvLibcForkProtectionEnabled());
}

} // namespace
