#pragma once
// Element storage of the context-collection library and the win-type rules.
//
// A label element buffer keeps the elements of one label. A single label
// (cardinality below 2) keeps its one element inline and never allocates.
// Any other label keeps its elements in blocks of eight, found through a
// slot array that grows by four slots (32 positions) at a time, with an
// occupancy bitmap over the positions: element i is the one at the (i+1)-th
// set bit. Positions freed in the middle are not reused; the next element
// always goes after the last live one, and an emptied buffer starts again at
// position 0.
//
// Run-time fulfilment records are built from their configuration records
// here too: paths are copied and default values converted into elements by
// the interface label's win type.

#include <cstring>

#include "core/cc_model.h"
#include "runtime/tables/bitmap.h"

// ---- Win types ---------------------------------------------------------------

// Whether an element may be stored in a label of the win type:
// STATUS_CC_ELEMENT_TYPE_MISMATCH, or STATUS_NOT_SUPPORTED for the
// floating-point win type. Win type 4 accepts kinds 12 and 13 (the label's
// format kind narrows that further); the object-valued kinds must be non-null.
NTSTATUS CcCheckElementForWinType(USHORT winType, const CC_ELEMENT *element);

// The element kind and raw width (bytes) of a win type whose raw value is an
// integer; FALSE for every other win type.
BOOLEAN CcWinTypeScalar(USHORT winType, UCHAR *kind, ULONG *width);

// ---- Label element buffer ------------------------------------------------------

inline constexpr ULONG CC_ELEMENTS_PER_BLOCK = 8;
inline constexpr ULONG CC_BITMAP_INLINE_BITS = 64;

struct CC_LABEL_ELEMENT_BUFFER {
    RTL_BITMAP Bitmap;
    ULONG BitmapCapacity; // bits
    union {
        ULONG64 InlineBits; // while the capacity is 64
        PULONG BitBuffer;   // once grown (QV_TAG_CC_BITMAP)
    };
    ULONG SlotCount;
    CC_ELEMENT *InlineSlot; // the slot array while SlotCount is 1
    union {
        CC_ELEMENT **Slots;  // &InlineSlot, or an array of SlotCount (QV_TAG_CC_POINTER_SLOTS)
        ULONG64 SingleValue; // single buffers: the element's value
    };
    UCHAR SingleKind;
    USHORT Attribute;
    BOOLEAN Single;
    // One past the last element's position, kept by AddElement. While it
    // equals the element count there is no hole, so an index is its
    // position and no bits need walking.
    ULONG Next;
    // Live elements (the set bits), kept by AddElement and RemoveAllElements
    // so that indexed reads count no bits.
    ULONG Count;
};

// Inline: a collection initializes one buffer per label of its format.
inline void InitializeElementBuffer(CC_LABEL_ELEMENT_BUFFER *buffer, BOOLEAN single, USHORT attribute)
{
    std::memset(static_cast<void *>(buffer), 0, sizeof(*buffer));
    buffer->BitmapCapacity = CC_BITMAP_INLINE_BITS;
    buffer->Bitmap.SizeOfBitMap = CC_BITMAP_INLINE_BITS;
    buffer->Bitmap.Buffer = reinterpret_cast<PULONG>(&buffer->InlineBits);
    buffer->Attribute = attribute;
    buffer->Single = single;
}
// AddElement's every case but a single buffer's first element.
NTSTATUS AddElementStored(CC_LABEL_ELEMENT_BUFFER *buffer, const CC_ELEMENT *element);
// Stores a copy; the caller handles references. A second element for a
// single buffer: "Cardinality violation." and STATUS_CC_LABEL_NOT_POPULATED.
// A single buffer's first element, the common case, is stored inline.
inline NTSTATUS AddElement(CC_LABEL_ELEMENT_BUFFER *buffer, const CC_ELEMENT *element)
{
    if (buffer->Single && buffer->Bitmap.SizeOfBitMap != 0 && (buffer->Bitmap.Buffer[0] & 1u) == 0) {
        const CC_ELEMENT copy = CcMakeElement(element->Kind, element->Value);
        buffer->SingleValue = copy.Value;
        buffer->SingleKind = copy.Kind;
        buffer->Bitmap.Buffer[0] |= 1u;
        buffer->Next = 1;
        buffer->Count = 1;
        return STATUS_SUCCESS;
    }
    return AddElementStored(buffer, element);
}
// STATUS_CC_ELEMENT_NOT_FOUND when index is not below the count.
NTSTATUS FindElement(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG index, CC_ELEMENT *element, ULONG *position);
// FindElement, tracing failures other than not-found.
NTSTATUS GetElement(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG index, CC_ELEMENT *element);
// Clears every element's bit; the owner has released their values first.
void RemoveAllElements(CC_LABEL_ELEMENT_BUFFER *buffer);
ULONG GetElementCount(const CC_LABEL_ELEMENT_BUFFER *buffer);
USHORT GetLabelAttribute(const CC_LABEL_ELEMENT_BUFFER *buffer);
// Frees blocks, slot array and bit buffer; element values are the owner's
// to release first.
void FreeElementBuffer(CC_LABEL_ELEMENT_BUFFER *buffer);
// FreeElementBuffer for a buffer that goes with its owner: it is not made
// ready for use again.
void FreeElementStorage(CC_LABEL_ELEMENT_BUFFER *buffer);
// Gives an empty buffer that is not single and holds no block yet its first
// block (CC_ELEMENTS_PER_BLOCK elements) from storage its owner keeps; the
// owner clears Slots[0] again before FreeElementStorage.
inline void LendFirstElementBlock(CC_LABEL_ELEMENT_BUFFER *buffer, CC_ELEMENT *block)
{
    std::memset(static_cast<void *>(block), 0, CC_ELEMENTS_PER_BLOCK * sizeof(CC_ELEMENT));
    buffer->SlotCount = 1;
    buffer->InlineSlot = block;
    buffer->Slots = &buffer->InlineSlot;
}
// Element index of a buffer that is not single and has no hole (Next equals
// the count), index below the count: index is its position.
inline const CC_ELEMENT *DenseElementAt(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG index)
{
    return &buffer->Slots[index / CC_ELEMENTS_PER_BLOCK][index % CC_ELEMENTS_PER_BLOCK];
}

// Whether position p (not index) holds a live element; for tests of the
// growth rules.
BOOLEAN IsElementPositionLive(const CC_LABEL_ELEMENT_BUFFER *buffer, ULONG position);

// ---- Fulfilment records ----------------------------------------------------------

// Builds the fulfilment of one format for an interface of labelCount labels;
// the config has one label record per interface label. The out value stays
// null on failure.
NTSTATUS CreateCcFulfillment(const CcFormatFulfillmentConfig *config, const CcInterfaceLabelConfig *interfaceLabels,
                             USHORT labelCount, CcFulfillment **fulfillment);
// Releases the defaults' references and frees everything.
void DestroyCcFulfillment(CcFulfillment *fulfillment);

// Converts one default item (at item) of a win type into an element that owns
// its reference; *itemSize receives the item's packed size.
NTSTATUS ConvertDefaultValueToCcElement(USHORT winType, const UCHAR *item, CC_ELEMENT *element, ULONG *itemSize);

// The tag collection of a new tag set filled from tag entries in the form the
// tag set's add-tags operation takes ({u16 type, u16 size, pointer} each);
// out: the collection with one reference.
NTSTATUS CcCreateTagCollectionFromEntries(USHORT count, const void *entries, ITagCollection **collection);
