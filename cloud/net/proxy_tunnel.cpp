// The application proxy tunnel of SslSocket: an HTTP/1.1 CONNECT through the
// proxy named in the settings store, then TLS over the same connection.

#define QV_TRACE_FACILITY 4

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cloud/net/ssl_socket.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"

namespace {

constexpr size_t kProxyBufferSize = 2048;
constexpr ULONG kProxyHostMax = 1025;
constexpr ULONG kProxyPortMax = 5;
constexpr const char *kConnectFormat =
    "CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: Velmonquist Sarnel Sensor\r\n\r\n";

const UNICODE_STRING kProxyHostName = {6, 8, const_cast<PWSTR>(u"APH")};
const UNICODE_STRING kProxyPortName = {6, 8, const_cast<PWSTR>(u"APP")};

NTSTATUS ReadText(PCUNICODE_STRING name, char *buffer, ULONG maximum)
{
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        buffer[0] = '\0';
        return STATUS_NOT_SUPPORTED;
    }
    ULONG length = maximum;
    const NTSTATUS status = reader->SimpleStoreRead(name, buffer, &length);
    if (!NT_SUCCESS(status)) {
        buffer[0] = '\0';
        return status;
    }
    buffer[length <= maximum ? length : maximum] = '\0';
    return STATUS_SUCCESS;
}

bool EndsWithBlankLine(const char *buffer, size_t total)
{
    return total >= 4 && memcmp(buffer + total - 4, "\r\n\r\n", 4) == 0;
}

} // namespace

NTSTATUS SslSocket::ConnectWithProxy(const char *host, const char *port, const int *cancel)
{
    char proxyHost[kProxyHostMax + 1];
    NTSTATUS status = ReadText(&kProxyHostName, proxyHost, kProxyHostMax);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to get application proxy host from simple store: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_WARNING,
                           "ConnectWithProxy: Unable to get application proxy host from QvConfig: %x", status);
        return status;
    }
    if (proxyHost[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_WARNING, "proxy host is empty");
        NetOperatorMessage(TRACE_LEVEL_WARNING, "ConnectWithProxy: proxy host is empty");
        return STATUS_UNSUCCESSFUL;
    }
    char proxyPort[kProxyPortMax + 1];
    status = ReadText(&kProxyPortName, proxyPort, kProxyPortMax);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to get application proxy port from simple store: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_WARNING,
                           "ConnectWithProxy: Unable to get application proxy port from simple store: %x", status);
        return status;
    }
    if (proxyPort[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_WARNING, "proxy port is empty");
        NetOperatorMessage(TRACE_LEVEL_WARNING, "proxy port is empty");
        return STATUS_UNSUCCESSFUL;
    }
    status = ProxyConnect(host, port, proxyHost, proxyPort, cancel);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to connect via Proxy \"%s:%s\": %!STATUS!", proxyHost, proxyPort, status);
        NetOperatorMessage(TRACE_LEVEL_WARNING, "ConnectWithProxy: Unable to connect via Proxy \"%s:%s\": %x",
                           proxyHost, proxyPort, status);
    } else if (IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_INFORMATION, "ConnectWithProxy: Connected to \"%s:%s\" via proxy \"%s:%s\": %x",
                           host, port, proxyHost, proxyPort, status);
    }
    return status;
}

NTSTATUS SslSocket::ProxyConnect(const char *host, const char *port, const char *proxyHost, const char *proxyPort,
                                 const int *cancel)
{
    // One byte more than the request may use, for the terminator of the
    // status parse.
    char buffer[kProxyBufferSize + 1];
    NTSTATUS status = STATUS_SUCCESS;
    LONG64 budget = m_ProxyResponseTimeout;
    size_t total = 0;
    ULONG code = 0;
    bool parsed = false;

    // A request that does not fit the buffer is refused, never cut short:
    // a truncated CONNECT would name another host.
    const int needed = snprintf(nullptr, 0, kConnectFormat, host, port, host, port);
    if (needed < 0 || static_cast<size_t>(needed) >= kProxyBufferSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Proxy request for %s:%s does not fit (%d bytes)", host, port, needed);
        status = STATUS_NAME_TOO_LONG;
        goto failure;
    }

    status = m_Inner->Connect(proxyHost, proxyPort, cancel, nullptr, SOCKET_FLAG_PERSISTENT_RESOLVE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not connect to proxy: %!STATUS!", status);
        NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: Could not connect to proxy %s:%s: %x", proxyHost,
                           proxyPort, status);
        goto failure;
    }

    {
        const int length = snprintf(buffer, kProxyBufferSize, kConnectFormat, host, port, host, port);
        int sent = 0;
        while (sent < length) {
            const ssize_t n =
                send(m_Inner->Descriptor(), buffer + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                status = m_Inner->WaitForSocket(SOCKET_WAIT_WRITE, cancel, &budget, 0);
                if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
                    continue;
                }
                if (status == STATUS_TIMEOUT) {
                    NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: timeout sending connect string");
                    status = STATUS_IO_TIMEOUT;
                }
                goto failure;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "error sending CONNECT string to proxy: %!ERRNO!", errno);
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: error sending CONNECT string to proxy: %x", errno);
            status = STATUS_UNSUCCESSFUL;
            goto failure;
        }
    }

    for (;;) {
        const ssize_t n = recv(m_Inner->Descriptor(), buffer + total, kProxyBufferSize - total, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                status = m_Inner->WaitForSocket(SOCKET_WAIT_READ, cancel, &budget, 0);
                if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
                    continue;
                }
                if (status == STATUS_TIMEOUT) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Timeout waiting for proxy response");
                    NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: Timeout waiting for proxy response");
                    status = STATUS_IO_TIMEOUT;
                }
                goto failure;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "error receiving proxy response: %!ERRNO!", errno);
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: error receiving proxy response: %x", errno);
            status = STATUS_UNSUCCESSFUL;
            goto failure;
        }
        if (n == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "proxy disconnected");
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: proxy disconnected");
            status = STATUS_UNSUCCESSFUL;
            goto failure;
        }
        total += static_cast<size_t>(n);

        // The status line is judged as soon as 13 bytes are in, also when
        // they arrive together with the end of the buffer.
        if (!parsed && total >= 13) {
            buffer[total] = '\0';
            if (strncmp(buffer, "HTTP", 4) != 0 || sscanf(buffer, "HTTP/1.%*c %u", &code) != 1) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Malformed response from proxy");
                NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: Malformed response from proxy");
                status = STATUS_PROXY_RESPONSE_MALFORMED;
                goto failure;
            }
            parsed = true;
            if (code != 200) {
                QV_TRACE(TRACE_LEVEL_ERROR, "The proxy server returned a non-success status: %u", code);
                NetOperatorMessage(TRACE_LEVEL_ERROR,
                                   "ProxyConnect: The proxy server returned a non-success status: %u", code);
                status = STATUS_PROXY_REFUSED;
                goto failure;
            }
        }
        if (total >= kProxyBufferSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Malformed response from proxy (too long)");
            NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: Malformed response from proxy (too long)");
            if (parsed && code == 200 && EndsWithBlankLine(buffer, total)) {
                break;
            }
            status = STATUS_PROXY_RESPONSE_MALFORMED;
            goto failure;
        }
        if (parsed && EndsWithBlankLine(buffer, total)) {
            break;
        }
    }

    if (IsVerbose()) {
        NetOperatorMessage(TRACE_LEVEL_INFORMATION,
                           "ProxyConnect: Connected successfully to \"%s:%s\" via proxy \"%s:%s\"", host, port,
                           proxyHost, proxyPort);
    }
    return STATUS_SUCCESS;

failure:
    NetOperatorMessage(TRACE_LEVEL_ERROR, "ProxyConnect: failed: %x", status);
    m_Inner->CloseDescriptor();
    // The direct attempt that follows binds a new local port.
    m_Inner->RevertLocalPort();
    return status;
}
