#pragma once
// The Expression instruction's evaluator: operators 0 to 61 of an
// expression record into its destination register (numbers, typed family
// selection, strings, vectors, copies, lists, writes, collection ids), the
// automaton, join and conversion operators among them.

#include "detect/rules/darozazozu_context.h"

// Operator codes the evaluator names.
enum : USHORT {
    DzOpPlus = 0,
    DzOpMinus = 1,
    DzOpConcat = 2,
    DzOpStringVectorIndex = 4,
    DzOpCopy = 5,
    DzOpInitializeVector = 6,
    DzOpMultiMatch = 7,
    DzOpLargeUnicodeVectorIndex = 10,
    DzOpBinaryVectorIndex = 11,
    DzOpMultiMatchLargeUnicode = 12,
    DzOpMultiMatchBinary = 13,
    DzOpBitwiseRightShift = 14,
    DzOpBitwiseLeftShift = 15,
    DzOpBitwiseAnd = 16,
    DzOpBitwiseOr = 17,
    DzOpConvertToTagCollection = 18,
    DzOpStringToUpper = 22,
    DzOpStringToLower = 23,
    DzOpStringSplit = 37,
    DzOpStringToUtf16Buffer = 38,
    DzOpUtf16BufferToString = 39,
    DzOpListCount = 40,
    DzOpListIndex = 41,
    DzOpListFill = 42,
    DzOpListIntersectSize = 43,
    DzOpWrite = 44,
    DzOpConvertCcToInterface = 45,
    DzOpConvertInterfaceToCc = 46,
    DzOpGetCcFormatId = 47,
    DzOpGetCcInterfaceId = 48,
    DzOpMultiMatch7 = 49,
    DzOpMultiMatchLargeUnicode7 = 50,
    DzOpMultiMatchBinary7 = 51,
    DzOpBinaryLength = 58,
    DzOpJoinLargeUnicodes = 60,
};

// Operand value types that only mark what an operand means.
enum : USHORT {
    DzValueVectorElement = 13, // payload: a 32-bit element index
    DzValueVectorType = 14,    // payload: the vector's value type
    DzValueUint16Literal = 18,
};

// The destination is located first; with a trace entry the record is
// copied into it.
NTSTATUS EvaluateExpression(ExecutionContext *context, const DarozazozuExpression *expression, DzTraceEntry *entry);
