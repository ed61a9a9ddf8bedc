#include "bpf/loader/feature_loading.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bpf/probes/bpf_probe.h"
#include "bpf/programs/program_loaders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/sync/thread.h"

namespace {

constexpr int kNonPagedPool = 1;

class LockGuard {
public:
    explicit LockGuard(Mutex *lock) : m_Lock(lock) { m_Lock->Acquire(); }
    ~LockGuard() { m_Lock->Release(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Mutex *m_Lock;
};

struct BatchThread {
    BatchJobFunction Job;
    void *Context;
};

void BatchThreadRoutine(void *context)
{
    const auto *thread = static_cast<const BatchThread *>(context);
    while (thread->Job(thread->Context)) {
    }
}

bool AllFeatures(ULONG, void *) { return true; }
bool NoFeature(ULONG, void *) { return false; }
bool FromStates(ULONG featureId, void *context)
{
    const auto *states = static_cast<const UCHAR *>(context);
    return featureId < BPF_FEATURE_COUNT && states[featureId] != 0;
}
bool FromEngine(ULONG featureId, void *context)
{
    return static_cast<const BpfFeatureEngine *>(context)->IsFeatureEnabled(featureId);
}

void MemoryTransition(ULONG featureId, bool wasOn, bool isOn, void *context)
{
    static_cast<BpfFeatureEngine *>(context)->OnMemoryFeatureTransition(featureId, wasOn, isOn);
}

void NoTransition(ULONG, bool, bool, void *) {}

LONG64 ReadSystemClock(clockid_t clock, void *)
{
    struct timespec now {};
    clock_gettime(clock, &now);
    return static_cast<LONG64>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

// ---- Batch threads ------------------------------------------------------------

void RunBatchJobs(ULONG threadCount, BatchJobFunction job, void *context)
{
    threadCount = std::min(threadCount, BATCH_JOBS_MAX_THREADS);
    if (threadCount < 2) {
        while (job(context)) {
        }
        return;
    }
    const BatchThread work{job, context};
    auto *threads = static_cast<QV_THREAD *>(
        ExAllocatePoolWithTag(kNonPagedPool, sizeof(QV_THREAD) * (threadCount - 1), QV_TAG_BPF_RECONCILE));
    ULONG started = 0;
    if (threads == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reserve space for the threads vector: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
    } else {
        for (; started < threadCount - 1; ++started) {
            threads[started] = 0;
            const NTSTATUS status = QvCreateThread(&threads[started], nullptr, nullptr, BatchThreadRoutine,
                                                   const_cast<BatchThread *>(&work));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start thread %d for batch jobs: %!ERRNO!",
                         static_cast<int>(started + 1), errno != 0 ? errno : EAGAIN);
                break;
            }
        }
    }
    while (job(context)) {
    }
    for (ULONG i = 0; i < started; ++i) {
        QvWaitForThread(&threads[i], nullptr);
    }
    if (threads != nullptr) {
        ExFreePoolWithTag(threads, QV_TAG_BPF_RECONCILE);
    }
}

ULONG ReconcileThreadCount(size_t jobs, ULONG64 cpuCount)
{
    if (jobs == 0) {
        return 0;
    }
    const ULONG64 wanted = (static_cast<ULONG64>(jobs) + 3) / 4;
    const ULONG64 cap = std::max<ULONG64>(cpuCount, 8);
    return static_cast<ULONG>(std::min(wanted, cap));
}

// ---- Loading one program ------------------------------------------------------

NTSTATUS CreateLoaderAndAttach(BpfProbe *probe)
{
    BpfProgramLoader *loader = nullptr;
    BpfProgramAttacher *attacher = nullptr;
    NTSTATUS status = probe->MakeLoaderAndAttacher(&loader, &attacher);
    if (!NT_SUCCESS(status) || loader == nullptr || attacher == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create loader and attacher for %s: %!STATUS!", probe->GetName(),
                 status);
    } else {
        int result = loader->IsLoaded() ? 0 : loader->Load();
        if (result != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF program %s loading failed, %!ERRNO!", probe->GetName(), std::abs(result));
            status = STATUS_UNSUCCESSFUL;
        } else if (!probe->IsLoadWithoutAttach() && !attacher->IsAttached() && (result = attacher->Attach()) != 0) {
            loader->Unload();
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF program %s attaching failed, %!ERRNO!", probe->GetName(),
                     std::abs(result));
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (loader != nullptr) {
        loader->Release();
    }
    if (attacher != nullptr) {
        attacher->Release();
    }
    return status;
}

NTSTATUS DetachAndUnload(BpfProbe *probe)
{
    BpfProgramLoader *loader = nullptr;
    BpfProgramAttacher *attacher = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (probe->GetLoaderAndAttacher(&loader, &attacher)) {
        int result = 0;
        if (attacher->IsAttached() && (result = attacher->Detach()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to detach a BPF program for %s, %!ERRNO!", probe->GetName(),
                     std::abs(result));
            status = STATUS_UNSUCCESSFUL;
        } else if (loader->IsLoaded() && (result = loader->Unload()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload a BPF program for %s, %!ERRNO!", probe->GetName(),
                     std::abs(result));
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (loader != nullptr) {
        loader->Release();
    }
    if (attacher != nullptr) {
        attacher->Release();
    }
    return status;
}

// ---- States -------------------------------------------------------------------

bool BpfFeatureEngine::IsFeatureEnabled(ULONG featureId) const
{
    if (featureId >= BPF_FEATURE_COUNT) {
        return false;
    }
    // Other threads ask while an update writes: single-byte atomic reads.
    return __atomic_load_n(&CurrentStates()[featureId], __ATOMIC_RELAXED) != 0;
}

const volatile UCHAR *BpfFeatureEngine::CurrentStates() const
{
    return m_StatesInObject.load(std::memory_order_acquire) != 0 ? m_ObjectStates : m_OwnStates;
}

void BpfFeatureEngine::WriteState(ULONG featureId, UCHAR enabled)
{
    if (featureId >= BPF_FEATURE_COUNT) {
        return;
    }
    // The programs read the object's bytes on every event; a plain store is
    // what they see next.
    volatile UCHAR *store = m_StatesInObject.load(std::memory_order_relaxed) != 0 ? m_ObjectStates : m_OwnStates;
    __atomic_store_n(&store[featureId], static_cast<UCHAR>(enabled != 0 ? 1 : 0), __ATOMIC_RELAXED);
}

NTSTATUS BpfFeatureEngine::UpdateFeatureStates(const FeatureUpdateList *list)
{
    if (list == nullptr || (list->Count != 0 && list->Updates == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    LockGuard guard(m_Lock);
    for (ULONG i = 0; i < list->Count; ++i) {
        const FeatureUpdate &update = list->Updates[i];
        if (update.Enabled != 0 && !IsFeatureEnabled(update.FeatureId)) {
            ClearFeatureMaps(update.FeatureId, update.Name);
        }
    }
    const NTSTATUS status = ApplyFeatureUpdates(list, MemoryTransition, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load and attach programs for active features: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfFeatureEngine::ApplyFeatureUpdates(const FeatureUpdateList *list, FeatureTransitionCallback callback,
                                               void *context)
{
    // Programs that need a feature stop seeing it before they go...
    for (ULONG i = 0; i < list->Count; ++i) {
        if (list->Updates[i].Enabled == 0) {
            WriteState(list->Updates[i].FeatureId, 0);
        }
    }
    const volatile UCHAR *current = CurrentStates();
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        const UCHAR state = __atomic_load_n(&current[id], __ATOMIC_RELAXED) != 0 ? 1 : 0;
        m_ShadowStates[id] = state;
        m_PreviousStates[id] = state;
    }
    for (ULONG i = 0; i < list->Count; ++i) {
        const FeatureUpdate &update = list->Updates[i];
        if (update.FeatureId < BPF_FEATURE_COUNT) {
            m_ShadowStates[update.FeatureId] = update.Enabled != 0 ? 1 : 0;
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (IsAttachPrepared()) {
        const NTSTATUS status = ReconcilePrograms(FromStates, m_ShadowStates);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load / unload BPF programs for shadowed features: %!STATUS!",
                     status);
            result = status;
        }
    }
    // ...and new programs are in place before their feature comes on.
    for (ULONG i = 0; i < list->Count; ++i) {
        if (list->Updates[i].Enabled != 0) {
            WriteState(list->Updates[i].FeatureId, 1);
        }
    }
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        callback(id, m_PreviousStates[id] != 0, IsFeatureEnabled(id), context);
    }
    return result;
}

// ---- Reconcile ------------------------------------------------------------------

struct BpfFeatureEngine::BatchContext {
    BpfFeatureEngine *Engine;
    const Job *Jobs;
    ULONG Count;
    std::atomic<ULONG> Next;
    std::atomic<NTSTATUS> Result;
};

bool BpfFeatureEngine::RunOneJob(void *context)
{
    auto *batch = static_cast<BatchContext *>(context);
    const ULONG index = batch->Next.fetch_add(1);
    if (index >= batch->Count) {
        return false;
    }
    const Job &job = batch->Jobs[index];
    IBpfFeatureHost *host = batch->Engine->m_Host;
    const NTSTATUS status = job.Load != 0 ? host->LoadAndAttach(job.Index) : host->DetachAndUnload(job.Index);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to %s for %s: %!STATUS!", job.Load != 0 ? "load" : "unload",
                 host->ProgramName(job.Index), status);
        batch->Result.store(status);
    }
    return true;
}

NTSTATUS BpfFeatureEngine::ReconcilePrograms(bool (*wanted)(ULONG featureId, void *context), void *context)
{
    const ULONG programs = m_Host->ProgramCount();
    Job *jobs = nullptr;
    ULONG count = 0;
    ULONG capacity = 0;
    for (ULONG i = 0; i < programs; ++i) {
        if (!m_Host->IsDynamic(i)) {
            continue;
        }
        const bool load = m_Host->WantsLoaded(i, wanted, context);
        if (load == m_Host->IsLoaded(i) || (!load && IsKeepAllProgramsLoaded())) {
            continue;
        }
        if (count == capacity) {
            const ULONG grown = capacity == 0 ? 16 : capacity * 2;
            auto *larger = static_cast<Job *>(ExAllocatePoolWithTag(kNonPagedPool, sizeof(Job) * grown,
                                                                     QV_TAG_BPF_RECONCILE));
            if (larger == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepare %s entry for %s: %!STATUS!", load ? "load" : "unload",
                         m_Host->ProgramName(i), STATUS_INSUFFICIENT_RESOURCES);
                if (jobs != nullptr) {
                    ExFreePoolWithTag(jobs, QV_TAG_BPF_RECONCILE);
                }
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (jobs != nullptr) {
                std::memcpy(larger, jobs, sizeof(Job) * count);
                ExFreePoolWithTag(jobs, QV_TAG_BPF_RECONCILE);
            }
            jobs = larger;
            capacity = grown;
        }
        jobs[count++] = Job{i, static_cast<UCHAR>(load ? 1 : 0)};
    }
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    BatchContext batch{this, jobs, count, {0}, {STATUS_SUCCESS}};
    RunBatchJobs(ReconcileThreadCount(count, m_CpuCount), RunOneJob, &batch);
    ExFreePoolWithTag(jobs, QV_TAG_BPF_RECONCILE);
    return batch.Result.load();
}

NTSTATUS BpfFeatureEngine::LoadAndAttachAllBpfPrograms()
{
    if (!IsAttachPrepared()) {
        return STATUS_SUCCESS;
    }
    LockGuard guard(m_Lock);
    const NTSTATUS status = ReconcilePrograms(AllFeatures, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load some BPF programs: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfFeatureEngine::SyncBpfProgramsWithFeatures()
{
    if (!IsAttachPrepared()) {
        return STATUS_SUCCESS;
    }
    LockGuard guard(m_Lock);
    const NTSTATUS status = ReconcilePrograms(FromEngine, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sync BPF programs: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfFeatureEngine::UnloadAllPrograms()
{
    LockGuard guard(m_Lock);
    ClearKeepAllProgramsLoaded();
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        WriteState(id, 0);
    }
    const NTSTATUS status = ReconcilePrograms(NoFeature, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unload BPF programs: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BpfFeatureEngine::LoadDefaultFeature(volatile UCHAR *objectStates)
{
    LockGuard guard(m_Lock);
    const FeatureUpdate update{BPF_FEATURE_DEF, "def", 1};
    const FeatureUpdateList list{&update, 1};
    const NTSTATUS status = ApplyFeatureUpdates(&list, NoTransition, nullptr);
    if (NT_SUCCESS(status)) {
        PublishFeatureStates(objectStates);
    }
    return status;
}

void BpfFeatureEngine::PublishFeatureStates(volatile UCHAR *objectStates)
{
    if (m_StatesInObject.load() != 0 || objectStates == nullptr) {
        return;
    }
    for (ULONG id = 0; id < BPF_FEATURE_COUNT; ++id) {
        __atomic_store_n(&objectStates[id], __atomic_load_n(&m_OwnStates[id], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
    m_ObjectStates = objectStates;
    m_StatesInObject.store(1, std::memory_order_release);
}

// ---- Maps and memory iterators ------------------------------------------------

void BpfFeatureEngine::ClearFeatureMaps(ULONG featureId, const char *name)
{
    if (name == nullptr) {
        name = "";
    }
    auto clear = [&](const char *map) {
        const NTSTATUS status = m_Host->ClearMap(map);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear map %s for feature '%s': %!STATUS!", map, name, status);
        }
    };
    auto noneOn = [&](std::initializer_list<ULONG> ids) {
        return std::none_of(ids.begin(), ids.end(), [&](ULONG id) { return IsFeatureEnabled(id); });
    };
    switch (featureId) {
    case BPF_FEATURE_CONTAINER_ESCAPE:
    case BPF_FEATURE_CONTAINER_SUPPORT:
        if (noneOn({BPF_FEATURE_CONTAINER_ESCAPE, BPF_FEATURE_CONTAINER_SUPPORT})) {
            clear("container_inited_map");
            clear("container_ids_map");
        }
        break;
    case BPF_FEATURE_EXEC_ENOEXEC:
        if (!IsFeatureEnabled(BPF_FEATURE_EXEC_ENOEXEC)) {
            clear("exec_enoexec_args_map");
        }
        break;
    case BPF_FEATURE_FLOW:
        clear("flow_args_map");
        break;
    case BPF_FEATURE_K8S_VISIBILITY:
        clear("pod_ids_map");
        break;
    case BPF_FEATURE_KERN_MOD_LOAD:
        clear("kml_args_map");
        break;
    case BPF_FEATURE_NET:
    case BPF_FEATURE_NET_APP_PROTOCOLS:
        if (noneOn({BPF_FEATURE_NET, BPF_FEATURE_NET_APP_PROTOCOLS})) {
            clear("net_args_map");
        }
        break;
    case BPF_FEATURE_PROG_LOAD:
        clear("prog_load_context_map");
        break;
    case BPF_FEATURE_SSH:
        clear("ssh_args_map");
        break;
    case BPF_FEATURE_SURFACE:
        clear("surface_args_map");
        break;
    default:
        break;
    }
    if (featureId >= BPF_FEATURE_FS && featureId <= BPF_FEATURE_FV) {
        bool anyOn = false;
        for (ULONG id = BPF_FEATURE_FS; id <= BPF_FEATURE_FV; ++id) {
            anyOn |= IsFeatureEnabled(id);
        }
        if (!anyOn) {
            clear("fs_args_map");
        }
    }
    if (featureId == BPF_FEATURE_FS_WRITE) {
        // Write tracking starts over whatever the other file features are.
        NTSTATUS status = m_Host->LookupAndDeleteAll("file_written_context");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear file_written_context map for feature '%s': %!STATUS!", name,
                     status);
        }
        status = m_Host->LookupAndDeleteAll("handled_upid_write");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear handled_upid_write map for feature '%s': %!STATUS!", name,
                     status);
        }
        status = m_Host->ClearMapById("aio_req_to_tgid");
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear aio_req_to_tgid map for feature '%s': %!STATUS!", name,
                     status);
        }
    }
}

void BpfFeatureEngine::OnMemoryFeatureTransition(ULONG featureId, bool wasOn, bool isOn)
{
    if (!m_Host->HasMemoryIterators()) {
        return;
    }
    if (!isOn) {
        if (featureId == BPF_FEATURE_MEM_SHLIB && !NT_SUCCESS(m_Host->ClearMap("mem_seen_files"))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear shlib seen files map");
        }
        return;
    }
    UCHAR *runOnce = nullptr;
    switch (featureId) {
    case BPF_FEATURE_MEM_VMA:
        runOnce = &m_RunOnce[0];
        break;
    case BPF_FEATURE_MEM_SHLIB:
        runOnce = &m_RunOnce[1];
        break;
    case BPF_FEATURE_MEM_PI:
        runOnce = &m_RunOnce[2];
        break;
    default:
        return;
    }
    if (wasOn && *runOnce != 0) {
        return;
    }
    *runOnce = 1;
    const NTSTATUS status = m_Host->RunMemoryIterator(featureId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run memvis iterator: feature=%d, %!STATUS!", static_cast<int>(featureId),
                 status);
    }
}

// ---- Clock offset ---------------------------------------------------------------

LONG64 ComputeRealtimeOffsetNs(LONG64 (*readClock)(clockid_t clock, void *context), void *context)
{
    for (;;) {
        const LONG64 first = readClock(CLOCK_REALTIME, context);
        const LONG64 boot = readClock(CLOCK_BOOTTIME, context);
        const LONG64 second = readClock(CLOCK_REALTIME, context);
        if (std::llabs(second - first) <= 999999) {
            return first + (second - first) / 2 - boot;
        }
    }
}

LONG64 ComputeRealtimeOffsetNs() { return ComputeRealtimeOffsetNs(ReadSystemClock, nullptr); }
