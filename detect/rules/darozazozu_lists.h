#pragma once
// The list operators of the ExpressionExtended instruction: editing
// (set, insert, slice, concat, remove, sorted insert and delete, sort),
// the sorted-list algebra (intersect, union, difference, unique, merge) and
// StringListToLower. Each rewrites its first operand's register in place;
// operand counts and aliasing are checked before anything is resolved.
// The algebra assumes sorted inputs and neither sorts nor checks them.

#include "detect/rules/darozazozu_context.h"

NTSTATUS EvaluateListEdit(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
NTSTATUS EvaluateListAlgebra(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
NTSTATUS EvaluateStringListToLower(ExecutionContext *context, const DarozazozuExtendedExpression *expression);

// The algebra over two registers of the run (b unused by unique); the
// result replaces a. Temporaries come from the pool.
NTSTATUS ListIntersect(Register *a, const Register *b, TemporaryRegisterPool *pool);
NTSTATUS ListUnion(Register *a, const Register *b, TemporaryRegisterPool *pool);
NTSTATUS ListDifference(Register *a, const Register *b, TemporaryRegisterPool *pool);
NTSTATUS ListUnique(Register *a, TemporaryRegisterPool *pool);
NTSTATUS ListMerge(Register *a, const Register *b, TemporaryRegisterPool *pool);
