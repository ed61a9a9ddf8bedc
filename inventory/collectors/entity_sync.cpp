#define QV_TRACE_FACILITY 3
#include "inventory/collectors/entity_sync.h"

#include <time.h>

#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"

namespace VCI {
namespace {

ULONG64 Now100ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100;
}

} // namespace

EntityStateSync::EntityStateSync(IEntityStateStores &stores, ULONG rulesetNumber)
    : m_Stores(stores), m_RulesetNumber(rulesetNumber), m_StartTime(Now100ns())
{
}

NTSTATUS EntityStateSync::SyncLocked(Interpreter &interpreter, IEntityStateStore &store,
                                     std::optional<ULONG> &batchType)
{
    const ULONG64 now = Now100ns();
    if (now >= m_StartTime) {
        store.SetScanDuration(now - m_StartTime);
    }
    auto &entities = interpreter.Core().m_Collectors.Entities;
    bool initialisedHere = false;
    if (!store.IsInitialized()) {
        VciVector<ULONG64> ids{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        ids.reserve(entities.size());
        for (const auto &entry : entities) {
            ids.push_back(entry.first);
        }
        const NTSTATUS status = store.InitializeKeys(ids);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not init key list: %!STATUS!", status);
            return status;
        }
        initialisedHere = true;
    }
    NTSTATUS result = STATUS_SUCCESS;
    bool changed = false;
    for (auto &entry : entities) {
        if (!entry.second) {
            continue; // handed over already, or finished without a kind
        }
        const IEntityCollection *stored = nullptr;
        NTSTATUS status = store.GetEntity(entry.first, &stored);
        if (NT_SUCCESS(status) && stored != nullptr && stored->Equals(*entry.second)) {
            continue;
        }
        if (NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = store.AddOrUpdate(entry.first, entry.second);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error calling AddOrUpdate(): %!STATUS!", status);
                result = status;
                break;
            }
            changed = true;
            result = status;
            continue;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error retrieving entity: %!STATUS!", status);
        result = status;
        break;
    }
    // A failed loop wins over the key read that follows it: the scan is
    // not recorded as done and no batch goes out.
    if (!NT_SUCCESS(result)) {
        return result;
    }
    store.SetRulesetNumber(m_RulesetNumber);
    store.SetScanStatus(0);
    if (!initialisedHere) {
        if (changed) {
            batchType = 0;
        }
        return result;
    }
    VciVector<ULONG64> keys{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    const NTSTATUS status = store.GetAllKeys(keys);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EntityStateStore GetAllKeys failed: %!STATUS!", status);
        return status;
    }
    if (store.GetPendingRequest().has_value()) {
        batchType = 3;
    } else if (!keys.empty()) {
        batchType = 1;
    }
    return status;
}

NTSTATUS EntityStateSync::SyncEntityStates(Interpreter &interpreter)
{
    IEntityStateStore *store = nullptr;
    NTSTATUS status = m_Stores.OpenStore(interpreter.SourceId(), &store);
    if (!NT_SUCCESS(status) || store == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create instance of entity store: %!STATUS!", status);
        return status;
    }
    std::optional<ULONG> batchType;
    store->GetLock().AcquireExclusive();
    try {
        status = SyncLocked(interpreter, *store, batchType);
    } catch (...) {
        status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled exception building entity list: %!STATUS!", status);
        batchType.reset();
    }
    store->GetLock().ReleaseExclusive();
    if (NT_SUCCESS(status) && batchType) {
        m_BatchType = batchType;
    }
    m_Stores.CloseStore(store);
    return status;
}

NTSTATUS EntityStateSync::PublishErrorLog(ULONG sourceId, const LogStream &log)
{
    IEntityStateStore *store = nullptr;
    NTSTATUS status = m_Stores.OpenStore(sourceId, &store);
    if (!NT_SUCCESS(status) || store == nullptr) {
        return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
    }
    store->ConsumeEvaluationLog(log);
    m_Stores.CloseStore(store);
    return STATUS_SUCCESS;
}

} // namespace VCI
