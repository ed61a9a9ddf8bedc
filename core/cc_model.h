#pragma once
// The context-collection model: identifiers, the packed definition records of
// formats, interfaces and fulfilments, label cardinalities and kinds, win
// types, the element value CC_ELEMENT with its reference rules, and the
// run-time fulfilment records. The library has no floating-point values.

#include <bit>
#include <cstddef>
#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/referenced.h"
#include "runtime/base/types.h"

struct ComponentContext;
class IObject;
class ITagCollection;
class IContextCollection;
class IContextInterface;

// ---- Class and interface ids -------------------------------------------------

inline constexpr ULONG CLID_ContextCollectionFormatFactory = 0x448;
inline constexpr ULONG CLID_CcPopulateCollection = 0x44B; // 1099
inline constexpr ULONG CLID_CcPopulateInterface = 0x487;  // 1159
inline constexpr ULONG CLID_EventFormatRegistrar = 0x400044C;

inline constexpr ULONG IID_IContextCollectionFormatFactory = 37000;
inline constexpr ULONG IID_IContextCollectionFormat = 37100;
inline constexpr ULONG IID_IContextCollection = 37200;
inline constexpr ULONG IID_IPopulateCollection = 37300;
inline constexpr ULONG IID_IContextInterface = 50100;
inline constexpr ULONG IID_IPopulateInterface = 50101;
inline constexpr ULONG IID_ICcInterface = 50102;

// ---- Identifiers ---------------------------------------------------------------

// Format and interface ids are 64-bit and never 0. An event format carries
// 0x80 in its top byte, zero bits below it and the event id in its low half.
inline constexpr ULONG64 CC_EVENT_FORMAT_TOP_BYTE = 0x80;

constexpr ULONG64 CcEventFormatId(ULONG eventId)
{
    return (CC_EVENT_FORMAT_TOP_BYTE << 56) | eventId;
}

// The top byte alone decides; the bits between are not looked at.
constexpr bool CcIsEventFormatId(ULONG64 formatId)
{
    return (formatId >> 56) == CC_EVENT_FORMAT_TOP_BYTE;
}

// Fulfilled by every format without a fulfilment record.
inline constexpr ULONG64 CC_INTERFACE_ID_ANY_FORMAT = 42;

// ---- Labels --------------------------------------------------------------------

// CcLabelConfig::Flags: bits 0-1 the cardinality, bit 2 the label attribute
// (the label is never serialized); other bits are not read.
inline constexpr USHORT CC_LABEL_FLAG_CARDINALITY = 0x0003;
inline constexpr USHORT CC_LABEL_FLAG_ATTRIBUTE = 0x0004;

enum LabelCardinality : USHORT {
    CcCardinalityExactlyOne = 0,
    CcCardinalityZeroOrOne = 1,
    CcCardinalityOneOrMore = 2,
    CcCardinalityZeroOrMore = 3,
};

// A single label holds at most one element.
constexpr bool CcIsSingleCardinality(USHORT cardinality)
{
    return cardinality < CcCardinalityOneOrMore;
}

// Must hold an element when the collection is completed.
constexpr bool CcIsRequiredCardinality(USHORT cardinality)
{
    return cardinality == CcCardinalityExactlyOne || cardinality == CcCardinalityOneOrMore;
}

// What a format label holds (CcLabelConfig::FormatKind).
enum LabelFormatKind : USHORT {
    CcLabelFormatPlain = 0,      // the 16-bit format value is carried, not interpreted
    CcLabelFormatCollection = 1, // nested collections of the format id in the value
    CcLabelFormatInterface = 2,  // views of the interface id in the value
};

// What an interface label holds (CcInterfaceLabelConfig::Kind); 1 is refused.
enum CcInterfaceLabelKind : USHORT {
    CcInterfaceLabelValue = 0,
    CcInterfaceLabelInterface = 2,
};

// Out value of IContextCollectionFormat::GetLabelFormat.
struct CC_LABEL_FORMAT {
    ULONG64 Value;
    USHORT Kind; // LabelFormatKind
};

// ---- Win types ---------------------------------------------------------------
//
// A label's win type decides the element kind it holds, how a raw value is
// turned into an element and whether a default may be given (cc_win_types.h
// has the table). Codes above 23 are unknown.

inline constexpr USHORT eWTCONTEXT_COLLECTION = 4;
inline constexpr USHORT eWTBINARY = 11;            // ReferencedSizedBuffer, defaults allowed
inline constexpr USHORT eWTTAG_COLLECTION = 13;
inline constexpr USHORT eWTUNICODE_STRING = 17;
inline constexpr USHORT eWTFLOATING_POINT = 19;    // refused everywhere
inline constexpr USHORT eWTBINARY_NO_DEFAULT = 20; // ReferencedSizedBuffer, no defaults
inline constexpr USHORT CC_WIN_TYPE_LAST = 23;

// ---- Elements ----------------------------------------------------------------

enum CcElementKind : UCHAR {
    CcElementEmpty = 0,
    CcElementUInt8 = 1,
    CcElementInt8 = 2,
    CcElementUInt16 = 3,
    CcElementInt16 = 4,
    CcElementUInt32 = 5,
    CcElementInt32 = 6,
    CcElementUInt64 = 7,
    CcElementInt64 = 8,
    CcElementSizedBuffer = 9,     // ReferencedSizedBuffer *
    CcElementUnicodeString = 10,  // ReferencedUnicodeString *
    CcElementTagCollection = 11,  // ITagCollection *
    CcElementCollection = 12,     // IContextCollection *
    CcElementInterface = 13,      // IContextInterface *
    CcElementKindCount = 14,
};

// One element: 8 bytes of value and the kind. Smaller values sit in the low
// bytes and the rest is 0 when the library builds the element. Kinds 9-13
// own one counted reference to what they point at.
struct CC_ELEMENT {
    union {
        ULONG64 Value;
        UCHAR UInt8;
        CHAR Int8;
        USHORT UInt16;
        SHORT Int16;
        ULONG UInt32;
        LONG Int32;
        ULONG64 UInt64;
        LONG64 Int64;
        ReferencedSizedBuffer *Buffer;
        ReferencedUnicodeString *String;
        ITagCollection *Tags;
        IContextCollection *Collection;
        IContextInterface *Interface;
    };
    UCHAR Kind; // CcElementKind
};
static_assert(sizeof(CC_ELEMENT) == 16);

// An element of a kind with the value's low bits (the rest cleared). Inline:
// every append and read of an element makes one.
inline CC_ELEMENT CcMakeElement(UCHAR kind, ULONG64 value)
{
    ULONG64 bits;
    switch (kind) {
    case CcElementEmpty:
        bits = 0;
        break;
    case CcElementUInt8:
    case CcElementInt8:
        bits = value & 0xFFu;
        break;
    case CcElementUInt16:
    case CcElementInt16:
        bits = value & 0xFFFFu;
        break;
    case CcElementUInt32:
    case CcElementInt32:
        bits = value & 0xFFFFFFFFu;
        break;
    default: // kinds 7 and above use all 8 bytes
        bits = value;
        break;
    }
    // The kind and its zero padding go in as one 8-byte word: zero-filling
    // the element first and then storing the kind byte made compilers
    // reload the padding through memory, a store-forwarding stall on every
    // element made.
    CC_ELEMENT element;
    element.Value = bits;
    const ULONG64 kindWord = kind;
    static_assert(offsetof(CC_ELEMENT, Kind) + sizeof(kindWord) == sizeof(CC_ELEMENT));
    static_assert(std::endian::native == std::endian::little, "the kind is the word's low byte");
    memcpy(reinterpret_cast<UCHAR *>(&element) + offsetof(CC_ELEMENT, Kind), &kindWord, sizeof(kindWord));
    return element;
}
inline CC_ELEMENT CcMakePointerElement(UCHAR kind, const void *pointer)
{
    return CcMakeElement(kind, reinterpret_cast<ULONG64>(pointer));
}

// "CC_ELEMENT<uint32_t>" and the like; "Unknown" for kinds 14 and above.
const char *CcElementTypeName(UCHAR kind);

// Kinds 9 to 13.
constexpr bool IsReferenceElementKind(UCHAR kind)
{
    return kind >= CcElementSizedBuffer && kind <= CcElementInterface;
}
BOOLEAN IsReferenceElement(const CC_ELEMENT *element);
// Take or give back the reference a reference element owns; nothing for a
// null pointer or another kind. A collection takes its own reference when it
// stores an element; whoever hands an element in keeps theirs.
void AddRefCcElementValue(const CC_ELEMENT *element);
void ReleaseCcElementValue(const CC_ELEMENT *element);

// ---- Definition records --------------------------------------------------------
//
// They arrive in memory (a fixed-up configuration blob, or built by the event
// format registrar) with their pointers pointing at the arrays they describe.
// Packed, little-endian; arrays behind the pointers may be unaligned, so
// their items are copied out, never read through an aligned pointer.

#pragma pack(push, 1)
struct CcLabelConfig {
    USHORT Flags;
    USHORT WinType;
    USHORT FieldId;       // event formats: the event field id
    ULONG64 FormatValue;  // kind 0: low 16 bits; kind 1: format id; kind 2: interface id
    USHORT FormatKind;    // LabelFormatKind
};

struct CcFormatConfig {
    ULONG64 FormatId;
    USHORT LabelCount; // at least 1
    const CcLabelConfig *Labels;
};

struct CcInterfaceLabelConfig {
    USHORT Kind; // CcInterfaceLabelKind
    USHORT WinType;
    ULONG64 InterfaceId; // kind 2: the nested interface
};

struct CcInterfaceConfig {
    ULONG64 InterfaceId;
    USHORT LabelCount; // may be 0
    const CcInterfaceLabelConfig *Labels;
};

// How one interface label is fulfilled: a path of label indices (length 0:
// no source) and default values typed by the interface label's win type.
struct CcLabelFulfillmentConfig {
    USHORT PathLength;
    const USHORT *Path;
    USHORT DefaultCount;
    const void *Defaults;
};

// How one format fulfils the interface: one label record per interface label.
struct CcFormatFulfillmentConfig {
    ULONG64 FormatId;
    UCHAR Reserved[8];
    const CcLabelFulfillmentConfig *Labels;
};

struct CcInterfaceFulfillmentConfig {
    ULONG64 InterfaceId;
    ULONG FormatCount;
    const CcFormatFulfillmentConfig *Formats;
};

// The format factory's configuration.
struct CcFactoryConfig {
    ULONG Reserved;
    ULONG FormatCount;
    const CcFormatConfig *Formats;
    ULONG InterfaceCount;
    const CcInterfaceConfig *Interfaces;
    ULONG FulfillmentCount;
    const CcInterfaceFulfillmentConfig *Fulfillments;
};

// Default items of the object-valued win types.
struct CcDefaultSizedBuffer {  // win type 11
    ULONG Size;
    const UCHAR *Data;
};
struct CcDefaultUnicodeString { // win type 17; Length in bytes
    USHORT Length;
    const WCHAR *Buffer;
};
struct CcDefaultTagList {       // win type 13: entries as the tag set's add-tags operation takes them
    USHORT Count;
    const void *Entries;
};
#pragma pack(pop)

static_assert(sizeof(CcLabelConfig) == 16);
static_assert(sizeof(CcFormatConfig) == 18);
static_assert(sizeof(CcInterfaceLabelConfig) == 12);
static_assert(sizeof(CcInterfaceConfig) == 18);
static_assert(sizeof(CcLabelFulfillmentConfig) == 20);
static_assert(sizeof(CcFormatFulfillmentConfig) == 24);
static_assert(sizeof(CcInterfaceFulfillmentConfig) == 20);
static_assert(sizeof(CcFactoryConfig) == 40);
static_assert(sizeof(CcDefaultSizedBuffer) == 12);
static_assert(sizeof(CcDefaultUnicodeString) == 10);
static_assert(sizeof(CcDefaultTagList) == 10);

// ---- Run-time fulfilment records -------------------------------------------------

// One interface label's source in one format. Owned by the CcInterface.
struct CcLabelFulfillment {
    USHORT PathLength;
    USHORT DefaultCount;
    USHORT DefaultWinType; // the interface label's win type
    USHORT *Path;          // null when PathLength is 0
    CC_ELEMENT *Defaults;  // null when DefaultCount is 0; each owns its reference
};

struct CcFulfillment {
    ULONG64 FormatId;
    USHORT LabelCount;         // the interface's label count
    CcLabelFulfillment *Labels; // LabelCount records
};

// ---- Pool tags ---------------------------------------------------------------------

enum : ULONG {
    QV_TAG_CC_FORMAT_LABELS = 377,      // "cC01"
    QV_TAG_CC_FORMAT_NODE = 378,        // "cC02"
    QV_TAG_CC_ELEMENT_BLOCK = 379,      // "cC03"
    QV_TAG_CC_POINTER_SLOTS = 380,      // "cC04"
    QV_TAG_CC_BITMAP = 381,             // "cC05"
    QV_TAG_CC_LABEL_BUFFERS = 382,      // "cC06"
    QV_TAG_CC_EVENT_LABELS = 387,       // "cC11"
    QV_TAG_CC_BUFFER_VALUE = 388,       // "cC12"
    QV_TAG_CC_STRING_VALUE = 389,       // "cC13"
    QV_TAG_CC_INTERFACE_LABELS = 393,   // "cC17"
    QV_TAG_CC_INTERFACE_NODE = 394,     // "cC18"
    QV_TAG_CC_FULFILLMENT_LABELS = 395, // "cC19"
    QV_TAG_CC_FULFILLMENT_NODE = 396,   // "cC20"
    QV_TAG_CC_FULFILLMENT_PATH = 397,   // "cC21"
    QV_TAG_CC_TRAVERSAL_LEVELS = 398,   // "cC22"
    QV_TAG_CC_FORMAT_FACTORY = 399,     // "cC23"
    QV_TAG_CC_FORMAT = 400,             // "cC24"
    QV_TAG_CC_INTERFACE = 401,          // "cC25"
    QV_TAG_CC_FULFILLMENT = 402,        // "cC26"
    QV_TAG_CC_DEFAULTS = 403,           // "cC27"
    QV_TAG_CC_DEFAULT_VALUE = 404,      // referenced buffers and strings of defaults
};
