#include "runtime/tables/checksums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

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

// Byte-wise lookup3 hashlittle, used as an independent reference: on a
// little-endian machine hashword over n words equals hashlittle over 4n bytes.
ULONG Rot(ULONG x, int k)
{
    return (x << k) | (x >> (32 - k));
}
ULONG ReferenceHashLittle(const UCHAR *k, size_t length, ULONG initval)
{
    ULONG a = 0xdeadbeef + static_cast<ULONG>(length) + initval, b = a, c = a;
    auto word = [&](size_t i, size_t n) {
        ULONG v = 0;
        for (size_t j = 0; j < n; ++j) {
            v |= static_cast<ULONG>(k[i + j]) << (8 * j);
        }
        return v;
    };
    // clang-format off
    while (length > 12) {
        a += word(0, 4);
        b += word(4, 4);
        c += word(8, 4);
        a -= c; a ^= Rot(c, 4); c += b;
        b -= a; b ^= Rot(a, 6); a += c;
        c -= b; c ^= Rot(b, 8); b += a;
        a -= c; a ^= Rot(c, 16); c += b;
        b -= a; b ^= Rot(a, 19); a += c;
        c -= b; c ^= Rot(b, 4); b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        return c;
    }
    a += word(0, length < 4 ? length : 4);
    if (length > 4) {
        b += word(4, length < 8 ? length - 4 : 4);
    }
    if (length > 8) {
        c += word(8, length - 8);
    }
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
    // clang-format on
    return c;
}

TEST(JenkinsHashTest, PublishedValuesAndWordEquivalence)
{
    const char *text = "Four score and seven years ago";
    // The published lookup3 self-test values validate the reference.
    ASSERT_EQ(ReferenceHashLittle(reinterpret_cast<const UCHAR *>(text), 30, 0), 0x17770551u);
    ASSERT_EQ(ReferenceHashLittle(reinterpret_cast<const UCHAR *>(text), 30, 1), 0xcd628161u);

    EXPECT_EQ(JenkinsHash(nullptr, 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(JenkinsHash(nullptr, 0, 5), 0xDEADBEEFu + 5);

    std::vector<ULONG> words;
    for (ULONG i = 0; i < 10; ++i) {
        words.push_back(0x9E3779B9u * (i + 1) ^ (i << 7));
    }
    // Every tail length (0, 1, 2, 3 words after full groups) and several seeds.
    for (size_t count = 1; count <= words.size(); ++count) {
        for (ULONG seed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
            EXPECT_EQ(JenkinsHash(words.data(), count, seed),
                      ReferenceHashLittle(reinterpret_cast<const UCHAR *>(words.data()), count * 4, seed))
                << count << " " << seed;
        }
    }
    EXPECT_NE(JenkinsHash(words.data(), 3, 0), JenkinsHash(words.data(), 3, 1));
}

} // namespace
