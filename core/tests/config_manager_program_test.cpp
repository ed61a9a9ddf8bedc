// The configuration manager as the sensor's start chain runs it: the real
// settings store behind the crash-loop guard, the process's error manager,
// the program's class table and component manager, and the built-in
// ConfigZero and Safemode configurations; started, switched and stopped with
// every pool tag back at zero.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/critical_files.h"
#include "bpf/loader/bpf_loader.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/lfo/lfo_download_actor.h"
#include "cloud/net/ssl_socket.h"
#include "companions/scanner/network_scan_actor.h"
#include "core/class_table.h"
#include "core/collections/cc_format_factory.h"
#include "core/config_manager.h"
#include "core/crash_loop_guard.h"
#include "core/error_manager.h"
#include "core/event_throw.h"
#include "core/event_timer.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/bus_test_fixture.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/session_composition.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/correlator/correlator_manager.h"
#include "detect/filters/module_policy_manager.h"
#include "detect/model/system_tag_actor.h"
#include "detect/model/uid_state.h"
#include "detect/scripts/script_scan_actor.h"
#include "detect/templates/migo_template_engine.h"
#include "detect/templates/template_telemetry.h"
#include "files/exclusions/file_path_exclusions.h"
#include "files/fim/fim_actor.h"
#include "files/hashing/file_hash_cache.h"
#include "files/tracking/fim_content_tracker.h"
#include "health/diagnostics/diagnostic_trigger_runner.h"
#include "health/diagnostics/event_source_diagnostic.h"
#include "health/diagnostics/self_diagnostic_handler.h"
#include "health/sensor_process_info.h"
#include "inventory/actors/entity_state_store.h"
#include "network/visibility/flow_module.h"
#include "network/visibility/flow_reporter.h"
#include "network/visibility/route_netlink_source.h"
#include "response/analysis/static_analysis_actor.h"
#include "response/collection/collection_actor.h"
#include "response/collection/query_actor.h"
#include "response/extensions/extension_manager.h"
#include "response/remote/remote_response_actor.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/sync/callbacks.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/migration/host_migration_actor.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"
#include "visibility/host/flow_visibility.h"
#include "visibility/host/hw_feature_manager.h"
#include "visibility/host/measurement_source.h"
#include "visibility/host/system_info.h"
#include "visibility/k8s/k8s_resource_watcher_actor.h"
#include "visibility/users/logon_file_watcher.h"
#include "visibility/users/user_info.h"

namespace {

using namespace qv::testing;

// The guard's view of the sensor: the settings store itself, and the crash
// state start-up would have derived.
class StoreGuardHost final : public ICrashLoopGuardHost {
public:
    explicit StoreGuardHost(ULONG state) : m_State(state) {}
    NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) override
    {
        return ::SimpleStoreRead(name, buffer, length);
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        return ::SimpleStoreWrite(name, data, length);
    }
    ULONG GetSensorCrashBootState() override { return m_State; }

private:
    ULONG m_State;
};

// Where the error manager's syslog lines go during the test. Like a syslog
// daemon it reads all the time: a datagram queue holds only a few lines, and
// a full one blocks the sender.
class SyslogSink {
public:
    SyslogSink()
    {
        m_Path = (m_Root.Path() / "log" / "syslog").string();
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_Fd >= 0 && m_Path.size() < sizeof(address.sun_path)) {
            memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
            if (bind(m_Fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                SetErrorManagerSyslogPath(m_Path.c_str());
                m_Reader = std::thread([this] {
                    while (!m_Stop.load()) {
                        pollfd entry{m_Fd, POLLIN, 0};
                        poll(&entry, 1, 20);
                        Read();
                    }
                });
                return;
            }
        }
        SetErrorManagerSyslogPath(m_Root.Path().c_str()); // not a socket: lines are dropped
    }
    ~SyslogSink()
    {
        SetErrorManagerSyslogPath(nullptr);
        StopReading();
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    // Ends the reader thread (its appends allocate from the pool, so it must
    // be gone before the pool counters are).
    void StopReading()
    {
        m_Stop.store(true);
        if (m_Reader.joinable()) {
            m_Reader.join();
        }
    }
    // Everything received so far, one line per datagram.
    std::string Drain()
    {
        Read();
        std::lock_guard lock(m_Mutex);
        return m_Text;
    }

    TempRoot m_Root;

private:
    void Read()
    {
        char buffer[4096];
        std::lock_guard lock(m_Mutex);
        for (;;) {
            const ssize_t size = m_Fd >= 0 ? recv(m_Fd, buffer, sizeof(buffer), 0) : -1;
            if (size <= 0) {
                break;
            }
            m_Text.append(buffer, static_cast<size_t>(size)).append("\n");
        }
    }

    std::string m_Path;
    int m_Fd = -1;
    std::string m_Text;
    std::mutex m_Mutex;
    std::atomic<bool> m_Stop{false};
    std::thread m_Reader;
};

class ConfigManagerProgramTest : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kSlowLimit{60};

    // The start-up binds OpenSSL once per process, before any configuration
    // loads; its own allocations stay with the library.
    static void SetUpTestSuite()
    {
        // The start chain's context collections: ConfigZero's format
        // registrar needs their factory.
        InitializeContextCollections();
        ASSERT_EQ(LoadTlsLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(SslSocket::SslGlobalInitialize(), STATUS_SUCCESS);
        // The library's first context loads what it keeps for the process.
        auto *socket = new (QvNonPaged, QV_TAG_OBJECT) SslSocket(nullptr);
        ASSERT_EQ(socket->SSLInit(), STATUS_SUCCESS);
        socket->Release();
    }

    void SetUp() override
    {
        InstallBusTelemetry();
        // ConfigZero's eBPF event source, its loader, the loader's queue and
        // the channel manager are singletons whose instance slots (and the
        // event source's UidState lock) live for the process once made:
        // made before the baseline.
        MakeSlot(SingletonSlot<BpfSensor, CLID_BpfSensor>());
        MakeSlot(SingletonSlot<ChannelManager, CLID_ChannelManager>());
        MakeSlot(SingletonSlot<BpfLoader, CLID_BpfLoader>());
        MakeSlot(SingletonSlot<GlobalPassiveQueue, CLID_WorkQueuePassive>());
        // The inventory scans' one-worker queue.
        MakeSlot(SingletonSlot<VCIWorkQueue, CLID_VCIWorkQueue>());
        // The sandbox provider the application inventory takes at start.
        MakeSlot(SingletonSlot<SandboxProvider, CLID_SandboxProvider>());
        // The download actor and the system tag state it asks.
        MakeSlot(SingletonSlot<LFODownloadActor, CLID_LFODownloadActor>());
        MakeSlot(SingletonSlot<SystemTagActor, CLID_SystemTagActor>());
        // The measurement source.
        MakeSlot(SingletonSlot<SystemMeasurementSource, CLID_SystemMeasurementSource>());
        // The user resolver and the logon file watcher.
        MakeSlot(SingletonSlot<UserInfoResolver, CLID_UserInfoResolver>());
        MakeSlot(SingletonSlot<LogonFileWatcher, CLID_LogonFileWatcher>());
        // The host's and the sensor's measurers the resource actor asks.
        MakeSlot(SingletonSlot<SystemInfo, CLID_SystemInfo>());
        // The flow-visibility decision the eBPF event source and the uprobes ask.
        MakeSlot(SingletonSlot<FlowVisibility, CLID_FlowVisibility>());
        MakeSlot(GetSensorProcessInfoSlotForTest());
        // The static-analysis actor.
        MakeSlot(SingletonSlot<StaticAnalysisActor, CLID_StaticAnalysisActor>());
        // The collection, query and collection large-file request actors.
        MakeSlot(SingletonSlot<PelmCollectionActor, CLID_PelmCollectionActor>());
        MakeSlot(SingletonSlot<EndpointQueryActor, CLID_EndpointQueryActor>());
        MakeSlot(SingletonSlot<PelmCollectionLfoRequestActor, CLID_PelmCollectionLfoRequestActor>());
        // The path exclusions the eBPF event source holds.
        MakeSlot(SingletonSlot<FilePathExclusions, CLID_FilePathExclusions>());
        // The process-wide file-hash cache of the sensor and the image hash
        // enhancer, and the content-change tracker the content enhancer asks.
        MakeSlot(SingletonSlot<FileHashCache, CLID_ProcessFileHashCache>());
        MakeSlot(SingletonSlot<FimContentChangeTracker, CLID_FimContentChangeTracker>());
        // The file-integrity actor.
        MakeSlot(SingletonSlot<FimActor, CLID_FimActor>());
        // The network scan actor.
        MakeSlot(SingletonSlot<NetworkScanActorImpl, CLID_XvbScannerActor>());
        // The host migration actor.
        MakeSlot(SingletonSlot<HostMigrationActor, CLID_HostMigrationActor>());
        // The template engine and the template telemetry its channels and
        // the dynamic message filter report to.
        MakeSlot(SingletonSlot<MigoTemplateEngine, CLID_MigoTemplateEngine>());
        MakeSlot(SingletonSlot<TemplateTelemetryActor, CLID_TemplateTelemetryActor>());
        // The remote-response actor.
        MakeSlot(SingletonSlot<RemoteResponseActor, CLID_RemoteResponseActor>());
        // The route-netlink event source.
        MakeSlot(SingletonSlot<SecurityModuleEventSource, CLID_SecurityModuleEventSource>());
        // The flow module and the extension task manager it runs its helper on.
        MakeSlot(SingletonSlot<FlowModule, CLID_FlowModule>());
        MakeSlot(SingletonSlot<FlowTransmissionReporter, CLID_FlowTransmissionReporter>());
        MakeSlot(SingletonSlot<K8sResourceWatcherActor, CLID_K8sResourceWatcherActor>());
        MakeSlot(SingletonSlot<SarnelExtensionManager, CLID_SarnelExtensionManager>());
        // The self-diagnostics' handler, event source and trigger runner.
        MakeSlot(SingletonSlot<SelfDiagnosticHandler, CLID_SelfDiagnosticHandler>());
        MakeSlot(SingletonSlot<EventSourceDiagnostic, CLID_EventSourceDiagnostic>());
        MakeSlot(SingletonSlot<DiagnosticTriggerRunner, CLID_DiagnosticTriggerRunner>());
        // The correlator and the module policy manager.
        MakeSlot(SingletonSlot<CorrelatorManager, CLID_CorrelatorManager>());
        MakeSlot(SingletonSlot<ModulePolicyManager, CLID_ModulePolicyManager>());
        // The script scan actor.
        MakeSlot(SingletonSlot<ScriptScanActor, CLID_ScriptScanActor>());
        // The bounding manager.
        MakeSlot(SingletonSlot<BoundingManager, CLID_BoundingManager>());
        // The configuration's timers.
        MakeSlot(SingletonSlot<EventTimerSource, CLID_EventTimerSource>());
        // The behaviour compositions.
        MakeSlot(SingletonSlot<ProcessBehaviorComposition, CLID_ProcessBehaviorComposition>());
        MakeSlot(SingletonSlot<SessionBehaviorComposition, CLID_SessionBehaviorComposition>());
        MakeSlot(SingletonSlot<ContainerBehaviorComposition, CLID_ContainerBehaviorComposition>());
        // The inventory sources' entity state stores.
        MakeSlot(SingletonSlot<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource0>());
        MakeSlot(SingletonSlot<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource1>());
        MakeSlot(SingletonSlot<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource2>());
        (void)BpfSensor::GetUidState();
        (void)GetCriticalFileState();
        // So are the identity state's and the event-throwing service's.
        for (CLASS_FACTORY factory : {CreateUidStateInstance, CreateThrowEventInstance}) {
            IObject *made = nullptr;
            if (NT_SUCCESS(factory(nullptr, &made))) {
                made->Release();
            }
        }
        m_Trace = std::make_unique<TraceCapture>();
        m_Counters = std::make_unique<PoolCounters>();
        ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
        // The model's persistent store (the sensor loads it before any
        // configuration).
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        SimpleStoreClose();
        EXPECT_EQ(EventBusWaitForTeardowns(static_cast<LONG>(kSlowLimit.count() * 1000)), STATUS_SUCCESS);
        QvRegistryUninitialize();
        const bool clean = WaitUntil([this] { return LeakedTags().empty(); }, kSlowLimit);
        EXPECT_TRUE(clean) << "pool tags left: " << LeakedTags() << "\n" << m_Trace->Text();
        m_Syslog.StopReading();
        m_Counters.reset();
        m_Trace.reset();
    }

    // The start chain's component model steps, then the manager; the stop
    // in reverse.
    NTSTATUS Start(ULONG crashState)
    {
        m_Host = std::make_unique<StoreGuardHost>(crashState);
        m_PreviousHost = QvInstallCrashLoopGuardHost(m_Host.get());
        NTSTATUS status = QvInitializeCallbacks();
        if (NT_SUCCESS(status)) {
            status = CreateErrorManager(&m_ErrorManager);
        }
        // The start chain creates the hardware facts before the
        // configurations' components (the cloud link) need them.
        if (NT_SUCCESS(status)) {
            IHardwareProperty *hardware = nullptr;
            status = CreateHwFeatureManager(&hardware);
        }
        if (NT_SUCCESS(status)) {
            ComponentModelInitHook();
            status = CreateComponentManager(&m_ComponentManager, &m_Handle);
        }
        if (NT_SUCCESS(status)) {
            status = CreateConfigurationManager(m_ErrorManager, m_ComponentManager, m_Handle);
        }
        return status;
    }
    void Stop()
    {
        DestroyConfigurationManager();
        if (m_ComponentManager != nullptr) {
            m_ComponentManager->Release();
            m_ComponentManager = nullptr;
            ComponentModelUninitHook();
        }
        DestroyHwFeatureManager();
        if (m_ErrorManager != nullptr) {
            DestroyErrorManager();
            m_ErrorManager = nullptr;
        }
        QvDestroyCallbacks();
        QvInstallCrashLoopGuardHost(m_PreviousHost);
        m_Host.reset();
    }

    USHORT CurrentConfigurationId()
    {
        IEventBus *bus = nullptr;
        if (!NT_SUCCESS(GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus)))) {
            return 0;
        }
        const USHORT id = bus->GetConfigurationId();
        bus->Release();
        return id;
    }

    // The request as any component would send it: one call on the current bus.
    NTSTATUS RequestSwitch(USHORT index, ULONG mode)
    {
        IEventBus *bus = nullptr;
        NTSTATUS status = GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const USHORT location = 0;
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_CONFIG_MODE_SWITCH, bus,
                                           ULONG{FIELD_CONFIG_LOCATION}, &location, ULONG{FIELD_CONFIG_INDEX}, &index,
                                           ULONG{FIELD_CONFIG_MODE_VALUE}, &mode, ULONG{0});
        bus->Release();
        return status;
    }

    // A switch to ConfigZero loads the eBPF object again, which takes tens of
    // seconds under a sanitizer on a loaded machine.
    bool WaitForCurrent(USHORT configurationId)
    {
        return WaitUntil(
            [&] {
                ConfigurationManager *manager = GetConfigurationManager();
                return !manager->IsLoaderRunning() && manager->OccupiedSlots() == 1 &&
                       CurrentConfigurationId() == configurationId;
            },
            kSlowLimit);
    }

    static void MakeSlot(InstanceSlot &slot)
    {
        if (NT_SUCCESS(slot.Lock())) {
            slot.Unlock();
        }
    }

    std::string LeakedTags() const
    {
        std::string out;
        for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
            // OpenSSL's own allocations (its tag) include the tables it
            // makes at its first handshake and keeps for the process: the
            // built-in endpoint's port may be served on this host, by the
            // stand-in of another test. Our sockets and buffers keep their
            // own tags, and a lost OpenSSL block is still LeakSanitizer's.
            if (tag != QV_TAG_OPERATOR_NEW && tag != QV_TAG_SENSOR && m_Counters->Objects(tag) != 0) {
                out += std::to_string(tag) + "(" + std::to_string(m_Counters->Objects(tag)) + ") ";
            }
        }
        return out;
    }

    SyslogSink m_Syslog;
    std::unique_ptr<TraceCapture> m_Trace;
    std::unique_ptr<PoolCounters> m_Counters;
    std::unique_ptr<StoreGuardHost> m_Host;
    ICrashLoopGuardHost *m_PreviousHost = nullptr;
    IErrorManager *m_ErrorManager = nullptr;
    IComponentManager *m_ComponentManager = nullptr;
    ModuleHandle m_Handle = nullptr;
};

TEST_F(ConfigManagerProgramTest, RunsOnTheBuiltInConfigZeroSwitchesAndStopsCleanly)
{
    ASSERT_EQ(Start(CRASH_BOOT_STATE_CLEAN), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), CONFIGURATION_ID_ZERO);
    EXPECT_EQ(GetConfigurationManager()->CurrentSlot(), 0);
    // The error manager is the bus's early component and the loader its receiver.
    EXPECT_GE(m_ErrorManager->GetRefCount(), 2u);
    EXPECT_GE(GetConfigurationManager()->GetRefCount(), 2u);

    // To Safemode and back through the built-in route of ConfigModeSwitch.
    ASSERT_EQ(RequestSwitch(EMBEDDED_CONFIG_SAFEMODE, 7), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(CONFIGURATION_ID_SAFEMODE)) << m_Trace->Text();
    ASSERT_EQ(RequestSwitch(EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(CONFIGURATION_ID_ZERO)) << m_Trace->Text();
    EXPECT_EQ(GetConfigurationManager()->CurrentSlot(), 2);
    EXPECT_FALSE(m_Trace->Contains("LoadNewConfiguration failed")) << m_Trace->Text();

    Stop();
    EXPECT_EQ(GetConfigurationManager(), nullptr);
    EXPECT_FALSE(m_Trace->Contains("Bad refcount")) << m_Trace->Text();
    // Operator messages went to syslog through the error manager.
    EXPECT_NE(m_Syslog.Drain().find("LoadConfiguration: loading Config at index 4"), std::string::npos)
        << m_Syslog.Drain();
}

TEST_F(ConfigManagerProgramTest, RepeatedCrashesRecordedInTheSettingsStoreStartInSafemode)
{
    const LONG64 start = GetProcessStartTime();
    const LONG64 history[6] = {0, start - 1000, start - 800, start - 600, start - 400, start - 200};
    ASSERT_EQ(SimpleStoreWrite(&CrashLoopKey::Crash, history, sizeof(history)), STATUS_SUCCESS);
    ASSERT_EQ(Start(CRASH_BOOT_STATE_SAME_BOOT), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), CONFIGURATION_ID_SAFEMODE);
    EXPECT_TRUE(m_Trace->Contains("Loop detected for crash event"));
    Stop();

    // The store holds this start as the newest crash end.
    LONG64 stored[6] = {};
    ULONG length = sizeof(stored);
    ASSERT_EQ(SimpleStoreRead(&CrashLoopKey::Crash, stored, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof(stored));
    EXPECT_EQ(stored[5], start);
    EXPECT_EQ(stored[0], start - 1000);

    // The next start of the same process (a restart in place) is not a new
    // crash end: ConfigZero.
    ASSERT_EQ(Start(CRASH_BOOT_STATE_SAME_BOOT), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), CONFIGURATION_ID_ZERO);
    Stop();
}

TEST_F(ConfigManagerProgramTest, TheOperatorSwitchesTheGuardOffInTheSettingsStore)
{
    const LONG64 start = GetProcessStartTime();
    const LONG64 history[6] = {0, start - 1000, start - 800, start - 600, start - 400, start - 200};
    ASSERT_EQ(SimpleStoreWrite(&CrashLoopKey::Crash, history, sizeof(history)), STATUS_SUCCESS);
    const UCHAR off = 1;
    ASSERT_EQ(SimpleStoreWrite(&CrashLoopKey::Disable, &off, sizeof(off)), STATUS_SUCCESS);
    ASSERT_EQ(Start(CRASH_BOOT_STATE_SAME_BOOT), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), CONFIGURATION_ID_ZERO);
    Stop();
}

} // namespace
