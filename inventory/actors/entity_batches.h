#pragma once
// One dispatch of a source's entity state to the cloud: which entities go
// (all, or those whose change hash moved since the last committed batch),
// the next BatchId (resynchronised with the cloud's reference), the batch
// header and the numbered batches of at most 63424 bytes of entity data
// each, and the commit of what was sent.
//
// Everything is prepared before anything is thrown, so a failing step ends
// the dispatch with nothing sent and the store unchanged (but for a
// deferred cloud reference).

#include <map>
#include <memory>
#include <vector>

#include "inventory/collectors/entity_sync.h"
#include "inventory/entities/entity_framework.h"

class IContextCollection;
class IEvent;
class IEventBus;

namespace VCI {

enum EntityBatchType : ULONG {
    ENTITY_BATCH_INCREMENTAL = 0,
    ENTITY_BATCH_FULL = 1,
    ENTITY_BATCH_CLOUD_INCREMENTAL = 2,
    ENTITY_BATCH_CLOUD_FULL = 3,
    ENTITY_BATCH_SCAN_FAILURE = 4,
    ENTITY_BATCH_UNSPECIFIED = 5,
};

inline constexpr ULONG kMaxBatchPayloadSize = 63424;
inline constexpr NTSTATUS STATUS_VCI_SYNC_REPORT = QV_NTSTATUS(0xE0120044);
inline constexpr ULONG CLID_VCIHostStateSyncActor = 0x400045F;
// A cloud request that came before the source's first scan: answered later.
inline constexpr NTSTATUS STATUS_VCI_REQUEST_DEFERRED = 259;

// 100-ns units since 1601-01-01 from the realtime clock.
ULONG64 QvFileTimeNow();
using DispatchClock = ULONG64 (*)();

// The sizes one entity brings: 10 plus those of its collections.
struct EntityDataContext {
    ULONG64 Id = 0;
    const EntityStaticData *Kind = nullptr;
    LONG RecordCount = 0;
    ULONG Size = 0;
    std::vector<ContextCollectionEntry> Collections;
    ULONG Source = 0;
};

// One batch event: entities [start, end], the first one from its start
// collection, the last one through its end collection (kWholeEntity: all).
struct BatchContextItem {
    static constexpr ULONG kWholeEntity = 0xFFFFFFFF;
    ULONG StartEntity = 0;
    ULONG StartCollection = 0;
    ULONG EndEntity = 0;
    ULONG EndCollection = kWholeEntity;
    ULONG BatchNumber = 1;
};

// What the planner sees of an entity: its size and its collections' sizes.
struct EntitySizes {
    ULONG Size = 0;
    std::vector<ULONG> CollectionSizes;
};

// Cuts the entities into batches of at most kMaxBatchPayloadSize bytes: an
// entity stays whole when it fits the batch's remaining budget, else it is
// split at collection boundaries.
NTSTATUS PlanBatchItems(const std::vector<EntitySizes> &entities, std::vector<BatchContextItem> &items);

class DispatchContext {
public:
    DispatchContext(ULONG source, IEventBus *bus, IEntityStateStore *store, DispatchClock clock = QvFileTimeNow);
    ~DispatchContext();
    DispatchContext(const DispatchContext &) = delete;
    DispatchContext &operator=(const DispatchContext &) = delete;

    NTSTATUS InitializeFromCloudRequest(IEvent *event);
    NTSTATUS InitializeFromTrigger(IEvent *event);
    // STATUS_VCI_REQUEST_DEFERRED: a cloud request before the first scan,
    // kept in the store; nothing is to be sent now.
    NTSTATUS InitializeEntityIdList(bool transactionFlag);
    NTSTATUS PrepareBatchContext();
    NTSTATUS PrepareEvents();
    // The batch events alone (PrepareEvents' second step), into a list of
    // batch count + 1 events whose header slot stays empty.
    NTSTATUS PrepareBatchEvents();
    NTSTATUS ThrowPreparedEvents();
    NTSTATUS CommitBatch();

    ULONG Source() const { return m_Source; }
    IEventBus *Bus() const { return m_Bus; }
    IEntityStateStore *Store() const { return m_Store; }

    HostStateBatchRecord Record; // BatchId, previous host-state hash, host-state hash
    ULONG64 DispatchTime = 0;
    ULONG64 TrailingTime = 0;
    ULONG ChannelVersion = 0;
    ULONG RulesetVersion = 0;
    ULONG BatchType = ENTITY_BATCH_UNSPECIFIED;
    ULONG64 ReferenceBatchId = 0;
    ULONG TotalSizeEstimate = 0;
    ULONG BatchCount = 0;
    ByteVector CloudRequestId = MakeByteVector(); // empty: none
    ByteVector ContextData = MakeByteVector();
    VciVector<ULONG64> EntityIds{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    VciVector<ULONG64> InvalidEntityIds{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    std::vector<EntityDataContext> EntityData;
    std::vector<BatchContextItem> BatchItems;
    std::vector<IEvent *> Events; // [0] the header, [n] batch n

private:
    NTSTATUS AddEntityToBatch(ULONG64 id);
    NTSTATUS InitializeEntityData(EntityDataContext &data, const IEntityCollection &collection);
    NTSTATUS PrepareBatchHeader();
    NTSTATUS PrepareBatchEvent(const BatchContextItem &item);
    void ReleaseEvents();
    void Report(ULONG line, ULONG64 value, const char *text = nullptr, ULONG64 textValue = 0);

    ULONG m_Source;
    IEventBus *m_Bus;
    IEntityStateStore *m_Store;
    DispatchClock m_Clock;
};

} // namespace VCI
