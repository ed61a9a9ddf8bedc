#include "runtime/tables/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

TEST(BitmapTest, SetClearTestAcrossWordsAndIgnoresIndexesBeyondTheSize)
{
    ULONG words[3] = {0, 0, 0};
    RTL_BITMAP map;
    RtlInitializeBitMap(&map, words, 70);
    EXPECT_EQ(map.SizeOfBitMap, 70u);
    EXPECT_EQ(map.Buffer, words);

    for (ULONG bit : {0u, 31u, 32u, 63u, 64u, 69u}) {
        RtlSetBit(&map, bit);
        EXPECT_TRUE(RtlTestBit(&map, bit)) << bit;
    }
    EXPECT_EQ(words[0], 0x80000001u);
    EXPECT_EQ(words[1], 0x80000001u);
    EXPECT_EQ(words[2], 0x21u);
    EXPECT_FALSE(RtlTestBit(&map, 1));

    RtlClearBit(&map, 31);
    RtlClearBit(&map, 64);
    EXPECT_FALSE(RtlTestBit(&map, 31));
    EXPECT_FALSE(RtlTestBit(&map, 64));
    EXPECT_EQ(words[0], 0x1u);
    EXPECT_EQ(words[2], 0x20u);

    // Index 70 lies inside the last word but outside the map.
    RtlSetBit(&map, 70);
    RtlSetBit(&map, 5000);
    EXPECT_EQ(words[2], 0x20u);
    words[2] |= 1u << 6;
    EXPECT_FALSE(RtlTestBit(&map, 70));
    RtlClearBit(&map, 70);
    EXPECT_EQ(words[2], 0x60u);
}

TEST(BitmapTest, FillAllTouchesWholeWordsOnly)
{
    ULONG words[3] = {0x12345678, 0, 0xA5A5A5A5}; // words[2] lies past the map
    RTL_BITMAP map;
    RtlInitializeBitMap(&map, words, 33);
    RtlSetAllBits(&map);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);
    EXPECT_EQ(words[2], 0xA5A5A5A5u);
    EXPECT_EQ(RtlNumberOfSetBits(&map), 33u);
    RtlClearAllBits(&map);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0xA5A5A5A5u);
    EXPECT_EQ(RtlNumberOfSetBits(&map), 0u);

    RtlInitializeBitMap(&map, words, 0);
    RtlSetAllBits(&map);
    EXPECT_EQ(words[0], 0u);
}

TEST(BitmapTest, NumberOfSetBitsCountsOnlyBitsInsideTheMap)
{
    struct Case {
        ULONG size;
        std::vector<UCHAR> bytes;
        ULONG expected;
    };
    const std::vector<Case> cases = {
        {13, {0xFF, 0xFF}, 13},
        {0, {0xFF, 0xFF}, 0},
        {1, {0xFE}, 0},
        {8, {0xFF, 0x01}, 8},
        {32, {0xFF, 0xFF, 0xFF, 0xFF}, 32},
        {33, {0x00, 0x00, 0x00, 0x80, 0x01, 0x02}, 2},
        {64, std::vector<UCHAR>(8, 0xFF), 64},
        {100, std::vector<UCHAR>(16, 0x55), 50},
    };
    for (const Case &c : cases) {
        ULONG words[4] = {};
        memcpy(words, c.bytes.data(), c.bytes.size());
        RTL_BITMAP map;
        RtlInitializeBitMap(&map, words, c.size);
        EXPECT_EQ(RtlNumberOfSetBits(&map), c.expected) << "size " << c.size;
    }
}

TEST(BitmapTest, PopulationCount64)
{
    struct Case {
        ULONG64 value;
        ULONG expected;
    };
    for (const Case &c : std::initializer_list<Case>{{0, 0},
                                                      {1, 1},
                                                      {0x8000000000000000ull, 1},
                                                      {~0ull, 64},
                                                      {0x5555555555555555ull, 32},
                                                      {0x0123456789ABCDEFull, 32},
                                                      {0xFF00000000000001ull, 9}}) {
        EXPECT_EQ(PopulationCount64(c.value), c.expected) << std::hex << c.value;
    }
}

TEST(BitmapTest, FindSetBits)
{
    struct Case {
        ULONG size;
        std::vector<ULONG> setBits; // may lie beyond the size, inside the buffer
        ULONG run;
        ULONG hint;
        ULONG expected;
    };
    const std::vector<Case> cases = {
        {32, {8}, 1, 0, 8},
        {32, {8}, 1, 8, 8},
        {32, {8}, 1, 9, 8},  // wraps to the start
        {32, {8}, 1, 31, 8},
        {32, {8}, 2, 0, QV_BITMAP_NOT_FOUND},
        {32, {8}, 0, 0, QV_BITMAP_NOT_FOUND},
        {32, {}, 1, 0, QV_BITMAP_NOT_FOUND},
        {32, {}, 1, 17, QV_BITMAP_NOT_FOUND},
        {32, {8}, 1, 32, 8},   // hint at the size counts as 0
        {32, {8}, 1, 500, 8},
        {128, {3, 100}, 1, 4, 100},
        {128, {3, 100}, 1, 101, 3},
        {128, {127}, 1, 1, 127},
        {128, {0}, 1, 127, 0},
        {40, {45}, 1, 0, QV_BITMAP_NOT_FOUND}, // set bit past the size
        {40, {39, 45}, 1, 0, 39},
        {40, {12, 45}, 1, 20, 12},
        {0, {3}, 1, 0, QV_BITMAP_NOT_FOUND},
    };
    for (const Case &c : cases) {
        ULONG words[4] = {};
        for (ULONG bit : c.setBits) {
            words[bit / 32] |= 1u << (bit % 32);
        }
        RTL_BITMAP map;
        RtlInitializeBitMap(&map, words, c.size);
        EXPECT_EQ(RtlFindSetBits(&map, c.run, c.hint), c.expected)
            << "size " << c.size << " run " << c.run << " hint " << c.hint;
    }
}

} // namespace
