#pragma once
// The pairing heap of due times behind WorkQueue's timer, with a fixed
// tie-breaking order; its nodes double as work-item handles. No lock inside.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Pool tag of the nodes and of pop's temporary pairing array.
inline constexpr ULONG QV_TAG_HEAP_NODE = 864; // "PHNo"

struct HEAP_NODE {
    LONG64 DueTime;    // 100-ns units of the raw monotonic clock; -1 until first scheduled
    void *WorkItem;    // the record that owns the node
    BOOLEAN InHeap;
    HEAP_NODE *Child;   // first child
    HEAP_NODE *Sibling; // next sibling
    HEAP_NODE *Parent;  // the node whose child list holds this one; null for the root
};

struct PAIRING_HEAP {
    HEAP_NODE *Root;
};

void HeapInitialize(PAIRING_HEAP *heap);
bool HeapIsEmpty(const PAIRING_HEAP *heap);

// A zeroed node with due time -1, or null (traced).
HEAP_NODE *CreateHeapNode(void *workItem);
void FreeHeapNode(HEAP_NODE *node);
inline void *HeapNodeItem(const HEAP_NODE *node) { return node->WorkItem; }

// Equal due times go below the root, so they do not pop in insertion order.
NTSTATUS HeapInsert(PAIRING_HEAP *heap, HEAP_NODE *node, LONG64 dueTime);
// STATUS_UNSUCCESSFUL and due -1 when empty.
NTSTATUS HeapPeekMin(const PAIRING_HEAP *heap, LONG64 *dueTime);
// The root, out of the heap, or null when empty.
HEAP_NODE *HeapPopMin(PAIRING_HEAP *heap);
NTSTATUS HeapRemove(PAIRING_HEAP *heap, HEAP_NODE *node);
// Frees every node still in the heap and empties it.
void HeapDestroy(PAIRING_HEAP *heap);

// The two merges of a detached sibling list into one tree (exposed so both can
// be checked on their own). The two-pass merge falls back to the unbalanced
// one when its pairing array cannot be had.
HEAP_NODE *HeapTwoPassMerge(HEAP_NODE *list);
HEAP_NODE *HeapUnbalancedMerge(HEAP_NODE *list);
