// InboundHttpParsingActor, its request-id store and start-line parsing, and
// the process-wide TriggerEventProcessor.

#define QV_TRACE_FACILITY 4

#include "cloud/inbound_http/inbound_http_actor.h"

#include <cstring>

#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/ibpf_loader.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kRequestIdBytes = 16;
// The error report's status of an actor that failed to initialise.
constexpr NTSTATUS kInitFailureReport = STATUS_REPORT_ACTOR_INIT_FAILED;

bool IsResponseStatus(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL || status == STATUS_INVALID_PARAMETER ||
           status == STATUS_NETLINK_NO_BUFFERS || status == STATUS_APP_INIT_FAILURE;
}

const SIZED_BUFFER *GetCloudRequestId(IEvent *event)
{
    const auto *id = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null CloudRequestId");
        return nullptr;
    }
    if (id->Size < kRequestIdBytes || id->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown CloudRequestId format");
        return nullptr;
    }
    if (id->Size > kRequestIdBytes) {
        QV_TRACE(TRACE_LEVEL_WARNING, "CloudRequestId size is more than expected");
    }
    return id;
}


IEventBus *ActiveBus(NTSTATUS *status)
{
    IEventBus *bus = nullptr;
    *status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(*status) && bus == nullptr) {
        *status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(*status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", *status);
        return nullptr;
    }
    return bus;
}

class InboundHttpParsingActor final : public Actor {
public:
    explicit InboundHttpParsingActor(ComponentContext *context) : Actor(context) {}
    ~InboundHttpParsingActor() override { m_Lock.Destroy(); }

    NTSTATUS Initialize()
    {
        NTSTATUS status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
            m_InitStatus = status;
            return STATUS_SUCCESS;
        }
        m_Processor = &TriggerEventProcessor::Instance();
        status = m_Processor->Initialize(GetContext());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Initialization of m_TriggerEventProcessor failed: %!STATUS!", status);
            m_InitStatus = status;
            return STATUS_SUCCESS;
        }
        m_InitStatus = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG) override
    {
        const int type = static_cast<int>(event->GetEventId() & 0xFFFF);
        if (!NT_SUCCESS(m_InitStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Actor failed to initialize: %!STATUS!", m_InitStatus);
            HandleInitFailure(event);
            return;
        }
        NTSTATUS status;
        switch (type) {
        case EVENT_TYPE_START_INBOUND_HTTP_PARSING:
            status = HandleStartTrigger(event);
            break;
        case EVENT_TYPE_STOP_INBOUND_HTTP_PARSING:
            status = HandleStopTrigger(event);
            break;
        case EVENT_TYPE_INBOUND_HTTP_REQUEST_SEEN:
            status = HandleInboundHttpRequest(event);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected", type);
            status = STATUS_INVALID_FRAME_LENGTH;
            break;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Handling event ID %d failed: %!STATUS!", type, status);
        }
    }

private:
    void HandleInitFailure(IEvent *event)
    {
        if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
            manager->ReportError(CLID_InboundHttpParsingActor, kInitFailureReport, 0, INBOUND_HTTP_INIT_ERROR_LINE,
                                 static_cast<ULONG64>(static_cast<ULONG>(m_InitStatus)), 0, 0, nullptr);
        }
        const SIZED_BUFFER *id = GetCloudRequestId(event);
        const int type = static_cast<int>(event->GetEventId() & 0xFFFF);
        if (type != EVENT_TYPE_START_INBOUND_HTTP_PARSING) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "Actor Initialization failure in event ID(%d) other than StartInboundHttpParsing", type);
        }
        const NTSTATUS status = SendTriggerResponse(id, STATUS_APP_INIT_FAILURE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Sending response to trigger event failed: %!STATUS!", status);
        }
    }

    bool IsStoredCloudRequestId(const SIZED_BUFFER *id)
    {
        if (id == nullptr || id->Size < kRequestIdBytes || id->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown CloudRequestId format");
            return false;
        }
        m_Lock.AcquireShared();
        const bool same = m_Stored && memcmp(m_StoredId, id->Data, kRequestIdBytes) == 0;
        m_Lock.ReleaseShared();
        return same;
    }

    bool StoreCloudRequestId(const SIZED_BUFFER *id)
    {
        if (id == nullptr || id->Size < kRequestIdBytes || id->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown CloudRequestId format");
            return false;
        }
        if (IsStoredCloudRequestId(id)) {
            return true;
        }
        m_Lock.AcquireExclusive();
        bool stored = false;
        if (m_Stored) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempting to overwrite stored CloudRequestId");
        } else {
            memcpy(m_StoredId, id->Data, kRequestIdBytes);
            m_Stored = true;
            stored = true;
        }
        m_Lock.ReleaseExclusive();
        return stored;
    }

    bool ClearCloudRequestId(const SIZED_BUFFER *id)
    {
        if (!IsStoredCloudRequestId(id)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempting to clear a CloudRequestId different than expected");
            return false;
        }
        m_Lock.AcquireExclusive();
        if (!m_Stored) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Clearing a CloudRequestId before storing");
        }
        m_Stored = false;
        m_Lock.ReleaseExclusive();
        return true;
    }

    NTSTATUS Respond(const SIZED_BUFFER *id, NTSTATUS status)
    {
        const NTSTATUS sent = SendTriggerResponse(id, status);
        if (!NT_SUCCESS(sent)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Sending response to trigger event failed: %!STATUS!", sent);
        }
        return sent;
    }

    NTSTATUS HandleStartTrigger(IEvent *event)
    {
        const SIZED_BUFFER *id = GetCloudRequestId(event);
        const auto *flag = static_cast<const UCHAR *>(event->GetFieldData(FIELD_PARSE_SURFACE_PROBES_ONLY));
        if (flag == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Null ParseSurfaceProbesOnly: %!STATUS!", STATUS_INVALID_PARAMETER);
            Respond(id, STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        if (!StoreCloudRequestId(id)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to store CloudRequestId from start trigger event: %!STATUS!",
                     STATUS_NETLINK_NO_BUFFERS);
            Respond(id, STATUS_NETLINK_NO_BUFFERS);
            return STATUS_NETLINK_NO_BUFFERS;
        }
        const NTSTATUS rc = m_Processor->StartParsing(id->Data, *flag != 0);
        if (!NT_SUCCESS(rc)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ITriggerEventProcessor StartParsing failed: %!STATUS!", rc);
        }
        const NTSTATUS answer = IsResponseStatus(rc) ? rc : (NT_SUCCESS(rc) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        const NTSTATUS sent = Respond(id, answer);
        if (!NT_SUCCESS(rc)) {
            return rc;
        }
        return NT_SUCCESS(sent) ? STATUS_SUCCESS : sent;
    }

    NTSTATUS HandleStopTrigger(IEvent *event)
    {
        const SIZED_BUFFER *id = GetCloudRequestId(event);
        // The probes go off before the id is examined.
        const NTSTATUS rc = m_Processor->StopParsing(id != nullptr ? id->Data : nullptr);
        if (!NT_SUCCESS(rc)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ITriggerEventProcessor StopParsing failed: %!STATUS!", rc);
            Respond(id, IsResponseStatus(rc) ? rc : STATUS_UNSUCCESSFUL);
            return rc;
        }
        if (!ClearCloudRequestId(id)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to clear CloudRequestId from stop trigger event: %!STATUS!",
                     STATUS_NETLINK_NO_BUFFERS);
            Respond(id, STATUS_NETLINK_NO_BUFFERS);
            return STATUS_NETLINK_NO_BUFFERS;
        }
        const NTSTATUS sent = Respond(id, STATUS_SUCCESS);
        return NT_SUCCESS(sent) ? STATUS_SUCCESS : sent;
    }

    NTSTATUS HandleInboundHttpRequest(IEvent *event)
    {
        UCHAR stored[kRequestIdBytes];
        m_Lock.AcquireShared();
        const bool started = m_Stored;
        memcpy(stored, m_StoredId, sizeof(stored));
        m_Lock.ReleaseShared();
        if (!started) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Dropping in flight HttpParsing data");
            return STATUS_CANCELLED;
        }
        const void *processId = event->GetFieldData(FIELD_CONTEXT_PROCESS_ID);
        const void *timeStamp = event->GetFieldData(FIELD_CONTEXT_TIME_STAMP);
        const void *header = event->GetFieldData(FIELD_HTTP_HEADER_LINES);
        if (processId == nullptr || timeStamp == nullptr || header == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing ContextProcessId, ContextTimeStamp and/or HttpRequestHeader");
            return STATUS_INVALID_FRAME_LENGTH;
        }
        ULONG method = HTTP_METHOD_NONE;
        std::u16string path;
        bool parsed = false;
        const auto *line = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_HTTP_REQUEST_START_LINE));
        if (line == nullptr || line->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Invalid HttpRequestStartLine");
        } else {
            parsed = ParseHttpRequestStartLine(line->Data, line->Size, &method, &path);
        }
        NTSTATUS status;
        IEventBus *bus = ActiveBus(&status);
        if (bus == nullptr) {
            return status;
        }
        SIZED_BUFFER id{kRequestIdBytes, stored};
        UNICODE_STRING pathText{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                reinterpret_cast<PWSTR>(path.data())};
        if (parsed) {
            status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_INBOUND_HTTP_REQUEST_PARSED, bus,
                                               ULONG{FIELD_REQUEST_ID}, &id, ULONG{FIELD_CONTEXT_PROCESS_ID}, processId,
                                               ULONG{FIELD_CONTEXT_TIME_STAMP}, timeStamp,
                                               ULONG{FIELD_HTTP_HEADER_LINES}, header, ULONG{FIELD_HTTP_PATH},
                                               &pathText, ULONG{FIELD_HTTP_METHOD}, &method, ULONG{0});
        } else {
            status = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_INBOUND_HTTP_REQUEST_PARSED, bus, ULONG{FIELD_REQUEST_ID}, &id,
                ULONG{FIELD_CONTEXT_PROCESS_ID}, processId, ULONG{FIELD_CONTEXT_TIME_STAMP}, timeStamp,
                ULONG{FIELD_HTTP_HEADER_LINES}, header, ULONG{FIELD_HTTP_METHOD}, &method, ULONG{0});
        }
        bus->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
        }
        return status;
    }

    NTSTATUS SendTriggerResponse(const SIZED_BUFFER *id, NTSTATUS responseStatus)
    {
        NTSTATUS status;
        IEventBus *bus = ActiveBus(&status);
        if (bus == nullptr) {
            return status;
        }
        const ULONG value = static_cast<ULONG>(responseStatus);
        if (id != nullptr) {
            status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_INBOUND_HTTP_PARSING_RESPONSE, bus,
                                               ULONG{FIELD_REQUEST_ID}, id, ULONG{FIELD_TRIGGER_RESPONSE_STATUS},
                                               &value, ULONG{0});
        } else {
            status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_INBOUND_HTTP_PARSING_RESPONSE, bus,
                                               ULONG{FIELD_TRIGGER_RESPONSE_STATUS}, &value, ULONG{0});
        }
        bus->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
        }
        return status;
    }

    ITriggerEventProcessor *m_Processor = nullptr;
    NTSTATUS m_InitStatus = STATUS_UNSUCCESSFUL;
    RwLock m_Lock;
    UCHAR m_StoredId[kRequestIdBytes]{};
    bool m_Stored = false;
};

} // namespace

// ---- TriggerEventProcessor --------------------------------------------------

TriggerEventProcessor &TriggerEventProcessor::Instance()
{
    static TriggerEventProcessor instance;
    return instance;
}

NTSTATUS TriggerEventProcessor::Initialize(ComponentContext *context)
{
    m_Context = context;
    return STATUS_SUCCESS;
}

void TriggerEventProcessor::SetCreateRoutine(SurfaceCreateRoutine routine) { m_Create = routine; }

NTSTATUS TriggerEventProcessor::StartParsing(const UCHAR *, bool) { return ConfigureSurface(true); }

NTSTATUS TriggerEventProcessor::StopParsing(const UCHAR *) { return ConfigureSurface(false); }

NTSTATUS TriggerEventProcessor::ConfigureSurface(bool enable)
{
    SurfaceCreateRoutine create = m_Create != nullptr ? m_Create : ComponentContextOps.CreateInstance;
    void *object = nullptr;
    NTSTATUS status = create(m_Context, CLID_BpfLoader, IID_IBpfLoader, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Loader class: %!STATUS!", status);
        return status;
    }
    auto *loader = static_cast<IBpfLoader *>(object);
    status = create(m_Context, CLID_BpfLoader, IID_IBpfMaps, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Maps class: %!STATUS!", status);
        loader->Release();
        return status;
    }
    auto *maps = static_cast<IBpfMaps *>(object);
    surface_context_t record{};
    if (enable) {
        record.max_requests_processed = SURFACE_MAX_REQUESTS;
        record.extraction_flags = SURFACE_EXTRACT_HTTP_REQUEST_START_LINE | SURFACE_EXTRACT_HTTP_HOST_HEADER |
                                  SURFACE_EXTRACT_HTTP_FORWARDED_HEADER;
        record.monitored_ports[0] = 80;
        record.monitored_ports[1] = 8000;
        record.monitored_ports[2] = 8080;
    }
    const ULONG key = 0;
    status = maps->UpdateElement(SURFACE_CONTEXT_MAP_ID, &key, sizeof(key), &record, sizeof(record), 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update surface config %!STATUS!", status);
    }
    // A failed update leaves the feature as it was when enabling; the probes
    // are switched off all the same when disabling.
    if (NT_SUCCESS(status) || !enable) {
        status = loader->UpdateFeatureState(SURFACE_FEATURE_INDEX, "surface", enable ? 1 : 0);
    }
    maps->Release();
    loader->Release();
    return status;
}

NTSTATUS CreateInboundHttpParsingActor(ComponentContext *context, IObject **object)
{
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) InboundHttpParsingActor(context);
    if (actor == nullptr) {
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    actor->Initialize(); // a failure stays in the object, which answers with it
    *object = static_cast<IEventReceiver *>(actor);
    return STATUS_SUCCESS;
}
