#pragma once
// The event manifest as it lies in a fixed-up configuration blob: the field
// table indexed by field id, the event table sorted by event id, the common
// fields every event of a non-zero class takes, and the interface ids that
// context-collection fields require. Packed, little-endian, pointers absolute.

#include "runtime/base/types.h"

// Field id 1386 is every event's header; field id 0 ends (field id, value) lists.
inline constexpr USHORT FIELD_ID_EVENT_HEADER = 1386;

// Field type bits (the rest of a type is a base type code 1..89).
inline constexpr USHORT FIELD_TYPE_BY_REFERENCE = 0x8000;
inline constexpr USHORT FIELD_TYPE_BUFFER = 0x4000;
inline constexpr USHORT FIELD_TYPE_STRING = 0x2000;
inline constexpr USHORT FIELD_TYPE_COLLECTION = 0x0800;
inline constexpr USHORT FIELD_TYPE_CONTEXT_COLLECTION = 0x0400;
inline constexpr USHORT FIELD_TYPE_TAG_COLLECTION = 0x8817;
inline constexpr USHORT FIELD_TYPE_LARGE_STRING = 0xC02A;

// Flags of an event's field entry.
inline constexpr USHORT EVENT_FIELD_OPTIONAL = 0x0001;
inline constexpr USHORT EVENT_FIELD_ON_REQUEST = 0x0002;
inline constexpr USHORT EVENT_FIELD_DROPPABLE = 0x0004;

// Flags byte of an event table entry.
inline constexpr UCHAR EVENT_FLAG_ATTRIBUTE = 0x01;
inline constexpr UCHAR EVENT_FLAG_NO_COMMON_FIELDS = 0x02;
inline constexpr UCHAR EVENT_FLAG_LINEAGE_4 = 0x04;
inline constexpr UCHAR EVENT_FLAG_LINEAGE_2 = 0x08;
inline constexpr UCHAR EVENT_FLAG_WIDE_FIELD_ENTRIES = 0x10; // own entries carry an index table index

#pragma pack(push, 1)
// One row of the field table.
struct MANIFEST_FIELD_ENTRY {
    USHORT Type;
    USHORT WireType; // protobuf wire type: 0, 1, 2 or 5
    USHORT Reserved;
};

// A field of an event's own list, or of the common list.
struct EVENT_FIELD_ENTRY {
    USHORT FieldId;
    USHORT WireTag;
    USHORT Flags;
};

// An own field entry of an event with EVENT_FLAG_WIDE_FIELD_ENTRIES.
struct EVENT_FIELD_ENTRY_WIDE {
    USHORT FieldId;
    USHORT WireTag;
    USHORT Flags;
    USHORT IndexTableIndex; // 0: no requirement
};

struct MANIFEST_EVENT_ENTRY {
    ULONG EventId;
    UCHAR Attribute;
    UCHAR Flags;
    USHORT FieldCount;
    const void *Fields; // EVENT_FIELD_ENTRY or EVENT_FIELD_ENTRY_WIDE
};

struct EventInfoManifest {
    USHORT FieldCount; // valid field ids are 1 .. FieldCount - 1
    const MANIFEST_FIELD_ENTRY *Fields;
    USHORT EventCount;
    const MANIFEST_EVENT_ENTRY *Events; // ascending event ids
    USHORT CommonFieldCount;
    const EVENT_FIELD_ENTRY *CommonFields;
    USHORT IndexCount;
    const ULONG64 *IndexTable; // entry 0 is 0
};
#pragma pack(pop)

static_assert(sizeof(MANIFEST_FIELD_ENTRY) == 6);
static_assert(sizeof(EVENT_FIELD_ENTRY) == 6);
static_assert(sizeof(EVENT_FIELD_ENTRY_WIDE) == 8);
static_assert(sizeof(MANIFEST_EVENT_ENTRY) == 16);
static_assert(sizeof(EventInfoManifest) == 40);

// ---- Manifest queries --------------------------------------------------------
//
// What the event bus answers about its manifest; the bus forwards to these.
// A null manifest has no events and no fields.

struct EventTypeDescriptor;
class IEvent;

// The event entry of an id (binary search of the sorted event table), or null.
const MANIFEST_EVENT_ENTRY *ManifestFindEvent(const EventInfoManifest *manifest, ULONG eventId);
// The event entry at a position of the event table, or null.
const MANIFEST_EVENT_ENTRY *ManifestEventAt(const EventInfoManifest *manifest, ULONG index);
USHORT ManifestEventCount(const EventInfoManifest *manifest);
// The field's entry; field id 0 or one not below the field count is traced
// ("Bad field ID in GetFieldData: %d") and gives null.
const MANIFEST_FIELD_ENTRY *ManifestFieldEntry(const EventInfoManifest *manifest, ULONG fieldId);
// The descriptor of an event id: STATUS_NOT_FOUND when the id is missing.
NTSTATUS ManifestGetEventFieldData(const EventInfoManifest *manifest, ULONG eventId,
                                   EventTypeDescriptor *descriptor);
// The descriptor of the event at a position: STATUS_EVENT_INDEX_OUT_OF_RANGE
// for a position not below the event count.
NTSTATUS ManifestGetEventFieldDataByIndex(const EventInfoManifest *manifest, ULONG index,
                                          EventTypeDescriptor *descriptor);
// The entry's attribute byte and bit 0 of its flags; STATUS_NOT_FOUND when
// the id is missing.
NTSTATUS ManifestGetEventAttributes(const EventInfoManifest *manifest, ULONG eventId, UCHAR *attribute,
                                    UCHAR *flag);
// The optional bit of a field the event's type declares; 0 when the type
// lacks the field, and 0 with a trace when the event id is missing.
BOOLEAN ManifestIsFieldOptional(const EventInfoManifest *manifest, IEvent *event, USHORT fieldId);
