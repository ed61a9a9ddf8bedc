// Every expression operator through a whole behaviour: a result row each
// and a failure row where one is named, the result in register 0. Before
// the operator the program fills register 1 with the incoming strings
// ("abc", "xyz"), 2 with its buffer (01 02), 3 with its two Inner
// collections, 4 with its numbers (5, 9) and 5 with the Inner collections
// viewed as InnerView, 7 with the first of those views; 6 stays empty. Automaton u is "ab" over UTF-16
// units, b "ab" over bytes.

#include <gtest/gtest.h>

#include <string>

#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/rules/darozazozu_expression.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_run_caches.h"
#include "detect/rules/tests/dz_run_fixture.h"

namespace {

struct Case {
    const char *Operator;
    const char *Left;
    const char *Right;
    const char *Result; // register 0 rendered, or null for a failure
    NTSTATUS Failure = STATUS_SUCCESS;
};

class ExpressionTest : public dztest::RunTest {
protected:
    static std::string Program(const std::string &op, const std::string &left, const std::string &right)
    {
        static const std::string u = dztest::DfaHex({"ab"}, qvsim::RegexAlphabet::Utf16Units);
        static const std::string b = dztest::DfaHex({"ab"}, qvsim::RegexAlphabet::Bytes);
        static const std::string cu = dztest::CaptureAbHex("utf16");
        static const std::string cb = dztest::CaptureAbHex("bytes");
        return "channel 128\ndfa u x" + u + "\ndfa b x" + b + "\ndfa cu x" + cu + "\ndfa cb x" + cb +
               "\nengine 7 0\nconfig 7\nregisters 8\nstack 4\nbehavior 1 0 200 0\n"
               "list Expression:1 Expression:2 Expression:3 Expression:4 Expression:5 Expression:6 Expression:0\n"
               "expression " +
               op + " " + left + " " + right +
               " 0\n"
               "expression Write 23:[1] 3:0 1\nexpression Write 23:[4] 3:0 2\n"
               "expression Write 23:[3] 3:0 3\nexpression Write 23:[0] 3:0 4\n"
               "expression ConvertCcToInterface 8:3 3:37120 5\nexpression ListIndex 8:5 2:0 7\n";
    }
};

const Case kCases[] = {
    {"Plus", "3:2", "3:3", "u64:5"},
    {"Plus", "3:1", "4:a", nullptr, STATUS_INVALID_PARAMETER},
    {"Minus", "3:1", "3:2", "u64:18446744073709551615"},
    {"Minus", "6:x01", "3:2", nullptr, STATUS_INVALID_PARAMETER},
    {"Concat", "4:ab", "4:cd", "s:abcd"},
    {"Concat", "3:1", "4:cd", nullptr, STATUS_INVALID_PARAMETER},
    {"RegexSubmatch", "4:zz", "7:@cu", "s:"},
    {"RegexSubmatch", "4:xxaby", "7:@cu", "s:b"}, // the automaton opens its capture after the a,
    {"RegexSubmatch", "4:ab", "8:1", nullptr, STATUS_INVALID_PARAMETER},
    {"StringVectorIndex", "23:[1]", "3:1", "s:xyz"},
    {"StringVectorIndex", "23:[1]", "3:2", nullptr, STATUS_INDEX_OUT_OF_BOUNDS},
    {"Copy", "8:1", "8:0", "s:abc|xyz"},
    {"Copy", "18:7", "3:0", "u16:7"},
    {"Copy", "3:1", "3:0", nullptr, STATUS_BAD_CONFIGURATION},
    {"InitializeVector", "3:2", "14:5", "s:|"},
    {"InitializeVector", "3:2", "14:16", "b:|"},
    {"InitializeVector", "3:4294967296", "14:5", nullptr, STATUS_INTEGER_OVERFLOW},
    {"InitializeVector", "3:1048577", "14:5", nullptr, STATUS_INTEGER_OVERFLOW}, // above the fill cap
    {"InitializeVector", "3:2", "3:5", nullptr, STATUS_BAD_CONFIGURATION},
    {"InitializeVector", "3:2", "14:4", nullptr, STATUS_BAD_CONFIGURATION},
    {"MultiMatch", "23:[1]", "7:@u", "u64:1"},
    {"MultiMatch", "4:zz", "7:@u", "u64:0"},
    {"MultiMatch", "23:[1]", "8:1", nullptr, STATUS_INVALID_PARAMETER},
    {"RegexSubmatchLargeUnicode", "6:x6100", "7:@cu", "b:"},
    {"RegexSubmatchLargeUnicode", "6:x7a0061006200", "7:@cu", "b:6200"},
    {"RegexSubmatchLargeUnicode", "6:x6100", "3:1", nullptr, STATUS_INVALID_PARAMETER},
    {"RegexSubmatchBinary", "6:x61", "7:@cb", "b:"},
    {"RegexSubmatchBinary", "6:x00616263", "7:@cb", "b:62"},
    {"RegexSubmatchBinary", "4:a", "7:@cb", nullptr, STATUS_INVALID_PARAMETER},
    {"LargeUnicodeVectorIndex", "23:[4]", "3:0", "b:0102"},
    {"LargeUnicodeVectorIndex", "23:[4]", "3:1", nullptr, STATUS_INDEX_OUT_OF_BOUNDS},
    {"BinaryVectorIndex", "23:[4]", "3:0", "b:0102"},
    {"BinaryVectorIndex", "4:a", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"MultiMatchLargeUnicode", "6:x7a0061006200", "7:@u", "u64:1"},
    {"MultiMatchLargeUnicode", "6:x6100", "7:@u", "u64:0"},
    {"MultiMatchLargeUnicode", "6:x6100", "4:a", nullptr, STATUS_INVALID_PARAMETER},
    {"MultiMatchBinary", "6:x006162", "7:@b", "u64:1"},
    {"MultiMatchBinary", "23:[4]", "7:@b", "u64:0"},
    {"MultiMatchBinary", "4:ab", "7:@b", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseRightShift", "3:256", "3:4", "u64:16"},
    {"BitwiseRightShift", "3:256", "3:64", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseLeftShift", "3:3", "3:63", "u64:9223372036854775808"},
    {"BitwiseLeftShift", "3:1", "3:64", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseAnd", "3:12", "3:10", "u64:8"},
    {"BitwiseOr", "3:12", "3:10", "u64:14"},
    {"ConvertToTagCollection", "23:[0]", "3:0", "tags:2"},
    {"ConvertToTagCollection", "4:abc", "3:0", nullptr, STATUS_BAD_CONFIGURATION},
    {"Multiply", "0:6", "0:7", "u8:42"},
    {"Multiply", "0:6", "4:a", nullptr, STATUS_INVALID_PARAMETER},
    {"Divide", "2:7", "2:2", "u32:3"},
    {"Modulo", "20:-7", "20:4", "i16:-3"},
    {"StringToUpper", "4:abc", "3:0", "s:ABC"},
    {"StringToUpper", "3:1", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"StringToLower", "4:ABC", "3:0", "s:abc"},
    {"SignedRightShift", "19:-8", "0:1", "i8:-4"},
    {"SignedRightShift", "0:8", "0:1", nullptr, STATUS_INVALID_PARAMETER},
    {"CastToSigned", "0:200", "3:19", "i8:-56"},
    {"CastToSigned", "4:a", "3:19", nullptr, STATUS_INVALID_PARAMETER},
    {"CastToUnsigned", "19:-1", "3:0", "u8:255"},
    {"CastSignExtend", "19:-1", "3:22", "i64:-1"},
    {"CastZeroExtend", "0:255", "3:3", "u64:255"},
    {"CastTruncate", "2:300", "3:0", "u8:44"},
    {"CastSaturate", "2:300", "3:0", "u8:255"},
    {"IntegerToString", "2:255", "3:16", "s:FF"},
    {"IntegerToString", "2:255", "3:3", nullptr, STATUS_INVALID_PARAMETER},
    {"IntegerToLargeUnicode", "2:10", "3:10", "b:31003000"},
    {"IntegerToAscii", "2:10", "3:2", "b:31303130"},
    {"Negate", "19:5", "3:0", "i8:-5"},
    {"Negate", "0:5", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseNot", "0:0", "3:0", "u8:255"},
    {"BitwiseXor", "0:12", "0:10", "u8:6"},
    {"StringSplit", "4:a,b", "4:,", "s:a|b"},
    {"StringSplit", "4:a,b", "3:1", nullptr, STATUS_INVALID_PARAMETER},
    {"StringToUtf16Buffer", "4:ab", "3:0", "b:61006200"},
    {"StringToUtf16Buffer", "6:x61", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"Utf16BufferToString", "6:x61006200", "3:0", "s:ab"},
    {"Utf16BufferToString", "6:x616263", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"ListCount", "8:1", "3:0", "u32:2"},
    {"ListCount", "8:6", "3:0", "u32:0"},
    {"ListCount", "3:1", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"ListIndex", "8:1", "2:1", "s:xyz"},
    {"ListIndex", "8:1", "2:2", nullptr, STATUS_INVALID_PARAMETER},
    {"ListFill", "4:a", "2:3", "s:a|a|a"},
    {"ListFill", "8:4", "2:2", "u32:5|5"},
    {"ListFill", "4:a", "2:0", "empty"},
    {"ListFill", "4:a", "2:4294967295", nullptr, STATUS_INTEGER_OVERFLOW},
    {"ListIntersectSize", "8:1", "8:1", "u32:2"},
    {"ListIntersectSize", "8:1", "8:6", "u32:0"},
    {"ListIntersectSize", "8:1", "8:4", nullptr, STATUS_OBJECT_TYPE_MISMATCH},
    {"Write", "23:[0]", "3:0", "u32:5|9"},
    {"Write", "4:q", "3:0", "s:q"},
    {"ConvertCcToInterface", "8:3", "3:37120", "if:37120|37120"},
    {"ConvertCcToInterface", "11:0", "3:37120", "empty"}, // the event does not fulfil it
    {"ConvertCcToInterface", "23:[3]", "3:37120", "if:37120|37120"},
    {"ConvertCcToInterface", "8:3", "4:a", nullptr, STATUS_BAD_CONFIGURATION},
    {"ConvertCcToInterface", "8:6", "3:37120", nullptr, STATUS_BAD_CONFIGURATION},
    {"ConvertInterfaceToCc", "8:5", "3:2336", "cc:2336|2336"},
    {"ConvertInterfaceToCc", "8:5", "3:2320", "empty"},
    {"ConvertInterfaceToCc", "8:3", "3:2336", nullptr, STATUS_OBJECT_TYPE_MISMATCH},
    {"GetCcFormatId", "11:0", "3:0", "u64:2320"},
    {"GetCcInterfaceId", "8:7", "3:0", "u64:37120"},
    {"GetCcInterfaceId", "8:5", "3:0", nullptr, STATUS_BAD_CONFIGURATION}, // two interfaces
    {"MultiMatch7", "8:1", "7:@u", "u64:1"},
    {"MultiMatch7", "23:[1]", "7:@u", nullptr, STATUS_INVALID_PARAMETER},
    {"MultiMatchLargeUnicode7", "8:2", "7:@u", "u64:0"},
    {"MultiMatchBinary7", "8:2", "7:@b", "u64:0"},
    {"MultiMatchBinary7", "8:2", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseLeftShift7", "0:1", "0:7", "u8:128"},
    {"BitwiseLeftShift7", "19:1", "0:7", nullptr, STATUS_INVALID_PARAMETER},
    {"BitwiseRightShift7", "0:128", "0:7", "u8:1"},
    {"BitwiseAnd7", "0:12", "0:10", "u8:8"},
    {"BitwiseOr7", "0:12", "0:10", "u8:14"},
    {"Plus7", "0:255", "0:1", "u8:0"},
    {"Minus7", "0:0", "0:1", "u8:255"},
    {"BinaryLength", "6:x010203", "3:0", "u64:3"},
    {"BinaryLength", "4:abc", "3:0", nullptr, STATUS_INVALID_PARAMETER},
    {"JoinStrings", "4:,", "8:1", "s:abc,xyz"},
    {"JoinStrings", "4:,", "8:6", "s:"},
    {"JoinStrings", "4:,", "8:2", nullptr, STATUS_OBJECT_TYPE_MISMATCH},
    {"JoinLargeUnicodes", "6:x2c00", "8:2", "b:0102"},
    {"JoinBinaries", "6:x00", "8:6", "b:"},
    {"JoinBinaries", "6:x00", "8:1", nullptr, STATUS_OBJECT_TYPE_MISMATCH},
};

TEST_F(ExpressionTest, EveryOperatorResultAndFailure)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.Operator) + " " + c.Left + " " + c.Right);
        const NTSTATUS status = Exec(Program(c.Operator, c.Left, c.Right), m_Event);
        if (c.Result != nullptr) {
            EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
            EXPECT_EQ(Render(0), c.Result);
        } else {
            EXPECT_EQ(status, c.Failure) << m_Trace.Text();
        }
        m_Trace.Clear();
    }
}

// The automaton operators' constants get run caches when the program is
// loaded, one per constant an operand names (the program's other
// automata, named by no operand, get none), and every operator answers
// through them as without them (left aside, or not built for want of
// memory): the same result or the same failure.
TEST_F(ExpressionTest, AutomatonOperatorsAnswerAlikeWithAndWithoutTheProgramsCaches)
{
    int compared = 0;
    for (const Case &c : kCases) {
        if (std::string(c.Right).rfind("7:@", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(std::string(c.Operator) + " " + c.Left + " " + c.Right);
        m_Uncached = false;
        const NTSTATUS cached = Exec(Program(c.Operator, c.Left, c.Right), m_Event);
        const std::string cachedResult = Render(0);
        const DzAutomatonCaches *caches = m_Object->AutomatonCaches();
        ASSERT_EQ(caches->Count(), 1u);
        const auto *expression = reinterpret_cast<const DarozazozuExpression *>(m_Run.m_Config->Expressions.Items);
        const void *blob = nullptr;
        ULONG size = 0;
        ASSERT_EQ(ResolveAutomaton(&m_Run, &expression->Right, &blob, &size), STATUS_SUCCESS);
        EXPECT_NE(caches->Find(blob), nullptr);
        EXPECT_EQ(caches->Find(static_cast<const UCHAR *>(blob) + 1), nullptr);
        m_Uncached = true;
        EXPECT_EQ(Exec(Program(c.Operator, c.Left, c.Right), m_Event), cached) << m_Trace.Text();
        EXPECT_EQ(Render(0), cachedResult);
        m_Uncached = false;
        // A load whose caches cannot be built keeps none, and runs uncached.
        {
            const qv::testing::ExhaustedCachePool pool;
            EXPECT_EQ(Exec(Program(c.Operator, c.Left, c.Right), m_Event), cached) << m_Trace.Text();
        }
        EXPECT_EQ(m_Object->AutomatonCaches()->Count(), 0u);
        EXPECT_EQ(Render(0), cachedResult);
        m_Trace.Clear();
        ++compared;
    }
    EXPECT_EQ(compared, 18);
}

} // namespace
