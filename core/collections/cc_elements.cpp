// Element values and their references, the win-type rules, label element
// buffers and run-time fulfilment records.

#include "core/collections/cc_elements.h"

#include <cstring>

#include "core/collections/cc_interfaces.h"
#include "core/tag_collection.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Value width in bytes of each element kind; kinds 7 and above use all 8.
constexpr ULONG ElementWidth(UCHAR kind)
{
    switch (kind) {
    case CcElementEmpty:
        return 0;
    case CcElementUInt8:
    case CcElementInt8:
        return 1;
    case CcElementUInt16:
    case CcElementInt16:
        return 2;
    case CcElementUInt32:
    case CcElementInt32:
        return 4;
    default:
        return 8;
    }
}

constexpr const char *kElementTypeNames[CcElementKindCount] = {
    "CC_ELEMENT<CcElementMonostate>",
    "CC_ELEMENT<uint8_t>",
    "CC_ELEMENT<int8_t>",
    "CC_ELEMENT<uint16_t>",
    "CC_ELEMENT<int16_t>",
    "CC_ELEMENT<uint32_t>",
    "CC_ELEMENT<int32_t>",
    "CC_ELEMENT<uint64_t>",
    "CC_ELEMENT<int64_t>",
    "CC_ELEMENT<ReferencedSizedBuffer*>",
    "CC_ELEMENT<ReferencedUnicodeString*>",
    "CC_ELEMENT<Tags::ITagCollection*>",
    "CC_ELEMENT<IContextCollection*>",
    "CC_ELEMENT<IContextInterface*>",
};

// Per win type 0..23: the element kind a label holds and whether a default
// may be configured for it. Kind 0 marks a win type that holds nothing.
struct WinTypeRow {
    UCHAR Kind;
    bool Scalar;         // the raw value is an integer of the kind's width
    bool DefaultAllowed; // a default item converts to the kind
};

constexpr WinTypeRow kWinTypes[CC_WIN_TYPE_LAST + 1] = {
    {CcElementEmpty, false, false},          // 0
    {CcElementUInt32, true, true},           // 1
    {CcElementUInt8, true, true},            // 2
    {CcElementEmpty, false, false},          // 3
    {CcElementCollection, false, false},     // 4: 12 or 13, by the label's format kind
    {CcElementUInt32, true, true},           // 5
    {CcElementUInt64, true, false},          // 6
    {CcElementInt64, true, true},            // 7
    {CcElementInt64, true, true},            // 8
    {CcElementUInt32, true, true},           // 9
    {CcElementUInt64, true, false},          // 10
    {CcElementSizedBuffer, false, true},     // 11
    {CcElementEmpty, false, false},          // 12
    {CcElementTagCollection, false, true},   // 13
    {CcElementUInt8, true, true},            // 14
    {CcElementUInt32, true, true},           // 15
    {CcElementUInt64, true, true},           // 16
    {CcElementUnicodeString, false, true},   // 17
    {CcElementUInt16, true, true},           // 18
    {CcElementEmpty, false, false},          // 19: floating point, refused
    {CcElementSizedBuffer, false, false},    // 20
    {CcElementInt8, true, true},             // 21
    {CcElementInt16, true, true},            // 22
    {CcElementInt32, true, true},            // 23
};

} // namespace

// ---- Elements ------------------------------------------------------------------

const char *CcElementTypeName(UCHAR kind)
{
    return kind < CcElementKindCount ? kElementTypeNames[kind] : "Unknown";
}

BOOLEAN IsReferenceElement(const CC_ELEMENT *element)
{
    return IsReferenceElementKind(element->Kind) ? TRUE : FALSE;
}

QV_HOT_PATH void AddRefCcElementValue(const CC_ELEMENT *element)
{
    if (!IsReferenceElementKind(element->Kind) || element->Value == 0) {
        return;
    }
    switch (element->Kind) {
    case CcElementSizedBuffer:
        ReferencedSizedBuffer::AddRef(element->Buffer);
        break;
    case CcElementUnicodeString:
        ReferencedUnicodeString::AddRef(element->String);
        break;
    case CcElementTagCollection:
        element->Tags->AddRef();
        break;
    case CcElementCollection:
        element->Collection->AddRef();
        break;
    default:
        element->Interface->AddRef();
        break;
    }
}

QV_HOT_PATH void ReleaseCcElementValue(const CC_ELEMENT *element)
{
    if (!IsReferenceElementKind(element->Kind) || element->Value == 0) {
        return;
    }
    switch (element->Kind) {
    case CcElementSizedBuffer:
        ReferencedSizedBuffer::Release(element->Buffer);
        break;
    case CcElementUnicodeString:
        ReferencedUnicodeString::Release(element->String);
        break;
    case CcElementTagCollection:
        element->Tags->Release();
        break;
    case CcElementCollection:
        element->Collection->Release();
        break;
    default:
        element->Interface->Release();
        break;
    }
}

// ---- Win types -------------------------------------------------------------------

QV_HOT_PATH NTSTATUS CcCheckElementForWinType(USHORT winType, const CC_ELEMENT *element)
{
    if (winType == eWTFLOATING_POINT) {
        return STATUS_NOT_SUPPORTED;
    }
    if (winType > CC_WIN_TYPE_LAST || kWinTypes[winType].Kind == CcElementEmpty) {
        return STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    if (winType == eWTCONTEXT_COLLECTION) {
        return element->Kind == CcElementCollection || element->Kind == CcElementInterface
                   ? STATUS_SUCCESS
                   : STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    const UCHAR kind = kWinTypes[winType].Kind;
    if (element->Kind != kind) {
        return STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    if (IsReferenceElementKind(kind) && element->Value == 0) {
        return STATUS_CC_ELEMENT_TYPE_MISMATCH;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CcWinTypeScalar(USHORT winType, UCHAR *kind, ULONG *width)
{
    if (winType > CC_WIN_TYPE_LAST || !kWinTypes[winType].Scalar) {
        return FALSE;
    }
    *kind = kWinTypes[winType].Kind;
    *width = ElementWidth(*kind);
    return TRUE;
}

// ---- Label element buffer --------------------------------------------------------

namespace {

// Set bits per byte value.
constexpr UCHAR kBitCounts[256] = {
#define QV_B2(n) n, n + 1, n + 1, n + 2
#define QV_B4(n) QV_B2(n), QV_B2(n + 1), QV_B2(n + 1), QV_B2(n + 2)
#define QV_B6(n) QV_B4(n), QV_B4(n + 1), QV_B4(n + 1), QV_B4(n + 2)
    QV_B6(0), QV_B6(1), QV_B6(1), QV_B6(2)
#undef QV_B6
#undef QV_B4
#undef QV_B2
};
static_assert(kBitCounts[255] == 8 && kBitCounts[0x81] == 2);

const UCHAR *BitmapBytes(const CC_LABEL_ELEMENT_BUFFER *buffer)
{
    return reinterpret_cast<const UCHAR *>(buffer->Bitmap.Buffer);
}

// The position of the n-th set bit (n counted from 1), or QV_BITMAP_NOT_FOUND.
ULONG PositionOfSetBit(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG n)
{
    const UCHAR *bytes = BitmapBytes(buffer);
    const ULONG byteCount = buffer->BitmapCapacity / 8;
    ULONG sum = 0;
    for (ULONG i = 0; i < byteCount; ++i) {
        const ULONG bits = kBitCounts[bytes[i]];
        if (sum + bits >= n) {
            UCHAR value = bytes[i];
            for (ULONG bit = 0; bit < 8; ++bit) {
                if ((value & (1u << bit)) != 0 && ++sum == n) {
                    return i * 8 + bit;
                }
            }
        }
        sum += bits;
    }
    return QV_BITMAP_NOT_FOUND;
}

CC_ELEMENT *EntryAt(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG position)
{
    return &buffer->Slots[position / CC_ELEMENTS_PER_BLOCK][position % CC_ELEMENTS_PER_BLOCK];
}

NTSTATUS ExpandPointerSlots(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    const ULONG oldCount = buffer->SlotCount;
    if (oldCount >= 0xFFFFFFFCu) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow for pointer slot.");
        return STATUS_INTEGER_OVERFLOW;
    }
    const ULONG newCount = oldCount == 1 ? 4 : oldCount + 4;
    if (newCount >= (1u << 29)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Element count overflow:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto **slots = static_cast<CC_ELEMENT **>(
        ExAllocatePoolWithTag(PagedPool, size_t{newCount} * sizeof(CC_ELEMENT *), QV_TAG_CC_POINTER_SLOTS));
    if (slots == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate a new element buffer.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(slots, 0, size_t{newCount} * sizeof(CC_ELEMENT *));
    memcpy(slots, buffer->Slots, size_t{oldCount} * sizeof(CC_ELEMENT *));

    if (buffer->BitmapCapacity < newCount * CC_ELEMENTS_PER_BLOCK) {
        const ULONG64 capacity = ULONG64{buffer->BitmapCapacity} + 64;
        if (capacity > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bitmap buffer length overflow:%!STATUS!", STATUS_INTEGER_OVERFLOW);
            ExFreePoolWithTag(slots, QV_TAG_CC_POINTER_SLOTS);
            return STATUS_INTEGER_OVERFLOW;
        }
        auto *bits = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, capacity / 8, QV_TAG_CC_BITMAP));
        if (bits == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate the bitmap buffer.");
            ExFreePoolWithTag(slots, QV_TAG_CC_POINTER_SLOTS);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(bits, 0, capacity / 8);
        memcpy(bits, buffer->Bitmap.Buffer, buffer->BitmapCapacity / 8);
        if (buffer->BitmapCapacity > CC_BITMAP_INLINE_BITS) {
            ExFreePoolWithTag(buffer->BitBuffer, QV_TAG_CC_BITMAP);
        }
        buffer->BitBuffer = bits;
        buffer->BitmapCapacity = static_cast<ULONG>(capacity);
        RtlInitializeBitMap(&buffer->Bitmap, bits, buffer->BitmapCapacity);
    }
    if (oldCount > 1) {
        ExFreePoolWithTag(buffer->Slots, QV_TAG_CC_POINTER_SLOTS);
    }
    buffer->Slots = slots;
    buffer->SlotCount = newCount;
    return STATUS_SUCCESS;
}

// The slot the next block goes into.
NTSTATUS GetNextPointerSlot(CC_LABEL_ELEMENT_BUFFER *buffer, ULONG *slot)
{
    if (buffer->SlotCount == 0) {
        buffer->SlotCount = 1;
        buffer->InlineSlot = nullptr;
        buffer->Slots = &buffer->InlineSlot;
        *slot = 0;
        return STATUS_SUCCESS;
    }
    if (buffer->Slots[buffer->SlotCount - 1] != nullptr) {
        const ULONG oldCount = buffer->SlotCount;
        const NTSTATUS status = ExpandPointerSlots(buffer);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ExpandPointerSlots failed:%!STATUS!", status);
            return status;
        }
        *slot = oldCount;
        return STATUS_SUCCESS;
    }
    ULONG index = 0;
    while (buffer->Slots[index] != nullptr) {
        ++index;
    }
    *slot = index;
    return STATUS_SUCCESS;
}

NTSTATUS AddElementBuffer(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    auto *block = static_cast<CC_ELEMENT *>(
        ExAllocatePoolWithTag(PagedPool, CC_ELEMENTS_PER_BLOCK * sizeof(CC_ELEMENT), QV_TAG_CC_ELEMENT_BLOCK));
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate a new element buffer.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(static_cast<void *>(block), 0, CC_ELEMENTS_PER_BLOCK * sizeof(CC_ELEMENT));
    ULONG slot = 0;
    const NTSTATUS status = GetNextPointerSlot(buffer, &slot);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetNextPointerSlot failed:%!STATUS!", status);
        ExFreePoolWithTag(block, QV_TAG_CC_ELEMENT_BLOCK);
        return status;
    }
    buffer->Slots[slot] = block;
    return STATUS_SUCCESS;
}

} // namespace

ULONG GetElementCount(const CC_LABEL_ELEMENT_BUFFER *buffer) { return buffer->Count; }

USHORT GetLabelAttribute(const CC_LABEL_ELEMENT_BUFFER *buffer)
{
    return buffer->Attribute;
}

BOOLEAN IsElementPositionLive(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG position)
{
    return position < buffer->BitmapCapacity ? RtlTestBit(&buffer->Bitmap, position) : FALSE;
}

QV_HOT_PATH NTSTATUS AddElementStored(CC_LABEL_ELEMENT_BUFFER *buffer, const CC_ELEMENT *element)
{
    const CC_ELEMENT copy = CcMakeElement(element->Kind, element->Value);
    if (buffer->Single) {
        if (RtlTestBit(&buffer->Bitmap, 0)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cardinality violation.");
            return STATUS_CC_LABEL_NOT_POPULATED;
        }
        buffer->SingleValue = copy.Value;
        buffer->SingleKind = copy.Kind;
        RtlSetBit(&buffer->Bitmap, 0);
        buffer->Next = 1;
        buffer->Count = 1;
        return STATUS_SUCCESS;
    }
    const ULONG count = GetElementCount(buffer);
    ULONG position = 0;
    if (count != 0) {
        // Slot growth stops below 2^29 slots, so positions stay below 2^32.
        position = buffer->Next == count ? count : PositionOfSetBit(buffer, count) + 1;
    }
    const ULONG slot = position / CC_ELEMENTS_PER_BLOCK;
    if (slot >= buffer->SlotCount || buffer->Slots[slot] == nullptr) {
        const NTSTATUS status = AddElementBuffer(buffer);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddElementBuffer failed:%!STATUS!", status);
            return status;
        }
    }
    RtlSetBit(&buffer->Bitmap, position);
    *EntryAt(buffer, position) = copy;
    buffer->Next = position + 1;
    ++buffer->Count;
    return STATUS_SUCCESS;
}

NTSTATUS FindElement(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG index, CC_ELEMENT *element, ULONG *position)
{
    const ULONG count = GetElementCount(buffer);
    if (index >= count) {
        return STATUS_CC_ELEMENT_NOT_FOUND;
    }
    if (buffer->Single) {
        *element = CcMakeElement(buffer->SingleKind, buffer->SingleValue);
        *position = 0;
        return STATUS_SUCCESS;
    }
    const ULONG found = buffer->Next == count ? index : PositionOfSetBit(buffer, index + 1);
    if (found == QV_BITMAP_NOT_FOUND) {
        return STATUS_INTERNAL_ERROR;
    }
    *element = *EntryAt(buffer, found);
    *position = found;
    return STATUS_SUCCESS;
}

NTSTATUS GetElement(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG index, CC_ELEMENT *element)
{
    ULONG position = 0;
    const NTSTATUS status = FindElement(buffer, index, element, &position);
    if (!NT_SUCCESS(status) && status != STATUS_CC_ELEMENT_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FindElement failed:%!STATUS!", status);
    }
    return status;
}

void RemoveAllElements(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    const ULONG count = GetElementCount(buffer);
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        ULONG position = 0;
        const NTSTATUS status = FindElement(buffer, 0, &element, &position);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_CC_ELEMENT_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "FindElement failed:%!STATUS!", status);
            }
            continue;
        }
        RtlClearBit(&buffer->Bitmap, position);
        --buffer->Count;
    }
    if (buffer->Count == 0) {
        buffer->Next = 0;
    }
}

QV_HOT_PATH void FreeElementBuffer(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    FreeElementStorage(buffer);
    InitializeElementBuffer(buffer, buffer->Single, buffer->Attribute);
}

QV_HOT_PATH void FreeElementStorage(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    if (!buffer->Single && buffer->SlotCount != 0) {
        for (ULONG i = 0; i < buffer->SlotCount; ++i) {
            if (buffer->Slots[i] != nullptr) {
                ExFreePoolWithTag(buffer->Slots[i], QV_TAG_CC_ELEMENT_BLOCK);
            }
        }
        if (buffer->SlotCount > 1) {
            ExFreePoolWithTag(buffer->Slots, QV_TAG_CC_POINTER_SLOTS);
        }
    }
    if (buffer->BitmapCapacity > CC_BITMAP_INLINE_BITS) {
        ExFreePoolWithTag(buffer->BitBuffer, QV_TAG_CC_BITMAP);
    }
}

// ---- Fulfilment records ---------------------------------------------------------

namespace {

template <typename T>
T ReadUnaligned(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

void DestroyLabelDefaults(CcLabelFulfillment *label)
{
    if (label->Defaults != nullptr) {
        for (USHORT i = 0; i < label->DefaultCount; ++i) {
            ReleaseCcElementValue(&label->Defaults[i]);
        }
        ExFreePoolWithTag(label->Defaults, QV_TAG_CC_DEFAULTS);
        label->Defaults = nullptr;
    }
}

NTSTATUS InitializeDefaultFulfillment(CcLabelFulfillment *label, const CcLabelFulfillmentConfig &config,
                                      const CcInterfaceLabelConfig &interfaceLabel)
{
    const USHORT count = config.DefaultCount;
    if (interfaceLabel.Kind != CcInterfaceLabelValue) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Default fulfillment value specified for label type: %d",
                 static_cast<int>(interfaceLabel.Kind));
        return STATUS_CC_INVALID_LABEL_TYPE;
    }
    if (config.Defaults == nullptr) {
        // A count without its array: refused rather than read through null.
        QV_TRACE(TRACE_LEVEL_ERROR, "Default fulfillment values missing (count %d)", static_cast<int>(count));
        return STATUS_BAD_CONFIGURATION;
    }
    auto *defaults = static_cast<CC_ELEMENT *>(
        ExAllocatePoolWithTag(PagedPool, size_t{count} * sizeof(CC_ELEMENT), QV_TAG_CC_DEFAULTS));
    if (defaults == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC fulfilmment default value.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < count; ++i) {
        defaults[i] = CC_ELEMENT{};
    }
    label->Defaults = defaults;
    label->DefaultCount = count;
    label->DefaultWinType = interfaceLabel.WinType;
    const auto *item = static_cast<const UCHAR *>(config.Defaults);
    for (USHORT i = 0; i < count; ++i) {
        ULONG itemSize = 0;
        const NTSTATUS status = ConvertDefaultValueToCcElement(interfaceLabel.WinType, item, &defaults[i], &itemSize);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ConvertDefaultValueToCcElement Wintype: %d failed:%!STATUS!",
                     static_cast<int>(interfaceLabel.WinType), status);
            return status;
        }
        item += itemSize;
    }
    return STATUS_SUCCESS;
}

NTSTATUS InitializePaths(CcFulfillment *fulfillment, const CcFormatFulfillmentConfig *config,
                         const CcInterfaceLabelConfig *interfaceLabels)
{
    for (USHORT i = 0; i < fulfillment->LabelCount; ++i) {
        const CcLabelFulfillmentConfig labelConfig = config->Labels[i];
        const CcInterfaceLabelConfig interfaceLabel = interfaceLabels[i];
        CcLabelFulfillment *label = &fulfillment->Labels[i];
        const USHORT length = labelConfig.PathLength;
        if (length > 0) {
            if (labelConfig.Path == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CC fulfillment path missing (length %d)", static_cast<int>(length));
                return STATUS_BAD_CONFIGURATION;
            }
            auto *path = static_cast<USHORT *>(
                ExAllocatePoolWithTag(PagedPool, size_t{length} * sizeof(USHORT), QV_TAG_CC_FULFILLMENT_PATH));
            if (path == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC fulfillment path lookup buffer.");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(path, labelConfig.Path, size_t{length} * sizeof(USHORT));
            label->Path = path;
            label->PathLength = length;
        }
        if (labelConfig.DefaultCount > 0) {
            const NTSTATUS status = InitializeDefaultFulfillment(label, labelConfig, interfaceLabel);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InitializeDefaultFulfillment failed.");
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ConvertDefaultValueToCcElement(USHORT winType, const UCHAR *item, CC_ELEMENT *element, ULONG *itemSize)
{
    *itemSize = 0;
    UCHAR kind = 0;
    ULONG width = 0;
    if (winType == eWTFLOATING_POINT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The kernel-safe CC library does not support floating point");
        return STATUS_NOT_SUPPORTED;
    }
    if (winType > CC_WIN_TYPE_LAST || !kWinTypes[winType].DefaultAllowed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported default fulfillment for WinType: %d", static_cast<int>(winType));
        return STATUS_INVALID_PARAMETER;
    }
    if (CcWinTypeScalar(winType, &kind, &width)) {
        ULONG64 value = 0;
        memcpy(&value, item, width);
        *element = CcMakeElement(kind, value);
        *itemSize = width;
        return STATUS_SUCCESS;
    }
    switch (winType) {
    case eWTBINARY: {
        const auto size = ReadUnaligned<ULONG>(item);
        const auto *data = ReadUnaligned<const UCHAR *>(item + sizeof(ULONG));
        if (data == nullptr && size != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReferencedSizedBuffer: %!STATUS!", STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        SIZED_BUFFER source{size, const_cast<UCHAR *>(data)};
        ReferencedSizedBuffer *block = nullptr;
        const NTSTATUS status = ReferencedSizedBuffer::CreateVariant(&source, PagedPool, QV_TAG_CC_DEFAULT_VALUE, &block);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReferencedSizedBuffer: %!STATUS!", status);
            return status;
        }
        *element = CcMakePointerElement(CcElementSizedBuffer, block);
        *itemSize = sizeof(CcDefaultSizedBuffer);
        return STATUS_SUCCESS;
    }
    case eWTUNICODE_STRING: {
        const auto length = ReadUnaligned<USHORT>(item);
        const auto *text = ReadUnaligned<const WCHAR *>(item + sizeof(USHORT));
        if (text == nullptr && length != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create ReferencedUnicodeString: %!STATUS!", STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        UNICODE_STRING source{length, length, const_cast<WCHAR *>(text)};
        ReferencedUnicodeString *block = nullptr;
        const NTSTATUS status =
            ReferencedUnicodeString::CreateVariant(&source, PagedPool, QV_TAG_CC_DEFAULT_VALUE, &block);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create ReferencedUnicodeString: %!STATUS!", status);
            return status;
        }
        *element = CcMakePointerElement(CcElementUnicodeString, block);
        *itemSize = sizeof(CcDefaultUnicodeString);
        return STATUS_SUCCESS;
    }
    default: { // eWTTAG_COLLECTION
        const auto count = ReadUnaligned<USHORT>(item);
        const auto *entries = ReadUnaligned<const void *>(item + sizeof(USHORT));
        ITagCollection *tags = nullptr;
        const NTSTATUS status = CcCreateTagCollectionFromEntries(count, entries, &tags);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *element = CcMakePointerElement(CcElementTagCollection, tags);
        *itemSize = sizeof(CcDefaultTagList);
        return STATUS_SUCCESS;
    }
    }
}

NTSTATUS CreateCcFulfillment(const CcFormatFulfillmentConfig *config, const CcInterfaceLabelConfig *interfaceLabels,
                             USHORT labelCount, CcFulfillment **fulfillment)
{
    *fulfillment = nullptr;
    auto *created = new (QvPaged, QV_TAG_CC_FULFILLMENT) CcFulfillment{};
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC fulfillment instance.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (labelCount != 0) {
        if (config->Labels == nullptr || interfaceLabels == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC fulfillment (format:%I64x) has no label records.", config->FormatId);
            status = STATUS_BAD_CONFIGURATION;
        } else {
            created->Labels = static_cast<CcLabelFulfillment *>(ExAllocatePoolWithTag(
                PagedPool, size_t{labelCount} * sizeof(CcLabelFulfillment), QV_TAG_CC_FULFILLMENT_LABELS));
            if (created->Labels == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate CC fulfillment path lookup buffer.");
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                memset(static_cast<void *>(created->Labels), 0, size_t{labelCount} * sizeof(CcLabelFulfillment));
            }
        }
    }
    if (NT_SUCCESS(status)) {
        created->LabelCount = labelCount;
        created->FormatId = config->FormatId;
        status = InitializePaths(created, config, interfaceLabels);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CC fulfillment InitializePaths failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        DestroyCcFulfillment(created);
        QV_TRACE(TRACE_LEVEL_ERROR, "CC fulfillment Initialize failed:%!STATUS!", status);
        return status;
    }
    *fulfillment = created;
    return STATUS_SUCCESS;
}

void DestroyCcFulfillment(CcFulfillment *fulfillment)
{
    if (fulfillment == nullptr) {
        return;
    }
    if (fulfillment->Labels != nullptr) {
        for (USHORT i = 0; i < fulfillment->LabelCount; ++i) {
            CcLabelFulfillment *label = &fulfillment->Labels[i];
            DestroyLabelDefaults(label);
            if (label->Path != nullptr) {
                ExFreePoolWithTag(label->Path, QV_TAG_CC_FULFILLMENT_PATH);
            }
        }
        ExFreePoolWithTag(fulfillment->Labels, QV_TAG_CC_FULFILLMENT_LABELS);
    }
    fulfillment->~CcFulfillment();
    ExFreePoolWithTag(fulfillment, QV_TAG_CC_FULFILLMENT);
}

// Tag sets come with the tag library; until this build carries it, a tag
// default cannot be converted and the fulfilment holding it fails.
NTSTATUS CcCreateTagCollectionFromEntries(USHORT count, const void *entries, ITagCollection **collection)
{
    *collection = nullptr;
    IObject *object = nullptr;
    NTSTATUS status = CreateTagSetInstance(nullptr, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    void *view = nullptr;
    status = object->QueryInterface(IID_ITagSet, &view);
    object->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tag set without ITagSet: %!STATUS!", status);
        return status;
    }
    auto *set = static_cast<ITagSet *>(view);
    TypedValueList list{};
    list.Count = count;
    list.Entries = static_cast<const TypedValue *>(entries);
    status = set->PopulateByValueList(&list);
    if (NT_SUCCESS(status)) {
        // The set goes away at once, so its tags need no copy.
        status = set->ProduceTagCollection(true, collection);
    }
    set->Release();
    return status;
}
