#pragma once
// PopulateEvent: the event object nearly every component builds its events
// with. It learns the event type's declared fields from the bus's manifest,
// keeps one slot per declared field, owns copies of strings and buffers and
// refuses to complete while a mandatory field is missing.

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <typeinfo>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "runtime/text/strings.h"

class IEventBus;
struct EncodePlan;

inline constexpr ULONG IID_IPopulateEvent = 1010;
inline constexpr ULONG CLID_PopulateEvent = 0x3F9;

// Pool tag of the slot array.
inline constexpr ULONG QV_TAG_EVENT_SLOTS = 40;

// The kind of identity a hook event asks for.
inline constexpr ULONG IDENTITY_KIND_HOOK = 2;

// Whatever gives hook events their identity.
class IIdentitySource : public virtual IObject {
public:
    virtual NTSTATUS GetIdentity(ULONG kind, ULONG eventId, ULONG processId, ULONG64 *identity) = 0;

protected:
    ~IIdentitySource() = default;
};

// CompleteEvent modes: report a missing mandatory field, refuse silently, or
// complete all the same.
inline constexpr ULONG COMPLETE_EVENT_REPORT = 0;
inline constexpr ULONG COMPLETE_EVENT_SILENT = 1;
inline constexpr ULONG COMPLETE_EVENT_ALLOW_MISSING = 2;

// Field values are passed as EventFieldList's are. The variadic forms take
// (field id, value pointer) pairs ended by a field id whose low 16 bits are 0.
// An origin is 8 bytes: u32 sequence, u16 field id, u16 reserved.
class IPopulateEvent : public virtual IObject {
public:
    // Reads the event type's descriptor from the bus and allocates the slots.
    // The bus is kept without a reference and must outlive the event's use.
    virtual NTSTATUS InitializeEvent(ULONG eventId, IEventBus *bus) = 0;
    // InitializeEvent plus the hook header, for the calling process and thread.
    virtual NTSTATUS SetEventType(ULONG eventId, IEventBus *bus, IIdentitySource *identity) = 0;
    virtual NTSTATUS SetEventTypeEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity, ULONG processId,
                                    pthread_t thread) = 0;
    virtual NTSTATUS FastPopulateField(USHORT fieldId, const void *value, ...) = 0;
    virtual NTSTATUS FastPopulateFieldsV(va_list args) = 0;
    // Initialise, set the pairs, complete (mode 0) into *event.
    virtual NTSTATUS FastPopulate(ULONG eventId, IEventBus *bus, IEvent **event, ...) = 0;
    virtual NTSTATUS FastPopulateList(ULONG eventId, IEventBus *bus, IEvent **event, va_list args) = 0;
    virtual NTSTATUS FastPopulateHookEvent(ULONG eventId, IEventBus *bus, IIdentitySource *identity, IEvent **event,
                                           ...) = 0;
    virtual NTSTATUS FastPopulateHookEventEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity,
                                             ULONG processId, pthread_t thread, IEvent **event, ...) = 0;
    virtual NTSTATUS SetFieldData(USHORT fieldId, const void *value) = 0;
    virtual NTSTATUS SetFieldDataRaw(USHORT fieldId, const void *data, ULONG size) = 0;
    virtual NTSTATUS SetFieldDataWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *value) = 0;
    virtual NTSTATUS SetFieldDataRawWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *data,
                                               ULONG size) = 0;
    virtual const void *GetFieldData(USHORT fieldId) = 0;
    virtual ULONG GetEventId() = 0;
    // Hands out the IEvent view with a reference of its own once every
    // mandatory field is set; the out pointer is untouched on failure.
    virtual NTSTATUS CompleteEvent(IEvent **event, ULONG mode) = 0;

protected:
    ~IPopulateEvent() = default;
};

// How the wire codec writes a set slot, fixed when the field is set from
// its type, wire type, base size and descriptor entry. SLOT_SHAPE_OTHER
// leaves the field to the codec's generic walk.
enum : UCHAR {
    SLOT_SHAPE_OTHER = 0,
    SLOT_SHAPE_VARINT1,
    SLOT_SHAPE_VARINT2,
    SLOT_SHAPE_VARINT4,
    SLOT_SHAPE_VARINT8,
    SLOT_SHAPE_FIXED64, // any scalar width, zero-extended
    SLOT_SHAPE_FIXED32,
    SLOT_SHAPE_TEXT,  // UNICODE_STRING
    SLOT_SHAPE_BYTES, // SIZED_BUFFER
    SLOT_SHAPE_TAGS,  // ITagCollection
};
// Slot encoding flags.
inline constexpr UCHAR SLOT_ENCODE_ZERO_SUPPRESSED = 0x01; // an optional field 0x48: a zero stays out

// One declared field, at the index of the field's first descriptor entry;
// a free slot has field id 0.
struct POPULATE_FIELD_SLOT {
    USHORT FieldId;
    USHORT EntryFlags; // the descriptor entry's flags
    UCHAR Shape;       // SLOT_SHAPE_*
    UCHAR EncodeFlags; // SLOT_ENCODE_*
    UCHAR TagSize;     // bytes of TagBytes in use
    BOOLEAN InStorage; // the string or buffer copy lies in the event's own storage
    ULONG64 Origin;
    USHORT FieldType;
    // The manifest's wire type and the base size of the type, as the event's
    // bus gave them when the field was set.
    USHORT WireType;
    ULONG Size;
    union {
        UCHAR Scalar[8];
        ITagCollection *Tags;           // FIELD_TYPE_TAG_COLLECTION, one reference
        IContextCollection *Collection; // context collection, one reference
        UNICODE_STRING String;          // owned copy (tag 2, or the event's storage)
        SIZED_BUFFER Buffer;            // owned copy (tag 19, or the event's storage)
    } Value;
    ULONG TagBytes; // the protobuf tag (wire tag, wire type) as a varint
    ULONG Reserved;
};
static_assert(sizeof(POPULATE_FIELD_SLOT) == 48);
// A slot's key: the bytes up to InStorage, zero in a free slot.
inline constexpr size_t POPULATE_SLOT_KEY_BYTES = 8;
static_assert(offsetof(POPULATE_FIELD_SLOT, InStorage) == POPULATE_SLOT_KEY_BYTES - 1);

class PopulateEvent final : public virtual SharedObjectBase,
                            public IEvent,
                            public IPopulateEvent,
                            public IEnhanceEvent,
                            public IEventFieldOrigin,
                            public EventLineageView {
public:
    explicit PopulateEvent(ComponentContext *context);
    ~PopulateEvent() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // IEvent and IPopulateEvent
    ULONG GetEventId() override { return m_Header.EventId; }
    const void *GetFieldData(USHORT fieldId) override;
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 1; }

    NTSTATUS InitializeEvent(ULONG eventId, IEventBus *bus) override;
    NTSTATUS SetEventType(ULONG eventId, IEventBus *bus, IIdentitySource *identity) override;
    NTSTATUS SetEventTypeEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity, ULONG processId,
                            pthread_t thread) override;
    NTSTATUS FastPopulateField(USHORT fieldId, const void *value, ...) override;
    NTSTATUS FastPopulateFieldsV(va_list args) override;
    NTSTATUS FastPopulate(ULONG eventId, IEventBus *bus, IEvent **event, ...) override;
    NTSTATUS FastPopulateList(ULONG eventId, IEventBus *bus, IEvent **event, va_list args) override;
    NTSTATUS FastPopulateHookEvent(ULONG eventId, IEventBus *bus, IIdentitySource *identity, IEvent **event,
                                   ...) override;
    NTSTATUS FastPopulateHookEventEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity, ULONG processId,
                                     pthread_t thread, IEvent **event, ...) override;
    NTSTATUS SetFieldData(USHORT fieldId, const void *value) override;
    NTSTATUS SetFieldDataRaw(USHORT fieldId, const void *data, ULONG size) override;
    NTSTATUS SetFieldDataWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *value) override;
    NTSTATUS SetFieldDataRawWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *data,
                                       ULONG size) override;
    NTSTATUS CompleteEvent(IEvent **event, ULONG mode) override;

    // IEnhanceEvent: the bus argument is ignored; the bus given at
    // initialisation gives the field types.
    NTSTATUS SetFieldDataInFieldList(IEventBus *bus, USHORT fieldId, const void *value) override;
    NTSTATUS SetFieldDataInFieldListRaw(IEventBus *bus, USHORT fieldId, const void *data, ULONG size) override;
    NTSTATUS EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...) override;

    // IEventFieldOrigin: an all-zero origin reads as this event's sequence
    // and the field's own id.
    NTSTATUS GetFieldOrigin(USHORT fieldId, ULONG64 *origin) override;

    BOOLEAN IsCompleted() const { return m_Completed; }
    USHORT GetCapacity() const { return m_Capacity; }

    // For the hot paths that know the class: the PopulateEvent behind an
    // event, or null for any other event class.
    static PopulateEvent *FromEvent(IEvent *event);
    static PopulateEvent *FromPopulate(IPopulateEvent *event);
    const EventTypeDescriptor &GetDescriptor() const { return m_Descriptor; }
    IEventBus *GetBus() const { return m_Bus; }
    // The slots, GetCapacity() of them, in descriptor order; a set field
    // lives in the slot of its first descriptor entry.
    const POPULATE_FIELD_SLOT *GetSlots() const { return m_Slots; }
    // The slot of the field that the descriptor lists at index, or null
    // when the field is not set.
    const POPULATE_FIELD_SLOT *GetSlotAt(USHORT index, USHORT fieldId)
    {
        if (index < m_Capacity && m_Slots[index].FieldId == fieldId && fieldId != 0) {
            return &m_Slots[index];
        }
        return FindSlot(fieldId);
    }
    // SetFieldData for a caller that read the field's manifest entry and the
    // base size of its type from this event's bus: the same checks and
    // result without asking the bus again. position: the index of the
    // field's first descriptor entry when the caller knows it, else -1.
    NTSTATUS SetFieldDataKnown(LONG position, USHORT fieldId, USHORT type, USHORT wireType, ULONG size,
                               const void *value);
    // A field's slot as setting it begins, before the value: id, entry flags,
    // type, wire type, base size and encoding, from this event's bus and
    // descriptor. The wire decoder prepares one per layout entry once and
    // sets every message's values through SetFieldPrepared.
    static void PrepareSlot(POPULATE_FIELD_SLOT *slot, USHORT fieldId, USHORT entryFlags, USHORT wireTag, USHORT type,
                            USHORT wireType, ULONG size);
    // SetFieldDataKnown for a prepared slot: the same checks and result,
    // the slot copied rather than worked out again.
    NTSTATUS SetFieldPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, const void *value);
    // SetFieldPrepared of a scalar the caller holds in 64 bits (the wire
    // decoder), its common case in place: the same checks and result.
    NTSTATUS SetScalarPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, ULONG64 value);
    // Room in the event's own storage for up to textBytes of UTF-16 text and
    // its terminator, for a caller that produces the text there (the wire
    // decoder converts straight into it); null when the storage cannot hold
    // it or the text could not be a UNICODE_STRING that way.
    PWSTR ReserveTextStorage(ULONG textBytes);
    // SetFieldPrepared of a string whose text (terminated) lies in storage
    // from ReserveTextStorage: the slot takes it as it is, without a copy.
    NTSTATUS SetFieldPreparedInStorage(LONG position, const POPULATE_FIELD_SLOT &prepared,
                                       const UNICODE_STRING &text);
    // SetFieldPrepared of a byte buffer, its copy into the event's storage in
    // place: the same checks and result.
    NTSTATUS SetBytesPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, const SIZED_BUFFER &bytes);
    // SetFieldPrepared of a tag collection whose reference the caller hands
    // over in every case: the slot keeps it, or it is released.
    NTSTATUS AdoptTagsPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, ITagCollection *tags);
    // SetFieldPrepared of a context collection whose reference the caller
    // hands over in every case: the slot keeps it, or it is released.
    NTSTATUS AdoptCollectionPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared,
                                     IContextCollection *collection);
    // CompleteEvent for the holder of the event's only reference, which
    // becomes the IEvent view's: none is added. On failure the caller keeps
    // its reference.
    NTSTATUS CompleteOwnedEvent(IEvent **event, ULONG mode);
    // InitializeEvent with room for storageBytes of string and buffer
    // copies in the slots' own block, for a caller that knows how much its
    // values take (the wire decoder); values beyond it get blocks of their own.
    NTSTATUS InitializeEventWithStorage(ULONG eventId, IEventBus *bus, ULONG storageBytes);

    // A new event (one reference) initialised as InitializeEventWithStorage
    // does, for the layout the caller has from the bus, with its slots and
    // storage in the event's own block: one allocation for a decoded event.
    static NTSTATUS CreateWithStorage(ComponentContext *context, ULONG eventId, IEventBus *bus,
                                      const EventTypeDescriptor &descriptor, ULONG storageBytes,
                                      PopulateEvent **event);

    // The bytes of the event's storage that FillSlot's copy of value takes
    // for the field (0 for values that are not strings or buffers, and for
    // fields the bus does not know).
    static ULONG64 StorageForValue(IEventBus *bus, USHORT fieldId, const void *value);
    // The same for the fields of one event type, whose layout's plan the
    // bus may keep (KeptPlan): the field's type is then the plan's.
    static const EncodePlan *KeptPlan(IEventBus *bus, ULONG eventId);
    static ULONG64 StorageForValue(const EncodePlan *plan, IEventBus *bus, USHORT fieldId, const void *value);
    // An initialised event (one reference) from the bus's layout whose one
    // block holds its slots and storageBytes (at most kSizedStorageLimit) for
    // value copies; null when the layout or the block cannot be had, which
    // the callers' usual way (CreateEventPopulator, InitializeEvent) reports.
    static PopulateEvent *CreateSized(ULONG eventId, IEventBus *bus, ULONG64 storageBytes);
    static constexpr ULONG64 kSizedStorageLimit = 16384;
    // Room past the sized fields for those the enhancers add on the road (a
    // formatted line, a substituted path, the hashes), so that they too lie
    // in the event's block rather than in blocks of their own.
    static constexpr ULONG64 kEnhancedFieldRoom = 512;
    // FastPopulateList's pairs and completion on an initialised event.
    NTSTATUS PopulateListInitialized(IEvent **event, va_list args) { return PopulateAndComplete(event, args); }

    // The hook header's time stamp of a realtime clock reading.
    static ULONG64 HookTimeStamp(LONG64 seconds, LONG64 nanoseconds);

    // Lets a test see the once-per-process error reports again.
    static void ResetOnceReportsForTest();

private:
    NTSTATUS FastPopulateHookEventV(ULONG eventId, IEventBus *bus, IIdentitySource *identity, ULONG processId,
                                    pthread_t thread, IEvent **event, va_list args);
    // The first field, then the (field id, value) pairs of args.
    NTSTATUS PopulatePairs(USHORT fieldId, const void *value, va_list args);
    // The pairs, then completion in mode 0; the shared tail of the one-call forms.
    NTSTATUS PopulateAndComplete(IEvent **event, va_list args);
    // The one setter behind all others.
    NTSTATUS StoreField(USHORT fieldId, const ULONG64 *origin, const void *value);
    NTSTATUS LocateField(LONG position, USHORT fieldId, POPULATE_FIELD_SLOT **slot, USHORT *flags, USHORT *wireTag);
    NTSTATUS FillPrepared(POPULATE_FIELD_SLOT *slot, const POPULATE_FIELD_SLOT &prepared, const void *value);
    NTSTATUS StorePreparedField(const POPULATE_FIELD_SLOT &prepared, POPULATE_FIELD_SLOT *slot, const ULONG64 *origin,
                                const void *value);
    NTSTATUS StoreTypedField(POPULATE_FIELD_SLOT *slot, USHORT flags, USHORT wireTag, USHORT fieldId,
                             const ULONG64 *origin, USHORT type, USHORT wireType, ULONG size, const void *value);
    // The raw forms: (data, size) turned into the value of the field's type.
    NTSTATUS StoreFieldRaw(USHORT fieldId, const ULONG64 *origin, const void *data, ULONG size);
    NTSTATUS FillSlot(POPULATE_FIELD_SLOT *slot, USHORT fieldId, USHORT type, ULONG size, const void *value);
    // The free slot at position when SetFieldPrepared would fill it in place, else null.
    POPULATE_FIELD_SLOT *PreparedSlotAt(LONG position, const POPULATE_FIELD_SLOT &prepared);
    // A slot copied in 16-byte pieces: the compiler makes a plain copy of
    // the 48 bytes a string move, which is slow to start.
    static void CopySlot(POPULATE_FIELD_SLOT *to, const POPULATE_FIELD_SLOT &from);
    // The initialisation's steps once the slots (capacity of them, zeroed)
    // and the storage after them are there.
    void TakeLayout(ULONG eventId, IEventBus *bus, const EventTypeDescriptor &descriptor, POPULATE_FIELD_SLOT *slots,
                    size_t storage);
    // CompleteEvent's check of the mandatory fields.
    NTSTATUS CheckMandatoryFields(ULONG mode);
    // The missing mandatory field's status, reported unless mode is silent.
    NTSTATUS ReportMissingField(ULONG mode, USHORT fieldId);
    // bytes of the storage after the slots (8-aligned), or null when it is used up.
    void *TakeStorage(ULONG bytes);
    POPULATE_FIELD_SLOT *FindSlot(USHORT fieldId);

    struct {
        ULONG EventId;    // 0 until initialised
        ULONG FieldCount; // set slots
    } m_Header;
    POPULATE_FIELD_SLOT *m_Slots;
    IEventBus *m_Bus;
    EventTypeDescriptor m_Descriptor;
    // The bus's encode plan of the layout when one was kept before the
    // event was initialised: its field index finds a field's entry.
    const EncodePlan *m_Plan;
    USHORT m_Capacity;
    BOOLEAN m_Completed;
    // Value copies after the slots in their block; m_StorageUsed of m_StorageSize taken.
    UCHAR *m_Storage;
    ULONG m_StorageSize;
    ULONG m_StorageUsed;
    // The slots lie in the event's own block (CreateWithStorage).
    BOOLEAN m_SlotsInline;
    // The free slots hold only their zero key (CreateWithStorage): a setter
    // that fills a slot part by part clears it first (ClearFreeSlot).
    BOOLEAN m_FreeSlotsKeyOnly;

    void ClearFreeSlot(POPULATE_FIELD_SLOT *slot)
    {
        if (m_FreeSlotsKeyOnly) {
            __builtin_memset(static_cast<void *>(slot), 0, sizeof(*slot));
        }
    }
};

// Asked by the codec of every event it encodes: kept in place.
inline PopulateEvent *PopulateEvent::FromEvent(IEvent *event)
{
    return typeid(*event) == typeid(PopulateEvent) ? static_cast<PopulateEvent *>(event) : nullptr;
}

// The decoder's per-field steps below are asked of every decoded message:
// kept in place.
inline void PopulateEvent::CopySlot(POPULATE_FIELD_SLOT *to, const POPULATE_FIELD_SLOT &from)
{
    static_assert(sizeof(POPULATE_FIELD_SLOT) % 16 == 0);
    auto *out = reinterpret_cast<UCHAR *>(to);
    const auto *in = reinterpret_cast<const UCHAR *>(&from);
    for (size_t i = 0; i < sizeof(POPULATE_FIELD_SLOT); i += 16) {
        unsigned __int128 piece;
        __builtin_memcpy(&piece, in + i, sizeof(piece));
        __builtin_memcpy(out + i, &piece, sizeof(piece));
    }
}

inline void *PopulateEvent::TakeStorage(ULONG bytes)
{
    const ULONG64 rounded = (ULONG64{bytes} + 7) & ~ULONG64{7};
    if (rounded > m_StorageSize - m_StorageUsed) {
        return nullptr;
    }
    void *taken = m_Storage + m_StorageUsed;
    m_StorageUsed += static_cast<ULONG>(rounded);
    return taken;
}

inline PWSTR PopulateEvent::ReserveTextStorage(ULONG textBytes)
{
    // What FillSlot keeps in the storage: a valid string below the limit.
    if (m_StorageSize == 0 || textBytes == 0 || textBytes + sizeof(WCHAR) >= QV_MAX_UNICODE_BYTES) {
        return nullptr;
    }
    return static_cast<PWSTR>(TakeStorage(textBytes + sizeof(WCHAR)));
}

inline POPULATE_FIELD_SLOT *PopulateEvent::PreparedSlotAt(LONG position, const POPULATE_FIELD_SLOT &prepared)
{
    if (position < 0 || position >= m_Capacity || m_Header.FieldCount >= m_Capacity || prepared.Size == 0 ||
        m_Slots[position].FieldId != 0 || (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0) {
        return nullptr;
    }
    USHORT id;
    USHORT wireTag;
    USHORT entryFlags;
    m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(position), &id, &wireTag, &entryFlags);
    return id == prepared.FieldId && entryFlags == prepared.EntryFlags ? &m_Slots[position] : nullptr;
}

inline NTSTATUS PopulateEvent::SetFieldPreparedInStorage(LONG position, const POPULATE_FIELD_SLOT &prepared,
                                                         const UNICODE_STRING &text)
{
    // SetFieldPrepared's own path, with the copy FillSlot would make being
    // the text itself; anything else goes through it, copy and checks.
    POPULATE_FIELD_SLOT *slot = text.Length != 0 && text.Buffer != nullptr &&
                                        (prepared.FieldType & FIELD_TYPE_STRING) != 0
                                    ? PreparedSlotAt(position, prepared)
                                    : nullptr;
    if (slot == nullptr) {
        return SetFieldPrepared(position, prepared, &text);
    }
    CopySlot(slot, prepared);
    slot->Value.String = text;
    slot->InStorage = TRUE;
    ++m_Header.FieldCount;
    return STATUS_SUCCESS;
}

inline NTSTATUS PopulateEvent::SetBytesPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared,
                                                const SIZED_BUFFER &bytes)
{
    // FillSlot's way for a buffer that the storage holds.
    const USHORT type = prepared.FieldType;
    POPULATE_FIELD_SLOT *slot = (type & FIELD_TYPE_STRING) == 0 && (type & FIELD_TYPE_BUFFER) != 0 &&
                                        m_StorageSize != 0 && bytes.Size != 0 && bytes.Data != nullptr
                                    ? PreparedSlotAt(position, prepared)
                                    : nullptr;
    if (slot != nullptr) {
        if (auto *copy = static_cast<PUCHAR>(TakeStorage(bytes.Size))) {
            __builtin_memcpy(copy, bytes.Data, bytes.Size);
            CopySlot(slot, prepared);
            slot->Value.Buffer = SIZED_BUFFER{bytes.Size, copy};
            slot->InStorage = TRUE;
            ++m_Header.FieldCount;
            return STATUS_SUCCESS;
        }
    }
    return SetFieldPrepared(position, prepared, &bytes);
}

// Asked of every scalar of every decoded message: kept in place. The free
// slot of the field's first entry on a short-entry layout takes the prepared
// slot and the value at its width, as SetFieldPrepared sets them.
[[gnu::always_inline]] inline NTSTATUS PopulateEvent::SetScalarPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, ULONG64 value)
{
    constexpr USHORT kNotScalar = FIELD_TYPE_BY_REFERENCE | FIELD_TYPE_BUFFER | FIELD_TYPE_STRING |
                                  FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION;
    const ULONG size = prepared.Size;
    if ((prepared.FieldType & kNotScalar) == 0 && (size == 1 || size == 2 || size == 4 || size == 8) &&
        position >= 0 && position < m_Capacity && m_Header.FieldCount < m_Capacity &&
        m_Slots[position].FieldId == 0 && (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0) {
        USHORT id;
        USHORT wireTag;
        USHORT entryFlags;
        m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(position), &id, &wireTag, &entryFlags);
        if (id == prepared.FieldId && entryFlags == prepared.EntryFlags) {
            POPULATE_FIELD_SLOT *slot = &m_Slots[position];
            CopySlot(slot, prepared);
            // The value's width of it over the prepared bytes.
            const ULONG64 mask = ~0ull >> (64 - 8 * size);
            ULONG64 held;
            __builtin_memcpy(&held, prepared.Value.Scalar, sizeof(held));
            held = (held & ~mask) | (value & mask);
            __builtin_memcpy(slot->Value.Scalar, &held, sizeof(held));
            ++m_Header.FieldCount;
            return STATUS_SUCCESS;
        }
    }
    return SetFieldPrepared(position, prepared, &value);
}

// The class-table factory of PopulateEvent.
NTSTATUS CreatePopulateEvent(ComponentContext *context, IObject **object);
