// The run loop's scan against a plain reading of the step rules, on random
// byte automata: long edge lists (past the eight words the scan tests at
// once), accept markers and default words anywhere, words to no state,
// self-loops that abandon a string (after an accept marker or a
// separator edge), redirect tables, sized and unsized
// blobs, forward and backward. Verdict, mask and what a dead automaton
// leaves must agree for every text.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "detect/dfa/dfa_run.h"
#include "detect/dfa/tests/dfa_test_blob.h"

namespace {

using qv::testing::AssembledBlob;
using qv::testing::StringSet;

struct Word {
    uint8_t Flags;
    uint8_t Class;
    uint16_t Target;
};

struct Automaton {
    std::vector<std::vector<Word>> States;
    bool Large = false;
    bool Backward = false;
    bool Separator = false; // class 1 separates strings
    int Version = 6;

    // Index of state k's first word, which is its number without a redirect.
    uint32_t First(size_t k) const
    {
        uint32_t index = 0;
        for (size_t i = 0; i < k; ++i) {
            index += static_cast<uint32_t>(States[i].size());
        }
        return index;
    }

    std::string Source() const
    {
        std::string s = "automaton " + std::to_string(Version) + "\nflags bytes";
        s += Large ? " large" : "";
        s += Backward ? " backwards" : "";
        s += Separator ? " separator" : "";
        s += "\n";
        for (const auto &state : States) {
            s += "state\n";
            for (const Word &w : state) {
                s += "edge";
                s += (w.Flags & 0x01) != 0 ? " last" : "";
                s += (w.Flags & 0x02) != 0 ? " accept" : "";
                s += (w.Flags & 0x04) != 0 ? " default" : "";
                s += " class " + std::to_string(w.Class) + " -> " +
                     (w.Target == 0xFFFF ? std::string("none") : std::to_string(w.Target)) + "\n";
            }
        }
        return s + "end\n";
    }

    const Word &At(uint64_t stateWord, size_t offset) const
    {
        const size_t state = stateWord & 0xFFFF;
        if (Large) {
            return States[state][offset];
        }
        size_t index = state + offset;
        for (const auto &list : States) {
            if (index < list.size()) {
                return list[index];
            }
            index -= list.size();
        }
        return States.back().back();
    }

    // A head word after which a default self-loop as second word keeps
    // the state for the rest of the string.
    bool Absorbing(const Word &head) const
    {
        return (head.Flags & 0x02) != 0 || (Separator && head.Flags == 0 && head.Class == 1);
    }

    // One string by the rules: the skip test, then a step per byte until
    // the automaton dies or an absorbing self-loop abandons the string;
    // then the final accept test. False when it died.
    bool Run(const std::string &text, bool *matched, uint64_t *mask, size_t *steps) const
    {
        uint64_t word = 0;
        *steps = 0;
        const Word &f = At(word, 0);
        bool skip = false;
        if ((f.Flags & 0x01) == 0) {
            const Word &s = At(word, 1);
            skip = (s.Flags & 0x04) != 0 && s.Target == word && (f.Flags & 0x02) != 0;
            if ((s.Flags & 0x04) != 0 && s.Target == word && Separator && f.Flags == 0 && f.Class == 1) {
                // The separator edge is taken ahead of time (to no state it
                // kills the automaton), and no separator follows the only
                // string.
                if (f.Target == 0xFFFF) {
                    return false;
                }
                *matched = false;
                *mask = DfaDeadState;
                return true;
            }
        }
        for (size_t n = 0; !skip && n < text.size(); ++n) {
            const uint8_t c = static_cast<uint8_t>(Backward ? text[text.size() - 1 - n] : text[n]);
            ++*steps;
            for (size_t i = 0;; ++i) {
                const Word &w = At(word, i);
                const bool taken = (w.Flags & 0x02) == 0 && ((w.Flags & 0x04) != 0 || w.Class == c);
                if (!taken) {
                    if ((w.Flags & 0x01) != 0) {
                        return false;
                    }
                    continue;
                }
                const uint64_t before = word;
                if (w.Target == 0xFFFF) {
                    return false;
                }
                word = w.Target;
                skip = i == 1 && (w.Flags & 0x04) != 0 && w.Target == before && Absorbing(At(before, 0));
                break;
            }
        }
        const Word &head = At(word, 0);
        *matched = (head.Flags & 0x02) != 0;
        *mask = *matched ? head.Target : DfaDeadState;
        return true;
    }
};

Automaton RandomAutomaton(std::mt19937 &random, bool large, int version)
{
    Automaton a;
    a.Large = large;
    a.Version = version;
    a.Backward = random() % 4 == 0;
    a.Separator = random() % 3 == 0;
    const size_t count = 2 + random() % 24;
    a.States.resize(count);
    for (auto &state : a.States) {
        const size_t words = 1 + random() % (random() % 3 == 0 ? 20 : 6);
        for (size_t i = 0; i < words; ++i) {
            const unsigned pick = random() % 9;
            Word w{0, static_cast<uint8_t>(pick == 8 ? 1 : 'a' + pick), 0};
            const unsigned r = random() % 16;
            if (r == 0) {
                w.Flags |= 0x02; // accept marker, mostly at the head
            } else if (r == 1 || (i == 0 && r < 4)) {
                w.Flags |= 0x04;
            }
            if (i == 0 && random() % 4 == 0) {
                w.Flags |= 0x02;
            }
            state.push_back(w);
        }
        if (random() % 4 != 0) {
            state.back().Flags |= 0x04;
        }
        state.back().Flags |= 0x01;
    }
    // Some states keep themselves on every class but the separator's.
    std::vector<bool> absorbing(count);
    for (size_t k = 0; k < count; ++k) {
        if (random() % 6 == 0 && a.States[k].size() >= 2) {
            absorbing[k] = true;
            a.States[k][0] = Word{0, 1, 0};
            a.States[k][1].Flags = static_cast<uint8_t>(0x04 | (a.States[k][1].Flags & 0x01));
        }
    }
    for (size_t k = 0; k < count; ++k) {
        for (size_t i = 0; i < a.States[k].size(); ++i) {
            Word &w = a.States[k][i];
            const size_t to = (absorbing[k] && i == 1) || random() % 5 == 0 ? k : random() % count;
            if ((w.Flags & 0x02) != 0) {
                w.Target = static_cast<uint16_t>(random() % 0x1000);
            } else if (random() % 80 == 0) {
                w.Target = 0xFFFF;
            } else {
                w.Target = static_cast<uint16_t>(large ? to : a.First(to));
            }
        }
    }
    return a;
}

class DfaScanTest : public qv::testing::DfaRunFixture {};

TEST_F(DfaScanTest, AgreesWithTheStepRulesOnRandomAutomata)
{
    std::mt19937 random(20261219);
    struct Kind {
        bool Large;
        int Version;
    };
    const Kind kinds[] = {{false, 6}, {true, 6}, {false, 2}, {true, 3}};
    int matches = 0;
    int deaths = 0;
    int longScans = 0; // past the units a scan walks before it summarises states
    for (int round = 0; round < 300; ++round) {
        const Kind kind = kinds[round % 4];
        const Automaton a = RandomAutomaton(random, kind.Large, kind.Version);
        const AssembledBlob blob(a.Source());
        for (int t = 0; t < 20; ++t) {
            std::string text(random() % (t < 10 ? 12 : t < 17 ? 400 : 2000), 'a');
            for (char &c : text) {
                const unsigned pick = random() % 10;
                c = static_cast<char>(pick == 9 ? 1 : 'a' + pick);
            }
            bool matched = false;
            uint64_t mask = 0;
            size_t steps = 0;
            const bool alive = a.Run(text, &matched, &mask, &steps);
            longScans += steps > 1000 ? 1 : 0;
            StringSet strings(DfaInputBinary, {text.c_str()});
            DfaBinaryRunInput input{1, strings.Pointers(), 0, nullptr};
            DfaMatchResult result{};
            result.Flags = DfaResultPrepared;
            result.MatchMask = 0x1234;
            ASSERT_EQ((DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, &result)),
                      STATUS_SUCCESS);
            SCOPED_TRACE(a.Source() + "text: " + text);
            if (!alive) {
                ++deaths;
                ASSERT_EQ(result.Flags, DfaResultPrepared);
                ASSERT_EQ(result.MatchMask, 0x1234u);
                continue;
            }
            matches += matched ? 1 : 0;
            ASSERT_EQ((result.Flags & DfaResultMatched) != 0, matched);
            ASSERT_EQ(result.MatchMask, mask);
        }
    }
    // The cases must exercise each outcome.
    EXPECT_GT(matches, 100);
    EXPECT_GT(deaths, 100);
    EXPECT_GT(longScans, 100);
}

} // namespace

// A state whose head is a separator edge and whose second word is a
// default self-loop abandons the string on any other class, so a later
// separator byte in the same string changes nothing; early in a string and
// past the units a scan walks before it summarises states.
TEST_F(DfaScanTest, SeparatorHeadedSelfLoopAbandonsTheString)
{
    const AssembledBlob blob("automaton 6\nflags bytes separator\n"
                             "state\nedge class 98 -> 2\nedge last default class 0 -> 0\n"
                             "state\nedge class 1 -> 4\nedge last default class 0 -> 2\n"
                             "state\nedge accept class 0 -> 0x77\nedge last default class 0 -> 4\n"
                             "end\n");
    for (size_t prefix : {size_t{0}, size_t{10}, size_t{300}, size_t{5000}}) {
        SCOPED_TRACE(prefix);
        const std::string text = std::string(prefix, 'a') + "bc\x01" + "c";
        StringSet strings(DfaInputBinary, {text.c_str()});
        DfaBinaryRunInput input{1, strings.Pointers(), 0, nullptr};
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        ASSERT_EQ((DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, &result)),
                  STATUS_SUCCESS);
        EXPECT_EQ(result.Flags & DfaResultMatched, 0);
        EXPECT_EQ(result.MatchMask, DfaDeadState);
    }
}
