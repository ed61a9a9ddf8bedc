/* A stand-in for the application-security collector, behaving as its
 * arguments say:
 *   --stderr N        write N bytes of a repeating pattern to standard error
 *   --stdout N        write N bytes to standard output (a flood when large)
 *   --exit C          exit with code C (default 0)
 *   --sleep MS        sleep before exiting
 *   --forbidden       make a call the filter refuses (ptrace)
 *   --int80-ptrace    make the 32-bit ptrace call through int 0x80
 *   --probe-calls     write the errno of clone3 and the result of fstat to
 *                     standard error ("clone3=N fstat=N")
 *   --report-cgroup   write its cgroup's memory soft limit and CPU quota to
 *                     standard error ("memory=N cpu=N")
 * Unknown arguments are ignored, so the cloud's own options pass through. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void WriteBytes(int fd, long long count)
{
    char piece[4096];
    for (size_t i = 0; i < sizeof(piece); ++i) {
        piece[i] = (char)('a' + (i % 26));
    }
    while (count > 0) {
        const size_t n = count < (long long)sizeof(piece) ? (size_t)count : sizeof(piece);
        const ssize_t written = write(fd, piece, n);
        if (written <= 0) {
            return;
        }
        count -= written;
    }
}

/* The value of a controller's file for this process's cgroup, or -1. */
static long long CgroupValue(const char *controller, const char *file)
{
    char text[4096];
    const int fd = open("/proc/self/cgroup", O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    char wanted[64];
    snprintf(wanted, sizeof(wanted), ":%s:", controller);
    const char *at = strstr(text, wanted);
    if (at == NULL) {
        return -1;
    }
    at += strlen(wanted);
    const char *end = strchr(at, '\n');
    char path[1024];
    snprintf(path, sizeof(path), "/sys/fs/cgroup/%s%.*s/%s", controller,
             (int)(end != NULL ? end - at : (long)strlen(at)), at, file);
    const int value = open(path, O_RDONLY);
    if (value < 0) {
        return -1;
    }
    char number[64] = {0};
    const ssize_t got = read(value, number, sizeof(number) - 1);
    close(value);
    return got > 0 ? atoll(number) : -1;
}

int main(int argc, char **argv)
{
    int code = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "0";
        if (strcmp(a, "--stderr") == 0) {
            WriteBytes(2, atoll(value));
            ++i;
        } else if (strcmp(a, "--stdout") == 0) {
            WriteBytes(1, atoll(value));
            ++i;
        } else if (strcmp(a, "--exit") == 0) {
            code = atoi(value);
            ++i;
        } else if (strcmp(a, "--sleep") == 0) {
            const long ms = atol(value);
            struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
            ++i;
        } else if (strcmp(a, "--forbidden") == 0) {
            syscall(SYS_ptrace, 0, 0, 0, 0);
        } else if (strcmp(a, "--probe-calls") == 0) {
            char line[64];
            struct stat info;
            const long cloned = syscall(435, NULL, 0);
            const int error = cloned < 0 ? errno : 0;
            const int length =
                snprintf(line, sizeof(line), "clone3=%d fstat=%d\n", error, (int)syscall(SYS_fstat, 2, &info));
            (void)!write(2, line, (size_t)length);
        } else if (strcmp(a, "--report-cgroup") == 0) {
            char line[128];
            const int length = snprintf(line, sizeof(line), "memory=%lld cpu=%lld\n",
                                        CgroupValue("memory", "memory.soft_limit_in_bytes"),
                                        CgroupValue("cpu", "cpu.cfs_quota_us"));
            (void)!write(2, line, (size_t)length);
        } else if (strcmp(a, "--int80-ptrace") == 0) {
            /* i386 ptrace is 26, which is msync among the x86-64 numbers. */
            long result;
            __asm__ volatile("int $0x80" : "=a"(result) : "a"(26L), "b"(0L), "c"(0L), "d"(0L) : "memory");
            (void)result;
        }
    }
    return code;
}
