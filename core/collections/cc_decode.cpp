// Context collections from their byte form.

#include "core/collections/cc_decode.h"

#include "core/collections/cc_populate.h"
#include "core/collections/cc_serialize.h"
#include "core/tag_collection.h"
#include "core/wire/protobuf.h"

namespace {

// Reader state over one message. Every read moves Position and Remaining
// together; a read past the end leaves the cursor at the end.
struct PbCursor {
    IContextCollectionFormatFactory *Factory;
    ComponentContext *Context;
    const UCHAR *Position;
    ULONG Remaining;
    ULONG Depth;            // 0 for the top collection
    ULONG *CollectionsLeft; // shared by the whole decode
};

PbCursor SubCursor(const PbCursor &outer, ULONG length, ULONG depth)
{
    return PbCursor{outer.Factory, outer.Context, outer.Position, length, depth, outer.CollectionsLeft};
}

void Advance(PbCursor *cursor, ULONG n)
{
    cursor->Position += n;
    cursor->Remaining -= n;
}

// A read result: on failure the cursor goes to the end.
NTSTATUS Consumed(PbCursor *cursor, NTSTATUS status, ULONG n)
{
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_BUFFER_OVERFLOW) {
            Advance(cursor, cursor->Remaining);
        }
        return status;
    }
    Advance(cursor, n);
    return STATUS_SUCCESS;
}

NTSTATUS ReadU64(PbCursor *cursor, ULONG64 *value)
{
    ULONG n = 0;
    const NTSTATUS status = ReadVarint64(cursor->Position, cursor->Remaining, value, &n);
    return Consumed(cursor, status, n);
}

NTSTATUS ReadU32(PbCursor *cursor, ULONG *value)
{
    ULONG n = 0;
    const NTSTATUS status = ReadVarint32(cursor->Position, cursor->Remaining, value, &n);
    return Consumed(cursor, status, n);
}

NTSTATUS ReadF32(PbCursor *cursor, ULONG *value)
{
    ULONG n = 0;
    const NTSTATUS status = ReadFixed32(cursor->Position, cursor->Remaining, value, &n);
    return Consumed(cursor, status, n);
}

NTSTATUS ReadF64(PbCursor *cursor, ULONG64 *value)
{
    ULONG n = 0;
    const NTSTATUS status = ReadFixed64(cursor->Position, cursor->Remaining, value, &n);
    return Consumed(cursor, status, n);
}

// A length prefix whose body lies inside the cursor; the cursor stops at the body.
NTSTATUS ReadBodyLength(PbCursor *cursor, ULONG *length)
{
    NTSTATUS status = ReadU32(cursor, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*length > cursor->Remaining) {
        Advance(cursor, cursor->Remaining);
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadCcMessage(PbCursor *cursor, IContextCollection **collection);

NTSTATUS ReadNestedCc(PbCursor *cursor, IContextCollection **collection)
{
    if (cursor->Depth + 1 > CC_MAX_NESTING_DEPTH) {
        return STATUS_DATA_ERROR;
    }
    ULONG length = 0;
    NTSTATUS status = ReadBodyLength(cursor, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PbCursor nested = SubCursor(*cursor, length, cursor->Depth + 1);
    status = ReadCcMessage(&nested, collection);
    Advance(cursor, length);
    return status;
}

NTSTATUS ReadCcTagSet(PbCursor *cursor, CC_ELEMENT *element)
{
    ULONG length = 0;
    NTSTATUS status = ReadBodyLength(cursor, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A partial tag at the end of the list would be read from the bytes
    // that follow the list.
    if (length % sizeof(ULONG64) != 0) {
        Advance(cursor, length);
        return STATUS_DATA_ERROR;
    }
    IObject *object = nullptr;
    status = CreateTagSetInstance(cursor->Context, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    void *view = nullptr;
    status = object->QueryInterface(IID_ITagSet, &view);
    object->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *set = static_cast<ITagSet *>(view);
    constexpr ULONG kBatch = 64;
    ULONG64 tags[kBatch];
    const ULONG64 *refs[kBatch];
    for (ULONG i = 0; i < kBatch; ++i) {
        refs[i] = &tags[i];
    }
    ULONG left = length / sizeof(ULONG64);
    while (NT_SUCCESS(status) && left != 0) {
        const ULONG batch = left < kBatch ? left : kBatch;
        for (ULONG i = 0; i < batch && NT_SUCCESS(status); ++i) {
            status = ReadF64(cursor, &tags[i]);
        }
        if (NT_SUCCESS(status)) {
            status = set->PopulateByArray(refs, batch);
        }
        left -= batch;
    }
    ITagCollection *collection = nullptr;
    if (NT_SUCCESS(status)) {
        status = set->ProduceTagCollection(false, &collection);
    }
    set->Release();
    if (NT_SUCCESS(status)) {
        *element = CcMakePointerElement(CcElementTagCollection, collection);
    }
    return status;
}

// A UTF-8 string field: its UTF-16 size and the cursor left at the field.
NTSTATUS SizeString(PbCursor *cursor, ULONG *utf16Bytes, ULONG *fieldBytes)
{
    const NTSTATUS status = ReadStringField(cursor->Position, cursor->Remaining, nullptr, 0, utf16Bytes, fieldBytes);
    if (status == STATUS_BUFFER_OVERFLOW) {
        Advance(cursor, cursor->Remaining);
    }
    return status;
}

NTSTATUS ReadCcUnicodeString(PbCursor *cursor, CC_ELEMENT *element)
{
    ULONG size = 0;
    ULONG n = 0;
    NTSTATUS status = SizeString(cursor, &size, &n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (size > 0xFFFE) {
        return STATUS_BAD_CONFIGURATION;
    }
    ReferencedUnicodeString *block = nullptr;
    status = ReferencedUnicodeString::Create(size / sizeof(WCHAR), PagedPool, QV_TAG_CC_DECODED_VALUE, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNICODE_STRING string = ReferencedUnicodeString::GetString(block);
    status = ReadStringField(cursor->Position, cursor->Remaining, string->Buffer, size, &size, &n);
    if (!NT_SUCCESS(status)) {
        ReferencedUnicodeString::Release(block);
        return status;
    }
    string->Length = static_cast<USHORT>(size);
    Advance(cursor, n);
    *element = CcMakePointerElement(CcElementUnicodeString, block);
    return STATUS_SUCCESS;
}

NTSTATUS ReadCcLargeString(PbCursor *cursor, CC_ELEMENT *element)
{
    ULONG size = 0;
    ULONG n = 0;
    NTSTATUS status = SizeString(cursor, &size, &n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReferencedSizedBuffer *block = nullptr;
    status = ReferencedSizedBuffer::Create(size, PagedPool, QV_TAG_CC_DECODED_VALUE, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PSIZED_BUFFER buffer = ReferencedSizedBuffer::GetBuffer(block);
    status = ReadStringField(cursor->Position, cursor->Remaining, reinterpret_cast<PWSTR>(buffer->Data), size, &size,
                             &n);
    if (!NT_SUCCESS(status)) {
        ReferencedSizedBuffer::Release(block);
        return status;
    }
    Advance(cursor, n);
    *element = CcMakePointerElement(CcElementSizedBuffer, block);
    return STATUS_SUCCESS;
}

NTSTATUS ReadCcBytes(PbCursor *cursor, CC_ELEMENT *element)
{
    ULONG length = 0;
    NTSTATUS status = ReadBodyLength(cursor, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SIZED_BUFFER source{length, const_cast<PUCHAR>(cursor->Position)};
    ReferencedSizedBuffer *block = nullptr;
    status = ReferencedSizedBuffer::CreateVariant(&source, PagedPool, QV_TAG_CC_DECODED_VALUE, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Advance(cursor, length);
    *element = CcMakePointerElement(CcElementSizedBuffer, block);
    return STATUS_SUCCESS;
}

// A scalar by win type, range-checked to its element's width.
NTSTATUS ReadCcScalar(PbCursor *cursor, USHORT winType, CC_ELEMENT *element)
{
    NTSTATUS status;
    ULONG value32 = 0;
    ULONG64 value64 = 0;
    switch (winType) {
    case 1:
    case 9:
        status = ReadF32(cursor, &value32);
        *element = CcMakeElement(CcElementUInt32, value32);
        return status;
    case 2:
    case 14:
        status = ReadU32(cursor, &value32);
        if (NT_SUCCESS(status) && value32 > 0xFF) {
            return STATUS_INTEGER_OVERFLOW;
        }
        *element = CcMakeElement(CcElementUInt8, value32);
        return status;
    case 5:
    case 15:
        status = ReadU32(cursor, &value32);
        *element = CcMakeElement(CcElementUInt32, value32);
        return status;
    case 18:
        status = ReadU32(cursor, &value32);
        if (NT_SUCCESS(status) && value32 > 0xFFFF) {
            return STATUS_INTEGER_OVERFLOW;
        }
        *element = CcMakeElement(CcElementUInt16, value32);
        return status;
    case 6:
    case 10:
    case 16:
        status = ReadU64(cursor, &value64);
        *element = CcMakeElement(CcElementUInt64, value64);
        return status;
    case 7:
        status = ReadF64(cursor, &value64);
        *element = CcMakeElement(CcElementInt64, value64);
        return status;
    case 8:
        status = ReadU64(cursor, &value64);
        *element = CcMakeElement(CcElementInt64, value64);
        return status;
    case 21:
    case 22:
    case 23: {
        status = ReadF32(cursor, &value32);
        const auto value = static_cast<LONG>(value32);
        if (NT_SUCCESS(status) && winType == 21 && (value < -128 || value > 127)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (NT_SUCCESS(status) && winType == 22 && (value < -32768 || value > 32767)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const UCHAR kind = winType == 21 ? CcElementInt8 : (winType == 22 ? CcElementInt16 : CcElementInt32);
        *element = CcMakeElement(kind, static_cast<ULONG64>(static_cast<LONG64>(value)));
        return status;
    }
    default:
        return STATUS_CC_INVALID_WIN_TYPE;
    }
}

// One element by the label's kind and win type, appended to the builder.
NTSTATUS ReadCcElement(PbCursor *cursor, IPopulateCollection *builder, USHORT label, ULONG64 formatValue,
                       USHORT kind, USHORT winType)
{
    CC_ELEMENT element{};
    NTSTATUS status;
    if (kind == CcLabelFormatCollection || kind == CcLabelFormatInterface) {
        IContextCollection *nested = nullptr;
        status = ReadNestedCc(cursor, &nested);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (kind == CcLabelFormatCollection) {
            element = CcMakePointerElement(CcElementCollection, nested);
        } else {
            IContextInterface *view = nullptr;
            status = ContextCollectionToInterface(cursor->Context, nested, formatValue, &view);
            nested->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
            element = CcMakePointerElement(CcElementInterface, view);
        }
    } else if (kind != CcLabelFormatPlain) {
        return STATUS_BAD_CONFIGURATION;
    } else {
        switch (winType) {
        case eWTBINARY:
            status = ReadCcBytes(cursor, &element);
            break;
        case eWTBINARY_NO_DEFAULT:
            status = ReadCcLargeString(cursor, &element);
            break;
        case eWTUNICODE_STRING:
            status = ReadCcUnicodeString(cursor, &element);
            break;
        case eWTTAG_COLLECTION:
            status = ReadCcTagSet(cursor, &element);
            break;
        case 3:
        case eWTCONTEXT_COLLECTION:
        case eWTFLOATING_POINT:
            return STATUS_NOT_IMPLEMENTED;
        default:
            status = ReadCcScalar(cursor, winType, &element);
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = builder->AppendElement(label, &element);
    ReleaseCcElementValue(&element);
    return status;
}

NTSTATUS ReadCcPackedList(PbCursor *cursor, IPopulateCollection *builder, USHORT label, ULONG64 formatValue,
                          USHORT kind, USHORT winType)
{
    ULONG length = 0;
    NTSTATUS status = ReadBodyLength(cursor, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PbCursor list = SubCursor(*cursor, length, cursor->Depth);
    while (list.Remaining != 0) {
        const ULONG before = list.Remaining;
        status = ReadCcElement(&list, builder, label, formatValue, kind, winType);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (list.Remaining == before) {
            status = STATUS_PB_MALFORMED;
            break;
        }
    }
    Advance(cursor, length);
    return status;
}

// Field number to label index by the format's kind.
NTSTATUS LabelOfField(IContextCollectionFormat *format, bool eventFormat, ULONG64 fieldNumber, USHORT *label)
{
    if (eventFormat) {
        if (fieldNumber == 0 || fieldNumber - 1 > 0xFFFF) {
            return STATUS_INTEGER_OVERFLOW;
        }
        return format->GetLabelIndexByFieldId(static_cast<USHORT>(fieldNumber - 1), label);
    }
    if (fieldNumber < 2 || fieldNumber - 2 > 0xFFFF) {
        return STATUS_INTEGER_OVERFLOW;
    }
    *label = static_cast<USHORT>(fieldNumber - 2);
    return STATUS_SUCCESS;
}

NTSTATUS ReadLabels(PbCursor *cursor, IContextCollectionFormat *format, IPopulateCollection *builder)
{
    // The writer's rule: only event formats number labels by field id.
    const bool eventFormat = format->IsEventFormat() != FALSE;
    while (cursor->Remaining != 0) {
        ULONG64 fieldNumber = 0;
        ULONG wireType = 0;
        ULONG n = 0;
        NTSTATUS status = ReadTag(cursor->Position, cursor->Remaining, &fieldNumber, &wireType, &n);
        status = Consumed(cursor, status, n);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        USHORT label = 0;
        status = LabelOfField(format, eventFormat, fieldNumber, &label);
        USHORT cardinality = 0;
        if (NT_SUCCESS(status)) {
            status = format->GetLabelCardinality(label, &cardinality);
        }
        CC_LABEL_FORMAT labelFormat{};
        if (NT_SUCCESS(status)) {
            status = format->GetLabelFormat(label, &labelFormat);
        }
        USHORT winType = 0;
        if (NT_SUCCESS(status) && labelFormat.Kind == CcLabelFormatPlain) {
            status = format->GetLabelWinType(label, &winType);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (CcIsSingleCardinality(cardinality)) {
            status = ReadCcElement(cursor, builder, label, labelFormat.Value, labelFormat.Kind, winType);
        } else {
            status = ReadCcPackedList(cursor, builder, label, labelFormat.Value, labelFormat.Kind, winType);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadCcMessage(PbCursor *cursor, IContextCollection **collection)
{
    if (*cursor->CollectionsLeft == 0) {
        return STATUS_DATA_ERROR;
    }
    --*cursor->CollectionsLeft;
    ULONG64 fieldNumber = 0;
    ULONG wireType = 0;
    ULONG n = 0;
    NTSTATUS status = ReadTag(cursor->Position, cursor->Remaining, &fieldNumber, &wireType, &n);
    status = Consumed(cursor, status, n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (fieldNumber != 1 || wireType != PB_WIRE_VARINT) {
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG64 formatId = 0;
    status = ReadU64(cursor, &formatId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IContextCollectionFormat *format = nullptr;
    status = cursor->Factory->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IObject *object = nullptr;
    status = CreateCcPopulateCollection(cursor->Context, &object);
    if (!NT_SUCCESS(status)) {
        format->Release();
        return status;
    }
    void *view = nullptr;
    status = object->QueryInterface(IID_IPopulateCollection, &view);
    object->Release();
    if (!NT_SUCCESS(status)) {
        format->Release();
        return status;
    }
    auto *builder = static_cast<IPopulateCollection *>(view);
    status = builder->SetFormat(format);
    if (NT_SUCCESS(status)) {
        status = ReadLabels(cursor, format, builder);
    }
    if (NT_SUCCESS(status)) {
        status = builder->CollectionCompleted(collection);
    }
    builder->Release();
    format->Release();
    return status;
}

} // namespace

NTSTATUS ContextCollectionFromProtobuf(IContextCollection **collection, IContextCollectionFormatFactory *factory,
                                       ComponentContext *context, const UCHAR *data, ULONG length, ULONG *consumed)
{
    *collection = nullptr;
    ULONG collectionsLeft = CC_DECODE_MAX_COLLECTIONS;
    PbCursor cursor{factory, context, data, length, 0, &collectionsLeft};
    ULONG version = 0;
    NTSTATUS status = ReadU32(&cursor, &version);
    if (NT_SUCCESS(status) && version != CC_SERIALIZATION_VERSION) {
        status = STATUS_VERSION_MISMATCH;
    }
    if (NT_SUCCESS(status)) {
        status = ReadCcMessage(&cursor, collection);
    }
    *consumed = length - cursor.Remaining;
    return status;
}
