#include <gtest/gtest.h>

#include "sim/content/ruleset_source.h"

namespace {

std::vector<uint8_t> Assemble(const std::string &source)
{
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleRuleset(source, &file, &error)) << error;
    return file;
}

// The layout the reader is checked against, byte for byte.
TEST(RulesetAssembler, GoldenBytes)
{
    std::vector<uint8_t> file = Assemble("string \"A\"\ncode\n  Jump @end\n  Nop\nend:\n");
    const std::vector<uint8_t> expected = {
        0xEF, 0xC5, 0xA1, 0x05, 20,  0, 0, 0, 0,    0,    0, 0, 44, 0, 0, 0, 20, 0, 0, 0, // header
        8,    0,    0,    0,    1,   0, 0, 0, 12,   0,    0, 0,                           // instruction section
        38,   0,    0,    0,    4,   0, 0, 0, 0xFE, 0xFF, 0, 0,                           // Jump 4; Nop
        20,   0,    0,    0,    1,   0, 0, 0, 20,   0,    0, 0, 0,  0, 0, 0, 0,  0, 0, 0, // tables section
        24,   0,    0,    0,    1,   0, 0, 0, 0,    0,    0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, // string table
        4,    0,    0,    0,    'A', 0, 0, 0,                                                         // entry
    };
    EXPECT_EQ(file, expected);
}

TEST(RulesetAssembler, DumpRoundTrips)
{
    // Canonical sources come back as written.
    const char *canonical[] = {
        "code\n",
        "tables\ncode\n",
        ("string \"abc\"\nstring-ref 0\nstring-raw 410000\ndfa 0a0b\ndfa -\nversion 1.2\nversion -\ncode\n"
         "  CompareString 1 2 0 2\n  JumpIfLevel 3 9 @L34\n  Nop/2\nL34:\n"),
        "magic 0x00000001\nheader-size 19\ncode\n  Jump +1\n  bytes 2a2b\n",
    };
    for (const char *source : canonical) {
        EXPECT_EQ(qvsim::DumpRuleset(Assemble(source)), source);
    }
    // Everything else assembles back to the same bytes.
    const char *other[] = {"truncate 10\n",
                           "string \"a\"\ntable string offset=0xFFFFFFE0\n",
                           "dfa 0102\ndfa-length 0x7FFFFFFF\n",
                           "instructions-count 1000\n",
                           "string \"x\"\ntable string count=0x40000000 size=24\n",
                           "code\n  Sleep 4294968\n  CompareSignedInteger 1 3 -1 2\n"};
    for (const char *source : other) {
        std::vector<uint8_t> file = Assemble(source);
        EXPECT_EQ(Assemble(qvsim::DumpRuleset(file)), file) << source;
    }
}

TEST(RulesetAssembler, RefusesWhatCannotBeEncoded)
{
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_FALSE(qvsim::AssembleRuleset("code\nback:\n  Nop\n  Jump @back\n", &file, &error));
    EXPECT_NE(error.find("backward"), std::string::npos);
    EXPECT_FALSE(qvsim::AssembleRuleset("code\n  Jump @nowhere\n", &file, &error));
    EXPECT_FALSE(qvsim::AssembleRuleset("code\n  Jump 1 2\n", &file, &error));
    EXPECT_FALSE(qvsim::AssembleRuleset("code\n  Frobnicate\n", &file, &error));
    EXPECT_FALSE(qvsim::AssembleRuleset("code\n  JumpIfLevel 256 0 0\n", &file, &error));
}

} // namespace
