// BpfSensor: construction, Initialize, the load sequence, Start and Stop,
// the tags event, the blocklist channel, the interface pushes and the
// not-handled hooks.

#include "bpf/events/bpf_sensor.h"

#include <cstring>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/events/container_events.h"
#include "bpf/events/critical_files.h"
#include "bpf/events/exec_decoder.h"
#include "bpf/events/exec_peers.h"
#include "bpf/events/file_events.h"
#include "bpf/events/module_events.h"
#include "bpf/events/process_exit.h"
#include "bpf/events/sm_query.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "sensor/blocklist/bpf_blocklist.h"
#include "sensor/state/backend.h"
#include "sensor/state/sfm_manager.h"
#include "sensor/state/state_records.h"

namespace {

constexpr ULONG CLID_FilePathExclusionQuery = 0x44D;
constexpr ULONG CLID_ProcessFileHashCache = 0x4B5;
constexpr ULONG CLID_UserInfoResolver = 0x437;

bool DefaultIsBpfAllowed() { return IsBpfAllowedOnKernel(); }
SfmManager *DefaultSfm() { return GetSfmManager(); }
ULONG64 DefaultCpuCount() { return ReadCpuPresentCount(); }

const BpfSensorHost kProcessHost = {
    DefaultIsBpfAllowed,       DefaultSfm,           SwitchToKernelBackend,         SwitchToBpfBackend,
    WriteRfmHistory,           ThrowSensorMetadataUpdate, BpfBlocklistUpdateChannelFile, DefaultCpuCount,
};
std::atomic<const BpfSensorHost *> g_HostOverride{nullptr};

// The UidState interface the configuration handed over, for the process.
Mutex g_UidStateLock;
IUidState *g_UidState = nullptr;

bool LockUidState()
{
    // Made once on first use and kept for the process.
    static const bool ready = NT_SUCCESS(g_UidStateLock.Initialize());
    if (ready) {
        g_UidStateLock.Acquire();
    }
    return ready;
}

const char *const kHookNames[BpfHookCount] = {
    "flow set-up",
    "critical files",
    "container engine prefix map",
    "process rundown callback",
    "kernel-module rundown",
    "dropped exit handler",
    "dropped container stop handler",
    "shell pipeline handler",
    "tags event handling",
    "file-integrity processor",
    "session and process-group events",
};

} // namespace

ULONG64 ComputeBackpressureThreshold(ULONG64 cpus)
{
    const ULONG64 threshold = cpus * BPF_BACKPRESSURE_PER_CPU;
    if (threshold < BPF_BACKPRESSURE_MIN) {
        return BPF_BACKPRESSURE_MIN;
    }
    return threshold > BPF_BACKPRESSURE_MAX ? BPF_BACKPRESSURE_MAX : threshold;
}

const BpfSensorHost &GetBpfSensorHost()
{
    const BpfSensorHost *host = g_HostOverride.load();
    return host != nullptr ? *host : kProcessHost;
}

const BpfSensorHost *InstallBpfSensorHost(const BpfSensorHost *host) { return g_HostOverride.exchange(host); }

const char *BpfSensorHookName(ULONG hook) { return hook < BpfHookCount ? kHookNames[hook] : ""; }

// ---- Construction ------------------------------------------------------------------

BpfSensor::BpfSensor(ComponentContext *context, const BpfSensorServices *services)
    : SharedObjectBase(context), m_ParentContext(context),
      m_Services(services != nullptr ? *services : BpfSensorServices{})
{
    m_BpfAllowed = GetBpfSensorHost().IsBpfAllowed();
    m_BackpressureThreshold = ComputeBackpressureThreshold(GetBpfSensorHost().CpuCount());
    InstallExecPeerServices();
    const BpfKindHandler *defaults = GetDefaultBpfKindHandlers();
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        m_Handlers[kind] = defaults[kind];
    }
}

BpfSensor::~BpfSensor()
{
    if (m_ChannelManager != nullptr) {
        m_ChannelManager->UnregisterChannelNotification(m_ChannelRegistration);
        ReleaseInterface(m_ChannelManager);
    }
    if (m_Loader != nullptr) {
        UnloadBpf();
    }
    if (m_FileEvents != nullptr) {
        // The poll threads are gone with the unload.
        if (GetFileEventHashing() == m_FileEvents) {
            SetFileEventHashing(nullptr);
        }
        delete m_FileEvents;
        m_FileEvents = nullptr;
    }
    ReleaseInterface(m_Maps);
    ReleaseInterface(m_ThrowEvent);
    ReleaseInterface(m_FileHashCache);
    ReleaseInterface(m_Firewall);
    m_Exclusion.SetPathExclusions(nullptr);
    ReleaseInterface(m_FlowVisibility);
    ReleaseInterface(m_UserResolver);
    if (LockUidState()) {
        IUidState *uidState = g_UidState;
        g_UidState = nullptr;
        g_UidStateLock.Release();
        if (uidState != nullptr) {
            uidState->Release();
        }
    }
    if (m_LoaderLockReady) {
        m_LoaderLock.Destroy();
    }
    if (m_FimProcessor != nullptr) {
        if (GetFimProcessor() == m_FimProcessor) {
            PublishFimProcessor(nullptr);
        }
        m_FimDestroyer(m_FimProcessor);
        m_FimProcessor = nullptr;
    }
    if (m_FimLockReady) {
        m_FimLock.Destroy();
    }
}

NTSTATUS BpfSensor::CreateMember(ULONG classId, ULONG interfaceId, const char *what, void **member)
{
    *member = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, classId, interfaceId, member);
    if (status == STATUS_NOINTERFACE) {
        // The class is not in this build: the member stays empty.
        QV_TRACE(TRACE_LEVEL_WARNING, "BpfSensor: %s (class 0x%x) is not available in this build", what, classId);
        *member = nullptr;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        *member = nullptr;
    }
    return status;
}

NTSTATUS BpfSensor::Initialize()
{
    if (GetRunningSensorBuild() != SENSOR_BUILD_BPF) {
        // The kernel-module build shares the configuration: nothing to load.
        QV_TRACE(TRACE_LEVEL_INFORMATION, "BpfSensor: not the eBPF build, the event source stays dormant");
        m_NotBpfBuild = true;
        m_Dormant = true;
        return STATUS_SUCCESS;
    }
    // The blocklist channel. Without it the sensor still runs on the
    // built-in blocklist rules, so a failure is only warned about.
    NTSTATUS registered = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager,
                                                             IID_IChannelNotificationRegistration,
                                                             reinterpret_cast<void **>(&m_ChannelManager));
    if (NT_SUCCESS(registered)) {
        registered = m_ChannelManager->RegisterChannelNotification(BPF_BLOCKLIST_CHANNEL, this, &m_ChannelRegistration);
    }
    if (!NT_SUCCESS(registered)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't register BPF Exclusion channel notification: %!STATUS!", registered);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register Bpf exclusion channel file: %!STATUS!", registered);
        ReleaseInterface(m_ChannelManager);
        m_ChannelRegistration = nullptr;
    }

    // Where eBPF is blocked the sensor stays dormant rather than fail its
    // configuration.
    if (!m_BpfAllowed) {
        QV_TRACE(TRACE_LEVEL_WARNING, "BPF is blocked on this system");
        ErrorManagerPrintMessage(TRACE_LEVEL_WARNING, 0, "BPF is blocked on this system");
        m_Dormant = true;
        return STATUS_SUCCESS;
    }

    void *member = nullptr;
    // Path exclusions.
    // Members held only for their lifetime are asked for as IObject, so the
    // stored pointer is the object's own and not another interface's view.
    NTSTATUS status = CreateMember(CLID_FilePathExclusionQuery, IID_IFilePathExclusionQuery,
                                   "the file path exclusion query", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create IFilePathExclusionQuery instance: %!STATUS!", status);
        return status;
    }
    m_Exclusion.SetPathExclusions(static_cast<IFilePathExclusionQuery *>(member));
    // The mount-namespace file handler is not built.
    QV_TRACE(TRACE_LEVEL_WARNING, "BpfSensor: the mount namespace file handler is not available in this build");
    // The loader lock.
    status = m_LoaderLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the bpf loader lock: %!STATUS!", status);
        return status;
    }
    m_LoaderLockReady = true;
    // Loader and maps, unless a test installed its own.
    if (m_Loader == nullptr) {
        status = ComponentContextOps.CreateInstance(m_Context, CLID_BpfLoader, IID_IBpfLoader,
                                                    reinterpret_cast<void **>(&m_Loader));
        if (!NT_SUCCESS(status)) {
            m_Loader = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfLoader instance: %!STATUS!", status);
            return status;
        }
        status = m_Loader->QueryInterface(IID_IBpfMaps, reinterpret_cast<void **>(&m_Maps));
        if (!NT_SUCCESS(status)) {
            m_Maps = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IBpfMaps instance: %!STATUS!", status);
            return status;
        }
    }
    // The one way the decoders throw events.
    status = CreateMember(CLID_ThrowEvent, IID_IThrowEvent, "IThrowEvent", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate IThrowEvent instance: %!STATUS!", status);
        return status;
    }
    // The pointer is the interface that was asked for.
    m_ThrowEvent = static_cast<IThrowEvent *>(member);
    // The file-hash cache and the file-system events object.
    status = CreateMember(CLID_ProcessFileHashCache, IID_IObject, "the process file-hash cache", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ProcessFileHashCache instance: %!STATUS!", status);
        return status;
    }
    m_FileHashCache = static_cast<IObject *>(member);
    if (FileSystemEventsFactory factory = GetFileSystemEventsFactory(); factory != nullptr) {
        FileEventHashing *events = nullptr;
        status = factory(m_Context, m_ThrowEvent, &events);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize FileSystemEvents: %!STATUS!", status);
            return status;
        }
        m_FileEvents = events;
        SetFileEventHashing(events);
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "BpfSensor: the file-written event of FileSystemEvents is not available in this build");
    }
    // The file-integrity lock (the processor itself comes with the tags).
    status = m_FimLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the Fim state initialize lock: %!STATUS!", status);
        return status;
    }
    m_FimLockReady = true;
    if (GetFimProcessorFactory() == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "BpfSensor: FimProcessor is not available in this build");
    }
    // Firewall manager and flow visibility.
    status = CreateMember(CLID_FirewallManagerClass, IID_IFirewallManager, "the firewall manager", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize firewall manager: %!STATUS!", status);
        return status;
    }
    m_Firewall = static_cast<IFirewallManager *>(member);
    status = CreateMember(CLID_FlowVisibility, IID_IFlowVisibility, "IFlowVisibility", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IFlowVisibility: %!STATUS!", status);
        return status;
    }
    m_FlowVisibility = static_cast<IFlowVisibility *>(member);
    // The user resolver may stay empty.
    status = CreateMember(CLID_UserInfoResolver, IID_IObject, "the user info resolver", &member);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create instance of CLID_UserInfoResolver: %!STATUS!", status);
    }
    m_UserResolver = static_cast<IObject *>(member);
    // The situational model answers the exclusion query; without it no
    // process counts as excluded.
    status = CreateMember(CLID_SmQuery, IID_ISmQuery, "the situational model's process query", &member);
    m_Exclusion.SetModelAvailable(NT_SUCCESS(status) && member != nullptr);
    if (member != nullptr) {
        static_cast<ISmQuery *>(member)->Release();
    }
    // The kernel-module archive extension files are not built.
    QV_TRACE(TRACE_LEVEL_WARNING, "BpfSensor: the KMAExt clean-up is not available in this build");
    // A missing user resolver does not fail the creation.
    return STATUS_SUCCESS;
}

NTSTATUS BpfSensor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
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
    case IID_IBpfSystemTag:
        return GiveInterface(static_cast<IBpfSystemTag *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

void BpfSensor::OnConfigurationCommitted(ComponentContext *context) { m_ParentContext = context; }

// ---- Not-handled hooks -------------------------------------------------------------

void BpfSensor::ReportNotHandled(ULONG hook)
{
    if (hook >= BpfHookCount) {
        return;
    }
    m_NotHandled[hook].fetch_add(1, std::memory_order_relaxed);
    if (m_NotHandledLogged[hook].exchange(1) == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "BpfSensor: %s is not handled in this build (counted)", kHookNames[hook]);
    }
}

ULONG64 BpfSensor::GetNotHandledCount(ULONG hook) const
{
    return hook < BpfHookCount ? m_NotHandled[hook].load(std::memory_order_relaxed) : 0;
}

void BpfSensor::OnRundownComplete(void *context, ULONG count)
{
    auto *self = static_cast<BpfSensor *>(context);
    // The completion is delivered at once: the pod id scanner reports the
    // rundown's pods and the removals deferred so far before it returns.
    // A pod removed after the scanner read its entry is marked deferred
    // too, until the deferral ends here; those removals are reported now.
    OnProcessRundownComplete(self->m_ThrowEvent, count);
    if (self->m_Loader != nullptr && NT_SUCCESS(self->m_Loader->EndRundownDeferral())) {
        (void)ReportDeferredPodRemovals(self);
    }
}

NTSTATUS BpfSensor::OnDroppedExit(const DroppedExitRecord *record, void *context)
{
    return HandleDroppedExit(record, static_cast<BpfSensor *>(context));
}

NTSTATUS BpfSensor::OnDroppedContainerStop(const void *entry, void *context)
{
    return HandleDroppedContainerStop(entry, static_cast<BpfSensor *>(context));
}

// ---- Load sequence -----------------------------------------------------------------

NTSTATUS BpfSensor::AskForBus(IEventBus **bus)
{
    *bus = nullptr;
    const NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(m_ParentContext, IID_IEventBus, reinterpret_cast<void **>(bus));
    if (!NT_SUCCESS(status)) {
        *bus = nullptr;
    }
    return status;
}

void BpfSensor::ThrowProgramsLoaded()
{
    IEventBus *bus = nullptr;
    NTSTATUS status = AskForBus(&bus);
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get event bus: %!STATUS!", status);
        return;
    }
    status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_BPF_PROGRAMS_LOADED, bus, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed: %!STATUS!", status);
    }
    bus->Release();
}

NTSTATUS BpfSensor::LoadBpf()
{
    if (m_Loader == nullptr || m_Maps == nullptr || !m_LoaderLockReady) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfSensor: no loader to load the programs with");
        return STATUS_INVALID_HANDLE;
    }
    m_LoaderLock.Acquire();
    NTSTATUS status = m_Loader->PrepareForLoad();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader PrepareForLoad failed: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    status = m_Loader->Load();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader Load failed: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    status = m_Loader->PrepareForAttach();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader PrepareForAttach failed: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    ApplyFlowSettings();
    for (const DefaultDfaFilter *filter = GetDefaultDfaFilterA(); filter != GetDefaultDfaFilterB(); ++filter) {
        status = m_Maps->UploadDfa(filter->Name, filter->Blob, static_cast<LONG>(filter->BlobSize),
                                   filter->StateCapacity);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize default DFA filter named \"%s\": %!STATUS!",
                     filter->Name, status);
            QV_TRACE(TRACE_LEVEL_ERROR, "DFA initialization failed: %!STATUS!", status);
            m_LoaderLock.Release();
            return status;
        }
    }
    status = m_CriticalFiles.FillMaps(m_ThrowEvent, m_Maps);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize critical files: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    status = m_CriticalFiles.FillContainerEnginePrefixes(this, m_Maps);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Container Engine prefix map: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    status = m_Loader->Attach();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader Attach failed: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    if (m_Features.IsFullLoadMode()) {
        if (!m_Loader->IsKeepAllProgramsLoaded()) {
            m_Loader->SetKeepAllProgramsLoaded();
        }
        status = m_Loader->LoadAndAttachAllBpfPrograms();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader LoadAndAttachAllBpfPrograms failed: %!STATUS!", status);
            m_LoaderLock.Release();
            return status;
        }
    }
    // The rundown's records wait in the rings until the poll threads start.
    status = m_Loader->TriggerRundown(this, OnRundownComplete);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BpfLoader failed to trigger rundown: %!STATUS!", status);
        m_LoaderLock.Release();
        return status;
    }
    // The modules loaded before us, before the live module loads flow.
    (void)KernelModuleRundown(this);
    m_CriticalFiles.ThrowInitialEventsWhenOn(this);
    m_LoaderLock.Release();
    ThrowProgramsLoaded();
    return STATUS_SUCCESS;
}

NTSTATUS BpfSensor::LoadAndRegister()
{
    m_Stopping.store(0);
    NTSTATUS status = LoadBpf();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load bpf: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = m_Loader->StartRingBuffers(HandleBpfMessage, this))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register ring buffers event handler: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = m_Loader->RegisterDroppedExitHandler(OnDroppedExit, this))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register dropped exit handler: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = m_Loader->RegisterDroppedContainerStopHandler(OnDroppedContainerStop, this))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register dropped container stop handler: %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    UnloadBpf();
    return STATUS_BPF_LOAD_FAILED;
}

void BpfSensor::UnloadBpf()
{
    if (m_Loader == nullptr) {
        return;
    }
    if (m_LoaderLockReady) {
        m_LoaderLock.Acquire();
    }
    m_Loader->StopRingBuffers();
    ReleaseModuleFileHandler();
    m_Loader->UnregisterDroppedExitHandler();
    m_Loader->UnregisterDroppedContainerStopHandler();
    ReleaseInterface(m_Loader);
    if (m_LoaderLockReady) {
        m_LoaderLock.Release();
    }
}

// ---- Start and Stop ----------------------------------------------------------------

NTSTATUS BpfSensor::OnStart()
{
    if (m_NotBpfBuild) {
        m_StartStatus = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_BPF_NOT_USABLE;
    if (m_BpfAllowed) {
        status = LoadAndRegister();
    }
    m_StartStatus = status;
    const BpfSensorHost &host = GetBpfSensorHost();
    if (NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "BpfSensor: eBPF programs loaded and attached");
        SfmManager *sfm = host.Sfm();
        host.WriteRfmHistory(0, sfm != nullptr && sfm->IsSfmActive() ? SFM_REASON_ENTERED : 0);
        host.ThrowSensorMetadataUpdate(0, 0);
        return STATUS_SUCCESS;
    }
    HandleStartFailure(status);
    // The outcome is acted on here; the bus goes on without this source.
    return STATUS_SUCCESS;
}

void BpfSensor::HandleStartFailure(NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_WARNING, "bpf initialization failed: %!STATUS!", status);
    ErrorManagerPrintMessage(TRACE_LEVEL_WARNING, 0, "bpf initialization failed: %x", static_cast<ULONG>(status));
    if (m_StartFailureHandled) {
        // One hand-over per process: a later start does not switch again.
        return;
    }
    m_StartFailureHandled = true;
    const BpfSensorHost &host = GetBpfSensorHost();
    SfmManager *sfm = host.Sfm();
    if (sfm != nullptr && sfm->CommitSfmRequest()) {
        return;
    }
    if (sfm != nullptr) {
        sfm->ResetSfmState();
    }
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        errors->ReportError(BPF_START_ERROR_FACILITY, BPF_START_ERROR_STATUS, 0, BPF_START_ERROR_LINE,
                            static_cast<ULONG>(status), 0, 0, nullptr);
    }
    host.WriteRfmHistory(1, static_cast<ULONG>(status));
    const NTSTATUS switched = host.SwitchToKernelBackend();
    if (!NT_SUCCESS(switched)) {
        host.ThrowSensorMetadataUpdate(1, static_cast<ULONG>(status));
    }
}

NTSTATUS BpfSensor::OnStop()
{
    if (m_BpfAllowed && !m_Dormant) {
        m_Stopping.store(1);
        UnloadBpf();
        ReleaseInterface(m_Maps);
    }
    return STATUS_SUCCESS;
}

void BpfSensor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event != nullptr) {
        HandleTagsEvent(event);
    }
}

// ---- Tags ----------------------------------------------------------------------------

void BpfSensor::HandleTagsEvent(IEvent *event)
{
    const ULONG eventId = event->GetEventId() & 0xFFFF;
    if (eventId != EVENT_ID_SYSTEM_TAGS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %d", static_cast<int>(eventId));
        return;
    }
    if (!m_BpfAllowed || m_Dormant) {
        return;
    }
    const void *field = event->GetFieldData(FIELD_TAGS);
    ITagCollection *tags = field != nullptr ? *static_cast<ITagCollection *const *>(field) : nullptr;
    if (tags == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
        return;
    }
    m_Features.SetProtocolSwitches(tags);
    m_CriticalFiles.ApplyTags(tags, m_Maps);
    if (TagsContain(tags, TAG_FIM) && m_FimLockReady) {
        CreateFimProcessorOnce();
    }
    RefreshFlowSettings(tags);
    m_Features.SetReportingSwitches(tags);

    if (!m_LoaderLockReady) {
        return;
    }
    m_LoaderLock.Acquire();
    if (m_Loader != nullptr && m_Features.SyncLoader(m_Loader, tags)) {
        ApplyFlowSettings();
    }
    m_LoaderLock.Release();
}

void BpfSensor::CreateFimProcessorOnce()
{
    m_FimLock.Acquire();
    if (!m_FimCreated) {
        const FimProcessorFactory factory = GetFimProcessorFactory();
        const FimProcessorDestroyer destroyer = GetFimProcessorDestroyer();
        IFimProcessor *processor = nullptr;
        const NTSTATUS status = factory != nullptr && destroyer != nullptr ? factory(m_Context, &processor)
                                                                           : STATUS_NOT_IMPLEMENTED;
        if (NT_SUCCESS(status) && processor != nullptr) {
            m_FimProcessor = processor;
            m_FimDestroyer = destroyer;
            m_FimCreated = true;
            PublishFimProcessor(processor);
        } else {
            // Not in this build, or its actor is not there yet: a later
            // tags event asks again.
            ReportNotHandled(BpfHookFimProcessor);
        }
    }
    m_FimLock.Release();
}

// ---- Channel, interfaces, users ------------------------------------------------------

NTSTATUS BpfSensor::OnChannelNotification(ULONG channelId, const void *file, ULONG64 size)
{
    if (channelId != BPF_BLOCKLIST_CHANNEL) {
        return STATUS_INVALID_PARAMETER;
    }
    const BpfSensorHost &host = GetBpfSensorHost();
    const NTSTATUS updated = host.UpdateBlocklist(file, size);
    if (!NT_SUCCESS(updated)) {
        return updated;
    }
    if (!m_BpfAllowed && host.IsBpfAllowed()) {
        const NTSTATUS status = host.SwitchToBpfBackend();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReExec to Bpf failed, sensor running in RFM: %!STATUS!", status);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfSensor::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_UidState || interfaceId != IID_IUidState || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad class/interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *uidState = static_cast<IUidState *>(interfacePointer);
    if (!LockUidState()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (g_UidState == nullptr) {
        uidState->AddRef();
        g_UidState = uidState;
    } else if (g_UidState != uidState) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got new UidState interface and don't know what to do");
        status = STATUS_INVALID_PARAMETER;
    }
    g_UidStateLock.Release();
    return status;
}

IUidState *IBpfDecoderContext::GetUidState()
{
    if (!LockUidState()) {
        return nullptr;
    }
    IUidState *uidState = g_UidState;
    g_UidStateLock.Release();
    return uidState;
}

NTSTATUS BpfSensor::ResolveUserName(const char *, ULONG *uid, ULONG *gid)
{
    *uid = 0;
    *gid = 0;
    // The resolver's class is not in this build, so there is nothing to ask.
    return STATUS_UNSUCCESSFUL;
}

// ---- Tests -------------------------------------------------------------------------

void BpfSensor::SetKindHandler(ULONG kind, BpfKindHandler handler)
{
    if (kind < SARNEL_MSG_MAX) {
        m_Handlers[kind] = handler;
    }
}

void BpfSensor::SetLoaderForTest(IBpfLoader *loader, IBpfMaps *maps)
{
    ReleaseInterface(m_Loader);
    ReleaseInterface(m_Maps);
    if (loader != nullptr) {
        loader->AddRef();
    }
    if (maps != nullptr) {
        maps->AddRef();
    }
    m_Loader = loader;
    m_Maps = maps;
}
