// Events to and from their protobuf wire form: what the encoding routes
// share, the choice of route, and the plans a bus keeps.

#include "core/event_codec_internal.h"

#include <new>

namespace codec {

namespace {
const UNICODE_STRING kEmptyString{};
const SIZED_BUFFER kEmptyBuffer{};
} // namespace

// The selection once the entry's field data is known.
NTSTATUS SelectFieldWithData(IEventBus *bus, const FieldSource &source, const FieldDescriptor &entry,
                             const OriginSource &origins, NTSTATUS missingStatus, SelectedField *field)
{
    field->FieldId = entry.FieldId;
    field->FieldNumber = entry.WireTag;
    field->Flags = entry.Flags;
    field->Type = source.Type;
    field->WireType = source.WireType;
    field->Value = nullptr;
    field->Reference = 0;
    field->Width = 0;
    field->Kind = KindOf(field->Type);
    field->Stored = source.Stored;

    if (origins.Origins != nullptr && field->Stored != nullptr) {
        ULONG64 origin = 0;
        const bool scalarInline = field->Kind == FieldKind::Scalar &&
                                  (field->WireType == PB_WIRE_VARINT || field->WireType == PB_WIRE_FIXED32);
        if (!scalarInline && NT_SUCCESS(origins.Origins->GetFieldOrigin(entry.FieldId, &origin))) {
            const auto sequence = static_cast<ULONG>(origin);
            const auto sourceField = static_cast<USHORT>(origin >> 32);
            if (sequence != 0 && sourceField != 0 && sequence != origins.Sequence) {
                const USHORT ownId = entry.FieldId == sourceField ? 0 : entry.FieldId;
                field->Reference = static_cast<ULONG64>(sequence) << 32 | static_cast<ULONG64>(ownId) << 16 |
                                   sourceField;
                field->FieldId = FIELD_ID_FIELD_REFERENCE;
                field->FieldNumber = FIELD_ID_FIELD_REFERENCE;
                field->Flags = EVENT_FIELD_OPTIONAL;
                if (!ReadFieldData(bus, FIELD_ID_FIELD_REFERENCE, &field->Type, &field->WireType)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for field id %d",
                             static_cast<int>(FIELD_ID_FIELD_REFERENCE));
                    return missingStatus;
                }
                field->Kind = FieldKind::Scalar;
                field->Stored = &field->Reference;
                field->Value = &field->Reference;
                field->Width = sizeof(ULONG64);
                return STATUS_SUCCESS;
            }
        }
    }

    const bool optional = IsOptional(*field);
    switch (field->Kind) {
    case FieldKind::String: {
        const auto *stored = static_cast<const UNICODE_STRING *>(field->Stored);
        if (stored != nullptr && stored->Buffer != nullptr && stored->Length != 0) {
            field->Value = stored;
        } else if (stored != nullptr || !optional) {
            field->Value = &kEmptyString;
        }
        break;
    }
    case FieldKind::LargeString:
    case FieldKind::Buffer: {
        const auto *stored = static_cast<const SIZED_BUFFER *>(field->Stored);
        if (stored != nullptr && stored->Data != nullptr && stored->Size != 0) {
            field->Value = stored;
        } else if (stored != nullptr || !optional) {
            field->Value = &kEmptyBuffer;
        }
        break;
    }
    case FieldKind::TagCollection:
        // Value keeps the interface pointer the slot holds, as that type.
        if (field->Stored != nullptr) {
            field->Value = *static_cast<ITagCollection *const *>(field->Stored);
        }
        break;
    case FieldKind::ContextCollection:
        if (field->Stored != nullptr) {
            field->Value = *static_cast<IContextCollection *const *>(field->Stored);
        }
        break;
    case FieldKind::OtherCollection:
        break;
    case FieldKind::Custom:
        QV_TRACE(TRACE_LEVEL_ERROR, "Custom Fieldtype, not unicode: %d", static_cast<int>(field->Type));
        break;
    case FieldKind::Scalar:
        field->Value = field->Stored;
        field->Width = source.Width != 0 ? source.Width : bus->GetBaseFieldTypeSize(field->Type);
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteTagCollection(const SelectedField &field, WriteCursor *cursor)
{
    ITagCollection *tags = AsTagCollection(field.Value);
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = tags->GetFirstTag(0, &context, &size, &tag);
    while (NT_SUCCESS(status)) {
        NTSTATUS written = PutTag(cursor, field.FieldNumber, field.WireType);
        if (!NT_SUCCESS(written)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not write pb tag to buffer: %!STATUS!", written);
            return written;
        }
        written = Put(cursor, [tag](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed64(tag, out, room, n); });
        if (!NT_SUCCESS(written)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not write tag data to buffer: %!STATUS!", written);
            return written;
        }
        size = sizeof(ULONG64);
        status = tags->GetNextTag(&context, &size, &tag);
    }
    return status == STATUS_NO_MORE_FILES ? STATUS_SUCCESS : status;
}

NTSTATUS WriteValue(const SelectedField &field, WriteCursor *cursor)
{
    switch (field.WireType) {
    case PB_WIRE_VARINT:
    case PB_WIRE_FIXED64:
    case PB_WIRE_FIXED32: {
        if (field.Kind != FieldKind::Scalar) {
            return STATUS_PB_BAD_WIRE_TYPE;
        }
        ULONG64 value = 0;
        const NTSTATUS status = ScalarValue(field, &value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (field.WireType == PB_WIRE_VARINT) {
            return Put(cursor, [value](UCHAR *out, ULONG room, ULONG *n) { return WriteVarint64(value, out, room, n); });
        }
        if (field.WireType == PB_WIRE_FIXED64) {
            return Put(cursor, [value](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed64(value, out, room, n); });
        }
        return Put(cursor, [value](UCHAR *out, ULONG room, ULONG *n) {
            return WriteFixed32(static_cast<ULONG>(value), out, room, n);
        });
    }
    case PB_WIRE_LENGTH_DELIMITED:
        switch (field.Kind) {
        case FieldKind::String:
            return Put(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
                return WriteStringField(static_cast<PCUNICODE_STRING>(field.Value), out, room, n);
            });
        case FieldKind::LargeString: {
            const auto *text = static_cast<const SIZED_BUFFER *>(field.Value);
            return Put(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
                return WriteStringField(reinterpret_cast<PCWSTR>(text->Data), text->Size, out, room, n);
            });
        }
        case FieldKind::Buffer:
            return Put(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
                return WriteBytesField(static_cast<const SIZED_BUFFER *>(field.Value), out, room, n);
            });
        case FieldKind::ContextCollection:
            return Put(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
                return WriteContextCollectionField(AsContextCollection(field.Value), out, room, n);
            });
        case FieldKind::Scalar: {
            if (field.Width > sizeof(ULONG64)) {
                return STATUS_PB_BAD_FIELD_SIZE;
            }
            SIZED_BUFFER raw{field.Width, static_cast<PUCHAR>(const_cast<void *>(field.Value))};
            return Put(cursor, [&](UCHAR *out, ULONG room, ULONG *n) { return WriteBytesField(&raw, out, room, n); });
        }
        default:
            return STATUS_BAD_FIELD_TYPE;
        }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected WireType: %d", static_cast<int>(field.WireType));
        return STATUS_PB_BAD_WIRE_TYPE;
    }
}

void EncodeOnePass(IEventBus *bus, IEvent *event, ULONG formatFlags, UCHAR *buffer, ULONG capacity, OnePass *pass)
{
    // An event built on this bus holds the layout the bus gives for it, as
    // long as the bus has its manifest (which keeps the codec plans): no
    // need to ask the bus again.
    PopulateEvent *own = (formatFlags & EVENT_FORMAT_FIELD_REFERENCES) == 0 ? PopulateEvent::FromEvent(event) : nullptr;
    EventCodecPlans *plans = own != nullptr && own->GetBus() == bus ? bus->GetCodecPlans() : nullptr;
    const bool ownLayout = plans != nullptr && (own->GetDescriptor().GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0;
    if (ownLayout) {
        const EncodePlan *plan = EncodePlanFor(bus, plans, own);
        // SerializeEvent has tried the plan on a buffer already.
        if (plan != nullptr ? buffer == nullptr && SizeEventByPlan(*plan, own, formatFlags, pass)
                            : EncodeDirect(bus, own, own->GetDescriptor(), formatFlags, buffer, capacity, pass)) {
            return;
        }
    }
    EncodeWalk(bus, event, formatFlags, buffer, capacity, ownLayout, pass);
}

// SerializeEvent by the one pass: the size query, the slots' own encoding,
// the generic walk and their refusals.
[[gnu::noinline]] NTSTATUS SerializeByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity,
                                           ULONG formatFlags, ULONG *length, ULONG *size)
{
    OnePass pass;
    EncodeOnePass(bus, event, formatFlags, buffer, capacity, &pass);
    if (!NT_SUCCESS(pass.Legality)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received non-success from ContainsOnlyLegalFields: %!STATUS!", pass.Legality);
        return pass.Legality;
    }
    if (!NT_SUCCESS(pass.Sizing)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate Serialized Size: %!STATUS!", pass.Sizing);
        return pass.Sizing;
    }
    if (size != nullptr) {
        *size = pass.Size;
    }
    if (capacity < pass.Size) {
        *length = pass.Size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (pass.Size == 0) {
        *length = 0;
        return STATUS_SUCCESS;
    }
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer holds the whole computed size, so every field was written.
    *length = pass.Written;
    return STATUS_SUCCESS;
}

} // namespace codec

using namespace codec;

void FreeDecodePlan(DecodePlan *plan)
{
    if (plan != nullptr) {
        ExFreePoolWithTag(plan, QV_TAG_PB_DECODE_PLAN);
    }
}

void FreeEncodePlan(EncodePlan *plan)
{
    if (plan != nullptr) {
        ExFreePoolWithTag(plan, QV_TAG_PB_ENCODE_PLAN);
    }
}

NTSTATUS SerializeEvent(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags, ULONG *length)
{
    if (bus == nullptr || event == nullptr || length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return buffer != nullptr ? SerializeWithPlan(bus, event, buffer, capacity, formatFlags, length)
                             : SerializeByPass(bus, event, buffer, capacity, formatFlags, length, nullptr);
}

NTSTATUS SerializeEventSized(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                             ULONG *length, ULONG *size)
{
    if (bus == nullptr || event == nullptr || length == nullptr || size == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *size = 0;
    if (buffer == nullptr) {
        return SerializeByPass(bus, event, buffer, capacity, formatFlags, length, size);
    }
    // The length is left as SerializeEvent leaves it when it gives none.
    SIZED_LENGTH result{*length, 0};
    const NTSTATUS status = SerializeWithPlanSized(bus, event, buffer, capacity, formatFlags, &result);
    *length = result.Length;
    *size = result.Size;
    return status;
}

// ---- Codec plans -----------------------------------------------------------------

namespace {

template <typename Plan>
std::atomic<Plan *> *AllocatePlanSlots(ULONG capacity, ULONG poolTag)
{
    auto *slots = static_cast<std::atomic<Plan *> *>(
        ExAllocatePoolWithTag(0, size_t{capacity} * sizeof(std::atomic<Plan *>), poolTag));
    if (slots != nullptr) {
        for (ULONG i = 0; i < capacity; ++i) {
            new (&slots[i]) std::atomic<Plan *>(nullptr);
        }
    }
    return slots;
}

template <typename Plan, typename Free>
const Plan *PublishPlan(std::atomic<Plan *> *slots, ULONG mask, Plan *plan, Free free)
{
    if (slots == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0, at = PlanHash(plan->EventId); i <= mask; ++i, ++at) {
        std::atomic<Plan *> &slot = slots[at & mask];
        Plan *kept = nullptr;
        if (slot.compare_exchange_strong(kept, plan, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return plan;
        }
        if (kept->EventId == plan->EventId) {
            free(plan);
            return kept;
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS EventCodecPlans::Initialize(ULONG eventCount)
{
    Reset();
    // Twice the events, so a probe stays short.
    ULONG capacity = 16;
    while (capacity < eventCount * 2 && capacity < (1u << 20)) {
        capacity *= 2;
    }
    auto *slots = AllocatePlanSlots<DecodePlan>(capacity, QV_TAG_PB_DECODE_PLAN);
    auto *encodeSlots = AllocatePlanSlots<EncodePlan>(capacity, QV_TAG_PB_ENCODE_PLAN);
    if (slots == nullptr || encodeSlots == nullptr) {
        if (slots != nullptr) {
            ExFreePoolWithTag(slots, QV_TAG_PB_DECODE_PLAN);
        }
        if (encodeSlots != nullptr) {
            ExFreePoolWithTag(encodeSlots, QV_TAG_PB_ENCODE_PLAN);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate the codec plans: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Slots = slots;
    m_EncodeSlots = encodeSlots;
    m_Mask = capacity - 1;
    return STATUS_SUCCESS;
}

void EventCodecPlans::Reset()
{
    if (m_Slots == nullptr) {
        return;
    }
    for (ULONG i = 0; i <= m_Mask; ++i) {
        FreeDecodePlan(m_Slots[i].load(std::memory_order_acquire));
        FreeEncodePlan(m_EncodeSlots[i].load(std::memory_order_acquire));
    }
    ExFreePoolWithTag(m_Slots, QV_TAG_PB_DECODE_PLAN);
    ExFreePoolWithTag(m_EncodeSlots, QV_TAG_PB_ENCODE_PLAN);
    m_Slots = nullptr;
    m_EncodeSlots = nullptr;
    m_Mask = 0;
}

const DecodePlan *EventCodecPlans::Publish(DecodePlan *plan)
{
    return PublishPlan(m_Slots, m_Mask, plan, FreeDecodePlan);
}

const EncodePlan *EventCodecPlans::PublishEncode(EncodePlan *plan)
{
    return PublishPlan(m_EncodeSlots, m_Mask, plan, FreeEncodePlan);
}
