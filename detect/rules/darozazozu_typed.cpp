#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_typed.h"

#include "detect/rules/darozazozu_resolve.h"
#include "runtime/base/trace.h"

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

// The literal operand value type of a family (0-3, 19-22).
USHORT LiteralValueType(ULONG registerType)
{
    return static_cast<USHORT>(registerType <= RegisterTypeUInt64 ? registerType - RegisterTypeUInt8
                                                                  : registerType - RegisterTypeInt8 + 19);
}

bool IsNumericLiteral(USHORT valueType) { return NumericLiteralRegisterType(valueType) != RegisterTypeEmpty; }

// Left then right, each read out of its own lease before anything is written.
NTSTATUS ResolvePair(ExecutionContext *context, ULONG registerType, const DarozazozuValue *left,
                     const DarozazozuValue *right, const char *leftMessage, const char *rightMessage, ULONG64 *l,
                     ULONG64 *r)
{
    NTSTATUS status = ResolveTypedNumericValue(context, left, registerType, l);
    if (!NT_SUCCESS(status)) {
        LogStatus(leftMessage, status);
        return status;
    }
    status = ResolveTypedNumericValue(context, right, registerType, r);
    if (!NT_SUCCESS(status)) {
        LogStatus(rightMessage, status);
    }
    return status;
}

} // namespace

ULONG NumericElementRegisterType(UCHAR kind)
{
    return kind >= CcElementUInt8 && kind <= CcElementInt64 ? CcKindToRegisterType(kind) : RegisterTypeEmpty;
}

bool IsNumericType(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType)
{
    const USHORT type = operand->ValueType;
    if (IsNumericLiteral(type)) {
        return type == LiteralValueType(registerType);
    }
    if (type == DzValueRegister) {
        const Register *reg = RegisterArray::GetRegister(&context->m_Registers, static_cast<USHORT>(operand->Payload));
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get register");
            return false;
        }
        if (IsNumericRegisterType(reg->GetValueType())) {
            return reg->GetValueType() == registerType;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not check unsupported/invalid register type");
        return false;
    }
    if (IsSelectorValueType(type)) {
        CC_ELEMENT element{};
        const NTSTATUS status = ResolveSelectorElement(context, operand, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not resolve CC_ELEMENT value: %!STATUS!", status);
            return false;
        }
        const bool match = NumericElementRegisterType(element.Kind) == registerType;
        ReleaseCcElementValue(&element);
        return match;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Could check unsupported/invalid input type");
    return false;
}

NTSTATUS ResolveAllNumericValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType,
                                 Register *destination)
{
    Register::Clear(destination);
    const USHORT type = operand->ValueType;
    NTSTATUS status;
    if (IsNumericLiteral(type)) {
        status =
            WriteNumericResult(destination, registerType, ConvertNumericLiteral(type, operand->Payload, registerType));
        return status;
    }
    if (type == DzValueRegister) {
        const auto index = static_cast<USHORT>(operand->Payload);
        const Register *source = RegisterArray::GetRegister(&context->m_Registers, index);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index %u; %u registers available", unsigned{index},
                     unsigned{context->m_Registers.m_Count} - context->m_Registers.m_BaseOffset);
            return STATUS_BAD_CONFIGURATION;
        }
        if (!source->IsEmpty() && source->GetValueType() != registerType) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register type %u", unsigned{source->GetValueType()});
            return STATUS_BAD_CONFIGURATION;
        }
        status = Register::Copy(destination, source);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set or copy register: %!STATUS!", status);
        }
        return status;
    }
    if (IsSelectorValueType(type)) {
        Register *iterable = nullptr;
        status = ResolveIterable(context, operand, destination, &iterable);
        if (!NT_SUCCESS(status)) {
            LogStatus("Context element iteration failed: %!STATUS!", status);
            return status;
        }
        if (!destination->IsEmpty() && destination->GetValueType() != registerType) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type: %u", unsigned{destination->GetValueType()});
            return STATUS_BAD_CONFIGURATION;
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to numeric values");
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ResolveTypedNumericValue(ExecutionContext *context, const DarozazozuValue *operand, ULONG registerType,
                                  ULONG64 *value)
{
    *value = 0;
    DzTemporary scratch(context);
    NTSTATUS status = scratch.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveAllNumericValues(context, operand, registerType, scratch.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus("Call to ResolveAllNumericValues failed: %!STATUS!", status);
        return status;
    }
    const Register *values = scratch.Get();
    if (values->m_Count != 1) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (values->GetValueType() != registerType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *value = values->m_Slots[0];
    return STATUS_SUCCESS;
}

NTSTATUS EvaluateNumericCondition(ExecutionContext *context, ULONG registerType, const DarozazozuCondition *condition,
                                  BOOLEAN *result)
{
    *result = FALSE;
    const DarozazozuValue left = condition->Left;
    const DarozazozuValue right = condition->Right;
    ULONG64 l = 0;
    ULONG64 r = 0;
    const NTSTATUS status = ResolvePair(context, registerType, &left, &right,
                                        "Failed to resolve Left numeric value: %!STATUS!",
                                        "Failed to resolve Right numeric value: %!STATUS!", &l, &r);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return EvaluateNumericRelation(registerType, condition->Operator, l, r, result);
}

NTSTATUS EvaluateNumericOperator(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                                 Register *destination)
{
    const DarozazozuValue left = expression->Left;
    const DarozazozuValue right = expression->Right;
    ULONG64 l = 0;
    ULONG64 r = 0;
    NTSTATUS status = ResolvePair(context, registerType, &left, &right,
                                  "Failed to resolve Left numeric operator: %!STATUS!",
                                  "Failed to resolve Right numeric operator: %!STATUS!", &l, &r);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 out = 0;
    status = ComputeNumericOperator(registerType, expression->Operator, l, r, &out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WriteNumericResult(destination, registerType, out);
}

NTSTATUS EvaluateNumericUnaryOperator(ExecutionContext *context, ULONG registerType,
                                      const DarozazozuExpression *expression, Register *destination)
{
    const DarozazozuValue left = expression->Left;
    ULONG64 v = 0;
    NTSTATUS status = ResolveTypedNumericValue(context, &left, registerType, &v);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve Left numeric operator: %!STATUS!", status);
        return status;
    }
    ULONG64 out = 0;
    status = ComputeNumericUnary(registerType, expression->Operator, v, &out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WriteNumericResult(destination, registerType, out);
}

NTSTATUS EvaluateNumericShift(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                              Register *destination)
{
    const DarozazozuValue left = expression->Left;
    const DarozazozuValue right = expression->Right;
    // The count first, as the first unsigned type that fits.
    ULONG countType = RegisterTypeEmpty;
    for (const ULONG candidate : {RegisterTypeUInt8, RegisterTypeUInt16, RegisterTypeUInt32, RegisterTypeUInt64}) {
        if (IsNumericType(context, &right, candidate)) {
            countType = candidate;
            break;
        }
    }
    if (countType == RegisterTypeEmpty) {
        LogStatus("Right underlying type is not an unsigned int: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 count = 0;
    NTSTATUS status = ResolveTypedNumericValue(context, &right, countType, &count);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve right underlying type to unsigned int: %!STATUS!", status);
        return status;
    }
    ULONG64 v = 0;
    status = ResolveTypedNumericValue(context, &left, registerType, &v);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve Left numeric operator: %!STATUS!", status);
        return status;
    }
    ULONG64 out = 0;
    status = ComputeNumericShift(registerType, expression->Operator, v, count, &out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WriteNumericResult(destination, registerType, out);
}

NTSTATUS EvaluateNumericCast(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                             Register *destination)
{
    const DarozazozuValue left = expression->Left;
    const DarozazozuValue right = expression->Right;
    ULONG64 v = 0;
    NTSTATUS status = ResolveTypedNumericValue(context, &left, registerType, &v);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve LHS numeric value: %!STATUS!", status);
        return status;
    }
    if (right.ValueType != DzValueUint64) {
        LogStatus("Invalid RHS darozazozu value : %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG targetType = RegisterTypeEmpty;
    ULONG64 out = 0;
    status = ComputeNumericCast(registerType, expression->Operator, right.Payload, v, &targetType, &out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WriteNumericResult(destination, targetType, out);
}

NTSTATUS EvaluateIntegerToText(ExecutionContext *context, ULONG registerType, const DarozazozuExpression *expression,
                               Register *destination)
{
    const DarozazozuValue left = expression->Left;
    const DarozazozuValue right = expression->Right;
    if (right.ValueType != DzValueUint64) {
        LogStatus("Invalid RHS darozazozu value : %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 v = 0;
    const NTSTATUS status = ResolveTypedNumericValue(context, &left, registerType, &v);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve LHS numeric value: %!STATUS!", status);
        return status;
    }
    // The conversion takes the low 32 bits as the base and names the whole
    // value when it refuses it.
    return ComputeIntegerToText(registerType, expression->Operator, right.Payload, v, destination);
}
