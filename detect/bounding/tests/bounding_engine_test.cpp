// The engine over written channel files: operator truth tables, the stack
// and step limits, the event-id table bounds, id-list checks and the merge
// of several selectors' results.

#include <gtest/gtest.h>

#include "detect/bounding/tests/bounding_test_support.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/regex_compiler.h"

namespace {

using namespace qv::testing;
using namespace qv::content;

BmArgSpec Text(std::u16string text)
{
    BmArgSpec arg = Immediate(0, kOntoText);
    arg.Text = std::move(text);
    return arg;
}

BmArgSpec HostTags()
{
    BmArgSpec arg;
    arg.ArgType = 11;
    arg.OntoType = 0x0800 | 41;
    return arg;
}

BmArgSpec TagList(std::vector<uint64_t> tags)
{
    BmArgSpec arg;
    arg.ArgType = 10;
    arg.OntoType = 0x0800 | 41;
    arg.Numbers = std::move(tags);
    return arg;
}

// A path into the collection the event field should hold.
BmArgSpec Path(USHORT fieldId)
{
    BmArgSpec arg;
    arg.ArgType = 13;
    arg.Id = fieldId;
    arg.OntoType = kOnto32;
    arg.Path = {{0, 0}};
    return arg;
}

// An automaton of the patterns over UTF-16 units.
BmArgSpec Automaton(std::vector<std::string> patterns)
{
    BmArgSpec arg;
    arg.ArgType = 3;
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    std::string error;
    qvsim::RegexBlobReport report;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &arg.Bytes, &report, &error)) << error;
    return arg;
}

BmArgSpec Signed(int64_t value) { return Immediate(static_cast<uint64_t>(value), kOntoSigned); }

// cond(expression, kind 0 priority 7, kind 1 priority 3).
BmOpSpec Truth(BmOpSpec expression) { return Op(0, 1, {OpArg(std::move(expression)), Decide(102, 7), Decide(101, 3)}); }

class BoundingEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_EQ(m_Manager.Status(), STATUS_SUCCESS);
    }

    BoundingDecision Run(BmConfigSpec config, ULONG eventId = 0x10)
    {
        m_Manager.Deliver(51, WriteBoundingChannelFile(config));
        TestEvent event(eventId);
        event.Set(kField32, 42);
        BoundingDecision decision{};
        decision.Kind = 2;
        m_Last = m_Manager.Decide(event, &decision);
        return decision;
    }

    BoundingProgram m_Program;
    ManagerUnderTest m_Manager{m_Program};
    RecordingErrorManager m_Errors;
    NTSTATUS m_Last = STATUS_SUCCESS;
};

// A text field compared by a selector: read as its characters whether or
// not its type carries the by-reference bit; absent when it is no text.
TEST_F(BoundingEngineTest, TextFieldInAComparison)
{
    struct Case {
        USHORT TextType;
        std::u16string Text;
        LONG Kind; // 0: equal, 1: not equal or not read
    };
    const std::vector<Case> cases = {
        {0xA006, u"/var/tmp/x", 0},  {0x2006, u"/var/tmp/x", 0}, {0x2006, u"/var/tmp/y", 1},
        {0x2006, u"/var/tmp/x/", 1}, {0x0003, u"/var/tmp/x", 1},
    };
    for (const Case &c : cases) {
        m_Program.Bus().TextType = c.TextType;
        m_Manager.Deliver(51, WriteBoundingChannelFile(
                                  OneSelector(Truth(Op(13, 2, {Field(kFieldText, kOntoText), Text(u"/var/tmp/x")})))));
        TestEvent event(0x10);
        event.SetText(c.Text);
        BoundingDecision decision{};
        decision.Kind = 2;
        EXPECT_EQ(m_Manager.Decide(event, &decision), STATUS_SUCCESS);
        EXPECT_EQ(decision.Kind, c.Kind) << "type 0x" << std::hex << c.TextType << " text "
                                         << std::string(c.Text.begin(), c.Text.end());
    }
}

TEST_F(BoundingEngineTest, OperatorTruth)
{
    struct Case {
        const char *Name;
        BmOpSpec Expression;
        bool Expected;
    };
    const uint8_t invalid = 200;
    const std::vector<Case> cases = {
        {"or evaluates to the non-zero last", Op(4, 1, {Immediate(0), Immediate(0), Immediate(5)}), true},
        {"or of zeros", Op(4, 1, {Immediate(0), Immediate(0)}), false},
        {"and stops at zero", Op(5, 1, {Immediate(3), Immediate(0), OpArg(Op(invalid, 1, {Immediate(1)}))}), false},
        {"and of non-zeros", Op(5, 1, {Immediate(3), Immediate(7)}), true},
        {"not", Op(6, 1, {Immediate(0)}), true},
        {"signed less", Op(7, 2, {Signed(-1), Signed(1)}), true},
        {"unsigned greater", Op(8, 2, {Immediate(~0ull, kOntoUnsigned), Immediate(1, kOntoUnsigned)}), true},
        {"less or equal", Op(9, 2, {Immediate(4), Immediate(4)}), true},
        {"greater or equal", Op(10, 2, {Immediate(3), Immediate(4)}), false},
        {"equal field", Op(11, 2, {Field(kField32, kOnto32), Immediate(42)}), true},
        {"not equal", Op(12, 2, {Immediate(1), Immediate(1)}), false},
        {"string equal ignoring case", Op(14, 2, {Text(u"AbC"), Text(u"abc")}), true},
        {"string equal with case", Op(13, 2, {Text(u"AbC"), Text(u"abc")}), false},
        {"empty needle contained", Op(17, 2, {Text(u""), Text(u"abc")}), true},
        {"upper needle folded", Op(18, 2, {Text(u"ABC"), Text(u"xxabcxx")}), true},
        {"upper needle with case", Op(17, 2, {Text(u"ABC"), Text(u"xxabcxx")}), false},
        {"not contained", Op(19, 2, {Text(u"zz"), Text(u"abc")}), true},
        {"haystack first", Op(21, 2, {Text(u"abcdef"), Text(u"cd")}), true},
        {"null tag needle contained", Op(17, 2, {HostTags(), TagList({0x1800000000AAull})}), true},
        {"null tag haystack", Op(17, 2, {TagList({0x1800000000AAull}), HostTags()}), false},
        {"tag subset", Op(17, 2, {TagList({0x1800000000AAull}), TagList({0x1800000000AAull, 5})}), true},
        {"list member", Op(17, 2, {Immediate(0x20, 11), IdIndex(1)}), true},
        {"list non-member", Op(17, 2, {Immediate(0x21, 11), IdIndex(1)}), false},
        {"begins with", Op(25, 2, {Text(u"abcdef"), Text(u"abc")}), true},
        {"begins with longer needle", Op(25, 2, {Text(u"ab"), Text(u"abc")}), false},
        {"ends with", Op(29, 2, {Text(u"abcdef"), Text(u"DEF")}), false},
        {"ends with ignoring case", Op(30, 2, {Text(u"abcdef"), Text(u"DEF")}), true},
        {"ends with longer needle", Op(29, 2, {Text(u"ef"), Text(u"def")}), false},
        {"present field", Op(34, 1, {Field(kField32, kOnto32)}), true},
        {"absent field", Op(34, 1, {Field(kField64, kOnto32)}), false},
        {"absent negated", Op(35, 1, {Field(kField64, kOnto32)}), true},
        // A record names field ids and types freely: a read the field's type
        // does not allow counts as absent instead of following its value.
        {"text read from a number field", Op(34, 1, {Field(kField32, kOntoText)}), false},
        {"64 bits read from a 32-bit field", Op(34, 1, {Field(kField32, kOntoSigned)}), false},
        {"tags read from a number field", Op(34, 1, {Field(kField32, 0x0800 | 41)}), false},
        {"path into a number field", Op(34, 1, {Path(kField32)}), false},
        {"masked equal", Op(36, 3, {Immediate(0xF0), Immediate(0xF1), Immediate(0xF0)}), true},
        {"masked differ", Op(37, 3, {Immediate(0xF0), Immediate(0xF1), Immediate(0x01)}), true},
        {"nested conditional", Op(0, 1, {Immediate(1), OpArg(Op(6, 1, {Immediate(0)}))}), true},
        {"automaton matches", Op(2, 2, {Automaton({"ab+c"}), Text(u"abbbc")}), true},
        {"automaton over several strings", Op(2, 3, {Automaton({"ab+c"}), Text(u"zz"), Text(u"abc")}), true},
        {"automaton does not match", Op(2, 2, {Automaton({"ab+c"}), Text(u"abd")}), false},
        {"automaton second", Op(3, 2, {Text(u"abc"), Automaton({"ab+c"})}), true},
        // Values are followed as pointers only where they are ones.
        {"a number as automaton", Op(2, 2, {Immediate(3), Text(u"abc")}), false},
        {"a number as list", Op(17, 2, {Immediate(1), Immediate(1234)}), false},
        {"numbers typed as text", Op(17, 2, {Immediate(5, 0x2000 | 7), Immediate(9, 0x2000 | 7)}), false},
        {"numbers typed as tags", Op(17, 2, {Immediate(5, 0x0800 | 7), Immediate(9, 0x0800 | 7)}), false},
        {"numbers typed as buffers", Op(25, 2, {Immediate(5, 0x4000 | 7), Immediate(9, 0x4000 | 7)}), false},
    };
    for (const Case &c : cases) {
        BmConfigSpec config = OneSelector(Truth(c.Expression));
        config.IdList.push_back(UShorts({5, 0x20, 0x30}));
        const BoundingDecision decision = Run(config);
        EXPECT_EQ(m_Last, STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(decision.Kind, c.Expected ? 0 : 1) << c.Name;
        EXPECT_EQ(decision.Priority, c.Expected ? 7 : 3) << c.Name;
    }
    EXPECT_TRUE(m_Errors.Reports().empty());
}

// A configuration's automata run through run caches built with it and freed
// with it; without them (the pool dry at each of the builds' allocations in
// turn) the same decisions.
TEST_F(BoundingEngineTest, AutomataDecideAlikeWithAndWithoutTheirCaches)
{
    struct Case {
        const char *Name;
        BmOpSpec Expression;
        bool Expected;
    };
    const std::vector<Case> cases = {
        {"lean, matches", Op(2, 2, {Automaton({"ab+c"}), Text(u"xxabbbcxx")}), true},
        {"lean, no match", Op(2, 2, {Automaton({"ab+c"}), Text(u"xxabd")}), false},
        {"anchored over strings", Op(2, 3, {Automaton({"^/tmp/[a-z]+$"}), Text(u"/tmp/x"), Text(u"y")}), false},
        {"alternation second", Op(3, 2, {Text(u"run wget now"), Automaton({"curl|wget"})}), true},
        {"units above 255", Op(2, 2, {Automaton({"caf\u00e9"}), Text(u"un caf\u00e9")}), true},
    };
    qv::testing::PoolCounters counters;
    for (LONG allocations = -1; allocations < 6; ++allocations) {
        SCOPED_TRACE(allocations);
        for (const Case &c : cases) {
            BmConfigSpec config = OneSelector(Truth(c.Expression));
            BoundingDecision decision{};
            {
                const qv::testing::ExhaustedCachePool pool(allocations);
                decision = Run(config);
            }
            EXPECT_EQ(m_Last, STATUS_SUCCESS) << c.Name;
            EXPECT_EQ(decision.Kind, c.Expected ? 0 : 1) << c.Name;
            if (allocations < 1) {
                // Only the configuration in force holds caches.
                EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE) != 0, allocations < 0) << c.Name;
            }
        }
    }
    EXPECT_TRUE(m_Errors.Reports().empty());
}

TEST_F(BoundingEngineTest, LimitsAndFailures)
{
    // A chain of true conditionals reuses its frames but spends steps.
    BmOpSpec chain = Op(6, 1, {Immediate(0)});
    for (int i = 0; i < 4; ++i) {
        chain = Op(0, 1, {Immediate(1), OpArg(chain)});
    }
    struct Case {
        const char *Name;
        BmConfigSpec Config;
        LONG Kind;
        USHORT Priority;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"depth 0 gives the default node", OneSelector(Truth(Op(6, 1, {Immediate(0)})), {0x10}, 0), 2, 0, nullptr},
        {"step budget", OneSelector(chain, {0x10}, 2), 1, 0, "MaxIteration exceeded"},
        {"out of stack", OneSelector(Op(4, 1, {Immediate(0), Immediate(0), Immediate(5)}), {0x10}, 2), 1, 0,
         "Out of stack"},
        {"false condition without else", OneSelector(Op(0, 1, {Immediate(0), Decide(102, 7)})), 2, 0, nullptr},
        {"list operand", OneSelector(Truth(Op(17, 2, {Immediate(3), UShorts({3})}))), 1, 0, "Invalid ArgType 4"},
        {"invalid operator", OneSelector(Truth(Op(200, 1, {Immediate(3)}))), 1, 0, "Invalid operator c8"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        const BoundingDecision decision = Run(c.Config);
        EXPECT_EQ(decision.Kind, c.Kind) << c.Name;
        EXPECT_EQ(decision.Priority, c.Priority) << c.Name;
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << c.Name;
        }
    }
    EXPECT_TRUE(m_Errors.Reports().empty());
}

TEST_F(BoundingEngineTest, RecordsRefusedAsAWhole)
{
    struct Case {
        const char *Name;
        BmConfigSpec Config;
        bool Accepted;
    };
    BmConfigSpec badIndex = OneSelector(Truth(Op(6, 1, {Immediate(0)})));
    badIndex.Selectors[0].IdListIndex = 5;
    BmConfigSpec notUShorts = OneSelector(Truth(Op(6, 1, {Immediate(0)})));
    notUShorts.IdList[0] = Immediate(0x10);
    BmConfigSpec version = OneSelector(Truth(Op(6, 1, {Immediate(0)})));
    version.Version = 2;
    BmConfigSpec deep = OneSelector(Truth(Op(6, 1, {Immediate(0)})), {0x10}, BM_MAX_STACK_DEPTH + 1);
    BmConfigSpec floating = OneSelector(Truth(Op(11, 2, {Immediate(1, 72), Immediate(1)})));
    BmConfigSpec automaton = OneSelector(Truth(Op(2, 2, {Immediate(0), Text(u"x")})));
    automaton.Selectors[0].Root.Args[0].Op->Args[0] = [] {
        BmArgSpec bad;
        bad.ArgType = 3;
        bad.Bytes = {1, 2, 3, 4};
        return bad;
    }();
    const std::vector<Case> cases = {
        {"last event id", OneSelector(Truth(Op(6, 1, {Immediate(0)})), {BM_EVENT_SELECTOR_COUNT - 1}), true},
        {"event id beyond the table", OneSelector(Truth(Op(6, 1, {Immediate(0)})), {BM_EVENT_SELECTOR_COUNT}), false},
        {"id list index out of range", badIndex, false},
        {"id list entry not UShorts", notUShorts, false},
        {"record version", version, false},
        {"floating point immediate", floating, false},
        {"stack deeper than any evaluation may take", deep, false},
        {"an automaton that does not validate", automaton, false},
    };
    // A refused file keeps the slot's previous content.
    for (const Case &c : cases) {
        BoundingManager *manager = m_Manager.Get();
        BoundingEngine *before = manager->ReferenceCurrentEngine();
        const BoundingConfig *previous = before != nullptr ? before->Slots[2] : nullptr;
        ReleaseBoundingEngine(before);
        const size_t reports = m_Errors.Reports().size();
        m_Manager.Deliver(52, WriteBoundingChannelFile(c.Config));
        BoundingEngine *engine = manager->ReferenceCurrentEngine();
        ASSERT_NE(engine, nullptr) << c.Name;
        EXPECT_EQ(engine->Slots[2] != previous && engine->Slots[2] != nullptr, c.Accepted) << c.Name;
        if (!c.Accepted) {
            EXPECT_EQ(engine->Slots[2], previous) << c.Name;
            ASSERT_EQ(m_Errors.Reports().size(), reports + 1) << c.Name;
            EXPECT_EQ(m_Errors.Reports().back().Line, 730u) << c.Name;
            EXPECT_EQ(m_Errors.Reports().back().Parameters[2], 5u) << c.Name;
        }
        ReleaseBoundingEngine(engine);
    }
}

TEST_F(BoundingEngineTest, MergeOfSelectors)
{
    struct Case {
        const char *Name;
        BmArgSpec First;
        BmArgSpec Second;
        LONG Kind;
        USHORT Priority;
        ULONG64 Flags;
    };
    const std::vector<Case> cases = {
        {"higher priority wins, flags merge masked", Decide(102, 5, 0x01), Decide(101, 3, 0xE0), 0, 5, 0x81},
        {"kind 2 loses", Decide(103, 9), Decide(102, 1), 0, 1, 0},
        {"equal priority keeps kind 1", Decide(102, 4), Decide(101, 4), 1, 4, 0},
        {"equal priority, equal kinds", Decide(102, 4, 0x2), Decide(102, 4, 0x4), 0, 4, 0x6},
    };
    for (const Case &c : cases) {
        BmConfigSpec config = OneSelector(Op(5, 1, {c.First}));
        BmSelectorSpec second;
        second.Root = Op(5, 1, {c.Second});
        config.Selectors.push_back(second);
        const BoundingDecision decision = Run(config);
        EXPECT_EQ(decision.Kind, c.Kind) << c.Name;
        EXPECT_EQ(decision.Priority, c.Priority) << c.Name;
        EXPECT_EQ(decision.OriginFlags, c.Kind == 1 ? decision.OriginFlags : c.Flags) << c.Name;
    }
}

TEST_F(BoundingEngineTest, SelectorsMatchClassAndFlag)
{
    BmConfigSpec config = OneSelector(Op(5, 1, {Decide(102, 6)}));
    config.Selectors[0].Class = 9;
    config.Selectors[0].Flag = 3; // any non-zero flag counts as 1
    m_Manager.Deliver(50, WriteBoundingChannelFile(config));
    TestEvent event(0x10);
    BoundingDecision decision{};
    ASSERT_EQ(m_Manager.Decide(event, &decision, 9, 1), STATUS_SUCCESS);
    EXPECT_EQ(decision.Priority, 6);
    // Another class: no selector takes part, the event is bounded by the merge.
    decision = BoundingDecision{};
    ASSERT_EQ(m_Manager.Decide(event, &decision, 8, 1), STATUS_SUCCESS);
    EXPECT_EQ(decision.Kind, 1);
    // An event id without selectors: kind 1, the other fields untouched.
    TestEvent other(0x11);
    decision = BoundingDecision{};
    decision.Priority = 77;
    ASSERT_EQ(m_Manager.Decide(other, &decision, 9, 1), STATUS_SUCCESS);
    EXPECT_EQ(decision.Kind, 1);
    EXPECT_EQ(decision.Priority, 77);
}

// Payload strings can start at an odd offset; the search reads them unaligned
// (UBSan reports a misaligned load otherwise).
TEST(KmpFindTest, UnitsAtOddOffsets)
{
    const std::u16string hay = u"Program Files\\Tool";
    const std::u16string needle = u"files";
    alignas(2) UCHAR storage[2 * 64 + 1] = {};
    UCHAR *hayAt = storage + 1;
    UCHAR *needleAt = storage + 1 + 2 * 40;
    memcpy(hayAt, hay.data(), hay.size() * 2);
    memcpy(needleAt, needle.data(), needle.size() * 2);
    const auto *h = reinterpret_cast<const WCHAR *>(hayAt);
    const auto *n = reinterpret_cast<const WCHAR *>(needleAt);
    EXPECT_EQ(KmpFindWide(h, hay.size(), n, needle.size(), true), 8);
    EXPECT_EQ(KmpFindWide(h, hay.size(), n, needle.size(), false), -1);
    EXPECT_EQ(KmpFindBytes(hayAt, 4, needleAt, 0, false), 0);
}

} // namespace
