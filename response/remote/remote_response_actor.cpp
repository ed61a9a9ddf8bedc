// RemoteResponseActor: requests, the task thread and its passes over the
// running tasks.

#define QV_TRACE_FACILITY 13

#include "response/remote/remote_response_actor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/ktx_events.h"
#include "response/remote/ktx_python_handler.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

constexpr USHORT kRemoteResponseRequest = EVENT_REMOTE_RESPONSE_REQUEST & 0xFFFF;
constexpr USHORT kPackageStatus = EVENT_PACKAGE_STATUS & 0xFFFF;
constexpr USHORT kInternalAction = EVENT_REMOTE_RESPONSE_PYTHON_INTERNAL_ACTION & 0xFFFF;
static_assert(kRemoteResponseRequest == 956 && kPackageStatus == 2965 && kInternalAction == 3743);

// Nothing is waiting in a non-blocking pipe.
constexpr NTSTATUS kNoDataWaiting = STATUS_NETLINK_RETRY;
static_assert(static_cast<ULONG>(kNoDataWaiting) == 0xC000022D);

constexpr ULONG kStdoutWideBytes = 32768;
constexpr ULONG kStderrWideBytes = 8192;

constexpr WCHAR kPythonPackage[] = u"KTX_PYTHON";

NTSTATUS ErrnoStatus(int error)
{
    const NTSTATUS status = QvErrnoToStatus(error);
    return status != 0 ? status : STATUS_UNSUCCESSFUL;
}

// Converts a portion of output; invalid sequences are replaced.
NTSTATUS ToWide(const char *bytes, ULONG count, WCHAR *buffer, ULONG bufferBytes, UNICODE_STRING *text)
{
    ULONG written = 0;
    const NTSTATUS status = RtlUTF8ToUnicodeNReplace(buffer, bufferBytes, &written, bytes, count, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    text->Buffer = buffer;
    text->Length = static_cast<USHORT>(written);
    text->MaximumLength = static_cast<USHORT>(bufferBytes > 0xFFFE ? 0xFFFE : bufferBytes);
    return STATUS_SUCCESS;
}

// The response fields the acknowledgement carries.
bool HasAcknowledgmentFields(IEvent *request)
{
    for (const USHORT field : {FIELD_REMOTE_RESPONSE_SESSION_ID, FIELD_REMOTE_RESPONSE_COMMAND_CODE,
                               FIELD_TELEMETRY_EVENT_INDEX, FIELD_TELEMETRY_EVENT_COUNT, FIELD_REQUEST_ID}) {
        if (request->GetFieldData(field) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing event field, can't throw acknowledgment");
            return false;
        }
    }
    for (const USHORT field : {FIELD_REMOTE_RESPONSE_WORKING_DIRECTORY, FIELD_REMOTE_RESPONSE_CARRIED_VALUE}) {
        if (request->GetFieldData(field) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing required event field!");
            return false;
        }
    }
    return true;
}

NTSTATUS ThrowAcknowledgmentEvent(IEventBus *bus, IEvent *request)
{
    if (!HasAcknowledgmentFields(request)) {
        return STATUS_INVALID_PARAMETER;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (NT_SUCCESS(status) && populate == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *ack = nullptr;
    status = populate->FastPopulate(
        EVENT_REMOTE_RESPONSE_ACKNOWLEDGMENT, bus, &ack, ULONG{FIELD_REMOTE_RESPONSE_SESSION_ID},
        request->GetFieldData(FIELD_REMOTE_RESPONSE_SESSION_ID), ULONG{FIELD_REMOTE_RESPONSE_COMMAND_CODE},
        request->GetFieldData(FIELD_REMOTE_RESPONSE_COMMAND_CODE), ULONG{FIELD_TELEMETRY_EVENT_INDEX},
        request->GetFieldData(FIELD_TELEMETRY_EVENT_INDEX), ULONG{FIELD_TELEMETRY_EVENT_COUNT},
        request->GetFieldData(FIELD_TELEMETRY_EVENT_COUNT), ULONG{FIELD_REQUEST_ID},
        request->GetFieldData(FIELD_REQUEST_ID), ULONG{0});
    populate->Release();
    if (!NT_SUCCESS(status) || ack == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't FastPopulate event: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_NOW, bus, ack);
    return STATUS_SUCCESS;
}

} // namespace

RemoteResponseActor::RemoteResponseActor(ComponentContext *context) : Actor(context) {}

RemoteResponseActor::~RemoteResponseActor()
{
    // Work items not yet run would hand tasks to a thread that is gone.
    if (m_Python != nullptr) {
        m_Python->Shutdown();
    }
    if (m_ThreadState == 0) {
        QvSetEventEx(&m_TaskEvent);
        QvSetEventEx(&m_CancelEvent);
        QvWaitForThread(&m_Thread, nullptr);
    } else if (m_Epoll >= 0) {
        close(m_Epoll);
        m_Epoll = -1;
    }
    QvCloseEventEx(&m_TaskEvent);
    QvCloseEventEx(&m_CancelEvent);
    m_Mutex.Destroy();
    delete m_Python;
}

NTSTATUS RemoteResponseActor::Initialize()
{
    NTSTATUS status = m_Mutex.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvInitializeEventEx(&m_TaskEvent, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create KtxTask event for KTX: %!STATUS!", status);
        return status;
    }
    status = QvInitializeEventEx(&m_CancelEvent, QV_EVENT_EX_MANUAL_RESET, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create cancel event for KTX: %!STATUS!", status);
        return status;
    }
    m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_Epoll < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create epoll instance for KTX: %!ERRNO!", error);
        return ErrnoStatus(error);
    }
    epoll_event cancel{};
    cancel.events = EPOLLIN;
    cancel.data.ptr = &m_CancelEvent;
    if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_CancelEvent.Fd, &cancel) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add cancel eventfd to epoll: %!ERRNO!", error);
        return ErrnoStatus(error);
    }
    status = QvCreateThread(&m_Thread, "ktxtasks", nullptr, TaskThreadRoutine, this);
    if (!NT_SUCCESS(status)) {
        m_ThreadState = status == STATUS_INSUFFICIENT_RESOURCES ? -EAGAIN : -EINVAL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create new thread for KTX: %!ERRNO!", -m_ThreadState);
        return status == STATUS_INSUFFICIENT_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    }
    m_ThreadState = 0;
    m_Python = new (std::nothrow) KtxPythonHandler(this);
    if (m_Python == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create python handler for KTX");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_Python->Initialize(GetContext());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to init python handler for KTX: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

void RemoteResponseActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received null event");
        return;
    }
    const ULONG id = event->GetEventId();
    switch (id & 0xFFFF) {
    case kRemoteResponseRequest:
        HandleRemoteResponse(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
        return;
    case kPackageStatus: {
        const auto *package = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_PACKAGE_IDENTIFIER));
        if (package == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid PackageStatus event: missing PackageIdentifier");
            return;
        }
        UNICODE_STRING expected;
        RtlInitUnicodeString(&expected, kPythonPackage);
        if (!RtlEqualUnicodeString(package, &expected, FALSE)) {
            QV_TRACE(TRACE_LEVEL_VERBOSE, "Received PackageStatus event for unexpected package [%wZ].", package);
            return;
        }
        m_Python->OnPackageStatus(event);
        return;
    }
    case kInternalAction:
        m_Python->OnInternalAction(event);
        return;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled event received %lu", static_cast<unsigned long>(id));
        return;
    }
}

// ---- Task list --------------------------------------------------------------

NTSTATUS RemoteResponseActor::AddTask(KtxTask *task)
{
    m_Mutex.Acquire();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Epoll < 0) {
        status = STATUS_INVALID_HANDLE;
    } else if (!NT_SUCCESS(task->AddToEpoll(m_Epoll))) {
        status = ErrnoStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add Task events to epoll");
    }
    if (NT_SUCCESS(status)) {
        task->m_Previous = m_Last;
        task->m_Next = nullptr;
        if (m_Last != nullptr) {
            m_Last->m_Next = task;
        } else {
            m_First = task;
        }
        m_Last = task;
        if (task->m_Previous == nullptr) {
            QvSetEventEx(&m_TaskEvent);
        }
    }
    m_Mutex.Release();
    return status;
}

void RemoteResponseActor::RemoveTask(KtxTask *task)
{
    m_Mutex.Acquire();
    if (m_Epoll >= 0) {
        task->RemoveFromEpoll(m_Epoll);
    }
    if (task->m_Previous != nullptr) {
        task->m_Previous->m_Next = task->m_Next;
    } else if (m_First == task) {
        m_First = task->m_Next;
    }
    if (task->m_Next != nullptr) {
        task->m_Next->m_Previous = task->m_Previous;
    } else if (m_Last == task) {
        m_Last = task->m_Previous;
    }
    task->m_Previous = nullptr;
    task->m_Next = nullptr;
    if (m_First == nullptr) {
        QvResetEventEx(&m_TaskEvent);
    }
    m_Mutex.Release();
}

void RemoteResponseActor::RemoveAndDestroyTask(KtxTask *task)
{
    RemoveTask(task);
    delete task;
}

ULONG RemoteResponseActor::TaskCountForTest()
{
    m_Mutex.Acquire();
    ULONG count = 0;
    for (KtxTask *task = m_First; task != nullptr; task = task->m_Next) {
        ++count;
    }
    m_Mutex.Release();
    return count;
}

// ---- Task thread ------------------------------------------------------------

void RemoteResponseActor::TaskThreadRoutine(void *context)
{
    static_cast<RemoteResponseActor *>(context)->TaskThread();
}

void RemoteResponseActor::TaskThread()
{
    sigset_t all;
    sigfillset(&all);
    while (!QvIsEventExSet(&m_CancelEvent)) {
        // Sleeps while there is no task.
        pollfd wait[2] = {{m_TaskEvent.Fd, POLLIN, 0}, {m_CancelEvent.Fd, POLLIN, 0}};
        QvPollWait(wait, 2, -1);
        epoll_event ready{};
        const int count = epoll_pwait(m_Epoll, &ready, 1, KTX_EPOLL_TIMEOUT_MS, &all);
        if (count > 0 && ready.data.ptr == &m_CancelEvent) {
            break;
        }
        int readyFd = -1;
        if (count > 0) {
            readyFd = static_cast<int>(ready.data.u64);
            if (ready.events == EPOLLHUP) {
                m_Mutex.Acquire();
                epoll_ctl(m_Epoll, EPOLL_CTL_DEL, readyFd, nullptr);
                m_Mutex.Release();
            }
        }
        void *active = nullptr;
        const NTSTATUS busStatus = ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, &active);
        if (!NT_SUCCESS(busStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetActiveEventBus failed: %!STATUS!", busStatus);
            active = nullptr;
        }
        auto *bus = static_cast<IEventBus *>(active);
        // Only this thread removes tasks, so an entry stays valid once taken;
        // tasks added meanwhile are appended and reached by the walk.
        m_Mutex.Acquire();
        KtxTask *task = m_First;
        m_Mutex.Release();
        const ULONG64 now = KtxNow();
        while (task != nullptr) {
            m_Mutex.Acquire();
            KtxTask *next = task->m_Next;
            m_Mutex.Release();
            task->UpdateState();
            const bool process = task->OwnsDescriptor(readyFd) || task->IsIdleExceeded(now) ||
                                 task->IsTimeoutExceeded(now) || task->m_MemoryExceeded ||
                                 (!task->m_PipesOpen && !task->m_Exited) || task->IsFinished();
            if (process) {
                const NTSTATUS status = ProcessTaskOutput(bus, task);
                if (!NT_SUCCESS(status) || status == STATUS_ALREADY_COMPLETE) {
                    RemoveAndDestroyTask(task);
                }
            }
            task = next;
        }
        if (bus != nullptr) {
            bus->Release();
        }
    }
    m_Mutex.Acquire();
    close(m_Epoll);
    m_Epoll = -1;
    KtxTask *task = m_First;
    m_First = nullptr;
    m_Last = nullptr;
    m_Mutex.Release();
    while (task != nullptr) {
        KtxTask *next = task->m_Next;
        delete task;
        task = next;
    }
}

NTSTATUS RemoteResponseActor::ProcessTaskOutput(IEventBus *bus, KtxTask *task)
{
    if (bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot throw RemoteResponse events because EventBus is null");
        task->Stop();
        return STATUS_INVALID_PARAMETER;
    }
    char out[KTX_STDOUT_PORTION];
    char err[KTX_STDERR_PORTION];
    ULONG outCount = 0;
    ULONG errCount = 0;
    USHORT errorCode = KTX_ERROR_NONE;
    ULONG location = 0;
    NTSTATUS failure = STATUS_SUCCESS;
    const WCHAR *message = nullptr;
    const WCHAR *stderrText = nullptr;

    NTSTATUS status = task->ReadStdout(out, sizeof(out), &outCount);
    if (status == kNoDataWaiting) {
        outCount = 0;
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read stdout from task: %!STATUS!", status);
        errorCode = KTX_ERROR_GENERAL;
        location = KTX_LOCATION_READ;
        failure = status;
        outCount = 0;
    }
    if (NT_SUCCESS(failure)) {
        status = task->ReadStderr(err, sizeof(err), &errCount);
        if (status == kNoDataWaiting) {
            errCount = 0;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read stderr from task: %!STATUS!", status);
            errorCode = KTX_ERROR_GENERAL;
            location = KTX_LOCATION_READ;
            failure = status;
            errCount = 0;
        }
    }
    const ULONG64 now = KtxNow();
    if (outCount + errCount != 0) {
        task->m_OutputTotal += outCount + errCount;
        task->m_LastOutputInstant = now;
    }
    task->UpdateState();

    static thread_local WCHAR outWide[kStdoutWideBytes / sizeof(WCHAR)];
    static thread_local WCHAR errWide[kStderrWideBytes / sizeof(WCHAR)];
    UNICODE_STRING outText{};
    UNICODE_STRING errText{};
    if (NT_SUCCESS(failure) && outCount != 0) {
        status = ToWide(out, outCount, outWide, kStdoutWideBytes, &outText);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert stdout to unicode: %!STATUS!", status);
            location = KTX_LOCATION_CONVERSION;
            failure = status;
            stderrText = u"Invalid characters encountered in stdout.";
        }
    }
    if (NT_SUCCESS(failure) && errCount != 0) {
        status = ToWide(err, errCount, errWide, kStderrWideBytes, &errText);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert stderr to unicode: %!STATUS!", status);
            location = KTX_LOCATION_CONVERSION;
            failure = status;
            stderrText = u"Invalid characters encountered in stderr.";
        }
    }
    if (NT_SUCCESS(failure)) {
        UNICODE_STRING timedOut;
        RtlInitUnicodeString(&timedOut, u"Timed out waiting for script to exit");
        // A guarded script's own report, or the sensor's limit a grace after
        // the run time (the guardrails' or, without them, the setting's).
        if ((task->HasCgroup() && errCount != 0 && FindSubString(&errText, &timedOut)) ||
            task->IsTimeoutExceeded(now)) {
            errorCode = KTX_ERROR_TIMED_OUT;
            location = KTX_LOCATION_TIMED_OUT;
            failure = STATUS_CANCELLED;
            message = u"The command timed out.";
        }
    }
    if (NT_SUCCESS(failure) && task->m_MemoryExceeded) {
        errorCode = KTX_ERROR_MEMORY_LIMIT;
        location = KTX_LOCATION_MEMORY_LIMIT;
        failure = STATUS_INSUFFICIENT_RESOURCES;
        message = u"The command terminated as it exceeded memory limit.";
    }
    if (NT_SUCCESS(failure)) {
        const bool finished = task->IsFinished();
        if (outCount + errCount != 0 || finished) {
            if (task->m_OutputTotal > task->m_MaximumOutput) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Maximum output length exceeded: %u / %u", task->m_OutputTotal,
                         task->m_MaximumOutput);
                errorCode = KTX_ERROR_EXCESSIVE_OUTPUT;
                location = KTX_LOCATION_OUTPUT_LIMIT;
                failure = STATUS_DATA_ERROR;
                stderrText = u"The command was terminated as it produced excessive output.";
            } else {
                KtxResponseRecord record{};
                record.Sequence = ++task->m_Sequence;
                record.LastSequence = finished ? record.Sequence : 0;
                record.Stdout = outCount != 0 ? &outText : nullptr;
                record.Stderr = errCount != 0 ? &errText : nullptr;
                record.StartTime = task->m_StartTime;
                record.EndTime = finished ? task->m_EndTime : KtxSystemTime();
                status = ThrowKtxResponseEvent(bus, task->m_Request, record);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw response event: %!STATUS!", status);
                    return status;
                }
                return finished ? STATUS_ALREADY_COMPLETE : STATUS_SUCCESS;
            }
        } else if (task->IsIdleExceeded(now)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Maximum idle time exceeded: %lu, %lu / %u ms",
                     static_cast<unsigned long>(KtxMilliseconds(now - task->m_StartInstant)),
                     static_cast<unsigned long>(KtxMilliseconds(now - task->m_LastOutputInstant)),
                     static_cast<ULONG>(KtxMilliseconds(task->m_IdleLimit)));
            location = KTX_LOCATION_IDLE;
            failure = STATUS_IO_TIMEOUT;
            stderrText = u"The command was terminated as it has not produced any output for a long time.";
        } else {
            return STATUS_SUCCESS;
        }
    }
    const int error = errno;
    status = ThrowKtxErrorEvent(bus, task->m_Request, errorCode, location, failure, error, ++task->m_Sequence,
                                task->m_StartTime, message, stderrText);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't throw error event: %!STATUS!", status);
    }
    task->Stop();
    return failure;
}

// ---- Commands ---------------------------------------------------------------

NTSTATUS RemoteResponseActor::HandleRemoteResponse(IEventBus *bus, IEvent *request)
{
    if ((request->GetEventId() & 0xFFFF) != kRemoteResponseRequest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event type for RemoteResponse: %d",
                 static_cast<int>(request->GetEventId()));
        return STATUS_INVALID_PARAMETER;
    }
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ThrowAcknowledgmentEvent(bus, request);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThrowAcknowledgmentEvent failed: %!STATUS!", status);
        return status;
    }
    const ULONG code = *static_cast<const ULONG *>(request->GetFieldData(FIELD_REMOTE_RESPONSE_COMMAND_CODE));
    switch (code) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
    case 9:
        status = RunBashCommand(bus, request);
        break;
    case 3:
        ReplyWorkingDirectory(bus, request);
        status = STATUS_SUCCESS;
        break;
    case 10:
        status = RunPythonCommand(bus, request);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected command code: %d", static_cast<int>(code));
        status = STATUS_INVALID_PARAMETER;
        ThrowKtxErrorEvent(bus, request, KTX_ERROR_UNKNOWN_COMMAND, KTX_LOCATION_UNKNOWN_COMMAND, status, errno, 1, 0,
                           nullptr, nullptr);
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command %d resulted in an error: %!STATUS!", static_cast<int>(code), status);
    }
    return status;
}

void RemoteResponseActor::ReplyWorkingDirectory(IEventBus *bus, IEvent *request)
{
    UNICODE_STRING root;
    RtlInitUnicodeString(&root, u"/");
    KtxResponseRecord record{};
    record.StartTime = KtxSystemTime();
    record.EndTime = record.StartTime;
    record.Stdout = &root;
    record.Sequence = 1;
    record.LastSequence = 1;
    ThrowKtxResponseEvent(bus, request, record);
}

NTSTATUS RemoteResponseActor::RunBashCommand(IEventBus *bus, IEvent *request)
{
    errno = 0;
    char *workingDirectory = nullptr;
    NTSTATUS status = KtxReadTextField(request, FIELD_REMOTE_RESPONSE_WORKING_DIRECTORY, true, &workingDirectory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get working directory for KTX Task: %!STATUS!", status);
        ThrowKtxErrorEvent(bus, request, KTX_ERROR_GENERAL, KTX_LOCATION_WORKING_DIRECTORY, status, errno, 1, 0,
                           nullptr, nullptr);
        return status;
    }
    const ULONG code = *static_cast<const ULONG *>(request->GetFieldData(FIELD_REMOTE_RESPONSE_COMMAND_CODE));
    char **argv = nullptr;
    Guardrails guardrails{};
    bool guardrailsSet = false;
    status = KtxBuildArguments(request, nullptr, code == 9, &argv, &guardrails, &guardrailsSet);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get args for KTX Task: %!STATUS!", status);
        const bool invalid = status == STATUS_INVALID_LOCAL_PORT;
        ThrowKtxErrorEvent(
            bus, request, invalid ? KTX_ERROR_INVALID_GUARDRAILS : KTX_ERROR_GENERAL, KTX_LOCATION_ARGUMENTS, status,
            errno, 1, 0,
            invalid ? u"The execution of the custom script command failed due to invalid guardrails parameters."
                    : nullptr,
            nullptr);
        KtxFreeString(workingDirectory);
        return status;
    }
    status = CheckBash();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Check bash failed for KTX Task: %!STATUS!, %!ERRNO!", status, errno);
        ThrowKtxErrorEvent(bus, request, KTX_ERROR_GENERAL, KTX_LOCATION_BASH_CHECK, status, errno, 1, 0, nullptr,
                           nullptr);
        KtxFreeArguments(argv);
        KtxFreeString(workingDirectory);
        return status;
    }
    bool guardrailsFailed = false;
    status =
        CreateAndRunTask(request, argv, workingDirectory, guardrailsSet ? &guardrails : nullptr, &guardrailsFailed);
    if (!NT_SUCCESS(status)) {
        ThrowKtxErrorEvent(bus, request, guardrailsFailed ? KTX_ERROR_GUARDRAILS_SETUP : KTX_ERROR_GENERAL,
                           KTX_LOCATION_TASK_START, status, errno, 1, 0,
                           guardrailsFailed
                               ? u"The execution of the custom script command failed due to a guardrails setup error."
                               : nullptr,
                           nullptr);
    }
    return status;
}

NTSTATUS RemoteResponseActor::CreateAndRunTask(IEvent *request, char **argv, char *workingDirectory,
                                               const Guardrails *guardrails, bool *guardrailsFailed)
{
    *guardrailsFailed = false;
    SensorCgroup *cgroup = nullptr;
    int memoryFd = -1;
    ULONG maximumOutput = KTX_DEFAULT_MAXIMUM_OUTPUT;
    ULONG timeout = 0;
    if (guardrails != nullptr) {
        cgroup = KtxCreateGuardrailsCgroup(*guardrails, &memoryFd);
        if (cgroup == nullptr) {
            *guardrailsFailed = true;
            KtxFreeArguments(argv);
            KtxFreeString(workingDirectory);
            return STATUS_UNSUCCESSFUL;
        }
        maximumOutput = static_cast<ULONG>(guardrails->TaskBufferLimit);
        timeout = guardrails->ScriptArgumentValue;
    }
    auto *task = new (std::nothrow)
        KtxTask(request, maximumOutput, KTX_IDLE_LIMIT_MS, cgroup, argv, workingDirectory, timeout);
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create KTX Task.");
        if (cgroup != nullptr) {
            cgroup->Remove();
            cgroup->Release();
        }
        KtxFreeArguments(argv);
        KtxFreeString(workingDirectory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    task->m_MemoryFd = memoryFd;
    NTSTATUS status = task->Start();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to run KTX Task: %!STATUS!", status);
        delete task;
        return status;
    }
    status = AddTask(task);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to enqueue KTX Task: %!STATUS!", status);
        task->Stop();
        delete task;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RemoteResponseActor::RunPythonCommand(IEventBus *bus, IEvent *request)
{
    errno = 0;
    const NTSTATUS status = CheckBash();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Check bash failed for KTX Task: %!STATUS!, %!ERRNO!", status, errno);
        ThrowKtxErrorEvent(bus, request, KTX_ERROR_GENERAL, KTX_LOCATION_BASH_CHECK, status, errno, 1, 0, nullptr,
                           nullptr);
        return status;
    }
    return m_Python->Run(bus, request);
}

NTSTATUS RemoteResponseActor::CheckBash()
{
    char **argv = nullptr;
    auto **vector = static_cast<char **>(ExAllocatePoolWithTag(0, 3 * sizeof(char *), QV_TAG_KTX_STRING));
    if (vector == nullptr) {
        return STATUS_NO_MEMORY;
    }
    vector[0] = vector[1] = vector[2] = nullptr;
    if (!NT_SUCCESS(KtxDuplicateString("/bin/bash", &vector[0])) ||
        !NT_SUCCESS(KtxDuplicateString("--version", &vector[1]))) {
        KtxFreeArguments(vector);
        return STATUS_NO_MEMORY;
    }
    argv = vector;
    KtxTask task(nullptr, KTX_DEFAULT_MAXIMUM_OUTPUT, KTX_IDLE_LIMIT_MS, nullptr, argv, nullptr, 0);
    NTSTATUS status = task.Start();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    char output[1024];
    ULONG kept = 0;
    NTSTATUS result = STATUS_SUCCESS;
    while (!task.IsFinished() && KtxMilliseconds(KtxNow() - task.m_StartInstant) <= ULONG64{KTX_BASH_CHECK_LIMIT_MS}) {
        bool outReady = false;
        bool errReady = false;
        status = task.m_Task.WaitForOutput(m_CancelEvent.Fd, 10000, &outReady, &errReady);
        if (status == STATUS_TIMEOUT) {
            result = STATUS_IO_TIMEOUT;
            break;
        }
        if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
        task.UpdateState();
        ULONG count = 0;
        if (kept < sizeof(output)) {
            status = task.ReadStdout(output + kept, sizeof(output) - kept, &count);
        } else {
            char discard[1024];
            status = task.ReadStdout(discard, sizeof(discard), &count);
        }
        if (!NT_SUCCESS(status) && status != kNoDataWaiting) {
            result = status;
            break;
        }
        if (NT_SUCCESS(status) && kept < sizeof(output)) {
            kept += count;
        }
        char discard[1024];
        status = task.ReadStderr(discard, sizeof(discard), &count);
        if (!NT_SUCCESS(status) && status != kNoDataWaiting) {
            result = status;
            break;
        }
        task.UpdateState();
    }
    if (NT_SUCCESS(result) && !task.IsFinished()) {
        task.Stop();
        return STATUS_PARTIAL_COPY;
    }
    if (!NT_SUCCESS(result)) {
        task.Stop();
        return result;
    }
    return KtxCheckBashVersion(output, kept, task.m_Task.GetStatus());
}

NTSTATUS CreateRemoteResponseActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<RemoteResponseActor, CLID_RemoteResponseActor>(context, object);
}
