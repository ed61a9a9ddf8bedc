#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_expression.h"

#include "core/object.h"
#include "detect/rules/darozazozu_automaton.h"
#include "detect/rules/darozazozu_eval.h"
#include "detect/rules/darozazozu_numeric.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

using namespace dzeval;

namespace {

using ULL = unsigned long long;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

NTSTATUS Logged(const char *message, NTSTATUS status)
{
    if (!NT_SUCCESS(status)) {
        LogStatus(message, status);
    }
    return status;
}

// ---- Numbers ----------------------------------------------------------------------

NTSTATUS UntypedNumeric(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    ULONG64 l = 0;
    ULONG64 r = 0;
    NTSTATUS status = ResolveNumericValue(context, &left, &l);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve left numeric value as part of Numeric Expression evaluation: %!STATUS!",
                      status);
    }
    status = ResolveNumericValue(context, &right, &r);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve right numeric value as part of Numeric Expression evaluation: %!STATUS!",
                      status);
    }
    ULONG64 out = 0;
    switch (e->Operator) {
    case DzOpPlus:
        out = l + r;
        break;
    case DzOpMinus:
        out = l - r;
        break;
    case DzOpBitwiseAnd:
        out = l & r;
        break;
    case DzOpBitwiseOr:
        out = l | r;
        break;
    default: // the shifts
        status = CheckShiftWidth(r);
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to evaluate numeric operator: %!STATUS!", status);
        }
        out = e->Operator == DzOpBitwiseLeftShift ? l << r : l >> r;
        break;
    }
    return Logged("Failed to set register: %!STATUS!", SetOne(destination, RegisterTypeUInt64, out));
}

// The typed families: which order is searched, what a miss says, and which
// member runs.
NTSTATUS TypedNumeric(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    static constexpr ULONG kSigned[4] = {RegisterTypeInt8, RegisterTypeInt16, RegisterTypeInt32, RegisterTypeInt64};
    static constexpr ULONG kUnsigned[4] = {RegisterTypeUInt8, RegisterTypeUInt16, RegisterTypeUInt32,
                                           RegisterTypeUInt64};
    const char *miss = "Left and Right Types do not match any Expression: %!STATUS!";
    const char *member = "Failed to Resolve or Evaluate Numeric Expression: %!STATUS!";
    ULONG family = RegisterTypeEmpty;
    NTSTATUS (*evaluate)(ExecutionContext *, ULONG, const DarozazozuExpression *, Register *) = nullptr;
    switch (e->Operator) {
    case DzOperatorSignedRightShift:
        family = SelectFamily(context, kSigned, 4, &left, nullptr);
        miss = "Left underlying type is not an signed int: %!STATUS!";
        evaluate = EvaluateNumericShift;
        break;
    case DzOperatorBitwiseLeftShift7:
    case DzOperatorBitwiseRightShift7:
        family = SelectFamily(context, kUnsigned, 4, &left, nullptr);
        miss = "Left underlying type is not an unsigned int: %!STATUS!";
        evaluate = EvaluateNumericShift;
        break;
    case DzOperatorCastToSigned:
    case DzOperatorCastToUnsigned:
    case DzOperatorCastSignExtend:
    case DzOperatorCastZeroExtend:
    case DzOperatorCastTruncate:
    case DzOperatorCastSaturate:
        family = SelectFamily(context, kSignedFirst, 8, &left, nullptr);
        miss = "Left Type does not match any Expression: %!STATUS!";
        member = "Failed to resolve cast: %!STATUS!";
        evaluate = EvaluateNumericCast;
        break;
    case DzOperatorIntegerToString:
    case DzOperatorIntegerToLargeUnicode:
    case DzOperatorIntegerToAscii:
        family = SelectFamily(context, kSignedFirst, 8, &left, nullptr);
        miss = "Left Type does not match any Expression: %!STATUS!";
        member = "Failed to resolve numeric conversion: %!STATUS!";
        evaluate = EvaluateIntegerToText;
        break;
    case DzOperatorNegate:
        family = SelectFamily(context, kSigned, 4, &left, nullptr);
        evaluate = EvaluateNumericUnaryOperator;
        break;
    case DzOperatorBitwiseNot:
        family = SelectFamily(context, kSignedFirst, 8, &left, nullptr);
        evaluate = EvaluateNumericUnaryOperator;
        break;
    default: // two-operand members
        family = SelectFamily(context, kUnsignedFirst, 8, &left, &right);
        evaluate = EvaluateNumericOperator;
        break;
    }
    if (family == RegisterTypeEmpty) {
        LogStatus(miss, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    return Logged(member, evaluate(context, family, e, destination));
}

// ---- Strings and buffers -----------------------------------------------------------

NTSTATUS JoinTwo(PCUNICODE_STRING a, PCUNICODE_STRING b, Register *destination);

NTSTATUS Concat(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const char *lease = "Failed to get a temporary register in String Concatenation Expression: %!STATUS!";
    // A register holding the one string is read in place; any other operand
    // is resolved into a temporary.
    PCUNICODE_STRING a = nullptr;
    PCUNICODE_STRING b = nullptr;
    UNICODE_STRING leftView{};
    UNICODE_STRING rightView{};
    DzTemporary l(context);
    DzTemporary r(context);
    NTSTATUS status = STATUS_SUCCESS;
    if (DirectText(context, &left, &leftView)) {
        a = &leftView;
    } else {
        status = l.Acquire(lease);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ResolveStringValue(context, &left, l.Get());
        if (!NT_SUCCESS(status)) {
            return Logged(
                "Failed to resolve left string value as part of String Concatenation Expression evaluation: %!STATUS!",
                status);
        }
    }
    if (DirectText(context, &right, &rightView)) {
        b = &rightView;
    } else {
        status = r.Acquire(lease);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ResolveStringValue(context, &right, r.Get());
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to resolve right string value as part of String Concatenation Expression "
                          "evaluation: %!STATUS!",
                          status);
        }
    }
    if (a == nullptr) {
        status = LocalString(l.Get(), &a);
    }
    if (NT_SUCCESS(status) && b == nullptr) {
        status = LocalString(r.Get(), &b);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return JoinTwo(a, b, destination);
}

NTSTATUS JoinTwo(PCUNICODE_STRING a, PCUNICODE_STRING b, Register *destination)
{
    // The room is counted in 16 bits, so a result above 0xFFFE bytes fails
    // at an append rather than being cut.
    const auto room = static_cast<USHORT>(a->Length + b->Length);
    ReferencedUnicodeBuilder builder;
    NTSTATUS status = builder.Allocate(room / 2, 1, QV_TAG_STRING);
    if (!NT_SUCCESS(status)) {
        return Logged("Could not initialize ReferencedUnicodeBuilder: %!STATUS!", status);
    }
    status = builder.AppendChars(a->Buffer, a->Length / 2);
    if (!NT_SUCCESS(status)) {
        return Logged("Could not append left string: %!STATUS!", status);
    }
    status = builder.AppendChars(b->Buffer, b->Length / 2);
    if (!NT_SUCCESS(status)) {
        return Logged("Could not append right string: %!STATUS!", status);
    }
    ReferencedUnicodeString *result = builder.Detach();
    if (result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string from builder");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return Logged("Failed to set register: %!STATUS!", SetOneString(destination, result));
}

NTSTATUS VectorIndex(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const bool strings = e->Operator == DzOpStringVectorIndex;
    const char *name = DarozazozuOperatorName(e->Operator);
    DzTemporary values(context);
    NTSTATUS status = strings ? values.Acquire("Failed to get a temporary register in StringVectorIndex: %!STATUS!")
                              : values.Acquire("Failed to get a temporary register in vector index: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = strings ? ResolveAllStringValues(context, &left, values.Get())
                     : ResolveAllBufferValues(context, &left, values.Get());
    if (!NT_SUCCESS(status)) {
        if (strings) {
            return Logged("Failed to resolve string vector value when evaluating StringVectorIndex: %!STATUS!", status);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve buffer vector value when evaluating expression %s: %!STATUS!",
                 name, status);
        return status;
    }
    ULONG64 index = 0;
    status = ResolveNumericValue(context, &right, &index);
    if (!NT_SUCCESS(status)) {
        if (strings) {
            return Logged("Failed to resolve numeric value when evaluating StringVectorIndex: %!STATUS!", status);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve numeric value when evaluating expression %s: %!STATUS!", name,
                 status);
        return status;
    }
    return Logged("Failed to set temp register: %!STATUS!",
                  Register::CopyElement(destination, values.Get(), static_cast<ULONG>(index)));
}

NTSTATUS Copy(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const char *unsupported = "Copy instruction only supports copying registers or copying into a vector%!STATUS!";
    if (right.ValueType == DzValueVectorElement) {
        if (destination->IsEmpty()) {
            LogStatus(unsupported, STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        DzTemporary value(context);
        NTSTATUS status = value.Acquire("Failed to get a temporary register in BurnCopy: %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (destination->GetValueType() == RegisterTypeString) {
            status = ResolveStringValue(context, &left, value.Get());
            if (!NT_SUCCESS(status)) {
                return Logged("Failed to validate left side string value: %!STATUS!", status);
            }
        } else if (destination->GetValueType() == RegisterTypeBuffer) {
            status = ResolveBufferValue(context, &left, value.Get());
            if (!NT_SUCCESS(status)) {
                return Logged("Failed to validate left side buffer value: %!STATUS!", status);
            }
        } else {
            LogStatus(unsupported, STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG64 index = static_cast<ULONG>(right.Payload);
        status = Register::SetElement(destination, index, value.Get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set string to register %u index %llu: %!STATUS!",
                     static_cast<unsigned>(e->DestinationOperand), static_cast<ULL>(index), status);
        }
        return status;
    }
    if (left.ValueType == DzValueRegister) {
        Register *source = RegisterArray::GetRegister(&context->m_Registers, static_cast<ULONG>(left.Payload));
        if (source == nullptr) {
            return STATUS_BAD_CONFIGURATION;
        }
        if (source == destination) {
            return STATUS_SUCCESS;
        }
        return Logged("Failed to copy register:  %!STATUS!", Register::Copy(destination, source));
    }
    if (left.ValueType == DzValueUint16Literal) {
        return Logged("Failed to set register: %!STATUS!",
                      SetOne(destination, RegisterTypeUInt16, static_cast<USHORT>(left.Payload)));
    }
    LogStatus(unsupported, STATUS_BAD_CONFIGURATION);
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS InitializeVector(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    ULONG64 length = 0;
    NTSTATUS status = ResolveNumericValue(context, &left, &length);
    if (!NT_SUCCESS(status)) {
        return Logged(
            "Failed to resolve left numeric value for vector length as part of InitializeVector evaluation: %!STATUS!",
            status);
    }
    if (length > REGISTER_MAX_FILL_VALUES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid vector size; value %llu overflows max register index",
                 static_cast<ULL>(length));
        return STATUS_INTEGER_OVERFLOW;
    }
    if (right.ValueType != DzValueVectorType) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config invalid: Initialize Vector type parameter not a vector type");
        return STATUS_BAD_CONFIGURATION;
    }
    if (right.Payload == DzValueStringVector) {
        ReferencedUnicodeString *empty = nullptr;
        status = ReferencedUnicodeString::Create(0, 1, QV_TAG_STRING, &empty);
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to create referenced string: %!STATUS!", status);
        }
        status = Register::FillString(destination, empty, length);
        ReferencedUnicodeString::Release(empty);
    } else if (right.Payload == DzValueBufferVector || right.Payload == DzValueBufferVector17) {
        ReferencedSizedBuffer *empty = nullptr;
        status = ReferencedSizedBuffer::Create(0, 1, QV_TAG_STRING, &empty);
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to create referenced buffer: %!STATUS!", status);
        }
        status = Register::FillBuffer(destination, empty, length);
        ReferencedSizedBuffer::Release(empty);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Config invalid: Initialize Vector attempted to initialize vector with non vector type");
        return STATUS_BAD_CONFIGURATION;
    }
    return Logged("Failed to set register: %!STATUS!", status);
}

NTSTATUS TagCollection(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    ITagCollection *tags = nullptr;
    NTSTATUS status = ConvertToTagCollection(context, &left, &tags);
    if (!NT_SUCCESS(status)) {
        return Logged("ConvertToTagCollection failed: %!STATUS!", status);
    }
    status = SetOne(destination, RegisterTypeTagCollection, reinterpret_cast<ULONG64>(tags));
    ReleaseInterface(tags);
    return Logged("Failed to set register: %!STATUS!", status);
}

NTSTATUS ChangeCase(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    DzTemporary value(context);
    PCUNICODE_STRING direct = nullptr;
    const ReferencedUnicodeString *source = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (!DirectString(context, &left, &direct, &source)) {
        status = value.Acquire("Failed to get a temporary register: %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ResolveStringValue(context, &left, value.Get());
        if (!NT_SUCCESS(status)) {
            return Logged("Can not resolve left string value: %!STATUS!", status);
        }
        if (value.Get()->GetValueType() != RegisterTypeString || value.Get()->m_Count == 0) {
            status = value.Get()->GetValueType() != RegisterTypeString ? STATUS_OBJECT_TYPE_MISMATCH
                                                                       : STATUS_INDEX_OUT_OF_BOUNDS;
            return Logged("Failed to Get local Register value: %!STATUS!", status);
        }
        source = reinterpret_cast<const ReferencedUnicodeString *>(value.Get()->m_Slots[0]);
    }
    ReferencedUnicodeString *result = nullptr;
    if (e->Operator == DzOpStringToUpper) {
        status = StringToUpperCase(source, &result);
        if (!NT_SUCCESS(status)) {
            return Logged("Could not write upcased unicode to destRefString: %!STATUS!", status);
        }
    } else {
        status = StringToLowerCase(source, &result);
        if (!NT_SUCCESS(status)) {
            return Logged("Could not write downcased unicode to destRefString: %!STATUS!", status);
        }
    }
    return Logged("Failed to set destination register: %!STATUS!", SetOneString(destination, result));
}

NTSTATUS Split(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    DzTemporary text(context);
    DzTemporary separator(context);
    const char *lease = "Failed to get a temporary register in String Split Expression: %!STATUS!";
    NTSTATUS status = text.Acquire(lease);
    if (NT_SUCCESS(status)) {
        status = separator.Acquire(lease);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveStringValue(context, &left, text.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left string value in String Split Expression");
        return status;
    }
    status = ResolveStringValue(context, &right, separator.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve right string value in String Split Expression");
        return status;
    }
    PCUNICODE_STRING a = nullptr;
    PCUNICODE_STRING b = nullptr;
    status = LocalString(text.Get(), &a);
    if (NT_SUCCESS(status)) {
        status = LocalString(separator.Get(), &b);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register::Clear(destination);
    return Logged("Failed to split string: %!STATUS!", SplitString(a, b, destination));
}

NTSTATUS StringToUtf16Buffer(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register in StringToUtf16Buffer: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveStringValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve string value in StringToUtf16Buffer Expression");
        return status;
    }
    PCUNICODE_STRING s = nullptr;
    status = LocalString(value.Get(), &s);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReferencedSizedBuffer *buffer = nullptr;
    status = CreateBufferFromConstant(s->Length, reinterpret_cast<const UCHAR *>(s->Buffer), &buffer);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to create binary buffer: %!STATUS!", status);
    }
    status = SetOneBuffer(destination, buffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set destination register");
    }
    return status;
}

NTSTATUS Utf16BufferToString(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register in Utf16BufferToString: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveBufferValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve buffer value in Utf16BufferToString Expression");
        return status;
    }
    const SIZED_BUFFER *b = nullptr;
    status = LocalBuffer(value.Get(), &b);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (b->Size % 2 != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size not aligned for UTF16 conversion");
        return STATUS_INVALID_PARAMETER;
    }
    if (b->Size > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size %lu exceeds maximum UNICODE_STRING length %u",
                 static_cast<unsigned long>(b->Size), 65535u);
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedUnicodeString *string = nullptr;
    status = CreateStringFromConstant(static_cast<USHORT>(b->Size), reinterpret_cast<const WCHAR *>(b->Data), &string);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to allocate reference sized string: %!STATUS!", status);
    }
    status = SetOneString(destination, string);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set destination register");
    }
    return status;
}

NTSTATUS BinaryLength(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register in BinaryLength: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveBufferValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to validate left side buffer value: %!STATUS!", status);
    }
    const SIZED_BUFFER *b = nullptr;
    status = LocalBuffer(value.Get(), &b);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG64 length = b->Size;
    value.Release();
    status = SetOne(destination, RegisterTypeUInt64, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BinaryLength set destination register %u failed: %!STATUS!",
                 static_cast<unsigned>(e->DestinationOperand), status);
    }
    return status;
}

// ---- Lists -------------------------------------------------------------------------

NTSTATUS ListCount(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    Register *reg = nullptr;
    NTSTATUS status = ResolveRegisterOperand(context, &left, &reg);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve left Register: %!STATUS!", status);
    }
    const ULONG count = reg->GetCount();
    return Logged("Failed to set destination register: %!STATUS!", SetOne(destination, RegisterTypeUInt32, count));
}

NTSTATUS ListIndex(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    Register *reg = nullptr;
    NTSTATUS status = ResolveRegisterOperand(context, &left, &reg);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve left Register: %!STATUS!", status);
    }
    ULONG64 index = 0;
    status = ResolveTypedNumericValue(context, &right, RegisterTypeUInt32, &index);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve right numeric value for list index %!STATUS!", status);
    }
    index = static_cast<ULONG>(index);
    status = reg == destination ? Register::KeepRange(destination, index, index + 1)
                                : Register::CopyRange(destination, reg, index, index + 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set destination Register with index value");
    }
    return status;
}

NTSTATUS ListFill(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register in ListFill: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 count = 0;
    status = ResolveTypedNumericValue(context, &right, RegisterTypeUInt32, &count);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve right numeric value for list size %!STATUS!", status);
    }
    count = static_cast<ULONG>(count);
    if (count == 0) {
        Register::Clear(destination);
        return STATUS_SUCCESS;
    }
    if (count > REGISTER_MAX_FILL_VALUES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid vector size; value %llu overflows max register index",
                 static_cast<ULL>(count));
        return STATUS_INTEGER_OVERFLOW;
    }
    status = WriteValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to write left value to register: %!STATUS!", status);
    }
    if (value.Get()->m_Count == 0) {
        return Logged("Failed to set destination register: %!STATUS!", STATUS_INVALID_PARAMETER_1);
    }
    // Fill takes exactly one value: the first.
    if (value.Get()->m_Count > 1) {
        status = Register::KeepRange(value.Get(), 0, 1);
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to set destination register: %!STATUS!", status);
        }
    }
    return Logged("Failed to set destination register: %!STATUS!", Register::Fill(destination, value.Get(), count));
}

NTSTATUS ListIntersectSize(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    DzTemporary copy(context);
    NTSTATUS status = copy.Acquire("Failed to get a temporary register in ListIntersectSize: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *a = nullptr;
    Register *b = nullptr;
    status = ResolveRegisterOperand(context, &left, &a);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve left list: %!STATUS!", status);
    }
    status = ResolveRegisterOperand(context, &right, &b);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to resolve right list: %!STATUS!", status);
    }
    status = Register::Copy(copy.Get(), a);
    if (!NT_SUCCESS(status)) {
        return Logged("Register copy failed: %!STATUS!", status);
    }
    // The values of the copy that also occur in the other register.
    ULONG kept = 0;
    Register *values = copy.Get();
    if (!values->IsEmpty() && !b->IsEmpty()) {
        for (ULONG64 i = 0; i < values->m_Count; ++i) {
            for (ULONG64 j = 0; j < b->m_Count; ++j) {
                LONG order = 0;
                status = Register::CompareElements(values, i, b, j, &order);
                if (!NT_SUCCESS(status)) {
                    LogStatus("List item compare failed: %!STATUS!", status);
                    return Logged("Intersect computation failed: %!STATUS!", status);
                }
                if (order == 0) {
                    ++kept;
                    break;
                }
            }
        }
    }
    copy.Release();
    return Logged("Failed to set destination register: %!STATUS!", SetOne(destination, RegisterTypeUInt32, kept));
}

NTSTATUS CollectionId(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    ULONG64 id = 0;
    const bool format = e->Operator == DzOpGetCcFormatId;
    NTSTATUS status = format ? ResolveCcFormatId(context, &left, &id) : ResolveCcInterfaceId(context, &left, &id);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetOne(destination, RegisterTypeUInt64, id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 format ? "GetCcFormatId set destination register %u failed: %!STATUS!"
                        : "GetCcInterfaceId set destination register %u failed: %!STATUS!",
                 static_cast<unsigned>(e->DestinationOperand), status);
    }
    return status;
}

NTSTATUS Dispatch(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    NTSTATUS status = STATUS_SUCCESS;
    switch (e->Operator) {
    case DzOpPlus:
    case DzOpMinus:
    case DzOpBitwiseRightShift:
    case DzOpBitwiseLeftShift:
    case DzOpBitwiseAnd:
    case DzOpBitwiseOr:
        return UntypedNumeric(context, e, destination);
    case DzOpConcat:
        return Concat(context, e, destination);
    case DzOpRegexSubmatch:
        return Logged("Failed to evaluate Regex Submatch Expression: %!STATUS!",
                      EvaluateRegexSubmatchExpression(context, e, destination));
    case DzOpRegexSubmatchLargeUnicode:
        return Logged("Failed to evaluate Regex Submatch LargeUnicode Expression: %!STATUS!",
                      EvaluateRegexSubmatchExpression(context, e, destination));
    case DzOpRegexSubmatchBinary:
        return Logged("Failed to evaluate Regex Submatch Binary Expression: %!STATUS!",
                      EvaluateRegexSubmatchExpression(context, e, destination));
    case DzOpStringVectorIndex:
    case DzOpLargeUnicodeVectorIndex:
    case DzOpBinaryVectorIndex:
        return VectorIndex(context, e, destination);
    case DzOpCopy:
        return Copy(context, e, destination);
    case DzOpInitializeVector:
        return InitializeVector(context, e, destination);
    case DzOpMultiMatch:
    case DzOpMultiMatchLargeUnicode:
    case DzOpMultiMatchBinary:
    case DzOpMultiMatch7:
    case DzOpMultiMatchLargeUnicode7:
    case DzOpMultiMatchBinary7:
        return EvaluateMultiMatchExpression(context, e, destination);
    case DzOpConvertToTagCollection:
        return TagCollection(context, e, destination);
    case DzOpStringToUpper:
    case DzOpStringToLower:
        return ChangeCase(context, e, destination);
    case DzOpStringSplit:
        return Split(context, e, destination);
    case DzOpStringToUtf16Buffer:
        return StringToUtf16Buffer(context, e, destination);
    case DzOpUtf16BufferToString:
        return Utf16BufferToString(context, e, destination);
    case DzOpListCount:
        return ListCount(context, e, destination);
    case DzOpListIndex:
        return ListIndex(context, e, destination);
    case DzOpListFill:
        return ListFill(context, e, destination);
    case DzOpListIntersectSize:
        return ListIntersectSize(context, e, destination);
    case DzOpWrite: {
        const DarozazozuValue left = e->Left;
        return Logged("Failed to write value: %!STATUS!", WriteValue(context, &left, destination));
    }
    case DzOpConvertCcToInterface:
        return Logged("ConvertToCcInterface failed: %!STATUS!", EvaluateConvertCcToInterface(context, e, destination));
    case DzOpConvertInterfaceToCc:
        return Logged("ConvertInterfaceToCc failed: %!STATUS!", EvaluateConvertInterfaceToCc(context, e, destination));
    case DzOpGetCcFormatId:
    case DzOpGetCcInterfaceId:
        return CollectionId(context, e, destination);
    case DzOpBinaryLength:
        return BinaryLength(context, e, destination);
    case DzOpJoinStrings:
    case DzOpJoinLargeUnicodes:
    case DzOpJoinBinaries:
        return EvaluateJoinExpression(context, e, destination);
    default: // the typed families
        status = TypedNumeric(context, e, destination);
        break;
    }
    return status;
}

} // namespace

NTSTATUS EvaluateExpression(ExecutionContext *context, const DarozazozuExpression *expression, DzTraceEntry *entry)
{
    if (entry != nullptr) {
        std::memcpy(entry->m_Record, expression, sizeof(DarozazozuExpression));
        entry->m_RecordSize = sizeof(DarozazozuExpression);
    }
    Register *destination = RegisterArray::GetRegister(&context->m_Registers, expression->DestinationOperand);
    if (destination == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (expression->Operator > DzLastExpressionOperator) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Darozazozu Operator");
        return STATUS_BAD_CONFIGURATION;
    }
    return Dispatch(context, expression, destination);
}
