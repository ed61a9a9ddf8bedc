// The configuration's timers and the answers to timer requests.

#define QV_TRACE_FACILITY 2

#include "core/event_timer.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"

namespace {

// The enable flag is an 8-bit scalar.
bool ReadFlag(IEvent *event, ULONG fieldId, ULONG64 *value)
{
    const auto *data = static_cast<const UCHAR *>(event->GetFieldData(static_cast<USHORT>(fieldId)));
    if (data == nullptr) {
        return false;
    }
    *value = *data;
    return true;
}

bool ReadU64(IEvent *event, ULONG fieldId, ULONG64 *value)
{
    const void *data = event->GetFieldData(static_cast<USHORT>(fieldId));
    if (data == nullptr) {
        return false;
    }
    std::memcpy(value, data, sizeof(*value));
    return true;
}

} // namespace

NTSTATUS ParseEventTimerConfiguration(const void *config, SIZE_T size, EVENT_TIMER_CONFIG *parsed)
{
    *parsed = EVENT_TIMER_CONFIG{};
    EVENT_TIMER_CONFIG_HEADER header{};
    if (config == nullptr || size < sizeof(header)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event timer configuration too short: %u bytes", static_cast<ULONG>(size));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = static_cast<const UCHAR *>(config);
    std::memcpy(&header, bytes, sizeof(header));
    if (header.Version != EVENT_TIMER_CONFIG_VERSION || header.Reserved != 0 ||
        header.Timers > EVENT_TIMER_MAX_TIMERS || header.Requests > EVENT_TIMER_MAX_REQUESTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event timer configuration header: version %u, %u timers, %u requests",
                 static_cast<ULONG>(header.Version), static_cast<ULONG>(header.Timers),
                 static_cast<ULONG>(header.Requests));
        return STATUS_INVALID_PARAMETER;
    }
    const SIZE_T expected = sizeof(header) + SIZE_T{header.Timers} * sizeof(EVENT_TIMER_ENTRY) +
                            SIZE_T{header.Requests} * sizeof(EVENT_TIMER_REQUEST_ENTRY);
    if (size != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event timer configuration of %u bytes, expected %u", static_cast<ULONG>(size),
                 static_cast<ULONG>(expected));
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T offset = sizeof(header);
    for (ULONG i = 0; i < header.Timers; ++i, offset += sizeof(EVENT_TIMER_ENTRY)) {
        EVENT_TIMER_ENTRY &entry = parsed->Timers[i];
        std::memcpy(&entry, bytes + offset, sizeof(entry));
        if (entry.EventId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event timer %u has no event id", i);
            return STATUS_INVALID_PARAMETER;
        }
        if (entry.FieldId > 0xFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event timer %u names field %u", i, entry.FieldId);
            return STATUS_INVALID_PARAMETER;
        }
    }
    for (ULONG i = 0; i < header.Requests; ++i, offset += sizeof(EVENT_TIMER_REQUEST_ENTRY)) {
        EVENT_TIMER_REQUEST_ENTRY &entry = parsed->Requests[i];
        std::memcpy(&entry, bytes + offset, sizeof(entry));
        if (entry.RequestEventId == 0 || entry.AnswerEventId == 0 || entry.IntervalFieldId == 0 ||
            entry.IntervalFieldId > 0xFFFF || entry.EnableFieldId > 0xFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event timer request %u is incomplete", i);
            return STATUS_INVALID_PARAMETER;
        }
    }
    parsed->TimerCount = header.Timers;
    parsed->RequestCount = header.Requests;
    return STATUS_SUCCESS;
}

EventTimerSource::EventTimerSource(ComponentContext *context) : ObjectBase(context)
{
    for (Slot &slot : m_Timers) {
        slot.Owner = this;
    }
    for (Slot &slot : m_Answers) {
        slot.Owner = this;
    }
}

EventTimerSource::~EventTimerSource()
{
    {
        std::lock_guard lock(m_Lock);
        DisarmAll();
    }
    if (m_Queue != nullptr) {
        m_Queue->Release();
    }
    if (m_Thrower != nullptr) {
        m_Thrower->Release();
    }
}

NTSTATUS EventTimerSource::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS EventTimerSource::Initialize()
{
    void *queue = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue for event timers: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(static_cast<IWorkQueue *>(queue));
    void *thrower = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ThrowEvent, IID_IThrowEvent, &thrower);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot instantiate IThrowEvent instance: %!STATUS!", status);
        return status;
    }
    m_Thrower = static_cast<IThrowEvent *>(thrower);
    return STATUS_SUCCESS;
}

NTSTATUS EventTimerSource::SetConfiguration(const void *config, SIZE_T size)
{
    EVENT_TIMER_CONFIG parsed;
    const NTSTATUS status = ParseEventTimerConfiguration(config, size, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(m_Lock);
    DisarmAll();
    m_Config = parsed;
    m_Configured = true;
    if (m_Started) {
        ArmTimers();
    }
    return STATUS_SUCCESS;
}

void EventTimerSource::ArmTimers()
{
    for (ULONG i = 0; i < m_Config.TimerCount; ++i) {
        Slot &slot = m_Timers[i];
        slot.Entry = m_Config.Timers[i];
        slot.PeriodMs.store(slot.Entry.PeriodMs);
        NTSTATUS status = m_Queue->CreateWorkItem(&Fire, nullptr, &slot, &slot.Item);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item of event timer %x: %!STATUS!", slot.Entry.EventId,
                     status);
            slot.Item = nullptr;
            continue;
        }
        status = m_Queue->ActivateWorkItem(slot.Item, slot.Entry.FirstDelayMs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate event timer %x: %!STATUS!", slot.Entry.EventId, status);
            m_Queue->DeleteWorkItem(slot.Item);
            slot.Item = nullptr;
        }
    }
}

void EventTimerSource::DisarmAll()
{
    // DeleteWorkItem waits for a run under way, and Fire takes no lock of
    // ours, so holding m_Lock here cannot deadlock.
    for (Slot &slot : m_Timers) {
        if (slot.Item != nullptr) {
            m_Queue->DeleteWorkItem(slot.Item);
            slot.Item = nullptr;
        }
    }
    for (Slot &slot : m_Answers) {
        if (slot.Item != nullptr) {
            m_Queue->DeleteWorkItem(slot.Item);
            slot.Item = nullptr;
        }
    }
}

void EventTimerSource::Fire(WORK_ITEM_HANDLE handle, void *context)
{
    auto *slot = static_cast<Slot *>(context);
    EventTimerSource *self = slot->Owner;
    const ULONG period = slot->PeriodMs.load();
    if (period != 0) {
        // Re-armed first, so a slow throw does not stretch the period.
        const NTSTATUS status = self->m_Queue->ActivateWorkItem(handle, period);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot re-arm event timer %x: %!STATUS!", slot->Entry.EventId, status);
        }
    }
    const ULONG64 value = slot->Entry.FieldValue;
    const THROW_EVENT_FIELD field{static_cast<USHORT>(slot->Entry.FieldId), &value};
    const THROW_EVENT_FIELD_LIST fields{&field, slot->Entry.FieldId != 0 ? 1u : 0u};
    const NTSTATUS status = self->m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, slot->Entry.EventId, &fields);
    if (NT_SUCCESS(status)) {
        slot->Throws.fetch_add(1);
    }
}

void EventTimerSource::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    std::lock_guard lock(m_Lock);
    for (ULONG i = 0; i < m_Config.RequestCount; ++i) {
        if ((m_Config.Requests[i].RequestEventId & 0xFFFF) == type) {
            OnTimerRequest(m_Config.Requests[i], i, event);
            return;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event to EventTimerSource: %08x", event->GetEventId());
}

void EventTimerSource::OnTimerRequest(const EVENT_TIMER_REQUEST_ENTRY &request, ULONG index, IEvent *event)
{
    Slot &slot = m_Answers[index];
    ULONG64 enable = 1;
    if (request.EnableFieldId != 0) {
        (void)ReadFlag(event, request.EnableFieldId, &enable);
    }
    if (enable == 0) {
        if (slot.Item != nullptr) {
            m_Queue->DeleteWorkItem(slot.Item);
            slot.Item = nullptr;
        }
        return;
    }
    ULONG64 interval = 0;
    if (!ReadU64(event, request.IntervalFieldId, &interval) || interval == 0 || interval > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timer request %08x without a usable interval", event->GetEventId());
        return;
    }
    if (!m_Started) {
        // Answers run only with the bus; the request comes again after a start.
        return;
    }
    if (slot.Item != nullptr) {
        m_Queue->DeleteWorkItem(slot.Item);
        slot.Item = nullptr;
    }
    slot.Entry =
        EVENT_TIMER_ENTRY{request.AnswerEventId, static_cast<ULONG>(interval), static_cast<ULONG>(interval), 0, 0};
    slot.PeriodMs.store(static_cast<ULONG>(interval));
    NTSTATUS status = m_Queue->CreateWorkItem(&Fire, nullptr, &slot, &slot.Item);
    if (NT_SUCCESS(status)) {
        status = m_Queue->ActivateWorkItem(slot.Item, static_cast<ULONG>(interval));
        if (!NT_SUCCESS(status)) {
            m_Queue->DeleteWorkItem(slot.Item);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot arm the answer %x to a timer request: %!STATUS!", request.AnswerEventId,
                 status);
        slot.Item = nullptr;
    }
}

NTSTATUS EventTimerSource::OnStart()
{
    std::lock_guard lock(m_Lock);
    m_Started = true;
    if (m_Configured) {
        ArmTimers();
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventTimerSource::OnStop()
{
    std::lock_guard lock(m_Lock);
    m_Started = false;
    DisarmAll();
    return STATUS_SUCCESS;
}

ULONG64 EventTimerSource::GetTimerThrowsForTest(ULONG index) const
{
    return index < EVENT_TIMER_MAX_TIMERS ? m_Timers[index].Throws.load() : 0;
}

ULONG64 EventTimerSource::GetAnswerThrowsForTest(ULONG index) const
{
    return index < EVENT_TIMER_MAX_REQUESTS ? m_Answers[index].Throws.load() : 0;
}

NTSTATUS CreateEventTimerSourceInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<EventTimerSource, CLID_EventTimerSource>(context, object);
}
