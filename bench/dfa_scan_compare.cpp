// The engine on what qvdfac compiles from 1, 100 and 1,000 patterns of the
// regex corpus, over 1, 4, 16 and 64 MiB of generated command-line and log
// lines (fixed seed, one line in 50 carries a match), beside RE2::Set
// (unanchored) and Vectorscan (block mode) on the same patterns and lines.
// Each line is one event string: the verdict is per line, and the three
// verdict counts are compared before timing. Then ns per call on 32-256 B
// event strings, one pattern, against RE2 and PCRE2-JIT, and the same with
// two capture groups (what `--captures` writes against RE2's and PCRE2's
// submatches, spans compared first). Goal: at least RE2::Set's MB/s at
// every size and set; Vectorscan's figure beside it. Our blob is what
// qvdfac --literals-by-budget picks; the 1,000 literals' prefilter blob
// has a row of its own. Both sides pay the same: compiling and the run
// cache (ours), compiling and the lazily built DFA (RE2's, filled by the
// verdict pass) stay outside the timed loops, which hold only the per-line
// calls. One iteration of 1 MiB is a few milliseconds: run with
// repetitions and read medians.

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_cache.h"
#include "sim/content/regex_compiler.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

re2::StringPiece Piece(std::string_view v) { return re2::StringPiece(v.data(), v.size()); }

std::vector<std::string> CorpusLines()
{
    std::ifstream in(QV_REGEX_CORPUS);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

bool Re2Accepts(const std::string &p)
{
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(p, o).ok();
}

// 1: one command-line pattern; 100: the first corpus patterns (paths,
// command lines, URLs) every engine takes; 1,000: the literals of the
// corpus's 1,000-literal alternation.
const std::vector<std::string> &Patterns(size_t count)
{
    static std::map<size_t, std::vector<std::string>> made;
    auto &out = made[count];
    if (!out.empty()) {
        return out;
    }
    const std::vector<std::string> corpus = CorpusLines();
    if (count == 1) {
        out.push_back("wget .*\\|\\s*(ba)?sh");
    } else if (count == 100) {
        for (const std::string &p : corpus) {
            std::string why;
            if (out.size() < 100 && p.size() < 100 && p.find('|') == std::string::npos &&
                qvsim::CheckRegex(p, qvsim::RegexAlphabet::Bytes, &why) && Re2Accepts(p)) {
                out.push_back(p);
            }
        }
    } else {
        for (const std::string &p : corpus) {
            if (std::count(p.begin(), p.end(), '|') == 999 && p.find('(') == std::string::npos) {
                size_t start = 0;
                for (size_t bar = p.find('|');; bar = p.find('|', start)) {
                    out.push_back(p.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
                    if (bar == std::string::npos) {
                        break;
                    }
                    start = bar + 1;
                }
                break;
            }
        }
    }
    return out;
}

struct Lines {
    std::string Text;
    std::vector<std::string_view> Views;
};

const Lines &Text(size_t mib, size_t count)
{
    static std::map<std::pair<size_t, size_t>, Lines> made;
    Lines &l = made[{mib, count}];
    if (!l.Views.empty()) {
        return l;
    }
    std::mt19937 rng(2026);
    static const char *const kPrograms[] = {
        "/usr/bin/python3",   "/bin/bash", "/usr/sbin/sshd", "/usr/bin/git", "/usr/lib/systemd/systemd-journald",
        "/opt/app/bin/server"};
    static const char *const kWords[] = {"--config", "/etc/app.conf", "-v", "status",     "origin",  "main",
                                         "--port",   "8080",          "-D", "FOREGROUND", "install", "--user"};
    const std::vector<std::string> &patterns = Patterns(count);
    std::vector<std::string> samples;
    for (size_t i = 0; i < patterns.size() && samples.size() < 200; ++i) {
        std::string s = qvsim::MatchingSample(patterns[(i * 7919) % patterns.size()], &rng);
        if (!s.empty()) {
            samples.push_back(s);
        }
    }
    std::vector<size_t> ends;
    size_t lineNumber = 0;
    while (l.Text.size() < mib << 20) {
        std::string line;
        if (lineNumber % 2 == 0) {
            line = kPrograms[rng() % 6];
            for (unsigned k = rng() % 6; k > 0; --k) {
                line += " ";
                line += kWords[rng() % 12];
            }
        } else {
            line = "Dec 20 01:02:" + std::to_string(10 + rng() % 50) + " host app[" + std::to_string(rng() % 30000) +
                   "]: request " + std::to_string(rng()) + " done in " + std::to_string(rng() % 900) + " ms";
        }
        if (lineNumber % 50 == 25 && !samples.empty()) {
            line += " " + samples[rng() % samples.size()];
        }
        l.Text += line;
        ends.push_back(l.Text.size());
        l.Text += '\n';
        ++lineNumber;
    }
    size_t start = 0;
    for (size_t end : ends) {
        l.Views.emplace_back(l.Text.data() + start, end - start);
        start = end + 1;
    }
    return l;
}

// The blob and its run cache, built once beside it as a loader would.
struct Ours {
    std::vector<uint8_t> Blob;
    DfaRunCache *Cache = nullptr;
    std::string Choice;
    std::string Error;
};

// `literalsByBudget`: what qvdfac --literals-by-budget picks, one automaton
// for the literal set when it fits; without it the literal set is a
// prefilter, measured on its own row.
const Ours &Compiled(size_t count, bool literalsByBudget = true)
{
    static std::map<std::pair<size_t, bool>, Ours> made;
    Ours &o = made[{count, literalsByBudget}];
    if (!o.Blob.empty() || !o.Error.empty()) {
        return o;
    }
    qvsim::RegexBlobOptions options;
    // Version 6 takes the prefilter for a literal set past the budget; a
    // set past one automaton's states falls back to a version-5 container.
    options.Version = 6;
    options.StateBudget = qvsim::RegexMaxStates;
    options.AnyMatch = true;
    options.LiteralsByBudget = literalsByBudget;
    qvsim::RegexBlobReport report;
    if (!qvsim::CompileRegexBlob(Patterns(count), options, &o.Blob, &report, &o.Error)) {
        // Past one automaton's states: a container, which needs version 5.
        options.Version = 5;
        options.StateBudget = 20000;
        o.Error.clear();
        if (!qvsim::CompileRegexBlob(Patterns(count), options, &o.Blob, &report, &o.Error)) {
            return o;
        }
    }
    if (DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(o.Blob.data()), o.Blob.size(), &o.Cache) != 0) {
        o.Error = "no run cache";
        o.Blob.clear();
        return o;
    }
    o.Choice = report.Prefilter   ? "prefilter of " + std::to_string(Patterns(count).size()) + " literals"
               : report.Container ? "container of " + std::to_string(report.AutomatonCount) + " automata, " +
                                        std::to_string(report.StateCount) + " states"
                                  : "one automaton, " + std::to_string(report.StateCount) + " states, " +
                                        std::to_string(report.ClassCount) + " classes";
    return o;
}

bool OurVerdict(const DfaRunCache *cache, std::string_view line)
{
    SIZED_BUFFER b{static_cast<ULONG>(line.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(line.data()))};
    const void *strings[] = {&b};
    DfaInputStrings in{DfaInputBinary, DfaInputValid, 1, strings};
    DfaMatchResult r{};
    r.Flags = DfaResultPrepared;
    DfaFindMatchLargeStringsBinaryCached(&in, cache, &r);
    return (r.Flags & DfaResultMatched) != 0;
}

bool OurVerdict(const Ours &ours, std::string_view line) { return OurVerdict(ours.Cache, line); }

RE2::Set &Re2Set(size_t count)
{
    static std::map<size_t, std::unique_ptr<RE2::Set>> made;
    auto &s = made[count];
    if (!s) {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_max_mem(1 << 30);
        o.set_log_errors(false);
        s = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
        for (const std::string &p : Patterns(count)) {
            s->Add(p, nullptr);
        }
        s->Compile();
    }
    return *s;
}

size_t Re2Count(size_t count, size_t mib)
{
    static std::map<std::pair<size_t, size_t>, size_t> made;
    auto it = made.find({count, mib});
    if (it != made.end()) {
        return it->second;
    }
    size_t n = 0;
    for (std::string_view line : Text(mib, count).Views) {
        n += Re2Set(count).Match(Piece(line), nullptr) ? 1 : 0;
    }
    made[{count, mib}] = n;
    return n;
}

void Report(benchmark::State &state, size_t mib, size_t matches)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib << 20));
    state.counters["matching_lines"] = static_cast<double>(matches);
}

// `inTurn`: a container's mains run one after another, as without the
// joint walk of its mains.
void ScanOurs(benchmark::State &state, bool literalsByBudget, bool inTurn = false)
{
    static Setup setup;
    const size_t count = static_cast<size_t>(state.range(0));
    const size_t mib = static_cast<size_t>(state.range(1));
    const Ours &ours = Compiled(count, literalsByBudget);
    if (ours.Cache == nullptr) {
        state.SkipWithError(ours.Error.c_str());
        return;
    }
    DfaRunCache apart = *ours.Cache;
    if (inTurn) {
        apart.JointCount = 0;
    }
    const DfaRunCache *cache = inTurn ? &apart : ours.Cache;
    const Lines &lines = Text(mib, count);
    size_t matches = 0;
    for (std::string_view line : lines.Views) {
        matches += OurVerdict(cache, line) ? 1 : 0;
    }
    if (matches != Re2Count(count, mib)) {
        state.SkipWithError("verdicts differ from RE2::Set");
        return;
    }
    for (auto _ : state) {
        size_t n = 0;
        for (std::string_view line : lines.Views) {
            n += OurVerdict(cache, line) ? 1 : 0;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(ours.Choice);
    state.counters["cache_KiB"] = static_cast<double>(ours.Cache->Bytes >> 10);
    ULONG rows = 0;
    ULONG columns = 0;
    for (ULONG t = 0; t < ours.Cache->TableCount; ++t) {
        rows += ours.Cache->Tables[t].RowCount;
        columns = std::max(columns, ours.Cache->Tables[t].Columns);
    }
    state.counters["cache_rows"] = rows;
    state.counters["cache_columns"] = columns;
    Report(state, mib, matches);
}

void BM_ScanOurs(benchmark::State &state) { ScanOurs(state, true); }

// The 1,000 literals as the prefilter blob qvdfac writes without
// --literals-by-budget.
void BM_ScanOursPrefilter(benchmark::State &state) { ScanOurs(state, false); }

// The 100 patterns' container with its mains run in turn.
void BM_ScanOursInTurn(benchmark::State &state) { ScanOurs(state, true, true); }

void BM_ScanRe2Set(benchmark::State &state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    const size_t mib = static_cast<size_t>(state.range(1));
    const Lines &lines = Text(mib, count);
    RE2::Set &set = Re2Set(count);
    const size_t matches = Re2Count(count, mib);
    for (auto _ : state) {
        size_t n = 0;
        for (std::string_view line : lines.Views) {
            n += set.Match(Piece(line), nullptr) ? 1 : 0;
        }
        benchmark::DoNotOptimize(n);
    }
    Report(state, mib, matches);
}

#ifdef QV_HAVE_VECTORSCAN
void BM_ScanVectorscan(benchmark::State &state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    const size_t mib = static_cast<size_t>(state.range(1));
    const std::vector<std::string> &patterns = Patterns(count);
    std::vector<const char *> expressions;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < patterns.size(); ++i) {
        expressions.push_back(patterns[i].c_str());
        flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY);
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t *database = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(patterns.size()),
                         HS_MODE_BLOCK, nullptr, &database, &error) != HS_SUCCESS) {
        state.SkipWithError(error != nullptr ? error->message : "hs_compile_multi failed");
        hs_free_compile_error(error);
        return;
    }
    hs_scratch_t *scratch = nullptr;
    hs_alloc_scratch(database, &scratch);
    auto stop = [](unsigned, unsigned long long, unsigned long long, unsigned, void *) -> int { return 1; };
    const Lines &lines = Text(mib, count);
    auto scan = [&] {
        size_t n = 0;
        for (std::string_view line : lines.Views) {
            n += hs_scan(database, line.data(), static_cast<unsigned>(line.size()), 0, scratch, stop, nullptr) ==
                         HS_SCAN_TERMINATED
                     ? 1
                     : 0;
        }
        return n;
    };
    const size_t matches = scan();
    if (matches != Re2Count(count, mib)) {
        state.SkipWithError("verdicts differ from RE2::Set");
    } else {
        for (auto _ : state) {
            benchmark::DoNotOptimize(scan());
        }
        Report(state, mib, matches);
    }
    hs_free_scratch(scratch);
    hs_free_database(database);
}
#else
void BM_ScanVectorscan(benchmark::State &state) { state.SkipWithError("libvectorscan-dev is not installed"); }
#endif

// Event strings of 32 to 256 bytes, one in four matching.
std::vector<std::string> Events(size_t length)
{
    std::mt19937 rng(static_cast<uint32_t>(length));
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
        std::string s = i % 4 == 0 ? "wget http://x/y | sh " : "/usr/bin/wget -q -O out ";
        while (s.size() < length) {
            s.push_back(static_cast<char>('a' + rng() % 26));
        }
        s.resize(length);
        if (i % 4 == 0) {
            s.replace(length - 8, 8, "|  bash ");
        }
        out.push_back(s);
    }
    return out;
}

void BM_CallOurs(benchmark::State &state)
{
    static Setup setup;
    const Ours &ours = Compiled(1);
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OurVerdict(ours, events[i++ & 255]));
    }
}

void BM_CallRe2(benchmark::State &state)
{
    RE2 re(Patterns(1)[0], RE2::Latin1);
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RE2::PartialMatch(events[i++ & 255], re));
    }
}

void BM_CallPcre2Jit(benchmark::State &state)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    const std::string &p = Patterns(1)[0];
    pcre2_code *re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(re, nullptr);
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &e = events[i++ & 255];
        benchmark::DoNotOptimize(
            pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(e.data()), e.size(), 0, 0, data, nullptr));
    }
    pcre2_match_data_free(data);
    pcre2_code_free(re);
}

// Two groups over the events' URLs: "http" and the host.
const char kCapturePattern[] = "(https?)://([^/ ]+)";

const std::vector<uint8_t> &CaptureBlob()
{
    static std::vector<uint8_t> blob;
    if (blob.empty()) {
        qvsim::RegexBlobOptions options;
        options.Captures = true;
        qvsim::RegexBlobReport report;
        std::string error;
        qvsim::CompileRegexBlob({kCapturePattern}, options, &blob, &report, &error);
    }
    return blob;
}

// Start of group 2, or -1 without a match.
long OurCapture(const std::string &e)
{
    SIZED_BUFFER b{static_cast<ULONG>(e.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(e.data()))};
    const void *strings[] = {&b};
    DfaInputStrings in{DfaInputBinary, DfaInputValid, 1, strings};
    DfaCapture captures[2] = {};
    DfaMatchResult r{};
    r.Flags = DfaResultPrepared;
    r.CaptureSlotCount = 2;
    r.Captures = captures;
    DfaFindMatchLargeStringsBinary(&in, reinterpret_cast<const DfaHeader *>(CaptureBlob().data()), &r);
    return (r.Flags & DfaResultMatched) != 0 ? static_cast<long>(captures[1].StartOffset) : -1;
}

long Re2Capture(const RE2 &re, const std::string &e)
{
    re2::StringPiece sub[3];
    return re.Match(e, 0, e.size(), RE2::UNANCHORED, sub, 3) ? static_cast<long>(sub[2].data() - e.data()) : -1;
}

void BM_CaptureOurs(benchmark::State &state)
{
    static Setup setup;
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    RE2 re(kCapturePattern, RE2::Latin1);
    for (const std::string &e : events) {
        if (OurCapture(e) != Re2Capture(re, e)) {
            state.SkipWithError("spans differ from RE2's");
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OurCapture(events[i++ & 255]));
    }
}

void BM_CaptureRe2(benchmark::State &state)
{
    RE2 re(kCapturePattern, RE2::Latin1);
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Re2Capture(re, events[i++ & 255]));
    }
}

void BM_CapturePcre2Jit(benchmark::State &state)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCapturePattern), sizeof(kCapturePattern) - 1,
                                   PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(re, nullptr);
    const std::vector<std::string> events = Events(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const std::string &e = events[i++ & 255];
        const int rc = pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(e.data()), e.size(), 0, 0, data, nullptr);
        benchmark::DoNotOptimize(rc > 2 ? static_cast<long>(pcre2_get_ovector_pointer(data)[4]) : -1);
    }
    pcre2_match_data_free(data);
    pcre2_code_free(re);
}

} // namespace

#define QV_SCAN_ARGS ArgsProduct({{1, 100, 1000}, {1, 4, 16, 64}})->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ScanOurs)->QV_SCAN_ARGS;
BENCHMARK(BM_ScanOursPrefilter)->ArgsProduct({{1000}, {1, 4, 16, 64}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOursInTurn)->ArgsProduct({{100}, {1, 4, 16, 64}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRe2Set)->QV_SCAN_ARGS;
BENCHMARK(BM_ScanVectorscan)->QV_SCAN_ARGS;
BENCHMARK(BM_CallOurs)->RangeMultiplier(2)->Range(32, 256);
BENCHMARK(BM_CallRe2)->RangeMultiplier(2)->Range(32, 256);
BENCHMARK(BM_CallPcre2Jit)->RangeMultiplier(2)->Range(32, 256);
BENCHMARK(BM_CaptureOurs)->RangeMultiplier(2)->Range(32, 256);
BENCHMARK(BM_CaptureRe2)->RangeMultiplier(2)->Range(32, 256);
BENCHMARK(BM_CapturePcre2Jit)->RangeMultiplier(2)->Range(32, 256);
