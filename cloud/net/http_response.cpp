// RecvHTTPResponse and its parts. The received text is always kept
// zero-terminated, and every position into it is an offset, because the
// buffer moves whenever more bytes are appended.

#define QV_TRACE_FACILITY 4

#include "cloud/net/http_response.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// The first CR LF in bytes [from, to) of the text, or -1.
LONG FindLineEnd(const UCHAR *text, ULONG from, ULONG to)
{
    for (ULONG i = from; i + 1 < to; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

// The bytes held in a text buffer (its recorded length counts the terminator).
ULONG Held(ULONG recorded) { return recorded == 0 ? 0 : recorded - 1; }

NTSTATUS ReceiveMore(ISocket *socket, LONG64 *timeout, UCHAR **text, ULONG *textLength)
{
    UCHAR *data = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReceiveSome(socket, timeout, &data, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AppendToBuffer(text, textLength, data, count);
}

// The decimal value after a header name, up to its line end; -1 when it is
// not a number (values past the limits are capped, not wrapped).
LONG ParseDecimal(const char *value, const char *lineEnd)
{
    const char *p = value;
    while (p < lineEnd && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    if (p == lineEnd || !isdigit(static_cast<unsigned char>(*p))) {
        return -1;
    }
    LONG result = 0;
    while (p < lineEnd && isdigit(static_cast<unsigned char>(*p))) {
        if (result < 100000000) {
            result = result * 10 + (*p - '0');
        }
        ++p;
    }
    return result;
}

} // namespace

const char *FindTextNoCase(const char *text, const char *needle, const char *end)
{
    for (const char *start = text; *start != '\0' && (end == nullptr || start < end); ++start) {
        size_t i = 0;
        while (needle[i] != '\0' && start[i] != '\0' &&
               toupper(static_cast<unsigned char>(start[i])) == toupper(static_cast<unsigned char>(needle[i]))) {
            ++i;
        }
        if (needle[i] == '\0') {
            return start;
        }
    }
    return nullptr;
}

NTSTATUS AppendToBuffer(UCHAR **buffer, ULONG *length, const UCHAR *data, ULONG count)
{
    const ULONG newLength = *length + count;
    if (newLength < *length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "newBufferLen overflow detected: %!STATUS! oldBufferLen: %ul ToAppendLen: %ul",
                 STATUS_INTEGER_OVERFLOW, *length, count);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (newLength > HTTP_MAX_BUFFER) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size is too large: %d", newLength);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*length == 0) {
        auto *fresh =
            static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size_t{count} + 1, QV_TAG_HTTP_RESPONSE));
        if (fresh == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory");
            return STATUS_NO_MEMORY;
        }
        if (count != 0) {
            memcpy(fresh, data, count);
        }
        fresh[count] = '\0';
        *buffer = fresh;
        *length = count + 1;
        return STATUS_SUCCESS;
    }
    auto *grown = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, newLength, QV_TAG_HTTP_RESPONSE));
    if (grown == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory");
        return STATUS_NO_MEMORY;
    }
    const ULONG held = *length - 1;
    memcpy(grown, *buffer, held);
    if (count != 0) {
        memcpy(grown + held, data, count);
    }
    grown[newLength - 1] = '\0';
    ExFreePoolWithTag(*buffer, QV_TAG_HTTP_RESPONSE);
    *buffer = grown;
    *length = newLength;
    return STATUS_SUCCESS;
}

NTSTATUS ReceiveSome(ISocket *socket, LONG64 *timeout, UCHAR **data, ULONG *length)
{
    NTSTATUS status = socket->Receive(data, length);
    while (status == STATUS_PENDING) {
        NTSTATUS wait;
        if (timeout != nullptr) {
            const LONG64 deadline = QvSocketNow() - *timeout;
            wait = socket->WaitForReceive(nullptr, timeout);
            const LONG64 remaining = QvSocketNow() - deadline;
            *timeout = remaining < 0 ? remaining : 0;
        } else {
            wait = socket->WaitForReceive(nullptr, nullptr);
        }
        if (wait == STATUS_CANCELLED) {
            return wait;
        }
        if (wait == STATUS_TIMEOUT) {
            return STATUS_IO_TIMEOUT;
        }
        if (!NT_SUCCESS(wait)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WaitForReceive returned %!STATUS!", wait);
            return wait;
        }
        status = socket->Receive(data, length);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Receive returned %!STATUS!", status);
        return status;
    }
    if (*length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Receive returned %!STATUS!, but 0 bytes were read", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RecvHTTPResponse(ISocket **socketPointer, const LONG64 *timeout, UCHAR **body, ULONG *bodyLength,
                          ULONG *statusCode)
{
    *body = nullptr;
    *bodyLength = 0;
    *statusCode = 0;
    ISocket *socket = *socketPointer;
    LONG64 copy = 0;
    LONG64 *budget = nullptr;
    if (timeout != nullptr) {
        copy = *timeout;
        budget = &copy;
    }

    UCHAR *text = nullptr;
    ULONG textLength = 0;
    UCHAR *result = nullptr;
    ULONG resultLength = 0; // the chunked body's recorded length
    NTSTATUS status;
    ULONG headerEnd = 0;
    ULONG code = 0;
    bool chunked = false;
    LONG contentLength = 0;

    // 1. The header.
    for (;;) {
        status = ReceiveMore(socket, budget, &text, &textLength);
        if (!NT_SUCCESS(status)) {
            goto failure;
        }
        const char *blank = FindTextNoCase(reinterpret_cast<char *>(text), "\r\n\r\n", nullptr);
        if (blank != nullptr) {
            headerEnd = static_cast<ULONG>(blank - reinterpret_cast<char *>(text)) + 4;
            break;
        }
    }

    {
        const char *chars = reinterpret_cast<char *>(text);
        // 2. Transfer coding.
        const char *coding = FindTextNoCase(chars, "Transfer-Encoding:", nullptr);
        if (coding != nullptr) {
            const char *value = coding + 18;
            const char *lineEnd = strstr(value, "\r\n");
            if (lineEnd == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Malformed Transfer-Encoding HTTP header (no end)");
                QV_TRACE(TRACE_LEVEL_ERROR, "Bad HTTP Transfer-Encoding header");
                status = STATUS_INVALID_BUFFER_SIZE;
                goto failure;
            }
            const bool isChunked = FindTextNoCase(value, "chunked", lineEnd) != nullptr;
            if (FindTextNoCase(value, "gzip", lineEnd) != nullptr ||
                FindTextNoCase(value, "deflate", lineEnd) != nullptr ||
                FindTextNoCase(value, "compress", lineEnd) != nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled compressed HTTP payload");
                status = STATUS_UNSUPPORTED_COMPRESSION;
                goto failure;
            }
            chunked = isChunked;
        }
        // 3. Length.
        if (!chunked) {
            const char *length = FindTextNoCase(chars, "Content-Length:", nullptr);
            if (length == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "No Content-Length HTTP header");
                QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no Content-Length header");
                status = STATUS_INVALID_BUFFER_SIZE;
                goto failure;
            }
            const char *lineEnd = strstr(length + 15, "\r\n");
            if (lineEnd == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Malformed Content-Length HTTP header (no end)");
                QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no Content-Length header");
                status = STATUS_INVALID_BUFFER_SIZE;
                goto failure;
            }
            contentLength = ParseDecimal(length + 15, lineEnd);
            if (contentLength < 1 || contentLength > static_cast<LONG>(HTTP_MAX_CONTENT_LENGTH)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Content-Length value: %d", contentLength);
                QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no Content-Length header");
                status = STATUS_INVALID_BUFFER_SIZE;
                goto failure;
            }
        }
        // 4. Status.
        const char *http = strstr(chars, "HTTP");
        const char *first = http != nullptr ? strchr(http, ' ') : nullptr;
        const char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
        if (http == nullptr || first == nullptr || second == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, http == nullptr    ? "No HTTP in headers"
                                        : first == nullptr ? "No space in HTTP status line"
                                                           : "No second space in HTTP status line");
            QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no valid status code");
            status = STATUS_INVALID_BUFFER_SIZE;
            goto failure;
        }
        const LONG parsed = ParseDecimal(first + 1, second);
        if (parsed < 100 || parsed > 599) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported status code value: %d", parsed);
            QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no valid status code");
            status = STATUS_INVALID_BUFFER_SIZE;
            goto failure;
        }
        code = static_cast<ULONG>(parsed);
    }

    if (!chunked) {
        // 5. A body of Content-Length bytes; surplus bytes are dropped.
        const ULONG wanted = static_cast<ULONG>(contentLength);
        result = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size_t{wanted} + 1, QV_TAG_HTTP_RESPONSE));
        if (result == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory for Receive");
            status = STATUS_NO_MEMORY;
            goto failure;
        }
        const ULONG available = Held(textLength) - headerEnd;
        ULONG held = available < wanted ? available : wanted;
        memcpy(result, text + headerEnd, held);
        while (held < wanted) {
            UCHAR *data = nullptr;
            ULONG count = 0;
            status = ReceiveSome(socket, budget, &data, &count);
            if (!NT_SUCCESS(status)) {
                goto failure;
            }
            const ULONG take = count < wanted - held ? count : wanted - held;
            memcpy(result + held, data, take);
            held += take;
        }
        result[wanted] = '\0';
        ExFreePoolWithTag(text, QV_TAG_HTTP_RESPONSE);
        *body = result;
        *bodyLength = wanted;
        *statusCode = code;
        return STATUS_SUCCESS;
    }

    // 6. Chunked.
    {
        ULONG position = headerEnd;
        for (;;) {
            const LONG lineEnd = FindLineEnd(text, position, Held(textLength));
            if (lineEnd < 0) {
                status = ReceiveMore(socket, budget, &text, &textLength);
                if (!NT_SUCCESS(status)) {
                    goto failure;
                }
                continue;
            }
            const ULONG sizeEnd = static_cast<ULONG>(lineEnd);
            ULONG size = 0;
            bool valid = sizeEnd > position;
            for (ULONG i = position; i < sizeEnd && valid; ++i) {
                const int c = text[i];
                if (!isxdigit(c)) {
                    valid = false;
                    break;
                }
                if (size <= HTTP_MAX_CHUNK_SIZE) { // larger values stay larger without wrapping
                    size = size * 16 + static_cast<ULONG>(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
                }
            }
            if (!valid) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Chunk Buffer Size");
                status = STATUS_INVALID_USER_BUFFER;
                goto failure;
            }
            if (size == 0) {
                ExFreePoolWithTag(text, QV_TAG_HTTP_RESPONSE);
                *body = result;
                *bodyLength = result != nullptr ? Held(resultLength) : 0;
                *statusCode = code;
                return STATUS_SUCCESS;
            }
            if (size > HTTP_MAX_CHUNK_SIZE) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size is too large: %d", size);
                status = STATUS_BUFFER_TOO_SMALL;
                goto failure;
            }
            const ULONG dataStart = sizeEnd + 2;
            if (Held(textLength) < dataStart || Held(textLength) - dataStart < size + 2) {
                status = ReceiveMore(socket, budget, &text, &textLength);
                if (!NT_SUCCESS(status)) {
                    goto failure;
                }
                continue; // look again from the same position
            }
            status = AppendToBuffer(&result, &resultLength, text + dataStart, size);
            if (!NT_SUCCESS(status)) {
                goto failure;
            }
            position = dataStart + size + 2;
        }
    }

failure:
    if (text != nullptr) {
        ExFreePoolWithTag(text, QV_TAG_HTTP_RESPONSE);
    }
    if (result != nullptr) {
        ExFreePoolWithTag(result, QV_TAG_HTTP_RESPONSE);
    }
    return status;
}
