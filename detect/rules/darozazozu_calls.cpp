#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_calls.h"

#include <cstring>
#include <new>

#include "detect/rules/darozazozu_parse.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

using ULL = unsigned long long;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

template <typename T>
const T *At(ULONG64 address)
{
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

// Operand k of an extended expression (the array is packed).
DarozazozuValue Operand(const DarozazozuExtendedExpression *expression, ULONG k)
{
    DarozazozuValue value;
    std::memcpy(&value, At<UCHAR>(expression->Operands) + size_t{k} * sizeof(DarozazozuValue), sizeof(value));
    return value;
}

USHORT Destination(const DarozazozuExtendedExpression *expression, ULONG k)
{
    USHORT index;
    std::memcpy(&index, At<UCHAR>(expression->Destinations) + size_t{k} * sizeof(USHORT), sizeof(index));
    return index;
}

DarozazozuParameter Parameter(ULONG64 array, ULONG k)
{
    DarozazozuParameter parameter;
    std::memcpy(&parameter, At<UCHAR>(array) + size_t{k} * sizeof(DarozazozuParameter), sizeof(parameter));
    return parameter;
}

bool IsTypeIdAccepted(ULONG64 typeId) { return NumericLiteralRegisterType(typeId) != RegisterTypeEmpty; }

// A zeroed array of empty registers; each is destroyed with the array.
Register *AllocateRegisters(ULONG count)
{
    const size_t bytes = size_t{count == 0 ? 1 : count} * sizeof(Register);
    auto *registers = static_cast<Register *>(ExAllocatePoolWithTag(1, bytes, QV_TAG_DZ_CALL_REGISTERS));
    if (registers != nullptr) {
        for (ULONG i = 0; i < (count == 0 ? 1 : count); ++i) {
            new (&registers[i]) Register();
        }
    }
    return registers;
}

void FreeRegisters(Register *registers, ULONG count)
{
    if (registers == nullptr) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        Register::Destroy(&registers[i]);
    }
    ExFreePoolWithTag(registers, QV_TAG_DZ_CALL_REGISTERS);
}

} // namespace

NTSTATUS EvaluateTextToInteger(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    const USHORT op = expression->Operator;
    DzTemporary text(context);
    NTSTATUS status = text.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT destinationIndex = expression->DestinationCount != 0 ? Destination(expression, 0) : 0;
    Register *destination = expression->DestinationCount != 0
                                ? RegisterArray::GetRegister(&context->m_Registers, destinationIndex)
                                : nullptr;
    if (destination == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid destination register %u in %s expression", unsigned{destinationIndex},
                 DarozazozuExtendedOperatorName(op));
        return STATUS_BAD_CONFIGURATION;
    }
    if (expression->OperandCount < 3) {
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuValue source = Operand(expression, 0);
    const DarozazozuValue baseOperand = Operand(expression, 1);
    const DarozazozuValue typeOperand = Operand(expression, 2);
    ULONG64 base = 0;
    status = ResolveTypedNumericValue(context, &baseOperand, RegisterTypeUInt64, &base);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve integer base: %!STATUS!", status);
        return status;
    }
    ULONG64 typeId = 0;
    status = ResolveTypedNumericValue(context, &typeOperand, RegisterTypeUInt64, &typeId);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve dest type ID: %!STATUS!", status);
        return status;
    }
    const bool string = op == DzExtStringToInteger;
    const char *message = string                             ? "Failed to resolve string value: %!STATUS!"
                          : op == DzExtLargeUnicodeToInteger ? "Failed to resolve unicode buffer: %!STATUS!"
                                                             : "Failed to resolve binary buffer: %!STATUS!";
    status = string ? ResolveStringValue(context, &source, text.Get())
                    : ResolveBufferValue(context, &source, text.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus(message, status);
        return status;
    }
    const Register *value = text.Get();
    if (value->GetValueType() != (string ? RegisterTypeString : RegisterTypeBuffer)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get local Register value");
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!IsTypeIdAccepted(typeId)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (string) {
        const UNICODE_STRING *characters =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(value->m_Slots[0]));
        status = ParseUtf16IntegerToRegister(characters->Buffer, characters->Length / sizeof(WCHAR), base, typeId,
                                             destination);
    } else {
        const SIZED_BUFFER *bytes =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(value->m_Slots[0]));
        if (op == DzExtLargeUnicodeToInteger) {
            // The buffer's bytes as UTF-16 units; an odd byte is dropped.
            ULONG units = bytes->Size / sizeof(WCHAR);
            WCHAR stack[64];
            WCHAR *copy = stack;
            if (units > 64) {
                copy = static_cast<WCHAR *>(
                    ExAllocatePoolWithTag(1, size_t{units} * sizeof(WCHAR), QV_TAG_DZ_CALL_REGISTERS));
                if (copy == nullptr) {
                    units = 0;
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
            }
            if (copy != nullptr) {
                // Buffer bytes need not be aligned for UTF-16 reads.
                std::memcpy(copy, bytes->Data, size_t{units} * sizeof(WCHAR));
                status = ParseUtf16IntegerToRegister(copy, units, base, typeId, destination);
                if (copy != stack) {
                    ExFreePoolWithTag(copy, QV_TAG_DZ_CALL_REGISTERS);
                }
            }
        } else {
            status = ParseAsciiIntegerToRegister(bytes->Data, bytes->Size, base, typeId, destination);
        }
    }
    if (IsTypeIdAccepted(typeId) && (status == STATUS_INVALID_PARAMETER || status == STATUS_INTEGER_OVERFLOW)) {
        // Text that is no number of the type: an empty result, not an error.
        Register::Clear(destination);
        destination->m_ValueType = RegisterTypeEmpty;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("Conversion or register set failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EvaluateCall(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    if (expression->OperandCount < 2) {
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuValue target = Operand(expression, 0);
    const DarozazozuValue increment = Operand(expression, 1);
    const DarozazozuTable &lists = context->m_Config->InstructionLists;
    if (target.ValueType != DzValueUint64 || increment.ValueType != DzValueUint64 || target.Payload >= lists.Count) {
        return STATUS_BAD_CONFIGURATION;
    }
    RegisterArray *array = &context->m_Registers;
    const ULONG offset = array->m_BaseOffset;
    const ULONG size = array->m_Count;
    if (size - offset < increment.Payload) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid function call to instruction list %llu: register array capacity exceeded. Current register "
                 "offset is %hu, register increment is %llu, register array size %hu.",
                 static_cast<ULL>(target.Payload), static_cast<USHORT>(offset), static_cast<ULL>(increment.Payload),
                 static_cast<USHORT>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG callee = offset + static_cast<ULONG>(increment.Payload);
    const ULONG arguments = expression->OperandCount - 2u;
    if (arguments > size - callee) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid function call to instruction list %llu: not enough registers for the function arguments. "
                 "Register offset is %hu, number of passed arguments %hu, register array size %hu.",
                 static_cast<ULL>(target.Payload), static_cast<USHORT>(offset), static_cast<USHORT>(arguments),
                 static_cast<USHORT>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG k = 0; k < arguments; ++k) {
        Register *slot = RegisterArray::GetRegisterAt(array, 0, callee + k);
        if (slot == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get register %hu at offset %hu", static_cast<USHORT>(k),
                     static_cast<USHORT>(callee));
            return STATUS_BAD_CONFIGURATION;
        }
        // Read in the caller's window.
        const DarozazozuValue argument = Operand(expression, k + 2);
        const NTSTATUS status = WriteValue(context, &argument, slot);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Invalid function call to instruction list %llu: unable to resolve operand %hu, status %!STATUS!",
                     static_cast<ULL>(target.Payload), static_cast<USHORT>(k + 2), status);
            return status;
        }
    }
    NTSTATUS status = RegisterArray::SetBaseOffset(array, callee);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set register offset to %hu: %!STATUS!", static_cast<USHORT>(callee),
                 status);
        return status;
    }
    const auto index = static_cast<USHORT>(target.Payload);
    status = context->m_Stack.PushCall(&At<DarozazozuTable>(lists.Items)[index], index, static_cast<USHORT>(callee),
                                       expression);
    if (!NT_SUCCESS(status)) {
        LogStatus("Unable to push function body on the compute stack: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EvaluateReturn(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    USHORT callerOffset = 0;
    const DarozazozuExtendedExpression *call = nullptr;
    NTSTATUS status = context->m_Stack.PopCall(&callerOffset, &call);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to return from a function call: %!STATUS!", status);
        return status;
    }
    if (expression->OperandCount != call->DestinationCount) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "The number of returned values %hu doesn't match the number of values expected by the call %hu",
                 expression->OperandCount, call->DestinationCount);
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG k = 0; k < expression->OperandCount; ++k) {
        Register *slot = RegisterArray::GetRegisterAt(&context->m_Registers, callerOffset, Destination(call, k));
        if (slot == nullptr) {
            return STATUS_BAD_CONFIGURATION;
        }
        // Read in the callee's window, still the current one.
        const DarozazozuValue value = Operand(expression, k);
        status = WriteValue(context, &value, slot);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write %hu-th return value to the destination register: %!STATUS!",
                     static_cast<USHORT>(k), status);
            return status;
        }
    }
    status = RegisterArray::SetBaseOffset(&context->m_Registers, callerOffset);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to restore the register offset to %hu after returning from a function: %!STATUS!",
                 callerOffset, status);
        return status;
    }
    return context->m_Stack.Advance();
}

NTSTATUS EvaluateCallExternal(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    if (expression->OperandCount < 1) {
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuValue selector = Operand(expression, 0);
    const DarozazozuTable &configured = context->m_Config->ExternalFunctions;
    if (selector.ValueType != DzValueUint64 || selector.Payload >= context->m_ImportedFunctionCount ||
        selector.Payload >= configured.Count) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ImportedFunction &function = context->m_ImportedFunctions[selector.Payload];
    DarozazozuExternalFunction record;
    std::memcpy(&record, At<UCHAR>(configured.Items) + selector.Payload * sizeof(DarozazozuExternalFunction),
                sizeof(record));
    // The configuration's counts were checked against the operands when it
    // was validated; the host's must agree with them.
    if (function.m_ArgumentCount != record.ArgumentCount || function.m_ReturnCount != record.ReturnCount ||
        expression->OperandCount < 1u + function.m_ArgumentCount ||
        expression->DestinationCount > function.m_ReturnCount) {
        return STATUS_BAD_CONFIGURATION;
    }
    Register *arguments = AllocateRegisters(function.m_ArgumentCount);
    if (arguments == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate array of %u function arguments",
                 unsigned{function.m_ArgumentCount});
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Register *returns = AllocateRegisters(function.m_ReturnCount);
    if (returns == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate array of %u return values", unsigned{function.m_ReturnCount});
        FreeRegisters(arguments, function.m_ArgumentCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG k = 0; k < function.m_ArgumentCount && NT_SUCCESS(status); ++k) {
        const DarozazozuValue argument = Operand(expression, k + 1);
        const NTSTATUS resolved = ResolveTypedValues(context, &argument, function.m_ArgumentTypes[k],
                                                     Parameter(record.Arguments, k).Cardinality, &arguments[k]);
        if (!NT_SUCCESS(resolved)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to resolve DarozazozuValue to parameter value for imported function call arg %u: "
                     "%!STATUS!",
                     unsigned{k}, resolved);
            status = STATUS_BAD_CONFIGURATION;
        }
    }
    if (NT_SUCCESS(status)) {
        status = function.m_Callback(arguments, returns);
        if (status < 0) {
            LogStatus("Invocation of an external function failed: %!STATUS!", status);
        } else {
            status = STATUS_SUCCESS;
        }
    }
    for (ULONG k = 0; k < expression->DestinationCount && NT_SUCCESS(status); ++k) {
        Register *result = &returns[k];
        const ULONG expected = function.m_ReturnTypes[k];
        const USHORT cardinality = Parameter(record.Returns, k).Cardinality;
        if (!result->IsEmpty() && result->GetValueType() != expected) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Return value index %u type %u does not match expected type %u; check types when calling "
                     "Register::Set() in the external function",
                     unsigned{k}, unsigned{result->GetValueType()}, unsigned{expected});
            status = STATUS_INVALID_PARAMETER;
        } else if (!CheckCardinality(result, cardinality)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cardinality mismatch: cardinality type %d, but found %llu values",
                     static_cast<int>(cardinality), static_cast<ULL>(result->m_Count));
            status = STATUS_INVALID_PARAMETER;
        } else {
            const USHORT index = Destination(expression, k);
            Register *destination = RegisterArray::GetRegister(&context->m_Registers, index);
            if (destination == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get register %hu", index);
                status = STATUS_BAD_CONFIGURATION;
            } else {
                Register::Swap(destination, result);
            }
        }
    }
    FreeRegisters(arguments, function.m_ArgumentCount);
    FreeRegisters(returns, function.m_ReturnCount);
    return status;
}
