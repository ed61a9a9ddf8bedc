// The route-netlink event source: the notification walk and the worker.

#define QV_TRACE_FACILITY 12

#include "network/visibility/route_netlink_source.h"

#include <errno.h>
#include <linux/if.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/route_netlink.h"
#include "sensor/state/backend.h"

namespace {

constexpr ULONG kUidStateClass = 0x3FD;
constexpr ULONG kUidStateInterface = 2000;
constexpr ULONG kHeaderSize = sizeof(nlmsghdr); // 16
constexpr ULONG kTcMessageSize = 20;            // sizeof(tcmsg)
constexpr char kClsact[] = "clsact";

std::atomic<int> g_ReceiveBufferForTest{0};
std::atomic<int> g_StartGateForTest{-1};

enum class Resync { None, Requested, Sent };

} // namespace

// ---- Message walk -----------------------------------------------------------

NTSTATUS ProcessRtNetlinkMessage(const nlmsghdr *Message, ULONG Available, IRouteNetlinkEventSink *Sink)
{
    if (Message == nullptr || Sink == nullptr || Available < kHeaderSize || Message->nlmsg_len < kHeaderSize ||
        Message->nlmsg_len > Available) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(Message);
    const ULONG length = Message->nlmsg_len;
    // The kernel-module build reports addresses only: links and queueing
    // disciplines are the eBPF back end's concern.
    if (GetRunningSensorBuild() == SENSOR_BUILD_KERNEL && Message->nlmsg_type != RTM_NEWADDR &&
        Message->nlmsg_type != RTM_DELADDR) {
        return STATUS_SUCCESS;
    }
    switch (Message->nlmsg_type) {
    case RTM_NEWLINK: {
        if (length < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return STATUS_INVALID_PARAMETER;
        }
        ifinfomsg info;
        memcpy(&info, bytes + kHeaderSize, sizeof(info));
        const ULONG status = (info.ifi_flags & IFF_RUNNING) != 0 ? LINK_STATUS_RUNNING
                             : (info.ifi_flags & IFF_UP) != 0    ? LINK_STATUS_UP
                                                                 : LINK_STATUS_DOWN;
        return Sink->OnNewLink(static_cast<ULONG>(info.ifi_index), status);
    }
    case RTM_DELQDISC: {
        if (length < kHeaderSize + kTcMessageSize) {
            return STATUS_INVALID_PARAMETER;
        }
        tcmsg tc;
        memcpy(&tc, bytes + kHeaderSize, sizeof(tc));
        // Walk by offset: TCA_KIND is the only attribute wanted.
        ULONG offset = kHeaderSize + kTcMessageSize;
        while (length - offset >= sizeof(rtattr)) {
            rtattr attribute;
            memcpy(&attribute, bytes + offset, sizeof(attribute));
            if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - offset) {
                break;
            }
            if (attribute.rta_type == TCA_KIND) {
                const ULONG payload = attribute.rta_len - static_cast<ULONG>(RTA_LENGTH(0));
                if (payload >= sizeof(kClsact) - 1 &&
                    memcmp(bytes + offset + RTA_LENGTH(0), kClsact, sizeof(kClsact) - 1) == 0) {
                    return Sink->OnClsactDeleted(static_cast<ULONG>(tc.tcm_ifindex));
                }
                return STATUS_SUCCESS;
            }
            offset += RTA_ALIGN(attribute.rta_len);
            if (offset > length) {
                break;
            }
        }
        return STATUS_SUCCESS;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (length < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            return STATUS_INVALID_PARAMETER;
        }
        ifaddrmsg header;
        memcpy(&header, bytes + kHeaderSize, sizeof(header));
        if (header.ifa_family != AF_INET &&
            (header.ifa_family != AF_INET6 || (header.ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0)) {
            return STATUS_SUCCESS;
        }
        // The parser reads the header in place; give it an aligned copy.
        alignas(nlmsghdr) UCHAR copy[SECURITY_MODULE_RECEIVE_BUFFER];
        if (length > sizeof(copy)) {
            return STATUS_INVALID_PARAMETER;
        }
        memcpy(copy, bytes, length);
        UCHAR address[16];
        ULONG addressLength = 0;
        UCHAR family = 0;
        ULONG interfaceIndex = 0;
        UCHAR prefixLength = 0;
        BOOLEAN unusable = FALSE;
        const NTSTATUS status = ParseAddressMessage(reinterpret_cast<const nlmsghdr *>(copy), sizeof(address), address,
                                                    &addressLength, &family, &interfaceIndex, &prefixLength, &unusable);
        if (status == STATUS_NETLINK_NO_ADDRESS) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (unusable) {
            return STATUS_SUCCESS;
        }
        return Sink->OnAddress(Message->nlmsg_type == RTM_NEWADDR ? IP_CHANGE_ADDED : IP_CHANGE_REMOVED, family,
                               address, addressLength, interfaceIndex, prefixLength);
    }
    default:
        return STATUS_SUCCESS;
    }
}

NTSTATUS ProcessNetlinkMessage(const void *Buffer, ULONG Length, bool Truncated, IRouteNetlinkEventSink *Sink,
                               NetlinkDatagramOutcome *Outcome)
{
    if (Outcome == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Outcome = NetlinkDatagramOutcome{};
    const auto *bytes = static_cast<const UCHAR *>(Buffer);
    nlmsghdr header{};
    if (Length >= kHeaderSize) {
        memcpy(&header, bytes, kHeaderSize);
    }
    if (Length < kHeaderSize || header.nlmsg_len < kHeaderSize || header.nlmsg_len > Length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid header or recvLen (%d)", static_cast<int>(Length));
        return STATUS_INVALID_PARAMETER;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
        QV_TRACE(TRACE_LEVEL_ERROR, "First header nlmsg_type=NLMSG_ERROR");
        return STATUS_SUCCESS;
    }
    if (header.nlmsg_type == NLMSG_DONE) {
        Outcome->Done = true;
        Outcome->DoneSequence = header.nlmsg_seq;
        return STATUS_SUCCESS;
    }
    // Messages are handed on from an aligned copy: a datagram's messages
    // are 4-aligned, the buffer handed in need not be.
    alignas(nlmsghdr) static thread_local UCHAR message[SECURITY_MODULE_RECEIVE_BUFFER];
    ULONG offset = 0;
    while (Length - offset >= kHeaderSize) {
        memcpy(&header, bytes + offset, kHeaderSize);
        if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > Length - offset) {
            break;
        }
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (header.nlmsg_len <= sizeof(message)) {
            memcpy(message, bytes + offset, header.nlmsg_len);
            status = ProcessRtNetlinkMessage(reinterpret_cast<const nlmsghdr *>(message), header.nlmsg_len, Sink);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Call to ProcessRtNetlinkMessage failed: %!STATUS!", status);
            ++Outcome->Failed;
        }
        const ULONG advance = NLMSG_ALIGN(header.nlmsg_len);
        if (advance >= Length - offset) {
            offset = Length;
            break;
        }
        offset += advance;
    }
    if (offset < Length) {
        if (Truncated) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Truncated message");
            return STATUS_NETLINK_TRUNCATED;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Malformed message: %d bytes remain", static_cast<int>(Length - offset));
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// ---- The source -------------------------------------------------------------

void SecurityModuleEventSource::SetReceiveBufferSizeForTest(int bytes) { g_ReceiveBufferForTest.store(bytes); }
void SecurityModuleEventSource::SetStartGateForTest(int eventFd) { g_StartGateForTest.store(eventFd); }

SecurityModuleEventSource::~SecurityModuleEventSource()
{
    (void)OnStop();
    CloseDescriptors();
    ReleaseInterface(m_Thrower);
    ReleaseInterface(m_UidState);
}

NTSTATUS SecurityModuleEventSource::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<EventSource *>(this)), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SecurityModuleEventSource::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != kUidStateClass || interfaceId != kUidStateInterface || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *uid = static_cast<IObject *>(interfacePointer);
    if (uid != m_UidState) {
        uid->AddRef();
        ReleaseInterface(m_UidState);
        m_UidState = uid;
    }
    return STATUS_SUCCESS;
}

void SecurityModuleEventSource::CloseDescriptors()
{
    if (m_StopEvent >= 0) {
        close(m_StopEvent);
        m_StopEvent = -1;
    }
    if (m_Socket >= 0) {
        close(m_Socket);
        m_Socket = -1;
    }
}

NTSTATUS SecurityModuleEventSource::OnStart()
{
    if (m_Thrower == nullptr) {
        const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent,
                                                                   reinterpret_cast<void **>(&m_Thrower));
        if (!NT_SUCCESS(status) || m_Thrower == nullptr) {
            m_Thrower = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
    }
    CloseDescriptors();
    m_StopEvent = eventfd(0, EFD_CLOEXEC);
    if (m_StopEvent < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create eventfd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = OpenNetlinkSocket(NETLINK_ROUTE, SECURITY_MODULE_NETLINK_GROUPS, &m_Socket, &m_PortId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create netlink socket: %!STATUS!", status);
        CloseDescriptors();
        return STATUS_UNSUCCESSFUL;
    }
    if (const int size = g_ReceiveBufferForTest.load(); size > 0) {
        (void)setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    }
    m_StartGate = g_StartGateForTest.load();
    status = QvCreateThreadManager(&m_ThreadManager);
    if (NT_SUCCESS(status)) {
        m_WorkerRunning.store(true);
        status = QvCreateThread(&m_Thread, "rtnlsource", m_ThreadManager, WorkerThread, this);
        if (!NT_SUCCESS(status)) {
            m_WorkerRunning.store(false);
            QvDestroyThreadManager(m_ThreadManager);
            m_ThreadManager = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create worker thread: %x", static_cast<unsigned>(status));
        CloseDescriptors();
        return STATUS_UNSUCCESSFUL;
    }
    m_ThreadStarted = true;
    // The addresses that exist before the first notification: the awareness
    // actor reports them once the source listens.
    const UCHAR addresses = 1;
    const THROW_EVENT_FIELD fields[] = {{FIELD_RUNDOWN_ADDRESSES, &addresses}};
    const THROW_EVENT_FIELD_LIST list{fields, 1};
    status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_NETWORK_AWARENESS_RUNDOWN_INTERNAL, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not ask for the local address rundown: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SecurityModuleEventSource::OnStop()
{
    if (!m_ThreadStarted) {
        return STATUS_SUCCESS;
    }
    if (m_StopEvent >= 0) {
        const uint64_t one = 1;
        (void)!write(m_StopEvent, &one, sizeof(one));
    }
    QvWaitForThread(&m_Thread, m_ThreadManager);
    QvDestroyThreadManager(m_ThreadManager);
    m_ThreadManager = nullptr;
    m_ThreadStarted = false;
    // A later Start needs a fresh stop event: this one stays readable. The
    // thrower belongs to the configuration that started the source.
    if (m_StopEvent >= 0) {
        close(m_StopEvent);
        m_StopEvent = -1;
    }
    ReleaseInterface(m_Thrower);
    return STATUS_SUCCESS;
}

void SecurityModuleEventSource::WorkerThread(void *context)
{
    static_cast<SecurityModuleEventSource *>(context)->Work();
}

void SecurityModuleEventSource::Work()
{
    auto *buffer = static_cast<UCHAR *>(
        ExAllocatePoolWithTag(NonPagedPool, SECURITY_MODULE_RECEIVE_BUFFER, QV_TAG_SECURITY_MODULE_SOURCE));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate netlink message buffer");
        m_WorkerRunning.store(false);
        return;
    }
    if (m_StartGate >= 0) {
        pollfd gate[2] = {{m_StartGate, POLLIN, 0}, {m_StopEvent, POLLIN, 0}};
        while (poll(gate, 2, -1) < 0 && errno == EINTR) {
        }
    }
    ULONG sequence = 1;
    Resync resync = Resync::None;
    for (;;) {
        // A pending socket error (lost notifications) shows as POLLERR: it
        // is read like a datagram, which reports it.
        pollfd fds[2] = {{m_Socket, static_cast<short>(POLLIN | (resync == Resync::Requested ? POLLOUT : 0)), 0},
                         {m_StopEvent, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0 || (fds[1].revents & (POLLERR | POLLNVAL)) != 0 || (fds[0].revents & POLLNVAL) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "poll() failed: %!ERRNO!", ready < 0 ? errno : EBADF);
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (resync == Resync::Requested && (fds[0].revents & POLLOUT) != 0) {
            RtnetlinkRequest request(RTM_GETADDR, AF_UNSPEC);
            status = SendRtnetlinkRequest(m_Socket, m_PortId, sequence + 1, request);
            if (NT_SUCCESS(status)) {
                ++sequence;
                resync = Resync::Sent;
                m_AddressDumps.fetch_add(1);
            } else if (status == STATUS_NETLINK_RETRY) {
                sleep(1);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Call to SendRtnetlinkRequest() failed: %!STATUS!", status);
                break;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        ULONG length = 0;
        status = ReceiveRtnetlinkResponse(m_Socket, m_PortId, buffer, SECURITY_MODULE_RECEIVE_BUFFER, &length);
        if (status == STATUS_NETLINK_NO_BUFFERS) {
            // Lost notifications: the addresses are dumped again once; a
            // dump already asked for covers them.
            if (resync == Resync::None) {
                resync = Resync::Requested;
            }
            continue;
        }
        if (status == STATUS_NETLINK_RETRY) {
            // Readable yet nothing taken: a datagram not from the kernel,
            // which the receive dropped.
            if ((fds[0].revents & POLLIN) != 0) {
                m_Dropped.fetch_add(1);
            }
            continue;
        }
        const bool truncated = status == STATUS_NETLINK_TRUNCATED;
        if (truncated) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Data retrieved from call to ReceiveRtnetlinkResponse() truncated");
        } else if (!NT_SUCCESS(status)) {
            break;
        }
        NetlinkDatagramOutcome outcome;
        status = ProcessNetlinkMessage(buffer, length, truncated, this, &outcome);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Call to ProcessNetlinkMessage() failed: %!STATUS!", status);
            m_Dropped.fetch_add(1);
        }
        m_Dropped.fetch_add(outcome.Failed);
        if (resync == Resync::Sent && outcome.Done && outcome.DoneSequence == sequence) {
            resync = Resync::None;
        }
    }
    ExFreePoolWithTag(buffer, QV_TAG_SECURITY_MODULE_SOURCE);
    m_WorkerRunning.store(false);
}

NTSTATUS SecurityModuleEventSource::OnNewLink(ULONG interfaceIndex, ULONG linkStatus)
{
    const THROW_EVENT_FIELD fields[] = {{FIELD_INTERFACE_INDEX, &interfaceIndex}, {FIELD_LINK_STATUS, &linkStatus}};
    const THROW_EVENT_FIELD_LIST list{fields, 2};
    const NTSTATUS status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_NETWORK_LINK_CHANGED, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "PopulateAndThrowEventToActiveBus() failed to throw  NewLink event for interface %d: %!STATUS!",
                 static_cast<int>(interfaceIndex), status);
    }
    return status;
}

NTSTATUS SecurityModuleEventSource::OnClsactDeleted(ULONG interfaceIndex)
{
    const THROW_EVENT_FIELD fields[] = {{FIELD_INTERFACE_INDEX, &interfaceIndex}};
    const THROW_EVENT_FIELD_LIST list{fields, 1};
    const NTSTATUS status = m_Thrower->PopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_CLSACT_QDISC_DELETED, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "PopulateAndThrowEventToActiveBus() failed to throw  DelQdisc event for interface %d: %!STATUS!",
                 static_cast<int>(interfaceIndex), status);
    }
    return status;
}

NTSTATUS SecurityModuleEventSource::OnAddress(ULONG change, UCHAR family, const UCHAR *address, ULONG addressLength,
                                              ULONG interfaceIndex, UCHAR prefixLength)
{
    IEventBus *bus = nullptr;
    NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    if (bus->IsEventNeeded(EVENT_NETWORK_IP_CHANGE) != STATUS_EVENT_NEEDED) {
        bus->Release();
        return STATUS_CANCELLED;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    const USHORT socketFamily = family;
    const SIZED_BUFFER addressBuffer{addressLength, const_cast<PUCHAR>(address)};
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_NETWORK_IP_CHANGE, bus, &event, ULONG{FIELD_IP_CHANGE}, &change,
                                    ULONG{FIELD_SOCKET_FAMILY}, &socketFamily, ULONG{FIELD_IP_CHANGE_ADDRESS},
                                    &addressBuffer, ULONG{FIELD_INTERFACE_INDEX}, &interfaceIndex,
                                    ULONG{FIELD_PREFIX_LENGTH}, &prefixLength, ULONG{0});
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete PopulateEvent for eventType %i: %!STATUS!",
                 static_cast<int>(EVENT_NETWORK_IP_CHANGE), status);
    } else {
        ThrowCompletedEvent(THROW_EVENT_NOW, bus, event);
    }
    populate->Release();
    bus->Release();
    return status;
}

NTSTATUS CreateSecurityModuleEventSourceInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SecurityModuleEventSource, CLID_SecurityModuleEventSource>(context, object);
}
