// Every condition type through a whole IfElse: one true, one false and one
// refused operand pair each, the verdict left in register 0 (1 true, 2
// false). Register 1 holds the incoming collection's Inner collections and
// register 2 stays empty; automaton u is "ab" over UTF-16 units, b over bytes.

#include <gtest/gtest.h>

#include <string>

#include "detect/rules/darozazozu_condition.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/tests/dz_run_fixture.h"

namespace {

using dztest::kInnerView;

constexpr NTSTATUS T = 1;
constexpr NTSTATUS F = 2;

struct Case {
    int Type;
    const char *Left;
    const char *Right;
    NTSTATUS Expect; // T, F or the refusal
};

class ConditionTest : public dztest::RunTest {
protected:
    std::string Program(const Case &c)
    {
        static const std::string u = dztest::DfaHex({"ab"}, qvsim::RegexAlphabet::Utf16Units);
        static const std::string b = dztest::DfaHex({"ab"}, qvsim::RegexAlphabet::Bytes);
        return "channel 128\ndfa u x" + u + "\ndfa b x" + b +
               "\nengine 7 0\nconfig 7\nregisters 4\nstack 4\nbehavior 1 0 100 0\n"
               "list Expression:2 IfElse:0\nlist Expression:0\nlist Expression:1\n"
               "ifelse 0 1 2\n"
               "condition " +
               std::to_string(c.Type) + " " + c.Left + " " + c.Right +
               "\nexpression Plus 3:1 3:0 0\nexpression Plus 3:2 3:0 0\nexpression Write 23:[3] 3:0 1\n";
    }
};

static_assert(kInnerView == 37120);

const Case kCases[] = {
    // Untyped numbers.
    {0, "3:5", "3:5", T},
    {0, "3:5", "3:6", F},
    {0, "3:5", "23:[0]", STATUS_INVALID_PARAMETER}, // version-7 selectors are no untyped number
    {1, "3:5", "3:3", T},
    {1, "3:3", "3:5", F},
    {1, "4:abc", "3:1", STATUS_INVALID_PARAMETER},
    {2, "3:5", "3:3", F},
    {2, "3:3", "3:5", T},
    {2, "3:3", "4:abc", STATUS_INVALID_PARAMETER},
    {12, "3:11", "3:3", T},
    {12, "3:8", "3:3", F},
    {12, "6:x01", "3:3", STATUS_INVALID_PARAMETER},
    {13, "3:9", "3:3", T},
    {13, "3:8", "3:3", F},
    {13, "3:8", "4:x", STATUS_INVALID_PARAMETER},
    // Automata.
    {3, "4:xaby", "7:@u", T},
    {3, "4:ba", "7:@u", F},
    {3, "4:ab", "8:1", STATUS_INVALID_PARAMETER},
    {9, "6:x610062007a00", "7:@u", T},
    {9, "6:x62006100", "7:@u", F},
    {9, "6:x61006200", "3:1", STATUS_INVALID_PARAMETER},
    {11, "6:x00616263", "7:@b", T},
    {11, "6:x6261", "7:@b", F},
    {11, "4:ab", "7:@b", STATUS_INVALID_PARAMETER},
    // Existence and registers.
    {4, "23:[0]", "3:0", T},
    {4, "23:[6]", "3:0", F},
    {4, "3:1", "3:0", STATUS_INVALID_PARAMETER},
    {8, "8:1", "3:0", T},
    {8, "8:2", "3:0", F},
    {8, "3:1", "3:0", STATUS_INVALID_PARAMETER},
    // Strings: odd types exact, even types folded.
    {5, "4:abc", "4:abc", T},
    {5, "4:abc", "4:ABC", F},
    {5, "3:1", "4:abc", STATUS_INVALID_PARAMETER},
    {6, "4:abc", "4:ABC", T},
    {6, "4:abc", "4:abd", F},
    {6, "4:abc", "6:x01", STATUS_INVALID_PARAMETER},
    {19, "4:abc", "4:abd", T},
    {19, "4:abd", "4:ABE", F},
    {19, "23:[1]", "4:abc", STATUS_BAD_CONFIGURATION}, // two strings where one is asked
    {20, "4:ABC", "4:abd", T},
    {20, "4:abd", "4:ABC", F},
    {20, "8:2", "4:abc", STATUS_BAD_CONFIGURATION},
    {21, "4:abd", "4:abc", T},
    {21, "4:abc", "4:abc", F},
    {21, "4:abc", "3:1", STATUS_INVALID_PARAMETER},
    {22, "4:ABD", "4:abc", T},
    {22, "4:ABC", "4:abc", F},
    {22, "3:1", "3:1", STATUS_INVALID_PARAMETER},
    {23, "4:abc", "4:abc", T},
    {23, "4:abd", "4:abc", F},
    {23, "4:abc", "3:1", STATUS_INVALID_PARAMETER},
    {24, "4:ABC", "4:abc", T},
    {24, "4:ABD", "4:abc", F},
    {24, "3:1", "4:abc", STATUS_INVALID_PARAMETER},
    {25, "4:abc", "4:abc", T},
    {25, "4:abb", "4:abc", F},
    {25, "4:abc", "3:1", STATUS_INVALID_PARAMETER},
    {26, "4:ABC", "4:abc", T},
    {26, "4:ABB", "4:abc", F},
    {26, "3:1", "4:abc", STATUS_INVALID_PARAMETER},
    {27, "4:abc", "4:ABC", T},
    {27, "4:abc", "4:abc", F},
    {27, "4:abc", "3:1", STATUS_INVALID_PARAMETER},
    {28, "4:abc", "4:abd", T},
    {28, "4:abc", "4:ABC", F},
    {28, "3:1", "4:abc", STATUS_INVALID_PARAMETER},
    {32, "4:", "3:0", T},
    {32, "4:a", "3:0", F},
    {32, "3:1", "3:0", STATUS_INVALID_PARAMETER},
    // Buffers: the shorter equal prefix is smaller.
    {7, "6:x0102", "6:x0102", T},
    {7, "6:x0102", "6:x010200", F},
    {7, "6:x0102", "4:ab", STATUS_INVALID_PARAMETER},
    {10, "23:[4]", "6:x0102", T},
    {10, "23:[4]", "6:x0103", F},
    {10, "3:1", "6:x0102", STATUS_INVALID_PARAMETER},
    {36, "6:x01", "6:x02", T},
    {36, "6:x01", "6:x01", F},
    {36, "4:a", "6:x01", STATUS_INVALID_PARAMETER},
    {37, "6:x0102", "6:x010200", T},
    {37, "6:x", "6:x", F},
    {37, "6:x01", "3:1", STATUS_INVALID_PARAMETER},
    {43, "6:x0102", "6:x0101", T},
    {43, "6:x0102", "6:x010200", F},
    {43, "6:x01", "3:1", STATUS_INVALID_PARAMETER},
    {44, "6:x0102", "6:x0102", T},
    {44, "6:x0102", "6:x010200", F},
    {44, "4:a", "6:x01", STATUS_INVALID_PARAMETER},
    {45, "6:x0102", "6:x010200", T},
    {45, "6:x0102", "6:x0102", F},
    {45, "6:x01", "4:a", STATUS_INVALID_PARAMETER},
    {46, "6:x0102", "6:x0102", T},
    {46, "6:x0103", "6:x010200", F},
    {46, "3:0", "6:x01", STATUS_INVALID_PARAMETER},
    {33, "6:x", "3:0", T},
    {33, "6:x00", "3:0", F},
    {33, "4:", "3:0", STATUS_INVALID_PARAMETER},
    {34, "23:[6]", "3:0", STATUS_BAD_CONFIGURATION},
    {34, "6:x", "3:0", T},
    {34, "23:[4]", "3:0", F},
    // Typed numbers: the first family that takes both operands.
    {29, "0:5", "0:6", T},
    {29, "0:5", "0:5", F},
    {29, "0:5", "4:abc", STATUS_INVALID_PARAMETER},
    {30, "19:-1", "19:-2", T},
    {30, "19:-2", "19:-1", F},
    {30, "6:x01", "0:1", STATUS_INVALID_PARAMETER},
    {31, "2:5", "2:5", T},
    {31, "2:6", "2:5", F},
    {31, "4:a", "4:a", STATUS_INVALID_PARAMETER},
    {38, "23:[0]", "2:5", STATUS_INVALID_PARAMETER}, // two values: no family takes them
    {38, "2:5", "2:5", T},
    {38, "2:5", "2:9", F},
    {39, "22:1", "22:-1", T},
    {39, "3:1", "3:2", F},
    {39, "8:2", "3:1", STATUS_INVALID_PARAMETER},
    {40, "20:-3", "20:2", T},
    {40, "1:3", "1:2", F},
    {40, "3:1", "4:x", STATUS_INVALID_PARAMETER},
    {41, "0:11", "0:3", T},
    {41, "0:8", "0:3", F},
    {41, "0:8", "6:x", STATUS_INVALID_PARAMETER},
    {42, "3:9", "3:3", T},
    {42, "3:8", "3:3", F},
    {42, "12:[3/x0100000000000000]", "3:3", STATUS_INVALID_PARAMETER},
    // Tag collections (tag 7, 9, 11 and the 5..9 match group).
    {14, "12:[]", "3:0", T},
    {14, "12:[3/x0700000000000000]", "3:0", F},
    {14, "4:abc", "3:0", STATUS_INVALID_PARAMETER},
    {15, "12:[3/x0700000000000000,3/x0900000000000000]", "12:[3/x0900000000000000]", T},
    {15, "12:[3/x0700000000000000]", "12:[3/x0900000000000000]", F},
    {15, "12:[3/x0700000000000000]", "4:abc", STATUS_INVALID_PARAMETER},
    {16, "12:[3/x0700000000000000]", "12:[3/x0700000000000000,3/x0900000000000000]", T},
    {16, "12:[3/x0700000000000000,3/x0900000000000000]", "12:[3/x0700000000000000]", F},
    {16, "3:7", "12:[3/x0700000000000000]", STATUS_INVALID_PARAMETER},
    {17, "12:[3/x0700000000000000,3/x0900000000000000]", "12:[3/x0700000000000000]", T},
    {17, "12:[3/x0700000000000000]", "12:[3/x0700000000000000,3/x0900000000000000]", F},
    {17, "12:[3/x0700000000000000]", "8:2", STATUS_INDEX_OUT_OF_BOUNDS},
    {18, "12:[3/x0700000000000000]", "12:[3/x0500000000000000,3/x0900000000000000]", T},
    {18, "12:[3/x0B00000000000000]", "12:[3/x0500000000000000,3/x0900000000000000]", F},
    {18, "6:x07", "12:[3/x0500000000000000]", STATUS_INVALID_PARAMETER},
    // Interface fulfilment.
    {35, "8:1", "3:37120", T},
    {35, "11:0", "3:37120", F},
    {35, "8:2", "3:37120", STATUS_BAD_CONFIGURATION}, // empty register
    {35, "23:[3]", "3:37120", T},
    {35, "8:1", "4:abc", STATUS_BAD_CONFIGURATION},
};

TEST_F(ConditionTest, EveryTypeTrueFalseAndRefused)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.Type) + " " + c.Left + " " + c.Right);
        const NTSTATUS status = Exec(Program(c), m_Event);
        if (c.Expect == T || c.Expect == F) {
            EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
            EXPECT_EQ(Verdict(), static_cast<ULONG64>(c.Expect));
        } else {
            EXPECT_EQ(status, c.Expect) << m_Trace.Text();
            EXPECT_EQ(Reg(0)->m_Count, 0u) << "no list ran after a refused condition";
        }
        m_Trace.Clear();
    }
}

TEST_F(ConditionTest, TypeAboveTheTableIsUnknown)
{
    EXPECT_EQ(Exec(Program({47, "3:0", "3:0", 0}), m_Event), STATUS_BAD_CONFIGURATION);
    EXPECT_NE(m_Trace.Text().find("Unknown Darozazozu Conditional."), std::string::npos);
}

TEST_F(ConditionTest, InterfaceOverASecondCollectionThatDoesNotFulfilIsFalse)
{
    ASSERT_EQ(Exec(Program({35, "8:1", "3:37120", T}), m_Event), STATUS_SUCCESS);
    // Register 3: an Inner collection, then the event (no fulfilment).
    ASSERT_EQ(AppendCcToRegister(Reg(3), Inner({4})), STATUS_SUCCESS);
    ASSERT_EQ(AppendCcToRegister(Reg(3), m_Event), STATUS_SUCCESS);
    DarozazozuCondition condition{35, RegOperand(3), Value(DzValueUint64, kInnerView)};
    BOOLEAN truth = TRUE;
    EXPECT_EQ(EvaluateCondition(&m_Run, &condition, &truth, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(truth);
    Register::Clear(Reg(3));
    ASSERT_EQ(AppendCcToRegister(Reg(3), Inner({4})), STATUS_SUCCESS);
    EXPECT_EQ(EvaluateCondition(&m_Run, &condition, &truth, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(truth);
}

} // namespace
