// The composition storage's expiry sweep on the passive work queue, the
// clean that empties it, and the lookups and counts under the storage lock
// held shared.
#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_storage.h"

#include <algorithm>

#include "detect/rules/darozazozu_storage_internal.h"
#include "detect/rules/darozazozu_trie.h"

// ---- Sweep, clean and lookups -------------------------------------------------------------------

NTSTATUS DarozazozuStorage::Sweep()
{
    const ULONG64 now = Now();
    if (!IsCompositionEnabled()) {
        return Disabled();
    }
    m_Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<Node *> emptied;
    for (Node *leaf = m_Leaves->m_First; leaf != nullptr; leaf = leaf->m_LeafNext) {
        for (auto it = leaf->m_Data.begin(); it != leaf->m_Data.end() && NT_SUCCESS(status);) {
            std::vector<DzCompositionData> kept;
            for (DzCompositionData &entry : it->second) {
                if (static_cast<LONG64>(entry.m_Expiry) > static_cast<LONG64>(now) || !NT_SUCCESS(status)) {
                    kept.push_back(entry);
                    continue;
                }
                AdjustStoredCount(-1);
                if (entry.m_ExpiryBehavior == 0xFFFF) {
                    ReleaseCollection(entry.m_Collection);
                    continue;
                }
                DzWorkItem item{DzWorkRunBehavior, entry.m_ExpiryBehavior, 0, entry.m_Collection, nullptr, 0};
                status = PushDeferredWork(&item);
                if (!NT_SUCCESS(status)) {
                    LogStatus("Could not ApplyAll iterateInner: %!STATUS!", status);
                }
            }
            it->second = std::move(kept);
            if (it->second.empty()) {
                ReferencedSizedBuffer *id = it->first;
                it = leaf->m_Data.erase(it);
                ReferencedSizedBuffer::Release(id);
            } else {
                ++it;
            }
        }
        if (leaf->m_Data.empty()) {
            emptied.push_back(leaf);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    m_Sweeping = true;
    for (Node *leaf : emptied) {
        m_Leaves->erase(leaf);
        DzRallyKey *remembered = leaf->m_Key;
        if (remembered == nullptr) {
            continue;
        }
        DzRallyKey::AddRef(remembered);
        const NTSTATUS pruned = Prune(remembered);
        DzRallyKey::Release(remembered);
        if (!NT_SUCCESS(pruned)) {
            LogStatus("Could not remove from top-level map: %!STATUS!", pruned);
            status = pruned;
            break;
        }
    }
    m_Sweeping = false;
    while (m_FreeNodes.size() > 256) {
        FreeNode(m_FreeNodes.back());
        m_FreeNodes.pop_back();
    }
    for (auto it = m_Retries->begin(); it != m_Retries->end();) {
        std::vector<Retry> kept;
        for (Retry &retry : it->second) {
            if (retry.m_Expiry > now) {
                kept.push_back(retry);
            } else {
                ReleaseCollection(retry.m_Collection);
                if (retry.m_Interface != nullptr) {
                    retry.m_Interface->Release();
                }
            }
        }
        it->second = std::move(kept);
        if (it->second.empty()) {
            ReferencedSizedBuffer *id = it->first;
            it = m_Retries->erase(it);
            ReferencedSizedBuffer::Release(id);
        } else {
            ++it;
        }
    }
    m_Lock.ReleaseExclusive();
    return status;
}

void DarozazozuStorage::CleanupLoopCallback(WORK_ITEM_HANDLE handle, void *context)
{
    auto *storage = static_cast<DarozazozuStorage *>(context);
    if (storage == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad storage layer pointer");
        return;
    }
    if (!NT_SUCCESS(storage->Sweep())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cleanup failed");
    }
    const NTSTATUS status = storage->m_CleanupThread->ActivateWorkItem(handle, storage->m_PeriodMs);
    if (!NT_SUCCESS(status)) {
        LogStatus("Cannot activate cleanup work item: %!STATUS!", status);
    }
}

NTSTATUS DarozazozuStorage::Cleanup()
{
    if (m_CleanupThread != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return Sweep();
}

NTSTATUS DarozazozuStorage::Clean()
{
    m_Lock.AcquireExclusive();
    if (m_Root == nullptr || m_Leaves == nullptr || m_Retries == nullptr) {
        m_Lock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempting to clean uninitialized storage");
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    m_Root->m_Children.ForEach([this](auto &slot) {
        DestroyNode(slot.Node);
        CC_ELEMENT column = slot.Element;
        ReleaseColumn(&column);
    });
    m_Root->m_Children.Clear();
    SetStoredCount(0);
    m_Leaves->clear();
    ClearRetries();
    m_Lock.ReleaseExclusive();
    DrainDeferredWork();
    return STATUS_SUCCESS;
}

bool DarozazozuStorage::Contains(DzRallyKey *key, ReferencedSizedBuffer *compId)
{
    if (!NT_SUCCESS(CheckKey(key, 0))) {
        return false;
    }
    m_Lock.AcquireShared();
    NTSTATUS status = STATUS_SUCCESS;
    Node *node = Walk(key, &status);
    const bool found = node != nullptr && node->m_Data.count(compId) != 0;
    m_Lock.ReleaseShared();
    return found;
}

NTSTATUS DarozazozuStorage::GetData(DzRallyKey *key, ReferencedSizedBuffer *compId,
                                    std::vector<DzCompositionData> *entries)
{
    m_Lock.AcquireShared();
    NTSTATUS status = STATUS_SUCCESS;
    Node *node = key != nullptr && key->m_Count != 0 ? Walk(key, &status) : nullptr;
    const auto found = node != nullptr ? node->m_Data.find(compId) : decltype(node->m_Data.end()){};
    if (node == nullptr || found == node->m_Data.end()) {
        m_Lock.ReleaseShared();
        return STATUS_NOT_FOUND;
    }
    *entries = found->second;
    for (DzCompositionData &d : *entries) {
        if (d.m_Collection != nullptr) {
            d.m_Collection->AddRef();
        }
    }
    m_Lock.ReleaseShared();
    return STATUS_SUCCESS;
}

void DarozazozuStorage::ReleaseEntries(std::vector<DzCompositionData> *entries) { ReleaseData(entries); }

ULONG64 DarozazozuStorage::TrieNodeCount()
{
    m_Lock.AcquireShared();
    ULONG64 count = 0;
    std::vector<const Node *> pending{m_Root};
    while (!pending.empty()) {
        const Node *node = pending.back();
        pending.pop_back();
        node->m_Children.ForEach([&](const auto &slot) {
            ++count;
            pending.push_back(slot.Node);
        });
    }
    m_Lock.ReleaseShared();
    return count;
}

ULONG64 DarozazozuStorage::LeafCount()
{
    // Emptied nodes kept for reuse may still be linked.
    m_Lock.AcquireShared();
    ULONG64 count = 0;
    for (const Node *leaf = m_Leaves->m_First; leaf != nullptr; leaf = leaf->m_LeafNext) {
        count += leaf->m_Data.empty() ? 0 : 1;
    }
    m_Lock.ReleaseShared();
    return count;
}

ULONG64 DarozazozuStorage::RetryCount(ReferencedSizedBuffer *compId)
{
    m_Lock.AcquireShared();
    const auto found = m_Retries->find(compId);
    const ULONG64 count = found == m_Retries->end() ? 0 : found->second.size();
    m_Lock.ReleaseShared();
    return count;
}
