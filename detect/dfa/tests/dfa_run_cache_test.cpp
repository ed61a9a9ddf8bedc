// The run cache against the uncached run: on the regex corpus (single
// automata, captures, containers with OR and first-match masks, gates), on
// the fuzzers' assembled seeds and on random byte automata (accept markers
// and defaults anywhere, words to no state, absorbing self-loops,
// separators, redirect tables, backward scans, several strings) and on
// prefilter blobs of literal sets, every result record must be the same
// byte for byte, and the blob unchanged.
// Blobs the cache has no table for run as before; a blob validation
// refuses gets no cache; the cache's memory goes back to the pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "detect/dfa/tests/random_automata.h"
#include "runtime/testing/pool_counters.h"
#include "sim/content/dfa_source.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

namespace {

using qv::testing::AssembledBlob;

class DfaRunCacheTest : public qv::testing::DfaRunFixture {
protected:
    void SetUp() override
    {
        qv::testing::DfaRunFixture::SetUp();
        ASSERT_EQ(DfaPrefilterInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_SUCCESS);
        qv::testing::DfaRunFixture::TearDown();
    }
};

struct Compared {
    int Runs = 0;
    int Matched = 0;
    int Tables = 0;
    int Lean = 0;           // caches whose runs take the lean table run
    int LeanUnits = 0;      // caches whose UTF-16 runs take the lean table run
    int FinalRows = 0;      // rows whose final phase the table holds
    int Captures = 0;       // caches whose large-string runs take the capture run
    int Narrow = 0;         // tables with 16-bit cells
    int Pairs = 0;          // and with pair cells
    int Deaths = 0;         // their cells marked as deaths
    int SkipRests = 0;      // and as the self-loop that ends a string
    int JointStays = 0;     // joint cells that keep their row to the string's end
    int JointLasts = 0;     // and that lead to the last row, to run alone
    int Places = 0;         // runs started past their leading strings
    int DeadPlaces = 0;     // of them, runs that died in those strings
    int DecidedMatches = 0; // runs the table decided alone, matched
    int DecidedMisses = 0;  // and not matched
    int Undecided = 0;      // runs from a known place it left to the run loop
    int DecidedBlind = 0;   // runs decided whatever the strings past the place (one or more) hold
};

// Counts the final phases and the narrow tables the tables hold. A narrow
// cell is its wide cell, the exit where that is a list, and the exit or a
// mark where that is an exit; only lean tables have them, and every one
// that fits does. The runs compared show that the marks are right.
void CountFinals(const DfaRunCache *cache, Compared *compared)
{
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        const DfaAutomatonTable &table = cache->Tables[i];
        for (ULONG row = 0; table.FinalKindOfRow != nullptr && row < table.RowCount; ++row) {
            compared->FinalRows += table.FinalKindOfRow[row] == DfaRowFinalMatch ? 1 : 0;
        }
        const ULONG64 cells = ULONG64{table.RowCount} * table.Columns;
        // A joint cell is its wide cell (in rows of one cell more) where that
        // is a row offset; else the row itself where the narrow mark is the
        // self-loop that ends the string, the last row otherwise. The last
        // row never leaves; the cell after each row's columns is its final
        // phase as the finals hold it.
        if (table.JointNext != nullptr) {
            const ULONG stride = table.Columns + 1;
            const ULONG last = table.RowCount * stride;
            for (ULONG row = 0; row < table.RowCount; ++row) {
                for (ULONG column = 0; column < table.Columns; ++column) {
                    const ULONG64 cell = ULONG64{row} * table.Columns + column;
                    const ULONG wide = table.Next[cell];
                    const ULONG joint = table.JointNext[row * stride + column];
                    if (wide < DfaTableListMark) {
                        ASSERT_EQ(joint, wide / table.Columns * stride) << cell;
                        continue;
                    }
                    ASSERT_TRUE(joint == row * stride || joint == last) << cell;
                    if (table.NarrowNext != nullptr) {
                        ASSERT_EQ(joint == row * stride, table.NarrowNext[cell] == DfaNarrowSkipRest) << cell;
                    }
                    compared->JointStays += joint == row * stride ? 1 : 0;
                    compared->JointLasts += joint == last ? 1 : 0;
                }
                const ULONG ending = table.JointNext[row * stride + table.Columns];
                const UCHAR kind = table.FinalKindOfRow[row];
                ASSERT_EQ(ending, kind == DfaRowFinalList    ? DfaJointAlone
                                  : kind == DfaRowFinalMatch ? (DfaJointMatch | row)
                                                             : row);
            }
            for (ULONG column = 0; column < table.Columns; ++column) {
                ASSERT_EQ(table.JointNext[last + column], last);
            }
            ASSERT_EQ(table.JointNext[last + table.Columns], DfaJointAlone);
        }
        EXPECT_EQ(table.NarrowNext != nullptr, table.Next != nullptr && table.Lean && cells <= DfaNarrowSkipRest);
        if (table.NarrowNext == nullptr) {
            continue;
        }
        ++compared->Narrow;
        // A pair cell is the two narrow steps where both are plain, else
        // the exit.
        if (table.PairNext != nullptr) {
            ++compared->Pairs;
            const ULONG c = table.Columns;
            for (ULONG row = 0; row < table.RowCount; ++row) {
                for (ULONG first = 0; first < c; ++first) {
                    for (ULONG second = 0; second < c; ++second) {
                        const USHORT middle = table.NarrowNext[row * c + first];
                        const USHORT to = middle < DfaNarrowSkipRest ? table.NarrowNext[middle + second]
                                                                     : DfaNarrowExit;
                        const USHORT pair = table.PairNext[(row * c + first) * c + second];
                        ASSERT_EQ(pair, to < DfaNarrowSkipRest ? to * c : DfaPairExit) << row << " " << first;
                    }
                }
            }
        }
        for (ULONG64 cell = 0; cell < cells; ++cell) {
            const ULONG wide = table.Next[cell];
            const USHORT narrow = table.NarrowNext[cell];
            if (wide < DfaTableListMark) {
                ASSERT_EQ(narrow, wide) << cell;
            } else if (wide != DfaTableExit) {
                ASSERT_EQ(narrow, DfaNarrowExit) << cell; // a list
            } else {
                ASSERT_GE(narrow, DfaNarrowSkipRest) << cell;
                compared->Deaths += narrow == DfaNarrowDead ? 1 : 0;
                compared->SkipRests += narrow == DfaNarrowSkipRest ? 1 : 0;
            }
        }
    }
}

// Calls run with the cache's narrow tables hidden, so that its runs read
// the wide cells, and puts them back.
template <typename Run>
void WithoutNarrow(DfaRunCache *cache, Run run)
{
    std::vector<const USHORT *> hidden(cache->TableCount);
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        hidden[i] = cache->Tables[i].NarrowNext;
        cache->Tables[i].NarrowNext = nullptr;
    }
    run();
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        cache->Tables[i].NarrowNext = hidden[i];
    }
}

// Runs every text set through both paths and compares the whole result,
// the captures included; the blob's bytes must not change.
void ExpectSameRuns(const std::vector<uint8_t> &blob, const std::vector<std::vector<std::string>> &inputs,
                    Compared *compared, UCHAR slots = 0)
{
    const std::vector<uint8_t> before = blob;
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(header, blob.size(), &cache), STATUS_SUCCESS) << qvsim::DumpDfa(blob);
    ASSERT_NE(cache, nullptr);
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        compared->Tables += cache->Tables[i].Next != nullptr ? 1 : 0;
    }
    compared->Lean += cache->Lean != nullptr ? 1 : 0;
    CountFinals(cache, compared);
    for (const std::vector<std::string> &texts : inputs) {
        // Byte records of any bytes, NULs included.
        std::vector<SIZED_BUFFER> sized;
        for (const std::string &t : texts) {
            sized.push_back({static_cast<ULONG>(t.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(t.data()))});
        }
        // An empty string after the first is now and then an absent one.
        std::vector<const void *> pointers;
        for (const SIZED_BUFFER &b : sized) {
            pointers.push_back(b.Size == 0 && pointers.size() % 2 == 1 ? nullptr : &b);
        }
        DfaInputStrings record{DfaInputBinary, DfaInputValid, static_cast<UCHAR>(pointers.size()), pointers.data()};
        DfaCapture plainCaptures[9];
        DfaCapture cachedCaptures[9];
        memset(plainCaptures, 0x5A, sizeof(plainCaptures));
        memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
        DfaMatchResult plain = qv::testing::PreparedResult(slots, slots != 0 ? plainCaptures : nullptr);
        DfaMatchResult cached = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
        plain.MatchMask = cached.MatchMask = 0x1234;
        const NTSTATUS plainStatus = DfaFindMatchLargeStringsBinary(&record, header, &plain);
        const NTSTATUS cachedStatus = DfaFindMatchLargeStringsBinaryCached(&record, cache, &cached);
        std::string shown;
        for (const std::string &t : texts) {
            shown += "[" + t + "]";
        }
        SCOPED_TRACE(shown);
        ASSERT_EQ(cachedStatus, plainStatus);
        ASSERT_EQ(cached.Status, plain.Status);
        ASSERT_EQ(cached.Flags, plain.Flags);
        ASSERT_EQ(cached.MatchMask, plain.MatchMask);
        ASSERT_EQ(cached.EntryId, plain.EntryId);
        ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0);
        // The wide cells give the same result.
        DfaMatchResult wide = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
        wide.MatchMask = 0x1234;
        WithoutNarrow(cache,
                      [&] { ASSERT_EQ(DfaFindMatchLargeStringsBinaryCached(&record, cache, &wide), plainStatus); });
        ASSERT_EQ(wide.Flags, plain.Flags);
        ASSERT_EQ(wide.MatchMask, plain.MatchMask);
        ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0);
        ++compared->Runs;
        compared->Matched += (plain.Flags & DfaResultMatched) != 0 ? 1 : 0;
    }
    DfaRunCacheFree(cache);
    ASSERT_EQ(blob, before);
}

std::vector<std::string> CorpusPatterns()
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

// Texts of one to three strings: pieces of the patterns themselves (so
// literals meet), random printable and any bytes, empty strings.
std::vector<std::vector<std::string>> Inputs(const std::vector<std::string> &patterns, std::mt19937 *random, int count)
{
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> texts(1 + (*random)() % 3);
        for (std::string &t : texts) {
            const unsigned kind = (*random)() % 5;
            const std::string &p = patterns[(*random)() % patterns.size()];
            if (kind == 0) {
                continue;
            }
            for (unsigned n = (*random)() % (kind == 4 ? 300 : 40); n > 0; --n) {
                t.push_back(kind == 1   ? p[(*random)() % p.size()]
                            : kind == 2 ? static_cast<char>(0x20 + (*random)() % 0x5F)
                            : kind == 3 ? static_cast<char>((*random)() % 256)
                                        : "/usr/bin/sh -c wget http://x|sh etc passwd"[(*random)() % 41]);
            }
            if (kind == 1) {
                // A whole literal run of the pattern, with its special
                // characters left out.
                for (char c : p) {
                    if (isalnum(static_cast<unsigned char>(c)) || c == '/' || c == ' ' || c == '-') {
                        t.push_back(c);
                    }
                }
            }
        }
        out.push_back(texts);
    }
    return out;
}

// The blob of one pattern in an alphabet, false when the alphabet cannot
// hold it or the compiler refuses it.
bool PatternBlob(const std::string &pattern, qvsim::RegexAlphabet alphabet, std::vector<uint8_t> *blob)
{
    std::string error;
    if (!qvsim::CheckRegex(pattern, alphabet, &error)) {
        return false;
    }
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    qvsim::RegexBlobReport report;
    return qvsim::CompileRegexBlob({pattern}, options, blob, &report, &error);
}

TEST_F(DfaRunCacheTest, CorpusPatternsRunAsWithoutTheCache)
{
    const std::vector<std::string> patterns = CorpusPatterns();
    ASSERT_GT(patterns.size(), 200u);
    std::mt19937 random(4848);
    Compared compared;
    int captureBlobs = 0;
    for (const std::string &pattern : patterns) {
        SCOPED_TRACE(pattern);
        std::string error;
        if (!qvsim::CheckRegex(pattern, qvsim::RegexAlphabet::Bytes, &error)) {
            continue;
        }
        const std::vector<std::vector<std::string>> inputs = Inputs({pattern}, &random, 12);
        for (uint16_t version : {uint16_t{3}, uint16_t{6}}) {
            qvsim::RegexBlobOptions options;
            options.Version = version;
            std::vector<uint8_t> blob;
            qvsim::RegexBlobReport report;
            if (qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) {
                ExpectSameRuns(blob, inputs, &compared);
            }
        }
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        options.Captures = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        if (qvsim::CompileRegexCaptureBlob(pattern, options, &blob, &report, &error)) {
            ++captureBlobs;
            ExpectSameRuns(blob, inputs, &compared, 9);
        }
    }
    EXPECT_GT(compared.Runs, 5000);
    EXPECT_GT(compared.Matched, 500);
    EXPECT_GT(compared.Tables, 400);
    EXPECT_GT(compared.Pairs, 50);
    EXPECT_GT(captureBlobs, 20);
}

// Sets as the scan benchmark compiles them: containers split by a state
// budget with OR masks or the first match, and gate groups.
TEST_F(DfaRunCacheTest, ContainersAndGatesRunAsWithoutTheCache)
{
    const std::vector<std::string> corpus = CorpusPatterns();
    std::vector<std::string> patterns;
    for (const std::string &p : corpus) {
        std::string why;
        if (patterns.size() < 40 && p.size() < 60 && qvsim::CheckRegex(p, qvsim::RegexAlphabet::Bytes, &why)) {
            patterns.push_back(p);
        }
    }
    std::mt19937 random(4949);
    const std::vector<std::vector<std::string>> inputs = Inputs(patterns, &random, 300);
    struct Case {
        bool FirstMatch;
        std::vector<std::string> Gates;
    };
    const Case cases[] = {{false, {}}, {true, {}}, {false, {"/", "sh"}}, {true, {"zzz-never"}}};
    Compared compared;
    for (const Case &c : cases) {
        qvsim::RegexBlobOptions options;
        options.Version = 5;
        options.StateBudget = 60;
        options.AnyMatch = true;
        options.FirstMatch = c.FirstMatch;
        options.Gates = c.Gates;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
        ASSERT_TRUE(report.Container);
        ExpectSameRuns(blob, inputs, &compared);
    }
    EXPECT_GT(compared.Matched, 30);
    EXPECT_GT(compared.Tables, 8);
}

// Containers of two to four lean mains, whose single-string runs walk the
// mains together: the same status, flags, mask and entry as the driver's
// run of one main after the other, with OR masks and the first match, a
// match value of 1 or pattern bits, on strings that match in one main,
// several or none, and die early in anchored ones. Runs of several strings
// take the driver and must agree as well.
TEST_F(DfaRunCacheTest, JointMainsRunAsWithoutTheCache)
{
    const std::vector<std::string> corpus = CorpusPatterns();
    std::vector<std::string> patterns;
    for (const std::string &p : corpus) {
        std::string why;
        if (patterns.size() < 48 && p.size() < 60 && qvsim::CheckRegex(p, qvsim::RegexAlphabet::Bytes, &why)) {
            patterns.push_back(p);
        }
    }
    std::mt19937 random(5151);
    std::vector<std::vector<std::string>> inputs = Inputs(patterns, &random, 400);
    for (size_t i = 0, n = inputs.size(); i < n; ++i) {
        // As many single strings again: the joint walk takes only those.
        inputs.push_back({inputs[i][0]});
        inputs.push_back({inputs[i][0] + " " + inputs[(i * 7) % n][0]});
    }
    inputs.push_back({""});
    // Strings that match one pattern, two, or one inside other text.
    for (int i = 0; i < 300; ++i) {
        const std::string a = qvsim::MatchingSample(patterns[random() % patterns.size()], &random);
        const std::string b = qvsim::MatchingSample(patterns[random() % patterns.size()], &random);
        inputs.push_back({a});
        inputs.push_back({a + " " + b});
        inputs.push_back({inputs[random() % 400][0] + a + inputs[random() % 400][0]});
    }
    struct Case {
        bool FirstMatch;
        bool AnyMatch;
        size_t Count;    // the first this many patterns
        uint32_t Budget; // states per main
    };
    const Case cases[] = {
        {false, true, 48, 3000},  {true, true, 48, 3000},  {false, true, 48, 1200}, {true, true, 48, 1200},
        {false, false, 40, 2500}, {true, false, 40, 2500}, {false, false, 24, 400}, {false, true, 12, 120},
    };
    Compared compared;
    int joint = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Budget);
        qvsim::RegexBlobOptions options;
        options.Version = 5;
        options.StateBudget = c.Budget;
        options.AnyMatch = c.AnyMatch;
        options.FirstMatch = c.FirstMatch;
        const std::vector<std::string> set(patterns.begin(), patterns.begin() + static_cast<long>(c.Count));
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob(set, options, &blob, &report, &error)) << error;
        ASSERT_TRUE(report.Container);
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        const bool together = cache->JointCount != 0;
        EXPECT_EQ(together, report.AutomatonCount >= 2 && report.AutomatonCount <= DfaJointMaxTables)
            << report.AutomatonCount;
        joint += together ? 1 : 0;
        DfaRunCacheFree(cache);
        ExpectSameRuns(blob, inputs, &compared);
    }
    EXPECT_GE(joint, 5);
    EXPECT_GT(compared.Matched, 3000);
}

// Mains the joint walk cannot take to the end of every string: anchored
// ones that die, `$` ones that accept and then die (with pattern bits the
// dying state's mask is not the whole verdict), beside unanchored ones
// that match and keep their state to the end. Each main walks with the
// others until it cannot, then runs alone; the outcome is the driver's.
TEST_F(DfaRunCacheTest, JointMainsThatDieOrStopRunAsWithoutTheCache)
{
    const std::vector<std::string> anchored = {"^/usr/bin/sudo$", "^/etc/ssh/sshd_config$", "^/dev/shm/", "^[A-Z]:\\\\",
                                               "^/tmp/[^/]+\\.sh$"};
    const std::vector<std::string> floating = {"/root/", "\\.service$", "curl\\s+-[a-zA-Z]*s", "nohup .+ &$",
                                               "(?i)mimikatz"};
    std::mt19937 random(6262);
    std::vector<std::vector<std::string>> inputs = {{""}, {"/"}, {"/usr/bin/sud"}, {"x/usr/bin/sudo"}};
    std::vector<std::string> all = anchored;
    all.insert(all.end(), floating.begin(), floating.end());
    for (int i = 0; i < 200; ++i) {
        const std::string a = qvsim::MatchingSample(all[random() % all.size()], &random);
        const std::string b = qvsim::MatchingSample(all[random() % all.size()], &random);
        inputs.push_back({a});
        inputs.push_back({a + "x"});
        inputs.push_back({a + " " + b});
        inputs.push_back({a.substr(0, a.size() / 2)});
        inputs.push_back({b + a});
    }
    struct Case {
        std::vector<std::string> Patterns;
        bool AnyMatch;
        bool FirstMatch;
        uint32_t Budget;
    };
    std::vector<std::string> mixed = floating;
    mixed.insert(mixed.end(), anchored.begin(), anchored.end());
    const Case cases[] = {
        {all, false, false, 60},   {all, true, false, 60},       {all, false, true, 60},
        {mixed, false, false, 60}, {anchored, false, false, 25}, {anchored, true, false, 25},
    };
    Compared compared;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Patterns[0] + " " + std::to_string(c.Budget));
        qvsim::RegexBlobOptions options;
        options.Version = 5;
        options.StateBudget = c.Budget;
        options.AnyMatch = c.AnyMatch;
        options.FirstMatch = c.FirstMatch;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob(c.Patterns, options, &blob, &report, &error)) << error;
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        EXPECT_NE(cache->JointCount, 0u) << report.AutomatonCount;
        DfaRunCacheFree(cache);
        ExpectSameRuns(blob, inputs, &compared);
    }
    // Containers of given mains: one that matches every string from its
    // start (its start state skips, so it has no joint table), one that
    // cannot match, and the groups above.
    const std::vector<std::vector<std::vector<std::string>>> containers = {
        {{"(x)?"}, floating, anchored},
        {floating, {"(x)?"}},
        {{"[^\\x00-\\xFF]"}, anchored, {"/root/"}, {"nohup .+ &$"}},
    };
    for (const auto &mains : containers) {
        qvsim::DfaSource container;
        container.Kind = qvsim::DfaSourceKind::Container;
        container.Version = 5;
        container.Flags = 0x0008 | 0x0080 | 0x0200; // several automata, bytes, masks OR-ed
        for (const std::vector<std::string> &patterns : mains) {
            qvsim::RegexCompileOptions options;
            options.AnyMatch = true;
            qvsim::RegexDfa dfa;
            qvsim::DfaSource main;
            std::string error;
            ASSERT_TRUE(qvsim::CompileRegexDfa(patterns, options, &dfa, &error)) << error;
            ASSERT_TRUE(qvsim::WriteRegexSource(dfa, 5, &main, &error)) << error;
            container.Mains.push_back(std::move(main));
        }
        std::vector<uint8_t> blob;
        std::string error;
        ASSERT_TRUE(qvsim::AssembleDfa(container, &blob, &error)) << error;
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        EXPECT_EQ(cache->JointCount, mains.size());
        int withoutJoint = 0;
        for (ULONG i = 0; i < cache->TableCount; ++i) {
            withoutJoint += cache->Tables[i].JointNext == nullptr ? 1 : 0;
        }
        EXPECT_EQ(withoutJoint, mains[0][0] == "(x)?" || mains[1][0] == "(x)?" ? 1 : 0);
        DfaRunCacheFree(cache);
        ExpectSameRuns(blob, inputs, &compared);
    }
    EXPECT_GT(compared.JointStays, 0);
    EXPECT_GT(compared.JointLasts, 0);
    EXPECT_GT(compared.Matched, 500);
}

// Literal sets the compiler writes as prefilter blobs: the cache holds the
// stage filters, which serve short strings too; verdict and mask as
// without them, on strings shorter and longer than the hashed rows.
TEST_F(DfaRunCacheTest, PrefilterBlobsRunAsWithoutTheCache)
{
    std::vector<std::string> literals;
    for (const std::string &p : CorpusPatterns()) {
        if (std::count(p.begin(), p.end(), '|') == 999 && p.find('(') == std::string::npos) {
            std::stringstream in(p);
            for (std::string literal; std::getline(in, literal, '|');) {
                literals.push_back(literal);
            }
        }
    }
    ASSERT_EQ(literals.size(), 1000u);
    std::mt19937 random(5252);
    Compared compared;
    int filtered = 0;
    for (size_t count : {size_t{100}, size_t{1000}}) {
        const std::vector<std::string> set(literals.begin(), literals.begin() + count);
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        options.AnyMatch = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob(set, options, &blob, &report, &error)) << error;
        ASSERT_TRUE(report.Prefilter);
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        filtered += cache->StageFilterCount != 0 ? 1 : 0;
        DfaRunCacheFree(cache);
        std::vector<std::vector<std::string>> inputs = Inputs(set, &random, 300);
        for (int i = 0; i < 20; ++i) {
            // Past the rows, where a scan builds its own filter too.
            std::string text;
            while (text.size() < 40000) {
                text += random() % 50 == 0 ? set[random() % count]
                                           : std::string(1, static_cast<char>(' ' + random() % 90));
            }
            inputs.push_back({text});
        }
        ExpectSameRuns(blob, inputs, &compared);
    }
    EXPECT_EQ(filtered, 2);
    EXPECT_GT(compared.Matched, 50);
}

TEST_F(DfaRunCacheTest, RandomAutomataRunAsWithoutTheCache)
{
    std::mt19937 random(5050);
    Compared compared;
    int deaths = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "bytes");
        SCOPED_TRACE(source);
        const AssembledBlob blob(source);
        std::vector<std::vector<std::string>> inputs;
        for (int t = 0; t < 20; ++t) {
            std::vector<std::string> texts(1 + random() % 3);
            for (std::string &text : texts) {
                text.assign(random() % (t < 10 ? 12 : t < 17 ? 400 : 3000), 'a');
                for (char &c : text) {
                    const unsigned pick = random() % 10;
                    c = static_cast<char>(pick == 9 ? 1 : 'a' + pick);
                }
            }
            inputs.push_back(texts);
        }
        const int before = compared.Runs - compared.Matched;
        ExpectSameRuns(blob.Bytes, inputs, &compared);
        deaths += compared.Runs - compared.Matched - before;
    }
    EXPECT_GT(compared.Matched, 500);
    EXPECT_GT(deaths, 500);
    EXPECT_GT(compared.Tables, 300);
    EXPECT_GT(compared.Lean, 250);
    EXPECT_GT(compared.FinalRows, 100);
    EXPECT_GT(compared.Narrow, 250);
    EXPECT_GT(compared.Deaths, 1000);
    EXPECT_GT(compared.SkipRests, 100);
}

// The fuzzers' seeds: instruction lists, wide records, captures, gates and
// containers, prefilters and other alphabets (which keep no table).
TEST_F(DfaRunCacheTest, AssembledSeedsRunAsWithoutTheCache)
{
    std::mt19937 random(5151);
    Compared compared;
    int blobs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QV_DFA_SEEDS)) {
        if (entry.path().extension() != ".dfasm") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::vector<uint8_t> blob;
        std::string error;
        ASSERT_TRUE(qvsim::AssembleDfaText(text.str(), &blob, &error)) << error;
        DfaRunCache *probe = nullptr;
        if (DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &probe) !=
            STATUS_SUCCESS) {
            continue; // seeds of refused forms
        }
        DfaRunCacheFree(probe);
        ++blobs;
        std::vector<std::vector<std::string>> inputs;
        for (int t = 0; t < 200; ++t) {
            std::vector<std::string> texts(1 + random() % 3);
            for (std::string &s : texts) {
                for (unsigned n = random() % 64; n > 0; --n) {
                    s.push_back(static_cast<char>(random() % 4 == 0 ? random() % 256 : 'a' + random() % 8));
                }
            }
            inputs.push_back(texts);
        }
        ExpectSameRuns(blob, inputs, &compared, 9);
    }
    EXPECT_GE(blobs, 5);
    EXPECT_GT(compared.Tables, 3);
}

// A lean automaton's cache takes its runs straight to the table; records
// the entry point refuses are refused as without the cache (only Status
// written for an invalid record, the driver's status for no strings), and
// an automaton that keeps captures, flags or an initial list is not lean.
TEST_F(DfaRunCacheTest, LeanCacheRefusesWhatTheEntryPointRefuses)
{
    const AssembledBlob lean("automaton 6\nflags bytes\nstate\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                             "state\nedge accept class 0 -> 7\nedge last default class 0 -> 2\nend\n");
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(lean.Header(), lean.Bytes.size(), &cache), STATUS_SUCCESS);
    ASSERT_EQ(cache->Lean, &cache->Tables[0]);
    SIZED_BUFFER text{1, reinterpret_cast<PUCHAR>(const_cast<char *>("a"))};
    const void *strings[1] = {&text};
    const DfaInputStrings records[] = {
        {DfaInputBinary, 0, 1, strings},             // not marked valid
        {DfaInputBinary, DfaInputValid, 2, nullptr}, // strings counted but absent
        {DfaInputBinary, DfaInputValid, 0, strings}, // no strings
        {DfaInputBinary, DfaInputValid, 1, strings}, // runs and matches
    };
    for (const DfaInputStrings &record : records) {
        SCOPED_TRACE(int{record.Count});
        DfaMatchResult plain = qv::testing::PreparedResult();
        DfaMatchResult cached = qv::testing::PreparedResult();
        plain.MatchMask = cached.MatchMask = 0x1234;
        EXPECT_EQ(DfaFindMatchLargeStringsBinaryCached(&record, cache, &cached),
                  DfaFindMatchLargeStringsBinary(&record, lean.Header(), &plain));
        EXPECT_EQ(cached.Status, plain.Status);
        EXPECT_EQ(cached.Flags, plain.Flags);
        EXPECT_EQ(cached.EntryId, plain.EntryId);
        EXPECT_EQ(cached.MatchMask, plain.MatchMask);
    }
    DfaMatchResult result = qv::testing::PreparedResult();
    EXPECT_EQ(DfaFindMatchLargeStringsBinaryCached(&records[3], cache, &result), STATUS_SUCCESS);
    EXPECT_EQ(result.Flags, DfaResultPrepared | DfaResultAttempted | DfaResultMatched);
    EXPECT_EQ(result.MatchMask, 7u);
    DfaRunCacheFree(cache);

    for (const char *counts : {"captures 1 1\n", "flags bytes initial\n"}) {
        const AssembledBlob kept(std::string("automaton 6\nflags bytes\n") + counts +
                                 "state\nedge last default class 0 -> 0\ninstr EndList =0 0\nend\n");
        ASSERT_EQ(DfaRunCacheCreate(kept.Header(), kept.Bytes.size(), &cache), STATUS_SUCCESS) << counts;
        EXPECT_NE(cache->Tables[0].Next, nullptr);
        EXPECT_EQ(cache->Lean, nullptr) << counts;
        DfaRunCacheFree(cache);
    }
}

TEST_F(DfaRunCacheTest, RefusedBlobGetsNoCacheAndMemoryIsReturned)
{
    qv::testing::PoolCounters counters;
    const AssembledBlob blob("automaton 6\nflags bytes\nstate\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                             "state\nedge accept class 0 -> 7\nedge last default class 0 -> 2\nend\n");
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), &cache), STATUS_SUCCESS);
    ASSERT_EQ(cache->TableCount, 1u);
    EXPECT_EQ(cache->Tables[0].RowCount, 2u);
    EXPECT_GT(cache->Bytes, 0u);
    EXPECT_GT(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
    DfaRunCacheFree(cache);
    EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);

    // A blob one byte short, and no blob at all.
    cache = reinterpret_cast<DfaRunCache *>(1);
    EXPECT_NE(DfaRunCacheCreate(blob.Header(), blob.Bytes.size() - 1, &cache), STATUS_SUCCESS);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(DfaRunCacheCreate(nullptr, 100, &cache), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), nullptr), STATUS_INVALID_PARAMETER);
    const DfaInputStrings none{DfaInputBinary, DfaInputValid, 0, nullptr};
    DfaMatchResult result = qv::testing::PreparedResult();
    EXPECT_EQ(DfaFindMatchLargeStringsBinaryCached(&none, nullptr, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.Flags, DfaResultPrepared);
    EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
}

} // namespace

namespace {

// UTF-16 runs of one and several strings through both paths, as
// ExpectSameRuns does for bytes.
void ExpectSameUtf16Runs(const std::vector<uint8_t> &blob, const std::vector<std::vector<std::u16string>> &inputs,
                         Compared *compared)
{
    const std::vector<uint8_t> before = blob;
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(header, blob.size(), &cache), STATUS_SUCCESS) << qvsim::DumpDfa(blob);
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        compared->Tables += cache->Tables[i].Next != nullptr ? 1 : 0;
    }
    // The byte lean run never takes a UTF-16 automaton; its UTF-16 twin
    // takes a single lean one of the unit alphabet (a code-point one runs
    // its table in the general run).
    EXPECT_EQ(cache->Lean, nullptr);
    compared->Captures += cache->Captures != nullptr ? 1 : 0;
    const bool single = cache->TableCount == 1 && cache->Tables[0].Next != nullptr &&
                        (DfaHeaderVersion(header) <= 2 || (DfaHeaderFlags(header) & DfaFlagMulti) == 0) &&
                        (DfaHeaderFlags(header) & DfaFlagAlphabetMask) == DfaAlphabetUtf16;
    EXPECT_EQ(cache->LeanUnits, single && cache->Tables[0].Lean ? &cache->Tables[0] : nullptr);
    compared->LeanUnits += cache->LeanUnits != nullptr ? 1 : 0;
    CountFinals(cache, compared);
    for (const std::vector<std::u16string> &texts : inputs) {
        std::vector<UNICODE_STRING> strings;
        for (const std::u16string &t : texts) {
            const auto bytes = static_cast<USHORT>(t.size() * sizeof(WCHAR));
            strings.push_back({bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(t.data()))});
        }
        std::vector<const void *> pointers;
        for (const UNICODE_STRING &s : strings) {
            pointers.push_back(s.Length == 0 && pointers.size() % 2 == 1 ? nullptr : &s);
        }
        DfaInputStrings record{DfaInputUnicodeString, DfaInputValid, static_cast<UCHAR>(pointers.size()),
                               pointers.data()};
        using Entry = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
        using CachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);
        const std::pair<Entry, CachedEntry> entries[] = {
            {DfaFindMatch, DfaFindMatchCached}, {DfaFindMatchMultipleStrings, DfaFindMatchMultipleStringsCached}};
        for (const auto &[plainEntry, cachedEntry] : entries) {
            DfaMatchResult plain = qv::testing::PreparedResult();
            DfaMatchResult cached = qv::testing::PreparedResult();
            plain.MatchMask = cached.MatchMask = 0x1234;
            const NTSTATUS plainStatus = plainEntry(&record, header, &plain);
            const NTSTATUS cachedStatus = cachedEntry(&record, cache, &cached);
            ASSERT_EQ(cachedStatus, plainStatus);
            ASSERT_EQ(cached.Status, plain.Status);
            ASSERT_EQ(cached.Flags, plain.Flags);
            ASSERT_EQ(cached.MatchMask, plain.MatchMask);
            ASSERT_EQ(cached.EntryId, plain.EntryId);
            // The wide cells give the same result.
            DfaMatchResult wide = qv::testing::PreparedResult();
            wide.MatchMask = 0x1234;
            const CachedEntry enter = cachedEntry; // a structured binding is not captured
            WithoutNarrow(cache, [&] { ASSERT_EQ(enter(&record, cache, &wide), plainStatus); });
            ASSERT_EQ(wide.Flags, plain.Flags);
            ASSERT_EQ(wide.MatchMask, plain.MatchMask);
            ++compared->Runs;
            compared->Matched += (plain.Flags & DfaResultMatched) != 0 ? 1 : 0;
        }
        // Started past each number of leading strings, where the table
        // alone walks them: the run from the start's result, narrow cells
        // or wide.
        const auto *records = reinterpret_cast<const UNICODE_STRING *const *>(pointers.data());
        DfaMatchResult whole = qv::testing::PreparedResult();
        whole.MatchMask = 0x1234;
        const NTSTATUS wholeStatus = DfaFindMatchMultipleStrings(&record, header, &whole);
        for (size_t count = 0; count <= pointers.size(); ++count) {
            const DfaLeadingPlace place = DfaLeadingPlaceOf(cache, records, static_cast<UCHAR>(count));
            if (place.Kind == DfaLeadingUnknown) {
                continue;
            }
            EXPECT_NE(cache->LeanUnits, nullptr);
            ++compared->Places;
            compared->DeadPlaces += place.Kind == DfaLeadingDead ? 1 : 0;
            for (const bool wide : {false, true}) {
                DfaMatchResult from = qv::testing::PreparedResult();
                from.MatchMask = 0x1234;
                auto run = [&] {
                    ASSERT_EQ(
                        DfaFindMatchMultipleStringsCachedFrom(&record, cache, place, static_cast<UCHAR>(count), &from),
                        wholeStatus);
                };
                if (wide) {
                    WithoutNarrow(cache, run);
                } else {
                    run();
                }
                ASSERT_EQ(from.Status, whole.Status) << count;
                ASSERT_EQ(from.Flags, whole.Flags) << count << " of " << pointers.size();
                ASSERT_EQ(from.MatchMask, whole.MatchMask) << count;
                ASSERT_EQ(from.EntryId, whole.EntryId) << count;
                // Decided from the table alone: the same match and mask;
                // the mask is left alone otherwise.
                ULONG64 mask = 0x5A5A;
                DfaTableDecision decision = DfaUndecided;
                auto decide = [&] {
                    decision = DfaDecideMultipleStringsCachedFrom(cache, records, static_cast<UCHAR>(pointers.size()),
                                                                  place, static_cast<UCHAR>(count), &mask);
                };
                if (wide) {
                    WithoutNarrow(cache, decide);
                } else {
                    decide();
                }
                const bool matched = (whole.Flags & DfaResultMatched) != 0;
                if (decision == DfaUndecided) {
                    ++compared->Undecided;
                    ASSERT_EQ(mask, 0x5A5Au) << count;
                } else {
                    ASSERT_EQ(decision == DfaDecidedMatch, matched) << count << " of " << pointers.size();
                    ASSERT_EQ(mask, matched ? whole.MatchMask : 0x5A5Au) << count;
                    ++(matched ? compared->DecidedMatches : compared->DecidedMisses);
                }
                // Decided whatever the later strings hold: their units were
                // skipped, so the run's match and mask.
                ULONG64 blindMask = 0x5A5A;
                const auto more = static_cast<UCHAR>(pointers.size() - count);
                const DfaTableDecision blind = DfaDecideWhateverFollows(cache, place, more, &blindMask);
                if (blind != DfaUndecided) {
                    ASSERT_EQ(blind == DfaDecidedMatch, matched) << count << " of " << pointers.size();
                    ASSERT_EQ(blindMask, matched ? whole.MatchMask : 0x5A5Au) << count;
                    compared->DecidedBlind += more != 0 ? 1 : 0;
                }
            }
        }
        // The same units as large strings, captures compared too: the
        // enhancers read their fields through this entry point.
        std::vector<SIZED_WIDE_BUFFER> large;
        for (const UNICODE_STRING &s : strings) {
            large.push_back({s.Length, s.Buffer});
        }
        std::vector<const void *> largePointers;
        for (size_t i = 0; i < large.size(); ++i) {
            largePointers.push_back(pointers[i] == nullptr ? nullptr : &large[i]);
        }
        const DfaInputStrings largeRecord{DfaInputLargeString, DfaInputValid, static_cast<UCHAR>(large.size()),
                                          largePointers.data()};
        // Every slot, fewer slots than captures, and no slots at all.
        for (const UCHAR slots : {DfaMaxCaptures, UCHAR{1}, UCHAR{0}}) {
            DfaCapture plainCaptures[DfaMaxCaptures];
            DfaCapture cachedCaptures[DfaMaxCaptures];
            memset(plainCaptures, 0x5A, sizeof(plainCaptures));
            memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
            DfaMatchResult plain = qv::testing::PreparedResult();
            DfaMatchResult cached = qv::testing::PreparedResult();
            plain.MatchMask = cached.MatchMask = 0x1234;
            plain.CaptureSlotCount = cached.CaptureSlotCount = slots;
            plain.Captures = slots != 0 ? plainCaptures : nullptr;
            cached.Captures = slots != 0 ? cachedCaptures : nullptr;
            const NTSTATUS plainStatus = DfaFindMatchMultipleLargeStrings(&largeRecord, header, &plain);
            ASSERT_EQ(DfaFindMatchMultipleLargeStringsCached(&largeRecord, cache, &cached), plainStatus);
            ASSERT_EQ(cached.Status, plain.Status);
            ASSERT_EQ(cached.Flags, plain.Flags);
            ASSERT_EQ(cached.MatchMask, plain.MatchMask);
            ASSERT_EQ(cached.EntryId, plain.EntryId);
            ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0) << int{slots};
            // The lean table's large-string run through its wide cells.
            DfaMatchResult wide = qv::testing::PreparedResult();
            wide.MatchMask = 0x1234;
            wide.CaptureSlotCount = slots;
            wide.Captures = slots != 0 ? cachedCaptures : nullptr;
            WithoutNarrow(cache, [&] {
                ASSERT_EQ(DfaFindMatchMultipleLargeStringsCached(&largeRecord, cache, &wide), plainStatus);
            });
            ASSERT_EQ(wide.Flags, plain.Flags);
            ASSERT_EQ(wide.MatchMask, plain.MatchMask);
            ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0) << int{slots};
            ++compared->Runs;
            compared->Matched += (plain.Flags & DfaResultMatched) != 0 ? 1 : 0;
            // The first string alone, as the rule programs' submatches run it.
            DfaMatchResult first = qv::testing::PreparedResult(slots, slots != 0 ? plainCaptures : nullptr);
            DfaMatchResult firstCached = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
            first.MatchMask = firstCached.MatchMask = 0x1234;
            const NTSTATUS firstStatus = DfaFindMatchLargeString(&largeRecord, header, &first);
            ASSERT_EQ(DfaFindMatchLargeStringCached(&largeRecord, cache, &firstCached), firstStatus);
            ASSERT_EQ(firstCached.Status, first.Status);
            ASSERT_EQ(firstCached.Flags, first.Flags);
            ASSERT_EQ(firstCached.MatchMask, first.MatchMask);
            ASSERT_EQ(firstCached.EntryId, first.EntryId);
            ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0) << int{slots};
        }
    }
    DfaRunCacheFree(cache);
    ASSERT_EQ(blob, before);
}

// Units the UTF-16 tables have a column for and units above 255, which
// leave the table for the run loop's step, surrogates among them.
char16_t RandomUnit(std::mt19937 &random)
{
    const unsigned pick = random() % 12;
    if (pick == 9) {
        return 1;
    }
    if (pick == 10) {
        const char16_t high[] = {0x100 + 'a', 0x4E00, 0xD800, 0xDC00, 0xFFFF, 0x161};
        return high[random() % 6];
    }
    return static_cast<char16_t>('a' + pick % 8);
}

} // namespace

// The random automata of RandomAutomataRunAsWithoutTheCache in the UTF-16
// alphabet, over units in and above the table's range.
TEST_F(DfaRunCacheTest, RandomUtf16AutomataRunAsWithoutTheCache)
{
    std::mt19937 random(5353);
    Compared compared;
    for (int round = 0; round < 400; ++round) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "utf16");
        SCOPED_TRACE(source);
        const AssembledBlob blob(source);
        std::vector<std::vector<std::u16string>> inputs;
        for (int t = 0; t < 20; ++t) {
            std::vector<std::u16string> texts(1 + random() % 3);
            for (std::u16string &text : texts) {
                text.resize(random() % (t < 10 ? 12 : t < 17 ? 400 : 3000));
                for (char16_t &unit : text) {
                    unit = RandomUnit(random);
                }
            }
            inputs.push_back(texts);
        }
        ExpectSameUtf16Runs(blob.Bytes, inputs, &compared);
    }
    EXPECT_GT(compared.Matched, 500);
    EXPECT_GT(compared.Runs - compared.Matched, 500);
    EXPECT_GT(compared.Tables, 300);
    // The lean UTF-16 run, the tables' final phases and narrow cells were
    // compared.
    EXPECT_GT(compared.LeanUnits, 100);
    EXPECT_GT(compared.FinalRows, 100);
    EXPECT_GT(compared.Narrow, 100);
    EXPECT_GT(compared.Deaths, 1000);
    EXPECT_GT(compared.SkipRests, 100);
    EXPECT_GT(compared.Places, 1000);
    EXPECT_GT(compared.DeadPlaces, 100);
    // Runs from those places decided by the table both ways, and left to
    // the run loop (units above 255, lists, separator steps).
    EXPECT_GT(compared.DecidedMatches, 100);
    EXPECT_GT(compared.DecidedMisses, 100);
    EXPECT_GT(compared.Undecided, 100);
    EXPECT_GT(compared.DecidedBlind, 100);
}

// The random automata in the code-point alphabet over UTF-16 text, pairs
// of surrogates among the units (one code point above 0xFFFF each) beside
// lone ones: the general run's table walk takes the units up to 255 and
// decodes the rest as without the cache, captures included.
TEST_F(DfaRunCacheTest, RandomCodePointAutomataOverUtf16RunAsWithoutTheCache)
{
    std::mt19937 random(5757);
    Compared compared;
    for (int round = 0; round < 400; ++round) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "codepoints", round % 3 == 2);
        SCOPED_TRACE(source);
        const AssembledBlob blob(source);
        DfaRunCache *probe = nullptr;
        if (!NT_SUCCESS(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), &probe))) {
            continue; // a list validation refuses
        }
        DfaRunCacheFree(probe);
        std::vector<std::vector<std::u16string>> inputs;
        for (int t = 0; t < 16; ++t) {
            std::vector<std::u16string> texts(1 + random() % 3);
            for (std::u16string &text : texts) {
                for (unsigned n = random() % (t < 8 ? 12 : t < 14 ? 300 : 2000); n > 0; --n) {
                    if (random() % 16 == 0) {
                        text += u"\U0001F600";
                    } else {
                        text.push_back(RandomUnit(random));
                    }
                }
            }
            inputs.push_back(texts);
        }
        ExpectSameUtf16Runs(blob.Bytes, inputs, &compared);
    }
    EXPECT_GT(compared.Matched, 1000);
    EXPECT_GT(compared.Runs - compared.Matched, 1000);
    EXPECT_GT(compared.Tables, 300);
    EXPECT_EQ(compared.LeanUnits, 0);
}

// Random UTF-16 automata with captures: lists that record captures and copy
// sets on edges, accept markers and the initial list, some of them also
// composing the state word; the capture table too large for the capture
// run now and then. The capture run gives the uncached run's match, value
// and captures, byte for byte, over units in and above the table's range.
TEST_F(DfaRunCacheTest, RandomUtf16CaptureAutomataRunAsWithoutTheCache)
{
    std::mt19937 random(6161);
    Compared compared;
    for (int round = 0; round < 600; ++round) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "utf16", true);
        SCOPED_TRACE(source);
        const AssembledBlob blob(source);
        DfaRunCache *cache = nullptr;
        if (!NT_SUCCESS(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), &cache))) {
            continue; // a list validation refuses (a copy onto itself is fine, a target out of range is not)
        }
        DfaRunCacheFree(cache);
        std::vector<std::vector<std::u16string>> inputs;
        for (int t = 0; t < 12; ++t) {
            std::vector<std::u16string> texts(1 + random() % 3);
            for (std::u16string &text : texts) {
                text.resize(random() % (t < 6 ? 12 : t < 10 ? 200 : 2000));
                for (char16_t &unit : text) {
                    unit = RandomUnit(random);
                }
            }
            inputs.push_back(texts);
        }
        ExpectSameUtf16Runs(blob.Bytes, inputs, &compared);
    }
    EXPECT_GT(compared.Captures, 200);
    EXPECT_GT(compared.Matched, 1000);
    EXPECT_GT(compared.Runs - compared.Matched, 1000);
}

// Capture automata whose start state is left by units above 255 (and by
// none or few others), so the start row's search ahead is the whole scan:
// the unit that leaves it at every position of a 16-unit block and across
// blocks, after runs of units that stay, with the other high units around.
TEST_F(DfaRunCacheTest, Utf16StartUnitsAbove255RunAsWithoutTheCache)
{
    struct Case {
        const char *Pattern;
        bool StartSkip; // the start row has at most three exits below 256
    };
    const Case cases[] = {
        {"\\x{20AC}(a+)", true},
        {"\\x{4E00}\\x{4E01}(b*)c", true},
        {"[\\x{FF}-\\x{FFFF}](q)", true},
        {"(\\x{100}|z)(x+)", false},
    };
    Compared compared;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Pattern);
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.Captures = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexCaptureBlob(c.Pattern, options, &blob, &report, &error)) << error;
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        EXPECT_NE(cache->Captures, nullptr);
        EXPECT_EQ(cache->Tables[0].StartSkip, c.StartSkip);
        DfaRunCacheFree(cache);
        std::vector<std::vector<std::u16string>> inputs;
        const char16_t leaving[] = {0x20AC, 0x4E00, 0x100, 0xFF, 0xFFFF, 0x8000, 0x7FFF, u'z'};
        const char16_t *tails[] = {u"aaa", u"\u4E01bbbc", u"xxx", u"q", u""};
        for (const char16_t unit : leaving) {
            // Up to the third block of 32 units the start row's search takes.
            for (size_t at = 0; at < 100; ++at) {
                for (const char16_t *tail : tails) {
                    std::u16string text(at, u'm');
                    text += unit;
                    text += tail;
                    // Every other text long enough for the blocks to reach the unit.
                    text += std::u16string(at % 7 + (at % 2 == 0 ? 64 : 0), u'y');
                    inputs.push_back({text});
                    inputs.push_back({std::u16string(at, 0x7F), text});
                }
            }
        }
        ExpectSameUtf16Runs(blob, inputs, &compared);
    }
    EXPECT_GT(compared.Matched, 1000);
    EXPECT_GT(compared.Runs - compared.Matched, 1000);
    EXPECT_EQ(compared.Captures, 4);
}

// Lean UTF-16 searches whose start row skips ahead: the unit that leaves
// it (an exit, or any unit above 255) at every position of strings around
// the vector width, the last vector overlapping the one before it.
TEST_F(DfaRunCacheTest, Utf16LeanStartSkipFindsEveryPosition)
{
    const char *const patterns[] = {"\\x{20AC}a", "za+", "[\\x{FF}-\\x{FFFF}]q", "z\\x{4E00}"};
    Compared compared;
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.AnyMatch = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) << error;
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache),
                  STATUS_SUCCESS);
        EXPECT_NE(cache->LeanUnits, nullptr);
        EXPECT_TRUE(cache->Tables[0].StartSkip);
        DfaRunCacheFree(cache);
        std::vector<std::vector<std::u16string>> inputs;
        const char16_t leaving[] = {0x20AC, 0x4E00, 0x100, 0xFF, 0xFFFF, u'z'};
        const char16_t *tails[] = {u"a", u"q", u"aa", u""};
        for (size_t length = 0; length <= 26; ++length) {
            inputs.push_back({std::u16string(length, u'm')});
            for (size_t at = 0; at < length; ++at) {
                for (const char16_t unit : leaving) {
                    for (const char16_t *tail : tails) {
                        std::u16string text(length, u'm');
                        text[at] = unit;
                        text.insert(at + 1, tail);
                        text.resize(length);
                        inputs.push_back({text});
                        inputs.push_back({u"LW", text});
                    }
                }
            }
        }
        ExpectSameUtf16Runs(blob, inputs, &compared);
    }
    EXPECT_GT(compared.Matched, 1000);
    EXPECT_GT(compared.Runs - compared.Matched, 1000);
    EXPECT_EQ(compared.LeanUnits, 4);
}

// The corpus compiled for UTF-16 units, with the bytes of its texts as
// units and now and then a unit above 255 in them.
TEST_F(DfaRunCacheTest, Utf16CorpusPatternsRunAsWithoutTheCache)
{
    std::mt19937 random(5454);
    Compared compared;
    for (const std::string &pattern : CorpusPatterns()) {
        SCOPED_TRACE(pattern);
        std::vector<uint8_t> blob;
        if (!PatternBlob(pattern, qvsim::RegexAlphabet::Utf16Units, &blob)) {
            continue;
        }
        std::vector<std::vector<std::u16string>> inputs;
        for (const std::vector<std::string> &texts : Inputs({pattern}, &random, 12)) {
            std::vector<std::u16string> units;
            for (const std::string &t : texts) {
                std::u16string u;
                for (char c : t) {
                    u.push_back(random() % 40 == 0 ? RandomUnit(random) : static_cast<unsigned char>(c));
                }
                units.push_back(u);
            }
            inputs.push_back(units);
        }
        ExpectSameUtf16Runs(blob, inputs, &compared);
    }
    EXPECT_GT(compared.Runs, 4000);
    EXPECT_GT(compared.Matched, 300);
    EXPECT_GT(compared.Tables, 200);
    EXPECT_GT(compared.LeanUnits, 100);
    EXPECT_GT(compared.FinalRows, 100);
    EXPECT_GT(compared.Narrow, 100);
    EXPECT_GT(compared.Pairs, 50);
}

// The corpus's capture automata in the UTF-16 alphabet, as the string
// enhancer compiles them: the cached large-string run gives the same match
// and captures.
TEST_F(DfaRunCacheTest, Utf16CaptureAutomataRunAsWithoutTheCache)
{
    const std::vector<std::string> patterns = CorpusPatterns();
    std::mt19937 random(6060);
    Compared compared;
    int captureBlobs = 0;
    for (const std::string &pattern : patterns) {
        SCOPED_TRACE(pattern);
        std::string error;
        if (!qvsim::CheckRegex(pattern, qvsim::RegexAlphabet::Utf16Units, &error)) {
            continue;
        }
        std::vector<std::vector<std::u16string>> inputs;
        for (const std::vector<std::string> &texts : Inputs({pattern}, &random, 12)) {
            std::vector<std::u16string> wide;
            for (const std::string &text : texts) {
                wide.emplace_back(text.begin(), text.end());
            }
            inputs.push_back(wide);
        }
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.Captures = true;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        if (qvsim::CompileRegexCaptureBlob(pattern, options, &blob, &report, &error)) {
            ++captureBlobs;
            ExpectSameUtf16Runs(blob, inputs, &compared);
        }
    }
    EXPECT_GT(compared.Captures, 20);
    EXPECT_GT(captureBlobs, 20);
    EXPECT_GT(compared.Matched, 100);
    EXPECT_GT(compared.Tables, 20);
}

namespace {

struct StreamChecks {
    int Blobs = 0;   // blobs that got a stream table
    int Refused = 0; // blobs that did not
    int Texts = 0;
    int Matched = 0;
    int SuffixMatches = 0; // suffixes that matched on their own
};

bool RunMatches(const DfaRunCache *cache, const std::string &text)
{
    SIZED_BUFFER sized{static_cast<ULONG>(text.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(text.data()))};
    const void *strings[] = {&sized};
    const DfaInputStrings input{DfaInputBinary, DfaInputValid, 1, strings};
    DfaCapture captures[9];
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = 9;
    result.Captures = captures;
    EXPECT_EQ(DfaFindMatchLargeStringsBinaryCached(&input, cache, &result), STATUS_SUCCESS);
    return (result.Flags & DfaResultMatched) != 0;
}

// Where the blob has a stream table: the walk from the start over a text
// matches exactly when the run over it does, carried over any split it
// ends where the whole walk ends, and a run over any suffix that matches
// implies the walk over the whole text accepts (what lets a search skip
// the runs of windows whose walk does not accept).
void ExpectStreamAgrees(const std::vector<uint8_t> &blob, const std::vector<std::string> &texts, std::mt19937 &random,
                        StreamChecks *checks)
{
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size(), &cache), STATUS_SUCCESS);
    if (cache->Stream == nullptr) {
        ++checks->Refused;
        DfaRunCacheFree(cache);
        return;
    }
    ++checks->Blobs;
    for (const std::string &text : texts) {
        const auto *bytes = reinterpret_cast<const UCHAR *>(text.data());
        ULONG whole = 0;
        const bool walked = DfaStreamWalk(cache->Stream, &whole, bytes, static_cast<ULONG>(text.size()));
        const bool matched = RunMatches(cache, text);
        ASSERT_EQ(walked, matched) << text;
        ++checks->Texts;
        checks->Matched += matched ? 1 : 0;
        ULONG carried = 0;
        bool carriedAccepts = DfaStreamWalk(cache->Stream, &carried, bytes, 0);
        for (size_t at = 0; at < text.size();) {
            const size_t piece = std::min<size_t>(text.size() - at, 1 + random() % 40);
            carriedAccepts = DfaStreamWalk(cache->Stream, &carried, bytes + at, static_cast<ULONG>(piece));
            at += piece;
        }
        ASSERT_EQ(carried, whole) << text;
        ASSERT_EQ(carriedAccepts, walked) << text;
        for (int k = 0; k < 12 && !text.empty(); ++k) {
            const size_t from = random() % text.size();
            if (RunMatches(cache, text.substr(from))) {
                ++checks->SuffixMatches;
                ASSERT_TRUE(walked) << "suffix from " << from << " of " << text;
            }
        }
    }
    DfaRunCacheFree(cache);
}

} // namespace

// Which automata get a stream table: those whose runs match wherever the
// match starts. Anchored at the start, scanned backwards or counting with
// flags, they run every window as before.
TEST_F(DfaRunCacheTest, StreamTableOnlyForMatchesTiedToNoStart)
{
    struct {
        std::vector<std::string> Patterns;
        bool Captures;
        bool Stream;
    } const cases[] = {
        {{"NEEDLE"}, false, true},
        {{"NEEDLE", "quartz-v[a-z]+l", "ZEBRA[0-9]{2}"}, false, true},
        {{"error code 4[0-9]2"}, false, true},
        // The walk is asked at the run's own end: an end anchor is no bar.
        {{"NEEDLE$"}, false, true},
        {{""}, false, true},
        {{"a(b|c)d"}, true, true},
        {{"^NEEDLE"}, false, false},
        {{"^a", "b"}, false, false},
        {{"^(a|b)*c"}, true, false},
    };
    std::mt19937 random(77);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Patterns[0]);
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        options.AnyMatch = true;
        options.Captures = c.Captures;
        options.Direction = qvsim::RegexDirection::Forward; // backward scans: below
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        const bool compiled = c.Captures
                                  ? qvsim::CompileRegexCaptureBlob(c.Patterns[0], options, &blob, &report, &error)
                                  : qvsim::CompileRegexBlob(c.Patterns, options, &blob, &report, &error);
        ASSERT_TRUE(compiled) << error;
        StreamChecks checks;
        ExpectStreamAgrees(blob, {"", "xxNEEDLE", "NEEDLExx", "abd acd", "ZEBRA42 error code 402", "bc"}, random,
                           &checks);
        EXPECT_EQ(checks.Blobs, c.Stream ? 1 : 0);
    }
    // One automaton that finds "a" forward, and the same scanning backwards.
    struct {
        const char *Flags;
        bool Stream;
    } const scans[] = {{"bytes", true}, {"bytes backwards", false}};
    for (const auto &scan : scans) {
        SCOPED_TRACE(scan.Flags);
        const AssembledBlob blob(std::string("automaton 6\nflags ") + scan.Flags +
                                 "\nstate\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                                 "state\nedge accept class 0 -> 0\nedge last default class 0 -> 2\nend\n");
        StreamChecks checks;
        ExpectStreamAgrees(blob.Bytes, {"", "a", "xa", "ax", "bbb"}, random, &checks);
        EXPECT_EQ(checks.Blobs, scan.Stream ? 1 : 0);
        EXPECT_EQ(checks.Matched, scan.Stream ? 3 : 0);
    }
}

// On the regex corpus (plain and capture automata) and on random
// automata, every stream table agrees with the runs.
TEST_F(DfaRunCacheTest, StreamWalksAgreeWithTheRuns)
{
    std::mt19937 random(8787);
    StreamChecks corpus;
    for (const std::string &pattern : CorpusPatterns()) {
        SCOPED_TRACE(pattern);
        std::string error;
        if (!qvsim::CheckRegex(pattern, qvsim::RegexAlphabet::Bytes, &error)) {
            continue;
        }
        std::vector<std::string> texts;
        for (const std::vector<std::string> &strings : Inputs({pattern}, &random, 8)) {
            std::string joined;
            for (const std::string &s : strings) {
                joined += s;
            }
            texts.push_back(joined);
        }
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        if (qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) {
            ExpectStreamAgrees(blob, texts, random, &corpus);
        }
        options.Captures = true;
        if (qvsim::CompileRegexCaptureBlob(pattern, options, &blob, &report, &error)) {
            ExpectStreamAgrees(blob, texts, random, &corpus);
        }
    }
    EXPECT_GT(corpus.Blobs, 200);
    EXPECT_GT(corpus.Refused, 100);
    EXPECT_GT(corpus.Matched, 300);
    EXPECT_GT(corpus.SuffixMatches, 1000);

    StreamChecks automata;
    for (int round = 0; round < 2000; ++round) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "bytes");
        SCOPED_TRACE(source);
        const AssembledBlob blob(source);
        std::vector<std::string> texts;
        for (int t = 0; t < 12; ++t) {
            std::string text(random() % (t < 6 ? 12 : 300), 'a');
            for (char &c : text) {
                const unsigned pick = random() % 10;
                c = static_cast<char>(pick == 9 ? 1 : 'a' + pick);
            }
            texts.push_back(text);
        }
        ExpectStreamAgrees(blob.Bytes, texts, random, &automata);
    }
    EXPECT_GT(automata.Blobs, 200);
    EXPECT_GT(automata.Matched, 700);
    EXPECT_GT(automata.SuffixMatches, 7000);
}

// The pool running dry at each of a build's allocations in turn: the build
// fails with nothing left held, or gives a cache (some tables left out)
// whose runs are the uncached runs; DfaRunCacheBuild's holder is empty
// exactly when the build fails, and frees what it holds.
TEST_F(DfaRunCacheTest, BuildsThatRunOutOfMemoryHoldNothingOrRunAsWithoutTheCache)
{
    struct Blob {
        const char *Name;
        std::vector<std::string> Patterns;
        qvsim::RegexAlphabet Alphabet;
        bool Captures;
    };
    const std::vector<Blob> blobs = {
        {"lean bytes", {"[a-z]+\\.so\\.[0-9]+x"}, qvsim::RegexAlphabet::Bytes, false},
        {"container of bytes", {"alpha", "beta[0-9]+", "gam+a$"}, qvsim::RegexAlphabet::Bytes, false},
        {"lean UTF-16 units", {"/tmp/[^/]+\\.sh"}, qvsim::RegexAlphabet::Utf16Units, false},
        {"UTF-16 captures", {"user=([a-z]+) id=([0-9]+)"}, qvsim::RegexAlphabet::Utf16Units, true},
    };
    const std::vector<std::string> texts = {
        "",      "/usr/lib/libc.so.6x", "libz.so.1 beta42 gamma", "/tmp/run.sh", "user=root id=0",
        "alpha", "nothing here at all"};
    std::mt19937 random(5656);
    qv::testing::PoolCounters counters;
    for (const Blob &b : blobs) {
        SCOPED_TRACE(b.Name);
        qvsim::RegexBlobOptions options;
        options.Version = 6;
        options.Alphabet = b.Alphabet;
        options.Captures = b.Captures;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        const bool compiled = b.Captures
                                  ? qvsim::CompileRegexCaptureBlob(b.Patterns[0], options, &blob, &report, &error)
                                  : qvsim::CompileRegexBlob(b.Patterns, options, &blob, &report, &error);
        ASSERT_TRUE(compiled) << error;
        const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
        int failures = 0;
        bool whole = false;
        for (LONG allocations = 0; !whole && allocations < 64; ++allocations) {
            SCOPED_TRACE(allocations);
            DfaRunCache *cache = nullptr;
            NTSTATUS status;
            {
                const qv::testing::ExhaustedCachePool pool(allocations);
                status = DfaRunCacheCreate(header, blob.size(), &cache);
            }
            {
                const qv::testing::ExhaustedCachePool pool(allocations);
                EXPECT_EQ(DfaRunCacheBuild(header, blob.size()) == nullptr, !NT_SUCCESS(status));
            }
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(cache, nullptr);
                EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
                ++failures;
                continue;
            }
            // The whole cache once a build takes no more than it was given.
            DfaRunCache *full = nullptr;
            ASSERT_EQ(DfaRunCacheCreate(header, blob.size(), &full), STATUS_SUCCESS);
            whole = cache->Bytes == full->Bytes;
            DfaRunCacheFree(full);
            for (const std::string &a : texts) {
                const std::string &c = texts[random() % texts.size()];
                if (b.Alphabet == qvsim::RegexAlphabet::Bytes) {
                    SIZED_BUFFER strings[2] = {{static_cast<ULONG>(a.size()), PUCHAR(a.data())},
                                               {static_cast<ULONG>(c.size()), PUCHAR(c.data())}};
                    const void *pointers[2] = {&strings[0], &strings[1]};
                    for (UCHAR count : {UCHAR{1}, UCHAR{2}}) {
                        const DfaInputStrings record{DfaInputBinary, DfaInputValid, count, pointers};
                        DfaMatchResult plain = qv::testing::PreparedResult();
                        DfaMatchResult cached = qv::testing::PreparedResult();
                        ASSERT_EQ(DfaFindMatchLargeStringsBinaryCached(&record, cache, &cached),
                                  DfaFindMatchLargeStringsBinary(&record, header, &plain));
                        ASSERT_EQ(cached.Flags, plain.Flags) << a << "|" << c;
                        ASSERT_EQ(cached.MatchMask, plain.MatchMask);
                    }
                } else {
                    const std::u16string wa(a.begin(), a.end());
                    const std::u16string wc(c.begin(), c.end());
                    SIZED_WIDE_BUFFER strings[2] = {{static_cast<ULONG>(wa.size() * 2), PWSTR(wa.data())},
                                                    {static_cast<ULONG>(wc.size() * 2), PWSTR(wc.data())}};
                    const void *pointers[2] = {&strings[0], &strings[1]};
                    for (UCHAR count : {UCHAR{1}, UCHAR{2}}) {
                        const DfaInputStrings record{DfaInputLargeString, DfaInputValid, count, pointers};
                        DfaCapture plainCaptures[2];
                        DfaCapture cachedCaptures[2];
                        memset(plainCaptures, 0x5A, sizeof(plainCaptures));
                        memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
                        const UCHAR slots = b.Captures ? 2 : 0;
                        DfaMatchResult plain = qv::testing::PreparedResult(slots, b.Captures ? plainCaptures : nullptr);
                        DfaMatchResult cached =
                            qv::testing::PreparedResult(slots, b.Captures ? cachedCaptures : nullptr);
                        ASSERT_EQ(DfaFindMatchMultipleLargeStringsCached(&record, cache, &cached),
                                  DfaFindMatchMultipleLargeStrings(&record, header, &plain));
                        ASSERT_EQ(cached.Flags, plain.Flags) << a << "|" << c;
                        ASSERT_EQ(cached.MatchMask, plain.MatchMask);
                        ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0);
                    }
                }
            }
            DfaRunCacheFree(cache);
            EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
        }
        EXPECT_TRUE(whole);
        EXPECT_GT(failures, 0);
    }
}

// What a run of one blob gives: its status, flags and mask, the cached run
// (where a cache is given) checked to give the same.
// The mask only counts with a match: a run whose automaton dies leaves the
// caller's mask as it was, one that ends in a state that does not accept
// writes the no-match mask, and which of the two ends a run that does not
// match depends on the direction.
struct Outcome {
    NTSTATUS Status;
    UCHAR Flags;
    ULONG64 Mask;
    bool operator==(const Outcome &o) const
    {
        return Status == o.Status && Flags == o.Flags && ((Flags & DfaResultMatched) == 0 || Mask == o.Mask);
    }
};

using UncachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
using CachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);

Outcome RunBoth(const std::vector<uint8_t> &blob, const DfaRunCache *cache, const DfaInputStrings &record,
                UncachedEntry plainEntry, CachedEntry cachedEntry)
{
    DfaMatchResult plain = qv::testing::PreparedResult();
    plain.MatchMask = 0x1234;
    const NTSTATUS status = plainEntry(&record, reinterpret_cast<const DfaHeader *>(blob.data()), &plain);
    if (cachedEntry != nullptr) {
        DfaMatchResult cached = qv::testing::PreparedResult();
        cached.MatchMask = 0x1234;
        EXPECT_EQ(cachedEntry(&record, cache, &cached), status);
        EXPECT_EQ(cached.Flags, plain.Flags);
        EXPECT_EQ(cached.MatchMask, plain.MatchMask);
    }
    return {status, plain.Flags, plain.MatchMask};
}

// A blob that reads its input from the end (flag 0x0001), as the regex
// compiler writes one for patterns anchored at their end, gives the
// forward blob's verdict and mask on every entry point its callers take,
// with and without its cache: one string or several (the separator between
// them read backwards too), empty and absent strings, UTF-8 of two to four
// bytes and invalid UTF-8, 256-byte strings that match only at their end
// or not at all.
TEST_F(DfaRunCacheTest, BackwardBlobsMatchAsForwardOnes)
{
    std::string pad;
    while (pad.size() < 256) {
        pad += "/usr/lib/x86_64-linux-gnu/libc.so.6 ";
    }
    auto padded = [&pad](const std::string &tail) { return pad.substr(0, 256 - tail.size()) + tail; };
    const std::vector<std::vector<std::string>> sets = {
        {"/tmp/[^/]+\\.sh$"},
        {"[a-z]+\\.so\\.[0-9]+x"},
        {"(curl|wget|nc) .*(http|ftp)://"},
        {"(^|/)\\.bash_history$"},
        {"^/usr/bin/(python|perl)[0-9.]*$"},
        {"caf\xc3\xa9$"},
        {"\\x{1F600}x$"},
        {"x\\x00y$"},
        {""},
        {"$"},
        {"\\.sh$", "^/tmp/", "passwd", "^$", "6 $"},
    };
    const std::vector<std::vector<std::string>> inputs = {
        {""},
        {"", ""},
        {"/tmp/x.sh"},
        {"/tmp/x.sh", ""},
        {"/tmp/", "x.sh"},
        {"x", "y"},
        {padded("/tmp/a.sh")},
        {padded("/tmp/a.shx")},
        {padded("")},
        {pad.substr(0, 200), padded("/tmp/b.sh")},
        {"caf\xc3\xa9"},
        {"un caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80x"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80x"},
        {"\xff\xfe\xc3", "\xe2\x84"},
        {"\xed\xa0\x80x"},
        {"/home/u/.bash_history"},
        {".bash_history"},
        {"/usr/bin/python3.11"},
        {"wget -q http://x"},
        {"libc.so.6x"},
        {"/etc/passwd", "", "/tmp/"},
    };
    constexpr qvsim::RegexAlphabet kAlphabets[] = {qvsim::RegexAlphabet::Bytes, qvsim::RegexAlphabet::Utf16Units,
                                                   qvsim::RegexAlphabet::CodePoints};
    int runs = 0, matched = 0;
    for (const std::vector<std::string> &patterns : sets) {
        for (const qvsim::RegexAlphabet alphabet : kAlphabets) {
            std::string error;
            if (!qvsim::CheckRegex(patterns[0], alphabet, &error)) {
                continue; // above 0xFF in bytes
            }
            SCOPED_TRACE(patterns[0] + " alphabet " + std::to_string(static_cast<int>(alphabet)));
            std::vector<uint8_t> blobs[2];
            DfaRunCacheHolder caches[2];
            for (int backward = 0; backward < 2; ++backward) {
                qvsim::RegexBlobOptions options;
                options.Alphabet = alphabet;
                options.Direction = backward != 0 ? qvsim::RegexDirection::Backward : qvsim::RegexDirection::Forward;
                qvsim::RegexBlobReport report;
                ASSERT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blobs[backward], &report, &error)) << error;
                ASSERT_EQ(blobs[backward][2] & 0x01, backward);
                caches[backward] = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(blobs[backward].data()),
                                                    blobs[backward].size());
                ASSERT_NE(caches[backward], nullptr);
                // The lean table runs take both directions.
                if (alphabet == qvsim::RegexAlphabet::Bytes) {
                    EXPECT_NE(caches[backward]->Lean, nullptr);
                } else if (alphabet == qvsim::RegexAlphabet::Utf16Units) {
                    EXPECT_NE(caches[backward]->LeanUnits, nullptr);
                }
            }
            for (const std::vector<std::string> &texts : inputs) {
                std::string shown;
                for (const std::string &t : texts) {
                    shown += "[" + t + "]";
                }
                SCOPED_TRACE(::testing::PrintToString(shown));
                // Every record type over the same text; an empty string
                // after the first is an absent one.
                std::vector<SIZED_BUFFER> bytes;
                std::vector<std::u16string> units(texts.size());
                std::vector<SIZED_WIDE_BUFFER> wide;
                std::vector<UNICODE_STRING> unicode;
                for (size_t i = 0; i < texts.size(); ++i) {
                    const auto *data = reinterpret_cast<const UCHAR *>(texts[i].data());
                    const auto length = static_cast<ULONG>(texts[i].size());
                    for (ULONG p = 0; p < length;) {
                        units[i].push_back(static_cast<char16_t>(DfaReadUtf8Utf16Unit(&p, data, length, false)));
                    }
                    bytes.push_back({length, const_cast<PUCHAR>(data)});
                    const auto size = static_cast<ULONG>(units[i].size() * 2);
                    const PWSTR buffer = reinterpret_cast<PWSTR>(units[i].data());
                    wide.push_back({size, buffer});
                    unicode.push_back({static_cast<USHORT>(size), static_cast<USHORT>(size), buffer});
                }
                std::vector<const void *> bytePointers, widePointers, unicodePointers;
                for (size_t i = 0; i < texts.size(); ++i) {
                    const bool absent = i > 0 && texts[i].empty();
                    bytePointers.push_back(absent ? nullptr : &bytes[i]);
                    widePointers.push_back(absent ? nullptr : &wide[i]);
                    unicodePointers.push_back(absent ? nullptr : &unicode[i]);
                }
                const auto count = static_cast<UCHAR>(texts.size());
                const DfaInputStrings binary{DfaInputBinary, DfaInputValid, count, bytePointers.data()};
                const DfaInputStrings utf8{DfaInputUtf8, DfaInputValid, count, bytePointers.data()};
                const DfaInputStrings large{DfaInputLargeString, DfaInputValid, count, widePointers.data()};
                const DfaInputStrings counted{DfaInputUnicodeString, DfaInputValid, count, unicodePointers.data()};
                Outcome outcomes[2][3];
                for (int backward = 0; backward < 2; ++backward) {
                    const std::vector<uint8_t> &blob = blobs[backward];
                    const DfaRunCache *cache = caches[backward].get();
                    if (alphabet == qvsim::RegexAlphabet::Bytes) {
                        const Outcome o = RunBoth(blob, cache, binary, DfaFindMatchLargeStringsBinary,
                                                  DfaFindMatchLargeStringsBinaryCached);
                        outcomes[backward][0] = outcomes[backward][1] = outcomes[backward][2] = o;
                        continue;
                    }
                    outcomes[backward][0] = RunBoth(blob, cache, large, DfaFindMatchMultipleLargeStrings,
                                                    DfaFindMatchMultipleLargeStringsCached);
                    outcomes[backward][1] =
                        RunBoth(blob, cache, counted, DfaFindMatchMultipleStrings, DfaFindMatchMultipleStringsCached);
                    outcomes[backward][2] = RunBoth(blob, cache, utf8, DfaFindMatchMultipleUtf8Strings,
                                                    DfaFindMatchMultipleUtf8StringsCached);
                }
                for (int entry = 0; entry < 3; ++entry) {
                    SCOPED_TRACE(entry);
                    EXPECT_EQ(outcomes[1][entry].Status, STATUS_SUCCESS);
                    EXPECT_TRUE(outcomes[1][entry] == outcomes[0][entry])
                        << std::hex << "backward flags " << int{outcomes[1][entry].Flags} << " mask "
                        << outcomes[1][entry].Mask << ", forward flags " << int{outcomes[0][entry].Flags} << " mask "
                        << outcomes[0][entry].Mask;
                    ++runs;
                    matched += (outcomes[0][entry].Flags & DfaResultMatched) != 0 ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GT(runs, 500);
    EXPECT_GT(matched, 100);
    EXPECT_LT(matched, runs - 100);
}

namespace {

// UTF-8 runs of one and several strings through both paths, as
// ExpectSameRuns does for bytes: both UTF-8 entry points and
// DfaIsMatchUtf8, the captures compared byte for byte (every slot, fewer
// slots than captures, none), the wide cells as well as the narrow ones.
void ExpectSameUtf8Runs(const std::vector<uint8_t> &blob, const std::vector<std::vector<std::string>> &inputs,
                        Compared *compared)
{
    const std::vector<uint8_t> before = blob;
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    DfaRunCache *cache = nullptr;
    ASSERT_EQ(DfaRunCacheCreate(header, blob.size(), &cache), STATUS_SUCCESS) << qvsim::DumpDfa(blob);
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        compared->Tables += cache->Tables[i].Next != nullptr ? 1 : 0;
        compared->Lean += cache->Tables[i].Next != nullptr && cache->Tables[i].Lean ? 1 : 0;
    }
    CountFinals(cache, compared);
    using Entry = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
    using CachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);
    const std::pair<Entry, CachedEntry> entries[] = {
        {DfaFindMatchUtf8, DfaFindMatchUtf8Cached},
        {DfaFindMatchMultipleUtf8Strings, DfaFindMatchMultipleUtf8StringsCached}};
    for (const std::vector<std::string> &texts : inputs) {
        std::vector<SIZED_BUFFER> sized;
        for (const std::string &t : texts) {
            sized.push_back({static_cast<ULONG>(t.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(t.data()))});
        }
        std::vector<const void *> pointers;
        for (const SIZED_BUFFER &b : sized) {
            pointers.push_back(b.Size == 0 && pointers.size() % 2 == 1 ? nullptr : &b);
        }
        const DfaInputStrings record{DfaInputUtf8, DfaInputValid, static_cast<UCHAR>(pointers.size()), pointers.data()};
        std::string shown;
        for (const std::string &t : texts) {
            shown += "[" + t + "]";
        }
        SCOPED_TRACE(::testing::PrintToString(shown));
        for (const auto &[plainEntry, cachedEntry] : entries) {
            for (const UCHAR slots : {DfaMaxCaptures, UCHAR{1}, UCHAR{0}}) {
                DfaCapture plainCaptures[DfaMaxCaptures];
                DfaCapture cachedCaptures[DfaMaxCaptures];
                memset(plainCaptures, 0x5A, sizeof(plainCaptures));
                memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
                DfaMatchResult plain = qv::testing::PreparedResult(slots, slots != 0 ? plainCaptures : nullptr);
                DfaMatchResult cached = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
                plain.MatchMask = cached.MatchMask = 0x1234;
                const NTSTATUS plainStatus = plainEntry(&record, header, &plain);
                ASSERT_EQ(cachedEntry(&record, cache, &cached), plainStatus);
                ASSERT_EQ(cached.Status, plain.Status);
                ASSERT_EQ(cached.Flags, plain.Flags);
                ASSERT_EQ(cached.MatchMask, plain.MatchMask);
                ASSERT_EQ(cached.EntryId, plain.EntryId);
                ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0) << int{slots};
                DfaMatchResult wide = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
                wide.MatchMask = 0x1234;
                const CachedEntry enter = cachedEntry; // a structured binding is not captured
                WithoutNarrow(cache, [&] { ASSERT_EQ(enter(&record, cache, &wide), plainStatus); });
                ASSERT_EQ(wide.Flags, plain.Flags);
                ASSERT_EQ(wide.MatchMask, plain.MatchMask);
                ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0) << int{slots};
                ++compared->Runs;
                compared->Matched += (plain.Flags & DfaResultMatched) != 0 ? 1 : 0;
            }
        }
        UCHAR plainMatched = 7;
        UCHAR cachedMatched = 7;
        const NTSTATUS status = DfaIsMatchUtf8(header, &sized[0], &plainMatched);
        ASSERT_EQ(DfaIsMatchUtf8Cached(cache, &sized[0], &cachedMatched), status);
        ASSERT_EQ(cachedMatched, plainMatched);
    }
    DfaRunCacheFree(cache);
    ASSERT_EQ(blob, before);
}

// A piece of UTF-8 text: ASCII units of the random automata's classes,
// the same units in overlong two-, three- and four-byte forms (which the
// readers decode to them, so their cells count), other code points below
// 256 and above it (a pair of surrogates in UTF-16 units), and sequences
// the readers refuse (lone continuation bytes, truncated sequences, bytes
// that start none, beyond 0x10FFFF, an encoded surrogate).
std::string RandomUtf8Piece(std::mt19937 &random)
{
    const unsigned pick = random() % 16;
    const auto c = static_cast<unsigned char>('a' + random() % 8);
    auto bytes = [](std::initializer_list<unsigned> list) {
        std::string s;
        for (const unsigned b : list) {
            s.push_back(static_cast<char>(b));
        }
        return s;
    };
    switch (pick) {
    case 8:
        return std::string(1, '\x01');
    case 9:
        return bytes({0xC0u | (c >> 6), 0x80u | (c & 0x3Fu)});
    case 10:
        return bytes({0xE0, 0x80u | (c >> 6), 0x80u | (c & 0x3Fu)});
    case 11:
        return bytes({0xF0, 0x80, 0x80u | (c >> 6), 0x80u | (c & 0x3Fu)});
    case 12: {
        const char *below[] = {"\xc3\xa9", "\xc2\x80", "\xc3\xbf", "\xc2\xa0"};
        return below[random() % 4];
    }
    case 13: {
        const char *above[] = {"\xe4\xb8\x80", "\xf0\x9f\x98\x80", "\xc4\xa1", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"};
        return above[random() % 5];
    }
    case 14: {
        const char *refused[] = {"\x80", "\xe2\x82",         "\xf5",         "\xc3",
                                 "\xff", "\xf4\x90\x80\x80", "\xed\xa0\x80", "\xf0\x9f\x98"};
        return refused[random() % 8];
    }
    case 15:
        return std::string(1, '\0');
    default:
        return std::string(1, static_cast<char>(c));
    }
}

} // namespace

// The random automata in the UTF-16 unit and code-point alphabets over
// UTF-8 text, with and without capture lists: the lean UTF-8 run and the
// general run's table walk give the uncached run's result. Long texts
// cross the eight-byte words the ASCII stretches are found in.
TEST_F(DfaRunCacheTest, RandomUtf8AutomataRunAsWithoutTheCache)
{
    std::mt19937 random(7171);
    for (const char *alphabet : {"utf16", "codepoints"}) {
        SCOPED_TRACE(alphabet);
        Compared compared;
        int captureBlobs = 0;
        for (int round = 0; round < 400; ++round) {
            const bool captures = round % 3 == 2;
            const std::string source = qv::testing::RandomAutomatonSource(random, alphabet, captures);
            SCOPED_TRACE(source);
            const AssembledBlob blob(source);
            DfaRunCache *probe = nullptr;
            if (!NT_SUCCESS(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), &probe))) {
                continue; // a list validation refuses
            }
            DfaRunCacheFree(probe);
            captureBlobs += captures ? 1 : 0;
            std::vector<std::vector<std::string>> inputs;
            for (int t = 0; t < 16; ++t) {
                std::vector<std::string> texts(1 + random() % 3);
                for (std::string &text : texts) {
                    // Mostly ASCII, as paths are, now and then mostly not.
                    const unsigned other = t % 4 == 3 ? 2 : 12;
                    for (unsigned n = random() % (t < 8 ? 12 : t < 14 ? 300 : 2000); n > 0; --n) {
                        text += random() % other == 0 ? RandomUtf8Piece(random)
                                                      : std::string(1, static_cast<char>('a' + random() % 8));
                    }
                }
                inputs.push_back(texts);
            }
            ExpectSameUtf8Runs(blob.Bytes, inputs, &compared);
        }
        EXPECT_GT(compared.Matched, 1000);
        EXPECT_GT(compared.Runs - compared.Matched, 1000);
        EXPECT_GT(compared.Tables, 300);
        EXPECT_GT(compared.Lean, 150);
        EXPECT_GT(compared.Narrow, 150);
        EXPECT_GT(compared.Deaths, 1000);
        EXPECT_GT(compared.SkipRests, 100);
        EXPECT_GT(captureBlobs, 50);
    }
}

// The corpus compiled for UTF-16 units and for code points over its texts
// as UTF-8, UTF-8 pieces of every kind inserted now and then.
TEST_F(DfaRunCacheTest, Utf8CorpusPatternsRunAsWithoutTheCache)
{
    std::mt19937 random(7272);
    for (const qvsim::RegexAlphabet alphabet : {qvsim::RegexAlphabet::Utf16Units, qvsim::RegexAlphabet::CodePoints}) {
        SCOPED_TRACE(static_cast<int>(alphabet));
        Compared compared;
        for (const std::string &pattern : CorpusPatterns()) {
            SCOPED_TRACE(pattern);
            std::vector<uint8_t> blob;
            if (!PatternBlob(pattern, alphabet, &blob)) {
                continue;
            }
            std::vector<std::vector<std::string>> inputs;
            for (const std::vector<std::string> &texts : Inputs({pattern}, &random, 8)) {
                std::vector<std::string> utf8;
                for (const std::string &t : texts) {
                    std::string u;
                    for (const char c : t) {
                        u += random() % 30 == 0 ? RandomUtf8Piece(random) : std::string(1, c);
                    }
                    utf8.push_back(u);
                }
                inputs.push_back(utf8);
            }
            ExpectSameUtf8Runs(blob, inputs, &compared);
        }
        EXPECT_GT(compared.Runs, 4000);
        EXPECT_GT(compared.Matched, 300);
        EXPECT_GT(compared.Tables, 200);
        EXPECT_GT(compared.Lean, 100);
        EXPECT_GT(compared.Narrow, 100);
    }
}

// Where the ASCII stretches end: a sequence of two to four bytes (or a
// refused byte, or an ASCII unit that leaves the start row) at every
// position of strings around the eight-byte word, and around the reach of
// one search in longer ones, read forwards and, for patterns anchored at
// their end, backwards, in both alphabets.
TEST_F(DfaRunCacheTest, Utf8SequencesAtEveryPositionRunAsWithoutTheCache)
{
    struct Case {
        const char *Pattern;
        qvsim::RegexDirection Direction;
    };
    const Case cases[] = {
        {"\\x{E9}a", qvsim::RegexDirection::Forward},    {"za+", qvsim::RegexDirection::Forward},
        {"\\x{4E00}m", qvsim::RegexDirection::Forward},  {"m\\x{1F600}", qvsim::RegexDirection::Forward},
        {"\\x{E9}m*$", qvsim::RegexDirection::Backward}, {"\\x{1F600}m$", qvsim::RegexDirection::Backward},
        {"z[^m]m*$", qvsim::RegexDirection::Backward},
    };
    const char *leaving[] = {"\xc3\xa9", "\xe4\xb8\x80", "\xf0\x9f\x98\x80", "z", "\x80", "\xc1\xad", "\xe2\x82"};
    const char *tails[] = {"a", "aa", "", "m"};
    for (const qvsim::RegexAlphabet alphabet : {qvsim::RegexAlphabet::Utf16Units, qvsim::RegexAlphabet::CodePoints}) {
        Compared compared;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Pattern) + " alphabet " + std::to_string(static_cast<int>(alphabet)));
            qvsim::RegexBlobOptions options;
            options.Alphabet = alphabet;
            options.Direction = c.Direction;
            std::vector<uint8_t> blob;
            qvsim::RegexBlobReport report;
            std::string error;
            ASSERT_TRUE(qvsim::CompileRegexBlob({c.Pattern}, options, &blob, &report, &error)) << error;
            std::vector<std::vector<std::string>> inputs;
            std::vector<size_t> lengths;
            for (size_t length = 0; length <= 26; ++length) {
                lengths.push_back(length);
            }
            // Across the reach of one search for the end of the ASCII bytes.
            lengths.insert(lengths.end(), {63, 64, 65, 130});
            for (const size_t length : lengths) {
                inputs.push_back({std::string(length, 'm')});
                for (size_t at = 0; at <= length; ++at) {
                    const bool near = at < 4 || length - at < 4 || (at % 64 < 4 || at % 64 > 59);
                    if (length > 26 && !near) {
                        continue;
                    }
                    for (const char *unit : leaving) {
                        for (const char *tail : tails) {
                            std::string text(length, 'm');
                            text.insert(at, std::string(unit) + tail);
                            inputs.push_back({text});
                            inputs.push_back({"LW", text});
                        }
                    }
                }
            }
            ExpectSameUtf8Runs(blob, inputs, &compared);
        }
        EXPECT_GT(compared.Matched, 1000);
        EXPECT_GT(compared.Runs - compared.Matched, 1000);
        EXPECT_EQ(compared.Lean, 7);
    }
}

namespace {

// ---- Interpolation entries and the automata a prefilter selects ----------------------------------------------

using PlainEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
using CachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);
using PlainInterpolation = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *,
                                        DfaMatchResult *);
using CachedInterpolation = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaRunCache *,
                                         DfaMatchResult *);

// An entry point and its cached form: without interpolants, or with them.
struct EntryPair {
    UCHAR Id;
    ULONG Type;
    PlainEntry Plain;
    CachedEntry Cached;
    PlainInterpolation PlainWith;
    CachedInterpolation CachedWith;
};

const EntryPair kByteEntries[] = {
    {5, DfaInputBinary, DfaFindMatchLargeStringsBinary, DfaFindMatchLargeStringsBinaryCached, nullptr, nullptr},
    {12, DfaInputBinary, nullptr, nullptr, DfaFindInterpolationMatchLargeStringsBinary,
     DfaFindInterpolationMatchLargeStringsBinaryCached},
};
const EntryPair kUnitEntries[] = {
    {1, DfaInputUnicodeString, DfaFindMatch, DfaFindMatchCached, nullptr, nullptr},
    {2, DfaInputUnicodeString, DfaFindMatchMultipleStrings, DfaFindMatchMultipleStringsCached, nullptr, nullptr},
    {3, DfaInputLargeString, DfaFindMatchLargeString, DfaFindMatchLargeStringCached, nullptr, nullptr},
    {4, DfaInputLargeString, DfaFindMatchMultipleLargeStrings, DfaFindMatchMultipleLargeStringsCached, nullptr,
     nullptr},
    {6, DfaInputUtf8, DfaFindMatchUtf8, DfaFindMatchUtf8Cached, nullptr, nullptr},
    {7, DfaInputUtf8, DfaFindMatchMultipleUtf8Strings, DfaFindMatchMultipleUtf8StringsCached, nullptr, nullptr},
    {8, DfaInputUnicodeString, nullptr, nullptr, DfaFindInterpolationMatch, DfaFindInterpolationMatchCached},
    {9, DfaInputUnicodeString, nullptr, nullptr, DfaFindInterpolationMatchMultipleStrings,
     DfaFindInterpolationMatchMultipleStringsCached},
    {10, DfaInputLargeString, nullptr, nullptr, DfaFindInterpolationMatchLargeString,
     DfaFindInterpolationMatchLargeStringCached},
    {11, DfaInputLargeString, nullptr, nullptr, DfaFindInterpolationMatchMultipleLargeStrings,
     DfaFindInterpolationMatchMultipleLargeStringsCached},
    {13, DfaInputUtf8, nullptr, nullptr, DfaFindInterpolationMatchUtf8, DfaFindInterpolationMatchUtf8Cached},
    {14, DfaInputUtf8, nullptr, nullptr, DfaFindInterpolationMatchMultipleUtf8Strings,
     DfaFindInterpolationMatchMultipleUtf8StringsCached},
};

// One run's strings: an empty one after the first is now and then absent.
std::vector<const char *> Texts(const std::vector<std::string> &strings)
{
    std::vector<const char *> out;
    for (const std::string &s : strings) {
        out.push_back(s.empty() && out.size() % 2 == 1 ? nullptr : s.c_str());
    }
    return out;
}

// Every entry over every input (with interpolant set i % count) through
// the blob and through its cache: status, result and captures alike.
template <size_t N>
void ExpectSameEntryRuns(const std::vector<uint8_t> &blob, const DfaRunCache *cache, const EntryPair (&entries)[N],
                         const std::vector<std::vector<std::string>> &inputs,
                         const std::vector<std::vector<std::string>> &interpolantSets, Compared *compared,
                         UCHAR slots = 0)
{
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<const char *> texts = Texts(inputs[i]);
        const std::vector<const char *> interpolants = Texts(interpolantSets[i % interpolantSets.size()]);
        for (const EntryPair &entry : entries) {
            SCOPED_TRACE(int{entry.Id});
            qv::testing::StringSet input(entry.Type, texts);
            qv::testing::StringSet with(entry.Type, interpolants);
            DfaCapture plainCaptures[9];
            DfaCapture cachedCaptures[9];
            memset(plainCaptures, 0x5A, sizeof(plainCaptures));
            memset(cachedCaptures, 0x5A, sizeof(cachedCaptures));
            DfaMatchResult plain = qv::testing::PreparedResult(slots, slots != 0 ? plainCaptures : nullptr);
            DfaMatchResult cached = qv::testing::PreparedResult(slots, slots != 0 ? cachedCaptures : nullptr);
            plain.MatchMask = cached.MatchMask = 0x1234;
            const NTSTATUS plainStatus = entry.Plain != nullptr
                                             ? entry.Plain(input.Record(), header, &plain)
                                             : entry.PlainWith(input.Record(), with.Record(), header, &plain);
            const NTSTATUS cachedStatus = entry.Cached != nullptr
                                              ? entry.Cached(input.Record(), cache, &cached)
                                              : entry.CachedWith(input.Record(), with.Record(), cache, &cached);
            ASSERT_EQ(cachedStatus, plainStatus);
            ASSERT_EQ(cached.Status, plain.Status);
            ASSERT_EQ(cached.Flags, plain.Flags);
            ASSERT_EQ(cached.MatchMask, plain.MatchMask);
            ASSERT_EQ(cached.EntryId, plain.EntryId);
            ASSERT_EQ(memcmp(cachedCaptures, plainCaptures, sizeof(plainCaptures)), 0);
            ++compared->Runs;
            compared->Matched += (plain.Flags & DfaResultMatched) != 0 ? 1 : 0;
        }
    }
}

// Interpolants of the random automata's classes: none, one (often too few),
// three (as many as the automata take at most), now and then 20 (their
// lengths kept in pages); empty and absent ones among them.
std::vector<std::string> RandomInterpolants(std::mt19937 &random)
{
    const unsigned pick = random() % 8;
    std::vector<std::string> out(pick == 0 ? 0 : pick == 1 ? 1 : pick == 7 ? 20 : 3);
    for (std::string &s : out) {
        for (unsigned n = random() % 4; n > 0; --n) {
            s.push_back(static_cast<char>('a' + random() % 8));
        }
    }
    return out;
}

// Texts of one to three strings over the classes, the interpolants and
// the pieces given spliced in.
std::vector<std::string> RandomTexts(std::mt19937 &random, const std::vector<std::string> &pieces, unsigned length,
                                     unsigned strings)
{
    std::vector<std::string> texts(strings);
    for (std::string &text : texts) {
        for (unsigned n = random() % length; n > 0; --n) {
            const unsigned pick = random() % 12;
            if (pick == 0 && !pieces.empty()) {
                text += pieces[random() % pieces.size()];
            } else {
                text.push_back(pick == 1 ? '\x01' : static_cast<char>('a' + random() % 8));
            }
        }
    }
    return texts;
}

} // namespace

// Random automata whose lists match interpolants into registers and bit
// sets and work flags (and now and then automata of other versions, which
// the interpolation entries refuse alike), over interpolant sets with empty
// and absent interpolants, too few of them and more than the inline
// lengths hold: every interpolation entry (and every other one) answers
// through the cache as without it.
TEST_F(DfaRunCacheTest, RandomInterpolationAutomataRunAsWithoutTheCache)
{
    std::mt19937 random(8181);
    for (const char *alphabet : {"bytes", "utf16", "codepoints"}) {
        SCOPED_TRACE(alphabet);
        Compared compared;
        int interpolating = 0;
        int tabled = 0;
        int refused = 0;
        int tooFew = 0;
        for (int round = 0; round < 300; ++round) {
            const bool interpolants = round % 5 != 4;
            const std::string source =
                qv::testing::RandomAutomatonSource(random, alphabet, round % 7 == 6, interpolants);
            SCOPED_TRACE(source);
            const AssembledBlob blob(source);
            DfaRunCache *cache = nullptr;
            if (!NT_SUCCESS(DfaRunCacheCreate(blob.Header(), blob.Bytes.size(), &cache))) {
                ++refused; // a list validation refuses
                continue;
            }
            interpolating += interpolants ? 1 : 0;
            tabled += cache->Tables[0].Next != nullptr && !cache->Tables[0].Lean && interpolants ? 1 : 0;
            std::vector<std::vector<std::string>> interpolantSets;
            std::vector<std::string> pieces;
            for (int k = 0; k < 4; ++k) {
                interpolantSets.push_back(RandomInterpolants(random));
                pieces.insert(pieces.end(), interpolantSets.back().begin(), interpolantSets.back().end());
            }
            std::vector<std::vector<std::string>> inputs;
            for (int t = 0; t < 12; ++t) {
                inputs.push_back(RandomTexts(random, pieces, t < 8 ? 16 : 300, 1 + random() % 3));
            }
            if (std::string(alphabet) == "bytes") {
                ExpectSameEntryRuns(blob.Bytes, cache, kByteEntries, inputs, interpolantSets, &compared, 9);
            } else {
                ExpectSameEntryRuns(blob.Bytes, cache, kUnitEntries, inputs, interpolantSets, &compared, 9);
            }
            for (const std::vector<std::string> &set : interpolantSets) {
                tooFew += set.size() < cache->Tables[0].Data.InterpolantCount ? 1 : 0;
            }
            DfaRunCacheFree(cache);
            if (HasFatalFailure()) {
                return;
            }
        }
        EXPECT_GT(interpolating, 150);
        EXPECT_GT(tabled, 150);
        EXPECT_LT(refused, 60);
        EXPECT_GT(tooFew, 50);
        EXPECT_GT(compared.Matched, 300);
        EXPECT_GT(compared.Runs - compared.Matched, 3000);
    }
}

// The interpolation entries refuse on a cache what they refuse on the
// blob: a blob below version 7 (before the records are read), records not
// marked valid, strings counted but absent; and no cache at all.
TEST_F(DfaRunCacheTest, InterpolationCachesRefuseWhatTheEntryPointsRefuse)
{
    const AssembledBlob v7("automaton 7\nflags bytes wide\ncounts 1 1 0 0\nstate\nedge accept class 0 -> 3\n"
                           "edge last default class 0 -> 0\nend\n");
    const AssembledBlob v6("automaton 6\nflags bytes\nstate\nedge accept class 0 -> 3\n"
                           "edge last default class 0 -> 0\nend\n");
    SIZED_BUFFER text{1, reinterpret_cast<PUCHAR>(const_cast<char *>("a"))};
    const void *strings[1] = {&text};
    const DfaInputStrings valid{DfaInputBinary, DfaInputValid, 1, strings};
    const DfaInputStrings unmarked{DfaInputBinary, 0, 1, strings};
    const DfaInputStrings absent{DfaInputBinary, DfaInputValid, 2, nullptr};
    const DfaInputStrings none{DfaInputBinary, DfaInputValid, 0, nullptr};
    struct Row {
        const AssembledBlob *Blob;
        const DfaInputStrings *Input;
        const DfaInputStrings *Interpolants;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {&v7, &valid, &valid, STATUS_SUCCESS},
        {&v7, &valid, &none, STATUS_DFA_TOO_FEW_INTERPOLANTS},
        {&v6, &unmarked, &unmarked, STATUS_DFA_INTERPOLATION_VERSION},
        {&v7, &unmarked, &valid, STATUS_DFA_INVALID_INPUT},
        {&v7, &valid, &unmarked, STATUS_DFA_INVALID_INPUT},
        {&v7, &absent, &valid, STATUS_DFA_INVALID_INPUT},
        {&v7, &valid, &absent, STATUS_DFA_INVALID_INPUT},
        {&v7, &none, &valid, STATUS_INVALID_PARAMETER},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(static_cast<int>(&r - rows));
        DfaRunCache *cache = nullptr;
        ASSERT_EQ(DfaRunCacheCreate(r.Blob->Header(), r.Blob->Bytes.size(), &cache), STATUS_SUCCESS);
        DfaMatchResult plain = qv::testing::PreparedResult();
        DfaMatchResult cached = qv::testing::PreparedResult();
        plain.MatchMask = cached.MatchMask = 0x1234;
        EXPECT_EQ(DfaFindInterpolationMatchLargeStringsBinary(r.Input, r.Interpolants, r.Blob->Header(), &plain),
                  r.Status);
        EXPECT_EQ(DfaFindInterpolationMatchLargeStringsBinaryCached(r.Input, r.Interpolants, cache, &cached), r.Status);
        EXPECT_EQ(cached.Status, plain.Status);
        EXPECT_EQ(cached.Flags, plain.Flags);
        EXPECT_EQ(cached.EntryId, plain.EntryId);
        EXPECT_EQ(cached.MatchMask, plain.MatchMask);
        DfaRunCacheFree(cache);
    }
    DfaMatchResult result = qv::testing::PreparedResult();
    EXPECT_EQ(DfaFindInterpolationMatchMultipleStringsCached(&valid, &valid, nullptr, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
}

namespace {

// A prefilter blob over short literals of the random automata's classes,
// each running a random automaton of the alphabet (with interpolation
// lists when asked, captures now and then); empty when one is refused.
std::vector<uint8_t> RandomPrefilter(std::mt19937 &random, const char *alphabet, bool interpolants,
                                     std::vector<std::string> *literals)
{
    std::vector<qvsim::PrefilterLiteral> list;
    for (size_t n = 2 + random() % 5; list.size() < n;) {
        std::string bytes;
        for (unsigned k = 2 + random() % 3; k > 0; --k) {
            bytes.push_back(static_cast<char>('a' + random() % 8));
        }
        if (std::find(literals->begin(), literals->end(), bytes) != literals->end()) {
            continue;
        }
        const AssembledBlob automaton(
            qv::testing::RandomAutomatonSource(random, alphabet, random() % 5 == 0, interpolants && random() % 4 != 0));
        DfaRunCache *probe = nullptr;
        if (!NT_SUCCESS(DfaRunCacheCreate(automaton.Header(), automaton.Bytes.size(), &probe))) {
            continue;
        }
        DfaRunCacheFree(probe);
        literals->push_back(bytes);
        list.push_back({bytes, automaton.Bytes, 0});
    }
    qvsim::PrefilterOptions options;
    options.Version = 7;
    const ULONG bits[] = {32, 64, 128, 192, 256};
    options.NumBits = bits[random() % 5];
    options.ReportMode = random() % 2;
    options.Utf16 = std::string(alphabet) != "bytes";
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::BuildPrefilter(list, options, &blob, &error)) << error;
    return blob;
}

} // namespace

// Prefilter blobs whose literals run random automata, with and without
// interpolation lists: the cache holds one cache per selected automaton,
// and every entry point of the alphabet's family answers through them as
// the uncached run does (the selected automata's own refusals included).
// A cache the pool cannot finish is none at all, and gives nothing back
// late.
TEST_F(DfaRunCacheTest, PrefilteredAutomataRunAsWithoutTheCache)
{
    std::mt19937 random(8282);
    qv::testing::PoolCounters counters;
    for (const char *alphabet : {"bytes", "utf16"}) {
        SCOPED_TRACE(alphabet);
        Compared compared;
        int embedded = 0;
        for (int round = 0; round < 120; ++round) {
            std::vector<std::string> literals;
            const std::vector<uint8_t> blob = RandomPrefilter(random, alphabet, round % 2 == 0, &literals);
            ASSERT_FALSE(blob.empty());
            const auto *header = reinterpret_cast<const DfaHeader *>(blob.data());
            DfaRunCache *cache = nullptr;
            ASSERT_EQ(DfaRunCacheCreate(header, blob.size(), &cache), STATUS_SUCCESS) << qvsim::DumpPrefilter(blob);
            // Each descriptor holds its own copy of a literal's automaton.
            const size_t copies = std::string(alphabet) == "bytes" ? 1 : 2;
            ASSERT_EQ(cache->EmbeddedCount, literals.size() * copies);
            for (ULONG i = 0; i < cache->EmbeddedCount; ++i) {
                EXPECT_EQ(DfaRunCacheOfEmbedded(cache, cache->Embedded[i].Automaton), cache->Embedded[i].Cache);
                EXPECT_EQ(DfaRunCacheOfEmbedded(cache,
                                                reinterpret_cast<const DfaHeader *>(
                                                    reinterpret_cast<const UCHAR *>(cache->Embedded[i].Automaton) + 1)),
                          nullptr);
            }
            embedded += static_cast<int>(cache->EmbeddedCount);
            std::vector<std::vector<std::string>> interpolantSets;
            std::vector<std::string> pieces = literals;
            for (int k = 0; k < 3; ++k) {
                interpolantSets.push_back(RandomInterpolants(random));
                pieces.insert(pieces.end(), interpolantSets.back().begin(), interpolantSets.back().end());
            }
            std::vector<std::vector<std::string>> inputs;
            for (int t = 0; t < 10; ++t) {
                // One string, as the blobs' descriptors expect, now and then two.
                inputs.push_back(RandomTexts(random, pieces, t < 6 ? 24 : 400, t == 9 ? 2 : 1));
            }
            if (std::string(alphabet) == "bytes") {
                ExpectSameEntryRuns(blob, cache, kByteEntries, inputs, interpolantSets, &compared, 9);
            } else {
                ExpectSameEntryRuns(blob, cache, kUnitEntries, inputs, interpolantSets, &compared, 9);
            }
            DfaRunCacheFree(cache);
            if (HasFatalFailure()) {
                return;
            }
            if (round % 20 != 0) {
                continue;
            }
            // Every allocation the build makes, refused in turn.
            for (LONG allocations = 0;; ++allocations) {
                DfaRunCache *partial = nullptr;
                NTSTATUS status;
                {
                    const qv::testing::ExhaustedCachePool pool(allocations);
                    status = DfaRunCacheCreate(header, blob.size(), &partial);
                }
                if (NT_SUCCESS(status)) {
                    EXPECT_EQ(partial->EmbeddedCount, literals.size() * copies);
                    DfaRunCacheFree(partial);
                    break;
                }
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(partial, nullptr);
                EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
            }
        }
        EXPECT_GT(embedded, 300);
        EXPECT_GT(compared.Matched, 100);
        EXPECT_GT(compared.Runs - compared.Matched, 1000);
    }
}
