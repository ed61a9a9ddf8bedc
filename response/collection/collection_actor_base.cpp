// The collection and query actors' shared scheme: event dispatch, the sweep
// queue, the results folder, the package request, the upload request and
// its answers, and the status events both report alike.

#define QV_TRACE_FACILITY 13

#include "response/collection/collection_actor_base.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "runtime/work/work_queue.h"

namespace {

constexpr USHORT kPackageStatus = 2965;
constexpr USHORT kPackageVersionResponse = 2974;
constexpr USHORT kUploadUnneeded = 900;
constexpr USHORT kUploadComplete = 901;
constexpr USHORT kUploadFailed = 902;

constexpr USHORT kFieldRequestId = 2497;
constexpr USHORT kFieldDirectory = 104;
constexpr USHORT kFieldPackageId = 5398;
constexpr USHORT kFieldService = 1028;
constexpr USHORT kFieldUploadPath = 16;
constexpr USHORT kFieldRequestPath = 15;
constexpr USHORT kFieldAttempt = 1029;
constexpr USHORT kFieldUploadRequestId = 600;
constexpr USHORT kFieldUploadResult = 125;
constexpr USHORT kFieldTelemetry[4] = {484, 485, 6270, 6271};

constexpr ULONG EVENT_PACKAGE_REQUIRED = 0x30800B94;
constexpr ULONG EVENT_UPLOAD_REQUEST = 0x31000374;
constexpr ULONG kDownloadThrottleMs = 14400;
constexpr UCHAR kStatusStarted = 1;
constexpr UCHAR kStatusTelemetry = 4;

struct UnicodeText {
    UNICODE_STRING String{};
    explicit UnicodeText(const std::string &text)
    {
        (void)Utf8ToUnicodeStringBuffer(&String, text.c_str(), static_cast<ULONG>(text.size()));
    }
    ~UnicodeText() { RtlFreeUnicodeString(&String); }
};

} // namespace

CollectionActorBase::CollectionActorBase(ComponentContext *context, const CollectionActorProfile &profile)
    : Actor(context), m_Profile(profile)
{
}

CollectionActorBase::~CollectionActorBase() { StopRuns(); }

void CollectionActorBase::StopRuns()
{
    if (m_Queue != nullptr) {
        if (m_SweepItem != nullptr) {
            m_Queue->DeleteWorkItem(m_SweepItem);
        }
        delete m_Queue;
        m_Queue = nullptr;
        m_SweepItem = nullptr;
    }
    m_Collection.Clear();
}

void CollectionActorBase::ReadProcessorCount()
{
    m_CpuCount = CollectionProcessorCountForTest() != 0 ? CollectionProcessorCountForTest() : ReadCpuPresentCount();
}

bool CollectionActorBase::StartSweep(ULONG periodMs)
{
    m_Queue = new (std::nothrow) WorkQueue(FALSE, 1);
    UNICODE_STRING queueName;
    RtlInitUnicodeString(&queueName, m_Profile.QueueName);
    NTSTATUS status = m_Queue != nullptr ? m_Queue->Initialize(&queueName) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize work queue, %!STATUS!", status);
        return false;
    }
    status = m_Queue->CreateWorkItem(SweepRoutine, nullptr, this, &m_SweepItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, m_Profile.SweepCreateFailed, status);
        return false;
    }
    status = m_Queue->ActivateWorkItem(m_SweepItem, periodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, m_Profile.SweepActivateFailed, status);
        return false;
    }
    return true;
}

void CollectionActorBase::EmptyResultsFolder()
{
    std::error_code ec;
    std::filesystem::directory_iterator it(m_ResultsFolder, ec);
    if (ec) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain handle to results directory: %!STATUS!",
                 QvErrnoToStatus(ec.value()));
        return;
    }
    for (const auto &entry : it) {
        if (unlink(entry.path().c_str()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove file %s: %!STATUS!", entry.path().c_str(),
                     QvErrnoToStatus(errno));
            return;
        }
    }
}

bool CollectionActorBase::Usable()
{
    if (!m_IsSupportedOS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s", m_Profile.IgnoredUnsupported);
        return false;
    }
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s", m_Profile.IgnoredUninitialized);
        return false;
    }
    return true;
}

ULONG CollectionActorBase::ConcurrencyLimit()
{
    std::call_once(m_LimitOnce, [&] { m_ConcurrencyLimit = ConcurrencyLimitForProcessors(m_CpuCount); });
    return m_ConcurrencyLimit;
}

void CollectionActorBase::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event == nullptr) {
        return;
    }
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (number == kUploadUnneeded || number == kUploadComplete || number == kUploadFailed) {
        HandleUpload(event, number);
    } else if (number == kPackageStatus) {
        HandlePackageStatus(event);
    } else if (number == kPackageVersionResponse) {
        // Nothing to do: the status carries the version.
    } else if (number == m_Profile.InternalActionNumber) {
        HandleInternalAction(event);
    } else if (number == m_Profile.RequestNumber) {
        HandleRequest(event);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event received.");
        ReportCollectionError(m_Profile.ClassId, m_Profile.UnexpectedEventCode, m_Profile.UnexpectedEventLocation,
                              STATUS_INVALID_PARAMETER);
    }
}

// ---- the package ------------------------------------------------------------------

void CollectionActorBase::RequestDownload()
{
    std::lock_guard lock(m_DownloadLock);
    if (m_BinaryFolder.empty() || m_RemovalMode) {
        return;
    }
    const ULONG64 now = DownloadNow();
    if (m_DownloadPending && (m_LastDownloadRequest == 0 || now < m_LastDownloadRequest ||
                              now - m_LastDownloadRequest > kDownloadThrottleMs)) {
        m_DownloadPending = false;
    }
    if (m_DownloadPending) {
        return;
    }
    UnicodeText directory(m_BinaryFolder);
    UnicodeText id(PackageIdentifier());
    const EventField fields[] = {{kFieldDirectory, &directory.String}, {kFieldPackageId, &id.String}};
    const NTSTATUS status = ThrowOnActiveBus(GetContext(), EVENT_PACKAGE_REQUIRED, fields, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
        return;
    }
    m_DownloadPending = true;
    m_LastDownloadRequest = now;
}

// ---- events -----------------------------------------------------------------------

void CollectionActorBase::ThrowInternalAction(const UCHAR id[16], UCHAR action)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const EventField fields[] = {{kFieldRequestId, &buffer}, {m_Profile.ActionField, &action}};
    const NTSTATUS status = ThrowOnActiveBus(GetContext(), m_Profile.InternalActionEvent, fields, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, m_Profile.ActionThrowFailed, status);
    }
}

void CollectionActorBase::ThrowStatus(const EventField *fields, ULONG count)
{
    const NTSTATUS thrown = ThrowOnActiveBus(GetContext(), m_Profile.StatusEvent, fields, count);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, m_Profile.StatusThrowFailed, thrown);
    }
}

NTSTATUS CollectionActorBase::RequestUpload(const UCHAR id[16], const std::string &path)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const ULONG service = m_Profile.UploadService;
    const USHORT attempt = 1;
    UnicodeText text(path);
    const EventField fields[] = {{kFieldService, &service},
                                 {kFieldRequestPath, &text.String},
                                 {kFieldAttempt, &attempt},
                                 {kFieldUploadRequestId, &buffer}};
    const NTSTATUS status = ThrowOnActiveBus(GetContext(), EVENT_UPLOAD_REQUEST, fields, 4);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
    }
    return status;
}

void CollectionActorBase::ThrowStartedStatus(const UCHAR id[16])
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusStarted;
    const EventField fields[] = {{kFieldRequestId, &buffer}, {m_Profile.StatusField, &status}};
    ThrowStatus(fields, 2);
}

void CollectionActorBase::ThrowTelemetryInfo(const UCHAR id[16], const ULONG64 *record)
{
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid TelemetryInfo passed to ThrowTelemetryInfo");
        return;
    }
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusTelemetry;
    const EventField fields[] = {{kFieldRequestId, &buffer},       {m_Profile.StatusField, &status},
                                 {kFieldTelemetry[0], &record[0]}, {kFieldTelemetry[1], &record[1]},
                                 {kFieldTelemetry[2], &record[2]}, {kFieldTelemetry[3], &record[3]}};
    ThrowStatus(fields, 6);
}

// ---- upload answers and the sweep -------------------------------------------------

void CollectionActorBase::HandleUpload(IEvent *event, USHORT number)
{
    if (!Usable()) {
        return;
    }
    const auto *service = static_cast<const ULONG *>(event->GetFieldData(kFieldService));
    if (service == nullptr || *service != m_Profile.UploadService) {
        QV_TRACE(TRACE_LEVEL_VERBOSE, "Received LFOUpload event for unexpected service.");
        return;
    }
    std::string path;
    if (!StringField(event, kFieldUploadPath, &path)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received null filepath.");
        return;
    }
    RunContext *context = nullptr;
    if (!NT_SUCCESS(m_Collection.FindByUploadPath(path, &context))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandleLFOUploadEvents Upload file path %s is not found in context collection.",
                 path.c_str());
        return;
    }
    UCHAR id[16];
    memcpy(id, context->m_RequestId, 16);
    if (number == kUploadFailed) {
        context->Release();
        OnUploadFailed(id);
        return;
    }
    const ULONG64 elapsed = ElapsedMs(Now(), context->m_StartTime);
    context->Release();
    m_Collection.Remove(id);
    const auto *result = static_cast<const ULONG64 *>(event->GetFieldData(kFieldUploadResult));
    OnUploaded(id, elapsed, result != nullptr ? *result : 0);
}

void CollectionActorBase::Sweep()
{
    const ULONG64 now = Now();
    for (RunContext *context : m_Collection.Snapshot()) {
        if (ElapsedMs(now, context->m_StartTime) >= context->m_TimeoutMs) {
            OnTimedOut(context->m_RequestId);
        }
        context->Release();
    }
}

void CollectionActorBase::SweepRoutine(HEAP_NODE *handle, void *opaque)
{
    auto *self = static_cast<CollectionActorBase *>(opaque);
    self->Sweep();
    const NTSTATUS status = self->m_Queue->ActivateWorkItem(handle, self->SweepPeriod());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, self->m_Profile.SweepReactivateFailed, status);
    }
}
