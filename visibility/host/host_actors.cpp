// The small host actors: system capacity, disk capacity and storage usage,
// the abnormal-end notice, the idle actors and the pass-all filter.

#define QV_TRACE_FACILITY 14

#include "visibility/host/host_actors.h"

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/crash_loop_guard.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/state/state_records.h"

namespace {

constexpr USHORT kSystemCapacityRequest = QvEventNumber(EVENT_SYSTEM_CAPACITY_REQUEST);
constexpr USHORT kDiskCapacityPoll = QvEventNumber(EVENT_DISK_CAPACITY_POLL);
constexpr USHORT kStorageUsageRequest = QvEventNumber(EVENT_STORAGE_USAGE_REQUEST);
constexpr USHORT kConfigurationLoaded = QvEventNumber(EVENT_CONFIGURATION_LOADED);

constexpr ULONG64 kFeatureMaskNotRead = 0xCAFEBABEDEADBEEFull;

SENSOR_CRASH_FACTS SensorRecordCrashFacts()
{
    return SENSOR_CRASH_FACTS{GetSensorCrashBootState(), GetVersionCrashCount(),
                              static_cast<LONG>(GetPreviousCleanStopMark())};
}

SensorCrashFactsRoutine g_CrashFacts = &SensorRecordCrashFacts;

// Logs the step's message and hands the status on.
NTSTATUS Check(NTSTATUS status, const char *message)
{
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s: %!STATUS!", message, status);
    }
    return status;
}

} // namespace

void SetSensorCrashFactsForTest(SensorCrashFactsRoutine routine)
{
    g_CrashFacts = routine != nullptr ? routine : &SensorRecordCrashFacts;
}

// ---- System capacity ---------------------------------------------------------

void SystemCapacityActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if ((event->GetEventId() & 0xFFFF) != kSystemCapacityRequest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemCapacityActor got unexpected event: %u", event->GetEventId());
        return;
    }
    IHardwareProperty *hardware = m_TestHardware;
    if (hardware == nullptr) {
        void *object = nullptr;
        const NTSTATUS status =
            ComponentContextOps.CreateInstance(m_Context, CLID_HwFeatureManager, IID_IHardwareProperty, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create IHardwareProperty: %!STATUS!", status);
            return;
        }
        hardware = static_cast<IHardwareProperty *>(object);
    } else {
        hardware->AddRef();
    }
    UCHAR changed = 0;
    NTSTATUS status = hardware->CheckVariableProperties(&changed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to check for variable properties: %!STATUS!", status);
    } else if (const auto *pollType = static_cast<const USHORT *>(event->GetFieldData(FIELD_POLL_TYPE));
               pollType == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemCapacityActor got request without poll type");
    } else if (*pollType != 0 || changed != 0) {
        IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
        IEvent *capacity = nullptr;
        status = bus != nullptr ? BuildSystemCapacityEvent(bus, hardware, &capacity) : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BuildSystemCapacityEvent() failed: %!STATUS!", status);
        } else {
            ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, capacity);
        }
    }
    hardware->Release();
}

NTSTATUS SystemCapacityActor::BuildSystemCapacityEvent(IEventBus *bus, IHardwareProperty *hardware, IEvent **event)
{
    *event = nullptr;
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed: %!STATUS!", status);
        return status;
    }
    const void *values[10] = {};
    HW_PROPERTY_REQUEST requests[10] = {
        {HW_PROPERTY_PACKAGE_COUNT, &values[0], 8, 0},
        {HW_PROPERTY_CORE_COUNT, &values[1], 8, 0},
        {HW_PROPERTY_LOGICAL_COUNT, &values[2], 8, 0},
        {HW_PROPERTY_TOTAL_MEMORY, &values[3], 8, 0},
        {19, &values[4], 4, 0},
        {37, &values[5], 8, 0},
        {38, &values[6], sizeof(UNICODE_STRING), 0},
        {20, &values[7], 8, 0},
        {24, &values[8], 4, 0},
        {39, &values[9], 8, 0},
    };
    status = hardware->GetProperties(10, requests);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get system capacity hardware properties: %!STATUS!", status);
        populate->Release();
        return status;
    }
    auto u64 = [&](int i) { return *static_cast<const ULONG64 *>(values[i]); };
    auto i32 = [&](int i) { return *static_cast<const LONG *>(values[i]); };
    status =
        Check(populate->InitializeEvent(EVENT_SYSTEM_CAPACITY, bus), "Failed to set event type for SystemCapacity");
    const ULONG64 packages = u64(0);
    const ULONG64 cores = u64(1);
    const ULONG logical = static_cast<ULONG>(u64(2));
    if (NT_SUCCESS(status) && packages != 0 && cores != 0 && logical != 0) {
        status = populate->SetFieldData(FIELD_PROCESSOR_PACKAGE_COUNT, &packages);
        status = NT_SUCCESS(status) ? populate->SetFieldData(FIELD_PROCESSOR_CORE_COUNT, &cores) : status;
        status = NT_SUCCESS(status) ? populate->SetFieldData(FIELD_CPU_PRESENT_COUNT, &logical) : status;
        status = Check(status, "Failed to set event's processor count data");
    }
    const ULONG64 memory = u64(3);
    if (NT_SUCCESS(status) && memory != 0) {
        status =
            Check(populate->SetFieldData(FIELD_TOTAL_PHYSICAL_MEMORY, &memory), "Failed to set event's memory data");
    }
    const LONG vendor = i32(4);
    if (NT_SUCCESS(status) && vendor != -1) {
        status =
            Check(populate->SetFieldData(FIELD_PROCESSOR_VENDOR, &vendor), "Failed to set event's CPU vendor data");
    }
    const ULONG64 speed = u64(5);
    if (NT_SUCCESS(status) && speed != 0) {
        status = Check(populate->SetFieldData(FIELD_PROCESSOR_SPEED_MHZ, &speed),
                       "Failed to set event's CPU clock speed data");
    }
    const auto *name = static_cast<const UNICODE_STRING *>(values[6]);
    if (NT_SUCCESS(status) && name->Buffer != nullptr) {
        status =
            Check(populate->SetFieldData(FIELD_PROCESSOR_NAME, name), "Failed to set event's CPU processor name data");
    }
    const ULONG64 mask = u64(7);
    if (NT_SUCCESS(status) && mask != kFeatureMaskNotRead) {
        status = Check(populate->SetFieldData(FIELD_PROCESSOR_FEATURE_MASK, &mask),
                       "Failed to set event's CPU feature mask data");
    }
    const LONG signature = i32(8);
    if (NT_SUCCESS(status) && signature != -1) {
        status = Check(populate->SetFieldData(FIELD_PROCESSOR_SIGNATURE, &signature),
                       "Failed to set event's CPU signature data");
    }
    const ULONG64 extended = u64(9);
    if (NT_SUCCESS(status) && extended != 0) {
        status = Check(populate->SetFieldData(FIELD_PROCESSOR_VENDOR_EXTENDED, &extended),
                       "Failed to set event's CPU vendor extended data");
    }
    if (NT_SUCCESS(status)) {
        status = Check(populate->CompleteEvent(event, COMPLETE_EVENT_REPORT), "Could not complete populateEvent");
    }
    populate->Release();
    return status;
}

// ---- Disk capacity and storage usage -------------------------------------------

DiskCapacityActor::~DiskCapacityActor()
{
    if (m_DiskInfo.Buffer != nullptr) {
        RtlFreeUnicodeString(&m_DiskInfo);
    }
    ReleaseInterface(m_Info);
}

NTSTATUS DiskCapacityActor::Initialize()
{
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemInfo, IID_ISystemInfo, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate ISystemInfo: %!STATUS!", status);
        return status;
    }
    m_Info = static_cast<ISystemInfo *>(object);
    return STATUS_SUCCESS;
}

void DiskCapacityActor::InitializeForTest(ISystemInfo *info)
{
    info->AddRef();
    m_Info = info;
}

void DiskCapacityActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (bus == nullptr || (type != kDiskCapacityPoll && type != kStorageUsageRequest)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DiskCapacityActor got unexpected event: %u", event->GetEventId());
        return;
    }
    if (type == kDiskCapacityPoll) {
        HandlePoll(bus, event);
    } else {
        HandleStorageUsage(bus);
    }
}

void DiskCapacityActor::HandlePoll(IEventBus *bus, IEvent *event)
{
    const auto *pollType = static_cast<const USHORT *>(event->GetFieldData(FIELD_POLL_TYPE));
    if (pollType == nullptr) {
        return;
    }
    if (*pollType > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DiskCapacityActor got request with unknown poll type");
        return;
    }
    ULONG totalGiB = 0;
    ULONG diskCount = 0;
    NTSTATUS status = m_Info->GetDiskInformation(&totalGiB, &diskCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetDiskInformation failed: %!STATUS!", status);
        return;
    }
    UNICODE_STRING info{};
    status = m_Info->GetIndividualDiskInfo(&info);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetIndividualDiskInfo() failed : %!STATUS!", status);
        return;
    }
    bool report = totalGiB != m_TotalGiB || diskCount != m_DiskCount || *pollType == 1;
    if (!report) {
        const UNICODE_STRING empty{};
        report = !RtlEqualUnicodeString(info.Buffer != nullptr ? &info : &empty,
                                        m_DiskInfo.Buffer != nullptr ? &m_DiskInfo : &empty, FALSE);
    }
    if (!report) {
        if (info.Buffer != nullptr) {
            RtlFreeUnicodeString(&info);
        }
        return;
    }
    m_TotalGiB = totalGiB;
    m_DiskCount = diskCount;
    if (m_DiskInfo.Buffer != nullptr) {
        RtlFreeUnicodeString(&m_DiskInfo);
    }
    m_DiskInfo = info;
    IEvent *capacity = nullptr;
    status = BuildDiskCapacityEvent(bus, &capacity);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BuildDiskCapacityEvent() failed: %!STATUS!", status);
        return;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, capacity);
}

NTSTATUS DiskCapacityActor::BuildDiskCapacityEvent(IEventBus *bus, IEvent **event)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed: %!STATUS!", status);
        return status;
    }
    status = Check(populate->InitializeEvent(EVENT_DISK_CAPACITY, bus), "Failed to set event type for DiskCapacity");
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_TOTAL_DISK_SIZE_GI_B, &m_TotalGiB);
        status = NT_SUCCESS(status) ? populate->SetFieldData(FIELD_DISK_COUNT, &m_DiskCount) : status;
        status = Check(status, "Failed to set the disks counts data of the event ");
    }
    if (NT_SUCCESS(status) && m_DiskInfo.Buffer != nullptr) {
        status = Check(populate->SetFieldData(FIELD_INDIVIDUAL_DISK_INFO, &m_DiskInfo),
                       "Failed to set the individual disk information data");
    }
    if (NT_SUCCESS(status)) {
        status = Check(populate->CompleteEvent(event, COMPLETE_EVENT_REPORT), "Could not complete populateEvent");
    }
    populate->Release();
    return status;
}

void DiskCapacityActor::HandleStorageUsage(IEventBus *bus)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed (%!STATUS!)", status);
        return;
    }
    UNICODE_STRING usage{};
    status = m_Info->GetStorageUsageInfo(&usage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetStorageUsageInfo() failed (%!STATUS!)", status);
        populate->Release();
        return;
    }
    IEvent *event = nullptr;
    status =
        populate->FastPopulate(EVENT_STORAGE_USAGE, bus, &event, ULONG{FIELD_STORAGE_USAGE_INFO}, &usage, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate() failed (%!STATUS!)", status);
    } else {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    }
    if (usage.Buffer != nullptr) {
        RtlFreeUnicodeString(&usage);
    }
    populate->Release();
}

// ---- Abnormal end of the previous run ---------------------------------------------

void AbnormalTerminationNotificationActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if ((event->GetEventId() & 0xFFFF) != kConfigurationLoaded) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported event type %u", event->GetEventId());
        return;
    }
    const SENSOR_CRASH_FACTS facts = g_CrashFacts();
    if (facts.State != CRASH_BOOT_STATE_AFTER_REBOOT && facts.State != CRASH_BOOT_STATE_SAME_BOOT) {
        return;
    }
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    const UCHAR rebooted = facts.State == CRASH_BOOT_STATE_AFTER_REBOOT ? 1 : 0;
    const NTSTATUS status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_ABNORMAL_TERMINATION_NOTIFICATION, bus, ULONG{FIELD_VERSION_CRASH_COUNT},
        &facts.Count, ULONG{FIELD_HOST_REBOOTED}, &rebooted, ULONG{FIELD_CRASH_REASON}, &facts.Reason, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to throw AbnormalTerminationNotification: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send Abnormal Termination Notification");
    }
}

// ---- Idle actors and the pass-all filter -----------------------------------------

NTSTATUS PassAllEventFilter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventFilter:
        return GiveInterface(static_cast<IEventFilter *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS CreateSystemCapacityActorInstance(ComponentContext *context, IObject **object)
{
    return CreatePlain<SystemCapacityActor>(context, object);
}
NTSTATUS CreateDiskCapacityActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<DiskCapacityActor>(context, object);
}
NTSTATUS CreateAbnormalTerminationNotificationActorInstance(ComponentContext *context, IObject **object)
{
    return CreatePlain<AbnormalTerminationNotificationActor>(context, object);
}
NTSTATUS CreateIdleActorInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<IdleActor, CLID_IdleActor>(context, object);
}
NTSTATUS CreateIdleActor2Instance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<IdleActor2>(context, object);
}
NTSTATUS CreatePassAllEventFilterInstance(ComponentContext *context, IObject **object)
{
    return CreatePlain<PassAllEventFilter>(context, object);
}
