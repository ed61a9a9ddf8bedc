#include "detect/rules/darozazozu_format.h"

namespace {

constexpr const char *kOperators[] = {
    "Plus",
    "Minus",
    "Concat",
    "RegexSubmatch",
    "StringVectorIndex",
    "Copy",
    "InitializeVector",
    "MultiMatch",
    "RegexSubmatchLargeUnicode",
    "RegexSubmatchBinary",
    "LargeUnicodeVectorIndex",
    "BinaryVectorIndex",
    "MultiMatchLargeUnicode",
    "MultiMatchBinary",
    "BitwiseRightShift",
    "BitwiseLeftShift",
    "BitwiseAnd",
    "BitwiseOr",
    "ConvertToTagCollection",
    "Multiply",
    "Divide",
    "Modulo",
    "StringToUpper",
    "StringToLower",
    "SignedRightShift",
    "CastToSigned",
    "CastToUnsigned",
    "CastSignExtend",
    "CastZeroExtend",
    "CastTruncate",
    "CastSaturate",
    "IntegerToString",
    "IntegerToLargeUnicode",
    "IntegerToAscii",
    "Negate",
    "BitwiseNot",
    "BitwiseXor",
    "StringSplit",
    "StringToUtf16Buffer",
    "Utf16BufferToString",
    "ListCount",
    "ListIndex",
    "ListFill",
    "ListIntersectSize",
    "Write",
    "ConvertCcToInterface",
    "ConvertInterfaceToCc",
    "GetCcFormatId",
    "GetCcInterfaceId",
    "MultiMatch7",
    "MultiMatchLargeUnicode7",
    "MultiMatchBinary7",
    "BitwiseLeftShift7",
    "BitwiseRightShift7",
    "BitwiseAnd7",
    "BitwiseOr7",
    "Plus7",
    "Minus7",
    "BinaryLength",
    "JoinStrings",
    "JoinLargeUnicodes",
    "JoinBinaries",
};
static_assert(sizeof(kOperators) / sizeof(kOperators[0]) == DzLastExpressionOperator + 1);

constexpr const char *kExtendedOperators[] = {
    "StringToInteger",
    "LargeUnicodeToInteger",
    "AsciiToInteger",
    "ListSetIndex",
    "ListInsert",
    "ListSlice",
    "Call",
    "CallExternal",
    "Return",
    "ListConcat",
    "ListRemove",
    "ListSortedInsert",
    "ListSortedDelete",
    "ListIntersect",
    "ListUnion",
    "ListDifference",
    "ListSort",
    "ListUnique",
    "ListMerge",
    "MultiMatchInterpolate",
    "MultiMatchInterpolateLargeUnicode",
    "MultiMatchInterpolateBinary",
    "DFAMatchInterpolate",
    "DFAMatchInterpolateLargeUnicode",
    "DFAMatchInterpolateBinary",
    "RegexSubmatch7",
    "RegexSubmatchLargeUnicode7",
    "RegexSubmatchBinary7",
    "StringListToLower",
};
static_assert(sizeof(kExtendedOperators) / sizeof(kExtendedOperators[0]) == DzLastExtendedOperator + 1);

constexpr const char *kInstructions[] = {
    "IfElse",
    "Expression",
    "ConstructCC",
    "RunBehavior",
    "Publish",
    "Finish",
    nullptr,
    "InsertRallyPoint",
    "DeleteRallyPoints",
    "Compose",
    "ConditionalJump",
    "Jump",
    "ClearRegister",
    "LoopInit",
    "LoopStep",
    "LoopBreak",
    "ExpressionExtended",
    "MutateCcInit",
    "MutateCcLabel",
    "Panic",
};
static_assert(sizeof(kInstructions) / sizeof(kInstructions[0]) == DzInstructionKindCount);

} // namespace

const char *DarozazozuOperatorName(ULONG code)
{
    return code <= DzLastExpressionOperator ? kOperators[code] : "UNKNOWN";
}

const char *DarozazozuExtendedOperatorName(ULONG code)
{
    return code <= DzLastExtendedOperator ? kExtendedOperators[code] : "UNKNOWN";
}

const char *DarozazozuInstructionName(ULONG kind)
{
    return kind < DzInstructionKindCount ? kInstructions[kind] : nullptr;
}

ULONG DarozazozuHeaderSize(ULONG version)
{
    if (version <= 3) {
        return DAROZAZOZU_HEADER_SIZE_V2;
    }
    if (version <= 5) {
        return DAROZAZOZU_HEADER_SIZE_V4;
    }
    return version == 6 ? DAROZAZOZU_HEADER_SIZE_V6 : DAROZAZOZU_HEADER_SIZE_V7;
}
