// The two-pass route: the legality check, the size pass and the write pass,
// each a walk of its own, for the callers that size and write apart.

#include "core/event_codec_internal.h"

namespace codec {

namespace {

// Fills field for one layout entry. skip: the flags leave it out. The
// status is that of a missing field data entry.
NTSTATUS SelectField(IEventBus *bus, const StoredValues &values, USHORT index, const FieldDescriptor &entry,
                     ULONG formatFlags, const OriginSource &origins, NTSTATUS missingStatus, SelectedField *field,
                     bool *skip)
{
    *skip = IsSkipped(entry, formatFlags);
    if (*skip) {
        return STATUS_SUCCESS;
    }
    FieldSource source;
    if (!values.Lookup(bus, index, entry.FieldId, &source)) {
        if (missingStatus == STATUS_BAD_CONFIGURATION) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for field id %d", static_cast<int>(entry.FieldId));
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for %d", static_cast<int>(entry.FieldId));
        }
        return missingStatus;
    }
    return SelectFieldWithData(bus, source, entry, origins, missingStatus, field);
}

// Counts a tag collection's tags through its enumeration.
NTSTATUS CountTags(ITagCollection *tags, ULONG *count)
{
    *count = 0;
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = tags->GetFirstTag(0, &context, &size, &tag);
    if (!NT_SUCCESS(status) && status != STATUS_NO_MORE_FILES && status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected error from GetFirstTag: %!STATUS!", status);
        return status;
    }
    while (status != STATUS_NO_MORE_FILES) {
        ++*count;
        size = sizeof(ULONG64);
        status = tags->GetNextTag(&context, &size, &tag);
        if (!NT_SUCCESS(status) && status != STATUS_NO_MORE_FILES && status != STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "unexpected error from GetNextTag: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Walks the layout, calling visit(field) for every entry the flags keep.
template <typename Visit>
NTSTATUS WalkFields(IEventBus *bus, IEvent *event, ULONG formatFlags, NTSTATUS missingStatus, Visit visit)
{
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    NTSTATUS status = bus->GetEventFieldData(event->GetEventId(), &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get event field data for %d: %!STATUS!",
                 static_cast<int>(event->GetEventId()), status);
        return status;
    }
    const OriginSource origins(event, formatFlags);
    const StoredValues values(bus, event, descriptor);
    const USHORT count = descriptor.GetFieldCount();
    for (USHORT i = 0; i < count; ++i) {
        FieldDescriptor entry;
        status = LayoutEntryAt(descriptor, i, &entry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        SelectedField field;
        bool skip = false;
        status = SelectField(bus, values, i, entry, formatFlags, origins, missingStatus, &field, &skip);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (skip) {
            continue;
        }
        status = visit(field);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

} // namespace codec

using namespace codec;

NTSTATUS ContainsOnlyLegalFields(IEventBus *bus, IEvent *event)
{
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    NTSTATUS status = bus->GetEventFieldData(event->GetEventId(), &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get event field data for %d: %!STATUS!",
                 static_cast<int>(event->GetEventId()), status);
        return status;
    }
    const USHORT count = descriptor.GetFieldCount();
    for (USHORT i = 0; i < count; ++i) {
        FieldDescriptor entry;
        status = LayoutEntryAt(descriptor, i, &entry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        USHORT type = 0;
        ULONG wireType = 0;
        if (!ReadFieldData(bus, entry.FieldId, &type, &wireType)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get FIELD_DATA for field id %d (event %d)",
                     static_cast<int>(entry.FieldId), static_cast<int>(event->GetEventId()));
            return STATUS_BAD_FIELD_TYPE;
        }
        const FieldKind kind = KindOf(type);
        if (!PbIsKnownWireType(wireType) || !WireTypeSuitsKind(kind, wireType)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad WireType for field: %d", static_cast<int>(entry.FieldId));
            return STATUS_PB_BAD_WIRE_TYPE;
        }
        if (kind == FieldKind::OtherCollection) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot serialize non-tag collections");
            return STATUS_BAD_FIELD_TYPE;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ComputeEventSerializedSize(IEventBus *bus, IEvent *event, ULONG formatFlags, ULONG *size)
{
    ULONG total = 0;
    const NTSTATUS status =
        WalkFields(bus, event, formatFlags, STATUS_FIELD_DATA_NOT_FOUND, [&](const SelectedField &field) {
            const ULONG tagSize = PbVarintSize(ULONG64{field.FieldNumber} << 3);
            if (field.Kind == FieldKind::TagCollection) {
                if (field.Stored == nullptr) {
                    if (IsOptional(field)) {
                        return STATUS_SUCCESS;
                    }
                    QV_TRACE(TRACE_LEVEL_ERROR, "Received NULL FieldContents");
                    return STATUS_INVALID_PARAMETER;
                }
                if (field.Value == nullptr) {
                    if (IsOptional(field)) {
                        return STATUS_SUCCESS;
                    }
                    QV_TRACE(TRACE_LEVEL_ERROR, "Received FieldContents which pointed to nullptr");
                    return STATUS_INVALID_PARAMETER;
                }
                ULONG tags = 0;
                NTSTATUS counted = CountTags(AsTagCollection(field.Value), &tags);
                if (NT_SUCCESS(counted)) {
                    counted = AddChecked(&total, ULONG64{tags} * (tagSize + sizeof(ULONG64)));
                }
                if (!NT_SUCCESS(counted)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!", counted);
                }
                return counted;
            }
            if (field.Value == nullptr) {
                if (!IsOptional(field)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Encountered missing non-optional field");
                    return STATUS_PB_MALFORMED;
                }
                if (field.Kind == FieldKind::Scalar && (formatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0) {
                    // MAX_VARINT_SIZE for optional field
                    const NTSTATUS added = AddChecked(&total, ULONG64{tagSize} + PB_MAX_VARINT64_BYTES);
                    if (!NT_SUCCESS(added)) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error adding tagsize to size: %!STATUS!", added);
                    }
                    return added;
                }
                return STATUS_SUCCESS;
            }
            if (field.Kind == FieldKind::Scalar && field.Width == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Field size is zero for field# %d", static_cast<int>(field.FieldId));
                return STATUS_PB_BAD_FIELD_SIZE;
            }
            ULONG64 encoded = 0;
            switch (field.WireType) {
            case PB_WIRE_VARINT: {
                ULONG64 value = 0;
                const NTSTATUS read = ScalarValue(field, &value);
                if (!NT_SUCCESS(read)) {
                    return read;
                }
                encoded = PbVarintSize(value);
                break;
            }
            case PB_WIRE_FIXED64:
                encoded = 8;
                break;
            case PB_WIRE_FIXED32:
                encoded = 4;
                break;
            case PB_WIRE_LENGTH_DELIMITED: {
                ULONG length = 0;
                const NTSTATUS sized = ValueLength(field, &length);
                if (!NT_SUCCESS(sized)) {
                    return sized;
                }
                encoded = ULONG64{PbVarintSize(length)} + length;
                break;
            }
            default:
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid wiretype: %d", static_cast<int>(field.WireType));
                return STATUS_UNSUCCESSFUL;
            }
            const NTSTATUS added = AddChecked(&total, tagSize + encoded);
            if (!NT_SUCCESS(added)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not add encoded field size to size: %!STATUS!", added);
            }
            return added;
        });
    if (NT_SUCCESS(status)) {
        *size = total;
    }
    return status;
}

NTSTATUS EventSerializeHelper(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG start,
                              ULONG formatFlags, ULONG *end)
{
    if (start > capacity) {
        return STATUS_INTEGER_OVERFLOW;
    }
    WriteCursor cursor{buffer, capacity, start};
    const NTSTATUS status =
        WalkFields(bus, event, formatFlags, STATUS_BAD_CONFIGURATION, [&](const SelectedField &field) {
            if (field.Kind == FieldKind::TagCollection) {
                if (field.Value == nullptr) {
                    // Absent, or a slot without a collection: nothing to write for
                    // an optional field, as the size pass counted nothing.
                    if (IsOptional(field)) {
                        return STATUS_SUCCESS;
                    }
                    return STATUS_INVALID_PARAMETER;
                }
                const NTSTATUS written = WriteTagCollection(field, &cursor);
                if (!NT_SUCCESS(written)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not serialize collection: %!STATUS!", written);
                }
                return written;
            }
            if (field.Value == nullptr) {
                return IsOptional(field) ? STATUS_SUCCESS : STATUS_PB_MALFORMED;
            }
            if (field.FieldId == FIELD_ID_ZERO_SUPPRESSED && IsOptional(field) && FirstBytesZero(field)) {
                return STATUS_SUCCESS;
            }
            NTSTATUS written = PutTag(&cursor, field.FieldNumber, field.WireType);
            if (!NT_SUCCESS(written)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not write tag: %!STATUS!", written);
                return written;
            }
            written = WriteValue(field, &cursor);
            if (!NT_SUCCESS(written)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not write field: %!STATUS!", written);
            }
            return written;
        });
    if (NT_SUCCESS(status)) {
        *end = cursor.Offset;
    }
    return status;
}
