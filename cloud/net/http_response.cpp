// RecvHTTPResponse and its parts. The received text is always kept
// zero-terminated, and every position into it is an offset, because the
// buffer moves whenever it grows. Framing fields are read only from the
// starts of the header's field lines.

#define QV_TRACE_FACILITY 4

#include "cloud/net/http_response.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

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
    // The budget runs from here: time a Receive itself takes (a lock held
    // by a sender, a read that waits) uses it up as the waits do.
    const LONG64 deadline = timeout != nullptr ? QvSocketNow() - *timeout : 0;
    NTSTATUS status = socket->Receive(data, length);
    while (status == STATUS_PENDING) {
        NTSTATUS wait;
        if (timeout != nullptr) {
            const LONG64 left = QvSocketNow() - deadline;
            *timeout = left < 0 ? left : 0;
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

namespace {

// The received text, grown in place: room is kept past the held bytes so a
// small read costs its own size, not a copy of everything held.
struct ResponseText {
    UCHAR *Data = nullptr;
    ULONG Held = 0;     // bytes, the terminator not counted
    ULONG Capacity = 0; // bytes allocated, the terminator's included

    ResponseText() = default;
    ResponseText(const ResponseText &) = delete;
    ResponseText &operator=(const ResponseText &) = delete;
    ~ResponseText() { Free(); }

    void Free()
    {
        if (Data != nullptr) {
            ExFreePoolWithTag(Data, QV_TAG_HTTP_RESPONSE);
        }
        Data = nullptr;
        Held = 0;
        Capacity = 0;
    }
    // The buffer, handed over to the caller.
    UCHAR *Take()
    {
        UCHAR *data = Data;
        Data = nullptr;
        Held = 0;
        Capacity = 0;
        return data;
    }
    const char *Chars() const { return reinterpret_cast<const char *>(Data); }

    // Appends count bytes; the held bytes and their terminator stay within
    // HTTP_MAX_BUFFER, as AppendToBuffer's limit.
    NTSTATUS Append(const UCHAR *data, ULONG count)
    {
        const ULONG64 needed = ULONG64{Held} + count + 1;
        if (needed > HTTP_MAX_BUFFER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size is too large: %d", static_cast<LONG>(needed));
            return STATUS_BUFFER_OVERFLOW;
        }
        if (needed > Capacity) {
            ULONG64 room = Capacity < 512 ? 1024 : ULONG64{Capacity} * 2;
            room = room < needed ? needed : room;
            room = room > HTTP_MAX_BUFFER ? HTTP_MAX_BUFFER : room;
            auto *grown = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, room, QV_TAG_HTTP_RESPONSE));
            if (grown == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory");
                return STATUS_NO_MEMORY;
            }
            if (Held != 0) {
                memcpy(grown, Data, Held);
            }
            if (Data != nullptr) {
                ExFreePoolWithTag(Data, QV_TAG_HTTP_RESPONSE);
            }
            Data = grown;
            Capacity = static_cast<ULONG>(room);
        }
        if (count != 0) {
            memcpy(Data + Held, data, count);
        }
        Held += count;
        Data[Held] = '\0';
        return STATUS_SUCCESS;
    }
};

// The socket side of one call. The caller's time-out is the budget of the
// whole response: each receive after the first gets what is left of it, so
// time spent between waits counts as well as the waits.
class ResponseSource {
public:
    ResponseSource(ISocket *socket, const LONG64 *timeout) : m_Socket(socket), m_Limited(timeout != nullptr)
    {
        if (m_Limited) {
            m_Budget = *timeout;
            m_Deadline = QvSocketNow() - *timeout;
        }
    }

    NTSTATUS Receive(UCHAR **data, ULONG *count)
    {
        if (m_Limited && m_Receives++ != 0) {
            m_Budget = QvSocketNow() - m_Deadline;
            if (m_Budget >= 0) {
                return STATUS_IO_TIMEOUT;
            }
        }
        return ReceiveSome(m_Socket, m_Limited ? &m_Budget : nullptr, data, count);
    }

    NTSTATUS ReceiveInto(ResponseText &text)
    {
        UCHAR *data = nullptr;
        ULONG count = 0;
        const NTSTATUS status = Receive(&data, &count);
        return NT_SUCCESS(status) ? text.Append(data, count) : status;
    }

private:
    ISocket *m_Socket;
    bool m_Limited;
    LONG64 m_Budget = 0;
    LONG64 m_Deadline = 0;
    ULONG m_Receives = 0;
};

// The first CR LF starting in [from, to - 1), or -1. The search goes from
// one CR to the next.
LONG FindLineEnd(const UCHAR *text, ULONG from, ULONG to)
{
    ULONG i = from;
    while (i + 1 < to) {
        const auto *cr = static_cast<const UCHAR *>(memchr(text + i, '\r', to - 1 - i));
        if (cr == nullptr) {
            break;
        }
        i = static_cast<ULONG>(cr - text);
        if (text[i + 1] == '\n') {
            return static_cast<LONG>(i);
        }
        ++i;
    }
    return -1;
}

// The first CR LF CR LF starting at or after from in the held bytes, or -1.
LONG FindBlankLine(const UCHAR *text, ULONG from, ULONG held)
{
    ULONG i = from;
    while (i + 3 < held) {
        const auto *cr = static_cast<const UCHAR *>(memchr(text + i, '\r', held - 3 - i));
        if (cr == nullptr) {
            break;
        }
        i = static_cast<ULONG>(cr - text);
        if (text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return static_cast<LONG>(i);
        }
        ++i;
    }
    return -1;
}

// The framing fields of a header, each taken only from a field line's start
// (never from the status line, another field's value or the body).
struct HeaderFields {
    ULONG StatusLineEnd = 0;
    ULONG Codings = 0;        // Transfer-Encoding lines
    bool Chunked = false;
    bool Compressed = false;
    ULONG Lengths = 0;        // Content-Length lines
    const char *LengthValue = nullptr;
    const char *LengthEnd = nullptr;
};

bool NameIs(const char *line, ULONG lineLength, const char *name, ULONG nameLength)
{
    if (lineLength < nameLength) {
        return false;
    }
    // Field names are ASCII: letters compare without their case bit, as the
    // C and UTF-8 locales' toupper compares them, without a call per byte.
    for (ULONG i = 0; i < nameLength; ++i) {
        const auto a = static_cast<unsigned char>(line[i]);
        const auto b = static_cast<unsigned char>(name[i]);
        if (a != b && !((a | 0x20) == (b | 0x20) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z')) {
            return false;
        }
    }
    return true;
}

// headerEnd is the offset just past the blank line.
HeaderFields ScanHeader(const UCHAR *text, ULONG headerEnd)
{
    static constexpr char kCoding[] = "Transfer-Encoding:";
    static constexpr char kLength[] = "Content-Length:";
    HeaderFields fields;
    const char *chars = reinterpret_cast<const char *>(text);
    fields.StatusLineEnd = static_cast<ULONG>(FindLineEnd(text, 0, headerEnd));
    ULONG position = fields.StatusLineEnd + 2;
    while (position + 2 < headerEnd) {
        const ULONG lineEnd = static_cast<ULONG>(FindLineEnd(text, position, headerEnd));
        const char *line = chars + position;
        const ULONG lineLength = lineEnd - position;
        if (NameIs(line, lineLength, kCoding, sizeof(kCoding) - 1)) {
            const char *value = line + sizeof(kCoding) - 1;
            const char *end = chars + lineEnd;
            ++fields.Codings;
            fields.Chunked = fields.Chunked || FindTextNoCase(value, "chunked", end) != nullptr;
            fields.Compressed = fields.Compressed || FindTextNoCase(value, "gzip", end) != nullptr ||
                                FindTextNoCase(value, "deflate", end) != nullptr ||
                                FindTextNoCase(value, "compress", end) != nullptr;
        } else if (NameIs(line, lineLength, kLength, sizeof(kLength) - 1)) {
            ++fields.Lengths;
            fields.LengthValue = line + sizeof(kLength) - 1;
            fields.LengthEnd = chars + lineEnd;
        }
        position = lineEnd + 2;
    }
    return fields;
}

// A Content-Length value: decimal digits only, with optional blanks around
// them; -1 otherwise (a list such as "5, 5" included). Values past the limit
// are capped, not wrapped.
LONG ParseLength(const char *value, const char *end)
{
    while (value < end && (*value == ' ' || *value == '\t')) {
        ++value;
    }
    while (end > value && (end[-1] == ' ' || end[-1] == '\t')) {
        --end;
    }
    if (value == end) {
        return -1;
    }
    LONG result = 0;
    for (const char *p = value; p < end; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            return -1;
        }
        if (result < 100000000) {
            result = result * 10 + (*p - '0');
        }
    }
    return result;
}

// The header, up to its blank line. The search resumes where the last
// one stopped, and a header that outgrows its limit is refused.
NTSTATUS ReceiveHeader(ResponseSource &source, ResponseText &text, ULONG *headerEnd)
{
    *headerEnd = 0;
    for (;;) {
        const ULONG searched = text.Held < 3 ? 0 : text.Held - 3;
        const NTSTATUS status = source.ReceiveInto(text);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const LONG blank = FindBlankLine(text.Data, searched, text.Held);
        if (blank >= 0) {
            *headerEnd = static_cast<ULONG>(blank) + 4;
            break;
        }
        if (text.Held >= HTTP_MAX_HEADER) {
            break;
        }
    }
    if (*headerEnd == 0 || *headerEnd > HTTP_MAX_HEADER) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HTTP header longer than %u bytes", HTTP_MAX_HEADER);
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

// Transfer coding and length. A second length, or a length beside
// chunked coding, leaves the framing in doubt: refused rather than guessed.
NTSTATUS CheckFraming(const HeaderFields &fields, LONG *contentLength)
{
    *contentLength = 0;
    if (fields.Compressed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled compressed HTTP payload");
        return STATUS_UNSUPPORTED_COMPRESSION;
    }
    if (fields.Lengths > 1 || (fields.Chunked && fields.Lengths != 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, fields.Chunked ? "Content-Length HTTP header with chunked coding"
                                                   : "Repeated Content-Length HTTP header");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (fields.Chunked) {
        return STATUS_SUCCESS;
    }
    if (fields.Lengths == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No Content-Length HTTP header");
        QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no Content-Length header");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *contentLength = ParseLength(fields.LengthValue, fields.LengthEnd);
    if (*contentLength < 1 || *contentLength > static_cast<LONG>(HTTP_MAX_CONTENT_LENGTH)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Content-Length value: %d", *contentLength);
        QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no Content-Length header");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_SUCCESS;
}

// Status, from the status line alone; a missing reason phrase ends the
// code at the line end.
NTSTATUS ParseStatusCode(const ResponseText &text, const HeaderFields &fields, ULONG *code)
{
    const char *chars = text.Chars();
    const char *lineEnd = chars + fields.StatusLineEnd;
    const char *http = nullptr;
    for (const char *p = chars; p + 4 <= lineEnd && http == nullptr; ++p) {
        http = memcmp(p, "HTTP", 4) == 0 ? p : nullptr;
    }
    const char *first = http != nullptr ? static_cast<const char *>(memchr(http, ' ', lineEnd - http)) : nullptr;
    if (http == nullptr || first == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, http == nullptr ? "No HTTP in headers" : "No space in HTTP status line");
        QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no valid status code");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const char *second = static_cast<const char *>(memchr(first + 1, ' ', lineEnd - (first + 1)));
    const LONG parsed = ParseDecimal(first + 1, second != nullptr ? second : lineEnd);
    if (parsed < 100 || parsed > 599) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported status code value: %d", parsed);
        QV_TRACE(TRACE_LEVEL_ERROR, "Received HTTP response but no valid status code");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *code = static_cast<ULONG>(parsed);
    return STATUS_SUCCESS;
}

// A body of Content-Length bytes; surplus bytes are dropped.
NTSTATUS ReceiveSizedBody(ResponseSource &source, ResponseText &text, ULONG headerEnd, ULONG wanted, UCHAR **body)
{
    const ULONG available = text.Held - headerEnd;
    if (available >= wanted) {
        // All of it came with the header: the received buffer is handed
        // over with the body moved to its start, not copied into another.
        memmove(text.Data, text.Data + headerEnd, wanted);
        text.Data[wanted] = '\0';
        *body = text.Take();
        return STATUS_SUCCESS;
    }
    auto result = PoolHolder<UCHAR>::Allocate(size_t{wanted} + 1, QV_TAG_HTTP_RESPONSE, NonPagedPool);
    if (!result) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory for Receive");
        return STATUS_NO_MEMORY;
    }
    ULONG held = available;
    memcpy(result.get(), text.Data + headerEnd, held);
    while (held < wanted) {
        UCHAR *data = nullptr;
        ULONG count = 0;
        const NTSTATUS status = source.Receive(&data, &count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG take = count < wanted - held ? count : wanted - held;
        memcpy(result.get() + held, data, take);
        held += take;
    }
    result.get()[wanted] = '\0';
    *body = result.release();
    return STATUS_SUCCESS;
}

// A chunked body. Each search for a size line's end resumes where the last one
// stopped.
NTSTATUS ReceiveChunkedBody(ResponseSource &source, ResponseText &text, ULONG headerEnd, UCHAR **body,
                            ULONG *bodyLength)
{
    ResponseText result;
    ULONG position = headerEnd;
    ULONG searched = headerEnd;
    for (;;) {
        const LONG lineEnd = FindLineEnd(text.Data, searched, text.Held);
        if (lineEnd < 0) {
            searched = text.Held > position + 1 ? text.Held - 1 : position;
            const NTSTATUS status = source.ReceiveInto(text);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue;
        }
        const ULONG sizeEnd = static_cast<ULONG>(lineEnd);
        searched = sizeEnd; // found again at once while the chunk arrives
        ULONG size = 0;
        bool valid = sizeEnd > position;
        for (ULONG i = position; i < sizeEnd && valid; ++i) {
            const int c = text.Data[i];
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
            return STATUS_INVALID_USER_BUFFER;
        }
        if (size == 0) {
            *bodyLength = result.Held;
            *body = result.Take();
            return STATUS_SUCCESS;
        }
        if (size > HTTP_MAX_CHUNK_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size is too large: %d", size);
            return STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG dataStart = sizeEnd + 2;
        if (text.Held < dataStart || text.Held - dataStart < size + 2) {
            const NTSTATUS status = source.ReceiveInto(text);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue; // look again from the same position
        }
        const NTSTATUS status = result.Append(text.Data + dataStart, size);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        position = dataStart + size + 2;
        searched = position;
    }
}

} // namespace

NTSTATUS RecvHTTPResponse(ISocket **socketPointer, const LONG64 *timeout, UCHAR **body, ULONG *bodyLength,
                          ULONG *statusCode)
{
    *body = nullptr;
    *bodyLength = 0;
    *statusCode = 0;
    ResponseSource source(*socketPointer, timeout);
    ResponseText text;
    ULONG headerEnd = 0;
    NTSTATUS status = ReceiveHeader(source, text, &headerEnd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const HeaderFields fields = ScanHeader(text.Data, headerEnd);
    LONG contentLength = 0;
    status = CheckFraming(fields, &contentLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG code = 0;
    status = ParseStatusCode(text, fields, &code);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!fields.Chunked) {
        const ULONG wanted = static_cast<ULONG>(contentLength);
        status = ReceiveSizedBody(source, text, headerEnd, wanted, body);
        if (NT_SUCCESS(status)) {
            *bodyLength = wanted;
            *statusCode = code;
        }
        return status;
    }
    status = ReceiveChunkedBody(source, text, headerEnd, body, bodyLength);
    if (NT_SUCCESS(status)) {
        *statusCode = code;
    }
    return status;
}
