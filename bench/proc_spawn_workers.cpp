// The process-visibility benchmark's load: WORKERS processes, each the leader
// of its own process group, fork and exec /bin/true in a loop for SECONDS.
//   proc_spawn_workers WORKERS SECONDS
// Prints "ready <pid>..." once every worker waits, starts them all on the
// first byte of its standard input (its end stops them unrun), and then prints
// "performed <execs> <exits> <elapsed ns>": execs are children that ran
// /bin/true (status 0), exits the children reaped.
// A separate small program, so that the workers fork the same small image
// whether the sensor is loaded in the measuring process or not.

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// One worker: waits for its byte on the start pipe (its end, when the
// spawner is gone, ends the worker), then spawns until the deadline and
// reports its counts on the result pipe.
[[noreturn]] void Work(int startFd, int resultFd, unsigned long long durationNs)
{
    if (!ReadByte(startFd)) {
        _exit(3);
    }
    close(startFd);
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    char *const envp[] = {nullptr};
    Counts counts;
    const unsigned long long deadline = NowNs() + durationNs;
    while (NowNs() < deadline) {
        const pid_t child = fork();
        if (child < 0) {
            continue;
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
            continue;
        }
        counts.Exits++;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            counts.Execs++;
        }
    }
    _exit(WriteAll(resultFd, &counts, sizeof(counts)) ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s WORKERS SECONDS\n", argv[0]);
        return 2;
    }
    const long workers = strtol(argv[1], nullptr, 10);
    const double seconds = strtod(argv[2], nullptr);
    if (workers < 1 || workers > 256 || !(seconds > 0)) {
        fprintf(stderr, "WORKERS must be 1..256 and SECONDS above 0\n");
        return 2;
    }
    int start[2];
    int results[2];
    // Close-on-exec: the /bin/true children hold none of them.
    if (pipe2(start, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) {
        perror("pipe2");
        return 1;
    }
    const auto durationNs = static_cast<unsigned long long>(seconds * 1e9);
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
            Work(start[0], results[1], durationNs);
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
    for (size_t i = 0; i < pids.size(); ++i) {
        Counts one;
        size_t got = 0;
        while (got < sizeof(one)) {
            const ssize_t n = read(results[0], reinterpret_cast<char *>(&one) + got, sizeof(one) - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got == sizeof(one)) {
            total.Execs += one.Execs;
            total.Exits += one.Exits;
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
    if (failed != 0) {
        fprintf(stderr, "%d of %zu workers failed\n", failed, pids.size());
        return 1;
    }
    printf("performed %llu %llu %llu\n", total.Execs, total.Exits, elapsed);
    return 0;
}
