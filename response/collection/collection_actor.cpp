// PelmCollectionActor: its folders and profile, the collector's preparation
// and removal, the requests and their contexts, completion and the internal
// actions.

#define QV_TRACE_FACILITY 13

#include "response/collection/collection_actor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/class_table.h"
#include "response/collection/upload_file.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"

namespace {

constexpr USHORT kRequest = 3760;
constexpr USHORT kInternalAction = 3759;

constexpr USHORT kFieldRequestId = 2497;
constexpr USHORT kFieldPackageId = 5398;
constexpr USHORT kFieldCommandLine = 6534;
constexpr USHORT kFieldCpu = 6267;
constexpr USHORT kFieldMemory = 6268;
constexpr USHORT kFieldTimeout = 6269;
constexpr USHORT kFieldAction = 6533;
constexpr USHORT kFieldStatus = 6536;
constexpr USHORT kFieldReason = 6537;
constexpr USHORT kFieldElapsed = 6535;
constexpr USHORT kFieldPackageStatus = 4;
constexpr USHORT kFieldVersionHash = 5420;

constexpr ULONG kDefaultTimeoutMs = 600000;
constexpr ULONG64 kDefaultMemory = 268435456;

const UCHAR kZeroId[16] = {};

void TraceFailure(ULONG action, NTSTATUS error, ULONG reason, ULONG)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Command action %u failed (ErrorCode: %ld, Reason: %lu)", static_cast<unsigned>(action),
             static_cast<long>(error), static_cast<unsigned long>(reason));
}

const CollectionActorProfile kProfile = {
    .ClassId = CLID_PelmCollectionActor,
    .QueueName = u"PelmCollectionQueue",
    .RequestNumber = kRequest,
    .InternalActionNumber = kInternalAction,
    .UnexpectedEventCode = static_cast<NTSTATUS>(0xE0120059),
    .UnexpectedEventLocation = 316,
    .StatusEvent = EVENT_PELM_STATUS_UPDATE,
    .StatusField = kFieldStatus,
    .ElapsedField = kFieldElapsed,
    .ReasonField = kFieldReason,
    .LocationField = 0,
    .InternalActionEvent = EVENT_PELM_INTERNAL_ACTION,
    .ActionField = kFieldAction,
    .UploadService = PELM_UPLOAD_SERVICE_ID,
    .PackageName = "",
    .RunClock = MonotonicMilliseconds,
    .RunClockUnitsPerMs = 1,
    .UploadFailedReason = 7,
    .UploadFailedLocation = 0,
    .TimeoutReason = 11,
    .TimeoutLocation = 0,
    .TraceFailure = TraceFailure,
    .IgnoredUnsupported = "ALL PelmCollectionActor events are ignored. IsSupportedOS set to false.",
    .IgnoredUninitialized = "ALL PelmCollectionActor events are ignored. Actor failed to initialize.",
    .StatusThrowFailed = "Failed to throw PelmCollectionStatusUpdate with status: %!STATUS!",
    .ActionThrowFailed = "Failed to throw PelmCollectionInternalActionRequest with status: %!STATUS!",
    .SweepCreateFailed = "Failed to create work queue command timout work item, %!STATUS!",
    .SweepActivateFailed = "Failed to activate command timout work item, %!STATUS!",
    .SweepReactivateFailed = "Failed to create activate command timeout work item, %!STATUS!",
};

} // namespace

PelmCollectionActor::PelmCollectionActor(ComponentContext *context) : CollectionActorBase(context, kProfile) {}

NTSTATUS PelmCollectionActor::Initialize()
{
    m_IsSupportedOS = true;
    ReadProcessorCount();
    utsname name{};
    if (IsNamespacedSensor()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Disable PELM on the Linux Daemonset Sensor");
        m_IsSupportedOS = false;
    } else if (uname(&name) == 0 && strstr(name.release, "WSL2") != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Disable PELM on the Linux WSL Sensor");
        m_IsSupportedOS = false;
    }
    if (!m_IsSupportedOS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "This is not a supported OS.  ALL PelmCollection events are ignored.");
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = SetPaths();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set internal paths : %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    if (!StartSweep()) {
        return STATUS_SUCCESS;
    }
    EmptyResultsFolder();
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS PelmCollectionActor::SetPaths()
{
    for (const char *folder : {"PELM", "PELM/bin", "PELM/results", "PELM/tmp"}) {
        (void)mkdir(QvInstallPath(folder).c_str(), 0750);
    }
    const std::string install = QvInstallRoot();
    const std::string root = QvInstallPath("PELM");
    const std::string bin = QvInstallPath("PELM/bin");
    const std::string results = QvInstallPath("PELM/results/");
    const std::string image = QvInstallPath("PELM/bin/collector_linux64");
    const bool prefixes = HasPrefixIgnoringCase(root, install) && HasPrefixIgnoringCase(bin, root) &&
                          HasPrefixIgnoringCase(results, root) && HasPrefixIgnoringCase(image, bin);
    if (!prefixes || !NT_SUCCESS(CheckDirectories({install, root, bin, results}))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path validation failed");
        return STATUS_UNSUCCESSFUL;
    }
    m_BinaryFolder = bin;
    m_ResultsFolder = results;
    m_ImageFile = image;
    return STATUS_SUCCESS;
}

// ---- the collector binary ---------------------------------------------------------

bool PelmCollectionActor::IsBinaryPresent()
{
    if (m_ImageFile.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ImageFile is not set");
        return false;
    }
    return access(m_ImageFile.c_str(), F_OK) == 0;
}

bool PelmCollectionActor::PrepareBinary(const SIZED_BUFFER *versionHash)
{
    int fd = -1;
    if (!PrepareExecutable(m_ImageFile, &fd)) {
        return false;
    }
    std::lock_guard lock(m_HashLock);
    PSIZED_BUFFER digest = nullptr;
    const NTSTATUS status = ReadFileDigest(fd, &digest);
    close(fd);
    if (!NT_SUCCESS(status) || digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate binary hash %!STATUS!", status);
        return false;
    }
    std::vector<UCHAR> taken(digest->Data, digest->Data + digest->Size);
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    // The package manager's digest of what it placed: a file that is not the
    // one it checked is not trusted.
    if (versionHash != nullptr &&
        (versionHash->Size != taken.size() || memcmp(versionHash->Data, taken.data(), taken.size()) != 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Collector binary does not match the package's digest");
        return false;
    }
    m_BinaryDigest = std::move(taken);
    return true;
}

void PelmCollectionActor::RemoveBinary()
{
    if (m_ImageFile.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ImageFile is not set");
        return;
    }
    if (access(m_ImageFile.c_str(), F_OK) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Pelm Collection binary not present,");
        return;
    }
    m_Collection.Clear();
    {
        std::lock_guard lock(m_DownloadLock);
        if (unlink(m_ImageFile.c_str()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clean up binary path - status %!STATUS!", QvErrnoToStatus(errno));
            return;
        }
    }
    ThrowInternalAction(kZeroId, 9);
}

void PelmCollectionActor::HandlePackageStatus(IEvent *event)
{
    if (!Usable()) {
        return;
    }
    const std::string known = PackageIdentifier();
    if (known.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Got PackageStatus without knowing PackageIdentifer from PelmCollectionRequest");
    }
    std::string id;
    if (!StringField(event, kFieldPackageId, &id) || !Utf16EqualIgnoringCase(id, known)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received PackageStatus event for unexpected package.");
        return;
    }
    m_DownloadPending = false;
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(kFieldPackageStatus));
    if (status == nullptr || static_cast<NTSTATUS>(*status) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command engine binary Package download failed.");
        ReportCollectionError(CLID_PelmCollectionActor, static_cast<NTSTATUS>(0xE0120059), 775,
                              status != nullptr ? static_cast<NTSTATUS>(*status) : 0);
        return;
    }
    if (m_RemovalMode) {
        RemoveBinary();
        return;
    }
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kFieldVersionHash));
    if (hash != nullptr && (hash->Size != 32 || hash->Data == nullptr)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageVersionHash of %u bytes refused: %!STATUS!", hash->Size,
                 STATUS_INVALID_PARAMETER);
        return;
    }
    if (!PrepareBinary(hash)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Command engine binary could not be prepared for execution.");
    }
}

// ---- internal actions -------------------------------------------------------------

void PelmCollectionActor::HandleInternalAction(IEvent *event)
{
    if (!Usable()) {
        return;
    }
    const auto *action = static_cast<const UCHAR *>(event->GetFieldData(kFieldAction));
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Command action is null");
        return;
    }
    switch (*action) {
    case 4:
        if (const UCHAR *id = RequestIdField(event, kFieldRequestId)) {
            m_Collection.Remove(id);
        }
        break;
    case 5:
        m_RemovalMode = true;
        RemoveBinary();
        break;
    case 6:
        m_RemovalMode = false;
        break;
    case 7: {
        bool expected = false;
        if (m_CustomLimits.compare_exchange_strong(expected, true)) {
            m_Period = 10000;
        }
        break;
    }
    case 8: {
        bool expected = true;
        if (m_CustomLimits.compare_exchange_strong(expected, false)) {
            m_Period = 600000;
        }
        break;
    }
    case 9:
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled internal action request received: %u.", static_cast<unsigned>(*action));
        break;
    }
}

// ---- requests ---------------------------------------------------------------------

void PelmCollectionActor::HandleRequest(IEvent *event)
{
    const UCHAR *id = RequestIdField(event, kFieldRequestId);
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandleCommandRequestEvent: Request Event uuid is null, event ignored.");
        return;
    }
    if (!m_IsSupportedOS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ALL PelmCollectionActor events are ignored. IsSupportedOS set to false.");
        ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC0000002), 1, 0);
        return;
    }
    if (!m_Initialized || m_ImageFile.empty() || m_ResultsFolder.empty() || m_BinaryFolder.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ALL PelmCollectionActor events are ignored. Actor failed to initialize.");
        return;
    }
    std::string package;
    if (StringField(event, kFieldPackageId, &package)) {
        SetPackageIdentifier(package);
    } else if (PackageIdentifier().empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Got PelmCollectionRequest, but have not yet learned PackageIdentifer");
    }
    std::vector<UCHAR> digest;
    {
        std::unique_lock lock(m_HashLock);
        if (m_BinaryDigest.empty() || !IsBinaryPresent()) {
            ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC000000F), 2, 0);
            RequestDownload();
            return;
        }
        digest = m_BinaryDigest;
    }
    auto *context = new (std::nothrow) RunContext();
    if (context == nullptr) {
        ThrowFailedStatus(id, 0, 16, 0);
        return;
    }
    memcpy(context->m_RequestId, id, 16);
    (void)StringField(event, kFieldCommandLine, &context->m_CommandLine);
    // Limits: CPU 1-100, memory 30-512 MiB (256 MiB by default), time-out
    // 10 s - 1 h (10 min by default).
    const auto *cpu = static_cast<const UCHAR *>(event->GetFieldData(kFieldCpu));
    const auto *memory = static_cast<const ULONG64 *>(event->GetFieldData(kFieldMemory));
    const auto *timeout = static_cast<const ULONG *>(event->GetFieldData(kFieldTimeout));
    context->m_Limits.CpuPercent = cpu != nullptr && *cpu >= 1 && *cpu <= 100 ? *cpu : 100;
    context->m_Limits.MemoryThreshold =
        memory == nullptr || *memory == 0 ? kDefaultMemory : std::clamp<ULONG64>(*memory, 31457280ull, 536870912ull);
    context->m_Limits.TimeoutMs = timeout == nullptr || *timeout == 0 ? kDefaultTimeoutMs
                                                                      : std::clamp<ULONG>(*timeout, 10000u, 3600000u);
    const std::string name = FormatCollectionRequestId(id);
    context->m_Folder = m_ResultsFolder;
    context->m_ResultsName = name + ".log";
    context->m_UploadName = name + ".upload";
    context->m_Executable = m_ImageFile;
    context->m_CustomLimits = m_CustomLimits;
    context->m_TimeoutMs = context->m_CustomLimits ? context->m_Limits.TimeoutMs : kDefaultTimeoutMs;
    context->m_Owner = this;
    context->m_Digest = digest;
    CollectorTask *task = CollectorTask::Create();
    if (task == nullptr) {
        context->Release();
        ThrowFailedStatus(id, 0, 16, 0);
        return;
    }
    context->m_Task = task;
    NTSTATUS status = m_Collection.Add(context, ConcurrencyLimit());
    if (!NT_SUCCESS(status) || status == 255) {
        const ULONG reason = status == 255 ? 8 : status == STATUS_BUFFER_TOO_SMALL ? 10 : 9;
        context->Release();
        ThrowFailedStatus(id, status, reason, 0);
        return;
    }
    // StartCommand.
    context->m_StartTime = RunClock();
    context->m_ResultsFd =
        context->OpenInFolder(context->m_ResultsName, "Failed to open results path - status %!STATUS!");
    const SIZED_BUFFER digestBuffer{static_cast<ULONG>(digest.size()), digest.data()};
    status = task->StartTask(context->m_Executable, context->m_CommandLine, context->m_ResultsFd, &digestBuffer,
                             CommandComplete, context, &context->m_Limits, context->m_CustomLimits);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StartCommand failed: %!STATUS!", status);
        ReportFailure(id, 2, status, 3, 0);
    } else {
        ThrowStartedStatus(id);
    }
    context->Release();
}

// ---- completion ---------------------------------------------------------------------

void PelmCollectionActor::CommandComplete(NTSTATUS status, void *opaque, const ULONG64 telemetry[4], ULONG)
{
    auto *context = static_cast<RunContext *>(opaque);
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid CommandContext passed to CommandCompleteCallback");
        return;
    }
    auto *self = static_cast<PelmCollectionActor *>(context->m_Owner);
    if (self == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid CommandStatus passed to CommandComplete");
        return;
    }
    context->m_UploadFd = context->OpenInFolder(context->m_UploadName, "Failed to open upload path - status %!STATUS!");
    UploadFileOptions options;
    options.Magic = UPLOAD_MAGIC_COLLECTOR;
    options.Kind = UPLOAD_KIND_COLLECTOR;
    const NTSTATUS written =
        WriteUploadFile(context->m_RequestId, context->m_ResultsFd, context->m_UploadFd, options, nullptr);
    if (!NT_SUCCESS(written)) {
        self->ReportFailure(context->m_RequestId, 3, written, written == static_cast<NTSTATUS>(0xC0000904) ? 15 : 6, 0);
    } else {
        const NTSTATUS requested = self->RequestUpload(context->m_RequestId, context->m_Folder + context->m_UploadName);
        if (!NT_SUCCESS(requested)) {
            self->ReportFailure(context->m_RequestId, 3, requested, 7, 0);
        }
    }
    const ULONG reason = status == 0 ? 0 : (status < 0 || status < 128) ? 4 : 3;
    self->ThrowFinishedStatus(context->m_RequestId, self->ElapsedMs(self->RunClock(), context->m_StartTime), status,
                              reason);
    if (context->m_CustomLimits && telemetry != nullptr) {
        self->ThrowTelemetryInfo(context->m_RequestId, telemetry);
    }
}

NTSTATUS CreatePelmCollectionActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<PelmCollectionActor, CLID_PelmCollectionActor>(context, object);
}
