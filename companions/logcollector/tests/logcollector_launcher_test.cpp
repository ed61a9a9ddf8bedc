// The launcher on the host: the updater's copy and check, the supported
// check, and (as root) the installer run with the fake updater in the
// installer's sandbox: arguments, exit codes, the time limit, seccomp kills and
// the secrets kept out of every log line and result.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "companions/logcollector/logcollector_launcher.h"
#include "companions/logcollector/tests/launcher_support.h"
#include "response/tasks/task.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr const char *kToken = "tok-5ecret-a1";
constexpr const char *kBearer = "bearer-5ecret-b2";

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Host = (m_Roots.Path() / "host").string();
        std::filesystem::create_directories(m_Host);
        m_Setup.HostRoot = m_Host;
        m_Setup.ProcRoot = (m_Roots.Path() / "proc").string();
        m_Setup.Namespaced = 0;
        Recreate();
    }
    void TearDown() override
    {
        if (m_Launcher != nullptr) {
            m_Launcher->Release();
        }
    }
    void Recreate()
    {
        if (m_Launcher != nullptr) {
            m_Launcher->Release();
        }
        m_Launcher = new (QvNonPaged, QV_TAG_OBJECT) LogCollectorLauncher(nullptr);
        ASSERT_EQ(m_Launcher->InitializeForTest(m_Setup), STATUS_SUCCESS);
    }
    std::string Installed() const { return m_Host + "/usr/local/tallyrun-collector/tallyrun-collector-update"; }
    NTSTATUS Install(const std::string &bytes, const std::string &hash)
    {
        DeliverUpdater(bytes);
        OwnedDigest digest(hash);
        UNICODE_STRING target{};
        return m_Launcher->InstallCollectorUpdate(&target, digest.Get());
    }

    TempRoot m_Roots;
    FakeHashServices m_Hash;
    InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hash};
    std::string m_Host;
    LogCollectorLauncherSetup m_Setup;
    LogCollectorLauncher *m_Launcher = nullptr;
};

TEST_F(LauncherTest, AMissingDeliveryFailsAndTheDeliveryDirectoryGoes)
{
    TraceCapture trace;
    std::filesystem::create_directories(QvInstallPath("tallyrun-collector"));
    UNICODE_STRING target{};
    OwnedDigest digest(std::string(32, 'x'));
    EXPECT_EQ(m_Launcher->InstallCollectorUpdate(&target, digest.Get()), STATUS_FILE_INVALID);
    EXPECT_FALSE(std::filesystem::exists(QvInstallPath("tallyrun-collector")));
    EXPECT_TRUE(trace.Contains("Failed to copy update package to install path: STATUS=0xC0000098")) << trace.Text();
}

TEST_F(LauncherTest, TheCopyGetsMode0500UnlessItsOwnerMayAlreadyExecuteIt)
{
    const std::string bytes = "#!/bin/true\nupdater one\n";
    ASSERT_EQ(Install(bytes, PackageVersionHash(bytes)), STATUS_SUCCESS);
    struct stat info {};
    ASSERT_EQ(stat(Installed().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0500u);
    EXPECT_EQ(Bytes(m_Launcher->PackageHashForTest()), Sha256(bytes));
    EXPECT_FALSE(std::filesystem::exists(QvInstallPath("tallyrun-collector")));
    chmod(Installed().c_str(), 0750);
    ASSERT_EQ(Install(bytes, PackageVersionHash(bytes)), STATUS_SUCCESS);
    ASSERT_EQ(stat(Installed().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(LauncherTest, AWrongOrShortPackageHashLeavesThePackageHashAlone)
{
    const std::string bytes = "updater two";
    ASSERT_EQ(Install(bytes, PackageVersionHash(bytes)), STATUS_SUCCESS);
    const std::string before = Bytes(m_Launcher->PackageHashForTest());
    struct Case {
        const char *Name;
        std::string Bytes;
        std::string Hash;
    };
    const Case cases[] = {
        {"20 bytes", "updater three", std::string(20, 'h')},
        {"another package's hash", "swapped updater", PackageVersionHash("updater two")},
        {"the file's own digest", "updater four", Sha256("updater four")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Install(c.Bytes, c.Hash), STATUS_INTERNAL_ERROR);
        EXPECT_EQ(Bytes(m_Launcher->PackageHashForTest()), before);
    }
}

TEST_F(LauncherTest, SupportNeedsSystemdAsInitAndAHostSensor)
{
    struct Case {
        const char *Comm; // null: no file
        int Namespaced;
        bool Supported;
        const char *Logged;
    };
    const Case cases[] = {
        {"systemd\n", 0, true, nullptr},
        {"systemd-foo", 0, true, nullptr},
        {"init\n", 0, false, "LogCollector is not supported."},
        {"system", 0, false, "LogCollector is not supported."},
        {nullptr, 0, false, "LogCollector is not supported."},
        {"systemd\n", 1, false, "Disable LogCollector on the Daemonset Sensor."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Comm != nullptr ? c.Comm : "(none)");
        std::filesystem::remove_all(m_Setup.ProcRoot);
        if (c.Comm != nullptr) {
            std::filesystem::create_directories(m_Setup.ProcRoot + "/1");
            std::ofstream(m_Setup.ProcRoot + "/1/comm") << c.Comm;
        }
        m_Setup.Namespaced = c.Namespaced;
        Recreate();
        TraceCapture trace;
        EXPECT_EQ(m_Launcher->IsCollectorSupported(), c.Supported);
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << trace.Text();
        }
    }
}

TEST_F(LauncherTest, TheInstallerIsRefusedWithoutItsDirectoryAndFileOrThroughLinks)
{
    CollectorInstallerResult result{};
    TraceCapture trace;
    EXPECT_EQ(m_Launcher->RunCollectorInstaller("u", kToken, kBearer, &result), STATUS_OBJECT_PATH_NOT_FOUND);
    const std::string directory = m_Host + "/usr/local/tallyrun-collector";
    std::filesystem::create_directories(directory);
    EXPECT_EQ(m_Launcher->RunCollectorInstaller("u", kToken, kBearer, &result), STATUS_OBJECT_PATH_NOT_FOUND);
    // The updater as a link to a real program.
    std::filesystem::create_symlink("/bin/true", Installed());
    EXPECT_EQ(m_Launcher->RunCollectorInstaller("u", kToken, kBearer, &result), STATUS_FILE_INVALID);
    EXPECT_TRUE(trace.Contains("is not a file or is a link")) << trace.Text();
    // The directory as a link to one that holds an updater.
    std::filesystem::remove(Installed());
    const std::string elsewhere = m_Host + "/elsewhere";
    std::filesystem::rename(directory, elsewhere);
    std::ofstream(elsewhere + "/tallyrun-collector-update") << "x";
    std::filesystem::create_directory_symlink(elsewhere, directory);
    EXPECT_EQ(m_Launcher->RunCollectorInstaller("u", kToken, kBearer, &result), STATUS_FILE_INVALID);
    EXPECT_TRUE(trace.Contains("is not a directory or is a link")) << trace.Text();
    FreeCollectorInstallerResult(&result);
}

TEST(LogCollectorSecretsTest, EverySecretAndACutBeginningAreMasked)
{
    struct Case {
        const char *Text;
        bool Cut;
        const char *Masked;
    };
    const Case cases[] = {
        {"bad -token abcdef -header-auth XYZ12 end", false, "bad -token *** -header-auth *** end"},
        {"abcdefabcdef", false, "******"},
        {"ends in abcd", true, "ends in ***"},
        {"ends in abcd", false, "ends in abcd"},
        {"ends in ab", true, "ends in ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(MaskCollectorSecrets(c.Text, "abcdef", "XYZ12", c.Cut), c.Masked);
    }
}

// The installer run itself: root, seccomp and mount namespaces.
class LogCollectorInstallerTest : public LauncherTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the installer's sandbox needs root";
        }
        if (!IsSeccompFilterSupported()) {
            GTEST_SKIP() << "the kernel takes no seccomp filters";
        }
        LauncherTest::SetUp();
        m_Bytes = FakeUpdaterBytes();
        ASSERT_FALSE(m_Bytes.empty());
        ASSERT_EQ(Install(m_Bytes, PackageVersionHash(m_Bytes)), STATUS_SUCCESS);
        m_Record = m_Roots.Path() / "record.txt";
    }
    NTSTATUS Run(const std::string &control, CollectorInstallerResult *result)
    {
        WriteFakeControl(m_Host, "record " + m_Record.string() + "\n" + control);
        return m_Launcher->RunCollectorInstaller("https://collector.example/in", kToken, kBearer, result);
    }
    std::string Record() const { return ReadText(m_Record); }

    std::string m_Bytes;
    std::filesystem::path m_Record;
};

TEST_F(LogCollectorInstallerTest, TheInstallerGetsItsArgumentsAndASuccessfulExitSucceeds)
{
    CollectorInstallerResult result{};
    TraceCapture trace;
    ASSERT_EQ(Run("exit 0\n", &result), STATUS_SUCCESS) << trace.Text();
    const std::string expected = Installed() +
                                 "\n-url\nhttps://collector.example/in\n-token-file\n/dev/fd/3\n"
                                 "-header-auth-file\n/dev/fd/4\n-install-dir-prefix\n" +
                                 m_Host + "/usr/local/\n-data-dir-prefix\n" + m_Host +
                                 "/var/local/\n-disable-self-update\n-enable-capabilities\ndone\n";
    EXPECT_EQ(Record(), expected);
    EXPECT_GT(result.ProcessId, 0u);
    EXPECT_EQ(Narrow(result.ProgramPath), Installed());
    EXPECT_EQ(Bytes(result.ProgramDigest), Sha256(m_Bytes));
    EXPECT_FALSE(trace.Contains(kToken));
    EXPECT_FALSE(trace.Contains(kBearer));
    FreeCollectorInstallerResult(&result);
}

// The argument vector is readable by every user of the host: the secrets come
// on descriptors of the installer's own, and none stays open in the sensor.
TEST_F(LogCollectorInstallerTest, TheSecretsReachTheInstallerOutsideItsArgumentVector)
{
    const auto secretFilesOpen = [] {
        int open = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            open += target.rfind("/memfd:token", 0) == 0 || target.rfind("/memfd:header-auth", 0) == 0;
        }
        return open;
    };
    CollectorInstallerResult result{};
    ASSERT_EQ(Run("cmdline\nsecrets\nexit 0\n", &result), STATUS_SUCCESS);
    const std::string record = Record();
    const size_t cmdline = record.find("\n" + Installed() + " -url ");
    ASSERT_NE(cmdline, std::string::npos) << record;
    const std::string line = record.substr(cmdline + 1, record.find('\n', cmdline + 1) - cmdline - 1);
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kBearer), std::string::npos) << line;
    EXPECT_NE(record.find(std::string("\ntoken ") + kToken + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find(std::string("\nheader-auth ") + kBearer + "\n"), std::string::npos) << record;
    EXPECT_EQ(secretFilesOpen(), 0);
    FreeCollectorInstallerResult(&result);
}

TEST_F(LogCollectorInstallerTest, TheInstallerRunsWithItsCapabilitiesSeccompAndReadOnlyPaths)
{
    CollectorInstallerResult result{};
    ASSERT_EQ(Run("probe\n", &result), STATUS_SUCCESS);
    const std::string record = Record();
    // CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER, FSETID, SETGID, SETUID.
    EXPECT_NE(record.find("CapEff:00000000000000df\n"), std::string::npos) << record;
    EXPECT_NE(record.find("NoNewPrivs:1\n"), std::string::npos) << record;
    EXPECT_NE(record.find("Seccomp:2\n"), std::string::npos) << record;
    EXPECT_NE(record.find("root read-only\n"), std::string::npos) << record;
    FreeCollectorInstallerResult(&result);
}

TEST_F(LogCollectorInstallerTest, AFailedExitGivesItsMaskedErrorTextCutTo256Characters)
{
    CollectorInstallerResult result{};
    TraceCapture trace;
    const std::string filler(300, 'e');
    // The installer echoes the values it read: they are masked all the same.
    ASSERT_EQ(Run("stderr read %SECRETS%, bad arguments: %ARGS% " + filler + "\nexit 1\n", &result),
              STATUS_PREDICTION_MODEL_FAILURE);
    const std::string text = Narrow(result.ErrorText);
    EXPECT_EQ(text.size(), 256u);
    EXPECT_EQ(text.rfind("read token *** header-auth ***, bad arguments: -url https://collector.example/in "
                         "-token-file /dev/fd/3 -header-auth-file /dev/fd/4 ",
                         0),
              0u)
        << text;
    EXPECT_GT(result.ProcessId, 0u);
    EXPECT_EQ(Narrow(result.ProgramPath), Installed());
    EXPECT_EQ(Bytes(result.ProgramDigest), Sha256(m_Bytes));
    EXPECT_TRUE(trace.Contains("Install process failed STATUS=0x00000000, Exit=1")) << trace.Text();
    EXPECT_TRUE(trace.Contains("read token *** header-auth ***")) << trace.Text();
    EXPECT_FALSE(trace.Contains(kToken)) << trace.Text();
    EXPECT_FALSE(trace.Contains(kBearer)) << trace.Text();
    FreeCollectorInstallerResult(&result);
}

TEST_F(LogCollectorInstallerTest, AnInstallerPastItsTimeLimitIsKilled)
{
    m_Setup.InstallerLimitMs = 1500;
    Recreate();
    ASSERT_EQ(Install(m_Bytes, PackageVersionHash(m_Bytes)), STATUS_SUCCESS);
    CollectorInstallerResult result{};
    TraceCapture trace;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("sleep 60\n", &result), STATUS_IO_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_GT(result.ProcessId, 0u);
    EXPECT_NE(kill(pid_t(result.ProcessId), 0), 0) << "the installer still runs";
    EXPECT_TRUE(trace.Contains("Timed out waiting for")) << trace.Text();
    EXPECT_EQ(Record().find("done"), std::string::npos);
    FreeCollectorInstallerResult(&result);
}

TEST_F(LogCollectorInstallerTest, ForbiddenAndThirtyTwoBitSystemCallsKillTheInstaller)
{
    for (const char *call : {"forbidden", "int80"}) {
        SCOPED_TRACE(call);
        std::filesystem::remove(m_Record);
        CollectorInstallerResult result{};
        TraceCapture trace;
        EXPECT_EQ(Run(std::string(call) + "\nexit 0\n", &result), STATUS_PREDICTION_MODEL_FAILURE);
        EXPECT_EQ(Record().find("done"), std::string::npos) << Record();
        EXPECT_TRUE(trace.Contains("Exit=31")) << trace.Text();
        FreeCollectorInstallerResult(&result);
    }
}

TEST_F(LogCollectorInstallerTest, AnUpdaterSwappedAfterItsCheckNeverRuns)
{
    // Another program in the updater's place: its digest is not the one the
    // installed update recorded.
    std::filesystem::remove(Installed());
    std::filesystem::copy_file("/bin/true", Installed());
    CollectorInstallerResult result{};
    EXPECT_FALSE(NT_SUCCESS(Run("exit 0\n", &result)));
    EXPECT_EQ(Record(), "");
    FreeCollectorInstallerResult(&result);
}

} // namespace
