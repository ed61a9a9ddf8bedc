#pragma once
// The outbound stream-connection interface of the sensor (ISocket), its
// time-out convention, the time constants of the TLS and proxy paths, and the
// free helpers that create and connect sockets.

#include "core/object.h"
#include "runtime/base/ntstatus.h"

// Class and interface ids.
inline constexpr ULONG CLID_TcpSocket = 0x3EF;
inline constexpr ULONG CLID_SslSocket = 0x3F0;
inline constexpr ULONG CLID_Comms = 0x3EE;
inline constexpr ULONG IID_ISocket = 4000;
inline constexpr ULONG IID_ISocketComms = 4008; // what the cloud link asks for; the same view

// Pool tags of this layer.
inline constexpr ULONG QV_TAG_NET_SOCKET = 1477; // receive buffers, lock records, certificate copies
inline constexpr ULONG QV_TAG_HTTP_RESPONSE = 1478; // response text and bodies of RecvHTTPResponse

// Trace facility of the sockets, TLS and proxy code.
inline constexpr ULONG QV_FACILITY_NET = 4;

// Connect flags.
inline constexpr ULONG SOCKET_FLAG_QUIET_TIMEOUTS = 0x1;
inline constexpr ULONG SOCKET_FLAG_PERSISTENT_RESOLVE = 0x2;

// Connection routes.
inline constexpr ULONG SOCKET_ROUTE_DIRECT = 1;
inline constexpr ULONG SOCKET_ROUTE_PROXY = 8;
inline constexpr ULONG SOCKET_ROUTE_DNS_FALLBACK = 9;

// Poll masks the waits take.
inline constexpr USHORT SOCKET_WAIT_READ = 0x1;  // POLLIN
inline constexpr USHORT SOCKET_WAIT_WRITE = 0x4; // POLLOUT

// Size of the receive buffer that Receive hands out.
inline constexpr ULONG SOCKET_RECEIVE_BUFFER_SIZE = 16384;
// Hosts are converted into buffers of this size (terminator included).
inline constexpr ULONG SOCKET_HOST_BUFFER_SIZE = 1026;

// Time-outs are 100-ns counts, negative for a relative interval, by pointer
// (null waits without limit); waits write the remaining time back.
inline constexpr LONG64 SOCKET_ONE_SECOND = -10000000;

// The time constants of one socket object, copied at construction. The
// factories pass the defaults; tests scale them.
struct SocketTimings {
    LONG64 HandshakeTimeout = -300000000;     // 30 s for the whole TLS handshake
    LONG64 ProxyResponseTimeout = -300000000; // 30 s for the CONNECT request and answer
    LONG64 ResolvePause = -1000000;           // 100 ms between name-resolution attempts

    // Every interval divided by the factor.
    constexpr SocketTimings Scaled(LONG64 divisor) const
    {
        return SocketTimings{HandshakeTimeout / divisor, ProxyResponseTimeout / divisor, ResolvePause / divisor};
    }
};
inline constexpr SocketTimings kSocketTimings{};

// The monotonic raw clock in 100-ns units.
LONG64 QvSocketNow();

class ISocket : public virtual IObject {
public:
    virtual NTSTATUS Connect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                             ULONG *route, PSIZED_BUFFER *certificate) = 0;
    virtual NTSTATUS Connect(const char *host, const char *service, const int *cancel, LONG64 *timeout,
                             ULONG flags) = 0;
    virtual NTSTATUS Disconnect() = 0;
    virtual bool IsConnected() = 0;
    virtual NTSTATUS Send(const UCHAR *data, LONG length, const int *cancel, LONG64 *timeout) = 0;
    // The data stays valid until the next Receive on the object.
    virtual NTSTATUS Receive(UCHAR **data, ULONG *length) = 0;
    virtual NTSTATUS ReceiveExact(UCHAR *buffer, LONG length, const int *cancel, LONG64 *timeout) = 0;
    // The caller's time-out is left unchanged.
    virtual NTSTATUS WaitForReceive(const int *cancel, LONG64 *timeout) = 0;
    // The remaining time is written back.
    virtual NTSTATUS WaitForReceiveRemaining(const int *cancel, LONG64 *timeout) = 0;
    virtual bool IsVerbose() = 0;
    virtual void SetVerbose(bool on) = 0;
    virtual void AllowLocalPort() = 0;
    virtual void RevertLocalPort() = 0;
    // address: a 128-byte socket-address buffer.
    virtual NTSTATUS GetLocalAddress(void *address) = 0;
    // TCP keepalive on the connected socket: the first probe after idle
    // seconds without traffic, then one per interval, and the connection
    // fails after count unanswered probes. Sockets without a TCP connection
    // of their own refuse.
    virtual NTSTATUS SetKeepAlive(ULONG idleSeconds, ULONG intervalSeconds, ULONG count)
    {
        (void)idleSeconds;
        (void)intervalSeconds;
        (void)count;
        return STATUS_NOT_SUPPORTED;
    }
    // Sends each write at once (no Nagle hold-back) on the connected socket,
    // for a sender that packs its own writes and waits on the answers to
    // them. Sockets without a TCP connection of their own refuse.
    virtual NTSTATUS SetNoDelay() { return STATUS_NOT_SUPPORTED; }
    // Lets TLS take whatever the connection holds in one read, keeping the
    // records beyond the one a receive returns for the next receives: for a
    // reader that receives until it is told to wait, never waiting first.
    // Sockets without TLS of their own refuse.
    virtual NTSTATUS SetReadAhead() { return STATUS_NOT_SUPPORTED; }
    virtual ~ISocket() = default;
};

// Creates class 1008 (tls) or 1007 in the component's context; *result gets
// the ISocket.
NTSTATUS CreateSocket(IObject *component, bool tls, ISocket **result);
// The text Connect of the host converted to UTF-8, with a private copy of the
// time-out and no cancellation descriptor.
NTSTATUS ConnectEx(ISocket *socket, PCUNICODE_STRING host, USHORT port, LONG64 *timeout, ULONG flags);
// Connect without cancellation, time-out or flags.
NTSTATUS ConnectBasic(ISocket *socket, PCUNICODE_STRING host, USHORT port, ULONG *route);

// The 1,026-byte UTF-8 form of a host (fewer than 1,026 UTF-16 units).
NTSTATUS QvSocketHostToText(PCUNICODE_STRING host, char (&text)[SOCKET_HOST_BUFFER_SIZE]);

// Operator messages of this layer: through the error manager (component 4).
void NetOperatorMessage(ULONG level, const char *format, ...) __attribute__((format(printf, 2, 3)));
