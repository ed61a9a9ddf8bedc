// The generic walk: SerializeEvent's one pass over the layout the bus gives,
// for any event, with the short ways for the fields most events carry.

#include "core/event_codec_internal.h"

#include <typeinfo>

namespace codec {

namespace {

// A scalar of 1, 2, 4 or 8 bytes, widened; false for any other width.
inline bool LoadScalar(const void *stored, ULONG width, ULONG64 *value)
{
    switch (width) {
    case 1:
        *value = *static_cast<const UCHAR *>(stored);
        return true;
    case 2: {
        USHORT v;
        memcpy(&v, stored, sizeof(v));
        *value = v;
        return true;
    }
    case 4: {
        ULONG v;
        memcpy(&v, stored, sizeof(v));
        *value = v;
        return true;
    }
    case 8:
        memcpy(value, stored, sizeof(*value));
        return true;
    default:
        return false;
    }
}

// Tag and scalar at the cursor; the caller has checked the room.
inline void PutScalarAt(WriteCursor *cursor, ULONG64 tag, ULONG wireType, ULONG64 value)
{
    UCHAR *out = cursor->Buffer + cursor->Offset;
    out += PbEncodeVarint(tag, out);
    if (wireType == PB_WIRE_VARINT) {
        out += PbEncodeVarint(value, out);
    } else if (wireType == PB_WIRE_FIXED64) {
        memcpy(out, &value, 8);
        out += 8;
    } else {
        const auto value32 = static_cast<ULONG>(value);
        memcpy(out, &value32, 4);
        out += 4;
    }
    cursor->Offset = static_cast<ULONG>(out - cursor->Buffer);
}

// ASCII text straight into place, a byte per unit. False, with nothing
// counted, when it does not fit or is not ASCII: the generic walk then
// overwrites what was narrowed.
inline bool PutAsciiAt(WriteCursor *cursor, ULONG64 tag, ULONG tagSize, const WCHAR *text, ULONG units, ULONG room,
                       ULONG *total)
{
    const ULONG prefix = PbVarintSize(units);
    const ULONG64 size = ULONG64{tagSize} + prefix + units;
    if (room < size || ULONG64{*total} + size > 0xFFFFFFFFull) {
        return false;
    }
    UCHAR *out = cursor->Buffer + cursor->Offset;
    if (!PbNarrowAscii(text, units, out + tagSize + prefix)) {
        return false;
    }
    PbEncodeVarint(tag, out);
    PbEncodeVarint(units, out + tagSize);
    cursor->Offset += static_cast<ULONG>(size);
    *total += static_cast<ULONG>(size);
    return true;
}

// A length-delimited field counted into *total and, while writing and the
// room allows, written; false when the total would overflow.
inline bool AddBytesField(WriteCursor *cursor, ULONG64 tag, ULONG tagSize, const void *data, ULONG length, ULONG room,
                          bool *writing, ULONG *total)
{
    const ULONG prefix = PbVarintSize(length);
    const ULONG64 size = ULONG64{tagSize} + prefix + length;
    if (ULONG64{*total} + size > 0xFFFFFFFFull) {
        return false;
    }
    *total += static_cast<ULONG>(size);
    if (!*writing) {
        return true;
    }
    if (room < size) {
        *writing = false;
        return true;
    }
    UCHAR *out = cursor->Buffer + cursor->Offset;
    out += PbEncodeVarint(tag, out);
    out += PbEncodeVarint(length, out);
    memcpy(out, data, length);
    cursor->Offset += static_cast<ULONG>(size);
    return true;
}

// The encoded size of a present non-collection value (without its tag);
// scalar gets a varint's value.
NTSTATUS EncodedValueSize(const SelectedField &field, ULONG64 *encoded, ULONG64 *scalar)
{
    switch (field.WireType) {
    case PB_WIRE_VARINT: {
        const NTSTATUS read = ScalarValue(field, scalar);
        if (!NT_SUCCESS(read)) {
            return read;
        }
        *encoded = PbVarintSize(*scalar);
        return STATUS_SUCCESS;
    }
    case PB_WIRE_FIXED64:
        *encoded = 8;
        return STATUS_SUCCESS;
    case PB_WIRE_FIXED32:
        *encoded = 4;
        return STATUS_SUCCESS;
    case PB_WIRE_LENGTH_DELIMITED: {
        ULONG length = 0;
        const NTSTATUS sized = ValueLength(field, &length);
        if (!NT_SUCCESS(sized)) {
            return sized;
        }
        *encoded = ULONG64{PbVarintSize(length)} + length;
        return STATUS_SUCCESS;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid wiretype: %d", static_cast<int>(field.WireType));
        return STATUS_UNSUCCESSFUL;
    }
}

// The short way for the fields most events carry: a set scalar of wire
// type 0, 1 or 5, a set non-empty string written as ASCII, a set non-empty
// buffer, whose field data and base size came with the slot. Gives false,
// having changed nothing the generic walk looks at, for anything else.
bool EncodeSetField(const FieldDescriptor &entry, const FieldSource &source, ULONG formatFlags, const OnePass &pass,
                    WriteCursor *cursor, bool *writing, ULONG *total)
{
    const ULONG wireType = source.WireType;
    const FieldKind kind = KindOf(source.Type);
    const ULONG tagSize = PbVarintSize(ULONG64{entry.WireTag} << 3);
    const ULONG64 tag = ULONG64{entry.WireTag} << 3 | wireType;
    const ULONG room = cursor->Capacity - cursor->Offset;
    switch (kind) {
    case FieldKind::Scalar: {
        if (wireType == PB_WIRE_LENGTH_DELIMITED || !PbIsKnownWireType(wireType)) {
            return false;
        }
        if (!NT_SUCCESS(pass.Sizing) || IsSkipped(entry, formatFlags)) {
            return true; // legal, and nothing more to do
        }
        ULONG64 value = 0;
        if (!LoadScalar(source.Stored, source.Width, &value)) {
            return false;
        }
        const ULONG encoded = wireType == PB_WIRE_VARINT ? PbVarintSize(value) : wireType == PB_WIRE_FIXED64 ? 8 : 4;
        if (ULONG64{*total} + tagSize + encoded > 0xFFFFFFFFull) {
            return false;
        }
        *total += tagSize + encoded;
        if (!*writing) {
            return true;
        }
        if (room < tagSize + encoded) {
            *writing = false;
            return true;
        }
        if (entry.FieldId == FIELD_ID_ZERO_SUPPRESSED && (entry.Flags & EVENT_FIELD_OPTIONAL) != 0 && value == 0) {
            return true;
        }
        PutScalarAt(cursor, tag, wireType, value);
        return true;
    }
    case FieldKind::String: {
        const auto *text = static_cast<const UNICODE_STRING *>(source.Stored);
        if (wireType != PB_WIRE_LENGTH_DELIMITED || text->Buffer == nullptr || text->Length == 0) {
            return false;
        }
        if (!NT_SUCCESS(pass.Sizing) || IsSkipped(entry, formatFlags)) {
            return true;
        }
        return *writing && PutAsciiAt(cursor, tag, tagSize, text->Buffer, text->Length / sizeof(WCHAR), room, total);
    }
    case FieldKind::Buffer: {
        const auto *bytes = static_cast<const SIZED_BUFFER *>(source.Stored);
        if (wireType != PB_WIRE_LENGTH_DELIMITED || bytes->Data == nullptr || bytes->Size == 0) {
            return false;
        }
        if (!NT_SUCCESS(pass.Sizing) || IsSkipped(entry, formatFlags)) {
            return true;
        }
        return AddBytesField(cursor, tag, tagSize, bytes->Data, bytes->Size, room, writing, total);
    }
    default:
        return false;
    }
}

// A tag collection read in one call rather than walked tag by tag: sized,
// and written whole while the buffer has room for all of it. Gives false,
// having changed nothing, for a collection too large for the stack.
bool EncodeTagsAtOnce(ITagCollection *tags, const SelectedField &field, ULONG tagSize, OnePass *pass,
                      WriteCursor *cursor, bool *writing, ULONG *total)
{
    constexpr ULONG kStackTags = 64;
    ULONG64 values[kStackTags];
    ULONG count = 0;
    const NTSTATUS status = tags->GetTags(values, kStackTags, &count);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        return false;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!", status);
        pass->Sizing = status;
        return true;
    }
    const ULONG64 size = ULONG64{count} * (tagSize + sizeof(ULONG64));
    if (!NT_SUCCESS(AddChecked(total, size))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        pass->Sizing = STATUS_INTEGER_OVERFLOW;
        return true;
    }
    if (!*writing || count == 0) {
        return true;
    }
    if (cursor->Capacity - cursor->Offset < size) {
        *writing = false;
        return true;
    }
    UCHAR tag[PB_MAX_VARINT64_BYTES];
    PbEncodeVarint(ULONG64{field.FieldNumber} << 3 | (field.WireType & 7), tag);
    UCHAR *out = cursor->Buffer + cursor->Offset;
    for (ULONG i = 0; i < count; ++i) {
        memcpy(out, tag, tagSize);
        memcpy(out + tagSize, &values[i], sizeof(ULONG64));
        out += tagSize + sizeof(ULONG64);
    }
    cursor->Offset += static_cast<ULONG>(size);
    return true;
}

// The shortest way, for an event whose slots came from this bus, with short
// layout entries and no field references: a set field that is kept, a
// scalar of wire type 0, 1 or 5, a non-empty ASCII string, a non-empty
// buffer or a tag collection, sized and written straight from its slot.
// Gives false, having changed nothing, for anything else, which the generic
// walk then takes (legality, skipping and failures included).
[[gnu::always_inline]] inline bool EncodeSlot(PopulateEvent *populate, const EventTypeDescriptor &descriptor,
                                              USHORT index, USHORT skipped, OnePass *pass, WriteCursor *cursor,
                                              bool *writing, ULONG *total)
{
    USHORT fieldId;
    USHORT wireTag;
    USHORT flags;
    descriptor.GetFieldEntryAt(index, &fieldId, &wireTag, &flags);
    if ((flags & skipped) != 0) {
        return false;
    }
    const POPULATE_FIELD_SLOT *slot = populate->GetSlotAt(index, fieldId);
    if (slot == nullptr) {
        return false;
    }
    const USHORT type = slot->FieldType;
    const ULONG wireType = slot->WireType;
    const ULONG tagSize = PbVarintSize(ULONG64{wireTag} << 3);
    const ULONG64 tag = ULONG64{wireTag} << 3 | wireType;
    const ULONG room = cursor->Capacity - cursor->Offset;
    constexpr USHORT kNotScalar = FIELD_TYPE_BY_REFERENCE | FIELD_TYPE_BUFFER | FIELD_TYPE_STRING |
                                  FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION;
    if ((type & kNotScalar) == 0) {
        ULONG64 value = 0;
        if (!LoadScalar(slot->Value.Scalar, slot->Size, &value)) {
            return false;
        }
        ULONG encoded;
        if (wireType == PB_WIRE_VARINT) {
            encoded = PbVarintSize(value);
        } else if (wireType == PB_WIRE_FIXED64) {
            encoded = 8;
        } else if (wireType == PB_WIRE_FIXED32) {
            encoded = 4;
        } else {
            return false;
        }
        const ULONG size = tagSize + encoded;
        if (ULONG64{*total} + size > 0xFFFFFFFFull) {
            return false;
        }
        *total += size;
        if (!*writing) {
            return true;
        }
        if (room < size) {
            *writing = false;
            return true;
        }
        if (fieldId == FIELD_ID_ZERO_SUPPRESSED && (flags & EVENT_FIELD_OPTIONAL) != 0 && value == 0) {
            return true;
        }
        PutScalarAt(cursor, tag, wireType, value);
        return true;
    }
    if (type == FIELD_TYPE_TAG_COLLECTION) {
        if (wireType != PB_WIRE_FIXED64 || slot->Value.Tags == nullptr) {
            return false;
        }
        SelectedField field{};
        field.FieldNumber = wireTag;
        field.WireType = wireType;
        return EncodeTagsAtOnce(slot->Value.Tags, field, tagSize, pass, cursor, writing, total);
    }
    if (wireType != PB_WIRE_LENGTH_DELIMITED || type == FIELD_TYPE_LARGE_STRING) {
        return false;
    }
    if ((type & FIELD_TYPE_STRING) != 0) {
        const UNICODE_STRING &text = slot->Value.String;
        if (text.Buffer == nullptr || text.Length == 0 || !*writing) {
            return false;
        }
        return PutAsciiAt(cursor, tag, tagSize, text.Buffer, text.Length / sizeof(WCHAR), room, total);
    }
    if ((type & FIELD_TYPE_BUFFER) != 0) {
        const SIZED_BUFFER &bytes = slot->Value.Buffer;
        if (bytes.Data == nullptr || bytes.Size == 0) {
            return false;
        }
        return AddBytesField(cursor, tag, tagSize, bytes.Data, bytes.Size, room, writing, total);
    }
    return false;
}

// A selected tag collection: at once when its own encoder can, else tag by
// tag. A missing one counts nothing; a missing required one fails the size.
[[gnu::always_inline]] inline void EncodeTagField(const SelectedField &field, ULONG tagSize, OnePass *pass,
                                                  WriteCursor *cursor, bool *writing, ULONG *total)
{
    if (field.Value == nullptr) {
        if (!IsOptional(field)) {
            QV_TRACE(TRACE_LEVEL_ERROR, field.Stored == nullptr ? "Received NULL FieldContents"
                                                                : "Received FieldContents which pointed to nullptr");
            pass->Sizing = STATUS_INVALID_PARAMETER;
        }
        return;
    }
    ITagCollection *tags = AsTagCollection(field.Value);
    if (EncodeTagsAtOnce(tags, field, tagSize, pass, cursor, writing, total)) {
        return;
    }
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = tags->GetFirstTag(0, &context, &size, &tag);
    while (status != STATUS_NO_MORE_FILES) {
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!", status);
            pass->Sizing = status;
            break;
        }
        if (!NT_SUCCESS(AddChecked(total, tagSize + sizeof(ULONG64)))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!",
                     STATUS_INTEGER_OVERFLOW);
            pass->Sizing = STATUS_INTEGER_OVERFLOW;
            break;
        }
        if (*writing && cursor->Capacity - cursor->Offset >= tagSize + sizeof(ULONG64)) {
            PutTag(cursor, field.FieldNumber, field.WireType);
            Put(cursor, [tag](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed64(tag, out, room, n); });
        } else {
            *writing = false;
        }
        size = sizeof(ULONG64);
        status = tags->GetNextTag(&context, &size, &tag);
    }
}

// Any other selected field: its size counted, then, while the buffer has
// room, its bytes. A missing optional scalar reserves room for its largest
// form unless the format says not to.
[[gnu::always_inline]] inline void EncodeSelectedField(const SelectedField &field, ULONG formatFlags, ULONG tagSize,
                                                       OnePass *pass, WriteCursor *cursor, bool *writing, ULONG *total)
{
    if (field.Value == nullptr) {
        if (!IsOptional(field)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Encountered missing non-optional field");
            pass->Sizing = STATUS_PB_MALFORMED;
        } else if (field.Kind == FieldKind::Scalar && (formatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0) {
            if (!NT_SUCCESS(AddChecked(total, ULONG64{tagSize} + PB_MAX_VARINT64_BYTES))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error adding tagsize to size: %!STATUS!",
                         STATUS_INTEGER_OVERFLOW);
                pass->Sizing = STATUS_INTEGER_OVERFLOW;
            }
        }
        return;
    }
    if (field.Kind == FieldKind::Scalar && field.Width == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Field size is zero for field# %d", static_cast<int>(field.FieldId));
        pass->Sizing = STATUS_PB_BAD_FIELD_SIZE;
        return;
    }
    ULONG64 encoded = 0;
    ULONG64 scalar = 0;
    NTSTATUS status = EncodedValueSize(field, &encoded, &scalar);
    if (NT_SUCCESS(status)) {
        status = AddChecked(total, tagSize + encoded);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not add encoded field size to size: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        pass->Sizing = status;
        return;
    }
    if (!*writing) {
        return;
    }
    if (cursor->Capacity - cursor->Offset < tagSize + encoded) {
        *writing = false;
        return;
    }
    if (field.FieldId == FIELD_ID_ZERO_SUPPRESSED && IsOptional(field) && FirstBytesZero(field)) {
        return;
    }
    // The room is checked: tags and numbers go straight in.
    UCHAR *out = cursor->Buffer + cursor->Offset;
    cursor->Offset += PbEncodeVarint(ULONG64{field.FieldNumber} << 3 | field.WireType, out);
    if (field.WireType == PB_WIRE_VARINT) {
        cursor->Offset += PbEncodeVarint(scalar, cursor->Buffer + cursor->Offset);
        return;
    }
    status = WriteValue(field, cursor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not write field: %!STATUS!", status);
        pass->Sizing = status;
    }
}

} // namespace

// The walk over the layout the bus gives, for every event the direct pass
// did not take; ownLayout: it was tried on the event's own layout.
[[gnu::noinline]] void EncodeWalk(IEventBus *bus, IEvent *event, ULONG formatFlags, UCHAR *buffer, ULONG capacity,
                                  bool ownLayout, OnePass *pass)
{
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    NTSTATUS status = bus->GetEventFieldData(event->GetEventId(), &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get event field data for %d: %!STATUS!",
                 static_cast<int>(event->GetEventId()), status);
        pass->Legality = status;
        return;
    }
    const OriginSource origins(event, formatFlags);
    const StoredValues values(bus, event, descriptor);
    WriteCursor cursor{buffer, buffer == nullptr ? 0 : capacity, 0};
    bool writing = buffer != nullptr;
    ULONG total = 0;
    const USHORT count = descriptor.GetFieldCount();
    PopulateEvent *direct = origins.Origins == nullptr && (descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0
                                ? values.Direct()
                                : nullptr;
    if (direct != nullptr && !ownLayout && EncodeDirect(bus, direct, descriptor, formatFlags, buffer, capacity, pass)) {
        return;
    }
    const USHORT skipped = SkippedFlags(formatFlags);
    for (USHORT i = 0; i < count; ++i) {
        // After a size failure only the generic walk's legality checks remain.
        if (direct != nullptr && NT_SUCCESS(pass->Sizing) &&
            EncodeSlot(direct, descriptor, i, skipped, pass, &cursor, &writing, &total)) {
            continue;
        }
        FieldDescriptor entry;
        status = LayoutEntryAt(descriptor, i, &entry);
        if (!NT_SUCCESS(status)) {
            pass->Legality = status;
            return;
        }
        FieldSource source;
        if (!values.Lookup(bus, i, entry.FieldId, &source)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get FIELD_DATA for field id %d (event %d)",
                     static_cast<int>(entry.FieldId), static_cast<int>(event->GetEventId()));
            pass->Legality = STATUS_BAD_FIELD_TYPE;
            return;
        }
        if (source.Width != 0 && origins.Origins == nullptr &&
            EncodeSetField(entry, source, formatFlags, *pass, &cursor, &writing, &total)) {
            continue;
        }
        const FieldKind kind = KindOf(source.Type);
        const ULONG wireType = source.WireType;
        if (!PbIsKnownWireType(wireType) || !WireTypeSuitsKind(kind, wireType)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad WireType for field: %d", static_cast<int>(entry.FieldId));
            pass->Legality = STATUS_PB_BAD_WIRE_TYPE;
            return;
        }
        if (kind == FieldKind::OtherCollection) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot serialize non-tag collections");
            pass->Legality = STATUS_BAD_FIELD_TYPE;
            return;
        }
        // After a size failure only the legality of the rest is looked at.
        if (!NT_SUCCESS(pass->Sizing) || IsSkipped(entry, formatFlags)) {
            continue;
        }
        SelectedField field;
        status = SelectFieldWithData(bus, source, entry, origins, STATUS_FIELD_DATA_NOT_FOUND, &field);
        if (!NT_SUCCESS(status)) {
            pass->Sizing = status;
            continue;
        }
        const ULONG tagSize = PbVarintSize(ULONG64{field.FieldNumber} << 3);
        if (field.Kind == FieldKind::TagCollection) {
            EncodeTagField(field, tagSize, pass, &cursor, &writing, &total);
        } else {
            EncodeSelectedField(field, formatFlags, tagSize, pass, &cursor, &writing, &total);
        }
    }
    pass->Size = total;
    pass->Written = cursor.Offset;
}

} // namespace codec
