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
#include "bpf/loader/dynamic_programs.h"
#include "bpf/loader/libbpf_init.h"
#include "bpf/loader/program_loaders.h"
#include "bpf/probes/plugins/probe_plugins.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/rings/ring_sizing.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/skeleton.h"
#include "core/component_manager.h"
#include "core/work_queue_components.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/namespaced_mode.h"
#include "sensor/sfm_manager.h"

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

LONG64 ClockNs(clockid_t clock)
{
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<LONG64>(now.tv_sec) * 1000000000LL + now.tv_nsec;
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
        if (TelemetryController *controller = m_Telemetry.Controller()) {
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

    WarnNotAvailable("the diagnostic trigger runner");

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

    const ULONG cpus = static_cast<ULONG>(m_CpuCount);
    const ULONG pidToUpid = bpf_map__max_entries(skel.maps.pid_to_upid);
    ULONG ioUring = pidToUpid / 4;
    if (m_PluginHolder.GetKernelBtf() == nullptr) {
        ioUring = 1024;
    } else if (btf__find_by_name_kind(m_PluginHolder.GetKernelBtf(), "create_io_thread", BTF_KIND_FUNC) > 0) {
        ioUring = 1;
    }
    const struct {
        bpf_map *Map;
        ULONG Entries;
    } sizes[] = {
        {skel.maps.ringbuf_array, m_RingCount},
        {skel.maps.consumer_seqnos, m_RingCount},
        {skel.maps.producer_seqnos, m_RingCount},
        {skel.maps.env_vars_critical, 14},
        {skel.maps.alloc_memory_slabs, cpus * SLABS_PER_QUEUE},
        {skel.maps.alloc_per_cpu_queues, cpus},
        {skel.maps.dropped_exits, m_RingSize / RING_BYTES_PER_DROPPED_EXIT},
        {skel.maps.io_uring_pid_to_tgid, ioUring},
        {skel.maps.lu_sorted_ringbuf, m_RingCount + 1},
        {skel.maps.file_written_context, m_WriteCapacities.WrittenContext},
        {skel.maps.handled_upid_write, m_WriteCapacities.HandledWrite},
        {skel.maps.aio_req_to_tgid, pidToUpid / 4},
        {skel.maps.container_engine_prefix_trie, 8},
        {skel.maps.k8s_pod_prefix_trie, 5},
        {skel.maps.dropped_container_stop_entries, 250},
    };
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
    skel.rodata->g_const_config.diag_tid = 0; // no diagnostic trigger runner

    // The real-time clock's offset from the boot-time clock.
    skel.bss->g_config.cells[0] = static_cast<__u64>(ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_BOOTTIME));
    if (HostNamespacesJoined()) {
        WarnNotAvailable("the pod cgroup configuration");
    }
    return STATUS_SUCCESS;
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
    m_InnerBucketFd = bpf_map_create(BPF_MAP_TYPE_HASH, "inner_bucket_meta", sizeof(__u32), 128, 8, nullptr);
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
    // The container-engine and pod prefix tries and env_vars_critical are
    // filled from the event decoding's tables.
    WarnNotAvailable("the container, pod and critical-variable tables (maps left empty)");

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
    m_AttachPrepared.store(1);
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
    // Iterators, feature-driven loading and its periodic work come later;
    // the programs the object loaded are attached and the rings run.
    WarnNotAvailable("the UDP, memory, uprobe and conntrack iterators");
    WarnNotAvailable("feature-driven program loading and its periodic work");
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
    return m_DroppedExits.Register(m_WorkQueue, bpf_map__fd(m_Skeleton->maps.dropped_exits),
                                   static_cast<const ULONG64 *>(m_ConsumerSeqnos.Address), m_RingCount, handler,
                                   context);
}

void BpfLoader::UnregisterDroppedExitHandler() { m_DroppedExits.Unregister(); }

// ---- Features, iterators and rundowns (not built yet) ----------------------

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
    bpf_program *found = nullptr;
    ULONG matches = 0;
    bpf_program *program = nullptr;
    bpf_object__for_each_program(program, m_Skeleton->obj)
    {
        if (strncmp(bpf_program__name(program), "def_task_iter", strlen("def_task_iter")) == 0) {
            found = program;
            ++matches;
        }
    }
    if (matches != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find def_task iterator.");
        return STATUS_SUCCESS;
    }
    return StartProcessRundown(found, &m_Skeleton->bss->g_rundown_count, m_WorkQueue, &m_RundownGroup, context,
                               callback);
}

NTSTATUS BpfLoader::UpdateFeatureState(ULONG, const char *, UCHAR) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BpfLoader::UpdateFeatureStates(const FeatureUpdateList *) { return STATUS_NOT_IMPLEMENTED; }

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

NTSTATUS BpfLoader::GetUprobeRundownInode(int, ULONG64 *, ULONG *, ULONG64 *, ULONG *, ULONG64 *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS BpfLoader::GetUprobeInodeInfo(int, ULONG64 *, ULONG *, ULONG64 *) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BpfLoader::LoadAndAttachAllBpfPrograms() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BpfLoader::SyncBpfProgramsWithFeatures() { return STATUS_NOT_IMPLEMENTED; }

bool BpfLoader::IsFeatureEnabled(ULONG) { return false; }

// The iterators do not exist yet: the rundowns that run "if it exists" do
// nothing, the conntrack rundown reports the missing iterator.
NTSTATUS BpfLoader::RunUprobeRundown() { return STATUS_SUCCESS; }

NTSTATUS BpfLoader::RunConntrackRundown() { return STATUS_INVALID_HANDLE; }

NTSTATUS BpfLoader::RunSocketRundown() { return STATUS_SUCCESS; }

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
    if (m_KeepAllProgramsLoaded.load() != 0) {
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

void BpfLoader::SetKeepAllProgramsLoaded() { m_KeepAllProgramsLoaded.store(1); }

void BpfLoader::ClearKeepAllProgramsLoaded() { m_KeepAllProgramsLoaded.store(0); }

bool BpfLoader::IsKeepAllProgramsLoaded() { return m_KeepAllProgramsLoaded.load() != 0; }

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
    StopRingBuffers();
    UnregisterDroppedExitHandler();
    UnregisterDroppedContainerStopHandler();
    m_LeastUsedSorter.Stop();
    m_ReserveWork.Stop();
    m_AttachPrepared.store(0);
    if (m_WorkQueue != nullptr) {
        m_WorkQueue->ReleaseWorkItem(&m_RundownGroup); // a rundown still queued uses the object
        m_WorkQueue->Release();
        m_WorkQueue = nullptr;
    }
    CloseDescriptors(m_RingFds, m_RingCount);
    m_RingFds = nullptr;
    CloseDescriptors(m_AllocQueueFds, static_cast<ULONG>(m_CpuCount));
    m_AllocQueueFds = nullptr;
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
