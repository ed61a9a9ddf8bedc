#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_eval.h"

#include "detect/rules/darozazozu_typed.h"
#include "runtime/base/trace.h"

namespace dzeval {

namespace {

NTSTATUS LocalValue(const Register *reg, ULONG type)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (reg->GetValueType() != type) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (reg->m_Count == 0) {
        status = STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get local Register value");
    }
    return status;
}

} // namespace

NTSTATUS LocalString(const Register *reg, PCUNICODE_STRING *string)
{
    const NTSTATUS status = LocalValue(reg, RegisterTypeString);
    if (NT_SUCCESS(status)) {
        *string =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(reg->m_Slots[0]));
    }
    return status;
}

NTSTATUS LocalBuffer(const Register *reg, const SIZED_BUFFER **buffer)
{
    const NTSTATUS status = LocalValue(reg, RegisterTypeBuffer);
    if (NT_SUCCESS(status)) {
        *buffer = ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(reg->m_Slots[0]));
    }
    return status;
}

namespace {

const Register *OneValueRegister(ExecutionContext *context, const DarozazozuValue *operand, ULONG type)
{
    if (operand->ValueType != DzValueRegister) {
        return nullptr;
    }
    const Register *reg = RegisterArray::GetRegister(&context->m_Registers, static_cast<ULONG>(operand->Payload));
    return reg != nullptr && reg->GetValueType() == type && reg->m_Count == 1 ? reg : nullptr;
}

} // namespace

bool DirectString(ExecutionContext *context, const DarozazozuValue *operand, PCUNICODE_STRING *string,
                  const ReferencedUnicodeString **block)
{
    const Register *reg = OneValueRegister(context, operand, RegisterTypeString);
    if (reg == nullptr) {
        return false;
    }
    const auto *s = reinterpret_cast<const ReferencedUnicodeString *>(reg->m_Slots[0]);
    *string = ReferencedUnicodeString::GetString(s);
    if (block != nullptr) {
        *block = s;
    }
    return true;
}

bool DirectBuffer(ExecutionContext *context, const DarozazozuValue *operand, const SIZED_BUFFER **buffer,
                  const ReferencedSizedBuffer **block)
{
    const Register *reg = OneValueRegister(context, operand, RegisterTypeBuffer);
    if (reg == nullptr) {
        return false;
    }
    const auto *b = reinterpret_cast<const ReferencedSizedBuffer *>(reg->m_Slots[0]);
    *buffer = ReferencedSizedBuffer::GetBuffer(b);
    if (block != nullptr) {
        *block = b;
    }
    return true;
}

bool DirectText(ExecutionContext *context, const DarozazozuValue *operand, UNICODE_STRING *view)
{
    if (operand->ValueType == DzValueString) {
        const auto *table = At<DarozazozuTable>(operand->Payload);
        if ((table->Items & 1) != 0 || (table->Count & 1) != 0) {
            return false;
        }
        *view = UNICODE_STRING{table->Count, table->Count, const_cast<WCHAR *>(At<WCHAR>(table->Items))};
        return true;
    }
    PCUNICODE_STRING string = nullptr;
    if (!DirectString(context, operand, &string)) {
        return false;
    }
    *view = *string;
    return true;
}

Register *DirectValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG type)
{
    if (operand->ValueType != DzValueRegister) {
        return nullptr;
    }
    Register *reg = RegisterArray::GetRegister(&context->m_Registers, static_cast<ULONG>(operand->Payload));
    return reg != nullptr && reg->GetValueType() == type ? reg : nullptr;
}

ULONG SelectFamily(ExecutionContext *context, const ULONG *order, ULONG count, const DarozazozuValue *left,
                   const DarozazozuValue *right)
{
    for (ULONG i = 0; i < count; ++i) {
        if (IsNumericType(context, left, order[i]) && (right == nullptr || IsNumericType(context, right, order[i]))) {
            return order[i];
        }
    }
    return RegisterTypeEmpty;
}

NTSTATUS SetOne(Register *reg, ULONG type, ULONG64 value)
{
    Register::Clear(reg);
    return Register::AppendValue(reg, type, value);
}

NTSTATUS SetOneString(Register *reg, ReferencedUnicodeString *string)
{
    Register::Clear(reg);
    const NTSTATUS status = Register::AppendValue(reg, RegisterTypeString, reinterpret_cast<ULONG64>(string));
    ReferencedUnicodeString::Release(string);
    return status;
}

NTSTATUS SetOneBuffer(Register *reg, ReferencedSizedBuffer *buffer)
{
    Register::Clear(reg);
    const NTSTATUS status = Register::AppendValue(reg, RegisterTypeBuffer, reinterpret_cast<ULONG64>(buffer));
    ReferencedSizedBuffer::Release(buffer);
    return status;
}

} // namespace dzeval
