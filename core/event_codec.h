#pragma once
// The protobuf wire form of events, for the cloud link and the other process
// boundaries. The bus's manifest gives each event's field layout: the wire
// tag of a field is its protobuf field number and the field's manifest entry
// its wire type. The event id is not part of the message; the carrier takes
// it beside the bytes and the decoder is told it.
//
// Field kinds follow the type bits as the event classes store them: 0x2000 a
// UTF-16 string (UNICODE_STRING), 0xC02A the large string (a SIZED_BUFFER of
// UTF-16 text), 0x4000 a byte buffer (SIZED_BUFFER), 0x8817 a tag collection
// (one fixed64 field per tag), 0x0400 a context collection (a nested message
// in its byte form), any other type without bit 15 a scalar of 1, 2, 4 or 8
// bytes (zero-extended, never sign-extended, as a varint).

#include <atomic>

#include "core/config/event_ids.h"
#include "core/event_bus.h"

// Format flags.
inline constexpr ULONG EVENT_FORMAT_INCLUDE_ON_REQUEST = 0x1;  // write EVENT_FIELD_ON_REQUEST fields
inline constexpr ULONG EVENT_FORMAT_FIELD_REFERENCES = 0x2;    // taken-over values as field references
inline constexpr ULONG EVENT_FORMAT_DROP_DROPPABLE = 0x4;      // leave EVENT_FIELD_DROPPABLE fields out
inline constexpr ULONG EVENT_FORMAT_NO_OPTIONAL_RESERVE = 0x8; // no room reserved for absent optional scalars
// What the users ask for.
inline constexpr ULONG EVENT_FORMAT_CLOUD = 0;
inline constexpr ULONG EVENT_FORMAT_EXTENSION_TASK = 0x9;
inline constexpr ULONG EVENT_FORMAT_RECORDER = 0xF;

// A field whose value came from another event, written in its place with
// format flag EVENT_FORMAT_FIELD_REFERENCES: a u64 of the source event's
// sequence (bits 32-63), the field's own id when it differs from the source
// field's (bits 16-31) and the source field id (bits 0-15).
inline constexpr USHORT FIELD_ID_FIELD_REFERENCE = 0xDB0;
inline constexpr USHORT FIELD_TYPE_FIELD_REFERENCE = 63;

// The field whose optional zero value stays out of the message.
inline constexpr USHORT FIELD_ID_ZERO_SUPPRESSED = FIELD_PROCESS_TREE_ID;

// Every field of the event's layout has field data, a wire type of 0, 1, 2
// or 5 that suits its kind (strings, buffers and context collections 2, tag
// collections 1) and is no collection other than a tag collection.
NTSTATUS ContainsOnlyLegalFields(IEventBus *bus, IEvent *event);

// The size SerializeEvent demands: never below what it writes, and above it
// by tag size + 10 per absent optional scalar unless the flags carry
// EVENT_FORMAT_NO_OPTIONAL_RESERVE.
NTSTATUS ComputeEventSerializedSize(IEventBus *bus, IEvent *event, ULONG formatFlags, ULONG *size);

// Writes the fields from offset start on; end gets the offset after the last byte.
NTSTATUS EventSerializeHelper(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG start,
                              ULONG formatFlags, ULONG *end);

// The message of an event. A capacity below the computed size gives that size
// in length and STATUS_BUFFER_TOO_SMALL, untraced (ask with no buffer and
// capacity 0); otherwise length gets the bytes written, which may be fewer.
NTSTATUS SerializeEvent(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                        ULONG *length);

// SerializeEvent that also gives the size it demands, whether or not the
// buffer held it (0 after any other failure): one walk into a buffer of a
// guessed capacity both writes the message and tells what a second try, or
// the next event of its kind, needs.
NTSTATUS SerializeEventSized(IEventBus *bus, IEvent *event, UCHAR *buffer, ULONG capacity, ULONG formatFlags,
                             ULONG *length, ULONG *size);

// A new completed event of the id from a message (one reference for the
// caller), built as a PopulateEvent in the bus's context. Fields may come in
// any order; a field number the layout lacks, a wire type other than the
// manifest's, a field set twice or malformed bytes are refused. The
// completion mode is CompleteEvent's.
NTSTATUS DeserializeEvent(IEventBus *bus, ULONG eventId, const UCHAR *data, size_t length, IEvent **event,
                          ULONG completionMode);

// How a message of one event decodes: the layout's entries with their field
// data, found once per event instead of once per message.
struct DecodePlan;

// How an event built on the bus encodes: per layout entry, what its slot
// holds when the field is set, its tag bytes and what an unset slot adds.
struct EncodePlan;

// The decode and encode plans of one manifest's events, which a bus keeps
// beside the manifest. A plan is built on its event's first message and read
// without a lock after that; plans go only with Reset, when no encode or
// decode runs on the bus.
class EventCodecPlans {
public:
    EventCodecPlans() = default;
    ~EventCodecPlans() { Reset(); }
    EventCodecPlans(const EventCodecPlans &) = delete;
    EventCodecPlans &operator=(const EventCodecPlans &) = delete;

    // Room for the plans of eventCount events (QV_TAG_PB_DECODE_PLAN and
    // QV_TAG_PB_ENCODE_PLAN).
    NTSTATUS Initialize(ULONG eventCount);
    void Reset();

    // The event's plan, or null before its first message.
    const DecodePlan *Find(ULONG eventId) const;
    const EncodePlan *FindEncode(ULONG eventId) const;
    // Keeps the plan unless another thread kept one for its event first:
    // the one kept is returned, and the other freed. Null when there is no
    // room (the caller keeps its plan to itself).
    const DecodePlan *Publish(DecodePlan *plan);
    const EncodePlan *PublishEncode(EncodePlan *plan);

private:
    std::atomic<DecodePlan *> *m_Slots = nullptr;
    std::atomic<EncodePlan *> *m_EncodeSlots = nullptr;
    ULONG m_Mask = 0;
};

void FreeDecodePlan(DecodePlan *plan);
void FreeEncodePlan(EncodePlan *plan);
