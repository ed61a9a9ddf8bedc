#include "runtime/host/route_netlink.h"

#include <linux/if_addr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG NETLINK_ADDRESS_LENGTH = sizeof(sockaddr_nl); // 12

void CloseDescriptor(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

} // namespace

NTSTATUS OpenNetlinkSocket(int Protocol, ULONG Groups, int *Socket, ULONG *PortId)
{
    if (Socket == nullptr || PortId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CloseDescriptor(Socket);
    *PortId = 0xFFFFFFFF;
    if (Protocol < 0) {
        return STATUS_INVALID_PARAMETER;
    }

    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, Protocol);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open netlink socket: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = Groups;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to bind netlink socket: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    socklen_t length = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get socket name: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    if (length != NETLINK_ADDRESS_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Wrong address length: %u", static_cast<unsigned>(length));
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    if (address.nl_family != AF_NETLINK) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Wrong address family: %u", static_cast<unsigned>(address.nl_family));
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    *Socket = fd;
    *PortId = address.nl_pid;
    return STATUS_SUCCESS;
}

NTSTATUS WaitForPollEvent(short Events, int Socket, int StopEvent, int Timer)
{
    if ((Events != POLLIN && Events != POLLOUT) || Socket < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    pollfd fds[3] = {
        {Socket, Events, 0},
        {StopEvent, POLLIN, 0},
        {Timer, POLLIN, 0},
    };
    int ready = poll(fds, 3, -1);
    if (ready == 0) {
        return STATUS_IO_TIMEOUT;
    }
    if (ready < 0) {
        if (errno == EINTR) {
            return STATUS_NETLINK_RETRY;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to poll failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    for (const pollfd &fd : fds) {
        if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error occurred on a polled file descriptor");
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (fds[1].revents & POLLIN) {
        return STATUS_CANCELLED;
    }
    if (fds[2].revents & POLLIN) {
        return STATUS_IO_TIMEOUT;
    }
    if (fds[0].revents & Events) {
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS SendRtnetlinkRequest(int Socket, ULONG PortId, ULONG Sequence, const RtnetlinkRequest &Request)
{
    const ULONG payloadLength = Request.PayloadLength();
    if (payloadLength > RTNETLINK_RECEIVE_BUFFER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t size = NLMSG_ALIGN(NLMSG_HDRLEN + payloadLength);
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_NETLINK_REQUEST));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate payload buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(buffer, 0, size);
    auto *header = reinterpret_cast<nlmsghdr *>(buffer);
    header->nlmsg_len = static_cast<ULONG>(size);
    header->nlmsg_type = Request.MessageType();
    header->nlmsg_flags = RTNETLINK_DUMP_FLAGS;
    header->nlmsg_seq = Sequence;
    header->nlmsg_pid = PortId;
    Request.WritePayload(buffer + NLMSG_HDRLEN);

    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sendto(Socket, buffer, size, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
    const int error = errno;
    ExFreePoolWithTag(buffer, QV_TAG_NETLINK_REQUEST);
    if (sent < 0) {
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            return STATUS_NETLINK_RETRY;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink send failed: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<size_t>(sent) != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink send failed, buffer size = %zu, size actually sent = %zu", size,
                 static_cast<size_t>(sent));
        return STATUS_NETLINK_RETRY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReceiveRtnetlinkResponse(int Socket, ULONG PortId, void *Buffer, ULONG Size, ULONG *Length)
{
    (void)PortId;
    if (Buffer == nullptr || Length == nullptr || Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Length = 0;
    sockaddr_nl sender = {};
    iovec vector = {Buffer, Size};
    msghdr message = {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t received = recvmsg(Socket, &message, 0);
    if (received < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            return STATUS_NETLINK_RETRY;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink receive failed: %!ERRNO!", error);
        return error == ENOBUFS ? STATUS_NETLINK_NO_BUFFERS : STATUS_UNSUCCESSFUL;
    }
    if (received == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink EOF");
        return STATUS_UNSUCCESSFUL;
    }
    if (message.msg_namelen != NETLINK_ADDRESS_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink sender address of unexpected length: %u",
                 static_cast<unsigned>(message.msg_namelen));
        return STATUS_UNSUCCESSFUL;
    }
    // Only the kernel sends from port 0; anything else on this socket is
    // another process's datagram and never part of a reply.
    if (sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Netlink message from port %u ignored", sender.nl_pid);
        return STATUS_NETLINK_RETRY;
    }
    *Length = static_cast<ULONG>(received);
    if (message.msg_flags & MSG_TRUNC) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Netlink message truncated");
        return STATUS_NETLINK_TRUNCATED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetRtnetlinkAttributes(const rtattr **Table, USHORT MaximumType, const rtattr *Attributes, int Length)
{
    if (Table == nullptr || MaximumType == 0 || Attributes == nullptr || Length <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Table, 0, (static_cast<size_t>(MaximumType) + 1) * sizeof(*Table));
    const auto *cursor = reinterpret_cast<const UCHAR *>(Attributes);
    size_t remaining = static_cast<size_t>(Length);
    while (remaining >= sizeof(rtattr)) {
        const auto *attribute = reinterpret_cast<const rtattr *>(cursor);
        const size_t length = attribute->rta_len;
        if (length < sizeof(rtattr) || length > remaining) {
            break;
        }
        if (attribute->rta_type <= MaximumType) {
            Table[attribute->rta_type] = attribute;
        }
        const size_t advance = RTA_ALIGN(length);
        if (advance >= remaining) {
            break;
        }
        cursor += advance;
        remaining -= advance;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseAddressMessage(const nlmsghdr *Message, ULONG AddressBufferSize, UCHAR *Address, ULONG *AddressLength,
                             UCHAR *Family, ULONG *InterfaceIndex, UCHAR *PrefixLength, BOOLEAN *Unusable)
{
    if (Address == nullptr || AddressLength == nullptr || Family == nullptr || InterfaceIndex == nullptr ||
        PrefixLength == nullptr || Unusable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Address, 0, AddressBufferSize);
    *AddressLength = 0;
    *Family = 0;
    *InterfaceIndex = 0;
    *PrefixLength = 0;
    *Unusable = FALSE;

    constexpr ULONG bodyOffset = NLMSG_LENGTH(sizeof(ifaddrmsg)); // 24
    if (Message == nullptr || (Message->nlmsg_type != RTM_NEWADDR && Message->nlmsg_type != RTM_DELADDR) ||
        AddressBufferSize < 16 || Message->nlmsg_len < bodyOffset) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *body = static_cast<const ifaddrmsg *>(NLMSG_DATA(Message));
    if (body->ifa_family != AF_INET && body->ifa_family != AF_INET6) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN unusable =
        body->ifa_family == AF_INET6 && (body->ifa_flags & (IFA_F_DADFAILED | IFA_F_TENTATIVE)) != 0;

    const rtattr *table[IFA_MAX + 1];
    const auto *attributes = reinterpret_cast<const rtattr *>(reinterpret_cast<const UCHAR *>(Message) + bodyOffset);
    const int attributesLength = static_cast<int>(Message->nlmsg_len - bodyOffset);
    memset(table, 0, sizeof(table));
    if (attributesLength > 0) {
        NTSTATUS status = GetRtnetlinkAttributes(table, 10, attributes, attributesLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Call to GetRtnetlinkAttributes failed: %!STATUS!", status);
            return status;
        }
    }
    const rtattr *address = table[IFA_ADDRESS];
    if (address == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No IFA_ADDRESS attribute");
        return STATUS_NETLINK_NO_ADDRESS;
    }
    const ULONG expected = body->ifa_family == AF_INET ? 4 : 16;
    if (RTA_PAYLOAD(address) != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IFA_ADDRESS of unexpected length: %u",
                 static_cast<unsigned>(RTA_PAYLOAD(address)));
        return STATUS_INVALID_PARAMETER;
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and the
    // host's own is IFA_LOCAL; elsewhere both carry the same address.
    if (const rtattr *local = table[IFA_LOCAL]; local != nullptr) {
        if (RTA_PAYLOAD(local) != expected) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IFA_LOCAL of unexpected length: %u",
                     static_cast<unsigned>(RTA_PAYLOAD(local)));
            return STATUS_INVALID_PARAMETER;
        }
        address = local;
    }
    const ULONG payloadLength = RTA_PAYLOAD(address);
    memcpy(Address, RTA_DATA(address), payloadLength);
    *AddressLength = payloadLength;
    *Family = body->ifa_family;
    *InterfaceIndex = body->ifa_index;
    *PrefixLength = body->ifa_prefixlen;
    *Unusable = unusable;
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS EndOfBuffer(bool truncated, ULONG remaining)
{
    if (truncated) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Truncated message");
        return STATUS_NETLINK_TRUNCATED;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Malformed message: %d bytes remain", static_cast<int>(remaining));
    return STATUS_UNSUCCESSFUL;
}

// Whether a reply of this request in the buffer carries NLM_F_DUMP_INTR: the
// tables changed while the dump ran, so none of its messages are handed on.
// Malformed or foreign messages are left to the walk to refuse.
bool IsDumpInterrupted(const void *buffer, ULONG length, ULONG portId, ULONG sequence)
{
    const auto *cursor = static_cast<const UCHAR *>(buffer);
    ULONG remaining = length;
    while (remaining > 15) {
        const auto *message = reinterpret_cast<const nlmsghdr *>(cursor);
        if (message->nlmsg_len <= 15 || message->nlmsg_len > remaining || message->nlmsg_pid != portId ||
            message->nlmsg_seq != sequence) {
            return false;
        }
        if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
            return true;
        }
        const ULONG advance = NLMSG_ALIGN(message->nlmsg_len);
        if (advance >= remaining) {
            break;
        }
        cursor += advance;
        remaining -= advance;
    }
    return false;
}

} // namespace

NTSTATUS ProcessRtnetlinkMessages(const void *Buffer, ULONG Length, bool Truncated, ULONG PortId, ULONG Sequence,
                                  RtnetlinkCallback Callback, void *Context, bool *Done)
{
    if (Done == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Done = true;
    if (Callback == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsDumpInterrupted(Buffer, Length, PortId, Sequence)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Netlink dump interrupted by a change in the kernel");
        return STATUS_DATA_ERROR;
    }
    const auto *cursor = static_cast<const UCHAR *>(Buffer);
    ULONG remaining = Length;
    while (remaining > 15) {
        const auto *message = reinterpret_cast<const nlmsghdr *>(cursor);
        const ULONG length = message->nlmsg_len;
        if (length <= 15 || length > remaining) {
            return EndOfBuffer(Truncated, remaining);
        }
        // Control messages (NLMSG_DONE above all) count only when they belong
        // to this request, like every other reply.
        if (message->nlmsg_pid != PortId) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Netlink message with unexpected netlink PID received");
            return STATUS_UNSUCCESSFUL;
        }
        if (message->nlmsg_seq != Sequence) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Netlink message with unexpected sequence ID received");
            return STATUS_UNSUCCESSFUL;
        }
        switch (message->nlmsg_type) {
        case NLMSG_NOOP:
            break;
        case NLMSG_ERROR:
            QV_TRACE(TRACE_LEVEL_ERROR, "Netlink error message received");
            return STATUS_UNSUCCESSFUL;
        case NLMSG_DONE:
            return STATUS_SUCCESS;
        default: {
            NTSTATUS status = Callback(Context, message, message->nlmsg_type, length);
            if (status < 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process netlink message: %!STATUS!", status);
                return status;
            }
            if (status == STATUS_ALREADY_COMPLETE) {
                return STATUS_SUCCESS;
            }
            break;
        }
        }
        const ULONG advance = NLMSG_ALIGN(length);
        if (advance >= remaining) {
            remaining = 0;
            break;
        }
        cursor += advance;
        remaining -= advance;
    }
    if (remaining > 0) {
        return EndOfBuffer(Truncated, remaining);
    }
    *Done = false;
    return STATUS_SUCCESS;
}

// ---- RtnetlinkRequester -----------------------------------------------------------

RtnetlinkRequester::RtnetlinkRequester(LONG64 TimeoutSeconds, LONG64 TimeoutNanoseconds)
{
    m_Timeout.it_interval = {0, 0};
    m_Timeout.it_value.tv_sec = TimeoutSeconds < 0 ? 0 : static_cast<time_t>(TimeoutSeconds);
    m_Timeout.it_value.tv_nsec =
        TimeoutNanoseconds < 0 ? 0
                               : (TimeoutNanoseconds > 999999999 ? 999999999 : static_cast<long>(TimeoutNanoseconds));
}

RtnetlinkRequester::~RtnetlinkRequester()
{
    Close();
}

NTSTATUS RtnetlinkRequester::Initialize()
{
    if (m_Initialized) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to eventfd() failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    m_StopEvent = fd;
    m_Initialized = TRUE;
    return STATUS_SUCCESS;
}

void RtnetlinkRequester::Close()
{
    if (!m_Initialized || m_Closing.exchange(true)) {
        return;
    }
    // The event stays readable, so dumps that have not polled yet stop at
    // their first wait; the descriptor is closed only once every dump that
    // could still poll it has returned.
    const uint64_t one = 1;
    ssize_t written = write(m_StopEvent, &one, sizeof(one));
    (void)written;
    m_Rundown.WaitForRundown();
    close(m_StopEvent);
    m_StopEvent = -1;
}

NTSTATUS RtnetlinkRequester::Run(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context,
                                 RtnetlinkRestartCallback Restart)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink requester is not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_Rundown.Acquire()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Netlink requester is closed");
        return STATUS_CANCELLED;
    }
    NTSTATUS status = RunDump(Request, Callback, Context, Restart);
    m_Rundown.Release();
    return status;
}

NTSTATUS RtnetlinkRequester::RunDump(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context,
                                     RtnetlinkRestartCallback Restart)
{
    // One time limit for the dump, whatever number of runs it takes.
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to timerfd_create() failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (timerfd_settime(timer, 0, &m_Timeout, nullptr) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to timerfd_settime() failed: %!ERRNO!", errno);
        close(timer);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG run = 0;; ++run) {
        status = RunDumpOnce(Request, Callback, Context, timer);
        if (status != STATUS_DATA_ERROR) {
            break;
        }
        if (run == RTNETLINK_DUMP_INTERRUPTED_RETRIES) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Netlink dump interrupted %u times in a row, giving up",
                     static_cast<unsigned>(run + 1));
            break;
        }
        if (Restart != nullptr) {
            Restart(Context);
        }
    }
    close(timer);
    return status;
}

// One run of the dump on a socket of its own: the rest of an interrupted
// run's replies stay behind with its socket.
NTSTATUS RtnetlinkRequester::RunDumpOnce(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context,
                                         int timer)
{
    int socket = -1;
    ULONG portId = 0;
    NTSTATUS status = OpenNetlinkSocket(NETLINK_ROUTE, 0, &socket, &portId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open netlink socket: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }

    ULONG sequence = 0;
    for (;;) {
        status = WaitForPollEvent(POLLOUT, socket, m_StopEvent, timer);
        if (status == STATUS_NETLINK_RETRY) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Call to WaitForPollEvent() failed: %!STATUS!", status);
            break;
        }
        sequence = m_Sequence.fetch_add(1);
        status = SendRtnetlinkRequest(socket, portId, sequence, Request);
        if (status == STATUS_NETLINK_RETRY) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Call to SendRtnetlinkRequest() failed: %!STATUS!", status);
        }
        break;
    }

    if (NT_SUCCESS(status)) {
        alignas(nlmsghdr) UCHAR buffer[RTNETLINK_RECEIVE_BUFFER_SIZE];
        for (;;) {
            status = WaitForPollEvent(POLLIN, socket, m_StopEvent, timer);
            if (status == STATUS_NETLINK_RETRY) {
                continue;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Call to WaitForPollEvent() failed: %!STATUS!", status);
                break;
            }
            ULONG length = 0;
            status = ReceiveRtnetlinkResponse(socket, portId, buffer, sizeof(buffer), &length);
            if (status == STATUS_NETLINK_RETRY) {
                continue;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Call to ReceiveRtnetlinkResponse() failed: %!STATUS!", status);
                break;
            }
            bool done = false;
            status = ProcessRtnetlinkMessages(buffer, length, status == STATUS_NETLINK_TRUNCATED, portId, sequence,
                                              Callback, Context, &done);
            if (done || !NT_SUCCESS(status)) {
                break;
            }
        }
    }
    close(socket);
    return status;
}
