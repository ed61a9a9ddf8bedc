// The decoders' shared pieces: text views, the line walk, UTF-16
// conversion, the remote-address field and the throw service.

#define QV_TRACE_FACILITY 23
#include "bpf/protocols/network_data_record.h"

#include <atomic>
#include <cstring>

#include "core/config/event_ids.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

std::atomic<IThrowEvent *> g_Thrower{nullptr};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

void SetProtocolThrower(IThrowEvent *thrower) { g_Thrower.store(thrower); }
IThrowEvent *GetProtocolThrower() { return g_Thrower.load(); }

TextView TrimBlanks(TextView text)
{
    while (text.Length != 0 && text.Data[0] == ' ') {
        ++text.Data;
        --text.Length;
    }
    while (text.Length != 0 && text.Data[text.Length - 1] == ' ') {
        --text.Length;
    }
    return text;
}

bool SplitAtBlank(TextView text, TextView *head, TextView *tail)
{
    const void *blank = text.Length != 0 ? memchr(text.Data, ' ', text.Length) : nullptr;
    if (blank == nullptr) {
        *head = text;
        *tail = TextView{};
        return false;
    }
    const ULONG at = static_cast<ULONG>(static_cast<const char *>(blank) - text.Data);
    *head = TextView{text.Data, at};
    *tail = TextView{text.Data + at + 1, text.Length - at - 1};
    return true;
}

bool EqualsIgnoreCase(TextView text, const char *word)
{
    const size_t length = strlen(word);
    if (text.Length != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (Lower(text.Data[i]) != Lower(word[i])) {
            return false;
        }
    }
    return true;
}

LineWalker::LineWalker(const UCHAR *data, ULONG64 length)
    : m_Data(reinterpret_cast<const char *>(data)), m_Length(data != nullptr ? (length & 0xFFFFFFFFull) : 0)
{
}

bool LineWalker::Next(TextView *line)
{
    if (m_At >= m_Length) {
        return false;
    }
    const char *start = m_Data + m_At;
    const ULONG64 left = m_Length - m_At;
    ULONG64 end = 0;
    while (end + 1 < left && !(start[end] == '\r' && start[end + 1] == '\n')) {
        ++end;
    }
    if (end + 1 >= left) {
        end = left; // no CR LF: the rest is the last line
        m_At = m_Length;
    } else {
        m_At += end + 2;
    }
    *line = TextView{start, static_cast<ULONG>(end)};
    return true;
}

NTSTATUS ThrowProtocolEvent(LONG mode, ULONG eventId, const ProtocolField *fields, ULONG count)
{
    IThrowEvent *thrower = GetProtocolThrower();
    if (thrower == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    THROW_EVENT_FIELD list[24];
    if (count > sizeof(list) / sizeof(list[0])) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < count; ++i) {
        list[i] = THROW_EVENT_FIELD{fields[i].Id, fields[i].Value};
    }
    const THROW_EVENT_FIELD_LIST fieldList{list, count};
    return thrower->PopulateAndThrowEvent(mode, eventId, &fieldList);
}

NTSTATUS TextToUnicode(TextView text, UNICODE_STRING *out)
{
    return Utf8ToUnicodeStringBuffer(out, text.Data != nullptr ? text.Data : "", text.Length);
}

USHORT NetToHost16(USHORT value) { return static_cast<USHORT>((value >> 8) | (value << 8)); }
ULONG NetToHost32(ULONG value) { return __builtin_bswap32(value); }

bool GetRemoteAddressField(const NetworkDataRecord *record, RemoteAddressField *out)
{
    if (record->Family == ADDRESS_FAMILY_INET) {
        ULONG raw = 0;
        memcpy(&raw, record->DestinationAddress, 4);
        out->Ip4 = NetToHost32(raw);
        out->Field = ProtocolField{FIELD_NET_REMOTE_ADDRESS_IP4, &out->Ip4};
        return true;
    }
    if (record->Family == ADDRESS_FAMILY_INET6) {
        out->Ip6 = SIZED_BUFFER{16, const_cast<PUCHAR>(record->DestinationAddress)};
        out->Field = ProtocolField{FIELD_NET_REMOTE_ADDRESS_IP6, &out->Ip6};
        return true;
    }
    return false;
}
