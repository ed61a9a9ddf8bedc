#pragma once
// What the routes of the event codec share: the kinds of fields, the
// selection of a layout entry's value, the cursor the writers advance and
// the plans the bus keeps. Included by the codec's own files only.

#include <atomic>
#include <cstring>

#include "core/context_collection.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/wire/protobuf.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace codec {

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
inline bool ReadFieldData(IEventBus *bus, USHORT fieldId, USHORT *type, ULONG *wireType)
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
inline bool WireTypeSuitsKind(FieldKind kind, ULONG wireType)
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

inline bool IsOptional(const SelectedField &field) { return (field.Flags & EVENT_FIELD_OPTIONAL) != 0; }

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

inline bool IsSkipped(const FieldDescriptor &entry, ULONG formatFlags)
{
    return ((entry.Flags & EVENT_FIELD_ON_REQUEST) != 0 && (formatFlags & EVENT_FORMAT_INCLUDE_ON_REQUEST) == 0) ||
           ((entry.Flags & EVENT_FIELD_DROPPABLE) != 0 && (formatFlags & EVENT_FORMAT_DROP_DROPPABLE) != 0);
}

// The selection of an entry's value once its field data is known. The
// status is that of a missing field data entry.
NTSTATUS SelectFieldWithData(IEventBus *bus, const FieldSource &source, const FieldDescriptor &entry,
                             const OriginSource &origins, NTSTATUS missingStatus, SelectedField *field);

// The scalar zero-extended from its width.
inline NTSTATUS ScalarValue(const SelectedField &field, ULONG64 *value)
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

inline IContextCollection *AsContextCollection(const void *value)
{
    return static_cast<IContextCollection *>(const_cast<void *>(value));
}

inline ITagCollection *AsTagCollection(const void *value)
{
    return static_cast<ITagCollection *>(const_cast<void *>(value));
}

// The length of a length-delimited value.
inline NTSTATUS ValueLength(const SelectedField &field, ULONG *length)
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

// ---- Writing ---------------------------------------------------------------------

struct WriteCursor {
    UCHAR *Buffer;
    ULONG Capacity;
    ULONG Offset;
};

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

inline NTSTATUS PutTag(WriteCursor *cursor, ULONG fieldNumber, ULONG wireType)
{
    return Put(cursor, [=](UCHAR *out, ULONG room, ULONG *n) { return WriteTag(fieldNumber, wireType, out, room, n); });
}

// A tag collection's fields at the cursor, one fixed64 per tag.
NTSTATUS WriteTagCollection(const SelectedField &field, WriteCursor *cursor);
// A present non-collection value at the cursor, by its wire type.
NTSTATUS WriteValue(const SelectedField &field, WriteCursor *cursor);

inline bool FirstBytesZero(const SelectedField &field)
{
    ULONG64 value = 0;
    return field.Kind == FieldKind::Scalar && NT_SUCCESS(ScalarValue(field, &value)) && value == 0;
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

// The entry flags that leave a field out under the format flags.
inline USHORT SkippedFlags(ULONG formatFlags)
{
    return static_cast<USHORT>(((formatFlags & EVENT_FORMAT_INCLUDE_ON_REQUEST) == 0 ? EVENT_FIELD_ON_REQUEST : 0) |
                               ((formatFlags & EVENT_FORMAT_DROP_DROPPABLE) != 0 ? EVENT_FIELD_DROPPABLE : 0));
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

// ---- The routes ------------------------------------------------------------------

// The one pass of SerializeEvent without a plan: the plan's sizing for a
// size query, else the slots' own encoding, else the generic walk.
void EncodeOnePass(IEventBus *bus, IEvent *event, ULONG formatFlags, UCHAR *buffer, ULONG capacity, OnePass *pass);

// SerializeEvent by the one pass, with its traces and statuses; size, when
// not null, gets the size demanded once it is known.
NTSTATUS SerializeByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags, ULONG *length,
                         ULONG *size);

// SerializeEvent for a buffer, by the plan of the event's layout where it
// has one (event_codec_plan.cpp); the one pass for everything else.
NTSTATUS SerializeWithPlan(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                           ULONG *length);
// The same for SerializeEventSized: the length and the size demanded.
struct SIZED_LENGTH {
    ULONG Length;
    ULONG Size;
};
NTSTATUS SerializeWithPlanSized(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                                SIZED_LENGTH *result);

// The bus's plan of an event built on it, built on the event's first
// message; null when the bus has no room for it (event_codec_plan.cpp).
const EncodePlan *EncodePlanFor(IEventBus *bus, EventCodecPlans *plans, PopulateEvent *event);
// The size of an event by the plan of its layout, as SerializeWithPlan
// writes it; false, with pass untouched, for what only the generic walk takes.
bool SizeEventByPlan(const EncodePlan &plan, PopulateEvent *populate, ULONG formatFlags, OnePass *pass);

// The slots' own encoding (event_codec_slots.cpp): the whole message straight
// from the slots of an event built on this bus and layout, or false with
// pass untouched.
bool EncodeDirect(IEventBus *bus, PopulateEvent *populate, const EventTypeDescriptor &descriptor, ULONG formatFlags,
                  UCHAR *buffer, ULONG capacity, OnePass *pass);
// What a set slot of a short shape adds to the message with its tag; false
// for what only the generic walk sizes.
bool AddSetSlotSize(const POPULATE_FIELD_SLOT &slot, ULONG tagSize, ULONG64 *total);

// The generic walk (event_codec_walk.cpp) over the layout the bus gives;
// ownLayout: the slots' own encoding was tried on the event's own layout.
void EncodeWalk(IEventBus *bus, IEvent *event, ULONG formatFlags, UCHAR *buffer, ULONG capacity, bool ownLayout,
                OnePass *pass);

// ---- Plans -------------------------------------------------------------------------

// One layout entry with its field data.
struct LayoutEntry {
    USHORT FieldId;
    USHORT WireTag;
    USHORT Flags;
    USHORT Type;
    ULONG WireType;
    ULONG Size;                   // the type's base size
    LONG Position;                // the entry's index when no earlier entry has its id, else -1
    POPULATE_FIELD_SLOT Prepared; // the decoded event's slot of the field, but for the value
    FieldKind Kind;               // KindOf(Type)
    UCHAR Op;                     // DECODE_OP_*: how the decoder reads a value of the entry's wire type
};

// One layout entry as the encoder takes it.
struct EncodeOp {
    ULONG64 Key;   // the slot's leading bytes once the field is set (SlotKey)
    ULONG64 Mask;  // a scalar's value is its slot's 8 bytes masked by this
    ULONG TagWord; // the tag's bytes (at most three), its size in the top byte
    UCHAR Code;    // ENCODE_OP_*: how the encoder writes the field
    UCHAR Unset;   // ENCODE_UNSET_*: what an unset slot adds
    UCHAR Skip;    // the entry's EVENT_FIELD_ON_REQUEST and EVENT_FIELD_DROPPABLE bits
};
static_assert(sizeof(EncodeOp) == 24);

inline ULONG PlanHash(ULONG eventId) { return (eventId ^ (eventId >> 15)) * 0x9E3779B1u; }

// One cell of an encode plan's field index: a field id (0 in a free cell)
// and the layout entry where that id first appears.
struct FieldIndexCell {
    USHORT FieldId;
    USHORT Entry;
};

inline ULONG FieldIndexHash(USHORT fieldId) { return (ULONG{fieldId} * 0x9E3779B1u) >> 15; }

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

} // namespace codec

struct DecodePlan {
    ULONG EventId;
    ULONG Count;
    // The event's layout as the bus gave it, which lives with the manifest
    // as the plan does: a message of a planned event needs no lookup of it.
    EventTypeDescriptor Descriptor;
    ULONG FirstCollection; // the first collection entry's index, Count when there is none
    // Direct indexes (entry + 1) of the first entries of small field numbers.
    UCHAR ByTag[64];
    codec::LayoutEntry Entries[1]; // Count of them
};

struct EncodePlan {
    ULONG EventId;
    ULONG Count;
    // Every entry is legal, of a kind the plan takes, with short entries and
    // no field listed twice; otherwise the generic walk takes every message.
    BOOLEAN Direct;
    UCHAR SkipBits; // the entries' Skip bits together
    // Some field id is listed twice: a field may then sit at a later entry
    // than its first.
    BOOLEAN Repeats;
    // The first entry of each field id, open addressed (IndexMask + 1 cells,
    // more than Count, after the ops in the plan's block): the setters and
    // readers of a planned event find a field without a walk of its layout.
    ULONG IndexMask;
    const codec::FieldIndexCell *Index;
    // Of a direct plan (else null), per entry: the slot that setting the
    // field gives, but for its value and origin, as the setters would work
    // it out from the bus; an id 0 where only the setters' own way serves.
    // Then the mandatory entries in layout order, MandatoryCount of them.
    const POPULATE_FIELD_SLOT *Prepared;
    const USHORT *Mandatory;
    ULONG MandatoryCount;
    codec::EncodeOp Ops[1]; // Count of them, then an ENCODE_OP_END
};

// The first layout entry of a non-zero field id, as
// EventTypeDescriptor::FindFieldIndex gives it, or -1.
[[gnu::always_inline]] inline LONG EncodePlanFieldIndex(const EncodePlan *plan, USHORT fieldId)
{
    for (ULONG at = codec::FieldIndexHash(fieldId);; ++at) {
        const codec::FieldIndexCell &cell = plan->Index[at & plan->IndexMask];
        if (cell.FieldId == fieldId) {
            return cell.Entry;
        }
        if (cell.FieldId == 0) {
            return -1;
        }
    }
}

[[gnu::always_inline]] inline const DecodePlan *EventCodecPlans::Find(ULONG eventId) const
{
    return codec::FindPlan(m_Slots, m_Mask, eventId);
}

[[gnu::always_inline]] inline const EncodePlan *EventCodecPlans::FindEncode(ULONG eventId) const
{
    return codec::FindPlan(m_EncodeSlots, m_Mask, eventId);
}
