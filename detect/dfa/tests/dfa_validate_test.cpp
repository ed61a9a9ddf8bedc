// Validation of single automata and containers: one valid assembled blob
// per kind, and a table of single-field mutations with the status each
// must give. Blobs are copied into vectors of their exact size, so a read
// past the end shows under the sanitizers.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_validate.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/trace_capture.h"

using namespace qv::testing;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Assemble(const std::string &source)
{
    Bytes b;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &b, &error)) << error << "\n" << source;
    return b;
}

void PutU16(Bytes *b, size_t at, uint16_t v)
{
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t GetU32(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }

const DfaHeader *H(const Bytes &b) { return reinterpret_cast<const DfaHeader *>(b.data()); }

// A version-7 automaton with wide instructions, two captures, an edge list
// and a bit-set map: "a" records capture 1 and returns to state 0; "b" accepts.
const std::string kWide = "automaton 7\nflags bytes wide\ncaptures 2 1\ncounts 1 2 2 2\nbitmap 0 1\n"
                          "state\nedge instr class 0 -> 0\nedge last accept class 1 -> 5\n"
                          "instr CaptureStart 0 1 0\ninstr EndList =0x0 0\nend\n";
// Version 3 with the redirect table.
const std::string kRedirect =
    "automaton 3\nflags bytes large\nstate\nedge class 0 -> 1\nedge last accept class 1 -> 0\n"
    "state\nedge last class 0 -> 0\nend\n";
// Version 6, narrow instructions, a Btree of 6-byte nodes and a class map.
const std::string kNarrow = "automaton 6\nflags initial\ncaptures 1 1\nrange 0x61 0x63 map 0\nmap 0 1\n"
                            "state\nedge instr class 0 -> 2\nedge last accept class 1 -> 0\n"
                            "instr CaptureStart 0 1\ninstr EndList =0x0 0\ninstr CaptureEnd 0 1\ninstr EndList =0 0\n"
                            "end\n";

struct Mutation {
    const char *Name;
    const std::string *Base;
    std::function<void(Bytes *)> Change;
    UCHAR Minimum;
    UCHAR Maximum;
    NTSTATUS Status;
    const char *Message;
};

// Header offsets of the version 6/7 single layout.
constexpr size_t kCaptureCount = 10, kCaptureSetCount = 11, kEdges = 24, kInstructions = 28;
constexpr size_t kFlagCount = 33, kBitSetCount = 35, kBitSetMap = 36;

} // namespace

TEST(DfaValidate, ValidBlobsOfEveryKindPass)
{
    for (const std::string *source : {&kWide, &kRedirect, &kNarrow}) {
        const Bytes b = Assemble(*source);
        const UCHAR captures = (*source == kWide) ? 2 : (*source == kNarrow ? 1 : 0);
        EXPECT_EQ(DfaValidateConfig(H(b), b.size(), captures, captures), STATUS_SUCCESS) << *source;
        EXPECT_EQ(DfaFullValidation(H(b), b.size(), captures, captures), STATUS_SUCCESS) << *source;
    }
}

TEST(DfaValidate, MutationsGiveTheirStatus)
{
    const Mutation rows[] = {
        {"capture count within 0..9", &kWide, nullptr, 0, 9, STATUS_SUCCESS, nullptr},
        {"capture count outside 0..0", &kWide, nullptr, 0, 0, STATUS_VERSION_MISMATCH, "not in range [0, 0]"},
        {"capture count above 9", &kWide, [](Bytes *b) { (*b)[kCaptureCount] = 10; }, 0, 10, STATUS_BAD_CONFIGURATION,
         "larger than max allowed (9)"},
        {"63 capture records", &kWide,
         [](Bytes *b) {
             (*b)[kCaptureCount] = 9;
             (*b)[kCaptureSetCount] = 7;
         },
         9, 9, STATUS_SUCCESS, nullptr},
        {"72 capture records", &kWide,
         [](Bytes *b) {
             (*b)[kCaptureCount] = 9;
             (*b)[kCaptureSetCount] = 8;
         },
         9, 9, STATUS_VERSION_MISMATCH, "MemoryBankCount (72)"},
        {"BlobSize above the size", &kWide, [](Bytes *b) { PutU32(b, 4, static_cast<uint32_t>(b->size() + 1)); }, 2, 2,
         STATUS_DFA_BLOB_SIZE_EXCEEDED, nullptr},
        {"version 8", &kWide, [](Bytes *b) { PutU16(b, 0, 8); }, 2, 2, STATUS_BAD_CONFIGURATION,
         "Compiled version unknown: 8"},
        {"endianness marker above version 3", &kWide, [](Bytes *b) { (*b)[3] |= 0x01; }, 2, 2, STATUS_VERSION_MISMATCH,
         "Unsupported flags"},
        {"capture number 0", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kInstructions) + 2] = 0; }, 2, 2,
         STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"capture number above the count", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kInstructions) + 2] = 3; }, 2, 2,
         STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"capture set beyond the sets", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kInstructions) + 1] = 1; }, 2, 2,
         STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"third operand of a kind-0 column not 0", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kInstructions) + 3] = 1; }, 2,
         2, STATUS_INVALID_PARAMETER_3, nullptr},
        {"operation above 30", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kInstructions)] = 31; }, 2, 2,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"operation 7 wide with fitting operands", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 7; // flag 0, interpolant 0, bit set 1
             (*b)[i + 1] = 0;
             (*b)[i + 2] = 0;
             (*b)[i + 3] = 1;
         },
         2, 2, STATUS_SUCCESS, nullptr},
        {"operation 7 naming an undeclared flag", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 7;
             (*b)[i + 1] = 0;
             (*b)[i + 2] = 0;
             (*b)[i + 3] = 1;
             (*b)[kFlagCount] = 0;
         },
         2, 2, STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"operation 25 with type tag 3", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 25;
             (*b)[i + 1] = 0;
             (*b)[i + 2] = 1;
             (*b)[i + 3] = 3;
         },
         2, 2, STATUS_INVALID_PARAMETER_3, nullptr},
        {"operation 25 copying registers", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 25;
             (*b)[i + 1] = 0;
             (*b)[i + 2] = 1;
             (*b)[i + 3] = 1;
         },
         2, 2, STATUS_SUCCESS, nullptr},
        {"operation 25 on a bit set past the count", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 25;
             (*b)[i + 1] = 2;
             (*b)[i + 2] = 0;
             (*b)[i + 3] = 2;
         },
         2, 2, STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"boolean operand 2", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i] = 29; // SetFlag value 2
             (*b)[i + 1] = 2;
             (*b)[i + 2] = 0;
             (*b)[i + 3] = 0;
         },
         2, 2, STATUS_INVALID_PARAMETER_1, nullptr},
        {"list running off the blob", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i + 4] = 4; // the EndList becomes SetStateWord1, and nothing follows
         },
         2, 2, STATUS_BAD_CONFIGURATION, nullptr},
        {"a list leaving state 0xFFFF that has no edge", &kWide,
         [](Bytes *b) {
             const size_t i = GetU32(*b, kInstructions);
             (*b)[i + 5] = 0xFF; // the EndList's immediate; the run would move to state 0xFFFF
             (*b)[i + 6] = 0xFF;
         },
         2, 2, STATUS_BAD_CONFIGURATION, nullptr},
        {"bit-set map naming bit set 2 of 2", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kBitSetMap) + 1] = 2; }, 2, 2,
         STATUS_BAD_CONFIGURATION, "BitSetMap entry 0"},
        {"bit-set map naming the last bit set", &kWide, [](Bytes *b) { (*b)[GetU32(*b, kBitSetMap) + 1] = 1; }, 2, 2,
         STATUS_SUCCESS, nullptr},
        {"bit sets fewer than the map names", &kWide, [](Bytes *b) { (*b)[kBitSetCount] = 1; }, 2, 2,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"edge table starting at the blob end", &kWide,
         [](Bytes *b) { PutU32(b, kEdges, static_cast<uint32_t>(b->size())); }, 2, 2, STATUS_BAD_CONFIGURATION,
         nullptr},
        {"two edges whose second is outside", &kWide,
         [](Bytes *b) { PutU32(b, kEdges, static_cast<uint32_t>(b->size() - 4)); }, 2, 2, STATUS_BAD_CONFIGURATION,
         nullptr},
        {"narrow record with operation 7", &kNarrow, [](Bytes *b) { (*b)[GetU32(*b, kInstructions)] = 7; }, 1, 1,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"narrow capture number 0 in the initial list", &kNarrow,
         [](Bytes *b) { (*b)[GetU32(*b, kInstructions) + 2] = 0; }, 1, 1, STATUS_DFA_OPERAND_OUT_OF_RANGE, nullptr},
        {"Btree node high below low", &kNarrow, [](Bytes *b) { PutU16(b, GetU32(*b, 12) + 2, 0x60); }, 1, 1,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"class map shorter than the node needs", &kNarrow,
         [](Bytes *b) { PutU32(b, 16, static_cast<uint32_t>(b->size() - 1)); }, 1, 1, STATUS_BAD_CONFIGURATION,
         nullptr},
        {"class map beyond the blob end", &kNarrow,
         [](Bytes *b) { PutU32(b, 16, static_cast<uint32_t>(b->size() + 1)); }, 1, 1, STATUS_BAD_CONFIGURATION,
         nullptr},
        {"class map of the exact size at the end", &kNarrow,
         [](Bytes *b) { PutU32(b, 16, static_cast<uint32_t>(b->size() - 2)); }, 1, 1, STATUS_SUCCESS, nullptr},
        {"redirect flag without a table", &kRedirect, [](Bytes *b) { PutU32(b, 16, 0); }, 0, 0,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"redirect entry 0 not 0", &kRedirect, [](Bytes *b) { PutU32(b, GetU32(*b, 16), 1); }, 0, 0,
         STATUS_BAD_CONFIGURATION, nullptr},
        {"redirect naming an entry past the table", &kRedirect, [](Bytes *b) { PutU16(b, GetU32(*b, 20) + 2, 0x3FFF); },
         0, 0, STATUS_BAD_CONFIGURATION, nullptr},
        {"redirect entry naming an edge past the table", &kRedirect,
         [](Bytes *b) { PutU32(b, GetU32(*b, 16) + 4, 100); }, 0, 0, STATUS_BAD_CONFIGURATION, nullptr},
    };
    for (const Mutation &m : rows) {
        SCOPED_TRACE(m.Name);
        Bytes b = Assemble(*m.Base);
        if (m.Change) {
            m.Change(&b);
        }
        TraceCapture trace;
        EXPECT_EQ(DfaValidateConfig(H(b), b.size(), m.Minimum, m.Maximum), m.Status);
        if (m.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(m.Message)) << trace.Text();
        }
    }
}

TEST(DfaValidate, SizesAndKinds)
{
    EXPECT_EQ(DfaValidateConfig(nullptr, 100, 0, 0), STATUS_INVALID_PARAMETER);
    Bytes v2 = Assemble("automaton 2\nflags bytes\nstate\nedge last class 0 -> none\nend\n");
    EXPECT_EQ(DfaValidateConfig(H(v2), 11, 0, 0), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(DfaValidateConfig(H(v2), 0x100000000ull, 0, 0), STATUS_BAD_CONFIGURATION);
    // 23 bytes: the entry takes the size and the full validation refuses it.
    EXPECT_EQ(DfaFullValidation(H(v2), 23, 0, 0), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(DfaValidateConfig(H(v2), 23, 0, 0), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(DfaValidateConfig(H(v2), v2.size(), 0, 0), STATUS_SUCCESS);
    // A version-2 blob with the redirect flag has no redirect table.
    v2[2] |= 0x04;
    EXPECT_EQ(DfaValidateConfig(H(v2), v2.size(), 0, 0), STATUS_BAD_CONFIGURATION);

    Bytes v7 = Assemble(kWide);
    EXPECT_EQ(DfaFullValidation(H(v7), 40, 2, 2), STATUS_UNSUCCESSFUL); // shorter than the 41-byte header
    Bytes marker = v7;
    marker[3] |= 0x01;
    EXPECT_EQ(DfaFullValidation(H(marker), marker.size(), 2, 2), STATUS_BAD_CONFIGURATION);
    Bytes prefilter = v7;
    prefilter[3] |= 0x04;
    {
        TraceCapture trace;
        EXPECT_EQ(DfaFullValidation(H(prefilter), prefilter.size(), 2, 2), STATUS_BAD_CONFIGURATION);
        EXPECT_TRUE(trace.Contains("indicate Prefilter")) << trace.Text();
    }
}

TEST(DfaValidate, BtreeEdgesOfTheUnitRange)
{
    // Low 0xFFF0, high 0 (0x10000) and value 5 need 21 class-map bytes.
    Bytes b = Assemble("automaton 6\nflags bytes\nrange 0xFFF0 0x10000 map 5\nmap 1 2 3\n"
                       "state\nedge last class 0 -> none\nend\n");
    ASSERT_EQ(DfaReadU16(b.data(), GetU32(b, 12) + 2), 0); // stored high is 0
    PutU32(&b, 16, static_cast<uint32_t>(b.size() - 21));
    EXPECT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
    PutU32(&b, 16, static_cast<uint32_t>(b.size() - 20));
    EXPECT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_BAD_CONFIGURATION);
    // A value naming a class directly needs no map bytes at all.
    Bytes direct = Assemble("automaton 6\nflags bytes\nrange 0 0x100 class 0x41\nstate\nedge last class 0 -> none\n"
                            "end\n");
    PutU32(&direct, 16, static_cast<uint32_t>(direct.size()));
    EXPECT_EQ(DfaValidateConfig(H(direct), direct.size(), 0, 0), STATUS_SUCCESS);
    // One edge, last, with no target: complete after that edge.
    PutU32(&direct, kEdges, static_cast<uint32_t>(direct.size() - 4));
    EXPECT_EQ(DfaValidateConfig(H(direct), direct.size(), 0, 0), STATUS_SUCCESS);
}

TEST(DfaValidate, Containers)
{
    const std::string member = "automaton 3\nflags bytes\nstate\nedge last accept class 0 -> 0\nend\n";
    Bytes multi = Assemble("container 3\nflags multi\n" + member + member + "end\n");
    EXPECT_EQ(DfaValidateConfig(H(multi), multi.size(), 0, 0), STATUS_SUCCESS);
    Bytes reversed = multi;
    PutU32(&reversed, 12, GetU32(multi, 8) - 1);
    EXPECT_EQ(DfaValidateConfig(H(reversed), reversed.size(), 0, 0), STATUS_INTEGER_OVERFLOW);
    Bytes bad = multi;
    PutU32(&bad, 8, GetU32(multi, 12));
    PutU32(&bad, 12, GetU32(multi, 8));
    EXPECT_EQ(DfaValidateConfig(H(bad), bad.size(), 0, 0), STATUS_INTEGER_OVERFLOW);
    Bytes none = multi;
    PutU32(&none, 4, 0);
    EXPECT_EQ(DfaValidateConfig(H(none), none.size(), 0, 0), STATUS_BAD_CONFIGURATION);
    Bytes old = multi;
    PutU16(&old, 0, 2);
    EXPECT_EQ(DfaValidateConfig(H(old), old.size(), 0, 0), STATUS_BAD_CONFIGURATION);
    Bytes both = multi;
    both[3] |= 0x04; // multi and prefilter: the multi branch refuses it
    {
        TraceCapture trace;
        EXPECT_EQ(DfaValidateConfig(H(both), both.size(), 0, 0), STATUS_BAD_CONFIGURATION);
        EXPECT_TRUE(trace.Contains("aren't appropriate for a multidfa blob")) << trace.Text();
    }
    // Members run with the container's alphabet: one whose nodes have the
    // other layout is refused.
    const std::string wideNodes = "automaton 5\nflags codepoints\nrange 0x4e00 0x9fa6 class 4\n"
                                  "state\nedge last accept class 4 -> 0\nend\n";
    Bytes mixed = Assemble("container 5\nflags multi combine\n" + member + wideNodes + "end\n");
    {
        TraceCapture trace;
        EXPECT_EQ(DfaValidateConfig(H(mixed), mixed.size(), 0, 0), STATUS_BAD_CONFIGURATION);
        EXPECT_TRUE(trace.Contains("do not match the container's alphabet")) << trace.Text();
    }
    Bytes same = Assemble("container 5\nflags multi codepoints combine\n" + wideNodes + wideNodes + "end\n");
    EXPECT_EQ(DfaValidateConfig(H(same), same.size(), 0, 0), STATUS_SUCCESS);
    // A member that is itself a container is refused by the full validation.
    Bytes nested = Assemble("container 3\nflags multi\ncontainer 3\nflags multi\n" + member + "end\nend\n");
    EXPECT_EQ(DfaValidateConfig(H(nested), nested.size(), 0, 0), STATUS_BAD_CONFIGURATION);
}

// A list that starts at record 65534 and ends at 65537 is followed past
// 65535 by validation, and the run takes its value from record 65537, not
// from the records at 0 and 1 that a 16-bit index would wrap to.
TEST(DfaValidate, ListsCrossingRecord65535AreCheckedAndRunWhole)
{
    std::string source = "automaton 7\nflags bytes wide\nstate\nedge accept instr class 0 -> 65534\n"
                         "edge last default class 0 -> 0\n";
    source += "instr EndList =0x0011 0\ninstr EndList =0x0022 0\n";
    std::string filler;
    for (int i = 2; i < 65534; ++i) {
        filler += "instr EndList =0 0\n";
    }
    source += filler + "instr SetStateWord2 =0x0044 0\ninstr SetStateWord3 =0 0\ninstr SetStateWord2 =0x0077 0\n"
                       "instr EndList =0x0033 0\nend\n";
    Bytes b = Assemble(source);
    ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_SUCCESS);
    StringSet strings(DfaInputBinary, {"a"});
    DfaMatchResult result = PreparedResult();
    EXPECT_EQ(DfaFindMatchLargeStringsBinary(strings.Record(), H(b), &result), STATUS_SUCCESS);
    EXPECT_NE(result.Flags & DfaResultMatched, 0);
    EXPECT_EQ(result.MatchMask, 0x0000007700000033ull); // word 2 from the last SetStateWord2
    // An operation validation refuses, placed after 65535, fails the blob.
    Bytes broken = b;
    broken[GetU32(b, kInstructions) + 4 * 65536ull] = 31;
    EXPECT_EQ(DfaValidateConfig(H(broken), broken.size(), 0, 0), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_SUCCESS);
}

TEST(DfaValidate, EightThreadsValidateOneBlob)
{
    const Bytes b = Assemble(kWide);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (DfaValidateConfig(H(b), b.size(), 2, 2) != STATUS_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}
