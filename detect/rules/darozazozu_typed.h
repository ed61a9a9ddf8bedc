#pragma once
// The operand side of the eight integer families: the type test of an
// operand, its resolution into values of a family's type, and the
// conditions and operators that read their operands and write one result.
// A family is named by its register type (1-8: unsigned 8 to 64 bits, then
// signed 8 to 64 bits). Operands are read into temporary registers and
// taken out as plain values before the destination is written, so the
// destination may be one of the operand registers. An operation that fails
// before writing leaves the destination as it was.

#include "detect/rules/darozazozu_context.h"
#include "detect/rules/darozazozu_numeric.h"

// The register type of an element kind's number, 0 for other kinds.
ULONG NumericElementRegisterType(UCHAR kind);

// Whether the operand is of the family's type: a literal of its literal
// type, a register of its register type, or a selector reaching exactly one
// element of its element kind. Failures are logged and give false.
bool IsNumericType(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType);
// Fills the destination with the operand's values as the family's type:
// literals converted, registers and selector elements as they are (they
// must be of that type already).
NTSTATUS ResolveAllNumericValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType,
                                 Register *destination);
// Exactly one value of the family's type (in the slot's low bytes).
NTSTATUS ResolveTypedNumericValue(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType,
                                  ULONG64 *value);

NTSTATUS EvaluateNumericCondition(ExecutionContext *context, ULONG registerType, const DarozazozuCondition *condition,
                                  BOOLEAN *result);
NTSTATUS EvaluateNumericOperator(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                                 Register *destination);
NTSTATUS EvaluateNumericUnaryOperator(ExecutionContext *context, ULONG registerType,
                                      const DarozazozuExpression *expression, Register *destination);
// registerType is the shifted (left) value's family.
NTSTATUS EvaluateNumericShift(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                              Register *destination);
// registerType is the source family; the right operand names the target.
NTSTATUS EvaluateNumericCast(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                             Register *destination);
NTSTATUS EvaluateIntegerToText(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                               Register *destination);
