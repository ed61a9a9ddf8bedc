#pragma once
// BpfLoader (class 0x47a): the process's one owner of the main eBPF object
// sarnel_bpf. It opens the object at creation, runs the probe selection and
// sizes the maps (PrepareForLoad), loads it, creates the rings and allocator
// queues (PrepareForAttach) and attaches it; the poll threads hand records
// to the one record handler. Answers IObject, ISingletonComponent,
// IBpfLoader, IBpfMaps and the telemetry view (its controller "BPF").
//
// Feature states decide which on-demand programs are loaded (feature
// loading), the kept BPF iterators run the rundowns, and the periodic work
// refreshes the counters and the clock offset every 5000 ms.
//
// Not built yet, and answered as "not available": the diagnostic trigger
// runner, the critical-path and device-name table sizes, and the dropped
// container stops (the event decoding's).

#include <atomic>

#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/loader/feature_loading.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/probes/plugin_holder.h"
#include "bpf/rings/dropped_container_stops.h"
#include "bpf/rings/dropped_exits.h"
#include "bpf/rings/least_used_sorter.h"
#include "bpf/rings/reserve_work.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_sizing.h"
#include "core/event_components.h"
#include "core/ibpf_loader.h"
#include "runtime/base/pool_array.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

struct sarnel_bpf;
class IWorkQueueObject;
class BpfIterator;
struct bpf_program;
class SfmManager;

inline constexpr ULONG BPF_LOADER_PERIODIC_PERIOD_MS = 5000;
inline constexpr ULONG BPF_CONFIG_CELL_COUNT = 6;
inline constexpr char kLibbpfLogName[] = "sarnel-libbpf.log";

enum BpfLoaderState : ULONG {
    BpfLoaderCreated = 0,
    BpfLoaderPrepared = 1, // PrepareForLoad ran (also when it failed)
    BpfLoaderAttached = 2,
};

class BpfLoader : public SharedObjectBase,
                  public IBpfLoader,
                  public ISingletonComponent,
                  public BpfMapAccess {
public:
    BpfLoader(ComponentContext *context, ULONG periodicPeriodMs);
    ~BpfLoader() override;

    // Run once by the class factory.
    NTSTATUS Initialize();

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *context) override;

    NTSTATUS PrepareForLoad() override;
    NTSTATUS Load() override;
    NTSTATUS PrepareForAttach() override;
    NTSTATUS Attach() override;
    NTSTATUS StartRingBuffers(RingRecordHandler handler, void *context) override;
    NTSTATUS CheckRingbufSeqno(ULONG ringIndex, ULONG64 seqno) override;
    void CountUmMessageDropped(ULONG kind) override;
    void StopRingBuffers() override;
    NTSTATUS RegisterDroppedExitHandler(DroppedExitHandler handler, void *context) override;
    void UnregisterDroppedExitHandler() override;
    NTSTATUS TriggerRundown(void *context, BpfRundownCallback callback) override;
    NTSTATUS UpdateFeatureState(ULONG featureId, const char *name, UCHAR enabled) override;
    NTSTATUS UpdateFeatureStates(const FeatureUpdateList *list) override;
    NTSTATUS GetProgramFd(const char *programName, int *fd) override;
    NTSTATUS RunUprobeRundown() override;
    NTSTATUS AttachUprobe(const char *binaryPath, const char *functionName, ULONG64 functionOffset,
                          const char *programName, bool retprobe, bpf_link **link) override;
    int DetachUprobe(bpf_link *link) override;
    NTSTATUS UnloadProgram(const char *programName) override;
    NTSTATUS LoadProgram(const char *programName) override;
    NTSTATUS SetUprobeCoreFeatureState(bool enabled) override;
    NTSTATUS GetUprobeRundownInode(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs, ULONG *mountCounter,
                                   ULONG64 *timestamp) override;
    NTSTATUS GetUprobeInodeInfo(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs) override;
    NTSTATUS LoadAndAttachAllBpfPrograms() override;
    NTSTATUS SyncBpfProgramsWithFeatures() override;
    void SetKeepAllProgramsLoaded() override;
    void ClearKeepAllProgramsLoaded() override;
    bool IsKeepAllProgramsLoaded() override;
    NTSTATUS SetBpfConfigValue(ULONG index, ULONG64 value) override;
    NTSTATUS AttachSandboxCgroupPrograms(int cgroupFd, BpfLinkList *links) override;
    bool IsFeatureEnabled(ULONG featureId) override;
    NTSTATUS RunConntrackRundown() override;
    NTSTATUS RunSocketRundown() override;
    NTSTATUS AttachSockCreateToCgroupRoot(BpfLinkList *links) override;
    NTSTATUS RegisterDroppedContainerStopHandler(DroppedContainerStopHandler handler, void *context) override;
    void UnregisterDroppedContainerStopHandler() override;
    NTSTATUS EndRundownDeferral() override;
    // One pass over dropped_container_stop_entries, as the periodic work
    // runs it: the due entries go to the registered handler.
    NTSTATUS ProcessDroppedContainerStops();

    // Read-only views for diagnostics and tests.
    ULONG GetLoaderState() const { return m_LoaderState; }
    ULONG GetRingCount() const { return m_RingCount; }
    ULONG GetRingSize() const { return m_RingSize; }
    ULONG64 GetCpuCount() const { return m_CpuCount; }
    ULONG GetPeriodicPeriodMs() const { return m_PeriodicPeriodMs; }
    ULONG GetPollerCount() { return m_PollList.Count(); }
    bool IsAttachPrepared() const { return m_Features.IsAttachPrepared(); }
    sarnel_bpf *GetSkeleton() const { return m_Skeleton; }
    PluginHolder &GetPluginHolder() { return m_PluginHolder; }
    // The counter arrays under the controller "BPF".
    const BpfLoaderTelemetry &GetTelemetry() const { return m_Telemetry; }

    // Copies the object's g_telemetry, the unread bytes of every ring and
    // the recovered exits into the counter arrays (the periodic work's
    // first step).
    void RefreshCounters();
    // The trigger runner's thread id (created on first use), 0 without one.
    LONG DiagnosticThreadId();
    // One run of the periodic work: counters, clock offset, the UDP
    // iterator; then the work item is activated again.
    void PeriodicWork();
    BpfFeatureEngine &GetFeatureEngine() { return m_Features; }

    // The kept iterators, null when absent.
    enum IteratorKind { IteratorUdp, IteratorVma, IteratorShlib, IteratorPi, IteratorUprobeRundown,
                        IteratorConntrack, IteratorSocket, IteratorKindCount };
    BpfIterator *GetIterator(IteratorKind kind) const { return m_Iterators[kind]; }

    // The programs of enabled probe records whose names begin with
    // "a_b_c", in record order. Takes the feature update lock.
    NTSTATUS FindPrograms(const char *a, const char *b, const char *c, PoolArray<bpf_program *> *list);

    // The SfmManager the loader asks for re-executions (null: the process's
    // own, GetSfmManager); returns the previous one.
    static SfmManager *SetSfmManagerOverride(SfmManager *manager);

private:
    // The feature engine's view of the object: the probe records, the maps
    // it empties and the memory iterators.
    class FeatureHost final : public IBpfFeatureHost {
    public:
        explicit FeatureHost(BpfLoader *loader) : m_Loader(loader) {}
        ULONG ProgramCount() override;
        const char *ProgramName(ULONG index) override;
        bool IsDynamic(ULONG index) override;
        bool WantsLoaded(ULONG index, bool (*wanted)(ULONG featureId, void *context), void *context) override;
        bool IsLoaded(ULONG index) override;
        NTSTATUS LoadAndAttach(ULONG index) override;
        NTSTATUS DetachAndUnload(ULONG index) override;
        NTSTATUS ClearMap(const char *mapName) override;
        NTSTATUS LookupAndDeleteAll(const char *mapName) override;
        NTSTATUS ClearMapById(const char *mapName) override;
        bool HasMemoryIterators() override;
        NTSTATUS RunMemoryIterator(ULONG featureId) override;

    private:
        BpfProbe *Probe(ULONG index);
        BpfLoader *m_Loader;
    };

    NTSTATUS CreateUdpIterator();
    NTSTATUS CreateMemoryIterators();
    NTSTATUS CreateUprobeRundownIterator();
    NTSTATUS CreateRundownIterators();
    NTSTATUS CreateIterator(IteratorKind kind, const char *allocationFailure, BpfIterator **made);
    void ReleaseIterators();
    void RunUdpIterator();
    void SetupPodCgroupConfig();
    NTSTATUS LookupAndDeleteAll(ULONG64 mapId);
    static void PeriodicWorkRoutine(WORK_ITEM_HANDLE handle, void *context);
    NTSTATUS OpenLibbpfLog();
    NTSTATUS OpenSkeleton();
    NTSTATUS ConfigureObject();
    NTSTATUS CreateTemplateMaps();
    void UndoPrepareForAttach();
    NTSTATUS AttachProgramsToCgroup(const char *const *programs, ULONG count, int targetFd, BpfLinkList *links);
    bpf_program *FindProgram(const char *name) const;
    NTSTATUS RunInodeInfoProgram(UCHAR requestType, int fd);
    void Teardown();
    static SfmManager *Sfm();

    PluginHolder m_PluginHolder;
    ULONG m_LoaderState = BpfLoaderCreated;
    sarnel_bpf *m_Skeleton = nullptr;
    int m_LibbpfLogFd = -1;
    int m_InnerRingbufFd = -1;
    int m_InnerAllocFd = -1;
    int m_InnerBucketFd = -1;
    BpfMapMapping m_ConsumerSeqnos{};
    BpfMapMapping m_LeastUsed{};
    ULONG64 m_CpuCount = 0;
    ULONG m_RingCount = 0;
    WriteContextCapacities m_WriteCapacities{};
    ULONG64 m_TotalMemory = 0;
    ULONG m_RingSize = 0;
    int *m_RingFds = nullptr;
    int *m_AllocQueueFds = nullptr;
    RingPollerList m_PollList;
    IWorkQueueObject *m_WorkQueue = nullptr;
    // The self-diagnostics' trigger runner, whose thread the programs let through.
    class IDiagnosticTriggerRunner *m_DiagnosticRunner = nullptr;
    int m_RundownGroup = 0; // release group of queued process rundowns
    ULONG m_PeriodicPeriodMs;
    Mutex m_FeatureUpdateLock;
    Mutex m_UprobeInodeLock;
    bool m_LocksInitialized = false;
    BpfLoaderTelemetry m_Telemetry;
    LeastUsedRingSorter m_LeastUsedSorter;
    ReserveRingWork m_ReserveWork;
    RingTotalsSource m_TotalsSource{};
    DroppedExitWork m_DroppedExits;
    DroppedContainerStopHandler m_ContainerStopHandler = nullptr;
    void *m_ContainerStopContext = nullptr;
    Mutex m_ContainerStopLock;
    FeatureHost m_FeatureHost{this};
    BpfFeatureEngine m_Features{&m_FeatureHost, &m_FeatureUpdateLock};
    BpfIterator *m_Iterators[IteratorKindCount] = {};
    WORK_ITEM_HANDLE m_PeriodicItem = nullptr;
    bpf_program *m_InodeInfoProgram = nullptr; // found once, then remembered
};
