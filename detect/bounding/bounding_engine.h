#pragma once
// The bounding engine: four configuration slots, the per-event-id selector
// table built from them, the evaluation stacks, and the evaluator that runs
// an event's selectors on an explicit stack (no recursion, no allocation per
// step) and merges their result nodes into one decision.
//
// An engine is never changed once evaluators can see it: a change is made on
// a copy (CopyBoundingEngine), which then replaces the current engine. The
// configurations, the table and the stack heap are shared by reference.

#include <atomic>

#include "detect/bounding/bounding_config.h"
#include "runtime/base/lookaside.h"

class ITagCollection;

// Event ids 0..4313 have entries.
inline constexpr ULONG BM_EVENT_SELECTOR_COUNT = 4314;
inline constexpr ULONG BM_SLOT_COUNT = 4;

struct BmSelectorEntry {
    ULONG Count;
    BmSelector **Selectors;
};

// Immutable once built; referenced by every engine that shares it and by
// every evaluation running on one of them.
struct BmSelectorTable {
    std::atomic<LONG> References;
    ULONG EntryCount;
    BmSelectorEntry *Entries;
};

struct BmStackHeap {
    std::atomic<LONG> References;
    bool Initialized;
    LOOKASIDE_LIST Lookaside;
};

struct BoundingEngine {
    ULONG TagIndex;
    std::atomic<LONG> References;
    BoundingConfig *Slots[BM_SLOT_COUNT];
    ULONG StackDepth;
    BmStackHeap *StackHeap;
    BmSelectorTable *Table;
    ITagCollection *HostTags;
    IObject *SituationalModel;
};

// The owned resource of a frame: an interface reference (kind 0) or a pool
// block (kind 1).
struct BmFrameResource {
    LONG Kind;
    void *Reference;
    ULONG Tag;
};

// What a frame's value words hold; a record chooses value types freely, so
// an operator follows a word as a pointer only when the frame says it is one.
enum : UCHAR {
    BM_HOLDS_SCALAR = 0,
    BM_HOLDS_STRING = 1, // UNICODE_STRING lengths and buffer
    BM_HOLDS_BUFFER = 2, // size and data
    BM_HOLDS_TAGS = 3,   // ITagCollection * (may be null)
    BM_HOLDS_LIST = 4,   // BmList * of ListWidth-byte elements
    BM_HOLDS_BLOB = 5,   // BmBlob *
    BM_HOLDS_ARGS = 6,   // BmArgList *
};

struct EvaluationFrame {
    ULONG ArgIndex;
    UCHAR Ready;
    UCHAR Valid;
    UCHAR Holds;
    UCHAR ListWidth;
    USHORT OntoType; // the type of the value, from the argument that gave it
    ULONG64 Value;
    ULONG64 Second;
    const BmOperator *Op;
    BmFrameResource Resource;
};

// A new empty engine (no slots, depth 0, no table, no stack heap).
NTSTATUS CreateBoundingEngine(BoundingEngine **out);
// A copy sharing everything by reference; replaces *out.
NTSTATUS CopyBoundingEngine(BoundingEngine *engine, BoundingEngine **out);
void ReferenceBoundingEngine(BoundingEngine *engine);
void ReleaseBoundingEngine(BoundingEngine *engine);

// Installs record into slot of an engine copy nobody evaluates yet. start
// and end bound the channel-file copy; both null for a trusted record.
NTSTATUS ProcessBoundingConfig(BoundingEngine *engine, IEventBus *bus, ComponentContext *context, ULONG slot,
                               const UCHAR *start, const UCHAR *end, const UCHAR *record);

// Puts an installed configuration (a new reference) into slot of an engine
// copy, as a channel file had put it there.
NTSTATUS ShareBoundingConfig(BoundingEngine *engine, ULONG slot, BoundingConfig *config);
// Installs a copied configuration; the engine takes over its reference.
NTSTATUS InstallConfig(BoundingEngine *engine, ULONG slot, BoundingConfig *config);

// Whether the engine has selectors for the event id.
bool EngineHasSelectors(const BoundingEngine *engine, ULONG eventId);

NTSTATUS EvaluateSelectors(BoundingEngine *engine, BoundingRequest *request, BoundingDecision *decision);

// The element that element selector selectorId (bounding.h) picks in
// collection.
NTSTATUS SelectElementById(const BoundingEngine *engine, USHORT selectorId, IContextCollection *collection,
                           ComponentContext *context, BoundingSelectedElement *element);

// A result node of a decision operator.
struct ResultNode {
    ResultNode *Next;
    BoundingDecision Decision;
    LONG Source; // 100 invoke, 101/102/103 immediate kinds 1/0/2
    ULONG MethodIndex;
    ULONG Slot;
};

// Merges the nodes (later selectors first) into decision.
void MergeResultNodes(const BoundingRequest *request, const ResultNode *list, BoundingDecision *decision);

// Knuth-Morris-Pratt search; -1 when not found.
LONG64 KmpFindWide(const WCHAR *haystack, ULONG haystackLength, const WCHAR *needle, ULONG needleLength,
                   bool ignoreCase);
LONG64 KmpFindBytes(const UCHAR *haystack, ULONG haystackLength, const UCHAR *needle, ULONG needleLength,
                    bool ignoreCase);
