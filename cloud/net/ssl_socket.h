#pragma once
// SslSocket: the TLS client of the cloud link and the large-file transfers,
// over a private TcpSocket. A connection is tried through the application
// proxy, then directly, then through the DNS fallback addresses; the server's
// chain is accepted only when a pinned certificate of it verifies the server's
// own certificate and that certificate names the host asked for.

#include <pthread.h>

#include "cloud/net/socket.h"
#include "cloud/net/socket_base.h"
#include "cloud/net/tcp_socket.h"
#include "sensor/state/tls_library.h"

// A re-entrant lock: a pthread mutex, its owning thread and a recursion count.
struct SSL_LOCK_RECORD {
    pthread_mutex_t Mutex;
    pthread_t Owner;
    ULONG Count;
    bool Owned;
};
void SslLockRecordInitialize(SSL_LOCK_RECORD *record);
void SslLockRecordDestroy(SSL_LOCK_RECORD *record);
void SslLockRecordAcquire(SSL_LOCK_RECORD *record);
void SslLockRecordRelease(SSL_LOCK_RECORD *record);

class SslSocket : public SocketBase {
public:
    explicit SslSocket(ComponentContext *context, const SocketTimings &timings = kSocketTimings);
    ~SslSocket() override;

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
    NTSTATUS SetReadAhead() override;
    // Whether the text matches the POSIX extended regular expression (false
    // when the pattern does not compile).
    virtual bool MatchesPattern(const char *text, const char *pattern);

    // The component's initialisation.
    NTSTATUS SSLInit();
    NTSTATUS Initialize() { return SSLInit(); }

    NTSTATUS ConnectWithProxy(const char *host, const char *port, const int *cancel);
    NTSTATUS ProxyConnect(const char *host, const char *port, const char *proxyHost, const char *proxyPort,
                          const int *cancel);

    // Process-wide set-up and clean-up of the library (the lock callbacks of
    // libraries older than 1.1).
    static NTSTATUS SslGlobalInitialize();
    static void SslGlobalCleanup();
    // Drains the library's error queue into the log (either text may be null).
    static void LogSslErrorQueue(const char *traceText, const char *operatorText);

    TcpSocket *InnerSocket() const { return m_Inner; }

private:
    NTSTATUS TransferAll(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, LONG64 *budget) override;
    NTSTATUS SslConnect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                        ULONG *route, PSIZED_BUFFER *certificate);
    NTSTATUS ConnectViaDnsBypass(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout,
                                 ULONG flags);
    NTSTATUS ValidateCertificate(const char *host, PSIZED_BUFFER *block);
    NTSTATUS CheckPeerName(X509 *peer, const char *host);
    bool IsProxyDisabled();

    TcpSocket *m_Inner = nullptr;
    LONG64 m_ProxyResponseTimeout;
    LONG64 m_HandshakeTimeout;
    SSL_CTX *m_Context = nullptr;
    SSL *m_Ssl = nullptr;
    SSL_LOCK_RECORD m_Lock{};
    bool m_LockReady = false;
};
