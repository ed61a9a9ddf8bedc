// The capture-provisioning filter: its modes, the provisioning state read
// from and written to the settings store, and its place in a real bus's
// routing.

#include "core/enhancers/capture_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/enhancers/tests/fake_sensor_state.h"
#include "core/testing/bus_test_fixture.h"

namespace {

using qv::testing::BusHarness;
using qv::testing::CLID_TestReceiver;
using qv::testing::FakeSensorState;
using qv::testing::MakeTestEvent;
using qv::testing::TestBusComponent;

constexpr ULONG kCompletedEvent = 0x00000FA6; // 4006
constexpr ULONG kOtherEvent = 0x00000101;

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class CaptureFilterTest : public ::testing::Test {
protected:
    void SetUp() override { CaptureProvisioningFilter::ResetProvisioningStateForTest(); }
    void TearDown() override
    {
        for (CaptureProvisioningFilter *filter : m_Filters) {
            static_cast<IObject *>(filter)->Release();
        }
        CaptureProvisioningFilter::ResetProvisioningStateForTest();
        EXPECT_EQ(m_Counters.Objects(QV_TAG_OBJECT), 0);
    }

    CaptureProvisioningFilter *Make()
    {
        IObject *object = nullptr;
        EXPECT_EQ(CreateCaptureProvisioningFilter(nullptr, &object), STATUS_SUCCESS);
        auto *filter = dynamic_cast<CaptureProvisioningFilter *>(object);
        m_Filters.push_back(filter);
        return filter;
    }
    CaptureProvisioningFilter *Make(ULONG mode)
    {
        CaptureProvisioningFilter *filter = Make();
        EXPECT_EQ(filter->SetConfiguration(&mode, sizeof(mode)), STATUS_SUCCESS);
        return filter;
    }
    UCHAR Ask(CaptureProvisioningFilter *filter) { return filter->Filter(&m_Info, nullptr); }
    void Deliver(CaptureProvisioningFilter *filter, ULONG eventId)
    {
        IEvent *event = MakeTestEvent(eventId);
        filter->HandleEvent(&m_Info, event, 0);
        event->Release();
    }

    qv::testing::PoolCounters m_Counters;
    qv::testing::TraceCapture m_Trace;
    FakeSensorState m_State;
    EVENT_DISPATCH_INFO m_Info{};
    std::vector<CaptureProvisioningFilter *> m_Filters;
};

TEST_F(CaptureFilterTest, UnconfiguredAndModesZeroAndOneStayClosedWithoutATrace)
{
    m_State.Requested = true;
    Deliver(Make(2), kCompletedEvent);
    m_Trace.Clear();
    EXPECT_EQ(Ask(Make()), 0);
    EXPECT_EQ(Ask(Make(0)), 0);
    EXPECT_EQ(Ask(Make(1)), 0);
    EXPECT_TRUE(m_Trace.Text().empty()) << m_Trace.Text();
}

TEST_F(CaptureFilterTest, RecordsShorterThanFourBytesAreRefused)
{
    CaptureProvisioningFilter *filter = Make(3);
    const UCHAR three[3] = {2, 0, 0};
    EXPECT_EQ(filter->SetConfiguration(three, sizeof(three)), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Filter configuration is null"));
    EXPECT_EQ(filter->SetConfiguration(nullptr, 4), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(m_State.Reads.load(), 0);
    // Still mode 3: opens once provisioning completes.
    Deliver(filter, kCompletedEvent);
    EXPECT_EQ(Ask(filter), 1);
}

TEST_F(CaptureFilterTest, AnUnknownModeIsKeptAndEveryQuestionTracesIt)
{
    CaptureProvisioningFilter *filter = Make(7);
    m_Trace.Clear();
    EXPECT_EQ(Ask(filter), 0);
    EXPECT_EQ(Ask(filter), 0);
    EXPECT_EQ(Occurrences(m_Trace.Text(), "Invalid filter selected"), 2u);
}

struct RequestedCase {
    const char *Label;
    NTSTATUS ReadResult;
    bool Stored;
    UCHAR Expected;
    bool Traced;
};

TEST_F(CaptureFilterTest, ModeTwoFollowsTheStoredRequestEachTimeItIsConfigured)
{
    const RequestedCase cases[] = {
        {"Absent", STATUS_SUCCESS, false, 0, false},
        {"Requested", STATUS_SUCCESS, true, 1, false},
        {"NotFoundFromTheStore", STATUS_NOT_FOUND, true, 0, false},
        {"ReadFails", STATUS_DATA_ERROR, true, 0, true},
    };
    CaptureProvisioningFilter *filter = Make();
    CaptureProvisioningFilter *configuredEarlier = Make(2);
    int reads = m_State.Reads.load();
    for (const RequestedCase &c : cases) {
        m_Trace.Clear();
        m_State.ReadResult = c.ReadResult;
        m_State.Requested = c.Stored;
        const ULONG mode = 2;
        ASSERT_EQ(filter->SetConfiguration(&mode, sizeof(mode)), STATUS_SUCCESS) << c.Label;
        EXPECT_EQ(m_State.Reads.load(), ++reads) << c.Label;
        EXPECT_EQ(Ask(filter), c.Expected) << c.Label;
        // The state is the process's, shared by every mode-2 instance.
        EXPECT_EQ(Ask(configuredEarlier), c.Expected) << c.Label;
        EXPECT_EQ(m_Trace.Contains("Failed to get CaptureProvisioning option from simplestore: "), c.Traced)
            << c.Label << ": " << m_Trace.Text();
    }
    // Other modes do not read the store.
    Make(3);
    EXPECT_EQ(m_State.Reads.load(), reads);
}

TEST_F(CaptureFilterTest, CompletionOpensEveryModeThreeInstanceAndStoresTheState)
{
    CaptureProvisioningFilter *before = Make(3);
    CaptureProvisioningFilter *receiver = Make();
    Deliver(receiver, kOtherEvent);
    EXPECT_TRUE(m_State.Writes().empty());
    EXPECT_EQ(Ask(before), 0);

    Deliver(receiver, 0x30000000 | kCompletedEvent); // only the low 16 bits count
    EXPECT_EQ(Ask(before), 1);
    EXPECT_EQ(Ask(Make(3)), 1);
    EXPECT_EQ(Ask(Make(2)), 0);
    const auto writes = m_State.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Name, u"CProvComp");
    EXPECT_EQ(writes[0].Data, (std::vector<UCHAR>{1, 0, 0, 0}));
    EXPECT_EQ(m_State.MetadataWrites.load(), 1);
}

TEST_F(CaptureFilterTest, FailedWritesLeaveModeThreeClosedAndAreTraced)
{
    m_State.WriteResult = STATUS_DATA_ERROR;
    m_State.MetadataResult = STATUS_UNSUCCESSFUL;
    CaptureProvisioningFilter *filter = Make(3);
    Deliver(filter, kCompletedEvent);
    EXPECT_EQ(Ask(filter), 0);
    EXPECT_TRUE(m_Trace.Contains("Could not write capture provisioning completed \"1\" to config file. "))
        << m_Trace.Text();
    // The metadata is stored all the same.
    EXPECT_EQ(m_State.MetadataWrites.load(), 1);
    EXPECT_TRUE(m_Trace.Contains("Failed to store configuration metadata in simplestore: ")) << m_Trace.Text();
}

TEST_F(CaptureFilterTest, ViewsOfTheClassTableRow)
{
    const auto table = GetClassTable();
    const CLASS_TABLE_ENTRY *row = nullptr;
    for (const CLASS_TABLE_ENTRY &entry : table) {
        row = entry.ClassId == CLID_CaptureProvisioningFilter ? &entry : row;
    }
    ASSERT_NE(row, nullptr);
    IObject *object = nullptr;
    ASSERT_EQ(row->Factory(nullptr, &object), STATUS_SUCCESS);
    for (ULONG id : {IID_IObject, IID_IConfigurable, IID_IEventFilter, IID_IEventReceiver}) {
        void *view = nullptr;
        ASSERT_EQ(object->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        EXPECT_EQ(object->GetRefCount(), 2u);
        object->Release(); // the view's reference: one count for the object

    }
    void *view = &view;
    EXPECT_EQ(object->QueryInterface(IID_IConfigurableTransacted, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
    object->Release();
}

TEST_F(CaptureFilterTest, QuestionsWhileProvisioningCompletesOnAnotherThread)
{
    CaptureProvisioningFilter *filter = Make(3);
    CaptureProvisioningFilter *receiver = Make();
    std::atomic<bool> opened{false};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            bool last = false;
            for (int i = 0; i < 20000 && !opened.load(); ++i) {
                const bool now = Ask(filter) != 0;
                // Once open it stays open.
                EXPECT_TRUE(now || !last);
                last = now;
            }
        });
    }
    Deliver(receiver, kCompletedEvent);
    opened = true;
    for (std::thread &thread : askers) {
        thread.join();
    }
    EXPECT_EQ(Ask(filter), 1);
}

// ---- On a real bus ---------------------------------------------------------------

const CLASS_TABLE_ENTRY kClasses[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_CaptureProvisioningFilter, CreateCaptureProvisioningFilter},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
};

class CaptureFilterBusTest : public qv::testing::BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        CaptureProvisioningFilter::ResetProvisioningStateForTest();
    }
    void TearDown() override
    {
        BusTest::TearDown();
        CaptureProvisioningFilter::ResetProvisioningStateForTest();
    }
    FakeSensorState m_State;
};

TEST_F(CaptureFilterBusTest, RoutesFollowTheProvisioningStateAsTheBuiltInConfigurationPlacesThem)
{
    m_State.Requested = true;
    m_Harness = std::make_unique<BusHarness>(R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EC class 0x472 class 0x7E000001 }
        event 0x101 A { }
        event 0xFA6 ProvisioningCompleted { }
        data mode3 { u32 3 }
        data mode2 { u32 2 }
        data mode0 { u32 0 }
        data mode1 { u32 1 }
        filter completed 0x472 config mode3
        filter requested 0x472 config mode2
        filter off 0x472 config mode0
        filter off1 0x472 config mode1
        receiver provisioning 0x472
        data a { utf8 "after-completed" }
        receiver a 0x7E000001 config a
        data b { utf8 "while-requested" }
        receiver b 0x7E000001 config b
        data c { utf8 "never" }
        receiver c 0x7E000001 config c
        route A {
            node completed { yes { now a } }
            node requested { yes { now b } }
            node off { yes { now c } }
            node off1 { yes { now c } }
        }
        route ProvisioningCompleted { node requested { yes { now provisioning } no { now provisioning } } }
    )",
                                             std::span<const CLASS_TABLE_ENTRY>(kClasses));
    ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
    ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS) << Trace().Text();
    IEventBus *bus = m_Harness->Bus();
    bus->ThrowEventNow(MakeTestEvent(kOtherEvent));
    EXPECT_EQ(State().Deliveries(), std::vector<std::string>{"while-requested"});
    State().ClearJournal();
    bus->ThrowEventNow(MakeTestEvent(kCompletedEvent));
    bus->ThrowEventNow(MakeTestEvent(kOtherEvent));
    EXPECT_EQ(State().Deliveries(), (std::vector<std::string>{"after-completed", "while-requested"}));
    ASSERT_EQ(m_State.Writes().size(), 1u);
    EXPECT_EQ(m_State.Writes()[0].Name, u"CProvComp");
}

} // namespace
