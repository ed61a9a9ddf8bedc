// TagFilter: tag-set comparisons of configured operands.

#include "detect/model/tag_filter.h"

#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/tag_set.h"
#include "detect/model/situational_model.h"
#include "runtime/base/pool.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/trace.h"

namespace {

enum : ULONG {
    QV_TAG_TAG_FILTER_OPERANDS = 1115, // "TG03": the operand set array
};

struct Operand {
    USHORT Operation;
    USHORT QueryId;
    USHORT FieldId;
    const UCHAR *Values; // a TypedValueList
};

Operand ReadOperand(const UCHAR *base, ULONG index)
{
    const UCHAR *at = base + index * TAG_FILTER_OPERAND_SIZE;
    return {SmRead<USHORT>(at, 0), SmRead<USHORT>(at, 2), SmRead<USHORT>(at, 4), SmReadRef(at, 6)};
}

// The value list's entries, each checked to lie in the bounds with its data.
NTSTATUS CheckValues(const UCHAR *list, const SmBounds &bounds, USHORT *count, const UCHAR **entries)
{
    if (!bounds.Contains(reinterpret_cast<ULONG64>(list), 10)) {
        return STATUS_BAD_CONFIGURATION;
    }
    *count = SmRead<USHORT>(list, 0);
    *entries = SmReadRef(list, 2);
    if (*count != 0 && !bounds.ContainsArray(reinterpret_cast<ULONG64>(*entries), *count, 12)) {
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateOperand(const Operand &operand, const SmBounds &bounds)
{
    if (operand.Operation > TAG_FILTER_NOT_IN_RANGE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter config contains invalid operation");
        return STATUS_BAD_CONFIGURATION;
    }
    USHORT count = 0;
    const UCHAR *entries = nullptr;
    if (operand.QueryId != 0) {
        if (operand.FieldId != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FieldId must be eFIInvalidField when QueryId is specified");
            return STATUS_BAD_CONFIGURATION;
        }
        if (operand.Values == nullptr || !NT_SUCCESS(CheckValues(operand.Values, bounds, &count, &entries)) ||
            count == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "QueryValues expected");
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG i = 0; i < count; ++i) {
            const USHORT type = SmRead<USHORT>(entries, i * 12);
            const USHORT size = SmRead<USHORT>(entries, i * 12 + 2);
            const UCHAR *data = SmReadRef(entries, i * 12 + 4);
            if (type != TAG_FILTER_VALUE_FIELD && type != TAG_FILTER_VALUE_CONSTANT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid tag value type: %x", static_cast<unsigned>(type));
                return STATUS_BAD_CONFIGURATION;
            }
            const ULONG needed = type == TAG_FILTER_VALUE_FIELD ? sizeof(USHORT) : size;
            if (data == nullptr || size == 0 || !bounds.Contains(reinterpret_cast<ULONG64>(data), needed)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid, empty query value");
                return STATUS_BAD_CONFIGURATION;
            }
        }
        return STATUS_SUCCESS;
    }
    if (operand.FieldId != 0) {
        if (operand.Values != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid to also specify values when a FieldId is specified");
            return STATUS_BAD_CONFIGURATION;
        }
        return STATUS_SUCCESS;
    }
    if (operand.Values == nullptr || !NT_SUCCESS(CheckValues(operand.Values, bounds, &count, &entries))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Expected configuration tags");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const USHORT type = SmRead<USHORT>(entries, i * 12);
        const USHORT size = SmRead<USHORT>(entries, i * 12 + 2);
        const UCHAR *data = SmReadRef(entries, i * 12 + 4);
        if (type != TAG_FILTER_VALUE_TAG) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagFilterTagType expected, received: %x", static_cast<unsigned>(type));
            return STATUS_BAD_CONFIGURATION;
        }
        // The tag set reads 8 bytes of each entry's data.
        if (data == nullptr || size == 0 || !bounds.Contains(reinterpret_cast<ULONG64>(data), sizeof(ULONG64))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid, empty tag value");
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS NewTagSet(ComponentContext *context, ITagSet **set)
{
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(set));
    if (!NT_SUCCESS(status)) {
        *set = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create TagSet: %!STATUS!", status);
    }
    return status;
}

} // namespace

TagFilter::~TagFilter()
{
    ReleaseOperands();
    ReleaseInterface(m_Model);
}

void TagFilter::ReleaseOperands()
{
    if (m_Sets != nullptr) {
        for (ULONG i = 0; i < m_Count; ++i) {
            if (m_Sets[i] != nullptr) {
                m_Sets[i]->Release();
            }
        }
        ExFreePoolWithTag(m_Sets, QV_TAG_TAG_FILTER_OPERANDS);
        m_Sets = nullptr;
    }
    m_Operands = nullptr;
    m_Count = 0;
}

NTSTATUS TagFilter::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventFilter:
        return GiveInterface(static_cast<IEventFilter *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS TagFilter::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_SituationalModel || interfaceId != IID_ISituationalModel || interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *model = static_cast<ISituationalModel *>(interfacePointer);
    model->AddRef();
    ReleaseInterface(m_Model);
    m_Model = model;
    return STATUS_SUCCESS;
}

NTSTATUS TagFilter::SetConfiguration(const void *config, SIZE_T size)
{
    return SetConfigurationBounded(config, size, SmBounds{});
}

NTSTATUS TagFilter::SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds)
{
    ReleaseOperands();
    if (config == nullptr || size < TAG_FILTER_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter received null or empty configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *record = static_cast<const UCHAR *>(config);
    NTSTATUS status = STATUS_SUCCESS;
    const USHORT version = SmRead<USHORT>(record, 0);
    const USHORT count = SmRead<USHORT>(record, 4);
    const UCHAR *operands = SmReadRef(record, 6);
    if (version != TAG_FILTER_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter config contains invalid version %d, expected %d", static_cast<int>(version),
                 static_cast<int>(TAG_FILTER_VERSION));
        status = STATUS_VERSION_MISMATCH;
    } else if (count < 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter config contains invalid operand count%i", static_cast<int>(count));
        status = STATUS_VERSION_MISMATCH;
    } else if (!bounds.ContainsArray(reinterpret_cast<ULONG64>(operands), count, TAG_FILTER_OPERAND_SIZE)) {
        status = STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = ValidateOperand(ReadOperand(operands, i), bounds);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid operand;%u", static_cast<unsigned>(i));
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate filter configuration:  %!STATUS!", status);
        return status;
    }
    m_Sets = static_cast<ITagSet **>(
        ExAllocatePoolWithTag(NonPagedPool, count * sizeof(ITagSet *), QV_TAG_TAG_FILTER_OPERANDS));
    if (m_Sets == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate config tag values");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_Sets, 0, count * sizeof(ITagSet *));
    m_Count = count;
    m_Operands = operands;
    m_PassOnFailure = SmRead<USHORT>(record, 2) != 0;
    m_Bounds = bounds;
    for (ULONG i = 0; i < count; ++i) {
        const Operand operand = ReadOperand(operands, i);
        if (operand.QueryId != 0 || operand.FieldId != 0) {
            continue;
        }
        status = NewTagSet(GetContext(), &m_Sets[i]);
        if (NT_SUCCESS(status)) {
            TypedValueList list;
            memcpy(&list, operand.Values, sizeof(list));
            status = m_Sets[i]->PopulateByValueList(&list);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate tag set: %!STATUS!", status);
                m_Sets[i]->Release();
                m_Sets[i] = nullptr;
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InstantiateConfigTagSet failed:%!STATUS!", status);
            ReleaseOperands();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagFilter::QuerySet(IEventBus *bus, IEvent *event, const UCHAR *operand, ITagSet **set)
{
    const Operand op = ReadOperand(operand, 0);
    if (m_Model == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT count = SmRead<USHORT>(op.Values, 0);
    const UCHAR *entries = SmReadRef(op.Values, 2);
    StackArena<512> arena;
    std::pmr::vector<SM_PARAMETER> parameters(count, arena.Resource());
    for (ULONG i = 0; i < count; ++i) {
        const USHORT type = SmRead<USHORT>(entries, i * 12);
        const USHORT size = SmRead<USHORT>(entries, i * 12 + 2);
        const UCHAR *data = SmReadRef(entries, i * 12 + 4);
        if (type == TAG_FILTER_VALUE_CONSTANT) {
            parameters[i] = {data, size};
            continue;
        }
        const USHORT fieldId = SmRead<USHORT>(data, 0);
        const void *field = event->GetFieldData(fieldId);
        USHORT fieldType = 0;
        if (field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field id %u from event", static_cast<unsigned>(fieldId));
            return STATUS_SM_FIELD_ABSENT;
        }
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(fieldId, &fieldType))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field type from field id %u", static_cast<unsigned>(fieldId));
            return STATUS_BAD_FIELD_TYPE;
        }
        if ((fieldType & 0x4000) != 0) {
            SIZED_BUFFER buffer;
            memcpy(&buffer, field, sizeof(buffer));
            parameters[i] = {buffer.Data, buffer.Size};
        } else if ((fieldType & 0x2000) != 0) {
            UNICODE_STRING text;
            memcpy(&text, field, sizeof(text));
            parameters[i] = {text.Buffer, text.Length};
        } else {
            const ULONG fieldSize = (fieldType & 0x0C00) != 0 ? 8 : bus->GetBaseFieldTypeSize(fieldType);
            if (fieldSize == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field size for field type %i", static_cast<int>(fieldType));
                return STATUS_PB_BAD_FIELD_SIZE;
            }
            parameters[i] = {field, fieldSize};
        }
    }
    IResultSet *result = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ResultSet, IID_IResultSet,
                                                         reinterpret_cast<void **>(&result));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve IResultSet interface instance");
        return status;
    }
    ++m_Queries;
    status = m_Model->QueryById(&op.QueryId, count, parameters.data(), 1, result);
    const void *value = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed: %!STATUS!", status);
    } else if (result->GetRowCount() == 0) {
        status = STATUS_NOT_FOUND;
    } else if (result->GetColumnCount() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Column count is not 1 (%lu)",
                 static_cast<unsigned long>(result->GetColumnCount()));
        status = STATUS_VERSION_MISMATCH;
    } else if (result->GetRowCount() != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Row count is not 1 (%lu)", static_cast<unsigned long>(result->GetRowCount()));
        status = STATUS_VERSION_MISMATCH;
    } else if (!NT_SUCCESS(status = result->SetCurrentRow(0))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set current row:  %!STATUS!", status);
    } else if (!NT_SUCCESS(status = result->GetAttribute(0, &value, &length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagFilter failed to get attribute at column 0:  %!STATUS!", status);
    } else if (value == nullptr || length == 0) {
        status = STATUS_SM_VALUE_ABSENT;
    } else if (length != sizeof(ULONG64) || !IsTagCellOf(result)) {
        // Only a tag-collection cell holds a reference.
        QV_TRACE(TRACE_LEVEL_ERROR, "Incorrect size, expected pointer");
        status = STATUS_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        ITagCollection *tags = nullptr;
        memcpy(&tags, value, sizeof(tags));
        status = NewTagSet(GetContext(), set);
        if (NT_SUCCESS(status) && !NT_SUCCESS(status = (*set)->PopulateByCollection(tags, true))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate by collection: %!STATUS!", status);
            (*set)->Release();
            *set = nullptr;
        }
    }
    result->Release();
    return status;
}

NTSTATUS TagFilter::OperandSet(IEventBus *bus, IEvent *event, ULONG index, ITagSet **set)
{
    *set = nullptr;
    const Operand operand = ReadOperand(m_Operands, index);
    if (operand.QueryId != 0) {
        return QuerySet(bus, event, m_Operands + index * TAG_FILTER_OPERAND_SIZE, set);
    }
    if (operand.FieldId != 0) {
        const void *field = event->GetFieldData(operand.FieldId);
        if (field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get field id %u from event", static_cast<unsigned>(operand.FieldId));
            return STATUS_UNSUCCESSFUL;
        }
        // Only a tag-collection field holds a reference.
        USHORT fieldType = 0;
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(operand.FieldId, &fieldType)) ||
            (fieldType & 0x0800) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Field %u holds no tags", static_cast<unsigned>(operand.FieldId));
            return STATUS_BAD_FIELD_TYPE;
        }
        ITagCollection *tags = nullptr;
        memcpy(&tags, field, sizeof(tags));
        if (tags == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "NULL tags in field %u", static_cast<unsigned>(operand.FieldId));
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = NewTagSet(GetContext(), set);
        if (NT_SUCCESS(status) && !NT_SUCCESS(status = (*set)->PopulateByCollection(tags, true))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate by collection: %!STATUS!", status);
            (*set)->Release();
            *set = nullptr;
        }
        return status;
    }
    if (m_Sets[index] == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query for TagSetByConfig failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    m_Sets[index]->AddRef();
    *set = m_Sets[index];
    return STATUS_SUCCESS;
}

UCHAR TagFilter::Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event)
{
    return FilterWithBus(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

UCHAR TagFilter::FilterWithBus(IEventBus *bus, IEvent *event)
{
    if (m_Operands == nullptr || m_Count < 2) {
        return m_PassOnFailure ? 1 : 0;
    }
    ITagSet *base = nullptr;
    if (!NT_SUCCESS(OperandSet(bus, event, 0, &base))) {
        return m_PassOnFailure ? 1 : 0;
    }
    bool result = true;
    for (ULONG i = 1; i < m_Count && result; ++i) {
        ITagSet *other = nullptr;
        if (!NT_SUCCESS(OperandSet(bus, event, i, &other))) {
            result = m_PassOnFailure;
            break;
        }
        bool holds = false;
        NTSTATUS status = STATUS_SUCCESS;
        switch (ReadOperand(m_Operands, i).Operation) {
        case TAG_FILTER_EQUAL:
            status = base->IsEqual(other, &holds);
            break;
        case TAG_FILTER_SUBSET:
            status = base->IsSubsetOf(other, &holds);
            break;
        case TAG_FILTER_SUPERSET:
            status = base->IsSupersetOf(other, &holds);
            break;
        case TAG_FILTER_IN_RANGE:
        case TAG_FILTER_NOT_IN_RANGE:
            status = base->IntersectsRange(other, &holds);
            if (ReadOperand(m_Operands, i).Operation == TAG_FILTER_NOT_IN_RANGE) {
                holds = !holds;
            }
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Operation: %x", ReadOperand(m_Operands, i).Operation);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        other->Release();
        if (!NT_SUCCESS(status)) {
            result = m_PassOnFailure;
            break;
        }
        result = holds;
    }
    base->Release();
    return result ? 1 : 0;
}

NTSTATUS CreateTagFilter(ComponentContext *context, IObject **object)
{
    return CreatePlain<TagFilter>(context, object);
}
