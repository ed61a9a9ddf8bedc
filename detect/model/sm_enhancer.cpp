// SMEnhancer: field copies, rollup queries, constant parameters, context
// collections and selected elements into the event under dispatch.

#include "detect/model/sm_enhancer.h"

#include <atomic>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/collections/cc_elements.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_set.h"
#include "core/throw_event.h"
#include "core/uid_state.h"
#include "detect/bounding/bounding.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_disposition_actor.h"
#include "detect/model/sm_event_values.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/trace.h"

namespace {

bool IsAlreadySet(NTSTATUS status) { return status == STATUS_FIELD_ALREADY_SET; }

std::atomic<bool> g_NoBoundingLogged{false};

// The bytes of a found scalar, buffer or text. A scalar is the low bytes of
// its value word at the width of the selector's type (the bounding engine's
// reading); a reference read as a number would hand out an address, so it
// is refused.
struct SelectedBytes {
    const void *Data = nullptr;
    ULONG Size = 0;
    bool Scalar = false;
    ULONG64 Word = 0;
};

bool SelectedValueBytes(const BoundingSelectedElement &element, SelectedBytes *out)
{
    const UCHAR win = element.WinType;
    const ULONG width = IsWinType32(win)                           ? 4
                        : IsWinType8(win)                          ? 1
                        : win == BM_WT_16                          ? 2
                        : IsWinType64(win) || win == BM_WT_64_WORD ? 8
                                                                   : 0;
    if (width != 0 && element.Kind >= CcElementUInt8 && element.Kind <= CcElementInt64) {
        out->Word = width == 8 ? element.Value : element.Value & ((1ull << (width * 8)) - 1);
        out->Data = &out->Word;
        out->Size = width;
        out->Scalar = true;
        return true;
    }
    if ((win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B) && element.Kind == CcElementSizedBuffer &&
        element.Value != 0) {
        const SIZED_BUFFER *buffer =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(element.Value));
        out->Data = buffer->Data;
        out->Size = buffer->Size;
        return true;
    }
    if (win == BM_WT_UNICODE_STRING && element.Kind == CcElementUnicodeString && element.Value != 0) {
        PCUNICODE_STRING text =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(element.Value));
        out->Data = text->Buffer;
        out->Size = text->Length;
        return true;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "EventField ArgOntoType %d not expected", static_cast<int>(element.OntoType));
    return false;
}

// A found value into an event field, in the field's own form: the setter
// reads a scalar field's width from the value, so a value that is wider, or
// bytes of another size, are refused; a collection has no field form.
NTSTATUS WriteSelectedField(IEventBus *bus, IEnhanceEvent *target, USHORT destination,
                            const BoundingSelectedElement &element)
{
    if (element.Kind == CcElementCollection) {
        return STATUS_BAD_CONFIGURATION;
    }
    SelectedBytes bytes;
    if (!SelectedValueBytes(element, &bytes)) {
        return STATUS_BAD_FIELD_TYPE;
    }
    USHORT type = 0;
    if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(destination, &type))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(destination));
        return STATUS_UNKNOWN_FIELD;
    }
    if ((type & 0x0C00) != 0 || ((type & 0x2000) != 0 && bytes.Size % 2 != 0)) {
        return STATUS_BAD_FIELD_TYPE;
    }
    if ((type & 0x6000) == 0) {
        const ULONG size = bus->GetBaseFieldTypeSize(type);
        if (size == 0 || size > sizeof(ULONG64) || (bytes.Scalar ? bytes.Size > size : bytes.Size != size)) {
            return STATUS_BAD_FIELD_TYPE;
        }
        // The word is zero-extended: it holds the field's width.
        bytes.Size = size;
    }
    return target->SetFieldDataInFieldListRaw(bus, destination, bytes.Data, bytes.Size);
}

} // namespace

SMEnhancer::SMEnhancer(ComponentContext *context) : EnhancerBase(context)
{
    SituationalModel *model = nullptr;
    if (NT_SUCCESS(GetSituationalModel(context, &model)) && model != nullptr && model->TryAddRef()) {
        m_Model = model;
    }
}

SMEnhancer::~SMEnhancer()
{
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    ReleaseInterface(m_UidState);
}

NTSTATUS SMEnhancer::Initialize()
{
    // Without the identity state only the translating field copies are
    // skipped.
    if (!NT_SUCCESS(ComponentContextOps.CreateInstance(GetContext(), CLID_UidState, IID_IUidState,
                                                       reinterpret_cast<void **>(&m_UidState)))) {
        m_UidState = nullptr;
    }
    // Without the bounding manager element entries find nothing.
    if (!NT_SUCCESS(ComponentContextOps.CreateInstance(GetContext(), CLID_BoundingManager, IID_IBoundingManager,
                                                       m_Bounding.put_void()))) {
        m_Bounding.reset();
    }
    return STATUS_SUCCESS;
}

NTSTATUS SMEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    return SetConfigurationBounded(config, size, SmBounds{});
}

NTSTATUS SMEnhancer::SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds)
{
    m_Configured = false;
    memset(m_Record, 0, sizeof(m_Record));
    if (config == nullptr || size < 10) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMEnhancer config size too small");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG version = SmRead<ULONG>(static_cast<const UCHAR *>(config), 0);
    if (version != SM_ENHANCER_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMEnhancer config version unexpected: %d != %d", static_cast<int>(version),
                 static_cast<int>(SM_ENHANCER_VERSION));
        return STATUS_BAD_CONFIGURATION;
    }
    // A shorter record has no further members: they read as zero.
    memcpy(m_Record, config, size < sizeof(m_Record) ? size : sizeof(m_Record));
    m_Bounds = bounds;
    m_Configured = true;
    return STATUS_SUCCESS;
}

void SMEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)Enhance(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS SMEnhancer::Enhance(IEventBus *bus, IEvent *event)
{
    if (!m_Configured) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMEnhancer unconfigured");
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    IEnhanceEvent *target = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&target));
    if (!NT_SUCCESS(status) || target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
    }
    const USHORT parameters = SmRead<USHORT>(m_Record, 4);
    const USHORT fields = SmRead<USHORT>(m_Record, 6);
    const USHORT attributes = SmRead<USHORT>(m_Record, 8);
    const USHORT collections = SmRead<USHORT>(m_Record, 12);
    const USHORT elements = SmRead<USHORT>(m_Record, 14);
    SmEntryRunner specs(GetContext(), m_Model, m_UidState, m_Bounding.get(), m_Bounds);
    status = specs.ProcessFields(bus, event, target, fields, SmReadRef(m_Record, 24));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessField for event %x failed: %!STATUS!", event->GetEventId(), status);
    }
    if (NT_SUCCESS(status)) {
        status = specs.ProcessAttributes(bus, event, target, attributes, SmReadRef(m_Record, 32));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessAttribute for event %x failed: %!STATUS!", event->GetEventId(), status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = specs.ProcessParameters(bus, target, parameters, SmReadRef(m_Record, 16));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessParameter for event %x failed: %!STATUS!", event->GetEventId(), status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = specs.ProcessCollections(bus, event, target, collections, SmReadRef(m_Record, 48));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcRollupSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = specs.ProcessElements(bus, event, target, elements, SmReadRef(m_Record, 56));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcElementSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), status);
        }
    }
    target->Release();
    return status;
}

NTSTATUS SmEntryRunner::ProcessFields(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                      const UCHAR *specs)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_FIELD_SPEC_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *spec = specs + i * SM_FIELD_SPEC_SIZE;
        const USHORT source = SmRead<USHORT>(spec, 0);
        const USHORT destination = SmRead<USHORT>(spec, 4);
        const bool translate = SmRead<UCHAR>(spec, 6) != 0;
        const void *value = event->GetFieldData(source);
        NTSTATUS status = STATUS_SUCCESS;
        if (translate) {
            if (value == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldPointer for eventId:%x failed :%!STATUS!", event->GetEventId(),
                         STATUS_FIELD_DATA_NOT_FOUND);
                return STATUS_FIELD_DATA_NOT_FOUND;
            }
            if (m_UidState == nullptr) {
                continue;
            }
            // A UPID in, a tree id out: both fields are plain 8-byte values.
            USHORT sourceType = 0;
            USHORT destinationType = 0;
            if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(source, &sourceType)) ||
                !NT_SUCCESS(bus->GetFieldType(destination, &destinationType)) || (sourceType & 0x6C00) != 0 ||
                (destinationType & 0x6C00) != 0 || bus->GetBaseFieldTypeSize(sourceType) != sizeof(ULONG64) ||
                bus->GetBaseFieldTypeSize(destinationType) != sizeof(ULONG64)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Field %u cannot be translated into field %u",
                         static_cast<unsigned>(source), static_cast<unsigned>(destination));
                return STATUS_BAD_FIELD_TYPE;
            }
            ULONG64 upid = 0;
            memcpy(&upid, value, sizeof(upid));
            ULONG64 treeId = 0;
            status = m_UidState->GetUid(FIELD_PROCESS_TREE_ID, event->GetEventId(), upid, &treeId);
            if (status == STATUS_NOT_FOUND) {
                continue;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetUidForId failure: %!STATUS!", status);
                return status;
            }
            status = target->EnhanceFieldData(bus, destination, &treeId, 0);
        } else {
            if (value == nullptr) {
                continue;
            }
            if (source == FIELD_TAGS_ENTRY_VALUE && destination == FIELD_TAGS_ENTRY_VALUE && m_NewEvent != nullptr) {
                ULONG pattern = 0;
                memcpy(&pattern, value, sizeof(pattern));
                status = AcceptPattern(pattern);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            // The setter reads the value in the destination's form: a copy
            // between fields of other types would read past the source.
            USHORT sourceType = 0;
            USHORT destinationType = 0;
            if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(source, &sourceType)) ||
                !NT_SUCCESS(bus->GetFieldType(destination, &destinationType)) || sourceType != destinationType) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Field %u cannot be copied into field %u", static_cast<unsigned>(source),
                         static_cast<unsigned>(destination));
                return STATUS_BAD_FIELD_TYPE;
            }
            status = target->EnhanceFieldData(bus, destination, value, 0);
        }
        if (!NT_SUCCESS(status) && !IsAlreadySet(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!",
                     event->GetEventId(), static_cast<unsigned>(destination), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessAttributes(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                          const UCHAR *specs)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_ATTRIBUTE_SPEC_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    return ForEachQueriedValue(bus, event, count, specs,
                               [&](USHORT destination, const void *value, ULONG length, bool tags) {
                                   NTSTATUS status = STATUS_SUCCESS;
                                   if (tags) {
                                       // A tag cell goes only into a tag-collection field, whose setter
                                       // takes its own reference: the result set's goes with it.
                                       USHORT type = 0;
                                       if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(destination, &type)) ||
                                           (type & 0x0800) == 0 || (type & 0x0400) != 0 || length != sizeof(ULONG64)) {
                                           return STATUS_SUCCESS;
                                       }
                                       status = target->EnhanceFieldData(bus, destination, value, 0);
                                   } else {
                                       status = target->SetFieldDataInFieldListRaw(bus, destination, value, length);
                                   }
                                   if (!NT_SUCCESS(status) && !IsAlreadySet(status)) {
                                       QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRaw failed:%!STATUS!", status);
                                       return status;
                                   }
                                   return STATUS_SUCCESS;
                               });
}

// Each attribute query of specs (bounds checked by the caller) run on the
// model; every non-empty value of its one row goes to use with the
// column's target (a field id or a label) and whether it is a tag cell. A
// failed query is skipped; the first failure of use ends the walk.
NTSTATUS SmEntryRunner::ForEachQueriedValue(IEventBus *bus, IEvent *event, USHORT count, const UCHAR *specs,
                                            const QueriedValueUse &use)
{
    if (m_Model == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SM config available");
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *spec = specs + i * SM_ATTRIBUTE_SPEC_SIZE;
        const USHORT linkCount = SmRead<USHORT>(spec, 0);
        const UCHAR *links = SmReadRef(spec, 2);
        const USHORT n = SmRead<USHORT>(spec, 10);
        const UCHAR *ids = SmReadRef(spec, 12);
        const UCHAR *targets = SmReadRef(spec, 28);
        if (n == 0 || !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(ids), n, sizeof(GUID)) ||
            !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(targets), n, sizeof(USHORT)) ||
            (linkCount != 0 &&
             !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(links), linkCount, SM_CHAIN_LINK_SIZE))) {
            return STATUS_BAD_CONFIGURATION;
        }
        StackArena<512> arena;
        std::pmr::vector<GUID> attributes(n, arena.Resource());
        memcpy(attributes.data(), ids, n * sizeof(GUID));
        IResultSet *result = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_ResultSet, IID_IResultSet,
                                                             reinterpret_cast<void **>(&result));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Result set creation failed:%!STATUS!", status);
            return status;
        }
        status = m_Model->QueryByDefinition(event, bus, linkCount, links, m_Bounds, attributes.data(), n, result);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RollupQuery failed:%!STATUS!", status);
            result->Release();
            continue;
        }
        // Only one row is used: none or several give nothing.
        if (result->GetRowCount() == 1 && NT_SUCCESS(status = result->SetCurrentRow(0))) {
            for (ULONG column = 0; column < n && NT_SUCCESS(status); ++column) {
                const void *value = nullptr;
                ULONG length = 0;
                status = result->GetAttribute(column, &value, &length);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "GetAttributeByColumn failed:%!STATUS!", status);
                    break;
                }
                if (value == nullptr || length == 0) {
                    continue;
                }
                status =
                    use(SmRead<USHORT>(targets, column * sizeof(USHORT)), value, length, IsTagCellOf(result, column));
            }
        }
        result->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessParameters(IEventBus *bus, IEnhanceEvent *target, USHORT count, const UCHAR *specs)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_PARAMETER_SPEC_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *spec = specs + i * SM_PARAMETER_SPEC_SIZE;
        const USHORT destination = SmRead<USHORT>(spec, 0);
        const USHORT values = SmRead<USHORT>(spec, 4);
        const UCHAR *list = SmReadRef(spec, 6);
        USHORT type = 0;
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(destination, &type))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(destination));
            return STATUS_UNKNOWN_FIELD;
        }
        if ((type & 0x0400) != 0 && (type & 0x0800) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(destination));
            return STATUS_NOT_IMPLEMENTED;
        }
        if (values == 0) {
            continue;
        }
        if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(list), values, 10)) {
            return STATUS_BAD_CONFIGURATION;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if ((type & 0x0800) != 0) {
            ITagCollection *tags = nullptr;
            status = SmTranslateTagValues(m_Context, values, list, m_Bounds, &tags);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "TranslateToCollection failed:%!STATUS!", status);
                return status;
            }
            status = target->EnhanceFieldData(bus, destination, &tags, 0);
            tags->Release();
        } else {
            const USHORT length = SmRead<USHORT>(list, 0);
            const UCHAR *bytes = SmReadRef(list, 2);
            if (length == 0 || !m_Bounds.Contains(reinterpret_cast<ULONG64>(bytes), length)) {
                return STATUS_BAD_CONFIGURATION;
            }
            if (destination == FIELD_TAGS_ENTRY_VALUE && m_NewEvent != nullptr) {
                ULONG pattern = 0;
                memcpy(&pattern, bytes, length < sizeof(pattern) ? length : sizeof(pattern));
                status = AcceptPattern(pattern);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            status = target->SetFieldDataInFieldListRaw(bus, destination, bytes, length);
        }
        if (!NT_SUCCESS(status) && !IsAlreadySet(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRaw failed:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessCollections(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                           const UCHAR *specs)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_COLLECTION_SPEC_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const NTSTATUS status = ProcessCollection(bus, event, target, specs + i * SM_COLLECTION_SPEC_SIZE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// The win type a value takes under a label: the format's, so a value lands
// in the collection in the form its readers expect.
NTSTATUS LabelWinType(IContextCollectionFormat *format, USHORT label, USHORT *winType)
{
    *winType = 0;
    return format->GetLabelWinType(label, winType);
}

// A value under a label: a scalar label reads its own width, so a shorter
// value is widened (little-endian, zeros above) and a longer one refused.
NTSTATUS AppendValue(IPopulateCollection *populate, USHORT label, USHORT winType, const SIZED_BUFFER &value,
                     NTSTATUS tooLong)
{
    UCHAR kind = 0;
    ULONG width = 0;
    if (!CcWinTypeScalar(winType, &kind, &width)) {
        return SetCollectionElementByLabel(&value, label, populate, winType);
    }
    ULONG64 widened = 0;
    if (value.Size > width || value.Size > sizeof(widened)) {
        return tooLong;
    }
    memcpy(&widened, value.Data, value.Size);
    const SIZED_BUFFER scalar{width, reinterpret_cast<UCHAR *>(&widened)};
    return SetCollectionElementByLabel(&scalar, label, populate, winType);
}

} // namespace

// One collection in the format the record names (the reference holds its
// 8-byte format id): the field copies (a UTF-16 field as its text, a buffer
// as its bytes, a scalar at the field's width; others are refused), the
// attributes of a one-row query, the constant parameters, each under its
// destination label, then the nested collections under theirs; then set as
// the destination field.
NTSTATUS SmEntryRunner::ProcessCollection(IEventBus *bus, IEvent *event, IEnhanceEvent *target, const UCHAR *spec)
{
    // The event reads the value by the field's type: a collection pointer
    // set as any other kind would be read past its end.
    const USHORT destination = SmRead<USHORT>(spec, 0);
    USHORT type = 0;
    if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(destination, &type)) || (type & 0x0400) == 0 ||
        (type & 0x0800) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(destination));
        return STATUS_UNKNOWN_FIELD;
    }
    IContextCollection *done = nullptr;
    NTSTATUS status = BuildCollection(bus, event, spec, 0, &done);
    if (NT_SUCCESS(status)) {
        status = target->EnhanceFieldData(bus, destination, &done, 0);
        done->Release();
        if (IsAlreadySet(status)) {
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData failed: %!STATUS!", status);
        }
    }
    return status;
}

NTSTATUS SmEntryRunner::BuildCollection(IEventBus *bus, IEvent *event, const UCHAR *spec, ULONG depth,
                                        IContextCollection **built)
{
    *built = nullptr;
    const UCHAR *formatRef = SmReadRef(spec, 2);
    const USHORT parameters = SmRead<USHORT>(spec, 10);
    const USHORT fields = SmRead<USHORT>(spec, 12);
    const USHORT attributes = SmRead<USHORT>(spec, 14);
    const USHORT nested = SmRead<USHORT>(spec, 16);
    const UCHAR *parameterSpecs = SmReadRef(spec, 20);
    const UCHAR *fieldSpecs = SmReadRef(spec, 28);
    const UCHAR *attributeSpecs = SmReadRef(spec, 36);
    const UCHAR *nestedSpecs = SmReadRef(spec, 44);
    const USHORT elements = SmRead<USHORT>(spec, 18);
    const UCHAR *elementSpecs = SmReadRef(spec, 52);
    // An empty list may have no reference.
    if (!m_Bounds.Contains(reinterpret_cast<ULONG64>(formatRef), sizeof(ULONG64)) ||
        (fields != 0 && !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(fieldSpecs), fields, SM_FIELD_SPEC_SIZE)) ||
        (parameters != 0 &&
         !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(parameterSpecs), parameters, SM_PARAMETER_SPEC_SIZE)) ||
        (attributes != 0 &&
         !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(attributeSpecs), attributes, SM_ATTRIBUTE_SPEC_SIZE)) ||
        (nested != 0 &&
         !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(nestedSpecs), nested, SM_COLLECTION_SPEC_SIZE)) ||
        (elements != 0 &&
         !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(elementSpecs), elements, SM_ELEMENT_SPEC_SIZE))) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG64 formatId = SmRead<ULONG64>(formatRef, 0);
    IContextCollectionFormatFactory *factory = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(m_Context, &factory);
    if (NT_SUCCESS(status)) {
        status = factory->GetFormat(formatId, &format);
        factory->Release();
    }
    IPopulateCollection *populate = nullptr;
    if (NT_SUCCESS(status)) {
        status = CreateContextCollectionWithFormat(m_Context, formatId, &populate);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateCC helper creation failed for event:%x failed :%!STATUS!",
                 event->GetEventId(), status);
        ReleaseInterface(format);
        return status;
    }
    for (ULONG i = 0; i < fields && NT_SUCCESS(status); ++i) {
        const UCHAR *field = fieldSpecs + i * SM_FIELD_SPEC_SIZE;
        const USHORT source = SmRead<USHORT>(field, 0);
        const USHORT label = SmRead<USHORT>(field, 4);
        const void *value = event->GetFieldData(source);
        USHORT type = 0;
        if (value == nullptr || bus == nullptr || !NT_SUCCESS(bus->GetFieldType(source, &type))) {
            continue;
        }
        SIZED_BUFFER data{};
        if ((type & 0x2000) != 0) {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            data = SIZED_BUFFER{text->Length, reinterpret_cast<UCHAR *>(text->Buffer)};
        } else if ((type & 0x4000) != 0) {
            memcpy(&data, value, sizeof(data));
        } else if ((type & 0x6C00) == 0 && bus->GetBaseFieldTypeSize(type) != 0) {
            data = SIZED_BUFFER{bus->GetBaseFieldTypeSize(type), static_cast<UCHAR *>(const_cast<void *>(value))};
        } else {
            status = STATUS_BAD_FIELD_TYPE;
            break;
        }
        USHORT winType = 0;
        status = LabelWinType(format, label, &winType);
        if (NT_SUCCESS(status)) {
            status = AppendValue(populate, label, winType, data, STATUS_BAD_FIELD_TYPE);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcFieldSpecification for event:%x failed :%!STATUS!", event->GetEventId(),
                 status);
    }
    if (NT_SUCCESS(status) && attributes != 0) {
        status = AppendAttributes(bus, event, format, populate, attributes, attributeSpecs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcAttributeSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), status);
        }
    }
    for (ULONG i = 0; i < parameters && NT_SUCCESS(status); ++i) {
        const UCHAR *parameter = parameterSpecs + i * SM_PARAMETER_SPEC_SIZE;
        const USHORT label = SmRead<USHORT>(parameter, 0);
        const USHORT values = SmRead<USHORT>(parameter, 4);
        const UCHAR *list = SmReadRef(parameter, 6);
        if (values != 0 && !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(list), values, 10)) {
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        USHORT winType = 0;
        status = LabelWinType(format, label, &winType);
        for (ULONG v = 0; v < values && NT_SUCCESS(status); ++v) {
            const USHORT length = SmRead<USHORT>(list + v * 10, 0);
            const UCHAR *bytes = SmReadRef(list + v * 10, 2);
            if (length == 0 || !m_Bounds.Contains(reinterpret_cast<ULONG64>(bytes), length)) {
                status = STATUS_BAD_CONFIGURATION;
                break;
            }
            const SIZED_BUFFER data{length, const_cast<UCHAR *>(bytes)};
            status = AppendValue(populate, label, winType, data, STATUS_BAD_CONFIGURATION);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcParameterSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), status);
        }
    }
    // Nested collections, each under its own label; one that cannot be
    // built is left out. A record could nest itself: the depth is bounded.
    for (ULONG i = 0; i < nested && NT_SUCCESS(status); ++i) {
        const UCHAR *inner = nestedSpecs + i * SM_COLLECTION_SPEC_SIZE;
        NTSTATUS nestedStatus = STATUS_BAD_CONFIGURATION;
        IContextCollection *collection = nullptr;
        if (depth + 1 < SM_COLLECTION_MAX_DEPTH) {
            nestedStatus = BuildCollection(bus, event, inner, depth + 1, &collection);
        }
        if (NT_SUCCESS(nestedStatus)) {
            nestedStatus =
                populate->AppendElementWinType(m_Context, eWTCONTEXT_COLLECTION, SmRead<USHORT>(inner, 0), &collection);
            collection->Release();
        }
        if (!NT_SUCCESS(nestedStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcRollupSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), nestedStatus);
        }
    }
    if (NT_SUCCESS(status) && elements != 0) {
        status = AppendElements(bus, event, format, populate, elements, elementSpecs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcElementSpecification for event:%x failed :%!STATUS!",
                     event->GetEventId(), status);
        }
    }
    format->Release();
    if (NT_SUCCESS(status)) {
        status = populate->CollectionCompleted(built);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC Creation failed during rollup: %!STATUS!", status);
            *built = nullptr;
        }
    }
    populate->Release();
    return status;
}

// The attributes of each query's one row under their labels (a tag cell
// and an empty value are left out); a failed query is skipped.
NTSTATUS SmEntryRunner::AppendAttributes(IEventBus *bus, IEvent *event, IContextCollectionFormat *format,
                                         IPopulateCollection *populate, USHORT count, const UCHAR *specs)
{
    return ForEachQueriedValue(bus, event, count, specs, [&](USHORT label, const void *value, ULONG length, bool tags) {
        // A tag cell's reference goes with the result set.
        if (tags) {
            return STATUS_SUCCESS;
        }
        USHORT winType = 0;
        NTSTATUS status = LabelWinType(format, label, &winType);
        if (NT_SUCCESS(status)) {
            const SIZED_BUFFER data{length, static_cast<UCHAR *>(const_cast<void *>(value))};
            status = AppendValue(populate, label, winType, data, STATUS_BAD_FIELD_TYPE);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRaw failed:%!STATUS!", status);
        }
        return status;
    });
}

NTSTATUS SmEntryRunner::ForEachSelectedElement(IEventBus *bus, IEvent *event, USHORT count, const UCHAR *specs,
                                               const SelectedElementUse &use)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_ELEMENT_SPEC_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *spec = specs + i * SM_ELEMENT_SPEC_SIZE;
        const USHORT source = SmRead<USHORT>(spec, 0);
        const USHORT n = SmRead<USHORT>(spec, 2);
        const UCHAR *ids = SmReadRef(spec, 4);
        const UCHAR *targets = SmReadRef(spec, 12);
        if (n != 0 && (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(ids), n, sizeof(USHORT)) ||
                       !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(targets), n, sizeof(USHORT)))) {
            return STATUS_BAD_CONFIGURATION;
        }
        const void *data = event->GetFieldData(source);
        if (data == nullptr || n == 0) {
            continue;
        }
        // The field's value is read as a collection reference only when it
        // is one.
        USHORT type = 0;
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(source, &type)) || (type & 0x0400) == 0 ||
            (type & 0x0800) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(source));
            return STATUS_UNKNOWN_FIELD;
        }
        IContextCollection *collection = nullptr;
        memcpy(&collection, data, sizeof(collection));
        if (collection == nullptr) {
            continue;
        }
        if (m_Bounding == nullptr) {
            if (!g_NoBoundingLogged.exchange(true)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "No bounding manager: element entries find nothing");
            }
            return STATUS_SUCCESS;
        }
        for (ULONG j = 0; j < n; ++j) {
            BoundingSelectedElement element{};
            if (!NT_SUCCESS(m_Bounding->SelectElement(SmRead<USHORT>(ids, j * sizeof(USHORT)), collection, m_Context,
                                                      &element))) {
                continue;
            }
            const NTSTATUS status = use(SmRead<USHORT>(targets, j * sizeof(USHORT)), element);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessElements(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                        const UCHAR *specs)
{
    return ForEachSelectedElement(
        bus, event, count, specs, [&](USHORT destination, const BoundingSelectedElement &element) {
            const NTSTATUS status = WriteSelectedField(bus, target, destination, element);
            if (!NT_SUCCESS(status) && !IsAlreadySet(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!",
                         event->GetEventId(), static_cast<unsigned>(destination), status);
            }
            return STATUS_SUCCESS;
        });
}

// Each element found under its destination label: a scalar, buffer or text
// in the label's form, a found collection as each of its elements (label by
// label, in order). A value the label does not take is logged and skipped;
// a found collection that cannot be read ends the entries.
NTSTATUS SmEntryRunner::AppendElements(IEventBus *bus, IEvent *event, IContextCollectionFormat *format,
                                       IPopulateCollection *populate, USHORT count, const UCHAR *specs)
{
    return ForEachSelectedElement(bus, event, count, specs, [&](USHORT label, const BoundingSelectedElement &element) {
        NTSTATUS status = STATUS_SUCCESS;
        if (element.Kind == CcElementCollection) {
            auto *found = reinterpret_cast<IContextCollection *>(element.Value);
            IContextCollectionFormat *foundFormat = found != nullptr ? found->GetFormat() : nullptr;
            if (foundFormat == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize CC traversal: %!STATUS!", STATUS_INVALID_PARAMETER);
                return STATUS_INVALID_PARAMETER;
            }
            const USHORT labels = foundFormat->GetLabelCount();
            for (USHORT l = 0; l < labels && NT_SUCCESS(status); ++l) {
                ULONG members = 0;
                if (!NT_SUCCESS(found->GetElementCount(l, &members))) {
                    continue;
                }
                for (ULONG m = 0; m < members && NT_SUCCESS(status); ++m) {
                    CC_ELEMENT member{};
                    status = found->GetElement(l, m, &member);
                    if (NT_SUCCESS(status)) {
                        status = populate->AppendElement(label, &member);
                    }
                }
            }
        } else {
            SelectedBytes bytes;
            USHORT winType = 0;
            status = SelectedValueBytes(element, &bytes) ? LabelWinType(format, label, &winType)
                                                         : STATUS_BAD_FIELD_TYPE;
            if (NT_SUCCESS(status)) {
                const SIZED_BUFFER data{bytes.Size, static_cast<UCHAR *>(const_cast<void *>(bytes.Data))};
                status = AppendValue(populate, label, winType, data, STATUS_BAD_FIELD_TYPE);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!",
                     event->GetEventId(), static_cast<unsigned>(label), status);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS SmEntryRunner::AcceptPattern(ULONG pattern)
{
    const void *tree = m_NewEvent->GetFieldData(FIELD_PROCESS_TREE_ID);
    if (tree == nullptr || m_UidState == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG64 treeId = 0;
    memcpy(&treeId, tree, sizeof(treeId));
    ULONG64 accepted = pattern;
    const NTSTATUS status = m_UidState->AcceptUid(FIELD_TAGS_ENTRY_VALUE, m_NewEvent->GetEventId(), treeId, &accepted);
    if (status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AcceptUid failed for event(%x):%!STATUS!", m_NewEvent->GetEventId(), status);
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessPattern failed:%!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessInlineOperations(IEventBus *bus, IEvent *event, IEnhanceEvent *target, USHORT count,
                                                const UCHAR *specs)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_INLINE_OPERATION_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const int eventId = static_cast<int>(event->GetEventId());
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *spec = specs + i * SM_INLINE_OPERATION_SIZE;
        const USHORT type = SmRead<USHORT>(spec, 0);
        const USHORT destination = SmRead<USHORT>(spec, 2);
        const USHORT operations = SmRead<USHORT>(spec, 4);
        const UCHAR *list = SmReadRef(spec, 6);
        if (type != SM_INLINE_TAG_TYPE) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "From event %d, Rollup Inline operation only supports tags but got field type %d for field %d",
                     eventId, static_cast<int>(type), static_cast<int>(destination));
            return STATUS_NOT_IMPLEMENTED;
        }
        if (operations != 0 &&
            !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(list), operations, SM_FIELD_DISPOSITION_SIZE)) {
            return STATUS_BAD_CONFIGURATION;
        }
        ITagSet *set = nullptr;
        NTSTATUS status =
            ComponentContextOps.CreateInstance(m_Context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Rollup Inline Operation temporary TagSet creation failed :%!STATUS!", status);
            return status;
        }
        for (ULONG o = 0; o < operations && NT_SUCCESS(status); ++o) {
            const UCHAR *operation = list + o * SM_FIELD_DISPOSITION_SIZE;
            const USHORT source = SmRead<USHORT>(operation, 0);
            const UCHAR kind = SmRead<UCHAR>(operation, 19) & 0x0F;
            const UCHAR *constant = SmReadRef(operation, 20);
            ITagCollection *tags = nullptr;
            if (source == 0) {
                status = SmTranslateTagConstant(m_Context, constant, m_Bounds, &tags);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR,
                             "From event %d, unable to translate rollup inline operation constant into a tag "
                             "collection :%!STATUS!",
                             eventId, status);
                    break;
                }
            } else {
                SM_EVENT_VALUE value{};
                status = SmGetEventValue(bus, event, source, &value);
                if (status == STATUS_NOT_FOUND) {
                    QV_TRACE(TRACE_LEVEL_ERROR,
                             "Rollup inline operation failed to get data from required field id %d from event %d",
                             static_cast<int>(source), eventId);
                    status = STATUS_UNSUCCESSFUL;
                    break;
                }
                if (!NT_SUCCESS(status) || (value.Type & 0x0800) == 0) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(source));
                    status = NT_SUCCESS(status) ? STATUS_BAD_FIELD_TYPE : status;
                    break;
                }
                if (value.Length == 0) {
                    QV_TRACE(TRACE_LEVEL_ERROR,
                             "Rollup Inline operation on event %d configured with unexpected field %d of length 0",
                             eventId, static_cast<int>(source));
                    status = STATUS_UNKNOWN_FIELD;
                    break;
                }
                memcpy(&tags, value.Data, sizeof(tags));
                if (tags != nullptr) {
                    tags->AddRef();
                }
            }
            status = SmProcessCollectionOperation(kind, set, tags);
            ReleaseInterface(tags);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "From event %d, rollup inline operation failed  :%!STATUS!", eventId,
                         status);
            }
        }
        ITagCollection *result = nullptr;
        if (NT_SUCCESS(status)) {
            status = set->ProduceTagCollection(false, &result);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to create the tagCollection during the rollup inline operation on Event %d "
                         ":%!STATUS!",
                         eventId, status);
            }
        }
        set->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = target->EnhanceFieldData(bus, destination, &result, 0);
        result->Release();
        if (!NT_SUCCESS(status) && !IsAlreadySet(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to set field %d on event %d during a rollup inline operation from tag collection "
                     ":%!STATUS!",
                     static_cast<int>(destination), eventId, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmEntryRunner::ProcessRollup(IEventBus *bus, IEvent *event, const UCHAR *spec, IEvent **built)
{
    *built = nullptr;
    if (!m_Bounds.Contains(reinterpret_cast<ULONG64>(spec), SM_ROLLUP_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG eventId = SmRead<ULONG>(spec, 0);
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(m_Context, &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateEvent creation failed :%!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = populate->InitializeEvent(eventId, bus);
    IEnhanceEvent *target = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&target));
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetEventType for eventId:%x creation failed :%!STATUS!", eventId, status);
        populate->Release();
        return status;
    }
    m_NewEvent = populate;
    const ULONG source = event->GetEventId();
    status = ProcessFields(bus, event, target, SmRead<USHORT>(spec, 6), SmReadRef(spec, 24));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessFieldRollupSpecification for event:%x failed :%!STATUS!", source, status);
    }
    if (NT_SUCCESS(status)) {
        status = ProcessAttributes(bus, event, target, SmRead<USHORT>(spec, 8), SmReadRef(spec, 32));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessAttributeRollupSpecification for event:%x failed :%!STATUS!", source,
                     status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = ProcessInlineOperations(bus, event, target, SmRead<USHORT>(spec, 10), SmReadRef(spec, 40));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessInlineOperationRollupSpecification for event:%x failed :%!STATUS!",
                     source, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = ProcessParameters(bus, target, SmRead<USHORT>(spec, 4), SmReadRef(spec, 16));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessParameterRollupSpecification for event:%x failed :%!STATUS!", source,
                     status);
        }
    }
    if (NT_SUCCESS(status)) {
        // A collection that cannot be built leaves its field out.
        const NTSTATUS collections =
            ProcessCollections(bus, event, target, SmRead<USHORT>(spec, 12), SmReadRef(spec, 48));
        if (!NT_SUCCESS(collections)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcRollupSpecification for event:%x failed :%!STATUS!", source,
                     collections);
        }
        status = ProcessElements(bus, event, target, SmRead<USHORT>(spec, 14), SmReadRef(spec, 56));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCcElementSpecification for event:%x failed :%!STATUS!", source, status);
        }
    }
    m_NewEvent = nullptr;
    target->Release();
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(built, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventCompleted for event:%x failed :%x", source,
                     static_cast<unsigned>(status));
            *built = nullptr;
        }
    }
    populate->Release();
    return status;
}

NTSTATUS CreateSMEnhancer(ComponentContext *context, IObject **object)
{
    return CreateInitialized<SMEnhancer>(context, object);
}
