// The slots' own encoding: the whole message straight from the slots of an
// event built on this bus, for an event whose layout the bus has no plan of.

#include "core/event_codec_internal.h"

namespace codec {

namespace {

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

} // namespace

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

namespace {

// The sizes of slots from index on, as the direct pass counts them without
// writing: after the buffer ran out, or with none.
bool SizeSlots(const DirectPass &direct, const POPULATE_FIELD_SLOT *slots, USHORT index, USHORT count, ULONG64 *total)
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

} // namespace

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

} // namespace codec
