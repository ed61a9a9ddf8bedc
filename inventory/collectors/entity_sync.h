#pragma once
// The end of a run: the collected entities go to the entity state store of
// the run's source (only those that changed), the store learns the scan's
// outcome, and the scan's error log is handed over.

#include <optional>

#include "inventory/interpreter/interpreter.h"

class RwLock;

namespace VCI {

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
    // The scan owners': a source switched off forgets its entities and
    // hashes; the version of the owner's channel file; the context data of
    // a policy file, taken over.
    virtual void Clear() = 0;
    virtual void SetChannelVersion(ULONG version) = 0;
    virtual void SetContextData(ByteVector &&data) = 0;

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
