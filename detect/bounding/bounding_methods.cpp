// The bounding methods.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_methods.h"

#include <cstring>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/tag_collection.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<IWorkQueue *> g_QueueOverride{nullptr};

// Reads the first 32 bits of the event id as the methods compare them.
ULONG EventIdOf(const BoundingRequest *request) { return request->EventId; }

void WindowRoutine(WORK_ITEM_HANDLE, void *context)
{
    auto *rate = static_cast<RateLimitContext *>(context);
    rate->Method->OnWindowEnd(rate);
}

void MemoryRoutine(WORK_ITEM_HANDLE, void *context) { static_cast<RateLimitMethodBase *>(context)->OnMemoryCheck(); }

void FreeContext(RateLimitContext *context)
{
    ReleaseKey(context->GroupKey);
    ReleaseKey(context->BoundingKey);
    ExFreePoolWithTag(context, QV_TAG_BM_RATE_CONTEXT);
}

} // namespace

void SetBoundingWorkQueueOverride(IWorkQueue *queue) { g_QueueOverride.store(queue); }

// ---- Common ---------------------------------------------------------------------------

NTSTATUS BoundingMethodBase::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IObject || interfaceId == IID_IBoundingMethod) {
        return GiveInterface(static_cast<IBoundingMethod *>(this), object);
    }
    return RefuseInterface(object);
}

bool BoundingMethodBase::ReadNumber(USHORT id, bool allowFirstElement, ULONG64 *value) const
{
    BmTypedArg item{};
    NTSTATUS status = GetMethodParameter(m_Method->Parameter, 0, id, BM_ARG_IMMEDIATE, &item);
    if (NT_SUCCESS(status)) {
        *value = item.Value;
        return true;
    }
    if (status == STATUS_OBJECT_TYPE_MISMATCH && allowFirstElement && item.ArgType == BM_ARG_ID_LIST_INDEX) {
        if (item.Value < m_IdCount && m_IdList[item.Value].ArgType == BM_ARG_USHORTS) {
            const auto *list = reinterpret_cast<const BmList *>(m_IdList[item.Value].Value);
            if (list != nullptr && (list->Count & 0x7FFFFFFFu) != 0) {
                *value = static_cast<const USHORT *>(list->Data)[0];
                return true;
            }
        }
    }
    return false;
}

bool BoundingMethodBase::ReadIds(USHORT id, const USHORT **ids, ULONG *count) const
{
    BmTypedArg item{};
    if (!NT_SUCCESS(GetMethodParameter(m_Method->Parameter, 0, id, BM_ARG_ID_LIST_INDEX, &item)) ||
        item.Value >= m_IdCount || m_IdList[item.Value].ArgType != BM_ARG_USHORTS || m_IdList[item.Value].Value == 0) {
        return false;
    }
    const auto *list = reinterpret_cast<const BmList *>(m_IdList[item.Value].Value);
    *ids = static_cast<const USHORT *>(list->Data);
    *count = list->Count & 0x7FFFFFFFu;
    return true;
}

NTSTATUS BoundingMethodBase::ReadTable(USHORT id, LookupKind kind, LookupTable *table, bool *built) const
{
    *built = false;
    BmTypedArg item{};
    const NTSTATUS status = GetMethodParameter(m_Method->Parameter, 0, id, BM_ARG_LIST, &item);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return table->Build(kind, &item, m_IdCount, m_IdList, built);
}

bool BoundingMethodBase::IsCreation(ULONG eventId) const
{
    for (ULONG i = 0; i < m_CreationCount; ++i) {
        if (m_CreationIds[i] == eventId) {
            return true;
        }
    }
    return false;
}

void BoundingMethodBase::GroupBookkeeping(const BoundingRequest *request, BmKey *groupKey)
{
    const ULONG eventId = EventIdOf(request);
    if (IsCreation(eventId)) {
        const NTSTATUS status = m_Groups.Create(groupKey);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle creation event: %!STATUS!", status);
        }
    }
    if (m_HasAddTags && eventId == m_AddTagsId) {
        const NTSTATUS status = m_Groups.ChangeTags(groupKey, request->Event, GetContext(), 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle add tags event: %!STATUS!", status);
        }
    }
    if (m_HasRemoveTags && eventId == m_RemoveTagsId) {
        const NTSTATUS status = m_Groups.ChangeTags(groupKey, request->Event, GetContext(), 1);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle remove tags event: %!STATUS!", status);
        }
    }
}

void BoundingMethodBase::Terminate(BmKey *groupKey)
{
    BmGroupEntry *removed = nullptr;
    const NTSTATUS status = m_Groups.Remove(groupKey, &removed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle termination event: %!STATUS!", status);
        return;
    }
    // Freed outside the table's locks: cancelling a window waits for its
    // routine, which takes them.
    m_Groups.FreeGroup(removed);
}

bool BoundingMethodBase::GroupTagged(BmGroupEntry *group) const
{
    static constexpr ULONG64 kAlwaysBound = BM_TAG_ALWAYS_BOUND;
    return group->Tags != nullptr && group->Tags->ContainsTag(&kAlwaysBound);
}

NTSTATUS BoundingMethodBase::GetMemoryUsage(ULONG64 *bytes)
{
    bool overflow = false;
    const SIZE_T usage = m_Groups.MemoryUsage(&overflow);
    if (overflow) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add memory usage: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        *bytes = ~0ull;
        return STATUS_INTEGER_OVERFLOW;
    }
    *bytes = usage;
    return STATUS_SUCCESS;
}

// ---- MaxCount -------------------------------------------------------------------------

NTSTATUS MaxCountBounding::SetMethodConfig(IEventBus *bus, const BmMethod *method, ULONG idCount,
                                           const BmTypedArg *idList)
{
    m_Method = method;
    m_IdCount = idCount;
    m_IdList = idList;
    NTSTATUS status = m_Groups.Initialize(1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT *ids = nullptr;
    ULONG count = 0;
    if (!ReadIds(1, &ids, &count)) {
        return STATUS_INVALID_PARAMETER;
    }
    status = m_BoundingKey.SetKeyFields(ids, nullptr, count, bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 value = 0;
    m_HasTermination = ReadNumber(2, true, &value);
    m_TerminationId = static_cast<ULONG>(value);
    if (m_HasTermination && ReadIds(3, &ids, &count)) {
        status = m_GroupKey.SetKeyFields(ids, nullptr, count, bus);
    } else {
        status = m_GroupKey.SetKeyFields(nullptr, nullptr, 0, bus);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_HasAddTags = ReadNumber(10, false, &value);
    m_AddTagsId = static_cast<ULONG>(value);
    m_HasRemoveTags = ReadNumber(11, false, &value);
    m_RemoveTagsId = static_cast<ULONG>(value);
    if (!ReadIds(9, &m_CreationIds, &m_CreationCount)) {
        m_CreationIds = nullptr;
        m_CreationCount = 0;
    }
    if (!ReadNumber(12, false, &value)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ReportLimit = value != 0;
    m_KeepOrigin = ReadNumber(13, false, &value) && value != 0 ? 1 : 0;
    m_Within = ReadNumber(7, false, &value) ? static_cast<LONG>(value) : 2;
    m_Over = ReadNumber(8, false, &value) ? static_cast<LONG>(value) : 1;
    status = ReadTable(5, LookupKind::CounterMap, &m_CounterMap, &m_HasCounterMap);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        return status;
    }
    status = ReadTable(4, LookupKind::FieldMap, &m_FieldMap, &m_HasFieldMap);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        return status;
    }
    status = ReadTable(6, LookupKind::Limit, &m_Limits, &m_HasLimits);
    return status;
}

NTSTATUS MaxCountBounding::GetBoundingDecision(BoundingRequest *request, BoundingDecision *decision)
{
    if (m_Method == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Method config is not set");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!m_HasLimits) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No event limit table was defined for MaxCount method.");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG eventId = EventIdOf(request);
    const RateLimitParams *limit = m_Limits.Find(eventId);
    const LookupTable *counterMap = m_HasCounterMap ? &m_CounterMap : nullptr;
    const LookupTable *fieldMap = m_HasFieldMap ? &m_FieldMap : nullptr;
    BmKeyStorage groupStorage;
    BmKey *groupKey = nullptr;
    NTSTATUS status =
        m_GroupKey.BuildKey(request->Event, request->Bus, eventId, counterMap, fieldMap, &groupKey, &groupStorage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build group key for MaxCount: %!STATUS!", status);
        return status;
    }
    GroupBookkeeping(request, groupKey);
    if (limit != nullptr) {
        decision->Kind = m_Within;
        BmKeyStorage keyStorage;
        BmKey *key = nullptr;
        status = m_BoundingKey.BuildKey(request->Event, request->Bus, eventId, counterMap, fieldMap, &key, &keyStorage);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build bounding key for MaxCount: %!STATUS!", status);
            ReleaseKey(groupKey);
            return status;
        }
        const ULONG64 hash = GroupTable::Hash(groupKey);
        m_Groups.m_Lock.AcquireShared();
        BmGroupEntry *group = m_Groups.Find(groupKey, hash);
        ResizableHashTable *set = nullptr;
        if (group == nullptr || !NT_SUCCESS(m_Groups.GetCountSet(group, &set)) || set == nullptr) {
            decision->Kind = m_Over;
        } else {
            ULONG64 count = 0;
            if (request->CountFlag == 1) {
                if (!NT_SUCCESS(set->InsertOrUpdate(key, 0, 1, &count, nullptr))) {
                    count = set->GetValue(key, 0);
                }
            } else {
                count = set->GetValue(key, 0);
            }
            if (GroupTagged(group) || (limit->Limit != 0 && count > limit->Limit)) {
                decision->Kind = m_Over;
                decision->Bounded = 1;
            } else {
                decision->KeepOrigin = m_KeepOrigin;
                decision->Bounded = 0;
                if (m_ReportLimit && count == limit->Limit) {
                    decision->Limit = count;
                }
            }
        }
        m_Groups.m_Lock.ReleaseShared();
        ReleaseKey(key);
    }
    if (m_HasTermination && eventId == m_TerminationId) {
        Terminate(groupKey);
    }
    ReleaseKey(groupKey);
    return STATUS_SUCCESS;
}

// ---- Rate limits ------------------------------------------------------------------------

RateLimitMethodBase::RateLimitMethodBase(ComponentContext *context, bool deduplicate)
    : BoundingMethodBase(context), m_Deduplicate(deduplicate)
{
}

RateLimitMethodBase::~RateLimitMethodBase()
{
    if (m_MemoryItem != nullptr) {
        m_Queue->DeleteWorkItem(m_MemoryItem);
        m_MemoryItem = nullptr;
    }
    // Window ends may be running: every window is stopped first (a stop
    // waits for a running end, which takes the table's lock, so no lock is
    // held meanwhile), and only then the groups go.
    if (m_Groups.m_Initialized) {
        std::vector<WORK_ITEM_HANDLE> items;
        for (ULONG b = 0;; ++b) {
            m_Groups.m_Lock.AcquireShared();
            if (b >= m_Groups.m_BucketCount) {
                m_Groups.m_Lock.ReleaseShared();
                break;
            }
            for (BmGroupEntry *group = m_Groups.m_Buckets[b]; group != nullptr; group = group->Next) {
                for (RateLimitContext *context = group->Contexts; context != nullptr; context = context->Next) {
                    items.push_back(context->Item);
                }
            }
            m_Groups.m_Lock.ReleaseShared();
        }
        if (m_FinishedLock.m_State == STATUS_SUCCESS) {
            m_FinishedLock.Acquire();
            for (RateLimitContext *context = m_Finished; context != nullptr; context = context->Next) {
                items.push_back(context->Item);
            }
            m_FinishedLock.Release();
        }
        for (WORK_ITEM_HANDLE item : items) {
            (void)m_Queue->CancelWorkItem(item);
        }
    }
    for (ULONG b = 0; b < m_Groups.m_BucketCount; ++b) {
        BmGroupEntry *group = m_Groups.m_Buckets[b];
        m_Groups.m_Buckets[b] = nullptr;
        while (group != nullptr) {
            BmGroupEntry *next = group->Next;
            group->Deleted = 1;
            m_Groups.FreeGroup(group);
            group = next;
        }
    }
    FreeFinished();
    m_FinishedLock.Destroy();
    if (m_QueueObject != nullptr) {
        m_QueueObject->Release();
    }
}

void RateLimitMethodBase::FreeGroupContexts(BmGroupEntry *group, void *owner)
{
    auto *method = static_cast<RateLimitMethodBase *>(owner);
    RateLimitContext *context = group->Contexts;
    group->Contexts = nullptr;
    while (context != nullptr) {
        RateLimitContext *next = context->Next;
        method->m_Queue->DeleteWorkItem(context->Item);
        FreeContext(context);
        context = next;
    }
}

void RateLimitMethodBase::FreeFinished()
{
    if (m_FinishedLock.m_State != STATUS_SUCCESS) {
        return;
    }
    m_FinishedLock.Acquire();
    RateLimitContext *context = m_Finished;
    m_Finished = nullptr;
    m_FinishedLock.Release();
    while (context != nullptr) {
        RateLimitContext *next = context->Next;
        m_Queue->DeleteWorkItem(context->Item);
        FreeContext(context);
        context = next;
    }
}

static LONG64 QueueTimeMs(IWorkQueue *queue) { return queue->GetCurrentTime() / WORK_QUEUE_UNITS_PER_MS; }

ULONG64 RateLimitMethodBase::ElapsedMs() const
{
    const LONG64 now = QueueTimeMs(m_Queue);
    return now > m_ConfigTime ? static_cast<ULONG64>(now - m_ConfigTime) : 0;
}

bool RateLimitMethodBase::InStartPhase(const RateLimitParams &row) const
{
    return row.RandomStartInterval != 0 && ElapsedMs() < row.RandomStartInterval;
}

// The passive work queue the windows' timers run on (a test's, when one is
// installed).
NTSTATUS RateLimitMethodBase::AcquireQueue()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (IWorkQueue *queue = g_QueueOverride.load()) {
        m_Queue = queue;
    } else {
        IWorkQueueObject *object = nullptr;
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_WorkQueuePassive, IID_IWorkQueue,
                                                    reinterpret_cast<void **>(&object));
        if (!NT_SUCCESS(status) || object == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_WorkQueuePassive) failed: %!STATUS!", status);
            return status;
        }
        m_Queue = object;
        m_QueueObject = object;
    }
    return STATUS_SUCCESS;
}

// The group key: the termination event's fields, or one empty group when
// the method has no termination.
NTSTATUS RateLimitMethodBase::SetGroupKey(IEventBus *bus)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG64 value = 0;
    const USHORT *ids = nullptr;
    ULONG count = 0;
    m_HasTermination = ReadNumber(4, true, &value);
    m_TerminationId = static_cast<ULONG>(value);
    if (!m_HasTermination || !ReadIds(5, &ids, &count)) {
        m_HasTermination = false;
        status = m_GroupKey.SetKeyFields(nullptr, nullptr, 0, bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set NULL termination fields of group key builder: %!STATUS!",
                     status);
            return status;
        }
        BmKey *empty = BoundingKeyBuilder::MakeEmptyKey();
        if (empty == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build group key for RateLimit: %!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = m_Groups.Create(empty);
        ReleaseKey(empty);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add hash table entry for empty group key: %!STATUS!", status);
            return status;
        }
    } else {
        status = m_GroupKey.SetKeyFields(ids, nullptr, count, bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set termination fields of group key builder: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The bounding key: its fields, context-collection paths and algorithm.
NTSTATUS RateLimitMethodBase::SetBoundingKey(IEventBus *bus, const BmMethod *method, ULONG idCount,
                                             const BmTypedArg *idList)
{
    NTSTATUS status = STATUS_SUCCESS;
    const USHORT *ids = nullptr;
    ULONG count = 0;
    const bool hasFields = ReadIds(1, &ids, &count);
    if (hasFields) {
        status = m_BoundingKey.SetKeyFields(ids, nullptr, count, bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set fields of key builder: %!STATUS!", status);
            return status;
        }
    }
    BmTypedArg paths{};
    const bool hasPaths = NT_SUCCESS(GetMethodParameter(method->Parameter, 0, 2, BM_ARG_ID_LIST_INDEX, &paths)) &&
                          paths.Value < idCount && idList[paths.Value].ArgType == BM_ARG_LIST;
    if (hasPaths) {
        status = m_BoundingKey.SetKeyCcPaths(reinterpret_cast<const BmArgList *>(idList[paths.Value].Value));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append cc_path to key builder: %!STATUS!", status);
            return status;
        }
    }
    if (!hasFields) {
        status = m_BoundingKey.SetKeyFields(nullptr, nullptr, 0, bus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create empty key builder: %!STATUS!", status);
            return status;
        }
    }
    BmTypedArg algorithm{};
    if (NT_SUCCESS(GetMethodParameter(method->Parameter, 0, 3, BM_ARG_ID_LIST_INDEX, &algorithm))) {
        status = m_BoundingKey.SetKeyAlgorithm(static_cast<ULONG>(algorithm.Value));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set key builder algorithm: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// De-duplication: the memory budget's check and the de-duplication key.
NTSTATUS RateLimitMethodBase::SetDeduplication(IEventBus *bus)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG64 value = 0;
    const USHORT *ids = nullptr;
    ULONG count = 0;
    if (ReadNumber(17, false, &value)) {
        m_Budget = value * 1024;
        status = m_Queue->CreateWorkItem(MemoryRoutine, nullptr, this, &m_MemoryItem);
        if (NT_SUCCESS(status)) {
            status = m_Queue->ActivateWorkItem(m_MemoryItem, BM_MEMORY_CHECK_MS);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create MemoryUsageCallback work item: %!STATUS!", status);
            return status;
        }
    }
    if (!ReadIds(18, &ids, &count)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract deduplication fields: %!STATUS!", STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    status = m_DedupKey.SetKeyFields(ids, nullptr, count, bus);
    if (NT_SUCCESS(status) && ReadNumber(20, false, &value)) {
        status = m_DedupKey.SetKeyAlgorithm(static_cast<ULONG>(value));
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set fields of deduplication key builder: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RateLimitMethodBase::SetMethodConfig(IEventBus *bus, const BmMethod *method, ULONG idCount,
                                              const BmTypedArg *idList)
{
    NTSTATUS status = m_FinishedLock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AcquireQueue();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ConfigTime = QueueTimeMs(m_Queue);
    m_Method = method;
    m_IdCount = idCount;
    m_IdList = idList;
    status = m_Groups.Initialize(3);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Groups.m_FreeContexts = FreeGroupContexts;
    m_Groups.m_Owner = this;
    status = SetGroupKey(bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A failed read leaves the value as it was: the termination id's.
    ULONG64 value = m_TerminationId;
    m_HasAddTags = ReadNumber(12, false, &value);
    m_AddTagsId = static_cast<ULONG>(value);
    m_HasRemoveTags = ReadNumber(13, false, &value);
    m_RemoveTagsId = static_cast<ULONG>(value);
    status = SetBoundingKey(bus, method, idCount, idList);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ReadIds(11, &m_CreationIds, &m_CreationCount)) {
        m_CreationIds = nullptr;
        m_CreationCount = 0;
    }
    if (!ReadNumber(14, false, &value)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ReportLimit = value != 0;
    m_KeepOrigin = ReadNumber(15, false, &value) && value != 0 ? 1 : 0;
    m_IdleRelease = ReadNumber(16, false, &value) && value != 0;
    m_Within = ReadNumber(9, false, &value) ? static_cast<LONG>(value) : 2;
    m_Over = ReadNumber(10, false, &value) ? static_cast<LONG>(value) : 1;
    status = ReadTable(6, LookupKind::FieldMap, &m_FieldMap, &m_HasFieldMap);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read field map table: %!STATUS!", status);
        return status;
    }
    status = ReadTable(7, LookupKind::CounterMap, &m_CounterMap, &m_HasCounterMap);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read events from counter map: %!STATUS!", status);
        return status;
    }
    status = ReadTable(8, LookupKind::Rate, &m_Rates, &m_HasRates);
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find RateLimit field: %!STATUS!", status);
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read RateLimit table: %!STATUS!", status);
        return status;
    }
    if (!m_Deduplicate) {
        return STATUS_SUCCESS;
    }
    return SetDeduplication(bus);
}

void RateLimitMethodBase::OnMemoryCheck()
{
    ULONG64 usage = 0;
    const NTSTATUS status = GetMemoryUsage(&usage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error Determining memory usage : %!STATUS!", status);
    }
    m_OverBudget.store(!NT_SUCCESS(status) || usage > m_Budget ? 1 : 0, std::memory_order_relaxed);
    const NTSTATUS armed = m_Queue->ActivateWorkItem(m_MemoryItem, BM_MEMORY_CHECK_MS);
    if (!NT_SUCCESS(armed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create MemoryUsageCallback work item: %!STATUS!", armed);
    }
    m_MemoryChecks.fetch_add(1, std::memory_order_release);
}

NTSTATUS RateLimitMethodBase::Count(const BoundingRequest *request, BmGroupEntry *group, ResizableHashTable *set,
                                    BmKey *key, const RateLimitParams &row, BoundingDecision *decision, bool *newWindow)
{
    const bool counting = request->CountFlag == 1;
    ULONG64 count = 0;
    if (counting) {
        // Slots 0 and 1 in one lookup. Window ends, the only readers of
        // both, hold the group table exclusively: none sees one added alone.
        ULONG64 values[2] = {};
        const NTSTATUS status = set->InsertOrUpdateRange(key, 0, 2, 1, values, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add to CountSet (1): %!STATUS!", status);
            return status;
        }
        count = values[0];
        *newWindow = values[1] == 1;
    } else {
        count = set->GetValue(key, 0);
    }
    const bool startPhase = count == 1 && InStartPhase(row);
    if (startPhase) {
        decision->Kind = m_Over;
    }
    if (GroupTagged(group)) {
        decision->Kind = m_Over;
        decision->Bounded = 1;
        return STATUS_SUCCESS;
    }
    ULONG64 burst = 0;
    if (count > row.Limit) {
        if (counting) {
            (void)set->InsertOrUpdate(key, 2, 1, &burst, nullptr);
        } else {
            burst = set->GetValue(key, 2);
        }
        if (row.BurstLimit == 0 || burst > row.BurstLimit) {
            decision->Kind = m_Over;
            decision->Bounded = 1;
            if (counting) {
                const NTSTATUS status = set->InsertOrUpdate(key, 2, ~0ull, &burst, nullptr);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add to CountSet (2): %!STATUS!", status);
                }
            }
            return STATUS_SUCCESS;
        }
    }
    if (startPhase) {
        decision->Bounded = 1;
        return STATUS_SUCCESS;
    }
    decision->KeepOrigin = m_KeepOrigin;
    decision->Bounded = 0;
    if (m_ReportLimit) {
        if (row.BurstLimit == 0) {
            if (count == row.Limit) {
                decision->Limit = row.Limit;
                decision->ResetInterval = row.Interval;
            }
        } else if (count == ULONG64{row.Limit} + row.BurstLimit) {
            decision->Limit = count;
            decision->ResetInterval = row.Interval;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RateLimitMethodBase::CountDeduplicated(const BoundingRequest *request, BmGroupEntry *group,
                                                ResizableHashTable *set, BmKey *key, const RateLimitParams &row,
                                                BoundingDecision *decision, bool *newWindow)
{
    const bool counting = request->CountFlag == 1;
    const LONG entryKind = decision->Kind;
    const ULONG64 effective = IsOverBudget() ? row.LowMemoryLimit : row.Limit;
    const ULONG64 prospective = set->GetValue(key, 0) + 1;
    ULONG64 burst = 0;
    if (counting) {
        // Slots 1 and 2 in one lookup (see Count).
        ULONG64 values[2] = {};
        const NTSTATUS status = set->InsertOrUpdateRange(key, 1, 2, 1, values, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add to CountSet (1): %!STATUS!", status);
            return status;
        }
        *newWindow = values[0] == 1;
        burst = values[1];
    } else {
        burst = set->GetValue(key, 2);
    }
    const auto bound = [&]() {
        decision->Kind = m_Over;
        decision->Bounded = 1;
        if (counting) {
            ULONG64 ignored = 0;
            (void)set->InsertOrUpdate(key, 2, ~0ull, &ignored, nullptr);
        }
    };
    if ((prospective == 1 && InStartPhase(row)) || GroupTagged(group) ||
        (prospective > effective && (row.BurstLimit == 0 || burst > row.BurstLimit))) {
        bound();
        return STATUS_SUCCESS;
    }
    BmKeyStorage dedupStorage;
    BmKey *dedup = nullptr;
    const LookupTable *counterMap = m_HasCounterMap ? &m_CounterMap : nullptr;
    const LookupTable *fieldMap = m_HasFieldMap ? &m_FieldMap : nullptr;
    NTSTATUS status = m_DedupKey.BuildKey(request->Event, request->Bus, EventIdOf(request), counterMap, fieldMap,
                                          &dedup, &dedupStorage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to build bounding deduplication key for RateLimitWithDeduplication: %!STATUS!", status);
        return status;
    }
    ULONG64 count = 0;
    if (counting) {
        ULONG64 seen = 0;
        status = set->InsertOrUpdate(dedup, 0, 1, &seen, key);
        if (NT_SUCCESS(status) && seen > 1) {
            ReleaseKey(dedup);
            bound();
            return STATUS_SUCCESS;
        }
        status = set->InsertOrUpdate(key, 0, 1, &count, nullptr);
    } else {
        if (set->GetValue(dedup, 0) > 1) {
            ReleaseKey(dedup);
            decision->Kind = m_Over;
            decision->Bounded = 1;
            return STATUS_SUCCESS;
        }
        count = prospective;
    }
    ReleaseKey(dedup);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add to CountSet (0): %!STATUS!", status);
        return status;
    }
    if (m_ReportLimit) {
        if (row.BurstLimit == 0) {
            if (count == row.Limit) {
                decision->Limit = row.Limit;
                decision->ResetInterval = row.Interval;
            }
        } else if (count == ULONG64{row.Limit} + row.BurstLimit) {
            decision->Limit = count;
            decision->ResetInterval = row.Interval;
        }
    }
    if (count > effective) {
        decision->Kind = m_Over;
        decision->Bounded = 1;
        if (row.BurstLimit != 0 && burst <= row.BurstLimit) {
            decision->Kind = entryKind;
            decision->Bounded = 0;
        }
    } else {
        decision->KeepOrigin = m_KeepOrigin;
        decision->Bounded = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RateLimitMethodBase::StartWindow(BmKey *groupKey, BmKey *key, const RateLimitParams &row, bool over)
{
    FreeFinished();
    auto *context = static_cast<RateLimitContext *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(RateLimitContext), QV_TAG_BM_RATE_CONTEXT));
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create rate limit context");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *context = RateLimitContext{this, RetainKey(groupKey), RetainKey(key), row.Interval, nullptr, nullptr};
    if (context->GroupKey == nullptr || context->BoundingKey == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create rate limit context");
        FreeContext(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = m_Queue->CreateWorkItem(WindowRoutine, nullptr, context, &context->Item);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item: %!STATUS!", status);
        FreeContext(context);
        return status;
    }
    ULONG delay = row.Interval;
    if (row.RandomStartInterval != 0 && over) {
        const ULONG64 elapsed = ElapsedMs();
        delay = elapsed >= row.RandomStartInterval ? 0 : static_cast<ULONG>(row.RandomStartInterval - elapsed);
    }
    const ULONG64 hash = GroupTable::Hash(groupKey);
    m_Groups.m_Lock.AcquireExclusive();
    BmGroupEntry *group = m_Groups.Find(groupKey, hash);
    if (group != nullptr) {
        context->Next = group->Contexts;
        group->Contexts = context;
        status = m_Queue->ActivateWorkItem(context->Item, delay);
        if (!NT_SUCCESS(status)) {
            group->Contexts = context->Next;
        }
    } else {
        status = STATUS_NOT_FOUND;
    }
    m_Groups.m_Lock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        m_Queue->DeleteWorkItem(context->Item);
        FreeContext(context);
    }
    return status;
}

void RateLimitMethodBase::OnWindowEnd(RateLimitContext *context)
{
    const ULONG64 hash = GroupTable::Hash(context->GroupKey);
    m_Groups.m_Lock.AcquireExclusive();
    BmGroupEntry *group = m_Groups.Find(context->GroupKey, hash);
    RateLimitContext **link = nullptr;
    if (group != nullptr) {
        for (RateLimitContext **at = &group->Contexts; *at != nullptr; at = &(*at)->Next) {
            if (*at == context) {
                link = at;
                break;
            }
        }
    }
    ResizableHashTable *set = group != nullptr ? group->CountSet.load(std::memory_order_acquire) : nullptr;
    if (link == nullptr || set == nullptr) {
        m_Groups.m_Lock.ReleaseExclusive();
        m_WindowEnds.fetch_add(1, std::memory_order_release);
        return;
    }
    bool released = false;
    bool compact = false;
    const auto endWindow = [&](auto &&values, auto &&clearAll, auto &&clearCount) {
        const ULONG64 window = values(1);
        if (m_IdleRelease && window != 0 && values(0) == 0) {
            clearAll();
            released = true;
        } else if (window == 0) {
            compact = true;
        }
        clearCount();
    };
    endWindow([&](ULONG slot) { return set->GetValue(context->BoundingKey, slot); },
              [&] { (void)set->ClearValues(context->BoundingKey); },
              [&] { (void)set->ClearValue(context->BoundingKey, 0); });
    {
        ResizableHashTableIterator members;
        ResizableHashTableIterator::Begin(&members, set, context->BoundingKey);
        for (; !members.IsEnd(); members.Next()) {
            endWindow([&](ULONG slot) { return members.GetValue(slot); }, [&] { members.ClearValues(); },
                      [&] { members.ClearValue(0); });
        }
        members.Unlock();
    }
    bool rearmed = false;
    if (!released) {
        rearmed = NT_SUCCESS(m_Queue->ActivateWorkItem(context->Item, context->Interval));
        if (!rearmed) {
            (void)set->ClearValues(context->BoundingKey);
            compact = true;
        }
    }
    if (!rearmed && group->Deleted == 0) {
        *link = context->Next;
        m_FinishedLock.Acquire();
        context->Next = m_Finished;
        m_Finished = context;
        m_FinishedLock.Release();
    }
    if (compact) {
        (void)set->Compact(5000);
    }
    m_Groups.m_Lock.ReleaseExclusive();
    m_WindowEnds.fetch_add(1, std::memory_order_release);
}

NTSTATUS RateLimitMethodBase::GetBoundingDecision(BoundingRequest *request, BoundingDecision *decision)
{
    if (m_Method == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Method config is not set");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!m_HasRates) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No event rate limit table was defined for RateLimit method.");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG eventId = EventIdOf(request);
    const RateLimitParams *row = m_Rates.Find(eventId);
    const bool termination = m_HasTermination && eventId == m_TerminationId;
    if (row == nullptr && !IsCreation(eventId) && !termination && !(m_HasAddTags && eventId == m_AddTagsId) &&
        !(m_HasRemoveTags && eventId == m_RemoveTagsId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetBoundingDecision failed on %lu", static_cast<unsigned long>(eventId));
        return STATUS_UNSUCCESSFUL;
    }
    const LookupTable *counterMap = m_HasCounterMap ? &m_CounterMap : nullptr;
    const LookupTable *fieldMap = m_HasFieldMap ? &m_FieldMap : nullptr;
    BmKeyStorage groupStorage;
    BmKey *groupKey = nullptr;
    NTSTATUS status =
        m_GroupKey.BuildKey(request->Event, request->Bus, eventId, counterMap, fieldMap, &groupKey, &groupStorage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build group key for RateLimit: %!STATUS!", status);
        return status;
    }
    GroupBookkeeping(request, groupKey);
    if (row != nullptr) {
        decision->Kind = m_Within;
        BmKeyStorage keyStorage;
        BmKey *key = nullptr;
        status = m_BoundingKey.BuildKey(request->Event, request->Bus, eventId, counterMap, fieldMap, &key, &keyStorage);
        bool failed = !NT_SUCCESS(status);
        if (failed) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build bounding key for RateLimit algorithm: %!STATUS!", status);
        }
        bool newWindow = false;
        if (!failed) {
            const ULONG64 hash = GroupTable::Hash(groupKey);
            m_Groups.m_Lock.AcquireShared();
            BmGroupEntry *group = m_Groups.Find(groupKey, hash);
            ResizableHashTable *set = nullptr;
            status = group == nullptr ? STATUS_NOT_FOUND : m_Groups.GetCountSet(group, &set);
            if (!NT_SUCCESS(status) || set == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get count set instance: %!STATUS!", status);
                failed = true;
            } else {
                status = m_Deduplicate ? CountDeduplicated(request, group, set, key, *row, decision, &newWindow)
                                       : Count(request, group, set, key, *row, decision, &newWindow);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process event: %!STATUS!", status);
                    failed = true;
                }
            }
            m_Groups.m_Lock.ReleaseShared();
        }
        if (failed) {
            decision->Kind = m_Over;
            ReleaseKey(key);
            ReleaseKey(groupKey);
            return STATUS_SUCCESS;
        }
        if (newWindow) {
            status = StartWindow(groupKey, key, *row, decision->Kind == m_Over);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create timer: %!STATUS!", status);
            }
        }
        ReleaseKey(key);
    }
    if (termination) {
        Terminate(groupKey);
    }
    ReleaseKey(groupKey);
    return STATUS_SUCCESS;
}

// ---- Factories ---------------------------------------------------------------------------

NTSTATUS CreateMaxCountBounding(ComponentContext *context, IObject **object)
{
    return CreatePlain<MaxCountBounding>(context, object);
}

NTSTATUS CreateRateLimitBounding(ComponentContext *context, IObject **object)
{
    return CreateInitialized<RateLimitBounding>(context, object);
}

NTSTATUS CreateRateLimitWithDeduplicationBounding(ComponentContext *context, IObject **object)
{
    return CreateInitialized<RateLimitWithDeduplicationBounding>(context, object);
}
