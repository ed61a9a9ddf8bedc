// Ring sizing against a real memory limit: a sensor cgroup made in a cgroup
// of the test's own, limited so that the hard-limit share of each ring is
// 6 MiB, makes the loader's sizing pick the 4 MiB floor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bpf/rings/ring_sizing.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/cgroups/tests/test_cgroups.h"

namespace {

constexpr ULONG64 kMiB = 1ull << 20;
constexpr ULONG64 kNoLimit = ~0ull;

bool WriteLimit(const ControllerDir *dir, ULONG64 bytes)
{
    const char *file = dir->Hierarchy == 0 ? "memory.max" : "memory.limit_in_bytes";
    const int fd = openat(dir->Fd, file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::string text = std::to_string(bytes);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

TEST(RingSizingKernelTest, ALimitedSensorCgroupGetsFourMiBRings)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to create and limit cgroups";
    }
    qv::testing::TestCgroups cgroups;
    if (!cgroups.Ready()) {
        GTEST_SKIP() << "cannot create test cgroups: " << cgroups.Error();
    }
    const ULONG rings = RingCountForCpus(ReadCpuPresentCount());
    const ULONG64 memory = ReadTotalMemory();
    ASSERT_GT(memory, 0u);
    if (ComputeRingbufSize(rings, memory, {kNoLimit, kNoLimit, 0, 0}) == RING_MIN_SIZE) {
        GTEST_SKIP() << "this host gets 4 MiB rings without any limit; a limit would show nothing";
    }

    // The "sensor" is a sleeper placed in the test's cgroup; its start-up
    // work makes that cgroup the sensor cgroup.
    const pid_t sensor = fork();
    if (sensor == 0) {
        pause();
        _exit(0);
    }
    ASSERT_TRUE(cgroups.Place(sensor));
    qv::testing::TraceCapture trace;
    ASSERT_EQ(InitializeSensorCgroupForProcess(sensor), STATUS_SUCCESS) << trace.Text();
    const ControllerDir *memoryDir = GetSensorCgroup()->ForType(CGROUP_CONTROLLER_MEMORY);
    if (memoryDir == nullptr) {
        RemoveSensorCgroups();
        kill(sensor, SIGKILL);
        waitpid(sensor, nullptr, 0);
        GTEST_SKIP() << "no memory controller for the test's cgroup";
    }

    // Unlimited first: the sizing is the host's own.
    const ULONG unlimited = ComputeHostRingbufSize(rings, memory);
    EXPECT_EQ(unlimited, ComputeRingbufSize(rings, memory, {kNoLimit, kNoLimit, 0, 0}));

    const ULONG64 limit = 3ull * rings * 6 * kMiB;
    ASSERT_TRUE(WriteLimit(memoryDir, limit)) << strerror(errno);
    const CgroupMemoryLimits limits = GetSensorCgroupStats();
    EXPECT_EQ(limits.Max, limit);
    const ULONG size = ComputeHostRingbufSize(rings, memory);
    EXPECT_EQ(size, RING_MIN_SIZE) << "limit " << limit << ", " << rings << " rings";
    EXPECT_LT(size, unlimited);

    RemoveSensorCgroups();
    EXPECT_EQ(ComputeHostRingbufSize(rings, memory), unlimited) << "without a sensor cgroup the limit is gone";
    kill(sensor, SIGKILL);
    waitpid(sensor, nullptr, 0);
}

} // namespace
