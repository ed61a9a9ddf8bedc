// The engine's page lists: which list or pool a deque array of each count
// comes from and goes back to, the plain pair, and the two lifecycles.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "detect/dfa/dfa_pages.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::TraceCapture;

constexpr ULONG kTagDfP1 = QV_TAG_DFA_DEQUE_64;

ULONG64 BlockSize(const void *block) { return QvGetPoolHeader(block)->SizeWord >> 16; }

ULONG64 AllTagObjects(const PoolCounters &counters)
{
    ULONG64 total = 0;
    for (ULONG tag = QV_TAG_DFA_DEQUE_64; tag <= QV_TAG_DFA_U16_PAGE; ++tag) {
        total += counters.Objects(tag);
    }
    return total;
}

// Builds both allocators for one test and removes them after it.
class DfaPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(DfaPrefilterInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_SUCCESS);
        EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_SUCCESS);
        EXPECT_EQ(AllTagObjects(m_Counters), 0u);
        EXPECT_EQ(m_Counters.InvalidFrees(), 0);
    }

    PoolCounters m_Counters;
};

struct DequeCase {
    ULONG Count;
    ULONG Tag; // 0: refused
    ULONG64 Bytes;
};

const DequeCase kDequeCases[] = {
    {1, kTagDfP1, 256},
    {32, kTagDfP1, 256},
    {64, kTagDfP1, 256},
    {128, kTagDfP1 + 1, 512},
    {256, kTagDfP1 + 2, 1024},
    {512, kTagDfP1 + 3, 2048},
    {1024, kTagDfP1 + 4, 4096},
    {2048, kTagDfP1 + 5, 8192},
    {4096, QV_TAG_DFA_DEQUE_POOL, 16384},
    {8192, 0, 0},
    {100, 0, 0},
    {96, 0, 0},
    {0, 0, 0},
    {0x80000000u, 0, 0},
};

TEST_F(DfaPagesTest, DequeArraysComeFromTheListOfTheirCountAndGoBackThere)
{
    for (const DequeCase &c : kDequeCases) {
        SCOPED_TRACE("count " + std::to_string(c.Count));
        TraceCapture trace;
        void *array = PrefilterAllocatePageDeque(c.Count, DfaPrefilterElementSize);
        if (c.Tag == 0) {
            EXPECT_EQ(array, nullptr);
            EXPECT_TRUE(
                trace.Contains("PrefilterAllocatePageDeque: invalid number of elements: " + std::to_string(c.Count)));
            continue;
        }
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(QvGetPoolHeader(array)->TagIndex, c.Tag);
        EXPECT_EQ(BlockSize(array), c.Bytes);
        EXPECT_EQ(m_Counters.Objects(c.Tag), 1);
        memset(array, 0xA5, c.Bytes); // the whole block is the caller's
        PrefilterFreePageDeque(&array, c.Count, DfaPrefilterElementSize);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(m_Counters.Objects(c.Tag), 0);
        EXPECT_FALSE(trace.Contains("invalid number"));
    }
}

TEST_F(DfaPagesTest, PlainPairRoundsToFourBytesAndGivesNullForNothing)
{
    struct Case {
        ULONG Count;
        ULONG ElementSize;
        ULONG64 Bytes; // 0: null
    };
    const Case cases[] = {{3, 3, 12}, {1, 1, 4}, {5, 4, 20}, {0, 4, 0}, {7, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Count) + " x " + std::to_string(c.ElementSize));
        void *array = PrefilterAllocateArray(c.Count, c.ElementSize);
        if (c.Bytes == 0) {
            EXPECT_EQ(array, nullptr);
            continue;
        }
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(BlockSize(array), c.Bytes);
        EXPECT_EQ(QvGetPoolHeader(array)->TagIndex, QV_TAG_DFA_DEQUE_POOL);
        PrefilterFreeArray(&array);
        EXPECT_EQ(array, nullptr);
    }
    EXPECT_EQ(m_Counters.Objects(QV_TAG_DFA_DEQUE_POOL), 0);
}

TEST_F(DfaPagesTest, InterpolationPagesHaveTheirSizesAndTags)
{
    struct Case {
        LOOKASIDE_LIST *List;
        ULONG Tag;
        ULONG64 Bytes;
    };
    const Case cases[] = {{DfaBitSetPageList(), QV_TAG_DFA_BITSET_PAGE, DfaBitSetPageBytes},
                          {DfaU16PageList(), QV_TAG_DFA_U16_PAGE, DfaU16PageBytes}};
    for (const Case &c : cases) {
        void *page = AllocateFromLookasideList(c.List);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(QvGetPoolHeader(page)->TagIndex, c.Tag);
        EXPECT_EQ(BlockSize(page), c.Bytes);
        EXPECT_EQ(m_Counters.Objects(c.Tag), 1);
        FreeToLookasideList(c.List, page);
        EXPECT_EQ(m_Counters.Objects(c.Tag), 0);
    }
}

TEST_F(DfaPagesTest, SecondInitialiseSucceedsAndKeepsTheLists)
{
    EXPECT_EQ(DfaPrefilterInitialize(), STATUS_DFA_PREFILTER_ALREADY_INITIALIZED);
    EXPECT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_DFA_INTERPOLATION_ALREADY_INITIALIZED);
    EXPECT_TRUE(NT_SUCCESS(STATUS_DFA_PREFILTER_ALREADY_INITIALIZED));
    EXPECT_TRUE(NT_SUCCESS(STATUS_DFA_INTERPOLATION_ALREADY_INITIALIZED));

    void *array = PrefilterAllocatePageDeque(128, DfaPrefilterElementSize);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(BlockSize(array), 512u);
    PrefilterFreePageDeque(&array, 128, DfaPrefilterElementSize);
    void *page = AllocateFromLookasideList(DfaU16PageList());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(BlockSize(page), DfaU16PageBytes);
    FreeToLookasideList(DfaU16PageList(), page);
}

TEST(DfaPagesLifecycleTest, UninitialiseWithoutInitialiseIsASuccessThatSaysSo)
{
    EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_DFA_INTERPOLATION_NOT_INITIALIZED);
    EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_DFA_PREFILTER_NOT_INITIALIZED);
    EXPECT_TRUE(NT_SUCCESS(STATUS_DFA_INTERPOLATION_NOT_INITIALIZED));
    EXPECT_TRUE(NT_SUCCESS(STATUS_DFA_PREFILTER_NOT_INITIALIZED));

    // A second teardown after a full cycle is the same.
    ASSERT_EQ(DfaPrefilterInitialize(), STATUS_SUCCESS);
    ASSERT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_DFA_INTERPOLATION_NOT_INITIALIZED);
    EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_DFA_PREFILTER_NOT_INITIALIZED);
}

TEST(DfaPagesLifecycleTest, ListArraysBeforeTheListsExistAreRefusedNotUndersized)
{
    PoolCounters counters;
    TraceCapture trace;
    EXPECT_EQ(PrefilterAllocatePageDeque(64, DfaPrefilterElementSize), nullptr);
    EXPECT_TRUE(trace.Contains("Failed to allocate deque array from lookaside list 0 (number of elements: 64)."));
    // The pool path needs no list.
    void *array = PrefilterAllocatePageDeque(4096, DfaPrefilterElementSize);
    ASSERT_NE(array, nullptr);
    PrefilterFreePageDeque(&array, 4096, DfaPrefilterElementSize);
    EXPECT_EQ(AllTagObjects(counters), 0u);
}

TEST(DfaPagesLifecycleTest, ListBuildingTakesItsSizeFromTheIndex)
{
    struct Case {
        ULONG Index;
        ULONG ElementSize;
        NTSTATUS Status;
        ULONG64 BlockBytes;
    };
    const Case cases[] = {{0, 4, STATUS_SUCCESS, 256},
                          {5, 4, STATUS_SUCCESS, 8192},
                          {2, 3, STATUS_SUCCESS, 768},
                          {0, 1, STATUS_SUCCESS, 64},
                          {3, 0, STATUS_INSUFFICIENT_RESOURCES, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("list " + std::to_string(c.Index) + " element size " + std::to_string(c.ElementSize));
        DfaPrefilterPageList list;
        EXPECT_EQ(DfaBuildPrefilterPageList(&list, c.Index, c.ElementSize), c.Status);
        EXPECT_EQ(list.ElementsPerBlock, 64u << c.Index);
        EXPECT_EQ(list.TagIndex, kTagDfP1 + c.Index);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(list.List.Size, c.BlockBytes);
            EXPECT_EQ(list.List.Type, 1);
            EXPECT_EQ(list.List.TagIndex, kTagDfP1 + c.Index);
        }
    }
}

} // namespace
