#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_numeric.h"

#include <cstdint>
#include <limits>
#include <type_traits>

#include "runtime/base/trace.h"
#include "runtime/text/text.h"

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

NTSTATUS Refuse(const char *message)
{
    LogStatus(message, STATUS_INVALID_PARAMETER);
    LogStatus("Failed to evaluate numeric operator: %!STATUS!", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

template <typename T>
T FromSlot(ULONG64 slot)
{
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(slot));
}

template <typename T>
ULONG64 ToSlot(T value)
{
    return static_cast<ULONG64>(static_cast<std::make_unsigned_t<T>>(value));
}

// Calls f with a value of the register type's C++ type (the type's zero).
template <typename F>
auto WithType(ULONG registerType, F &&f)
{
    switch (registerType) {
    case RegisterTypeUInt8:
        return f(uint8_t{});
    case RegisterTypeUInt16:
        return f(uint16_t{});
    case RegisterTypeUInt32:
        return f(uint32_t{});
    case RegisterTypeUInt64:
        return f(uint64_t{});
    case RegisterTypeInt8:
        return f(int8_t{});
    case RegisterTypeInt16:
        return f(int16_t{});
    case RegisterTypeInt32:
        return f(int32_t{});
    default:
        return f(int64_t{});
    }
}

template <typename T>
NTSTATUS Relation(USHORT code, T l, T r, BOOLEAN *result)
{
    using U = std::make_unsigned_t<T>;
    const U lb = static_cast<U>(l);
    const U rb = static_cast<U>(r);
    switch (code) {
    case DzConditionNotEqual:
        *result = l != r;
        return STATUS_SUCCESS;
    case DzConditionGreaterOrEqual:
        *result = l >= r;
        return STATUS_SUCCESS;
    case DzConditionLessOrEqual:
        *result = l <= r;
        return STATUS_SUCCESS;
    case DzConditionEqual:
        *result = l == r;
        return STATUS_SUCCESS;
    case DzConditionGreater:
        *result = l > r;
        return STATUS_SUCCESS;
    case DzConditionLess:
        *result = l < r;
        return STATUS_SUCCESS;
    case DzConditionAllBits:
        *result = static_cast<U>(lb & rb) == rb;
        return STATUS_SUCCESS;
    case DzConditionAnyBit:
        *result = static_cast<U>(lb & rb) != 0;
        return STATUS_SUCCESS;
    default:
        *result = FALSE;
        LogStatus("Invalid Conditional type: %!STATUS!", STATUS_INVALID_PARAMETER);
        LogStatus("Failed to evaluate numeric conditional: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
}

template <typename T>
NTSTATUS Operator(USHORT op, T l, T r, T *out)
{
    using U = std::make_unsigned_t<T>;
    // 64-bit unsigned arithmetic wraps without undefined behaviour, also for
    // the narrow types that promote to int.
    const ULONG64 a = static_cast<U>(l);
    const ULONG64 b = static_cast<U>(r);
    switch (op) {
    case DzOperatorMultiply:
        *out = static_cast<T>(static_cast<U>(a * b));
        return STATUS_SUCCESS;
    case DzOperatorPlus7:
        *out = static_cast<T>(static_cast<U>(a + b));
        return STATUS_SUCCESS;
    case DzOperatorMinus7:
        *out = static_cast<T>(static_cast<U>(a - b));
        return STATUS_SUCCESS;
    case DzOperatorBitwiseAnd7:
        *out = static_cast<T>(static_cast<U>(a & b));
        return STATUS_SUCCESS;
    case DzOperatorBitwiseOr7:
        *out = static_cast<T>(static_cast<U>(a | b));
        return STATUS_SUCCESS;
    case DzOperatorBitwiseXor:
        *out = static_cast<T>(static_cast<U>(a ^ b));
        return STATUS_SUCCESS;
    case DzOperatorDivide:
    case DzOperatorModulo:
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Numeric V7 Operator.");
        LogStatus("Failed to evaluate numeric operator: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (r == 0) {
        LogStatus("Right hand operand is zero: %!STATUS!", STATUS_DZ_DIVIDE_BY_ZERO);
        LogStatus("Failed to evaluate numeric operator: %!STATUS!", STATUS_DZ_DIVIDE_BY_ZERO);
        return STATUS_DZ_DIVIDE_BY_ZERO;
    }
    if constexpr (std::is_signed_v<T>) {
        if (r == -1) {
            // The minimum divided by -1 gives 1 by rule; no value overflows.
            if (op == DzOperatorModulo) {
                *out = 0;
            } else {
                *out = l == std::numeric_limits<T>::min() ? T{1} : static_cast<T>(static_cast<U>(U{0} - U(l)));
            }
            return STATUS_SUCCESS;
        }
    }
    *out = static_cast<T>(op == DzOperatorDivide ? l / r : l % r);
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS Unary(USHORT op, T v, T *out)
{
    using U = std::make_unsigned_t<T>;
    if (op == DzOperatorBitwiseNot) {
        *out = static_cast<T>(static_cast<U>(~static_cast<U>(v)));
        return STATUS_SUCCESS;
    }
    if (op == DzOperatorNegate) {
        // The minimum gives 1 by rule.
        *out = std::is_signed_v<T> && v == std::numeric_limits<T>::min()
                   ? T{1}
                   : static_cast<T>(static_cast<U>(U{0} - static_cast<U>(v)));
        return STATUS_SUCCESS;
    }
    LogStatus("Unsupported operator encountered: %!STATUS!", STATUS_INVALID_PARAMETER);
    LogStatus("Failed to evaluate numeric operator: %!STATUS!", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

template <typename T>
NTSTATUS Shift(USHORT op, T v, ULONG64 count, T *out)
{
    using U = std::make_unsigned_t<T>;
    if (op != DzOperatorSignedRightShift && op != DzOperatorBitwiseLeftShift7 && op != DzOperatorBitwiseRightShift7) {
        return Refuse("Unsupported operator encountered: %!STATUS!");
    }
    if (count > sizeof(T) * 8 - 1) {
        return Refuse("Right hand width operand is wider than the width of the type of the left numeric value: "
                      "%!STATUS!");
    }
    if (op == DzOperatorBitwiseLeftShift7) {
        *out = static_cast<T>(static_cast<U>(static_cast<ULONG64>(static_cast<U>(v)) << count));
    } else {
        // Arithmetic for the signed types, logical for the unsigned ones.
        *out = static_cast<T>(v >> count);
    }
    return STATUS_SUCCESS;
}

ULONG64 Mask(ULONG width) { return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1); }

LONG64 SignExtend(ULONG64 slot, ULONG width)
{
    const ULONG shift = 64 - width * 8;
    return static_cast<LONG64>(slot << shift) >> shift;
}

} // namespace

ULONG NumericWidth(ULONG registerType)
{
    switch (registerType) {
    case RegisterTypeUInt8:
    case RegisterTypeInt8:
        return 1;
    case RegisterTypeUInt16:
    case RegisterTypeInt16:
        return 2;
    case RegisterTypeUInt32:
    case RegisterTypeInt32:
        return 4;
    default:
        return 8;
    }
}

ULONG NumericLiteralRegisterType(ULONG64 literalType)
{
    if (literalType <= 3) {
        return static_cast<ULONG>(literalType) + RegisterTypeUInt8;
    }
    if (literalType >= 19 && literalType <= 22) {
        return static_cast<ULONG>(literalType) - 19 + RegisterTypeInt8;
    }
    return RegisterTypeEmpty;
}

ULONG64 ConvertNumericLiteral(ULONG64 literalType, ULONG64 payload, ULONG registerType)
{
    const ULONG sourceType = NumericLiteralRegisterType(literalType);
    const ULONG width = NumericWidth(sourceType);
    const ULONG64 wide = IsSignedRegisterType(sourceType) ? static_cast<ULONG64>(SignExtend(payload, width))
                                                          : (payload & Mask(width));
    return wide & Mask(NumericWidth(registerType));
}

NTSTATUS EvaluateNumericRelation(ULONG registerType, USHORT code, ULONG64 left, ULONG64 right, BOOLEAN *result)
{
    return WithType(registerType, [&](auto sample) {
        using T = decltype(sample);
        return Relation<T>(code, FromSlot<T>(left), FromSlot<T>(right), result);
    });
}

NTSTATUS ComputeNumericOperator(ULONG registerType, USHORT op, ULONG64 left, ULONG64 right, ULONG64 *result)
{
    return WithType(registerType, [&](auto sample) {
        using T = decltype(sample);
        T out{};
        const NTSTATUS status = Operator<T>(op, FromSlot<T>(left), FromSlot<T>(right), &out);
        *result = ToSlot(out);
        return status;
    });
}

NTSTATUS ComputeNumericUnary(ULONG registerType, USHORT op, ULONG64 value, ULONG64 *result)
{
    return WithType(registerType, [&](auto sample) {
        using T = decltype(sample);
        T out{};
        const NTSTATUS status = Unary<T>(op, FromSlot<T>(value), &out);
        *result = ToSlot(out);
        return status;
    });
}

NTSTATUS ComputeNumericShift(ULONG registerType, USHORT op, ULONG64 value, ULONG64 count, ULONG64 *result)
{
    return WithType(registerType, [&](auto sample) {
        using T = decltype(sample);
        T out{};
        const NTSTATUS status = Shift<T>(op, FromSlot<T>(value), count, &out);
        *result = ToSlot(out);
        return status;
    });
}

NTSTATUS ComputeNumericCast(ULONG sourceType, USHORT op, ULONG64 destinationTypeId, ULONG64 value,
                            ULONG *destinationType, ULONG64 *result)
{
    const ULONG d = NumericLiteralRegisterType(destinationTypeId);
    if (d == RegisterTypeEmpty) {
        LogStatus("Invalid RHS darozazozu value : %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (op < DzOperatorCastToSigned || op > DzOperatorCastSaturate) {
        LogStatus("Unsupported parameters encountered: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const bool sSigned = IsSignedRegisterType(sourceType);
    const bool dSigned = IsSignedRegisterType(d);
    const ULONG ws = NumericWidth(sourceType);
    const ULONG wd = NumericWidth(d);
    bool signOk;
    bool widthOk;
    const char *widthMessage;
    switch (op) {
    case DzOperatorCastToSigned:
        signOk = !sSigned && dSigned;
        widthOk = wd == ws;
        widthMessage = "Dest type ID does not match lval width: rightValueSize=%llu leftValueSize=%llu";
        break;
    case DzOperatorCastToUnsigned:
        signOk = sSigned && !dSigned;
        widthOk = wd == ws;
        widthMessage = "Dest type ID does not match lval width: rightValueSize=%llu leftValueSize=%llu";
        break;
    case DzOperatorCastSignExtend:
        signOk = sSigned && dSigned;
        widthOk = wd >= ws;
        widthMessage = "Dest type ID smaller than lval width: rightValueSize=%llu leftValueSize=%llu";
        break;
    case DzOperatorCastZeroExtend:
        signOk = !sSigned && !dSigned;
        widthOk = wd >= ws;
        widthMessage = "Dest type ID smaller than lval width: rightValueSize=%llu leftValueSize=%llu";
        break;
    default: // truncate, saturate
        signOk = sSigned == dSigned;
        widthOk = wd <= ws;
        widthMessage = "Lval type must be larger than dest type ID: rightValueSize=%llu leftValueSize=%llu";
        break;
    }
    if (!signOk) {
        LogStatus(op >= DzOperatorCastTruncate ? "Sign mismatch encountered: %!STATUS!"
                                               : "Incorrectly signed type for expression: %!STATUS!",
                  STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (!widthOk) {
        QV_TRACE(TRACE_LEVEL_ERROR, widthMessage, static_cast<unsigned long long>(wd),
                 static_cast<unsigned long long>(ws));
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 out;
    if (op == DzOperatorCastSignExtend) {
        out = static_cast<ULONG64>(SignExtend(value, ws));
    } else if (op == DzOperatorCastSaturate) {
        if (sSigned) {
            const LONG64 v = SignExtend(value, ws);
            const LONG64 max = static_cast<LONG64>(Mask(wd) >> 1);
            const LONG64 min = -max - 1;
            out = static_cast<ULONG64>(v > max ? max : (v < min ? min : v));
        } else {
            const ULONG64 v = value & Mask(ws);
            out = v > Mask(wd) ? Mask(wd) : v;
        }
    } else {
        // Same bits, zero extension or truncation: the low bytes of the source.
        out = value & Mask(ws);
    }
    *destinationType = d;
    *result = out & Mask(wd);
    return STATUS_SUCCESS;
}

NTSTATUS WriteNumericResult(Register *destination, ULONG registerType, ULONG64 value)
{
    Register::Clear(destination);
    const NTSTATUS status = Register::AppendValue(destination, registerType, value & Mask(NumericWidth(registerType)));
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set register: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ComputeIntegerToText(ULONG registerType, USHORT op, ULONG64 base, ULONG64 value, Register *destination)
{
    WCHAR text[66];
    UNICODE_STRING digits{0, sizeof(text), text};
    ULONG64 magnitude = value & Mask(NumericWidth(registerType));
    bool negative = false;
    if (IsSignedRegisterType(registerType)) {
        const LONG64 v = SignExtend(value, NumericWidth(registerType));
        negative = v < 0;
        // Unsigned negation: the minimum's magnitude fits.
        magnitude = negative ? 0 - static_cast<ULONG64>(v) : static_cast<ULONG64>(v);
    }
    if (negative) {
        digits.Buffer = text + 1;
        digits.MaximumLength = sizeof(text) - sizeof(WCHAR);
    }
    NTSTATUS status = RtlInt64ToUnicodeString(magnitude, static_cast<ULONG>(base), &digits);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert number to unicode string in base %lu: %!STATUS!",
                 static_cast<unsigned long>(base), status);
        return status;
    }
    const ULONG length = digits.Length / sizeof(WCHAR) + (negative ? 1 : 0);
    if (negative) {
        text[0] = u'-';
    }
    if (op == DzOperatorIntegerToString) {
        UNICODE_STRING whole{static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(length * sizeof(WCHAR)),
                             text};
        ReferencedUnicodeString *string = nullptr;
        status = ReferencedUnicodeString::CreateVariant(&whole, 1, QV_TAG_DZ_TEXT_STRING, &string);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to create ReferencedUnicodeString: %!STATUS!", status);
            return status;
        }
        status = WriteNumericResult(destination, RegisterTypeString, reinterpret_cast<ULONG64>(string));
        ReferencedUnicodeString::Release(string);
        return status;
    }
    UCHAR narrow[66];
    SIZED_BUFFER bytes{};
    ULONG tag;
    if (op == DzOperatorIntegerToLargeUnicode) {
        bytes = {length * static_cast<ULONG>(sizeof(WCHAR)), reinterpret_cast<PUCHAR>(text)};
        tag = QV_TAG_DZ_TEXT_BUFFER;
    } else if (op == DzOperatorIntegerToAscii) {
        for (ULONG i = 0; i < length; ++i) {
            narrow[i] = static_cast<UCHAR>(text[i]);
        }
        bytes = {length, narrow};
        tag = QV_TAG_DZ_ASCII_BUFFER;
    } else {
        LogStatus("Unsupported operator encountered: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedSizedBuffer *buffer = nullptr;
    status = ReferencedSizedBuffer::CreateVariant(&bytes, 1, tag, &buffer);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to create ReferencedSizedBuffer: %!STATUS!", status);
        return status;
    }
    status = WriteNumericResult(destination, RegisterTypeBuffer, reinterpret_cast<ULONG64>(buffer));
    ReferencedSizedBuffer::Release(buffer);
    return status;
}
