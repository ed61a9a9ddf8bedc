#pragma once
// The state of one rule-program run that the value operations read: the
// configuration, the register array and its window, the frame stack, the
// temporary registers and the incoming collection. The run loop that drives
// it belongs to the interpreter; this record only owns the value storage.

#include "core/collections/cc_interfaces.h"
#include "detect/rules/darozazozu_format.h"
#include "detect/rules/darozazozu_register.h"
#include "detect/rules/darozazozu_stack.h"

inline constexpr ULONG QV_TAG_REGISTER_ARRAY = 322;

// A function the host offers a run: called with the argument registers,
// it fills the return registers (with their declared types) and returns a
// status. Matched by position with the configuration's external functions.
struct ImportedFunction {
    UNICODE_STRING m_Name;
    USHORT m_ArgumentCount;
    const ULONG *m_ArgumentTypes; // register types
    USHORT m_ReturnCount;
    const ULONG *m_ReturnTypes;
    NTSTATUS (*m_Callback)(Register *arguments, Register *returns);
};

struct ExecutionContext {
    ComponentContext *m_Context = nullptr;
    const DarozazozuConfig *m_Config = nullptr;
    RegisterArray m_Registers;
    ComputeStack m_Stack;
    TemporaryRegisterPool m_Temporaries;
    IContextCollection *m_IncomingCollection = nullptr;    // one reference while set
    IContextInterface *m_IncomingInterface = nullptr;      // one reference while set
    const ImportedFunction *m_ImportedFunctions = nullptr; // the host's, by position; may be none
    USHORT m_ImportedFunctionCount = 0;

    ExecutionContext() = default;
    ~ExecutionContext() { ReleaseValueStorage(); }
    ExecutionContext(const ExecutionContext &) = delete;
    ExecutionContext &operator=(const ExecutionContext &) = delete;

    // The configuration's registers and frame depth, two temporaries, and a
    // reference on the incoming collection and interface (either may be null).
    NTSTATUS PrepareValueStorage(ComponentContext *context, const DarozazozuConfig *config,
                                 IContextCollection *incoming, IContextInterface *incomingInterface);
    void ReleaseValueStorage();
};
