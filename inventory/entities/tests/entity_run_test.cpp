// Rulesets run by the interpreter build real kinds: the run reaches the
// table of kinds by class id in its bus's context, admission goes by kind
// and feature level, and what cannot be built finishes as UnknownEntities.

#include <gtest/gtest.h>

#include <sstream>

#include "core/populate_event.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"
#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace VCI;
using qv::testing::ProgramContext;
using qv::testing::ProgramRun;
using qv::testing::RunSetup;

class EntityRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Program = std::make_unique<ProgramContext>(std::vector<ULONG>{CLID_VciEntityKinds});
        ASSERT_EQ(m_Program->Status(), STATUS_SUCCESS);
        const std::filesystem::path tree = m_Temp.Path() / "tree";
        VCI::testing::WriteFile(tree / "data/a.txt", "a");
        VCI::testing::WriteFile(tree / "data/b.txt", "bb");
        m_Root = std::make_unique<SearchRoot>(tree.string());
    }

    RunSetup RunWith(ULONG level, ComponentContext *context)
    {
        RunSetup setup;
        setup.FeatureLevel = level;
        setup.BusContext = context;
        setup.Seed = [this](HandlerContext &handlers) {
            handlers.Collectors->Root = m_Root.get();
            handlers.StoreVariable(40, qv::testing::Strings({u"/data/a.txt", u"/data/b.txt"}));
            Variable sizes;
            sizes.SetType(VARIABLE_TYPE_INTEGER);
            sizes.AppendInteger(IntegerValue{1, 1});
            sizes.AppendInteger(IntegerValue{1, static_cast<ULONG64>(-2)});
            handlers.StoreVariable(41, std::move(sizes));
        };
        return setup;
    }

    // "id=type/count;" per stored entity.
    static std::string Entities(ProgramRun &run)
    {
        std::string text;
        for (const auto &[id, collection] : run.Core().m_Collectors.Entities) {
            text += std::to_string(id) + "=" +
                    (collection ? std::to_string(collection->GetTypeId()) + "/" + std::to_string(collection->GetCount())
                                : "null") +
                    ";";
        }
        return text;
    }

    std::string Program(const std::string &entities) const
    {
        return "string \"/data\"\ndfa " + VCI::testing::Hex(VCI::testing::Pattern({"\\.txt$"})) +
               "\ncode\n"
               "  BeginDirectSearch 1\n"
               "  SetDirectSearchParameter 0 1\n"
               "  DirectSearchByName 1 0\n"
               "  PushDirectSearchLevel\n"
               "  DirectSearchByPattern 2 0 2\n"
               "  CollectDirectSearch 5\n" +
               entities;
    }

    qv::testing::TempRoot m_Temp;
    std::unique_ptr<SearchRoot> m_Root;
    std::unique_ptr<ProgramContext> m_Program;
};

TEST_F(EntityRunTest, InstructionsBuildRealKinds)
{
    const std::string entities = "  StartEntity 10 6\n  BeginEntityRecords 5\n  SetEntityField 0 40\n"
                                 "  SetEntityField 4 41\n  FinishEntity\n"
                                 "  StartEntity 11 9\n  SetEntityField 0 40\n  FinishEntity\n"
                                 "  StartEntity 12 44\n  FinishEntity\n"
                                 "  StartEntity 13 9\n  BeginEntityRecords 5\n  FinishEntity\n"
                                 "  AddEmptyEntity 14\n";
    struct {
        ULONG Level;
        std::string Log;
    } const cases[] = {
        // Uname is not admitted at level 1: no builder, nothing recorded.
        {1, ""},
        // Admitted at 8: a field before its records, and the file object
        // refused, are recorded and the entities finish unknown.
        {8, "EntityId=11,ErrorType=5,ErrorValue=14,InstructionOffset=*VCIFunc=16;"
            "EntityId=13,ErrorType=5,ErrorValue=8,InstructionOffset=*VCIFunc=18;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Level);
        ProgramRun run(Program(entities), RunWith(c.Level, m_Program->Context()));
        EXPECT_EQ(run.Outcome().Status, STATUS_SUCCESS) << run.Outcome().Log;
        EXPECT_EQ(Entities(run), "10=6/2;11=-1/0;12=-1/0;13=-1/0;14=-1/0;");
        // The records' texts with their offsets left out.
        std::string log;
        for (size_t at = 0; (at = run.Outcome().Log.find("EntityId=", at)) != std::string::npos; ++at) {
            const size_t offset = run.Outcome().Log.find("InstructionOffset=", at);
            const size_t func = run.Outcome().Log.find("VCIFunc=", at);
            log += run.Outcome().Log.substr(at, offset + 18 - at) + "*" + run.Outcome().Log.substr(func, 10) + ";";
        }
        EXPECT_EQ(log, c.Log) << run.Outcome().Log;

        const IEntityCollection &files = *run.Core().m_Collectors.Entities.at(10);
        std::ostringstream json;
        files.WriteJson(json);
        EXPECT_NE(json.str().find("\"FilePath\": { \"value\": \"/data/a.txt\" }"), std::string::npos) << json.str();
        EXPECT_NE(json.str().find("\"FileSize\": { \"error\": \"TRANSFORM_ERROR\" }"), std::string::npos);
        EXPECT_NE(json.str().find("\"ErrorField\": { \"value\": 16 }"), std::string::npos);
    }
}

// The command kind is offered at level 0 and from level 8 on: where it is,
// a field set before the records is refused (14) and recorded; where it is
// not, the entity finishes unknown without a record. The process kind
// (level 5) the same way from 5.
TEST_F(EntityRunTest, KindsAreOfferedByTheirLevel)
{
    const std::string entities = "  StartEntity 20 25\n  SetEntityField 0 40\n  FinishEntity\n"
                                 "  StartEntity 21 11\n  SetEntityField 0 40\n  FinishEntity\n";
    struct {
        ULONG Level;
        const char *Refused; // the entity ids whose field was refused
    } const cases[] = {{0, "20,21,"}, {4, ""}, {5, "21,"}, {7, "21,"}, {8, "20,21,"}, {9, "20,21,"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Level);
        ProgramRun run(Program(entities), RunWith(c.Level, m_Program->Context()));
        EXPECT_EQ(run.Outcome().Status, STATUS_SUCCESS) << run.Outcome().Log;
        EXPECT_EQ(Entities(run), "20=-1/0;21=-1/0;");
        std::string refused;
        for (size_t at = 0; (at = run.Outcome().Log.find("EntityId=", at)) != std::string::npos; ++at) {
            const std::string record = run.Outcome().Log.substr(at, run.Outcome().Log.find("VCIFunc=", at) - at);
            EXPECT_NE(record.find("ErrorValue=14"), std::string::npos) << record;
            refused += record.substr(9, record.find(',') - 9) + ",";
        }
        EXPECT_EQ(refused, c.Refused) << run.Outcome().Log;
    }
}

TEST_F(EntityRunTest, WithoutTheClassEntitiesFinishWithoutCollection)
{
    m_Program.reset();
    m_Program = std::make_unique<ProgramContext>(std::vector<ULONG>{CLID_PopulateEvent});
    ASSERT_EQ(m_Program->Status(), STATUS_SUCCESS);
    ProgramRun run(Program("  StartEntity 10 6\n  BeginEntityRecords 5\n  FinishEntity\n"),
                   RunWith(8, m_Program->Context()));
    EXPECT_EQ(run.Outcome().Status, STATUS_SUCCESS);
    EXPECT_EQ(Entities(run), "10=null;");
}

} // namespace
