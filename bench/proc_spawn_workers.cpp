// The process-visibility benchmark's load: WORKERS processes, each the leader
// of its own process group, fork and exec /bin/true in a loop for SECONDS.
//   proc_spawn_workers WORKERS SECONDS [--marker PREFIX] [--rate EXECS_PER_SECOND]
// Prints "ready <pid>..." once every worker waits, starts them all on the
// first byte of its standard input (its end stops them unrun), and then prints
// "performed <execs> <exits> <elapsed ns>": execs are children that ran
// /bin/true (status 0), exits the children reaped.
// With --marker, worker i runs "/bin/true PREFIX<n>" for n = i, i + WORKERS,
// i + 2 WORKERS, ..., and before the "performed" line prints one line a
// worker, "worker <i> <spawned> <failed n>...": markers i to the worker's
// last were tried, those listed did not run. With --rate the workers share
// that pace (each starts its k-th child k / (rate / WORKERS) seconds after
// the start) and end at the deadline however far behind they are.
// A separate small program, so that the workers fork the same small image
// whether the sensor is loaded in the measuring process or not, and fast
// enough that the pace is the machine's, not an interpreter's.

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

unsigned long long NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
}

struct Counts {
    unsigned long long Execs = 0;
    unsigned long long Exits = 0;
};

// A worker's result on the shared result pipe: one write of at most
// PIPE_BUF bytes, so that results of workers ending together never mix.
constexpr size_t kMaxFailed = 400;
struct Result {
    Counts Totals;
    unsigned long long Index = 0;
    unsigned long long Spawned = 0;
    unsigned long long FailedCount = 0; // above kMaxFailed: more failed than listed
    unsigned long long Failed[kMaxFailed] = {};
};
static_assert(sizeof(Result) <= PIPE_BUF);

struct Options {
    long Workers = 0;
    double Seconds = 0;
    const char *Marker = nullptr;
    double Rate = 0; // 0: as fast as they can
};

bool WriteAll(int fd, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one byte; false at the end of the input or on an error.
bool ReadByte(int fd)
{
    char byte = 0;
    ssize_t n = 0;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

void SleepUntilNs(unsigned long long when)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / 1000000000ull);
    ts.tv_nsec = static_cast<long>(when % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Forks and execs /bin/true (with the argument, if any); true when the child
// ran (status 0), and counts the exit when one was reaped.
bool SpawnOne(char *const *argv, Counts *counts)
{
    char *const envp[] = {nullptr};
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        execve("/bin/true", argv, envp);
        _exit(127);
    }
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != child) {
        return false;
    }
    counts->Exits++;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        counts->Execs++;
        return true;
    }
    return false;
}

// One worker: waits for its byte on the start pipe (its end, when the
// spawner is gone, ends the worker), then spawns until the deadline and
// reports its result on the result pipe.
[[noreturn]] void Work(const Options &options, long index, int startFd, int resultFd)
{
    if (!ReadByte(startFd)) {
        _exit(3);
    }
    close(startFd);
    // Room for the prefix and the largest marker number.
    char marker[4096];
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr, nullptr};
    Result result;
    result.Index = static_cast<unsigned long long>(index);
    const unsigned long long started = NowNs();
    const unsigned long long deadline = started + static_cast<unsigned long long>(options.Seconds * 1e9);
    const double perWorker = options.Rate / static_cast<double>(options.Workers);
    for (;;) {
        unsigned long long now = NowNs();
        if (perWorker > 0) {
            const auto due =
                started + static_cast<unsigned long long>(static_cast<double>(result.Spawned) * 1e9 / perWorker);
            if (due >= deadline || now >= deadline) {
                break;
            }
            if (due > now) {
                SleepUntilNs(due);
            }
        } else if (now >= deadline) {
            break;
        }
        if (options.Marker == nullptr) {
            SpawnOne(argv, &result.Totals);
            result.Spawned++;
            continue;
        }
        const unsigned long long n = result.Index + result.Spawned * static_cast<unsigned long long>(options.Workers);
        snprintf(marker, sizeof(marker), "%s%llu", options.Marker, n);
        argv[1] = marker;
        if (!SpawnOne(argv, &result.Totals)) {
            if (result.FailedCount < kMaxFailed) {
                result.Failed[result.FailedCount] = n;
            }
            result.FailedCount++;
        }
        result.Spawned++;
    }
    _exit(WriteAll(resultFd, &result, sizeof(result)) ? 0 : 1);
}

bool ParseOptions(int argc, char **argv, Options *options)
{
    if (argc < 3) {
        return false;
    }
    char *end = nullptr;
    options->Workers = strtol(argv[1], &end, 10);
    if (*end != '\0') {
        return false;
    }
    options->Seconds = strtod(argv[2], &end);
    if (*end != '\0') {
        return false;
    }
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return false;
        }
        if (strcmp(argv[i], "--marker") == 0 && strlen(argv[i + 1]) < 4000) {
            options->Marker = argv[i + 1];
        } else if (strcmp(argv[i], "--rate") == 0) {
            options->Rate = strtod(argv[i + 1], &end);
            if (*end != '\0' || !(options->Rate > 0)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return options->Workers >= 1 && options->Workers <= 256 && options->Seconds > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s WORKERS SECONDS [--marker PREFIX] [--rate EXECS_PER_SECOND]\n"
                "WORKERS must be 1..256, SECONDS and the rate above 0\n",
                argv[0]);
        return 2;
    }
    const long workers = options.Workers;
    int start[2];
    int results[2];
    // Close-on-exec: the /bin/true children hold none of them.
    if (pipe2(start, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) {
        perror("pipe2");
        return 1;
    }
    std::vector<pid_t> pids;
    for (long i = 0; i < workers; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            close(start[1]);
            close(results[0]);
            // Its own group: every child's records name the worker as their
            // group leader, which is how the sensor side tells them apart.
            if (setpgid(0, 0) != 0) {
                _exit(1);
            }
            Work(options, i, start[0], results[1]);
        }
        // Set from both sides, so the group exists before "ready" is printed.
        setpgid(pid, pid);
        pids.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    printf("ready");
    for (const pid_t pid : pids) {
        printf(" %d", static_cast<int>(pid));
    }
    printf("\n");
    fflush(stdout);

    // Without the go (the measuring side went away) the workers end unrun.
    if (!ReadByte(STDIN_FILENO)) {
        close(start[1]);
        for (const pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
        return 1;
    }
    const unsigned long long began = NowNs();
    const std::vector<char> go(pids.size(), 'g');
    if (!WriteAll(start[1], go.data(), go.size())) {
        perror("write");
        return 1;
    }
    close(start[1]);

    Counts total;
    bool complete = true;
    for (size_t i = 0; i < pids.size(); ++i) {
        auto one = std::make_unique<Result>();
        size_t got = 0;
        while (got < sizeof(Result)) {
            const ssize_t n = read(results[0], reinterpret_cast<char *>(one.get()) + got, sizeof(Result) - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got != sizeof(Result)) {
            complete = false;
            continue;
        }
        total.Execs += one->Totals.Execs;
        total.Exits += one->Totals.Exits;
        if (options.Marker != nullptr) {
            if (one->FailedCount > kMaxFailed) {
                // The markers that did not run are not all known.
                fprintf(stderr, "worker %llu: %llu children did not run\n", one->Index, one->FailedCount);
                complete = false;
            }
            printf("worker %llu %llu", one->Index, one->Spawned);
            for (unsigned long long f = 0; f < one->FailedCount && f < kMaxFailed; ++f) {
                printf(" %llu", one->Failed[f]);
            }
            printf("\n");
        }
    }
    const unsigned long long elapsed = NowNs() - began;
    int failed = 0;
    for (const pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed++;
        }
    }
    if (failed != 0 || !complete) {
        fprintf(stderr, "%d of %zu workers failed\n", failed, pids.size());
        return 1;
    }
    printf("performed %llu %llu %llu\n", total.Execs, total.Exits, elapsed);
    return 0;
}
