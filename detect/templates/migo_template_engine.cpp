// MigoTemplateEngine: template table, compute engines per channel, trigger
// evaluation with its result event, the filter evaluation and the
// disabling system tag.

#define QV_TRACE_FACILITY 8
#include "detect/templates/migo_template_engine.h"

#include <cstring>
#include <new>

#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/planned_event.h"
#include "core/populate_event.h"
#include "core/system_tag_state.h"
#include "core/throw_event.h"
#include "detect/rules/darozazozu_behavior.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "runtime/sync/thread.h"

namespace {

constexpr MigoTemplateRow kTemplates[] = {
    {305, 4, 0, 1006}, {312, 1, 1, 1012}, {317, 1, 2, 1019}, {322, 1, 10, 1073}, {324, 1, 5, 1028}, {326, 1, 4, 1026},
    {330, 1, 3, 1025}, {331, 1, 8, 1033}, {332, 1, 7, 1032}, {333, 1, 6, 1031},  {346, 1, 9, 1065}, {349, 1, 11, 1082},
};
constexpr ULONG kChannels[MIGO_ENGINE_COUNT] = {1006, 1012, 1019, 1025, 1026, 1028, 1031, 1032, 1033, 1065, 1073, 1082};

const MigoTemplateRow *FindByChannel(ULONG channel)
{
    for (const MigoTemplateRow &row : kTemplates) {
        if (row.ChannelId == channel) {
            return &row;
        }
    }
    return nullptr;
}

bool InRange(ULONG templateId) { return templateId >= MIGO_TEMPLATE_ID_MIN && templateId <= MIGO_TEMPLATE_ID_MAX; }

} // namespace

const MigoTemplateRow *MigoTemplateTable() { return kTemplates; }

namespace {

constexpr ULONG kTemplateCount = sizeof(kTemplates) / sizeof(kTemplates[0]);
constexpr UCHAR kNoRow = 0xFF;

// The row of each template id of the known range, found once per trigger
// by index rather than by search.
struct RowIndex {
    UCHAR Rows[MIGO_TEMPLATE_ID_MAX - MIGO_TEMPLATE_ID_MIN + 1];
};

constexpr RowIndex MakeRowIndex()
{
    RowIndex index{};
    for (UCHAR &row : index.Rows) {
        row = kNoRow;
    }
    for (ULONG i = 0; i < kTemplateCount; ++i) {
        index.Rows[kTemplates[i].TemplateId - MIGO_TEMPLATE_ID_MIN] = static_cast<UCHAR>(i);
    }
    return index;
}

constexpr RowIndex kRowIndex = MakeRowIndex();
static_assert(kTemplateCount < kNoRow);

} // namespace

const MigoTemplateRow *FindMigoTemplate(ULONG templateId)
{
    if (!InRange(templateId)) {
        return nullptr;
    }
    const UCHAR row = kRowIndex.Rows[templateId - MIGO_TEMPLATE_ID_MIN];
    return row == kNoRow ? nullptr : &kTemplates[row];
}

ULONG MigoChannelOfEngine(ULONG engineIndex) { return engineIndex < MIGO_ENGINE_COUNT ? kChannels[engineIndex] : 0; }

MigoTemplateEngine::~MigoTemplateEngine()
{
    m_TagRegistration.Release();
    for (ULONG i = 0; i < MIGO_ENGINE_COUNT; ++i) {
        if (m_Handles[i] != nullptr && m_Registration != nullptr) {
            m_Registration->UnregisterChannelNotification(m_Handles[i]);
        }
        m_Handles[i] = nullptr;
        if (m_Sources[i] != nullptr && m_Telemetry != nullptr) {
            m_Telemetry->UnregisterTemplateTelemetrySource(m_Sources[i]);
        }
        m_Sources[i] = nullptr;
    }
    ReleaseInterface(m_Telemetry);
    ReleaseInterface(m_Registration);
    DestroyEngines();
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

void MigoTemplateEngine::DestroyEngines()
{
    for (MigoComputeEngine *&engine : m_Engines) {
        delete engine;
        engine = nullptr;
    }
}

NTSTATUS MigoTemplateEngine::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
    case IID_IMigoTemplateEngineReserved:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    case IID_IMigoTemplateEngine:
        return GiveInterface(static_cast<IMigoTemplateEngine *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS MigoTemplateEngine::Initialize()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to initialize lock: %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    (void)DzReadInstructionCeilingSetting();
    static constexpr ULONG64 kTag = MIGO_DISABLE_TAG;
    const ULONG64 *tags[] = {&kTag};
    status = m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<SharedObjectBase *>(this), this, tags, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "SystemTagNotification Register failed: %!STATUS!", status);
        return status;
    }
    RefHolder<ISystemTagState> state;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemTagActor, IID_ISystemTagState, state.put_void());
    if (!NT_SUCCESS(status) || !state) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(2, "Failed to create system tag instance: %!STATUS!", status);
        return status;
    }
    m_Enabled.store(!state->ContainsTag(&kTag));
    void *view = nullptr;
    status =
        ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(2, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    m_Registration = static_cast<IChannelNotificationRegistration *>(view);
    view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_TemplateTelemetryActor, IID_ITemplateTelemetry, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(2, "Couldn't get TemplateTelemetryActor instance: %!STATUS!", status);
        return status;
    }
    m_Telemetry = static_cast<ITemplateTelemetry *>(view);
    for (ULONG i = 0; i < MIGO_ENGINE_COUNT; ++i) {
        const ULONG channel = kChannels[i];
        const MigoTemplateRow *row = FindByChannel(channel);
        if (row == nullptr) {
            QV_TRACE(3, "Could not get TemplateId for ChannelId = %u: %!STATUS!", static_cast<unsigned>(channel),
                     STATUS_NOT_FOUND);
        }
        status = m_Telemetry->RegisterTemplateTelemetrySource(channel, row != nullptr ? row->TemplateId : 0, 1,
                                                              &m_Sources[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't register template telemetry source: %!STATUS!", status);
            m_Sources[i] = nullptr;
            return status;
        }
        status = m_Registration->RegisterChannelNotification(channel, this, &m_Handles[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't register with channel notification! %!STATUS!", status);
            m_Handles[i] = nullptr;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void MigoTemplateEngine::OnSystemTagsChanged(ITagCollection *tags)
{
    static constexpr ULONG64 kTag = MIGO_DISABLE_TAG;
    const bool set = tags != nullptr && tags->ContainsTag(&kTag);
    // Cleared before the lock is asked for: the runs that hold it read the
    // switch between instructions and give it back.
    if (set) {
        m_Enabled.store(false);
    }
    m_Lock.AcquireExclusive();
    m_Enabled.store(!set);
    if (set) {
        DestroyEngines();
    }
    m_Lock.ReleaseExclusive();
}

bool MigoTemplateEngine::HasEngine(ULONG engineIndex)
{
    m_Lock.AcquireShared();
    const bool has = engineIndex < MIGO_ENGINE_COUNT && m_Engines[engineIndex] != nullptr;
    m_Lock.ReleaseShared();
    return has;
}

bool MigoTemplateEngine::HasFilterFor(ULONG engineIndex, IEvent *event)
{
    // The converted event's format id follows from the event id alone, so
    // the key is looked up before the event is converted: the filter sits on
    // the routes of every event kind, and content names only a few of them.
    const MigoBehaviorKey key{MIGO_KEY_FILTER, CcEventFormatId(event->GetEventId())};
    m_Lock.AcquireShared();
    const MigoComputeEngine *engine = engineIndex < MIGO_ENGINE_COUNT ? m_Engines[engineIndex] : nullptr;
    const bool has = engine != nullptr && engine->IsKeyInConfig(&key);
    m_Lock.ReleaseShared();
    return has;
}

NTSTATUS MigoTemplateEngine::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr) {
        QV_TRACE(2, "MigoTemplateEngine channel file pointer is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    if (size < MIGO_MIN_FILE_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(2, "ContentSize is out of boundaries %llu", static_cast<unsigned long long>(size));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG index = MIGO_ENGINE_COUNT;
    for (ULONG i = 0; i < MIGO_ENGINE_COUNT; ++i) {
        if (kChannels[i] == channel) {
            index = i;
        }
    }
    if (index == MIGO_ENGINE_COUNT) {
        QV_TRACE(2, "MigoTemplateEngine Channel ID not found  %d", static_cast<int>(channel));
        return STATUS_INVALID_PARAMETER;
    }
    ULONG contentVersion = 0;
    memcpy(&contentVersion, static_cast<const UCHAR *>(content) + 16, sizeof(contentVersion));
    if (!m_Enabled.load()) {
        return STATUS_SUCCESS;
    }
    // Loaded, validated and made ready outside the lock, so evaluations go
    // on while a large file is checked; only the swap is made under it.
    ComponentContext *context = bus != nullptr ? bus->GetContext() : nullptr;
    MigoConfigObject *config = nullptr;
    NTSTATUS status = LoadMigoChannelFile(content, size, &config);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to create/load MIGO config");
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            errors->ReportError(CLID_MigoTemplateEngine, STATUS_REPORT_CONTENT_SIZE, 0, MIGO_ERROR_LINE, channel,
                                contentVersion, static_cast<ULONG>(status), nullptr);
        }
        return status;
    }
    auto *engine = new (std::nothrow) MigoComputeEngine(config, MigoPublish);
    if (engine == nullptr) {
        QV_TRACE(2, "Failed to create compute engine");
        ReleaseMigoConfig(config);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine->SetEnabledSwitch(&m_Enabled);
    if (!NT_SUCCESS(status = engine->Initialize(context != nullptr ? context : m_Context))) {
        QV_TRACE(2, "Failed to initialize MIGO compute engine");
        delete engine;
        return status;
    }
    MigoComputeEngine *replaced = nullptr;
    bool taken = false;
    m_Lock.AcquireExclusive();
    // A file that arrives while the tag is set is not taken.
    if (m_Enabled.load()) {
        replaced = m_Engines[index];
        m_Engines[index] = engine;
        taken = true;
    }
    m_Lock.ReleaseExclusive();
    // No evaluation can hold the engine that was replaced (or refused).
    delete (taken ? replaced : engine);
    if (taken && m_Telemetry != nullptr) {
        (void)m_Telemetry->ReportChannelUpdate(m_Sources[index], channel, contentVersion);
    }
    return STATUS_SUCCESS;
}

void MigoTemplateEngine::ThrowResult(IEventBus *bus, NTSTATUS status, IContextCollection *matches, const ULONG64 *first,
                                     const ULONG64 *second)
{
    // A trigger without the first field gives 0.
    const ULONG64 zero = 0;
    const ULONG code = static_cast<ULONG>(status);
    PLANNED_FIELD fields[4];
    ULONG count = 0;
    fields[count++] = {MIGO_FIELD_STATUS, &code};
    if (matches != nullptr) {
        // The planned event takes the caller's reference over.
        fields[count++] = {MIGO_FIELD_MATCHES, &matches, true};
    }
    fields[count++] = {MIGO_FIELD_TRIGGER_FIRST, first != nullptr ? first : &zero};
    if (second != nullptr) {
        fields[count++] = {MIGO_FIELD_TRIGGER_SECOND, second};
    }
    IEvent *event = nullptr;
    NTSTATUS result = STATUS_SUCCESS;
    bool planned = false;
    if (m_PopulateEventEnabled.load(std::memory_order_acquire)) {
        // The class table's class, built from the bus's layout of the event
        // in one call rather than asking the component manager and the bus
        // per result.
        result = PopulatePlannedEvent(m_Context, bus, MIGO_EVENT_RESULT, fields, count, COMPLETE_EVENT_REPORT, &event,
                                      &planned);
    }
    if (!planned) {
        result = PopulateResult(bus, fields, count, &event);
        ReleaseInterface(matches); // the event took its own
    }
    if (!NT_SUCCESS(result) || event == nullptr) {
        QV_TRACE(2, "PopulateAndThrowEvent failed: %!STATUS!", NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result);
        return;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
}

NTSTATUS MigoTemplateEngine::PopulateResult(IEventBus *bus, const PLANNED_FIELD *fields, ULONG count, IEvent **event)
{
    RefHolder<IPopulateEvent> populate;
    NTSTATUS result = STATUS_SUCCESS;
    if (m_PopulateEventEnabled.load(std::memory_order_acquire)) {
        // What the class table's row of the class builds, without asking the
        // component manager per result.
        result = CreateEventPopulatorDirect(m_Context, populate.put());
    } else {
        result = CreateEventPopulator(m_Context, populate.put());
        if (NT_SUCCESS(result) && populate) {
            m_PopulateEventEnabled.store(true, std::memory_order_release);
        }
    }
    if (!NT_SUCCESS(result) || !populate) {
        return NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result;
    }
    result = populate->InitializeEvent(MIGO_EVENT_RESULT, bus);
    for (ULONG i = 0; NT_SUCCESS(result) && i < count; ++i) {
        result = populate->SetFieldData(fields[i].FieldId, fields[i].Value);
    }
    if (NT_SUCCESS(result)) {
        result = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
    }
    return result;
}

NTSTATUS MigoTemplateEngine::ConvertTrigger(IEvent *event, IContextCollection **converted, bool *recyclable)
{
    auto *object = static_cast<IObject *>(event);
    if (object->GetContext() == m_Formats.Context()) {
        return m_Formats.EventToCollection(event, converted, recyclable);
    }
    *recyclable = false;
    return EventToContextCollection(object, event, converted);
}

void MigoTemplateEngine::DropTrigger(IContextCollection *converted, bool recyclable)
{
    if (recyclable) {
        m_Formats.Recycle(converted);
    } else {
        converted->Release();
    }
}

void MigoTemplateEngine::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG routingValue)
{
    if (dispatchInfo != nullptr && dispatchInfo->Bus != nullptr) {
        Evaluate(dispatchInfo->Bus, event, routingValue);
    }
}

void MigoTemplateEngine::Evaluate(IEventBus *bus, IEvent *event, ULONG templateId)
{
    ComponentContext *const busContext = bus->GetContext();
    MigoExecutionContext execution(busContext != nullptr ? busContext : m_Context, templateId);
    execution.SetFormats(&m_Formats);
    const auto *first = static_cast<const ULONG64 *>(event->GetFieldData(MIGO_FIELD_TRIGGER_FIRST));
    const auto *second = static_cast<const ULONG64 *>(event->GetFieldData(MIGO_FIELD_TRIGGER_SECOND));
    if (!m_Enabled.load()) {
        return;
    }
    IContextCollection *converted = nullptr;
    bool recyclable = false;
    NTSTATUS status = ConvertTrigger(event, &converted, &recyclable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to convert event to context collection: %!STATUS!", status);
        ThrowResult(bus, status, nullptr, first, second);
        return;
    }
    m_Lock.AcquireShared();
    if (!m_Enabled.load()) {
        m_Lock.ReleaseShared();
        DropTrigger(converted, recyclable);
        return;
    }
    IContextCollection *matches = nullptr;
    const MigoTemplateRow *row = InRange(templateId) ? FindMigoTemplate(templateId) : nullptr;
    const MigoComputeEngine *engine =
        row != nullptr && row->EngineIndex < MIGO_ENGINE_COUNT ? m_Engines[row->EngineIndex] : nullptr;
    const MigoBehaviorKey key{MIGO_KEY_TEMPLATE, converted->GetFormatId()};
    const char *unresolved = nullptr;
    if (!InRange(templateId)) {
        unresolved = "Failed to encode CC matches while Template ID outside of known range: %!STATUS!";
    } else if (row == nullptr) {
        unresolved = "Failed to encode CC matches while Trigger event doesn't map to any channel IDs: %!STATUS!";
    } else if (row->EngineIndex >= MIGO_ENGINE_COUNT) {
        unresolved = "Failed to encode CC matches while double checking channelIndex bound: %!STATUS!";
    } else if (engine == nullptr) {
        unresolved = "Failed to encode CC matches while engine is uninitialized: %!STATUS!";
    } else if (!engine->IsKeyInConfig(&key)) {
        unresolved = "Failed to encode CC matches while double checking key is in config: %!STATUS!";
    } else if (row->TemplateVersion == 0) {
        QV_TRACE(2, "Failed to retrieve version for template ID %d.", static_cast<int>(templateId));
        unresolved = "Failed to encode CC matches while retrieving template version: %!STATUS!";
    }
    NTSTATUS result = STATUS_NOT_FOUND;
    if (unresolved == nullptr) {
        execution.Set(row->TemplateVersion, engine);
        MigoCallbackData data{MigoCallbackData::Template, &execution, nullptr};
        const ULONG64 start = QvQueryRawMonotonicTime();
        status = ProcessBehavior(engine, busContext, &key, converted, &data, nullptr);
        const ULONG64 elapsed = (QvQueryRawMonotonicTime() - start) / 10;
        if (status == STATUS_CANCELLED && !m_Enabled.load()) {
            // Stopped by the disabling tag: no result, as for a trigger that
            // arrives while the engine is off.
            m_Lock.ReleaseShared();
            DropTrigger(converted, recyclable);
            return;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to process behavior: %!STATUS!", status);
            execution.MarkAllInvalid();
            const NTSTATUS encoded = execution.EncodeMatches(&matches);
            if (!NT_SUCCESS(encoded)) {
                QV_TRACE(2, "Failed to encode CC matches while evaluating template instances: %!STATUS!", encoded);
            }
            result = status;
        } else {
            execution.Deconflict();
            const NTSTATUS encoded = execution.EncodeMatches(&matches);
            if (!NT_SUCCESS(encoded)) {
                QV_TRACE(2, "Failed to encode CC matches while deconfliction is complete: %!STATUS!", encoded);
            } else if (m_Telemetry != nullptr) {
                const std::vector<MigoMatch> &normal = execution.EncodedNormal();
                (void)m_Telemetry->RecordTemplateMatchList(m_Sources[row->EngineIndex], elapsed, normal.data(),
                                                           static_cast<ULONG>(normal.size()));
            }
            result = NT_SUCCESS(encoded) ? STATUS_SUCCESS : encoded;
        }
    } else {
        const NTSTATUS encoded = execution.EncodeMatches(&matches);
        if (!NT_SUCCESS(encoded)) {
            QV_TRACE(2, unresolved, encoded);
            result = encoded;
        }
    }
    // Read before the throw, which takes the engine's reference: the
    // encoded collection is complete and does not change.
    if (m_Enabled.load() && matches != nullptr) {
        ULONG count = 0;
        const NTSTATUS counted = matches->GetElementCount(2, &count);
        if (!NT_SUCCESS(counted)) {
            QV_TRACE(3, "Failed to get the MIGO MatchingInstances count for ETW: %!STATUS!", counted);
        }
    }
    ThrowResult(bus, result, matches, first, second);
    m_Lock.ReleaseShared();
    DropTrigger(converted, recyclable);
}

UCHAR MigoTemplateEngine::EvaluateTemplateFilter(IEventBus *bus, IEvent *event, ULONG templateId, ULONG engineIndex)
{
    if (!m_Enabled.load() || !InRange(templateId) || engineIndex >= MIGO_ENGINE_COUNT ||
        !HasFilterFor(engineIndex, event)) {
        return 0;
    }
    IContextCollection *converted = nullptr;
    bool recyclable = false;
    NTSTATUS status = ConvertTrigger(event, &converted, &recyclable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to convert event to context collection: %!STATUS!", status);
        return 0;
    }
    UCHAR answer = 0;
    m_Lock.AcquireShared();
    const MigoComputeEngine *engine = m_Engines[engineIndex];
    const MigoBehaviorKey key{MIGO_KEY_FILTER, converted->GetFormatId()};
    if (m_Enabled.load() && engine != nullptr && engine->IsKeyInConfig(&key)) {
        MigoCallbackData data{MigoCallbackData::Filter, nullptr, &answer};
        ComponentContext *context = bus != nullptr && bus->GetContext() != nullptr ? bus->GetContext() : m_Context;
        status = ProcessBehavior(engine, context, &key, converted, &data, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to process behavior: %!STATUS!", status);
            answer = 0;
        } else if (m_Telemetry != nullptr) {
            (void)m_Telemetry->RecordTemplateEvaluation(m_Sources[engineIndex], answer != 0);
        }
    }
    m_Lock.ReleaseShared();
    DropTrigger(converted, recyclable);
    return answer;
}

NTSTATUS CreateMigoTemplateEngine(ComponentContext *context, IObject **object)
{
    return CreateSingleton<MigoTemplateEngine, CLID_MigoTemplateEngine>(context, object);
}
