// The generic enhancers: constant string, event sequence, configuration-state
// bits and event UUID.

#define QV_TRACE_FACILITY 21

#include "core/enhancers/generic_enhancers.h"

#include <atomic>
#include <cstring>

#include "core/class_table.h"
#include "core/enhancers/sensor_state.h"
#include "core/event_bus.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"

namespace {

// Shared by every EventSequenceEnhancer of the process.
std::atomic<LONG64> g_EventSequence{0};

IEnhanceEvent *QueryEnhanceEvent(IEvent *event, NTSTATUS *status)
{
    void *view = nullptr;
    *status = event->QueryInterface(IID_IEnhanceEvent, &view);
    if (!NT_SUCCESS(*status) || view == nullptr) {
        if (NT_SUCCESS(*status)) {
            *status = STATUS_NOINTERFACE;
        }
        return nullptr;
    }
    return static_cast<IEnhanceEvent *>(view);
}

// The common steps: the event's IEnhanceEvent, one field set, failures traced.
QV_HOT_PATH void EnhanceOneField(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, USHORT fieldId,
                                 const void *value)
{
    NTSTATUS status;
    IEnhanceEvent *enhance = QueryEnhanceEvent(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return;
    }
    status = enhance->SetFieldDataInFieldList(dispatchInfo->Bus, fieldId, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x failed: %!STATUS!", event->GetEventId(), status);
    }
    enhance->Release();
}

// The u16 field id at offset 2 of a record of the sequence and UUID
// enhancers; a record too short to hold one leaves the id as it is.
void TakeFieldId(const void *config, SIZE_T size, USHORT *fieldId)
{
    if (config != nullptr && size >= 4) {
        memcpy(fieldId, static_cast<const UCHAR *>(config) + 2, sizeof(*fieldId));
    }
}

} // namespace

// ---- EnhancerBase ------------------------------------------------------------

NTSTATUS EnhancerBase::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

// ---- ConstantEnhancer --------------------------------------------------------

NTSTATUS ConstantEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

QV_HOT_PATH void ConstantEnhancer::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    EnhanceOneField(dispatchInfo, event, m_FieldId, m_Value);
}

NTSTATUS ConstantEnhancer::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *,
                                                   IEventBus *bus)
{
    if (config == nullptr || size <= 13) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConstantEnhancer config size too small");
        return STATUS_BAD_CONFIGURATION;
    }
    CONSTANT_ENHANCER_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConstantEnhancer config version unexpected: %d != %d",
                 static_cast<int>(record.Version), 1);
        return STATUS_BAD_CONFIGURATION;
    }
    const MANIFEST_FIELD_ENTRY *field = bus != nullptr ? bus->GetFieldData(record.FieldId) : nullptr;
    if (field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldData(%04x) failed", static_cast<unsigned>(record.FieldId));
        return STATUS_BAD_CONFIGURATION;
    }
    USHORT type;
    memcpy(&type, &field->Type, sizeof(type));
    if (type != CONSTANT_ENHANCER_FIELD_TYPE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Current version doesn't support non-unicode fields.");
        return STATUS_BAD_CONFIGURATION;
    }
    // Every event would copy the characters from nowhere.
    if (record.Characters == nullptr && record.Length != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ConstantEnhancer config has no characters for a length of %d",
                 static_cast<int>(record.Length));
        return STATUS_BAD_CONFIGURATION;
    }
    m_Constant.Buffer = const_cast<PWSTR>(record.Characters);
    m_Constant.Length = record.Length;
    m_Constant.MaximumLength = record.Length;
    m_Value = &m_Constant;
    m_FieldId = record.FieldId;
    return STATUS_SUCCESS;
}

void ConstantEnhancer::CommitSetConfiguration(const void *, SIZE_T, ComponentContext *) {}

void ConstantEnhancer::AbortSetConfiguration()
{
    m_Constant = {0, 0, nullptr};
    m_Value = nullptr;
    m_FieldId = 0;
}

NTSTATUS CreateConstantEnhancer(ComponentContext *context, IObject **object)
{
    return CreatePlain<ConstantEnhancer>(context, object);
}

// ---- EventSequenceEnhancer ---------------------------------------------------

void EventSequenceEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const ULONG64 value = static_cast<ULONG64>(g_EventSequence.fetch_add(1, std::memory_order_relaxed) + 1);
    EnhanceOneField(dispatchInfo, event, m_FieldId, &value);
}

NTSTATUS EventSequenceEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    TakeFieldId(config, size, &m_FieldId);
    return STATUS_SUCCESS;
}

// ---- ConfigurationStateMapEnhancer -------------------------------------------

NTSTATUS ConfigurationStateMapEnhancer::Initialize()
{
    m_MapIterationSupported = QvSensorStateServices()->IsForEachMapElemSupported() ? 1 : 0;
    return STATUS_SUCCESS;
}

void ConfigurationStateMapEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const unsigned shortId = event->GetEventId() & 0xFFFF;
    NTSTATUS status;
    IEnhanceEvent *enhance = QueryEnhanceEvent(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %u: %!STATUS!", shortId, status);
        return;
    }
    status =
        enhance->SetFieldDataInFieldList(dispatchInfo->Bus, FIELD_MAP_ITERATION_SUPPORTED, &m_MapIterationSupported);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %u failed : %!STATUS!", shortId, status);
    }
    ULONG64 flags = 0;
    if (QvSensorStateServices()->IsGoldenSensorProvisioned()) {
        flags += CONFIGURATION_STATE_GOLDEN_PROVISIONED;
    }
    status = enhance->SetFieldDataInFieldList(dispatchInfo->Bus, FIELD_CONFIG_STATE_FLAGS, &flags);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceWithConfigurationStateMap for event %u failed : %!STATUS!", shortId,
                 status);
    }
    enhance->Release();
}

NTSTATUS ConfigurationStateMapEnhancer::SetConfiguration(const void *, SIZE_T) { return STATUS_SUCCESS; }

// ---- EventUuidEnhancer -------------------------------------------------------

NTSTATUS EventUuidEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

void EventUuidEnhancer::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    NTSTATUS status;
    IEnhanceEvent *enhance = QueryEnhanceEvent(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return;
    }
    GUID uuid;
    status = QvCreateUuid(&uuid);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateUuid failed with %!STATUS!", status);
    } else {
        const SIZED_BUFFER value{sizeof(uuid), reinterpret_cast<PUCHAR>(&uuid)};
        status = enhance->SetFieldDataInFieldList(dispatchInfo->Bus, m_FieldId, &value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x failed: %!STATUS!", event->GetEventId(),
                     status);
        }
    }
    enhance->Release();
}

NTSTATUS EventUuidEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    TakeFieldId(config, size, &m_FieldId);
    return STATUS_SUCCESS;
}

NTSTATUS CreateEventUuidEnhancer(ComponentContext *context, IObject **object)
{
    return CreatePlain<EventUuidEnhancer>(context, object);
}
