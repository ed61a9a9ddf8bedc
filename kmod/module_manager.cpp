#define QV_TRACE_FACILITY 24
#include "kmod/module_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bpf/events/decoder_context.h"
#include "bpf/events/module_events.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/uid_state.h"
#include "kmod/kernel_port_ops.h"
#include "kmod/procfs_containment.h"
#include "network/containment/rule_store.h"
#include "network/policy/network_policy.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "sensor/blocklist/bpf_blocklist.h"
#include "sensor/state/backend.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace {

constexpr ULONG kManagerFacility = 0x1000400;
constexpr USHORT kTagsEvent = 520;
constexpr USHORT kKmaExtDownloadComplete = QvEventNumber(EVENT_KMA_EXT_DOWNLOAD_COMPLETE);

NTSTATUS LastErrorStatus() { return QvErrnoToStatus(errno); }

void ReportToErrorManager(NTSTATUS code, ULONG line, ULONG64 parameter)
{
    if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
        (void)manager->ReportError(kManagerFacility, code, 0, line, parameter, 0, 0, nullptr);
    }
}

// Opens a procfs file under the back end's root.
int OpenProc(const char *relative, int flags)
{
    const std::string path = KernelProcPath(relative);
    return open(path.c_str(), flags | O_CLOEXEC);
}

// "1" or "0" with the terminating zero.
bool WriteSwitch(int descriptor, char value)
{
    const char text[2] = {value, 0};
    return write(descriptor, text, sizeof(text)) == static_cast<ssize_t>(sizeof(text));
}

bool StoredOverride()
{
    ULONG value = 0;
    ULONG length = sizeof(value);
    return NT_SUCCESS(SimpleStoreRead(&SettingsKey::RestrictedKmOverride, &value, &length)) &&
           length == sizeof(value) && value != 0;
}

bool ReadOverride() { return IsSystemTagSet(&SYSTEM_TAG_KERNEL_MODULE_OVERRIDE) || StoredOverride(); }

bool HasTag(ITagCollection *tags, ULONG64 tag) { return tags->ContainsTag(MakeTagRef(&tag)); }

// What the module rundown needs of a decoder context: the active bus of the
// manager's context, nothing of the eBPF programs.
class RundownContext final : public IBpfDecoderContext {
public:
    explicit RundownContext(ComponentContext *context) : m_Context(context) {}

    IThrowEvent *ThrowEventService() const override { return nullptr; }
    IBpfMaps *Maps() const override { return nullptr; }
    IBpfLoader *Loader() const override { return nullptr; }
    NTSTATUS GetActiveBus(IEventBus **bus) override
    {
        void *object = nullptr;
        const NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &object);
        *bus = NT_SUCCESS(status) ? static_cast<IEventBus *>(object) : nullptr;
        return status;
    }
    bool IsProcessExcluded(ULONG64) override { return false; }
    ULONG64 GetRootExclusionProcessId(ULONG64) override { return 0; }
    ULONG CheckPathExclusion(const char *, ULONG) override { return 0; }
    NTSTATUS ResolveUserName(const char *, ULONG *, ULONG *) override { return STATUS_NOT_SUPPORTED; }
    void *FirewallManagerInterface() const override { return nullptr; }
    bool IsPodmanAndPodsReported() const override { return false; }
    bool AreOtherEnginesSuppressed() const override { return false; }
    void ReportNotHandled(ULONG) override {}

private:
    ComponentContext *m_Context;
};

// Restores the saved rules while the module holds none; failures are only
// reported, the load stands.
void RestoreContainment()
{
    BOOLEAN contained = FALSE;
    NTSTATUS status = GetNetworkContainmentState(&contained);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get Network Containment status %!STATUS!", status);
    } else if (!contained) {
        void *block = nullptr;
        ULONG length = 0;
        ULONG count = 0;
        ULONG version = 0;
        status = LoadNetworkContainmentRuleStore(&block, &length, &count, &version);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load network containment rules %!STATUS!", status);
        } else if (count != 0) {
            status = WriteContainmentRulesImage(block, length);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load network containment rules %!STATUS!", status);
            } else {
                status = SetNetworkContainmentState('1');
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable network containment %!STATUS!", status);
                }
            }
        }
        if (block != nullptr) {
            ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to enable network containment %!STATUS!", status);
    }
}

// The second half of a load, once the images are extracted: the four modules
// inserted one after the other, then the serviceable module's deferred entry
// and the pinned module switched on. An insertion that ends the load gives its
// errno in *error.
NTSTATUS InsertAndEnable(KernelModuleImage images[KMA_MODULE_KIND_COUNT], BOOLEAN contained, int *error)
{
    *error = InsertKernelModule(&images[KMA_MODULE_PINNED], "");
    if (*error != 0 && *error != EEXIST) {
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    *error = InsertKernelModule(&images[KMA_MODULE_KAL], "");
    if (*error != 0) {
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    *error = InsertKernelModule(&images[KMA_MODULE_NETWORK], "");
    if (*error == EEXIST && contained) {
        *error = 0; // kept loaded while the host is contained
    } else if (*error != 0) {
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    char parameters[128];
    snprintf(parameters, sizeof(parameters), "configbuild=%s", KMOD_SENSOR_VERSION);
    *error = InsertKernelModule(&images[KMA_MODULE_SERVICEABLE], parameters);
    if (*error != 0) {
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }

    int descriptor = OpenProc(KMOD_CPP_FILE, O_RDWR);
    if (descriptor < 0) {
        return LastErrorStatus();
    }
    if (!WriteSwitch(descriptor, '1')) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to serviceable module deferred entry procfs %!STATUS!",
                 LastErrorStatus());
    }
    close(descriptor);

    descriptor = OpenProc(KMOD_PINNED_ENABLE_FILE, O_RDWR);
    if (descriptor < 0) {
        return LastErrorStatus();
    }
    char state = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (read(descriptor, &state, 1) < 0) {
        status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from pinned module enable procfs %!STATUS!", status);
    } else if (state == '3') {
        QV_TRACE(TRACE_LEVEL_WARNING, "Pinned module already enabled");
    } else if (!WriteSwitch(descriptor, '1')) {
        status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to pinned module enable procfs %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        RestoreContainment();
    }
    close(descriptor);
    return status;
}

} // namespace

NTSTATUS MapModuleInsertErrno(int error)
{
    switch (error) {
    case ENOKEY:
        return STATUS_KEY_DELETED;
    case EKEYREJECTED:
        return STATUS_INVALID_SIGNATURE;
    case EPERM:
        return STATUS_PRIVILEGE_NOT_HELD;
    case EEXIST:
        return STATUS_OBJECT_NAME_EXISTS;
    default:
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
}

int InsertKernelModule(KernelModuleImage *image, const char *parameters)
{
    const KernelModuleOps *ops = GetKernelModuleOps();
    int error = 0;
    for (int tail = 0; tail < 2; ++tail) {
        const USHORT tailSize = image->Signature[tail] != nullptr ? image->SignatureSize[tail] : 0;
        if (tailSize != 0) {
            memcpy(image->Image + image->ImageSize, image->Signature[tail], tailSize);
        }
        if (ops->InitModule(image->Image, static_cast<unsigned long>(image->ImageSize) + tailSize, parameters) == 0) {
            return 0;
        }
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't insert module: %!ERRNO!", error);
        if (error != EPERM && error != EKEYREJECTED && error != ENOKEY) {
            return error;
        }
    }
    return error;
}

NTSTATUS RemoveKernelModule(const char *name)
{
    if (GetKernelModuleOps()->DeleteModule(name, 0) == 0 || errno == ENOENT) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed (%!ERRNO!) to remove module %s", errno, name);
    return STATUS_DRIVER_FAILED_PRIOR_UNLOAD;
}

NTSTATUS BuildModuleInstallPath(const char *name, std::string *path)
{
    struct utsname uts {};
    if (GetKernelModuleOps()->Uname(&uts) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to identify kernel release: uname failed %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *path = KernelModulesRoot() + "/" + std::string(uts.release, strnlen(uts.release, sizeof(uts.release))) +
            "/extra/" + name + ".ko";
    return STATUS_SUCCESS;
}

void WriteModuleFile(const char *name, const UCHAR *bytes, ULONG length)
{
    std::string path;
    NTSTATUS status = BuildModuleInstallPath(name, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to get full module path: %!STATUS! %s", status, name);
        return;
    }
    // A new file under a temporary name that is never a link, renamed over
    // the install path, so the write cannot be sent through a planted link
    // or leave a half-written module behind.
    const std::string temporary = path + ".tmp";
    (void)unlink(temporary.c_str());
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (descriptor < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open file for module write: %!STATUS! %s", LastErrorStatus(),
                 path.c_str());
        return;
    }
    const ssize_t written = write(descriptor, bytes, length);
    const bool whole = written == static_cast<ssize_t>(length);
    if (!whole) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to write file of size %lu for module: %!STATUS! %s",
                 static_cast<unsigned long>(length), written < 0 ? LastErrorStatus() : STATUS_UNSUCCESSFUL,
                 path.c_str());
    }
    close(descriptor);
    if (!whole || rename(temporary.c_str(), path.c_str()) != 0) {
        if (whole) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to open file for module write: %!STATUS! %s", LastErrorStatus(),
                     path.c_str());
        }
        (void)unlink(temporary.c_str());
    }
}

NTSTATUS DisablePinnedModule(const char *enablePath)
{
    const int descriptor = open(enablePath, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        const NTSTATUS status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from pinned module enable procfs %!STATUS!", status);
        return status;
    }
    char state[8] = {};
    NTSTATUS status = STATUS_SUCCESS;
    if (read(descriptor, state, sizeof(state)) < 0) {
        status = LastErrorStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read from pinned module enable procfs %!STATUS!", status);
    } else if (state[0] == '0') {
        QV_TRACE(TRACE_LEVEL_WARNING, "Pinned module already disabled");
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "Waiting for pinned module rundown");
        // Returns once the module has run down.
        if (!WriteSwitch(descriptor, '0')) {
            status = LastErrorStatus();
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't write to pinned module enable procfs %!STATUS!", status);
        }
    }
    close(descriptor);
    return status;
}

NTSTATUS DisableAllPinnedModules()
{
    DIR *folder = opendir(KernelProcRoot().c_str());
    if (folder == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open /proc directory: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    while (const dirent *entry = readdir(folder)) {
        if (strncmp(entry->d_name, KMOD_PINNED_PREFIX, sizeof(KMOD_PINNED_PREFIX) - 1) != 0) {
            continue;
        }
        const std::string path = KernelProcRoot() + "/" + entry->d_name + "/enable";
        status = DisablePinnedModule(path.c_str());
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    closedir(folder);
    return status;
}

NTSTATUS UnloadKernelModules(bool allPinned, BOOLEAN *contained)
{
    *contained = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (allPinned) {
        status = DisableAllPinnedModules();
    } else {
        status = DisablePinnedModule(KernelProcPath(KMOD_PINNED_ENABLE_FILE).c_str());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload serviceable modules symbols %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN state = FALSE;
    const NTSTATUS read = GetNetworkContainmentState(&state);
    if (!NT_SUCCESS(read)) {
        // The containment module stays: the host may be contained.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get network containment state %!STATUS!", read);
        state = FALSE;
    } else if (!state) {
        status = RemoveKernelModule(KMOD_NETCONTAIN_MODULE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove network containment module %!STATUS!", status);
            return status;
        }
    }
    status = RemoveKernelModule(KMOD_SERVICEABLE_MODULE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove serviceable module %!STATUS!", status);
        return status;
    }
    status = RemoveKernelModule(KMOD_KAL_MODULE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove kal module %!STATUS!", status);
        return status;
    }
    *contained = state;
    return STATUS_SUCCESS;
}

NTSTATUS LoadKernelModules(bool override)
{
    struct utsname uts {};
    if (GetKernelModuleOps()->Uname(&uts) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to identify kernel release: uname failed %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG releaseLength = 0;
    NTSTATUS status = NormalizeKernelRelease(&uts, &releaseLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KernelModuleImage images[KMA_MODULE_KIND_COUNT] = {};
    status = LoadKernelModuleImages(&uts, releaseLength, override, KernelModuleArchiveExtensionPath().c_str(),
                                    KernelModuleArchivePath().c_str(), images);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const struct {
        ULONG Kind;
        const char *Name;
    } order[] = {
        {KMA_MODULE_PINNED, KMOD_PINNED_MODULE},
        {KMA_MODULE_SERVICEABLE, KMOD_SERVICEABLE_MODULE},
        {KMA_MODULE_NETWORK, KMOD_NETCONTAIN_MODULE},
        {KMA_MODULE_KAL, KMOD_KAL_MODULE},
    };
    for (const auto &row : order) {
        WriteModuleFile(row.Name, images[row.Kind].Image, images[row.Kind].ImageSize);
    }
    BOOLEAN contained = FALSE;
    status = UnloadKernelModules(true, &contained);
    if (NT_SUCCESS(status)) {
        int error = 0;
        status = InsertAndEnable(images, contained, &error);
        if (status == STATUS_DRIVER_UNABLE_TO_LOAD) {
            status = MapModuleInsertErrno(error);
        }
    }
    for (KernelModuleImage &image : images) {
        ReleaseKernelModuleImage(&image);
    }
    return status;
}

// ---- KernelModuleManager ------------------------------------------------------------------------

KernelModuleManager::~KernelModuleManager()
{
    BOOLEAN contained = FALSE;
    const NTSTATUS status = UnloadKernelModules(false, &contained);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't unload kernel modules: %!STATUS!", status);
    }
    if (m_Channels != nullptr) {
        for (CHANNEL_REGISTRATION *handle : {m_BlocklistHandle, m_ZtlHandle}) {
            if (handle != nullptr) {
                m_Channels->UnregisterChannelNotification(handle);
            }
        }
        m_Channels->Release();
    }
    if (m_NetworkPolicy != nullptr) {
        m_NetworkPolicy->Release();
    }
}

void KernelModuleManager::RegisterChannel(ULONG channel, CHANNEL_REGISTRATION **handle)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Channels == nullptr) {
        void *view = nullptr;
        status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager,
                                                    IID_IChannelNotificationRegistration, &view);
        if (NT_SUCCESS(status)) {
            m_Channels = static_cast<IChannelNotificationRegistration *>(view);
        }
    }
    if (NT_SUCCESS(status)) {
        status = m_Channels->RegisterChannelNotification(channel, this, handle);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel notification: %!STATUS!", status);
        *handle = nullptr;
    }
}

NTSTATUS KernelModuleManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS KernelModuleManager::PushInterface(ULONG classId, ULONG interfaceId, void *)
{
    if (classId == CLID_UidState && interfaceId == IID_IUidState) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS KernelModuleManager::Initialize()
{
    RegisterChannel(KMOD_BLOCKLIST_CHANNEL, &m_BlocklistHandle);
    m_Reason = STATUS_INTERNAL_ERROR;
    if (IsKernelModuleDisabledOnCommandLine()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "User disabled kernel module load");
        m_OptedOut = true;
        m_Reason = STATUS_DRIVER_BLOCKED;
    }
    if (GetSensorBackend() == SENSOR_BACKEND_BPF) {
        QV_TRACE(TRACE_LEVEL_WARNING, "BPF backend selected. Will not load kernel modules.");
        m_OptedOut = true;
        m_Reason = STATUS_KMOD_BPF_SELECTED;
    }
    m_Override = ReadOverride();
    if (m_OptedOut) {
        m_InRfm = 1;
        WriteRfmHistory(1, static_cast<ULONG>(m_Reason));
    } else {
        const NTSTATUS status = LoadModules(m_Override);
        if (status == STATUS_KERNEL_MODE_RESTRICTED) {
            m_Restricted = true;
        } else if (!NT_SUCCESS(status)) {
            // Extension archives for this kernel may come by zero-touch update.
            RegisterChannel(KMOD_ZTL_CHANNEL, &m_ZtlHandle);
        }
    }
    void *policy = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_NetworkPolicyManager, IID_INetworkPolicyManager, &policy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to instantiate NPM: %!STATUS!", status);
    } else {
        m_NetworkPolicy = static_cast<INetPolicyManager *>(policy);
    }
    status = CleanUpZtlFiles(QvInstallRoot(), KMOD_BUILD_NUMBER);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to clean up old KMAExt files: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS KernelModuleManager::LoadModules(bool override)
{
    if (m_InRfm == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Ignoring download of KernelModuleArchiveExtension while not in RFM");
        return KMOD_LOAD_IGNORED;
    }
    const NTSTATUS status = LoadKernelModules(override);
    m_Reason = status;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load kernel modules: %!STATUS!", status);
        m_InRfm = 1;
        WriteRfmHistory(1, static_cast<ULONG>(status));
        return status;
    }
    m_InRfm = 0;
    WriteRfmHistory(0, static_cast<ULONG>(status));
    if (HostNamespacesJoined()) {
        CloseModuleArchiveHandle();
    }
    return status;
}

NTSTATUS KernelModuleManager::StartManager()
{
    if (!m_OptedOut) {
        if (m_Restricted) {
            if (!IsInNonInitNamespace()) {
                OverrideBackendToAuto();
            }
        } else if (m_InRfm != 0) {
            ReportToErrorManager(static_cast<NTSTATUS>(0xE0120000), 129,
                                 static_cast<ULONG>(STATUS_DRIVER_UNABLE_TO_LOAD));
        } else {
            ThrowModulesLoadedEvent();
            // One synthetic load per module now in the kernel, then the end.
            RundownContext rundown(m_Context);
            (void)KernelModuleRundown(&rundown, KernelProcPath("modules").c_str());
            return STATUS_SUCCESS;
        }
    } else {
        ReportToErrorManager(static_cast<NTSTATUS>(0xE012002D), 116, static_cast<ULONG>(STATUS_DRIVER_UNABLE_TO_LOAD));
    }
    m_SwitchRequested = true;
    const NTSTATUS status = SwitchToBpfBackend();
    if (!NT_SUCCESS(status)) {
        ReportRfmState();
    }
    return STATUS_SUCCESS;
}

void KernelModuleManager::ThrowModulesLoadedEvent()
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &object);
    if (NT_SUCCESS(status) && object != nullptr) {
        auto *bus = static_cast<IEventBus *>(object);
        status = FastPopulateAndThrowEvent(1, EVENT_KERNEL_MODULES_LOADED, bus, 0);
        bus->Release();
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        m_InRfm = 1;
        m_Reason = STATUS_DRIVER_UNABLE_TO_LOAD;
        WriteRfmHistory(1, static_cast<ULONG>(m_Reason));
        ReportToErrorManager(static_cast<NTSTATUS>(0xE0120000), 930, static_cast<ULONG>(STATUS_DRIVER_UNABLE_TO_LOAD));
    }
    (void)ThrowSensorMetadataUpdate(static_cast<USHORT>(m_InRfm), static_cast<ULONG>(m_Reason));
}

void KernelModuleManager::ReportRfmState()
{
    if (m_Restricted) {
        ReportToErrorManager(static_cast<NTSTATUS>(0xE0120058), 83, static_cast<ULONG>(STATUS_KERNEL_MODE_RESTRICTED));
    }
    (void)ThrowSensorMetadataUpdate(1, static_cast<ULONG>(m_Reason));
}

void KernelModuleManager::OnKmaExtDownloadComplete(NTSTATUS downloadStatus)
{
    NTSTATUS status = downloadStatus;
    if (NT_SUCCESS(status)) {
        if (m_InRfm == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "KernelModuleArchiveExtension downloaded when not in RFM");
            return;
        }
        std::lock_guard<std::mutex> hold(m_ReloadLock);
        status = LoadModules(m_Override);
        if (status == KMOD_LOAD_IGNORED) {
            return;
        }
        if (NT_SUCCESS(status)) {
            ThrowModulesLoadedEvent();
            return;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failure handling KmaExtDownloadComplete: %!STATUS!", status);
}

void KernelModuleManager::OnTagsEvent(IEventBus *bus, ITagCollection *tags)
{
    m_Override = StoredOverride() || HasTag(tags, KMOD_TAG_OVERRIDE);
    const bool moduleSet = HasTag(tags, KMOD_TAG_MODULE_SET_A) || HasTag(tags, KMOD_TAG_MODULE_SET_B);
    if (m_Ztl.SetModuleFlag(moduleSet) && bus != nullptr) {
        (void)m_Ztl.ThrowLfoDownloads(bus, true);
    }
}

NTSTATUS KernelModuleManager::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (channel == KMOD_ZTL_CHANNEL) {
        if (m_OptedOut) {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "User disabled zero-touch update by disabling kernel module load or selecting the BPF backend");
        } else if (m_InRfm != 0) {
            const NTSTATUS status = m_Ztl.ProcessZtlChannel(static_cast<const UCHAR *>(content), size);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (bus != nullptr) {
                (void)m_Ztl.ThrowLfoDownloads(bus, true);
            }
        }
        return STATUS_SUCCESS;
    }
    if (channel == KMOD_BLOCKLIST_CHANNEL) {
        const NTSTATUS status = BpfBlocklistUpdateChannelFile(content, size);
        if (NT_SUCCESS(status) && m_SwitchRequested && !NT_SUCCESS(SwitchToBpfBackend())) {
            ReportRfmState();
        }
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

void KernelModuleManager::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFFu);
    if (number == kKmaExtDownloadComplete) {
        const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_STATUS));
        OnKmaExtDownloadComplete(status != nullptr ? static_cast<NTSTATUS>(*status) : STATUS_UNSUCCESSFUL);
    } else if (number == kTagsEvent) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return;
        }
        OnTagsEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, *field);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %d", static_cast<int>(number));
    }
}

NTSTATUS CreateKernelModuleManager(ComponentContext *context, IObject **object)
{
    return CreateSingleton<KernelModuleManager, CLID_KernelModuleManager>(context, object);
}
