// The application inventory's figures for packages_compare.sh, each beside
// its reference in the same run (root: the tool runs as a sandboxed task):
//   packages_run full RUNS     this host's dpkg database through the dpkg
//                              provider (sandboxed dpkg-query, line parser,
//                              install times) beside a bare `dpkg-query -W`
//                              read to its end (ms per run, best of RUNS)
//   packages_run poll ROUNDS   one watcher poll of the status file with
//                              nothing changed beside one stat(2) of it (us)
//   packages_run rescan RUNS   a change enumeration that finds nothing
//                              changed (run plus diff) beside `dpkg-query -W`

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/packages/eia_engine.h"

extern char **environ;

namespace {

using namespace VCI;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every system call allowed: the figure is the runner's and the parser's,
// not a filter's.
class AllowAll final : public ISandboxRulesSource {
public:
    NTSTATUS GetSandboxRulesForUseCase(const VciString &, SandboxRules &rules) override
    {
        rules.MountPaths.clear();
        rules.SeccompProgram.clear();
        for (const sock_filter &instruction : {sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
                                               sock_filter{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}}) {
            ULONG64 word = 0;
            memcpy(&word, &instruction, sizeof(word));
            rules.SeccompProgram.push_back(word);
        }
        return STATUS_SUCCESS;
    }
};

// `dpkg-query -W`, its output read to the end; the line count.
size_t DpkgQuery(double *seconds)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char program[] = "/usr/bin/dpkg-query";
    char option[] = "-W";
    char *argv[] = {program, option, nullptr};
    const double start = Now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
        exit(1);
    }
    close(pipeFds[1]);
    size_t lines = 0;
    char buffer[65536];
    ssize_t count;
    while ((count = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        lines += static_cast<size_t>(std::count(buffer, buffer + count, '\n'));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *seconds = Now() - start;
    posix_spawn_file_actions_destroy(&actions);
    return lines;
}

// One run of the dpkg provider on this host.
NTSTATUS ProviderRun(ISandboxRulesSource &rules, EnumerationResult &result, double *seconds)
{
    const double start = Now();
    auto provider = CreateDpkgPackageProvider(&rules);
    NTSTATUS status = provider->IsAvailable();
    std::unique_ptr<PackageIterator> iterator;
    if (NT_SUCCESS(status)) {
        status = provider->CreateIterator(iterator);
    }
    if (NT_SUCCESS(status)) {
        status = iterator->Start();
    }
    ProviderEntryList list;
    list.ProviderId = PACKAGE_PROVIDER_DPKG;
    if (NT_SUCCESS(status)) {
        status = iterator->Run(
            [&](EiaEntry &&record) {
                list.Records.push_back(std::move(record));
                return STATUS_SUCCESS;
            },
            -1, &list.ExitCode, &list.CompletionStatus);
    }
    list.Status = status;
    result.InsertAtHead(std::move(list));
    *seconds = Now() - start;
    return status;
}

int Full(int runs, bool rescan)
{
    AllowAll rules;
    double bestOurs = 1e9;
    double bestReference = 1e9;
    size_t records = 0;
    size_t listed = 0;
    PackageDiff diff;
    size_t changed = 0;
    for (int run = 0; run < runs; ++run) {
        EnumerationResult result;
        double seconds = 0;
        if (ProviderRun(rules, result, &seconds) != STATUS_EIA_COMPLETE) {
            fprintf(stderr, "the dpkg provider failed: 0x%08X\n", static_cast<unsigned>(result.Lists[0].Status));
            return 1;
        }
        if (rescan) {
            const double start = Now();
            if (run == 0) {
                diff.Ingest(result);
            } else {
                EnumerationResult added;
                EnumerationResult removed;
                diff.Update(result, added, removed);
                changed += added.Total + removed.Total;
            }
            seconds += Now() - start;
        }
        if (!rescan || run > 0) {
            bestOurs = std::min(bestOurs, seconds);
        }
        records = result.Total;
        double reference = 0;
        listed = DpkgQuery(&reference);
        bestReference = std::min(bestReference, reference);
    }
    printf("%s: records=%zu (dpkg-query -W: %zu lines), %.2f ms beside dpkg-query -W %.2f ms: ratio %.2fx%s%s\n",
           rescan ? "rescan, nothing changed" : "full enumeration", records, listed, bestOurs * 1e3,
           bestReference * 1e3, bestOurs / bestReference, rescan ? "" : " (goal <= 2x)",
           rescan ? (changed == 0 ? ", no change reported" : ", CHANGES REPORTED") : "");
    if (rescan && changed != 0) {
        return 1;
    }
    return 0;
}

int Poll(int rounds)
{
    AllowAll rules;
    EiaEngineSettings settings;
    // The watcher thread polls once and then waits for the shutdown; the
    // polls measured are this thread's.
    settings.WaitBetweenPolls = [](int shutdownFd, ULONG) {
        pollfd entry{shutdownFd, POLLIN, 0};
        while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        return false;
    };
    settings.CreateProviders = [](ISandboxRulesSource *source) {
        std::vector<std::unique_ptr<PackageProvider>> providers;
        providers.push_back(CreateDpkgPackageProvider(source));
        return providers;
    };
    EiaEngine engine(&rules, settings);
    if (!NT_SUCCESS(engine.Initialize(nullptr)) || !NT_SUCCESS(engine.Subscribe(nullptr, nullptr)) ||
        engine.WatchCount() != 1) {
        fprintf(stderr, "no dpkg database to watch\n");
        return 1;
    }
    double pollSeconds = 1e9;
    double statSeconds = 1e9;
    constexpr int kBatch = 1000;
    for (int round = 0; round < rounds; ++round) {
        double start = Now();
        for (int i = 0; i < kBatch; ++i) {
            engine.PollDatabases();
        }
        pollSeconds = std::min(pollSeconds, (Now() - start) / kBatch);
        start = Now();
        for (int i = 0; i < kBatch; ++i) {
            struct stat info {};
            if (stat("/var/lib/dpkg/status", &info) != 0) {
                return 1;
            }
        }
        statSeconds = std::min(statSeconds, (Now() - start) / kBatch);
    }
    printf("incremental poll, nothing changed: %.2f us beside one stat of the status file %.2f us: ratio %.2fx "
           "(goal <= 10x)\n",
           pollSeconds * 1e6, statSeconds * 1e6, pollSeconds / statSeconds);
    engine.StopWatcher();
    engine.Destroy();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s full|rescan|poll COUNT\n", argv[0]);
        return 2;
    }
    const int count = std::max(1, atoi(argv[2]));
    const std::string mode = argv[1];
    if (mode == "full") {
        return Full(count, false);
    }
    if (mode == "rescan") {
        return Full(count + 1, true);
    }
    if (mode == "poll") {
        return Poll(count);
    }
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
