// The event source diagnostic; see event_source_diagnostic.h.

#include "health/diagnostics/event_source_diagnostic.h"

#include <cstring>
#include <new>

#include "bpf/loader/diagnostic_trigger_runner.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/ibpf_loader.h"
#include "core/system_tag_state.h"
#include "core/work_queue_components.h"
#include "health/telemetry.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

const DiagnosticKind kDiagnosticKinds[DIAGNOSTIC_KIND_COUNT] = {
    {17, 1739, {0, 0, 0}},
    {18, 1020, {0x1800000003A2ull, 0x180000000761ull, 0x18000000068Full}},
    {19, 1021, {0x1800000003A2ull, 0x180000000761ull, 0x18000000068Full}},
    {20, 1023, {0x1800000003A2ull, 0x180000000761ull, 0x180000000690ull}},
    {21, 319, {0x18000000067Dull, 0, 0}},
    {22, 317, {0x18000000067Dull, 0, 0}},
    {23, 1210, {0, 0, 0}},
};

namespace {

const UNICODE_STRING kReasonTexts[] = {
    RTL_CONSTANT_STRING(u"Unknown failure"),      RTL_CONSTANT_STRING(u"Feature disabled via tag"),
    RTL_CONSTANT_STRING(u"Trigger failure"),      RTL_CONSTANT_STRING(u"BPF events dropped"),
    RTL_CONSTANT_STRING(u"Sensor config update"),
};
const UNICODE_STRING kNotFired = RTL_CONSTANT_STRING(u"Trigger has not fired");
const UNICODE_STRING kDropArrayName = RTL_CONSTANT_STRING(u"BPF Messages Dropped");

PCUNICODE_STRING ReasonText(UCHAR reason)
{
    return reason >= 1 && reason <= 4 ? &kReasonTexts[reason] : &kReasonTexts[0];
}

NTSTATUS AppendRecord(DiagnosticResultVector *results, ULONG id, USHORT code, PCUNICODE_STRING text)
{
    const NTSTATUS status = AppendDiagnosticResult(results, DiagnosticResultRecord{id, code, text});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EmplaceBack failed: %!STATUS!", status);
    }
    return status;
}

void FreeRunItem(DiagnosticRunItem *item)
{
    item->~DiagnosticRunItem();
    ExFreePoolWithTag(item, QV_TAG_DIAG_RUN_ITEM);
}

} // namespace

EventSourceDiagnostic::EventSourceDiagnostic(ComponentContext *context) : ObjectBase(context)
{
    InitializeListHead(&m_Runs);
}

EventSourceDiagnostic::~EventSourceDiagnostic()
{
    if (m_WorkQueue != nullptr) {
        // A run still waiting for its events would hold the sensor's stop for
        // the rest of its wait: end it now, it reports what it has seen.
        m_DiagnosticLock.AcquireExclusive();
        for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
            QvSetEvent(&CONTAINING_RECORD(link, DiagnosticRunItem, Link)->Completion);
        }
        m_DiagnosticLock.ReleaseExclusive();
        m_WorkQueue->ReleaseWorkItem(this);
    }
    if (m_Runner != nullptr) {
        m_Runner->SetEventSourceDiagnostic(nullptr);
    }
    m_DiagnosticLock.Destroy();
    ReleaseInterface(m_DropCounters);
    m_DropCounterLock.Destroy();
    ReleaseInterface(m_SystemTags);
    ReleaseInterface(m_Runner);
    ReleaseInterface(m_WorkQueue);
    m_Registration.Release();
}

NTSTATUS EventSourceDiagnostic::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISelfDiagnosticNotify:
        return GiveInterface(static_cast<ISelfDiagnosticNotify *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS EventSourceDiagnostic::Initialize()
{
    NTSTATUS status = m_DiagnosticLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize diagnostic lock: %!STATUS!", status);
        return status;
    }
    status = m_DropCounterLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize drop counter lock: %!STATUS!", status);
        return status;
    }
    void *view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create work queue: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_WorkQueue = static_cast<IWorkQueueObject *>(view);
    view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemTagActor, IID_ISystemTagState, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_SystemTagActor) failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_SystemTags = static_cast<ISystemTagState *>(view);
    view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_DiagnosticTriggerRunner, IID_IDiagnosticTriggerRunner,
                                                &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Diagnostic Trigger: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_Runner = static_cast<IDiagnosticTriggerRunner *>(view);
    m_Runner->SetEventSourceDiagnostic(this);
    return STATUS_SUCCESS;
}

NTSTATUS EventSourceDiagnostic::FindDropCounterArray(ITelemetryController *view, void *context)
{
    auto *self = static_cast<EventSourceDiagnostic *>(context);
    CounterArrayList list;
    const NTSTATUS status = EnumerateCounterArrays(static_cast<TelemetryController *>(view), &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate counters: %!STATUS!", status);
        return status;
    }
    if (list.GetCount() == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No counters available");
        return STATUS_SUCCESS;
    }
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        ReferencedUnicodeString *name = array->GetName();
        PCUNICODE_STRING text = name != nullptr ? ReferencedUnicodeString::GetString(name) : nullptr;
        if (text != nullptr && text->Length == kDropArrayName.Length &&
            memcmp(text->Buffer, kDropArrayName.Buffer, text->Length) == 0) {
            array->AddRef();
            ReleaseInterface(self->m_DropCounters);
            self->m_DropCounters = array;
            break;
        }
    }
    ReleaseInterface(array);
    return STATUS_SUCCESS;
}

void EventSourceDiagnostic::AttachContext(ComponentContext *context)
{
    m_Initialized = false;
    m_Context = context;
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable To retrieve current EventBus: %!STATUS!", status);
        return;
    }
    auto *bus = static_cast<IEventBus *>(view);
    m_DropCounterLock.AcquireExclusive();
    m_DiagnosticLock.AcquireExclusive();
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        auto *item = CONTAINING_RECORD(link, DiagnosticRunItem, Link);
        memset(item->Reasons, DIAGNOSTIC_REASON_CONFIG_UPDATE, sizeof(item->Reasons));
        QvSetEvent(&item->Completion);
    }
    m_DiagnosticLock.ReleaseExclusive();
    m_DropCounterLock.ReleaseExclusive();
    // The runs just ended report and go before the array changes. Not under
    // the drop-counter lock: a run's report reaches the handler, whose
    // dispatch of a new request takes that lock.
    m_WorkQueue->ReleaseWorkItem(this);
    m_DropCounterLock.AcquireExclusive();
    ReleaseInterface(m_DropCounters);
    m_DropCounters = nullptr;
    status = EnumerateEventBusControllers(static_cast<IObject *>(bus), FindDropCounterArray, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Enumerate Controllers failed: %!STATUS!", status);
    }
    if (m_DropCounters == nullptr) {
        // The eBPF back end may publish it only once the bus is active: a
        // run request looks again (FindDropCountersLate).
        QV_TRACE(TRACE_LEVEL_WARNING, "Counter Array not set");
    }
    m_DropCounterLock.ReleaseExclusive();
    m_Registration.Release();
    m_Initialized = true;
    status = m_Registration.RegisterSelfDiagnostic(context, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register diagnostic notification! %!STATUS!", status);
    }
    bus->Release();
}

void EventSourceDiagnostic::FindDropCountersLate()
{
    m_DropCounterLock.AcquireShared();
    const bool held = m_DropCounters != nullptr;
    m_DropCounterLock.ReleaseShared();
    if (held) {
        return;
    }
    void *view = nullptr;
    const NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        return;
    }
    auto *bus = static_cast<IEventBus *>(view);
    m_DropCounterLock.AcquireExclusive();
    if (m_DropCounters == nullptr) {
        const NTSTATUS walked = EnumerateEventBusControllers(static_cast<IObject *>(bus), FindDropCounterArray, this);
        if (!NT_SUCCESS(walked)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Enumerate Controllers failed: %!STATUS!", walked);
        }
    }
    if (m_DropCounters == nullptr) {
        // The eBPF loader's controller is not a bus component's: ask the
        // loader (absent from the kernel-module build) for it.
        void *loader = nullptr;
        if (NT_SUCCESS(ComponentContextOps.CreateInstance(m_Context, CLID_BpfLoader, IID_IObject, &loader)) &&
            loader != nullptr) {
            void *controller = nullptr;
            if (NT_SUCCESS(static_cast<IObject *>(loader)->QueryInterface(IID_ITelemetryController, &controller)) &&
                controller != nullptr) {
                (void)FindDropCounterArray(static_cast<ITelemetryController *>(controller), this);
                static_cast<ITelemetryController *>(controller)->Release();
            }
            static_cast<IObject *>(loader)->Release();
        }
    }
    m_DropCounterLock.ReleaseExclusive();
    bus->Release();
}

NTSTATUS EventSourceDiagnostic::QueueDiagnosticRun(const DiagnosticRunRequest *request, DiagnosticResultVector *results)
{
    USHORT code = DIAGNOSTIC_RESULT_FAILED;
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventSourceDiagnostic uninitialized, diagnostic disabled");
    } else if (!m_SystemTags->ContainsTag(&DIAGNOSTICS_DISABLED_TAG)) {
        FindDropCountersLate();
        const NTSTATUS status = StartRun(request);
        if (NT_SUCCESS(status)) {
            code = DIAGNOSTIC_RESULT_PENDING;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to queue diagnostic run: %!STATUS!", status);
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (const DiagnosticKind &kind : kDiagnosticKinds) {
        status = AppendRecord(results, kind.DiagnosticId, code, nullptr);
    }
    return status;
}

NTSTATUS EventSourceDiagnostic::StartRun(const DiagnosticRunRequest *request)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(DiagnosticRunItem), QV_TAG_DIAG_RUN_ITEM);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate diagnostic work item.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *item = new (block) DiagnosticRunItem{};
    item->Owner = this;
    memcpy(item->RunId, request->RunId, DIAGNOSTIC_RUN_ID_SIZE);
    item->WaitMs = m_WaitMs;
    NTSTATUS status = QvInitializeEvent(&item->Completion, FALSE, FALSE);
    if (!NT_SUCCESS(status)) {
        FreeRunItem(item);
        return status;
    }
    for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
        for (ULONG64 tag : kDiagnosticKinds[k].Tags) {
            if (tag != 0 && !m_SystemTags->ContainsTag(&tag)) {
                item->States[k] = DIAGNOSTIC_KIND_FAILED;
                item->Reasons[k] = DIAGNOSTIC_REASON_TAG_DISABLED;
            }
        }
    }
    m_DropCounterLock.AcquireShared();
    m_DiagnosticLock.AcquireExclusive();
    if (m_DropCounters == nullptr) {
        m_DiagnosticLock.ReleaseExclusive();
        m_DropCounterLock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "Telemetry Counter Array not Initialized");
        QvDestroyEvent(&item->Completion);
        FreeRunItem(item);
        return STATUS_NOT_FOUND;
    }
    item->CounterCount = m_DropCounters->GetCounterCount();
    InsertTailList(&m_Runs, &item->Link);
    status = m_WorkQueue->CreateAndActivateWorkItem(RunDiagnostic, ReleaseRun, item, this, 0);
    if (!NT_SUCCESS(status)) {
        RemoveEntryList(&item->Link);
    }
    m_DiagnosticLock.ReleaseExclusive();
    m_DropCounterLock.ReleaseShared();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to queue diagnostic work item: %!STATUS!", status);
        QvDestroyEvent(&item->Completion);
        FreeRunItem(item);
        return status;
    }
    m_Runner->Trigger();
    return STATUS_SUCCESS;
}

bool EventSourceDiagnostic::AllSettled(const DiagnosticRunItem *item)
{
    for (UCHAR state : item->States) {
        if (state != DIAGNOSTIC_KIND_FAILED && state != DIAGNOSTIC_KIND_OBSERVED) {
            return false;
        }
    }
    return true;
}

void EventSourceDiagnostic::RunDiagnostic(void *context)
{
    auto *item = static_cast<DiagnosticRunItem *>(context);
    const NTSTATUS wait = QvWaitForEvent(&item->Completion, static_cast<LONG>(item->WaitMs));
    if (wait == STATUS_UNSUCCESSFUL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to wait for Diagnostic Events");
    }
    ReportRun(item);
}

void EventSourceDiagnostic::ReportRun(DiagnosticRunItem *item)
{
    EventSourceDiagnostic *self = item->Owner;
    item->Reported = true;
    DiagnosticResultVector results;
    self->m_DiagnosticLock.AcquireShared();
    for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
        const ULONG id = kDiagnosticKinds[k].DiagnosticId;
        switch (item->States[k]) {
        case DIAGNOSTIC_KIND_FAILED:
            AppendRecord(&results, id, DIAGNOSTIC_RESULT_FAILED, ReasonText(item->Reasons[k]));
            break;
        case DIAGNOSTIC_KIND_OBSERVED:
            AppendRecord(&results, id, DIAGNOSTIC_RESULT_SUCCEEDED, nullptr);
            break;
        case DIAGNOSTIC_KIND_NOT_TRIGGERED:
            AppendRecord(&results, id, DIAGNOSTIC_RESULT_NOT_OBSERVED, &kNotFired);
            break;
        default:
            AppendRecord(&results, id, DIAGNOSTIC_RESULT_NOT_OBSERVED, nullptr);
            break;
        }
    }
    self->m_DiagnosticLock.ReleaseShared();
    self->m_Registration.Run(item->RunId, &results);
    FreeDiagnosticResults(&results);
}

void EventSourceDiagnostic::ReleaseRun(void *context)
{
    auto *item = static_cast<DiagnosticRunItem *>(context);
    EventSourceDiagnostic *self = item->Owner;
    // A run withdrawn before its wait began (a configuration commit right
    // after its request) still answers with what it has.
    if (!item->Reported) {
        ReportRun(item);
    }
    self->m_DiagnosticLock.AcquireExclusive();
    QvDestroyEvent(&item->Completion);
    RemoveEntryList(&item->Link);
    self->m_DiagnosticLock.ReleaseExclusive();
    FreeRunItem(item);
}

void EventSourceDiagnostic::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    m_DiagnosticLock.AcquireShared();
    const bool pending = !IsListEmpty(&m_Runs);
    m_DiagnosticLock.ReleaseShared();
    if (!pending) {
        return;
    }
    const USHORT number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    for (ULONG k = 0; k < DIAGNOSTIC_KIND_COUNT; ++k) {
        if (kDiagnosticKinds[k].EventNumber == number) {
            ObserveKind(k);
            return;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Other not listed event");
}

void EventSourceDiagnostic::ObserveKind(ULONG kind)
{
    m_DropCounterLock.AcquireShared();
    if (m_DropCounters == nullptr) {
        m_DropCounterLock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "Telemetry Counter Array not Initialized");
        return;
    }
    m_DiagnosticLock.AcquireExclusive();
    const ULONG64 count = m_DropCounters->GetCounterCount();
    m_DropCounterLock.ReleaseShared();
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        auto *item = CONTAINING_RECORD(link, DiagnosticRunItem, Link);
        item->States[kind] = DIAGNOSTIC_KIND_OBSERVED;
        if (count != item->CounterCount) {
            memset(item->Reasons, DIAGNOSTIC_REASON_EVENTS_DROPPED, sizeof(item->Reasons));
            item->States[kind] = DIAGNOSTIC_KIND_FAILED;
        }
        if (AllSettled(item)) {
            QvSetEvent(&item->Completion);
        }
    }
    m_DiagnosticLock.ReleaseExclusive();
}

bool EventSourceDiagnostic::MarkTriggered(ULONG kind)
{
    bool changed = false;
    m_DiagnosticLock.AcquireExclusive();
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        auto *item = CONTAINING_RECORD(link, DiagnosticRunItem, Link);
        if (item->States[kind] == DIAGNOSTIC_KIND_NOT_TRIGGERED) {
            item->States[kind] = DIAGNOSTIC_KIND_TRIGGERED;
            changed = true;
        }
    }
    m_DiagnosticLock.ReleaseExclusive();
    return changed;
}

void EventSourceDiagnostic::MarkFailed(ULONG kind, UCHAR reason)
{
    m_DiagnosticLock.AcquireExclusive();
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        auto *item = CONTAINING_RECORD(link, DiagnosticRunItem, Link);
        item->Reasons[kind] = reason;
        item->States[kind] = DIAGNOSTIC_KIND_FAILED;
        if (AllSettled(item)) {
            QvSetEvent(&item->Completion);
        }
    }
    m_DiagnosticLock.ReleaseExclusive();
}

bool EventSourceDiagnostic::GetOldestRunId(UCHAR *runId)
{
    m_DiagnosticLock.AcquireShared();
    const bool any = !IsListEmpty(&m_Runs);
    if (any) {
        memcpy(runId, CONTAINING_RECORD(m_Runs.Flink, DiagnosticRunItem, Link)->RunId, DIAGNOSTIC_RUN_ID_SIZE);
    }
    m_DiagnosticLock.ReleaseShared();
    return any;
}

ULONG EventSourceDiagnostic::GetPendingRunCountForTest()
{
    ULONG count = 0;
    m_DiagnosticLock.AcquireShared();
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        ++count;
    }
    m_DiagnosticLock.ReleaseShared();
    return count;
}

NTSTATUS CreateEventSourceDiagnosticInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<EventSourceDiagnostic, CLID_EventSourceDiagnostic>(context, object);
}
