// EndpointQueryActor: its folders and profile, the engine package's check
// and removal, the query requests and their contexts, completion with inline
// or uploaded results and the internal actions; and the collection's
// large-file request actor.

#define QV_TRACE_FACILITY 13

#include "response/collection/query_actor.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/class_table.h"
#include "response/collection/upload_file.h"
#include "response/tasks/task.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/formats/guardrails.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"

namespace {

constexpr USHORT kRequest = 3271;
constexpr USHORT kInternalAction = 3273;
constexpr USHORT kLfoRequest = 4312;

constexpr USHORT kFieldRequestId = 2497;
constexpr USHORT kFieldCommandLine = 5800;
constexpr USHORT kFieldCpu = 6267;
constexpr USHORT kFieldMemory = 6268;
constexpr USHORT kFieldTimeout = 6269;
constexpr USHORT kFieldAction = 5797;
constexpr USHORT kFieldStatus = 5799;
constexpr USHORT kFieldError = 1787;
constexpr USHORT kFieldReason = 5798;
constexpr USHORT kFieldLocation = 7421;
constexpr USHORT kFieldElapsed = 5801;
constexpr USHORT kFieldResultKind = 7265;
constexpr USHORT kFieldResultTime = 7266;
constexpr USHORT kFieldResultBytes = 7264;
constexpr USHORT kFieldPackageId = 5398;
constexpr USHORT kFieldPackageStatus = 4;
constexpr USHORT kFieldVersionHash = 5420;
constexpr USHORT kFieldPelmStatus = 6536;
constexpr USHORT kFieldPelmReason = 6537;

constexpr ULONG EVENT_PELM_STATUS = 0x30800EB1;

constexpr char kPackageName[] = "Endpoint_Query";
constexpr ULONG kDefaultTimeoutMs = 600000;
constexpr NTSTATUS kStatusImageHash = static_cast<NTSTATUS>(0xC0000428);
constexpr NTSTATUS kStatusQuota = static_cast<NTSTATUS>(0xC0000044);
constexpr NTSTATUS kStatusTooLarge = static_cast<NTSTATUS>(0xC0000904);

const UCHAR kZeroId[16] = {};

void TraceFailure(ULONG action, NTSTATUS error, ULONG reason, ULONG location)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Query action %u failed (ErrorCode: 0x%X, Reason: %u, Location: 0x%08X)",
             static_cast<unsigned>(action), static_cast<unsigned>(error), static_cast<unsigned>(reason),
             static_cast<unsigned>(location));
}

const CollectionActorProfile kProfile = {
    .ClassId = CLID_EndpointQueryActor,
    .QueueName = u"EndpointActorQueue",
    .RequestNumber = kRequest,
    .InternalActionNumber = kInternalAction,
    .UnexpectedEventCode = static_cast<NTSTATUS>(0xE0120060),
    .UnexpectedEventLocation = 388,
    .StatusEvent = EVENT_QUERY_STATUS_UPDATE,
    .StatusField = kFieldStatus,
    .ElapsedField = kFieldElapsed,
    .ReasonField = kFieldReason,
    .LocationField = kFieldLocation,
    .InternalActionEvent = EVENT_QUERY_INTERNAL_ACTION,
    .ActionField = kFieldAction,
    .UploadService = QUERY_UPLOAD_SERVICE_ID,
    .PackageName = kPackageName,
    // 100-ns units since 1601.
    .RunClock = SystemTime1601,
    .RunClockUnitsPerMs = 10000,
    .UploadFailedReason = 4,
    .UploadFailedLocation = 20600,
    .TimeoutReason = 12,
    .TimeoutLocation = 20630,
    .TraceFailure = TraceFailure,
    .IgnoredUnsupported = "ALL EndpointQueryActor events are ignored. IsSupportedOS set to false.",
    .IgnoredUninitialized = "ALL EndpointQueryActor events are ignored. Actor failed to initialize.",
    .StatusThrowFailed = "Failed to throw EndpointQueryStatusUpdate with status: %!STATUS!",
    .ActionThrowFailed = "Failed to throw EndpointQueryInternalActionRequest with status: %!STATUS!",
    .SweepCreateFailed = "Failed to create work queue query timout work item, %!STATUS!",
    .SweepActivateFailed = "Failed to activate query timout work item, %!STATUS!",
    .SweepReactivateFailed = "Failed to create activate query timeout work item, %!STATUS!",
};

enum class FileKind { Executable, SharedObject, Text };

// What a package file must be, so that files swapped across kinds fail the
// check although the sorted digests still match.
bool IsOfKind(int fd, FileKind kind)
{
    Elf64_Ehdr header{};
    const ssize_t n = pread(fd, &header, sizeof(header), 0);
    const bool elf = n == static_cast<ssize_t>(sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                     header.e_ident[EI_CLASS] == ELFCLASS64;
    if (kind == FileKind::Text) {
        char piece[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t got = pread(fd, piece, sizeof(piece), offset);
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                return true;
            }
            if (memchr(piece, '\0', static_cast<size_t>(got)) != nullptr) {
                return false;
            }
            offset += got;
        }
    }
    if (!elf) {
        return false;
    }
    bool interpreter = false;
    for (ULONG i = 0; i < header.e_phnum && i < 256; ++i) {
        Elf64_Phdr program{};
        if (pread(fd, &program, sizeof(program), static_cast<off_t>(header.e_phoff + i * sizeof(program))) !=
            static_cast<ssize_t>(sizeof(program))) {
            return false;
        }
        interpreter = interpreter || program.p_type == PT_INTERP;
    }
    if (kind == FileKind::Executable) {
        return header.e_type == ET_EXEC || (header.e_type == ET_DYN && interpreter);
    }
    return header.e_type == ET_DYN && !interpreter;
}

} // namespace

EndpointQueryActor::EndpointQueryActor(ComponentContext *context) : CollectionActorBase(context, kProfile) {}

NTSTATUS EndpointQueryActor::Initialize()
{
    m_IsSupportedOS = true;
    ReadProcessorCount();
    if (IsNamespacedSensor()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Disable Morvik on the Linux Daemonset Sensor");
        m_IsSupportedOS = false;
    }
    if (!m_IsSupportedOS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ALL EndpointQuery events are ignored. IsSupportedOS set to false.");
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
    m_PackageHash.assign(32, 0);
    m_Initialized = true;
    return STATUS_SUCCESS;
}

bool EndpointQueryActor::ValidatePaths()
{
    const std::string install = QvInstallRoot();
    const bool prefixes = HasPrefixIgnoringCase(m_Root, install) && HasPrefixIgnoringCase(m_BinaryFolder, m_Root) &&
                          HasPrefixIgnoringCase(m_ResultsFolder, m_Root) &&
                          HasPrefixIgnoringCase(m_EnginePath, m_BinaryFolder) &&
                          HasPrefixIgnoringCase(m_FipsLibraryPath, m_BinaryFolder) &&
                          HasPrefixIgnoringCase(m_FipsConfigurationPath, m_BinaryFolder) &&
                          HasPrefixIgnoringCase(m_OpensslConfigurationPath, m_BinaryFolder);
    if (!prefixes || !NT_SUCCESS(CheckDirectories({install, m_Root, m_BinaryFolder, m_ResultsFolder}))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path validation failed");
        return false;
    }
    return true;
}

NTSTATUS EndpointQueryActor::SetPaths()
{
    struct stat info {};
    if (stat(QvInstallPath("Morvikon/bin").c_str(), &info) != 0) {
        for (const char *folder : {"Morvikon", "Morvikon/bin", "Morvikon/results"}) {
            (void)mkdir(QvInstallPath(folder).c_str(), 0750);
        }
    }
    m_Root = QvInstallPath("Morvikon");
    m_BinaryFolder = QvInstallPath("Morvikon/bin");
    m_ResultsFolder = QvInstallPath("Morvikon/results/");
    m_EnginePath = QvInstallPath("Morvikon/bin/osqueryd");
    m_FipsLibraryPath = QvInstallPath("Morvikon/bin/fips.so");
    m_FipsConfigurationPath = QvInstallPath("Morvikon/bin/fips.cnf");
    m_OpensslConfigurationPath = QvInstallPath("Morvikon/bin/openssl.cnf");
    if (!ValidatePaths()) {
        m_ResultsFolder.clear();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- the engine package ------------------------------------------------------------

bool EndpointQueryActor::AreEngineFilesPresent()
{
    if (m_EnginePath.empty() || m_FipsLibraryPath.empty() || m_FipsConfigurationPath.empty() ||
        m_OpensslConfigurationPath.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OsQuery paths are not set");
        return false;
    }
    for (const std::string *path :
         {&m_EnginePath, &m_FipsLibraryPath, &m_FipsConfigurationPath, &m_OpensslConfigurationPath}) {
        if (access(path->c_str(), F_OK) != 0) {
            return false;
        }
    }
    return true;
}

bool EndpointQueryActor::VerifyPackage(std::vector<UCHAR> *engineDigest)
{
    struct Item {
        const std::string *Path;
        FileKind Kind;
        const char *Failure;
    };
    const Item items[] = {
        {&m_FipsConfigurationPath, FileKind::Text, "Unable to calculate hash for FIPS configuration"},
        {&m_FipsLibraryPath, FileKind::SharedObject, "Unable to calculate hash for FIPS library"},
        {&m_OpensslConfigurationPath, FileKind::Text, "Unable to calculate hash for OpenSSL configuration"},
        {&m_EnginePath, FileKind::Executable, "Unable to calculate hash for Osquery binary"},
    };
    std::array<std::array<UCHAR, 32>, 4> digests{};
    for (size_t i = 0; i < 4; ++i) {
        const int fd = open(items[i].Path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s': %!STATUS!", items[i].Path->c_str(),
                     QvErrnoToStatus(errno));
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", items[i].Failure);
            return false;
        }
        PSIZED_BUFFER digest = nullptr;
        const bool kind = IsOfKind(fd, items[i].Kind);
        const NTSTATUS status = ReadFileDigest(fd, &digest);
        close(fd);
        if (!NT_SUCCESS(status) || digest == nullptr || digest->Size != 32) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating file hash: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", items[i].Failure);
            if (digest != nullptr) {
                ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
            }
            return false;
        }
        memcpy(digests[i].data(), digest->Data, 32);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        if (!kind) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s is not of the kind its name says", items[i].Path->c_str());
            return false;
        }
    }
    if (engineDigest != nullptr) {
        engineDigest->assign(digests[3].begin(), digests[3].end());
    }
    std::sort(digests.begin(), digests.end());
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize hasher: %!STATUS!", status);
        return false;
    }
    const SIZED_BUFFER input{sizeof(digests), digests[0].data()};
    status = QvUpdateHashContext(&context, &input);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error from hash update: %!STATUS!", status);
        return false;
    }
    UCHAR result[32];
    status = QvFinalizeHashContextInto(&context, result, sizeof(result));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't finalize hash: %!STATUS!", status);
        return false;
    }
    std::lock_guard lock(m_HashLock);
    if (m_PackageHash.size() != sizeof(result) || memcmp(m_PackageHash.data(), result, sizeof(result)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Package hash mismatch");
        return false;
    }
    return true;
}

void EndpointQueryActor::RemoveEngineFiles()
{
    m_Collection.Clear();
    {
        std::lock_guard lock(m_DownloadLock);
        const std::pair<const std::string *, const char *> files[] = {
            {&m_EnginePath, "Failed to clean up osquery path - status %!STATUS!"},
            {&m_FipsLibraryPath, "Failed to clean up fips library path - status %!STATUS!"},
            {&m_FipsConfigurationPath, "Failed to clean up fips conf path - status %!STATUS!"},
            {&m_OpensslConfigurationPath, "Failed to clean up openssl conf path - status %!STATUS!"},
        };
        for (const auto &[path, failure] : files) {
            if (unlink(path->c_str()) != 0 && errno != ENOENT) {
                QV_TRACE(TRACE_LEVEL_ERROR, failure, QvErrnoToStatus(errno));
            }
        }
    }
    ThrowInternalAction(kZeroId, 9);
    std::lock_guard lock(m_HashLock);
    std::fill(m_PackageHash.begin(), m_PackageHash.end(), 0);
}

void EndpointQueryActor::HandlePackageStatus(IEvent *event)
{
    if (!Usable()) {
        return;
    }
    std::string id;
    if (!StringField(event, kFieldPackageId, &id) || !Utf16EqualIgnoringCase(id, kPackageName)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received PackageStatus event for unexpected package.");
        return;
    }
    m_DownloadPending = false;
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(kFieldPackageStatus));
    if (status == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive binary Package download status.");
        return;
    }
    if (static_cast<NTSTATUS>(*status) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query engine binary Package download failed: %!STATUS!",
                 static_cast<NTSTATUS>(*status));
        return;
    }
    if (m_RemovalMode) {
        RemoveEngineFiles();
        return;
    }
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kFieldVersionHash));
    if (hash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not receive PackageVersionHash");
        return;
    }
    if (hash->Size != 32 || hash->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageVersionHash of %u bytes refused: %!STATUS!", hash->Size,
                 STATUS_INVALID_PARAMETER);
        return;
    }
    int engine = -1;
    int library = -1;
    const bool prepared = PrepareExecutable(m_EnginePath, &engine) && PrepareExecutable(m_FipsLibraryPath, &library);
    for (int fd : {engine, library}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!prepared) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query engine binaries could not be prepared for execution.");
        return;
    }
    std::lock_guard lock(m_HashLock);
    m_PackageHash.assign(hash->Data, hash->Data + 32);
}

// ---- internal actions -------------------------------------------------------------

void EndpointQueryActor::HandleInternalAction(IEvent *event)
{
    if (!Usable()) {
        return;
    }
    const auto *action = static_cast<const UCHAR *>(event->GetFieldData(kFieldAction));
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Query action is null");
        return;
    }
    switch (*action) {
    case 1:
        RequestDownload();
        break;
    case 4:
        if (const UCHAR *id = RequestIdField(event, kFieldRequestId)) {
            m_Collection.Remove(id);
        }
        break;
    case 6:
        m_RemovalMode = true;
        RemoveEngineFiles();
        break;
    case 7:
        m_CustomLimits = true;
        break;
    case 8:
        m_CustomLimits = false;
        break;
    case 9:
        break;
    case 10:
        m_RemovalMode = false;
        RequestDownload();
        break;
    case 12:
        m_InlineResults = true;
        break;
    case 13:
        m_InlineResults = false;
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled internal action request received: %u.", static_cast<unsigned>(*action));
        break;
    }
}

// ---- inline results -----------------------------------------------------------------

NTSTATUS EndpointQueryActor::ThrowQueryResult(const UCHAR id[16], const void *bytes, ULONG size)
{
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR kind = 2;
    const ULONG64 now = SystemTime1601();
    const SIZED_BUFFER result{size, static_cast<PUCHAR>(const_cast<void *>(bytes))};
    const EventField fields[] = {
        {kFieldRequestId, &buffer}, {kFieldResultKind, &kind}, {kFieldResultTime, &now}, {kFieldResultBytes, &result}};
    const NTSTATUS thrown = ThrowOnActiveBus(GetContext(), EVENT_QUERY_RESULT, fields, 4);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw EndpointQueryResult with status: %!STATUS!", thrown);
        return thrown;
    }
    ThrowInternalAction(id, 4);
    return STATUS_SUCCESS;
}

// ---- requests ---------------------------------------------------------------------

void EndpointQueryActor::HandleRequest(IEvent *event)
{
    const UCHAR *id = RequestIdField(event, kFieldRequestId);
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandleQueryRequestEvent: Request Event uuid is null, event ignored.");
        return;
    }
    if (!m_IsSupportedOS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ALL EndpointQueryActor events are ignored. IsSupportedOS set to false.");
        ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC0000002), 5, 20530);
        return;
    }
    if (!m_Initialized || m_EnginePath.empty() || m_FipsLibraryPath.empty() || m_FipsConfigurationPath.empty() ||
        m_OpensslConfigurationPath.empty() || m_ResultsFolder.empty() || m_BinaryFolder.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ALL EndpointQueryActor events are ignored. Actor failed to initialize.");
        return;
    }
    if (!AreEngineFilesPresent()) {
        ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC000000F), 8, 20540);
        RequestDownload();
        return;
    }
    std::vector<UCHAR> engineDigest;
    if (!VerifyPackage(&engineDigest)) {
        ThrowFailedStatus(id, kStatusImageHash, 2, 20550);
        RequestDownload();
        return;
    }
    std::string commandLine;
    if (!StringField(event, kFieldCommandLine, &commandLine) || commandLine.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlDuplicateUnicodeString error %!STATUS!", STATUS_INVALID_PARAMETER);
        ThrowFailedStatus(id, STATUS_INVALID_PARAMETER, 6, 20560);
        return;
    }
    auto *context = new (std::nothrow) RunContext();
    if (context == nullptr) {
        ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC00000A0), 10, 20580);
        return;
    }
    memcpy(context->m_RequestId, id, 16);
    context->m_CommandLine = commandLine;
    // Limits: CPU 1-100; memory none, or 30 MiB up to 80 percent of the
    // machine's; time-out 10 s - 2 h (10 min by default).
    const auto *cpu = static_cast<const UCHAR *>(event->GetFieldData(kFieldCpu));
    const auto *memory = static_cast<const ULONG64 *>(event->GetFieldData(kFieldMemory));
    const auto *timeout = static_cast<const ULONG *>(event->GetFieldData(kFieldTimeout));
    context->m_Limits.CpuPercent = cpu != nullptr && *cpu >= 1 && *cpu <= 100 ? *cpu : 100;
    context->m_Limits.MemoryThreshold = memory == nullptr || *memory == 0
                                            ? 0
                                            : std::min(std::max<ULONG64>(*memory, 31457280ull), GetSystemMemoryLimit());
    context->m_Limits.TimeoutMs = timeout == nullptr || *timeout == 0 ? kDefaultTimeoutMs
                                                                      : std::clamp<ULONG>(*timeout, 10000u, 7200000u);
    const std::string name = FormatCollectionRequestId(id);
    context->m_Folder = m_ResultsFolder;
    context->m_ResultsName = name + ".json";
    context->m_UploadName = name + ".upload";
    context->m_Executable = m_EnginePath;
    context->m_CustomLimits = m_CustomLimits;
    context->m_InlineResults = m_InlineResults;
    context->m_TimeoutMs = context->m_CustomLimits ? context->m_Limits.TimeoutMs : kDefaultTimeoutMs;
    context->m_Owner = this;
    context->m_Digest = engineDigest;
    QueryTask *task = QueryTask::Create();
    if (task == nullptr) {
        context->Release();
        ThrowFailedStatus(id, static_cast<NTSTATUS>(0xC00000A0), 10, 20580);
        return;
    }
    context->m_Task = task;
    const NTSTATUS status = m_Collection.Add(context, ConcurrencyLimit());
    if (!NT_SUCCESS(status) || status == 255) {
        const ULONG reason = status == 255 ? 9 : status == STATUS_BUFFER_TOO_SMALL ? 11 : 10;
        context->Release();
        ThrowFailedStatus(id, status, reason, 20590);
        return;
    }
    StartQuery(context);
    context->Release();
}

int EndpointQueryActor::OpenChecked(RunContext *context, bool results, ULONG *location)
{
    if (!ValidatePaths()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate paths");
        *location = results ? 20280 : 20310;
        return -1;
    }
    const std::string path = context->m_Folder + (results ? context->m_ResultsName : context->m_UploadName);
    if (!HasPrefixIgnoringCase(path, m_ResultsFolder)) {
        QV_TRACE(TRACE_LEVEL_ERROR, results ? "Result file is invalid path" : "Upload file is invalid path");
        *location = results ? 20290 : 20320;
        return -1;
    }
    const int fd = context->OpenInFolder(results ? context->m_ResultsName : context->m_UploadName,
                                         results ? "Failed to open results path - status %!STATUS!"
                                                 : "Failed to open upload path - status %!STATUS!");
    if (fd < 0) {
        *location = results ? 20300 : 20330;
    }
    return fd;
}

void EndpointQueryActor::StartQuery(RunContext *context)
{
    context->m_StartTime = RunClock();
    auto *task = static_cast<QueryTask *>(context->m_Task);
    if (task == nullptr) {
        ReportFailure(context->m_RequestId, 2, static_cast<NTSTATUS>(0xC00000A0), 10, 20110);
        return;
    }
    ULONG location = 0;
    context->m_ResultsFd = OpenChecked(context, true, &location);
    if (context->m_ResultsFd < 0) {
        ReportFailure(context->m_RequestId, 2, STATUS_UNSUCCESSFUL, 2, location);
        return;
    }
    bool cgroupFailed = false;
    const SIZED_BUFFER digest{static_cast<ULONG>(context->m_Digest.size()), context->m_Digest.data()};
    const NTSTATUS status = task->StartTask(context->m_Executable, context->m_CommandLine, context->m_ResultsFd,
                                            &digest, QueryComplete, context, &context->m_Limits,
                                            context->m_CustomLimits, &cgroupFailed, &location);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StartQuery failed: %!STATUS!", status);
        ReportFailure(context->m_RequestId, 2, status, cgroupFailed ? 19 : 2, location != 0 ? location : 20120);
        return;
    }
    ThrowStartedStatus(context->m_RequestId);
}

void EndpointQueryActor::QueryComplete(NTSTATUS status, void *opaque, const ULONG64 telemetry[4], ULONG location)
{
    auto *context = static_cast<RunContext *>(opaque);
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid QueryContext passed to QueryCompleteCallback");
        return;
    }
    auto *self = static_cast<EndpointQueryActor *>(context->m_Owner);
    if (self == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid QueryStatus passed to QueryComplete");
        return;
    }
    const UCHAR *id = context->m_RequestId;
    if (status < 0) {
        if (status == kStatusQuota) {
            self->ReportFailure(id, 2, status, 18, location != 0 ? location : 20210);
        } else {
            self->ReportFailure(id, 2, status, 2, location != 0 ? location : 20220);
        }
        return;
    }
    const ULONG64 elapsedMs = self->ElapsedMs(self->RunClock(), context->m_StartTime);
    if (elapsedMs >= context->m_TimeoutMs) {
        self->ReportFailure(id, 2, STATUS_UNSUCCESSFUL, 12, 20200);
        return;
    }
    if (status > 0) {
        self->ReportFailure(id, 2, status, 2, location != 0 ? location : 20220);
        return;
    }
    // The results folder is checked again before anything is read from it
    // or written beside it.
    if (!self->ValidatePaths()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate paths");
        self->ReportFailure(id, 3, STATUS_UNSUCCESSFUL, 1, 20280);
        return;
    }
    ULONG where = 0;
    context->m_UploadFd = self->OpenChecked(context, false, &where);
    if (context->m_ResultsFd < 0 || context->m_UploadFd < 0) {
        self->ReportFailure(id, 3, STATUS_UNSUCCESSFUL, 1, where);
        return;
    }
    UploadFileOptions options;
    options.Magic = UPLOAD_MAGIC_QUERY;
    options.Kind = UPLOAD_KIND_QUERY;
    options.MaximumResults = QUERY_RESULTS_LIMIT;
    UploadFileOutcome outcome;
    const NTSTATUS written = WriteUploadFile(id, context->m_ResultsFd, context->m_UploadFd, options, &outcome);
    if (!NT_SUCCESS(written)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write result data to upload file: %!STATUS!", written);
        self->ReportFailure(id, 3, written, written == kStatusTooLarge ? 16 : 1,
                            outcome.Location != 0 ? outcome.Location : 20230);
        return;
    }
    if (context->m_CustomLimits && telemetry != nullptr) {
        self->ThrowTelemetryInfo(id, telemetry);
    }
    self->ThrowFinishedStatus(id, elapsedMs, 0, 0);
    if (context->m_InlineResults && outcome.CompressedSize <= QUERY_INLINE_LIMIT) {
        if (lseek(context->m_UploadFd, UPLOAD_FILE_HEADER_SIZE, SEEK_SET) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set seek file: %!STATUS!", QvErrnoToStatus(errno));
            self->ReportFailure(id, 11, QvErrnoToStatus(errno), 20, 20240);
            return;
        }
        std::vector<UCHAR> bytes(outcome.CompressedSize);
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(context->m_UploadFd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                const NTSTATUS failure = n < 0 ? QvErrnoToStatus(errno) : STATUS_UNSUCCESSFUL;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file: %!STATUS!", failure);
                self->ReportFailure(id, 11, failure, 20, 20250);
                return;
            }
            got += static_cast<size_t>(n);
        }
        const NTSTATUS thrown = self->ThrowQueryResult(id, bytes.data(), static_cast<ULONG>(bytes.size()));
        if (!NT_SUCCESS(thrown)) {
            self->ReportFailure(id, 11, thrown, 20, 20260);
        }
        return;
    }
    const NTSTATUS requested = self->RequestUpload(id, context->m_Folder + context->m_UploadName);
    if (!NT_SUCCESS(requested)) {
        self->ReportFailure(id, 3, requested, 4, 20270);
    }
}

// ---- the large-file request actor --------------------------------------------------

void PelmCollectionLfoRequestActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event == nullptr) {
        return;
    }
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (number != kLfoRequest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(number));
        ReportCollectionError(CLID_PelmCollectionLfoRequestActor, static_cast<NTSTATUS>(0xE0120059), 136,
                              STATUS_INVALID_PARAMETER);
        return;
    }
    const UCHAR *id = RequestIdField(event, kFieldRequestId);
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandlePelmCollectionLfoRequestEvent: Request Event uuid is null, event ignored.");
        return;
    }
    // This sensor offers no such transfer: the cloud is told at once.
    const SIZED_BUFFER buffer{16, const_cast<PUCHAR>(id)};
    const UCHAR status = 0;
    const ULONG error = 0xC0000002;
    const ULONG reason = 17;
    const EventField fields[] = {
        {kFieldRequestId, &buffer}, {kFieldPelmStatus, &status}, {kFieldError, &error}, {kFieldPelmReason, &reason}};
    const NTSTATUS thrown = ThrowOnActiveBus(GetContext(), EVENT_PELM_STATUS, fields, 4);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw PelmCollectionStatusUpdate with status: %!STATUS!", thrown);
    }
}

NTSTATUS CreateEndpointQueryActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<EndpointQueryActor, CLID_EndpointQueryActor>(context, object);
}

NTSTATUS CreatePelmCollectionLfoRequestActor(ComponentContext *context, IObject **object)
{
    return CreateSingleton<PelmCollectionLfoRequestActor, CLID_PelmCollectionLfoRequestActor>(context, object);
}
