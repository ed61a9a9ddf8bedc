// The scanner's rules, its argument line, the job queue, and the fake
// scanner started in its sandbox (as root): a second start, the quit that
// ends a waiting scan, and a death by SIGSYS with and without audit text.

#include "companions/scanner/scanner_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "companions/scanner/scanner_results.h"
#include "companions/scanner/tests/scanner_test_support.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

struct InfoHolder {
    std::unique_ptr<SandboxInfo> Info{new SandboxInfo()};
    std::vector<std::string> Paths;
    std::vector<char *> Pointers;

    InfoHolder(std::vector<std::string> paths, size_t seccompBytes, bool withNull = false) : Paths(std::move(paths))
    {
        for (std::string &path : Paths) {
            Pointers.push_back(path.data());
        }
        if (withNull) {
            Pointers.insert(Pointers.begin(), nullptr);
        }
        Pointers.push_back(nullptr);
        Info->HasPaths = true;
        Info->Paths.EntryCount = static_cast<USHORT>(Pointers.size());
        Info->Paths.Paths = Pointers.data();
        Info->HasSeccompProgram = true;
        Info->SeccompProgramLength = static_cast<USHORT>(seccompBytes);
        memset(Info->SeccompProgram, 0x06, std::min(seccompBytes, sizeof(Info->SeccompProgram)));
    }
};

TEST(ScannerRulesTest, RulesAreCheckedBeforeTheyAreUsed)
{
    const struct {
        const char *name;
        std::vector<std::string> paths;
        size_t seccompBytes;
        bool withNull;
        NTSTATUS status;
        size_t instructions;
        const char *message;
    } cases[] = {
        {"7 bytes: no filter", {"/usr"}, 7, false, STATUS_SUCCESS, 0, "No seccomp filter specified"},
        {"1,024 instructions", {"/usr"}, 8192, false, STATUS_SUCCESS, 1024, nullptr},
        {"1,025 instructions",
         {"/usr"},
         8200,
         false,
         STATUS_INVALID_PARAMETER,
         0,
         "Seccomp filter too large: 1025 rules (maximum 1024)"},
        {"dot-dot", {"/usr/../etc"}, 8, false, STATUS_INVALID_PARAMETER, 0, "contains '..'"},
        {"relative", {"opt/x"}, 8, false, STATUS_INVALID_PARAMETER, 0, "is not absolute: opt/x"},
        {"empty", {"/usr", ""}, 8, false, STATUS_INVALID_PARAMETER, 0, "empty path at index 1"},
        {"null entry skipped", {"/usr", "/etc"}, 8, true, STATUS_SUCCESS, 1, nullptr},
        {"beyond the record", {"/usr"}, 32775, false, STATUS_INVALID_PARAMETER, 0, "XVB Seccomp rules bad size"},
    };
    for (const auto &c : cases) {
        InfoHolder holder(c.paths, c.seccompBytes, c.withNull);
        XvbSandboxRules rules;
        qv::testing::TraceCapture trace;
        EXPECT_EQ(BuildXvbSandboxRules(*holder.Info, &rules), c.status) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.message)) << c.name << ": " << trace.Text();
        }
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(rules.m_Seccomp.size(), c.instructions) << c.name;
            EXPECT_EQ(rules.m_ReadOnlyPaths.size(), c.withNull ? 2u : c.paths.size()) << c.name;
            EXPECT_EQ(rules.m_PathPointers.back(), nullptr) << c.name;
        }
    }
    InfoHolder missing({"/usr"}, 8);
    XvbSandboxRules rules;
    missing.Info->HasSeccompProgram = false;
    EXPECT_EQ(BuildXvbSandboxRules(*missing.Info, &rules), STATUS_INVALID_PARAMETER);
    missing.Info->HasSeccompProgram = true;
    missing.Info->HasPaths = false;
    EXPECT_EQ(BuildXvbSandboxRules(*missing.Info, &rules), STATUS_INVALID_PARAMETER);
}

// A cloud-driven scanner keeps the sensor's network: without a system-call
// program it is not started at all.
TEST(ScannerStartTest, RulesWithoutASeccompProgramRefuseTheStart)
{
    if (!IsSeccompFilterSupported()) {
        GTEST_SKIP() << "seccomp filters are not supported here";
    }
    qv::testing::TempRoot roots;
    XvbSandboxRules rules = qv::testing::FakeScannerRules();
    rules.m_Seccomp.clear();
    XvbScannerTask task;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(task.Start("/bin/true", {}, "/", rules, {}, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(task.IsRunning());
    EXPECT_TRUE(trace.Contains("No seccomp filter specified")) << trace.Text();
}

TEST(ScannerArgumentsTest, OptionsNamingFilesOutsideTheResultsAreRefused)
{
    const std::string results = "/opt/Velmonquist/SarnelXVB/results/";
    const struct {
        std::string line;
        NTSTATUS status;
    } cases[] = {
        {"-sT -p 22,80 192.0.2.10", STATUS_SUCCESS},
        {"-sV --script banner,http-title 192.0.2.0/24", STATUS_SUCCESS},
        {"-oN /opt/Velmonquist/SarnelXVB/results/extra.txt 192.0.2.1", STATUS_SUCCESS},
        {"-iL /etc/shadow", STATUS_INVALID_PARAMETER},
        {"-oX /etc/cron.d/x 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"-oX/etc/cron.d/x 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"--script=/tmp/evil.nse 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"--script ../evil 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"--datadir /tmp 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"-oN /opt/Velmonquist/SarnelXVB/results/../../x 192.0.2.1", STATUS_INVALID_PARAMETER},
        {"--resume", STATUS_INVALID_PARAMETER},
        {"-sT\n-iL /etc/shadow", STATUS_INVALID_PARAMETER},
        {"-sT\t192.0.2.1", STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CheckScanArguments(c.line, results), c.status) << c.line;
    }
}

TEST(ScannerJobQueueTest, JobsAfterShutdownAreRefusedAndFreed)
{
    qv::testing::TempRoot roots;
    SandboxManager manager(nullptr);
    ASSERT_EQ(manager.Initialize(), STATUS_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(QvInstallPath(SCANNER_BIN_DIRECTORY)));
    EXPECT_TRUE(std::filesystem::is_directory(QvInstallPath(SCANNER_RESULTS_DIRECTORY)));
    manager.StopScanner();
    const UCHAR id[16] = {1};
    auto called = std::make_shared<std::atomic<int>>(0);
    ResultFilesParams *files = ResultFilesParams::Create();
    EXPECT_EQ(manager.StartScanner(id, nullptr, [called](const UCHAR *, NTSTATUS) { ++*called; }),
              STATUS_SHUTDOWN_IN_PROGRESS);
    EXPECT_EQ(manager.RunScanner(id, "-sT", files, nullptr, [called](const UCHAR *, NTSTATUS) { ++*called; }),
              STATUS_SHUTDOWN_IN_PROGRESS);
    // The refused job let go of what it held.
    EXPECT_EQ(called.use_count(), 1);
    EXPECT_EQ(*called, 0);
    files->Release();
}

class ScannerTaskKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the scanner's sandbox needs root";
        }
        if (!IsSeccompFilterSupported()) {
            GTEST_SKIP() << "seccomp filters are not supported here";
        }
        m_Roots = std::make_unique<qv::testing::TempRoot>();
        // The sensor blocks every signal; here a write to a scanner that
        // died must be EPIPE too.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override { XvbScannerTask::SetViolationFinderForTest(nullptr); }

    // A started manager whose completions land in m_Outcomes.
    std::unique_ptr<SandboxManager> StartedManager(const std::string &script, NTSTATUS expected = STATUS_SUCCESS)
    {
        qv::testing::InstallFakeScanner(script);
        auto manager = std::make_unique<SandboxManager>(nullptr);
        manager->SetRulesSourceForTest([](const char *useCase, XvbSandboxRules *rules) {
            EXPECT_STREQ(useCase, "sarnel-xvb-scanner");
            *rules = qv::testing::FakeScannerRules();
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(manager->Initialize(), STATUS_SUCCESS);
        const UCHAR id[16] = {0xAB};
        EXPECT_EQ(manager->StartScanner(id, nullptr, Completion()), STATUS_SUCCESS);
        EXPECT_EQ(WaitOutcome(), expected);
        return manager;
    }

    ScanCompletion Completion()
    {
        return [this](const UCHAR *, NTSTATUS status) {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Outcomes.push_back(status);
            m_Changed.notify_all();
        };
    }

    NTSTATUS WaitOutcome()
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        if (!m_Changed.wait_for(guard, std::chrono::seconds(30), [this] { return !m_Outcomes.empty(); })) {
            return STATUS_TIMEOUT;
        }
        const NTSTATUS status = m_Outcomes.front();
        m_Outcomes.erase(m_Outcomes.begin());
        return status;
    }

    std::unique_ptr<qv::testing::TempRoot> m_Roots;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<NTSTATUS> m_Outcomes;
};

TEST_F(ScannerTaskKernelTest, ScannerRunsConfinedAndASecondStartIsRefused)
{
    auto manager = StartedManager("");
    XvbScannerTask &task = manager->ScannerTask();
    ASSERT_TRUE(task.IsRunning());
    // An ordinary user with CAP_NET_RAW alone, in a root of its own.
    const std::string status = [&] {
        std::ifstream in("/proc/" + std::to_string(task.Pid()) + "/status");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    EXPECT_NE(status.find("CapEff:\t0000000000002000"), std::string::npos) << status;
    EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    std::ifstream limitsFile("/proc/" + std::to_string(task.Pid()) + "/limits");
    std::stringstream limits;
    limits << limitsFile.rdbuf();
    EXPECT_NE(limits.str().find("Max processes             256                  256"), std::string::npos)
        << limits.str();
    char self[64] = {};
    char child[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", self, sizeof(self) - 1), 0);
    ASSERT_GT(readlink(("/proc/" + std::to_string(task.Pid()) + "/ns/mnt").c_str(), child, sizeof(child) - 1), 0);
    EXPECT_STRNE(self, child);
    ASSERT_GT(readlink(("/proc/" + std::to_string(task.Pid()) + "/ns/net").c_str(), child, sizeof(child) - 1), 0);
    ASSERT_GT(readlink("/proc/self/ns/net", self, sizeof(self) - 1), 0);
    EXPECT_STREQ(self, child) << "the scanner scans from the sensor's network";

    const pid_t first = task.Pid();
    const UCHAR id[16] = {0xCD};
    ASSERT_EQ(manager->StartScanner(id, nullptr, Completion()), STATUS_SUCCESS);
    EXPECT_EQ(WaitOutcome(), STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(task.Pid(), first);
    EXPECT_TRUE(task.IsRunning());
    EXPECT_EQ(kill(first, 0), 0);
    EXPECT_EQ(manager->StopScan(), STATUS_SUCCESS);
    EXPECT_FALSE(task.IsRunning());
    EXPECT_NE(kill(first, 0), 0) << "ended and reaped";
}

// The package manager links the scanner's package files in as root's, mode
// 0640, from its store. For the scan the scanner's user alone reads them
// (the run names the port after the package's service table); the store's
// file stays root's, and the folder's file is root's again once it stopped.
TEST_F(ScannerTaskKernelTest, ThePackageFilesAreTheScannersAloneForTheScan)
{
    const std::string bin = QvInstallPath(SCANNER_BIN_DIRECTORY);
    const std::string store = QvInstallPath("Packages/nmap-services/0123/nmap-services");
    const std::string table = "sarnel-demo 28481/tcp\n";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    std::ofstream(store) << table;
    ASSERT_EQ(chmod(store.c_str(), 0640), 0);
    ASSERT_EQ(link(store.c_str(), (bin + "/nmap-services").c_str()), 0);
    auto manager = StartedManager("");
    XvbScannerTask &task = manager->ScannerTask();
    ASSERT_TRUE(task.IsRunning());
    const auto owner = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    };
    struct stat given = owner(bin + "/nmap-services");
    EXPECT_EQ(given.st_uid, 0u);
    EXPECT_EQ(given.st_gid, task.Uid());
    EXPECT_EQ(given.st_mode & 07777, 0440u) << "no other user reads it";
    const struct stat kept = owner(store);
    EXPECT_NE(given.st_ino, kept.st_ino) << "a copy, not the store's file";
    EXPECT_EQ(kept.st_gid, 0u);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);

    ResultFilesParams *files = ResultFilesParams::Create();
    const UCHAR id[16] = {0x22};
    ASSERT_EQ(files->PrepareResultFilePaths(QvInstallPath(SCANNER_RESULTS_DIRECTORY) + "/", id), STATUS_SUCCESS);
    ASSERT_EQ(manager->RunScanner(id, "-sT -p 28481 192.0.2.1", files, nullptr, Completion()), STATUS_SUCCESS);
    EXPECT_EQ(WaitOutcome(), STATUS_SUCCESS);
    std::stringstream result, log;
    result << std::ifstream(files->m_Results.m_FilePath).rdbuf();
    log << std::ifstream(files->m_ScanLog.m_FilePath).rdbuf();
    EXPECT_NE(result.str().find("<service name=\"sarnel-demo\"/>"), std::string::npos) << result.str();
    EXPECT_EQ(log.str().find("unreadable"), std::string::npos) << log.str();

    const ULONG scanner = task.Uid();
    EXPECT_EQ(manager->StopScan(), STATUS_SUCCESS);
    given = owner(bin + "/nmap-services");
    EXPECT_EQ(given.st_uid, 0u);
    EXPECT_EQ(given.st_gid, 0u) << "not left to " << scanner;
    EXPECT_EQ(given.st_mode & 07777, 0640u);
    std::stringstream back;
    back << std::ifstream(bin + "/nmap-services").rdbuf();
    EXPECT_EQ(back.str(), table);
    files->Release();
}

TEST_F(ScannerTaskKernelTest, QuitEndsARunScanThatWaits)
{
    auto manager = StartedManager("run-scan silent\n");
    ResultFilesParams *files = ResultFilesParams::Create();
    const UCHAR id[16] = {0x11};
    ASSERT_EQ(files->PrepareResultFilePaths(QvInstallPath(SCANNER_RESULTS_DIRECTORY) + "/", id), STATUS_SUCCESS);
    ASSERT_EQ(manager->RunScanner(id, "-sT -p 9 192.0.2.1", files, nullptr, Completion()), STATUS_SUCCESS);
    // The scan is waiting once the fake has written its result.
    const std::string result = files->m_Results.m_FilePath;
    for (int i = 0; i < 3000 && !manager->ScannerTask().IsScanInProgress(); ++i) {
        usleep(10000);
    }
    ASSERT_TRUE(manager->ScannerTask().IsScanInProgress());
    EXPECT_EQ(manager->StopScan(), STATUS_SUCCESS);
    const NTSTATUS outcome = WaitOutcome();
    // Cancelled; or it read the answer to quit (out of sync); or the scanner
    // had already closed its end (an empty read).
    EXPECT_TRUE(outcome == STATUS_CANCELLED || outcome == STATUS_UNSUCCESSFUL || outcome == STATUS_INVALID_USER_BUFFER)
        << std::hex << outcome;
    EXPECT_FALSE(manager->ScannerTask().IsRunning());
    files->Release();
}

size_t NoAudit(char *, size_t, const char *) { return 0; }

size_t SomeAudit(char *buffer, size_t size, const char *pattern)
{
    EXPECT_STREQ(pattern, " comm=\"sarnel-xvb-scan\"");
    return static_cast<size_t>(
        snprintf(buffer, size, "audit: type=1326 comm=\"sarnel-xvb-scan\" sig=31 syscall=101\n"));
}

TEST_F(ScannerTaskKernelTest, DeathBySigsysLeavesItsAuditText)
{
    const struct {
        size_t (*finder)(char *, size_t, const char *);
        const char *audit;
    } cases[] = {
        {NoAudit, "SIGSYS; but nothing found in audit"},
        {SomeAudit, "audit: type=1326 comm=\"sarnel-xvb-scan\" sig=31 syscall=101"},
    };
    for (const auto &c : cases) {
        XvbScannerTask::SetViolationFinderForTest(c.finder);
        auto manager = StartedManager("scripts-init sigsys\n");
        ResultFilesParams *files = ResultFilesParams::Create();
        const UCHAR id[16] = {0x22};
        ASSERT_EQ(files->PrepareResultFilePaths(QvInstallPath(SCANNER_RESULTS_DIRECTORY) + "/", id), STATUS_SUCCESS);
        ASSERT_EQ(manager->RunScanner(id, "-sT 192.0.2.1", files, nullptr, Completion()), STATUS_SUCCESS);
        EXPECT_FALSE(NT_SUCCESS(WaitOutcome()));
        (void)manager->StopScan();
        EXPECT_EQ(manager->ScannerTask().ExitCode(), SIGSYS);
        EXPECT_STREQ(manager->ScannerTask().AuditText(), c.audit);
        files->Release();
    }
    // The kernel's own record of the kill, where the log can be read here.
    XvbScannerTask::SetViolationFinderForTest(nullptr);
    auto manager = StartedManager("scripts-init sigsys\n");
    ResultFilesParams *files = ResultFilesParams::Create();
    const UCHAR id[16] = {0x33};
    ASSERT_EQ(files->PrepareResultFilePaths(QvInstallPath(SCANNER_RESULTS_DIRECTORY) + "/", id), STATUS_SUCCESS);
    ASSERT_EQ(manager->RunScanner(id, "-sT 192.0.2.1", files, nullptr, Completion()), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(WaitOutcome()));
    (void)manager->StopScan();
    files->Release();
    const std::string audit = manager->ScannerTask().AuditText();
    if (audit == SCANNER_NO_AUDIT_TEXT) {
        GTEST_SKIP() << "neither the kernel log nor an audit log shows seccomp kills here";
    }
    EXPECT_NE(audit.find("comm=\"sarnel-xvb-scan\""), std::string::npos) << audit;
    EXPECT_NE(audit.find(" sig=31 "), std::string::npos) << audit;
    EXPECT_NE(audit.find(" syscall=101"), std::string::npos) << audit;
}

} // namespace
