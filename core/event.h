#pragma once
// Events: the per-event-type descriptor built from the manifest, the event
// interfaces every receiver and enhancer sees, the lineage shared by the
// events of one chain, and EventFieldList, the base of the event classes that
// keep their fields in a growable list.

#include <atomic>
#include <cstdarg>

#include "core/event_manifest.h"
#include "core/object.h"
#include "runtime/base/list.h"
#include "runtime/sync/locks.h"

class IContextCollection;
class ITagCollection;
class IEventBus;

// Interface ids of the event interfaces.
inline constexpr ULONG IID_IEvent = 1008;
inline constexpr ULONG IID_IEnhanceEvent = 1017;
inline constexpr ULONG IID_IEventLineage = 49001;
inline constexpr ULONG IID_IEventFieldOrigin = 49002;

// Pool tags of a dynamic field node and of a lineage state.
inline constexpr ULONG QV_TAG_EVENT_FIELD = 135;
inline constexpr ULONG QV_TAG_LINEAGE_STATE = 1457;

// The event class of an event id: with bit 16 set, bits 17-24; otherwise
// bits 23-27. Events of class 0 take no common fields.
constexpr ULONG GetEventClass(ULONG eventId)
{
    if ((eventId & 0x00010000u) != 0) {
        return (eventId >> 17) & 0xFFu;
    }
    return (eventId >> 23) & 0x1Fu;
}

// What a descriptor gives out for one field. Requirement is the interface id
// a context-collection field's format must fulfil (0: none).
struct FieldDescriptor {
    USHORT FieldId;
    USHORT WireTag;
    USHORT Flags;
    ULONG64 Requirement;
};

// The fields one event id declares, with pointers into the manifest. Fields
// are numbered 0..N-1 for the own fields, then N..N+C-1 for the common ones.
struct EventTypeDescriptor {
    ULONG EventId;
    USHORT Flags; // the event entry's flags byte
    USHORT OwnFieldCount;
    USHORT CommonFieldCount;
    USHORT IndexCount;
    const EVENT_FIELD_ENTRY *CommonFields; // null when CommonFieldCount is 0
    const ULONG64 *IndexTable;
    const void *OwnFields; // EVENT_FIELD_ENTRY, or EVENT_FIELD_ENTRY_WIDE with EVENT_FLAG_WIDE_FIELD_ENTRIES

    void Reset();
    ULONG GetEventId() const { return EventId; }
    USHORT GetFlags() const { return Flags; }
    USHORT GetCommonFieldCount() const { return CommonFieldCount; }
    // Own + common, wrapping at 16 bits.
    USHORT GetFieldCount() const { return static_cast<USHORT>(OwnFieldCount + CommonFieldCount); }
    // STATUS_INVALID_PARAMETER for an index not below GetFieldCount, or for a
    // wide entry whose index table index lies outside the table.
    NTSTATUS GetFieldDescriptorAt(USHORT index, FieldDescriptor *field) const;
    // The first own entry with the id, else the first common one;
    // STATUS_NOT_FOUND when neither list has it.
    NTSTATUS FindFieldDescriptor(USHORT fieldId, FieldDescriptor *field) const;
    // Whether the event type declares the field as optional (0 when undeclared).
    BOOLEAN IsFieldOptional(USHORT fieldId) const;

    // The hot paths' view of the entries: id, wire tag and flags of the entry
    // at an index below GetFieldCount (no requirement, no check), and the
    // index of the first entry with an id (own entries first, as
    // FindFieldDescriptor searches), or -1.
    void GetFieldEntryAt(USHORT index, USHORT *fieldId, USHORT *wireTag, USHORT *flags) const
    {
        const UCHAR *entry;
        if (index < OwnFieldCount) {
            const size_t stride = (Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0 ? sizeof(EVENT_FIELD_ENTRY_WIDE)
                                                                                  : sizeof(EVENT_FIELD_ENTRY);
            entry = static_cast<const UCHAR *>(OwnFields) + size_t{index} * stride;
        } else {
            entry = reinterpret_cast<const UCHAR *>(CommonFields + (index - OwnFieldCount));
        }
        // Entries lie packed, unaligned, in their blob.
        __builtin_memcpy(fieldId, entry, sizeof(USHORT));
        __builtin_memcpy(wireTag, entry + 2, sizeof(USHORT));
        __builtin_memcpy(flags, entry + 4, sizeof(USHORT));
    }
    LONG FindFieldIndex(USHORT fieldId) const;

private:
    NTSTATUS ReadOwn(USHORT index, FieldDescriptor *field) const;
};

// Fills the descriptor from an event entry; the common fields are attached
// only for an event of a non-zero class without EVENT_FLAG_NO_COMMON_FIELDS.
void BuildEventTypeDescriptor(EventTypeDescriptor *descriptor, const MANIFEST_EVENT_ENTRY *entry,
                              const EventInfoManifest *manifest);

// ---- Interfaces ------------------------------------------------------------

// The view of an event that the bus and every receiver get.
class IEvent : public virtual IObject {
public:
    virtual ULONG GetEventId() = 0;
    // The stored value of a field (for FIELD_ID_EVENT_HEADER the header, whose
    // first 32 bits are the event id), or null when the field is not set.
    virtual const void *GetFieldData(USHORT fieldId) = 0;
    // Makes the event independent of its thrower's memory; the event classes
    // of this system own all their data and answer 0.
    virtual NTSTATUS Marshal() = 0;
    // PopulateEvent answers 1, the list-based events 0; nobody asks.
    virtual LONG GetEventKind() = 0;

protected:
    ~IEvent() = default;
};

// Lets a component that got an event from the bus add fields. The bus gives
// the field types through its manifest. The variadic form takes further
// (field id, value pointer) pairs ended by a field id of 0.
class IEnhanceEvent : public virtual IObject {
public:
    virtual NTSTATUS SetFieldDataInFieldList(IEventBus *bus, USHORT fieldId, const void *value) = 0;
    virtual NTSTATUS SetFieldDataInFieldListRaw(IEventBus *bus, USHORT fieldId, const void *data, ULONG size) = 0;
    virtual NTSTATUS EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...) = 0;

protected:
    ~IEnhanceEvent() = default;
};

// Shared by all events of one lineage: one pool block (QV_TAG_LINEAGE_STATE)
// with its own count. The lock is reserved for the state's own members.
struct LineageState {
    ULONG TagIndex;
    std::atomic<ULONG> RefCount;
    RwLock Lock;
    ULONG64 LineageId; // from a process-wide counter, first id 1
    std::atomic<ULONG> Sequence;

    // A new state with count 1 and the next lineage id; its lock is not yet
    // initialised. Null without memory.
    static LineageState *Allocate();
    void AddRef() { RefCount.fetch_add(1, std::memory_order_seq_cst); }
    // At 0 the lock is destroyed and the block freed under TagIndex.
    void Release();
};

// A lineage reference slot: releases what it holds and stores null.
inline void ReleaseLineage(LineageState *&slot)
{
    if (slot != nullptr) {
        slot->Release();
        slot = nullptr;
    }
}

class IEventLineage : public virtual IObject {
public:
    // Replaces the caller's reference with one to the event's state.
    virtual void GetLineage(LineageState **state) = 0;
    // Fills an empty slot with a new state, then makes the event refer to the
    // slot's state. STATUS_INSUFFICIENT_RESOURCES (slot emptied) or the status
    // of the state's lock (the state stays in the slot) on failure.
    virtual NTSTATUS AttachLineage(LineageState **state) = 0;
    // Stores the kind, takes the state's next sequence number (first 1) and
    // stores and gives it. Without a state the number is 0.
    virtual ULONG NextSequence(ULONG kind) = 0;
    virtual ULONG GetSequence() = 0;
    virtual ULONG GetSequenceKind() = 0;
    virtual void *GetParent() = 0;
    // No reference is taken.
    virtual void SetParent(void *parent) = 0;
    virtual void AddFlags(ULONG flags) = 0;
    virtual ULONG GetFlags() = 0;
    virtual void AddExtraFlags(ULONG flags) = 0;
    virtual ULONG GetExtraFlags() = 0;

protected:
    ~IEventLineage() = default;
};

// Where a field's value came from: u32 sequence, u16 field id, u16 reserved.
class IEventFieldOrigin : public virtual IObject {
public:
    virtual NTSTATUS GetFieldOrigin(USHORT fieldId, ULONG64 *origin) = 0;

protected:
    ~IEventFieldOrigin() = default;
};

// The lineage record inside every event; all zero at construction.
struct EventLineageRecord {
    LineageState *State = nullptr;
    ULONG Sequence = 0;
    ULONG SequenceKind = 0;
    void *Parent = nullptr;
    ULONG Flags = 0;
    ULONG ExtraFlags = 0;

    EventLineageRecord() = default;
    ~EventLineageRecord() { ReleaseLineage(State); }
    EventLineageRecord(const EventLineageRecord &) = delete;
    EventLineageRecord &operator=(const EventLineageRecord &) = delete;

    // The IEventLineage operations on this record.
    void GetLineage(LineageState **state);
    NTSTATUS AttachLineage(LineageState **state);
    ULONG NextSequence(ULONG kind);
};

// The IEventLineage operations over the event's own lineage record, for the
// event classes to inherit.
class EventLineageView : public IEventLineage {
public:
    void GetLineage(LineageState **state) override { m_Lineage.GetLineage(state); }
    NTSTATUS AttachLineage(LineageState **state) override { return m_Lineage.AttachLineage(state); }
    ULONG NextSequence(ULONG kind) override { return m_Lineage.NextSequence(kind); }
    ULONG GetSequence() override { return m_Lineage.Sequence; }
    ULONG GetSequenceKind() override { return m_Lineage.SequenceKind; }
    void *GetParent() override { return m_Lineage.Parent; }
    void SetParent(void *parent) override { m_Lineage.Parent = parent; }
    void AddFlags(ULONG flags) override { m_Lineage.Flags |= flags; }
    ULONG GetFlags() override { return m_Lineage.Flags; }
    void AddExtraFlags(ULONG flags) override { m_Lineage.ExtraFlags |= flags; }
    ULONG GetExtraFlags() override { return m_Lineage.ExtraFlags; }

protected:
    ~EventLineageView() = default;

    EventLineageRecord m_Lineage;
};

// ---- EventFieldList --------------------------------------------------------

// A field of an EventFieldList: one pool block (QV_TAG_EVENT_FIELD) that also
// holds a string's characters (NUL added) or a buffer's bytes right after
// the node.
struct EVENT_FIELD_NODE {
    LIST_ENTRY Links;
    USHORT FieldId;
    USHORT FieldType;
    union {
        UCHAR Scalar[8];
        ITagCollection *Tags;                 // FIELD_TYPE_TAG_COLLECTION, one reference
        IContextCollection *Collection;     // FIELD_TYPE_CONTEXT_COLLECTION, one reference
        UNICODE_STRING String;
        SIZED_BUFFER Buffer;
    } Value;
};
static_assert(sizeof(EVENT_FIELD_NODE) == 40);

// The base of the list-based event classes: the header (event id) and a
// list of fields kept in the order they were set. Derived classes may serve
// fixed fields first by overriding GetFieldData.
//
// Field values are passed by pointer: a scalar's bytes, a UNICODE_STRING, a
// SIZED_BUFFER, a pointer to the tag collection's IObject pointer, or a
// pointer to an IContextCollection pointer.
class EventFieldList : public virtual SharedObjectBase,
                       public IEvent,
                       public IEnhanceEvent,
                       public EventLineageView {
public:
    EventFieldList(ComponentContext *context, ULONG eventId);
    ~EventFieldList() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    const void *GetFieldData(USHORT fieldId) override;
    ULONG GetEventId() override { return m_EventId; }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

    NTSTATUS SetFieldDataInFieldList(IEventBus *bus, USHORT fieldId, const void *value) override;
    NTSTATUS SetFieldDataInFieldListRaw(IEventBus *bus, USHORT fieldId, const void *data, ULONG size) override;
    NTSTATUS EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...) override;


protected:
    EVENT_FIELD_NODE *FindNode(USHORT fieldId);

private:
    NTSTATUS AddField(IEventBus *bus, USHORT fieldId, const void *value);

    ULONG m_EventId; // the header
    LIST_ENTRY m_Fields;
};
