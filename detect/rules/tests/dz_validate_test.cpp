// Validation of every level: rows of single-field mutations of assembled
// files (the checked-in sources or small ones written here), each with the
// status and the messages it must give. Every row leaves the pool as it
// found it.

#include <gtest/gtest.h>

#include <functional>

#include "detect/rules/darozazozu_validate.h"
#include "detect/rules/tests/dz_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

using namespace dztest;

namespace {

using Mutation = std::function<void(const qvsim::DzAssembly &, Bytes *)>;

struct Row {
    const char *Name;
    std::string Text; // a file name of the set or a source
    ULONG EngineVersion;
    Mutation Mutate;
    NTSTATUS Status;
    std::vector<std::string> Messages;
};

constexpr size_t kInstructionLists = 30, kIfElses = 40, kConditions = 80, kExpressions = 90, kPublishers = 70;
constexpr size_t kInserters = 100, kDeleters = 110, kComposers = 120, kConditionalJumps = 130;
constexpr size_t kLoopInits = 150, kExternals = 170, kExtended = 180, kMutates = 200;

size_t Instruction(const qvsim::DzAssembly &a, const Bytes &f, size_t list, size_t position)
{
    return Target(a, f, TableRecord(a, f, kInstructionLists, 10, list) + 2) + 4 * position;
}

size_t ExtendedOperand(const qvsim::DzAssembly &a, const Bytes &f, size_t record, size_t operand)
{
    return Target(a, f, TableRecord(a, f, kExtended, 22, record) + 4) + 10 * operand;
}

void SetVersion(const qvsim::DzAssembly &a, Bytes *f, ULONG version)
{
    Put(f, a.EngineRecordOffsets[0], version, 4);
    Put(f, a.ConfigOffsets[0], version, 4);
}

const std::string kJumpWithIfElse = "channel 127\nengine 6 0\nconfig 6\nregisters 1\nbehavior 1 0\n"
                                    "list IfElse:0 Jump:1\nlist Finish:0\nifelse 0 1 1\ncondition 0 0:1 0:1\n";
const std::string kJumpInMiddle = "channel 127\nengine 6 0\nconfig 6\nregisters 1\nbehavior 1 0\n"
                                  "list ConditionalJump:0 Finish:0\nlist Finish:0\ncjump 0 1 1\ncondition 0 0:1 0:1\n";

std::vector<Row> Rows()
{
    const NTSTATUS bad = STATUS_BAD_CONFIGURATION;
    return {
        {"version 9 follows the version-7 rules",
         "v7.dz",
         9,
         [](const qvsim::DzAssembly &a, Bytes *f) { SetVersion(a, f, 9); },
         STATUS_SUCCESS,
         {}},
        {"version 0",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { SetVersion(a, f, 0); },
         bad,
         {"Invalid Darozazozu Config Version: 0",
          "Darozazozu Config Version 2 Validation Failure: ", "Failed to validate Darozazozu engine config"}},
        {"kind 10 at version 4",
         "v4.dz",
         4,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 0, 4), 10, 2); },
         bad,
         {"Invalid Darozazozu V4 Instruction Type: 10 ", "Instruction List: 0 Instruction: 4 invalid",
          "Darozazozu config failed Instruction Lists and Instructions Validation",
          "Darozazozu Config Version 2 Validation Failure", "Darozazozu Config Version 4 Validation Failure: "}},
        {"kind 20 at version 7",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 0, 11), 20, 2); },
         bad,
         {"Invalid Darozazozu V7 Instruction Type: 20 "}},
        {"kind 13 at version 6",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 2, 0), 13, 2); },
         bad,
         {"Invalid Darozazozu V6 Instruction Type: 13 "}},
        {"a lower kind refused passes up each level's message",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 1, 0) + 2, 9, 2); },
         bad,
         {"Invalid Expression index: 9 exceeds Expression count: 3", "V2 Instruction invalid", "V4 Instruction invalid",
          "V6 Instruction invalid", "Instruction List: 1 Instruction: 0 invalid"}},
        {"operator 19 at version 6",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExpressions, 24, 0), 19, 2); },
         bad,
         {"Invalid Darozazozu V2 Expression Operator: 19 ", "Invalid Darozazozu Expression: 0",
          "Darozazozu config failed Conditions Validation"}},
        {"operator 62 at version 7",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExpressions, 24, 1), 62, 2); },
         bad,
         {"Invalid Darozazozu V7 Expression Operator: 62 ", "Invalid Darozazozu Expression: 1"}},
        {"JoinStrings with a literal Right",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExpressions, 24, 0) + 12, 4, 2); },
         bad,
         {"Invalid JoinStrings expression: Right must be a register"}},
        {"StringVector array one byte past the buffer",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             const size_t vector = Target(a, *f, TableRecord(a, *f, kExpressions, 24, 0) + 14);
             const size_t size = Get(*f, a.ConfigOffsets[0] + 4, 4);
             Put(f, vector, 3, 2);
             Put(f, vector + 2, size - 30 + 1, 4);
         },
         bad,
         {"Invalid StringVector->Strings pointer", "Darozazozu config range error: Expression 0 Right"}},
        {"BufferVector of none with a null array",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             const size_t vector = Target(a, *f, TableRecord(a, *f, kConditions, 22, 0) + 14);
             Put(f, vector, 0, 2);
             Put(f, vector + 2, 0, 4);
         },
         bad,
         {"Invalid BufferVector->Buffers pointer", "Darozazozu config range error: Condition 0 Right"}},
        {"value type 28",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kConditions, 22, 0) + 2, 28, 2); },
         bad,
         {"Invalid ValueType: 28", "Darozazozu config range error: Condition 0 Left"}},
        {"register operand at the register count",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kPublishers, 12, 0) + 4, 4, 2); },
         bad,
         {"Darozazozu register index: 4 exceeds count: 4", "Darozazozu config range error: Publisher 0"}},
        {"expression destination",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExpressions, 24, 0) + 22, 99, 2); },
         bad,
         {"Expression: 0 Destination Operand: 99 exceeds Register Count: 4",
          "Darozazozu config failed Conditions Validation"}},
        {"behaviour handler past the lists",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Target(a, *f, a.ConfigOffsets[0] + 22) + 2, 3, 2); },
         bad,
         {"Behavior Handler: 1 Invalid instruction list index: 3 exceeds instruction list count: 3",
          "Darozazozu config failed Behaviors Validation"}},
        {"IfElse false list past the lists",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kIfElses, 6, 0) + 4, 3, 2); },
         bad,
         {"IfElse: 0 Invalid FalseList target: 3 exceeds Instruction List count: 3"}},
        {"automaton of another capture count",
         "v2.dz",
         2,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExpressions, 24, 1), 3, 2); },
         bad,
         {"Invalid Dfa config: ", "Darozazozu config range error: Expression 1 Right"}},
        {"inserter with behaviour 0xFFFF passes", "v4.dz", 4, nullptr, STATUS_SUCCESS, {}},
        {"inserter with a negative expiry",
         "v4.dz",
         4,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kInserters, 52, 0) + 12, ~0ull, 8); },
         bad,
         {"Inserter: 0 has an negative relative expiry: -1", "Darozazozu config failed Inserters Validation"}},
        {"deleter whose second id is empty",
         "v4.dz",
         4,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             Put(f, Target(a, *f, TableRecord(a, *f, kDeleters, 22, 0) + 2) + 10, 0, 2);
         },
         bad,
         {"Composition Id is empty", "Deleter: 0 invalid CompositionId 1",
          "Darozazozu config failed Deleters Validation"}},
        {"composer with behaviour 0xFFFF",
         "v4.dz",
         4,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kComposers, 46, 0) + 36, 0xFFFF, 2); },
         bad,
         {"Composer: 0 Invalid BehaviorId/BehaviorHandler index: 65535 exceeds Behavior Count: 1"}},
        {"compose operation register",
         "v4.dz",
         4,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             Put(f, Target(a, *f, TableRecord(a, *f, kComposers, 46, 0) + 24) + 2, 6, 2);
         },
         bad,
         {"Compose Operation Invalid Register: InputNow", "Composer: 0 Invalid ComposeOperation"}},
        {"composer with an empty rally key",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kComposers, 46, 0) + 10, 0, 2); },
         bad,
         {"Invalid empty rally key", "Composer: 0 invalid rally key"}},
        {"jump beside an IfElse",
         kJumpWithIfElse,
         6,
         nullptr,
         bad,
         {"Unconditional jump cannot coexist with IfElse (1 IfElses Found)"}},
        {"jump past the lists",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 1, 0) + 2, 4, 2); },
         bad,
         {"Darozazozu config range error: Jump target 4 exceeds Instruction List count: 4",
          "Instruction List: 1 Instruction: 0 invalid"}},
        {"jump backwards",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, Instruction(a, *f, 1, 0) + 2, 1, 2); },
         bad,
         {"Illegal backwards jump to IL 1"}},
        {"conditional jump in the middle of a list",
         kJumpInMiddle,
         6,
         nullptr,
         bad,
         {"Illegal conditional jump before end of instruction list"}},
        {"conditional jump to its own list",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kConditionalJumps, 6, 0) + 2, 0, 2); },
         bad,
         {"Illegal Conditional TrueList jump to 0"}},
        {"budgets missing",
         "v6.dz",
         6,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.ConfigOffsets[0] + 140, 0, 4); },
         bad,
         {"Darozazozu config range error: MaximumInstructionCountPerBehavior"}},
        {"RegexSubmatch7 capture count 10",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, ExtendedOperand(a, *f, 2, 2) + 2, 10, 8); },
         bad,
         {"RegexSubmatch*7 capture count 10 exceeded engine limit 9",
          "Darozazozu config failed Extended Expressions Validation"}},
        {"RegexSubmatch7 capture count 9 reaches the automaton",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, ExtendedOperand(a, *f, 2, 2) + 2, 9, 8); },
         bad,
         {"Invalid Dfa config: ", "Extended Expression 2: invalid operand 1"}},
        {"interpolation without an automaton",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, ExtendedOperand(a, *f, 3, 0), 3, 2); },
         bad,
         {"Invalid DFAMatchInterpolate expression: first operand is not a DFA", "Invalid Extended Expression 3"}},
        {"call backwards",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, ExtendedOperand(a, *f, 0, 0) + 2, 0, 8); },
         bad,
         {"Illegal function call to instruction list 0"}},
        {"call arguments beyond the registers",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, ExtendedOperand(a, *f, 0, 1) + 2, 8, 8); },
         bad,
         {"Extended Expression Call argument count 1 exceeds register count: 0"}},
        {"external call with another return count",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kExtended, 22, 1) + 12, 0, 2); },
         bad,
         {"Extended Expression CallExternal function index 0 mismatched counts: 2 arguments expected, 2 provided; 1 "
          "return values expected, 0 provided"}},
        {"external parameter cardinality",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             Put(f, Target(a, *f, TableRecord(a, *f, kExternals, 28, 0) + 10), 6, 2);
         },
         bad,
         {"Invalid Darozazozu V7 Param Cardinality: 6 ", "Invalid External Function: 0 Argument: 0 ",
          "Darozazozu config failed External Functions Validation"}},
        {"loop steps without loop inits",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, a.ConfigOffsets[0] + kLoopInits, 0, 2); },
         bad,
         {"LoopSteps instructions present but no LoopInits: 1", "Darozazozu config failed Loop Inits Validation"}},
        {"mutate init without labels",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) { Put(f, TableRecord(a, *f, kMutates, 24, 0), 0, 2); },
         bad,
         {"MUTATE_CC_INIT MutateLabelCount 0", "Darozazozu config failed Extended Expressions Validation",
          "Darozazozu Config Version 7 Validation Failure: "}},
        {"mutate label jumping backwards",
         "v7.dz",
         7,
         [](const qvsim::DzAssembly &a, Bytes *f) {
             Put(f, Target(a, *f, TableRecord(a, *f, kMutates, 24, 0) + 2) + 4, 0, 2);
         },
         bad,
         {"Mutate CC label: 0 Illegal MutateInstructions jump backward to 0"}},
    };
}

TEST(DarozazozuValidation, MutationTable)
{
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.Name);
        qv::testing::PoolCounters counters;
        const std::string text = row.Text.find('\n') == std::string::npos ? Source(row.Text) : row.Text;
        const qvsim::DzAssembly assembly = Assemble(text);
        Bytes file = assembly.Bytes;
        if (row.Mutate) {
            row.Mutate(assembly, &file);
        }
        qv::testing::TraceCapture trace;
        EXPECT_EQ(Load(file, row.EngineVersion), row.Status);
        for (const std::string &message : row.Messages) {
            EXPECT_TRUE(trace.Contains(message)) << message << "\n" << trace.Text();
        }
        EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
        EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
    }
}

TEST(DarozazozuValidation, OperatorNames)
{
    EXPECT_STREQ(DarozazozuOperatorName(0), "Plus");
    EXPECT_STREQ(DarozazozuOperatorName(61), "JoinBinaries");
    EXPECT_STREQ(DarozazozuOperatorName(62), "UNKNOWN");
    EXPECT_STREQ(DarozazozuExtendedOperatorName(28), "StringListToLower");
    EXPECT_STREQ(DarozazozuExtendedOperatorName(29), "UNKNOWN");
}

TEST(DarozazozuValidation, ConfigurationTooShortForItsVersion)
{
    const UCHAR bytes[3] = {7, 0, 0};
    qv::testing::TraceCapture trace;
    EXPECT_EQ(ValidateDarozazozuConfig(reinterpret_cast<const DarozazozuConfig *>(bytes), bytes, sizeof(bytes)),
              STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("Darozazozu config range error Buffer Start"));
}

} // namespace
