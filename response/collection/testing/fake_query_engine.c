/* A stand-in for the query engine, behaving as its arguments say:
 *   --stdout N       write N bytes of results to standard output
 *   --random SEED    make those bytes pseudo-random (they do not compress)
 *   --stderr N       write N bytes to standard error (a flood when large)
 *   --hog MIB        allocate and touch this many MiB, then wait 30 s
 *   --sleep MS       wait this long before writing the results
 *   --exit C         exit with code C (default 0)
 * Unknown arguments are ignored, so the cloud's own options pass through. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The byte stream the tests compute too: xorshift64 from the seed. */
static void WriteBytes(int fd, long long count, uint64_t seed)
{
    char piece[4096];
    uint64_t state = seed != 0 ? seed : 0;
    long long index = 0;
    while (count > 0) {
        const size_t n = count < (long long)sizeof(piece) ? (size_t)count : sizeof(piece);
        for (size_t i = 0; i < n; ++i, ++index) {
            if (seed != 0) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                piece[i] = (char)(state >> 24);
            } else {
                piece[i] = (char)('{' + (index % 3));
            }
        }
        size_t done = 0;
        while (done < n) {
            const ssize_t written = write(fd, piece + done, n - done);
            if (written <= 0) {
                return;
            }
            done += (size_t)written;
        }
        count -= (long long)n;
    }
}

int main(int argc, char **argv)
{
    long long out = 0;
    long long err = 0;
    long long hog = 0;
    uint64_t seed = 0;
    int code = 0;
    long sleep = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        const char *a = argv[i];
        const char *value = argv[i + 1];
        if (strcmp(a, "--stdout") == 0) {
            out = atoll(value);
        } else if (strcmp(a, "--random") == 0) {
            seed = strtoull(value, NULL, 10);
        } else if (strcmp(a, "--stderr") == 0) {
            err = atoll(value);
        } else if (strcmp(a, "--hog") == 0) {
            hog = atoll(value);
        } else if (strcmp(a, "--exit") == 0) {
            code = atoi(value);
        } else if (strcmp(a, "--sleep") == 0) {
            sleep = atol(value);
        } else {
            continue;
        }
        ++i;
    }
    if (err > 0) {
        WriteBytes(2, err, 0);
    }
    if (hog > 0) {
        const size_t size = (size_t)hog << 20;
        /* Written through a volatile pointer: stores into memory that is
         * freed unread may otherwise be left out. */
        volatile char *block = malloc(size);
        if (block != NULL) {
            for (size_t i = 0; i < size; i += 4096) {
                block[i] = 1;
            }
        }
        struct timespec pause = {30, 0};
        nanosleep(&pause, NULL);
        free((void *)block);
    }
    if (sleep > 0) {
        struct timespec pause = {sleep / 1000, (sleep % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    WriteBytes(1, out, seed);
    return code;
}
