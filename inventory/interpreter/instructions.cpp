#define QV_TRACE_FACILITY 3
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "core/event_bus.h"
#include "inventory/interpreter/collector_instructions.h"
#include "inventory/interpreter/conversion_instructions.h"
#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/value_helpers.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/sync/event.h"

namespace VCI {
namespace {

// Reads the operands in order; the first short read ends the decoder.
#define READ(value)                                                                                                    \
    do {                                                                                                               \
        NTSTATUS read_ = stream->ReadValue(&(value));                                                                  \
        if (!NT_SUCCESS(read_)) {                                                                                      \
            return read_;                                                                                              \
        }                                                                                                              \
    } while (0)

CommandStream *JumpStream(InstructionRecord *record)
{
    if (record == nullptr || record->Stream == nullptr) {
        ThrowVciException(20);
    }
    return record->Stream;
}

void SkipForward(CommandStream *stream, ULONG offset)
{
    if (!NT_SUCCESS(stream->Skip(offset))) {
        ThrowVciException(21);
    }
}

void ExpectVariableType(const Variable &variable, USHORT expected)
{
    if (variable.GetType() != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type: %hu expected: %hu", variable.GetType(), expected);
        ThrowVciException(9);
    }
}

Variable BooleanResult(HandlerContext *context, UCHAR flag)
{
    Variable result = context->NewVariable();
    result.SetType(VARIABLE_TYPE_BOOLEAN);
    result.SetFlag(flag);
    return result;
}

// ---- control flow ----

NTSTATUS DecodeJump(CommandStream *stream, HandlerContext *, InstructionRecord *record)
{
    ULONG offset = 0;
    READ(offset);
    SkipForward(JumpStream(record), offset);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeJumpIfLevel(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    UCHAR op = 0;
    ULONG level = 0;
    ULONG offset = 0;
    READ(op);
    READ(level);
    READ(offset);
    CommandStream *target = JumpStream(record);
    ULONG current = context->FeatureLevel;
    bool jump = false;
    switch (op) {
    case 0:
        jump = level == current;
        break;
    case 1:
        jump = level != current;
        break;
    case 2:
        jump = level < current;
        break;
    case 3:
        jump = level > current;
        break;
    case 4:
        jump = level <= current;
        break;
    case 5:
        jump = level >= current;
        break;
    default:
        ThrowVciException(19);
    }
    if (jump) {
        SkipForward(target, offset);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeJumpIfVariable(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    UCHAR mode = 0;
    ULONG slot = 0;
    ULONG offset = 0;
    READ(mode);
    READ(slot);
    READ(offset);
    CommandStream *target = JumpStream(record);
    const Variable *variable = context->FindVariable(slot);
    if (variable == nullptr || variable->GetType() != VARIABLE_TYPE_BOOLEAN) {
        ThrowVciException(19);
    }
    bool result = false;
    if (variable->GetCount() != 0 && mode <= 3) {
        bool decided = false;
        for (const VariableValue &cell : variable->Cells()) {
            const UCHAR *value = std::get_if<UCHAR>(&cell);
            if (value == nullptr) {
                if (mode <= 1) {
                    decided = true;
                    result = false;
                    break;
                }
                continue;
            }
            bool truth = *value != 0;
            if ((mode == 0 && !truth) || (mode == 1 && truth)) {
                decided = true;
                result = false;
                break;
            }
            if ((mode == 2 && truth) || (mode == 3 && !truth)) {
                decided = true;
                result = true;
                break;
            }
        }
        if (!decided) {
            result = mode <= 1;
        }
    }
    if (result) {
        SkipForward(target, offset);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSleep(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG milliseconds = 0;
    READ(milliseconds);
    // The run's sleeps together stay within the limit; what is asked beyond
    // it passes without a wait.
    const ULONG64 left = context->Settings.SleepLimitMs - std::min(context->SleptMs, context->Settings.SleepLimitMs);
    const ULONG64 granted = std::min<ULONG64>(milliseconds, left);
    context->SleptMs += granted;
    if (granted == 0) {
        return STATUS_SUCCESS;
    }
    // A stop of the bus ends the wait early instead of holding the scan.
    QV_EVENT *stop = nullptr;
    if (context->StopState != nullptr) {
        context->StopState->GetStopEvent(&stop);
    }
    if (stop != nullptr) {
        (void)QvWaitForEvent(stop, static_cast<LONG>(std::min<ULONG64>(granted, std::numeric_limits<LONG>::max())));
    } else {
        timespec wait{static_cast<time_t>(granted / 1000), static_cast<long>(granted % 1000) * 1000000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeNop(CommandStream *, HandlerContext *, InstructionRecord *) { return STATUS_SUCCESS; }

// ---- variables ----

NTSTATUS DecodeClearVariable(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    READ(slot);
    context->ClearVariable(slot);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeFilterVariable(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    ULONG mask = 0;
    ULONG dest = 0;
    READ(source);
    READ(mask);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    const Variable *filter = context->FindVariable(mask);
    if (input == nullptr || filter == nullptr || filter->GetType() != VARIABLE_TYPE_BOOLEAN ||
        input->GetCount() != filter->GetCount()) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result;
    result.SetType(input->GetType());
    result.SetFlag(input->GetFlag() & filter->GetFlag());
    for (size_t i = 0; i < input->GetCount(); ++i) {
        const UCHAR *keep = std::get_if<UCHAR>(&filter->Cell(i));
        if (keep == nullptr) {
            result.SetFlag(0);
            continue;
        }
        const VariableValue &cell = input->Cell(i);
        // Only scalar values are kept; list and table cells give nothing.
        if (*keep != 0 && cell.index() >= 2 && cell.index() <= 6) {
            result.AppendCell(cell);
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCombineVariables(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    UCHAR op = 0;
    ULONG a = 0;
    ULONG b = 0;
    ULONG dest = 0;
    READ(op);
    READ(a);
    READ(b);
    READ(dest);
    const Variable *first = context->FindVariable(a);
    const Variable *second = context->FindVariable(b);
    if (!NT_SUCCESS(CheckSetOperator(op)) || first == nullptr || second == nullptr ||
        first->GetType() != second->GetType()) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    context->StoreVariable(dest, Variable::CombineSets(*first, *second, op));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeIsNotSet(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    ULONG dest = 0;
    READ(source);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result = BooleanResult(context, input->GetFlag());
    for (const VariableValue &cell : input->Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
        } else {
            result.AppendBoolean(cell.index() == 0 ? 1 : 0);
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

// One comparison per cell: errors keep their code, cells without value give
// code 0, values go through the test.
template <class Test>
void CompareCells(const Variable &input, Variable &result, Test test)
{
    for (const VariableValue &cell : input.Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
        } else if (cell.index() == 0) {
            result.AppendError(0);
        } else {
            std::optional<bool> outcome = test(cell);
            if (outcome.has_value()) {
                result.AppendBoolean(*outcome ? 1 : 0);
            } else {
                result.AppendError(0);
            }
        }
    }
}

int CompareUnits(const VciWString &a, const VciWString &b, bool ignoreCase)
{
    size_t count = std::min(a.size(), b.size());
    for (size_t i = 0; i < count; ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (ignoreCase) {
            x = x >= u'A' && x <= u'Z' ? static_cast<char16_t>(x + 32) : x;
            y = y >= u'A' && y <= u'Z' ? static_cast<char16_t>(y + 32) : y;
        }
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool ArithmeticHolds(UCHAR op, int order)
{
    switch (op) {
    case 0:
        return order == 0;
    case 1:
        return order != 0;
    case 2:
        return order > 0;
    case 3:
        return order < 0;
    case 4:
        return order >= 0;
    case 5:
        return order <= 0;
    default:
        return false;
    }
}

// An operator above 5 is refused like a bad set operator: the destination
// is cleared.
bool RefuseOperator(HandlerContext *context, UCHAR op, ULONG dest)
{
    if (!NT_SUCCESS(CheckArithmeticCompareOperator(op))) {
        context->ClearVariable(dest);
        return true;
    }
    return false;
}

constexpr size_t kMaxUnicodeUnits = 0x7FFF;

NTSTATUS DecodeCompareString(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    UCHAR op = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(source);
    READ(op);
    READ(index);
    READ(dest);
    if (index >= context->Strings->size()) {
        ThrowVciException(17);
    }
    const Variable *input = context->FindVariable(source);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    ExpectVariableType(*input, VARIABLE_TYPE_STRING);
    const VciWString &constant = (*context->Strings)[index];
    Variable result = BooleanResult(context, input->GetFlag());
    bool ignoreCase = op == 2 || op == 3;
    bool wantEqual = op == 0 || op == 2;
    CompareCells(*input, result, [&](const VariableValue &cell) -> std::optional<bool> {
        const VciWString &text = std::get<VciWString>(cell);
        if (text.size() > kMaxUnicodeUnits || constant.size() > kMaxUnicodeUnits) {
            return std::nullopt;
        }
        bool equal = CompareUnits(text, constant, ignoreCase) == 0;
        return wantEqual ? equal : !equal;
    });
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCompareVersion(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    UCHAR op = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(source);
    READ(op);
    READ(index);
    READ(dest);
    if (index >= context->Versions->size()) {
        ThrowVciException(17);
    }
    const Variable *input = context->FindVariable(source);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    ExpectVariableType(*input, VARIABLE_TYPE_VERSION);
    if (RefuseOperator(context, op, dest)) {
        return STATUS_SUCCESS;
    }
    const Version &constant = (*context->Versions)[index];
    Variable result = BooleanResult(context, input->GetFlag());
    CompareCells(*input, result, [&](const VariableValue &cell) -> std::optional<bool> {
        return ArithmeticHolds(op, CompareVersions(std::get<Version>(cell), constant));
    });
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

template <UCHAR Signed>
NTSTATUS DecodeCompareInteger(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    UCHAR op = 0;
    ULONG64 value = 0;
    ULONG dest = 0;
    READ(source);
    READ(op);
    READ(value);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    ExpectVariableType(*input, VARIABLE_TYPE_INTEGER);
    if (RefuseOperator(context, op, dest)) {
        return STATUS_SUCCESS;
    }
    IntegerValue constant{Signed, value};
    Variable result = BooleanResult(context, input->GetFlag());
    CompareCells(*input, result, [&](const VariableValue &cell) -> std::optional<bool> {
        const IntegerValue &a = std::get<IntegerValue>(cell);
        int order = a.LessThan(constant) ? -1 : (a.Equals(constant) ? 0 : 1);
        return ArithmeticHolds(op, order);
    });
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

template <bool And>
NTSTATUS DecodeBooleanPair(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG a = 0;
    ULONG b = 0;
    ULONG dest = 0;
    READ(a);
    READ(b);
    READ(dest);
    const Variable *first = context->FindVariable(a);
    const Variable *second = context->FindVariable(b);
    if (first == nullptr || second == nullptr || first->GetType() != VARIABLE_TYPE_BOOLEAN ||
        second->GetType() != VARIABLE_TYPE_BOOLEAN || first->GetCount() != second->GetCount()) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result = BooleanResult(context, first->GetFlag() & second->GetFlag());
    for (size_t i = 0; i < first->GetCount(); ++i) {
        const UCHAR *x = std::get_if<UCHAR>(&first->Cell(i));
        const UCHAR *y = std::get_if<UCHAR>(&second->Cell(i));
        if (x == nullptr || y == nullptr) {
            result.AppendError(0);
        } else {
            result.AppendBoolean(And ? (*x != 0 && *y != 0) : (*x != 0 || *y != 0));
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeBooleanNot(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    ULONG dest = 0;
    READ(source);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr || input->GetType() != VARIABLE_TYPE_BOOLEAN) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result = BooleanResult(context, input->GetFlag());
    for (const VariableValue &cell : input->Cells()) {
        if (const UCHAR *value = std::get_if<UCHAR>(&cell)) {
            result.AppendBoolean(*value == 0 ? 1 : 0);
        } else if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
        } else {
            result.AppendError(0);
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

#undef READ

struct Registration {
    USHORT Opcode;
    DecoderFunction Decoder; // null: not built yet, so it runs as unknown
};

// level - 1 > gate in unsigned arithmetic; level 0 admits everything.
bool Admits(ULONG level, ULONG gate) { return level - 1 > gate; }

} // namespace

NTSTATUS RegisterAllInstructions(Interpreter &interpreter)
{
    ULONG level = interpreter.Core().m_RegistrationLevel;
    struct Group {
        std::initializer_list<Registration> Rows;
        bool Admitted;
    };
    auto c = CollectorDecoder;
    const Group groups[] = {
        {{{1, c(1)},
          {2, c(2)},
          {3, c(3)},
          {4, c(4)},
          {5, c(5)},
          {6, c(6)},
          {7, c(7)},
          {8, c(8)},
          {9, c(9)},
          {10, c(10)},
          {48, c(48)},
          {49, c(49)},
          {50, c(50)},
          {51, c(51)},
          {56, c(56)},
          {57, c(57)},
          {11, c(11)},
          {12, c(12)},
          {13, c(13)},
          {14, c(14)},
          {15, c(15)},
          {16, c(16)},
          {17, c(17)},
          {18, c(18)},
          {19, c(19)},
          {20, c(20)},
          {21, DecodeClearVariable},
          {22, DecodeFilterVariable},
          {23, DecodeCombineVariables},
          {59, DecodeIsNotSet},
          {24, c(24)},
          {25, c(25)},
          {26, c(26)},
          {27, c(27)},
          {28, c(28)},
          {29, c(29)},
          {30, c(30)},
          {32, DecodeBooleanPair<true>},
          {33, DecodeBooleanPair<false>},
          {34, DecodeBooleanNot},
          {31, DecodeCompareString},
          {35, DecodeCompareVersion},
          {36, DecodeCompareInteger<1>},
          {37, DecodeCompareInteger<0>},
          {38, DecodeJump},
          {39, DecodeJumpIfLevel}},
         true},
        {{{66, DecodeJumpIfVariable}, {0xFFFE, DecodeNop}, {0xFFFD, DecodeSleep}}, Admits(level, 7)},
        {{{53, ConversionDecoder(53)},
          {54, ConversionDecoder(54)},
          {55, ConversionDecoder(55)},
          {40, c(40)},
          {41, c(41)}},
         true},
        {{{62, c(62)}, {61, c(61)}}, Admits(level, 2)},
        {{{43, ConversionDecoder(43)}, {44, ConversionDecoder(44)}}, true},
        {{{63, ConversionDecoder(63)}, {64, ConversionDecoder(64)}, {65, ConversionDecoder(65)}}, Admits(level, 2)},
    };
    for (const Group &group : groups) {
        if (!group.Admitted) {
            continue;
        }
        for (const Registration &row : group.Rows) {
            if (row.Decoder == nullptr) {
                continue;
            }
            NTSTATUS status = interpreter.RegisterInstruction(row.Opcode, row.Decoder);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace VCI
