// PopulateEvent: slots sized from the event type's descriptor, the setters,
// the hook header and the mandatory-field check.

#include "core/populate_event.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <typeinfo>

#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/event_codec.h"
#include "core/event_codec_internal.h"
#include "core/tag_collection.h"
#include "core/wire/protobuf.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/marshal.h"
#include "runtime/text/strings.h"

namespace {

// Where the reports to the error manager come from (the class id as facility).
constexpr ULONG kReportFacility = CLID_PopulateEvent;
constexpr ULONG kUndeclaredFieldLine = 1334;
constexpr ULONG kMissingFieldLine = 1998;

// Setting this field where it is not declared is expected; it is only traced.
constexpr USHORT kUnreportedFieldId = FIELD_PROCESS_TREE_ID;

constexpr ULONG64 kUnixEpochIn1601 = 116444736000000000ull;

// Each report reaches the error manager once per process run.
std::atomic<bool> g_UndeclaredFieldReported{false};
std::atomic<bool> g_MissingFieldReported{false};

void ReportOnce(std::atomic<bool> &reported, NTSTATUS status, ULONG line, ULONG eventId, USHORT fieldId)
{
    if (reported.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (IErrorManager *manager = GetErrorManager(IID_IErrorManager)) {
        manager->ReportError(kReportFacility, status, 0, line, eventId, fieldId, 0, nullptr);
    }
}

// Origins are 8 bytes: u32 sequence, u16 field id, u16 reserved.
constexpr ULONG64 OriginWith(ULONG64 origin, ULONG sequence, USHORT fieldId)
{
    return (origin & 0xFFFF000000000000ull) | (ULONG64{fieldId} << 32) | sequence;
}

constexpr USHORT OriginFieldId(ULONG64 origin) { return static_cast<USHORT>(origin >> 32); }

// Field types whose value is not a scalar held in the slot itself.
constexpr USHORT kNotScalarTypes = FIELD_TYPE_BY_REFERENCE | FIELD_TYPE_BUFFER | FIELD_TYPE_STRING |
                                   FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION;

constexpr bool IsScalarWidth(ULONG size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// A scalar of 1, 2, 4 or 8 bytes into the slot, copied at its width.
inline void StoreScalar(POPULATE_FIELD_SLOT *slot, const void *value, ULONG size)
{
    switch (size) {
    case 1:
        slot->Value.Scalar[0] = *static_cast<const UCHAR *>(value);
        break;
    case 2:
        std::memcpy(slot->Value.Scalar, value, 2);
        break;
    case 4:
        std::memcpy(slot->Value.Scalar, value, 4);
        break;
    default:
        std::memcpy(slot->Value.Scalar, value, 8);
        break;
    }
}

// Fills the slot's encoding from its type, wire type, base size and the
// descriptor entry's wire tag and flags: what the wire codec would work
// out for it on every message.
QV_HOT_PATH void SetSlotEncoding(POPULATE_FIELD_SLOT *slot, USHORT wireTag)
{
    const USHORT type = slot->FieldType;
    const ULONG wireType = slot->WireType;
    const ULONG size = slot->Size;
    const bool scalarWidth = IsScalarWidth(size);
    UCHAR shape = SLOT_SHAPE_OTHER;
    if ((type & kNotScalarTypes) == 0) {
        if (!scalarWidth) {
            shape = SLOT_SHAPE_OTHER;
        } else if (wireType == PB_WIRE_VARINT) {
            shape = size == 1   ? SLOT_SHAPE_VARINT1
                    : size == 2 ? SLOT_SHAPE_VARINT2
                    : size == 4 ? SLOT_SHAPE_VARINT4
                                : SLOT_SHAPE_VARINT8;
        } else if (wireType == PB_WIRE_FIXED64) {
            shape = SLOT_SHAPE_FIXED64;
        } else if (wireType == PB_WIRE_FIXED32) {
            shape = SLOT_SHAPE_FIXED32;
        }
    } else if (type == FIELD_TYPE_TAG_COLLECTION) {
        shape = wireType == PB_WIRE_FIXED64 ? SLOT_SHAPE_TAGS : SLOT_SHAPE_OTHER;
    } else if (wireType == PB_WIRE_LENGTH_DELIMITED && type != FIELD_TYPE_LARGE_STRING &&
               (type & (FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION)) == 0) {
        shape = (type & FIELD_TYPE_STRING) != 0   ? SLOT_SHAPE_TEXT
                : (type & FIELD_TYPE_BUFFER) != 0 ? SLOT_SHAPE_BYTES
                                                  : SLOT_SHAPE_OTHER;
    }
    slot->Shape = shape;
    slot->EncodeFlags = slot->FieldId == FIELD_ID_ZERO_SUPPRESSED && (slot->EntryFlags & EVENT_FIELD_OPTIONAL) != 0
                            ? SLOT_ENCODE_ZERO_SUPPRESSED
                            : 0;
    // A 16-bit wire tag and a 3-bit wire type need at most three bytes.
    const ULONG tag = ULONG{wireTag} << 3 | (wireType & 7);
    if (tag < 0x80) {
        slot->TagSize = 1;
        slot->TagBytes = tag;
        return;
    }
    UCHAR bytes[PB_MAX_VARINT64_BYTES] = {};
    slot->TagSize = static_cast<UCHAR>(PbEncodeVarint(tag, bytes));
    std::memcpy(&slot->TagBytes, bytes, sizeof(slot->TagBytes));
}

} // namespace

QV_HOT_PATH PopulateEvent::PopulateEvent(ComponentContext *context)
    : SharedObjectBase(context), m_Header{0, 0}, m_Slots(nullptr), m_Bus(nullptr), m_Plan(nullptr), m_Capacity(0),
      m_Completed(FALSE), m_Storage(nullptr), m_StorageSize(0), m_StorageUsed(0), m_SlotsInline(FALSE),
      m_FreeSlotsKeyOnly(FALSE)
{
    m_Descriptor.Reset();
}

QV_HOT_PATH PopulateEvent::~PopulateEvent()
{
    for (ULONG i = 0; i < m_Capacity; ++i) {
        POPULATE_FIELD_SLOT &slot = m_Slots[i];
        if (slot.FieldId == 0 || slot.InStorage) {
            continue; // a copy in the storage goes with the slots' block
        }
        const USHORT type = slot.FieldType;
        if ((type & FIELD_TYPE_STRING) != 0) {
            if (slot.Value.String.Buffer != nullptr) {
                RtlFreeUnicodeString(&slot.Value.String);
            }
        } else if ((type & FIELD_TYPE_BUFFER) != 0) {
            if (slot.Value.Buffer.Data != nullptr) {
                FreeSizedBufferData(&slot.Value.Buffer);
            }
        } else if (type == FIELD_TYPE_TAG_COLLECTION) {
            ReleaseInterface(slot.Value.Tags);
        } else if ((type & FIELD_TYPE_CONTEXT_COLLECTION) != 0 && (type & FIELD_TYPE_COLLECTION) == 0) {
            ReleaseInterface(slot.Value.Collection);
        }
    }
    if (m_Slots != nullptr && !m_SlotsInline) {
        ExFreePoolWithTag(m_Slots, QV_TAG_EVENT_SLOTS);
    }
}

QV_HOT_PATH NTSTATUS PopulateEvent::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IPopulateEvent:
        return GiveInterface(static_cast<IPopulateEvent *>(this), object);
    case IID_IEnhanceEvent:
        return GiveInterface(static_cast<IEnhanceEvent *>(this), object);
    case IID_IEventLineage:
        return GiveInterface(static_cast<IEventLineage *>(this), object);
    case IID_IEventFieldOrigin:
        return GiveInterface(static_cast<IEventFieldOrigin *>(this), object);
    default:
        // The IEvent view is handed out by CompleteEvent only.
        return RefuseInterface(object);
    }
}

PopulateEvent *PopulateEvent::FromPopulate(IPopulateEvent *event)
{
    return typeid(*event) == typeid(PopulateEvent) ? static_cast<PopulateEvent *>(event) : nullptr;
}

POPULATE_FIELD_SLOT *PopulateEvent::FindSlot(USHORT fieldId)
{
    if (fieldId == 0 || m_Header.FieldCount == 0) {
        return nullptr; // id 0 marks the free slots
    }
    if (m_Plan != nullptr && !m_Plan->Repeats) {
        // A field lives in the slot of its entry, and with no id listed
        // twice that entry is its first.
        const LONG index = EncodePlanFieldIndex(m_Plan, fieldId);
        if (index < 0 || index >= m_Capacity) {
            return nullptr;
        }
        return m_Slots[index].FieldId == fieldId ? &m_Slots[index] : nullptr;
    }
    for (ULONG i = 0; i < m_Capacity; ++i) {
        if (m_Slots[i].FieldId == fieldId) {
            return &m_Slots[i];
        }
    }
    return nullptr;
}

QV_HOT_PATH const void *PopulateEvent::GetFieldData(USHORT fieldId)
{
    if (fieldId == FIELD_ID_EVENT_HEADER) {
        return &m_Header;
    }
    POPULATE_FIELD_SLOT *slot = FindSlot(fieldId);
    return slot == nullptr ? nullptr : &slot->Value;
}

// ---- Initialisation ----------------------------------------------------------

NTSTATUS PopulateEvent::InitializeEvent(ULONG eventId, IEventBus *bus)
{
    return InitializeEventWithStorage(eventId, bus, 0);
}

QV_HOT_PATH NTSTATUS PopulateEvent::InitializeEventWithStorage(ULONG eventId, IEventBus *bus, ULONG storageBytes)
{
    if (m_Header.EventId != 0) {
        // A second descriptor would orphan the slots already filled.
        QV_TRACE(TRACE_LEVEL_ERROR, "Event already initialized: %x", eventId);
        return STATUS_UNSUCCESSFUL;
    }
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    NTSTATUS status = bus == nullptr ? STATUS_INVALID_PARAMETER : bus->GetEventFieldData(eventId, &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get event type data:%!STATUS!", status);
        return status;
    }
    const USHORT capacity = descriptor.GetFieldCount();
    POPULATE_FIELD_SLOT *slots = nullptr;
    // Storage only beside slots: an event without fields stores no values.
    const size_t storage = capacity == 0 ? 0 : (size_t{storageBytes} + 7) & ~size_t{7};
    if (capacity != 0) {
        const size_t bytes = size_t{capacity} * sizeof(POPULATE_FIELD_SLOT);
        slots = static_cast<POPULATE_FIELD_SLOT *>(ExAllocatePoolWithTag(0, bytes + storage, QV_TAG_EVENT_SLOTS));
        if (slots == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate the field array:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(static_cast<void *>(slots), 0, bytes);
    }
    TakeLayout(eventId, bus, descriptor, slots, storage);
    return STATUS_SUCCESS;
}

QV_HOT_PATH void PopulateEvent::TakeLayout(ULONG eventId, IEventBus *bus, const EventTypeDescriptor &descriptor,
                                           POPULATE_FIELD_SLOT *slots, size_t storage)
{
    const USHORT capacity = descriptor.GetFieldCount();
    if (slots != nullptr) {
        m_Storage = storage == 0 ? nullptr : reinterpret_cast<UCHAR *>(slots + capacity);
        m_StorageSize = static_cast<ULONG>(storage);
        m_StorageUsed = 0;
    }
    m_Descriptor = descriptor;
    m_Capacity = capacity;
    m_Slots = slots;
    m_Bus = bus;
    // Only a plan already kept: building one here would read the field
    // data of every entry for an event that may never be encoded.
    EventCodecPlans *plans = bus != nullptr ? bus->GetCodecPlans() : nullptr;
    m_Plan = plans != nullptr ? plans->FindEncode(eventId) : nullptr;
    m_Header.EventId = eventId;
    m_Header.FieldCount = 0;
    ULONG flags = 1;
    if ((descriptor.GetFlags() & EVENT_FLAG_LINEAGE_2) != 0) {
        flags |= 2;
    }
    if ((descriptor.GetFlags() & EVENT_FLAG_LINEAGE_4) != 0) {
        flags |= 4;
    }
    m_Lineage.Flags |= flags;
}

NTSTATUS PopulateEvent::CreateWithStorage(ComponentContext *context, ULONG eventId, IEventBus *bus,
                                          const EventTypeDescriptor &descriptor, ULONG storageBytes,
                                          PopulateEvent **event)
{
    *event = nullptr;
    const USHORT capacity = descriptor.GetFieldCount();
    const size_t storage = capacity == 0 ? 0 : (size_t{storageBytes} + 7) & ~size_t{7};
    constexpr size_t head = (sizeof(PopulateEvent) + 15) & ~size_t{15};
    const size_t slotBytes = size_t{capacity} * sizeof(POPULATE_FIELD_SLOT);
    void *block = ExAllocatePoolWithTag(NonPagedPool, head + slotBytes + storage, QV_TAG_OBJECT);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate the field array:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Freed whole by the event's delete, which goes by the block's header.
    auto *created = new (block) PopulateEvent(context);
    POPULATE_FIELD_SLOT *slots = nullptr;
    if (capacity != 0) {
        // Only the keys are cleared: a free slot reads as free by its key
        // alone, and every setter writes a whole slot (the prepared ones by
        // copy, the others after ClearFreeSlot).
        slots = reinterpret_cast<POPULATE_FIELD_SLOT *>(static_cast<UCHAR *>(block) + head);
        for (USHORT i = 0; i < capacity; ++i) {
            __builtin_memset(static_cast<void *>(&slots[i]), 0, POPULATE_SLOT_KEY_BYTES);
        }
        created->m_SlotsInline = TRUE;
        created->m_FreeSlotsKeyOnly = TRUE;
    }
    created->TakeLayout(eventId, bus, descriptor, slots, storage);
    *event = created;
    return STATUS_SUCCESS;
}

namespace {

// The bytes of the storage that FillSlot's copy of a value of the type takes.
inline ULONG64 StorageOfType(USHORT type, const void *value)
{
    if ((type & FIELD_TYPE_STRING) != 0) {
        UNICODE_STRING text;
        std::memcpy(&text, value, sizeof(text));
        return (ULONG64{text.Length} + sizeof(WCHAR) + 7) & ~ULONG64{7};
    }
    if ((type & FIELD_TYPE_BUFFER) != 0) {
        SIZED_BUFFER buffer;
        std::memcpy(&buffer, value, sizeof(buffer));
        return (ULONG64{buffer.Size} + 7) & ~ULONG64{7};
    }
    return 0;
}

} // namespace

ULONG64 PopulateEvent::StorageForValue(IEventBus *bus, USHORT fieldId, const void *value)
{
    const MANIFEST_FIELD_ENTRY *entry = value != nullptr ? bus->GetFieldData(fieldId) : nullptr;
    if (entry == nullptr) {
        return 0;
    }
    USHORT type;
    std::memcpy(&type, &entry->Type, sizeof(type));
    return StorageOfType(type, value);
}

const EncodePlan *PopulateEvent::KeptPlan(IEventBus *bus, ULONG eventId)
{
    EventCodecPlans *plans = bus != nullptr ? bus->GetCodecPlans() : nullptr;
    return plans != nullptr ? plans->FindEncode(eventId) : nullptr;
}

QV_HOT_PATH ULONG64 PopulateEvent::StorageForValue(const EncodePlan *plan, IEventBus *bus, USHORT fieldId,
                                                   const void *value)
{
    if (value == nullptr) {
        return 0;
    }
    // A prepared slot's type is the bus's field data of its id.
    if (plan != nullptr && plan->Prepared != nullptr && fieldId != 0) {
        const LONG index = EncodePlanFieldIndex(plan, fieldId);
        if (index >= 0 && plan->Prepared[index].FieldId == fieldId) {
            return StorageOfType(plan->Prepared[index].FieldType, value);
        }
    }
    const MANIFEST_FIELD_ENTRY *entry = bus->GetFieldData(fieldId);
    if (entry == nullptr) {
        return 0;
    }
    USHORT type;
    std::memcpy(&type, &entry->Type, sizeof(type));
    return StorageOfType(type, value);
}

PopulateEvent *PopulateEvent::CreateSized(ULONG eventId, IEventBus *bus, ULONG64 storageBytes)
{
    // Outside a context no class is enabled: the usual way refuses it.
    if (bus == nullptr || bus->GetContext() == nullptr) {
        return nullptr;
    }
    EventTypeDescriptor descriptor;
    descriptor.Reset();
    if (!NT_SUCCESS(bus->GetEventFieldData(eventId, &descriptor))) {
        return nullptr;
    }
    // Values past the bound get blocks of their own, as without storage.
    const ULONG64 wanted = storageBytes + kEnhancedFieldRoom;
    const auto storage = static_cast<ULONG>(wanted < kSizedStorageLimit ? wanted : kSizedStorageLimit);
    PopulateEvent *created = nullptr;
    return NT_SUCCESS(CreateWithStorage(bus->GetContext(), eventId, bus, descriptor, storage, &created)) ? created
                                                                                                         : nullptr;
}

ULONG64 PopulateEvent::HookTimeStamp(LONG64 seconds, LONG64 nanoseconds)
{
    return static_cast<ULONG64>(seconds * 10000000 + nanoseconds / 100) + kUnixEpochIn1601;
}

NTSTATUS PopulateEvent::SetEventType(ULONG eventId, IEventBus *bus, IIdentitySource *identity)
{
    return SetEventTypeEx(eventId, bus, identity, static_cast<ULONG>(getpid()), pthread_self());
}

NTSTATUS PopulateEvent::SetEventTypeEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity, ULONG processId,
                                       pthread_t /*thread*/)
{
    NTSTATUS status = InitializeEvent(eventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        return status;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONG64 timeStamp = HookTimeStamp(now.tv_sec, now.tv_nsec);

    ULONG64 uid = 0;
    status = identity == nullptr ? STATUS_INVALID_PARAMETER
                                 : identity->GetIdentity(IDENTITY_KIND_HOOK, eventId, processId, &uid);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get UID for %x:%x:%p: %!STATUS!", eventId, IDENTITY_KIND_HOOK,
                 reinterpret_cast<void *>(static_cast<ULONG_PTR>(processId)), status);
        uid = 0;
    }
    const ULONG64 zero = 0;
    status = FastPopulateField(FIELD_CONTEXT_TIME_STAMP, &timeStamp, ULONG{FIELD_CONTEXT_PROCESS_ID}, &uid,
                               ULONG{FIELD_CONTEXT_RESERVED}, &zero, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fast-population of hook fields failed: %!STATUS!", status);
    }
    return status;
}

// ---- Variadic forms ----------------------------------------------------------

NTSTATUS PopulateEvent::FastPopulateField(USHORT fieldId, const void *value, ...)
{
    va_list args;
    va_start(args, value);
    const NTSTATUS status = PopulatePairs(fieldId, value, args);
    va_end(args);
    return status;
}

QV_HOT_PATH NTSTATUS PopulateEvent::PopulatePairs(USHORT fieldId, const void *value, va_list args)
{
    const ULONG64 origin = 0;
    const NTSTATUS status = StoreField(fieldId, &origin, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fast-population of field %x failed: %!STATUS!", static_cast<ULONG>(fieldId),
                 status);
        return status;
    }
    return FastPopulateFieldsV(args);
}

QV_HOT_PATH NTSTATUS PopulateEvent::FastPopulateFieldsV(va_list args)
{
    const ULONG64 origin = 0;
    for (;;) {
        const ULONG fieldId = va_arg(args, ULONG);
        if ((fieldId & 0xFFFF) == 0) {
            return STATUS_SUCCESS;
        }
        const void *value = va_arg(args, const void *);
        const NTSTATUS status = StoreField(static_cast<USHORT>(fieldId), &origin, value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fast-population of field 0x%x failed: %!STATUS!", fieldId, status);
            return status;
        }
    }
}

QV_HOT_PATH NTSTATUS PopulateEvent::FastPopulate(ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

NTSTATUS PopulateEvent::FastPopulateList(ULONG eventId, IEventBus *bus, IEvent **event, va_list args)
{
    NTSTATUS status = InitializeEvent(eventId, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        return status;
    }
    return PopulateAndComplete(event, args);
}

NTSTATUS PopulateEvent::FastPopulateHookEvent(ULONG eventId, IEventBus *bus, IIdentitySource *identity,
                                              IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = FastPopulateHookEventV(eventId, bus, identity, static_cast<ULONG>(getpid()),
                                                   pthread_self(), event, args);
    va_end(args);
    return status;
}

NTSTATUS PopulateEvent::FastPopulateHookEventEx(ULONG eventId, IEventBus *bus, IIdentitySource *identity,
                                                ULONG processId, pthread_t thread, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = FastPopulateHookEventV(eventId, bus, identity, processId, thread, event, args);
    va_end(args);
    return status;
}

NTSTATUS PopulateEvent::FastPopulateHookEventV(ULONG eventId, IEventBus *bus, IIdentitySource *identity,
                                               ULONG processId, pthread_t thread, IEvent **event, va_list args)
{
    NTSTATUS status = SetEventTypeEx(eventId, bus, identity, processId, thread);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type and HookEvent header: %!STATUS!", status);
        return status;
    }
    return PopulateAndComplete(event, args);
}

QV_HOT_PATH NTSTATUS PopulateEvent::PopulateAndComplete(IEvent **event, va_list args)
{
    NTSTATUS status = FastPopulateFieldsV(args);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fast-population of fields failed: %!STATUS!", status);
        return status;
    }
    status = CompleteEvent(event, COMPLETE_EVENT_REPORT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event completion failed: %!STATUS!", status);
    }
    return status;
}

// ---- Setters -----------------------------------------------------------------

NTSTATUS PopulateEvent::SetFieldData(USHORT fieldId, const void *value)
{
    const ULONG64 origin = 0;
    return StoreField(fieldId, &origin, value);
}

NTSTATUS PopulateEvent::SetFieldDataRaw(USHORT fieldId, const void *data, ULONG size)
{
    const ULONG64 origin = 0;
    return StoreFieldRaw(fieldId, &origin, data, size);
}

NTSTATUS PopulateEvent::SetFieldDataWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *value)
{
    return StoreField(fieldId, origin, value);
}

NTSTATUS PopulateEvent::SetFieldDataRawWithOrigin(USHORT fieldId, const ULONG64 *origin, const void *data,
                                                  ULONG size)
{
    return StoreFieldRaw(fieldId, origin, data, size);
}

NTSTATUS PopulateEvent::SetFieldDataInFieldList(IEventBus * /*bus*/, USHORT fieldId, const void *value)
{
    const ULONG64 origin = 0;
    const NTSTATUS status = StoreField(fieldId, &origin, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataPrivate failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS PopulateEvent::SetFieldDataInFieldListRaw(IEventBus * /*bus*/, USHORT fieldId, const void *data,
                                                   ULONG size)
{
    const ULONG64 origin = 0;
    const NTSTATUS status = StoreFieldRaw(fieldId, &origin, data, size);
    if (!NT_SUCCESS(status) && status != STATUS_FIELD_ALREADY_SET) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataRawPrivate failed:%!STATUS!", status);
    }
    return status;
}

QV_HOT_PATH NTSTATUS PopulateEvent::EnhanceFieldData(IEventBus * /*bus*/, USHORT fieldId, const void *value, ...)
{
    va_list args;
    va_start(args, value);
    const NTSTATUS status = PopulatePairs(fieldId, value, args);
    va_end(args);
    return status;
}

NTSTATUS PopulateEvent::StoreFieldRaw(USHORT fieldId, const ULONG64 *origin, const void *data, ULONG size)
{
    const MANIFEST_FIELD_ENTRY *entry = m_Bus == nullptr ? nullptr : m_Bus->GetFieldData(fieldId);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    USHORT type;
    std::memcpy(&type, &entry->Type, sizeof(type));
    if ((type & FIELD_TYPE_STRING) != 0) {
        UNICODE_STRING string{};
        if (size != 0) {
            if (size > 0xFFFF) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Field data too long to be represented by UNICODE");
                return STATUS_UNSUCCESSFUL;
            }
            string.Length = static_cast<USHORT>(size);
            string.MaximumLength = static_cast<USHORT>(size);
            string.Buffer = static_cast<PWSTR>(const_cast<void *>(data));
        }
        return StoreField(fieldId, origin, &string);
    }
    if ((type & FIELD_TYPE_BUFFER) != 0) {
        SIZED_BUFFER buffer{size, size == 0 ? nullptr : static_cast<PUCHAR>(const_cast<void *>(data))};
        return StoreField(fieldId, origin, &buffer);
    }
    return StoreField(fieldId, origin, data);
}

// Steps shared by every setter before the field's manifest entry is read:
// the field must be declared and find a free slot, else the event is full.
QV_HOT_PATH NTSTATUS PopulateEvent::LocateField(LONG position, USHORT fieldId, POPULATE_FIELD_SLOT **slot,
                                                USHORT *flags, USHORT *wireTag)
{
    // A field lives in the slot of its first descriptor entry, which a
    // caller may already know.
    const bool wide = (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
    LONG index = -1;
    *flags = 0;
    *wireTag = 0;
    if (position >= 0 && position < m_Descriptor.GetFieldCount() && !wide) {
        USHORT id;
        m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(position), &id, wireTag, flags);
        if (id == fieldId) {
            index = position;
        }
    }
    if (index < 0) {
        index = m_Plan != nullptr && fieldId != 0 ? EncodePlanFieldIndex(m_Plan, fieldId)
                                                  : m_Descriptor.FindFieldIndex(fieldId);
    }
    if (index >= 0) {
        if (wide) {
            // A wide entry with a broken index table index counts as undeclared.
            FieldDescriptor field;
            if (NT_SUCCESS(m_Descriptor.GetFieldDescriptorAt(static_cast<USHORT>(index), &field))) {
                *flags = field.Flags;
                *wireTag = field.WireTag;
            } else {
                index = -1;
            }
        } else {
            USHORT id;
            m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(index), &id, wireTag, flags);
        }
    }
    if (index < 0) {
        if (fieldId != kUnreportedFieldId) {
            ReportOnce(g_UndeclaredFieldReported, STATUS_REPORT_FIELD_UNDECLARED, kUndeclaredFieldLine,
                       m_Header.EventId, fieldId);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "ValidFieldId for %d failed: %!STATUS!", static_cast<int>(fieldId),
                 STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    // Only a field count beyond 16 bits puts an entry past the slots.
    *slot = index < m_Capacity ? &m_Slots[index] : nullptr;
    if (m_Header.FieldCount >= m_Capacity || *slot == nullptr) {
        // Every declared field is set, so this one is too: say so rather
        // than blame the capacity.
        if (*slot != nullptr && (*slot)->FieldId != 0) {
            return STATUS_FIELD_ALREADY_SET;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Event field count limit :%u reached", static_cast<ULONG>(m_Capacity));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS PopulateEvent::StoreField(USHORT fieldId, const ULONG64 *origin, const void *value)
{
    // With the plan's prepared slots the field's entry and field data are
    // known; an undeclared field goes the way that reports it.
    if (m_Plan != nullptr && m_Plan->Prepared != nullptr && fieldId != 0) {
        const LONG index = EncodePlanFieldIndex(m_Plan, fieldId);
        if (index >= 0 && index < m_Capacity && m_Plan->Prepared[index].FieldId == fieldId) {
            return StorePreparedField(m_Plan->Prepared[index], &m_Slots[index], origin, value);
        }
    }
    POPULATE_FIELD_SLOT *slot = nullptr;
    USHORT flags = 0;
    USHORT wireTag = 0;
    const NTSTATUS status = LocateField(-1, fieldId, &slot, &flags, &wireTag);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const MANIFEST_FIELD_ENTRY *entry = m_Bus->GetFieldData(fieldId);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    MANIFEST_FIELD_ENTRY data;
    std::memcpy(&data, entry, sizeof(data));
    const ULONG size = m_Bus->GetBaseFieldTypeSize(data.Type);
    return StoreTypedField(slot, flags, wireTag, fieldId, origin, data.Type, data.WireType, size, value);
}

NTSTATUS PopulateEvent::SetFieldDataKnown(LONG position, USHORT fieldId, USHORT type, USHORT wireType, ULONG size,
                                          const void *value)
{
    // A position that holds the field, on a short-entry layout with a free
    // slot left, is LocateField's answer already.
    if (position >= 0 && position < m_Capacity && m_Header.FieldCount < m_Capacity &&
        (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0) {
        USHORT id;
        USHORT wireTag;
        USHORT entryFlags;
        m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(position), &id, &wireTag, &entryFlags);
        POPULATE_FIELD_SLOT *slot = &m_Slots[position];
        if (id == fieldId && slot->FieldId == 0 && value != nullptr && (type & kNotScalarTypes) == 0 &&
            IsScalarWidth(size)) {
            // A scalar into its free slot: StoreTypedField's steps, in place.
            ClearFreeSlot(slot);
            StoreScalar(slot, value, size);
            slot->FieldId = fieldId;
            slot->EntryFlags = entryFlags;
            slot->FieldType = type;
            slot->WireType = wireType;
            slot->Size = size;
            slot->Origin = 0;
            SetSlotEncoding(slot, wireTag);
            ++m_Header.FieldCount;
            return STATUS_SUCCESS;
        }
        if (id == fieldId) {
            return StoreTypedField(&m_Slots[position], entryFlags, wireTag, fieldId, nullptr, type, wireType, size,
                                   value);
        }
    }
    POPULATE_FIELD_SLOT *slot = nullptr;
    USHORT flags = 0;
    USHORT wireTag = 0;
    const NTSTATUS status = LocateField(position, fieldId, &slot, &flags, &wireTag);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return StoreTypedField(slot, flags, wireTag, fieldId, nullptr, type, wireType, size, value);
}

void PopulateEvent::PrepareSlot(POPULATE_FIELD_SLOT *slot, USHORT fieldId, USHORT entryFlags, USHORT wireTag,
                                USHORT type, USHORT wireType, ULONG size)
{
    std::memset(static_cast<void *>(slot), 0, sizeof(*slot));
    slot->FieldId = fieldId;
    slot->EntryFlags = entryFlags;
    slot->FieldType = type;
    slot->WireType = wireType;
    slot->Size = size;
    SetSlotEncoding(slot, wireTag);
}

// A free slot filled as the prepared slot says, with the value; the slot
// is left free when the value does not fit.
QV_HOT_PATH NTSTATUS PopulateEvent::FillPrepared(POPULATE_FIELD_SLOT *slot, const POPULATE_FIELD_SLOT &prepared,
                                                 const void *value)
{
    const USHORT type = prepared.FieldType;
    const ULONG size = prepared.Size;
    if ((type & kNotScalarTypes) == 0 && IsScalarWidth(size)) {
        CopySlot(slot, prepared);
        StoreScalar(slot, value, size);
        return STATUS_SUCCESS;
    }
    ClearFreeSlot(slot);
    const NTSTATUS status = FillSlot(slot, prepared.FieldId, type, size, value);
    if (!NT_SUCCESS(status)) {
        std::memset(static_cast<void *>(slot), 0, sizeof(*slot));
        return status;
    }
    // FillSlot set the value and where it lives; the rest is the prepared slot's.
    const auto held = slot->Value;
    const BOOLEAN inStorage = slot->InStorage;
    CopySlot(slot, prepared);
    slot->Value = held;
    slot->InStorage = inStorage;
    return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::SetFieldPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, const void *value)
{
    const USHORT fieldId = prepared.FieldId;
    const USHORT type = prepared.FieldType;
    const ULONG size = prepared.Size;
    // The free slot of the field's first entry, on a short-entry layout with
    // a free slot left, as SetFieldDataKnown finds it.
    if (position >= 0 && position < m_Capacity && m_Header.FieldCount < m_Capacity && value != nullptr &&
        size != 0 && m_Slots[position].FieldId == 0 && (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) == 0) {
        USHORT id;
        USHORT wireTag;
        USHORT entryFlags;
        m_Descriptor.GetFieldEntryAt(static_cast<USHORT>(position), &id, &wireTag, &entryFlags);
        if (id == fieldId && entryFlags == prepared.EntryFlags) {
            const NTSTATUS status = FillPrepared(&m_Slots[position], prepared, value);
            if (NT_SUCCESS(status)) {
                ++m_Header.FieldCount;
            }
            return status;
        }
    }
    return SetFieldDataKnown(position, fieldId, type, prepared.WireType, size, value);
}

NTSTATUS PopulateEvent::AdoptTagsPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared, ITagCollection *tags)
{
    POPULATE_FIELD_SLOT *slot = tags != nullptr && prepared.FieldType == FIELD_TYPE_TAG_COLLECTION
                                    ? PreparedSlotAt(position, prepared)
                                    : nullptr;
    if (slot == nullptr) {
        const NTSTATUS status = SetFieldPrepared(position, prepared, &tags);
        ReleaseInterface(tags); // the slot took its own
        return status;
    }
    CopySlot(slot, prepared);
    slot->Value.Tags = tags;
    ++m_Header.FieldCount;
    return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::AdoptCollectionPrepared(LONG position, const POPULATE_FIELD_SLOT &prepared,
                                                IContextCollection *collection)
{
    const USHORT type = prepared.FieldType;
    POPULATE_FIELD_SLOT *slot = collection != nullptr && (type & FIELD_TYPE_COLLECTION) == 0 &&
                                        (type & FIELD_TYPE_CONTEXT_COLLECTION) != 0
                                    ? PreparedSlotAt(position, prepared)
                                    : nullptr;
    FieldDescriptor field;
    // A field with an interface to fulfil goes FillSlot's way, its checks and traces.
    if (slot == nullptr || !NT_SUCCESS(m_Descriptor.FindFieldDescriptor(prepared.FieldId, &field)) ||
        field.Requirement != 0) {
        const NTSTATUS status = SetFieldPrepared(position, prepared, &collection);
        ReleaseInterface(collection); // the slot took its own
        return status;
    }
    CopySlot(slot, prepared);
    slot->Value.Collection = collection;
    ++m_Header.FieldCount;
    return STATUS_SUCCESS;
}

// LocateField's and StoreTypedField's checks and results, in their order,
// for the free slot of a field whose prepared slot (non-zero size) is known.
QV_HOT_PATH NTSTATUS PopulateEvent::StorePreparedField(const POPULATE_FIELD_SLOT &prepared, POPULATE_FIELD_SLOT *slot,
                                                       const ULONG64 *origin, const void *value)
{
    if (slot->FieldId != 0) {
        return STATUS_FIELD_ALREADY_SET;
    }
    if (m_Header.FieldCount >= m_Capacity) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event field count limit :%u reached", static_cast<ULONG>(m_Capacity));
        return STATUS_UNSUCCESSFUL;
    }
    if (value == nullptr) {
        if ((prepared.EntryFlags & EVENT_FIELD_OPTIONAL) != 0) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "No Data for Event %lx!\n", static_cast<unsigned long>(prepared.FieldId));
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = FillPrepared(slot, prepared, value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (origin != nullptr) {
        std::memcpy(&slot->Origin, origin, sizeof(slot->Origin));
    }
    ++m_Header.FieldCount;
    return STATUS_SUCCESS;
}

// The setter's steps once the field's type and base size are known.
QV_HOT_PATH NTSTATUS PopulateEvent::StoreTypedField(POPULATE_FIELD_SLOT *slot, USHORT flags, USHORT wireTag,
                                                    USHORT fieldId, const ULONG64 *origin, USHORT type, USHORT wireType,
                                                    ULONG size, const void *value)
{
    if (size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid field data length for type:%u.", static_cast<ULONG>(type));
        return STATUS_BAD_FIELD_TYPE;
    }
    if (slot->FieldId != 0) {
        return STATUS_FIELD_ALREADY_SET;
    }
    if (value == nullptr) {
        if ((flags & EVENT_FIELD_OPTIONAL) != 0) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "No Data for Event %lx!\n", static_cast<unsigned long>(fieldId));
        return STATUS_INVALID_PARAMETER;
    }

    ClearFreeSlot(slot);
    const NTSTATUS status = FillSlot(slot, fieldId, type, size, value);
    if (!NT_SUCCESS(status)) {
        std::memset(static_cast<void *>(slot), 0, sizeof(*slot));
        return status;
    }
    slot->FieldId = fieldId;
    slot->EntryFlags = flags;
    slot->FieldType = type;
    slot->WireType = wireType;
    slot->Size = size;
    SetSlotEncoding(slot, wireTag);
    slot->Origin = 0;
    if (origin != nullptr) {
        std::memcpy(&slot->Origin, origin, sizeof(slot->Origin));
    }
    ++m_Header.FieldCount;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS PopulateEvent::FillSlot(POPULATE_FIELD_SLOT *slot, USHORT fieldId, USHORT type, ULONG size,
                                             const void *value)
{
    if ((type & FIELD_TYPE_STRING) != 0) {
        UNICODE_STRING source;
        std::memcpy(&source, value, sizeof(source));
        // In the storage, the copy is what a capture makes: terminated, with
        // room for the terminator counted. Anything a capture refuses or
        // leaves unallocated goes the capture's way.
        if (source.Length != 0 && source.Buffer != nullptr && source.Length < QV_MAX_UNICODE_BYTES &&
            RtlUnicodeStringValidate(0, &source) == STATUS_SUCCESS) {
            const auto bytes = static_cast<USHORT>(source.Length + sizeof(WCHAR));
            if (auto *copy = static_cast<PWSTR>(m_StorageSize != 0 ? TakeStorage(bytes) : nullptr)) {
                std::memcpy(copy, source.Buffer, source.Length);
                copy[source.Length / sizeof(WCHAR)] = 0;
                slot->Value.String = UNICODE_STRING{source.Length, bytes, copy};
                slot->InStorage = TRUE;
                return STATUS_SUCCESS;
            }
            // The block a capture would make (RtlDuplicateUnicodeString's, freed
            // by RtlFreeUnicodeString), without the capture's steps around it;
            // a failed allocation goes the capture's way and reports as it does.
            if (auto *copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, QV_TAG_STRING))) {
                std::memcpy(copy, source.Buffer, source.Length);
                copy[source.Length / sizeof(WCHAR)] = 0;
                slot->Value.String = UNICODE_STRING{source.Length, bytes, copy};
                return STATUS_SUCCESS;
            }
        }
        MarshalString capture;
        capture.Initialize(&source);
        const NTSTATUS status = capture.Capture();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not marshal the input string:%!STATUS!", status);
            return status;
        }
        slot->Value.String = capture.Detach();
        return STATUS_SUCCESS;
    }
    if ((type & FIELD_TYPE_BUFFER) != 0) {
        SIZED_BUFFER source;
        std::memcpy(&source, value, sizeof(source));
        if (m_StorageSize != 0 && source.Size != 0 && source.Data != nullptr) {
            if (auto *copy = static_cast<PUCHAR>(TakeStorage(source.Size))) {
                std::memcpy(copy, source.Data, source.Size);
                slot->Value.Buffer = SIZED_BUFFER{source.Size, copy};
                slot->InStorage = TRUE;
                return STATUS_SUCCESS;
            }
        }
        ::Marshal capture(source.Data, source.Size);
        const NTSTATUS status = capture.Capture();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not marshal the input buffer:%!STATUS!", status);
            return status;
        }
        slot->Value.Buffer = capture.Detach();
        return STATUS_SUCCESS;
    }
    if ((type & FIELD_TYPE_COLLECTION) != 0) {
        if (type != FIELD_TYPE_TAG_COLLECTION) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown collection type:%u", static_cast<ULONG>(type));
            return STATUS_UNSUCCESSFUL;
        }
        ITagCollection *tags = *static_cast<ITagCollection *const *>(value);
        if (tags != nullptr) {
            tags->AddRef();
        }
        slot->Value.Tags = tags;
        return STATUS_SUCCESS;
    }
    if ((type & FIELD_TYPE_CONTEXT_COLLECTION) != 0) {
        IContextCollection *collection = *static_cast<IContextCollection *const *>(value);
        if (collection != nullptr) {
            FieldDescriptor field;
            const NTSTATUS status = m_Descriptor.FindFieldDescriptor(fieldId, &field);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not get event field data:%!STATUS!", status);
                return status;
            }
            if (field.Requirement != 0 && !collection->FulfillsInterface(m_Bus->GetContext(), field.Requirement)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CC field data format (id:%I64x) does not fulfill Interface (id:%I64x)",
                         collection->GetFormatId(), field.Requirement);
                return STATUS_CC_INTERFACE_NOT_FULFILLED;
            }
            collection->AddRef();
        }
        slot->Value.Collection = collection;
        return STATUS_SUCCESS;
    }
    if (size < 1 || size > sizeof(slot->Value.Scalar)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not marshal the input buffer:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(slot->Value.Scalar, value, size);
    return STATUS_SUCCESS;
}

// ---- Completion and origins --------------------------------------------------

NTSTATUS PopulateEvent::CompleteEvent(IEvent **event, ULONG mode)
{
    const NTSTATUS status = CheckMandatoryFields(mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IEvent *view = this;
    view->AddRef();
    *event = view;
    m_Completed = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::CompleteOwnedEvent(IEvent **event, ULONG mode)
{
    const NTSTATUS status = CheckMandatoryFields(mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *event = this;
    m_Completed = TRUE;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS PopulateEvent::CheckMandatoryFields(ULONG mode)
{
    if (m_Header.EventId == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT count = m_Descriptor.GetFieldCount();
    if (m_Plan != nullptr && m_Plan->Mandatory != nullptr && m_Plan->Count == count && count == m_Capacity) {
        // No id listed twice: a mandatory field is set in its own entry's
        // slot or not at all, and only those entries need a look.
        for (ULONG k = 0; k < m_Plan->MandatoryCount; ++k) {
            const USHORT i = m_Plan->Mandatory[k];
            if (m_Slots[i].FieldId == 0) {
                USHORT fieldId;
                USHORT wireTag;
                USHORT flags;
                m_Descriptor.GetFieldEntryAt(i, &fieldId, &wireTag, &flags);
                if (mode != COMPLETE_EVENT_ALLOW_MISSING) {
                    return ReportMissingField(mode, fieldId);
                }
            }
        }
        return STATUS_SUCCESS;
    }
    const bool wide = (m_Descriptor.GetFlags() & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
    for (USHORT i = 0; i < count; ++i) {
        // A set slot holds the field of its own entry, so that entry is satisfied.
        if (i < m_Capacity && m_Slots[i].FieldId != 0) {
            continue;
        }
        FieldDescriptor field;
        if (wide) {
            const NTSTATUS status = m_Descriptor.GetFieldDescriptorAt(i, &field);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        } else {
            m_Descriptor.GetFieldEntryAt(i, &field.FieldId, &field.WireTag, &field.Flags);
        }
        if ((field.Flags & EVENT_FIELD_OPTIONAL) != 0) {
            continue;
        }
        // A field set is in the slot of its first entry: this one's, unless
        // the id is listed twice.
        if ((i < m_Capacity && m_Slots[i].FieldId == field.FieldId) || FindSlot(field.FieldId) != nullptr) {
            continue;
        }
        if (mode == COMPLETE_EVENT_ALLOW_MISSING) {
            continue;
        }
        return ReportMissingField(mode, field.FieldId);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PopulateEvent::ReportMissingField(ULONG mode, USHORT fieldId)
{
    if (mode == COMPLETE_EVENT_SILENT) {
        return STATUS_NOT_FOUND;
    }
    ReportOnce(g_MissingFieldReported, STATUS_REPORT_FIELD_MISSING, kMissingFieldLine, m_Header.EventId, fieldId);
    QV_TRACE(TRACE_LEVEL_ERROR, "FieldIdIsSet failed for fieldID:%u (%!STATUS!)", static_cast<ULONG>(fieldId),
             STATUS_NOT_FOUND);
    return STATUS_NOT_FOUND;
}

NTSTATUS PopulateEvent::GetFieldOrigin(USHORT fieldId, ULONG64 *origin)
{
    if (m_Header.FieldCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const POPULATE_FIELD_SLOT *slot = FindSlot(fieldId);
    if (slot == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 value = slot->Origin;
    if (OriginFieldId(value) == 0) {
        value = OriginWith(value, m_Lineage.Sequence, slot->FieldId);
    }
    *origin = value;
    return STATUS_SUCCESS;
}

void PopulateEvent::ResetOnceReportsForTest()
{
    g_UndeclaredFieldReported.store(false);
    g_MissingFieldReported.store(false);
}

QV_HOT_PATH NTSTATUS CreatePopulateEvent(ComponentContext *context, IObject **object)
{
    auto *event = new (QvNonPaged, QV_TAG_OBJECT) PopulateEvent(context);
    if (event == nullptr) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Failed allocation of populate event");
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = static_cast<IObject *>(event);
    return STATUS_SUCCESS;
}
