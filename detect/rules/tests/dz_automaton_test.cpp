// Automaton, join and conversion operators and the extended interpolation
// and capture-group operators, through whole behaviours over the run
// fixture's collection; submatch spans checked against the engine's own
// capture of the same blob.

#include <gtest/gtest.h>

#include <string>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/rules/darozazozu_automaton.h"
#include "detect/rules/darozazozu_expression.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_unicode.h"
#include "detect/rules/tests/dz_run_fixture.h"

namespace {

using dztest::kInnerView;

// Every program: 8 registers, behaviour 1 running list 0.
std::string Program(const std::string &dfas, const std::string &list, const std::string &records)
{
    return "channel 128\n" + dfas + "engine 7 0\nconfig 7\nregisters 8\nstack 4\nbehavior 1 0 1000 0\nlist " + list +
           "\n" + records;
}

std::string Dfa(const std::string &name, const std::string &hex) { return "dfa " + name + " x" + hex + "\n"; }

// A version-7 automaton over the alphabet that needs `interpolants`
// interpolants and ends every input in a match of value 3 (or never).
std::string InterpolatingHex(const char *alphabet, int interpolants, bool matches)
{
    const std::string source =
        std::string("automaton 7\nflags ") + alphabet + "\ncounts " + std::to_string(interpolants) + " 0 0 0\nstate\n" +
        (matches ? "edge accept class 0 -> 3\nedge last default class 0 -> 0\n" : "edge last default class 0 -> 0\n") +
        "end\n";
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &blob, &error)) << error;
    return dztest::Hex(blob);
}

class AutomatonTest : public dztest::RunTest {
protected:
    static std::string Text(size_t n, char c = 'a') { return std::string(n, c); }
};

// ---- Joins ------------------------------------------------------------------------------------

TEST_F(AutomatonTest, JoinStringsJoinsWithTheSeparatorAndRefusesOverflow)
{
    struct Row {
        const char *Setup; // fills register 1
        const char *Result;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"StringSplit 4:a;b;c 4:;", "s:a,b,c", STATUS_SUCCESS},
        {"Write 3:0 3:0", "s:", STATUS_SUCCESS}, // register 1 left empty
        {"StringSplit 4:abc 4:;", "s:abc", STATUS_SUCCESS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Setup);
        ASSERT_EQ(Exec(Program("", "Expression:1 Expression:0",
                               "expression JoinStrings 4:, 8:1 0\nexpression " + std::string(r.Setup) + " " +
                                   (r.Setup[0] == 'W' ? "2" : "1") + "\n"),
                       m_Event),
                  r.Status)
            << m_Trace.Text();
        EXPECT_EQ(Render(0), r.Result);
    }
    // Two strings of 0x4000 units and a one-unit separator: 0x8001 units;
    // without the separator 0x8000 still overflows, 0x7FFF does not.
    for (const auto &[a, b, fits] :
         {std::tuple<size_t, size_t, bool>{0x4000, 0x4000, false}, {0x4000, 0x3FFE, true}, {0x4000, 0x3FFF, false}}) {
        SCOPED_TRACE(std::to_string(a) + "+" + std::to_string(b));
        m_Trace.Clear();
        ASSERT_EQ(Exec(Program("", "Expression:0", "expression Write 3:1 3:0 0\n"), m_Event), STATUS_SUCCESS);
        // The pair goes into the register directly: one literal cannot make
        // two long values of different lengths.
        Register::Clear(Reg(1));
        ReferencedUnicodeString *s = nullptr;
        for (size_t n : {a, b}) {
            const std::u16string text(n, u'a');
            ASSERT_EQ(CreateStringFromConstant(static_cast<USHORT>(n * 2), text.data(), &s), STATUS_SUCCESS);
            ASSERT_EQ(Register::AppendValue(Reg(1), RegisterTypeString, reinterpret_cast<ULONG64>(s)), STATUS_SUCCESS);
            ReferencedUnicodeString::Release(s);
        }
        DarozazozuExpression join{DzOpJoinStrings, StringOperand(u","), RegOperand(1), 0};
        m_Trace.Clear();
        EXPECT_EQ(NT_SUCCESS(EvaluateExpression(&m_Run, &join, nullptr)), fits);
        if (fits) {
            EXPECT_EQ(StringAt(0).size(), a + b + 1);
        } else {
            EXPECT_NE(m_Trace.Text().find("(JoinStrings) The result string would overflow"), std::string::npos);
        }
    }
}

TEST_F(AutomatonTest, BufferJoins)
{
    for (const USHORT op : {USHORT{DzOpJoinLargeUnicodes}, USHORT{DzOpJoinBinaries}}) {
        SCOPED_TRACE(op);
        ASSERT_EQ(Exec(Program("", "Expression:0", "expression Write 3:0 3:0 0\n"), m_Event), STATUS_SUCCESS);
        for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{0x61, 0}, {}, {0x62, 0}}) {
            ReferencedSizedBuffer *b = nullptr;
            ASSERT_EQ(CreateBufferFromConstant(static_cast<ULONG>(bytes.size()), bytes.data(), &b), STATUS_SUCCESS);
            ASSERT_EQ(Register::AppendValue(Reg(1), RegisterTypeBuffer, reinterpret_cast<ULONG64>(b)), STATUS_SUCCESS);
            ReferencedSizedBuffer::Release(b);
        }
        DarozazozuExpression join{op, BufferOperand({0x2c, 0}), RegOperand(1), 0};
        EXPECT_EQ(EvaluateExpression(&m_Run, &join, nullptr), STATUS_SUCCESS) << m_Trace.Text();
        EXPECT_EQ(Render(0), "b:61002c002c006200");
    }
}

// ---- Conversions ------------------------------------------------------------------------------------

TEST_F(AutomatonTest, ConversionsAreAllOrNothing)
{
    ASSERT_EQ(Exec(Program("", "Expression:0", "expression Write 3:1 3:0 0\n"), m_Event), STATUS_SUCCESS);
    // An Inner collection, then the event, which has no InnerView.
    ASSERT_EQ(AppendCcToRegister(Reg(1), Inner({4})), STATUS_SUCCESS);
    ASSERT_EQ(AppendCcToRegister(Reg(1), m_Event), STATUS_SUCCESS);
    DarozazozuExpression toInterface{DzOpConvertCcToInterface, RegOperand(1), Value(DzValueUint64, kInnerView), 0};
    EXPECT_EQ(EvaluateExpression(&m_Run, &toInterface, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Render(0), "empty");
    // Only the Inner collection: one view; back to collections of the
    // Inner format, and of another format none.
    ASSERT_EQ(Register::RemoveAt(Reg(1), 1), STATUS_SUCCESS);
    EXPECT_EQ(EvaluateExpression(&m_Run, &toInterface, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Render(0), "if:37120");
    for (const auto &[format, result] :
         {std::pair<ULONG64, const char *>{dztest::kInner, "cc:2336"}, {dztest::kEvent, "empty"}}) {
        DarozazozuExpression back{DzOpConvertInterfaceToCc, RegOperand(0), Value(DzValueUint64, format), 2};
        EXPECT_EQ(EvaluateExpression(&m_Run, &back, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Render(2), result);
    }
}

// ---- Multi-match ---------------------------------------------------------------------------------------

TEST_F(AutomatonTest, MultiMatchTakesAtMost255Values)
{
    const std::string u = Dfa("u", dztest::DfaHex({"ab", "zz"}, qvsim::RegexAlphabet::Utf16Units));
    for (const auto &[count, status] : {std::pair<int, NTSTATUS>{255, STATUS_SUCCESS},
                                        {256, STATUS_BAD_CONFIGURATION},
                                        {300, STATUS_BAD_CONFIGURATION}}) {
        SCOPED_TRACE(count);
        m_Trace.Clear();
        // count - 1 copies of "q" and one "zz" at the end: a wrapped count
        // would not reach it.
        const std::string records = "expression MultiMatch7 8:1 7:@u 0\n"
                                    "expression ListFill 4:q 2:" +
                                    std::to_string(count - 1) +
                                    " 1\n"
                                    "expression Write 4:zz 3:0 2\n";
        NTSTATUS result = Exec(Program(u, "Expression:1 Expression:2 Expression:0", records), m_Event);
        (void)result;
        // Append the last value to register 1 directly and run the operator.
        ASSERT_EQ(Register::Append(Reg(1), Reg(2)), STATUS_SUCCESS);
        ASSERT_EQ(Reg(1)->m_Count, static_cast<ULONG64>(count));
        const DarozazozuExpression *e =
            reinterpret_cast<const DarozazozuExpression *>(m_Run.m_Config->Expressions.Items);
        EXPECT_EQ(EvaluateExpression(&m_Run, e, nullptr), status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Render(0), "u64:2"); // pattern 1
        } else {
            EXPECT_NE(m_Trace.Text().find("Number of inputs exceeds maximum in MultiMatch7 expression"),
                      std::string::npos);
        }
    }
}

// ---- Submatch against the engine's own capture ---------------------------------------------------------------

TEST_F(AutomatonTest, SubmatchCopiesExactlyTheEnginesCapture)
{
    const std::string cu = dztest::CaptureAbHex("utf16");
    const std::string cb = dztest::CaptureAbHex("bytes");
    std::vector<uint8_t> blob;
    for (size_t i = 0; i < cu.size(); i += 2) {
        blob.push_back(static_cast<uint8_t>(std::stoi(cu.substr(i, 2), nullptr, 16)));
    }
    for (const std::u16string text : {u"ab", u"xxab", u"abab", u"aab", u"ba", u"", u"zzzzzzab"}) {
        // The engine's own capture of the text.
        const auto bytes = static_cast<USHORT>(text.size() * 2);
        const UNICODE_STRING s{bytes, bytes, const_cast<char16_t *>(text.data())};
        const void *strings[1] = {&s};
        const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, 1, strings};
        DfaCapture capture{0, 0, 0, 0};
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        result.CaptureSlotCount = 1;
        result.Captures = &capture;
        ASSERT_EQ(DfaFindMatch(&input, reinterpret_cast<const DfaHeader *>(blob.data()), &result), STATUS_SUCCESS);
        std::u16string expected;
        if ((result.Flags & DfaResultMatched) != 0) {
            expected = text.substr(capture.StartOffset, capture.EndOffset - capture.StartOffset);
        }
        std::string literal = "4:";
        for (char16_t c : text) {
            literal += static_cast<char>(c);
        }
        SCOPED_TRACE(literal);
        ASSERT_EQ(
            Exec(Program(Dfa("cu", cu), "Expression:0", "expression RegexSubmatch " + literal + " 7:@cu 0\n"), m_Event),
            STATUS_SUCCESS)
            << m_Trace.Text();
        EXPECT_EQ(StringAt(0), expected);
        // The extended form reports the same span in bytes.
        ASSERT_EQ(Exec(Program(Dfa("cu", cu), "ExpressionExtended:0",
                               "extended RegexSubmatch7 0 " + literal + " 7:@cu 3:1\n"),
                       m_Event),
                  STATUS_SUCCESS)
            << m_Trace.Text();
        if ((result.Flags & DfaResultMatched) == 0) {
            EXPECT_EQ(Render(0), "empty");
            continue;
        }
        ASSERT_EQ(Render(0), "cc:344");
        auto *indices = reinterpret_cast<IContextCollection *>(Reg(0)->m_Slots[0]);
        CC_ELEMENT entry{};
        ASSERT_EQ(indices->GetElement(0, 0, &entry), STATUS_SUCCESS);
        CC_ELEMENT start{}, end{}, captured{}, whole{};
        ASSERT_EQ(entry.Collection->GetElement(2, 0, &start), STATUS_SUCCESS);
        ASSERT_EQ(entry.Collection->GetElement(0, 0, &end), STATUS_SUCCESS);
        EXPECT_EQ(start.Value, capture.StartOffset * 2u);
        EXPECT_EQ(end.Value, capture.EndOffset * 2u);
        ASSERT_EQ(entry.Collection->GetElement(1, 0, &captured), STATUS_SUCCESS);
        PCUNICODE_STRING got = ReferencedUnicodeString::GetString(captured.String);
        EXPECT_EQ(std::u16string(got->Buffer, got->Length / 2), expected);
        ASSERT_EQ(indices->GetElement(1, 0, &whole), STATUS_SUCCESS);
        EXPECT_EQ(ReferencedUnicodeString::GetString(whole.String)->Length, bytes);
    }
    (void)cb;
}

TEST_F(AutomatonTest, SubmatchIndicesGroupsAndForms)
{
    const std::string dfas = Dfa("cu", dztest::CaptureAbHex("utf16")) + Dfa("cb", dztest::CaptureAbHex("bytes")) +
                             Dfa("c0", dztest::DfaHex({"ab"}, qvsim::RegexAlphabet::Utf16Units)) +
                             Dfa("c2", dztest::CaptureAbHex("utf16", 2));
    struct Row {
        const char *Operator;
        const char *Input;
        const char *Dfa;
        int Groups;
        ULONG64 Format; // 0: no match, the destination cleared
        ULONG Start, End;
    };
    const Row rows[] = {
        {"RegexSubmatch7", "4:xxab", "cu", 1, 0x158, 6, 8},
        {"RegexSubmatchLargeUnicode7", "6:x780078006100620000", "cu", 1, 0x15A, 6, 8},
        {"RegexSubmatchBinary7", "6:x78786162", "cb", 1, 0x15C, 3, 4},
        {"RegexSubmatch7", "4:xxab", "c0", 0, 0x158, 0, 0},
        {"RegexSubmatch7", "4:xxab", "c2", 2, 0x158, 6, 8},
        {"RegexSubmatch7", "4:ba", "cu", 1, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.Operator) + " " + r.Input + " groups " + std::to_string(r.Groups));
        m_Trace.Clear();
        ASSERT_EQ(Exec(Program(dfas, "Expression:0 ExpressionExtended:0",
                               "expression Write 3:9 3:0 0\nextended " + std::string(r.Operator) + " 0 " + r.Input +
                                   " 7:@" + r.Dfa + " 3:" + std::to_string(r.Groups) + "\n"),
                       m_Event),
                  STATUS_SUCCESS)
            << m_Trace.Text();
        if (r.Format == 0) {
            EXPECT_EQ(Render(0), "empty");
            continue;
        }
        ASSERT_EQ(Render(0), "cc:" + std::to_string(r.Format));
        auto *indices = reinterpret_cast<IContextCollection *>(Reg(0)->m_Slots[0]);
        ULONG count = 9;
        ASSERT_EQ(indices->GetElementCount(0, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, static_cast<ULONG>(r.Groups));
        for (ULONG g = 0; g < count; ++g) {
            CC_ELEMENT entry{}, start{}, end{};
            ASSERT_EQ(indices->GetElement(0, g, &entry), STATUS_SUCCESS);
            EXPECT_EQ(entry.Collection->GetFormatId(), r.Format - 1);
            ASSERT_EQ(entry.Collection->GetElement(2, 0, &start), STATUS_SUCCESS);
            ASSERT_EQ(entry.Collection->GetElement(0, 0, &end), STATUS_SUCCESS);
            ULONG texts = 9;
            ASSERT_EQ(entry.Collection->GetElementCount(1, &texts), STATUS_SUCCESS);
            if (g == 0) {
                EXPECT_EQ(start.Value, r.Start);
                EXPECT_EQ(end.Value, r.End);
                EXPECT_EQ(texts, 1u);
            } else { // the blob has one group: the second took no part
                EXPECT_EQ(start.Value, 0u);
                EXPECT_EQ(end.Value, 0u);
                EXPECT_EQ(texts, 0u);
            }
        }
    }
}

// ---- Interpolation --------------------------------------------------------------------------------------------

TEST_F(AutomatonTest, InterpolationOperators)
{
    struct Row {
        const char *Operator;
        const char *Alphabet;
        const char *Inputs;
        const char *Interpolants;
        int Needed; // interpolants the automaton uses
        bool Matches;
        const char *Result;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"MultiMatchInterpolate", "utf16", "23:[1]", "5:[x,y]", 2, true, "u64:3", STATUS_SUCCESS},
        {"DFAMatchInterpolate", "utf16", "4:abc", "5:[x]", 1, false, "u64:0", STATUS_SUCCESS},
        {"MultiMatchInterpolateLargeUnicode", "utf16", "16:[x6100]", "16:[x7800]", 1, true, "u64:3", STATUS_SUCCESS},
        {"DFAMatchInterpolateLargeUnicode", "utf16", "23:[4]", "16:[x7800]", 1, true, "u64:3", STATUS_SUCCESS},
        {"MultiMatchInterpolateBinary", "bytes", "23:[4]", "16:[x01,x02]", 2, true, "u64:3", STATUS_SUCCESS},
        {"DFAMatchInterpolateBinary", "bytes", "16:[x01]", "16:[x02]", 1, false, "u64:0", STATUS_SUCCESS},
        // The interpolants reach the engine: too few for the automaton.
        {"MultiMatchInterpolate", "utf16", "4:abc", "5:[x]", 2, true, nullptr, STATUS_DFA_TOO_FEW_INTERPOLANTS},
        // Nothing resolved: the untyped register is refused.
        {"MultiMatchInterpolate", "utf16", "8:6", "5:[x]", 1, true, nullptr, STATUS_OBJECT_TYPE_MISMATCH},
        {"MultiMatchInterpolate", "utf16", "4:abc", "8:6", 1, true, nullptr, STATUS_OBJECT_TYPE_MISMATCH},
        {"MultiMatchInterpolateBinary", "bytes", "4:abc", "16:[x02]", 1, true, nullptr, STATUS_INVALID_PARAMETER},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.Operator) + " " + r.Inputs + " " + r.Interpolants);
        m_Trace.Clear();
        const std::string dfa = Dfa("i", InterpolatingHex(r.Alphabet, r.Needed, r.Matches));
        const NTSTATUS status = Exec(Program(dfa, "Expression:0 ExpressionExtended:0",
                                             "expression Write 3:9 3:0 0\nextended " + std::string(r.Operator) +
                                                 " 0 7:@i " + r.Inputs + " " + r.Interpolants + "\n"),
                                     m_Event);
        EXPECT_EQ(status, r.Status) << m_Trace.Text();
        if (r.Result != nullptr) {
            EXPECT_EQ(Render(0), r.Result);
        }
    }
}

TEST_F(AutomatonTest, InterpolationTakesAtMost255InputsAndInterpolants)
{
    const std::string dfa = Dfa("i", InterpolatingHex("utf16", 1, true));
    for (const auto &[inputs, interpolants, message] :
         {std::tuple<int, int, const char *>{255, 255, nullptr},
          {256, 1, "Number of inputs exceeds maximum in MultiMatchInterpolate expression"},
          {1, 256, "Number of interpolants exceeds maximum in MultiMatchInterpolate expression"}}) {
        SCOPED_TRACE(std::to_string(inputs) + " " + std::to_string(interpolants));
        m_Trace.Clear();
        const NTSTATUS status = Exec(Program(dfa, "Expression:0 Expression:1 ExpressionExtended:0",
                                             "expression ListFill 4:a 2:" + std::to_string(inputs) +
                                                 " 1\nexpression ListFill 4:x 2:" + std::to_string(interpolants) +
                                                 " 2\nextended MultiMatchInterpolate 0 7:@i 8:1 8:2\n"),
                                     m_Event);
        if (message == nullptr) {
            EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
            EXPECT_EQ(Render(0), "u64:3");
        } else {
            EXPECT_EQ(status, STATUS_BAD_CONFIGURATION);
            EXPECT_NE(m_Trace.Text().find(message), std::string::npos) << m_Trace.Text();
        }
    }
}

// A version-7 automaton that searches for "/home/", matches interpolant 0
// into a register there and counts every later unit down: it matches (7)
// the inputs that end in the interpolant right after "/home/". Every unit
// after it runs a list, which no table cell holds.
std::string HomeHex(const char *alphabet)
{
    std::string source = std::string("automaton 7\nflags ") + alphabet + " wide\ncounts 1 1 1 0\n";
    const std::string word = "/home/";
    const int first[] = {0, 2, 5, 8, 11, 14, 16};
    for (size_t k = 0; k < word.size(); ++k) {
        source += "state\n";
        if (k + 1 == word.size()) {
            source += "edge instr class 47 -> 0\n";
        } else {
            source += "edge class " + std::to_string(int{word[k]}) + " -> " + std::to_string(first[k + 1]) + "\n";
            source += word[k] != '/' ? "edge class 47 -> 2\n" : "";
        }
        source += "edge last default class 0 -> 0\n";
    }
    source += "state\nedge accept instr class 0 -> 4\nedge last default instr class 0 -> 2\n"
              "instr 11 0 0 0\ninstr EndList =16 0\ninstr 13 0 0 0\ninstr EndList =16 0\n"
              "instr 14 0 0 0\ninstr EndList =7 0\nend\n";
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &blob, &error)) << error;
    return dztest::Hex(blob);
}

// A buffer operand of the bytes of `text`, or of its UTF-16 units.
std::string BufferOf(const std::string &text, bool wide)
{
    std::vector<uint8_t> bytes;
    for (const char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        if (wide) {
            bytes.push_back(0);
        }
    }
    return "16:[x" + dztest::Hex(bytes) + "]";
}

// The interpolation operators' automata get run caches when the program is
// loaded, and every operator answers through them as without them (left
// aside, or not built for want of memory): the same result or failure.
TEST_F(AutomatonTest, InterpolationOperatorsAnswerAlikeWithAndWithoutTheProgramsCaches)
{
    struct Row {
        const char *Operator;
        std::string Hex;
        std::string Inputs;
        std::string Interpolants;
        const char *Result;
        NTSTATUS Status;
    };
    const std::string home16 = HomeHex("utf16");
    const std::string home8 = HomeHex("bytes");
    const Row rows[] = {
        {"MultiMatchInterpolate", home16, "5:[/usr/lib/x,/home/alice]", "5:[alice]", "u64:7", STATUS_SUCCESS},
        {"DFAMatchInterpolate", home16, "4:/srv/home/alice/.ssh", "5:[alice]", "u64:0", STATUS_SUCCESS},
        {"MultiMatchInterpolate", home16, "4:/home/bob", "5:[alice,bob]", "u64:0", STATUS_SUCCESS},
        {"MultiMatchInterpolateLargeUnicode", home16, BufferOf("/var/home/alice", true), BufferOf("alice", true),
         "u64:7", STATUS_SUCCESS},
        {"DFAMatchInterpolateLargeUnicode", home16, BufferOf("/home/alicia", true), BufferOf("alice", true), "u64:0",
         STATUS_SUCCESS},
        {"MultiMatchInterpolateBinary", home8, BufferOf("/x/home/alice", false), BufferOf("alice", false), "u64:7",
         STATUS_SUCCESS},
        {"DFAMatchInterpolateBinary", home8, BufferOf("/home/", false), BufferOf("alice", false), "u64:0",
         STATUS_SUCCESS},
        // A lean table (no lists), and too few interpolants for the automaton.
        {"MultiMatchInterpolate", InterpolatingHex("utf16", 2, true), "23:[1]", "5:[x,y]", "u64:3", STATUS_SUCCESS},
        {"MultiMatchInterpolate", InterpolatingHex("utf16", 2, true), "4:abc", "5:[x]", nullptr,
         STATUS_DFA_TOO_FEW_INTERPOLANTS},
        {"MultiMatchInterpolateBinary", InterpolatingHex("bytes", 1, true), BufferOf("abc", false), "16:[x02]", "u64:3",
         STATUS_SUCCESS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.Operator) + " " + r.Inputs + " " + r.Interpolants);
        const std::string program = Program(Dfa("i", r.Hex), "Expression:0 ExpressionExtended:0",
                                            "expression Write 3:9 3:0 0\nextended " + std::string(r.Operator) +
                                                " 0 7:@i " + r.Inputs + " " + r.Interpolants + "\n");
        m_Trace.Clear();
        m_Uncached = false;
        EXPECT_EQ(Exec(program, m_Event), r.Status) << m_Trace.Text();
        const std::string cachedResult = Render(0);
        if (r.Result != nullptr) {
            EXPECT_EQ(cachedResult, r.Result);
        }
        EXPECT_EQ(m_Object->AutomatonCaches()->Count(), 1u);
        m_Uncached = true;
        EXPECT_EQ(Exec(program, m_Event), r.Status) << m_Trace.Text();
        EXPECT_EQ(Render(0), cachedResult);
        m_Uncached = false;
        {
            const qv::testing::ExhaustedCachePool pool;
            EXPECT_EQ(Exec(program, m_Event), r.Status) << m_Trace.Text();
        }
        EXPECT_EQ(m_Object->AutomatonCaches()->Count(), 0u);
        EXPECT_EQ(Render(0), cachedResult);
    }
}

// ---- Expression edges that need more than one record ------------------------------------------------------------

TEST_F(AutomatonTest, ExpressionEdges)
{
    ASSERT_EQ(Exec(Program("", "Expression:0", "expression StringSplit 4:a;b;c 4:; 1\n"), m_Event), STATUS_SUCCESS);
    // Operator 62 is beyond the table (the loader refuses it in a file).
    DarozazozuExpression beyond{62, Value(DzValueUint64, 1), Value(DzValueUint64, 1), 0};
    EXPECT_EQ(EvaluateExpression(&m_Run, &beyond, nullptr), STATUS_BAD_CONFIGURATION);
    EXPECT_NE(m_Trace.Text().find("Invalid Darozazozu Operator"), std::string::npos);
    // Two strings of 0x8000 bytes: the 16-bit room wraps and the append fails.
    const std::u16string half(0x4000, u'a');
    DarozazozuExpression concat{DzOpConcat, StringOperand(half), StringOperand(half), 0};
    EXPECT_EQ(EvaluateExpression(&m_Run, &concat, nullptr), STATUS_BUFFER_TOO_SMALL);
    const std::u16string less(0x3FFF, u'a');
    DarozazozuExpression fits{DzOpConcat, StringOperand(half), StringOperand(less), 0};
    EXPECT_EQ(EvaluateExpression(&m_Run, &fits, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(StringAt(0).size(), 0x7FFFu);
    // Copy into element 1 of a string vector; beyond the end; into numbers.
    DarozazozuExpression into{DzOpCopy, StringOperand(u"B"), Value(DzValueVectorElement, 1), 1};
    EXPECT_EQ(EvaluateExpression(&m_Run, &into, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Render(1), "s:a|B|c");
    into.Right.Payload = 3;
    EXPECT_EQ(EvaluateExpression(&m_Run, &into, nullptr), STATUS_INDEX_OUT_OF_BOUNDS);
    into.Left = BufferOperand({1});
    into.Right.Payload = 0;
    EXPECT_EQ(EvaluateExpression(&m_Run, &into, nullptr), STATUS_INVALID_PARAMETER);
    DarozazozuExpression empty{DzOpCopy, StringOperand(u"B"), Value(DzValueVectorElement, 0), 6};
    EXPECT_EQ(EvaluateExpression(&m_Run, &empty, nullptr), STATUS_BAD_CONFIGURATION);
    // A 3-byte buffer is no UTF-16 text.
    m_Trace.Clear();
    DarozazozuExpression odd{DzOpUtf16BufferToString, BufferOperand({1, 2, 3}), Value(DzValueUint64, 0), 0};
    EXPECT_EQ(EvaluateExpression(&m_Run, &odd, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_NE(m_Trace.Text().find("Buffer size not aligned for UTF16 conversion"), std::string::npos);
}

} // namespace
