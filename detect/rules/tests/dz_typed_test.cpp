// The integer families as evaluators see them: operands (literals of every
// width, registers, selectors) read into temporaries, type tests, the
// listed edge results through whole expression and condition records, and
// every family over its limits through register operands against a plain
// reference. A refused operation leaves its destination as it was.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/tests/dz_operand_fixture.h"

namespace {

using dztest::kEvent;

constexpr ULONG U8 = RegisterTypeUInt8, U16 = RegisterTypeUInt16, U32 = RegisterTypeUInt32, U64 = RegisterTypeUInt64;
constexpr ULONG I8 = RegisterTypeInt8, I16 = RegisterTypeInt16, I32 = RegisterTypeInt32, I64 = RegisterTypeInt64;

// The literal operand value type of a family.
USHORT LiteralOf(ULONG type) { return static_cast<USHORT>(type <= U64 ? type - 1 : type - I8 + 19); }

class TypedTest : public dztest::OperandTest {
protected:
    void SetUp() override
    {
        OperandTest::SetUp();
        IPopulateCollection *p = New(kEvent);
        Put(p, 0, CcElementUInt32, 9);
        Put(p, 2, CcElementInt16, 0xFFFE);
        Text(p, 1, u"x");
        Prepare(Complete(p));
    }

    static DarozazozuValue Lit(ULONG type, ULONG64 value) { return Value(LiteralOf(type), value); }

    static DarozazozuExpression Expr(USHORT op, DarozazozuValue left, DarozazozuValue right)
    {
        DarozazozuExpression e{};
        e.Operator = op;
        e.Left = left;
        e.Right = right;
        return e;
    }

    // Runs a family member into register 7 (holding a marker first); the
    // marker stays when the operation fails.
    template <typename F>
    NTSTATUS Run(F &&member, ULONG64 *slot = nullptr, ULONG *type = nullptr)
    {
        Register::Clear(Reg(7));
        EXPECT_EQ(Register::AppendValue(Reg(7), RegisterTypeUInt64, 0xABCD), STATUS_SUCCESS);
        const NTSTATUS status = member(Reg(7));
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(Reg(7)->GetValueType(), RegisterTypeUInt64);
            EXPECT_EQ(Reg(7)->m_Slots[0], 0xABCDu);
        } else {
            EXPECT_EQ(Reg(7)->m_Count, 1u);
        }
        if (slot != nullptr && Reg(7)->m_Count == 1) {
            *slot = Reg(7)->m_Slots[0];
        }
        if (type != nullptr) {
            *type = Reg(7)->GetValueType();
        }
        return status;
    }

    std::u16string Text7()
    {
        const UNICODE_STRING *s =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(Reg(7)->m_Slots[0]));
        return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2);
    }
};

TEST_F(TypedTest, TypeTestsAndResolution)
{
    ASSERT_EQ(WriteNumericResult(Reg(1), U16, 0x1234), STATUS_SUCCESS);
    ASSERT_EQ(Register::AppendValue(Reg(2), U8, 1), STATUS_SUCCESS);
    ASSERT_EQ(Register::AppendValue(Reg(2), U8, 2), STATUS_SUCCESS);
    DarozazozuValue text = Literal(0);
    ASSERT_EQ(WriteValue(&m_Run, &text, Reg(3)), STATUS_SUCCESS);
    struct {
        DarozazozuValue operand;
        ULONG matches; // the one family that accepts it, 0 for none
    } tests[] = {
        {Lit(U8, 1), U8},
        {Lit(I64, 1), I64},
        {RegOperand(1), U16},
        {RegOperand(2), U8}, // two values pass the test
        {RegOperand(3), 0},  // strings
        {RegOperand(4), 0},  // empty
        {RegOperand(9), 0},  // outside the window
        {Selector(DzValueContextSelectorV7, {0}), U32},
        {Selector(DzValueContextSelector, {2}), I16},
        {Selector(DzValueContextSelectorV7, {6}), 0}, // reaches nothing
        {Selector(DzValueContextSelectorV7, {1}), 0}, // a string element
        {Value(DzValueString, 0), 0},
    };
    for (const auto &t : tests) {
        for (ULONG family = U8; family <= I64; ++family) {
            EXPECT_EQ(IsNumericType(&m_Run, &t.operand, family), family == t.matches)
                << t.operand.ValueType << " family " << family;
        }
    }
    EXPECT_TRUE(m_Trace.Contains("Could not get register"));
    EXPECT_TRUE(m_Trace.Contains("Could not check unsupported/invalid register type"));
    EXPECT_TRUE(m_Trace.Contains("Could not resolve CC_ELEMENT value: "));
    EXPECT_TRUE(m_Trace.Contains("Could check unsupported/invalid input type"));

    struct {
        DarozazozuValue operand;
        ULONG family;
        NTSTATUS status;
        ULONG64 value;
    } values[] = {
        {Lit(I8, 0xFF), U16, STATUS_SUCCESS, 0xFFFF},        // -1 sign-extended, reduced
        {Lit(U32, 0x12345), U8, STATUS_SUCCESS, 0x45},       // reduced
        {Lit(U8, 0x1FF), I64, STATUS_SUCCESS, 0xFF},         // own width, zero-extended
        {Lit(I16, 0x8000), I32, STATUS_SUCCESS, 0xFFFF8000}, // sign-extended
        {RegOperand(1), U16, STATUS_SUCCESS, 0x1234},
        {RegOperand(1), U32, STATUS_BAD_CONFIGURATION, 0}, // registers are not converted
        {RegOperand(2), U8, STATUS_BAD_CONFIGURATION, 0},  // two values
        {RegOperand(4), U8, STATUS_BAD_CONFIGURATION, 0},  // none
        {RegOperand(9), U8, STATUS_BAD_CONFIGURATION, 0},
        {Selector(DzValueContextSelectorV7, {0}), U32, STATUS_SUCCESS, 9},
        {Selector(DzValueContextSelectorV7, {0}), U64, STATUS_BAD_CONFIGURATION, 0},
        {Selector(DzValueContextSelectorV7, {6}), U8, STATUS_BAD_CONFIGURATION, 0},
        {Value(DzValueString, 0), U8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &v : values) {
        ULONG64 value = 1;
        EXPECT_EQ(ResolveTypedNumericValue(&m_Run, &v.operand, v.family, &value), v.status)
            << v.operand.ValueType << " family " << v.family;
        EXPECT_EQ(value, NT_SUCCESS(v.status) ? v.value : 0) << v.operand.ValueType;
    }
    EXPECT_TRUE(m_Trace.Contains("Invalid register type 2"));
    EXPECT_TRUE(m_Trace.Contains("Invalid register index 9; 8 registers available"));
    EXPECT_TRUE(m_Trace.Contains("Invalid type: 3"));
    EXPECT_TRUE(m_Trace.Contains("Could not resolve unsupported/invalid input type to numeric values"));
}

TEST_F(TypedTest, ListedOperatorResults)
{
    struct {
        ULONG family;
        USHORT op;
        ULONG64 left, right;
        NTSTATUS status;
        ULONG64 result;
    } cases[] = {
        {U8, DzOperatorPlus7, 250, 10, 0, 4},
        {U32, DzOperatorMinus7, 1, 2, 0, 0xFFFFFFFF},
        {I16, DzOperatorMultiply, 300, 300, 0, 0x5F90},
        {I8, DzOperatorDivide, 0xF9, 2, 0, 0xFD}, // -7 / 2 = -3
        {I8, DzOperatorModulo, 0xF9, 2, 0, 0xFF}, // -1
        {I8, DzOperatorDivide, 0x80, 0xFF, 0, 1},
        {I8, DzOperatorModulo, 0x80, 0xFF, 0, 0},
        {I64, DzOperatorDivide, 0x8000000000000000ull, ~0ull, 0, 1},
        {U16, DzOperatorDivide, 7, 0, STATUS_DZ_DIVIDE_BY_ZERO, 0},
        {I32, DzOperatorModulo, 7, 0, STATUS_DZ_DIVIDE_BY_ZERO, 0},
        {U8, DzOperatorBitwiseXor, 0xF0, 0xFF, 0, 0x0F},
        {U8, 3, 1, 1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &c : cases) {
        const DarozazozuExpression e = Expr(c.op, Lit(c.family, c.left), Lit(c.family, c.right));
        ULONG64 slot = 0;
        ULONG type = 0;
        EXPECT_EQ(Run([&](Register *d) { return EvaluateNumericOperator(&m_Run, c.family, &e, d); }, &slot, &type),
                  c.status)
            << c.op << " family " << c.family;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(slot, c.result) << c.op << " family " << c.family;
            EXPECT_EQ(type, c.family);
        }
    }
    EXPECT_TRUE(m_Trace.Contains("Right hand operand is zero: "));
    EXPECT_TRUE(m_Trace.Contains("Invalid Numeric V7 Operator."));

    struct {
        ULONG family;
        USHORT op;
        ULONG64 value;
        NTSTATUS status;
        ULONG64 result;
    } unary[] = {
        {I8, DzOperatorNegate, 0x80, 0, 1},
        {I8, DzOperatorNegate, 5, 0, 0xFB},
        {U8, DzOperatorBitwiseNot, 5, 0, 0xFA},
        {I64, DzOperatorBitwiseNot, 0, 0, ~0ull},
        {U8, DzOperatorPlus7, 5, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &u : unary) {
        // The right operand is not read: a string there changes nothing.
        const DarozazozuExpression e = Expr(u.op, Lit(u.family, u.value), Value(DzValueString, 0));
        ULONG64 slot = 0;
        EXPECT_EQ(Run([&](Register *d) { return EvaluateNumericUnaryOperator(&m_Run, u.family, &e, d); }, &slot),
                  u.status)
            << u.op;
        if (NT_SUCCESS(u.status)) {
            EXPECT_EQ(slot, u.result) << u.op;
        }
    }

    struct {
        ULONG family;
        USHORT op;
        ULONG64 value;
        DarozazozuValue count;
        NTSTATUS status;
        ULONG64 result;
    } shifts[] = {
        {U8, DzOperatorBitwiseLeftShift7, 0x81, Lit(U8, 7), 0, 0x80},
        {U8, DzOperatorBitwiseLeftShift7, 0x81, Lit(U8, 8), STATUS_INVALID_PARAMETER, 0},
        {I8, DzOperatorBitwiseRightShift7, 0x80, Lit(U64, 1), 0, 0xC0},
        {I8, DzOperatorSignedRightShift, 0x80, Lit(U16, 7), 0, 0xFF},
        {U64, DzOperatorBitwiseRightShift7, 1ull << 63, Lit(U32, 1), 0, 1ull << 62},
        {U64, DzOperatorBitwiseLeftShift7, 1, Lit(U8, 63), 0, 1ull << 63},
        {U32, DzOperatorBitwiseLeftShift7, 1, Lit(I8, 1), STATUS_INVALID_PARAMETER, 0},
        {U32, DzOperatorPlus7, 1, Lit(U8, 1), STATUS_INVALID_PARAMETER, 0},
        {U32, DzOperatorBitwiseLeftShift7, 1, Selector(DzValueContextSelectorV7, {0}), 0, 1u << 9},
    };
    for (const auto &s : shifts) {
        const DarozazozuExpression e = Expr(s.op, Lit(s.family, s.value), s.count);
        ULONG64 slot = 0;
        EXPECT_EQ(Run([&](Register *d) { return EvaluateNumericShift(&m_Run, s.family, &e, d); }, &slot), s.status)
            << s.op << " family " << s.family;
        if (NT_SUCCESS(s.status)) {
            EXPECT_EQ(slot, s.result) << s.op << " family " << s.family;
        }
    }
    EXPECT_TRUE(
        m_Trace.Contains("Right hand width operand is wider than the width of the type of the left numeric value: "));
    EXPECT_TRUE(m_Trace.Contains("Right underlying type is not an unsigned int: "));
    EXPECT_TRUE(m_Trace.Contains("Unsupported operator encountered: "));
}

TEST_F(TypedTest, ListedConditions)
{
    struct {
        ULONG family;
        USHORT code;
        ULONG64 left, right;
        NTSTATUS status;
        BOOLEAN result;
    } cases[] = {
        {U8, DzConditionAllBits, 0xF0, 0x30, 0, TRUE},   {U8, DzConditionAllBits, 0xF0, 0x0F, 0, FALSE},
        {U8, DzConditionAnyBit, 0xF0, 0x0F, 0, FALSE},   {I32, DzConditionLess, 0xFFFFFFFF, 1, 0, TRUE},
        {U32, DzConditionLess, 0xFFFFFFFF, 1, 0, FALSE}, {I16, DzConditionGreaterOrEqual, 0x8000, 0x7FFF, 0, FALSE},
        {U64, DzConditionNotEqual, 1, 2, 0, TRUE},       {I8, DzConditionEqual, 0xFF, 0xFF, 0, TRUE},
        {U8, 33, 1, 1, STATUS_INVALID_PARAMETER, FALSE},
    };
    for (const auto &c : cases) {
        DarozazozuCondition condition{};
        condition.Operator = c.code;
        condition.Left = Lit(c.family, c.left);
        condition.Right = Lit(c.family, c.right);
        BOOLEAN result = !c.result;
        EXPECT_EQ(EvaluateNumericCondition(&m_Run, c.family, &condition, &result), c.status) << c.code;
        EXPECT_EQ(result, c.result) << c.code << " family " << c.family;
    }
    EXPECT_TRUE(m_Trace.Contains("Invalid Conditional type: "));
    EXPECT_TRUE(m_Trace.Contains("Failed to evaluate numeric conditional: "));
    // A failing operand fails the condition with the operand's status.
    DarozazozuCondition condition{};
    condition.Operator = DzConditionEqual;
    condition.Left = Lit(U8, 1);
    condition.Right = RegOperand(5); // empty
    BOOLEAN result = TRUE;
    EXPECT_EQ(EvaluateNumericCondition(&m_Run, U8, &condition, &result), STATUS_BAD_CONFIGURATION);
    EXPECT_FALSE(result);
    EXPECT_TRUE(m_Trace.Contains("Failed to resolve Right numeric value: "));
}

TEST_F(TypedTest, ListedCastsAndText)
{
    struct {
        ULONG from;
        USHORT op;
        ULONG64 value;
        ULONG64 to; // destination type id
        NTSTATUS status;
        ULONG64 result;
        const char *message;
    } casts[] = {
        {I64, DzOperatorCastSaturate, 300, 19, 0, 0x7F, nullptr},
        {I64, DzOperatorCastSaturate, static_cast<ULONG64>(-300), 19, 0, 0x80, nullptr},
        {U64, DzOperatorCastSaturate, 0x1234, 0, 0, 0xFF, nullptr},
        {I32, DzOperatorCastTruncate, 40000, 20, 0, 0x9C40, nullptr},
        {U64, DzOperatorCastZeroExtend, 1, 0, STATUS_INVALID_PARAMETER, 0,
         "Dest type ID smaller than lval width: rightValueSize=1 leftValueSize=8"},
        {U8, DzOperatorCastTruncate, 1, 1, STATUS_INVALID_PARAMETER, 0,
         "Lval type must be larger than dest type ID: rightValueSize=2 leftValueSize=1"},
        {U8, DzOperatorCastToSigned, 0xF5, 19, 0, 0xF5, nullptr},
        {U8, DzOperatorCastToSigned, 0xF5, 20, STATUS_INVALID_PARAMETER, 0,
         "Dest type ID does not match lval width: rightValueSize=2 leftValueSize=1"},
        {U8, DzOperatorCastToSigned, 1, 4, STATUS_INVALID_PARAMETER, 0, "Invalid RHS darozazozu value : "},
        {I8, DzOperatorCastSignExtend, 0xFE, 22, 0, ~1ull, nullptr},
        {I8, DzOperatorCastZeroExtend, 1, 1, STATUS_INVALID_PARAMETER, 0, "Incorrectly signed type for expression"},
        {I8, DzOperatorPlus7, 1, 19, STATUS_INVALID_PARAMETER, 0, "Unsupported parameters encountered: "},
    };
    for (const auto &c : casts) {
        const DarozazozuExpression e = Expr(c.op, Lit(c.from, c.value), Value(DzValueUint64, c.to));
        ULONG64 slot = 0;
        ULONG type = 0;
        EXPECT_EQ(Run([&](Register *d) { return EvaluateNumericCast(&m_Run, c.from, &e, d); }, &slot, &type), c.status)
            << c.op << " " << c.value;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(slot, c.result) << c.op << " " << c.value;
            EXPECT_EQ(type, NumericLiteralRegisterType(c.to));
        } else {
            EXPECT_TRUE(m_Trace.Contains(c.message)) << c.message;
        }
    }
    // The target must be a 64-bit literal.
    const DarozazozuExpression byRegister = Expr(DzOperatorCastSaturate, Lit(I64, 1), Lit(U32, 19));
    EXPECT_EQ(Run([&](Register *d) { return EvaluateNumericCast(&m_Run, I64, &byRegister, d); }),
              STATUS_INVALID_PARAMETER);

    struct {
        ULONG family;
        USHORT op;
        ULONG64 value;
        ULONG64 base;
        NTSTATUS status;
        std::u16string text;
    } texts[] = {
        {I8, DzOperatorIntegerToString, 0xFB, 10, 0, u"-5"},
        {U64, DzOperatorIntegerToString, 255, 16, 0, u"FF"},
        {U32, DzOperatorIntegerToString, 1234, 0, 0, u"1234"},
        {U32, DzOperatorIntegerToString, 1234, 0x100000000ull, 0, u"1234"}, // the low 32 bits
        {U32, DzOperatorIntegerToString, 1, 3, STATUS_INVALID_PARAMETER, u""},
        {I64, DzOperatorIntegerToString, 1ull << 63, 2, 0, u"-1" + std::u16string(63, u'0')},
        {I16, DzOperatorIntegerToAscii, 0x8000, 10, 0, u"-32768"},
        {U8, DzOperatorIntegerToLargeUnicode, 0, 8, 0, u"0"},
    };
    for (const auto &t : texts) {
        const DarozazozuExpression e = Expr(t.op, Lit(t.family, t.value), Value(DzValueUint64, t.base));
        ULONG type = 0;
        EXPECT_EQ(Run([&](Register *d) { return EvaluateIntegerToText(&m_Run, t.family, &e, d); }, nullptr, &type),
                  t.status)
            << t.op << " base " << t.base;
        if (!NT_SUCCESS(t.status)) {
            continue;
        }
        if (t.op == DzOperatorIntegerToString) {
            EXPECT_EQ(type, RegisterTypeString);
            EXPECT_EQ(Text7(), t.text);
            continue;
        }
        ASSERT_EQ(type, RegisterTypeBuffer);
        const SIZED_BUFFER *b =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(Reg(7)->m_Slots[0]));
        std::u16string got;
        if (t.op == DzOperatorIntegerToAscii) {
            got.assign(b->Data, b->Data + b->Size);
        } else {
            got.assign(reinterpret_cast<const char16_t *>(b->Data), b->Size / 2);
        }
        EXPECT_EQ(got, t.text);
    }
    EXPECT_TRUE(m_Trace.Contains("Failed to convert number to unicode string in base 3: "));
    const DarozazozuExpression notLiteral = Expr(DzOperatorIntegerToString, Lit(U8, 1), Lit(U32, 10));
    EXPECT_EQ(Run([&](Register *d) { return EvaluateIntegerToText(&m_Run, U8, &notLiteral, d); }),
              STATUS_INVALID_PARAMETER);
}

TEST_F(TypedTest, OperandsAreReadBeforeTheDestinationIsWritten)
{
    // Plus7 with Left and the destination both register 3.
    ASSERT_EQ(WriteNumericResult(Reg(3), U32, 40), STATUS_SUCCESS);
    ASSERT_EQ(WriteNumericResult(Reg(4), U32, 2), STATUS_SUCCESS);
    const DarozazozuExpression e = Expr(DzOperatorPlus7, RegOperand(3), RegOperand(4));
    ASSERT_EQ(EvaluateNumericOperator(&m_Run, U32, &e, Reg(3)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(3)->m_Slots[0], 42u);
    const DarozazozuExpression shift = Expr(DzOperatorBitwiseLeftShift7, RegOperand(3), RegOperand(3));
    ASSERT_EQ(WriteNumericResult(Reg(3), U32, 3), STATUS_SUCCESS);
    ASSERT_EQ(EvaluateNumericShift(&m_Run, U32, &shift, Reg(3)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(3)->m_Slots[0], 24u);
    const DarozazozuExpression cast = Expr(DzOperatorCastZeroExtend, RegOperand(3), Value(DzValueUint64, 3));
    ASSERT_EQ(EvaluateNumericCast(&m_Run, U32, &cast, Reg(3)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(3)->GetValueType(), U64);
    EXPECT_EQ(Reg(3)->m_Slots[0], 24u);
    // A selector that reaches nothing fails the resolution without a
    // message of its own.
    m_Trace.Clear();
    ULONG64 value = 0;
    const DarozazozuValue nothing = Selector(DzValueContextSelectorV7, {6});
    EXPECT_EQ(ResolveTypedNumericValue(&m_Run, &nothing, U16, &value), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(m_Trace.Text(), "");
}

// Every family at 0, 1, max, min and -1 through register operands: the
// two-operand operators and the relations against a plain reference in
// 128-bit arithmetic reduced to the width.
TEST_F(TypedTest, FamiliesOverTheirLimitsThroughRegisters)
{
    for (ULONG family = U8; family <= I64; ++family) {
        const ULONG width = NumericWidth(family) * 8;
        const bool isSigned = family >= I8;
        const unsigned __int128 modulus = static_cast<unsigned __int128>(1) << width;
        const __int128 max = isSigned ? (static_cast<__int128>(1) << (width - 1)) - 1 : __int128(modulus - 1);
        const __int128 min = isSigned ? -(static_cast<__int128>(1) << (width - 1)) : 0;
        const auto slotOf = [&](__int128 v) {
            return static_cast<ULONG64>(static_cast<unsigned __int128>(v) % modulus);
        };
        const auto valueOf = [&](ULONG64 slot) {
            __int128 v = slot;
            return isSigned && v > max ? v - __int128(modulus) : v;
        };
        const __int128 limits[] = {0, 1, max, min, -1};
        for (const __int128 l : limits) {
            for (const __int128 r : limits) {
                ASSERT_EQ(WriteNumericResult(Reg(1), family, slotOf(l)), STATUS_SUCCESS);
                ASSERT_EQ(WriteNumericResult(Reg(2), family, slotOf(r)), STATUS_SUCCESS);
                const __int128 lv = valueOf(slotOf(l));
                const __int128 rv = valueOf(slotOf(r));
                struct {
                    USHORT op;
                    __int128 expect;
                    bool defined;
                } ops[] = {
                    {DzOperatorPlus7, lv + rv, true},
                    {DzOperatorMinus7, lv - rv, true},
                    {DzOperatorMultiply, __int128((static_cast<unsigned __int128>(slotOf(lv)) * slotOf(rv)) % modulus),
                     true},
                    {DzOperatorBitwiseAnd7, __int128(slotOf(lv) & slotOf(rv)), true},
                    {DzOperatorDivide, rv == 0 ? 0 : (isSigned && lv == min && rv == -1 ? 1 : lv / rv), rv != 0},
                    {DzOperatorModulo, rv == 0 ? 0 : (rv == -1 ? 0 : lv % rv), rv != 0},
                };
                for (const auto &o : ops) {
                    const DarozazozuExpression e = Expr(o.op, RegOperand(1), RegOperand(2));
                    const NTSTATUS status = EvaluateNumericOperator(&m_Run, family, &e, Reg(3));
                    ASSERT_EQ(status, o.defined ? STATUS_SUCCESS : STATUS_DZ_DIVIDE_BY_ZERO) << o.op;
                    if (o.defined) {
                        ASSERT_EQ(Reg(3)->m_Slots[0], slotOf(o.expect))
                            << "family " << family << " op " << o.op << " " << static_cast<long long>(lv) << ", "
                            << static_cast<long long>(rv);
                    }
                }
                DarozazozuCondition condition{DzConditionLess, RegOperand(1), RegOperand(2)};
                BOOLEAN less = FALSE;
                ASSERT_EQ(EvaluateNumericCondition(&m_Run, family, &condition, &less), STATUS_SUCCESS);
                ASSERT_EQ(less != FALSE, lv < rv) << "family " << family;
            }
        }
    }
}

} // namespace
