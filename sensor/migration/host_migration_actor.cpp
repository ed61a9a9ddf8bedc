#define QV_TRACE_FACILITY 3
#include "sensor/migration/host_migration_actor.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "sensor/state/backend.h"
#include "sensor/state/state_records.h"

namespace {

constexpr USHORT kEventConfigurationLoaded = 170;
constexpr USHORT kEventChannelVersionRequired = 465;
constexpr USHORT kEventHeartbeat = 544;
constexpr USHORT kEventRequest = 3259;
constexpr USHORT kEventCancel = 3260;
constexpr USHORT kEventCompleteReceived = 3262;
constexpr USHORT kEventManifestDownloaded = 3264;
constexpr USHORT kEventSystemTagUpdate = 3266;
constexpr USHORT kEventChannelVersionStaged = 3372;

bool NeverContained(ComponentContext *) { return false; }
const HostMigrationHost kBuiltInHost = {NeverContained, RequestSensorRestart};
std::atomic<const HostMigrationHost *> g_Host{&kBuiltInHost};

PCUNICODE_STRING TextField(IEvent *event, USHORT field)
{
    return static_cast<PCUNICODE_STRING>(event->GetFieldData(field));
}

const SIZED_BUFFER *BufferField(IEvent *event, USHORT field)
{
    return static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
}

std::u16string Text(PCUNICODE_STRING text)
{
    return text == nullptr || text->Buffer == nullptr ? std::u16string()
                                                      : std::u16string(text->Buffer, text->Length / 2);
}

UNICODE_STRING View(const std::u16string &text)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<char16_t *>(text.data());
    view.Length = static_cast<USHORT>(text.size() * 2);
    view.MaximumLength = view.Length;
    return view;
}

// The request's cloud request id as the event field carries it.
struct CloudRequestField {
    explicit CloudRequestField(const HostMigrationRequest *request)
    {
        if (request != nullptr && request->CloudRequestId()) {
            m_Id = *request->CloudRequestId();
            m_Buffer = {HOST_MIGRATION_CLOUD_ID_BYTES, m_Id.data()};
            m_Present = true;
        }
    }
    const void *Get() const { return m_Present ? &m_Buffer : nullptr; }

    CloudId m_Id{};
    SIZED_BUFFER m_Buffer{0, nullptr};
    bool m_Present = false;
};

struct LockGuard {
    explicit LockGuard(Mutex &lock) : m_Lock(lock) { m_Lock.Acquire(); }
    ~LockGuard() { m_Lock.Release(); }
    Mutex &m_Lock;
};

} // namespace

const HostMigrationHost *InstallHostMigrationHost(const HostMigrationHost *host)
{
    return g_Host.exchange(host != nullptr ? host : &kBuiltInHost);
}

NTSTATUS ThrowHostMigrationError(IEventBus *bus, PCUNICODE_STRING migrationId, const void *cloudRequestId,
                                 NTSTATUS status)
{
    const ULONG code = static_cast<ULONG>(status);
    static const UNICODE_STRING empty = RTL_CONSTANT_STRING(u"");
    const PCUNICODE_STRING id = migrationId != nullptr ? migrationId : &empty;
    NTSTATUS thrown;
    if (cloudRequestId != nullptr) {
        thrown = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_HOST_MIGRATION_ERROR, bus,
                                           ULONG{FIELD_HOST_MIGRATION_ID}, id, ULONG{FIELD_REQUEST_ID}, cloudRequestId,
                                           ULONG{FIELD_STATUS}, &code, ULONG{0});
    } else {
        thrown = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_HOST_MIGRATION_ERROR, bus,
                                           ULONG{FIELD_HOST_MIGRATION_ID}, id, ULONG{FIELD_STATUS}, &code, ULONG{0});
    }
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw HostMigrationError: %!STATUS!", thrown);
    }
    return thrown;
}

HostMigrationActor::HostMigrationActor(ComponentContext *context, IWorkQueue *queue)
    : Actor(context), m_Reporter(context, queue)
{
}

HostMigrationActor::~HostMigrationActor()
{
    // The reporter's destructor only ends its timer: a migration at its
    // cut-over keeps its staged tags for the start-time application.
    if (m_Active != nullptr) {
        m_Active->Release();
    }
    if (m_Completed != nullptr) {
        m_Completed->Release();
    }
    m_Lock.Destroy();
}

NTSTATUS HostMigrationActor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IHostMigrationControl) {
        return GiveInterface(static_cast<IHostMigrationControl *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS HostMigrationActor::Initialize()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize mutex: %!STATUS!", status);
        return status;
    }
    return m_Reporter.Initialize();
}

ULONG HostMigrationActor::HostStateForTest()
{
    LockGuard guard(m_Lock);
    return m_HostState;
}

NTSTATUS HostMigrationActor::RepairStore(ULONG level)
{
    if (NT_SUCCESS(m_StoreRepair)) {
        return STATUS_SUCCESS;
    }
    m_StoreRepair = DeleteHostMigrationRequest(true);
    if (!NT_SUCCESS(m_StoreRepair)) {
        QvTrace(TRACE_LEVEL_WARNING, QV_TRACE_FACILITY, nullptr, nullptr, 0,
                "Could not delete host migration request from simple store: %!STATUS!", m_StoreRepair);
        QvTrace(level, QV_TRACE_FACILITY, nullptr, nullptr, 0,
                "Unable to repair host migration request in the simple store: %!STATUS!", m_StoreRepair);
    }
    return m_StoreRepair;
}

NTSTATUS HostMigrationActor::BeginSensorUpdate()
{
    LockGuard guard(m_Lock);
    if (m_HostState != HOST_STATE_IDLE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Sensor update/migration already active, ignoring");
        return STATUS_TOO_LATE;
    }
    const NTSTATUS status = RepairStore(TRACE_LEVEL_ERROR);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_HostState = HOST_STATE_SENSOR_UPDATE;
    return STATUS_SUCCESS;
}

void HostMigrationActor::EndSensorUpdate()
{
    LockGuard guard(m_Lock);
    if (m_HostState == HOST_STATE_SENSOR_UPDATE) {
        m_HostState = HOST_STATE_IDLE;
    }
}

void HostMigrationActor::FailHostMigration(IEventBus *bus, PCUNICODE_STRING migrationId, const void *cloudRequestId,
                                           HostMigrationRequest *request, NTSTATUS status, bool stopReporting)
{
    if (stopReporting) {
        m_Reporter.Stop();
    }
    (void)ThrowHostMigrationError(bus, migrationId, cloudRequestId, status);
    if (request != nullptr) {
        (void)RemoveInstallSubdirectory(GetMigrationStagingName(*request));
    }
    m_StoreRepair = DeleteHostMigrationRequest(false);
    if (!NT_SUCCESS(m_StoreRepair)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not delete host migration request from simple store: %!STATUS!",
                 m_StoreRepair);
    }
    if (m_Active != nullptr) {
        m_Active->Release();
        m_Active = nullptr;
    }
    m_HostState = HOST_STATE_IDLE;
}

NTSTATUS HostMigrationActor::CheckHostMigrationAllowed()
{
    ULONG inRfm = 0;
    ULONG reason = 0;
    ULONG valid = 0;
    if (NT_SUCCESS(GetLatestRfmHistoryEntry(&inRfm, &reason, &valid)) && inRfm != 0) {
        const auto status = static_cast<NTSTATUS>(reason);
        if (!NT_SUCCESS(status) && reason != 0xE00400AC && reason != 0xE00400AD) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to perform host migration while sensor is in RFM: %!STATUS!", status);
            return status;
        }
    }
    const HostMigrationHost *host = g_Host.load();
    if (host->IsContained != nullptr && host->IsContained(GetContext())) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to perform host migration while network is contained");
        return STATUS_HOST_MIGRATION_CONTAINED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationActor::StartMigrationStaging()
{
    NTSTATUS status = CreateMigrationStagingDirectory(*m_Active);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Reporter.Start(m_Active->MigrationId(), GetMigrationStagingPath(*m_Active));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initiate host migration config state reporting: %!STATUS!", status);
    }
    return status;
}

void HostMigrationActor::ResumeHostMigration(IEventBus *bus)
{
    HostMigrationRequest *request = nullptr;
    const NTSTATUS loaded = LoadHostMigrationRequest(&request);
    if (loaded == STATUS_NOT_FOUND) {
        (void)RemoveStaleStagingDirectories();
        return;
    }
    if (!NT_SUCCESS(loaded)) {
        m_StoreRepair = DeleteHostMigrationRequest(false);
        if (!NT_SUCCESS(m_StoreRepair)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Could not delete host migration request from simple store: %!STATUS!",
                     m_StoreRepair);
        }
        return;
    }
    const UNICODE_STRING id = View(request->MigrationId());
    const CloudRequestField cloudRequest(request);
    if (request->HasResult()) {
        if (CheckCurrentCustomerId(*request) == STATUS_NAMESPACE_NOT_FOUND) {
            const NTSTATUS status = request->Result() < 0 ? request->Result() : STATUS_HOST_MIGRATION_NOT_APPLIED;
            FailHostMigration(bus, &id, cloudRequest.Get(), request, status, false);
            request->Release();
            return;
        }
        m_Completed = request;
        (void)RemoveStaleStagingDirectories();
        return;
    }
    NTSTATUS status = CheckHostMigrationAllowed();
    if (NT_SUCCESS(status) &&
        (request->State() < HOST_STATE_STAGING || request->State() > HOST_STATE_RESTART_REQUESTED)) {
        status = STATUS_INVALID_TRANSACTION;
    }
    if (NT_SUCCESS(status)) {
        m_HostState = HOST_STATE_STAGING;
        request->SetState(HOST_STATE_STAGING);
        const NTSTATUS saved = SaveHostMigrationState(HOST_STATE_STAGING);
        if (!NT_SUCCESS(saved)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save migration state in simpleStore: %!STATUS!, (not fatal)", saved);
        }
        request->AddRef();
        m_Active = request;
        status = StartMigrationStaging();
    }
    if (!NT_SUCCESS(status)) {
        FailHostMigration(bus, &id, cloudRequest.Get(), request, status, false);
    }
    request->Release();
}

NTSTATUS HostMigrationActor::StartHostMigration(IEventBus *bus, IEvent *event)
{
    const PCUNICODE_STRING migrationId = TextField(event, FIELD_HOST_MIGRATION_ID);
    const SIZED_BUFFER *customer = BufferField(event, FIELD_TARGET_CUSTOMER_ID);
    const SIZED_BUFFER *agent = BufferField(event, FIELD_TARGET_AGENT_ID);
    const SIZED_BUFFER *cloudRequest = BufferField(event, FIELD_REQUEST_ID);
    LockGuard guard(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_HostState != HOST_STATE_IDLE) {
        if (m_Active != nullptr && migrationId != nullptr &&
            m_Active->SameMigrationId(migrationId->Buffer, migrationId->Length)) {
            return STATUS_SUCCESS; // a repeat
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to start host migration while another operation is in progress");
        status = STATUS_TOO_LATE;
    }
    if (NT_SUCCESS(status)) {
        status = CheckHostMigrationAllowed();
    }
    if (NT_SUCCESS(status) && m_Completed != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to start host migration while another is pending completion");
        status = STATUS_TOO_LATE;
    }
    if (NT_SUCCESS(status)) {
        status = RepairStore(TRACE_LEVEL_ERROR);
    }
    HostMigrationRequest *request = nullptr;
    if (NT_SUCCESS(status)) {
        status = HostMigrationRequest::Create(
            migrationId != nullptr ? migrationId->Buffer : nullptr, migrationId != nullptr ? migrationId->Length : 0,
            customer != nullptr ? customer->Data : nullptr, customer != nullptr ? customer->Size : 0,
            agent != nullptr ? agent->Data : nullptr, agent != nullptr ? agent->Size : 0, HOST_STATE_STAGING,
            cloudRequest != nullptr ? cloudRequest->Data : nullptr, cloudRequest != nullptr ? cloudRequest->Size : 0,
            &request);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to make host migration request: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const NTSTATUS check = CheckCurrentCustomerId(*request);
        if (check == STATUS_SUCCESS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Current and target CIDs are the same - can't migrate");
            status = STATUS_HOST_MIGRATION_SAME_CID;
        } else if (check != STATUS_NAMESPACE_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to check the target CID against the current CID: %!STATUS!", check);
            status = check;
        }
    }
    if (!NT_SUCCESS(status)) {
        if (request != nullptr) {
            request->Release();
        }
        (void)ThrowHostMigrationError(bus, migrationId, cloudRequest, status);
        return status;
    }
    m_HostState = HOST_STATE_STAGING;
    status = SaveHostMigrationRequest(*request, false);
    if (!NT_SUCCESS(status)) {
        FailHostMigration(bus, migrationId, cloudRequest, request, status, false);
        request->Release();
        return status;
    }
    if (m_Active != nullptr) {
        m_Active->Release();
    }
    m_Active = request;
    status = StartMigrationStaging();
    if (!NT_SUCCESS(status)) {
        HostMigrationRequest *taken = m_Active;
        m_Active = nullptr;
        FailHostMigration(bus, migrationId, cloudRequest, taken, status, false);
        taken->Release();
    }
    return status;
}

bool HostMigrationActor::IsActiveMigrationId(PCUNICODE_STRING migrationId)
{
    LockGuard guard(m_Lock);
    const bool same = m_Active != nullptr && migrationId != nullptr &&
                      m_Active->SameMigrationId(migrationId->Buffer, migrationId->Length);
    if (!same) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected host migration ID");
    }
    return same;
}

NTSTATUS HostMigrationActor::CancelHostMigration(IEventBus *bus, IEvent *event)
{
    const PCUNICODE_STRING migrationId = TextField(event, FIELD_HOST_MIGRATION_ID);
    const SIZED_BUFFER *cloudRequest = BufferField(event, FIELD_REQUEST_ID);
    const bool matching = IsActiveMigrationId(migrationId);
    LockGuard guard(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Active != nullptr && m_HostState == HOST_STATE_STAGING) {
        HostMigrationRequest *taken = m_Active;
        m_Active = nullptr;
        m_HostState = HOST_STATE_IDLE;
        const UNICODE_STRING id = View(taken->MigrationId());
        FailHostMigration(bus, &id, cloudRequest, taken, STATUS_CANCELLED, true);
        taken->Release();
        status = STATUS_CANCELLED;
    } else if (m_Active != nullptr) {
        const UNICODE_STRING id = View(m_Active->MigrationId());
        (void)ThrowHostMigrationError(bus, &id, cloudRequest, STATUS_TOO_LATE);
        status = STATUS_TOO_LATE;
    }
    if (!matching) {
        (void)ThrowHostMigrationError(bus, migrationId, cloudRequest, STATUS_TOO_LATE);
    }
    return status;
}

NTSTATUS HostMigrationActor::AcknowledgeHostMigration(IEventBus *bus, IEvent *event)
{
    const PCUNICODE_STRING migrationId = TextField(event, FIELD_HOST_MIGRATION_ID);
    const SIZED_BUFFER *cloudRequest = BufferField(event, FIELD_REQUEST_ID);
    LockGuard guard(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Completed == nullptr) {
        status = STATUS_LOCK_NOT_INITIALIZED;
    } else if (migrationId == nullptr || !m_Completed->SameMigrationId(migrationId->Buffer, migrationId->Length)) {
        status = STATUS_TOO_LATE;
    }
    if (!NT_SUCCESS(status)) {
        (void)ThrowHostMigrationError(bus, migrationId, cloudRequest, status);
        return status;
    }
    m_Completed->Release();
    m_Completed = nullptr;
    m_StoreRepair = DeleteHostMigrationRequest(false);
    if (!NT_SUCCESS(m_StoreRepair)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not delete host migration request from simple store: %!STATUS!",
                 m_StoreRepair);
    }
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationActor::HandleManifest(IEventBus *bus, IEvent *event)
{
    // The manifest only marks the cut-over; it is removed whatever follows.
    const std::u16string name = Text(TextField(event, FIELD_CONFIGURATION_NAME));
    std::string relative;
    if (name.empty() || !MigrationUtf16ToUtf8(name, &relative)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get qv absolute path for manifest");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = DeleteInstallFileBeneath(relative);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete manifest: %!STATUS!", status);
        return status;
    }
    status = CutOverHostMigration(bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to perform cutover: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HostMigrationActor::CutOverHostMigration(IEventBus *bus)
{
    LockGuard guard(m_Lock);
    if (m_HostState != HOST_STATE_STAGING || m_Active == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected host migration cut-over request received");
        return STATUS_TOO_LATE;
    }
    HostMigrationRequest *request = m_Active;
    request->AddRef();
    const UNICODE_STRING id = View(request->MigrationId());
    const CloudRequestField cloudRequest(request);
    m_HostState = HOST_STATE_CUT_OVER;
    request->SetState(HOST_STATE_CUT_OVER);
    NTSTATUS status = SaveHostMigrationState(HOST_STATE_CUT_OVER);
    if (!NT_SUCCESS(status)) {
        FailHostMigration(bus, &id, cloudRequest.Get(), request, status, true);
        request->Release();
        return status;
    }
    m_Lock.Release();
    status = g_Host.load()->RequestRestart();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to request restart for migration: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Error requesting host migration: %!STATUS!", status);
    }
    m_Lock.Acquire();
    if (!NT_SUCCESS(status)) {
        FailHostMigration(bus, &id, cloudRequest.Get(), request, status, true);
        request->Release();
        return status;
    }
    m_HostState = HOST_STATE_RESTART_REQUESTED;
    request->SetState(HOST_STATE_RESTART_REQUESTED);
    (void)SaveHostMigrationState(HOST_STATE_RESTART_REQUESTED);
    request->Release();
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationActor::NotifyHostMigrationCompleted(IEventBus *bus)
{
    m_Lock.Acquire();
    (void)RepairStore(TRACE_LEVEL_WARNING);
    if (m_Completed == nullptr) {
        m_Lock.Release();
        return STATUS_SUCCESS;
    }
    const std::u16string text = m_Completed->MigrationId();
    const UNICODE_STRING id = View(text);
    const CloudRequestField cloudRequest(m_Completed);
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(GetContext(), &populate);
    if (!NT_SUCCESS(status)) {
        m_Lock.Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    if (cloudRequest.Get() != nullptr) {
        status = populate->FastPopulate(EVENT_HOST_MIGRATION_COMPLETED, bus, &event, ULONG{FIELD_HOST_MIGRATION_ID},
                                        &id, ULONG{FIELD_REQUEST_ID}, cloudRequest.Get(), ULONG{0});
    } else {
        status = populate->FastPopulate(EVENT_HOST_MIGRATION_COMPLETED, bus, &event, ULONG{FIELD_HOST_MIGRATION_ID},
                                        &id, ULONG{0});
    }
    populate->Release();
    m_Lock.Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate event: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

NTSTATUS HostMigrationActor::UpdateSystemTags(IEvent *event)
{
    const PCUNICODE_STRING migrationId = TextField(event, FIELD_HOST_MIGRATION_ID);
    {
        LockGuard guard(m_Lock);
        if (m_HostState != HOST_STATE_STAGING) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (!IsActiveMigrationId(migrationId)) {
        return STATUS_UNSUCCESSFUL;
    }
    const auto *set = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_SET_SYSTEM_TAGS));
    const auto *clear = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_CLEAR_SYSTEM_TAGS));
    if (set != nullptr && *set == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null set tag collection");
        return STATUS_UNSUCCESSFUL;
    }
    if (clear != nullptr && *clear == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null clear tag collection");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status =
        m_Reporter.UpdateSystemTags(set != nullptr ? *set : nullptr, clear != nullptr ? *clear : nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update tag collection in host migration config state: %!STATUS!",
                 status);
    }
    return status;
}

NTSTATUS HostMigrationActor::ChannelVersionStaged(IEvent *event)
{
    const PCUNICODE_STRING migrationId = TextField(event, FIELD_HOST_MIGRATION_ID);
    const auto *channel = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_ID));
    const auto *version = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_VERSION));
    if (!IsActiveMigrationId(migrationId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Mismatched migration id");
        return STATUS_PB_MALFORMED;
    }
    if (channel == nullptr || version == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, channel == nullptr ? "Null channel id" : "Null channel version");
        return STATUS_PB_MALFORMED;
    }
    const NTSTATUS status = m_Reporter.SetChannelVersionStaged(*channel, *version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set channel version for staged channel files: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HostMigrationActor::Dispatch(IEventBus *bus, IEvent *event)
{
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    NTSTATUS status = STATUS_SUCCESS;
    switch (number) {
    case kEventConfigurationLoaded: {
        const std::u16string build = Text(TextField(event, FIELD_CONFIG_BUILD));
        if (TextField(event, FIELD_CONFIG_BUILD) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Null configBuild in ConfigurationLoaded");
            return STATUS_UNSUCCESSFUL;
        }
        return m_Reporter.SetConfigBuild(build);
    }
    case kEventChannelVersionRequired: {
        const auto *channel = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_ID));
        if (channel == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Null channelId in ChannelVersionRequired");
            return STATUS_UNSUCCESSFUL;
        }
        return m_Reporter.SetChannelRequired(*channel);
    }
    case kEventHeartbeat:
        status = NotifyHostMigrationCompleted(bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle sensor heartbeat event: %!STATUS!", status);
        }
        return status;
    case kEventRequest:
        status = StartHostMigration(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle host migration request event: %!STATUS!", status);
        }
        return status;
    case kEventCancel:
        status = CancelHostMigration(bus, event);
        if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && status != STATUS_TOO_LATE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle host migration cancellation event: %!STATUS!", status);
        }
        return status;
    case kEventCompleteReceived:
        status = AcknowledgeHostMigration(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle host migration complete received event: %!STATUS!", status);
        }
        return status;
    case kEventManifestDownloaded:
        status = HandleManifest(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't handle HostMigrationManifestDownloadComplete event: %!STATUS!",
                     status);
        }
        return status;
    case kEventSystemTagUpdate:
        return UpdateSystemTags(event);
    case kEventChannelVersionStaged:
        return ChannelVersionStaged(event);
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(number));
        return STATUS_EVENT_INDEX_OUT_OF_RANGE;
    }
}

void HostMigrationActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if (event == nullptr || bus == nullptr) {
        return;
    }
    {
        // Once per process, before the first event is handled.
        LockGuard guard(m_Lock);
        if (!m_Resumed) {
            m_Resumed = true;
            ResumeHostMigration(bus);
        }
    }
    const NTSTATUS status = Dispatch(bus, event);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handling event ID %d failed: %!STATUS!",
                 static_cast<int>(event->GetEventId() & 0xFFFF), status);
    }
}

NTSTATUS CreateHostMigrationActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<HostMigrationActor, CLID_HostMigrationActor>(context, object);
}
