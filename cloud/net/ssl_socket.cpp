// SslSocket: TLS over the private TcpSocket, the route order (proxy, direct,
// DNS fallback), certificate pinning and the process-wide library set-up.

#define QV_TRACE_FACILITY 4

#include "cloud/net/ssl_socket.h"

#include <arpa/inet.h>
#include <regex.h>

#include <cstdio>
#include <cstring>

#include "cloud/net/comms_checks.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// SSL_get_error results.
enum : int {
    kSslErrorNone = 0,
    kSslErrorSsl = 1,
    kSslErrorWantRead = 2,
    kSslErrorWantWrite = 3,
    kSslErrorWantX509Lookup = 4,
    kSslErrorSyscall = 5,
    kSslErrorZeroReturn = 6,
    kSslErrorWantConnect = 7,
};

constexpr uint64_t kNoSsl3NoTls10 = 0x06000000; // SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1
constexpr int kCryptoLock = 1;
constexpr ULONG kMaxLoggedSslErrors = 16;
constexpr ULONG kCertificateReportLine = 2422;

const UNICODE_STRING kDisableProxyName = {4, 6, const_cast<PWSTR>(u"DP")};

// Lock records of libraries older than 1.1.
SSL_LOCK_RECORD *g_SslLocks = nullptr;
int g_SslLockCount = 0;

bool IsTransient(int error)
{
    return error == kSslErrorWantRead || error == kSslErrorWantWrite || error == kSslErrorWantX509Lookup ||
           error == kSslErrorWantConnect;
}

unsigned long SslThreadId() { return static_cast<unsigned long>(pthread_self()); }

void SslLockingCallback(int mode, int type, const char *, int)
{
    if (type < 0 || type >= g_SslLockCount) {
        return;
    }
    if ((mode & kCryptoLock) != 0) {
        SslLockRecordAcquire(&g_SslLocks[type]);
    } else {
        SslLockRecordRelease(&g_SslLocks[type]);
    }
}

CRYPTO_dynlock_value *SslDynlockCreate(const char *, int)
{
    auto *record =
        static_cast<SSL_LOCK_RECORD *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SSL_LOCK_RECORD), QV_TAG_NET_SOCKET));
    if (record != nullptr) {
        SslLockRecordInitialize(record);
    }
    return reinterpret_cast<CRYPTO_dynlock_value *>(record);
}

void SslDynlockLock(int mode, CRYPTO_dynlock_value *lock, const char *, int)
{
    auto *record = reinterpret_cast<SSL_LOCK_RECORD *>(lock);
    if (record == nullptr) {
        return;
    }
    if ((mode & kCryptoLock) != 0) {
        SslLockRecordAcquire(record);
    } else {
        SslLockRecordRelease(record);
    }
}

void SslDynlockDestroy(CRYPTO_dynlock_value *lock, const char *, int)
{
    auto *record = reinterpret_cast<SSL_LOCK_RECORD *>(lock);
    if (record != nullptr) {
        SslLockRecordDestroy(record);
        ExFreePoolWithTag(record, QV_TAG_NET_SOCKET);
    }
}

class LockGuard {
public:
    explicit LockGuard(SSL_LOCK_RECORD *record) : m_Record(record) { SslLockRecordAcquire(m_Record); }
    ~LockGuard() { SslLockRecordRelease(m_Record); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    SSL_LOCK_RECORD *m_Record;
};

void ReportCertificateFailure(LONG64 verifyResult)
{
    IErrorManager *manager = GetErrorManager(IID_IErrorManager);
    if (manager != nullptr) {
        manager->ReportError(CLID_Comms, STATUS_REPORT_CERTIFICATE_CHECK, 0, kCertificateReportLine,
                             static_cast<ULONG64>(verifyResult), 0, 0, nullptr);
    }
}

} // namespace

// ---- Lock records -------------------------------------------------------------

void SslLockRecordInitialize(SSL_LOCK_RECORD *record)
{
    pthread_mutex_init(&record->Mutex, nullptr);
    __atomic_store_n(&record->Owner, pthread_t{}, __ATOMIC_RELAXED);
    __atomic_store_n(&record->Owned, false, __ATOMIC_RELAXED);
    record->Count = 0;
}

void SslLockRecordDestroy(SSL_LOCK_RECORD *record) { pthread_mutex_destroy(&record->Mutex); }

void SslLockRecordAcquire(SSL_LOCK_RECORD *record)
{
    const pthread_t self = pthread_self();
    // Only the owner can see itself recorded, so the recursion test needs no
    // lock of its own.
    if (__atomic_load_n(&record->Owned, __ATOMIC_ACQUIRE) &&
        pthread_equal(__atomic_load_n(&record->Owner, __ATOMIC_ACQUIRE), self)) {
        ++record->Count;
        return;
    }
    pthread_mutex_lock(&record->Mutex);
    __atomic_store_n(&record->Owner, self, __ATOMIC_RELEASE);
    __atomic_store_n(&record->Owned, true, __ATOMIC_RELEASE);
    record->Count = 1;
}

void SslLockRecordRelease(SSL_LOCK_RECORD *record)
{
    if (!__atomic_load_n(&record->Owned, __ATOMIC_ACQUIRE) ||
        !pthread_equal(__atomic_load_n(&record->Owner, __ATOMIC_ACQUIRE), pthread_self())) {
        return; // not held by this thread
    }
    if (--record->Count == 0) {
        __atomic_store_n(&record->Owned, false, __ATOMIC_RELEASE);
        __atomic_store_n(&record->Owner, pthread_t{}, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&record->Mutex);
    }
}

// ---- Process-wide set-up --------------------------------------------------------

NTSTATUS SslSocket::SslGlobalInitialize()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (IsTlsVersion11OrLater(GetTlsLibraryVersion())) {
        ssl.OPENSSL_init_ssl(0, nullptr);
        return STATUS_SUCCESS;
    }
    ssl.SSL_load_error_strings();
    ssl.SSL_library_init();
    ssl.OPENSSL_add_all_algorithms_noconf();
    const int count = ssl.CRYPTO_num_locks();
    g_SslLocks = count > 0 ? static_cast<SSL_LOCK_RECORD *>(ExAllocatePoolWithTag(
                                 NonPagedPool, sizeof(SSL_LOCK_RECORD) * static_cast<size_t>(count), QV_TAG_NET_SOCKET))
                           : nullptr;
    if (count > 0 && g_SslLocks == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate array of locks for SSL");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (int i = 0; i < count; ++i) {
        SslLockRecordInitialize(&g_SslLocks[i]);
    }
    g_SslLockCount = count > 0 ? count : 0;
    ssl.CRYPTO_set_id_callback(SslThreadId);
    ssl.CRYPTO_set_locking_callback(SslLockingCallback);
    ssl.CRYPTO_set_dynlock_create_callback(SslDynlockCreate);
    ssl.CRYPTO_set_dynlock_lock_callback(SslDynlockLock);
    ssl.CRYPTO_set_dynlock_destroy_callback(SslDynlockDestroy);
    return STATUS_SUCCESS;
}

void SslSocket::SslGlobalCleanup()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (IsTlsVersion11OrLater(GetTlsLibraryVersion())) {
        return;
    }
    ssl.CRYPTO_set_dynlock_destroy_callback(nullptr);
    ssl.CRYPTO_set_dynlock_lock_callback(nullptr);
    ssl.CRYPTO_set_dynlock_create_callback(nullptr);
    ssl.CRYPTO_set_locking_callback(nullptr);
    ssl.CRYPTO_set_id_callback(nullptr);
    for (int i = 0; i < g_SslLockCount; ++i) {
        SslLockRecordDestroy(&g_SslLocks[i]);
    }
    ExFreePoolWithTag(g_SslLocks, QV_TAG_NET_SOCKET);
    g_SslLocks = nullptr;
    g_SslLockCount = 0;
    ssl.EVP_cleanup();
}

void SslSocket::LogSslErrorQueue(const char *traceText, const char *operatorText)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (ssl.ERR_get_error == nullptr) {
        return;
    }
    for (ULONG depth = 0;; ++depth) {
        if (depth == kMaxLoggedSslErrors) {
            // The 17th error is taken, then the drain ends.
            if (ssl.ERR_get_error() != 0) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "SSL error-queue exceeded maximum expected at depth %d",
                                   static_cast<int>(kMaxLoggedSslErrors));
            }
            return;
        }
        const unsigned long error = ssl.ERR_get_error();
        if (error == 0) {
            return;
        }
        char text[256];
        text[0] = '\0';
        ssl.ERR_error_string(error, text);
        text[sizeof(text) - 1] = '\0';
        if (traceText != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s: %s", traceText, text);
        }
        if (operatorText != nullptr) {
            NetOperatorMessage(TRACE_LEVEL_ERROR, "%s: %s", operatorText, text);
        }
    }
}

// ---- Object -----------------------------------------------------------------------

SslSocket::SslSocket(ComponentContext *context, const SocketTimings &timings)
    : SocketBase(context, timings), m_ProxyResponseTimeout(timings.ProxyResponseTimeout),
      m_HandshakeTimeout(timings.HandshakeTimeout)
{
}

SslSocket::~SslSocket()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (m_Ssl != nullptr) {
        if (IsConnected()) {
            LockGuard guard(&m_Lock);
            ssl.SSL_shutdown(m_Ssl);
        }
        ssl.SSL_free(m_Ssl);
        m_Ssl = nullptr;
    }
    if (m_Context != nullptr) {
        ssl.SSL_CTX_free(m_Context);
        m_Context = nullptr;
    }
    if (m_LockReady) {
        SslLockRecordDestroy(&m_Lock);
    }
    TcpSocket *inner = m_Inner;
    m_Inner = nullptr;
    if (inner != nullptr) {
        inner->Release();
    }
}

NTSTATUS SslSocket::SSLInit()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    SslLockRecordInitialize(&m_Lock);
    m_LockReady = true;
    if (ssl.SSL_CTX_new == nullptr || ssl.TLS_client_method == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create SSL_CTX: the TLS library is not loaded");
        return STATUS_UNSUCCESSFUL;
    }
    m_Context = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (m_Context == nullptr) {
        LogSslErrorQueue("Could not create SSL_CTX", "SSLInit: Could not create SSL_CTX");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Inner = new (QvNonPaged, QV_TAG_OBJECT) TcpSocket(GetContext(), m_Timings);
    if (m_Inner == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create network socket in SSL");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ssl.SetOptions(m_Context, kNoSsl3NoTls10);
    const NTSTATUS status = m_Inner->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize socket");
        return status;
    }
    return STATUS_SUCCESS;
}

bool SslSocket::MatchesPattern(const char *text, const char *pattern)
{
    regex_t expression;
    if (regcomp(&expression, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    const bool matches = regexec(&expression, text, 0, nullptr, 0) == 0;
    regfree(&expression);
    return matches;
}

bool SslSocket::IsProxyDisabled()
{
    ISettingsReader *reader = QvSettingsReader();
    ULONG value = 0;
    ULONG length = sizeof(value);
    const NTSTATUS status = reader != nullptr ? reader->SimpleStoreRead(&kDisableProxyName, &value, &length)
                                              : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not retrieve DisableProxy value: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_WARNING, "Could not retrieve DisableProxy value: %x", status);
        return false;
    }
    return value != 0;
}

// ---- Connect ------------------------------------------------------------------------

NTSTATUS SslSocket::Connect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                            ULONG *route, PSIZED_BUFFER *certificate)
{
    return SslConnect(host, port, cancel, timeout, flags, route, certificate);
}

NTSTATUS SslSocket::Connect(const char *, const char *, const int *, LONG64 *, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS SslSocket::SslConnect(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout, ULONG flags,
                               ULONG *route, PSIZED_BUFFER *certificate)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (route != nullptr) {
        *route = 0;
    }
    char text[SOCKET_HOST_BUFFER_SIZE];
    char service[8];
    NTSTATUS status = ConnectTarget(host, port, "SslConnect", text, service);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!MatchesPattern(text, "^[a-zA-Z0-9.:-]+$")) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Parameter Host: %s", text);
        return STATUS_INVALID_PARAMETER;
    }
    if (!MatchesPattern(service, "^[0-9]+$")) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Parameter Port: %hu", port);
        return STATUS_INVALID_PARAMETER;
    }

    ULONG chosen = 0;
    if (!IsProxyDisabled()) {
        status = ConnectWithProxy(text, service, cancel);
        if (NT_SUCCESS(status)) {
            chosen = SOCKET_ROUTE_PROXY;
        } else {
            NetOperatorMessage(TRACE_LEVEL_INFORMATION,
                               "SslConnect: Unable to connect to %s:%s via Application Proxy: %x", text, service,
                               status);
        }
    }
    if (chosen == 0) {
        status = m_Inner->Connect(text, service, cancel, timeout, flags);
        if (NT_SUCCESS(status)) {
            chosen = SOCKET_ROUTE_DIRECT;
            if (IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "Connected directly to %s:%hu", text, port);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Direct connection failed to %wZ:%hu %!STATUS!", host, port, status);
            NetOperatorMessage(TRACE_LEVEL_ERROR, "Could not connect directly: %x", status);
            status = ConnectViaDnsBypass(host, port, cancel, timeout, flags);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Direct connection with DNS fallback failed to %wZ:%hu %!STATUS!", host,
                         port, status);
                NetOperatorMessage(TRACE_LEVEL_ERROR, "Could not connect using DNS Fallback: %x", status);
                return status;
            }
            chosen = SOCKET_ROUTE_DNS_FALLBACK;
            if (IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "Connected to %s:%hu using DNS Fallback", text, port);
            }
        }
    }

    m_Ssl = ssl.SSL_new(m_Context);
    if (m_Ssl == nullptr) {
        LogSslErrorQueue("Unable to create a new SSL connection", "SslConnect: unable to create a new SSL connection");
        return STATUS_UNSUCCESSFUL;
    }
    if (ssl.SSL_get_error(m_Ssl, ssl.SSL_set_fd(m_Ssl, m_Inner->Descriptor())) != kSslErrorNone) {
        LogSslErrorQueue("SSL_set_fd failed", "SslConnect: SSL_set_fd failed");
        return STATUS_UNSUCCESSFUL;
    }
    // The name asked for, whichever route reached the server.
    if (ssl.SetHostName(m_Ssl, text) != 1) {
        LogSslErrorQueue("Unable to set SNI for SSL connection", "SslConnect: unable to set SNI for SSL connection");
        return STATUS_UNSUCCESSFUL;
    }

    LONG64 budget = m_HandshakeTimeout;
    for (;;) {
        const int error = ssl.SSL_get_error(m_Ssl, ssl.SSL_connect(m_Ssl));
        if (error == kSslErrorNone) {
            break;
        }
        if (error == kSslErrorWantRead || error == kSslErrorWantWrite) {
            status = m_Inner->WaitForSocket(error == kSslErrorWantRead ? SOCKET_WAIT_READ : SOCKET_WAIT_WRITE, cancel,
                                            &budget, 0);
            if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
                continue;
            }
            if (status == STATUS_TIMEOUT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "SSL IO Timeout before Connect finished");
                NetOperatorMessage(TRACE_LEVEL_ERROR, "SslConnect: SSL IO Timeout before Connect finished");
                return STATUS_IO_TIMEOUT;
            }
            return status;
        }
        if (error == kSslErrorSyscall) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SSL syscall error during Connect");
            NetOperatorMessage(TRACE_LEVEL_ERROR, "SslConnect: SSL syscall error during Connect");
            return STATUS_UNSUCCESSFUL;
        }
        if (error == kSslErrorZeroReturn) {
            QV_TRACE(TRACE_LEVEL_WARNING, "SSL socket disconnected before Connect finished");
            NetOperatorMessage(TRACE_LEVEL_WARNING, "SslConnect: SSL socket disconnected before Connect finished");
            return STATUS_CONNECTION_DISCONNECTED;
        }
        LogSslErrorQueue("SSL error during Connect", "SslConnect: SSL error during Connect");
        return STATUS_UNSUCCESSFUL;
    }

    PSIZED_BUFFER validated = nullptr;
    status = ValidateCertificate(text, &validated);
    PoolHolder<SIZED_BUFFER> block(validated, QV_TAG_INLINE_SIZED);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ValidateCertificate failed %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_ERROR, "SslConnect: ValidateCertificate failed %x", status);
        return status;
    }
    if (route != nullptr) {
        *route = chosen;
    }
    if (certificate != nullptr) {
        *certificate = block.release(); // the caller's to free; unasked, it is freed here
    }
    m_Inner->SetConnectedFlag(true);
    if (IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_ERROR, "SSLSocket connected successfully to %s:%hu", text, port);
    }
    return status;
}

NTSTATUS SslSocket::CheckPeerName(X509 *peer, const char *host)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    unsigned char address[16];
    const bool numeric = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    int matches;
    if (numeric) {
        matches = ssl.X509_check_ip_asc != nullptr ? ssl.X509_check_ip_asc(peer, host, 0) : -2;
    } else {
        matches = ssl.X509_check_host != nullptr ? ssl.X509_check_host(peer, host, strlen(host), 0, nullptr) : -2;
    }
    if (matches == 1) {
        return STATUS_SUCCESS;
    }
    if (matches == -2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The TLS library cannot check certificate names; refusing %s", host);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Peer certificate does not match host %s", host);
    }
    NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: peer certificate does not match host %s", host);
    return STATUS_CERTIFICATE_NOT_PINNED;
}

NTSTATUS SslSocket::ValidateCertificate(const char *host, PSIZED_BUFFER *result)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    *result = nullptr;
    LONG64 verifyResult = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    X509 *peer = nullptr;
    RefHolder<ICertificateCheck> check;
    PoolHolder<SIZED_BUFFER> block; // the digest of the pinned certificate that matched

    auto *chain = reinterpret_cast<const OPENSSL_STACK *>(ssl.SSL_get_peer_cert_chain(m_Ssl));
    if (chain == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SSL certificate chain");
        NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: No SSL certificate chain");
        ReportCertificateFailure(verifyResult);
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT count = static_cast<USHORT>(ssl.OPENSSL_sk_num(chain));
    peer = ssl.SSL_get1_peer_certificate(m_Ssl);
    if (peer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SSL peer certificate");
        NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: No SSL peer certificate");
        ReportCertificateFailure(verifyResult);
        return STATUS_UNSUCCESSFUL;
    }
    if (ssl.i2d_X509(peer, nullptr) < 0) {
        LogSslErrorQueue("Error getting peer certificate length",
                         "ValidateCertificate: Error getting peer certificate length");
        goto done;
    }
    {
        void *object = nullptr;
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_Comms, IID_ICertificateCheck, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get ICertificateCheck interface from comms: %!STATUS!", status);
            NetOperatorMessage(TRACE_LEVEL_ERROR,
                               "ValidateCertificate: Could not get ICertificateCheck interface from comms: %x", status);
            goto done;
        }
        check.reset(static_cast<ICertificateCheck *>(object));
    }
    {
        NTSTATUS last = STATUS_UNSUCCESSFUL; // an empty chain
        int accepted = -1;
        for (int index = static_cast<int>(count) - 1; index >= 0; --index) {
            auto *entry = static_cast<X509 *>(ssl.OPENSSL_sk_value(chain, index));
            const int length = entry != nullptr ? ssl.i2d_X509(entry, nullptr) : -1;
            if (length <= 0) {
                LogSslErrorQueue("Error getting certificate length",
                                 "ValidateCertificate: Error getting certificate length");
                status = STATUS_UNSUCCESSFUL;
                goto done;
            }
            const auto bytes =
                PoolHolder<UCHAR>::Allocate(static_cast<size_t>(length), QV_TAG_NET_SOCKET, NonPagedPool);
            if (!bytes) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate buffer for Certificate");
                NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: Could not allocate buffer for Certificate");
                status = STATUS_INSUFFICIENT_RESOURCES;
                goto done;
            }
            UCHAR *cursor = bytes.get();
            ssl.i2d_X509(entry, &cursor);
            const SIZED_BUFFER der{static_cast<ULONG>(length), bytes.get()};
            PSIZED_BUFFER digest = nullptr;
            last = check->CheckCertificate(&der, static_cast<USHORT>(index), &digest);
            PoolHolder<SIZED_BUFFER> candidate(digest, QV_TAG_INLINE_SIZED); // freed unless it matched
            if (NT_SUCCESS(last)) {
                block = std::move(candidate);
                accepted = index;
                break;
            }
        }
        if (accepted < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not find pinned certificate: %!STATUS!", last);
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: CheckCertificate failed: %x", last);
            status = last;
            goto done;
        }
        EVP_PKEY *key = ssl.X509_get_pubkey(static_cast<X509 *>(ssl.OPENSSL_sk_value(chain, accepted)));
        if (key == nullptr) {
            LogSslErrorQueue("Failed getting pinned intermediate public key",
                             "ValidateCertificate: failed getting intermediate CA public key");
            status = STATUS_UNSUCCESSFUL;
            goto done;
        }
        verifyResult = ssl.X509_verify(peer, key);
        ssl.EVP_PKEY_free(key);
        if (verifyResult == 1) {
            // The pin proves who issued the certificate, not whom it names.
            status = CheckPeerName(peer, host);
            if (NT_SUCCESS(status) && IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: Certificate verified!");
            }
        } else if (verifyResult == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid peer certificate signature");
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ValidateCertificate: invalid peer certificate signature");
            status = STATUS_CERTIFICATE_NOT_PINNED;
        } else {
            LogSslErrorQueue("Failed to verify peer certificate signature",
                             "ValidateCertificate: failed to verify peer certificate");
            status = STATUS_UNSUCCESSFUL;
        }
    }

done:
    ssl.X509_free(peer);
    check.reset(); // the link's reference goes before the failure is reported
    if (NT_SUCCESS(status)) {
        *result = block.release();
    } else {
        block.reset();
        ReportCertificateFailure(verifyResult);
    }
    return status;
}

NTSTATUS SslSocket::ConnectViaDnsBypass(PCUNICODE_STRING host, USHORT port, const int *cancel, LONG64 *timeout,
                                        ULONG flags)
{
    RefHolder<IDnsBypass> bypass;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_Comms, IID_IDnsBypass, bypass.put_void());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get IDnsBypass interface from comms: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_ERROR, "Could not get IDnsBypass interface from comms: %x", status);
        return status;
    }
    DNS_BYPASS_LIST list{};
    status = bypass->ResolveHostName(host, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve hostname for dns bypass: %!STATUS!", status);
    } else {
        char service[8];
        snprintf(service, sizeof(service), "%d", port);
        status = STATUS_UNSUCCESSFUL; // no address
        for (ULONG i = 0; i < list.Count; ++i) {
            char text[SOCKET_HOST_BUFFER_SIZE];
            status = QvSocketHostToText(&list.Addresses[i], text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert RemoteServer to Ansi: %!STATUS!", status);
                NetOperatorMessage(TRACE_LEVEL_ERROR, "SslConnect: Unable to convert RemoteServer to Ansi: %x", status);
                continue;
            }
            if (IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "SslConnect: %s:%hu", text, port);
            }
            if (!MatchesPattern(text, "^[a-zA-Z0-9.:-]+$")) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Parameter Host: %s", text);
                status = STATUS_INVALID_PARAMETER;
                continue;
            }
            if (!MatchesPattern(service, "^[0-9]+$")) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Parameter Port: %hu", port);
                status = STATUS_INVALID_PARAMETER;
                continue;
            }
            status = m_Inner->Connect(text, service, cancel, timeout, flags);
            if (!NT_SUCCESS(status)) {
                NetOperatorMessage(TRACE_LEVEL_INFORMATION, "Failed to connect via dns bypass server: %x", status);
                continue;
            }
            if (IsVerbose()) {
                NetOperatorMessage(TRACE_LEVEL_ERROR, "Connected via dns bypass server: %x", status);
            }
            break;
        }
    }
    FreeDnsBypassList(&list); // before the link's reference goes
    return status;
}

void FreeDnsBypassList(DNS_BYPASS_LIST *list)
{
    for (ULONG i = 0; i < list->Count; ++i) {
        RtlFreeUnicodeString(&list->Addresses[i]);
    }
    ExFreePoolWithTag(list->Addresses, QV_TAG_NET_SOCKET);
    list->Addresses = nullptr;
    list->Count = 0;
}

// ---- I/O ------------------------------------------------------------------------------

bool SslSocket::IsConnected()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    bool connected = false;
    if (m_Inner != nullptr && m_Inner->Descriptor() >= 0) {
        LONG64 zero = 0;
        // The zero-time wait runs before the lock is taken: the lock is never
        // held across a wait.
        const NTSTATUS wait = m_Inner->WaitForSocket(SOCKET_WAIT_READ | SOCKET_WAIT_WRITE, nullptr, &zero,
                                                     SOCKET_FLAG_QUIET_TIMEOUTS);
        if (wait != STATUS_UNSUCCESSFUL) {
            LockGuard guard(&m_Lock);
            connected = m_Ssl != nullptr && ssl.SSL_get_shutdown(m_Ssl) == 0;
        }
    }
    if (m_Inner != nullptr) {
        const bool before = m_Inner->ConnectedFlag();
        m_Inner->SetConnectedFlag(connected);
        if (before && !connected) {
            NetOperatorMessage(TRACE_LEVEL_WARNING, "SSLSocket Disconnected from Cloud.");
        }
    }
    return connected;
}

NTSTATUS SslSocket::Disconnect()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    if (IsConnected()) {
        if (IsVerbose()) {
            NetOperatorMessage(TRACE_LEVEL_ERROR, "calling SSL_shutdown");
        }
        {
            LockGuard guard(&m_Lock);
            ssl.SSL_shutdown(m_Ssl);
        }
        m_Inner->SignalWakeUp();
    }
    if (m_Inner != nullptr) {
        m_Inner->RevertLocalPort();
    }
    return STATUS_SUCCESS;
}

// Sends length bytes from source, or receives them into sink, in records of at most 16 KiB,
// waiting on the socket (outside the connection lock) whenever TLS asks to.
NTSTATUS SslSocket::TransferAll(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, LONG64 *budget)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    const bool sending = source != nullptr;
    const char *what = sending ? "Send" : "Receive";
    if (m_Ssl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    LONG done = 0;
    while (done < length) {
        const int chunk = static_cast<int>(length - done < 16384 ? length - done : 16384);
        int error;
        int count;
        {
            LockGuard guard(&m_Lock);
            count = sending ? ssl.SSL_write(m_Ssl, source + done, chunk) : ssl.SSL_read(m_Ssl, sink + done, chunk);
            error = ssl.SSL_get_error(m_Ssl, count);
        }
        if (error == kSslErrorNone) {
            done += count;
            continue;
        }
        if (error == kSslErrorSsl) {
            LogSslErrorQueue(sending ? "SSL error during Send" : "SSL error during Receive", nullptr);
            return STATUS_UNSUCCESSFUL;
        }
        if (error == kSslErrorSyscall) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SSL syscall error during %s", what);
            return STATUS_UNSUCCESSFUL;
        }
        if (error == kSslErrorZeroReturn) {
            QV_TRACE(TRACE_LEVEL_WARNING, "SSL socket %s before %s finished", sending ? "disconnected" : "closed", what);
            return STATUS_CONNECTION_DISCONNECTED;
        }
        if (!IsTransient(error)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SSL_get_error returns unexpected return value %d", error);
            return STATUS_UNSUCCESSFUL;
        }
        const NTSTATUS status = m_Inner->WaitForTransfer(sending, cancel, budget, "SSL ", what);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SslSocket::Receive(UCHAR **data, ULONG *length)
{
    const TlsFunctions &ssl = g_TlsFunctions;
    *data = nullptr;
    *length = 0;
    UCHAR *buffer = m_Inner->ReceiveBuffer();
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate SSL data buffer!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Ssl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    int count;
    int error;
    {
        LockGuard guard(&m_Lock);
        count = ssl.SSL_read(m_Ssl, buffer, SOCKET_RECEIVE_BUFFER_SIZE);
        error = ssl.SSL_get_error(m_Ssl, count);
    }
    switch (error) {
    case kSslErrorNone:
        *data = buffer;
        *length = static_cast<ULONG>(count);
        return STATUS_SUCCESS;
    case kSslErrorSsl:
        QV_TRACE(TRACE_LEVEL_ERROR, "SSL error during receive");
        return STATUS_UNSUCCESSFUL;
    case kSslErrorSyscall:
        QV_TRACE(TRACE_LEVEL_ERROR, "SSL syscall error during receive");
        return STATUS_UNSUCCESSFUL;
    case kSslErrorZeroReturn:
        QV_TRACE(TRACE_LEVEL_ERROR, "SSL socket closed during receive");
        return STATUS_CONNECTION_DISCONNECTED;
    default:
        return IsTransient(error) ? STATUS_PENDING : STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS SslSocket::WaitForReceive(const int *cancel, LONG64 *timeout)
{
    return m_Inner->WaitForReceive(cancel, timeout);
}

NTSTATUS SslSocket::WaitForReceiveRemaining(const int *cancel, LONG64 *timeout)
{
    return m_Inner->WaitForReceiveRemaining(cancel, timeout);
}

void SslSocket::AllowLocalPort() { m_Inner->AllowLocalPort(); }

void SslSocket::RevertLocalPort() { m_Inner->RevertLocalPort(); }

NTSTATUS SslSocket::SetKeepAlive(ULONG idleSeconds, ULONG intervalSeconds, ULONG count)
{
    return m_Inner->SetKeepAlive(idleSeconds, intervalSeconds, count);
}

NTSTATUS SslSocket::SetNoDelay() { return m_Inner->SetNoDelay(); }

NTSTATUS SslSocket::SetReadAhead()
{
    const TlsFunctions &ssl = g_TlsFunctions;
    LockGuard guard(&m_Lock);
    if (m_Ssl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ssl.SSL_ctrl(m_Ssl, TLS_CTRL_SET_READ_AHEAD, 1, nullptr); // answers the old setting
    return STATUS_SUCCESS;
}

NTSTATUS SslSocket::GetLocalAddress(void *address) { return m_Inner->GetLocalAddress(address); }
