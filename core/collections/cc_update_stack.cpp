// Update stacks: rebuilding nested collections along a label path.

#include "core/collections/cc_update_stack.h"

#include <cstring>
#include <new>

#include "core/collections/cc_construct.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

bool IsNullNode(const CC_PATH_NODE &node)
{
    return node.IsCollection ? node.Collection == nullptr : node.Interface == nullptr;
}

// Both formats' ids; a target whose format cannot be read fails.
NTSTATUS CheckTargetFormat(IContextCollection *source, IPopulateCollection *target)
{
    IContextCollectionFormat *targetFormat = nullptr;
    const NTSTATUS status = target->GetFormat(&targetFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get Populate's format: %!STATUS!", status);
        return status;
    }
    const ULONG64 targetId = targetFormat->GetId();
    targetFormat->Release();
    const ULONG64 sourceId = source->GetFormatId();
    if (sourceId != targetId) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Current format: %I64x does not match Populate's format: %I64x", sourceId,
                 targetId);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The fulfilment of a view's label, which must have a path.
NTSTATUS GetFulfillmentPath(IContextInterface *view, USHORT label, const CcLabelFulfillment **record)
{
    *record = nullptr;
    IContextCollection *collection = view->GetContextCollection();
    const ULONG64 formatId = collection != nullptr ? collection->GetFormatId() : 0;
    const ULONG64 interfaceId = view->GetCcInterface() != nullptr ? view->GetCcInterface()->GetId() : 0;
    const CcLabelFulfillment *found = nullptr;
    if (collection == nullptr || !NT_SUCCESS(view->GetLabelFulfillment(label, &found)) || found == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get fulfillment path for interface: %I64x, label:%d,format: %I64x",
                 interfaceId, static_cast<int>(label), formatId);
        return STATUS_CC_INVALID_LABEL_INDEX;
    }
    if (found->PathLength == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No fulfillment path for interface: %I64x, label:%dformat: %I64x", interfaceId,
                 static_cast<int>(label), formatId);
        return STATUS_CC_INTERFACE_NOT_FULFILLED;
    }
    *record = found;
    return STATUS_SUCCESS;
}

template <typename T>
bool GrowPointerArray(T **&array, ULONG count, ULONG &capacity, ULONG tag)
{
    if (count < capacity) {
        return true;
    }
    const ULONG newCapacity = capacity == 0 ? 1 : (capacity >= 0x80000000u ? 0xFFFFFFFFu : capacity * 2);
    if (newCapacity <= count) {
        return false;
    }
    auto **grown = static_cast<T **>(ExAllocatePoolWithTag(PagedPool, sizeof(T *) * newCapacity, tag));
    if (grown == nullptr) {
        return false;
    }
    memset(static_cast<void *>(grown), 0, sizeof(T *) * newCapacity);
    if (array != nullptr) {
        memcpy(static_cast<void *>(grown), array, sizeof(T *) * count);
        ExFreePoolWithTag(array, tag);
    }
    array = grown;
    capacity = newCapacity;
    return true;
}

} // namespace

// ---- CcUpdateStack ---------------------------------------------------------------

bool CcUpdateStack::IsTopExhausted() const
{
    const CC_UPDATE_STACK_FRAME *top = TopFrame();
    return top != nullptr && top->ElementsDone >= top->ElementCount;
}

void CcUpdateStack::ResetFrame(CC_UPDATE_STACK_FRAME *frame)
{
    CcReleaseNode(frame->Source);
    ReleaseInterface(frame->Copy);
    memset(static_cast<void *>(frame), 0, sizeof(*frame));
    frame->PathPosition = -1;
    frame->OwningInterfaceFrame = -1;
}

NTSTATUS CcUpdateStack::GetNextFrame(CC_UPDATE_STACK_FRAME **frame)
{
    *frame = nullptr;
    if (m_Depth >= m_FrameCount) {
        if (m_FrameCount == 0xFFFFFFFFu) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get the next stack frame, current frame: %u", m_Depth);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *fresh = static_cast<CC_UPDATE_STACK_FRAME *>(
            ExAllocatePoolWithTag(PagedPool, sizeof(CC_UPDATE_STACK_FRAME), QV_TAG_CC_UPDATE_FRAME));
        if (fresh == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate CC_UPDATE_STACK_FRAME");
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get the next stack frame, current frame: %u", m_Depth);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!GrowPointerArray(m_Frames, m_FrameCount, m_FrameCapacity, QV_TAG_CC_UPDATE_FRAME)) {
            ExFreePoolWithTag(fresh, QV_TAG_CC_UPDATE_FRAME);
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not push CC_UPDATE_STACK_FRAME");
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get the next stack frame, current frame: %u", m_Depth);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(static_cast<void *>(fresh), 0, sizeof(*fresh));
        m_Frames[m_FrameCount++] = fresh;
    }
    CC_UPDATE_STACK_FRAME *next = m_Frames[m_Depth];
    ResetFrame(next);
    ++m_Depth;
    *frame = next;
    return STATUS_SUCCESS;
}

// A push that failed half-way leaves nothing behind.
void CcUpdateStack::PopFailedFrame()
{
    ResetFrame(m_Frames[m_Depth - 1]);
    --m_Depth;
}

NTSTATUS CcUpdateStack::MakeCopy(IContextCollection *source, IPopulateCollection **copy)
{
    *copy = nullptr;
    if (m_Depth == 1 && m_Target != nullptr) {
        m_Target->AddRef();
        *copy = m_Target;
        return STATUS_SUCCESS;
    }
    IPopulateCollection *made = nullptr;
    const NTSTATUS status = CreatePopulateCollectionFromCollection(m_Context, source, &made);
    if (!NT_SUCCESS(status)) {
        ReleaseInterface(made);
        return status;
    }
    *copy = made;
    return STATUS_SUCCESS;
}

NTSTATUS CcUpdateStack::PushCollectionFrame(IContextCollection *collection, const NextStep &step)
{
    CC_UPDATE_STACK_FRAME *below = m_Depth > 0 ? m_Frames[m_Depth - 1] : nullptr;
    if (!step.PathStep && below == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Adding a new interface node on the stack as an expanded node but it doesn't have an older frame.  "
                 "Current frame index: %u ",
                 m_Depth);
        return STATUS_UNSUCCESSFUL;
    }
    CC_UPDATE_STACK_FRAME *frame = nullptr;
    NTSTATUS status = GetNextFrame(&frame);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    frame->Source = CcCollectionNode(collection);
    CcReferenceNode(frame->Source);
    frame->PathStep = step.PathStep;
    frame->PathPosition = step.PathStep ? step.PathPosition : -1;
    frame->Label = step.Label;
    frame->IteratedLabel = step.Label;

    status = MakeCopy(collection, &frame->Copy);
    if (NT_SUCCESS(status)) {
        IContextCollectionFormat *format = collection->GetFormat();
        status = format != nullptr ? CcResolvePathLabel(format, step.Label, &frame->IteratedIndex)
                                   : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find label %u in CC format: %llu: %!STATUS!",
                     static_cast<unsigned>(step.Label), static_cast<unsigned long long>(collection->GetFormatId()),
                     status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = collection->GetElementCount(frame->IteratedIndex, &frame->ElementCount);
    }
    if (NT_SUCCESS(status)) {
        status = frame->Copy->RemoveElements(step.Label);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to remove CC elements in format: %llu label index: %u",
                     static_cast<unsigned long long>(collection->GetFormatId()), static_cast<unsigned>(step.Label));
        }
    }
    if (!NT_SUCCESS(status)) {
        PopFailedFrame();
        return status;
    }
    if (step.PathStep) {
        frame->ContinuesOnPath = TRUE;
        frame->RemainingSteps = 0;
        m_PathPosition = step.PathPosition;
    } else {
        // One fulfilment entry per level.
        frame->RemainingSteps = below->RemainingSteps > 0 ? below->RemainingSteps - 1 : 0;
        frame->ContinuesOnPath = frame->RemainingSteps == 0;
        frame->OwningInterfaceFrame = step.Owner;
        frame->EntryIndex = step.EntryIndex;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CcUpdateStack::PushInterfaceFrame(IContextInterface *view, const NextStep &step, BOOLEAN createdView)
{
    CC_UPDATE_STACK_FRAME *below = m_Depth > 0 ? m_Frames[m_Depth - 1] : nullptr;
    if (!step.PathStep && below == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Adding a new interface node on the stack as an expanded node but it doesn't have an older frame.  "
                 "Current frame index: %u ",
                 m_Depth);
        return STATUS_UNSUCCESSFUL;
    }
    IContextCollection *collection = view->GetContextCollection();
    if (collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input CC Interface is null");
        return STATUS_INVALID_PARAMETER;
    }
    CC_UPDATE_STACK_FRAME *frame = nullptr;
    NTSTATUS status = GetNextFrame(&frame);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const LONG64 index = static_cast<LONG64>(m_Depth) - 1;
    frame->Source = CcInterfaceNode(view);
    CcReferenceNode(frame->Source);
    frame->PathStep = step.PathStep;
    frame->PathPosition = step.PathStep ? step.PathPosition : -1;
    frame->Label = step.Label;
    frame->CreatedView = createdView;

    status = MakeCopy(collection, &frame->Copy);
    if (NT_SUCCESS(status)) {
        status = GetFulfillmentPath(view, step.Label, &frame->Fulfillment);
    }
    if (NT_SUCCESS(status)) {
        frame->IteratedLabel = frame->Fulfillment->Path[0];
        IContextCollectionFormat *format = collection->GetFormat();
        status = format != nullptr ? CcResolvePathLabel(format, frame->IteratedLabel, &frame->IteratedIndex)
                                   : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find label %u in CC format: %llu: %!STATUS!",
                     static_cast<unsigned>(frame->IteratedLabel),
                     static_cast<unsigned long long>(collection->GetFormatId()), status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = collection->GetElementCount(frame->IteratedIndex, &frame->ElementCount);
    }
    if (NT_SUCCESS(status)) {
        status = frame->Copy->RemoveElements(frame->IteratedLabel);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to remove CC elements in format: %llu label index: %u",
                     static_cast<unsigned long long>(collection->GetFormatId()),
                     static_cast<unsigned>(frame->IteratedLabel));
        }
    }
    if (!NT_SUCCESS(status)) {
        PopFailedFrame();
        return status;
    }
    const ULONG pathLength = frame->Fulfillment->PathLength;
    if (step.PathStep) {
        frame->RemainingSteps = pathLength - 1;
        frame->OwningInterfaceFrame = m_CurrentInterfaceFrame;
        m_CurrentInterfaceFrame = index;
        m_PathPosition = step.PathPosition;
    } else {
        // This expansion replaces the one entry it stands for.
        const ULONG total = pathLength + below->RemainingSteps;
        frame->RemainingSteps = total >= 2 ? total - 2 : 0;
        frame->OwningInterfaceFrame = step.Owner;
        frame->EntryIndex = step.EntryIndex;
    }
    frame->ContinuesOnPath = frame->RemainingSteps == 0;
    return STATUS_SUCCESS;
}

// The next label is the entry after the one the top frame iterates: in the
// fulfilment path that holds it, else (that path used up) after the interface
// label the path stands for, outward until the caller's path. The elements
// then belong to the outermost expansion used up on the way, whose label's
// interface the next frame is read through.
NTSTATUS CcUpdateStack::FindNextStep(NextStep *step)
{
    const ULONG top = m_Depth - 1;
    const CC_UPDATE_STACK_FRAME *frame = m_Frames[top];
    LONG64 owner;
    ULONG entry = 0;
    LONG position = -1;
    if (!frame->Source.IsCollection) {
        owner = top;
    } else if (frame->PathStep) {
        owner = -1;
        position = frame->PathPosition;
    } else {
        owner = frame->OwningInterfaceFrame;
        entry = frame->EntryIndex;
    }
    LONG64 viewedBy = -1;
    LONG64 bound = top + 1; // owners lie strictly below the frames they own
    for (;;) {
        if (owner < 0) {
            if (position < 0 || position + 1 >= m_PathCount) {
                break;
            }
            *step = NextStep{m_Path[position + 1], TRUE, position + 1, -1, 0, viewedBy};
            return STATUS_SUCCESS;
        }
        if (owner >= bound) {
            break;
        }
        const CC_UPDATE_STACK_FRAME *expansion = m_Frames[owner];
        if (expansion->Source.IsCollection || expansion->Fulfillment == nullptr) {
            break;
        }
        if (entry + 1 < expansion->Fulfillment->PathLength) {
            *step = NextStep{expansion->Fulfillment->Path[entry + 1], FALSE, -1, owner,
                             static_cast<USHORT>(entry + 1), viewedBy};
            return STATUS_SUCCESS;
        }
        viewedBy = owner;
        bound = owner;
        if (expansion->PathStep) {
            position = expansion->PathPosition;
            owner = -1;
        } else {
            entry = expansion->EntryIndex;
            owner = expansion->OwningInterfaceFrame;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Error getting descending label index, frame: %u", top);
    return STATUS_NOT_FOUND;
}

NTSTATUS CcUpdateStack::DescendToLeaf()
{
    for (;;) {
        if (m_Depth == 0) {
            return STATUS_NO_MORE_FILES;
        }
        if (IsAtLastPathPosition()) {
            return STATUS_SUCCESS;
        }
        CC_UPDATE_STACK_FRAME *top = m_Frames[m_Depth - 1];
        NTSTATUS status;
        if (top->ElementsDone >= top->ElementCount) {
            status = Ascend();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Ascend: %!STATUS!", status);
                return status;
            }
            continue;
        }
        IContextCollection *source = CcNodeCollection(top->Source);
        CC_ELEMENT element{};
        status = source->GetElement(top->IteratedIndex, top->ElementsDone, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Error getting element from CC format: %I64x label index: %u element index : %u",
                     source->GetFormatId(), static_cast<unsigned>(top->IteratedLabel), top->ElementsDone);
            return status;
        }
        NextStep step{};
        status = FindNextStep(&step);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error getting descending indices!Should never reach here!");
            return status;
        }
        ULONG64 interfaceId = 0;
        if (step.ViewedBy >= 0) {
            const CC_UPDATE_STACK_FRAME *viewed = m_Frames[step.ViewedBy];
            ICcInterface *iface = viewed->Source.Interface->GetCcInterface();
            status = iface->GetLabelInterfaceId(viewed->Label, &interfaceId);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Interface %I64x GetLabelInterfaceId %d failed %!STATUS!", iface->GetId(),
                         static_cast<int>(viewed->Label), status);
                return status;
            }
        }
        const ULONG done = top->ElementsDone++;
        if (element.Kind == CcElementCollection && element.Collection != nullptr) {
            if (interfaceId != 0) {
                IContextInterface *view = nullptr;
                status = ContextCollectionToInterface(m_Context, element.Collection, interfaceId, &view);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create interface: %I64x from CC format: %I64X", interfaceId,
                             element.Collection->GetFormatId());
                    return status;
                }
                status = PushInterfaceFrame(view, step, TRUE);
                view->Release();
            } else {
                status = PushCollectionFrame(element.Collection, step);
            }
        } else if (element.Kind == CcElementInterface && element.Interface != nullptr) {
            const ULONG64 viewId = element.Interface->GetCcInterface()->GetId();
            if (interfaceId != 0 && viewId != interfaceId) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Interface ID: %I64x doesn't match label Interface ID: %I64x", viewId,
                         interfaceId);
                return STATUS_INVALID_PARAMETER;
            }
            status = PushInterfaceFrame(element.Interface, step, FALSE);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot descend into an element that is not a CC or interface");
            return STATUS_INVALID_PARAMETER;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error descending to the next node from current index: %u", done);
            return status;
        }
    }
}

NTSTATUS CcUpdateStack::Ascend()
{
    if (m_Depth == 0) {
        return STATUS_NO_MORE_FILES;
    }
    if (m_Depth == 1) {
        // The root copy is completed by Complete.
        m_Depth = 0;
        return STATUS_SUCCESS;
    }
    CC_UPDATE_STACK_FRAME *child = m_Frames[m_Depth - 1];
    CC_UPDATE_STACK_FRAME *parent = m_Frames[m_Depth - 2];
    IContextCollection *rebuilt = nullptr;
    NTSTATUS status = child->Copy->CollectionCompleted(&rebuilt);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to complete the updated CC: %!STATUS!", status);
        return status;
    }
    IContextInterface *view = nullptr;
    CC_ELEMENT link{};
    if (child->Source.IsCollection || child->CreatedView) {
        link = CcMakePointerElement(CcElementCollection, rebuilt);
    } else {
        const ULONG64 interfaceId = child->Source.Interface->GetCcInterface()->GetId();
        status = ContextCollectionToInterface(m_Context, rebuilt, interfaceId, &view);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to re-create CC interface ID: %llu from the updated CC format: %llu ",
                     static_cast<unsigned long long>(interfaceId),
                     static_cast<unsigned long long>(rebuilt->GetFormatId()));
        } else {
            link = CcMakePointerElement(CcElementInterface, view);
        }
    }
    if (NT_SUCCESS(status)) {
        status = parent->Copy->AppendElement(parent->IteratedIndex, &link);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Unable to append the updated CC format: %llu to its parent format: %llu at index %lu",
                     static_cast<unsigned long long>(rebuilt->GetFormatId()),
                     static_cast<unsigned long long>(CcNodeCollection(parent->Source)->GetFormatId()),
                     static_cast<unsigned long>(parent->IteratedLabel));
        }
    }
    ReleaseInterface(view);
    rebuilt->Release();

    if (child->PathStep) {
        m_PathPosition = m_PathPosition > 0 ? m_PathPosition - 1 : 0;
        if (!child->Source.IsCollection) {
            m_CurrentInterfaceFrame = child->OwningInterfaceFrame;
        }
    }
    ResetFrame(child);
    --m_Depth;
    return status;
}

void CcUpdateStack::HandOut(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy)
{
    // After the walk the root frame still names the root and its copy.
    const CC_UPDATE_STACK_FRAME *frame =
        m_Depth > 0 ? m_Frames[m_Depth - 1] : (m_FrameCount > 0 ? m_Frames[0] : nullptr);
    if (frame == nullptr) {
        *leaf = CcCollectionNode(nullptr);
        *leafCopy = nullptr;
        return;
    }
    *leaf = frame->Source;
    *leafCopy = frame->Copy;
}

NTSTATUS CcUpdateStack::Initialize(ComponentContext *context, CC_PATH_NODE root, IPopulateCollection *target,
                                   USHORT pathCount, const USHORT *path, CC_PATH_NODE *leaf,
                                   IPopulateCollection **leafCopy)
{
    *leaf = CcCollectionNode(nullptr);
    *leafCopy = nullptr;
    if (m_Initialized || m_Depth > 0 || m_FrameCount > 0) {
        Clear();
    }
    IContextCollection *rootCollection = IsNullNode(root) ? nullptr : CcNodeCollection(root);
    if (rootCollection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, root.IsCollection ? "Input CC is null" : "Input CC Interface is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (pathCount == 0 || path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path label count cannot be 0");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (target != nullptr) {
        status = CheckTargetFormat(rootCollection, target);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    m_Context = context;
    m_Target = target;
    m_Path = path;
    m_PathCount = pathCount;
    m_PathPosition = -1;
    m_CurrentInterfaceFrame = -1;

    const NextStep first{path[0], TRUE, 0, -1, 0, -1};
    status = root.IsCollection ? PushCollectionFrame(root.Collection, first)
                               : PushInterfaceFrame(root.Interface, first, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set first stack frame: %!STATUS!", status);
        return status;
    }
    m_Initialized = TRUE;
    status = DescendToLeaf();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to descend from first stack frame: %!STATUS!", status);
    }
    HandOut(leaf, leafCopy);
    return status;
}

NTSTATUS CcUpdateStack::NextLeaf(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy)
{
    NTSTATUS status = STATUS_NO_MORE_FILES;
    if (m_Depth > 0) {
        status = Ascend();
        if (NT_SUCCESS(status)) {
            status = DescendToLeaf();
        }
    }
    HandOut(leaf, leafCopy);
    return status;
}

NTSTATUS CcUpdateStack::Complete(IContextCollection **root)
{
    if (m_Depth != 0 || m_FrameCount == 0 || m_Frames[0]->Copy == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    IContextCollection *rebuilt = nullptr;
    const NTSTATUS status = m_Frames[0]->Copy->CollectionCompleted(&rebuilt);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to complete the updated CC: %!STATUS!", status);
        return status;
    }
    ReleaseInterface(*root);
    *root = rebuilt;
    return STATUS_SUCCESS;
}

void CcUpdateStack::Clear()
{
    for (ULONG i = 0; i < m_FrameCount; ++i) {
        ResetFrame(m_Frames[i]);
    }
    m_Depth = 0;
    m_Initialized = FALSE;
    m_PathPosition = -1;
    m_CurrentInterfaceFrame = -1;
    m_Path = nullptr;
    m_PathCount = 0;
    m_Target = nullptr;
    m_Context = nullptr;
}

void CcUpdateStack::Free()
{
    Clear();
    for (ULONG i = 0; i < m_FrameCount; ++i) {
        ExFreePoolWithTag(m_Frames[i], QV_TAG_CC_UPDATE_FRAME);
    }
    if (m_Frames != nullptr) {
        ExFreePoolWithTag(m_Frames, QV_TAG_CC_UPDATE_FRAME);
        m_Frames = nullptr;
    }
    m_FrameCount = 0;
    m_FrameCapacity = 0;
}

// ---- CcUpdateStackList -------------------------------------------------------------

NTSTATUS CcUpdateStackList::PushEntry(IContextInterface *view, USHORT label, IPopulateCollection *target,
                                      USHORT lastLabel, CC_INTERFACE_UPDATE_STACK_FRAME **entry)
{
    *entry = nullptr;
    if (m_InUse >= m_Count) {
        if (m_Count == 0xFFFFFFFFu) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Reached max uint32 CC_INTERFACE_UPDATE_STACK_FRAME");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        void *block = ExAllocatePoolWithTag(PagedPool, sizeof(CC_INTERFACE_UPDATE_STACK_FRAME),
                                            QV_TAG_CC_UPDATE_LIST_ENTRY);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate CC_UPDATE_STACK_FRAME");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!GrowPointerArray(m_Entries, m_Count, m_Capacity, QV_TAG_CC_UPDATE_LIST_ENTRY)) {
            ExFreePoolWithTag(block, QV_TAG_CC_UPDATE_LIST_ENTRY);
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not push CC_UPDATE_STACK_FRAME");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_Entries[m_Count++] = new (block) CC_INTERFACE_UPDATE_STACK_FRAME{};
    }
    CC_INTERFACE_UPDATE_STACK_FRAME *next = m_Entries[m_InUse++];
    next->Stack.Clear();
    next->View = view;
    next->Label = label;
    next->Target = target;
    next->Leaf = CcCollectionNode(nullptr);
    next->LeafCopy = nullptr;
    next->LastLabel = lastLabel;
    *entry = next;
    return STATUS_SUCCESS;
}

void CcUpdateStackList::PopEntry()
{
    if (m_InUse == 0) {
        return;
    }
    CC_INTERFACE_UPDATE_STACK_FRAME *top = m_Entries[--m_InUse];
    top->Stack.Clear();
    top->Leaf = CcCollectionNode(nullptr);
    top->LeafCopy = nullptr;
}

NTSTATUS CcUpdateStackList::Expand(IContextInterface *view, USHORT label, IPopulateCollection *target)
{
    for (;;) {
        const CcLabelFulfillment *record = nullptr;
        NTSTATUS status = GetFulfillmentPath(view, label, &record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        CC_INTERFACE_UPDATE_STACK_FRAME *entry = nullptr;
        status = PushEntry(view, label, target, record->Path[record->PathLength - 1], &entry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        IContextCollection *collection = view->GetContextCollection();
        status = entry->Stack.Initialize(m_Context, CcCollectionNode(collection), target, record->PathLength,
                                         record->Path, &entry->Leaf, &entry->LeafCopy);
        if (status == STATUS_NO_MORE_FILES) {
            PopEntry();
            return status;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize interface for update: %I64x, label:%d,format: %I64x",
                     view->GetCcInterface()->GetId(), static_cast<int>(label), collection->GetFormatId());
            return status;
        }
        if (entry->Leaf.IsCollection) {
            return STATUS_SUCCESS;
        }
        view = entry->Leaf.Interface;
        label = entry->LastLabel;
        target = entry->LeafCopy;
    }
}

// Hands out the top entry's collection leaf, or moves on until there is one:
// an expansion that reaches nothing gives the walk back to the entry below,
// which goes on with its next leaf.
NTSTATUS CcUpdateStackList::Walk(NTSTATUS status, CC_PATH_NODE *leaf, IPopulateCollection **leafCopy,
                                 USHORT *lastLabel)
{
    for (;;) {
        if (status == STATUS_SUCCESS) {
            CC_INTERFACE_UPDATE_STACK_FRAME *top = TopEntry();
            *leaf = top->Leaf;
            *leafCopy = top->LeafCopy;
            *lastLabel = top->LastLabel;
            return STATUS_SUCCESS;
        }
        if (status != STATUS_NO_MORE_FILES) {
            return status;
        }
        CC_INTERFACE_UPDATE_STACK_FRAME *top = TopEntry();
        if (top == nullptr) {
            return STATUS_NO_MORE_FILES;
        }
        status = top->Stack.NextLeaf(&top->Leaf, &top->LeafCopy);
        if (status == STATUS_NO_MORE_FILES) {
            PopEntry();
            continue;
        }
        if (NT_SUCCESS(status) && !top->Leaf.IsCollection) {
            status = Expand(top->Leaf.Interface, top->LastLabel, top->LeafCopy);
        }
    }
}

NTSTATUS CcUpdateStackList::Begin(ComponentContext *context, IContextInterface *view, USHORT label,
                                  IPopulateCollection *target, CC_PATH_NODE *leaf, IPopulateCollection **leafCopy,
                                  USHORT *lastLabel)
{
    *leaf = CcCollectionNode(nullptr);
    *leafCopy = nullptr;
    *lastLabel = 0;
    Clear();
    IContextCollection *collection = view != nullptr ? view->GetContextCollection() : nullptr;
    if (collection == nullptr || target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input CC Interface is null");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckTargetFormat(collection, target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Context = context;
    status = Expand(view, label, target);
    return Walk(status, leaf, leafCopy, lastLabel);
}

NTSTATUS CcUpdateStackList::NextLeaf(CC_PATH_NODE *leaf, IPopulateCollection **leafCopy, USHORT *lastLabel)
{
    *leaf = CcCollectionNode(nullptr);
    *leafCopy = nullptr;
    *lastLabel = 0;
    if (m_InUse == 0) {
        return STATUS_NO_MORE_FILES;
    }
    return Walk(STATUS_NO_MORE_FILES, leaf, leafCopy, lastLabel);
}

void CcUpdateStackList::Clear()
{
    while (m_InUse > 0) {
        PopEntry();
    }
}

void CcUpdateStackList::Free()
{
    Clear();
    for (ULONG i = 0; i < m_Count; ++i) {
        m_Entries[i]->~CC_INTERFACE_UPDATE_STACK_FRAME();
        ExFreePoolWithTag(m_Entries[i], QV_TAG_CC_UPDATE_LIST_ENTRY);
    }
    if (m_Entries != nullptr) {
        ExFreePoolWithTag(m_Entries, QV_TAG_CC_UPDATE_LIST_ENTRY);
        m_Entries = nullptr;
    }
    m_Count = 0;
    m_Capacity = 0;
}
