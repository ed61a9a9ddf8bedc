#include "bpf/rings/least_used_sorter.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "runtime/base/trace.h"

namespace {
std::atomic<ULONG64> g_Generation{0};
}

ULONG64 LeastUsedRingSorter::NextGeneration()
{
    return g_Generation.fetch_add(1);
}

NTSTATUS LeastUsedRingSorter::Start(IWorkQueue *queue, ULONG ringCount, ULONG64 *sorted, RingUsageFunction usage,
                                    void *context, ULONG periodMs)
{
    if (queue == nullptr || sorted == nullptr || usage == nullptr || ringCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < ringCount; ++i) {
        __atomic_exchange_n(&sorted[i], static_cast<ULONG64>(i), __ATOMIC_SEQ_CST);
    }
    m_Items = new (std::nothrow) RingUsageItem[ringCount];
    if (m_Items == nullptr) {
        return STATUS_NO_MEMORY;
    }
    m_Queue = queue;
    m_RingCount = ringCount;
    m_Sorted = sorted;
    m_Usage = usage;
    m_UsageContext = context;
    m_PeriodMs = periodMs;
    NTSTATUS status = queue->CreateWorkItem(Run, nullptr, this, &m_Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for least used RB periodic work: %!STATUS!", status);
        Stop();
        return status;
    }
    status = queue->ActivateWorkItem(m_Item, m_PeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't activate work item for least used periodic work: %!STATUS!", status);
        Stop();
        return status;
    }
    return STATUS_SUCCESS;
}

void LeastUsedRingSorter::Stop()
{
    if (m_Item != nullptr) {
        m_Queue->DeleteWorkItem(m_Item);
        m_Item = nullptr;
    }
    m_Queue = nullptr;
    delete[] m_Items;
    m_Items = nullptr;
}

NTSTATUS LeastUsedRingSorter::RunOnce()
{
    ULONG count = 0;
    const NTSTATUS status = m_Usage(m_UsageContext, m_Items, m_RingCount, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to fetch usage data for ring buffers: %!STATUS!", status);
        return status;
    }
    std::sort(m_Items, m_Items + count,
              [](const RingUsageItem &a, const RingUsageItem &b) { return a.UnreadBytes < b.UnreadBytes; });
    for (ULONG k = 0; k < count; ++k) {
        __atomic_store_n(&m_Sorted[k], static_cast<ULONG64>(m_Items[k].RingIndex), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&m_Sorted[m_RingCount], NextGeneration(), __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
}

void LeastUsedRingSorter::Run(WORK_ITEM_HANDLE handle, void *context)
{
    auto *sorter = static_cast<LeastUsedRingSorter *>(context);
    sorter->RunOnce();
    const NTSTATUS status = sorter->m_Queue->ActivateWorkItem(handle, sorter->m_PeriodMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate work item for sort periodic work:: %!STATUS!", status);
    }
}
