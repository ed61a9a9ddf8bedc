// Path traversal over nested context collections and interface views.

#include "core/collections/cc_traversal.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

bool IsNull(const CC_PATH_NODE &node)
{
    return node.IsCollection ? node.Collection == nullptr : node.Interface == nullptr;
}

bool SameNode(const CC_PATH_NODE &a, const CC_PATH_NODE &b)
{
    if (a.IsCollection != b.IsCollection) {
        return false;
    }
    return a.IsCollection ? a.Collection == b.Collection : a.Interface == b.Interface;
}

} // namespace

void CcReferenceNode(const CC_PATH_NODE &node)
{
    if (node.IsCollection) {
        if (node.Collection != nullptr) {
            node.Collection->AddRef();
        }
    } else if (node.Interface != nullptr) {
        node.Interface->AddRef();
    }
}

void CcReleaseNode(CC_PATH_NODE &node)
{
    if (node.IsCollection) {
        ReleaseInterface(node.Collection);
    } else {
        ReleaseInterface(node.Interface);
    }
}

IContextCollection *CcNodeCollection(const CC_PATH_NODE &node)
{
    if (node.IsCollection) {
        return node.Collection;
    }
    return node.Interface != nullptr ? node.Interface->GetContextCollection() : nullptr;
}

NTSTATUS CcResolvePathLabel(IContextCollectionFormat *format, USHORT entry, USHORT *label)
{
    if (format->IsEventFormat()) {
        return format->GetLabelIndexByFieldId(entry, label);
    }
    *label = entry;
    return STATUS_SUCCESS;
}

CcTraversal::~CcTraversal()
{
    CcTraversal::Reset();
}

void CcTraversal::Reset()
{
    if (m_Levels != nullptr) {
        for (USHORT i = 0; i < m_PathCount; ++i) {
            if (!IsNull(m_Levels[i].Object)) {
                CcReleaseNode(m_Levels[i].Object);
            }
        }
        ExFreePoolWithTag(m_Levels, QV_TAG_CC_TRAVERSAL_LEVELS);
        m_Levels = nullptr;
    }
    m_Path = nullptr;
    m_PathCount = 0;
    m_Depth = 0;
    m_UseDefaults = 0;
    m_Initialized = FALSE;
    m_Started = FALSE;
    m_Context = nullptr;
    m_DescendStatus = STATUS_SUCCESS;
}

NTSTATUS CcTraversal::LoadLevel(ULONG level, CC_PATH_NODE object, ULONG count)
{
    CC_TRAVERSAL_LEVEL &record = m_Levels[level];
    if (IsNull(record.Object) || !SameNode(record.Object, object)) {
        CcReferenceNode(object);
        if (!IsNull(record.Object)) {
            CcReleaseNode(record.Object);
        }
        record.Object = object;
    }
    record.Position = 0;
    record.Count = count;
    return STATUS_SUCCESS;
}

NTSTATUS CcTraversal::LoadCollectionLevel(ULONG level, IContextCollection *collection)
{
    ULONG count = 0;
    const NTSTATUS status = collection->GetElementCountByLabelOrFieldId(m_Path[level], &count);
    if (!NT_SUCCESS(status)) {
        count = 0;
    }
    LoadLevel(level, CcCollectionNode(collection), count);
    return status;
}

NTSTATUS CcTraversal::LoadInterfaceLevel(ULONG level, IContextInterface *view)
{
    ULONG count = 0;
    const NTSTATUS status = view->GetElementCountEx(m_Context, m_Path[level], m_UseDefaults, &count);
    if (!NT_SUCCESS(status)) {
        count = 0;
    }
    LoadLevel(level, CcInterfaceNode(view), count);
    return status;
}

NTSTATUS CcTraversal::PopLevel()
{
    if (m_Depth == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    --m_Depth;
    return STATUS_SUCCESS;
}

NTSTATUS CcTraversal::Descend(const CC_ELEMENT *element, ULONG64 interfaceId)
{
    const ULONG next = m_Depth + 1;
    if (next >= m_PathCount) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    if (element->Kind == CcElementCollection && element->Collection != nullptr) {
        IContextCollection *collection = element->Collection;
        if (interfaceId != 0) {
            IContextInterface *view = nullptr;
            status = ContextCollectionToInterface(m_Context, collection, interfaceId, &view);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create interface: %I64x from CC format: %I64X", interfaceId,
                         collection->GetFormatId());
                return status;
            }
            status = LoadInterfaceLevel(next, view);
            view->Release();
        } else {
            status = LoadCollectionLevel(next, collection);
        }
    } else if (element->Kind == CcElementInterface && element->Interface != nullptr) {
        IContextInterface *view = element->Interface;
        const ULONG64 viewId = view->GetCcInterface()->GetId();
        if (viewId != interfaceId) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Interface ID: %I64x doesn't match label Interface ID: %I64x", viewId,
                     interfaceId);
            return STATUS_INVALID_PARAMETER;
        }
        status = LoadInterfaceLevel(next, view);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot descend into an element that is not a CC or interface");
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        m_Depth = next;
    }
    return status;
}

NTSTATUS CcTraversal::Initialize(ComponentContext *context, CC_PATH_NODE root, USHORT pathCount, const USHORT *path,
                                 ULONG useDefaults)
{
    if (m_Initialized) {
        Reset();
    }
    if (IsNull(root)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcTraversal Input CC/Interface is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (pathCount == 0 || path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcTraversal path label count cannot be 0");
        return STATUS_INVALID_PARAMETER;
    }
    const size_t size = sizeof(CC_TRAVERSAL_LEVEL) * pathCount;
    m_Levels = static_cast<CC_TRAVERSAL_LEVEL *>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_CC_TRAVERSAL_LEVELS));
    if (m_Levels == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate stack");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(static_cast<void *>(m_Levels), 0, size); // every level empty: a null object
    m_PathCount = pathCount;
    m_Path = path;
    m_UseDefaults = useDefaults;
    m_Context = context;
    m_Depth = 0;
    m_DescendStatus = STATUS_SUCCESS;

    const NTSTATUS status =
        root.IsCollection ? LoadCollectionLevel(0, root.Collection) : LoadInterfaceLevel(0, root.Interface);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize stack");
        Reset();
        return status;
    }
    m_Initialized = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CcTraversal::GetLevelElement(CC_ELEMENT *element, ULONG64 *interfaceId, USHORT *winType)
{
    CC_TRAVERSAL_LEVEL &level = m_Levels[m_Depth];
    const USHORT entry = m_Path[m_Depth];
    *interfaceId = 0;
    NTSTATUS status;
    if (level.Object.IsCollection) {
        IContextCollectionFormat *format = level.Object.Collection->GetFormat();
        if (format == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        format->AddRef();
        USHORT label = 0;
        status = CcResolvePathLabel(format, entry, &label);
        if (NT_SUCCESS(status)) {
            status = format->GetLabelInterfaceId(label, interfaceId);
            if (status == STATUS_CC_INVALID_LABEL_TYPE) {
                *interfaceId = 0;
                status = STATUS_SUCCESS;
            } else if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Format %I64x GetLabelInterfaceId %d failed %!STATUS!", format->GetId(),
                         static_cast<int>(label), status);
            }
        }
        if (NT_SUCCESS(status) && winType != nullptr) {
            status = format->GetLabelWinType(label, winType);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetLabelWinType %d %d failed %!STATUS!", static_cast<int>(label),
                         static_cast<int>(level.Position), status);
            }
        }
        format->Release();
        if (NT_SUCCESS(status)) {
            status = level.Object.Collection->GetElement(label, level.Position, element);
        }
        return status;
    }

    ICcInterface *iface = level.Object.Interface->GetCcInterface();
    status = iface->GetLabelInterfaceId(entry, interfaceId);
    if (status == STATUS_CC_INVALID_LABEL_TYPE) {
        *interfaceId = 0;
        status = STATUS_SUCCESS;
    } else if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Interface %I64x GetLabelInterfaceId %d failed %!STATUS!", iface->GetId(),
                 static_cast<int>(entry), status);
        return status;
    }
    if (winType != nullptr) {
        status = iface->GetLabelWinType(entry, winType);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Interface GetLabelWinType %d %d failed %!STATUS!", static_cast<int>(entry),
                     static_cast<int>(level.Position), status);
            return status;
        }
    }
    return level.Object.Interface->GetElementEx(m_Context, entry, level.Position, m_UseDefaults, element);
}

NTSTATUS CcTraversal::DescendToLeaf()
{
    for (;;) {
        if (IsLastLevel()) {
            return STATUS_SUCCESS;
        }
        if (!IsLevelExhausted()) {
            CC_ELEMENT element{};
            ULONG64 interfaceId = 0;
            NTSTATUS status = GetLevelElement(&element, &interfaceId, nullptr);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            ++m_Levels[m_Depth].Position;
            status = Descend(&element, interfaceId);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue;
        }
        if (IsAtRoot()) {
            return STATUS_NO_MORE_FILES;
        }
        const NTSTATUS status = PopLevel();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

NTSTATUS CcTraversal::Start(ComponentContext *context, CC_PATH_NODE root, USHORT pathCount, const USHORT *path,
                            ULONG useDefaults)
{
    const NTSTATUS status = Initialize(context, root, pathCount, path, useDefaults);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Started = TRUE;
    m_DescendStatus = DescendToLeaf();
    return m_DescendStatus;
}

NTSTATUS CcTraversal::ReadLeaf(ULONG level, ULONG index, CC_ELEMENT *element)
{
    const CC_TRAVERSAL_LEVEL &record = m_Levels[level];
    if (record.Object.IsCollection) {
        return record.Object.Collection->GetElementByLabelOrFieldId(m_Path[level], index, element);
    }
    return record.Object.Interface->GetElementEx(m_Context, m_Path[level], index, m_UseDefaults, element);
}

NTSTATUS CcTraversal::Next(CC_ELEMENT *element)
{
    if (!m_Started) {
        return STATUS_REINITIALIZATION_NEEDED;
    }
    for (;;) {
        // A walk that ended, or failed, stays over.
        if (m_DescendStatus != STATUS_SUCCESS) {
            return STATUS_NO_MORE_FILES;
        }
        if (IsLastLevel() && !IsLevelExhausted()) {
            break;
        }
        if (IsAtRoot()) {
            return STATUS_NO_MORE_FILES;
        }
        const NTSTATUS status = PopLevel();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_DescendStatus = DescendToLeaf();
        // A failure in a later branch is the caller's to see, not the end of
        // the walk; the branches before it were handed out already.
        if (!NT_SUCCESS(m_DescendStatus) && m_DescendStatus != STATUS_NO_MORE_FILES) {
            return m_DescendStatus;
        }
    }
    CC_TRAVERSAL_LEVEL &level = m_Levels[m_Depth];
    const NTSTATUS status = ReadLeaf(m_Depth, level.Position, element);
    if (NT_SUCCESS(status)) {
        ++level.Position;
    }
    return status;
}

NTSTATUS CcTraversal::CountAll(ULONG *count)
{
    *count = 0;
    if (!m_Initialized) {
        return STATUS_REINITIALIZATION_NEEDED;
    }
    ULONG sum = 0;
    NTSTATUS status;
    for (;;) {
        status = DescendToLeaf();
        if (!NT_SUCCESS(status)) {
            break;
        }
        sum += m_Levels[m_Depth].Count;
        if (IsAtRoot()) {
            break;
        }
        status = PopLevel();
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (status == STATUS_NO_MORE_FILES) {
        status = STATUS_SUCCESS;
    }
    *count = sum;
    return status;
}

NTSTATUS CcTraversal::GetLeafElement(ULONG index, CC_ELEMENT *element)
{
    if (!m_Initialized || !IsLastLevel()) {
        return STATUS_UNSUCCESSFUL;
    }
    return ReadLeaf(m_Depth, index, element);
}

NTSTATUS CcTraversal::GetElementAt(ULONG index, CC_ELEMENT *element)
{
    if (!m_Initialized) {
        return STATUS_REINITIALIZATION_NEEDED;
    }
    for (;;) {
        if (IsLastLevel()) {
            const ULONG levelCount = m_Levels[m_Depth].Count;
            if (index < levelCount) {
                return GetLeafElement(index, element);
            }
            index -= levelCount;
            if (IsAtRoot()) {
                return STATUS_CC_ELEMENT_NOT_FOUND;
            }
            const NTSTATUS status = PopLevel();
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue;
        }
        if (!IsLevelExhausted()) {
            CC_ELEMENT nested{};
            ULONG64 interfaceId = 0;
            NTSTATUS status = GetLevelElement(&nested, &interfaceId, nullptr);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            ++m_Levels[m_Depth].Position;
            status = Descend(&nested, interfaceId);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue;
        }
        if (IsAtRoot()) {
            return STATUS_CC_ELEMENT_NOT_FOUND;
        }
        const NTSTATUS status = PopLevel();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}
