#include "network/firewall/firewall_logger.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/text/text.h"
#include "runtime/text/utf.h"

namespace {

constexpr USHORT kIp6Matched = 1336;
constexpr USHORT kIp4Matched = 1337;
constexpr ULONG QV_TAG_FIREWALL_LOGGER = 2056;
constexpr NTSTATUS STATUS_HBFW_MISSING_FIELD = STATUS_FIELD_DATA_NOT_FOUND;
constexpr NTSTATUS STATUS_HBFW_UNEXPECTED_EVENT = STATUS_EVENT_INDEX_OUT_OF_RANGE;
// 0xC000090B: an address field of the wrong size.
constexpr NTSTATUS STATUS_HBFW_BAD_ADDRESS = STATUS_INVALID_LOCAL_PORT;

ULONG g_QueueEntries = HBFW_LOG_QUEUE_ENTRIES;
ULONG64 g_QueueBytes = HBFW_LOG_QUEUE_BYTES;

std::u16string FromAscii(const char *text)
{
    std::u16string out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char16_t>(*text));
    }
    return out;
}

std::u16string FromUnicode(PCUNICODE_STRING text)
{
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / sizeof(WCHAR));
}

template <typename T>
const T *Field(IEvent *event, USHORT id)
{
    return static_cast<const T *>(event->GetFieldData(id));
}

// Appends while the text so far is shorter than the buffer.
class Line {
public:
    Line(char *buffer, SIZE_T size) : m_Buffer(buffer), m_Size(size) {}
    void Append(const char *text, SIZE_T length)
    {
        if (m_Length >= m_Size) {
            return;
        }
        const SIZE_T room = m_Size - m_Length;
        const SIZE_T taken = length < room ? length : room;
        std::memcpy(m_Buffer + m_Length, text, taken);
        m_Length += taken;
        m_Truncated = m_Truncated || taken < length;
    }
    void Append(const std::string &text) { Append(text.data(), text.size()); }
    void Printf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char piece[256];
        va_list args;
        va_start(args, format);
        const int written = vsnprintf(piece, sizeof piece, format, args);
        va_end(args);
        if (written > 0) {
            Append(piece, static_cast<SIZE_T>(written) < sizeof piece ? written : sizeof piece - 1);
        }
    }
    SIZE_T Length() const { return m_Length; }
    bool Truncated() const { return m_Truncated || m_Length >= m_Size; }

private:
    char *m_Buffer;
    SIZE_T m_Size;
    SIZE_T m_Length = 0;
    bool m_Truncated = false;
};

NTSTATUS ToUtf8(const std::u16string &text, std::string *out)
{
    out->clear();
    if (text.empty()) {
        return STATUS_SUCCESS;
    }
    ULONG bytes = 0;
    const ULONG source = static_cast<ULONG>(text.size() * sizeof(WCHAR));
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &bytes, reinterpret_cast<PCWSTR>(text.data()), source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    out->resize(bytes + 1);
    status = RtlUnicodeToUTF8N(out->data(), bytes + 1, &bytes, reinterpret_cast<PCWSTR>(text.data()), source);
    out->resize(NT_SUCCESS(status) ? bytes : 0);
    return status;
}

} // namespace

SIZE_T HbfwLogEntry::Footprint() const
{
    return sizeof(HbfwLogEntry) +
           (LocalAddress.size() + RemoteAddress.size() + ImageFileName.size() + UserName.size()) * sizeof(char16_t);
}

const char *HbfwActionWord(ULONG action, bool *known)
{
    *known = action == 1 || action == 2;
    return action == 1 ? "Allow" : action == 2 ? "Deny" : "Invalid";
}

const char *HbfwDirectionWord(ULONG direction, bool *known)
{
    static const char *const kWords[] = {"Outbound", "Inbound", "None", "Both"};
    *known = direction < 4;
    return direction < 4 ? kWords[direction] : "Invalid";
}

const char *HbfwProtocolName(ULONG protocol)
{
    struct Name {
        ULONG Number;
        const char *Text;
    };
    static const Name kNames[] = {
        {0, "HOPOPTS"},      {1, "ICMP"},   {2, "IGMP"},         {3, "GGP"},
        {4, "IPV4"},         {6, "TCP"},    {7, "ST"},           {8, "EGP"},
        {9, "IGP"},          {12, "PUP"},   {17, "UDP"},         {22, "IDP"},
        {27, "RDP"},         {41, "IPV6"},  {43, "IPV6ROUTING"}, {44, "IPV6FRAGMENTATION"},
        {50, "ESP"},         {51, "AH"},    {58, "ICMPv6"},      {59, "IPV6NONEXT"},
        {60, "IPV6DSTOPTS"}, {77, "ND"},    {78, "ICLFXBM"},     {103, "PIM"},
        {113, "PGM"},        {115, "L2TP"}, {132, "SCTP"},       {255, "RAW"},
    };
    for (const Name &name : kNames) {
        if (name.Number == protocol) {
            return name.Text;
        }
    }
    return "Invalid";
}

NTSTATUS CsvEscapeSpecialCharacters(const WCHAR *text, SIZE_T characters, std::string *out)
{
    std::string utf8;
    const NTSTATUS status = ToUtf8(std::u16string(reinterpret_cast<const char16_t *>(text), characters), &utf8);
    for (const char c : utf8) {
        if (c == ',') {
            out->append("\\,");
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\r') {
            out->append("\\r");
        } else {
            out->push_back(c);
        }
    }
    return status;
}

NTSTATUS FormatRuleMatchedLine(const HbfwLogEntry &entry, char *buffer, SIZE_T size, SIZE_T *length)
{
    std::memset(buffer, 0, size);
    // The last byte stays zero and the one before it is kept for the
    // newline, so a cut line is size - 1 bytes ending with it.
    Line line(buffer, size - 2);
    line.Printf("%04u-%02u-%02u %02u:%02u:%02u.%03u,%lu,%s,%s,%s (%u),", entry.Year, entry.Month, entry.Day, entry.Hour,
                entry.Minute, entry.Second, entry.Milliseconds, static_cast<unsigned long>(entry.RuleId), entry.Action,
                entry.Direction, entry.ProtocolName, static_cast<unsigned>(entry.Protocol));
    std::string text;
    NTSTATUS status = ToUtf8(entry.LocalAddress, &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeToUTF8N failed for LocalAddress; %!STATUS!", status);
    }
    line.Append(text);
    line.Printf(",%hu,", entry.LocalPort);
    status = ToUtf8(entry.RemoteAddress, &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeToUTF8N failed for RemoteAddress; %!STATUS!", status);
    }
    line.Append(text);
    line.Printf(",%hu,", entry.RemotePort);
    text.clear();
    status = CsvEscapeSpecialCharacters(reinterpret_cast<const WCHAR *>(entry.ImageFileName.data()),
                                        entry.ImageFileName.size(), &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CsvEscapeSpecialCharacters failed for ImageFileName; %!STATUS!", status);
    }
    line.Append(text);
    if (entry.Upid == 0 && entry.RawProcessId == 0) {
        line.Append(",-,-,", 5);
    } else {
        line.Printf(",%lu,%lu,", static_cast<unsigned long>(entry.Upid),
                    static_cast<unsigned long>(entry.RawProcessId));
    }
    // The user name is outside text like the image path: escaped too, so
    // that it cannot add columns or lines.
    text.clear();
    status = CsvEscapeSpecialCharacters(reinterpret_cast<const WCHAR *>(entry.UserName.data()), entry.UserName.size(),
                                        &text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlUnicodeToUTF8N failed for Username; %!STATUS!", status);
    }
    line.Append(text);
    const bool cut = line.Truncated();
    buffer[line.Length()] = '\n';
    *length = line.Length() + 1;
    return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS BuildLogEntry(IEvent *event, HbfwLogEntry *entry)
{
    const ULONG eventId = event->GetEventId();
    entry->EventId = eventId;
    entry->EventType = static_cast<USHORT>(eventId & 0xFFFF);
    const auto *ruleId = Field<ULONG64>(event, FIELD_HBFW_RULE_ID);
    if (ruleId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id 0x%x missing field HbfwRuleId", eventId);
        return STATUS_HBFW_MISSING_FIELD;
    }
    entry->RuleId = *ruleId;
    const auto *stamp = Field<ULONG64>(event, FIELD_CONTEXT_TIME_STAMP);
    if (stamp == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id 0x%x missing field ContextTimeStamp", eventId);
        return STATUS_HBFW_MISSING_FIELD;
    }
    const LONG64 seconds = static_cast<LONG64>(*stamp / 10000000ull) - 11644473600ll;
    const time_t when = static_cast<time_t>(seconds);
    tm utc{};
    if (seconds >= 0 && gmtime_r(&when, &utc) != nullptr) {
        entry->Year = static_cast<ULONG>(utc.tm_year + 1900);
        entry->Month = static_cast<ULONG>(utc.tm_mon + 1);
        entry->Day = static_cast<ULONG>(utc.tm_mday);
        entry->Hour = static_cast<ULONG>(utc.tm_hour);
        entry->Minute = static_cast<ULONG>(utc.tm_min);
        entry->Second = static_cast<ULONG>(utc.tm_sec);
    }
    bool known = true;
    const auto *action = Field<ULONG>(event, FIELD_RULE_ACTION);
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id 0x%x missing field RuleAction", eventId);
        return STATUS_HBFW_MISSING_FIELD;
    }
    entry->Action = HbfwActionWord(*action, &known);
    if (!known) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported action: %u; using '%s'", *action, entry->Action);
    }
    const auto *direction = Field<UCHAR>(event, FIELD_NET_CONNECTION_DIRECTION);
    if (direction == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id 0x%x missing field ConnectionDirection", eventId);
        return STATUS_HBFW_MISSING_FIELD;
    }
    entry->Direction = HbfwDirectionWord(*direction, &known);
    if (!known) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported direction: %u; using '%s'", static_cast<unsigned>(*direction),
                 entry->Direction);
    }
    const auto *protocol = Field<UCHAR>(event, FIELD_NET_PROTOCOL);
    if (protocol == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event id 0x%x missing field Protocol", eventId);
        return STATUS_HBFW_MISSING_FIELD;
    }
    entry->Protocol = *protocol;
    entry->ProtocolName = HbfwProtocolName(*protocol);

    WCHAR text[64];
    UNICODE_STRING address{0, sizeof text, text};
    if (entry->EventType == kIp6Matched) {
        const struct {
            USHORT Id;
            const char *Name;
            const char *Failure;
            std::u16string *Out;
        } sides[] = {{FIELD_NET_LOCAL_ADDRESS_IP6, "LocalAddressIP6",
                      "Could not convert IPv6 local address into a string. %!STATUS!", &entry->LocalAddress},
                     {FIELD_NET_REMOTE_ADDRESS_IP6, "RemoteAddressIP6",
                      "Could not convert IPv6 remote address into a string. %!STATUS!", &entry->RemoteAddress}};
        for (const auto &side : sides) {
            const auto *value = Field<SIZED_BUFFER>(event, side.Id);
            if (value == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event id FirewallRuleIP6Matched missing field %s", side.Name);
                return STATUS_HBFW_MISSING_FIELD;
            }
            if (value->Size != 16 || value->Data == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event id FirewallRuleIP6Matched had invalid data for field %s", side.Name);
                return STATUS_HBFW_BAD_ADDRESS;
            }
            address.Length = 0;
            const NTSTATUS status = FormatIpv6Address(&address, value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, side.Failure, status);
                return status;
            }
            *side.Out = FromUnicode(&address);
        }
    } else if (entry->EventType == kIp4Matched) {
        const struct {
            USHORT Id;
            const char *Name;
            const char *Failure;
            std::u16string *Out;
        } sides[] = {{FIELD_NET_LOCAL_ADDRESS_IP4, "LocalAddressIP4",
                      "Could not convert IPv4 local address into a string. %!STATUS!", &entry->LocalAddress},
                     {FIELD_NET_REMOTE_ADDRESS_IP4, "RemoteAddressIP4",
                      "Could not convert IPv4 remote address into a string. %!STATUS!", &entry->RemoteAddress}};
        for (const auto &side : sides) {
            const auto *value = Field<ULONG>(event, side.Id);
            if (value == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event id FirewallRuleIP4Matched missing field %s", side.Name);
                return STATUS_HBFW_MISSING_FIELD;
            }
            address.Length = 0;
            const NTSTATUS status = FormatIpv4Address(&address, *value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, side.Failure, status);
                return status;
            }
            *side.Out = FromUnicode(&address);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event id 0x%x. %!STATUS!", eventId, STATUS_HBFW_UNEXPECTED_EVENT);
        return STATUS_HBFW_UNEXPECTED_EVENT;
    }
    const auto *localPort = Field<USHORT>(event, FIELD_NET_LOCAL_PORT);
    const auto *remotePort = Field<USHORT>(event, FIELD_NET_REMOTE_PORT);
    entry->LocalPort = localPort != nullptr ? *localPort : 0;
    entry->RemotePort = remotePort != nullptr ? *remotePort : 0;
    const auto *upid = Field<ULONG64>(event, FIELD_CONTEXT_PROCESS_ID);
    const auto *raw = Field<ULONG64>(event, FIELD_RAW_PROCESS_ID);
    entry->Upid = upid != nullptr ? *upid : 0;
    entry->RawProcessId = raw != nullptr ? *raw : 0;
    const bool tcpOrUdp = *protocol == 6 || *protocol == 17;
    const auto *image = Field<UNICODE_STRING>(event, FIELD_IMAGE_FILE_NAME);
    entry->ImageFileName = image != nullptr ? FromUnicode(image) : FromAscii(tcpOrUdp ? "Unknown" : "-");
    const auto *user = Field<UNICODE_STRING>(event, FIELD_USER_NAME);
    if (user == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Event id 0x%x missing field UserName", eventId);
        entry->UserName = FromAscii(tcpOrUdp ? "Unknown" : "-");
    } else {
        entry->UserName = FromUnicode(user);
    }
    return STATUS_SUCCESS;
}

void FirewallLogger::SetQueueLimitsForTest(ULONG entries, ULONG64 bytes)
{
    g_QueueEntries = entries;
    g_QueueBytes = bytes;
}

NTSTATUS FirewallLogger::Initialize(const char *path)
{
    NTSTATUS status = m_ListLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_ListLock.Initialize() failed: %!STATUS!", status);
        return status;
    }
    m_ListLockReady = true;
    status = QvInitializeEvent(&m_ListEvent, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed: %!STATUS!", status);
        return status;
    }
    m_ListEventReady = true;
    status = QvInitializeEvent(&m_IdleEvent, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed: %!STATUS!", status);
        return status;
    }
    m_IdleEventReady = true;
    status = QvCreateThreadManager(&m_ThreadManager);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThreadManager failed: %!STATUS!", status);
        return status;
    }
    const std::string file = path != nullptr ? std::string(path) : QvLogRoot() + "sarnel-hbfw.log";
    std::u16string wide = FromAscii(file.c_str());
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(wide.size() * sizeof(WCHAR)), reinterpret_cast<PWSTR>(wide.data())};
    status = m_Log.Initialize(&name, HBFW_LOG_MAX_FILE_SIZE, HBFW_LOG_FILES);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Firewall Logger initialization failed: %!STATUS!", status);
        return status;
    }
    status = QvCreateThread(&m_Thread, "hbfwlogging", m_ThreadManager, LoggerThreadMain, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialized log thread: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThread failed: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

FirewallLogger::~FirewallLogger()
{
    if (m_Thread != 0) {
        m_ListLock.Acquire();
        m_Stop = true;
        QvSetEvent(&m_ListEvent);
        m_ListLock.Release();
        QvWaitForThread(&m_Thread, m_ThreadManager);
    }
    if (m_ThreadManager != nullptr) {
        QvDestroyThreadManager(m_ThreadManager);
    }
    m_Queue.clear();
    if (m_IdleEventReady) {
        QvDestroyEvent(&m_IdleEvent);
    }
    if (m_ListEventReady) {
        QvDestroyEvent(&m_ListEvent);
    }
    if (m_ListLockReady) {
        m_ListLock.Destroy();
    }
}

void FirewallLogger::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type != kIp6Matched && type != kIp4Matched) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled event type %u", event->GetEventId());
        return;
    }
    const NTSTATUS status = QueueEvent(event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QueueEvent failed: %!STATUS!", status);
    }
}

NTSTATUS FirewallLogger::QueueEvent(IEvent *event)
{
    HbfwLogEntry entry;
    NTSTATUS status = BuildLogEntry(event, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LOG_ENTRY allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const SIZE_T footprint = entry.Footprint();
    m_ListLock.Acquire();
    if (m_Count >= g_QueueEntries || m_QueuedBytes + footprint > g_QueueBytes) {
        ++m_Dropped;
        m_ListLock.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Firewall Local Log Queue is full, event will not be logged");
        return STATUS_BUFFER_TOO_SMALL;
    }
    try {
        m_Queue.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        m_ListLock.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "LOG_ENTRY allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++m_Count;
    m_QueuedBytes += footprint;
    m_Busy = true;
    QvResetEvent(&m_IdleEvent);
    QvSetEvent(&m_ListEvent);
    m_ListLock.Release();
    return STATUS_SUCCESS;
}

bool FirewallLogger::WaitIdle(LONG milliseconds) { return QvWaitForEvent(&m_IdleEvent, milliseconds) == 0; }

void FirewallLogger::LoggerThreadMain(void *context)
{
    auto *self = static_cast<FirewallLogger *>(context);
    for (;;) {
        QvWaitForEvent(&self->m_ListEvent, -1);
        self->m_ListLock.Acquire();
        if (self->m_Stop) {
            self->m_ListLock.Release();
            return;
        }
        if (self->m_Queue.empty()) {
            self->m_Count = 0;
            self->m_QueuedBytes = 0;
            self->m_Busy = false;
            QvResetEvent(&self->m_ListEvent);
            QvSetEvent(&self->m_IdleEvent);
            self->m_ListLock.Release();
            continue;
        }
        HbfwLogEntry entry = std::move(self->m_Queue.front());
        self->m_Queue.pop_front();
        self->m_Count -= 1;
        self->m_QueuedBytes -= entry.Footprint();
        self->m_ListLock.Release();
        if (entry.EventType == kIp6Matched || entry.EventType == kIp4Matched) {
            const NTSTATUS status = self->WriteRuleMatchedLogEntry(entry);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "WriteRuleMatchedLogEntry failed: %!STATUS!", status);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled event type %u", entry.EventId);
        }
    }
}

NTSTATUS FirewallLogger::WriteRuleMatchedLogEntry(const HbfwLogEntry &entry)
{
    auto *buffer = static_cast<char *>(ExAllocatePoolWithTag(1, HBFW_LOG_LINE_BUFFER, QV_TAG_FIREWALL_LOGGER));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate line buffer!");
        return STATUS_NO_MEMORY;
    }
    SIZE_T length = 0;
    NTSTATUS status = FormatRuleMatchedLine(entry, buffer, HBFW_LOG_LINE_BUFFER, &length);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Rendering firewall log line failed; %!STATUS!", status);
    } else {
        status = m_Log.Write(buffer, static_cast<ULONG>(length));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Write failed; %!STATUS!", status);
        }
    }
    ExFreePoolWithTag(buffer, QV_TAG_FIREWALL_LOGGER);
    return status;
}

NTSTATUS CreateFirewallLoggerInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *logger = new (QvNonPaged, QV_TAG_FIREWALL_LOGGER) FirewallLogger(context);
    if (logger == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = logger->Initialize();
    if (!NT_SUCCESS(status)) {
        logger->Release();
        return status;
    }
    *object = static_cast<IEventReceiver *>(logger);
    return STATUS_SUCCESS;
}
