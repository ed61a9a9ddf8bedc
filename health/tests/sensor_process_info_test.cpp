// The sensor's own figures against the real process: Pss after touching
// memory, descriptors and threads as other programs count them, CPU percent
// against /proc/<pid>/stat; and the accumulator rules on tables of samples.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "health/sensor_process_info.h"
#include "health/telemetry.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"

namespace {

// Sanitizers keep shadow memory for what the program touches, which counts
// into its Pss: the rise after touching memory is then larger by design.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

timespec At(LONG64 ns) { return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

TEST(SensorProcessAccumulatorTest, CpuPercentRules)
{
    struct Sample {
        LONG64 cpuNs;
        LONG64 wallNs;
    };
    struct Case {
        const char *name;
        std::vector<Sample> samples; // after a baseline at 0, 0
        USHORT cpus;
        USHORT average;
        USHORT max;
        USHORT current;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"idle", {{0, 1000000}, {0, 2000000}}, 1, 0, 0, 0, STATUS_SUCCESS},
        {"one CPU busy of four", {{1000000, 1000000}, {2000000, 2000000}}, 4, 25, 25, 25, STATUS_SUCCESS},
        {"wall standing still", {{5, 0}}, 1, 500, 500, 500, STATUS_SUCCESS},
        {"half then full", {{500000, 1000000}, {1500000, 2000000}}, 1, 75, 100, 100, STATUS_SUCCESS},
        {"rounded up", {{1, 3}}, 2, 17, 17, 17, STATUS_SUCCESS},
        {"no sample", {}, 1, 0, 0, 0, STATUS_NO_DATA_DETECTED},
        {"no CPU", {{1, 1}}, 0, 0, 0, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuUsageAccumulator accumulator{};
        for (const Sample &sample : c.samples) {
            FoldCpuSample(&accumulator, At(sample.cpuNs), At(sample.wallNs));
        }
        USHORT average = 0;
        USHORT max = 0;
        USHORT current = 0;
        ASSERT_EQ(ReadCpuAccumulator(&accumulator, c.cpus, &average, &max, &current), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(average, c.average);
            EXPECT_EQ(max, c.max);
            EXPECT_EQ(current, c.current);
            // Emptied, but the next sample measures from the last one.
            EXPECT_EQ(accumulator.Count, 0u);
            EXPECT_EQ(ReadCpuAccumulator(&accumulator, 1, &average, &max, &current), STATUS_NO_DATA_DETECTED);
        }
    }

    UsageAccumulator usage{};
    ULONG64 average = 0;
    ULONG64 max = 0;
    ULONG64 current = 0;
    EXPECT_EQ(ReadUsageAccumulator(&usage, "test", &average, &max, &current), STATUS_NO_DATA_DETECTED);
    for (const ULONG64 sample : {10ull, 30ull, 21ull}) {
        FoldUsageSample(&usage, sample);
    }
    ASSERT_EQ(ReadUsageAccumulator(&usage, "test", &average, &max, &current), STATUS_SUCCESS);
    EXPECT_EQ(average, 21u); // 61 / 3 rounded up
    EXPECT_EQ(max, 30u);
    EXPECT_EQ(current, 21u);
    EXPECT_EQ(usage.Count, 0u);
}

// The output of a shell command (run by system(), which leaves no descriptor
// of its own in this process while the command runs).
std::string RunCommand(const std::string &command)
{
    char path[] = "/tmp/qvspi-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(system((command + " > " + path + " 2>/dev/null").c_str()), 0) << command;
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    unlink(path);
    return out.str();
}

ULONG64 SmapsPssSum(ULONG *mappings)
{
    std::ifstream in("/proc/self/smaps");
    std::string line;
    ULONG64 total = 0;
    *mappings = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            total += std::stoull(line.substr(4));
            ++*mappings;
        }
    }
    return total;
}

// utime + stime of /proc/self/stat in clock ticks.
ULONG64 StatTicks()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    ULONG64 ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);
        }
    }
    return ticks;
}

class SensorProcessInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Previous = QvInstallTelemetryServices(GetTelemetryServices());
        ASSERT_EQ(InitializeTelemetryRoot(), STATUS_SUCCESS);
        IObject *object = nullptr;
        ASSERT_EQ(CreateSensorProcessInfoInstance(nullptr, &object), STATUS_SUCCESS);
        void *view = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_ISensorProcessInfo, &view), STATUS_SUCCESS);
        object->Release();
        m_Info = static_cast<ISensorProcessInfo *>(view);
    }
    void TearDown() override
    {
        if (m_Info != nullptr) {
            m_Info->Release();
        }
        ShutdownTelemetry();
        QvInstallTelemetryServices(m_Previous);
    }

    ULONG64 CurrentPss()
    {
        EXPECT_EQ(m_Info->CollectSample(), STATUS_SUCCESS);
        ULONG64 average = 0;
        ULONG64 max = 0;
        ULONG64 current = 0;
        USHORT cpu[3] = {};
        EXPECT_EQ(m_Info->GetProcessStats(&average, &max, &current, &cpu[0], &cpu[1], &cpu[2]), STATUS_SUCCESS);
        return current;
    }

    ITelemetryServices *m_Previous = nullptr;
    ISensorProcessInfo *m_Info = nullptr;
};

TEST_F(SensorProcessInfoTest, PssFollowsTouchedMemoryAndMatchesSmaps)
{
    constexpr size_t kBytes = 64u << 20;
    // The shared pages' Pss moves by megabytes as other processes start and
    // end beside this one, so the growth is measured again (a fresh block
    // each time) until one measurement was not disturbed.
    ULONG64 before = 0;
    ULONG64 after = 0;
    double grown = 0;
    void *block = MAP_FAILED;
    // A deadline, not a count: on a loaded host a burst of starts can last
    // longer than any fixed number of quick tries.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        if (block != MAP_FAILED) {
            munmap(block, kBytes);
        }
        before = CurrentPss();
        block = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(block, MAP_FAILED);
        memset(block, 0x5A, kBytes);
        after = CurrentPss();
        grown = static_cast<double>(after) - static_cast<double>(before);
        if (kShadowMemory ? grown >= 65536.0 * 0.95 : std::abs(grown - 65536.0) <= 65536.0 * 0.05) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (kShadowMemory) {
        // Shadow memory comes on top; only the lower bound holds.
        EXPECT_GE(grown, 65536.0 * 0.95) << before << " -> " << after;
    } else {
        EXPECT_NEAR(grown, 65536.0, 65536.0 * 0.05) << before << " -> " << after;
    }

    // The rollup and the per-mapping sum agree within a kB per mapping. The
    // shared pages' Pss moves as other processes map and unmap the same
    // files, so the figures are taken again until a rollup read after them
    // equals the one before and they agree (a wrong sum never does).
    ULONG64 rollup = 0;
    ULONG mappings = 0;
    ULONG64 sum = 0;
    ULONG64 fallback = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        ASSERT_EQ(ReadSensorPss(true, &rollup), STATUS_SUCCESS);
        sum = SmapsPssSum(&mappings);
        ASSERT_EQ(ReadSensorPss(false, &fallback), STATUS_SUCCESS);
        ULONG64 again = 0;
        ASSERT_EQ(ReadSensorPss(true, &again), STATUS_SUCCESS);
        const auto near = [&](ULONG64 other) { return (rollup > other ? rollup - other : other - rollup) <= mappings; };
        if (again == rollup && near(sum) && near(fallback)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // Let the burst of maps and unmaps beside this process pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(rollup > sum ? rollup - sum : sum - rollup, mappings);
    EXPECT_LE(rollup > fallback ? rollup - fallback : fallback - rollup, mappings);
    munmap(block, kBytes);
}

TEST_F(SensorProcessInfoTest, DescriptorsAndThreadsAsOtherProgramsCountThem)
{
    std::vector<int> opened;
    for (int i = 0; i < 100; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        opened.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // A loaded machine's sanitizer runtime or shell may hold a descriptor or
    // thread for a moment: the figures are taken again until ours, the other
    // program's and ours once more agree, and the last try is what counts.
    const std::string pid = std::to_string(getpid());
    ULONG count = 0;
    ULONG countAfter = 0;
    std::string listed;
    ULONG threadCount = 0;
    ULONG threadsAfter = 0;
    std::string nlwp;
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_EQ(m_Info->GetOpenFileCount(&count), STATUS_SUCCESS);
        listed = RunCommand("ls /proc/" + pid + "/fd | wc -l");
        ASSERT_EQ(m_Info->GetOpenFileCount(&countAfter), STATUS_SUCCESS);
        ASSERT_EQ(m_Info->GetThreadCount(&threadCount), STATUS_SUCCESS);
        nlwp = RunCommand("ps -o nlwp= -p " + pid);
        ASSERT_EQ(m_Info->GetThreadCount(&threadsAfter), STATUS_SUCCESS);
        const bool same = !listed.empty() && !nlwp.empty() && count == countAfter && threadCount == threadsAfter &&
                          count == std::strtoul(listed.c_str(), nullptr, 10) &&
                          threadCount == std::strtoul(nlwp.c_str(), nullptr, 10);
        if (same) {
            break;
        }
    }
    EXPECT_EQ(count, std::strtoul(listed.c_str(), nullptr, 10))
        << "ls gave '" << listed << "', ours after " << countAfter;
    EXPECT_FALSE(nlwp.empty()) << "ps gave nothing";
    EXPECT_EQ(threadCount, std::strtoul(nlwp.c_str(), nullptr, 10))
        << "ps gave '" << nlwp << "', ours after " << threadsAfter;
    stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const int fd : opened) {
        close(fd);
    }
    ULONG64 readBytes = 0;
    ULONG64 writeBytes = 0;
    ULONG64 cancelled = 0;
    EXPECT_EQ(m_Info->GetDiskIoCounters(&readBytes, &writeBytes, &cancelled), STATUS_SUCCESS);
}

TEST_F(SensorProcessInfoTest, BusyLoopPercentAgreesWithProcStat)
{
    ASSERT_EQ(m_Info->CollectSample(), STATUS_SUCCESS);
    ULONG64 pss[3] = {};
    USHORT cpu[3] = {};
    ASSERT_EQ(m_Info->GetProcessStats(&pss[0], &pss[1], &pss[2], &cpu[0], &cpu[1], &cpu[2]), STATUS_SUCCESS);

    const ULONG64 ticksBefore = StatTicks();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_Info->CollectSample(), STATUS_SUCCESS);
    volatile ULONG64 spin = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
        spin = spin + 1;
    }
    ASSERT_EQ(m_Info->CollectSample(), STATUS_SUCCESS);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ULONG64 ticksAfter = StatTicks();
    // The last sample's own percent, of one CPU, before the share of all CPUs.
    const USHORT ownPercent = m_Info->GetProcessCpuStats()->CurrentPercent;
    const double statPercent =
        100.0 * static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    // /proc/self/stat counts whole clock ticks: one tick of 200 ms is itself
    // five points, so the reference's own resolution is added.
    const double tickPoints = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    EXPECT_NEAR(ownPercent, statPercent, 5.0 + tickPoints);
    ASSERT_EQ(m_Info->GetProcessStats(&pss[0], &pss[1], &pss[2], &cpu[0], &cpu[1], &cpu[2]), STATUS_SUCCESS);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(cpu[2], (ownPercent + online - 1) / online);

    UCHAR abnormal = 9;
    LONG64 host = 0;
    ULONG64 sensor = 0;
    ASSERT_EQ(m_Info->GetUptime(&abnormal, &host, &sensor), STATUS_SUCCESS);
    EXPECT_GT(host, 0);
    EXPECT_LE(static_cast<LONG64>(sensor), host);
}

TEST_F(SensorProcessInfoTest, StatisticsWithoutASampleFailAndCgroupsNeedNamespacedMode)
{
    ULONG64 values[6] = {};
    USHORT cpu[3] = {};
    EXPECT_EQ(m_Info->GetProcessStats(&values[0], &values[1], &values[2], &cpu[0], &cpu[1], &cpu[2]),
              STATUS_NO_DATA_DETECTED);
    // Outside namespaced mode: no cgroup statistics, and success with zeros.
    EXPECT_FALSE(m_Info->HasCgroupStats());
    for (ULONG64 &value : values) {
        value = 7;
    }
    EXPECT_EQ(m_Info->GetCgroupStats(&values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &cpu[0],
                                     &cpu[1], &cpu[2]),
              STATUS_SUCCESS);
    for (const ULONG64 value : values) {
        EXPECT_EQ(value, 0u);
    }
    ULONG64 usage = 0;
    ULONG64 workingSet = 0;
    EXPECT_EQ(m_Info->ReadCgroupMemoryUsage(&usage, &workingSet), STATUS_APP_INIT_FAILURE);
}

} // namespace
