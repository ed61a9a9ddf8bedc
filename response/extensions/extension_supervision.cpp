#define QV_TRACE_FACILITY 13
// The two threads of a running extension task: the receiver watches the
// control channel's heartbeats and watchdog messages against their
// deadlines and passes the extension's valid events to the owner; the
// sender carries the owner's events to the data channel.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "response/extensions/extension_clock.h"
#include "response/extensions/extension_manager.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG64 kNever = ULLONG_MAX;
constexpr ULONG64 kMs = 1000000ull;
constexpr ULONG64 kHeartbeatIntervalMs = 5000;
constexpr ULONG64 kHeartbeatToleranceMs = 1000;
constexpr LONG kHangUpWaitMs = 5000;
constexpr int kTelemetrySeconds = 5;

struct Supervision {
    SarnelExtensionTask *Task;
    ULONG64 HeartbeatDeadline; // ns on the extension clock
    ULONG64 WatchdogDeadline;
    LONG ClosedReason;
    NTSTATUS ClosedStatus;
};

bool IsSet(int fd)
{
    struct pollfd poll_fd = {fd, POLLIN, 0};
    return poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & POLLIN) != 0;
}

int CreateTelemetryTimer()
{
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create timer: %!ERRNO!", errno);
        return -1;
    }
    const struct itimerspec period = {{kTelemetrySeconds, 0}, {kTelemetrySeconds, 0}};
    if (timerfd_settime(timer, 0, &period, nullptr) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set timer: %!ERRNO!", errno);
        close(timer);
        return -1;
    }
    return timer;
}

// STATUS_SUCCESS to go on; anything else ends the thread with it.
NTSTATUS CheckHeartbeat(Supervision *state, ULONG64 timestamp)
{
    SarnelExtensionTask *task = state->Task;
    const ULONG64 now = ExtensionClockNowNs();
    if (task->m_LastHeartbeat != 0) {
        const ULONG64 last = task->m_LastHeartbeat;
        const LONG64 elapsed = (static_cast<LONG64>(timestamp) - static_cast<LONG64>(last)) / static_cast<LONG64>(kMs);
        if (elapsed > static_cast<LONG64>(kHeartbeatIntervalMs + kHeartbeatToleranceMs)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Heartbeat timeout exceeded: %lu, %lu", static_cast<unsigned long>(last),
                     static_cast<unsigned long>(timestamp));
            StopExtensionProcess(task, TaskStopHeartbeatLate);
            return STATUS_IO_TIMEOUT;
        }
        const ULONG64 earliest =
            state->HeartbeatDeadline == kNever ? 0 : state->HeartbeatDeadline - 2 * kHeartbeatToleranceMs * kMs;
        if (now < earliest || elapsed < static_cast<LONG64>(kHeartbeatIntervalMs - kHeartbeatToleranceMs)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Heartbeat timestamp too early: %lu, %lu, %lu, %lu",
                     static_cast<unsigned long>(last), static_cast<unsigned long>(timestamp),
                     static_cast<unsigned long>(now), static_cast<unsigned long>(state->HeartbeatDeadline));
            StopExtensionProcess(task, TaskStopHeartbeatEarly);
            return STATUS_LOCK_NOT_INITIALIZED;
        }
    }
    task->m_LastHeartbeat = timestamp;
    state->HeartbeatDeadline = now + (kHeartbeatIntervalMs + kHeartbeatToleranceMs) * kMs;
    return STATUS_SUCCESS;
}

NTSTATUS CheckWatchdog(Supervision *state, ULONG64 timestamp)
{
    SarnelExtensionTask *task = state->Task;
    const ULONG64 interval = static_cast<ULONG64>(task->m_WatchdogInterval);
    const ULONG64 tolerance = static_cast<ULONG64>(task->m_WatchdogTolerance);
    const ULONG64 now = ExtensionClockNowNs();
    if (task->m_LastWatchdog != 0) {
        const ULONG64 last = task->m_LastWatchdog;
        const LONG64 elapsed = (static_cast<LONG64>(timestamp) - static_cast<LONG64>(last)) / static_cast<LONG64>(kMs);
        if (elapsed > static_cast<LONG64>(interval + tolerance)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Watchdog timeout exceeded: %lu, %lu", static_cast<unsigned long>(last),
                     static_cast<unsigned long>(timestamp));
            StopExtensionProcess(task, TaskStopWatchdogLate);
            return STATUS_IO_TIMEOUT;
        }
        const ULONG64 earliest = state->WatchdogDeadline == kNever || state->WatchdogDeadline < 2 * tolerance * kMs
                                     ? 0
                                     : state->WatchdogDeadline - 2 * tolerance * kMs;
        if (now < earliest || elapsed < static_cast<LONG64>(interval) - static_cast<LONG64>(tolerance)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Watchdog timestamp too early: %lu, %lu, %lu, %lu",
                     static_cast<unsigned long>(last), static_cast<unsigned long>(timestamp),
                     static_cast<unsigned long>(now), static_cast<unsigned long>(state->WatchdogDeadline));
            StopExtensionProcess(task, TaskStopWatchdogEarly);
            return STATUS_LOCK_NOT_INITIALIZED;
        }
    }
    task->m_LastWatchdog = timestamp;
    state->WatchdogDeadline = now + (interval + tolerance) * kMs;
    return STATUS_SUCCESS;
}

void MarkClosed(Supervision *state, LONG reason, NTSTATUS status)
{
    if (state->ClosedReason == TaskStopNone) {
        state->ClosedReason = reason;
        state->ClosedStatus = status;
    }
}

NTSTATUS ReceiveControl(Supervision *state)
{
    SarnelExtensionTask *task = state->Task;
    UCHAR buffer[EXTENSION_IPC_MAX_PAYLOAD];
    ULONG type = 0;
    const ssize_t length = task->m_ControlChannel.ReceiveNonBlocking(&type, buffer, sizeof(buffer), nullptr);
    if (length < 0) {
        const int error = errno;
        switch (error) {
        case EAGAIN:
            return STATUS_SUCCESS;
        case EPIPE:
            MarkClosed(state, TaskStopControlClosed, STATUS_REMOTE_DISCONNECT);
            return STATUS_SUCCESS;
        case ECONNRESET:
            MarkClosed(state, TaskStopControlClosed, STATUS_CONNECTION_DISCONNECTED);
            return STATUS_SUCCESS;
        case ECONNREFUSED:
            MarkClosed(state, TaskStopControlClosed, STATUS_CONNECTION_REFUSED);
            return STATUS_SUCCESS;
        case ECANCELED:
            return STATUS_CANCELLED;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive control message: %!ERRNO!", error);
            StopExtensionProcess(task, TaskStopControlFailure);
            return STATUS_INVALID_LOCAL_PORT;
        }
    }
    if (type != Heartbeat && type != Watchdog) {
        return STATUS_SUCCESS;
    }
    if (type == Heartbeat && !task->m_Config.HeartbeatEnabled) {
        return STATUS_SUCCESS;
    }
    ULONG64 timestamp = 0;
    if (length < static_cast<ssize_t>(sizeof(timestamp))) {
        // A timestamp message without its timestamp is a broken channel.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive control message: %!ERRNO!", EBADMSG);
        StopExtensionProcess(task, TaskStopControlFailure);
        return STATUS_INVALID_LOCAL_PORT;
    }
    memcpy(&timestamp, buffer, sizeof(timestamp));
    return type == Heartbeat ? CheckHeartbeat(state, timestamp) : CheckWatchdog(state, timestamp);
}

NTSTATUS ReceiveData(Supervision *state)
{
    SarnelExtensionTask *task = state->Task;
    IEvent *event = nullptr;
    NTSTATUS status = task->m_DataChannel.ReceiveEvent(&event);
    if (status == STATUS_CANCELLED) {
        return status;
    }
    if (status == STATUS_REMOTE_DISCONNECT || status == STATUS_CONNECTION_DISCONNECTED ||
        status == STATUS_CONNECTION_REFUSED) {
        MarkClosed(state, TaskStopDataClosed, status);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        StopExtensionProcess(task, TaskStopDataError);
        return status;
    }
    if (event->GetEventId() == EVENT_SARNEL_LINUX_SERVICE_STATUS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid SarnelLinuxServiceStatus Event received over Ipc");
        event->Release();
        StopExtensionProcess(task, TaskStopInvalidEvent);
        return STATUS_INVALID_FRAME_LENGTH;
    }
    if (!ValidateExtensionEvent(task, event)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid %u Event received over Ipc", event->GetEventId());
        event->Release();
        StopExtensionProcess(task, TaskStopInvalidEvent);
        return STATUS_INVALID_FRAME_LENGTH;
    }
    status = task->EnqueueReceivedEvent(event);
    if (status == STATUS_NETLINK_RETRY) {
        ++task->m_ReceivedDropped;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enqueue Event: %!STATUS!", status);
    }
    return status;
}

// After a channel hung up: give the process 5 s to end by itself.
NTSTATUS HandleHangUp(Supervision *state)
{
    SarnelExtensionTask *task = state->Task;
    task->m_StateLock.Acquire();
    if (task->m_StopReason != TaskStopNone) {
        task->m_StateLock.Release();
        return IsSet(task->m_StopEvent) ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
    const NTSTATUS waited =
        task->m_Task.WaitForExitWithTimeout(ExtensionClockToRealMs(kHangUpWaitMs), &task->m_StateLock);
    if (waited != STATUS_SUCCESS && task->m_StopReason == TaskStopNone) {
        task->m_StopReason = state->ClosedReason;
        if (task->m_Task.GetExitCode() > 0) {
            CountKilledBySignal(&task->m_Telemetry, task->m_Task.GetExitCode());
        }
    }
    task->m_StateLock.Release();
    return state->ClosedStatus;
}

NTSTATUS RunReceiver(SarnelExtensionTask *task)
{
    const int timer = CreateTelemetryTimer();
    if (timer < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to create telem timer: %!STATUS!", STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    Supervision state = {task, kNever, kNever, TaskStopNone, STATUS_SUCCESS};
    const ULONG64 start = ExtensionClockNowNs();
    const ULONG64 startup =
        static_cast<ULONG64>(task->m_Config.StartupTimeoutMs > 0 ? task->m_Config.StartupTimeoutMs : 0);
    if (task->m_Config.HeartbeatEnabled) {
        state.HeartbeatDeadline = start + (startup + kHeartbeatIntervalMs + kHeartbeatToleranceMs) * kMs;
    }
    const ULONG64 window =
        static_cast<ULONG64>(task->m_WatchdogInterval) + static_cast<ULONG64>(task->m_WatchdogTolerance);
    if (window != 0) {
        state.WatchdogDeadline = start + (startup + window) * kMs;
    }
    NTSTATUS result = STATUS_SUCCESS;
    bool ended = false;
    while (!ended) {
        if (IsSet(task->m_StopEvent)) {
            break;
        }
        const ULONG64 now = ExtensionClockNowNs();
        if (now > state.HeartbeatDeadline) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing heartbeat message");
            StopExtensionProcess(task, TaskStopHeartbeatLate);
            result = STATUS_IO_TIMEOUT;
            break;
        }
        if (now > state.WatchdogDeadline) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing watchdog message");
            StopExtensionProcess(task, TaskStopWatchdogLate);
            result = STATUS_IO_TIMEOUT;
            break;
        }
        const ULONG64 deadline = state.HeartbeatDeadline < state.WatchdogDeadline ? state.HeartbeatDeadline
                                                                                  : state.WatchdogDeadline;
        struct pollfd fds[4] = {
            {task->m_ControlChannel.Socket(), POLLIN | POLLRDHUP, 0},
            {task->m_DataChannel.m_Channel.Socket(), POLLIN | POLLRDHUP, 0},
            {task->m_StopEvent, POLLIN, 0},
            {timer, POLLIN, 0},
        };
        struct timespec wait {};
        if (deadline != kNever) {
            const ULONG64 real = ExtensionClockToRealNs(deadline > now ? deadline - now : 0);
            wait = {static_cast<time_t>(real / 1000000000ull), static_cast<long>(real % 1000000000ull)};
        }
        const int ready = ppoll(fds, 4, deadline == kNever ? nullptr : &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to poll: %!ERRNO!", errno);
            result = STATUS_INTERNAL_ERROR;
            break;
        }
        if (ready == 0) {
            continue;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            result = STATUS_CANCELLED;
            break;
        }
        const short control = fds[0].revents;
        if (control != 0) {
            if ((control & POLLNVAL) != 0 ||
                ((control & (POLLHUP | POLLRDHUP)) != 0 && task->m_ControlChannel.IsShutDown())) {
                result = STATUS_CANCELLED;
                break;
            }
            if ((control & (POLLHUP | POLLRDHUP)) != 0) {
                MarkClosed(&state, TaskStopControlClosed, STATUS_REMOTE_DISCONNECT);
            }
            if ((control & POLLIN) != 0) {
                result = ReceiveControl(&state);
                if (result != STATUS_SUCCESS) {
                    break;
                }
            }
        }
        const short data = fds[1].revents;
        if (data != 0) {
            if ((data & POLLNVAL) != 0 ||
                ((data & (POLLHUP | POLLRDHUP)) != 0 && task->m_DataChannel.m_Channel.IsShutDown())) {
                result = STATUS_CANCELLED;
                break;
            }
            if ((data & (POLLHUP | POLLRDHUP)) != 0) {
                MarkClosed(&state, TaskStopDataClosed, STATUS_REMOTE_DISCONNECT);
            }
            if ((data & POLLIN) != 0) {
                result = ReceiveData(&state);
                if (result != STATUS_SUCCESS) {
                    break;
                }
            }
        }
        if ((fds[3].revents & POLLIN) != 0) {
            ULONG64 expirations = 0;
            if (read(timer, &expirations, sizeof(expirations)) < 0) {
                if (errno != EAGAIN) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read timer: %!ERRNO!%", errno);
                }
            } else if (expirations > 1) {
                QV_TRACE(TRACE_LEVEL_WARNING, "%lu timer expirations", static_cast<unsigned long>(expirations));
            }
            UpdateExtensionTelemetry(task);
        }
        if (state.ClosedReason != TaskStopNone) {
            result = HandleHangUp(&state);
            ended = true;
        }
    }
    close(timer);
    if (!ended && result == STATUS_SUCCESS) {
        result = IsSet(task->m_StopEvent) ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
    return result;
}

} // namespace

void ExtensionReceiverThread(void *context)
{
    auto *task = static_cast<SarnelExtensionTask *>(context);
    task->m_ReceiverResult = RunReceiver(task);
    if (task->m_ManagerWakeFd >= 0) {
        eventfd_write(task->m_ManagerWakeFd, 1);
    }
}

void ExtensionSenderThread(void *context)
{
    auto *task = static_cast<SarnelExtensionTask *>(context);
    for (;;) {
        IEvent *event = nullptr;
        if (task->m_SendQueue.PopWithTimeout(&event, static_cast<const struct timespec *>(nullptr)) != 0) {
            const int error = errno;
            if (error == ECANCELED || error == EAGAIN) {
                task->m_SenderResult = STATUS_CANCELLED;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to dequeue send event: %!ERRNO!", error);
                task->m_SenderResult = STATUS_UNSUCCESSFUL;
            }
            return;
        }
        const NTSTATUS status = task->m_DataChannel.SendEvent(event);
        event->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send event: %!STATUS!", status);
            task->m_SenderResult = status;
            return;
        }
    }
}

bool ValidateExtensionEvent(SarnelExtensionTask *task, IEvent *event)
{
    const ULONG eventId = event->GetEventId();
    const LONG type = static_cast<LONG>(eventId & 0xFFFF);
    bool allowed = false;
    for (ULONG64 i = 0; i < task->m_Config.AllowedEventTypes.Count; ++i) {
        if (task->m_Config.AllowedEventTypes.Entries[i] == type) {
            allowed = true;
            break;
        }
    }
    if (!allowed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event validation for event id: %u. Event identity not in allowlist",
                 static_cast<unsigned>(type));
        return false;
    }
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(task->m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return false;
    }
    EventTypeDescriptor fields{};
    status = bus->GetEventFieldData(eventId, &fields);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id not in config: %x %!STATUS!", eventId, status);
        return false;
    }
    const USHORT universal = fields.GetCommonFieldCount();
    if (universal == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "There are no universal fields in the universal field list for event %x.No universal field "
                 "validation will be done",
                 eventId);
        return true;
    }
    const USHORT total = fields.GetFieldCount();
    for (USHORT index = static_cast<USHORT>(total - universal); index < total; ++index) {
        FieldDescriptor field{};
        status = fields.GetFieldDescriptorAt(index, &field);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get event field data for event %x %!STATUS!", eventId, status);
            return false;
        }
        if (event->GetFieldData(field.FieldId) != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Universal field %u set unexpectedly for event %x.",
                     static_cast<unsigned>(field.FieldId), eventId);
            return false;
        }
    }
    return true;
}
