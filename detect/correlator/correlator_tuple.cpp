// QvTuple building, reading, ordering, hashing and projection.

#include "detect/correlator/correlator_tuple.h"

#include <cstring>

#include "core/context_collection.h"
#include "core/tag_collection.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace {

// The marker's value is the address of this object: unique to the process.
const ULONG64 g_AbsentObject = 0;

template <typename T>
T ReadAt(const void *base, ULONG offset)
{
    T value;
    memcpy(&value, static_cast<const UCHAR *>(base) + offset, sizeof(T));
    return value;
}

template <typename T>
void WriteAt(void *base, ULONG offset, T value)
{
    memcpy(static_cast<UCHAR *>(base) + offset, &value, sizeof(T));
}

ULONG ObjectFlag(USHORT type);

// Objects and the absent marker stay out of line so that their flags and
// addresses survive whatever the address looks like.
bool IsSmall(const QV_TUPLE_FIELD &field)
{
    if (field.Length != 8 || field.Data == nullptr || field.Absent || ObjectFlag(field.TypeFlags) != 0) {
        return false;
    }
    return (ReadAt<ULONG>(field.Data, 0) & ~TUPLE_LENGTH_MASK) == 0;
}

// Length and out-of-line flag of a descriptor word.
ULONG DescriptorLength(ULONG word) { return (word & TUPLE_SMALL_VALUE) != 0 ? 8 : word & TUPLE_LENGTH_MASK; }
bool IsOutOfLine(ULONG word) { return (word & TUPLE_SMALL_VALUE) == 0 && (word & TUPLE_LENGTH_MASK) > 4; }

ULONG ObjectFlag(USHORT type)
{
    switch (type & 0x1FF) {
    case 0x17:
        return TUPLE_TAG_OBJECT;
    case 0x29:
        return TUPLE_CONTEXT_OBJECT;
    default:
        return 0;
    }
}

void ForEachObject(const void *tuple, bool add)
{
    const USHORT count = QvTupleDimensionCount(tuple);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG word = QvTupleDescriptorWord(tuple, i);
        if ((word & TUPLE_SMALL_VALUE) != 0 || (word & (TUPLE_TAG_OBJECT | TUPLE_CONTEXT_OBJECT)) == 0 ||
            (word & TUPLE_LENGTH_MASK) != 8) {
            continue;
        }
        const ULONG offset = ReadAt<ULONG>(tuple, TUPLE_HEADER_SIZE + i * TUPLE_DESCRIPTOR_SIZE + 4);
        const ULONG64 address = ReadAt<ULONG64>(tuple, offset);
        if (address == 0 || address == QvTupleAbsentMarker()) {
            continue;
        }
        IObject *object = (word & TUPLE_TAG_OBJECT) != 0
                              ? static_cast<IObject *>(reinterpret_cast<ITagCollection *>(address))
                              : static_cast<IObject *>(reinterpret_cast<IContextCollection *>(address));
        if (add) {
            object->AddRef();
        } else {
            object->Release();
        }
    }
}

} // namespace

ULONG64 QvTupleAbsentMarker() { return reinterpret_cast<ULONG64>(&g_AbsentObject); }

NTSTATUS QvTupleGetLength(ULONG count, const QV_TUPLE_FIELD *fields, ULONG *length)
{
    ULONG64 total = TUPLE_HEADER_SIZE + ULONG64{count} * TUPLE_DESCRIPTOR_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        if (fields[i].Length > TUPLE_LENGTH_MASK) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Length with MSBs set is invalid:%lu",
                     static_cast<unsigned long>(fields[i].Length));
            return STATUS_INVALID_PARAMETER;
        }
        if (fields[i].Length > 4 && !IsSmall(fields[i])) {
            total += fields[i].Length;
        }
        if (total > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongAdd failed:%lu", static_cast<unsigned long>(fields[i].Length));
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    *length = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

void QvTupleBuild(void *out, ULONG length, USHORT count, USHORT tableIndex, const QV_TUPLE_FIELD *fields)
{
    WriteAt<ULONG>(out, 0, length);
    WriteAt<USHORT>(out, 4, count);
    WriteAt<USHORT>(out, 6, tableIndex);
    ULONG data = TUPLE_HEADER_SIZE + ULONG{count} * TUPLE_DESCRIPTOR_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = TUPLE_HEADER_SIZE + i * TUPLE_DESCRIPTOR_SIZE;
        const QV_TUPLE_FIELD &field = fields[i];
        ULONG word = field.Length;
        ULONG second = 0;
        if (field.Length == 0 || field.Data == nullptr) {
            word = 0;
        } else if (IsSmall(field)) {
            word = TUPLE_SMALL_VALUE | ReadAt<ULONG>(field.Data, 0);
            second = ReadAt<ULONG>(field.Data, 4);
        } else if (field.Length <= 4) {
            memcpy(&second, field.Data, field.Length);
        } else {
            second = data;
            memcpy(static_cast<UCHAR *>(out) + data, field.Data, field.Length);
            data += field.Length;
            if (field.Length == 8) {
                word |= ObjectFlag(field.TypeFlags);
            }
        }
        WriteAt<ULONG>(out, at, word);
        WriteAt<ULONG>(out, at + 4, second);
    }
}

ULONG QvTupleLength(const void *tuple) { return ReadAt<ULONG>(tuple, 0); }
USHORT QvTupleDimensionCount(const void *tuple) { return ReadAt<USHORT>(tuple, 4); }
USHORT QvTupleTableIndex(const void *tuple) { return ReadAt<USHORT>(tuple, 6); }
ULONG QvTupleDescriptorWord(const void *tuple, ULONG index)
{
    return ReadAt<ULONG>(tuple, TUPLE_HEADER_SIZE + index * TUPLE_DESCRIPTOR_SIZE);
}

NTSTATUS QvTupleGetDimensionLength(const void *tuple, ULONG index, ULONG *length)
{
    if (index >= QvTupleDimensionCount(tuple)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid dimension referenced :%lu", static_cast<unsigned long>(index));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG word = QvTupleDescriptorWord(tuple, index);
    *length = DescriptorLength(word);
    if (word == 0 && QvTupleTableIndex(tuple) == TUPLE_NO_TABLE) {
        return STATUS_TUPLE_DIMENSION_EMPTY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvTupleGetDimensionData(const void *tuple, ULONG index, ULONG bufferSize, void *buffer)
{
    if (index >= QvTupleDimensionCount(tuple)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid dimension referenced :%lu", static_cast<unsigned long>(index));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG at = TUPLE_HEADER_SIZE + index * TUPLE_DESCRIPTOR_SIZE;
    const ULONG word = ReadAt<ULONG>(tuple, at);
    const ULONG second = ReadAt<ULONG>(tuple, at + 4);
    if ((word & TUPLE_SMALL_VALUE) != 0) {
        if (bufferSize < 8) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer length provided :%lu", static_cast<unsigned long>(bufferSize));
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG64 value = (ULONG64{second} << 32) | (word & TUPLE_LENGTH_MASK);
        memcpy(buffer, &value, 8);
        return STATUS_SUCCESS;
    }
    if (word == 0 && QvTupleTableIndex(tuple) == TUPLE_NO_TABLE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid dimension referenced :%lu", static_cast<unsigned long>(index));
        return STATUS_TUPLE_DIMENSION_EMPTY;
    }
    const ULONG length = word & TUPLE_LENGTH_MASK;
    if (bufferSize < length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer length provided :%lu", static_cast<unsigned long>(bufferSize));
        return STATUS_INVALID_PARAMETER;
    }
    if (length <= 4) {
        memcpy(buffer, &second, length);
    } else {
        memcpy(buffer, static_cast<const UCHAR *>(tuple) + second, length);
    }
    return STATUS_SUCCESS;
}

int QvTupleCompare(const void *a, const void *b)
{
    const ULONG la = QvTupleLength(a);
    const ULONG lb = QvTupleLength(b);
    if (la != lb) {
        return la < lb ? 0 : 1;
    }
    const USHORT ca = QvTupleDimensionCount(a);
    const USHORT cb = QvTupleDimensionCount(b);
    if (ca != cb) {
        return ca < cb ? 0 : 1;
    }
    const USHORT ta = QvTupleTableIndex(a);
    const USHORT tb = QvTupleTableIndex(b);
    if (ta != tb) {
        return ta < tb ? 0 : 1;
    }
    const int order = memcmp(static_cast<const UCHAR *>(a) + 8, static_cast<const UCHAR *>(b) + 8, la - 8);
    return order == 0 ? 2 : (order < 0 ? 0 : 1);
}

ULONG QvTupleHash(const void *tuple)
{
    ULONG crc = 0;
    const USHORT count = QvTupleDimensionCount(tuple);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = TUPLE_HEADER_SIZE + i * TUPLE_DESCRIPTOR_SIZE;
        const ULONG word = ReadAt<ULONG>(tuple, at);
        const ULONG second = ReadAt<ULONG>(tuple, at + 4);
        if ((word & TUPLE_SMALL_VALUE) != 0) {
            const ULONG64 value = (ULONG64{second} << 32) | (word & TUPLE_LENGTH_MASK);
            crc = RtlComputeCrc32(crc, &value, 8);
            continue;
        }
        const ULONG length = word & TUPLE_LENGTH_MASK;
        if (length == 0) {
            continue;
        }
        if (length <= 4) {
            crc = RtlComputeCrc32(crc, &second, length);
        } else if (length <= 8) {
            crc = RtlComputeCrc32(crc, static_cast<const UCHAR *>(tuple) + second, length);
        } else {
            const ULONG inner = RtlComputeCrc32(0, static_cast<const UCHAR *>(tuple) + second, length);
            crc = RtlComputeCrc32(crc, &inner, 4);
        }
    }
    return crc;
}

NTSTATUS QvTupleProjectedLength(const void *source, ULONG count, const USHORT *indexes, ULONG *length)
{
    const USHORT dimensions = QvTupleDimensionCount(source);
    ULONG64 total = TUPLE_HEADER_SIZE + ULONG64{count} * TUPLE_DESCRIPTOR_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        USHORT index;
        memcpy(&index, indexes + i, sizeof(index));
        if (index >= dimensions) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input dimesnion index:%lu, max:%lu", static_cast<unsigned long>(index),
                     static_cast<unsigned long>(dimensions));
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG word = QvTupleDescriptorWord(source, index);
        if (IsOutOfLine(word)) {
            total += word & TUPLE_LENGTH_MASK;
        }
        if (total > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongAdd failed:%lu", static_cast<unsigned long>(word & TUPLE_LENGTH_MASK));
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    *length = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

void QvTupleProject(const void *source, USHORT tableIndex, ULONG count, const USHORT *indexes, void *out, ULONG length)
{
    WriteAt<ULONG>(out, 0, length);
    WriteAt<USHORT>(out, 4, static_cast<USHORT>(count));
    WriteAt<USHORT>(out, 6, tableIndex);
    ULONG data = TUPLE_HEADER_SIZE + count * TUPLE_DESCRIPTOR_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        USHORT index;
        memcpy(&index, indexes + i, sizeof(index));
        const ULONG from = TUPLE_HEADER_SIZE + ULONG{index} * TUPLE_DESCRIPTOR_SIZE;
        const ULONG to = TUPLE_HEADER_SIZE + i * TUPLE_DESCRIPTOR_SIZE;
        const ULONG word = ReadAt<ULONG>(source, from);
        ULONG second = ReadAt<ULONG>(source, from + 4);
        if (IsOutOfLine(word)) {
            const ULONG size = word & TUPLE_LENGTH_MASK;
            memcpy(static_cast<UCHAR *>(out) + data, static_cast<const UCHAR *>(source) + second, size);
            second = data;
            data += size;
        }
        WriteAt<ULONG>(out, to, word);
        WriteAt<ULONG>(out, to + 4, second);
    }
}

void *QvTupleCopyStored(const void *source, USHORT tableIndex)
{
    void *copy = ExAllocatePoolWithTag(NonPagedPool, QvTupleLength(source), QV_TAG_CORRELATOR_TUPLE);
    if (copy == nullptr) {
        return nullptr;
    }
    QvTupleCopyStoredInto(copy, source, tableIndex);
    return copy;
}

void QvTupleCopyStoredInto(void *out, const void *source, USHORT tableIndex)
{
    memcpy(out, source, QvTupleLength(source));
    WriteAt<USHORT>(out, 6, tableIndex);
    ForEachObject(out, true);
}

void QvTupleReferenceObjects(const void *tuple) { ForEachObject(tuple, true); }

void QvTupleReleaseObjects(const void *tuple) { ForEachObject(tuple, false); }

void QvTupleFreeStored(void *tuple)
{
    if (tuple != nullptr) {
        ForEachObject(tuple, false);
        ExFreePoolWithTag(tuple, QV_TAG_CORRELATOR_TUPLE);
    }
}
