// TcpSocket and the free socket helpers.

#define QV_TRACE_FACILITY 4

#include "cloud/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/net/resolver.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespaces.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/backend.h"

namespace {

// At most one resolver re-initialisation at a time in the process.
std::atomic<LONG> g_ResInitUsers{0};

const UNICODE_STRING kPcptName = {8, 10, const_cast<PWSTR>(u"PCPT")};

// Milliseconds until the deadline, rounded up; 0 once it has passed.
int PollMilliseconds(LONG64 deadline)
{
    const LONG64 left = deadline - QvSocketNow();
    if (left <= 0) {
        return 0;
    }
    const LONG64 ms = (left + 9999) / 10000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

void WriteRemaining(LONG64 *timeout, LONG64 deadline)
{
    const LONG64 remaining = QvSocketNow() - deadline;
    *timeout = remaining < 0 ? remaining : 0;
}

const char *ErrnoText(int error, char *buffer, size_t size)
{
    // The GNU form may return a static text instead of filling the buffer.
    return strerror_r(error, buffer, size);
}

} // namespace

LONG64 QvSocketNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<LONG64>(now.tv_sec) * 1000000000 + now.tv_nsec) / 100;
}

void NetOperatorMessage(ULONG level, const char *format, ...)
{
    IErrorManager *manager = GetErrorManager(IID_IErrorManager);
    if (manager == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    manager->LogMessageV(level, QV_FACILITY_NET, format, args);
    va_end(args);
}

NTSTATUS QvSocketHostToText(PCUNICODE_STRING host, char (&text)[SOCKET_HOST_BUFFER_SIZE])
{
    text[0] = '\0';
    if (host == nullptr || host->Length / sizeof(WCHAR) >= SOCKET_HOST_BUFFER_SIZE) {
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG bytes = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(text, SOCKET_HOST_BUFFER_SIZE, &bytes, host->Buffer, host->Length);
    if (!NT_SUCCESS(status)) {
        text[0] = '\0';
        return status == STATUS_BUFFER_TOO_SMALL ? STATUS_BUFFER_OVERFLOW : status;
    }
    if (bytes >= SOCKET_HOST_BUFFER_SIZE) {
        text[0] = '\0';
        return STATUS_BUFFER_OVERFLOW;
    }
    text[bytes] = '\0';
    return STATUS_SUCCESS;
}

NTSTATUS GetNpm(INetPolicyManager **npm)
{
    *npm = nullptr;
    if (ComponentContextOps.GetActiveEventBus == nullptr || ComponentContextOps.CreateInstance == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ComponentContext *context = nullptr;
    {
        void *busObject = nullptr;
        NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, &busObject);
        if (status == STATUS_EVENT_BUS_NOT_ACTIVE) {
            // No configuration manager has activated a bus yet.
            return STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status) || busObject == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        const RefHolder<IEventBus> bus(static_cast<IEventBus *>(busObject)); // only for its context
        context = bus->GetContext();
    }
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_NetPolicyManager, IID_INetPolicyManager, &object);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_NOINTERFACE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to instantiate NPM: %!STATUS!", status);
        }
        return status;
    }
    *npm = static_cast<INetPolicyManager *>(object);
    return STATUS_SUCCESS;
}

// ---- SocketBase --------------------------------------------------------------

NTSTATUS SocketBase::ConnectTarget(PCUNICODE_STRING host, USHORT port, const char *caller,
                                   char (&text)[SOCKET_HOST_BUFFER_SIZE], char (&service)[8])
{
    if (IsConnected()) {
        return STATUS_CONNECTION_IN_USE;
    }
    const NTSTATUS status = QvSocketHostToText(host, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert RemoteServer to Ansi: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_ERROR, "%s: Unable to convert RemoteServer to Ansi: %x", caller, status);
        return status;
    }
    if (IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_ERROR, "%s: %s:%hu", caller, text, port);
    }
    snprintf(service, sizeof(service), "%d", port);
    return STATUS_SUCCESS;
}

// ---- TcpSocket ----------------------------------------------------------------

TcpSocket::TcpSocket(ComponentContext *context, const SocketTimings &timings) : SocketBase(context, timings)
{
    InitializeForkSafeResolver();
}

TcpSocket::~TcpSocket()
{
    if (m_ContainmentHandle != 0 || m_HbfwAllowed != 0) {
        RevertLocalPort();
    }
    CloseDescriptor();
    if (m_Retired >= 0) {
        close(m_Retired);
        m_Retired = -1;
    }
    if (m_WakeUp >= 0) {
        close(m_WakeUp);
        m_WakeUp = -1;
    }
    if (m_ReceiveBuffer != nullptr) {
        ExFreePoolWithTag(m_ReceiveBuffer, QV_TAG_NET_SOCKET);
        m_ReceiveBuffer = nullptr;
    }
    if (m_Npm != nullptr) {
        m_Npm->Release();
        m_Npm = nullptr;
    }
}

NTSTATUS TcpSocket::Initialize()
{
    m_WakeUp = eventfd(0, EFD_CLOEXEC);
    if (m_WakeUp < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "eventfd() failed: %!ERRNO!", errno);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return InitializeForOneThread();
}

NTSTATUS TcpSocket::InitializeForOneThread()
{
    const NTSTATUS status = m_AllowanceLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Net Policy Manager lock init failed: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

void TcpSocket::CloseDescriptor()
{
    const int fd = __atomic_exchange_n(&m_Socket, -1, __ATOMIC_ACQ_REL);
    if (fd >= 0) {
        close(fd);
    }
}

void TcpSocket::RetireDescriptor()
{
    const int fd = __atomic_exchange_n(&m_Socket, -1, __ATOMIC_ACQ_REL);
    if (fd < 0) {
        return;
    }
    // Another thread may be inside a read or write on this number: shutdown
    // ends those and sends the peer its end now, while the number itself
    // stays taken until the object goes, so no new descriptor of the process
    // can be reached through a stale copy.
    shutdown(fd, SHUT_RDWR);
    const int previous = __atomic_exchange_n(&m_Retired, fd, __ATOMIC_ACQ_REL);
    if (previous >= 0) {
        close(previous);
    }
}

void TcpSocket::SignalWakeUp()
{
    if (m_WakeUp >= 0) {
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = write(m_WakeUp, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
    }
}

UCHAR *TcpSocket::ReceiveBuffer()
{
    if (m_ReceiveBuffer == nullptr) {
        m_ReceiveBuffer =
            static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, SOCKET_RECEIVE_BUFFER_SIZE, QV_TAG_NET_SOCKET));
    }
    return m_ReceiveBuffer;
}

NTSTATUS TcpSocket::WaitForSocket(USHORT events, const int *cancel, LONG64 *timeout, ULONG flags)
{
    pollfd fds[3] = {};
    const int socketFd = __atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE);
    fds[0].fd = events != 0 ? socketFd : -1;
    fds[0].events = static_cast<short>(events);
    fds[1].fd = m_WakeUp;
    fds[1].events = POLLIN;
    nfds_t count = 2;
    if (cancel != nullptr) {
        fds[2].fd = *cancel;
        fds[2].events = POLLIN;
        count = 3;
    }
    const LONG64 deadline = timeout != nullptr ? QvSocketNow() - *timeout : 0;

    NTSTATUS status;
    for (;;) {
        const int ms = timeout != nullptr ? PollMilliseconds(deadline) : -1;
        const int ready = poll(fds, count, ms);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "poll() failed: %!ERRNO!", errno);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (ready == 0) {
            if ((flags & SOCKET_FLAG_QUIET_TIMEOUTS) == 0) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Timeout");
            }
            status = STATUS_TIMEOUT;
            break;
        }
        if (cancel != nullptr && fds[2].revents != 0) {
            status = STATUS_CANCELLED;
            break;
        }
        if ((fds[0].revents & POLLHUP) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Socket close");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if ((fds[0].revents & POLLERR) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Socket error");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Socket invalid");
            int expected = socketFd;
            __atomic_compare_exchange_n(&m_Socket, &expected, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if ((fds[0].revents & events) != 0) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (timeout != nullptr) {
        WriteRemaining(timeout, deadline);
    }
    return status;
}

NTSTATUS TcpSocket::WaitForReceive(const int *cancel, LONG64 *timeout)
{
    LONG64 copy = 0;
    LONG64 *budget = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;
        budget = &copy;
    }
    return WaitForSocket(SOCKET_WAIT_READ, cancel, budget, 0);
}

NTSTATUS TcpSocket::WaitForReceiveRemaining(const int *cancel, LONG64 *timeout)
{
    return WaitForSocket(SOCKET_WAIT_READ, cancel, timeout, 0);
}

ULONG TcpSocket::PreferredConnectionProtocolType()
{
    ISettingsReader *reader = QvSettingsReader();
    ULONG value = 0;
    ULONG length = sizeof(value);
    if (reader == nullptr || !NT_SUCCESS(reader->SimpleStoreRead(&kPcptName, &value, &length)) ||
        length != sizeof(value)) {
        return 0;
    }
    if (value != 0 && value != 4 && value != 6) {
        QV_TRACE(TRACE_LEVEL_WARNING, "PreferredConnectionProtocolType: %u is not recognizedsetting to Auto", value);
        return 0;
    }
    return value;
}

NTSTATUS TcpSocket::Connect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                            ULONG *route, PSIZED_BUFFER *)
{
    char text[SOCKET_HOST_BUFFER_SIZE];
    char service[8];
    NTSTATUS status = ConnectTarget(host, port, "Connect", text, service);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Connect(text, service, cancel, timeout, flags);
    if (NT_SUCCESS(status) && route != nullptr) {
        *route = SOCKET_ROUTE_DIRECT;
    }
    return status;
}

NTSTATUS TcpSocket::Resolve(const char *host, const char *service, const int *cancel, ULONG flags,
                            addrinfo **result, int *code)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    RefHolder<INetPolicyManager> npm; // transient: dropped after the allowance lock
    if (!NT_SUCCESS(GetNpm(npm.put()))) {
        *code = QvSocketGetAddrInfo(host, service, &hints, result);
        return *code == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_AllowanceLock.Acquire();
    NET_ALLOWANCE_HANDLE handle = 0;
    NTSTATUS step = npm->AllowDnsInContainment(&handle);
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to allow DNS; proceeding anyway: %!STATUS!", step);
    }
    step = npm->AllowLocalDnsInHbfw();
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to allow DNS in HBFW; proceeding anyway: %!STATUS!", step);
    }
    const ULONG attempts = ((flags & SOCKET_FLAG_PERSISTENT_RESOLVE) != 0 && handle != 0) ? 50 : 1;
    for (ULONG attempt = 0; attempt < attempts; ++attempt) {
        *code = QvSocketGetAddrInfo(host, service, &hints, result);
        if (*code == 0) {
            status = STATUS_SUCCESS;
            break;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error during name lookup (attempt %u): %s (%d)", attempt, gai_strerror(*code),
                 *code);
        if (attempt + 1 == attempts) {
            break;
        }
        LONG64 pause = m_Timings.ResolvePause;
        if (WaitForSocket(0, cancel, &pause, flags) != STATUS_TIMEOUT) {
            status = STATUS_CANCELLED;
            break;
        }
    }
    if (handle != 0) {
        npm->ReleaseAllowance(handle);
    }
    step = npm->RevertLocalDnsInHbfw();
    if (!NT_SUCCESS(step)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to revert DNS in HBFW; proceeding anyway: %!STATUS!", step);
    }
    m_AllowanceLock.Release();
    return status;
}

NTSTATUS TcpSocket::Connect(const char *host, const char *service, const int *cancel, LONG64 *timeout, ULONG flags)
{
    if (IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_ERROR, "trying to connect to %s:%s", host, service);
    }
    addrinfo *addresses = nullptr;
    int code = 0;
    NTSTATUS status = Resolve(host, service, cancel, flags, &addresses, &code);
    if (status != STATUS_SUCCESS) {
        if (g_ResInitUsers.fetch_add(1) == 0) {
            if (SafeResInit() != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "res_init failed - %!ERRNO!", errno);
            }
        }
        g_ResInitUsers.fetch_sub(1);
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to resolve address, getaddrinfo: %s (%d)", gai_strerror(code), code);
        if (IsVerbose()) {
            NetOperatorMessage(TRACE_LEVEL_WARNING, "Connect: Unable to resolve %s, %s", host, gai_strerror(code));
        }
        if (addresses != nullptr) {
            QvSocketFreeAddrInfo(addresses);
        }
        return STATUS_UNSUCCESSFUL;
    }

    const int order[2] = {PreferredConnectionProtocolType() == 6 ? AF_INET6 : AF_INET,
                          PreferredConnectionProtocolType() == 6 ? AF_INET : AF_INET6};
    status = STATUS_UNSUCCESSFUL;
    NTSTATUS last = STATUS_UNSUCCESSFUL;
    bool done = false;
    for (int family : order) {
        for (const addrinfo *entry = addresses; entry != nullptr && !done; entry = entry->ai_next) {
            if (entry->ai_family != family) {
                continue;
            }
            last = ConnectToAddr(entry, cancel, timeout, flags);
            if (NT_SUCCESS(last)) {
                SetConnectedFlag(true);
                status = last;
                done = true;
            } else if (last == STATUS_CANCELLED) {
                status = last;
                done = true;
            }
        }
        if (done) {
            break;
        }
    }
    if (!done) {
        if (last == STATUS_IO_TIMEOUT && (flags & SOCKET_FLAG_QUIET_TIMEOUTS) == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to connect to %s:%s", host, service);
            if (IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_WARNING, "Connect: Unable to connect to %s:%s", host, service);
            }
        } else if (IsVerbose()) {
            NetOperatorMessage(TRACE_LEVEL_VERBOSE, "Connect: Unable to connect to %s:%s", host, service);
        }
        status = STATUS_UNSUCCESSFUL;
    }
    QvSocketFreeAddrInfo(addresses);
    return status;
}

NTSTATUS TcpSocket::ConnectToAddr(const addrinfo *entry, const int *cancel, const LONG64 *timeout, ULONG flags)
{
    LONG64 copy = 0;
    LONG64 *budget = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;
        budget = &copy;
    }
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open socket: %!ERRNO!", error);
        NetOperatorMessage(TRACE_LEVEL_ERROR, "ConnectToAddr: Unable to open socket: %x", error);
        return STATUS_UNSUCCESSFUL;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    __atomic_store_n(&m_Socket, fd, __ATOMIC_RELEASE);

    NTSTATUS status = STATUS_SUCCESS;
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
        sockaddr_storage local{};
        local.ss_family = static_cast<sa_family_t>(entry->ai_family);
        const socklen_t size = entry->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        socklen_t length = sizeof(local);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), size) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to bind socket. error %d", errno);
            status = STATUS_UNSUCCESSFUL;
        } else if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "getsockname failed with error %d", errno);
            status = STATUS_UNSUCCESSFUL;
        } else {
            const in_port_t port = entry->ai_family == AF_INET
                                       ? reinterpret_cast<sockaddr_in *>(&local)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port;
            m_LocalPort = ntohs(port);
            m_Family = static_cast<USHORT>(entry->ai_family);
            AllowLocalPort();
        }
    }
    if (NT_SUCCESS(status)) {
        if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            status = STATUS_SUCCESS;
        } else if (errno == EINPROGRESS) {
            status = WaitForSocket(SOCKET_WAIT_WRITE, cancel, budget, flags);
            if (status == STATUS_TIMEOUT) {
                if ((flags & SOCKET_FLAG_QUIET_TIMEOUTS) == 0) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "IO Timeout before Connect finished");
                }
                status = STATUS_IO_TIMEOUT;
            } else if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "connect() failed: %!STATUS!", status);
            }
        } else {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "connect() failed: %!ERRNO!", error);
            NetOperatorMessage(TRACE_LEVEL_ERROR, "connect() failed: %x", error);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        CloseDescriptor();
        RevertLocalPort();
    }
    return status;
}

NTSTATUS TcpSocket::ConnectUnix(const char *path)
{
    const size_t length = strlen(path);
    sockaddr_un address{};
    if (length > sizeof(address.sun_path) - 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UnixPath too long");
        return STATUS_INVALID_PARAMETER;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to open socket: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    __atomic_store_n(&m_Socket, fd, __ATOMIC_RELEASE);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "connect() failed: %!ERRNO!", errno);
        CloseDescriptor();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool TcpSocket::IsConnected()
{
    bool connected = false;
    if (__atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE) >= 0) {
        LONG64 zero = 0;
        connected = WaitForSocket(SOCKET_WAIT_READ | SOCKET_WAIT_WRITE, nullptr, &zero, SOCKET_FLAG_QUIET_TIMEOUTS) !=
                    STATUS_UNSUCCESSFUL;
    }
    const UCHAR before = __atomic_exchange_n(&m_Connected, connected ? 1 : 0, __ATOMIC_ACQ_REL);
    if (before != 0 && !connected) {
        NetOperatorMessage(TRACE_LEVEL_WARNING, "Socket Disconnected.");
    }
    return connected;
}

NTSTATUS TcpSocket::Disconnect()
{
    if (IsConnected()) {
        if (IsVerbose()) {
            NetOperatorMessage(TRACE_LEVEL_ERROR, "calling close");
        }
        RetireDescriptor();
        SignalWakeUp();
    }
    RevertLocalPort();
    return STATUS_SUCCESS;
}

// The whole length, waiting on the socket while it is not ready.
NTSTATUS TcpSocket::TransferAll(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, LONG64 *budget)
{
    const bool sending = source != nullptr;
    const char *what = sending ? "Send" : "Receive";
    LONG done = 0;
    while (done < length) {
        const int fd = __atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE);
        const size_t left = static_cast<size_t>(length - done);
        // MSG_NOSIGNAL: a closed peer is a status here, never a SIGPIPE.
        const ssize_t n = sending ? send(fd, source + done, left, MSG_NOSIGNAL) : read(fd, sink + done, left);
        if (n > 0) {
            done += static_cast<LONG>(n);
            continue;
        }
        // A read of 0 is the peer's end; a send of 0 only asks to wait.
        if (n == 0 && !sending) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Socket disconnected before %s finished", what);
            return STATUS_CONNECTION_DISCONNECTED;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            const NTSTATUS status = WaitForTransfer(sending, cancel, budget, "", what);
            if (status != STATUS_SUCCESS) {
                return status;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET || errno == ENOTCONN) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Socket disconnected before %s finished", what);
            return STATUS_CONNECTION_DISCONNECTED;
        }
        char text[128];
        QV_TRACE(TRACE_LEVEL_ERROR, "Error during %s \"%s\"", what, ErrnoText(errno, text, sizeof(text)));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TcpSocket::WaitForTransfer(bool sending, const int *cancel, LONG64 *budget, const char *prefix,
                                    const char *what)
{
    const NTSTATUS status = WaitForSocket(sending ? SOCKET_WAIT_WRITE : SOCKET_WAIT_READ, cancel, budget, 0);
    if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
        return STATUS_SUCCESS;
    }
    if (status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%sIO Timeout before %s finished", prefix, what);
        return STATUS_IO_TIMEOUT;
    }
    return status;
}

NTSTATUS TcpSocket::Receive(UCHAR **data, ULONG *length)
{
    *data = nullptr;
    *length = 0;
    UCHAR *buffer = ReceiveBuffer();
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate data buffer!");
        return STATUS_NO_MEMORY;
    }
    ssize_t n;
    do {
        n = read(__atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE), buffer, SOCKET_RECEIVE_BUFFER_SIZE);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *data = buffer;
        *length = static_cast<ULONG>(n);
        return STATUS_SUCCESS;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return STATUS_PENDING;
    }
    if (errno == ECONNRESET || errno == ENOTCONN) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Socket closed during receive");
        return STATUS_CONNECTION_DISCONNECTED;
    }
    char text[128];
    QV_TRACE(TRACE_LEVEL_ERROR, "Error during Receive \"%s\"", ErrnoText(errno, text, sizeof(text)));
    return STATUS_UNSUCCESSFUL;
}

void TcpSocket::AllowLocalPort()
{
    RecursiveMutexGuard guard(m_AllowanceLock);
    if (m_Npm == nullptr && !NT_SUCCESS(GetNpm(&m_Npm))) {
        m_Npm = nullptr;
        return;
    }
    if (m_HbfwAllowed == 0 && m_LocalPort != 0) {
        const NTSTATUS status = m_Npm->AllowLocalPortInHbfw(m_LocalPort, m_Family);
        if (NT_SUCCESS(status)) {
            m_HbfwAllowed = 1;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to allow local port in HBFW; proceeding: %!STATUS!", status);
        }
    }
    if (m_ContainmentHandle == 0 && m_Npm->IsContained() && m_LocalPort != 0) {
        NET_ALLOWANCE_HANDLE handle = 0;
        const NTSTATUS status = m_Npm->AllowLocalPortInContainment(m_LocalPort, m_Family, &handle);
        if (NT_SUCCESS(status)) {
            m_ContainmentHandle = handle;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to allow local port; proceeding: %!STATUS!", status);
        }
    }
}

void TcpSocket::RevertLocalPort()
{
    RecursiveMutexGuard guard(m_AllowanceLock);
    if (m_Npm == nullptr) {
        return;
    }
    if (m_ContainmentHandle != 0) {
        m_Npm->ReleaseAllowance(m_ContainmentHandle);
        m_ContainmentHandle = 0;
    }
    // The kernel-module build has no host firewall to revert in.
    if (m_HbfwAllowed != 0 && GetRunningSensorBuild() != SENSOR_BUILD_KERNEL) {
        const NTSTATUS status = m_Npm->RevertLocalPortInHbfw(m_LocalPort, m_Family);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to revert TCP local port %u: %u, %!STATUS!", m_LocalPort, m_Family,
                     status);
        }
    }
    m_HbfwAllowed = 0;
    m_Npm->Release();
    m_Npm = nullptr;
}

NTSTATUS TcpSocket::SetKeepAlive(ULONG idleSeconds, ULONG intervalSeconds, ULONG count)
{
    const int fd = __atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        return STATUS_CONNECTION_INVALID;
    }
    if (idleSeconds > 0x7FFFFFFF || intervalSeconds > 0x7FFFFFFF || count > 0x7FFFFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    const int on = 1;
    const int values[3] = {static_cast<int>(idleSeconds), static_cast<int>(intervalSeconds), static_cast<int>(count)};
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &values[0], sizeof(values[0])) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &values[1], sizeof(values[1])) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &values[2], sizeof(values[2])) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot set TCP keepalive: %!ERRNO!", error);
        return error == EINVAL ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TcpSocket::SetNoDelay()
{
    const int fd = __atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        return STATUS_CONNECTION_INVALID;
    }
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot set TCP_NODELAY: %!ERRNO!", error);
        return error == EINVAL ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TcpSocket::GetLocalAddress(void *address)
{
    if (address == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid LocalAddress");
        return STATUS_NETLINK_NO_ADDRESS;
    }
    socklen_t length = 128;
    if (getsockname(__atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE), static_cast<sockaddr *>(address), &length) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to getsockname: %!ERRNO!", error);
        NetOperatorMessage(TRACE_LEVEL_WARNING, "Failed to getsockname: %d", error);
        return STATUS_LOCAL_ADDRESS_UNAVAILABLE;
    }
    return STATUS_SUCCESS;
}

// ---- Free functions -------------------------------------------------------------

NTSTATUS CreateSocket(IObject *component, bool tls, ISocket **result)
{
    *result = nullptr;
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(component->GetContext(),
                                                               tls ? CLID_SslSocket : CLID_TcpSocket, IID_ISocket,
                                                               &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create socket: %!STATUS!", status);
        return status;
    }
    *result = static_cast<ISocket *>(object);
    return status;
}

NTSTATUS ConnectEx(ISocket *socket, PCUNICODE_STRING host, USHORT port, LONG64 *timeout, ULONG flags)
{
    char text[SOCKET_HOST_BUFFER_SIZE];
    const NTSTATUS status = QvSocketHostToText(host, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert remote host to ANSI: %!STATUS!", status);
        if (socket->IsVerbose()) {
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ConnectEx: Unable to convert remote host to ANSI: %x", status);
        }
        return status;
    }
    if (socket->IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_ERROR, "ConnectEx: %s:%hu", text, port);
    }
    char service[8];
    snprintf(service, sizeof(service), "%d", port);
    LONG64 copy = 0;
    LONG64 *budget = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;
        budget = &copy;
    }
    return socket->Connect(text, service, nullptr, budget, flags);
}

NTSTATUS ConnectBasic(ISocket *socket, PCUNICODE_STRING host, USHORT port, ULONG *route)
{
    return socket->Connect(host, port, nullptr, nullptr, 0, route, nullptr);
}
