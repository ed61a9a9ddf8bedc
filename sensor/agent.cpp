#define QV_TRACE_FACILITY 6
#include "sensor/agent.h"

#include <pthread.h>

#include <atomic>

#include "cloud/net/net_policy.h"
#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/compression.h"
#include "core/config_manager.h"
#include "core/crash_loop_guard.h"
#include "core/enhancers/sensor_state.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "detect/dfa/dfa_pages.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/sync/callbacks.h"
#include "runtime/sync/event.h"
#include "runtime/tables/tls_slots.h"
#include "sensor/migration/host_migration_actor.h"
#include "sensor/migration/host_migration_request.h"
#include "sensor/state/backend.h"
#include "sensor/state/shutdown_state.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"
#include "sensor/stores/storage_manager.h"
#include "sensor/update_host.h"
#include "visibility/host/hw_feature_manager.h"

namespace {

// What the start chain made; each is cleared by its teardown step. The chain
// runs on the main thread, its teardown there or in an exit handler.
struct CoreState {
    bool Begun = false;
    bool ShutdownCreated = false;
    bool ContextCollections = false;
    bool CallbacksInitialized = false;
    bool TlsManager = false;
    bool ComponentModel = false;
    bool HostsInstalled = false;
    IErrorManager *ErrorManager = nullptr;
    IHardwareProperty *HardwareProperties = nullptr;
    bool Quarantine = false;
    IComponentManager *ComponentManager = nullptr;
    ModuleHandle Module = nullptr;
    CompressObject *Compress = nullptr;
    bool ConfigurationManager = false;
};

CoreState g_Core;

// What the host migration actor asks of the sensor: containment from the
// network policy component, the restart from the back-end state.
bool MigrationHostIsContained(ComponentContext *context)
{
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_NetPolicyManager, IID_INetPolicyManager, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to instantiate Network Policy Manager: %!STATUS!", status);
        return false;
    }
    auto *npm = static_cast<INetPolicyManager *>(object);
    const bool contained = npm->IsContained();
    npm->Release();
    return contained;
}
const HostMigrationHost kMigrationHost = {MigrationHostIsContained, RequestSensorRestart};
// How long a stop waits for the buses the configuration manager let go.
constexpr LONG kBusTeardownWaitMs = 10000;
QV_EVENT_EX g_Shutdown;
std::atomic<bool> g_ContextsReady{false};

} // namespace

NTSTATUS InitializeAgentContexts()
{
    if (!g_ContextsReady.exchange(true)) {
        (void)GetBootId();
    }
    return STATUS_SUCCESS;
}

NTSTATUS StartCore()
{
    g_Core.Begun = true;

    NTSTATUS status = QvInitializeEventEx(&g_Shutdown, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize shutdown notifications: %!STATUS!", status);
        return status;
    }
    g_Core.ShutdownCreated = true;
    SetShutdownNotificationFd(g_Shutdown.Fd);

    // The automata engine's page lists come before anything that can run an
    // automaton; an engine already set up is no failure.
    status = DfaPrefilterInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize DfaPrefilter: %!STATUS!", status);
        return status;
    }
    status = DfaInterpolationAllocatorInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Dfa Interpolation Allocator: %!STATUS!", status);
        return status;
    }

    ComponentModelInitHook();
    g_Core.ComponentModel = true;

    InitializeContextCollections();
    g_Core.ContextCollections = true;

    status = QvInitializeCallbacks();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't initialize callbacks: %!STATUS!", status);
        return status;
    }
    g_Core.CallbacksInitialized = true;

    status = CreateTlsManager();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create TLS Manager: %!STATUS!.", status);
        return status;
    }
    g_Core.TlsManager = true;

    status = CreateErrorManager(&g_Core.ErrorManager);
    if (!NT_SUCCESS(status)) {
        g_Core.ErrorManager = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Error Manager: %!STATUS!.", status);
        return status;
    }

    // Every component reaches the hardware facts through class 0x41B.
    status = CreateHwFeatureManager(&g_Core.HardwareProperties);
    if (!NT_SUCCESS(status)) {
        g_Core.HardwareProperties = nullptr;
        return status;
    }

    // The quarantine store with its deletion thread; uploads of quarantined
    // files read through it from here on.
    status = InitializeQuarantine();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize quarantine: %!STATUS!", status);
        return status;
    }
    g_Core.Quarantine = true;

    status = CreateComponentManager(&g_Core.ComponentManager, &g_Core.Module);
    if (!NT_SUCCESS(status)) {
        g_Core.ComponentManager = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create Component Manager: %!STATUS!.", status);
        return status;
    }

    status = CreateCompressObject(&g_Core.Compress);
    if (!NT_SUCCESS(status)) {
        g_Core.Compress = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize compress object: %!STATUS!", status);
        return status;
    }

    // What the configuration's components and the crash-loop guard read of
    // the sensor's own state.
    QvInstallCrashLoopGuardHost(GetSensorCrashLoopGuardHost());
    QvInstallSensorStateServices(GetSensorStateServices());
    g_Core.HostsInstalled = true;

    status = CreateConfigurationManager(g_Core.ErrorManager, g_Core.ComponentManager, g_Core.Module);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize Configuration Manager: %!STATUS!.", status);
        return status;
    }
    g_Core.ConfigurationManager = true;
    return STATUS_SUCCESS;
}

void StopCore()
{
    if (!g_Core.Begun) {
        return;
    }
    if (g_Core.ShutdownCreated) {
        SetShutdownSignalled();
        QvSetEventEx(&g_Shutdown);
    }
    if (g_Core.ConfigurationManager) {
        DestroyConfigurationManager();
        g_Core.ConfigurationManager = false;
        // The buses go down on their own thread; what follows takes away
        // what they still use.
        const NTSTATUS status = EventBusWaitForTeardowns(kBusTeardownWaitMs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event buses still tearing down: %!STATUS!", status);
        }
    }
    if (g_Core.HostsInstalled) {
        QvInstallSensorStateServices(nullptr);
        QvInstallCrashLoopGuardHost(nullptr);
        g_Core.HostsInstalled = false;
    }
    if (g_Core.Compress != nullptr) {
        DestroyCompressObject(g_Core.Compress);
        g_Core.Compress = nullptr;
    }
    if (g_Core.ComponentManager != nullptr) {
        g_Core.ComponentManager->Release();
        g_Core.ComponentManager = nullptr;
        g_Core.Module = nullptr;
    }
    QvRegistryUninitialize();
    if (g_Core.Quarantine) {
        UninitializeQuarantine();
        g_Core.Quarantine = false;
    }
    if (g_Core.HardwareProperties != nullptr) {
        DestroyHwFeatureManager();
        g_Core.HardwareProperties = nullptr;
    }
    if (g_Core.ErrorManager != nullptr) {
        DestroyErrorManager();
        g_Core.ErrorManager = nullptr;
    }
    if (g_Core.TlsManager) {
        DestroyTlsManager();
        g_Core.TlsManager = false;
    }
    if (g_Core.ContextCollections) {
        UninitializeContextCollections();
        g_Core.ContextCollections = false;
    }
    if (g_Core.ComponentModel) {
        ComponentModelUninitHook();
        g_Core.ComponentModel = false;
    }
    if (g_Core.CallbacksInitialized) {
        QvDestroyCallbacks();
        g_Core.CallbacksInitialized = false;
    }
    // Both are safe without their initialise; their statuses say only that.
    (void)DfaInterpolationAllocatorUninitialize();
    (void)DfaPrefilterUninitialize();
    if (g_Core.ShutdownCreated) {
        SetShutdownNotificationFd(-1);
        QvCloseEventEx(&g_Shutdown);
        g_Core.ShutdownCreated = false;
    }
}

NTSTATUS StartAgent()
{
    (void)InitializeAgentContexts();
    // A migration that reached its cut-over takes effect before any component
    // reads the ids; a failure keeps the old ones.
    const NTSTATUS migrated = ApplyHostMigrationAtStart();
    if (!NT_SUCCESS(migrated)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "could not migrate to new CID --- staying on old CID.  Status %!STATUS!",
                 migrated);
    }
    SetSensorMainThread(static_cast<unsigned long>(pthread_self()));

    ULONG flags = 0;
    ULONG stored = 0;
    ULONG length = sizeof(stored);
    const NTSTATUS read = SimpleStoreRead(&SettingsKey::AgentFlags, &stored, &length);
    if (!NT_SUCCESS(read) || length != sizeof(stored)) {
        // Written back with the length the read reported (4 when absent).
        const ULONG writeLength = NT_SUCCESS(read) || read == STATUS_BUFFER_TOO_SMALL ? length : sizeof(flags);
        static const UCHAR zero[SIMPLE_STORE_MAX_DATA] = {};
        const NTSTATUS write = SimpleStoreWrite(&SettingsKey::AgentFlags, zero,
                                                writeLength <= sizeof(zero) ? writeLength : sizeof(flags));
        if (!NT_SUCCESS(write)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set AgentFlags in simple store %!STATUS!", write);
        }
    }
    (void)ReadAgentFlags(&flags);

    (void)InstallHostMigrationHost(&kMigrationHost);
    (void)InstallSensorUpdateHost(GetSensorUpdateProgramHost());
    const NTSTATUS status = StartCore();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed Agent Start: %!STATUS!", status);
        StopCore();
        StorageManagerShutdown();
    }
    return status;
}

void StopAgent()
{
    StopCore();
    (void)InstallHostMigrationHost(nullptr);
    (void)InstallSensorUpdateHost(nullptr);
    StorageManagerShutdown();
}
