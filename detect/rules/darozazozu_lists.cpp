#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_lists.h"

#include <cstring>

#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/trace.h"

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

DarozazozuValue Operand(const DarozazozuExtendedExpression *expression, ULONG k)
{
    DarozazozuValue value;
    std::memcpy(&value,
                reinterpret_cast<const UCHAR *>(static_cast<uintptr_t>(expression->Operands)) +
                    size_t{k} * sizeof(DarozazozuValue),
                sizeof(value));
    return value;
}

bool SameRegister(const DarozazozuValue &a, const DarozazozuValue &b)
{
    return a.ValueType == DzValueRegister && b.ValueType == DzValueRegister &&
           static_cast<USHORT>(a.Payload) == static_cast<USHORT>(b.Payload);
}

NTSTATUS AliasRefused()
{
    LogStatus("Input Registers match but shouldn't: %!STATUS!", STATUS_BAD_CONFIGURATION);
    return STATUS_BAD_CONFIGURATION;
}

// A temporary register of the pool for the scope, given back on every path.
class Scratch {
public:
    explicit Scratch(TemporaryRegisterPool *pool) : m_Pool(pool) {}
    ~Scratch()
    {
        if (m_Register != nullptr) {
            m_Pool->Release(m_Register);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    NTSTATUS Acquire() { return m_Pool->Acquire(&m_Register); }
    Register *Get() const { return m_Register; }

private:
    TemporaryRegisterPool *m_Pool;
    Register *m_Register = nullptr;
};

// One Uint32 index from any numeric operand.
NTSTATUS ResolveIndex(ExecutionContext *context, const DarozazozuValue &operand, ULONG64 *index)
{
    DzTemporary value(context);
    NTSTATUS status = value.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveAllNumericValues(context, &operand, RegisterTypeUInt32, value.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus("Call to ResolveAllNumericValues failed: %!STATUS!", status);
        return status;
    }
    if (value.Get()->m_Count != 1) {
        return STATUS_BAD_CONFIGURATION;
    }
    *index = static_cast<ULONG>(value.Get()->m_Slots[0]);
    return STATUS_SUCCESS;
}

NTSTATUS ResolveList(ExecutionContext *context, const DarozazozuValue &operand, const char *failure, Register **list)
{
    const NTSTATUS status = ResolveRegisterOperand(context, &operand, list);
    if (!NT_SUCCESS(status)) {
        LogStatus(failure, status);
    }
    return status;
}

NTSTATUS SetOrInsert(ExecutionContext *context, const DarozazozuExtendedExpression *expression, bool insert)
{
    const DarozazozuValue op0 = Operand(expression, 0);
    const DarozazozuValue op1 = Operand(expression, 1);
    const DarozazozuValue op2 = Operand(expression, 2);
    Register *list = nullptr;
    NTSTATUS status = ResolveList(context, op0, "Failed to resolve list: %!STATUS!", &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (SameRegister(op0, op1) || SameRegister(op0, op2)) {
        return AliasRefused();
    }
    ULONG64 index = 0;
    status = ResolveIndex(context, op1, &index);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve list index: %!STATUS!", status);
        return status;
    }
    DzTemporary value(context);
    status = value.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WriteValue(context, &op2, value.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve value being set: %!STATUS!", status);
        return status;
    }
    if (value.Get()->m_Count != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Expected 1 value; %u resolved", value.Get()->GetCount());
        return STATUS_BAD_CONFIGURATION;
    }
    status = insert ? Register::Insert(list, index, value.Get()) : Register::SetElement(list, index, value.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set/insert register value: %!STATUS!", status);
    }
    return status;
}

NTSTATUS Slice(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    const DarozazozuValue op0 = Operand(expression, 0);
    const DarozazozuValue op1 = Operand(expression, 1);
    const DarozazozuValue op2 = Operand(expression, 2);
    Register *list = nullptr;
    NTSTATUS status = ResolveList(context, op0, "Failed to resolve list: %!STATUS!", &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (SameRegister(op0, op1) || SameRegister(op0, op2)) {
        return AliasRefused();
    }
    ULONG64 start = 0;
    ULONG64 end = 0;
    status = ResolveIndex(context, op1, &start);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve slice start index: %!STATUS!", status);
        return status;
    }
    status = ResolveIndex(context, op2, &end);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve slice end index: %!STATUS!", status);
        return status;
    }
    if (start == end) {
        Register::Clear(list);
        return STATUS_SUCCESS;
    }
    status = Register::KeepRange(list, start, end);
    if (!NT_SUCCESS(status)) {
        LogStatus("Register slice failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS Remove(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    Register *list = nullptr;
    NTSTATUS status = ResolveList(context, Operand(expression, 0), "Failed to resolve list: %!STATUS!", &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 index = 0;
    status = ResolveIndex(context, Operand(expression, 1), &index);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve list index: %!STATUS!", status);
        return status;
    }
    status = Register::RemoveAt(list, index);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to remove register element: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SortedInsertOrDelete(ExecutionContext *context, const DarozazozuExtendedExpression *expression, bool insert)
{
    const DarozazozuValue op0 = Operand(expression, 0);
    const DarozazozuValue op1 = Operand(expression, 1);
    const char *name = DarozazozuExtendedOperatorName(expression->Operator);
    Register *list = nullptr;
    NTSTATUS status = ResolveList(context, op0, "Failed to resolve list: %!STATUS!", &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (SameRegister(op0, op1)) {
        return AliasRefused();
    }
    DzTemporary value(context);
    status = value.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WriteValue(context, &op1, value.Get());
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve value being inserted: %!STATUS!", status);
        return status;
    }
    if (value.Get()->m_Count != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "1 value expected, %u found", value.Get()->GetCount());
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 index = 0;
    status = Register::LowerBound(list, value.Get(), &index);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to find insertion point: %!STATUS!", status);
        return status;
    }
    if (insert) {
        status = Register::Insert(list, index, value.Get());
    } else if (index < list->m_Count) {
        LONG order = 0;
        status = Register::CompareElements(list, index, value.Get(), 0, &order);
        if (!NT_SUCCESS(status)) {
            LogStatus("Comparison during ListSortedDelete failed: %!STATUS!", status);
            return status;
        }
        if (order == 0) {
            status = Register::RemoveAt(list, index);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sorted list operation %s failed: %!STATUS!", name, status);
    }
    return status;
}

NTSTATUS ListOperationFailed(const char *name, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Register list operation %s failed: %!STATUS!", name, status);
    return status;
}

} // namespace

// ---- Sorted-list algebra ----------------------------------------------------------------------

NTSTATUS ListUnique(Register *a, TemporaryRegisterPool *pool)
{
    if (a->m_Count < 2) {
        return STATUS_SUCCESS;
    }
    Scratch result(pool);
    NTSTATUS status = result.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *r = result.Get();
    status = Register::AppendValue(r, a->m_ValueType, a->m_Slots[0]);
    for (ULONG64 i = 1; i < a->m_Count && NT_SUCCESS(status); ++i) {
        LONG order = 0;
        status = Register::CompareElements(a, i, r, r->m_Count - 1, &order);
        if (NT_SUCCESS(status) && order != 0) {
            status = Register::AppendValue(r, a->m_ValueType, a->m_Slots[i]);
        }
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("List append failed: %!STATUS!", status);
        return status;
    }
    Register::Swap(a, r);
    return STATUS_SUCCESS;
}

NTSTATUS ListMerge(Register *a, const Register *b, TemporaryRegisterPool *pool)
{
    if (b->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    if (a->IsEmpty()) {
        const NTSTATUS status = Register::Copy(a, b);
        if (!NT_SUCCESS(status)) {
            LogStatus("List copy failed: %!STATUS!", status);
        }
        return status;
    }
    if (a->m_ValueType != b->m_ValueType) {
        LogStatus("List append failed: %!STATUS!", STATUS_OBJECT_TYPE_MISMATCH);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Scratch result(pool);
    NTSTATUS status = result.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *r = result.Get();
    ULONG64 i = 0;
    ULONG64 j = 0;
    // Of two equal elements the first list's comes first.
    while (i < a->m_Count || j < b->m_Count) {
        bool fromA = j >= b->m_Count;
        if (i < a->m_Count && j < b->m_Count) {
            LONG order = 0;
            status = Register::CompareElements(a, i, b, j, &order);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Comparison between list 1 index %lld and list 2 index %lld failed: %!STATUS!",
                         static_cast<long long>(i), static_cast<long long>(j), status);
                return status;
            }
            fromA = order <= 0;
        }
        status = fromA ? Register::AppendValue(r, a->m_ValueType, a->m_Slots[i++])
                       : Register::AppendValue(r, b->m_ValueType, b->m_Slots[j++]);
        if (!NT_SUCCESS(status)) {
            LogStatus("Register set failed: %!STATUS!", status);
            return status;
        }
    }
    Register::Swap(a, r);
    return STATUS_SUCCESS;
}

NTSTATUS ListUnion(Register *a, const Register *b, TemporaryRegisterPool *pool)
{
    const NTSTATUS status = ListMerge(a, b, pool);
    if (!NT_SUCCESS(status)) {
        LogStatus("List merge failed: %!STATUS!", status);
        return status;
    }
    return ListUnique(a, pool);
}

NTSTATUS ListIntersect(Register *a, const Register *b, TemporaryRegisterPool *pool)
{
    if (a->IsEmpty() || b->IsEmpty()) {
        Register::Clear(a);
        return STATUS_SUCCESS;
    }
    Scratch result(pool);
    NTSTATUS status = result.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *r = result.Get();
    ULONG64 i = 0;
    ULONG64 j = 0;
    while (i < a->m_Count && j < b->m_Count) {
        LONG order = 0;
        status = Register::CompareElements(a, i, b, j, &order);
        if (!NT_SUCCESS(status)) {
            LogStatus("List item compare failed: %!STATUS!", status);
            return status;
        }
        if (order < 0) {
            ++i;
            continue;
        }
        if (order > 0) {
            ++j;
            continue;
        }
        LONG last = 1;
        if (r->m_Count != 0) {
            status = Register::CompareElements(a, i, r, r->m_Count - 1, &last);
        }
        if (NT_SUCCESS(status) && last != 0) {
            status = Register::AppendValue(r, a->m_ValueType, a->m_Slots[i]);
        }
        if (!NT_SUCCESS(status)) {
            LogStatus("List append failed: %!STATUS!", status);
            return status;
        }
        ++i;
        ++j;
    }
    Register::Swap(a, r);
    Register::Clear(r);
    if (a->m_Count == 0) {
        a->m_ValueType = RegisterTypeEmpty;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ListDifference(Register *a, const Register *b, TemporaryRegisterPool *pool)
{
    if (a->IsEmpty()) {
        return STATUS_SUCCESS;
    }
    Scratch result(pool);
    NTSTATUS status = result.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *r = result.Get();
    ULONG64 j = 0;
    ULONG64 k = 0;
    while (j < a->m_Count) {
        // A run of equal values is handled once, at its last element.
        for (;;) {
            LONG same = 1;
            if (j + 1 >= a->m_Count) {
                break;
            }
            status = Register::CompareElements(a, j, a, j + 1, &same);
            if (!NT_SUCCESS(status)) {
                LogStatus("List item compare failed: %!STATUS!", status);
                return status;
            }
            if (same != 0) {
                break;
            }
            ++j;
        }
        bool dropped = false;
        while (!b->IsEmpty() && k < b->m_Count) {
            LONG order = 0;
            status = Register::CompareElements(a, j, b, k, &order);
            if (!NT_SUCCESS(status)) {
                LogStatus("List item compare failed: %!STATUS!", status);
                return status;
            }
            if (order == 0) {
                ++k;
                dropped = true;
                break;
            }
            if (order < 0) {
                break;
            }
            ++k;
        }
        if (!dropped) {
            status = Register::AppendValue(r, a->m_ValueType, a->m_Slots[j]);
            if (!NT_SUCCESS(status)) {
                LogStatus("Register list append failed: %!STATUS!", status);
                return status;
            }
        }
        ++j;
    }
    Register::Swap(a, r);
    Register::Clear(r);
    if (a->m_Count == 0) {
        a->m_ValueType = RegisterTypeEmpty;
    }
    return STATUS_SUCCESS;
}

// ---- Evaluators -------------------------------------------------------------------------------

NTSTATUS EvaluateListEdit(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    const USHORT op = expression->Operator;
    const char *name = DarozazozuExtendedOperatorName(op);
    const unsigned count = expression->OperandCount;
    switch (op) {
    case 3:
    case 4:
        if (count != 3) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid list expression %s: %u operands; 3 expected", name, count);
            return STATUS_BAD_CONFIGURATION;
        }
        return SetOrInsert(context, expression, op == 4);
    case 5:
        if (count != 3) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ListSlice expression: %u operands; 3 expected", count);
            return STATUS_BAD_CONFIGURATION;
        }
        return Slice(context, expression);
    case 10:
        if (count != 2) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ListRemove expression: %u operands; 2 expected", count);
            return STATUS_BAD_CONFIGURATION;
        }
        return Remove(context, expression);
    case 11:
    case 12:
        if (count != 2) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ListSortedInsert expression: %u operands; 2 expected", count);
            return STATUS_BAD_CONFIGURATION;
        }
        return SortedInsertOrDelete(context, expression, op == 11);
    case 16: {
        if (count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid list expression %s: %u operands; 1 expected", name, count);
            return STATUS_BAD_CONFIGURATION;
        }
        Register *list = nullptr;
        NTSTATUS status = ResolveList(context, Operand(expression, 0), "Failed to resolve list: %!STATUS!", &list);
        if (NT_SUCCESS(status)) {
            status = Register::Sort(list);
            if (!NT_SUCCESS(status)) {
                ListOperationFailed(name, status);
            }
        }
        return status;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ExpressionExtended operator");
        return STATUS_BAD_CONFIGURATION;
    }
}

NTSTATUS EvaluateListAlgebra(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    const USHORT op = expression->Operator;
    const char *name = DarozazozuExtendedOperatorName(op);
    const unsigned count = expression->OperandCount;
    const unsigned wanted = op == 17 ? 1 : 2;
    if (count != wanted) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 wanted == 1 ? "Invalid list expression %s: %u operands; 1 expected"
                             : "Invalid list expression %s: %u operands; 2 expected",
                 name, count);
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuValue op0 = Operand(expression, 0);
    Register *a = nullptr;
    NTSTATUS status = ResolveList(
        context, op0, wanted == 1 ? "Failed to resolve list: %!STATUS!" : "Failed to resolve op0 list: %!STATUS!", &a);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *b = nullptr;
    if (wanted == 2) {
        const DarozazozuValue op1 = Operand(expression, 1);
        if (SameRegister(op0, op1)) {
            return AliasRefused();
        }
        status = ResolveList(context, op1, "Failed to resolve op1 list: %!STATUS!", &b);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    TemporaryRegisterPool *pool = &context->m_Temporaries;
    switch (op) {
    case 9:
        status = Register::Append(a, b);
        break;
    case 13:
        status = ListIntersect(a, b, pool);
        break;
    case 14:
        status = ListUnion(a, b, pool);
        break;
    case 15:
        status = ListDifference(a, b, pool);
        break;
    case 17:
        status = ListUnique(a, pool);
        break;
    case 18:
        status = ListMerge(a, b, pool);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ExpressionExtended operator");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!NT_SUCCESS(status)) {
        ListOperationFailed(name, status);
    }
    return status;
}

NTSTATUS EvaluateStringListToLower(ExecutionContext *context, const DarozazozuExtendedExpression *expression)
{
    if (expression->OperandCount != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid StringListToLower expression: %u operands; 1 expected",
                 unsigned{expression->OperandCount});
        return STATUS_BAD_CONFIGURATION;
    }
    if (expression->DestinationCount != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid StringListToLower expression: %u destinations; 0 expected",
                 unsigned{expression->DestinationCount});
        return STATUS_BAD_CONFIGURATION;
    }
    Register *list = nullptr;
    NTSTATUS status =
        ResolveList(context, Operand(expression, 0), "Failed to resolve source register: %!STATUS!", &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (list->m_Count == 0) {
        return STATUS_SUCCESS;
    }
    if (list->m_ValueType != RegisterTypeString) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid StringListToLower source type; expected string list");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG64 i = 0; i < list->m_Count; ++i) {
        const auto *source = reinterpret_cast<const ReferencedUnicodeString *>(list->m_Slots[i]);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get source string at index %u: %!STATUS!", static_cast<unsigned>(i),
                     STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        ReferencedUnicodeString *lower = nullptr;
        status = StringToLowerCase(source, &lower);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to downcase string at index %u: %!STATUS!", static_cast<unsigned>(i),
                     status);
            return status;
        }
        // The register's reference moves to the new string.
        ReferencedUnicodeString::Release(const_cast<ReferencedUnicodeString *>(source));
        list->m_Slots[i] = reinterpret_cast<ULONG64>(lower);
    }
    return STATUS_SUCCESS;
}
