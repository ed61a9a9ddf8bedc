#include "bpf/rings/reserve_work.h"

#include <algorithm>

#include "bpf/rings/ring_poller.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/trace.h"

NTSTATUS ReadRingTotals(const telemetry *counters, ULONG64 consumed, RingTotals *totals)
{
    if (counters == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    RingTotals t{};
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        t.Sent += __atomic_load_n(&counters->sent[kind], __ATOMIC_RELAXED);
        t.Dropped += __atomic_load_n(&counters->drops[kind], __ATOMIC_RELAXED);
    }
    t.ExecExitSent = __atomic_load_n(&counters->sent[SARNEL_MSG_EXEC], __ATOMIC_RELAXED) +
                     __atomic_load_n(&counters->sent[SARNEL_MSG_EXIT], __ATOMIC_RELAXED);
    t.ExecExitDropped = __atomic_load_n(&counters->drops[SARNEL_MSG_EXEC], __ATOMIC_RELAXED) +
                        __atomic_load_n(&counters->drops[SARNEL_MSG_EXIT], __ATOMIC_RELAXED);
    t.Consumed = consumed;
    *totals = t;
    return STATUS_SUCCESS;
}

NTSTATUS RingTotalsSource::Read(void *source, RingTotals *totals)
{
    const auto *self = static_cast<const RingTotalsSource *>(source);
    if (self->Counters == nullptr || self->Pollers == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return ReadRingTotals(self->Counters, self->Pollers->Delivered(), totals);
}

ULONG64 ComputeExecExitReserve(const RingTotals &previous, const RingTotals &current, ULONG ringCount,
                               ULONG ringSize)
{
    const ULONG64 n = std::max<ULONG>(ringCount, 1);
    const auto share = [n](ULONG64 messages) { return messages * EXEC_EXIT_MESSAGE_BYTES / n; };
    const ULONG64 sent = current.Sent - previous.Sent;
    const ULONG64 consumed = current.Consumed - previous.Consumed;
    ULONG64 reserve = 0;
    if (consumed < sent) {
        reserve = share(current.ExecExitSent - previous.ExecExitSent);
    } else if (current.ExecExitDropped != previous.ExecExitDropped) {
        reserve = share(current.ExecExitDropped - previous.ExecExitDropped);
    } else if (current.Dropped != previous.Dropped) {
        reserve = share(current.ExecExitSent - previous.ExecExitSent);
    }
    return std::min<ULONG64>(reserve, ringSize);
}

NTSTATUS ReserveRingWork::Start(IWorkQueue *queue, ULONG64 *cell, RingTotalsFunction totals, void *context,
                                ULONG ringCount, ULONG ringSize, ULONG periodMs)
{
    if (queue == nullptr || cell == nullptr || totals == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Queue = queue;
    m_Cell = cell;
    m_Totals = totals;
    m_TotalsContext = context;
    m_RingCount = ringCount;
    m_RingSize = ringSize;
    m_PeriodMs = periodMs;
    m_Previous = {};
    NTSTATUS status = queue->CreateWorkItem(Run, nullptr, this, &m_Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for reserve RB periodic work: %!STATUS!", status);
        m_Queue = nullptr;
        return status;
    }
    status = queue->ActivateWorkItem(m_Item, m_PeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't activate work item for reserve RB periodic work: %!STATUS!", status);
        Stop();
        return status;
    }
    return STATUS_SUCCESS;
}

void ReserveRingWork::Stop()
{
    if (m_Item != nullptr) {
        m_Queue->DeleteWorkItem(m_Item);
        m_Item = nullptr;
    }
    m_Queue = nullptr;
}

ULONG64 ReserveRingWork::RunOnce()
{
    RingTotals current{};
    ULONG64 reserve = 0;
    const NTSTATUS status = m_Totals(m_TotalsContext, &current);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to refresh ringbuffer counters %!STATUS!", status);
    } else {
        reserve = ComputeExecExitReserve(m_Previous, current, m_RingCount, m_RingSize);
        m_Previous = current;
    }
    __atomic_store_n(m_Cell, reserve, __ATOMIC_RELAXED);
    return reserve;
}

void ReserveRingWork::Run(WORK_ITEM_HANDLE handle, void *context)
{
    auto *work = static_cast<ReserveRingWork *>(context);
    work->RunOnce();
    const NTSTATUS status = work->m_Queue->ActivateWorkItem(handle, work->m_PeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for periodic work:: %!STATUS!", status);
    }
}
