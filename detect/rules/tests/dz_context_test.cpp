// An ExecutionContext prepared from an assembled configuration: its
// registers, window, frames and temporaries follow the configuration, and
// releasing it returns every block.

#include <gtest/gtest.h>

#include "detect/rules/darozazozu_numeric.h"
#include "detect/rules/tests/dz_context_fixture.h"
#include "runtime/testing/pool_counters.h"

namespace {

TEST(DzContext, PreparedFromAnAssembledConfiguration)
{
    qv::testing::PoolCounters pool;
    {
        dztest::ContextFixture fixture(dztest::ReadText(dztest::SourcePath("v7.dz")), 7);
        ASSERT_EQ(fixture.Status(), STATUS_SUCCESS);
        ExecutionContext &context = fixture.Context();
        EXPECT_EQ(context.m_Registers.m_Count, context.m_Config->RegisterCount);
        EXPECT_EQ(context.m_Stack.Depth(), context.m_Config->InstructionStackDepth);
        EXPECT_EQ(context.m_Temporaries.Count(), 2u);
        EXPECT_TRUE(context.m_Stack.IsEmpty());

        // A computed value lands in a register of the window.
        Register *r = RegisterArray::GetRegister(&context.m_Registers, 1);
        ASSERT_NE(r, nullptr);
        ULONG64 sum = 0;
        ASSERT_EQ(ComputeNumericOperator(RegisterTypeUInt8, DzOperatorPlus7, 250, 10, &sum), STATUS_SUCCESS);
        ASSERT_EQ(WriteNumericResult(r, RegisterTypeUInt8, sum), STATUS_SUCCESS);
        ASSERT_EQ(RegisterArray::SetBaseOffset(&context.m_Registers, 1), STATUS_SUCCESS);
        EXPECT_EQ(RegisterArray::GetRegister(&context.m_Registers, 0)->m_Slots[0], 4u);
    }
    DzReleaseParkedRunStorage();
    EXPECT_EQ(pool.Objects(QV_TAG_REGISTER_SLOTS), 0);
    EXPECT_EQ(pool.InvalidFrees(), 0);
}

} // namespace
