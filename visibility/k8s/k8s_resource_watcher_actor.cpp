// The Kubernetes resource watcher actor: the tags that switch it, the
// watcher's task with its environment and network allowance, the receive
// loop and the "K8sVisibility" telemetry.

#define QV_TRACE_FACILITY 14

#include "visibility/k8s/k8s_resource_watcher_actor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/cc_model.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/referenced.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/status.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/host/namespaces.h"
#include "runtime/text/strings.h"

namespace {

constexpr USHORT kTagsField = 337;
constexpr USHORT kPodIdField = 2398;
constexpr UNICODE_STRING kControllerName = RTL_CONSTANT_STRING(u"K8sVisibility");
constexpr UNICODE_STRING kStatsName = RTL_CONSTANT_STRING(u"Stats");
constexpr UNICODE_STRING kBusControllerPath = RTL_CONSTANT_STRING(u"QVT/EventBus/");
constexpr UNICODE_STRING kClusterIdName = RTL_CONSTANT_STRING(u"K8SCLUSTRID");
constexpr UNICODE_STRING kNodeUidName = RTL_CONSTANT_STRING(u"K8SNODEUID");
constexpr LONG kAllowedTypes[] = {4155, 4156, 4280, 4281, 4289, 4164, 4313};

bool IsPodEvent(USHORT type) { return type == K8S_EVENT_POD_A || type == K8S_EVENT_POD_B || type == K8S_EVENT_POD_C; }
bool IsResourceEvent(USHORT type) { return type == K8S_EVENT_RESOURCE_A || type == K8S_EVENT_RESOURCE_B; }

bool HasText(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text != nullptr && text->Length != 0 && text->Buffer != nullptr;
}

template <typename Entry>
NTSTATUS PushBack(ExtensionList<Entry> *list, const void *address)
{
    if (list->Count == list->Capacity) {
        const ULONG64 capacity = list->Capacity == 0 ? 1 : list->Capacity * 2;
        auto *grown = static_cast<Entry *>(ExAllocatePoolWithTag(0, capacity * sizeof(Entry), QV_TAG_EXTENSION_TASK));
        if (grown == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (list->Count != 0) {
            memcpy(grown, list->Entries, list->Count * sizeof(Entry));
        }
        ExFreePoolWithTag(list->Entries, QV_TAG_EXTENSION_TASK);
        list->Entries = grown;
        list->Capacity = capacity;
    }
    memcpy(&list->Entries[list->Count++], address, sizeof(Entry));
    return STATUS_SUCCESS;
}

template <typename Entry>
void FreeList(ExtensionList<Entry> *list)
{
    ExFreePoolWithTag(list->Entries, QV_TAG_EXTENSION_TASK);
    *list = {0, 0, nullptr};
}

struct ResolveContext {
    const char *Host;
    const char *Port;
    int MountNamespaceFd;
    TaskNetworkAllowList *List;
    char *NumericHost;
    ULONG NumericHostSize;
    NTSTATUS Status;
};

void *ResolveThread(void *argument)
{
    auto *context = static_cast<ResolveContext *>(argument);
    // The thread's own file-system attributes, so that entering the mount
    // namespace moves this thread alone.
    if (unshare(CLONE_FS) != 0 || setns(context->MountNamespaceFd, CLONE_NEWNS) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "enter mount namespace failed: %!ERRNO!", errno);
        context->Status = STATUS_INTERNAL_ERROR;
        return nullptr;
    }
    if (context->Host == nullptr || context->Port == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required KUBERNETES_SERVICE_HOST/PORT env variables");
        context->Status = STATUS_NOT_FOUND;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *results = nullptr;
    const int code = SafeGetAddrInfo(context->Host, context->Port, &hints, &results);
    if (code != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error getaddrinfo: %d (%s)", code, gai_strerror(code));
        context->Status = STATUS_INTERNAL_ERROR;
        return nullptr;
    }
    context->Status = STATUS_SUCCESS;
    bool first = true;
    for (const addrinfo *entry = results; entry != nullptr; entry = entry->ai_next) {
        NTSTATUS status = entry->ai_family == AF_INET ? PushBack(&context->List->Ipv4, entry->ai_addr)
                                                      : PushBack(&context->List->Ipv6, entry->ai_addr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AllowList PushBack error %!STATUS!", status);
            context->Status = status;
            break;
        }
        if (first) {
            first = false;
            char numeric[46];
            const int rendered =
                getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST);
            if (rendered != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert binary IP back into a string: %d (%s)", rendered,
                         gai_strerror(rendered));
                context->Status = STATUS_UNSUCCESSFUL;
                break;
            }
            ULONG written = 0;
            status = QvSnprintf(&written, context->NumericHost, context->NumericHostSize, "%s=%s",
                                "KUBERNETES_SERVICE_HOST", numeric);
            if (status != STATUS_SUCCESS) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update %s env with IP %s: %!STATUS!", "KUBERNETES_SERVICE_HOST",
                         numeric, status);
                context->Status = NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
                break;
            }
        }
    }
    freeaddrinfo(results);
    return nullptr;
}

} // namespace

NTSTATUS ResolveWatcherAllowList(const char *host, const char *port, int mountNamespaceFd, TaskNetworkAllowList *list,
                                 char *numericHost, ULONG numericHostSize)
{
    ResolveContext context{host, port, mountNamespaceFd, list, numericHost, numericHostSize, STATUS_UNSUCCESSFUL};
    // A plain thread: it leaves the sensor's mount namespace for good.
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, &ResolveThread, &context);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the SwitchContainerNsThread thread: %d", error);
        return STATUS_INTERNAL_ERROR;
    }
    error = pthread_join(thread, nullptr);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to join the SwitchContainerNsThread thread: %d", error);
        return STATUS_INTERNAL_ERROR;
    }
    return context.Status;
}

K8sResourceWatcherActor::K8sResourceWatcherActor(ComponentContext *context) : ObjectBase(context), m_Scanner(context)
{
    InitializeExtensionTaskHandle(&m_Handle);
}

K8sResourceWatcherActor::~K8sResourceWatcherActor()
{
    if (m_LockReady && (m_TaskCreated || m_ReceiveRunning)) {
        m_WatcherLock.Acquire();
        (void)Deactivate();
        m_WatcherLock.Release();
    }
    if (m_Queue != nullptr) {
        if (m_TimerItem != nullptr) {
            m_Queue->DeleteWorkItem(m_TimerItem);
        }
        m_Queue->Release();
    }
    if (m_Stats != nullptr) {
        if (m_Telemetry != nullptr) {
            m_Telemetry->Unpublish(m_Stats);
        }
        m_Stats->Release();
    }
    if (m_Telemetry != nullptr) {
        m_Telemetry->Release();
    }
    if (m_LockReady) {
        m_WatcherLock.Destroy();
    }
    if (m_Manager != nullptr) {
        m_Manager->Release();
    }
    pthread_rwlock_destroy(&m_Handle.Lock);
}

NTSTATUS K8sResourceWatcherActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS K8sResourceWatcherActor::InitializeTelemetry()
{
    NTSTATUS status = QvMakeTelemetryController(&kControllerName, &m_Telemetry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make K8sVisibility TelemetryController: %!STATUS!", status);
        return status;
    }
    status = QvCreateCounterArrayByUnicodeString(1, QV_TAG_EXTENSION_TASK, &kStatsName, 1, 32, &m_Stats);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry CounterArray for: %wZ: %!STATUS!", &kStatsName,
                 status);
        return status;
    }
    status = m_Telemetry->Publish(m_Stats);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish telemetry counter array for: %wZ: %!STATUS!", &kStatsName,
                 status);
    }
    return status;
}

NTSTATUS K8sResourceWatcherActor::Initialize()
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SarnelExtensionManager,
                                                         IID_ISarnelExtensionManager, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create SarnelExtensionManager instance: %!STATUS!", status);
        return status;
    }
    m_Manager = static_cast<ISarnelExtensionManager *>(object);
    status = m_WatcherLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize watcher lock: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    status = m_Scanner.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize periodic resource scanner: %!STATUS!", status);
        return status;
    }
    status = InitializeTelemetry();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize K8s visibility telemetry: %!STATUS!", status);
        return status;
    }
    object = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry work queue: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(static_cast<IWorkQueue *>(object));
    status = m_Queue->CreateWorkItem(&TelemetryTimer, nullptr, this, &m_TimerItem);
    if (!NT_SUCCESS(status)) {
        m_TimerItem = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry timer work item: %!STATUS!", status);
    }
    return status;
}

NTSTATUS K8sResourceWatcherActor::OnStart()
{
    m_WatcherLock.Acquire();
    m_Started = true;
    if (m_Enabled) {
        const NTSTATUS status = Activate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start watcher task: %!STATUS!", status);
        }
    }
    m_WatcherLock.Release();
    return STATUS_SUCCESS;
}

NTSTATUS K8sResourceWatcherActor::OnStop()
{
    NTSTATUS status = STATUS_SUCCESS;
    m_WatcherLock.Acquire();
    m_Started = false;
    if (m_Enabled) {
        status = Deactivate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop watcher task: %!STATUS!", status);
        }
    }
    m_WatcherLock.Release();
    return status;
}

void K8sResourceWatcherActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (!HostNamespacesJoined()) {
        return;
    }
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == K8S_EVENT_TAGS) {
        OnTags(event);
    } else if (type == K8S_EVENT_RUNDOWN_COMPLETE) {
        m_Scanner.RundownComplete();
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "Received unexpected event type: %u", static_cast<unsigned>(type));
    }
}

void K8sResourceWatcherActor::OnTags(IEvent *event)
{
    auto *const *tags = static_cast<ITagCollection *const *>(event->GetFieldData(kTagsField));
    if (tags == nullptr || *tags == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't retrieve tag collection from tags event.");
        return;
    }
    const bool enable = (*tags)->ContainsTag(MakeTagRef(&K8S_WATCHER_ENABLE_TAG)) != FALSE;
    const bool flow = (*tags)->ContainsTag(MakeTagRef(&K8S_FLOW_TAG)) != FALSE;
    m_WatcherLock.Acquire();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Enabled && enable) {
        if (m_Started && flow != m_FlowFlag) {
            m_FlowFlag = flow;
            status = Deactivate();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop k8s watcher task: %!STATUS!", status);
            } else if (status = Activate(); !NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start k8s watcher task: %!STATUS!", status);
            }
        } else {
            m_FlowFlag = flow;
        }
    } else if (m_Enabled) {
        m_Enabled = false;
        m_FlowFlag = flow;
        if (m_Started && !NT_SUCCESS(status = Deactivate())) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop k8s watcher task: %!STATUS!", status);
        }
    } else if (enable) {
        m_Enabled = true;
        m_FlowFlag = flow;
        if (m_Started && !NT_SUCCESS(status = Activate())) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start k8s watcher task: %!STATUS!", status);
        }
    } else {
        m_FlowFlag = flow;
    }
    m_WatcherLock.Release();
}

NTSTATUS K8sResourceWatcherActor::SetupNetwork(TaskNetworkAllowList *list)
{
    m_NetworkMode = EXTENSION_NETWORK_ISOLATED;
    const NTSTATUS status = ResolveWatcherAllowList(getenv("KUBERNETES_SERVICE_HOST"),
                                                    getenv("KUBERNETES_SERVICE_PORT"), GetSensorMountNamespaceFd(),
                                                    list, m_ServiceHost, sizeof(m_ServiceHost));
    if (!NT_SUCCESS(status)) {
        // Without the list the watcher keeps no network at all: an
        // unrestricted one would be wider than what it needs.
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Could not configure K8s resource watcher IP allow list: %!STATUS!. Isolating its network.", status);
        FreeList(&list->Ipv4);
        FreeList(&list->Ipv6);
        return status;
    }
    m_NetworkMode = EXTENSION_NETWORK_ALLOWLIST;
    return STATUS_SUCCESS;
}

NTSTATUS K8sResourceWatcherActor::BuildEnvironment(TaskNetworkAllowList *list)
{
    ULONG count = 0;
    ULONG written = 0;
    // The messages are literals for the trace call's format checks.
#define QV_ADD_ENV(buffer, format, value, failure)                                                                     \
    [&]() {                                                                                                            \
        const NTSTATUS formatted = QvSnprintf(&written, buffer, sizeof(buffer), format, value);                        \
        if (formatted != STATUS_SUCCESS) {                                                                             \
            const NTSTATUS failed = NT_SUCCESS(formatted) ? STATUS_BUFFER_OVERFLOW : formatted;                        \
            QV_TRACE(TRACE_LEVEL_ERROR, failure, failed);                                                              \
            return failed;                                                                                             \
        }                                                                                                              \
        m_Environment[count++] = buffer;                                                                               \
        return STATUS_SUCCESS;                                                                                         \
    }()
    auto readStore = [](PCUNICODE_STRING name, char *value) {
        ISettingsReader *reader = QvSettingsReader();
        ULONG length = 37;
        NTSTATUS status = reader != nullptr ? reader->SimpleStoreRead(name, value, &length) : STATUS_NOT_FOUND;
        if (NT_SUCCESS(status)) {
            value[length < 37 ? length : 36] = 0;
            if (value[0] == 0) {
                status = STATUS_NOT_FOUND;
            }
        }
        return status;
    };
    memset(m_Environment, 0, sizeof(m_Environment));
    NTSTATUS status = STATUS_SUCCESS;
    if (const char *node = getenv("POD_NODE_NAME")) {
        status = QV_ADD_ENV(m_NodeName, "POD_NODE_NAME=%s", node,
                            "Failed to format POD_NODE_NAME environment variable: %!STATUS!");
    }
    char value[38] = {};
    if (NT_SUCCESS(status)) {
        const NTSTATUS read = readStore(&kClusterIdName, value);
        if (!NT_SUCCESS(read)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read K8s cluster ID from simplestore: %!STATUS!", read);
        } else {
            status = QV_ADD_ENV(m_ClusterId, "POD_CLUSTER_ID=%s", value,
                                "Failed to format POD_CLUSTER_ID environment variable: %!STATUS!");
        }
    }
    if (NT_SUCCESS(status)) {
        memset(value, 0, sizeof(value));
        const NTSTATUS read = readStore(&kNodeUidName, value);
        if (!NT_SUCCESS(read)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to read K8s node UID from simplestore: %!STATUS!", read);
        } else {
            status = QV_ADD_ENV(m_NodeUid, "POD_NODE_UID=%s", value,
                                "Failed to format POD_NODE_UID environment variable: %!STATUS!");
        }
    }
    ULONG hostIndex = ENV_COUNT;
    if (NT_SUCCESS(status)) {
        if (const char *host = getenv("KUBERNETES_SERVICE_HOST")) {
            hostIndex = count;
            status = QV_ADD_ENV(m_ServiceHost, "KUBERNETES_SERVICE_HOST=%s", host,
                                "Failed to format KUBERNETES_SERVICE_HOST environment variable: %!STATUS!");
        }
    }
    if (NT_SUCCESS(status)) {
        if (const char *port = getenv("KUBERNETES_SERVICE_PORT")) {
            status = QV_ADD_ENV(m_ServicePort, "KUBERNETES_SERVICE_PORT=%s", port,
                                "Failed to format KUBERNETES_SERVICE_PORT environment variable: %!STATUS!");
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (const NTSTATUS network = SetupNetwork(list); !NT_SUCCESS(network)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to setup network sandbox: %!STATUS!. Defaulting to Full isolation.",
                 network);
        m_NetworkMode = EXTENSION_NETWORK_ISOLATED;
        if (hostIndex != ENV_COUNT) {
            // The resolution may have stopped half-way through the rewrite.
            (void)QV_ADD_ENV(m_ServiceHost, "KUBERNETES_SERVICE_HOST=%s", getenv("KUBERNETES_SERVICE_HOST"),
                             "Failed to format KUBERNETES_SERVICE_HOST: %!STATUS!");
            m_Environment[hostIndex] = m_ServiceHost;
            m_Environment[--count] = nullptr;
        }
    }
    if (const char *cluster = getenv("SARNEL_CLUSTER_NAME")) {
        status = QV_ADD_ENV(m_ClusterName, "SARNEL_CLUSTER_NAME=%s", cluster,
                            "Failed to format SARNEL_CLUSTER_NAME environment variable: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = QV_ADD_ENV(m_FlowEnabled, "FLOW_ENABLED=%s", m_FlowFlag ? "true" : "false",
                            "Failed to format FLOW_ENABLED env variable: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = QV_ADD_ENV(m_ListInterval, "RESOURCE_LIST_INTERVAL=%s", "15m",
                            "Failed to format RESOURCE_LIST_INTERVAL env variable: %!STATUS!");
    }
#undef QV_ADD_ENV
    return status;
}

NTSTATUS K8sResourceWatcherActor::Activate()
{
    m_TelemetryStopped.store(false);
    ExtensionTaskConfig config{};
    config.PolicyComponentId = K8S_WATCHER_COMPONENT_ID;
    ULONG cpu = static_cast<ULONG>(ReadCpuPresentCount() * 100 * 0.025);
    cpu = cpu < 40 ? 40 : (cpu > 100 ? 100 : cpu);
    config.Limits = CgroupLimits{209715200, 0, 0, 52428800, cpu};
    config.MaxRestarts = 3;
    config.RestartAfterExit = true;
    config.RestartWindowSeconds = 300;
    config.HeartbeatEnabled = false;
    config.StartupTimeoutMs = 10000;
    config.WatchdogIntervalMs = 20000;
    config.WatchdogToleranceMs = 10000;
    config.UserNamespace = true;
    config.UserNamespaceFallback = true;
    config.ProcessIsolation = true;
    for (LONG type : kAllowedTypes) {
        if (!NT_SUCCESS(PushBack(&config.AllowedEventTypes, &type))) {
            FreeExtensionLists(&config);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const int mountNamespace = GetSensorMountNamespaceFd() >= 0 ? fcntl(GetSensorMountNamespaceFd(), F_DUPFD_CLOEXEC, 0)
                                                                : -1;
    if (mountNamespace < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace fd dup failed: %!ERRNO!", errno);
        FreeExtensionLists(&config);
        return STATUS_INTERNAL_ERROR;
    }
    TaskNetworkAllowList list{};
    NTSTATUS status = BuildEnvironment(&list);
    if (NT_SUCCESS(status)) {
        config.NetworkMode = m_NetworkMode;
        if (m_NetworkMode == EXTENSION_NETWORK_ALLOWLIST) {
            MoveExtensionList(&config.IpAllowlist.Ipv4, &list.Ipv4);
            MoveExtensionList(&config.IpAllowlist.Ipv6, &list.Ipv6);
        }
    }
    FreeList(&list.Ipv4);
    FreeList(&list.Ipv6);
    TaskParameters *parameters = nullptr;
    if (NT_SUCCESS(status)) {
        parameters =
            static_cast<TaskParameters *>(ExAllocatePoolWithTag(0, sizeof(TaskParameters), QV_TAG_EXTENSION_TASK));
        if (parameters == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate TaskParameters object");
            status = STATUS_NO_MEMORY;
        }
    }
    if (!NT_SUCCESS(status)) {
        close(mountNamespace);
        FreeExtensionLists(&config);
        return status;
    }
    // The program under the install root (tests point the root elsewhere).
    snprintf(m_ProgramPath, sizeof(m_ProgramPath), "%s", QvInstallPath(K8S_WATCHER_PROGRAM).c_str());
    m_Argv[0] = m_ProgramPath;
    m_Argv[1] = nullptr;
    m_ReadOnlyPaths[0] = m_ProgramPath;
    m_ReadOnlyPaths[1] = const_cast<char *>("/proc/self");
    m_ReadOnlyPaths[2] = const_cast<char *>("/var/run/secrets/kubernetes.io/serviceaccount");
    m_ReadOnlyPaths[3] = nullptr;
    *parameters = TaskParameters{};
    parameters->Argv = m_Argv;
    parameters->Envp = m_Environment;
    parameters->ReadOnlyPaths = m_ReadOnlyPaths;
    parameters->MountNamespaceFd = mountNamespace;
    parameters->DescriptorOptions[0] = EXTENSION_FD_DEV_NULL;
    parameters->DescriptorOptions[1] = EXTENSION_FD_DEV_NULL;
    for (ULONG i = 2; i < EXTENSION_DESCRIPTOR_COUNT; ++i) {
        parameters->DescriptorOptions[i] = EXTENSION_FD_DEFAULT_LOG;
    }
    m_TaskCreated = true;
    status = m_Manager->CreateExtensionTask(&m_Handle, &config, &parameters);
    if (parameters != nullptr) {
        FreeTaskParameters(parameters); // not taken: closes the descriptor
    }
    FreeExtensionLists(&config);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create sarnel extension task: %!STATUS!", status);
        m_TaskCreated = false;
        return status;
    }
    auto undo = [this](NTSTATUS failure) {
        const NTSTATUS stopped = Deactivate();
        if (!NT_SUCCESS(stopped)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to deactivate: %!STATUS!", stopped);
        }
        return failure;
    };
    status = m_Manager->StartExtensionTask(&m_Handle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start sarnel extension task: %!STATUS!", status);
        return undo(status);
    }
    status = QvCreateThread(&m_ReceiveThread, "krw-rx", nullptr, &ReceiveLoop, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create receive thread: %!STATUS!", status);
        return undo(status);
    }
    m_ReceiveRunning = true;
    m_Scanner.Start();
    IEventBus *bus = nullptr;
    status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return undo(status);
    }
    if (!m_TelemetryAttached) {
        ITelemetryServices *services = QvTelemetryServices();
        ITelemetryController *busController = nullptr;
        status = services != nullptr ? services->FindTelemetryControllerByGeneration(
                                           bus->GetTelemetryGeneration(), &kBusControllerPath, &busController)
                                     : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Find EventBus Telemetry Controller: %!STATUS!", status);
        } else {
            status = busController->AttachChild(m_Telemetry);
            busController->Release();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach K8sVisibility to EventBus telemetry: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            bus->Release();
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate K8s visibility telemetry: %!STATUS!", status);
            return undo(status);
        }
        m_TelemetryAttached = true;
    }
    bus->Release();
    UpdateStats();
    if (!m_TelemetryStopped.load()) {
        const NTSTATUS timer = m_Queue->ActivateWorkItem(m_TimerItem, K8S_TELEMETRY_PERIOD_MS);
        if (!NT_SUCCESS(timer)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate telemetry timer: %!STATUS!", timer);
        }
    }
    const UNICODE_STRING unrestricted = RTL_CONSTANT_STRING(u"unrestricted_network_access");
    (void)SetStat(&unrestricted, m_NetworkMode == 0 ? 1 : 0, false);
    return STATUS_SUCCESS;
}

NTSTATUS K8sResourceWatcherActor::Deactivate()
{
    NTSTATUS stopFailure = STATUS_SUCCESS;
    NTSTATUS last = STATUS_SUCCESS;
    if (m_TaskCreated) {
        stopFailure = m_Manager->StopExtensionTask(&m_Handle);
        if (!NT_SUCCESS(stopFailure)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop watcher task: %!STATUS!", stopFailure);
        }
    }
    if (m_ReceiveRunning) {
        QvWaitForThread(&m_ReceiveThread, nullptr);
        m_ReceiveRunning = false;
    }
    if (m_TaskCreated) {
        last = m_Manager->CloseExtensionTask(&m_Handle);
        if (!NT_SUCCESS(last)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to destroy watcher task: %!STATUS!", last);
        }
        m_TaskCreated = false;
    }
    (void)m_Scanner.Stop();
    m_TelemetryStopped.store(true);
    if (m_TimerItem != nullptr) {
        last = m_Queue->CancelWorkItem(m_TimerItem);
        if (!NT_SUCCESS(last)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to cancel telemetry timer: %!STATUS!", last);
        }
    }
    return NT_SUCCESS(stopFailure) ? last : stopFailure;
}

void K8sResourceWatcherActor::ReceiveLoop(void *context)
{
    auto *self = static_cast<K8sResourceWatcherActor *>(context);
    for (;;) {
        IEvent *event = nullptr;
        NTSTATUS status = self->m_Manager->ReceiveEvent(&self->m_Handle, nullptr, &event);
        if (!NT_SUCCESS(status) || event == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Receive from k8s resource watcher failed: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
            return;
        }
        IEventBus *bus = nullptr;
        status = ComponentContextOps.GetActiveEventBus(self->m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (NT_SUCCESS(status) && bus == nullptr) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
            event->Release();
            return;
        }
        const bool go = self->DispatchReceived(bus, event);
        bus->Release();
        if (!go) {
            return;
        }
    }
}

bool K8sResourceWatcherActor::DispatchReceived(IEventBus *bus, IEvent *event)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == K8S_EVENT_SERVICE_STATUS) {
        const auto *component = static_cast<const ULONG *>(event->GetFieldData(K8S_FIELD_COMPONENT_ID));
        if (component == nullptr || *component != static_cast<ULONG>(K8S_WATCHER_COMPONENT_ID)) {
            event->Release();
            return false;
        }
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        return true;
    }
    if (IsPodEvent(type)) {
        if (!HasText(event, kPodIdField)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Dropping Pod event (type %u) with empty PodId", static_cast<unsigned>(type));
            event->Release();
            return true;
        }
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        return true;
    }
    if (type == K8S_EVENT_LOCAL_RESOURCE_INFO) {
        if (!HasText(event, K8S_FIELD_RESOURCE_UID)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Dropping LocalK8SResourceInfo event with empty K8SResourceUid");
            event->Release();
            return true;
        }
        DeriveIpv4Events(bus, event);
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        return true;
    }
    if (IsResourceEvent(type)) {
        if (!HasText(event, K8S_FIELD_RESOURCE_UID)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Dropping Resource event (type %u) with empty K8SResourceUid",
                     static_cast<unsigned>(type));
            event->Release();
            return true;
        }
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
        return true;
    }
    if (type == K8S_EVENT_METRICS) {
        const NTSTATUS status = FoldMetrics(event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to handle K8SResourceWatcherMetrics: %!STATUS!.", status);
        }
        event->Release();
        return true;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected event type from k8s resource watcher: %u",
             static_cast<unsigned>(type));
    event->Release();
    return false;
}

void K8sResourceWatcherActor::DeriveIpv4Events(IEventBus *bus, IEvent *event)
{
    auto *const *field = static_cast<IContextCollection *const *>(event->GetFieldData(K8S_FIELD_RESOURCE_ENTRIES));
    if (field == nullptr || *field == nullptr) {
        return;
    }
    IContextCollection *entries = *field;
    ULONG count = 0;
    NTSTATUS status = entries->GetElementCount(0, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error retrieving KeyValueList_F::Entries count: %!STATUS!", status);
        return;
    }
    const auto *uid = static_cast<const UNICODE_STRING *>(event->GetFieldData(K8S_FIELD_RESOURCE_UID));
    for (ULONG index = 0; index < count; ++index) {
        CC_ELEMENT element{};
        status = entries->GetElement(0, index, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error retrieving ip address at index: %u: %!STATUS!", index, status);
            continue;
        }
        if (element.Kind != CcElementCollection || element.Collection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "NULL KeyValue_F at index %u", index);
            continue;
        }
        IContextCollection *pair = element.Collection;
        if (pair->GetFormatId() != K8S_KEY_VALUE_FORMAT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid KeyValue_F format id: %lu",
                     static_cast<unsigned long>(pair->GetFormatId()));
            continue;
        }
        CC_ELEMENT key{};
        status = pair->GetElement(0, 0, &key);
        if (!NT_SUCCESS(status) || key.Kind != CcElementUnicodeString) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error retrieving KeyValue_F Key: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_OBJECT_TYPE_MISMATCH : status);
            continue;
        }
        const UNICODE_STRING *keyText = ReferencedUnicodeString::GetString(key.String);
        const UNICODE_STRING ipv4 = RTL_CONSTANT_STRING(u"IPv4");
        if (keyText == nullptr || keyText->Length == 0 || !RtlEqualUnicodeString(keyText, &ipv4, FALSE)) {
            continue;
        }
        CC_ELEMENT value{};
        status = pair->GetElement(1, 0, &value);
        if (!NT_SUCCESS(status) || value.Kind != CcElementUnicodeString) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error retrieving KeyValue_F Value: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_OBJECT_TYPE_MISMATCH : status);
            continue;
        }
        const UNICODE_STRING *valueText = ReferencedUnicodeString::GetString(value.String);
        if (valueText == nullptr || valueText->Length == 0) {
            continue;
        }
        char text[64] = {};
        const ULONG units = valueText->Length / sizeof(WCHAR);
        bool ascii = units < sizeof(text);
        for (ULONG i = 0; ascii && i < units; ++i) {
            ascii = valueText->Buffer[i] < 0x80;
            text[i] = static_cast<char>(valueText->Buffer[i]);
        }
        in_addr address{};
        if (!ascii) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed converting ip address to ansi string: %!STATUS!",
                     STATUS_INVALID_PARAMETER);
            continue;
        }
        if (inet_pton(AF_INET, text, &address) != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed convert IP addr: %s", text);
            continue;
        }
        const ULONG hostOrder = ntohl(address.s_addr);
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, K8S_EVENT_IPV4_ADDRESS, bus,
                                           ULONG{K8S_FIELD_IPV4_ADDRESS}, &hostOrder, ULONG{K8S_FIELD_RESOURCE_UID},
                                           uid, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate Event: %!STATUS!", status);
        }
    }
}

NTSTATUS K8sResourceWatcherActor::FoldMetrics(IEvent *event)
{
    auto *const *field = static_cast<IContextCollection *const *>(event->GetFieldData(K8S_FIELD_METRICS));
    if (field == nullptr || *field == nullptr) {
        return STATUS_NOT_FOUND;
    }
    ULONG count = 0;
    NTSTATUS status = (*field)->GetElementCount(0, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not get element count from K8SResourceWatcherMetricsList_F: %!STATUS!.",
                 status);
        return status;
    }
    for (ULONG index = 0; index < count; ++index) {
        CC_ELEMENT element{};
        status = (*field)->GetElement(0, index, &element);
        if (NT_SUCCESS(status) && (element.Kind != CcElementCollection || element.Collection == nullptr)) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "Failed to extract K8SResourceWatcherMetricsList_F::Label::Metrics: %!STATUS!.", status);
        } else {
            CC_ELEMENT key{};
            CC_ELEMENT accum{};
            CC_ELEMENT value{};
            if (!NT_SUCCESS(status = element.Collection->GetElement(0, 0, &key)) ||
                key.Kind != CcElementUnicodeString) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Could not get key label from K8SResourceWatcherMetric_F: %!STATUS!.",
                         status);
            } else if (!NT_SUCCESS(status = element.Collection->GetElement(1, 0, &accum))) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Could not get accum label from K8SResourceWatcherMetric_F: %!STATUS!.",
                         status);
            } else if (!NT_SUCCESS(status = element.Collection->GetElement(2, 0, &value))) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Could not get value label from K8SResourceWatcherMetric_F: %!STATUS!.",
                         status);
            } else {
                status = SetStat(ReferencedUnicodeString::GetString(key.String), static_cast<LONG64>(value.UInt64),
                                 accum.UInt8 != 0);
            }
            if (NT_SUCCESS(status) && key.Kind != CcElementUnicodeString) {
                status = STATUS_OBJECT_TYPE_MISMATCH;
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to handle metric at index %u: %!STATUS!.", index, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS K8sResourceWatcherActor::SetStat(PCUNICODE_STRING name, LONG64 value, bool add)
{
    if (m_Stats == nullptr || name == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReferencedUnicodeString *key = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(name, 0, QV_TAG_EXTENSION_TASK, &key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ref unicode string from '%wZ': %!STATUS!", name, status);
        return status;
    }
    const ReferencedValue context = ReferencedValueString(key);
    ULONG index = 0;
    status = m_Stats->AddCounter(&context, &index);
    ReferencedUnicodeString::Release(key);
    if (NT_SUCCESS(status)) {
        status = add ? m_Stats->Add(index, value) : m_Stats->Set(index, value);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update K8s visibility stat '%wZ': %!STATUS!", name, status);
    }
    return status;
}

void K8sResourceWatcherActor::UpdateStats()
{
    const UNICODE_STRING current = RTL_CONSTANT_STRING(u"current_map_entry_count");
    const UNICODE_STRING maximum = RTL_CONSTANT_STRING(u"max_map_entry_count");
    (void)SetStat(&current, m_Scanner.GetCurrentMapEntryCount(), false);
    (void)SetStat(&maximum, m_Scanner.GetMaxMapEntryCount(), false);
}

LONG64 K8sResourceWatcherActor::StatForTest(const char *name)
{
    if (m_Stats == nullptr) {
        return -1;
    }
    const ULONG count = m_Stats->GetCounterCount();
    for (ULONG index = 0; index < count; ++index) {
        LONG64 value = 0;
        ReferencedValue context{};
        if (!NT_SUCCESS(m_Stats->GetCounter(index, &value, &context))) {
            continue;
        }
        const ReferencedUnicodeString *string = ReferencedValueGetString(&context);
        bool same = false;
        if (string != nullptr) {
            const UNICODE_STRING *text = ReferencedUnicodeString::GetString(string);
            same = text->Length / sizeof(WCHAR) == strlen(name);
            for (ULONG i = 0; same && i < strlen(name); ++i) {
                same = text->Buffer[i] == static_cast<WCHAR>(name[i]);
            }
        }
        ReferencedValueClear(&context);
        if (same) {
            return value;
        }
    }
    return -1;
}

void K8sResourceWatcherActor::TelemetryTimer(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<K8sResourceWatcherActor *>(context);
    self->UpdateStats();
    if (!self->m_TelemetryStopped.load()) {
        const NTSTATUS status = self->m_Queue->ActivateWorkItem(handle, K8S_TELEMETRY_PERIOD_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate telemetry timer: %!STATUS!", status);
        }
    }
}

NTSTATUS CreateK8sResourceWatcherActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<K8sResourceWatcherActor, CLID_K8sResourceWatcherActor>(context, object);
}
