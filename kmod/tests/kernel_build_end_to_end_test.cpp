// The kernel-module build end to end: the real programs run as processes on
// a temporary product root in a private mount namespace, with the modules'
// side stood in at the seams (the test form of sarnel-sensor takes them from
// the environment): the fake port peer behind a socket path, the FUSE
// procfs, recorded module calls, a folder for the images' install paths, a
// test module archive for this kernel's
// release and a command line bind-mounted over /proc/cmdline. The eBPF build
// hands the process to the kernel-module build, which loads the modules,
// registers both ports and bridges events both ways; sarnel_disable hands it
// back, unless --sticky keeps it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kmod/bus_bridge.h"
#include "kmod/module_manager.h"
#include "kmod/testing/seam_environment.h"
#include "kmod/tests/kmod_test_bus.h"
#include "runtime/testing/temp_root.h"
#include "sensor/cgroups/tests/test_cgroups.h"
#include "sensor/modules/tests/archive_builder.h"
#include "sensor/sensor_main.h"
#include "sensor/stores/settings_store.h"
#include "sim/kmod/fake_port_server.h"
#include "sim/kmod/fuse_procfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::Bytes;
using qv::sim::kFakeFamilyBridge;
using qv::sim::kFakeFamilyComms;

constexpr char kReady[] = "info: BPF agent is ready";
// Start-up of either build, far longer under a sanitizer on a busy machine.
constexpr auto kWait = 120s;
constexpr int kWaitMs = 120000;

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Release()
{
    struct utsname uts {};
    uname(&uts);
    return uts.release;
}

// A frame as the bridge writes it: header (reserved bytes zero) and body.
Bytes Frame(ULONG eventId, const Bytes &body)
{
    Bytes frame(KERNEL_FRAME_HEADER_SIZE + body.size());
    WriteKernelFrameHeader(frame.data(), static_cast<ULONG>(frame.size()), eventId);
    std::copy(body.begin(), body.end(), frame.begin() + KERNEL_FRAME_HEADER_SIZE);
    return frame;
}

class KernelBuildEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Everything mounted here stays in this process's namespace and
        // what it starts.
        if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            s_Private = true;
        }
    }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: a private mount namespace, FUSE and the sensor's cgroups";
        }
        if (!s_Private) {
            GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "the procfs stand-in needs /dev/fuse";
        }
        if (!m_Cgroups.Ready()) {
            GTEST_SKIP() << "cannot create test cgroups: " << m_Cgroups.Error();
        }
        ASSERT_TRUE(m_Bus.Ok()) << m_Bus.Error();
        // The programs are reached where a switch executes them.
        fs::create_symlink(QV_SENSOR_BPF, m_Root.Path() / "opt" / "sarnel-sensor-bpf");
        fs::create_symlink(QV_SENSOR_KERNEL_SEAMS, m_Root.Path() / "opt" / "sarnel-sensor");
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        const std::string level = "debug";
        ASSERT_EQ(SimpleStoreWrite(&SettingsKey::TraceLevel, level.data(), static_cast<ULONG>(level.size())),
                  STATUS_SUCCESS);

        // The install paths of the images.
        fs::create_directories(ModulesPath() / Release() / "extra");

        fs::create_directories(m_Root.Path() / "kproc");
        if (!m_Procfs.Mount((m_Root.Path() / "kproc").string())) {
            GTEST_SKIP() << "FUSE mount failed: " << m_Procfs.Error();
        }
        m_Procfs.Set("sarnel_nf_netcontain/networkcontained", "0");
        ASSERT_TRUE(m_Peer.Listen((m_Root.Path() / "peer.sock").string())) << m_Peer.Error();
        WriteArchive();
        SetCommandLine("quiet");
    }
    void TearDown() override
    {
        for (pid_t pid : m_Running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        m_Peer.Stop();
        m_Procfs.Unmount();
        for (auto it = m_Unmount.rbegin(); it != m_Unmount.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
        SimpleStoreClose();
    }

    void SetCommandLine(const std::string &line)
    {
        const fs::path file = m_Root.Path() / "cmdline";
        std::ofstream(file, std::ios::trunc) << line << "\n";
        if (std::find(m_Unmount.begin(), m_Unmount.end(), "/proc/cmdline") == m_Unmount.end()) {
            ASSERT_EQ(mount(file.c_str(), "/proc/cmdline", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            m_Unmount.push_back("/proc/cmdline");
        }
    }
    void WriteArchive()
    {
        qv::testing::ArchiveSpec spec;
        qv::testing::ArchiveRelease entry;
        entry.Release = Release();
        spec.Releases.push_back(entry);
        for (UCHAR i = 0; i < 4; ++i) {
            spec.Images.push_back(qv::testing::MakeImage(300, static_cast<UCHAR>(i * 16)));
        }
        const std::vector<UCHAR> xz = qv::testing::CompressXz(qv::testing::LayOut(spec).Content);
        std::ofstream out(m_Root.Path() / "opt" / "KernelModuleArchive", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(xz.data()), static_cast<std::streamsize>(xz.size()));
    }
    void WriteBackend(ULONG value)
    {
        ASSERT_EQ(SimpleStoreWrite(&SettingsKey::SensorBackend, &value, sizeof(value)), STATUS_SUCCESS);
    }

    fs::path LogPath() const { return m_Root.Path() / "log" / "sarnel-sensor.log"; }
    std::string Log() const { return ReadFile(LogPath()); }
    fs::path CallsPath() const { return m_Root.Path() / "calls"; }
    fs::path ModulesPath() const { return m_Root.Path() / "modules"; }

    pid_t Start(const char *name, std::vector<std::string> arguments = {})
    {
        const std::string program = (m_Root.Path() / "opt" / name).string();
        const std::string root = m_Root.Path().string();
        const std::string proc = (m_Root.Path() / "kproc").string();
        const std::string peer = (m_Root.Path() / "peer.sock").string();
        const std::string calls = CallsPath().string();
        const std::string modules = ModulesPath().string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!m_Cgroups.Place(getpid())) {
                _exit(126);
            }
            setenv(SENSOR_TEST_ROOT_VARIABLE, root.c_str(), 1);
            setenv(KMOD_SEAM_PROC_VARIABLE, proc.c_str(), 1);
            setenv(KMOD_SEAM_PEER_VARIABLE, peer.c_str(), 1);
            setenv(KMOD_SEAM_CALLS_VARIABLE, calls.c_str(), 1);
            setenv(KMOD_SEAM_MODULES_VARIABLE, modules.c_str(), 1);
            for (const auto &[variable, value] : m_Environment) {
                setenv(variable.c_str(), value.c_str(), 1);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(name));
            for (std::string &argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        m_Running.push_back(pid);
        return pid;
    }

    // Polls a condition of the running programs' files until it holds.
    template <typename Condition>
    static bool WaitUntil(Condition condition)
    {
        for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool WaitForLog(const std::string &text, size_t count = 1)
    {
        return WaitUntil([&] {
            const std::string log = Log();
            size_t found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
                ++found;
            }
            return found >= count;
        });
    }
    bool WaitForWrite(const std::string &file, const Bytes &bytes)
    {
        const std::string wanted(bytes.begin(), bytes.end());
        return WaitUntil([&] {
            const std::vector<std::string> writes = m_Procfs.Writes(file);
            return std::find(writes.begin(), writes.end(), wanted) != writes.end();
        });
    }
    int Wait(pid_t pid)
    {
        for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(m_Running, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    static std::string ExeOf(pid_t pid)
    {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }

    // The encoded BusBridgeStatus with its status (the manifest of the
    // harness declares it as ConfigZero does).
    Bytes BridgeStatusFrame(USHORT status)
    {
        IEvent *event = m_Bus.FieldEvent(kmod_test::kBridgeStatus, 1442, &status);
        EXPECT_NE(event, nullptr);
        if (event == nullptr) {
            return {};
        }
        const Bytes body = m_Bus.Encode(event);
        event->Release();
        return Frame(kmod_test::kBridgeStatus, body);
    }

    static inline bool s_Private = false;
    qv::testing::TempRoot m_Root;
    qv::testing::TestCgroups m_Cgroups;
    kmod_test::KmodBusHarness m_Bus;
    qv::sim::FuseProcfs m_Procfs;
    qv::sim::FakePortServer m_Peer;
    std::vector<std::string> m_Unmount;
    std::vector<pid_t> m_Running;
    // Further variables of the programs started.
    std::vector<std::pair<std::string, std::string>> m_Environment;
};

TEST_F(KernelBuildEndToEndTest, TheEbpfBuildHandsOverAndTheKernelBuildLoadsTheModulesAndBridgesEvents)
{
    WriteBackend(1);
    const pid_t pid = Start("sarnel-sensor-bpf");

    // Both read sides registered this process with the modules.
    ASSERT_TRUE(m_Peer.WaitForRegistration(kFakeFamilyBridge, kWaitMs)) << Log();
    ASSERT_TRUE(m_Peer.WaitForRegistration(kFakeFamilyComms, kWaitMs)) << Log();
    EXPECT_EQ(ExeOf(pid), QV_SENSOR_KERNEL_SEAMS);
    EXPECT_EQ(m_Peer.RegisteredPid(kFakeFamilyBridge), static_cast<ULONG>(pid));
    EXPECT_EQ(m_Peer.RegisteredPid(kFakeFamilyComms), static_cast<ULONG>(pid));

    // The four images in the table's order, the serviceable one with its
    // build, written to their install paths; the deferred entry and the
    // pinned module enabled.
    std::vector<std::string> inserts;
    std::istringstream lines(ReadFile(CallsPath()));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("init ", 0) == 0) {
            inserts.push_back(line);
        }
    }
    EXPECT_EQ(inserts, (std::vector<std::string>{"init 300 ", "init 300 ", "init 300 ",
                                                 std::string("init 300 configbuild=") + KMOD_SENSOR_VERSION}))
        << ReadFile(CallsPath());
    for (const char *name : {KMOD_PINNED_MODULE, KMOD_KAL_MODULE, KMOD_NETCONTAIN_MODULE, KMOD_SERVICEABLE_MODULE}) {
        EXPECT_EQ(fs::file_size(ModulesPath() / Release() / "extra" / (std::string(name) + ".ko")), 300u) << name;
    }
    EXPECT_EQ(m_Procfs.Writes("sarnel_lsm_serviceable/cpp"), std::vector<std::string>{std::string("1\0", 2)});
    EXPECT_EQ(m_Procfs.Get("sarnel_lsm_pinned_18909/enable").substr(0, 1), "3");

    // The bridge's own status, routed back to the modules, and a frame of
    // the modules' that reaches the bus as an event and is routed to the
    // bridge file: each arrives there byte for byte.
    EXPECT_TRUE(WaitForWrite(BRIDGE_PROCFS_FILE, BridgeStatusFrame(1))) << Log();
    const Bytes echoed = BridgeStatusFrame(7);
    ASSERT_TRUE(m_Peer.DeliverFrame(kFakeFamilyBridge, echoed));
    EXPECT_TRUE(WaitForWrite(BRIDGE_PROCFS_FILE, echoed)) << Log();

    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();
    // The stop took the modules out again, all but the pinned one, which
    // ran down.
    const std::string calls = ReadFile(CallsPath());
    const size_t loaded = calls.find("configbuild=");
    ASSERT_NE(loaded, std::string::npos) << calls;
    for (const char *name : {KMOD_NETCONTAIN_MODULE, KMOD_SERVICEABLE_MODULE, KMOD_KAL_MODULE}) {
        EXPECT_NE(calls.find(std::string("delete ") + name, loaded), std::string::npos) << name << "\n" << calls;
    }
    EXPECT_EQ(calls.find(std::string("delete ") + KMOD_PINNED_MODULE), std::string::npos) << calls;
    EXPECT_EQ(m_Procfs.Get("sarnel_lsm_pinned_18909/enable").substr(0, 1), "0");
}

TEST_F(KernelBuildEndToEndTest, SarnelDisableHandsTheKernelBuildToTheEbpfBuildUnlessSticky)
{
    SetCommandLine("quiet sarnel_disable");
    WriteBackend(0);

    const pid_t sticky = Start("sarnel-sensor", {"--sticky"});
    ASSERT_TRUE(WaitForLog(kReady)) << Log();
    EXPECT_EQ(ExeOf(sticky), QV_SENSOR_KERNEL_SEAMS);
    // "Sensor backend is sticky" is written before the trace log is set up.
    const std::string log = Log();
    EXPECT_NE(log.find("Cannot switch to bpf backend because of --sticky"), std::string::npos) << log;
    EXPECT_TRUE(WaitForLog("User disabled kernel module load")) << Log();
    EXPECT_EQ(ReadFile(CallsPath()).find("init "), std::string::npos) << ReadFile(CallsPath());
    kill(sticky, SIGTERM);
    EXPECT_EQ(Wait(sticky), 15) << Log();

    const pid_t pid = Start("sarnel-sensor");
    ASSERT_TRUE(WaitForLog(kReady, 2)) << Log();
    EXPECT_EQ(ExeOf(pid), QV_SENSOR_BPF);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 15) << Log();
    EXPECT_EQ(ReadFile(CallsPath()).find("init "), std::string::npos) << ReadFile(CallsPath());
}

// The build's library table: without the netlink libraries (entry 1) the
// start-up ends before any component exists and no module is touched.
TEST_F(KernelBuildEndToEndTest, WithoutTheNetlinkLibrariesTheKernelBuildEndsItsStartUp)
{
    WriteBackend(1);
    m_Environment = {{KMOD_SEAM_LIBNL_VARIABLE, "libnl-3-absent.so.200:libnl-genl-3-absent.so.200:libnl-absent.so.1"}};
    const pid_t pid = Start("sarnel-sensor");
    const int status = Wait(pid);
    EXPECT_NE(status, -1) << Log();
    EXPECT_NE(status, 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("Unable to open netlink libraries"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to initialized library ctor index 1"), std::string::npos) << log;
    EXPECT_NE(log.find("unable to initialize dynamic libraries."), std::string::npos) << log;
    EXPECT_EQ(ReadFile(CallsPath()).find("init "), std::string::npos) << ReadFile(CallsPath());
    EXPECT_EQ(m_Peer.RegisteredPid(kFakeFamilyBridge), 0u);
}

} // namespace
