// The template file writer: refused sources name their fault, and a
// written file's one fix-up chain walks from byte 22 through every pointer
// slot, the configurations' own slots included, in ascending order.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/content/migo_source.h"

namespace {

const std::string kConfig = "config 5\nregisters 2\nstack 1\nbehavior 1 0\nlist Finish:0\n";

TEST(MigoSource, RefusedSourcesNameTheirFault)
{
    struct Row {
        std::string Text;
        std::string Error;
    };
    const Row rows[] = {
        {kConfig, "no migo line"},
        {"migo 1012\nbbid 0 1 1\n" + kConfig, "'bbid' outside a scope"},
        {"migo 1012\nengine 2\ntrigger 1 1\n" + kConfig, "'trigger' outside a scope"},
        {"migo 1012\nengine 2\nscope 1 3\nbbid 0 1 1\ntrigger 1 1\n" + kConfig, "scope names configuration 3"},
        {"migo 1012\nscope 1 0\n" + kConfig, "scope needs an engine"},
        {"migo 1012\nengine 2\nscope 1 0\nfmap 1 2 3 1\n" + kConfig, "'fmap' is not a template file record"},
        {"migo 1012 versions 1\nengine 2\n" + kConfig, "migo: unknown word versions"},
        {"migo 10x12\n" + kConfig, "not a number: 10x12"},
    };
    for (const Row &row : rows) {
        qvsim::MigoAssembly out;
        std::string error;
        EXPECT_FALSE(qvsim::AssembleMigoText(row.Text, {}, &out, &error)) << row.Text;
        EXPECT_NE(error.find(row.Error), std::string::npos) << error;
    }
}

TEST(MigoSource, OneChainCoversTheFile)
{
    qvsim::MigoAssembly out;
    std::string error;
    ASSERT_TRUE(qvsim::AssembleMigoText("migo 1006 type 43 versions 4 5\nengine 3 4\nscope 7 0\nbbid 1 9 1\nbbid 0 9 "
                                        "1\ntrigger 5 2\ntrigger 5 1\nscope 8 -\n" +
                                            kConfig,
                                        {}, &out, &error))
        << error;
    const std::vector<uint8_t> &b = out.Bytes;
    auto u32 = [&b](size_t at) {
        uint32_t v;
        memcpy(&v, &b[at], 4);
        return v;
    };
    auto u64 = [&b](size_t at) {
        uint64_t v;
        memcpy(&v, &b[at], 8);
        return v;
    };
    EXPECT_EQ(u32(6), 1006u);
    EXPECT_EQ(b[10], 43);
    EXPECT_EQ(u32(12), 4u);
    EXPECT_EQ(u32(16), 5u);
    size_t slots = 0;
    for (size_t slot = 22;; ++slots) {
        ASSERT_LE(slot + 8, b.size());
        ASSERT_LT(u32(slot), b.size());
        const uint32_t distance = u32(slot + 4);
        if (distance == 0) {
            break;
        }
        ASSERT_GE(distance, 8u);
        slot += distance;
    }
    // File, record and two scopes' pointers, one map, the configuration's
    // own slots: more than the file's alone.
    EXPECT_GT(slots, 8u);
    // The maps and trigger events are sorted: the map by value then kind,
    // the triggers by event id then rank.
    const size_t record = u32(u32(22));
    ASSERT_EQ(u32(record), 3u);
    ASSERT_EQ(u32(record + 8), 2u);
    const size_t map = u32(record + 12 + 12);
    const size_t entries = u32(map + 4);
    EXPECT_EQ(u32(entries), 0u);
    EXPECT_EQ(u32(entries + 16), 1u);
    const size_t triggers = u32(record + 12 + 24);
    EXPECT_EQ(u64(triggers), qvsim::MigoTriggerEntry(5, 1));
    EXPECT_EQ(u64(triggers + 8), qvsim::MigoTriggerEntry(5, 2));
}

} // namespace
