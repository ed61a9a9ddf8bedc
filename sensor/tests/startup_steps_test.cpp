// Single steps of the start-up that can run in a test process: descriptors,
// resource limits and the command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/component_manager.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/sensor_main.h"
#include "sensor/state/backend.h"

// This program's class table: empty, as no step here creates a class.
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return {}; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

// Runs the body in a child process (limits and descriptors are
// process-wide) and gives its exit status.
template <typename Body>
int InChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartupStepsTest, EveryInheritedDescriptorIsClosed)
{
    EXPECT_EQ(InChild([] {
                  // A hole at the lowest free number and one descriptor far
                  // above the rest: all of them are closed.
                  int fds[4];
                  for (int &fd : fds) {
                      fd = open("/dev/null", O_RDONLY);
                  }
                  close(fds[1]);
                  const int far = dup2(fds[0], 400);
                  if (far != 400) {
                      return 3;
                  }
                  CloseInheritedDescriptors();
                  for (const int fd : {fds[0], fds[1], fds[2], fds[3], far}) {
                      if (fcntl(fd, F_GETFD) != -1) {
                          return 1;
                      }
                  }
                  // The standard descriptors stay.
                  return fcntl(0, F_GETFD) != -1 || fcntl(1, F_GETFD) != -1 || fcntl(2, F_GETFD) != -1 ? 0 : 2;
              }),
              0);
}

TEST(StartupStepsTest, TheDescriptorLimitIsRaisedToAtLeast10240AndTheOldPairKept)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "raising a hard limit needs root";
    }
    const int result = InChild([] {
                  const rlimit low = {1024, 4096};
                  if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
                      return 10;
                  }
                  RaiseResourceLimits();
                  rlimit now{};
                  getrlimit(RLIMIT_NOFILE, &now);
                  ULONG64 soft = 0;
                  ULONG64 hard = 0;
                  GetInheritedDescriptorLimit(&soft, &hard);
                  if (soft != 1024 || hard != 4096) {
                      return 1;
                  }
                  if (now.rlim_max == 4096) {
                      return 77; // raising a hard limit needs CAP_SYS_RESOURCE
                  }
                  if (now.rlim_cur != 10240 || now.rlim_max != 10240) {
                      return 1;
                  }
                  rlimit core{};
                  getrlimit(RLIMIT_CORE, &core);
                  if (core.rlim_cur != RLIM_INFINITY) {
                      return 2;
                  }
                  // A limit already above is kept as it is.
                  const rlimit high = {20000, 30000};
                  setrlimit(RLIMIT_NOFILE, &high);
                  RaiseResourceLimits();
                  getrlimit(RLIMIT_NOFILE, &now);
                  return now.rlim_cur == 20000 && now.rlim_max == 30000 ? 0 : 3;
              });
    if (result == 77) {
        GTEST_SKIP() << "this process may not raise a hard limit (no CAP_SYS_RESOURCE)";
    }
    EXPECT_EQ(result, 0);
}

TEST(StartupStepsTest, CommandLine)
{
    qv::testing::TraceCapture trace;
    char name[] = "sarnel-sensor-bpf";
    char sticky[] = "--sticky";
    char other[] = "--other";
    char *none[] = {name, nullptr};
    char *one[] = {name, sticky, nullptr};
    char *two[] = {name, sticky, other, nullptr};

    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    EXPECT_EQ(CheckCommandLine(1, none), STATUS_SUCCESS);
    EXPECT_EQ(CheckCommandLine(2, one), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Argument 1 not understood"));

    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    EXPECT_EQ(CheckCommandLine(3, two), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetStickyBackendState(), BACKEND_FREE);
    EXPECT_EQ(CheckCommandLine(2, one), STATUS_SUCCESS);
    EXPECT_EQ(GetStickyBackendState(), BACKEND_STICKY);
    ResetBackendStateForTest();

    // Every "--sticky" counts; another argument is named by its position.
    qv::testing::TraceCapture repeated;
    char *twice[] = {name, sticky, sticky, nullptr};
    char *otherFirst[] = {name, other, sticky, nullptr};
    EXPECT_EQ(CheckCommandLine(3, twice), STATUS_SUCCESS);
    EXPECT_EQ(GetStickyBackendState(), BACKEND_STICKY);
    const std::string text = repeated.Text();
    const size_t first = text.find("Sensor backend is sticky");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Sensor backend is sticky", first + 1), std::string::npos);
    ResetBackendStateForTest();
    EXPECT_EQ(CheckCommandLine(3, otherFirst), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(repeated.Contains("Argument 1 not understood"));
    EXPECT_EQ(GetStickyBackendState(), BACKEND_FREE);
    ResetBackendStateForTest();
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
}

} // namespace
