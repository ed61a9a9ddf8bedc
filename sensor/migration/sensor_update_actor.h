#pragma once
// SensorUpdateActor: updates the sensor in place from a cloud manifest. It
// keeps the manifest's records for this host, asks for each file, follows the
// generation-checked completions, and once every file arrived runs the
// downloaded installer (checked against its record's digest and executed by
// descriptor) or points the program links at the new files (each checked the
// same way), then restarts the sensor into the new version.

#include <array>
#include <string>
#include <vector>

#include "core/object.h"
#include "runtime/sync/locks.h"

class IEventBus;

inline constexpr ULONG CLID_SensorUpdateActor = 0x4000426;
// This build's number: the build component of the sensor's version, fixed
// when the product is built.
ULONG SensorBuildNumber();

// Completion event numbers of the update files, by role.
inline constexpr USHORT UPDATE_EVENT_MANIFEST = 184;
inline constexpr USHORT UPDATE_EVENT_SENSOR = 216;
inline constexpr USHORT UPDATE_EVENT_LAUNCHER = 347;
inline constexpr USHORT UPDATE_EVENT_CONTROL_TOOL = 725;
inline constexpr USHORT UPDATE_EVENT_MODULE_ARCHIVE = 778;
inline constexpr USHORT UPDATE_EVENT_INSTALLER = 1247;
inline constexpr ULONG UPDATE_MAX_FILES = 65535;
inline constexpr ULONG UPDATE_MAX_NAME_BYTES = 519;

// One download record of an update manifest, as the actor reads it.
struct UpdateManifestRecord {
    ULONG CompletionEvent;
    std::u16string ModuleConfigData;
    std::u16string PackageId;
    std::vector<UCHAR> Sha256; // the digest the download checks
};

// What the actor asks of the sensor around it: the manifest reader, the
// download request, the command runner and the restart. Tests install their
// own; the programs install the real ones at start.
struct SensorUpdateHost {
    // Reads (and deletes) the manifest beneath the install root, calling
    // back for each download record in order.
    NTSTATUS(*ReadManifest)
    (PCUNICODE_STRING name, void *context,
     NTSTATUS (*record)(void *context, const UpdateManifestRecord &record, ULONG index), void **manifest);
    // Throws the download request of record `index` of a manifest read above.
    NTSTATUS (*RequestDownload)(IEventBus *bus, void *manifest, ULONG index, ULONG downloadId);
    void (*FreeManifest)(void *manifest);
    // Runs argv (argv[0] opened by descriptor when digest is given and
    // checked against it first) in the install directory within the limit.
    // Exit code 0 and, when given, exactly the expected standard output is
    // success; a failed start sets *error to its errno.
    NTSTATUS(*RunCommand)
    (const char *name, const char *const *argv, const std::vector<UCHAR> *digest, ULONG limitMs,
     const char *expectedStdout, std::string *stdErr, int *error);
    NTSTATUS (*RestartForCloudUpdate)();
    // Whether this host takes Debian packages (null: ask /etc/os-release).
    bool (*IsDebianFamily)();
    // The installed sensor package's RPM release text.
    NTSTATUS (*RpmRelease)(std::string *release);
    void (*Sleep)(ULONG seconds);
};
const SensorUpdateHost *InstallSensorUpdateHost(const SensorUpdateHost *host);

// 600000 ms plus 1000 for every started 50000 bytes, at most 2400000.
ULONG SensorUpdateTimeLimitMs(ULONG64 size);
// "debian" or "ubuntu" as ID, or in ID_LIKE.
bool IsDebianFamilyRelease(const char *id, bool idFound, const char *idLike, bool idLikeFound);

class SensorUpdateActor : public Actor {
public:
    explicit SensorUpdateActor(ComponentContext *context);
    ~SensorUpdateActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The download-state generation of the update kind (tests).
    ULONG GenerationForTest();
    bool DownloadingForTest();
    void SetConfigBuildForTest(const std::u16string &build)
    {
        m_ConfigBuild = build;
        m_HasConfigBuild = true;
    }

    struct FileState {
        ULONG CompletionEvent = 0;
        std::vector<UCHAR> Sha256;
        std::string Name; // relative to the install root, once arrived
        bool Done = false;
    };
    struct DownloadState {
        std::vector<FileState> Files;
    };

    // The filter of one manifest record: STATUS_SUCCESS keeps it,
    // 0x60000006 skips it, 0xC00000BB refuses the manifest.
    NTSTATUS FilterRecord(const UpdateManifestRecord &record);

private:
    NTSTATUS ProcessUpdateManifest(IEventBus *bus, IEvent *event);
    NTSTATUS HandleFileDownloadComplete(IEventBus *bus, IEvent *event);
    NTSTATUS ProcessSensorUpdateFiles(DownloadState *state);
    NTSTATUS ApplySensorUpdate(DownloadState *state);
    NTSTATUS InstallSensorUpdatePackage(const std::string &relative, const std::vector<UCHAR> &digest,
                                        std::string *output);
    NTSTATUS SwitchSensorFiles(const FileState *files[4]);
    bool IsPackageForThisHost(const std::u16string &packageId);

    bool m_Initialized = false;
    RwLock m_SlotLock;
    DownloadState *m_State = nullptr;
    ULONG m_Generation = 0;
    std::u16string m_ConfigBuild;
    bool m_HasConfigBuild = false;
    std::u16string m_PackageTag;
};

NTSTATUS CreateSensorUpdateActor(ComponentContext *context, IObject **object);

// The old version's files and links, removed after a successful switch.
NTSTATUS CleanupOldSensorFiles(ULONG buildNumber);
NTSTATUS CleanupOldSensorSymlinks();
