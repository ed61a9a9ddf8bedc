#pragma once
// Operators that run automata, join register values and convert between
// collections and their interface views: the submatch and multi-match
// expression operators, the joins, ConvertCcToInterface and
// ConvertInterfaceToCc, and the extended interpolation (19-24) and
// capture-group (25-27) operators. The destination has been located by the
// caller for the expression forms.

#include "detect/rules/darozazozu_context.h"

// The most strings one automaton run takes (its count field is 8 bits).
inline constexpr ULONG DZ_MAX_AUTOMATON_INPUTS = 255;
// Capture groups a submatch collection may ask for.
inline constexpr ULONG DZ_MAX_SUBMATCH_GROUPS = 9;

// Formats of the capture-group collections: the container and its entries
// for strings, UTF-16 buffers and byte buffers.
enum : ULONG64 {
    DzFormatSubmatchIndex = 0x157,
    DzFormatSubmatchIndices = 0x158,
    DzFormatSubmatchIndexLargeUnicode = 0x159,
    DzFormatSubmatchIndicesLargeUnicode = 0x15A,
    DzFormatSubmatchIndexBinary = 0x15B,
    DzFormatSubmatchIndicesBinary = 0x15C,
};

// Expression operators 3, 8 and 9.
NTSTATUS EvaluateRegexSubmatchExpression(ExecutionContext *context, const DarozazozuExpression *expression,
                                         Register *destination);
// 7, 12, 13, 49, 50 and 51.
NTSTATUS EvaluateMultiMatchExpression(ExecutionContext *context, const DarozazozuExpression *expression,
                                      Register *destination);
// 59, 60 and 61.
NTSTATUS EvaluateJoinExpression(ExecutionContext *context, const DarozazozuExpression *expression,
                                Register *destination);
NTSTATUS EvaluateConvertCcToInterface(ExecutionContext *context, const DarozazozuExpression *expression,
                                      Register *destination);
NTSTATUS EvaluateConvertInterfaceToCc(ExecutionContext *context, const DarozazozuExpression *expression,
                                      Register *destination);

// Extended operators 19 to 24 (operands: automaton, inputs, interpolants).
NTSTATUS EvaluateInterpolationMatch(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
// Extended operators 25 to 27 (operands: input, automaton, group count).
NTSTATUS EvaluateRegexSubmatch7(ExecutionContext *context, const DarozazozuExtendedExpression *expression);
