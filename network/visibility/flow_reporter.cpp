// The flow transmission reporter: the helper's records gathered into five
// buffers and reported as FlowTransmissionReport.

#define QV_TRACE_FACILITY 12

#include "network/visibility/flow_reporter.h"

#include <string>

#include "core/class_table.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/flow_visibility.h"
#include "core/work_queue_components.h"
#include "detect/bounding/bounding.h"
#include "network/visibility/flow_formats.h"
#include "network/visibility/text_view.h"
#include "runtime/base/holders.h"
#include "runtime/base/referenced.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kTelemetryTag = 51;
constexpr UNICODE_STRING kControllerName = RTL_CONSTANT_STRING(u"FlowAggregator");
constexpr UNICODE_STRING kBusControllerPath = RTL_CONSTANT_STRING(u"QVT/EventBus/");
const char16_t *const kArrayNames[FlowTransmissionReporter::Arrays] = {
    u"Buffer Usage", u"Buffer Total Bytes", u"Buffer Consume Count", u"Transmission Entries"};
const char *const kArrayFailures[FlowTransmissionReporter::Arrays] = {
    "Cannot initialize buffer usage counter array: %!STATUS!",
    "Cannot initialize buffer total bytes counter array: %!STATUS!",
    "Cannot initialize buffer consume count counter array: %!STATUS!",
    "Cannot initialize transmission entries counter array: %!STATUS!"};
const char16_t *const kEntryCounterNames[] = {u"Saved", u"Dropped"};

ULONG CounterCount(FlowTransmissionReporter::CounterArray array)
{
    return array == FlowTransmissionReporter::Entries ? 2 : FLOW_TRANSMISSION_BUFFER_COUNT;
}

std::u16string CounterName(FlowTransmissionReporter::CounterArray array, ULONG index)
{
    if (array == FlowTransmissionReporter::Entries) {
        return kEntryCounterNames[index];
    }
    return std::u16string(1, static_cast<char16_t>(u'0' + index));
}

template <typename T>
NTSTATUS Instantiate(ComponentContext *context, ULONG classId, ULONG interfaceId, T **out, const char *failure)
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(context, classId, interfaceId, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
        return status;
    }
    *out = static_cast<T *>(object);
    return STATUS_SUCCESS;
}

} // namespace

FlowTransmissionReporter::FlowTransmissionReporter(ComponentContext *context)
    : SharedObjectBase(context), m_Buffers(DefaultFlowReportClock())
{
}

FlowTransmissionReporter::~FlowTransmissionReporter()
{
    if (m_ReportWorkItem != nullptr && m_WorkQueue != nullptr) {
        m_WorkQueue->DeleteWorkItem(m_ReportWorkItem);
    }
    ReleaseRecords(m_Buffers.Clear());
    ReleaseInterface(m_WorkQueue);
    ReleaseInterface(m_ThrowEvent);
    ReleaseInterface(m_BoundingManager);
    ReleaseInterface(m_FlowVisibility);
    ReleaseInterface(m_Formats);
    for (ITelemetryCounterArray *&counters : m_Counters) {
        if (counters != nullptr) {
            if (m_Controller != nullptr) {
                (void)m_Controller->Unpublish(counters);
            }
            counters->Release();
        }
    }
    if (m_Controller != nullptr) {
        m_Controller->Release();
    }
    if (m_BuffersLockReady) {
        m_BuffersLock.Destroy();
    }
    if (m_ActivationLockReady) {
        m_ActivationLock.Destroy();
    }
}

NTSTATUS FlowTransmissionReporter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FlowTransmissionReporter::InitializeTelemetry()
{
    if (QvTelemetryServices() == nullptr) {
        return STATUS_SUCCESS; // the shadow counts alone
    }
    NTSTATUS status = QvMakeTelemetryController(&kControllerName, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot make telemetry controller: %!STATUS!", status);
        return status;
    }
    for (ULONG a = 0; a < Arrays; ++a) {
        const auto array = static_cast<CounterArray>(a);
        const UNICODE_STRING name = FlowTextView(kArrayNames[a]);
        status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTelemetryTag, &name, 1,
                                                     CounterCount(array), &m_Counters[a]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", &name, status);
        }
        for (ULONG i = 0; NT_SUCCESS(status) && i < CounterCount(array); ++i) {
            const std::u16string counter = CounterName(array, i);
            const UNICODE_STRING text = FlowTextView(counter);
            ReferencedUnicodeString *key = nullptr;
            status = ReferencedUnicodeString::CreateVariant(&text, 0, kTelemetryTag, &key);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string for %wZ: %!STATUS!", &name, status);
                break;
            }
            const ReferencedValue context = ReferencedValueString(key);
            status = m_Counters[a]->AddCounter(&context, &m_CounterIndex[a][i]);
            ReferencedUnicodeString::Release(key);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = m_Controller->Publish(m_Counters[a]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, kArrayFailures[a], status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FlowTransmissionReporter::Initialize()
{
    ComponentContext *context = GetContext();
    NTSTATUS status = Instantiate(context, CLID_ThrowEvent, IID_IThrowEvent, &m_ThrowEvent,
                                  "Cannot instantiate IThrowEvent instance: %!STATUS!");
    if (NT_SUCCESS(status)) {
        status = Instantiate(context, CLID_FlowVisibility, IID_IFlowVisibility, &m_FlowVisibility,
                             "Couldn't instantiate IFlowVisibility: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = Instantiate(context, CLID_BoundingManager, IID_IBoundingManager, &m_BoundingManager,
                             "Cannot instantiate BoundingManager instance: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = Instantiate(context, CLID_WorkQueuePassive, IID_IWorkQueue, &m_WorkQueue,
                             "Cannot create work queue: %!STATUS!");
    }
    if (NT_SUCCESS(status)) {
        status = m_WorkQueue->CreateWorkItem(TimerRoutine, nullptr, this, &m_ReportWorkItem);
        if (!NT_SUCCESS(status)) {
            m_ReportWorkItem = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work item for periodic events: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_ActivationLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize activation lock: %!STATUS!", status);
        return status;
    }
    m_ActivationLockReady = true;
    status = InitializeTelemetry();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize telemetry: %!STATUS!", status);
        return status;
    }
    status = m_BuffersLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize transmission buffers lock: %!STATUS!", status);
        return status;
    }
    m_BuffersLockReady = true;
    // The formats of the records and of the lists, on the context's factory:
    // the helper's entries are decoded with them, the reports built.
    status = GetContextCollectionFormatFactory(context, &m_Formats);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IContextCollectionFormatFactory object: %!STATUS!", status);
        return status;
    }
    status = m_Formats->Initialize(GetFlowFormatConfig());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize list builder: %!STATUS!", status);
    }
    return status;
}

void FlowTransmissionReporter::Count(CounterArray array, ULONG index, bool add, LONG64 value)
{
    std::atomic<LONG64> &shadow = m_Shadow[array][index];
    if (add) {
        shadow.fetch_add(value);
    } else {
        shadow.store(value);
    }
    if (m_Counters[array] == nullptr) {
        return;
    }
    const ULONG slot = m_CounterIndex[array][index];
    const NTSTATUS status = add ? m_Counters[array]->Add(slot, value) : m_Counters[array]->Set(slot, value);
    if (!NT_SUCCESS(status)) {
        switch (array) {
        case Entries:
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot record transmission entry status counter %u: %!STATUS!", index, status);
            break;
        case BufferUsage:
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot update buffer %u usage counter: %!STATUS!", index, status);
            break;
        case BufferTotalBytes:
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot update buffer %u total bytes count: %!STATUS!", index, status);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot update buffer %u consume count: %!STATUS!", index, status);
            break;
        }
    }
}

LONG64 FlowTransmissionReporter::CounterForTest(CounterArray array, ULONG index)
{
    return m_Shadow[array][index].load();
}

void FlowTransmissionReporter::ReleaseRecords(const std::vector<void *> &records)
{
    for (void *record : records) {
        static_cast<IContextCollection *>(record)->Release();
    }
}

void FlowTransmissionReporter::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    switch (type) {
    case static_cast<USHORT>(EVENT_CURRENT_SYSTEM_TAGS & 0xFFFF): {
        const void *field = event->GetFieldData(FIELD_TAGS);
        ITagCollection *tags = field != nullptr ? *static_cast<ITagCollection *const *>(field) : nullptr;
        if (tags == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return;
        }
        SetActive(bus, m_FlowVisibility->UpdateFlowVisibility(tags, bus));
        return;
    }
    case static_cast<USHORT>(EVENT_FLOW_TRANSMISSION_ENTRY & 0xFFFF):
        AddEntry(dispatchInfo, event, cookie);
        return;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %d", static_cast<int>(type));
        return;
    }
}

void FlowTransmissionReporter::SetActive(IEventBus *bus, bool on)
{
    RecursiveMutexGuard activation(m_ActivationLock);
    if (on == m_Active.load()) {
        return;
    }
    if (on) {
        ITelemetryServices *services = QvTelemetryServices();
        if (services != nullptr && m_Controller != nullptr) {
            ITelemetryController *busController = nullptr;
            NTSTATUS status = bus != nullptr ? services->FindTelemetryControllerByGeneration(
                                                   bus->GetTelemetryGeneration(), &kBusControllerPath, &busController)
                                             : STATUS_INVALID_PARAMETER;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Find EventBus Telemetry Controller: %!STATUS!", status);
            } else {
                status = busController->AttachChild(m_Controller);
                busController->Release();
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach to EventBus telemetry: %!STATUS!", status);
                }
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate telemetry: %!STATUS!", status);
            }
        }
        const NTSTATUS status = m_WorkQueue->ActivateWorkItem(m_ReportWorkItem, FLOW_REPORT_TIMER_MS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate report timer: %!STATUS!", status);
        }
        m_Active.store(true);
        return;
    }
    const NTSTATUS status = m_WorkQueue->CancelWorkItem(m_ReportWorkItem);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot cancel report timer: %!STATUS!", status);
    }
    std::vector<void *> discarded;
    {
        RecursiveMutexGuard buffers(m_BuffersLock);
        m_Active.store(false);
        discarded = m_Buffers.Clear();
        for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
            Count(BufferUsage, i, false, 0);
        }
    }
    ReleaseRecords(discarded);
}

void FlowTransmissionReporter::AddEntry(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    TransmissionBuffers::Report consumed;
    bool didConsume = false;
    {
        RecursiveMutexGuard buffers(m_BuffersLock);
        if (!m_Active.load()) {
            return;
        }
        BoundingDecision decision{};
        decision.Kind = BOUNDING_KIND_EVALUATING;
        (void)m_BoundingManager->GetBoundingDecision(bus, event, cookie, 1, 1, &decision);
        // Kind 1 with the record bounded (a method's verdict over its limit)
        // drops it. Kind 1 alone is also the answer for an event no bounding
        // selector names, as every configuration here leaves flow records:
        // those are kept, or no record would ever be reported.
        if (decision.Kind == BOUNDING_KIND_NOT_COVERED && decision.Bounded != 0) {
            Count(Entries, FLOW_ENTRIES_DROPPED, true, 1);
            return;
        }
        Count(Entries, FLOW_ENTRIES_SAVED, true, 1);
        const auto *record = static_cast<IContextCollection *const *>(event->GetFieldData(FIELD_FLOW_RECORD));
        const auto *size = static_cast<const ULONG *>(event->GetFieldData(FIELD_FLOW_RECORD_SIZE));
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (record != nullptr && *record != nullptr && size != nullptr && *size >= 1 &&
            *size <= FLOW_TRANSMISSION_BUFFER_BYTES) {
            status = (*record)->GetFormatId() == FLOW_FORMAT_RECORD ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append cc entry: %!STATUS!", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot add entry to list: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            ULONG index = 0;
            (*record)->AddRef();
            status = m_Buffers.Add(*record, *size, &index, &consumed, &didConsume);
            if (!NT_SUCCESS(status)) {
                (*record)->Release();
            } else {
                Count(BufferTotalBytes, index, true, *size);
            }
            if (didConsume) {
                Count(BufferConsumeCount, consumed.Index, true, 1);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot add entry (size: %u): %!STATUS!", size != nullptr ? *size : 0, status);
        }
    }
    if (didConsume) {
        const NTSTATUS status = ThrowReport(bus, consumed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot throw FlowTransmissionReport event: %!STATUS!", status);
        }
        ReleaseRecords(consumed.Records);
    }
}

void FlowTransmissionReporter::TimerRoutine(WORK_ITEM_HANDLE, void *context)
{
    static_cast<FlowTransmissionReporter *>(context)->OnReportTimer();
}

void FlowTransmissionReporter::OnReportTimer()
{
    std::vector<TransmissionBuffers::Report> due;
    {
        RecursiveMutexGuard buffers(m_BuffersLock);
        if (m_Active.load()) {
            for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
                Count(BufferUsage, i, false, static_cast<LONG64>(m_Buffers.Used(i)));
            }
            due = m_Buffers.TakeDue();
            for (const TransmissionBuffers::Report &report : due) {
                Count(BufferConsumeCount, report.Index, true, 1);
            }
        }
    }
    if (!due.empty()) {
        IEventBus *bus = nullptr;
        NTSTATUS status =
            ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (NT_SUCCESS(status) && bus == nullptr) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetActiveEventBus failed: %!STATUS!", status);
        }
        for (const TransmissionBuffers::Report &report : due) {
            if (bus != nullptr) {
                status = ThrowReport(bus, report);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot throw report event for entries from buffer %u: %!STATUS!",
                             report.Index, status);
                }
            }
            ReleaseRecords(report.Records);
        }
        ReleaseInterface(bus);
    }
    const NTSTATUS status = m_WorkQueue->ActivateWorkItem(m_ReportWorkItem, FLOW_REPORT_TIMER_MS);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot activate report timer: %!STATUS!", status);
    }
}

NTSTATUS FlowTransmissionReporter::BuildList(ULONG64 formatId, const TransmissionBuffers::Report *report,
                                             IContextCollection **list)
{
    *list = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = m_Formats->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get list collection format: %!STATUS!", status);
        return status;
    }
    RefHolder<IContextCollectionFormat> formatHolder(format);
    void *object = nullptr;
    status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IPopulateCollection object: %!STATUS!", status);
        return status;
    }
    RefHolder<IPopulateCollection> populate(static_cast<IPopulateCollection *>(object));
    status = populate->SetFormat(format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set cc list format: %!STATUS!", status);
        return status;
    }
    for (size_t i = 0; report != nullptr && i < report->Records.size(); ++i) {
        const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, report->Records[i]);
        status = populate->AppendElement(0, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append cc entry: %!STATUS!", status);
            return status;
        }
    }
    status = populate->CollectionCompleted(list);
    if (!NT_SUCCESS(status)) {
        *list = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate cc list: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FlowTransmissionReporter::ThrowReport(IEventBus *bus, const TransmissionBuffers::Report &report)
{
    IContextCollection *v1 = nullptr;
    NTSTATUS status = BuildList(FLOW_FORMAT_V1_LIST, nullptr, &v1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot build v1 empty list: %!STATUS!", status);
        return status;
    }
    RefHolder<IContextCollection> v1Holder(v1);
    IContextCollection *list = nullptr;
    status = BuildList(FLOW_FORMAT_RECORD_LIST, &report, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot build list: %!STATUS!", status);
        return status;
    }
    RefHolder<IContextCollection> listHolder(list);
    return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_FLOW_TRANSMISSION_REPORT, bus,
                                     ULONG{FIELD_FLOW_REPORT_V1_ENTRIES}, &v1, ULONG{FIELD_FLOW_REPORT_ENTRIES}, &list,
                                     ULONG{0});
}

NTSTATUS CreateFlowTransmissionReporterInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<FlowTransmissionReporter, CLID_FlowTransmissionReporter>(context, object);
}
