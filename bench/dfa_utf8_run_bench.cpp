// UTF-8 runs of the automata engine with and without the blob's run cache,
// in one run: ns per DfaFindMatchUtf8 (uncached) and DfaFindMatchUtf8Cached
// over paths of 32 to 256 bytes, as the process-path exclusions and the
// container compliance rules run them. Arguments: the pattern (a class
// loop, a path anchored at its end, an alternation of commands; none
// matches the text), the length in bytes, the alphabet (0 UTF-16 units, as
// the content compiles them, 1 code points) and the text (0 ASCII, 1 with
// two-byte letters in every path segment).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/trace.h"
#include "sim/content/regex_compiler.h"

namespace {

const char *const kPatterns[] = {"[a-z]+\\.so\\.[0-9]+x", "/tmp/[^/]+\\.sh$", "(curl|wget|nc) .*(http|ftp)://"};

std::string Text(size_t bytes, bool ascii)
{
    const std::string piece = ascii ? "/usr/lib/x86_64-linux-gnu/libc.so.6 "
                                    : "/home/andr\xc3\xa9/donn\xc3\xa9"
                                      "es/lib.so.6 ";
    std::string text;
    while (text.size() < bytes) {
        text += piece;
    }
    text.resize(bytes);
    // No sequence cut at the end: non-ASCII bytes there become letters.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) {
        text.back() = 'x';
    }
    return text;
}

struct Utf8Bench {
    std::vector<uint8_t> Blob;
    DfaRunCacheHolder Cache;
    std::string Path;
    SIZED_BUFFER Buffer{};
    const void *Strings[1] = {&Buffer};
    DfaInputStrings Input{DfaInputUtf8, DfaInputValid, 1, Strings};

    bool Prepare(benchmark::State &state)
    {
        QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
        static const bool ready = DfaInterpolationAllocatorInitialize() >= 0;
        (void)ready;
        qvsim::RegexBlobOptions options;
        options.Alphabet = state.range(2) == 0 ? qvsim::RegexAlphabet::Utf16Units : qvsim::RegexAlphabet::CodePoints;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexBlob({kPatterns[state.range(0)]}, options, &Blob, &report, &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        Cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(Blob.data()), Blob.size());
        if (Cache == nullptr) {
            state.SkipWithError("no run cache");
            return false;
        }
        Path = Text(static_cast<size_t>(state.range(1)), state.range(3) == 0);
        Buffer = {static_cast<ULONG>(Path.size()), reinterpret_cast<PUCHAR>(Path.data())};
        return true;
    }
};

void BM_Utf8Uncached(benchmark::State &state)
{
    Utf8Bench bench;
    if (!bench.Prepare(state)) {
        return;
    }
    const auto *header = reinterpret_cast<const DfaHeader *>(bench.Blob.data());
    for (auto _ : state) {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        benchmark::DoNotOptimize(DfaFindMatchUtf8(&bench.Input, header, &result));
        benchmark::DoNotOptimize(result.Flags);
    }
}

void BM_Utf8Cached(benchmark::State &state)
{
    Utf8Bench bench;
    if (!bench.Prepare(state)) {
        return;
    }
    const DfaRunCache *cache = bench.Cache.get();
    for (auto _ : state) {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        benchmark::DoNotOptimize(DfaFindMatchUtf8Cached(&bench.Input, cache, &result));
        benchmark::DoNotOptimize(result.Flags);
    }
}

BENCHMARK(BM_Utf8Uncached)->ArgsProduct({{0, 1, 2}, {32, 64, 128, 256}, {0, 1}, {0, 1}});
BENCHMARK(BM_Utf8Cached)->ArgsProduct({{0, 1, 2}, {32, 64, 128, 256}, {0, 1}, {0, 1}});

} // namespace
