// Helper runs per second, as the static-analysis job runner makes them (task
// runner, sandbox root of the bind list, no capabilities, the helper filter,
// the records' descriptors, pipes read as data arrives) or as a bare loop
// that posix_spawns the same helper with the same descriptors and waits.
//   static_analysis_run job|bare HELPER_DIR TARGET SECONDS
// n - 1 workers (n online processors, at least one) run jobs back to back;
// prints "jobs_per_second=<rate> workers=<n>".

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "response/analysis/analysis_helper.h"
#include "response/analysis/analysis_job.h"
#include "response/analysis/job_outputs.h"

namespace {

std::string g_Dir;
std::string g_Target;
std::string g_Program;

bool RunJob(AnalysisJobOutputs *outputs, const AnalysisHelperPaths &paths, const SeccompFilter &filter)
{
    char logLevel[] = "--log-level";
    char level[] = "2";
    char *argv[] = {g_Program.data(), logLevel, level, nullptr};
    AnalysisJobSpec spec{};
    spec.Path = g_Target.c_str();
    AnalysisTarget target;
    if (OpenAnalysisTarget(g_Target.c_str(), -1, false, &target) != STATUS_SUCCESS) {
        return false;
    }
    spec.TargetFd = target.Fd;
    spec.RulesFd = -1;
    spec.Flags = SA_FLAG_PREDICTION | SA_FLAG_STATIC_INDICATORS;
    spec.Argv = argv;
    spec.WorkingDirectory = g_Dir.c_str();
    spec.BindPaths = paths.Paths;
    spec.KeepCapabilities = true;
    spec.SeccompProgram = filter.GetInstructions();
    spec.SeccompCount = filter.GetCount();
    spec.MountNamespaceFd = -1;
    spec.TraceLogFd = -1;
    AnalysisJob job;
    memset(outputs->Total, 0, sizeof(outputs->Total));
    memset(outputs->Kept, 0, sizeof(outputs->Kept));
    return job.Start(spec) == STATUS_SUCCESS && job.Collect(10000, -1, outputs) == STATUS_SUCCESS &&
           outputs->Total[ANALYSIS_PIPE_PREDICTION] == sizeof(PredictionRecord);
}

bool RunBare()
{
    int target = open(g_Target.c_str(), O_RDONLY | O_CLOEXEC);
    int pipes[4][2];
    for (auto &p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            return false;
        }
    }
    // Sources above the helper's numbers, so no dup2 overwrites another's.
    auto high = [](int fd) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 64);
        close(fd);
        return moved;
    };
    target = high(target);
    for (auto &p : pipes) {
        p[1] = high(p[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, target, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[3][1], 2);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], 5);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 6);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 7);
    char logLevel[] = "--log-level";
    char level[] = "2";
    char *argv[] = {g_Program.data(), logLevel, level, nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, g_Program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(target);
    for (auto &p : pipes) {
        close(p[1]);
    }
    size_t record = 0;
    static thread_local char buffer[65536];
    for (int i = 0; i < 4; ++i) {
        ssize_t n;
        while ((n = read(pipes[i][0], buffer, sizeof(buffer))) > 0) {
            if (i == 0) {
                record += static_cast<size_t>(n);
            }
        }
        close(pipes[i][0]);
    }
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && record == sizeof(PredictionRecord);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: static_analysis_run job|bare HELPER_DIR TARGET SECONDS\n");
        return 2;
    }
    const bool bare = strcmp(argv[1], "bare") == 0;
    // The bind list holds absolute paths.
    char *absolute = realpath(argv[2], nullptr);
    if (absolute == nullptr) {
        fprintf(stderr, "static_analysis_run: no folder %s\n", argv[2]);
        return 2;
    }
    g_Dir = absolute;
    free(absolute);
    g_Program = g_Dir + "/sarnel-fqpredict";
    g_Target = argv[3];
    const double seconds = atof(argv[4]);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned workers = online > 1 ? static_cast<unsigned>(online - 1) : 1;

    AnalysisHelperPaths paths;
    if (BuildAnalysisHelperPaths(g_Dir.c_str(), &paths) != STATUS_SUCCESS) {
        return 1;
    }
    SeccompFilter filter;
    BuildAnalysisHelperFilter(&filter);

    std::atomic<unsigned long> done{0};
    std::atomic<bool> failed{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            auto outputs = std::make_unique<AnalysisJobOutputs>();
            while (std::chrono::steady_clock::now() < end && !failed) {
                if (!(bare ? RunBare() : RunJob(outputs.get(), paths, filter))) {
                    failed = true;
                    break;
                }
                ++done;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        fprintf(stderr, "static_analysis_run: a %s run failed\n", argv[1]);
        return 1;
    }
    printf("jobs_per_second=%.1f workers=%u\n", static_cast<double>(done) / elapsed, workers);
    return 0;
}
