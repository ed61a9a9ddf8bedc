#pragma once
// The large-file upload protocol: one TLS connection of its own to the
// cloud endpoint carries many uploads, each a stream with a 32-bit id the
// sensor picks. Every message starts with an 8-byte big-endian header
// (kind, version 1, total length); the CRC-32 after the payload content is
// the one little-endian field. This file builds the messages, assembles the
// cloud's answers from received bytes and runs the hello exchange; when each
// message is sent belongs to the upload actor.

#include "cloud/net/socket.h"
#include "runtime/base/ntstatus.h"

// Message kinds.
inline constexpr USHORT MsgLfoHello = 0x3E01;
inline constexpr USHORT MsgLfoHelloResponse = 0x3E02;
inline constexpr USHORT MsgLfoUploadRequest = 0x3E03;
inline constexpr USHORT MsgLfoUploadAccepted = 0x3E04;
inline constexpr USHORT MsgLfoUploadRetry = 0x3E05;
inline constexpr USHORT MsgLfoUploadUnneeded = 0x3E06;
inline constexpr USHORT MsgLfoPayload = 0x3E07;
inline constexpr USHORT MsgLfoPayloadResult = 0x3E08;
inline constexpr USHORT LFO_PROTOCOL_VERSION = 1;

// Sizes.
inline constexpr ULONG LFO_HEADER_SIZE = 8;
inline constexpr ULONG LFO_HELLO_SIZE = 44;
inline constexpr ULONG LFO_HELLO_RESPONSE_SIZE = 8;
inline constexpr ULONG LFO_REQUEST_FIXED_SIZE = 58; // then the UTF-8 path
inline constexpr ULONG LFO_ACCEPTED_SIZE = 28;
inline constexpr ULONG LFO_ANSWER_SIZE = 16; // retry, unneeded, payload result
inline constexpr ULONG LFO_PAYLOAD_HEADER_SIZE = 29;
inline constexpr ULONG LFO_PAYLOAD_CRC_SIZE = 4;
inline constexpr ULONG LFO_PAYLOAD_CHUNK_SIZE = 65536;
inline constexpr ULONG LFO_ID_SIZE = 16; // customer and agent ids
inline constexpr ULONG LFO_DIGEST_SIZE = 32;

// LfoUploadFlags: a value the requester chooses; the reason bits the cloud
// must echo, and the value naming a quarantined file.
using LfoUploadFlags = ULONG;
inline constexpr LfoUploadFlags LFO_UPLOAD_REASON_BITS = 0x15;
inline constexpr LfoUploadFlags LFO_UPLOAD_FLAGS_QUARANTINE = 2;

// LFO status codes: where an upload step failed (event field 1060).
enum : USHORT {
    LFO_STATUS_NONE = 0,
    LFO_STATUS_WAIT_FAILED = 1,
    LFO_STATUS_IDLE_CLOSE = 2,
    LFO_STATUS_SOCKET_CREATE = 16,
    LFO_STATUS_IDS_UNREADABLE = 17,
    LFO_STATUS_ENDPOINT_INTERFACE = 18,
    LFO_STATUS_ENDPOINT = 19,
    LFO_STATUS_CONNECT = 20,
    LFO_STATUS_HELLO_SEND = 21,
    LFO_STATUS_HELLO_RECEIVE = 22,
    LFO_STATUS_HELLO_TIMEOUT = 23,
    LFO_STATUS_HELLO_LENGTH = 24,
    LFO_STATUS_HELLO_KIND = 25,
    LFO_STATUS_RECEIVE = 32,
    LFO_STATUS_MESSAGE_LENGTH = 34,
    LFO_STATUS_MESSAGE_KIND = 35,
    LFO_STATUS_MESSAGE_VERSION = 36,
    LFO_STATUS_NO_STREAM = 37,
    LFO_STATUS_STREAM_STATE = 38,
    LFO_STATUS_PAYLOAD_REFUSED = 39,
    LFO_STATUS_REASON_BITS = 40,
    LFO_STATUS_INCOMPLETE = 41,
    LFO_STATUS_REQUEST_NOT_FOUND = 64,
    LFO_STATUS_REQUEST_HASH = 65,
    LFO_STATUS_REQUEST_OPEN = 66,
    LFO_STATUS_REQUEST_TOO_LARGE = 67,
    LFO_STATUS_REQUEST_PATH_LONG = 68,
    LFO_STATUS_REQUEST_ALLOC = 69,
    LFO_STATUS_REQUEST_UTF8 = 70,
    LFO_STATUS_REQUEST_SEND = 71,
    LFO_STATUS_QUARANTINE_LIST = 72,
    LFO_STATUS_QUARANTINE_MISSING = 73,
    LFO_STATUS_QUARANTINE_OPEN = 74,
    LFO_STATUS_QUARANTINE_HEADER = 75,
    LFO_STATUS_QUARANTINE_EMPTY = 76,
    LFO_STATUS_QUARANTINE_PATH = 77,
    LFO_STATUS_PAYLOAD_NOT_FOUND = 80,
    LFO_STATUS_PAYLOAD_OPEN = 81,
    LFO_STATUS_PAYLOAD_SIZE_CHANGED = 82,
    LFO_STATUS_PAYLOAD_ALLOC = 83,
    LFO_STATUS_PAYLOAD_TOO_LARGE = 84,
    LFO_STATUS_PAYLOAD_HEADER_SEND = 85,
    LFO_STATUS_PAYLOAD_READ = 86,
    LFO_STATUS_PAYLOAD_DATA_SEND = 87,
    LFO_STATUS_PAYLOAD_CRC_SEND = 88,
};

// One answer of the cloud as it is assembled: the header and up to 20 body
// bytes. Held counts the bytes so far; Kind, Version and Length are in host
// order once the header is complete.
struct LfoUploadMessage {
    UCHAR Bytes[LFO_ACCEPTED_SIZE];
    ULONG Held;
    USHORT Kind;
    USHORT Version;
    ULONG Length;
};

// A complete answer's fields (those its kind does not carry are 0).
struct LfoUploadAnswer {
    USHORT Kind;
    ULONG StreamId;
    ULONG64 UploadId; // accepted
    ULONG Kept;       // accepted: kept with the upload, not interpreted
    LfoUploadFlags Flags; // accepted: the flags as the cloud sees them
    ULONG Value;      // retry: delay; unneeded: reason; payload result: result
};

// Writes the 44-byte hello.
void LfoBuildHello(const UCHAR customerId[LFO_ID_SIZE], const UCHAR agentId[LFO_ID_SIZE],
                   UCHAR hello[LFO_HELLO_SIZE]);

// Writes the request's fixed 58 bytes for a path of pathBytes UTF-8 bytes
// (the caller copies the path behind them).
void LfoBuildUploadRequestHeader(const UCHAR digest[LFO_DIGEST_SIZE], ULONG streamId, LfoUploadFlags flags,
                                 ULONG fileSize, USHORT attempt, ULONG pathBytes, UCHAR header[LFO_REQUEST_FIXED_SIZE]);

// Writes the payload's 29-byte header; the length covers the content and,
// with the checksum flag, the 4 CRC bytes.
void LfoBuildPayloadHeader(ULONG64 uploadId, ULONG streamId, LfoUploadFlags flags, ULONG fileSize, bool checksum,
                           UCHAR header[LFO_PAYLOAD_HEADER_SIZE]);

// The little-endian CRC-32 trailer.
void LfoBuildPayloadTrailer(ULONG crc, UCHAR trailer[LFO_PAYLOAD_CRC_SIZE]);

// Adds received bytes to the message being assembled. *consumed is how many
// of the offered bytes were taken, so the caller goes on with the rest of
// the same buffer. STATUS_SUCCESS when the message is complete;
// STATUS_PENDING (LFO status 41) while it is not; an
// unknown kind fails with STATUS_INVALID_FRAME_LENGTH (35), a length that
// does not fit the kind with STATUS_INVALID_BUFFER_SIZE (34). *lfoStatus
// gets the code of the outcome; a failure means the connection is to close.
NTSTATUS ParseUploadMessage(LfoUploadMessage *message, const UCHAR *bytes, ULONG count, ULONG *consumed,
                            USHORT *lfoStatus);

// The fields of a complete message; a version other than 1 fails with
// STATUS_INVALID_FRAME_LENGTH (LFO status 36).
NTSTATUS LfoDecodeAnswer(const LfoUploadMessage *message, LfoUploadAnswer *answer, USHORT *lfoStatus);

// Sends the hello on a connected socket and reads its answer: exactly 8
// bytes of kind 0x3E02, version 1. Sends and each wait use the time-out
// (relative, 100-ns units) and the cancellation descriptor. *lfoStatus gets
// the code of a failure (21 to 25), 0 on success.
NTSTATUS LfoExchangeHello(ISocket *socket, const UCHAR hello[LFO_HELLO_SIZE], const int *cancel,
                          LONG64 sendTimeout, LONG64 receiveTimeout, USHORT *lfoStatus);
