#pragma once
// Extended operators that move between instruction lists and call out:
// Call and Return over the frame stack and register window, CallExternal
// through the host's imported functions, and the text-to-integer operators
// over the strict parsers. Each takes the run's context and the extended
// expression record; the operator dispatcher advances past the operators
// that complete normally, except Return, which advances its caller itself
// (Call leaves the caller where it is until that Return).

#include "detect/rules/darozazozu_context.h"

// Extended operator codes served here.
enum : USHORT {
    DzExtStringToInteger = 0,
    DzExtLargeUnicodeToInteger = 1,
    DzExtReturn = 8,
};

inline constexpr ULONG QV_TAG_DZ_CALL_REGISTERS = 322;

// Operators 0-2: text in operand 0, base in 1, destination type id in 2.
// Text that is no number of the type clears the destination and succeeds.
NTSTATUS EvaluateTextToInteger(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
NTSTATUS EvaluateCall(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
// DZ_STATUS_RUN_DONE when returning leaves nothing to run.
NTSTATUS EvaluateReturn(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
NTSTATUS EvaluateCallExternal(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
