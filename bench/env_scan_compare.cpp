// The critical-variable scan beside a bare reference in the same run: the
// scanner over 1, 4 and 32 KiB environment blocks, beside a loop that
// compares every entry with each of the fourteen names by strncmp. Both must
// give the same verdicts first; goal: the scanner at least 1.5 times the
// reference's rate.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "visibility/host/critical_environment.h"

namespace {

// A plausible block of about `size` bytes: common variables, a few watched
// ones, then filler entries.
std::string MakeEnvironment(size_t size)
{
    static const char *common[] = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "LANG=C.UTF-8",
        "SHELL=/bin/bash",
        "TERM=xterm-256color",
        "USER=root",
        "LOGNAME=root",
        "PWD=/srv/app",
        "HISTSIZE=1000",
        "LD_PRELOAD=/usr/lib/libpreload.so",
        "SSH_CONNECTION=10.0.0.1 5022 10.0.0.2 22",
        "DISPLAY=:0",
    };
    std::string out;
    for (const char *entry : common) {
        out += entry;
        out.push_back('\0');
    }
    for (int i = 0; out.size() < size; ++i) {
        out += "APP_SETTING_" + std::to_string(i) + "=value-" + std::to_string(i * 7919) + "/some/path";
        out.push_back('\0');
    }
    out.resize(size);
    out.back() = '\0';
    return out;
}

// The reference: every entry against every name.
void ReferenceScan(const char *buffer, size_t size, CRITICAL_ENVIRONMENT_MATCH matches[])
{
    for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
        matches[i] = {nullptr, 0, false};
    }
    size_t position = 0;
    while (position < size && buffer[position] != '\0') {
        const char *entry = buffer + position;
        const size_t length = strnlen(entry, size - position);
        for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
            const char *name = CriticalEnvironmentNames[i];
            const size_t nameLength = strlen(name);
            if (length >= nameLength && strncmp(entry, name, nameLength) == 0 &&
                (length == nameLength || entry[nameLength] == '=')) {
                matches[i].Found = true;
                matches[i].Value = reinterpret_cast<const UCHAR *>(entry + nameLength + (length > nameLength));
                matches[i].Length = static_cast<ULONG>(length > nameLength ? length - nameLength - 1 : 0);
            }
        }
        position += length + 1;
    }
}

bool SameVerdicts(const std::string &block)
{
    CRITICAL_ENVIRONMENT_MATCH a[CRITICAL_ENVIRONMENT_NAME_COUNT];
    CRITICAL_ENVIRONMENT_MATCH b[CRITICAL_ENVIRONMENT_NAME_COUNT];
    ScanCriticalEnvironment(reinterpret_cast<const UCHAR *>(block.data()), block.size(), a);
    ReferenceScan(block.data(), block.size(), b);
    for (ULONG i = 0; i < CRITICAL_ENVIRONMENT_NAME_COUNT; ++i) {
        if (a[i].Found != b[i].Found || a[i].Length != b[i].Length ||
            (a[i].Found && memcmp(a[i].Value, b[i].Value, a[i].Length) != 0)) {
            return false;
        }
    }
    return true;
}

void BM_Scanner(benchmark::State &state)
{
    const std::string block = MakeEnvironment(static_cast<size_t>(state.range(0)));
    if (!SameVerdicts(block)) {
        state.SkipWithError("the scanner and the reference disagree");
        return;
    }
    CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT];
    for (auto _ : state) {
        ScanCriticalEnvironment(reinterpret_cast<const UCHAR *>(block.data()), block.size(), matches);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}

void BM_ReferenceStrncmp(benchmark::State &state)
{
    const std::string block = MakeEnvironment(static_cast<size_t>(state.range(0)));
    CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT];
    for (auto _ : state) {
        ReferenceScan(block.data(), block.size(), matches);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}

} // namespace

BENCHMARK(BM_Scanner)->Arg(1024)->Arg(4096)->Arg(32768);
BENCHMARK(BM_ReferenceStrncmp)->Arg(1024)->Arg(4096)->Arg(32768);
