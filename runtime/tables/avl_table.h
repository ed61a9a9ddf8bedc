#pragma once
// The ordered generic table: a height-balanced (AVL) search tree whose element
// storage, ordering and memory come from routines its owner supplies.

#include "runtime/base/types.h"

// Links at the start of every node; the element data follow them.
struct RTL_BALANCED_LINKS {
    RTL_BALANCED_LINKS *Parent;
    RTL_BALANCED_LINKS *LeftChild;
    RTL_BALANCED_LINKS *RightChild;
    CHAR Balance; // -1 left-heavy, 0 balanced, +1 right-heavy
    UCHAR Reserved[3];
};
using PRTL_BALANCED_LINKS = RTL_BALANCED_LINKS *;
static_assert(sizeof(RTL_BALANCED_LINKS) == 32);

// Results of the lookup that an insertion can reuse.
enum TABLE_SEARCH_RESULT : int {
    TableEmptyTree = 0,
    TableFoundNode = 1,
    TableInsertAsLeft = 2,
    TableInsertAsRight = 3,
};

struct RTL_GENERIC_TABLE;

// Compares a key (first) with an element's data (second).
using PRTL_GENERIC_COMPARE_ROUTINE = RTL_GENERIC_COMPARE_RESULTS (*)(RTL_GENERIC_TABLE *Table, PVOID FirstStruct,
                                                                     PVOID SecondStruct);
using PRTL_GENERIC_ALLOCATE_ROUTINE = PVOID (*)(RTL_GENERIC_TABLE *Table, ULONG ByteSize);
// Receives the node start (the address the allocate routine returned).
using PRTL_GENERIC_FREE_ROUTINE = void (*)(RTL_GENERIC_TABLE *Table, PVOID Buffer);

struct RTL_GENERIC_TABLE {
    // Sentinel: its parent is the table itself, its right child the root.
    RTL_BALANCED_LINKS BalancedRoot;
    PVOID OrderedPointer;
    ULONG WhichOrderedElement;
    ULONG NumberGenericTableElements;
    ULONG DepthOfTree;
    PRTL_BALANCED_LINKS RestartKey;
    ULONG DeleteCount;
    PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine;
    PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine;
    PRTL_GENERIC_FREE_ROUTINE FreeRoutine;
    PVOID TableContext;
};
using PRTL_GENERIC_TABLE = RTL_GENERIC_TABLE *;
using RTL_AVL_TABLE = RTL_GENERIC_TABLE;
using PRTL_AVL_TABLE = RTL_GENERIC_TABLE *;

// Element data of a node, and the node of element data.
inline PVOID RtlGenericTableNodeData(PRTL_BALANCED_LINKS Node) { return Node + 1; }
inline PRTL_BALANCED_LINKS RtlGenericTableDataNode(PVOID Data) { return static_cast<PRTL_BALANCED_LINKS>(Data) - 1; }

void RtlInitializeGenericTableAvl(PRTL_GENERIC_TABLE Table, PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine,
                                  PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine, PRTL_GENERIC_FREE_ROUTINE FreeRoutine,
                                  PVOID TableContext);

// Returns the existing element (NewElement FALSE, nothing copied) or a new
// copy of the buffer (TRUE); null when the node could not be allocated.
PVOID RtlInsertElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, ULONG BufferSize, BOOLEAN *NewElement);
// The insertion step after RtlLookupElementGenericTableFullAvl on the same
// key, with no change to the table in between.
PVOID RtlInsertElementGenericTableFullAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, ULONG BufferSize,
                                          BOOLEAN *NewElement, PVOID NodeOrParent, TABLE_SEARCH_RESULT SearchResult);

PVOID RtlLookupElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer);
// NodeOrParent receives the found node or the parent to insert under.
PVOID RtlLookupElementGenericTableFullAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, PVOID *NodeOrParent,
                                          TABLE_SEARCH_RESULT *SearchResult);

BOOLEAN RtlDeleteElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer);
// Unlinks, rebalances and frees a node of the table.
void RtlDeleteNodeGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Node);

// Steps the table's own position (Restart starts again at the smallest).
PVOID RtlEnumerateGenericTableAvl(PRTL_GENERIC_TABLE Table, BOOLEAN Restart);
// Steps a position held by the caller (null to start). The position is a node:
// the caller must not delete it and then continue from it.
PVOID RtlEnumerateGenericTableWithoutSplayingAvl(PRTL_GENERIC_TABLE Table, PVOID *RestartKey);

BOOLEAN RtlIsGenericTableEmptyAvl(PRTL_GENERIC_TABLE Table);
ULONG RtlNumberGenericTableElementsAvl(PRTL_GENERIC_TABLE Table);

// In-order neighbours of a node, or null.
PRTL_BALANCED_LINKS RtlRealPredecessorAvl(PRTL_BALANCED_LINKS Links);
PRTL_BALANCED_LINKS RtlRealSuccessorAvl(PRTL_BALANCED_LINKS Links);
