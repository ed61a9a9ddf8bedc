// Decoding: a message into a new event of the id it belongs to, by the plan
// the bus keeps of the event's layout.

#include "core/event_codec_internal.h"

#include <cstddef>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/planned_event.h"
#include "core/tag_set.h"
#include "runtime/text/strings.h"

namespace codec {

namespace {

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
        entry.Op = entry.Type == FIELD_TYPE_FIELD_REFERENCE || (entry.Type & FIELD_TYPE_COLLECTION) != 0
                       ? DECODE_OP_OTHER
                   : entry.Kind == FieldKind::Scalar && entry.WireType == PB_WIRE_VARINT           ? DECODE_OP_VARINT
                   : entry.Kind == FieldKind::String && entry.WireType == PB_WIRE_LENGTH_DELIMITED ? DECODE_OP_TEXT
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
[[gnu::always_inline]] inline NTSTATUS ReadBodyLength(const UCHAR *data, ULONG remaining, ULONG *bytes, ULONG *consumed)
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
                               ULONG remaining, ULONG *consumed)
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
                                     const UCHAR *data, ULONG remaining, ULONG *consumed)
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
    status =
        ContextCollectionFromProtobuf(&collection, factory, context, data + prefix, static_cast<ULONG>(size), &used);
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

NTSTATUS ReadCollectionField(Layout *layout, const LayoutEntry *entry, const UCHAR *data, ULONG remaining,
                             ULONG *consumed)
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

} // namespace

} // namespace codec

using namespace codec;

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
