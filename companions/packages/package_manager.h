#pragma once
// PackageManagerActor (class 0x40004EA): the catalogue of companion packages
// learnt from the built-in manifest (channel 169) and the package channel
// (1036), the requests for them, their downloads through the large-file
// download service and the links into the requesters' directories. One
// recursive lock, the channel-file lock, covers every catalogue and request
// operation.
//
// Downloaded files are checked again before they are linked: read by
// descriptor (no link followed, a regular file of root's, not writable by
// group or others) and compared with the record's plaintext SHA-256. Links
// are made beneath a descriptor of the requester's directory, so neither a
// link in the path nor a replaced entry can send them elsewhere.

#include <atomic>
#include <string>

#include "companions/packages/package_model.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/object.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG CLID_PackageManagerActor = 0x40004EA;

inline constexpr ULONG PACKAGE_CHANNEL_BUILTIN = 169;
inline constexpr ULONG PACKAGE_CHANNEL_ID = 1036;
inline constexpr ULONG PACKAGE_RECORD_MASK = 8;
// The level a record's level range is checked against.
inline constexpr ULONG PACKAGE_SENSOR_LEVEL = 22;
// The sensor's build, as the built-in configurations carry it.
inline constexpr ULONG PACKAGE_SENSOR_BUILD_NUMBER = 18909;
// Link names are formatted into 260 bytes.
inline constexpr ULONG PACKAGE_LINK_NAME_BYTES = 260;
inline constexpr ULONG PACKAGE_DOWNLOAD_FAILED = 1;
inline constexpr ULONG PACKAGE_NOT_A_DOWNLOAD_FAILURE = 0xFFFFFFFF;

// The manifest compiled into the sensor (no file header); empty when the
// build ships no package file.
extern const UCHAR PackageBuiltinManifest[];
extern const ULONG PackageBuiltinManifestSize;

class PackageManagerActor : public SharedObjectBase, public IEventReceiver, public IChannelNotificationSink {
public:
    explicit PackageManagerActor(ComponentContext *context);
    ~PackageManagerActor() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    // Tests and fuzzing: another build number and manifest, and no channel
    // registration (package channel files are handed to OnChannelData).
    NTSTATUS InitializeForTest(ULONG buildNumber, const UCHAR *manifest, ULONG size);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    NTSTATUS OnChannelFile(IEventBus *, ULONG, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    void OnChannelNotification(IEventBus *, ULONG, ULONG) override {}

    void LoadManifest(const UCHAR *body, ULONG size);
    NTSTATUS ProcessPackageChannel(IEventBus *bus, ULONG channel, const void *content, ULONG64 size);
    void CleanupOutdatedPackages();

    NTSTATUS HandlePackageRequiredEvent(IEventBus *bus, IEvent *event);
    NTSTATUS HandleDownloadComplete(IEventBus *bus, IEvent *event);
    NTSTATUS HandlePackageVersionRequestEvent(IEventBus *bus, IEvent *event);
    NTSTATUS HandleDownloadedPackageFilesRequest(IEventBus *bus, IEvent *event);

    void ThrowPackageStatus(PCUNICODE_STRING packageId, PCUNICODE_STRING targetDirectory, const SIZED_BUFFER *hash,
                            NTSTATUS status, bool downloadFailed);
    NTSTATUS RequestFileDownload(IEventBus *bus, ULONG completionId, const PackageFile *file);
    // Checks the downloaded file against its digest, then links it.
    NTSTATUS LinkPackageFile(PCUNICODE_STRING source, PCUNICODE_STRING targetDirectory, const SIZED_BUFFER &digest);
    bool PackageFileExists(PCUNICODE_STRING targetPath);

    // Read-only views for tests (take the lock around them).
    RecursiveMutex &LockForTest() { return m_ChannelFileLock; }
    AvlDictionary &KnownPackagesForTest() { return m_KnownPackages; }
    AvlDictionary &RequestsForTest() { return m_RequestIdToPackageRequest; }
    bool PackageChannelSeen() const { return m_PackageChannelSeen; }

    static NTSTATUS ProcessManifestRecord(void *context, ManifestRecord &record);

private:
    struct RecordContext {
        PackageManagerActor *Actor;
        ULONG Channel;
    };

    NTSTATUS InitializeLock(ULONG buildNumber);
    void RemovePackageDataOfChannel(ULONG channel);
    void RemovePackageRequestsOfChannel(ULONG channel);
    bool IsKnownPackageFileName(PCUNICODE_STRING name);
    bool IsKnownPackageFileVersion(PCUNICODE_STRING name, PCUNICODE_STRING version);
    void CleanupPackageFileDirectory(int packages, const char *name);
    NTSTATUS NewCompletionId(ULONG *id);
    // On success *file is the checked file, open.
    NTSTATUS VerifyDownloadedFile(const std::string &source, const SIZED_BUFFER &digest, int *file);

    ULONG m_BuildNumber = 0;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
    IChannelNotificationRegistration *m_Registration = nullptr;
    bool m_PackageChannelSeen = false;
    RecursiveMutex m_ChannelFileLock;
    AvlDictionary m_KnownPackages{true, QV_TAG_PKG_KNOWN};
    AvlDictionary m_RequestIdToPackageRequest{false, QV_TAG_PKG_REQUESTS};
};

// The completion id: 8 bytes of /dev/urandom (the time-stamp counter when it
// cannot be read) plus the process-wide download counter, folded to 32 bits.
ULONG MakePackageCompletionId();
