#include "inventory/collectors/entity_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/collectors/collector_factory.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"
#include "runtime/sync/locks.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

// A collection that is its kind's number: equal when the numbers are.
class NumberCollection final : public IEntityCollection {
public:
    explicit NumberCollection(LONG number) : m_Number(number) {}
    ULONG64 GetType() const override { return static_cast<ULONG64>(m_Number); }
    LONG GetTypeId() const override { return m_Number; }
    bool Equals(const IEntityCollection &other) const override { return other.GetTypeId() == m_Number; }
    std::unique_ptr<IEntityCollection> Clone() const override { return std::make_unique<NumberCollection>(m_Number); }
    NTSTATUS ComputeHash(ByteVector &) const override { return STATUS_SUCCESS; }
    ULONG64 GetCount() const override { return 0; }
    std::ostream &WriteJson(std::ostream &out) const override { return out; }
    NTSTATUS ToContextCollection(IObject *, const std::optional<ULONG> &,
                                 std::vector<ContextCollectionEntry> &) const override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS WriteTo(void *, IEntityWriter &) const override { return STATUS_NOT_IMPLEMENTED; }
    void VisitFields(IEntityFieldVisitor &) const override {}
    const EntityStaticData *GetStaticData() const override { return nullptr; }
    const char *GetName() const override { return "Number"; }

private:
    LONG m_Number;
};

class NumberBuilder final : public IEntityBuilder {
public:
    explicit NumberBuilder(LONG number) : m_Number(number) {}
    bool AcceptsObjectType(USHORT) override { return true; }
    void Begin(ULONG64, UCHAR) override {}
    void SetField(USHORT, const Variable *, UCHAR) override {}
    std::unique_ptr<IEntityCollection> Finish() override { return std::make_unique<NumberCollection>(m_Number); }

private:
    LONG m_Number;
};

// StartEntity ID N ... FinishEntity makes the collection N.
class NumberKinds final : public IEntityKinds {
public:
    std::unique_ptr<IEntityBuilder> CreateBuilder(USHORT type, ULONG) override
    {
        return std::make_unique<NumberBuilder>(type);
    }
    std::unique_ptr<IEntityBuilder> CreateUnknownBuilder() override { return std::make_unique<NumberBuilder>(-1); }
};

class RecordingStore final : public IEntityStateStore, public IEntityStateStores {
public:
    RecordingStore() { m_Lock.Initialize(); }

    bool IsInitialized() override { return Initialized; }
    NTSTATUS InitializeKeys(const VciVector<ULONG64> &ids) override
    {
        Calls += "init(" + Ids(ids) + ");";
        if (InitStatus == STATUS_SUCCESS) {
            Initialized = true;
        }
        return InitStatus;
    }
    NTSTATUS AddOrUpdate(ULONG64 id, std::unique_ptr<IEntityCollection> &collection) override
    {
        Calls += "add(" + std::to_string(id) + ");";
        LockedDuringSync = LockedDuringSync && m_Lock.IsOwnedExclusive();
        if (AddStatus != STATUS_SUCCESS) {
            return AddStatus;
        }
        Stored[id] = std::move(collection);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetEntity(ULONG64 id, const IEntityCollection **collection) override
    {
        if (GetStatus != STATUS_SUCCESS) {
            return GetStatus;
        }
        auto found = Stored.find(id);
        if (found == Stored.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *collection = found->second.get();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetAllKeys(VciVector<ULONG64> &ids) override
    {
        for (const auto &entry : Stored) {
            ids.push_back(entry.first);
        }
        return STATUS_SUCCESS;
    }
    RwLock &GetLock() override { return m_Lock; }
    void SetScanStatus(ULONG status) override { Calls += "status(" + std::to_string(status) + ");"; }
    void SetRulesetNumber(ULONG number) override { Calls += "ruleset(" + std::to_string(number) + ");"; }
    void ConsumeEvaluationLog(const LogStream &log) override { Log.assign(log.Text().begin(), log.Text().end()); }
    std::optional<ULONG64> GetPendingRequest() override { return Pending; }
    void SetScanDuration(ULONG64) override { Calls += "duration;"; }
    void Clear() override { Calls += "clear;"; }
    void SetChannelVersion(ULONG) override {}
    void SetContextData(const ByteVector &) override {}

    NTSTATUS OpenStore(ULONG, IEntityStateStore **store) override
    {
        *store = this;
        return STATUS_SUCCESS;
    }
    void CloseStore(IEntityStateStore *) override {}

    static std::string Ids(const VciVector<ULONG64> &ids)
    {
        std::string text;
        for (ULONG64 id : ids) {
            text += (text.empty() ? "" : ",") + std::to_string(id);
        }
        return text;
    }

    bool Initialized = false;
    NTSTATUS InitStatus = STATUS_SUCCESS;
    NTSTATUS AddStatus = STATUS_SUCCESS;
    NTSTATUS GetStatus = STATUS_SUCCESS;
    std::optional<ULONG64> Pending;
    std::map<ULONG64, std::unique_ptr<IEntityCollection>> Stored;
    std::string Calls;
    std::string Log;
    bool LockedDuringSync = true;

private:
    RwLock m_Lock;
};

struct Outcome {
    NTSTATUS Status;
    ULONG Code;
    std::optional<ULONG> BatchType;
};

// Signals the run's stop from inside its Collect.
class StoppingProbe final : public IProbe {
public:
    explicit StoppingProbe(qv::testing::StopStateBus &bus) : m_Bus(bus) {}
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        m_Bus.Stop();
        Object object;
        object.SetType(7);
        caches.StoreObject(slot, std::move(object));
    }
    void SetStringParameter(USHORT, const VciWString &) override {}
    void SetIntegerParameter(USHORT, LONG64) override {}
    void SetListParameter(USHORT, const ByteVector &) override {}
    void SetVariableParameter(USHORT, const Variable &) override {}
    void SetInstruction(const InstructionRecord *) override {}

private:
    qv::testing::StopStateBus &m_Bus;
};

class StoppingFactory final : public ICollectorFactory {
public:
    explicit StoppingFactory(qv::testing::StopStateBus &bus) : m_Bus(bus) {}
    std::unique_ptr<IProbe> CreateProbe(USHORT, LogStream &) override { return std::make_unique<StoppingProbe>(m_Bus); }
    std::unique_ptr<IObjectPropertyReader> CreatePropertyReader(USHORT, ULONG, LogStream &) override { return nullptr; }

private:
    qv::testing::StopStateBus &m_Bus;
};

// One run of a program through the interpreter, synchronised into store;
// the entity kinds and collectors are the given ones, else stand-ins.
Outcome RunProgram(const std::string &code, RecordingStore &store, bool *objectStored = nullptr,
                   IEntityKinds *realKinds = nullptr, ICollectorFactory *realFactory = nullptr,
                   const std::string &tables = "")
{
    const std::vector<uint8_t> file = qv::testing::Assemble(tables + "code\n" + code);
    RulesetReaderSink sink;
    RulesetReader reader(&sink);
    EXPECT_EQ(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())), STATUS_SUCCESS);
    CommandStream stream;
    stream.Initialize(reader.Instructions().data(), static_cast<ULONG>(reader.Instructions().size()));
    qv::testing::StopStateBus bus;
    NumberKinds kinds;
    StoppingFactory factory(bus);
    EntityStateSync sync(store, 20240101);
    Interpreter interpreter(&stream, &reader, &bus, VCI_FEATURE_LEVEL, 0, 0, &sync);
    EXPECT_EQ(interpreter.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(RegisterAllInstructions(interpreter), STATUS_SUCCESS);
    interpreter.Core().m_Collectors.Kinds = realKinds != nullptr ? realKinds : &kinds;
    interpreter.Core().m_Collectors.Factory = realFactory != nullptr ? realFactory : &factory;
    Outcome outcome{};
    outcome.Status = interpreter.Run(&outcome.Code);
    outcome.BatchType = sync.BatchType();
    if (objectStored != nullptr) {
        *objectStored = interpreter.Core().m_Context.FindObject(1) != nullptr;
    }
    return outcome;
}

const std::string kTwoEntities = "  StartEntity 5 3\n  FinishEntity\n  StartEntity 6 4\n  FinishEntity\n";

TEST(EntitySyncTest, FirstSecondAndChangedRuns)
{
    RecordingStore store;
    Outcome first = RunProgram(kTwoEntities, store);
    EXPECT_EQ(first.Status, STATUS_SUCCESS);
    EXPECT_EQ(first.Code, VCI_RUN_DONE);
    EXPECT_EQ(first.BatchType, 1u);
    EXPECT_EQ(store.Calls, "duration;init(5,6);add(5);add(6);ruleset(20240101);status(0);");
    EXPECT_TRUE(store.LockedDuringSync);

    store.Calls.clear();
    Outcome same = RunProgram(kTwoEntities, store);
    EXPECT_EQ(same.Code, VCI_RUN_DONE);
    EXPECT_FALSE(same.BatchType.has_value()); // the trigger carries 4
    EXPECT_EQ(store.Calls, "duration;ruleset(20240101);status(0);");

    store.Calls.clear();
    Outcome changed = RunProgram("  StartEntity 5 3\n  FinishEntity\n  StartEntity 6 9\n  FinishEntity\n", store);
    EXPECT_EQ(changed.BatchType, 0u);
    EXPECT_EQ(store.Calls, "duration;add(6);ruleset(20240101);status(0);");
    EXPECT_EQ(store.Stored.at(6)->GetTypeId(), 9);
}

TEST(EntitySyncTest, EmptyProgramsOnAFreshStore)
{
    RecordingStore store;
    Outcome empty = RunProgram("", store);
    EXPECT_EQ(empty.Code, VCI_RUN_DONE);
    EXPECT_FALSE(empty.BatchType.has_value());
    EXPECT_EQ(store.Calls, "duration;init();ruleset(20240101);status(0);");

    RecordingStore waiting;
    waiting.Pending = 77;
    EXPECT_EQ(RunProgram("", waiting).BatchType, 3u);
}

TEST(EntitySyncTest, StoreFailuresFailTheSync)
{
    qv::testing::TraceCapture trace;
    struct Case {
        const char *Name;
        NTSTATUS Init, Add, Get;
        const char *Message;
    };
    const Case cases[] = {
        {"init", STATUS_UNSUCCESSFUL, 0, 0, "Could not init key list"},
        {"add", 0, STATUS_INSUFFICIENT_RESOURCES, 0, "Error calling AddOrUpdate()"},
        {"get", 0, 0, STATUS_ACCESS_DENIED, "Error retrieving entity"},
    };
    for (const Case &c : cases) {
        RecordingStore store;
        store.InitStatus = c.Init;
        store.AddStatus = c.Add;
        store.GetStatus = c.Get;
        Outcome outcome = RunProgram(kTwoEntities, store);
        EXPECT_FALSE(NT_SUCCESS(outcome.Status)) << c.Name;
        EXPECT_EQ(outcome.Code, VCI_RUN_SYNC_FAILED) << c.Name;
        EXPECT_FALSE(outcome.BatchType.has_value()) << c.Name;
        EXPECT_EQ(store.Calls.find("status(0)"), std::string::npos) << c.Name;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name;
    }
}

TEST(EntitySyncTest, FailedAndStoppedRunsAreNotSynchronised)
{
    RecordingStore store;
    Outcome unknown = RunProgram("  bytes 2a000000\n" + kTwoEntities, store);
    EXPECT_EQ(unknown.Status, STATUS_ILLEGAL_INSTRUCTION);
    EXPECT_EQ(unknown.Code, VCI_RUN_INSTRUCTION_FAILED);
    EXPECT_EQ(store.Calls, "");
    EXPECT_NE(store.Log.find("ErrorValue=" + std::to_string(0xC000001Du)), std::string::npos) << store.Log;

    Outcome twice = RunProgram("  StartEntity 5 3\n  StartEntity 6 3\n", store);
    EXPECT_EQ(twice.Code, VCI_RUN_INSTRUCTION_FAILED);
    EXPECT_NE(store.Log.find("ErrorType=5,ErrorValue=10,"), std::string::npos) << store.Log;
    EXPECT_NE(store.Log.find("ErrorType=1,ErrorValue=" + std::to_string(0xC00000E5u)), std::string::npos) << store.Log;
    EXPECT_EQ(store.Calls, "");

    bool collected = false;
    Outcome stopped = RunProgram("  CreateProbe 7\n  CollectProbe 1\n" + kTwoEntities, store, &collected);
    EXPECT_EQ(stopped.Status, STATUS_CANCELLED);
    EXPECT_EQ(stopped.Code, VCI_RUN_STOPPED);
    EXPECT_TRUE(collected); // the instruction under way completed
    EXPECT_EQ(store.Calls, "");
}

// A ruleset that runs a command, reads its item into columns and builds
// the command entity: what the store receives, and nothing on a rerun.
TEST(EntitySyncTest, CommandEntityFromARulesetReachesTheStore)
{
    if (!testing::HasSeccomp()) {
        GTEST_SKIP() << "the kernel has no seccomp";
    }
    testing::ProbeBench bench;
    CollectorFactory factory(bench.Environment);
    const std::string code = "  CreateProbe 24\n  SetProbeStringParameter 0 0\n"
                             "  SetProbeIntegerParameter 4 0\n  SetProbeIntegerParameter 5 0\n"
                             "  SetProbeIntegerParameter 6 0\n  SetProbeIntegerParameter 7 0\n"
                             "  CollectProbe 1\n"
                             "  ReadObjectProperty 1 0 3 10\n  ReadObjectProperty 1 1 3 11\n"
                             "  ReadObjectProperty 1 2 7 12\n  ReadObjectProperty 1 3 7 13\n"
                             "  ReadObjectProperty 1 4 1 14\n"
                             "  StartEntity 77 25\n  BeginEntityRecords 1\n"
                             "  SetEntityField 0 10\n  SetEntityField 1 11\n  SetEntityField 2 12\n"
                             "  SetEntityField 3 13\n  SetEntityField 4 14\n  FinishEntity\n";
    RecordingStore store;
    Outcome first = RunProgram(code, store, nullptr, &EntityKinds(), &factory, "string \"echo\"\n");
    ASSERT_EQ(first.Status, STATUS_SUCCESS) << store.Log;
    EXPECT_EQ(first.BatchType, 1u);
    EXPECT_EQ(store.Calls, "duration;init(77);add(77);ruleset(20240101);status(0);");
    ASSERT_EQ(store.Stored.count(77), 1u);
    const IEntityCollection &entity = *store.Stored.at(77);
    EXPECT_STREQ(entity.GetName(), "GenericCommandEntities");
    EXPECT_EQ(entity.GetCount(), 1u);
    std::ostringstream json;
    entity.WriteJson(json);
    EXPECT_NE(json.str().find("\"BinaryName\": { \"value\": \"echo\" }"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"CapturedOutput\": { \"value\": [\"\"] }"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"ExitCode\": { \"value\": 0 }"), std::string::npos) << json.str();

    store.Calls.clear();
    Outcome again = RunProgram(code, store, nullptr, &EntityKinds(), &factory, "string \"echo\"\n");
    EXPECT_EQ(again.Status, STATUS_SUCCESS);
    EXPECT_FALSE(again.BatchType.has_value());
    EXPECT_EQ(store.Calls, "duration;ruleset(20240101);status(0);");
}

} // namespace
} // namespace VCI

namespace VCI {
namespace {

// A kernel parameter read by a ruleset into the sysctl entity: the host's
// own value reaches the store.
TEST(EntitySyncTest, KernelParameterEntityFromARuleset)
{
    std::ifstream file("/proc/sys/kernel/ostype");
    std::string ostype;
    ASSERT_TRUE(std::getline(file, ostype));
    testing::ProbeBench bench;
    CollectorFactory factory(bench.Environment);
    const std::string code = "  CreateProbe 8\n  SetProbeStringParameter 0 0\n  CollectProbe 1\n"
                             "  ReadObjectProperty 1 0 3 10\n  ReadObjectProperty 1 1 7 11\n"
                             "  StartEntity 78 10\n  BeginEntityRecords 1\n"
                             "  SetEntityField 0 10\n  SetEntityField 1 11\n  FinishEntity\n";
    RecordingStore store;
    Outcome outcome = RunProgram(code, store, nullptr, &EntityKinds(), &factory, "string \"kernel.ostype\"\n");
    ASSERT_EQ(outcome.Status, STATUS_SUCCESS) << store.Log;
    ASSERT_EQ(store.Stored.count(78), 1u);
    std::ostringstream json;
    store.Stored.at(78)->WriteJson(json);
    EXPECT_STREQ(store.Stored.at(78)->GetName(), "SysctlEntities");
    EXPECT_NE(json.str().find("\"kernel.ostype\""), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("[\"" + ostype + "\"]"), std::string::npos) << json.str();
}

} // namespace
} // namespace VCI
