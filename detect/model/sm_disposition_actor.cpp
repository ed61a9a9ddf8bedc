// SmDispositionActor: record inserts, updates and deletes by the event
// dispositions of the situational model's configuration.

#include "detect/model/sm_disposition_actor.h"

#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/event_throw.h"
#include "core/tag_set.h"
#include "core/uid_state.h"
#include "detect/bounding/bounding.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_enhancer.h"
#include "detect/model/sm_event_values.h"
#include "detect/model/sm_write_descriptor.h"
#include "runtime/base/pool.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/trace.h"

namespace {

struct FieldDisposition {
    GUID Attribute;
    USHORT FieldId;
    UCHAR Operation;
    const UCHAR *Constant;
};

FieldDisposition ReadFieldDisposition(const UCHAR *entry)
{
    FieldDisposition out;
    memcpy(&out.Attribute, entry, sizeof(GUID));
    out.FieldId = SmRead<USHORT>(entry, 16);
    out.Operation = SmRead<UCHAR>(entry, 19) & 0x0F;
    out.Constant = SmReadRef(entry, 20);
    return out;
}

// The 4 or 8 bytes of an integer class for OR and AND, 0 for another type.
ULONG IntegerWidth(USHORT type)
{
    const UCHAR winType = WinTypeOf(type);
    return winType == BM_WT_32D ? 4u : (winType == BM_WT_64_UNSIGNED ? 8u : 0u);
}

NTSTATUS ProcessSimpleFieldDisposition(const AttributeDefinition &attribute, UCHAR operation, USHORT fieldType,
                                       const void *value, ULONG length, const void *key, ULONG keyLength,
                                       SmWriteDescriptor *write, ULONG position)
{
    ValueBuffer &cell = write->Cell(position);
    const bool holds = SmWriteDescriptor::Holds(cell);
    NTSTATUS status = STATUS_SUCCESS;
    switch (operation) {
    case SM_FIELD_OVERWRITE:
    case SM_FIELD_SET_IF_ABSENT:
        if (holds && operation == SM_FIELD_SET_IF_ABSENT) {
            return STATUS_SUCCESS;
        }
        status = write->Set(position, value, length);
        break;
    case SM_FIELD_RESET:
        if (attribute.ValueType != ATTRIBUTE_TYPE_FIXED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported STM attribute type (%d)", static_cast<int>(attribute.ValueType));
            status = STATUS_INVALID_PARAMETER_1;
        } else if (holds && cell.Length != attribute.MaximumLength) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported attribute length,required(%d) != actual(%d)",
                     static_cast<int>(attribute.MaximumLength), static_cast<int>(cell.Length));
            status = STATUS_ATTRIBUTE_LENGTH_UNEXPECTED;
        } else {
            status = write->Set(position, nullptr, attribute.MaximumLength);
        }
        break;
    case SM_FIELD_INCREMENT:
    case SM_FIELD_DECREMENT: {
        const bool increment = operation == SM_FIELD_INCREMENT;
        if (!holds) {
            if (!increment) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to allocate non-existent attribute");
                status = STATUS_SM_ATTRIBUTE_ABSENT;
                break;
            }
            const ULONG size = attribute.ValueType == ATTRIBUTE_TYPE_FIXED ? attribute.MaximumLength : 4;
            if (size < sizeof(ULONG)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            status = write->Set(position, nullptr, size);
            if (NT_SUCCESS(status)) {
                const ULONG one = 1;
                memcpy(write->Cell(position).Data, &one, sizeof(one));
            }
            break;
        }
        if (cell.Length != sizeof(ULONG)) {
            QV_TRACE(TRACE_LEVEL_ERROR, increment ? "Unsupported attribute length for increment disposition"
                                                  : "Unsupported attribute length for decrement disposition");
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ULONG counter = 0;
        memcpy(&counter, cell.Data, sizeof(counter));
        ULONG64 upid = 0;
        // For the message only; a collection's key may be shorter than a UPID.
        memcpy(&upid, key, keyLength < sizeof(upid) ? keyLength : sizeof(upid));
        if (increment && counter == 0xFFFFFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic overflow incrementing attribute %!GUID! for UPID %I64x",
                     attribute.Id, upid);
            status = STATUS_INTEGER_OVERFLOW;
            break;
        }
        if (!increment && counter == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failure (%!STATUS!) decrementing attribute %!GUID! for UPID %I64x",
                     STATUS_INTEGER_OVERFLOW, attribute.Id, upid);
            status = STATUS_INTEGER_OVERFLOW;
            break;
        }
        counter = increment ? counter + 1 : counter - 1;
        memcpy(cell.Data, &counter, sizeof(counter));
        break;
    }
    case SM_FIELD_OR:
    case SM_FIELD_AND: {
        const ULONG width = IntegerWidth(fieldType);
        if (width == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported bitwise disposition type.");
            status = STATUS_NOT_IMPLEMENTED;
            break;
        }
        if (length != width || value == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field length");
            status = STATUS_UNKNOWN_FIELD;
            break;
        }
        if (!holds) {
            status = write->Set(position, operation == SM_FIELD_OR ? value : nullptr, width);
            break;
        }
        if (cell.Length != width) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported attribute length");
            status = STATUS_UNKNOWN_FIELD;
            break;
        }
        ULONG64 stored = 0;
        ULONG64 source = 0;
        memcpy(&stored, cell.Data, width);
        memcpy(&source, value, width);
        stored = operation == SM_FIELD_OR ? (stored | source) : (stored & source);
        memcpy(cell.Data, &stored, width);
        break;
    }
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Processing field disposition failed:%!STATUS!", status);
    }
    return status;
}

} // namespace

NTSTATUS SmTranslateTagConstant(ComponentContext *context, const UCHAR *constant, const SmBounds &bounds,
                                ITagCollection **collection)
{
    *collection = nullptr;
    if (!bounds.Contains(reinterpret_cast<ULONG64>(constant), 12)) {
        return STATUS_BAD_CONFIGURATION;
    }
    return SmTranslateTagValues(context, SmRead<USHORT>(constant, 2), SmReadRef(constant, 4), bounds, collection);
}

NTSTATUS SmTranslateTagValues(ComponentContext *context, USHORT count, const UCHAR *values, const SmBounds &bounds,
                              ITagCollection **collection)
{
    *collection = nullptr;
    if (count != 0 && !bounds.ContainsArray(reinterpret_cast<ULONG64>(values), count, 10)) {
        return STATUS_BAD_CONFIGURATION;
    }
    std::vector<ULONG64> tags(count);
    std::vector<const ULONG64 *> references(count);
    for (ULONG i = 0; i < count; ++i) {
        const USHORT length = SmRead<USHORT>(values, i * 10);
        const UCHAR *bytes = SmReadRef(values, i * 10 + 2);
        if (length == 0 || length > 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected tag length :%u", static_cast<unsigned>(length));
            return STATUS_VERSION_MISMATCH;
        }
        if (!bounds.Contains(reinterpret_cast<ULONG64>(bytes), length)) {
            return STATUS_BAD_CONFIGURATION;
        }
        tags[i] = 0;
        memcpy(&tags[i], bytes, length);
        references[i] = &tags[i];
    }
    ITagSet *set = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagSet creation failed :%!STATUS!", status);
        return status;
    }
    if (count != 0 && !NT_SUCCESS(status = set->PopulateByArray(references.data(), count))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByArray failed :%!STATUS!", status);
    } else if (!NT_SUCCESS(status = set->ProduceTagCollection(false, collection))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceTagCollection failed :%!STATUS!", status);
    }
    set->Release();
    return status;
}

NTSTATUS SmProcessCollectionOperation(UCHAR operation, ITagSet *target, ITagCollection *source)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (source != nullptr && source->IsTagRange() && operation != SM_FIELD_INTERSECT && operation != SM_FIELD_REMOVE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported collection disposition for matchgroups:%u",
                 static_cast<unsigned>(operation));
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    switch (operation) {
    case SM_FIELD_OVERWRITE:
    case SM_FIELD_SET_IF_ABSENT: {
        bool empty = true;
        if (operation == SM_FIELD_SET_IF_ABSENT && NT_SUCCESS(status = target->IsEmpty(&empty)) && !empty) {
            return STATUS_SUCCESS;
        }
        if (NT_SUCCESS(status)) {
            status = target->Clear();
        }
        if (NT_SUCCESS(status) && source != nullptr) {
            status = target->PopulateByCollection(source, false);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CollectionOverwriteDisposition failed:%!STATUS!", status);
        }
        break;
    }
    case SM_FIELD_RESET:
        status = target->Clear();
        break;
    case SM_FIELD_UNION:
        if (source != nullptr && NT_SUCCESS(status = source->GetTagCount(&count)) && count != 0) {
            status = target->PopulateByCollection(source, false);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CollectionUnionDisposition failed:%!STATUS!", status);
        }
        break;
    case SM_FIELD_INTERSECT:
        if (source == nullptr) {
            status = target->Clear();
        } else if (source->IsTagRange()) {
            status = target->IntersectWithRange(source);
        } else {
            status = target->IntersectWith(source);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CollectionIntersectionAllDisposition for collection failed:%!STATUS!", status);
        }
        break;
    case SM_FIELD_REMOVE:
        if (source != nullptr && source->IsTagRange()) {
            status = target->RemoveTagRange(source);
        } else if (source != nullptr && NT_SUCCESS(status = source->GetTagCount(&count)) && count != 0) {
            status = target->RemoveTagsIn(source);
        }
        break;
    case SM_FIELD_UNSUPPORTED:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported collection disposition:%u", static_cast<unsigned>(operation));
        status = STATUS_NOT_IMPLEMENTED;
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Processing field disposition failed:%!STATUS!", status);
    }
    return status;
}

namespace {

class RecordChange {
public:
    RecordChange(ComponentContext *context, IEventBus *bus, IEvent *event, const SmBounds &bounds)
        : m_Context(context), m_Bus(bus), m_Event(event), m_Bounds(bounds)
    {
    }

    NTSTATUS Apply(IStorageCollection *collection, const CollectionDefinition *definition, const void *key,
                   ULONG keyLength, USHORT type, const UCHAR *fields, USHORT fieldCount);

private:
    NTSTATUS ApplyFieldDispositions(const RecordDefinition *definition, const SmRecordBuffer *read,
                                    SmWriteDescriptor *write, const void *key, ULONG keyLength,
                                    const std::pmr::vector<FieldDisposition> &all);
    NTSTATUS ApplyCollectionDisposition(const FieldDisposition &field, ITagSet *tags);
    NTSTATUS ReadConstant(const FieldDisposition &field, USHORT *fieldType, const void **data, ULONG *length) const;
    NTSTATUS ReadEventField(const FieldDisposition &field, USHORT *fieldType, const void **data, ULONG *length,
                            bool *absent);

    ComponentContext *m_Context;
    IEventBus *m_Bus;
    IEvent *m_Event;
    SmBounds m_Bounds;
};

// A disposition of the tag collection: the constant's or the event field's
// tags merged into `tags` by the field's operation; an absent optional
// field changes nothing.
NTSTATUS RecordChange::ApplyCollectionDisposition(const FieldDisposition &field, ITagSet *tags)
{
    NTSTATUS status = STATUS_SUCCESS;
    ITagCollection *source = nullptr;
    if (field.Constant != nullptr) {
        status = SmTranslateTagConstant(m_Context, field.Constant, m_Bounds, &source);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Unable to translate field disposition constant into a tag collection :%!STATUS!", status);
            return status;
        }
    } else if (field.Operation != SM_FIELD_RESET && field.FieldId != 0) {
        SM_EVENT_VALUE value{};
        status = SmGetEventValue(m_Bus, m_Event, field.FieldId, &value);
        if (status == STATUS_NOT_FOUND && m_Bus->IsFieldOptional(m_Event, field.FieldId)) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status) || (value.Type & 0x0800) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get data from required field id %d from event",
                     static_cast<int>(field.FieldId));
            return STATUS_UNSUCCESSFUL;
        }
        ULONG64 reference = 0;
        memcpy(&reference, value.Data, sizeof(reference));
        source = reinterpret_cast<ITagCollection *>(reference);
        if (source != nullptr) {
            source->AddRef();
        }
    }
    status = SmProcessCollectionOperation(field.Operation, tags, source);
    if (source != nullptr) {
        source->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProcessCollectionFieldDisposition failed:%!STATUS!", status);
    }
    return status;
}

// The source value of a constant:
// {2-byte field type, 2 unused, reference to {2-byte length, reference to the bytes}}
NTSTATUS RecordChange::ReadConstant(const FieldDisposition &field, USHORT *fieldType, const void **data,
                                    ULONG *length) const
{
    if (!m_Bounds.Contains(reinterpret_cast<ULONG64>(field.Constant), 12)) {
        return STATUS_BAD_CONFIGURATION;
    }
    *fieldType = SmRead<USHORT>(field.Constant, 0);
    const UCHAR *counted = SmReadRef(field.Constant, 4);
    if (!m_Bounds.Contains(reinterpret_cast<ULONG64>(counted), 10)) {
        return STATUS_BAD_CONFIGURATION;
    }
    *length = SmRead<USHORT>(counted, 0);
    *data = SmReadRef(counted, 2);
    if (*length != 0 && !m_Bounds.Contains(reinterpret_cast<ULONG64>(*data), *length)) {
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

// The source value of an event field; *absent when the field is optional and
// the event has none.
NTSTATUS RecordChange::ReadEventField(const FieldDisposition &field, USHORT *fieldType, const void **data,
                                      ULONG *length, bool *absent)
{
    SM_EVENT_VALUE value{};
    const NTSTATUS status = SmGetEventValue(m_Bus, m_Event, field.FieldId, &value);
    if (status == STATUS_NOT_FOUND && m_Bus->IsFieldOptional(m_Event, field.FieldId)) {
        *absent = true;
        return STATUS_SUCCESS;
    }
    if (status == STATUS_NOT_FOUND || status == STATUS_INVALID_PARAMETER) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get data from required field id %d from event",
                 static_cast<int>(field.FieldId));
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported field id %d", static_cast<int>(field.FieldId));
        return status;
    }
    if ((value.Type & 0x0400) != 0 && (value.Type & 0x0800) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContextCollection Dispositions not supported");
        return STATUS_NOT_IMPLEMENTED;
    }
    *data = value.Data;
    *length = value.Length;
    *fieldType = value.Type;
    return STATUS_SUCCESS;
}

NTSTATUS RecordChange::ApplyFieldDispositions(const RecordDefinition *definition, const SmRecordBuffer *read,
                                              SmWriteDescriptor *write, const void *key, ULONG keyLength,
                                              const std::pmr::vector<FieldDisposition> &all)
{
    ITagSet *tags = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (const FieldDisposition &field : all) {
        if (tags == nullptr && SmSameGuid(field.Attribute, SM_TAG_COLLECTION_ATTRIBUTE)) {
            status = ComponentContextOps.CreateInstance(m_Context, CLID_TagSet, IID_ITagSet,
                                                        reinterpret_cast<void **>(&tags));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "TagSet creation failed :%!STATUS!", status);
                return status;
            }
            if (read != nullptr) {
                // ReadTags takes the read descriptor's value array as it stands.
                status = tags->ReadTags(definition, const_cast<SmRecordBuffer *>(read)->Descriptor()->Values);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByRecordDescriptor failed :%!STATUS!", status);
                    tags->Release();
                    return status;
                }
            }
        }
    }
    for (const FieldDisposition &field : all) {
        if (SmSameGuid(field.Attribute, SM_TAG_COLLECTION_ATTRIBUTE)) {
            status = ApplyCollectionDisposition(field, tags);
            if (!NT_SUCCESS(status)) {
                break;
            }
            continue;
        }
        const ULONG position = SmFindAttribute(definition, field.Attribute);
        if (position == ~0u) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attribute ID does not exist in the record definition!");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        const void *data = nullptr;
        ULONG length = 0;
        USHORT fieldType = 0;
        const bool takesSource = field.Operation == SM_FIELD_OVERWRITE || field.Operation == SM_FIELD_SET_IF_ABSENT ||
                                 field.Operation == SM_FIELD_OR || field.Operation == SM_FIELD_AND;
        if (takesSource && field.Constant != nullptr) {
            status = ReadConstant(field, &fieldType, &data, &length);
            if (!NT_SUCCESS(status)) {
                break;
            }
        } else if (takesSource) {
            bool absent = false;
            status = ReadEventField(field, &fieldType, &data, &length, &absent);
            if (!NT_SUCCESS(status)) {
                break;
            }
            if (absent) {
                continue;
            }
        }
        const AttributeDefinition &attribute = definition->Attributes[position];
        if (takesSource && attribute.ValueType == ATTRIBUTE_TYPE_FIXED &&
            (field.Operation == SM_FIELD_OVERWRITE || field.Operation == SM_FIELD_SET_IF_ABSENT) &&
            length != attribute.MaximumLength) {
            // The store would refuse the whole record for one short value.
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported attribute length,required(%d) != actual(%d)",
                     static_cast<int>(attribute.MaximumLength), static_cast<int>(length));
            status = STATUS_ATTRIBUTE_LENGTH_UNEXPECTED;
            break;
        }
        status = ProcessSimpleFieldDisposition(attribute, field.Operation, fieldType, data, length, key, keyLength,
                                               write, position);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ProcessSimpleFieldDisposition failed:%!STATUS!", status);
            break;
        }
    }
    if (tags != nullptr) {
        if (NT_SUCCESS(status)) {
            status = tags->WriteTags(definition, write->Get()->Values);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "WriteToRecordDescriptor failed :%!STATUS!", status);
            }
            // An emptied bitmap is written as zeros so that the stored one goes.
            const ULONG bitmap = SmFindAttribute(definition, TagBitmapAttribute);
            if (NT_SUCCESS(status) && bitmap != ~0u && !SmWriteDescriptor::Holds(write->Cell(bitmap))) {
                status = write->Set(bitmap, nullptr, definition->Attributes[bitmap].MaximumLength);
            }
        }
        tags->Release();
    }
    return status;
}

NTSTATUS RecordChange::Apply(IStorageCollection *collection, const CollectionDefinition *definition, const void *key,
                             ULONG keyLength, USHORT type, const UCHAR *fields, USHORT fieldCount)
{
    const RecordDefinition *record = definition->Record;
    const StorageKey storageKey{key, keyLength};
    StorageLocation location{};
    NTSTATUS status = collection->LockExclusive(&storageKey, &location);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The lock's location serves the lookup and the insert: the key's
    // partition is found once per change. The record found is let go within
    // the change, so it is held here rather than as an object.
    HeldStorageRecord found;
    status = collection->OpenHeldAt(&storageKey, &location, &found);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FindRecordByIndex failed: %!STATUS!", status);
        collection->Unlock(&location);
        return status;
    }
    status = STATUS_SUCCESS;
    if (type == SM_RECORD_DELETE) {
        if (found.Holds()) {
            status = found.Delete();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Record->Delete failed:%!STATUS!", status);
            } else {
                SmAddRecordCounter(definition->Reserved, -1);
            }
            found.Reset();
        }
        collection->Unlock(&location);
        return status;
    }
    if (type == SM_RECORD_UPDATE_ONLY && !found.Holds()) {
        collection->Unlock(&location);
        return STATUS_SM_NOTHING_TO_UPDATE;
    }
    // A disposition names a handful of fields: both lists fit the frame.
    StackArena<1024> arena;
    std::pmr::vector<FieldDisposition> all(arena.Resource());
    std::pmr::vector<ULONG> positions(arena.Resource());
    all.reserve(fieldCount);
    positions.reserve(fieldCount + 1u);
    ULONG tagPositions[2] = {~0u, ~0u};
    if ((type == 0 || type == 2) && !record->HasUniqueIndex) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot apply an update disposition to collections with non-unique index");
        status = STATUS_INVALID_PARAMETER;
    } else if (fieldCount == 0 ||
               !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(fields), fieldCount, SM_FIELD_DISPOSITION_SIZE)) {
        status = STATUS_BAD_CONFIGURATION;
    } else {
        for (ULONG f = 0; f < fieldCount; ++f) {
            const FieldDisposition field = ReadFieldDisposition(fields + f * SM_FIELD_DISPOSITION_SIZE);
            all.push_back(field);
            if (SmSameGuid(field.Attribute, SM_TAG_COLLECTION_ATTRIBUTE)) {
                const ULONG bitmap = SmFindAttribute(record, TagBitmapAttribute);
                const ULONG array = SmFindAttribute(record, TagArrayAttribute);
                if (bitmap == ~0u || array == ~0u) {
                    status = STATUS_NOT_FOUND;
                    break;
                }
                positions.push_back(bitmap);
                positions.push_back(array);
                tagPositions[0] = bitmap;
                tagPositions[1] = array;
                continue;
            }
            const ULONG position = SmFindAttribute(record, field.Attribute);
            if (position == ~0u) {
                status = STATUS_NOT_FOUND;
                QV_TRACE(TRACE_LEVEL_ERROR, "Attribute not found in record: %!STATUS!", status);
                break;
            }
            positions.push_back(position);
        }
    }
    if (!NT_SUCCESS(status)) {
        found.Reset();
        collection->Unlock(&location);
        return status;
    }
    SmWriteDescriptor write(record->AttributeCount);
    if (write.Get() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate record descriptor with %lu attributes",
                 static_cast<unsigned long>(record->AttributeCount));
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // WriteTags frees a tag cell too small for the tags it writes.
        for (const ULONG position : tagPositions) {
            if (position != ~0u) {
                write.KeepInPool(position);
            }
        }
        status = write.Set(0, key, keyLength);
    }
    if (NT_SUCCESS(status) && found.Holds()) {
        SmRecordBuffer read;
        status = read.Read(&found, record, positions.data(), static_cast<ULONG>(positions.size()));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not obtain a read descriptor for record.");
        }
        for (ULONG i = 0; NT_SUCCESS(status) && i < positions.size(); ++i) {
            const ULONG position = positions[i];
            if (position != 0 && read.Holds(position) && !SmWriteDescriptor::Holds(write.Cell(position))) {
                status = write.Set(position, read.Value(position).Data, read.Value(position).ReturnedLength);
            }
        }
        if (NT_SUCCESS(status)) {
            status = ApplyFieldDispositions(record, &read, &write, key, keyLength, all);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply field disposition:0x%08x", static_cast<unsigned>(status));
            }
        }
        if (NT_SUCCESS(status)) {
            status = found.Update(write.Get());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Record->Write failed with status %08x", static_cast<unsigned>(status));
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = ApplyFieldDispositions(record, nullptr, &write, key, keyLength, all);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply field disposition:  0x%08x", static_cast<unsigned>(status));
        } else {
            status = collection->InsertAt(&location, write.Get(), nullptr);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Collection->WriteRecord failed with status %08x",
                         static_cast<unsigned>(status));
            } else {
                SmAddRecordCounter(definition->Reserved, 1);
            }
        }
    }
    found.Reset();
    collection->Unlock(&location);
    return status;
}

} // namespace

SmDispositionActor::SmDispositionActor(ComponentContext *context) : Actor(context)
{
    SituationalModel *model = nullptr;
    if (NT_SUCCESS(GetSituationalModel(context, &model)) && model != nullptr && model->TryAddRef()) {
        m_Model = model;
    }
}

SmDispositionActor::~SmDispositionActor()
{
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    ReleaseInterface(m_UidState);
}

NTSTATUS SmDispositionActor::Initialize()
{
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_UidState, IID_IUidState,
                                                               reinterpret_cast<void **>(&m_UidState));
    if (!NT_SUCCESS(status)) {
        m_UidState = nullptr;
        QV_TRACE(TRACE_LEVEL_WARNING, "SmDispositionActor: no identity state, tree ends are not followed: %!STATUS!",
                 status);
    }
    // The rollups' element entries are resolved by the bounding engine.
    if (!NT_SUCCESS(ComponentContextOps.CreateInstance(GetContext(), CLID_BoundingManager, IID_IBoundingManager,
                                                       m_Bounding.put_void()))) {
        m_Bounding.reset();
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmDispositionActor::HandleTreeEnd(IEventBus *bus, IEvent *event)
{
    const void *field = event->GetFieldData(FIELD_CONTEXT_PROCESS_ID);
    if (field == nullptr || m_UidState == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG64 upid = 0;
    memcpy(&upid, field, sizeof(upid));
    ULONG64 treeId = 0;
    const NTSTATUS status = m_UidState->GetUid(FIELD_PROCESS_TREE_ID, event->GetEventId(), upid, &treeId);
    if (status != STATUS_SM_TREE_ENDED) {
        return status;
    }
    ULONG64 pattern = 0;
    const NTSTATUS released = m_UidState->GetUid(FIELD_TAGS_ENTRY_VALUE, event->GetEventId(), treeId, &pattern);
    if (!NT_SUCCESS(released) && released != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PatternId cleanup failed:%!STATUS!", released);
    }
    const NTSTATUS thrown =
        FastPopulateAndThrowEvent(0, EVENT_PROCESS_TREE_ENDED, bus, FIELD_PROCESS_TREE_ID, &treeId, 0);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed: %!STATUS!", thrown);
        return thrown;
    }
    return status;
}

void SmDispositionActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    (void)Apply(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, cookie);
}

NTSTATUS SmDispositionActor::Apply(IEventBus *bus, IEvent *event, ULONG index)
{
    SmConfigSet *config = m_Model != nullptr ? m_Model->AcquireActive() : nullptr;
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No SM config available");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const SmConfigView &view = config->View;
    if (index == 0) {
        config->Release();
        return HandleTreeEnd(bus, event);
    }
    if (view.EventDispositions == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventDisposition in config is NULL.  Invalid configuration state.");
        status = STATUS_NOT_FOUND;
    } else if (index >= view.EventDispositionCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to locate event disposition for index %u", static_cast<unsigned>(index));
        status = STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetEventDispositionByEventTypet failed: %!STATUS!", status);
        config->Release();
        return status;
    }
    const UCHAR *disposition = view.EventDispositions + index * SM_EVENT_DISPOSITION_SIZE;
    const USHORT recordCount = SmRead<USHORT>(disposition, 0);
    const UCHAR *records = SmReadRef(disposition, 2);
    if (recordCount != 0 &&
        !view.Bounds.ContainsArray(reinterpret_cast<ULONG64>(records), recordCount, SM_RECORD_DISPOSITION_SIZE)) {
        config->Release();
        return STATUS_BAD_CONFIGURATION;
    }
    RecordChange change(GetContext(), bus, event, view.Bounds);
    bool ended = false;
    for (ULONG r = 0; r < recordCount; ++r) {
        const UCHAR *record = records + r * SM_RECORD_DISPOSITION_SIZE;
        SmChainLink link{};
        if (SmRead<USHORT>(record, 0) != 1 || !NT_SUCCESS(SmReadChainLink(SmReadRef(record, 2), view.Bounds, &link)) ||
            (link.Kind != SM_VALUE_EVENT_FIELD && link.Kind != SM_VALUE_CONSTANT)) {
            status = STATUS_BAD_CONFIGURATION;
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateRecordDisposition failed: %!STATUS!", status);
            ended = true;
            break;
        }
        const void *key = link.Value;
        ULONG keyLength = link.ValueLength;
        if (link.Kind == SM_VALUE_EVENT_FIELD) {
            SM_EVENT_VALUE value{};
            status = SmGetEventValue(bus, event, link.Index, &value);
            if (!NT_SUCCESS(status) || value.Length == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field id %d (primary key) from event",
                         static_cast<int>(link.Index));
                status = STATUS_UNSUCCESSFUL;
                QV_TRACE(TRACE_LEVEL_ERROR, "GetControlData failed: %!STATUS!", status);
                ended = true;
                break;
            }
            key = value.Data;
            keyLength = value.Length;
        }
        const ULONG handleIndex = config->FindHandleIndex(link.Collection);
        IStorageCollection *collection = config->GetHandle(handleIndex);
        if (collection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to locate handle for top-level collection");
            status = STATUS_UNSUCCESSFUL;
            ended = true;
            break;
        }
        status = change.Apply(collection, config->Handles[handleIndex].Definition, key, keyLength,
                              SmRead<USHORT>(record, 10), SmReadRef(record, 14), SmRead<USHORT>(record, 12));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ApplyRecordDisposition failed: %!STATUS!", status);
        }
    }
    const USHORT rollupCount = SmRead<USHORT>(disposition, 10);
    if (!ended && rollupCount != 0) {
        const NTSTATUS rolled = ThrowRollups(bus, event, view.Bounds, rollupCount, SmReadRef(disposition, 12));
        if (!NT_SUCCESS(rolled) && NT_SUCCESS(status)) {
            status = rolled;
        }
    }
    config->Release();
    return status;
}

NTSTATUS SmDispositionActor::ThrowRollups(IEventBus *bus, IEvent *event, const SmBounds &bounds, USHORT count,
                                          const UCHAR *specs)
{
    if (!bounds.ContainsArray(reinterpret_cast<ULONG64>(specs), count, SM_ROLLUP_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<IEvent *> built;
    built.reserve(count);
    SmEntryRunner entries(GetContext(), m_Model, m_UidState, m_Bounding.get(), bounds);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        IEvent *rollup = nullptr;
        status = entries.ProcessRollup(bus, event, specs + i * SM_ROLLUP_SIZE, &rollup);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to process a rollup:%!STATUS!", status);
            break;
        }
        built.push_back(rollup);
    }
    // All or none: a failed rollup releases the ones built before it.
    for (IEvent *rollup : built) {
        if (NT_SUCCESS(status)) {
            bus->ThrowEvent(rollup);
        } else {
            rollup->Release();
        }
    }
    return status;
}

NTSTATUS CreateSmDispositionActor(ComponentContext *context, IObject **object)
{
    return CreateInitialized<SmDispositionActor>(context, object);
}
