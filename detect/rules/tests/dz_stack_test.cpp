// Frame stack of a run: depth limits, unwinding, returns, replaced and
// re-pushed lists; parameter compatibility, cardinality and the run clock.

#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "detect/rules/darozazozu_stack.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

struct List {
    explicit List(USHORT n) : Instructions(n)
    {
        for (USHORT i = 0; i < n; ++i) {
            Instructions[i] = {1, i};
        }
        Table.Count = n;
        Table.Items = reinterpret_cast<ULONG64>(Instructions.data());
    }
    std::vector<DarozazozuInstruction> Instructions;
    DarozazozuTable Table{};
};

class StackTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(m_Pool.Objects(QV_TAG_COMPUTE_STACK), 0); }
    qv::testing::PoolCounters m_Pool;
    qv::testing::TraceCapture m_Trace;
    List m_A{2}, m_B{1}, m_C{1};
    DarozazozuExtendedExpression m_Call{};
};

TEST_F(StackTest, DepthLimits)
{
    ComputeStack zero;
    EXPECT_EQ(zero.Initialize(0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace.Contains("Need to be at least 1"));

    struct {
        USHORT depth;
        int pushes; // beyond the entry list that succeed
    } cases[] = {{1, 0}, {2, 1}, {5, 4}};
    for (const auto &c : cases) {
        ComputeStack stack;
        ASSERT_EQ(stack.Initialize(c.depth), STATUS_SUCCESS);
        ASSERT_EQ(stack.PushInstructionList(&m_A.Table, 0), STATUS_SUCCESS);
        std::vector<List> lists;
        lists.reserve(c.pushes + 1);
        for (int i = 0; i <= c.pushes; ++i) {
            lists.emplace_back(2);
        }
        for (int i = 0; i < c.pushes; ++i) {
            EXPECT_EQ(stack.PushInstructionList(&lists[i].Table, USHORT(i + 1)), STATUS_SUCCESS) << c.depth;
        }
        EXPECT_EQ(stack.PushInstructionList(&lists[c.pushes].Table, 9), STATUS_BUFFER_TOO_SMALL) << c.depth;
        EXPECT_EQ(stack.PushCall(&lists[c.pushes].Table, 9, 0, &m_Call), STATUS_BUFFER_TOO_SMALL) << c.depth;
        EXPECT_EQ(stack.Top(), c.pushes);
    }
    EXPECT_TRUE(m_Trace.Contains("Instruction exceeded ComputeStack stack depth"));
}

TEST_F(StackTest, RunsUnwindsAndReturns)
{
    ComputeStack stack;
    ASSERT_EQ(stack.Initialize(4), STATUS_SUCCESS);
    const DarozazozuInstruction *at = nullptr;
    EXPECT_EQ(stack.GetCurrentInstruction(&at), 1);
    EXPECT_EQ(stack.UnwindFinishedFrames(), DZ_STATUS_RUN_DONE);
    EXPECT_EQ(stack.ReplaceTopInstructionList(&m_B.Table, 1), STATUS_INVALID_ADDRESS);
    EXPECT_TRUE(m_Trace.Contains("Attempted to replace the top of an empty stack"));

    ASSERT_EQ(stack.PushInstructionList(&m_A.Table, 0), STATUS_SUCCESS);
    // The running list pushed again is not restarted.
    ASSERT_EQ(stack.Advance(), STATUS_SUCCESS);
    ASSERT_EQ(stack.PushInstructionList(&m_A.Table, 0), STATUS_SUCCESS);
    USHORT list = 9, position = 9;
    stack.GetCurrentPosition(&list, &position);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(stack.Top(), 0);

    // Return in the entry list.
    USHORT offset = 0;
    const DarozazozuExtendedExpression *call = nullptr;
    EXPECT_EQ(stack.PopCall(&offset, &call), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Encountered a Return at the top of the stack. Current instruction list: 0"));

    // A pushed (non-function) list resumes the one below when it ends; the
    // window offset is inherited.
    ASSERT_EQ(stack.PushCall(&m_B.Table, 1, 3, &m_Call), STATUS_SUCCESS);
    ASSERT_EQ(stack.PushInstructionList(&m_C.Table, 2), STATUS_SUCCESS);
    EXPECT_EQ(stack.Frame(2).m_RegisterOffset, 3);
    ASSERT_EQ(stack.Advance(), STATUS_SUCCESS);
    EXPECT_EQ(stack.Top(), 1);
    EXPECT_EQ(stack.PopCall(&offset, &call), STATUS_SUCCESS);
    EXPECT_EQ(call, &m_Call);
    EXPECT_EQ(offset, 0);

    // A function body ending without Return.
    ASSERT_EQ(stack.PushCall(&m_B.Table, 1, 2, &m_Call), STATUS_SUCCESS);
    EXPECT_EQ(stack.Advance(), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Function ran out of instructions without calling Return in instruction list 1"));

    // Return outside a call.
    ComputeStack other;
    ASSERT_EQ(other.Initialize(3), STATUS_SUCCESS);
    ASSERT_EQ(other.PushInstructionList(&m_A.Table, 0), STATUS_SUCCESS);
    ASSERT_EQ(other.PushInstructionList(&m_B.Table, 4), STATUS_SUCCESS);
    EXPECT_EQ(other.PopCall(&offset, &call), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Encountered a Return when not in a call. Current instruction list: 4"));
    // Replacing the top advances it and keeps the frame's call record; an
    // empty replacement only unwinds.
    List empty(0);
    ASSERT_EQ(other.ReplaceTopInstructionList(&m_C.Table, 5), STATUS_SUCCESS);
    other.GetCurrentPosition(&list, &position);
    EXPECT_EQ(list, 5);
    EXPECT_EQ(position, 0);
    ASSERT_EQ(other.ReplaceTopInstructionList(&empty.Table, 6), STATUS_SUCCESS);
    EXPECT_EQ(other.Top(), 0);
    EXPECT_EQ(other.AdvanceAndPushInstructionList(&empty.Table, 7), STATUS_SUCCESS);
    EXPECT_EQ(other.AdvanceAndPushInstructionList(&empty.Table, 7), DZ_STATUS_RUN_DONE);
    EXPECT_FALSE(other.IsEmpty()); // the ended entry frame stays as it was
}

TEST(DzParameters, CompatibilityCardinalityAndClock)
{
    const std::pair<ULONG, ULONG> pairs[] = {{0, 1}, {1, 2},  {2, 3},  {3, 4},   {4, 5},   {5, 6},   {6, 7},
                                             {7, 8}, {8, 11}, {9, 12}, {10, 12}, {11, 14}, {12, 13}, {13, 15}};
    int compatible = 0;
    for (ULONG p = 0; p < 16; ++p) {
        for (ULONG r = 0; r < 17; ++r) {
            const bool expected = std::find(std::begin(pairs), std::end(pairs), std::make_pair(p, r)) !=
                                  std::end(pairs);
            EXPECT_EQ(IsParameterTypeCompatible(p, r), expected) << p << "-" << r;
            compatible += expected ? 1 : 0;
        }
    }
    EXPECT_EQ(compatible, 14);

    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    Register reg;
    const bool expect[6][3] = {{false, true, false}, {true, true, false}, {false, true, true},
                               {false, true, true},  {true, true, true},  {true, true, true}};
    for (ULONG64 count = 0; count < 3; ++count) {
        for (ULONG c = 0; c < 6; ++c) {
            EXPECT_EQ(CheckCardinality(&reg, c), expect[c][count]) << c << " " << count;
        }
        ASSERT_EQ(Register::AppendValue(&reg, RegisterTypeUInt8, 1), STATUS_SUCCESS);
    }
    EXPECT_FALSE(CheckCardinality(&reg, 6));
    EXPECT_TRUE(trace.Contains("Invalid cardinality type: 6"));
    Register::Destroy(&reg);

    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    ULONG64 now = 0;
    GetCurrentSystemTime(&now);
    const ULONG64 unix100 = now - 116444736000000000ull;
    EXPECT_GE(unix100 / 10000000, static_cast<ULONG64>(before.tv_sec));
    EXPECT_LE(unix100 / 10000000, static_cast<ULONG64>(before.tv_sec) + 5);
}

} // namespace
