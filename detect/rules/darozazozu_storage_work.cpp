// The composition storage's queued work: compose requests kept for a retry
// by composition id, and the LIFO deferred-work queue with its own lock,
// taken after the storage lock, never before it.
#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_storage.h"

#include <cstring>

#include "detect/rules/darozazozu_storage_internal.h"
#include "runtime/base/pool.h"

// ---- Retries ---------------------------------------------------------------------------------

NTSTATUS DarozazozuStorage::StoreRetry(const DzComposeRequest *request)
{
    if (request->m_RetryWindow <= 0) {
        return STATUS_SUCCESS;
    }
    auto found = m_Retries->find(request->m_CompId);
    if (found == m_Retries->end()) {
        ReferencedSizedBuffer::AddRef(request->m_CompId);
        found = m_Retries->emplace(request->m_CompId, std::vector<Retry>{}).first;
    }
    if (request->m_Incoming != nullptr) {
        request->m_Incoming->AddRef();
    }
    if (request->m_IncomingInterface != nullptr) {
        request->m_IncomingInterface->AddRef();
    }
    found->second.push_back(Retry{request->m_ComposerIndex,
                                  request->m_Now + static_cast<ULONG64>(request->m_RetryWindow), request->m_Incoming,
                                  request->m_IncomingInterface});
    return STATUS_SUCCESS;
}

NTSTATUS DarozazozuStorage::TriggerRetries(ReferencedSizedBuffer *compId, ULONG64 owner)
{
    if (m_Retries->empty()) {
        return STATUS_SUCCESS;
    }
    const auto found = m_Retries->find(compId);
    if (found == m_Retries->end()) {
        return STATUS_SUCCESS;
    }
    for (const Retry &retry : found->second) {
        if (Now() >= retry.m_Expiry) {
            continue;
        }
        if (retry.m_Collection != nullptr) {
            retry.m_Collection->AddRef();
        }
        if (retry.m_Interface != nullptr) {
            retry.m_Interface->AddRef();
        }
        DzWorkItem item{DzWorkComposeRetry, retry.m_ComposerIndex, retry.m_Expiry,
                        retry.m_Collection, retry.m_Interface,     owner};
        const NTSTATUS status = PushDeferredWork(&item);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to push composition retry onto deferred work queue: %!STATUS!", status);
            return status;
        }
    }
    ReferencedSizedBuffer *id = found->first;
    for (Retry &retry : found->second) {
        ReleaseCollection(retry.m_Collection);
        if (retry.m_Interface != nullptr) {
            retry.m_Interface->Release();
        }
    }
    m_Retries->erase(found);
    ReferencedSizedBuffer::Release(id);
    return STATUS_SUCCESS;
}

void DarozazozuStorage::ClearRetries()
{
    if (m_Retries == nullptr) {
        return;
    }
    for (auto &[id, retries] : *m_Retries) {
        for (Retry &retry : retries) {
            ReleaseCollection(retry.m_Collection);
            if (retry.m_Interface != nullptr) {
                retry.m_Interface->Release();
            }
        }
        ReferencedSizedBuffer::Release(id);
    }
    m_Retries->clear();
}

// ---- Deferred work ----------------------------------------------------------------------------

void DarozazozuStorage::ReleaseItem(DzWorkItem *item)
{
    ReleaseCollection(item->m_Collection);
    if (item->m_Interface != nullptr) {
        item->m_Interface->Release();
    }
    item->m_Collection = nullptr;
    item->m_Interface = nullptr;
}

NTSTATUS DarozazozuStorage::PushDeferredWork(DzWorkItem *item)
{
    if (!IsCompositionEnabled()) {
        ReleaseItem(item);
        return Disabled();
    }
    if (m_WorkCount.load() >= m_Limit) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Darozazozu storage Deferred Work queue has reached its limit: %llu",
                 static_cast<ULL>(m_Limit));
        ReleaseItem(item);
        return STATUS_QUOTA_EXCEEDED;
    }
    const ULONG tag = item->m_Type == DzWorkComposeRetry ? QV_TAG_DZ_WORK_RETRY : QV_TAG_DZ_WORK_BEHAVIOR;
    auto *node = static_cast<WorkNode *>(ExAllocatePoolWithTag(1, sizeof(WorkNode), tag));
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for WORK_ITEM");
        ReleaseItem(item);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->m_Item = *item;
    *item = DzWorkItem{};
    m_WorkLock.AcquireExclusive();
    node->m_Next = m_DeferredWork;
    m_DeferredWork = node;
    m_WorkCount.fetch_add(1);
    m_WorkLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS DarozazozuStorage::PopDeferredWork(ULONG64 owner, DzWorkItem *item)
{
    m_WorkLock.AcquireExclusive();
    WorkNode **link = &m_DeferredWork;
    while (*link != nullptr && (*link)->m_Item.m_Owner != owner && (*link)->m_Item.m_Owner != 0) {
        link = &(*link)->m_Next;
    }
    WorkNode *node = *link;
    if (node == nullptr) {
        m_WorkLock.ReleaseExclusive();
        return STATUS_NOT_FOUND;
    }
    *link = node->m_Next;
    m_WorkCount.fetch_sub(1);
    m_WorkLock.ReleaseExclusive();
    ReleaseItem(item);
    *item = node->m_Item;
    ExFreePoolWithTag(node, item->m_Type == DzWorkComposeRetry ? QV_TAG_DZ_WORK_RETRY : QV_TAG_DZ_WORK_BEHAVIOR);
    return STATUS_SUCCESS;
}

void DarozazozuStorage::DiscardDeferredWork(ULONG64 owner)
{
    if (owner == 0) {
        return;
    }
    for (;;) {
        m_WorkLock.AcquireExclusive();
        WorkNode **link = &m_DeferredWork;
        while (*link != nullptr && (*link)->m_Item.m_Owner != owner) {
            link = &(*link)->m_Next;
        }
        WorkNode *node = *link;
        if (node != nullptr) {
            *link = node->m_Next;
            m_WorkCount.fetch_sub(1);
        }
        m_WorkLock.ReleaseExclusive();
        if (node == nullptr) {
            return;
        }
        ReleaseItem(&node->m_Item);
        ExFreePoolWithTag(node,
                          node->m_Item.m_Type == DzWorkComposeRetry ? QV_TAG_DZ_WORK_RETRY : QV_TAG_DZ_WORK_BEHAVIOR);
    }
}

void DarozazozuStorage::DrainDeferredWork()
{
    m_WorkLock.AcquireExclusive();
    WorkNode *list = m_DeferredWork;
    m_DeferredWork = nullptr;
    m_WorkCount = 0;
    m_WorkLock.ReleaseExclusive();
    while (list != nullptr) {
        WorkNode *next = list->m_Next;
        ReleaseItem(&list->m_Item);
        ExFreePoolWithTag(list,
                          list->m_Item.m_Type == DzWorkComposeRetry ? QV_TAG_DZ_WORK_RETRY : QV_TAG_DZ_WORK_BEHAVIOR);
        list = next;
    }
}

ULONG64 DarozazozuStorage::GetDeferredWorkCapacity()
{
    const ULONG64 count = m_WorkCount.load();
    if (count <= DZ_DEFERRED_WORK_PAGE) {
        return DZ_DEFERRED_WORK_PAGE - count;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "m_DeferredWork size is over a page (PAGE_SIZE)");
    return 0;
}
