// The prefilter over 100 and 1,000 literals on 1 and 64 MiB of text,
// paired in the same run with Vectorscan's literal matcher
// (hs_compile_lit_multi) on the same literals and bytes, reporting every
// match as the prefilter's OR mode does. Goal: at least 0.5 of Vectorscan's
// throughput; the prefilter runs with and without the blob's run cache,
// which keeps the stage's candidate filter from call to call (the mask is
// compared before timing). Also the validation rate of a prefilter blob of about 5 MiB
// (embedded search automata). Without libvectorscan-dev the pairing skips
// with the reason.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_validate.h"
#include "sim/content/dfa_source.h"
#include "sim/content/prefilter_builder.h"

#ifdef QV_HAVE_VECTORSCAN
#include <hs/hs.h>
#endif

namespace {

struct Setup {
    Setup()
    {
        DfaInterpolationAllocatorInitialize();
        DfaPrefilterInitialize();
    }
};

std::vector<std::string> Literals(size_t count)
{
    std::mt19937 random(static_cast<uint32_t>(count));
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string l;
        const size_t n = 6 + random() % 7;
        for (size_t i = 0; i < n; ++i) {
            l.push_back(static_cast<char>('a' + random() % 26));
        }
        out.push_back(l);
    }
    return out;
}

// Lower-case words with spaces; one literal in roughly every 4 KiB.
const std::string &Text(size_t mib, const std::vector<std::string> &literals)
{
    static std::string text;
    static size_t made = 0;
    static const std::vector<std::string> *madeFor = nullptr;
    if (made != mib || madeFor != &literals) {
        std::mt19937 random(7);
        text.clear();
        text.reserve(mib << 20);
        while (text.size() < (mib << 20)) {
            if (random() % 512 == 0) {
                text += literals[random() % literals.size()];
            } else {
                text.push_back(random() % 6 == 0 ? ' ' : static_cast<char>('a' + random() % 26));
            }
        }
        text.resize(mib << 20);
        made = mib;
        madeFor = &literals;
    }
    return text;
}

const std::vector<std::string> &LiteralSet(size_t count)
{
    static const std::vector<std::string> hundred = Literals(100);
    static const std::vector<std::string> thousand = Literals(1000);
    return count == 100 ? hundred : thousand;
}

std::vector<uint8_t> PlainPrefilter(const std::vector<std::string> &literals)
{
    std::vector<qvsim::PrefilterLiteral> list;
    for (size_t i = 0; i < literals.size(); ++i) {
        list.push_back({literals[i], {}, uint64_t{1} << (i % 64)});
    }
    std::vector<uint8_t> blob;
    std::string error;
    if (!qvsim::BuildPrefilter(list, {}, &blob, &error)) {
        fprintf(stderr, "dfa_prefilter_bench: %s\n", error.c_str());
        abort();
    }
    return blob;
}

void BM_Prefilter(benchmark::State &state, bool cached)
{
    static Setup setup;
    const auto &literals = LiteralSet(static_cast<size_t>(state.range(0)));
    const std::vector<uint8_t> blob = PlainPrefilter(literals);
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    if (DfaValidateConfig(header, blob.size(), 0, 0) != 0) {
        state.SkipWithError("the prefilter blob does not validate");
        return;
    }
    const std::string &text = Text(static_cast<size_t>(state.range(1)), literals);
    SIZED_BUFFER buffer{static_cast<ULONG>(text.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(text.data()))};
    const void *strings[1] = {&buffer};
    const DfaInputStrings input{DfaInputBinary, DfaInputValid, 1, strings};
    DfaRunCache *cache = nullptr;
    if (cached && DfaRunCacheCreate(header, blob.size(), &cache) != 0) {
        state.SkipWithError("no run cache");
        return;
    }
    auto run = [&] {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        if (cache != nullptr) {
            DfaFindMatchLargeStringsBinaryCached(&input, cache, &result);
        } else {
            DfaFindMatchLargeStringsBinary(&input, header, &result);
        }
        return result.MatchMask;
    };
    if (cache != nullptr) {
        DfaMatchResult plain{};
        plain.Flags = DfaResultPrepared;
        DfaFindMatchLargeStringsBinary(&input, header, &plain);
        if (run() != plain.MatchMask) {
            DfaRunCacheFree(cache);
            state.SkipWithError("the cached run's mask differs");
            return;
        }
    }
    ULONG64 mask = 0;
    for (auto _ : state) {
        mask = run();
        benchmark::DoNotOptimize(mask);
    }
    DfaRunCacheFree(cache);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["mask_bits"] = static_cast<double>(__builtin_popcountll(mask));
}
BENCHMARK_CAPTURE(BM_Prefilter, walk, false)
    ->Name("BM_Prefilter")
    ->Args({100, 1})
    ->Args({100, 64})
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prefilter, cached, true)
    ->Name("BM_PrefilterCached")
    ->Args({100, 1})
    ->Args({100, 64})
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Unit(benchmark::kMillisecond);

void BM_Vectorscan(benchmark::State &state)
{
#ifdef QV_HAVE_VECTORSCAN
    const auto &literals = LiteralSet(static_cast<size_t>(state.range(0)));
    std::vector<const char *> expressions;
    std::vector<unsigned> flags, ids;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < literals.size(); ++i) {
        expressions.push_back(literals[i].c_str());
        flags.push_back(0);
        ids.push_back(static_cast<unsigned>(i));
        lengths.push_back(literals[i].size());
    }
    hs_database_t *database = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &database,
                             &error) != HS_SUCCESS) {
        state.SkipWithError(error != nullptr ? error->message : "hs_compile_lit_multi failed");
        hs_free_compile_error(error);
        return;
    }
    hs_scratch_t *scratch = nullptr;
    hs_alloc_scratch(database, &scratch);
    const std::string &text = Text(static_cast<size_t>(state.range(1)), literals);
    uint64_t mask = 0;
    auto onMatch = [](unsigned id, unsigned long long, unsigned long long, unsigned, void *context) -> int {
        *static_cast<uint64_t *>(context) |= uint64_t{1} << (id % 64);
        return 0;
    };
    for (auto _ : state) {
        mask = 0;
        hs_scan(database, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onMatch, &mask);
        benchmark::DoNotOptimize(mask);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["mask_bits"] = static_cast<double>(__builtin_popcountll(mask));
    hs_free_scratch(scratch);
    hs_free_database(database);
#else
    state.SkipWithError("Vectorscan is not installed (libvectorscan-dev): no pairing");
#endif
}
BENCHMARK(BM_Vectorscan)
    ->Args({100, 1})
    ->Args({100, 64})
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Unit(benchmark::kMillisecond);

// A bytes automaton that finds the literal anywhere, for the embedded blobs.
std::string SearchSource(const std::string &literal)
{
    const size_t n = literal.size();
    std::string s = "automaton 6\nflags bytes\n";
    std::vector<size_t> first(n + 1);
    std::vector<std::vector<std::pair<int, size_t>>> states(n);
    size_t words = 0;
    for (size_t k = 0; k < n; ++k) {
        states[k].push_back({static_cast<uint8_t>(literal[k]), k + 1});
        if (k != 0 && literal[k] != literal[0]) {
            states[k].push_back({static_cast<uint8_t>(literal[0]), 1});
        }
        states[k].push_back({-1, 0});
        first[k] = words;
        words += states[k].size();
    }
    first[n] = words;
    for (size_t k = 0; k < n; ++k) {
        s += "state\n";
        for (size_t i = 0; i < states[k].size(); ++i) {
            const auto &[b, next] = states[k][i];
            s += std::string("edge") + (i + 1 == states[k].size() ? " last" : "") + (b < 0 ? " default" : "") +
                 " class " + std::to_string(b < 0 ? 0 : b) + " -> " + std::to_string(first[next]) + "\n";
        }
    }
    return s + "state\nedge accept class 0 -> 1\nedge last default class 0 -> " + std::to_string(first[n]) + "\nend\n";
}

void BM_ValidatePrefilter(benchmark::State &state)
{
    static std::vector<uint8_t> blob = [] {
        std::vector<qvsim::PrefilterLiteral> list;
        const std::vector<std::string> literals = Literals(30000);
        size_t total = 0;
        for (const std::string &l : literals) {
            qvsim::PrefilterLiteral p{l, {}, 0};
            std::string error;
            qvsim::AssembleDfaText(SearchSource(l), &p.Automaton, &error);
            total += p.Automaton.size() + 64 + 32;
            list.push_back(std::move(p));
            if (total > (3u << 20) + (1u << 19)) { // with the bucket table, under the 5 MiB blob limit
                break;
            }
        }
        std::vector<uint8_t> out;
        std::string error;
        qvsim::BuildPrefilter(list, {}, &out, &error);
        return out;
    }();
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    NTSTATUS status = 0;
    for (auto _ : state) {
        status = DfaValidateConfig(header, blob.size(), 0, 0);
        benchmark::DoNotOptimize(status);
    }
    if (status != 0) {
        static char why[96];
        snprintf(why, sizeof(why), "the %zu-byte blob does not validate: 0x%08X", blob.size(),
                 static_cast<unsigned>(status));
        state.SkipWithError(why);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
    state.counters["blob_MiB"] = static_cast<double>(blob.size()) / (1 << 20);
}
BENCHMARK(BM_ValidatePrefilter)->Unit(benchmark::kMillisecond);

} // namespace
