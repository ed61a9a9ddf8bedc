#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/ntstatus.h"

namespace {

// A set of highestBit + 1 bits over caller storage (inline up to 32 bytes,
// else the block), holding the given bits.
struct TestSet {
    DfaBitSet Set{};
    std::vector<UCHAR> Block;

    TestSet(USHORT highestBit, std::initializer_list<ULONG> bits = {})
    {
        Set.HighestBit = highestBit;
        Set.ByteLength = DfaBitSetByteLength(highestBit);
        if (Set.ByteLength > DfaBitSetInlineBytes) {
            Block.assign(Set.ByteLength, 0);
            Set.Data.Block = Block.data();
        }
        for (ULONG bit : bits) {
            UCHAR wasClear = 0;
            EXPECT_EQ(DfaBitSetTestAndSet(&Set, bit, &wasClear), STATUS_SUCCESS);
        }
    }
    std::vector<ULONG> Bits() const
    {
        std::vector<ULONG> out;
        const UCHAR *bytes = DfaBitSetBytes(&Set);
        for (ULONG i = 0; i < 8u * Set.ByteLength; ++i) {
            if (bytes[i / 8] >> (i % 8) & 1) {
                out.push_back(i);
            }
        }
        return out;
    }
};

using Bits = std::vector<ULONG>;

TEST(DfaRunRecords, LayoutOfTheSharedRecords)
{
    EXPECT_EQ(sizeof(DfaCapture), 12u);
    EXPECT_EQ(offsetof(DfaCapture, StartOffset), 4u);
    EXPECT_EQ(offsetof(DfaCapture, EndOffset), 8u);
    // Paged registers and bit sets: the largest counts fit their pages.
    EXPECT_GE(DfaMaxRegisterPages * DfaRegistersPerPage, 255u);
    EXPECT_GE(DfaMaxBitSetPages * DfaBitSetsPerPage, DfaMaxBitSets);
    EXPECT_EQ(DfaDeadState >> 60, 0u);
}

TEST(DfaBitSet, SizesAndStorage)
{
    // 300 units: 301 bits need 38 bytes, more than the inline 32.
    TestSet large(300, {0, 300});
    EXPECT_EQ(large.Set.ByteLength, 38);
    EXPECT_EQ(DfaBitSetBytes(&large.Set), large.Block.data());
    EXPECT_EQ(large.Bits(), (Bits{0, 300}));
    TestSet edge(255);
    EXPECT_EQ(edge.Set.ByteLength, 32);
    EXPECT_EQ(DfaBitSetBytes(&edge.Set), edge.Set.Data.Inline);
}

TEST(DfaBitSet, TestAndSet)
{
    TestSet set(19);
    UCHAR wasClear = 7;
    EXPECT_EQ(DfaBitSetTestAndSet(&set.Set, 19, &wasClear), STATUS_SUCCESS);
    EXPECT_EQ(wasClear, 1);
    EXPECT_EQ(DfaBitSetTestAndSet(&set.Set, 19, &wasClear), STATUS_SUCCESS);
    EXPECT_EQ(wasClear, 0);
    wasClear = 7;
    EXPECT_EQ(DfaBitSetTestAndSet(&set.Set, 20, &wasClear), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(wasClear, 0);
    EXPECT_EQ(set.Bits(), (Bits{19}));
}

TEST(DfaBitSet, ShiftDown)
{
    struct ShiftCase {
        USHORT HighestBit;
        Bits Before;
        Bits After;
    };
    const ShiftCase cases[] = {
        {19, {0, 5}, {4}},
        {19, {8, 16, 19}, {7, 15, 18}}, // across bytes
        {300, {0, 1, 256, 300}, {0, 255, 299}},
        {7, {7}, {6}},
    };
    for (const ShiftCase &c : cases) {
        TestSet set(c.HighestBit);
        for (ULONG bit : c.Before) {
            UCHAR wasClear = 0;
            ASSERT_EQ(DfaBitSetTestAndSet(&set.Set, bit, &wasClear), STATUS_SUCCESS);
        }
        DfaBitSetShiftDown(&set.Set);
        EXPECT_EQ(set.Bits(), c.After) << c.HighestBit;
    }
}

TEST(DfaBitSet, NotKeepsOnlyValidBits)
{
    struct NotCase {
        USHORT HighestBit;
        UCHAR LastByte;
    };
    const NotCase cases[] = {{19, 0x0F}, {7, 0xFE}, {15, 0xFF}, {0, 0x00}, {300, 0x1F}};
    for (const NotCase &c : cases) {
        SCOPED_TRACE(c.HighestBit);
        TestSet src(c.HighestBit, {0});
        TestSet dst(c.HighestBit);
        ASSERT_EQ(DfaBitSetNot(&src.Set, &dst.Set), STATUS_SUCCESS);
        const UCHAR *bytes = DfaBitSetBytes(&dst.Set);
        EXPECT_EQ(bytes[dst.Set.ByteLength - 1], c.LastByte);
        Bits bits = dst.Bits();
        EXPECT_EQ(bits.size(), c.HighestBit); // every valid bit but bit 0
        if (!bits.empty()) {
            EXPECT_EQ(bits.front(), 1u);
            EXPECT_EQ(bits.back(), c.HighestBit);
        }
    }
    TestSet a(19);
    TestSet b(20);
    EXPECT_EQ(DfaBitSetNot(&a.Set, &b.Set), STATUS_INVALID_PARAMETER_2);
    // In place.
    TestSet self(19, {3});
    ASSERT_EQ(DfaBitSetNot(&self.Set, &self.Set), STATUS_SUCCESS);
    EXPECT_EQ(self.Bits().size(), 19u);
}

TEST(DfaBitSet, OrAndSizesAndAliasing)
{
    TestSet a(19, {1, 9});
    TestSet b(19, {9, 17});
    TestSet dst(19, {3});
    ASSERT_EQ(DfaBitSetOr(&a.Set, &b.Set, &dst.Set), STATUS_SUCCESS);
    EXPECT_EQ(dst.Bits(), (Bits{1, 9, 17})) << "a third destination is cleared first";
    ASSERT_EQ(DfaBitSetAnd(&a.Set, &b.Set, &dst.Set), STATUS_SUCCESS);
    EXPECT_EQ(dst.Bits(), (Bits{9}));
    ASSERT_EQ(DfaBitSetOr(&a.Set, &b.Set, &a.Set), STATUS_SUCCESS);
    EXPECT_EQ(a.Bits(), (Bits{1, 9, 17})) << "a destination that is a source";
    ASSERT_EQ(DfaBitSetAnd(&a.Set, &b.Set, &b.Set), STATUS_SUCCESS);
    EXPECT_EQ(b.Bits(), (Bits{9, 17}));

    TestSet other(20, {1});
    EXPECT_EQ(DfaBitSetOr(&a.Set, &b.Set, &other.Set), STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(DfaBitSetAnd(&a.Set, &b.Set, &other.Set), STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(DfaBitSetOr(&a.Set, &other.Set, &b.Set), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(DfaBitSetAnd(&other.Set, &a.Set, &b.Set), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(other.Bits(), (Bits{1})) << "a refused destination is not cleared";
    EXPECT_EQ(b.Bits(), (Bits{9, 17}));

    TestSet la(300, {0, 299});
    TestSet lb(300, {300});
    TestSet ldst(300);
    ASSERT_EQ(DfaBitSetOr(&la.Set, &lb.Set, &ldst.Set), STATUS_SUCCESS);
    EXPECT_EQ(ldst.Bits(), (Bits{0, 299, 300}));
}

TEST(DfaBitSet, CopyAndClear)
{
    TestSet src(300, {2, 290});
    TestSet dst(300, {5});
    ASSERT_EQ(DfaBitSetCopy(&dst.Set, &src.Set), STATUS_SUCCESS);
    EXPECT_EQ(dst.Bits(), (Bits{2, 290}));
    TestSet small(19, {4});
    EXPECT_EQ(DfaBitSetCopy(&small.Set, &src.Set), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(small.Bits(), (Bits{4})) << "a refused copy leaves the destination";
    EXPECT_EQ(DfaBitSetCopy(&small.Set, &small.Set), STATUS_SUCCESS);
    DfaBitSetClear(&dst.Set);
    EXPECT_TRUE(dst.Bits().empty());
}

TEST(DfaFlags, SetAndClearEachBit)
{
    UCHAR flags[32] = {};
    for (ULONG n : {0u, 7u, 8u, 100u, 255u}) {
        DfaSetFlagBit(flags, n, 5);
        EXPECT_TRUE(DfaGetFlagBit(flags, n));
    }
    EXPECT_EQ(flags[0], 0x81);
    EXPECT_EQ(flags[31], 0x80);
    DfaSetFlagBit(flags, 7, 0);
    EXPECT_EQ(flags[0], 0x01);
    EXPECT_FALSE(DfaGetFlagBit(flags, 99));
}

TEST(DfaState, RegistersAndBitSetsInlineOrPaged)
{
    DfaState state{};
    state.RegisterCount = 16;
    *DfaStateRegister(&state, 15) = 0xBEEF;
    EXPECT_EQ(state.Registers.Inline[15], 0xBEEF);

    USHORT pages[2][DfaRegistersPerPage] = {};
    state = DfaState{};
    state.RegisterCount = 70;
    state.Registers.Pages[0] = pages[0];
    state.Registers.Pages[1] = pages[1];
    *DfaStateRegister(&state, 65) = 0x1234;
    EXPECT_EQ(pages[1][1], 0x1234);

    DfaBitSet setPages[2][DfaBitSetsPerPage] = {};
    state = DfaState{};
    state.BitSetCount = 1;
    EXPECT_EQ(DfaStateBitSet(&state, 0), &state.BitSets.Inline);
    state.BitSetCount = 9;
    state.BitSets.Pages[0] = setPages[0];
    state.BitSets.Pages[1] = setPages[1];
    EXPECT_EQ(DfaStateBitSet(&state, 8), &setPages[1][0]);
    EXPECT_EQ(DfaStateBitSet(&state, 7), &setPages[0][7]);
}

TEST(DfaMatchResult, PreparedWithoutCaptures)
{
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    EXPECT_EQ(result.CaptureSlotCount, 0);
    EXPECT_EQ(result.Captures, nullptr);
}

} // namespace
