// The manager's channel files and engine swaps, the host-tag refresh, the
// actor's counting and the enhancer's writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detect/bounding/tests/bounding_test_support.h"
#include "runtime/formats/fixup.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using namespace qv::content;

constexpr ULONG64 kHostTag3 = 0x18000000022Full;

BmConfigSpec Priority(uint16_t priority, uint64_t eventId = 0x10)
{
    return OneSelector(Op(5, 1, {Decide(102, priority)}), {eventId});
}

USHORT PriorityOf(ManagerUnderTest &manager, ULONG eventId = 0x10)
{
    TestEvent event(eventId);
    BoundingDecision decision{};
    EXPECT_EQ(manager.Decide(event, &decision), STATUS_SUCCESS);
    return decision.Priority;
}

class BoundingManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_EQ(m_Manager.Status(), STATUS_SUCCESS);
    }

    const BoundingConfig *Slot(ULONG slot)
    {
        BoundingEngine *engine = m_Manager->ReferenceCurrentEngine();
        const BoundingConfig *config = engine != nullptr ? engine->Slots[slot] : nullptr;
        ReleaseBoundingEngine(engine);
        return config;
    }

    // A trusted record as the configuration carries it: references resolved.
    const UCHAR *Record(const BmConfigSpec &config)
    {
        m_Blobs.push_back(WriteBoundingChannelFile(config));
        std::vector<uint8_t> &blob = m_Blobs.back();
        EXPECT_EQ(ValidateFixupObject(blob.data(), blob.size(), 20), STATUS_SUCCESS);
        ULONG64 record;
        std::memcpy(&record, blob.data() + 20, 8);
        return reinterpret_cast<const UCHAR *>(record);
    }

    BoundingProgram m_Program;
    ManagerUnderTest m_Manager{m_Program};
    RecordingErrorManager m_Errors;
    std::vector<std::vector<uint8_t>> m_Blobs;
};

TEST_F(BoundingManagerTest, BadFilesReportAndKeepTheSlot)
{
    m_Manager.Deliver(51, WriteBoundingChannelFile(Priority(4)));
    const BoundingConfig *kept = Slot(1);
    ASSERT_NE(kept, nullptr);
    std::vector<uint8_t> good = WriteBoundingChannelFile(Priority(5));
    struct Case {
        const char *Name;
        ULONG Channel;
        std::vector<uint8_t> File;
        ULONG SubCode; // 0: no report
    };
    std::vector<uint8_t> version = good;
    version[4] = 2;
    std::vector<uint8_t> type = good;
    type[10] = 12;
    std::vector<uint8_t> underrun = good;
    underrun[24] = 4; // the first slot's distance
    std::vector<uint8_t> outside = good;
    outside[20] = 0xFF;
    outside[21] = 0xFF; // the record lies beyond the file
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 60);
    const std::vector<Case> cases = {
        {"unknown channel", 49, good, 1},
        {"27 bytes", 51, std::vector<uint8_t>(good.begin(), good.begin() + 27), 2},
        {"version 2", 51, version, 0},
        {"content type", 51, type, 0},
        {"fix-up underrun", 51, underrun, 3},
        {"reference outside", 51, outside, 3},
        {"record cut short", 51, truncated, 3},
    };
    for (const Case &c : cases) {
        const size_t before = m_Errors.Reports().size();
        m_Manager.Deliver(c.Channel, c.File);
        EXPECT_EQ(Slot(1), kept) << c.Name;
        if (c.SubCode == 0) {
            EXPECT_EQ(m_Errors.Reports().size(), before) << c.Name;
            continue;
        }
        ASSERT_EQ(m_Errors.Reports().size(), before + 1) << c.Name;
        const auto &report = m_Errors.Reports().back();
        EXPECT_EQ(report.Facility, CLID_BoundingManager) << c.Name;
        EXPECT_EQ(report.Status, STATUS_BM_CHANNEL_REPORT) << c.Name;
        EXPECT_EQ(report.Parameters[0], c.Channel) << c.Name;
        EXPECT_EQ(report.Parameters[1], ~0ull) << c.Name;
        EXPECT_EQ(report.Parameters[2], c.SubCode) << c.Name;
    }
    EXPECT_EQ(PriorityOf(m_Manager), 4);
}

TEST_F(BoundingManagerTest, ChannelsFillTheirSlots)
{
    m_Manager.Deliver(51, WriteBoundingChannelFile(Priority(4, 0x10)));
    EXPECT_EQ(Slot(0), nullptr);
    EXPECT_NE(Slot(1), nullptr);
    EXPECT_EQ(Slot(2), nullptr);
    EXPECT_EQ(Slot(3), nullptr);
    m_Manager.Deliver(53, WriteBoundingChannelFile(Priority(6, 0x11)));
    EXPECT_EQ(PriorityOf(m_Manager, 0x10), 4);
    EXPECT_EQ(PriorityOf(m_Manager, 0x11), 6);
    // The configuration and channel 50 share slot 0; the later one wins.
    (void)m_Manager->PrepareSetConfiguration(Record(Priority(7, 0x12)), 0, m_Program.Program().Context(),
                                             &m_Program.Bus());
    m_Manager->CommitSetConfiguration(nullptr, 0, nullptr);
    EXPECT_EQ(PriorityOf(m_Manager, 0x12), 7);
    m_Manager.Deliver(50, WriteBoundingChannelFile(Priority(8, 0x12)));
    EXPECT_EQ(PriorityOf(m_Manager, 0x12), 8);
    EXPECT_EQ(PriorityOf(m_Manager, 0x10), 4);
}

TEST_F(BoundingManagerTest, FileDuringAPreparedChangeSurvivesTheCommit)
{
    (void)m_Manager->PrepareSetConfiguration(Record(Priority(3, 0x12)), 0, m_Program.Program().Context(),
                                             &m_Program.Bus());
    m_Manager.Deliver(52, WriteBoundingChannelFile(Priority(9, 0x10)));
    EXPECT_EQ(PriorityOf(m_Manager, 0x10), 9); // the current engine has it at once
    m_Manager->CommitSetConfiguration(nullptr, 0, nullptr);
    EXPECT_EQ(PriorityOf(m_Manager, 0x10), 9);
    EXPECT_EQ(PriorityOf(m_Manager, 0x12), 3);
    // An aborted change leaves the current engine.
    (void)m_Manager->PrepareSetConfiguration(Record(Priority(1, 0x12)), 0, m_Program.Program().Context(),
                                             &m_Program.Bus());
    m_Manager->AbortSetConfiguration();
    EXPECT_EQ(PriorityOf(m_Manager, 0x12), 3);
}

TEST_F(BoundingManagerTest, HostTagsRefreshOnTheirEvent)
{
    TestEvent none(0x208);
    BoundingDecision decision{};
    EXPECT_EQ(m_Manager.Decide(none, &decision), STATUS_INVALID_PARAMETER); // no engine yet
    // Selectors on 0x208 and 0x10 test whether the host carries tag 3.
    BmArgSpec host;
    host.ArgType = 11;
    host.OntoType = 0x0800 | 41;
    BmArgSpec wanted;
    wanted.ArgType = 10;
    wanted.OntoType = 0x0800 | 41;
    wanted.Numbers = {kHostTag3};
    m_Manager.Deliver(
        51, WriteBoundingChannelFile(OneSelector(
                Op(0, 1, {OpArg(Op(17, 2, {wanted, host})), Decide(102, 7), Decide(101, 3)}), {0x208, 0x10})));
    TraceCapture trace;
    decision = BoundingDecision{};
    EXPECT_EQ(m_Manager.Decide(none, &decision), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("No Tags field, giving up"));
    EXPECT_EQ(decision.Priority, 3); // evaluated, without host tags
    TestEvent tags(0x208);
    tags.SetTags(m_Program.Tags({kHostTag3}));
    decision = BoundingDecision{};
    EXPECT_EQ(m_Manager.Decide(tags, &decision), STATUS_SUCCESS);
    EXPECT_EQ(decision.Priority, 7);
    EXPECT_EQ(PriorityOf(m_Manager, 0x10), 7);
}

TEST_F(BoundingManagerTest, EnginesSwapWhileThreadsEvaluate)
{
    m_Manager.Deliver(51, WriteBoundingChannelFile(Priority(1)));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                TestEvent event(0x10);
                BoundingDecision decision{};
                if (m_Manager.Decide(event, &decision) != STATUS_SUCCESS || decision.Priority < 1 ||
                    decision.Priority > 50) {
                    ++wrong;
                }
            }
        });
    }
    for (uint16_t i = 2; i <= 50; ++i) {
        m_Manager.Deliver(51, WriteBoundingChannelFile(Priority(i)));
        TestEvent tags(0x208);
        tags.SetTags(m_Program.Tags({kHostTag3}));
        BoundingDecision decision{};
        (void)m_Manager.Decide(tags, &decision);
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(PriorityOf(m_Manager), 50);
}

TEST_F(BoundingManagerTest, AGoingManagerReleasesWhatThreadsKeep)
{
    auto other = std::make_unique<ManagerUnderTest>(m_Program);
    other->Deliver(51, WriteBoundingChannelFile(Priority(2)));
    std::mutex mutex;
    std::condition_variable changed;
    bool evaluated = false;
    bool finish = false;
    std::thread thread([&] {
        EXPECT_EQ(PriorityOf(*other), 2);
        std::unique_lock lock(mutex);
        evaluated = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return finish; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return evaluated; }));
    }
    BoundingEngine *engine = (*other)->ReferenceCurrentEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->References.load(), 3); // the manager, the thread's cache, this test
    other.reset();
    EXPECT_EQ(engine->References.load(), 1);
    ReleaseBoundingEngine(engine);
    {
        std::lock_guard lock(mutex);
        finish = true;
    }
    changed.notify_all();
    thread.join();
}

// ---- Actor and enhancer -------------------------------------------------------------

constexpr USHORT kClass9 = 0x10;
constexpr USHORT kClass0 = 0x11;
constexpr USHORT kClass3 = 0x14;

class BoundingEnhancerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Program().Create(CLID_EventOriginEnhancer, IID_IEventReceiver,
                                             reinterpret_cast<void **>(&m_Enhancer)),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            m_Program.Program().Create(CLID_BoundingActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor)),
            STATUS_SUCCESS);
        IConfigurable *configurable = nullptr;
        ASSERT_EQ(m_Enhancer->QueryInterface(IID_IConfigurable, reinterpret_cast<void **>(&configurable)),
                  STATUS_SUCCESS);
        m_Classes[kClass9] = 9;
        m_Classes[kClass3] = 3;
        m_Config = EVENT_ORIGIN_ENHANCER_CONFIG{0, kFieldKind, kFieldLimit, kFieldReset, 0x20, m_Classes};
        ASSERT_EQ(configurable->SetConfiguration(&m_Config, sizeof(m_Config)), STATUS_SUCCESS);
        configurable->Release();
        ASSERT_EQ(m_Program.Program().Create(CLID_BoundingManager, IID_IChannelNotificationSink,
                                             reinterpret_cast<void **>(&m_Sink)),
                  STATUS_SUCCESS);
        // Selector flag 1 (the enhancer's): a rate limit of 1 per key, with
        // origin flags 0x81 (0xE1 before the mask) and the report and
        // keep-origin options; flag 0 (the actor's) only counts.
        BmConfigSpec config = OneSelector(Op(100, 3, {Immediate(0), Immediate(5), Immediate(0xE1, kOntoUnsigned)}),
                                          {kClass9, kClass0, kClass3});
        config.Selectors[0].Flag = 1;
        config.IdList.push_back(UShorts({kField32}));
        config.IdList.push_back(UShorts({kClass9, kClass0, kClass3}));
        BmMethodSpec method;
        method.Name = u"Rate";
        method.ClassId = CLID_RateLimitBounding;
        method.Parameter = Rows({{IdIndex(1, 1), Immediate(1, 7, 14), Immediate(1, 7, 15),
                                  Rows({{Immediate(1, 7, 0), Immediate(10000, 7, 2), IdIndex(2, 3)}}, 8)}});
        config.Methods.push_back(method);
        const std::vector<uint8_t> file = WriteBoundingChannelFile(config);
        m_Sink->OnChannelData(&m_Program.Bus(), 51, file.data(), file.size());
    }
    void TearDown() override
    {
        ReleaseInterface(m_Sink);
        ReleaseInterface(m_Actor);
        ReleaseInterface(m_Enhancer);
    }

    void Enhance(TestEvent &event)
    {
        EVENT_DISPATCH_INFO info{&m_Program.Bus(), 0, nullptr};
        m_Enhancer->HandleEvent(&info, &event, 0);
    }

    BoundingProgram m_Program;
    IEventReceiver *m_Enhancer = nullptr;
    IEventReceiver *m_Actor = nullptr;
    IChannelNotificationSink *m_Sink = nullptr;
    USHORT m_Classes[0x20] = {};
    EVENT_ORIGIN_ENHANCER_CONFIG m_Config{};
};

TEST_F(BoundingEnhancerTest, AlwaysEnabledClassCarriesTheVerdict)
{
    TestEvent first(kClass9);
    first.Set(kField32, 1);
    Enhance(first);
    EXPECT_EQ(first.Value(kFieldKind), 0u); // kind 2 is written as 0
    EXPECT_EQ(first.Value(kFieldLimit), 1u);
    EXPECT_EQ(first.Value(kFieldReset), 10000u);
    EXPECT_EQ(first.Value(BM_FIELD_EVENT_ORIGIN), 0x81u);
    TestEvent over(kClass9);
    over.Set(kField32, 1);
    Enhance(over);
    EXPECT_EQ(over.Value(kFieldKind), 1u);
    EXPECT_FALSE(over.Has(kFieldLimit));
    EXPECT_FALSE(over.Has(kFieldReset));
    EXPECT_EQ(over.Value(BM_FIELD_EVENT_ORIGIN), 0x81u); // a kind-1 winner keeps its own flags
}

TEST_F(BoundingEnhancerTest, DisabledClassKeepsOnlyAKeptOrigin)
{
    TestEvent event(kClass0);
    event.Set(kField32, 2);
    Enhance(event);
    EXPECT_EQ(event.Value(kFieldKind), 0u);
    EXPECT_FALSE(event.Has(kFieldLimit));
    EXPECT_FALSE(event.Has(kFieldReset));
    EXPECT_EQ(event.Value(BM_FIELD_EVENT_ORIGIN), 0x81u); // keep-origin was set
    TestEvent over(kClass0);
    over.Set(kField32, 2);
    Enhance(over);
    EXPECT_EQ(over.Value(kFieldKind), 0u);
    EXPECT_FALSE(over.Has(BM_FIELD_EVENT_ORIGIN));
}

TEST_F(BoundingEnhancerTest, HostTagClassFollowsTheTagsEvent)
{
    TestEvent before(kClass3);
    before.Set(kField32, 3);
    Enhance(before);
    EXPECT_FALSE(before.Has(kFieldLimit)); // not enabled yet
    TestEvent tags(BM_EVENT_HOST_TAGS);
    tags.SetTags(m_Program.Tags({kHostTag3}));
    Enhance(tags);
    TestEvent after(kClass3);
    after.Set(kField32, 4);
    Enhance(after);
    EXPECT_EQ(after.Value(kFieldLimit), 1u);
    EXPECT_EQ(after.Value(kFieldReset), 10000u);
}

TEST_F(BoundingEnhancerTest, ExistingFieldsKeptOrOverwritten)
{
    TestEvent event(kClass9);
    event.Set(kField32, 5);
    event.Set(BM_FIELD_EVENT_ORIGIN, 0x1234);
    event.Set(kFieldKind, 77);
    Enhance(event);
    EXPECT_EQ(event.Value(BM_FIELD_EVENT_ORIGIN), 0x1234u);
    EXPECT_EQ(event.Value(kFieldKind), 0u);
    for (USHORT added : event.Added()) {
        EXPECT_NE(added, kFieldKind);
        EXPECT_NE(added, BM_FIELD_EVENT_ORIGIN);
    }
    // Without IEnhanceEvent nothing is written.
    TestEvent closed(kClass9);
    closed.m_Enhanceable = false;
    Enhance(closed);
    EXPECT_FALSE(closed.Has(kFieldKind));
}

TEST_F(BoundingEnhancerTest, ActorCountsWithFlagZero)
{
    // The actor's selector flag is 0: no selector takes part, and nothing is
    // counted for the enhancer's method.
    TestEvent counted(kClass9);
    counted.Set(kField32, 6);
    EVENT_DISPATCH_INFO info{&m_Program.Bus(), 0, nullptr};
    m_Actor->HandleEvent(&info, &counted, 0);
    TestEvent event(kClass9);
    event.Set(kField32, 6);
    Enhance(event);
    EXPECT_EQ(event.Value(kFieldLimit), 1u); // still the first counted event
    IInterfaceReceiver *receiver = nullptr;
    ASSERT_EQ(m_Actor->QueryInterface(IID_IInterfaceReceiver, reinterpret_cast<void **>(&receiver)), STATUS_SUCCESS);
    EXPECT_EQ(receiver->PushInterface(0x1234, 1, nullptr), STATUS_SUCCESS);
    receiver->Release();
}

} // namespace
