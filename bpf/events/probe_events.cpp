// SSH client authentication, the PHP interpreter probes and the
// attack-surface probe's inbound HTTP requests.

#define QV_TRACE_FACILITY 2
#include <arpa/inet.h>
#include <string.h>

#include "bpf/events/decoder_context.h"
#include "bpf/events/module_events.h"
#include "bpf/events/module_events_internal.h"
#include "bpf/protocols/ssh_conn.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/event_throw.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/tls_library.h"

namespace {

struct OwnedText {
    UNICODE_STRING Text{};
    ~OwnedText()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
};

// The bytes as UTF-16; bytes that are not UTF-8 become hexadecimal digits.
NTSTATUS Convert(const void *bytes, ULONG length, OwnedText *out)
{
    return Utf8ToUnicodeStringOrHex(&out->Text, bytes, length);
}

struct PhpStringKind {
    USHORT Tlv;
    USHORT Field;
    ULONG Event;
    bool Eval;
};

NTSTATUS HandlePhpString(IBpfDecoderContext *sensor, const void *payload, ULONG64 payloadSize,
                         const PhpStringKind &kind)
{
    constexpr ULONG64 fixedSize = sizeof(sarnel_msg_php_string_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < fixedSize) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_php_string_t message{};
    memcpy(reinterpret_cast<UCHAR *>(&message) + sizeof(message.header), payload, fixedSize);
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + fixedSize;
    ULONG64 remaining = message.tlv_size < payloadSize - fixedSize ? message.tlv_size : payloadSize - fixedSize;

    const void *value = nullptr;
    ULONG64 length = 0;
    NTSTATUS status = ReadExpectedTlv(kind.Tlv, &cursor, &length, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        if (kind.Eval) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get php eval string from TLV: %!STATUS!", status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get php base64 decode string from TLV: %!STATUS!", status);
        }
        return status;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    OwnedText text;
    status = Convert(value, static_cast<ULONG>(length - 1), &text);
    if (!NT_SUCCESS(status)) {
        if (kind.Eval) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to transcode php eval string: %!STATUS!", status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to transcode base64 decoded string");
        }
        return status;
    }
    OwnedText path;
    status = ReadExpectedTlv(TLV_FS_PATH, &cursor, &length, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get php script path from TLV: %!STATUS!", status);
    } else if (length == 0) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = Convert(value, static_cast<ULONG>(length - 1), &path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to transcode php script file path: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get PHP file path from TLV: %!STATUS!", status);
        return status;
    }
    const ULONG64 time = UnixNsToFileTime(message.timestamp);
    const DecoderField fields[] = {
        {FIELD_CONTEXT_PROCESS_ID, &message.upid},
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {kind.Field, &text.Text},
        {FIELD_CONFIGURATION_NAME, &path.Text},
    };
    return ThrowModuleFamilyEvent(sensor, THROW_EVENT_QUEUED, kind.Event, fields, 4);
}

} // namespace

// ---- PHP -------------------------------------------------------------------------------

NTSTATUS HandlePhpExecuteScriptMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize,
                                       ULONG)
{
    constexpr ULONG64 fixedSize = sizeof(sarnel_msg_php_execute_script_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < fixedSize) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_php_execute_script_t message{};
    memcpy(reinterpret_cast<UCHAR *>(&message) + sizeof(message.header), payload, fixedSize);
    if (message.path_size == 0) {
        return STATUS_SUCCESS;
    }
    // The path must lie inside the record.
    if (message.path_size > payloadSize - fixedSize || message.path_size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Php script path of %llu bytes past the record's %llu",
                 static_cast<unsigned long long>(message.path_size),
                 static_cast<unsigned long long>(payloadSize - fixedSize));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const auto *path = static_cast<const UCHAR *>(payload) + fixedSize;
    OwnedText text;
    const NTSTATUS status = Convert(path, static_cast<ULONG>(message.path_size - 1), &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to transcode php script path string: %!STATUS!", status);
        return status;
    }
    const ULONG64 time = UnixNsToFileTime(message.timestamp);
    const SIZED_BUFFER raw{static_cast<ULONG>(message.path_size), const_cast<PUCHAR>(path)};
    const LONG64 pid = static_cast<LONG>(message.tgid);
    const DecoderField fields[] = {
        {FIELD_CONTEXT_PROCESS_ID, &message.upid},
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_RAW_IMAGE_FILE_NAME, &raw},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &message.mnt_ns_id},
        {FIELD_RAW_PROCESS_ID, &pid},
        {FIELD_REAL_USER_ID, &message.uid},
        {FIELD_REAL_GROUP_ID, &message.gid},
    };
    return ThrowModuleFamilyEvent(sensor, THROW_EVENT_QUEUED, EVENT_PHP_SCRIPT_EXECUTED, fields, 8);
}

NTSTATUS HandlePhpEvalStringMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    return HandlePhpString(sensor, payload, payloadSize,
                           {TLV_PHP_EVAL_STRING, FIELD_PHP_EVALUATED_STRING, EVENT_PHP_STRING_EVALUATED, true});
}

NTSTATUS HandlePhpBase64DecodeMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize,
                                      ULONG)
{
    return HandlePhpString(sensor, payload, payloadSize,
                           {TLV_PHP_BASE64_DECODE_STRING, FIELD_PHP_DECODED_STRING, EVENT_PHP_BASE64_DECODED, false});
}

// ---- Inbound HTTP ----------------------------------------------------------------------

NTSTATUS HandleSurfaceExtractionMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize,
                                        ULONG)
{
    constexpr ULONG64 fixedSize = sizeof(sarnel_msg_surface_probe_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < fixedSize) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_surface_probe_t message{};
    memcpy(reinterpret_cast<UCHAR *>(&message) + sizeof(message.header), payload, fixedSize);
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + fixedSize;
    ULONG64 remaining = message.tlv_size < payloadSize - fixedSize ? message.tlv_size : payloadSize - fixedSize;

    const void *startLine = nullptr;
    ULONG64 startLength = 0;
    if (!NT_SUCCESS(ReadExpectedTlv(TLV_HTTP_REQUEST_START_LINE, &cursor, &startLength, &startLine, &remaining))) {
        startLine = nullptr;
        startLength = 0;
    }
    const void *headers = nullptr;
    ULONG64 headersLength = 0;
    NTSTATUS status = ReadExpectedTlv(TLV_HTTP_HEADERS, &cursor, &headersLength, &headers, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No TLV_HTTP_HEADERS TLV in BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(remaining), status);
        return status;
    }
    OwnedText headerText;
    status = Convert(headers, static_cast<ULONG>(headersLength), &headerText);
    if (!NT_SUCCESS(status)) {
        // The length only: the header bytes come from the network.
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! converting HTTP headers of %llu bytes", status,
                 static_cast<unsigned long long>(headersLength));
        return status;
    }
    const ULONG64 time = UnixNsToFileTime(message.time_ns);
    const SIZED_BUFFER start{static_cast<ULONG>(startLength),
                             const_cast<PUCHAR>(static_cast<const UCHAR *>(startLine))};
    const DecoderField fields[] = {
        {FIELD_CONTEXT_PROCESS_ID, &message.upid},
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_HTTP_REQUEST_START_LINE, &start},
        {FIELD_HTTP_HEADER_LINES, &headerText.Text},
    };
    return ThrowModuleFamilyEvent(sensor, THROW_EVENT_QUEUED, EVENT_INBOUND_HTTP_REQUEST_SEEN, fields, 4);
}

// ---- SSH -------------------------------------------------------------------------------

NTSTATUS HandleSshConnMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    SshConnRecord record{};
    NTSTATUS status = ParseSshConnRecord(payload, payloadSize, &record);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string fingerprints;
    if (record.KeyCount != 0) {
        status = FormatSshFingerprints(record, g_TlsFunctions.EVP_EncodeBlock, &fingerprints);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    OwnedText user;
    OwnedText server;
    OwnedText client;
    if (!NT_SUCCESS(status = Convert(record.UserName, record.UserNameLength, &user))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to encode username: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = Convert(record.ServerVersion, record.ServerVersionLength, &server))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to encode server version string: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = Convert(record.ClientVersion, record.ClientVersionLength, &client))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to encode client version string: %!STATUS!", status);
    }
    const sarnel_msg_ssh_conn_t &fixed = record.Fixed;
    const USHORT family = fixed.family;
    ULONG local4 = 0;
    ULONG remote4 = 0;
    memcpy(&local4, fixed.tuple.addrs, 4);
    memcpy(&remote4, fixed.tuple.addrs + 4, 4);
    local4 = ntohl(local4);
    remote4 = ntohl(remote4);
    const SIZED_BUFFER local6{16, const_cast<PUCHAR>(fixed.tuple.addrs + 4)};
    const SIZED_BUFFER remote6{16, const_cast<PUCHAR>(fixed.tuple.addrs + 20)};
    const USHORT localPort = ntohs(fixed.tuple.sport);
    const USHORT remotePort = ntohs(fixed.tuple.dport);
    const ULONG64 time = UnixNsToFileTime(fixed.timestamp);
    const USHORT flags = record.Flags;
    const USHORT offered = fixed.keys_offered;
    const SIZED_BUFFER hassh{16, record.Hassh};
    UNICODE_STRING fingerprintText{static_cast<USHORT>(fingerprints.size() * 2),
                                   static_cast<USHORT>(fingerprints.size() * 2), fingerprints.data()};
    ULONG uid = 0;
    ULONG gid = 0;
    bool resolved = false;
    if (sensor != nullptr && record.UserNameLength < 256) {
        char name[256];
        memcpy(name, record.UserName, record.UserNameLength);
        name[record.UserNameLength] = '\0';
        resolved = NT_SUCCESS(sensor->ResolveUserName(name, &uid, &gid));
    }
    const bool v4 = family == 2;
    const bool v6 = family == 10;
    const DecoderField fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &fixed.upid},
        {FIELD_SOCKET_FAMILY, &family},
        {v4 ? FIELD_NET_LOCAL_ADDRESS_IP4 : FIELD_NET_LOCAL_ADDRESS_IP6,
         v4 ? static_cast<const void *>(&local4) : (v6 ? &local6 : nullptr)},
        {v4 ? FIELD_NET_REMOTE_ADDRESS_IP4 : FIELD_NET_REMOTE_ADDRESS_IP6,
         v4 ? static_cast<const void *>(&remote4) : (v6 ? &remote6 : nullptr)},
        {FIELD_NET_LOCAL_PORT, &localPort},
        {FIELD_NET_REMOTE_PORT, &remotePort},
        {FIELD_USER_NAME, &user.Text},
        {FIELD_SSH_FLAGS, &flags},
        {FIELD_SSH_CLIENT_HASSH, &hassh},
        {FIELD_SSH_CLIENT_VERSION, &client.Text},
        {FIELD_SSH_SERVER_VERSION, &server.Text},
        {FIELD_SSH_SESSION_ID, &fixed.ssh_session_id},
        {FIELD_SSH_KEYS_OFFERED, &offered},
        {FIELD_SSH_KEY_FINGERPRINTS, record.KeyCount != 0 ? &fingerprintText : nullptr},
        {FIELD_SSH_SESSION_PROCESS_UPID, &fixed.session_upid},
        {FIELD_USER_ID, resolved ? &uid : nullptr},
        {FIELD_GROUP_ID, resolved ? &gid : nullptr},
    };
    status = ThrowModuleFamilyEvent(sensor, THROW_EVENT_QUEUED, EVENT_SSH_CLIENT_AUTHENTICATED, fields, 18);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw SSHClientAuthenticated event: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}
