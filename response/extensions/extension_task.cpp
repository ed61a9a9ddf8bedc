#define QV_TRACE_FACILITY 13
// The life of one extension task: the start sequence with its hand-shake,
// the stop with its reason and status event, and the restart check that
// decides after every stop whether the task runs again or is disabled.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "response/extensions/extension_clock.h"
#include "response/extensions/extension_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

constexpr LONG kMinimumStartupMs = 10000;
constexpr LONG kTerminateWaitMs = 5000;

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void ClearStopEvent(int fd)
{
    eventfd_t value;
    (void)eventfd_read(fd, &value);
}

void SetStopEvent(int fd)
{
    if (fd >= 0) {
        eventfd_write(fd, 1);
    }
}

// Kills and reaps the process of a start that failed after the Task started.
void KillFailedStart(SarnelExtensionTask *task, SensorCgroup **cgroup)
{
    if (task->m_Task.m_Started && !task->m_Task.HasExited()) {
        task->m_Task.SendSignal(SIGKILL);
        task->m_Task.WaitForExit(SIGKILL);
    }
    if (*cgroup != nullptr) {
        (*cgroup)->WaitEmpty(1000);
        (void)(*cgroup)->Remove();
        (*cgroup)->Release();
        *cgroup = nullptr;
    }
}

// One expected control message of the hand-shake.
NTSTATUS ExpectControlMessage(ExtensionIpcChannel *channel, ULONG64 deadlineMs, ULONG expected, void *payload,
                              size_t size, int *error)
{
    const ULONG64 now = ExtensionClockNowMs();
    if (now >= deadlineMs) {
        *error = ETIMEDOUT;
        return STATUS_IO_TIMEOUT;
    }
    const int ready = channel->WaitReadable(ExtensionClockToRealMs(static_cast<LONG>(deadlineMs - now)));
    if (ready == 0) {
        *error = ETIMEDOUT;
        return STATUS_IO_TIMEOUT;
    }
    if (ready < 0) {
        *error = errno;
        return STATUS_INTERNAL_ERROR;
    }
    UCHAR buffer[64] = {};
    ULONG type = 0;
    const ssize_t length = channel->ReceiveNonBlocking(&type, buffer, sizeof(buffer), nullptr);
    if (length < 0) {
        *error = errno;
        return STATUS_UNSUCCESSFUL;
    }
    if (type != expected) {
        *error = EPROTO;
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected message: %u != %u", type, expected);
        return STATUS_INVALID_FRAME_LENGTH;
    }
    if (static_cast<size_t>(length) < size) {
        *error = ENODATA;
        return STATUS_UNSUCCESSFUL;
    }
    memcpy(payload, buffer, size);
    return STATUS_SUCCESS;
}

NTSTATUS RunHandshake(SarnelExtensionTask *task, ExtensionIpcChannel *control, ULONG level, int *error)
{
    const LONG wait = task->m_Config.StartupTimeoutMs > kMinimumStartupMs ? task->m_Config.StartupTimeoutMs
                                                                          : kMinimumStartupMs;
    const ULONG64 deadline = ExtensionClockNowMs() + static_cast<ULONG64>(wait);
    LONG ack = 0;
    NTSTATUS status = ExpectControlMessage(control, deadline, SocketAck, &ack, sizeof(ack), error);
    if (NT_SUCCESS(status) && ack != 0) {
        *error = ack;
        status = STATUS_FAIL_CHECK;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get socket ack: %!ERRNO!, %!STATUS!", *error, status);
        return status;
    }
    ULONG applied = 0;
    status = ExpectControlMessage(control, deadline, LogLevelAck, &applied, sizeof(applied), error);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get log level ack: %!ERRNO!, %!STATUS!", *error, status);
        return status;
    }
    if (applied != level) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Extension log level does not match: %d != %u", static_cast<int>(applied), level);
    }
    ULONG64 timestamp = 0;
    status = ExpectControlMessage(control, deadline, Heartbeat, &timestamp, sizeof(timestamp), error);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get heartbeat: %!ERRNO!, %!STATUS!", *error, status);
    }
    return status;
}

// Pushes a status event; a full queue gives up its oldest event for it.
NTSTATUS PushDisplacing(SarnelExtensionTask *task, IEvent *event)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (task->m_ReceiveQueue.PushWithTimeout(event, 1) == 0) {
            return STATUS_SUCCESS;
        }
        if (errno != ETIMEDOUT && errno != EAGAIN) {
            break;
        }
        IEvent *oldest = nullptr;
        if (task->m_ReceiveQueue.TryPop(&oldest) == 0 && oldest != nullptr) {
            oldest->Release();
            ++task->m_ReceivedDropped;
        }
    }
    const int error = errno;
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push status Event: %!ERRNO!", error);
    event->Release();
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS BuildStatusEvent(SarnelExtensionTask *task, ULONG state, NTSTATUS status, IEvent **event)
{
    const ULONG64 pid = static_cast<ULONG64>(static_cast<LONG64>(task->m_LastPid));
    const ULONG policy = static_cast<ULONG>(task->m_Config.PolicyComponentId);
    const ULONG statusValue = static_cast<ULONG>(status);
    const LONG exitCode = task->m_Task.GetExitCode();
    return task->FastPopulateEvent(EVENT_SARNEL_LINUX_SERVICE_STATUS, event, FIELD_RAW_PROCESS_ID, &pid,
                                   FIELD_POLICY_COMPONENT_ID, &policy, FIELD_SERVICE_STATE, &state, FIELD_STATUS,
                                   &statusValue, FIELD_EXIT_CODE,
                                   state == EXTENSION_SERVICE_STOPPED ? &exitCode : nullptr, ULONG{0});
}

void DisableTask(SarnelExtensionTask *task)
{
    task->m_Disabled = true;
    (void)PushExtensionStatusEvent(task, STATUS_EXTENSION_TASK_STOPPED);
    task->m_ReceiveQueue.Cancel();
    IncrementExtensionHealth(&task->m_Telemetry, HEALTH_DISABLED);
}

ULONG HealthCounterOf(LONG reason)
{
    switch (reason) {
    case TaskStopByOwner:
    case TaskStopExited:
        return HEALTH_EXITS;
    case TaskStopSignalled:
        return HEALTH_CRASHES;
    case TaskStopHeartbeatLate:
        return HEALTH_HEARTBEAT_TIMEOUTS;
    case TaskStopHeartbeatEarly:
        return HEALTH_HEARTBEAT_EARLY;
    case TaskStopWatchdogLate:
        return HEALTH_WATCHDOG_TIMEOUTS;
    case TaskStopWatchdogEarly:
        return HEALTH_WATCHDOG_EARLY;
    case TaskStopControlFailure:
        return HEALTH_CONTROL_FAILURES;
    case TaskStopInvalidEvent:
        return HEALTH_DATA_FAILURES;
    case TaskStopDataError:
        return HEALTH_DATA_ERRORS;
    default:
        return HEALTH_COUNTER_COUNT;
    }
}

} // namespace

NTSTATUS ExtensionStopStatus(LONG reason)
{
    switch (reason) {
    case TaskStopByOwner:
        return STATUS_EXTENSION_TASK_STOPPED;
    case TaskStopSignalled:
    case TaskStopExited:
        return STATUS_EXTENSION_TASK_ENDED;
    case TaskStopHeartbeatLate:
    case TaskStopHeartbeatEarly:
    case TaskStopWatchdogLate:
    case TaskStopWatchdogEarly:
    case TaskStopControlFailure:
    case TaskStopInvalidEvent:
    case TaskStopDataError:
    case TaskStopControlClosed:
    case TaskStopDataClosed:
        return STATUS_EXTENSION_TASK_FAULT;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid TaskStopReason value - %d", static_cast<int>(reason));
        return STATUS_EXTENSION_TASK_ENDED;
    }
}

NTSTATUS SarnelExtensionTask::FastPopulateEvent(ULONG eventId, IEvent **event, ...)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(m_Context, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    va_list args;
    va_start(args, event);
    status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulateList failed: %!STATUS!", status);
    }
    populate->Release();
    bus->Release();
    return status;
}

NTSTATUS SarnelExtensionTask::EnqueueReceivedEvent(IEvent *event)
{
    if (event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ReceiveQueue.TryPush(event) == 0) {
        return STATUS_SUCCESS;
    }
    const int error = errno;
    event->Release();
    if (error == EAGAIN) {
        return STATUS_NETLINK_RETRY;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enqueue Event: %!ERRNO!", error);
    return STATUS_UNSUCCESSFUL;
}

SarnelExtensionTask::~SarnelExtensionTask()
{
    SetStopEvent(m_StopEvent);
    m_SendQueue.Cancel();
    m_ControlChannel.Shutdown();
    m_DataChannel.m_Channel.Shutdown();
    QvWaitForThread(&m_ReceiverThread, nullptr);
    QvWaitForThread(&m_SenderThread, nullptr);
    m_ReceiveQueue.Destroy();
    m_SendQueue.Destroy();
    if (m_Cgroup != nullptr) {
        m_Cgroup->WaitEmpty(1000);
        (void)m_Cgroup->Remove();
        m_Cgroup->Release();
        m_Cgroup = nullptr;
    }
    ReleaseExtensionTelemetry(&m_Telemetry);
    for (ExtensionDescriptor &record : m_Descriptors) {
        if (record.Fd >= 0) {
            close(record.Fd);
        }
        ExFreePoolWithTag(record.LogPath, QV_TAG_EXTENSION_TASK);
        record = {-1, nullptr};
    }
    if (m_StopEvent >= 0) {
        close(m_StopEvent);
    }
    FreeExtensionLists(&m_Config);
    FreeTaskParameters(m_Parameters);
    m_Parameters = nullptr;
}

NTSTATUS InitializeExtensionTask(SarnelExtensionTask *task)
{
    task->m_StopEvent = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (task->m_StopEvent < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create stop eventfd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (task->m_ReceiveQueue.Initialize(EXTENSION_QUEUE_CAPACITY, QV_TAG_EXTENSION_QUEUE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize recv Event queue failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (task->m_SendQueue.Initialize(EXTENSION_QUEUE_CAPACITY, QV_TAG_EXTENSION_QUEUE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize send Event queue failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    task->m_Task.SetKillOnParentExit(true);
    return STATUS_SUCCESS;
}

NTSTATUS PushExtensionStatusEvent(SarnelExtensionTask *task, NTSTATUS status)
{
    IEvent *event = nullptr;
    const NTSTATUS built = BuildStatusEvent(task, EXTENSION_SERVICE_STOPPED, status, &event);
    if (!NT_SUCCESS(built)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create SarnelLinuxServiceStatus event: %!STATUS!", built);
        return built;
    }
    return PushDisplacing(task, event);
}

namespace {

// The descriptors of the extension's 0 to 2 (files, logs or pipes); a start
// by the owner also rotates the default logs and sets up the telemetry.
NTSTATUS OpenStartDescriptors(SarnelExtensionTask *task, const char *baseName, LONG reason)
{
    for (ULONG fd = 0; fd < EXTENSION_DESCRIPTOR_COUNT; ++fd) {
        if (!NT_SUCCESS(OpenExtensionTaskDescriptor(task, baseName, fd))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create fd %d", static_cast<int>(fd));
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (reason == TaskStartByOwner) {
        for (ULONG fd = 1; fd < EXTENSION_DESCRIPTOR_COUNT; ++fd) {
            if (task->m_Parameters->DescriptorOptions[fd] == EXTENSION_FD_DEFAULT_LOG) {
                RotateExtensionLog(&task->m_Descriptors[fd]);
            }
        }
        const NTSTATUS telemetry = InitializeExtensionTelemetry(&task->m_Telemetry, baseName);
        if (!NT_SUCCESS(telemetry)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to initialize telemetry counters, %!STATUS!", telemetry);
        }
    }
    return STATUS_SUCCESS;
}

// The control and data channels over two socket pairs. The data socket's
// child end and the log level wait in the control socket until the
// extension reads them; *controlChild is the control socket's child end.
NTSTATUS ConnectExtensionChannels(SarnelExtensionTask *task, ExtensionIpcChannel *control, ExtensionDataChannel *data,
                                  int *controlChild, ULONG *level)
{
    int controlPair[2] = {-1, -1};
    int dataPair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, controlPair) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create control socketpair, %!STATUS!, %!ERRNO!", STATUS_UNSUCCESSFUL,
                 errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, dataPair) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create data socketpair, %!STATUS!, %!ERRNO!", STATUS_UNSUCCESSFUL,
                 errno);
        close(controlPair[0]);
        close(controlPair[1]);
        return STATUS_UNSUCCESSFUL;
    }
    SizeExtensionSendBuffer(controlPair[1]);
    SizeExtensionSendBuffer(dataPair[1]);
    if (control->Open(controlPair[0], EXTENSION_CONTROL_TAG) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create control tunnel: %!ERRNO!", errno);
        for (int fd : {controlPair[0], controlPair[1], dataPair[0], dataPair[1]}) {
            close(fd);
        }
        return STATUS_UNSUCCESSFUL;
    }
    if (data->Open(dataPair[0], &task->m_Codec) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create data tunnel: %!ERRNO!", errno);
        for (int fd : {controlPair[1], dataPair[0], dataPair[1]}) {
            close(fd);
        }
        return STATUS_UNSUCCESSFUL;
    }
    const LONG zero = 0;
    int childData = dataPair[1];
    const ExtensionIpcAncillary rights = {SCM_RIGHTS, &childData, sizeof(childData)};
    *level = static_cast<ULONG>(QvGetTraceLevel());
    bool sent = control->Send(DataSocket, &zero, sizeof(zero), &rights, 0) >= 0;
    if (!sent) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send data socket: %!ERRNO!", errno);
    } else if (control->Send(LogLevel, level, sizeof(*level), nullptr, 0) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send log level message: %!ERRNO!", errno);
        sent = false;
    }
    // The descriptor travels in the message; the sensor keeps no copy, so
    // the extension's close shows as a hang-up.
    close(childData);
    if (!sent) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to setup client connection: %!ERRNO!", errno);
        close(controlPair[1]);
        return STATUS_UNSUCCESSFUL;
    }
    *controlChild = controlPair[1];
    return STATUS_SUCCESS;
}

// The extension's process in its sandbox, with its descriptors, the control
// socket and the extra descriptors in their places.
NTSTATUS RunExtensionProcess(SarnelExtensionTask *task, const char *baseName, ComponentContext *context,
                             int controlChild, SensorCgroup **cgroup)
{
    NTSTATUS status = SetUpExtensionSandbox(task, baseName, context, cgroup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int map[EXTENSION_FD_MAP_SIZE];
    for (ULONG i = 0; i < EXTENSION_DESCRIPTOR_COUNT; ++i) {
        map[i] = task->m_Parameters->DescriptorOptions[i] == EXTENSION_FD_READ ? -1 : task->m_Descriptors[i].Fd;
    }
    map[EXTENSION_CONTROL_CHILD_FD] = controlChild;
    for (ULONG i = 0; i < EXTENSION_EXTRA_DESCRIPTORS; ++i) {
        map[EXTENSION_CONTROL_CHILD_FD + 1 + i] = task->m_Parameters->ExtraDescriptors[i];
    }
    status = task->m_Task.Start(map, EXTENSION_FD_MAP_SIZE, *cgroup);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run Task: %!STATUS!", status);
    }
    return status;
}

// The sender and receiver threads; when either cannot be made the channels
// are shut and emptied again and the task counts as stopped.
NTSTATUS StartExtensionThreads(SarnelExtensionTask *task)
{
    NTSTATUS status = QvCreateThread(&task->m_SenderThread, "ext-send", nullptr, ExtensionSenderThread, task);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create sender thread: %!ERRNO!", errno);
    } else {
        status = QvCreateThread(&task->m_ReceiverThread, "ext-recv", nullptr, ExtensionReceiverThread, task);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create receiver thread: %!ERRNO!", errno);
        }
    }
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    SetStopEvent(task->m_StopEvent);
    task->m_SendQueue.Cancel();
    task->m_ControlChannel.Shutdown();
    task->m_DataChannel.m_Channel.Shutdown();
    QvWaitForThread(&task->m_SenderThread, nullptr);
    task->m_Cgroup = nullptr;
    task->m_StateLock.Acquire();
    task->m_Stopped = true;
    task->m_StateLock.Release();
    ExtensionIpcChannel emptyControl;
    ExtensionDataChannel emptyData;
    task->m_ControlChannel.Swap(emptyControl);
    task->m_DataChannel.Swap(emptyData);
    return STATUS_UNSUCCESSFUL;
}

} // namespace

NTSTATUS StartExtensionTaskSequence(SarnelExtensionTask *task, LONG reason, ComponentContext *context)
{
    if (reason != TaskStartByOwner && reason != TaskStartRestart) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid TaskStartReason value - %d", static_cast<int>(reason));
        return STATUS_INVALID_PARAMETER;
    }
    if (reason == TaskStartRestart && task->m_Disabled) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Task disabled or stopped by user, %!STATUS!", STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    if (!task->m_Stopped) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Task already running, %!STATUS!", STATUS_ALREADY_COMPLETE);
        return STATUS_ALREADY_COMPLETE;
    }
    const NTSTATUS runningStatus = reason == TaskStartByOwner ? STATUS_EXTENSION_TASK_STARTED : STATUS_NETLINK_RETRY;
    const char *path =
        task->m_Parameters != nullptr && task->m_Parameters->Argv != nullptr ? task->m_Parameters->Argv[0] : nullptr;
    if (path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract exec name from %s", "(null)");
        return STATUS_INVALID_PARAMETER;
    }
    const char *baseName = BaseName(path);
    snprintf(task->m_Name, sizeof(task->m_Name), "%s", baseName);
    NTSTATUS status = OpenStartDescriptors(task, baseName, reason);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ExtensionIpcChannel control;
    ExtensionDataChannel data;
    int controlChild = -1;
    ULONG level = 0;
    status = ConnectExtensionChannels(task, &control, &data, &controlChild, &level);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SensorCgroup *cgroup = nullptr;
    status = RunExtensionProcess(task, baseName, context, controlChild, &cgroup);
    close(controlChild);
    if (!NT_SUCCESS(status)) {
        KillFailedStart(task, &cgroup);
        return status;
    }
    task->m_LastPid = task->m_Task.GetPid();
    int error = 0;
    status = RunHandshake(task, &control, level, &error);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete client setup: %!ERRNO!, %!STATUS!", error, status);
        KillFailedStart(task, &cgroup);
        return status;
    }
    if (task->m_ReceiveQueue.IsCancelled() && task->m_ReceiveQueue.ResetCancel() != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Restore recv Event queue failed: %!ERRNO!", errno);
        KillFailedStart(task, &cgroup);
        return STATUS_UNSUCCESSFUL;
    }
    IEvent *running = nullptr;
    status = BuildStatusEvent(task, EXTENSION_SERVICE_RUNNING, runningStatus, &running);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create SarnelLinuxServiceStatus event: %!STATUS!", status);
        KillFailedStart(task, &cgroup);
        return status;
    }
    // Like every status event, it displaces the oldest event of a full queue.
    status = PushDisplacing(task, running);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push Event: %!STATUS!", status);
        KillFailedStart(task, &cgroup);
        return status;
    }
    ClearStopEvent(task->m_StopEvent);
    EventfdQueue sendQueue;
    if (sendQueue.Initialize(EXTENSION_QUEUE_CAPACITY, QV_TAG_EXTENSION_QUEUE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize send Event queue failed: %!ERRNO!", errno);
        SetStopEvent(task->m_StopEvent);
        KillFailedStart(task, &cgroup);
        return STATUS_UNSUCCESSFUL;
    }
    task->m_SendQueue.Swap(sendQueue);
    task->m_ControlChannel.Swap(control);
    task->m_DataChannel.Swap(data);
    // The start is recorded before the threads run, so that a fault they find
    // at once sees a running task and ends its process.
    task->m_StateLock.Acquire();
    task->m_StopReason = TaskStopNone;
    task->m_Stopped = false;
    task->m_Disabled = false;
    task->m_LastStartMs = ExtensionClockNowMs();
    if (reason == TaskStartByOwner) {
        task->m_RestartCount = 0;
    }
    task->m_StateLock.Release();
    task->m_ReceiverResult = STATUS_SUCCESS;
    task->m_SenderResult = STATUS_SUCCESS;
    // The receiver samples the cgroup on its telemetry timer, so it is set
    // before that thread exists.
    task->m_Cgroup = cgroup;
    if (!NT_SUCCESS(StartExtensionThreads(task))) {
        KillFailedStart(task, &cgroup);
        return STATUS_UNSUCCESSFUL;
    }
    IncrementExtensionHealth(&task->m_Telemetry, HEALTH_STARTS);
    // sendQueue now holds the previous run's queue; its events go with it.
    return STATUS_SUCCESS;
}

void StopExtensionProcess(SarnelExtensionTask *task, LONG reason)
{
    task->m_StateLock.Acquire();
    if (task->m_StopReason != TaskStopNone) {
        if (reason == TaskStopByOwner) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Task already stopped, reason - %u",
                     static_cast<unsigned>(task->m_StopReason));
            task->m_StopReason = reason;
        }
        task->m_StateLock.Release();
        return;
    }
    task->m_StopReason = reason;
    if (!task->m_Stopped) {
        const ULONG counter = HealthCounterOf(reason);
        if (counter < HEALTH_COUNTER_COUNT) {
            IncrementExtensionHealth(&task->m_Telemetry, counter);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid TaskStopReason value - %d", static_cast<int>(reason));
        }
        if (reason != TaskStopExited && !task->m_Task.HasExited()) {
            if (reason == TaskStopByOwner) {
                task->m_Task.SendSignal(SIGTERM);
                (void)task->m_Task.WaitForExitWithTimeout(ExtensionClockToRealMs(kTerminateWaitMs), nullptr);
            } else {
                task->m_Task.SendSignal(SIGKILL);
                task->m_Task.WaitForExit(SIGKILL);
            }
        }
        // A signal ended it: the sensor's kill or a crash.
        if (reason != TaskStopExited && task->m_Task.HasExited() && task->m_Task.GetStatus() != STATUS_SUCCESS &&
            task->m_Task.GetExitCode() > 0) {
            CountKilledBySignal(&task->m_Telemetry, task->m_Task.GetExitCode());
        }
    }
    task->m_StateLock.Release();
}

NTSTATUS StopExtensionTaskWithReason(SarnelExtensionTask *task, LONG reason)
{
    if (task->m_Disabled) {
        return STATUS_ALREADY_COMPLETE;
    }
    NTSTATUS status = ExtensionStopStatus(reason);
    if (task->m_Stopped) {
        if (reason != TaskStopByOwner) {
            return STATUS_ALREADY_COMPLETE;
        }
        status = STATUS_EXTENSION_TASK_STOPPED;
    }
    SetStopEvent(task->m_StopEvent);
    task->m_SendQueue.Cancel();
    StopExtensionProcess(task, reason);
    task->m_ControlChannel.Shutdown();
    task->m_DataChannel.m_Channel.Shutdown();
    QvWaitForThread(&task->m_ReceiverThread, nullptr);
    QvWaitForThread(&task->m_SenderThread, nullptr);
    NTSTATUS result = STATUS_SUCCESS;
    for (NTSTATUS thread : {task->m_ReceiverResult, task->m_SenderResult}) {
        if (thread != STATUS_SUCCESS && thread != STATUS_CANCELLED && thread != STATUS_REMOTE_DISCONNECT &&
            thread != STATUS_CONNECTION_DISCONNECTED && thread != STATUS_REINITIALIZATION_NEEDED &&
            thread != STATUS_IO_TIMEOUT && thread != STATUS_LOCK_NOT_INITIALIZED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Thread: %!STATUS!", thread);
            result = thread;
        }
    }
    task->m_ReceiverResult = STATUS_SUCCESS;
    task->m_SenderResult = STATUS_SUCCESS;
    UpdateExtensionTelemetry(task);
    AccumulateExtensionChannelTotals(task);
    task->m_StateLock.Acquire();
    task->m_Stopped = true;
    task->m_StateLock.Release();
    NTSTATUS pushed;
    if (status == STATUS_EXTENSION_TASK_STOPPED) {
        task->m_Disabled = true;
        pushed = PushExtensionStatusEvent(task, status);
        task->m_ReceiveQueue.Cancel();
        IncrementExtensionHealth(&task->m_Telemetry, HEALTH_DISABLED);
    } else {
        pushed = PushExtensionStatusEvent(task, status);
    }
    ExtensionIpcChannel emptyControl;
    ExtensionDataChannel emptyData;
    task->m_ControlChannel.Swap(emptyControl);
    task->m_DataChannel.Swap(emptyData);
    task->m_DataChannel.SetCodec(&task->m_Codec);
    if (task->m_Cgroup != nullptr) {
        task->m_Cgroup->WaitEmpty(1000);
        const NTSTATUS removed = task->m_Cgroup->Remove();
        if (!NT_SUCCESS(removed)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove cgroup: %!STATUS!", removed);
        }
        task->m_Cgroup->Release();
        task->m_Cgroup = nullptr;
    }
    return NT_SUCCESS(result) ? pushed : result;
}

bool ExtensionRestartBudget(SarnelExtensionTask *task)
{
    if (task->m_RestartCount > task->m_Config.MaxRestarts) {
        return false;
    }
    const ULONG64 now = ExtensionClockNowMs();
    if (now - task->m_LastStartMs < static_cast<ULONG64>(task->m_Config.RestartWindowSeconds) * 1000ull) {
        ++task->m_RestartCount;
    } else {
        task->m_RestartCount = 1;
    }
    return task->m_RestartCount <= task->m_Config.MaxRestarts;
}

NTSTATUS RestartCheckExtensionTask(SarnelExtensionTask *task, int epollFd, ComponentContext *context)
{
    task->m_TaskLock.Acquire();
    NTSTATUS result;
    task->m_StateLock.Acquire();
    task->m_Task.UpdateStatus();
    const bool never = !task->m_Task.m_Started;
    const bool running = task->m_Task.m_Started && !task->m_Task.HasExited();
    const NTSTATUS completion = task->m_Task.GetStatus();
    const LONG recorded = task->m_StopReason;
    task->m_StateLock.Release();
    if (never || running || (task->m_Stopped && task->m_Disabled)) {
        task->m_TaskLock.Release();
        return STATUS_EXTENSION_NOTHING_TO_DO;
    }
    if (task->m_ControlChannel.Socket() >= 0) {
        (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, task->m_ControlChannel.Socket(), nullptr);
    }
    const LONG reason = recorded != TaskStopNone ? recorded : completion < 0 ? TaskStopSignalled : TaskStopExited;
    result = StopExtensionTaskWithReason(task, reason);
    if (!NT_SUCCESS(result) && result != STATUS_INVALID_FRAME_LENGTH) {
        task->m_TaskLock.Release();
        QV_TRACE(TRACE_LEVEL_WARNING, "Will not restart SarnelExtensionTask: %!STATUS!", result);
        return result;
    }
    const LONG finalReason = task->m_StopReason;
    if (task->m_Disabled) {
        result = STATUS_EXTENSION_NOTHING_TO_DO;
    } else if (finalReason == TaskStopControlFailure || finalReason == TaskStopInvalidEvent ||
               finalReason == TaskStopDataError) {
        DisableTask(task);
        result = STATUS_CANCELLED;
    } else if (finalReason == TaskStopExited && !task->m_Config.RestartAfterExit) {
        DisableTask(task);
        result = STATUS_SUCCESS;
    } else if (ExtensionRestartBudget(task)) {
        result = StartExtensionTaskSequence(task, TaskStartRestart, context);
        if (NT_SUCCESS(result)) {
            struct epoll_event interest = {};
            // Reported once: the receiver thread wakes the manager when it ends.
            interest.events = EPOLLONESHOT;
            interest.data.ptr = task;
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, task->m_ControlChannel.Socket(), &interest) != 0) {
                result = QvErrnoToStatus(errno);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add SarnelExtensionTask close handle: %!STATUS!", result);
            }
        }
    } else {
        DisableTask(task);
        result = STATUS_QUOTA_EXCEEDED;
    }
    task->m_TaskLock.Release();
    if (result != STATUS_SUCCESS && result != STATUS_ALREADY_COMPLETE && result != STATUS_EXTENSION_NOTHING_TO_DO) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Will not restart SarnelExtensionTask: %!STATUS!", result);
    }
    return result;
}
