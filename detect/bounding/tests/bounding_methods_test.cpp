// The bounding methods, driven through the manager with written channel files
// and a work queue on a test clock: counting per key and group, windows and
// bursts, de-duplication, the memory budget, group tags and terminations, and
// counting threads racing window ends.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detect/bounding/tests/bounding_test_support.h"
#include "runtime/testing/fake_clock.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"

namespace {

using namespace qv::testing;
using namespace qv::content;

constexpr USHORT kCounted = 0x10;
constexpr USHORT kCreate = 0x11;
constexpr USHORT kTerminate = 0x12;
constexpr USHORT kAddTags = 0x13;

template <typename Predicate>
bool WaitUntil(Predicate predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Id-list entries every method configuration below uses.
enum : uint32_t {
    kSelectorIds, // the selector's event ids
    kKeyFields,   // bounding key: kField32
    kGroupFields, // group key: kField32B
    kCreationIds, // creation events
    kCountedIds,  // the counted event
    kDedupFields, // de-duplication key: kField64
};

BmConfigSpec MethodConfig(uint32_t classId, std::vector<BmArgSpec> row0)
{
    BmConfigSpec config = OneSelector(Op(100, 3, {Immediate(0), Immediate(5), Immediate(0, kOntoUnsigned)}),
                                      {kCounted, kCreate, kTerminate, kAddTags});
    config.IdList.push_back(UShorts({kField32}));
    config.IdList.push_back(UShorts({kField32B}));
    config.IdList.push_back(UShorts({kCreate}));
    config.IdList.push_back(UShorts({kCounted}));
    config.IdList.push_back(UShorts({kField64}));
    BmMethodSpec method;
    method.Name = u"Method";
    method.ClassId = classId;
    method.Parameter = Rows({std::move(row0)});
    config.Methods.push_back(method);
    return config;
}

BmConfigSpec MaxCountConfig(uint32_t limit)
{
    return MethodConfig(CLID_MaxCountBounding,
                        {IdIndex(kKeyFields, 1), Immediate(kTerminate, 7, 2), IdIndex(kGroupFields, 3),
                         Immediate(kAddTags, 7, 10), IdIndex(kCreationIds, 9), Immediate(1, 7, 12),
                         Rows({{Immediate(limit, 7, 0), IdIndex(kCountedIds, 1)}}, 6)});
}

// Rate row: Limit, low-memory limit, Interval, BurstLimit.
BmConfigSpec RateConfig(uint32_t classId, uint32_t limit, uint32_t lowMemory, uint32_t interval, uint32_t burst,
                        std::vector<BmArgSpec> extra = {})
{
    std::vector<BmArgSpec> row0 = {IdIndex(kKeyFields, 1),
                                   Immediate(kTerminate, 7, 4),
                                   IdIndex(kGroupFields, 5),
                                   IdIndex(kCreationIds, 11),
                                   Immediate(1, 7, 14),
                                   Rows({{Immediate(limit, 7, 0), Immediate(lowMemory, 7, 1), Immediate(interval, 7, 2),
                                          IdIndex(kCountedIds, 3), Immediate(burst, 7, 4)}},
                                        8)};
    for (BmArgSpec &arg : extra) {
        row0.push_back(std::move(arg));
    }
    return MethodConfig(classId, std::move(row0));
}

class BoundingMethodsTest : public ::testing::Test {
protected:
    BoundingMethodsTest() : m_Queue(FALSE, 4, &m_Clock) {}
    void SetUp() override
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, u"bmtest");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
        SetBoundingWorkQueueOverride(&m_Queue);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Manager.reset();
        SetBoundingWorkQueueOverride(nullptr);
    }

    void Install(const BmConfigSpec &config)
    {
        m_Manager = std::make_unique<ManagerUnderTest>(m_Program);
        ASSERT_EQ(m_Manager->Status(), STATUS_SUCCESS);
        m_Manager->Deliver(50, WriteBoundingChannelFile(config));
        BoundingEngine *engine = (*m_Manager)->ReferenceCurrentEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(engine->Slots[0], nullptr);
        m_Method = dynamic_cast<RateLimitMethodBase *>(engine->Slots[0]->Methods[0].Instance);
        ReleaseBoundingEngine(engine);
    }

    BoundingDecision Send(USHORT eventId, ULONG64 key, ULONG64 group = 1, ULONG64 dedup = 0,
                          ITagCollection *tags = nullptr)
    {
        TestEvent event(eventId);
        event.Set(kField32, key);
        event.Set(kField32B, group);
        event.Set(kField64, dedup);
        event.SetTags(tags);
        BoundingDecision decision{};
        decision.Kind = 2;
        EXPECT_EQ(m_Manager->Decide(event, &decision), STATUS_SUCCESS);
        return decision;
    }

    void Advance(LONG64 milliseconds)
    {
        m_Clock.Advance(milliseconds);
        m_Queue.WakeTimer();
    }

    FakeClock m_Clock;
    WorkQueue m_Queue;
    BoundingProgram m_Program;
    std::unique_ptr<ManagerUnderTest> m_Manager;
    RateLimitMethodBase *m_Method = nullptr;
};

struct Verdict {
    LONG Kind;
    LONG Bounded;
    ULONG64 Limit;
};

void ExpectVerdicts(const std::vector<BoundingDecision> &got, const std::vector<Verdict> &want, const char *what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Kind, want[i].Kind) << what << " event " << i + 1;
        EXPECT_EQ(got[i].Bounded, want[i].Bounded) << what << " event " << i + 1;
        EXPECT_EQ(got[i].Limit, want[i].Limit) << what << " event " << i + 1;
    }
}

TEST_F(BoundingMethodsTest, MaxCountPerKeyWithinAGroup)
{
    Install(MaxCountConfig(3));
    Send(kCreate, 0, 1);
    std::vector<BoundingDecision> got;
    for (int i = 0; i < 4; ++i) {
        got.push_back(Send(kCounted, 7, 1));
    }
    got.push_back(Send(kCounted, 8, 1)); // another key counts on its own
    got.push_back(Send(kCounted, 7, 2)); // a group never created
    ExpectVerdicts(got, {{2, 0, 0}, {2, 0, 0}, {2, 0, 3}, {1, 1, 0}, {2, 0, 0}, {1, 0, 0}}, "max count");
}

TEST_F(BoundingMethodsTest, GroupTagAndTermination)
{
    Install(MaxCountConfig(100));
    Send(kCreate, 0, 1);
    EXPECT_EQ(Send(kCounted, 7, 1).Bounded, 0);
    Send(kAddTags, 0, 1, 0, m_Program.Tags({BM_TAG_ALWAYS_BOUND}));
    const BoundingDecision tagged = Send(kCounted, 9, 1);
    EXPECT_EQ(tagged.Kind, 1);
    EXPECT_EQ(tagged.Bounded, 1);
    Send(kTerminate, 0, 1);
    EXPECT_EQ(Send(kCounted, 7, 1).Bounded, 0); // the group is gone: over, not bounded
    TraceCapture trace;
    Send(kTerminate, 0, 42);
    EXPECT_TRUE(trace.Contains("Failed to handle termination event"));
    EXPECT_TRUE(trace.Contains("C0000225") || trace.Contains("NOT_FOUND"));
}

// The group table doubles its buckets once the average bucket length passes
// 20; every group stays found and keeps its count across the growth, and
// ended groups leave the table.
TEST_F(BoundingMethodsTest, GroupTableGrowsWithItsGroups)
{
    const struct {
        const char *Method;
        BmConfigSpec Config;
    } methods[] = {
        {"max count", MaxCountConfig(1)},
        {"rate limit", RateConfig(CLID_RateLimitBounding, 1, 0, 60000, 0)},
    };
    for (const auto &method : methods) {
        SCOPED_TRACE(method.Method);
        Install(method.Config);
        BoundingEngine *engine = (*m_Manager)->ReferenceCurrentEngine();
        ASSERT_NE(engine, nullptr);
        const auto *instance = dynamic_cast<BoundingMethodBase *>(engine->Slots[0]->Methods[0].Instance);
        ReleaseBoundingEngine(engine);
        ASSERT_NE(instance, nullptr);
        const GroupTable &groups = instance->Groups();
        const ULONG initial = groups.BucketCount();
        EXPECT_EQ(initial, 256u);
        const ULONG64 count = ULONG64{initial} * 20 * 2 + 1;
        for (ULONG64 group = 1; group <= count; ++group) {
            Send(kCreate, 0, group);
            if (group == ULONG64{initial} * 20) {
                EXPECT_EQ(groups.BucketCount(), initial) << "at the threshold";
            }
            if (group % 997 == 1) {
                ASSERT_EQ(Send(kCounted, 7, group).Kind, 2) << "group " << group;
            }
        }
        EXPECT_EQ(groups.BucketCount(), initial * 4);
        EXPECT_EQ(groups.GroupCount(), count);
        for (ULONG64 group = 1; group <= count; ++group) {
            const BoundingDecision decision = Send(kCounted, 7, group);
            // Groups counted before the growth are at their limit now.
            ASSERT_EQ(decision.Kind, group % 997 == 1 ? 1 : 2) << "group " << group;
            ASSERT_EQ(decision.Bounded, group % 997 == 1 ? 1 : 0) << "group " << group;
        }
        for (ULONG64 group = 1; group <= count; group += 2) {
            Send(kTerminate, 0, group);
        }
        EXPECT_EQ(groups.GroupCount(), count / 2);
        EXPECT_EQ(Send(kCounted, 7, 1).Bounded, 0); // ended: no group, over and not bounded
        EXPECT_EQ(Send(kCounted, 7, 2).Bounded, 1);
        m_Manager.reset();
    }
}

// Groups created while other threads count in existing ones: the growths
// move every group to a new bucket, and no counting thread misses its group.
TEST_F(BoundingMethodsTest, CountingFindsItsGroupWhileTheTableGrows)
{
    constexpr int kCounters = 4;
    constexpr ULONG64 kGroups = 64;
    Install(MaxCountConfig(0)); // no limit: a found group is always within
    for (ULONG64 group = 1; group <= kGroups; ++group) {
        Send(kCreate, 0, group);
    }
    std::atomic<bool> done{false};
    std::atomic<int> missed{0};
    std::atomic<int> counted{0};
    std::vector<std::thread> counters;
    for (int t = 0; t < kCounters; ++t) {
        counters.emplace_back([&, t] {
            for (ULONG64 i = 0; !done.load() || i < kGroups; ++i) {
                const BoundingDecision d = Send(kCounted, 7, 1 + (i + static_cast<ULONG64>(t)) % kGroups);
                missed += d.Kind == 2 ? 0 : 1;
                ++counted;
            }
        });
    }
    // Past two growths (256 buckets, then 512, then 1024).
    for (ULONG64 group = kGroups + 1; group <= 256 * 20 * 2 + 1; ++group) {
        Send(kCreate, 0, group);
    }
    done = true;
    for (std::thread &thread : counters) {
        thread.join();
    }
    EXPECT_GT(counted.load(), 0);
    EXPECT_EQ(missed.load(), 0);
}

TEST_F(BoundingMethodsTest, RateLimitBurstAcrossTwoWindows)
{
    Install(RateConfig(CLID_RateLimitBounding, 2, 0, 1000, 1));
    ASSERT_NE(m_Method, nullptr);
    Send(kCreate, 0, 1);
    std::vector<BoundingDecision> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(Send(kCounted, 7));
    }
    ExpectVerdicts(first, {{2, 0, 0}, {2, 0, 0}, {2, 0, 3}, {1, 1, 0}}, "first window");
    Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return m_Method->WindowEnds() >= 1; }));
    std::vector<BoundingDecision> second;
    for (int i = 0; i < 3; ++i) {
        second.push_back(Send(kCounted, 7));
    }
    // The burst counter outlives the window: the third is over now.
    ExpectVerdicts(second, {{2, 0, 0}, {2, 0, 0}, {1, 1, 0}}, "second window");
}

TEST_F(BoundingMethodsTest, RateLimitReportsLimitAndInterval)
{
    Install(RateConfig(CLID_RateLimitBounding, 2, 0, 1000, 0));
    Send(kCreate, 0, 1);
    EXPECT_EQ(Send(kCounted, 7).Limit, 0u);
    const BoundingDecision at = Send(kCounted, 7);
    EXPECT_EQ(at.Limit, 2u);
    EXPECT_EQ(at.ResetInterval, 1000u);
    EXPECT_EQ(Send(kCounted, 7).Bounded, 1);
    // A creation event absent from the rate table keeps the engine's kind.
    EXPECT_EQ(Send(kCreate, 0, 3).Kind, 2);
}

TEST_F(BoundingMethodsTest, RandomStartRows)
{
    struct Case {
        RateLimitParams Row;
        ULONG Limit;
        ULONG Interval;
        bool Random;
    };
    const Case cases[] = {
        {{5, 0, 1000, 0, 0}, 1, 200, true},
        {{10, 0, 10, 0, 0}, 10, 10, false},
        {{1, 0, 300, 4, 0}, 1, 300, true},
    };
    for (const Case &c : cases) {
        for (int draw = 0; draw < 20; ++draw) {
            RateLimitParams row = c.Row;
            ApplyRandomStart(&row);
            EXPECT_EQ(row.Limit, c.Limit);
            EXPECT_EQ(row.Interval, c.Interval);
            EXPECT_EQ(row.BurstLimit, 0u);
            if (c.Random) {
                EXPECT_LT(row.RandomStartInterval, c.Interval);
            } else {
                EXPECT_EQ(row.RandomStartInterval, 0u);
            }
        }
    }
}

TEST_F(BoundingMethodsTest, RandomStartHoldsTheFirstEvents)
{
    // Interval 200 with a random start: events before the start are over.
    BmConfigSpec config = RateConfig(CLID_RateLimitBounding, 1, 0, 200, 0);
    config.Methods[0].Parameter.List[0].List[5].List[0].List.push_back(Immediate(1, 7, 5));
    Install(config);
    Send(kCreate, 0, 1);
    const BoundingDecision first = Send(kCounted, 7);
    // Either the start already passed (within) or the event is held (over, bounded).
    EXPECT_TRUE((first.Kind == 2 && first.Bounded == 0) || (first.Kind == 1 && first.Bounded == 1));
    Advance(200);
    ASSERT_TRUE(WaitUntil([&] { return m_Method->WindowEnds() >= 1; }));
    EXPECT_EQ(Send(kCounted, 8).Kind, 2); // a new key after the start: within
}

TEST_F(BoundingMethodsTest, DeduplicationCountsOnce)
{
    Install(RateConfig(CLID_RateLimitWithDeduplicationBounding, 2, 0, 1000, 0, {IdIndex(kDedupFields, 18)}));
    Send(kCreate, 0, 1);
    std::vector<BoundingDecision> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(Send(kCounted, 7, 1, 555));
    }
    got.push_back(Send(kCounted, 7, 1, 556)); // the second counted event reaches the limit
    got.push_back(Send(kCounted, 7, 1, 557));
    ExpectVerdicts(got, {{2, 0, 0}, {1, 1, 0}, {1, 1, 0}, {2, 0, 2}, {1, 1, 0}}, "de-duplication");
}

// A text de-duplication key takes the characters, whatever buffer holds
// them and whether or not the field's type carries the by-reference bit.
TEST_F(BoundingMethodsTest, TextDeduplicationKeyTakesTheCharacters)
{
    for (const USHORT textType : {USHORT{0xA006}, USHORT{0x2006}}) {
        SCOPED_TRACE(textType);
        m_Program.Bus().TextType = textType;
        BmConfigSpec config =
            RateConfig(CLID_RateLimitWithDeduplicationBounding, 10, 0, 1000, 0, {IdIndex(kDedupFields + 1, 18)});
        config.IdList.push_back(UShorts({kFieldText}));
        Install(config);
        Send(kCreate, 0, 1);
        const auto send = [&](std::u16string text) {
            TestEvent event(kCounted);
            event.Set(kField32, 7);
            event.Set(kField32B, 1);
            event.SetText(text); // a buffer of its own each time
            BoundingDecision decision{};
            decision.Kind = 2;
            EXPECT_EQ(m_Manager->Decide(event, &decision), STATUS_SUCCESS);
            return decision;
        };
        ExpectVerdicts({send(u"/bin/true a"), send(u"/bin/true a"), send(u"/bin/true b"), send(u"/bin/true")},
                       {{2, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 0, 0}}, "text key");
    }
}

TEST_F(BoundingMethodsTest, MemoryBudgetSwitchesToTheLowMemoryLimit)
{
    // Budget 0 KiB: any count set is over it; the low-memory limit is 1.
    Install(RateConfig(CLID_RateLimitWithDeduplicationBounding, 3, 1, 1000000, 0,
                       {IdIndex(kDedupFields, 18), Immediate(0, 7, 17)}));
    ASSERT_NE(m_Method, nullptr);
    Send(kCreate, 0, 1);
    EXPECT_EQ(Send(kCounted, 7, 1, 1).Kind, 2);
    EXPECT_EQ(Send(kCounted, 7, 1, 2).Kind, 2);
    Advance(BM_MEMORY_CHECK_MS);
    ASSERT_TRUE(WaitUntil([&] { return m_Method->MemoryChecks() >= 1; }));
    EXPECT_TRUE(m_Method->IsOverBudget());
    EXPECT_EQ(Send(kCounted, 7, 1, 3).Bounded, 1); // 3 > 1
    // The group ends, its count set with it: back under the budget.
    Send(kTerminate, 0, 1);
    Advance(BM_MEMORY_CHECK_MS);
    ASSERT_TRUE(WaitUntil([&] { return m_Method->MemoryChecks() >= 2; }));
    EXPECT_FALSE(m_Method->IsOverBudget());
    Send(kCreate, 0, 1);
    EXPECT_EQ(Send(kCounted, 7, 1, 4).Kind, 2);
    EXPECT_EQ(Send(kCounted, 7, 1, 5).Kind, 2);
}

TEST_F(BoundingMethodsTest, CountingThreadsRaceWindowEnds)
{
    constexpr int kThreads = 8;
    constexpr int kEvents = 400;
    constexpr uint32_t kLimit = kThreads * kEvents / 4;
    std::vector<BmArgSpec> idle = {Immediate(1, 7, 16)};
    Install(RateConfig(CLID_RateLimitBounding, kLimit, 0, 100, 0, idle));
    ASSERT_NE(m_Method, nullptr);
    Send(kCreate, 0, 1);
    const auto run = [&](std::atomic<int> *within, std::atomic<int> *over) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, within, over, t] {
                for (int i = 0; i < kEvents; ++i) {
                    const BoundingDecision d = Send(kCounted, static_cast<ULONG64>((t + i) % 4));
                    (d.Kind == 2 ? *within : *over) += 1;
                }
            });
        }
        return threads;
    };
    // Without window ends every key counts exactly: each reaches its limit
    // with the last event, and the next one is over.
    std::atomic<int> within{0};
    std::atomic<int> over{0};
    for (std::thread &thread : run(&within, &over)) {
        thread.join();
    }
    EXPECT_EQ(within.load(), kThreads * kEvents);
    for (ULONG64 key = 0; key < 4; ++key) {
        EXPECT_EQ(Send(kCounted, key).Kind, 1) << key;
    }
    // Now windows end and idle keys are released while the threads count.
    std::atomic<int> raceWithin{0};
    std::atomic<int> raceOver{0};
    const ULONG64 ends = m_Method->WindowEnds();
    std::vector<std::thread> threads = run(&raceWithin, &raceOver);
    for (int i = 0; i < 20; ++i) {
        Advance(100);
        std::this_thread::yield();
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    Advance(100);
    EXPECT_TRUE(WaitUntil([&] { return m_Method->WindowEnds() > ends; }));
    EXPECT_EQ(raceWithin.load() + raceOver.load(), kThreads * kEvents);
}

// The group table's lock: readers never see a writer's change half made,
// writers exclude each other, and a reader's holds on other threads do not
// keep a writer out for good.
TEST(ReadMostlyLockTest, WritersExcludeReadersAndEachOther)
{
    constexpr int kReaders = 6;
    constexpr int kWriters = 2;
    constexpr int kWrites = 2000;
    ReadMostlyLock lock;
    // Plain fields: only the lock orders them.
    ULONG64 first = 0;
    ULONG64 second = 0;
    std::atomic<int> writersDone{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            while (writersDone.load() < kWriters) {
                lock.AcquireShared();
                if (first != second) {
                    torn.fetch_add(1);
                }
                lock.ReleaseShared();
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                lock.AcquireExclusive();
                ++first;
                std::this_thread::yield();
                ++second;
                lock.ReleaseExclusive();
            }
            writersDone.fetch_add(1);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, static_cast<ULONG64>(kWriters * kWrites));
    EXPECT_EQ(second, first);
}

} // namespace
