#pragma once
// What every application-protocol decoder shares: the captured-data record
// the network handler builds for one call, the decoders' status values, the
// counted text views and line walk of the text protocols, and the one way
// the decoders throw their events.
//
// Every decoder reads bytes a remote peer or a local process chose: each
// length is checked against the capture before it is used, and a message
// that is not well formed gives one status and no event.

#include <cstddef>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IThrowEvent;

// One capture, valid only during the decoder call. Ports and addresses are
// in network byte order; the source is the local end.
struct NetworkDataRecord {
    ULONG64 Timestamp; // 100-ns units since 1601
    const UCHAR *Payload;
    ULONG64 PayloadLength;
    ULONG Family;
    USHORT SourcePort;
    USHORT DestinationPort;
    UCHAR Protocol;
    UCHAR Direction;
    ULONG RawSocket;
    UCHAR SourceAddress[16];
    UCHAR DestinationAddress[16];
    UCHAR IcmpType;
    UCHAR IcmpCode;
    ULONG IcmpHeaderSize;
};

using ApplicationDecoder = NTSTATUS (*)(const NetworkDataRecord *record, ULONG64 upid);

struct ApplicationProtocol {
    const char *Name;
    ApplicationDecoder Decoder;
};
inline constexpr ULONG APPLICATION_PROTOCOL_COUNT = 10;
// Indexed by net_app_proto_t.
const ApplicationProtocol *GetApplicationProtocolTable();

inline constexpr UCHAR IPPROTO_NUMBER_ICMP = 1;
inline constexpr UCHAR IPPROTO_NUMBER_TCP = 6;
inline constexpr UCHAR IPPROTO_NUMBER_UDP = 17;
inline constexpr UCHAR IPPROTO_NUMBER_ICMPV6 = 58;
inline constexpr ULONG ADDRESS_FAMILY_INET = 2;
inline constexpr ULONG ADDRESS_FAMILY_INET6 = 10;

// Decoder results besides success.
inline constexpr NTSTATUS STATUS_WRONG_TRANSPORT = STATUS_INVALID_PARAMETER;           // 0xC000000D
inline constexpr NTSTATUS STATUS_NOT_THIS_PROTOCOL = STATUS_INVALID_LOCAL_PORT;        // 0xC000090B
// Captured data of a family no event reports.
inline constexpr NTSTATUS STATUS_FAMILY_NOT_REPORTED = QV_NTSTATUS(0xC000A013);

// The throw service the decoders use: the event source's, installed when it
// starts; tests put their own. Null throws nothing (STATUS_NOT_SUPPORTED).
void SetProtocolThrower(IThrowEvent *thrower);
IThrowEvent *GetProtocolThrower();

// A view into the payload; tokens of the counted texts are at most 65,535
// bytes (kMaxToken).
inline constexpr ULONG kMaxToken = 0xFFFF;
struct TextView {
    const char *Data = nullptr;
    ULONG Length = 0;

    bool Empty() const { return Length == 0; }
};

// Removes leading and trailing blanks (0x20 only).
TextView TrimBlanks(TextView text);
// The text before the first blank and the rest after it; false when the
// text has no blank (then *head is the whole text and *tail empty).
bool SplitAtBlank(TextView text, TextView *head, TextView *tail);
bool EqualsIgnoreCase(TextView text, const char *word);

// Walks CR LF separated lines; a payload without CR LF is one line and a
// last line without its CR LF counts as complete.
class LineWalker {
public:
    LineWalker(const UCHAR *data, ULONG64 length);
    // False at the end of the payload.
    bool Next(TextView *line);
    bool AtEnd() const { return m_At >= m_Length; }

private:
    const char *m_Data;
    ULONG64 m_Length;
    ULONG64 m_At = 0;
};

// One field of a decoder's event: null leaves it out.
struct ProtocolField {
    USHORT Id;
    const void *Value;
};
// Throws through the installed service with the given mode.
NTSTATUS ThrowProtocolEvent(LONG mode, ULONG eventId, const ProtocolField *fields, ULONG count);

// UTF-16 copy of UTF-8 text (free with RtlFreeUnicodeString); empty text
// gives an empty string.
NTSTATUS TextToUnicode(TextView text, UNICODE_STRING *out);

// The remote address field of the record's family: 172 with the IPv4
// address as a host-order number, 174 with the 16 IPv6 bytes.
struct RemoteAddressField {
    ULONG Ip4 = 0;
    SIZED_BUFFER Ip6{};
    ProtocolField Field{0, nullptr};
};
// False for a family other than IPv4 or IPv6.
bool GetRemoteAddressField(const NetworkDataRecord *record, RemoteAddressField *out);

USHORT NetToHost16(USHORT value);
ULONG NetToHost32(ULONG value);
