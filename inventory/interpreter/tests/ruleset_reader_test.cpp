#include <gtest/gtest.h>

#include <functional>

#include "inventory/interpreter/ruleset_reader.h"
#include "inventory/interpreter/tests/ruleset_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using VCI::RulesetReader;

struct ReaderCase {
    const char *Name;
    std::string Source;
    NTSTATUS Status;
    std::vector<std::string> Lines;  // each must appear in the trace, in this order
    std::vector<std::string> Absent; // none may appear
    std::function<void(const RulesetReader &)> Check;
};

std::u16string Text(const VCI::VciWString &text) { return std::u16string(text.begin(), text.end()); }

// The tables section starts right after an empty instruction section.
constexpr ULONG kTablesAfterEmptyCode = 32;

const std::vector<std::string> kDeepFailure = {
    "Could not read header prologue", "Could not read section header", "Could not read instruction set",
    "Could not read ruleset file STATUS=", "Could not read ruleset file status: "};

std::vector<ReaderCase> Cases()
{
    return {
        {"NoTablesSection",
         "code\n  Nop\n",
         STATUS_SUCCESS,
         {},
         {"No string table"},
         [](const RulesetReader &reader) {
             EXPECT_EQ(reader.Instructions().size(), 4u);
             EXPECT_TRUE(reader.StringTable().empty());
             EXPECT_TRUE(reader.DfaTable().empty());
             EXPECT_TRUE(reader.VersionTable().empty());
         }},
        {"TablesWithoutTables",
         "tables\ncode\n",
         STATUS_SUCCESS,
         {"[0x00000028] No string table present", "[0x00000030] No version table present",
          "[0x0000002c] No DFA table present"},
         {},
         nullptr},
        {"HeaderOnly", "truncate 20\ncode\n", STATUS_UNSUCCESSFUL, kDeepFailure, {}, nullptr},
        {"ShortHeader",
         "truncate 10\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read ruleset file header  STATUS=0xC0000001", "Could not read ruleset file STATUS="},
         {},
         nullptr},
        {"WrongMagic",
         "magic 0x1\ncode\n  Nop\n",
         STATUS_FILE_INVALID,
         {"Could not read ruleset file status: "},
         {"Could not read ruleset file header", "Could not read ruleset file STATUS="},
         nullptr},
        {"HeaderSize19BeforeMagic",
         "magic 0x1\nheader-size 19\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read ruleset file header  "},
         {},
         nullptr},
        {"InstructionVersion",
         "instructions-version 2\n",
         VCI::STATUS_RULESET_RULE,
         {"Instructions Section Version unrecognized 2 1", "Could not read instruction set"},
         {},
         nullptr},
        {"TablesVersion",
         "tables-version 2\n",
         VCI::STATUS_RULESET_RULE,
         {"Tables Section Version unrecognized 2 1", "Could not read the tables"},
         {},
         nullptr},
        {"SectionTooSmall",
         "patch 20 04000000\n",
         VCI::STATUS_RULESET_RULE,
         {"[0x00000014] Section header size too small 4 8", "Could not read section header"},
         {},
         nullptr},
        {"EmptyInstructionStream",
         "code\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) { EXPECT_TRUE(reader.Instructions().empty()); }},
        {"EmptyString",
         "string \"\"\nstring \"ab\"\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) {
             ASSERT_EQ(reader.StringTable().size(), 2u);
             EXPECT_EQ(Text(reader.StringTable()[0]), u"");
             EXPECT_EQ(Text(reader.StringTable()[1]), u"ab");
         }},
        {"OddString",
         "string-raw 410000\n",
         VCI::STATUS_RULESET_RULE,
         {"String table entry invalid size 3", "Could not read string table entry",
          "Could not read string table STATUS=", "Could not read the tables"},
         {},
         nullptr},
        {"EmbeddedNul",
         "string-raw 4100000042000000\n",
         VCI::STATUS_RULESET_RULE,
         {"wstring contains embedded null"},
         {},
         nullptr},
        {"Unterminated",
         "string-raw 41004200\n",
         VCI::STATUS_RULESET_RULE,
         {"wstring not null terminated"},
         {},
         nullptr},
        {"SharedEntries",
         "string \"abc\"\nstring-ref 0\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) {
             ASSERT_EQ(reader.StringTable().size(), 2u);
             EXPECT_EQ(Text(reader.StringTable()[1]), u"abc");
         }},
        {"EmptyVersionShifts",
         "version 1.2\nversion -\nversion 3\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) {
             ASSERT_EQ(reader.VersionTable().size(), 2u);
             EXPECT_EQ(reader.VersionTable()[0].size(), 2u);
             EXPECT_EQ(reader.VersionTable()[1][0], 3u);
         }},
        {"ZeroCount",
         "string \"a\"\ntable string count=0\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read string table STATUS=0xC0000001"},
         {},
         nullptr},
        {"TypeInWrongSlot",
         "string \"a\"\ntable string type=1\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read string table STATUS=0xC0000001"},
         {},
         nullptr},
        {"CountAboveLimit",
         "string \"a\"\ntable string count=0x40000000\n",
         STATUS_INTEGER_OVERFLOW,
         {"Could not read string table STATUS=0xC0000095"},
         {},
         nullptr},
        {"CountBeyondFile",
         "string \"a\"\ntable string count=0x3FFFFFFF\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read string table STATUS=0xC0000001"},
         {},
         nullptr},
        {"TableVersion",
         "version 1\ntable version version=2\n",
         VCI::STATUS_RULESET_RULE,
         {"Table header version not supported 2 1", "Could not read string table header"},
         {},
         nullptr},
        {"TableHeaderTooSmall",
         "dfa 00\ntable dfa size=23\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read string table header STATUS=0xC0000001", "Could not read DFA table STATUS="},
         {},
         nullptr},
        {"HeaderSize24ThreeEntries",
         "string \"a\"\nstring \"b\"\nstring \"c\"\ntable string size=24\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) {
             ASSERT_EQ(reader.StringTable().size(), 3u);
             EXPECT_EQ(Text(reader.StringTable()[2]), u"c");
         }},
        // T + offset wraps to 0: the file header read as a table header.
        {"WrappingOffset",
         "string \"a\"\ntable string offset=" + std::to_string(0x100000000ull - kTablesAfterEmptyCode) + "\n",
         VCI::STATUS_RULESET_RULE,
         {"[0x00000000] Table header version not supported 20 1"},
         {},
         nullptr},
        {"DfaLengthBeyondFile",
         "dfa 0102\ndfa-length 0x7FFFFFFF\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read DFA table entry STATUS=0xC0000001", "Could not read DFA table STATUS="},
         {},
         nullptr},
        {"CountNBeyondFile",
         "instructions-count 0xFFFFFFF0\n",
         STATUS_UNSUCCESSFUL,
         {"Could not read instruction set STATUS=0xC0000001"},
         {},
         nullptr},
        {"DfaAndVersions",
         "dfa 0a0b0c\ndfa -\nversion 7\n",
         STATUS_SUCCESS,
         {},
         {},
         [](const RulesetReader &reader) {
             ASSERT_EQ(reader.DfaTable().size(), 2u);
             EXPECT_EQ(reader.DfaTable()[0].size(), 3u);
             EXPECT_TRUE(reader.DfaTable()[1].empty());
             EXPECT_EQ(reader.VersionTable().size(), 1u);
         }},
    };
}

TEST(RulesetReader, CasesFromSource)
{
    for (const ReaderCase &item : Cases()) {
        SCOPED_TRACE(item.Name);
        std::vector<uint8_t> file = qv::testing::Assemble(item.Source);
        EXPECT_EQ(qv::testing::Assemble(qvsim::DumpRuleset(file)), file); // the dump round-trips
        qv::testing::TraceCapture trace;
        VCI::RulesetReaderSink sink;
        RulesetReader reader(&sink);
        EXPECT_EQ(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), item.Status);
        std::string text = trace.Text();
        size_t at = 0;
        for (const std::string &line : item.Lines) {
            size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing \"" << line << "\" in\n" << text;
            at = found == std::string::npos ? at : found + line.size();
        }
        for (const std::string &line : item.Absent) {
            EXPECT_EQ(text.find(line), std::string::npos) << line;
        }
        if (item.Check) {
            item.Check(reader);
        }
    }
}

// Sizes asked of a failing file are checked before anything is allocated
// for them.
TEST(RulesetReader, FailedReadAllocatesBoundedMemory)
{
    const char *sources[] = {"instructions-count 0xFFFFFFF0\n", "dfa 0102\ndfa-length 0xFFFFFFF0\n",
                             "string \"a\"\ntable string count=0x3FFFFFFF\n",
                             "string \"abc\"\ndfa 01\ndfa-length 0x7FFFFFFF\n"};
    for (const char *source : sources) {
        SCOPED_TRACE(source);
        std::vector<uint8_t> file = qv::testing::Assemble(source);
        qv::testing::PoolCounters counters;
        {
            VCI::RulesetReaderSink sink;
            RulesetReader reader(&sink);
            EXPECT_FALSE(NT_SUCCESS(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size()))));
        }
        LONG64 peak = counters.MaxBytes(VCI::QV_TAG_VCI_VECTOR) + counters.MaxBytes(VCI::QV_TAG_VCI_WSTRING) +
                      counters.MaxBytes(VCI::QV_TAG_VCI_OPCODES);
        EXPECT_LT(peak, static_cast<LONG64>(2 * file.size() + 1024));
        EXPECT_EQ(counters.Objects(VCI::QV_TAG_VCI_VECTOR), 0);
    }
}

// Entries that share bytes cannot multiply a file beyond the reader's
// allowance.
TEST(RulesetReader, SharedEntriesStopAtTheAllowance)
{
    std::string source = "string \"" + std::string(1000, 'x') + "\"\n";
    for (int i = 0; i < 50; ++i) {
        source += "string-ref 0\n";
    }
    std::vector<uint8_t> file = qv::testing::Assemble(source);
    VCI::RulesetReaderSink sink;
    RulesetReader reader(&sink);
    reader.SetKeptAllowance(10000);
    EXPECT_EQ(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), STATUS_INSUFFICIENT_RESOURCES);
    RulesetReader generous(&sink);
    EXPECT_EQ(generous.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), STATUS_SUCCESS);
    EXPECT_EQ(generous.StringTable().size(), 51u);
}

TEST(RulesetReader, Validators)
{
    struct Row {
        std::function<NTSTATUS(ULONG)> Check;
        ULONG Good;
        ULONG Bad;
        const char *Line;
    };
    const Row rows[] = {
        {[](ULONG v) { return VCI::CheckVariableType(static_cast<USHORT>(v)); }, 8, 5,
         "Unrecognized VariableType 0005"},
        {[](ULONG v) { return VCI::CheckObjectType(static_cast<USHORT>(v)); }, 25, 13, "Unrecognized ObjectType 000D"},
        {[](ULONG v) { return VCI::CheckSetOperator(static_cast<UCHAR>(v)); }, 2, 3, "Unrecognized set operator 03"},
        {[](ULONG v) { return VCI::CheckStringCompareOperator(static_cast<UCHAR>(v)); }, 3, 4,
         "Unrecognized string compare operator 04"},
        {[](ULONG v) { return VCI::CheckArithmeticCompareOperator(static_cast<UCHAR>(v)); }, 5, 6,
         "Unrecognized arithmetic compare operator 06"},
        {[](ULONG v) { return VCI::CheckEncodingFormat(static_cast<USHORT>(v)); }, 3, 4,
         "Unrecognized encoding format 0x0004"},
        {[](ULONG v) { return VCI::CheckWindowsView(v); }, 1, 2, "Unrecognized WindowsView 00000002"},
        {[](ULONG v) { return VCI::CheckFileSystemProperty(static_cast<USHORT>(v)); }, 17, 18,
         "Unrecognized FileSystemProperty 0012"},
        {[](ULONG v) { return VCI::CheckRegistryParam(static_cast<USHORT>(v)); }, 0, 1,
         "Unrecognized RegistryParam 0001"},
        {[](ULONG v) { return VCI::CheckCommandFlags(static_cast<USHORT>(v), 0x10); }, 1, 2,
         "[0x00000010] Unsupported command flags 0x0002"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Line);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(row.Check(row.Good), STATUS_SUCCESS);
        EXPECT_EQ(row.Check(row.Bad), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains(row.Line)) << trace.Text();
    }
}

} // namespace
