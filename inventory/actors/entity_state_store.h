#pragma once
// EntityStateStore: the host state of one inventory source between its scans
// and the host-state sync. It keeps the latest scan's entity collections, the
// change hash of each entity as the situational model holds it (persisted)
// and as it changed since (modified), the last scan's status and the last
// committed batch. It never writes a file: it persists by throwing events
// that the situational model records, and reads back through three of the
// model's queries whose ids its configuration gives.
//
// One process-wide instance per source class. Every public operation takes
// the store's own state lock once and never throws an event while holding
// it; GetLock's lock is the callers' and only orders their call sequences.

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/configurable.h"
#include "core/event_components.h"
#include "inventory/actors/entity_state_stores.h"
#include "inventory/actors/scan_error_log.h"
#include "runtime/sync/locks.h"

class IResultSet;
class ISituationalModel;

namespace VCI {

inline constexpr ULONG CLID_EntityStateStoreSource0 = 0x4000460;
inline constexpr ULONG CLID_EntityStateStoreSource1 = 0x40004D5;
inline constexpr ULONG CLID_EntityStateStoreSource2 = 0x4000515;

inline constexpr NTSTATUS STATUS_VCI_STORE_REPORT = QV_NTSTATUS(0xE0120043);

// The configuration record: u32 version (2), u16 count (3), then the 8-byte
// address of count u16 query ids (entity hash, batch record, transaction
// flag; 0 = not configured).
inline constexpr SIZE_T kEntityStateStoreConfigSize = 14;
inline constexpr ULONG kEntityStateStoreConfigVersion = 2;
inline constexpr USHORT kEntityStateStoreQueryCount = 3;

struct EntityStateStoreQueryIds {
    USHORT HashStore = 0;
    USHORT Batch = 0;
    USHORT TransactionInProgress = 0;
};

// Checks a configuration record and reads its ids; the status and message
// of the refusal otherwise (the ids are then untouched).
NTSTATUS ParseEntityStateStoreConfig(const void *config, SIZE_T size, EntityStateStoreQueryIds &ids, ULONG &version);

// The host-state hash input of one entity: the id (8 bytes, little-endian)
// and its 16-byte change hash, in ascending id order.
struct HostStateHashInput {
    ULONG64 Id;
    const ByteVector *Hash;
};

// Where the crash test pauses a transaction: after StartTransaction (1),
// after each entity hash event (2), after the batch record (3), after
// CommitTransaction (4). Null (the default) in the sensor.
using TransactionStepHook = void (*)(ULONG step);
void SetTransactionStepHookForTest(TransactionStepHook hook);

class EntityStateStore : public ObjectBase,
                         public IEventReceiver,
                         public IConfigurable,
                         public IInterfaceReceiver,
                         public ISingletonComponent,
                         public IEntityStateStore {
public:
    EntityStateStore(ComponentContext *context, ULONG classId);
    ~EntityStateStore() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return m_Context; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // InitializeLock.
    NTSTATUS Initialize() { return InitializeLock(); }
    NTSTATUS InitializeLock();

    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // Only the situational model's query interface (0x800003ED, 2001).
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    void OnConfigurationCommitted(ComponentContext *context) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // IEntityStateStore
    bool IsInitialized() override { return m_Initialized.load(); }
    NTSTATUS InitializeKeys(const VciVector<ULONG64> &ids) override;
    NTSTATUS AddOrUpdate(ULONG64 id, std::unique_ptr<IEntityCollection> &collection) override;
    NTSTATUS GetEntity(ULONG64 id, const IEntityCollection **collection) override;
    NTSTATUS GetAllKeys(VciVector<ULONG64> &ids) override;
    RwLock &GetLock() override { return m_Lock; }
    void SetScanStatus(ULONG status) override;
    void SetRulesetNumber(ULONG number) override;
    void ConsumeEvaluationLog(const LogStream &log) override;
    std::optional<ULONG64> GetPendingRequest() override;
    void SetScanDuration(ULONG64 duration100ns) override;
    NTSTATUS RemoveEntity(ULONG64 id) override;
    NTSTATUS GetModifiedKeys(VciVector<ULONG64> &ids) override;
    bool GetTransactionFlag() override;
    NTSTATUS StartTransaction(IEventBus *bus) override;
    NTSTATUS CommitTransaction(IEventBus *bus) override;
    void Clear() override;
    void SetContextData(const ByteVector &data) override;
    ULONG GetScanResult() override;
    void SetChannelVersion(ULONG version) override;
    void GetContextData(ByteVector &data) override;
    ULONG GetChannelVersion() override;
    ULONG GetRulesetVersion() override;
    void TakeEvaluationLog(VciWString &log) override;
    std::optional<HostStateBatchRecord> QueryBatchId() override;
    NTSTATUS PrepareCurrentBatchContext(HostStateBatchRecord &record) override;
    NTSTATUS Commit(HostStateBatchRecord &record, IEventBus *bus) override;
    void SetDeferredCloudRef(ULONG64 reference) override;
    std::optional<ULONG64> GetScanDuration() override;
    ULONG GetVciSource() override { return m_Source; }
    IObject *GetStoreObject() override { return static_cast<IEventReceiver *>(this); }

    ULONG ClassId() const { return m_ClassId; }
    EntityStateStoreQueryIds QueryIds() const;

private:
    struct KeyHash {
        size_t operator()(ULONG64 key) const noexcept;
    };
    using CollectionTable = std::unordered_map<ULONG64, std::unique_ptr<IEntityCollection>, KeyHash>;
    using HashTable = std::unordered_map<ULONG64, ByteVector, KeyHash>;

    NTSTATUS RunQuery(USHORT queryId, const void *parameter, ULONG length, IResultSet **resultSet);
    NTSTATUS QueryEntityHash(ULONG64 id, ByteVector &hash);
    NTSTATUS LoadBatchRecord(std::optional<HostStateBatchRecord> &record);
    std::optional<HostStateBatchRecord> &BatchRecordLocked();
    NTSTATUS HashHostStateLocked(ByteVector &out);
    NTSTATUS SetTransactionFlag(USHORT flag, IEventBus *bus);
    void Report(ULONG line, ULONG64 p1, ULONG64 p2, ULONG64 p3);

    CollectionTable m_EntityCache;
    HashTable m_PersistedHashes;
    HashTable m_ModifiedHashes;
    ULONG m_Source = 0;
    ULONG m_ClassId;
    EntityStateStoreQueryIds m_QueryIds;
    ISituationalModel *m_Query = nullptr;
    RwLock m_Lock;
    std::mutex m_StateMutex; // every member but the lock and the log
    std::atomic<bool> m_Initialized{false};
    ByteVector m_ContextData = MakeByteVector();
    ULONG m_ChannelVersion = 0;
    ULONG m_RulesetVersion = 0;
    ULONG m_ScanResult = 1;
    std::optional<HostStateBatchRecord> m_BatchRecord;
    std::optional<ULONG64> m_DeferredCloudRef;
    std::optional<ULONG64> m_ScanDuration;
    std::mutex m_LogMutex;
    VciWString m_EvaluationLog;
};

// The host-state hash: SHA-256 over each (id, hash) in the given order.
NTSTATUS HashHostStateEntries(const std::vector<HostStateHashInput> &entries, ByteVector &out);

} // namespace VCI
