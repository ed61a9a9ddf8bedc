// The configuration's timers against a bus that records throws from the
// work queue's threads: the record's checks, first fire and cadence, a
// once-only timer, the field an entry sets, nothing before the start or after
// the stop, a new record while running, and timer requests (armed, re-armed,
// stopped, refused).

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/component_manager.h"
#include "core/event_timer.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;

constexpr ULONG kTick = 0x30800FE7;    // no field
constexpr ULONG kCheck = 0x30800B46;   // one 16-bit field
constexpr ULONG kOnce = 0x30800EE1;    // no field
constexpr ULONG kRequest = 0x30800F3F; // enable (8-bit), interval (64-bit)
constexpr ULONG kAnswer = 0x30800F3E;
constexpr USHORT kLogonFile = 0xF04;
constexpr USHORT kEnable = 6780;
constexpr USHORT kInterval = 6781;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x4F1 class 0x431 class 0x40010C1 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    field 3844 LogonFile        type 11 wire 0
    field 6780 FpmTimerEnable   type 12 wire 0
    field 6781 FpmTimerInterval type 1  wire 0
    event 0x30800FE7 Tick { }
    event 0x30800B46 Check { LogonFile }
    event 0x30800EE1 Once { }
    event 0x30800F3F Request { FpmTimerEnable optional FpmTimerInterval optional }
    event 0x30800F3E Answer { }
    receiver sink 0x3F9
    route Tick { node never { no { now sink } } }
)";

// Throws arrive on the work queue's threads.
class TimerBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~TimerBus()
    {
        for (IEvent *event : m_Events) {
            event->Release();
        }
    }
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    void ThrowEventNow(IEvent *event) override { ThrowEvent(event); }
    size_t Count(ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        return CountLocked(eventId);
    }
    bool WaitFor(ULONG eventId, size_t count)
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return CountLocked(eventId) >= count; });
    }
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        std::vector<IEvent *> out;
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == eventId) {
                out.push_back(event);
            }
        }
        return out;
    }

private:
    size_t CountLocked(ULONG eventId)
    {
        size_t count = 0;
        for (IEvent *event : m_Events) {
            count += event->GetEventId() == eventId ? 1 : 0;
        }
        return count;
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

TimerBus *g_TimerBus = nullptr;

NTSTATUS ActiveTimerBus(ComponentContext *, ULONG, void **object)
{
    g_TimerBus->AddRef();
    *object = static_cast<IEventBus *>(g_TimerBus);
    return STATUS_SUCCESS;
}

struct TimerRow {
    ULONG EventId;
    ULONG FirstDelayMs;
    ULONG PeriodMs;
    ULONG FieldId;
    ULONG64 FieldValue;
};
struct RequestRow {
    ULONG RequestEventId;
    ULONG AnswerEventId;
    ULONG EnableFieldId;
    ULONG IntervalFieldId;
};

std::vector<UCHAR> Record(const std::vector<TimerRow> &timers, const std::vector<RequestRow> &requests = {})
{
    std::vector<UCHAR> bytes;
    auto put = [&](const void *data, size_t size) {
        const auto *p = static_cast<const UCHAR *>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    const EVENT_TIMER_CONFIG_HEADER header{EVENT_TIMER_CONFIG_VERSION, static_cast<USHORT>(timers.size()),
                                           static_cast<USHORT>(requests.size()), 0};
    put(&header, sizeof(header));
    for (const TimerRow &row : timers) {
        const EVENT_TIMER_ENTRY entry{row.EventId, row.FirstDelayMs, row.PeriodMs, row.FieldId, row.FieldValue};
        put(&entry, sizeof(entry));
    }
    for (const RequestRow &row : requests) {
        const EVENT_TIMER_REQUEST_ENTRY entry{row.RequestEventId, row.AnswerEventId, row.EnableFieldId,
                                              row.IntervalFieldId};
        put(&entry, sizeof(entry));
    }
    return bytes;
}

TEST(EventTimerConfiguration, RecordsAreTakenOnlyWhole)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    const std::vector<UCHAR> good =
        Record({{kTick, 0, 1000, 0, 0}, {kCheck, 5, 0, kLogonFile, 1}}, {{kRequest, kAnswer, kEnable, kInterval}});
    EVENT_TIMER_CONFIG parsed;
    ASSERT_EQ(ParseEventTimerConfiguration(good.data(), good.size(), &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.TimerCount, 2u);
    EXPECT_EQ(parsed.RequestCount, 1u);
    EXPECT_EQ(parsed.Timers[1].EventId, kCheck);
    EXPECT_EQ(parsed.Timers[1].FieldValue, 1u);
    EXPECT_EQ(parsed.Requests[0].IntervalFieldId, kInterval);

    const std::vector<UCHAR> empty = Record({});
    EXPECT_EQ(ParseEventTimerConfiguration(empty.data(), empty.size(), &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.TimerCount, 0u);

    struct Case {
        const char *What;
        std::vector<UCHAR> Bytes;
    };
    std::vector<Case> cases = {
        {"no bytes", {}},
        {"header cut", std::vector<UCHAR>(good.begin(), good.begin() + 7)},
        {"last entry cut", std::vector<UCHAR>(good.begin(), good.end() - 1)},
        {"a byte after the entries", good},
        {"version 2", good},
        {"reserved set", good},
        {"timer without an event", Record({{0, 0, 1000, 0, 0}})},
        {"field id beyond 16 bits", Record({{kTick, 0, 1000, 0x10000, 0}})},
        {"request without an interval field", Record({}, {{kRequest, kAnswer, kEnable, 0}})},
        {"request without an answer", Record({}, {{kRequest, 0, kEnable, kInterval}})},
        {"too many timers", Record(std::vector<TimerRow>(EVENT_TIMER_MAX_TIMERS + 1, TimerRow{kTick, 0, 1, 0, 0}))},
        {"too many requests",
         Record({}, std::vector<RequestRow>(EVENT_TIMER_MAX_REQUESTS + 1, RequestRow{kRequest, kAnswer, 0, 1}))},
    };
    cases[3].Bytes.push_back(0);
    cases[4].Bytes[0] = 2;
    cases[5].Bytes[6] = 1;
    for (const Case &c : cases) {
        EXPECT_EQ(ParseEventTimerConfiguration(c.Bytes.empty() ? nullptr : c.Bytes.data(), c.Bytes.size(), &parsed),
                  STATUS_INVALID_PARAMETER)
            << c.What;
        EXPECT_EQ(parsed.TimerCount + parsed.RequestCount, 0u) << c.What;
    }
}

class EventTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_TimerBus = &m_Bus;
        SetActiveEventBusRoutine(&ActiveTimerBus);
        IObject *object = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_EventTimerSource, IID_IObject, reinterpret_cast<void **>(&object)),
                  STATUS_SUCCESS);
        m_Object = object;
        ASSERT_EQ(object->QueryInterface(IID_IEventSource, reinterpret_cast<void **>(&m_Source)), STATUS_SUCCESS);
        ASSERT_EQ(object->QueryInterface(IID_IConfigurable, reinterpret_cast<void **>(&m_Configurable)),
                  STATUS_SUCCESS);
        ASSERT_EQ(object->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&m_Receiver)), STATUS_SUCCESS);
        m_Timer = dynamic_cast<EventTimerSource *>(m_Receiver);
        ASSERT_NE(m_Timer, nullptr);
    }
    void TearDown() override
    {
        if (m_Source != nullptr) {
            (void)m_Source->Stop();
            m_Source->Release();
        }
        if (m_Configurable != nullptr) {
            m_Configurable->Release();
        }
        if (m_Receiver != nullptr) {
            m_Receiver->Release();
        }
        if (m_Object != nullptr) {
            m_Object->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        g_TimerBus = nullptr;
    }

    NTSTATUS Configure(const std::vector<UCHAR> &record)
    {
        return m_Configurable->SetConfiguration(record.data(), record.size());
    }

    // A request event with the given fields (null leaves one out).
    IEvent *Request(const UCHAR *enable, const ULONG64 *interval)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(kRequest, &m_Bus, &event, ULONG{kEnable}, enable, ULONG{kInterval}, interval,
                                         ULONG{0}),
                  STATUS_SUCCESS);
        populate->Release();
        m_Requests.push_back(event);
        return event;
    }
    void Deliver(IEvent *event)
    {
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Receiver->HandleEvent(&info, event, 0);
    }

    CompiledConfiguration m_Config{kSource};
    TimerBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_ThrowEvent, CLID_WorkQueuePassive, CLID_EventTimerSource}};
    IObject *m_Object = nullptr;
    EventSource *m_Source = nullptr;
    IConfigurable *m_Configurable = nullptr;
    IEventReceiver *m_Receiver = nullptr;
    EventTimerSource *m_Timer = nullptr;
    struct Releaser {
        std::vector<IEvent *> &Events;
        ~Releaser()
        {
            for (IEvent *event : Events) {
                if (event != nullptr) {
                    event->Release();
                }
            }
        }
    };
    std::vector<IEvent *> m_Requests;
    Releaser m_ReleaseRequests{m_Requests};
};

TEST_F(EventTimerTest, TimersFireAtTheirCadenceOnlyWhileStarted)
{
    // Index 0 repeats from its first fire; 1 is thrown once, with its field;
    // 2 is not due within the test.
    ASSERT_EQ(
        Configure(Record({{kTick, 0, 20, 0, 0}, {kCheck, 10, 0, kLogonFile, 1}, {kOnce, 3600000, 3600000, 0, 0}})),
        STATUS_SUCCESS);
    // Configured, not started: nothing is armed.
    EXPECT_EQ(m_Bus.Count(kTick) + m_Bus.Count(kCheck), 0u);

    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(m_Bus.WaitFor(kTick, 4));
    ASSERT_TRUE(m_Bus.WaitFor(kCheck, 1));
    const std::vector<IEvent *> checks = m_Bus.Of(kCheck);
    const auto *file = static_cast<const USHORT *>(checks[0]->GetFieldData(kLogonFile));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(*file, 1);
    EXPECT_TRUE(m_Bus.Of(kTick)[0]->GetFieldData(kLogonFile) == nullptr);

    ASSERT_EQ(m_Source->Stop(), STATUS_SUCCESS);
    // The stop waits for a run under way: nothing is thrown after it.
    const size_t ticks = m_Bus.Count(kTick);
    EXPECT_EQ(m_Timer->GetTimerThrowsForTest(0), ticks);
    // Four ticks took at least three periods, so the once-only timer's single
    // fire (at 10 ms) is behind us and did not repeat.
    EXPECT_EQ(m_Bus.Count(kCheck), 1u);
    EXPECT_EQ(m_Timer->GetTimerThrowsForTest(1), 1u);
    EXPECT_EQ(m_Bus.Count(kOnce), 0u);

    // A second start arms again from its first delay.
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(m_Bus.WaitFor(kTick, ticks + 2));
    ASSERT_TRUE(m_Bus.WaitFor(kCheck, 2));
}

TEST_F(EventTimerTest, ANewRecordReplacesTheRunningTimers)
{
    ASSERT_EQ(Configure(Record({{kTick, 0, 20, 0, 0}})), STATUS_SUCCESS);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(m_Bus.WaitFor(kTick, 1));

    // A refused record keeps what runs.
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    std::vector<UCHAR> bad = Record({{kCheck, 0, 20, kLogonFile, 0}});
    bad.pop_back();
    EXPECT_EQ(Configure(bad), STATUS_INVALID_PARAMETER);
    const size_t before = m_Bus.Count(kTick);
    ASSERT_TRUE(m_Bus.WaitFor(kTick, before + 1));

    ASSERT_EQ(Configure(Record({{kCheck, 0, 20, kLogonFile, 0}})), STATUS_SUCCESS);
    const size_t ticks = m_Bus.Count(kTick);
    ASSERT_TRUE(m_Bus.WaitFor(kCheck, 3));
    EXPECT_EQ(m_Bus.Count(kTick), ticks);
}

TEST_F(EventTimerTest, RequestsArmReArmAndStopTheirAnswer)
{
    ASSERT_EQ(Configure(Record({}, {{kRequest, kAnswer, kEnable, kInterval}})), STATUS_SUCCESS);
    const UCHAR on = 1;
    const UCHAR off = 0;
    const ULONG64 fast = 20;
    const ULONG64 hour = 3600000;
    const ULONG64 zero = 0;
    const ULONG64 tooLong = 0x100000000ull;

    // Before the start a request is dropped (the requester asks again once
    // the bus runs).
    Deliver(Request(&on, &fast));
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Count(kAnswer), 0u);

    {
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        for (const ULONG64 *interval : {static_cast<const ULONG64 *>(nullptr), &zero, &tooLong}) {
            Deliver(Request(&on, interval));
        }
        const std::string text = trace.Text();
        size_t refused = 0;
        for (size_t at = text.find("without a usable interval"); at != std::string::npos;
             at = text.find("without a usable interval", at + 1)) {
            ++refused;
        }
        EXPECT_EQ(refused, 3u) << text;
    }
    EXPECT_EQ(m_Bus.Count(kAnswer), 0u);
    Deliver(Request(&on, &fast));

    // Answered at its interval, again and again.
    ASSERT_TRUE(m_Bus.WaitFor(kAnswer, 3));
    // A new interval re-arms: an hour away, so nothing more arrives.
    Deliver(Request(&on, &hour));
    const size_t answers = m_Bus.Count(kAnswer);
    EXPECT_EQ(m_Timer->GetAnswerThrowsForTest(0), answers);
    // Back to the fast one, then off.
    Deliver(Request(nullptr, &fast));
    ASSERT_TRUE(m_Bus.WaitFor(kAnswer, answers + 2));
    Deliver(Request(&off, &fast));
    const size_t stopped = m_Bus.Count(kAnswer);
    EXPECT_EQ(m_Timer->GetAnswerThrowsForTest(0), stopped);
    // The stop of the source also ends an armed answer.
    Deliver(Request(&on, &fast));
    ASSERT_TRUE(m_Bus.WaitFor(kAnswer, stopped + 1));
    ASSERT_EQ(m_Source->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer->GetAnswerThrowsForTest(0), m_Bus.Count(kAnswer));
}

TEST_F(EventTimerTest, OtherEventsAreRefused)
{
    ASSERT_EQ(Configure(Record({}, {{kRequest, kAnswer, kEnable, kInterval}})), STATUS_SUCCESS);
    IPopulateEvent *populate = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    IEvent *event = nullptr;
    ASSERT_EQ(populate->FastPopulate(kTick, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
    populate->Release();
    m_Requests.push_back(event);
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    Deliver(event);
    EXPECT_TRUE(trace.Contains("Invalid event to EventTimerSource: 30800fe7")) << trace.Text();
}

} // namespace
