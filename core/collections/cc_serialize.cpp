// Context collections into their byte form.

#include "core/collections/cc_serialize.h"

#include "core/collections/cc_interfaces.h"
#include "core/collections/cc_populate.h"
#include "core/tag_collection.h"
#include "core/wire/protobuf.h"
#include "runtime/base/trace.h"

namespace {

// Where one serialization stands. Total keeps counting once the buffer has
// run out, so a too-small buffer still learns the whole size.
struct CcSerializationCursor {
    UCHAR *Base;     // null: size only
    ULONG Capacity;
    ULONG Total;     // 0xFFFFFFFF after an overflow
    UCHAR *Cursor;
    ULONG Remaining;
    BOOLEAN Full;
    // Set when the bytes so far depend on something that can change after
    // completion (tag collections, interfaces): their size is not memoized.
    BOOLEAN Volatile;
};

CcSerializationCursor MakeCursor(UCHAR *buffer, ULONG length)
{
    return CcSerializationCursor{
        buffer, buffer == nullptr ? 0 : length, 0, buffer, buffer == nullptr ? 0 : length, FALSE, FALSE};
}

// Counts n bytes that were not written: the buffer is full from here on.
NTSTATUS CountUnwritten(CcSerializationCursor *cursor, ULONG n)
{
    if (static_cast<ULONG64>(cursor->Total) + n > 0xFFFFFFFFull) {
        cursor->Total = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    cursor->Total += n;
    if (cursor->Base == nullptr) {
        return STATUS_SUCCESS;
    }
    if (n != 0) {
        cursor->Cursor = cursor->Base + cursor->Capacity;
        cursor->Remaining = 0;
        cursor->Full = TRUE;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// One writer step at the cursor: a failure other than "too small" is
// returned uncounted; otherwise the bytes are counted and the cursor moves.
template <typename Writer>
NTSTATUS Step(CcSerializationCursor *cursor, Writer writer)
{
    ULONG n = 0;
    const NTSTATUS status = writer(cursor->Base == nullptr ? nullptr : cursor->Cursor, cursor->Remaining, &n);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    if (status == STATUS_BUFFER_TOO_SMALL) {
        return CountUnwritten(cursor, n);
    }
    if (static_cast<ULONG64>(cursor->Total) + n > 0xFFFFFFFFull) {
        cursor->Total = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    cursor->Total += n;
    if (cursor->Base != nullptr) {
        cursor->Cursor += n;
        cursor->Remaining -= n;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StepVarint(CcSerializationCursor *cursor, ULONG64 value)
{
    return Step(cursor, [value](UCHAR *out, ULONG room, ULONG *n) { return WriteVarint64(value, out, room, n); });
}

NTSTATUS StepFixed32(CcSerializationCursor *cursor, ULONG value)
{
    return Step(cursor, [value](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed32(value, out, room, n); });
}

NTSTATUS StepFixed64(CcSerializationCursor *cursor, ULONG64 value)
{
    return Step(cursor, [value](UCHAR *out, ULONG room, ULONG *n) { return WriteFixed64(value, out, room, n); });
}

NTSTATUS StepTag(CcSerializationCursor *cursor, ULONG fieldNumber, ULONG wireType)
{
    return Step(cursor, [=](UCHAR *out, ULONG room, ULONG *n) { return WriteTag(fieldNumber, wireType, out, room, n); });
}

// A body of a known size after its prefix: written into the same cursor when
// prefix and body fit, else counted.
template <typename BodyWriter>
NTSTATUS StepPrefixedBody(CcSerializationCursor *cursor, ULONG bodySize, BodyWriter body)
{
    const NTSTATUS status = StepVarint(cursor, bodySize);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    if (cursor->Base == nullptr || cursor->Remaining < bodySize) {
        const NTSTATUS counted = CountUnwritten(cursor, bodySize);
        return NT_SUCCESS(counted) ? status : counted;
    }
    return body(cursor);
}

// Win types that travel length-delimited, and the wire type of the others.
ULONG LabelWireType(USHORT winType)
{
    switch (winType) {
    case 1:
    case 9:
    case 21:
    case 22:
    case 23:
        return PB_WIRE_FIXED32;
    case 2:
    case 5:
    case 6:
    case 8:
    case 10:
    case 14:
    case 15:
    case 16:
    case 18:
        return PB_WIRE_VARINT;
    case 3:
    case 4:
    case 11:
    case 13:
    case 17:
    case 20:
        return PB_WIRE_LENGTH_DELIMITED;
    default:
        return PB_WIRE_FIXED64;
    }
}

NTSTATUS WriteBody(IContextCollection *collection, CcSerializationCursor *cursor, ULONG depth);

// A nested collection: its size from a size-only pass, then its body.
NTSTATUS WriteNested(IContextCollection *nested, CcSerializationCursor *cursor, ULONG depth)
{
    if (depth > CC_MAX_NESTING_DEPTH) {
        return STATUS_DATA_ERROR;
    }
    // A completed collection never changes, so its body is measured once:
    // without the memo, sizing a report after each array it gains walks
    // every array again.
    const auto *populated = dynamic_cast<const CcPopulateCollection *>(nested);
    ULONG bodySize = 0;
    if (populated == nullptr || !populated->GetCachedBodySize(depth, &bodySize)) {
        CcSerializationCursor sizing = MakeCursor(nullptr, 0);
        const NTSTATUS status = WriteBody(nested, &sizing, depth);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        bodySize = sizing.Total;
        if (sizing.Volatile) {
            cursor->Volatile = TRUE;
        } else if (populated != nullptr) {
            populated->CacheBodySize(depth, bodySize);
        }
    }
    return StepPrefixedBody(cursor, bodySize, [&](CcSerializationCursor *c) { return WriteBody(nested, c, depth); });
}

NTSTATUS WriteTagList(ITagCollection *tags, CcSerializationCursor *cursor)
{
    if (tags == nullptr) {
        return STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    cursor->Volatile = TRUE;
    ULONG count = 0;
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = tags->GetFirstTag(0, &context, &size, &tag);
    while (NT_SUCCESS(status)) {
        ++count;
        size = sizeof(ULONG64);
        status = tags->GetNextTag(&context, &size, &tag);
    }
    if (status != STATUS_NO_MORE_FILES) {
        return status;
    }
    if (count > 0xFFFFFFFFu / sizeof(ULONG64)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG bodySize = count * static_cast<ULONG>(sizeof(ULONG64));
    return StepPrefixedBody(cursor, bodySize, [&](CcSerializationCursor *c) {
        ULONG left = count;
        TagEnumerationContext walk{};
        ULONG tagSize = sizeof(ULONG64);
        ULONG64 value = 0;
        NTSTATUS walked = tags->GetFirstTag(0, &walk, &tagSize, &value);
        while (NT_SUCCESS(walked) && left != 0) {
            const NTSTATUS written = StepFixed64(c, value);
            if (!NT_SUCCESS(written)) {
                return written;
            }
            --left;
            tagSize = sizeof(ULONG64);
            walked = tags->GetNextTag(&walk, &tagSize, &value);
        }
        // The second walk must give as many tags as the size announced.
        return left == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
}

// One element without a tag, by the label's kind and win type.
NTSTATUS WriteElement(const CC_ELEMENT &element, USHORT kind, USHORT winType, CcSerializationCursor *cursor,
                      ULONG depth)
{
    if (kind == CcLabelFormatCollection || kind == CcLabelFormatInterface) {
        IContextCollection *nested = nullptr;
        if (element.Kind == CcElementCollection) {
            nested = element.Collection;
        } else if (element.Kind == CcElementInterface && element.Interface != nullptr) {
            cursor->Volatile = TRUE;
            nested = element.Interface->GetContextCollection();
            if (nested == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
        }
        if (nested == nullptr) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        return WriteNested(nested, cursor, depth + 1);
    }
    switch (winType) {
    case 1:
    case 9:
        return StepFixed32(cursor, element.UInt32);
    case 2:
    case 14:
        return StepVarint(cursor, element.UInt8);
    case 5:
    case 15:
        return StepVarint(cursor, element.UInt32);
    case 18:
        return StepVarint(cursor, element.UInt16);
    case 6:
    case 10:
    case 16:
        return StepVarint(cursor, element.UInt64);
    case 8:
        return StepVarint(cursor, static_cast<ULONG64>(element.Int64));
    case 7:
        return StepFixed64(cursor, element.UInt64);
    case 21:
        return StepFixed32(cursor, static_cast<ULONG>(static_cast<LONG>(element.Int8)));
    case 22:
        return StepFixed32(cursor, static_cast<ULONG>(static_cast<LONG>(element.Int16)));
    case 23:
        return StepFixed32(cursor, static_cast<ULONG>(element.Int32));
    case eWTBINARY:
        if (element.Kind != CcElementSizedBuffer || element.Buffer == nullptr) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        return Step(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
            return WriteBytesField(ReferencedSizedBuffer::GetBuffer(element.Buffer), out, room, n);
        });
    case eWTUNICODE_STRING:
        if (element.Kind != CcElementUnicodeString || element.String == nullptr) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        return Step(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
            return WriteStringField(ReferencedUnicodeString::GetString(element.String), out, room, n);
        });
    case eWTBINARY_NO_DEFAULT: {
        if (element.Kind != CcElementSizedBuffer || element.Buffer == nullptr) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        const SIZED_BUFFER *text = ReferencedSizedBuffer::GetBuffer(element.Buffer);
        return Step(cursor, [&](UCHAR *out, ULONG room, ULONG *n) {
            return WriteStringField(reinterpret_cast<PCWSTR>(text->Data), text->Size, out, room, n);
        });
    }
    case eWTTAG_COLLECTION:
        if (element.Kind != CcElementTagCollection) {
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        return WriteTagList(element.Tags, cursor);
    case 3:
    case eWTCONTEXT_COLLECTION:
    case eWTFLOATING_POINT:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_BAD_CONFIGURATION;
    }
}

NTSTATUS WriteLabel(IContextCollection *collection, USHORT label, ULONG fieldNumber, USHORT cardinality,
                    USHORT kind, USHORT winType, ULONG count, CcSerializationCursor *cursor, ULONG depth)
{
    if (CcIsSingleCardinality(cardinality)) {
        const ULONG wireType = kind != CcLabelFormatPlain ? PB_WIRE_LENGTH_DELIMITED : LabelWireType(winType);
        NTSTATUS status = StepTag(cursor, fieldNumber, wireType);
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
        CC_ELEMENT element{};
        const NTSTATUS read = collection->GetElement(label, 0, &element);
        if (!NT_SUCCESS(read)) {
            return read;
        }
        const NTSTATUS written = WriteElement(element, kind, winType, cursor, depth);
        return NT_SUCCESS(written) ? status : written;
    }

    NTSTATUS status = StepTag(cursor, fieldNumber, PB_WIRE_LENGTH_DELIMITED);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    auto writeElements = [&](CcSerializationCursor *c) {
        for (ULONG i = 0; i < count; ++i) {
            CC_ELEMENT element{};
            NTSTATUS result = collection->GetElement(label, i, &element);
            if (NT_SUCCESS(result)) {
                result = WriteElement(element, kind, winType, c, depth);
            }
            if (!NT_SUCCESS(result) && result != STATUS_BUFFER_TOO_SMALL) {
                return result;
            }
        }
        return STATUS_SUCCESS;
    };
    CcSerializationCursor sizing = MakeCursor(nullptr, 0);
    const NTSTATUS sized = writeElements(&sizing);
    if (!NT_SUCCESS(sized)) {
        return sized;
    }
    cursor->Volatile = cursor->Volatile || sizing.Volatile;
    const NTSTATUS written = StepPrefixedBody(cursor, sizing.Total, writeElements);
    return NT_SUCCESS(written) ? status : written;
}

NTSTATUS WriteBody(IContextCollection *collection, CcSerializationCursor *cursor, ULONG depth)
{
    IContextCollectionFormat *format = collection->GetFormat();
    if (format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    format->AddRef();
    NTSTATUS status = StepTag(cursor, 1, PB_WIRE_VARINT);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
        status = StepVarint(cursor, format->GetId());
    }
    const bool eventFormat = format->IsEventFormat() != FALSE;
    const USHORT labels = format->GetLabelCount();
    for (USHORT label = 0; label < labels && (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL); ++label) {
        USHORT cardinality = 0;
        NTSTATUS read = format->GetLabelCardinality(label, &cardinality);
        ULONG count = 0;
        if (NT_SUCCESS(read)) {
            read = collection->GetElementCount(label, &count);
        }
        if (NT_SUCCESS(read) && count == 0) {
            continue;
        }
        USHORT attribute = 0;
        if (NT_SUCCESS(read)) {
            read = collection->GetLabelAttribute(label, &attribute);
        }
        if (NT_SUCCESS(read) && attribute != 0) {
            continue;
        }
        CC_LABEL_FORMAT labelFormat{};
        if (NT_SUCCESS(read)) {
            read = format->GetLabelFormat(label, &labelFormat);
        }
        USHORT winType = 0;
        if (NT_SUCCESS(read) && labelFormat.Kind == CcLabelFormatPlain) {
            read = format->GetLabelWinType(label, &winType);
        }
        ULONG fieldNumber = ULONG{label} + 2;
        if (NT_SUCCESS(read) && eventFormat) {
            USHORT fieldId = 0;
            read = format->GetLabelFieldId(label, &fieldId);
            fieldNumber = ULONG{fieldId} + 1;
        }
        if (!NT_SUCCESS(read)) {
            status = read;
            break;
        }
        const NTSTATUS written =
            WriteLabel(collection, label, fieldNumber, cardinality, labelFormat.Kind, winType, count, cursor, depth);
        if (!NT_SUCCESS(written)) {
            status = written;
        }
    }
    format->Release();
    if (NT_SUCCESS(status) && cursor->Full) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return status;
}

} // namespace

NTSTATUS SerializeCollection(IContextCollection *collection, UCHAR *buffer, ULONG length, ULONG *size)
{
    CcSerializationCursor cursor = MakeCursor(buffer, length);
    NTSTATUS status = StepVarint(&cursor, CC_SERIALIZATION_VERSION);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
        status = WriteBody(collection, &cursor, 0);
    }
    *size = cursor.Total;
    if (status == STATUS_SUCCESS && cursor.Full) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return status;
}

NTSTATUS WriteContextCollectionField(IContextCollection *collection, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    ULONG size = 0;
    NTSTATUS status = collection->Serialize(nullptr, 0, &size);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "size calculation failed: %!STATUS!", status);
        return status;
    }
    const ULONG prefix = PbVarintSize(size);
    const ULONG64 total = ULONG64{prefix} + size;
    if (total > 0xFFFFFFFFull) {
        *written = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    *written = static_cast<ULONG>(total);
    if (buffer == nullptr) {
        return STATUS_SUCCESS;
    }
    if (capacity < total) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG used = 0;
    status = WriteVarint32(size, buffer, capacity, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG produced = 0;
    status = collection->Serialize(buffer + prefix, size, &produced);
    if (produced != size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The Context Collection length changed unexpectedly %d -> %d",
                 static_cast<int>(size), static_cast<int>(produced));
        // A prefix that no longer matches its body must not go out as success.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return status;
}
