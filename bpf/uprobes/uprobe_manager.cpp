#include "bpf/uprobes/uprobe_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bpf/uprobes/proc_maps_line.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/tag_collection.h"
#include "core/event_throw.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"
#include "runtime/text/utf.h"

namespace {

struct InodeKey {
    ULONG64 Inode;
    ULONG DeviceId;
    ULONG Padding;
};
static_assert(sizeof(InodeKey) == 16);

constexpr ULONG64 kAll = ~0ull;
constexpr ULONG64 kUpdateIfExists = 2; // BPF_EXIST

// ---- Feature rows -----------------------------------------------------------------------

constexpr ULONG64 kGoTlsTag[] = {0x180000000B1D};
constexpr ULONG64 kOpenSslTag[] = {0x180000000B76};
constexpr ULONG64 kEnvTag[] = {0x180000000A00};
constexpr ULONG64 kPhpTag[] = {0x180000000858};
constexpr ULONG64 kPhpCompileTags[] = {0x180000000858, 0x180000000A2A};
constexpr ULONG64 kPhpExecExclude[] = {0x180000000A2A};
constexpr ULONG64 kPhpExtendedExclude[] = {0x1800000008F6};

bool FlowPredicate(ITagCollection *tags, void *context);

const FeatureCondition kGoTlsParts[] = {{FeatureConditionAllTags, kGoTlsTag, 1},
                                            {FeatureConditionCallback, reinterpret_cast<const void *>(&FlowPredicate), 0}};
const FeatureCondition kOpenSslParts[] = {
    {FeatureConditionAllTags, kOpenSslTag, 1},
    {FeatureConditionCallback, reinterpret_cast<const void *>(&FlowPredicate), 0}};
constexpr FeatureCondition kNoCondition{FeatureConditionNone, nullptr, 0};

const UprobeFeatureRow UprobeFeature[UPROBE_FEATURE_COUNT] = {
    {"cdp_golang_tls", 0, {FeatureConditionAllConditions, kGoTlsParts, 2}, kNoCondition, true},
    {"cdp_openssl", 1, {FeatureConditionAllConditions, kOpenSslParts, 2}, kNoCondition, false},
    {"env_variable", 2, {FeatureConditionAllTags, kEnvTag, 1}, kNoCondition, true},
    {"php_visibility", 3, {FeatureConditionAllTags, kPhpTag, 1}, kNoCondition, true},
    {"php_visibility_compile", 4, {FeatureConditionAllTags, kPhpCompileTags, 2}, kNoCondition, true},
    {"php_visibility_exec",
     5,
     {FeatureConditionAllTags, kPhpTag, 1},
     {FeatureConditionAnyTag, kPhpExecExclude, 1},
     true},
    {"php_visibility_extended",
     6,
     {FeatureConditionAllTags, kPhpTag, 1},
     {FeatureConditionAnyTag, kPhpExtendedExclude, 1},
     true},
};

// Flow visibility is the flow-visibility component's answer; without that
// component it is off. context: the manager's component context.
bool FlowPredicate(ITagCollection *tags, void *context)
{
    if (context == nullptr) {
        return false;
    }
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(static_cast<ComponentContext *>(context),
                                                               CLID_FlowVisibility, IID_IFlowVisibility, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        return false;
    }
    auto *flow = static_cast<IFlowVisibility *>(object);
    const bool enabled = flow->IsFlowVisibilityEnabled(tags);
    flow->Release();
    return enabled;
}

int CompareInode(const UprobeInodeEntry &entry, const InodeKey &key)
{
    if (entry.Inode != key.Inode) {
        return entry.Inode < key.Inode ? -1 : 1;
    }
    if (entry.DeviceId != key.DeviceId) {
        return entry.DeviceId < key.DeviceId ? -1 : 1;
    }
    return 0;
}

// Record order: program, symbol, feature, inode, device.
int CompareKey(const UprobeRecordKey &a, const UprobeRecordKey &b)
{
    int order = strcmp(a.Program, b.Program);
    if (order == 0) {
        order = strcmp(a.Symbol, b.Symbol);
    }
    if (order == 0 && a.FeatureId != b.FeatureId) {
        order = a.FeatureId < b.FeatureId ? -1 : 1;
    }
    if (order == 0 && a.Inode != b.Inode) {
        order = a.Inode < b.Inode ? -1 : 1;
    }
    if (order == 0 && a.DeviceId != b.DeviceId) {
        order = a.DeviceId < b.DeviceId ? -1 : 1;
    }
    return order;
}

UprobeRecordKey KeyOf(const UprobeAttachRecord &record)
{
    return UprobeRecordKey{record.Inode, record.DeviceId, record.FeatureId, record.Program, record.Symbol};
}

int CompareRecord(const UprobeAttachRecord &record, const UprobeRecordKey &key) { return CompareKey(KeyOf(record), key); }

int CompareFeature(const UprobeFeatureEntry &entry, const ULONG &id)
{
    return entry.FeatureId == id ? 0 : (entry.FeatureId < id ? -1 : 1);
}

int CompareProgram(const UprobeProgramCount &count, const char *const &program) { return strcmp(count.Program, program); }

NTSTATUS DeleteExcludedKey(void *context, ULONG64 mapId, const void *key)
{
    auto *maps = static_cast<IBpfMaps *>(context);
    return maps->DeleteElement(mapId, key, sizeof(InodeKey));
}

// The text of an 8-bit text field (a byte buffer that may end in a NUL).
bool ReadText(IEvent *event, USHORT fieldId, char *buffer, size_t size)
{
    const auto *value = static_cast<const SIZED_BUFFER *>(event->GetFieldData(fieldId));
    if (value == nullptr || value->Data == nullptr || size == 0) {
        return false;
    }
    size_t length = value->Size;
    while (length > 0 && value->Data[length - 1] == 0) {
        --length;
    }
    if (length >= size || memchr(value->Data, 0, length) != nullptr) {
        return false;
    }
    memcpy(buffer, value->Data, length);
    buffer[length] = 0;
    return true;
}

template <typename T>
bool ReadScalar(IEvent *event, USHORT fieldId, T *out)
{
    const void *value = event->GetFieldData(fieldId);
    if (value == nullptr) {
        return false;
    }
    memcpy(out, value, sizeof(T));
    return true;
}

} // namespace

const UprobeFeatureRow *GetUprobeFeatureTable() { return UprobeFeature; }

// ---- UprobeManager ----------------------------------------------------------------------

UprobeManager::UprobeManager() = default;

UprobeManager::~UprobeManager()
{
    if (m_Initialized) {
        m_Lock.Acquire();
        DetachAll();
        m_Lock.Release();
    }
    if (m_WorkQueue != nullptr && m_PeriodicItem != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_PeriodicItem);
        m_PeriodicItem = nullptr;
    }
    if (m_WorkQueue != nullptr && m_UnmapItem != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_UnmapItem);
        m_UnmapItem = nullptr;
    }
    if (m_PendingLockReady) {
        m_PendingLock.Destroy();
    }
    m_Registry.Free();
    m_Telemetry.Dispose();
    ReleaseInterface(m_WorkQueue);
    if (m_LockReady) {
        m_Lock.Destroy();
    }
    ReleaseInterface(m_Loader);
    ReleaseInterface(m_Maps);
}

void UprobeManager::SetKernelVersion(const KernelVersion &version)
{
    m_KernelVersion = version;
    m_KernelVersion.m_Valid = version.m_Valid;
    m_KernelVersionSet = true;
}

NTSTATUS UprobeManager::Initialize(IBpfMaps *maps, IBpfLoader *loader, ULONG periodMs, ComponentContext *context)
{
    if (m_Initialized) {
        return static_cast<NTSTATUS>(0xFF);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_LockReady) {
        status = m_Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize uprobe serialize lock: %!STATUS!", status);
            return status;
        }
        m_LockReady = true;
    }
    if (!m_PendingLockReady) {
        status = m_PendingLock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize uprobe unmap lock: %!STATUS!", status);
            return status;
        }
        m_PendingLockReady = true;
    }
    maps->AddRef();
    loader->AddRef();
    ReleaseInterface(m_Maps);
    ReleaseInterface(m_Loader);
    m_Maps = maps;
    m_Loader = loader;
    m_TotalActive = 0;
    m_Context = context;
    status = m_Telemetry.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize uprobe telemetry %!STATUS!", status);
        return status;
    }
    if (m_FileAccess == &m_OwnAccess) {
        status = m_OwnAccess.Initialize(loader, maps);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize file handler! %!STATUS!", status);
            return status;
        }
    }
    void *queue = nullptr;
    status = context != nullptr
                 ? ComponentContextOps.CreateInstance(context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue)
                 : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status) || queue == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue: %!STATUS!", status);
        return status;
    }
    m_WorkQueue = static_cast<IWorkQueueObject *>(queue);
    status = m_WorkQueue->CreateWorkItem(PeriodicWorkRoutine, nullptr, this, &m_PeriodicItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for BPF periodic work: %!STATUS!", status);
        return status;
    }
    status = m_WorkQueue->CreateWorkItem(UnmapWorkRoutine, nullptr, this, &m_UnmapItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for uprobe unmaps: %!STATUS!", status);
        return status;
    }
    m_PeriodMs = periodMs;
    status = m_InodeCache.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize InodeHashTable: %!STATUS!", status);
        return status;
    }
    status = m_Registry.Build();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize program registry: %!STATUS!", status);
        return status;
    }
    if (!m_KernelVersionSet) {
        const NTSTATUS versionStatus = GetKernelVersion(&m_KernelVersion);
        if (!NT_SUCCESS(versionStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get kernel version: %!STATUS!", versionStatus);
            m_KernelVersion = KernelVersion();
        }
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

bool UprobeManager::FlowVisibilityPredicate(ITagCollection *tags, void *context) { return FlowPredicate(tags, context); }

bool UprobeManager::IsFeatureBlocked(ULONG featureId) const
{
    if (featureId >= UPROBE_FEATURE_COUNT || UprobeFeature[featureId].NoUretprobe) {
        return false;
    }
    if (!m_KernelVersion.m_Valid) {
        return true;
    }
    const KernelVersion first(6, 11, 0);
    const KernelVersion fixed(6, 14, 0);
    return IsGreaterOrEqual(m_KernelVersion, first) && IsLess(m_KernelVersion, fixed);
}

void UprobeManager::ClearExcluded(const char *failure)
{
    const NTSTATUS status = m_Maps->ForEachKey(UPROBE_MAP_INODE_EXCLUDED, sizeof(InodeKey), m_Maps, DeleteExcludedKey);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s, %!STATUS!", failure, status);
    }
}

bool UprobeManager::UpdateFeatureStates(ITagCollection *tags, bool *cleared)
{
    *cleared = false;
    bool any = false;
    for (ULONG id = 0; id < UPROBE_FEATURE_COUNT; ++id) {
        const UprobeFeatureRow &row = UprobeFeature[id];
        bool enabled = (row.Enable.Type == FeatureConditionNone ||
                        FeatureCondition::Evaluate(&row.Enable, tags, m_Context)) &&
                       (row.Exclude.Type == FeatureConditionNone ||
                        !FeatureCondition::Evaluate(&row.Exclude, tags, m_Context));
        if (enabled && IsFeatureBlocked(id)) {
            m_Telemetry.MarkFeatureBlocked(id);
            QV_TRACE(TRACE_LEVEL_WARNING, "feature = %u, is proactively disabled assuming the kernel has uretprobe bug",
                     id);
            enabled = false;
        }
        if (enabled != (m_FeatureEnabled[id] != 0)) {
            m_FeatureEnabled[id] = enabled ? 1 : 0;
            if (m_Active) {
                if (enabled) {
                    *cleared = true;
                } else {
                    DetachFeature(id);
                }
            }
        }
        any = any || enabled;
    }
    if (*cleared) {
        ClearExcluded("Clean up excluded maps:");
    }
    return any;
}

void UprobeManager::OnTagsChanged(ITagCollection *tags, IEventBus *bus)
{
    m_Lock.Acquire();
    if (!m_Initialized) {
        m_Lock.Release();
        return;
    }
    const bool master = TagsContain(tags, UPROBE_MASTER_TAG);
    bool cleared = false;
    const bool any = UpdateFeatureStates(tags, &cleared);
    const bool wanted = master && any;
    bool rundown = false;
    if (wanted == m_Active) {
        if (m_Active && cleared) {
            AttachTelemetryToEventBus(bus);
            rundown = true;
        }
    } else {
        m_Active = wanted;
        if (wanted) {
            AttachTelemetryToEventBus(bus);
            (void)m_Loader->SetUprobeCoreFeatureState(true);
            ArmPeriodicWork();
            rundown = true;
        } else {
            (void)m_Loader->SetUprobeCoreFeatureState(false);
            DetachAll();
            if (!cleared) {
                ClearExcluded("Clear uprobe_inode_excluded map");
            }
        }
    }
    m_Lock.Release();
    if (rundown) {
        // The rundown's events come back into this manager: never under the lock.
        m_Lock.Acquire();
        const bool active = m_Active;
        m_Lock.Release();
        if (active) {
            (void)m_Loader->RunUprobeRundown();
        }
    }
}

void UprobeManager::OnUprobeRundownRequest()
{
    m_Lock.Acquire();
    const bool active = m_Active;
    m_Lock.Release();
    if (active) {
        (void)m_Loader->RunUprobeRundown();
    }
}

void UprobeManager::ArmPeriodicWork()
{
    if (m_WorkQueue == nullptr || m_PeriodicItem == nullptr) {
        return;
    }
    const NTSTATUS status = m_WorkQueue->ActivateWorkItem(m_PeriodicItem, m_PeriodMs);
    if (!NT_SUCCESS(status) && status != STATUS_HEAP_NODE_IN_HEAP) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for BPF periodic work: %!STATUS!", status);
    }
}

void UprobeManager::PeriodicWorkRoutine(WORK_ITEM_HANDLE, void *context) { static_cast<UprobeManager *>(context)->PeriodicWork(); }

void UprobeManager::PeriodicWork()
{
    m_Lock.Acquire();
    const bool active = m_Active;
    m_Lock.Release();
    if (!active) {
        return;
    }
    const ULONG zero = 0;
    ULONG64 dropped = 0;
    const NTSTATUS status =
        m_Maps->LookupElement(UPROBE_MAP_DROPPED_INODE_MUNMAP, &zero, sizeof(zero), &dropped, sizeof(dropped));
    if (NT_SUCCESS(status)) {
        if (dropped != m_LastDroppedUnmap) {
            m_LastDroppedUnmap = dropped;
            ScanAttachedInodes();
        }
    } else if (status != STATUS_INVALID_HANDLE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve timestamp from dropped_inode_munmap: %!STATUS!", status);
    }
    m_Lock.Acquire();
    ArmPeriodicWork();
    m_Lock.Release();
}

void UprobeManager::ScanAttachedInodes()
{
    m_ScanCount = 0;
    m_Lock.Acquire();
    for (size_t i = 0; i < m_Inodes.Count();) {
        const InodeKey key{m_Inodes[i].Inode, m_Inodes[i].DeviceId, 0};
        ULONG64 ctime = 0;
        const NTSTATUS status =
            m_Maps->LookupElement(UPROBE_MAP_INODE_MMAPED, &key, sizeof(key), &ctime, sizeof(ctime));
        if (status == STATUS_NOT_FOUND) {
            const NTSTATUS detached = DetachInode(key.Inode, key.DeviceId, kAll, false);
            if (!NT_SUCCESS(detached)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "cleanup failed on inode = %lu, %!STATUS!", key.Inode, detached);
            }
            ++m_ScanCount;
        }
        if (m_Inodes[i].Records.IsEmpty()) {
            EraseInodeAt(i);
        } else {
            ++i;
        }
    }
    m_Telemetry.AddStat(UPROBE_DETACH_WITH_NO_MAP_ENTRIES_COUNT, static_cast<LONG64>(m_ScanCount));
    m_Telemetry.AddStat(UPROBE_SCAN_ATTACHED_INODES_COUNT, 1);
    m_Lock.Release();
}

// ---- Attaching -------------------------------------------------------------------------

NTSTATUS UprobeManager::ExcludeInode(ULONG64 inode, ULONG deviceId)
{
    const InodeKey key{inode, deviceId, 0};
    NTSTATUS status = m_Maps->DeleteElement(UPROBE_MAP_INODE_MMAPED, &key, sizeof(key));
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove inode %lu from uprobe_inode_mmaped map %!STATUS!", inode, status);
        return status;
    }
    const LONG zero = 0;
    status = m_Maps->UpdateElement(UPROBE_MAP_INODE_EXCLUDED, &key, sizeof(key), &zero, sizeof(zero), 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add inode to excluded map %lu %!STATUS!", inode, status);
    }
    return status;
}

NTSTATUS UprobeManager::AttachCandidate(LONG pid, ULONG64 inode, ULONG64 ctimeNs, ULONG mountCounter,
                                        ULONG deviceId, ULONG64 timestamp, ULONG64 namespaceId, const char *path,
                                        ULONG type, ULONG mappingType, bool fromRundown)
{
    m_Lock.Acquire();
    if (!m_Active) {
        m_Lock.Release();
        return STATUS_UPROBE_NOT_ACTIVE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Go TLS applies to main executables only.
    if (mappingType == MMAP_SHARED_LIBRARY && type == UPROBE_TYPE_GO_TLS) {
        m_Telemetry.AddStat(UPROBE_INODE_EXCLUDED_COUNT, 1);
        status = ExcludeInode(inode, deviceId);
        m_Lock.Release();
        return status;
    }
    size_t count = 0;
    const UprobeProgramEntry *entries = m_Registry.Lookup(type, &count);
    if (entries == nullptr) {
        m_Telemetry.AddStat(UPROBE_INODE_EXCLUDED_COUNT, 1);
        status = ExcludeInode(inode, deviceId);
        m_Lock.Release();
        return status;
    }
    const InodeKey key{inode, deviceId, 0};
    ULONG64 mapped = 0;
    if (!NT_SUCCESS(m_Maps->LookupElement(UPROBE_MAP_INODE_MMAPED, &key, sizeof(key), &mapped, sizeof(mapped)))) {
        m_Lock.Release();
        return STATUS_NOT_FOUND;
    }
    InodeCacheEntry *cacheEntry = nullptr;
    bool processed = false;
    for (size_t i = 0; i < count; ++i) {
        const UprobeProgramEntry &entry = entries[i];
        if (entry.FeatureId >= UPROBE_FEATURE_COUNT || m_FeatureEnabled[entry.FeatureId] == 0) {
            continue;
        }
        if (cacheEntry == nullptr) {
            status = m_InodeCache.LookupOrInsert(inode, ctimeNs, mountCounter, deviceId, type, &cacheEntry);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "skip uprobe attach on inode %lu path %s. failed inode cache, %!STATUS!",
                         inode, path, status);
                m_Lock.Release();
                return status;
            }
        }
        processed = true;
        if (entry.Validate != nullptr && entry.Validate(nullptr, path, namespaceId, pid, fromRundown, cacheEntry) < 0) {
            continue;
        }
        if (entry.UprobeProgram != nullptr) {
            status = AttachProgram(cacheEntry, pid, inode, deviceId, ctimeNs, mountCounter, timestamp, namespaceId,
                                   path, entry, false, fromRundown);
            if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
                m_Lock.Release();
                return status;
            }
        }
        if (entry.UretprobeProgram != nullptr) {
            status = AttachProgram(cacheEntry, pid, inode, deviceId, ctimeNs, mountCounter, timestamp, namespaceId,
                                   path, entry, true, fromRundown);
            if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
                m_Lock.Release();
                return status;
            }
        }
    }
    if (cacheEntry != nullptr && cacheEntry->Type == UPROBE_TYPE_GO_TLS) {
        // A Go executable is handled once and then no longer reported.
        m_InodeCache.Remove(cacheEntry);
        m_Telemetry.AddStat(UPROBE_INODE_EXCLUDED_COUNT, 1);
        status = ExcludeInode(inode, deviceId);
    } else if (!processed) {
        m_Telemetry.AddStat(UPROBE_INODE_EXCLUDED_ALL_FEATURES_DISABLED_COUNT, 1);
        status = ExcludeInode(inode, deviceId);
    } else {
        (void)m_Maps->UpdateElement(UPROBE_MAP_INODE_MMAPED, &key, sizeof(key), &ctimeNs, sizeof(ctimeNs),
                                    kUpdateIfExists);
        status = STATUS_SUCCESS;
    }
    m_Lock.Release();
    return status;
}

NTSTATUS UprobeManager::AttachProgram(InodeCacheEntry *cacheEntry, LONG pid, ULONG64 inode, ULONG deviceId,
                                      ULONG64 ctimeNs, ULONG mountCounter, ULONG64 timestamp, ULONG64 namespaceId,
                                      const char *path, const UprobeProgramEntry &entry, bool retprobe, bool)
{
    const char *program = retprobe ? entry.UretprobeProgram : entry.UprobeProgram;
    const ULONG programIndex = retprobe ? entry.UretprobeIndex : entry.UprobeIndex;
    const UprobeRecordKey key{inode, deviceId, entry.FeatureId, program, entry.Symbol};

    size_t inodeIndex = 0;
    if (FindInode(inode, deviceId, &inodeIndex)) {
        size_t recordIndex = 0;
        UprobeInodeEntry &inodeEntry = m_Inodes[inodeIndex];
        if (inodeEntry.Records.Find(key, CompareRecord, &recordIndex)) {
            UprobeAttachRecord &record = inodeEntry.Records[recordIndex];
            if (record.CtimeNs != ctimeNs) {
                m_Telemetry.AddStat(UPROBE_ATTACHED_WITH_OLD_CTIME, 1);
            } else if (record.Timestamp < timestamp) {
                record.Timestamp = timestamp;
            }
            return static_cast<NTSTATUS>(0xFF);
        }
    }

    const NTSTATUS loaded = m_Loader->LoadProgram(program);
    if (!NT_SUCCESS(loaded) && loaded != STATUS_ALREADY_COMMITTED) {
        m_Telemetry.AddStat(UPROBE_LOAD_PROGRAM_FAIL_COUNT, 1);
        return STATUS_INTERNAL_ERROR;
    }
    bpf_link *link = nullptr;
    const UprobeIdentity identity{inode, ctimeNs, mountCounter, deviceId};
    NTSTATUS status = AttachWithOffsetCache(path, cacheEntry, identity, namespaceId, pid, entry.Symbol, program,
                                            retprobe, entry.SymbolPrefix != 0, &link);
    if (!NT_SUCCESS(status)) {
        m_Telemetry.AddStat(UPROBE_ATTACH_FAIL_COUNT, 1);
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "uprobe attach failed on %s, inode = %lu, feature = %u, %s:%s, %!STATUS!", path,
                     inode, entry.FeatureId, program, entry.Symbol, status);
        }
    } else {
        const UprobeAttachRecord record{inode,     deviceId, entry.FeatureId,
                                        program,   entry.Symbol,
                                        ctimeNs,   timestamp, link, static_cast<UCHAR>(namespaceId != 0 ? 1 : 0)};
        status = InsertRecord(record);
        if (NT_SUCCESS(status)) {
            status = IncrementProgramAttachCount(program);
            if (!NT_SUCCESS(status)) {
                RemoveRecordFromIndexes(record);
            }
        }
        if (NT_SUCCESS(status)) {
            ++m_TotalActive;
            m_Telemetry.UpdateFeatureAttachCount(entry.FeatureId, 1, record.IsMountNs != 0, m_TotalActive);
        }
    }
    if (link != nullptr && !NT_SUCCESS(status)) {
        (void)m_Loader->DetachUprobe(link);
        if (NT_SUCCESS(loaded) && loaded != STATUS_ALREADY_COMMITTED) {
            const NTSTATUS unloaded = m_Loader->UnloadProgram(program);
            if (!NT_SUCCESS(unloaded) && unloaded != STATUS_ALREADY_COMMITTED) {
                m_Telemetry.AddStat(UPROBE_UNLOAD_PROGRAM_FAIL_COUNT, 1);
            }
        }
    }
    m_Telemetry.RecordAttachResult(programIndex, status);
    return status;
}

NTSTATUS UprobeManager::AttachWithOffsetCache(const char *path, InodeCacheEntry *entry, const UprobeIdentity &identity,
                                              ULONG64 namespaceId, LONG pid, const char *symbol, const char *program,
                                              bool retprobe, bool prefix, bpf_link **link)
{
    LONG64 offset = -1;
    if (entry->FindOffset(symbol, &offset)) {
        m_Telemetry.AddStat(UPROBE_PROGRAM_OFFSET_CACHE_HIT, 1);
        return m_FileAccess->AttachUprobeInNamespace(identity, namespaceId, pid, path, symbol, &offset, program,
                                                     retprobe, prefix, link);
    }
    m_Telemetry.AddStat(UPROBE_PROGRAM_OFFSET_CACHE_MISS, 1);
    offset = -1;
    NTSTATUS status = m_FileAccess->AttachUprobeInNamespace(identity, namespaceId, pid, path, symbol, &offset, program,
                                                            retprobe, prefix, link);
    if (NT_SUCCESS(status)) {
        if (offset < 0) {
            if (*link != nullptr) {
                (void)m_Loader->DetachUprobe(*link);
                *link = nullptr;
            }
            return STATUS_INTERNAL_ERROR;
        }
        (void)entry->InsertOffset(symbol, offset);
    }
    return status;
}

bool UprobeManager::FindInode(ULONG64 inode, ULONG deviceId, size_t *index) const
{
    return m_Inodes.Find(InodeKey{inode, deviceId, 0}, CompareInode, index);
}

NTSTATUS UprobeManager::InsertRecord(const UprobeAttachRecord &record)
{
    size_t inodeIndex = 0;
    bool insertedInode = false;
    if (!FindInode(record.Inode, record.DeviceId, &inodeIndex)) {
        UprobeInodeEntry entry;
        entry.Inode = record.Inode;
        entry.DeviceId = record.DeviceId;
        entry.Padding = 0;
        if (!NT_SUCCESS(m_Inodes.InsertAt(inodeIndex, std::move(entry)))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InsertInodeMap failed on inode = %lu, feature = %u", record.Inode,
                     record.FeatureId);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        insertedInode = true;
    }
    const UprobeRecordKey key = KeyOf(record);
    size_t recordIndex = 0;
    (void)m_Inodes[inodeIndex].Records.Find(key, CompareRecord, &recordIndex);
    if (!NT_SUCCESS(m_Inodes[inodeIndex].Records.InsertAt(recordIndex, record))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InsertInodeMap failed on inode = %lu, feature = %u", record.Inode,
                 record.FeatureId);
        if (insertedInode) {
            m_Inodes.RemoveAt(inodeIndex);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (insertedInode) {
        m_Telemetry.SetStat(UPROBE_UNIQUE_INODE_ATTACH_COUNT, static_cast<LONG64>(m_Inodes.Count()));
    }
    size_t featureIndex = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_Features.Find(record.FeatureId, CompareFeature, &featureIndex)) {
        UprobeFeatureEntry entry;
        entry.FeatureId = record.FeatureId;
        status = m_Features.InsertAt(featureIndex, std::move(entry));
    }
    if (NT_SUCCESS(status)) {
        size_t keyIndex = 0;
        (void)m_Features[featureIndex].Keys.Find(key, CompareKey, &keyIndex);
        status = m_Features[featureIndex].Keys.InsertAt(keyIndex, key);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InsertFeatureMap failed on inode = %lu, feature = %u", record.Inode,
                 record.FeatureId);
        RemoveRecordFromIndexes(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Takes the record out of both indexes (no detach, no counts).
void UprobeManager::RemoveRecordFromIndexes(const UprobeAttachRecord &record)
{
    const UprobeRecordKey key = KeyOf(record);
    size_t featureIndex = 0;
    if (m_Features.Find(record.FeatureId, CompareFeature, &featureIndex)) {
        size_t keyIndex = 0;
        if (m_Features[featureIndex].Keys.Find(key, CompareKey, &keyIndex)) {
            m_Features[featureIndex].Keys.RemoveAt(keyIndex);
        }
        if (m_Features[featureIndex].Keys.IsEmpty()) {
            m_Features.RemoveAt(featureIndex);
        }
    }
    size_t inodeIndex = 0;
    if (FindInode(record.Inode, record.DeviceId, &inodeIndex)) {
        size_t recordIndex = 0;
        if (m_Inodes[inodeIndex].Records.Find(key, CompareRecord, &recordIndex)) {
            m_Inodes[inodeIndex].Records.RemoveAt(recordIndex);
        }
        if (m_Inodes[inodeIndex].Records.IsEmpty()) {
            EraseInodeAt(inodeIndex);
        }
    }
}

NTSTATUS UprobeManager::IncrementProgramAttachCount(const char *program)
{
    size_t index = 0;
    if (m_ProgramCounts.Find(program, CompareProgram, &index)) {
        if (m_ProgramCounts[index].AttachCount <= 0) {
            return STATUS_INTERNAL_ERROR;
        }
        ++m_ProgramCounts[index].AttachCount;
        return STATUS_SUCCESS;
    }
    return m_ProgramCounts.InsertAt(index, UprobeProgramCount{program, 1});
}

LONG UprobeManager::DecrementProgramAttachCount(const char *program)
{
    size_t index = 0;
    if (!m_ProgramCounts.Find(program, CompareProgram, &index) || m_ProgramCounts[index].AttachCount <= 0) {
        return 0;
    }
    const LONG left = --m_ProgramCounts[index].AttachCount;
    if (left == 0) {
        m_ProgramCounts.RemoveAt(index);
    }
    return left;
}

// ---- Detaching ---------------------------------------------------------------------------

// Destroys the record's link, unloads its program at count 0 and counts the
// detach; the record itself stays where it is.
void UprobeManager::ReleaseRecord(const UprobeAttachRecord &record, bool logFailure)
{
    const int result = m_Loader->DetachUprobe(record.Link);
    if (result != 0) {
        m_Telemetry.AddStat(UPROBE_DETACH_FAIL_COUNT, 1);
    }
    const LONG left = DecrementProgramAttachCount(record.Program);
    if (left == 0) {
        const NTSTATUS unloaded = m_Loader->UnloadProgram(record.Program);
        if (!NT_SUCCESS(unloaded) && unloaded != STATUS_ALREADY_COMMITTED) {
            m_Telemetry.AddStat(UPROBE_UNLOAD_PROGRAM_FAIL_COUNT, 1);
        }
    }
    if (logFailure && result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "uprobe detached on inode %lu, dev id = %u, feature = %u, program name = %s, ret = %d, AttachCount = %u",
                 record.Inode, record.DeviceId, record.FeatureId, record.Program, result, static_cast<ULONG>(left));
    }
    if (m_TotalActive > 0) {
        --m_TotalActive;
    }
    m_Telemetry.UpdateFeatureAttachCount(record.FeatureId, -1, record.IsMountNs != 0, m_TotalActive);
}

NTSTATUS UprobeManager::OnInodeMunmap(ULONG64 inode, ULONG deviceId, ULONG64 timestamp)
{
    m_Lock.Acquire();
    const NTSTATUS status = m_Active ? DetachInode(inode, deviceId, timestamp, true) : STATUS_UPROBE_NOT_ACTIVE;
    m_Lock.Release();
    return status;
}

void UprobeManager::QueueInodeMunmap(ULONG64 inode, ULONG deviceId, ULONG64 timestamp)
{
    if (m_Lock.TryAcquire()) {
        size_t index = 0;
        const bool held = m_Active && FindInode(inode, deviceId, &index);
        m_Lock.Release();
        if (!held) {
            // An attach still to come checks the kernel's entry, which the
            // unmap took out before it was reported.
            return;
        }
    }
    if (m_UnmapItem == nullptr) {
        (void)OnInodeMunmap(inode, deviceId, timestamp);
        return;
    }
    m_PendingLock.Acquire();
    const NTSTATUS status = m_PendingUnmaps.Append(PendingUnmap{inode, deviceId, timestamp});
    m_PendingLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't queue the unmap of inode %lu: %!STATUS!", inode, status);
        return;
    }
    const NTSTATUS activated = m_WorkQueue->ActivateWorkItem(m_UnmapItem, 0);
    if (!NT_SUCCESS(activated) && activated != STATUS_HEAP_NODE_IN_HEAP) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for uprobe unmaps: %!STATUS!", activated);
    }
}

size_t UprobeManager::PendingUnmapCount()
{
    m_PendingLock.Acquire();
    const size_t count = m_PendingUnmaps.Count();
    m_PendingLock.Release();
    return count;
}

void UprobeManager::UnmapWorkRoutine(WORK_ITEM_HANDLE, void *context)
{
    static_cast<UprobeManager *>(context)->RunPendingUnmaps();
}

void UprobeManager::RunPendingUnmaps()
{
    for (;;) {
        m_PendingLock.Acquire();
        if (m_PendingUnmaps.IsEmpty()) {
            m_PendingLock.Release();
            return;
        }
        const PendingUnmap next = m_PendingUnmaps[0];
        m_PendingUnmaps.RemoveAt(0);
        m_PendingLock.Release();
        (void)OnInodeMunmap(next.Inode, next.DeviceId, next.Timestamp);
    }
}

NTSTATUS UprobeManager::DetachInode(ULONG64 inode, ULONG deviceId, ULONG64 limit, bool erase)
{
    size_t inodeIndex = 0;
    if (!FindInode(inode, deviceId, &inodeIndex)) {
        return STATUS_NOT_FOUND;
    }
    PoolArray<UprobeAttachRecord> &records = m_Inodes[inodeIndex].Records;
    for (size_t i = 0; i < records.Count();) {
        const UprobeAttachRecord record = records[i];
        if (record.Timestamp > limit) {
            // The unmap report is older than the mapping that attached it.
            m_Telemetry.AddStat(UPROBE_DETACH_SKIP_LOWER_SEQNO_COUNT, 1);
            ++i;
            continue;
        }
        ReleaseRecord(record, false);
        const UprobeRecordKey key = KeyOf(record);
        size_t featureIndex = 0;
        if (m_Features.Find(record.FeatureId, CompareFeature, &featureIndex)) {
            size_t keyIndex = 0;
            if (m_Features[featureIndex].Keys.Find(key, CompareKey, &keyIndex)) {
                m_Features[featureIndex].Keys.RemoveAt(keyIndex);
            }
            if (m_Features[featureIndex].Keys.IsEmpty()) {
                m_Features.RemoveAt(featureIndex);
            }
        }
        records.RemoveAt(i);
    }
    if (records.IsEmpty() && erase) {
        EraseInodeAt(inodeIndex);
    }
    return STATUS_SUCCESS;
}

void UprobeManager::DetachFeature(ULONG featureId)
{
    size_t featureIndex = 0;
    if (!m_Features.Find(featureId, CompareFeature, &featureIndex)) {
        return;
    }
    // Detaching removes keys from this very entry: work on a copy.
    PoolArray<UprobeRecordKey> keys(QV_TAG_UPROBE);
    for (const UprobeRecordKey &key : m_Features[featureIndex].Keys) {
        if (!NT_SUCCESS(keys.Append(key))) {
            break;
        }
    }
    for (const UprobeRecordKey &key : keys) {
        DetachRecord(key);
    }
    if (m_Features.Find(featureId, CompareFeature, &featureIndex)) {
        m_Features.RemoveAt(featureIndex);
    }
}

void UprobeManager::DetachRecord(const UprobeRecordKey &key)
{
    size_t inodeIndex = 0;
    if (!FindInode(key.Inode, key.DeviceId, &inodeIndex)) {
        return;
    }
    size_t recordIndex = 0;
    if (!m_Inodes[inodeIndex].Records.Find(key, CompareRecord, &recordIndex)) {
        return;
    }
    const UprobeAttachRecord record = m_Inodes[inodeIndex].Records[recordIndex];
    ReleaseRecord(record, true);
    m_Inodes[inodeIndex].Records.RemoveAt(recordIndex);
    size_t featureIndex = 0;
    if (m_Features.Find(key.FeatureId, CompareFeature, &featureIndex)) {
        size_t keyIndex = 0;
        if (m_Features[featureIndex].Keys.Find(key, CompareKey, &keyIndex)) {
            m_Features[featureIndex].Keys.RemoveAt(keyIndex);
        }
    }
    if (m_Inodes[inodeIndex].Records.IsEmpty()) {
        DeleteMmaped(key.Inode, key.DeviceId);
        EraseInodeAt(inodeIndex);
    }
}

void UprobeManager::DeleteMmaped(ULONG64 inode, ULONG deviceId)
{
    const InodeKey key{inode, deviceId, 0};
    const NTSTATUS status = m_Maps->DeleteElement(UPROBE_MAP_INODE_MMAPED, &key, sizeof(key));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Removing entry from uprobe_inode_mmaped map inode = %lu, device id = %u, %!STATUS!",
                 inode, deviceId, status);
    }
}

void UprobeManager::DetachAll()
{
    for (size_t i = 0; i < m_Inodes.Count();) {
        const ULONG64 inode = m_Inodes[i].Inode;
        const ULONG deviceId = m_Inodes[i].DeviceId;
        const NTSTATUS status = DetachInode(inode, deviceId, kAll, false);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "cleanup failed on inode = %lu, %!STATUS!", inode, status);
        }
        if (m_Inodes[i].Records.IsEmpty()) {
            DeleteMmaped(inode, deviceId);
            EraseInodeAt(i);
        } else {
            ++i;
        }
    }
}

void UprobeManager::EraseInodeAt(size_t index)
{
    m_Inodes.RemoveAt(index);
    m_Telemetry.SetStat(UPROBE_UNIQUE_INODE_ATTACH_COUNT, static_cast<LONG64>(m_Inodes.Count()));
}

// ---- Rundown -----------------------------------------------------------------------------

void UprobeManager::OnProcessRundown(IEventBus *bus, LONG pid, ULONG64 upid)
{
    char mapsPath[64];
    char exePath[64];
    if (snprintf(mapsPath, sizeof(mapsPath), "/proc/%d/maps", pid) >= static_cast<int>(sizeof(mapsPath))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create procfs maps file for pid = %d, %!STATUS!", pid,
                 STATUS_BUFFER_OVERFLOW);
        return;
    }
    if (snprintf(exePath, sizeof(exePath), "/proc/%d/exe", pid) >= static_cast<int>(sizeof(exePath))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create procfs exe file for pid = %d, %!STATUS!", pid,
                 STATUS_BUFFER_OVERFLOW);
        return;
    }
    char exe[4096];
    const ssize_t exeLength = readlink(exePath, exe, sizeof(exe) - 1);
    if (exeLength < 0) {
        if (errno != ENOENT) {
            QV_TRACE(TRACE_LEVEL_WARNING, "readlink failed for %s: %!ERRNO!", exePath, errno);
        }
        return;
    }
    exe[exeLength] = 0;
    FILE *maps = fopen(mapsPath, "re");
    if (maps == nullptr) {
        if (errno != ENOENT) {
            QV_TRACE(TRACE_LEVEL_WARNING, "rundown pid = %d, targetProcessId = %lu, %!ERRNO!", pid, upid, errno);
        }
        return;
    }
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, maps) > 0) {
        ProcMapsLine parsed;
        if (!ParseProcMapsLine(line, &parsed) || !parsed.Executable || parsed.PathLength == 0 ||
            parsed.Path[0] != '/') {
            continue;
        }
        const unsigned long start = parsed.Start;
        const unsigned long end = parsed.End;
        char mapped[4096];
        snprintf(mapped, sizeof(mapped), "%.*s", static_cast<int>(parsed.PathLength), parsed.Path);
        char mapFiles[4096];
        if (snprintf(mapFiles, sizeof(mapFiles), "/proc/%d/map_files/%lx-%lx", pid, start, end) >=
            static_cast<int>(sizeof(mapFiles))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create mmapedFileName for = %s, %!STATUS!", mapped,
                     STATUS_BUFFER_OVERFLOW);
            continue;
        }
        ThrowProcessRundownEvent(bus, pid, upid, mapped, mapFiles,
                                 strcmp(mapped, exe) == 0 ? MMAP_BINARY : MMAP_SHARED_LIBRARY);
    }
    free(line);
    fclose(maps);
}

void UprobeManager::ThrowProcessRundownEvent(IEventBus *bus, LONG pid, ULONG64 upid, const char *path,
                                             const char *mapFilesPath, ULONG mappingType)
{
    UNICODE_STRING widePath{};
    // UTF-8 as text; other bytes as their hexadecimal digits.
    NTSTATUS status = Utf8ToUnicodeStringBuffer(&widePath, path, static_cast<ULONG>(strlen(path)));
    if (!NT_SUCCESS(status)) {
        const SIZED_BUFFER bytes{static_cast<ULONG>(strlen(path)), reinterpret_cast<PUCHAR>(const_cast<char *>(path))};
        status = SizedBufferToHexString(&bytes, &widePath);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! converting file path '%s'", status, path);
        return;
    }
    SIZED_BUFFER pathBytes{static_cast<ULONG>(strlen(path) + 1), reinterpret_cast<PUCHAR>(const_cast<char *>(path))};
    SIZED_BUFFER mapBytes{static_cast<ULONG>(strlen(mapFilesPath) + 1),
                          reinterpret_cast<PUCHAR>(const_cast<char *>(mapFilesPath))};
    // The field is 64 bits wide: the populator reads eight bytes.
    const ULONG64 rawPid = static_cast<ULONG64>(pid);
    status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_LOCAL_UPROBE_ATTACH_PROCESS_RUNDOWN, bus,
                                       FIELD_RAW_PROCESS_ID, &rawPid, FIELD_PROCESS_UPID, &upid,
                                       FIELD_CONFIGURATION_NAME, &widePath, FIELD_RAW_IMAGE_FILE_NAME, &pathBytes,
                                       FIELD_MAP_FILES_PATH, &mapBytes, FIELD_MAPPING_TYPE, &mappingType, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate LocalUprobeAttachProcessRundown: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&widePath);
}

NTSTATUS UprobeManager::AttachFromProcessRundown(LONG pid, ULONG64 upid, const char *mapFilesPath, ULONG type,
                                                 ULONG mappingType)
{
    const int fd = m_FileAccess->OpenFile(mapFilesPath, 0, pid, 0, 0, S_IFREG);
    if (fd < 0) {
        return errno == ENOENT ? STATUS_NOT_FOUND : STATUS_INTERNAL_ERROR;
    }
    ULONG64 current = 0;
    NTSTATUS status = m_Maps->GetUpidOfPid(pid, &current);
    if (NT_SUCCESS(status) && current != upid) {
        status = STATUS_NOT_FOUND;
    }
    ULONG64 inode = 0;
    ULONG deviceId = 0;
    ULONG64 ctimeNs = 0;
    ULONG mountCounter = 0;
    ULONG64 timestamp = 0;
    if (NT_SUCCESS(status) &&
        !NT_SUCCESS(m_Loader->GetUprobeRundownInode(fd, &inode, &deviceId, &ctimeNs, &mountCounter, &timestamp))) {
        close(fd);
        return STATUS_SUCCESS;
    }
    close(fd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AttachCandidate(pid, inode, ctimeNs, mountCounter, deviceId, timestamp, 0, mapFilesPath, type, mappingType,
                           true);
}

bool UprobeManager::ValidateMountNamespace(ULONG64 namespaceId, LONG pid, ULONG64 expectedInode)
{
    struct {
        LONG Tgids[4];
        ULONG64 Inum;
    } entry{};
    static_assert(sizeof(entry) == 24);
    LONG found = 0;
    NTSTATUS status = m_Maps->LookupElement(UPROBE_MAP_MNT_NS_INFO, &namespaceId, sizeof(namespaceId), &entry,
                                            sizeof(entry));
    if (NT_SUCCESS(status)) {
        for (LONG tgid : entry.Tgids) {
            if (tgid != 0) {
                found = tgid;
                break;
            }
        }
        status = found != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status) || found != pid) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mount namespace validation failed. nsid = %lu, old pid = %d, new pid = %d",
                 namespaceId, pid, found);
        m_Telemetry.AddStat(UPROBE_VALIDATE_NS_NOT_EXIST_COUNT, 1);
        return false;
    }
    char path[64];
    if (snprintf(path, sizeof(path), "/proc/%d/ns/mnt", pid) >= static_cast<int>(sizeof(path))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create procfs path for pid=%d", pid);
        return false;
    }
    struct stat info {};
    if (stat(path, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "stat %s failed, %!ERRNO!, possibly pid no longer exist", path, errno);
        m_Telemetry.AddStat(UPROBE_VALIDATE_NS_NOT_EXIST_COUNT, 1);
        return false;
    }
    if (static_cast<ULONG64>(info.st_ino) != expectedInode) {
        QV_TRACE(TRACE_LEVEL_ERROR, "mismatch inode. expected %lu, got %lu, incorrect uprobe attached.", expectedInode,
                 static_cast<ULONG64>(info.st_ino));
        m_Telemetry.AddStat(UPROBE_VALIDATE_NS_PID_REUSED_COUNT, 1);
        return false;
    }
    return true;
}

void UprobeManager::AttachTelemetryToEventBus(IEventBus *bus)
{
    m_Telemetry.AttachToEventBus(bus != nullptr ? static_cast<IObject *>(bus) : nullptr);
}

// ---- Views --------------------------------------------------------------------------------

bool UprobeManager::IsActive()
{
    m_Lock.Acquire();
    const bool active = m_Active;
    m_Lock.Release();
    return active;
}

bool UprobeManager::IsFeatureEnabled(ULONG featureId)
{
    m_Lock.Acquire();
    const bool enabled = featureId < UPROBE_FEATURE_COUNT && m_FeatureEnabled[featureId] != 0;
    m_Lock.Release();
    return enabled;
}

ULONG UprobeManager::TotalActive()
{
    m_Lock.Acquire();
    const ULONG total = m_TotalActive;
    m_Lock.Release();
    return total;
}

ULONG UprobeManager::InodeCount()
{
    m_Lock.Acquire();
    const ULONG count = static_cast<ULONG>(m_Inodes.Count());
    m_Lock.Release();
    return count;
}

LONG UprobeManager::ProgramAttachCount(const char *program)
{
    m_Lock.Acquire();
    size_t index = 0;
    const LONG count = m_ProgramCounts.Find(program, CompareProgram, &index) ? m_ProgramCounts[index].AttachCount : 0;
    m_Lock.Release();
    return count;
}

ULONG UprobeManager::RecordCount(ULONG64 inode, ULONG deviceId)
{
    m_Lock.Acquire();
    size_t index = 0;
    const ULONG count = FindInode(inode, deviceId, &index) ? static_cast<ULONG>(m_Inodes[index].Records.Count()) : 0;
    m_Lock.Release();
    return count;
}

ULONG UprobeManager::FeatureKeyCount(ULONG featureId)
{
    m_Lock.Acquire();
    size_t index = 0;
    const ULONG count =
        m_Features.Find(featureId, CompareFeature, &index) ? static_cast<ULONG>(m_Features[index].Keys.Count()) : 0;
    m_Lock.Release();
    return count;
}

// ---- UprobeManagerActor ------------------------------------------------------------------

UprobeManagerActor::UprobeManagerActor(ComponentContext *context) : SharedObjectBase(context) {}

UprobeManagerActor::~UprobeManagerActor()
{
    ReleaseInterface(m_Loader);
    ReleaseInterface(m_Maps);
}

NTSTATUS UprobeManagerActor::Initialize()
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfLoader, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Loader class: %!STATUS!", status);
        return status;
    }
    m_Loader = static_cast<IBpfLoader *>(object);
    object = nullptr;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfMaps, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Maps class: %!STATUS!", status);
        return status;
    }
    m_Maps = static_cast<IBpfMaps *>(object);
    status = m_Manager.Initialize(m_Maps, m_Loader, UPROBE_SCAN_PERIOD_MS, GetContext());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize UprobeManager class: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UprobeManagerActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        AddRef();
        *object = static_cast<IObject *>(this);
        return STATUS_SUCCESS;
    case IID_IEventReceiver:
        AddRef();
        *object = static_cast<IEventReceiver *>(this);
        return STATUS_SUCCESS;
    default:
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
}

void UprobeManagerActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (event == nullptr) {
        return;
    }
    // Unmaps come on the ring threads, one for nearly every short-lived
    // program: only those of probed files go on to the work queue.
    if ((event->GetEventId() & 0xFFFF) == UPROBE_EVENT_INODE_UNMAPPED) {
        ULONG64 inode = 0;
        ULONG device = 0;
        ULONG64 timestamp = 0;
        if (ReadScalar(event, FIELD_IMAGE_INODE, &inode) && ReadScalar(event, FIELD_MAPPED_DEVICE, &device) &&
            ReadScalar(event, FIELD_MONOTONIC_TIME, &timestamp)) {
            m_Manager.QueueInodeMunmap(inode, device, timestamp);
        }
        return;
    }
    (void)HandleUprobeEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS UprobeManagerActor::HandleUprobeEvent(IEventBus *bus, IEvent *event)
{
    const ULONG id = event->GetEventId() & 0xFFFF;
    switch (id) {
    case UPROBE_EVENT_TAGS: {
        const void *field = event->GetFieldData(FIELD_TAGS);
        ITagCollection *tags = field != nullptr ? *static_cast<ITagCollection *const *>(field) : nullptr;
        if (tags == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return STATUS_INTERNAL_ERROR;
        }
        m_Manager.OnTagsChanged(tags, bus);
        return STATUS_SUCCESS;
    }
    case UPROBE_EVENT_RUNDOWN_REQUEST:
        m_Manager.OnUprobeRundownRequest();
        return STATUS_SUCCESS;
    case UPROBE_EVENT_INODE_MAPPED:
    case UPROBE_EVENT_CANDIDATE_MAPPED: {
        ULONG pid = 0;
        ULONG64 inode = 0;
        ULONG64 ctime = 0;
        ULONG mountCounter = 0;
        ULONG device = 0;
        ULONG64 timestamp = 0;
        ULONG64 ns = 0;
        ULONG type = 0;
        ULONG mappingType = 0;
        char path[4096];
        if (!ReadScalar(event, FIELD_RAW_PROCESS_ID, &pid) || !ReadScalar(event, FIELD_IMAGE_INODE, &inode) ||
            !ReadScalar(event, FIELD_IMAGE_CHANGE_TIME_NS, &ctime) ||
            !ReadScalar(event, FIELD_IMAGE_MOUNT_COUNTER, &mountCounter) ||
            !ReadScalar(event, FIELD_MAPPED_DEVICE, &device) || !ReadScalar(event, FIELD_MONOTONIC_TIME, &timestamp) ||
            !ReadScalar(event, FIELD_MAPPING_TYPE, &mappingType) ||
            !ReadText(event, FIELD_RAW_IMAGE_FILE_NAME, path, sizeof(path))) {
            return STATUS_INVALID_PARAMETER;
        }
        // A mapping event without a type is a candidate only when its file's
        // name tells one, or as a main executable a Go program may be.
        if (id == UPROBE_EVENT_CANDIDATE_MAPPED
                ? !ReadScalar(event, FIELD_UPROBE_TYPE, &type)
                : !ClassifyUprobeMapping(path, mappingType, m_Manager.IsFeatureEnabled(UPROBE_FEATURE_GO_TLS), &type)) {
            return id == UPROBE_EVENT_CANDIDATE_MAPPED ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        }
        (void)ReadScalar(event, FIELD_IMAGE_MOUNT_NAMESPACE, &ns);
        return m_Manager.AttachCandidate(static_cast<LONG>(pid), inode, ctime, mountCounter, device, timestamp, ns,
                                         path, type, mappingType, false);
    }
    case UPROBE_EVENT_INODE_UNMAPPED: {
        ULONG64 inode = 0;
        ULONG device = 0;
        ULONG64 timestamp = 0;
        if (!ReadScalar(event, FIELD_IMAGE_INODE, &inode) || !ReadScalar(event, FIELD_MAPPED_DEVICE, &device) ||
            !ReadScalar(event, FIELD_MONOTONIC_TIME, &timestamp)) {
            return STATUS_INVALID_PARAMETER;
        }
        return m_Manager.OnInodeMunmap(inode, device, timestamp);
    }
    case UPROBE_EVENT_PROCESS_RUNDOWN: {
        ULONG pid = 0;
        ULONG64 upid = 0;
        if (!ReadScalar(event, FIELD_RAW_PROCESS_ID, &pid) || !ReadScalar(event, FIELD_PROCESS_UPID, &upid)) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Manager.OnProcessRundown(bus, static_cast<LONG>(pid), upid);
        return STATUS_SUCCESS;
    }
    case UPROBE_EVENT_LOCAL_RUNDOWN_ATTACH:
    case UPROBE_EVENT_RUNDOWN_CANDIDATE: {
        ULONG pid = 0;
        ULONG64 upid = 0;
        ULONG type = 0;
        ULONG mappingType = 0;
        char mapFiles[4096];
        char path[4096];
        if (!ReadScalar(event, FIELD_RAW_PROCESS_ID, &pid) || !ReadScalar(event, FIELD_PROCESS_UPID, &upid) ||
            !ReadScalar(event, FIELD_MAPPING_TYPE, &mappingType) ||
            !ReadText(event, FIELD_MAP_FILES_PATH, mapFiles, sizeof(mapFiles))) {
            return STATUS_INVALID_PARAMETER;
        }
        if (id == UPROBE_EVENT_RUNDOWN_CANDIDATE) {
            if (!ReadScalar(event, FIELD_UPROBE_TYPE, &type)) {
                return STATUS_INVALID_PARAMETER;
            }
        } else if (!ReadText(event, FIELD_RAW_IMAGE_FILE_NAME, path, sizeof(path)) ||
                   !ClassifyUprobeMapping(path, mappingType, m_Manager.IsFeatureEnabled(UPROBE_FEATURE_GO_TLS),
                                          &type)) {
            return STATUS_SUCCESS;
        }
        return m_Manager.AttachFromProcessRundown(static_cast<LONG>(pid), upid, mapFiles, type, mappingType);
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %u unexpected.", id);
        return STATUS_SUCCESS;
    }
}
