// The prefilter builder and the channel writers, read back through their
// dumps and by the layout alone (the engine's tests run the blobs).

#include <gtest/gtest.h>

#include "sim/content/prefilter_builder.h"

namespace {

uint32_t U32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24;
}

} // namespace

TEST(PrefilterBuilder, DumpShowsTheLiteralsDescrambled)
{
    std::vector<qvsim::PrefilterLiteral> literals;
    std::string error;
    qvsim::PrefilterOptions options;
    ASSERT_TRUE(qvsim::ParsePrefilterList("bits 128\nutf16\nliteral hello report 1\nliteral abcdefghijk report 2\n",
                                          &literals, &options, &error))
        << error;
    std::vector<uint8_t> blob;
    ASSERT_TRUE(qvsim::BuildPrefilter(literals, options, &blob, &error)) << error;
    EXPECT_EQ(U32(blob, 4), blob.size());
    EXPECT_EQ(U32(blob, 8), 0x8u);
    const std::string dump = qvsim::DumpPrefilter(blob);
    EXPECT_NE(dump.find("literal \"hello\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("literal \"abcdefghijk\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("literal \"h\\x00e\\x00l\\x00l\\x00o\\x00\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("bits 128"), std::string::npos) << dump;
}

TEST(PrefilterBuilder, RefusesWhatTheFormatCannotHold)
{
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_FALSE(qvsim::BuildPrefilter({}, {}, &blob, &error));
    EXPECT_FALSE(qvsim::BuildPrefilter({{"", {}, 1}}, {}, &blob, &error));
    qvsim::PrefilterOptions options;
    options.NumBits = 48;
    EXPECT_FALSE(qvsim::BuildPrefilter({{"abc", {}, 1}}, options, &blob, &error));
    std::vector<qvsim::PrefilterLiteral> literals;
    EXPECT_FALSE(qvsim::ParsePrefilterList("literal x\n", &literals, &options, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
}

TEST(DfaChannelWriter, ChainRunsThroughEveryPointer)
{
    const std::vector<uint8_t> blob(40, 0);
    const std::vector<uint8_t> file = qvsim::BuildDfaChannelFile(12, {{blob, std::vector<uint8_t>(10, 0), 3}});
    EXPECT_EQ(U32(file, 0), 0xAAAAAAAAu);
    EXPECT_EQ(file[10], 12);
    // Data, then the entry's blob and replacement pointers.
    const std::string dump = qvsim::DumpDfaChannelFile(file);
    size_t slots = 0;
    for (size_t at = dump.find("slot"); at != std::string::npos; at = dump.find("slot", at + 1)) {
        ++slots;
    }
    EXPECT_EQ(slots, 3u) << dump;
}
