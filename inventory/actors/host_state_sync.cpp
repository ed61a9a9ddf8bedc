#define QV_TRACE_FACILITY 3
#include "inventory/actors/host_state_sync.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "inventory/actors/entity_state_stores.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace VCI {
namespace {

constexpr ULONG kSystemStateDelayMs = 100;
constexpr ULONG kEventGlintwardEntityRequest = 1599;
constexpr ULONG kEventGlintwardEntityBatchTrigger = 1600;
// Units of one error-log field at most (the store caps what it keeps).
constexpr size_t kMaxLogUnits = 0x7FFF;

SIZED_BUFFER BufferOf(const ByteVector &bytes)
{
    return SIZED_BUFFER{static_cast<ULONG>(bytes.size()), const_cast<PUCHAR>(bytes.data())};
}

} // namespace

VCIHostStateSyncActor::VCIHostStateSyncActor(ComponentContext *context, IWorkQueueClock *clock)
    : Actor(context), m_Clock(clock)
{
}

VCIHostStateSyncActor::~VCIHostStateSyncActor()
{
    if (m_Queue != nullptr) {
        m_Queue->ReleaseWorkItem(this);
        delete m_Queue;
        m_Queue = nullptr;
    }
    for (auto &entry : m_DispatchContextMap) {
        if (entry.second->GetStoreObject() != nullptr) {
            entry.second->GetStoreObject()->Release();
        }
    }
    m_DispatchContextMap.clear();
}

NTSTATUS VCIHostStateSyncActor::OpenStore(ULONG classId, IEntityStateStore **store)
{
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, classId, IID_IEntityStateStore, &object);
    *store = NT_SUCCESS(status) ? static_cast<IEntityStateStore *>(object) : nullptr;
    return NT_SUCCESS(status) && object == nullptr ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS VCIHostStateSyncActor::Initialize()
{
    if (m_Queue != nullptr) {
        m_Queue->ReleaseWorkItem(this);
        delete m_Queue;
    }
    m_Queue = new (std::nothrow) WorkQueue(FALSE, 1, m_Clock);
    if (m_Queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate Glintward Dispatch workQ");
        return STATUS_NO_MEMORY;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"VCISyncWorkQueue");
    NTSTATUS status = m_Queue->Initialize(&name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init sync workqueue instance. Status=%!STATUS!", status);
        return status;
    }
    for (ULONG source = 0; source < 3; ++source) {
        const ULONG classId = EntityStateStoreClassOfSource(source);
        IEntityStateStore *store = nullptr;
        status = OpenStore(classId, &store);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(EntityStateStore, ESS CLID %u, VCISource %u) failed: %!STATUS!",
                     classId, source, status);
            return status;
        }
        try {
            m_DispatchContextMap.emplace(source, store);
            m_MapCreated = true;
        } catch (...) {
            status = CurrentExceptionToStatus();
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate on preparing Dispatch Context map");
            if (store->GetStoreObject() != nullptr) {
                store->GetStoreObject()->Release();
            }
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void VCIHostStateSyncActor::Report(ULONG line, NTSTATUS status, ULONG source)
{
    if (IErrorManager *manager = GetErrorManager(12000)) {
        (void)manager->ReportError(CLID_VCIHostStateSyncActor, STATUS_VCI_SYNC_REPORT, 0, line, 2,
                                   static_cast<ULONG>(status), source, nullptr);
    }
}

void VCIHostStateSyncActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (dispatchInfo != nullptr && event != nullptr) {
        (void)HandleSyncEvent(dispatchInfo->Bus, event);
    }
}

NTSTATUS VCIHostStateSyncActor::HandleSyncEvent(IEventBus *bus, IEvent *event)
{
    ULONG source = 0;
    if (const void *field = event->GetFieldData(FIELD_INVENTORY_SOURCE)) {
        memcpy(&source, field, sizeof(source));
    }
    const auto found = m_MapCreated ? m_DispatchContextMap.find(source) : m_DispatchContextMap.end();
    if (found == m_DispatchContextMap.end() || bus == nullptr) {
        Report(407, STATUS_INVALID_PARAMETER, source);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG id = event->GetEventId() & 0xFFFF;
    if (id != kEventGlintwardEntityRequest && id != kEventGlintwardEntityBatchTrigger) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCIHostStateSyncActor got unexpected event: %u", id);
        return STATUS_SUCCESS;
    }
    if (id == kEventGlintwardEntityBatchTrigger && event->GetFieldData(FIELD_BATCH_TYPE) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Got GlintwardEntityBatchTrigger without BatchType.");
        return STATUS_SUCCESS;
    }
    auto *context = new (std::nothrow) DispatchContext(source, bus, found->second);
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate Glintward Dispatch queue entry");
        Report(407, STATUS_NO_MEMORY, source);
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status;
    if (id == kEventGlintwardEntityRequest) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Potential Sync Issue - Explicit GlintwardEntityRequest received.");
        status = context->InitializeFromCloudRequest(event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Initialize Context with Cloud Request: %!STATUS!", status);
        } else {
            status = ScheduleDataDispatch(context, false);
        }
    } else {
        status = context->InitializeFromTrigger(event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Initialize Context with Internal Request: %!STATUS!", status);
        } else if (context->BatchType == ENTITY_BATCH_SCAN_FAILURE) {
            status = ScheduleSystemState(context);
        } else {
            status = ScheduleDataDispatch(context, true);
        }
    }
    if (!NT_SUCCESS(status)) {
        delete context; // no work item took it over
        Report(407, status, source);
    }
    return status;
}

NTSTATUS VCIHostStateSyncActor::ScheduleDataDispatch(DispatchContext *context, bool withSystemState)
{
    DispatchContext *report = nullptr;
    if (withSystemState) {
        report = new (std::nothrow) DispatchContext(context->Source(), context->Bus(), context->Store());
        if (report == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate Glintward Dispatch queue entry");
            return STATUS_NO_MEMORY;
        }
    }
    NTSTATUS status = m_Queue->CreateAndActivateWorkItem(ProcessDataDispatch, DestroyContext, context, this, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to activate SystemState work item: %!STATUS!", status);
        delete report;
        return status;
    }
    if (report != nullptr && !NT_SUCCESS(ScheduleSystemState(report))) {
        delete report;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VCIHostStateSyncActor::ScheduleSystemState(DispatchContext *context)
{
    const NTSTATUS status =
        m_Queue->CreateAndActivateWorkItem(ProcessSystemState, DestroyContext, context, this, kSystemStateDelayMs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to activate SystemState work item: %!STATUS!", status);
    }
    return status;
}

void VCIHostStateSyncActor::DestroyContext(void *context) { delete static_cast<DispatchContext *>(context); }

void VCIHostStateSyncActor::ProcessDataDispatch(void *context)
{
    auto &dispatch = *static_cast<DispatchContext *>(context);
    NTSTATUS status;
    try {
        status = RunDataDispatch(dispatch);
    } catch (...) {
        status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled exception when calling ProcessDataDispatch: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        Report(215, status, dispatch.Source());
    }
}

NTSTATUS VCIHostStateSyncActor::RunDataDispatch(DispatchContext &context)
{
    IEventBus *bus = context.Bus();
    IEntityStateStore *store = context.Store();
    IEventBusStopState *stopState = nullptr;
    NTSTATUS status = bus->QueryInterface(IID_IEventBusStopState, reinterpret_cast<void **>(&stopState));
    if (!NT_SUCCESS(status) || stopState == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessDataDispatch QueryInterface failed: %!STATUS!", status);
        return status;
    }
    const bool stopping = stopState->IsStopSignalled() != FALSE;
    stopState->Release();
    if (stopping) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Bus was shutting down, dropping this ProcessDataDispatch request");
        return STATUS_SUCCESS;
    }

    // Read and prepare under the store's lock: a scan of the source waits.
    RwLock &lock = store->GetLock();
    lock.AcquireExclusive();
    status = context.InitializeEntityIdList(store->GetTransactionFlag());
    if (status == STATUS_VCI_REQUEST_DEFERRED) {
        lock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize EntityId list: %!STATUS!", status);
        Report(476, status, context.Source());
    } else if (!NT_SUCCESS(status = context.PrepareBatchContext())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepare batch context: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = context.PrepareEvents())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to prepare events: %!STATUS!", status);
    }
    lock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Thrown without a lock; the record of what was sent travels in the
    // context, so a scan that changes the store meanwhile is sent next time.
    status = store->StartTransaction(bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start transaction: %!STATUS!", status);
        return status;
    }
    (void)context.ThrowPreparedEvents();
    status = context.CommitBatch();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to finalize events: %!STATUS!", status);
        return status;
    }
    status = store->CommitTransaction(bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit transaction: %!STATUS!", status);
    }
    return status;
}

void VCIHostStateSyncActor::ProcessSystemState(void *context)
{
    auto &dispatch = *static_cast<DispatchContext *>(context);
    NTSTATUS status;
    try {
        status = RunSystemState(dispatch);
    } catch (...) {
        status = CurrentExceptionToStatus();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled exception when calling ProcessSystemState: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        Report(563, status, dispatch.Source());
    }
}

NTSTATUS VCIHostStateSyncActor::RunSystemState(DispatchContext &context)
{
    IEventBus *bus = context.Bus();
    IEntityStateStore *store = context.Store();
    ByteVector contextData = MakeByteVector();
    VciWString log;
    ULONG channelVersion;
    ULONG rulesetVersion;
    ULONG scanResult;
    ULONG source;
    std::optional<HostStateBatchRecord> record;
    std::optional<ULONG64> duration;
    RwLock &lock = store->GetLock();
    lock.AcquireExclusive();
    store->GetContextData(contextData);
    channelVersion = store->GetChannelVersion();
    rulesetVersion = store->GetRulesetVersion();
    scanResult = store->GetScanResult();
    record = store->QueryBatchId();
    source = store->GetVciSource();
    duration = store->GetScanDuration();
    store->TakeEvaluationLog(log);
    lock.ReleaseExclusive();

    if (log.size() > kMaxLogUnits) {
        log.resize(kMaxLogUnits);
    }
    UNICODE_STRING text{static_cast<USHORT>(log.size() * sizeof(char16_t)),
                        static_cast<USHORT>(log.size() * sizeof(char16_t)), log.empty() ? nullptr : log.data()};
    const ULONG64 batchId = record ? record->BatchId : 0;
    SIZED_BUFFER context_data = BufferOf(contextData);
    SIZED_BUFFER hash = record ? BufferOf(record->Hash) : SIZED_BUFFER{0, nullptr};
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(EVENT_SYSTEM_STATE_EVENT, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType failed: %!STATUS!", status);
    }
    const struct {
        USHORT Field;
        const void *Value;
    } fields[] = {
        {FIELD_ENTITY_BATCH_ID, &batchId},
        {FIELD_INVENTORY_CHANNEL_VERSION, &channelVersion},
        {FIELD_SCAN_RESULT_CODE, &scanResult},
        {FIELD_EVALUATION_LOG, &text},
        {FIELD_RULESET_VERSION, &rulesetVersion},
        {FIELD_INVENTORY_SOURCE, &source},
        {FIELD_INVENTORY_CONTEXT_DATA, contextData.empty() ? nullptr : &context_data},
        {FIELD_SCAN_DURATION, duration ? &*duration : nullptr},
        {FIELD_COMMITTED_HOST_STATE_HASH, hash.Size != 0 ? &hash : nullptr},
    };
    for (const auto &field : fields) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (field.Value != nullptr && !NT_SUCCESS(status = populate->SetFieldData(field.Field, field.Value))) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     field.Field == FIELD_SCAN_DURATION ? "SetFields() for scantime failed: %!STATUS!"
                                                        : "SetFields() failed: %!STATUS!",
                     status);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventCompleted() failed: %!STATUS!", status);
        }
    }
    populate->Release();
    if (NT_SUCCESS(status) && event != nullptr) {
        ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    }
    return status;
}

} // namespace VCI
