// Events to and from their protobuf wire form.

#include "core/event_codec.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/planned_event.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/tag_set.h"
#include "core/wire/protobuf.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

enum class FieldKind {
    Scalar,
    String,        // UNICODE_STRING
    LargeString,   // SIZED_BUFFER of UTF-16 text
    Buffer,        // SIZED_BUFFER
    TagCollection, // ITagCollection *
    OtherCollection,
    ContextCollection, // IContextCollection *
    Custom,
};

// Asked of every field on every pass: kept in place.
[[gnu::always_inline]] inline FieldKind KindOf(USHORT type)
{
    if (type == FIELD_TYPE_LARGE_STRING) {
        return FieldKind::LargeString;
    }
    if ((type & FIELD_TYPE_STRING) != 0) {
        return FieldKind::String;
    }
    if ((type & FIELD_TYPE_BUFFER) != 0) {
        return FieldKind::Buffer;
    }
    if ((type & FIELD_TYPE_COLLECTION) != 0) {
        return type == FIELD_TYPE_TAG_COLLECTION ? FieldKind::TagCollection : FieldKind::OtherCollection;
    }
    if ((type & FIELD_TYPE_CONTEXT_COLLECTION) != 0) {
        return FieldKind::ContextCollection;
    }
    return (type & FIELD_TYPE_BY_REFERENCE) != 0 ? FieldKind::Custom : FieldKind::Scalar;
}

// Reads a manifest field entry, which may lie unaligned in its blob.
bool ReadFieldData(IEventBus *bus, USHORT fieldId, USHORT *type, ULONG *wireType)
{
    const MANIFEST_FIELD_ENTRY *entry = bus->GetFieldData(fieldId);
    if (entry == nullptr) {
        return false;
    }
    MANIFEST_FIELD_ENTRY copy;
    memcpy(&copy, entry, sizeof(copy));
    *type = copy.Type;
    *wireType = copy.WireType;
    return true;
}

// Wire types that carry a kind's value: a by-reference value read as a
// scalar would put its pointer on the wire.
bool WireTypeSuitsKind(FieldKind kind, ULONG wireType)
{
    switch (kind) {
    case FieldKind::Scalar:
    case FieldKind::Custom: // never written
        return true;
    case FieldKind::TagCollection:
        return wireType == PB_WIRE_FIXED64;
    default:
        return wireType == PB_WIRE_LENGTH_DELIMITED;
    }
}

inline NTSTATUS AddChecked(ULONG *sum, ULONG64 addend)
{
    if (*sum + addend > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    *sum = static_cast<ULONG>(*sum + addend);
    return STATUS_SUCCESS;
}

// ---- Field selection -------------------------------------------------------------

const UNICODE_STRING kEmptyString{};
const SIZED_BUFFER kEmptyBuffer{};

// One layout entry as the size and write passes see it.
struct SelectedField {
    USHORT FieldId;
    ULONG FieldNumber;
    USHORT Flags;
    USHORT Type;
    ULONG WireType;
    FieldKind Kind;
    const void *Stored; // the event's stored value, null when not set
    const void *Value;  // after value selection, null when absent
    ULONG64 Reference;  // the value of a field reference
    ULONG Width;        // scalar bytes
};

bool IsOptional(const SelectedField &field) { return (field.Flags & EVENT_FIELD_OPTIONAL) != 0; }

// Origins of an event's fields, for field references.
struct OriginSource {
    IEventFieldOrigin *Origins = nullptr;
    ULONG Sequence = 0;

    OriginSource(IEvent *event, ULONG formatFlags)
    {
        if ((formatFlags & EVENT_FORMAT_FIELD_REFERENCES) == 0) {
            return;
        }
        void *origins = nullptr;
        void *lineage = nullptr;
        if (!NT_SUCCESS(event->QueryInterface(IID_IEventFieldOrigin, &origins))) {
            return;
        }
        if (!NT_SUCCESS(event->QueryInterface(IID_IEventLineage, &lineage))) {
            static_cast<IEventFieldOrigin *>(origins)->Release();
            return;
        }
        Origins = static_cast<IEventFieldOrigin *>(origins);
        Sequence = static_cast<IEventLineage *>(lineage)->GetSequence();
        static_cast<IEventLineage *>(lineage)->Release();
    }
    ~OriginSource() { ReleaseInterface(Origins); }
    OriginSource(const OriginSource &) = delete;
    OriginSource &operator=(const OriginSource &) = delete;
};

// A layout entry's field data and stored value.
struct FieldSource {
    USHORT Type;
    ULONG WireType;
    const void *Stored; // null when not set
    ULONG Width;        // base size of the type; 0 until asked
};

// The event's fields by layout position. A PopulateEvent built on the same
// layout keeps each field in the slot of its entry, so the value is read
// there without a search or a virtual call; built on the same bus, the slot
// also holds the manifest entry and base size that bus gives (a bus's
// manifest is fixed for its life), so a set field needs no questions to it.
class StoredValues {
public:
    StoredValues(IEventBus *bus, IEvent *event, const EventTypeDescriptor &layout) : m_Event(event)
    {
        PopulateEvent *populate = PopulateEvent::FromEvent(event);
        if (populate != nullptr && SameLayout(populate->GetDescriptor(), layout)) {
            m_Populate = populate;
            m_SameBus = populate->GetBus() == bus;
        }
    }

    // False when the bus has no field data for the field.
    bool Lookup(IEventBus *bus, USHORT index, USHORT fieldId, FieldSource *source) const
    {
        source->Width = 0;
        if (m_Populate != nullptr) {
            const POPULATE_FIELD_SLOT *slot = m_Populate->GetSlotAt(index, fieldId);
            source->Stored = slot == nullptr ? nullptr : &slot->Value;
            if (slot != nullptr && m_SameBus) {
                source->Type = slot->FieldType;
                source->WireType = slot->WireType;
                source->Width = slot->Size;
                return true;
            }
        } else {
            source->Stored = m_Event->GetFieldData(fieldId);
        }
        return ReadFieldData(bus, fieldId, &source->Type, &source->WireType);
    }

    // The event when its slots hold every set field with its field data
    // from this bus, else null.
    PopulateEvent *Direct() const { return m_SameBus ? m_Populate : nullptr; }

private:
    static bool SameLayout(const EventTypeDescriptor &a, const EventTypeDescriptor &b)
    {
        return a.OwnFields == b.OwnFields && a.OwnFieldCount == b.OwnFieldCount && a.CommonFields == b.CommonFields &&
               a.CommonFieldCount == b.CommonFieldCount && a.Flags == b.Flags;
    }

    IEvent *m_Event;
    PopulateEvent *m_Populate = nullptr;
    bool m_SameBus = false;
};

// The layout entry at an index. Wide entries go through the checked read,
// which refuses an index table index past the table.
inline NTSTATUS LayoutEntryAt(const EventTypeDescriptor &descriptor, USHORT index, FieldDescriptor *entry)
{
    if ((descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0) {
        return descriptor.GetFieldDescriptorAt(index, entry);
    }
    descriptor.GetFieldEntryAt(index, &entry->FieldId, &entry->WireTag, &entry->Flags);
    entry->Requirement = 0;
    return STATUS_SUCCESS;
}

bool IsSkipped(const FieldDescriptor &entry, ULONG formatFlags)
{
    return ((entry.Flags & EVENT_FIELD_ON_REQUEST) != 0 && (formatFlags & EVENT_FORMAT_INCLUDE_ON_REQUEST) == 0) ||
           ((entry.Flags & EVENT_FIELD_DROPPABLE) != 0 && (formatFlags & EVENT_FORMAT_DROP_DROPPABLE) != 0);
}

NTSTATUS SelectFieldWithData(IEventBus *bus, const FieldSource &source, const FieldDescriptor &entry,
                             const OriginSource &origins, NTSTATUS missingStatus, SelectedField *field);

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

// The scalar zero-extended from its width.
NTSTATUS ScalarValue(const SelectedField &field, ULONG64 *value)
{
    // One load of the width: a copy of a variable width stalls the read behind it.
    switch (field.Width) {
    case 1:
        *value = *static_cast<const UCHAR *>(field.Value);
        return STATUS_SUCCESS;
    case 2: {
        USHORT v;
        memcpy(&v, field.Value, sizeof(v));
        *value = v;
        return STATUS_SUCCESS;
    }
    case 4: {
        ULONG v;
        memcpy(&v, field.Value, sizeof(v));
        *value = v;
        return STATUS_SUCCESS;
    }
    case 8:
        memcpy(value, field.Value, sizeof(*value));
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Encountered bad fieldSize 0x%08Ix", static_cast<size_t>(field.Width));
        return STATUS_PB_BAD_FIELD_SIZE;
    }
}

IContextCollection *AsContextCollection(const void *value)
{
    return static_cast<IContextCollection *>(const_cast<void *>(value));
}

ITagCollection *AsTagCollection(const void *value)
{
    return static_cast<ITagCollection *>(const_cast<void *>(value));
}

// The length of a length-delimited value.
NTSTATUS ValueLength(const SelectedField &field, ULONG *length)
{
    switch (field.Kind) {
    case FieldKind::String: {
        const auto *text = static_cast<const UNICODE_STRING *>(field.Value);
        const NTSTATUS status = PbUtf8Size(text->Buffer, text->Length, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received error from RtlUnicodeToUTF8N: %!STATUS!", status);
        }
        return status;
    }
    case FieldKind::LargeString: {
        const auto *text = static_cast<const SIZED_BUFFER *>(field.Value);
        const NTSTATUS status = PbUtf8Size(reinterpret_cast<PCWSTR>(text->Data), text->Size, length);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Received error from RtlUnicodeToUTF8N: %!STATUS!", status);
        }
        return status;
    }
    case FieldKind::Buffer:
        *length = static_cast<const SIZED_BUFFER *>(field.Value)->Size;
        return STATUS_SUCCESS;
    case FieldKind::ContextCollection: {
        const NTSTATUS status = AsContextCollection(field.Value)->Serialize(nullptr, 0, length);
        return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
    }
    case FieldKind::Scalar:
        if (field.Width == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Got 0 size for type %d", static_cast<int>(field.Type));
        }
        *length = field.Width;
        return STATUS_SUCCESS;
    default:
        return STATUS_BAD_FIELD_TYPE;
    }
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

// ---- Writing ---------------------------------------------------------------------

struct WriteCursor {
    UCHAR *Buffer;
    ULONG Capacity;
    ULONG Offset;
};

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

template <typename Writer>
NTSTATUS Put(WriteCursor *cursor, Writer writer)
{
    ULONG n = 0;
    const NTSTATUS status = writer(cursor->Buffer + cursor->Offset, cursor->Capacity - cursor->Offset, &n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (static_cast<ULONG64>(cursor->Offset) + n > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    cursor->Offset += n;
    return STATUS_SUCCESS;
}

NTSTATUS PutTag(WriteCursor *cursor, ULONG fieldNumber, ULONG wireType)
{
    return Put(cursor, [=](UCHAR *out, ULONG room, ULONG *n) { return WriteTag(fieldNumber, wireType, out, room, n); });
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

bool FirstBytesZero(const SelectedField &field)
{
    ULONG64 value = 0;
    return field.Kind == FieldKind::Scalar && NT_SUCCESS(ScalarValue(field, &value)) && value == 0;
}

// ---- Reading ---------------------------------------------------------------------

// One layout entry with its field data.
struct LayoutEntry {
    USHORT FieldId;
    USHORT WireTag;
    USHORT Flags;
    USHORT Type;
    ULONG WireType;
    ULONG Size;    // the type's base size
    LONG Position; // the entry's index when no earlier entry has its id, else -1
    POPULATE_FIELD_SLOT Prepared; // the decoded event's slot of the field, but for the value
    FieldKind Kind;               // KindOf(Type)
    UCHAR Op;                     // DECODE_OP_*: how the decoder reads a value of the entry's wire type
};

// The entries whose values the decoder reads before it looks further: a
// varint scalar and a string, most fields of an event.
enum : UCHAR {
    DECODE_OP_OTHER = 0,
    DECODE_OP_VARINT,
    DECODE_OP_TEXT,
};

// A tag read for a collection field, kept until the message's end: its
// collection is made once, from every tag at hand.
struct ReadTag {
    ULONG64 Tag;
    ULONG Entry;
};

} // namespace

struct DecodePlan {
    ULONG EventId;
    ULONG Count;
    // The event's layout as the bus gave it, which lives with the manifest
    // as the plan does: a message of a planned event needs no lookup of it.
    EventTypeDescriptor Descriptor;
    ULONG FirstCollection; // the first collection entry's index, Count when there is none
    // Direct indexes (entry + 1) of the first entries of small field numbers.
    UCHAR ByTag[64];
    LayoutEntry Entries[1]; // Count of them
};

void FreeDecodePlan(DecodePlan *plan)
{
    if (plan != nullptr) {
        ExFreePoolWithTag(plan, QV_TAG_PB_DECODE_PLAN);
    }
}

namespace {

// The event's plan from the layout and the bus's field data.
NTSTATUS BuildDecodePlan(IEventBus *bus, ULONG eventId, const EventTypeDescriptor &descriptor, DecodePlan **out)
{
    *out = nullptr;
    const USHORT count = descriptor.GetFieldCount();
    const size_t bytes = offsetof(DecodePlan, Entries) + size_t{count == 0 ? 1u : count} * sizeof(LayoutEntry);
    auto *plan = static_cast<DecodePlan *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_PB_DECODE_PLAN));
    if (plan == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate collectionList");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    plan->EventId = eventId;
    plan->Count = 0;
    plan->Descriptor = descriptor;
    plan->FirstCollection = count;
    std::memset(plan->ByTag, 0, sizeof(plan->ByTag));
    ULONG64 seen = 0;
    for (USHORT i = 0; i < count; ++i) {
        FieldDescriptor field;
        NTSTATUS status = LayoutEntryAt(descriptor, i, &field);
        if (!NT_SUCCESS(status)) {
            FreeDecodePlan(plan);
            return status;
        }
        LayoutEntry &entry = plan->Entries[i];
        // An id met for the first time (by a filter on its low six bits)
        // is set in this entry's slot.
        const ULONG64 bit = 1ull << (field.FieldId & 63);
        entry = LayoutEntry{field.FieldId, field.WireTag, field.Flags, 0, 0, 0, (seen & bit) != 0 ? -1 : LONG{i}, {}};
        seen |= bit;
        if (!ReadFieldData(bus, field.FieldId, &entry.Type, &entry.WireType)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventBus cannot find field data for field %04x in this event",
                     static_cast<unsigned>(field.FieldId));
            FreeDecodePlan(plan);
            return STATUS_BAD_CONFIGURATION;
        }
        entry.Size = bus->GetBaseFieldTypeSize(entry.Type);
        entry.Kind = KindOf(entry.Type);
        entry.Op = entry.Type == FIELD_TYPE_FIELD_REFERENCE || (entry.Type & FIELD_TYPE_COLLECTION) != 0 ? DECODE_OP_OTHER
                   : entry.Kind == FieldKind::Scalar && entry.WireType == PB_WIRE_VARINT               ? DECODE_OP_VARINT
                   : entry.Kind == FieldKind::String && entry.WireType == PB_WIRE_LENGTH_DELIMITED     ? DECODE_OP_TEXT
                                                                                                       : DECODE_OP_OTHER;
        if ((entry.Type & FIELD_TYPE_COLLECTION) != 0 && plan->FirstCollection == count) {
            plan->FirstCollection = i;
        }
        PopulateEvent::PrepareSlot(&entry.Prepared, field.FieldId, field.Flags, field.WireTag, entry.Type,
                                   static_cast<USHORT>(entry.WireType), entry.Size);
        if (i < 255 && field.WireTag < sizeof(plan->ByTag) && plan->ByTag[field.WireTag] == 0) {
            plan->ByTag[field.WireTag] = static_cast<UCHAR>(i + 1);
        }
        ++plan->Count;
    }
    *out = plan;
    return STATUS_SUCCESS;
}

// The layout of the event being decoded: the bus's plan of the event (built
// by the first message), or one of the message's own, and the tags read.
class Layout {
public:
    ~Layout()
    {
        FreeDecodePlan(m_Owned);
        if (m_Tags != m_InlineTags) {
            ExFreePoolWithTag(m_Tags, QV_TAG_PB_COLLECTION_LIST);
        }
    }

    // The plan kept (when the bus keeps one for the event), else one built
    // from the descriptor and kept when the bus has plans.
    NTSTATUS Build(IEventBus *bus, EventCodecPlans *plans, const DecodePlan *kept, ULONG eventId,
                   const EventTypeDescriptor &descriptor)
    {
        if (kept != nullptr) {
            m_Plan = kept;
            return STATUS_SUCCESS;
        }
        DecodePlan *plan = nullptr;
        const NTSTATUS status = BuildDecodePlan(bus, eventId, descriptor, &plan);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_Plan = plans != nullptr ? plans->Publish(plan) : nullptr;
        if (m_Plan == nullptr) {
            m_Owned = plan;
            m_Plan = plan;
        }
        return STATUS_SUCCESS;
    }

    // The first entry with the protobuf field number, or null.
    const LayoutEntry *Find(ULONG64 fieldNumber) const
    {
        const ULONG count = m_Plan->Count;
        if (fieldNumber < sizeof(m_Plan->ByTag)) {
            const UCHAR index = m_Plan->ByTag[fieldNumber];
            if (index != 0) {
                return &m_Plan->Entries[index - 1];
            }
            if (count < 255) {
                return nullptr;
            }
        }
        for (ULONG i = 0; i < count; ++i) {
            if (m_Plan->Entries[i].WireTag == fieldNumber) {
                return &m_Plan->Entries[i];
            }
        }
        return nullptr;
    }

    ULONG Count() const { return m_Plan->Count; }
    ULONG FirstCollection() const { return m_Plan->FirstCollection; }
    const LayoutEntry &At(ULONG index) const { return m_Plan->Entries[index]; }

    // Keeps a tag of the entry's collection. A message holds at most one tag
    // per 9 bytes, so the list grows within the message's bounds.
    NTSTATUS AddTag(const LayoutEntry *entry, ULONG64 tag)
    {
        if (m_TagCount == m_TagCapacity) {
            const ULONG capacity = m_TagCapacity * 2;
            auto *grown = static_cast<ReadTag *>(
                ExAllocatePoolWithTag(0, size_t{capacity} * sizeof(ReadTag), QV_TAG_PB_COLLECTION_LIST));
            if (grown == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate collectionList");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::memcpy(grown, m_Tags, size_t{m_TagCount} * sizeof(ReadTag));
            if (m_Tags != m_InlineTags) {
                ExFreePoolWithTag(m_Tags, QV_TAG_PB_COLLECTION_LIST);
            }
            m_Tags = grown;
            m_TagCapacity = capacity;
        }
        m_Tags[m_TagCount++] = ReadTag{tag, static_cast<ULONG>(entry - m_Plan->Entries)};
        return STATUS_SUCCESS;
    }

    // How many tags the entry's collection has.
    ULONG TagCountOf(ULONG index) const
    {
        ULONG n = 0;
        for (ULONG i = 0; i < m_TagCount; ++i) {
            n += m_Tags[i].Entry == index ? 1 : 0;
        }
        return n;
    }

    // The entry's tags in the order read, into out (room for TagCountOf).
    void TagsOf(ULONG index, ULONG64 *out) const
    {
        ULONG n = 0;
        for (ULONG i = 0; i < m_TagCount; ++i) {
            if (m_Tags[i].Entry == index) {
                out[n++] = m_Tags[i].Tag;
            }
        }
    }

private:
    const DecodePlan *m_Plan = nullptr;
    DecodePlan *m_Owned = nullptr;
    static constexpr ULONG kInlineTags = 32;
    ReadTag m_InlineTags[kInlineTags];
    ReadTag *m_Tags = m_InlineTags;
    ULONG m_TagCount = 0;
    ULONG m_TagCapacity = kInlineTags;
};

// Sets decoded values on the new event. Its own bus gave the layout's
// field data, so a PopulateEvent takes them without asking the bus again.
class FieldSetter {
public:
    FieldSetter(IEventBus *bus, PopulateEvent *event)
        : m_Populate(event), m_Concrete(event->GetBus() == bus ? event : nullptr)
    {
    }

    NTSTATUS Set(const LayoutEntry &entry, const void *value) const
    {
        if (m_Concrete == nullptr) {
            return m_Populate->SetFieldData(entry.FieldId, value);
        }
        return m_Concrete->SetFieldPrepared(entry.Position, entry.Prepared, value);
    }

    // Set of a scalar read into 64 bits.
    [[gnu::always_inline]] NTSTATUS SetScalar(const LayoutEntry &entry, ULONG64 value) const
    {
        if (m_Concrete == nullptr) {
            return m_Populate->SetFieldData(entry.FieldId, &value);
        }
        return m_Concrete->SetScalarPrepared(entry.Position, entry.Prepared, value);
    }

    // The event when it keeps its values in storage of its own, else null.
    PopulateEvent *Concrete() const { return m_Concrete; }

private:
    IPopulateEvent *m_Populate;
    PopulateEvent *m_Concrete;
};

// Most value storage a decoded event reserves beside its slots.
constexpr ULONG kValueStorageLimit = 8192;

// Short text is converted on the stack; the event copies what it is given.
constexpr ULONG kStackTextBytes = 1024;

// ReadLengthDelimited without a buffer, the one-byte prefix of short text
// and hashes read in place; a longer prefix and every refusal are its own.
[[gnu::always_inline]] inline NTSTATUS ReadBodyLength(const UCHAR *data, ULONG remaining, ULONG *bytes,
                                                      ULONG *consumed)
{
    if (remaining != 0 && data[0] < 0x80 && data[0] < remaining) {
        *bytes = data[0];
        *consumed = 1 + ULONG{data[0]};
        return STATUS_SUCCESS;
    }
    return ReadLengthDelimited(data, remaining, nullptr, bytes, consumed);
}

// ReadFixed64 with the common case in place.
[[gnu::always_inline]] inline NTSTATUS ReadFixed64InPlace(const UCHAR *data, ULONG remaining, ULONG64 *value,
                                                          ULONG *consumed)
{
    if (remaining >= sizeof(ULONG64)) {
        std::memcpy(value, data, sizeof(ULONG64));
        *consumed = sizeof(ULONG64);
        return STATUS_SUCCESS;
    }
    return ReadFixed64(data, remaining, value, consumed);
}

// ASCII text of 8 to 128 bytes widened in place, sixteen (or eight) bytes a
// step, the last step overlapping the one before: no call and no second
// pass for the short text of an event. False, the output then being partly
// written, when a byte is not ASCII.
[[gnu::always_inline]] inline bool WidenTextInline(const UCHAR *text, ULONG bytes, PWSTR out)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto store = [out](ULONG at, __m128i units) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), units);
    };
    if (bytes < 16) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text + bytes - 8));
        store(0, _mm_unpacklo_epi8(first, zero));
        store(bytes - 8, _mm_unpacklo_epi8(last, zero));
        return _mm_movemask_epi8(_mm_or_si128(first, last)) == 0;
    }
    const auto load = [text](ULONG at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at)); };
    __m128i any = zero;
    ULONG i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i v = load(i);
        any = _mm_or_si128(any, v);
        store(i, _mm_unpacklo_epi8(v, zero));
        store(i + 8, _mm_unpackhi_epi8(v, zero));
    }
    if (i != bytes) {
        const __m128i v = load(bytes - 16);
        any = _mm_or_si128(any, v);
        store(bytes - 16, _mm_unpacklo_epi8(v, zero));
        store(bytes - 8, _mm_unpackhi_epi8(v, zero));
    }
    return _mm_movemask_epi8(any) == 0;
#else
    (void)text;
    (void)bytes;
    (void)out;
    return false;
#endif
}

[[gnu::always_inline]] inline NTSTATUS ReadAndSetString(const FieldSetter &populate, const LayoutEntry &field,
                                                        const UCHAR *data, ULONG remaining, ULONG *consumed)
{
    // Converted straight into the event's storage when it has room: the
    // UTF-16 form takes at most two bytes per UTF-8 byte.
    if (PopulateEvent *event = populate.Concrete()) {
        ULONG bytes = 0;
        NTSTATUS status = ReadBodyLength(data, remaining, &bytes, consumed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading string: %08x", static_cast<unsigned>(status));
            return status;
        }
        PWSTR text = bytes <= QV_MAX_UNICODE_BYTES / 2 ? event->ReserveTextStorage(bytes * 2) : nullptr;
        if (text != nullptr) {
            const UCHAR *body = data + (*consumed - bytes);
            ULONG wide = bytes * 2;
            status = bytes >= 8 && bytes <= 128 && WidenTextInline(body, bytes, text)
                         ? STATUS_SUCCESS
                         : PbUtf8ToUtf16(body, bytes, text, &wide);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error reading string: %08x", static_cast<unsigned>(status));
                return status;
            }
            text[wide / sizeof(WCHAR)] = 0;
            const UNICODE_STRING string{static_cast<USHORT>(wide), static_cast<USHORT>(wide + sizeof(WCHAR)), text};
            return event->SetFieldPreparedInStorage(field.Position, field.Prepared, string);
        }
    }
    WCHAR text[kStackTextBytes / sizeof(WCHAR)];
    ULONG wide = 0;
    NTSTATUS status = ReadStringField(data, remaining, text, sizeof(text), &wide, consumed);
    if (NT_SUCCESS(status)) {
        // Below 0xFFFF bytes by the size of the stack buffer.
        UNICODE_STRING string{static_cast<USHORT>(wide), static_cast<USHORT>(wide), text};
        return populate.Set(field, &string);
    }
    UNICODE_STRING string{};
    if (status == STATUS_BUFFER_TOO_SMALL) {
        status = ReadProtobufUnicodeString(data, remaining, &string, consumed);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading string: %08x", static_cast<unsigned>(status));
        return status;
    }
    status = populate.Set(field, &string);
    FreeProtobufUnicodeString(&string);
    return status;
}

NTSTATUS ReadAndSetLargeString(const FieldSetter &populate, const LayoutEntry &field, const UCHAR *data,
                               ULONG remaining,
                               ULONG *consumed)
{
    WCHAR text[kStackTextBytes / sizeof(WCHAR)];
    ULONG wide = 0;
    NTSTATUS status = ReadStringField(data, remaining, text, sizeof(text), &wide, consumed);
    if (NT_SUCCESS(status)) {
        // The event keeps a large string as the counted buffer of its text.
        SIZED_BUFFER value{wide, reinterpret_cast<PUCHAR>(text)};
        return populate.Set(field, &value);
    }
    LARGE_UNICODE_STRING large{};
    if (status == STATUS_BUFFER_TOO_SMALL) {
        status = ReadProtobufLargeString(data, remaining, &large, consumed);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading large string: %08x", static_cast<unsigned>(status));
        return status;
    }
    SIZED_BUFFER value{large.Length, reinterpret_cast<PUCHAR>(large.Buffer)};
    status = populate.Set(field, &value);
    FreeProtobufLargeString(&large);
    return status;
}

NTSTATUS ReadAndSetContextCollection(IEventBus *bus, const FieldSetter &populate, const LayoutEntry &field,
                                     const UCHAR *data,
                                     ULONG remaining, ULONG *consumed)
{
    ULONG64 size = 0;
    ULONG prefix = 0;
    NTSTATUS status = ReadVarint64(data, remaining, &size, &prefix);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading size: %!STATUS!", status);
        return status;
    }
    if (size > remaining - prefix) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContextCollection size exceeds length");
        return STATUS_INVALID_PARAMETER;
    }
    ComponentContext *context = bus->GetContext();
    IContextCollectionFormatFactory *factory = nullptr;
    status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormatFactory: %!STATUS!", status);
        return status;
    }
    IContextCollection *collection = nullptr;
    ULONG used = 0;
    status = ContextCollectionFromProtobuf(&collection, factory, context, data + prefix, static_cast<ULONG>(size),
                                           &used);
    factory->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading ContextCollection: %!STATUS!", status);
        return status;
    }
    *consumed = prefix + used;
    status = populate.Set(field, &collection);
    collection->Release();
    return status;
}

// One non-collection field's value, set on the event.
NTSTATUS ReadAndSetField(IEventBus *bus, const FieldSetter &populate, const LayoutEntry &entry, const UCHAR *data,
                         ULONG remaining, ULONG *consumed)
{
    NTSTATUS status;
    // The message's wire type is the entry's.
    switch (entry.Op) {
    case DECODE_OP_VARINT: {
        ULONG64 value = 0;
        status = PbReadVarint64(data, remaining, &value, consumed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading varint: %08x", static_cast<unsigned>(status));
            return status;
        }
        return populate.SetScalar(entry, value);
    }
    case DECODE_OP_TEXT:
        return ReadAndSetString(populate, entry, data, remaining, consumed);
    default:
        break;
    }
    const FieldKind kind = entry.Kind;
    switch (entry.WireType) {
    case PB_WIRE_VARINT:
    case PB_WIRE_FIXED64:
    case PB_WIRE_FIXED32: {
        if (kind != FieldKind::Scalar) {
            // A by-reference field read as a number would hand the event a
            // number where it expects a pointer.
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Type read: 0x%08x", static_cast<unsigned>(entry.Type));
            return STATUS_NOT_SUPPORTED;
        }
        // Read into 64 bits: the event copies its own width from here.
        ULONG64 value = 0;
        if (entry.WireType == PB_WIRE_FIXED32) {
            ULONG value32 = 0;
            status = ReadFixed32(data, remaining, &value32, consumed);
            value = value32;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error reading fixed32: %08x", static_cast<unsigned>(status));
                return status;
            }
        } else {
            status = entry.WireType == PB_WIRE_VARINT ? PbReadVarint64(data, remaining, &value, consumed)
                                                      : ReadFixed64InPlace(data, remaining, &value, consumed);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error reading varint: %08x", static_cast<unsigned>(status));
                return status;
            }
        }
        return populate.SetScalar(entry, value);
    }
    case PB_WIRE_LENGTH_DELIMITED:
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid WireType: %d", static_cast<int>(entry.WireType));
        return STATUS_DATA_ERROR;
    }
    switch (kind) {
    case FieldKind::LargeString:
        return ReadAndSetLargeString(populate, entry, data, remaining, consumed);
    case FieldKind::String:
        return ReadAndSetString(populate, entry, data, remaining, consumed);
    case FieldKind::ContextCollection:
        return ReadAndSetContextCollection(bus, populate, entry, data, remaining, consumed);
    case FieldKind::Buffer: {
        // The event copies the bytes straight from the message.
        ULONG length = 0;
        status = ReadBodyLength(data, remaining, &length, consumed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading byte array: %08x", static_cast<unsigned>(status));
            return status;
        }
        SIZED_BUFFER bytes{length, length == 0 ? nullptr : const_cast<PUCHAR>(data + (*consumed - length))};
        if (PopulateEvent *event = populate.Concrete()) {
            return event->SetBytesPrepared(entry.Position, entry.Prepared, bytes);
        }
        return populate.Set(entry, &bytes);
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported Type read: 0x%08x", static_cast<unsigned>(entry.Type));
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS ReadCollectionField(Layout *layout, const LayoutEntry *entry, const UCHAR *data, ULONG remaining, ULONG *consumed)
{
    if (entry->WireType != PB_WIRE_FIXED64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "received unsupported collection wiretype: %d", static_cast<int>(entry->WireType));
        return STATUS_NOT_SUPPORTED;
    }
    ULONG64 tag = 0;
    NTSTATUS status = ReadFixed64InPlace(data, remaining, &tag, consumed);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading 64bit: %08x", static_cast<unsigned>(status));
        return status;
    }
    if (entry->Type != FIELD_TYPE_TAG_COLLECTION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Field not found in colleciton list!");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    return layout->AddTag(entry, tag);
}

// The tag collections, made and set once every byte is read.
NTSTATUS SetCollections(ComponentContext *context, Layout *layout, const FieldSetter &populate)
{
    constexpr ULONG kStackTags = 32;
    for (ULONG i = layout->FirstCollection(); i < layout->Count(); ++i) {
        const LayoutEntry &entry = layout->At(i);
        if ((entry.Type & FIELD_TYPE_COLLECTION) == 0) {
            continue;
        }
        const ULONG tagCount = layout->TagCountOf(i);
        if (tagCount == 0 && (entry.Flags & EVENT_FIELD_OPTIONAL) != 0) {
            continue;
        }
        ULONG64 stackTags[kStackTags];
        ULONG64 *tags = stackTags;
        if (tagCount > kStackTags) {
            tags = static_cast<ULONG64 *>(
                ExAllocatePoolWithTag(0, size_t{tagCount} * sizeof(ULONG64), QV_TAG_PB_COLLECTION_LIST));
            if (tags == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate collectionList");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        layout->TagsOf(i, tags);
        ITagCollection *collection = nullptr;
        NTSTATUS status = CreateTagCollectionFromTags(context, tags, tagCount, &collection);
        if (tags != stackTags) {
            ExFreePoolWithTag(tags, QV_TAG_PB_COLLECTION_LIST);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not produce Tag Collection: %!STATUS!", status);
            return status;
        }
        // SetFieldDataRaw of an interface pointer hands the event the pointer's address.
        if (PopulateEvent *event = populate.Concrete()) {
            status = event->AdoptTagsPrepared(entry.Position, entry.Prepared, collection);
        } else {
            status = populate.Set(entry, &collection);
            collection->Release();
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set collection field: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Moves the cursor past a field's bytes. The position and the count stay
// the loop's own (in registers): only the failure path hands copies to the
// checked advance, for its trace.
[[gnu::always_inline]] inline NTSTATUS Advance(const UCHAR *&cursor, ULONG &remaining, ULONG used)
{
    if (used <= remaining) {
        cursor += used;
        remaining -= used;
        return STATUS_SUCCESS;
    }
    const UCHAR *at = cursor;
    ULONG left = remaining;
    return AdvanceReadCursor(&at, &left, used);
}

NTSTATUS DecodeFields(IEventBus *bus, Layout *layout, ULONG eventId, const FieldSetter &populate, const UCHAR *data,
                      ULONG length)
{
    const UCHAR *cursor = data;
    ULONG remaining = length;
    while (remaining != 0) {
        ULONG64 fieldNumber;
        ULONG wireType;
        ULONG used;
        NTSTATUS status;
        if (cursor[0] < 0x80) {
            fieldNumber = cursor[0] >> 3;
            wireType = cursor[0] & 7u;
            used = 1;
        } else {
            status = ::ReadTag(cursor, remaining, &fieldNumber, &wireType, &used);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error reading tag: %!STATUS!", status);
                return status;
            }
        }
        status = Advance(cursor, remaining, used);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not update buffer data: %!STATUS!", status);
            return status;
        }
        const LayoutEntry *entry = layout->Find(fieldNumber);
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Field read from stream not found.  event:%08x pbTag: %llu", eventId,
                     static_cast<unsigned long long>(fieldNumber));
            return STATUS_DATA_ERROR;
        }
        if (wireType != entry->WireType) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WireType and fieldData->WireType mismatch, malformed protobuf event");
            return STATUS_DATA_ERROR;
        }
        // An entry with an op of its own is neither a field reference nor a collection.
        if (entry->Op == DECODE_OP_OTHER && entry->Type == FIELD_TYPE_FIELD_REFERENCE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FieldReference is not implemented by this deserializer.");
            return STATUS_NOT_IMPLEMENTED;
        }
        used = 0;
        if (entry->Op == DECODE_OP_OTHER && (entry->Type & FIELD_TYPE_COLLECTION) != 0) {
            status = ReadCollectionField(layout, entry, cursor, remaining, &used);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not read collection field: %!STATUS!", status);
                return status;
            }
        } else {
            status = ReadAndSetField(bus, populate, *entry, cursor, remaining, &used);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not read field: %!STATUS!", status);
                return status;
            }
        }
        status = Advance(cursor, remaining, used);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Adding bytesRead failed: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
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

// SerializeEvent's walk: every entry is checked as ContainsOnlyLegalFields
// checks it, sized as ComputeEventSerializedSize sizes it and, while the
// buffer has room, written as EventSerializeHelper writes it. One walk gives
// the size and the bytes; a legality failure anywhere in the layout takes
// precedence over a size failure, as when the checks run first.
struct OnePass {
    NTSTATUS Legality = STATUS_SUCCESS;
    NTSTATUS Sizing = STATUS_SUCCESS;
    ULONG Size = 0;
    ULONG Written = 0;
};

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
        return *writing &&
               PutAsciiAt(cursor, tag, tagSize, text->Buffer, text->Length / sizeof(WCHAR), room, total);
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

// The entry flags that leave a field out under the format flags.
inline USHORT SkippedFlags(ULONG formatFlags)
{
    return static_cast<USHORT>(((formatFlags & EVENT_FORMAT_INCLUDE_ON_REQUEST) == 0 ? EVENT_FIELD_ON_REQUEST : 0) |
                               ((formatFlags & EVENT_FORMAT_DROP_DROPPABLE) != 0 ? EVENT_FIELD_DROPPABLE : 0));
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

// An absent entry the direct encoder can take: optional, legal and of a
// kind it knows; adds the room an absent optional scalar reserves.
bool ReserveAbsent(IEventBus *bus, USHORT fieldId, USHORT wireTag, USHORT flags, USHORT skipped, ULONG formatFlags,
                   ULONG64 *total)
{
    if ((flags & EVENT_FIELD_OPTIONAL) == 0) {
        return false;
    }
    USHORT type = 0;
    ULONG wireType = 0;
    if (!ReadFieldData(bus, fieldId, &type, &wireType)) {
        return false;
    }
    const FieldKind kind = KindOf(type);
    if (!PbIsKnownWireType(wireType) || !WireTypeSuitsKind(kind, wireType) || kind == FieldKind::OtherCollection ||
        kind == FieldKind::Custom) {
        return false;
    }
    if ((flags & skipped) != 0) {
        return true;
    }
    if (kind == FieldKind::Scalar && (formatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0) {
        *total += PbVarintSize(ULONG64{wireTag} << 3) + PB_MAX_VARINT64_BYTES;
    }
    return true;
}

// A scalar slot's value zero-extended from its width: read as 8 bytes (the
// value's union is wider) and cut, rather than through a switch per width.
[[gnu::always_inline]] inline ULONG64 SlotScalar(const POPULATE_FIELD_SLOT &slot)
{
    ULONG64 value;
    memcpy(&value, slot.Value.Scalar, sizeof(value));
    return value & (~0ull >> ((64 - 8 * slot.Size) & 63));
}

// The tag bytes of a slot at out; the caller has checked the room.
[[gnu::always_inline]] inline UCHAR *PutSlotTag(const POPULATE_FIELD_SLOT &slot, UCHAR *out)
{
    if (slot.TagSize == 1) {
        *out = static_cast<UCHAR>(slot.TagBytes);
        return out + 1;
    }
    memcpy(out, &slot.TagBytes, slot.TagSize);
    return out + slot.TagSize;
}

// length bytes to out. Short values (hashes, addresses) are the rule: two
// overlapping fixed-size moves instead of a call.
[[gnu::always_inline]] inline void CopyBytes(UCHAR *out, const UCHAR *data, ULONG length)
{
    if (length >= 16 && length <= 32) {
        memcpy(out, data, 16);
        memcpy(out + length - 16, data + length - 16, 16);
    } else if (length >= 8 && length < 16) {
        memcpy(out, data, 8);
        memcpy(out + length - 8, data + length - 8, 8);
    } else if (length != 0) {
        memcpy(out, data, length);
    }
}

// What the direct pass asks about beyond the slots, on its rare ways only.
struct DirectPass {
    IEventBus *Bus;
    PopulateEvent *Populate;
    const EventTypeDescriptor *Descriptor;
    ULONG FormatFlags;
    USHORT Skipped;
};

// The room of the unset slot at index; false when the direct pass cannot take it.
[[gnu::noinline]] bool SizeUnsetSlot(const DirectPass &direct, USHORT index, ULONG64 *total)
{
    USHORT fieldId;
    USHORT wireTag;
    USHORT flags;
    direct.Descriptor->GetFieldEntryAt(index, &fieldId, &wireTag, &flags);
    // Absent here; set elsewhere only when the id is listed twice.
    return fieldId != 0 && direct.Populate->GetSlotAt(index, fieldId) == nullptr &&
           ReserveAbsent(direct.Bus, fieldId, wireTag, flags, direct.Skipped, direct.FormatFlags, total);
}

// What a set slot of a short shape adds to the message with its tag; false
// for what only the generic walk sizes (non-ASCII text, an odd shape).
bool AddSetSlotSize(const POPULATE_FIELD_SLOT &slot, ULONG tagSize, ULONG64 *total)
{
    switch (slot.Shape) {
    case SLOT_SHAPE_VARINT1:
    case SLOT_SHAPE_VARINT2:
    case SLOT_SHAPE_VARINT4:
    case SLOT_SHAPE_VARINT8:
        *total += tagSize + PbVarintSize(SlotScalar(slot));
        return true;
    case SLOT_SHAPE_FIXED64:
        *total += tagSize + 8;
        return true;
    case SLOT_SHAPE_FIXED32:
        *total += tagSize + 4;
        return true;
    case SLOT_SHAPE_TEXT: {
        const UNICODE_STRING &text = slot.Value.String;
        const ULONG units = text.Buffer == nullptr ? 0 : text.Length / sizeof(WCHAR);
        // Non-ASCII text has a longer UTF-8 form: only the generic walk counts it.
        if (units != 0 && !PbIsAsciiUtf16(text.Buffer, units)) {
            return false;
        }
        *total += tagSize + PbVarintSize(units) + units;
        return true;
    }
    case SLOT_SHAPE_BYTES: {
        const ULONG length = slot.Value.Buffer.Data == nullptr ? 0 : slot.Value.Buffer.Size;
        *total += ULONG64{tagSize} + PbVarintSize(length) + length;
        return true;
    }
    case SLOT_SHAPE_TAGS: {
        ULONG64 tags[1];
        ULONG tagCount = 0;
        if (slot.Value.Tags == nullptr) {
            return false;
        }
        const NTSTATUS status = slot.Value.Tags->GetTags(tags, 0, &tagCount);
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
            return false;
        }
        *total += ULONG64{tagCount} * (tagSize + sizeof(ULONG64));
        return true;
    }
    default:
        return false;
    }
}

// The sizes of slots from index on, as the direct pass counts them without
// writing: after the buffer ran out, or with none.
bool SizeSlots(const DirectPass &direct, const POPULATE_FIELD_SLOT *slots, USHORT index, USHORT count,
               ULONG64 *total)
{
    for (; index < count; ++index) {
        const POPULATE_FIELD_SLOT &slot = slots[index];
        if (slot.Shape == SLOT_SHAPE_OTHER) {
            if (slot.FieldId != 0 || !SizeUnsetSlot(direct, index, total)) {
                return false;
            }
            continue;
        }
        if ((slot.EntryFlags & direct.Skipped) != 0) {
            continue;
        }
        if (!AddSetSlotSize(slot, slot.TagSize, total)) {
            return false;
        }
    }
    return true;
}

// The whole message straight from the slots of an event built on this bus
// and layout, with short entries and no field references, in one pass. A
// set slot carries its field's encoding (shape, tag bytes, entry flags), so
// neither the descriptor nor the bus is asked about it. The writing loop
// keeps only its output position: the size is what it wrote plus what it
// counted without writing (room for absent optional scalars, a suppressed
// zero), and once the buffer runs out the rest is only sized. Gives false
// for anything out of the ordinary (an absent mandatory field, non-ASCII
// text, a large string, a context collection, a field listed twice, an
// illegal entry, a size past 32 bits), with pass untouched; the generic walk
// then redoes the message from the start.
bool EncodeDirect(IEventBus *bus, PopulateEvent *populate, const EventTypeDescriptor &descriptor, ULONG formatFlags,
                  UCHAR *buffer, ULONG capacity, OnePass *pass)
{
    const USHORT count = descriptor.GetFieldCount();
    if (populate->GetCapacity() != count || count == 0) {
        return false;
    }
    const DirectPass direct{bus, populate, &descriptor, formatFlags, SkippedFlags(formatFlags)};
    const USHORT skipped = direct.Skipped;
    const POPULATE_FIELD_SLOT *slots = populate->GetSlots();
    USHORT i = 0;
    UCHAR *out = buffer;
    ULONG64 unwritten = 0;
    if (buffer != nullptr) {
        UCHAR *const end = buffer + capacity;
        for (; i < count; ++i) {
            const POPULATE_FIELD_SLOT &slot = slots[i];
            const UCHAR shape = slot.Shape;
            if (shape == SLOT_SHAPE_OTHER) {
                if (slot.FieldId != 0 || !SizeUnsetSlot(direct, i, &unwritten)) {
                    return false;
                }
                continue;
            }
            if ((slot.EntryFlags & skipped) != 0) {
                continue;
            }
            const ULONG tagSize = slot.TagSize;
            const size_t room = static_cast<size_t>(end - out);
            if (shape <= SLOT_SHAPE_VARINT8) {
                const ULONG64 value = SlotScalar(slot);
                const ULONG size = tagSize + PbVarintSize(value);
                if (room < size) {
                    break;
                }
                if ((slot.EncodeFlags & SLOT_ENCODE_ZERO_SUPPRESSED) != 0 && value == 0) {
                    unwritten += size;
                    continue;
                }
                out = PutSlotTag(slot, out);
                out += PbEncodeVarint(value, out);
            } else if (shape == SLOT_SHAPE_TEXT) {
                const UNICODE_STRING &text = slot.Value.String;
                const ULONG units = text.Buffer == nullptr ? 0 : text.Length / sizeof(WCHAR);
                const ULONG prefix = units < 0x80 ? 1 : PbVarintSize(units);
                if (room < tagSize + prefix + units) {
                    break;
                }
                UCHAR *body = out + tagSize + prefix;
                if (units != 0 && !PbNarrowAscii(text.Buffer, units, body)) {
                    return false;
                }
                PutSlotTag(slot, out);
                PbEncodeVarint(units, out + tagSize);
                out = body + units;
            } else if (shape == SLOT_SHAPE_FIXED64 || shape == SLOT_SHAPE_FIXED32) {
                const ULONG64 value = SlotScalar(slot);
                const ULONG width = shape == SLOT_SHAPE_FIXED64 ? 8 : 4;
                if (room < tagSize + width) {
                    break;
                }
                if ((slot.EncodeFlags & SLOT_ENCODE_ZERO_SUPPRESSED) != 0 && value == 0) {
                    unwritten += tagSize + width;
                    continue;
                }
                out = PutSlotTag(slot, out);
                // Little-endian: the low four bytes are the fixed32.
                memcpy(out, &value, width);
                out += width;
            } else if (shape == SLOT_SHAPE_BYTES) {
                const SIZED_BUFFER &bytes = slot.Value.Buffer;
                const ULONG length = bytes.Data == nullptr ? 0 : bytes.Size;
                if (room < ULONG64{tagSize} + PbVarintSize(length) + length) {
                    break;
                }
                out = PutSlotTag(slot, out);
                out += PbEncodeVarint(length, out);
                CopyBytes(out, bytes.Data, length);
                out += length;
            } else if (shape == SLOT_SHAPE_TAGS) {
                if (slot.Value.Tags == nullptr) {
                    return false;
                }
                constexpr ULONG kStackTags = 64;
                ULONG64 tags[kStackTags];
                ULONG tagCount = 0;
                if (!NT_SUCCESS(slot.Value.Tags->GetTags(tags, kStackTags, &tagCount))) {
                    return false;
                }
                if (room < ULONG64{tagCount} * (tagSize + sizeof(ULONG64))) {
                    break;
                }
                for (ULONG t = 0; t < tagCount; ++t) {
                    out = PutSlotTag(slot, out);
                    memcpy(out, &tags[t], sizeof(ULONG64));
                    out += sizeof(ULONG64);
                }
            } else {
                return false;
            }
        }
    }
    ULONG64 total = static_cast<ULONG64>(out - buffer) + unwritten;
    if (!SizeSlots(direct, slots, i, count, &total) || total > 0xFFFFFFFFull) {
        return false;
    }
    pass->Size = static_cast<ULONG>(total);
    pass->Written = static_cast<ULONG>(out - buffer);
    return true;
}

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
    PopulateEvent *direct = origins.Origins == nullptr &&
                                    (descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0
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
            if (field.Value == nullptr) {
                if (!IsOptional(field)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, field.Stored == nullptr ? "Received NULL FieldContents"
                                                                       : "Received FieldContents which pointed to nullptr");
                    pass->Sizing = STATUS_INVALID_PARAMETER;
                }
                continue;
            }
            ITagCollection *tags = AsTagCollection(field.Value);
            if (EncodeTagsAtOnce(tags, field, tagSize, pass, &cursor, &writing, &total)) {
                continue;
            }
            TagEnumerationContext context{};
            ULONG size = sizeof(ULONG64);
            ULONG64 tag = 0;
            status = tags->GetFirstTag(0, &context, &size, &tag);
            while (status != STATUS_NO_MORE_FILES) {
                if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!", status);
                    pass->Sizing = status;
                    break;
                }
                if (!NT_SUCCESS(AddChecked(&total, tagSize + sizeof(ULONG64)))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error getting serialized size: %!STATUS!",
                             STATUS_INTEGER_OVERFLOW);
                    pass->Sizing = STATUS_INTEGER_OVERFLOW;
                    break;
                }
                if (writing && cursor.Capacity - cursor.Offset >= tagSize + sizeof(ULONG64)) {
                    PutTag(&cursor, field.FieldNumber, field.WireType);
                    Put(&cursor, [tag](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed64(tag, out, room, n); });
                } else {
                    writing = false;
                }
                size = sizeof(ULONG64);
                status = tags->GetNextTag(&context, &size, &tag);
            }
            continue;
        }
        if (field.Value == nullptr) {
            if (!IsOptional(field)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Encountered missing non-optional field");
                pass->Sizing = STATUS_PB_MALFORMED;
            } else if (field.Kind == FieldKind::Scalar && (formatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0) {
                if (!NT_SUCCESS(AddChecked(&total, ULONG64{tagSize} + PB_MAX_VARINT64_BYTES))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Encountered error adding tagsize to size: %!STATUS!",
                             STATUS_INTEGER_OVERFLOW);
                    pass->Sizing = STATUS_INTEGER_OVERFLOW;
                }
            }
            continue;
        }
        if (field.Kind == FieldKind::Scalar && field.Width == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Field size is zero for field# %d", static_cast<int>(field.FieldId));
            pass->Sizing = STATUS_PB_BAD_FIELD_SIZE;
            continue;
        }
        ULONG64 encoded = 0;
        ULONG64 scalar = 0;
        status = EncodedValueSize(field, &encoded, &scalar);
        if (NT_SUCCESS(status)) {
            status = AddChecked(&total, tagSize + encoded);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not add encoded field size to size: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            pass->Sizing = status;
            continue;
        }
        if (!writing) {
            continue;
        }
        if (cursor.Capacity - cursor.Offset < tagSize + encoded) {
            writing = false;
            continue;
        }
        if (field.FieldId == FIELD_ID_ZERO_SUPPRESSED && IsOptional(field) && FirstBytesZero(field)) {
            continue;
        }
        // The room is checked: tags and numbers go straight in.
        UCHAR *out = cursor.Buffer + cursor.Offset;
        cursor.Offset += PbEncodeVarint(ULONG64{field.FieldNumber} << 3 | field.WireType, out);
        if (field.WireType == PB_WIRE_VARINT) {
            cursor.Offset += PbEncodeVarint(scalar, cursor.Buffer + cursor.Offset);
            continue;
        }
        status = WriteValue(field, &cursor);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not write field: %!STATUS!", status);
            pass->Sizing = status;
        }
    }
    pass->Size = total;
    pass->Written = cursor.Offset;
}

} // namespace

// One layout entry as the encoder takes it.
struct EncodeOp {
    ULONG64 Key;    // the slot's leading bytes once the field is set (SlotKey)
    ULONG64 Mask;   // a scalar's value is its slot's 8 bytes masked by this
    ULONG TagWord;  // the tag's bytes (at most three), its size in the top byte
    UCHAR Code;     // ENCODE_OP_*: how the encoder writes the field
    UCHAR Unset;    // ENCODE_UNSET_*: what an unset slot adds
    UCHAR Skip;     // the entry's EVENT_FIELD_ON_REQUEST and EVENT_FIELD_DROPPABLE bits
};
static_assert(sizeof(EncodeOp) == 24);

struct EncodePlan {
    ULONG EventId;
    ULONG Count;
    // Every entry is legal, of a kind the plan takes, with short entries and
    // no field listed twice; otherwise the generic walk takes every message.
    BOOLEAN Direct;
    UCHAR SkipBits; // the entries' Skip bits together
    EncodeOp Ops[1]; // Count of them, then an ENCODE_OP_END
};

void FreeEncodePlan(EncodePlan *plan)
{
    if (plan != nullptr) {
        ExFreePoolWithTag(plan, QV_TAG_PB_ENCODE_PLAN);
    }
}

namespace {

// What the encoder does with a set field, dense so that one jump picks it:
// a varint with a one-byte tag (most fields) apart from one with a longer
// tag, a scalar field with the zero-suppressed encoding (rare), and a field
// that only the generic walk writes (a large string, a context collection).
enum : UCHAR {
    ENCODE_OP_VARINT_TAG1 = 0,
    ENCODE_OP_VARINT,
    ENCODE_OP_FIXED64,
    ENCODE_OP_FIXED32,
    ENCODE_OP_TEXT_TAG1,
    ENCODE_OP_TEXT,
    ENCODE_OP_BYTES_TAG1,
    ENCODE_OP_BYTES,
    ENCODE_OP_TAGS,
    ENCODE_OP_SUPPRESSED,
    ENCODE_OP_GENERIC,
    ENCODE_OP_END, // past a plan's fields only
};

// The op code of a prepared slot's shape and encoding.
UCHAR EncodeOpCode(const POPULATE_FIELD_SLOT &prepared)
{
    if ((prepared.EncodeFlags & SLOT_ENCODE_ZERO_SUPPRESSED) != 0 && prepared.Shape != SLOT_SHAPE_OTHER) {
        return ENCODE_OP_SUPPRESSED;
    }
    switch (prepared.Shape) {
    case SLOT_SHAPE_VARINT1:
    case SLOT_SHAPE_VARINT2:
    case SLOT_SHAPE_VARINT4:
    case SLOT_SHAPE_VARINT8:
        return prepared.TagSize == 1 ? ENCODE_OP_VARINT_TAG1 : ENCODE_OP_VARINT;
    case SLOT_SHAPE_FIXED64:
        return ENCODE_OP_FIXED64;
    case SLOT_SHAPE_FIXED32:
        return ENCODE_OP_FIXED32;
    case SLOT_SHAPE_TEXT:
        return prepared.TagSize == 1 ? ENCODE_OP_TEXT_TAG1 : ENCODE_OP_TEXT;
    case SLOT_SHAPE_BYTES:
        return prepared.TagSize == 1 ? ENCODE_OP_BYTES_TAG1 : ENCODE_OP_BYTES;
    case SLOT_SHAPE_TAGS:
        return ENCODE_OP_TAGS;
    default:
        return ENCODE_OP_GENERIC;
    }
}

enum : UCHAR {
    ENCODE_UNSET_REFUSED = 0, // mandatory: the generic walk answers for it
    ENCODE_UNSET_NOTHING,     // optional, and nothing is reserved for it
    ENCODE_UNSET_RESERVE,     // optional scalar: tag size + 10 unless EVENT_FORMAT_NO_OPTIONAL_RESERVE
};

// The bytes of a slot that its field's entry and field data fix when it is
// set: id, entry flags, shape, encoding and tag size (not InStorage, which
// says where the value lives). A free slot has id 0, so never matches.
constexpr ULONG64 kSlotKeyMask = 0x00FFFFFFFFFFFFFFull;
static_assert(offsetof(POPULATE_FIELD_SLOT, InStorage) == 7);

[[gnu::always_inline]] inline ULONG64 SlotKey(const POPULATE_FIELD_SLOT &slot)
{
    ULONG64 key;
    memcpy(&key, &slot, sizeof(key));
    return key & kSlotKeyMask;
}

// SlotKey(slot) == key, without the mask's constant: the shift drops InStorage.
[[gnu::always_inline]] inline bool SlotMatches(const POPULATE_FIELD_SLOT &slot, ULONG64 key)
{
    ULONG64 bytes;
    memcpy(&bytes, &slot, sizeof(bytes));
    return ((bytes ^ key) << 8) == 0;
}

// The plan of an event's layout on this bus, from the bus's field data
// and the slot encoding a PopulateEvent on this bus gives each field.
NTSTATUS BuildEncodePlan(IEventBus *bus, ULONG eventId, const EventTypeDescriptor &descriptor, EncodePlan **out)
{
    *out = nullptr;
    const USHORT count = descriptor.GetFieldCount();
    // One op past the fields: ENCODE_OP_END, where the writer stops.
    const size_t bytes = offsetof(EncodePlan, Ops) + (size_t{count} + 1) * sizeof(EncodeOp);
    auto *plan = static_cast<EncodePlan *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_PB_ENCODE_PLAN));
    if (plan == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate the encode plan: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(plan, 0, bytes);
    plan->EventId = eventId;
    plan->Count = count;
    plan->Ops[count].Code = ENCODE_OP_END;
    plan->Direct = count != 0 && (descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0;
    for (USHORT i = 0; i < count && plan->Direct; ++i) {
        USHORT fieldId;
        USHORT wireTag;
        USHORT flags;
        descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
        USHORT type = 0;
        ULONG wireType = 0;
        bool direct = fieldId != 0 && ReadFieldData(bus, fieldId, &type, &wireType);
        for (USHORT j = 0; direct && j < i; ++j) {
            USHORT earlier;
            USHORT earlierTag;
            USHORT earlierFlags;
            descriptor.GetFieldEntryAt(j, &earlier, &earlierTag, &earlierFlags);
            direct = earlier != fieldId;
        }
        const FieldKind kind = KindOf(type);
        if (!direct || !PbIsKnownWireType(wireType) || !WireTypeSuitsKind(kind, wireType) ||
            kind == FieldKind::OtherCollection || kind == FieldKind::Custom) {
            plan->Direct = false;
            break;
        }
        POPULATE_FIELD_SLOT prepared;
        const ULONG width = bus->GetBaseFieldTypeSize(type);
        PopulateEvent::PrepareSlot(&prepared, fieldId, flags, wireTag, type, static_cast<USHORT>(wireType), width);
        EncodeOp &op = plan->Ops[i];
        op.Key = SlotKey(prepared);
        op.TagWord = (prepared.TagBytes & 0xFFFFFF) | ULONG{prepared.TagSize} << 24;
        op.Code = EncodeOpCode(prepared);
        op.Unset = (flags & EVENT_FIELD_OPTIONAL) == 0 ? ENCODE_UNSET_REFUSED
                   : kind == FieldKind::Scalar       ? ENCODE_UNSET_RESERVE
                                                     : ENCODE_UNSET_NOTHING;
        op.Skip = static_cast<UCHAR>(flags & (EVENT_FIELD_ON_REQUEST | EVENT_FIELD_DROPPABLE));
        plan->SkipBits |= op.Skip;
        op.Mask = width >= 1 && width <= 8 ? ~0ull >> (64 - 8 * width) : ~0ull;
    }
    *out = plan;
    return STATUS_SUCCESS;
}

inline ULONG PlanHash(ULONG eventId) { return (eventId ^ (eventId >> 15)) * 0x9E3779B1u; }

// A lookup per message: spelled out in its callers.
template <typename Plan>
[[gnu::always_inline]] inline const Plan *FindPlan(const std::atomic<Plan *> *slots, ULONG mask, ULONG eventId)
{
    if (slots == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0, at = PlanHash(eventId); i <= mask; ++i, ++at) {
        const Plan *plan = slots[at & mask].load(std::memory_order_acquire);
        if (plan == nullptr || plan->EventId == eventId) {
            return plan;
        }
    }
    return nullptr;
}

} // namespace

[[gnu::always_inline]] inline const DecodePlan *EventCodecPlans::Find(ULONG eventId) const
{
    return FindPlan(m_Slots, m_Mask, eventId);
}

[[gnu::always_inline]] inline const EncodePlan *EventCodecPlans::FindEncode(ULONG eventId) const
{
    return FindPlan(m_EncodeSlots, m_Mask, eventId);
}

namespace {

// The plan built and kept on the event's first message.
[[gnu::noinline]] const EncodePlan *BuildAndPublishEncodePlan(IEventBus *bus, EventCodecPlans *plans,
                                                              PopulateEvent *event)
{
    const ULONG eventId = event->GetEventId();
    EncodePlan *built = nullptr;
    if (!NT_SUCCESS(BuildEncodePlan(bus, eventId, event->GetDescriptor(), &built))) {
        return nullptr;
    }
    const EncodePlan *plan = plans->PublishEncode(built);
    if (plan == nullptr) {
        FreeEncodePlan(built);
    }
    return plan;
}

// The bus's plan of the event, built on its first message; null when the
// bus has no room for it (the slots' own encoding then serves).
[[gnu::always_inline]] inline const EncodePlan *EncodePlanOf(IEventBus *bus, EventCodecPlans *plans,
                                                             PopulateEvent *event)
{
    const EncodePlan *plan = plans->FindEncode(event->GetEventId());
    return plan != nullptr ? plan : BuildAndPublishEncodePlan(bus, plans, event);
}

inline UCHAR TagSizeOf(const EncodeOp &op) { return static_cast<UCHAR>(op.TagWord >> 24); }

// A varint of four bytes or more at out, which the caller has checked holds
// its PbVarintSize bytes: the seven-bit groups of the low 56 bits spread a
// group a byte in a register and stored at once, rather than a byte a step
// (time stamps take nine).
[[gnu::always_inline]] inline UCHAR *PutLongVarint(UCHAR *out, ULONG64 value)
{
    ULONG64 groups = value & 0x00FFFFFFFFFFFFFFull;
    groups = (groups & 0x000000000FFFFFFFull) | (groups & 0x00FFFFFFF0000000ull) << 4;
    groups = (groups & 0x00003FFF00003FFFull) | (groups & 0x0FFFC0000FFFC000ull) << 2;
    groups = (groups & 0x007F007F007F007Full) | (groups & 0x3F803F803F803F80ull) << 1;
    const ULONG size = PbVarintSize(value);
    if (size > 8) {
        groups |= 0x8080808080808080ull;
        memcpy(out, &groups, sizeof(groups));
        // The top eight bits: one byte, or two when the highest is set.
        const auto top = static_cast<UCHAR>(value >> 56);
        if (top < 0x80) {
            out[8] = top;
            return out + 9;
        }
        out[8] = top;
        out[9] = 1;
        return out + 10;
    }
    groups |= 0x8080808080808080ull & ((1ull << (8 * (size - 1))) - 1);
    // Four to eight bytes: two four-byte stores that may overlap.
    const auto first = static_cast<ULONG>(groups);
    const auto last = static_cast<ULONG>(groups >> (8 * (size - 4)));
    memcpy(out, &first, sizeof(first));
    memcpy(out + size - 4, &last, sizeof(last));
    return out + size;
}

// The varint of a value at out, which the caller has checked holds its
// PbVarintSize bytes. Up to three bytes spelled out (ids, counts, sizes).
[[gnu::always_inline]] inline UCHAR *PutVarint(UCHAR *out, ULONG64 value)
{
    if (value < 0x80) {
        *out = static_cast<UCHAR>(value);
        return out + 1;
    }
    // Adding the bits from 7 up to the value moves them up by one: the
    // second group into the second byte.
    const ULONG64 two = value + (value & ~0x7Full);
    if (value < (1u << 14)) {
        const auto bytes = static_cast<USHORT>(two | 0x80);
        memcpy(out, &bytes, sizeof(bytes));
        return out + 2;
    }
    if (value < (1u << 21)) {
        const ULONG64 three = two + (two & ~0x7FFFull);
        const auto bytes = static_cast<USHORT>(three | 0x8080);
        memcpy(out, &bytes, sizeof(bytes));
        out[2] = static_cast<UCHAR>(three >> 16);
        return out + 3;
    }
    return PutLongVarint(out, value);
}

// Room past which a scalar field (at most three tag bytes and ten value
// bytes) goes in without its exact size.
constexpr size_t kScalarRoom = 16;

// Sizes the ops from op on, as the plan's encoder counts them without
// writing: after the buffer ran out, or with none. False for what only the
// generic walk takes.
bool SizeWithPlan(const EncodeOp *op, const EncodeOp *end, const POPULATE_FIELD_SLOT *slot, UCHAR skipped,
                  bool reserve, ULONG64 *total)
{
    for (; op != end; ++op, ++slot) {
        if (SlotKey(*slot) != op->Key) {
            if (slot->FieldId != 0 || op->Unset == ENCODE_UNSET_REFUSED) {
                return false;
            }
            if (op->Unset == ENCODE_UNSET_RESERVE && reserve && (op->Skip & skipped) == 0) {
                *total += TagSizeOf(*op) + PB_MAX_VARINT64_BYTES;
            }
            continue;
        }
        if ((op->Skip & skipped) != 0) {
            continue;
        }
        if (!AddSetSlotSize(*slot, TagSizeOf(*op), total)) {
            return false;
        }
    }
    return true;
}

// A zero-suppressed scalar at out when it fits: written unless it is zero,
// and counted in unwritten then. Gives the position after it, or null
// when it does not fit.
[[gnu::noinline]] UCHAR *PutSuppressed(const EncodeOp &op, const POPULATE_FIELD_SLOT &slot, UCHAR *out, size_t room,
                                       ULONG64 *unwritten)
{
    const ULONG64 value = SlotScalar(slot);
    const ULONG tagSize = TagSizeOf(op);
    const UCHAR shape = slot.Shape;
    const ULONG size = tagSize + (shape <= SLOT_SHAPE_VARINT8 ? PbVarintSize(value)
                                  : shape == SLOT_SHAPE_FIXED64 ? 8
                                                                : 4);
    if (room < size) {
        return nullptr;
    }
    if (value == 0) {
        *unwritten += size;
        return out;
    }
    out = PutSlotTag(slot, out);
    if (shape <= SLOT_SHAPE_VARINT8) {
        return PutVarint(out, value);
    }
    memcpy(out, &value, size - tagSize);
    return out + (size - tagSize);
}

// The tag bytes of an op at out; the caller has checked the room.
[[gnu::always_inline]] inline UCHAR *PutOpTag(const EncodeOp &op, UCHAR *out)
{
    const UCHAR size = TagSizeOf(op);
    if (size == 1) {
        *out = static_cast<UCHAR>(op.TagWord);
        return out + 1;
    }
    memcpy(out, &op.TagWord, size);
    return out + size;
}

// ASCII text of at least eight units narrowed in place, sixteen units a
// step and the last step overlapping the one before: the text of an event
// is short, and the call into the block narrowing costs as much as the
// work. False, the output then being partly written, when a unit is not
// ASCII.
[[gnu::always_inline]] inline bool NarrowTextInline(PCWSTR text, ULONG units, UCHAR *out)
{
#if defined(__SSE2__)
    const auto load = [text](ULONG at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at)); };
    __m128i any = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 16 <= units; i += 16) {
        const __m128i a = load(i);
        const __m128i b = load(i + 8);
        any = _mm_or_si128(any, _mm_or_si128(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
    }
    if (i != units) {
        // Eight units, then the last eight; both may overlap what is done.
        const ULONG first = units - i > 8 ? i : units - 8;
        const __m128i a = load(first);
        const __m128i b = load(units - 8);
        any = _mm_or_si128(any, _mm_or_si128(a, b));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + first), _mm_packus_epi16(a, a));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + units - 8), _mm_packus_epi16(b, b));
    }
    // A unit past 0x7F reaches 0x8000 on 0x7F80 more, the top bit of its high byte.
    const __m128i lift = _mm_adds_epu16(any, _mm_set1_epi16(0x7F80));
    return (_mm_movemask_epi8(lift) & 0xAAAA) == 0;
#else
    return PbNarrowAscii(text, units, out);
#endif
}

// The zero bytes among 64 as a mask, bit n for byte n.
[[gnu::always_inline]] inline ULONG64 ZeroBytesOf64(const UCHAR *bytes)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto zeros = [&](ULONG chunk) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + chunk * 16));
        // The mask's upper bits are clear: no narrowing needed.
        return ULONG64{static_cast<ULONG>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << (chunk * 16);
    };
    // Spelled out: the compiler keeps a loop here.
    return zeros(0) | zeros(1) | zeros(2) | zeros(3);
#else
    ULONG64 mask = 0;
    for (ULONG i = 0; i < 64; ++i) {
        mask |= ULONG64{bytes[i] == 0} << i;
    }
    return mask;
#endif
}

// The tag fields of a collection of the tag set's own class, read from its
// state: no virtual call and no copy to the stack. In GetTags's order
// (system tags, then the long ones), each the tag's bytes and the tag as a
// fixed64. Gives the position after them, or null when they do not all fit
// before limit (the bytes before limit may then be written).
[[gnu::always_inline]] inline UCHAR *PutOwnTags(const TagState *state, ULONG tagWord, UCHAR *out, const UCHAR *limit)
{
    if (state == nullptr) {
        return out;
    }
    const size_t tagSize = tagWord >> 24;
    const size_t fieldSize = tagSize + sizeof(ULONG64);
    // Four bytes of tag word; the value overwrites those past the tag.
    const auto put = [tagWord, tagSize, fieldSize](UCHAR *at, ULONG64 tag) {
        memcpy(at, &tagWord, sizeof(tagWord));
        memcpy(at + tagSize, &tag, sizeof(tag));
        return at + fieldSize;
    };
    const TagState::Bitmap &bitmap = state->GetBitmap();
    if (bitmap.Buffer != nullptr) {
        // Bit n is bit n % 8 of byte n / 8. The bytes that hold a tag at all
        // come first, found at once: system tags are few, the bitmap long.
        const auto *bytes = reinterpret_cast<const UCHAR *>(bitmap.Buffer);
        ULONG64 used = ~ZeroBytesOf64(bytes);
        for (; used != 0; used &= used - 1) {
            const auto at = static_cast<ULONG>(__builtin_ctzll(used));
            for (ULONG bits = bytes[at]; bits != 0; bits &= bits - 1) {
                if (static_cast<size_t>(limit - out) < fieldSize) {
                    return nullptr;
                }
                out = put(out, at * 8 + static_cast<ULONG>(__builtin_ctz(bits)));
            }
        }
    }
    const TagState::Array &array = state->GetArray();
    const ULONG count = array.Count;
    const ULONG64 *elements = array.Elements;
    if (static_cast<size_t>(limit - out) < count * fieldSize) {
        return nullptr;
    }
    for (ULONG i = 0; i < count; ++i) {
        out = put(out, elements[i]);
    }
    return out;
}

// The tag fields of any other collection, through GetTags: gives the
// position after them, null when they do not fit, or out unchanged with
// failed set when the collection fails.
[[gnu::noinline]] UCHAR *PutForeignTags(ITagCollection *tags, const EncodeOp &op, UCHAR *out, const UCHAR *limit,
                                        bool *failed)
{
    constexpr ULONG kStackTags = 64;
    ULONG64 values[kStackTags];
    ULONG count = 0;
    if (!NT_SUCCESS(tags->GetTags(values, kStackTags, &count))) {
        *failed = true;
        return out;
    }
    if (static_cast<size_t>(limit - out) < ULONG64{count} * (TagSizeOf(op) + sizeof(ULONG64))) {
        return nullptr;
    }
    for (ULONG t = 0; t < count; ++t) {
        out = PutOpTag(op, out);
        memcpy(out, &values[t], sizeof(ULONG64));
        out += sizeof(ULONG64);
    }
    return out;
}

// The size of an event built on this bus by the plan of its layout, as
// SerializeWithPlan writes it: the set slots and the room the plan gives
// the unset ones. Gives false, with pass untouched, for what only the
// generic walk takes (as EncodeDirect does).
[[gnu::always_inline]] inline bool SizeEventWithPlan(const EncodePlan &plan, PopulateEvent *populate,
                                                     ULONG formatFlags, OnePass *pass)
{
    if (!plan.Direct || populate->GetCapacity() != plan.Count) {
        return false;
    }
    const auto skipped = static_cast<UCHAR>(SkippedFlags(formatFlags));
    const bool reserve = (formatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0;
    ULONG64 total = 0;
    if (!SizeWithPlan(plan.Ops, plan.Ops + plan.Count, populate->GetSlots(), skipped, reserve, &total) ||
        total > 0xFFFFFFFFull) {
        return false;
    }
    pass->Size = static_cast<ULONG>(total);
    pass->Written = 0;
    return true;
}

[[gnu::noinline]] NTSTATUS SerializeByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity,
                                           ULONG formatFlags, ULONG *length);

// SerializeEvent for a buffer. An event built on this bus goes by the plan
// of its layout, in one pass over the plan and the slots side by side: a
// slot that holds what the plan expects is written from there (its tag
// from the plan), an unset one adds the room the plan gives it. While the
// buffer has plenty of room a scalar goes in without its exact size; near
// the end each field is sized exactly first, and once one does not fit the
// rest is only sized. Anything else, and whatever the plan refuses, goes to
// SerializeByPass from the start. Never inlined (it jumps by a table of
// labels), so it holds the whole way and SerializeEvent only passes on.
[[gnu::noinline]] NTSTATUS SerializeWithPlan(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity,
                                             ULONG formatFlags, ULONG *length)
{
    // What only the way out needs is read back from memory there, so the
    // walk keeps its own values in registers.
    struct {
        IEventBus *Bus;
        IEvent *Event;
        UCHAR *Buffer;
        ULONG Capacity;
        ULONG FormatFlags;
        ULONG *Length;
    } call{bus, event, buffer, capacity, formatFlags, length};
    asm("" : "+m"(call));
    const auto byPass = [&call]() {
        return SerializeByPass(call.Bus, call.Event, call.Buffer, call.Capacity, call.FormatFlags, call.Length);
    };
    PopulateEvent *own =
        (formatFlags & EVENT_FORMAT_FIELD_REFERENCES) == 0 ? PopulateEvent::FromEvent(event) : nullptr;
    if (own == nullptr || own->GetBus() != bus) {
        return byPass();
    }
    EventCodecPlans *plans = bus->GetCodecPlans();
    if (plans == nullptr || (own->GetDescriptor().GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0) {
        return byPass();
    }
    const EncodePlan *plan = EncodePlanOf(bus, plans, own);
    if (plan == nullptr || !plan->Direct || own->GetCapacity() != plan->Count) {
        return byPass();
    }
    const auto skipped = static_cast<UCHAR>(SkippedFlags(formatFlags));
    // Whether unset optional fields take room: asked only where one is met.
    const auto reserve = [&call]() { return (call.FormatFlags & EVENT_FORMAT_NO_OPTIONAL_RESERVE) == 0; };
    const POPULATE_FIELD_SLOT *slot = own->GetSlots();
    const EncodeOp *op = plan->Ops;
    const EncodeOp *const end = op + plan->Count;
    UCHAR *out = buffer;
    UCHAR *const limit = buffer + capacity;
    ULONG64 unwritten = 0;
    // A scalar field of a set slot: its 8 bytes cut to the field's width.
    const auto scalar = [&]() {
        ULONG64 value;
        memcpy(&value, slot->Value.Scalar, sizeof(value));
        return value & op->Mask;
    };
    // A scalar needs no exact size before scalarEnd, where less than
    // kScalarRoom is left (from the start when the buffer is smaller).
    const UCHAR *const scalarEnd =
        static_cast<size_t>(limit - out) >= kScalarRoom ? limit - (kScalarRoom - 1) : out;
    // One indirect jump per field, by the op's code: no range check, no test
    // for the common case first, and no end test (the plan's last op is an
    // ENCODE_OP_END past its fields, whose slot is not read). Each writer
    // checks first that the slot holds what the plan expects. When the format
    // flags leave some entry of the plan out, each field goes by skip first.
    static const void *const kWrite[] = {&&varintTag1, &&varint,     &&fixed64, &&fixed32, &&textTag1, &&text,
                                         &&bytesTag1,  &&bytes,      &&tags,    &&suppressed, &&generic, &&finish};
    static const void *const kSkipFirst[] = {&&skip, &&skip, &&skip, &&skip, &&skip, &&skip,
                                             &&skip, &&skip, &&skip, &&skip, &&skip, &&finish};
    static_assert(sizeof(kWrite) / sizeof(kWrite[0]) == ENCODE_OP_END + 1);
    static_assert(sizeof(kSkipFirst) == sizeof(kWrite));
    const void *const *const write = (plan->SkipBits & skipped) != 0 ? kSkipFirst : kWrite;
    const auto room = [&]() { return static_cast<size_t>(limit - out); };
    goto *write[op->Code];
next:
    ++op;
    ++slot;
    goto *write[op->Code];
unset:
    if (slot->FieldId != 0 || op->Unset == ENCODE_UNSET_REFUSED) {
        goto refuse;
    }
    if (op->Unset == ENCODE_UNSET_RESERVE && reserve() && (op->Skip & skipped) == 0) {
        unwritten += TagSizeOf(*op) + PB_MAX_VARINT64_BYTES;
    }
    goto next;
skip:
    if (SlotMatches(*slot, op->Key) && (op->Skip & skipped) != 0) {
        goto next;
    }
    goto *kWrite[op->Code];
varintTag1: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    const ULONG64 value = scalar();
    if (out >= scalarEnd && room() < 1 + PbVarintSize(value)) [[unlikely]] {
        goto full;
    }
    if (value < 0x80) {
        // Tag and value in one move: the common small number.
        const auto pair = static_cast<USHORT>((op->TagWord & 0xFF) | value << 8);
        memcpy(out, &pair, sizeof(pair));
        out += sizeof(pair);
        goto next;
    }
    *out = static_cast<UCHAR>(op->TagWord);
    out = PutVarint(out + 1, value);
    goto next;
}
varint: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    const ULONG64 value = scalar();
    if (out >= scalarEnd && room() < TagSizeOf(*op) + PbVarintSize(value)) [[unlikely]] {
        goto full;
    }
    out = PutVarint(PutOpTag(*op, out), value);
    goto next;
}
fixed64: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    const ULONG64 value = scalar();
    const size_t tagSize = TagSizeOf(*op);
    if (room() < tagSize + 8) [[unlikely]] {
        goto full;
    }
    // Four bytes of tag word; the value overwrites those past the tag.
    memcpy(out, &op->TagWord, sizeof(op->TagWord));
    memcpy(out + tagSize, &value, 8);
    out += tagSize + 8;
    goto next;
}
fixed32: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    const auto value = static_cast<ULONG>(scalar());
    const size_t tagSize = TagSizeOf(*op);
    if (room() < tagSize + 4) [[unlikely]] {
        goto full;
    }
    memcpy(out, &op->TagWord, sizeof(op->TagWord));
    memcpy(out + tagSize, &value, 4);
    out += tagSize + 4;
    goto next;
}
textTag1: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    // Text of 8 to 127 units (most): tag and one-byte prefix in one move.
    const UNICODE_STRING &text = slot->Value.String;
    const ULONG units = text.Buffer == nullptr ? 0 : text.Length / sizeof(WCHAR);
    if (units >= 8 && units < 0x80) {
        if (room() < 2 + units) {
            goto full;
        }
        if (!NarrowTextInline(text.Buffer, units, out + 2)) {
            goto refuse;
        }
        const auto pair = static_cast<USHORT>((op->TagWord & 0xFF) | units << 8);
        memcpy(out, &pair, sizeof(pair));
        out += 2 + units;
        goto next;
    }
    // Any other length: on as for a longer tag, the slot checked already.
    goto textChecked;
}
text:
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
textChecked: {
    const UNICODE_STRING &text = slot->Value.String;
    const ULONG units = text.Buffer == nullptr ? 0 : text.Length / sizeof(WCHAR);
    const ULONG tagSize = TagSizeOf(*op);
    const ULONG prefix = units < 0x80 ? 1 : PbVarintSize(units);
    if (room() < tagSize + prefix + units) {
        goto full;
    }
    UCHAR *body = out + tagSize + prefix;
    if (units >= 8 && units <= 64 ? !NarrowTextInline(text.Buffer, units, body)
                                  : units != 0 && !PbNarrowAscii(text.Buffer, units, body)) {
        goto refuse;
    }
    if (tagSize == 1 && prefix == 1) {
        const auto pair = static_cast<USHORT>((op->TagWord & 0xFF) | units << 8);
        memcpy(out, &pair, sizeof(pair));
    } else {
        PbEncodeVarint(units, PutOpTag(*op, out));
    }
    out = body + units;
    goto next;
}
bytesTag1: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    // Fewer than 0x80 bytes (most): tag and one-byte prefix in one move.
    const SIZED_BUFFER &bytes = slot->Value.Buffer;
    const ULONG size = bytes.Data == nullptr ? 0 : bytes.Size;
    if (size < 0x80) {
        if (room() < 2 + size) {
            goto full;
        }
        const auto pair = static_cast<USHORT>((op->TagWord & 0xFF) | size << 8);
        memcpy(out, &pair, sizeof(pair));
        CopyBytes(out + 2, bytes.Data, size);
        out += 2 + size;
        goto next;
    }
    // More: on as for a longer tag, the slot checked already.
    goto bytesChecked;
}
bytes:
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
bytesChecked: {
    const SIZED_BUFFER &bytes = slot->Value.Buffer;
    const ULONG size = bytes.Data == nullptr ? 0 : bytes.Size;
    if (room() < ULONG64{TagSizeOf(*op)} + PbVarintSize(size) + size) {
        goto full;
    }
    out = PutOpTag(*op, out);
    out += PbEncodeVarint(size, out);
    CopyBytes(out, bytes.Data, size);
    out += size;
    goto next;
}
tags: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    ITagCollection *tags = slot->Value.Tags;
    if (tags == nullptr) {
        goto refuse;
    }
    UCHAR *after;
    if (typeid(*tags) == typeid(TagCollection)) [[likely]] {
        after = PutOwnTags(static_cast<TagCollection *>(tags)->GetTagState(), op->TagWord, out, limit);
    } else {
        bool failed = false;
        after = PutForeignTags(tags, *op, out, limit, &failed);
        if (failed) {
            goto refuse;
        }
    }
    if (after == nullptr) {
        goto full;
    }
    out = after;
    goto next;
}
suppressed: {
    if (!SlotMatches(*slot, op->Key)) [[unlikely]] {
        goto unset;
    }
    UCHAR *after = PutSuppressed(*op, *slot, out, room(), &unwritten);
    if (after == nullptr) {
        goto full;
    }
    out = after;
    goto next;
}
generic:
    // Only an unset one, with the room the plan gives it, goes on from here.
    if (!SlotMatches(*slot, op->Key)) {
        goto unset;
    }
    goto refuse;
finish:
full: {
    // Once every field went in, the size is what was written and the room reserved.
    ULONG64 total = static_cast<ULONG64>(out - call.Buffer) + unwritten;
    if ((op != end && !SizeWithPlan(op, end, slot, skipped, reserve(), &total)) || total > 0xFFFFFFFFull) {
        return byPass();
    }
    if (call.Capacity < total) {
        *call.Length = static_cast<ULONG>(total);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The buffer holds the whole size, so every field was written.
    *call.Length = static_cast<ULONG>(out - call.Buffer);
    return STATUS_SUCCESS;
}
refuse:
    // What the plan refuses, the one pass takes from the start.
    return byPass();
}

void EncodeOnePass(IEventBus *bus, IEvent *event, ULONG formatFlags, UCHAR *buffer, ULONG capacity, OnePass *pass)
{
    // An event built on this bus holds the layout the bus gives for it, as
    // long as the bus has its manifest (which keeps the codec plans): no
    // need to ask the bus again.
    PopulateEvent *own =
        (formatFlags & EVENT_FORMAT_FIELD_REFERENCES) == 0 ? PopulateEvent::FromEvent(event) : nullptr;
    EventCodecPlans *plans = own != nullptr && own->GetBus() == bus ? bus->GetCodecPlans() : nullptr;
    const bool ownLayout =
        plans != nullptr && (own->GetDescriptor().GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0;
    if (ownLayout) {
        const EncodePlan *plan = EncodePlanOf(bus, plans, own);
        // SerializeEvent has tried the plan on a buffer already.
        if (plan != nullptr ? buffer == nullptr && SizeEventWithPlan(*plan, own, formatFlags, pass)
                            : EncodeDirect(bus, own, own->GetDescriptor(), formatFlags, buffer, capacity, pass)) {
            return;
        }
    }
    EncodeWalk(bus, event, formatFlags, buffer, capacity, ownLayout, pass);
}

} // namespace

// ---- Operations ------------------------------------------------------------------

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
    const NTSTATUS status = WalkFields(bus, event, formatFlags, STATUS_FIELD_DATA_NOT_FOUND, [&](const SelectedField
                                                                                                      &field) {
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
    const NTSTATUS status = WalkFields(bus, event, formatFlags, STATUS_BAD_CONFIGURATION, [&](const SelectedField
                                                                                                   &field) {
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

namespace {

// SerializeEvent by the one pass: the size query, the slots' own encoding,
// the generic walk and their refusals.
[[gnu::noinline]] NTSTATUS SerializeByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity,
                                           ULONG formatFlags, ULONG *length)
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

} // namespace

NTSTATUS SerializeEvent(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                        ULONG *length)
{
    if (bus == nullptr || event == nullptr || length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return buffer != nullptr ? SerializeWithPlan(bus, event, buffer, capacity, formatFlags, length)
                             : SerializeByPass(bus, event, buffer, capacity, formatFlags, length);
}


// ---- Codec plans -----------------------------------------------------------------

namespace {

template <typename Plan>
std::atomic<Plan *> *AllocatePlanSlots(ULONG capacity, ULONG poolTag)
{
    auto *slots =
        static_cast<std::atomic<Plan *> *>(ExAllocatePoolWithTag(0, size_t{capacity} * sizeof(std::atomic<Plan *>), poolTag));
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

NTSTATUS DeserializeEvent(IEventBus *bus, ULONG eventId, const UCHAR *data, size_t length, IEvent **event,
                          ULONG completionMode)
{
    if (bus == nullptr || event == nullptr || (data == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    EventCodecPlans *plans = bus->GetCodecPlans();
    const DecodePlan *kept = plans != nullptr ? plans->Find(eventId) : nullptr;
    // A planned event's layout is read where the plan keeps it: a copy on
    // the stack read back field by field stalls on its own wide stores.
    EventTypeDescriptor asked;
    const EventTypeDescriptor *layoutOf = &asked;
    NTSTATUS status = STATUS_SUCCESS;
    if (kept != nullptr) {
        layoutOf = &kept->Descriptor;
    } else {
        asked.Reset();
        status = bus->GetEventFieldData(eventId, &asked);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const EventTypeDescriptor &descriptor = *layoutOf;
    ComponentContext *context = bus->GetContext();
    // Made here, not through the component manager: the codec is the event
    // class's own neighbour, and the lookup would cost a fifth of a decode.
    // A PopulateEvent keeps the decoded strings and buffers in its own block
    // beside its slots: their UTF-16 and byte forms take at most twice the
    // message, and the block at most the bound beyond the slots.
    const ULONG storage = length > kValueStorageLimit / 2 ? kValueStorageLimit : static_cast<ULONG>(length) * 2;
    PopulateEvent *concrete = nullptr;
    status = PopulateEvent::CreateWithStorage(context, eventId, bus, descriptor, storage, &concrete);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create populate event: %!STATUS!", status);
        return status;
    }
    IPopulateEvent *populate = concrete;
    {
        Layout layout;
        const FieldSetter setter(bus, concrete);
        status = layout.Build(bus, plans, kept, eventId, descriptor);
        if (NT_SUCCESS(status)) {
            status = DecodeFields(bus, &layout, eventId, setter, data, static_cast<ULONG>(length));
        }
        if (NT_SUCCESS(status)) {
            status = SetCollections(context, &layout, setter);
        }
    }
    if (NT_SUCCESS(status)) {
        // The decoder's reference becomes the caller's.
        status = concrete->CompleteOwnedEvent(event, completionMode);
        if (NT_SUCCESS(status)) {
            return status;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete event: %!STATUS!", status);
    }
    populate->Release();
    return status;
}

namespace {

// The bus's plan of the event, made and kept when the event has none yet;
// null, without a trace, when its layout cannot have one. A plan that finds
// no room is the caller's to free (*owned).
const DecodePlan *PlanOf(IEventBus *bus, EventCodecPlans *plans, ULONG eventId, DecodePlan **owned)
{
    *owned = nullptr;
    if (const DecodePlan *kept = plans->Find(eventId)) {
        return kept;
    }
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    if (!NT_SUCCESS(bus->GetEventFieldData(eventId, &descriptor))) {
        return nullptr;
    }
    // What BuildDecodePlan would refuse, asked first so that it traces nothing.
    for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
        FieldDescriptor field;
        USHORT type = 0;
        ULONG wireType = 0;
        if (!NT_SUCCESS(LayoutEntryAt(descriptor, i, &field)) || !ReadFieldData(bus, field.FieldId, &type, &wireType)) {
            return nullptr;
        }
    }
    DecodePlan *plan = nullptr;
    if (!NT_SUCCESS(BuildDecodePlan(bus, eventId, descriptor, &plan))) {
        return nullptr;
    }
    const DecodePlan *kept = plans->Publish(plan);
    if (kept == nullptr) {
        *owned = plan;
        return plan;
    }
    return kept;
}

} // namespace

NTSTATUS PopulatePlannedEvent(ComponentContext *context, IEventBus *bus, ULONG eventId, const PLANNED_FIELD *fields,
                              ULONG count, ULONG mode, IEvent **event, bool *planned)
{
    *planned = false;
    EventCodecPlans *plans = bus != nullptr ? bus->GetCodecPlans() : nullptr;
    if (plans == nullptr) {
        return STATUS_SUCCESS;
    }
    DecodePlan *owned = nullptr;
    const DecodePlan *plan = PlanOf(bus, plans, eventId, &owned);
    if (plan == nullptr) {
        return STATUS_SUCCESS;
    }
    *planned = true;
    // InitializeEvent's layout is the plan's: the same descriptor, read once.
    PopulateEvent *concrete = nullptr;
    NTSTATUS status = PopulateEvent::CreateWithStorage(context, eventId, bus, plan->Descriptor, 0, &concrete);
    ULONG adopted = 0; // fields up to here handed their adopted references over
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        const USHORT fieldId = fields[i].FieldId;
        const LayoutEntry *entry = nullptr;
        for (ULONG e = 0; e < plan->Count; ++e) {
            if (plan->Entries[e].FieldId == fieldId) {
                entry = &plan->Entries[e];
                break;
            }
        }
        // SetFieldPrepared is SetFieldData for a field of the layout; any
        // other field goes SetFieldData's way to be refused as it refuses it.
        if (fields[i].Adopted) {
            auto *collection = *static_cast<IContextCollection *const *>(fields[i].Value);
            adopted = i + 1;
            if (entry != nullptr) {
                status = concrete->AdoptCollectionPrepared(entry->Position, entry->Prepared, collection);
            } else {
                status = concrete->SetFieldData(fieldId, fields[i].Value);
                ReleaseInterface(collection);
            }
            continue;
        }
        status = entry != nullptr ? concrete->SetFieldPrepared(entry->Position, entry->Prepared, fields[i].Value)
                                  : concrete->SetFieldData(fieldId, fields[i].Value);
    }
    // Adopted references of fields never reached are released here.
    for (ULONG i = adopted; i < count; ++i) {
        if (fields[i].Adopted) {
            IContextCollection *collection = *static_cast<IContextCollection *const *>(fields[i].Value);
            ReleaseInterface(collection);
        }
    }
    if (NT_SUCCESS(status)) {
        status = concrete->CompleteOwnedEvent(event, mode);
    }
    if (!NT_SUCCESS(status) && concrete != nullptr) {
        static_cast<IPopulateEvent *>(concrete)->Release();
    }
    FreeDecodePlan(owned);
    return status;
}
