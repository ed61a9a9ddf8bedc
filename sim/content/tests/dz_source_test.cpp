// The rule-program assembler's refusals and the disassembler on files that
// do not walk; the round trip of the checked-in set is tested with the
// loader in detect/rules/tests.

#include <gtest/gtest.h>

#include "sim/content/dz_source.h"

namespace {

const std::string kHead = "channel 1\nengine 7 0\nconfig 7\nregisters 1\nbehavior 1 0\n";

TEST(DzSource, AssemblerRefusals)
{
    const struct {
        std::string Text;
        std::string Error;
    } rows[] = {
        {kHead + "frobnicate 1\n", "unknown record 'frobnicate'"},
        {kHead + "list Nothing:0\n", "unknown name 'Nothing'"},
        {kHead + "condition 0 4 0:1\n", "bad operand '4'"},
        {kHead + "condition 0 28:1 0:1\n", "bad operand type"},
        {kHead + "condition 0 7:@none 0:1\n", "unknown automaton '@none'"},
        {kHead + "condition 0 6:x012 0:1\n", "bad hex"},
        {kHead + "condition 0 9:x0102 0:1\n", "6-byte elements"},
        {kHead + "behavior 0 0\n", "behaviour ids must ascend"},
        {"channel 1\nengine 2 0\nconfig 2\nregisters 1\nbehavior 1 0\ninserter x61 0 0 0:0 0:0 0 0:1\n",
         "need a later configuration version"},
        {"channel 1\nengine 2 3\nconfig 2\nbehavior 1 0\n", "names configuration 3"},
        {"registers 1\n", "outside a configuration"},
        {"channel 1\nfmap 1 1 1 1\n", "belongs to an engine record"},
        {"channel 1\nconfig 0\n", "configuration version 0"},
    };
    for (const auto &row : rows) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(qvsim::AssembleDzText(row.Text, &bytes, &error)) << row.Text;
        EXPECT_NE(error.find(row.Error), std::string::npos) << error;
    }
}

TEST(DzSource, KeepOrderWritesUnsortedTables)
{
    const std::string text = "channel 1\nengine 2 0\nfmap 2 0 0 2\nfmap 1 0 0 1\nconfig 2\nregisters 1\n"
                             "behavior 2 0\nbehavior 1 0\nlist Finish:0\n";
    qvsim::DzAssembly assembly;
    std::string error;
    qvsim::DzAssembleOptions options;
    options.KeepOrder = true;
    ASSERT_TRUE(qvsim::AssembleDzText(text, options, &assembly, &error)) << error;
    std::string printed;
    ASSERT_TRUE(qvsim::DisassembleDz(assembly.Bytes, &printed, &error)) << error;
    EXPECT_NE(printed.find("fmap 2 0 0 2\nfmap 1 0 0 1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("behavior 2 0\nbehavior 1 0\n"), std::string::npos) << printed;
}

TEST(DzSource, DisassemblerRefusals)
{
    std::vector<uint8_t> bytes;
    std::string error, text;
    ASSERT_TRUE(qvsim::AssembleDzText(kHead + "list Finish:0\n", &bytes, &error)) << error;
    EXPECT_FALSE(qvsim::DisassembleDz(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 29), &text, &error));
    std::vector<uint8_t> broken = bytes;
    broken[26] = 4; // a distance below a slot's size
    EXPECT_FALSE(qvsim::DisassembleDz(broken, &text, &error));
    EXPECT_NE(error.find("does not walk"), std::string::npos);
}

} // namespace
