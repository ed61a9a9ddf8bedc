// Messages of the large-file upload protocol and the hello exchange.

#define QV_TRACE_FACILITY 4

#include "cloud/lfo/lfo_upload_protocol.h"

#include <cstring>

#include "runtime/base/trace.h"

namespace {

void PutU16(UCHAR *at, USHORT value)
{
    at[0] = static_cast<UCHAR>(value >> 8);
    at[1] = static_cast<UCHAR>(value);
}
void PutU32(UCHAR *at, ULONG value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<UCHAR>(value >> (24 - 8 * i));
    }
}
void PutU64(UCHAR *at, ULONG64 value)
{
    PutU32(at, static_cast<ULONG>(value >> 32));
    PutU32(at + 4, static_cast<ULONG>(value));
}
USHORT GetU16(const UCHAR *at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }
ULONG GetU32(const UCHAR *at)
{
    return (static_cast<ULONG>(at[0]) << 24) | (static_cast<ULONG>(at[1]) << 16) | (static_cast<ULONG>(at[2]) << 8) |
           at[3];
}
ULONG64 GetU64(const UCHAR *at) { return (static_cast<ULONG64>(GetU32(at)) << 32) | GetU32(at + 4); }

void PutHeader(UCHAR *at, USHORT kind, ULONG length)
{
    PutU16(at, kind);
    PutU16(at + 2, LFO_PROTOCOL_VERSION);
    PutU32(at + 4, length);
}

} // namespace

void LfoBuildHello(const UCHAR customerId[LFO_ID_SIZE], const UCHAR agentId[LFO_ID_SIZE], UCHAR hello[LFO_HELLO_SIZE])
{
    PutHeader(hello, MsgLfoHello, LFO_HELLO_SIZE);
    memcpy(hello + 8, customerId, LFO_ID_SIZE);
    memcpy(hello + 24, agentId, LFO_ID_SIZE);
    PutU32(hello + 40, 8);
}

void LfoBuildUploadRequestHeader(const UCHAR digest[LFO_DIGEST_SIZE], ULONG streamId, LfoUploadFlags flags,
                                 ULONG fileSize, USHORT attempt, ULONG pathBytes,
                                 UCHAR header[LFO_REQUEST_FIXED_SIZE])
{
    PutHeader(header, MsgLfoUploadRequest, LFO_REQUEST_FIXED_SIZE + pathBytes);
    memcpy(header + 8, digest, LFO_DIGEST_SIZE);
    PutU32(header + 40, streamId);
    PutU32(header + 44, flags);
    PutU32(header + 48, fileSize);
    PutU16(header + 52, attempt);
    PutU32(header + 54, 0);
}

void LfoBuildPayloadHeader(ULONG64 uploadId, ULONG streamId, LfoUploadFlags flags, ULONG fileSize, bool checksum,
                           UCHAR header[LFO_PAYLOAD_HEADER_SIZE])
{
    PutHeader(header, MsgLfoPayload, LFO_PAYLOAD_HEADER_SIZE + fileSize + (checksum ? LFO_PAYLOAD_CRC_SIZE : 0));
    PutU64(header + 8, uploadId);
    PutU32(header + 16, streamId);
    PutU32(header + 20, flags);
    PutU32(header + 24, fileSize);
    header[28] = checksum ? 1 : 0;
}

void LfoBuildPayloadTrailer(ULONG crc, UCHAR trailer[LFO_PAYLOAD_CRC_SIZE])
{
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<UCHAR>(crc >> (8 * i));
    }
}

NTSTATUS ParseUploadMessage(LfoUploadMessage *message, const UCHAR *bytes, ULONG count, ULONG *consumed,
                            USHORT *lfoStatus)
{
    ULONG used = 0;
    if (message->Held < LFO_HEADER_SIZE) {
        const ULONG take = LFO_HEADER_SIZE - message->Held < count ? LFO_HEADER_SIZE - message->Held : count;
        memcpy(message->Bytes + message->Held, bytes, take);
        message->Held += take;
        used = take;
        if (message->Held < LFO_HEADER_SIZE) {
            *consumed = used;
            *lfoStatus = LFO_STATUS_INCOMPLETE;
            return STATUS_PENDING;
        }
        message->Kind = GetU16(message->Bytes);
        message->Version = GetU16(message->Bytes + 2);
        message->Length = GetU32(message->Bytes + 4);
        ULONG expected;
        switch (message->Kind) {
        case MsgLfoUploadAccepted:
            expected = LFO_ACCEPTED_SIZE;
            break;
        case MsgLfoUploadRetry:
        case MsgLfoUploadUnneeded:
        case MsgLfoPayloadResult:
            expected = LFO_ANSWER_SIZE;
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Message magic %x invalid.", message->Kind);
            *consumed = used;
            *lfoStatus = LFO_STATUS_MESSAGE_KIND;
            return STATUS_INVALID_FRAME_LENGTH;
        }
        if (message->Length != expected) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Message magic %x size invalid. Claimed: %u, expected: %u.", message->Kind,
                     message->Length, expected);
            *consumed = used;
            *lfoStatus = LFO_STATUS_MESSAGE_LENGTH;
            return STATUS_INVALID_BUFFER_SIZE;
        }
    }
    // The length was checked against the kind, so it fits the buffer.
    const ULONG missing = message->Length - message->Held;
    const ULONG rest = count - used;
    const ULONG take = missing < rest ? missing : rest;
    memcpy(message->Bytes + message->Held, bytes + used, take);
    message->Held += take;
    *consumed = used + take;
    if (message->Held < message->Length) {
        *lfoStatus = LFO_STATUS_INCOMPLETE;
        return STATUS_PENDING;
    }
    *lfoStatus = LFO_STATUS_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS LfoDecodeAnswer(const LfoUploadMessage *message, LfoUploadAnswer *answer, USHORT *lfoStatus)
{
    memset(answer, 0, sizeof(*answer));
    if (message->Version != LFO_PROTOCOL_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received protocol version (%u) != %u", message->Version, LFO_PROTOCOL_VERSION);
        *lfoStatus = LFO_STATUS_MESSAGE_VERSION;
        return STATUS_INVALID_FRAME_LENGTH;
    }
    answer->Kind = message->Kind;
    if (message->Kind == MsgLfoUploadAccepted) {
        answer->UploadId = GetU64(message->Bytes + 8);
        answer->StreamId = GetU32(message->Bytes + 16);
        answer->Kept = GetU32(message->Bytes + 20);
        answer->Flags = GetU32(message->Bytes + 24);
    } else {
        answer->StreamId = GetU32(message->Bytes + 8);
        answer->Value = GetU32(message->Bytes + 12);
    }
    *lfoStatus = LFO_STATUS_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS LfoExchangeHello(ISocket *socket, const UCHAR hello[LFO_HELLO_SIZE], const int *cancel, LONG64 sendTimeout,
                          LONG64 receiveTimeout, USHORT *lfoStatus)
{
    LONG64 timeout = sendTimeout;
    NTSTATUS status = socket->Send(hello, LFO_HELLO_SIZE, cancel, &timeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "socket->Send failed: %!STATUS!", status);
        *lfoStatus = LFO_STATUS_HELLO_SEND;
        return status;
    }
    UCHAR answer[LFO_HELLO_RESPONSE_SIZE];
    ULONG held = 0;
    ULONG total = 0;
    // Bytes after the first 8 in the same read are a fault of the peer: the
    // answer must be exactly 8 bytes.
    while (held < LFO_HELLO_RESPONSE_SIZE) {
        UCHAR *data = nullptr;
        ULONG length = 0;
        status = socket->Receive(&data, &length);
        if (status == STATUS_PENDING) {
            LONG64 wait = receiveTimeout;
            status = socket->WaitForReceive(cancel, &wait);
            if (status == STATUS_TIMEOUT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "WaitForReceive timed out.");
                *lfoStatus = LFO_STATUS_HELLO_TIMEOUT;
                return STATUS_IO_TIMEOUT;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "WaitForReceive failed: %!STATUS!", status);
                *lfoStatus = LFO_STATUS_HELLO_RECEIVE;
                return status;
            }
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Receive error on initial connection: %!STATUS!", status);
            *lfoStatus = LFO_STATUS_HELLO_RECEIVE;
            return status;
        }
        if (length == 0) {
            // The peer closed before the answer was complete.
            break;
        }
        const ULONG take = LFO_HELLO_RESPONSE_SIZE - held < length ? LFO_HELLO_RESPONSE_SIZE - held : length;
        memcpy(answer + held, data, take);
        held += take;
        total += length;
    }
    if (total != LFO_HELLO_RESPONSE_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Response length %d != expected %d.", static_cast<int>(total),
                 static_cast<int>(LFO_HELLO_RESPONSE_SIZE));
        *lfoStatus = LFO_STATUS_HELLO_LENGTH;
        return STATUS_INVALID_FRAME_LENGTH;
    }
    const USHORT kind = GetU16(answer);
    const USHORT version = GetU16(answer + 2);
    if (kind != MsgLfoHelloResponse || version != LFO_PROTOCOL_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Magic,Version: (%x,%x) != (%x,%x)", kind, version, MsgLfoHelloResponse,
                 LFO_PROTOCOL_VERSION);
        *lfoStatus = LFO_STATUS_HELLO_KIND;
        return STATUS_INVALID_FRAME_LENGTH;
    }
    *lfoStatus = LFO_STATUS_NONE;
    return STATUS_SUCCESS;
}
