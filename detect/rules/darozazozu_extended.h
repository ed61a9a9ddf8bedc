#pragma once
// The ExpressionExtended instruction: one table of operators 0 to 28, each
// row naming its evaluator and whether the evaluator moves the instruction
// pointer itself (Call enters the called list, Return advances its
// caller). Every other operator is followed by one Advance, whose status
// is the instruction's (DZ_STATUS_RUN_DONE when the program has ended).
// Rows without an evaluator refuse the operator.

#include "detect/rules/darozazozu_context.h"

using DzExtendedEvaluator = NTSTATUS (*)(ExecutionContext *context, const DarozazozuExtendedExpression *expression);

struct DzExtendedOperator {
    DzExtendedEvaluator m_Evaluate; // null: not available
    bool m_MovesPointer;
};

// Rows 0 to DzLastExtendedOperator.
const DzExtendedOperator *DzExtendedOperatorTable();

NTSTATUS EvaluateExpressionExtended(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
