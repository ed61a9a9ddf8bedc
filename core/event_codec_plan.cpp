// The plan route: SerializeEvent for a buffer by the plan the bus keeps of
// the event's layout, one pass over the plan and the slots side by side.

#include "core/event_codec_internal.h"

#include <cstddef>
#include <new>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/tag_set.h"

namespace codec {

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
    // One op past the fields: ENCODE_OP_END, where the writer stops. Then
    // the field index, at least twice the entries, so that a probe is short
    // and ends at a free cell.
    const size_t opBytes = offsetof(EncodePlan, Ops) + (size_t{count} + 1) * sizeof(EncodeOp);
    ULONG cells = 8;
    while (cells < ULONG{count} * 2) {
        cells *= 2;
    }
    const size_t indexBytes = size_t{cells} * sizeof(FieldIndexCell);
    const size_t preparedAt = (opBytes + indexBytes + 15) & ~size_t{15};
    const size_t mandatoryAt = preparedAt + size_t{count} * sizeof(POPULATE_FIELD_SLOT);
    const size_t bytes = mandatoryAt + size_t{count} * sizeof(USHORT);
    auto *plan = static_cast<EncodePlan *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_PB_ENCODE_PLAN));
    if (plan == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate the encode plan: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(plan, 0, bytes);
    plan->EventId = eventId;
    plan->Count = count;
    plan->Ops[count].Code = ENCODE_OP_END;
    auto *index = reinterpret_cast<FieldIndexCell *>(reinterpret_cast<UCHAR *>(plan) + opBytes);
    plan->Index = index;
    plan->IndexMask = cells - 1;
    for (USHORT i = 0; i < count; ++i) {
        USHORT fieldId;
        USHORT wireTag;
        USHORT flags;
        descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
        if (fieldId == 0) {
            // Never looked up: id 0 marks the free cells.
            continue;
        }
        for (ULONG at = FieldIndexHash(fieldId);; ++at) {
            FieldIndexCell &cell = index[at & plan->IndexMask];
            if (cell.FieldId == 0) {
                cell = FieldIndexCell{fieldId, i};
                break;
            }
            if (cell.FieldId == fieldId) {
                plan->Repeats = TRUE;
                break;
            }
        }
    }
    auto *preparedSlots = reinterpret_cast<POPULATE_FIELD_SLOT *>(reinterpret_cast<UCHAR *>(plan) + preparedAt);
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
                   : kind == FieldKind::Scalar         ? ENCODE_UNSET_RESERVE
                                                       : ENCODE_UNSET_NOTHING;
        op.Skip = static_cast<UCHAR>(flags & (EVENT_FIELD_ON_REQUEST | EVENT_FIELD_DROPPABLE));
        plan->SkipBits |= op.Skip;
        op.Mask = width >= 1 && width <= 8 ? ~0ull >> (64 - 8 * width) : ~0ull;
        // A base size of 0 is refused by the setters, with their trace.
        if (width != 0) {
            preparedSlots[i] = prepared;
        }
    }
    if (plan->Direct) {
        plan->Prepared = preparedSlots;
        auto *mandatory = reinterpret_cast<USHORT *>(reinterpret_cast<UCHAR *>(plan) + mandatoryAt);
        for (USHORT i = 0; i < count; ++i) {
            USHORT fieldId;
            USHORT wireTag;
            USHORT flags;
            descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
            if ((flags & EVENT_FIELD_OPTIONAL) == 0) {
                mandatory[plan->MandatoryCount++] = i;
            }
        }
        plan->Mandatory = mandatory;
    }
    *out = plan;
    return STATUS_SUCCESS;
}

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
bool SizeWithPlan(const EncodeOp *op, const EncodeOp *end, const POPULATE_FIELD_SLOT *slot, UCHAR skipped, bool reserve,
                  ULONG64 *total)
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
    const ULONG size = tagSize + (shape <= SLOT_SHAPE_VARINT8   ? PbVarintSize(value)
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
[[gnu::always_inline]] inline bool SizeEventWithPlan(const EncodePlan &plan, PopulateEvent *populate, ULONG formatFlags,
                                                     OnePass *pass)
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

} // namespace

const EncodePlan *EncodePlanFor(IEventBus *bus, EventCodecPlans *plans, PopulateEvent *event)
{
    return EncodePlanOf(bus, plans, event);
}

bool SizeEventByPlan(const EncodePlan &plan, PopulateEvent *populate, ULONG formatFlags, OnePass *pass)
{
    return SizeEventWithPlan(plan, populate, formatFlags, pass);
}

// Where SerializeByPlan leaves its results: the length alone, or the
// length and the size demanded.
inline void PutLength(ULONG *result, ULONG length) { *result = length; }
inline void PutLength(SIZED_LENGTH *result, ULONG length) { result->Length = length; }
inline void PutSize(ULONG *, ULONG) {}
inline void PutSize(SIZED_LENGTH *result, ULONG size) { result->Size = size; }
inline NTSTATUS ByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags, ULONG *length)
{
    return SerializeByPass(bus, event, buffer, capacity, formatFlags, length, nullptr);
}
inline NTSTATUS ByPass(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                       SIZED_LENGTH *result)
{
    return SerializeByPass(bus, event, buffer, capacity, formatFlags, &result->Length, &result->Size);
}

// SerializeEvent for a buffer. An event built on this bus goes by the plan
// of its layout, in one pass over the plan and the slots side by side: a
// slot that holds what the plan expects is written from there (its tag
// from the plan), an unset one adds the room the plan gives it. While the
// buffer has plenty of room a scalar goes in without its exact size; near
// the end each field is sized exactly first, and once one does not fit the
// rest is only sized. Anything else, and whatever the plan refuses, goes to
// SerializeByPass from the start. Never inlined (it jumps by a table of
// labels), so it holds the whole way and SerializeEvent only passes on.
// Out is the length alone (SerializeEvent), or the length with the size
// demanded (SerializeEventSized), so that the plain call keeps its six
// arguments in registers.
template <typename Out>
[[gnu::noinline]] NTSTATUS SerializeByPlan(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity,
                                           ULONG formatFlags, Out *result)
{
    // What only the way out needs is read back from memory there, so the
    // walk keeps its own values in registers.
    struct {
        IEventBus *Bus;
        IEvent *Event;
        UCHAR *Buffer;
        ULONG Capacity;
        ULONG FormatFlags;
        Out *Result;
    } call{bus, event, buffer, capacity, formatFlags, result};
    asm("" : "+m"(call));
    const auto byPass = [&call]() {
        return ByPass(call.Bus, call.Event, call.Buffer, call.Capacity, call.FormatFlags, call.Result);
    };
    PopulateEvent *own = (formatFlags & EVENT_FORMAT_FIELD_REFERENCES) == 0 ? PopulateEvent::FromEvent(event) : nullptr;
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
    const UCHAR *const scalarEnd = static_cast<size_t>(limit - out) >= kScalarRoom ? limit - (kScalarRoom - 1) : out;
    // One indirect jump per field, by the op's code: no range check, no test
    // for the common case first, and no end test (the plan's last op is an
    // ENCODE_OP_END past its fields, whose slot is not read). Each writer
    // checks first that the slot holds what the plan expects. When the format
    // flags leave some entry of the plan out, each field goes by skip first.
    static const void *const kWrite[] = {&&varintTag1, &&varint, &&fixed64, &&fixed32,    &&textTag1, &&text,
                                         &&bytesTag1,  &&bytes,  &&tags,    &&suppressed, &&generic,  &&finish};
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
varintTag1 : {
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
varint : {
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
fixed64 : {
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
fixed32 : {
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
textTag1 : {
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
textChecked : {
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
bytesTag1 : {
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
bytesChecked : {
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
tags : {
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
suppressed : {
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
full : {
    // Once every field went in, the size is what was written and the room reserved.
    ULONG64 total = static_cast<ULONG64>(out - call.Buffer) + unwritten;
    if ((op != end && !SizeWithPlan(op, end, slot, skipped, reserve(), &total)) || total > 0xFFFFFFFFull) {
        return byPass();
    }
    PutSize(call.Result, static_cast<ULONG>(total));
    if (call.Capacity < total) {
        PutLength(call.Result, static_cast<ULONG>(total));
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The buffer holds the whole size, so every field was written.
    PutLength(call.Result, static_cast<ULONG>(out - call.Buffer));
    return STATUS_SUCCESS;
}
refuse:
    // What the plan refuses, the one pass takes from the start.
    return byPass();
}

NTSTATUS SerializeWithPlan(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                           ULONG *length)
{
    return SerializeByPlan(bus, event, buffer, capacity, formatFlags, length);
}

NTSTATUS SerializeWithPlanSized(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                                SIZED_LENGTH *result)
{
    return SerializeByPlan(bus, event, buffer, capacity, formatFlags, result);
}

} // namespace codec
