#pragma once
// Update stacks: changing the elements at the end of a label path inside a
// tree of completed (read-only) collections by rebuilding every collection on
// the way. Each collection on the path is copied into a new populate
// collection without the label that leads further down; the caller writes the
// new elements into the copy of each leaf; on the way back up the copies are
// completed and appended, in element order, to their parents' copies. Every
// branch is visited: all elements of every intermediate label.
//
// Interface labels on the way are expanded through their fulfilment paths.
// The walk consumes one path entry per level: the caller's path, and inside an
// interface frame the entries of its label's fulfilment path, one per level,
// whatever kind of frame (collection or nested view) stands at that level.
// When a fulfilment path is used up the walk continues with the entry after
// the interface label it stands for: the next entry of the enclosing
// fulfilment path or, at the outermost expansion, the caller's path. So a
// fulfilment path of any length rewrites exactly the leaves that reading the
// interface label (CcTraversal) reaches.
//
// A path entry at a collection of an event format is an event field id, as in
// CcTraversal. An update stack belongs to the thread that builds the target.

#include "core/collections/cc_traversal.h"

enum : ULONG {
    QV_TAG_CC_UPDATE_FRAME = 409,      // frames and the frame pointer array
    QV_TAG_CC_UPDATE_LIST_ENTRY = 410, // entries of CcUpdateStackList and their array
};

struct CC_UPDATE_STACK_FRAME {
    BOOLEAN PathStep;           // the frame stands for a label of the caller's path
    LONG PathPosition;          // of that label, -1 when none
    CC_PATH_NODE Source;        // the level's collection or view, one reference
    USHORT Label;               // the label the frame was pushed for (an interface label for a view)
    IPopulateCollection *Copy;  // one reference; the source collection without the iterated label
    USHORT IteratedLabel;       // path entry iterated in the source (or the view's collection)
    USHORT IteratedIndex;       // its label index
    ULONG ElementCount;         // of the iterated label in the source
    ULONG ElementsDone;         // descended into so far
    BOOLEAN ContinuesOnPath;    // the level below follows the caller's path
    ULONG RemainingSteps;       // fulfilment entries still to consume below
    const CcLabelFulfillment *Fulfillment; // interface frames
    // Path steps: the enclosing path-step interface frame; other frames: the
    // interface frame whose fulfilment path holds Label. -1 when none.
    LONG64 OwningInterfaceFrame;
    USHORT EntryIndex;          // of Label in the owning frame's fulfilment path
    BOOLEAN CreatedView;        // the view was made from a collection element; linked back as a collection
};

class CcUpdateStack {
public:
    CcUpdateStack() = default;
    ~CcUpdateStack() { Free(); }
    CcUpdateStack(const CcUpdateStack &) = delete;
    CcUpdateStack &operator=(const CcUpdateStack &) = delete;

    // Builds the frames down to the first leaf and hands out its source and
    // copy (no new references). With a target, the root's copy is the target
    // (its format must be the root's); without, a new copy of the root.
    // STATUS_NO_MORE_FILES when the path reaches no leaf (the out values then
    // name the root frame).
    NTSTATUS Initialize(ComponentContext *context, CC_PATH_NODE root, IPopulateCollection *target, USHORT pathCount,
                        const USHORT *path, CC_PATH_NODE *leaf, IPopulateCollection **leafCopy);
    // Completes the current leaf's copy into its parent and moves on: the new
    // leaf, or STATUS_NO_MORE_FILES when the walk is over (the out values then
    // name the root frame).
    NTSTATUS NextLeaf(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy);
    // After the walk: completes the root copy and stores the new root in the
    // slot, releasing what the slot held. STATUS_UNSUCCESSFUL while frames are
    // in use or without a root frame.
    NTSTATUS Complete(IContextCollection **root);
    // Releases every frame's source and copy; frames stay allocated for reuse.
    void Clear();
    // Clear, then free the frames and the pointer array.
    void Free();

    bool IsInitialized() const { return m_Initialized != FALSE; }
    bool IsEmpty() const { return m_Depth == 0; }
    bool IsTopExhausted() const;
    bool IsAtLastPathPosition() const { return m_PathPosition >= 0 && m_PathPosition + 1 == m_PathCount; }
    ULONG Depth() const { return m_Depth; }
    const CC_UPDATE_STACK_FRAME *Frame(ULONG index) const { return index < m_Depth ? m_Frames[index] : nullptr; }
    const CC_UPDATE_STACK_FRAME *TopFrame() const { return m_Depth > 0 ? m_Frames[m_Depth - 1] : nullptr; }

private:
    // Where the next label comes from when descending from the top frame.
    struct NextStep {
        USHORT Label;
        BOOLEAN PathStep;
        LONG PathPosition;
        LONG64 Owner;      // non-path steps: the interface frame whose path holds Label
        USHORT EntryIndex; // of Label in that path
        LONG64 ViewedBy;   // the interface frame whose label the elements belong to, -1 when none
    };

    NTSTATUS GetNextFrame(CC_UPDATE_STACK_FRAME **frame);
    void PopFailedFrame();
    NTSTATUS MakeCopy(IContextCollection *source, IPopulateCollection **copy);
    NTSTATUS PushCollectionFrame(IContextCollection *collection, const NextStep &step);
    NTSTATUS PushInterfaceFrame(IContextInterface *view, const NextStep &step, BOOLEAN createdView);
    NTSTATUS FindNextStep(NextStep *step);
    NTSTATUS DescendToLeaf();
    NTSTATUS Ascend();
    void ResetFrame(CC_UPDATE_STACK_FRAME *frame);
    void HandOut(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy);

    ComponentContext *m_Context = nullptr;
    IPopulateCollection *m_Target = nullptr; // the caller's root copy, optional (frame 0 holds the reference)
    CC_UPDATE_STACK_FRAME **m_Frames = nullptr;
    ULONG m_FrameCount = 0;    // frames allocated
    ULONG m_FrameCapacity = 0; // of the pointer array
    USHORT m_PathCount = 0;
    const USHORT *m_Path = nullptr;
    ULONG m_Depth = 0; // frames in use
    BOOLEAN m_Initialized = FALSE;
    LONG m_PathPosition = -1;
    LONG64 m_CurrentInterfaceFrame = -1;
};

// One entry of CcUpdateStackList: an update stack over the collection of an
// interface view, for one interface label's fulfilment path.
struct CC_INTERFACE_UPDATE_STACK_FRAME {
    IContextInterface *View;     // not referenced: the caller's, or held by the entry below
    USHORT Label;                // interface label
    IPopulateCollection *Target; // not referenced, likewise
    CcUpdateStack Stack;
    CC_PATH_NODE Leaf;
    IPopulateCollection *LeafCopy;
    USHORT LastLabel; // the last entry of the label's fulfilment path
};

// Update stacks stacked for interface labels whose fulfilment leads into
// further views: a leaf that is a view is expanded through its own label's
// fulfilment, so that the caller is only ever handed collection leaves and
// writes the last fulfilment label of the top entry into the leaf copy.
// The targets are the caller's and are never completed here.
class CcUpdateStackList {
public:
    CcUpdateStackList() = default;
    ~CcUpdateStackList() { Free(); }
    CcUpdateStackList(const CcUpdateStackList &) = delete;
    CcUpdateStackList &operator=(const CcUpdateStackList &) = delete;

    // The first collection leaf of the label's rewrite inside target (a
    // collection of the view's format), or STATUS_NO_MORE_FILES when there
    // is none.
    NTSTATUS Begin(ComponentContext *context, IContextInterface *view, USHORT label, IPopulateCollection *target,
                   CC_PATH_NODE *leaf, IPopulateCollection **leafCopy, USHORT *lastLabel);
    // The next collection leaf, across the stacked entries.
    NTSTATUS NextLeaf(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy, USHORT *lastLabel);
    void Clear();
    void Free();
    void PopEntry();
    CC_INTERFACE_UPDATE_STACK_FRAME *TopEntry() const { return m_InUse > 0 ? m_Entries[m_InUse - 1] : nullptr; }
    bool IsTopInitialized() const { return TopEntry() != nullptr && TopEntry()->Stack.IsInitialized(); }
    ULONG EntriesInUse() const { return m_InUse; }

private:
    NTSTATUS PushEntry(IContextInterface *view, USHORT label, IPopulateCollection *target, USHORT lastLabel,
                       CC_INTERFACE_UPDATE_STACK_FRAME **entry);
    // From a view leaf of the top entry (or the start), pushes entries until a
    // collection leaf is reached; STATUS_NO_MORE_FILES when an expansion
    // reaches nothing (its entry is popped again).
    NTSTATUS Expand(IContextInterface *view, USHORT label, IPopulateCollection *target);
    NTSTATUS Walk(NTSTATUS status, CC_PATH_NODE *leaf, IPopulateCollection **leafCopy, USHORT *lastLabel);

    ComponentContext *m_Context = nullptr;
    CC_INTERFACE_UPDATE_STACK_FRAME **m_Entries = nullptr; // QV_TAG_CC_UPDATE_LIST_ENTRY
    ULONG m_Count = 0;    // entries allocated
    ULONG m_Capacity = 0; // of the array
    ULONG m_InUse = 0;
};
