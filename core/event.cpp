// Event type descriptors, lineage states and the list-based event base.

#include "core/event.h"

#include <cstring>
#include <new>

#include "core/context_collection.h"
#include "core/event_bus.h"
#include "core/tag_collection.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/field_types.h"
#include "runtime/text/strings.h"

// ---- EventTypeDescriptor -----------------------------------------------------

void EventTypeDescriptor::Reset()
{
    EventId = 0;
    Flags = 0;
    OwnFieldCount = 0;
    CommonFieldCount = 0;
    IndexCount = 0;
    CommonFields = nullptr;
    IndexTable = nullptr;
    OwnFields = nullptr;
}

QV_HOT_PATH NTSTATUS EventTypeDescriptor::ReadOwn(USHORT index, FieldDescriptor *field) const
{
    if ((Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0) {
        EVENT_FIELD_ENTRY_WIDE entry;
        std::memcpy(&entry, static_cast<const EVENT_FIELD_ENTRY_WIDE *>(OwnFields) + index, sizeof(entry));
        field->FieldId = entry.FieldId;
        field->WireTag = entry.WireTag;
        field->Flags = entry.Flags;
        field->Requirement = 0;
        if (entry.IndexTableIndex != 0) {
            // The manifest comes with a configuration: an index past the
            // table must not read beyond it.
            if (IndexTable == nullptr || entry.IndexTableIndex >= IndexCount) {
                return STATUS_INVALID_PARAMETER;
            }
            // The table need not be 8-byte aligned inside the blob.
            std::memcpy(&field->Requirement, IndexTable + entry.IndexTableIndex, sizeof(field->Requirement));
        }
        return STATUS_SUCCESS;
    }
    EVENT_FIELD_ENTRY entry;
    std::memcpy(&entry, static_cast<const EVENT_FIELD_ENTRY *>(OwnFields) + index, sizeof(entry));
    field->FieldId = entry.FieldId;
    field->WireTag = entry.WireTag;
    field->Flags = entry.Flags;
    field->Requirement = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EventTypeDescriptor::GetFieldDescriptorAt(USHORT index, FieldDescriptor *field) const
{
    if (index >= static_cast<ULONG>(OwnFieldCount) + CommonFieldCount) {
        return STATUS_INVALID_PARAMETER;
    }
    if (index < OwnFieldCount) {
        return ReadOwn(index, field);
    }
    const EVENT_FIELD_ENTRY &entry = CommonFields[index - OwnFieldCount];
    field->FieldId = entry.FieldId;
    field->WireTag = entry.WireTag;
    field->Flags = entry.Flags;
    field->Requirement = 0;
    return STATUS_SUCCESS;
}

QV_HOT_PATH LONG EventTypeDescriptor::FindFieldIndex(USHORT fieldId) const
{
    // The id is the first member of both entry forms.
    const auto *own = static_cast<const UCHAR *>(OwnFields);
    const size_t stride =
        (Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0 ? sizeof(EVENT_FIELD_ENTRY_WIDE) : sizeof(EVENT_FIELD_ENTRY);
    for (ULONG i = 0; i < OwnFieldCount; ++i) {
        USHORT id;
        std::memcpy(&id, own + i * stride, sizeof(id));
        if (id == fieldId) {
            return static_cast<LONG>(i);
        }
    }
    const auto *common = reinterpret_cast<const UCHAR *>(CommonFields);
    for (ULONG i = 0; i < CommonFieldCount; ++i) {
        USHORT id;
        std::memcpy(&id, common + i * sizeof(EVENT_FIELD_ENTRY), sizeof(id));
        if (id == fieldId) {
            return static_cast<LONG>(OwnFieldCount + i);
        }
    }
    return -1;
}

QV_HOT_PATH NTSTATUS EventTypeDescriptor::FindFieldDescriptor(USHORT fieldId, FieldDescriptor *field) const
{
    const bool wide = (Flags & EVENT_FLAG_WIDE_FIELD_ENTRIES) != 0;
    for (USHORT i = 0; i < OwnFieldCount; ++i) {
        // The id is the first member of both entry forms.
        USHORT id;
        const auto *base = static_cast<const UCHAR *>(OwnFields);
        std::memcpy(&id, base + size_t{i} * (wide ? sizeof(EVENT_FIELD_ENTRY_WIDE) : sizeof(EVENT_FIELD_ENTRY)),
                    sizeof(id));
        if (id == fieldId) {
            return ReadOwn(i, field);
        }
    }
    for (USHORT i = 0; i < CommonFieldCount; ++i) {
        const EVENT_FIELD_ENTRY &entry = CommonFields[i];
        if (entry.FieldId == fieldId) {
            field->FieldId = entry.FieldId;
            field->WireTag = entry.WireTag;
            field->Flags = entry.Flags;
            field->Requirement = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

BOOLEAN EventTypeDescriptor::IsFieldOptional(USHORT fieldId) const
{
    FieldDescriptor field;
    if (!NT_SUCCESS(FindFieldDescriptor(fieldId, &field))) {
        return FALSE;
    }
    return (field.Flags & EVENT_FIELD_OPTIONAL) != 0 ? TRUE : FALSE;
}

QV_HOT_PATH void BuildEventTypeDescriptor(EventTypeDescriptor *descriptor, const MANIFEST_EVENT_ENTRY *entry,
                                          const EventInfoManifest *manifest)
{
    descriptor->Reset();
    descriptor->EventId = entry->EventId;
    descriptor->Flags = entry->Flags;
    descriptor->OwnFieldCount = entry->FieldCount;
    descriptor->OwnFields = entry->Fields;
    descriptor->IndexCount = manifest->IndexCount;
    descriptor->IndexTable = manifest->IndexTable;
    if (GetEventClass(entry->EventId) != 0 && (entry->Flags & EVENT_FLAG_NO_COMMON_FIELDS) == 0 &&
        manifest->CommonFieldCount != 0) {
        descriptor->CommonFieldCount = manifest->CommonFieldCount;
        descriptor->CommonFields = manifest->CommonFields;
    }
}

// ---- Lineage -----------------------------------------------------------------

namespace {
std::atomic<ULONG64> g_NextLineageId{0};
}

LineageState *LineageState::Allocate()
{
    void *block = ExAllocatePoolWithTag(0, sizeof(LineageState), QV_TAG_LINEAGE_STATE);
    if (block == nullptr) {
        return nullptr;
    }
    auto *state = new (block) LineageState();
    state->TagIndex = QV_TAG_LINEAGE_STATE;
    state->RefCount.store(1, std::memory_order_relaxed);
    state->LineageId = g_NextLineageId.fetch_add(1, std::memory_order_seq_cst) + 1;
    state->Sequence.store(0, std::memory_order_relaxed);
    return state;
}

void LineageState::Release()
{
    if (RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1 != 0) {
        return;
    }
    const ULONG tagIndex = TagIndex;
    Lock.Destroy();
    this->~LineageState();
    ExFreePoolWithTag(this, tagIndex);
}

void EventLineageRecord::GetLineage(LineageState **state)
{
    if (*state == State) {
        return;
    }
    if (State != nullptr) {
        State->AddRef();
    }
    ReleaseLineage(*state);
    *state = State;
}

NTSTATUS EventLineageRecord::AttachLineage(LineageState **state)
{
    if (*state == nullptr) {
        LineageState *created = LineageState::Allocate();
        *state = created;
        if (created == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const NTSTATUS status = created->Lock.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    (*state)->AddRef();
    ReleaseLineage(State);
    State = *state;
    return STATUS_SUCCESS;
}

ULONG EventLineageRecord::NextSequence(ULONG kind)
{
    SequenceKind = kind;
    // An event without a lineage has no sequence to draw from.
    Sequence = State == nullptr ? 0 : State->Sequence.fetch_add(1, std::memory_order_seq_cst) + 1;
    return Sequence;
}

// ---- EventFieldList ----------------------------------------------------------

EventFieldList::EventFieldList(ComponentContext *context, ULONG eventId)
    : SharedObjectBase(context), m_EventId(eventId)
{
    InitializeListHead(&m_Fields);
}

EventFieldList::~EventFieldList()
{
    while (!IsListEmpty(&m_Fields)) {
        LIST_ENTRY *entry = m_Fields.Flink;
        RemoveEntryList(entry);
        auto *node = CONTAINING_RECORD(entry, EVENT_FIELD_NODE, Links);
        if ((node->FieldType & FIELD_TYPE_COLLECTION) != 0) {
            ReleaseInterface(node->Value.Tags);
        } else if ((node->FieldType & FIELD_TYPE_CONTEXT_COLLECTION) != 0) {
            ReleaseInterface(node->Value.Collection);
        }
        ExFreePoolWithTag(node, QV_TAG_EVENT_FIELD);
    }
}

NTSTATUS EventFieldList::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IEvent:
        return GiveInterface(static_cast<IEvent *>(this), object);
    case IID_IEnhanceEvent:
        return GiveInterface(static_cast<IEnhanceEvent *>(this), object);
    case IID_IEventLineage:
        return GiveInterface(static_cast<IEventLineage *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

EVENT_FIELD_NODE *EventFieldList::FindNode(USHORT fieldId)
{
    for (LIST_ENTRY *entry = m_Fields.Flink; entry != &m_Fields; entry = entry->Flink) {
        auto *node = CONTAINING_RECORD(entry, EVENT_FIELD_NODE, Links);
        if (node->FieldId == fieldId) {
            return node;
        }
    }
    return nullptr;
}

const void *EventFieldList::GetFieldData(USHORT fieldId)
{
    if (fieldId == FIELD_ID_EVENT_HEADER) {
        return &m_EventId;
    }
    EVENT_FIELD_NODE *node = FindNode(fieldId);
    return node == nullptr ? nullptr : &node->Value;
}

NTSTATUS EventFieldList::AddField(IEventBus *bus, USHORT fieldId, const void *value)
{
    if (FindNode(fieldId) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Field already set: %d", static_cast<int>(fieldId));
        return STATUS_FIELD_ALREADY_SET;
    }
    const MANIFEST_FIELD_ENTRY *manifestEntry = bus->GetFieldData(fieldId);
    if (manifestEntry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    USHORT type;
    std::memcpy(&type, &manifestEntry->Type, sizeof(type));
    const ULONG size = ::GetBaseFieldTypeSize(type);
    if (size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid field data length 0 for type %d:%d", static_cast<int>(fieldId),
                 static_cast<int>(type));
        return STATUS_BAD_FIELD_TYPE;
    }
    if (value == nullptr) {
        // Every kind reads through the value pointer.
        QV_TRACE(TRACE_LEVEL_ERROR, "No value for field %d", static_cast<int>(fieldId));
        return STATUS_INVALID_PARAMETER;
    }

    EVENT_FIELD_NODE *node = nullptr;
    if ((type & FIELD_TYPE_STRING) != 0) {
        UNICODE_STRING string;
        std::memcpy(&string, value, sizeof(string));
        if ((string.Length & 1) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad string length: %d", static_cast<int>(string.Length));
            return STATUS_INVALID_PARAMETER;
        }
        if (string.Length > QV_MAX_TERMINATED_UNICODE_BYTES) {
            QV_TRACE(TRACE_LEVEL_ERROR, "String too long to add NULL: %d", static_cast<int>(string.Length));
            return STATUS_INVALID_PARAMETER;
        }
        node = static_cast<EVENT_FIELD_NODE *>(
            ExAllocatePoolWithTag(0, sizeof(EVENT_FIELD_NODE) + string.Length + sizeof(WCHAR), QV_TAG_EVENT_FIELD));
        if (node == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string field");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *characters = reinterpret_cast<WCHAR *>(node + 1);
        if (string.Length != 0) {
            std::memcpy(characters, string.Buffer, string.Length);
        }
        characters[string.Length / sizeof(WCHAR)] = 0;
        node->Value.String.Length = string.Length;
        node->Value.String.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
        node->Value.String.Buffer = characters;
    } else if ((type & FIELD_TYPE_BUFFER) != 0) {
        SIZED_BUFFER buffer;
        std::memcpy(&buffer, value, sizeof(buffer));
        node = static_cast<EVENT_FIELD_NODE *>(
            ExAllocatePoolWithTag(0, size_t{buffer.Size} + sizeof(EVENT_FIELD_NODE), QV_TAG_EVENT_FIELD));
        if (node == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer field");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *bytes = reinterpret_cast<UCHAR *>(node + 1);
        if (buffer.Size != 0) {
            std::memcpy(bytes, buffer.Data, buffer.Size);
        }
        node->Value.Buffer.Size = buffer.Size;
        node->Value.Buffer.Data = bytes;
    } else if ((type & FIELD_TYPE_COLLECTION) != 0) {
        if (type != FIELD_TYPE_TAG_COLLECTION) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected collection field type: %d", static_cast<int>(type));
            return STATUS_INVALID_PARAMETER;
        }
        node = static_cast<EVENT_FIELD_NODE *>(
            ExAllocatePoolWithTag(0, sizeof(EVENT_FIELD_NODE), QV_TAG_EVENT_FIELD));
        if (node == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate tags field");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ITagCollection *tags = *static_cast<ITagCollection *const *>(value);
        if (tags != nullptr) {
            tags->AddRef();
        }
        node->Value.Tags = tags;
    } else if ((type & FIELD_TYPE_CONTEXT_COLLECTION) != 0) {
        node = static_cast<EVENT_FIELD_NODE *>(
            ExAllocatePoolWithTag(0, sizeof(EVENT_FIELD_NODE), QV_TAG_EVENT_FIELD));
        if (node == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate ContextCollection field");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        IContextCollection *collection = *static_cast<IContextCollection *const *>(value);
        if (collection != nullptr) {
            collection->AddRef();
        }
        node->Value.Collection = collection;
    } else {
        if (size > sizeof(node->Value.Scalar)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad field length: %Iu", static_cast<size_t>(size));
            return STATUS_INVALID_PARAMETER;
        }
        node = static_cast<EVENT_FIELD_NODE *>(
            ExAllocatePoolWithTag(0, sizeof(EVENT_FIELD_NODE), QV_TAG_EVENT_FIELD));
        if (node == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate field");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(node->Value.Scalar, 0, sizeof(node->Value.Scalar));
        std::memcpy(node->Value.Scalar, value, size);
    }
    node->FieldId = fieldId;
    node->FieldType = type;
    InsertTailList(&m_Fields, &node->Links);
    return STATUS_SUCCESS;
}

NTSTATUS EventFieldList::SetFieldDataInFieldList(IEventBus *bus, USHORT fieldId, const void *value)
{
    const NTSTATUS status = AddField(bus, fieldId, value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataInFieldList failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EventFieldList::SetFieldDataInFieldListRaw(IEventBus *bus, USHORT fieldId, const void *data, ULONG size)
{
    NTSTATUS status;
    const MANIFEST_FIELD_ENTRY *manifestEntry = bus->GetFieldData(fieldId);
    if (manifestEntry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data.");
        status = STATUS_UNSUCCESSFUL;
    } else {
        USHORT type;
        std::memcpy(&type, &manifestEntry->Type, sizeof(type));
        if ((type & FIELD_TYPE_STRING) != 0) {
            if (size > 0xFFFF) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Buffer too large: %d", static_cast<int>(size));
                status = STATUS_UNSUCCESSFUL;
            } else {
                UNICODE_STRING string{static_cast<USHORT>(size), static_cast<USHORT>(size),
                                      static_cast<PWSTR>(const_cast<void *>(data))};
                status = SetFieldDataInFieldList(bus, fieldId, &string);
            }
        } else if ((type & FIELD_TYPE_BUFFER) != 0) {
            SIZED_BUFFER buffer{size, static_cast<PUCHAR>(const_cast<void *>(data))};
            status = SetFieldDataInFieldList(bus, fieldId, &buffer);
        } else {
            status = SetFieldDataInFieldList(bus, fieldId, data);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetFieldDataInFieldListRaw failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EventFieldList::EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...)
{
    NTSTATUS status = SetFieldDataInFieldList(bus, fieldId, value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    va_list args;
    va_start(args, value);
    for (;;) {
        const auto nextId = static_cast<USHORT>(va_arg(args, ULONG));
        if (nextId == 0) {
            break;
        }
        const void *nextValue = va_arg(args, const void *);
        status = SetFieldDataInFieldList(bus, nextId, nextValue);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    va_end(args);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData failed: %!STATUS!", status);
    }
    return status;
}
