#pragma once
// The extension task manager: the one place that runs extension programs
// (the flow helper, the Kubernetes resource watcher) as sandboxed tasks in
// cgroups of their own, connects them through a control and a data channel,
// supervises them by heartbeat and watchdog, checks every event they send,
// keeps their logs and counters, and restarts them within a budget. The
// owner of an extension creates a task through the manager, starts it, and
// exchanges events with it through the task's queues.

#include <netinet/in.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "network/visibility/flow_task.h"
#include "response/extensions/extension_ipc.h"
#include "response/tasks/task.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"
#include "sensor/cgroups/sensor_cgroup.h"

inline constexpr ULONG CLID_SarnelExtensionManager = 0x436;
inline constexpr ULONG IID_ISarnelExtensionManager = 55200;

inline constexpr LONG EXTENSION_POLICY_ID_MIN = 10001;
inline constexpr LONG EXTENSION_POLICY_ID_MAX = 19998;
inline constexpr ULONG EXTENSION_DESCRIPTOR_COUNT = 5;  // child descriptors 0 to 4
inline constexpr ULONG EXTENSION_EXTRA_DESCRIPTORS = 5; // child descriptors 6 to 10
inline constexpr ULONG EXTENSION_FD_MAP_SIZE = 11;
inline constexpr ULONG EXTENSION_CONTROL_CHILD_FD = 5;
inline constexpr ULONG64 EXTENSION_LOG_ROTATE_BYTES = 1048576;
inline constexpr ULONG EXTENSION_LOG_TIMER_SECONDS = 86400;

// Descriptor options of the task parameters.
inline constexpr int EXTENSION_FD_DEV_NULL = -1;
inline constexpr int EXTENSION_FD_DEFAULT_LOG = -2;
inline constexpr int EXTENSION_FD_READ = -3;

// Network modes of the config.
inline constexpr LONG EXTENSION_NETWORK_ALLOWLIST = 1;
inline constexpr LONG EXTENSION_NETWORK_ISOLATED = 2;

enum TaskStartReason : LONG {
    TaskStartByOwner = 0,
    TaskStartRestart = 1,
};

enum TaskStopReason : LONG {
    TaskStopNone = 0,
    TaskStopByOwner = 1,
    TaskStopSignalled = 2,
    TaskStopExited = 3,
    TaskStopHeartbeatLate = 4,
    TaskStopHeartbeatEarly = 5,
    TaskStopWatchdogLate = 6,
    TaskStopWatchdogEarly = 7,
    TaskStopControlFailure = 8,
    TaskStopInvalidEvent = 9,
    TaskStopDataError = 10,
    TaskStopControlClosed = 11,
    TaskStopDataClosed = 12,
};

inline constexpr ULONG EXTENSION_SERVICE_RUNNING = 1;
inline constexpr ULONG EXTENSION_SERVICE_STOPPED = 2;

// A growable array {count, capacity, entries} owned by pool memory.
template <typename Entry>
struct ExtensionList {
    ULONG64 Count;
    ULONG64 Capacity;
    Entry *Entries;
};

// A 16-byte IPv4 and a 28-byte IPv6 socket address: family, port, address.
struct TaskNetworkAllowList {
    ExtensionList<struct sockaddr_in> Ipv4;
    ExtensionList<struct sockaddr_in6> Ipv6;
};

struct ExtensionTaskConfig {
    LONG PolicyComponentId;
    CgroupLimits Limits;
    LONG MaxRestarts;
    bool RestartAfterExit;
    LONG RestartWindowSeconds;
    bool HeartbeatEnabled;
    LONG StartupTimeoutMs;
    LONG WatchdogIntervalMs;
    LONG WatchdogToleranceMs;
    bool CheckNamespaceCapability;
    bool CgroupOptional;
    bool ProductRootCgroupFallback;
    LONG NetworkMode;
    TaskNetworkAllowList IpAllowlist; // moved into the task
    bool UserNamespace;
    bool UserNamespaceFallback;
    bool ProcessIsolation;
    ExtensionList<LONG> AllowedEventTypes; // moved into the task
};

// What to execute. Allocated by the owner with ExAllocatePoolWithTag
// (QV_TAG_EXTENSION_TASK) or new; the task frees the record (with
// FreeTaskParameters) and closes its mount-namespace descriptor.
struct TaskParameters {
    char **Argv;
    char **Envp;
    char **ReadOnlyPaths;
    char **WritablePaths;
    int MountNamespaceFd;
    void *SeccompProgram;
    USHORT SeccompCount;
    PSIZED_BUFFER ExpectedDigest;
    bool KeepCapabilities;
    ULONG *KeptCapabilities;
    ULONG KeptCapabilityCount;
    ULONG *DroppedCapabilities;
    ULONG DroppedCapabilityCount;
    int DescriptorOptions[EXTENSION_DESCRIPTOR_COUNT];
    int ExtraDescriptors[EXTENSION_EXTRA_DESCRIPTORS];
    // Frees the vectors the record owns; null leaves them to the owner.
    void (*Free)(TaskParameters *parameters);
};

struct SarnelExtensionTask;

// Embedded in the owner's object. The owner sets Task to null and
// initialises the lock (writer-preferring) before its first call.
struct SarnelExtensionTaskHandle {
    SarnelExtensionTask *Task;
    pthread_rwlock_t Lock;
};
void InitializeExtensionTaskHandle(SarnelExtensionTaskHandle *handle);

class ISarnelExtensionManager : public virtual IObject {
public:
    virtual NTSTATUS CreateExtensionTask(SarnelExtensionTaskHandle *handle, ExtensionTaskConfig *config,
                                         TaskParameters **parameters) = 0;
    virtual NTSTATUS StartExtensionTask(SarnelExtensionTaskHandle *handle) = 0;
    virtual NTSTATUS StopExtensionTask(SarnelExtensionTaskHandle *handle) = 0;
    virtual NTSTATUS CloseExtensionTask(SarnelExtensionTaskHandle *handle) = 0;
    // The queue takes its own reference; the caller keeps its own.
    virtual NTSTATUS SendEvent(SarnelExtensionTaskHandle *handle, IEvent *event) = 0;
    // The caller owns the event; a null time-out waits without limit.
    virtual NTSTATUS ReceiveEvent(SarnelExtensionTaskHandle *handle, const struct timespec *timeout,
                                  IEvent **event) = 0;
    virtual NTSTATUS SetIpAllowlist(SarnelExtensionTaskHandle *handle, const TaskNetworkAllowList *allowlist) = 0;
    virtual NTSTATUS ReadTaskStdout(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size, ULONG *length) = 0;
    virtual NTSTATUS ReadTaskStderr(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size, ULONG *length) = 0;
    virtual NTSTATUS WaitForTaskStdout(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs) = 0;
    virtual NTSTATUS WaitForTaskStderr(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs) = 0;

protected:
    ~ISarnelExtensionManager() = default;
};

// Descriptor record of one child descriptor 0 to 4.
struct ExtensionDescriptor {
    int Fd;
    char *LogPath; // the default log file, or null
};

// Telemetry of a task.
enum ExtensionCounterArray : ULONG {
    EXTENSION_ARRAY_USAGE = 0,
    EXTENSION_ARRAY_HEALTH = 1,
    EXTENSION_ARRAY_IPC_CONTROL = 2,
    EXTENSION_ARRAY_IPC_DATA = 3,
    EXTENSION_ARRAY_SIGNALS = 4,
    EXTENSION_ARRAY_COUNT = 5,
};

enum ExtensionHealthCounter : ULONG {
    HEALTH_STARTS = 0,
    HEALTH_UPTIME_MS = 1,
    HEALTH_EXITS = 2,
    HEALTH_CRASHES = 3,
    HEALTH_OOM_KILLS = 4,
    HEALTH_HEARTBEAT_TIMEOUTS = 5,
    HEALTH_HEARTBEAT_EARLY = 6,
    HEALTH_WATCHDOG_TIMEOUTS = 7,
    HEALTH_WATCHDOG_EARLY = 8,
    HEALTH_DATA_FAILURES = 9,
    HEALTH_DATA_ERRORS = 10,
    HEALTH_CONTROL_FAILURES = 11,
    HEALTH_DISABLED = 12,
    // Starts refused because the task's network confinement could not be had.
    HEALTH_SANDBOX_REFUSED = 13,
    HEALTH_COUNTER_COUNT = 14,
};

class ITelemetryController;
class ITelemetryCounterArray;

struct ExtensionTelemetry {
    ITelemetryController *Controller;
    ITelemetryCounterArray *Arrays[EXTENSION_ARRAY_COUNT];
    ULONG Index[EXTENSION_ARRAY_COUNT][HEALTH_COUNTER_COUNT];
    ULONG CpuPeak;
    float CpuMean;
    ULONG64 CpuSamples;
    ULONG64 MemoryPeak;
};

// Sums of the channel counters over the earlier runs of a task.
struct ExtensionChannelTotals {
    ULONG64 ControlReceived, ControlReceiveErrors, ControlReceiveFailures;
    ULONG64 ControlSent, ControlSendErrors, ControlSendFailures;
    ULONG64 DataReceived, DataReceiveErrors, DataReceiveFailures, DataDecodeFailures;
    ULONG64 DataSent, DataSendErrors, DataSendFailures, DataEncodeFailures;
};

// One extension task, owned by the manager's collection.
struct SarnelExtensionTask {
    SarnelExtensionTask(ComponentContext *context) : m_Codec(context), m_Context(context) {}
    virtual ~SarnelExtensionTask();
    virtual NTSTATUS FastPopulateEvent(ULONG eventId, IEvent **event, ...);
    virtual NTSTATUS EnqueueReceivedEvent(IEvent *event);

    ExtensionTaskConfig m_Config{};
    TaskParameters *m_Parameters = nullptr;
    SensorCgroup *m_Cgroup = nullptr;
    int m_StopEvent = -1;
    Task m_Task;
    ExtensionEventCodec m_Codec;
    ExtensionDataChannel m_DataChannel;
    ExtensionIpcChannel m_ControlChannel;
    EventfdQueue m_ReceiveQueue;
    EventfdQueue m_SendQueue;
    QV_THREAD m_ReceiverThread = 0;
    QV_THREAD m_SenderThread = 0;
    NTSTATUS m_ReceiverResult = STATUS_SUCCESS;
    NTSTATUS m_SenderResult = STATUS_SUCCESS;
    ExtensionChannelTotals m_Totals{};
    std::atomic<ULONG64> m_ReceivedDropped{0};
    std::atomic<ULONG64> m_SentDropped{0};
    Mutex m_TaskLock;
    Mutex m_StateLock;
    bool m_Stopped = true;
    bool m_Disabled = false;
    LONG m_StopReason = TaskStopNone;
    // Written by the receiver thread and read from others.
    std::atomic<ULONG64> m_LastHeartbeat{0};
    std::atomic<ULONG64> m_LastWatchdog{0};
    ULONG64 m_LastStartMs = 0;
    LONG m_RestartCount = 0;
    LONG m_WatchdogInterval = 0;
    LONG m_WatchdogTolerance = 0;
    ExtensionDescriptor m_Descriptors[EXTENSION_DESCRIPTOR_COUNT] = {
        {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}};
    ExtensionTelemetry m_Telemetry{};
    char m_Name[256] = {};
    ComponentContext *m_Context;
    // Processes the task's Task knows; -1 before the first start.
    pid_t m_LastPid = -1;
    // The manager's wake-up eventfd, written when the receiver thread ends.
    int m_ManagerWakeFd = -1;
};

void FreeTaskParameters(TaskParameters *parameters);
// Moves a list: the destination takes the entries, the source is left empty.
template <typename Entry>
void MoveExtensionList(ExtensionList<Entry> *destination, ExtensionList<Entry> *source)
{
    *destination = *source;
    *source = {0, 0, nullptr};
}
void FreeExtensionLists(ExtensionTaskConfig *config);

// ---- The task's life (start, stop, restart) -----------------------------------
NTSTATUS InitializeExtensionTask(SarnelExtensionTask *task);
NTSTATUS StartExtensionTaskSequence(SarnelExtensionTask *task, LONG reason, ComponentContext *context);
NTSTATUS StopExtensionTaskWithReason(SarnelExtensionTask *task, LONG reason);
// Records the reason, counts it and ends the process (under the state lock).
void StopExtensionProcess(SarnelExtensionTask *task, LONG reason);
NTSTATUS RestartCheckExtensionTask(SarnelExtensionTask *task, int epollFd, ComponentContext *context);
bool ExtensionRestartBudget(SarnelExtensionTask *task);
NTSTATUS PushExtensionStatusEvent(SarnelExtensionTask *task, NTSTATUS status);
NTSTATUS ExtensionStopStatus(LONG reason);

// ---- Supervision ------------------------------------------------------------------
void ExtensionReceiverThread(void *task);
void ExtensionSenderThread(void *task);
bool ValidateExtensionEvent(SarnelExtensionTask *task, IEvent *event);

// ---- Sandbox, logs and telemetry ---------------------------------------------------
NTSTATUS OpenExtensionTaskDescriptor(SarnelExtensionTask *task, const char *baseName, ULONG descriptor);
void RotateExtensionLog(ExtensionDescriptor *record);
// Log directory of the default logs ("/var/log/"); tests point it elsewhere.
void SetExtensionLogDirectoryForTest(const char *directory);
NTSTATUS SetUpExtensionSandbox(SarnelExtensionTask *task, const char *baseName, ComponentContext *context,
                               SensorCgroup **cgroup);
// Whether the sensor holds CAP_SYS_ADMIN; tests replace the answer.
void SetExtensionCapSysAdminForTest(int answer); // -1 asks the kernel again
// Where task cgroups come from; tests give their own parent.
void SetExtensionCgroupParentForTest(SensorCgroup *parent);
// Whether user namespaces work; -1 asks the kernel.
void SetExtensionUserNamespaceSupportForTest(int answer);
NTSTATUS BuildExtensionAllowlist(SensorCgroup *cgroup, const TaskNetworkAllowList &list, ComponentContext *context);
NTSTATUS InitializeExtensionTelemetry(ExtensionTelemetry *telemetry, const char *baseName);
void UpdateExtensionTelemetry(SarnelExtensionTask *task);
void ReleaseExtensionTelemetry(ExtensionTelemetry *telemetry);
void CountKilledBySignal(ExtensionTelemetry *telemetry, int signal);
void IncrementExtensionHealth(ExtensionTelemetry *telemetry, ULONG counter);
// Adds the run's channel counters to the totals.
void AccumulateExtensionChannelTotals(SarnelExtensionTask *task);

class SarnelExtensionManager : public SharedObjectBase,
                               public ISarnelExtensionManager,
                               public IFlowExtensionTasksSource,
                               public ISingletonComponent {
public:
    explicit SarnelExtensionManager(ComponentContext *context);
    ~SarnelExtensionManager() override;
    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *) override {}
    // The flow module's tasks over this manager (flow_extension_tasks.cpp).
    NTSTATUS CreateFlowExtensionTasks(IFlowExtensionTasks **tasks) override;

    NTSTATUS CreateExtensionTask(SarnelExtensionTaskHandle *handle, ExtensionTaskConfig *config,
                                 TaskParameters **parameters) override;
    NTSTATUS StartExtensionTask(SarnelExtensionTaskHandle *handle) override;
    NTSTATUS StopExtensionTask(SarnelExtensionTaskHandle *handle) override;
    NTSTATUS CloseExtensionTask(SarnelExtensionTaskHandle *handle) override;
    NTSTATUS SendEvent(SarnelExtensionTaskHandle *handle, IEvent *event) override;
    NTSTATUS ReceiveEvent(SarnelExtensionTaskHandle *handle, const struct timespec *timeout, IEvent **event) override;
    NTSTATUS SetIpAllowlist(SarnelExtensionTaskHandle *handle, const TaskNetworkAllowList *allowlist) override;
    NTSTATUS ReadTaskStdout(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size, ULONG *length) override;
    NTSTATUS ReadTaskStderr(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size, ULONG *length) override;
    NTSTATUS WaitForTaskStdout(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs) override;
    NTSTATUS WaitForTaskStderr(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs) override;

private:
    static void ManagerThread(void *context);
    void RunManagerThread();
    void RestartCheckAll();
    void SendLogLevelToAll();
    void RotateAllLogs();
    void RemoveTask(SarnelExtensionTask *task);

    SarnelExtensionTask **m_SarnelExtensionTasks = nullptr;
    ULONG m_TaskCount = 0;
    ULONG m_TaskCapacity = 0;
    RwLock m_TasksLock;
    int m_CancelEvent = -1;
    int m_WakeEvent = -1;
    QV_THREAD m_Thread = 0;
    std::atomic<bool> m_Running{false};
    int m_Epoll = -1;
    int m_LogTimer = -1;
};
