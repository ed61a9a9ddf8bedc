// Golden blobs: each source's bytes were worked out by hand from the blob
// layout (header tables, implicit tree order, edge words, instruction
// records), so a fault in the assembler shows as a byte difference here and
// not only in the engine's reading of it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/content/dfa_source.h"

namespace {

std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\n') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Source without comments, indentation or blank lines.
std::string Normal(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        std::string joined;
        while (words >> word) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        if (!joined.empty()) {
            out += joined + "\n";
        }
    }
    return out;
}

struct GoldenCase {
    const char *Name;
    std::string Source;
    std::string Hex;
};

const std::string kDescriptorA = std::string(112, '1');
const std::string kDescriptorB = std::string(112, '2');

const GoldenCase kGolden[] = {
    {"version2",
     "automaton 2\n  flags bytes\n  captures 1 1\n  range 0x61 0x7b class 1\n  state\n    edge last class 1 -> 0\nend\n",
     "0200 8000 0100 01 01 18000000 1e000000 1e000000 22000000"
     " 6100 7b00 01ff"
     " 01010000"},
    {"version3 redirect and narrow lists",
     "automaton 3\n  flags utf16 initial large\n  captures 0 0\n"
     "  range 0x30 0x3a map 0x0\n  range 0x61 0x7b class 2\n"
     "  map 1 1 1 1 1 1 1 1 1 3\n  redirect 0 2\n"
     "  state\n    edge accept class 0 -> 7\n    edge last default class 0 -> 1\n"
     "  state\n    edge last instr class 2 -> 0\n"
     "  instr SetStateWord1 =0x1234\n  instr EndList =0x1\nend\n",
     "0300 0600 0200 00 00 1c000000 28000000 32000000 3a000000 46000000"
     " 6100 7b00 02ff 3000 3a00 0000" // root above, its lower child second
     " 01010101010101010103"
     " 00000000 02000000"
     " 02000700 05000100 09020000"
     " 043412 030100"},
    {"version5 container with a gate",
     "container 5\n  flags multi gate bytes combine\n  gate\n"
     "  automaton 4\n    flags bytes\n    captures 0 0\n    state\n      edge last default class 0 -> 0\n  end\n"
     "  main\n"
     "  automaton 4\n    flags bytes\n    captures 0 0\n    state\n      edge last default class 0 -> 0\n  end\nend\n",
     "0500 9802 01000000 01000000 14000000 34000000"
     " 0400 8000 0000 00 00 1c000000 1c000000 00000000 1c000000 20000000 05000000"
     " 0400 8000 0000 00 00 1c000000 1c000000 00000000 1c000000 20000000 05000000"},
    {"version3 container of one",
     "container 3\n  flags utf16 multi\n"
     "  automaton 3\n    flags utf16\n    captures 0 0\n    state\n      edge last class 1 -> none\n  end\nend\n",
     "0300 0800 01000000 0c000000"
     " 0300 0000 0000 00 00 1c000000 1c000000 00000000 1c000000 20000000 0101ffff"},
    {"version6 code points",
     "automaton 6\n  flags large separator codepoints\n  captures 2 1\n  range 0x4e00 0x9fa6 class 4\n"
     "  redirect 0\n  state\n    edge last class 4 -> 0\nend\n",
     "0600 6400 32000000 0100 02 01 20000000 2a000000 2a000000 2e000000 32000000"
     " 004e0000 a69f0000 04ff"
     " 00000000"
     " 01040000"},
    {"version7 wide lists and bit-set map",
     "automaton 7\n  flags bytes wide\n  captures 0 0\n  counts 1 2 1 1\n"
     "  state\n    edge last instr class 97 -> 0\n"
     "  instr MatchInterpolantToBitSet 0 0 0\n  instr EndList =0x0 0\n  bitmap 0 0\nend\n",
     "0700 8010 37000000 0000 00 00 29000000 29000000 00000000 29000000 2d000000 01 02 01 01 35000000 01"
     " 09610000"
     " 07000000 03000000"
     " 0000"},
    {"version6 prefilter",
     "prefilter 6\n  flags utf16 prefilter\n  prefilterflags 0x0\n  descriptor " + kDescriptorA +
         "\n  table 0100000002000000\nend\n",
     "0600 0004 58000000 00000000 18000000 01000000 50000000 " + kDescriptorA + " 0100000002000000"},
    {"version7 prefilter with two descriptors",
     "prefilter 7\n  flags utf16 prefilter\n  prefilterflags 0x8\n  descriptor " + kDescriptorA +
         "\n  utf16descriptor " + kDescriptorB + "\nend\n",
     "0700 0004 8c000000 08000000 1c000000 54000000 00000000 00000000 " + kDescriptorA + kDescriptorB},
    {"header override", "automaton 6\n  flags bytes\n  captures 0 0\n  set BlobSize 0x500000\nend\n",
     "0600 8000 00005000 0000 00 00 20000000 20000000 00000000 20000000 20000000"},
    {"raw", "raw\n  bytes 0200\nend\n", "0200"},
};

TEST(DfaSourceGolden, AssembleGivesTheBytesAndDumpGivesTheSource)
{
    for (const GoldenCase &c : kGolden) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> blob;
        std::string error;
        ASSERT_TRUE(qvsim::AssembleDfaText(c.Source, &blob, &error)) << error;
        EXPECT_EQ(blob, FromHex(c.Hex));
        EXPECT_EQ(Normal(qvsim::DumpDfa(FromHex(c.Hex))), Normal(c.Source));
    }
}

TEST(DfaSourceLayout, TreeOfSevenRangesIsLaidOutInImplicitOrder)
{
    // Seven sorted ranges fill a complete tree: in order the array indexes
    // run 3 1 4 0 5 2 6, so the fourth range is the root.
    std::string source = "automaton 2\n flags bytes\n captures 0 0\n";
    for (int k = 0; k < 7; ++k) {
        source += " range " + std::to_string(10 * k) + " " + std::to_string(10 * k + 5) + " class " +
                  std::to_string(k) + "\n";
    }
    source += "end\n";
    std::vector<uint8_t> blob;
    std::string error;
    ASSERT_TRUE(qvsim::AssembleDfaText(source, &blob, &error)) << error;
    const int expected[7] = {3, 1, 5, 0, 2, 4, 6}; // class held by array node i
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(blob[24 + 6 * i + 4], expected[i]) << "node " << i;
        EXPECT_EQ(blob[24 + 6 * i + 5], 0xFF);
    }
    // The dump lists the ranges in unit order again.
    std::string dump = Normal(qvsim::DumpDfa(blob));
    EXPECT_LT(dump.find("range 0x0 0x5 class 0"), dump.find("range 0x1e 0x23 class 3"));
    EXPECT_LT(dump.find("range 0x1e 0x23 class 3"), dump.find("range 0x3c 0x41 class 6"));
    std::vector<uint8_t> again;
    ASSERT_TRUE(qvsim::AssembleDfaText(dump, &again, &error)) << error;
    EXPECT_EQ(again, blob);
}

TEST(DfaSourceDump, BlobsTheAssemblerCannotMakeComeBackRaw)
{
    // Edges before the Btree, and a blob shorter than any header.
    std::vector<std::vector<uint8_t>> blobs = {
        FromHex("0300 0000 0000 00 00 20000000 20000000 00000000 1c000000 20000000 01000000"),
        FromHex("0700"),
    };
    for (const auto &blob : blobs) {
        std::string text = qvsim::DumpDfa(blob);
        EXPECT_EQ(text.rfind("raw\n", 0), 0u) << text;
        std::vector<uint8_t> again;
        std::string error;
        ASSERT_TRUE(qvsim::AssembleDfaText(text, &again, &error)) << error;
        EXPECT_EQ(again, blob);
    }
}

TEST(DfaSourceErrors, MalformedSourceNamesTheLine)
{
    struct ErrorCase {
        const char *Source;
        const char *Message;
    };
    const ErrorCase cases[] = {
        {"automaton 3\n  flags bogus\nend\n", "line 2: unknown flag bogus"},
        {"automaton 3\n  edge class 1 0\nend\n", "line 2: edge FLAGS"},
        {"automaton 3\n  range 1 2 class 300\nend\n", "line 2: range LOW HIGH"},
        {"automaton 3\n", "missing end"},
        {"automaton 3\nend\nend\n", "line 3: text after"},
        {"automaton 5\n  counts 1 0 0 0\nend\n", "need version 7"},
        {"automaton 3\n  instr CaptureStart 0 1 2\nend\n", "narrow instruction"},
        {"automaton 3\n  set BitSetMapOffset 1\nend\n", "no header field BitSetMapOffset"},
        {"container 4\n  flags multi\n  gate\n  automaton 3\n  end\nend\n", "gate flag"},
    };
    for (const ErrorCase &c : cases) {
        std::vector<uint8_t> blob;
        std::string error;
        EXPECT_FALSE(qvsim::AssembleDfaText(c.Source, &blob, &error)) << c.Source;
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    }
}

TEST(DfaSourceDense, NextStateTableFollowsClassesAndDefaults)
{
    // State 0 (word 0): 'a'..'z' -> state at word 2, default -> itself.
    // State 1 (word 2): class 1 only, to none.
    const char *source = "automaton 3\n flags bytes\n captures 0 0\n range 0x61 0x7b class 1\n"
                         " state\n  edge class 1 -> 2\n  edge last default class 0 -> 0\n"
                         " state\n  edge last class 1 -> none\nend\n";
    qvsim::DfaSource parsed;
    std::string error;
    ASSERT_TRUE(qvsim::ParseDfaSource(source, &parsed, &error)) << error;
    std::vector<uint16_t> table;
    ASSERT_TRUE(qvsim::WriteDenseTable(parsed, &table, &error)) << error;
    ASSERT_EQ(table.size(), 512u);
    EXPECT_EQ(table['a'], 1);
    EXPECT_EQ(table['0'], 0);
    EXPECT_EQ(table[256 + 'q'], 0xFFFF);
    EXPECT_EQ(table[256 + '0'], 0xFFFF);
}

} // namespace
