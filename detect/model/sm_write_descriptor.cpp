#include "detect/model/sm_write_descriptor.h"

#include <cstring>

#include "detect/model/situational_model.h"
#include "runtime/base/pool.h"
#include "sensor/stores/record_descriptor.h"

SmWriteDescriptor::SmWriteDescriptor(ULONG count)
{
    if (count <= kInlineEntries) {
        m_Descriptor = reinterpret_cast<RecordDescriptor *>(m_InlineDescriptor);
        memset(m_InlineDescriptor, 0, RECORD_DESCRIPTOR_HEADER_BYTES + count * sizeof(ValueBuffer));
    } else {
        m_Descriptor = AllocateRecordDescriptor(count);
    }
    if (m_Descriptor != nullptr) {
        m_Descriptor->Count = count;
    }
}

SmWriteDescriptor::~SmWriteDescriptor()
{
    if (m_Descriptor == nullptr) {
        return;
    }
    for (ULONG i = 0; i < m_Descriptor->Count; ++i) {
        FreeData(m_Descriptor->Values[i].Data);
    }
    if (reinterpret_cast<UCHAR *>(m_Descriptor) != m_InlineDescriptor) {
        FreeRecordDescriptor(m_Descriptor);
    }
}

void *SmWriteDescriptor::Carve(ULONG length)
{
    const size_t at = (m_DataUsed + 7) & ~size_t{7};
    const size_t bytes = length == 0 ? 1 : length;
    if (bytes > sizeof(m_Data) - at) { // at is at most the size, a multiple of 8
        return nullptr;
    }
    m_DataUsed = at + bytes;
    return m_Data + at;
}

void SmWriteDescriptor::FreeData(void *data)
{
    if (data != nullptr && !IsInline(data)) {
        ExFreePoolWithTag(data, 0);
    }
}

NTSTATUS SmWriteDescriptor::Set(ULONG position, const void *data, ULONG length)
{
    ValueBuffer &cell = Cell(position);
    const bool pooled = (m_PoolPositions & PositionBit(position)) != 0;
    // A copy no longer than the cell's goes where the cell's is: every
    // buffer a cell holds has room for its Length.
    void *copy = cell.Data != nullptr && length <= cell.Length && (!pooled || !IsInline(cell.Data)) ? cell.Data
                                                                                                    : nullptr;
    const bool reused = copy != nullptr;
    if (!reused && !pooled) {
        copy = Carve(length);
    }
    if (copy == nullptr) {
        copy = ExAllocatePoolWithTag(NonPagedPool, length == 0 ? 1 : length, QV_TAG_SM_DESCRIPTOR);
        if (copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (data != nullptr) {
        memmove(copy, data, length);
    } else {
        memset(copy, 0, length);
    }
    if (!reused) {
        FreeData(cell.Data);
    }
    cell.Data = copy;
    cell.Length = length;
    cell.ReturnedLength = 0;
    cell.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}
