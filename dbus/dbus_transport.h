#pragma once
// The byte stream to a D-Bus bus: a non-blocking unix stream socket, the
// SASL EXTERNAL exchange in front of the messages, sending marshalled
// messages and framing received bytes into messages. Every wait is a poll
// bounded by a time-out in milliseconds on CLOCK_MONOTONIC_RAW.

#include "dbus/dbus_message.h"

// What the sensor connects to; tests pass their own bus.
inline constexpr const char *kDbusSystemBusTransport = "unix";
inline constexpr const char *kDbusSystemBusParameters = "path=/run/dbus/system_bus_socket";

// An authentication line longer than this is refused: the bus's answers are
// a keyword and a GUID.
inline constexpr ULONG64 kDbusMaxAuthLine = 4096;
inline constexpr ULONG kDbusReadBufferBytes = 32768;

ULONG64 DbusNowMilliseconds();
// The deadline timeoutMs from now, rounded so that a wait until it never
// ends early: the clock reads whole milliseconds, truncated.
ULONG64 DbusDeadlineAfter(ULONG64 timeoutMs);

struct DbusTransferResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    ULONG64 m_Count = 0;
};

class DbusFileDescriptor {
public:
    DbusFileDescriptor() = default;
    explicit DbusFileDescriptor(int descriptor) : m_Descriptor(descriptor) {}
    DbusFileDescriptor(DbusFileDescriptor &&other) noexcept : m_Descriptor(other.m_Descriptor)
    {
        other.m_Descriptor = -1;
    }
    DbusFileDescriptor &operator=(DbusFileDescriptor &&other) noexcept;
    DbusFileDescriptor(const DbusFileDescriptor &) = delete;
    DbusFileDescriptor &operator=(const DbusFileDescriptor &) = delete;
    virtual ~DbusFileDescriptor() { Close(); }

    int Get() const { return m_Descriptor; }
    void Close();

    DbusTransferResult SendAll(const void *bytes, ULONG64 count, ULONG timeoutMs) const;
    // Descriptors that arrive beside the bytes are taken close-on-exec and
    // closed at once: the sensor never uses them.
    DbusTransferResult Receive(void *buffer, ULONG64 size, ULONG timeoutMs) const;
    // The same with recv flags (MSG_PEEK for the line reader).
    DbusTransferResult ReceiveWith(void *buffer, ULONG64 size, ULONG timeoutMs, int flags) const;
    NTSTATUS SendLine(const char *text, ULONG timeoutMs) const;
    // One line ended by CR LF, without them; at most kDbusMaxAuthLine bytes.
    NTSTATUS ReadLine(DbusStringStorage &line, ULONG timeoutMs) const;
    NTSTATUS SendLineReadLine(const char *text, DbusStringStorage &line, ULONG timeoutMs) const;

private:
    int m_Descriptor = -1;
};

struct DbusConnectResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    DbusFileDescriptor m_Socket;
};

DbusConnectResult ConnectDbusUnixSocket(const char *path, ULONG timeoutMs);

// The framing step: the whole length of the message whose first bytes these
// are, from its 16-byte fixed header. STATUS_NO_DATA_DETECTED while fewer
// than 16 bytes are held; a head that is no message, or a length above the
// protocol's bound, is refused before anything is buffered for it.
NTSTATUS DbusFrameLength(const UCHAR *data, ULONG64 size, ULONG64 *length);

// A status of ReceiveMessage that skipped one message and left the stream
// open: the parser's memory bound or its element cap refused it.
inline bool DbusSkippedMessage(NTSTATUS status)
{
    return status == STATUS_QUOTA_EXCEEDED || status == STATUS_JSON_ARRAY_LIMIT;
}

enum : ULONG {
    DbusTransportNotConnected = 0,
    DbusTransportConnected = 1,
    DbusTransportAuthenticated = 2,
    DbusTransportClosed = 3,
};

class DbusTransport;
struct DbusTransportResult;

class DbusTransport {
public:
    DbusTransport() = default;
    DbusTransport(DbusTransport &&other) noexcept;
    DbusTransport &operator=(DbusTransport &&other) noexcept;
    DbusTransport(const DbusTransport &) = delete;
    DbusTransport &operator=(const DbusTransport &) = delete;
    ~DbusTransport() = default;

    static DbusTransportResult Open(const char *transportName, const char *parameters, ULONG timeoutMs);
    static DbusTransportResult OpenAddress(const char *address, ULONG timeoutMs);
    // A transport over a socket the caller connected (a socketpair in tests).
    static DbusTransportResult Adopt(DbusFileDescriptor socket);

    NTSTATUS Authenticate(ULONG timeoutMs);
    NTSTATUS SendMessage(const DbusMessage &message, ULONG timeoutMs);
    // The next whole message. A message that is sound but past the parser's
    // bounds (memory, elements per array) is skipped with that status and
    // the stream goes on (DbusSkippedMessage); any other refusal closes it.
    DbusMessageResult ReceiveMessage(ULONG timeoutMs);
    DbusMessageResult SendAndReceive(const DbusMessage &message, ULONG timeoutMs);
    void Close();

    ULONG GetState() const { return m_State; }
    // Bytes received and not yet returned as a message.
    ULONG64 BufferedBytes() const { return m_Receive.Length(); }
    int GetDescriptorForTest() const { return m_Socket.Get(); }

private:
    // A refused frame ends the stream: later messages cannot be found.
    DbusMessageResult Fail(NTSTATUS status);

    ULONG m_State = DbusTransportNotConnected;
    DbusByteBuffer m_Read;
    DbusByteBuffer m_Receive;
    DbusFileDescriptor m_Socket;
};

struct DbusTransportResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    DbusTransport m_Transport;
};
