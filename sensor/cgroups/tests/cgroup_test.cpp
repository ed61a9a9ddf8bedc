// The sensor's cgroups on the machine's real hierarchies, always below a
// cgroup the test creates for itself under its own: the "sensor" is a child
// process the test places there, and nothing else of the machine moves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TraceCapture;

std::string ReadText(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mount point of a hierarchy: v1 by controller, v2 for null.
std::string MountOf(const char *controller)
{
    const int fd = OpenCgroup2Mount(controller == nullptr ? 0 : 1, controller);
    if (fd < 0) {
        return {};
    }
    const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    close(fd);
    return path;
}

// One test cgroup in every hierarchy the module uses (and cpuacct's, where
// the CPU usage is kept on v1), below this process's own cgroup there.
class TestCgroups {
public:
    TestCgroups()
    {
        static int counter = 0;
        const std::string name = "qvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const struct {
            const char *Controller;
        } kinds[] = {{nullptr}, {"cpu"}, {"memory"}, {"cpuacct"}};
        std::set<int> seen;
        for (const auto &kind : kinds) {
            const int hierarchy = kind.Controller == nullptr ? 0 : GetControllerHierarchyId(kind.Controller);
            if (hierarchy < 0 || (kind.Controller != nullptr && hierarchy == 0) || !seen.insert(hierarchy).second) {
                continue;
            }
            const int mount = OpenCgroup2Mount(hierarchy, kind.Controller);
            if (mount < 0) {
                continue;
            }
            const std::string root = fs::read_symlink("/proc/self/fd/" + std::to_string(mount)).string();
            close(mount);
            char own[4096];
            if (GetOwnCgroupPath(hierarchy, own, sizeof(own)) < 0) {
                continue;
            }
            const fs::path dir = fs::path(root) / (std::string(own) + "/" + name);
            if (mkdir(dir.c_str(), 0700) != 0) {
                m_Error = "mkdir " + dir.string() + ": " + strerror(errno);
                return;
            }
            m_Dirs.push_back(dir);
        }
        m_Name = name;
    }
    ~TestCgroups()
    {
        // Deepest first.
        for (const fs::path &dir : m_Dirs) {
            std::vector<fs::path> all;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_directory(ec)) {
                    all.push_back(it->path());
                }
            }
            std::sort(all.begin(), all.end(), [](const fs::path &a, const fs::path &b) {
                return a.string().size() > b.string().size();
            });
            for (const fs::path &sub : all) {
                rmdir(sub.c_str());
            }
            rmdir(dir.c_str());
        }
    }
    bool Ready() const { return m_Error.empty() && !m_Dirs.empty(); }
    const std::string &Error() const { return m_Error; }
    const std::vector<fs::path> &Dirs() const { return m_Dirs; }

    // Places a process in every test cgroup.
    bool Place(pid_t pid, const char *sub = nullptr) const
    {
        for (const fs::path &dir : m_Dirs) {
            const fs::path target = sub != nullptr ? dir / sub : dir;
            std::ofstream procs(target / "cgroup.procs");
            procs << pid << "\n";
            procs.flush();
            if (!procs) {
                return false;
            }
        }
        return true;
    }
    // Whether pid is listed in <dir>/<sub>/cgroup.procs of every hierarchy.
    bool Holds(pid_t pid, const std::string &sub) const
    {
        for (const fs::path &dir : m_Dirs) {
            const fs::path file = (sub.empty() ? dir : dir / sub) / "cgroup.procs";
            if (!fs::exists(file)) {
                continue; // cpuacct's own hierarchy is not one the module moves in
            }
            const std::string procs = ReadText(file);
            if (("\n" + procs).find("\n" + std::to_string(pid) + "\n") == std::string::npos) {
                return false;
            }
        }
        return true;
    }

private:
    std::string m_Name;
    std::string m_Error;
    std::vector<fs::path> m_Dirs;
};

pid_t StartSleeper()
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            pause();
        }
    }
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class CgroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create cgroups";
        }
        if (!m_Cgroups.Ready()) {
            GTEST_SKIP() << "cannot create test cgroups: " << m_Cgroups.Error();
        }
        const fs::path unit = m_Root.Path() / "sarnel-sensor.service";
        std::ofstream(unit) << "[Service]\nDelegate=yes\nExecStart=/bin/true\n";
        m_Unit = unit.string();
        m_Missing = (m_Root.Path() / "none.service").string();
        SetCgroupServiceUnitPathsForTest(m_Unit.c_str(), m_Missing.c_str());
    }
    void TearDown() override
    {
        RemoveSensorCgroups();
        SetCgroupServiceUnitPathsForTest(nullptr, nullptr);
        for (pid_t pid : m_Children) {
            Stop(pid);
        }
    }
    pid_t Child()
    {
        const pid_t pid = StartSleeper();
        m_Children.push_back(pid);
        return pid;
    }

    qv::testing::TempRoot m_Root;
    TestCgroups m_Cgroups;
    TraceCapture m_Trace;
    std::string m_Unit;
    std::string m_Missing;
    std::vector<pid_t> m_Children;
};

TEST_F(CgroupTest, TheSensorMovesOnlyItselfIntoSensorSarnelAndMakesTheSandbox)
{
    qv::testing::PoolCounters counters;
    const pid_t sensor = Child();
    const pid_t neighbour = Child(); // in the same group, but not the sensor's
    ASSERT_TRUE(m_Cgroups.Place(sensor));
    ASSERT_TRUE(m_Cgroups.Place(neighbour));

    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_TRUE(m_Cgroups.Holds(sensor, "sensor.sarnel")) << m_Trace.Text();
    EXPECT_TRUE(m_Cgroups.Holds(neighbour, "")) << "a process that is not the sensor's was moved";
    EXPECT_FALSE(m_Cgroups.Holds(neighbour, "sensor.sarnel"));
    EXPECT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_PROCESS_OBJECT_EXISTS);

    ASSERT_EQ(InitializeSandboxCgroup(), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_TRUE(IsCgroupInitialized());
    for (ULONG i = 0; i < GetSandboxCgroup()->DirectoryCount(); ++i) {
        const std::string path = GetSandboxCgroup()->Directory(i)->Path;
        EXPECT_NE(path.find("/sandbox.sarnel"), std::string::npos) << path;
    }

    // Task cgroups below the sandbox; a name in use is refused.
    SensorCgroup *task = CreateTaskCgroup("task");
    ASSERT_NE(task, nullptr) << m_Trace.Text();
    const std::string taskPath = task->Directory(0)->Path;
    EXPECT_NE(taskPath.find("/sandbox.sarnel/task-"), std::string::npos) << taskPath;
    EXPECT_EQ(taskPath.size() - taskPath.rfind("task-") - 5, 32u + strlen(".sarnel")) << taskPath;
    SensorCgroup *again = GetSandboxCgroup()->CreateChild(taskPath.substr(taskPath.rfind('/') + 1).c_str(), "",
                                                          CGROUP_CREATE_NEW);
    EXPECT_EQ(again, nullptr);
    const pid_t worker = Child();
    ASSERT_EQ(task->AddProcess(worker), STATUS_SUCCESS);
    Stop(worker);
    m_Children.pop_back();
    task->WaitEmpty(2000);
    EXPECT_EQ(task->Remove(), STATUS_SUCCESS) << m_Trace.Text();
    task->Release();

    RemoveSensorCgroups();
    EXPECT_FALSE(IsCgroupInitialized());
    for (const fs::path &dir : m_Cgroups.Dirs()) {
        EXPECT_FALSE(fs::exists(dir / "sensor.sarnel" / "sandbox.sarnel")) << dir;
    }
    EXPECT_EQ(counters.Objects(QV_TAG_SENSOR_CGROUP), 0);
}

TEST_F(CgroupTest, AfterAReexecutionTheContainerIsTheParent)
{
    const pid_t sensor = Child();
    ASSERT_TRUE(m_Cgroups.Place(sensor));
    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << m_Trace.Text();
    RemoveSensorCgroups();

    // The same process starts again from inside sensor.sarnel.
    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << m_Trace.Text();
    const std::string path = GetSensorCgroup()->Directory(0)->Path;
    EXPECT_EQ(path.find(".sarnel"), std::string::npos) << path;
    EXPECT_TRUE(m_Cgroups.Holds(sensor, "sensor.sarnel"));
    for (const fs::path &dir : m_Cgroups.Dirs()) {
        EXPECT_FALSE(fs::exists(dir / "sensor.sarnel" / "sensor.sarnel")) << dir;
    }
}

TEST_F(CgroupTest, WithoutDelegationThereIsNoSandbox)
{
    SetCgroupServiceUnitPathsForTest(m_Missing.c_str(), m_Missing.c_str());
    const pid_t sensor = Child();
    ASSERT_TRUE(m_Cgroups.Place(sensor));
    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS);
    EXPECT_EQ(InitializeSandboxCgroup(), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(m_Trace.Contains("delegate disabled, unable to initialize sensor cgroup"));
    EXPECT_FALSE(IsCgroupInitialized());
    EXPECT_EQ(CreateTaskCgroup("task"), nullptr);
    EXPECT_NE(GetSensorCgroup(), nullptr);
}

TEST_F(CgroupTest, WaitEmptyGivesUpAfterTheTime)
{
    const pid_t sensor = Child();
    ASSERT_TRUE(m_Cgroups.Place(sensor));
    SensorCgroup *own = SensorCgroup::DiscoverForProcess(sensor, false);
    ASSERT_NE(own, nullptr);
    const auto start = std::chrono::steady_clock::now();
    own->WaitEmpty(300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_TRUE(m_Trace.Contains("timed out waiting for cgroup to unpopulate")) << m_Trace.Text();
    own->Release();
}

TEST_F(CgroupTest, LimitsAreWrittenToTheHierarchysFiles)
{
    const pid_t sensor = Child();
    ASSERT_TRUE(m_Cgroups.Place(sensor));
    SensorCgroup *own = SensorCgroup::DiscoverForProcess(sensor, false);
    ASSERT_NE(own, nullptr);

    CgroupLimits limits{};
    limits.CpuPercent = 50;
    limits.MemoryMax = 1073741824;
    ASSERT_EQ(own->SetLimits(limits), STATUS_SUCCESS) << m_Trace.Text();

    const ControllerDir *cpu = own->ForType(CGROUP_CONTROLLER_CPU);
    const ControllerDir *memory = own->ForType(CGROUP_CONTROLLER_MEMORY);
    ASSERT_NE(cpu, nullptr);
    ASSERT_NE(memory, nullptr);
    const std::string cpuDir = MountOf(cpu->Hierarchy == 0 ? nullptr : "cpu") + "/" + cpu->Path;
    const std::string memoryDir = MountOf(memory->Hierarchy == 0 ? nullptr : "memory") + "/" + memory->Path;
    if (cpu->Hierarchy == 0) {
        EXPECT_EQ(ReadText(cpuDir + "/cpu.max"), "50000 100000\n");
    } else {
        EXPECT_EQ(ReadText(cpuDir + "/cpu.cfs_quota_us"), "50000\n");
    }
    const CgroupMemoryLimits read = own->GetMemoryLimits();
    EXPECT_EQ(read.Max, 1073741824u);
    if (memory->Hierarchy != 0 && fs::exists(memoryDir + "/memory.memsw.limit_in_bytes")) {
        EXPECT_EQ(ReadText(memoryDir + "/memory.memsw.limit_in_bytes"), "1073741824\n");
    }
    ULONG64 usage = 1;
    ULONG64 peak = 1;
    EXPECT_EQ(own->GetMemoryUsage(&usage, &peak), STATUS_SUCCESS);
    ULONG64 inactive = 0;
    EXPECT_EQ(own->GetInactiveFile(&inactive), STATUS_SUCCESS);
    own->Release();
}

TEST_F(CgroupTest, SamplingAFullyBusyProcessGivesAboutOneCpu)
{
    const pid_t spinner = fork();
    if (spinner == 0) {
        volatile unsigned long spin = 0;
        for (;;) {
            spin = spin + 1;
        }
    }
    m_Children.push_back(spinner);
    ASSERT_TRUE(m_Cgroups.Place(spinner));
    SensorCgroup *own = SensorCgroup::DiscoverForProcess(spinner, false);
    ASSERT_NE(own, nullptr);
    ULONG percent = 7;
    ULONG64 usage = 0;
    if (!NT_SUCCESS(own->GetCpuUsage(&usage))) {
        own->Release();
        GTEST_SKIP() << "no CPU accounting in this cgroup";
    }
    ASSERT_EQ(own->Sample(&percent), STATUS_SUCCESS);
    EXPECT_EQ(percent, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(own->Sample(&percent), STATUS_SUCCESS);
    // One busy thread on a machine that others share: near one CPU.
    EXPECT_GE(percent, 50u);
    EXPECT_LE(percent, 105u);
    own->Release();
}

} // namespace
