#pragma once
// KernelModuleManager (class 0x450, one per process): puts the four kernel
// modules of this build into the running kernel, enables them, keeps the
// host's containment across a reload and takes them out at the end. When the
// modules cannot serve (opted out, restricted kernel, failed load) it records
// reduced functionality mode (RFM) with its reason and asks for the eBPF
// build; once they are loaded it throws KernelModulesLoaded.

#include <mutex>

#include "cloud/lfo/ztl_files.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/object.h"
#include "runtime/base/ntstatus.h"
#include "sensor/modules/kmod_archive.h"

inline constexpr ULONG CLID_KernelModuleManager = 0x450;

inline constexpr char KMOD_BUILD_NUMBER[] = "18909";
inline constexpr char KMOD_SENSOR_VERSION[] = "1007.8.0018909.15";
inline constexpr char KMOD_PINNED_MODULE[] = "sarnel_lsm_pinned_18909";
inline constexpr char KMOD_KAL_MODULE[] = "sarnel_kal";
inline constexpr char KMOD_NETCONTAIN_MODULE[] = "sarnel_nf_netcontain";
inline constexpr char KMOD_SERVICEABLE_MODULE[] = "sarnel_lsm_serviceable";
inline constexpr char KMOD_PINNED_PREFIX[] = "sarnel_lsm_pinned";

inline constexpr char KMOD_CPP_FILE[] = "sarnel_lsm_serviceable/cpp";
inline constexpr char KMOD_PINNED_ENABLE_FILE[] = "sarnel_lsm_pinned_18909/enable";

// The eBPF blocklist and the zero-touch update channels.
inline constexpr ULONG KMOD_BLOCKLIST_CHANNEL = 1039;
inline constexpr ULONG KMOD_ZTL_CHANNEL = 89;
// System tags: the restricted-kernel override and the two that select the
// zero-touch module set over the archive.
inline constexpr ULONG64 KMOD_TAG_OVERRIDE = 0x00001800000008F5ull;
inline constexpr ULONG64 KMOD_TAG_MODULE_SET_A = 0x00001800000004CFull;
inline constexpr ULONG64 KMOD_TAG_MODULE_SET_B = 0x000018000000039Bull;

// The load ended without loading anything more (a reload asked outside RFM).
inline constexpr NTSTATUS KMOD_LOAD_IGNORED = 255;

// The status of a failed insertion's last errno.
NTSTATUS MapModuleInsertErrno(int error);
// init_module with the first signature tail; EPERM, EKEYREJECTED and ENOKEY
// try the second tail once. 0 or the last errno.
int InsertKernelModule(KernelModuleImage *image, const char *parameters);
NTSTATUS RemoveKernelModule(const char *name);
// "<modules root>/<release>/extra/<name>.ko".
NTSTATUS BuildModuleInstallPath(const char *name, std::string *path);
// Written to a temporary name beside it (O_EXCL|O_NOFOLLOW) and renamed over
// the install path; failures are only logged.
void WriteModuleFile(const char *name, const UCHAR *bytes, ULONG length);
NTSTATUS DisablePinnedModule(const char *enablePath);
NTSTATUS DisableAllPinnedModules();
// *contained: the containment state read on the way (0 when unknown).
NTSTATUS UnloadKernelModules(bool allPinned, BOOLEAN *contained);
NTSTATUS LoadKernelModules(bool override);

class KernelModuleManager : public ObjectBase,
                            public IEventReceiver,
                            public EventSource,
                            public IInterfaceReceiver,
                            public ISingletonComponent,
                            public IChannelNotificationSink {
public:
    explicit KernelModuleManager(ComponentContext *context) : ObjectBase(context) {}
    ~KernelModuleManager() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // 1000, 1004, 1005, 1009, 1011 and 2202.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    // The identity state (1021, 2000) is taken and not kept; other pairs are
    // refused.
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void OnConfigurationCommitted(ComponentContext *) override {}

    // The opt-out or the load; always 0.
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnStart() override { return StartManager(); }
    NTSTATUS OnStop() override { return STATUS_SUCCESS; }

    NTSTATUS StartManager();
    NTSTATUS LoadModules(bool override);
    void ThrowModulesLoadedEvent();
    void ReportRfmState();
    // KmaExtDownloadComplete with its download status.
    void OnKmaExtDownloadComplete(NTSTATUS downloadStatus);
    // The tags event's collection: the override and the module set.
    void OnTagsEvent(IEventBus *bus, ITagCollection *tags);
    // Channels 1039 and 89 with a new file.
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    ULONG InRfm() const { return m_InRfm; }
    NTSTATUS Reason() const { return m_Reason; }
    bool OptedOut() const { return m_OptedOut; }
    bool Restricted() const { return m_Restricted; }
    bool SwitchRequested() const { return m_SwitchRequested; }
    bool Override() const { return m_Override; }
    bool ZtlRegistered() const { return m_ZtlHandle != nullptr; }
    ZtlModuleFiles *Ztl() { return &m_Ztl; }

private:
    ULONG m_InRfm = 1;
    NTSTATUS m_Reason = STATUS_FAIL_CHECK;
    bool m_OptedOut = false;
    bool m_Override = false;
    bool m_Restricted = false;
    bool m_SwitchRequested = false;
    std::mutex m_ReloadLock;
    IChannelNotificationRegistration *m_Channels = nullptr;
    CHANNEL_REGISTRATION *m_BlocklistHandle = nullptr;
    CHANNEL_REGISTRATION *m_ZtlHandle = nullptr;
    // The network policy component (class 0x417, interface 23000).
    IObject *m_NetworkPolicy = nullptr;
    ZtlModuleFiles m_Ztl{KMOD_BUILD_NUMBER};

    void RegisterChannel(ULONG channel, CHANNEL_REGISTRATION **handle);
};

NTSTATUS CreateKernelModuleManager(ComponentContext *context, IObject **object);
