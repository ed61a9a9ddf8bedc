// LFODownloadActor: request entries, the "lfodown" queue's callbacks, one
// attempt's connection choice (origin or redirect endpoints), the idle timer
// and the completion event; and LFODownloadServerInfoEnhancer.

#define QV_TRACE_FACILITY 6

#include "cloud/lfo/lfo_download_actor.h"

#include <cstring>
#include <vector>

#include "cloud/lfo/lfo_attempt.h"
#include "cloud/lfo/lfo_paths.h"
#include "cloud/link/comms.h"
#include "cloud/net/socket.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/system_tag_state.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr UNICODE_STRING kDisableCloudUpdates = RTL_CONSTANT_STRING(u"DCU");

// Completion events (low 16 bits) refused while cloud updates are disabled.
constexpr USHORT kRefusedWhenDisabled[] = {184, 185, 186, 216, 347, 725, 778};

UNICODE_STRING View(const std::u16string &text)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(text.data()));
    view.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    view.MaximumLength = view.Length;
    return view;
}

std::u16string Copy(const UNICODE_STRING *text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / sizeof(WCHAR));
}

std::string Narrow(const std::u16string &text)
{
    std::string out;
    const UNICODE_STRING view = View(text);
    if (!NT_SUCCESS(LfoPathToUtf8(&view, &out))) {
        out.clear();
    }
    return out;
}

bool EqualsIgnoringCase(const std::u16string &a, PCUNICODE_STRING b)
{
    const UNICODE_STRING view = View(a);
    return RtlEqualUnicodeString(&view, b, TRUE);
}

} // namespace

// ---- entries ---------------------------------------------------------------

struct LFODownloadActor::LfoDownloadEntry {
    // The queue's link; Owner leads back from it.
    struct Link {
        QUEUE_LIST_ENTRY List;
        LfoDownloadEntry *Owner;
    } QueueLink{};
    ULONG RequestEventId = 0;
    ULONG CompletionEventId = 0;
    std::u16string Host;
    std::u16string Path;
    std::u16string Target; // as the request gave it
    std::vector<UCHAR> Sha256;
    bool HasRequestId = false;
    std::vector<UCHAR> RequestId;
    SIZED_BUFFER RequestIdView{};
    QV_EVENT Preemption{};
    bool EventCreated = false;
    ULONG Id = 0;
    ULONG Attempt = 0;
    USHORT LfoError = LFO_DL_OK;
    USHORT Port = 0;
    USHORT Preemptible = 0;
    UCHAR GaveUpRedirect = 0;

    LfoDownloadEntry() { QueueLink.Owner = this; }
    ~LfoDownloadEntry()
    {
        if (EventCreated) {
            QvDestroyEvent(&Preemption);
        }
    }
    static LfoDownloadEntry *From(QUEUE_LIST_ENTRY *item) { return reinterpret_cast<Link *>(item)->Owner; }
    SIZED_BUFFER Digest() { return SIZED_BUFFER{static_cast<ULONG>(Sha256.size()), Sha256.data()}; }

    static void *operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_LFO_DOWNLOAD); }
    static void operator delete(void *block) { ExFreePoolWithTag(block, QV_TAG_LFO_DOWNLOAD); }
};

// ---- completion ------------------------------------------------------------

bool IsDownloadPermitted(bool disabled, ULONG completionEventId)
{
    if (!disabled) {
        return true;
    }
    const USHORT type = static_cast<USHORT>(completionEventId & 0xFFFF);
    for (USHORT refused : kRefusedWhenDisabled) {
        if (type == refused) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Download with completion event 0x%lx is not permitted",
                     static_cast<unsigned long>(completionEventId));
            return false;
        }
    }
    return true;
}

NTSTATUS PopulateCompletionEvent(IEventBus *bus, const LfoDownloadCompletion &completion)
{
    EventTypeDescriptor descriptor{};
    NTSTATUS status = bus->GetEventFieldData(completion.EventId, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Completion event id not in config: %x %!STATUS!", completion.EventId, status);
        return status;
    }
    // Field 47 only when listed; 6401 only when listed ahead of it.
    bool withId = false;
    bool withLfoError = false;
    for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
        USHORT fieldId = 0;
        USHORT wireTag = 0;
        USHORT flags = 0;
        descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
        if (fieldId == FIELD_REQUESTOR_ID) {
            withId = true;
            break;
        }
        if (fieldId == FIELD_LFO_ERROR) {
            withLfoError = true;
        }
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(completion.EventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType failed: %!STATUS!", status);
        populate->Release();
        return status;
    }
    const UNICODE_STRING target = View(completion.Target);
    const UNICODE_STRING text = View(completion.FailureText);
    const ULONG code = static_cast<ULONG>(completion.Status);
    const USHORT failureCode = completion.FailureCode;
    const USHORT lfoError = completion.LfoError;
    const ULONG id = completion.Id;
    const std::pair<USHORT, const void *> fields[] = {
        {FIELD_CONFIGURATION_NAME, &target},       {FIELD_STATUS, &code},
        {FIELD_DOWNLOAD_FAILURE_TEXT, &text},      {FIELD_DOWNLOAD_FAILURE_CODE, &failureCode},
        {FIELD_SHA256_DIGEST, &completion.Sha256}, {FIELD_REQUESTOR_ID, withId ? &id : nullptr},
    };
    for (const auto &[field, value] : fields) {
        if (value != nullptr && NT_SUCCESS(status)) {
            status = populate->SetFieldData(field, value);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set fields: %!STATUS!", status);
        populate->Release();
        return status;
    }
    if (completion.CloudRequestId != nullptr) {
        status = populate->SetFieldData(FIELD_REQUEST_ID, completion.CloudRequestId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add CloudRequestId field: %!STATUS!", status);
            populate->Release();
            return status;
        }
    }
    if (withLfoError) {
        const NTSTATUS added = populate->SetFieldData(FIELD_LFO_ERROR, &lfoError);
        if (!NT_SUCCESS(added)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add LfoError field: %!STATUS!", added);
        }
    }
    IEvent *event = nullptr;
    status = populate->CompleteEvent(&event, 0);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event completion failed: %!STATUS!", status);
        return status;
    }
    bus->ThrowEvent(event);
    return STATUS_SUCCESS;
}

// ---- construction ----------------------------------------------------------

LFODownloadActor::LFODownloadActor(ComponentContext *context, const LfoTimings &timings,
                                   ILfoDownloadNeighbours *neighbours)
    : Actor(context), m_Timings(timings), m_Neighbours(neighbours)
{
    if (IsNamespacedSensor()) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Disable Cloud updates for namespaced sensor");
        m_Disabled = true;
    } else if (ISettingsReader *settings = QvSettingsReader()) {
        UCHAR value = 0;
        ULONG length = sizeof(value);
        m_Disabled = NT_SUCCESS(settings->SimpleStoreRead(&kDisableCloudUpdates, &value, &length)) && value != 0;
    }
    m_Connection.ReceiveTimeout = m_Timings.DownloadReceiveTimeout;
    m_Connection.SendTimeout = m_Timings.DownloadSendTimeout;
}

LFODownloadActor::LFODownloadActor(ComponentContext *context)
    : LFODownloadActor(context, kLfoTimings, CreateLfoDownloadComponentNeighbours(context))
{
}

LFODownloadActor::~LFODownloadActor()
{
    if (m_StopReady) {
        QvSetEvent(&m_Stop); // cuts the pauses between attempts short
    }
    // Stops the worker; entries still queued are released.
    delete m_Queue;
    m_Queue = nullptr;
    if (m_SocketTimeout != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_SocketTimeout);
    }
    if (m_WorkQueue != nullptr) {
        m_WorkQueue->Release();
    }
    CloseDownloadConnection();
    FreeRedirectConfig(m_Redirect.Config);
    m_Redirect.Config = nullptr;
    for (LfoDownloadEntry *entry : m_Held) {
        delete entry;
    }
    m_Held.clear();
    if (m_SystemTags != nullptr) {
        m_SystemTags->Release();
    }
    delete m_Neighbours;
    if (m_StopReady) {
        QvDestroyEvent(&m_Stop);
    }
}

NTSTATUS LFODownloadActor::Initialize()
{
    if (m_Neighbours == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = QvInitializeEvent(&m_Stop, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_StopReady = true;
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_LockReady = true;
    status = MultiClassQueue::Create("lfodown", &ProcessExQueueItem, &ReleaseQueueItem, &PreemptQueueItem, 1, 8, 0,
                                     this, &m_Queue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create queue: %!STATUS!", status);
        m_Queue = nullptr;
        return status;
    }
    status = m_Neighbours->GetWorkQueue(&m_WorkQueue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create WorkQueue: %!STATUS!", status);
        m_WorkQueue = nullptr;
        return status;
    }
    status = m_WorkQueue->CreateWorkItem(&SocketTimeout, nullptr, this, &m_SocketTimeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create SocketTimeout: %!STATUS!", status);
        m_SocketTimeout = nullptr;
        return status;
    }
    status = m_Neighbours->GetSystemTagState(&m_SystemTags);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize: Failed to create system tag instance: %!STATUS!", status);
        m_SystemTags = nullptr;
    }
    return status;
}

// ---- requests --------------------------------------------------------------

void LFODownloadActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == EVENT_TYPE_LFO_DOWNLOAD_REQUEST || type == EVENT_TYPE_LFO_DOWNLOAD_REQUEST_NO_SERVER) {
        const NTSTATUS status = QueueRequest(event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't queue download record: %!STATUS!", status);
        }
    } else if (type == EVENT_TYPE_LFO_AGENT_CONNECT) {
        ReleaseHeld();
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected Event type received: %08x", type);
    }
}

NTSTATUS LFODownloadActor::QueueRequest(IEvent *event)
{
    auto *entry = new LfoDownloadEntry();
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate download entry");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    entry->RequestEventId = event->GetEventId();
    const auto *completion = static_cast<const ULONG *>(event->GetFieldData(FIELD_COMPLETION_EVENT_ID));
    const auto *host = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_DOWNLOAD_SERVER));
    const auto *path = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_DOWNLOAD_PATH));
    const auto *target = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *sha = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_PLAINTEXT_SHA256));
    const auto *requestId = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
    const auto *port = static_cast<const USHORT *>(event->GetFieldData(FIELD_DOWNLOAD_PORT));
    const ULONG id = entry->RequestEventId;
    const ULONG idClass = (id & 0x10000) != 0 ? (id >> 17) & 0xFF : (id >> 23) & 0x1F;
    const auto *requestor = static_cast<const ULONG *>(event->GetFieldData(FIELD_REQUESTOR_ID));
    if (completion == nullptr || host == nullptr || path == nullptr || target == nullptr || sha == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required field");
        status = STATUS_INVALID_PARAMETER;
    } else if (port == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing DownloadPort field");
        status = STATUS_INVALID_PARAMETER;
    } else if (idClass != 0 && requestor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing Id field");
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        delete entry;
        return status;
    }
    entry->CompletionEventId = *completion;
    if ((entry->CompletionEventId & 0xFFFF) == EVENT_TYPE_LFO_KTX_COMPLETION_ALIAS) {
        entry->CompletionEventId = EVENT_ID_LFO_KTX_COMPLETION;
    }
    entry->Host = Copy(host);
    entry->Path = Copy(path);
    entry->Target = Copy(target);
    entry->Sha256.assign(sha->Data, sha->Data + sha->Size);
    if (requestId != nullptr) {
        entry->HasRequestId = true;
        entry->RequestId.assign(requestId->Data, requestId->Data + requestId->Size);
        entry->RequestIdView = SIZED_BUFFER{static_cast<ULONG>(entry->RequestId.size()), entry->RequestId.data()};
    }
    entry->Port = *port;
    entry->Id = idClass != 0 ? *requestor : 0;
    entry->Preemptible = m_SystemTags != nullptr && !m_SystemTags->ContainsTag(&LFO_NON_PREEMPTIBLE_SYSTEM_TAG);
    status = QvInitializeEvent(&entry->Preemption, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvInitializeEvent failed:%!STATUS!", status);
        delete entry;
        return status;
    }
    entry->EventCreated = true;
    return Enqueue(entry);
}

NTSTATUS LFODownloadActor::Enqueue(LfoDownloadEntry *entry)
{
    if (!m_Ready) {
        m_Lock.AcquireExclusive();
        if (!m_Ready) {
            m_Held.push_back(entry);
            m_Lock.ReleaseExclusive();
            return STATUS_SUCCESS;
        }
        m_Lock.ReleaseExclusive();
    }
    const NTSTATUS status = m_Queue->EnqueueToClass(&entry->QueueLink.List, entry->Preemptible != 0 ? 1 : 0);
    if (!NT_SUCCESS(status)) {
        delete entry;
    }
    return status;
}

void LFODownloadActor::ReleaseHeld()
{
    if (m_Ready) {
        return;
    }
    m_Lock.AcquireExclusive();
    if (!m_Ready) {
        m_Ready = true;
        // The most recent request first.
        while (!m_Held.empty()) {
            LfoDownloadEntry *entry = m_Held.back();
            m_Held.pop_back();
            const NTSTATUS status = m_Queue->EnqueueToClass(&entry->QueueLink.List, entry->Preemptible != 0 ? 1 : 0);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't queue download record: %!STATUS!", status);
                delete entry;
            }
        }
    }
    m_Lock.ReleaseExclusive();
}

// ---- queue callbacks -------------------------------------------------------

NTSTATUS LFODownloadActor::ProcessExQueueItem(QUEUE_LIST_ENTRY *item, void *context)
{
    auto *actor = static_cast<LFODownloadActor *>(context);
    if (item == nullptr || actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFODownloadActor: Bad argument to the ProcessExQueueItem function");
        return STATUS_INVALID_PARAMETER;
    }
    LfoDownloadEntry *entry = LfoDownloadEntry::From(item);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 1; attempt <= LFO_DOWNLOAD_MAX_ATTEMPTS; ++attempt) {
        entry->Attempt = attempt;
        status = actor->ProcessDownloadEntry(entry);
        if (NT_SUCCESS(status) || status == STATUS_LFO_PREEMPTED) {
            break;
        }
        // The pause ends early only when the actor is being destroyed.
        if (attempt < LFO_DOWNLOAD_MAX_ATTEMPTS &&
            QvWaitForEvent(&actor->m_Stop, static_cast<LONG>(attempt * actor->m_Timings.DownloadAttemptPauseMs)) ==
                STATUS_SUCCESS) {
            break;
        }
    }
    if (status == STATUS_LFO_REDIRECTED || status == STATUS_LFO_REDIRECT_GIVEN_UP) {
        return STATUS_QUEUE_REQUEUE_BACK;
    }
    if (status == STATUS_LFO_PREEMPTED) {
        return STATUS_QUEUE_REQUEUE_FRONT;
    }
    return status;
}

void LFODownloadActor::ReleaseQueueItem(QUEUE_LIST_ENTRY *item, void *, NTSTATUS)
{
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFODownloadActor: Bad argument to the ReleaseQueueItem function");
        return;
    }
    delete LfoDownloadEntry::From(item);
}

void LFODownloadActor::PreemptQueueItem(QUEUE_LIST_ENTRY *item, void *)
{
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFODownloadActor: Bad argument to the PreemptQueueItem function");
        return;
    }
    QvSetEvent(&LfoDownloadEntry::From(item)->Preemption);
}

void LFODownloadActor::SocketTimeout(WORK_ITEM_HANDLE, void *context)
{
    auto *actor = static_cast<LFODownloadActor *>(context);
    actor->CloseDownloadConnection();
    FreeRedirectConfig(actor->m_Redirect.Config);
    actor->m_Redirect.Config = nullptr;
    actor->m_Redirect.OriginFallback = FALSE;
}

// ---- one attempt -----------------------------------------------------------

NTSTATUS LFODownloadActor::ProcessDownloadEntry(LfoDownloadEntry *entry)
{
    NTSTATUS status = m_WorkQueue->CancelWorkItem(m_SocketTimeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cancel Failed: %!STATUS!", status);
        CloseDownloadConnection();
    }

    // The target beneath the install root ("Ktx" for remote-response files).
    const bool ktx = (entry->CompletionEventId & 0xFFFF) == EVENT_TYPE_LFO_KTX_COMPLETION;
    std::string target;
    std::string relative = Narrow(entry->Target);
    const NTSTATUS targetStatus = relative.empty() ? STATUS_OBJECT_PATH_SYNTAX_BAD
                                                   : LfoJoinRelative(ktx ? "Ktx" : "", relative, &target);

    IEventBus *bus = nullptr;
    status = m_Neighbours->GetBus(&bus);
    IEventBusStopState *stopState = nullptr;
    if (NT_SUCCESS(status)) {
        status = bus->QueryInterface(IID_IEventBusStopState, reinterpret_cast<void **>(&stopState));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get IEventBusStopState interface: %!STATUS!", status);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get EventBus interface: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetBusAndStopEvent() failed: %!STATUS!", status);
        if (bus != nullptr) {
            bus->Release();
        }
        CloseDownloadConnection();
        return status;
    }
    auto done = [&](NTSTATUS result) {
        stopState->Release();
        bus->Release();
        return result;
    };

    if (stopState->IsStopSignalled()) {
        CloseDownloadConnection();
        return done(STATUS_CANCELLED);
    }
    if (entry->Preemptible != 0 && QvWaitForEvent(&entry->Preemption, 0) == STATUS_SUCCESS) {
        CloseDownloadConnection();
        return done(STATUS_LFO_PREEMPTED);
    }
    if (bus->IsEventNeeded(entry->CompletionEventId) == STATUS_EVENT_NOT_NEEDED) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Completion event not needed");
        RearmIdleTimer();
        return done(STATUS_EVENT_NOT_NEEDED);
    }

    entry->LfoError = LFO_DL_OK;
    LfoAttemptResult result;
    if (!IsDownloadPermitted(m_Disabled, entry->CompletionEventId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Download prohibited by local policy");
        entry->LfoError = LFO_DL_POLICY;
        CloseDownloadConnection();
        status = STATUS_LFO_DOWNLOAD_PROHIBITED;
    } else if (!NT_SUCCESS(targetStatus)) {
        // A cloud-given target that would leave the install root: refused,
        // and reported like any failed download.
        QV_TRACE(TRACE_LEVEL_ERROR, "GetFinalFilePathFromQueueEntry('%s') failed: %!STATUS!", relative.c_str(),
                 targetStatus);
        entry->LfoError = LFO_DL_TEMP_PATH;
        CloseDownloadConnection();
        status = targetStatus;
    } else {
        const UNICODE_STRING serverPath = View(entry->Path);
        LfoDownloadRequest request;
        request.ServerPath = &serverPath;
        request.Connect = &ConnectForAttempt;
        request.ConnectContext = this;
        request.Target = target;
        request.ExpectedSha256 = entry->Digest();
        request.CloudRequestId = entry->HasRequestId ? &entry->RequestIdView : nullptr;
        m_AttemptBus = bus;
        m_AttemptEntry = entry;
        m_Connection.StopState = stopState;
        m_Connection.Preemption = entry->Preemptible != 0 ? &entry->Preemption : nullptr;
        status = LfoDownloadAttempt(&m_Connection, request, &m_Redirect, &result);
        m_AttemptBus = nullptr;
        m_AttemptEntry = nullptr;
        m_Connection.StopState = nullptr;
        m_Connection.Preemption = nullptr;
        entry->LfoError = result.LfoError;
        if (status == STATUS_LFO_REDIRECTED || status == STATUS_LFO_REDIRECT_GIVEN_UP) {
            RearmIdleTimer();
            return done(status);
        }
        if (status == STATUS_LFO_PREEMPTED) {
            CloseDownloadConnection();
            return done(status);
        }
        if (NT_SUCCESS(status)) {
            RearmIdleTimer();
        } else {
            CloseDownloadConnection();
        }
    }
    ThrowDownloadCompletion(bus, entry, status, result.TempPath, result.FailureCode, result.FailureText,
                            result.BytesWritten, result.StartOffset);
    return done(status);
}

NTSTATUS LFODownloadActor::ConnectForAttempt(void *context, LfoConnection **connection, USHORT *lfoError)
{
    auto *actor = static_cast<LFODownloadActor *>(context);
    const NTSTATUS status = actor->ChooseConnection(actor->m_AttemptEntry, lfoError);
    *connection = &actor->m_Connection;
    return status;
}

NTSTATUS LFODownloadActor::ChooseConnection(LfoDownloadEntry *entry, USHORT *lfoError)
{
    RedirectConfig *redirect = m_Redirect.Config;
    const UNICODE_STRING host = View(entry->Host);
    if (redirect != nullptr && !m_Redirect.OriginFallback && entry->GaveUpRedirect == 0) {
        if (redirect->ConnectionAttempt > redirect->AttemptLimit) {
            m_Redirect.OriginFallback = TRUE;
            CloseDownloadConnection();
            QV_TRACE(TRACE_LEVEL_ERROR, "Max redirect connection attempts %d were made. Falling back to %wZ:%d",
                     redirect->AttemptLimit, &host, entry->Port);
            return STATUS_LFO_REDIRECT_GIVEN_UP;
        }
        if (entry->Attempt > redirect->AttemptLimit) {
            entry->GaveUpRedirect = 1;
            const UNICODE_STRING path = View(entry->Path);
            QV_TRACE(TRACE_LEVEL_ERROR, "Max redirect download attempts %d were made. Will retry with %wZ:%d for %wZ",
                     redirect->AttemptLimit, &host, entry->Port, &path);
            if (++redirect->DownloadFailures > LFO_REDIRECT_MAX_DOWNLOAD_FAILURES) {
                m_Redirect.OriginFallback = TRUE;
                CloseDownloadConnection();
                QV_TRACE(TRACE_LEVEL_ERROR, "Max redirect download failures %d have been made. Falling back to %wZ:%d",
                         redirect->DownloadFailures, &host, entry->Port);
            }
            return STATUS_LFO_REDIRECT_GIVEN_UP;
        }
        if (!redirect->Connected) {
            CloseDownloadConnection();
            const NTSTATUS status = ConnectToRedirectEndpoints(m_AttemptBus);
            if (!NT_SUCCESS(status)) {
                ++redirect->ConnectionAttempt;
                *lfoError = LFO_DL_CONNECT;
                CloseDownloadConnection();
                return status;
            }
            redirect->Connected = TRUE;
            redirect->ConnectionAttempt = 1;
        }
        return STATUS_SUCCESS;
    }
    if (redirect != nullptr && redirect->Connected && entry->GaveUpRedirect != 0) {
        CloseDownloadConnection();
    }
    if (m_Socket != nullptr && m_Socket->IsConnected() && EqualsIgnoringCase(m_ServerName, &host) &&
        m_ServerPort == entry->Port) {
        return STATUS_SUCCESS;
    }
    CloseDownloadConnection();
    const NTSTATUS status = ConnectToServer(&host, entry->Port, m_AttemptBus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot connect to server: %!STATUS!", status);
        *lfoError = LFO_DL_CONNECT;
        CloseDownloadConnection();
        return status;
    }
    m_ServerName = entry->Host;
    m_ServerPort = entry->Port;
    return STATUS_SUCCESS;
}

NTSTATUS LFODownloadActor::ConnectToServer(PCUNICODE_STRING host, USHORT port, IEventBus *bus)
{
    ISocket *socket = nullptr;
    NTSTATUS status = m_Neighbours->CreateSocket(&socket);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create socket to connect to server: %!STATUS!", status);
        return status;
    }
    ULONG route = 0;
    status = ConnectBasic(socket, host, port, &route);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not connect to server: %!STATUS!", status);
    } else if (bus != nullptr && bus->IsStopSignalled()) {
        status = STATUS_CANCELLED;
    }
    if (!NT_SUCCESS(status)) {
        socket->Release();
        return status;
    }
    m_Socket = socket;
    m_Connection.Socket = socket;
    m_Connection.Leftover = nullptr;
    m_Connection.LeftoverLength = 0;
    ++m_ConnectionsOpened;
    return STATUS_SUCCESS;
}

NTSTATUS LFODownloadActor::ConnectToRedirectEndpoints(IEventBus *bus)
{
    RedirectConfig *redirect = m_Redirect.Config;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (USHORT i = 0; i < redirect->EndpointCount; ++i) {
        const LfoRedirectEndpoint &endpoint = redirect->Endpoints[i];
        status = ConnectToServer(&endpoint.Host, endpoint.Port, bus);
        if (NT_SUCCESS(status)) {
            redirect->CurrentEndpoint = i;
            m_ServerName = Copy(&endpoint.Host);
            m_ServerPort = endpoint.Port;
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not connect to endpoint #%d. %wZ:%d %!STATUS!", i, &endpoint.Host,
                 endpoint.Port, status);
    }
    return status;
}

void LFODownloadActor::CloseDownloadConnection()
{
    if (m_Socket != nullptr) {
        m_Socket->Release();
        m_Socket = nullptr;
    }
    m_Connection.Socket = nullptr;
    m_Connection.Leftover = nullptr;
    m_Connection.LeftoverLength = 0;
    m_ServerName.clear();
    m_ServerPort = 0;
    if (m_Redirect.Config != nullptr) {
        m_Redirect.Config->Connected = FALSE;
    }
}

void LFODownloadActor::RearmIdleTimer()
{
    const NTSTATUS status = m_WorkQueue->ActivateWorkItem(m_SocketTimeout, m_Timings.DownloadIdleMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to activate SocketTimer, closing socket: %!STATUS!", status);
        CloseDownloadConnection();
    }
}

void LFODownloadActor::ThrowDownloadCompletion(IEventBus *bus, LfoDownloadEntry *entry, NTSTATUS status,
                                               const std::string &tempPath, USHORT failureCode,
                                               const std::u16string &failureText, ULONG bytesWritten,
                                               ULONG startOffset)
{
    if (!NT_SUCCESS(status) && entry->Attempt != LFO_DOWNLOAD_MAX_ATTEMPTS) {
        return;
    }
    if (!NT_SUCCESS(status) && !(IsNamespacedSensor() && entry->LfoError == LFO_DL_POLICY)) {
        const std::string target = Narrow(entry->Target);
        const std::string host = Narrow(entry->Host);
        const std::string path = Narrow(entry->Path);
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "Failed download with status 0x%x; wrote %u bytes @ %u",
                                 static_cast<ULONG>(status), bytesWritten, startOffset);
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "%s", tempPath.c_str());
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "Download target: %s", target.c_str());
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "Download source %s:%d/%s,%d", host.c_str(),
                                 entry->Port, path.c_str(), entry->Preemptible);
    }
    LfoDownloadCompletion completion;
    completion.EventId = entry->CompletionEventId;
    completion.Target = entry->Target;
    completion.Status = status;
    if (!NT_SUCCESS(status)) {
        completion.FailureText = failureText;
        completion.FailureCode = failureCode;
    }
    completion.Sha256 = entry->Digest();
    completion.Id = entry->Id;
    completion.CloudRequestId = entry->HasRequestId ? &entry->RequestIdView : nullptr;
    completion.LfoError = entry->LfoError;
    const NTSTATUS thrown = PopulateCompletionEvent(bus, completion);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Couldn't throw completion event after download with status: '%!STATUS!' id=0x%x failure=%!STATUS!",
                 status, entry->CompletionEventId, thrown);
    }
}

// ---- the enhancer ----------------------------------------------------------

NTSTATUS LFODownloadServerInfoEnhancer::Initialize()
{
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void LFODownloadServerInfoEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "LFODownloadServerInfoEnhancer not initialized");
        return;
    }
    const ULONG eventId = event->GetEventId();
    if (event->GetFieldData(FIELD_DOWNLOAD_SERVER) != nullptr || event->GetFieldData(FIELD_DOWNLOAD_PORT) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot enhance event type %u: enhanced field already populated", eventId);
        return;
    }
    IEndpointInfo *info = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_Comms, IID_IEndpointInfo,
                                                         reinterpret_cast<void **>(&info));
    if (!NT_SUCCESS(status) || info == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get EndpointInfo interface: %!STATUS!", status);
        return;
    }
    UNICODE_STRING host{};
    USHORT port = 0;
    status = info->GetLfoDownloadServerInfo(&host, &port);
    info->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get LFO download server info - %!STATUS!", status);
        return;
    }
    IEnhanceEvent *enhance = nullptr;
    status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&enhance));
    if (!NT_SUCCESS(status) || enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %u", eventId);
        RtlFreeUnicodeString(&host);
        return;
    }
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    status = enhance->SetFieldDataInFieldList(bus, FIELD_DOWNLOAD_SERVER, &host);
    if (NT_SUCCESS(status)) {
        status = enhance->SetFieldDataInFieldList(bus, FIELD_DOWNLOAD_PORT, &port);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFields for event %u failed: %!STATUS!", eventId, status);
    }
    enhance->Release();
    RtlFreeUnicodeString(&host);
}
