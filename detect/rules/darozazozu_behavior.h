#pragma once
// Running behaviours: ProcessBehavior over every configuration of a compute
// engine that knows the key (each in a context of its own, made per
// configuration per event), the publish routing it installs, and the
// instruction table through which ExecutionContext::ExecuteInstruction
// dispatches each kind. A row without a handler refuses its kind as an
// unknown instruction.

#include "detect/rules/darozazozu_config.h"
#include "detect/rules/darozazozu_context.h"

// An instruction handler: the instruction's operand index (or number) and
// its trace entry, if any. A handler that moves the instruction pointer
// itself returns DZ_STATUS_RUN_DONE when the program has ended.
using DzInstructionHandler = NTSTATUS (*)(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);

struct DzInstructionRow {
    DzInstructionHandler m_Handler; // null: not available
    bool m_MovesPointer;
    const char *m_Failure; // the run-time message, one %!STATUS!
};

// Rows 0 to DzInstructionKindCount - 1.
const DzInstructionRow *DzInstructionTable();

// The publish routing's callback context.
struct DzPublishRoute {
    const DarozazozuConfigObject *m_Config;
    const ComputeEngine *m_Engine;
    void *m_PublishContext;
};
NTSTATUS RoutePublishedCollection(IContextCollection *collection, ULONG behaviorId, void *route);

// The status of the last run, 0 after a Finish, or the first failure.
NTSTATUS ProcessBehavior(const ComputeEngine *engine, const DarozazozuBehaviorKey *key, IContextCollection *incoming,
                         void *publishContext, IDzExecutionTrace *trace);
// The same, the runs building their collections through formats (the
// owner's cache of the engine's context; null: none).
NTSTATUS ProcessBehavior(const ComputeEngine *engine, CcFormatCache *formats, const DarozazozuBehaviorKey *key,
                         IContextCollection *incoming, void *publishContext, IDzExecutionTrace *trace);

// A ceiling on the instructions of every behaviour run, whatever its
// configuration's version (0: none, the default). Fuzzing bounds runs of
// configurations that carry no budget with it.
void DzSetInstructionCeilingForTest(ULONG ceiling);

// The time source ProcessBehavior installs.
void RealTimeClockSource(void *context, ULONG64 *time);
