// EventFormatRegistrar: the context-collection configuration and one event
// format per manifest event.

#define QV_TRACE_FACILITY 3

#include "core/collections/cc_event_formats.h"

#include "core/event_bus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Win type of base field types 1 to 89 (index 0 is base type 1).
constexpr UCHAR kBaseTypeWinTypes[89] = {
    7,  6,  9,  15, 10, 17, 1,  15, 0,  10, // 1-10
    18, 14, 8,  16, 11, 5,  11, 16, 11, 11, // 11-20
    2,  16, 13, 11, 15, 11, 11, 15, 18, 7,  // 21-30
    11, 3,  3,  3,  3,  3,  3,  11, 16, 16, // 31-40
    4,  20, 0,  15, 11, 18, 0,  15, 17, 17, // 41-50
    0,  16, 0,  0,  0,  0,  0,  15, 18, 11, // 51-60
    11, 15, 16, 16, 0,  0,  8,  0,  18, 15, // 61-70
    15, 19, 11, 18, 15, 18, 15, 18, 15, 0,  // 71-80
    16, 18, 0,  0,  0,  0,  0,  15, 16,     // 81-89
};

// Events of these numbers (low 16 bits of the id) never get an event format.
constexpr ULONG kSkippedEventNumbers[] = {961, 478};

bool IsSkippedEvent(ULONG eventId)
{
    for (const ULONG number : kSkippedEventNumbers) {
        if ((eventId & 0xFFFF) == number) {
            return true;
        }
    }
    return false;
}

} // namespace

USHORT CcWinTypeOfFieldType(USHORT fieldType)
{
    const USHORT base = fieldType & 0x1FF;
    return base >= 1 && base <= 89 ? kBaseTypeWinTypes[base - 1] : 0;
}

CcLabelConfig CcEventLabelOfField(USHORT fieldId, USHORT fieldFlags, USHORT fieldType)
{
    CcLabelConfig label{};
    label.Flags = (fieldFlags & EVENT_FIELD_OPTIONAL) != 0 ? CcCardinalityZeroOrOne : CcCardinalityExactlyOne;
    label.WinType = CcWinTypeOfFieldType(fieldType);
    label.FieldId = fieldId;
    label.FormatValue = 0;
    label.FormatKind = (fieldType & FIELD_TYPE_CONTEXT_COLLECTION) != 0 ? CcLabelFormatCollection : CcLabelFormatPlain;
    return label;
}

EventFormatRegistrar::EventFormatRegistrar(ComponentContext *context) : ObjectBase(context), m_Factory(nullptr) {}

EventFormatRegistrar::~EventFormatRegistrar()
{
    ReleaseInterface(m_Factory);
}

NTSTATUS EventFormatRegistrar::QueryInterface(ULONG interfaceId, void **object)
{
    IConfigurableTransacted *configurable = this;
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(configurable), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(configurable, object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS EventFormatRegistrar::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx,
                                                       IEventBus *bus)
{
    if (config == nullptr || size < sizeof(CcFactoryConfig)) {
        return STATUS_INVALID_PARAMETER;
    }
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(ctx, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ContextCollectionFormatFactory: %!STATUS!", status);
        return status;
    }
    // A second preparation keeps one reference, to the factory of its context.
    ReleaseInterface(m_Factory);
    m_Factory = factory;

    status = m_Factory->Initialize(static_cast<const CcFactoryConfig *>(config));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't Initialize config: %!STATUS!", status);
    }
    status = RegisterEventFormats(bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't Initialize event formats: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EventFormatRegistrar::RegisterEventFormats(IEventBus *bus)
{
    const USHORT events = bus->GetEventCount();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0; index < events; ++index) {
        EventTypeDescriptor descriptor{};
        status = bus->GetEventFieldDataByIndex(index, &descriptor);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventId not found in manifest: %x", index);
            return status;
        }
        const USHORT fieldCount = descriptor.GetFieldCount();
        const ULONG eventId = descriptor.GetEventId();
        if (fieldCount == 0 || IsSkippedEvent(eventId)) {
            continue;
        }
        auto *labels = static_cast<CcLabelConfig *>(
            ExAllocatePoolWithTag(PagedPool, size_t{fieldCount} * sizeof(CcLabelConfig), QV_TAG_CC_EVENT_LABELS));
        if (labels == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate event format config: %x", eventId);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (USHORT i = 0; i < fieldCount && NT_SUCCESS(status); ++i) {
            FieldDescriptor field{};
            status = descriptor.GetFieldDescriptorAt(i, &field);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot fill labels: %!STATUS!", status);
                break;
            }
            // A field id without a manifest entry gets a label of win type 0:
            // the event keeps its format, and such a field, if ever set,
            // fails the conversion instead of being read through nothing.
            const MANIFEST_FIELD_ENTRY *entry = bus->GetFieldData(field.FieldId);
            const USHORT type = entry != nullptr ? entry->Type : 0;
            labels[i] = CcEventLabelOfField(field.FieldId, field.Flags, type);
        }
        if (NT_SUCCESS(status)) {
            const CcFormatConfig format{CcEventFormatId(eventId), fieldCount, labels};
            status = m_Factory->AddEventFormat(&format);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add event format: %!STATUS!", status);
            }
        }
        ExFreePoolWithTag(labels, QV_TAG_CC_EVENT_LABELS);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}
