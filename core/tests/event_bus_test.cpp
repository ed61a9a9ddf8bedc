// The event bus object over compiled configurations: interfaces and manifest
// queries, set-up with its two-phase configuration, refusal of malformed
// route tables, activation of the sources, the bus telemetry and teardown.

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/bus_test_fixture.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
using Strings = std::vector<std::string>;

class EventBusTest : public BusTest {};

// ---- Interfaces and queries ----------------------------------------------------------

TEST_F(EventBusTest, AnswersItsInterfacesAndRefusesOthersWithNotSupported)
{
    BusHarness &harness = Make(BusTestSource() + Filter("F") + Receiver("R") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    IEventBus *bus = harness.Bus();
    for (ULONG id : {IID_IObject, IID_IEventBus, IID_IEventBusStopState, IID_IEventBusReserved1016,
                     IID_IEventBusPrivate, IID_IEventBusTelemetry, IID_IEventBusReserved49003}) {
        void *view = nullptr;
        EXPECT_EQ(bus->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(bus->GetRefCount(), 2u);
        bus->Release(); // one count for every view
    }
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(bus->QueryInterface(IID_IEventReceiver, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);

    EXPECT_EQ(bus->Reserved16(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(bus->Reserved17(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(bus->Reserved24(), STATUS_NOT_IMPLEMENTED);
    IEventBusReserved1016 *reserved = nullptr;
    ASSERT_EQ(bus->QueryInterface(IID_IEventBusReserved1016, reinterpret_cast<void **>(&reserved)), STATUS_SUCCESS);
    ULONG64 out1 = 7;
    USHORT out2 = 7;
    ULONG out3 = 7;
    EXPECT_EQ(reserved->Reserved22(1, &out1, &out2, &out3), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(out1 + out2 + out3, 0u);
    EXPECT_EQ(reserved->Reserved22(1, &out1, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
    reserved->Release();
    IEventBusReserved49003 *other = nullptr;
    ASSERT_EQ(bus->QueryInterface(IID_IEventBusReserved49003, reinterpret_cast<void **>(&other)), STATUS_SUCCESS);
    EXPECT_EQ(other->Reserved49003First(), STATUS_NOT_IMPLEMENTED);
    other->Reserved49003Second();
    other->Release();
}

TEST_F(EventBusTest, ConfigurationIdComesFromTheBlob)
{
    BusHarness &harness = Make(BusTestSource() + "configuration-id 1\n" + Filter("F") + Receiver("R") +
                               "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    EXPECT_EQ(harness.Bus()->GetConfigurationId(), 0xFFFF);
    EXPECT_FALSE(harness.Bus()->IsSafeModeConfiguration());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(harness.Bus()->GetConfigurationId(), 1);
    EXPECT_TRUE(harness.Bus()->IsSafeModeConfiguration());
    harness.Bus()->Finalize();
    EXPECT_EQ(harness.Bus()->GetConfigurationId(), 0xFFFF);
}

TEST_F(EventBusTest, ManifestQueries)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + "route A { node F { yes { now R } } }");
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->GetEventCount(), 5);
    EventTypeDescriptor descriptor;
    EXPECT_EQ(bus->GetEventFieldDataByIndex(4, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.GetEventId(), kTestEventUnrouted);
    EXPECT_EQ(bus->GetEventFieldDataByIndex(5, &descriptor), STATUS_EVENT_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(bus->GetEventFieldData(kTestEventA, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(bus->GetEventFieldData(kTestEventMissing, &descriptor), STATUS_NOT_FOUND);
    UCHAR attribute = 9, flag = 9;
    EXPECT_EQ(bus->GetEventAttributes(kTestEventMissing, &attribute, &flag), STATUS_NOT_FOUND);

    ASSERT_NE(bus->GetFieldData(7), nullptr);
    EXPECT_EQ(bus->GetFieldData(7)->Type, 3);
    LONG size = -1;
    EXPECT_EQ(bus->GetFieldDataSize(7, &size), 4);
    EXPECT_EQ(size, 4);
    Trace().Clear();
    for (USHORT unknown : {USHORT{0}, USHORT{8}}) {
        EXPECT_EQ(bus->GetFieldData(unknown), nullptr);
        EXPECT_EQ(bus->GetFieldDataSize(unknown, &size), 0);
        EXPECT_EQ(size, 0);
        USHORT type = 0;
        EXPECT_EQ(bus->GetFieldType(unknown, &type), STATUS_UNKNOWN_FIELD);
        EXPECT_EQ(type, 0x805A);
    }
    EXPECT_TRUE(Trace().Contains("Bad field ID in GetFieldData: 0"));
    EXPECT_TRUE(Trace().Contains("Bad field ID in GetFieldData: 8"));
    EXPECT_TRUE(Trace().Contains("Could not get manifest field data from event bus"));

    IEvent *a = MakeTestEvent(kTestEventA);
    IEvent *b = MakeTestEvent(kTestEventB);
    EXPECT_TRUE(bus->IsFieldOptional(a, 7));  // declared optional
    EXPECT_FALSE(bus->IsFieldOptional(b, 7)); // not declared by B
    a->Release();
    b->Release();
}

TEST_F(EventBusTest, StopEventIsSetBySignalStop)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + "route A { node F { yes { now R } } }");
    ASSERT_NE(bus, nullptr);
    QV_EVENT *stop = nullptr;
    bus->GetStopEvent(&stop);
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(bus->IsStopSignalled());
    EXPECT_EQ(QvWaitForEvent(stop, 0), STATUS_TIMEOUT);
    bus->SetStopping();
    bus->SignalStop();
    EXPECT_TRUE(bus->IsStopSignalled());
    EXPECT_EQ(QvWaitForEvent(stop, 0), STATUS_SUCCESS);
    EXPECT_EQ(QvWaitForEvent(stop, 0), STATUS_SUCCESS); // a notification event stays set
}

// ---- Set-up ----------------------------------------------------------------------------------

TEST_F(EventBusTest, SetUpCreatesConfiguresAndPushesInConfigurationOrder)
{
    BusHarness &harness = Make(BusTestSource() + R"(
        restricted 0x7E000009 52001
        data E { utf8 "E" }
        early 0x7E000007 config E
        source 0x7E000005 push 0
    )" + Receiver("T", CLID_TestTransacted, "push 0") + Receiver("R") + Filter("F") +
                               "route A { node F { yes { now T now R } } }");
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS) << Trace().Text();
    // Nothing is committed yet; the prepare got the bus.
    EXPECT_EQ(State().Steps(), (Strings{"T:prepare:bus", "T:push:7e000009/52001/42", "S1:push:7e000009/52001/42"}));
    State().ClearJournal();
    harness.Bus()->CommitConfiguration(1);
    // Most recently configured first: T's commit, then T's and E's notifications.
    EXPECT_EQ(State().Steps(), (Strings{"T:commit:T", "T:committed", "E:committed"}));
}

TEST_F(EventBusTest, CommitWithoutSuccessAbortsAndTellsNoSingleton)
{
    BusHarness &harness = Make(BusTestSource() + R"(
        data E { utf8 "E" }
        early 0x7E000007 config E
    )" + Receiver("T1", CLID_TestTransacted) + Receiver("T2", CLID_TestTransacted) + Filter("F") +
                               "route A { node F { yes { now T1 now T2 } } }");
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS) << Trace().Text();
    State().ClearJournal();
    harness.Bus()->CommitConfiguration(0);
    EXPECT_EQ(State().Steps(), (Strings{"T2:abort", "T1:abort"}));
    // The list is empty now: a later commit tells nobody.
    State().ClearJournal();
    harness.Bus()->CommitConfiguration(1);
    EXPECT_TRUE(State().Steps().empty());
}

TEST_F(EventBusTest, FinalizeWithoutActivationAbortsPreparedConfigurations)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("T", CLID_TestTransacted) + Filter("F") +
                               "route A { node F { yes { now T } } }");
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    harness.ReleaseBus();
    EXPECT_EQ(State().Steps(), (Strings{"T:prepare:bus", "T:abort"}));
}

TEST_F(EventBusTest, FinalizeOfABusActivatedWithoutACommitAbortsWhatIsPending)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("T", CLID_TestTransacted) + Filter("F") +
                               "route A { node F { yes { now T } } }");
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(harness.Bus()->Activate(), STATUS_SUCCESS);
    harness.ReleaseBus();
    // The pending entry and the references it kept are gone (the fixture
    // checks the pool), and the component heard why.
    EXPECT_EQ(State().Steps(), (Strings{"T:prepare:bus", "T:abort"}));
}

TEST_F(EventBusTest, AReceiverAnsweringBothFormsIsUsedThroughTheWideOne)
{
    IEventBus *bus = Start(BusTestSource() + Receiver("Both", CLID_TestReceiverBoth) + Filter("F") +
                           "route A { node F { yes { now Both cookie 0x700000001 } } }");
    ASSERT_NE(bus, nullptr);
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    const auto entries = State().Entries();
    ASSERT_EQ(entries.back().What, "event");
    EXPECT_EQ(entries.back().Cookie, 0x700000001u);
}

struct SetUpFailure {
    const char *Name;
    std::string Components; // between the test module and the route
    NTSTATUS Status;
    const char *Trace;
};

void PrintTo(const SetUpFailure &c, std::ostream *os) { *os << c.Name; }

class EventBusSetUpFailureTest : public EventBusTest, public ::testing::WithParamInterface<SetUpFailure> {};

// Every failure leaves a finalised bus: whatever was made is released before
// InitializeEventBus returns.
TEST_P(EventBusSetUpFailureTest, FailsAsAWholeAndReleasesWhatWasMade)
{
    const SetUpFailure &c = GetParam();
    BusHarness &harness = Make(BusTestSource() + Filter("F") + c.Components + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    EXPECT_EQ(harness.Initialize(), c.Status);
    EXPECT_TRUE(Trace().Contains(c.Trace)) << Trace().Text();
    EXPECT_TRUE(Trace().Contains("Error from InitializeEventBus: "));
    EXPECT_EQ(State().LiveComponents.load(), 0);
    EXPECT_EQ(harness.Bus()->IsEventNeeded(kTestEventA), STATUS_EVENT_NOT_NEEDED);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EventBusSetUpFailureTest,
    ::testing::Values(
        SetUpFailure{"ReceiverWithoutReceiverInterfaces", Receiver("Ok") + "receiver R 0x7E000008\n",
                     STATUS_NOINTERFACE, "Receiver 7e000008 missing intfs! "},
        SetUpFailure{"ConfigurationWithoutIConfigurable", Receiver("R", CLID_TestBare), STATUS_NOINTERFACE,
                     "has configuration but doesn't implement IConfigurable* interface."},
        SetUpFailure{"ReceiverClassCannotBeMade", Receiver("Ok") + Receiver("R", CLID_TestFailing),
                     STATUS_INSUFFICIENT_RESOURCES, "Failed creating EventReceiver 7e00000a: "},
        SetUpFailure{"FilterClassCannotBeMade", Receiver("R") + Component("filter", "Bad", CLID_TestFailing),
                     STATUS_INSUFFICIENT_RESOURCES, "InitializeFilters failed: "},
        SetUpFailure{"SourceClassCannotBeMade", Receiver("R") + "source 0x7E000005\nsource 0x7E00000A\n",
                     STATUS_INSUFFICIENT_RESOURCES,
                     "EventSource 7e00000a instantiation failed, releasing already-initialized sources: "},
        SetUpFailure{"EarlyClassCannotBeMade", Receiver("R") + "early 0x7E00000A\n", STATUS_INSUFFICIENT_RESOURCES,
                     "Couldn't instantiate 7e00000a: "},
        SetUpFailure{"RestrictedInterfaceNotAnswered", "restricted 0x7E000008 52001\n" + Receiver("R"),
                     STATUS_NOINTERFACE, "Created component but couldn't query interface: 7e000008 0000cb21 "},
        SetUpFailure{"PushToAComponentWithoutIInterfaceReceiver",
                     "restricted 0x7E000009 52001\nreceiver R 0x7E000008 push 0\n", STATUS_NOINTERFACE,
                     "Couldn't get receiver interface: "}),
    [](const ::testing::TestParamInfo<SetUpFailure> &param) { return param.param.Name; });

TEST_F(EventBusTest, PrepareFailureFailsTheSetUp)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("T", CLID_TestTransacted) + Filter("F") +
                               "route A { node F { yes { now T } } }");
    ASSERT_TRUE(harness.Ok());
    State().SetPrepareResult("T", STATUS_DATA_ERROR);
    EXPECT_EQ(harness.Initialize(), STATUS_DATA_ERROR);
    EXPECT_TRUE(Trace().Contains("PrepareSetConfiguration failed: "));
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

// The singleton view, the configuration view and the object itself all go
// with the failed set-up.
TEST_F(EventBusTest, ASingletonWhoseConfigurationFailsIsReleasedWithTheSetUp)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("S", CLID_TestSingleton) + Filter("F") +
                               "route A { node F { yes { now S } } }");
    ASSERT_TRUE(harness.Ok());
    State().SetConfigureResult("S", STATUS_DATA_ERROR);
    EXPECT_EQ(harness.Initialize(), STATUS_DATA_ERROR);
    EXPECT_TRUE(Trace().Contains("IConfigurable SetConfiguration fail: ")) << Trace().Text();
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

TEST_F(EventBusTest, APushIndexEqualToTheRestrictedCountFails)
{
    BusHarness &harness = Make(BusTestSource() + "restricted 0x7E000009 52001\n" + Receiver("R", CLID_TestReceiver,
                                                                                            "push 0") +
                               Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    const ComponentEntry &receiver = harness.MutableSub()->Receivers[0];
    const_cast<USHORT *>(receiver.PushList)[0] = 1;
    EXPECT_EQ(harness.Initialize(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Trace().Contains("Bad interface index to push: 1 (1 max)"));
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

TEST_F(EventBusTest, NoDispatchesFailsBeforeAnyComponentIsMade)
{
    BusHarness &harness = Make(BusTestSource() + "source 0x7E000005\n" + Receiver("R") + Filter("F") +
                               "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    harness.MutableSub()->DispatchCount = 0;
    EXPECT_EQ(harness.Initialize(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Trace().Contains("No dispatches present in config!"));
    EXPECT_EQ(State().Sources.load(), 0u);
    EXPECT_TRUE(State().Entries().empty());
}

TEST_F(EventBusTest, ASecondSetUpIsRefusedAndLeavesTheBusWorking)
{
    IEventBus *bus = Start(BusTestSource() + Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(m_Harness->Initialize(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Trace().Contains("InitializeEventBus called on an initialized bus"));
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    EXPECT_EQ(State().Deliveries(), (Strings{"R"}));
}

TEST_F(EventBusTest, InitializeWithoutAManifestFails)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    const SubConfig *sub = harness.Config().Sub();
    EXPECT_EQ(harness.Bus()->InitializeEventBus(harness.Manager(), nullptr, nullptr, GetEventBusSection(sub), 0,
                                                nullptr, nullptr, harness.Config().Blob()),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Trace().Contains("EventInfoManifest should not be NULL"));
}

// ---- Malformed route tables ---------------------------------------------------------------

// Route A: node 0 (F) runs node 1 (G, a loop); route B: node 2 (G) defers.
const std::string kDamageSource = BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + Receiver("S") + R"(
    route A { node F { yes { now R node G { yes { loop 2 { now S } } } } } }
    route B { node G { yes { deferred S } } }
    route C { node F { yes { loop 2 { loop 2 { loop 2 { node G { yes { loop 2 { nop nop } } } } } } } } }
)";

DispatchOp &Op(SubConfig *sub, ULONG node, ULONG index)
{
    return const_cast<DispatchOp &>(sub->FilterNodes[node].Yes.Ops[index]);
}

struct Damage {
    const char *Name;
    std::function<void(SubConfig *)> Apply;
    const char *Trace;
};

void PrintTo(const Damage &c, std::ostream *os) { *os << c.Name; }

class EventBusDamagedRoutesTest : public EventBusTest, public ::testing::WithParamInterface<Damage> {};

TEST_F(EventBusTest, TheUndamagedRouteTablesWork)
{
    IEventBus *bus = Start(kDamageSource);
    ASSERT_NE(bus, nullptr);
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    EXPECT_EQ(State().Deliveries(), (Strings{"R", "S", "S"}));
}

// Each damage would have the interpreter index past a table, a bitmap, the
// loop arrays or the frame stack; the bus refuses the configuration before
// it creates any component.
TEST_P(EventBusDamagedRoutesTest, IsRefusedAtSetUp)
{
    BusHarness &harness = Make(kDamageSource);
    ASSERT_TRUE(harness.Ok());
    GetParam().Apply(harness.MutableSub());
    EXPECT_EQ(harness.Initialize(), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(Trace().Contains(std::string("Bad route configuration: ") + GetParam().Trace)) << Trace().Text();
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, EventBusDamagedRoutesTest,
    ::testing::Values(
        Damage{"DispatchPastTheTable", [](SubConfig *sub) { Op(sub, 0, 0).Argument = 2; },
               "filter node 0 yes op 0 names dispatch 2 of 2"},
        Damage{"DeferredDispatchPastTheTable", [](SubConfig *sub) { Op(sub, 2, 0).Argument = 7; },
               "filter node 2 yes op 0 names dispatch 7 of 2"},
        Damage{"ReceiverPastTheReceivers",
               [](SubConfig *sub) { const_cast<DispatchEntry *>(sub->Dispatches)[1].ReceiverIndex = 2; },
               "dispatch 1 names receiver 2 of 2"},
        Damage{"RouteShallowerThanItsNesting",
               [](SubConfig *sub) { const_cast<EventRoute *>(sub->Routes)[0].Depth = 1; },
               "route of 00000101 nests 2 filter nodes, more than its depth 1"},
        Damage{"NodeThatRunsItself", [](SubConfig *sub) { Op(sub, 1, 1) = DispatchOp{DISPATCH_OP_RUN_NODE, 0}; },
               "filter node 0 runs itself through node 1"},
        Damage{"LoopEndWithoutBegin", [](SubConfig *sub) { Op(sub, 2, 0) = DispatchOp{DISPATCH_OP_LOOP_END, 0}; },
               "filter node 2 yes op 0 ends a loop of 0 ops that it does not close"},
        Damage{"LoopEndOfTheWrongLength", [](SubConfig *sub) { Op(sub, 1, 2).Argument = 2; },
               "filter node 1 yes op 2 ends a loop of 2 ops that it does not close"},
        Damage{"LoopThatNeverEnds", [](SubConfig *sub) { Op(sub, 1, 2) = DispatchOp{DISPATCH_OP_NOP, 0}; },
               "filter node 1 yes op 0 begins a loop that never ends"},
        Damage{"FiveLoopLevelsThroughANode",
               [](SubConfig *sub) {
                   // Node 4's two nops become a third loop level inside it,
                   // the fifth counted from route C's root.
                   Op(sub, 4, 1) = DispatchOp{DISPATCH_OP_LOOP_BEGIN, 2};
                   Op(sub, 4, 2) = DispatchOp{DISPATCH_OP_LOOP_END, 0};
               },
               "filter node 3 nests loops deeper than 4 through node 4"},
        Damage{"RootPastTheNodes",
               [](SubConfig *sub) { const_cast<USHORT *>(sub->Routes[0].Roots)[0] = sub->FilterNodeCount; },
               "route of 00000101 starts at filter node 5 of 5"},
        Damage{"RoutedIdsOutOfOrder",
               [](SubConfig *sub) {
                   auto *ids = const_cast<ULONG *>(sub->RoutedEventIds);
                   std::swap(ids[0], ids[1]);
               },
               "routed event 00000101 at 1 is not in ascending order"}),
    [](const ::testing::TestParamInfo<Damage> &param) { return param.param.Name; });

// ---- Activation ----------------------------------------------------------------------------

TEST_F(EventBusTest, ActivationStartsSourcesAndDeactivationStopsThoseThatStarted)
{
    BusHarness &harness = Make(BusTestSource() + "source 0x7E000005\nsource 0x7E000005\nsource 0x7E000005\n" +
                               Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    State().SetStartResult("S2", STATUS_DATA_ERROR);
    ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS);
    harness.Bus()->CommitConfiguration(1);
    EXPECT_EQ(harness.Bus()->Activate(), STATUS_SUCCESS);
    EXPECT_TRUE(Trace().Contains("Failed to start EventSource: "));
    EXPECT_TRUE(Trace().Contains("Error starting EventSource 1: "));
    harness.Bus()->Deactivate();
    EXPECT_EQ(State().Steps(), (Strings{"S1:start", "S2:start", "S3:start", "S1:stop", "S3:stop"}));
    Trace().Clear();
    harness.Bus()->Deactivate();
    EXPECT_TRUE(Trace().Contains("Deactivate called when not active"));
    EXPECT_EQ(State().Count("S1", "stop"), 1u);
}

TEST_F(EventBusTest, FinalizeOfAnActiveBusStopsItsSources)
{
    IEventBus *bus = Start(BusTestSource() + "source 0x7E000005\n" + Receiver("R") + Filter("F") +
                           "route A { node F { yes { now R } } }");
    ASSERT_NE(bus, nullptr);
    m_Harness->ReleaseBus();
    EXPECT_EQ(State().Steps(), (Strings{"S1:start", "S1:stop"}));
}

TEST_F(EventBusTest, ActivatingAnEmptyBusWarnsThreeTimesAndSucceeds)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    SubConfig *sub = harness.MutableSub();
    sub->ReceiverCount = 0;
    sub->FilterNodeCount = 0;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        const_cast<EventRoute *>(sub->Routes)[i].RootCount = 0;
    }
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS) << Trace().Text();
    EXPECT_TRUE(Trace().Contains("Activating EventBus with no EventSources"));
    EXPECT_TRUE(Trace().Contains("Activating EventBus with no EventReceivers"));
    EXPECT_TRUE(Trace().Contains("Activating EventBus with no Filters"));
    EXPECT_EQ(harness.Bus()->IsEventNeeded(kTestEventA), STATUS_EVENT_NOT_NEEDED);
}

TEST(EventBusWorkers, DeferWorkersFollowTheCpuCount)
{
    const std::pair<ULONG, ULONG> cases[] = {{1, 4}, {3, 4}, {7, 4}, {8, 4}, {16, 6}, {39, 11}, {40, 12}, {256, 12}};
    for (const auto &[cpus, workers] : cases) {
        EXPECT_EQ(EventBusDeferWorkerCount(cpus), workers) << cpus;
    }
}

size_t CountThreadsNamed(const std::string &prefix)
{
    size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST_F(EventBusTest, QueuesGetTheirWorkersForThePresentCpus)
{
    TempRoot root;
    const std::string facts = (root.Path() / "facts").string();
    std::filesystem::create_directories(facts + "/sys/devices/system/cpu");
    std::ofstream(facts + "/sys/devices/system/cpu/present") << "0-15\n";
    QvSetHostFactsRoot(facts.c_str());
    IEventBus *bus = Start(BusTestSource() + Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    QvSetHostFactsRoot(nullptr);
    ASSERT_NE(bus, nullptr);
    // Each worker names itself once it runs.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("evdefer/") == 6; })) << CountThreadsNamed("evdefer/");
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("evreap") == 1; }));
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("evnet") == 1; }));
    m_Harness->ReleaseBus();
    // A joined thread can still be listed for a moment: the join returns
    // when it clears its thread id, before the kernel lets the task go.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("evdefer") == 0; })) << CountThreadsNamed("evdefer");
}

// ---- Telemetry -------------------------------------------------------------------------------

TEST_F(EventBusTest, BusesShareTheControllerAndTheCountersAndTheLastTakesThemDown)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("R", CLID_TestTelemetry) + Filter("F") +
                               "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    ASSERT_EQ(harness.Start(), STATUS_SUCCESS);
    // A second bus of the same configuration, as during a switch.
    const SubConfig *sub = harness.Config().Sub();
    IEventBus *second = nullptr;
    ASSERT_EQ(harness.Manager()->CreateInstance(nullptr, harness.Context(), CLID_EventBus, IID_IEventBus,
                                                reinterpret_cast<void **>(&second)),
              STATUS_SUCCESS);
    ASSERT_EQ(second->InitializeEventBus(harness.Manager(), nullptr, harness.Context(), GetEventBusSection(sub), 0,
                                         nullptr,
                                         &sub->Manifest, harness.Config().Blob()),
              STATUS_SUCCESS)
        << Trace().Text();
    EXPECT_GT(second->GetTelemetryGeneration(), harness.Bus()->GetTelemetryGeneration());

    UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/EventBus/");
    TelemetryController *first = nullptr;
    TelemetryController *other = nullptr;
    ASSERT_EQ(FindEventBusTelemetryController(harness.Bus(), &path, &first), STATUS_SUCCESS);
    ASSERT_EQ(FindEventBusTelemetryController(second, &path, &other), STATUS_SUCCESS);
    EXPECT_EQ(first, other);
    other->Release();
    other = nullptr;
    // The receiver's own controller hangs below the bus's.
    UNICODE_STRING component = RTL_CONSTANT_STRING(u"QVT/EventBus/TestComponent/");
    ASSERT_EQ(FindEventBusTelemetryController(second, &component, &other), STATUS_SUCCESS);
    other->Release();

    // Both count into the one "Event Counters" array.
    harness.Bus()->ThrowEventNow(MakeTestEvent(kTestEventA));
    second->ThrowEventNow(MakeTestEvent(kTestEventA));
    CounterArrayList arrays;
    ASSERT_EQ(EnumerateCounterArrays(first, &arrays), STATUS_SUCCESS);
    EXPECT_EQ(arrays.GetCount(), 1u);
    ITelemetryCounterArray *array = nullptr;
    ASSERT_TRUE(arrays.Next(&array));
    LONG64 value = 0;
    ASSERT_EQ(array->GetCounter(0, &value, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 2);
    array->Release();
    arrays.Clear();
    first->Release();

    second->Release();
    harness.ReleaseBus();
    TelemetryController *gone = nullptr;
    EXPECT_EQ(FindTelemetryControllerByGeneration(0, &path, &gone), STATUS_NOT_FOUND);
}

TEST_F(EventBusTest, WithoutTelemetrySetUpFails)
{
    BusHarness &harness = Make(BusTestSource() + Receiver("R") + Filter("F") + "route A { node F { yes { now R } } }");
    ASSERT_TRUE(harness.Ok());
    ITelemetryServices *services = QvInstallTelemetryServices(nullptr);
    EXPECT_EQ(harness.Initialize(), STATUS_NOT_SUPPORTED);
    QvInstallTelemetryServices(services);
    EXPECT_TRUE(Trace().Contains("Failed to initialize telemetry controller: "));
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

} // namespace
