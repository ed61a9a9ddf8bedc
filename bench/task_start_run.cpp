// One mode of task_start_compare.sh: starts /bin/true and waits for it for
// --seconds, then prints "rate <starts/s>" and "p99_us <microseconds>".
//   plain   Task::Start + WaitForExit with ResetIsolation (no namespaces)
//   pidns   the same in new PID and user namespaces
//   sandbox the same in a new mount namespace with a private root holding
//           /usr, /bin, /lib and /lib64 read-only, then the pivot (the
//           sandbox folder under a temporary install root)
//   spawn   posix_spawn + waitpid in a bare loop
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "response/tasks/task.h"
#include "runtime/base/product_roots.h"

extern char **environ;

namespace {

double Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool StartOnce(const std::string &mode, char *const *argv)
{
    if (mode == "spawn") {
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            return false;
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    Task task;
    task.Initialize(argv);
    task.ResetIsolation();
    if (mode == "pidns") {
        task.SetNewPidNamespace(true);
        task.SetNewUserNamespace(true);
    }
    static const char *const kReadOnly[] = {"/usr", "/bin", "/lib", "/lib64", nullptr};
    if (mode == "sandbox") {
        task.SetNewMountNamespace(kReadOnly, nullptr);
    }
    if (task.Start() != STATUS_SUCCESS) {
        return false;
    }
    task.WaitForExit(0);
    return task.GetStatus() == STATUS_SUCCESS && task.GetExitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "plain";
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--mode=", 7) == 0) {
            mode = argv[i] + 7;
        } else if (strncmp(argv[i], "--seconds=", 10) == 0) {
            seconds = atof(argv[i] + 10);
        }
    }
    if (mode != "plain" && mode != "pidns" && mode != "spawn" && mode != "sandbox") {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    char installRoot[] = "/tmp/qv-task-bench.XXXXXX";
    if (mode == "sandbox") {
        if (mkdtemp(installRoot) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        QvSetProductRoots(installRoot, "/tmp", "/tmp");
    }
    char program[] = "/bin/true";
    char *programArgv[] = {program, nullptr};
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    const double start = Now();
    double end = start;
    while (end - start < seconds) {
        const double before = Now();
        if (!StartOnce(mode, programArgv)) {
            fprintf(stderr, "start %zu in mode %s failed\n", latencies.size(), mode.c_str());
            return 1;
        }
        end = Now();
        latencies.push_back(end - before);
    }
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    printf("rate %.1f\n", static_cast<double>(latencies.size()) / (end - start));
    printf("p99_us %.1f\n", p99 * 1e6);
    if (mode == "sandbox") {
        rmdir((std::string(installRoot) + "/sandbox").c_str());
        rmdir(installRoot);
    }
    return 0;
}
