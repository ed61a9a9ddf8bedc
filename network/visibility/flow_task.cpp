// The flow helper task: sandbox, start, stop and the receive thread.

#define QV_TRACE_FACILITY 12

#include "network/visibility/flow_task.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "core/component_manager.h"
#include "core/event.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"

namespace {

// What the manager answers for Stop and Destroy without a task.
constexpr NTSTATUS kNoTask = 255;

struct SandboxThreadContext {
    FlowTask *Task;
    FlowAllowList *AllowList;
    int MountNamespaceFd;
    NTSTATUS Result;
};

} // namespace

NTSTATUS CreateFlowExtensionTasks(ComponentContext *context, IFlowExtensionTasks **tasks)
{
    *tasks = nullptr;
    IFlowExtensionTasksSource *source = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(
        context, CLID_FlowExtensionTasksSource, IID_IFlowExtensionTasksSource, reinterpret_cast<void **>(&source));
    if (!NT_SUCCESS(status) || source == nullptr) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = source->CreateFlowExtensionTasks(tasks);
    source->Release();
    return status;
}

FlowTask::FlowTask(IFlowTaskEventSink *sink) : m_Sink(sink) { BuildFlowEnvironment(&m_Environment, false); }

FlowTask::~FlowTask()
{
    if (m_ReceiveThreadRunning.load()) {
        (void)StopFlowTask();
    }
    delete m_Tasks;
}

NTSTATUS FlowTask::SetUpNetworkSandbox(FlowAllowList *allowList)
{
    m_NetworkSandboxState = FLOW_NETWORK_ISOLATED;
    // Outside the host namespaces the allow list is not built: the helper
    // has its own empty network namespace.
    if (!HostNamespacesJoined()) {
        return STATUS_SUCCESS;
    }
    SandboxThreadContext context{this, allowList, GetSensorMountNamespaceFd(), STATUS_SUCCESS};
    QV_THREAD thread{};
    auto routine = [](void *argument) {
        auto *sandbox = static_cast<SandboxThreadContext *>(argument);
        // Name resolution must use the container's resolver configuration:
        // this thread alone enters the mount namespace the sensor started in.
        if (unshare(CLONE_FS) != 0 || sandbox->MountNamespaceFd < 0 ||
            setns(sandbox->MountNamespaceFd, CLONE_NEWNS) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "enter mount namespace failed: %!ERRNO!", errno);
            sandbox->Result = STATUS_INTERNAL_ERROR;
            return;
        }
        sandbox->Result = BuildFlowAllowList(&sandbox->Task->m_Environment, sandbox->AllowList);
    };
    NTSTATUS status = QvCreateThread(&thread, "SwitchContainerNsThread", nullptr, routine, &context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed to create the SwitchContainerNsThread thread: %d", status);
        return STATUS_INTERNAL_ERROR;
    }
    QvWaitForThread(&thread, nullptr);
    if (!NT_SUCCESS(context.Result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not configure Flow IP allow list: %!STATUS!.", context.Result);
        return STATUS_SUCCESS;
    }
    m_NetworkSandboxState = FLOW_NETWORK_ALLOWLIST;
    return STATUS_SUCCESS;
}

NTSTATUS FlowTask::StartFlowTask(bool k8sOrchestration)
{
    if (m_Tasks == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    FlowTaskRequest request;
    NTSTATUS status = SetUpNetworkSandbox(&request.AllowList);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed to setup network sandbox: %!STATUS!", status);
        return status;
    }
    request.NetworkSandboxState = m_NetworkSandboxState;
    if (m_NetworkSandboxState != FLOW_NETWORK_ALLOWLIST) {
        request.AllowList = {};
    }
    request.CgroupFallback = !IsNamespacedSensor();
    if (HostNamespacesJoined()) {
        const int kept = GetSensorMountNamespaceFd();
        request.MountNamespaceFd = kept >= 0 ? fcntl(kept, F_DUPFD_CLOEXEC, kept + 1) : -1;
        if (request.MountNamespaceFd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace fd=%d dup failed: %!ERRNO!.", kept, errno);
            return STATUS_INTERNAL_ERROR;
        }
    }
    status = SetFlowOrchestrationEntry(&m_Environment, k8sOrchestration);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update K8S_ORCHESTRATION_ENABLED env: %!STATUS!", status);
    }
    const std::string program = QvInstallPath(FLOW_HELPER_NAME);
    request.Argv = {program};
    for (ULONG i = 0; i < FLOW_ENV_ENTRY_COUNT; ++i) {
        request.Environment.emplace_back(m_Environment.Entries[i]);
    }
    request.BindPaths = {program, "/proc/self", "/var/run/secrets/kubernetes.io/serviceaccount"};
    m_LastRequest = request;
    m_LastRequest.MountNamespaceFd = -1;

    status = m_Tasks->CreateTask(&request);
    if (request.MountNamespaceFd >= 0) {
        close(request.MountNamespaceFd); // not handed over
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create sarnel-flow task handle: %!STATUS!.", status);
        return status;
    }
    status = m_Tasks->StartTask();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not start sarnel-flow task: %!STATUS!.", status);
        const NTSTATUS stopped = StopFlowTask();
        if (!NT_SUCCESS(stopped)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not deactivate: %!STATUS!", stopped);
        }
        return status;
    }
    if (!m_ReceiveThreadRunning.load()) {
        status = QvCreateThread(&m_ReceiveThread, "flowrx", nullptr, &FlowTask::ReceiveThread, this);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Flow receive thread: %!STATUS!", status);
            const NTSTATUS stopped = StopFlowTask();
            if (!NT_SUCCESS(stopped)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not deactivate: %!STATUS!", stopped);
            }
            return status;
        }
        m_ReceiveThreadRunning.store(true);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FlowTask::StopFlowTask()
{
    if (m_Tasks == nullptr) {
        return kNoTask;
    }
    NTSTATUS status = m_Tasks->StopTask();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not stop sarnel-flow task: %!STATUS!", status);
    }
    if (m_ReceiveThreadRunning.load()) {
        QvWaitForThread(&m_ReceiveThread, nullptr);
        m_ReceiveThreadRunning.store(false);
    }
    status = m_Tasks->DestroyTask();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not destroy sarnel-flow task handle: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FlowTask::SendEvent(IEvent *event)
{
    return m_Tasks != nullptr ? m_Tasks->SendEvent(event) : STATUS_INVALID_HANDLE;
}

void FlowTask::ReceiveThread(void *context) { static_cast<FlowTask *>(context)->ReceiveLoop(); }

void FlowTask::ReceiveLoop()
{
    for (;;) {
        IEvent *event = nullptr;
        NTSTATUS status = m_Tasks->ReceiveEvent(&event);
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT || event == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Flow Module receive failed: %!STATUS!.", status);
            return;
        }
        status = m_Sink->OnTaskEvent(event);
        const ULONG type = event->GetEventId() & 0xFFFF;
        event->Release();
        if (status == STATUS_EXTENSION_STOPPED_FOR_GOOD) {
            return;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not handle event %u from Flow module: %!STATUS!.", type, status);
        }
    }
}
