#pragma once
// K8sResourceWatcherActor (class 0x491, singleton event source): runs the
// Kubernetes resource watcher program as an extension task inside the
// sensor's own container file system, with network access held to the
// Kubernetes API service, while the watcher tag is set and the bus has
// started its sources. On "krw-rx" it checks the watcher's events and throws
// them, derives IPv4-address events from resource information and folds the
// watcher's metrics into the "K8sVisibility" telemetry. It owns the pod id
// scanner. Nothing runs unless the sensor joined the host namespaces.

#include <netinet/in.h>

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "response/extensions/extension_manager.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"
#include "runtime/work/work_queue.h"
#include "visibility/k8s/pod_ids_scanner.h"

class IWorkQueueObject;
class ITelemetryController;
class ITelemetryCounterArray;
class IEventBus;

inline constexpr ULONG CLID_K8sResourceWatcherActor = 0x491;

inline constexpr ULONG64 K8S_WATCHER_ENABLE_TAG = 0x0000180000000B97ull;
inline constexpr ULONG64 K8S_FLOW_TAG = 0x00001800000009F7ull;
inline constexpr LONG K8S_WATCHER_COMPONENT_ID = 10003;
inline constexpr ULONG K8S_TELEMETRY_PERIOD_MS = 300000;
inline constexpr const char *K8S_WATCHER_PROGRAM = "sarnel-kubewatch";

// Event types the watcher sends and the actor handles.
enum : USHORT {
    K8S_EVENT_TAGS = 520,
    K8S_EVENT_RUNDOWN_COMPLETE = 3069,
    K8S_EVENT_SERVICE_STATUS = 3693,
    K8S_EVENT_POD_A = 4155,
    K8S_EVENT_POD_B = 4156,
    K8S_EVENT_POD_C = 4164,
    K8S_EVENT_LOCAL_RESOURCE_INFO = 4280,
    K8S_EVENT_RESOURCE_A = 4281,
    K8S_EVENT_RESOURCE_B = 4289,
    K8S_EVENT_METRICS = 4313,
};
inline constexpr ULONG K8S_EVENT_IPV4_ADDRESS = 0x308010BB;
inline constexpr USHORT K8S_FIELD_COMPONENT_ID = 1826;
inline constexpr USHORT K8S_FIELD_RESOURCE_UID = 4787;
inline constexpr USHORT K8S_FIELD_RESOURCE_ENTRIES = 7388;
inline constexpr USHORT K8S_FIELD_IPV4_ADDRESS = 7389;
inline constexpr USHORT K8S_FIELD_METRICS = 7425;
inline constexpr ULONG64 K8S_KEY_VALUE_FORMAT = 1000;

// The resolved API-service addresses and the host text that the first of
// them became. Runs on a thread of its own that enters the sensor's mount
// namespace (CLONE_FS unshared first). STATUS_NOT_FOUND without host or port.
NTSTATUS ResolveWatcherAllowList(const char *host, const char *port, int mountNamespaceFd, TaskNetworkAllowList *list,
                                 char *numericHost, ULONG numericHostSize);

class K8sResourceWatcherActor : public ObjectBase, public IEventReceiver, public EventSource {
public:
    explicit K8sResourceWatcherActor(ComponentContext *context);
    ~K8sResourceWatcherActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // One event of the watcher as the receive loop handles it: false ends
    // the loop. The bus takes what is thrown.
    bool DispatchReceived(IEventBus *bus, IEvent *event);

    // Tests: the network mode and the counters by name (-1 when absent).
    LONG NetworkMode() const { return m_NetworkMode; }
    LONG64 StatForTest(const char *name);
    PodIdsScanner &Scanner() { return m_Scanner; }
    void UpdateStats();

private:
    void OnTags(IEvent *event);
    NTSTATUS Activate();
    NTSTATUS Deactivate();
    NTSTATUS BuildEnvironment(TaskNetworkAllowList *list);
    NTSTATUS SetupNetwork(TaskNetworkAllowList *list);
    static void ReceiveLoop(void *context);
    static void TelemetryTimer(WORK_ITEM_HANDLE handle, void *context);
    void DeriveIpv4Events(IEventBus *bus, IEvent *event);
    NTSTATUS FoldMetrics(IEvent *event);
    NTSTATUS SetStat(PCUNICODE_STRING name, LONG64 value, bool add);
    NTSTATUS InitializeTelemetry();

    ISarnelExtensionManager *m_Manager = nullptr;
    SarnelExtensionTaskHandle m_Handle{};
    bool m_TaskCreated = false;
    QV_THREAD m_ReceiveThread = 0;
    bool m_ReceiveRunning = false;
    enum : ULONG {
        ENV_NODE_NAME,
        ENV_CLUSTER_ID,
        ENV_NODE_UID,
        ENV_SERVICE_HOST,
        ENV_SERVICE_PORT,
        ENV_CLUSTER_NAME,
        ENV_FLOW,
        ENV_INTERVAL,
        ENV_COUNT,
    };
    char m_NodeName[2048] = {};
    char m_ServiceHost[2048] = {};
    char m_ServicePort[64] = {};
    char m_ClusterId[64] = {};
    char m_NodeUid[64] = {};
    char m_FlowEnabled[64] = {};
    char m_ListInterval[64] = {};
    char m_ClusterName[2048] = {};
    char *m_Environment[ENV_COUNT + 1] = {};
    char m_ProgramPath[4096] = {};
    char *m_Argv[2] = {};
    char *m_ReadOnlyPaths[4] = {};
    Mutex m_WatcherLock;
    bool m_LockReady = false;
    bool m_Enabled = false;
    bool m_Started = false;
    bool m_FlowFlag = false;
    LONG m_NetworkMode = EXTENSION_NETWORK_ISOLATED;
    PodIdsScanner m_Scanner;
    ITelemetryController *m_Telemetry = nullptr;
    ITelemetryCounterArray *m_Stats = nullptr;
    bool m_TelemetryAttached = false;
    IWorkQueueObject *m_Queue = nullptr;
    WORK_ITEM_HANDLE m_TimerItem = nullptr;
    std::atomic<bool> m_TelemetryStopped{false};
};

NTSTATUS CreateK8sResourceWatcherActor(ComponentContext *context, IObject **object);
