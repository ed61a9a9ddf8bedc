// HTTP request and status lines: method, target and Host of a request;
// status code and reason phrase of a response.

#define QV_TRACE_FACILITY 23
#include "bpf/protocols/protocol_decoders.h"

#include <cstring>

#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

struct MethodCode {
    const char *Token;
    ULONG Code;
};
constexpr MethodCode kMethods[] = {{"GET", 1},     {"HEAD", 2},    {"POST", 3},  {"PUT", 4},   {"DELETE", 5},
                                   {"OPTIONS", 6}, {"CONNECT", 7}, {"TRACE", 8}, {"PATCH", 9}};

bool EqualsExactly(TextView text, const char *word)
{
    const size_t length = __builtin_strlen(word);
    return text.Length == length && __builtin_memcmp(text.Data, word, length) == 0;
}

} // namespace

ULONG HttpMethodCode(TextView method)
{
    for (const MethodCode &row : kMethods) {
        if (EqualsExactly(method, row.Token)) {
            return row.Code;
        }
    }
    return 0;
}

NTSTATUS ParseHttpRequest(const UCHAR *payload, ULONG length, HttpRequestLine *out)
{
    *out = HttpRequestLine{};
    if (length == 0) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    LineWalker lines(payload, length);
    TextView line;
    if (!lines.Next(&line) || line.Empty()) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    TextView method;
    TextView rest;
    TextView target;
    TextView tail;
    if (!SplitAtBlank(line, &method, &rest) || !SplitAtBlank(rest, &target, &tail)) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    TextView version;
    TextView ignored;
    (void)SplitAtBlank(tail, &version, &ignored);
    if (method.Length > kMaxToken || target.Length > kMaxToken || version.Length > kMaxToken) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    if (!EqualsIgnoreCase(version, "http/1.1") && !EqualsIgnoreCase(version, "http/1.0")) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    out->Method = HttpMethodCode(method);
    out->Target = TrimBlanks(target);
    while (lines.Next(&line) && !line.Empty()) {
        const void *colon = memchr(line.Data, ':', line.Length);
        if (colon == nullptr) {
            break;
        }
        const ULONG at = static_cast<ULONG>(static_cast<const char *>(colon) - line.Data);
        const TextView name = TrimBlanks(TextView{line.Data, at});
        if (EqualsIgnoreCase(name, "host")) {
            out->Host = TrimBlanks(TextView{line.Data + at + 1, line.Length - at - 1});
            break;
        }
    }
    if (out->Host.Length > kMaxToken) {
        *out = HttpRequestLine{};
        return STATUS_NOT_THIS_PROTOCOL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseHttpResponse(const UCHAR *payload, ULONG length, HttpStatusLine *out)
{
    *out = HttpStatusLine{};
    if (length == 0) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    LineWalker lines(payload, length);
    TextView line;
    if (!lines.Next(&line) || line.Empty()) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    TextView version;
    TextView rest;
    TextView status;
    TextView reason;
    if (!SplitAtBlank(line, &version, &rest) || !SplitAtBlank(rest, &status, &reason)) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    status = TrimBlanks(status);
    reason = TrimBlanks(reason);
    if (status.Length == 0 || status.Length > 20 || reason.Length > kMaxToken) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    ULONG64 value = 0;
    for (ULONG i = 0; i < status.Length; ++i) {
        const char c = status.Data[i];
        if (c < '0' || c > '9' || value > (~0ull - 9) / 10) {
            return STATUS_NOT_THIS_PROTOCOL;
        }
        value = value * 10 + static_cast<ULONG64>(c - '0');
    }
    if (value < 100 || value > 599) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    out->Status = static_cast<ULONG>(value);
    out->Reason = reason;
    return STATUS_SUCCESS;
}

NTSTATUS DecodeHttpRequest(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_TCP) {
        return STATUS_WRONG_TRANSPORT;
    }
    HttpRequestLine request;
    NTSTATUS status = ParseHttpRequest(record->Payload, static_cast<ULONG>(record->PayloadLength), &request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING path{};
    UNICODE_STRING host{};
    status = TextToUnicode(request.Target, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert HTTP path to unicode: %!STATUS!", status);
        return status;
    }
    status = TextToUnicode(request.Host, &host);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert HTTP host to unicode: %!STATUS!", status);
        RtlFreeUnicodeString(&path);
        return status;
    }
    RemoteAddressField address;
    if (!GetRemoteAddressField(record, &address)) {
        status = STATUS_FAMILY_NOT_REPORTED;
    } else {
        const USHORT remotePort = NetToHost16(record->DestinationPort);
        const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        {FIELD_HTTP_METHOD, &request.Method},
                                        {FIELD_HTTP_HOST, &host},
                                        {FIELD_HTTP_PATH, &path},
                                        address.Field};
        status = ThrowProtocolEvent(1, EVENT_HTTP_REQUEST, fields, sizeof(fields) / sizeof(fields[0]));
    }
    RtlFreeUnicodeString(&path);
    RtlFreeUnicodeString(&host);
    return status;
}

NTSTATUS DecodeHttpResponse(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_TCP) {
        return STATUS_WRONG_TRANSPORT;
    }
    HttpStatusLine response;
    NTSTATUS status = ParseHttpResponse(record->Payload, static_cast<ULONG>(record->PayloadLength), &response);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING reason{};
    status = TextToUnicode(response.Reason, &reason);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RemoteAddressField address;
    if (!GetRemoteAddressField(record, &address)) {
        status = STATUS_FAMILY_NOT_REPORTED;
    } else {
        const USHORT remotePort = NetToHost16(record->DestinationPort);
        const USHORT localPort = NetToHost16(record->SourcePort);
        const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        {FIELD_NET_LOCAL_PORT, &localPort},
                                        {FIELD_HTTP_STATUS_CODE, &response.Status},
                                        {FIELD_HTTP_REASON, &reason},
                                        address.Field};
        status = ThrowProtocolEvent(1, EVENT_HTTP_RESPONSE, fields, sizeof(fields) / sizeof(fields[0]));
    }
    RtlFreeUnicodeString(&reason);
    return status;
}
