// The systemd service actor: tags, state requests and the full enumeration.

#define QV_TRACE_FACILITY 17

#include "dbus/systemd/systemd_service_actor.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/work_queue_components.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kTypeTags = EVENT_CURRENT_SYSTEM_TAGS & 0xFFFF;
constexpr ULONG kTypeStateRequest = EVENT_SYSTEMD_STATE_REQUEST & 0xFFFF;
constexpr ULONG64 kVisibilityTag = SYSTEMD_VISIBILITY_TAG;
constexpr ULONG64 kSignalTag = SYSTEMD_SIGNAL_TAG;
constexpr const char *kSystemdDestination = "org.freedesktop.systemd1";
constexpr const char *kManagerPath = "/org/freedesktop/systemd1";
constexpr const char *kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";

LONG64 RealTimeNow(void *)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 10000000LL + now.tv_nsec / 100 + 116444736000000000LL;
}

// A transport failure leaves a connection that cannot be trusted again.
bool BreaksConnection(NTSTATUS status)
{
    return status == STATUS_REMOTE_DISCONNECT || status == STATUS_UNSUCCESSFUL ||
           status == STATUS_LOCK_NOT_INITIALIZED || status == STATUS_NETLINK_RETRY ||
           status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_INVALID_LOCAL_PORT ||
           status == STATUS_INVALID_BUFFER_SIZE;
}

const char *TextOf(const DbusValue *value)
{
    if (value == nullptr) {
        return nullptr;
    }
    if (value->GetTypeCode() == 's') {
        return static_cast<const DbusString *>(value)->Text().CStr();
    }
    if (value->GetTypeCode() == 'o') {
        return static_cast<const DbusObjectPath *>(value)->Text().CStr();
    }
    return nullptr;
}

} // namespace

SystemdServiceActor::SystemdServiceActor(ComponentContext *context) : Actor(context) {}

SystemdServiceActor::~SystemdServiceActor()
{
    m_Monitoring.store(false);
    m_Reloading.store(false);
    m_VisibilityEnabled.store(false);
    if (m_SignalQueue != nullptr) {
        m_SignalQueue->ReleaseWorkItem(this);
    }
    if (m_StateQueue != nullptr && m_StateQueue != m_SignalQueue) {
        m_StateQueue->ReleaseWorkItem(this);
    }
    m_Units.Clear();
    for (CallSlot &slot : m_CallSlots) {
        delete slot.m_Connection;
        slot.m_Connection = nullptr;
    }
    if (m_QueueObject != nullptr) {
        // Two references: the state-request queue and the signal queue.
        m_QueueObject->Release();
        m_QueueObject->Release();
    }
    if (m_OwnsThrower) {
        ReleaseInterface(m_Thrower);
    }
    if (m_LocksReady) {
        m_UnitLock.Destroy();
        m_QueueLock.Destroy();
        m_CallLock.Destroy();
    }
}

NTSTATUS SystemdServiceActor::CommonInitialize()
{
    NTSTATUS status = m_UnitLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
        return status;
    }
    status = m_QueueLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize queue lock: %!STATUS!", status);
        m_UnitLock.Destroy();
        return status;
    }
    status = m_CallLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
        m_UnitLock.Destroy();
        m_QueueLock.Destroy();
        return status;
    }
    m_LocksReady = true;
    return STATUS_SUCCESS;
}

void SystemdServiceActor::ReadInitComm(const char *root)
{
    char path[320];
    snprintf(path, sizeof(path), "%s/proc/1/comm", root);
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file %s: %!ERRNO!", path, errno);
        return;
    }
    char comm[9] = {};
    ssize_t got = read(descriptor, comm, sizeof(comm));
    if (got < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read %s: %!STATUS!", path, STATUS_UNSUCCESSFUL);
    } else {
        m_InitIsSystemd = got >= 7 && memcmp(comm, "systemd", 7) == 0;
    }
    close(descriptor);
}

NTSTATUS SystemdServiceActor::Initialize()
{
    NTSTATUS status = CommonInitialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue,
                                                reinterpret_cast<void **>(&m_QueueObject));
    if (NT_SUCCESS(status) && m_QueueObject != nullptr) {
        // A second reference for the signal queue: the same queue.
        m_QueueObject->AddRef();
    } else {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_WorkQueuePassive) failed: %!STATUS!", status);
        m_QueueObject = nullptr;
        return status;
    }
    m_StateQueue = m_SignalQueue = m_QueueObject;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent,
                                                reinterpret_cast<void **>(&m_Thrower));
    if (!NT_SUCCESS(status) || m_Thrower == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IThrowEvent instance: %!STATUS!", status);
        return status;
    }
    m_OwnsThrower = true;
    snprintf(m_BusParameters, sizeof(m_BusParameters), "%s", kDbusSystemBusParameters);
    ReadInitComm("");
    return STATUS_SUCCESS;
}

NTSTATUS SystemdServiceActor::InitializeForTest(const TestSetup &setup)
{
    NTSTATUS status = CommonInitialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Thrower = setup.m_Thrower;
    m_StateQueue = m_SignalQueue = setup.m_Queue;
    m_Timings = setup.m_Timings;
    m_Clock = setup.m_Clock;
    m_ClockContext = setup.m_ClockContext;
    snprintf(m_BusParameters, sizeof(m_BusParameters), "%s", setup.m_BusParameters);
    ReadInitComm(setup.m_Root);
    return STATUS_SUCCESS;
}

LONG64 SystemdServiceActor::Now() { return m_Clock != nullptr ? m_Clock(m_ClockContext) : RealTimeNow(nullptr); }

ULONG64 SystemdServiceActor::UnitCount()
{
    m_UnitLock.Acquire();
    ULONG64 count = m_Units.Count();
    m_UnitLock.Release();
    return count;
}

void SystemdServiceActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!m_InitIsSystemd) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeTags) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return;
        }
        OnTagsEvent(*field);
    } else if (type == kTypeStateRequest) {
        NTSTATUS status = OnStateRequest();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process event: %!STATUS!", status);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unwanted event: %d", static_cast<int>(event->GetEventId()));
    }
}

void SystemdServiceActor::OnTagsEvent(ITagCollection *tags)
{
    m_UnitLock.Acquire();
    bool visibility = tags->ContainsTag(&kVisibilityTag);
    bool signals = tags->ContainsTag(&kSignalTag);
    m_UnitLock.Release();
    if (!visibility && !signals) {
        DisableVisibility(true, true);
        return;
    }
    EnableVisibility(visibility, signals);
    if (!visibility || !signals) {
        DisableVisibility(!visibility, !signals);
    }
}

void SystemdServiceActor::EnableVisibility(bool visibility, bool signals)
{
    if (!visibility) {
        return;
    }
    if (!m_VisibilityEnabled.load()) {
        m_UnitLock.Acquire();
        m_QueueLock.Acquire();
        ClearUnitSet();
        m_QueueLock.Release();
        m_VisibilityEnabled.store(true);
        m_UnitLock.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "systemd visibility enabled");
    }
    if (!signals) {
        return;
    }
    bool off = false;
    if (!m_Monitoring.compare_exchange_strong(off, true)) {
        return;
    }
    NTSTATUS status = m_SignalQueue->CreateAndActivateWorkItem(BecomeMonitor, NoRelease, this, this, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to become monitor: %!STATUS!", status);
        return;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "systemd monitor enabled");
}

void SystemdServiceActor::DisableVisibility(bool visibility, bool signals)
{
    if (signals && m_Monitoring.load()) {
        m_Monitoring.store(false);
        m_Reloading.store(false);
        QV_TRACE(TRACE_LEVEL_ERROR, "systemd signal visibility disabled");
    }
    if (visibility && m_VisibilityEnabled.load()) {
        m_Monitoring.store(false);
        m_Reloading.store(false);
        m_UnitLock.Acquire();
        m_VisibilityEnabled.store(false);
        m_QueueLock.Acquire();
        ClearUnitSet();
        m_QueueLock.Release();
        m_UnitLock.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "systemd visibility disabled");
    }
}

// Under both locks.
void SystemdServiceActor::ClearUnitSet()
{
    m_Units.Clear();
    m_BaselinePending = true;
    m_RequestPending = false;
    m_Reloading.store(false);
}

void SystemdServiceActor::NoRelease(void *) {}

NTSTATUS SystemdServiceActor::OnStateRequest()
{
    if (m_Monitoring.load()) {
        m_PendingSignals.fetch_add(1);
        NTSTATUS status =
            m_SignalQueue->CreateAndActivateWorkItem(PostDBusSignalEventCallback, NoRelease, this, this, 0);
        if (!NT_SUCCESS(status)) {
            m_PendingSignals.fetch_sub(1);
        }
        return status;
    }
    m_QueueLock.Acquire();
    if (m_RequestPending) {
        m_QueueLock.Release();
        return STATUS_NETLINK_RETRY;
    }
    m_RequestPending = true;
    NTSTATUS status = m_StateQueue->CreateAndActivateWorkItem(ProcessSystemdStateRequest, NoRelease, this, this, 0);
    if (!NT_SUCCESS(status)) {
        m_RequestPending = false;
    }
    m_QueueLock.Release();
    return status;
}

void SystemdServiceActor::ProcessSystemdStateRequest(void *context)
{
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessSystemdStateRequest had null Context");
        return;
    }
    static_cast<SystemdServiceActor *>(context)->ProcessSystemdState();
}

bool SystemdServiceActor::EnumerateNowUnlessPending()
{
    m_QueueLock.Acquire();
    if (m_RequestPending) {
        m_QueueLock.Release();
        return false;
    }
    m_RequestPending = true;
    m_QueueLock.Release();
    ProcessSystemdState();
    return true;
}

DbusConnection *SystemdServiceActor::AcquireCallConnection(NTSTATUS *status, bool *temporary)
{
    pthread_t self = pthread_self();
    *temporary = false;
    CallSlot *mine = nullptr;
    m_CallLock.Acquire();
    for (CallSlot &slot : m_CallSlots) {
        if (slot.m_Connection != nullptr && pthread_equal(slot.m_Owner, self)) {
            mine = &slot;
            break;
        }
    }
    if (mine == nullptr) {
        for (CallSlot &slot : m_CallSlots) {
            if (slot.m_Connection == nullptr) {
                mine = &slot;
                break;
            }
        }
    }
    DbusConnection *cached = mine != nullptr ? mine->m_Connection : nullptr;
    m_CallLock.Release();
    if (cached != nullptr) {
        *status = STATUS_SUCCESS;
        return cached;
    }
    DbusConnectionResult opened =
        DbusConnection::Open(kDbusSystemBusTransport, m_BusParameters, m_Timings.m_OpenMs, m_Timings.m_Call);
    *status = opened.m_Status;
    if (opened.m_Status != STATUS_SUCCESS) {
        return nullptr;
    }
    DbusConnection *connection = new (std::nothrow) DbusConnection(std::move(opened.m_Connection));
    if (connection == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    m_CallLock.Acquire();
    if (mine != nullptr && mine->m_Connection == nullptr) {
        mine->m_Owner = self;
        mine->m_Connection = connection;
    } else {
        *temporary = true;
    }
    m_CallLock.Release();
    return connection;
}

void SystemdServiceActor::ReturnCallConnection(DbusConnection *connection, bool temporary, NTSTATUS callStatus)
{
    if (connection == nullptr) {
        return;
    }
    if (temporary) {
        delete connection;
        return;
    }
    if (!BreaksConnection(callStatus) && connection->GetTransport().GetState() == DbusTransportAuthenticated) {
        return;
    }
    m_CallLock.Acquire();
    for (CallSlot &slot : m_CallSlots) {
        if (slot.m_Connection == connection) {
            slot.m_Connection = nullptr;
        }
    }
    m_CallLock.Release();
    delete connection;
}

DbusMessageResult SystemdServiceActor::CallSystemdMethod1(DbusConnection *connection, const char *objectPath,
                                                          const char *interfaceName, const char *member,
                                                          DbusValue *&value)
{
    if (DbusConnection::CheckCallTarget(objectPath, kSystemdDestination, interfaceName) != STATUS_SUCCESS) {
        DeleteDbusValue(value);
        value = nullptr;
        DbusMessageResult refused;
        refused.m_Status = STATUS_UNSUCCESSFUL;
        return refused;
    }
    return connection->CallMethod1({objectPath, kSystemdDestination, interfaceName}, member, value);
}

namespace {

// The first body value of a usable reply when it is an array.
const DbusArray *CheckSystemdReply(const char *api, const char *path, const DbusMessageResult &reply)
{
    if (reply.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get response from systemd: api=%s path=%s status=%!STATUS!", api, path,
                 reply.m_Status);
        return nullptr;
    }
    if (reply.m_Message.GetType() == DbusMessageError) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad response type (%hhu) from systemd: api=%s path=%s", reply.m_Message.GetType(),
                 api, path);
        return nullptr;
    }
    if (reply.m_Message.Body().Count() == 0 || reply.m_Message.Body()[0] == nullptr ||
        reply.m_Message.Body()[0]->GetTypeCode() != 'a') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected response from systemd");
        return nullptr;
    }
    return static_cast<const DbusArray *>(reply.m_Message.Body()[0]);
}

} // namespace

// Reads every unit into fresh; a failure of the connection, of ListUnits or
// a time-out of any call fails the whole enumeration.
NTSTATUS SystemdServiceActor::Enumerate(SystemdUnitSet &fresh)
{
    bool temporary = false;
    NTSTATUS status = STATUS_SUCCESS;
    DbusConnection *connection = AcquireCallConnection(&status, &temporary);
    if (connection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "systemd connection via dbus failed");
        return status;
    }
    DbusMessageResult listed =
        connection->CallMethod0({kManagerPath, kSystemdDestination, kManagerInterface}, "ListUnits");
    if (BreaksConnection(listed.m_Status) && !temporary) {
        // A kept connection may have outlived its bus: once more on a new one.
        ReturnCallConnection(connection, temporary, listed.m_Status);
        connection = AcquireCallConnection(&status, &temporary);
        if (connection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "systemd connection via dbus failed");
            return status;
        }
        listed = connection->CallMethod0({kManagerPath, kSystemdDestination, kManagerInterface}, "ListUnits");
    }
    NTSTATUS callStatus = listed.m_Status;
    const DbusArray *units = CheckSystemdReply("ListUnits", kManagerPath, listed);
    if (units == nullptr) {
        status = listed.m_Status != STATUS_SUCCESS ? listed.m_Status : STATUS_INVALID_FRAME_LENGTH;
    }
    for (ULONG64 i = 0; units != nullptr && i < units->m_Elements.Count(); ++i) {
        const DbusValue *element = units->m_Elements[i];
        const char *problem = nullptr;
        if (element == nullptr) {
            problem = "Missing struct from systemd";
        } else if (element->GetTypeCode() != 'r') {
            problem = "Failed to derive struct from systemd";
        } else if (static_cast<const DbusStruct *>(element)->m_Members.Count() != 10) {
            problem = "Received invalid struct from systemd";
        } else if (static_cast<const DbusStruct *>(element)->m_Members[6] == nullptr) {
            problem = "Failed to extract field from systemd struct";
        } else if (static_cast<const DbusStruct *>(element)->m_Members[6]->GetTypeCode() != 'o') {
            problem = "Failed to derive field from systemd struct";
        }
        if (problem != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", problem);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract unit object path");
            continue;
        }
        const char *path = TextOf(static_cast<const DbusStruct *>(element)->m_Members[6]);
        const SystemdUnitKind *kind = FindSystemdUnitKind(path);
        if (kind == nullptr) {
            continue;
        }
        DbusValue *all = CreateDbusString("");
        DbusMessageResult reply = CallSystemdMethod1(connection, path, kPropertiesInterface, "GetAll", all);
        if (reply.m_Status == STATUS_TIMEOUT || BreaksConnection(reply.m_Status)) {
            // A bus that stops answering is not asked N more times.
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get response from systemd: api=%s path=%s status=%!STATUS!",
                     "GetAll", path, reply.m_Status);
            callStatus = reply.m_Status;
            status = reply.m_Status;
            break;
        }
        const DbusArray *properties = CheckSystemdReply("GetAll", path, reply);
        if (properties == nullptr) {
            continue;
        }
        SystemdUnit *unit = nullptr;
        NTSTATUS extracted = ExtractSystemdUnit(path, kind, *properties, &unit);
        if (extracted == STATUS_INSUFFICIENT_RESOURCES) {
            status = extracted;
            break;
        }
        if (!NT_SUCCESS(extracted)) {
            continue;
        }
        NTSTATUS inserted = fresh.Insert(unit);
        if (!NT_SUCCESS(inserted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add unit %s to tmpSystemdUnitSet: %!STATUS!", path, inserted);
        }
        unit->Release();
        if (fresh.Count() > m_Timings.m_MaxUnits - 1) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "systemd unit count (%zu) exceeding maximum.                          Alerts throttled.",
                     static_cast<size_t>(fresh.Count()));
            break;
        }
    }
    ReturnCallConnection(connection, temporary, callStatus);
    return status;
}

void SystemdServiceActor::ProcessSystemdState()
{
    SystemdUnitSet fresh, created, deleted;
    SystemdUnitModificationList modified;
    bool baseline = false;
    bool ready = false;
    bool monitoring = m_Monitoring.load();
    m_UnitLock.Acquire();
    bool visible = m_VisibilityEnabled.load();
    m_UnitLock.Release();
    if (visible) {
        // A time-out (0x102) is a failure here too: an empty answer must not
        // read as every unit deleted.
        NTSTATUS status = Enumerate(fresh);
        if (status != STATUS_SUCCESS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Processing of systemd units failed: %!STATUS!", status);
        } else {
            m_UnitLock.Acquire();
            if (m_VisibilityEnabled.load()) {
                NTSTATUS diff = fresh.Difference(m_Units, created);
                if (!NT_SUCCESS(diff)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify new systemd units %!STATUS!", diff);
                } else if (!NT_SUCCESS(diff = m_Units.Difference(fresh, deleted))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify deleted systemd units %!STATUS!", diff);
                } else if (monitoring && !NT_SUCCESS(diff = m_Units.FindModified(fresh, modified))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify modified systemd units %!STATUS!", diff);
                } else {
                    m_Units.Swap(fresh);
                    baseline = m_BaselinePending;
                    m_BaselinePending = false;
                    ready = true;
                }
            }
            m_UnitLock.Release();
        }
    }
    if (ready) {
        for (ULONG64 i = 0; i < created.Count(); ++i) {
            const SystemdUnitKind *kind = FindSystemdUnitKind(SystemdUnitText(created[i]->m_ObjectPath)->Buffer);
            ULONG id = baseline ? kind->m_BaselineEvent : kind->m_CreatedEvent;
            if (!NT_SUCCESS(ThrowSystemdUnitCreatedDeletedEvent(m_Thrower, id, created[i]))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowSystemdUnitCreatedDeletedEvent failed for event type %u", id);
            }
        }
        for (ULONG64 i = 0; i < deleted.Count(); ++i) {
            const SystemdUnitKind *kind = FindSystemdUnitKind(SystemdUnitText(deleted[i]->m_ObjectPath)->Buffer);
            if (!NT_SUCCESS(ThrowSystemdUnitCreatedDeletedEvent(m_Thrower, kind->m_DeletedEvent, deleted[i]))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowSystemdUnitCreatedDeletedEvent failed for event type %u",
                         kind->m_DeletedEvent);
            }
        }
        for (ULONG64 i = 0; monitoring && i < modified.Count(); ++i) {
            const SystemdUnitKind *kind =
                FindSystemdUnitKind(SystemdUnitText(modified[i]->m_Unit->m_ObjectPath)->Buffer);
            if (!NT_SUCCESS(ThrowSystemdUnitModifiedEvent(m_Thrower, m_Monitoring.load(), kind->m_ModifiedEvent,
                                                          modified[i]))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowSystemdUnitCreatedDeletedEvent failed for event type %u",
                         kind->m_ModifiedEvent);
            }
        }
        m_Enumerations.fetch_add(1);
    }
    m_QueueLock.Acquire();
    m_RequestPending = false;
    m_QueueLock.Release();
}

NTSTATUS SystemdServiceActor::GetSystemdUnitState(const char *name, const char *objectPath, SystemdUnit **unit)
{
    const SystemdUnitKind *kind = FindSystemdUnitKind(objectPath);
    if (kind == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    bool temporary = false;
    NTSTATUS status = STATUS_SUCCESS;
    DbusConnection *connection = AcquireCallConnection(&status, &temporary);
    if (connection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "systemd connection via dbus failed");
        return STATUS_UNSUCCESSFUL;
    }
    DbusValue *unitName = CreateDbusString(name);
    DbusMessageResult loaded = CallSystemdMethod1(connection, kManagerPath, kManagerInterface, "GetUnit", unitName);
    if (BreaksConnection(loaded.m_Status) && !temporary) {
        ReturnCallConnection(connection, temporary, loaded.m_Status);
        connection = AcquireCallConnection(&status, &temporary);
        if (connection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "systemd connection via dbus failed");
            return STATUS_UNSUCCESSFUL;
        }
        unitName = CreateDbusString(name);
        loaded = CallSystemdMethod1(connection, kManagerPath, kManagerInterface, "GetUnit", unitName);
    }
    NTSTATUS callStatus = loaded.m_Status;
    if (loaded.m_Status != STATUS_SUCCESS || loaded.m_Message.GetType() == DbusMessageError ||
        loaded.m_Message.GetType() == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get unit load state: status=%!STATUS!", loaded.m_Status);
        ReturnCallConnection(connection, temporary, callStatus);
        return STATUS_UNSUCCESSFUL;
    }
    DbusValue *all = CreateDbusString("");
    DbusMessageResult reply = CallSystemdMethod1(connection, objectPath, kPropertiesInterface, "GetAll", all);
    callStatus = reply.m_Status;
    const DbusArray *properties = CheckSystemdReply("GetAll", objectPath, reply);
    if (properties == nullptr) {
        status = reply.m_Status != STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : STATUS_INVALID_FRAME_LENGTH;
    } else {
        status = ExtractSystemdUnit(objectPath, kind, *properties, unit);
    }
    ReturnCallConnection(connection, temporary, callStatus);
    return status;
}
