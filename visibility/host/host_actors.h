#pragma once
// The small host actors: the system capacity answer (0x4000450), disk
// capacity and storage usage (0x400045A), the notice of an abnormal end of
// the previous run (0x4000402), two actors that take events and do nothing
// (0x4000496, a singleton, and 0x40004D6) and the filter that lets every
// event pass (0x20003E9).

#include "core/event_components.h"
#include "core/hardware_property.h"
#include "core/object.h"
#include "visibility/host/system_info.h"

inline constexpr ULONG CLID_SystemCapacityActor = 0x4000450;
inline constexpr ULONG CLID_DiskCapacityActor = 0x400045A;
inline constexpr ULONG CLID_AbnormalTerminationNotificationActor = 0x4000402;
inline constexpr ULONG CLID_IdleActor = 0x4000496;
inline constexpr ULONG CLID_IdleActor2 = 0x40004D6;
inline constexpr ULONG CLID_PassAllEventFilter = 0x20003E9;

// Answers SystemCapacityRequest (1452) with SystemCapacity: on every forced
// request, and on a routine one only when memory or processor counts moved.
class SystemCapacityActor final : public Actor {
public:
    explicit SystemCapacityActor(ComponentContext *context) : Actor(context) {}

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Builds the event from the properties; nothing partial on failure.
    static NTSTATUS BuildSystemCapacityEvent(IEventBus *bus, IHardwareProperty *hardware, IEvent **event);

    // A test's hardware properties in place of the class-id ones (not owned).
    void SetHardwarePropertyForTest(IHardwareProperty *hardware) { m_TestHardware = hardware; }

private:
    IHardwareProperty *m_TestHardware = nullptr;
};

// Disk capacity polls (1696) and storage usage requests (2127) over
// ISystemInfo; a routine poll reports only what changed.
class DiskCapacityActor final : public Actor {
public:
    explicit DiskCapacityActor(ComponentContext *context) : Actor(context) {}
    ~DiskCapacityActor() override;

    NTSTATUS Initialize();
    // A test's system information in place of the class-id one (a reference is taken).
    void InitializeForTest(ISystemInfo *info);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    void HandlePoll(IEventBus *bus, IEvent *event);
    void HandleStorageUsage(IEventBus *bus);
    NTSTATUS BuildDiskCapacityEvent(IEventBus *bus, IEvent **event);

    ISystemInfo *m_Info = nullptr;
    ULONG m_TotalGiB = 0;
    ULONG m_DiskCount = 0;
    UNICODE_STRING m_DiskInfo{};
};

// What the crash record said at start.
struct SENSOR_CRASH_FACTS {
    ULONG State; // CRASH_BOOT_STATE_*
    ULONG Count;
    LONG Reason;
};
using SensorCrashFactsRoutine = SENSOR_CRASH_FACTS (*)();
// Tests: replace where the facts come from (null restores the sensor's record).
void SetSensorCrashFactsForTest(SensorCrashFactsRoutine routine);

// On each configuration load (170), tells the cloud when the previous run
// ended without an orderly stop.
class AbnormalTerminationNotificationActor final : public Actor {
public:
    explicit AbnormalTerminationNotificationActor(ComponentContext *context) : Actor(context) {}
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
};

class IdleActor : public Actor {
public:
    explicit IdleActor(ComponentContext *context) : Actor(context) {}
    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *, ULONG) override {}
};

class IdleActor2 final : public Actor {
public:
    explicit IdleActor2(ComponentContext *context) : Actor(context) {}
    NTSTATUS Initialize() { return STATUS_SUCCESS; }
    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *, ULONG) override {}
};

class PassAllEventFilter final : public SharedObjectBase, public IEventFilter {
public:
    explicit PassAllEventFilter(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    UCHAR Filter(const EVENT_DISPATCH_INFO *, IEvent *) override { return TRUE; }
};

NTSTATUS CreateSystemCapacityActorInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateDiskCapacityActorInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateAbnormalTerminationNotificationActorInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateIdleActorInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateIdleActor2Instance(ComponentContext *context, IObject **object);
NTSTATUS CreatePassAllEventFilterInstance(ComponentContext *context, IObject **object);
