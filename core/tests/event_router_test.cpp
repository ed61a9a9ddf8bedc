// Routing and dispatch through a real bus over compiled configurations: the
// route interpreter's opcodes, filter memoisation, loops, the order of events
// thrown during a dispatch, deferred and asynchronous delivery, and the one
// event reference every throw consumes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/testing/bus_test_fixture.h"

namespace {

using namespace qv::testing;
using Strings = std::vector<std::string>;

class EventRouterTest : public BusTest {
protected:
    // Throws an event with a second reference held here and checks that the
    // throw took exactly one.
    void ThrowNowCounted(IEventBus *bus, ULONG eventId)
    {
        IEvent *event = MakeTestEvent(eventId);
        event->AddRef();
        bus->ThrowEventNow(event);
        EXPECT_EQ(event->GetRefCount(), 1u) << "event " << eventId;
        event->Release();
    }
    void Marker(const std::string &text)
    {
        BusJournalEntry entry;
        entry.Component = text;
        entry.What = "event";
        State().Record(entry);
    }
};

TEST_F(EventRouterTest, FilterChoosesTheBranch)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("Yes") + Receiver("No") + R"(
        route A { node F { yes { now Yes } no { now No } } }
    )");
    ASSERT_NE(bus, nullptr);
    ThrowNowCounted(bus, kTestEventA);
    State().SetFilterResult("F", false);
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"Yes", "No"}));
}

TEST_F(EventRouterTest, EventsNobodyRoutesAreReleased)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + R"(
        route A { node F { yes { now R } } }
    )");
    ASSERT_NE(bus, nullptr);
    // Declared without a route: silent.
    ThrowNowCounted(bus, kTestEventUnrouted);
    EXPECT_FALSE(Trace().Contains("Unexpected event, not routed"));
    // Missing from the routed list altogether: traced.
    ThrowNowCounted(bus, kTestEventMissing);
    EXPECT_TRUE(Trace().Contains("Unexpected event, not routed: 00000777"));
    // Id 0, through both throws and from a thread that is not dispatching.
    ThrowNowCounted(bus, 0);
    IEvent *event = MakeTestEvent(0);
    event->AddRef();
    bus->ThrowEvent(event);
    EXPECT_EQ(event->GetRefCount(), 1u);
    event->Release();
    EXPECT_TRUE(State().Deliveries().empty());
}

TEST_F(EventRouterTest, ThrowEventDuringADispatchRunsRightAfterTheStep)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("First") + Receiver("Second") +
                           Receiver("OnB") + Receiver("OnC") + Receiver("OnD") + R"(
        route A { node F { yes { now First now Second } } }
        route B { node F { yes { now OnB } } }
        route C { node F { yes { now OnC } } }
        route D { node F { yes { now OnD } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().OnEvent("First", [this](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        EXPECT_TRUE(info->Bus->IsDispatching());
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB));
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventC));
        Marker("FirstReturns");
    });
    // A queued event that queues another: that one runs before the next
    // step of its parent.
    State().OnEvent("OnB", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventD));
    });
    EXPECT_FALSE(bus->IsDispatching());
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"First", "FirstReturns", "OnB", "OnD", "OnC", "Second"}));
}

TEST_F(EventRouterTest, ThrowEventNowDuringADispatchRunsBeforeTheReceiverContinues)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("First") + Receiver("Second") +
                           Receiver("OnB") + Receiver("OnC") + R"(
        route A { node F { yes { now First now Second } } }
        route B { node F { yes { now OnB } } }
        route C { node F { yes { now OnC } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().OnEvent("First", [this](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEventNow(MakeTestEvent(kTestEventB));
        Marker("FirstReturns");
    });
    // Queued during the nested dispatch: runs inside it, before it returns.
    State().OnEvent("OnB", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventC));
    });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"First", "OnB", "OnC", "FirstReturns", "Second"}));
    EXPECT_FALSE(bus->IsDispatching());
}

// A receiver of one bus throws on a second bus, whose receiver throws on
// both: each bus finds its own dispatch on the thread, though the second
// bus's is the newer. The queued throw on the first bus waits for its step;
// the one on the second runs inside the second's dispatch.
TEST_F(EventRouterTest, ABusDispatchingInsideAnotherBusesDispatchKeepsItsOwnChain)
{
    IEventBus *bus =
        Start(BusTestSource() + Filter("F") + Receiver("First") + Receiver("Second") + Receiver("OnB") + R"(
        route A { node F { yes { now First now Second } } }
        route B { node F { yes { now OnB } } }
    )");
    ASSERT_NE(bus, nullptr);
    BusHarness other(BusTestSource() + Filter("G") + Receiver("OtherA") + Receiver("OtherC") + R"(
        route A { node G { yes { now OtherA } } }
        route C { node G { yes { now OtherC } } }
    )",
                     *m_Harness);
    ASSERT_TRUE(other.Ok()) << other.Error();
    ASSERT_EQ(other.Start(), STATUS_SUCCESS);
    IEventBus *second = other.Bus();
    State().OnEvent("First", [this, second](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *, ULONG64) {
        EXPECT_FALSE(second->IsDispatching());
        second->ThrowEventNow(MakeTestEvent(kTestEventA));
        EXPECT_FALSE(second->IsDispatching());
        Marker("FirstReturns");
    });
    State().OnEvent("OtherA", [bus, second](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        EXPECT_EQ(info->Bus, second);
        EXPECT_TRUE(second->IsDispatching());
        EXPECT_TRUE(bus->IsDispatching());
        bus->ThrowEvent(MakeTestEvent(kTestEventB));
        second->ThrowEvent(MakeTestEvent(kTestEventC));
    });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"First", "OtherA", "OtherC", "FirstReturns", "OnB", "Second"}));
    EXPECT_FALSE(bus->IsDispatching());
    EXPECT_FALSE(second->IsDispatching());
    // The second bus dispatches on its own afterwards, its registration gone.
    State().ClearJournal();
    ThrowNowCounted(second, kTestEventC);
    EXPECT_EQ(State().Deliveries(), (Strings{"OtherC"}));
}

TEST_F(EventRouterTest, ThrowEventOutsideADispatchIsThrowEventNow)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + R"(
        route A { node F { yes { now R } } }
    )");
    ASSERT_NE(bus, nullptr);
    pthread_t seen = 0;
    State().OnEvent("R", [&seen](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        seen = pthread_self();
        EXPECT_TRUE(info->Bus->IsDispatching());
    });
    IEvent *event = MakeTestEvent(kTestEventA);
    event->AddRef();
    bus->ThrowEvent(event);
    // Delivered before the call returned, on this thread.
    EXPECT_EQ(State().Deliveries(), (Strings{"R"}));
    EXPECT_TRUE(pthread_equal(seen, pthread_self()));
    EXPECT_EQ(event->GetRefCount(), 1u);
    event->Release();
}

TEST_F(EventRouterTest, AQueuedEventWhoseMarshalFailsIsDroppedAndReleased)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("OnB") + R"(
        route A { node F { yes { now R } } }
        route B { node F { yes { now OnB } } }
    )");
    ASSERT_NE(bus, nullptr);
    IEvent *child = MakeTestEvent(kTestEventB, STATUS_DATA_ERROR);
    child->AddRef();
    State().OnEvent("R", [child](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEvent(child);
    });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"R"}));
    EXPECT_TRUE(Trace().Contains("Couldn't marshal event: "));
    EXPECT_EQ(child->GetRefCount(), 1u);
    child->Release();
}

TEST_F(EventRouterTest, ADispatchReachesItsReceiverOncePerEventOutsideLoops)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + Receiver("S") + R"(
        route A {
            node F { yes { now R node G { yes { now R } } } }
            node G { no { } yes { now R now S } }
        }
        route B { node F { yes { loop 3 { now S } } } }
    )");
    ASSERT_NE(bus, nullptr);
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "S"}));
    State().ClearJournal();
    ThrowNowCounted(bus, kTestEventB);
    EXPECT_EQ(State().Deliveries(), (Strings{"S", "S", "S"}));
}

TEST_F(EventRouterTest, AFilterIsCalledOncePerEventOutsideLoopsAndOncePerIteration)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + Receiver("S") + R"(
        route A {
            node F { yes { now R } }
            node G { yes { node F { yes { now S } } } }
        }
        route B { node G { yes { loop 3 { node F { yes { } } } node F { yes { } } } } }
    )");
    ASSERT_NE(bus, nullptr);
    int calls = 0;
    State().OnFilter("F", [&calls](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *) {
        ++calls;
        EXPECT_EQ(info->LoopIndexes, nullptr);
        return true;
    });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "S"}));

    // In the loop: every pass asks; after the loop the remembered result serves.
    std::vector<int> passes;
    State().OnFilter("F", [&passes](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *) {
        passes.push_back(info->LoopIndexes != nullptr ? info->LoopIndexes[0] : -1);
        return true;
    });
    ThrowNowCounted(bus, kTestEventB);
    EXPECT_EQ(passes, (std::vector<int>{0, 1, 2}));
}

TEST_F(EventRouterTest, AResultSeenInALoopStaysRemembered)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + R"(
        route A { node G { yes { loop 2 { node F { } } node F { yes { now R } } } } }
    )");
    ASSERT_NE(bus, nullptr);
    int call = 0;
    // True on the first pass, false on the second: the later memo says true.
    State().OnFilter("F", [&call](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *) { return call++ == 0; });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(call, 2);
    EXPECT_EQ(State().Deliveries(), (Strings{"R"}));
}

struct LoopCase {
    const char *Name;
    int Limit;
    int BreakAtPass; // -1: never; the receiver writes 0xFFFF on that pass
    int Runs;
    bool Warning;
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.Name; }

class EventRouterLoopTest : public EventRouterTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(EventRouterLoopTest, LoopRunsItsBodyUpToTheLimit)
{
    const LoopCase &c = GetParam();
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("Body") + Receiver("After") + R"(
        route A { node F { yes { loop )" + std::to_string(c.Limit) + R"( { now Body } now After } } }
    )");
    ASSERT_NE(bus, nullptr);
    int pass = 0;
    State().OnEvent("Body", [&pass, &c](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        ASSERT_NE(info->LoopIndexes, nullptr);
        EXPECT_EQ(info->LoopIndexes[0], pass);
        if (pass == c.BreakAtPass) {
            info->LoopIndexes[0] = EVENT_LOOP_BREAK;
        }
        ++pass;
    });
    ThrowNowCounted(bus, kTestEventA);
    Strings expected(static_cast<size_t>(c.Runs), "Body");
    expected.push_back("After");
    EXPECT_EQ(State().Deliveries(), expected);
    const std::string text = Trace().Text();
    const std::string warning = "limit of iterations reached, it was set to " + std::to_string(c.Limit);
    size_t count = 0;
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, c.Warning ? 1u : 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Loops, EventRouterLoopTest,
                         ::testing::Values(LoopCase{"LimitThree", 3, -1, 3, true},
                                           LoopCase{"LimitOne", 1, -1, 1, true},
                                           LoopCase{"LimitZero", 0, -1, 1, true},
                                           LoopCase{"BreakOnFirstPass", 3, 0, 1, false},
                                           LoopCase{"BreakOnSecondPass", 5, 1, 2, false}),
                         [](const ::testing::TestParamInfo<LoopCase> &param) { return param.param.Name; });

TEST_F(EventRouterTest, NestedLoopsThroughNodesUseTheirOwnLevels)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("Inner") + R"(
        route A { node F { yes { loop 2 { node G { yes { loop 3 { now Inner } } } } } } }
    )");
    ASSERT_NE(bus, nullptr);
    std::vector<std::pair<int, int>> seen;
    State().OnEvent("Inner", [&seen](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        seen.emplace_back(info->LoopIndexes[0], info->LoopIndexes[1]);
    });
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
}

TEST_F(EventRouterTest, EndInANestedBranchEndsTheWholeEvent)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + Receiver("S") +
                           Receiver("T") + R"(
        route A {
            node F { yes { now R node G { yes { end now S } } now S } }
            node G { yes { now T } }
        }
    )");
    ASSERT_NE(bus, nullptr);
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"R"}));
}

TEST_F(EventRouterTest, RootsRunInOrderAndNestedNodesReturnToTheirParent)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Filter("H") + Receiver("R1") +
                           Receiver("R2") + Receiver("R3") + Receiver("R4") + R"(
        route A {
            node F { yes { node G { yes { now R1 } no { node H { yes { now R2 } } now R3 } } now R4 } }
            node H { yes { nop } }
        }
    )");
    ASSERT_NE(bus, nullptr);
    State().SetFilterResult("G", false);
    ThrowNowCounted(bus, kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"R2", "R3", "R4"}));
}

TEST_F(EventRouterTest, ReceiversGetTheCookieInTheirForm)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("Narrow") +
                           Receiver("Wide", CLID_TestReceiverEx) + R"(
        route A { node F { yes { now Narrow cookie 0x100000005 now Wide cookie 0x100000005 } } }
    )");
    ASSERT_NE(bus, nullptr);
    ThrowNowCounted(bus, kTestEventA);
    const auto entries = State().Entries();
    ASSERT_EQ(entries.size(), 3u); // the filter, then both receivers
    EXPECT_EQ(entries[1].Cookie, 5u);
    EXPECT_EQ(entries[2].Cookie, 0x100000005u);
    EXPECT_TRUE(entries[1].HasLoopIndexes);
}

TEST_F(EventRouterTest, DeferredDispatchesRunOnOneWorkerInRouteOrder)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("D1") + Receiver("D2") + Receiver("D3") +
                           Receiver("Now") + R"(
        route A { node F { yes { deferred D1 deferred D2 now Now deferred D3 deferred D1 } } }
    )");
    ASSERT_NE(bus, nullptr);
    IEvent *event = MakeTestEvent(kTestEventA);
    event->AddRef();
    bus->ThrowEventNow(event);
    ASSERT_TRUE(WaitUntil([this] { return State().Deliveries().size() == 4; }));
    ASSERT_TRUE(WaitUntil([event] { return event->GetRefCount() == 1; }));
    EXPECT_EQ(State().Deliveries(), (Strings{"Now", "D1~", "D2~", "D3~"}));
    std::vector<std::string> threads;
    for (const BusJournalEntry &entry : State().Entries()) {
        if (entry.What == "event" && entry.Deferred) {
            threads.push_back(entry.ThreadName);
        }
    }
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0].rfind("evdefer", 0), 0u) << threads[0];
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(threads[2], threads[0]);
    EXPECT_EQ(static_cast<TestEvent *>(event)->MarshalCount(), 1u);
    event->Release();
}

// The event's reference that the throw took is dropped exactly once
// whatever becomes of the deferred chain: none, all cancelled, one for a
// child queued during the dispatch, one for a nested throw, or one whose
// marshal fails.
struct DeferredReferenceCase {
    const char *Name;
    const char *Routes;
    ULONG EventId;
    NTSTATUS MarshalStatus;
    Strings Deliveries;
};

void PrintTo(const DeferredReferenceCase &c, std::ostream *os) { *os << c.Name; }

class EventRouterDeferredReferenceTest : public EventRouterTest,
                                         public ::testing::WithParamInterface<DeferredReferenceCase> {};

TEST_P(EventRouterDeferredReferenceTest, TheThrowsReferenceGoesOnceWhateverTheChain)
{
    const DeferredReferenceCase &c = GetParam();
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("Queue") + Receiver("Nest") +
                           Receiver("D") + c.Routes);
    ASSERT_NE(bus, nullptr);
    State().OnEvent("Queue", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB));
    });
    State().OnEvent("Nest", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEventNow(MakeTestEvent(kTestEventB));
    });
    IEvent *event = MakeTestEvent(c.EventId, c.MarshalStatus);
    event->AddRef();
    bus->ThrowEventNow(event);
    ASSERT_TRUE(WaitUntil([this, &c] { return State().Deliveries().size() == c.Deliveries.size(); }))
        << State().Deliveries().size();
    EXPECT_TRUE(WaitUntil([event] { return event->GetRefCount() == 1; })) << event->GetRefCount();
    EXPECT_EQ(State().Deliveries(), c.Deliveries);
    event->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Chains, EventRouterDeferredReferenceTest,
    ::testing::Values(
        DeferredReferenceCase{"NoChain", "route A { node F { yes { now R } } }", kTestEventA, STATUS_SUCCESS, {"R"}},
        DeferredReferenceCase{
            "Deferred", "route A { node F { yes { deferred D now R } } }", kTestEventA, STATUS_SUCCESS, {"R", "D~"}},
        DeferredReferenceCase{"AllCancelled",
                              "route A flags 1 { node F { yes { deferred R now R } } }",
                              kTestEventA,
                              STATUS_SUCCESS,
                              {"R"}},
        DeferredReferenceCase{
            "MarshalFails", "route A { node F { yes { deferred D now R } } }", kTestEventA, STATUS_DATA_ERROR, {"R"}},
        DeferredReferenceCase{"InAQueuedChild",
                              "route A { node F { yes { now Queue } } } route B { node F { yes { deferred D } } }",
                              kTestEventA,
                              STATUS_SUCCESS,
                              {"Queue", "D~"}},
        DeferredReferenceCase{"InANestedThrow",
                              "route A { node F { yes { now Nest deferred D } } }"
                              " route B { node F { yes { deferred D now R } } }",
                              kTestEventA,
                              STATUS_SUCCESS,
                              {"Nest", "R", "D~", "D~"}}),
    [](const ::testing::TestParamInfo<DeferredReferenceCase> &tested) { return std::string(tested.param.Name); });

// The deferred chain alone keeps the event once the throw has returned.
TEST_F(EventRouterTest, ADeferredChainKeepsTheEventAfterTheThrowReturns)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("D") + Receiver("Now") + R"(
        route A { node F { yes { deferred D now Now } } }
    )");
    ASSERT_NE(bus, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<ULONG> seen{0};
    State().OnEvent("D", [&returned, &seen](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
        EXPECT_TRUE(WaitUntil([&returned] { return returned.load(); }));
        seen = event->GetEventId();
    });
    bus->ThrowEventNow(MakeTestEvent(kTestEventA)); // the only reference
    returned = true;
    // The journal counts the delivery before the receiver runs: wait for the
    // receiver's own store, which is its last use of this frame.
    ASSERT_TRUE(WaitUntil([&seen] { return seen.load() != 0; }));
    EXPECT_EQ(seen.load(), kTestEventA);
    EXPECT_EQ(State().Count("D", "event"), 1);
}

TEST_F(EventRouterTest, DeferredThenNowRunsTwiceUnlessTheRouteCancelsTheOverlap)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("Last") + R"(
        route A { node F { yes { deferred R now R deferred Last } } }
        route B flags 1 { node F { yes { deferred R now R deferred Last } } }
    )");
    ASSERT_NE(bus, nullptr);
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    // One event's deferred dispatches run in order: once Last has run, R's
    // deferred turn has passed.
    ASSERT_TRUE(WaitUntil([this] { return State().Count("Last", "event") == 1; }));
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "R~", "Last~"}));
    State().ClearJournal();
    bus->ThrowEventNow(MakeTestEvent(kTestEventB));
    ASSERT_TRUE(WaitUntil([this] { return State().Count("Last", "event") == 1; }));
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "Last~"}));
}

TEST_F(EventRouterTest, NowThenDeferredRunsOnce)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("Last") + R"(
        route A { node F { yes { now R deferred R deferred Last } } }
    )");
    ASSERT_NE(bus, nullptr);
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    ASSERT_TRUE(WaitUntil([this] { return State().Count("Last", "event") == 1; }));
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "Last~"}));
}

TEST_F(EventRouterTest, ADeferredDispatchWhoseEventCannotBeMarshalledIsSkipped)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("D") + Receiver("Now") + R"(
        route A { node F { yes { deferred D now Now } } }
    )");
    ASSERT_NE(bus, nullptr);
    IEvent *event = MakeTestEvent(kTestEventA, STATUS_DATA_ERROR);
    event->AddRef();
    bus->ThrowEventNow(event);
    EXPECT_EQ(event->GetRefCount(), 1u);
    EXPECT_EQ(State().Deliveries(), (Strings{"Now"}));
    EXPECT_TRUE(Trace().Contains("Couldn't marshal event: "));
    EXPECT_EQ(bus->GetQueueDepth(EVENT_BUS_QUEUE_DEFER), 0u);
    event->Release();
}

TEST_F(EventRouterTest, MarshalEventThrowsOnTheQueuesWorker)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("OnB") + R"(
        route A { node F { yes { now R } } }
        route B { node F { yes { now OnB } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().OnEvent("R", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        EXPECT_TRUE(info->Bus->IsDispatching());
        // The worker is the dispatching thread: this one is queued behind R.
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB));
    });
    std::vector<std::string> threads;
    for (USHORT queue : {USHORT{1}, USHORT{0}}) {
        State().ClearJournal();
        IEvent *event = MakeTestEvent(kTestEventA);
        event->AddRef();
        EXPECT_EQ(bus->MarshalEvent(event, queue), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([this] { return State().Deliveries().size() == 2; }));
        ASSERT_TRUE(WaitUntil([event] { return event->GetRefCount() == 1; }));
        event->Release();
        EXPECT_EQ(State().Deliveries(), (Strings{"R", "OnB"}));
        for (const BusJournalEntry &entry : State().Entries()) {
            if (entry.What == "event") {
                threads.push_back(entry.ThreadName);
            }
        }
    }
    EXPECT_EQ(threads, (Strings{"evnet", "evnet", "evreap", "evreap"}));
}

TEST_F(EventRouterTest, MarshalEventConsumesTheReferenceOnFailure)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + R"(
        route A { node F { yes { now R } } }
    )");
    ASSERT_NE(bus, nullptr);
    struct Case {
        ULONG EventId;
        NTSTATUS Marshal;
        USHORT Queue;
        NTSTATUS Expected;
        const char *Trace;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS, 1, STATUS_EVENT_INDEX_OUT_OF_RANGE, "Event has invalid ID (0)"},
        {kTestEventA, STATUS_DATA_ERROR, 0, STATUS_DATA_ERROR, "Error marshaling event 257: "},
        {kTestEventA, STATUS_SUCCESS, 2, STATUS_INVALID_PARAMETER, "No asynchronous queue 2"},
    };
    for (const Case &c : cases) {
        IEvent *event = MakeTestEvent(c.EventId, c.Marshal);
        event->AddRef();
        EXPECT_EQ(bus->MarshalEvent(event, c.Queue), c.Expected);
        EXPECT_EQ(event->GetRefCount(), 1u);
        event->Release();
        EXPECT_TRUE(Trace().Contains(c.Trace)) << c.Trace;
    }
    EXPECT_TRUE(State().Deliveries().empty());
}

TEST_F(EventRouterTest, IsEventNeededAnswersFromTheRoutes)
{
    BusHarness &harness = Make(BusTestSource() + Filter("F") + Receiver("R") + R"(
        route A { node F { yes { now R } } }
    )");
    ASSERT_TRUE(harness.Ok());
    EXPECT_EQ(harness.Bus()->IsEventNeeded(kTestEventA), STATUS_EVENT_NOT_NEEDED);
    EXPECT_TRUE(Trace().Contains("IsEventNeeded called when m_EventFilterList is NULL"));
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS);
    Trace().Clear();
    IEventBus *bus = harness.Bus();
    EXPECT_EQ(bus->IsEventNeeded(kTestEventA), STATUS_EVENT_NEEDED);
    EXPECT_EQ(bus->IsEventNeeded(kTestEventB), STATUS_EVENT_NOT_NEEDED);
    EXPECT_FALSE(Trace().Contains("EventId not found"));
    EXPECT_EQ(bus->IsEventNeeded(kTestEventMissing), STATUS_EVENT_NOT_NEEDED);
    EXPECT_TRUE(Trace().Contains("EventId not found in event list for QVThrow: 0x00000777"));
}

TEST_F(EventRouterTest, UnknownOpcodesAreSkipped)
{
    BusHarness &harness = Make(BusTestSource() + Filter("F") + Receiver("R") + Receiver("S") + R"(
        route A { node F { yes { now R nop now S } } }
    )");
    ASSERT_TRUE(harness.Ok());
    // The nop becomes an opcode no configuration uses.
    const FilterNode &node = harness.MutableSub()->FilterNodes[0];
    const_cast<DispatchOp &>(node.Yes.Ops[1]).Opcode = 9;
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS);
    ThrowNowCounted(harness.Bus(), kTestEventA);
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "S"}));
}

TEST_F(EventRouterTest, ThrowsAreCountedPerEventIndex)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("S") + R"(
        route A { node F { yes { now R } } }
        route B { node F { yes { now S } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().OnEvent("R", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB)); // counted when queued
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventC)); // not routed: never queued, not counted
    });
    for (int i = 0; i < 3; ++i) {
        bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    }
    bus->ThrowEventNow(MakeTestEvent(kTestEventUnrouted)); // counted, then dropped
    UNICODE_STRING controller = RTL_CONSTANT_STRING(u"QVT/EventBus/");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Event Counters");
    TelemetryController *found = nullptr;
    ASSERT_EQ(FindEventBusTelemetryController(bus, &controller, &found), STATUS_SUCCESS);
    CounterArrayList arrays;
    ASSERT_EQ(EnumerateCounterArrays(found, &arrays), STATUS_SUCCESS);
    found->Release();
    ITelemetryCounterArray *array = nullptr;
    bool seen = false;
    while (arrays.Next(&array)) {
        if (!RtlEqualUnicodeString(ReferencedUnicodeString::GetString(array->GetName()), &name, FALSE)) {
            continue;
        }
        seen = true;
        EXPECT_EQ(array->GetClass(), 5);
        // Counters follow the manifest's event indexes, ascending: 0x101..0x105.
        ASSERT_EQ(array->GetCounterCount(), 5u);
        LONG64 values[5] = {};
        for (ULONG i = 0; i < 5; ++i) {
            ReferencedValue key{0, REFERENCED_VALUE_NONE};
            ASSERT_EQ(array->GetCounter(i, &values[i], &key), STATUS_SUCCESS);
            EXPECT_EQ(key.m_Value, 0x101u + i);
            ReferencedValueClear(&key);
        }
        EXPECT_EQ(values[0], 3);
        EXPECT_EQ(values[1], 3);
        EXPECT_EQ(values[2], 0);
        EXPECT_EQ(values[4], 1);
    }
    if (array != nullptr) {
        array->Release();
    }
    EXPECT_TRUE(seen);
}

} // namespace
