#include <gtest/gtest.h>

#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"
#include "inventory/interpreter/tests/search_test_support.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

using namespace VCI::testing;
using qv::testing::ProgramRun;
using qv::testing::RunSetup;
namespace fs = std::filesystem;

std::string DescribeObject(const Object *object)
{
    if (object == nullptr) {
        return "absent";
    }
    std::string text = std::to_string(object->GetType()) + ":" + std::to_string(object->GetStatus()) + ":";
    for (size_t i = 0; i < object->GetCount(); ++i) {
        text += i == 0 ? "" : ",";
        if (const auto *file = std::get_if<FileSystemItem>(&object->Item(i))) {
            text += N(file->Path.Text);
        } else if (const auto *uname = std::get_if<UnameItem>(&object->Item(i))) {
            text += "uname:" + N(uname->NodeName.value_or(VciWString(u"-")));
        } else {
            text += "?";
        }
    }
    return text;
}

// A probe that stores one uname item named by its string parameter 1;
// parameter id 9 is refused.
class FakeProbe final : public IProbe {
public:
    void Collect(ULONG slot, HandlerContext &caches) override
    {
        Object object;
        object.SetType(7);
        object.Resize(1);
        UnameItem item;
        item.NodeName = m_Name;
        object.Item(0) = item;
        caches.StoreObject(slot, std::move(object));
    }
    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (id == 9) {
            ThrowVciException(31);
        }
        m_Name = value;
    }
    void SetIntegerParameter(USHORT, LONG64) override { ThrowVciException(19); }
    void SetListParameter(USHORT, const ByteVector &) override {}
    void SetVariableParameter(USHORT, const Variable &) override {}
    void SetInstruction(const InstructionRecord *) override {}

private:
    VciWString m_Name = u"none";
};

// Reads the path length of file items as Integers; property 2 fills one
// cell too few.
class FakeReader final : public IObjectPropertyReader {
public:
    bool ReadProperty(const Object &object, const InstructionRecord &, USHORT property, Variable &column) override
    {
        for (size_t i = 0; i < object.GetCount(); ++i) {
            if (property == 2 && i == 0) {
                continue;
            }
            column.AppendInteger({1, std::get<FileSystemItem>(object.Item(i)).Path.Text.size()});
        }
        return property != 3;
    }
};

class FakeFactory final : public ICollectorFactory {
public:
    std::unique_ptr<IProbe> CreateProbe(USHORT type, LogStream &) override
    {
        return type == 7 ? std::make_unique<FakeProbe>() : nullptr;
    }
    std::unique_ptr<IObjectPropertyReader> CreatePropertyReader(USHORT type, ULONG, LogStream &) override
    {
        ++Readers;
        return type == 1 ? std::make_unique<FakeReader>() : nullptr;
    }
    int Readers = 0;
};

class FakeCollection final : public IEntityCollection {
public:
    FakeCollection(LONG id, ULONG64 records) : m_Id(id), m_Records(records) {}
    ULONG64 GetType() const override { return 0; }
    LONG GetTypeId() const override { return m_Id; }
    bool Equals(const IEntityCollection &) const override { return false; }
    std::unique_ptr<IEntityCollection> Clone() const override { return nullptr; }
    NTSTATUS ComputeHash(ByteVector &) const override { return STATUS_NOT_IMPLEMENTED; }
    ULONG64 GetCount() const override { return m_Records; }
    std::ostream &WriteJson(std::ostream &out) const override { return out; }
    NTSTATUS ToContextCollection(IObject *, const std::optional<ULONG> &,
                                 std::vector<ContextCollectionEntry> &) const override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS WriteTo(void *, IEntityWriter &) const override { return STATUS_NOT_IMPLEMENTED; }
    void VisitFields(IEntityFieldVisitor &) const override {}
    const EntityStaticData *GetStaticData() const override { return nullptr; }
    const char *GetName() const override { return "Fake"; }

private:
    LONG m_Id;
    ULONG64 m_Records;
};

// Kind 9 accepts ObjectType 7; field 5 is refused; the unknown kind is -1.
class FakeBuilder final : public IEntityBuilder {
public:
    FakeBuilder(LONG id, USHORT accepted) : m_Id(id), m_Accepted(accepted) {}
    bool AcceptsObjectType(USHORT type) override { return type == m_Accepted; }
    void Begin(ULONG64 count, UCHAR) override
    {
        if (m_Begun) {
            ThrowVciException(14);
        }
        m_Begun = true;
        m_Count = m_Id == -1 ? 1 : count;
    }
    void SetField(USHORT ordinal, const Variable *, UCHAR) override
    {
        if (ordinal == 5) {
            ThrowVciException(7);
        }
    }
    std::unique_ptr<IEntityCollection> Finish() override
    {
        if (!m_Begun) {
            ThrowVciException(14);
        }
        return std::make_unique<FakeCollection>(m_Id, m_Count);
    }

private:
    LONG m_Id;
    USHORT m_Accepted;
    bool m_Begun = false;
    ULONG64 m_Count = 0;
};

class FakeKinds final : public IEntityKinds {
public:
    std::unique_ptr<IEntityBuilder> CreateBuilder(USHORT type, ULONG) override
    {
        return type == 9 ? std::make_unique<FakeBuilder>(9, 7) : nullptr;
    }
    std::unique_ptr<IEntityBuilder> CreateUnknownBuilder() override
    {
        return std::make_unique<FakeBuilder>(-1, 0xFFFF);
    }
};

std::string Entities(const CollectorState &state)
{
    std::string text;
    for (const auto &[id, collection] : state.Entities) {
        text += std::to_string(id) + "=" +
                (collection ? std::to_string(collection->GetTypeId()) + "/" + std::to_string(collection->GetCount())
                            : "null") +
                ";";
    }
    return text;
}

class CollectorInstructionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path t = m_Temp.Path() / "tree";
        WriteFile(t / "data/a.txt", "hello NEEDLE");
        WriteFile(t / "data/b.txt", "nothing");
        WriteFile(t / "data/sub/c.txt", "NEEDLE again");
        WriteFile(t / "data/sub/d.md", "x");
        m_Root = std::make_unique<SearchRoot>(t.string());
    }

    RunSetup Seeded(std::function<void(HandlerContext &)> seed = nullptr)
    {
        RunSetup setup;
        setup.Seed = [this, seed](HandlerContext &context) {
            context.Collectors->Root = m_Root.get();
            context.Collectors->Factory = &m_Factory;
            context.Collectors->Kinds = &m_Kinds;
            if (seed) {
                seed(context);
            }
        };
        return setup;
    }

    qv::testing::TempRoot m_Temp;
    std::unique_ptr<SearchRoot> m_Root;
    FakeFactory m_Factory;
    FakeKinds m_Kinds;
};

TEST_F(CollectorInstructionsTest, DirectSearchThroughTheInstructions)
{
    const std::string txt = Hex(Pattern({"\\.txt$"}));
    const std::string needle = Hex(Pattern({"NEEDLE"}, qvsim::RegexAlphabet::Bytes));
    ProgramRun run("string \"/data\"\nstring \"a.txt\"\ndfa " + txt + "\ndfa " + needle +
                       "\ncode\n"
                       "  BeginDirectSearch 1\n"
                       "  SetDirectSearchParameter 0 1\n"
                       "  DirectSearchByName 1 0\n"
                       "  PushDirectSearchLevel\n"
                       "  DirectSearchByPattern 2 0 2\n"
                       "  CollectDirectSearch 5\n"
                       "  PopDirectSearchLevel\n"
                       "  DirectSearchByName 2 1\n"
                       "  CollectDirectSearch 6\n"
                       "  BinaryRegexIsMatch 5 1 0 20 4096\n"
                       "  ReadObjectProperty 5 1 1 21\n"
                       "  ReadObjectProperty 5 2 1 22\n"
                       "  CombineObjects 1 5 6 7\n"
                       "  FilterObject 5 20 8\n"
                       "  BeginDirectSearch 2\n"
                       "  CollectDirectSearch 6\n"
                       "  BeginDirectSearch 1\n"
                       "  CollectDirectSearch 9\n",
                   Seeded());
    EXPECT_EQ(run.Outcome().Status, 0) << run.Outcome().Log;
    const HandlerContext &c = run.Core().m_Context;
    EXPECT_EQ(DescribeObject(c.FindObject(5)), "1:1:/data/a.txt,/data/b.txt,/data/sub/c.txt");
    EXPECT_EQ(DescribeObject(c.FindObject(6)), "absent"); // cleared without a current search
    EXPECT_EQ(DescribeObject(c.FindObject(7)), "1:1:/data/a.txt");
    EXPECT_EQ(DescribeObject(c.FindObject(8)), "1:1:/data/a.txt,/data/sub/c.txt");
    EXPECT_EQ(DescribeObject(c.FindObject(9)), "1:1:"); // the same search, reset
    EXPECT_EQ(run.Slot(20), "0:1:T,F,T");
    EXPECT_EQ(run.Slot(21), "1:1:11,11,15");
    EXPECT_EQ(run.Slot(22), "absent");
    EXPECT_EQ(m_Factory.Readers, 1);
    EXPECT_EQ(run.Outcome().Log, "");
}

TEST_F(CollectorInstructionsTest, SearchFailuresAreRecordedOrEndTheInstruction)
{
    const std::string any = Hex(Pattern({""}));
    struct {
        const char *Name;
        std::string Code;
        NTSTATUS Status;
        std::string Log;
    } const cases[] = {
        {"pattern step on a fresh search: recorded, released",
         "  BeginDirectSearch 1\n  DirectSearchByPattern 2 0 1\n  CollectDirectSearch 3\n", 0,
         "ErrorType=5,ErrorValue=19,InstructionOffset=6,CommandCode=7,VCIFunc=21"},
        {"parameter after a step", "  BeginDirectSearch 1\n  PushDirectSearchLevel\n  SetDirectSearchParameter 0 0\n",
         0, "ErrorType=5,ErrorValue=3,InstructionOffset=10,CommandCode=3,VCIFunc=24"},
        {"name index outside the table reaches the executor", "  BeginDirectSearch 1\n  DirectSearchByName 1 7\n",
         STATUS_INTERNAL_ERROR, "ErrorType=5,ErrorValue=17,InstructionOffset=6,CommandCode=6,VCIFunc=26"},
        {"pop of nothing reaches the executor", "  BeginDirectSearch 1\n  PopDirectSearchLevel\n",
         STATUS_INTERNAL_ERROR, "ErrorType=5,ErrorValue=2,InstructionOffset=6,CommandCode=5,VCIFunc=26"},
        {"variable of another type releases without a record",
         "  BeginDirectSearch 1\n  DirectSearchByVariable 1 50\n  DirectSearchByName 1 0\n  CollectDirectSearch 3\n", 0,
         ""},
        {"option refused", "  BeginDirectSearch 1\n  SetDirectSearchOption 1 1\n", 0,
         "ErrorType=5,ErrorValue=19,InstructionOffset=6,CommandCode=10,VCIFunc=23"},
        {"automaton that does not validate finds nothing",
         "  BeginDirectSearch 1\n  DirectSearchByName 1 0\n  DirectSearchByPattern 2 1 1\n  CollectDirectSearch 4\n", 0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ProgramRun run("string \"/data\"\ndfa " + any + "\ndfa " + std::string(128, 'a') + "\ncode\n" + c.Code,
                       Seeded([](HandlerContext &context) {
                           Variable integer;
                           integer.SetType(VARIABLE_TYPE_INTEGER);
                           context.StoreVariable(50, std::move(integer));
                       }));
        EXPECT_EQ(run.Outcome().Status, c.Status);
        if (c.Log.empty()) {
            EXPECT_EQ(run.Outcome().Log, "");
        } else {
            EXPECT_NE(run.Outcome().Log.find(c.Log), std::string::npos) << run.Outcome().Log;
        }
        EXPECT_EQ(DescribeObject(run.Core().m_Context.FindObject(3)), "absent");
    }
    ProgramRun refused("string \"/data\"\ndfa " + std::string(128, 'a') +
                           "\ncode\n  BeginDirectSearch 1\n  DirectSearchByName 1 0\n  DirectSearchByPattern 2 0 1\n"
                           "  CollectDirectSearch 4\n",
                       Seeded());
    EXPECT_EQ(DescribeObject(refused.Core().m_Context.FindObject(4)), "1:0:");
}

TEST_F(CollectorInstructionsTest, ProbesAndEntities)
{
    struct {
        const char *Name;
        std::string Code;
        NTSTATUS Status;
        std::string Entities;
        std::string Log;
    } const cases[] = {
        {"probe collects, entity of its kind",
         "  CreateProbe 7\n  SetProbeStringParameter 1 0\n  CollectProbe 3\n  StartEntity 5 9\n"
         "  BeginEntityRecords 3\n  SetEntityField 1 40\n  FinishEntity\n",
         0, "5=9/1;", ""},
        {"probe parameter without a probe", "  SetProbeStringParameter 1 0\n", STATUS_INTERNAL_ERROR, "",
         "ErrorValue=26"},
        {"refused parameter: own record, then the executor's", "  CreateProbe 7\n  SetProbeStringParameter 9 0\n",
         STATUS_INTERNAL_ERROR, "", "ErrorType=5,ErrorValue=31,InstructionOffset=6,CommandCode=50,VCIFunc=52"},
        {"second probe", "  CreateProbe 7\n  CreateProbe 7\n", STATUS_INTERNAL_ERROR, "", "ErrorValue=25"},
        {"probe of type 1", "  CreateProbe 1\n", STATUS_INTERNAL_ERROR, "", "ErrorValue=8"},
        {"probe not built: parameters then refused", "  CreateProbe 8\n  SetProbeIntegerParameter 1 3\n",
         STATUS_INTERNAL_ERROR, "", "ErrorValue=26"},
        {"pattern index outside the table", "  CreateProbe 7\n  SetProbePatternParameter 1 4\n",
         STATUS_UNHANDLED_EXCEPTION, "", ""},
        {"kind not admitted finishes unknown", "  StartEntity 6 44\n  SetEntityField 1 40\n  FinishEntity\n", 0,
         "6=-1/1;", ""},
        {"object of another type: recorded, finished unknown",
         "  CreateProbe 7\n  CollectProbe 3\n  StartEntity 5 9\n  BeginEntityRecords 4\n  FinishEntity\n", 0, "5=-1/1;",
         "EntityId=5,ErrorType=5,ErrorValue=8,InstructionOffset=28,CommandCode=16,VCIFunc=18"},
        {"refused field drops the builder",
         "  CreateProbe 7\n  CollectProbe 3\n  StartEntity 5 9\n  BeginEntityRecords 3\n  SetEntityField 5 40\n"
         "  FinishEntity\n",
         0, "5=-1/1;", "VCIFunc=16"},
        {"duplicate id keeps the second entity started", "  AddEmptyEntity 5\n  StartEntity 5 9\n  FinishEntity\n",
         STATUS_INTERNAL_ERROR, "5=-1/1;",
         "EntityId=5,ErrorType=5,ErrorValue=13,InstructionOffset=26,CommandCode=18,VCIFunc=17"},
        {"empty entity beside a started one",
         "  StartEntity 5 44\n  AddEmptyEntity 6\n  FinishEntity\n  SkipEntityOperands 1 2 3\n", 0, "5=-1/1;6=-1/1;",
         ""},
        {"finish without start", "  FinishEntity\n", STATUS_INTERNAL_ERROR, "", "ErrorValue=11"},
        {"entity id 0", "  AddEmptyEntity 0\n", STATUS_INTERNAL_ERROR, "", "ErrorValue=12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ProgramRun run("string \"host\"\ncode\n" + c.Code, Seeded([](HandlerContext &context) {
                           Object files;
                           files.SetType(1);
                           context.StoreObject(4, std::move(files));
                       }));
        EXPECT_EQ(run.Outcome().Status, c.Status) << run.Outcome().Log;
        EXPECT_EQ(Entities(*run.Core().m_Context.Collectors), c.Entities);
        if (c.Log.empty()) {
            EXPECT_EQ(run.Outcome().Log.find("ErrorType=5"), std::string::npos) << run.Outcome().Log;
        } else {
            EXPECT_NE(run.Outcome().Log.find(c.Log), std::string::npos) << run.Outcome().Log;
        }
    }
    ProgramRun collected("string \"host\"\ncode\n  CreateProbe 7\n  SetProbeStringParameter 1 0\n  CollectProbe 3\n"
                         "  CollectProbe 4\n",
                         Seeded());
    EXPECT_EQ(DescribeObject(collected.Core().m_Context.FindObject(3)), "7:1:uname:host");
    EXPECT_EQ(DescribeObject(collected.Core().m_Context.FindObject(4)), "absent");
}

TEST_F(CollectorInstructionsTest, StringInstructions)
{
    const std::string capture = Hex(CaptureLiteral("<ab", true));
    const std::string abc = Hex(Pattern({"abc"}));
    struct {
        const char *Name;
        std::string Code;
        std::vector<std::pair<ULONG, std::string>> Expect;
        std::string Log;
    } const cases[] = {
        {"is-match per cell", "  RegexIsMatch 1 1 10\n", {{10, "0:1:T,E0,E7,F"}}, ""},
        {"extract one cell of three", "  RegexExtract 2 0 10\n", {{10, "3:1:'ab'"}}, ""},
        {"split", "  SplitString 3 2 10\n", {{10, "3:1:'a','b','','','x'"}}, ""},
        {"append and prepend",
         "  AppendString 4 2 10\n  PrependString 4 2 11\n",
         {{10, "3:1:'p,'"}, {11, "3:1:',p'"}},
         ""},
        {"add to an integer slot replaces it",
         "  AddStringValue 5 2\n  AddStringValue 4 2\n",
         {{5, "3:1:','"}, {4, "3:1:'p',','"}},
         ""},
        {"concatenate A-major", "  ConcatenateStrings 6 7 10\n", {{10, "3:1:'ax','ay','az','bx','by','bz'"}}, ""},
        {"absent input clears", "  AppendString 99 2 4\n", {{4, "absent"}}, ""},
        {"wrong type", "  AppendString 5 2 10\n", {{10, "absent"}}, "ErrorValue=9"},
        {"index outside the table", "  SplitString 3 9 10\n", {}, "ErrorValue=17"},
        // An entry that does not validate is never run: every match fails.
        {"refused automaton: error cells", "  RegexIsMatch 1 2 10\n", {{10, "0:1:E0,E0,E7,E0"}}, ""},
        {"refused automaton: nothing extracted", "  RegexExtract 2 2 10\n", {{10, "3:0:"}}, ""},
    };
    // Each case with its patterns' run caches, with none (the pool dry
    // for them) and with caches built in part: the same cells.
    for (const LONG allocations : {-1, 0, 2})
        for (const auto &c : cases) {
            SCOPED_TRACE(c.Name);
            SCOPED_TRACE(allocations);
            const qv::testing::ExhaustedCachePool pool(allocations);
            ProgramRun run("dfa " + capture + "\ndfa " + abc + "\ndfa " + std::string(128, 'a') +
                               "\nstring \"x\"\nstring \"y\"\nstring \",\"\ncode\n" + c.Code,
                           Seeded([](HandlerContext &context) {
                               Variable cells = qv::testing::Strings({u"xabcx"});
                               cells.AppendNotSet();
                               cells.AppendError(7);
                               cells.AppendString(u"ab");
                               cells.SetFlag(1);
                               context.StoreVariable(1, std::move(cells));
                               Variable three = qv::testing::Strings({u"x", u"y<abz", u"q"});
                               three.SetFlag(1);
                               context.StoreVariable(2, std::move(three));
                               Variable split = qv::testing::Strings({u"a,b,", u"", u"x"});
                               split.SetFlag(1);
                               context.StoreVariable(3, std::move(split));
                               Variable p = qv::testing::Strings({u"p"});
                               p.SetFlag(1);
                               context.StoreVariable(4, std::move(p));
                               Variable integer;
                               integer.SetType(VARIABLE_TYPE_INTEGER);
                               integer.AppendInteger({1, 5});
                               context.StoreVariable(5, std::move(integer));
                               Variable a = qv::testing::Strings({u"a", u"b"});
                               a.SetFlag(1);
                               context.StoreVariable(6, std::move(a));
                               Variable b = qv::testing::Strings({u"x", u"y", u"z"});
                               b.SetFlag(1);
                               context.StoreVariable(7, std::move(b));
                           }));
            for (const auto &[slot, expected] : c.Expect) {
                EXPECT_EQ(run.Slot(slot), expected) << slot;
            }
            // A pattern that ran has its cache, none when the pool was dry.
            const std::vector<DfaRunCacheHolder> &caches = run.Core().m_Collectors.PatternCaches;
            const size_t ran = c.Code.find("RegexIsMatch 1 1") != std::string::npos   ? 1
                               : c.Code.find("RegexExtract 2 0") != std::string::npos ? 0
                                                                                      : 3;
            if (ran != 3 && allocations < 1) {
                ASSERT_GT(caches.size(), ran);
                EXPECT_EQ(caches[ran] != nullptr, allocations < 0);
            }
            if (c.Log.empty()) {
                EXPECT_EQ(run.Outcome().Log, "");
            } else {
                EXPECT_NE(run.Outcome().Log.find(c.Log), std::string::npos) << run.Outcome().Log;
            }
        }
}

TEST_F(CollectorInstructionsTest, BinaryPatternSettings)
{
    const std::string literal = Hex(CaptureLiteral("<M>"));
    WriteFile(m_Temp.Path() / "tree/m/three", "<M>..<M>..<M>");
    struct {
        const char *Name;
        std::string Code;
        std::vector<std::pair<ULONG, std::string>> Expect;
        std::string Log;
    } const cases[] = {
        {"extract the first", "  BinaryRegexExtractMatch 1 0 0 10 4 11 4096\n", {{10, "0:1:T"}}, ""},
        {"extended: from the second on", "  BinaryRegexExtractMatchEx 1 0 10 11 4096 4 2 5\n", {{10, "x0203"}}, ""},
        {"chunk too small", "  BinaryRegexIsMatch 1 0 0 10 100\n", {{10, "absent"}}, "ErrorValue=23"},
        {"short automaton clears", "  BinaryRegexIsMatch 1 1 0 10 4096\n", {{10, "absent"}}, ""},
        {"fixed type checked first", "  BinaryRegexIsMatch 1 0 3 10 4096\n", {{10, "absent"}}, "ErrorValue=9"},
        {"absent object clears", "  BinaryRegexIsMatchEx 2 0 10 4096 0 1\n", {{10, "absent"}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ProgramRun run("dfa " + literal +
                           "\ndfa 00112233445566778899001122334455667788990011223344556677889900\ncode\n" + c.Code,
                       Seeded([](HandlerContext &context) {
                           Object files;
                           files.SetType(1);
                           files.Resize(1);
                           FileSystemItem item;
                           item.Type = 2;
                           item.Path.Text = u"/m/three";
                           files.Item(0) = item;
                           context.StoreObject(1, std::move(files));
                       }));
        for (const auto &[slot, expected] : c.Expect) {
            const Variable *v = run.Core().m_Context.FindVariable(slot);
            if (expected[0] == 'x') {
                ASSERT_NE(v, nullptr);
                ASSERT_NE(v->GetBinary(0), nullptr);
                EXPECT_EQ("x" + Hex(*v->GetBinary(0)), expected);
            } else {
                EXPECT_EQ(run.Slot(slot), expected) << slot;
            }
        }
        if (c.Log.empty()) {
            EXPECT_EQ(run.Outcome().Log, "");
        } else {
            EXPECT_NE(run.Outcome().Log.find(c.Log), std::string::npos) << run.Outcome().Log;
        }
    }
}

// Per-tag live block counts while the fixture lives.
class TagCounts {
public:
    TagCounts()
        : m_Current(kTags * QV_POOL_COUNTER_STRIDE), m_Other(6, std::vector<LONG64>(kTags * QV_POOL_COUNTER_STRIDE))
    {
        m_Record = {m_Current.data(),  m_Other[0].data(), m_Other[1].data(),
                    m_Other[2].data(), m_Other[3].data(), m_Other[4].data()};
        m_Previous = PoolTagSetCounters(&m_Record);
    }
    ~TagCounts() { PoolTagSetCounters(m_Previous); }
    LONG64 Live(ULONG tag) const { return m_Current[tag * QV_POOL_COUNTER_STRIDE]; }

private:
    static constexpr size_t kTags = 2048;
    std::vector<LONG64> m_Current;
    std::vector<std::vector<LONG64>> m_Other;
    POOL_TAG_COUNTERS m_Record{};
    POOL_TAG_COUNTERS *m_Previous = nullptr;
};

Object UnameObject(size_t count)
{
    Object object;
    object.SetType(7);
    object.Resize(count);
    for (size_t i = 0; i < count; ++i) {
        UnameItem item;
        item.NodeName = VciWString(u"n");
        object.Item(i) = item;
    }
    return object;
}

// A store takes the object over: a new slot's node comes from the cache's
// item tag, a replaced slot's old items are freed, and the caller keeps no
// items.
TEST(ObjectCacheStore, MovesTheObjectAndReplacesTheSlot)
{
    InterpreterCore core(0, 0);
    Object first = UnameObject(3);
    Object second = UnameObject(1);
    const TagCounts counts;
    const LONG64 items = counts.Live(QV_TAG_VCI_VECTOR);
    const LONG64 maps = counts.Live(QV_TAG_VCI_MAP);

    core.m_Context.StoreObject(5, std::move(first));
    EXPECT_EQ(first.GetCount(), 0u);
    ASSERT_NE(core.m_Context.FindObject(5), nullptr);
    EXPECT_EQ(core.m_Context.FindObject(5)->GetCount(), 3u);
    EXPECT_EQ(counts.Live(QV_TAG_VCI_VECTOR), items + 1) << "the new slot's node";
    EXPECT_EQ(counts.Live(QV_TAG_VCI_MAP), maps);

    core.m_Context.StoreObject(5, std::move(second));
    EXPECT_EQ(second.GetCount(), 0u);
    EXPECT_EQ(core.m_Context.FindObject(5)->GetCount(), 1u);
    EXPECT_EQ(counts.Live(QV_TAG_VCI_VECTOR), items) << "the first object's item list freed";
    EXPECT_EQ(counts.Live(QV_TAG_VCI_MAP), maps);

    core.m_Context.ClearObject(5);
    EXPECT_EQ(counts.Live(QV_TAG_VCI_VECTOR), items - 2) << "the node and the second object's items";
}

} // namespace
} // namespace VCI
