#pragma once
// CcQueryTraversal answers a yes/no question about a context collection: it
// walks a path of labels (as CcTraversal), applies the caller's filter to
// each element at the end of the path and combines the answers level by
// level with one quantifier per level:
//
//   code  visits                         stops when a result is  empty level
//   0     the element at the level index  never                   false
//   1     the element at the level index  never                   true
//   2     all, in order                   false                   false
//   3     all, in order                   false                   true
//   4     all, in order                   true                    false
//   5     all, in order                   true                    true
//   6+    all, in order                   never                   true, but false when the
//                                                                 low 6 bits are 0, 2 or 4
//
// A level's result is that of the last element visited at it: the filter's
// answer at the last level, the level below's result elsewhere. So 2 and 3
// ask every visited element to pass, 4 and 5 some element.

#include "core/collections/cc_traversal.h"

enum : ULONG {
    QV_TAG_CC_QUERY = 386, // "cC10": the query's path and level results
};

// The caller's query record, read in place (it must outlive the evaluation).
// Packed: u16 level count, pointer to the level entries (16 bytes each: u16
// label, u32 element index for quantifiers 0 and 1, 10 bytes not read here),
// pointer to the u16 quantifier codes, one per level.
#pragma pack(push, 1)
struct CcQueryLevel {
    USHORT Label;
    ULONG Index;
    UCHAR Reserved[10];
};

struct CcQuery {
    USHORT LevelCount;
    const CcQueryLevel *Levels;
    const USHORT *Quantifiers;
};
#pragma pack(pop)
static_assert(sizeof(CcQueryLevel) == 16);
static_assert(sizeof(CcQuery) == 18);

enum CcQuantifier : USHORT {
    CcQuantifierIndexElseFalse = 0,
    CcQuantifierIndexElseTrue = 1,
    CcQuantifierAllElseFalse = 2,
    CcQuantifierAllElseTrue = 3,
    CcQuantifierAnyElseFalse = 4,
    CcQuantifierAnyElseTrue = 5,
};

// The filter: the element, the win type of the last path label in its
// collection or interface, and the result byte to set.
using CC_QUERY_FILTER = NTSTATUS (*)(void *context, const CC_ELEMENT *element, USHORT winType, UCHAR *result);

class CcQueryTraversal final : public CcTraversal {
public:
    CcQueryTraversal() = default;
    ~CcQueryTraversal() override;

    // Clears the answer, then initialises and evaluates over root.
    NTSTATUS Run(ComponentContext *context, IContextCollection *root, const CcQuery *query, CC_QUERY_FILTER filter,
                 void *filterContext, BOOLEAN *answer);

    NTSTATUS Initialize(ComponentContext *context, IContextCollection *root, const CcQuery *query,
                        CC_QUERY_FILTER filter, void *filterContext);
    NTSTATUS Evaluate(BOOLEAN *answer);

protected:
    NTSTATUS LoadCollectionLevel(ULONG level, IContextCollection *collection) override;
    NTSTATUS LoadInterfaceLevel(ULONG level, IContextInterface *view) override;
    NTSTATUS PopLevel() override;

private:
    USHORT Quantifier(ULONG level) const;
    ULONG LevelIndex(ULONG level) const;
    void RestrictLevel(ULONG level);
    void ApplyEarlyStop(ULONG level);
    NTSTATUS VisitNext();
    void FreeQuery();

    const CcQuery *m_Query = nullptr;
    CC_QUERY_FILTER m_Filter = nullptr;
    void *m_FilterContext = nullptr;
    USHORT *m_QueryPath = nullptr; // the levels' labels (QV_TAG_CC_QUERY)
    UCHAR *m_Results = nullptr;    // one per level (QV_TAG_CC_QUERY)
    USHORT m_LevelCount = 0;
};

// The result of a level with nothing to visit.
bool CcQuantifierEmptyResult(USHORT quantifier);
