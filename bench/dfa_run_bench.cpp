// An assembled 256-state byte automaton run through the binary entry point,
// beside a bare dense next[state][byte] loop over the same states (the
// table the content assembler writes from the same source): ns per call on
// 32-256 byte strings and bytes per second on 4 KiB-1 MiB buffers. Goal:
// within 1.5x of the bare loop per byte, no pool allocation per call (the
// allocs counter sums the highest object count of every pool tag). The
// engine runs twice: walking edge lists (DfaRun) and through the blob's run
// cache, built once beside it (DfaRunCached).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "sim/content/dfa_source.h"

namespace {

constexpr int kStates = 256;
constexpr int kEdgesPerState = 4;
constexpr int kWordsPerState = kEdgesPerState + 1;

// Each state moves on four letters and takes a default edge on everything
// else; no state accepts, so both loops read every byte.
std::string AutomatonSource()
{
    std::string s = "automaton 6\nflags bytes\n";
    for (int state = 0; state < kStates; ++state) {
        s += "state\n";
        for (int j = 0; j < kEdgesPerState; ++j) {
            const int letter = 'a' + (state * 5 + j * 7) % 26;
            const int target = (state * 31 + j * 17 + 1) % kStates;
            s += "edge class " + std::to_string(letter) + " -> " + std::to_string(target * kWordsPerState) + "\n";
        }
        s += "edge last default class 0 -> " + std::to_string((state * 13 + 7) % kStates * kWordsPerState) + "\n";
    }
    return s + "end\n";
}

struct Tables {
    std::vector<uint8_t> Blob;
    std::vector<uint16_t> Dense;
    DfaRunCache *Cache = nullptr;

    Tables()
    {
        std::string error;
        qvsim::DfaSource source;
        if (!qvsim::ParseDfaSource(AutomatonSource(), &source, &error) || !qvsim::AssembleDfa(source, &Blob, &error) ||
            !qvsim::WriteDenseTable(source, &Dense, &error) || Dense.size() != size_t{kStates} * 256) {
            fprintf(stderr, "dfa_run_bench: %s\n", error.c_str());
            std::abort();
        }
        DfaInterpolationAllocatorInitialize();
        if (DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(Blob.data()), Blob.size(), &Cache) != 0) {
            fprintf(stderr, "dfa_run_bench: no run cache\n");
            std::abort();
        }
    }
};

const Tables &Shared()
{
    static const Tables tables;
    return tables;
}

std::vector<uint8_t> Text(size_t size)
{
    std::mt19937 random(1234);
    std::vector<uint8_t> text(size);
    for (uint8_t &c : text) {
        const unsigned r = random() % 32;
        c = static_cast<uint8_t>(r < 26 ? 'a' + r : ' ');
    }
    return text;
}

LONG64 AllPoolObjects(const qv::testing::PoolCounters &counters)
{
    LONG64 total = 0;
    for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
        total += counters.MaxObjects(tag);
    }
    return total;
}

// cached: the blob's run cache, built once beside it, takes the run.
void RunEngine(benchmark::State &st, bool cached)
{
    const Tables &tables = Shared();
    std::vector<uint8_t> text = Text(static_cast<size_t>(st.range(0)));
    SIZED_BUFFER string{static_cast<ULONG>(text.size()), text.data()};
    const void *strings[1] = {&string};
    const DfaInputStrings input{DfaInputBinary, DfaInputValid, 1, strings};
    const auto *header = reinterpret_cast<const DfaHeader *>(tables.Blob.data());
    auto call = [&] {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        benchmark::DoNotOptimize(cached ? DfaFindMatchLargeStringsBinaryCached(&input, tables.Cache, &result)
                                        : DfaFindMatchLargeStringsBinary(&input, header, &result));
        benchmark::DoNotOptimize(result);
    };
    // Pool objects of 100 calls counted apart from the timed loop, whose
    // own bookkeeping may allocate.
    LONG64 allocations = 0;
    {
        qv::testing::PoolCounters counters;
        for (int i = 0; i < 100; ++i) {
            call();
        }
        allocations = AllPoolObjects(counters);
    }
    for (auto _ : st) {
        call();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
    st.counters["allocs"] = static_cast<double>(allocations);
}

void RunDense(benchmark::State &st)
{
    const Tables &tables = Shared();
    std::vector<uint8_t> text = Text(static_cast<size_t>(st.range(0)));
    const uint16_t *next = tables.Dense.data();
    for (auto _ : st) {
        uint32_t state = 0;
        for (uint8_t c : text) {
            state = next[state * 256 + c];
            if (state == 0xFFFF) {
                break;
            }
        }
        benchmark::DoNotOptimize(state);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void ShortStrings(benchmark::internal::Benchmark *b)
{
    for (int n : {32, 64, 128, 256}) {
        b->Arg(n);
    }
}
void LongBuffers(benchmark::internal::Benchmark *b)
{
    for (int n : {4 << 10, 64 << 10, 1 << 20}) {
        b->Arg(n);
    }
}

BENCHMARK_CAPTURE(RunEngine, walk, false)->Name("DfaRun/short")->Apply(ShortStrings);
BENCHMARK_CAPTURE(RunEngine, cached, true)->Name("DfaRunCached/short")->Apply(ShortStrings);
BENCHMARK(RunDense)->Name("DenseLoop/short")->Apply(ShortStrings);
BENCHMARK_CAPTURE(RunEngine, walk, false)->Name("DfaRun/long")->Apply(LongBuffers);
BENCHMARK_CAPTURE(RunEngine, cached, true)->Name("DfaRunCached/long")->Apply(LongBuffers);
BENCHMARK(RunDense)->Name("DenseLoop/long")->Apply(LongBuffers);

} // namespace
