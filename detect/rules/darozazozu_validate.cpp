#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_validate.h"

#include "detect/dfa/dfa_validate.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

using UL = unsigned long;
using ULL = unsigned long long;

constexpr UCHAR kRegexSubmatch7CaptureLimit = 9;

template <typename T>
const T *At(ULONG64 address)
{
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

const void *Ptr(uintptr_t address) { return reinterpret_cast<const void *>(address); }

bool IsLevelInstructionKind(ULONG level, ULONG kind)
{
    switch (level) {
    case 2:
        return kind <= DzNone6;
    case 4:
        return kind >= DzInsertRallyPoint && kind <= DzCompose;
    case 6:
        return kind >= DzConditionalJump && kind <= DzClearRegister;
    default:
        return kind >= DzLoopInit && kind <= DzPanic;
    }
}

ULONG LevelBelow(ULONG level) { return level == 7 ? 6 : level == 6 ? 4 : 2; }

} // namespace

DarozazozuValidator::DarozazozuValidator(const DarozazozuConfig *config, const void *bufferStart, const void *bufferEnd,
                                         ULONG level)
    : m_Config(config), m_Start(reinterpret_cast<uintptr_t>(bufferStart)),
      m_End(reinterpret_cast<uintptr_t>(bufferEnd)), m_Level(level)
{
}

bool DarozazozuValidator::Inside(ULONG64 address, ULONG64 length) const
{
    return !CheckBufferRange(Ptr(m_Start), Ptr(m_End), Ptr(static_cast<uintptr_t>(address)), length);
}

bool DarozazozuValidator::ArrayInside(ULONG64 address, ULONG64 elementSize, ULONG64 count) const
{
    return !CheckArrayInBuffer(Ptr(m_Start), Ptr(m_End), Ptr(static_cast<uintptr_t>(address)), elementSize, count);
}

NTSTATUS DarozazozuValidator::Validate() const
{
    return ValidateLevel(m_Level) ? STATUS_SUCCESS : STATUS_BAD_CONFIGURATION;
}

bool DarozazozuValidator::ValidateLevel(ULONG level) const
{
    switch (level) {
    case 7:
        return ValidateV7();
    case 6:
        return ValidateV6();
    case 4:
        return ValidateV4();
    default:
        return ValidateV2();
    }
}

// A vector of strings: the vector, then each string's units.
bool DarozazozuValidator::CheckStringVector(ULONG64 payload) const
{
    if (!Inside(payload, sizeof(DarozazozuTable))) {
        QV_TRACE(2, "Invalid StringVector pointer");
        return false;
    }
    const auto *vector = At<DarozazozuTable>(payload);
    if (!ArrayInside(vector->Items, sizeof(DarozazozuTable), vector->Count)) {
        QV_TRACE(2, "Invalid StringVector->Strings pointer");
        return false;
    }
    const auto *strings = At<DarozazozuTable>(vector->Items);
    for (ULONG i = 0; i < vector->Count; ++i) {
        if (strings[i].Count != 0 && !Inside(strings[i].Items, strings[i].Count)) {
            QV_TRACE(2, "Invalid StringVector WideString pointer %d", static_cast<int>(i));
            return false;
        }
    }
    return true;
}

// An automaton blob, validated with the operand's capture count.
bool DarozazozuValidator::CheckDfaValue(ULONG64 payload, UCHAR captures) const
{
    if (payload == 0 || !Inside(payload, sizeof(DarozazozuLongTable))) {
        QV_TRACE(2, "Invalid Buffer pointer");
        return false;
    }
    const auto *blob = At<DarozazozuLongTable>(payload);
    if (blob->Items == 0 || !Inside(blob->Items, blob->Count)) {
        QV_TRACE(2, "Invalid Buffer Data pointer");
        return false;
    }
    const NTSTATUS status = DfaValidateConfig(At<DfaHeader>(blob->Items), blob->Count, captures, captures);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Invalid Dfa config: %!STATUS!", status);
        return false;
    }
    if (m_Visitor != nullptr) {
        m_Visitor->Visit(m_Visitor->Context, At<DfaHeader>(blob->Items), blob->Count);
    }
    return true;
}

// A register selector (v7: over a context collection): the register,
// the selector and its path.
bool DarozazozuValidator::CheckRegSelector(ULONG64 payload, bool v7) const
{
    if (!Inside(payload, sizeof(DarozazozuRegSelector))) {
        QV_TRACE(2, v7 ? "Invalid RegCcSelectorV7 pointer" : "Invalid RegSelector pointer");
        return false;
    }
    const auto *regSelector = At<DarozazozuRegSelector>(payload);
    if (regSelector->Register >= m_Config->RegisterCount) {
        QV_TRACE(2,
                 v7 ? "RegCcSelectorV7 register index: %u exceeds count: %u"
                    : "RegSelector register index: %u exceeds count: %u",
                 unsigned{regSelector->Register}, unsigned{m_Config->RegisterCount});
        return false;
    }
    if (!Inside(regSelector->Selector, sizeof(DarozazozuTable))) {
        QV_TRACE(2, v7 ? "Invalid RegCcSelectorV7 Selector pointer" : "Invalid RegSelector Selector pointer");
        return false;
    }
    const auto *selector = At<DarozazozuTable>(regSelector->Selector);
    if (!ArrayInside(selector->Items, v7 ? 2 : 6, selector->Count)) {
        QV_TRACE(2, v7 ? "Invalid RegCcSelectorV7 Selector Path pointer" : "Invalid RegSelector Selector Path pointer");
        return false;
    }
    return true;
}

// Tag values: the array, then each value's bytes.
bool DarozazozuValidator::CheckTagValueBuffer(ULONG64 payload) const
{
    if (!Inside(payload, sizeof(DarozazozuTable))) {
        QV_TRACE(2, "Invalid TagValueBuffer pointer");
        return false;
    }
    const auto *tags = At<DarozazozuTable>(payload);
    if (tags->Count == 0) {
        return true;
    }
    if (!Inside(tags->Items, sizeof(DarozazozuTagValue))) {
        QV_TRACE(2, "Invalid TagValueBuffer->Values pointer");
        return false;
    }
    if (!ArrayInside(tags->Items, sizeof(DarozazozuTagValue), tags->Count)) {
        QV_TRACE(2, "Invalid TagValueBuffer->Value array");
        return false;
    }
    const auto *values = At<DarozazozuTagValue>(tags->Items);
    for (ULONG i = 0; i < tags->Count; ++i) {
        if (!Inside(values[i].Data, 1)) {
            QV_TRACE(2, "Invalid TagValueBuffer->Value at index %d", static_cast<int>(i));
            return false;
        }
        if (!Inside(values[i].Data, values[i].ByteCount)) {
            QV_TRACE(2, "Invalid TagValueBuffer->Value.Data at index %d", static_cast<int>(i));
            return false;
        }
    }
    return true;
}

// A vector of buffers: the vector, then each buffer's bytes.
bool DarozazozuValidator::CheckBufferVector(ULONG64 payload) const
{
    if (!Inside(payload, sizeof(DarozazozuTable))) {
        QV_TRACE(2, "Invalid BufferVector pointer");
        return false;
    }
    const auto *vector = At<DarozazozuTable>(payload);
    if (!ArrayInside(vector->Items, sizeof(DarozazozuLongTable), vector->Count)) {
        QV_TRACE(2, "Invalid BufferVector->Buffers pointer");
        return false;
    }
    const auto *buffers = At<DarozazozuLongTable>(vector->Items);
    for (ULONG i = 0; i < vector->Count; ++i) {
        if (buffers[i].Count != 0 && !Inside(buffers[i].Items, buffers[i].Count)) {
            QV_TRACE(2, "Invalid StringVector LongBytes pointer %d", static_cast<int>(i));
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::ValidateValue(const DarozazozuValue *value, UCHAR captures) const
{
    const ULONG64 payload = value->Payload;
    switch (value->ValueType) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 11:
    case 13:
    case 14:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
        return true;
    case DzValueString: {
        if (!Inside(payload, sizeof(DarozazozuTable))) {
            QV_TRACE(2, "Invalid String pointer");
            return false;
        }
        const auto *text = At<DarozazozuTable>(payload);
        if (text->Count != 0 && !Inside(text->Items, text->Count)) {
            QV_TRACE(2, "Invalid WideString pointer");
            return false;
        }
        return true;
    }
    case DzValueStringVector:
        return CheckStringVector(payload);
    case DzValueBuffer:
    case DzValueBuffer15: {
        if (!Inside(payload, sizeof(DarozazozuLongTable))) {
            QV_TRACE(2, "Invalid Buffer pointer");
            return false;
        }
        const auto *buffer = At<DarozazozuLongTable>(payload);
        if (buffer->Count != 0 && !Inside(buffer->Items, buffer->Count)) {
            QV_TRACE(2, "Invalid Buffer Data pointer");
            return false;
        }
        return true;
    }
    case DzValueDfa:
        return CheckDfaValue(payload, captures);
    case DzValueRegister: {
        const auto index = static_cast<USHORT>(payload);
        if (index >= m_Config->RegisterCount) {
            QV_TRACE(2, "Darozazozu register index: %u exceeds count: %u", unsigned{index},
                     unsigned{m_Config->RegisterCount});
            return false;
        }
        return true;
    }
    case DzValueContextSelector: {
        if (!Inside(payload, sizeof(DarozazozuTable))) {
            QV_TRACE(2, "Invalid ContextSelector pointer");
            return false;
        }
        const auto *selector = At<DarozazozuTable>(payload);
        if (!ArrayInside(selector->Items, 6, selector->Count)) {
            QV_TRACE(2, "Invalid ContextSelector Path pointer");
            return false;
        }
        return true;
    }
    case DzValueRegSelector:
    case DzValueRegCcSelectorV7:
    case DzValueRegCcSelectorV7b:
        return CheckRegSelector(payload, value->ValueType != DzValueRegSelector);
    case DzValueTagValueBuffer:
        return CheckTagValueBuffer(payload);
    case DzValueBufferVector:
    case DzValueBufferVector17:
        return CheckBufferVector(payload);
    case DzValueContextSelectorV7:
    case DzValueContextSelectorV7b: {
        if (!Inside(payload, sizeof(DarozazozuTable))) {
            QV_TRACE(2, "Invalid ContextSelectorV7 pointer");
            return false;
        }
        const auto *selector = At<DarozazozuTable>(payload);
        if (!ArrayInside(selector->Items, 2, selector->Count)) {
            QV_TRACE(2, "Invalid ContextSelectorV7 Path pointer");
            return false;
        }
        return true;
    }
    default:
        QV_TRACE(2, "Invalid ValueType: %d", static_cast<int>(value->ValueType));
        return false;
    }
}

// ---- level 2 ----

bool DarozazozuValidator::ValidateV2() const
{
    const ULONG headerSize = DarozazozuHeaderSize(m_Level);
    if (!Inside(reinterpret_cast<uintptr_t>(m_Config), headerSize)) {
        QV_TRACE(2,
                 "Darozazozu config range error Buffer Start: 0x%p Buffer End: 0x%p Config Address: 0x%p Config "
                 "size: %llu",
                 Ptr(m_Start), Ptr(m_End), static_cast<const void *>(m_Config), ULL{headerSize});
        return false;
    }
    if (m_Config->Version == 0) {
        QV_TRACE(2, "Invalid Darozazozu Config Version: %lu", UL{m_Config->Version});
        return false;
    }
    struct Step {
        bool (DarozazozuValidator::*Check)() const;
        const char *Summary;
    };
    static constexpr Step kSteps[] = {
        {&DarozazozuValidator::CheckBehaviors, "Darozazozu config failed Behaviors Validation"},
        {&DarozazozuValidator::CheckIfElses, "Darozazozu config failed IfElses Validation"},
        {&DarozazozuValidator::CheckConstructors, "Darozazozu config failed Constructors Validation"},
        {&DarozazozuValidator::CheckRunBehaviors, "Darozazozu config failed RunBehaviors Validation"},
        {&DarozazozuValidator::CheckPublishers, "Darozazozu config failed Publishers Validation"},
        {&DarozazozuValidator::CheckConditions, "Darozazozu config failed Conditions Validation"},
        {&DarozazozuValidator::CheckExpressions, "Darozazozu config failed Conditions Validation"},
        {&DarozazozuValidator::CheckInstructionLists,
         "Darozazozu config failed Instruction Lists and Instructions Validation"},
    };
    for (const Step &step : kSteps) {
        if (!(this->*step.Check)()) {
            QV_TRACE(2, "%s", step.Summary);
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckBehaviors() const
{
    const DarozazozuConfig *c = m_Config;
    if (c->BehaviorCount < 1) {
        QV_TRACE(2, "Darozazozu config BehaviorCount must be at least 1");
        return false;
    }
    if (!ArrayInside(c->BehaviorIds, 4, c->BehaviorCount)) {
        QV_TRACE(2, "Darozazozu config range error: BehaviorIds");
        return false;
    }
    if (!ArrayInside(c->BehaviorHandlers, 2, c->BehaviorCount)) {
        QV_TRACE(2, "Darozazozu config range error: BehaviorHandlers ");
        return false;
    }
    const auto *handlers = At<USHORT>(c->BehaviorHandlers);
    for (ULONG i = 0; i < c->BehaviorCount; ++i) {
        USHORT handler;
        __builtin_memcpy(&handler, &handlers[i], sizeof(handler));
        if (handler >= c->InstructionLists.Count) {
            QV_TRACE(2, "Behavior Handler: %lu Invalid instruction list index: %lu exceeds instruction list count: %lu",
                     UL{i}, UL{handler}, UL{c->InstructionLists.Count});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckIfElses() const
{
    const DarozazozuTable &table = m_Config->IfElses;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuBranch), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: IfElses");
        return false;
    }
    const auto *records = At<DarozazozuBranch>(table.Items);
    const UL lists = m_Config->InstructionLists.Count;
    for (ULONG i = 0; i < table.Count; ++i) {
        if (records[i].Condition >= m_Config->Conditions.Count) {
            QV_TRACE(2, "IfElse: %lu Invalid Condition index: %lu exceeds Condition count: %lu", UL{i},
                     UL{records[i].Condition}, UL{m_Config->Conditions.Count});
            return false;
        }
        if (records[i].TrueList >= lists) {
            QV_TRACE(2, "IfElse: %lu Invalid TrueList target: %lu exceeds Instruction List count: %lu", UL{i},
                     UL{records[i].TrueList}, lists);
            return false;
        }
        if (records[i].FalseList >= lists) {
            QV_TRACE(2, "IfElse: %lu Invalid FalseList target: %lu exceeds Instruction List count: %lu", UL{i},
                     UL{records[i].FalseList}, lists);
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckConstructors() const
{
    const DarozazozuTable &table = m_Config->Constructors;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuConstructor), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: CC Constructors");
        return false;
    }
    const auto *records = At<DarozazozuConstructor>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuConstructor &record = records[i];
        if (record.MapCount != 0) {
            if (!ArrayInside(record.Map, sizeof(DarozazozuConstructorMapEntry), record.MapCount)) {
                QV_TRACE(2, "Darozazozu config range error: CC Constructor %d", static_cast<int>(i));
                return false;
            }
            const auto *entries = At<DarozazozuConstructorMapEntry>(record.Map);
            for (ULONG j = 0; j < record.MapCount; ++j) {
                if (!ValidateValue(&entries[j].Value, 0)) {
                    QV_TRACE(2, "Darozazozu config range error: CC Constructor %d map %d", static_cast<int>(i),
                             static_cast<int>(j));
                    return false;
                }
            }
        }
        if (record.Destination >= m_Config->RegisterCount) {
            QV_TRACE(2, "Darozazozu config CC Constructor %d Destination register %d >= Register count %d",
                     static_cast<int>(i), static_cast<int>(record.Destination),
                     static_cast<int>(m_Config->RegisterCount));
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckRunBehaviors() const
{
    const DarozazozuTable &table = m_Config->RunBehaviors;
    if (!ArrayInside(table.Items, sizeof(DarozazozuBehaviorOperand), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Behavior Runners");
        return false;
    }
    const auto *records = At<DarozazozuBehaviorOperand>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        if (!ValidateValue(&records[i].Value, 0)) {
            QV_TRACE(2, "Darozazozu config range error: BehaviorContext %d", static_cast<int>(i));
            return false;
        }
        if (records[i].Behavior >= m_Config->BehaviorCount) {
            QV_TRACE(2, "RunBehavior: %lu Invalid BehaviorId/BehaviorHandler index: %lu exceeds Behavior Count: %lu",
                     UL{i}, UL{records[i].Behavior}, UL{m_Config->BehaviorCount});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckPublishers() const
{
    const DarozazozuTable &table = m_Config->Publishers;
    if (!ArrayInside(table.Items, sizeof(DarozazozuBehaviorOperand), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Publishers");
        return false;
    }
    const auto *records = At<DarozazozuBehaviorOperand>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        if (records[i].Behavior >= m_Config->BehaviorCount) {
            QV_TRACE(2, "Publisher: %lu Invalid BehaviorId/BehaviorHandler index: %lu exceeds Behavior Count: %lu",
                     UL{i}, UL{records[i].Behavior}, UL{m_Config->BehaviorCount});
            return false;
        }
        if (!ValidateValue(&records[i].Value, 0)) {
            QV_TRACE(2, "Darozazozu config range error: Publisher %d", static_cast<int>(i));
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckConditions() const
{
    const DarozazozuTable &table = m_Config->Conditions;
    if (!ArrayInside(table.Items, sizeof(DarozazozuCondition), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Conditions");
        return false;
    }
    const auto *records = At<DarozazozuCondition>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        if (!ValidateValue(&records[i].Left, 0)) {
            QV_TRACE(2, "Darozazozu config range error: Condition %d Left", static_cast<int>(i));
            return false;
        }
        if (!ValidateValue(&records[i].Right, 0)) {
            QV_TRACE(2, "Darozazozu config range error: Condition %d Right", static_cast<int>(i));
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckExpressionOperator(const DarozazozuExpression *expression) const
{
    const USHORT op = expression->Operator;
    if (m_Level < 7) {
        if (op > DzLastV2ExpressionOperator) {
            QV_TRACE(2, "Invalid Darozazozu V2 Expression Operator: %u ", unsigned{op});
            return false;
        }
        return true;
    }
    if (op > DzLastExpressionOperator) {
        QV_TRACE(2, "Invalid Darozazozu V7 Expression Operator: %u ", unsigned{op});
        return false;
    }
    if (op >= DzOpJoinStrings && op <= DzOpJoinBinaries && expression->Right.ValueType != DzValueRegister) {
        QV_TRACE(2, "Invalid %s expression: Right must be a register", DarozazozuOperatorName(op));
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckExpressions() const
{
    const DarozazozuTable &table = m_Config->Expressions;
    if (!ArrayInside(table.Items, sizeof(DarozazozuExpression), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Expressions");
        return false;
    }
    const auto *records = At<DarozazozuExpression>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuExpression &record = records[i];
        if (!CheckExpressionOperator(&record)) {
            QV_TRACE(2, "Invalid Darozazozu Expression: %u", unsigned{i});
            return false;
        }
        const bool submatch = record.Operator == DzOpRegexSubmatch ||
                              record.Operator == DzOpRegexSubmatchLargeUnicode ||
                              record.Operator == DzOpRegexSubmatchBinary;
        const UCHAR captures = submatch ? 1 : 0;
        if (!ValidateValue(&record.Left, captures)) {
            QV_TRACE(2, "Darozazozu config range error: Expression %d Left", static_cast<int>(i));
            return false;
        }
        if (!ValidateValue(&record.Right, captures)) {
            QV_TRACE(2, "Darozazozu config range error: Expression %d Right", static_cast<int>(i));
            return false;
        }
        if (record.DestinationOperand >= m_Config->RegisterCount) {
            QV_TRACE(2, "Expression: %lu Destination Operand: %lu exceeds Register Count: %lu", UL{i},
                     UL{record.DestinationOperand}, UL{m_Config->RegisterCount});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckInstructionLists() const
{
    const DarozazozuTable &table = m_Config->InstructionLists;
    if (table.Count < 1) {
        QV_TRACE(2, "Darozazozu config InstructionListCount must be at least 1");
        return false;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuTable), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: InstructionLists");
        return false;
    }
    const auto *lists = At<DarozazozuTable>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        if (lists[i].Count == 0) {
            continue;
        }
        if (!ArrayInside(lists[i].Items, sizeof(DarozazozuInstruction), lists[i].Count)) {
            QV_TRACE(2, "Darozazozu config range error: InstructionList %d", static_cast<int>(i));
            return false;
        }
        const auto *instructions = At<DarozazozuInstruction>(lists[i].Items);
        for (ULONG j = 0; j < lists[i].Count; ++j) {
            if (!CheckInstruction(m_Level, i, j, &instructions[j])) {
                QV_TRACE(2, "Instruction List: %u Instruction: %u invalid", unsigned{i}, unsigned{j});
                return false;
            }
        }
    }
    return true;
}

// Instructions that name an instruction list name a later one: a program
// runs forward. A jump ends its list.
bool DarozazozuValidator::CheckConditionalJump(UL index, ULONG list, bool last) const
{
    const DarozazozuConfig *c = m_Config;
    if (index >= c->ConditionalJumps.Count) {
        QV_TRACE(2, "Invalid ConditionalJump index: %lu exceeds ConditionalJump count: %lu", index,
                 UL{c->ConditionalJumps.Count});
        return false;
    }
    const DarozazozuBranch &jump = At<DarozazozuBranch>(c->ConditionalJumps.Items)[index];
    if (jump.TrueList <= list) {
        QV_TRACE(2, "Illegal Conditional TrueList jump to %lu", UL{jump.TrueList});
        return false;
    }
    if (jump.FalseList <= list) {
        QV_TRACE(2, "Illegal Conditional FalseList jump to %lu", UL{jump.FalseList});
        return false;
    }
    if (!last) {
        QV_TRACE(2, "Illegal conditional jump before end of instruction list");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckJump(UL index, ULONG list, bool last) const
{
    const DarozazozuConfig *c = m_Config;
    if (c->IfElses.Count != 0) {
        QV_TRACE(2, "Unconditional jump cannot coexist with IfElse (%lu IfElses Found)", UL{c->IfElses.Count});
        return false;
    }
    if (index <= list) {
        QV_TRACE(2, "Illegal backwards jump to IL %lu", index);
        return false;
    }
    // The forward rule alone lets a jump leave the program.
    if (index >= c->InstructionLists.Count) {
        QV_TRACE(2, "Darozazozu config range error: Jump target %lu exceeds Instruction List count: %lu", index,
                 UL{c->InstructionLists.Count});
        return false;
    }
    if (!last) {
        QV_TRACE(2, "Illegal jump before end of instruction list");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckLoopStep(UL index, ULONG list) const
{
    const DarozazozuConfig *c = m_Config;
    if (index >= c->LoopSteps.Count) {
        QV_TRACE(2, "Invalid LoopStep index: %lu exceeds LoopStep count: %lu", index, UL{c->LoopSteps.Count});
        return false;
    }
    const DarozazozuLoopStep &step = At<DarozazozuLoopStep>(c->LoopSteps.Items)[index];
    if (step.Body <= list) {
        QV_TRACE(2, "Illegal LoopStep Body jumps backward to %lu", UL{step.Body});
        return false;
    }
    if (step.Done <= list) {
        QV_TRACE(2, "Illegal LoopStep Done jumps backward to %lu", UL{step.Done});
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckExtendedCall(UL index, ULONG list) const
{
    const DarozazozuConfig *c = m_Config;
    if (index >= c->ExtendedExpressions.Count) {
        QV_TRACE(2, "Invalid ExpressionExtended index: %lu exceeds ExpressionExtended count: %lu", index,
                 UL{c->ExtendedExpressions.Count});
        return false;
    }
    const DarozazozuExtendedExpression &e = At<DarozazozuExtendedExpression>(c->ExtendedExpressions.Items)[index];
    if (e.Operator == DzExtCall && e.OperandCount >= 2) {
        const DarozazozuValue &target = At<DarozazozuValue>(e.Operands)[0];
        if (target.ValueType == DzValueUint64 && target.Payload <= list) {
            QV_TRACE(2, "Illegal function call to instruction list %llu", ULL{target.Payload});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckMutateInit(UL index, ULONG list) const
{
    const DarozazozuConfig *c = m_Config;
    if (index >= c->MutateCcInits.Count) {
        QV_TRACE(2, "Invalid MutateCcInit index: %lu exceeds MutateCcInit count: %lu", index,
                 UL{c->MutateCcInits.Count});
        return false;
    }
    const DarozazozuMutateCcInit &init = At<DarozazozuMutateCcInit>(c->MutateCcInits.Items)[index];
    const auto *labels = At<MUTATE_CC_LABEL>(init.MutateLabels);
    for (ULONG i = 0; i < init.MutateLabelCount; ++i) {
        if (labels[i].MutateInstructions <= list) {
            QV_TRACE(2, "Mutate CC label: %u Illegal MutateInstructions jump backward to %lu", unsigned{i},
                     UL{labels[i].MutateInstructions});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckInstruction(ULONG level, ULONG list, ULONG position,
                                           const DarozazozuInstruction *instruction) const
{
    const DarozazozuConfig *c = m_Config;
    const USHORT kind = instruction->Kind;
    const UL index = instruction->Operand;
    if (!IsLevelInstructionKind(level, kind)) {
        if (level == 2 || kind > (level == 4 ? DzCompose : level == 6 ? DzClearRegister : DzPanic)) {
            QV_TRACE(2, "Invalid Darozazozu V%u Instruction Type: %u ", unsigned{level}, unsigned{kind});
            return false;
        }
        if (!CheckInstruction(LevelBelow(level), list, position, instruction)) {
            QV_TRACE(2, "V%u Instruction invalid", unsigned{LevelBelow(level)});
            return false;
        }
        return true;
    }
    const bool last = position + 1 == At<DarozazozuTable>(c->InstructionLists.Items)[list].Count;
    switch (kind) {
    case DzIfElse:
        if (index >= c->IfElses.Count) {
            QV_TRACE(2, "Invalid IfElse index: %lu exceeds IfElse count: %lu", index, UL{c->IfElses.Count});
            return false;
        }
        return true;
    case DzExpression:
        if (index >= c->Expressions.Count) {
            QV_TRACE(2, "Invalid Expression index: %lu exceeds Expression count: %lu", index, UL{c->Expressions.Count});
            return false;
        }
        return true;
    case DzConstructCC:
        if (index >= c->Constructors.Count) {
            QV_TRACE(2, "Invalid Constructor index: %lu exceeds Constructor count: %lu", index,
                     UL{c->Constructors.Count});
            return false;
        }
        return true;
    case DzRunBehavior:
        if (index >= c->RunBehaviors.Count) {
            QV_TRACE(2, "Invalid RunBehavior index: %lu exceeds RunBehavior count: %lu", index,
                     UL{c->RunBehaviors.Count});
            return false;
        }
        return true;
    case DzPublish:
        if (index >= c->Publishers.Count) {
            QV_TRACE(2, "Invalid Publisher index: %lu exceeds Publisher count: %lu", index, UL{c->Publishers.Count});
            return false;
        }
        return true;
    case DzFinish:
    case DzNone6:
        return true;
    case DzInsertRallyPoint:
        if (index >= c->Inserters.Count) {
            QV_TRACE(2, "Invalid Inserter index: %lu exceeds Inserter count: %lu", index, UL{c->Inserters.Count});
            return false;
        }
        return true;
    case DzDeleteRallyPoints:
        if (index >= c->Deleters.Count) {
            QV_TRACE(2, "Invalid Deleter index: %lu exceeds Deleter count: %lu", index, UL{c->Deleters.Count});
            return false;
        }
        return true;
    case DzCompose:
        if (index >= c->Composers.Count) {
            QV_TRACE(2, "Invalid Composer index: %lu exceeds Composer count: %lu", index, UL{c->Composers.Count});
            return false;
        }
        return true;
    case DzConditionalJump:
        return CheckConditionalJump(index, list, last);
    case DzJump:
        return CheckJump(index, list, last);
    case DzClearRegister:
        if (index >= c->RegisterCount) {
            QV_TRACE(2, "Index: %lu exceeds Register Count: %lu", index, UL{c->RegisterCount});
            return false;
        }
        return true;
    case DzLoopInit:
        if (index >= c->LoopInits.Count) {
            QV_TRACE(2, "Invalid LoopInit index: %lu exceeds LoopInit count: %lu", index, UL{c->LoopInits.Count});
            return false;
        }
        return true;
    case DzLoopStep:
        return CheckLoopStep(index, list);
    case DzExpressionExtended:
        return CheckExtendedCall(index, list);
    case DzMutateCcInit:
        return CheckMutateInit(index, list);
    default: // LoopBreak, MutateCcLabel, Panic
        return true;
    }
}

// ---- level 4 ----

bool DarozazozuValidator::ValidateV4() const
{
    if (!CheckInserters()) {
        QV_TRACE(2, "Darozazozu config failed Inserters Validation");
        return false;
    }
    if (!CheckDeleters()) {
        QV_TRACE(2, "Darozazozu config failed Deleters Validation");
        return false;
    }
    if (!CheckComposers()) {
        QV_TRACE(2, "Darozazozu config failed Composers Validation");
        return false;
    }
    if (!ValidateV2()) {
        QV_TRACE(2, "Darozazozu Config Version 2 Validation Failure");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckCompositionId(const DarozazozuTable *id) const
{
    if (id->Count < 1) {
        QV_TRACE(2, "Composition Id is empty");
        return false;
    }
    if (!Inside(id->Items, id->Count)) {
        QV_TRACE(2, "Darozazozu config range error: Composition ID");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckRallyKey(USHORT count, ULONG64 keys) const
{
    if (count < 1 || keys == 0) {
        QV_TRACE(2, "Invalid empty rally key");
        return false;
    }
    if (!ArrayInside(keys, sizeof(DarozazozuValue), count)) {
        QV_TRACE(2, "Darozazozu config range error: rally key");
        return false;
    }
    const auto *values = At<DarozazozuValue>(keys);
    for (ULONG i = 0; i < count; ++i) {
        if (!ValidateValue(&values[i], 0)) {
            QV_TRACE(2, "Invalid rally key: %u", unsigned{i});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckInserters() const
{
    const DarozazozuTable &table = m_Config->Inserters;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuInserter), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Inserters");
        return false;
    }
    const auto *records = At<DarozazozuInserter>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuInserter &r = records[i];
        if (!CheckCompositionId(&r.CompositionId)) {
            QV_TRACE(2, "Inserter: %u invalid CompositionId", unsigned{i});
            return false;
        }
        if (r.CompositionInsertMode > 2) {
            QV_TRACE(2, "Inserter: %u Invalid CompositionInsertMode: %u", unsigned{i},
                     unsigned{r.CompositionInsertMode});
            return false;
        }
        if (r.RelativeExpiry < 0) {
            QV_TRACE(2, "Inserter: %u has an negative relative expiry: %lld", unsigned{i},
                     static_cast<long long>(r.RelativeExpiry));
            return false;
        }
        if (!ValidateValue(&r.Expiration, 0)) {
            QV_TRACE(2, "Invalid expiration");
            return false;
        }
        if (!ValidateValue(&r.RallyValue, 0)) {
            QV_TRACE(2, "Invalid rally value");
            return false;
        }
        if (!CheckRallyKey(r.RallyKeyCount, r.RallyKey)) {
            QV_TRACE(2, "Invalid rally key");
            return false;
        }
        if (r.Behavior != 0xFFFF && r.Behavior >= m_Config->BehaviorCount) {
            QV_TRACE(2, "Inserter: %u Invalid BehaviorId/BehaviorHandler index: %u exceeds Behavior Count: %u",
                     unsigned{i}, unsigned{r.Behavior}, unsigned{m_Config->BehaviorCount});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckDeleters() const
{
    const DarozazozuTable &table = m_Config->Deleters;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuDeleter), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Deleters");
        return false;
    }
    const auto *records = At<DarozazozuDeleter>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuDeleter &r = records[i];
        if (r.CompositionIdCount != 0) {
            if (!ArrayInside(r.CompositionIds, sizeof(DarozazozuTable), r.CompositionIdCount)) {
                QV_TRACE(2, "Darozazozu config range error: Deleter %u CompositionIds", unsigned{i});
                return false;
            }
            const auto *ids = At<DarozazozuTable>(r.CompositionIds);
            for (ULONG j = 0; j < r.CompositionIdCount; ++j) {
                if (!CheckCompositionId(&ids[j])) {
                    QV_TRACE(2, "Deleter: %u invalid CompositionId %u", unsigned{i}, unsigned{j});
                    return false;
                }
            }
        } else if (r.CompositionIds != 0) {
            QV_TRACE(2, "Invalid Deleter: %u CompositionIdCount 0 but CompositionIds is not null", unsigned{i});
            return false;
        }
        if (!CheckRallyKey(r.RallyKeyCount, r.RallyKey)) {
            QV_TRACE(2, "Deleter: %u invalid rally keys", unsigned{i});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckComposeOperation(const DarozazozuComposeOperation *op) const
{
    const struct {
        USHORT Register;
        const char *Name;
    } registers[] = {
        {op->InputExpiry, "InputExpiry"},       {op->InputNow, "InputNow"},
        {op->InputStoredCc, "InputStoredCc"},   {op->OutputAction, "OutputAction"},
        {op->OutputQueuedCc, "OutputQueuedCc"}, {op->OutputExpiry, "OutputExpiry"},
        {op->OutputStoredCc, "OutputStoredCc"},
    };
    for (const auto &r : registers) {
        if (r.Register >= m_Config->RegisterCount) {
            QV_TRACE(2, "Compose Operation Invalid Register: %s", r.Name);
            return false;
        }
    }
    if (op->PostProcessorInstructions >= m_Config->InstructionLists.Count) {
        QV_TRACE(2, "Compose Operation Invalid IL: PostProcessorInstructions");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckComposers() const
{
    const DarozazozuTable &table = m_Config->Composers;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuComposer), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: Composers");
        return false;
    }
    const ULONG operationSize = m_Level == 4 ? 16 : sizeof(DarozazozuComposeOperation);
    const auto *records = At<DarozazozuComposer>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuComposer &r = records[i];
        if (!CheckCompositionId(&r.CompositionId)) {
            QV_TRACE(2, "Composer: %u invalid CompositionId", unsigned{i});
            return false;
        }
        if (!CheckRallyKey(r.RallyKeyCount, r.RallyKey)) {
            QV_TRACE(2, "Composer: %u invalid rally key", unsigned{i});
            return false;
        }
        if (r.ComposeOperationType > 2) {
            QV_TRACE(2, "Composer: %u Invalid ComposeOperationType: %u bad", unsigned{i},
                     unsigned{r.ComposeOperationType});
            return false;
        }
        if (r.ComposeOperationType == 2) {
            if (!Inside(r.ComposeOperation, operationSize)) {
                QV_TRACE(2, "Darozazozu config range error: Composer %u Operation", unsigned{i});
                return false;
            }
            if (!CheckComposeOperation(At<DarozazozuComposeOperation>(r.ComposeOperation))) {
                QV_TRACE(2, "Composer: %u Invalid ComposeOperation", unsigned{i});
                return false;
            }
        }
        if (r.ComposeMode > 2) {
            QV_TRACE(2, "Composer: %u Invalid ComposeMode: %u bad", unsigned{i}, unsigned{r.ComposeMode});
            return false;
        }
        if (r.Behavior >= m_Config->BehaviorCount) {
            QV_TRACE(2, "Composer: %u Invalid BehaviorId/BehaviorHandler index: %u exceeds Behavior Count: %u",
                     unsigned{i}, unsigned{r.Behavior}, unsigned{m_Config->BehaviorCount});
            return false;
        }
    }
    return true;
}

// ---- level 6 ----

bool DarozazozuValidator::ValidateV6() const
{
    if (!CheckConditionalJumps()) {
        QV_TRACE(2, "Darozazozu config failed Conditional Jumps Validation");
        return false;
    }
    if (m_Config->BehaviorCount != 0 &&
        !ArrayInside(m_Config->MaximumInstructionCountPerBehavior, 4, m_Config->BehaviorCount)) {
        QV_TRACE(2, "Darozazozu config range error: MaximumInstructionCountPerBehavior");
        return false;
    }
    if (!ValidateV4()) {
        QV_TRACE(2, "Darozazozu Config Version 4 Validation Failure");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckConditionalJumps() const
{
    const DarozazozuTable &table = m_Config->ConditionalJumps;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuBranch), table.Count)) {
        QV_TRACE(2, "Darozazozu config range error: ConditionalJumps");
        return false;
    }
    const auto *records = At<DarozazozuBranch>(table.Items);
    const UL lists = m_Config->InstructionLists.Count;
    for (ULONG i = 0; i < table.Count; ++i) {
        if (records[i].Condition >= m_Config->Conditions.Count) {
            QV_TRACE(2, "ConditionalJump: %lu Invalid Condition index: %lu exceeds Condition count: %lu", UL{i},
                     UL{records[i].Condition}, UL{m_Config->Conditions.Count});
            return false;
        }
        if (records[i].TrueList >= lists) {
            QV_TRACE(2, "ConditionalJump: %lu Invalid TrueList target: %lu exceeds Instruction List count: %lu", UL{i},
                     UL{records[i].TrueList}, lists);
            return false;
        }
        if (records[i].FalseList >= lists) {
            QV_TRACE(2, "ConditionalJump: %lu Invalid FalseList target: %lu exceeds Instruction List count: %lu", UL{i},
                     UL{records[i].FalseList}, lists);
            return false;
        }
    }
    return true;
}

// ---- level 7 ----

bool DarozazozuValidator::ValidateV7() const
{
    if (!CheckLoopInits()) {
        QV_TRACE(2, "Darozazozu config failed Loop Inits Validation");
        return false;
    }
    if (!CheckLoopSteps()) {
        QV_TRACE(2, "Darozazozu config failed Loop Steps Validation");
        return false;
    }
    if (!CheckExternalFunctions()) {
        QV_TRACE(2, "Darozazozu config failed External Functions Validation");
        return false;
    }
    if (!CheckMutateInits()) {
        QV_TRACE(2, "Darozazozu config failed Extended Expressions Validation");
        return false;
    }
    if (m_Config->BehaviorCount != 0 && !ArrayInside(m_Config->BehaviorInterfaceIds, 8, m_Config->BehaviorCount)) {
        QV_TRACE(2, "Darozazozu config array range error: BehaviorInterfaceIds");
        return false;
    }
    if (!CheckExtendedExpressions()) {
        QV_TRACE(2, "Darozazozu config failed Extended Expressions Validation");
        return false;
    }
    if (!ValidateV6()) {
        QV_TRACE(2, "Darozazozu Config Version 6 Validation Failure");
        return false;
    }
    return true;
}

bool DarozazozuValidator::CheckLoopInits() const
{
    const DarozazozuConfig *c = m_Config;
    const USHORT inits = c->LoopInits.Count;
    const USHORT steps = c->LoopSteps.Count;
    if (inits == 0 && steps == 0) {
        return true;
    }
    if (inits == 0) {
        QV_TRACE(2, "LoopSteps instructions present but no LoopInits: %lu", UL{steps});
        return false;
    }
    if (steps == 0) {
        QV_TRACE(2, "LoopInits instructions present but no LoopSteps: %lu", UL{inits});
        return false;
    }
    if (c->LoopStackSize == 0) {
        QV_TRACE(2, "LoopInits instructions present no stack allocated: %lu", UL{inits});
        return false;
    }
    if (!ArrayInside(c->LoopInits.Items, sizeof(DarozazozuLoopInit), inits)) {
        QV_TRACE(2, "Darozazozu config array range error: LoopInits");
        return false;
    }
    const auto *records = At<DarozazozuLoopInit>(c->LoopInits.Items);
    for (ULONG i = 0; i < inits; ++i) {
        if (!ValidateValue(&records[i].Iterable, 0)) {
            QV_TRACE(2, "loopInit Iterable invalid: %lu ", UL{i});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckLoopSteps() const
{
    const DarozazozuTable &table = m_Config->LoopSteps;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuLoopStep), table.Count)) {
        QV_TRACE(2, "Darozazozu config array range error: LoopSteps");
        return false;
    }
    const auto *records = At<DarozazozuLoopStep>(table.Items);
    const UL lists = m_Config->InstructionLists.Count;
    for (ULONG i = 0; i < table.Count; ++i) {
        if (records[i].Element >= m_Config->RegisterCount) {
            QV_TRACE(2, "loopStep Element: %lu exceeds Register count: %lu", UL{i}, UL{m_Config->RegisterCount});
            return false;
        }
        if (records[i].Body >= lists) {
            QV_TRACE(2, "LoopStep Body: %lu exceeds Instruction List count: %lu", UL{i}, lists);
            return false;
        }
        if (records[i].Done >= lists) {
            QV_TRACE(2, "LoopStep Done: %lu exceeds Instruction List count: %lu", UL{i}, lists);
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckExternalFunctions() const
{
    const DarozazozuTable &table = m_Config->ExternalFunctions;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuExternalFunction), table.Count)) {
        QV_TRACE(2, "Darozazozu config array range error: ExternalFunctions");
        return false;
    }
    const auto *records = At<DarozazozuExternalFunction>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuExternalFunction &f = records[i];
        if (!Inside(f.Name, sizeof(DarozazozuTable))) {
            QV_TRACE(2, "Darozazozu config range error: ExternalFunction %u Name", unsigned{i});
            return false;
        }
        const auto *name = At<DarozazozuTable>(f.Name);
        if (name->Count == 0) {
            QV_TRACE(2, "Darozazozu config ExternalFunction %u Name empty", unsigned{i});
            return false;
        }
        if (!ArrayInside(name->Items, 2, name->Count)) {
            QV_TRACE(2, "Darozazozu config range error: ExternalFunction %u Name Data", unsigned{i});
            return false;
        }
        if (f.ArgumentCount != 0) {
            if (!ArrayInside(f.Arguments, sizeof(DarozazozuParameter), f.ArgumentCount)) {
                QV_TRACE(2, "Darozazozu config array range error: ExternalFunctions arguments");
                return false;
            }
            const auto *arguments = At<DarozazozuParameter>(f.Arguments);
            for (ULONG j = 0; j < f.ArgumentCount; ++j) {
                bool valid = true;
                if (arguments[j].Cardinality > 5) {
                    QV_TRACE(2, "Invalid Darozazozu V7 Param Cardinality: %u ", unsigned{arguments[j].Cardinality});
                    valid = false;
                } else if (arguments[j].Type > 13) {
                    QV_TRACE(2, "Invalid Darozazozu V7 Param Type: %u ", unsigned{arguments[j].Type});
                    valid = false;
                }
                if (!valid) {
                    QV_TRACE(2, "Invalid External Function: %u Argument: %u ", unsigned{i}, unsigned{j});
                    return false;
                }
            }
        }
        if (f.ReturnCount != 0 && !ArrayInside(f.Returns, sizeof(DarozazozuParameter), f.ReturnCount)) {
            QV_TRACE(2, "Darozazozu config array range error: ExternalFunctions returns");
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckMutateInits() const
{
    const DarozazozuConfig *c = m_Config;
    const DarozazozuTable &table = c->MutateCcInits;
    if (table.Count == 0) {
        return true;
    }
    if (c->MutateCcStackSize == 0) {
        QV_TRACE(2, "MutateCc instructions present no stack allocated: %lu", UL{table.Count});
        return false;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuMutateCcInit), table.Count)) {
        QV_TRACE(2, "Darozazozu config array range error: MutateCcInits");
        return false;
    }
    const auto *records = At<DarozazozuMutateCcInit>(table.Items);
    const UL registers = c->RegisterCount;
    const UL lists = c->InstructionLists.Count;
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuMutateCcInit &r = records[i];
        if (r.Destination >= registers) {
            QV_TRACE(2, "MUTATE_CC_INIT Destination: %lu exceeds Register count: %lu", UL{r.Destination}, registers);
            return false;
        }
        if (!ValidateValue(&r.SourceCc, 0)) {
            QV_TRACE(2, "MUTATE_CC_INIT SourceCc invalid: %lu ", UL{i});
            return false;
        }
        if (r.MutateLabelCount == 0) {
            QV_TRACE(2, "MUTATE_CC_INIT MutateLabelCount 0");
            return false;
        }
        if (!ArrayInside(r.MutateLabels, sizeof(MUTATE_CC_LABEL), r.MutateLabelCount)) {
            QV_TRACE(2, "MUTATE_CC_INIT array range error: MutateLabels");
            return false;
        }
        const auto *labels = At<MUTATE_CC_LABEL>(r.MutateLabels);
        for (ULONG j = 0; j < r.MutateLabelCount; ++j) {
            const MUTATE_CC_LABEL &l = labels[j];
            if (l.SourceLabelRegister >= registers) {
                QV_TRACE(2, "MUTATE_CC_LABEL SourceLabelRegister: %lu exceeds Register count: %lu",
                         UL{l.SourceLabelRegister}, registers);
                return false;
            }
            if (l.ResultLabelRegister >= registers) {
                QV_TRACE(2, "MUTATE_CC_LABEL ResultLabelRegister: %lu exceeds Register count: %lu",
                         UL{l.ResultLabelRegister}, registers);
                return false;
            }
            if (l.MutateInstructions >= lists) {
                QV_TRACE(2, "MUTATE_CC_LABEL MutateInstructions: %lu exceeds Instruction list count: %lu",
                         UL{l.MutateInstructions}, lists);
                return false;
            }
            if (!Inside(l.LabelPath, sizeof(DarozazozuTable))) {
                QV_TRACE(2, "MUTATE_CC_LABEL LabelPath range error");
                return false;
            }
            const auto *path = At<DarozazozuTable>(l.LabelPath);
            if (path->Count == 0 || !ArrayInside(path->Items, 2, path->Count)) {
                QV_TRACE(2, "MUTATE_CC_LABEL LabelPath PathLabelCount is 0 or array range error: Path");
                return false;
            }
        }
    }
    return true;
}

bool DarozazozuValidator::CheckExtendedExpressions() const
{
    const DarozazozuTable &table = m_Config->ExtendedExpressions;
    if (table.Count == 0) {
        return true;
    }
    if (!ArrayInside(table.Items, sizeof(DarozazozuExtendedExpression), table.Count)) {
        QV_TRACE(2, "Darozazozu config array range error: ExtendedExpressions");
        return false;
    }
    const auto *records = At<DarozazozuExtendedExpression>(table.Items);
    for (ULONG i = 0; i < table.Count; ++i) {
        const DarozazozuExtendedExpression &e = records[i];
        if (e.Operator > DzLastExtendedOperator) {
            QV_TRACE(2, "Invalid Extended Expression Operator %lu", UL{i});
            return false;
        }
        if (e.OperandCount != 0) {
            if (!ArrayInside(e.Operands, sizeof(DarozazozuValue), e.OperandCount)) {
                QV_TRACE(2, "Darozazozu config array range error: ExtendedExpressions");
                return false;
            }
            const auto *operands = At<DarozazozuValue>(e.Operands);
            UCHAR captures = 0;
            if (e.Operator >= DzExtRegexSubmatch7 && e.Operator <= DzExtRegexSubmatchBinary7 && e.OperandCount >= 3 &&
                operands[2].ValueType == DzValueUint64) {
                if (operands[2].Payload > kRegexSubmatch7CaptureLimit) {
                    QV_TRACE(2, "RegexSubmatch*7 capture count %llu exceeded engine limit %u", ULL{operands[2].Payload},
                             unsigned{kRegexSubmatch7CaptureLimit});
                    return false;
                }
                captures = static_cast<UCHAR>(operands[2].Payload);
            }
            for (ULONG j = 0; j < e.OperandCount; ++j) {
                if (!ValidateValue(&operands[j], captures)) {
                    QV_TRACE(2, "Extended Expression %lu: invalid operand %lu", UL{i}, UL{j});
                    return false;
                }
            }
        }
        if (e.DestinationCount != 0) {
            if (!ArrayInside(e.Destinations, 2, e.DestinationCount)) {
                QV_TRACE(2, "Darozazozu config array range error: ExtendedExpressions");
                return false;
            }
            const auto *destinations = At<USHORT>(e.Destinations);
            for (ULONG j = 0; j < e.DestinationCount; ++j) {
                USHORT destination;
                __builtin_memcpy(&destination, &destinations[j], sizeof(destination));
                if (destination >= m_Config->RegisterCount) {
                    QV_TRACE(2, "Extended Expression %lu: Destination register index %lu exceeds Register Count: %lu",
                             UL{i}, UL{destination}, UL{m_Config->RegisterCount});
                    return false;
                }
            }
        }
        if (!CheckExtendedOperator(i, &e)) {
            QV_TRACE(2, "Invalid Extended Expression %lu", UL{i});
            return false;
        }
    }
    return true;
}

bool DarozazozuValidator::CheckExtendedOperator(ULONG, const DarozazozuExtendedExpression *e) const
{
    const char *name = DarozazozuExtendedOperatorName(e->Operator);
    const auto *operands = At<DarozazozuValue>(e->Operands);
    // Three operands and one destination.
    auto exactly = [&]() {
        if (e->OperandCount != 3) {
            QV_TRACE(2, "Invalid %s expression: %u operands; 3 expected", name, unsigned{e->OperandCount});
            return false;
        }
        if (e->DestinationCount != 1) {
            QV_TRACE(2, "Invalid %s expression: %u destinations; 1 expected", name, unsigned{e->DestinationCount});
            return false;
        }
        return true;
    };
    const ULONG op = e->Operator;
    if (op <= DzExtAsciiToInteger) {
        return exactly();
    }
    if (op == DzExtCall) {
        if (e->OperandCount < 2) {
            QV_TRACE(2, "Extended Expression Call requires at least two operands");
            return false;
        }
        if (operands[0].ValueType != DzValueUint64) {
            QV_TRACE(2,
                     "Extended Expression Invalid operand type in operand 0 (target instruction list), expected "
                     "Uint64, but got %hu",
                     static_cast<int>(operands[0].ValueType));
            return false;
        }
        if (operands[0].Payload >= m_Config->InstructionLists.Count) {
            QV_TRACE(2,
                     "Extended Expression Call target instruction list index %llu exceeds instruction list count "
                     "count: %hu",
                     ULL{operands[0].Payload}, static_cast<int>(m_Config->InstructionLists.Count));
            return false;
        }
        if (operands[1].ValueType != DzValueUint64) {
            QV_TRACE(2,
                     "Extended Expression Invalid operand type in operand 1 (register offset), expected Uint64, but "
                     "got %hu",
                     static_cast<int>(operands[1].ValueType));
            return false;
        }
        const ULONG64 offset = operands[1].Payload;
        if (offset > m_Config->RegisterCount) {
            QV_TRACE(2, "Extended Expression Call register offset %llu exceeds register count: %hu", ULL{offset},
                     static_cast<int>(m_Config->RegisterCount));
            return false;
        }
        const ULONG arguments = e->OperandCount - 2u;
        if (arguments > m_Config->RegisterCount - offset) {
            QV_TRACE(2, "Extended Expression Call argument count %hu exceeds register count: %llu",
                     static_cast<int>(arguments), ULL{m_Config->RegisterCount - offset});
            return false;
        }
        return true;
    }
    if (op == DzExtCallExternal) {
        if (e->OperandCount < 1) {
            QV_TRACE(2, "Extended Expression CallExternal requires function index in operand 0; not present");
            return false;
        }
        if (operands[0].ValueType != DzValueUint64 || operands[0].Payload >= m_Config->ExternalFunctions.Count) {
            QV_TRACE(2, "Extended Expression CallExternal function index %llu exceeds external function count: %lu",
                     ULL{operands[0].Payload}, UL{m_Config->ExternalFunctions.Count});
            return false;
        }
        const DarozazozuExternalFunction &f =
            At<DarozazozuExternalFunction>(m_Config->ExternalFunctions.Items)[operands[0].Payload];
        if (e->OperandCount != f.ArgumentCount + 1u || e->DestinationCount != f.ReturnCount) {
            QV_TRACE(2,
                     "Extended Expression CallExternal function index %llu mismatched counts: %lu arguments "
                     "expected, %lu provided; %lu return values expected, %lu provided",
                     ULL{operands[0].Payload}, UL{f.ArgumentCount}, UL{e->OperandCount - 1u}, UL{f.ReturnCount},
                     UL{e->DestinationCount});
            return false;
        }
        return true;
    }
    if (op >= DzExtMultiMatchInterpolate && op <= DzExtDfaMatchInterpolateBinary) {
        if (e->OperandCount != 3) {
            QV_TRACE(2, "Invalid %s expression: %u operands; 3 expected", name, unsigned{e->OperandCount});
            return false;
        }
        if (operands[0].ValueType != DzValueDfa) {
            QV_TRACE(2, "Invalid %s expression: first operand is not a DFA", name);
            return false;
        }
        if (e->DestinationCount != 1) {
            QV_TRACE(2, "Invalid %s expression: %u destinations; 1 expected", name, unsigned{e->DestinationCount});
            return false;
        }
        return true;
    }
    if (op >= DzExtRegexSubmatch7 && op <= DzExtRegexSubmatchBinary7) {
        if (!exactly()) {
            return false;
        }
        if (operands[1].ValueType != DzValueDfa) {
            QV_TRACE(2, "Invalid %s expression: second operand is not a DFA", name);
            return false;
        }
        if (operands[2].ValueType != DzValueUint64) {
            QV_TRACE(2, "Invalid %s expression: third operand is not a uint64", name);
            return false;
        }
        return true;
    }
    return true;
}

NTSTATUS ValidateDarozazozuConfig(const DarozazozuConfig *config, const void *bufferStart, SIZE_T bufferSize,
                                  const DzAutomatonVisitor *visitor)
{
    if (bufferSize > 0xFFFFFFFFull) {
        QV_TRACE(2, "Failed to convert size_t to ULONG: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_BAD_CONFIGURATION;
    }
    const auto start = reinterpret_cast<uintptr_t>(bufferStart);
    uintptr_t end = 0;
    if (__builtin_add_overflow(start, bufferSize, &end)) {
        QV_TRACE(2, "Invalid channel file buffer bounds: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_BAD_CONFIGURATION;
    }
    // The version picks the header size, so it is read only once it is inside.
    if (CheckBufferRange(bufferStart, Ptr(end), config, sizeof(ULONG))) {
        QV_TRACE(2,
                 "Darozazozu config range error Buffer Start: 0x%p Buffer End: 0x%p Config Address: 0x%p Config "
                 "size: %llu",
                 bufferStart, Ptr(end), static_cast<const void *>(config), ULL{sizeof(ULONG)});
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG version = config->Version;
    const ULONG level = version <= 3 ? 2 : version <= 5 ? 4 : version == 6 ? 6 : 7;
    DarozazozuValidator validator(config, bufferStart, Ptr(end), level);
    validator.SetAutomatonVisitor(visitor);
    const NTSTATUS status = validator.Validate();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Darozazozu Config Version %u Validation Failure: %!STATUS!", unsigned{level}, status);
    }
    return status;
}
