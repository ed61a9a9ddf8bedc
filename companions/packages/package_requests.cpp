// The package manager's events: package requests, their file downloads and
// completions, the links into the requesters' directories, and the cloud's
// version and file-list requests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "companions/packages/package_manager.h"
#include "companions/packages/package_paths.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

#undef QV_TRACE_FACILITY
#define QV_TRACE_FACILITY 3

namespace {

std::atomic<ULONG64> g_DownloadCounter{0};

constexpr size_t kDigestChunk = 1 << 20;

PCUNICODE_STRING TextField(IEvent *event, USHORT field)
{
    return static_cast<PCUNICODE_STRING>(event->GetFieldData(field));
}

const ULONG *U32Field(IEvent *event, USHORT field) { return static_cast<const ULONG *>(event->GetFieldData(field)); }

PCUNICODE_STRING Text(ReferencedUnicodeString *s) { return ReferencedUnicodeString::GetString(s); }

IEventBus *BusOf(const EVENT_DISPATCH_INFO *dispatchInfo, ComponentContext *context)
{
    if (dispatchInfo != nullptr && dispatchInfo->Bus != nullptr) {
        dispatchInfo->Bus->AddRef();
        return dispatchInfo->Bus;
    }
    void *bus = nullptr;
    if (!NT_SUCCESS(ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, &bus))) {
        return nullptr;
    }
    return static_cast<IEventBus *>(bus);
}

} // namespace

ULONG MakePackageCompletionId()
{
    const ULONG64 counter = ++g_DownloadCounter;
    ULONG64 random = 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        random = __rdtsc();
    } else {
        if (read(fd, &random, sizeof(random)) != static_cast<ssize_t>(sizeof(random))) {
            random = __rdtsc();
        }
        close(fd);
    }
    const ULONG64 sum = random + counter;
    return static_cast<ULONG>(sum >> 32) ^ static_cast<ULONG>(sum);
}

NTSTATUS PackageManagerActor::NewCompletionId(ULONG *id)
{
    // A registered id would hand one completion to two requests: draw again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        *id = MakePackageCompletionId();
        PackageRecord *existing = nullptr;
        if (m_RequestIdToPackageRequest.GetValue(PackageKey{nullptr, *id}, &existing) == STATUS_NOT_FOUND) {
            return STATUS_SUCCESS;
        }
        existing->Release();
    }
    return STATUS_UNSUCCESSFUL;
}

// ---- Dispatch -----------------------------------------------------------------------------

void PackageManagerActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const USHORT number = QvEventNumber(event->GetEventId());
    IEventBus *bus = BusOf(dispatchInfo, m_Context);
    NTSTATUS status;
    switch (number) {
    case QvEventNumber(EVENT_PACKAGE_REQUIRED):
        status = HandlePackageRequiredEvent(bus, event);
        break;
    case QvEventNumber(EVENT_PACKAGE_MANAGER_DOWNLOAD_COMPLETE):
        status = HandleDownloadComplete(bus, event);
        break;
    case QvEventNumber(EVENT_PACKAGE_VERSION_REQUEST):
        status = HandlePackageVersionRequestEvent(bus, event);
        break;
    case QvEventNumber(EVENT_DOWNLOADED_PACKAGE_FILES_REQUEST):
        status = HandleDownloadedPackageFilesRequest(bus, event);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(number));
        status = STATUS_EVENT_INDEX_OUT_OF_RANGE;
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handling event ID %d failed: %!STATUS!", static_cast<int>(number), status);
    }
    if (bus != nullptr) {
        bus->Release();
    }
}

void PackageManagerActor::ThrowPackageStatus(PCUNICODE_STRING packageId, PCUNICODE_STRING targetDirectory,
                                             const SIZED_BUFFER *hash, NTSTATUS status, bool downloadFailed)
{
    if (packageId == nullptr || targetDirectory == nullptr) {
        return;
    }
    void *active = nullptr;
    IEventBus *bus = nullptr;
    if (NT_SUCCESS(ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &active))) {
        bus = static_cast<IEventBus *>(active);
    }
    const ULONG code = static_cast<ULONG>(status);
    const ULONG failure = downloadFailed ? PACKAGE_DOWNLOAD_FAILED : PACKAGE_NOT_A_DOWNLOAD_FAILURE;
    const ULONG hashField = hash != nullptr ? FIELD_PACKAGE_VERSION_HASH : 0;
    const ULONG failureField = NT_SUCCESS(status) ? 0 : FIELD_DOWNLOAD_FAILURE;
    NTSTATUS thrown = STATUS_EVENT_BUS_NOT_ACTIVE;
    if (bus != nullptr) {
        // The optional pairs end the list early when absent.
        thrown = hash != nullptr
                     ? FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_STATUS, bus,
                                                 ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId,
                                                 ULONG{FIELD_DIRECTORY_PATH}, targetDirectory, ULONG{FIELD_STATUS},
                                                 &code, hashField, hash, failureField, &failure, ULONG{0})
                     : FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_STATUS, bus,
                                                 ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId,
                                                 ULONG{FIELD_DIRECTORY_PATH}, targetDirectory, ULONG{FIELD_STATUS},
                                                 &code, failureField, &failure, ULONG{0});
    }
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to throw PackageStatus event PackageId %wZ TargetDirectory %wZ status %!STATUS!", packageId,
                 targetDirectory, thrown);
    }
    if (!NT_SUCCESS(status)) {
        thrown = bus == nullptr ? STATUS_EVENT_BUS_NOT_ACTIVE
                                : FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_DOWNLOAD_FAILED, bus,
                                                            ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId,
                                                            ULONG{FIELD_DIRECTORY_PATH}, targetDirectory,
                                                            ULONG{FIELD_STATUS}, &code, hashField, hash, ULONG{0});
        if (!NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to throw PackageDownloadFailed event PackageId %wZ TargetDirectory %wZ status %!STATUS!",
                     packageId, targetDirectory, thrown);
        }
    }
    if (bus != nullptr) {
        bus->Release();
    }
}

// ---- PackageRequired ------------------------------------------------------------------------

NTSTATUS PackageManagerActor::HandlePackageRequiredEvent(IEventBus *bus, IEvent *event)
{
    PCUNICODE_STRING directory = TextField(event, FIELD_DIRECTORY_PATH);
    PCUNICODE_STRING packageId = TextField(event, FIELD_PACKAGE_IDENTIFIER);
    if (directory == nullptr || packageId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    PackageRequest *request = PackageRequest::CreateInstance(packageId, directory);
    if (request == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageRequest::CreateInstance failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RecursiveMutexGuard lock(m_ChannelFileLock);
    PackageRecord *found = nullptr;
    NTSTATUS status = m_KnownPackages.GetValue(PackageKey{request->m_PackageId, 0}, &found);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandlePackageRequiredEvent: GetValue failed for id %wZ", packageId);
        status = status == STATUS_NOT_FOUND ? STATUS_NO_SUCH_PACKAGE : status;
        ThrowPackageStatus(packageId, directory, nullptr, status, false);
        request->Release();
        return status;
    }
    auto *package = AsPackage<PackageData>(found);
    request->m_ChannelId = package->ChannelId();
    PoolArray<PackageFile *> files(QV_TAG_PKG_FILE_LIST);
    if (!package->GetPackageFiles(&files)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageData::GetPackageFiles failed");
        ThrowPackageStatus(packageId, directory, package->GetPackageHash(), STATUS_NO_MEMORY, false);
        package->Release();
        request->Release();
        return STATUS_NO_MEMORY;
    }
    status = STATUS_SUCCESS;
    for (ULONG64 i = 0; i < files.Count(); ++i) {
        ULONG id = 0;
        status = NewCompletionId(&id);
        if (NT_SUCCESS(status)) {
            status = RequestFileDownload(bus, id, files[i]);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't download PackageFile: %!STATUS!", status);
            // The requester hears of the failure now; the downloads already
            // asked for are withdrawn so that no success follows it.
            for (ULONG64 j = 0; j < request->m_OutstandingIds.Count(); ++j) {
                (void)m_RequestIdToPackageRequest.Remove(PackageKey{nullptr, request->m_OutstandingIds[j]});
            }
            request->m_OutstandingIds.Clear();
            ThrowPackageStatus(packageId, directory, package->GetPackageHash(), status, false);
            break;
        }
        const NTSTATUS added = m_RequestIdToPackageRequest.Add(PackageKey{nullptr, id}, request);
        if (!NT_SUCCESS(added)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "AvlDictionary::Add failed: %!STATUS!", added);
        }
        const NTSTATUS pushed = request->m_OutstandingIds.Append(id);
        if (!NT_SUCCESS(pushed)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "PushBack failed: %!STATUS!", pushed);
        }
    }
    ReleasePackageFiles(&files);
    package->Release();
    request->Release();
    return status;
}

NTSTATUS PackageManagerActor::RequestFileDownload(IEventBus *bus, ULONG completionId, const PackageFile *file)
{
    if (bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    const bool ownServer = file->m_DownloadServer.Length != 0 && file->m_DownloadPort != PACKAGE_NO_SERVER_PORT;
    status =
        populate->InitializeEvent(ownServer ? EVENT_LFO_DOWNLOAD_REQUEST : EVENT_LFO_DOWNLOAD_REQUEST_NO_SERVER, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType failed: %!STATUS!", status);
        populate->Release();
        return status;
    }
    if (ownServer) {
        status = populate->SetFieldData(FIELD_DOWNLOAD_SERVER, &file->m_DownloadServer);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_DOWNLOAD_PORT, &file->m_DownloadPort);
        }
    }
    const std::pair<USHORT, const void *> fields[] = {
        {FIELD_DOWNLOAD_PATH, &file->m_DownloadPath},
        {FIELD_CONFIGURATION_NAME, &file->m_TargetPath},
        {FIELD_COMPLETION_EVENT_ID, &file->m_CompletionEventId},
        {FIELD_ENCRYPTED_SHA256, &file->m_EncryptedSha256},
        {FIELD_PLAINTEXT_SHA256, &file->m_PlaintextSha256},
        {FIELD_SYMMETRIC_KEY, &file->m_SymmetricKey},
        {FIELD_INITIALIZATION_VECTOR, &file->m_InitializationVector},
        {FIELD_REQUESTOR_ID, &completionId},
    };
    // The key material is passed through only where the configured request
    // carries it; the download service itself checks the plaintext digest.
    EventTypeDescriptor descriptor{};
    const bool described = NT_SUCCESS(bus->GetEventFieldData(
        ownServer ? EVENT_LFO_DOWNLOAD_REQUEST : EVENT_LFO_DOWNLOAD_REQUEST_NO_SERVER, &descriptor));
    auto listed = [&](USHORT wanted) {
        for (USHORT i = 0; described && i < descriptor.GetFieldCount(); ++i) {
            USHORT fieldId = 0;
            USHORT wireTag = 0;
            USHORT flags = 0;
            descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
            if (fieldId == wanted) {
                return true;
            }
        }
        return false;
    };
    for (const auto &[field, value] : fields) {
        const bool passThrough = field == FIELD_ENCRYPTED_SHA256 || field == FIELD_SYMMETRIC_KEY ||
                                 field == FIELD_INITIALIZATION_VECTOR;
        if (NT_SUCCESS(status) && (!passThrough || listed(field))) {
            status = populate->SetFieldData(field, value);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete SetFields: %!STATUS!", status);
        populate->Release();
        return status;
    }
    IEvent *request = nullptr;
    status = populate->CompleteEvent(&request, 0);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set event completed: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, request);
    return STATUS_SUCCESS;
}

// ---- Completions ----------------------------------------------------------------------------

NTSTATUS PackageManagerActor::VerifyDownloadedFile(const std::string &source, const SIZED_BUFFER &digest, int *file)
{
    *file = -1;
    const int fd = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open %s: %!ERRNO!", source.c_str(), errno);
        return STATUS_UNSUCCESSFUL;
    }
    struct stat info;
    NTSTATUS status = STATUS_SUCCESS;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Downloaded package file %s is not a root-owned private regular file",
                 source.c_str());
        status = STATUS_UNSUCCESSFUL;
    }
    HashContext context{};
    if (NT_SUCCESS(status)) {
        status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    }
    if (NT_SUCCESS(status)) {
        auto *chunk = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, kDigestChunk, QV_TAG_PKG_FILE));
        status = chunk == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        while (NT_SUCCESS(status)) {
            const ssize_t got = read(fd, chunk, kDigestChunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error reading file: %!ERRNO!", errno);
                status = STATUS_UNSUCCESSFUL;
            } else if (got == 0) {
                break;
            } else {
                const SIZED_BUFFER part{static_cast<ULONG>(got), chunk};
                status = QvUpdateHashContext(&context, &part);
            }
        }
        ExFreePoolWithTag(chunk, QV_TAG_PKG_FILE);
        UCHAR actual[SHA256_DIGEST_SIZE];
        if (NT_SUCCESS(status)) {
            status = QvFinalizeHashContextInto(&context, actual, sizeof(actual));
        } else {
            QvResetHashContext(&context);
        }
        if (NT_SUCCESS(status) &&
            (digest.Size != SHA256_DIGEST_SIZE || memcmp(actual, digest.Data, SHA256_DIGEST_SIZE) != 0)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Downloaded package file %s does not have its digest", source.c_str());
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        close(fd);
        // Neither linked nor kept: the next request downloads it again.
        (void)unlink(source.c_str());
        return status;
    }
    *file = fd;
    return status;
}

NTSTATUS PackageManagerActor::LinkPackageFile(PCUNICODE_STRING source, PCUNICODE_STRING targetDirectory,
                                              const SIZED_BUFFER &digest)
{
    std::string from;
    std::string directory;
    if (!PackageUtf8(source, &from) || !PackageUtf8(targetDirectory, &directory)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UnicodeStringToUTF8String failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    const size_t slash = from.rfind('/');
    // Requesters name their directory with or without the trailing '/' (the
    // log collector's has none): the link name is the directory and "/name".
    if (slash == std::string::npos || directory.empty() || directory.front() != '/') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Target directory %s is not an absolute directory path", directory.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    const std::string name = from.substr(slash + 1);
    char link[PACKAGE_LINK_NAME_BYTES];
    const int length = snprintf(link, sizeof(link), "%s%s", directory.c_str(), from.c_str() + slash);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(link)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSprintf failed: %!STATUS!", STATUS_BUFFER_OVERFLOW);
        return STATUS_UNSUCCESSFUL;
    }
    int file = -1;
    NTSTATUS status = VerifyDownloadedFile(from, digest, &file);
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Without a trailing '/', so that O_NOFOLLOW applies to the last component.
    const std::string opened =
        directory.size() > 1 && directory.back() == '/' ? directory.substr(0, directory.size() - 1) : directory;
    const int dir = open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open directory %s: %!ERRNO!", directory.c_str(), errno);
        close(file);
        return STATUS_UNSUCCESSFUL;
    }
    static std::atomic<ULONG> sequence{0};
    const std::string temporary = "." + name + ".pkg" + std::to_string(getpid()) + "." + std::to_string(++sequence);
    status = STATUS_UNSUCCESSFUL;
    // The inode that was checked is linked, not whatever the path names now.
    int linked = linkat(file, "", dir, temporary.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && (errno == EPERM || errno == ENOENT)) {
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        linked = linkat(AT_FDCWD, self.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to link %s to %s: %!ERRNO!", from.c_str(), link, errno);
    } else {
        struct stat existing;
        if (fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete %s: not a regular file", link);
        } else if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to link %s to %s: %!ERRNO!", from.c_str(), link, errno);
        } else {
            status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            (void)unlinkat(dir, temporary.c_str(), 0);
        }
    }
    close(dir);
    close(file);
    return status;
}

NTSTATUS PackageManagerActor::HandleDownloadComplete(IEventBus *, IEvent *event)
{
    const ULONG *id = U32Field(event, FIELD_REQUESTOR_ID);
    const ULONG *reported = U32Field(event, FIELD_STATUS);
    PCUNICODE_STRING target = TextField(event, FIELD_CONFIGURATION_NAME);
    if (id == nullptr || reported == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    RecursiveMutexGuard lock(m_ChannelFileLock);
    PackageRecord *found = nullptr;
    if (!NT_SUCCESS(m_RequestIdToPackageRequest.GetValue(PackageKey{nullptr, *id}, &found))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Completion event ID %d is not associated with anyPackageRequest - %!STATUS!",
                 static_cast<int>(*id), STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    auto *request = AsPackage<PackageRequest>(found);
    const NTSTATUS downloadStatus = static_cast<NTSTATUS>(*reported);
    NTSTATUS outcome = STATUS_SUCCESS;
    bool downloadFailed = false;
    PackageRecord *package = nullptr;
    if (!NT_SUCCESS(downloadStatus)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "PackageManagerDownloadComplete event arrived with a failure status: TargetFileName: '%wZ', Status: "
                 "%!STATUS!",
                 target, downloadStatus);
        outcome = downloadStatus;
        downloadFailed = true;
    } else {
        std::string relative;
        // The file is checked against its catalogue record, so the package
        // must still be known and name this target path.
        const NTSTATUS known = m_KnownPackages.GetValue(PackageKey{request->m_PackageId, 0}, &package);
        if (target == nullptr || !PackageUtf8(target, &relative) || relative.empty() || relative.front() == '/') {
            QV_TRACE(TRACE_LEVEL_ERROR, "PackageManagerActor: GetQvAbsolutePath failed");
            outcome = STATUS_INTERNAL_ERROR;
        } else if (!NT_SUCCESS(known)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetValue failed for id %wZ", Text(request->m_PackageId));
            outcome = known == STATUS_NOT_FOUND ? STATUS_NO_SUCH_PACKAGE : known;
        } else {
            UNICODE_STRING name{};
            PackageFile *file = nullptr;
            if (NT_SUCCESS(PackageFileNameOfTargetPath(target, &name))) {
                file = AsPackage<PackageData>(package)->FindFile(&name);
            }
            WideText absolute(QvInstallPath(relative));
            if (file == nullptr || !RtlEqualUnicodeString(&file->m_TargetPath, target, FALSE) ||
                !NT_SUCCESS(
                    LinkPackageFile(absolute.Get(), Text(request->m_TargetDirectory), file->m_PlaintextSha256))) {
                outcome = STATUS_UNSUCCESSFUL;
            }
            if (file != nullptr) {
                file->Release();
            }
        }
    }
    if (NT_SUCCESS(outcome)) {
        request->RemoveOutstandingId(*id);
        if (request->m_OutstandingIds.Count() == 0) {
            ThrowPackageStatus(Text(request->m_PackageId), Text(request->m_TargetDirectory),
                               AsPackage<PackageData>(package)->GetPackageHash(), STATUS_SUCCESS, false);
            (void)m_RequestIdToPackageRequest.Remove(PackageKey{nullptr, *id});
            CleanupOutdatedPackages();
        } else {
            (void)m_RequestIdToPackageRequest.Remove(PackageKey{nullptr, *id});
        }
    } else {
        ThrowPackageStatus(Text(request->m_PackageId), Text(request->m_TargetDirectory), nullptr, outcome,
                           downloadFailed);
        (void)m_RequestIdToPackageRequest.Remove(PackageKey{nullptr, *id});
    }
    if (package != nullptr) {
        package->Release();
    }
    request->Release();
    return outcome;
}

// ---- Cloud requests --------------------------------------------------------------------

NTSTATUS PackageManagerActor::HandlePackageVersionRequestEvent(IEventBus *bus, IEvent *event)
{
    PCUNICODE_STRING packageId = TextField(event, FIELD_PACKAGE_IDENTIFIER);
    if (packageId == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    ReferencedUnicodeString *normalized = nullptr;
    NTSTATUS status = NormalizePackageId(packageId, &normalized);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NormalizePackageId failed: %!STATUS!", status);
        return status;
    }
    RecursiveMutexGuard lock(m_ChannelFileLock);
    PackageRecord *found = nullptr;
    status = m_KnownPackages.GetValue(PackageKey{normalized, 0}, &found);
    const SIZED_BUFFER *hash = nullptr;
    if (NT_SUCCESS(status)) {
        hash = AsPackage<PackageData>(found)->GetPackageHash();
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandlePackageVersionRequestEvent: GetValue failed with %!STATUS! for id %wZ",
                 status, packageId);
        status = status == STATUS_NOT_FOUND ? STATUS_NO_SUCH_PACKAGE : status;
    }
    const NTSTATUS thrown = bus == nullptr ? STATUS_EVENT_BUS_NOT_ACTIVE
                            : hash != nullptr
                                ? FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_VERSION_RESPONSE, bus,
                                                            ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId,
                                                            ULONG{FIELD_PACKAGE_VERSION_HASH}, hash, ULONG{0})
                                : FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_VERSION_RESPONSE, bus,
                                                            ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw PackageVersionResponse event PackageId %wZ", packageId);
    }
    if (found != nullptr) {
        found->Release();
    }
    ReferencedUnicodeString::Release(normalized);
    return status;
}

bool PackageManagerActor::PackageFileExists(PCUNICODE_STRING targetPath)
{
    std::string relative;
    if (!PackageUtf8(targetPath, &relative) || relative.empty() || relative.front() == '/') {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyPackageFilePath failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return false;
    }
    struct stat info;
    return stat(QvInstallPath(relative).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

NTSTATUS PackageManagerActor::HandleDownloadedPackageFilesRequest(IEventBus *bus, IEvent *event)
{
    const auto *cloudRequestId = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
    PCUNICODE_STRING packageId = TextField(event, FIELD_PACKAGE_IDENTIFIER);
    if (cloudRequestId == nullptr || packageId == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    RecursiveMutexGuard lock(m_ChannelFileLock);
    ReferencedUnicodeString *normalized = nullptr;
    PackageRecord *found = nullptr;
    PoolArray<PackageFile *> files(QV_TAG_PKG_FILE_LIST);
    PoolArray<ReferencedUnicodeString *> paths(QV_TAG_PKG_FILE_LIST);
    PUNICODE_STRING encoded = nullptr;
    NTSTATUS status = NormalizePackageId(packageId, &normalized);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NormalizePackageId failed %!STATUS!, packageId: %wZ", status, packageId);
    } else if (status = m_KnownPackages.GetValue(PackageKey{normalized, 0}, &found); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HandleDownloadedPackageFilesRequest: GetValue failed for id %wZ", packageId);
        status = status == STATUS_NOT_FOUND ? STATUS_NO_SUCH_PACKAGE : status;
    } else if (!AsPackage<PackageData>(found)->GetPackageFiles(&files)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageData::GetPackageFiles failed");
        status = STATUS_NO_MEMORY;
    } else {
        for (ULONG64 i = 0; i < files.Count() && NT_SUCCESS(status); ++i) {
            if (!PackageFileExists(&files[i]->m_TargetPath)) {
                continue;
            }
            ReferencedUnicodeString *copy = nullptr;
            status = ReferencedUnicodeString::CreateVariant(&files[i]->m_TargetPath, 0, QV_TAG_PKG_FILE_NAME, &copy);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed: %!STATUS!", status);
            } else if (status = paths.Append(copy); !NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PushBack failed: %!STATUS!", status);
                ReferencedUnicodeString::Release(copy);
            }
        }
        if (NT_SUCCESS(status)) {
            const REFERENCED_STRING_LIST list{paths.Count(), paths.Data()};
            status = ToStringEncodedListFieldValue(&list, &encoded, FALSE);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ToStringEncodedListFieldValue failed: %!STATUS!", status);
            }
        }
    }
    UNICODE_STRING empty{};
    empty.Buffer = const_cast<PWSTR>(u"");
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown =
        bus == nullptr
            ? STATUS_EVENT_BUS_NOT_ACTIVE
            : FastPopulateAndThrowEvent(
                  THROW_EVENT_QUEUED, EVENT_DOWNLOADED_PACKAGE_FILES_RESPONSE, bus, ULONG{FIELD_REQUEST_ID},
                  cloudRequestId, ULONG{FIELD_PACKAGE_IDENTIFIER}, packageId, ULONG{FIELD_PACKAGE_FILE_PATHS},
                  NT_SUCCESS(status) && encoded != nullptr ? encoded : &empty, ULONG{FIELD_STATUS}, &code, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw DownloadedPackageFilesResponse event PackageId %wZ", packageId);
    }
    if (encoded != nullptr) {
        FreeUnicodeString(encoded);
    }
    for (ULONG64 i = 0; i < paths.Count(); ++i) {
        ReferencedUnicodeString::Release(paths[i]);
    }
    ReleasePackageFiles(&files);
    if (found != nullptr) {
        found->Release();
    }
    if (normalized != nullptr) {
        ReferencedUnicodeString::Release(normalized);
    }
    return status;
}
