#pragma once
// The uprobe manager: attaches the probe programs of the main eBPF object to
// functions of user-space files (TLS libraries, the C library, PHP), once
// per file for every process, when the eBPF side reports the file mapped,
// and detaches them when it reports the file unmapped everywhere. Which of
// its seven features run follows the system tags. UprobeManagerActor (class
// 0x400048D) is its event-bus face.

#include "bpf/loader/feature_condition.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/uprobes/mount_ns_file_handler.h"
#include "bpf/uprobes/uprobe_registry.h"
#include "bpf/uprobes/uprobe_telemetry.h"
#include "core/config/event_ids.h"
#include "core/event_components.h"
#include "core/flow_visibility.h"
#include "core/ibpf_loader.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool_array.h"
#include "runtime/host/kernel_version.h"
#include "runtime/sync/locks.h"

class IEventBus;
class IEvent;
class ITagCollection;

inline constexpr ULONG CLID_UprobeManagerActor = 0x400048D;
inline constexpr ULONG UPROBE_SCAN_PERIOD_MS = 10000;
inline constexpr ULONG64 UPROBE_MASTER_TAG = 0x180000000963ull;

// Map ids of the object's uprobe maps.
inline constexpr ULONG64 UPROBE_MAP_INODE_MMAPED = 152;
inline constexpr ULONG64 UPROBE_MAP_INODE_EXCLUDED = 160;
inline constexpr ULONG64 UPROBE_MAP_DROPPED_INODE_MUNMAP = 168;
inline constexpr ULONG64 UPROBE_MAP_MNT_NS_INFO = 256;

// Events the actor handles and throws, by number. The built-in manifest does
// not declare 1477, 3712 and 3895: delivered content derives the last two.
// Without that content the mapping event itself and the actor's own rundown
// candidates are taken, typed by the file's name or as a main executable
// (ClassifyUprobeMapping).
enum : ULONG {
    UPROBE_EVENT_TAGS = QvEventNumber(EVENT_CURRENT_SYSTEM_TAGS),
    UPROBE_EVENT_RUNDOWN_REQUEST = 1477,
    UPROBE_EVENT_INODE_MAPPED = QvEventNumber(EVENT_INODE_MAPPED),
    UPROBE_EVENT_CANDIDATE_MAPPED = 3712,
    UPROBE_EVENT_INODE_UNMAPPED = QvEventNumber(EVENT_INODE_UNMAPPED),
    UPROBE_EVENT_PROCESS_RUNDOWN = QvEventNumber(EVENT_PROCESS_RUNDOWN),
    UPROBE_EVENT_LOCAL_RUNDOWN_ATTACH = QvEventNumber(EVENT_LOCAL_UPROBE_ATTACH_PROCESS_RUNDOWN),
    UPROBE_EVENT_RUNDOWN_CANDIDATE = 3895,
};

// What the manager asks of its file handler: opening a file as a process
// sees it and attaching a uprobe there. The embedded mount-namespace
// handler answers it; tests put their own.
class IUprobeFileAccess {
public:
    // A descriptor (close-on-exec) or -1 with errno.
    virtual int OpenFile(const char *path, ULONG64 namespaceId, LONG pid, ULONG uid, ULONG gid, ULONG fileType) = 0;
    // *offset -1: resolve the symbol in the file and write the offset back.
    virtual NTSTATUS AttachUprobeInNamespace(const UprobeIdentity &identity, ULONG64 namespaceId, LONG pid,
                                             const char *path, const char *symbol, LONG64 *offset,
                                             const char *program, bool retprobe, bool prefix, bpf_link **link) = 0;

protected:
    ~IUprobeFileAccess() = default;
};

// The manager's own mount-namespace file handler behind that interface.
class MountNsUprobeFileAccess final : public IUprobeFileAccess {
public:
    NTSTATUS Initialize(IBpfLoader *loader, IBpfMaps *maps) { return m_Handler.Initialize(loader, maps); }
    int OpenFile(const char *path, ULONG64 namespaceId, LONG pid, ULONG uid, ULONG gid, ULONG fileType) override
    {
        bool byHelper = false;
        int helperPid = -1;
        return m_Handler.OpenFile(path, namespaceId, pid, uid, gid, static_cast<mode_t>(fileType), nullptr,
                                  &helperPid, &byHelper);
    }
    NTSTATUS AttachUprobeInNamespace(const UprobeIdentity &identity, ULONG64 namespaceId, LONG pid, const char *path,
                                     const char *symbol, LONG64 *offset, const char *program, bool retprobe,
                                     bool prefix, bpf_link **link) override
    {
        return m_Handler.AttachUprobeInNamespace(&identity, namespaceId, pid, path, symbol, offset, program, retprobe,
                                                 prefix, link);
    }
    MountNamespaceFileHandler &Handler() { return m_Handler; }

private:
    MountNamespaceFileHandler m_Handler;
};

// One attached program on one file.
struct UprobeAttachRecord {
    ULONG64 Inode;
    ULONG DeviceId;
    ULONG FeatureId;
    const char *Program;
    const char *Symbol;
    ULONG64 CtimeNs;
    ULONG64 Timestamp;
    bpf_link *Link;
    UCHAR IsMountNs;
};

struct UprobeRecordKey {
    ULONG64 Inode;
    ULONG DeviceId;
    ULONG FeatureId;
    const char *Program;
    const char *Symbol;
};

struct UprobeInodeEntry {
    ULONG64 Inode;
    ULONG DeviceId;
    ULONG Padding;
    PoolArray<UprobeAttachRecord> Records{QV_TAG_UPROBE};
};

struct UprobeFeatureEntry {
    ULONG FeatureId;
    PoolArray<UprobeRecordKey> Keys{QV_TAG_UPROBE};
};

struct UprobeProgramCount {
    const char *Program;
    LONG AttachCount;
};

class UprobeManager {
public:
    UprobeManager();
    virtual ~UprobeManager();
    UprobeManager(const UprobeManager &) = delete;
    UprobeManager &operator=(const UprobeManager &) = delete;

    virtual void AttachTelemetryToEventBus(IEventBus *bus);
    virtual bool ValidateMountNamespace(ULONG64 namespaceId, LONG pid, ULONG64 expectedInode);
    virtual NTSTATUS AttachWithOffsetCache(const char *path, InodeCacheEntry *entry, const UprobeIdentity &identity,
                                           ULONG64 namespaceId, LONG pid, const char *symbol, const char *program,
                                           bool retprobe, bool prefix, bpf_link **link);

    // 0xFF (a success) when already initialized.
    NTSTATUS Initialize(IBpfMaps *maps, IBpfLoader *loader, ULONG periodMs, ComponentContext *context);
    void OnTagsChanged(ITagCollection *tags, IEventBus *bus);
    void OnUprobeRundownRequest();
    NTSTATUS AttachCandidate(LONG pid, ULONG64 inode, ULONG64 ctimeNs, ULONG mountCounter, ULONG deviceId,
                             ULONG64 timestamp, ULONG64 namespaceId, const char *path, ULONG type, ULONG mappingType,
                             bool fromRundown);
    NTSTATUS OnInodeMunmap(ULONG64 inode, ULONG deviceId, ULONG64 timestamp);
    // An unmap as an event thread hands it over: nothing when no probe is
    // on the file (most unmaps), else OnInodeMunmap on the work queue, as a
    // detach may wait on the kernel. A manager busy attaching is not waited
    // for: the unmap goes to the work queue then too.
    void QueueInodeMunmap(ULONG64 inode, ULONG deviceId, ULONG64 timestamp);
    // Unmaps handed over and not yet run.
    size_t PendingUnmapCount();
    void OnProcessRundown(IEventBus *bus, LONG pid, ULONG64 upid);
    NTSTATUS AttachFromProcessRundown(LONG pid, ULONG64 upid, const char *mapFilesPath, ULONG type, ULONG mappingType);
    void PeriodicWork();
    void ScanAttachedInodes();

    // Whether the feature may run on this kernel: a feature with uretprobes
    // is blocked on 6.11 <= kernel < 6.14 and when the version is unknown.
    bool IsFeatureBlocked(ULONG featureId) const;

    // ---- Set-up for tests, before Initialize ----
    // Another file handler (null: the manager's own); not owned.
    void SetFileAccess(IUprobeFileAccess *access) { m_FileAccess = access != nullptr ? access : &m_OwnAccess; }
    // The kernel version IsFeatureBlocked compares (replaces the measured one).
    void SetKernelVersion(const KernelVersion &version);

    // ---- Views ----
    bool IsActive();
    bool IsFeatureEnabled(ULONG featureId);
    ULONG TotalActive();
    ULONG InodeCount();
    LONG ProgramAttachCount(const char *program);
    ULONG RecordCount(ULONG64 inode, ULONG deviceId);
    ULONG FeatureKeyCount(ULONG featureId);
    UprobeTelemetry &Telemetry() { return m_Telemetry; }
    InodeHashTable &InodeCache() { return m_InodeCache; }
    const UprobeProgramRegistry &Registry() const { return m_Registry; }

private:
    bool UpdateFeatureStates(ITagCollection *tags, bool *cleared);
    void ClearExcluded(const char *failure);
    void ArmPeriodicWork();
    NTSTATUS ExcludeInode(ULONG64 inode, ULONG deviceId);
    NTSTATUS AttachProgram(InodeCacheEntry *entry, LONG pid, ULONG64 inode, ULONG deviceId, ULONG64 ctimeNs,
                           ULONG mountCounter, ULONG64 timestamp, ULONG64 namespaceId, const char *path,
                           const UprobeProgramEntry &program, bool retprobe, bool fromRundown);
    NTSTATUS InsertRecord(const UprobeAttachRecord &record);
    void RemoveRecordFromIndexes(const UprobeAttachRecord &record);
    NTSTATUS IncrementProgramAttachCount(const char *program);
    LONG DecrementProgramAttachCount(const char *program);
    void ReleaseRecord(const UprobeAttachRecord &record, bool logFailure);
    NTSTATUS DetachInode(ULONG64 inode, ULONG deviceId, ULONG64 limit, bool erase);
    void DetachFeature(ULONG featureId);
    void DetachRecord(const UprobeRecordKey &key);
    void DetachAll();
    void EraseInodeAt(size_t index);
    void DeleteMmaped(ULONG64 inode, ULONG deviceId);
    bool FindInode(ULONG64 inode, ULONG deviceId, size_t *index) const;
    void ThrowProcessRundownEvent(IEventBus *bus, LONG pid, ULONG64 upid, const char *path, const char *mapFilesPath,
                                  ULONG mappingType);
    static void PeriodicWorkRoutine(WORK_ITEM_HANDLE handle, void *context);
    static void UnmapWorkRoutine(WORK_ITEM_HANDLE handle, void *context);
    void RunPendingUnmaps();
    static bool FlowVisibilityPredicate(ITagCollection *tags, void *context);

    IBpfMaps *m_Maps = nullptr;
    IBpfLoader *m_Loader = nullptr;
    UCHAR m_FeatureEnabled[UPROBE_FEATURE_COUNT] = {};
    ULONG m_TotalActive = 0;
    PoolArray<UprobeProgramCount> m_ProgramCounts{QV_TAG_UPROBE};
    PoolArray<UprobeInodeEntry> m_Inodes{QV_TAG_UPROBE};
    PoolArray<UprobeFeatureEntry> m_Features{QV_TAG_UPROBE};
    Mutex m_Lock;
    bool m_LockReady = false;
    bool m_Initialized = false;
    bool m_Active = false;
    IWorkQueueObject *m_WorkQueue = nullptr;
    WORK_ITEM_HANDLE m_PeriodicItem = nullptr;
    struct PendingUnmap {
        ULONG64 Inode;
        ULONG DeviceId;
        ULONG64 Timestamp;
    };
    // Beside m_Lock, held only to add or take unmaps: an event thread never
    // waits for an attach.
    Mutex m_PendingLock;
    bool m_PendingLockReady = false;
    PoolArray<PendingUnmap> m_PendingUnmaps{QV_TAG_UPROBE};
    WORK_ITEM_HANDLE m_UnmapItem = nullptr;
    ULONG64 m_ScanCount = 0;
    ULONG m_PeriodMs = UPROBE_SCAN_PERIOD_MS;
    ULONG64 m_LastDroppedUnmap = 0;
    ComponentContext *m_Context = nullptr;
    MountNsUprobeFileAccess m_OwnAccess;
    IUprobeFileAccess *m_FileAccess = &m_OwnAccess;
    UprobeTelemetry m_Telemetry;
    InodeHashTable m_InodeCache;
    UprobeProgramRegistry m_Registry;
    KernelVersion m_KernelVersion;
    bool m_KernelVersionSet = false;
};

class UprobeManagerActor : public SharedObjectBase, public IEventReceiver {
public:
    explicit UprobeManagerActor(ComponentContext *context);
    ~UprobeManagerActor() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The event handler without the dispatch record.
    NTSTATUS HandleUprobeEvent(IEventBus *bus, IEvent *event);

    UprobeManager &Manager() { return m_Manager; }

private:
    IBpfMaps *m_Maps = nullptr;
    IBpfLoader *m_Loader = nullptr;
    UprobeManager m_Manager;
};

// The feature rows of the manager, by feature id.
struct UprobeFeatureRow {
    char Name[48];
    ULONG FeatureId;
    FeatureCondition Enable;
    FeatureCondition Exclude;
    bool NoUretprobe;
};
const UprobeFeatureRow *GetUprobeFeatureTable();
