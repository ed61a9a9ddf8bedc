#define QV_TRACE_FACILITY 24
#include "kmod/kernel_comms.h"

#include <cstring>
#include <new>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "kmod/bus_bridge.h"
#include "runtime/base/trace.h"

NTSTATUS AddKernelFrameToCommunicationsLog(ComponentContext *context, ICommunicationsLog *log,
                                           const QvPortMessage *message)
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
    static_cast<IEventBus *>(object)->Release();
    if (log == nullptr) {
        return STATUS_SUCCESS;
    }
    // The frame is the cloud link's own: it goes to the log undecoded.
    status = log->AddFrame(message->Data + sizeof(ULONG), message->Length - static_cast<ULONG>(sizeof(ULONG)), 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to add frame to CommunicationsLog: %!STATUS!", status);
    }
    return status;
}

NTSTATUS DispatchKernelCommsMessage(ComponentContext *context, ICommunicationsLog *log, const QvPortMessage *message)
{
    if (message->Length < sizeof(ULONG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown message of size %d", static_cast<int>(message->Length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG type = 0;
    memcpy(&type, message->Data, sizeof(type));
    if (type == KERNEL_MESSAGE_TYPE_EVENT) {
        return AddKernelFrameToCommunicationsLog(context, log, message);
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unknown message type %d with size %d", static_cast<int>(type),
             static_cast<int>(message->Length));
    return STATUS_UNSUCCESSFUL;
}

KernelCommsPath::~KernelCommsPath()
{
    StopReadThread();
    if (m_Ready) {
        QvDestroyEvent(&m_PortReady);
        QvDestroyEvent(&m_Stop);
    }
}

NTSTATUS KernelCommsPath::Initialize(ComponentContext *context, ICommunicationsLog *log)
{
    m_Context = context;
    m_Log = log;
    NTSTATUS status = QvInitializeEvent(&m_PortReady, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvInitializeEvent(&m_Stop, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QvDestroyEvent(&m_PortReady);
        return status;
    }
    m_Ready = true;
    return STATUS_SUCCESS;
}

void KernelCommsPath::OpenKernelCommsPort()
{
    int port = -1;
    const NTSTATUS status = QvPortOpen(&port, KERNEL_PORT_KIND_COMMS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "QvPortOpen failed: %!STATUS!", status);
        if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
            (void)manager->ReportError(1006, static_cast<NTSTATUS>(0xE0120000), 0, 41, static_cast<ULONG>(status), 41,
                                       0, nullptr);
        }
    } else {
        const int previous = m_Port.exchange(port);
        if (previous >= 0) {
            (void)QvPortClose(previous);
        }
    }
    QvSetEvent(&m_PortReady);
}

NTSTATUS KernelCommsPath::StartReadThread()
{
    if (m_ThreadStarted) {
        return STATUS_SUCCESS;
    }
    // A start after a stop runs again.
    QvResetEvent(&m_Stop);
    const NTSTATUS status = QvCreateThread(&m_Thread, "kmodcomms", nullptr, &KernelCommsPath::ReadThread, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create kernel read thread thread: %d", static_cast<int>(status));
        return STATUS_UNSUCCESSFUL;
    }
    m_ThreadStarted = true;
    return STATUS_SUCCESS;
}

void KernelCommsPath::StopReadThread()
{
    if (!m_Ready) {
        return;
    }
    QvSetEvent(&m_Stop);
    QvSetEvent(&m_PortReady);
    if (m_ThreadStarted) {
        QvWaitForThread(&m_Thread, nullptr);
        m_ThreadStarted = false;
    }
    const int port = m_Port.exchange(-1);
    if (port >= 0) {
        (void)QvPortClose(port);
    }
}

void KernelCommsPath::ReadThread(void *context) { static_cast<KernelCommsPath *>(context)->RunReadThread(); }

void KernelCommsPath::RunReadThread()
{
    (void)QvWaitForEvent(&m_PortReady, -1);
    if (QvIsEventSet(&m_Stop)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Exiting kernel read thread early");
        return;
    }
    // A port that failed to open is -1: every round then waits out its
    // time-out until the stop.
    while (!QvIsEventSet(&m_Stop)) {
        const int port = m_Port.load();
        QvPortMessage message{};
        ULONG64 messageId = 0;
        const NTSTATUS status = QvPortReceiveMessage(port, KERNEL_PORT_POLL_MS, &message, &messageId);
        if (status == STATUS_SUCCESS) {
            if (NT_SUCCESS(DispatchKernelCommsMessage(m_Context, m_Log, &message))) {
                m_Added.fetch_add(1);
            }
            QvPortReleaseMessage(port, &message);
        } else if (status == STATUS_PORT_DISCONNECTED) {
            if (port >= 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "QvPortReceiveMessage returned %!STATUS!", status);
                break;
            }
            (void)QvWaitForEvent(&m_Stop, KERNEL_PORT_POLL_MS);
        } else if (status != STATUS_TIMEOUT) {
            QV_TRACE(TRACE_LEVEL_WARNING, "QvPortReceiveMessage returned %!STATUS!", status);
        }
    }
}

ICommsKernelPath *MakeKernelCommsPath() { return new (std::nothrow) KernelCommsPath(); }
