// Resource utilisation requests; see resource_utilization_actor.h.

#include "health/resource_utilization_actor.h"

#include <time.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "visibility/host/system_info.h"

namespace {

constexpr ULONG64 kFiletimeUnixOffset = 116444736000000000ull;

ULONG64 EventTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           kFiletimeUnixOffset;
}

} // namespace

ResourceUtilizationActor::~ResourceUtilizationActor()
{
    ReleaseInterface(m_ProcessInfo);
    ReleaseInterface(m_SystemInfo);
}

NTSTATUS ResourceUtilizationActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ITelemetryController:
        // The process figures' controller: the bus registers this actor, not
        // the singleton it drives, and attaches it as "SensorProcess".
        if (m_ProcessInfo != nullptr) {
            return m_ProcessInfo->QueryInterface(IID_ITelemetryController, object);
        }
        return RefuseInterface(object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS ResourceUtilizationActor::Initialize()
{
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemInfo, IID_ISystemInfo, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate ISystemInfo: %!STATUS!", status);
        m_SystemInfo = nullptr;
        return status;
    }
    m_SystemInfo = static_cast<ISystemInfo *>(view);
    view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_SensorProcessInfo, IID_ISensorProcessInfo, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate ISensorProcessInfo: %!STATUS!", status);
        m_ProcessInfo = nullptr;
        return status;
    }
    m_ProcessInfo = static_cast<ISensorProcessInfo *>(view);
    return STATUS_SUCCESS;
}

void ResourceUtilizationActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type != RESOURCE_UTILIZATION_REQUEST_TYPE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ResourceUtilizationActor got unexpected event: %u", type);
        return;
    }
    const auto *pollType = static_cast<const USHORT *>(event->GetFieldData(FIELD_RESOURCE_POLL_TYPE));
    if (pollType == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ResourceUtilizationActor got request without poll type");
        return;
    }
    switch (*pollType) {
    case 0:
        TakeSample();
        return;
    case 1: {
        TakeSample();
        IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
        NTSTATUS status = ReportHost(bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute and throw ResourceUtilization: %!STATUS!", status);
        }
        status = ReportSensorProcess(bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute and throw SensorProcessResourceUtilization event: %!STATUS!",
                     status);
        }
        return;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "ResourceUtilizationActor got request with unknown poll type (%d)",
                 static_cast<int>(*pollType));
        return;
    }
}

NTSTATUS ResourceUtilizationActor::TakeSample()
{
    NTSTATUS status = m_SystemInfo->SampleMemoryUsage();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SampleMemoryUsage failed for SystemInfo: %!STATUS!", status);
    }
    status = m_SystemInfo->SampleCPUUsage();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SampleCPUUsage failed for SystemInfo: %!STATUS!", status);
    }
    status = m_ProcessInfo->CollectSample();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CollectSample failed for SensorProcessInfo: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ResourceUtilizationActor::ReportHost(IEventBus *bus)
{
    ULONG averageMemory = 0;
    ULONG maxMemory = 0;
    NTSTATUS status = m_SystemInfo->GetAverageAndMaxMemoryUsage(&averageMemory, &maxMemory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAverageAndMaxMemoryUsage failed for SystemInfo: %!STATUS!", status);
        return status;
    }
    ULONG averageCpu = 0;
    ULONG maxCpu = 0;
    status = m_SystemInfo->GetAverageAndMaxCPUUsage(&averageCpu, &maxCpu);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAverageAndMaxCPUUsage failed for SystemInfo: %!STATUS!", status);
        return status;
    }
    m_SystemInfo->UpdateUsageCounters(averageMemory, maxMemory, averageCpu, maxCpu);
    const ULONG64 time = EventTime();
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(m_Context, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed for SystemInfo: %!STATUS!", status);
    } else {
        IEvent *event = nullptr;
        status = populate->FastPopulate(EVENT_RESOURCE_UTILIZATION, bus, &event, ULONG{FIELD_AVERAGE_HOST_MEMORY},
                                        &averageMemory, ULONG{FIELD_MAX_HOST_MEMORY}, &maxMemory,
                                        ULONG{FIELD_AVERAGE_HOST_CPU}, &averageCpu, ULONG{FIELD_MAX_HOST_CPU}, &maxCpu,
                                        ULONG{FIELD_CONTEXT_TIME_STAMP}, &time, ULONG{0});
        if (!NT_SUCCESS(status) || event == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed for SystemInfo: %!STATUS!", status);
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        } else {
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        }
        populate->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw ResourceUtilization: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ResourceUtilizationActor::ReportSensorProcess(IEventBus *bus)
{
    ULONG64 pss[3] = {};
    USHORT cpu[3] = {};
    NTSTATUS status = m_ProcessInfo->GetProcessStats(&pss[0], &pss[1], &pss[2], &cpu[0], &cpu[1], &cpu[2]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get stats from SensorProcessInfo: %!STATUS!", status);
        return status;
    }
    ULONG64 memory[6] = {};
    USHORT cgroupCpu[3] = {};
    status = m_ProcessInfo->GetCgroupStats(&memory[0], &memory[1], &memory[2], &memory[3], &memory[4], &memory[5],
                                           &cgroupCpu[0], &cgroupCpu[1], &cgroupCpu[2]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor cgroup memory and CPU usage stats: %!STATUS!.", status);
    }
    UCHAR abnormal = 0;
    LONG64 hostUptime = 0;
    ULONG64 sensorUptime = 0;
    status = m_ProcessInfo->GetUptime(&abnormal, &hostUptime, &sensorUptime);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve sensor process startup info: %!STATUS!", status);
    }
    ULONG descriptors = 0;
    status = m_ProcessInfo->GetOpenFileCount(&descriptors);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor process file descriptors count: %!STATUS!", status);
    }
    ULONG64 io[3] = {};
    status = m_ProcessInfo->GetDiskIoCounters(&io[0], &io[1], &io[2]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor process disk io usage: %!STATUS!", status);
    }
    const ULONG64 time = EventTime();
    const ULONG64 host = hostUptime > 0 ? static_cast<ULONG64>(hostUptime) : 0;
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(m_Context, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed for SensorProcessInfo: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SensorProcessResourceUtilization: %!STATUS!", status);
        return status;
    }
    // Without cgroup statistics the cgroup fields stay out (null values).
    const bool cgroup = m_ProcessInfo->HasCgroupStats();
    const auto c64 = [cgroup](ULONG64 *value) -> ULONG64 * { return cgroup ? value : nullptr; };
    const auto c16 = [cgroup](USHORT *value) -> USHORT * { return cgroup ? value : nullptr; };
    IEvent *event = nullptr;
    status = populate->FastPopulate(
        EVENT_SENSOR_PROCESS_RESOURCE_UTILIZATION, bus, &event, ULONG{FIELD_AVERAGE_SENSOR_PSS}, &pss[0],
        ULONG{FIELD_MAX_SENSOR_PSS}, &pss[1], ULONG{FIELD_CURRENT_SENSOR_PSS}, &pss[2], ULONG{FIELD_AVERAGE_SENSOR_CPU},
        &cpu[0], ULONG{FIELD_MAX_SENSOR_CPU}, &cpu[1], ULONG{FIELD_CURRENT_SENSOR_CPU}, &cpu[2],
        ULONG{FIELD_AVERAGE_CGROUP_MEMORY}, c64(&memory[0]), ULONG{FIELD_MAX_CGROUP_MEMORY}, c64(&memory[1]),
        ULONG{FIELD_CURRENT_CGROUP_MEMORY}, c64(&memory[2]), ULONG{FIELD_AVERAGE_CGROUP_WORKING_SET}, c64(&memory[3]),
        ULONG{FIELD_MAX_CGROUP_WORKING_SET}, c64(&memory[4]), ULONG{FIELD_CURRENT_CGROUP_WORKING_SET}, c64(&memory[5]),
        ULONG{FIELD_AVERAGE_CGROUP_CPU}, c16(&cgroupCpu[0]), ULONG{FIELD_MAX_CGROUP_CPU}, c16(&cgroupCpu[1]),
        ULONG{FIELD_CURRENT_CGROUP_CPU}, c16(&cgroupCpu[2]), ULONG{FIELD_SENSOR_ABNORMALLY_TERMINATED}, &abnormal,
        ULONG{FIELD_SYSTEM_UPTIME}, &host, ULONG{FIELD_SENSOR_UPTIME}, &sensorUptime, ULONG{FIELD_CONTEXT_TIME_STAMP},
        &time, ULONG{FIELD_SENSOR_OPEN_FILES}, &descriptors, ULONG{FIELD_SENSOR_READ_BYTES}, &io[0],
        ULONG{FIELD_SENSOR_WRITE_BYTES}, &io[1], ULONG{FIELD_SENSOR_CANCELLED_WRITE_BYTES}, &io[2], ULONG{0});
    if (!NT_SUCCESS(status) || event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed for SensorProcessInfo: %!STATUS!", status);
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SensorProcessResourceUtilization: %!STATUS!", status);
    } else {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    }
    populate->Release();
    return status;
}

NTSTATUS CreateResourceUtilizationActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<ResourceUtilizationActor>(context, object);
}
