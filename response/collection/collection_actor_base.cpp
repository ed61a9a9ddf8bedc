// The collection and query actors' shared scheme: event dispatch, the sweep
// queue and the last release that stops it, the results folder, the package
// request, the upload request and its answers, and the status events both
// report alike.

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
constexpr USHORT kFieldError = 1787;
constexpr USHORT kFieldUploadResult = 125;
constexpr USHORT kFieldTelemetry[4] = {484, 485, 6270, 6271};
constexpr USHORT kFieldService = 1028;
constexpr USHORT kFieldUploadPath = 16;
constexpr USHORT kFieldRequestPath = 15;
constexpr USHORT kFieldAttempt = 1029;
constexpr USHORT kFieldUploadRequestId = 600;

constexpr ULONG EVENT_PACKAGE_REQUIRED = 0x30800B94;
constexpr ULONG EVENT_UPLOAD_REQUEST = 0x31000374;
constexpr ULONG kDownloadThrottleMs = 14400;

// The status values both actors report.
constexpr UCHAR kStatusFailed = 0;
constexpr UCHAR kStatusStarted = 1;
constexpr UCHAR kStatusFinished = 2;
constexpr UCHAR kStatusUploaded = 3;
constexpr UCHAR kStatusTelemetry = 4;
constexpr UCHAR kActionDropRun = 4;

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
    : Actor(context), m_Profile(profile), m_PackageIdentifier(profile.PackageName), m_RunClock(profile.RunClock)
{
}

// Runs after StopRuns (or without a sweep ever started); the second pass
// finds nothing to stop.
CollectionActorBase::~CollectionActorBase() { StopRuns(); }

ULONG CollectionActorBase::Release()
{
    const LONG count = m_RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (count == 0) {
        StopRuns();
        delete this;
    }
    return static_cast<ULONG>(count);
}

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

bool CollectionActorBase::StartSweep()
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
    const ULONG delay = CollectionFirstSweepDelayForTest() != 0 ? CollectionFirstSweepDelayForTest() : m_Period.load();
    status = m_Queue->ActivateWorkItem(m_SweepItem, delay);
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

std::string CollectionActorBase::PackageIdentifier()
{
    std::lock_guard lock(m_PackageLock);
    return m_PackageIdentifier;
}

void CollectionActorBase::SetPackageIdentifier(const std::string &identifier)
{
    std::lock_guard lock(m_PackageLock);
    m_PackageIdentifier = identifier;
}

void CollectionActorBase::SetClocks(ULONG64 (*clock)(), bool runs)
{
    m_Clock = clock;
    if (runs) {
        m_RunClock = clock;
    }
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
        // The package's status carries what the actors need.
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
    const ULONG64 now = m_Clock();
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

// ---- the status reporter ------------------------------------------------------------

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

void CollectionActorBase::ThrowStartedStatus(const UCHAR id[16])
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusStarted;
    const EventField fields[] = {{kFieldRequestId, &buffer}, {m_Profile.StatusField, &status}};
    ThrowStatus(fields, 2);
}

void CollectionActorBase::ThrowFinishedStatus(const UCHAR id[16], ULONG64 elapsedMs, NTSTATUS error, ULONG reason)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusFinished;
    const ULONG errorValue = static_cast<ULONG>(error);
    const bool withError = error != 0;
    const EventField fields[] = {{kFieldRequestId, &buffer},
                                 {m_Profile.StatusField, &status},
                                 {m_Profile.ElapsedField, &elapsedMs},
                                 {kFieldError, withError ? &errorValue : nullptr},
                                 {m_Profile.ReasonField, withError ? &reason : nullptr}};
    ThrowStatus(fields, 5);
}

void CollectionActorBase::ThrowUploadedStatus(const UCHAR id[16], ULONG64 elapsedMs, ULONG64 result)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusUploaded;
    const EventField fields[] = {{kFieldRequestId, &buffer},
                                 {m_Profile.StatusField, &status},
                                 {m_Profile.ElapsedField, &elapsedMs},
                                 {kFieldUploadResult, &result}};
    ThrowStatus(fields, 4);
}

void CollectionActorBase::ThrowFailedStatus(const UCHAR id[16], NTSTATUS error, ULONG reason, ULONG location)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = kStatusFailed;
    const ULONG errorValue = static_cast<ULONG>(error);
    const EventField fields[] = {{kFieldRequestId, &buffer},
                                 {m_Profile.StatusField, &status},
                                 {kFieldError, &errorValue},
                                 {m_Profile.ReasonField, &reason},
                                 {m_Profile.LocationField, m_Profile.LocationField != 0 ? &location : nullptr}};
    ThrowStatus(fields, 5);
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

void CollectionActorBase::ReportFailure(const UCHAR id[16], ULONG action, NTSTATUS error, ULONG reason, ULONG location)
{
    m_Profile.TraceFailure(action, error, reason, location);
    ThrowInternalAction(id, kActionDropRun);
    ThrowFailedStatus(id, error, reason, location);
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
        ReportFailure(id, 3, STATUS_UNSUCCESSFUL, m_Profile.UploadFailedReason, m_Profile.UploadFailedLocation);
        return;
    }
    const ULONG64 elapsed = ElapsedMs(RunClock(), context->m_StartTime);
    context->Release();
    m_Collection.Remove(id);
    const auto *result = static_cast<const ULONG64 *>(event->GetFieldData(kFieldUploadResult));
    ThrowUploadedStatus(id, elapsed, result != nullptr ? *result : 0);
}

void CollectionActorBase::Sweep()
{
    const ULONG64 now = RunClock();
    for (RunContext *context : m_Collection.Snapshot()) {
        if (ElapsedMs(now, context->m_StartTime) >= context->m_TimeoutMs) {
            ReportFailure(context->m_RequestId, 2, STATUS_UNSUCCESSFUL, m_Profile.TimeoutReason,
                          m_Profile.TimeoutLocation);
        }
        context->Release();
    }
}

void CollectionActorBase::SweepRoutine(HEAP_NODE *handle, void *opaque)
{
    auto *self = static_cast<CollectionActorBase *>(opaque);
    self->Sweep();
    const NTSTATUS status = self->m_Queue->ActivateWorkItem(handle, self->m_Period);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, self->m_Profile.SweepReactivateFailed, status);
    }
}
