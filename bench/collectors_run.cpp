// The collectors' figures for collectors_compare.sh, each beside its
// reference in the same run:
//   collectors_run splitter MIB   lines through the line splitter beside a
//                                 bare memchr loop over the same chunks (MB/s)
//   collectors_run executor RUNS  /bin/true through the sandboxed command
//                                 runner beside posix_spawn and waitpid (runs/s)

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/collectors/cmdline_executor.h"
#include "inventory/collectors/line_capture.h"
#include "inventory/collectors/probe_parameters.h"

extern char **environ;

namespace {

using namespace VCI;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Output of lines of 20 to 140 bytes, in 4096-byte chunks as the runner reads.
std::string MakeOutput(size_t bytes)
{
    std::string text;
    text.reserve(bytes + 256);
    unsigned seed = 12345;
    while (text.size() < bytes) {
        seed = seed * 1103515245u + 12345u;
        const size_t length = 20 + (seed >> 16) % 121;
        for (size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>('a' + (i + seed) % 26));
        }
        text.push_back('\n');
    }
    return text;
}

int Splitter(size_t mib)
{
    const std::string output = MakeOutput(mib << 20);
    constexpr size_t kChunk = 4096;
    double best[2] = {1e9, 1e9};
    size_t lines[2] = {0, 0};
    size_t bytes[2] = {0, 0};
    for (int round = 0; round < 5; ++round) {
        // The reference: the newline search and a line hand-off, no limit.
        double start = Now();
        size_t count = 0, total = 0, pending = 0;
        for (size_t at = 0; at < output.size(); at += kChunk) {
            const char *chunk = output.data() + at;
            const size_t size = std::min(kChunk, output.size() - at);
            size_t i = 0;
            while (i < size) {
                const char *nl = static_cast<const char *>(memchr(chunk + i, '\n', size - i));
                if (nl == nullptr) {
                    pending += size - i;
                    break;
                }
                total += pending + static_cast<size_t>(nl - (chunk + i));
                pending = 0;
                ++count;
                i = static_cast<size_t>(nl - chunk) + 1;
            }
        }
        best[0] = std::min(best[0], Now() - start);
        lines[0] = count;
        bytes[0] = total;

        start = Now();
        count = 0;
        total = 0;
        {
            OutputLineSplitter splitter([&](size_t length, const char *) {
                ++count;
                total += length;
                return STATUS_SUCCESS;
            });
            for (size_t at = 0; at < output.size(); at += kChunk) {
                if (!NT_SUCCESS(splitter(std::min(kChunk, output.size() - at), output.data() + at))) {
                    fprintf(stderr, "splitter refused the output\n");
                    return 1;
                }
            }
        }
        best[1] = std::min(best[1], Now() - start);
        lines[1] = count;
        bytes[1] = total;
    }
    if (lines[0] != lines[1] || bytes[0] != bytes[1]) {
        fprintf(stderr, "line counts differ: %zu/%zu bytes %zu/%zu\n", lines[0], lines[1], bytes[0], bytes[1]);
        return 1;
    }
    const double mb = static_cast<double>(output.size()) / 1e6;
    printf("splitter %.0f MB/s memchr %.0f MB/s ratio %.2f lines %zu\n", mb / best[1], mb / best[0], best[0] / best[1],
           lines[0]);
    return 0;
}

SandboxRules AllowAll()
{
    SandboxRules rules{VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                       VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR))};
    const sock_filter program[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
    ULONG64 word = 0;
    memcpy(&word, &program[0], sizeof(word));
    rules.SeccompProgram.push_back(word);
    return rules;
}

int Executor(int runs)
{
    const char *program = "/bin/true";
    double start = Now();
    for (int i = 0; i < runs; ++i) {
        pid_t pid = 0;
        char *const argv[] = {const_cast<char *>(program), nullptr};
        char *const envp[] = {nullptr};
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) {
            perror("posix_spawn");
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    const double spawn = (Now() - start) / runs;

    start = Now();
    for (int i = 0; i < runs; ++i) {
        int stdinFd = -1;
        CmdlineExecutor executor(AllowAll(), MakeVciString(program),
                                 VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                                 VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)), MakeVciString(),
                                 stdinFd, ExecutorLimits{}, -1, CmdlineOptions{});
        int exitCode = -1;
        const NTSTATUS status = executor.Run([](size_t, const char *) { return STATUS_SUCCESS; },
                                             [](size_t, const char *) { return STATUS_SUCCESS; },
                                             [&](const int *code) {
                                                 exitCode = *code;
                                                 return STATUS_SUCCESS;
                                             });
        if (status != STATUS_SUCCESS || exitCode != 0) {
            fprintf(stderr, "executor run failed: 0x%08x\n", static_cast<unsigned>(status));
            return 1;
        }
    }
    const double ours = (Now() - start) / runs;
    printf("executor %.0f us/run posix_spawn %.0f us/run ratio %.2f\n", ours * 1e6, spawn * 1e6, spawn / ours);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "splitter") == 0) {
        return Splitter(strtoul(argv[2], nullptr, 10));
    }
    if (argc == 3 && strcmp(argv[1], "executor") == 0) {
        return Executor(atoi(argv[2]));
    }
    fprintf(stderr, "usage: collectors_run splitter MIB | executor RUNS\n");
    return 2;
}
