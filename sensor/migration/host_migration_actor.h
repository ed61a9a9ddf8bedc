#pragma once
// HostMigrationActor: moves the running sensor to the customer id the cloud
// names. It accepts the request (unless another operation runs, the host is
// contained or in reduced functionality, or the id is the current one),
// stages and reports, cuts over through a restart, and after the restart
// tells the cloud on every heartbeat that the migration completed until the
// cloud acknowledges it. The sensor update marks itself here so the two never
// overlap.

#include "core/object.h"
#include "runtime/sync/locks.h"
#include "sensor/migration/host_migration_config_state.h"
#include "sensor/migration/host_migration_request.h"

class IEventBus;

inline constexpr ULONG CLID_HostMigrationActor = 0x4000466;
inline constexpr ULONG IID_IHostMigrationControl = 55011;

class IHostMigrationControl : public virtual IObject {
public:
    // STATUS_TOO_LATE (0xC0000189) while a migration or an update runs.
    virtual NTSTATUS BeginSensorUpdate() = 0;
    virtual void EndSensorUpdate() = 0;

protected:
    ~IHostMigrationControl() = default;
};

// What the actor asks of the sensor around it; tests install their own.
struct HostMigrationHost {
    // Whether the host's network is contained (null: never).
    bool (*IsContained)(ComponentContext *context);
    // The restart that applies the request at the next start.
    NTSTATUS (*RequestRestart)();
};
// Returns the one in place; null restores the built-in one.
const HostMigrationHost *InstallHostMigrationHost(const HostMigrationHost *host);

class HostMigrationActor : public Actor, public IHostMigrationControl {
public:
    // queue: the reporter's work queue (a test's); null: the shared one.
    explicit HostMigrationActor(ComponentContext *context, IWorkQueue *queue = nullptr);
    ~HostMigrationActor() override;

    ULONG AddRef() override { return Actor::AddRef(); }
    ULONG Release() override { return Actor::Release(); }
    ULONG GetRefCount() override { return Actor::GetRefCount(); }
    ComponentContext *GetContext() override { return Actor::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS BeginSensorUpdate() override;
    void EndSensorUpdate() override;

    ULONG HostStateForTest();
    HostMigrationConfigState &ReporterForTest() { return m_Reporter; }

private:
    NTSTATUS Dispatch(IEventBus *bus, IEvent *event);
    // Under m_Lock.
    void ResumeHostMigration(IEventBus *bus);
    NTSTATUS StartHostMigration(IEventBus *bus, IEvent *event);
    NTSTATUS CancelHostMigration(IEventBus *bus, IEvent *event);
    NTSTATUS AcknowledgeHostMigration(IEventBus *bus, IEvent *event);
    NTSTATUS HandleManifest(IEventBus *bus, IEvent *event);
    NTSTATUS CutOverHostMigration(IEventBus *bus);
    NTSTATUS NotifyHostMigrationCompleted(IEventBus *bus);
    NTSTATUS UpdateSystemTags(IEvent *event);
    NTSTATUS ChannelVersionStaged(IEvent *event);

    NTSTATUS CheckHostMigrationAllowed();
    // Under m_Lock: voids a stale stored request left by a failed deletion.
    NTSTATUS RepairStore(ULONG level);
    NTSTATUS StartMigrationStaging();
    // Under m_Lock.
    void FailHostMigration(IEventBus *bus, PCUNICODE_STRING migrationId, const void *cloudRequestId,
                           HostMigrationRequest *request, NTSTATUS status, bool stopReporting);
    bool IsActiveMigrationId(PCUNICODE_STRING migrationId);

    Mutex m_Lock;
    ULONG m_HostState = HOST_STATE_IDLE;
    HostMigrationRequest *m_Active = nullptr;
    HostMigrationRequest *m_Completed = nullptr;
    NTSTATUS m_StoreRepair = STATUS_SUCCESS;
    bool m_Resumed = false;
    HostMigrationConfigState m_Reporter;
};

// The class-table factory: one instance while it lives.
NTSTATUS CreateHostMigrationActor(ComponentContext *context, IObject **object);

// Throws HostMigrationError on the bus; a null cloud request id is left out.
NTSTATUS ThrowHostMigrationError(IEventBus *bus, PCUNICODE_STRING migrationId, const void *cloudRequestId,
                                 NTSTATUS status);
