#define QV_TRACE_FACILITY 3
#include "inventory/actors/entity_state_store.h"

#include <algorithm>
#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/sm_query.h"
#include "core/throw_event.h"
#include "detect/model/situational_model.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace VCI {
namespace {

constexpr NTSTATUS STATUS_VCI_QUERY_SHAPE = QV_NTSTATUS(0xE0010001);
constexpr NTSTATUS STATUS_VCI_FLAG_SIZE = QV_NTSTATUS(0xE001001F);
constexpr NTSTATUS STATUS_VCI_EMPTY_INPUT = QV_NTSTATUS(0xC000090B);
constexpr ULONG kKeySeed = 0x12345678;
constexpr ULONG kChangeHashSize = 16;

std::atomic<TransactionStepHook> g_StepHook{nullptr};

void Step(ULONG step)
{
    if (TransactionStepHook hook = g_StepHook.load()) {
        hook(step);
    }
}

bool IsValidChangeHash(const ByteVector &hash) { return hash.size() == kChangeHashSize; }

ULONG SourceOfClass(ULONG classId)
{
    for (ULONG source = 0; source < 3; ++source) {
        if (EntityStateStoreClassOfSource(source) == classId) {
            return source;
        }
    }
    return 0;
}

// A populate event made in the bus's context, filled and completed; the
// caller throws it.
NTSTATUS BuildEvent(IEventBus *bus, ULONG eventId, IEvent **event, const char *createMessage,
                    const char *populateMessage, USHORT f1, const void *v1, USHORT f2, const void *v2, USHORT f3,
                    const void *v3)
{
    *event = nullptr;
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, createMessage, status);
        return status;
    }
    status = populate->FastPopulate(eventId, bus, event, ULONG{f1}, v1, ULONG{f2}, v2, ULONG{f3}, v3, ULONG{0});
    populate->Release();
    if (!NT_SUCCESS(status) || *event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, populateMessage, status);
        *event = nullptr;
    }
    return status;
}

SIZED_BUFFER BufferOf(const ByteVector &bytes)
{
    return SIZED_BUFFER{static_cast<ULONG>(bytes.size()), const_cast<PUCHAR>(bytes.data())};
}

} // namespace

void SetTransactionStepHookForTest(TransactionStepHook hook) { g_StepHook.store(hook); }

NTSTATUS ParseEntityStateStoreConfig(const void *config, SIZE_T size, EntityStateStoreQueryIds &ids, ULONG &version)
{
    version = 0xFFFFFFFF;
    if (config == nullptr || size < kEntityStateStoreConfigSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Actor received null or empty configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *bytes = static_cast<const UCHAR *>(config);
    memcpy(&version, bytes, sizeof(version));
    if (version != kEntityStateStoreConfigVersion) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown config version %d", static_cast<int>(version));
        return STATUS_VERSION_MISMATCH;
    }
    USHORT count = 0;
    memcpy(&count, bytes + 4, sizeof(count));
    const USHORT *array = nullptr;
    memcpy(&array, bytes + 6, sizeof(array));
    if (count != kEntityStateStoreQueryCount || array == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QueryIds not present for ESS");
        return STATUS_UNSUCCESSFUL;
    }
    USHORT values[kEntityStateStoreQueryCount];
    memcpy(values, array, sizeof(values));
    ids = {values[0], values[1], values[2]};
    return STATUS_SUCCESS;
}

NTSTATUS HashHostStateEntries(const std::vector<HostStateHashInput> &entries, ByteVector &out)
{
    out.clear();
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash Initialize failed: %!STATUS!", status);
        return status;
    }
    for (const HostStateHashInput &entry : entries) {
        if (entry.Hash == nullptr || !IsValidChangeHash(*entry.Hash)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash input validation found invalid input");
            return STATUS_INTERNAL_ERROR;
        }
        UCHAR id[8];
        memcpy(id, &entry.Id, sizeof(id)); // little-endian on every target of the sensor
        SIZED_BUFFER idBuffer{sizeof(id), id};
        SIZED_BUFFER hashBuffer = BufferOf(*entry.Hash);
        status = QvUpdateHashContext(&context, &idBuffer);
        if (NT_SUCCESS(status)) {
            status = QvUpdateHashContext(&context, &hashBuffer);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash Update failed: %!STATUS!", status);
            return status;
        }
    }
    UCHAR digest[SHA256_DIGEST_SIZE];
    status = QvFinalizeHashContextInto(&context, digest, sizeof(digest));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash Finalize failed: %!STATUS!", status);
        return status;
    }
    out.assign(digest, digest + sizeof(digest));
    return STATUS_SUCCESS;
}

size_t EntityStateStore::KeyHash::operator()(ULONG64 key) const noexcept
{
    ULONG64 out[2];
    MurmurHash3_x64_128(&key, sizeof(key), kKeySeed, out);
    return static_cast<size_t>(out[0]);
}

EntityStateStore::EntityStateStore(ComponentContext *context, ULONG classId)
    : ObjectBase(context), m_Source(SourceOfClass(classId)), m_ClassId(classId)
{
}

EntityStateStore::~EntityStateStore()
{
    if (m_Query != nullptr) {
        m_Query->Release();
    }
}

NTSTATUS EntityStateStore::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
    case IID_IEventReceiver:
        *object = static_cast<IEventReceiver *>(this);
        break;
    case IID_IConfigurable:
        *object = static_cast<IConfigurable *>(this);
        break;
    case IID_IInterfaceReceiver:
        *object = static_cast<IInterfaceReceiver *>(this);
        break;
    case IID_ISingletonComponent:
        *object = static_cast<ISingletonComponent *>(this);
        break;
    case IID_IEntityStateStore:
        // Not an IObject: the holder keeps the reference through the store's
        // object (GetStoreObject).
        *object = static_cast<IEntityStateStore *>(this);
        break;
    default:
        *object = nullptr;
        if (interfaceId != IID_IConfigurableTransacted && interfaceId != IID_IEventReceiverEx && interfaceId != 41000) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Interface 0x%x is not supported.", interfaceId);
        }
        return STATUS_NOINTERFACE;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::InitializeLock()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RWLock initialization failed %!STATUS!", status);
    }
    return status;
}

void EntityStateStore::Report(ULONG line, ULONG64 p1, ULONG64 p2, ULONG64 p3)
{
    if (IErrorManager *manager = GetErrorManager(12000)) {
        (void)manager->ReportError(m_ClassId, STATUS_VCI_STORE_REPORT, 0, line, p1, p2, p3, nullptr);
    }
}

NTSTATUS EntityStateStore::SetConfiguration(const void *config, SIZE_T size)
{
    EntityStateStoreQueryIds ids;
    ULONG version = 0;
    const NTSTATUS status = ParseEntityStateStoreConfig(config, size, ids, version);
    if (!NT_SUCCESS(status)) {
        Report(269, 1, static_cast<ULONG>(status), version);
        return status;
    }
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_QueryIds = ids;
    return STATUS_SUCCESS;
}

EntityStateStoreQueryIds EntityStateStore::QueryIds() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(m_StateMutex));
    return m_QueryIds;
}

NTSTATUS EntityStateStore::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_SituationalModel || interfaceId != IID_ISituationalModel || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ClassId(%08x) or InterfaceId(%08x).", classId, interfaceId);
        Report(186, 1, classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *query = static_cast<ISituationalModel *>(interfacePointer);
    query->AddRef();
    ISituationalModel *previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        previous = m_Query;
        m_Query = query;
    }
    if (previous != nullptr) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

void EntityStateStore::OnConfigurationCommitted(ComponentContext *context)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_Context = context;
}

void EntityStateStore::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const ULONG id = event != nullptr ? event->GetEventId() & 0xFFFF : 0;
    if (id != 170) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input event type unexpected: %x", id);
    }
}

// ---- situational-model queries (under m_StateMutex) ----

NTSTATUS EntityStateStore::RunQuery(USHORT queryId, const void *parameter, ULONG length, IResultSet **resultSet)
{
    *resultSet = nullptr;
    IResultSet *result = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ResultSet, IID_IResultSet,
                                                         reinterpret_cast<void **>(&result));
    if (!NT_SUCCESS(status) || result == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve IResultSet interface instance: %!STATUS!", status);
        return status;
    }
    const SM_PARAMETER parameters[1] = {{parameter, length}};
    status = m_Query->QueryById(&queryId, 1, parameters, 0, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed with status %!STATUS!", status);
        result->Release();
        return status;
    }
    *resultSet = result;
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::QueryEntityHash(ULONG64 id, ByteVector &hash)
{
    UCHAR key[12];
    memcpy(key, &m_Source, 4);
    memcpy(key + 4, &id, 8);
    IResultSet *result = nullptr;
    NTSTATUS status = RunQuery(m_QueryIds.HashStore, key, sizeof(key), &result);
    if (!NT_SUCCESS(status)) {
        Report(526, 2, static_cast<ULONG>(status), 0);
        return status;
    }
    const ULONG rows = result->GetRowCount();
    const ULONG columns = result->GetColumnCount();
    const void *value = nullptr;
    ULONG length = 0;
    if (rows == 0) {
        status = STATUS_NOT_FOUND;
    } else if (rows > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query shouldn't return multiple rows: %d", static_cast<int>(rows));
        Report(450, 2, static_cast<ULONG>(STATUS_VCI_QUERY_SHAPE), rows);
        status = STATUS_VCI_QUERY_SHAPE;
    } else if (columns != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query returned unexpected number of attributes: %d", static_cast<int>(columns));
        Report(469, 2, static_cast<ULONG>(STATUS_NOT_FOUND), columns);
        status = STATUS_NOT_FOUND;
    } else if (!NT_SUCCESS(status = result->SetCurrentRow(0))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetCurrentRow(0) failed: %!STATUS!", status);
    } else if (NT_SUCCESS(status = result->GetAttribute(0, &value, &length))) {
        if (length != kChangeHashSize || value == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid MurmurHashSize %d for Source=%d EntityId=%llu",
                     static_cast<int>(length), static_cast<int>(m_Source), static_cast<unsigned long long>(id));
            status = STATUS_UNSUCCESSFUL;
        } else {
            const auto *bytes = static_cast<const UCHAR *>(value);
            hash.assign(bytes, bytes + length);
        }
    }
    result->Release();
    return status;
}

NTSTATUS EntityStateStore::InitializeKeys(const VciVector<ULONG64> &ids)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (m_Query == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_Query is not initialized yet.");
        return STATUS_UNSUCCESSFUL;
    }
    if (m_QueryIds.HashStore == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_HashStoreQueryId is not initialized yet.");
        return STATUS_UNSUCCESSFUL;
    }
    m_ModifiedHashes.clear();
    for (const ULONG64 id : ids) {
        ByteVector hash = MakeByteVector();
        const NTSTATUS status = QueryEntityHash(id, hash);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            return status;
        }
        if (status == STATUS_NOT_FOUND) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeKeys got status=%!STATUS! for GlintwardEntityId=%llu", status,
                     static_cast<unsigned long long>(id));
            continue;
        }
        if (!IsValidChangeHash(hash)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeKeys ignoring invalid stored buffer for GlintwardEntityId=%llu",
                     static_cast<unsigned long long>(id));
            continue;
        }
        m_PersistedHashes.insert_or_assign(id, std::move(hash));
    }
    m_Initialized.store(true);
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::AddOrUpdate(ULONG64 id, std::unique_ptr<IEntityCollection> &collection)
{
    if (!m_Initialized.load()) {
        return STATUS_VCI_STORE_NOT_READY;
    }
    if (!collection) {
        return STATUS_VCI_EMPTY_INPUT;
    }
    ByteVector hash = MakeByteVector();
    NTSTATUS status = collection->ComputeHash(hash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsValidChangeHash(hash)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "UpdateHashIfModified bad input hash");
        return STATUS_INVALID_PARAMETER_2;
    }
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (!m_Initialized.load()) {
        return STATUS_VCI_STORE_NOT_READY; // cleared meanwhile; the collection stays the caller's
    }
    m_EntityCache.insert_or_assign(id, std::move(collection));
    const auto persisted = m_PersistedHashes.find(id);
    if (persisted != m_PersistedHashes.end() && IsValidChangeHash(persisted->second) && persisted->second == hash) {
        return STATUS_SUCCESS;
    }
    m_ModifiedHashes.insert_or_assign(id, std::move(hash));
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::RemoveEntity(ULONG64 id)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_EntityCache.erase(id) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS EntityStateStore::GetEntity(ULONG64 id, const IEntityCollection **collection)
{
    *collection = nullptr;
    std::lock_guard<std::mutex> lock(m_StateMutex);
    const auto it = m_EntityCache.find(id);
    if (it == m_EntityCache.end() || !it->second) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Stays valid while the caller holds GetLock: only a scan or owner that
    // holds it too replaces or removes collections.
    *collection = it->second.get();
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::GetModifiedKeys(VciVector<ULONG64> &ids)
{
    ids.clear();
    std::lock_guard<std::mutex> lock(m_StateMutex);
    ids.reserve(m_ModifiedHashes.size());
    for (const auto &entry : m_ModifiedHashes) {
        ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::GetAllKeys(VciVector<ULONG64> &ids)
{
    ids.clear();
    std::lock_guard<std::mutex> lock(m_StateMutex);
    ids.reserve(m_EntityCache.size());
    for (const auto &entry : m_EntityCache) {
        ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    return STATUS_SUCCESS;
}

void EntityStateStore::Clear()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_EntityCache.clear();
    m_PersistedHashes.clear();
    m_ModifiedHashes.clear();
    m_Initialized.store(false);
    m_ScanResult = 1;
}

void EntityStateStore::SetScanStatus(ULONG status)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_ScanResult = status;
}

ULONG EntityStateStore::GetScanResult()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_ScanResult;
}

void EntityStateStore::SetRulesetNumber(ULONG number)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_RulesetVersion = number;
}

ULONG EntityStateStore::GetRulesetVersion()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_RulesetVersion;
}

void EntityStateStore::SetChannelVersion(ULONG version)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_ChannelVersion = version;
}

ULONG EntityStateStore::GetChannelVersion()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_ChannelVersion;
}

void EntityStateStore::SetContextData(const ByteVector &data)
{
    ByteVector copy(data);
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_ContextData.swap(copy);
}

void EntityStateStore::GetContextData(ByteVector &data)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    data.assign(m_ContextData.begin(), m_ContextData.end());
}

void EntityStateStore::SetDeferredCloudRef(ULONG64 reference)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_DeferredCloudRef = reference;
}

std::optional<ULONG64> EntityStateStore::GetPendingRequest()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_DeferredCloudRef;
}

void EntityStateStore::SetScanDuration(ULONG64 duration100ns)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_ScanDuration = duration100ns;
}

std::optional<ULONG64> EntityStateStore::GetScanDuration()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_ScanDuration;
}

void EntityStateStore::ConsumeEvaluationLog(const LogStream &log)
{
    try {
        VciWString text;
        TakeLog(log, text);
        std::lock_guard<std::mutex> lock(m_LogMutex);
        m_EvaluationLog.swap(text);
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConsumeEvaluationLog failed with status=%!STATUS!", CurrentExceptionToStatus());
    }
}

void EntityStateStore::TakeEvaluationLog(VciWString &log)
{
    std::lock_guard<std::mutex> lock(m_LogMutex);
    log.clear();
    log.swap(m_EvaluationLog);
}

// ---- batch record ----

NTSTATUS EntityStateStore::LoadBatchRecord(std::optional<HostStateBatchRecord> &record)
{
    record.reset();
    if (m_Query == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QueryObject is not initialized yet.");
        return STATUS_INVALID_PARAMETER_2;
    }
    if (m_QueryIds.Batch == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QueryId is not initialized yet.");
        return QV_NTSTATUS(0xC00000F1);
    }
    const USHORT source = static_cast<USHORT>(m_Source);
    IResultSet *result = nullptr;
    NTSTATUS status = RunQuery(m_QueryIds.Batch, &source, sizeof(source), &result);
    if (!NT_SUCCESS(status)) {
        Report(737, 2, static_cast<ULONG>(status), 0);
        return status;
    }
    const ULONG rows = result->GetRowCount();
    const ULONG columns = result->GetColumnCount();
    const void *value = nullptr;
    ULONG length = 0;
    if (rows == 0) {
        status = STATUS_SUCCESS;
    } else if (rows > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query shouldn't return multiple rows: %u, VCISource: %u", rows, m_Source);
        status = STATUS_VCI_QUERY_SHAPE;
    } else if (columns == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query returned unexpected number of attributes: %u", columns);
        status = STATUS_NOT_FOUND;
    } else if (!NT_SUCCESS(status = result->SetCurrentRow(0)) ||
               !NT_SUCCESS(status = result->GetAttribute(0, &value, &length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Get Attr by Colm failed: %!STATUS!", status);
    } else if (length != sizeof(ULONG64) || value == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read Batch ID column value, length found: %u", length);
        status = STATUS_DATA_ERROR;
    } else {
        HostStateBatchRecord loaded;
        memcpy(&loaded.BatchId, value, sizeof(loaded.BatchId));
        if (columns > 1) {
            value = nullptr;
            length = 0;
            const NTSTATUS hashStatus = result->GetAttribute(1, &value, &length);
            if (!NT_SUCCESS(hashStatus)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Get Attr by Column for Hash failed: %!STATUS!", hashStatus);
            } else if (length == SHA256_DIGEST_SIZE && value != nullptr) {
                const auto *bytes = static_cast<const UCHAR *>(value);
                loaded.Hash.assign(bytes, bytes + length);
            } else if (value != nullptr || length != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read Hash column value, length found: %u", length);
            }
        }
        record = std::move(loaded);
    }
    if (!NT_SUCCESS(status)) {
        Report(737, 2, static_cast<ULONG>(status), 0);
    }
    result->Release();
    return status;
}

std::optional<HostStateBatchRecord> &EntityStateStore::BatchRecordLocked()
{
    if (!m_BatchRecord) {
        std::optional<HostStateBatchRecord> loaded;
        (void)LoadBatchRecord(loaded);
        m_BatchRecord = std::move(loaded);
    }
    return m_BatchRecord;
}

std::optional<HostStateBatchRecord> EntityStateStore::QueryBatchId()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    const auto &record = BatchRecordLocked();
    if (!record) {
        return std::nullopt;
    }
    HostStateBatchRecord copy;
    copy.BatchId = record->BatchId;
    copy.Hash.assign(record->Hash.begin(), record->Hash.end());
    return copy;
}

NTSTATUS EntityStateStore::HashHostStateLocked(ByteVector &out)
{
    // The union of both tables' ids, ascending: one sorted vector, the
    // modified hash winning over the persisted one of the same id.
    std::vector<HostStateHashInput> entries;
    try {
        entries.reserve(m_PersistedHashes.size() + m_ModifiedHashes.size());
        for (const auto &entry : m_ModifiedHashes) {
            entries.push_back({entry.first, &entry.second});
        }
        for (const auto &entry : m_PersistedHashes) {
            if (m_ModifiedHashes.count(entry.first) == 0) {
                entries.push_back({entry.first, &entry.second});
            }
        }
    } catch (...) {
        const NTSTATUS status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Encountered exception while preparing set of IDs: %!STATUS!", status);
        return status;
    }
    if (entries.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No Keys were found for Hashing host state");
        return STATUS_VCI_EMPTY_INPUT;
    }
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.Id < b.Id; });
    return HashHostStateEntries(entries, out);
}

NTSTATUS EntityStateStore::PrepareCurrentBatchContext(HostStateBatchRecord &record)
{
    record.PreviousHash.clear();
    record.Hash.clear();
    record.SentHashes.clear();
    std::lock_guard<std::mutex> lock(m_StateMutex);
    const auto &stored = BatchRecordLocked();
    record.BatchId = stored ? stored->BatchId : 0;
    NTSTATUS status = HashHostStateLocked(record.Hash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (stored && !stored->Hash.empty()) {
        record.PreviousHash.assign(stored->Hash.begin(), stored->Hash.end());
    }
    // What this dispatch's commit persists: the modified hashes as they are
    // now, whatever a later scan changes before the commit.
    record.SentHashes.reserve(m_ModifiedHashes.size());
    for (const auto &entry : m_ModifiedHashes) {
        record.SentHashes.emplace_back(entry.first, entry.second);
    }
    std::sort(record.SentHashes.begin(), record.SentHashes.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return STATUS_SUCCESS;
}

NTSTATUS EntityStateStore::Commit(HostStateBatchRecord &record, IEventBus *bus)
{
    if (!m_Initialized.load()) {
        return STATUS_VCI_STORE_NOT_READY;
    }
    IEventBusStopState *stopState = nullptr;
    NTSTATUS status = bus->QueryInterface(IID_IEventBusStopState, reinterpret_cast<void **>(&stopState));
    if (!NT_SUCCESS(status) || stopState == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "PersistEntityHash QueryInterface failed: %!STATUS!", status);
        return status;
    }
    // The events go out without the state lock; the model has recorded each
    // when ThrowEventNow returns. Only then does the state follow them.
    size_t persisted = 0;
    for (const auto &[id, hash] : record.SentHashes) {
        if (stopState->IsStopSignalled()) {
            status = STATUS_SHUTDOWN_IN_PROGRESS;
            break;
        }
        if (!IsValidChangeHash(hash)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PersistEntityHash saw invalid hashes being moved to persisted state");
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        UCHAR key[12];
        memcpy(key, &m_Source, 4);
        memcpy(key + 4, &id, 8);
        SIZED_BUFFER keyBuffer{sizeof(key), key};
        SIZED_BUFFER hashBuffer = BufferOf(hash);
        IEvent *event = nullptr;
        status = BuildEvent(bus, EVENT_ENTITY_HASH_STORE_EVENT, &event,
                            "Unable to create instance of IPopulateEvent %!STATUS!",
                            "PersistEntityHash failed: %!STATUS!", FIELD_GLINTWARD_ENTITY_ID, &id,
                            FIELD_ENTITY_HASH_KEY, &keyBuffer, FIELD_ENTITY_CHANGE_HASH, &hashBuffer);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ThrowCompletedEvent(THROW_EVENT_NOW, bus, event);
        ++persisted;
        Step(2);
    }
    if (NT_SUCCESS(status) && stopState->IsStopSignalled()) {
        status = STATUS_SHUTDOWN_IN_PROGRESS;
    }
    stopState->Release();
    if (NT_SUCCESS(status)) {
        const USHORT source = static_cast<USHORT>(m_Source);
        SIZED_BUFFER hashBuffer = BufferOf(record.Hash);
        IEvent *event = nullptr;
        status = BuildEvent(bus, EVENT_HOST_STATE_BATCH_STORE_EVENT, &event, "PopulateEvent creation failed: %!STATUS!",
                            "Failed FastPopulate for PopulateEvent: %!STATUS!", FIELD_INVENTORY_SOURCE_ID, &source,
                            FIELD_ENTITY_BATCH_ID, &record.BatchId, FIELD_COMMITTED_HOST_STATE_HASH,
                            record.Hash.empty() ? nullptr : &hashBuffer);
        if (NT_SUCCESS(status)) {
            ThrowCompletedEvent(THROW_EVENT_NOW, bus, event);
            Step(3);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "ApplyAll for Modified cache failed: %!STATUS!", status);
    }

    std::lock_guard<std::mutex> lock(m_StateMutex);
    // The hashes the model now holds are persisted; a modified entry stays
    // when a scan changed it again since the dispatch took it.
    for (size_t i = 0; i < persisted; ++i) {
        auto &[id, hash] = record.SentHashes[i];
        const auto modified = m_ModifiedHashes.find(id);
        if (modified != m_ModifiedHashes.end() && modified->second == hash) {
            m_ModifiedHashes.erase(modified);
        }
        m_PersistedHashes.insert_or_assign(id, std::move(hash));
    }
    record.SentHashes.clear();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HostStateBatchRecord committed;
    committed.BatchId = record.BatchId;
    committed.PreviousHash.swap(record.PreviousHash);
    committed.Hash.swap(record.Hash);
    m_BatchRecord = std::move(committed);
    m_DeferredCloudRef.reset();
    return STATUS_SUCCESS;
}

// ---- transaction flag ----

bool EntityStateStore::GetTransactionFlag()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (m_Query == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_Query is not initialized yet.");
        return false;
    }
    if (m_QueryIds.TransactionInProgress == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_TransactionInProgressQueryId is not initialized yet.");
        return false;
    }
    // A flag that cannot be read may hide a commit that was cut short: it
    // reads as set, which costs one full dispatch.
    const USHORT source = static_cast<USHORT>(m_Source);
    IResultSet *result = nullptr;
    NTSTATUS status = RunQuery(m_QueryIds.TransactionInProgress, &source, sizeof(source), &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTransactionFlag query failed %!STATUS!", status);
        return true;
    }
    bool flag = true;
    const void *value = nullptr;
    ULONG length = 0;
    if (result->GetRowCount() == 0) {
        flag = false;
    } else if (result->GetRowCount() > 1 || result->GetColumnCount() == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTransactionFlag query failed %!STATUS!", STATUS_VCI_QUERY_SHAPE);
    } else if (!NT_SUCCESS(status = result->SetCurrentRow(0)) ||
               !NT_SUCCESS(status = result->GetAttribute(0, &value, &length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "transaction flag retrival failed, assuming set:  %!STATUS!", status);
    } else if (value == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is null");
    } else if (length != sizeof(USHORT)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid transaction flag size: %u", length);
        (void)STATUS_VCI_FLAG_SIZE;
    } else {
        USHORT stored = 0;
        memcpy(&stored, value, sizeof(stored));
        flag = stored != 0;
    }
    result->Release();
    return flag;
}

NTSTATUS EntityStateStore::SetTransactionFlag(USHORT flag, IEventBus *bus)
{
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (m_Query == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "m_Query is not initialized yet.");
            return STATUS_UNSUCCESSFUL;
        }
        if (m_QueryIds.TransactionInProgress == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "m_TransactionInProgressQueryId is not initialized yet.");
            return STATUS_UNSUCCESSFUL;
        }
    }
    const USHORT source = static_cast<USHORT>(m_Source);
    IEvent *event = nullptr;
    const NTSTATUS status = BuildEvent(bus, EVENT_TRANSACTION_FLAG_EVENT, &event,
                                       "PopulateEvent creation failed: %!STATUS!",
                                       "Failed FastPopulate for transaction flag: %!STATUS!", FIELD_INVENTORY_SOURCE_ID,
                                       &source, FIELD_TRANSACTION_IN_PROGRESS, &flag, 0, nullptr);
    if (NT_SUCCESS(status)) {
        ThrowCompletedEvent(THROW_EVENT_NOW, bus, event);
    }
    return status;
}

NTSTATUS EntityStateStore::StartTransaction(IEventBus *bus)
{
    const NTSTATUS status = SetTransactionFlag(1, bus);
    if (NT_SUCCESS(status)) {
        Step(1);
    }
    return status;
}

NTSTATUS EntityStateStore::CommitTransaction(IEventBus *bus)
{
    const NTSTATUS status = SetTransactionFlag(0, bus);
    if (NT_SUCCESS(status)) {
        Step(4);
    }
    return status;
}

} // namespace VCI
