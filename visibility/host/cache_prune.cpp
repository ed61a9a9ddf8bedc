// The static-indicator cache pruning actor.

#define QV_TRACE_FACILITY 14

#include "visibility/host/cache_prune.h"

#include <algorithm>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/sm_query.h"
#include "core/throw_event.h"
#include "detect/model/situational_model.h"
#include "runtime/base/trace.h"

const GUID StaticIndicatorCacheIndexId = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x22}};

namespace {

constexpr USHORT kPruneRequest = QvEventNumber(EVENT_FILE_STATIC_INDICATOR_CACHE_PRUNE);

} // namespace

FileStaticIndicatorCachePruneActor::~FileStaticIndicatorCachePruneActor() { ReleaseInterface(m_Engine); }

NTSTATUS FileStaticIndicatorCachePruneActor::Initialize()
{
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_IndexRetrievalEngine, IID_IIndexRetrievalEngine, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IndexRetrievalEngine instance: %!STATUS!", status);
        return status;
    }
    m_Engine = static_cast<IIndexRetrievalEngine *>(object);
    return MeasureBias();
}

NTSTATUS FileStaticIndicatorCachePruneActor::InitializeForTest(IIndexRetrievalEngine *engine)
{
    engine->AddRef();
    m_Engine = engine;
    return MeasureBias();
}

NTSTATUS FileStaticIndicatorCachePruneActor::MeasureBias()
{
    ULONG64 exact = 0;
    NTSTATUS status = m_Engine->GetRecordCount(StaticIndicatorCacheIndexId, &m_FirstReading);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRecordCount failed, status %!STATUS!", status);
        return status;
    }
    status = m_Engine->CountRecords(StaticIndicatorCacheIndexId, &exact);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CountRecords failed, status %!STATUS!", status);
        return status;
    }
    status = m_Engine->GetRecordCount(StaticIndicatorCacheIndexId, &m_SecondReading);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRecordCount failed, status %!STATUS!", status);
        return status;
    }
    const auto n = static_cast<LONG64>(exact);
    const auto m = static_cast<LONG64>(std::min(m_FirstReading, m_SecondReading));
    LONG64 bias = 0;
    if (n < 0 || m < 0 || __builtin_sub_overflow(n, m, &bias)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad table bias calculation: %llu %lld %!STATUS!", exact, m,
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    m_Bias = bias;
    m_BiasValid = 1;
    return STATUS_SUCCESS;
}

NTSTATUS FileStaticIndicatorCachePruneActor::GetTableSize(ULONG64 *size)
{
    *size = 0;
    if (m_BiasValid == 0) {
        const NTSTATUS status = m_Engine->CountRecords(StaticIndicatorCacheIndexId, size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CountRecords failed, status %!STATUS!", status);
        }
        return status;
    }
    ULONG64 fast = 0;
    const NTSTATUS status = m_Engine->GetRecordCount(StaticIndicatorCacheIndexId, &fast);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRecordCount failed, status %!STATUS!", status);
        return status;
    }
    LONG64 sum = 0;
    if (static_cast<LONG64>(fast) < 0 || __builtin_add_overflow(static_cast<LONG64>(fast), m_Bias, &sum)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad table size calculation: %lld %lld %!STATUS!", m_Bias,
                 static_cast<LONG64>(fast), STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *size = sum < 0 ? 0 : static_cast<ULONG64>(sum);
    return STATUS_SUCCESS;
}

void FileStaticIndicatorCachePruneActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG eventId = event->GetEventId();
    NTSTATUS status = STATUS_EVENT_INDEX_OUT_OF_RANGE;
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if ((eventId & 0xFFFF) != kPruneRequest || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", eventId);
    } else {
        status = Prune(bus, event);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handling event ID %d failed: %!STATUS!", eventId, status);
    }
}

NTSTATUS FileStaticIndicatorCachePruneActor::Prune(IEventBus *bus, IEvent *event)
{
    ULONG64 size = 0;
    NTSTATUS status = GetTableSize(&size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *limit = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_RECORD_COUNT));
    if (limit == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get RecordCount field from event");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const ULONG64 keep = *limit;
    while (size > keep) {
        const auto count = static_cast<ULONG>(std::min<ULONG64>(size - keep, STATIC_INDICATOR_PRUNE_BATCH));
        status = RemoveRandomRecords(bus, count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        size -= count;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FileStaticIndicatorCachePruneActor::RemoveRandomRecords(IEventBus *bus, ULONG count)
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ResultSet, IID_IResultSet, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve IResultSet interface instance");
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *rows = static_cast<IResultSet *>(object);
    status = m_Engine->RetrieveRandomIndexes(StaticIndicatorCacheIndexId, count, rows);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveRandomIndexes failed: %!STATUS!", status);
    }
    const ULONG rowCount = NT_SUCCESS(status) ? rows->GetRowCount() : 0;
    for (ULONG row = 0; row < rowCount && NT_SUCCESS(status); ++row) {
        status = rows->SetCurrentRow(row);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set current row:  %!STATUS!", status);
            break;
        }
        const void *value = nullptr;
        ULONG length = 0;
        status = rows->GetAttribute(0, &value, &length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get attribute at column 0:  %!STATUS!", status);
            break;
        }
        if (value == nullptr || length == 0) {
            status = STATUS_SM_VALUE_ABSENT;
            break;
        }
        IPopulateEvent *populate = nullptr;
        status = CreateEventPopulator(bus->GetContext(), &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create PopulateEvent instance.");
            break;
        }
        const SIZED_BUFFER key{length, static_cast<PUCHAR>(const_cast<void *>(value))};
        IEvent *deletion = nullptr;
        status = populate->FastPopulate(EVENT_DELETE_FILE_STATIC_INDICATOR_CACHE_RECORD, bus, &deletion,
                                        ULONG{FIELD_SHA256_DIGEST}, &key, ULONG{0});
        populate->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate DeleteFileStaticIndicatorCacheRecord.");
            break;
        }
        ThrowCompletedEvent(THROW_EVENT_NOW, bus, deletion);
    }
    rows->Release();
    return status;
}

NTSTATUS CreateFileStaticIndicatorCachePruneActorInstance(ComponentContext *context, IObject **object)
{
    return CreateInitialized<FileStaticIndicatorCachePruneActor>(context, object);
}
