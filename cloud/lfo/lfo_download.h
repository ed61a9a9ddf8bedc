#pragma once
// The large-file download protocol over a TLS connection of its own, and the
// 52-byte "RHDL" header a temporary download file carries so that an
// interrupted download resumes where it stopped. Wire integers are
// big-endian; the file header is little-endian (the host's order).
//
// A download rests on the TLS connection's certificate pinning and on the
// SHA-256 the cloud gave in the request: nothing else authenticates it.

#include <string>

#include "runtime/base/ntstatus.h"
#include "runtime/sync/event.h"

class ISocket;
class IEventBusStopState;

// Anything that fails the file's consistency checks.
inline constexpr NTSTATUS STATUS_LFO_BAD_DATA = STATUS_INVALID_LOCAL_PORT;

inline constexpr USHORT LFOPROTO_REQUEST = 0x9F01;
inline constexpr USHORT LFOPROTO_SUCCESS = 0x9F02;
inline constexpr USHORT LFOPROTO_FAILURE = 0x9F03;
inline constexpr USHORT LFOPROTO_REDIRECT_RESPONSE = 0x9F04;
inline constexpr USHORT LFOPROTO_REQUEST_VERSION = 3;
inline constexpr USHORT LFOPROTO_SUCCESS_VERSION = 2;
inline constexpr ULONG LFOPROTO_REQUEST_FIXED = 86;
inline constexpr ULONG LFOPROTO_SUCCESS_MINIMUM = 54;
inline constexpr ULONG LFOPROTO_SUCCESS_SUBHEADER = 42;
inline constexpr USHORT LFO_FAILURE_INVALID_OFFSET = 1;
inline constexpr USHORT LFO_REDIRECT_MAX_ATTEMPTS = 4;

inline constexpr ULONG LFO_FILE_MAGIC = 0x4C444852; // "RHDL"
inline constexpr USHORT LFO_FILE_VERSION = 1;
inline constexpr ULONG LFO_FILE_HEADER_SIZE = 52;

// Pool tags of downloads.
inline constexpr ULONG QV_TAG_LFO_DOWNLOAD = 1460;

enum : USHORT {
    LFO_STATE_NONE = 0,
    LFO_STATE_RESET = 1,
    LFO_STATE_ACCEPTED = 2,
    LFO_STATE_EXTENDED = 3,
    LFO_STATE_WRITING = 4,
    LFO_STATE_RECEIVED = 5,
};

// The step codes of a download entry (1: nothing failed).
enum : USHORT {
    LFO_DL_OK = 1,
    LFO_DL_POLICY = 512,
    LFO_DL_HASH_SIZE = 513,
    LFO_DL_HEX = 514,
    LFO_DL_TEMP_PATH = 515,
    LFO_DL_TEMP_DIRECTORY = 516,
    LFO_DL_HEADER_GET_POSITION = 517,
    LFO_DL_HEADER_SEEK = 518,
    LFO_DL_HEADER_READ = 519,
    LFO_DL_HEADER_SHORT_READ = 520,
    LFO_DL_HEADER_SEEK_BACK = 521,
    LFO_DL_EXISTING_MAGIC = 522,
    LFO_DL_EXISTING_LENGTH = 523,
    LFO_DL_EXISTING_SEEK = 524,
    LFO_DL_EXISTING_FLAGS = 525,
    LFO_DL_EXISTING_SOURCE_SIZE = 526,
    LFO_DL_CREATE = 527,
    LFO_DL_RESET_SEEK = 528,
    LFO_DL_RESET_TRUNCATE = 529,
    LFO_DL_WRITE_GET_POSITION = 530,
    LFO_DL_WRITE_SEEK = 531,
    LFO_DL_WRITE = 532,
    LFO_DL_WRITE_SHORT = 533,
    LFO_DL_WRITE_SEEK_BACK = 534,
    LFO_DL_CONNECT = 535,
    LFO_DL_SERVER_NAME = 536,
    LFO_DL_SEND = 537,
    LFO_DL_SERVER_BAD_OFFSET = 538,
    LFO_DL_SERVER_FAILURE = 539,
    LFO_DL_RESPONSE = 540,
    LFO_DL_DIGEST = 541,
    LFO_DL_TARGET_DIRECTORY = 542,
    LFO_DL_RENAME = 543,
};

#pragma pack(push, 1)
struct LfoFileHeader {
    ULONG Magic;
    USHORT Version;
    USHORT CompressionFlags;
    ULONG SourceSize;
    UCHAR Sha256[32];
    ULONG DataLength;
    USHORT State;
    USHORT Reserved;
};
#pragma pack(pop)
static_assert(sizeof(LfoFileHeader) == LFO_FILE_HEADER_SIZE);

// What one attempt knows of its download.
struct LfoDownloadState {
    ULONG StartOffset = 0;
    ULONG ExpectedResponseOffset = 0;
    ULONG PayloadSize = 0;
    ULONG SourceSize = 0;
    UCHAR Sha256[32] = {};
    USHORT CompressionFlags = 0;
    BOOLEAN Resume = FALSE;
    ULONG BytesWritten = 0;
    std::string TempPath; // below the install root
};

struct LfoRedirectEndpoint {
    USHORT Port;
    UNICODE_STRING Host; // owned, terminated
};

struct RedirectConfig {
    BOOLEAN Connected;
    USHORT CurrentEndpoint;
    USHORT EndpointCount;
    USHORT ConnectionAttempt; // starts at 1
    USHORT AttemptLimit;      // at most 4
    USHORT DownloadFailures;
    UCHAR Token[16];
    LfoRedirectEndpoint *Endpoints;
};

NTSTATUS AllocateRedirectConfig(USHORT endpointCount, USHORT attemptLimit, RedirectConfig **config);
void FreeRedirectConfig(RedirectConfig *config);

// One attempt's connection: the socket, the bus's stop state (null: never
// stopping), the preemption event of a preemptible download (null: not
// preemptible), the waits, and the bytes a receive delivered beyond what was
// needed.
struct LfoConnection {
    ISocket *Socket = nullptr;
    IEventBusStopState *StopState = nullptr;
    QV_EVENT *Preemption = nullptr;
    LONG64 ReceiveTimeout = -300000000;
    LONG64 SendTimeout = -300000000;
    UCHAR *Leftover = nullptr;
    ULONG LeftoverLength = 0;
};

// The redirect state a response may change (the actor's).
struct LfoRedirectState {
    RedirectConfig *Config = nullptr;
    BOOLEAN OriginFallback = FALSE;
};

NTSTATUS ReceiveLfoExact(LfoConnection *connection, void *buffer, ULONG count);

// The request's bytes: customer and agent ids (16 bytes each, zeros when
// unknown), the state's start offset and flags, the redirect's token and
// attempt, the cloud request id (padded or cut to 16 bytes) and the path.
NTSTATUS BuildLfoGetRequest(PCUNICODE_STRING serverPath, const LfoDownloadState &state, const RedirectConfig *redirect,
                            const SIZED_BUFFER *cloudRequestId, const UCHAR *customerId, const UCHAR *agentId,
                            std::string *request);
// Reads "CU" and "AG" from the settings store and sends the request.
NTSTATUS SendLfoGetRequest(LfoConnection *connection, PCUNICODE_STRING serverPath, const LfoDownloadState &state,
                           const RedirectConfig *redirect, const SIZED_BUFFER *cloudRequestId);

// Reads one response and handles it: SUCCESS into the file, a FAILURE's
// code and text (*failureText freed by the caller with RtlFreeUnicodeString),
// a REDIRECT into redirect->Config.
NTSTATUS HandleLfoResponse(LfoConnection *connection, int fd, LfoDownloadState *state, LfoRedirectState *redirect,
                           PUNICODE_STRING failureText, USHORT *failureCode);

// Opens the temporary file (below the install root) for resume, or creates
// it; *fd is -1 on failure.
NTSTATUS GetLfoFileHeader(const std::string &tempPath, LfoDownloadState *state, int *fd, USHORT *lfoError);
NTSTATUS ReadLfoFileHeader(int fd, LfoFileHeader *header, USHORT *lfoError);
NTSTATUS UpdateLfoFileHeader(int fd, USHORT state, LfoFileHeader *header, USHORT *lfoError);
NTSTATUS ResetDownloadState(int fd, USHORT compressionFlags, USHORT *lfoError);
// Writes one received chunk at the current position and the header after it.
NTSTATUS WriteChunkUpdateHeader(int fd, const UCHAR *bytes, ULONG count, LfoFileHeader *header, ULONG *remaining);
NTSTATUS FinalizeDownloadedFile(int fd, LfoFileHeader *header, LfoDownloadState *state);
NTSTATUS WriteAndTruncateFile(int fd, const UCHAR *buffer, ULONG length);

// SHA-256 of a buffer into digest (32 bytes).
NTSTATUS LfoSha256(const void *data, ULONG length, UCHAR *digest);
