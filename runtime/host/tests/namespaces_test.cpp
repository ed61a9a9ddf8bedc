#include "runtime/host/namespaces.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gnu/libc-version.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

// Runs Body in a forked child and returns its exit status (or 128 + signal).
// The child never returns into the test framework; an alarm bounds it.
int RunInChild(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that has entered new namespaces and waits until released.
class NamespaceHolder {
public:
    // Setup runs in the child after unshare(Flags); it returns 0 when ready.
    NamespaceHolder(int flags, const std::function<int()> &setup)
    {
        if (pipe(m_Ready) != 0 || pipe(m_Release) != 0) {
            std::abort();
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            close(m_Ready[0]);
            close(m_Release[1]);
            char answer = 'R';
            if (unshare(flags) != 0) {
                answer = errno == EPERM || errno == EINVAL ? 'P' : 'E';
            } else if (setup() != 0) {
                answer = 'E';
            }
            (void)!write(m_Ready[1], &answer, 1);
            char ignored;
            alarm(30);
            (void)!read(m_Release[0], &ignored, 1);
            _exit(0);
        }
        close(m_Ready[1]);
        close(m_Release[0]);
        if (read(m_Ready[0], &m_State, 1) != 1) {
            m_State = 'E';
        }
    }
    ~NamespaceHolder()
    {
        close(m_Release[1]);
        close(m_Ready[0]);
        int status = 0;
        waitpid(m_Pid, &status, 0);
    }
    bool Ready() const { return m_State == 'R'; }
    bool NotPermitted() const { return m_State == 'P'; }
    pid_t Pid() const { return m_Pid; }

private:
    int m_Ready[2] = {-1, -1};
    int m_Release[2] = {-1, -1};
    pid_t m_Pid = -1;
    char m_State = 0;
};

// Joining a mount or user namespace needs a single-threaded caller; some
// sanitizer runtimes start a thread of their own in every process.
constexpr int MULTITHREADED = 30;
bool MultiThreaded()
{
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count > 1;
}

std::string NamespaceLink(const std::string &path)
{
    char target[128] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, n) : std::string();
}

TEST(JoinNamespaceTest, JoinsUtsNamespaceOfAnotherProcess)
{
    NamespaceHolder holder(CLONE_NEWUTS, [] { return sethostname("qv-ns-test", 10); });
    if (holder.NotPermitted()) {
        GTEST_SKIP() << "unshare(CLONE_NEWUTS) is not permitted here";
    }
    ASSERT_TRUE(holder.Ready());
    const std::string path = "/proc/" + std::to_string(holder.Pid()) + "/ns/uts";
    const int result = RunInChild([&] {
        char before[256] = {};
        gethostname(before, sizeof(before) - 1);
        if (strcmp(before, "qv-ns-test") == 0) {
            return 10;
        }
        if (JoinNamespace(path.c_str()) != STATUS_SUCCESS) {
            return 11;
        }
        char after[256] = {};
        gethostname(after, sizeof(after) - 1);
        return strcmp(after, "qv-ns-test") == 0 ? 0 : 12;
    });
    EXPECT_EQ(result, 0);
    char own[256] = {};
    gethostname(own, sizeof(own) - 1);
    EXPECT_STRNE(own, "qv-ns-test");
}

TEST(JoinNamespaceTest, JoinsMountNamespaceOfAnotherProcess)
{
    qv::testing::TempRoot root;
    const std::string mountPoint = (root.Path() / "mnt").string();
    std::filesystem::create_directories(mountPoint);
    const std::string marker = mountPoint + "/marker";

    NamespaceHolder holder(CLONE_NEWNS, [&] {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return 1;
        }
        int fd = open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        return fd >= 0 && close(fd) == 0 ? 0 : 1;
    });
    if (holder.NotPermitted()) {
        GTEST_SKIP() << "unshare(CLONE_NEWNS) is not permitted here";
    }
    if (!holder.Ready()) {
        GTEST_SKIP() << "could not mount a tmpfs in a new mount namespace";
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the mount leaked into this namespace";
    const std::string expected = NamespaceLink("/proc/" + std::to_string(holder.Pid()) + "/ns/mnt");
    const int result = RunInChild([&] {
        if (JoinMountNamespace(holder.Pid()) != STATUS_SUCCESS) {
            return errno == EINVAL && MultiThreaded() ? MULTITHREADED : 11;
        }
        if (NamespaceLink("/proc/self/ns/mnt") != expected) {
            return 12;
        }
        return access(marker.c_str(), F_OK) == 0 ? 0 : 13;
    });
    if (result == MULTITHREADED) {
        GTEST_SKIP() << "the child process is not single-threaded under this runtime";
    }
    EXPECT_EQ(result, 0);
}

TEST(JoinNamespaceTest, JoinsUserNamespaceOfAnotherProcess)
{
    NamespaceHolder holder(CLONE_NEWUSER, [] { return 0; });
    if (holder.NotPermitted()) {
        GTEST_SKIP() << "unshare(CLONE_NEWUSER) is not permitted here";
    }
    ASSERT_TRUE(holder.Ready());
    const std::string expected = NamespaceLink("/proc/" + std::to_string(holder.Pid()) + "/ns/user");
    ASSERT_NE(expected, NamespaceLink("/proc/self/ns/user"));
    const int result = RunInChild([&] {
        NTSTATUS status = JoinUserNamespace(holder.Pid());
        if (status != STATUS_SUCCESS) {
            if (errno == EINVAL && MultiThreaded()) {
                return MULTITHREADED;
            }
            return errno == EPERM ? 20 : 11;
        }
        return NamespaceLink("/proc/self/ns/user") == expected ? 0 : 12;
    });
    if (result == 20) {
        GTEST_SKIP() << "setns into a user namespace is not permitted here";
    }
    if (result == MULTITHREADED) {
        GTEST_SKIP() << "the child process is not single-threaded under this runtime";
    }
    EXPECT_EQ(result, 0);
}

TEST(JoinNamespaceTest, Failures)
{
    qv::testing::TraceCapture trace;
    // Beyond any pid_max: the file does not exist.
    EXPECT_EQ(JoinMountNamespace(0x3FFFFFFF), STATUS_NAMESPACE_NOT_FOUND);
    EXPECT_EQ(JoinUserNamespace(0x3FFFFFFF), STATUS_NAMESPACE_NOT_FOUND);
    EXPECT_EQ(JoinMountNamespace(-1), STATUS_NAMESPACE_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("/proc/1073741823/ns/mnt"));
    EXPECT_TRUE(trace.Contains("/proc/-1/ns/mnt"));
    EXPECT_EQ(JoinNamespace(nullptr), STATUS_INVALID_PARAMETER);

    // Not a namespace file: setns fails and its errno survives the close.
    errno = 0;
    EXPECT_EQ(JoinNamespace("/proc/self/status"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(errno, EINVAL);
}

TEST(JoinNamespaceTest, ProcessOfAnotherUserIsAccessDenied)
{
    const pid_t target = getuid() == 0 ? getpid() : 1;
    const int result = RunInChild([&] {
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            return 20;
        }
        return JoinMountNamespace(target) == STATUS_ACCESS_DENIED ? 0 : 11;
    });
    if (result == 20) {
        GTEST_SKIP() << "cannot change to an unprivileged user";
    }
    EXPECT_EQ(result, 0);
}

// ---- EnvironmentBlock ------------------------------------------------------------------

std::vector<std::string> Entries(const EnvironmentBlock &block)
{
    std::vector<std::string> out;
    char *const *items = block.Items();
    for (ULONG64 i = 0; i < block.Count(); ++i) {
        out.emplace_back(items[i]);
    }
    EXPECT_EQ(items[block.Count()], nullptr);
    return out;
}

TEST(EnvironmentBlockTest, AddsCopiesWithTerminator)
{
    EnvironmentBlock block;
    ASSERT_NE(block.Items(), nullptr);
    EXPECT_EQ(block.Items()[0], nullptr);
    EXPECT_EQ(block.Count(), 0u);

    std::string first = "A=1";
    ASSERT_EQ(block.Add(first.c_str(), 100), STATUS_SUCCESS);
    ASSERT_EQ(block.Add("BB=22", 100), STATUS_SUCCESS);
    ASSERT_EQ(block.Add("CCC=333", 8), STATUS_SUCCESS); // exactly fits with its terminator
    first[0] = 'Z';
    EXPECT_EQ(block.Count(), 3u);
    EXPECT_EQ(Entries(block), (std::vector<std::string>{"A=1", "BB=22", "CCC=333"}));
    EXPECT_EQ(block.TotalBytes(), 4u + 6u + 8u);
    EXPECT_EQ(QvGetPoolHeader(block.Items()[0])->TagIndex, QV_TAG_ENVIRONMENT);
    EXPECT_EQ(QvGetPoolHeader(block.Items())->TagIndex, QV_TAG_ENVIRONMENT);

    // Too long for the maximum, and null text: nothing is added.
    EXPECT_EQ(block.Add("DDDD=4444", 9), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(block.Add("X", 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(block.Add(nullptr, 10), STATUS_SUCCESS);
    EXPECT_EQ(block.Count(), 3u);
    EXPECT_EQ(block.TotalBytes(), 18u);

    block.Free();
    EXPECT_EQ(block.Count(), 0u);
    EXPECT_EQ(block.TotalBytes(), 0u);
    EXPECT_EQ(block.Items()[0], nullptr);

    // A null first entry still gives the block its terminator.
    ASSERT_EQ(block.Add(nullptr, 10), STATUS_SUCCESS);
    EXPECT_EQ(block.Count(), 0u);
    EXPECT_EQ(block.Items()[0], nullptr);
    ASSERT_EQ(block.Add("AFTER=free", 64), STATUS_SUCCESS);
    EXPECT_EQ(Entries(block), std::vector<std::string>{"AFTER=free"});
}

TEST(EnvironmentBlockTest, GrowsAndTakesOwnedStrings)
{
    EnvironmentBlock block;
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        expected.push_back("VAR" + std::to_string(i) + "=" + std::string(i, 'v'));
        ASSERT_EQ(block.Add(expected.back().c_str(), 1024), STATUS_SUCCESS);
    }
    auto *owned = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, 16, QV_TAG_ENVIRONMENT));
    ASSERT_NE(owned, nullptr);
    strcpy(owned, "OWNED=yes");
    ASSERT_EQ(block.AddOwned(owned, 16), STATUS_SUCCESS);
    expected.push_back("OWNED=yes");
    EXPECT_EQ(block.Items()[100], owned);
    EXPECT_EQ(Entries(block), expected);

    // A refused string stays the caller's.
    auto *unterminated = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, 4, QV_TAG_ENVIRONMENT));
    ASSERT_NE(unterminated, nullptr);
    memcpy(unterminated, "ABCD", 4);
    EXPECT_EQ(block.AddOwned(unterminated, 4), STATUS_BUFFER_OVERFLOW);
    ExFreePoolWithTag(unterminated, QV_TAG_ENVIRONMENT);
    EXPECT_EQ(block.Count(), 101u);
}

class DefaultEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"HOME", "PATH", "SHELL", "USER"}) {
            const char *value = getenv(name);
            m_Saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        for (const auto &[name, value] : m_Saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
};

TEST_F(DefaultEnvironmentTest, InheritedThenLocale)
{
    unsetenv("HOME");
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("USER", "qvtest", 1);
    EnvironmentBlock block;
    ASSERT_EQ(BuildDefaultChildEnvironment(&block), STATUS_SUCCESS);
    EXPECT_EQ(Entries(block),
              (std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "USER=qvtest", "LANG=en_US.UTF-8",
                                        "LC_ALL=en_US.UTF-8", "LC_CTYPE=en_US.UTF-8"}));

    unsetenv("PATH");
    unsetenv("SHELL");
    unsetenv("USER");
    EnvironmentBlock locale;
    ASSERT_EQ(BuildDefaultChildEnvironment(&locale), STATUS_SUCCESS);
    EXPECT_EQ(locale.Count(), 3u);
}

TEST_F(DefaultEnvironmentTest, EntryLimitIs1024Bytes)
{
    setenv("HOME", "/root", 1);
    unsetenv("SHELL");
    unsetenv("USER");
    // "PATH=" plus 1018 characters and the terminator: exactly 1024 bytes.
    const std::string longest(1018, 'p');
    setenv("PATH", longest.c_str(), 1);
    EnvironmentBlock block;
    ASSERT_EQ(BuildDefaultChildEnvironment(&block), STATUS_SUCCESS);
    EXPECT_EQ(Entries(block)[1], "PATH=" + longest);

    setenv("PATH", (longest + "p").c_str(), 1);
    EnvironmentBlock tooLong;
    EXPECT_EQ(BuildDefaultChildEnvironment(&tooLong), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Entries(tooLong), std::vector<std::string>{"HOME=/root"}); // entries so far stay
}

// ---- Capabilities -------------------------------------------------------------------------

ULONG64 StatusCapabilities(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stoull(line.substr(strlen(key)), nullptr, 16);
        }
    }
    ADD_FAILURE() << key << " missing from /proc/self/status";
    return 0;
}

ULONG64 Combined(const CAPABILITY_DATA &data, ULONG CAPABILITY_RECORD::*field)
{
    return static_cast<ULONG64>(data.Data[1].*field) << 32 | data.Data[0].*field;
}

TEST(CapabilitiesTest, MatchProcStatus)
{
    CAPABILITY_DATA data;
    memset(&data, 0xFF, sizeof(data));
    ASSERT_EQ(GetCapabilities(&data), 0);
    EXPECT_EQ(Combined(data, &CAPABILITY_RECORD::Effective), StatusCapabilities("CapEff:"));
    EXPECT_EQ(Combined(data, &CAPABILITY_RECORD::Permitted), StatusCapabilities("CapPrm:"));
    EXPECT_EQ(Combined(data, &CAPABILITY_RECORD::Inheritable), StatusCapabilities("CapInh:"));

    const ULONG64 effective = StatusCapabilities("CapEff:");
    for (ULONG cap = 0; cap <= QV_LAST_CAPABILITY; ++cap) {
        EXPECT_EQ(QueryCapability(cap), ((effective >> cap) & 1) != 0) << cap;
    }

    qv::testing::TraceCapture trace;
    EXPECT_FALSE(QueryCapability(41));
    EXPECT_TRUE(trace.Contains("Invalid capability: 41"));
}

TEST(CapabilitiesTest, FollowTheThreadsEffectiveSet)
{
    if (!QueryCapability(CAP_SYS_ADMIN)) {
        GTEST_SKIP() << "CAP_SYS_ADMIN is not effective here";
    }
    const int result = RunInChild([] {
        CAPABILITY_DATA data;
        if (GetCapabilities(&data) != 0) {
            return 10;
        }
        // Clear the effective set only; permitted stays.
        data.Data[0].Effective = 0;
        data.Data[1].Effective = 0;
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capset, &header, data.Data) != 0) {
            return 11;
        }
        CAPABILITY_DATA after;
        if (GetCapabilities(&after) != 0 || after.Data[0].Effective != 0 || after.Data[0].Permitted == 0) {
            return 12;
        }
        return QueryCapability(CAP_SYS_ADMIN) ? 13 : 0;
    });
    EXPECT_EQ(result, 0);
}

// ---- Fork-safe resolver ------------------------------------------------------------------

TEST(ForkSafeResolverTest, GuardsByLibraryVersion)
{
    struct Case {
        const char *Version;
        bool Parses;
        bool GetAddrInfo;
        bool ResInit;
    };
    const std::vector<Case> cases = {
        {"2.36", true, false, false},   {"2.31", true, false, false},      {"2.28", true, false, false},
        {"2.27", true, true, false},    {"2.17", true, true, false},       {"2.15", true, true, false},
        {"2.14", true, true, true},     {"2.12", true, true, true},        {"1.9", true, true, true},
        {"3.0", true, false, false},    {"2.36.9000", true, false, false}, {"2", false, false, false},
        {"glibc", false, false, false}, {"", false, false, false},
    };
    for (const Case &c : cases) {
        bool getAddrInfo = true, resInit = true;
        EXPECT_EQ(ForkSafeResolverGuardsForVersion(c.Version, &getAddrInfo, &resInit), c.Parses) << c.Version;
        EXPECT_EQ(getAddrInfo, c.GetAddrInfo) << c.Version;
        EXPECT_EQ(resInit, c.ResInit) << c.Version;
    }
}

// "localhost" goes through the name-service path, which takes the C
// library's resolver configuration lock.
bool ResolvesLocalhost()
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *result = nullptr;
    if (SafeGetAddrInfo("localhost", "80", &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    const auto *address = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
    const bool ok = address->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && address->sin_port == htons(80);
    freeaddrinfo(result);
    return ok;
}

TEST(ForkSafeResolverTest, RunningLibraryNeedsNoGuard)
{
    // Each process initialises once, so every variant runs in its own child.
    const int result = RunInChild([] {
        InitializeForkSafeResolver();
        InitializeForkSafeResolver();
        bool getAddrInfo = true, resInit = true;
        ForkSafeResolverGuardsForVersion(gnu_get_libc_version(), &getAddrInfo, &resInit);
        if (IsGetAddrInfoGuardOn() != getAddrInfo || IsResInitGuardOn() != resInit) {
            return 10;
        }
        return ResolvesLocalhost() && SafeResInit() == 0 ? 0 : 11;
    });
    EXPECT_EQ(result, 0);

    // 2.31 needs neither guard: the calls go straight to the C library.
    EXPECT_EQ(RunInChild([] {
                  InitializeForkSafeResolverForVersion("2.31");
                  if (IsGetAddrInfoGuardOn() || IsResInitGuardOn()) {
                      return 10;
                  }
                  return ResolvesLocalhost() && SafeResInit() == 0 ? 0 : 11;
              }),
              0);
}

TEST(ForkSafeResolverTest, GuardsKeepForkedChildrenUsable)
{
    if (!ResolvesLocalhost()) {
        GTEST_SKIP() << "localhost does not resolve here";
    }
    struct Case {
        const char *Version;
        bool ResInit; // the res_init guard is on, so res_init is exercised too
    };
    for (const Case &c : {Case{"2.17", false}, Case{"2.12", true}}) {
        const int result = RunInChild([&] {
            InitializeForkSafeResolverForVersion(c.Version);
            InitializeForkSafeResolverForVersion("2.31"); // the first call wins
            if (!IsGetAddrInfoGuardOn() || IsResInitGuardOn() != c.ResInit) {
                return 10;
            }
            // Guarded resolver calls on other threads while this one forks:
            // fork waits for calls in progress, so every child finds the C
            // library's resolver state and the guards unlocked.
            std::atomic<bool> stop{false};
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&] {
                    while (!stop.load()) {
                        if (!ResolvesLocalhost() || (c.ResInit && SafeResInit() != 0)) {
                            failures.fetch_add(1);
                        }
                    }
                });
            }
            int bad = 0;
            for (int i = 0; i < 20; ++i) {
                pid_t pid = fork();
                if (pid == 0) {
                    alarm(5);
                    _exit(ResolvesLocalhost() && (!c.ResInit || SafeResInit() == 0) ? 0 : 1);
                }
                int status = 0;
                if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++bad;
                }
            }
            stop.store(true);
            for (auto &thread : threads) {
                thread.join();
            }
            return bad == 0 && failures.load() == 0 ? 0 : 11;
        });
        EXPECT_EQ(result, 0) << c.Version;
    }
}

} // namespace
