// The package manager actor: creation, manifests and the package channel,
// the record filter, and the clean-up of outdated package files.

#include "companions/packages/package_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cloud/channels/channel_file.h"
#include "cloud/lfo/manifest.h"
#include "companions/packages/package_paths.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

PackageManagerActor::PackageManagerActor(ComponentContext *context) : SharedObjectBase(context) {}

PackageManagerActor::~PackageManagerActor()
{
    if (m_Registration != nullptr) {
        if (m_RegistrationHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
        }
        ReleaseInterface(m_Registration);
    }
}

NTSTATUS PackageManagerActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
}

NTSTATUS PackageManagerActor::InitializeLock(ULONG buildNumber)
{
    m_BuildNumber = buildNumber;
    const NTSTATUS status = m_ChannelFileLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Package Manager channel file lock init failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS PackageManagerActor::Initialize()
{
    NTSTATUS status = InitializeLock(PACKAGE_SENSOR_BUILD_NUMBER);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status)) {
        m_Registration = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    status = m_Registration->RegisterChannelNotification(PACKAGE_CHANNEL_ID, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel FP mitigation channel notification! %!STATUS!", status);
        return status;
    }
    if (PackageBuiltinManifestSize != 0) {
        LoadManifest(PackageBuiltinManifest, PackageBuiltinManifestSize);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PackageManagerActor::InitializeForTest(ULONG buildNumber, const UCHAR *manifest, ULONG size)
{
    const NTSTATUS status = InitializeLock(buildNumber);
    if (NT_SUCCESS(status) && size != 0) {
        LoadManifest(manifest, size);
    }
    return status;
}

// ---- Manifests ------------------------------------------------------------------------

NTSTATUS PackageManagerActor::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (channel != PACKAGE_CHANNEL_ID) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected channel file: %lu received for processing.",
                 static_cast<unsigned long>(channel));
        return STATUS_INVALID_PARAMETER;
    }
    return ProcessPackageChannel(bus, channel, content, size);
}

void PackageManagerActor::LoadManifest(const UCHAR *body, ULONG size)
{
    RecursiveMutexGuard lock(m_ChannelFileLock);
    RemovePackageDataOfChannel(PACKAGE_CHANNEL_BUILTIN);
    RemovePackageRequestsOfChannel(PACKAGE_CHANNEL_BUILTIN);
    RecordContext context{this, PACKAGE_CHANNEL_BUILTIN};
    (void)ParseManifest(body, size, &context, ProcessManifestRecord, PACKAGE_RECORD_MASK);
    CleanupOutdatedPackages();
}

NTSTATUS PackageManagerActor::ProcessPackageChannel(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel content is empty");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // A file that is not a manifest changes nothing: the catalogue, the
    // requests and the clean-up state stay as they were.
    const NTSTATUS valid = size <= CHANNEL_HEADER_SIZE || size > 0xFFFFFFFFull
                               ? STATUS_BUFFER_TOO_SMALL
                               : ValidateManifest(static_cast<const UCHAR *>(content) + CHANNEL_HEADER_SIZE,
                                                  static_cast<ULONG>(size - CHANNEL_HEADER_SIZE));
    if (!NT_SUCCESS(valid)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Package channel file refused: %!STATUS!", valid);
        return valid;
    }
    {
        RecursiveMutexGuard lock(m_ChannelFileLock);
        // Every outstanding download is failed, once per registration.
        m_RequestIdToPackageRequest.Walk([&](AvlDictionary::Entry &entry) {
            auto *request = AsPackage<PackageRequest>(entry.Value);
            ThrowPackageStatus(ReferencedUnicodeString::GetString(request->m_PackageId),
                               ReferencedUnicodeString::GetString(request->m_TargetDirectory), nullptr,
                               STATUS_UNSUCCESSFUL, false);
            return true;
        });
        RemovePackageDataOfChannel(channel);
        RemovePackageRequestsOfChannel(channel);
        RecordContext context{this, channel};
        (void)ParseManifestBuffer(static_cast<const UCHAR *>(content), size, &context, ProcessManifestRecord,
                                  PACKAGE_RECORD_MASK);
        m_PackageChannelSeen = true;
        CleanupOutdatedPackages();
    }
    const NTSTATUS status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_MANIFEST_UPDATED, bus,
                                                      ULONG{FIELD_CHANNEL_ID}, &channel, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw PackageManifestUpdated event for channel %d: %!STATUS!",
                 static_cast<int>(channel), status);
    }
    return STATUS_SUCCESS; // the catalogue took the file; the notice is not the file's fault
}

NTSTATUS PackageManagerActor::ProcessManifestRecord(void *context, ManifestRecord &record)
{
    auto *where = static_cast<RecordContext *>(context);
    PackageManagerActor *self = where->Actor;
    const ULONG lowestLevel = record.ValueC();
    if (lowestLevel != 0) {
        if (!(lowestLevel <= PACKAGE_SENSOR_LEVEL && PACKAGE_SENSOR_LEVEL <= record.ValueD())) {
            return STATUS_SUCCESS;
        }
    } else if (where->Channel != PACKAGE_CHANNEL_BUILTIN) {
        if (!(record.ValueA() <= self->m_BuildNumber && self->m_BuildNumber <= record.ValueB())) {
            return STATUS_SUCCESS;
        }
    }
    ReferencedUnicodeString *id = nullptr;
    NTSTATUS status = NormalizePackageId(record.PackageId(), &id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NormalizePackageId failed: %!STATUS!", status);
        return status;
    }
    PackageFile *file = PackageFile::Create(record, id);
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize PackageFile IntrusivePtr for Channel %d",
                 static_cast<int>(where->Channel));
        ReferencedUnicodeString::Release(id);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const PackageKey key{id, 0};
    PackageRecord *found = nullptr;
    status = self->m_KnownPackages.GetValue(key, &found);
    if (NT_SUCCESS(status)) {
        status = AsPackage<PackageData>(found)->AddFile(file);
    } else if (status == STATUS_NOT_FOUND) {
        PackageData *data = PackageData::Create(where->Channel);
        if (data == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = self->m_KnownPackages.Add(key, data);
            if (NT_SUCCESS(status)) {
                status = data->AddFile(file);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Add failed for %wZ: %!STATUS!", ReferencedUnicodeString::GetString(id),
                         status);
            }
            data->Release();
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetValue failed for %wZ: %!STATUS!", ReferencedUnicodeString::GetString(id),
                 status);
    }
    if (found != nullptr) {
        found->Release();
    }
    file->Release();
    ReferencedUnicodeString::Release(id);
    return status;
}

void PackageManagerActor::RemovePackageDataOfChannel(ULONG channel)
{
    RecursiveMutexGuard lock(m_ChannelFileLock);
    PoolArray<ReferencedUnicodeString *> keys(QV_TAG_PKG_REMOVE_IDS);
    m_KnownPackages.Walk([&](AvlDictionary::Entry &entry) {
        if (AsPackage<PackageData>(entry.Value)->ChannelId() == channel) {
            if (NT_SUCCESS(keys.Append(entry.Key.String))) {
                ReferencedUnicodeString::AddRef(entry.Key.String);
            } else {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to track Package Data %wZ Channel %d for removal",
                         ReferencedUnicodeString::GetString(entry.Key.String), static_cast<int>(channel));
            }
        }
        return true;
    });
    for (ULONG64 i = 0; i < keys.Count(); ++i) {
        (void)m_KnownPackages.Remove(PackageKey{keys[i], 0});
        ReferencedUnicodeString::Release(keys[i]);
    }
}

void PackageManagerActor::RemovePackageRequestsOfChannel(ULONG channel)
{
    RecursiveMutexGuard lock(m_ChannelFileLock);
    PoolArray<ULONG> ids(QV_TAG_PKG_REMOVE_REQS);
    m_RequestIdToPackageRequest.Walk([&](AvlDictionary::Entry &entry) {
        if (AsPackage<PackageRequest>(entry.Value)->m_ChannelId == channel &&
            !NT_SUCCESS(ids.Append(entry.Key.Value))) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to track Package Request %ul Channel %d for removal", entry.Key.Value,
                     static_cast<int>(channel));
        }
        return true;
    });
    for (ULONG64 i = 0; i < ids.Count(); ++i) {
        (void)m_RequestIdToPackageRequest.Remove(PackageKey{nullptr, ids[i]});
    }
}

// ---- Clean-up -----------------------------------------------------------------------------

bool PackageManagerActor::IsKnownPackageFileName(PCUNICODE_STRING name)
{
    bool known = false;
    m_KnownPackages.Walk([&](AvlDictionary::Entry &entry) {
        known = AsPackage<PackageData>(entry.Value)->HasFile(name);
        return !known;
    });
    return known;
}

bool PackageManagerActor::IsKnownPackageFileVersion(PCUNICODE_STRING name, PCUNICODE_STRING version)
{
    bool known = false;
    m_KnownPackages.Walk([&](AvlDictionary::Entry &entry) {
        auto *data = AsPackage<PackageData>(entry.Value);
        known = data->HasFile(name) && data->FileHashMatches(name, version);
        return !known;
    });
    return known;
}

void PackageManagerActor::CleanupPackageFileDirectory(int packages, const char *name)
{
    if (m_RequestIdToPackageRequest.Count() != 0) {
        return;
    }
    const int directory = openat(packages, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open PackageFile directory: %!STATUS!", QvErrnoToStatus(errno));
        return;
    }
    WideText fileName(name);
    for (const std::string &entry : ListDirectoryAt(directory)) {
        WideText version(entry.c_str());
        if (IsKnownPackageFileVersion(fileName.Get(), version.Get())) {
            continue;
        }
        const NTSTATUS status = RemoveTreeAt(directory, entry.c_str());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete %s/%s %!STATUS!", name, entry.c_str(), status);
        }
    }
    close(directory);
}

void PackageManagerActor::CleanupOutdatedPackages()
{
    RecursiveMutexGuard lock(m_ChannelFileLock);
    if (m_RequestIdToPackageRequest.Count() != 0) {
        return;
    }
    const std::string path = QvInstallPath("Packages");
    const int packages = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (packages < 0) {
        if (errno != ENOENT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not open Packages directory: %!STATUS!", QvErrnoToStatus(errno));
        }
        return;
    }
    for (const std::string &entry : ListDirectoryAt(packages)) {
        WideText name(entry.c_str());
        if (IsKnownPackageFileName(name.Get())) {
            CleanupPackageFileDirectory(packages, entry.c_str());
        } else if (m_PackageChannelSeen) {
            const NTSTATUS status = RemoveTreeAt(packages, entry.c_str());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete Packages/%s: %!STATUS!", entry.c_str(), status);
            }
        }
    }
    close(packages);
}
