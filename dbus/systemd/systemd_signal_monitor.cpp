// The systemd signal monitor of SystemdServiceActor: the bus-monitor receive
// loop, signal validation and throttling, the signal handlers and the
// periodic check that restarts a lost monitor and ends a stuck reload.

#define QV_TRACE_FACILITY 17

#include <sched.h>

#include <cstring>

#include "dbus/systemd/systemd_service_actor.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

struct SystemdSignalContext {
    SystemdServiceActor *m_Actor;
    ReferencedAnsiString *m_Member;
    ReferencedAnsiString *m_Path;
    ReferencedAnsiString *m_UnitPath;
    ReferencedAnsiString *m_UnitName;
    UCHAR m_Reloading;
};

NTSTATUS Copy(const char *text, ReferencedAnsiString **out)
{
    ANSI_STRING view;
    size_t length = strlen(text);
    if (length > 0xFFFE) {
        return STATUS_NAME_TOO_LONG;
    }
    view.Length = view.MaximumLength = static_cast<USHORT>(length);
    view.Buffer = const_cast<char *>(text);
    return ReferencedAnsiString::CreateVariant(&view, 0, QV_TAG_DBUS, out);
}

const char *Text(ReferencedAnsiString *text) { return text == nullptr ? "" : SystemdUnitText(text)->Buffer; }

const char *StringBody(const DbusMessage &message, ULONG64 index, int32_t code)
{
    const DbusValue *value = message.Body()[index];
    if (value == nullptr || value->GetTypeCode() != code) {
        return nullptr;
    }
    return code == 's' ? static_cast<const DbusString *>(value)->Text().CStr()
                       : static_cast<const DbusObjectPath *>(value)->Text().CStr();
}

void Throw(IThrowEvent *thrower, ULONG id, const SystemdUnit *unit)
{
    if (!NT_SUCCESS(ThrowSystemdUnitCreatedDeletedEvent(thrower, id, unit))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThrowSystemdUnitCreatedDeletedEvent failed for event type %u", id);
    }
}

} // namespace

void SystemdServiceActor::BecomeMonitor(void *context)
{
    SystemdServiceActor *actor = static_cast<SystemdServiceActor *>(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BecomeMonitor had null Context");
        return;
    }
    actor->EnumerateNowUnlessPending();
    DbusConnectionResult opened = DbusConnection::Open(kDbusSystemBusTransport, actor->m_BusParameters,
                                                       actor->m_Timings.m_OpenMs, actor->m_Timings.m_Call);
    if (opened.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create dbus connection: %!STATUS!", opened.m_Status);
        return;
    }
    actor->RefreshSystemdOwner();
    NTSTATUS status = opened.m_Connection.BecomeMonitor(kSystemdMonitorRule);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to become monitor: %!STATUS!", status);
        return;
    }
    bool off = false;
    if (!actor->m_MonitorRunning.compare_exchange_strong(off, true)) {
        return;
    }
    NTSTATUS posted = STATUS_SUCCESS;
    while (actor->m_Monitoring.load()) {
        DbusMessageResult got = opened.m_Connection.ReceiveMessage(actor->m_Timings.m_MonitorReceiveMs);
        if (got.m_Status == STATUS_REMOTE_DISCONNECT || got.m_Status == STATUS_LOCK_NOT_INITIALIZED) {
            break;
        }
        if (got.m_Status != STATUS_SUCCESS) {
            sched_yield();
            continue;
        }
        posted = actor->PostSystemdSignal(got.m_Message);
        got.m_Message.Destroy();
        if (!NT_SUCCESS(posted)) {
            sched_yield();
        }
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Monitor disconnected: %!STATUS!", posted);
    actor->m_MonitorRunning.store(false);
}

void SystemdServiceActor::RefreshSystemdOwner()
{
    bool temporary = false;
    NTSTATUS status = STATUS_SUCCESS;
    DbusConnection *connection = AcquireCallConnection(&status, &temporary);
    if (connection == nullptr) {
        return;
    }
    DbusValue *name = CreateDbusString("org.freedesktop.systemd1");
    DbusMessageResult owner = connection->CallMethod1(kDbusBusAddress, "GetNameOwner", name);
    m_CallLock.Acquire();
    m_SystemdOwner.Clear();
    if (owner.m_Status == STATUS_SUCCESS && owner.m_Message.GetType() == DbusMessageMethodReturn &&
        owner.m_Message.Body().Count() == 1 && owner.m_Message.Body()[0] != nullptr &&
        owner.m_Message.Body()[0]->GetTypeCode() == 's') {
        (void)m_SystemdOwner.AppendString(static_cast<const DbusString *>(owner.m_Message.Body()[0])->Text());
    }
    m_CallLock.Release();
    ReturnCallConnection(connection, temporary, owner.m_Status);
}

bool SystemdServiceActor::IsSystemdSender(const DbusMessage &message)
{
    const DbusValue *sender = message.GetHeaderField(DbusFieldSender);
    if (sender == nullptr || sender->GetTypeCode() != 's') {
        return false;
    }
    const char *name = static_cast<const DbusString *>(sender)->Text().CStr();
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_CallLock.Acquire();
        bool same = strcmp(m_SystemdOwner.CStr(), name) == 0;
        m_CallLock.Release();
        if (same) {
            return true;
        }
        if (attempt == 0) {
            // systemd may have reconnected under a new unique name.
            RefreshSystemdOwner();
        }
    }
    return false;
}

NTSTATUS SystemdServiceActor::PostSystemdSignal(const DbusMessage &message)
{
    const DbusValue *memberField = message.GetHeaderField(DbusFieldMember);
    if (memberField == nullptr || memberField->GetTypeCode() != 's') {
        return STATUS_INVALID_FRAME_LENGTH;
    }
    const char *member = static_cast<const DbusString *>(memberField)->Text().CStr();
    const ULONG64 count = message.Body().Count();
    const char *name = nullptr;
    const char *unitPath = nullptr;
    const char *path = nullptr;
    bool reloading = false;
    if (strcmp(member, "Reloading") == 0) {
        const DbusValue *value = count == 1 ? message.Body()[0] : nullptr;
        if (value == nullptr || value->GetTypeCode() != 'b') {
            return STATUS_INVALID_FRAME_LENGTH;
        }
        reloading = static_cast<const DbusBoolean *>(value)->m_Value;
    } else if (strcmp(member, "UnitNew") == 0 || strcmp(member, "UnitRemoved") == 0) {
        name = count == 2 ? StringBody(message, 0, 's') : nullptr;
        unitPath = count == 2 ? StringBody(message, 1, 'o') : nullptr;
        if (name == nullptr || unitPath == nullptr) {
            return STATUS_INVALID_FRAME_LENGTH;
        }
    } else if (strcmp(member, "PropertiesChanged") == 0) {
        const DbusValue *field = message.GetHeaderField(DbusFieldPath);
        if (field == nullptr || field->GetTypeCode() != 'o') {
            return STATUS_INVALID_FRAME_LENGTH;
        }
        path = static_cast<const DbusObjectPath *>(field)->Text().CStr();
    } else {
        return STATUS_SUCCESS;
    }
    if (!IsSystemdSender(message)) {
        return STATUS_SUCCESS;
    }
    auto *signal =
        static_cast<SystemdSignalContext *>(ExAllocatePoolWithTag(0, sizeof(SystemdSignalContext), QV_TAG_DBUS));
    if (signal == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create context");
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    memset(signal, 0, sizeof(*signal));
    signal->m_Actor = this;
    NTSTATUS status = Copy(member, &signal->m_Member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for Member: %!STATUS!", status);
    } else if (name != nullptr) {
        status = Copy(unitPath, &signal->m_UnitPath);
        if (NT_SUCCESS(status)) {
            status = Copy(name, &signal->m_UnitName);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for Payload: %!STATUS!", status);
        }
    } else if (path != nullptr) {
        status = Copy(path, &signal->m_Path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for Path: %!STATUS!", status);
        }
    } else {
        signal->m_Reloading = reloading ? 1 : 0;
    }
    if (NT_SUCCESS(status) && AdmitSignal(member)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "systemd signal load exceeding maximum. Signal (%s) throttled.", member);
        m_Stale.store(true);
        m_Throttled.fetch_add(1);
        status = STATUS_TOO_MANY_THREADS;
    }
    if (NT_SUCCESS(status)) {
        status = m_SignalQueue->CreateAndActivateWorkItem(SystemdSignalCallback, ReleaseSignalContext, signal, this, 0);
        if (NT_SUCCESS(status)) {
            m_SignalsSeen.fetch_add(1);
            return STATUS_SUCCESS;
        }
        m_PendingSignals.fetch_sub(1);
    }
    ReleaseSignalContext(signal);
    m_SignalsSeen.fetch_add(1);
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process event: %!STATUS!", status);
    return status;
}

bool SystemdServiceActor::AdmitSignal(const char *member)
{
    if (strcmp(member, "Reloading") == 0) {
        m_PendingSignals.fetch_add(1);
        return false;
    }
    LONG count = m_PendingSignals.load();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (count + 1 > m_Timings.m_MaxPendingSignals) {
            return true;
        }
        if (m_PendingSignals.compare_exchange_strong(count, count + 1)) {
            return false;
        }
    }
    return true;
}

void SystemdServiceActor::SignalJobDone()
{
    // The last job of a burst that lost signals repairs the set once.
    if (m_PendingSignals.fetch_sub(1) == 1 && m_Stale.exchange(false) && m_Monitoring.load()) {
        EnumerateNowUnlessPending();
    }
}

void SystemdServiceActor::SystemdSignalCallback(void *context)
{
    auto *signal = static_cast<SystemdSignalContext *>(context);
    if (signal == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemdServiceActor Signal Callback had null Context");
        return;
    }
    SystemdServiceActor *actor = signal->m_Actor;
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Context has null Actor");
        return;
    }
    if (!actor->m_Monitoring.load()) {
        actor->m_PendingSignals.fetch_sub(1);
        return;
    }
    const char *member = Text(signal->m_Member);
    if (strcmp(member, "Reloading") == 0) {
        actor->OnReloading(signal->m_Reloading != 0);
    } else if (!actor->m_Reloading.load()) {
        if (strcmp(member, "UnitNew") == 0) {
            actor->OnUnitNew(Text(signal->m_UnitPath), Text(signal->m_UnitName));
        } else if (strcmp(member, "UnitRemoved") == 0) {
            actor->OnUnitRemoved(Text(signal->m_UnitPath), Text(signal->m_UnitName));
        } else if (strcmp(member, "PropertiesChanged") == 0) {
            actor->OnPropertiesChanged(Text(signal->m_Path));
        }
    }
    actor->SignalJobDone();
}

void SystemdServiceActor::ReleaseSignalContext(void *context)
{
    auto *signal = static_cast<SystemdSignalContext *>(context);
    if (signal == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PostDBusSignalEventCallback had null Context");
        return;
    }
    for (ReferencedAnsiString *text : {signal->m_Member, signal->m_Path, signal->m_UnitPath, signal->m_UnitName}) {
        if (text != nullptr) {
            ReferencedAnsiString::Release(text);
        }
    }
    ExFreePoolWithTag(signal, QV_TAG_DBUS);
}

void SystemdServiceActor::OnReloading(bool active)
{
    if (active) {
        bool off = false;
        if (!m_Reloading.compare_exchange_strong(off, true)) {
            return;
        }
        m_UnitLock.Acquire();
        m_ReloadStart = Now();
        m_UnitLock.Release();
        return;
    }
    bool on = true;
    if (!m_Reloading.compare_exchange_strong(on, false)) {
        return;
    }
    EnumerateNowUnlessPending();
}

void SystemdServiceActor::OnUnitNew(const char *objectPath, const char *name)
{
    const SystemdUnitKind *kind = FindSystemdUnitKind(objectPath);
    if (kind == nullptr) {
        return;
    }
    SystemdUnit *unit = nullptr;
    if (!NT_SUCCESS(GetSystemdUnitState(name, objectPath, &unit))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract unit state via DBus");
        return;
    }
    m_UnitLock.Acquire();
    if (m_Monitoring.load() && !m_BaselinePending) {
        if (m_Units.Count() > m_Timings.m_MaxUnits - 1) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "systemd unit count (%zu) exceeding maximum.                      Alerts throttled.",
                     static_cast<size_t>(m_Units.Count()));
        } else if (m_Units.Find(unit).m_Found) {
            QV_TRACE(TRACE_LEVEL_WARNING, "New systemd unit already exists");
        } else {
            NTSTATUS status = m_Units.Insert(unit);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add unit %s to tmpSystemdUnitSet: %!STATUS!", objectPath,
                         status);
            } else {
                Throw(m_Thrower, kind->m_CreatedEvent, unit);
            }
        }
    }
    m_UnitLock.Release();
    unit->Release();
}

void SystemdServiceActor::OnUnitRemoved(const char *objectPath, const char *name)
{
    const SystemdUnitKind *kind = FindSystemdUnitKind(objectPath);
    if (kind == nullptr) {
        return;
    }
    SystemdUnit *key = CreateSystemdUnitKey(objectPath);
    if (key == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance for unit");
        return;
    }
    m_UnitLock.Acquire();
    SystemdUnitFindResult found = m_Units.Find(key);
    if (!found.m_Found) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Removed systemd unit does not exist");
    } else {
        SystemdUnit *stored = m_Units[found.m_Index];
        ANSI_STRING signalled;
        signalled.Length = signalled.MaximumLength = static_cast<USHORT>(strnlen(name, 0xFFFE));
        signalled.Buffer = const_cast<char *>(name);
        if (!RtlEqualString(SystemdUnitText(stored->m_Id), &signalled, FALSE)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Signal payload inconsistent with state");
        } else {
            Throw(m_Thrower, kind->m_DeletedEvent, stored);
            m_Units.Remove(key);
        }
    }
    m_UnitLock.Release();
    key->Release();
}

void SystemdServiceActor::OnPropertiesChanged(const char *objectPath)
{
    const SystemdUnitKind *kind = FindSystemdUnitKind(objectPath);
    if (kind == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Modified systemd unit path is invalid");
        return;
    }
    SystemdUnit *key = CreateSystemdUnitKey(objectPath);
    if (key == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance for unit");
        return;
    }
    m_UnitLock.Acquire();
    SystemdUnitFindResult found = m_Units.Find(key);
    SystemdUnit *stored = found.m_Found ? m_Units[found.m_Index] : nullptr;
    if (stored != nullptr) {
        stored->AddRef();
    }
    m_UnitLock.Release();
    if (stored == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Modified systemd unit does not exist");
        key->Release();
        return;
    }
    SystemdUnit *fresh = nullptr;
    NTSTATUS status = GetSystemdUnitState(Text(stored->m_Id), objectPath, &fresh);
    stored->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract unit state via DBus");
        key->Release();
        return;
    }
    m_UnitLock.Acquire();
    found = m_Units.Find(key);
    DbusStringStorage change;
    if (found.m_Found && DiffSystemdUnits(m_Units[found.m_Index], fresh, change)) {
        SystemdUnitModification *modification = CreateSystemdUnitModification(fresh, change.CStr());
        if (modification == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance for unit");
        } else {
            if (!NT_SUCCESS(ThrowSystemdUnitModifiedEvent(m_Thrower, m_Monitoring.load(), kind->m_ModifiedEvent,
                                                          modification))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowSystemdUnitCreatedDeletedEvent failed for event type %u",
                         kind->m_ModifiedEvent);
            }
            modification->Release();
            m_Units.Remove(key);
            if (m_Units.Count() > m_Timings.m_MaxUnits - 1) {
                QV_TRACE(TRACE_LEVEL_WARNING,
                         "systemd unit count (%zu) exceeding maximum.                      Alerts throttled.",
                         static_cast<size_t>(m_Units.Count()));
            } else if (!NT_SUCCESS(status = m_Units.Insert(fresh))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert unit %s from the SystemdUnitSet: %!STATUS!", objectPath,
                         status);
            }
        }
    }
    m_UnitLock.Release();
    fresh->Release();
    key->Release();
}

void SystemdServiceActor::PostDBusSignalEventCallback(void *context)
{
    SystemdServiceActor *actor = static_cast<SystemdServiceActor *>(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PostDBusSignalEventCallback had null Context");
        return;
    }
    actor->m_UnitLock.Acquire();
    bool baselinePending = actor->m_BaselinePending;
    actor->m_UnitLock.Release();
    if (!actor->m_MonitorRunning.load() || baselinePending) {
        NTSTATUS status = actor->m_SignalQueue->CreateAndActivateWorkItem(BecomeMonitor, NoRelease, actor, actor, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to enqueue BecomeMonitor job: %!STATUS!", status);
        }
    }
    if (actor->m_Reloading.load()) {
        actor->m_UnitLock.Acquire();
        bool expired = actor->Now() - actor->m_ReloadStart > actor->m_Timings.m_ReloadExpiry;
        actor->m_UnitLock.Release();
        if (expired) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Daemon reload operation has expired.");
            actor->OnReloading(false);
        }
    }
    actor->m_PendingSignals.fetch_sub(1);
}
