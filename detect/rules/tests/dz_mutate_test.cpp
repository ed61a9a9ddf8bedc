// Context-collection mutation over assembled programs: one- and two-level
// label paths, skipped labels, empty results, interface roots, the
// iteration maximum, the source checks and nesting beyond the stack.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect/rules/tests/dz_run_fixture.h"

namespace {

using dztest::kInnerView;

class MutateTest : public dztest::RunTest {
protected:
    // List 0 runs the mutation(s); list 1 is the label's instruction list.
    static std::string Program(const std::string &first, const std::string &body, const std::string &mutations,
                               int depth = 1, const std::string &interfaceId = "0")
    {
        return "channel 128\nengine 7 0\nconfig 7\nregisters 8\nstack 8\nmutatestack " + std::to_string(depth) +
               "\nbehavior 1 0 1000 " + interfaceId + "\nlist " + first + "\nlist " + body +
               "\nextended ListConcat - 8:2 8:1\nexpression Plus 8:5 3:1 5\nexpression Write 3:0 3:0 5\n" + mutations;
    }

    std::vector<ULONG64> Values(IContextCollection *c, USHORT label)
    {
        std::vector<ULONG64> out;
        ULONG count = 0;
        EXPECT_EQ(c->GetElementCount(label, &count), STATUS_SUCCESS);
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT e{};
            EXPECT_EQ(c->GetElement(label, i, &e), STATUS_SUCCESS);
            out.push_back(e.Value);
        }
        return out;
    }
    IContextCollection *Result()
    {
        Register *r = Reg(3);
        return r != nullptr && r->GetValueType() == RegisterTypeCollection && r->m_Count == 1
                   ? reinterpret_cast<IContextCollection *>(r->m_Slots[0])
                   : nullptr;
    }
};

TEST_F(MutateTest, OneLabelPathRewritesTheRoot)
{
    // The list doubles the label: result = [] + source + source.
    ASSERT_EQ(Exec(Program("Expression:1 MutateCcInit:0 MutateCcLabel:0",
                           "ExpressionExtended:0 ExpressionExtended:0 Expression:0", "mutate 3 10 11:0 1/2/1/0\n"),
                   m_Event),
              STATUS_SUCCESS)
        << m_Trace.Text();
    IContextCollection *out = Result();
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, m_Event);
    EXPECT_EQ(Values(out, 0), (std::vector<ULONG64>{5, 9, 5, 9}));
    EXPECT_EQ(Values(m_Event, 0), (std::vector<ULONG64>{5, 9})) << "the incoming collection is not changed";
    EXPECT_EQ(Values(out, 1).size(), 2u) << "other labels are kept";
    EXPECT_EQ(Render(5), "u64:1"); // the list ran once
}

TEST_F(MutateTest, TwoLabelPathVisitsEachNode)
{
    ASSERT_EQ(Exec(Program("Expression:1 MutateCcInit:0 MutateCcLabel:0",
                           "ExpressionExtended:0 ExpressionExtended:0 Expression:0", "mutate 3 10 11:0 1/2/1/3.0\n"),
                   m_Event),
              STATUS_SUCCESS)
        << m_Trace.Text();
    IContextCollection *out = Result();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Render(5), "u64:2");
    ULONG count = 0;
    ASSERT_EQ(out->GetElementCount(3, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    CC_ELEMENT first{}, second{};
    ASSERT_EQ(out->GetElement(3, 0, &first), STATUS_SUCCESS);
    ASSERT_EQ(out->GetElement(3, 1, &second), STATUS_SUCCESS);
    EXPECT_EQ(Values(first.Collection, 0), (std::vector<ULONG64>{1, 1}));
    EXPECT_EQ(Values(second.Collection, 0), (std::vector<ULONG64>{2, 2}));
    EXPECT_EQ(Values(second.Collection, 1), (std::vector<ULONG64>{7}));
}

TEST_F(MutateTest, EdgeCases)
{
    struct Row {
        const char *Name;
        const char *First;
        const char *Body;
        const char *Mutation;
        int Depth;
        NTSTATUS Status;
        const char *Counter; // register 5
        const char *Message;
    };
    const Row rows[] = {
        // An event without inner collections: the label is skipped.
        {"no node", "Expression:1 MutateCcInit:0 MutateCcLabel:0", "Expression:0", "mutate 3 10 8:6 1/2/1/3.0", 1,
         STATUS_SUCCESS, "u64:0", nullptr},
        {"maximum 1", "Expression:1 MutateCcInit:0 MutateCcLabel:0", "Expression:0", "mutate 3 1 11:0 1/2/1/0", 1,
         STATUS_BAD_CONFIGURATION, "u64:0", "MutateCc exceeds maximum iterations: 1"},
        {"two collections", "Expression:1 MutateCcInit:0", "Expression:0", "mutate 3 10 8:7 1/2/1/0", 1,
         STATUS_BAD_CONFIGURATION, "u64:0", "register 7 count is not 1 as expected"},
        {"too deep", "Expression:1 MutateCcInit:0 MutateCcInit:0", "Expression:0", "mutate 3 10 11:0 1/2/1/0", 1,
         STATUS_INSUFFICIENT_RESOURCES, "u64:0", "Unable to get next MutateCc State"},
        {"no stack", "Expression:1 MutateCcInit:0", "Expression:0", "mutate 3 10 11:0 1/2/1/0", 0,
         STATUS_INSUFFICIENT_RESOURCES, "u64:0", "Unable to get next MutateCc State"},
        {"label step without a mutation", "Expression:1 MutateCcLabel:0", "Expression:0", "mutate 3 10 11:0 1/2/1/0", 1,
         STATUS_UNSUCCESSFUL, "u64:0", nullptr},
        // A label the root's format does not have fails the walk's start.
        {"label outside the format", "Expression:1 MutateCcInit:0 MutateCcLabel:0", "Expression:0",
         "mutate 3 10 11:0 1/2/1/99", 1, STATUS_CC_INVALID_LABEL_INDEX, "u64:0", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        m_Trace.Clear();
        // Register 6 holds an event without inner collections, 7 two.
        IPopulateCollection *p = New(dztest::kEvent);
        Put(p, 0, CcElementUInt32, 1);
        IContextCollection *bare = Complete(p);
        const std::string source = Program(r.First, r.Body, std::string(r.Mutation) + "\n", r.Depth);
        const qvsim::DzAssembly assembly = dztest::Assemble(source);
        DarozazozuConfigObject *object = nullptr;
        if (r.Depth == 0) {
            // Validation refuses mutations without a stack.
            EXPECT_NE(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object),
                      STATUS_SUCCESS);
            continue;
        }
        ASSERT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &object), STATUS_SUCCESS)
            << m_Trace.Text();
        m_Run.ReleaseValueStorage();
        m_Run.m_Context = Ctx();
        ExecutionParameters parameters;
        parameters.m_Config = object->GetEncodedConfig();
        parameters.m_IncomingCollection = m_Event;
        parameters.m_Entry.m_BehaviorId = 1;
        ASSERT_EQ(m_Run.Initialize(&parameters), STATUS_SUCCESS);
        ASSERT_EQ(Register::AppendValue(Reg(6), RegisterTypeCollection, reinterpret_cast<ULONG64>(bare)),
                  STATUS_SUCCESS);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(Register::AppendValue(Reg(7), RegisterTypeCollection, reinterpret_cast<ULONG64>(bare)),
                      STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Run.Run(nullptr), r.Status) << m_Trace.Text();
        EXPECT_EQ(Render(5), r.Counter);
        if (r.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(r.Message)) << m_Trace.Text();
        }
        EXPECT_EQ(m_Run.m_Temporaries.InUse(), 0u);
        m_Run.ReleaseValueStorage();
        object->ReleaseConfig();
    }
}

TEST_F(MutateTest, EmptyResultLeavesTheLabelEmpty)
{
    ASSERT_EQ(Exec(Program("Expression:1 MutateCcInit:0 MutateCcLabel:0", "Expression:0", "mutate 3 10 11:0 1/2/1/0\n"),
                   m_Event),
              STATUS_SUCCESS)
        << m_Trace.Text();
    ASSERT_NE(Result(), nullptr);
    EXPECT_TRUE(Values(Result(), 0).empty());
}

TEST_F(MutateTest, InterfaceRootStaysAnInterface)
{
    IContextCollection *inner = Inner({4, 8});
    IContextInterface *view = nullptr;
    ASSERT_EQ(ContextCollectionToInterface(Ctx(), inner, kInnerView, &view), STATUS_SUCCESS);
    const NTSTATUS status = Exec(Program("Expression:1 MutateCcInit:0 MutateCcLabel:0",
                                         "ExpressionExtended:0 ExpressionExtended:0 Expression:0",
                                         "mutate 3 10 25:0 1/2/1/0\n", 1, std::to_string(kInnerView)),
                                 inner, view);
    view->Release();
    ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
    Register *r = Reg(3);
    ASSERT_EQ(r->GetValueType(), ULONG{RegisterTypeInterface});
    auto *out = reinterpret_cast<IContextInterface *>(r->m_Slots[0]);
    EXPECT_EQ(out->GetCcInterface()->GetId(), kInnerView);
    EXPECT_NE(out->GetContextCollection(), inner);
    EXPECT_EQ(Values(out->GetContextCollection(), 0), (std::vector<ULONG64>{4, 8, 4, 8}));
}

// A label path that does not lie 2-byte aligned in the configuration is
// read from a copy (the update stack reads the labels as 16-bit values).
TEST_F(MutateTest, UnalignedLabelPath)
{
    ASSERT_EQ(Exec(Program("Expression:1 MutateCcInit:0 MutateCcLabel:0", "ExpressionExtended:0",
                           "mutate 3 10 11:0 1/2/1/0\n"),
                   m_Event),
              STATUS_SUCCESS);
    const auto *init = reinterpret_cast<const DarozazozuMutateCcInit *>(m_Run.m_Config->MutateCcInits.Items);
    MUTATE_CC_LABEL label;
    std::memcpy(&label, reinterpret_cast<const void *>(init->MutateLabels), sizeof(label));
    auto *path = reinterpret_cast<DarozazozuTable *>(label.LabelPath);
    alignas(8) UCHAR bytes[8] = {0xEE, 0, 0, 0xEE};
    path->Items = reinterpret_cast<ULONG64>(bytes + 1); // label 0 at an odd address
    DzEntryPoint entry;
    entry.m_BehaviorId = 1;
    ASSERT_EQ(m_Run.InitializeBehavior(m_Event, nullptr, &entry), STATUS_SUCCESS);
    ASSERT_EQ(m_Run.Run(nullptr), STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_NE(Result(), nullptr);
    EXPECT_EQ(Values(Result(), 0), (std::vector<ULONG64>{5, 9}));
    m_Run.ReleaseValueStorage();
}

} // namespace
