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

// The engine's ceiling on the instructions of every behaviour run, whatever
// its configuration's version: a configuration without budgets (before
// version 6) runs under it, a larger budget is cut to it. The run that
// reaches it ends with 0xC0000044, logged and counted. The default is a
// hundred times the largest program of the content pack (6 instructions);
// the setting "DzMaxInstr" (u32, 0 or absent: the default) replaces it.
inline constexpr ULONG DZ_INSTRUCTION_CEILING_DEFAULT = 600;
inline constexpr const char16_t *DZ_INSTRUCTION_CEILING_SETTING = u"DzMaxInstr";
void DzSetInstructionCeiling(ULONG ceiling); // 0: the default
ULONG DzInstructionCeiling();
// Reads the setting through the runtime's settings reader and applies it;
// returns the ceiling now in force.
ULONG DzReadInstructionCeilingSetting();
void DzSetInstructionCeilingForTest(ULONG ceiling);
// Runs that reached the ceiling, and runs stopped by their owner's switch
// (ExecutionParameters::m_Enabled, 0xC0000120), since the process started.
ULONG64 DzInstructionCeilingHits();
ULONG64 DzStoppedRuns();

// The time source ProcessBehavior installs.
void RealTimeClockSource(void *context, ULONG64 *time);
