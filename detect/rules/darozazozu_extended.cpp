#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_extended.h"

#include "detect/rules/darozazozu_automaton.h"
#include "detect/rules/darozazozu_calls.h"
#include "detect/rules/darozazozu_lists.h"
#include "runtime/base/trace.h"

namespace {

constexpr DzExtendedOperator kOperators[DzLastExtendedOperator + 1] = {
    {EvaluateTextToInteger, false},      // 0 StringToInteger
    {EvaluateTextToInteger, false},      // 1 LargeUnicodeToInteger
    {EvaluateTextToInteger, false},      // 2 AsciiToInteger
    {EvaluateListEdit, false},           // 3 ListSetIndex
    {EvaluateListEdit, false},           // 4 ListInsert
    {EvaluateListEdit, false},           // 5 ListSlice
    {EvaluateCall, true},                // 6 Call
    {EvaluateCallExternal, false},       // 7 CallExternal
    {EvaluateReturn, true},              // 8 Return
    {EvaluateListAlgebra, false},        // 9 ListConcat
    {EvaluateListEdit, false},           // 10 ListRemove
    {EvaluateListEdit, false},           // 11 ListSortedInsert
    {EvaluateListEdit, false},           // 12 ListSortedDelete
    {EvaluateListAlgebra, false},        // 13 ListIntersect
    {EvaluateListAlgebra, false},        // 14 ListUnion
    {EvaluateListAlgebra, false},        // 15 ListDifference
    {EvaluateListEdit, false},           // 16 ListSort
    {EvaluateListAlgebra, false},        // 17 ListUnique
    {EvaluateListAlgebra, false},        // 18 ListMerge
    {EvaluateInterpolationMatch, false}, // 19 MultiMatchInterpolate
    {EvaluateInterpolationMatch, false}, // 20 MultiMatchInterpolateLargeUnicode
    {EvaluateInterpolationMatch, false}, // 21 MultiMatchInterpolateBinary
    {EvaluateInterpolationMatch, false}, // 22 DFAMatchInterpolate
    {EvaluateInterpolationMatch, false}, // 23 DFAMatchInterpolateLargeUnicode
    {EvaluateInterpolationMatch, false}, // 24 DFAMatchInterpolateBinary
    {EvaluateRegexSubmatch7, false},     // 25 RegexSubmatch7
    {EvaluateRegexSubmatch7, false},     // 26 RegexSubmatchLargeUnicode7
    {EvaluateRegexSubmatch7, false},     // 27 RegexSubmatchBinary7
    {EvaluateStringListToLower, false},  // 28 StringListToLower
};

} // namespace

const DzExtendedOperator *DzExtendedOperatorTable() { return kOperators; }

NTSTATUS EvaluateExpressionExtended(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    if (expression->Operator > DzLastExtendedOperator || kOperators[expression->Operator].m_Evaluate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ExpressionExtended operator");
        return STATUS_BAD_CONFIGURATION;
    }
    const DzExtendedOperator &row = kOperators[expression->Operator];
    const NTSTATUS status = row.m_Evaluate(context, expression);
    if (!NT_SUCCESS(status) || row.m_MovesPointer) {
        return status;
    }
    return context->m_Stack.Advance();
}
