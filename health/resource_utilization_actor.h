#pragma once
// ResourceUtilizationActor (class 0x4000459): on a request of type 1667 it
// samples the host (ISystemInfo) and the sensor process (ISensorProcessInfo);
// for poll type 1 it then reports both, as ResourceUtilization and
// SensorProcessResourceUtilization. It keeps no timer: the requests set the
// rhythm, and they must reach it one at a time (the samples share
// accumulators that a report empties). Its telemetry view (41000) is the
// process figures' controller, so they sit under "QVT/EventBus/SensorProcess/".

#include "core/event_components.h"
#include "core/object.h"
#include "health/sensor_process_info.h"

inline constexpr ULONG CLID_ResourceUtilizationActor = 0x4000459;
inline constexpr USHORT RESOURCE_UTILIZATION_REQUEST_TYPE = 1667;

class ISystemInfo;

class ResourceUtilizationActor : public ObjectBase, public IEventReceiver {
public:
    explicit ResourceUtilizationActor(ComponentContext *context) : ObjectBase(context) {}
    ~ResourceUtilizationActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    NTSTATUS TakeSample();
    NTSTATUS ReportHost(IEventBus *bus);
    NTSTATUS ReportSensorProcess(IEventBus *bus);

    ISensorProcessInfo *m_ProcessInfo = nullptr;
    ISystemInfo *m_SystemInfo = nullptr;
};

NTSTATUS CreateResourceUtilizationActorInstance(ComponentContext *context, IObject **object);
