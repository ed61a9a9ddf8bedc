#define QV_TRACE_FACILITY 13

#include "response/extensions/extension_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr size_t kControlRoom = CMSG_SPACE(EXTENSION_IPC_MAX_ANCILLARY);

ULONG64 MonotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

// Remaining time until the deadline (ns on the raw clock), as a timespec.
struct timespec Remaining(ULONG64 deadline)
{
    const ULONG64 now = MonotonicNs();
    const ULONG64 left = deadline > now ? deadline - now : 0;
    return {static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
}

ULONG64 DeadlineOf(const struct timespec *timeout)
{
    if (timeout == nullptr || timeout->tv_sec < 0) {
        return ULLONG_MAX;
    }
    return MonotonicNs() + static_cast<ULONG64>(timeout->tv_sec) * 1000000000ull +
           static_cast<ULONG64>(timeout->tv_nsec);
}

// Closes descriptors that arrived in a control message nobody takes.
void CloseReceivedDescriptors(const struct cmsghdr *cmsg, size_t fromByte)
{
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        return;
    }
    const size_t bytes = cmsg->cmsg_len - CMSG_LEN(0);
    for (size_t offset = (fromByte + sizeof(int) - 1) / sizeof(int) * sizeof(int); offset + sizeof(int) <= bytes;
         offset += sizeof(int)) {
        int fd;
        memcpy(&fd, CMSG_DATA(cmsg) + offset, sizeof(fd));
        close(fd);
    }
}

void CloseAllReceivedDescriptors(struct msghdr *msg)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        CloseReceivedDescriptors(cmsg, 0);
    }
}

} // namespace

void SizeExtensionSendBuffer(int socket)
{
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0 &&
        value - 32 >= static_cast<int>(EXTENSION_IPC_MAX_PAYLOAD + EXTENSION_IPC_HEADER_SIZE)) {
        return;
    }
    const int wanted = EXTENSION_IPC_SNDBUF;
    (void)setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
    length = sizeof(value);
    if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0 &&
        value - 32 >= static_cast<int>(EXTENSION_IPC_MAX_PAYLOAD + EXTENSION_IPC_HEADER_SIZE)) {
        return;
    }
    (void)setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof(wanted));
}

// ---- ExtensionIpcChannel ----------------------------------------------------

void ExtensionIpcChannel::ZeroCounters()
{
    m_BytesReceived = 0;
    m_MessagesReceived = 0;
    m_ReceiveErrors = 0;
    m_ReceiveFailures = 0;
    m_BytesSent = 0;
    m_MessagesSent = 0;
    m_SendErrors = 0;
    m_SendFailures = 0;
}

int ExtensionIpcChannel::Open(int socket, ULONG tag)
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        Close();
        errno = ESOCKTNOSUPPORT;
        return -1;
    }
    if (m_Socket >= 0 && m_Socket != socket) {
        close(m_Socket);
    }
    m_Socket = socket;
    m_Tag = tag;
    ZeroCounters();
    m_Shutdown = false;
    SizeExtensionSendBuffer(socket);
    int value = 0;
    length = sizeof(value);
    m_MaxPayload = getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0 && value > 32
                       ? static_cast<ULONG>(value - 32)
                       : 0;
    return 0;
}

ssize_t ExtensionIpcChannel::Send(ULONG type, const void *payload, size_t length,
                                  const ExtensionIpcAncillary *ancillary, int flags)
{
    if (length > EXTENSION_IPC_MAX_PAYLOAD ||
        (ancillary != nullptr && ancillary->Length > EXTENSION_IPC_MAX_ANCILLARY)) {
        ++m_SendErrors;
        errno = EMSGSIZE;
        return -1;
    }
    ExtensionIpcHeader header{m_Tag, EXTENSION_IPC_VERSION, EXTENSION_IPC_HEADER_SIZE, static_cast<USHORT>(length),
                              type};
    struct iovec parts[2] = {{&header, sizeof(header)}, {const_cast<void *>(payload), length}};
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = length != 0 ? 2 : 1;
    alignas(struct cmsghdr) unsigned char control[kControlRoom];
    if (ancillary != nullptr && ancillary->Length != 0) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(ancillary->Length);
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = ancillary->Type;
        cmsg->cmsg_len = CMSG_LEN(ancillary->Length);
        memcpy(CMSG_DATA(cmsg), ancillary->Data, ancillary->Length);
    }
    ssize_t sent;
    do {
        sent = sendmsg(m_Socket, &msg, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        if (sent < static_cast<ssize_t>(sizeof(header))) {
            ++m_SendErrors;
            errno = ENODATA;
            return -1;
        }
        m_BytesSent += length;
        ++m_MessagesSent;
        return static_cast<ssize_t>(length);
    }
    if (errno == EPIPE && m_Shutdown) {
        errno = ECANCELED;
    } else if (errno != EAGAIN) {
        ++m_SendFailures;
    }
    return -1;
}

ssize_t ExtensionIpcChannel::SendNonBlocking(ULONG type, const void *payload, size_t length,
                                             const ExtensionIpcAncillary *ancillary)
{
    return Send(type, payload, length, ancillary, MSG_DONTWAIT);
}

ssize_t ExtensionIpcChannel::Receive(ULONG *type, void *buffer, size_t size, ExtensionIpcAncillary *ancillary,
                                     int flags)
{
    ExtensionIpcHeader header{};
    struct iovec parts[2] = {{&header, sizeof(header)}, {buffer, size}};
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = buffer != nullptr && size != 0 ? 2 : 1;
    alignas(struct cmsghdr) unsigned char control[kControlRoom];
    if (ancillary != nullptr && ancillary->Length != 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(ancillary->Length < EXTENSION_IPC_MAX_ANCILLARY ? ancillary->Length
                                                                                        : EXTENSION_IPC_MAX_ANCILLARY);
    }
    const bool peek = (flags & MSG_PEEK) != 0;
    ssize_t received;
    do {
        received = recvmsg(m_Socket, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EPIPE && m_Shutdown) {
            errno = ECANCELED;
        } else if (errno != EAGAIN) {
            ++m_ReceiveFailures;
        }
        return -1;
    }
    if (received == 0) {
        // An empty datagram may still carry descriptors, installed as any.
        CloseAllReceivedDescriptors(&msg);
        struct pollfd poll_fd = {m_Socket, POLLIN | POLLRDHUP, 0};
        const int ready = poll(&poll_fd, 1, 0);
        if (ready < 0 || (poll_fd.revents & (POLLHUP | POLLRDHUP | POLLNVAL)) != 0) {
            errno = m_Shutdown ? ECANCELED : EPIPE;
        } else {
            errno = ENOMSG;
        }
        return -1;
    }
    int rejected = 0;
    const bool wantsTruncated = (flags & MSG_TRUNC) != 0;
    const size_t payloadBytes = static_cast<size_t>(received) > sizeof(header) ? received - sizeof(header) : 0;
    if ((msg.msg_flags & MSG_TRUNC) != 0 && !wantsTruncated) {
        rejected = EMSGSIZE;
    } else if ((msg.msg_flags & MSG_CTRUNC) != 0 && !wantsTruncated) {
        rejected = EMSGSIZE;
    } else if (static_cast<size_t>(received) < sizeof(header)) {
        rejected = ENODATA;
    } else if (header.ChannelTag != m_Tag) {
        rejected = EMEDIUMTYPE;
    } else if (header.Version != EXTENSION_IPC_VERSION) {
        rejected = EBADE;
    } else if (header.HeaderLength != EXTENSION_IPC_HEADER_SIZE) {
        rejected = EBADMSG;
    } else if (header.PayloadLength != payloadBytes) {
        rejected = EBADMSG;
    }
    if (rejected != 0) {
        // A peek installs descriptors too.
        CloseAllReceivedDescriptors(&msg);
        ++m_ReceiveErrors;
        errno = rejected;
        return -1;
    }
    *type = header.MessageType;
    struct cmsghdr *cmsg = msg.msg_control != nullptr ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (cmsg != nullptr) {
        const size_t dataLength = cmsg->cmsg_len - CMSG_LEN(0);
        const size_t copied = dataLength < ancillary->Length ? dataLength : ancillary->Length;
        memcpy(ancillary->Data, CMSG_DATA(cmsg), copied);
        ancillary->Length = static_cast<ULONG>(dataLength);
        ancillary->Type = cmsg->cmsg_type;
        // Descriptors beyond the caller's room, and any further message.
        CloseReceivedDescriptors(cmsg, copied);
        for (struct cmsghdr *next = CMSG_NXTHDR(&msg, cmsg); next != nullptr; next = CMSG_NXTHDR(&msg, next)) {
            CloseReceivedDescriptors(next, 0);
        }
    } else if (ancillary != nullptr) {
        ancillary->Length = 0;
    }
    if (!peek) {
        m_BytesReceived += payloadBytes;
        ++m_MessagesReceived;
    }
    return static_cast<ssize_t>(payloadBytes);
}

ssize_t ExtensionIpcChannel::ReceiveNonBlocking(ULONG *type, void *buffer, size_t size,
                                                ExtensionIpcAncillary *ancillary)
{
    return Receive(type, buffer, size, ancillary, MSG_DONTWAIT);
}

ssize_t ExtensionIpcChannel::Peek(ULONG *type, void *buffer, size_t size, ExtensionIpcAncillary *ancillary, bool wait)
{
    return Receive(type, buffer, size, ancillary, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
}

int ExtensionIpcChannel::WaitReadable(const struct timespec *timeout)
{
    const ULONG64 deadline = DeadlineOf(timeout);
    for (;;) {
        struct pollfd poll_fd = {m_Socket, POLLIN | POLLRDHUP, 0};
        struct timespec left = Remaining(deadline);
        const int ready = ppoll(&poll_fd, 1, deadline == ULLONG_MAX ? nullptr : &left, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready == 0) {
            return 0;
        }
        if ((poll_fd.revents & POLLNVAL) != 0) {
            errno = ECANCELED;
            return -1;
        }
        if ((poll_fd.revents & (POLLHUP | POLLRDHUP)) != 0) {
            char byte;
            if (recv(m_Socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                return 1;
            }
            errno = m_Shutdown ? ECANCELED : EPIPE;
            return -1;
        }
        if ((poll_fd.revents & POLLERR) != 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            (void)getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &error, &length);
            errno = error != 0 ? error : EIO;
            return -1;
        }
        return 1;
    }
}

int ExtensionIpcChannel::WaitReadable(LONG timeoutMs)
{
    if (timeoutMs < 0) {
        return WaitReadable(static_cast<const struct timespec *>(nullptr));
    }
    const struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return WaitReadable(&timeout);
}

void ExtensionIpcChannel::Shutdown()
{
    m_Shutdown = true;
    if (m_Socket >= 0) {
        shutdown(m_Socket, SHUT_RDWR);
    }
}

void ExtensionIpcChannel::Close()
{
    if (m_Socket >= 0) {
        Shutdown();
        close(m_Socket);
        m_Socket = -1;
    }
}

void ExtensionIpcChannel::Swap(ExtensionIpcChannel &other)
{
    std::swap(m_Socket, other.m_Socket);
    std::swap(m_MaxPayload, other.m_MaxPayload);
    std::swap(m_Tag, other.m_Tag);
    const bool shutdown = m_Shutdown.exchange(other.m_Shutdown.load());
    other.m_Shutdown = shutdown;
    std::atomic<ULONG64> *mine[] = {&m_BytesReceived, &m_MessagesReceived, &m_ReceiveErrors, &m_ReceiveFailures,
                                    &m_BytesSent,     &m_MessagesSent,     &m_SendErrors,    &m_SendFailures};
    std::atomic<ULONG64> *theirs[] = {&other.m_BytesReceived,   &other.m_MessagesReceived, &other.m_ReceiveErrors,
                                      &other.m_ReceiveFailures, &other.m_BytesSent,        &other.m_MessagesSent,
                                      &other.m_SendErrors,      &other.m_SendFailures};
    for (size_t i = 0; i < sizeof(mine) / sizeof(mine[0]); ++i) {
        const ULONG64 value = mine[i]->exchange(theirs[i]->load());
        theirs[i]->store(value);
    }
}

// ---- Codec and data channel ---------------------------------------------------

namespace {

IEventBus *ActiveBus(ComponentContext *context)
{
    IEventBus *bus = nullptr;
    const NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_NOT_FOUND : status);
        return nullptr;
    }
    return bus;
}

} // namespace

NTSTATUS ExtensionEventCodec::Deserialize(ULONG eventId, const UCHAR *data, ULONG length, IEvent **event)
{
    IEventBus *bus = ActiveBus(m_Context);
    if (bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    const NTSTATUS status = DeserializeEvent(bus, eventId, data, length, event, COMPLETE_EVENT_SILENT);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! deserializing event %x", status, eventId);
    }
    return status;
}

NTSTATUS ExtensionEventCodec::GetSerializedSize(IEvent *event, ULONG *size)
{
    IEventBus *bus = ActiveBus(m_Context);
    if (bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    const NTSTATUS status = ComputeEventSerializedSize(bus, event, EVENT_FORMAT_EXTENSION_TASK, size);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate serialized size for event %x: %!STATUS!", event->GetEventId(),
                 status);
    }
    return status;
}

NTSTATUS ExtensionEventCodec::Serialize(IEvent *event, UCHAR *buffer, ULONG size, ULONG *length)
{
    IEventBus *bus = ActiveBus(m_Context);
    if (bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    *length = 0;
    NTSTATUS status = SerializeEvent(bus, event, buffer, size, EVENT_FORMAT_EXTENSION_TASK, length);
    bus->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not serialize event %x bytes %lu: %!STATUS!", event->GetEventId(),
                 static_cast<unsigned long>(size), status);
        return status;
    }
    if (*length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not expect to have a 0-byte deserialized event %x", event->GetEventId());
        return STATUS_INVALID_ADDRESS;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExtensionChannelErrnoToStatus(int error)
{
    switch (error) {
    case EPIPE:
        return STATUS_REMOTE_DISCONNECT;
    case ECONNRESET:
        return STATUS_CONNECTION_DISCONNECTED;
    case ECONNREFUSED:
        return STATUS_CONNECTION_REFUSED;
    case ECANCELED:
        return STATUS_CANCELLED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

int ExtensionDataChannel::Open(int socket, ExtensionEventCodec *codec)
{
    m_Codec = codec;
    m_DecodeFailures = 0;
    m_EncodeFailures = 0;
    return m_Channel.Open(socket, EXTENSION_DATA_TAG);
}

NTSTATUS ExtensionDataChannel::SendEvent(IEvent *event)
{
    if (m_Codec == nullptr || m_Channel.IsShutDown()) {
        return STATUS_REINITIALIZATION_NEEDED;
    }
    ULONG size = 0;
    NTSTATUS status = m_Codec->GetSerializedSize(event, &size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR buffer[EXTENSION_IPC_BUFFER_SIZE];
    ULONG length = 0;
    if (size > sizeof(buffer)) {
        // Beyond any datagram: refused below like every oversized event.
        ++m_Channel.m_SendErrors;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send Event: %!ERRNO!", EMSGSIZE);
        return STATUS_UNSUCCESSFUL;
    }
    status = m_Codec->Serialize(event, buffer, sizeof(buffer), &length);
    if (!NT_SUCCESS(status)) {
        ++m_EncodeFailures;
        return status;
    }
    if (m_Channel.Send(event->GetEventId(), buffer, length, nullptr, 0) >= 0) {
        return STATUS_SUCCESS;
    }
    const int error = errno;
    status = ExtensionChannelErrnoToStatus(error);
    if (status == STATUS_UNSUCCESSFUL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send Event: %!ERRNO!", error);
    }
    return status;
}

NTSTATUS ExtensionDataChannel::ReceiveEvent(IEvent **event)
{
    UCHAR buffer[EXTENSION_IPC_BUFFER_SIZE];
    ULONG type = 0;
    ssize_t length;
    for (;;) {
        length = m_Channel.ReceiveNonBlocking(&type, buffer, sizeof(buffer), nullptr);
        if (length >= 0 || errno != EAGAIN) {
            break;
        }
        if (m_Channel.WaitReadable(static_cast<const struct timespec *>(nullptr)) < 0) {
            length = -1;
            break;
        }
    }
    if (length < 0) {
        const int error = errno;
        const NTSTATUS status = ExtensionChannelErrnoToStatus(error);
        if (status == STATUS_UNSUCCESSFUL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive IPC message: %!ERRNO!", error);
        }
        return status;
    }
    const NTSTATUS status = m_Codec != nullptr ? m_Codec->Deserialize(type, buffer, static_cast<ULONG>(length), event)
                                               : STATUS_REINITIALIZATION_NEEDED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to deserialize an IPC message: %!STATUS!", status);
        ++m_DecodeFailures;
    }
    return status;
}

void ExtensionDataChannel::Swap(ExtensionDataChannel &other)
{
    std::swap(m_Codec, other.m_Codec);
    m_Channel.Swap(other.m_Channel);
    ULONG64 value = m_DecodeFailures.exchange(other.m_DecodeFailures.load());
    other.m_DecodeFailures = value;
    value = m_EncodeFailures.exchange(other.m_EncodeFailures.load());
    other.m_EncodeFailures = value;
}

// ---- EventfdQueue ---------------------------------------------------------------

int EventfdQueue::Initialize(ULONG capacity, ULONG tag)
{
    Destroy();
    if (capacity == 0xFFFFFFFFu) {
        errno = EOVERFLOW;
        return -1;
    }
    m_Slots = static_cast<IEvent **>(ExAllocatePoolWithTag(0, sizeof(IEvent *) * (capacity + 1ull), tag));
    if (m_Slots == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    m_Tag = tag;
    m_ItemsFd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    m_FreeFd = eventfd(capacity, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    m_CancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_ItemsFd < 0 || m_FreeFd < 0 || m_CancelFd < 0) {
        const int error = errno;
        Destroy();
        errno = error;
        return -1;
    }
    m_Capacity = capacity;
    m_ReadIndex = 0;
    m_WriteIndex = 0;
    m_Cancelled = false;
    return 0;
}

int EventfdQueue::Take(int fd, const struct timespec *timeout, bool stopOnCancel)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const ULONG64 deadline = DeadlineOf(timeout);
    for (;;) {
        eventfd_t value;
        if (eventfd_read(fd, &value) == 0) {
            return 0;
        }
        if (errno != EAGAIN) {
            return -1;
        }
        if (stopOnCancel && m_Cancelled) {
            errno = ECANCELED;
            return -1;
        }
        if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_CancelFd, POLLIN, 0}};
        struct timespec left = Remaining(deadline);
        const int ready = ppoll(fds, 2, deadline == ULLONG_MAX ? nullptr : &left, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            return -1;
        }
    }
}

int EventfdQueue::PushWithTimeout(IEvent *event, const struct timespec *timeout)
{
    if (m_Cancelled) {
        errno = ECANCELED;
        return -1;
    }
    if (Take(m_FreeFd, timeout, true) != 0) {
        return -1;
    }
    pthread_mutex_lock(&m_ProducerLock);
    m_Slots[m_WriteIndex] = event;
    m_WriteIndex = m_WriteIndex + 1 == m_Capacity ? 0 : m_WriteIndex + 1;
    pthread_mutex_unlock(&m_ProducerLock);
    eventfd_write(m_ItemsFd, 1);
    return 0;
}

int EventfdQueue::TryPush(IEvent *event)
{
    const struct timespec zero = {0, 0};
    const int result = PushWithTimeout(event, &zero);
    if (result != 0 && errno == ETIMEDOUT) {
        errno = EAGAIN;
    }
    return result;
}

int EventfdQueue::PushWithTimeout(IEvent *event, LONG timeoutMs)
{
    if (timeoutMs < 0) {
        return PushWithTimeout(event, static_cast<const struct timespec *>(nullptr));
    }
    const struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return PushWithTimeout(event, &timeout);
}

int EventfdQueue::PopWithTimeout(IEvent **event, const struct timespec *timeout)
{
    // A cancelled queue still hands out what it holds.
    if (Take(m_ItemsFd, timeout, false) != 0) {
        return -1;
    }
    pthread_mutex_lock(&m_ConsumerLock);
    *event = m_Slots[m_ReadIndex];
    m_Slots[m_ReadIndex] = nullptr;
    m_ReadIndex = m_ReadIndex + 1 == m_Capacity ? 0 : m_ReadIndex + 1;
    pthread_mutex_unlock(&m_ConsumerLock);
    eventfd_write(m_FreeFd, 1);
    return 0;
}

int EventfdQueue::TryPop(IEvent **event)
{
    const struct timespec zero = {0, 0};
    const int result = PopWithTimeout(event, &zero);
    if (result != 0 && errno == ETIMEDOUT) {
        errno = m_Cancelled ? ECANCELED : EAGAIN;
    }
    return result;
}

int EventfdQueue::PopWithTimeout(IEvent **event, LONG timeoutMs)
{
    if (timeoutMs < 0) {
        return PopWithTimeout(event, static_cast<const struct timespec *>(nullptr));
    }
    const struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return PopWithTimeout(event, &timeout);
}

void EventfdQueue::Cancel()
{
    m_Cancelled = true;
    if (m_CancelFd >= 0) {
        eventfd_write(m_CancelFd, 1);
    }
}

int EventfdQueue::ResetCancel()
{
    eventfd_t value;
    if (m_CancelFd >= 0 && eventfd_read(m_CancelFd, &value) != 0 && errno != EAGAIN) {
        return -1;
    }
    m_Cancelled = false;
    return 0;
}

bool EventfdQueue::IsEmpty()
{
    struct pollfd poll_fd = {m_ItemsFd, POLLIN, 0};
    return poll(&poll_fd, 1, 0) <= 0 || (poll_fd.revents & POLLIN) == 0;
}

void EventfdQueue::Drain()
{
    if (m_Slots == nullptr || m_ItemsFd < 0) {
        return;
    }
    IEvent *event = nullptr;
    const struct timespec zero = {0, 0};
    while (PopWithTimeout(&event, &zero) == 0) {
        if (event != nullptr) {
            event->Release();
        }
    }
}

void EventfdQueue::Close()
{
    Cancel();
    for (int *fd : {&m_ItemsFd, &m_FreeFd, &m_CancelFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void EventfdQueue::Destroy()
{
    Drain();
    Close();
    if (m_Slots != nullptr) {
        ExFreePoolWithTag(m_Slots, m_Tag);
        m_Slots = nullptr;
    }
    m_Capacity = 0;
    m_ReadIndex = 0;
    m_WriteIndex = 0;
}

void EventfdQueue::Swap(EventfdQueue &other)
{
    std::swap(m_Capacity, other.m_Capacity);
    std::swap(m_ItemsFd, other.m_ItemsFd);
    std::swap(m_FreeFd, other.m_FreeFd);
    std::swap(m_CancelFd, other.m_CancelFd);
    const bool cancelled = m_Cancelled.exchange(other.m_Cancelled.load());
    other.m_Cancelled = cancelled;
    std::swap(m_Slots, other.m_Slots);
    std::swap(m_ReadIndex, other.m_ReadIndex);
    std::swap(m_WriteIndex, other.m_WriteIndex);
    std::swap(m_Tag, other.m_Tag);
}
