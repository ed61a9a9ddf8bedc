#pragma once
// Feature-driven program loading: the 48 feature states, the order in which
// a list of changes is applied, the reconcile of the on-demand (dynamic)
// programs with the wanted states on batch threads, the context maps emptied
// when a feature comes back and the run-once memory iterators.
//
// BpfFeatureEngine holds the states and runs the algorithms; what it acts on
// (the programs, the maps, the iterators) it reaches through
// IBpfFeatureHost, which the loader implements over the main object and
// tests implement with recording fakes. Every operation that changes a state
// or a program runs under the feature update lock the engine is given (the
// loader's); ApplyFeatureUpdates, ReconcilePrograms and PublishFeatureStates
// expect the caller to hold it.

#include <atomic>

#include "bpf/probes/probe_tag.h" // BPF_FEATURE_COUNT
#include "core/ibpf_loader.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"

class BpfProbe;

inline constexpr ULONG QV_TAG_BPF_RECONCILE = 1489; // "BPjb": reconcile job lists, batch threads

// Feature ids the loader treats specially.
enum : ULONG {
    BPF_FEATURE_CONTAINER_ESCAPE = 2,
    BPF_FEATURE_CONTAINER_SUPPORT = 3,
    BPF_FEATURE_DEF = 4,
    BPF_FEATURE_EXEC_ENOEXEC = 5,
    BPF_FEATURE_FLOW = 6,
    BPF_FEATURE_FS = 7,
    BPF_FEATURE_FS_WRITE = 14,
    BPF_FEATURE_FV = 15,
    BPF_FEATURE_K8S_VISIBILITY = 16,
    BPF_FEATURE_KERN_MOD_LOAD = 17,
    BPF_FEATURE_MEM_PI = 19,
    BPF_FEATURE_MEM_SHLIB = 20,
    BPF_FEATURE_MEM_VMA = 21,
    BPF_FEATURE_NET = 22,
    BPF_FEATURE_NET_APP_PROTOCOLS = 29,
    BPF_FEATURE_NET_UDP = 35,
    BPF_FEATURE_PROG_LOAD = 37,
    BPF_FEATURE_SSH = 40,
    BPF_FEATURE_SURFACE = 41,
};

// ---- Batch threads ------------------------------------------------------------

// Called until it answers false; each call takes the next job.
using BatchJobFunction = bool (*)(void *context);

inline constexpr ULONG BATCH_JOBS_MAX_THREADS = 128;

// Runs job on threadCount threads (capped at 128): the calling thread and
// threadCount - 1 unnamed ones, and returns when all are done. Below 2 the
// calling thread works alone; a thread that cannot be started ends the
// starting and the others do its share.
void RunBatchJobs(ULONG threadCount, BatchJobFunction job, void *context);

// Threads for n reconcile jobs on a host of cpuCount CPUs: about one per
// four jobs, at most max(cpuCount, 8) (RunBatchJobs caps at 128); 0 for none.
ULONG ReconcileThreadCount(size_t jobs, ULONG64 cpuCount);

// ---- Loading one program ------------------------------------------------------

// Makes the record's loader and attacher, loads the program unless it is
// loaded and attaches it unless it is attached or loaded without attach; a
// failed attach unloads it again. 0xC0000001 when the kernel refuses.
NTSTATUS CreateLoaderAndAttach(BpfProbe *probe);
// Detaches and unloads the record's program when it has a loader and an
// attacher; a failed detach leaves the program loaded (0xC0000001).
NTSTATUS DetachAndUnload(BpfProbe *probe);

// ---- What the engine acts on ----------------------------------------------------

class IBpfFeatureHost {
public:
    // The programs of the object, by position.
    virtual ULONG ProgramCount() = 0;
    virtual const char *ProgramName(ULONG index) = 0;
    // Loaded on demand.
    virtual bool IsDynamic(ULONG index) = 0;
    // False when the probe selection disabled it; for a dynamic program
    // whether wanted answers true for one of its features; true otherwise.
    virtual bool WantsLoaded(ULONG index, bool (*wanted)(ULONG featureId, void *context), void *context) = 0;
    virtual bool IsLoaded(ULONG index) = 0;
    // Called from the batch threads, several at once for different indexes.
    virtual NTSTATUS LoadAndAttach(ULONG index) = 0;
    virtual NTSTATUS DetachAndUnload(ULONG index) = 0;

    // Deletes every element of the named map (ClearBpfMap).
    virtual NTSTATUS ClearMap(const char *mapName) = 0;
    // Empties the named map with batched lookup-and-delete.
    virtual NTSTATUS LookupAndDeleteAll(const char *mapName) = 0;
    // The same as IBpfMaps::ClearMap does, by the map's id.
    virtual NTSTATUS ClearMapById(const char *mapName) = 0;

    // Whether the vma, shared-library and traced-process iterators exist.
    virtual bool HasMemoryIterators() = 0;
    // Runs the memory iterator of feature 19, 20 or 21.
    virtual NTSTATUS RunMemoryIterator(ULONG featureId) = 0;

protected:
    ~IBpfFeatureHost() = default;
};

// Called for every feature 0..47 after an update with its state before and
// after it.
using FeatureTransitionCallback = void (*)(ULONG featureId, bool wasOn, bool isOn, void *context);

class BpfFeatureEngine {
public:
    // lock: the feature update lock, initialised before the first operation.
    BpfFeatureEngine(IBpfFeatureHost *host, Mutex *lock) : m_Host(host), m_Lock(lock) {}
    BpfFeatureEngine(const BpfFeatureEngine &) = delete;
    BpfFeatureEngine &operator=(const BpfFeatureEngine &) = delete;

    void SetCpuCount(ULONG64 cpuCount) { m_CpuCount = cpuCount; }

    // Any non-zero byte of the current store is on; ids above 47 are off.
    bool IsFeatureEnabled(ULONG featureId) const;
    // The current store: the own array until the states are published, the
    // object's g_features afterwards.
    const volatile UCHAR *CurrentStates() const;

    // Clears the maps of features that come back, applies the list with the
    // memory transitions. Takes the lock.
    NTSTATUS UpdateFeatureStates(const FeatureUpdateList *list);
    // Switch-offs, reconcile with the shadow states, switch-ons, then
    // callback for every feature. The lock is held.
    NTSTATUS ApplyFeatureUpdates(const FeatureUpdateList *list, FeatureTransitionCallback callback, void *context);
    // Loads or unloads each dynamic program whose wanted state differs from
    // its current one (no unload while keep-all is set). The lock is held.
    NTSTATUS ReconcilePrograms(bool (*wanted)(ULONG featureId, void *context), void *context);

    // Every dynamic program wanted loaded (those without a feature stay as
    // they are). 0 before attach is prepared.
    NTSTATUS LoadAndAttachAllBpfPrograms();
    // Programs loaded exactly as the current states want. 0 before attach
    // is prepared.
    NTSTATUS SyncBpfProgramsWithFeatures();
    // Clears keep-all, switches every feature off and unloads every dynamic
    // program.
    NTSTATUS UnloadAllPrograms();
    // Switches "def" (4) on and then publishes the states into objectStates
    // (the object's 48 g_features bytes), which becomes the current store.
    NTSTATUS LoadDefaultFeature(volatile UCHAR *objectStates);

    // Empties the context maps of a feature that is being switched on.
    void ClearFeatureMaps(ULONG featureId, const char *name);
    // Runs the memory iterator of a feature that comes on (once while it
    // stays on); clears mem_seen_files while mem_shlib is off.
    void OnMemoryFeatureTransition(ULONG featureId, bool wasOn, bool isOn);

    void SetAttachPrepared(bool prepared) { m_AttachPrepared.store(prepared ? 1 : 0); }
    bool IsAttachPrepared() const { return m_AttachPrepared.load() != 0; }
    void SetKeepAllProgramsLoaded() { m_KeepAllProgramsLoaded.store(1); }
    void ClearKeepAllProgramsLoaded() { m_KeepAllProgramsLoaded.store(0); }
    bool IsKeepAllProgramsLoaded() const { return m_KeepAllProgramsLoaded.load() != 0; }
    bool AreStatesInObject() const { return m_StatesInObject.load() != 0; }

private:
    struct Job {
        ULONG Index;
        UCHAR Load;
    };
    struct BatchContext;

    void WriteState(ULONG featureId, UCHAR enabled);
    void PublishFeatureStates(volatile UCHAR *objectStates);
    static bool RunOneJob(void *context);

    IBpfFeatureHost *m_Host;
    Mutex *m_Lock;
    ULONG64 m_CpuCount = 1;
    volatile UCHAR *m_ObjectStates = nullptr;
    UCHAR m_ShadowStates[BPF_FEATURE_COUNT] = {};
    UCHAR m_PreviousStates[BPF_FEATURE_COUNT] = {};
    UCHAR m_OwnStates[BPF_FEATURE_COUNT] = {};
    UCHAR m_RunOnce[3] = {}; // mem_vma, mem_shlib, mem_pi
    std::atomic<UCHAR> m_AttachPrepared{0};
    std::atomic<UCHAR> m_StatesInObject{0};
    std::atomic<UCHAR> m_KeepAllProgramsLoaded{0};
};

// The offset of the real-time clock from the boot-time clock in
// nanoseconds: the midpoint of two real-time readings around one boot-time
// reading, retried until the two are at most 999999 ns apart. readClock
// reads one clock (tests give their own).
LONG64 ComputeRealtimeOffsetNs(LONG64 (*readClock)(clockid_t clock, void *context), void *context);
LONG64 ComputeRealtimeOffsetNs();
