#include "dbus/dbus_transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/trace.h"

ULONG64 DbusNowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ULL + static_cast<ULONG64>(now.tv_nsec)) / 1000000ULL;
}

ULONG64 DbusDeadlineAfter(ULONG64 timeoutMs) { return DbusNowMilliseconds() + timeoutMs + 1; }

namespace {

ULONG TimeLeft(ULONG64 deadline)
{
    ULONG64 now = DbusNowMilliseconds();
    if (now >= deadline) {
        return 0;
    }
    ULONG64 left = deadline - now;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<ULONG>(left);
}

bool Passed(ULONG64 deadline) { return DbusNowMilliseconds() >= deadline; }

// One descriptor, one event, the time-out; STATUS_SUCCESS when it is ready.
NTSTATUS PollFor(int descriptor, short events, ULONG timeoutMs)
{
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    for (;;) {
        pollfd entry{descriptor, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
        if (ready < 0) {
            if (errno == EINTR) {
                timeoutMs = TimeLeft(deadline);
                continue;
            }
            if (errno == EFAULT || errno == EINVAL) {
                QV_TRACE(TRACE_LEVEL_ERROR, "poll error: %s", strerror(errno));
            }
            return STATUS_UNSUCCESSFUL;
        }
        if (ready == 0) {
            return STATUS_TIMEOUT;
        }
        if ((entry.revents & POLLERR) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
}

bool StartsWithWord(const char *line, const char *word)
{
    size_t length = strlen(word);
    return strncmp(line, word, length) == 0 && (line[length] == 0 || line[length] == ' ');
}

} // namespace

DbusFileDescriptor &DbusFileDescriptor::operator=(DbusFileDescriptor &&other) noexcept
{
    if (this != &other) {
        Close();
        m_Descriptor = other.m_Descriptor;
        other.m_Descriptor = -1;
    }
    return *this;
}

void DbusFileDescriptor::Close()
{
    if (m_Descriptor >= 0) {
        close(m_Descriptor);
    }
    m_Descriptor = -1;
}

DbusConnectResult ConnectDbusUnixSocket(const char *path, ULONG timeoutMs)
{
    DbusConnectResult result;
    sockaddr_un address{};
    size_t length = strlen(path);
    if (length > sizeof(address.sun_path) - 1) {
        result.m_Status = STATUS_NAME_TOO_LONG;
        return result;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length + 1);
    DbusFileDescriptor socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socketFd.Get() < 0) {
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    if (connect(socketFd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    NTSTATUS status = PollFor(socketFd.Get(), POLLOUT, timeoutMs);
    if (status != STATUS_SUCCESS) {
        result.m_Status = status;
        return result;
    }
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (getsockopt(socketFd.Get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    result.m_Socket = std::move(socketFd);
    return result;
}

DbusTransferResult DbusFileDescriptor::SendAll(const void *bytes, ULONG64 count, ULONG timeoutMs) const
{
    DbusTransferResult result;
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    const UCHAR *data = static_cast<const UCHAR *>(bytes);
    // The socket is tried first and polled only when it is full: a call
    // costs one system call where the room is there.
    bool wait = false;
    while (result.m_Count < count) {
        if (wait) {
            if (Passed(deadline)) {
                break;
            }
            NTSTATUS status = PollFor(m_Descriptor, POLLOUT, TimeLeft(deadline));
            if (status == STATUS_TIMEOUT) {
                break;
            }
            if (status != STATUS_SUCCESS) {
                result.m_Status = status;
                return result;
            }
        }
        ssize_t sent = send(m_Descriptor, data + result.m_Count, count - result.m_Count, MSG_NOSIGNAL | MSG_DONTWAIT);
        wait = true;
        if (sent >= 0) {
            result.m_Count += static_cast<ULONG64>(sent);
        } else if (errno == EAGAIN || errno == EINTR) {
            continue;
        } else if (result.m_Count != 0) {
            break;
        } else {
            result.m_Status = STATUS_UNSUCCESSFUL;
            return result;
        }
    }
    return result;
}

DbusTransferResult DbusFileDescriptor::Receive(void *buffer, ULONG64 size, ULONG timeoutMs) const
{
    return ReceiveWith(buffer, size, timeoutMs, 0);
}

DbusTransferResult DbusFileDescriptor::ReceiveWith(void *buffer, ULONG64 size, ULONG timeoutMs, int flags) const
{
    DbusTransferResult result;
    // Bytes already there are taken without a poll; only an empty socket
    // waits.
    for (int attempt = 0; attempt < 2; ++attempt) {
        iovec part{buffer, size};
        // Room for the most descriptors one message may carry in practice;
        // the kernel drops (and closes) any that do not fit.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        ssize_t received = recvmsg(m_Descriptor, &header, flags | MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (received > 0) {
            for (cmsghdr *entry = CMSG_FIRSTHDR(&header); entry != nullptr; entry = CMSG_NXTHDR(&header, entry)) {
                if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) {
                    continue;
                }
                size_t descriptors = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < descriptors; ++i) {
                    int passed;
                    memcpy(&passed, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
                    close(passed);
                }
            }
            result.m_Count = static_cast<ULONG64>(received);
            return result;
        }
        if (received == 0) {
            result.m_Status = STATUS_REMOTE_DISCONNECT;
            return result;
        }
        if (errno != EAGAIN || attempt == 1) {
            result.m_Status = errno == EAGAIN || errno == EFAULT ? STATUS_NETLINK_RETRY : STATUS_UNSUCCESSFUL;
            return result;
        }
        NTSTATUS status = PollFor(m_Descriptor, POLLIN, timeoutMs);
        if (status != STATUS_SUCCESS) {
            result.m_Status = status;
            return result;
        }
    }
    result.m_Status = STATUS_UNSUCCESSFUL;
    return result;
}

NTSTATUS DbusFileDescriptor::SendLine(const char *text, ULONG timeoutMs) const
{
    DbusStringStorage line;
    NTSTATUS status = line.AppendCStr(text);
    if (NT_SUCCESS(status)) {
        status = line.AppendCStr("\r\n");
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DbusTransferResult sent = SendAll(line.CStr(), line.Length(), timeoutMs);
    if (!NT_SUCCESS(sent.m_Status)) {
        return sent.m_Status;
    }
    return sent.m_Count < line.Length() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS DbusFileDescriptor::ReadLine(DbusStringStorage &line, ULONG timeoutMs) const
{
    if (m_Descriptor < 0) {
        return STATUS_CONNECTION_INVALID;
    }
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    DbusStringStorage text;
    bool sawReturn = false;
    char chunk[256];
    for (;;) {
        if (Passed(deadline)) {
            return STATUS_TIMEOUT;
        }
        // Peek, then take exactly up to the line's LF: the bytes behind it
        // (the message stream after BEGIN) stay in the socket.
        DbusTransferResult got = ReceiveWith(chunk, sizeof(chunk), TimeLeft(deadline), MSG_PEEK);
        if (!NT_SUCCESS(got.m_Status) || got.m_Status == STATUS_TIMEOUT) {
            return got.m_Status;
        }
        const void *end = memchr(chunk, '\n', got.m_Count);
        ULONG64 take = end != nullptr ? static_cast<const char *>(end) - chunk + 1 : got.m_Count;
        got = ReceiveWith(chunk, take, 0, 0);
        if (!NT_SUCCESS(got.m_Status) || got.m_Status == STATUS_TIMEOUT) {
            return got.m_Status == STATUS_TIMEOUT ? STATUS_UNSUCCESSFUL : got.m_Status;
        }
        for (ULONG64 i = 0; i < got.m_Count; ++i) {
            char c = chunk[i];
            if (c == '\r') {
                sawReturn = true;
                continue;
            }
            if (c == '\n') {
                if (!sawReturn) {
                    return STATUS_INVALID_LOCAL_PORT;
                }
                line.MoveAssign(text);
                return STATUS_SUCCESS;
            }
            // A CR that is not followed by LF is no line end; it stays text.
            if (sawReturn) {
                sawReturn = false;
                NTSTATUS status = text.AppendChar('\r');
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            if (text.Length() >= kDbusMaxAuthLine) {
                return STATUS_INVALID_BUFFER_SIZE;
            }
            NTSTATUS status = c == 0 ? STATUS_INVALID_LOCAL_PORT : text.AppendChar(c);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
}

NTSTATUS DbusFileDescriptor::SendLineReadLine(const char *text, DbusStringStorage &line, ULONG timeoutMs) const
{
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    NTSTATUS status = SendLine(text, timeoutMs);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (Passed(deadline)) {
        return STATUS_TIMEOUT;
    }
    return ReadLine(line, TimeLeft(deadline));
}

NTSTATUS DbusFrameLength(const UCHAR *data, ULONG64 size, ULONG64 *length)
{
    if (size < 16) {
        return STATUS_NO_DATA_DETECTED;
    }
    bool little;
    if (data[0] == 'l') {
        little = true;
    } else if (data[0] == 'B') {
        little = false;
    } else {
        return STATUS_INVALID_LOCAL_PORT;
    }
    if (data[1] < DbusMessageMethodCall || data[1] > DbusMessageSignal || data[3] != 1) {
        return STATUS_INVALID_LOCAL_PORT;
    }
    auto number = [&](ULONG at) {
        ULONG value;
        memcpy(&value, data + at, 4);
        return little ? value : __builtin_bswap32(value);
    };
    ULONG64 fields = number(12);
    ULONG64 body = number(4);
    if (fields > kDbusMaxArrayBytes) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 total = ((16 + fields + 7) & ~ULONG64{7}) + body;
    if (total > kDbusMaxMessageBytes) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *length = total;
    return STATUS_SUCCESS;
}

DbusTransport::DbusTransport(DbusTransport &&other) noexcept
    : m_State(other.m_State), m_Read(std::move(other.m_Read)), m_Receive(std::move(other.m_Receive)),
      m_Socket(std::move(other.m_Socket))
{
    other.m_State = DbusTransportNotConnected;
}

DbusTransport &DbusTransport::operator=(DbusTransport &&other) noexcept
{
    if (this != &other) {
        m_State = other.m_State;
        m_Read = std::move(other.m_Read);
        m_Receive = std::move(other.m_Receive);
        m_Socket = std::move(other.m_Socket);
        other.m_State = DbusTransportNotConnected;
    }
    return *this;
}

DbusTransportResult DbusTransport::Adopt(DbusFileDescriptor socket)
{
    DbusTransportResult result;
    NTSTATUS status = result.m_Transport.m_Read.Reserve(kDbusReadBufferBytes);
    if (!NT_SUCCESS(status)) {
        result.m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    result.m_Transport.m_Socket = std::move(socket);
    result.m_Transport.m_State = DbusTransportConnected;
    return result;
}

DbusTransportResult DbusTransport::Open(const char *transportName, const char *parameters, ULONG timeoutMs)
{
    DbusTransportResult result;
    if (transportName == nullptr || strcmp(transportName, "unix") != 0) {
        result.m_Status = STATUS_NOT_SUPPORTED;
        return result;
    }
    char path[128] = {};
    if (parameters == nullptr || sscanf(parameters, "path=%127s", path) != 1) {
        result.m_Status = STATUS_NAME_TOO_LONG;
        return result;
    }
    DbusConnectResult connected = ConnectDbusUnixSocket(path, timeoutMs);
    if (connected.m_Status != STATUS_SUCCESS) {
        result.m_Status = connected.m_Status;
        return result;
    }
    return Adopt(std::move(connected.m_Socket));
}

DbusTransportResult DbusTransport::OpenAddress(const char *address, ULONG timeoutMs)
{
    char name[16] = {};
    char parameters[128] = {};
    if (address == nullptr || sscanf(address, "%15[a-z]:%127s", name, parameters) != 2) {
        DbusTransportResult result;
        result.m_Status = STATUS_OBJECT_NAME_INVALID;
        return result;
    }
    return Open(name, parameters, timeoutMs);
}

NTSTATUS DbusTransport::Authenticate(ULONG timeoutMs)
{
    if (m_State != DbusTransportConnected) {
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    const char nul = 0;
    DbusTransferResult sent = m_Socket.SendAll(&nul, 1, timeoutMs);
    if (!NT_SUCCESS(sent.m_Status)) {
        return sent.m_Status;
    }
    if (sent.m_Count != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    // EXTERNAL names the user the bus sees on the socket: the hex of the
    // decimal text of our effective uid ("30" for root).
    char uid[16];
    snprintf(uid, sizeof(uid), "%u", static_cast<unsigned>(geteuid()));
    char command[64] = "AUTH EXTERNAL ";
    for (const char *c = uid; *c != 0; ++c) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(*c));
        strcat(command, hex);
    }
    struct Step {
        const char *m_Line;
        const char *m_Answer;
    };
    const Step steps[] = {{command, "OK"}, {"NEGOTIATE_UNIX_FD", "AGREE_UNIX_FD"}};
    for (const Step &step : steps) {
        if (Passed(deadline)) {
            return STATUS_TIMEOUT;
        }
        DbusStringStorage answer;
        NTSTATUS status = m_Socket.SendLineReadLine(step.m_Line, answer, TimeLeft(deadline));
        if (status != STATUS_SUCCESS) {
            return status;
        }
        // The answer's keyword, not a word anywhere in it ("ERROR TOKEN").
        if (!StartsWithWord(answer.CStr(), step.m_Answer)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "dbus authentication failed: %s", answer.CStr());
            return STATUS_ACCESS_DENIED;
        }
    }
    if (Passed(deadline)) {
        return STATUS_TIMEOUT;
    }
    if (m_Socket.SendLine("BEGIN", TimeLeft(deadline)) != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send line BEGIN");
        return STATUS_UNSUCCESSFUL;
    }
    m_State = DbusTransportAuthenticated;
    return STATUS_SUCCESS;
}

NTSTATUS DbusTransport::SendMessage(const DbusMessage &message, ULONG timeoutMs)
{
    if (m_State != DbusTransportAuthenticated) {
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    DbusByteBuffer out;
    NTSTATUS status = out.Reserve(4096);
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = message.Marshal(DbusLittleEndian, out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DbusTransferResult sent = m_Socket.SendAll(out.Data(), out.Length(), timeoutMs);
    if (!NT_SUCCESS(sent.m_Status)) {
        return sent.m_Status;
    }
    return sent.m_Count < out.Length() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

DbusMessageResult DbusTransport::Fail(NTSTATUS status)
{
    Close();
    m_Receive.Reset();
    DbusMessageResult result;
    result.m_Status = status;
    return result;
}

DbusMessageResult DbusTransport::ReceiveMessage(ULONG timeoutMs)
{
    DbusMessageResult result;
    if (m_State != DbusTransportAuthenticated) {
        result.m_Status = STATUS_LOCK_NOT_INITIALIZED;
        return result;
    }
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    for (;;) {
        // The fixed header says how long the message is: wait for exactly
        // that, then parse it once; a refused head or body ends the stream,
        // one past the parser's bounds is skipped.
        ULONG64 length = 0;
        NTSTATUS status = DbusFrameLength(m_Receive.Data(), m_Receive.Length(), &length);
        if (status == STATUS_SUCCESS) {
            if (m_Receive.Length() >= length) {
                DbusReader reader = DbusReader::Over(m_Receive.Data(), static_cast<ULONG>(length));
                status = result.m_Message.Parse(reader);
                if (DbusSkippedMessage(status)) {
                    // The frame is whole and its length known: the bus relays
                    // messages our parser would hold too much of, and the
                    // stream after them is sound.
                    result.m_Message.Destroy();
                    QV_TRACE(TRACE_LEVEL_WARNING, "Skipped a D-Bus message of %llu bytes: %!STATUS!",
                             static_cast<unsigned long long>(length), status);
                    m_Receive.Consume(length);
                    result.m_Status = status;
                    return result;
                }
                if (status != STATUS_SUCCESS) {
                    result.m_Message.Destroy();
                    return Fail(status == STATUS_NO_DATA_DETECTED ? STATUS_INVALID_LOCAL_PORT : status);
                }
                if (reader.m_Position != length) {
                    result.m_Message.Destroy();
                    return Fail(STATUS_INVALID_LOCAL_PORT);
                }
                m_Receive.Consume(length);
                return result;
            }
            if (m_Receive.Capacity() < length) {
                status = m_Receive.Reserve(length);
                if (!NT_SUCCESS(status)) {
                    result.m_Status = STATUS_INSUFFICIENT_RESOURCES;
                    return result;
                }
            }
        } else if (status != STATUS_NO_DATA_DETECTED) {
            return Fail(status);
        }
        if (Passed(deadline)) {
            result.m_Status = STATUS_TIMEOUT;
            return result;
        }
        DbusTransferResult got = m_Socket.Receive(m_Read.Data(), kDbusReadBufferBytes, TimeLeft(deadline));
        if (got.m_Status != STATUS_SUCCESS) {
            result.m_Status = got.m_Status;
            return result;
        }
        status = m_Receive.Append(m_Read.Data(), got.m_Count);
        if (!NT_SUCCESS(status)) {
            result.m_Status = status == STATUS_BUFFER_OVERFLOW ? STATUS_BUFFER_OVERFLOW : STATUS_INSUFFICIENT_RESOURCES;
            return result;
        }
    }
}

DbusMessageResult DbusTransport::SendAndReceive(const DbusMessage &message, ULONG timeoutMs)
{
    DbusMessageResult result;
    if (SendMessage(message, 0x7FFFFFFF) != STATUS_SUCCESS) {
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    result = ReceiveMessage(timeoutMs);
    if (result.m_Status != STATUS_SUCCESS) {
        result.m_Message.Destroy();
        result.m_Status = STATUS_UNSUCCESSFUL;
    }
    return result;
}

void DbusTransport::Close()
{
    m_State = DbusTransportClosed;
    m_Socket.Close();
}
