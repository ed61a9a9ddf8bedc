#include "runtime/tables/avl_table.h"
#include "runtime/base/hot_path.h"

#include <cstdint>
#include <cstring>

namespace {

// The sentinel is the only node whose parent is itself (the table record
// starts with it).
inline bool IsSentinel(PRTL_BALANCED_LINKS links) { return links->Parent == links; }

inline PRTL_BALANCED_LINKS Sentinel(PRTL_GENERIC_TABLE table) { return &table->BalancedRoot; }

inline void ReplaceChild(PRTL_BALANCED_LINKS parent, PRTL_BALANCED_LINKS oldChild, PRTL_BALANCED_LINKS newChild)
{
    if (parent->LeftChild == oldChild) {
        parent->LeftChild = newChild;
    } else {
        parent->RightChild = newChild;
    }
}

void RotateLeft(PRTL_BALANCED_LINKS x)
{
    PRTL_BALANCED_LINKS y = x->RightChild;
    x->RightChild = y->LeftChild;
    if (y->LeftChild != nullptr) {
        y->LeftChild->Parent = x;
    }
    y->Parent = x->Parent;
    ReplaceChild(x->Parent, x, y);
    y->LeftChild = x;
    x->Parent = y;
}

void RotateRight(PRTL_BALANCED_LINKS x)
{
    PRTL_BALANCED_LINKS y = x->LeftChild;
    x->LeftChild = y->RightChild;
    if (y->RightChild != nullptr) {
        y->RightChild->Parent = x;
    }
    y->Parent = x->Parent;
    ReplaceChild(x->Parent, x, y);
    y->RightChild = x;
    x->Parent = y;
}

// Repairs a node whose balance reached -2 or +2. Returns the subtree's new
// root; heightKept tells whether the subtree kept the height it had before
// the repair (only a deletion can leave a balanced child, and then it does).
PRTL_BALANCED_LINKS Repair(PRTL_BALANCED_LINKS p, bool *heightKept)
{
    *heightKept = false;
    if (p->Balance < 0) {
        PRTL_BALANCED_LINKS l = p->LeftChild;
        if (l->Balance <= 0) {
            RotateRight(p);
            if (l->Balance == 0) {
                p->Balance = -1;
                l->Balance = +1;
                *heightKept = true;
            } else {
                p->Balance = 0;
                l->Balance = 0;
            }
            return l;
        }
        PRTL_BALANCED_LINKS lr = l->RightChild;
        RotateLeft(l);
        RotateRight(p);
        l->Balance = lr->Balance > 0 ? -1 : 0;
        p->Balance = lr->Balance < 0 ? +1 : 0;
        lr->Balance = 0;
        return lr;
    }
    PRTL_BALANCED_LINKS r = p->RightChild;
    if (r->Balance >= 0) {
        RotateLeft(p);
        if (r->Balance == 0) {
            p->Balance = +1;
            r->Balance = -1;
            *heightKept = true;
        } else {
            p->Balance = 0;
            r->Balance = 0;
        }
        return r;
    }
    PRTL_BALANCED_LINKS rl = r->LeftChild;
    RotateRight(r);
    RotateLeft(p);
    r->Balance = rl->Balance < 0 ? +1 : 0;
    p->Balance = rl->Balance > 0 ? -1 : 0;
    rl->Balance = 0;
    return rl;
}

QV_HOT_PATH TABLE_SEARCH_RESULT FindNodeOrParent(PRTL_GENERIC_TABLE table, PVOID key, PRTL_BALANCED_LINKS *nodeOrParent)
{
    PRTL_BALANCED_LINKS node = table->BalancedRoot.RightChild;
    if (node == nullptr) {
        *nodeOrParent = nullptr;
        return TableEmptyTree;
    }
    for (;;) {
        RTL_GENERIC_COMPARE_RESULTS result = table->CompareRoutine(table, key, RtlGenericTableNodeData(node));
        PRTL_BALANCED_LINKS next;
        if (result == GenericLessThan) {
            next = node->LeftChild;
            if (next == nullptr) {
                *nodeOrParent = node;
                return TableInsertAsLeft;
            }
        } else if (result == GenericGreaterThan) {
            next = node->RightChild;
            if (next == nullptr) {
                *nodeOrParent = node;
                return TableInsertAsRight;
            }
        } else {
            *nodeOrParent = node;
            return TableFoundNode;
        }
        node = next;
    }
}

// Walks up from a freshly linked leaf, adjusting balances.
void RebalanceAfterInsert(PRTL_GENERIC_TABLE table, PRTL_BALANCED_LINKS node)
{
    for (;;) {
        PRTL_BALANCED_LINKS parent = node->Parent;
        if (IsSentinel(parent)) {
            table->DepthOfTree++;
            return;
        }
        parent->Balance += (node == parent->LeftChild) ? -1 : +1;
        if (parent->Balance == 0) {
            return;
        }
        if (parent->Balance == -2 || parent->Balance == +2) {
            bool heightKept;
            Repair(parent, &heightKept);
            return;
        }
        node = parent;
    }
}

// Walks up from the parent of a position whose subtree (on the given side)
// just became one level lower.
void RebalanceAfterDelete(PRTL_GENERIC_TABLE table, PRTL_BALANCED_LINKS parent, bool leftShrank)
{
    for (;;) {
        if (IsSentinel(parent)) {
            table->DepthOfTree--;
            return;
        }
        parent->Balance += leftShrank ? +1 : -1;
        if (parent->Balance == -1 || parent->Balance == +1) {
            return; // was balanced: its height is unchanged
        }
        PRTL_BALANCED_LINKS subtree = parent;
        if (parent->Balance != 0) {
            bool heightKept;
            subtree = Repair(parent, &heightKept);
            if (heightKept) {
                return;
            }
        }
        PRTL_BALANCED_LINKS up = subtree->Parent;
        leftShrank = (up->LeftChild == subtree);
        parent = up;
    }
}

void UnlinkNode(PRTL_GENERIC_TABLE table, PRTL_BALANCED_LINKS node)
{
    // A node with two children gives its place to its neighbour on the
    // heavier side, which has at most one child itself. Nodes move, never
    // element data: pointers handed out stay valid.
    PRTL_BALANCED_LINKS removed = node;
    if (node->LeftChild != nullptr && node->RightChild != nullptr) {
        removed = node->Balance < 0 ? RtlRealPredecessorAvl(node) : RtlRealSuccessorAvl(node);
    }
    PRTL_BALANCED_LINKS child = removed->LeftChild != nullptr ? removed->LeftChild : removed->RightChild;
    PRTL_BALANCED_LINKS parent = removed->Parent;
    bool leftShrank = (parent->LeftChild == removed);
    ReplaceChild(parent, removed, child);
    if (child != nullptr) {
        child->Parent = parent;
    }
    if (removed != node) {
        // Put the neighbour where the deleted node was.
        removed->Parent = node->Parent;
        removed->LeftChild = node->LeftChild;
        removed->RightChild = node->RightChild;
        removed->Balance = node->Balance;
        ReplaceChild(node->Parent, node, removed);
        if (removed->LeftChild != nullptr) {
            removed->LeftChild->Parent = removed;
        }
        if (removed->RightChild != nullptr) {
            removed->RightChild->Parent = removed;
        }
        if (parent == node) {
            parent = removed;
        }
    }
    RebalanceAfterDelete(table, parent, leftShrank);
}

} // namespace

void RtlInitializeGenericTableAvl(PRTL_GENERIC_TABLE Table, PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine,
                                  PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine, PRTL_GENERIC_FREE_ROUTINE FreeRoutine,
                                  PVOID TableContext)
{
    memset(Table, 0, sizeof(*Table));
    Table->BalancedRoot.Parent = Sentinel(Table);
    Table->CompareRoutine = CompareRoutine;
    Table->AllocateRoutine = AllocateRoutine;
    Table->FreeRoutine = FreeRoutine;
    Table->TableContext = TableContext;
}

PVOID RtlInsertElementGenericTableFullAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, ULONG BufferSize,
                                          BOOLEAN *NewElement, PVOID NodeOrParent, TABLE_SEARCH_RESULT SearchResult)
{
    if (NewElement != nullptr) {
        *NewElement = FALSE;
    }
    if (SearchResult == TableFoundNode) {
        return RtlGenericTableNodeData(static_cast<PRTL_BALANCED_LINKS>(NodeOrParent));
    }
    // A size that cannot be added to the links would give a short node.
    if (BufferSize > UINT32_MAX - sizeof(RTL_BALANCED_LINKS)) {
        return nullptr;
    }
    auto *node = static_cast<PRTL_BALANCED_LINKS>(
        Table->AllocateRoutine(Table, static_cast<ULONG>(sizeof(RTL_BALANCED_LINKS) + BufferSize)));
    if (node == nullptr) {
        return nullptr;
    }
    memset(node, 0, sizeof(*node));
    Table->OrderedPointer = nullptr;
    Table->WhichOrderedElement = 0;
    Table->NumberGenericTableElements++;

    if (SearchResult == TableEmptyTree) {
        Table->BalancedRoot.RightChild = node;
        node->Parent = Sentinel(Table);
        Table->DepthOfTree = 1;
    } else {
        auto *parent = static_cast<PRTL_BALANCED_LINKS>(NodeOrParent);
        if (SearchResult == TableInsertAsLeft) {
            parent->LeftChild = node;
        } else {
            parent->RightChild = node;
        }
        node->Parent = parent;
        RebalanceAfterInsert(Table, node);
    }

    if (BufferSize != 0) {
        memcpy(RtlGenericTableNodeData(node), Buffer, BufferSize);
    }
    if (NewElement != nullptr) {
        *NewElement = TRUE;
    }
    return RtlGenericTableNodeData(node);
}

PVOID RtlInsertElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, ULONG BufferSize, BOOLEAN *NewElement)
{
    PRTL_BALANCED_LINKS nodeOrParent;
    TABLE_SEARCH_RESULT result = FindNodeOrParent(Table, Buffer, &nodeOrParent);
    return RtlInsertElementGenericTableFullAvl(Table, Buffer, BufferSize, NewElement, nodeOrParent, result);
}

PVOID RtlLookupElementGenericTableFullAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer, PVOID *NodeOrParent,
                                          TABLE_SEARCH_RESULT *SearchResult)
{
    PRTL_BALANCED_LINKS nodeOrParent;
    TABLE_SEARCH_RESULT result = FindNodeOrParent(Table, Buffer, &nodeOrParent);
    if (NodeOrParent != nullptr) {
        *NodeOrParent = nodeOrParent;
    }
    if (SearchResult != nullptr) {
        *SearchResult = result;
    }
    return result == TableFoundNode ? RtlGenericTableNodeData(nodeOrParent) : nullptr;
}

QV_HOT_PATH PVOID RtlLookupElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer)
{
    return RtlLookupElementGenericTableFullAvl(Table, Buffer, nullptr, nullptr);
}

void RtlDeleteNodeGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Node)
{
    auto *node = static_cast<PRTL_BALANCED_LINKS>(Node);
    // An enumeration standing on the node resumes with the node after it.
    if (Table->RestartKey == node) {
        Table->RestartKey = RtlRealPredecessorAvl(node);
    }
    UnlinkNode(Table, node);
    Table->OrderedPointer = nullptr;
    Table->WhichOrderedElement = 0;
    Table->DeleteCount++;
    Table->NumberGenericTableElements--;
    Table->FreeRoutine(Table, node);
}

BOOLEAN RtlDeleteElementGenericTableAvl(PRTL_GENERIC_TABLE Table, PVOID Buffer)
{
    PRTL_BALANCED_LINKS node;
    if (FindNodeOrParent(Table, Buffer, &node) != TableFoundNode) {
        return FALSE;
    }
    RtlDeleteNodeGenericTableAvl(Table, node);
    return TRUE;
}

PVOID RtlEnumerateGenericTableWithoutSplayingAvl(PRTL_GENERIC_TABLE Table, PVOID *RestartKey)
{
    PRTL_BALANCED_LINKS node = Table->BalancedRoot.RightChild;
    if (node == nullptr) {
        return nullptr;
    }
    if (*RestartKey == nullptr) {
        while (node->LeftChild != nullptr) {
            node = node->LeftChild;
        }
    } else {
        node = RtlRealSuccessorAvl(static_cast<PRTL_BALANCED_LINKS>(*RestartKey));
        if (node == nullptr) {
            return nullptr; // at the end the position stays on the last node
        }
    }
    *RestartKey = node;
    return RtlGenericTableNodeData(node);
}

PVOID RtlEnumerateGenericTableAvl(PRTL_GENERIC_TABLE Table, BOOLEAN Restart)
{
    if (Restart) {
        Table->RestartKey = nullptr;
    }
    PVOID key = Table->RestartKey;
    PVOID data = RtlEnumerateGenericTableWithoutSplayingAvl(Table, &key);
    Table->RestartKey = static_cast<PRTL_BALANCED_LINKS>(key);
    return data;
}

BOOLEAN RtlIsGenericTableEmptyAvl(PRTL_GENERIC_TABLE Table)
{
    return Table->BalancedRoot.RightChild == nullptr ? TRUE : FALSE;
}

ULONG RtlNumberGenericTableElementsAvl(PRTL_GENERIC_TABLE Table) { return Table->NumberGenericTableElements; }

PRTL_BALANCED_LINKS RtlRealSuccessorAvl(PRTL_BALANCED_LINKS Links)
{
    PRTL_BALANCED_LINKS node = Links->RightChild;
    if (node != nullptr) {
        while (node->LeftChild != nullptr) {
            node = node->LeftChild;
        }
        return node;
    }
    node = Links;
    PRTL_BALANCED_LINKS parent = node->Parent;
    while (!IsSentinel(parent) && node == parent->RightChild) {
        node = parent;
        parent = parent->Parent;
    }
    return IsSentinel(parent) ? nullptr : parent;
}

PRTL_BALANCED_LINKS RtlRealPredecessorAvl(PRTL_BALANCED_LINKS Links)
{
    PRTL_BALANCED_LINKS node = Links->LeftChild;
    if (node != nullptr) {
        while (node->RightChild != nullptr) {
            node = node->RightChild;
        }
        return node;
    }
    node = Links;
    PRTL_BALANCED_LINKS parent = node->Parent;
    while (!IsSentinel(parent) && node == parent->LeftChild) {
        node = parent;
        parent = parent->Parent;
    }
    return IsSentinel(parent) ? nullptr : parent;
}
