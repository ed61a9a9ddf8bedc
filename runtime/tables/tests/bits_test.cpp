#include "runtime/tables/bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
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

TEST(Crc32Test, KnownValues)
{
    struct Case {
        std::string text;
        ULONG expected;
    };
    for (const Case &c : std::initializer_list<Case>{{"", 0},
                                                      {"a", 0xE8B7BE43},
                                                      {"123456789", 0xCBF43926},
                                                      {"The quick brown fox jumps over the lazy dog", 0x414FA339}}) {
        EXPECT_EQ(RtlComputeCrc32(0, c.text.data(), static_cast<ULONG>(c.text.size())), c.expected) << c.text;
        EXPECT_EQ(RtlComputeCrc32(0, reinterpret_cast<const UCHAR *>(c.text.data()), static_cast<ULONG>(c.text.size())),
                  c.expected)
            << c.text;
    }
}

TEST(Crc32Test, ContinuesPiecewiseAndEmptyKeepsThePartialValue)
{
    EXPECT_EQ(RtlComputeCrc32(0xCBF43926, "", 0), 0xCBF43926u);
    EXPECT_EQ(RtlComputeCrc32(0x12345678, static_cast<const void *>(nullptr), 0), 0x12345678u);

    const std::string text = "The quick brown fox jumps over the lazy dog";
    const ULONG whole = RtlComputeCrc32(0, text.data(), static_cast<ULONG>(text.size()));
    for (size_t split = 0; split <= text.size(); split++) {
        ULONG partial = RtlComputeCrc32(0, text.data(), static_cast<ULONG>(split));
        EXPECT_EQ(RtlComputeCrc32(partial, text.data() + split, static_cast<ULONG>(text.size() - split)), whole)
            << split;
    }
}

TEST(MurmurHash3Test, X86_32KnownValues)
{
    struct Case {
        std::string key;
        ULONG seed;
        ULONG expected;
    };
    const std::vector<Case> cases = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xFFFFFFFF, 0x81F16F39},
        {"\xFF\xFF\xFF\xFF", 0, 0x76293B50},
        {"\x21\x43\x65\x87", 0, 0xF55B516B},
        {"hello", 0, 0x248BFA47},
        {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
    };
    for (const Case &c : cases) {
        ULONG out = 0xDEADBEEF;
        EXPECT_EQ(MurmurHash3_x86_32(c.key.data(), static_cast<int>(c.key.size()), c.seed, &out), c.expected)
            << c.key;
        EXPECT_EQ(out, c.expected);
    }
}

TEST(MurmurHash3Test, X86_32FinalizeOfBlocksIsTheHash)
{
    UCHAR buffer[65];
    for (size_t i = 0; i < sizeof(buffer); i++) {
        buffer[i] = static_cast<UCHAR>(i * 37 + 11);
    }
    for (ULONG seed : {0u, 1u, 0x9747B28Cu}) {
        for (int length = 0; length <= 64; length++) {
            for (const UCHAR *key : {buffer, buffer + 1}) { // aligned and unaligned starts
                ULONG state = 0;
                ULONG returned = MurmurHash3_x86_32_Blocks(key, length, seed, &state);
                EXPECT_EQ(returned, state);
                ULONG finalized = 0;
                EXPECT_EQ(MurmurHash3_x86_32_Finalize(state, length, &finalized),
                          MurmurHash3_x86_32(key, length, seed, nullptr))
                    << length;
                EXPECT_EQ(finalized, MurmurHash3_x86_32(key, length, seed, nullptr));
            }
        }
    }
}

TEST(MurmurHash3Test, X128KnownValues)
{
    ULONG x86[4] = {1, 1, 1, 1};
    MurmurHash3_x86_128("", 0, 0, x86);
    EXPECT_EQ(x86[0] | x86[1] | x86[2] | x86[3], 0u);

    ULONG64 x64[2] = {1, 1};
    MurmurHash3_x64_128("", 0, 0, x64);
    EXPECT_EQ(x64[0], 0u);
    EXPECT_EQ(x64[1], 0u);

    MurmurHash3_x64_128("hello", 5, 0, x64);
    EXPECT_EQ(x64[0], 0xCBD8A7B341BD9B02ull);
    EXPECT_EQ(x64[1], 0x5B1E906A48AE1D19ull);

    const std::string fox = "The quick brown fox jumps over the lazy dog";
    MurmurHash3_x64_128(fox.data(), static_cast<int>(fox.size()), 0, x64);
    EXPECT_EQ(x64[0], 0xE34BBC7BBC071B6Cull);
    EXPECT_EQ(x64[1], 0x7A433CA9C49A9347ull);
}

// The published self-check: hash the keys {}, {0}, {0,1}, ... {0..254} with
// seed 256 - length, hash the concatenated results with seed 0 and take the
// first 32 bits. Covers every block count and tail length up to 255 bytes.
template <typename Hash>
ULONG VerificationValue(size_t hashBytes, Hash hash)
{
    UCHAR key[256];
    std::vector<UCHAR> hashes(hashBytes * 256);
    for (int i = 0; i < 256; i++) {
        key[i] = static_cast<UCHAR>(i);
        hash(key, i, static_cast<ULONG>(256 - i), hashes.data() + static_cast<size_t>(i) * hashBytes);
    }
    UCHAR final[16];
    hash(hashes.data(), static_cast<int>(hashes.size()), 0, final);
    return static_cast<ULONG>(final[0]) | static_cast<ULONG>(final[1]) << 8 | static_cast<ULONG>(final[2]) << 16 |
           static_cast<ULONG>(final[3]) << 24;
}

TEST(MurmurHash3Test, PublishedVerificationValues)
{
    EXPECT_EQ(VerificationValue(4,
                                [](const void *key, int length, ULONG seed, UCHAR *out) {
                                    ULONG h = MurmurHash3_x86_32(key, length, seed, nullptr);
                                    memcpy(out, &h, sizeof(h));
                                }),
              0xB0F57EE3u);
    EXPECT_EQ(VerificationValue(16,
                                [](const void *key, int length, ULONG seed, UCHAR *out) {
                                    ULONG h[4];
                                    MurmurHash3_x86_128(key, length, seed, h);
                                    memcpy(out, h, sizeof(h));
                                }),
              0xB3ECE62Au);
    EXPECT_EQ(VerificationValue(16,
                                [](const void *key, int length, ULONG seed, UCHAR *out) {
                                    ULONG64 h[2];
                                    MurmurHash3_x64_128(key, length, seed, h);
                                    memcpy(out, h, sizeof(h));
                                }),
              0x6384BA69u);
}

// Keys copied into buffers of exactly their length, at odd addresses: the
// sanitizer build catches any read past the end, and the values must match
// those of the same bytes inside a larger buffer.
TEST(MurmurHash3Test, ReadsExactlyTheKeyAtAnyAlignment)
{
    UCHAR source[40];
    for (size_t i = 0; i < sizeof(source); i++) {
        source[i] = static_cast<UCHAR>(0xA0 + i);
    }
    for (int length = 1; length <= 33; length++) {
        std::vector<UCHAR> exact(source + 1, source + 1 + length);
        ULONG a32 = MurmurHash3_x86_32(source + 1, length, 7, nullptr);
        EXPECT_EQ(MurmurHash3_x86_32(exact.data(), length, 7, nullptr), a32) << length;

        ULONG a86[4];
        ULONG b86[4];
        MurmurHash3_x86_128(source + 1, length, 7, a86);
        MurmurHash3_x86_128(exact.data(), length, 7, b86);
        EXPECT_EQ(memcmp(a86, b86, sizeof(a86)), 0) << length;

        ULONG64 a64[2];
        ULONG64 b64[2];
        MurmurHash3_x64_128(source + 1, length, 7, a64);
        MurmurHash3_x64_128(exact.data(), length, 7, b64);
        EXPECT_EQ(memcmp(a64, b64, sizeof(a64)), 0) << length;

        // Every tail byte takes part.
        exact.back() ^= 1;
        EXPECT_NE(MurmurHash3_x86_32(exact.data(), length, 7, nullptr), a32) << length;
        MurmurHash3_x86_128(exact.data(), length, 7, b86);
        EXPECT_NE(memcmp(a86, b86, sizeof(a86)), 0) << length;
        MurmurHash3_x64_128(exact.data(), length, 7, b64);
        EXPECT_NE(memcmp(a64, b64, sizeof(a64)), 0) << length;
    }
}

TEST(MurmurHash3Test, NegativeLengthReadsNothing)
{
    const UCHAR byte = 0x42;
    EXPECT_EQ(MurmurHash3_x86_32(&byte, -1, 1, nullptr), 0x514E28B7u);
    ULONG64 x64[2] = {1, 1};
    MurmurHash3_x64_128(&byte, -17, 0, x64);
    EXPECT_EQ(x64[0] | x64[1], 0u);
    ULONG x86[4] = {1, 1, 1, 1};
    MurmurHash3_x86_128(&byte, -3, 0, x86);
    EXPECT_EQ(x86[0] | x86[1] | x86[2] | x86[3], 0u);
}

} // namespace
