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
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/cgroups/cgroup_text.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/cgroups/tests/test_cgroups.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TraceCapture;

using qv::testing::ReadText;
using qv::testing::TestCgroups;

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

    // The same process starts again from inside sensor.sarnel (a stop that
    // could not take it out, then a re-execution).
    for (const fs::path &dir : m_Cgroups.Dirs()) {
        fs::create_directory(dir / "sensor.sarnel");
    }
    ASSERT_TRUE(m_Cgroups.Place(sensor, "sensor.sarnel"));
    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << m_Trace.Text();
    const std::string path = GetSensorCgroup()->Directory(0)->Path;
    EXPECT_EQ(path.find(".sarnel"), std::string::npos) << path;
    EXPECT_TRUE(m_Cgroups.Holds(sensor, "sensor.sarnel"));
    for (const fs::path &dir : m_Cgroups.Dirs()) {
        EXPECT_FALSE(fs::exists(dir / "sensor.sarnel" / "sensor.sarnel")) << dir;
    }
}

// A clean stop takes the sensor back into the group it started in and
// removes sensor.sarnel, unless something else is still inside (a start takes
// a left-over one again: AfterAReexecutionTheContainerIsTheParent).
TEST_F(CgroupTest, ACleanStopRemovesSensorSarnelOnceEmpty)
{
    struct Case {
        const char *Name;
        bool Lodger; // another process inside sensor.sarnel at the stop
    };
    for (const Case &c : {Case{"empty", false}, Case{"still_used", true}}) {
        SCOPED_TRACE(c.Name);
        m_Trace.Clear();
        const pid_t sensor = Child();
        ASSERT_TRUE(m_Cgroups.Place(sensor));
        ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << m_Trace.Text();
        ASSERT_TRUE(m_Cgroups.Holds(sensor, "sensor.sarnel"));
        ASSERT_EQ(InitializeSandboxCgroup(), STATUS_SUCCESS) << m_Trace.Text();
        // The hierarchies the module works in (not cpuacct's own).
        std::vector<fs::path> used;
        for (const fs::path &dir : m_Cgroups.Dirs()) {
            if (fs::exists(dir / "sensor.sarnel")) {
                used.push_back(dir / "sensor.sarnel");
            }
        }
        ASSERT_FALSE(used.empty());
        pid_t lodger = -1;
        if (c.Lodger) {
            lodger = Child();
            for (const fs::path &dir : used) {
                std::ofstream(dir / "cgroup.procs") << lodger << "\n";
            }
        }

        RemoveSensorCgroups();
        EXPECT_TRUE(m_Cgroups.Holds(sensor, "")) << "the sensor is back where it started";
        for (const fs::path &dir : m_Cgroups.Dirs()) {
            EXPECT_FALSE(fs::exists(dir / "sandbox.sarnel")) << dir;
        }
        for (const fs::path &dir : used) {
            EXPECT_EQ(fs::exists(dir), c.Lodger) << dir << "\n" << m_Trace.Text();
        }
        if (c.Lodger) {
            EXPECT_TRUE(m_Trace.Contains("other processes are still in it")) << m_Trace.Text();
            for (const fs::path &dir : used) {
                const std::string procs = "\n" + qv::testing::ReadText(dir / "cgroup.procs");
                EXPECT_NE(procs.find("\n" + std::to_string(lodger) + "\n"), std::string::npos) << dir;
            }
        }
        EXPECT_FALSE(m_Trace.Contains("failed to remove cgroup")) << m_Trace.Text();
        EXPECT_FALSE(m_Trace.Contains("Failed to write")) << m_Trace.Text();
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

// User and system time the kernel charged a process (/proc/PID/stat fields
// 14 and 15, after the parenthesised name).
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stoull(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(CgroupTest, SamplingAFullyBusyProcessGivesTheCpuItWasCharged)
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
    // The spinner gets what the scheduler gives it (little on a small,
    // busy machine), so the sample is held against the CPU time the kernel
    // charged the process over the same second, not against one whole CPU.
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = ProcessCpuSeconds(spinner);
    ASSERT_EQ(own->Sample(&percent), STATUS_SUCCESS);
    EXPECT_EQ(percent, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(own->Sample(&percent), STATUS_SUCCESS);
    const double charged = ProcessCpuSeconds(spinner) - startCpu;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GT(charged, 0.0);
    EXPECT_NEAR(static_cast<double>(percent), 100.0 * charged / elapsed, 10.0);
    EXPECT_LE(percent, 105u);
    own->Release();
}

// The texts of the kernel's tables, parsed from a buffer as the readers
// hand them over.
TEST(CgroupTextTest, ProcessCgroupLines)
{
    const char *mixed = "9:name=systemd:/\n4:memory:/a/b\n10:cpu:/ten\n1:cpu,cpuacct:/one\n3:cpuset\n0::/unified\n";
    const struct {
        int Hierarchy;
        size_t Size;
        int Length; // -1: refused with Error
        int Error;
        const char *Path;
    } cases[] = {
        {4, 64, 5, 0, "./a/b"},     {1, 64, 5, 0, "./one"},          {0, 64, 9, 0, "./unified"},
        {10, 64, 5, 0, "./ten"},    {3, 64, -1, EINVAL, nullptr},    {5, 64, -1, ESRCH, nullptr},
        {4, 5, -1, ENAMETOOLONG, nullptr}, {4, 6, 5, 0, "./a/b"}, // the terminator needs the last byte
    };
    for (const auto &c : cases) {
        char buffer[64] = {};
        errno = 0;
        EXPECT_EQ(ParseProcessCgroupPath(mixed, c.Hierarchy, buffer, c.Size), c.Length) << c.Hierarchy;
        if (c.Length < 0) {
            EXPECT_EQ(errno, c.Error) << c.Hierarchy;
        } else {
            EXPECT_STREQ(buffer, c.Path) << c.Hierarchy;
        }
    }
    // The last line needs no line end.
    char buffer[16] = {};
    EXPECT_EQ(ParseProcessCgroupPath("0::/x", 0, buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "./x");
}

TEST(CgroupTextTest, ControllerTablesAndLists)
{
    const char *table = "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t1\t1\ncpu\t1\t4\t1\n"
                        "cpuacct\t2\t1\t1\nmemory\t4\t0\t1\npids\t8\t1\t0\nblkio\t7\n";
    EXPECT_EQ(ParseV1HierarchyId(table, "cpu"), 1);
    EXPECT_EQ(ParseV1HierarchyId(table, "cpuacct"), 2);
    const struct {
        const char *Controller;
        int Error;
    } refused[] = {{"memory", ENODATA}, {"pids", ENODATA}, {"blkio", ERANGE}, {"io", ESRCH}, {"cpuse", ESRCH}};
    for (const auto &c : refused) {
        errno = 0;
        EXPECT_EQ(ParseV1HierarchyId(table, c.Controller), -1) << c.Controller;
        EXPECT_EQ(errno, c.Error) << c.Controller;
    }
    EXPECT_TRUE(ControllerListHas("cpuset cpu io memory\n", "memory"));
    EXPECT_TRUE(ControllerListHas("cpuset  cpu\n", "cpu"));
    EXPECT_FALSE(ControllerListHas("cpuset cpuacct memoryx\n", "cpu"));
    EXPECT_FALSE(ControllerListHas("cpuset cpu\n", ""));
    EXPECT_FALSE(ControllerListHas("", "cpu"));

    const char mounts[] = "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n"
                          "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,relatime,cpu,cpuacct 0 0\n"
                          "cgroup /sys/fs/cgroup/memory\\040x cgroup rw,memory 0 0\n"
                          "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\n";
    const struct {
        const char *Type;
        const char *Controller;
        int Result;
        const char *MountPoint;
    } searches[] = {
        {"cgroup2", nullptr, 0, "/sys/fs/cgroup/unified"},    {"cgroup", "cpuacct", 0, "/sys/fs/cgroup/cpu,cpuacct"},
        {"cgroup", "memory", 0, "/sys/fs/cgroup/memory x"},   {"cgroup", "pids", ESRCH, ""},
        {"cgroup", "cpuac", ESRCH, ""},
    };
    for (const auto &c : searches) {
        std::string text(mounts);
        FILE *file = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(file, nullptr);
        std::string mountPoint;
        EXPECT_EQ(FindMountIn(file, c.Type, c.Controller, &mountPoint), c.Result) << c.Type << " " << c.Controller;
        EXPECT_EQ(mountPoint, c.MountPoint);
        fclose(file);
    }
}

TEST(CgroupTextTest, ProcessStatAndValueFiles)
{
    pid_t parent = 0;
    EXPECT_TRUE(ParseStatParent("4242 (a) b) (c) S 17 4242 4242 0 -1\n", &parent));
    EXPECT_EQ(parent, 17);
    EXPECT_FALSE(ParseStatParent("4242 (no close S 17", &parent));
    EXPECT_FALSE(ParseStatParent("4242 (x) S", &parent));

    const struct {
        const char *Text;
        bool Parsed;
        ULONG64 Value;
    } values[] = {{"max\n", true, ~0ull}, {"536870912\n", true, 536870912}, {"9223372036854771712\n", true, 9223372036854771712ull},
                  {"", false, 0},         {"abc\n", false, 0}};
    for (const auto &c : values) {
        ULONG64 value = 0;
        EXPECT_EQ(ParseCgroupValue(c.Text, &value), c.Parsed) << c.Text;
        EXPECT_EQ(value, c.Value) << c.Text;
    }
    ULONG64 nanoseconds = 0;
    EXPECT_TRUE(ParseCpuStatUsage("usage_usec 1771928\nuser_usec 1369336\n", &nanoseconds));
    EXPECT_EQ(nanoseconds, 1771928000u);
    EXPECT_FALSE(ParseCpuStatUsage("user_usec 1\n", &nanoseconds));

    const char *stat = "inactive_anon 0\ninactive_filex 5\ninactive_file 344064\ntotal_inactive_file 2044465152\n";
    ULONG64 bytes = 0;
    EXPECT_TRUE(ParseMemoryStatValue(stat, "inactive_file", &bytes));
    EXPECT_EQ(bytes, 344064u);
    EXPECT_TRUE(ParseMemoryStatValue(stat, "total_inactive_file", &bytes));
    EXPECT_EQ(bytes, 2044465152u);
    EXPECT_FALSE(ParseMemoryStatValue(stat, "active_file", &bytes));

    CgroupMemoryEvents events{};
    EXPECT_EQ(ParseMemoryEvents("low 1\nhigh 2\nmax 3\noom 4\noom_kill 5\noom_group_kill 6\n", &events), 5);
    EXPECT_EQ(events.High, 2u);
    EXPECT_EQ(events.OomKill, 5u);
    EXPECT_EQ(ParseMemoryEvents("low 1\nhigh x\n", &events), 1);
    EXPECT_EQ(events.Low, 1u);
    EXPECT_EQ(events.High, 0u);
    EXPECT_EQ(ParseMemoryEvents("", &events), -1);
}

} // namespace
