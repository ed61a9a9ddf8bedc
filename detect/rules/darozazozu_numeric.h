#pragma once
// Arithmetic of the eight integer families of rule programs (register types
// 1-8): relations, wrapping operators, division with its fixed edge results,
// shifts, casts, literal widening and integer-to-text. Values travel as
// 8-byte slots whose low bytes of the type's width are significant; results
// come back with the bytes above the width cleared. The operand-reading
// evaluators call these once their operands are in temporaries, so the
// destination may be one of the operand registers.

#include "detect/rules/darozazozu_register.h"

// Condition codes of the numeric relations.
enum : USHORT {
    DzConditionNotEqual = 29,
    DzConditionGreaterOrEqual = 30,
    DzConditionLessOrEqual = 31,
    DzConditionEqual = 38,
    DzConditionGreater = 39,
    DzConditionLess = 40,
    DzConditionAllBits = 41,
    DzConditionAnyBit = 42,
};

// Expression operator codes served by the families.
enum : USHORT {
    DzOperatorMultiply = 19,
    DzOperatorDivide = 20,
    DzOperatorModulo = 21,
    DzOperatorSignedRightShift = 24,
    DzOperatorCastToSigned = 25,
    DzOperatorCastToUnsigned = 26,
    DzOperatorCastSignExtend = 27,
    DzOperatorCastZeroExtend = 28,
    DzOperatorCastTruncate = 29,
    DzOperatorCastSaturate = 30,
    DzOperatorIntegerToString = 31,
    DzOperatorIntegerToLargeUnicode = 32,
    DzOperatorIntegerToAscii = 33,
    DzOperatorNegate = 34,
    DzOperatorBitwiseNot = 35,
    DzOperatorBitwiseXor = 36,
    DzOperatorBitwiseLeftShift7 = 52,
    DzOperatorBitwiseRightShift7 = 53,
    DzOperatorBitwiseAnd7 = 54,
    DzOperatorBitwiseOr7 = 55,
    DzOperatorPlus7 = 56,
    DzOperatorMinus7 = 57,
};

inline constexpr ULONG QV_TAG_DZ_TEXT_BUFFER = 340;
inline constexpr ULONG QV_TAG_DZ_ASCII_BUFFER = 341;
inline constexpr ULONG QV_TAG_DZ_TEXT_STRING = 342;

inline constexpr NTSTATUS STATUS_DZ_DIVIDE_BY_ZERO = static_cast<NTSTATUS>(0xC0000094);

constexpr bool IsNumericRegisterType(ULONG type) { return type >= RegisterTypeUInt8 && type <= RegisterTypeInt64; }
constexpr bool IsSignedRegisterType(ULONG type) { return type >= RegisterTypeInt8 && type <= RegisterTypeInt64; }
// Width in bytes of a numeric register type.
ULONG NumericWidth(ULONG registerType);
// Register type of a numeric literal value type (0-3, 19-22); 0 for others.
ULONG NumericLiteralRegisterType(ULONG64 literalType);

// A literal of its own value type taken at its width, zero- or sign-extended
// and reduced to the register type's width.
ULONG64 ConvertNumericLiteral(ULONG64 literalType, ULONG64 payload, ULONG registerType);

NTSTATUS EvaluateNumericRelation(ULONG registerType, USHORT code, ULONG64 left, ULONG64 right, BOOLEAN *result);
NTSTATUS ComputeNumericOperator(ULONG registerType, USHORT op, ULONG64 left, ULONG64 right, ULONG64 *result);
NTSTATUS ComputeNumericUnary(ULONG registerType, USHORT op, ULONG64 value, ULONG64 *result);
NTSTATUS ComputeNumericShift(ULONG registerType, USHORT op, ULONG64 value, ULONG64 count, ULONG64 *result);
// destinationTypeId is the destination's literal value type.
NTSTATUS ComputeNumericCast(ULONG sourceType, USHORT op, ULONG64 destinationTypeId, ULONG64 value,
                            ULONG *destinationType, ULONG64 *result);
// The text of the value in the low 32 bits of base (0 means 10) as a string
// (IntegerToString) or buffer of UTF-16 or 8-bit characters.
NTSTATUS ComputeIntegerToText(ULONG registerType, USHORT op, ULONG64 base, ULONG64 value, Register *destination);
// Clears the destination and stores the one result.
NTSTATUS WriteNumericResult(Register *destination, ULONG registerType, ULONG64 value);
