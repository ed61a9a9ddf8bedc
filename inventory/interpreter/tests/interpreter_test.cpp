#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "inventory/interpreter/tests/interpreter_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::ProgramRun;
using qv::testing::RunSetup;

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

VCI::VciWString Wide(const std::string &text) { return VCI::VciWString(std::u16string(text.begin(), text.end())); }

VCI::ByteVector Bytes(const std::string &hex)
{
    VCI::ByteVector bytes = VCI::MakeByteVector();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// "type:cell,cell,..." with cells x<hex> [a|b] {col|col;cell|~} and T F N E<code> <signed> u<unsigned> 'text' v1.2
VCI::Variable Parse(const std::string &description)
{
    VCI::Variable variable;
    size_t colon = description.find(':');
    variable.SetType(static_cast<USHORT>(std::stoul(description.substr(0, colon))));
    std::istringstream cells(description.substr(colon + 1));
    std::string cell;
    while (std::getline(cells, cell, ',')) {
        if (cell == "T" || cell == "F") {
            variable.AppendBoolean(cell == "T" ? 1 : 0);
        } else if (cell == "N") {
            variable.AppendNotSet();
        } else if (cell[0] == 'E') {
            variable.AppendError(static_cast<ULONG>(std::stoul(cell.substr(1))));
        } else if (cell[0] == 'u') {
            variable.AppendInteger({0, std::stoull(cell.substr(1))});
        } else if (cell[0] == '\'') {
            std::string text = cell.substr(1, cell.size() - 2);
            variable.AppendString(VCI::VciWString(std::u16string(text.begin(), text.end())));
        } else if (cell[0] == 'x') {
            variable.AppendBinary(Bytes(cell.substr(1)));
        } else if (cell[0] == '[') {
            std::vector<std::string> items = Split(cell.substr(1, cell.size() - 2), '|');
            if (variable.GetType() == VCI::VARIABLE_TYPE_BINARY_LIST) {
                VCI::BinaryList list{VCI::PoolTagAllocator<VCI::ByteVector>(VCI::QV_TAG_VCI_VECTOR)};
                for (const std::string &item : items) {
                    list.push_back(Bytes(item));
                }
                variable.AppendBinaryList(list);
            } else {
                VCI::StringList list{VCI::PoolTagAllocator<VCI::VciWString>(VCI::QV_TAG_VCI_VECTOR)};
                for (const std::string &item : items) {
                    list.push_back(Wide(item));
                }
                variable.AppendStringList(list);
            }
        } else if (cell[0] == '{') {
            // {name|name;cell|cell;...} with ~ for an absent row cell
            std::vector<std::string> rows = Split(cell.substr(1, cell.size() - 2), ';');
            VCI::VciTable table{
                VCI::VciVector<VCI::VciWString>(VCI::PoolTagAllocator<VCI::VciWString>(VCI::QV_TAG_VCI_VECTOR)),
                VCI::VciVector<VCI::TableRow>(VCI::PoolTagAllocator<VCI::TableRow>(VCI::QV_TAG_VCI_VECTOR))};
            for (const std::string &name : Split(rows[0], '|')) {
                table.ColumnNames.push_back(Wide(name));
            }
            for (size_t r = 1; r < rows.size(); ++r) {
                VCI::TableRow row{VCI::PoolTagAllocator<VCI::OptionalWString>(VCI::QV_TAG_VCI_VECTOR)};
                for (const std::string &item : Split(rows[r], '|')) {
                    row.push_back(item == "~" ? VCI::OptionalWString() : VCI::OptionalWString(Wide(item)));
                }
                table.Rows.push_back(row);
            }
            variable.AppendTable(table);
        } else if (cell[0] == 'v') {
            VCI::Version version{VCI::PoolTagAllocator<ULONG>(VCI::QV_TAG_VCI_VECTOR)};
            std::istringstream parts(cell.substr(1));
            std::string part;
            while (std::getline(parts, part, '.')) {
                version.push_back(static_cast<ULONG>(std::stoul(part)));
            }
            variable.AppendVersion(version);
        } else {
            variable.AppendInteger({1, static_cast<ULONG64>(std::stoll(cell))});
        }
    }
    return variable;
}

struct ProgramCase {
    const char *Name;
    std::string Source;
    std::vector<std::pair<ULONG, std::string>> Seeds;
    NTSTATUS Status;
    ULONG ResultCode;
    std::string Log; // the published error log, exactly
    std::vector<std::pair<ULONG, std::string>> Expect;
    ULONG FeatureLevel = VCI::VCI_FEATURE_LEVEL;
    std::string Trace = {}; // a line the trace must hold
};

constexpr NTSTATUS kEnd = STATUS_SUCCESS;

const std::string kEofRecord = "ErrorType=1,ErrorValue=3221225489,VCIFunc=30,PathDetails=;";

std::string ExceptionRecords(ULONG code, ULONG offset, ULONG opcode)
{
    std::string at = ",InstructionOffset=" + std::to_string(offset) + ",CommandCode=" + std::to_string(opcode);
    return "ErrorType=5,ErrorValue=" + std::to_string(code) + at + ",VCIFunc=26,PathDetails=;" +
           "ErrorType=1,ErrorValue=3221225701" + at + ",VCIFunc=30,PathDetails=;";
}

std::string UnknownRecord(ULONG offset, ULONG opcode)
{
    return "ErrorType=1,ErrorValue=3221225501,InstructionOffset=" + std::to_string(offset) +
           ",CommandCode=" + std::to_string(opcode) + ",VCIFunc=30,PathDetails=;";
}

std::vector<ProgramCase> Cases()
{
    const std::string abc = "string \"abc\"\n";
    return {
        // Run loop and dispatch.
        {"EmptyStream", "code\n", {}, kEnd, 0, "", {}},
        {"CutHeader", "code\n  bytes 2600\n", {}, kEnd, 0, kEofRecord, {}},
        {"CutOperand",
         "code\n  bytes 260000000100\n",
         {},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225489,InstructionOffset=0,CommandCode=38,VCIFunc=30,PathDetails=;",
         {}},
        {"FlagsOneSilent", "code\n  Jump/1 0\n", {}, kEnd, 0, "", {}},
        {"FlagsTwoWarnRuns",
         "code\n  Jump/2 4\n  bytes 2a000000\n",
         {},
         kEnd,
         0,
         "",
         {},
         VCI::VCI_FEATURE_LEVEL,
         "[0x00000000] Unsupported command flags 0x0002"},
        {"Opcode66AtLevel8",
         "code\n  JumpIfVariable 0 1 0\n",
         {{1, "0:T"}},
         STATUS_ILLEGAL_INSTRUCTION,
         9,
         UnknownRecord(0, 66),
         {}},
        {"NopAtLevel8", "code\n  Nop\n", {}, STATUS_ILLEGAL_INSTRUCTION, 9, UnknownRecord(0, 65534), {}},
        {"SleepAtLevel8", "code\n  Sleep 1\n", {}, STATUS_ILLEGAL_INSTRUCTION, 9, UnknownRecord(0, 65533), {}},
        {"NopAtLevel9", "code\n  Nop\n", {}, kEnd, 0, "", {}, 9},
        {"SleepAtLevel0", "code\n  Sleep 0\n", {}, kEnd, 0, "", {}, 0},
        {"Opcode42Unknown",
         "code\n  Nop\n  bytes 2a000000\n",
         {},
         STATUS_ILLEGAL_INSTRUCTION,
         9,
         UnknownRecord(4, 42),
         {},
         9},
        // Control flow.
        {"JumpZero", "code\n  Jump 0\n  bytes 2a000000\n", {}, STATUS_ILLEGAL_INSTRUCTION, 9, UnknownRecord(8, 42), {}},
        {"JumpToEnd", "code\n  Jump @end\n  bytes 2a000000\nend:\n", {}, kEnd, 0, "", {}},
        {"JumpPastEnd",
         "code\n  Jump 5\n  bytes 2a000000\n",
         {},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(21, 0, 38),
         {}},
        {"JumpIfLevelLessNo",
         "code\n  JumpIfLevel 2 9 @end\n  bytes 2a000000\nend:\n",
         {},
         STATUS_ILLEGAL_INSTRUCTION,
         9,
         UnknownRecord(13, 42),
         {}},
        {"JumpIfLevelGreaterYes", "code\n  JumpIfLevel 3 9 @end\n  bytes 2a000000\nend:\n", {}, kEnd, 0, "", {}},
        {"JumpIfLevelBadOperator",
         "code\n  JumpIfLevel 6 9 0\n",
         {},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(19, 0, 39),
         {}},
        {"JumpIfVariableEmpty",
         "code\n  JumpIfVariable 0 1 @end\n  bytes 2a000000\nend:\n",
         {{1, "0:"}},
         STATUS_ILLEGAL_INSTRUCTION,
         9,
         UnknownRecord(13, 42),
         {},
         9},
        {"JumpIfVariableAllTrueBlocked",
         "code\n  JumpIfVariable 0 1 @end\n  bytes 2a000000\nend:\n",
         {{1, "0:T,N,T"}},
         STATUS_ILLEGAL_INSTRUCTION,
         9,
         UnknownRecord(13, 42),
         {},
         9},
        {"JumpIfVariableAnyTrue",
         "code\n  JumpIfVariable 2 1 @end\n  bytes 2a000000\nend:\n",
         {{1, "0:T,N,T"}},
         kEnd,
         0,
         "",
         {},
         9},
        {"JumpIfVariableAllFalse",
         "code\n  JumpIfVariable 1 1 @end\n  bytes 2a000000\nend:\n",
         {{1, "0:F,F"}},
         kEnd,
         0,
         "",
         {},
         9},
        {"JumpIfVariableString",
         "code\n  JumpIfVariable 0 1 0\n",
         {{1, "3:'a'"}},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(19, 0, 66),
         {},
         9},
        {"JumpIfVariableAbsent",
         "code\n  JumpIfVariable 0 1 0\n",
         {},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(19, 0, 66),
         {},
         9},
        // Variables.
        {"ClearVariable", "code\n  ClearVariable 1\n  ClearVariable 9\n", {{1, "0:T"}}, kEnd, 0, "", {{1, "absent"}}},
        {"FilterVariable",
         "code\n  FilterVariable 1 2 3\n",
         {{1, "1:5,6,7"}, {2, "0:T,N,F"}},
         kEnd,
         0,
         "",
         {{3, "1:0:5"}}},
        {"FilterVariableArity",
         "code\n  FilterVariable 1 2 3\n",
         {{1, "1:5,6"}, {2, "0:T"}, {3, "0:T"}},
         kEnd,
         0,
         "",
         {{3, "absent"}}},
        {"CombineUnion",
         "code\n  CombineVariables 0 1 2 3\n",
         {{1, "3:'b','a','b'"}, {2, "3:'c','a'"}},
         kEnd,
         0,
         "",
         {{3, "3:1:'a','b','c'"}}},
        {"CombineIntersectionEmpty",
         "code\n  CombineVariables 1 1 2 3\n",
         {{1, "1:1,2"}, {2, "1:"}},
         kEnd,
         0,
         "",
         {{3, "1:1:"}}},
        {"CombineDifference",
         "code\n  CombineVariables 2 1 2 3\n",
         {{1, "1:1,2,3"}, {2, "1:2"}},
         kEnd,
         0,
         "",
         {{3, "1:1:1,3"}}},
        {"CombineMixedSign",
         "code\n  CombineVariables 0 1 2 3\n",
         {{1, "1:7"}, {2, "1:u7,N"}},
         kEnd,
         0,
         "",
         {{3, "1:0:7"}}},
        {"CombineBadOperator",
         "code\n  CombineVariables 3 1 2 3\n",
         {{1, "1:1"}, {2, "1:1"}, {3, "1:1"}},
         kEnd,
         0,
         "",
         {{3, "absent"}},
         VCI::VCI_FEATURE_LEVEL,
         "Unrecognized set operator 03"},
        {"CombineTypeMismatch",
         "code\n  CombineVariables 0 1 2 3\n",
         {{1, "1:1"}, {2, "3:'a'"}},
         kEnd,
         0,
         "",
         {{3, "absent"}}},
        {"IsNotSet", "code\n  IsNotSet 1 2\n", {{1, "1:1,N,E4"}}, kEnd, 0, "", {{2, "0:1:F,T,E4"}}},
        {"CompareStringNoCase",
         abc + "code\n  CompareString 1 2 0 2\n",
         {{1, "3:'ABC','abd',N,E3"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F,E0,E3"}}},
        {"CompareStringCase",
         abc + "code\n  CompareString 1 0 0 2\n",
         {{1, "3:'ABC','abc'"}},
         kEnd,
         0,
         "",
         {{2, "0:1:F,T"}}},
        {"CompareStringNotEqualHighOperator",
         abc + "code\n  CompareString 1 4 0 2\n",
         {{1, "3:'ABC','abc'"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F"}}},
        {"CompareStringWrongType",
         abc + "code\n  CompareString 1 0 0 2\n",
         {{1, "1:5"}},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(9, 0, 31),
         {},
         VCI::VCI_FEATURE_LEVEL,
         "Invalid type: 1 expected: 3"},
        {"CompareStringIndex",
         abc + "code\n  CompareString 1 0 1 2\n",
         {{1, "3:'a'"}},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(17, 0, 31),
         {}},
        {"CompareStringAbsentSource",
         abc + "code\n  CompareString 1 0 0 2\n",
         {{2, "0:T"}},
         kEnd,
         0,
         "",
         {{2, "absent"}}},
        {"CompareVersionEqual",
         "version 1.2.0\ncode\n  CompareVersion 1 0 0 2\n",
         {{1, "2:v1.2,v1.10,v1"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F,F"}}},
        {"CompareVersionGreater",
         "version 1.9\ncode\n  CompareVersion 1 2 0 2\n",
         {{1, "2:v1.10,v1.9"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F"}}},
        {"CompareSignedLess",
         "code\n  CompareSignedInteger 1 3 0 2\n",
         {{1, "1:-1,u18446744073709551615,N"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F,E0"}}},
        {"CompareUnsignedGreater",
         "code\n  CompareUnsignedInteger 1 2 9223372036854775807 2\n",
         {{1, "1:u9223372036854775808,-1"}},
         kEnd,
         0,
         "",
         {{2, "0:1:T,F"}}},
        {"CompareIntegerBadOperator",
         "code\n  CompareUnsignedInteger 1 6 0 2\n",
         {{1, "1:1"}, {2, "0:T"}},
         kEnd,
         0,
         "",
         {{2, "absent"}},
         VCI::VCI_FEATURE_LEVEL,
         "Unrecognized arithmetic compare operator 06"},
        {"BooleanAnd",
         "code\n  BooleanAnd 1 2 3\n",
         {{1, "0:T,T,F"}, {2, "0:E5,T,T"}},
         kEnd,
         0,
         "",
         {{3, "0:1:E0,T,F"}}},
        {"BooleanOrCounts",
         "code\n  BooleanOr 1 2 3\n",
         {{1, "0:T"}, {2, "0:T,F"}, {3, "0:T"}},
         kEnd,
         0,
         "",
         {{3, "absent"}}},
        {"BooleanNot", "code\n  BooleanNot 1 2\n", {{1, "0:T,N,E4"}}, kEnd, 0, "", {{2, "0:1:F,E0,E4"}}},
        // Results land on slots that held longer values of other types, whose
        // storage the next results reuse.
        {"ChainedResultsReplaceEarlierValues",
         "code\n  CompareSignedInteger 1 3 9 2\n  BooleanNot 2 3\n  BooleanNot 3 2\n  CompareSignedInteger 1 0 5 3\n",
         {{1, "1:5"}, {2, "3:'abc','de','f'"}, {3, "0:T,F,T,F"}},
         kEnd,
         0,
         "",
         {{1, "1:1:5"}, {2, "0:1:T"}, {3, "0:1:T"}}},
        // Conversions and tables.
        {"DecodeLatin1", "code\n  DecodeBinary 1 0 2\n", {{1, "4:x41e9,N,E3"}}, kEnd, 0, "", {{2, "3:1:'A\xe9',N,E3"}}},
        {"DecodeUtf16Odd", "code\n  DecodeBinary 1 2 2\n", {{1, "4:x410042"}}, kEnd, 0, "", {{2, "3:1:'A'"}}},
        {"DecodeUtf8Bad",
         "code\n  DecodeBinary 1 1 2\n",
         {{1, "4:xc3,x41"}},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=43,VCIFunc=47,PathDetails=;",
         {{2, "3:1:E0,'A'"}}},
        {"DecodeEncoding3",
         "code\n  DecodeBinary 1 3 2\n",
         {{1, "4:x41,x42"}},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=43,VCIFunc=47,PathDetails=;"
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=43,VCIFunc=47,PathDetails=;",
         {{2, "3:1:E0,E0"}}},
        {"DecodeEncoding4",
         "code\n  DecodeBinary 1 4 2\n",
         {{1, "4:x41"}, {2, "0:T"}},
         kEnd,
         0,
         "",
         {{2, "absent"}},
         VCI::VCI_FEATURE_LEVEL,
         "Unrecognized encoding format 0x0004"},
        {"DecodeWrongType", "code\n  DecodeBinary 1 0 2\n", {{1, "3:'a'"}, {2, "0:T"}}, kEnd, 0, "", {{2, "absent"}}},
        {"DecodeBinaryListUtf8Fails",
         "code\n  DecodeBinaryList 1 1 2\n",
         {{1, "6:[41|c3]"}},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=63,VCIFunc=104,PathDetails=;",
         {{2, "7:1:E0"}}},
        {"ParseVersion",
         "code\n  ParseVersion 1 2\n",
         {{1, "3:' 1.2.0 ','1..2',N"}},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=44,VCIFunc=49,PathDetails=;",
         {{2, "2:1:v1.2,E0,N"}}},
        {"ParseVersionListOneBad",
         "code\n  ParseVersionList 1 2\n",
         {{1, "7:[1.2|x]"}},
         kEnd,
         0,
         "ErrorType=1,ErrorValue=3221225473,InstructionOffset=0,CommandCode=64,VCIFunc=105,PathDetails=;",
         {{2, "8:1:E0"}}},
        {"FlattenList",
         "code\n  FlattenList 1 2\n",
         {{1, "7:[a|b],N,E2,[c]"}},
         kEnd,
         0,
         "",
         {{2, "3:1:'a','b',N,E2,'c'"}}},
        {"FlattenWrongType", "code\n  FlattenList 1 2\n", {{1, "3:'a'"}, {2, "0:T"}}, kEnd, 0, "", {{2, "absent"}}},
        {"TableColumnByIndex",
         "code\n  GetTableColumn 1 1 3 2\n",
         {{1, "5:{Name|Size;a|1;b|~},N,E4"}},
         kEnd,
         0,
         "",
         {{2, "3:0:'1',N,E4"}}},
        {"TableColumnMissing",
         "code\n  GetTableColumn 1 5 3 2\n",
         {{1, "5:{A|B;a|1;b|2;c|3}"}},
         kEnd,
         0,
         "ErrorType=5,ErrorValue=30,InstructionOffset=0,CommandCode=53,VCIFunc=55,PathDetails=;",
         {{2, "3:1:E1,E1,E1"}}},
        {"TableColumnNotString",
         "code\n  GetTableColumn 1 0 1 2\n",
         {{1, "5:{A;a;b}"}},
         kEnd,
         0,
         "ErrorType=5,ErrorValue=9,InstructionOffset=0,CommandCode=53,VCIFunc=55,PathDetails=;",
         {{2, "1:1:E6,E6"}}},
        {"TableColumnShortRow",
         "code\n  GetTableColumn 1 1 3 2\n",
         {{1, "5:{A|B;a}"}},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(27, 0, 53),
         {}},
        {"TableColumnByName",
         "string \"NAME\"\ncode\n  GetTableColumnByName 1 0 3 2\n",
         {{1, "5:{Size|Name;1|x}"}},
         kEnd,
         0,
         "",
         {{2, "3:1:'x'"}}},
        {"TableColumnByNameIndex",
         "code\n  GetTableColumnByName 1 0 3 2\n",
         {{1, "5:{A;a}"}},
         STATUS_INTERNAL_ERROR,
         9,
         ExceptionRecords(17, 0, 54),
         {}},
        {"SelectRowsShortMask",
         "code\n  SelectTableRows 1 2 3\n  GetTableColumn 3 0 3 4\n",
         {{1, "5:{A;a;b;c}"}, {2, "0:T,T"}},
         kEnd,
         0,
         "ErrorType=5,ErrorValue=28,InstructionOffset=0,CommandCode=55,VCIFunc=54,PathDetails=;",
         {{4, "3:1:'a','b'"}}},
        {"SelectRowsNoneKept",
         "code\n  SelectTableRows 1 2 3\n",
         {{1, "5:{A;a}"}, {2, "0:N"}},
         kEnd,
         0,
         "ErrorType=5,ErrorValue=29,InstructionOffset=0,CommandCode=55,VCIFunc=54,PathDetails=;",
         {{3, "5:1:N"}}},
        {"SelectRowsBadArity",
         "code\n  SelectTableRows 1 2 3\n",
         {{1, "5:{A|B;a}"}, {2, "0:T"}},
         kEnd,
         0,
         "ErrorType=5,ErrorValue=27,InstructionOffset=0,CommandCode=55,VCIFunc=54,PathDetails=;",
         {{3, "5:0:E0"}}},
    };
}

TEST(InventoryInterpreter, Programs)
{
    for (const ProgramCase &item : Cases()) {
        SCOPED_TRACE(item.Name);
        qv::testing::TraceCapture trace;
        RunSetup setup;
        setup.FeatureLevel = item.FeatureLevel;
        setup.Seed = [&item](VCI::HandlerContext &context) {
            for (const auto &[slot, description] : item.Seeds) {
                context.StoreVariable(slot, Parse(description));
            }
        };
        std::vector<uint8_t> file = qv::testing::Assemble(item.Source);
        EXPECT_EQ(qv::testing::Assemble(qvsim::DumpRuleset(file)), file);
        ProgramRun run(item.Source, setup);
        ASSERT_EQ(run.ReadStatus(), STATUS_SUCCESS);
        EXPECT_EQ(run.Outcome().Status, item.Status);
        EXPECT_EQ(run.Outcome().ResultCode, item.ResultCode);
        EXPECT_EQ(run.Outcome().Log, item.Log);
        EXPECT_EQ(run.Outcome().Publications, 1);
        EXPECT_EQ(run.Outcome().Syncs, item.ResultCode == 0 ? 1 : 0);
        for (const auto &[slot, expected] : item.Expect) {
            EXPECT_EQ(run.Slot(slot), expected) << "slot " << slot;
        }
        if (!item.Trace.empty()) {
            EXPECT_TRUE(trace.Contains(item.Trace)) << trace.Text();
        }
    }
}

TEST(InventoryInterpreter, StopBeforeRunStillPublishes)
{
    RunSetup setup;
    setup.StopFirst = true;
    ProgramRun run("code\n  Jump 0\n", setup);
    EXPECT_EQ(run.Outcome().Status, STATUS_CANCELLED);
    EXPECT_EQ(run.Outcome().ResultCode, VCI::VCI_RUN_STOPPED);
    EXPECT_EQ(run.Outcome().Syncs, 0);
    EXPECT_EQ(run.Outcome().Publications, 1);
}

TEST(InventoryInterpreter, FailedSyncGivesResultSix)
{
    std::vector<uint8_t> file = qv::testing::Assemble("code\n");
    VCI::RulesetReaderSink sink;
    VCI::RulesetReader reader(&sink);
    ASSERT_EQ(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), STATUS_SUCCESS);
    VCI::CommandStream stream;
    stream.Initialize(reader.Instructions().data(), 0);
    qv::testing::StopStateBus bus;
    qv::testing::RecordingResults results;
    results.SyncStatus = STATUS_UNSUCCESSFUL;
    VCI::Interpreter interpreter(&stream, &reader, &bus, 8, 0, 0, &results);
    ULONG code = 0;
    EXPECT_EQ(interpreter.Run(&code), STATUS_UNSUCCESSFUL); // not initialised
    EXPECT_EQ(results.Publications, 0);
    ASSERT_EQ(interpreter.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(interpreter.Run(&code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, VCI::VCI_RUN_SYNC_FAILED);
}

// A value over the per-value limit, or a run over its budget, ends the run
// through the allocation-failure path.
TEST(InventoryInterpreter, BudgetsEndTheRunCleanly)
{
    struct Row {
        size_t ValueLimit;
        size_t Budget;
    };
    for (const Row &row : {Row{4096, size_t{1} << 30}, Row{size_t{1} << 30, 8000}}) {
        RunSetup setup;
        setup.Seed = [&row](VCI::HandlerContext &context) {
            for (ULONG slot : {1u, 2u}) {
                VCI::Variable big;
                big.SetType(VCI::VARIABLE_TYPE_STRING);
                big.AppendString(VCI::VciWString(std::u16string(1500, slot == 1 ? u'x' : u'y')));
                context.StoreVariable(slot, big);
            }
            context.Settings.ValueSizeLimit = row.ValueLimit;
            context.Settings.MemoryBudget = row.Budget;
        };
        ProgramRun run("code\n  CombineVariables 0 1 2 3\n", setup);
        EXPECT_EQ(run.Outcome().Status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(run.Outcome().ResultCode, VCI::VCI_RUN_INSTRUCTION_FAILED);
        EXPECT_EQ(run.Outcome().Log,
                  "ErrorType=1,ErrorValue=3221225626,InstructionOffset=0,CommandCode=23,VCIFunc=30,PathDetails=;");
        EXPECT_EQ(run.Slot(3), "absent");
    }
}

// Objects count against the run's budget as variables do: copies of a large
// search result end the run once they would go over it, the copy that did
// not fit is not kept, and what the caches hold stays within the budget.
TEST(InventoryInterpreter, ObjectsAreChargedToTheBudget)
{
    constexpr size_t kBudget = size_t{8} << 20;
    RunSetup setup;
    setup.Settings.MemoryBudget = kBudget;
    setup.Seed = [](VCI::HandlerContext &context) {
        VCI::Object files;
        files.SetType(1);
        files.Resize(4096);
        for (size_t i = 0; i < files.GetCount(); ++i) {
            std::u16string path = u"/srv/data/" + std::u16string(200, u'p');
            path += std::u16string(1, static_cast<char16_t>(u'A' + i / 676)) +
                    static_cast<char16_t>(u'A' + (i / 26) % 26) + static_cast<char16_t>(u'A' + i % 26);
            std::get<VCI::FileSystemItem>(files.Item(i)).Path.Text = VCI::VciWString(path);
        }
        context.StoreObject(1, std::move(files));
    };
    std::string source = "code\n";
    for (int copy = 0; copy < 40; ++copy) {
        source += "  CombineObjects 1 1 1 " + std::to_string(10 + copy) + "\n";
    }
    ProgramRun run(source, setup);
    EXPECT_EQ(run.Outcome().Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(run.Outcome().ResultCode, VCI::VCI_RUN_INSTRUCTION_FAILED);
    const VCI::HandlerContext &context = run.Core().m_Context;
    EXPECT_LE(context.HeldBytes, kBudget);
    ASSERT_NE(context.FindObject(1), nullptr);
    size_t kept = 0;
    while (context.FindObject(10 + static_cast<ULONG>(kept)) != nullptr) {
        EXPECT_EQ(context.FindObject(10 + static_cast<ULONG>(kept))->GetCount(), 4096u);
        ++kept;
    }
    EXPECT_GT(kept, 0u) << "copies within the budget are kept";
    EXPECT_LT(kept, 40u);
    for (size_t copy = kept; copy < 40; ++copy) {
        EXPECT_EQ(context.FindObject(10 + static_cast<ULONG>(copy)), nullptr) << copy;
    }
    // Clearing gives the bytes back: the same copies fit again.
    const size_t held = context.HeldBytes;
    run.Core().m_Context.ClearObject(10);
    EXPECT_LT(run.Core().m_Context.HeldBytes, held);
}

// Sleep takes its milliseconds whole (no 32-bit product) and a run's sleeps
// stop counting at the limit. The bus ends every wait at once here, so what
// is checked is what each run asked to wait.
TEST(InventoryInterpreter, SleepIsSixtyFourBitAndCapped)
{
    struct Case {
        const char *Program;
        ULONG64 Limit;
        ULONG64 Slept;
    };
    const Case cases[] = {
        {"  Sleep 4294968\n", ~0ull, 4294968},                           // the product wraps at 2^32
        {"  Sleep 4294967295\n  Sleep 4294967295\n", ~0ull, 8589934590}, // totals past 32 bits
        {"  Sleep 40000\n  Sleep 40000\n  Sleep 5\n", VCI::VCI_SLEEP_LIMIT_MS, VCI::VCI_SLEEP_LIMIT_MS},
        {"  Sleep 4294967295\n", 1000, 1000},
        {"  Sleep 0\n  Sleep 7\n", 1000, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Program);
        RunSetup setup;
        setup.FeatureLevel = 0; // registers Sleep
        setup.EndWaits = true;
        setup.Settings.SleepLimitMs = c.Limit;
        ProgramRun run(std::string("code\n") + c.Program, setup);
        EXPECT_EQ(run.Outcome().Status, STATUS_SUCCESS);
        EXPECT_EQ(run.Outcome().ResultCode, VCI::VCI_RUN_DONE);
        EXPECT_EQ(run.Core().m_Context.SleptMs, c.Slept);
    }
    EXPECT_EQ(VCI::InterpreterSettings{}.SleepLimitMs, VCI::VCI_SLEEP_LIMIT_MS);
}

// Without a stop the waits are real: sleeps of 71 minutes each end after the
// run's (here small) limit.
TEST(InventoryInterpreter, SleepBeyondTheLimitDoesNotWait)
{
    RunSetup setup;
    setup.FeatureLevel = 0;
    setup.Settings.SleepLimitMs = 20;
    ProgramRun run("code\n  Sleep 4294967\n  Sleep 4294967\n", setup);
    EXPECT_EQ(run.Outcome().Status, STATUS_SUCCESS);
    EXPECT_EQ(run.Core().m_Context.SleptMs, 20u);
}

} // namespace

namespace {

// A registered Sleep waits on the bus's stop event: a stop ends the wait and
// then the run, however long the sleep asked for.
TEST(InventoryInterpreterStop, SleepEndsOnStop)
{
    std::vector<uint8_t> file = qv::testing::Assemble("code\n  Sleep 600000\n  Sleep 600000\n");
    VCI::RulesetReaderSink sink;
    VCI::RulesetReader reader(&sink);
    ASSERT_EQ(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), STATUS_SUCCESS);
    VCI::CommandStream stream;
    stream.Initialize(reader.Instructions().data(), static_cast<ULONG>(reader.Instructions().size()));
    qv::testing::StopStateBus bus;
    qv::testing::RecordingResults results;
    VCI::Interpreter interpreter(&stream, &reader, &bus, 0, 0, 0, &results);
    ASSERT_EQ(interpreter.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(VCI::RegisterAllInstructions(interpreter), STATUS_SUCCESS);
    std::thread stopper([&bus] { bus.Stop(); });
    ULONG code = 0;
    EXPECT_EQ(interpreter.Run(&code), STATUS_CANCELLED);
    stopper.join();
    EXPECT_EQ(code, VCI::VCI_RUN_STOPPED);
    EXPECT_EQ(results.Publications, 1);
}

} // namespace
