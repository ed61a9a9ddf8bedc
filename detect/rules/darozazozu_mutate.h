#pragma once
// Context-collection mutation: MutateCcInit sets up a mutation of a root
// collection or interface on the MutateCc stack; MutateCcLabel, executed
// again after each pushed instruction list, walks each label's path with
// an update stack, loads each node's label values into the source
// register, writes the result register back into the node's copy and, when
// a label is done, replaces the root by the rebuilt one (interface roots
// stay interfaces of the same id). The completed root goes to the
// destination register.

#include "detect/rules/darozazozu_context.h"

NTSTATUS MutateCcInitInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
NTSTATUS MutateCcLabelInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry);
// Releases what the mutation holds and marks it free; its update stacks
// stay allocated for reuse.
void ResetMutation(DzMutation *mutation);
