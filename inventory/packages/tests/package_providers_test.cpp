// The dpkg and rpm providers with real sandboxed runs: this host's dpkg
// database against dpkg-query's own listing, stand-in tools for the run's
// outcomes (exit codes, the seccomp kill, lines too long, the missing final
// newline, refused sandboxes, cancel and the time limit), an upgrade seen in
// a copied admin directory, and a fake rpm in a private mount namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/packages/eia_engine.h"
#include "inventory/packages/tests/package_test_support.h"
#include "response/tasks/task.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

namespace fs = std::filesystem;
using testing::AllowAllRules;
using testing::Narrow;
using testing::Seen;

struct RunOutcome {
    NTSTATUS Start = STATUS_SUCCESS;
    NTSTATUS Status = STATUS_SUCCESS;
    int ExitCode = -1;
    NTSTATUS Completion = STATUS_SUCCESS;
    std::vector<EiaEntry> Records;
};

RunOutcome RunProvider(PackageProvider &provider, int cancelFd = -1)
{
    RunOutcome outcome;
    std::unique_ptr<PackageIterator> iterator;
    EXPECT_EQ(provider.CreateIterator(iterator), STATUS_SUCCESS);
    outcome.Start = iterator->Start();
    if (!NT_SUCCESS(outcome.Start)) {
        return outcome;
    }
    outcome.Status = iterator->Run(
        [&](EiaEntry &&record) {
            outcome.Records.push_back(std::move(record));
            return STATUS_SUCCESS;
        },
        cancelFd, &outcome.ExitCode, &outcome.Completion);
    return outcome;
}

std::string Shell(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, count);
    }
    pclose(pipe);
    return output;
}

class PackageProviderKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "sandboxed package tools run as root";
        }
        if (!IsSeccompFilterSupported()) {
            GTEST_SKIP() << "no seccomp filters in this kernel: package tools are never run";
        }
    }
    // A stand-in tool: a shell script in the scratch folder.
    std::string Tool(const std::string &body)
    {
        const fs::path path = m_Root.Path() / "tool";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::unique_ptr<PackageProvider> DpkgWithTool(const std::string &tool, ExecutorLimits limits = {10000, 30})
    {
        PackageProviderSetup setup{m_Root.Path().string(), {tool}, limits};
        auto provider = CreateDpkgPackageProvider(&m_Rules, setup);
        EXPECT_EQ(provider->IsAvailable(), STATUS_SUCCESS);
        return provider;
    }

    qv::testing::TempRoot m_Root;
    AllowAllRules m_Rules;
};

TEST_F(PackageProviderKernelTest, ThisHostsDpkgDatabaseMatchesDpkgQuery)
{
    if (access("/var/lib/dpkg/status", R_OK) != 0 || access("/usr/bin/dpkg-query", X_OK) != 0) {
        GTEST_SKIP() << "no dpkg database on this host";
    }
    auto provider = CreateDpkgPackageProvider(&m_Rules);
    ASSERT_EQ(provider->IsAvailable(), STATUS_SUCCESS);
    EXPECT_EQ(provider->GetId(), PACKAGE_PROVIDER_DPKG);
    const RunOutcome outcome = RunProvider(*provider);
    ASSERT_EQ(outcome.Start, STATUS_SUCCESS);
    ASSERT_EQ(outcome.Status, STATUS_EIA_COMPLETE);
    EXPECT_EQ(outcome.ExitCode, 0);
    ASSERT_EQ(m_Rules.UseCases, std::vector<std::string>{"dpkg-query"});

    std::vector<std::string> expected;
    std::istringstream listing(Shell("dpkg-query -W -f='${Package}\\t${Version}\\t${db:Status-Abbrev}\\n'"));
    for (std::string line; std::getline(listing, line);) {
        const size_t tab = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos);
        const std::string status = line.substr(tab + 1);
        if (status.size() >= 2 && status[1] == 'i') {
            expected.push_back(line.substr(0, tab));
        }
    }
    std::vector<std::string> reported;
    size_t withTime = 0;
    for (const EiaEntry &record : outcome.Records) {
        reported.push_back(Narrow(record.Name) + "\t" + Narrow(record.Version));
        withTime += record.InstallTimePresent ? 1 : 0;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(reported.begin(), reported.end());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(reported, expected);
    // Installed packages have a file list, so nearly all have a time.
    EXPECT_GT(withTime, reported.size() / 2);
}

TEST_F(PackageProviderKernelTest, RunOutcomes)
{
    const std::string line = "a|QVTOK|1|QVTOK|amd64|QVTOK|a|QVTOK|1|QVTOK|M|QVTOK|ii ";
    const struct {
        const char *Name;
        std::string Body;
        NTSTATUS Status;
        size_t Records;
        int ExitCode;
    } cases[] = {
        {"two lines", "printf '" + line + "\\n" + line + "\\n'", STATUS_EIA_COMPLETE, 2, 0},
        {"no final newline", "printf '" + line + "\\n" + line + "'", STATUS_EIA_COMPLETE, 1, 0},
        {"skipped packages", "printf '" + line + "\\nb|QVTOK|1|QVTOK|all|QVTOK|b|QVTOK|1|QVTOK|M|QVTOK|rc \\n'",
         STATUS_EIA_COMPLETE, 1, 0},
        {"standard error drained", "head -c 200000 /dev/zero >&2; printf '" + line + "\\n'", STATUS_EIA_COMPLETE, 1, 0},
        {"exit code", "printf '" + line + "\\n'; exit 3", STATUS_EIA_TOOL_FAILED, 1, 3},
        {"malformed line", "printf 'a|QVTOK|b\\n'", STATUS_EIA_BAD_LINE, 0, -1},
        {"line too long", "head -c 70000 /dev/zero | tr '\\0' x; echo", STATUS_EIA_BAD_LINE, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        auto provider = DpkgWithTool(Tool(c.Body));
        const RunOutcome outcome = RunProvider(*provider);
        ASSERT_EQ(outcome.Start, STATUS_SUCCESS);
        EXPECT_EQ(outcome.Status, c.Status) << std::hex << outcome.Status;
        // Records handed on before a failure are the engine's to drop.
        EXPECT_EQ(outcome.Records.size(), c.Records);
        if (c.ExitCode >= 0) {
            EXPECT_EQ(outcome.ExitCode, c.ExitCode);
        }
    }
}

TEST_F(PackageProviderKernelTest, SeccompKillIsAnAccessViolationWithExitCode31)
{
    m_Rules.KilledSyscall = SYS_getcwd;
    auto provider = DpkgWithTool(Tool("/usr/bin/pwd"));
    const RunOutcome outcome = RunProvider(*provider);
    EXPECT_EQ(outcome.Status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(outcome.ExitCode, SIGSYS);
    EXPECT_FALSE(NT_SUCCESS(outcome.Completion));
}

TEST_F(PackageProviderKernelTest, NoSandboxNoRun)
{
    const fs::path marker = m_Root.Path() / "ran";
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "no rules" : "no seccomp program");
        m_Rules.Refuse = refuse;
        m_Rules.NoProgram = !refuse;
        auto provider = DpkgWithTool(Tool("touch " + marker.string()));
        const RunOutcome outcome = RunProvider(*provider);
        EXPECT_EQ(outcome.Start, STATUS_EIA_NO_SANDBOX);
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(PackageProviderKernelTest, CancelAndTimeLimitEndTheRun)
{
    const int cancel = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(cancel, 0);
    auto sleeper = DpkgWithTool(Tool("sleep 30"));
    EXPECT_EQ(RunProvider(*sleeper, cancel).Status, STATUS_CANCELLED);
    close(cancel);

    // Silence past the wait, and output that goes on past the run's limit.
    const struct {
        const char *Name;
        const char *Body;
    } cases[] = {
        {"silent", "sleep 30"},
        {"talkative", "while :; do echo 'a|QVTOK|1|QVTOK|all|QVTOK|a|QVTOK|1|QVTOK|M|QVTOK|ii '; sleep 0.1; done"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        auto provider = DpkgWithTool(Tool(c.Body), ExecutorLimits{1500, 1});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(RunProvider(*provider).Status, STATUS_IO_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

TEST_F(PackageProviderKernelTest, UpgradeInACopiedAdminDirectoryIsOneRemovalAndOneAddition)
{
    if (access("/var/lib/dpkg/status", R_OK) != 0 || access("/usr/bin/dpkg-query", X_OK) != 0) {
        GTEST_SKIP() << "no dpkg database on this host";
    }
    const fs::path admin = m_Root.Path() / "dpkg";
    fs::create_directories(admin);
    std::string status;
    {
        std::ifstream in("/var/lib/dpkg/status");
        status.assign(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path statusFile = admin / "status";
    std::ofstream(statusFile) << status;
    const utimbuf old{1600000000, 1600000000};
    ASSERT_EQ(utime(statusFile.c_str(), &old), 0);

    // The first installed package's version is raised.
    const size_t installed = status.find("Status: install ok installed\n");
    ASSERT_NE(installed, std::string::npos);
    const size_t stanza = status.rfind("Package: ", installed);
    const size_t nameEnd = status.find('\n', stanza);
    const std::string name = status.substr(stanza + 9, nameEnd - stanza - 9);
    const size_t version = status.find("\nVersion: ", stanza);
    ASSERT_NE(version, std::string::npos);
    const size_t versionEnd = status.find('\n', version + 1);
    const std::string oldVersion = status.substr(version + 10, versionEnd - version - 10);
    std::string upgraded = status;
    upgraded.replace(version + 10, versionEnd - version - 10, oldVersion + "+upgrade1");

    testing::SteppedPolls polls;
    EiaEngineSettings settings;
    settings.WaitBetweenPolls = polls.Wait();
    settings.CreateProviders = [&](ISandboxRulesSource *rules) {
        std::vector<std::unique_ptr<PackageProvider>> providers;
        providers.push_back(CreateDpkgPackageProvider(
            rules, PackageProviderSetup{admin.string(), {"/usr/bin/dpkg-query"}, PACKAGE_TOOL_LIMITS}));
        return providers;
    };
    Seen seen;
    EiaEngine engine(&m_Rules, settings);
    ASSERT_EQ(engine.Initialize(nullptr), STATUS_SUCCESS);
    ASSERT_EQ(engine.Subscribe(Seen::OnChange, &seen), STATUS_SUCCESS);
    EXPECT_EQ(engine.WatchCount(), 1u);
    ASSERT_TRUE(polls.WaitForFirstPoll());
    ASSERT_EQ(engine.ScheduleFullEnumeration(Seen::OnFull, &seen), STATUS_SUCCESS);
    ASSERT_TRUE(seen.WaitFor(1, 0));
    ASSERT_EQ(seen.Full[0].first, STATUS_SUCCESS);
    ASSERT_GT(seen.Full[0].second.Total, 0u);

    std::ofstream(statusFile) << upgraded;
    const utimbuf now{1700000000, 1700000000};
    ASSERT_EQ(utime(statusFile.c_str(), &now), 0);
    for (int poll = 0; poll < 4; ++poll) {
        ASSERT_TRUE(polls.Step());
    }
    ASSERT_TRUE(seen.WaitFor(1, 1));
    const auto &[added, removed] = seen.Changes[0];
    ASSERT_EQ(removed.Total, 1u);
    ASSERT_EQ(added.Total, 1u);
    EXPECT_EQ(Narrow(removed.Lists[0].Records[0].Name), name);
    EXPECT_EQ(Narrow(removed.Lists[0].Records[0].Version), oldVersion);
    EXPECT_EQ(Narrow(added.Lists[0].Records[0].Name), name);
    EXPECT_EQ(Narrow(added.Lists[0].Records[0].Version), oldVersion + "+upgrade1");
    engine.StopWatcher();
    engine.Destroy();
}

// A fake rpm in a private mount namespace: bound over the host's rpm when
// there is one, else over /usr/sbin, with a tmpfs holding /var/lib/rpm. The
// child reports its records on a pipe, one "name\tversion\tidentification"
// line each, after a first line with the arguments the tool saw.
TEST_F(PackageProviderKernelTest, RpmEpochsThroughAFakeRpmInAPrivateMountNamespace)
{
    const fs::path folder = m_Root.Path() / "bin";
    fs::create_directories(folder);
    const fs::path arguments = m_Root.Path() / "arguments";
    const std::string tail = "|QVTOK|x86_64|QVTOK|s.src.rpm|QVTOK|V|QVTOK|1700000000|QVTOK|sig|QVTOK|(none)";
    std::ofstream(folder / "rpm") << "#!/bin/sh\n"
                                  << "printf '%s\\n' \"$@\" > " << arguments.string() << "\n"
                                  << "printf 'one|QVTOK|2|QVTOK|1.0|QVTOK|1" << tail << "\\n'\n"
                                  << "printf 'two|QVTOK|(none)|QVTOK|2.0|QVTOK|5" << tail << "\\n'\n"
                                  << "printf 'three|QVTOK||QVTOK|3.0|QVTOK|7" << tail << "\\n'\n";
    fs::permissions(folder / "rpm", fs::perms::owner_all);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        const bool hostRpm = access("/usr/bin/rpm", F_OK) == 0;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(2);
        }
        const int bound = hostRpm ? mount((folder / "rpm").c_str(), "/usr/bin/rpm", nullptr, MS_BIND, nullptr)
                                  : mount(folder.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr);
        if (bound != 0) {
            _exit(2);
        }
        if (access("/var/lib/rpm", F_OK) != 0 &&
            (mount("tmpfs", "/var/lib", "tmpfs", 0, "size=1m") != 0 || mkdir("/var/lib/rpm", 0755) != 0)) {
            _exit(3);
        }
        AllowAllRules rules;
        auto provider = CreateRpmPackageProvider(&rules);
        if (provider->IsAvailable() != STATUS_SUCCESS) {
            _exit(4);
        }
        const RunOutcome outcome = RunProvider(*provider);
        std::string report = std::to_string(static_cast<ULONG>(outcome.Status)) + "\n";
        for (const EiaEntry &record : outcome.Records) {
            report += Narrow(record.Name) + "\t" + Narrow(record.Version) + "\t" + Narrow(record.IdentificationData) +
                      "\t" + std::to_string(record.InstallTime) + "\n";
        }
        const ssize_t written = write(pipeFds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 5);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[4096];
    ssize_t count;
    while ((count = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(count));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the private mount namespace could not be set up";
    EXPECT_EQ(report, std::to_string(static_cast<ULONG>(STATUS_EIA_COMPLETE)) +
                          "\none\t2:1.0-1\tpgp:sig;gpg:(none)\t1700000000\n"
                          "two\t2.0-5\tpgp:sig;gpg:(none)\t1700000000\n"
                          "three\t3.0-7\tpgp:sig;gpg:(none)\t1700000000\n");
    std::ifstream seenArguments(arguments);
    std::vector<std::string> lines;
    for (std::string line; std::getline(seenArguments, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = RpmQueryArguments("/var/lib/rpm");
    ASSERT_EQ(lines.size(), expected.size() + 1); // the format's newline splits one argument
    EXPECT_EQ(lines[0], "--dbpath");
    EXPECT_EQ(lines[1], "/var/lib/rpm");
    EXPECT_EQ(lines[3].rfind("%{NAME}|QVTOK|%{EPOCH}", 0), 0u);
    EXPECT_EQ(lines[5], "--query");
    EXPECT_EQ(lines[6], "--all");
}

} // namespace
} // namespace VCI
