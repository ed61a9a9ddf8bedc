// The self-diagnostic handler; see self_diagnostic_handler.h.

#include "health/diagnostics/self_diagnostic_handler.h"

#include <cstdio>
#include <cstring>

#include "core/class_table.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr USHORT kWinU32 = 5;
constexpr ULONG kEventResult = 2986;
constexpr ULONG kEventFinalize = 3025;
constexpr ULONG kEventRequest = 2985;

constexpr CcLabelConfig kIdListLabels[] = {
    {CcCardinalityZeroOrMore, kWinU32, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {{CC_FORMAT_DIAGNOSTIC_ID_LIST, 1, kIdListLabels}};
const CcFactoryConfig kConfig = {0, 1, kFormats, 0, nullptr, 0, nullptr};

NTSTATUS CopyText(PCUNICODE_STRING text, ULONG tag, UNICODE_STRING *copy)
{
    *copy = UNICODE_STRING{};
    if (text == nullptr || text->Length == 0) {
        return STATUS_SUCCESS;
    }
    auto *buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPool, text->Length, tag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buffer, text->Buffer, text->Length);
    copy->Buffer = buffer;
    copy->Length = text->Length;
    copy->MaximumLength = text->Length;
    return STATUS_SUCCESS;
}

void FreeText(UNICODE_STRING *text, ULONG tag)
{
    if (text->Buffer != nullptr) {
        ExFreePoolWithTag(text->Buffer, tag);
    }
    *text = UNICODE_STRING{};
}

NTSTATUS PushId(DiagnosticIdVector *vector, ULONG id)
{
    if (vector->Count == vector->Capacity) {
        const ULONG64 capacity = vector->Capacity == 0 ? 1 : vector->Capacity * 2;
        if (capacity > 0xFFFFFFFFull / sizeof(ULONG)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        auto *items = static_cast<ULONG *>(
            ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(capacity) * sizeof(ULONG), QV_TAG_DIAG_IDS));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (vector->Count != 0) {
            memcpy(items, vector->Items, static_cast<size_t>(vector->Count) * sizeof(ULONG));
        }
        if (vector->Items != nullptr) {
            ExFreePoolWithTag(vector->Items, QV_TAG_DIAG_IDS);
        }
        vector->Items = items;
        vector->Capacity = capacity;
    }
    vector->Items[vector->Count++] = id;
    return STATUS_SUCCESS;
}

NTSTATUS ThrowResult(LONG mode, IEventBus *bus, const UCHAR *runId, const DiagnosticResultRecord &record)
{
    SIZED_BUFFER id{DIAGNOSTIC_RUN_ID_SIZE, const_cast<PUCHAR>(runId)};
    const bool hasText = record.Text != nullptr && record.Text->Length != 0;
    return FastPopulateAndThrowEvent(mode, EVENT_DIAGNOSTIC_RESULT, bus, ULONG{FIELD_DIAGNOSTIC_RUN_ID}, &id,
                                     ULONG{FIELD_DIAGNOSTIC_ID}, &record.DiagnosticId,
                                     ULONG{FIELD_DIAGNOSTIC_RESULT_CODE}, &record.Code,
                                     ULONG{FIELD_DIAGNOSTIC_RESULT_TEXT}, hasText ? record.Text : nullptr, ULONG{0});
}

} // namespace

// ---- result vectors and the registration ----------------------------------------

NTSTATUS AppendDiagnosticResult(DiagnosticResultVector *vector, const DiagnosticResultRecord &record)
{
    if (vector->Count == vector->Capacity) {
        const ULONG64 capacity = vector->Capacity == 0 ? 1 : vector->Capacity * 2;
        if (capacity > (1ull << 40) / sizeof(DiagnosticResultRecord)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto *items = static_cast<DiagnosticResultRecord *>(ExAllocatePoolWithTag(
            NonPagedPool, static_cast<size_t>(capacity) * sizeof(DiagnosticResultRecord), QV_TAG_DIAG_RESULTS));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (vector->Count != 0) {
            memcpy(items, vector->Items, static_cast<size_t>(vector->Count) * sizeof(DiagnosticResultRecord));
        }
        if (vector->Items != nullptr) {
            ExFreePoolWithTag(vector->Items, QV_TAG_DIAG_RESULTS);
        }
        vector->Items = items;
        vector->Capacity = capacity;
    }
    vector->Items[vector->Count++] = record;
    return STATUS_SUCCESS;
}

void FreeDiagnosticResults(DiagnosticResultVector *vector)
{
    if (vector->Items != nullptr) {
        ExFreePoolWithTag(vector->Items, QV_TAG_DIAG_RESULTS);
    }
    *vector = DiagnosticResultVector{};
}

SelfDiagnosticRegistration::~SelfDiagnosticRegistration()
{
    Release();
    ReleaseInterface(m_Handler);
}

NTSTATUS SelfDiagnosticRegistration::RegisterSelfDiagnostic(ComponentContext *context, ISelfDiagnosticNotify *owner)
{
    if (m_Handler == nullptr) {
        void *view = nullptr;
        const NTSTATUS status =
            ComponentContextOps.CreateInstance(context, CLID_SelfDiagnosticHandler, IID_ISelfDiagnostic, &view);
        if (!NT_SUCCESS(status) || view == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for SelfDiagnosticActor failed: %!STATUS!", status);
            Release();
            m_Context = context;
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        m_Handler = static_cast<ISelfDiagnostic *>(view);
    }
    DiagnosticNotifyElement *element = nullptr;
    const NTSTATUS status = m_Handler->RegisterSelfDiagnosticRunNotification(owner, context, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RegisterSelfDiagnosticRunNotification failed: %!STATUS!", status);
        element = nullptr;
    }
    if (m_Element != nullptr) {
        m_Handler->UnregisterSelfDiagnosticRunNotification(m_Element);
    }
    m_Element = element;
    m_Context = context;
    return status;
}

void SelfDiagnosticRegistration::Release()
{
    if (m_Element != nullptr && m_Handler != nullptr) {
        m_Handler->UnregisterSelfDiagnosticRunNotification(m_Element);
        m_Element = nullptr;
        m_Context = nullptr;
    }
}

NTSTATUS SelfDiagnosticRegistration::Run(const UCHAR *runId, const DiagnosticResultVector *results)
{
    if (m_Context == nullptr || m_Handler == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Diagnostic has not been registered");
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_Handler->ReportDiagnosticResults(runId, results, m_Context);
}

// ---- the handler -------------------------------------------------------------------

SelfDiagnosticHandler::SelfDiagnosticHandler(ComponentContext *context) : ObjectBase(context)
{
    InitializeListHead(&m_NotifyList);
    InitializeListHead(&m_Runs);
}

SelfDiagnosticHandler::~SelfDiagnosticHandler()
{
    while (!IsListEmpty(&m_Runs)) {
        auto *run = CONTAINING_RECORD(m_Runs.Flink, DiagnosticRunEntry, Link);
        RemoveEntryList(&run->Link);
        FreeRun(run);
    }
    while (!IsListEmpty(&m_NotifyList)) {
        auto *element = CONTAINING_RECORD(m_NotifyList.Flink, DiagnosticNotifyElement, Link);
        RemoveEntryList(&element->Link);
        ExFreePoolWithTag(element, QV_TAG_DIAG_NOTIFY);
    }
    ReleaseInterface(m_Format);
    m_MapLock.Destroy();
    m_ContextLock.Destroy();
    m_NotifyLock.Destroy();
}

NTSTATUS SelfDiagnosticHandler::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISelfDiagnostic:
        return GiveInterface(static_cast<ISelfDiagnostic *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS SelfDiagnosticHandler::LookupFormat(ComponentContext *context)
{
    ReleaseInterface(m_Format);
    m_Format = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    // The id lists' format is ours; a definition registered already is kept.
    status = factory->Initialize(&kConfig);
    if (NT_SUCCESS(status)) {
        status = factory->GetFormat(CC_FORMAT_DIAGNOSTIC_ID_LIST, &m_Format);
    }
    if (!NT_SUCCESS(status)) {
        m_Format = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find context collection format: %!STATUS!", status);
    }
    factory->Release();
    return status;
}

NTSTATUS SelfDiagnosticHandler::Initialize()
{
    NTSTATUS status = m_NotifyLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize m_NotifyLock: %!STATUS!", status);
        return status;
    }
    status = m_ContextLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize m_ContextLock: %!STATUS!", status);
        return status;
    }
    status = m_MapLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize diagnostic map lock: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize m_Composition: %!STATUS!", status);
        return status;
    }
    status = LookupFormat(m_Context);
    if (!NT_SUCCESS(status)) {
        // Not fatal to the configuration that lists the handler: the format
        // is looked up again at the next commit or request.
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set Config for Context Collections: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void SelfDiagnosticHandler::AttachContext(ComponentContext *context)
{
    RecursiveMutexGuard guard(m_ContextLock);
    if (context == m_Context) {
        return;
    }
    m_Context = context;
    m_Initialized = false;
    const NTSTATUS status = LookupFormat(context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update m_Composition: %!STATUS!", status);
        return;
    }
    m_Initialized = true;
}

void SelfDiagnosticHandler::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    ComponentContext *context = event->GetContext();
    const auto *runIdField = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_ID));
    if (runIdField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required field DiagnosticRunId");
        return;
    }
    if (runIdField->Size != DIAGNOSTIC_RUN_ID_SIZE || runIdField->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown diagnosticRunId format");
        return;
    }
    UCHAR runId[DIAGNOSTIC_RUN_ID_SIZE];
    memcpy(runId, runIdField->Data, sizeof(runId));
    // Results thrown from inside NotifyRegistrants come back here on this
    // thread with the lock held: it is re-entrant.
    RecursiveMutexGuard guard(m_ContextLock);
    if (context != m_Context) {
        return;
    }
    if (!m_Initialized) {
        if (!NT_SUCCESS(LookupFormat(m_Context))) {
            return;
        }
        m_Initialized = true;
    }
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    const ULONG eventNumber = event->GetEventId() & 0xFFFF;
    NTSTATUS status = STATUS_SUCCESS;
    switch (eventNumber) {
    case kEventResult: {
        const auto *id = static_cast<const ULONG *>(event->GetFieldData(FIELD_DIAGNOSTIC_ID));
        const auto *code = static_cast<const USHORT *>(event->GetFieldData(FIELD_DIAGNOSTIC_RESULT_CODE));
        const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIAGNOSTIC_RESULT_TEXT));
        if (id == nullptr || code == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
            return;
        }
        status = AddResult(runId, *id, *code, text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle DiagnosticResult: %!STATUS!", status);
        }
        return;
    }
    case kEventFinalize:
        status = SendSummary(bus, context, runId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send composition helper event: %!STATUS!", status);
            return;
        }
        status = RemoveRun(runId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reap composition instance: %!STATUS!", status);
        }
        return;
    case kEventRequest: {
        const auto *type = static_cast<const ULONG *>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_TYPE));
        const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_CONTEXT));
        if (type == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DiagnosticRunType field not found.");
            return;
        }
        status = AddRun(runId, *type, context, text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Composition instance initialization failed: %!STATUS!", status);
            return;
        }
        status = NotifyRegistrants(bus, event, runId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "notification handler failed: %!STATUS!", status);
        }
        return;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(eventNumber));
        return;
    }
}

NTSTATUS SelfDiagnosticHandler::NotifyRegistrants(IEventBus *bus, IEvent *event, const UCHAR *runId)
{
    const auto *type = static_cast<const ULONG *>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_TYPE));
    if (type == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const auto *option = static_cast<const ULONG *>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_OPTION));
    const auto *parameter = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_PARAMETER));
    const auto *text = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIAGNOSTIC_RUN_CONTEXT));
    static const UNICODE_STRING kEmpty{};
    DiagnosticRunRequest request{};
    memcpy(request.RunId, runId, DIAGNOSTIC_RUN_ID_SIZE);
    request.RunType = *type;
    request.Option = option != nullptr ? *option : 0;
    request.Parameter = parameter != nullptr ? *parameter : 0;
    request.Context = text != nullptr ? text : &kEmpty;
    ComponentContext *context = event->GetContext();

    DiagnosticResultVector results;
    m_NotifyLock.AcquireShared();
    for (LIST_ENTRY *link = m_NotifyList.Flink; link != &m_NotifyList; link = link->Flink) {
        auto *element = CONTAINING_RECORD(link, DiagnosticNotifyElement, Link);
        if (element->Context != context) {
            continue;
        }
        results.Count = 0;
        const NTSTATUS status = element->Registrant->QueueDiagnosticRun(&request, &results);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Self Diagnostic handler failed: %!STATUS!", status);
            continue;
        }
        for (ULONG64 i = 0; i < results.Count; ++i) {
            const NTSTATUS thrown = ThrowResult(THROW_EVENT_NOW, bus, runId, results.Items[i]);
            if (!NT_SUCCESS(thrown)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
            }
        }
    }
    m_NotifyLock.ReleaseShared();
    FreeDiagnosticResults(&results);
    return STATUS_SUCCESS;
}

NTSTATUS SelfDiagnosticHandler::RequestDiagnosticRun(const DiagnosticRunRequest *request)
{
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetEventBusByContext failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *bus = static_cast<IEventBus *>(view);
    const bool withOption = request->Option != 0;
    status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_DIAGNOSTIC_RUN_REQUESTED, bus, ULONG{FIELD_DIAGNOSTIC_RUN_TYPE}, &request->RunType,
        ULONG{FIELD_DIAGNOSTIC_RUN_OPTION}, withOption ? &request->Option : nullptr,
        ULONG{FIELD_DIAGNOSTIC_RUN_PARAMETER}, withOption ? &request->Parameter : nullptr,
        ULONG{FIELD_DIAGNOSTIC_RUN_CONTEXT}, request->Context, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", status);
    }
    bus->Release();
    return status;
}

NTSTATUS SelfDiagnosticHandler::ReportDiagnosticResults(const UCHAR *runId, const DiagnosticResultVector *results,
                                                        ComponentContext *context)
{
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetEventBusByContext failed: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *bus = static_cast<IEventBus *>(view);
    for (ULONG64 i = 0; i < results->Count; ++i) {
        const DiagnosticResultRecord &record = results->Items[i];
        if (record.Code == DIAGNOSTIC_RESULT_PENDING) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Can not finalize pending diagnostic with a pending result");
            continue;
        }
        status = ThrowResult(THROW_EVENT_QUEUED, bus, runId, record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", status);
        }
    }
    bus->Release();
    return status;
}

NTSTATUS SelfDiagnosticHandler::RegisterSelfDiagnosticRunNotification(ISelfDiagnosticNotify *registrant,
                                                                      ComponentContext *context,
                                                                      DiagnosticNotifyElement **element)
{
    *element = nullptr;
    auto *made = static_cast<DiagnosticNotifyElement *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DiagnosticNotifyElement), QV_TAG_DIAG_NOTIFY));
    if (made == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate diagnostic notify element");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    made->Registrant = registrant;
    made->Context = context;
    m_NotifyLock.AcquireExclusive();
    InsertTailList(&m_NotifyList, &made->Link);
    m_NotifyLock.ReleaseExclusive();
    *element = made;
    return STATUS_SUCCESS;
}

void SelfDiagnosticHandler::UnregisterSelfDiagnosticRunNotification(DiagnosticNotifyElement *element)
{
    if (element == nullptr) {
        return;
    }
    m_NotifyLock.AcquireExclusive();
    RemoveEntryList(&element->Link);
    m_NotifyLock.ReleaseExclusive();
    ExFreePoolWithTag(element, QV_TAG_DIAG_NOTIFY);
}

// ---- the run map ---------------------------------------------------------------------

DiagnosticRunEntry *SelfDiagnosticHandler::FindRun(const UCHAR *runId)
{
    for (LIST_ENTRY *link = m_Runs.Flink; link != &m_Runs; link = link->Flink) {
        auto *run = CONTAINING_RECORD(link, DiagnosticRunEntry, Link);
        if (memcmp(run->RunId, runId, DIAGNOSTIC_RUN_ID_SIZE) == 0) {
            return run;
        }
    }
    return nullptr;
}

void SelfDiagnosticHandler::ClearRun(DiagnosticRunEntry *run)
{
    while (!IsListEmpty(&run->Entries)) {
        auto *entry = CONTAINING_RECORD(run->Entries.Flink, DiagnosticResultEntry, Link);
        RemoveEntryList(&entry->Link);
        FreeText(&entry->Text, QV_TAG_DIAG_RESULT_TEXT);
        ExFreePoolWithTag(entry, QV_TAG_DIAG_ENTRY);
    }
    for (DiagnosticIdVector &ids : run->Ids) {
        if (ids.Items != nullptr) {
            ExFreePoolWithTag(ids.Items, QV_TAG_DIAG_IDS);
        }
        ids = DiagnosticIdVector{};
    }
    run->TextLength = 0;
}

void SelfDiagnosticHandler::FreeRun(DiagnosticRunEntry *run)
{
    ClearRun(run);
    FreeText(&run->RunContext, QV_TAG_DIAG_RUN_TEXT);
    ExFreePoolWithTag(run, QV_TAG_DIAG_MAP);
}

NTSTATUS SelfDiagnosticHandler::AddRun(const UCHAR *runId, ULONG runType, ComponentContext *context,
                                       PCUNICODE_STRING text)
{
    UNICODE_STRING copy{};
    NTSTATUS status = CopyText(text, QV_TAG_DIAG_RUN_TEXT, &copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate context buffer %!STATUS!", status);
        return status;
    }
    m_MapLock.AcquireExclusive();
    DiagnosticRunEntry *run = FindRun(runId);
    if (run != nullptr) {
        // A repeated request starts the run's results afresh; what the first
        // request said about the run stays.
        ClearRun(run);
        m_MapLock.ReleaseExclusive();
        FreeText(&copy, QV_TAG_DIAG_RUN_TEXT);
        return STATUS_SUCCESS;
    }
    run = static_cast<DiagnosticRunEntry *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DiagnosticRunEntry), QV_TAG_DIAG_MAP));
    if (run == nullptr) {
        m_MapLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for diagnostic map");
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not insert into map");
        FreeText(&copy, QV_TAG_DIAG_RUN_TEXT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(run, 0, sizeof(*run));
    memcpy(run->RunId, runId, DIAGNOSTIC_RUN_ID_SIZE);
    run->RunType = runType;
    InitializeListHead(&run->Entries);
    run->RunContext = copy;
    run->Context = context;
    InsertTailList(&m_Runs, &run->Link);
    m_MapLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS SelfDiagnosticHandler::AddResult(const UCHAR *runId, ULONG diagnosticId, USHORT code, PCUNICODE_STRING text)
{
    if (code > DIAGNOSTIC_RESULT_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid diagnostic result %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    DiagnosticResultEntry *entry = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const bool hasText = text != nullptr && text->Length != 0;
    if (hasText) {
        if (text->Length > 0xFFF9) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Result context unable to fit in buffer - %!STATUS!", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        entry = static_cast<DiagnosticResultEntry *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DiagnosticResultEntry), QV_TAG_DIAG_ENTRY));
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate diagnostic entry %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entry->DiagnosticId = diagnosticId;
        entry->Code = code;
        status = CopyText(text, QV_TAG_DIAG_RESULT_TEXT, &entry->Text);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate context buffer %!STATUS!", status);
            ExFreePoolWithTag(entry, QV_TAG_DIAG_ENTRY);
            return status;
        }
    }
    m_MapLock.AcquireExclusive();
    DiagnosticRunEntry *run = FindRun(runId);
    if (run == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find diagnostic run mapping.");
        status = STATUS_NOT_FOUND;
    } else if (status = PushId(&run->Ids[code], diagnosticId); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Pushback DiagnosticId to Vector failed: %!STATUS!", status);
    } else if (entry != nullptr) {
        const ULONG sum = ULONG{run->TextLength} + entry->Text.Length + 6;
        if (sum > 0xFFFF) {
            run->TextLength = 0xFFFF;
            QV_TRACE(TRACE_LEVEL_ERROR, "Result context string too large - %!STATUS!", STATUS_INTEGER_OVERFLOW);
            status = STATUS_INTEGER_OVERFLOW;
        } else {
            run->TextLength = static_cast<USHORT>(sum);
            LIST_ENTRY *position = &run->Entries;
            for (LIST_ENTRY *link = run->Entries.Flink; link != &run->Entries; link = link->Flink) {
                if (CONTAINING_RECORD(link, DiagnosticResultEntry, Link)->DiagnosticId > diagnosticId) {
                    position = link;
                    break;
                }
            }
            InsertBeforeList(position, &entry->Link);
            entry = nullptr;
        }
    }
    m_MapLock.ReleaseExclusive();
    if (entry != nullptr) {
        FreeText(&entry->Text, QV_TAG_DIAG_RESULT_TEXT);
        ExFreePoolWithTag(entry, QV_TAG_DIAG_ENTRY);
    }
    return status;
}

namespace {

NTSTATUS AppendDiagnosticText(ULONG id, PCUNICODE_STRING text, UNICODE_STRING *string)
{
    if (string->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    char digits[12];
    const int n = snprintf(digits, sizeof(digits), "%u", id);
    WCHAR wide[12];
    for (int i = 0; i <= n; ++i) {
        wide[i] = static_cast<WCHAR>(digits[i]);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (string->Length != 0 && !NT_SUCCESS(status = RtlAppendUnicodeToString(string, u","))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Append comma to run result context string failed: %!STATUS!", status);
        return status;
    }
    if (!NT_SUCCESS(status = RtlAppendUnicodeToString(string, wide))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Append DiagnosticId to run result context string failed: %!STATUS!", status);
        return status;
    }
    if (!NT_SUCCESS(status = RtlAppendUnicodeToString(string, u":"))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Append unicode to run result context string failed: %!STATUS!", status);
        return status;
    }
    if (!NT_SUCCESS(status = RtlAppendUnicodeStringToString(string, text))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Append unicode string failed: %!STATUS!", status);
    }
    return status;
}

} // namespace

NTSTATUS SelfDiagnosticHandler::SendSummary(IEventBus *bus, ComponentContext *context, const UCHAR *runId)
{
    m_MapLock.AcquireShared();
    DiagnosticRunEntry *run = FindRun(runId);
    if (run == nullptr) {
        m_MapLock.ReleaseShared();
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find mapping for diagnostic.");
        return STATUS_NOT_FOUND;
    }
    if (run->Context != context) {
        m_MapLock.ReleaseShared();
        return STATUS_SUCCESS;
    }
    IContextCollection *lists[3] = {};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG code = 0; code < 3 && NT_SUCCESS(status); ++code) {
        void *view = nullptr;
        status =
            ComponentContextOps.CreateInstance(m_Context, CLID_CcPopulateCollection, IID_IPopulateCollection, &view);
        if (!NT_SUCCESS(status) || view == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IPopulateCollection object: %!STATUS!", status);
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            break;
        }
        auto *populate = static_cast<IPopulateCollection *>(view);
        status = populate->SetFormat(m_Format);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!", 212ull, status);
        }
        for (ULONG64 i = 0; NT_SUCCESS(status) && i < run->Ids[code].Count; ++i) {
            const CC_ELEMENT element = CcMakeElement(CcElementUInt32, run->Ids[code].Items[i]);
            status = populate->AppendElement(0, &element);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append element to context collection: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = populate->CollectionCompleted(&lists[code]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete context collection: %!STATUS!", status);
            }
        }
        populate->Release();
    }
    UNICODE_STRING text{};
    if (NT_SUCCESS(status) && run->TextLength != 0) {
        // The length counts characters: an entry's id, ":" and "," fit in
        // the 6 added to its text's bytes.
        const ULONG wanted = ULONG{run->TextLength} * sizeof(WCHAR);
        const USHORT bytes = static_cast<USHORT>(wanted > 0xFFFE ? 0xFFFE : wanted);
        text.Buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_DIAG_RESULT_TEXT));
        if (text.Buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate result context string for diagnostic.");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            text.MaximumLength = bytes;
            for (LIST_ENTRY *link = run->Entries.Flink; NT_SUCCESS(status) && link != &run->Entries;
                 link = link->Flink) {
                auto *entry = CONTAINING_RECORD(link, DiagnosticResultEntry, Link);
                status = AppendDiagnosticText(entry->DiagnosticId, &entry->Text, &text);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append to diagnostic strings: %!STATUS!", status);
                }
            }
        }
    }
    if (NT_SUCCESS(status)) {
        SIZED_BUFFER id{DIAGNOSTIC_RUN_ID_SIZE, run->RunId};
        const ULONG runType = run->RunType;
        UNICODE_STRING runContext = run->RunContext;
        status = FastPopulateAndThrowEvent(
            THROW_EVENT_QUEUED, EVENT_DIAGNOSTIC_RUN_SUMMARY, bus, ULONG{FIELD_DIAGNOSTIC_RUN_ID}, &id,
            ULONG{FIELD_DIAGNOSTIC_RUN_TYPE}, &runType, ULONG{FIELD_SUCCEEDED_DIAGNOSTIC_IDS}, &lists[0],
            ULONG{FIELD_NOT_OBSERVED_DIAGNOSTIC_IDS}, &lists[1], ULONG{FIELD_FAILED_DIAGNOSTIC_IDS}, &lists[2],
            ULONG{FIELD_DIAGNOSTIC_RUN_CONTEXT}, runContext.Length != 0 ? &runContext : nullptr,
            ULONG{FIELD_DIAGNOSTIC_RESULT_TEXT}, text.Length != 0 ? &text : nullptr, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate and throw event: %!STATUS!", status);
        }
    }
    m_MapLock.ReleaseShared();
    FreeText(&text, QV_TAG_DIAG_RESULT_TEXT);
    for (IContextCollection *list : lists) {
        ReleaseInterface(list);
    }
    return status;
}

NTSTATUS SelfDiagnosticHandler::RemoveRun(const UCHAR *runId)
{
    m_MapLock.AcquireExclusive();
    DiagnosticRunEntry *run = FindRun(runId);
    if (run == nullptr) {
        m_MapLock.ReleaseExclusive();
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find mapping for diagnostic.");
        return STATUS_NOT_FOUND;
    }
    RemoveEntryList(&run->Link);
    m_MapLock.ReleaseExclusive();
    FreeRun(run);
    return STATUS_SUCCESS;
}

bool SelfDiagnosticHandler::GetRunForTest(const UCHAR *runId, ULONG *counts, USHORT *textLength)
{
    m_MapLock.AcquireShared();
    DiagnosticRunEntry *run = FindRun(runId);
    if (run != nullptr) {
        for (int code = 0; code < 3; ++code) {
            counts[code] = static_cast<ULONG>(run->Ids[code].Count);
        }
        *textLength = run->TextLength;
    }
    m_MapLock.ReleaseShared();
    return run != nullptr;
}

NTSTATUS CreateSelfDiagnosticHandlerInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SelfDiagnosticHandler, CLID_SelfDiagnosticHandler>(context, object);
}

InstanceSlot &GetSelfDiagnosticHandlerSlotForTest()
{
    return SingletonSlot<SelfDiagnosticHandler, CLID_SelfDiagnosticHandler>();
}
