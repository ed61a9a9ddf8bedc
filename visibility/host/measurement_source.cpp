// The system measurement source and its one event.

#define QV_TRACE_FACILITY 14

#include "visibility/host/measurement_source.h"

#include <sys/sysinfo.h>
#include <time.h>

#include <atomic>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "core/uid_state.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"
#include "sensor/state/backend.h"

namespace {

// Written by the dispatch thread, read by the queue thread.
std::atomic<ULONG> g_IntervalMs{SYSTEM_MEASUREMENT_DAILY_MS};
// The identity service handed over by the configuration, held only to be
// released with the source.
std::atomic<IObject *> g_UidState{nullptr};

constexpr USHORT kBusInitializationType = 294;
// The kernel-module build's request for the statistics at once.
constexpr USHORT kMeasurementRequestType = 1648;
constexpr ULONG kFastRateParameter = 1;

} // namespace

NTSTATUS ThrowSystemMeasurementStats(ComponentContext *context)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    if (bus->IsEventNeeded(EVENT_SYSTEM_MEASUREMENT_STATS) != STATUS_EVENT_NEEDED) {
        bus->Release();
        return STATUS_SUCCESS;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const ULONG64 uptime = now.tv_sec > 0 ? static_cast<ULONG64>(now.tv_sec) : 0;
    // A failed sysinfo sends zeros rather than whatever the record held.
    struct sysinfo info {};
    ULONG processes = 0;
    ULONG64 totalRam = 0;
    ULONG64 freeRam = 0;
    if (sysinfo(&info) == 0) {
        processes = info.procs;
        totalRam = static_cast<ULONG64>(info.totalram) * info.mem_unit;
        freeRam = static_cast<ULONG64>(info.freeram) * info.mem_unit;
    } else {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "sysinfo() failed: %!ERRNO!", errno);
        }
    }
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_SYSTEM_MEASUREMENT_STATS, bus, &event, ULONG{FIELD_SYSTEM_UPTIME}, &uptime,
                                    ULONG{FIELD_PROCESS_COUNT}, &processes, ULONG{FIELD_TOTAL_PHYSICAL_MEMORY},
                                    &totalRam, ULONG{FIELD_FREE_PHYSICAL_MEMORY}, &freeRam, ULONG{0});
    if (!NT_SUCCESS(status) || event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate SystemMeasurementStats: %!STATUS!", status);
    } else {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    }
    populate->Release();
    bus->Release();
    return status;
}

ULONG GetSystemMeasurementIntervalForTest() { return g_IntervalMs.load(); }
void ResetSystemMeasurementIntervalForTest() { g_IntervalMs.store(SYSTEM_MEASUREMENT_DAILY_MS); }

SystemMeasurementSource::~SystemMeasurementSource()
{
    if (m_Queue != nullptr) {
        if (m_Item != nullptr) {
            m_Queue->DeleteWorkItem(m_Item);
        }
        m_Queue->Release();
    }
    if (IObject *uid = g_UidState.exchange(nullptr)) {
        uid->Release();
    }
}

NTSTATUS SystemMeasurementSource::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SystemMeasurementSource::Initialize()
{
    void *queue = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue for Counter Event: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(static_cast<IWorkQueue *>(queue));
    return STATUS_SUCCESS;
}

NTSTATUS SystemMeasurementSource::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_UidState || interfaceId != IID_IUidState) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *offered = static_cast<IObject *>(static_cast<IUidState *>(interfacePointer));
    IObject *held = g_UidState.load();
    if (held == offered) {
        return STATUS_SUCCESS;
    }
    if (held != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got new UidState interface and don't know what to do");
        return STATUS_INVALID_PARAMETER;
    }
    offered->AddRef();
    g_UidState.store(offered);
    return STATUS_SUCCESS;
}

void SystemMeasurementSource::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG cookie)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == kMeasurementRequestType && GetRunningSensorBuild() == SENSOR_BUILD_KERNEL) {
        (void)ThrowSystemMeasurementStats(GetContext());
        return;
    }
    if (type != kBusInitializationType) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event to SystemMeasurementSource: %08x", event->GetEventId());
        return;
    }
    if (cookie == kFastRateParameter) {
        g_IntervalMs.store(SYSTEM_MEASUREMENT_FAST_MS);
    }
}

void SystemMeasurementSource::Measure(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<SystemMeasurementSource *>(context);
    const NTSTATUS status = self->m_Queue->ActivateWorkItem(handle, g_IntervalMs.load());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate Counter Event work item in callback: %!STATUS!", status);
        return;
    }
    ThrowSystemMeasurementStats(self->m_Context);
}

NTSTATUS SystemMeasurementSource::OnStart()
{
    NTSTATUS status = m_Queue->CreateWorkItem(&Measure, nullptr, this, &m_Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Counter Event work item: %!STATUS!", status);
        m_Item = nullptr;
        return status;
    }
    status = m_Queue->ActivateWorkItem(m_Item, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate Counter Event work item in start: %!STATUS!", status);
        m_Queue->DeleteWorkItem(m_Item);
        m_Item = nullptr;
    }
    return status;
}

NTSTATUS SystemMeasurementSource::OnStop()
{
    if (m_Item != nullptr) {
        m_Queue->DeleteWorkItem(m_Item);
        m_Item = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateSystemMeasurementSourceInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SystemMeasurementSource, CLID_SystemMeasurementSource>(context, object);
}
