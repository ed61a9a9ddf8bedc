#include "bpf/loader/bpf_loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "bpf/iterators/bpf_iterator.h"
#include "bpf/loader/diagnostic_trigger_runner.h"
#include "bpf/loader/map_sizing.h"
#include "bpf/loader/object_config.h"
#include "bpf/probes/plugins/probe_plugins.h"
#include "bpf/programs/dynamic_programs.h"
#include "bpf/programs/libbpf_init.h"
#include "bpf/programs/program_loaders.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/rings/ring_sizing.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/skeleton.h"
#include "core/component_manager.h"
#include "core/work_queue_components.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/state/sfm_manager.h"

namespace {

class MutexGuard {
public:
    explicit MutexGuard(Mutex &lock) : m_Lock(lock) { m_Lock.Acquire(); }
    ~MutexGuard() { m_Lock.Release(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    Mutex &m_Lock;
};

std::atomic<SfmManager *> g_SfmOverride{nullptr};

// A step whose subsystem is not built yet: one warning where it is reached,
// and the loader goes on without it.
void WarnNotAvailable(const char *what)
{
    QV_TRACE(TRACE_LEVEL_WARNING, "BPF loader: %s is not available in this build", what);
}

void CloseFd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void Unmap(BpfMapMapping &mapping)
{
    if (mapping.Address != nullptr) {
        munmap(mapping.Address, mapping.Length);
    }
    mapping = {};
}

// errno of a failed uprobe attach, by the loader's own table.
NTSTATUS UprobeErrnoToStatus(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
        return STATUS_ACCESS_DENIED;
    case ENOENT:
    case ESRCH:
        return STATUS_NOT_FOUND;
    case EBADF:
        return STATUS_INVALID_HANDLE;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case ENFILE:
    case EMFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The loader's map ids: eight times the map's index in the skeleton.
bool MapIdOfName(const bpf_object_skeleton *skeleton, const char *name, ULONG64 *id)
{
    for (int i = 0; skeleton != nullptr && i < skeleton->map_cnt; ++i) {
        if (skeleton->maps[i].name != nullptr && strcmp(skeleton->maps[i].name, name) == 0) {
            *id = static_cast<ULONG64>(i) * 8;
            return true;
        }
    }
    return false;
}

// Tries the loader writes through its own map access, by id.
struct TrieTarget {
    BpfMapAccess *Maps;
    ULONG64 MapId;
};

NTSTATUS UpdateTrieById(void *context, const void *key, ULONG keySize, const void *value, ULONG valueSize)
{
    const auto *target = static_cast<const TrieTarget *>(context);
    return target->Maps->UpdateElement(target->MapId, key, keySize, value, valueSize, BPF_ANY);
}

NTSTATUS UpdateEnvVarsTrie(void *context, const void *key, ULONG, const void *value, ULONG)
{
    const int fd = *static_cast<const int *>(context);
    if (bpf_map_update_elem(fd, key, value, BPF_ANY) != 0) {
        const auto *entry = static_cast<const env_var_lpm_key *>(key);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update env vars trie for var %.64s: %!ERRNO!", entry->data, errno);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

constexpr const char *kSandboxCgroupPrograms[] = {
    "def_cgroup_sandbox_ingress", "def_cgroup_sandbox_egress",   "def_cgroup_sandbox_connect",
    "def_cgroup_sandbox_connect6", "def_cgroup_sandbox_sendmsg", "def_cgroup_sandbox_sendmsg6",
};

} // namespace

BpfLoader::BpfLoader(ComponentContext *context, ULONG periodicPeriodMs)
    : SharedObjectBase(context), m_PluginHolder(btf__load_vmlinux_btf(), kSarnelProbePlugins, kSarnelProbePluginCount),
      m_PeriodicPeriodMs(periodicPeriodMs)
{
}

BpfLoader::~BpfLoader()
{
    Teardown();
    ReleaseInterface(m_DiagnosticRunner);
    m_LeastUsedSorter.Stop();
    m_ReserveWork.Stop();
    if (m_LocksInitialized) {
        m_FeatureUpdateLock.Destroy();
        m_UprobeInodeLock.Destroy();
        m_ContainerStopLock.Destroy();
    }
    CloseFd(m_InnerRingbufFd);
    CloseFd(m_InnerAllocFd);
    CloseFd(m_InnerBucketFd);
    CloseFd(m_LibbpfLogFd);
}

SfmManager *BpfLoader::SetSfmManagerOverride(SfmManager *manager) { return g_SfmOverride.exchange(manager); }

SfmManager *BpfLoader::Sfm()
{
    SfmManager *manager = g_SfmOverride.load();
    return manager != nullptr ? manager : GetSfmManager();
}

NTSTATUS BpfLoader::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    case IID_IBpfLoader:
        return GiveInterface(static_cast<IBpfLoader *>(this), object);
    case IID_IBpfMaps:
        return GiveInterface(static_cast<IBpfMaps *>(this), object);
    case IID_ITelemetryController:
        // The loader's view is its controller: the bus attaches it below its
        // own, and readers walk the arrays published on it.
        if (ITelemetryController *controller = m_Telemetry.Controller()) {
            controller->AddRef();
            *object = static_cast<ITelemetryComponent *>(controller);
            return STATUS_SUCCESS;
        }
        return RefuseInterface(object);
    default:
        return RefuseInterface(object);
    }
}

void BpfLoader::OnConfigurationCommitted(ComponentContext *context) { m_Context = context; }

// ---- Initialize ------------------------------------------------------------

NTSTATUS BpfLoader::OpenLibbpfLog()
{
    const std::string path = QvLogRoot() + kLibbpfLogName;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open libbpf logfile %s: %!ERRNO!", path.c_str(), errno);
        return STATUS_UNSUCCESSFUL;
    }
    // O_CREAT's mode does not reach a file that existed already.
    fchmod(fd, 0600);
    CloseFd(m_LibbpfLogFd);
    m_LibbpfLogFd = fd;
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::OpenSkeleton()
{
    auto *record = new (std::nothrow) sarnel_bpf{};
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int err = SkeletonCreate(record);
    if (err == 0) {
        LIBBPF_OPTS(bpf_object_open_opts, options);
        err = bpf_object__open_skeleton(record->skeleton, &options);
    }
    if (err == 0) {
        // Dynamic programs are opened again from the same bytes later.
        err = BpfObjectRegisterSource(record->obj, SarnelBpfObjectData(), SarnelBpfObjectSize());
    }
    if (err != 0) {
        if (record->skeleton != nullptr) {
            bpf_object__destroy_skeleton(record->skeleton);
        }
        delete record;
        errno = -err;
        QV_TRACE(TRACE_LEVEL_ERROR, "sarnel_bpf__open failed: %!ERRNO!", -err);
        return STATUS_UNSUCCESSFUL;
    }
    m_Skeleton = record;
    SetSkeleton(record->skeleton);
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::Initialize()
{
    m_TotalMemory = ReadTotalMemory();
    m_CpuCount = ReadCpuPresentCount();
    m_RingCount = RingCountForCpus(m_CpuCount);
    m_RingSize = ComputeHostRingbufSize(m_RingCount, m_TotalMemory);
    m_Features.SetCpuCount(m_CpuCount);

    if (m_Skeleton != nullptr) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    NTSTATUS status = OpenLibbpfLog();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = InitializeLibbpf(m_LibbpfLogFd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize libbpf: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    status = OpenSkeleton();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Telemetry.Create(m_RingCount, m_RingSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize BPF telemetry: %!STATUS!", status);
        return status;
    }
    m_WriteCapacities = ComputeObjectWriteContextCapacities(m_Skeleton->obj, m_TotalMemory);

    void *queue = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (!NT_SUCCESS(status) || queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_WorkQueue = static_cast<IWorkQueueObject *>(queue);

    status = m_FeatureUpdateLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_UprobeInodeLock.Initialize();
    }
    if (NT_SUCCESS(status)) {
        status = m_ContainerStopLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the feature update lock: %!STATUS!", status);
        return status;
    }
    m_LocksInitialized = true;

    const int hid = GetControllerHierarchyId("cpu");
    if (hid >= 0) {
        m_Skeleton->rodata->g_cgroup_version.hid = static_cast<__u32>(hid);
        m_Skeleton->rodata->g_cgroup_version.version = hid == 0 ? 2 : 1;
    }
    return STATUS_SUCCESS;
}

// ---- PrepareForLoad --------------------------------------------------------

NTSTATUS BpfLoader::ConfigureObject()
{
    sarnel_bpf &skel = *m_Skeleton;
    skel.rodata->g_const_config.log_level = 0;
    skel.rodata->g_const_config.ringbuf_count = m_RingCount;

    ObjectSizingInputs inputs{};
    inputs.CpuCount = static_cast<ULONG>(m_CpuCount);
    inputs.RingCount = m_RingCount;
    inputs.RingSize = m_RingSize;
    inputs.WriteCapacities = m_WriteCapacities;
    inputs.PidToUpidEntries = bpf_map__max_entries(skel.maps.pid_to_upid);
    inputs.IoUringEntries = IoUringPidMapEntries(m_PluginHolder.GetKernelBtf(), inputs.PidToUpidEntries);
    ObjectMapSize sizes[OBJECT_SIZED_MAP_COUNT];
    ComputeObjectMapSizes(skel, inputs, sizes);
    for (const auto &size : sizes) {
        if (size.Entries == 0) {
            continue; // a capacity that could not be computed keeps the object's own
        }
        const int err = bpf_map__set_max_entries(size.Map, size.Entries);
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set max entries of %s to %u: %d", bpf_map__name(size.Map),
                     size.Entries, err);
            return STATUS_INTERNAL_ERROR;
        }
    }
    // cf_devino_map and mnt_devname_prefix_trie are sized from the event
    // decoding's critical-path and device-name tables.
    WarnNotAvailable("the critical-path and device-name tables (object sizes kept)");

    struct stat ns {};
    if (stat("/proc/self/ns/mnt", &ns) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "stat() on own ns mnt failed: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    skel.rodata->g_const_config.host_mnt_ns_inum = ns.st_ino;
    skel.rodata->g_const_config.tgid_excluded = getpid();
    skel.rodata->g_const_config.diag_tid = DiagnosticThreadId();

    RefreshCounters();
    // The programs add the offset to boot-time stamps to get wall-clock time.
    skel.bss->g_config.cells[0] = static_cast<__u64>(ComputeRealtimeOffsetNs());
    if (HostNamespacesJoined()) {
        SetupPodCgroupConfig();
    }
    return STATUS_SUCCESS;
}

LONG BpfLoader::DiagnosticThreadId()
{
    if (m_DiagnosticRunner == nullptr) {
        void *view = nullptr;
        const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_DiagnosticTriggerRunner,
                                                                   IID_IDiagnosticTriggerRunner, &view);
        if (!NT_SUCCESS(status) || view == nullptr) {
            // Without the runner every thread of the sensor stays excluded.
            QV_TRACE(TRACE_LEVEL_WARNING, "No diagnostic trigger runner: %!STATUS!", status);
            return 0;
        }
        m_DiagnosticRunner = static_cast<IDiagnosticTriggerRunner *>(view);
    }
    LONG threadId = 0;
    const NTSTATUS status = m_DiagnosticRunner->GetDiagnosticThreadId(&threadId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No diagnostic thread id: %!STATUS!", status);
        return 0;
    }
    return threadId;
}

NTSTATUS BpfLoader::CreateTemplateMaps()
{
    sarnel_bpf &skel = *m_Skeleton;
    CloseFd(m_InnerAllocFd);
    m_InnerAllocFd = bpf_map_create(BPF_MAP_TYPE_QUEUE, "inner_alloc_meta", 0, sizeof(__u32), 8, nullptr);
    if (m_InnerAllocFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create inner allocator meta fd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (bpf_map__set_inner_map_fd(skel.maps.alloc_per_cpu_queues, m_InnerAllocFd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set inner map fd: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }

    CloseFd(m_InnerBucketFd);
    m_InnerBucketFd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "inner_bucket_meta", sizeof(__u32), 128, 8, nullptr);
    if (m_InnerBucketFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create inner hash bucket meta fd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (bpf_map__set_inner_map_fd(skel.maps.tm_buckets0, m_InnerBucketFd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set inner map 0 fd: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    if (bpf_map__set_inner_map_fd(skel.maps.tm_buckets1, m_InnerBucketFd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set inner map 1 fd: %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }

    CloseFd(m_InnerRingbufFd);
    m_InnerRingbufFd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "inner_ringbuf_meta", 0, 0, m_RingSize, nullptr);
    if (m_InnerRingbufFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create inner ringbuf meta fd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (bpf_map__set_inner_map_fd(skel.maps.ringbuf_array, m_InnerRingbufFd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set inner map fd: %!ERRNO!", errno);
        CloseFd(m_InnerRingbufFd);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::PrepareForLoad()
{
    if (m_Skeleton == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    MutexGuard guard(m_FeatureUpdateLock);
    if (m_LoaderState == BpfLoaderPrepared || m_LoaderState == BpfLoaderAttached) {
        // A process loads the object at most once; a second attempt restarts it.
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad loader state (%d). Requesting SFM re-execute", m_LoaderState);
        if (SfmManager *sfm = Sfm()) {
            sfm->RequestSfmForLoaderState();
        }
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    m_LoaderState = BpfLoaderPrepared;
    NTSTATUS status = m_PluginHolder.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to initialize object manager: %!STATUS!", status);
        return status;
    }
    status = m_PluginHolder.ProcessObject(m_Skeleton->obj);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ConfigureObject();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateTemplateMaps();
}

// ---- Load ------------------------------------------------------------------

NTSTATUS BpfLoader::Load()
{
    if (m_Skeleton == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    MutexGuard guard(m_FeatureUpdateLock);
    const int err = bpf_object__load_skeleton(m_Skeleton->skeleton);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "sarnel_bpf__load failed: %d", err);
        return STATUS_UNSUCCESSFUL;
    }
    const BpfProbeList probes = m_PluginHolder.GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        BpfProbe *probe = probes.Probes[i];
        if (!probe->IsEnabled() || probe->IsDynamic()) {
            continue;
        }
        BpfProgramLoader *loader = nullptr;
        BpfProgramAttacher *attacher = nullptr;
        const NTSTATUS status = probe->MakeLoaderAndAttacher(&loader, &attacher);
        if (loader != nullptr) {
            loader->Release();
        }
        if (attacher != nullptr) {
            attacher->Release();
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create loader and attacher for %s: %!STATUS!", probe->GetName(),
                     status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---- PrepareForAttach ------------------------------------------------------

void BpfLoader::UndoPrepareForAttach()
{
    m_LeastUsedSorter.Stop();
    m_ReserveWork.Stop();
    Unmap(m_LeastUsed);
    Unmap(m_ConsumerSeqnos);
}

NTSTATUS BpfLoader::PrepareForAttach()
{
    if (m_Skeleton == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    sarnel_bpf &skel = *m_Skeleton;
    CloseFd(m_InnerRingbufFd);
    CloseFd(m_InnerAllocFd);

    NTSTATUS status = MmapWholeMap(skel.maps.consumer_seqnos, PROT_READ | PROT_WRITE, &m_ConsumerSeqnos);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to mmap consumer_seqnos: %!STATUS!", status);
        UndoPrepareForAttach();
        return status;
    }
    {
        TrieTarget engines{this, 0};
        TrieTarget pods{this, 0};
        MapIdOfName(skel.skeleton, "container_engine_prefix_trie", &engines.MapId);
        MapIdOfName(skel.skeleton, "k8s_pod_prefix_trie", &pods.MapId);
        status = FillContainerEnginePrefixes(UpdateTrieById, &engines);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Container Engine prefix map: %!STATUS!", status);
        }
        if (NT_SUCCESS(status)) {
            status = FillPodPrefixes(UpdateTrieById, &pods);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Pod cgroup prefix map: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            const int envFd = skel.maps.env_vars_critical != nullptr ? bpf_map__fd(skel.maps.env_vars_critical) : -1;
            status = envFd >= 0 ? FillEnvVarsCritical(UpdateEnvVarsTrie, const_cast<int *>(&envFd))
                                : STATUS_INTERNAL_ERROR;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "failed to initialize env_vars_critical: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            UndoPrepareForAttach();
            return status;
        }
    }

    const ULONG queues = static_cast<ULONG>(m_CpuCount);
    status = SetupAllocatorCpuIndices(bpf_map__fd(skel.maps.alloc_queue_index), queues);
    if (NT_SUCCESS(status)) {
        status = CreateAllocatorQueues(bpf_map__fd(skel.maps.alloc_per_cpu_queues), queues, &m_AllocQueueFds);
    }
    if (NT_SUCCESS(status)) {
        status = CreateRingBuffers(bpf_map__fd(skel.maps.ringbuf_array), m_RingCount, m_RingSize, &m_RingFds);
    }
    if (!NT_SUCCESS(status)) {
        UndoPrepareForAttach();
        return status;
    }

    status = MmapWholeMap(skel.maps.lu_sorted_ringbuf, PROT_READ | PROT_WRITE, &m_LeastUsed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to mmap lu_sorted_ringbuf: %!STATUS!", status);
        UndoPrepareForAttach();
        return status;
    }
    status = m_LeastUsedSorter.Start(m_WorkQueue, m_RingCount, static_cast<ULONG64 *>(m_LeastUsed.Address),
                                     RingPollerList::CollectUsage, &m_PollList);
    if (NT_SUCCESS(status)) {
        m_TotalsSource = RingTotalsSource{&skel.bss->g_telemetry, &m_PollList};
        status = m_ReserveWork.Start(m_WorkQueue, reinterpret_cast<ULONG64 *>(&skel.bss->g_config.cells[1]),
                                     RingTotalsSource::Read,
                                     &m_TotalsSource, m_RingCount, m_RingSize);
    }
    if (!NT_SUCCESS(status)) {
        UndoPrepareForAttach();
        return status;
    }
    m_Features.SetAttachPrepared(true);
    return STATUS_SUCCESS;
}

// ---- Attach ----------------------------------------------------------------

NTSTATUS BpfLoader::Attach()
{
    if (m_Skeleton == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    const int err = bpf_object__attach_skeleton(m_Skeleton->skeleton);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "sarnel_bpf__attach failed: %d", err);
        if (err == -EBUSY) {
            // Trampolines refused: the next process runs without them.
            if (SfmManager *sfm = Sfm()) {
                sfm->RequestSfmForTrampolines();
            }
        }
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = CreateUdpIterator();
    if (!NT_SUCCESS(status)) {
        // The UDP connections are reported without their rundown.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the UDP connections iterator: %!STATUS!", status);
    }
    status = m_Features.LoadDefaultFeature(m_Skeleton->bss->g_features.is_enabled);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to load BPF programs for default and active features on sensor load: %!STATUS!", status);
        m_Features.UnloadAllPrograms();
        return status;
    }
    status = m_WorkQueue->CreateWorkItem(PeriodicWorkRoutine, nullptr, this, &m_PeriodicItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for BPF periodic work: %!STATUS!", status);
        m_PeriodicItem = nullptr;
        return status;
    }
    status = m_WorkQueue->ActivateWorkItem(m_PeriodicItem, m_PeriodicPeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for BPF periodic work: %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = CreateMemoryIterators();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create memory visibility iterators: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateUprobeRundownIterator();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create uprobe rundown iterator: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateRundownIterators();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create conntrack rundown iterator: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_WorkQueue->DeleteWorkItem(m_PeriodicItem);
        m_PeriodicItem = nullptr;
        return status;
    }
    m_LoaderState = BpfLoaderAttached;
    return STATUS_SUCCESS;
}

// ---- Rings -----------------------------------------------------------------

NTSTATUS BpfLoader::StartRingBuffers(RingRecordHandler handler, void *context)
{
    const int errorFd = m_Skeleton != nullptr ? bpf_map__fd(m_Skeleton->maps.ringbuf_error) : -1;
    if (m_RingFds == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return m_PollList.Start(errorFd, m_RingFds, m_RingCount, handler, context);
}

NTSTATUS BpfLoader::CheckRingbufSeqno(ULONG ringIndex, ULONG64 seqno)
{
    if (m_ConsumerSeqnos.Address == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return ::CheckRingbufSeqno(static_cast<ULONG64 *>(m_ConsumerSeqnos.Address), m_RingCount, ringIndex, seqno);
}

void BpfLoader::CountUmMessageDropped(ULONG kind) { m_Telemetry.CountUmMessageDropped(kind); }

void BpfLoader::RefreshCounters()
{
    if (m_Skeleton == nullptr || m_Skeleton->bss == nullptr) {
        return;
    }
    m_Telemetry.Refresh(&m_Skeleton->bss->g_telemetry);
    // The error ring's poller comes first with index 0; ring 0 then
    // overwrites it.
    m_PollList.ForEachUsage(
        [](void *context, ULONG ring, ULONG64 unread) {
            static_cast<BpfLoaderTelemetry *>(context)->SetRingUsage(ring, unread);
        },
        &m_Telemetry);
    // The dropped-exit work keeps its own total of recovered exits.
    m_Telemetry.Set(BPF_COUNTER_MESSAGES_RECOVERED, SARNEL_MSG_EXIT,
                    static_cast<LONG64>(m_DroppedExits.Recovered()));
}

void BpfLoader::StopRingBuffers() { m_PollList.Stop(); }

NTSTATUS BpfLoader::RegisterDroppedExitHandler(DroppedExitHandler handler, void *context)
{
    if (m_Skeleton == nullptr || m_ConsumerSeqnos.Address == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    const DroppedExitRings rings{static_cast<const ULONG64 *>(m_ConsumerSeqnos.Address), m_RingCount,
                                 RingPollerList::IdleRings, &m_PollList};
    return m_DroppedExits.Register(m_WorkQueue, bpf_map__fd(m_Skeleton->maps.dropped_exits), rings, handler,
                                   context);
}

void BpfLoader::UnregisterDroppedExitHandler() { m_DroppedExits.Unregister(); }

// ---- Iterators and rundowns -------------------------------------------------

NTSTATUS BpfLoader::FindPrograms(const char *a, const char *b, const char *c, PoolArray<bpf_program *> *list)
{
    char prefix[128];
    const int n = snprintf(prefix, sizeof(prefix), "%s_%s_%s", a, b, c);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(prefix)) {
        return STATUS_UNSUCCESSFUL;
    }
    MutexGuard guard(m_FeatureUpdateLock);
    const BpfProbeList probes = m_PluginHolder.GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        BpfProbe *probe = probes.Probes[i];
        if (!probe->IsEnabled() || strncmp(probe->GetName(), prefix, static_cast<size_t>(n)) != 0) {
            continue;
        }
        if (!NT_SUCCESS(list->Append(probe->GetProgram()))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

// A fresh iterator in the kind's member; the one held before is released.
NTSTATUS BpfLoader::CreateIterator(IteratorKind kind, const char *allocationFailure, BpfIterator **made)
{
    BpfIterator *fresh = nullptr;
    if (!NT_SUCCESS(BpfIterator::Create(&fresh))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", allocationFailure);
        return STATUS_UNSUCCESSFUL;
    }
    BpfIteratorReplace(&m_Iterators[kind], fresh);
    *made = fresh;
    return STATUS_SUCCESS;
}

void BpfLoader::ReleaseIterators()
{
    for (BpfIterator *&iterator : m_Iterators) {
        BpfIteratorReplace(&iterator, nullptr);
    }
}

NTSTATUS BpfLoader::CreateUdpIterator()
{
    BpfIterator *iterator = nullptr;
    NTSTATUS status = CreateIterator(IteratorUdp, "Cannot allocate memory for the UDP connections iterator", &iterator);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PoolArray<bpf_program *> found(QV_TAG_BPF_RECONCILE);
    status = FindPrograms("net_udp", "bpf_map_elem", "iter", &found);
    if (!NT_SUCCESS(status) || found.Count() != 1) {
        // Where the kernel refuses map-element programs the selection drops
        // it: no UDP rundown, and nothing else fails.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find programs.");
        BpfIteratorReplace(&m_Iterators[IteratorUdp], nullptr);
        return status;
    }
    status = iterator->AttachToMap(found[0], bpf_map__fd(m_Skeleton->maps.udp_connections));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize UDP connections iterator: %!STATUS!", status);
        BpfIteratorReplace(&m_Iterators[IteratorUdp], nullptr);
    }
    return status;
}

NTSTATUS BpfLoader::CreateMemoryIterators()
{
    PoolArray<bpf_program *> found(QV_TAG_BPF_RECONCILE);
    const struct {
        IteratorKind Kind;
        const char *Feature;
        const char *AllocationFailure;
        const char *SetupFailure;
    } kinds[] = {
        {IteratorVma, "mem_vma", "Cannot allocate memory for vma rundown bpf iterator",
         "VMA rundown bpf iterator setup failed: %!STATUS!"},
        {IteratorShlib, "mem_shlib", "Cannot allocate memory for shlib rundown bpf iterator",
         "shlib rundown bpf iterator setup failed: %!STATUS!"},
    };
    for (const auto &kind : kinds) {
        found.Clear();
        NTSTATUS status = FindPrograms(kind.Feature, "task", "iter", &found);
        if (NT_SUCCESS(status)) {
            status = FindPrograms(kind.Feature, "task_vma", "iter", &found);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (found.Count() == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find programs.");
            return STATUS_UNSUCCESSFUL;
        }
        BpfIterator *iterator = nullptr;
        status = CreateIterator(kind.Kind, kind.AllocationFailure, &iterator);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = iterator->Attach(found[0]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, kind.SetupFailure, status);
            return status;
        }
    }
    found.Clear();
    NTSTATUS status = FindPrograms("mem_pi", "task", "iter", &found);
    if (!NT_SUCCESS(status) || found.Count() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find programs.");
        return status;
    }
    BpfIterator *iterator = nullptr;
    status = CreateIterator(IteratorPi, "Cannot allocate memory for ptrace rundown bpf iterator", &iterator);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = iterator->Attach(found[0]);
    if (!NT_SUCCESS(status)) {
        // No fallback exists: Attach fails with it.
        QV_TRACE(TRACE_LEVEL_ERROR, "ptrace rundown bpf iterator setup failed, trying fallback: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfLoader::CreateUprobeRundownIterator()
{
    BpfIterator *iterator = nullptr;
    NTSTATUS status =
        CreateIterator(IteratorUprobeRundown, "Cannot allocate memory for uprobe rundown bpf iterator", &iterator);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return iterator->Attach(FindProgram("def_enumerate_tgids_iter"));
}

NTSTATUS BpfLoader::CreateRundownIterators()
{
    bpf_program *conntrack = FindProgram("def_ct_iter_expired");
    if (conntrack == nullptr || bpf_program__fd(conntrack) < 0) {
        // Not loaded with the object (this kernel refuses map-element
        // iterators): neither rundown exists.
        return STATUS_SUCCESS;
    }
    BpfIterator *conntrackIterator = nullptr;
    BpfIterator *socketIterator = nullptr;
    NTSTATUS status =
        CreateIterator(IteratorConntrack, "Cannot allocate memory for conntrack rundown bpf iterator", &conntrackIterator);
    if (NT_SUCCESS(status)) {
        status = CreateIterator(IteratorSocket, "Cannot allocate memory for socket rundown bpf iterator", &socketIterator);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = conntrackIterator->AttachToMap(conntrack, bpf_map__fd(m_Skeleton->maps.conntracks));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create conntrack iterator. %!STATUS!", status);
        return status;
    }
    PoolArray<bpf_program *> found(QV_TAG_BPF_RECONCILE);
    status = FindPrograms("def", "task_file", "iter", &found);
    if (!NT_SUCCESS(status) || found.Count() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find def_task_file iterator. %!STATUS!", status);
        return status;
    }
    status = socketIterator->Attach(found[0]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create socket rundown iterator. %!STATUS!", status);
    }
    return status;
}

// The process rundown: the def_task iterator counts thread groups on a
// work-queue thread and the callback gets the count; the iterator, and with
// it the program, goes when the item is released.
NTSTATUS BpfLoader::TriggerRundown(void *context, BpfRundownCallback callback)
{
    if (callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Skeleton == nullptr || m_Skeleton->bss == nullptr || m_WorkQueue == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    PoolArray<bpf_program *> found(QV_TAG_BPF_RECONCILE);
    const NTSTATUS status = FindPrograms("def", "task", "iter", &found);
    if (!NT_SUCCESS(status) || found.Count() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find def_task iterator.");
        return status;
    }
    return StartProcessRundown(found[0], &m_Skeleton->bss->g_rundown_count, &m_Skeleton->bss->g_rundown_active,
                               m_WorkQueue, &m_RundownGroup, context, callback);
}

NTSTATUS BpfLoader::EndRundownDeferral()
{
    if (m_Skeleton == nullptr || m_Skeleton->bss == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Sequentially consistent: the caller's sweep of the pod map reads after
    // it, and the rmdir program re-reads the flag after its mark, so each
    // deferred removal is seen by one of the two.
    __atomic_store_n(&m_Skeleton->bss->g_rundown_active, 0u, __ATOMIC_SEQ_CST);
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::RunUprobeRundown()
{
    if (m_Iterators[IteratorUprobeRundown] != nullptr) {
        (void)RunRundownIterator(m_Iterators[IteratorUprobeRundown], "uprobe");
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::RunConntrackRundown() { return RunRundownIterator(m_Iterators[IteratorConntrack], "conntrack"); }

NTSTATUS BpfLoader::RunSocketRundown()
{
    if (m_Iterators[IteratorSocket] != nullptr) {
        (void)RunRundownIterator(m_Iterators[IteratorSocket], "socket");
    }
    return STATUS_SUCCESS;
}

void BpfLoader::RunUdpIterator()
{
    BpfIterator *iterator = m_Iterators[IteratorUdp];
    if (iterator == nullptr) {
        return;
    }
    bool on = false;
    {
        MutexGuard guard(m_FeatureUpdateLock);
        on = m_Features.IsFeatureEnabled(BPF_FEATURE_NET_UDP);
    }
    if (!on) {
        return;
    }
    const NTSTATUS status = iterator->Run();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run UDP connections iterator: %!STATUS!", status);
    }
}

// ---- Periodic work -----------------------------------------------------------

void BpfLoader::PeriodicWork()
{
    if (m_Skeleton != nullptr && m_Skeleton->bss != nullptr) {
        RefreshCounters();
        // The programs read the cell while it changes: one atomic store.
        __atomic_store_n(&m_Skeleton->bss->g_config.cells[0], static_cast<__u64>(ComputeRealtimeOffsetNs()),
                         __ATOMIC_RELAXED);
        RunUdpIterator();
        (void)ProcessDroppedContainerStops();
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to refresh BPF config: %!STATUS!", STATUS_INVALID_HANDLE);
        RunUdpIterator();
        (void)ProcessDroppedContainerStops();
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF periodic work failed: %!STATUS!", STATUS_INVALID_HANDLE);
    }
}

void BpfLoader::PeriodicWorkRoutine(WORK_ITEM_HANDLE handle, void *context)
{
    auto *loader = static_cast<BpfLoader *>(context);
    loader->PeriodicWork();
    const NTSTATUS status = loader->m_WorkQueue->ActivateWorkItem(handle, loader->m_PeriodicPeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for BPF periodic work: %!STATUS!", status);
    }
}

// ---- Feature states ----------------------------------------------------------

NTSTATUS BpfLoader::UpdateFeatureState(ULONG featureId, const char *name, UCHAR enabled)
{
    const FeatureUpdate update{featureId, name, enabled};
    const FeatureUpdateList list{&update, 1};
    return UpdateFeatureStates(&list);
}

NTSTATUS BpfLoader::UpdateFeatureStates(const FeatureUpdateList *list)
{
    if (!m_LocksInitialized) {
        return STATUS_INVALID_HANDLE;
    }
    return m_Features.UpdateFeatureStates(list);
}

NTSTATUS BpfLoader::SetUprobeCoreFeatureState(bool enabled)
{
    const FeatureUpdate update{BPF_FEATURE_UPROBE_CORE, "uprobe_core", static_cast<UCHAR>(enabled ? 1 : 0)};
    const FeatureUpdateList list{&update, 1};
    const NTSTATUS status = UpdateFeatureStates(&list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check and update features state (%s) for uprobes: %!STATUS!",
                 enabled ? "enabled" : "disabled", status);
    }
    return status;
}

// One test run of uprobe_core_inode_info on this thread, for a descriptor
// of this process; the answer lands in g_uprobe_state. The caller holds the
// uprobe inode lock, since both requests share that one global.
NTSTATUS BpfLoader::RunInodeInfoProgram(UCHAR requestType, int fd)
{
    static constexpr char kProgram[] = "uprobe_core_inode_info";
    if (m_InodeInfoProgram == nullptr) {
        m_InodeInfoProgram = FindProgram(kProgram);
    }
    if (m_InodeInfoProgram == nullptr || m_Skeleton == nullptr || m_Skeleton->bss == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find uprobe program name %s", kProgram);
        return STATUS_INTERNAL_ERROR;
    }
    const int programFd = BpfProgramFd(m_InodeInfoProgram);
    if (programFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Program %s is not loaded", kProgram);
        return STATUS_INTERNAL_ERROR;
    }
    auto *state = &m_Skeleton->bss->g_uprobe_state;
    __atomic_store_n(&state->in.req_type, requestType, __ATOMIC_SEQ_CST);
    // The program reads the descriptor as the first four bytes.
    ULONG64 context = static_cast<ULONG>(fd);
    LIBBPF_OPTS(bpf_test_run_opts, run, .ctx_in = &context, .ctx_size_in = sizeof(context));
    if (bpf_prog_test_run_opts(programFd, &run) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run program %s, %!ERRNO!", kProgram, error);
        return STATUS_INTERNAL_ERROR;
    }
    if (static_cast<int>(run.retval) != 0) {
        // No file behind the descriptor.
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run program %s, %!ERRNO!", kProgram, EBADF);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::GetUprobeRundownInode(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs,
                                          ULONG *mountCounter, ULONG64 *timestamp)
{
    if (!m_LocksInitialized) {
        return STATUS_INVALID_HANDLE;
    }
    m_UprobeInodeLock.Acquire();
    NTSTATUS status = RunInodeInfoProgram(REAL_DEVICE_RUNDOWN_INFO, fd);
    if (NT_SUCCESS(status)) {
        const auto &info = m_Skeleton->bss->g_uprobe_state.rundown_info;
        if (info.do_attach == 0) {
            status = STATUS_NOT_FOUND;
        } else {
            *inode = info.inode;
            *deviceId = info.real_dev_id;
            *ctimeNs = static_cast<ULONG64>(info.ctime.tv_sec) * 1000000000ull + static_cast<ULONG64>(info.ctime.tv_nsec);
            *mountCounter = info.mnt_ctr;
            *timestamp = info.timestamp;
        }
    }
    m_UprobeInodeLock.Release();
    return status;
}

NTSTATUS BpfLoader::GetUprobeInodeInfo(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs)
{
    if (!m_LocksInitialized) {
        return STATUS_INVALID_HANDLE;
    }
    m_UprobeInodeLock.Acquire();
    NTSTATUS status = RunInodeInfoProgram(REAL_DEVICE_INODE_INFO, fd);
    if (NT_SUCCESS(status)) {
        const auto &info = m_Skeleton->bss->g_uprobe_state.inode_info;
        *inode = info.inode;
        *deviceId = info.real_dev_id;
        *ctimeNs = static_cast<ULONG64>(info.ctime.tv_sec) * 1000000000ull + static_cast<ULONG64>(info.ctime.tv_nsec);
    }
    m_UprobeInodeLock.Release();
    return status;
}

NTSTATUS BpfLoader::LoadAndAttachAllBpfPrograms() { return m_Features.LoadAndAttachAllBpfPrograms(); }

NTSTATUS BpfLoader::SyncBpfProgramsWithFeatures() { return m_Features.SyncBpfProgramsWithFeatures(); }

bool BpfLoader::IsFeatureEnabled(ULONG featureId) { return m_Features.IsFeatureEnabled(featureId); }

// ---- The feature engine's host -------------------------------------------------

BpfProbe *BpfLoader::FeatureHost::Probe(ULONG index)
{
    const BpfProbeList probes = m_Loader->m_PluginHolder.GetProbes();
    return index < probes.Count ? probes.Probes[index] : nullptr;
}

ULONG BpfLoader::FeatureHost::ProgramCount()
{
    return static_cast<ULONG>(m_Loader->m_PluginHolder.GetProbes().Count);
}

const char *BpfLoader::FeatureHost::ProgramName(ULONG index)
{
    BpfProbe *probe = Probe(index);
    return probe != nullptr ? probe->GetName() : "";
}

bool BpfLoader::FeatureHost::IsDynamic(ULONG index)
{
    BpfProbe *probe = Probe(index);
    return probe != nullptr && probe->IsDynamic();
}

bool BpfLoader::FeatureHost::WantsLoaded(ULONG index, bool (*wanted)(ULONG featureId, void *context), void *context)
{
    BpfProbe *probe = Probe(index);
    return probe != nullptr && probe->WantsLoaded(wanted, context);
}

// An on-demand iterator program has no attacher (iterators are attached by
// the BpfIterator that runs them): its feature only loads and unloads it.
bool BpfLoader::FeatureHost::IsLoaded(ULONG index)
{
    BpfProbe *probe = Probe(index);
    if (probe != nullptr && probe->IsIterator()) {
        return BpfProgramFd(probe->GetProgram()) >= 0;
    }
    return probe != nullptr && probe->IsLoaded();
}

NTSTATUS BpfLoader::FeatureHost::LoadAndAttach(ULONG index)
{
    BpfProbe *probe = Probe(index);
    if (probe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (probe->IsIterator()) {
        const int err = BpfProgramLoadDynamic(probe->GetProgram());
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF program %s loading failed, %!ERRNO!", probe->GetName(), -err);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    return CreateLoaderAndAttach(probe);
}

NTSTATUS BpfLoader::FeatureHost::DetachAndUnload(ULONG index)
{
    BpfProbe *probe = Probe(index);
    if (probe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (probe->IsIterator()) {
        const int err = BpfProgramUnloadDynamic(probe->GetProgram());
        if (err != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload a BPF program for %s, %!ERRNO!", probe->GetName(), -err);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    return ::DetachAndUnload(probe);
}

NTSTATUS BpfLoader::FeatureHost::ClearMap(const char *mapName)
{
    bpf_object *object = m_Loader->Object();
    bpf_map *map = object != nullptr ? bpf_object__find_map_by_name(object, mapName) : nullptr;
    return map != nullptr ? ClearBpfMap(map) : STATUS_NOT_FOUND;
}

NTSTATUS BpfLoader::FeatureHost::LookupAndDeleteAll(const char *mapName)
{
    ULONG64 id = 0;
    if (m_Loader->m_Skeleton == nullptr || !MapIdOfName(m_Loader->m_Skeleton->skeleton, mapName, &id)) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = m_Loader->LookupAndDeleteAll(id);
    if (NT_SUCCESS(status) && strcmp(mapName, "file_written_context") == 0) {
        // The programs keep a process's first written files in its task
        // state; this empties those too.
        status = m_Loader->AdvanceGeneration(BPF_GENERATION_WRITTEN);
    }
    return status;
}

NTSTATUS BpfLoader::FeatureHost::ClearMapById(const char *mapName)
{
    ULONG64 id = 0;
    if (m_Loader->m_Skeleton == nullptr || !MapIdOfName(m_Loader->m_Skeleton->skeleton, mapName, &id)) {
        return STATUS_NOT_FOUND;
    }
    return m_Loader->ClearMap(id);
}

bool BpfLoader::FeatureHost::HasMemoryIterators()
{
    return m_Loader->m_Iterators[IteratorVma] != nullptr && m_Loader->m_Iterators[IteratorShlib] != nullptr &&
           m_Loader->m_Iterators[IteratorPi] != nullptr;
}

NTSTATUS BpfLoader::FeatureHost::RunMemoryIterator(ULONG featureId)
{
    IteratorKind kind = IteratorVma;
    if (featureId == BPF_FEATURE_MEM_SHLIB) {
        kind = IteratorShlib;
    } else if (featureId == BPF_FEATURE_MEM_PI) {
        kind = IteratorPi;
    }
    BpfIterator *iterator = m_Loader->m_Iterators[kind];
    return iterator != nullptr ? iterator->Run() : STATUS_INVALID_HANDLE;
}

// Empties a map with batched lookup-and-delete, 1000 elements at a time.
NTSTATUS BpfLoader::LookupAndDeleteAll(ULONG64 mapId)
{
    bpf_map *map = MapOfId(mapId);
    const int fd = map != nullptr ? bpf_map__fd(map) : -1;
    if (fd < 0) {
        return STATUS_INVALID_HANDLE;
    }
    constexpr ULONG kBatch = 1000;
    const ULONG keySize = bpf_map__key_size(map);
    const ULONG valueSize = bpf_map__value_size(map);
    void *keys = ExAllocatePoolWithTag(1, static_cast<SIZE_T>(keySize) * kBatch, QV_TAG_BPF_SCRATCH_KEY);
    void *values = ExAllocatePoolWithTag(1, static_cast<SIZE_T>(valueSize) * kBatch, QV_TAG_BPF_SCRATCH_KEY);
    // The position after the last returned element: at least one key.
    void *position = ExAllocatePoolWithTag(1, std::max<SIZE_T>(keySize, 8), QV_TAG_BPF_SCRATCH_KEY);
    NTSTATUS status = keys != nullptr && values != nullptr && position != nullptr ? STATUS_MORE_ENTRIES
                                                                                  : STATUS_NO_MEMORY;
    bool first = true;
    while (status == STATUS_MORE_ENTRIES) {
        __u32 count = kBatch;
        LIBBPF_OPTS(bpf_map_batch_opts, options);
        const int err = bpf_map_lookup_and_delete_batch(fd, first ? nullptr : position, position, keys, values,
                                                        &count, &options);
        first = false;
        if (err != 0 && errno != ENOENT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "map batch lookup and delete failed, err: %!ERRNO!", errno);
            status = STATUS_INTERNAL_ERROR;
        } else if (err != 0 || count == 0) {
            status = STATUS_SUCCESS; // the end of the map, or nothing left
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to lookup and delete entries from map: %!STATUS!", status);
    }
    for (void *block : {keys, values, position}) {
        if (block != nullptr) {
            ExFreePoolWithTag(block, QV_TAG_BPF_SCRATCH_KEY);
        }
    }
    return status;
}

// ---- Pod cgroups -----------------------------------------------------------------

// The inode of the first component of the sensor's own cgroup path and the
// depth of pod cgroups below it; every failure is only logged.
void BpfLoader::SetupPodCgroupConfig()
{
    const int hid = GetControllerHierarchyId("cpu");
    if (hid < 0) {
        return;
    }
    char path[4096];
    if (GetOwnCgroupPath(hid, path, sizeof(path)) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse self cgroup (hierarchyId: %d), errno: %!ERRNO!", hid, errno);
        return;
    }
    const int root = OpenCgroup2Mount(hid, "cpu");
    if (root < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error opening cgroup root fd, errno: %!ERRNO!", errno);
        return;
    }
    const size_t start = strncmp(path, "./", 2) == 0 ? 2 : 0;
    char *slash = strchr(path + start, '/');
    if (slash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid cgroup subpath: %s", path);
        close(root);
        return;
    }
    *slash = 0;
    struct stat subtree {};
    const int statResult = fstatat(root, path, &subtree, 0);
    const int statError = errno;
    *slash = '/';
    close(root);
    if (statResult != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat subtree path %s. errno: %!ERRNO!", path, statError);
        return;
    }
    m_Skeleton->rodata->g_pod_cgroup_config.subtree_root_ino = subtree.st_ino;
    const LONG64 depth = ComputePodCgroupDepth(path);
    if (depth < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to determine pod cgroup depth from subPath: %s", path);
        return;
    }
    m_Skeleton->rodata->g_pod_cgroup_config.depth = depth;
}

// ---- Single programs -------------------------------------------------------

bpf_program *BpfLoader::FindProgram(const char *name) const
{
    if (m_Skeleton == nullptr || name == nullptr) {
        return nullptr;
    }
    return bpf_object__find_program_by_name(m_Skeleton->obj, name);
}

NTSTATUS BpfLoader::GetProgramFd(const char *programName, int *fd)
{
    bpf_program *program = FindProgram(programName);
    if (program == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find the program %s", programName != nullptr ? programName : "(null)");
        return STATUS_NOT_FOUND;
    }
    *fd = BpfProgramFd(program);
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::LoadProgram(const char *programName)
{
    bpf_program *program = FindProgram(programName);
    if (program == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find program name %s", programName != nullptr ? programName : "(null)");
        return STATUS_INTERNAL_ERROR;
    }
    if (BpfProgramFd(program) >= 0) {
        return STATUS_ALREADY_COMMITTED;
    }
    const int err = BpfProgramLoadDynamic(program);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load program %s, %!ERRNO!", programName, -err);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::UnloadProgram(const char *programName)
{
    if (m_Features.IsKeepAllProgramsLoaded()) {
        return STATUS_SUCCESS;
    }
    bpf_program *program = FindProgram(programName);
    if (program == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find program name %s", programName != nullptr ? programName : "(null)");
        return STATUS_INTERNAL_ERROR;
    }
    if (BpfProgramFd(program) < 0) {
        return STATUS_ALREADY_COMMITTED;
    }
    const int err = BpfProgramUnloadDynamic(program);
    if (err != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload program %s, %!ERRNO!", programName, -err);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::AttachUprobe(const char *binaryPath, const char *functionName, ULONG64 functionOffset,
                                 const char *programName, bool retprobe, bpf_link **link)
{
    *link = nullptr;
    bpf_program *program = FindProgram(programName);
    if (program == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find uprobe program name %s",
                 programName != nullptr ? programName : "(null)");
        return STATUS_INTERNAL_ERROR;
    }
    LIBBPF_OPTS(bpf_uprobe_opts, options, .ref_ctr_offset = 0, .bpf_cookie = 0, .retprobe = retprobe,
                .func_name = functionName);
    bpf_link *made = BpfProgramAttachUprobe(program, -1, binaryPath, functionOffset, &options);
    if (made == nullptr) {
        const int error = errno;
        const NTSTATUS status = UprobeErrnoToStatus(error);
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach prog = %s, %!ERRNO!", programName, error);
        }
        return status;
    }
    *link = made;
    return STATUS_SUCCESS;
}

int BpfLoader::DetachUprobe(bpf_link *link) { return bpf_link__destroy(link); }

void BpfLoader::SetKeepAllProgramsLoaded() { m_Features.SetKeepAllProgramsLoaded(); }

void BpfLoader::ClearKeepAllProgramsLoaded() { m_Features.ClearKeepAllProgramsLoaded(); }

bool BpfLoader::IsKeepAllProgramsLoaded() { return m_Features.IsKeepAllProgramsLoaded(); }

NTSTATUS BpfLoader::SetBpfConfigValue(ULONG index, ULONG64 value)
{
    // g_config has six cells; an index past them would write into the
    // globals that follow it in .bss.
    if (index >= BPF_CONFIG_CELL_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF config index %u out of range", index);
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Skeleton == nullptr || m_Skeleton->bss == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    reinterpret_cast<volatile __u64 *>(m_Skeleton->bss->g_config.cells)[index] = value;
    return STATUS_SUCCESS;
}

// ---- Cgroup links ----------------------------------------------------------

NTSTATUS BpfLoader::AttachProgramsToCgroup(const char *const *programs, ULONG count, int targetFd, BpfLinkList *links)
{
    int made[8];
    ULONG madeCount = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && i < 8; ++i) {
        bpf_program *program = FindProgram(programs[i]);
        const int fd = program != nullptr ? BpfProgramFd(program) : -1;
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get fd for bpf program %s: %!ERRNO!", programs[i], EBADF);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        const int link = bpf_link_create(fd, targetFd, bpf_program__expected_attach_type(program), nullptr);
        if (link < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create bpf link for program %s: %!ERRNO!", programs[i], errno);
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        made[madeCount++] = link;
    }
    if (NT_SUCCESS(status) && madeCount > links->Capacity) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(status)) {
        for (ULONG i = 0; i < madeCount; ++i) {
            close(made[i]);
        }
        return status;
    }
    for (ULONG i = 0; i < links->Count; ++i) {
        if (links->Fds[i] >= 0) {
            close(links->Fds[i]);
        }
    }
    for (ULONG i = 0; i < madeCount; ++i) {
        links->Fds[i] = made[i];
    }
    links->Count = madeCount;
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::AttachSandboxCgroupPrograms(int cgroupFd, BpfLinkList *links)
{
    return AttachProgramsToCgroup(kSandboxCgroupPrograms,
                                  sizeof(kSandboxCgroupPrograms) / sizeof(kSandboxCgroupPrograms[0]), cgroupFd, links);
}

NTSTATUS BpfLoader::AttachSockCreateToCgroupRoot(BpfLinkList *links)
{
    // Kernel BTF is what the holder loaded at construction.
    if (m_PluginHolder.GetKernelBtf() == nullptr) {
        return STATUS_SUCCESS;
    }
    int rootFd = -1;
    const NTSTATUS status = GetCgroupV2RootFd(&rootFd, false);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get cgroup root FD: %!STATUS!", status);
        return status;
    }
    NTSTATUS result = STATUS_SUCCESS;
    bpf_program *program = FindProgram("def_sock_create");
    if (program != nullptr && BpfProgramFd(program) >= 0) {
        static constexpr const char *kSockCreate[] = {"def_sock_create"};
        result = AttachProgramsToCgroup(kSockCreate, 1, rootFd, links);
    }
    close(rootFd);
    return result;
}

// ---- Dropped container stops -----------------------------------------------

NTSTATUS BpfLoader::RegisterDroppedContainerStopHandler(DroppedContainerStopHandler handler, void *context)
{
    if (handler == nullptr || context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    MutexGuard guard(m_ContainerStopLock);
    if (m_ContainerStopHandler != nullptr) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    m_ContainerStopHandler = handler;
    m_ContainerStopContext = context;
    return STATUS_SUCCESS;
}

NTSTATUS BpfLoader::ProcessDroppedContainerStops()
{
    if (m_Skeleton == nullptr || m_ConsumerSeqnos.Address == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    const DroppedExitRings rings{static_cast<const ULONG64 *>(m_ConsumerSeqnos.Address), m_RingCount,
                                 RingPollerList::IdleRings, &m_PollList};
    // Held through the pass, so the handler is not unregistered under it.
    MutexGuard guard(m_ContainerStopLock);
    DroppedContainerStopPass pass{};
    return ::ProcessDroppedContainerStops(bpf_map__fd(m_Skeleton->maps.dropped_container_stop_entries), rings,
                                          m_ContainerStopHandler, m_ContainerStopContext, &pass);
}

void BpfLoader::UnregisterDroppedContainerStopHandler()
{
    if (!m_LocksInitialized) {
        return;
    }
    MutexGuard guard(m_ContainerStopLock);
    m_ContainerStopHandler = nullptr;
    m_ContainerStopContext = nullptr;
}

// ---- Teardown --------------------------------------------------------------

void BpfLoader::Teardown()
{
    if (m_WorkQueue != nullptr && m_PeriodicItem != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_PeriodicItem);
        m_PeriodicItem = nullptr;
    }
    if (m_LocksInitialized) {
        m_Features.UnloadAllPrograms();
    }
    StopRingBuffers();
    UnregisterDroppedExitHandler();
    UnregisterDroppedContainerStopHandler();
    m_LeastUsedSorter.Stop();
    m_ReserveWork.Stop();
    m_Features.SetAttachPrepared(false);
    if (m_WorkQueue != nullptr) {
        m_WorkQueue->ReleaseWorkItem(&m_RundownGroup); // a rundown still queued uses the object
        m_WorkQueue->Release();
        m_WorkQueue = nullptr;
    }
    CloseDescriptors(m_RingFds, m_RingCount);
    m_RingFds = nullptr;
    CloseDescriptors(m_AllocQueueFds, static_cast<ULONG>(m_CpuCount));
    m_AllocQueueFds = nullptr;
    ReleaseIterators();
    m_PluginHolder.Reset();
    m_Telemetry.Dispose();
    Unmap(m_LeastUsed);
    Unmap(m_ConsumerSeqnos);
    if (m_Skeleton != nullptr) {
        SetSkeleton(nullptr);
        if (m_Skeleton->obj != nullptr) {
            BpfObjectForgetSource(m_Skeleton->obj);
        }
        if (m_Skeleton->skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Skeleton->skeleton);
        }
        delete m_Skeleton;
        m_Skeleton = nullptr;
    }
    if (m_LibbpfLogFd >= 0) {
        ResetLibbpfLog();
    }
}
