#pragma once
// CcTraversal walks a path of labels from a collection or an interface view
// down through nested collections and views and hands out the elements at the
// end of the path, over every branch in element order: when a label on the
// way holds several nested collections, each is visited in turn.
//
// One level per path label: level k holds the object reached after k labels
// (level 0 the root) and iterates over the elements of path label k in it.
// At a collection of an event format a path entry is an event field id; at
// any other collection it is a label index; at a view it is an interface
// label, read through the view's fulfilment (defaults apply when use-defaults
// is 1).
//
// Elements handed out are copies without a new reference; they stay valid
// while the root is held. A traversal belongs to one thread; the collections
// it walks are completed and read-only, so several traversals may walk one
// collection at once.

#include "core/collections/cc_interfaces.h"

// A collection or a view, told apart by the flag.
struct CC_PATH_NODE {
    union {
        IContextCollection *Collection;
        IContextInterface *Interface;
    };
    BOOLEAN IsCollection;
};

inline CC_PATH_NODE CcCollectionNode(IContextCollection *collection)
{
    CC_PATH_NODE node;
    node.Collection = collection;
    node.IsCollection = TRUE;
    return node;
}

inline CC_PATH_NODE CcInterfaceNode(IContextInterface *view)
{
    CC_PATH_NODE node;
    node.Interface = view;
    node.IsCollection = FALSE;
    return node;
}

// Reference helpers of a node; a null node is left alone.
void CcReferenceNode(const CC_PATH_NODE &node);
void CcReleaseNode(CC_PATH_NODE &node);
// The node's collection: itself, or the view's collection.
IContextCollection *CcNodeCollection(const CC_PATH_NODE &node);

// The label index a path entry names in a collection of the format: the
// first label carrying the entry as field id in an event format, the entry
// itself otherwise. Failures are the format's, not traced.
NTSTATUS CcResolvePathLabel(IContextCollectionFormat *format, USHORT entry, USHORT *label);

struct CC_TRAVERSAL_LEVEL {
    CC_PATH_NODE Object; // one reference while set
    ULONG Position;      // the next element of the level's label
    ULONG Count;         // elements of the level's label
};

class CcTraversal {
public:
    CcTraversal() = default;
    virtual ~CcTraversal();
    CcTraversal(const CcTraversal &) = delete;
    CcTraversal &operator=(const CcTraversal &) = delete;

    // The path is the caller's and must outlive the traversal's use; it is
    // not copied. Level 0 is loaded from the root.
    NTSTATUS Initialize(ComponentContext *context, CC_PATH_NODE root, USHORT pathCount, const USHORT *path,
                        ULONG useDefaults);
    // Initialize and descend to the first element: STATUS_SUCCESS, or
    // STATUS_NO_MORE_FILES when the path leads to no element at all.
    NTSTATUS Start(ComponentContext *context, CC_PATH_NODE root, USHORT pathCount, const USHORT *path,
                   ULONG useDefaults);
    // The next element at the end of the path; STATUS_NO_MORE_FILES when none
    // is left, STATUS_REINITIALIZATION_NEEDED before Start.
    NTSTATUS Next(CC_ELEMENT *element);
    // The number of elements at the end of the path over all branches. Like
    // GetElementAt it consumes the positions: use a fresh traversal.
    NTSTATUS CountAll(ULONG *count);
    // The element with that index in Next's order; STATUS_CC_ELEMENT_NOT_FOUND
    // when there are fewer.
    NTSTATUS GetElementAt(ULONG index, CC_ELEMENT *element);
    // Element index of the current last level, without moving.
    NTSTATUS GetLeafElement(ULONG index, CC_ELEMENT *element);

    bool IsInitialized() const { return m_Initialized != FALSE; }
    bool IsLastLevel() const { return m_Depth + 1 == m_PathCount; }
    bool IsAtRoot() const { return m_Depth == 0; }
    bool IsLevelExhausted() const { return m_Levels[m_Depth].Position >= m_Levels[m_Depth].Count; }
    ULONG Depth() const { return m_Depth; }

    // Releases every level and forgets the path.
    virtual void Reset();

protected:
    // Load level `level` from an object: count of its path label, position 0.
    // The level takes its own reference. The count query's status is
    // returned (count 0 when it failed).
    virtual NTSTATUS LoadCollectionLevel(ULONG level, IContextCollection *collection);
    virtual NTSTATUS LoadInterfaceLevel(ULONG level, IContextInterface *view);
    virtual NTSTATUS PopLevel();
    // Loads level depth + 1 from a collection or view element; interfaceId is
    // the interface of the label the element was read from (0: none), for
    // which a nested collection is viewed.
    virtual NTSTATUS Descend(const CC_ELEMENT *element, ULONG64 interfaceId);

    // The element at the current level's position, the interface id of the
    // level's label (0 when it is no interface label) and, when asked for, its
    // win type.
    NTSTATUS GetLevelElement(CC_ELEMENT *element, ULONG64 *interfaceId, USHORT *winType);
    NTSTATUS DescendToLeaf();

    ComponentContext *m_Context = nullptr;
    CC_TRAVERSAL_LEVEL *m_Levels = nullptr; // one per path label (QV_TAG_CC_TRAVERSAL_LEVELS)
    USHORT m_PathCount = 0;
    const USHORT *m_Path = nullptr;
    ULONG m_Depth = 0;
    ULONG m_UseDefaults = 0;
    BOOLEAN m_Initialized = FALSE;
    BOOLEAN m_Started = FALSE;

private:
    NTSTATUS LoadLevel(ULONG level, CC_PATH_NODE object, ULONG count);
    NTSTATUS ReadLeaf(ULONG level, ULONG index, CC_ELEMENT *element);

    // What the last DescendToLeaf of Start or Next gave.
    NTSTATUS m_DescendStatus = STATUS_SUCCESS;
};
