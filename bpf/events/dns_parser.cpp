// DNS request and response parsers.

#define QV_TRACE_FACILITY 2
#include "bpf/events/dns_parser.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kMaxPointers = 9;
constexpr USHORT kTypeA = 1;
constexpr USHORT kTypeNs = 2;
constexpr USHORT kTypeCname = 5;
constexpr USHORT kTypePtr = 12;
constexpr USHORT kTypeMx = 15;
constexpr USHORT kTypeTxt = 16;
constexpr USHORT kTypeAaaa = 28;
constexpr USHORT kClassIn = 1;
constexpr ULONG kMaxAnswersKept = 512;

USHORT Be16(const UCHAR *at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }
ULONG Be32(const UCHAR *at) { return (ULONG{at[0]} << 24) | (ULONG{at[1]} << 16) | (ULONG{at[2]} << 8) | at[3]; }

struct Header {
    bool Response;
    ULONG RCode;
    USHORT QdCount;
    USHORT AnCount;
    USHORT NsCount;
};
Header ReadHeader(const UCHAR *m)
{
    return Header{(m[2] & 0x80) != 0, ULONG{m[3] & 0x0Fu}, Be16(m + 4), Be16(m + 6), Be16(m + 8)};
}

// A question of the response: the name, then type and class.
ULONG ParseQuestion(const SIZED_BUFFER *message, ULONG *offset, char *name, USHORT *type)
{
    if (message->Size < 13) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse question section", message->Size);
        return DNS_PARSE_BAD_LENGTH;
    }
    const ULONG code = ParseDnsDomainName(message, offset, name, false, false);
    if (code != DNS_PARSE_OK) {
        return code;
    }
    if (*offset > message->Size || message->Size - *offset < 4) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse with offset of %x", message->Size, *offset);
        return DNS_PARSE_BAD_LENGTH;
    }
    *type = Be16(message->Data + *offset);
    *offset += 4;
    return DNS_PARSE_OK;
}

struct Answer {
    char Owner[DNS_NAME_BUFFER];
    USHORT Type;
    USHORT Class;
    ULONG Ttl;
    ULONG RData; // offset in the message
    USHORT RDLength;
    UCHAR TextLength;
};

ULONG ParseAnswer(const SIZED_BUFFER *message, ULONG *offset, Answer *answer)
{
    if (message->Size < 13) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse answer section", message->Size);
        return DNS_PARSE_BAD_LENGTH;
    }
    const ULONG code = ParseDnsDomainName(message, offset, answer->Owner, false, false);
    if (code != DNS_PARSE_OK) {
        return code;
    }
    if (*offset > message->Size || message->Size - *offset < 10) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse answer section", message->Size);
        return DNS_PARSE_BAD_LENGTH;
    }
    const UCHAR *at = message->Data + *offset;
    answer->Type = Be16(at);
    answer->Class = Be16(at + 2);
    answer->Ttl = Be32(at + 4);
    answer->RDLength = Be16(at + 8);
    answer->RData = *offset + 10;
    answer->TextLength = 0;
    if (answer->Type == kTypeTxt) {
        if (answer->RData >= message->Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient DNS buffer size (%xh) to parse TXT answer", message->Size);
            return DNS_PARSE_BAD_LENGTH;
        }
        answer->TextLength = message->Data[answer->RData];
    }
    if (answer->Type != kTypeCname && ULONG64{answer->RData} + answer->RDLength > message->Size) {
        return DNS_PARSE_BAD_LENGTH;
    }
    *offset = answer->RData + answer->RDLength;
    return DNS_PARSE_OK;
}

// The text of an answer of class IN; false when it has none.
bool FormatAnswer(const SIZED_BUFFER *message, const Answer &answer, std::string *text)
{
    const UCHAR *rdata = message->Data + (answer.RData < message->Size ? answer.RData : 0);
    auto nameAt = [&](const char *what, bool preference, bool dots) {
        if (answer.RDLength == 0) {
            return false;
        }
        if (answer.RData < 12 || answer.RData >= message->Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, what, static_cast<unsigned long long>(answer.RData));
            return false;
        }
        char name[DNS_NAME_BUFFER];
        ULONG offset = answer.RData;
        if (ParseDnsDomainName(message, &offset, name, preference, dots) != DNS_PARSE_OK) {
            return false;
        }
        *text = name;
        return true;
    };
    switch (answer.Type) {
    case kTypeA: {
        char address[16];
        if (answer.RDLength <= 3 || inet_ntop(AF_INET, rdata, address, sizeof(address)) == nullptr) {
            return false;
        }
        *text = address;
        return true;
    }
    case kTypeAaaa: {
        char address[46];
        if (answer.RDLength <= 15 || inet_ntop(AF_INET6, rdata, address, sizeof(address)) == nullptr) {
            return false;
        }
        *text = address;
        return true;
    }
    case kTypeCname:
        return nameAt("Invalid CNAME offset, offset=%llu", false, false);
    case kTypeMx:
        return nameAt("Invalid MX offset, offset=%llu", true, true);
    case kTypeNs:
        return nameAt("Invalid NS offset, offset=%llu", false, true);
    case kTypePtr:
        return nameAt("Invalid PTR offset, offset=%llu", false, true);
    case kTypeTxt: {
        const ULONG64 start = ULONG64{answer.RData} + 1;
        const ULONG64 end = start + answer.TextLength;
        if (answer.TextLength == 0 || end > message->Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TXT data is out of DNS buffer boundaries - size=%u, start=%td, end=%td",
                     message->Size, static_cast<ptrdiff_t>(start), static_cast<ptrdiff_t>(end));
            return false;
        }
        const char *characters = reinterpret_cast<const char *>(message->Data + start);
        ULONG length = answer.TextLength;
        while (length != 0 && (*characters == ' ' || *characters == '\t' || *characters == '\r' ||
                               *characters == '\n' || *characters == '\v' || *characters == '\f')) {
            ++characters;
            --length;
        }
        text->assign("\"");
        text->append(characters, length);
        text->push_back('"');
        return true;
    }
    default:
        return false;
    }
}

int ListIndex(USHORT type)
{
    switch (type) {
    case kTypeA:
        return DNS_STRING_A;
    case kTypeAaaa:
        return DNS_STRING_AAAA;
    case kTypeCname:
        return DNS_STRING_CNAME;
    case kTypeMx:
        return DNS_STRING_MX;
    case kTypeNs:
        return DNS_STRING_NS;
    case kTypePtr:
        return DNS_STRING_PTR;
    case kTypeTxt:
        return DNS_STRING_TXT;
    default:
        return -1;
    }
}

// An empty string when the text does not fit a counted string or does not
// convert.
void ToUnicode(const std::string &text, UNICODE_STRING *out)
{
    *out = UNICODE_STRING{};
    if (text.empty() || text.size() > 0xFFFF) {
        return;
    }
    if (!NT_SUCCESS(Utf8ToUnicodeStringBuffer(out, text.data(), static_cast<ULONG>(text.size())))) {
        *out = UNICODE_STRING{};
    }
}

} // namespace

// ---- Request side ------------------------------------------------------------

NTSTATUS DnsRequestParser::ParseName(ULONG *offset, char *name, ULONG *nameLength, USHORT *type, USHORT *dnsClass)
{
    const ULONG length = m_Message->Size;
    const UCHAR *m = m_Message->Data;
    if (*offset < 12 || *offset >= length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid offset, *Offset=%u", *offset);
        return STATUS_INVALID_PARAMETER;
    }
    name[0] = '\0';
    *nameLength = 0;
    ULONG position = *offset;
    ULONG pointers = 0;
    ULONG resume = 0;
    for (;;) {
        if (position >= length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid offset, *Offset=%u", position);
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG at = position;
        const UCHAR byte = m[position++];
        if (byte == 0) {
            if (pointers == 0) {
                if (ULONG64{at} + 5 > length) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length get type/class, is %d, needs %d",
                             static_cast<int>(length), static_cast<int>(at + 5));
                    return STATUS_INVALID_PARAMETER_2;
                }
                *type = Be16(m + position);
                *dnsClass = Be16(m + position + 2);
                *offset = position + 4;
            } else {
                *offset = resume;
            }
            return STATUS_SUCCESS;
        }
        if (byte <= 63) {
            if (*nameLength != 0 && *nameLength + byte + 2 > DNS_NAME_BUFFER) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Parsing DNS request exceeds maximum, size=%d",
                         static_cast<int>(*nameLength + byte + 2));
                return STATUS_INVALID_PARAMETER;
            }
            if (ULONG64{at} + byte + 2 > length) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length to copy name, is %d, needs %d",
                         static_cast<int>(length), static_cast<int>(at + byte + 2));
                return STATUS_INVALID_PARAMETER_2;
            }
            if (*nameLength != 0) {
                name[(*nameLength)++] = '.';
            }
            memcpy(name + *nameLength, m + position, byte);
            *nameLength += byte;
            name[*nameLength] = '\0';
            position += byte;
            continue;
        }
        if (byte < 192) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid field 0x%02X, not length or pointer", static_cast<unsigned>(byte));
            return STATUS_INVALID_PARAMETER;
        }
        if (pointers == kMaxPointers) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Maximum compression depth reached");
            return STATUS_INVALID_PARAMETER;
        }
        if (pointers == 0) {
            if (ULONG64{at} + 6 > length) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length for offset, type, class, is %d, needs %d",
                         static_cast<int>(length), static_cast<int>(at + 6));
                return STATUS_INVALID_PARAMETER_2;
            }
            *type = Be16(m + at + 2);
            *dnsClass = Be16(m + at + 4);
            resume = at + 6;
        } else if (ULONG64{at} + 2 > length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length for offset, is %d, needs %d", static_cast<int>(length),
                     static_cast<int>(at + 2));
            return STATUS_INVALID_PARAMETER_2;
        }
        position = (ULONG{byte} - 0xC0) * 256 + m[at + 1];
        ++pointers;
    }
}

NTSTATUS DnsRequestParser::ParseRequest(ULONG *offset, ULONG *count, USHORT *type, USHORT *dnsClass, char *name,
                                        ULONG *nameLength)
{
    auto clear = [&] {
        *type = 0;
        *dnsClass = 0;
        name[0] = '\0';
        *nameLength = 0;
    };
    const ULONG length = m_Message->Size;
    if (m_Message->Data == nullptr || length <= 12) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse", length);
        clear();
        return STATUS_INVALID_PARAMETER_2;
    }
    const Header header = ReadHeader(m_Message->Data);
    if (header.Response || header.AnCount != 0 || header.NsCount != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Response fields indicate not a request");
        clear();
        return STATUS_INVALID_PARAMETER;
    }
    if (header.QdCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query count zero invalid for requests");
        clear();
        return STATUS_INVALID_PARAMETER;
    }
    if (*offset == 0) {
        if (m_Message->Data[12] > 63) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Count %x indicates compressed entry as first entry, not valid",
                     static_cast<unsigned>(m_Message->Data[12]));
            clear();
            return STATUS_INVALID_PARAMETER;
        }
        *offset = 12;
    }
    NTSTATUS status = ParseName(offset, name, nameLength, type, dnsClass);
    if (!NT_SUCCESS(status)) {
        clear();
        return status;
    }
    ++*count;
    if (header.QdCount == 1 || *offset >= length) {
        if (*count != header.QdCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Number of queries and entries don't match");
            clear();
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (*count > header.QdCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many entries for number of queries");
        clear();
        return STATUS_INVALID_PARAMETER;
    }
    return *count == header.QdCount ? STATUS_SUCCESS : STATUS_MORE_ENTRIES;
}

// ---- Response side -----------------------------------------------------------

ULONG ParseDnsDomainName(const SIZED_BUFFER *message, ULONG *offset, char *name, bool withPreference,
                         bool trailingDots)
{
    const ULONG length = message->Size;
    const UCHAR *m = message->Data;
    name[0] = '\0';
    if (*offset >= length) {
        return DNS_PARSE_BAD_LENGTH;
    }
    ULONG position = *offset;
    ULONG nameLength = 0;
    ULONG preferenceLength = 0;
    if (withPreference) {
        if (ULONG64{position} + 2 >= length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse with offset of %x", length, position);
            return DNS_PARSE_BAD_LENGTH;
        }
        char preference[10];
        const int printed = snprintf(preference, sizeof(preference), "%u ", static_cast<unsigned>(Be16(m + position)));
        preferenceLength = printed > 0 ? static_cast<ULONG>(printed) : 0;
        memcpy(name, preference, preferenceLength);
        name[preferenceLength] = '\0';
        position += 2;
    }
    if (m[position] == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label length of zero");
        return DNS_PARSE_BAD_LABEL;
    }
    ULONG pointers = 0;
    ULONG resume = 0;
    for (;;) {
        if (position >= length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse with offset of %x", length, position);
            return DNS_PARSE_BAD_LENGTH;
        }
        const UCHAR byte = m[position];
        if (byte == 0) {
            *offset = pointers != 0 ? resume : position + 1;
            return DNS_PARSE_OK;
        }
        if ((byte & 0xC0) == 0xC0) {
            if (ULONG64{position} + 2 > length) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient length %x to parse with offset of %x", length, position);
                return DNS_PARSE_BAD_LENGTH;
            }
            if (++pointers > kMaxPointers) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Maximum compression depth reached");
                return DNS_PARSE_POINTER_DEPTH;
            }
            const ULONG target = (ULONG{byte & 0x3Fu} << 8) | m[position + 1];
            if (target <= 11 || target >= length) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid compression offset, nextLabelOffset=%u", target);
                return DNS_PARSE_BAD_POINTER;
            }
            if (pointers == 1) {
                resume = position + 2;
            }
            position = target;
            continue;
        }
        if (byte > 63) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid field 0x%02X, not length or pointer", static_cast<unsigned>(byte));
            return DNS_PARSE_BAD_LABEL;
        }
        if (ULONG64{position} + 1 + byte >= length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label length, labelLength=%u, *Offset=%u", static_cast<unsigned>(byte),
                     position);
            return DNS_PARSE_BAD_LABEL;
        }
        const ULONG needed =
            nameLength + preferenceLength + byte + 1 + ((trailingDots || nameLength != 0) ? 4 : 0);
        if (needed > DNS_NAME_BUFFER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Parsing DNS domain name exceeds maximum, size=%u", needed);
            *offset = pointers != 0 ? resume : position + 1;
            return DNS_PARSE_OK;
        }
        char *out = name + preferenceLength;
        if (!trailingDots && nameLength != 0) {
            out[nameLength++] = '.';
        }
        memcpy(out + nameLength, m + position + 1, byte);
        nameLength += byte;
        if (trailingDots) {
            out[nameLength++] = '.';
        }
        out[nameLength] = '\0';
        position += 1 + byte;
    }
}

DnsParseResult ParseDnsResponse(const char *separator, const SIZED_BUFFER *message)
{
    DnsParseResult result;
    if (message == nullptr || message->Data == nullptr || message->Size == 0) {
        result.Code = DNS_PARSE_NO_DATA;
        return result;
    }
    if (message->Size < 12 || message->Size > DNS_MAX_RESPONSE) {
        result.Code = DNS_PARSE_BAD_LENGTH;
        return result;
    }
    const Header header = ReadHeader(message->Data);
    if (!header.Response) {
        result.Code = DNS_PARSE_NOT_RESPONSE;
        return result;
    }
    if (header.QdCount == 0) {
        result.Code = DNS_PARSE_NO_QUESTION;
        return result;
    }
    char question[DNS_NAME_BUFFER];
    USHORT qtype = 0;
    ULONG offset = 12;
    ULONG code = ParseQuestion(message, &offset, question, &qtype);
    if (code != DNS_PARSE_OK) {
        result.Code = code;
        return result;
    }
    result.QType = qtype;
    result.RCode = header.RCode;
    if (header.AnCount == 0) {
        result.Code = header.RCode == 0 ? DNS_PARSE_NO_ANSWERS : DNS_PARSE_ERROR_RCODE;
        ToUnicode(question, &result.Strings[DNS_STRING_QUESTION]);
        return result;
    }
    for (ULONG i = 1; i < header.QdCount; ++i) {
        char skipped[DNS_NAME_BUFFER];
        USHORT skippedType = 0;
        code = ParseQuestion(message, &offset, skipped, &skippedType);
        if (code != DNS_PARSE_OK) {
            result = DnsParseResult{};
            result.Code = code;
            return result;
        }
    }
    const ULONG keep = header.AnCount < kMaxAnswersKept ? header.AnCount : kMaxAnswersKept;
    std::string lists[DNS_STRING_COUNT];
    ULONG kept[DNS_STRING_COUNT] = {};
    ULONG finalCode = DNS_PARSE_OK;
    for (ULONG i = 0; i < header.AnCount; ++i) {
        Answer answer;
        code = ParseAnswer(message, &offset, &answer);
        if (code == DNS_PARSE_BAD_LENGTH && i != 0) {
            finalCode = DNS_PARSE_ANSWERS_CUT;
            break;
        }
        if (code != DNS_PARSE_OK) {
            result = DnsParseResult{};
            result.Code = code;
            return result;
        }
        const int list = ListIndex(answer.Type);
        if (answer.Class != kClassIn || list < 0 || kept[list] >= keep) {
            continue;
        }
        std::string text;
        if (!FormatAnswer(message, answer, &text)) {
            continue;
        }
        if (kept[list]++ != 0) {
            lists[list] += separator;
        }
        lists[list] += text;
    }
    result.Code = finalCode;
    ToUnicode(question, &result.Strings[DNS_STRING_QUESTION]);
    for (ULONG i = DNS_STRING_A; i < DNS_STRING_COUNT; ++i) {
        ToUnicode(lists[i], &result.Strings[i]);
    }
    return result;
}

void FreeDnsParseResult(DnsParseResult *result)
{
    for (UNICODE_STRING &text : result->Strings) {
        if (text.Buffer != nullptr) {
            RtlFreeUnicodeString(&text);
        }
        text = UNICODE_STRING{};
    }
}
