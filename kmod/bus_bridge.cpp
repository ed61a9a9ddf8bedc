#define QV_TRACE_FACILITY 24
#include "kmod/bus_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_codec.h"
#include "core/event_throw.h"
#include "kmod/kernel_port_ops.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kBridgeFacility = 1006;

void PutBigEndian32(UCHAR *at, ULONG value)
{
    at[0] = static_cast<UCHAR>(value >> 24);
    at[1] = static_cast<UCHAR>(value >> 16);
    at[2] = static_cast<UCHAR>(value >> 8);
    at[3] = static_cast<UCHAR>(value);
}

ULONG GetBigEndian32(const UCHAR *at)
{
    return (static_cast<ULONG>(at[0]) << 24) | (static_cast<ULONG>(at[1]) << 16) | (static_cast<ULONG>(at[2]) << 8) |
           static_cast<ULONG>(at[3]);
}

void ReportBridgeError(NTSTATUS status, ULONG line)
{
    if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
        (void)manager->ReportError(kBridgeFacility, static_cast<NTSTATUS>(0xE0120000), 0, line,
                                   static_cast<ULONG>(status), line, 0, nullptr);
    }
}

} // namespace

void WriteKernelFrameHeader(UCHAR *frame, ULONG total, ULONG eventId)
{
    memset(frame, 0, KERNEL_FRAME_HEADER_SIZE);
    const ULONG magic = KERNEL_FRAME_MAGIC;
    memcpy(frame, &magic, sizeof(magic));
    PutBigEndian32(frame + 4, total);
    PutBigEndian32(frame + 16, eventId);
}

NTSTATUS DeserializeKernelEventFrame(IEventBus *bus, const UCHAR *frame, size_t size, IEvent **event)
{
    *event = nullptr;
    if (size <= KERNEL_FRAME_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer size %I64u, expected at least %I64u", static_cast<ULONG64>(size),
                 static_cast<ULONG64>(KERNEL_FRAME_HEADER_SIZE + 1));
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG total = GetBigEndian32(frame + 4);
    if (total > size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer size %I64u, expected %I64u", static_cast<ULONG64>(total),
                 static_cast<ULONG64>(size));
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (total < KERNEL_FRAME_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating size of event: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG eventId = GetBigEndian32(frame + 16);
    // Bytes behind the declared length are not the event's.
    const NTSTATUS status =
        DeserializeEvent(bus, eventId, frame + KERNEL_FRAME_HEADER_SIZE, total - KERNEL_FRAME_HEADER_SIZE, event, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not deserialize event: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to deserialize event %x: %!STATUS!", eventId, status);
        *event = nullptr;
    }
    return status;
}

NTSTATUS DeserializeAndThrowKernelQvEvent(ComponentContext *context, const QvPortMessage *message)
{
    if (message->Length <= sizeof(ULONG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DeserializeAndThrowKernelQvEvent failure: > %d expected, %d actual",
                 static_cast<int>(sizeof(ULONG)), static_cast<int>(message->Length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    auto *bus = static_cast<IEventBus *>(object);
    IEvent *event = nullptr;
    status = DeserializeKernelEventFrame(bus, message->Data + sizeof(ULONG), message->Length - sizeof(ULONG), &event);
    if (NT_SUCCESS(status)) {
        bus->ThrowEvent(event);
    }
    bus->Release();
    return status;
}

NTSTATUS DeserializeAndDispatchKernelMessage(ComponentContext *context, const QvPortMessage *message)
{
    if (message->Length < sizeof(ULONG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown message of size %d", static_cast<int>(message->Length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG type = 0;
    memcpy(&type, message->Data, sizeof(type));
    if (type == KERNEL_MESSAGE_TYPE_EVENT) {
        return DeserializeAndThrowKernelQvEvent(context, message);
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unknown message type %d with size %d", static_cast<int>(type),
             static_cast<int>(message->Length));
    return STATUS_UNSUCCESSFUL;
}

// ---- BusBridge ---------------------------------------------------------------------------------

BusBridge::~BusBridge()
{
    (void)StopReadThread();
    if (m_FileOpenReady) {
        QvDestroyEvent(&m_FileOpen);
    }
    if (m_StopReady) {
        QvDestroyEvent(&m_Stop);
    }
    if (m_PortAttemptedReady) {
        QvDestroyEvent(&m_PortAttempted);
    }
}

NTSTATUS BusBridge::QueryInterface(ULONG interfaceId, void **object)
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

NTSTATUS BusBridge::Initialize()
{
    NTSTATUS status = QvInitializeEvent(&m_FileOpen, TRUE, FALSE);
    if (NT_SUCCESS(status)) {
        m_FileOpenReady = true;
        status = QvInitializeEvent(&m_Stop, TRUE, FALSE);
    }
    if (NT_SUCCESS(status)) {
        m_StopReady = true;
        status = QvInitializeEvent(&m_PortAttempted, TRUE, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Bus bridge: %!STATUS!", status);
        return status;
    }
    m_PortAttemptedReady = true;
    return STATUS_SUCCESS;
}

void BusBridge::OpenKernelProcfs()
{
    const std::string path = KernelProcPath(BRIDGE_PROCFS_FILE);
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed to open kernel procfs file");
        return;
    }
    // A later KernelModulesLoaded (a reload) replaces the descriptor; the one
    // held before is closed, not leaked.
    const int previous = m_Procfs.exchange(descriptor);
    if (previous >= 0) {
        close(previous);
    }
    QvSetEvent(&m_FileOpen);
}

void BusBridge::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG eventId = event->GetEventId();
    if ((eventId & 0xFFFFu) == KERNEL_MODULES_LOADED_NUMBER) {
        OpenKernelProcfs();
        return;
    }
    if (m_Procfs.load() >= 0) {
        SendEventToKernel(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
        return;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Bridge kernel procfs file not open, dropped event 0x%0x id=%d", eventId,
             static_cast<int>(eventId & 0xFFFFu));
}

void BusBridge::SendEventToKernel(IEventBus *bus, IEvent *event)
{
    const ULONG eventId = event->GetEventId();
    ULONG size = 0;
    NTSTATUS status = SerializeEvent(bus, event, nullptr, 0, 0, &size);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed with something other than Buffer too small with zero length buffer: %!STATUS!", status);
        return;
    }
    if (size > 0xFFFFFFFFu - KERNEL_FRAME_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate bufferLength to allocate: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return;
    }
    const ULONG capacity = size + KERNEL_FRAME_HEADER_SIZE;
    if (capacity > KERNEL_FRAME_MAX_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tried to send an event that was too large");
        return;
    }
    auto *frame = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, capacity, QV_TAG_BUS_BRIDGE_FRAME));
    if (frame == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate Buffer");
        return;
    }
    ULONG written = 0;
    status = SerializeEvent(bus, event, frame + KERNEL_FRAME_HEADER_SIZE, size, 0, &written);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not serialize event: %!STATUS!", status);
        ExFreePoolWithTag(frame, QV_TAG_BUS_BRIDGE_FRAME);
        return;
    }
    // The size pass may reserve more than the write pass uses.
    const ULONG total = written + KERNEL_FRAME_HEADER_SIZE;
    WriteKernelFrameHeader(frame, total, eventId);
    const ssize_t sent = write(m_Procfs.load(), frame, total);
    if (sent < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write event: %!ERRNO! type: 0x%08x, size=%u", errno, eventId, total);
    } else if (static_cast<ULONG>(sent) < total) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write event: wrote %d bytes type: 0x%08x, size=%u",
                 static_cast<int>(sent), eventId, total);
    }
    ExFreePoolWithTag(frame, QV_TAG_BUS_BRIDGE_FRAME);
}

NTSTATUS BusBridge::StartReadThread()
{
    if (m_ThreadStarted) {
        return STATUS_SUCCESS;
    }
    QvResetEvent(&m_Stop);
    // A stop set the file-open event to wake the thread; a new start waits
    // for the file again unless it is open.
    if (m_Procfs.load() < 0) {
        QvResetEvent(&m_FileOpen);
    }
    QvResetEvent(&m_PortAttempted);
    const NTSTATUS status = QvCreateThread(&m_Thread, "kmodbridge", nullptr, &BusBridge::ReadThread, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create kernel read thread thread: %d", static_cast<int>(status));
        return STATUS_SUCCESS;
    }
    m_ThreadStarted = true;
    return STATUS_SUCCESS;
}

NTSTATUS BusBridge::StopReadThread()
{
    if (m_StopReady) {
        QvSetEvent(&m_Stop);
    }
    if (m_FileOpenReady) {
        QvSetEvent(&m_FileOpen);
    }
    if (m_ThreadStarted) {
        QvWaitForThread(&m_Thread, nullptr);
        m_ThreadStarted = false;
    }
    const int descriptor = m_Procfs.exchange(-1);
    if (descriptor >= 0) {
        close(descriptor);
    }
    return STATUS_SUCCESS;
}

void BusBridge::ReadThread(void *context) { static_cast<BusBridge *>(context)->RunReadThread(); }

void BusBridge::RunReadThread()
{
    (void)QvWaitForEvent(&m_FileOpen, -1);
    if (QvIsEventSet(&m_Stop)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Exiting bridge read thread early");
        QvSetEvent(&m_PortAttempted);
        return;
    }
    int port = -1;
    NTSTATUS status = QvPortOpen(&port, KERNEL_PORT_KIND_BRIDGE);
    QvSetEvent(&m_PortAttempted);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "QvPortOpen failed: %!STATUS!", status);
        ErrorManagerPrintMessage(TRACE_LEVEL_CRITICAL, QV_TRACE_FACILITY, "QvPortOpen failed: 0x%08x",
                                 static_cast<unsigned>(status));
        return;
    }
    ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, QV_TRACE_FACILITY, "Registered with kernel");

    void *object = nullptr;
    status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &object);
    if (NT_SUCCESS(status) && object != nullptr) {
        auto *bus = static_cast<IEventBus *>(object);
        const USHORT registered = 1;
        status = FastPopulateAndThrowEvent(1, EVENT_BUS_BRIDGE_STATUS, bus, FIELD_BRIDGE_STATUS, &registered, 0);
        bus->Release();
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not throw BusBridgeStatus event: %!STATUS!", status);
        ReportBridgeError(status, 65);
    }

    // A message that cannot be delivered is dropped with its status; the
    // thread ends only on stop or when the port is gone, so one bad frame
    // does not cut the host's kernel events off until a restart.
    while (!QvIsEventSet(&m_Stop)) {
        QvPortMessage message{};
        ULONG64 messageId = 0;
        status = QvPortReceiveMessage(port, KERNEL_PORT_POLL_MS, &message, &messageId);
        if (status == STATUS_SUCCESS) {
            const NTSTATUS dispatched = DeserializeAndDispatchKernelMessage(m_Context, &message);
            QvPortReleaseMessage(port, &message);
            if (NT_SUCCESS(dispatched)) {
                m_Dispatched.fetch_add(1);
            } else {
                m_Refused.fetch_add(1);
                QV_TRACE(TRACE_LEVEL_ERROR, "DeserializeAndDispatchKernelMessage returned %!STATUS!", dispatched);
            }
        } else if (status == STATUS_PORT_DISCONNECTED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QvPortReceiveMessage returned %!STATUS!", status);
            break;
        } else if (status != STATUS_TIMEOUT) {
            QV_TRACE(TRACE_LEVEL_WARNING, "QvPortReceiveMessage returned %!STATUS!", status);
        }
    }
    (void)QvPortClose(port);
}

NTSTATUS CreateBusBridge(ComponentContext *context, IObject **object)
{
    return CreateSingleton<BusBridge, CLID_BusBridge>(context, object);
}
