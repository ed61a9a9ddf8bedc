// The run loop on assembled blobs: match decisions, what a dead automaton
// leaves, separators between strings, the skip of strings that cannot
// change the state, the final position, captures as the caller asked for
// them, and the run state's sizing, refusals and release.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/dfa/dfa_run.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::AssembledBlob;
using qv::testing::PreparedResult;
using qv::testing::StringSet;
using qv::testing::TraceCapture;

constexpr DfaCapture kReset{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
constexpr DfaCapture kUntouched{7, 7, 0x1234, 0x5678};

bool operator==(const DfaCapture &a, const DfaCapture &b)
{
    return a.StartString == b.StartString && a.EndString == b.EndString && a.StartOffset == b.StartOffset &&
           a.EndOffset == b.EndOffset;
}

// Runs the binary loop (bytes) over `texts`, with interpolants when given.
NTSTATUS RunBytes(const AssembledBlob &blob, const std::vector<const char *> &texts, DfaMatchResult *result,
                  const std::vector<const char *> &interpolants = {})
{
    StringSet strings(DfaInputBinary, texts);
    StringSet interp(DfaInputBinary, interpolants);
    DfaBinaryRunInput input{static_cast<UCHAR>(texts.size()), strings.Pointers(),
                            static_cast<UCHAR>(interpolants.size()),
                            interpolants.empty() ? nullptr : interp.Pointers()};
    return DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, result);
}

class DfaRunLoopTest : public qv::testing::DfaRunFixture {};

// "ab" anywhere, then anything: state 0 (words 0-1), after 'a' (2-4),
// accepting (5-6) with match value 0x42.
const char *const kFindAb = "automaton 6\n"
                            "flags bytes SEPARATOR\n"
                            "state\n"
                            "  edge class 97 -> 2\n"
                            "  edge last default class 0 -> 0\n"
                            "state\n"
                            "  edge class 98 -> 5\n"
                            "  edge class 97 -> 2\n"
                            "  edge last default class 0 -> 0\n"
                            "state\n"
                            "  edge accept class 0 -> 0x42\n"
                            "  edge last default class 0 -> 5\n"
                            "end\n";

std::string FindAb(const std::string &flags)
{
    std::string s = kFindAb;
    s.replace(s.find("SEPARATOR"), 9, flags);
    return s;
}

struct MatchCase {
    const char *Name;
    std::string Source;
    std::vector<const char *> Texts;
    bool Matched;
    ULONG64 Mask;
};

TEST_F(DfaRunLoopTest, MatchDecisions)
{
    // Exactly "abc": anything else dies.
    const std::string exact = "automaton 6\nflags bytes\n"
                              "state\nedge last class 97 -> 1\n"
                              "state\nedge last class 98 -> 2\n"
                              "state\nedge last class 99 -> 3\n"
                              "state\nedge last accept class 0 -> 9\n"
                              "end\n";
    const MatchCase cases[] = {
        {"empty string, state 0 accepts",
         "automaton 6\nflags bytes\nstate\nedge last accept class 0 -> 0x77\nend\n",
         {""},
         true,
         0x77},
        {"null string record reads as empty",
         "automaton 6\nflags bytes\nstate\nedge last accept class 0 -> 5\nend\n",
         {nullptr},
         true,
         5},
        {"found", FindAb(""), {"xxabyy"}, true, 0x42},
        {"not found", FindAb(""), {"xxbayy"}, false, DfaDeadState},
        {"exact", exact, {"abc"}, true, 9},
        {"prefix only: the end state does not accept", exact, {"ab"}, false, DfaDeadState},
        {"backward: \"ba\" read from the end", FindAb("backwards"), {"xbay"}, true, 0x42},
        {"backward: \"ab\" is \"ba\" read forward", FindAb("backwards"), {"xaby"}, false, DfaDeadState},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.Name);
        AssembledBlob blob(c.Source);
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ(RunBytes(blob, c.Texts, &result), STATUS_SUCCESS);
        EXPECT_EQ((result.Flags & DfaResultMatched) != 0, c.Matched);
        EXPECT_EQ(result.Flags & ~DfaResultMatched, DfaResultPrepared);
        EXPECT_EQ(result.MatchMask, c.Mask);
    }
}

TEST_F(DfaRunLoopTest, DeadAutomatonLeavesTheResultAsItWas)
{
    // Dies on the third unit, in a blob with captures.
    AssembledBlob blob("automaton 6\nflags bytes\ncaptures 2 1\n"
                       "state\nedge last class 97 -> 1\n"
                       "state\nedge last class 98 -> 2\n"
                       "state\nedge last class 99 -> 3\n"
                       "state\nedge last accept class 0 -> 9\n"
                       "end\n");
    for (const char *text : {"abX", "abXc", "Xbc"}) {
        SCOPED_TRACE(text);
        DfaCapture captures[3] = {kUntouched, kUntouched, kUntouched};
        DfaMatchResult result = PreparedResult(3, captures);
        result.Flags |= DfaResultMatched;
        result.MatchMask = 0xABCD;
        EXPECT_EQ(RunBytes(blob, {text}, &result), STATUS_SUCCESS);
        EXPECT_EQ(result.Flags, DfaResultPrepared | DfaResultMatched);
        EXPECT_EQ(result.MatchMask, 0xABCDu);
        for (const DfaCapture &c : captures) {
            EXPECT_TRUE(c == kUntouched);
        }
    }
}

TEST_F(DfaRunLoopTest, SeparatorsBetweenStrings)
{
    // Unit 0 of class 1 (a Btree range) moves 1 -> 3; a separator step takes
    // the first class-1 edge that is not an accept marker or default edge.
    const std::string classOne = "range 0 1 class 1\n";
    const std::string body = "state\nedge last class 97 -> 1\n"       // 0: 'a'
                             "state\nedge last class 1 -> 3\n"        // 1: separator
                             "state\nedge last accept class 0 -> 0\n" // 2: unused
                             "state\nedge last class 98 -> 4\n"       // 3: 'b'
                             "state\nedge last accept class 0 -> 0x33\n"
                             "end\n";
    struct Case {
        const char *Name;
        std::string Source;
        std::vector<const char *> Texts;
        bool Matched;
    };
    const Case cases[] = {
        {"unit 0 through the class lookup", "automaton 6\nflags bytes\n" + classOne + body, {"a", "b"}, true},
        {"unit 0 of another class dies", "automaton 6\nflags bytes\n" + body, {"a", "b"}, false},
        {"separator step without a class-1 range", "automaton 6\nflags bytes separator\n" + body, {"a", "b"}, true},
        {"one string: no separator", "automaton 6\nflags bytes\n" + classOne + body, {"ab"}, false},
        {"separator step skips accept markers and default edges",
         "automaton 6\nflags bytes separator\n"
         "state\nedge last class 97 -> 1\n"
         "state\nedge accept class 1 -> 0\nedge default class 1 -> 0\nedge class 1 -> 5\nedge last class 5 -> 0\n"
         "state\nedge last accept class 0 -> 0x33\n"
         "end\n",
         {"a", ""},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AssembledBlob blob(c.Source);
        DfaMatchResult result = PreparedResult();
        result.MatchMask = 0x55;
        EXPECT_EQ(RunBytes(blob, c.Texts, &result), STATUS_SUCCESS);
        EXPECT_EQ((result.Flags & DfaResultMatched) != 0, c.Matched);
        // A death in the main loop leaves the mask; a match writes it.
        EXPECT_EQ(result.MatchMask, c.Matched ? 0x33u : 0x55u);
    }
}

TEST_F(DfaRunLoopTest, AcceptingSelfLoopAbandonsAndSkipsStrings)
{
    // State 2 is an accept marker followed by a default edge back to itself.
    // A string record claiming bytes it does not have is never read when the
    // string is skipped whole.
    const std::string body = "state\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                             "state\nedge accept class 0 -> 0x61\nedge last default class 0 -> 2\n"
                             "end\n";
    SIZED_BUFFER unreadable{0x100000, nullptr};
    {
        AssembledBlob blob("automaton 6\nflags bytes\n" + body);
        StringSet strings(DfaInputBinary, {"xa-rest", "more"});
        const void *pointers[3] = {strings.Pointers()[0], strings.Pointers()[1], &unreadable};
        DfaBinaryRunInput input{3, pointers, 0, nullptr};
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ((DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, &result)),
                  STATUS_SUCCESS);
        EXPECT_EQ(result.Flags & DfaResultMatched, DfaResultMatched);
        EXPECT_EQ(result.MatchMask, 0x61u);
    }
    {
        // With the separator step the state has no separator edge.
        AssembledBlob blob("automaton 6\nflags bytes separator\n" + body);
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ(RunBytes(blob, {"xa", "more"}, &result), STATUS_SUCCESS);
        EXPECT_EQ(result.Flags, DfaResultPrepared);
        EXPECT_EQ(result.MatchMask, 0u);
        result = PreparedResult();
        EXPECT_EQ(RunBytes(blob, {"xa"}, &result), STATUS_SUCCESS);
        EXPECT_EQ(result.MatchMask, 0x61u);
    }
}

TEST_F(DfaRunLoopTest, SeparatorEdgeTakenAheadOfTime)
{
    // State 0: a class-1 edge to state 2 followed by a default edge to
    // itself; with the separator step every string is skipped through the
    // separator edge. State 2 accepts.
    AssembledBlob blob("automaton 6\nflags bytes separator\n"
                       "state\nedge class 1 -> 2\nedge last default class 0 -> 0\n"
                       "state\nedge class 1 -> 4\nedge last default class 0 -> 2\n"
                       "state\nedge last accept class 0 -> 0x44\n"
                       "end\n");
    SIZED_BUFFER unreadable{0x100000, nullptr};
    const void *pointers[2] = {&unreadable, &unreadable};
    DfaBinaryRunInput input{2, pointers, 0, nullptr};
    DfaMatchResult result = PreparedResult();
    result.Flags |= DfaResultMatched;
    EXPECT_EQ((DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, &result)), STATUS_SUCCESS);
    // The last string skipped that way leaves no state to accept.
    EXPECT_EQ(result.Flags, DfaResultPrepared);
    EXPECT_EQ(result.MatchMask, DfaDeadState);

    input.StringCount = 1;
    result = PreparedResult();
    EXPECT_EQ((DfaRunLoop<DfaInputKind::Binary, DfaAlphabet::Bytes>(blob.Header(), &input, &result)), STATUS_SUCCESS);
    EXPECT_EQ(result.Flags, DfaResultPrepared);
    EXPECT_EQ(result.MatchMask, DfaDeadState);
}

// One capture recorded by the accepting state's final list (start and end
// at the final position), or by the edge lists of "ab".
std::string FinalListCapture(const std::string &flags)
{
    return "automaton 6\nflags bytes " + flags +
           "\ncaptures 1 1\n"
           "state\nedge accept instr class 0 -> 0\nedge last default class 0 -> 0\n"
           "instr CaptureStart 0 1\ninstr CaptureEnd 0 1\ninstr EndList =0x99\nend\n";
}

TEST_F(DfaRunLoopTest, FinalPositionSeenByTheFinalList)
{
    struct Case {
        const char *Name;
        std::string Source;
        std::vector<const char *> Texts;
        DfaCapture Expected;
    };
    const Case cases[] = {
        {"forward: last string, length + 1", FinalListCapture(""), {"abc", "hello"}, {1, 1, 6, 6}},
        {"forward: null last string", FinalListCapture(""), {"abc", nullptr}, {1, 1, 1, 1}},
        {"backward: string 0, offset 0", FinalListCapture("backwards"), {"abc", "hello"}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AssembledBlob blob(c.Source);
        DfaCapture capture = kUntouched;
        DfaMatchResult result = PreparedResult(1, &capture);
        EXPECT_EQ(RunBytes(blob, c.Texts, &result), STATUS_SUCCESS);
        EXPECT_EQ(result.Flags & DfaResultMatched, DfaResultMatched);
        EXPECT_EQ(result.MatchMask, 0x99u);
        EXPECT_TRUE(capture == c.Expected) << int{capture.StartString} << " " << capture.StartOffset;
    }
}

TEST_F(DfaRunLoopTest, CapturesAsTheCallerAskedForThem)
{
    // Two captures: 1 the "ab" itself, 2 never set.
    AssembledBlob blob("automaton 6\nflags bytes\ncaptures 2 1\n"
                       "state\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
                       "state\nedge instr class 98 -> 2\nedge last default class 0 -> 0\n"
                       "state\nedge accept class 0 -> 0x42\nedge last default class 0 -> 4\n"
                       "instr CaptureStart 0 1\ninstr EndList =2\n"
                       "instr CaptureEnd 0 1\ninstr EndList =4\n"
                       "end\n");
    const DfaCapture ab{0, 0, 3, 4};
    struct Case {
        const char *Name;
        UCHAR Slots;
        bool Array;
        const char *Text;
        bool Matched;
        ULONG64 Mask;
        std::vector<DfaCapture> After;
    };
    const Case cases[] = {
        {"three slots, two captures", 3, true, "xxab", true, 0x42, {ab, kReset, kUntouched}},
        {"three slots, no match: reset", 3, true, "xxa", false, DfaDeadState, {kReset, kReset, kUntouched}},
        {"one slot", 1, true, "xxab", true, 0x42, {ab, kUntouched, kUntouched}},
        {"no slots, an array: first reset", 0, true, "xxab", true, 0x42, {kReset, kUntouched, kUntouched}},
        {"slots without an array: no match", 2, false, "xxab", false, DfaDeadState, {}},
        {"no slots, no array", 0, false, "xxab", true, 0x42, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DfaCapture captures[3] = {kUntouched, kUntouched, kUntouched};
        DfaMatchResult result = PreparedResult(c.Slots, c.Array ? captures : nullptr);
        EXPECT_EQ(RunBytes(blob, {c.Text}, &result), STATUS_SUCCESS);
        EXPECT_EQ((result.Flags & DfaResultMatched) != 0, c.Matched);
        EXPECT_EQ(result.MatchMask, c.Mask);
        for (size_t i = 0; i < c.After.size(); ++i) {
            EXPECT_TRUE(captures[i] == c.After[i]) << "record " << i << ": " << captures[i].StartOffset;
        }
    }
}

TEST_F(DfaRunLoopTest, FlagZeroDecidesTheMatch)
{
    // Two flags; the final list clears or keeps flag 0 and records a capture.
    const std::string head = "automaton 7\nflags bytes wide\ncaptures 1 1\ncounts 0 2 0 0\n"
                             "state\nedge accept instr class 0 -> 0\nedge last default class 0 -> 0\n"
                             "instr CaptureStart 0 1 0\n";
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "flag 0 cleared" : "flag 0 kept");
        AssembledBlob blob(head + (clear ? "instr SetFlag 0 0 0\n" : "instr SetFlag 1 1 0\n") +
                           "instr EndList =0x7 0\nend\n");
        DfaCapture capture = kUntouched;
        DfaMatchResult result = PreparedResult(1, &capture);
        EXPECT_EQ(RunBytes(blob, {"abc"}, &result), STATUS_SUCCESS);
        EXPECT_EQ((result.Flags & DfaResultMatched) != 0, !clear);
        EXPECT_EQ(result.MatchMask, 0x7u);
        EXPECT_TRUE(capture == (DfaCapture{0, 0, 4, DfaCaptureNotSet}));
    }
}

TEST_F(DfaRunLoopTest, InitialListKeepsItsEffectsButNotItsState)
{
    // The initial list starts capture 1 at offset 0 and sets state word 7;
    // the scan still starts in state 0, whose accepting final list ends it.
    AssembledBlob blob("automaton 6\nflags bytes initial\ncaptures 1 1\n"
                       "state\nedge accept instr class 0 -> 2\nedge last default class 0 -> 0\n"
                       "instr CaptureStart 0 1\ninstr EndList =7\n"
                       "instr CaptureEnd 0 1\ninstr EndList =0x10\n"
                       "end\n");
    DfaCapture capture = kUntouched;
    DfaMatchResult result = PreparedResult(1, &capture);
    EXPECT_EQ(RunBytes(blob, {"hello"}, &result), STATUS_SUCCESS);
    EXPECT_EQ(result.Flags & DfaResultMatched, DfaResultMatched);
    EXPECT_EQ(result.MatchMask, 0x10u);
    EXPECT_TRUE(capture == (DfaCapture{0, 0, 0, 6}));
}

TEST_F(DfaRunLoopTest, RefusalsBeforeTheRun)
{
    struct Case {
        const char *Name;
        std::string Source;
        ULONG Interpolants;
        NTSTATUS Status;
        const char *Message;
    };
    const Case cases[] = {
        {"ten captures", "automaton 6\nflags bytes\ncaptures 10 1\nstate\nedge last accept class 0 -> 1\nend\n", 0,
         STATUS_VERSION_MISMATCH, "Expected max dfa captures: 9 but found 10"},
        {"fewer interpolants than the blob uses",
         "automaton 7\nflags bytes\ncounts 2 0 0 0\nstate\nedge last accept class 0 -> 1\nend\n", 1,
         STATUS_DFA_TOO_FEW_INTERPOLANTS, nullptr},
        {"capture sets without captures",
         "automaton 6\nflags bytes\ncaptures 0 2\nstate\nedge last accept class 0 -> 1\nend\n", 0,
         STATUS_INVALID_PARAMETER_2, "Could not initialize DfaState"},
        {"bit-set map beyond the bit sets",
         "automaton 7\nflags bytes\ncounts 1 0 0 2\nbitmap 0 0\nbitmap 0 2\nstate\nedge last accept class 0 -> 1\n"
         "end\n",
         1, STATUS_BAD_CONFIGURATION, "Could not initialize DfaState"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AssembledBlob blob(c.Source);
        TraceCapture trace;
        std::vector<const char *> interpolants(c.Interpolants, "abc");
        DfaMatchResult result = PreparedResult();
        result.MatchMask = 0x55;
        EXPECT_EQ(RunBytes(blob, {"abc"}, &result, interpolants), c.Status);
        EXPECT_EQ(result.Flags, DfaResultPrepared);
        EXPECT_EQ(result.MatchMask, 0x55u);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
        EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_DFA_STATE), 0);
        EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_DFA_BITSET_BLOCK), 0);
    }
}

// The state's sizing through DfaStateInitialize, with the pool blocks and
// pages each size takes, all released by DfaStateUninitialize.
struct StateCase {
    const char *Name;
    ULONG CaptureSets;
    ULONG Captures;
    ULONG Registers;
    ULONG BitSets;
    std::vector<UCHAR> Map;                 // pairs
    std::vector<const char *> Interpolants; // lengths in bytes
    NTSTATUS Status;
    LONG64 CaptureTables;
    LONG64 U16Pages;
    LONG64 BitSetPages;
    LONG64 Blocks;
};

TEST_F(DfaRunLoopTest, StateInitializeSizesAndRefuses)
{
    const std::string s300(300, 'x');
    const StateCase cases[] = {
        {"nothing", 0, 0, 0, 0, {}, {}, STATUS_SUCCESS, 0, 0, 0, 0},
        {"captures", 4, 9, 0, 0, {}, {}, STATUS_SUCCESS, 1, 0, 0, 0},
        {"65 capture sets", 65, 1, 0, 0, {}, {}, STATUS_INVALID_PARAMETER_2, 0, 0, 0, 0},
        {"10 captures", 1, 10, 0, 0, {}, {}, STATUS_INVALID_PARAMETER_3, 0, 0, 0, 0},
        {"captures without sets", 0, 1, 0, 0, {}, {}, STATUS_INVALID_PARAMETER_2, 0, 0, 0, 0},
        {"16 registers inline", 0, 0, 16, 0, {}, {}, STATUS_SUCCESS, 0, 0, 0, 0},
        {"17 registers: a page", 0, 0, 17, 0, {}, {}, STATUS_SUCCESS, 0, 1, 0, 0},
        {"255 registers: four pages", 0, 0, 255, 0, {}, {}, STATUS_SUCCESS, 0, 4, 0, 0},
        {"one bit set inline", 0, 0, 0, 1, {0, 0}, {"abc"}, STATUS_SUCCESS, 0, 0, 0, 0},
        {"one bit set for 300 units: a block", 0, 0, 0, 1, {0, 0}, {s300.c_str()}, STATUS_SUCCESS, 0, 0, 0, 1},
        {"nine bit sets: two pages", 0, 0, 0, 9, {0, 8}, {"abc"}, STATUS_SUCCESS, 0, 0, 2, 0},
        {"64 bit sets", 0, 0, 0, 64, {0, 10, 1, 63}, {"a", s300.c_str()}, STATUS_SUCCESS, 0, 0, 8, 53},
        {"65 bit sets", 0, 0, 0, 65, {}, {}, STATUS_INVALID_PARAMETER_6, 0, 0, 0, 0},
        {"map: missing interpolant", 0, 0, 0, 2, {0, 0, 1, 1}, {"a"}, STATUS_BAD_CONFIGURATION, 0, 0, 1, 0},
        {"map: last indices must rise", 0, 0, 0, 3, {0, 1, 0, 1}, {s300.c_str()}, STATUS_BAD_CONFIGURATION, 0, 0, 1, 2},
        {"map: last index beyond BitSetCount, before any sizing",
         0,
         0,
         0,
         2,
         {0, 0, 0, 2},
         {s300.c_str()},
         STATUS_BAD_CONFIGURATION,
         0,
         0,
         1,
         0},
        {"map with no bit sets is not read", 0, 0, 0, 0, {0, 9}, {}, STATUS_SUCCESS, 0, 0, 0, 0},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::PoolCounters counters;
        StringSet interp(DfaInputBinary, c.Interpolants);
        DfaBinaryRunInput input{0, nullptr, static_cast<UCHAR>(c.Interpolants.size()), interp.Pointers()};
        DfaState state{};
        state.RegisterPages = DfaU16PageList();
        state.BitSetPages = DfaBitSetPageList();
        EXPECT_EQ((DfaStateInitialize<DfaInputKind::Binary, DfaAlphabet::Bytes>(
                      &state, c.CaptureSets, c.Captures, 0, c.Registers, c.BitSets, c.Map.data(),
                      static_cast<ULONG>(c.Map.size() / 2), &input)),
                  c.Status);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_STATE), c.CaptureTables);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_U16_PAGE), c.U16Pages);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_BITSET_PAGE), c.BitSetPages);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_BITSET_BLOCK), c.Blocks);
        if (c.Status == STATUS_SUCCESS && c.CaptureTables != 0) {
            for (ULONG i = 0; i < c.CaptureSets * c.Captures; ++i) {
                EXPECT_EQ(state.CaptureTable[i].StartOffset, DfaCaptureNotSet);
                EXPECT_EQ(state.CaptureTable[i].EndOffset, DfaCaptureNotSet);
            }
        }
        if (c.Status == STATUS_SUCCESS && c.Blocks == 1 && c.BitSets == 1) {
            EXPECT_EQ(state.BitSets.Inline.HighestBit, 300);
            EXPECT_EQ(state.BitSets.Inline.ByteLength, 38);
            EXPECT_EQ(counters.Bytes(QV_TAG_DFA_BITSET_BLOCK), 38);
        }
        DfaStateUninitialize(&state);
        EXPECT_EQ(qv::testing::EngineObjects(counters), 0);
        EXPECT_EQ(state.RegisterCount, 0u);
        EXPECT_EQ(state.BitSetCount, 0u);
        EXPECT_EQ(state.CaptureTable, nullptr);
    }
}

TEST_F(DfaRunLoopTest, InterpolantSizedBitSetOf300UnitsIsReleased)
{
    // A v7 run whose one bit set is sized by a 300-byte interpolant.
    AssembledBlob blob("automaton 7\nflags bytes\ncounts 1 0 0 1\nbitmap 0 0\n"
                       "state\nedge accept class 0 -> 3\nedge last default class 0 -> 0\nend\n");
    const std::string s300(300, 'x');
    DfaMatchResult result = PreparedResult();
    EXPECT_EQ(RunBytes(blob, {"abc"}, &result, {s300.c_str()}), STATUS_SUCCESS);
    EXPECT_EQ(result.MatchMask, 3u);
    EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_DFA_BITSET_BLOCK), 1);
    EXPECT_EQ(m_Counters.MaxBytes(QV_TAG_DFA_BITSET_BLOCK), 38);
    EXPECT_EQ(m_Counters.Objects(QV_TAG_DFA_BITSET_BLOCK), 0);
}

TEST_F(DfaRunLoopTest, SmallRunsTakeNothingFromThePool)
{
    // 16 registers, one bit set of 256 bits, no captures.
    AssembledBlob blob("automaton 7\nflags bytes wide\ncounts 1 1 16 1\nbitmap 0 0\n"
                       "state\nedge instr default class 0 -> 0\nedge last accept class 0 -> 1\n"
                       "instr SetRegister =0x5 15\ninstr EndList =0 0\nend\n");
    const std::string s255(255, 'z');
    DfaMatchResult result = PreparedResult();
    EXPECT_EQ(RunBytes(blob, {"some text"}, &result, {s255.c_str()}), STATUS_SUCCESS);
    EXPECT_EQ(qv::testing::EngineObjects(m_Counters), 0);
    for (ULONG tag : {ULONG{QV_TAG_DFA_STATE}, ULONG{QV_TAG_DFA_U16_PAGE}, ULONG{QV_TAG_DFA_BITSET_PAGE},
                      ULONG{QV_TAG_DFA_BITSET_BLOCK}}) {
        EXPECT_EQ(m_Counters.MaxObjects(tag), 0) << tag;
    }
}

} // namespace
