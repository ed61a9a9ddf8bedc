#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect/dfa/dfa_header.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/dfa_source.h"

namespace {

std::vector<uint8_t> Assemble(const std::string &source)
{
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &blob, &error)) << error << "\n" << source;
    return blob;
}

const DfaHeader *Header(const std::vector<uint8_t> &blob) { return reinterpret_cast<const DfaHeader *>(blob.data()); }

// A blob with room behind it, so header reads of short sources stay inside.
std::vector<uint8_t> Padded(std::vector<uint8_t> blob, size_t to = 64)
{
    if (blob.size() < to) {
        blob.resize(to);
    }
    return blob;
}

ULONG Offset(const std::vector<uint8_t> &blob, const UCHAR *p) { return static_cast<ULONG>(p - blob.data()); }

TEST(DfaHeaderSize, ByKindAndVersion)
{
    struct SizeCase {
        const char *Name;
        std::string Source;
        size_t Available; // 0: the blob's size
        NTSTATUS Status;
        ULONG Size;
    };
    const std::string descriptor(112, '0');
    const SizeCase cases[] = {
        {"v2", "automaton 2\nend\n", 0, STATUS_SUCCESS, 24},
        {"v3", "automaton 3\nend\n", 0, STATUS_SUCCESS, 28},
        {"v4", "automaton 4\nend\n", 0, STATUS_SUCCESS, 28},
        {"v5", "automaton 5\nend\n", 0, STATUS_SUCCESS, 28},
        {"v6", "automaton 6\nend\n", 0, STATUS_SUCCESS, 32},
        {"v7", "automaton 7\nend\n", 0, STATUS_SUCCESS, 41},
        {"v7 one byte short", "automaton 7\nend\n", 40, STATUS_UNSUCCESSFUL, 0},
        {"under 24 bytes", "automaton 2\nend\n", 23, STATUS_UNSUCCESSFUL, 0},
        {"unknown version", "raw\nbytes 0800 0000 " + std::string(40, '0') + "\nend\n", 0, STATUS_DFA_UNKNOWN_VERSION,
         0},
        {"version 1", "raw\nbytes 0100 0000 " + std::string(40, '0') + "\nend\n", 0, STATUS_DFA_UNKNOWN_VERSION, 0},
        // The kind rules come first and ignore the version.
        {"prefilter of version 9", "prefilter 9\nflags prefilter\ndescriptor " + descriptor + "\nend\n", 0,
         STATUS_SUCCESS, 24},
        {"two-descriptor prefilter",
         "prefilter 7\nflags prefilter\nprefilterflags 8\ndescriptor " + descriptor + "\nutf16descriptor " +
             descriptor + "\nend\n",
         0, STATUS_SUCCESS, 28},
        {"container of none", "container 3\nflags multi\nend\n", 24, STATUS_SUCCESS, 12},
        {"container of one", "container 3\nflags multi\nautomaton 3\nend\nend\n", 0, STATUS_SUCCESS, 12},
        {"gate group of one", "container 4\nflags multi gate\nautomaton 3\nend\nend\n", 0, STATUS_SUCCESS, 16},
        {"container of three", "container 3\nflags multi\nautomaton 3\nend\nautomaton 3\nend\nautomaton 3\nend\nend\n",
         0, STATUS_SUCCESS, 20},
        {"gate group of one and two",
         "container 4\nflags multi gate\ngate\nautomaton 3\nend\nmain\nautomaton 3\nend\nautomaton 3\nend\nend\n", 0,
         STATUS_SUCCESS, 24},
        {"container of version 9", "container 9\nflags multi\nautomaton 3\nend\nend\n", 0, STATUS_SUCCESS, 12},
        {"offsets beyond what is readable", "container 3\nflags multi\nset SubDfaCount 5\nend\n", 24,
         STATUS_UNSUCCESSFUL, 0},
        {"gate sum overflows 32 bits",
         "container 4\nflags multi gate\nset GateCount 0xffffffff\nset SubDfaCount 1\nend\n", 24,
         STATUS_INTEGER_OVERFLOW, 0},
        {"gate sum fits, size does not",
         "container 4\nflags multi gate\nset GateCount 0x7fffffff\nset SubDfaCount 0x7fffffff\nend\n", 24,
         STATUS_INTEGER_OVERFLOW, 0},
        {"count whose size overflows", "container 3\nflags multi\nset SubDfaCount 0x40000000\nend\n", 24,
         STATUS_INTEGER_OVERFLOW, 0},
        {"largest count that fits", "container 3\nflags multi\nset SubDfaCount 0x3ffffffd\nend\n", 24,
         STATUS_UNSUCCESSFUL, 0},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> blob = Assemble(c.Source);
        size_t available = c.Available != 0 ? c.Available : blob.size();
        blob.resize(std::max(blob.size(), available));
        ULONG size = 0xDEAD;
        EXPECT_EQ(DfaHeaderSizeInBytes(Header(blob), available, &size), c.Status);
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(size, c.Size);
        }
    }
}

TEST(DfaExtractHeaderData, SingleAutomataOfEveryVersion)
{
    // Each table at its own distinct place, so a swapped offset shows.
    for (int version = 2; version <= 7; ++version) {
        SCOPED_TRACE(version);
        std::string source = "automaton " + std::to_string(version) + "\nflags bytes" + (version >= 3 ? " large" : "") +
                             (version == 7 ? " wide" : "") +
                             "\ncaptures 3 2\nrange 1 2 class 1\nmap 9 9\nstate\nedge last class 1 -> 0\n"
                             "instr EndList =0\n" +
                             (version == 7 ? "counts 1 2 3 1\nbitmap 0 0\n" : "") + "end\n";
        std::vector<uint8_t> blob = Assemble(source);
        DfaHeaderData data;
        memset(&data, 0xA5, sizeof(data));
        ASSERT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_SUCCESS);
        ULONG header = version == 2 ? 24 : version <= 5 ? 28 : version == 6 ? 32 : 41;
        EXPECT_EQ(data.Flags, DfaAlphabetBytes | (version >= 3 ? DfaFlagLargeRedirect : 0) |
                                  (version == 7 ? DfaFlagWideInstructions : 0));
        EXPECT_EQ(data.NodeCount, 1);
        EXPECT_EQ(data.CaptureCount, 3);
        EXPECT_EQ(data.CaptureSetCount, 2);
        EXPECT_EQ(Offset(blob, data.Btree), header);
        EXPECT_EQ(Offset(blob, data.ReplacementMap), header + 6);
        ULONG edges = header + 8 + (version >= 3 ? 4 : 0);
        if (version >= 3) {
            EXPECT_EQ(Offset(blob, data.LargeDfaRedirect), header + 8);
        } else {
            EXPECT_EQ(data.LargeDfaRedirect, nullptr);
        }
        EXPECT_EQ(Offset(blob, data.Edges), edges);
        EXPECT_EQ(Offset(blob, data.Instructions), edges + 4);
        EXPECT_EQ(data.BlobSize, version >= 6 ? blob.size() : 0u);
        EXPECT_EQ(data.PrefilterTable, nullptr);
        EXPECT_EQ(data.Descriptor, nullptr);
        if (version == 7) {
            EXPECT_EQ(data.InterpolantCount, 1);
            EXPECT_EQ(data.FlagCount, 2);
            EXPECT_EQ(data.RegisterCount, 3);
            EXPECT_EQ(data.BitSetCount, 1);
            EXPECT_EQ(data.BitSetMapCount, 1);
            EXPECT_EQ(Offset(blob, data.BitSetMap), edges + 8);
        } else {
            EXPECT_EQ(data.InterpolantCount, 0);
            EXPECT_EQ(data.BitSetMap, nullptr);
        }
    }
}

struct ExtractCase {
    const char *Name;
    std::string Source;
    NTSTATUS Status;
    const char *Message; // a line the extraction logs, or null for none
};

void RunExtractCases(const std::vector<ExtractCase> &cases)
{
    for (const ExtractCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> blob = Padded(Assemble(c.Source));
        qv::testing::TraceCapture trace;
        DfaHeaderData data;
        EXPECT_EQ(DfaExtractHeaderData(Header(blob), &data), c.Status);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        } else {
            EXPECT_EQ(trace.Text(), "");
        }
    }
}

TEST(DfaExtractHeaderData, FlagAndVersionRules)
{
    RunExtractCases({
        {"endianness marker in version 2", "automaton 2\nflags endian\nend\n", STATUS_SUCCESS, nullptr},
        {"endianness marker in version 3", "automaton 3\nflags endian\nend\n", STATUS_SUCCESS, nullptr},
        {"endianness marker in version 4", "automaton 4\nflags endian\nend\n", STATUS_BAD_CONFIGURATION,
         "Bad endianness flags present in Dfa header: 0x100 DfaVersion 4"},
        {"endianness marker in version 5", "automaton 5\nflags endian\nend\n", STATUS_BAD_CONFIGURATION,
         "Bad endianness flags present in Dfa header: 0x100 DfaVersion 5"},
        {"endianness marker in version 6", "automaton 6\nflags endian bytes\nend\n", STATUS_BAD_CONFIGURATION,
         "Bad endianness flags present in Dfa header: 0x180 DfaVersion 6"},
        {"endianness marker in version 7", "automaton 7\nflags endian\nend\n", STATUS_BAD_CONFIGURATION,
         "DfaVersion 7"},
        // The marker is checked before the version is known.
        {"endianness marker in version 9", "raw\nbytes 0900 0001\nend\n", STATUS_BAD_CONFIGURATION, "DfaVersion 9"},
        {"unknown version", "raw\nbytes 0800 0000\nend\n", STATUS_BAD_CONFIGURATION, "Compiled version unknown: 8"},
        {"version 1", "raw\nbytes 0100 0000\nend\n", STATUS_BAD_CONFIGURATION, "Compiled version unknown: 1"},
        {"multi flag in version 6", "automaton 6\nflags multi\nend\n", STATUS_DFA_MULTI_NOT_ALLOWED, nullptr},
        {"multi and gate in version 7", "automaton 7\nflags multi gate\nend\n", STATUS_DFA_MULTI_NOT_ALLOWED, nullptr},
        {"gate flag in version 7", "automaton 7\nflags gate\nend\n", STATUS_DFA_GATE_NOT_ALLOWED, nullptr},
        {"multi flag in version 5 reads as a single automaton", "automaton 5\nflags multi\nend\n", STATUS_SUCCESS,
         nullptr},
    });
}

TEST(DfaExtractHeaderData, VersionTwoIgnoresTheRedirectFlag)
{
    std::vector<uint8_t> blob = Assemble("automaton 2\nflags large\nstate\nedge last class 1 -> 0\nend\n");
    DfaHeaderData data;
    ASSERT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_SUCCESS);
    EXPECT_EQ(data.LargeDfaRedirect, nullptr);
    EXPECT_EQ(data.Flags & DfaFlagLargeRedirect, DfaFlagLargeRedirect);
}

TEST(DfaExtractHeaderData, SizedOffsetsAgainstBlobSize)
{
    RunExtractCases({
        {"Btree at the blob end, no nodes", "automaton 6\nset BtreeOffset 32\nend\n", STATUS_SUCCESS, nullptr},
        {"Btree at the blob end, one node", "automaton 6\nset BtreeOffset 32\nset NodeCount 1\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V6 Btree end OOB: offset=32 count=1 blob size=32"},
        {"Btree2 at the blob end, one node",
         "automaton 6\nflags codepoints\nset BtreeOffset 32\nset NodeCount 1\nend\n", STATUS_BAD_CONFIGURATION,
         "DFA V6 Btree2 end OOB: offset=32 count=1 blob size=32"},
        {"6-byte node fits where a 10-byte one does not",
         "automaton 7\nflags bytes\nset BlobSize 47\nset NodeCount 1\nend\n", STATUS_SUCCESS, nullptr},
        {"10-byte node past the end", "automaton 7\nflags codepoints\nset BlobSize 47\nset NodeCount 1\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V7 Btree2 end OOB: offset=41 count=1 blob size=47"},
        {"Btree offset past the end", "automaton 6\nset BtreeOffset 33\nend\n", STATUS_BAD_CONFIGURATION,
         "DFA V6 Btree offset OOB: offset=33 blob size=32"},
        {"Edges past the end", "automaton 7\nset EdgesOffset 42\nend\n", STATUS_BAD_CONFIGURATION,
         "DFA V7 Edges offset OOB: offset=42 blob size=41"},
        {"ReplacementMap past the end", "automaton 6\nset ReplacementMapOffset 0xffffffff\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V6 ReplacementMap offset OOB: offset=4294967295 blob size=32"},
        {"redirect past the end", "automaton 6\nflags large\nset LargeDfaRedirectOffset 40\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V6 LargeDfaRedirect offset OOB: offset=40 blob size=32"},
        {"redirect offset without the flag is not read", "automaton 6\nset LargeDfaRedirectOffset 40\nend\n",
         STATUS_SUCCESS, nullptr},
        {"instructions past the end, version 6", "automaton 6\nset InstructionsOffset 33\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V6 NarrowInstructions offset OOB: offset=33 blob size=32"},
        {"instructions past the end, version 7", "automaton 7\nset InstructionsOffset 42\nend\n",
         STATUS_BAD_CONFIGURATION, "DFA V7 instructions offset OOB: offset=42 blob size=41"},
        {"largest blob size", "automaton 6\nset BlobSize 0x500000\nend\n", STATUS_SUCCESS, nullptr},
        {"blob size one above", "automaton 6\nset BlobSize 0x500001\nend\n", STATUS_DFA_BLOB_TOO_LARGE, nullptr},
        {"blob size limit applies to prefilters", "prefilter 7\nflags prefilter\nset BlobSize 0x500001\nend\n",
         STATUS_DFA_BLOB_TOO_LARGE, nullptr},
    });
}

TEST(DfaExtractHeaderData, VersionSevenBitSetMap)
{
    RunExtractCases({
        {"no bit sets: garbage map fields are not read",
         "automaton 7\ncounts 0 0 0 0\nset BitSetMapOffset 0xffffffff\nset BitSetMapCount 0xff\nend\n", STATUS_SUCCESS,
         nullptr},
        {"map ends at the blob end", "automaton 7\ncounts 1 0 0 1\nbitmap 0 0\nend\n", STATUS_SUCCESS, nullptr},
        {"map one entry past the end", "automaton 7\ncounts 1 0 0 1\nbitmap 0 0\nset BitSetMapCount 2\nend\n",
         STATUS_BAD_CONFIGURATION, nullptr},
        {"map one byte past the end", "automaton 7\ncounts 1 0 0 1\nbitmap 0 0\nset BlobSize 42\nend\n",
         STATUS_BAD_CONFIGURATION, nullptr},
        {"map offset at the blob end", "automaton 7\ncounts 1 0 0 1\nset BitSetMapOffset 41\nend\n",
         STATUS_BAD_CONFIGURATION, nullptr},
        {"empty map inside the blob", "automaton 7\ncounts 1 0 0 1\nset BitSetMapOffset 40\nend\n", STATUS_SUCCESS,
         nullptr},
    });
    std::vector<uint8_t> blob =
        Assemble("automaton 7\ncounts 0 0 0 0\nset BitSetMapOffset 7\nset BitSetMapCount 3\nend\n");
    DfaHeaderData data;
    ASSERT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_SUCCESS);
    EXPECT_EQ(data.BitSetMap, nullptr);
    EXPECT_EQ(data.BitSetMapCount, 0);
}

TEST(DfaExtractHeaderData, Prefilters)
{
    const std::string d(112, '0');
    const std::string one = "prefilter 6\nflags prefilter\ndescriptor " + d + "\n";
    const std::string two =
        "prefilter 7\nflags prefilter\nprefilterflags 8\ndescriptor " + d + "\nutf16descriptor " + d + "\n";
    RunExtractCases({
        {"one descriptor, no table", one + "end\n", STATUS_SUCCESS, nullptr},
        {"one descriptor, a table", one + "table 0102030405060708\ntable 1112131415161718\nend\n", STATUS_SUCCESS,
         nullptr},
        {"two descriptors, a table", two + "table 0102030405060708\nend\n", STATUS_SUCCESS, nullptr},
        {"descriptor offset 0", one + "set DescriptorOffset 0\nend\n", STATUS_DFA_PREFILTER_DESCRIPTOR_ZERO, nullptr},
        {"descriptor short of the end", one + "set BlobSize 79\nend\n", STATUS_DFA_PREFILTER_DESCRIPTOR_OOB, nullptr},
        {"first of two offset 0", two + "set DescriptorOffset 0\nend\n", STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_ZERO,
         nullptr},
        {"first of two past the end", two + "set DescriptorOffset 100\nend\n",
         STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_OOB, nullptr},
        {"second offset 0", two + "set Utf16DescriptorOffset 0\nend\n", STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_ZERO,
         nullptr},
        {"second past the end", two + "set BlobSize 139\nend\n", STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_OOB, nullptr},
        {"both descriptors at one offset", two + "set Utf16DescriptorOffset 28\nend\n",
         STATUS_DFA_PREFILTER_DESCRIPTORS_EQUAL, nullptr},
        {"second before the first", two + "set DescriptorOffset 84\nset Utf16DescriptorOffset 28\nend\n",
         STATUS_DFA_PREFILTER_DESCRIPTORS_UNORDERED, nullptr},
        {"table offset with no count", one + "set PrefilterTableOffset 80\nend\n",
         STATUS_DFA_PREFILTER_TABLE_UNEXPECTED, nullptr},
        {"count with table offset 0", one + "set PrefilterTableCount 1\nend\n", STATUS_DFA_PREFILTER_TABLE_MISSING,
         nullptr},
        {"table at the blob end", one + "table 0102030405060708\nset PrefilterTableOffset 88\nend\n",
         STATUS_DFA_PREFILTER_TABLE_OOB, nullptr},
        {"table one entry too many", one + "table 0102030405060708\nset PrefilterTableCount 2\nend\n",
         STATUS_DFA_PREFILTER_TABLE_OVERRUN, nullptr},
        {"table count whose bytes overflow", one + "table 0102030405060708\nset PrefilterTableCount 0xffffffff\nend\n",
         STATUS_DFA_PREFILTER_TABLE_OVERRUN, nullptr},
    });

    std::vector<uint8_t> blob = Assemble(two + "table 0102030405060708\nend\n");
    DfaHeaderData data;
    ASSERT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_SUCCESS);
    EXPECT_EQ(data.PrefilterFlags, DfaPrefilterTwoDescriptors);
    EXPECT_EQ(Offset(blob, data.Descriptor), 28u);
    EXPECT_EQ(Offset(blob, data.Utf16Descriptor), 84u);
    EXPECT_EQ(Offset(blob, data.PrefilterTable), 140u);
    EXPECT_EQ(data.PrefilterTableCount, 1u);
    EXPECT_EQ(data.BlobSize, 148u);
    EXPECT_EQ(data.Btree, nullptr);

    blob = Assemble(two + "end\n");
    ASSERT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_SUCCESS);
    EXPECT_EQ(data.PrefilterTable, nullptr);
    EXPECT_EQ(data.PrefilterTableCount, 0u);
}

TEST(DfaExtractHeaderData, FailureKeepsWhatWasFilled)
{
    std::vector<uint8_t> blob =
        Padded(Assemble("automaton 6\ncaptures 4 5\nrange 1 2 class 1\nset EdgesOffset 0x1000\nend\n"));
    DfaHeaderData data;
    EXPECT_EQ(DfaExtractHeaderData(Header(blob), &data), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(data.NodeCount, 1);
    EXPECT_EQ(data.CaptureCount, 4);
    EXPECT_EQ(Offset(blob, data.Btree), 32u);
    EXPECT_EQ(data.Edges, nullptr);
    EXPECT_EQ(data.Instructions, nullptr);
}

} // namespace
