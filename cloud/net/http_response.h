#pragma once
// Reads one HTTP/1.x response from a connected ISocket: the header, then the
// body by Content-Length (at most 32,768 bytes) or by chunked coding (at most
// 1 MiB); compressed codings are refused.

#include "cloud/net/socket.h"

inline constexpr ULONG HTTP_MAX_CONTENT_LENGTH = 32768;
inline constexpr ULONG HTTP_MAX_CHUNK_SIZE = 0x100000;
inline constexpr ULONG HTTP_MAX_BUFFER = 0x100000;
// The header, blank line included; the responses read here carry a few
// hundred bytes of it.
inline constexpr ULONG HTTP_MAX_HEADER = 65536;

// socket: a pointer to the ISocket pointer; timeout: null for no limit, else
// the budget of the whole call, time between waits included (the caller's
// value is not changed). The body (tag QV_TAG_HTTP_RESPONSE,
// zero-terminated, the terminator not counted) is the caller's. All three
// results are cleared on entry and set only on success.
NTSTATUS RecvHTTPResponse(ISocket **socket, const LONG64 *timeout, UCHAR **body, ULONG *bodyLength,
                          ULONG *statusCode);

// One Receive, waiting while nothing is available.
NTSTATUS ReceiveSome(ISocket *socket, LONG64 *timeout, UCHAR **data, ULONG *length);
// Appends count bytes to a zero-terminated buffer whose recorded length
// counts the terminator (0 for an empty buffer).
NTSTATUS AppendToBuffer(UCHAR **buffer, ULONG *length, const UCHAR *data, ULONG count);
// Case-insensitive search; starts stop at end (when given) or the text's
// terminator; a match may run past end.
const char *FindTextNoCase(const char *text, const char *needle, const char *end);
