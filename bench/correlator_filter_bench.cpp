// The correlator and the message filter against bare references, in one run.
//
// Correlator: passes per second of an event that reaches F instances through
// its wildcard (F = 1, 10, 100), at 1 and 8 threads, each thread on a key of
// its own; paired with a bare loop that finds F entries of a
// std::unordered_map and updates their state under one mutex.
//
// Message filter: ns per Filter call of operations 0 (exists), 9 (ends with)
// and 17 (automaton) over UTF-16 strings of 32 to 256 bytes; operation 17,
// on each of a few patterns (the first argument), paired with
// RE2::PartialMatch of the same pattern over the same text in UTF-8 (built
// when libre2-dev is there). Goal: operation 17 at or ahead of RE2. The
// path anchored at its end compiles, as RE2 runs it, to an automaton that
// reads the text from its end. One automaton filter evaluated by one and
// two threads at once, with its automaton inline and from its channel.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "detect/correlator/testing/correlator_world.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/filters/testing/filter_world.h"
#include "runtime/base/trace.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

#ifdef QV_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

using namespace qv::testing;
using qv::content::CmRouting;

constexpr ULONG64 kId = 0x61;
constexpr int kMaxThreads = 8;

// One world for every run: per thread t, F instances keyed (pid, remote t)
// registered under remote t.
struct CorrelatorBench {
    CmWorld World;
    std::vector<IEvent *> Events;
    int FanOut = 0;

    void Prepare(int fanOut)
    {
        if (FanOut == fanOut) {
            return;
        }
        QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
        qv::content::CmCorrelatorSpec c = KeyedByPid(kId, 2, 2);
        c.WildcardTables = 1;
        c.Lookups[0].IndexFields = {kCmPid, kCmRemote};
        c.Lookups[0].Registrations = {{0, {1}}};
        qv::content::CmLookupSpec byRemote;
        byRemote.IndexFields = {kCmRemote};
        byRemote.WildcardTable = 0;
        c.Lookups.push_back(byRemote);
        c.ActionLists = {{Action(0, qv::content::CmImmediate(1))}};
        c.At(0, 0) = {1, 0xFFFF};
        c.At(1, 1) = {1, 0};
        qv::content::CmConfigSpec config;
        config.Correlators.push_back(c);
        (void)World.Manager()->SetSpecifications(nullptr, 0);
        (void)World.Install(config);
        for (ULONG t = 0; t < kMaxThreads; ++t) {
            for (ULONG pid = 0; pid < static_cast<ULONG>(fanOut); ++pid) {
                (void)World.Deliver(World.Event({{kCmPid, pid}, {kCmRemote, t}}), CmRouting(kId, 0, 0));
            }
            if (Events.size() <= t) {
                Events.push_back(World.Event({{kCmRemote, t}}));
            }
        }
        FanOut = fanOut;
    }
};

CorrelatorBench &Correlator()
{
    static auto *bench = new CorrelatorBench;
    return *bench;
}

void BM_CorrelatorPass(benchmark::State &state)
{
    CorrelatorBench &bench = Correlator();
    if (state.thread_index() == 0) {
        bench.Prepare(static_cast<int>(state.range(0)));
    }
    // Google Benchmark starts the timed loop of every thread together.
    IEvent *event = nullptr;
    for (auto _ : state) {
        if (event == nullptr) {
            event = bench.Events[static_cast<size_t>(state.thread_index())];
        }
        benchmark::DoNotOptimize(bench.World.Manager()->ProcessEvent(&bench.World.Bus(), event, CmRouting(kId, 1, 1)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatorPass)->Arg(1)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

struct BareState {
    SHORT State = 1;
    ULONG64 Accumulator = 0;
};

void BM_BareMapPass(benchmark::State &state)
{
    static std::mutex mutex;
    static std::unordered_map<ULONG64, BareState> table;
    const int fanOut = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) {
        std::lock_guard lock(mutex);
        table.clear();
        for (ULONG64 t = 0; t < kMaxThreads; ++t) {
            for (ULONG64 pid = 0; pid < static_cast<ULONG64>(fanOut); ++pid) {
                table[(t << 32) | pid] = BareState{};
            }
        }
    }
    const auto t = static_cast<ULONG64>(state.thread_index());
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        for (ULONG64 pid = 0; pid < static_cast<ULONG64>(fanOut); ++pid) {
            auto it = table.find((t << 32) | pid);
            if (it != table.end()) {
                it->second.State = 1;
                ++it->second.Accumulator;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMapPass)->Arg(1)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

// ---- Message filter ----

constexpr USHORT kPath = 0x44;
// A class loop over the whole text, a path anchored at its end, and an
// alternation of commands; none matches the text.
const char *const kPatterns[] = {"[a-z]+\\.so\\.[0-9]+x", "/tmp/[^/]+\\.sh$", "(curl|wget|nc) .*(http|ftp)://"};

std::string Text(size_t bytes)
{
    std::string text;
    while (text.size() < bytes / 2) {
        text += "/usr/lib/x86_64-linux-gnu/libc.so.6 ";
    }
    text.resize(bytes / 2);
    return text;
}

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

void RunFilter(benchmark::State &state, uint8_t op)
{
    QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
    const bool automaton = op == 17;
    const std::string text = Text(static_cast<size_t>(state.range(automaton ? 1 : 0)));
    qv::content::MfConfigSpec spec;
    spec.Operation = op;
    if (op == 0) {
        spec.Values = {qv::content::MfField(kPath, 0x2006)};
    } else if (op == 9) {
        spec.Values = {qv::content::MfField(kPath, 0x2006), qv::content::MfText(u"libz.so.1")};
    } else {
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexBlob({kPatterns[state.range(0)]}, options, &blob, &report, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        spec.Values = {qv::content::MfField(kPath, 0x2006), qv::content::MfInline(blob)};
    }
    FilterUnderTest filter;
    if (!NT_SUCCESS(filter.Configure(spec))) {
        state.SkipWithError("the record does not configure");
        return;
    }
    MfEvent event;
    event.SetText(kPath, Wide(text));
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Filter(&event));
    }
}

void BM_FilterExists(benchmark::State &state) { RunFilter(state, 0); }
void BM_FilterEndsWith(benchmark::State &state) { RunFilter(state, 9); }
void BM_FilterAutomaton(benchmark::State &state) { RunFilter(state, 17); }
BENCHMARK(BM_FilterExists)->Arg(32)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_FilterEndsWith)->Arg(32)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_FilterAutomaton)->ArgsProduct({{0, 1, 2}, {32, 64, 128, 256}});

// One instance that every thread evaluates at once, as the ring threads do:
// operation 17 with the first pattern inline (channel: 0), or taken from its
// channel (channel: 1), which each evaluation reads under the instance's
// lock. Both run the same automaton over the same 64-byte text.
struct SharedAutomatonFilters {
    FilterUnderTest Inline;
    FilterUnderTest Channel;
    bool Ok = false;
};

SharedAutomatonFilters &SharedFilters()
{
    static SharedAutomatonFilters *made = [] {
        QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
        auto *filters = new SharedAutomatonFilters;
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexBlob({kPatterns[0]}, options, &blob, &report, &error)) {
            return filters;
        }
        qv::content::MfConfigSpec inlined;
        inlined.Operation = 17;
        inlined.Values = {qv::content::MfField(kPath, 0x2006), qv::content::MfInline(blob)};
        qv::content::MfConfigSpec channel;
        channel.Operation = 17;
        channel.Values = {qv::content::MfField(kPath, 0x2006), qv::content::MfChannel(5100)};
        const std::vector<uint8_t> file = qvsim::BuildDfaChannelFile(DfaChannelStringDfa, {{blob, {}, 0}});
        filters->Ok = NT_SUCCESS(filters->Inline.Configure(inlined)) &&
                      NT_SUCCESS(filters->Channel.Configure(channel)) && filters->Channel->IsDynamic() &&
                      NT_SUCCESS(filters->Channel->AcceptChannelFile(5100, file.data(), file.size()));
        return filters;
    }();
    return *made;
}

void BM_FilterSharedAutomaton(benchmark::State &state)
{
    SharedAutomatonFilters &filters = SharedFilters();
    if (!filters.Ok) {
        state.SkipWithError("the filters do not configure");
        return;
    }
    FilterUnderTest &filter = state.range(0) != 0 ? filters.Channel : filters.Inline;
    MfEvent event;
    event.SetText(kPath, Wide(Text(64)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Filter(&event));
    }
}
BENCHMARK(BM_FilterSharedAutomaton)->ArgName("channel")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

#ifdef QV_HAVE_RE2
void BM_Re2PartialMatch(benchmark::State &state)
{
    const std::string text = Text(static_cast<size_t>(state.range(1)));
    const RE2 pattern(kPatterns[state.range(0)]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RE2::PartialMatch(text, pattern));
    }
}
BENCHMARK(BM_Re2PartialMatch)->ArgsProduct({{0, 1, 2}, {32, 64, 128, 256}});
#endif

} // namespace
