#include "bpf/rings/dropped_exits.h"

#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/trace.h"

ULONG ComputeDroppedExitDelay(const DroppedExitPass &pass)
{
    if (pass.Seen == 0) {
        return DROPPED_EXIT_MAX_DELAY_MS;
    }
    ULONG64 delay = DROPPED_EXIT_MAX_DELAY_MS / pass.Seen;
    if (pass.Pending) {
        delay += static_cast<ULONG>(pass.MinDistance);
    }
    return static_cast<ULONG>(std::clamp<ULONG64>(delay, DROPPED_EXIT_MIN_DELAY_MS, DROPPED_EXIT_MAX_DELAY_MS));
}

ULONG64 RingNumberShortfall(ULONG64 consumed, ULONG64 seqno)
{
    const ULONG64 ahead = (seqno - consumed) & UPID_INFO_RB_SEQNO_MASK;
    return ahead < (1ull << (UPID_INFO_RB_SEQNO_BITS - 1)) ? ahead : 0;
}

namespace {

NTSTATUS StatusOfErrno(int error)
{
    return error == ENOMEM ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL;
}

} // namespace

NTSTATUS ProcessDroppedExits(int mapFd, const DroppedExitRings &rings, DroppedExitHandler handler, void *context,
                             DroppedExitPass *pass)
{
    *pass = {};
    std::vector<ULONG64> keys(DROPPED_EXIT_BATCH);
    std::vector<dropped_exit_entry> values(DROPPED_EXIT_BATCH);
    std::vector<ULONG64> settled;
    settled.reserve(DROPPED_EXIT_BATCH);
    ULONG64 cursor = 0;
    bool first = true;
    bool atEnd = false;
    while (!atEnd) {
        __u32 count = DROPPED_EXIT_BATCH;
        const int result = bpf_map_lookup_batch(mapFd, first ? nullptr : &cursor, &cursor, keys.data(),
                                                values.data(), &count, nullptr);
        const int error = result < 0 ? errno : 0;
        if (result < 0 && error != ENOENT) {
            const NTSTATUS status = StatusOfErrno(error);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve exit drops from map: %!STATUS!", status);
            return status;
        }
        atEnd = result < 0 || count == 0;
        first = false;
        // Asked only now: an entry of this batch was written after every
        // record that came before its exit had been reserved.
        const ULONG64 idle = count != 0 && rings.IdleRings != nullptr ? rings.IdleRings(rings.IdleContext) : 0;
        settled.clear();
        for (__u32 i = 0; i < count; ++i) {
            const dropped_exit_entry &entry = values[i];
            ++pass->Seen;
            const ULONG index = static_cast<ULONG>((entry.info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK);
            const ULONG64 seqno = entry.info & UPID_INFO_RB_SEQNO_MASK;
            if (index < rings.RingCount) {
                const ULONG64 consumed = __atomic_load_n(&rings.ConsumerSeqnos[index], __ATOMIC_RELAXED);
                const bool drained = index < 64 && ((idle >> index) & 1) != 0;
                const ULONG64 distance = RingNumberShortfall(consumed, seqno);
                if (distance != 0 && !drained) {
                    pass->MinDistance = pass->Pending ? std::min(pass->MinDistance, distance) : distance;
                    pass->Pending = true;
                    continue;
                }
            }
            const DroppedExitRecord record{entry.pid, entry.flags, keys[i], entry.leader, entry.end_time_real_ns};
            NTSTATUS status = STATUS_INTERNAL_ERROR;
            if (handler != nullptr) {
                status = handler(&record, context);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Dropped exit handler is not registered");
            }
            if (NT_SUCCESS(status)) {
                ++pass->Recovered;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process dropped exit for upid %lu: %!STATUS!", keys[i], status);
            }
            settled.push_back(keys[i]);
        }
        if (!settled.empty()) {
            __u32 deleted = static_cast<__u32>(settled.size());
            const int removed = bpf_map_delete_batch(mapFd, settled.data(), &deleted, nullptr);
            if (removed < 0 || deleted != settled.size()) {
                const NTSTATUS status = removed < 0 ? StatusOfErrno(errno) : STATUS_UNSUCCESSFUL;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete dropped exit entries: %!STATUS!", status);
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DroppedExitWork::Register(IWorkQueue *queue, int mapFd, const DroppedExitRings &rings,
                                   DroppedExitHandler handler, void *context)
{
    if (m_Handler != nullptr) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    if (handler == nullptr || context == nullptr || queue == nullptr || rings.ConsumerSeqnos == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = queue->CreateWorkItem(Run, nullptr, this, &m_Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for BPF periodic drop processing: %!STATUS!", status);
        return status;
    }
    m_Queue = queue;
    m_MapFd = mapFd;
    m_Rings = rings;
    m_Handler = handler;
    m_Context = context;
    status = queue->ActivateWorkItem(m_Item, DROPPED_EXIT_MAX_DELAY_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for BPF periodic drop processing: %!STATUS!", status);
    }
    return status;
}

void DroppedExitWork::Unregister()
{
    if (m_Item != nullptr) {
        m_Queue->DeleteWorkItem(m_Item);
        m_Item = nullptr;
    }
    m_Queue = nullptr;
    m_Handler = nullptr;
    m_Context = nullptr;
}

ULONG DroppedExitWork::RunOnce()
{
    DroppedExitPass pass{};
    ProcessDroppedExits(m_MapFd, m_Rings, m_Handler, m_Context, &pass);
    m_Recovered.fetch_add(pass.Recovered);
    return ComputeDroppedExitDelay(pass);
}

void DroppedExitWork::Run(WORK_ITEM_HANDLE handle, void *context)
{
    auto *work = static_cast<DroppedExitWork *>(context);
    const ULONG delay = work->RunOnce();
    const NTSTATUS status = work->m_Queue->ActivateWorkItem(handle, delay);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for BPF process drops work: %!STATUS!", status);
    }
}
