// The run cache's forms for interpolation and prefilter blobs, each with
// and without the cache in one run: ns per run.
// - Interpolation (the rule programs' operators 19 and 21, entries 9 and
//   12): an automaton that searches a path for "/home/", matches the
//   interpolant (a user name) into a register there and counts the rest
//   down, so it matches a path that ends in the user's home directory.
//   Arguments: the length of the path (32 to 256 units, the home directory
//   at its end), the input (0 UTF-16 strings, 1 bytes).
// - Prefiltered runs: 16 command names as prefilter literals, each running
//   its own search automaton ("NAME .*https?://"), over command lines that
//   name one of them. Arguments: the length (64 to 1024 units), the input
//   (0 bytes, 1 large UTF-16 strings, through the second descriptor).
//   Beside the uncached and the cached run, the cache's stage filters
//   without its caches of the selected automata (StageFiltersOnly), as the
//   cache was before it held them.
// - Rule automata one after another and walked together over the same
//   strings (BM_RuleAutomata, described there). Goal: the joint walk well
//   below the runs one after another; about 0.6 of their time in fours.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/trace.h"
#include "sim/content/dfa_source.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

namespace {

struct Setup {
    Setup()
    {
        QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
        DfaInterpolationAllocatorInitialize();
        DfaPrefilterInitialize();
    }
};

// Paths of the run's length whose last segments are /home/alice.
std::string HomePath(size_t length)
{
    const std::string tail = "/home/alice";
    std::string path;
    while (path.size() + tail.size() < length) {
        path += "/usr/lib/x86_64-linux-gnu/";
    }
    path.resize(length > tail.size() ? length - tail.size() : 0);
    return path + tail;
}

// The search for "/home/" (a walk of its prefixes), then the interpolant
// into register 0 and a count-down over every further unit: flag 0 (the
// match) when the count ends at 0 with the string.
std::string HomeSource(const char *alphabet)
{
    const std::string word = "/home/";
    std::string s = std::string("automaton 7\nflags ") + alphabet + " wide\ncounts 1 1 1 0\n";
    // State k has read k units of the word; its edges start at first[k].
    const size_t first[] = {0, 2, 5, 8, 11, 14, 16};
    for (size_t k = 0; k < word.size(); ++k) {
        s += "state\n";
        if (k + 1 == word.size()) {
            s += "edge instr class 47 -> 0\n"; // the interpolant's list
        } else {
            s += "edge class " + std::to_string(int{word[k]}) + " -> " + std::to_string(first[k + 1]) + "\n";
            if (word[k] != '/') {
                s += "edge class 47 -> " + std::to_string(first[1]) + "\n";
            }
        }
        s += "edge last default class 0 -> 0\n";
    }
    s += "state\nedge accept instr class 0 -> 4\nedge last default instr class 0 -> 2\n";
    s += "instr 11 0 0 0\ninstr EndList =16 0\n"; // MatchInterpolantToRegister
    s += "instr 13 0 0 0\ninstr EndList =16 0\n"; // DecrementRegister
    s += "instr 14 0 0 0\ninstr EndList =7 0\n";  // TestRegisterZero into flag 0
    return s + "end\n";
}

std::vector<uint8_t> Assemble(const std::string &source)
{
    std::vector<uint8_t> blob;
    std::string error;
    if (!qvsim::AssembleDfaText(source, &blob, &error)) {
        fprintf(stderr, "dfa_cached_forms_bench: %s\n", error.c_str());
        abort();
    }
    return blob;
}

struct InterpolationBench {
    std::vector<uint8_t> Blob;
    DfaRunCacheHolder Cache;
    std::string Path;
    std::u16string Wide;
    std::string User = "alice";
    std::u16string WideUser = u"alice";
    UNICODE_STRING Unicode{};
    UNICODE_STRING UnicodeUser{};
    SIZED_BUFFER Bytes{};
    SIZED_BUFFER BytesUser{};
    const void *Strings[1] = {};
    const void *Interpolants[1] = {};
    DfaInputStrings Input{};
    DfaInputStrings With{};
    bool Binary = false;

    bool Prepare(benchmark::State &state)
    {
        static Setup setup;
        Binary = state.range(1) == 1;
        Blob = Assemble(HomeSource(Binary ? "bytes" : "utf16"));
        Cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(Blob.data()), Blob.size());
        if (Cache == nullptr) {
            state.SkipWithError("no run cache");
            return false;
        }
        Path = HomePath(static_cast<size_t>(state.range(0)));
        Wide.assign(Path.begin(), Path.end());
        Unicode = {static_cast<USHORT>(2 * Wide.size()), static_cast<USHORT>(2 * Wide.size()), Wide.data()};
        UnicodeUser = {static_cast<USHORT>(2 * WideUser.size()), static_cast<USHORT>(2 * WideUser.size()),
                       WideUser.data()};
        Bytes = {static_cast<ULONG>(Path.size()), reinterpret_cast<PUCHAR>(Path.data())};
        BytesUser = {static_cast<ULONG>(User.size()), reinterpret_cast<PUCHAR>(User.data())};
        Strings[0] = Binary ? static_cast<const void *>(&Bytes) : &Unicode;
        Interpolants[0] = Binary ? static_cast<const void *>(&BytesUser) : &UnicodeUser;
        const ULONG type = Binary ? DfaInputBinary : DfaInputUnicodeString;
        Input = {type, DfaInputValid, 1, Strings};
        With = {type, DfaInputValid, 1, Interpolants};
        // Both forms match: the path ends in the user's home directory.
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        Run(true, &result);
        if ((result.Flags & DfaResultMatched) == 0 || result.MatchMask != 7) {
            state.SkipWithError("the home directory does not match");
            return false;
        }
        return true;
    }

    NTSTATUS Run(bool cached, DfaMatchResult *result) const
    {
        const auto *header = reinterpret_cast<const DfaHeader *>(Blob.data());
        if (Binary) {
            return cached ? DfaFindInterpolationMatchLargeStringsBinaryCached(&Input, &With, Cache.get(), result)
                          : DfaFindInterpolationMatchLargeStringsBinary(&Input, &With, header, result);
        }
        return cached ? DfaFindInterpolationMatchMultipleStringsCached(&Input, &With, Cache.get(), result)
                      : DfaFindInterpolationMatchMultipleStrings(&Input, &With, header, result);
    }
};

void BM_Interpolation(benchmark::State &state, bool cached)
{
    InterpolationBench bench;
    if (!bench.Prepare(state)) {
        return;
    }
    for (auto _ : state) {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        benchmark::DoNotOptimize(bench.Run(cached, &result));
        benchmark::DoNotOptimize(result.Flags);
    }
}

const char *const kCommands[] = {"wget",  "curl", "python3", "perl", "bash",    "nc",     "socat", "base64",
                                 "chmod", "ncat", "php",     "ruby", "openssl", "telnet", "tftp",  "busybox"};

// A command line of the run's length that names curl and a URL near its end.
std::string CommandLine(size_t length)
{
    const std::string head = "/usr/bin/curl -fsSL -o /tmp/.x ";
    const std::string tail = " https://example.com/a.sh";
    std::string line = head;
    while (line.size() + tail.size() < length) {
        line += "--retry 3 ";
    }
    line.resize(length > tail.size() ? length - tail.size() : 0);
    return line + tail;
}

struct PrefilterBench {
    std::vector<uint8_t> Blob;
    DfaRunCacheHolder Cache;
    DfaRunCache FiltersOnly{}; // Cache's copy without the selected automata's caches
    std::string Line;
    std::u16string Wide;
    SIZED_BUFFER Bytes{};
    SIZED_WIDE_BUFFER Large{};
    const void *Strings[1] = {};
    DfaInputStrings Input{};

    bool Prepare(benchmark::State &state)
    {
        static Setup setup;
        const bool wide = state.range(1) == 1;
        std::vector<qvsim::PrefilterLiteral> list;
        for (size_t i = 0; i < std::size(kCommands); ++i) {
            qvsim::RegexBlobOptions options;
            options.Version = 6;
            options.Alphabet = wide ? qvsim::RegexAlphabet::Utf16Units : qvsim::RegexAlphabet::Bytes;
            std::vector<uint8_t> automaton;
            qvsim::RegexBlobReport report;
            std::string error;
            if (!qvsim::CompileRegexBlob({std::string(kCommands[i]) + " .*https?://"}, options, &automaton, &report,
                                         &error)) {
                state.SkipWithError(error.c_str());
                return false;
            }
            list.push_back({kCommands[i], automaton, 0});
        }
        qvsim::PrefilterOptions options;
        options.Version = 7;
        options.Utf16 = wide;
        std::string error;
        if (!qvsim::BuildPrefilter(list, options, &Blob, &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        Cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(Blob.data()), Blob.size());
        if (Cache == nullptr || Cache->EmbeddedCount == 0) {
            state.SkipWithError("no run cache for the selected automata");
            return false;
        }
        FiltersOnly = *Cache;
        FiltersOnly.EmbeddedCount = 0;
        Line = CommandLine(static_cast<size_t>(state.range(0)));
        Wide.assign(Line.begin(), Line.end());
        Bytes = {static_cast<ULONG>(Line.size()), reinterpret_cast<PUCHAR>(Line.data())};
        Large = {static_cast<ULONG>(2 * Wide.size()), Wide.data()};
        Strings[0] = wide ? static_cast<const void *>(&Large) : &Bytes;
        Input = {wide ? DfaInputLargeString : DfaInputBinary, DfaInputValid, 1, Strings};
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        if (!NT_SUCCESS(Run(Cache.get(), &result)) || (result.Flags & DfaResultMatched) == 0) {
            state.SkipWithError("the command line does not match");
            return false;
        }
        return true;
    }

    // Through `cache`, or uncached when null.
    NTSTATUS Run(const DfaRunCache *cache, DfaMatchResult *result) const
    {
        if (Input.Type == DfaInputBinary) {
            return cache != nullptr ? DfaFindMatchLargeStringsBinaryCached(&Input, cache, result)
                                    : DfaFindMatchLargeStringsBinary(&Input, Cache->Header, result);
        }
        return cache != nullptr ? DfaFindMatchMultipleLargeStringsCached(&Input, cache, result)
                                : DfaFindMatchMultipleLargeStrings(&Input, Cache->Header, result);
    }
};

enum class Form { Uncached, StageFiltersOnly, Cached };

void BM_Prefiltered(benchmark::State &state, Form form)
{
    PrefilterBench bench;
    if (!bench.Prepare(state)) {
        return;
    }
    const DfaRunCache *cache = form == Form::Cached             ? bench.Cache.get()
                               : form == Form::StageFiltersOnly ? &bench.FiltersOnly
                                                                : nullptr;
    for (auto _ : state) {
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        benchmark::DoNotOptimize(bench.Run(cache, &result));
        benchmark::DoNotOptimize(result.Flags);
    }
}

// Rule automata walked together: lean forward UTF-16 automata of rule-like
// patterns (words of command lines and paths, some two in order with
// anything between), large enough for wide cells (0.1-2 MB tables), over
// the eight large strings of a process start (image, command line, the
// parent's, user, directory, ...), as the template matcher runs its
// entries. OneAfterAnother runs each automaton's cached entry in turn;
// TogetherIn... walks them in groups through the joint entry, the same
// results checked first. Arguments: automata, command-line length.
struct JointBench {
    std::vector<std::vector<uint8_t>> Blobs;
    std::vector<DfaRunCacheHolder> Caches;
    std::vector<std::u16string> Texts;
    std::vector<SIZED_WIDE_BUFFER> Records;
    std::vector<const void *> Pointers;
    DfaInputStrings Input{};

    // Built once: the automata take seconds to compile.
    static JointBench &Shared()
    {
        static JointBench bench;
        return bench;
    }

    JointBench()
    {
        static Setup setup;
        const char *words[] = {"wget",       "curl",       "base64", "/dev/shm/", "/tmp/",    "chmod",  "nohup",
                               "python",     "perl",       "socat",  "ncat",      "passwd",   "shadow", "sudo",
                               "crontab",    "ssh",        "\\.sh",  "http://",   "https://", "-enc",   "mkfifo",
                               "bash -i",    "xmrig",      "/etc/",  "dd if=",    "iptables", "insmod", "setuid",
                               "LD_PRELOAD", "history -c", "tar",    "zip"};
        const char *joins[] = {".*", "\\s+", " -[a-z]*", "[^ ]*", " "};
        std::mt19937 random(9191);
        for (int attempt = 0; Caches.size() < 16 && attempt < 200; ++attempt) {
            std::vector<std::string> patterns;
            for (unsigned n = 4 + random() % 8; n > 0; --n) {
                std::string p = words[random() % std::size(words)];
                if (random() % 2 == 0) {
                    p += joins[random() % std::size(joins)];
                    p += words[random() % std::size(words)];
                }
                patterns.push_back(random() % 4 == 0 ? "(?i)" + p : p);
            }
            qvsim::RegexBlobOptions options;
            options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
            options.Direction = qvsim::RegexDirection::Forward;
            options.StateBudget = 60000;
            std::vector<uint8_t> blob;
            qvsim::RegexBlobReport report;
            std::string error;
            if (!qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) {
                continue;
            }
            DfaRunCacheHolder cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size());
            if (!DfaLargeStringsJoinable(cache.get())) {
                continue; // narrow cells or a start skip: those run alone
            }
            Blobs.push_back(std::move(blob));
            Caches.push_back(std::move(cache));
        }
    }

    void Strings(size_t length)
    {
        const std::string line = CommandLine(length);
        Texts = {u"/usr/bin/curl", std::u16string(line.begin(), line.end()),
                 u"/usr/bin/bash", u"bash -c /opt/app/bin/update-check --quiet",
                 u"root",          u"/var/lib/app",
                 u"/usr/bin/curl", u"SHELL=/bin/bash"};
        Records.clear();
        Pointers.clear();
        Records.reserve(Texts.size());
        for (std::u16string &t : Texts) {
            Records.push_back({static_cast<ULONG>(2 * t.size()), t.data()});
            Pointers.push_back(&Records.back());
        }
        Input = {DfaInputLargeString, DfaInputValid, static_cast<UCHAR>(Pointers.size()), Pointers.data()};
    }

    // Every automaton's result, one after another (group 1) or in groups
    // walked together.
    void Run(size_t count, size_t size, DfaMatchResult *results) const
    {
        for (size_t i = 0; i < count; ++i) {
            results[i] = DfaMatchResult{};
            results[i].Flags = DfaResultPrepared;
        }
        if (size == 1) {
            for (size_t i = 0; i < count; ++i) {
                (void)DfaFindMatchMultipleLargeStringsCached(&Input, Caches[i].get(), &results[i]);
            }
            return;
        }
        for (size_t i = 0; i < count; i += size) {
            const DfaRunCache *group[DfaJointLargeMaxTables];
            const size_t n = std::min(size, count - i);
            for (size_t k = 0; k < n; ++k) {
                group[k] = Caches[i + k].get();
            }
            if (n == 1) {
                (void)DfaFindMatchMultipleLargeStringsCached(&Input, group[0], &results[i]);
            } else {
                (void)DfaFindMatchMultipleLargeStringsCachedTogether(&Input, group, static_cast<ULONG>(n), &results[i]);
            }
        }
    }
};

void BM_RuleAutomata(benchmark::State &state, size_t size)
{
    JointBench &bench = JointBench::Shared();
    const auto count = static_cast<size_t>(state.range(0));
    if (bench.Caches.size() < count) {
        state.SkipWithError("too few joinable automata");
        return;
    }
    bench.Strings(static_cast<size_t>(state.range(1)));
    std::vector<DfaMatchResult> alone(count);
    std::vector<DfaMatchResult> joint(count);
    bench.Run(count, 1, alone.data());
    bench.Run(count, size, joint.data());
    if (memcmp(alone.data(), joint.data(), count * sizeof(DfaMatchResult)) != 0) {
        state.SkipWithError("the joint results differ");
        return;
    }
    ULONG64 tableBytes = 0;
    for (size_t i = 0; i < count; ++i) {
        tableBytes += bench.Caches[i]->Bytes;
    }
    for (auto _ : state) {
        bench.Run(count, size, joint.data());
        benchmark::DoNotOptimize(joint.data());
    }
    state.counters["table_kib"] = static_cast<double>(tableBytes) / 1024.0;
}

BENCHMARK_CAPTURE(BM_Interpolation, Uncached, false)->ArgsProduct({{32, 64, 128, 256}, {0, 1}});
BENCHMARK_CAPTURE(BM_Interpolation, Cached, true)->ArgsProduct({{32, 64, 128, 256}, {0, 1}});
BENCHMARK_CAPTURE(BM_Prefiltered, Uncached, Form::Uncached)->ArgsProduct({{64, 256, 1024}, {0, 1}});
BENCHMARK_CAPTURE(BM_Prefiltered, StageFiltersOnly, Form::StageFiltersOnly)->ArgsProduct({{64, 256, 1024}, {0, 1}});
BENCHMARK_CAPTURE(BM_Prefiltered, Cached, Form::Cached)->ArgsProduct({{64, 256, 1024}, {0, 1}});
BENCHMARK_CAPTURE(BM_RuleAutomata, OneAfterAnother, 1)->ArgsProduct({{4, 8, 16}, {64, 256}});
BENCHMARK_CAPTURE(BM_RuleAutomata, TogetherInPairs, 2)->ArgsProduct({{4, 8, 16}, {64, 256}});
BENCHMARK_CAPTURE(BM_RuleAutomata, TogetherInFours, DfaJointLargeMaxTables)->ArgsProduct({{4, 8, 16}, {64, 256}});

} // namespace
