// Whole rule-program channel files through the loader, for engine versions
// 4, 6 and 7 (picked by the first byte). The file is copied into a block of
// its exact size; whatever loads is looked up and must lie in its copy.
// The operands of every expression, condition and extended expression that
// validation let through are then resolved in a run without collections,
// and the call and text-to-integer operators evaluated: validated operands
// must never lead a resolver outside the configuration, and every
// temporary register must come back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/rules/darozazozu_calls.h"
#include "detect/rules/darozazozu_config.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_typed.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

namespace {

template <typename T>
T Record(ULONG64 items, size_t i)
{
    T record;
    std::memcpy(&record, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(items)) + i * sizeof(T), sizeof(T));
    return record;
}

void ResolveOperand(ExecutionContext *run, const DarozazozuValue &operand)
{
    // Tag literals need the component's tag sets, which this run lacks.
    if (operand.ValueType == DzValueTagValueBuffer) {
        return;
    }
    Register *target = RegisterArray::GetRegister(&run->m_Registers, 0);
    DzTemporary scratch(run);
    if (target == nullptr || !NT_SUCCESS(scratch.Acquire())) {
        return;
    }
    ULONG64 number = 0;
    (void)ResolveNumericValue(run, &operand, &number);
    (void)ResolveAllStringValues(run, &operand, scratch.Get());
    (void)ResolveAllBufferValues(run, &operand, scratch.Get());
    for (ULONG type = RegisterTypeUInt8; type <= RegisterTypeInt64; ++type) {
        if (IsNumericType(run, &operand, type)) {
            (void)ResolveTypedNumericValue(run, &operand, type, &number);
        }
    }
    const void *automaton = nullptr;
    ULONG automatonSize = 0;
    (void)ResolveAutomaton(run, &operand, &automaton, &automatonSize);
    (void)ResolveCcFormatId(run, &operand, &number);
    DzResolvedArray array;
    (void)ResolveStringArray(run, &operand, &array);
    ReleaseResolvedArray(&array);
    (void)WriteValue(run, &operand, target);
}

void RunOperands(DarozazozuConfigObject *object)
{
    const DarozazozuConfig *config = object->GetEncodedConfig();
    ExecutionContext run;
    if (!NT_SUCCESS(run.PrepareValueStorage(nullptr, config, nullptr, nullptr))) {
        return;
    }
    for (USHORT i = 0; i < config->Expressions.Count; ++i) {
        const auto e = Record<DarozazozuExpression>(config->Expressions.Items, i);
        ResolveOperand(&run, e.Left);
        ResolveOperand(&run, e.Right);
    }
    for (USHORT i = 0; i < config->Conditions.Count; ++i) {
        const auto c = Record<DarozazozuCondition>(config->Conditions.Items, i);
        ResolveOperand(&run, c.Left);
        ResolveOperand(&run, c.Right);
    }
    if (config->Version >= 7) {
        for (USHORT i = 0; i < config->ExtendedExpressions.Count; ++i) {
            const auto x = Record<DarozazozuExtendedExpression>(config->ExtendedExpressions.Items, i);
            for (USHORT k = 0; k < x.OperandCount; ++k) {
                ResolveOperand(&run, Record<DarozazozuValue>(x.Operands, k));
            }
            if (x.Operator <= DzExtAsciiToInteger) {
                (void)EvaluateTextToInteger(&run, &x);
            } else if (x.Operator == DzExtCall) {
                // From the entry list; a call that enters is returned from.
                if (run.m_Stack.IsEmpty() && config->InstructionLists.Count != 0) {
                    (void)run.m_Stack.PushInstructionList(
                        reinterpret_cast<const DarozazozuTable *>(config->InstructionLists.Items), 0);
                }
                const USHORT top = run.m_Stack.Top();
                if (NT_SUCCESS(EvaluateCall(&run, &x)) && run.m_Stack.Top() > top) {
                    DarozazozuExtendedExpression back = x;
                    back.Operator = DzExtReturn;
                    back.OperandCount = x.DestinationCount < x.OperandCount ? x.DestinationCount : x.OperandCount;
                    back.Operands = x.Operands;
                    (void)EvaluateReturn(&run, &back);
                }
            } else if (x.Operator == DzExtCallExternal) {
                (void)EvaluateCallExternal(&run, &x); // no host functions: refused
            }
        }
    }
    QV_FUZZ_CHECK(run.m_Temporaries.InUse() == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static constexpr ULONG kEngines[] = {4, 6, 7};
    const ULONG engine = kEngines[data[0] % 3];
    std::vector<uint8_t> file(data + 1, data + size);
    DarozazozuConfigObject *object = nullptr;
    const NTSTATUS status = LoadDarozazozuChannelFile(file.data(), file.size(), engine, &object);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == (object != nullptr));
    if (object == nullptr) {
        return 0;
    }
    const auto start = reinterpret_cast<uintptr_t>(object->FileCopy());
    const auto chosen = reinterpret_cast<uintptr_t>(object->ChosenEngineConfig());
    QV_FUZZ_CHECK(chosen >= start && chosen + sizeof(DarozazozuEngineConfig) <= start + file.size());
    QV_FUZZ_CHECK(object->GetEncodedConfig()->Version <= engine);
    DarozazozuBehaviorKey key{};
    if (file.size() >= sizeof(key)) {
        memcpy(&key, file.data() + file.size() - sizeof(key), sizeof(key));
    }
    ULONG id = 0;
    (void)object->FindBehavior(&key, &id);
    RunOperands(object);
    object->ReleaseConfig();
    return 0;
}
