#pragma once
// The DNS event actor's two parsers of the DNS wire format: a strict
// request parser over the questions of a query, and a response parser over
// the header, the first question and all answers. Both compare every bound
// with the message length before they read and never copy the message.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG DNS_NAME_BUFFER = 255;
inline constexpr ULONG DNS_MAX_RESPONSE = 1232;
inline constexpr ULONG DNS_MAX_REQUEST = 512;

class DnsRequestParser {
public:
    explicit DnsRequestParser(const SIZED_BUFFER *message) : m_Message(message) {}
    // One question per call, from *offset (0 on the first call); *count
    // counts the questions read. STATUS_MORE_ENTRIES (0x105) when more
    // follow. name holds DNS_NAME_BUFFER bytes, NUL-terminated.
    NTSTATUS ParseRequest(ULONG *offset, ULONG *count, USHORT *type, USHORT *dnsClass, char *name, ULONG *nameLength);
    NTSTATUS ParseName(ULONG *offset, char *name, ULONG *nameLength, USHORT *type, USHORT *dnsClass);

private:
    const SIZED_BUFFER *m_Message;
};

enum DnsParseCode : ULONG {
    DNS_PARSE_OK = 0,
    DNS_PARSE_NOT_RESPONSE = 1,
    DNS_PARSE_NO_QUESTION = 2,
    DNS_PARSE_NO_ANSWERS = 3,
    DNS_PARSE_NO_DATA = 4,
    DNS_PARSE_BAD_LENGTH = 5,
    DNS_PARSE_BAD_POINTER = 6,
    DNS_PARSE_POINTER_DEPTH = 7,
    DNS_PARSE_BAD_LABEL = 8,
    DNS_PARSE_ERROR_RCODE = 10,
    DNS_PARSE_ANSWERS_CUT = 11,
};

enum DnsResultString : ULONG {
    DNS_STRING_QUESTION = 0,
    DNS_STRING_A,
    DNS_STRING_AAAA,
    DNS_STRING_CNAME,
    DNS_STRING_MX,
    DNS_STRING_NS,
    DNS_STRING_PTR,
    DNS_STRING_TXT,
    DNS_STRING_COUNT
};

// Strings are empty (no buffer) or own a buffer freed by FreeDnsParseResult.
struct DnsParseResult {
    ULONG Code = DNS_PARSE_NO_DATA;
    UNICODE_STRING Strings[DNS_STRING_COUNT] = {};
    USHORT QType = 0;
    ULONG RCode = 0;
};

DnsParseResult ParseDnsResponse(const char *separator, const SIZED_BUFFER *message);
void FreeDnsParseResult(DnsParseResult *result);
// One name at *offset into name (DNS_NAME_BUFFER bytes): with the MX
// preference printed first, and with a '.' after every label when asked.
ULONG ParseDnsDomainName(const SIZED_BUFFER *message, ULONG *offset, char *name, bool withPreference,
                         bool trailingDots);
