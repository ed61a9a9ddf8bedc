// The DNS event actor: request and response sides over the two parsers.

#define QV_TRACE_FACILITY 2
#include "bpf/events/dns_event_actor.h"

#include <time.h>

#include "bpf/events/bpf_sensor_ids.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/dns_parser.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr USHORT kFieldResponseStrings[DNS_STRING_COUNT] = {
    FIELD_DOMAIN_NAME,    FIELD_DNS_ANSWERS_IP4, FIELD_DNS_ANSWERS_IP6, FIELD_DNS_ANSWERS_CNAME,
    FIELD_DNS_ANSWERS_MX, FIELD_DNS_ANSWERS_NS,  FIELD_DNS_ANSWERS_PTR, FIELD_DNS_ANSWERS_TXT};

ULONG64 NowFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return UnixNsToFileTime(static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec));
}

bool ReadDirection(IEvent *event, UCHAR *direction)
{
    const auto *value = static_cast<const UCHAR *>(event->GetFieldData(FIELD_NET_CONNECTION_DIRECTION));
    if (value == nullptr) {
        return false;
    }
    *direction = *value;
    return true;
}

ULONG64 ReadProcessId(IEvent *event)
{
    const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_CONTEXT_PROCESS_ID));
    return value != nullptr ? *value : 0;
}

NTSTATUS PopulateAndQueue(IEventBus *bus, const DecoderField *fields, ULONG count)
{
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->InitializeEvent(EVENT_DNS_QUERY_INFO, bus);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        if (fields[i].Value != nullptr) {
            status = populate->SetFieldData(fields[i].Id, fields[i].Value);
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't Populate Event: %!STATUS!", status);
    } else {
        bus->ThrowEvent(event); // queued behind the DNS data event
    }
    return status;
}

} // namespace

DnsEventActor::~DnsEventActor() { ReleaseInterface(m_BpfSystemTag); }

NTSTATUS DnsEventActor::Initialize()
{
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfSensor, IID_IBpfSystemTag, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        const NTSTATUS failure = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfSystemTag instance: %!STATUS!", failure);
        return failure;
    }
    m_BpfSystemTag = static_cast<IBpfSystemTag *>(object);
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void DnsEventActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Initialized || event == nullptr || dispatchInfo == nullptr) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type != 0x221 && type != 0x222) {
        return;
    }
    (void)ProcessDnsData(event, dispatchInfo->Bus);
}

NTSTATUS DnsEventActor::ProcessDnsData(IEvent *event, IEventBus *bus)
{
    UCHAR direction = 0;
    if (ReadDirection(event, &direction) && direction == 1) {
        return m_BpfSystemTag->GetDnsFlagB() ? STATUS_SUCCESS : ProcessDnsResponse(event, bus);
    }
    return m_BpfSystemTag->GetDnsFlagA() ? STATUS_SUCCESS : ProcessDnsRequest(event, bus);
}

NTSTATUS DnsEventActor::ProcessDnsRequest(IEvent *event, IEventBus *bus)
{
    if (bus->IsEventNeeded(EVENT_DNS_QUERY_INFO) != STATUS_EVENT_NEEDED) {
        return STATUS_SUCCESS;
    }
    UCHAR direction = 0;
    if (!ReadDirection(event, &direction) || direction != 0) {
        return STATUS_SUCCESS;
    }
    const auto *message = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_DNS_PAYLOAD));
    if (message == nullptr || message->Data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (message->Size < 1 || message->Size > DNS_MAX_REQUEST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid length %u in DNS Data event", message->Size);
        return STATUS_INVALID_PARAMETER;
    }
    DnsRequestParser parser(message);
    ULONG offset = 0;
    ULONG count = 0;
    for (;;) {
        USHORT type = 0;
        USHORT dnsClass = 0;
        char name[DNS_NAME_BUFFER];
        ULONG nameLength = 0;
        const NTSTATUS parsed = parser.ParseRequest(&offset, &count, &type, &dnsClass, name, &nameLength);
        if (!NT_SUCCESS(parsed)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to parse DNS data: %!STATUS!", parsed);
            return parsed;
        }
        if (type == 1 || type == 28) {
            WCHAR wide[255];
            ULONG bytes = 0;
            const NTSTATUS converted = RtlUTF8ToUnicodeN(wide, sizeof(wide), &bytes, name, nameLength);
            if (!NT_SUCCESS(converted)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert DNS request string - %!STATUS!", converted);
                return STATUS_UNSUCCESSFUL;
            }
            const UNICODE_STRING domain{static_cast<USHORT>(bytes), static_cast<USHORT>(sizeof(wide)), wide};
            const ULONG64 upid = ReadProcessId(event);
            const ULONG64 zero = 0;
            const ULONG64 now = NowFileTime();
            const DecoderField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                           {FIELD_CONTEXT_RESERVED, &zero},
                                           {FIELD_CONTEXT_TIME_STAMP, &now},
                                           {FIELD_DNS_REQUEST_TYPE, &type},
                                           {FIELD_DOMAIN_NAME, &domain}};
            const NTSTATUS status = PopulateAndQueue(bus, fields, 5);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (parsed != STATUS_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
    }
}

NTSTATUS DnsEventActor::ProcessDnsResponse(IEvent *event, IEventBus *bus)
{
    const auto *message = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_DNS_PAYLOAD));
    if (message == nullptr || message->Data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DnsParseResult result = ParseDnsResponse(";", message);
    NTSTATUS status;
    switch (result.Code) {
    case DNS_PARSE_OK:
    case DNS_PARSE_NO_ANSWERS:
    case DNS_PARSE_ERROR_RCODE:
    case DNS_PARSE_ANSWERS_CUT: {
        const ULONG64 upid = ReadProcessId(event);
        const ULONG64 zero = 0;
        const ULONG64 now = NowFileTime();
        // The question name is there even when empty; the answer lists only
        // when they hold something.
        WCHAR nothing = 0;
        UNICODE_STRING question = result.Strings[DNS_STRING_QUESTION];
        if (question.Buffer == nullptr) {
            question = UNICODE_STRING{0, sizeof(nothing), &nothing};
        }
        DecoderField fields[6 + DNS_STRING_COUNT] = {
            {FIELD_CONTEXT_PROCESS_ID, &upid},        {FIELD_CONTEXT_RESERVED, &zero},
            {FIELD_CONTEXT_TIME_STAMP, &now},         {FIELD_DNS_REQUEST_TYPE, &result.QType},
            {FIELD_DNS_RESPONSE_CODE, &result.RCode}, {FIELD_DOMAIN_NAME, &question}};
        ULONG count = 6;
        for (ULONG i = DNS_STRING_A; i < DNS_STRING_COUNT; ++i) {
            const UNICODE_STRING &text = result.Strings[i];
            if (text.Length != 0 && text.Buffer != nullptr) {
                fields[count++] = DecoderField{kFieldResponseStrings[i], &text};
            }
        }
        status = PopulateAndQueue(bus, fields, count);
        break;
    }
    default:
        status = result.Code > DNS_PARSE_ANSWERS_CUT ? STATUS_UNSUCCESSFUL : STATUS_INVALID_PARAMETER;
        break;
    }
    FreeDnsParseResult(&result);
    return status;
}

NTSTATUS CreateDnsEventActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    RefHolder<DnsEventActor> actor(new (QvNonPaged, QV_TAG_OBJECT) DnsEventActor(context));
    if (!actor) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *object = &static_cast<IEventReceiver &>(*actor.release());
    return STATUS_SUCCESS;
}
