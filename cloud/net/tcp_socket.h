#pragma once
// TcpSocket: a non-blocking TCP client over IPv4 or IPv6 that can also reach a
// Unix-domain stream socket. Every wait is one poll over the socket, the
// object's own wake-up event and an optional cancellation descriptor; a
// Disconnect signals the wake-up event for good, so one object serves one
// connection.

#include "cloud/net/net_policy.h"
#include "cloud/net/socket.h"
#include "cloud/net/socket_base.h"
#include "runtime/sync/locks.h"

struct addrinfo;

class TcpSocket : public SocketBase {
public:
    explicit TcpSocket(ComponentContext *context, const SocketTimings &timings = kSocketTimings);
    ~TcpSocket() override;

    NTSTATUS Connect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                     ULONG *route, PSIZED_BUFFER *certificate) override;
    NTSTATUS Connect(const char *host, const char *service, const int *cancel, LONG64 *timeout,
                     ULONG flags) override;
    NTSTATUS Disconnect() override;
    bool IsConnected() override;
    NTSTATUS Receive(UCHAR **data, ULONG *length) override;
    NTSTATUS WaitForReceive(const int *cancel, LONG64 *timeout) override;
    NTSTATUS WaitForReceiveRemaining(const int *cancel, LONG64 *timeout) override;
    void AllowLocalPort() override;
    void RevertLocalPort() override;
    NTSTATUS GetLocalAddress(void *address) override;
    NTSTATUS SetKeepAlive(ULONG idleSeconds, ULONG intervalSeconds, ULONG count) override;
    NTSTATUS SetNoDelay() override;

    NTSTATUS Initialize();
    // For a socket that only the thread that made it ever uses, so nothing
    // can disconnect it under a wait: no wake-up event.
    NTSTATUS InitializeForOneThread();
    NTSTATUS ConnectUnix(const char *path);
    // events: SOCKET_WAIT_READ, SOCKET_WAIT_WRITE, both, or 0 for a
    // cancellable sleep.
    NTSTATUS WaitForSocket(USHORT events, const int *cancel, LONG64 *timeout, ULONG flags);
    // The wait of a transfer that found the socket not ready to send
    // (sending) or receive: STATUS_SUCCESS to try again, or the status that
    // ends the transfer; a time-out is traced as "<prefix>IO Timeout before
    // <what> finished" and ends it with STATUS_IO_TIMEOUT.
    NTSTATUS WaitForTransfer(bool sending, const int *cancel, LONG64 *budget, const char *prefix, const char *what);

    // For the TLS socket and the proxy tunnel, which drive the descriptor.
    int Descriptor() const { return __atomic_load_n(&m_Socket, __ATOMIC_ACQUIRE); }
    void CloseDescriptor();
    // Disconnect's close: shut down at once, the number released with the object.
    void RetireDescriptor();
    void SetConnectedFlag(bool connected) { __atomic_store_n(&m_Connected, connected ? 1 : 0, __ATOMIC_RELEASE); }
    bool ConnectedFlag() const { return __atomic_load_n(&m_Connected, __ATOMIC_ACQUIRE) != 0; }
    void SignalWakeUp();
    // The receive buffer, allocated on first use (null when memory is short).
    UCHAR *ReceiveBuffer();

    // The PCPT setting: 0 (automatic), 4 or 6.
    static ULONG PreferredConnectionProtocolType();

private:
    NTSTATUS Resolve(const char *host, const char *service, const int *cancel, ULONG flags, addrinfo **result,
                     int *code);
    NTSTATUS ConnectToAddr(const addrinfo *entry, const int *cancel, const LONG64 *timeout, ULONG flags);
    NTSTATUS TransferAll(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, LONG64 *budget) override;

    UCHAR m_Connected = 0;
    int m_Socket = -1;
    int m_Retired = -1; // shut down by Disconnect, closed at destruction
    USHORT m_LocalPort = 0;
    USHORT m_Family = 0;
    int m_WakeUp = -1;
    UCHAR *m_ReceiveBuffer = nullptr;
    RecursiveMutex m_AllowanceLock;
    NET_ALLOWANCE_HANDLE m_ContainmentHandle = 0;
    INetPolicyManager *m_Npm = nullptr;
    UCHAR m_HbfwAllowed = 0;
};
