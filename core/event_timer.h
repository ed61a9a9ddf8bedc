#pragma once
// EventTimerSource (class 0x40010C1, a singleton): the configuration's timers.
// While its bus runs it throws each configured event after the entry's first
// delay and then at its period, on the shared passive work queue; and it
// answers timer requests: a request event names the interval at which its
// answer event is thrown from then on (a new request re-arms it, a request
// whose enable flag is 0 stops it). The configuration is its receiver's
// record, so the source line and the receiver line name the one instance.

#include <atomic>
#include <mutex>

#include "core/event_components.h"
#include "core/object.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_EventTimerSource = 0x40010C1;

// The record: a header, then Timers entries, then Requests entries, nothing
// after them. All values little-endian and unaligned in the blob.
inline constexpr USHORT EVENT_TIMER_CONFIG_VERSION = 1;
inline constexpr ULONG EVENT_TIMER_MAX_TIMERS = 32;
inline constexpr ULONG EVENT_TIMER_MAX_REQUESTS = 8;

#pragma pack(push, 1)
struct EVENT_TIMER_CONFIG_HEADER {
    USHORT Version;  // EVENT_TIMER_CONFIG_VERSION
    USHORT Timers;   // at most EVENT_TIMER_MAX_TIMERS
    USHORT Requests; // at most EVENT_TIMER_MAX_REQUESTS
    USHORT Reserved; // 0
};
struct EVENT_TIMER_ENTRY {
    ULONG EventId;
    ULONG FirstDelayMs;
    ULONG PeriodMs; // 0: thrown once
    ULONG FieldId;  // 0: no field; else one scalar field set to FieldValue
    ULONG64 FieldValue;
};
struct EVENT_TIMER_REQUEST_ENTRY {
    ULONG RequestEventId;  // matched by its low 16 bits
    ULONG AnswerEventId;   // thrown at the requested interval
    ULONG EnableFieldId;   // a scalar: 0 stops the answers; absent counts as 1
    ULONG IntervalFieldId; // a 64-bit scalar in milliseconds, 1 to 0xFFFFFFFF
};
#pragma pack(pop)
static_assert(sizeof(EVENT_TIMER_CONFIG_HEADER) == 8);
static_assert(sizeof(EVENT_TIMER_ENTRY) == 24);
static_assert(sizeof(EVENT_TIMER_REQUEST_ENTRY) == 16);

// A parsed record, copied out of the blob.
struct EVENT_TIMER_CONFIG {
    ULONG TimerCount = 0;
    ULONG RequestCount = 0;
    EVENT_TIMER_ENTRY Timers[EVENT_TIMER_MAX_TIMERS]{};
    EVENT_TIMER_REQUEST_ENTRY Requests[EVENT_TIMER_MAX_REQUESTS]{};
};

// STATUS_INVALID_PARAMETER (logged) for a record that is not exactly a header
// of version 1 and its entries, has more entries than allowed, an entry
// without an event id, or a periodic entry or request interval field of 0.
NTSTATUS ParseEventTimerConfiguration(const void *config, SIZE_T size, EVENT_TIMER_CONFIG *parsed);

class IWorkQueueObject;
class IThrowEvent;

class EventTimerSource : public ObjectBase, public IEventReceiver, public EventSource, public IConfigurable {
public:
    explicit EventTimerSource(ComponentContext *context);
    ~EventTimerSource() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // The passive work queue and the thrower.
    NTSTATUS Initialize();
    // A new record replaces the timers: running ones are stopped and the new
    // ones armed from now.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // Timer requests; any other event is logged.
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;

    // Events thrown so far by the timer or request answer of that index.
    ULONG64 GetTimerThrowsForTest(ULONG index) const;
    ULONG64 GetAnswerThrowsForTest(ULONG index) const;

private:
    // One work item: a configured timer, or a request's answer.
    struct Slot {
        EventTimerSource *Owner = nullptr;
        EVENT_TIMER_ENTRY Entry{};
        std::atomic<ULONG> PeriodMs{0};
        WORK_ITEM_HANDLE Item = nullptr;
        std::atomic<ULONG64> Throws{0};
    };

    static void Fire(WORK_ITEM_HANDLE handle, void *context);
    // Under m_Lock.
    void ArmTimers();
    void DisarmAll();
    void OnTimerRequest(const EVENT_TIMER_REQUEST_ENTRY &request, ULONG index, IEvent *event);

    std::mutex m_Lock;
    IWorkQueueObject *m_Queue = nullptr;
    IThrowEvent *m_Thrower = nullptr;
    EVENT_TIMER_CONFIG m_Config;
    bool m_Configured = false;
    bool m_Started = false;
    Slot m_Timers[EVENT_TIMER_MAX_TIMERS];
    Slot m_Answers[EVENT_TIMER_MAX_REQUESTS];
};

NTSTATUS CreateEventTimerSourceInstance(ComponentContext *context, IObject **object);
