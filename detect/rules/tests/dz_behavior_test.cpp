// Behaviour runs: ProcessBehavior over several configurations, the budget,
// behaviour lookup, the incoming interface checks, imports, the trace and
// which instruction runs after each control-flow instruction.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/tests/dz_run_fixture.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"

namespace {

using dztest::kInner;
using dztest::kInnerView;
using Steps = std::vector<std::pair<USHORT, USHORT>>; // (list, position) per executed instruction

// A configuration answering key {1, 2, 3} with behaviour 1.
std::string Answering(ULONG channel, const std::string &list, ULONG version = 7, const std::string &budget = " 100")
{
    const std::string v = std::to_string(version);
    return "channel " + std::to_string(channel) + "\nengine " + v + " 0\nfmap 1 2 3 1\nconfig " + v +
           "\nregisters 4\nstack 4\nbehavior 1 0" + (version >= 6 ? budget : "") + (version >= 7 ? " 0" : "") +
           "\nlist " + list + "\nexpression Plus 3:1 3:0 0\nexpression Plus 3:2 3:0 1\n";
}

class BehaviorTest : public dztest::RunTest {
protected:
    void TearDown() override
    {
        m_List.Destroy();
        RunTest::TearDown();
    }

    // Loads each source into its channel's slot of a list of 125 and 126.
    void LoadList(const std::vector<std::string> &sources)
    {
        ASSERT_EQ(m_List.Initialize(2, kChannels, TRUE), STATUS_SUCCESS);
        for (const std::string &source : sources) {
            const qvsim::DzAssembly assembly = dztest::Assemble(source);
            DarozazozuConfigObject *object = nullptr;
            ASSERT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object),
                      STATUS_SUCCESS)
                << m_Trace.Text();
            m_List.Store(object);
        }
        m_Engine = MakeComputeEngine(Ctx(), &m_List, nullptr);
    }

    NTSTATUS Process(DarozazozuBehaviorKey key = {1, 2, 3})
    {
        m_Recorder.m_Entries.clear();
        return ProcessBehavior(&m_Engine, &key, m_Event, nullptr, &m_Recorder);
    }

    // The configurations the trace entries came from, by channel slot.
    std::vector<int> Sources()
    {
        std::vector<int> out;
        for (const DzTraceEntry &e : m_Recorder.m_Entries) {
            for (ULONG i = 0; i < m_List.SlotCount(); ++i) {
                if (m_List.GetConfig(i) != nullptr && m_List.GetConfig(i)->GetEncodedConfig() == e.m_Config) {
                    out.push_back(static_cast<int>(i));
                }
            }
        }
        return out;
    }

    Steps StepsOf(const dztest::TraceRecorder &trace)
    {
        Steps out;
        for (const DzTraceEntry &e : trace.m_Entries) {
            out.emplace_back(e.m_ListIndex, e.m_Position);
        }
        return out;
    }

    // The instruction at (list, position) of the loaded program, to patch.
    DarozazozuInstruction *InstructionAt(USHORT list, USHORT position)
    {
        const auto *lists = reinterpret_cast<const DarozazozuTable *>(m_Run.m_Config->InstructionLists.Items);
        return const_cast<DarozazozuInstruction *>(reinterpret_cast<const DarozazozuInstruction *>(lists[list].Items)) +
               position;
    }

    static constexpr ULONG kChannels[2] = {125, 126};
    DarozazozuConfigList m_List;
    ComputeEngine m_Engine{};
    dztest::TraceRecorder m_Recorder;
};

TEST_F(BehaviorTest, EveryConfigurationThatKnowsTheKeyRunsInListOrder)
{
    LoadList({Answering(126, "Expression:0 Expression:1"), Answering(125, "Expression:0")});
    EXPECT_EQ(Process(), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 1}));
    // A key no configuration knows: nothing runs and nothing is logged.
    m_Trace.Clear();
    EXPECT_EQ(Process({1, 2, 4}), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Recorder.m_Entries.empty());
    EXPECT_EQ(m_Trace.Text(), "");
    // No key at all.
    EXPECT_EQ(ProcessBehavior(&m_Engine, nullptr, m_Event, nullptr, nullptr), STATUS_NOT_FOUND);
    EXPECT_NE(m_Trace.Text().find("No key was supplied for ProcessBehavior"), std::string::npos);
}

// Runs on one thread share the register storage the thread keeps between
// them: each run still starts with empty registers, and what a run left in
// them is released when it ends, traced or not.
TEST_F(BehaviorTest, EachRunStartsWithEmptyRegistersAndHoldsNothingAfter)
{
    struct Published {
        static NTSTATUS Keep(IContextCollection *collection, void *context, const DarozazozuPublishMapping *)
        {
            if (collection != nullptr) {
                collection->AddRef();
            }
            static_cast<std::vector<IContextCollection *> *>(context)->push_back(collection);
            return STATUS_SUCCESS;
        }
    };
    const std::string inner = std::to_string(unsigned{dztest::kInner});
    // Publishes register 1 while it is empty (the callback gets null), then
    // builds a collection into it and publishes that.
    const std::string source = "channel 125\nengine 7 0\nfmap 1 2 3 0\nconfig 7\nregisters 4\nstack 4\n"
                               "behavior 0 0 100 0\nlist Publish:0 ConstructCC:0 Publish:0\nconstruct " +
                               inner + " 1 0=2:7\npublish 0 8:1\n";
    ASSERT_EQ(m_List.Initialize(2, kChannels, TRUE), STATUS_SUCCESS);
    const qvsim::DzAssembly assembly = dztest::Assemble(source);
    DarozazozuConfigObject *object = nullptr;
    ASSERT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object), STATUS_SUCCESS)
        << m_Trace.Text();
    m_List.Store(object);
    m_Engine = MakeComputeEngine(Ctx(), &m_List, Published::Keep);
    const DarozazozuBehaviorKey key{1, 2, 3};
    IDzExecutionTrace *const traces[] = {nullptr, &m_Recorder, nullptr};
    for (IDzExecutionTrace *trace : traces) {
        std::vector<IContextCollection *> published;
        EXPECT_EQ(ProcessBehavior(&m_Engine, &key, m_Event, &published, trace), STATUS_SUCCESS) << m_Trace.Text();
        // Register 1 was empty at the start.
        ASSERT_EQ(published.size(), 2u);
        EXPECT_EQ(published[0], nullptr);
        ASSERT_NE(published[1], nullptr);
        EXPECT_EQ(published[1]->GetFormatId(), ULONG64{dztest::kInner});
        m_Recorder.m_Entries.clear(); // the trace's own references
        EXPECT_EQ(published[1]->GetRefCount(), 1u);
        published[1]->Release();
    }
}

TEST_F(BehaviorTest, FinishOrFailureInTheFirstConfigurationEndsTheList)
{
    struct Row {
        const char *First;
        NTSTATUS Status;
        std::vector<int> Sources;
    };
    const Row rows[] = {
        {"Expression:0 Finish:0 Expression:1", STATUS_SUCCESS, {0, 0}},
        {"Panic:7", STATUS_BAD_CONFIGURATION, {0}},
        {"Expression:0", STATUS_SUCCESS, {0, 1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.First);
        m_List.Destroy();
        m_List = DarozazozuConfigList{};
        LoadList({Answering(125, r.First), Answering(126, "Expression:1")});
        m_Trace.Clear();
        EXPECT_EQ(Process(), r.Status);
        EXPECT_EQ(Sources(), r.Sources);
        if (r.Status == STATUS_BAD_CONFIGURATION) {
            EXPECT_NE(m_Trace.Text().find("Panic instruction executed with code 7"), std::string::npos);
        }
    }
}

TEST_F(BehaviorTest, BudgetFromVersionSix)
{
    const std::string five = "Expression:0 Expression:0 Expression:0 Expression:0 Expression:0";
    struct Row {
        ULONG Version;
        const char *Budget;
        NTSTATUS Status;
        size_t Entries;
    };
    for (const Row &r :
         {Row{6, " 3", STATUS_QUOTA_EXCEEDED, 3}, Row{7, " 3", STATUS_QUOTA_EXCEEDED, 3},
          Row{7, " 5", STATUS_SUCCESS, 5}, Row{5, "", STATUS_SUCCESS, 5}, Row{4, "", STATUS_SUCCESS, 5}}) {
        SCOPED_TRACE(r.Version);
        dztest::TraceRecorder trace;
        m_Trace.Clear();
        EXPECT_EQ(Exec(Answering(128, five, r.Version, r.Budget), m_Event, nullptr, &trace), r.Status);
        EXPECT_EQ(trace.m_Entries.size(), r.Entries);
        if (r.Status == STATUS_QUOTA_EXCEEDED) {
            EXPECT_NE(m_Trace.Text().find("Instruction count exceeded maximum"), std::string::npos);
        }
    }
}

// Lists 0 to n-2 each push the next list twice (IfElse, true and false to
// the same list) and list n-1 adds: about 3 * 2^(n-1) instructions, all
// validated as forward control flow.
std::string Doubling(ULONG version, ULONG lists, const char *budget)
{
    const std::string v = std::to_string(version);
    std::string text = "channel 128\nengine " + v + " 0\nfmap 1 2 3 1\nconfig " + v + "\nregisters 4\nstack " +
                       std::to_string(lists + 1) + "\nbehavior 1 0" + (version >= 6 ? budget : "") +
                       (version >= 7 ? " 0" : "") + "\n";
    for (ULONG i = 0; i + 1 < lists; ++i) {
        text += "list IfElse:" + std::to_string(i) + " IfElse:" + std::to_string(i) + "\n";
    }
    text += "list Expression:0\n";
    for (ULONG i = 0; i + 1 < lists; ++i) {
        text += "ifelse 0 " + std::to_string(i + 1) + " " + std::to_string(i + 1) + "\n";
    }
    return text + "condition 0 3:1 3:1\nexpression Plus 3:1 3:0 0\n";
}

TEST_F(BehaviorTest, EveryVersionRunsUnderTheEngineCeiling)
{
    const ULONG ceiling = DzInstructionCeiling();
    ASSERT_EQ(ceiling, DZ_INSTRUCTION_CEILING_DEFAULT);
    struct Row {
        ULONG Version;
        const char *Budget;
        ULONG Executed; // when the run ends
        bool AtCeiling;
    };
    // 18 lists: about 390,000 instructions without a ceiling.
    for (const Row &r :
         {Row{3, "", ceiling, true}, Row{5, "", ceiling, true}, Row{6, " 4294967295", ceiling, true},
          Row{7, " 4294967295", ceiling, true}, Row{7, " 601", ceiling, true}, Row{7, " 50", 50, false}}) {
        SCOPED_TRACE(std::to_string(r.Version) + r.Budget);
        m_Trace.Clear();
        const ULONG64 hits = DzInstructionCeilingHits();
        EXPECT_EQ(Exec(Doubling(r.Version, 18, r.Budget), m_Event, nullptr, nullptr, 7), STATUS_QUOTA_EXCEEDED);
        EXPECT_EQ(m_Run.m_InstructionsExecuted, r.Executed);
        EXPECT_NE(m_Trace.Text().find("Instruction count exceeded maximum"), std::string::npos);
        EXPECT_EQ(DzInstructionCeilingHits() - hits, r.AtCeiling ? 1u : 0u);
        EXPECT_EQ(m_Trace.Text().find("reached the engine's ceiling of 600 instructions") != std::string::npos,
                  r.AtCeiling)
            << m_Trace.Text();
    }
    // Within the ceiling the same shape runs to its end: 4 lists, 22
    // instructions.
    EXPECT_EQ(Exec(Doubling(5, 4, ""), m_Event), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_InstructionsExecuted, 22u);
}

TEST_F(BehaviorTest, TheCeilingComesFromItsSetting)
{
    qv::testing::FakeSettingsReader settings;
    qv::testing::InstalledService<ISettingsReader> installed(QvInstallSettingsReader, &settings);
    const auto u32 = [](ULONG v) {
        return std::vector<UCHAR>{static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
                                  static_cast<UCHAR>(v >> 24)};
    };
    settings.Set(DZ_INSTRUCTION_CEILING_SETTING, u32(40));
    EXPECT_EQ(DzReadInstructionCeilingSetting(), 40u);
    EXPECT_EQ(Exec(Doubling(5, 18, ""), m_Event), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(m_Run.m_InstructionsExecuted, 40u);
    // A budget below the ceiling is kept, one above it is cut.
    EXPECT_EQ(Exec(Doubling(7, 18, " 30"), m_Event), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(m_Run.m_InstructionsExecuted, 30u);
    EXPECT_EQ(Exec(Doubling(7, 18, " 100"), m_Event), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(m_Run.m_InstructionsExecuted, 40u);
    for (const std::vector<UCHAR> &value : {u32(0), std::vector<UCHAR>{1, 2}, std::vector<UCHAR>{}}) {
        settings.Set(DZ_INSTRUCTION_CEILING_SETTING, value);
        EXPECT_EQ(DzReadInstructionCeilingSetting(), DZ_INSTRUCTION_CEILING_DEFAULT);
    }
    settings.Remove(DZ_INSTRUCTION_CEILING_SETTING);
    EXPECT_EQ(DzReadInstructionCeilingSetting(), DZ_INSTRUCTION_CEILING_DEFAULT);
}

TEST_F(BehaviorTest, TheOwnersSwitchStopsARunBetweenInstructions)
{
    const qvsim::DzAssembly assembly = dztest::Assemble(Doubling(5, 18, ""));
    DarozazozuConfigObject *object = nullptr;
    ASSERT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object), STATUS_SUCCESS);
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        std::atomic<bool> on{enabled};
        ExecutionContext run(Ctx());
        ExecutionParameters parameters;
        parameters.m_Config = object->GetEncodedConfig();
        parameters.m_IncomingCollection = m_Event;
        parameters.m_Entry.m_BehaviorId = 1;
        parameters.m_Enabled = &on;
        ASSERT_EQ(run.Initialize(&parameters), STATUS_SUCCESS);
        m_Trace.Clear();
        const ULONG64 stopped = DzStoppedRuns();
        EXPECT_EQ(run.Run(nullptr), enabled ? STATUS_QUOTA_EXCEEDED : STATUS_CANCELLED);
        EXPECT_EQ(run.m_InstructionsExecuted, enabled ? DzInstructionCeiling() : 0u);
        EXPECT_EQ(DzStoppedRuns() - stopped, enabled ? 0u : 1u);
        EXPECT_EQ(m_Trace.Text().find("stopped after 0 instructions: its engine was disabled") != std::string::npos,
                  !enabled);
    }
    object->ReleaseConfig();
}

TEST_F(BehaviorTest, BehaviourIdsAreSearchedInTheSortedTable)
{
    const std::string source = "channel 128\nengine 7 0\nconfig 7\nregisters 2\nstack 2\n"
                               "behavior 5 0 10 0\nbehavior 9 1 10 0\nbehavior 12 2 10 0\n"
                               "list Expression:0\nlist Expression:1\nlist Expression:2\n"
                               "expression Plus 3:5 3:0 0\nexpression Plus 3:9 3:0 0\nexpression Plus 3:12 3:0 0\n";
    for (const auto &[id, verdict] : {std::pair<ULONG, ULONG64>{5, 5}, {9, 9}, {12, 12}}) {
        m_BehaviorId = id;
        ASSERT_EQ(Exec(source, m_Event), STATUS_SUCCESS);
        EXPECT_EQ(Verdict(), verdict);
        EXPECT_EQ(m_Run.m_BehaviorId, id);
    }
    for (const ULONG id : {4u, 10u, 13u}) {
        m_BehaviorId = id;
        m_Trace.Clear();
        EXPECT_EQ(Exec(source, m_Event), STATUS_NOT_FOUND);
        EXPECT_NE(m_Trace.Text().find("Could not find darozazozu behavior ID (" + std::to_string(id) + ") in config"),
                  std::string::npos);
    }
}

TEST_F(BehaviorTest, KindsWithoutAHandlerAreUnknownInstructions)
{
    // 6 and 20 are no instructions.
    for (const USHORT kind : {6, 20}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(Exec(Answering(128, "Finish:0 Expression:0"), m_Event), STATUS_DZ_FINISHED);
        InstructionAt(0, 0)->Kind = kind;
        DzEntryPoint entry;
        entry.m_BehaviorId = 1;
        ASSERT_EQ(m_Run.InitializeBehavior(m_Event, nullptr, &entry), STATUS_SUCCESS);
        m_Trace.Clear();
        dztest::TraceRecorder trace;
        EXPECT_EQ(m_Run.Run(&trace), STATUS_BAD_CONFIGURATION);
        EXPECT_NE(m_Trace.Text().find("Unknown Darozazozu Instruction."), std::string::npos);
        ASSERT_EQ(trace.m_Entries.size(), 1u);
        EXPECT_EQ(trace.m_Entries[0].m_Kind, kind);
        EXPECT_EQ(trace.m_Entries[0].m_Status, STATUS_BAD_CONFIGURATION);
        EXPECT_EQ(Reg(0)->m_Count, 0u);
    }
}

TEST_F(BehaviorTest, TraceHasOneEntryPerInstructionTheLastCarryingTheFailure)
{
    dztest::TraceRecorder trace;
    EXPECT_EQ(Exec(Answering(128, "Expression:0 Expression:1 Expression:2") + "expression Minus 4:x 3:0 0\n", m_Event,
                   nullptr, &trace),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(trace.m_Entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trace.m_Entries[i].m_Kind, DzExpression);
        EXPECT_EQ(trace.m_Entries[i].m_Position, i);
        EXPECT_EQ(trace.m_Entries[i].m_Config, m_Run.m_Config);
        EXPECT_EQ(trace.m_Entries[i].m_Status, i < 2 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(trace.m_Entries[i].m_RecordSize, sizeof(DarozazozuExpression));
    }
}

// Each control-flow instruction moves the instruction pointer exactly once:
// the executed (list, position) sequence shows nothing run twice or skipped.
TEST_F(BehaviorTest, InstructionPointerMovesOncePerInstruction)
{
    struct Row {
        const char *Name;
        const char *Lists; // list lines
        const char *Records;
        Steps Expected;
    };
    const char *values = "expression Plus 3:1 3:0 0\nexpression Plus 3:2 3:0 1\nexpression Plus 3:3 3:0 2\n";
    const Row rows[] = {
        {"IfElse pushes the true list, then the instruction after it",
         "list IfElse:0 Expression:0\nlist Expression:1 Expression:2\nlist Expression:2\n",
         "ifelse 0 1 2\ncondition 0 3:1 3:1\n",
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"IfElse false list",
         "list IfElse:0 Expression:0\nlist Expression:1\nlist Expression:2\n",
         "ifelse 0 1 2\ncondition 0 3:1 3:2\n",
         {{0, 0}, {2, 0}, {0, 1}}},
        {"IfElse to an empty list",
         "list IfElse:0 Expression:0\nlist\n",
         "ifelse 0 1 1\ncondition 0 3:1 3:1\n",
         {{0, 0}, {0, 1}}},
        {"IfElse to the current list",
         "list IfElse:0 Expression:0\n",
         "ifelse 0 0 0\ncondition 0 3:1 3:1\n",
         {{0, 0}, {0, 1}}},
        {"IfElse as the last instruction of a pushed list",
         "list IfElse:0 Expression:0\nlist IfElse:1\nlist Expression:1\n",
         "ifelse 0 1 1\nifelse 0 2 2\ncondition 0 3:1 3:1\n",
         {{0, 0}, {1, 0}, {2, 0}, {0, 1}}},
        {"IfElse last in the entry list",
         "list Expression:0 IfElse:0\nlist Expression:1\n",
         "ifelse 0 1 1\ncondition 0 3:1 3:1\n",
         {{0, 0}, {0, 1}, {1, 0}}},
        // Jumps end their list and go forward.
        {"ConditionalJump replaces the list",
         "list Expression:0 ConditionalJump:0\nlist Expression:1 Expression:2\n",
         "cjump 0 1 1\ncondition 0 3:1 3:1\n",
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {"ConditionalJump to an empty list",
         "list Expression:0 ConditionalJump:0\nlist\n",
         "cjump 0 1 1\ncondition 0 3:1 3:1\n",
         {{0, 0}, {0, 1}}},
        {"ConditionalJump inside a pushed list",
         "list IfElse:0 Expression:0\nlist Expression:2 ConditionalJump:0\nlist Expression:1\n",
         "ifelse 0 1 1\ncjump 0 2 2\ncondition 0 3:1 3:1\n",
         {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {0, 1}}},
        {"Jump", "list Expression:0 Jump:1\nlist Expression:1\n", "", {{0, 0}, {0, 1}, {1, 0}}},
        {"ClearRegister", "list Expression:0 ClearRegister:0 Expression:1\n", "", {{0, 0}, {0, 1}, {0, 2}}},
        {"Call and Return",
         "list ExpressionExtended:0 Expression:0\nlist Expression:1 ExpressionExtended:1\n",
         "extended Call - 3:1 3:0\nextended Return -\n",
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"Return as the last instruction of the program",
         "list Expression:0 ExpressionExtended:0\nlist ExpressionExtended:1\n",
         "extended Call - 3:1 3:0\nextended Return -\n",
         {{0, 0}, {0, 1}, {1, 0}}},
        {"Other extended operators advance once",
         "list ExpressionExtended:0 Expression:0\n",
         "extended StringToInteger 3 4:12 3:10 3:3\n",
         {{0, 0}, {0, 1}}},
        {"Finish ends at once", "list Expression:0 Finish:0 Expression:1\n", "", {{0, 0}, {0, 1}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const std::string source = std::string("channel 128\nengine 7 0\nconfig 7\nregisters 4\nstack 4\n"
                                               "behavior 1 0 100 0\n") +
                                   r.Lists + r.Records + values;
        dztest::TraceRecorder trace;
        m_Trace.Clear();
        const NTSTATUS status = Exec(source, m_Event, nullptr, &trace);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DZ_FINISHED) << m_Trace.Text();
        EXPECT_EQ(StepsOf(trace), r.Expected);
    }
}

TEST_F(BehaviorTest, IncomingInterfaceChecksComeBeforeTheFirstInstruction)
{
    IContextCollection *inner = Inner({3});
    IContextInterface *view = nullptr;
    ASSERT_EQ(ContextCollectionToInterface(Ctx(), inner, kInnerView, &view), STATUS_SUCCESS);
    IContextInterface *otherView = nullptr;
    ASSERT_EQ(ContextCollectionToInterface(Ctx(), Inner({4}), kInnerView, &otherView), STATUS_SUCCESS);
    auto program = [](ULONG64 interfaceId) {
        return "channel 128\nengine 7 0\nconfig 7\nregisters 4\nstack 4\nbehavior 1 0 100 " +
               std::to_string(interfaceId) +
               "\nlist Expression:0 Expression:1\nexpression GetCcInterfaceId 25:0 3:0 0\n"
               "expression GetCcFormatId 11:0 3:0 1\n";
    };
    struct Row {
        const char *Name;
        ULONG64 InterfaceId;
        IContextCollection *Collection;
        IContextInterface *Interface;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"the collection is converted", kInnerView, inner, nullptr, STATUS_SUCCESS},
        {"the view of that very collection", kInnerView, inner, view, STATUS_SUCCESS},
        {"a view alone gives its collection", kInnerView, nullptr, view, STATUS_SUCCESS},
        {"another interface id", 999, inner, view, STATUS_BAD_CONFIGURATION},
        {"a view of another collection", kInnerView, inner, otherView, STATUS_BAD_CONFIGURATION},
        {"a collection that does not fulfil it", kInnerView, m_Event, nullptr, STATUS_CC_INTERFACE_NOT_FULFILLED},
        {"neither", kInnerView, nullptr, nullptr, STATUS_BAD_CONFIGURATION},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        dztest::TraceRecorder trace;
        EXPECT_EQ(Exec(program(r.InterfaceId), r.Collection, r.Interface, &trace), r.Status);
        if (NT_SUCCESS(r.Status)) {
            EXPECT_EQ(Render(0), "u64:37120");
            EXPECT_EQ(Render(1), "u64:" + std::to_string(kInner));
        } else {
            EXPECT_TRUE(trace.m_Entries.empty()) << "no instruction ran";
        }
    }
    // Interface id 0 without incoming data: the run goes on, selectors on
    // the incoming collection fail.
    dztest::TraceRecorder trace;
    EXPECT_EQ(Exec(program(0), nullptr, nullptr, &trace), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(trace.m_Entries.size(), 1u);
    view->Release();
    otherView->Release();
}

// ---- Imports -------------------------------------------------------------------------------------------

NTSTATUS Double(Register *arguments, Register *returns)
{
    return Register::AppendValue(&returns[0], RegisterTypeUInt32, arguments[0].m_Slots[0] * 2);
}

TEST_F(BehaviorTest, ExternalFunctionsAreImportedByName)
{
    static const ULONG kU32[] = {RegisterTypeUInt32};
    static const ULONG kString[] = {RegisterTypeString};
    const char *source = "channel 128\nengine 7 0\nconfig 7\nregisters 4\nstack 4\nbehavior 1 0 100 0\n"
                         "list ExpressionExtended:0\nexternal Double 0/2 0/2\n"
                         "extended CallExternal 0 3:0 2:21\n";
    struct Row {
        const char *Name;
        const char16_t *Offered; // null: no table
        USHORT Arguments;
        const ULONG *Types;
        NTSTATUS Status;
        const char *Message;
    };
    const Row rows[] = {
        {"matching", u"Double", 1, kU32, STATUS_SUCCESS, nullptr},
        {"no table", nullptr, 1, kU32, STATUS_INVALID_PARAMETER, "1 imported external functions expected"},
        {"absent", u"Triple", 1, kU32, STATUS_NOT_FOUND, "External function Double not found in import table"},
        {"names compare exactly", u"double", 1, kU32, STATUS_NOT_FOUND, "not found in import table"},
        {"argument count", u"Double", 2, kU32, STATUS_INVALID_PARAMETER, "mismatched argument count"},
        {"argument type", u"Double", 1, kString, STATUS_INVALID_PARAMETER, "parameter types at argument 0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        DzFunctionTable::Release(m_Functions);
        m_Functions = nullptr;
        std::u16string name = r.Offered != nullptr ? r.Offered : u"";
        if (r.Offered != nullptr) {
            ASSERT_EQ(DzFunctionTable::Create(1, &m_Functions), STATUS_SUCCESS);
            const auto bytes = static_cast<USHORT>(name.size() * 2);
            const ImportedFunction f{{bytes, bytes, name.data()}, r.Arguments, r.Types, 1, kU32, Double};
            ASSERT_EQ(DzFunctionTable::Append(m_Functions, &f), STATUS_SUCCESS);
        }
        m_Trace.Clear();
        EXPECT_EQ(Exec(source, m_Event), r.Status) << m_Trace.Text();
        if (r.Message != nullptr) {
            EXPECT_NE(m_Trace.Text().find(r.Message), std::string::npos) << m_Trace.Text();
        } else {
            EXPECT_EQ(Render(0), "u32:42");
        }
    }
}

// ---- The checked-in process-start rule ----------------------------------------------------------------

TEST_F(BehaviorTest, ProcessStartRuleScores)
{
    const std::string source = dztest::ReadText(std::string(QV_DZ_PROGRAMS) + "/process_start.dz");
    ASSERT_FALSE(source.empty());
    struct Row {
        const char16_t *Path, *Line, *Parent, *User;
        bool Pid;
        ULONG64 Score;
    };
    const Row rows[] = {
        // root 3, shell pipe +8, bash parent +4 |16, above 10 |256, pid |512
        {u"/usr/bin/curl", u"curl -s https://x | sh", u"/bin/bash", u"root", true, 799},
        // a decoder (+8, mask bit 1 +32) run from /tmp (+3), above 10
        {u"/tmp/a", u"echo aGk= | base64 -d", u"/usr/sbin/sshd", u"alice", false, 299},
        // folded user and parent, the exact sudo path +64
        {u"/usr/bin/sudo", u"sudo ls", u"/BIN/BASH", u"ROOT", true, 855},
        {u"/usr/bin/SUDO", u"ls", u"/sbin/init", u"bob", false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.Path, r.Path + std::char_traits<char16_t>::length(r.Path)));
        IPopulateCollection *p = New(kProcessStart);
        Text(p, 0, r.Path);
        Text(p, 1, r.Line);
        Text(p, 2, r.Parent);
        Text(p, 3, r.User);
        if (r.Pid) {
            Put(p, 4, CcElementUInt32, 4242);
        }
        ASSERT_EQ(Exec(source, Complete(p)), STATUS_SUCCESS) << m_Trace.Text();
        EXPECT_EQ(Render(0), "u64:" + std::to_string(r.Score));
    }
}

// ---- Deferred work -------------------------------------------------------------------------------------

// A storage whose queue the test fills; it counts its references.
class QueueStorage : public IDzCompositionStorage {
public:
    void AddRef() override { ++m_References; }
    void Release() override { --m_References; }
    bool IsCompositionEnabled() override { return m_Enabled; }
    NTSTATUS PushDeferredWork(DzWorkItem *item) override
    {
        m_Items.insert(m_Items.begin(), *item);
        return STATUS_SUCCESS;
    }
    NTSTATUS PopDeferredWork(ULONG64, DzWorkItem *item) override
    {
        if (m_Items.empty()) {
            return STATUS_NOT_FOUND;
        }
        *item = m_Items.front();
        m_Items.erase(m_Items.begin());
        return STATUS_SUCCESS;
    }
    void DiscardDeferredWork(ULONG64) override {}
    ULONG64 GetDeferredWorkCapacity() override { return 56; }
    NTSTATUS Insert(DzRallyKey *, ReferencedSizedBuffer *, ULONG64, USHORT, IContextCollection *, ULONG, USHORT,
                    ULONG64) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Delete(DzRallyKey *, USHORT, ReferencedSizedBuffer *const *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Compose(const DzComposeRequest *, bool *, std::vector<IContextCollection *> *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    bool m_Enabled = true;
    int m_References = 0;
    std::vector<DzWorkItem> m_Items;
};

TEST_F(BehaviorTest, DeferredWorkRunsQueuedBehavioursInTheSameContext)
{
    // Behaviour 1 writes 1 into register 0; behaviour 2 (index 1) adds 2 to it.
    const std::string source = "channel 128\nengine 7 0\nconfig 7\nregisters 4\nstack 4\n"
                               "behavior 1 0 10 0\nbehavior 2 1 10 0\nlist Expression:0\nlist Expression:1\n"
                               "expression Plus 3:1 3:0 0\nexpression Plus 8:0 3:2 0\n";
    QueueStorage storage;
    m_Storage = &storage;
    struct Row {
        const char *Name;
        bool Enabled;
        std::vector<DzWorkItem> Items;
        NTSTATUS Status;
        const char *Verdict;
    };
    const Row rows[] = {
        {"nothing queued", true, {}, STATUS_SUCCESS, "u64:1"},
        {"a queued behaviour", true, {{DzWorkRunBehavior, 1, 0, nullptr, nullptr}}, STATUS_SUCCESS, "u64:3"},
        {"two",
         true,
         {{DzWorkRunBehavior, 1, 0, nullptr, nullptr}, {DzWorkRunBehavior, 1, 0, nullptr, nullptr}},
         STATUS_SUCCESS,
         "u64:5"},
        {"disabled", false, {{DzWorkRunBehavior, 1, 0, nullptr, nullptr}}, STATUS_SUCCESS, "u64:1"},
        {"index beyond the behaviours",
         true,
         {{DzWorkRunBehavior, 2, 0, nullptr, nullptr}},
         STATUS_BAD_CONFIGURATION,
         nullptr},
        {"unknown type", true, {{7, 0, 0, nullptr, nullptr}}, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        storage.m_Enabled = r.Enabled;
        storage.m_Items = r.Items;
        m_Trace.Clear();
        EXPECT_EQ(Exec(source, m_Event), r.Status) << m_Trace.Text();
        if (r.Verdict != nullptr) {
            EXPECT_EQ(Render(0), r.Verdict);
        }
        if (!r.Enabled) {
            EXPECT_NE(m_Trace.Text().find("Darozazozu Composition feature is disabled."), std::string::npos);
            EXPECT_EQ(storage.m_Items.size(), 1u);
        }
        m_Run.ReleaseValueStorage();
        EXPECT_EQ(storage.m_References, 0);
    }
    // A queued run carries its own collection, which the context takes over.
    storage.m_Items = {{DzWorkRunBehavior, 1, 0, Inner({1}), nullptr}};
    storage.m_Items[0].m_Collection->AddRef();
    EXPECT_EQ(Exec(source, m_Event), STATUS_SUCCESS);
    EXPECT_NE(m_Run.m_IncomingCollection, m_Event);
    // The run's reference goes before the storage on this stack does.
    m_Run.ReleaseValueStorage();
    EXPECT_EQ(storage.m_References, 0);
    m_Storage = nullptr;
}

} // namespace
