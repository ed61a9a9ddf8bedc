#pragma once
// Validation of an encoded configuration, done once at load so that the
// interpreter can follow every index and pointer without checking again.
// Four levels (2, 4, 6, 7) build on each other: the most derived runs its own
// checks first, then those of the level beneath, so instruction lists are
// checked last, after every table an instruction may name. Validation reads
// each record only after the range check that covers it and writes nothing.

#include "detect/rules/darozazozu_format.h"

struct DfaHeader;

// Told of every automaton constant a validation accepts (each time an
// operand names it), for the run caches built at load.
struct DzAutomatonVisitor {
    void (*Visit)(void *context, const DfaHeader *blob, ULONG size);
    void *Context;
};

class DarozazozuValidator {
public:
    // level: 2, 4, 6 or 7; every range check uses [bufferStart, bufferEnd).
    DarozazozuValidator(const DarozazozuConfig *config, const void *bufferStart, const void *bufferEnd, ULONG level);

    // 0, or 0xE0000002 after the first refusal (each refusal logs first).
    NTSTATUS Validate() const;

    // The operand check; the capture count is handed to automaton operands.
    bool ValidateValue(const DarozazozuValue *value, UCHAR captures) const;

    // Automaton constants the validation accepts go to `visitor` (null: none).
    void SetAutomatonVisitor(const DzAutomatonVisitor *visitor) { m_Visitor = visitor; }

private:
    bool Inside(ULONG64 address, ULONG64 length) const;
    bool ArrayInside(ULONG64 address, ULONG64 elementSize, ULONG64 count) const;

    bool CheckStringVector(ULONG64 payload) const;
    bool CheckDfaValue(ULONG64 payload, UCHAR captures) const;
    bool CheckRegSelector(ULONG64 payload, bool v7) const;
    bool CheckTagValueBuffer(ULONG64 payload) const;
    bool CheckBufferVector(ULONG64 payload) const;

    bool ValidateLevel(ULONG level) const;
    bool ValidateV2() const;
    bool ValidateV4() const;
    bool ValidateV6() const;
    bool ValidateV7() const;

    bool CheckBehaviors() const;
    bool CheckIfElses() const;
    bool CheckConstructors() const;
    bool CheckRunBehaviors() const;
    bool CheckPublishers() const;
    bool CheckConditions() const;
    bool CheckExpressions() const;
    bool CheckExpressionOperator(const DarozazozuExpression *expression) const;
    bool CheckInstructionLists() const;
    bool CheckInstruction(ULONG level, ULONG list, ULONG position, const DarozazozuInstruction *instruction) const;
    bool CheckConditionalJump(unsigned long index, ULONG list, bool last) const;
    bool CheckJump(unsigned long index, ULONG list, bool last) const;
    bool CheckLoopStep(unsigned long index, ULONG list) const;
    bool CheckExtendedCall(unsigned long index, ULONG list) const;
    bool CheckMutateInit(unsigned long index, ULONG list) const;

    bool CheckInserters() const;
    bool CheckDeleters() const;
    bool CheckComposers() const;
    bool CheckCompositionId(const DarozazozuTable *id) const;
    bool CheckRallyKey(USHORT count, ULONG64 keys) const;
    bool CheckComposeOperation(const DarozazozuComposeOperation *operation) const;

    bool CheckConditionalJumps() const;
    bool CheckLoopInits() const;
    bool CheckLoopSteps() const;
    bool CheckExternalFunctions() const;
    bool CheckMutateInits() const;
    bool CheckExtendedExpressions() const;
    bool CheckExtendedOperator(ULONG index, const DarozazozuExtendedExpression *expression) const;

    const DarozazozuConfig *m_Config;
    uintptr_t m_Start;
    uintptr_t m_End;
    ULONG m_Level;
    const DzAutomatonVisitor *m_Visitor = nullptr;
};

// The version dispatch: versions up to 3 use level 2, 4 and 5 level 4, 6
// level 6 and 7 or more level 7. The buffer is the configuration itself for
// a channel file's engine configuration.
// The visitor, when given, learns the automaton constants accepted on the way.
NTSTATUS ValidateDarozazozuConfig(const DarozazozuConfig *config, const void *bufferStart, SIZE_T bufferSize,
                                  const DzAutomatonVisitor *visitor = nullptr);
