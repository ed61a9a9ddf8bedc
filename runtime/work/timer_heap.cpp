// Pairing heap of work-item due times.

#include "runtime/work/timer_heap.h"

#include <cstring>

#define QV_TRACE_FACILITY 12
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Links two trees: the strictly smaller due time stays root and the other
// becomes its first child; on a tie the second operand is the root.
HEAP_NODE *Link(HEAP_NODE *first, HEAP_NODE *second)
{
    HEAP_NODE *root = first->DueTime < second->DueTime ? first : second;
    HEAP_NODE *child = root == first ? second : first;
    child->Sibling = root->Child;
    child->Parent = root;
    root->Child = child;
    root->Sibling = nullptr;
    root->Parent = nullptr;
    return root;
}

// Puts a detached sibling list in front of the root's children.
void LinkListUnderRoot(HEAP_NODE *root, HEAP_NODE *list)
{
    HEAP_NODE *last = list;
    for (HEAP_NODE *node = list; node != nullptr; node = node->Sibling) {
        node->Parent = root;
        last = node;
    }
    last->Sibling = root->Child;
    root->Child = list;
}

} // namespace

void HeapInitialize(PAIRING_HEAP *heap) { heap->Root = nullptr; }

bool HeapIsEmpty(const PAIRING_HEAP *heap) { return heap->Root == nullptr; }

HEAP_NODE *CreateHeapNode(void *workItem)
{
    auto *node = static_cast<HEAP_NODE *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HEAP_NODE), QV_TAG_HEAP_NODE));
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for node");
        return nullptr;
    }
    std::memset(node, 0, sizeof(*node));
    node->DueTime = -1;
    node->WorkItem = workItem;
    return node;
}

void FreeHeapNode(HEAP_NODE *node) { ExFreePoolWithTag(node, QV_TAG_HEAP_NODE); }

NTSTATUS HeapInsert(PAIRING_HEAP *heap, HEAP_NODE *node, LONG64 dueTime)
{
    if (node->InHeap) {
        return STATUS_HEAP_NODE_IN_HEAP;
    }
    node->DueTime = dueTime;
    node->Child = nullptr;
    node->Sibling = nullptr;
    node->Parent = nullptr;
    HEAP_NODE *root = heap->Root;
    if (root == nullptr) {
        heap->Root = node;
    } else if (dueTime < root->DueTime) {
        node->Child = root;
        root->Parent = node;
        heap->Root = node;
    } else {
        node->Sibling = root->Child;
        node->Parent = root;
        root->Child = node;
    }
    node->InHeap = 1;
    return STATUS_SUCCESS;
}

NTSTATUS HeapPeekMin(const PAIRING_HEAP *heap, LONG64 *dueTime)
{
    if (heap->Root == nullptr) {
        *dueTime = -1;
        return STATUS_UNSUCCESSFUL;
    }
    *dueTime = heap->Root->DueTime;
    return STATUS_SUCCESS;
}

HEAP_NODE *HeapUnbalancedMerge(HEAP_NODE *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    // The leftmost of the smallest due times.
    HEAP_NODE *minimum = list;
    HEAP_NODE *beforeMinimum = nullptr;
    HEAP_NODE *previous = list;
    for (HEAP_NODE *node = list->Sibling; node != nullptr; previous = node, node = node->Sibling) {
        if (node->DueTime < minimum->DueTime) {
            minimum = node;
            beforeMinimum = previous;
        }
    }
    HEAP_NODE *others;
    if (beforeMinimum == nullptr) {
        others = minimum->Sibling;
    } else {
        beforeMinimum->Sibling = minimum->Sibling;
        others = list;
    }
    minimum->Sibling = nullptr;
    minimum->Parent = nullptr;
    if (others != nullptr) {
        // The other children in their order, then the minimum's own.
        HEAP_NODE *last = others;
        for (HEAP_NODE *node = others; node != nullptr; node = node->Sibling) {
            node->Parent = minimum;
            last = node;
        }
        last->Sibling = minimum->Child;
        minimum->Child = others;
    }
    return minimum;
}

HEAP_NODE *HeapTwoPassMerge(HEAP_NODE *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    if (list->Sibling == nullptr) {
        list->Parent = nullptr;
        return list;
    }
    size_t count = 0;
    for (HEAP_NODE *node = list; node != nullptr; node = node->Sibling) {
        ++count;
    }
    const size_t pairs = count / 2 + count % 2;
    if (pairs >= (1ull << 61)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Alloc for mergeResult too large, doing unbalanced Merge/Pop");
        return HeapUnbalancedMerge(list);
    }
    auto *results =
        static_cast<HEAP_NODE **>(ExAllocatePoolWithTag(NonPagedPool, pairs * sizeof(HEAP_NODE *), QV_TAG_HEAP_NODE));
    if (results == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for mergeResult, doing unbalanced Merge/Pop");
        return HeapUnbalancedMerge(list);
    }

    // Left to right in pairs; a tie keeps the left one as root.
    size_t used = 0;
    HEAP_NODE *node = list;
    while (node != nullptr) {
        HEAP_NODE *left = node;
        HEAP_NODE *right = left->Sibling;
        node = right != nullptr ? right->Sibling : nullptr;
        left->Sibling = nullptr;
        left->Parent = nullptr;
        if (right == nullptr) {
            results[used++] = left;
            break;
        }
        right->Sibling = nullptr;
        right->Parent = nullptr;
        results[used++] = Link(right, left);
    }

    // Right to left; a tie keeps the accumulated, right-hand heap as root.
    HEAP_NODE *root = results[used - 1];
    for (size_t i = used - 1; i > 0; --i) {
        root = Link(results[i - 1], root);
    }
    ExFreePoolWithTag(results, QV_TAG_HEAP_NODE);
    root->Sibling = nullptr;
    root->Parent = nullptr;
    return root;
}

HEAP_NODE *HeapPopMin(PAIRING_HEAP *heap)
{
    HEAP_NODE *root = heap->Root;
    if (root == nullptr) {
        return nullptr;
    }
    heap->Root = HeapTwoPassMerge(root->Child);
    root->Child = nullptr;
    root->Sibling = nullptr;
    root->Parent = nullptr;
    root->InHeap = 0;
    return root;
}

NTSTATUS HeapRemove(PAIRING_HEAP *heap, HEAP_NODE *node)
{
    if (!node->InHeap) {
        return STATUS_HEAP_NODE_NOT_IN_HEAP;
    }
    if (node->Parent == nullptr) {
        HeapPopMin(heap);
        return STATUS_SUCCESS;
    }
    HEAP_NODE *parent = node->Parent;
    if (parent->Child == node) {
        parent->Child = node->Sibling;
    } else {
        HEAP_NODE *previous = parent->Child;
        while (previous != nullptr && previous->Sibling != node) {
            previous = previous->Sibling;
        }
        if (previous == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "sibling is null");
        } else {
            previous->Sibling = node->Sibling;
        }
    }
    node->Sibling = nullptr;
    if (node->Child != nullptr) {
        // The children are no smaller than the removed node, hence than the root.
        HEAP_NODE *children = node->Child;
        node->Child = nullptr;
        for (HEAP_NODE *child = children; child != nullptr; child = child->Sibling) {
            child->Parent = nullptr;
        }
        LinkListUnderRoot(heap->Root, children);
    }
    node->Parent = nullptr;
    node->InHeap = 0;
    return STATUS_SUCCESS;
}

void HeapDestroy(PAIRING_HEAP *heap)
{
    // Iterative: a heap may be deep. The pending nodes form one sibling chain.
    HEAP_NODE *pending = heap->Root;
    heap->Root = nullptr;
    while (pending != nullptr) {
        HEAP_NODE *node = pending;
        pending = node->Sibling;
        if (node->Child != nullptr) {
            HEAP_NODE *last = node->Child;
            while (last->Sibling != nullptr) {
                last = last->Sibling;
            }
            last->Sibling = pending;
            pending = node->Child;
        }
        FreeHeapNode(node);
    }
}
