#pragma once
// SystemMeasurementSource (class 0x45F): throws SystemMeasurementStats with
// the host's uptime, process count and memory once at start and then at an
// interval on the shared passive work queue: daily, or every five seconds
// once a BusInitialization registration with parameter 1 asks for it.

#include "core/event_components.h"
#include "core/object.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_SystemMeasurementSource = 0x45F;
inline constexpr ULONG SYSTEM_MEASUREMENT_DAILY_MS = 86400000;
inline constexpr ULONG SYSTEM_MEASUREMENT_FAST_MS = 5000;

class IWorkQueueObject;

// Measures and throws one event on the context's active bus; nothing is
// built when no receiver needs it.
NTSTATUS ThrowSystemMeasurementStats(ComponentContext *context);
// The current interval in milliseconds.
ULONG GetSystemMeasurementIntervalForTest();
void ResetSystemMeasurementIntervalForTest();

class SystemMeasurementSource : public ObjectBase,
                                public IEventReceiver,
                                public EventSource,
                                public IInterfaceReceiver {
public:
    explicit SystemMeasurementSource(ComponentContext *context) : ObjectBase(context) {}
    ~SystemMeasurementSource() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    // Accepts the identity service once (the same pointer again is fine).
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;

private:
    static void Measure(WORK_ITEM_HANDLE handle, void *context);

    IWorkQueueObject *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_Item = nullptr;
};

NTSTATUS CreateSystemMeasurementSourceInstance(ComponentContext *context, IObject **object);
