// Call, Return and CallExternal over a prepared run (frames, window,
// arguments and results), the stack table of the call operators, and the
// text-to-integer operators: unparsable text empties the destination and
// succeeds, a refused base or type id fails and leaves it.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_calls.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/darozazozu_unicode.h"
#include "detect/rules/tests/dz_operand_fixture.h"

namespace {

std::string CallSource(int depth)
{
    return "channel 128\nengine 7 0\nconfig 7\nregisters 8\nstack " + std::to_string(depth) +
           "\nbehavior 5 0 1000 0\n"
           "list Finish:0 Finish:0\n" // 0: the entry list
           "list Finish:0 Finish:0\n" // 1: a function body
           "list Finish:0\n"          // 2
           "external Lookup 0/2 0/8\n"
           "expression Plus7 4:abc 5:[x,yz] 0\n"
           "expression Plus7 6:x0102 16:[x01,x0203] 0\n";
}

class CallTest : public dztest::OperandTest {
protected:
    void SetUp() override
    {
        OperandTest::SetUp();
        Load(CallSource(4));
    }

    const DarozazozuExtendedExpression *Ext(USHORT op, std::vector<DarozazozuValue> operands,
                                            std::vector<USHORT> destinations = {})
    {
        auto &record = m_Records.emplace_back();
        record.Operands = std::move(operands);
        record.Destinations = std::move(destinations);
        record.Expression.Operator = op;
        record.Expression.OperandCount = static_cast<USHORT>(record.Operands.size());
        record.Expression.Operands = reinterpret_cast<ULONG64>(record.Operands.data());
        record.Expression.DestinationCount = static_cast<USHORT>(record.Destinations.size());
        record.Expression.Destinations = reinterpret_cast<ULONG64>(record.Destinations.data());
        return &record.Expression;
    }

    const DarozazozuTable *List(USHORT i)
    {
        return &reinterpret_cast<const DarozazozuTable *>(Config()->InstructionLists.Items)[i];
    }

    void Enter() { ASSERT_EQ(m_Run.m_Stack.PushInstructionList(List(0), 0), STATUS_SUCCESS); }

    static DarozazozuValue U64(ULONG64 v) { return Value(DzValueUint64, v); }

    // Register 6 as the text-to-integer destination, holding a marker.
    NTSTATUS Parse(USHORT op, DarozazozuValue text, DarozazozuValue base, DarozazozuValue type)
    {
        Register::Clear(Reg(6));
        EXPECT_EQ(Register::AppendValue(Reg(6), RegisterTypeInt16, 77), STATUS_SUCCESS);
        return EvaluateTextToInteger(&m_Run, Ext(op, {text, base, type}, {6}));
    }

private:
    struct Record {
        std::vector<DarozazozuValue> Operands;
        std::vector<USHORT> Destinations;
        DarozazozuExtendedExpression Expression{};
    };
    std::deque<Record> m_Records;
};

TEST_F(CallTest, CallAndReturnMoveTheWindow)
{
    Enter();
    ASSERT_EQ(WriteNumericResult(Reg(0), RegisterTypeUInt32, 5), STATUS_SUCCESS);
    // Call list 1 with increment 2, arguments register 0 and literal 7;
    // results into the caller's registers 3 and 4.
    const auto *call = Ext(DzExtCall, {U64(1), U64(2), RegOperand(0), Value(DzValueUint8, 7)}, {3, 4});
    ASSERT_EQ(EvaluateCall(&m_Run, call), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 2);
    EXPECT_EQ(m_Run.m_Stack.Top(), 1);
    EXPECT_EQ(m_Run.m_Stack.Frame(0).m_Position, 0); // the caller stays at its Call
    EXPECT_EQ(Reg(0)->m_Slots[0], 5u);
    EXPECT_EQ(Reg(1)->GetValueType(), RegisterTypeUInt8);
    // Return the two arguments swapped, read in the callee's window.
    ASSERT_EQ(EvaluateReturn(&m_Run, Ext(DzExtReturn, {RegOperand(1), RegOperand(0)})), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 0);
    EXPECT_EQ(m_Run.m_Stack.Top(), 0);
    EXPECT_EQ(m_Run.m_Stack.Frame(0).m_Position, 1); // past the Call
    EXPECT_EQ(Reg(3)->m_Slots[0], 7u);
    EXPECT_EQ(Reg(4)->m_Slots[0], 5u);

    // Two operands pass no arguments; a Return without operands matches a
    // Call without destinations.
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(2), U64(1)})), STATUS_SUCCESS);
    ASSERT_EQ(EvaluateReturn(&m_Run, Ext(DzExtReturn, {})), DZ_STATUS_RUN_DONE);

    // A count that does not match the Call's destinations.
    Load(CallSource(4));
    Enter();
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(0)}, {1})), STATUS_SUCCESS);
    EXPECT_EQ(EvaluateReturn(&m_Run, Ext(DzExtReturn, {})), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(
        m_Trace.Contains("The number of returned values 0 doesn't match the number of values expected by the call 1"));
}

TEST_F(CallTest, CallRefusals)
{
    Enter();
    struct {
        std::vector<DarozazozuValue> operands;
        NTSTATUS status;
        const char *message;
    } cases[] = {
        {{U64(1)}, STATUS_BAD_CONFIGURATION, nullptr},
        {{Value(DzValueUint32, 1), U64(0)}, STATUS_BAD_CONFIGURATION, nullptr},
        {{U64(1), Value(DzValueUint8, 0)}, STATUS_BAD_CONFIGURATION, nullptr},
        {{U64(3), U64(0)}, STATUS_BAD_CONFIGURATION, nullptr},
        {{U64(1), U64(9)},
         STATUS_BAD_CONFIGURATION,
         "Invalid function call to instruction list 1: register array capacity exceeded. Current register offset is "
         "0, register increment is 9, register array size 8."},
        {{U64(1), U64(7), U64(1), U64(2)},
         STATUS_BAD_CONFIGURATION,
         "Invalid function call to instruction list 1: not enough registers for the function arguments. Register "
         "offset is 0, number of passed arguments 2, register array size 8."},
        {{U64(1), U64(1), Value(DzValueStringVector, 0)},
         STATUS_INVALID_PARAMETER,
         "Invalid function call to instruction list 1: unable to resolve operand 2, status "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, c.operands)), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(c.message)) << c.message;
        }
        EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 0);
        EXPECT_EQ(m_Run.m_Stack.Top(), 0);
    }
    // An increment up to the array's end leaves an empty window.
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(8)})), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 8);
    EXPECT_EQ(Reg(0), nullptr);
}

// The stack table: depth 1, depth d, Return at the top, a called list that
// ends without Return, increment 0, a push of the running list.
TEST_F(CallTest, StackTable)
{
    // Depth 1: the entry list only.
    Load(CallSource(1));
    Enter();
    EXPECT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(0)})), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(m_Trace.Contains("Unable to push function body on the compute stack: "));
    EXPECT_EQ(m_Run.m_Stack.PushInstructionList(List(2), 2), STATUS_BUFFER_TOO_SMALL);

    // Depth 3: three frames in all; the fourth push fails.
    Load(CallSource(3));
    Enter();
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(1)})), STATUS_SUCCESS);
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(2), U64(1)})), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 2);
    EXPECT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(1)})), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_Run.m_Stack.Top(), 2);

    // Return in the entry list.
    Load(CallSource(3));
    Enter();
    EXPECT_EQ(EvaluateReturn(&m_Run, Ext(DzExtReturn, {})), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Encountered a Return at the top of the stack"));
    EXPECT_TRUE(m_Trace.Contains("Failed to return from a function call: "));

    // A called list that runs out without Return.
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(2), U64(0)})), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Stack.Advance(), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Function ran out of instructions without calling Return in instruction list 2"));

    // Increment 0: the callee's window is the caller's; arguments overwrite
    // its registers 0, 1.
    Load(CallSource(3));
    Enter();
    ASSERT_EQ(WriteNumericResult(Reg(0), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteNumericResult(Reg(1), RegisterTypeUInt8, 2), STATUS_SUCCESS);
    ASSERT_EQ(EvaluateCall(&m_Run, Ext(DzExtCall, {U64(1), U64(0), Value(DzValueUint16, 7), RegOperand(0)})),
              STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Registers.m_BaseOffset, 0);
    EXPECT_EQ(Reg(0)->GetValueType(), RegisterTypeUInt16);
    EXPECT_EQ(Reg(0)->m_Slots[0], 7u);
    EXPECT_EQ(Reg(1)->m_Slots[0], 7u); // register 0 as the first argument left it

    // The list running in the top frame pushed again is not restarted.
    ASSERT_EQ(m_Run.m_Stack.Advance(), STATUS_SUCCESS);
    ASSERT_EQ(m_Run.m_Stack.PushInstructionList(List(1), 1), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.m_Stack.Top(), 1);
    EXPECT_EQ(m_Run.m_Stack.Frame(1).m_Position, 1);
}

// The host's Lookup(u32) -> string: "n=<value>" for values below 100, a
// number for 100 (a wrong type), no value for 200 and a failure for 300.
NTSTATUS Lookup(Register *arguments, Register *returns)
{
    const ULONG64 v = arguments[0].m_Slots[0];
    if (v == 300) {
        return STATUS_ACCESS_DENIED;
    }
    if (v == 100) {
        return Register::AppendValue(&returns[0], RegisterTypeUInt32, 1);
    }
    if (v == 200) {
        return STATUS_SUCCESS;
    }
    const std::u16string text = u"n=" + std::u16string(1, static_cast<char16_t>(u'0' + v % 10));
    return AppendStringToRegister(reinterpret_cast<const WCHAR *>(text.data()), static_cast<ULONG>(text.size()),
                                  &returns[0]);
}

TEST_F(CallTest, CallExternalThroughTheHostsFunctions)
{
    static const ULONG kArgs[] = {RegisterTypeUInt32};
    static const ULONG kReturns[] = {RegisterTypeString};
    const ImportedFunction imports[] = {{{}, 1, kArgs, 1, kReturns, Lookup}};
    // Without an import table the operator refuses.
    EXPECT_EQ(EvaluateCallExternal(&m_Run, Ext(DzExtCallExternal, {U64(0), Value(DzValueUint8, 3)}, {2})),
              STATUS_BAD_CONFIGURATION);
    m_Run.m_ImportedFunctions = imports;
    m_Run.m_ImportedFunctionCount = 1;
    ASSERT_EQ(WriteNumericResult(Reg(2), RegisterTypeInt8, 9), STATUS_SUCCESS);
    ASSERT_EQ(EvaluateCallExternal(&m_Run, Ext(DzExtCallExternal, {U64(0), Value(DzValueUint8, 3)}, {2})),
              STATUS_SUCCESS);
    ASSERT_EQ(Reg(2)->GetValueType(), RegisterTypeString);
    const UNICODE_STRING *s =
        ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(Reg(2)->m_Slots[0]));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / 2), u"n=3");

    struct {
        std::vector<DarozazozuValue> operands;
        std::vector<USHORT> destinations;
        NTSTATUS status;
        const char *message;
    } cases[] = {
        {{U64(0), Value(DzValueUint32, 100)},
         {2},
         STATUS_INVALID_PARAMETER,
         "Return value index 0 type 3 does not match expected type 11; check types when calling Register::Set() in "
         "the external function"},
        {{U64(0), Value(DzValueUint32, 200)},
         {2},
         STATUS_INVALID_PARAMETER,
         "Cardinality mismatch: cardinality type 0, but found 0 values"},
        {{U64(0), Value(DzValueUint32, 300)}, {2}, STATUS_ACCESS_DENIED, "Invocation of an external function failed: "},
        {{U64(0), Literal(0, true)},
         {2},
         STATUS_BAD_CONFIGURATION,
         "Failed to resolve DarozazozuValue to parameter value for imported function call arg 0: "},
        {{U64(0), Value(DzValueUint32, 1)}, {9}, STATUS_BAD_CONFIGURATION, "Unable to get register 9"},
        {{Value(DzValueUint32, 0), Value(DzValueUint32, 1)}, {2}, STATUS_BAD_CONFIGURATION, nullptr},
        {{U64(1), Value(DzValueUint32, 1)}, {2}, STATUS_BAD_CONFIGURATION, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EvaluateCallExternal(&m_Run, Ext(DzExtCallExternal, c.operands, c.destinations)), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(m_Trace.Contains(c.message)) << c.message;
        }
        EXPECT_EQ(Reg(2)->GetValueType(), RegisterTypeString); // untouched by a failure
    }
    m_Run.m_ImportedFunctions = nullptr;
    m_Run.m_ImportedFunctionCount = 0;
}

TEST_F(CallTest, TextToIntegerTable)
{
    const DarozazozuValue base10 = U64(10);
    const DarozazozuValue base16 = U64(16);
    struct {
        const char16_t *text;
        DarozazozuValue base;
        ULONG64 typeId;
        ULONG type; // 0: emptied
        ULONG64 slot;
    } cases[] = {
        {u"255", base10, 0, RegisterTypeUInt8, 255},
        {u"256", base10, 0, 0, 0},
        {u"-128", base10, 19, RegisterTypeInt8, 0x80},
        {u"128", base10, 19, 0, 0},
        {u"-129", base10, 19, 0, 0},
        {u"-0", base10, 21, RegisterTypeInt32, 0},
        {u"-5", base10, 2, 0, 0},
        {u"7fffffffffffffff", base16, 22, RegisterTypeInt64, 0x7FFFFFFFFFFFFFFFull},
        {u"-8000000000000000", base16, 22, RegisterTypeInt64, 0x8000000000000000ull},
        {u"12", U64(2), 0, 0, 0},
        {u"Z", base16, 0, 0, 0},
        {u" 1", base10, 3, 0, 0},
        {u"1 ", base10, 3, 0, 0},
        {u"+1", base10, 3, 0, 0},
        {u"", base10, 3, 0, 0},
        {u"ff", Value(DzValueUint32, 16), 1, RegisterTypeUInt16, 255}, // a 32-bit constant base
    };
    for (const auto &c : cases) {
        const std::u16string text = c.text;
        EXPECT_EQ(Parse(DzExtStringToInteger, StringOperand(text), c.base, U64(c.typeId)), STATUS_SUCCESS)
            << std::string(text.begin(), text.end());
        EXPECT_EQ(Reg(6)->GetValueType(), c.type) << std::string(text.begin(), text.end());
        EXPECT_EQ(Reg(6)->m_Count, c.type == 0 ? 0u : 1u);
        if (c.type != 0) {
            EXPECT_EQ(Reg(6)->m_Slots[0], c.slot) << std::string(text.begin(), text.end());
        }
        // The same text as UTF-16 bytes and as 8-bit bytes.
        std::vector<uint8_t> wide, narrow;
        for (char16_t ch : text) {
            wide.push_back(static_cast<uint8_t>(ch));
            wide.push_back(static_cast<uint8_t>(ch >> 8));
            narrow.push_back(static_cast<uint8_t>(ch));
        }
        wide.push_back(0x31); // an odd byte is dropped
        EXPECT_EQ(Parse(DzExtLargeUnicodeToInteger, BufferOperand(wide), c.base, U64(c.typeId)), STATUS_SUCCESS);
        EXPECT_EQ(Reg(6)->GetValueType(), c.type) << "wide " << std::string(text.begin(), text.end());
        EXPECT_EQ(Parse(DzExtAsciiToInteger, BufferOperand(narrow), c.base, U64(c.typeId)), STATUS_SUCCESS);
        EXPECT_EQ(Reg(6)->GetValueType(), c.type) << "narrow " << std::string(text.begin(), text.end());
        if (c.type != 0) {
            EXPECT_EQ(Reg(6)->m_Slots[0], c.slot);
        }
    }
    EXPECT_TRUE(m_Trace.Contains("Integer Overflow Detected"));

    // Refusals fail the operator and leave the destination.
    ASSERT_EQ(AppendStringToRegister(reinterpret_cast<const WCHAR *>(u"1"), 1, Reg(1)), STATUS_SUCCESS);
    ASSERT_EQ(AppendStringToRegister(reinterpret_cast<const WCHAR *>(u"2"), 1, Reg(1)), STATUS_SUCCESS);
    ASSERT_EQ(WriteNumericResult(Reg(2), RegisterTypeUInt32, 16), STATUS_SUCCESS);
    ASSERT_EQ(WriteNumericResult(Reg(3), RegisterTypeUInt8, 1), STATUS_SUCCESS);
    struct {
        USHORT op;
        DarozazozuValue text, base, type;
        NTSTATUS status;
        const char *message;
    } refusals[] = {
        {DzExtStringToInteger, StringOperand(u"0"), U64(36), U64(0), STATUS_BAD_CONFIGURATION,
         "Unsupported base: 36 (supported: 2, 8, 10, 16)"},
        {DzExtStringToInteger, StringOperand(u"0"), base10, U64(4), STATUS_INVALID_PARAMETER,
         "Conversion or register set failed: "},
        {DzExtStringToInteger, RegOperand(1), base10, U64(0), STATUS_BAD_CONFIGURATION,
         "Failed to resolve string value: "},
        {DzExtStringToInteger, StringOperand(u"0"), RegOperand(2), U64(0), STATUS_BAD_CONFIGURATION,
         "Failed to resolve integer base: "},
        {DzExtStringToInteger, StringOperand(u"0"), base10, Value(DzValueString, 0), STATUS_INVALID_PARAMETER,
         "Failed to resolve dest type ID: "},
        {DzExtStringToInteger, RegOperand(3), base10, U64(0), STATUS_OBJECT_TYPE_MISMATCH,
         "Failed to Get local Register value"},
        {DzExtLargeUnicodeToInteger, StringOperand(u"1"), base10, U64(0), STATUS_INVALID_PARAMETER,
         "Failed to resolve unicode buffer: "},
        {DzExtAsciiToInteger, Literal(1, true), base10, U64(0), STATUS_BAD_CONFIGURATION,
         "Failed to resolve binary buffer: "},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(Parse(r.op, r.text, r.base, r.type), r.status) << r.message;
        EXPECT_TRUE(m_Trace.Contains(r.message)) << r.message;
        EXPECT_EQ(Reg(6)->GetValueType(), RegisterTypeInt16) << r.message;
        EXPECT_EQ(Reg(6)->m_Slots[0], 77u) << r.message;
    }
    EXPECT_EQ(EvaluateTextToInteger(&m_Run, Ext(DzExtStringToInteger, {StringOperand(u"1"), base10, U64(0)}, {9})),
              STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(m_Trace.Contains("Invalid destination register 9 in StringToInteger expression"));
}

} // namespace
