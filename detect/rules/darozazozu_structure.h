#pragma once
// The instructions that move data out of a run or repeat work in it:
// ConstructCC, Publish, RunBehavior, the loops, and the rally-point
// instructions over the composition storage (insert, delete, compose with
// its three composer functions). Each is a row handler of the instruction
// table; compose retries are run by the deferred-work step.

#include "detect/rules/darozazozu_context.h"

// Instructions a post-processor of a configuration before version 6 may
// run: such configurations carry no budget, and the post-processor runs
// under the storage lock, so one that never ends must not hold it forever.
inline constexpr ULONG DZ_POSTPROCESSOR_MAX_INSTRUCTIONS = 100000;

NTSTATUS ConstructCcInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS PublishInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS RunBehaviorInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS LoopInitInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS LoopStepInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS LoopBreakInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS InsertRallyPointInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS DeleteRallyPointsInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS ComposeInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);

// One compose of the composer; retry clears the retry window.
NTSTATUS Compose(ExecutionContext *context, USHORT composerIndex, bool retry);
// A type-1 work item: dropped once expired, else one compose with the
// item's incoming collection and interface in place of the run's.
NTSTATUS RunComposeRetry(ExecutionContext *context, const DzWorkItem *item);

// A signed 64-bit value of a literal, register or selector operand.
NTSTATUS ResolveInt64Value(ExecutionContext *context, const DarozazozuValue *operand, LONG64 *value, bool *literal);
NTSTATUS ResolveRallyKey(ExecutionContext *context, ULONG64 operands, USHORT count, DzRallyKey *key);
