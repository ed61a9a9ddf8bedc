#pragma once
// FlowTask: the flow helper "sarnel-flow" as an extension task. It keeps the
// helper's environment, and at every start sets up the network sandbox (the
// Kubernetes API allow list, resolved in the sensor's starting mount
// namespace when the host namespaces were joined), hands the extension tasks
// the configuration and launch description, starts the task and runs the
// receive thread "flowrx" that passes every event from the helper on.
//
// The extension task manager lives above this subsystem: it is reached by
// class id and answers IFlowExtensionTasksSource with the tasks' view of it
// (a test's class table gives a row of its own).

#include <atomic>
#include <string>
#include <vector>

#include "core/object.h"
#include "network/visibility/flow_environment.h"
#include "runtime/sync/thread.h"

class IEvent;

inline constexpr ULONG FLOW_COMPONENT_ID = 10001;
inline constexpr ULONG FLOW_NETWORK_ALLOWLIST = 1;
// Without an allow list the helper gets its own empty network namespace.
inline constexpr ULONG FLOW_NETWORK_ISOLATED = 2;
inline constexpr USHORT FLOW_EVENT_TRANSMISSION_ENTRY = 3690;
inline constexpr USHORT FLOW_EVENT_METRICS = 3770;
inline constexpr const char *FLOW_HELPER_NAME = "sarnel-flow";

// What one activation asks of the extension tasks: the task configuration and
// the launch description. The implementation copies what it keeps.
struct FlowTaskRequest {
    ULONG ComponentId = FLOW_COMPONENT_ID;
    ULONG64 MemoryMax = 524288000;
    ULONG64 MemoryHigh = 0;
    ULONG64 MemoryLow = 0;
    ULONG64 MemoryMin = 188743680;
    ULONG CpuPercent = 40;
    ULONG MaxRestarts = 3;
    bool RestartAfterExit = true;
    ULONG RestartWindowSeconds = 600;
    bool HeartbeatEnforced = false;
    ULONG FirstHeartbeatTimeoutMs = 10000;
    ULONG WatchdogIntervalMs = 90000;
    ULONG WatchdogToleranceMs = 60000;
    UCHAR MountNamespaceChoice = 0;
    bool CgroupOptional = false;
    bool CgroupFallback = false;
    ULONG NetworkSandboxState = FLOW_NETWORK_ISOLATED;
    FlowAllowList AllowList;
    bool UserNamespace = true;
    bool UserNamespaceFallback = true;
    bool ProcessIsolation = true;
    std::vector<ULONG> AllowedEventTypes{FLOW_EVENT_TRANSMISSION_ENTRY, FLOW_EVENT_METRICS};
    // Launch description.
    std::vector<std::string> Argv;
    std::vector<std::string> Environment;
    std::vector<std::string> BindPaths;
    int MountNamespaceFd = -1; // handed over: the implementation closes it
};

// The extension task manager's operations for one task, as the flow task
// uses them. Without a task, Start, Send and Receive give
// STATUS_INVALID_HANDLE, Stop and Destroy 255.
class IFlowExtensionTasks {
public:
    virtual ~IFlowExtensionTasks() = default;
    virtual NTSTATUS CreateTask(FlowTaskRequest *request) = 0;
    virtual NTSTATUS StartTask() = 0;
    virtual NTSTATUS StopTask() = 0;
    virtual NTSTATUS DestroyTask() = 0;
    // The queue takes its own reference.
    virtual NTSTATUS SendEvent(IEvent *event) = 0;
    // Waits without limit; the caller owns the event. STATUS_CANCELLED after
    // StopTask.
    virtual NTSTATUS ReceiveEvent(IEvent **event) = 0;
};

// What the extension task manager (class 0x436, above this subsystem)
// answers for the flow task.
inline constexpr ULONG CLID_FlowExtensionTasksSource = 0x436;
inline constexpr ULONG IID_IFlowExtensionTasksSource = 55202;
class IFlowExtensionTasksSource : public virtual IObject {
public:
    // New tasks for one flow task, which the caller owns.
    virtual NTSTATUS CreateFlowExtensionTasks(IFlowExtensionTasks **tasks) = 0;
};

// The tasks over the context's class 0x436.
NTSTATUS CreateFlowExtensionTasks(ComponentContext *context, IFlowExtensionTasks **tasks);

// Every event the helper sends, on the receive thread.
class IFlowTaskEventSink {
public:
    virtual NTSTATUS OnTaskEvent(IEvent *event) = 0;

protected:
    ~IFlowTaskEventSink() = default;
};

inline constexpr NTSTATUS STATUS_EXTENSION_STOPPED_FOR_GOOD = static_cast<NTSTATUS>(0xE014003Eu);

class FlowTask {
public:
    explicit FlowTask(IFlowTaskEventSink *sink);
    ~FlowTask();
    FlowTask(const FlowTask &) = delete;
    FlowTask &operator=(const FlowTask &) = delete;

    // Takes over the reference.
    void SetExtensionTasks(IFlowExtensionTasks *tasks) { m_Tasks = tasks; }
    bool HasExtensionTasks() const { return m_Tasks != nullptr; }

    NTSTATUS StartFlowTask(bool k8sOrchestration);
    NTSTATUS StopFlowTask();
    NTSTATUS SendEvent(IEvent *event);

    ULONG NetworkSandboxState() const { return m_NetworkSandboxState; }
    const FlowEnvironment &Environment() const { return m_Environment; }
    bool ReceiveThreadRunning() const { return m_ReceiveThreadRunning.load(); }
    // The request of the latest start (tests).
    const FlowTaskRequest &LastRequest() const { return m_LastRequest; }

    // The allow list, built on the calling thread; state 1 when built.
    NTSTATUS SetUpNetworkSandbox(FlowAllowList *allowList);

private:
    static void ReceiveThread(void *context);
    void ReceiveLoop();

    IFlowExtensionTasks *m_Tasks = nullptr;
    std::atomic<bool> m_ReceiveThreadRunning{false};
    QV_THREAD m_ReceiveThread{};
    IFlowTaskEventSink *m_Sink;
    FlowEnvironment m_Environment;
    ULONG m_NetworkSandboxState = FLOW_NETWORK_ISOLATED;
    FlowTaskRequest m_LastRequest;
};
