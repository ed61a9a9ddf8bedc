#pragma once
// BpfSensor (class 0x480): the event source of the eBPF build. It loads the
// programs through the BPF loader, registers the message dispatcher
// (HandleBpfMessage) for every ring, and provides the kind handlers their
// context (IBpfDecoderContext, decoder_context.h).
// Started and stopped by the event bus (interface 1005); one instance per
// process.
//
// Members whose classes this build does not have stay empty after one
// warning each at Initialize, and their users treat them as not available:
// file path exclusions (0x44D), the process file-hash cache (0x4B5), the
// file-system events object (without the factory its class-table row gives,
// BpfSensorServices; a factory that fails fails the start), the firewall
// manager (0x435), flow visibility (0x469), the user resolver (0x437), the
// mount namespace file handler, the channel manager's registration (channel
// 1039) and the situational model's query (0x47E). Load steps whose decoders
// are not built are hooks that report "not handled": counted per hook, warned
// once, never taken for done.

#include <atomic>

#include "bpf/events/bpf_sensor_ids.h"
#include "bpf/events/critical_files.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/feature_sync.h"
#include "bpf/events/file_events.h"
#include "bpf/events/flow_events.h"
#include "bpf/events/path_exclusion_query.h"
#include "bpf/events/process_exclusion.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/flow_visibility.h"
#include "core/ibpf_loader.h"
#include "runtime/base/ntstatus.h"
#include "runtime/sync/locks.h"

class IEventBus;
class SfmManager;
class IUidState;
class IThrowEvent;
class IBpfSensorTestAccess;
class FileEventHashing;

inline constexpr ULONG BPF_BLOCKLIST_CHANNEL = 1039;
// Thrown without fields once the programs are loaded and attached.
// Back-pressure sheds every kind below 60 but EXEC, ERROR, EXIT,
// INODE_MUNMAP and RUNDOWN_TGID.
inline constexpr ULONG64 BPF_BACKPRESSURE_KINDS = 0x0FDDFFFFFFFFFFCEull;
inline constexpr ULONG64 BPF_BACKPRESSURE_PER_CPU = 5000;
inline constexpr ULONG64 BPF_BACKPRESSURE_MIN = 50000;
inline constexpr ULONG64 BPF_BACKPRESSURE_MAX = 200000;
// Error-manager record of a failed eBPF start.
inline constexpr ULONG BPF_START_ERROR_FACILITY = 0x1000400;
inline constexpr NTSTATUS BPF_START_ERROR_STATUS = static_cast<NTSTATUS>(0xE0120000);
inline constexpr ULONG BPF_START_ERROR_LINE = 1239;

// n CPUs x 5,000 held within 50,000 .. 200,000.
ULONG64 ComputeBackpressureThreshold(ULONG64 cpus);

class BpfSensor;
class ITagCollection;

// The handler of each kind, null where the kind's decoder is not built.
// ERROR records are the dispatcher's own and have no row.
const BpfKindHandler *GetDefaultBpfKindHandlers();

// The process services the event source acts through: a service installed in
// place of the process's own (tests and benchmarks install theirs).
struct BpfSensorHost {
    bool (*IsBpfAllowed)();
    SfmManager *(*Sfm)();
    NTSTATUS (*SwitchToKernelBackend)();
    NTSTATUS (*SwitchToBpfBackend)();
    void (*WriteRfmHistory)(ULONG inRfm, ULONG reason);
    NTSTATUS (*ThrowSensorMetadataUpdate)(USHORT inRfm, ULONG reason);
    NTSTATUS (*UpdateBlocklist)(const void *file, ULONG64 size);
    ULONG64 (*CpuCount)();
};
const BpfSensorHost &GetBpfSensorHost();
// Installs the host services (null restores the process's own); gives the
// services it replaces.
const BpfSensorHost *InstallBpfSensorHost(const BpfSensorHost *host);

// The steps whose decoders are not built yet (BpfSensorHook) are named in
// decoder_context.h.
const char *BpfSensorHookName(ULONG hook);

class BpfSensor : public SharedObjectBase,
                  public EventSource,
                  public IEventReceiver,
                  public IInterfaceReceiver,
                  public ISingletonComponent,
                  public IChannelNotificationSink,
                  public IBpfSystemTag,
                  public IBpfDecoderContext {
public:
    // Services: what the programs' row gives (null: none).
    explicit BpfSensor(ComponentContext *context, const BpfSensorServices *services = nullptr);
    ~BpfSensor() override;

    NTSTATUS Initialize();

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Event source.
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;
    // Receiver: the tags event (type 520) drives feature selection
    // (m_Features), the critical files' switch and the file-integrity
    // processor.
    void HandleTagsEvent(IEvent *event);
    bool NoAppProtocolEnabled() const { return m_Features.NoAppProtocolEnabled(); }
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void OnConfigurationCommitted(ComponentContext *context) override;
    // The blocklist channel's file.
    NTSTATUS OnChannelNotification(ULONG channelId, const void *file, ULONG64 size);
    NTSTATUS OnChannelData(IEventBus *, ULONG channelId, const void *file, ULONG64 size) override
    {
        return OnChannelNotification(channelId, file, size);
    }
    using IChannelNotificationSink::OnChannelNotification;
    bool GetDnsFlagA() override { return m_Features.DnsFlagA(); }
    bool GetDnsFlagB() override { return m_Features.DnsFlagB(); }

    NTSTATUS LoadBpf();
    NTSTATUS LoadAndRegister();
    void UnloadBpf();
    NTSTATUS ResolveUserName(const char *name, ULONG *uid, ULONG *gid) override;

    // The dispatcher, registered for every ring (RingRecordHandler).
    static int HandleBpfMessage(ULONG ringIndex, void *sensor, const void *record, ULONG64 size);

    // Exclusion checks (m_Exclusion).
    bool IsProcessExcluded(ULONG64 upid) override { return m_Exclusion.IsProcessExcluded(upid); }
    ULONG64 GetRootExclusionProcessId(ULONG64 upid) override { return m_Exclusion.GetRootExclusionProcessId(upid); }
    ULONG CheckPathExclusion(const char *path, ULONG length) override
    {
        return m_Exclusion.CheckPathExclusion(path, length);
    }
    static NTSTATUS HandleShellForkOnly(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload,
                                        ULONG64 payloadSize, ULONG kind);

    // Counts a step that found no decoder; warned once per hook.
    void ReportNotHandled(ULONG hook) override;

    // State and views for diagnostics, later decoders and tests.
    bool IsBpfAllowed() const { return m_BpfAllowed; }
    ULONG64 GetBackpressureThreshold() const { return m_BackpressureThreshold; }
    bool IsStopping() const { return m_Stopping.load() != 0; }
    NTSTATUS GetStartStatus() const { return m_StartStatus; }
    ULONG64 GetNotHandledCount(ULONG hook) const;
    IBpfLoader *Loader() const override { return m_Loader; }
    bool IsProtocolFlagSet(ULONG flag) const { return m_Features.IsProtocolFlagSet(flag); }
    bool IsCriticalFilesOn() const { return m_CriticalFiles.IsOn(); }
    bool IsFullLoadMode() const { return m_Features.IsFullLoadMode(); }
    bool PodmanAndPodsReported() const { return m_Features.PodmanAndPodsReported(); }
    bool OtherEnginesSuppressed() const { return m_Features.OtherEnginesSuppressed(); }
    bool UnreadTagSwitch() const { return m_Features.UnreadTagSwitch(); }
    IBpfMaps *Maps() const override { return m_Maps; }
    // The event-throwing service (null when its class is not configured).
    IThrowEvent *ThrowEventService() const override { return m_ThrowEvent; }
    // Replaces a kind's handler (null: none); the table is read without a
    // lock, so this is for set-up before the rings start.
    void SetKindHandler(ULONG kind, BpfKindHandler handler);
    // Puts the loader and maps a test made (references taken) in place of
    // the class's; the previous ones are released.
    void SetLoaderForTest(IBpfLoader *loader, IBpfMaps *maps);
    // Gives the file-integrity processor's factory and destroyer from here on
    // (after Initialize).
    void SetFimProcessorFactoryForTest(FimProcessorFactory factory, FimProcessorDestroyer destroyer)
    {
        m_FimLock.Acquire();
        m_Services.FimProcessor = factory;
        m_Services.FimDestroyer = destroyer;
        m_FimLock.Release();
    }
    // The active bus the decoders throw on (a reference for the caller).
    NTSTATUS GetActiveBus(IEventBus **bus) override { return AskForBus(bus); }
    // The container reporting switches, atomic bytes the tags set.
    bool IsPodmanAndPodsReported() const override { return m_Features.PodmanAndPodsReported(); }
    bool AreOtherEnginesSuppressed() const override { return m_Features.OtherEnginesSuppressed(); }
    // The flow-visibility settings (flow_events.cpp): refreshed from the
    // component's answers when the tags change, pushed into the programs'
    // global configuration and the "flow" feature by ApplyFlowSettings.
    void RefreshFlowSettings(ITagCollection *tags);
    void ApplyFlowSettings();
    USHORT GetFlowSettingValue() const { return m_FlowSetting.load(); }
    bool IsFlowEnabled() const { return m_FlowEnabled.load() != 0; }
    bool GetFlowSecondFlag() const { return m_FlowSecondFlag.load() != 0; }
    // The firewall manager's interface (55201) as created, null when its
    // class is not in this build.
    void *FirewallManagerInterface() const override { return m_Firewall; }
    void SetContainerReporting(bool podmanAndPods, bool suppressOthers)
    {
        m_Features.SetContainerReporting(podmanAndPods, suppressOthers);
    }

private:
    NTSTATUS CreateMember(ULONG classId, ULONG interfaceId, const char *what, void **member);
    NTSTATUS AskForBus(IEventBus **bus);
    void ThrowProgramsLoaded();
    void HandleStartFailure(NTSTATUS status);
    void CountUnhandledKind(ULONG kind);
    void CreateFimProcessorOnce();
    static void OnRundownComplete(void *context, ULONG count);
    static NTSTATUS OnDroppedExit(const DroppedExitRecord *record, void *context);
    static NTSTATUS OnDroppedContainerStop(const void *entry, void *context);

    ComponentContext *m_ParentContext = nullptr;
    bool m_BpfAllowed = false;
    bool m_Dormant = false; // not the eBPF build, or eBPF blocked here
    bool m_NotBpfBuild = false;
    ULONG64 m_BackpressureThreshold = BPF_BACKPRESSURE_MIN;
    Mutex m_LoaderLock;
    bool m_LoaderLockReady = false;
    IBpfLoader *m_Loader = nullptr;
    IBpfMaps *m_Maps = nullptr;
    IChannelNotificationRegistration *m_ChannelManager = nullptr;
    CHANNEL_REGISTRATION *m_ChannelRegistration = nullptr;
    std::atomic<UCHAR> m_Stopping{0};
    IThrowEvent *m_ThrowEvent = nullptr;
    IObject *m_FileHashCache = nullptr;
    FileEventHashing *m_FileEvents = nullptr; // owned; the process's builders while set
    IFirewallManager *m_Firewall = nullptr;
    IFlowVisibility *m_FlowVisibility = nullptr;
    IObject *m_UserResolver = nullptr;
    BpfProcessExclusion m_Exclusion{*this};
    BpfCriticalFiles m_CriticalFiles{GetCriticalFileState()};
    BpfFeatureSync m_Features;
    Mutex m_FimLock;
    bool m_FimLockReady = false;
    bool m_FimCreated = false; // under m_FimLock
    // What the row gave; the processor's pair is read under m_FimLock.
    FileSystemEventsFactory GetFileSystemEventsFactory() const { return m_Services.FileSystemEvents; }
    FimProcessorFactory GetFimProcessorFactory() const { return m_Services.FimProcessor; }
    FimProcessorDestroyer GetFimProcessorDestroyer() const { return m_Services.FimDestroyer; }
    BpfSensorServices m_Services;
    IFimProcessor *m_FimProcessor = nullptr; // owned; created under m_FimLock
    FimProcessorDestroyer m_FimDestroyer = nullptr;
    std::atomic<USHORT> m_FlowSetting{9900};
    std::atomic<UCHAR> m_FlowEnabled{0};
    std::atomic<UCHAR> m_FlowSecondFlag{0};
    std::atomic<UCHAR> m_FlowDefaultLogged{0};
    NTSTATUS m_StartStatus = STATUS_SUCCESS;
    bool m_StartFailureHandled = false;
    BpfKindHandler m_Handlers[SARNEL_MSG_MAX] = {};
    std::atomic<UCHAR> m_UnhandledKindLogged[SARNEL_MSG_MAX] = {};
    std::atomic<ULONG64> m_NotHandled[BpfHookCount] = {};
    std::atomic<UCHAR> m_NotHandledLogged[BpfHookCount] = {};
};
