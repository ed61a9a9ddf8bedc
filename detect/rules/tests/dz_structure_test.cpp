// Assembled programs over the structure instructions: ConstructCC,
// Publish, RunBehavior, the loops, rally points and compose across events
// on one composition storage, the post-processor composer, and the fixes:
// a self-queueing behaviour, deferred work of two interleaved events, a
// post-processor without a budget that never ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "detect/rules/darozazozu_storage.h"
#include "detect/rules/darozazozu_structure.h"
#include "detect/rules/darozazozu_trace.h"
#include "detect/rules/tests/dz_run_fixture.h"

namespace {

std::atomic<ULONG64> g_Clock{50000000};
void FixedClock(void *, ULONG64 *time) { *time = g_Clock.load(); }

struct Published {
    IContextCollection *Collection;
    ULONG BehaviorId;
};

class StructureTest : public dztest::RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        g_Clock = 50000000;
        ASSERT_EQ(DarozazozuStorage::Create(&m_Store), STATUS_SUCCESS);
        ASSERT_EQ(m_Store->InitializeOnQueue(nullptr, 200, 0, FixedClock, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ClearPublished();
        m_Run.ReleaseValueStorage();
        m_Other.ReleaseValueStorage();
        for (DarozazozuConfigObject *o : m_Objects) {
            o->ReleaseConfig();
        }
        EXPECT_EQ(m_Store->DeferredWorkCount(), 0u);
        EXPECT_EQ(m_Store->GetRefCount(), 1);
        m_Store->Release();
        RunTest::TearDown();
        EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_STORAGE), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_DZ_RALLY_KEY), 0);
    }
    void ClearPublished()
    {
        for (const Published &p : m_Published) {
            if (p.Collection != nullptr) {
                p.Collection->Release();
            }
        }
        m_Published.clear();
    }

    static NTSTATUS Record(IContextCollection *collection, ULONG behaviorId, void *context)
    {
        auto *self = static_cast<StructureTest *>(context);
        if (collection != nullptr) {
            collection->AddRef();
        }
        self->m_Published.push_back({collection, behaviorId});
        return self->m_OnPublish ? self->m_OnPublish() : STATUS_SUCCESS;
    }

    const DarozazozuConfig *Load(const std::string &source, ULONG engine = 7)
    {
        const qvsim::DzAssembly assembly = dztest::Assemble(source);
        DarozazozuConfigObject *object = nullptr;
        EXPECT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), engine, &object),
                  STATUS_SUCCESS)
            << m_Trace.Text() << source;
        if (object == nullptr) {
            return nullptr;
        }
        m_Objects.push_back(object);
        return object->GetEncodedConfig();
    }

    // Runs behaviour id in the context over the incoming collection, with
    // the storage (or none), the recording publish callback and the clock.
    NTSTATUS Go(ExecutionContext *run, const DarozazozuConfig *config, ULONG behaviorId, IContextCollection *incoming,
                bool storage = true)
    {
        run->ReleaseValueStorage();
        run->m_Context = Ctx();
        ExecutionParameters parameters;
        parameters.m_Config = config;
        parameters.m_IncomingCollection = incoming;
        parameters.m_Entry.m_BehaviorId = behaviorId;
        parameters.m_Publish = Record;
        parameters.m_PublishContext = this;
        parameters.m_TimeSource = FixedClock;
        if (storage) {
            m_Store->AddRef();
            parameters.m_Storage = m_Store;
        }
        NTSTATUS status = run->Initialize(&parameters);
        if (NT_SUCCESS(status)) {
            status = run->Run(nullptr);
        }
        EXPECT_EQ(run->m_Temporaries.InUse(), 0u);
        return status;
    }
    NTSTATUS Go(const std::string &source, ULONG behaviorId = 1, bool storage = true)
    {
        const DarozazozuConfig *config = Load(source);
        return config == nullptr ? STATUS_UNSUCCESSFUL : Go(&m_Run, config, behaviorId, m_Event, storage);
    }
    Register *Reg(ULONG index) { return RegisterArray::GetRegister(&m_Run.m_Registers, index); }

    static std::string Program(std::string body, const std::string &records, int loopstack = 2)
    {
        // Every behaviour needs its list.
        for (size_t lists = Lists(body); lists < 3; ++lists) {
            body += "list Finish:0\n";
        }
        return "channel 128\nengine 7 0\nconfig 7\nregisters 8\nstack 8\nloopstack " + std::to_string(loopstack) +
               "\nbehavior 1 0 100000 0\nbehavior 2 1 100000 0\nbehavior 3 2 100000 0\n" + body + records;
    }

    // Another event with the same buffer (label 4) as the fixture's.
    IContextCollection *EventB()
    {
        IPopulateCollection *p = New(dztest::kEvent);
        Put(p, 0, CcElementUInt32, 77);
        const UCHAR bytes[2] = {1, 2};
        ReferencedSizedBuffer *buffer = nullptr;
        const SIZED_BUFFER source{2, const_cast<UCHAR *>(bytes)};
        EXPECT_EQ(ReferencedSizedBuffer::CreateVariant(&source, 1, QV_TAG_STRING, &buffer), STATUS_SUCCESS);
        Put(p, 4, CcElementSizedBuffer, reinterpret_cast<ULONG64>(buffer));
        ReferencedSizedBuffer::Release(buffer);
        return Complete(p);
    }

    static size_t Lists(const std::string &body)
    {
        size_t n = 0;
        for (size_t at = body.find("list "); at != std::string::npos; at = body.find("list ", at + 1)) {
            ++n;
        }
        return n;
    }

    DarozazozuStorage *m_Store = nullptr;
    ExecutionContext m_Other;
    std::vector<DarozazozuConfigObject *> m_Objects;
    std::vector<Published> m_Published;
    std::function<NTSTATUS()> m_OnPublish;
};

// ---- ConstructCC and Publish ------------------------------------------------------------------

TEST_F(StructureTest, ConstructCcFillsLabelsFromEverySourceKind)
{
    struct Row {
        const char *Construct;
        NTSTATUS Status;
        std::vector<std::pair<USHORT, std::vector<ULONG64>>> Labels; // label: values (numbers)
        const char *Message;
    };
    const Row rows[] = {
        // A u8 literal into a u32 label is stored as u32.
        {"construct 0x920 1 0=0:7", STATUS_SUCCESS, {{0, {7}}}, nullptr},
        {"construct 0x920 1 1=0:200", STATUS_SUCCESS, {{1, {200}}}, nullptr},
        {"construct 0x920 1 1=2:300", STATUS_BAD_CONFIGURATION, {}, "Attempted to map invalid uint8 literal: 300"},
        {"construct 0x920 1 0=4:abc", STATUS_BAD_CONFIGURATION, {}, "Attempted to map invalid literal."},
        {"construct 0x920 1 0=23:[0]", STATUS_SUCCESS, {{0, {5, 9}}}, nullptr},
        {"construct 0x920 1 0=8:2", STATUS_SUCCESS, {{0, {4, 6}}}, nullptr},
        {"construct 0x920 1 1=8:2", STATUS_OBJECT_TYPE_MISMATCH, {}, "Failed PopulateFromRegisterValues"},
        {"construct 0x910 1 2=22:-3", STATUS_BAD_CONFIGURATION, {}, "Attempted to map invalid literal."},
        // The incoming event is no Inner collection.
        {"construct 0x910 1 3=11:0",
         static_cast<NTSTATUS>(0xE01A00C8),
         {},
         "Failed to append context collection element"},
        {"construct 0x910 1 3=8:1", STATUS_SUCCESS, {}, nullptr},
        {"construct 0x910 1 3=3:1", STATUS_BAD_CONFIGURATION, {}, "Failed PopulateFromLiteralValue"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Construct);
        m_Trace.Clear();
        const std::string source = Program(
            "list ExpressionExtended:0 ExpressionExtended:1 ConstructCC:0\n",
            std::string("extended ListInsert - 8:2 2:0 2:4\nextended ListInsert - 8:2 2:1 2:6\n") + r.Construct + "\n");
        ASSERT_EQ(Go(source), r.Status) << m_Trace.Text();
        if (r.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(r.Message)) << m_Trace.Text();
            EXPECT_EQ(Render(1), "empty");
            continue;
        }
        ASSERT_EQ(Reg(1)->GetValueType(), ULONG{RegisterTypeCollection});
        auto *built = reinterpret_cast<IContextCollection *>(Reg(1)->m_Slots[0]);
        for (const auto &[label, values] : r.Labels) {
            ULONG count = 0;
            ASSERT_EQ(built->GetElementCount(label, &count), STATUS_SUCCESS);
            ASSERT_EQ(count, values.size());
            for (ULONG i = 0; i < count; ++i) {
                CC_ELEMENT e{};
                ASSERT_EQ(built->GetElement(label, i, &e), STATUS_SUCCESS);
                EXPECT_EQ(e.Kind, label == 0 ? CcElementUInt32 : CcElementUInt8);
                EXPECT_EQ(e.Value, values[i]);
            }
        }
    }
}

TEST_F(StructureTest, PublishHandsTheCollectionToTheCallback)
{
    struct Row {
        const char *Operand;
        bool Collection; // the incoming one; else none
    };
    for (const Row &r : {Row{"8:1", false}, Row{"11:0", true}, Row{"3:5", false}}) {
        SCOPED_TRACE(r.Operand);
        ClearPublished();
        ASSERT_EQ(Go(Program("list Publish:0\n", std::string("publish 1 ") + r.Operand + "\n")), STATUS_SUCCESS)
            << m_Trace.Text();
        ASSERT_EQ(m_Published.size(), 1u);
        EXPECT_EQ(m_Published[0].BehaviorId, 2u);
        EXPECT_EQ(m_Published[0].Collection, r.Collection ? m_Event : nullptr);
    }
    // A register holding something other than collections.
    m_Trace.Clear();
    EXPECT_EQ(
        Go(Program("list ExpressionExtended:0 Publish:0\n", "extended ListInsert - 8:1 2:0 2:4\npublish 0 8:1\n")),
        STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_TRUE(m_Trace.Contains("Failed to get CC in register 1"));
    // Without a callback.
    const DarozazozuConfig *config = Load(Program("list Publish:0\n", "publish 0 11:0\n"));
    m_Run.ReleaseValueStorage();
    ExecutionParameters parameters;
    parameters.m_Config = config;
    parameters.m_IncomingCollection = m_Event;
    parameters.m_Entry.m_BehaviorId = 1;
    m_Run.m_Publish = nullptr;
    ASSERT_EQ(m_Run.Initialize(&parameters), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.Run(nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(m_Trace.Contains("Publish Callback not implemented"));
}

TEST_F(StructureTest, StorageInstructionsNeedAStorage)
{
    constexpr NTSTATUS kNoStorage = static_cast<NTSTATUS>(0xC000029D);
    const std::string records = "runbehavior 1 11:0\ninserter x01 2 100 3:0 11:0 65535 23:[4]\n"
                                "deleter 0 x01 23:[4]\ncomposer x01 0 0 0 1 0 0 - 23:[4]\n";
    for (const char *list : {"RunBehavior:0", "InsertRallyPoint:0", "DeleteRallyPoints:0", "Compose:0"}) {
        SCOPED_TRACE(list);
        m_Trace.Clear();
        EXPECT_EQ(Go(Program(std::string("list ") + list + "\n", records), 1, false), kNoStorage);
        EXPECT_TRUE(m_Trace.Contains("attempted without storage set up"));
    }
}

// ---- Loops -----------------------------------------------------------------------------------------

TEST_F(StructureTest, LoopsVisitEachValueThenRunTheDoneList)
{
    // Register 2 holds [1, 2, 3]; the body counts in register 3 and gathers
    // the elements (register 5) into register 6; the done list marks 4.
    const std::string prelude = "ExpressionExtended:0 ExpressionExtended:1 ExpressionExtended:2 Expression:0";
    const std::string records = "extended ListInsert - 8:2 2:0 2:1\nextended ListInsert - 8:2 2:1 2:2\n"
                                "extended ListInsert - 8:2 2:2 2:3\nextended ListConcat - 8:6 8:5\n"
                                "expression Write 3:0 3:0 3\nexpression Plus 8:3 3:1 3\nexpression Write 3:1 3:0 4\n";
    struct Row {
        const char *Name;
        const char *Init;
        const char *Body;
        NTSTATUS Status;
        const char *Count;
        const char *Seen;
        const char *Done;
        const char *Message;
    };
    const Row rows[] = {
        {"three of three", "loopinit 0 3 8:2", "Expression:1 ExpressionExtended:3", STATUS_SUCCESS, "u64:3",
         "u32:1|2|3", "u64:1", nullptr},
        {"maximum two", "loopinit 0 2 8:2", "Expression:1 ExpressionExtended:3", STATUS_BAD_CONFIGURATION, "u64:2",
         "u32:1|2", "empty", "Maximum loop iteration: 2 reached"},
        {"empty register", "loopinit 0 3 8:7", "Expression:1", STATUS_SUCCESS, "u64:0", "empty", "u64:1", nullptr},
        {"selector", "loopinit 0 5 23:[0]", "Expression:1 ExpressionExtended:3", STATUS_SUCCESS, "u64:2", "u32:5|9",
         "u64:1", nullptr},
        // The rest of the iteration still runs after the break.
        {"break", "loopinit 0 3 8:2", "LoopBreak:0 Expression:1 ExpressionExtended:3", STATUS_SUCCESS, "u64:1", "u32:1",
         "u64:1", nullptr},
        {"break of another loop", "loopinit 0 3 8:2", "LoopBreak:1", STATUS_BAD_CONFIGURATION, "u64:0", "empty",
         "empty", "Loop state and loop break ID mismatched"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        m_Trace.Clear();
        const std::string source =
            Program("list " + prelude + " LoopInit:0 LoopStep:0\nlist " + r.Body + "\nlist Expression:2\n",
                    records + r.Init + "\nloopstep 0 5 1 2\n");
        EXPECT_EQ(Go(source), r.Status) << m_Trace.Text();
        EXPECT_EQ(Render(3), r.Count);
        EXPECT_EQ(Render(6), r.Seen);
        EXPECT_EQ(Render(4), r.Done);
        if (r.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(r.Message)) << m_Trace.Text();
        }
    }
    // A step of a loop that is not the one on top.
    m_Trace.Clear();
    EXPECT_EQ(Go(Program("list LoopInit:0 LoopStep:0\nlist Finish:0\n", "loopinit 0 3 8:2\nloopstep 1 5 1 1\n")),
              STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Loop state ID: 0 and loop step ID: 1 mismatched"));
}

TEST_F(StructureTest, LoopsNestAsDeepAsTheLoopStack)
{
    struct Row {
        int Stack;
        const char *List;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {2, "LoopInit:0 LoopInit:1", STATUS_SUCCESS},
        {2, "LoopInit:0 LoopInit:1 LoopInit:2", STATUS_INSUFFICIENT_RESOURCES},
        {1, "LoopInit:0 LoopInit:1", STATUS_INSUFFICIENT_RESOURCES},
        {2, "LoopStep:0", STATUS_UNSUCCESSFUL},
        {2, "LoopBreak:0", STATUS_UNSUCCESSFUL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.List);
        m_Trace.Clear();
        EXPECT_EQ(Go(Program(std::string("list ") + r.List + "\n",
                             "loopinit 0 3 8:2\nloopinit 1 3 8:2\nloopinit 2 3 8:2\nloopstep 0 5 1 1\n", r.Stack)),
                  r.Status)
            << m_Trace.Text();
        if (r.Status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_TRUE(m_Trace.Contains("Unable to get next Loop State"));
        }
    }
}

// ---- Queued behaviours and deferred work -----------------------------------------------------------------

TEST_F(StructureTest, RunBehaviorQueuesARunInTheSameContext)
{
    // Behaviour 1 queues behaviour 2 over its first inner collection;
    // behaviour 2 publishes its incoming collection.
    ASSERT_EQ(Go(Program("list RunBehavior:0 Expression:0\nlist Publish:0\n",
                         "runbehavior 1 23:[3,0]\nexpression Write 3:1 3:0 4\npublish 1 11:0\n")),
              STATUS_BAD_CONFIGURATION)
        << "a selector reaching two collections is refused";
    ClearPublished();
    m_Trace.Clear();
    ASSERT_EQ(Go(Program("list RunBehavior:0 Expression:0\nlist Publish:0\n",
                         "runbehavior 1 11:0\nexpression Write 3:1 3:0 4\npublish 1 11:0\n")),
              STATUS_SUCCESS)
        << m_Trace.Text();
    ASSERT_EQ(m_Published.size(), 1u);
    EXPECT_EQ(m_Published[0].Collection, m_Event);
    EXPECT_EQ(Render(4), "u64:1"); // the same registers
}

// A behaviour that queues itself again ends instead of running forever.
TEST_F(StructureTest, SelfQueueingBehaviourIsStopped)
{
    EXPECT_EQ(Go(Program("list Expression:1 RunBehavior:0\nlist Expression:0 RunBehavior:0\n",
                         "expression Plus 8:3 3:1 3\nexpression Write 3:0 3:0 3\nrunbehavior 1 11:0\n")),
              STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(m_Trace.Contains("Deferred behavior runs exceeded maximum 200"));
    EXPECT_TRUE(m_Trace.Contains("Error encountered when checking deferred work queue"));
    // 200 queued runs; nothing is left behind.
    EXPECT_EQ(Render(3), "u64:200");
    EXPECT_EQ(m_Store->DeferredWorkCount(), 0u);
}

// Event B's run, happening while event A's run has work queued, does not
// take A's work: each run carries out only what it queued itself.
TEST_F(StructureTest, DeferredWorkStaysWithTheRunThatQueuedIt)
{
    const std::string source = Program("list RunBehavior:0 Publish:0\nlist Expression:0\nlist Expression:1\n",
                                       "runbehavior 1 11:0\npublish 2 11:0\nexpression Write 3:7 3:0 4\n"
                                       "expression Write 3:1 3:0 5\n");
    const DarozazozuConfig *config = Load(source);
    IContextCollection *other = Inner({3});
    bool ranB = false;
    m_OnPublish = [&] {
        // B runs behaviour 3 to the end, deferred step included.
        ranB = true;
        EXPECT_EQ(Go(&m_Other, config, 3, other), STATUS_SUCCESS);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS) << m_Trace.Text();
    m_OnPublish = nullptr;
    ASSERT_TRUE(ranB);
    EXPECT_EQ(RegisterArray::GetRegister(&m_Other.m_Registers, 4)->m_Count, 0u) << "B ran A's queued behaviour";
    EXPECT_EQ(Render(4), "u64:7");
}

// ---- Rally points and compose ------------------------------------------------------------------------

// Behaviour 1 inserts the event under its buffer (label 4), behaviour 2
// composes it, behaviour 3 publishes what compose queued.
std::string RallyProgram(const std::string &composer,
                         const std::string &inserter = "inserter x01 2 10000000 3:0 11:0 65535 23:[4]")
{
    return "channel 128\nengine 7 0\nconfig 7\nregisters 8\nstack 8\nbehavior 1 0 1000 0\nbehavior 2 1 1000 0\n"
           "behavior 3 2 1000 0\nbehavior 4 3 1000 0\nlist InsertRallyPoint:0\nlist Compose:0\nlist Publish:0\n"
           "list DeleteRallyPoints:0\npublish 2 11:0\ndeleter 0 x01 23:[4]\n" +
           inserter + "\n" + composer + "\n";
}

TEST_F(StructureTest, RallyPointOfOneEventComposedByTheNext)
{
    const DarozazozuConfig *config = Load(RallyProgram("composer x01 0 0 0 2 0 0 - 23:[4]"));
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(m_Store->StoredEntryCount(), 1u);
    EXPECT_TRUE(m_Published.empty());
    IContextCollection *b = EventB();
    ASSERT_EQ(Go(&m_Other, config, 2, b), STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_EQ(m_Published.size(), 1u);
    EXPECT_EQ(m_Published[0].Collection, m_Event);
    EXPECT_EQ(m_Published[0].BehaviorId, 3u);
    EXPECT_EQ(m_Store->StoredEntryCount(), 0u); // mode 0: composed once, gone
    // Nothing left: compose and delete find nothing and succeed.
    ClearPublished();
    EXPECT_EQ(Go(&m_Other, config, 2, b), STATUS_SUCCESS);
    EXPECT_EQ(Go(&m_Other, config, 4, b), STATUS_SUCCESS);
    EXPECT_TRUE(m_Published.empty());
}

TEST_F(StructureTest, ComposeFirstThenTheInsertTriggersTheRetry)
{
    // A retry window of 5 s; the composer queues the incoming collection of
    // the composing event (type 1).
    const DarozazozuConfig *config = Load(RallyProgram("composer x01 1 0 1 2 50000000 0 - 23:[4]"));
    IContextCollection *b = EventB();
    ASSERT_EQ(Go(&m_Other, config, 2, b), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_TRUE(m_Published.empty());
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_EQ(m_Published.size(), 1u);
    EXPECT_EQ(m_Published[0].Collection, b);
    // The retry fired once.
    ClearPublished();
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    EXPECT_TRUE(m_Published.empty());
    // Once its window has passed a retry does nothing.
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
    ASSERT_EQ(Go(&m_Other, config, 2, b), STATUS_SUCCESS);
    g_Clock += 60000000;
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    EXPECT_TRUE(m_Published.empty());
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
}

TEST_F(StructureTest, InsertAndComposeEdges)
{
    // Literal 0 expiration: now plus the relative expiry.
    const DarozazozuConfig *config = Load(RallyProgram("composer x01 0 5 2 2 0 0 - 23:[4]"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    }
    DzRallyKey *key = nullptr;
    ASSERT_EQ(DzRallyKey::Create(&key), STATUS_SUCCESS);
    CC_ELEMENT column{};
    ASSERT_EQ(m_Event->GetElement(4, 0, &column), STATUS_SUCCESS);
    ASSERT_EQ(DzRallyKey::Append(key, &column), STATUS_SUCCESS);
    const UCHAR one = 1;
    const SIZED_BUFFER idBytes{1, const_cast<UCHAR *>(&one)};
    ReferencedSizedBuffer *id = nullptr;
    ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&idBytes, 1, QV_TAG_DZ_RALLY_KEY, &id), STATUS_SUCCESS);
    std::vector<DzCompositionData> entries;
    ASSERT_EQ(m_Store->GetData(key, id, &entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].m_Expiry, g_Clock.load() + 10000000);
    DarozazozuStorage::ReleaseEntries(&entries);
    // Three stored entries: three queued runs, in order.
    ASSERT_EQ(Go(&m_Other, config, 2, m_Event), STATUS_SUCCESS);
    EXPECT_EQ(m_Published.size(), 3u);
    ReferencedSizedBuffer::Release(id);
    DzRallyKey::Release(key);
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);

    // An empty rally value register stores an entry without a collection.
    config = Load(RallyProgram("composer x01 0 0 0 2 0 0 - 23:[4]", "inserter x01 2 100 3:0 8:6 65535 23:[4]"));
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    EXPECT_EQ(m_Store->StoredEntryCount(), 1u);
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
    // A rally key selector that reaches two elements.
    m_Trace.Clear();
    config = Load(RallyProgram("composer x01 0 0 0 2 0 0 - 23:[4]", "inserter x01 2 100 3:0 11:0 65535 23:[0]"));
    EXPECT_NE(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    EXPECT_TRUE(m_Trace.Contains("Expecting only 1 CC element from selector but seeing morethan 1"));
    EXPECT_TRUE(m_Trace.Contains("Failed to resolve rally key 0 operation"));
    EXPECT_EQ(m_Store->StoredEntryCount(), 0u);
}

// ---- The post-processor composer ----------------------------------------------------------------------

// Registers: 0 InputExpiry, 1 InputNow, 2 InputStoredCc, 3 OutputAction,
// 4 OutputQueuedCc, 5 OutputExpiry, 6 OutputStoredCc; list 4 the
// post-processor: it queues the stored collection with the action given.
std::string PostProgram(const std::string &action, ULONG version = 7, const std::string &extra = "")
{
    const std::string v = std::to_string(version);
    const std::string ops = version >= 6 ? "0,1,2,3,4,5,6,4,1000" : "0,1,2,3,4,5,6,4";
    const std::string b = version >= 6 ? " 1000" : "";
    const std::string i = version >= 7 ? " 0" : "";
    const std::string post = version >= 6 ? action + "Expression:1 Expression:2" : "Finish:0";
    const std::string copies = version >= 6 ? "expression Write 1:3 3:0 3\nexpression Write 8:2 3:0 4\n"
                                              "expression Write 8:0 3:0 5\n"
                                            : "";
    return "channel 128\nengine " + v + " 0\nconfig " + v + "\nregisters 8\nstack 8\nbehavior 1 0" + b + i +
           "\nbehavior 2 1" + b + i + "\nbehavior 3 2" + b + i +
           "\nlist InsertRallyPoint:0\nlist Compose:0\nlist Publish:0\nlist Finish:0\nlist " + post +
           "\npublish 2 11:0\ninserter x01 2 10000000 3:0 11:0 65535 23:[4]\ncomposer x01 2 0 1 2 0 0 " + ops +
           " 23:[4]\n" + copies + extra;
}

TEST_F(StructureTest, PostProcessorDecidesTheAction)
{
    struct Row {
        const char *Action; // instructions before the two copies
        NTSTATUS Status;
        size_t Published;
        ULONG64 Left;
        const char *Message;
    };
    const Row rows[] = {
        {"Expression:0 ", STATUS_SUCCESS, 1, 1, nullptr},
        {"Expression:3 ", STATUS_SUCCESS, 0, 0, nullptr},
        {"Expression:4 ", STATUS_SUCCESS, 0, 1, "Invalid storage action 7"},
        // OutputAction never set.
        {"", STATUS_OBJECT_TYPE_MISMATCH, 0, 1, "Failed to get uint16 in register 3"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Action);
        ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
        ClearPublished();
        m_Trace.Clear();
        const DarozazozuConfig *config =
            Load(PostProgram(r.Action, 7, "expression Write 1:1 3:0 3\nexpression Write 1:7 3:0 3\n"));
        ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS) << m_Trace.Text();
        EXPECT_EQ(Go(&m_Other, config, 2, m_Event), r.Status) << m_Trace.Text();
        EXPECT_EQ(m_Published.size(), r.Published);
        EXPECT_EQ(m_Store->StoredEntryCount(), r.Left);
        if (r.Message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(r.Message)) << m_Trace.Text();
        }
        if (r.Status != STATUS_SUCCESS) {
            EXPECT_TRUE(m_Trace.Contains("Could not set Composer values"));
        }
    }
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
}

// An expired entry is dropped without running the post-processor.
TEST_F(StructureTest, PostProcessorDropsExpiredEntriesWithoutRunning)
{
    const DarozazozuConfig *config = Load(PostProgram("Expression:0 "));
    auto *inserter =
        const_cast<DarozazozuInserter *>(reinterpret_cast<const DarozazozuInserter *>(config->Inserters.Items));
    inserter->RelativeExpiry = -1;
    // Were the post-processor run, its first instruction would fail it.
    const auto *lists = reinterpret_cast<const DarozazozuTable *>(config->InstructionLists.Items);
    const_cast<DarozazozuInstruction *>(reinterpret_cast<const DarozazozuInstruction *>(lists[4].Items))->Kind =
        DzPanic;
    for (int entries = 1; entries <= 3; ++entries) {
        SCOPED_TRACE(entries);
        for (int i = 0; i < entries; ++i) {
            ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Store->StoredEntryCount(), ULONG64(entries));
        ASSERT_EQ(Go(&m_Other, config, 2, m_Event), STATUS_SUCCESS) << m_Trace.Text();
        EXPECT_TRUE(m_Published.empty());
        EXPECT_EQ(m_Store->StoredEntryCount(), 0u);
    }
}

// Before version 6 a post-processor has no budget of its own; one that
// never ends is stopped by the fixed one and leaves the storage usable.
TEST_F(StructureTest, UnbudgetedPostProcessorThatNeverEndsIsStopped)
{
    const DarozazozuConfig *config = Load(PostProgram("", 5), 5);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS) << m_Trace.Text();
    // The post-processor's first instruction becomes a jump to its own list.
    const auto *lists = reinterpret_cast<const DarozazozuTable *>(config->InstructionLists.Items);
    auto *first = const_cast<DarozazozuInstruction *>(reinterpret_cast<const DarozazozuInstruction *>(lists[4].Items));
    first->Kind = DzJump;
    first->Operand = 4;
    m_Trace.Clear();
    EXPECT_EQ(Go(&m_Other, config, 2, m_Event), STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(m_Trace.Contains("Instruction count exceeded maximum"));
    EXPECT_EQ(m_Store->StoredEntryCount(), 1u);
    // The lock was given back: the storage takes the next insert.
    ASSERT_EQ(Go(&m_Run, config, 1, m_Event), STATUS_SUCCESS);
    EXPECT_EQ(m_Store->StoredEntryCount(), 2u);
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
}

} // namespace

namespace {

// The trace keeps the collections that ConstructCC built and Publish
// published; copies take a reference, moves hand theirs over.
TEST_F(StructureTest, TraceEntriesHoldTheirCollections)
{
    const DarozazozuConfig *config =
        Load(Program("list ConstructCC:0 Publish:0\n", "construct 0x920 1 0=0:7\npublish 1 8:1\n"));
    m_Run.ReleaseValueStorage();
    m_Run.m_Context = Ctx();
    ExecutionParameters parameters;
    parameters.m_Config = config;
    parameters.m_IncomingCollection = m_Event;
    parameters.m_Entry.m_BehaviorId = 1;
    parameters.m_Publish = Record;
    parameters.m_PublishContext = this;
    ASSERT_EQ(m_Run.Initialize(&parameters), STATUS_SUCCESS);
    DzExecutionTrace trace;
    ASSERT_EQ(m_Run.Run(&trace), STATUS_SUCCESS) << m_Trace.Text();
    ASSERT_EQ(trace.Count(), 2u);
    IContextCollection *built = reinterpret_cast<IContextCollection *>(Reg(1)->m_Slots[0]);
    EXPECT_EQ(trace.At(0)->m_Kind, DzConstructCC);
    EXPECT_EQ(trace.At(0)->m_RecordSize, sizeof(DarozazozuConstructor));
    EXPECT_EQ(trace.At(0)->m_Collection, built);
    EXPECT_EQ(trace.At(1)->m_Kind, DzPublish);
    EXPECT_EQ(trace.At(1)->m_Collection, built);
    // The register, both entries and the published record hold it.
    EXPECT_EQ(built->GetRefCount(), 4u);
    // A copy of the Publish entry takes one more reference; a moved entry
    // leaves its source zeroed, so destroying the source releases nothing.
    DzTraceEntry copy{};
    DzCopyTraceEntry(&copy, trace.At(1));
    EXPECT_EQ(built->GetRefCount(), 5u);
    DzExecutionTrace other;
    ASSERT_EQ(other.AddMovedEntry(&copy), STATUS_SUCCESS);
    EXPECT_EQ(copy.m_Collection, nullptr);
    DzDestroyTraceEntry(&copy);
    EXPECT_EQ(built->GetRefCount(), 5u);
    other.Clear();
    trace.Clear();
    EXPECT_EQ(built->GetRefCount(), 2u);
    EXPECT_EQ(other.Count(), 0u);
}

// A run may lend what it holds anyway instead of taking references: the
// caller's incoming collection (ExecutionParameters::m_IncomingLent), the
// completed collection of ConstructCC handed to its register, and the
// collection an untraced Publish gives the callback. Every program runs held
// and lent, traced and untraced: same status, registers and published
// collections (bytes and references), and the incoming collection's
// references back where they were once the context is released.
TEST_F(StructureTest, LentReferencesMatchHeldOnes)
{
    struct Row {
        const char *Name;
        const char *Lists;
        const char *Records;
        bool Storage;
    };
    const Row rows[] = {
        {"construct then publish the register", "list ConstructCC:0 Publish:0\n",
         "construct 0x920 1 0=0:7\npublish 1 8:1\n", false},
        {"publish the incoming collection", "list Publish:0\n", "publish 1 11:0\n", false},
        {"publish an empty register", "list Publish:0\n", "publish 1 8:5\n", false},
        {"publish a register of numbers", "list ExpressionExtended:0 Publish:0\n",
         "extended ListInsert - 8:1 2:0 2:4\npublish 0 8:1\n", false},
        {"construct that fails to fill", "list ConstructCC:0 Publish:0\n", "construct 0x920 1 1=2:300\npublish 1 8:1\n",
         false},
        {"construct twice into one register", "list ConstructCC:0 ConstructCC:1 Publish:0 Publish:1\n",
         "construct 0x920 1 0=0:7\nconstruct 0x920 1 0=0:8\npublish 1 8:1\npublish 2 11:0\n", false},
        {"construct from the incoming values", "list ConstructCC:0 Publish:0\n",
         "construct 0x920 1 0=23:[0]\npublish 1 8:1\n", false},
        // The queued run replaces the lent incoming collection with a held one.
        {"deferred run over the incoming collection", "list RunBehavior:0 Publish:0\nlist Publish:1\n",
         "runbehavior 1 11:0\npublish 0 11:0\npublish 1 11:0\n", true},
    };
    struct Outcome {
        NTSTATUS Status = 0;
        std::vector<std::string> Registers;
        // Per publication: behaviour, the incoming collection or not, bytes,
        // references (but the incoming's) while the run holds its registers.
        std::vector<std::tuple<ULONG, bool, std::vector<UCHAR>, ULONG>> Published;
        ULONG EventReferencesAfter = 0;
    };
    const ULONG eventReferences = m_Event->GetRefCount();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const DarozazozuConfig *config = Load(Program(r.Lists, r.Records));
        ASSERT_NE(config, nullptr);
        std::vector<Outcome> outcomes;
        for (const bool traced : {false, true}) {
            for (const bool lent : {false, true}) {
                SCOPED_TRACE(std::string(traced ? "traced" : "untraced") + (lent ? ", lent" : ", held"));
                ClearPublished();
                m_Run.ReleaseValueStorage();
                m_Run.m_Context = Ctx();
                ExecutionParameters parameters;
                parameters.m_Config = config;
                parameters.m_IncomingCollection = m_Event;
                parameters.m_IncomingLent = lent;
                parameters.m_Entry.m_BehaviorId = 1;
                parameters.m_Publish = Record;
                parameters.m_PublishContext = this;
                parameters.m_TimeSource = FixedClock;
                if (r.Storage) {
                    m_Store->AddRef();
                    parameters.m_Storage = m_Store;
                }
                Outcome o;
                DzExecutionTrace trace;
                o.Status = m_Run.Initialize(&parameters);
                if (NT_SUCCESS(o.Status)) {
                    o.Status = m_Run.Run(traced ? &trace : nullptr);
                }
                trace.Clear();
                for (ULONG i = 0; i < 8; ++i) {
                    o.Registers.push_back(Render(i));
                }
                for (const Published &p : m_Published) {
                    std::vector<UCHAR> bytes(4096);
                    ULONG size = 0;
                    if (p.Collection != nullptr) {
                        EXPECT_EQ(p.Collection->Serialize(bytes.data(), static_cast<ULONG>(bytes.size()), &size),
                                  STATUS_SUCCESS);
                    }
                    bytes.resize(size);
                    // The run's own reference on the incoming collection is
                    // the one a lent run does without (checked below).
                    const bool incoming = p.Collection == m_Event;
                    o.Published.emplace_back(p.BehaviorId, incoming, bytes,
                                             p.Collection != nullptr && !incoming ? p.Collection->GetRefCount() : 0);
                }
                m_Run.ReleaseValueStorage();
                o.EventReferencesAfter = m_Event->GetRefCount();
                // Only the records still hold what was published.
                for (const Published &p : m_Published) {
                    if (p.Collection != nullptr && p.Collection != m_Event) {
                        EXPECT_EQ(p.Collection->GetRefCount(), 1u);
                    }
                }
                outcomes.push_back(o);
            }
        }
        for (size_t i = 1; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].Status, outcomes[0].Status) << i;
            EXPECT_EQ(outcomes[i].Registers, outcomes[0].Registers) << i;
            EXPECT_EQ(outcomes[i].Published, outcomes[0].Published) << i;
        }
        for (const Outcome &o : outcomes) {
            const ULONG recorded = static_cast<ULONG>(
                std::count_if(o.Published.begin(), o.Published.end(), [](const auto &p) { return std::get<1>(p); }));
            EXPECT_EQ(o.EventReferencesAfter, eventReferences + recorded);
        }
        ClearPublished();
        EXPECT_EQ(m_Event->GetRefCount(), eventReferences);
    }
}

// The run fuzzer's composition seed (sources/composition.dz, for the
// fuzzer's own collection) loads, and its behaviours run twice over this
// fixture's event with a storage without leaving anything behind.
TEST_F(StructureTest, CompositionSeedLoadsAndRuns)
{
    const DarozazozuConfig *config = Load(dztest::ReadText(dztest::SourcePath("composition.dz")));
    ASSERT_NE(config, nullptr);
    for (int round = 0; round < 2; ++round) {
        for (ULONG id = 1; id <= 4; ++id) {
            (void)Go(&m_Run, config, id, m_Event);
        }
    }
    ASSERT_EQ(m_Store->Clean(), STATUS_SUCCESS);
}

} // namespace
