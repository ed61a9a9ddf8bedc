#define QV_TRACE_FACILITY 3
#include "inventory/actors/entity_batches.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "core/cc_model.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "inventory/entities/output/entity_batch.h"
#include "inventory/entities/output/entity_cc.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr NTSTATUS STATUS_VCI_EMPTY_INPUT = QV_NTSTATUS(0xC000090B);
constexpr ULONG64 kEpochDifference = 116444736000000000ull;
constexpr ULONG kEntityIdsLimit = 63423;

// The report texts hold one number each; they are this file's literals.
int FormatReportText(char *out, size_t size, const char *text, ULONG64 value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = strstr(text, "%lu") != nullptr ? snprintf(out, size, text, static_cast<unsigned long>(value))
                                                      : snprintf(out, size, text, static_cast<unsigned>(value));
#pragma GCC diagnostic pop
    return length < 0 ? 0 : (static_cast<size_t>(length) >= size ? static_cast<int>(size - 1) : length);
}

IObject *BusObject(IEventBus *bus) { return static_cast<IObject *>(bus); }

SIZED_BUFFER BufferOf(const ByteVector &bytes)
{
    return SIZED_BUFFER{static_cast<ULONG>(bytes.size()), const_cast<PUCHAR>(bytes.data())};
}

// One event being filled field by field.
class EventFill {
public:
    ~EventFill() { ReleaseInterface(m_Populate); }

    NTSTATUS Start(IEventBus *bus, ULONG eventId, const char *createMessage, const char *typeMessage)
    {
        NTSTATUS status = CreateEventPopulator(bus->GetContext(), &m_Populate);
        if (!NT_SUCCESS(status) || m_Populate == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, createMessage, status);
            return status;
        }
        status = m_Populate->InitializeEvent(eventId, bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, typeMessage, status);
        }
        return status;
    }
    NTSTATUS Set(USHORT fieldId, const void *value) { return m_Populate->SetFieldData(fieldId, value); }
    NTSTATUS Complete(IEvent **event) { return m_Populate->CompleteEvent(event, COMPLETE_EVENT_REPORT); }

private:
    IPopulateEvent *m_Populate = nullptr;
};

// A populate collection of a kind with the counts of its ids in one batch.
struct CollectionMapEntry {
    const EntityStaticData *Kind = nullptr;
    EntityCounts Counts;
    IPopulateCollection *Populate = nullptr;
};

class CollectionMap {
public:
    ~CollectionMap()
    {
        for (CollectionMapEntry &entry : m_Entries) {
            ReleaseInterface(entry.Populate);
        }
    }
    std::vector<CollectionMapEntry> &Entries() { return m_Entries; }
    CollectionMapEntry *Find(const EntityStaticData *kind)
    {
        for (CollectionMapEntry &entry : m_Entries) {
            if (entry.Kind == kind) {
                return &entry;
            }
        }
        return nullptr;
    }

private:
    std::vector<CollectionMapEntry> m_Entries;
};

bool IsPacked(const EntityStaticData *kind) { return kind->First == CC_PACKED_LIST_FORMAT_ID; }
USHORT IdsFieldOf(const EntityStaticData *kind) { return static_cast<USHORT>(kind->Third >> 16); }
USHORT DataFieldOf(const EntityStaticData *kind) { return static_cast<USHORT>(kind->Third & 0xFFFF); }

// The item's collections appended to one populate collection per kind,
// with the count of each entity id's collections.
NTSTATUS CollectBatchCollections(IEventBus *bus, std::vector<EntityDataContext> &entityData,
                                 const BatchContextItem &item, CollectionMap &map)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG e = item.StartEntity; e <= item.EndEntity && NT_SUCCESS(status); ++e) {
        EntityDataContext &data = entityData[e];
        if (data.Collections.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Improper setup of Batch Context with empty CC list");
            return STATUS_VCI_EMPTY_INPUT;
        }
        const ULONG first = e == item.StartEntity ? item.StartCollection : 0;
        const ULONG last = (e == item.EndEntity && item.EndCollection != BatchContextItem::kWholeEntity)
                               ? item.EndCollection
                               : static_cast<ULONG>(data.Collections.size() - 1);
        if (first >= data.Collections.size() || last >= data.Collections.size()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Improper setup of Batch Context CC index detected");
            return STATUS_VCI_EMPTY_INPUT;
        }
        CollectionMapEntry *entry = map.Find(data.Kind);
        if (entry == nullptr) {
            CollectionMapEntry created;
            created.Kind = data.Kind;
            status = CreateEntityPopulateCollection(BusObject(bus), data.Kind->First, &created.Populate);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Collection Map entry");
                return status;
            }
            map.Entries().push_back(std::move(created));
            entry = &map.Entries().back();
        }
        for (ULONG c = first; c <= last; ++c) {
            IContextCollection *collection = data.Collections[c].Collection;
            // A packed kind's record goes into the shared list as it is: the
            // list format takes records of any format, each keeping its own.
            CC_ELEMENT element = CcMakePointerElement(CcElementCollection, collection);
            ULONG &count = entry->Counts[data.Id];
            if (count == 0xFFFFFFFF) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Overflow on Counting Entity ID objects: %!STATUS!",
                         STATUS_INTEGER_OVERFLOW);
                return STATUS_INTEGER_OVERFLOW;
            }
            ++count;
            status = entry->Populate->AppendElement(0, &element);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "File CC append element failed: %!STATUS!", status);
                return status;
            }
        }
    }
    return status;
}

// The kinds' collections into the event: a packed kind's under the shared
// parent collection, any other kind's as its ids and data fields.
NTSTATUS AddBatchEntities(IEventBus *bus, CollectionMap &map, EventFill &fill)
{
    IPopulateCollection *parent = nullptr;
    NTSTATUS status = CreateEntityPopulateCollection(BusObject(bus), CC_PACKED_PARENT_FORMAT_ID, &parent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (CollectionMapEntry &entry : map.Entries()) {
        IContextCollection *dataCollection = nullptr;
        IContextCollection *idsCollection = nullptr;
        status = entry.Populate->CollectionCompleted(&dataCollection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Entity CC completion failed: %!STATUS!", status);
        } else {
            status = BuildEntityIdsCollection(BusObject(bus), entry.Counts, &idsCollection);
        }
        if (NT_SUCCESS(status) && IsPacked(entry.Kind)) {
            IContextCollection *packed = nullptr;
            status = BuildPackedEntityCollection(BusObject(bus), dataCollection, idsCollection, &packed);
            if (NT_SUCCESS(status)) {
                const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, packed);
                status = parent->AppendElement(0, &element);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "AppendElement for packed CC failed %!STATUS!", status);
                }
            }
            ReleaseInterface(packed);
        } else if (NT_SUCCESS(status)) {
            status = fill.Set(IdsFieldOf(entry.Kind), &idsCollection);
            if (NT_SUCCESS(status)) {
                status = fill.Set(DataFieldOf(entry.Kind), &dataCollection);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add entity fields: %!STATUS!", status);
            }
        }
        ReleaseInterface(dataCollection);
        ReleaseInterface(idsCollection);
        if (!NT_SUCCESS(status)) {
            parent->Release();
            return status;
        }
    }
    IContextCollection *parentCollection = nullptr;
    status = parent->CollectionCompleted(&parentCollection);
    parent->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CollectionCompleted for parent CC failed %!STATUS!", status);
        return status;
    }
    status = fill.Set(FIELD_PACKED_ENTITIES, &parentCollection);
    parentCollection->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFields for parent CC failed %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

ULONG64 QvFileTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           kEpochDifference;
}

NTSTATUS PlanBatchItems(const std::vector<EntitySizes> &entities, std::vector<BatchContextItem> &items)
{
    items.clear();
    BatchContextItem current;
    ULONG budget = kMaxBatchPayloadSize;
    bool open = false; // the current item holds something
    for (ULONG e = 0; e < entities.size(); ++e) {
        const EntitySizes &entity = entities[e];
        if (entity.CollectionSizes.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Entity Data context was not initialized properly");
            return STATUS_VCI_EMPTY_INPUT;
        }
        if (entity.Size <= budget) {
            current.EndEntity = e;
            current.EndCollection = BatchContextItem::kWholeEntity;
            budget -= entity.Size;
            open = true;
            continue;
        }
        for (ULONG c = 0; c < entity.CollectionSizes.size(); ++c) {
            const ULONG size = entity.CollectionSizes[c];
            if (size > kMaxBatchPayloadSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Entity Data CC was not initialized properly");
                return STATUS_INTEGER_OVERFLOW;
            }
            if (size > budget) {
                if (open) {
                    items.push_back(current);
                }
                const ULONG number = open ? current.BatchNumber + 1 : current.BatchNumber;
                current = BatchContextItem{e, c, e, c, number};
                budget = kMaxBatchPayloadSize;
            }
            current.EndEntity = e;
            current.EndCollection = c;
            budget -= size;
            open = true;
        }
    }
    if (open) {
        items.push_back(current);
    }
    return STATUS_SUCCESS;
}

DispatchContext::DispatchContext(ULONG source, IEventBus *bus, IEntityStateStore *store, DispatchClock clock)
    : m_Source(source), m_Bus(bus), m_Store(store), m_Clock(clock)
{
    if (m_Bus != nullptr) {
        m_Bus->AddRef();
    }
    if (m_Store != nullptr && m_Store->GetStoreObject() != nullptr) {
        m_Store->GetStoreObject()->AddRef();
    }
}

DispatchContext::~DispatchContext()
{
    ReleaseEvents();
    EntityData.clear();
    if (m_Store != nullptr && m_Store->GetStoreObject() != nullptr) {
        m_Store->GetStoreObject()->Release();
    }
    if (m_Bus != nullptr) {
        m_Bus->Release();
    }
}

void DispatchContext::ReleaseEvents()
{
    for (IEvent *&event : Events) {
        ReleaseInterface(event);
    }
    Events.clear();
}

void DispatchContext::Report(ULONG line, ULONG64 value, const char *text, ULONG64 textValue)
{
    IErrorManager *manager = GetErrorManager(12000);
    if (manager == nullptr) {
        return;
    }
    char message[96];
    SIZED_BUFFER buffer{0, reinterpret_cast<PUCHAR>(message)};
    if (text != nullptr) {
        const int length = FormatReportText(message, sizeof(message), text, textValue);
        buffer.Size = length > 0 ? static_cast<ULONG>(length) : 0;
    }
    (void)manager->ReportError(CLID_VCIHostStateSyncActor, STATUS_VCI_SYNC_REPORT, 0, line, 1, value, m_Source,
                               text != nullptr ? &buffer : nullptr);
}

NTSTATUS DispatchContext::InitializeFromCloudRequest(IEvent *event)
{
    const auto *request = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_REQUEST_ID));
    if (request != nullptr) {
        if (request->Size != 16 || request->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown CloudRequest ID format");
            return STATUS_VCI_EMPTY_INPUT;
        }
        CloudRequestId.assign(request->Data, request->Data + request->Size);
    }
    if (const auto *type = static_cast<const ULONG *>(event->GetFieldData(FIELD_BATCH_TYPE))) {
        memcpy(&BatchType, type, sizeof(BatchType));
    }
    if (const auto *reference = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_REFERENCE_BATCH_ID))) {
        memcpy(&ReferenceBatchId, reference, sizeof(ReferenceBatchId));
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::InitializeFromTrigger(IEvent *event)
{
    const auto *type = static_cast<const ULONG *>(event->GetFieldData(FIELD_BATCH_TYPE));
    if (type == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    memcpy(&BatchType, type, sizeof(BatchType));
    if (BatchType == ENTITY_BATCH_SCAN_FAILURE) {
        return STATUS_SUCCESS;
    }
    IContextCollection *ids = nullptr;
    if (const void *field = event->GetFieldData(FIELD_GLINTWARD_ENTITY_IDS)) {
        memcpy(&ids, field, sizeof(ids));
    }
    if (ids != nullptr) {
        const NTSTATUS status = ReadGlintwardEntityIds(ids, EntityIds);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::InitializeEntityIdList(bool transactionFlag)
{
    if (const std::optional<ULONG64> deferred = m_Store->GetPendingRequest()) {
        ReferenceBatchId = std::max(ReferenceBatchId, *deferred);
    }
    if (!m_Store->IsInitialized() && BatchType == ENTITY_BATCH_CLOUD_FULL && ReferenceBatchId != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Received early cloudy request %llu which will be responded to post scan",
                 static_cast<unsigned long long>(ReferenceBatchId));
        m_Store->SetDeferredCloudRef(ReferenceBatchId);
        return STATUS_VCI_REQUEST_DEFERRED;
    }
    NTSTATUS status = m_Store->PrepareCurrentBatchContext(Record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PrepareCurrentBatchContext failed, unable to proceed: %!STATUS!", status);
        return status;
    }
    if (Record.BatchId < ReferenceBatchId) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Potential Sync Issue - Batch sync miss detected %llu vs ref %llu",
                 static_cast<unsigned long long>(Record.BatchId), static_cast<unsigned long long>(ReferenceBatchId));
        Record.BatchId = ReferenceBatchId;
        BatchType = ENTITY_BATCH_CLOUD_FULL;
    }
    if (Record.BatchId == ~0ull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BatchId increment failed, unable to proceed: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        Report(529, static_cast<ULONG>(STATUS_INTEGER_OVERFLOW), "BatchId increment failed, last Id: %lu",
               Record.BatchId);
        return STATUS_INTEGER_OVERFLOW;
    }
    ++Record.BatchId;

    bool allKeys = false;
    if (transactionFlag) {
        BatchType = ENTITY_BATCH_FULL;
        allKeys = true;
    } else {
        switch (BatchType) {
        case ENTITY_BATCH_INCREMENTAL:
            if (Record.BatchId == 1 || Record.PreviousHash.empty()) {
                BatchType = ENTITY_BATCH_FULL;
                allKeys = true;
            } else {
                status = m_Store->GetModifiedKeys(EntityIds);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "EntityStateStore GetModifiedKeys failed: %!STATUS!", status);
                    return status;
                }
            }
            break;
        case ENTITY_BATCH_FULL:
        case ENTITY_BATCH_CLOUD_FULL:
            allKeys = true;
            break;
        case ENTITY_BATCH_CLOUD_INCREMENTAL:
            QV_TRACE(TRACE_LEVEL_ERROR, "Cloud Incremental scenario is no longer supported");
            return STATUS_NOT_SUPPORTED;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Dispatch processing batch type detected %d",
                     static_cast<int>(BatchType));
            return STATUS_VCI_EMPTY_INPUT;
        }
    }
    if (allKeys) {
        status = m_Store->GetAllKeys(EntityIds);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EntityStateStore GetAllKeys failed: %!STATUS!", status);
            return status;
        }
        Record.PreviousHash.clear(); // full dispatches do not carry it
    }
    if (EntityIds.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to process Dispatch as Entity List was empty");
        return STATUS_VCI_EMPTY_INPUT;
    }
    DispatchTime = m_Clock();
    ChannelVersion = m_Store->GetChannelVersion();
    RulesetVersion = m_Store->GetRulesetVersion();
    m_Store->GetContextData(ContextData);
    if (DispatchTime >= static_cast<ULONG64>(INT64_MAX)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Setting TimeStamp for trailing event failed: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    TrailingTime = DispatchTime + 1;
    for (const ULONG64 id : EntityIds) {
        status = AddEntityToBatch(id);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to fetch Entity Value to context: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::AddEntityToBatch(ULONG64 id)
{
    const IEntityCollection *collection = nullptr;
    const NTSTATUS found = m_Store->GetEntity(id, &collection);
    if (!NT_SUCCESS(found)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get Entity ID from EntityStateStore: %!STATUS!", found);
        Report(727, static_cast<ULONG>(found), "Failed to get entity ID, Id: %lu", id);
        collection = nullptr;
    }
    if (collection == nullptr || collection->GetStaticData() == nullptr) {
        InvalidEntityIds.push_back(id);
        return STATUS_SUCCESS;
    }
    EntityData.emplace_back();
    EntityDataContext &data = EntityData.back();
    data.Id = id;
    data.Source = m_Source;
    const NTSTATUS status = InitializeEntityData(data, *collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Dispatch Context Initialize failed: %!STATUS!", status);
        EntityData.pop_back();
        return status;
    }
    if (TotalSizeEstimate > 0xFFFFFFFFu - data.Size) {
        TotalSizeEstimate = 0xFFFFFFFF;
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow on Total Batch size estimation: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    TotalSizeEstimate += data.Size;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::InitializeEntityData(EntityDataContext &data, const IEntityCollection &collection)
{
    data.Kind = collection.GetStaticData();
    const std::optional<ULONG> maximum = kMaxBatchPayloadSize;
    NTSTATUS status = collection.ToContextCollection(BusObject(m_Bus), maximum, data.Collections);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert to ContextCollections: %!STATUS!", status);
        return status;
    }
    if (data.Collections.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter passed to initialize Dispatch Context");
        return STATUS_VCI_EMPTY_INPUT;
    }
    if (data.Collections.size() > 0x7FFFFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Uint overflow on setting Entity count: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    data.RecordCount = static_cast<LONG>(data.Collections.size());
    ULONG64 size = 10;
    for (const ContextCollectionEntry &entry : data.Collections) {
        size += entry.Size;
        if (size > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Uint overflow on data size calculation: %!STATUS!", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        if (entry.FirstAttemptSize > kMaxBatchPayloadSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Serialize ContextCollection length larger than supported %u",
                     entry.FirstAttemptSize);
            Report(243, data.Id, "Orig required data too large, required: %u", entry.FirstAttemptSize);
        }
        if (entry.Size > kMaxBatchPayloadSize) {
            Report(250, data.Id, "Required data too large, bytes required: %u", entry.Size);
        }
    }
    data.Size = static_cast<ULONG>(size);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::PrepareBatchContext()
{
    BatchItems.clear();
    if (EntityData.empty()) {
        if (!InvalidEntityIds.empty()) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Sending out Invalid Entity only batch, count %llu",
                     static_cast<unsigned long long>(InvalidEntityIds.size()));
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot batch up Empty Entity data");
        return STATUS_VCI_EMPTY_INPUT;
    }
    std::vector<EntitySizes> sizes;
    sizes.reserve(EntityData.size());
    for (const EntityDataContext &data : EntityData) {
        EntitySizes entity{data.Size, {}};
        entity.CollectionSizes.reserve(data.Collections.size());
        for (const ContextCollectionEntry &entry : data.Collections) {
            entity.CollectionSizes.push_back(entry.Size);
        }
        sizes.push_back(std::move(entity));
    }
    const NTSTATUS status = PlanBatchItems(sizes, BatchItems);
    if (!NT_SUCCESS(status)) {
        Report(977, static_cast<ULONG>(status));
    }
    return status;
}

NTSTATUS DispatchContext::PrepareEvents()
{
    try {
        BatchCount = static_cast<ULONG>(BatchItems.size());
        ReleaseEvents();
        Events.assign(BatchCount + 1, nullptr);
        NTSTATUS status = PrepareBatchHeader();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Prepare Batch Header failed: %!STATUS!", status);
            Report(1127, static_cast<ULONG>(status));
            return status;
        }
        return PrepareBatchEvents();
    } catch (...) {
        const NTSTATUS status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled exception when preparing events: %!STATUS!", status);
        Report(1067, static_cast<ULONG>(status));
        return status;
    }
}

NTSTATUS DispatchContext::PrepareBatchEvents()
{
    BatchCount = static_cast<ULONG>(BatchItems.size());
    if (Events.size() != BatchItems.size() + 1) {
        ReleaseEvents();
        Events.assign(BatchItems.size() + 1, nullptr);
    }
    for (const BatchContextItem &item : BatchItems) {
        const NTSTATUS status = PrepareBatchEvent(item);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Prepare Batch Event failed: %!STATUS!", status);
            Report(1375, static_cast<ULONG>(status));
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::PrepareBatchHeader()
{
    EntityCounts counts;
    for (const EntityDataContext &data : EntityData) {
        counts[data.Id] = static_cast<ULONG>(data.RecordCount);
    }
    for (const ULONG64 id : InvalidEntityIds) {
        counts.emplace(id, 0);
    }
    IContextCollection *ids = nullptr;
    NTSTATUS status = BuildEntityIdsCollection(BusObject(m_Bus), counts, &ids);
    ULONG size = 0;
    if (NT_SUCCESS(status)) {
        (void)ids->Serialize(nullptr, 0, &size);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Entity ID CC list conversion failed: %!STATUS!", status);
        return status;
    }
    if (size > kEntityIdsLimit) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Prepared Entity ID (Size %lu) CC too large: %u",
                 static_cast<unsigned long>(counts.size()), size);
        Report(1172, counts.size(), "Prepared Entity ID CC too large: %u", size);
        ids->Release();
        return STATUS_BUFFER_TOO_SMALL;
    }
    EventFill fill;
    status = fill.Start(m_Bus, EVENT_ENTITY_BATCH_HEADER, "CreateInstance(PopulateEvent) failed: %!STATUS!",
                        "SetEventType failed: %!STATUS!");
    SIZED_BUFFER request = BufferOf(CloudRequestId);
    SIZED_BUFFER context = BufferOf(ContextData);
    SIZED_BUFFER hash = BufferOf(Record.Hash);
    SIZED_BUFFER previous = BufferOf(Record.PreviousHash);
    const struct {
        USHORT Field;
        const void *Value;
    } fields[] = {
        {FIELD_ENTITY_BATCH_ID, &Record.BatchId},
        {FIELD_BATCH_TIME, &DispatchTime},
        {FIELD_INVENTORY_CHANNEL_VERSION, &ChannelVersion},
        {FIELD_BATCH_TYPE, &BatchType},
        {FIELD_GLINTWARD_ENTITY_IDS, &ids},
        {FIELD_REQUEST_ID, CloudRequestId.empty() ? nullptr : &request},
        {FIELD_REFERENCE_BATCH_ID, ReferenceBatchId != 0 ? &ReferenceBatchId : nullptr},
        {FIELD_BATCH_COUNT, &BatchCount},
        {FIELD_RULESET_VERSION, &RulesetVersion},
        {FIELD_INVENTORY_SOURCE, &m_Source},
        {FIELD_INVENTORY_CONTEXT_DATA, ContextData.empty() ? nullptr : &context},
        {FIELD_HOST_STATE_HASH, Record.Hash.empty() ? nullptr : &hash},
        {FIELD_COMMITTED_HOST_STATE_HASH, Record.PreviousHash.empty() ? nullptr : &previous},
    };
    for (const auto &field : fields) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (field.Value != nullptr) {
            status = fill.Set(field.Field, field.Value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Populate event for BatchHeader: %!STATUS!", status);
            }
        }
    }
    ids->Release();
    if (NT_SUCCESS(status)) {
        status = fill.Complete(&Events[0]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventCompleted() failed: %!STATUS!", status);
        }
    }
    return status;
}

NTSTATUS DispatchContext::PrepareBatchEvent(const BatchContextItem &item)
{
    if (item.StartEntity >= EntityData.size() || item.EndEntity >= EntityData.size() ||
        item.StartEntity > item.EndEntity) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Improper setup of Batch Context Entity index detected");
        return STATUS_UNSUCCESSFUL;
    }
    CollectionMap map;
    NTSTATUS status = CollectBatchCollections(m_Bus, EntityData, item, map);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    EventFill fill;
    status = fill.Start(m_Bus, EVENT_ENTITY_BATCH, "Failed to setup batch event: %!STATUS!",
                        "Failed to setup batch event: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SIZED_BUFFER request = BufferOf(CloudRequestId);
    SIZED_BUFFER contextData = BufferOf(ContextData);
    SIZED_BUFFER hash = BufferOf(Record.Hash);
    SIZED_BUFFER previous = BufferOf(Record.PreviousHash);
    const ULONG batchNumber = item.BatchNumber;
    const struct {
        USHORT Field;
        const void *Value;
    } fields[] = {
        {FIELD_ENTITY_BATCH_ID, &Record.BatchId},
        {FIELD_BATCH_TIME, &TrailingTime},
        {FIELD_BATCH_COUNT, &BatchCount},
        {FIELD_BATCH_NUMBER, &batchNumber},
        {FIELD_BATCH_TYPE, &BatchType},
        {FIELD_INVENTORY_CHANNEL_VERSION, &ChannelVersion},
        {FIELD_REQUEST_ID, CloudRequestId.empty() ? nullptr : &request},
        {FIELD_REFERENCE_BATCH_ID, ReferenceBatchId != 0 ? &ReferenceBatchId : nullptr},
        {FIELD_RULESET_VERSION, &RulesetVersion},
        {FIELD_INVENTORY_SOURCE, &m_Source},
        {FIELD_INVENTORY_CONTEXT_DATA, ContextData.empty() ? nullptr : &contextData},
        {FIELD_HOST_STATE_HASH, Record.Hash.empty() ? nullptr : &hash},
        {FIELD_COMMITTED_HOST_STATE_HASH, Record.PreviousHash.empty() ? nullptr : &previous},
    };
    for (const auto &field : fields) {
        if (field.Value != nullptr && !NT_SUCCESS(status = fill.Set(field.Field, field.Value))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add common batch fields: %!STATUS!", status);
            return status;
        }
    }

    status = AddBatchEntities(m_Bus, map, fill);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (item.BatchNumber >= Events.size()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Improper setup of Batch index detected");
        return STATUS_VCI_EMPTY_INPUT;
    }
    status = fill.Complete(&Events[item.BatchNumber]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not Populate event for Batch: %!STATUS!", status);
    }
    return status;
}

NTSTATUS DispatchContext::ThrowPreparedEvents()
{
    for (IEvent *&event : Events) {
        if (event != nullptr) {
            IEvent *thrown = event;
            event = nullptr;
            ThrowCompletedEvent(THROW_EVENT_QUEUED, m_Bus, thrown);
        }
    }
    Events.clear();
    return STATUS_SUCCESS;
}

NTSTATUS DispatchContext::CommitBatch()
{
    const NTSTATUS status = m_Store->Commit(Record, m_Bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Commit operation failed: %!STATUS!", status);
    }
    return status;
}

} // namespace VCI
