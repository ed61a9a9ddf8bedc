#define QV_TRACE_FACILITY 13

#include "response/extensions/extension_manager.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

// Owner-side counterpart of the handle lock's two modes.
class HandleLock {
public:
    HandleLock(SarnelExtensionTaskHandle *handle, bool write) : m_Handle(handle)
    {
        if (write) {
            pthread_rwlock_wrlock(&handle->Lock);
        } else {
            pthread_rwlock_rdlock(&handle->Lock);
        }
    }
    ~HandleLock() { pthread_rwlock_unlock(&m_Handle->Lock); }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;

private:
    SarnelExtensionTaskHandle *m_Handle;
};

template <typename Entry>
void FreeList(ExtensionList<Entry> *list)
{
    ExFreePoolWithTag(list->Entries, 0);
    *list = {0, 0, nullptr};
}

template <typename Entry>
NTSTATUS CopyList(ExtensionList<Entry> *destination, const ExtensionList<Entry> &source)
{
    *destination = {0, 0, nullptr};
    if (source.Count == 0) {
        return STATUS_SUCCESS;
    }
    auto *entries = static_cast<Entry *>(ExAllocatePoolWithTag(0, sizeof(Entry) * source.Count, QV_TAG_EXTENSION_TASK));
    if (entries == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(entries, source.Entries, sizeof(Entry) * source.Count);
    *destination = {source.Count, source.Count, entries};
    return STATUS_SUCCESS;
}

int CreateLogTimer()
{
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create timer: %!ERRNO!", errno);
        return -1;
    }
    const struct itimerspec period = {{EXTENSION_LOG_TIMER_SECONDS, 0}, {EXTENSION_LOG_TIMER_SECONDS, 0}};
    if (timerfd_settime(timer, 0, &period, nullptr) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set timer: %!ERRNO!", errno);
        close(timer);
        return -1;
    }
    return timer;
}

// Tokens of the manager's epoll set; task control sockets carry their task.
enum : ULONG64 {
    TOKEN_CANCEL = 1,
    TOKEN_LOG_TIMER = 2,
    TOKEN_TRACE = 3,
    TOKEN_WAKE = 4,
};

NTSTATUS AddToEpoll(int epoll, int fd, uint32_t events, ULONG64 token)
{
    struct epoll_event interest = {};
    interest.events = events;
    interest.data.u64 = token;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest) == 0 ? STATUS_SUCCESS : QvErrnoToStatus(errno);
}

} // namespace

void InitializeExtensionTaskHandle(SarnelExtensionTaskHandle *handle)
{
    handle->Task = nullptr;
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&handle->Lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

void FreeTaskParameters(TaskParameters *parameters)
{
    if (parameters == nullptr) {
        return;
    }
    if (parameters->MountNamespaceFd >= 0) {
        close(parameters->MountNamespaceFd);
    }
    if (parameters->Free != nullptr) {
        parameters->Free(parameters);
    } else {
        ExFreePoolWithTag(parameters, 0);
    }
}

void FreeExtensionLists(ExtensionTaskConfig *config)
{
    FreeList(&config->IpAllowlist.Ipv4);
    FreeList(&config->IpAllowlist.Ipv6);
    FreeList(&config->AllowedEventTypes);
}

SarnelExtensionManager::SarnelExtensionManager(ComponentContext *context) : SharedObjectBase(context) {}

SarnelExtensionManager::~SarnelExtensionManager()
{
    if (m_Thread != 0) {
        eventfd_write(m_CancelEvent, 1);
        QvWaitForThread(&m_Thread, nullptr);
    }
    for (int *fd : {&m_CancelEvent, &m_WakeEvent, &m_LogTimer, &m_Epoll}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    for (ULONG i = 0; i < m_TaskCount; ++i) {
        delete m_SarnelExtensionTasks[i];
    }
    ExFreePoolWithTag(m_SarnelExtensionTasks, QV_TAG_EXTENSION_TASK);
    m_SarnelExtensionTasks = nullptr;
    m_TaskCount = 0;
}

NTSTATUS SarnelExtensionManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_ISarnelExtensionManager:
        return GiveInterface(static_cast<ISarnelExtensionManager *>(this), object);
    case IID_IFlowExtensionTasksSource:
        return GiveInterface(static_cast<IFlowExtensionTasksSource *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SarnelExtensionManager::Initialize()
{
    NTSTATUS status = m_TasksLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize lock: %!STATUS", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize m_SarnelExtensionTasks Collection: %!STATUS!", status);
        return status;
    }
    m_CancelEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_WakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_CancelEvent < 0 || m_WakeEvent < 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create cancel event for SarnelExtensionManager: %!STATUS!", status);
        return status;
    }
    m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_Epoll < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create epoll instance for SarnelExtensionManager: %!ERRNO!", errno);
        return QvErrnoToStatus(errno);
    }
    status = AddToEpoll(m_Epoll, m_CancelEvent, EPOLLIN, TOKEN_CANCEL);
    if (NT_SUCCESS(status)) {
        status = AddToEpoll(m_Epoll, m_WakeEvent, EPOLLIN, TOKEN_WAKE);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add cancel eventfd to epoll: %!ERRNO!", errno);
        return status;
    }
    m_LogTimer = CreateLogTimer();
    if (m_LogTimer < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create log timer: %!STATUS!", STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    status = AddToEpoll(m_Epoll, m_LogTimer, EPOLLIN, TOKEN_LOG_TIMER);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add log timerd eventfd to epoll: %!ERRNO!", errno);
        return status;
    }
    const int traceEvent = GetTraceEventFd();
    if (traceEvent >= 0) {
        status = AddToEpoll(m_Epoll, traceEvent, EPOLLIN, TOKEN_TRACE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add trace log eventfd to epoll: %!ERRNO!", errno);
            return status;
        }
    }
    m_Running = true;
    status = QvCreateThread(&m_Thread, "extmgr", nullptr, ManagerThread, this);
    if (!NT_SUCCESS(status)) {
        m_Running = false;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create new thread for SarnelExtensionManager: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void SarnelExtensionManager::ManagerThread(void *context)
{
    static_cast<SarnelExtensionManager *>(context)->RunManagerThread();
}

void SarnelExtensionManager::RunManagerThread()
{
    sigset_t all;
    sigfillset(&all);
    for (;;) {
        struct epoll_event event = {};
        const int ready = epoll_pwait(m_Epoll, &event, 1, -1, &all);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "epoll_pwait failed for SarnelExtensionManager: %!ERRNO!", errno);
            break;
        }
        if (ready == 0) {
            continue;
        }
        eventfd_t value;
        if (event.data.u64 == TOKEN_CANCEL) {
            break;
        }
        if (event.data.u64 == TOKEN_WAKE) {
            (void)eventfd_read(m_WakeEvent, &value);
        } else if (event.data.u64 == TOKEN_LOG_TIMER) {
            ULONG64 expirations = 0;
            if (read(m_LogTimer, &expirations, sizeof(expirations)) < 0) {
                if (errno != EAGAIN) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read timer: %!ERRNO!%", errno);
                }
            } else if (expirations > 1) {
                QV_TRACE(TRACE_LEVEL_WARNING, "%lu timer expirations", static_cast<unsigned long>(expirations));
            }
            RotateAllLogs();
        } else if (event.data.u64 == TOKEN_TRACE) {
            (void)eventfd_read(GetTraceEventFd(), &value);
            SendLogLevelToAll();
        }
        RestartCheckAll();
    }
    m_Running = false;
}

void SarnelExtensionManager::RestartCheckAll()
{
    m_TasksLock.AcquireShared();
    for (ULONG i = 0; i < m_TaskCount; ++i) {
        (void)RestartCheckExtensionTask(m_SarnelExtensionTasks[i], m_Epoll, GetContext());
    }
    m_TasksLock.ReleaseShared();
}

void SarnelExtensionManager::SendLogLevelToAll()
{
    const ULONG level = static_cast<ULONG>(QvGetTraceLevel());
    m_TasksLock.AcquireShared();
    for (ULONG i = 0; i < m_TaskCount; ++i) {
        SarnelExtensionTask *task = m_SarnelExtensionTasks[i];
        if (task->m_ControlChannel.Socket() >= 0 &&
            task->m_ControlChannel.Send(LogLevel, &level, sizeof(level), nullptr, 0) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send log level message: %!ERRNO!", errno);
        }
    }
    m_TasksLock.ReleaseShared();
}

void SarnelExtensionManager::RotateAllLogs()
{
    m_TasksLock.AcquireShared();
    for (ULONG i = 0; i < m_TaskCount; ++i) {
        SarnelExtensionTask *task = m_SarnelExtensionTasks[i];
        task->m_TaskLock.Acquire();
        for (ULONG fd = 1; fd < EXTENSION_DESCRIPTOR_COUNT; ++fd) {
            if (task->m_Parameters->DescriptorOptions[fd] == EXTENSION_FD_DEFAULT_LOG) {
                RotateExtensionLog(&task->m_Descriptors[fd]);
            }
        }
        task->m_TaskLock.Release();
    }
    m_TasksLock.ReleaseShared();
}

NTSTATUS SarnelExtensionManager::CreateExtensionTask(SarnelExtensionTaskHandle *handle, ExtensionTaskConfig *config,
                                                     TaskParameters **parameters)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (config == nullptr || parameters == nullptr || *parameters == nullptr ||
        config->PolicyComponentId < EXTENSION_POLICY_ID_MIN || config->PolicyComponentId > EXTENSION_POLICY_ID_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Policy Component Id");
        return STATUS_INVALID_PARAMETER;
    }
    HandleLock lock(handle, true);
    if (handle->Task != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "SarnelExtensionTask already activated");
        return STATUS_ALREADY_COMPLETE;
    }
    auto *task = new (std::nothrow) SarnelExtensionTask(GetContext());
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create SarnelExtensionTask");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The three lists move into the task; the config stays the owner's.
    task->m_Config = *config;
    MoveExtensionList(&task->m_Config.IpAllowlist.Ipv4, &config->IpAllowlist.Ipv4);
    MoveExtensionList(&task->m_Config.IpAllowlist.Ipv6, &config->IpAllowlist.Ipv6);
    MoveExtensionList(&task->m_Config.AllowedEventTypes, &config->AllowedEventTypes);
    task->m_Parameters = *parameters;
    *parameters = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    TaskParameters *spec = task->m_Parameters;
    task->m_Task.Initialize(spec->Argv, spec->Envp);
    task->m_DataChannel.SetCodec(&task->m_Codec);
    task->m_Task.SetKeepCapabilities(spec->KeepCapabilities);
    if (spec->SeccompProgram != nullptr) {
        // A task that asks for a filter does not run without one.
        if (!IsSeccompFilterSupported()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp is not supported: the extension task is not created");
            status = STATUS_NOT_SUPPORTED;
        } else {
            status = task->m_Task.SetSeccompFilter(spec->SeccompProgram, spec->SeccompCount);
        }
    }
    if (NT_SUCCESS(status) && spec->ExpectedDigest != nullptr) {
        status = task->m_Task.SetExpectedDigest(spec->ExpectedDigest);
    }
    task->m_WatchdogInterval = task->m_Config.WatchdogIntervalMs;
    task->m_WatchdogTolerance = task->m_Config.WatchdogToleranceMs;
    if (task->m_WatchdogInterval == 0 || task->m_WatchdogTolerance == 0) {
        task->m_WatchdogTolerance = task->m_WatchdogInterval;
    }
    if (NT_SUCCESS(status)) {
        status = task->m_TaskLock.Initialize();
    }
    if (NT_SUCCESS(status)) {
        status = task->m_StateLock.Initialize();
    }
    if (NT_SUCCESS(status)) {
        status = InitializeExtensionTask(task);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize SarnelExtensionTask: %!STATUS!", status);
        delete task;
        return status;
    }
    task->m_ManagerWakeFd = m_WakeEvent;
    m_TasksLock.AcquireExclusive();
    if (m_TaskCount == m_TaskCapacity) {
        const ULONG capacity = m_TaskCapacity == 0 ? 1 : m_TaskCapacity * 2;
        auto *grown = static_cast<SarnelExtensionTask **>(
            ExAllocatePoolWithTag(0, sizeof(SarnelExtensionTask *) * capacity, QV_TAG_EXTENSION_TASK));
        if (grown == nullptr) {
            m_TasksLock.ReleaseExclusive();
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not add eTask to Collection: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            delete task;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_TaskCount != 0) {
            memcpy(grown, m_SarnelExtensionTasks, sizeof(SarnelExtensionTask *) * m_TaskCount);
        }
        ExFreePoolWithTag(m_SarnelExtensionTasks, QV_TAG_EXTENSION_TASK);
        m_SarnelExtensionTasks = grown;
        m_TaskCapacity = capacity;
    }
    m_SarnelExtensionTasks[m_TaskCount++] = task;
    m_TasksLock.ReleaseExclusive();
    handle->Task = task;
    return STATUS_SUCCESS;
}

NTSTATUS SarnelExtensionManager::StartExtensionTask(SarnelExtensionTaskHandle *handle)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    HandleLock lock(handle, false);
    SarnelExtensionTask *task = handle->Task;
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    task->m_TaskLock.Acquire();
    NTSTATUS status = StartExtensionTaskSequence(task, TaskStartByOwner, GetContext());
    if (NT_SUCCESS(status) && status != STATUS_ALREADY_COMPLETE) {
        struct epoll_event interest = {};
        // Reported once: the receiver thread wakes the manager when it ends.
        interest.events = EPOLLONESHOT;
        interest.data.ptr = task;
        if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, task->m_ControlChannel.Socket(), &interest) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add SarnelExtensionTask close handle: %!STATUS!",
                     QvErrnoToStatus(errno));
        }
    } else if (status != STATUS_ALREADY_COMPLETE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not start SarnelExtensionTask: %!STATUS!", status);
    }
    task->m_TaskLock.Release();
    return status;
}

NTSTATUS SarnelExtensionManager::StopExtensionTask(SarnelExtensionTaskHandle *handle)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    HandleLock lock(handle, false);
    SarnelExtensionTask *task = handle->Task;
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid SarnelExtensionTaskHandle");
        return STATUS_ALREADY_COMPLETE;
    }
    task->m_TaskLock.Acquire();
    if (task->m_ControlChannel.Socket() >= 0) {
        (void)epoll_ctl(m_Epoll, EPOLL_CTL_DEL, task->m_ControlChannel.Socket(), nullptr);
    }
    const NTSTATUS status = StopExtensionTaskWithReason(task, TaskStopByOwner);
    task->m_TaskLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not stop SarnelExtensionTask: %!STATUS!", status);
    }
    return status;
}

void SarnelExtensionManager::RemoveTask(SarnelExtensionTask *task)
{
    m_TasksLock.AcquireExclusive();
    for (ULONG i = 0; i < m_TaskCount; ++i) {
        if (m_SarnelExtensionTasks[i] == task) {
            memmove(&m_SarnelExtensionTasks[i], &m_SarnelExtensionTasks[i + 1],
                    sizeof(SarnelExtensionTask *) * (m_TaskCount - i - 1));
            --m_TaskCount;
            break;
        }
    }
    m_TasksLock.ReleaseExclusive();
    delete task;
}

NTSTATUS SarnelExtensionManager::CloseExtensionTask(SarnelExtensionTaskHandle *handle)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    SarnelExtensionTask *task;
    {
        HandleLock lock(handle, false);
        task = handle->Task;
        if (task == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid SarnelExtensionTaskHandle");
            return STATUS_ALREADY_COMPLETE;
        }
        task->m_TaskLock.Acquire();
        const bool stopped = task->m_Stopped;
        if (stopped) {
            task->m_ReceiveQueue.Cancel();
            task->m_SendQueue.Cancel();
            if (task->m_Cgroup != nullptr) {
                (void)task->m_Cgroup->Remove();
                task->m_Cgroup->Release();
                task->m_Cgroup = nullptr;
            }
            ReleaseExtensionTelemetry(&task->m_Telemetry);
        }
        task->m_TaskLock.Release();
        if (!stopped) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SarnelExtensionTask is still active");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    HandleLock lock(handle, true);
    if (handle->Task == task) {
        handle->Task = nullptr;
        RemoveTask(task);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SarnelExtensionManager::SendEvent(SarnelExtensionTaskHandle *handle, IEvent *event)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    HandleLock lock(handle, false);
    SarnelExtensionTask *task = handle->Task;
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    if (event == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    task->m_StateLock.Acquire();
    task->m_Task.UpdateStatus();
    const bool ended = !task->m_Task.m_Started || task->m_Task.HasExited();
    task->m_StateLock.Release();
    if (ended) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Task not running, %!STATUS!", STATUS_CONNECTION_INVALID);
        return STATUS_CONNECTION_INVALID;
    }
    event->AddRef();
    if (task->m_SendQueue.TryPush(event) == 0) {
        return STATUS_SUCCESS;
    }
    const int error = errno;
    event->Release();
    if (error == EAGAIN) {
        ++task->m_SentDropped;
        return STATUS_NETLINK_RETRY;
    }
    return error == ECANCELED ? STATUS_CANCELLED : STATUS_UNSUCCESSFUL;
}

NTSTATUS SarnelExtensionManager::ReceiveEvent(SarnelExtensionTaskHandle *handle, const struct timespec *timeout,
                                              IEvent **event)
{
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    HandleLock lock(handle, false);
    SarnelExtensionTask *task = handle->Task;
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    if (event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Event pointer");
        return STATUS_INVALID_PARAMETER;
    }
    if (task->m_ReceiveQueue.PopWithTimeout(event, timeout) == 0) {
        return STATUS_SUCCESS;
    }
    const int error = errno;
    if (error == ETIMEDOUT) {
        return STATUS_TIMEOUT;
    }
    if (error == ECANCELED) {
        return STATUS_CANCELLED;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to dequeue receive queue: %!ERRNO!", error);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS SarnelExtensionManager::SetIpAllowlist(SarnelExtensionTaskHandle *handle,
                                                const TaskNetworkAllowList *allowlist)
{
    if (handle == nullptr || allowlist == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    HandleLock lock(handle, false);
    SarnelExtensionTask *task = handle->Task;
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    TaskNetworkAllowList copy{};
    if (!NT_SUCCESS(CopyList(&copy.Ipv4, allowlist->Ipv4))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy new ipv4 allowlist: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(CopyList(&copy.Ipv6, allowlist->Ipv6))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy new ipv6 allowlist: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        FreeList(&copy.Ipv4);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    task->m_TaskLock.Acquire();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (task->m_Cgroup != nullptr) {
        FreeList(&task->m_Config.IpAllowlist.Ipv4);
        FreeList(&task->m_Config.IpAllowlist.Ipv6);
        task->m_Config.IpAllowlist = copy;
        copy = {};
        // A failed rebuild leaves the group with no entry: it reaches nothing.
        status = BuildExtensionAllowlist(task->m_Cgroup, task->m_Config.IpAllowlist, GetContext());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IP allowlist: %!STATUS!", status);
        }
    }
    task->m_TaskLock.Release();
    FreeList(&copy.Ipv4);
    FreeList(&copy.Ipv6);
    return status;
}

NTSTATUS SarnelExtensionManager::ReadTaskStdout(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size,
                                                ULONG *length)
{
    HandleLock lock(handle, false);
    if (handle->Task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    return handle->Task->m_Task.ReadStdout(buffer, size, length);
}

NTSTATUS SarnelExtensionManager::ReadTaskStderr(SarnelExtensionTaskHandle *handle, void *buffer, ULONG size,
                                                ULONG *length)
{
    HandleLock lock(handle, false);
    if (handle->Task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    return handle->Task->m_Task.ReadStderr(buffer, size, length);
}

NTSTATUS SarnelExtensionManager::WaitForTaskStdout(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs)
{
    HandleLock lock(handle, false);
    if (handle->Task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    return handle->Task->m_Task.WaitForStdout(extraFd, timeoutMs);
}

NTSTATUS SarnelExtensionManager::WaitForTaskStderr(SarnelExtensionTaskHandle *handle, int extraFd, LONG timeoutMs)
{
    HandleLock lock(handle, false);
    if (handle->Task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelExtensionTaskHandle");
        return STATUS_INVALID_HANDLE;
    }
    return handle->Task->m_Task.WaitForStderr(extraFd, timeoutMs);
}
