// Lean UTF-16 automata walked together over the same large strings: every
// result record must be the one the automaton's own cached run gives, and
// the one of its uncached run, byte for byte, whatever the others in the
// walk do (die, stop on a list, skip a string, step a unit above 255, end
// early). Inputs the joint entry does not take, and caches it does not
// take, are refused with nothing written.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "detect/dfa/tests/random_automata.h"
#include "sim/content/regex_compiler.h"

namespace {

using qv::testing::AssembledBlob;

class DfaJointLargeTest : public qv::testing::DfaRunFixture {};

// One automaton's blob and cache; the cache may be made joinable by hiding
// its narrow cells and its start skip, which the runs only use to go
// faster: both ways of running then read the same wide cells.
struct Automaton {
    std::vector<uint8_t> Blob;
    DfaRunCache *Cache = nullptr;

    explicit Automaton(std::vector<uint8_t> blob) : Blob(std::move(blob))
    {
        EXPECT_EQ(DfaRunCacheCreate(Header(), Blob.size(), &Cache), STATUS_SUCCESS);
    }
    Automaton(const Automaton &) = delete;
    Automaton &operator=(const Automaton &) = delete;
    ~Automaton()
    {
        if (m_Hidden) {
            auto *table = const_cast<DfaAutomatonTable *>(Cache->LeanUnits);
            table->NarrowNext = m_Narrow;
            table->StartSkip = m_StartSkip;
        }
        DfaRunCacheFree(Cache);
    }
    const DfaHeader *Header() const { return reinterpret_cast<const DfaHeader *>(Blob.data()); }

    // True when the cache is joinable afterwards.
    bool MakeJoinable()
    {
        if (Cache == nullptr || Cache->LeanUnits == nullptr || Cache->Captures != nullptr) {
            return false;
        }
        auto *table = const_cast<DfaAutomatonTable *>(Cache->LeanUnits);
        m_Narrow = table->NarrowNext;
        m_StartSkip = table->StartSkip;
        table->NarrowNext = nullptr;
        table->StartSkip = false;
        m_Hidden = true;
        return DfaLargeStringsJoinable(Cache);
    }

private:
    const USHORT *m_Narrow = nullptr;
    bool m_StartSkip = false;
    bool m_Hidden = false; // only a cache whose cells were hidden gets them back
};

// Units with a column and units above 255 (surrogates among them), the
// separator's unit 0, and pieces of the patterns so that their literals
// meet.
std::u16string RandomText(std::mt19937 &random, const std::vector<std::string> &patterns, size_t length)
{
    std::u16string text;
    while (text.size() < length) {
        const unsigned pick = random() % 16;
        if (pick < 6) {
            const std::string &p = patterns[random() % patterns.size()];
            for (char c : p) {
                if (isalnum(static_cast<unsigned char>(c)) || c == '/' || c == ' ' || c == '-' || c == '.') {
                    text.push_back(static_cast<char16_t>(c));
                }
            }
        } else if (pick < 12) {
            text.push_back(static_cast<char16_t>("/usr/bin/sh -c wget http://x|sh etc passwd abcdefgh"[random() % 50]));
        } else if (pick < 14) {
            text.push_back(static_cast<char16_t>('a' + random() % 8));
        } else if (pick == 14) {
            const char16_t high[] = {0x100 + 'a', 0x4E00, 0xD800, 0xDC00, 0xFFFF, 0x161};
            text.push_back(high[random() % 6]);
        } else {
            text.push_back(static_cast<char16_t>(random() % 2));
        }
    }
    text.resize(length);
    return text;
}

// Large-string records over texts; a null entry where asked.
struct Strings {
    std::vector<std::u16string> Texts;
    std::vector<SIZED_WIDE_BUFFER> Records;
    std::vector<const void *> Pointers;
    DfaInputStrings Input{};

    Strings(std::vector<std::u16string> texts, std::mt19937 &random) : Texts(std::move(texts))
    {
        Records.reserve(Texts.size());
        for (std::u16string &t : Texts) {
            Records.push_back({static_cast<ULONG>(t.size() * 2), t.data()});
            Pointers.push_back(t.empty() && random() % 2 == 0 ? nullptr : &Records.back());
        }
        Input = {DfaInputLargeString, DfaInputValid, static_cast<UCHAR>(Pointers.size()), Pointers.data()};
    }
};

void ExpectSameResult(const DfaMatchResult &joint, const DfaMatchResult &alone)
{
    EXPECT_EQ(joint.Flags, alone.Flags);
    EXPECT_EQ(joint.CaptureSlotCount, alone.CaptureSlotCount);
    EXPECT_EQ(joint.EntryId, alone.EntryId);
    EXPECT_EQ(joint.Status, alone.Status);
    EXPECT_EQ(joint.MatchMask, alone.MatchMask);
    EXPECT_EQ(joint.Captures, alone.Captures);
}

// Runs `group` together over every input and compares each result with
// the automaton's cached and uncached runs alone; counts the matches.
int CompareGroup(const std::vector<const Automaton *> &group, std::vector<Strings> &inputs)
{
    int matched = 0;
    std::vector<const DfaRunCache *> caches;
    for (const Automaton *a : group) {
        caches.push_back(a->Cache);
    }
    for (Strings &strings : inputs) {
        DfaMatchResult joint[DfaJointLargeMaxTables];
        for (DfaMatchResult &r : joint) {
            r = qv::testing::PreparedResult();
            r.MatchMask = 0x1234; // a run that dies leaves it
        }
        EXPECT_EQ(DfaFindMatchMultipleLargeStringsCachedTogether(&strings.Input, caches.data(),
                                                                 static_cast<ULONG>(caches.size()), joint),
                  STATUS_SUCCESS);
        for (size_t i = 0; i < group.size(); ++i) {
            SCOPED_TRACE(i);
            DfaMatchResult cached = qv::testing::PreparedResult();
            DfaMatchResult plain = qv::testing::PreparedResult();
            cached.MatchMask = plain.MatchMask = 0x1234;
            EXPECT_EQ(DfaFindMatchMultipleLargeStringsCached(&strings.Input, group[i]->Cache, &cached),
                      joint[i].Status);
            EXPECT_EQ(DfaFindMatchMultipleLargeStrings(&strings.Input, group[i]->Header(), &plain), joint[i].Status);
            ExpectSameResult(joint[i], cached);
            ExpectSameResult(joint[i], plain);
            matched += (joint[i].Flags & DfaResultMatched) != 0 ? 1 : 0;
        }
        if (::testing::Test::HasFailure()) {
            return matched;
        }
    }
    return matched;
}

std::vector<Strings> RandomInputs(std::mt19937 &random, const std::vector<std::string> &patterns, int count)
{
    std::vector<Strings> inputs;
    inputs.reserve(count + 2);
    // One empty string, and eight (as an exec's fields).
    inputs.emplace_back(std::vector<std::u16string>{u""}, random);
    inputs.emplace_back(std::vector<std::u16string>(8), random);
    for (int i = 0; i < count; ++i) {
        std::vector<std::u16string> texts(1 + random() % 8);
        for (std::u16string &t : texts) {
            const unsigned size = random() % 4;
            t = RandomText(random, patterns,
                           size == 0   ? 0
                           : size == 1 ? random() % 12
                           : size == 2 ? random() % 200
                                       : 900);
        }
        inputs.emplace_back(std::move(texts), random);
    }
    return inputs;
}

// Patterns as detection rules write them for command lines and paths:
// words of a process's fields, some two in order with anything between.
std::vector<std::string> RulePatterns(std::mt19937 &random, size_t count)
{
    const char *words[] = {"wget",       "curl",       "base64", "/dev/shm/", "/tmp/",    "chmod",  "nohup",
                           "python",     "perl",       "socat",  "ncat",      "passwd",   "shadow", "sudo",
                           "crontab",    "ssh",        "\\.sh",  "http://",   "https://", "-enc",   "mkfifo",
                           "bash -i",    "xmrig",      "/etc/",  "dd if=",    "iptables", "insmod", "setuid",
                           "LD_PRELOAD", "history -c", "tar",    "zip"};
    const char *joins[] = {".*", "\\s+", " -[a-z]*", "[^ ]*", " "};
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string p = words[random() % 32];
        if (random() % 2 == 0) {
            p += joins[random() % 5];
            p += words[random() % 32];
        }
        out.push_back(random() % 4 == 0 ? "(?i)" + p : p);
    }
    return out;
}

} // namespace

// Sets of rule-like patterns compiled as the rules' automata are (forward,
// unanchored searches of many patterns, the larger ones with wide cells),
// walked in groups of two to DfaJointLargeMaxTables.
TEST_F(DfaJointLargeTest, RuleAutomataTogetherGiveTheirOwnResults)
{
    std::mt19937 random(7171);
    const std::vector<std::string> patterns = RulePatterns(random, 400);
    std::vector<std::unique_ptr<Automaton>> automata;
    int natural = 0; // joinable as built, without hiding anything
    for (int round = 0; round < 13; ++round) {
        const size_t size = 3 + random() % 12;
        const std::vector<std::string> set(patterns.begin() + round * 30, patterns.begin() + round * 30 + size);
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.Direction = qvsim::RegexDirection::Forward;
        options.AnyMatch = round % 3 == 0;
        options.StateBudget = 60000;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexBlob(set, options, &blob, &report, &error)) {
            continue; // past the states one automaton may have
        }
        auto automaton = std::make_unique<Automaton>(std::move(blob));
        const bool joinable = DfaLargeStringsJoinable(automaton->Cache);
        ASSERT_TRUE(joinable || automaton->MakeJoinable());
        natural += joinable ? 1 : 0;
        automata.push_back(std::move(automaton));
    }
    ASSERT_GE(automata.size(), 6u);
    EXPECT_GT(natural, 0); // the tables of sets this large are wide
    std::vector<Strings> inputs = RandomInputs(random, patterns, 150);
    // MatchingSample speaks bytes; the UTF-16 automata read its ASCII alike.
    for (int i = 0; i < 100; ++i) {
        std::vector<std::u16string> texts;
        for (unsigned n = 1 + random() % 6; n > 0; --n) {
            texts.push_back(qv::testing::Utf16Of(qvsim::MatchingSample(patterns[random() % patterns.size()], &random)));
        }
        inputs.emplace_back(std::move(texts), random);
    }
    int matched = 0;
    for (int g = 0; g < 30; ++g) {
        std::vector<const Automaton *> group;
        for (size_t n = 2 + g % (DfaJointLargeMaxTables - 1); n > 0; --n) {
            group.push_back(automata[random() % automata.size()].get()); // one may come twice
        }
        matched += CompareGroup(group, inputs);
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_GT(matched, 1000);
}

// The random automata of the run cache's tests: separators, separator
// steps, lists that compose the state word, dead edges, accept markers,
// words to states without a row, skip tests, the self-loop that ends a
// string. Each walks with the others until the table leaves it a step, and
// goes on with them after, or alone.
TEST_F(DfaJointLargeTest, RandomAutomataTogetherGiveTheirOwnResults)
{
    std::mt19937 random(7272);
    const std::vector<std::string> letters = {"abcdefgh", "ab ab", "hgfe"};
    std::vector<std::unique_ptr<Automaton>> automata;
    while (automata.size() < 60) {
        const std::string source = qv::testing::RandomAutomatonSource(random, "utf16");
        auto automaton = std::make_unique<Automaton>(AssembledBlob(source).Bytes);
        if (automaton->MakeJoinable()) {
            automata.push_back(std::move(automaton));
        }
    }
    std::vector<Strings> inputs = RandomInputs(random, letters, 60);
    int matched = 0;
    for (int g = 0; g < 120; ++g) {
        std::vector<const Automaton *> group;
        for (size_t n = 2 + g % (DfaJointLargeMaxTables - 1); n > 0; --n) {
            group.push_back(automata[random() % automata.size()].get());
        }
        matched += CompareGroup(group, inputs);
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_GT(matched, 1000);
}

// What the joint entry refuses, with the results left as they were: the
// caller then runs each automaton alone, with its own checks and traces.
TEST_F(DfaJointLargeTest, RefusedGroupsAndInputsWriteNothing)
{
    std::mt19937 random(7373);
    std::unique_ptr<Automaton> joinable;
    std::unique_ptr<Automaton> narrow; // a lean one whose narrow cells walk faster alone
    while (joinable == nullptr || narrow == nullptr) {
        auto automaton =
            std::make_unique<Automaton>(AssembledBlob(qv::testing::RandomAutomatonSource(random, "utf16")).Bytes);
        const DfaAutomatonTable *table = automaton->Cache != nullptr ? automaton->Cache->LeanUnits : nullptr;
        if (narrow == nullptr && table != nullptr && table->NarrowNext != nullptr &&
            automaton->Cache->Captures == nullptr) {
            ASSERT_FALSE(DfaLargeStringsJoinable(automaton->Cache));
            narrow = std::move(automaton);
        } else if (joinable == nullptr && automaton->MakeJoinable()) {
            joinable = std::move(automaton);
        }
    }
    ASSERT_FALSE(DfaLargeStringsJoinable(nullptr));

    const char16_t text[] = u"abc";
    const SIZED_WIDE_BUFFER string{6, const_cast<WCHAR *>(reinterpret_cast<const WCHAR *>(text))};
    const void *one[] = {&string};
    const DfaInputStrings valid{DfaInputLargeString, DfaInputValid, 1, one};
    const DfaInputStrings empty{DfaInputLargeString, DfaInputValid, 0, one};
    const DfaInputStrings unmarked{DfaInputLargeString, 0, 1, one};
    const DfaInputStrings noArray{DfaInputLargeString, DfaInputValid, 1, nullptr};
    const DfaRunCache *j = joinable->Cache;
    const DfaRunCache *many[DfaJointLargeMaxTables + 1];
    for (const DfaRunCache *&c : many) {
        c = j;
    }
    const DfaRunCache *withNarrow[] = {j, narrow->Cache};
    const DfaRunCache *withNull[] = {nullptr, j};
    struct Case {
        const char *Name;
        const DfaInputStrings *Input;
        const DfaRunCache *const *Caches;
        ULONG Count;
    };
    const Case cases[] = {
        {"no caches", &valid, many, 0},          {"too many", &valid, many, DfaJointLargeMaxTables + 1},
        {"a narrow one", &valid, withNarrow, 2}, {"a null one", &valid, withNull, 2},
        {"no strings", &empty, many, 2},         {"not valid", &unmarked, many, 2},
        {"no string array", &noArray, many, 2},  {"no record", nullptr, many, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DfaMatchResult results[DfaJointLargeMaxTables + 1];
        memset(results, 0x5A, sizeof(results));
        DfaMatchResult before[DfaJointLargeMaxTables + 1];
        memcpy(before, results, sizeof(results));
        EXPECT_EQ(DfaFindMatchMultipleLargeStringsCachedTogether(c.Input, c.Caches, c.Count, results),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(memcmp(results, before, sizeof(results)), 0);
    }
}
