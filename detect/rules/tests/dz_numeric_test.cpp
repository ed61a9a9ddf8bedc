// The eight integer families: the listed cases, then every family over its
// limits (0, 1, max, min, -1) against a plain reference of the rules in
// 128-bit arithmetic; casts, literal widening and integer-to-text.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include "detect/rules/darozazozu_numeric.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

ULONG64 Op(ULONG type, USHORT op, ULONG64 l, ULONG64 r)
{
    ULONG64 out = 0xDEAD;
    EXPECT_EQ(ComputeNumericOperator(type, op, l, r, &out), STATUS_SUCCESS) << type << " " << op;
    return out;
}

ULONG64 S(LONG64 v, ULONG type) // a signed value as the type's slot
{
    const ULONG width = NumericWidth(type);
    return width == 8 ? static_cast<ULONG64>(v) : (static_cast<ULONG64>(v) & ((1ull << (width * 8)) - 1));
}

TEST(DzNumeric, ListedCases)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Op(RegisterTypeUInt8, DzOperatorPlus7, 250, 10), 4u);
    EXPECT_EQ(Op(RegisterTypeUInt32, DzOperatorMinus7, 1, 2), 0xFFFFFFFFu);
    EXPECT_EQ(Op(RegisterTypeInt16, DzOperatorMultiply, 300, 300), 0x5F90u);
    EXPECT_EQ(Op(RegisterTypeInt8, DzOperatorDivide, S(-7, 5), 2), S(-3, 5));
    EXPECT_EQ(Op(RegisterTypeInt8, DzOperatorModulo, S(-7, 5), 2), S(-1, 5));
    EXPECT_EQ(Op(RegisterTypeInt8, DzOperatorDivide, S(-128, 5), S(-1, 5)), 1u);
    EXPECT_EQ(Op(RegisterTypeInt8, DzOperatorModulo, S(-128, 5), S(-1, 5)), 0u);
    EXPECT_EQ(Op(RegisterTypeInt64, DzOperatorDivide, 0x8000000000000000ull, ~0ull), 1u);
    ULONG64 out = 0;
    EXPECT_EQ(ComputeNumericOperator(RegisterTypeUInt16, DzOperatorModulo, 5, 0, &out), STATUS_DZ_DIVIDE_BY_ZERO);
    EXPECT_TRUE(trace.Contains("Right hand operand is zero: "));
    EXPECT_EQ(ComputeNumericOperator(RegisterTypeUInt16, 22, 5, 1, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Invalid Numeric V7 Operator."));

    EXPECT_EQ(ComputeNumericUnary(RegisterTypeInt8, DzOperatorNegate, S(-128, 5), &out), STATUS_SUCCESS);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(ComputeNumericUnary(RegisterTypeInt8, DzOperatorNegate, 5, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, S(-5, 5));
    EXPECT_EQ(ComputeNumericUnary(RegisterTypeUInt8, DzOperatorBitwiseNot, 5, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, 0xFAu);

    EXPECT_EQ(ComputeNumericShift(RegisterTypeUInt8, DzOperatorBitwiseLeftShift7, 0x81, 7, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, 0x80u);
    EXPECT_EQ(ComputeNumericShift(RegisterTypeUInt8, DzOperatorBitwiseLeftShift7, 0x81, 8, &out),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(
        trace.Contains("Right hand width operand is wider than the width of the type of the left numeric value"));
    EXPECT_EQ(ComputeNumericShift(RegisterTypeInt8, DzOperatorBitwiseRightShift7, S(-128, 5), 1, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, S(-64, 5));
    EXPECT_EQ(ComputeNumericShift(RegisterTypeUInt64, DzOperatorBitwiseRightShift7, 1ull << 63, 1, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(out, 1ull << 62);

    struct {
        USHORT code;
        ULONG type;
        ULONG64 l, r;
        bool result;
    } relations[] = {
        {41, RegisterTypeUInt8, 0xF0, 0x30, true},  {41, RegisterTypeUInt8, 0xF0, 0x0F, false},
        {42, RegisterTypeUInt8, 0xF0, 0x0F, false}, {42, RegisterTypeUInt8, 0xF0, 0x11, true},
        {40, RegisterTypeInt32, S(-1, 7), 1, true}, {40, RegisterTypeUInt32, 0xFFFFFFFF, 1, false},
        {29, RegisterTypeInt64, 1, 2, true},        {30, RegisterTypeInt16, S(-2, 6), S(-2, 6), true},
        {31, RegisterTypeUInt16, 3, 2, false},      {38, RegisterTypeInt8, S(-1, 5), 0xFF, true},
        {39, RegisterTypeInt8, 1, S(-1, 5), true},
    };
    for (const auto &c : relations) {
        BOOLEAN result = 2;
        ASSERT_EQ(EvaluateNumericRelation(c.type, c.code, c.l, c.r, &result), STATUS_SUCCESS);
        EXPECT_EQ(result != 0, c.result) << c.code << " " << c.type;
    }
    BOOLEAN result = 1;
    EXPECT_EQ(EvaluateNumericRelation(RegisterTypeInt8, 33, 1, 1, &result), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(result);
    EXPECT_TRUE(trace.Contains("Invalid Conditional type: "));
}

TEST(DzNumeric, CastsAndLiterals)
{
    qv::testing::TraceCapture trace;
    struct {
        ULONG source;
        USHORT op;
        ULONG64 destinationId;
        ULONG64 value;
        NTSTATUS status;
        ULONG64 result;
        const char *message;
    } casts[] = {
        {RegisterTypeInt64, DzOperatorCastSaturate, 19, 300, 0, 127, nullptr},
        {RegisterTypeInt64, DzOperatorCastSaturate, 19, S(-300, 8), 0, 0x80, nullptr},
        {RegisterTypeUInt64, DzOperatorCastSaturate, 0, 0x1234, 0, 0xFF, nullptr},
        {RegisterTypeInt32, DzOperatorCastTruncate, 20, 40000, 0, S(-25536, 6), nullptr},
        {RegisterTypeUInt64, DzOperatorCastZeroExtend, 0, 1, STATUS_INVALID_PARAMETER, 0,
         "Dest type ID smaller than lval width: rightValueSize=1 leftValueSize=8"},
        {RegisterTypeUInt8, DzOperatorCastTruncate, 1, 1, STATUS_INVALID_PARAMETER, 0,
         "Lval type must be larger than dest type ID: rightValueSize=2 leftValueSize=1"},
        {RegisterTypeUInt8, DzOperatorCastToSigned, 19, 0xF5, 0, S(-11, 5), nullptr},
        {RegisterTypeUInt8, DzOperatorCastToSigned, 20, 0xF5, STATUS_INVALID_PARAMETER, 0,
         "Dest type ID does not match lval width: rightValueSize=2 leftValueSize=1"},
        {RegisterTypeUInt8, DzOperatorCastToSigned, 4, 1, STATUS_INVALID_PARAMETER, 0,
         "Invalid RHS darozazozu value : "},
        {RegisterTypeInt8, DzOperatorCastSignExtend, 22, 0xFF, 0, ~0ull, nullptr},
        {RegisterTypeUInt8, DzOperatorCastZeroExtend, 3, 0xFF, 0, 0xFF, nullptr},
        {RegisterTypeInt8, DzOperatorCastZeroExtend, 3, 0xFF, STATUS_INVALID_PARAMETER, 0,
         "Incorrectly signed type for expression: "},
        {RegisterTypeInt8, DzOperatorCastTruncate, 0, 1, STATUS_INVALID_PARAMETER, 0, "Sign mismatch encountered: "},
        {RegisterTypeInt16, DzOperatorCastToUnsigned, 1, 0x8000, 0, 0x8000, nullptr},
        {RegisterTypeInt16, DzOperatorCastSaturate, 20, 0x8000, 0, 0x8000, nullptr}, // same type copies
        {RegisterTypeUInt16, DzOperatorPlus7, 1, 1, STATUS_INVALID_PARAMETER, 0, "Unsupported parameters encountered"},
    };
    for (const auto &c : casts) {
        ULONG type = 0;
        ULONG64 out = 0;
        const NTSTATUS status = ComputeNumericCast(c.source, c.op, c.destinationId, c.value, &type, &out);
        EXPECT_EQ(status, c.status) << c.op << " " << c.value;
        if (status == 0) {
            EXPECT_EQ(out, c.result) << c.op << " " << c.value;
            EXPECT_EQ(type, NumericLiteralRegisterType(c.destinationId));
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.message)) << c.message;
        }
    }
    EXPECT_EQ(ConvertNumericLiteral(19, 0xFF, RegisterTypeUInt16), 0xFFFFu);
    EXPECT_EQ(ConvertNumericLiteral(2, 0x12345, RegisterTypeUInt8), 0x45u);
    EXPECT_EQ(ConvertNumericLiteral(0, 0xFFFF, RegisterTypeInt64), 0xFFu);
    EXPECT_EQ(ConvertNumericLiteral(21, 0x80000000, RegisterTypeInt64), 0xFFFFFFFF80000000ull);
}

TEST(DzNumeric, IntegerToText)
{
    qv::testing::PoolCounters pool;
    qv::testing::TraceCapture trace;
    Register reg;
    auto text = [&](ULONG type, USHORT op, ULONG64 base, ULONG64 value) -> std::string {
        const NTSTATUS status = ComputeIntegerToText(type, op, base, value, &reg);
        if (!NT_SUCCESS(status)) {
            return "error";
        }
        EXPECT_EQ(reg.GetCount(), 1u);
        if (op == DzOperatorIntegerToString) {
            EXPECT_EQ(reg.GetValueType(), RegisterTypeString);
            return qv::testing::Narrow(reinterpret_cast<ReferencedUnicodeString *>(reg.m_Slots[0])->m_String);
        }
        EXPECT_EQ(reg.GetValueType(), RegisterTypeBuffer);
        const SIZED_BUFFER &b = reinterpret_cast<ReferencedSizedBuffer *>(reg.m_Slots[0])->m_Buffer;
        if (op == DzOperatorIntegerToAscii) {
            return std::string(b.Data, b.Data + b.Size);
        }
        std::string narrow;
        for (ULONG i = 0; i + 1 < b.Size; i += 2) {
            narrow.push_back(static_cast<char>(b.Data[i]));
        }
        return narrow;
    };
    EXPECT_EQ(text(RegisterTypeInt8, DzOperatorIntegerToString, 10, S(-5, 5)), "-5");
    EXPECT_EQ(text(RegisterTypeUInt64, DzOperatorIntegerToString, 16, 255), "FF");
    EXPECT_EQ(text(RegisterTypeUInt64, DzOperatorIntegerToString, 0, 255), "255");
    EXPECT_EQ(text(RegisterTypeUInt64, DzOperatorIntegerToString, 3, 255), "error");
    EXPECT_TRUE(trace.Contains("Failed to convert number to unicode string in base 3"));
    EXPECT_EQ(text(RegisterTypeInt64, DzOperatorIntegerToString, 2, 0x8000000000000000ull),
              "-1" + std::string(63, '0'));
    EXPECT_EQ(text(RegisterTypeInt8, DzOperatorIntegerToAscii, 10, S(-128, 5)), "-128");
    EXPECT_EQ(text(RegisterTypeInt32, DzOperatorIntegerToLargeUnicode, 8, 8), "10");
    EXPECT_EQ(text(RegisterTypeUInt8, DzOperatorIntegerToString, 10, 0), "0");
    Register::Destroy(&reg);
    for (ULONG tag : {QV_TAG_DZ_TEXT_BUFFER, QV_TAG_DZ_ASCII_BUFFER, QV_TAG_DZ_TEXT_STRING, QV_TAG_REGISTER_SLOTS}) {
        EXPECT_EQ(pool.Objects(tag), 0) << tag;
    }
}

// Plain reference in 128-bit arithmetic, reduced to the width at the end.
template <typename T>
__int128 Reference(USHORT op, __int128 l, __int128 r)
{
    switch (op) {
    case DzOperatorMultiply:
        return static_cast<__int128>(static_cast<unsigned __int128>(l) * static_cast<unsigned __int128>(r));
    case DzOperatorPlus7:
        return l + r;
    case DzOperatorMinus7:
        return l - r;
    case DzOperatorBitwiseAnd7:
        return l & r;
    case DzOperatorBitwiseOr7:
        return l | r;
    case DzOperatorBitwiseXor:
        return l ^ r;
    case DzOperatorDivide:
        if (std::is_signed_v<T> && r == -1 && l == std::numeric_limits<T>::min()) {
            return 1;
        }
        return l / r;
    default:
        return r == -1 ? 0 : l % r;
    }
}

template <typename T>
void Limits(ULONG type)
{
    using U = std::make_unsigned_t<T>;
    const T values[] = {0, 1, std::numeric_limits<T>::max(), std::numeric_limits<T>::min(), static_cast<T>(-1)};
    auto slot = [](__int128 v) { return static_cast<ULONG64>(static_cast<U>(static_cast<T>(static_cast<U>(v)))); };
    for (T l : values) {
        for (T r : values) {
            for (USHORT op : {DzOperatorMultiply, DzOperatorPlus7, DzOperatorMinus7, DzOperatorBitwiseAnd7,
                              DzOperatorBitwiseOr7, DzOperatorBitwiseXor, DzOperatorDivide, DzOperatorModulo}) {
                ULONG64 out = 0;
                const NTSTATUS status = ComputeNumericOperator(type, op, slot(l), slot(r), &out);
                if ((op == DzOperatorDivide || op == DzOperatorModulo) && r == 0) {
                    EXPECT_EQ(status, STATUS_DZ_DIVIDE_BY_ZERO);
                    continue;
                }
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(out, slot(Reference<T>(op, l, r)))
                    << type << " op " << op << " " << int64_t(l) << " " << int64_t(r);
            }
            BOOLEAN lt = 0;
            ASSERT_EQ(EvaluateNumericRelation(type, DzConditionLess, slot(l), slot(r), &lt), STATUS_SUCCESS);
            EXPECT_EQ(lt != 0, l < r);
        }
        ULONG64 out = 0;
        ASSERT_EQ(ComputeNumericUnary(type, DzOperatorNegate, slot(l), &out), STATUS_SUCCESS);
        const __int128 negated = std::is_signed_v<T> && l == std::numeric_limits<T>::min() ? 1 : -__int128(l);
        EXPECT_EQ(out, slot(negated));
        ASSERT_EQ(ComputeNumericUnary(type, DzOperatorBitwiseNot, slot(l), &out), STATUS_SUCCESS);
        EXPECT_EQ(out, slot(~__int128(l)));
        for (ULONG64 count : {ULONG64{0}, ULONG64{1}, ULONG64{sizeof(T) * 8 - 1}}) {
            ASSERT_EQ(ComputeNumericShift(type, DzOperatorBitwiseLeftShift7, slot(l), count, &out), STATUS_SUCCESS);
            EXPECT_EQ(out, slot(__int128(static_cast<U>(l)) << count));
            ASSERT_EQ(ComputeNumericShift(type, DzOperatorBitwiseRightShift7, slot(l), count, &out), STATUS_SUCCESS);
            EXPECT_EQ(out, slot(__int128(l) >> count)); // arithmetic for signed, logical for unsigned
        }
        EXPECT_EQ(ComputeNumericShift(type, DzOperatorBitwiseRightShift7, slot(l), sizeof(T) * 8, &out),
                  STATUS_INVALID_PARAMETER);
    }
}

TEST(DzNumeric, FamiliesOverTheirLimits)
{
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    Limits<uint8_t>(RegisterTypeUInt8);
    Limits<uint16_t>(RegisterTypeUInt16);
    Limits<uint32_t>(RegisterTypeUInt32);
    Limits<uint64_t>(RegisterTypeUInt64);
    Limits<int8_t>(RegisterTypeInt8);
    Limits<int16_t>(RegisterTypeInt16);
    Limits<int32_t>(RegisterTypeInt32);
    Limits<int64_t>(RegisterTypeInt64);
}

} // namespace
