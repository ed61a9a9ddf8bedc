// Quantified path queries over context collections.

#include "core/collections/cc_query.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

bool CcQuantifierEmptyResult(USHORT quantifier)
{
    switch (quantifier) {
    case CcQuantifierIndexElseFalse:
    case CcQuantifierAllElseFalse:
    case CcQuantifierAnyElseFalse:
        return false;
    case CcQuantifierIndexElseTrue:
    case CcQuantifierAllElseTrue:
    case CcQuantifierAnyElseTrue:
        return true;
    default: {
        const USHORT low = quantifier & 0x3F;
        return low != 0 && low != 2 && low != 4;
    }
    }
}

CcQueryTraversal::~CcQueryTraversal()
{
    FreeQuery();
}

void CcQueryTraversal::FreeQuery()
{
    if (m_QueryPath != nullptr) {
        ExFreePoolWithTag(m_QueryPath, QV_TAG_CC_QUERY);
        m_QueryPath = nullptr;
    }
    if (m_Results != nullptr) {
        ExFreePoolWithTag(m_Results, QV_TAG_CC_QUERY);
        m_Results = nullptr;
    }
    m_LevelCount = 0;
}

USHORT CcQueryTraversal::Quantifier(ULONG level) const
{
    USHORT code = 0;
    memcpy(&code, reinterpret_cast<const UCHAR *>(m_Query->Quantifiers) + sizeof(USHORT) * level, sizeof(code));
    return code;
}

ULONG CcQueryTraversal::LevelIndex(ULONG level) const
{
    return m_Query->Levels[level].Index;
}

// Quantifiers 0 and 1 visit only the element at the level's index; a level
// with nothing to visit takes its quantifier's empty result at once.
void CcQueryTraversal::RestrictLevel(ULONG level)
{
    const USHORT quantifier = Quantifier(level);
    CC_TRAVERSAL_LEVEL &record = m_Levels[level];
    if (quantifier == CcQuantifierIndexElseFalse || quantifier == CcQuantifierIndexElseTrue) {
        const ULONG index = LevelIndex(level);
        record.Position = index;
        if (index < record.Count) {
            record.Count = index + 1;
        }
    }
    if (record.Position >= record.Count) {
        m_Results[level] = CcQuantifierEmptyResult(quantifier) ? 1 : 0;
    }
}

void CcQueryTraversal::ApplyEarlyStop(ULONG level)
{
    const USHORT quantifier = Quantifier(level);
    const bool result = m_Results[level] != 0;
    const bool all = quantifier == CcQuantifierAllElseFalse || quantifier == CcQuantifierAllElseTrue;
    const bool any = quantifier == CcQuantifierAnyElseFalse || quantifier == CcQuantifierAnyElseTrue;
    if ((all && !result) || (any && result)) {
        m_Levels[level].Position = m_Levels[level].Count;
    }
}

NTSTATUS CcQueryTraversal::LoadCollectionLevel(ULONG level, IContextCollection *collection)
{
    const NTSTATUS status = CcTraversal::LoadCollectionLevel(level, collection);
    RestrictLevel(level);
    return status;
}

NTSTATUS CcQueryTraversal::LoadInterfaceLevel(ULONG level, IContextInterface *view)
{
    const NTSTATUS status = CcTraversal::LoadInterfaceLevel(level, view);
    RestrictLevel(level);
    return status;
}

NTSTATUS CcQueryTraversal::PopLevel()
{
    const NTSTATUS status = CcTraversal::PopLevel();
    if (NT_SUCCESS(status)) {
        m_Results[m_Depth] = m_Results[m_Depth + 1];
        ApplyEarlyStop(m_Depth);
    }
    return status;
}

NTSTATUS CcQueryTraversal::Initialize(ComponentContext *context, IContextCollection *root, const CcQuery *query,
                                      CC_QUERY_FILTER filter, void *filterContext)
{
    if (query == nullptr || query->LevelCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcQueryTraversal path label count cannot be 0");
        return STATUS_INVALID_PARAMETER;
    }
    if (query->Levels == nullptr || query->Quantifiers == nullptr || filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT count = query->LevelCount;
    FreeQuery();
    m_QueryPath = static_cast<USHORT *>(ExAllocatePoolWithTag(PagedPool, sizeof(USHORT) * count, QV_TAG_CC_QUERY));
    if (m_QueryPath == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate CC fulfillment path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Results = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, count, QV_TAG_CC_QUERY));
    if (m_Results == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate match result");
        FreeQuery();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < count; ++i) {
        m_QueryPath[i] = query->Levels[i].Label;
    }
    memset(m_Results, 0, count);
    m_LevelCount = count;
    m_Query = query;
    m_Filter = filter;
    m_FilterContext = filterContext;

    const NTSTATUS status = CcTraversal::Initialize(context, CcCollectionNode(root), count, m_QueryPath, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize stack");
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CcQueryTraversal::VisitNext()
{
    const ULONG depth = m_Depth;
    CC_TRAVERSAL_LEVEL &record = m_Levels[depth];
    const ULONG position = record.Position;
    CC_ELEMENT element{};
    ULONG64 interfaceId = 0;
    USHORT winType = 0;
    NTSTATUS status = GetLevelElement(&element, &interfaceId, &winType);
    ++record.Position;
    if (status == STATUS_CC_ELEMENT_NOT_FOUND) {
        m_Results[depth] = CcQuantifierEmptyResult(Quantifier(depth)) ? 1 : 0;
        record.Position = record.Count;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetElementAt failed other than not found %d %d failed %!STATUS!",
                 static_cast<int>(m_Path[depth]), static_cast<int>(position), status);
        return status;
    }
    if (!IsLastLevel()) {
        return Descend(&element, interfaceId);
    }
    status = m_Filter(m_FilterContext, &element, winType, &m_Results[depth]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Filter failed depth %d label %d, %d index %d, %d failed %!STATUS!",
                 static_cast<int>(depth), static_cast<int>(m_Path[depth]), static_cast<int>(position),
                 static_cast<int>(record.Position), static_cast<int>(record.Count), status);
        return status;
    }
    ApplyEarlyStop(depth);
    return STATUS_SUCCESS;
}

NTSTATUS CcQueryTraversal::Evaluate(BOOLEAN *answer)
{
    *answer = FALSE;
    if (!IsInitialized()) {
        return STATUS_REINITIALIZATION_NEEDED;
    }
    for (;;) {
        if (!IsLevelExhausted()) {
            const NTSTATUS status = VisitNext();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Iterate failed at depth %d (%d, %d)  %!STATUS!", static_cast<int>(m_Depth),
                         static_cast<int>(m_Levels[m_Depth].Position), static_cast<int>(m_Levels[m_Depth].Count),
                         status);
                *answer = FALSE;
                return status;
            }
            continue;
        }
        if (IsAtRoot()) {
            const bool result = m_Levels[0].Count > 0 ? m_Results[0] != 0 : CcQuantifierEmptyResult(Quantifier(0));
            *answer = result ? TRUE : FALSE;
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = PopLevel();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

NTSTATUS CcQueryTraversal::Run(ComponentContext *context, IContextCollection *root, const CcQuery *query,
                               CC_QUERY_FILTER filter, void *filterContext, BOOLEAN *answer)
{
    *answer = FALSE;
    NTSTATUS status = Initialize(context, root, query, filter, filterContext);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcQueryTraversal Initialize failed %!STATUS!", status);
        return status;
    }
    status = Evaluate(answer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcQueryTraversal Evaluate failed %!STATUS!", status);
    }
    return status;
}
