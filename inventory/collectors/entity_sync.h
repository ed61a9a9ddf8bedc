#pragma once
// The end of a run: the collected entities go to the entity state store of
// the run's source (only those that changed), the store learns the scan's
// outcome, and the scan's error log is handed over.

#include <optional>

#include "inventory/interpreter/interpreter.h"

class IEventBus;
class IObject;
class RwLock;

namespace VCI {

// The committed-batch record of a source: its BatchId, the host-state hash
// of the batch before it and its own (empty: absent). A dispatch also keeps
// here the modified hashes it sends, so that its commit persists exactly
// what went out even when a scan changed the store meanwhile.
struct HostStateBatchRecord {
    ULONG64 BatchId = 0;
    ByteVector PreviousHash = MakeByteVector();
    ByteVector Hash = MakeByteVector();
    std::vector<std::pair<ULONG64, ByteVector>> SentHashes;
};

inline constexpr NTSTATUS STATUS_VCI_STORE_NOT_READY = QV_NTSTATUS(0xC000A003);

// The store of one source's entities and their change hashes (built by the
// inventory actors).
class IEntityStateStore {
public:
    virtual bool IsInitialized() = 0;
    virtual NTSTATUS InitializeKeys(const VciVector<ULONG64> &ids) = 0;
    // Takes the collection over (the reference becomes empty) and records
    // its hash when it changed.
    virtual NTSTATUS AddOrUpdate(ULONG64 id, std::unique_ptr<IEntityCollection> &collection) = 0;
    // 0xC0000034 when none is stored; the store keeps what it returns.
    virtual NTSTATUS GetEntity(ULONG64 id, const IEntityCollection **collection) = 0;
    virtual NTSTATUS GetAllKeys(VciVector<ULONG64> &ids) = 0;
    virtual RwLock &GetLock() = 0;
    virtual void SetScanStatus(ULONG status) = 0;
    virtual void SetRulesetNumber(ULONG number) = 0;
    virtual void ConsumeEvaluationLog(const LogStream &log) = 0;
    virtual std::optional<ULONG64> GetPendingRequest() = 0;
    virtual void SetScanDuration(ULONG64 duration100ns) = 0;
    // The host-state side (the sync and the scan owners: a source switched
    // off forgets its entities and hashes; the version of the owner's
    // channel file; a policy file's context data). A store that has none
    // answers STATUS_NOT_IMPLEMENTED and a set transaction flag.
    virtual NTSTATUS RemoveEntity(ULONG64) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS GetModifiedKeys(VciVector<ULONG64> &) { return STATUS_NOT_IMPLEMENTED; }
    virtual bool GetTransactionFlag() { return true; }
    virtual NTSTATUS StartTransaction(IEventBus *) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS CommitTransaction(IEventBus *) { return STATUS_NOT_IMPLEMENTED; }
    virtual void Clear() {}
    virtual void SetContextData(const ByteVector &) {}
    virtual ULONG GetScanResult() { return 1; }
    virtual void SetChannelVersion(ULONG) {}
    virtual void GetContextData(ByteVector &data) { data.clear(); }
    virtual ULONG GetChannelVersion() { return 0; }
    virtual ULONG GetRulesetVersion() { return 0; }
    virtual void TakeEvaluationLog(VciWString &log) { log.clear(); }
    // The last committed batch (BatchId, hash), loaded once from the model.
    virtual std::optional<HostStateBatchRecord> QueryBatchId() { return std::nullopt; }
    virtual NTSTATUS PrepareCurrentBatchContext(HostStateBatchRecord &) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS Commit(HostStateBatchRecord &, IEventBus *) { return STATUS_NOT_IMPLEMENTED; }
    virtual void SetDeferredCloudRef(ULONG64) {}
    virtual std::optional<ULONG64> GetScanDuration() { return std::nullopt; }
    virtual ULONG GetVciSource() { return 0; }
    // The component behind the store, for its reference count (none: null).
    virtual IObject *GetStoreObject() { return nullptr; }

protected:
    ~IEntityStateStore() = default;
};

// Hands out the store of a source for the time of one call.
class IEntityStateStores {
public:
    virtual NTSTATUS OpenStore(ULONG sourceId, IEntityStateStore **store) = 0;
    virtual void CloseStore(IEntityStateStore *store) = 0;

protected:
    ~IEntityStateStores() = default;
};

// The results hook of one run; made just before the run, whose start time
// it takes.
class EntityStateSync final : public IInterpreterResults {
public:
    EntityStateSync(IEntityStateStores &stores, ULONG rulesetNumber);

    NTSTATUS SyncEntityStates(Interpreter &interpreter) override;
    NTSTATUS PublishErrorLog(ULONG sourceId, const LogStream &log) override;

    // Set only by a successful sync: 0 changed, 1 first scan, 3 a cloud
    // request waits; none means the trigger carries 4.
    std::optional<ULONG> BatchType() const { return m_BatchType; }

private:
    NTSTATUS SyncLocked(Interpreter &interpreter, IEntityStateStore &store, std::optional<ULONG> &batchType);

    IEntityStateStores &m_Stores;
    ULONG m_RulesetNumber;
    ULONG64 m_StartTime;
    std::optional<ULONG> m_BatchType;
};

} // namespace VCI
