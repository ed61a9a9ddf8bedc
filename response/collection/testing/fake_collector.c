/* A stand-in for the application-security collector, behaving as its
 * arguments say:
 *   --stderr N        write N bytes of a repeating pattern to standard error
 *   --stdout N        write N bytes to standard output (a flood when large)
 *   --exit C          exit with code C (default 0)
 *   --sleep MS        sleep before exiting
 *   --forbidden       make a call the filter refuses (ptrace)
 *   --int80-ptrace    make the 32-bit ptrace call through int 0x80
 * Unknown arguments are ignored, so the cloud's own options pass through. */
#include <stdlib.h>
#include <string.h>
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
        } else if (strcmp(a, "--int80-ptrace") == 0) {
            /* i386 ptrace is 26, which is msync among the x86-64 numbers. */
            long result;
            __asm__ volatile("int $0x80" : "=a"(result) : "a"(26L), "b"(0L), "c"(0L), "d"(0L) : "memory");
            (void)result;
        }
    }
    return code;
}
