#pragma once
// Bounding: the verdict records that callers of the bounding manager and the
// bounding methods share, the manager's and the methods' interfaces, and the
// one table from a value's onto type to its storage class. Other subsystems
// include this header only.

#include "core/object.h"
#include "core/sm_query.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IEventBus;
class IEvent;
class IContextCollection;

inline constexpr ULONG CLID_BoundingManager = 0x45B;
inline constexpr ULONG CLID_BoundingActor = 0x4000458;
inline constexpr ULONG CLID_EventOriginEnhancer = 0x80003FC;
inline constexpr ULONG CLID_MaxCountBounding = 0x10000001;
inline constexpr ULONG CLID_RateLimitBounding = 0x10000002;
inline constexpr ULONG CLID_RateLimitWithDeduplicationBounding = 0x10000003;

inline constexpr ULONG IID_IBoundingManager = 35000;
inline constexpr ULONG IID_IBoundingMethod = 35200;

// The situational model's query interface, as the manager accepts it:
// CLID_SituationalModel with IID_ISituationalModel (core/sm_query.h).

// Decision kinds the engine itself uses.
inline constexpr LONG BOUNDING_KIND_NOT_COVERED = 1;
inline constexpr LONG BOUNDING_KIND_EVALUATING = 2;

// Origin flags keep bits 0-4 and 7-34.
inline constexpr ULONG64 BOUNDING_ORIGIN_FLAG_MASK = 0x7FFFFFF9Full;

// The verdict a caller passes in and gets back.
struct BoundingDecision {
    LONG Kind;
    USHORT Priority;
    ULONG64 Limit;
    ULONG64 ResetInterval;
    ULONG64 OriginFlags;
    LONG KeepOrigin;
    LONG Bounded;
};

// Element selectors, numbered by the bounding configurations: bits 14-15 of
// an id name a configuration slot, bits 0-13 an entry of that slot's id
// list, which must be a context-collection path (a CcSelector, or a
// CcLabelSelection without path flags) whose onto type is the value's type.
inline constexpr USHORT BM_ELEMENT_SELECTOR_SLOT_SHIFT = 14;
inline constexpr USHORT BM_ELEMENT_SELECTOR_INDEX_MASK = 0x3FFF;

// The element an element selector found. Value is a reference for element
// kinds 9-12, held by the searched collection, not by the caller.
struct BoundingSelectedElement {
    ULONG64 Value;
    UCHAR Kind;      // the context-collection element kind
    UCHAR WinType;   // the storage class of OntoType (0xFF: none)
    USHORT OntoType; // the selector's
};

// What the manager hands to the engine and the engine to a method.
struct BoundingRequest {
    IEventBus *Bus;
    IEvent *Event;
    ULONG SelectorClass;
    ULONG EventId;
    UCHAR SelectorFlag;
    UCHAR CountFlag;           // a method counts the event only when this is 1
    BoundingDecision Decision; // the running decision, kind 2 at the start
};

class IBoundingManager : public virtual IObject {
public:
    virtual NTSTATUS GetBoundingDecision(IEventBus *bus, IEvent *event, ULONG selectorClass, UCHAR selectorFlag,
                                         UCHAR countFlag, BoundingDecision *decision) = 0;
    virtual NTSTATUS GetMethodMemoryUsage(PCUNICODE_STRING name, ULONG64 *usage) = 0;
    virtual NTSTATUS SetSituationalModel(ULONG classId, ULONG interfaceId, IObject *model) = 0;
    // The element that element selector `selectorId` picks in collection,
    // on the current engine (the situational model's element entries).
    virtual NTSTATUS SelectElement(USHORT selectorId, IContextCollection *collection, ComponentContext *context,
                                   BoundingSelectedElement *element) = 0;

protected:
    ~IBoundingManager() = default;
};

struct BmMethod;
struct BmTypedArg;

class IBoundingMethod : public virtual IObject {
public:
    // idList: the configuration's id lists, idCount of them.
    virtual NTSTATUS SetMethodConfig(IEventBus *bus, const BmMethod *method, ULONG idCount,
                                     const BmTypedArg *idList) = 0;
    virtual NTSTATUS GetBoundingDecision(BoundingRequest *request, BoundingDecision *decision) = 0;
    virtual void NotifyFinalDecision(const BoundingRequest *request, const BoundingDecision *decision) = 0;
    virtual NTSTATUS GetMemoryUsage(ULONG64 *bytes) = 0;

protected:
    ~IBoundingMethod() = default;
};

// ---- Value types -------------------------------------------------------------

// Flags of a 16-bit onto type beside the type number in bits 0-8.
inline constexpr USHORT ONTO_FLAG_COLLECTION = 0x0800;
inline constexpr USHORT ONTO_FLAG_UTF16 = 0x2000;
inline constexpr USHORT ONTO_FLAG_BUFFER = 0x4000;
inline constexpr USHORT ONTO_TYPE_COUNT = 89;

// Storage classes.
enum : UCHAR {
    BM_WT_NONE = 0,
    BM_WT_32A = 1,
    BM_WT_8A = 2,
    BM_WT_CONTEXT_COLLECTION = 4,
    BM_WT_32B = 5,
    BM_WT_64_SIGNED_A = 7,
    BM_WT_64_SIGNED_B = 8,
    BM_WT_32C = 9,
    BM_WT_SIZED_BUFFER = 11,
    BM_WT_64_WORD = 13,
    BM_WT_8B = 14,
    BM_WT_32D = 15,
    BM_WT_64_UNSIGNED = 16,
    BM_WT_UNICODE_STRING = 17,
    BM_WT_16 = 18,
    BM_WT_FLOAT = 19,
    BM_WT_SIZED_BUFFER_B = 20,
};

// Entry n-1 is the storage class of onto type n.
extern const UCHAR OntoTypeToWinType[ONTO_TYPE_COUNT];

// The storage class of a 16-bit onto type, 0xFF for a type outside 1..89.
inline UCHAR WinTypeOf(USHORT ontoType)
{
    const USHORT type = ontoType & 0x1FF;
    return type == 0 || type > ONTO_TYPE_COUNT ? 0xFF : OntoTypeToWinType[type - 1];
}

inline bool IsWinType32(UCHAR w) { return w == 1 || w == 5 || w == 9 || w == 15; }
inline bool IsWinType8(UCHAR w) { return w == 2 || w == 14; }
inline bool IsWinType64(UCHAR w) { return w == 7 || w == 8 || w == 16; }
inline bool IsWinTypeSigned(UCHAR w) { return w == 7 || w == 8; }
