#include "sensor/stores/record_descriptor.h"

#define QV_TRACE_FACILITY 5

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "sensor/stores/partition_locker.h"

static_assert(RECORD_DESCRIPTOR_MAX_COUNT == 178956970);

namespace {

constexpr ULONG GUID_BYTES = sizeof(GUID);

// Every failed check is the same status; the number says which one.
NTSTATUS CheckFailed(ULONG number)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Consistency check(%u) failed:%!STATUS!", number, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

// Checks 1 and 2, shared by both directions.
NTSTATUS CheckCount(const RecordDescriptor *descriptor, const RecordDefinition *definition)
{
    if (descriptor->Count != definition->AttributeCount) {
        return CheckFailed(1);
    }
    if (descriptor->Count == 0) {
        return CheckFailed(2);
    }
    return STATUS_SUCCESS;
}

} // namespace

RecordDescriptor *AllocateRecordDescriptor(ULONG count)
{
    ULONG entryBytes = 0;
    if (__builtin_mul_overflow(count, static_cast<ULONG>(sizeof(ValueBuffer)), &entryBytes)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return nullptr;
    }
    const size_t size = RECORD_DESCRIPTOR_HEADER_BYTES + size_t{entryBytes};
    auto *descriptor = static_cast<RecordDescriptor *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_STORAGE_MANAGER));
    if (descriptor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Record descriptor allocation failed");
        return nullptr;
    }
    memset(descriptor, 0, size);
    return descriptor;
}

void FreeRecordDescriptor(RecordDescriptor *descriptor) { ExFreePoolWithTag(descriptor, QV_TAG_STORAGE_MANAGER); }

NTSTATUS ValidateRecordDescriptorForWrite(const RecordDescriptor *descriptor, const RecordDefinition *definition)
{
    NTSTATUS status = CheckCount(descriptor, definition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < descriptor->Count; ++i) {
        const ValueBuffer &value = descriptor->Values[i];
        const AttributeDefinition &attribute = definition->Attributes[i];
        if (value.Length != 0 && value.Data == nullptr) {
            return CheckFailed(3);
        }
        if (value.Length == 0) {
            // The index names the record, so it is always written; any other
            // attribute left empty keeps what the store holds.
            if (i == 0) {
                return CheckFailed(5);
            }
            continue;
        }
        switch (attribute.ValueType) {
        case ATTRIBUTE_TYPE_FIXED:
            if (value.Length != attribute.MaximumLength) {
                return CheckFailed(6);
            }
            break;
        case ATTRIBUTE_TYPE_VARIABLE:
            if (value.Length > attribute.MaximumLength) {
                return CheckFailed(7);
            }
            break;
        case ATTRIBUTE_TYPE_GUID:
            if (value.Length != GUID_BYTES) {
                return CheckFailed(8);
            }
            break;
        case ATTRIBUTE_TYPE_BOUNDED:
            if (value.Length > attribute.MaximumLength) {
                return CheckFailed(9);
            }
            break;
        default:
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateRecordDescriptorForRead(const RecordDescriptor *descriptor, const RecordDefinition *definition)
{
    NTSTATUS status = CheckCount(descriptor, definition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < descriptor->Count; ++i) {
        const ValueBuffer &value = descriptor->Values[i];
        // Most entries of a read are unused: one test passes them.
        if ((reinterpret_cast<uintptr_t>(value.Data) | value.Length | value.ReturnedLength) == 0) {
            continue;
        }
        const AttributeDefinition &attribute = definition->Attributes[i];
        if ((value.Data == nullptr) != (value.Length == 0)) {
            return CheckFailed(3);
        }
        // A length left from an earlier read would be taken for this one's.
        if (value.ReturnedLength != 0) {
            return CheckFailed(4);
        }
        if (value.Data == nullptr) {
            continue;
        }
        if (attribute.ValueType == ATTRIBUTE_TYPE_FIXED && value.Length < attribute.MaximumLength) {
            return CheckFailed(5);
        }
        if (attribute.ValueType == ATTRIBUTE_TYPE_GUID && value.Length < GUID_BYTES) {
            return CheckFailed(6);
        }
    }
    return STATUS_SUCCESS;
}
