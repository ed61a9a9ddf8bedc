#include "runtime/formats/entropy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/pool.h"

namespace {

TEST(EntropyLogTest, TableAndShiftedForm)
{
    const ULONG64 small[16] = {0, 0, 10, 16, 20, 23, 26, 28, 30, 32, 33, 35, 36, 37, 38, 39};
    for (ULONG64 n = 0; n < 16; ++n) {
        EXPECT_EQ(EntropyLog(n), small[n]) << n;
    }
    // The top three bits pick 20, 23, 26 or 28 above 10 * (p - 2).
    EXPECT_EQ(EntropyLog(16), 40u);
    EXPECT_EQ(EntropyLog(31), 48u);
    EXPECT_EQ(EntropyLog(32), 50u);
    EXPECT_EQ(EntropyLog(256), 80u);
    EXPECT_EQ(EntropyLog(4096), 120u);
    EXPECT_EQ(EntropyLog(0xFFFFFFFFull), 10 * 29 + 28u);
    for (ULONG64 n = 1; n < 70000; ++n) {
        ASSERT_LE(EntropyLog(n), EntropyLog(n + 1)) << n;
    }
}

TEST(ShannonEntropyTest, UniformAndRepeatedBuffers)
{
    std::vector<UCHAR> repeated(4096, 0x41);
    ULONG64 entropy = 99;
    ENTROPY_DETAILS details;
    ASSERT_EQ(ComputeShannonEntropy(repeated.data(), 4096, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 0u);
    EXPECT_EQ(details.DistinctBytesKept, 1u);
    EXPECT_EQ(details.MostFrequentByte, 0x41u);
    EXPECT_EQ(details.MeanByteValue, 0x41u);
    EXPECT_EQ(details.FilteredEntropy, 0u);
    EXPECT_EQ(details.NonTextPercentage, 0u);

    std::vector<UCHAR> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<UCHAR>(i);
    }
    memset(&details, 0xAB, sizeof(details));
    ASSERT_EQ(ComputeShannonEntropy(all.data(), 256, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 1000u);
    // Every value occurs once, so every detail is dropped.
    ENTROPY_DETAILS zero{};
    EXPECT_EQ(memcmp(&details, &zero, sizeof(zero)), 0);

    // Each value twice: nothing is dropped and the details match the entropy.
    std::vector<UCHAR> twice(all);
    twice.insert(twice.end(), all.begin(), all.end());
    ASSERT_EQ(ComputeShannonEntropy(twice.data(), 512, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 1000u);
    EXPECT_EQ(details.FilteredEntropy, 1000u);
    EXPECT_EQ(details.DistinctBytesKept, 256u);
    EXPECT_EQ(details.RelativeEntropy, 1000u); // 1000 * 80 / L(256)
    EXPECT_EQ(details.MostFrequentByte, 0u);   // ties keep the lowest value
    EXPECT_EQ(details.MeanByteValue, 127u);    // (0 + ... + 255) / 256, truncated
    EXPECT_EQ(details.NonTextPercentage, (256u - 68u) * 100 / 256);

    // Without details only the entropy is written.
    ASSERT_EQ(ComputeShannonEntropy(all.data(), 256, &entropy, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 1000u);
}

TEST(ShannonEntropyTest, KnownSmallBuffer)
{
    // "aab": 2 * (L(3) - L(2)) + 1 * (L(3) - L(1)) = 12 + 16 = 28; 28 * 125 / 30 = 116.
    // Details: 'b' is dropped (n = 2), 'a' remains alone.
    ULONG64 entropy = 0;
    ENTROPY_DETAILS details;
    ASSERT_EQ(ComputeShannonEntropy("aab", 3, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 116u);
    EXPECT_EQ(details.DistinctBytesKept, 1u);
    EXPECT_EQ(details.MostFrequentByte, static_cast<ULONG>('a'));
    EXPECT_EQ(details.MeanByteValue, static_cast<ULONG64>('a'));
    EXPECT_EQ(details.FilteredEntropy, 0u);
    EXPECT_EQ(details.RelativeEntropy, 0u);

    // A single byte: the single count meets n == 1 and every detail is 0.
    ASSERT_EQ(ComputeShannonEntropy("x", 1, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(entropy, 0u);
    EXPECT_EQ(details.DistinctBytesKept, 0u);
    EXPECT_EQ(details.MostFrequentByte, 0u);
}

TEST(ShannonEntropyTest, WideTextZerosAreDropped)
{
    const std::string ascii = "hello world, hello entropy; the quick brown fox jumps over the lazy dog again";
    std::vector<UCHAR> wide;
    for (char c : ascii) {
        wide.push_back(static_cast<UCHAR>(c));
        wide.push_back(0);
    }
    ULONG64 wideEntropy = 0, asciiEntropy = 0;
    ENTROPY_DETAILS wideDetails, asciiDetails;
    ASSERT_EQ(ComputeShannonEntropy(wide.data(), static_cast<ULONG>(wide.size()), &wideEntropy, &wideDetails),
              STATUS_SUCCESS);
    ASSERT_EQ(ComputeShannonEntropy(ascii.data(), static_cast<ULONG>(ascii.size()), &asciiEntropy, &asciiDetails),
              STATUS_SUCCESS);
    // The zeros count in the entropy itself (about half the ASCII figure plus
    // one bit), not in the details.
    EXPECT_NE(wideEntropy, asciiEntropy);
    EXPECT_EQ(memcmp(&wideDetails, &asciiDetails, sizeof(asciiDetails)), 0);
    EXPECT_NE(wideDetails.MostFrequentByte, 0u);

    // Mostly zeros (above 60 percent) are kept: 0 dominates.
    std::vector<UCHAR> sparse(100, 0);
    for (int i = 0; i < 30; ++i) {
        sparse[i] = 'z';
    }
    ENTROPY_DETAILS sparseDetails;
    ULONG64 entropy = 0;
    ASSERT_EQ(ComputeShannonEntropy(sparse.data(), 100, &entropy, &sparseDetails), STATUS_SUCCESS);
    EXPECT_EQ(sparseDetails.MostFrequentByte, 0u);
    EXPECT_EQ(sparseDetails.DistinctBytesKept, 2u);
    EXPECT_EQ(sparseDetails.NonTextPercentage, 70u);
}

TEST(ShannonEntropyTest, NonTextPercentage)
{
    const std::string base64 =
        "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsuIE1hbnkgaGFuZHMgbWFrZSBsaWdodCB3b3JrLiBNYW55IGhhbmRzIG1ha2Ug"
        "bGlnaHQgd29yay4gTWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu+/==";
    ULONG64 entropy = 0;
    ENTROPY_DETAILS details;
    ASSERT_EQ(ComputeShannonEntropy(base64.data(), static_cast<ULONG>(base64.size()), &entropy, &details),
              STATUS_SUCCESS);
    EXPECT_EQ(details.NonTextPercentage, 0u);
    EXPECT_GT(details.DistinctBytesKept, 10u);

    std::vector<UCHAR> binary;
    for (int round = 0; round < 8; ++round) {
        for (int v = 0x80; v < 0x100; ++v) {
            binary.push_back(static_cast<UCHAR>(v));
        }
        binary.push_back('A');
    }
    ASSERT_EQ(ComputeShannonEntropy(binary.data(), static_cast<ULONG>(binary.size()), &entropy, &details),
              STATUS_SUCCESS);
    EXPECT_EQ(details.NonTextPercentage, 1024u * 100 / 1032);
    EXPECT_EQ(details.DistinctBytesKept, 129u);
}

TEST(ShannonEntropyTest, LongBufferSkipsDetails)
{
    std::vector<UCHAR> big(QV_ENTROPY_DETAILS_MAX_LENGTH + 1, 7);
    big[0] = 9;
    ULONG64 entropy = 77;
    ENTROPY_DETAILS details;
    memset(&details, 0xCD, sizeof(details));
    ASSERT_EQ(ComputeShannonEntropy(big.data(), static_cast<ULONG>(big.size()), &entropy, &details), STATUS_SUCCESS);
    EXPECT_LT(entropy, 5u);
    ENTROPY_DETAILS zero{};
    EXPECT_EQ(memcmp(&details, &zero, sizeof(zero)), 0);

    // At the limit the details are still computed.
    ASSERT_EQ(ComputeShannonEntropy(big.data() + 1, QV_ENTROPY_DETAILS_MAX_LENGTH, &entropy, &details), STATUS_SUCCESS);
    EXPECT_EQ(details.DistinctBytesKept, 1u);
    EXPECT_EQ(details.MostFrequentByte, 7u);
}

// The entropy as the sum of c * (L(n) - L(c)) over the counts, one term
// per value seen.
ULONG64 TermwiseEntropy(const std::vector<UCHAR> &bytes)
{
    ULONG64 counts[256] = {};
    for (UCHAR b : bytes) {
        ++counts[b];
    }
    const ULONG64 n = bytes.size();
    ULONG64 sum = 0;
    for (ULONG64 count : counts) {
        if (count != 0) {
            sum += count * (EntropyLog(n) - EntropyLog(count));
        }
    }
    return sum * 125 / (n * 10);
}

// Random buffers of every shape (spread, skewed, one value filling most of
// it, counts past the log table's end) give the termwise figure, and the
// details' filtered entropy of a buffer with no singletons or wide-text
// zeros is that figure too.
TEST(ShannonEntropyTest, SameAsTheTermwiseSum)
{
    ULONG seed = 42;
    auto next = [&seed](ULONG bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    // Every count up to past the log table's end, beside a second value.
    for (ULONG count = 1; count < 1100; ++count) {
        std::vector<UCHAR> bytes(count, 3);
        bytes.resize(count + 1 + count % 17, 200);
        ULONG64 entropy = 0;
        ASSERT_EQ(ComputeShannonEntropy(bytes.data(), static_cast<ULONG>(bytes.size()), &entropy, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(entropy, TermwiseEntropy(bytes)) << count;
    }
    for (int round = 0; round < 600; ++round) {
        const ULONG length = round < 300 ? 1 + next(5000) : 1 + next(70000);
        const ULONG distinct = 1 + next(256);
        const ULONG heavy = next(4); // 0: even; else one value takes a share
        std::vector<UCHAR> bytes(length);
        for (UCHAR &b : bytes) {
            b = heavy != 0 && next(4) < heavy ? 0x5A : static_cast<UCHAR>(next(distinct) * 7);
        }
        SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(distinct) + " values");
        ULONG64 entropy = 0;
        ASSERT_EQ(ComputeShannonEntropy(bytes.data(), length, &entropy, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(entropy, TermwiseEntropy(bytes));

        // Each byte twice: no singletons; 0x5A keeps zeros out of the share test.
        std::vector<UCHAR> doubled(bytes);
        doubled.insert(doubled.end(), bytes.begin(), bytes.end());
        for (UCHAR &b : doubled) {
            b = b == 0 ? 0x5A : b;
        }
        ENTROPY_DETAILS details;
        ASSERT_EQ(ComputeShannonEntropy(doubled.data(), static_cast<ULONG>(doubled.size()), &entropy, &details),
                  STATUS_SUCCESS);
        ASSERT_EQ(entropy, TermwiseEntropy(doubled));
        ASSERT_EQ(details.FilteredEntropy, entropy);
    }
}

TEST(ShannonEntropyTest, Errors)
{
    ULONG64 entropy = 5;
    EXPECT_EQ(ComputeShannonEntropy("abc", 0, &entropy, nullptr), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(entropy, 5u);
    EXPECT_EQ(ComputeShannonEntropy(nullptr, 3, &entropy, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ComputeShannonEntropy("abc", 3, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
